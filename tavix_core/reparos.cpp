#include "tavix_core/reparos.hpp"

#include <utf8proc.h>

#include <unordered_set>
#include <vector>

#include "tavix_core/adocao.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/pacote_parceiro.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::reparos {

namespace {

using texto::minusculas;

bool e_console_de_pasta(const std::string& sistema) {
    return fakeroms::FOLDER_ANCHOR.count(texto::minusculas_ascii(sistema)) > 0;
}

using paths::e_pasta;
using paths::e_arquivo;
using paths::existe;
struct Instalado {
    std::string file;
    std::string real_path;
};

// The console's installed rows with a real path that is not blank.
std::vector<Instalado> instalados(const std::string& sistema) {
    std::vector<Instalado> r;
    for (const auto& l : db::consultar(
             "SELECT file, real_path FROM games WHERE system=? AND installed=1 ORDER BY file", {sistema})) {
        const auto* f = std::get_if<std::string>(&l.at("file"));
        const auto* p = std::get_if<std::string>(&l.at("real_path"));
        if (!f || !p || gamelist::aparar(*p).empty()) continue;
        r.push_back({*f, *p});
    }
    return r;
}

// Path of `p` relative to the console folder with "/", or none when it lies outside.
std::optional<std::string> relativo(const fs::path& system_dir, const fs::path& p) {
    const fs::path rel = p.lexically_normal().lexically_relative(system_dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    const std::string t = rel.generic_string();
    if (t == ".") return std::nullopt;
    return t;
}

}  // namespace

namespace detail {

std::optional<std::set<fs::path>> caminhos_visiveis_no_gamelist(const fs::path& system_dir) {
    auto l = gamelist::ler(gamelist::caminho(system_dir));
    if (!l.ok()) return std::nullopt;
    std::set<fs::path> r;
    for (auto g : l.raiz().children(gamelist::ENTRADA)) {
        if (gamelist::oculta(g)) continue;
        const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(g));
        if (!rel.empty()) r.insert(gamelist::resolver(system_dir, gamelist::caminho_da_entrada(g)));
    }
    return r;
}

}  // namespace detail

int esquecer_instalados_sumidos(const std::string& sistema) {
    if (!e_pasta(paths::system_dir(sistema))) return 0;
    int n = 0;
    for (const auto& i : instalados(sistema)) {
        const fs::path p(i.real_path);
        if (existe(p)) continue;
        if (!plataforma::disco_do_caminho_responde(p)) continue;
        db::set_game_installed(sistema, i.file, false);
        ++n;
    }
    return n;
}

int reparar_arte_orfa(const std::string& sistema) {
    if (!e_console_de_pasta(sistema)) return 0;
    const fs::path sd = paths::system_dir(sistema);
    if (!existe(gamelist::caminho(sd))) return 0;
    const auto linhas = instalados(sistema);
    if (linhas.empty()) return 0;
    // Re-pointing only finds an entry whose path is the fake ROM's: read the paths once so
    // that installed games whose entry already follows them cost nothing.
    std::unordered_set<std::string> descritos;
    {
        auto l = gamelist::ler(gamelist::caminho(sd));
        if (!l.ok()) return 0;
        for (auto g : l.raiz().children(gamelist::ENTRADA)) {
            descritos.insert(minusculas(gamelist::forma_relativa(gamelist::caminho_da_entrada(g))));
        }
    }
    int n = 0;
    for (const auto& i : linhas) {
        const fs::path real(i.real_path);
        if (!existe(real)) continue;
        fs::path fake;
        try {
            fake = paths::juntar_seguro(sd, fakeroms::fake_rom_name(sistema, i.file));
        } catch (const paths::CaminhoInseguro&) {
            continue;
        }
        if (existe(fake)) continue;
        const auto rel = relativo(sd, fake);
        if (!rel || !descritos.count(minusculas(*rel))) continue;
        const fs::path lancador = emulators::resolve_rom_path(sistema, real);
        if (!e_arquivo(lancador) || lancador == fake) continue;
        if (prateleira::reapontar_gamelist(sd, fake, lancador)) ++n;
    }
    return n;
}

int esconder_lixo_dos_instalados(const std::string& sistema) {
    if (!e_console_de_pasta(sistema)) return 0;
    // Hiding is a file attribute only the Windows side has; here no file can be hidden, so
    // walking the game folders for their launchers would change nothing.
    if constexpr (!plataforma::E_WINDOWS) {
        return 0;
    } else {
        const fs::path sd = paths::system_dir(sistema);
        const auto visiveis = detail::caminhos_visiveis_no_gamelist(sd);
        std::vector<fs::path> manter;
        if (visiveis) manter.assign(visiveis->begin(), visiveis->end());
        int n = 0;
        for (const auto& pasta : adocao::pastas_de_jogo(sd)) {
            n += prateleira::esconder_lixo_do_jogo(pasta, emulators::resolve_rom_path(sistema, pasta), manter);
        }
        return n;
    }
}

int reparar_lancadores(const std::string& sistema) {
    if (!e_console_de_pasta(sistema)) return 0;
    int n = 0;
    for (const auto& pasta : adocao::pastas_de_jogo(paths::system_dir(sistema))) {
        if (pacote_parceiro::reparar_lancador(pasta)) ++n;
    }
    return n;
}

int reviver_entradas_dos_instalados(const std::string& sistema) {
    if (!e_console_de_pasta(sistema)) return 0;
    const fs::path sd = paths::system_dir(sistema);
    if (!existe(gamelist::caminho(sd))) return 0;
    const auto linhas = instalados(sistema);
    if (linhas.empty()) return 0;
    auto l = gamelist::ler(gamelist::caminho(sd));
    if (!l.ok()) return 0;

    // Every folder prefix ("a/", "a/b/") of the visible entries, in lower case.
    std::unordered_set<std::string> prefixos;
    for (auto g : l.raiz().children(gamelist::ENTRADA)) {
        if (gamelist::oculta(g)) continue;
        const std::string rel = minusculas(gamelist::forma_relativa(gamelist::caminho_da_entrada(g)));
        for (std::size_t i = rel.find('/'); i != std::string::npos; i = rel.find('/', i + 1)) {
            prefixos.insert(rel.substr(0, i + 1));
        }
    }

    int n = 0;
    for (const auto& i : linhas) {
        const fs::path real(i.real_path);
        if (!e_pasta(real)) continue;
        const auto rel_pasta = relativo(sd, real);
        if (!rel_pasta) continue;
        if (prefixos.count(minusculas(*rel_pasta) + "/")) continue;  // the game shows
        const fs::path lancador = emulators::resolve_rom_path(sistema, real);
        if (!e_arquivo(lancador)) continue;
        const auto rel_lancador = relativo(sd, lancador);
        if (!rel_lancador) continue;
        const std::string alvo = minusculas(*rel_lancador);
        for (auto g : l.raiz().children(gamelist::ENTRADA)) {
            if (minusculas(gamelist::forma_relativa(gamelist::caminho_da_entrada(g))) != alvo) continue;
            if (!gamelist::oculta(g)) continue;
            if (prateleira::mostrar_no_gamelist(g)) {
                ++n;
                break;
            }
        }
    }
    if (n == 0) return 0;
    gamelist::reindentar(l.raiz());
    return gamelist::gravar(gamelist::caminho(sd), l.raiz(), gamelist::Escritor::reparar) ? n : 0;
}

}  // namespace tavix::reparos
