// Catalogue sync of one console from the loopback link proxy, at two catalogue sizes.
//
//   sync_bench [small=1000] [large=20000] [rounds=3] [--sem-arte]
//
// Each console lists its games (one fake ROM each), the server's gamelist describing every
// game, and, unless --sem-arte, an art pack with one cover per game. Printed (medians over
// the rounds, each round on a fresh console):
//   - the first sync of `small` and of `large` games, and their ratio (linear work gives
//     about large/small);
//   - an unchanged re-sync of `large` (nothing is written);
//   - the first sync of `large` against a baseline that only creates the same fake ROMs
//     and writes the same gamelist through the same writer.
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/core.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

std::string numero(long long n, int largura = 0) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    std::string s(buf, r.ptr);
    while (static_cast<int>(s.size()) < largura) s.insert(s.begin(), '0');
    return s;
}

std::string decimal(double v, int casas) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr);
}

double segundos(Relogio::duration d) { return std::chrono::duration<double>(d).count(); }

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string escapar(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else r += c;
    }
    return r;
}

// A console of `n` games on the fake proxy.
void montar_console(teste::CatalogoFalso& cat, const std::string& sistema, int n, bool com_arte) {
    nlohmann::json lista = nlohmann::json::array();
    std::string gl = "<?xml version=\"1.0\"?>\n<gameList>\n";
    std::vector<std::pair<std::string, std::string>> capas;
    for (int i = 0; i < n; ++i) {
        const std::string radical = "Jogo " + numero(i, 5) + " (Brasil)";
        lista.push_back(teste::jogo(radical + ".zip", "Jogo " + numero(i), 1000000 + i,
                                    "0123456789abcdef0123456789ab" + numero(i, 4).substr(0, 4)));
        gl += "\t<game>\n\t\t<path>./" + escapar(radical) + ".zip</path>\n\t\t<name>Jogo " + numero(i) +
              "</name>\n\t\t<desc>Um jogo de corrida com carros e pistas.</desc>\n"
              "\t\t<developer>Estúdio</developer>\n\t\t<releasedate>19950101T000000</releasedate>\n\t</game>\n";
        if (com_arte) capas.emplace_back("images/" + radical + ".png", "PNG-" + numero(i));
    }
    gl += "</gameList>\n";
    lista.push_back(teste::jogo("gamelist.xml", "", static_cast<std::int64_t>(gl.size()), "aaaa"));
    cat.arquivo(sistema, "gamelist.xml", gl);
    if (com_arte) {
        const std::string pacote = teste::zip_em_memoria(capas);
        lista.push_back(teste::jogo("_capas.zip", "", static_cast<std::int64_t>(pacote.size()), "bbbb"));
        cat.arquivo(sistema, "_capas.zip", pacote);
    }
    lista.push_back(teste::jogo("leia-me.txt", "", 10, "cccc"));
    cat.console(sistema, std::move(lista));
}

double cronometrar_sync(const std::string& sistema) {
    const auto t0 = Relogio::now();
    const auto r = sync::sync_system(sistema, {}, false);
    const double s = segundos(Relogio::now() - t0);
    std::fprintf(stderr, "  %s: %.3f s  %s\n", sistema.c_str(), s, r.texto().c_str());
    return s;
}

// What no sync can avoid: the fake ROMs and one write of the final gamelist.
double cronometrar_base(const std::string& sistema, const std::string& modelo) {
    const fs::path origem = paths::system_dir(modelo);
    std::vector<std::string> nomes;
    for (const auto& e : fs::directory_iterator(origem)) {
        if (e.is_regular_file() && fakeroms::is_fake(e.path())) nomes.push_back(e.path().filename().string());
    }
    auto lista = gamelist::ler(gamelist::caminho(origem));
    const fs::path destino = paths::system_dir(sistema);
    const auto t0 = Relogio::now();
    fs::create_directories(destino);
    for (const auto& n : nomes) fakeroms::create_fake_rom(destino / n);
    sync::save_gamelist(gamelist::caminho(destino), lista.raiz());
    return segundos(Relogio::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
    int pequeno = 1000, grande = 20000, rodadas = 3;
    bool com_arte = true;
    int pos = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sem-arte") == 0) {
            com_arte = false;
            continue;
        }
        const int v = std::atoi(argv[i]);
        if (pos == 0) pequeno = v;
        else if (pos == 1) grande = v;
        else if (pos == 2) rodadas = v;
        ++pos;
    }
    if (pequeno <= 0 || grande <= 0 || rodadas <= 0) {
        std::fprintf(stderr, "uso: sync_bench [pequeno] [grande] [rodadas] [--sem-arte]\n");
        return 2;
    }

    teste::PastaTemporaria raiz("tavix-sync-bench");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    core::inicializar();
    teste::CatalogoFalso cat;

    std::vector<double> t_pequeno, t_grande, t_resync, t_base;
    for (int r = 0; r < rodadas; ++r) {
        const std::string sp = "pequeno" + numero(r), sg = "grande" + numero(r);
        montar_console(cat, sp, pequeno, com_arte);
        montar_console(cat, sg, grande, com_arte);
        t_pequeno.push_back(cronometrar_sync(sp));
        t_grande.push_back(cronometrar_sync(sg));
        t_resync.push_back(cronometrar_sync(sg));
        t_base.push_back(cronometrar_base("base" + numero(r), sg));
    }

    const double p = mediana(t_pequeno), g = mediana(t_grande), re = mediana(t_resync), b = mediana(t_base);
    std::printf("sync de um console (servidor local, %s; mediana de %d rodadas)\n",
                com_arte ? "gamelist do servidor e pacote de arte" : "gamelist do servidor, sem arte", rodadas);
    std::printf("  %6d jogos: %s s\n", pequeno, decimal(p, 3).c_str());
    std::printf("  %6d jogos: %s s\n", grande, decimal(g, 3).c_str());
    std::printf("  razão %d/%d jogos (%sx os jogos): %sx (meta: até cerca de %sx)\n", grande, pequeno,
                decimal(static_cast<double>(grande) / pequeno, 0).c_str(), decimal(g / p, 1).c_str(),
                decimal(25.0 * grande / pequeno / 20.0, 0).c_str());
    std::printf("  nova sync sem mudança, %d jogos: %s s\n", grande, decimal(re, 3).c_str());
    std::printf("  base (só criar os %d fake ROMs e gravar o mesmo gamelist): %s s; sync/base: %sx\n", grande,
                decimal(b, 3).c_str(), decimal(g / b, 1).c_str());
    return 0;
}
