// palco_usuario: the machine side of the new-user walk-through (tests/usuario/novo_usuario.sh).
//
// Makes a temporary home with the install scripts' recording fakes first on PATH (flatpak,
// steamos-add-to-steam, the terminals, a sudo that must never run), starts the loopback link
// proxy with its file CDN holding a small NES catalogue, and writes the configuration file the
// user was given ("tavix_bootstrap.json" in the home's Downloads folder), pointing at it.
//
// Prints "NOME=valor" lines (the environment of the user's session and a few paths), then
// "PRONTO", and serves until its standard input ends; then it removes the temporary folder.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/paths.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/programa_falso.hpp"
#include "tests/support/rom_nes.hpp"

namespace teste = tavix::teste;
namespace paths = tavix::paths;

int main() {
    teste::CaixaDeInstalacao caixa;
    const auto configuracao = caixa.home() / "Downloads" / paths::BOOTSTRAP_NAME;
    paths::BOOTSTRAP_FILE = configuracao;
    teste::CatalogoFalso cat;  // writes the configuration file for itself
    cat.links_com_nome();

    // Three NES games and two SNES ones, each console with the gamelist the server keeps beside
    // its games; every file is served, so any card can be played.
    const auto console = [&cat](const std::string& sistema, const std::vector<std::string>& nomes,
                                const std::string& ext, const std::string& rom) {
        nlohmann::json lista = nlohmann::json::array();
        std::string gamelist = "<?xml version=\"1.0\"?>\n<gameList>\n";
        for (const auto& nome : nomes) {
            const std::string zip = teste::zip_em_memoria({{nome + ext, rom}});
            lista.push_back(teste::jogo(nome + ".zip", nome, static_cast<std::int64_t>(zip.size())));
            cat.arquivo(sistema, nome + ".zip", zip);
            gamelist += "  <game>\n    <path>./" + nome + ".zip</path>\n    <name>" + nome +
                        "</name>\n    <desc>Um jogo de teste.</desc>\n  </game>\n";
        }
        gamelist += "</gameList>\n";
        lista.push_back(teste::jogo("gamelist.xml", "", static_cast<std::int64_t>(gamelist.size())));
        cat.arquivo(sistema, "gamelist.xml", gamelist);
        cat.console(sistema, lista);
    };
    console("nes", {"Aventura", "Corrida", "Labirinto"}, ".nes", teste::rom_vermelha());
    console("snes", {"Castelo", "Foguete"}, ".sfc", std::string(65536, '\0'));

    for (const auto& [nome, valor] : caixa.ambiente()) std::cout << nome << '=' << valor << '\n';
    std::cout << "BASE=" << caixa.base().string() << '\n'
              << "FALSOS=" << caixa.falsos().string() << '\n'
              << "REGISTROS=" << caixa.registros().string() << '\n'
              << "CONFIGURACAO=" << configuracao.string() << '\n'
              << "PROXY=" << cat.servidor().base() << '\n'
              << "PRONTO" << std::endl;
    for (std::string linha; std::getline(std::cin, linha);) {
    }
    return 0;
}
