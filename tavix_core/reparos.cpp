/*
 * Brings the installed-games records, each console's gamelist and the game folders on disk back
 * into agreement. Repairs run console by console from reparar_lista(): stale records are cleared
 * first, then games on disk are adopted, then artwork, hidden files, launchers and gamelist
 * entries are put right. The steps pass nothing to each other in memory; each reads the database,
 * the disk or the gamelist again, so it sees what the earlier ones saved. conferir_lista() goes
 * over the same ground but only collects messages for the user and repairs nothing.
 */
#include "tavix_core/reparos.hpp"

#include <utf8proc.h>

#include <algorithm>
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

// The name is lowered before the lookup, so callers may pass any ASCII case; the table's keys have
// to be lower-case for this to match.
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
        // A NULL or non-text column gives a null pointer here, so such a row is skipped like one
        // with a blank path.
        if (!f || !p || gamelist::aparar(*p).empty()) continue;
        r.push_back({*f, *p});
    }
    return r;
}

// Path of `p` relative to the console folder with "/", or none when it lies outside.
std::optional<std::string> relativo(const fs::path& system_dir, const fs::path& p) {
    // The comparison is purely textual: it does not touch the disk or follow links, so it also
    // works for paths that no longer exist. With /roms/x as the console folder, /roms/x/Jogo/a.bat
    // gives "Jogo/a.bat", while /roms/y/a.bat gives "../y/a.bat" and is refused. The console
    // folder itself gives "." and is refused too.
    const fs::path rel = p.lexically_normal().lexically_relative(system_dir.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    const std::string t = rel.generic_string();
    if (t == ".") return std::nullopt;
    return t;
}

// The "roms_dir" setting names a folder that is missing now, so the default folder stands
// in for it: what is installed lies on a card or disk that is not mounted, and the default
// folder's console folders (an older library, fake ROMs a sync created) prove nothing.
bool pasta_de_roms_configurada_ausente() {
    const auto valor = db::get_setting("roms_dir", nullptr);
    // An unset setting comes back as null and an empty one counts as unset: in both cases the
    // default folder is the real choice and its contents can be believed.
    if (!valor.is_string()) return false;
    const std::string pasta = valor.get<std::string>();
    return !pasta.empty() && !e_pasta(pasta);
}

// Folder consoles in name order (the anchor table is ordered by name).
std::vector<std::string> consoles_de_pasta() {
    std::vector<std::string> r;
    for (const auto& [s, ancora] : fakeroms::FOLDER_ANCHOR) r.push_back(s);
    return r;
}

// The dead entries inside game folders hidden and the gamelist written; a gamelist that is
// missing, unreadable or cannot be written counts nothing.
int marcar_mortas_no_gamelist(const fs::path& sd) {
    const fs::path arquivo = gamelist::caminho(sd);
    if (!existe(arquivo)) return 0;
    auto l = gamelist::ler(arquivo);
    if (!l.ok()) return 0;
    const int n = prateleira::marcar_entradas_mortas(l.raiz(), sd);
    // With nothing marked the file is left untouched.
    if (n == 0) return 0;
    gamelist::reindentar(l.raiz());
    return gamelist::gravar(arquivo, l.raiz(), gamelist::Escritor::reparar) ? n : 0;
}

std::string ultimo_componente(const fs::path& p) {
    // A path ending in a separator has an empty file name: "/roms/x/Jogo/" is retried through its
    // parent path and gives "Jogo".
    fs::path n = p.filename();
    if (n.empty()) n = p.parent_path().filename();
    return n.string();
}

std::string entre_aspas(const std::string& nome) { return "\u201c" + nome + "\u201d"; }

// Adds one message per problem found and changes neither disk nor database. It compares in both
// directions: game folders against the records, then the records against the disk and the
// gamelist.
void conferir_console(const std::string& sistema, std::vector<std::string>& achados) {
    const fs::path sd = paths::system_dir(sistema);
    if (!e_pasta(sd)) return;
    const std::string pre = sistema + ": ";

    std::vector<std::string> registrados;
    std::unordered_set<std::string> registrado;
    for (const auto& i : instalados(sistema)) {
        registrados.push_back(i.real_path);
        // The set is lower-cased so that a folder recorded in another letter case is not reported
        // as unknown; the list keeps the original spelling for disk access.
        registrado.insert(minusculas(i.real_path));
    }
    // Several rows may share one path; without removing the repeats the same problem would be
    // reported once per row.
    std::sort(registrados.begin(), registrados.end());
    registrados.erase(std::unique(registrados.begin(), registrados.end()), registrados.end());

    for (const auto& pasta : adocao::pastas_de_jogo(sd)) {
        if (prateleira::fake_rom_em(pasta)) continue;  // a skeleton: the game has not arrived
        const std::string nome = pasta.filename().string();
        if (!registrado.count(minusculas(pasta.string()))) {
            achados.push_back(pre + entre_aspas(nome) + " está no disco e não aparece na sua lista de jogos");
        }
        std::vector<fs::path> listados, lotes;
        try {
            for (const auto& e : fs::directory_iterator(pasta)) {
                std::error_code ec;
                if (!e.is_regular_file(ec)) continue;
                const std::string ext = fakeroms::minusculas(paths::sufixo(e.path().filename().string()));
                if (prateleira::EXT_QUE_O_ES_LISTA.count(ext)) listados.push_back(e.path());
                if (ext == ".bat" || ext == ".cmd") lotes.push_back(e.path());
            }
        } catch (const fs::filesystem_error&) {
            // A folder that cannot be walked gives no verdict on its launcher or shortcut, since a
            // partial list could mislead.
            continue;
        }
        // all_of is true for an empty list, hence the first test. The launcher chosen for the
        // folder must be hidden as well, because it need not be among the listed files.
        if (!listados.empty() &&
            std::all_of(listados.begin(), listados.end(), [](const fs::path& p) { return detail::esta_oculto(p); }) &&
            detail::esta_oculto(emulators::resolve_rom_path(sistema, pasta))) {
            achados.push_back(pre + "o arquivo que abre " + entre_aspas(nome) +
                              " está escondido \u2014 o jogo some do EmulationStation");
        }
        if (!lotes.empty()) {
            // Directory order is unspecified, so sorting makes the choice repeatable: with b.bat
            // and a.bat present, a.bat is the one checked.
            std::sort(lotes.begin(), lotes.end(), [](const fs::path& a, const fs::path& b) {
                return a.filename().string() < b.filename().string();
            });
            const auto alvo = pacote_parceiro::alvo_do_lancador(lotes.front());
            // No target found in the script means nothing to check, so only a target that was read
            // and is not a folder is reported.
            if (alvo && !e_pasta(*alvo)) {
                achados.push_back(pre + "o atalho de " + entre_aspas(nome) +
                                  " aponta para uma pasta que não existe \u2014 o jogo não abre");
            }
        }
    }

    // Lower-case relative forms of the visible entries: empty for an unreadable gamelist,
    // none when there is no gamelist.
    std::optional<std::unordered_set<std::string>> visiveis;
    const fs::path arquivo = gamelist::caminho(sd);
    if (existe(arquivo)) {
        // From here an unreadable gamelist counts as showing nothing, so installed folders are
        // reported as not appearing. Without a gamelist the optional stays empty and that check is
        // skipped.
        visiveis.emplace();
        auto l = gamelist::ler(arquivo);
        if (!l.ok()) {
            achados.push_back(pre + "a lista do console (gamelist.xml) está ilegível");
        } else {
            int mortas = 0, sem_capa = 0;
            for (auto g : l.raiz().children(gamelist::ENTRADA)) {
                if (gamelist::oculta(g)) continue;
                const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(g));
                // Recorded before the existence test, so a dead entry still makes its folder count
                // as listed; it is reported through `mortas` instead.
                visiveis->insert(minusculas(rel));
                if (rel.empty() || existe(gamelist::resolver(sd, rel))) continue;
                // A missing "Jogo/start.bat" lies inside a game folder and counts as dead. A
                // missing "Jogo.ext" at the top level counts only when it carries an image or
                // marquee; a bare one is ignored.
                if (rel.find('/') != std::string::npos) {
                    ++mortas;
                } else if (!gamelist::texto_do_filho(g, "image").empty() ||
                           !gamelist::texto_do_filho(g, "marquee").empty()) {
                    ++sem_capa;
                }
            }
            if (mortas) {
                achados.push_back(pre + std::to_string(mortas) +
                                  " item(ns) da lista não abrem (apontam para arquivo que não existe)");
            }
            if (sem_capa) {
                achados.push_back(pre + std::to_string(sem_capa) + " jogo(s) instalado(s) perderam a capa");
            }
        }
    }

    for (const auto& caminho : registrados) {
        const fs::path p(caminho);
        if (!existe(p)) {
            achados.push_back(pre + entre_aspas(ultimo_componente(p)) + " aparece como instalado e não está mais no disco");
            continue;
        }
        // Only installed folders are compared with the gamelist; an installed single file is
        // checked for existence alone.
        if (!visiveis || !e_pasta(p)) continue;
        const auto rel = relativo(sd, p);
        if (!rel) continue;
        // The closing slash stops a name from matching a longer one: "jogo/" matches
        // "jogo/start.bat" but not "jogo2/start.bat".
        const std::string prefixo = minusculas(*rel) + "/";
        const bool aparece = std::any_of(visiveis->begin(), visiveis->end(), [&](const std::string& v) {
            return v.compare(0, prefixo.size(), prefixo) == 0;
        });
        if (!aparece) {
            achados.push_back(pre + entre_aspas(ultimo_componente(p)) + " está instalado e não aparece no EmulationStation");
        }
    }

    const fs::path temp = sd / "TEMP";
    if (!e_pasta(temp)) return;
    try {
        for (const auto& e : fs::directory_iterator(temp)) {
            std::error_code ec;
            const std::string nome = e.path().filename().string();
            bool baixado = false;
            if (e.is_directory(ec)) {
                // A folder counts when it holds at least one entry. If it cannot be opened the
                // iterator equals the end one, so it is treated as empty.
                baixado = fs::directory_iterator(e.path(), ec) != fs::directory_iterator();
            } else if (e.is_regular_file(ec)) {
                const std::string ext = fakeroms::minusculas(paths::sufixo(nome));
                // Files with these two extensions do not count as finished downloads; a file with
                // another extension or none does.
                baixado = ext != ".part" && ext != ".tavixjob";
            }
            if (baixado) {
                achados.push_back(pre + entre_aspas(nome) +
                                  " está baixado em TEMP e não foi guardado \u2014 clicar no jogo baixaria de novo");
            }
        }
    } catch (const fs::filesystem_error&) {
    }
}

}  // namespace

std::array<std::pair<std::string_view, int>, 7> ReparosDaLista::itens() const {
    // Keys and counters are paired by position, so a change in the order of CHAVES must be matched
    // here.
    return {{{CHAVES[0], adotados},
             {CHAVES[1], capas},
             {CHAVES[2], escondidos},
             {CHAVES[3], lancadores},
             {CHAVES[4], entradas_mortas},
             {CHAVES[5], reaparecidos},
             {CHAVES[6], esquecidos}}};
}

// Sums the seven counters; the texts in `falhas` are not part of it.
int ReparosDaLista::total() const {
    int t = 0;
    for (const auto& [chave, n] : itens()) t += n;
    return t;
}

ReparosDaLista& ReparosDaLista::operator+=(const ReparosDaLista& o) {
    adotados += o.adotados;
    capas += o.capas;
    escondidos += o.escondidos;
    lancadores += o.lancadores;
    entradas_mortas += o.entradas_mortas;
    reaparecidos += o.reaparecidos;
    esquecidos += o.esquecidos;
    falhas.insert(falhas.end(), o.falhas.begin(), o.falhas.end());
    return *this;
}

namespace detail {

bool esta_oculto(const fs::path& p) { return plataforma::esta_oculto(p); }

// Gives no value when the gamelist cannot be read, which callers can tell from an empty set,
// meaning a readable list with no visible entries.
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

// Clears the installed mark of games whose path is gone, but only when the absence can be
// believed: the console folder must exist, the configured ROM folder must not be missing, and the
// disk holding the path must respond. Dropping one of these guards would make an unplugged card
// look like deleted games.
int esquecer_instalados_sumidos(const std::string& sistema) {
    if (!e_pasta(paths::system_dir(sistema))) return 0;
    if (pasta_de_roms_configurada_ausente()) return 0;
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

// Moves the gamelist entry of an installed game from its fake ROM to its real launcher, so that
// the artwork stored in the entry is not left on a missing file.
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
            // Hidden entries are included too, since the test is only whether an entry for the
            // path exists.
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
            // A stored name that would lead outside the console folder skips this game alone.
            continue;
        }
        // While the fake ROM is on disk its entry still points at something real, so it is left
        // alone.
        if (existe(fake)) continue;
        const auto rel = relativo(sd, fake);
        if (!rel || !descritos.count(minusculas(*rel))) continue;
        const fs::path lancador = emulators::resolve_rom_path(sistema, real);
        // The entry is moved only to an existing file other than the fake ROM; otherwise it would
        // stay broken.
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
        // Files that visible entries point to are passed along as ones to keep, besides the
        // launcher resolved for each folder.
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

// Shows again the hidden entry of an installed folder game that has no visible entry left. The
// gamelist is read once, changed in memory and written once at the end.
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
        // For "a/b/c.bat" the slashes at 1 and 3 give "a/" and "a/b/", so one set lookup per game
        // replaces a scan of all entries.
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
            // An entry already shown, perhaps by an earlier row with the same path, is passed over
            // and not counted twice.
            if (!gamelist::oculta(g)) continue;
            if (prateleira::mostrar_no_gamelist(g)) {
                ++n;
                // One visible entry is enough; further hidden duplicates of the launcher stay
                // hidden.
                break;
            }
        }
    }
    if (n == 0) return 0;
    gamelist::reindentar(l.raiz());
    // A failed write reports 0, because the changes then exist only in memory.
    return gamelist::gravar(gamelist::caminho(sd), l.raiz(), gamelist::Escritor::reparar) ? n : 0;
}

ReparosDaLista reparar_lista(const PorConsole& por_console, bool todos_os_consoles) {
    ReparosDaLista total;
    for (const auto& sistema : consoles_de_pasta()) {
        const fs::path sd = paths::system_dir(sistema);
        if (!e_pasta(sd)) continue;
        ReparosDaLista c;
        // Runs before adoption, so that adoption works on records already cleared of vanished
        // paths.
        c.esquecidos = esquecer_instalados_sumidos(sistema);
        adocao::FalhasDeAdocao falhas;
        c.adotados = adocao::adotar_instalados(sistema, &falhas);
        for (auto& f : falhas) c.falhas.push_back(sistema + ": " + std::move(f));
        c.capas = reparar_arte_orfa(sistema);
        c.escondidos = esconder_lixo_dos_instalados(sistema);
        c.lancadores = reparar_lancadores(sistema);
        // Reviving precedes the dead-entry pass, and both save the gamelist themselves, so the
        // second reads what the first wrote.
        c.reaparecidos = reviver_entradas_dos_instalados(sistema);
        c.entradas_mortas = marcar_mortas_no_gamelist(sd);
        total += c;
        // Called for each console handled, even when its counters are all zero, so a caller can
        // use it to follow progress.
        if (por_console) por_console(sistema, c);
    }
    if (todos_os_consoles) {
        auto sistemas = db::systems_with_games();
        std::sort(sistemas.begin(), sistemas.end());
        for (const auto& sistema : sistemas) {
            // Folder consoles were handled above; doing them again would treat their games as
            // loose files.
            if (e_console_de_pasta(sistema) || !e_pasta(paths::system_dir(sistema))) continue;
            ReparosDaLista c;
            // Consoles of loose files get only these two steps, as the other repairs concern game
            // folders.
            c.esquecidos = esquecer_instalados_sumidos(sistema);
            adocao::FalhasDeAdocao falhas;
            c.adotados = adocao::adotar_arquivos_soltos(sistema, &falhas);
            for (auto& f : falhas) c.falhas.push_back(sistema + ": " + std::move(f));
            total += c;
            if (por_console) por_console(sistema, c);
        }
    }
    return total;
}

ReparosDaLista procurar_jogos_no_disco(const PorConsole& por_console) { return reparar_lista(por_console, true); }

std::vector<std::string> conferir_lista(const std::optional<std::string>& sistema) {
    std::vector<std::string> achados;
    if (sistema) {
        conferir_console(*sistema, achados);
    } else {
        // Without a name only the folder consoles are checked; a console of loose files is checked
        // when named explicitly.
        for (const auto& s : consoles_de_pasta()) conferir_console(s, achados);
    }
    return achados;
}

}  // namespace tavix::reparos
