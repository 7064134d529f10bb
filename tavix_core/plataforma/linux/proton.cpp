/*
 * Finds a layer that can run Windows programs (umu-run, a Proton folder or wine) and builds the
 * command, environment and working folder that start a game through it. The Steam roots under the
 * home folder lead to the libraries and compatibility folders, which are scanned for Proton builds
 * and sorted newest first. encontrar_runtime picks the first kind that is present, in order of
 * preference, and montar turns that choice into a Lancamento. No process is started here, and each
 * call scans the folders again. During the search an unreadable folder or setting counts as
 * absent; montar throws when there is no runtime.
 */
#include "tavix_core/plataforma/linux/proton.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::plataforma::linux::proton {

namespace {

// An empty HOME counts as unset. The user database comes next, and "/" is the last resort, so
// callers can append to the result without checking it.
fs::path home() {
    if (const char* h = ::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// A value that is not a string, or any exception from the database, reads as empty, which callers
// take as "not set" and answer with their default.
std::string ler_setting(const char* chave) {
    try {
        const auto v = db::get_setting(chave, "");
        return v.is_string() ? texto::aparar(v.get<std::string>()) : std::string();
    } catch (...) {
        return {};
    }
}

bool tem_proton(const fs::path& pasta) {
    std::error_code ec;
    return fs::is_regular_file(pasta / "proton", ec);
}

// The entries of a folder, by name; an unreadable folder gives none.
std::vector<fs::path> entradas(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        r.push_back(it->path());
    }
    // Directory order is unspecified. Sorting makes the result repeatable and settles which entry
    // comes first when the later stable sort finds equal versions.
    std::sort(r.begin(), r.end());
    return r;
}

// Adds `p` when it is a folder whose resolved path is not already among `vistos`.
bool adicionar_unico(std::vector<fs::path>& lista, std::set<fs::path>& vistos, const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return false;
    // Uniqueness is judged on the resolved path while the list keeps the path as given, so a
    // symlink and its target count once, under whichever was offered first.
    const fs::path real = fs::canonical(p, ec);
    if (ec || !vistos.insert(real).second) return false;
    lista.push_back(p);
    return true;
}

// `ok` tells a file that could not be opened from an empty one, since both return an empty string.
std::string ler_utf8(const fs::path& p, bool& ok) {
    std::ifstream f(p, std::ios::binary);
    ok = static_cast<bool>(f);
    if (!ok) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return texto::utf8_substituindo(s.str());
}

// The values of `"path" <blanks> "<value>"` in a libraryfolders.vdf.
std::vector<std::string> caminhos_vdf(const std::string& t) {
    std::vector<std::string> r;
    static constexpr std::string_view CHAVE = "\"path\"";
    for (std::size_t p = t.find(CHAVE); p != std::string::npos; p = t.find(CHAVE, p + 1)) {
        std::size_t q = p + CHAVE.size();
        const std::size_t ini = q;
        while (q < t.size() && std::isspace(static_cast<unsigned char>(t[q]))) ++q;
        // At least one blank and then an opening quote must follow the key; otherwise this match
        // is skipped and the search goes on after it.
        if (q == ini || q >= t.size() || t[q] != '"') continue;
        const std::size_t fim = t.find('"', q + 1);
        if (fim == std::string::npos || fim == q + 1) continue;
        std::string v = t.substr(q + 1, fim - q - 1);
        // Halves doubled backslashes. The search resumes after the one that was kept, so four in a
        // row become two; resuming at `b` would shrink them to one.
        for (std::size_t b = v.find("\\\\"); b != std::string::npos; b = v.find("\\\\", b + 1)) {
            v.erase(b, 1);
        }
        r.push_back(std::move(v));
    }
    return r;
}

// Newest first: the versions are passed to versao_menor swapped. A name without digits has an
// empty version and would sort last, so `experimental_primeiro` lifts names containing
// "experimental" ahead of the numbered ones. Equal versions keep the order in which they were
// found.
void ordenar_por_versao(std::vector<fs::path>& pastas, bool experimental_primeiro) {
    std::stable_sort(pastas.begin(), pastas.end(), [&](const fs::path& a, const fs::path& b) {
        const std::string na = a.filename().string(), nb = b.filename().string();
        if (experimental_primeiro) {
            const bool ea = texto::minusculas(na).find("experimental") != std::string::npos;
            const bool eb = texto::minusculas(nb).find("experimental") != std::string::npos;
            if (ea != eb) return ea;
        }
        return detail::versao_menor(detail::versao(nb), detail::versao(na));
    });
}

}  // namespace

namespace detail {

// The order matters: the first folder that exists is the one montar gives Proton as the Steam
// installation, and its builds win over namesakes in later roots.
std::vector<fs::path> raizes_steam() {
    const fs::path h = home();
    const fs::path candidatos[] = {h / ".steam" / "steam", h / ".steam" / "root",
                                   h / ".local" / "share" / "Steam",
                                   h / ".var" / "app" / "com.valvesoftware.Steam" / "data" / "Steam"};
    std::vector<fs::path> r;
    std::set<fs::path> vistos;
    for (const auto& c : candidatos) adicionar_unico(r, vistos, c);
    return r;
}

// Collects the runs of digits in a name: "GE-Proton9-27" gives {"9", "27"}. They stay strings, so
// a very long run cannot overflow, and they lose leading zeros ("007" becomes "7", "0" stays)
// because versao_menor relies on their length.
std::vector<std::string> versao(std::string_view nome) {
    std::vector<std::string> r;
    std::size_t i = 0;
    while (i < nome.size()) {
        if (nome[i] < '0' || nome[i] > '9') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < nome.size() && nome[j] >= '0' && nome[j] <= '9') ++j;
        std::string_view d = nome.substr(i, j - i);
        while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
        r.emplace_back(d);
        i = j;
    }
    return r;
}

bool versao_menor(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const std::string& x, const std::string& y) {
                                            // Without leading zeros the longer number is the
                                            // larger, so "9" sorts before "27", which plain text
                                            // comparison would reverse. When one list is a prefix
                                            // of the other, the shorter is the smaller: {"9"}
                                            // before {"9", "1"}.
                                            if (x.size() != y.size()) return x.size() < y.size();
                                            return x < y;
                                        });
}

// Makes a single folder name out of any text: letters, numbers, "_", ".", "-" and space stay, and
// each run of other characters becomes one "_". "Jogo: A/B" gives "Jogo_ A_B".
std::string nome_seguro(std::string_view nome) {
    std::string r;
    bool em_troca = false;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(nome.data());
    utf8proc_ssize_t resta = static_cast<utf8proc_ssize_t>(nome.size());
    while (resta > 0) {
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t n = utf8proc_iterate(p, resta, &cp);
        bool fica = false;
        if (n <= 0) {
            // A byte that is not valid UTF-8 is skipped alone and treated as a character to
            // replace; without this step the loop would not advance.
            n = 1;
        } else {
            switch (utf8proc_category(cp)) {
                case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
                case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
                case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
                    fica = true;
                    break;
                default:
                    fica = cp == '_' || cp == '.' || cp == '-' || cp == ' ';
            }
        }
        if (fica) {
            r.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
            em_troca = false;
        } else if (!em_troca) {
            r += '_';
            em_troca = true;
        }
        p += n;
        resta -= n;
    }
    // Trimming both ends rules out "..", and hidden names. A text with nothing left, such as
    // "///", becomes "jogo", so the result is never empty.
    const auto ini = r.find_first_not_of(" ._");
    if (ini == std::string::npos) return "jogo";
    const auto fim = r.find_last_not_of(" ._");
    return r.substr(ini, fim - ini + 1);
}

}  // namespace detail

std::vector<fs::path> bibliotecas_steam() {
    std::vector<fs::path> r;
    std::set<fs::path> vistos;
    for (const auto& raiz : detail::raizes_steam()) {
        // The root goes in before its file is read, so it counts as a library even without one;
        // when the file lists it again, `vistos` drops the repeat.
        adicionar_unico(r, vistos, raiz);
        bool ok = false;
        const std::string vdf = ler_utf8(raiz / "steamapps" / "libraryfolders.vdf", ok);
        if (!ok) continue;
        for (const auto& c : caminhos_vdf(vdf)) adicionar_unico(r, vistos, c);
    }
    return r;
}

std::vector<fs::path> protons_ge(const fs::path& compat_sistema) {
    std::vector<fs::path> bases;
    for (const auto& raiz : detail::raizes_steam()) bases.push_back(raiz / "compatibilitytools.d");
    // The system folder comes last, so a build of the same name under a Steam root is preferred.
    bases.push_back(compat_sistema);
    std::vector<fs::path> r;
    std::set<std::string> nomes;
    for (const auto& base : bases) {
        for (const auto& e : entradas(base)) {
            const std::string nome = e.filename().string();
            const std::string baixo = texto::minusculas(nome);
            if (!baixo.starts_with("ge-proton") && !baixo.starts_with("proton-ge")) continue;
            // The order of the tests matters: a folder without the "proton" file must not claim
            // its name, or it would hide a complete build of that name in a later base.
            if (!tem_proton(e) || !nomes.insert(nome).second) continue;
            r.push_back(e);
        }
    }
    ordenar_por_versao(r, false);
    return r;
}

// Same selection by name as protons_ge, but over the libraries' "common" folders, with a
// case-sensitive prefix and the experimental build ahead of numbered ones.
std::vector<fs::path> protons_steam() {
    std::vector<fs::path> r;
    std::set<std::string> nomes;
    for (const auto& lib : bibliotecas_steam()) {
        for (const auto& e : entradas(lib / "steamapps" / "common")) {
            const std::string nome = e.filename().string();
            if (!nome.starts_with("Proton")) continue;
            if (!tem_proton(e) || !nomes.insert(nome).second) continue;
            r.push_back(e);
        }
    }
    ordenar_por_versao(r, true);
    return r;
}

std::optional<Runtime> encontrar_runtime(const std::optional<std::string>& preferido,
                                         const fs::path& compat_sistema) {
    // A given `preferido`, even an empty one, replaces the stored setting, which is read only when
    // the argument is absent.
    std::string pref = preferido ? *preferido : ler_setting(CHAVE_RUNTIME);
    pref = texto::minusculas(texto::aparar(pref));
    std::vector<std::string> ordem = ORDEM;
    if (const auto it = std::find(ordem.begin(), ordem.end(), pref); it != ordem.end()) {
        // Moves the preferred kind to the front and keeps the others in order: {a, b, c} with c
        // preferred becomes {c, a, b}. An unknown or empty preference leaves ORDEM as it is, and a
        // preferred kind that is not installed falls through to the next.
        std::rotate(ordem.begin(), it, it + 1);
    }
    const auto ge = protons_ge(compat_sistema);
    for (const auto& tipo : ordem) {
        if (tipo == UMU) {
            if (const auto umu = procurar_no_path("umu-run")) {
                return Runtime{UMU, *umu, ge.empty() ? std::nullopt : std::optional(ge.front())};
            }
        } else if (tipo == PROTON) {
            auto candidatos = ge;
            // Steam's builds go after all the GE ones whatever their versions, so one of them is
            // chosen only when no GE build exists.
            for (auto& s : protons_steam()) candidatos.push_back(std::move(s));
            if (!candidatos.empty()) {
                return Runtime{PROTON, candidatos.front() / "proton", candidatos.front()};
            }
        } else if (const auto wine = procurar_no_path("wine")) {
            return Runtime{WINE, *wine, std::nullopt};
        }
    }
    return std::nullopt;
}

fs::path pasta_prefixos() {
    const std::string ajuste = ler_setting(CHAVE_PREFIXOS);
    if (!ajuste.empty()) return fs::path(ajuste);
    return paths::ROOT_DIR / "prefixos";
}

fs::path pasta_prefixo(const std::string& jogo) {
    // Since nome_seguro replaces "/" and cannot return "..", the prefix is always a direct child
    // of pasta_prefixos().
    return pasta_prefixos() / detail::nome_seguro(jogo);
}

// Wine maps drive Z: to the root folder by default, so "/home/a/x.exe" becomes "Z:\home\a\x.exe".
// Text that does not start with "/" is returned unchanged.
std::string caminho_windows(const std::string& p) {
    if (!p.starts_with('/')) return p;
    std::string r = "Z:" + p;
    std::replace(r.begin(), r.end(), '/', '\\');
    return r;
}

Lancamento montar(const fs::path& exe, const OpcoesMontar& opcoes) {
    const auto runtime = opcoes.runtime ? opcoes.runtime : encontrar_runtime(std::nullopt, opcoes.compat_sistema);
    if (!runtime) throw NaoAbre(i18n::frase(SEM_PROTON));

    Lancamento l;
    // The base environment is completed first and the runtime's variables are assigned afterwards,
    // so those assignments win over values the caller passed.
    l.env = opcoes.env ? *opcoes.env : paths::clean_env();
    plataforma::ambiente_para_filho(l.env);
    gpu::aplicar(l.env, opcoes.drm);

    const fs::path pasta_exe = exe.parent_path();
    // Without a game name, the name of the executable's folder decides the prefix, so programs in
    // the same folder share one.
    const fs::path prefixo = pasta_prefixo(opcoes.jogo ? *opcoes.jogo : pasta_exe.filename().string());
    fs::create_directories(prefixo);

    // A batch file goes to the layer as its own path, like an ".exe": Wine then starts its
    // command interpreter itself, and "&" or parentheses in the path stay part of the name.
    const std::string programa = exe.string();
    if (runtime->tipo == UMU) {
        l.env["WINEPREFIX"] = prefixo.string();
        // emplace keeps a GAMEID already in the environment, unlike the assignments around it.
        l.env.emplace("GAMEID", "0");
        l.env["PROTONPATH"] = runtime->proton_dir ? runtime->proton_dir->string() : "GE-Proton";
        l.cmd = {runtime->executavel.string(), programa};
    } else if (runtime->tipo == PROTON) {
        const auto raizes = detail::raizes_steam();
        // Proton keeps the Wine prefix in a "pfx" folder inside this one, whereas WINEPREFIX in
        // the other branches names the prefix itself.
        l.env["STEAM_COMPAT_DATA_PATH"] = prefixo.string();
        l.env["STEAM_COMPAT_CLIENT_INSTALL_PATH"] =
            (raizes.empty() ? home() / ".steam" / "steam" : raizes.front()).string();
        l.cmd = {runtime->executavel.string(), "run", programa};
    } else {
        l.env["WINEPREFIX"] = prefixo.string();
        l.cmd = {runtime->executavel.string(), programa};
    }
    // Each argument stays a separate element after the program, so spaces in it need no quoting.
    l.cmd.insert(l.cmd.end(), opcoes.args.begin(), opcoes.args.end());
    l.cwd = opcoes.cwd ? *opcoes.cwd : pasta_exe;
    return l;
}

}  // namespace tavix::plataforma::linux::proton
