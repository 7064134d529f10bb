/*
 * Turns an unpacked partner package into a folder with one launcher batch file and the game under
 * PASTA_CURTA, and rebuilds launchers whose target folder is gone. normalizar picks the route: a
 * PS4 game, then a package whose own launcher still points at a real folder, then one where only
 * an executable can be found. Each route moves the game with colocar, writes the batch file with
 * gravar_lancador and only then deletes the rest with limpar_exceto; that order keeps the
 * package's other files until a launcher exists. Several helpers throw on file system errors,
 * which normalizar turns into an empty answer.
 */
#include "tavix_core/pacote_parceiro.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "tavix_core/emulators.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/padrao.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::pacote_parceiro {

// Lower case and with the dot, so a suffix must be lower-cased before it is looked up here.
const std::set<std::string> LANCADORES = {".bat", ".cmd"};

namespace {

using texto::utf8_substituindo;

// An empty file gives an empty text; nullopt is kept for a file that cannot be opened or read.
std::optional<std::string> ler_texto(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return utf8_substituindo(s.str());
}

using padrao::Padrao;

// Every match of `re` in `texto`: (start, end) of each group 0..n.
std::vector<std::vector<padrao::Faixa>> achar_todos(const Padrao& re, const std::string& texto, bool so_o_primeiro) {
    std::vector<std::vector<padrao::Faixa>> r;
    std::size_t inicio = 0;
    while (inicio <= texto.size()) {
        auto grupos = re.faixas(texto, inicio);
        // The search starts at `inicio`, but the ranges count from the beginning of `texto`, so
        // callers can cut the full text with them.
        if (!grupos) break;
        const std::size_t fim = grupos->front().second;
        r.push_back(std::move(*grupos));
        if (so_o_primeiro) break;
        // The pattern never matches empty text.
        inicio = fim > inicio ? fim : inicio + 1;
    }
    return r;
}

// The anchored line: cd /d "%~dp0<target>".
const Padrao& re_ancorada() {
    // In a batch file `%~dp0` is the script's own folder with a trailing backslash, so the target
    // follows without a separator: `cd /d "%~dp0jogo\bin"` gives `jogo\bin`. The `*` also accepts
    // an empty target, which means the script's folder itself.
    static const Padrao re(R"re(cd\s+/d\s+"%~dp0([^"\r\n]*)")re", padrao::SEM_CASO);
    return re;
}

// The partner's line: cd /d "..\<target>" (group 1 up to the quote, group 2 the target).
const Padrao& re_do_parceiro() {
    // One `..` step is consumed, which leads from the console folder to "roms", so group 2 is
    // relative to "roms". Group 3 is the closing quote; groups 1 and 3 let
    // com_lancador_do_parceiro keep the line's own spelling.
    static const Padrao re(R"re((cd\s+/d\s+")\.\.[\\/]([^"\r\n]+)("))re", padrao::SEM_CASO);
    return re;
}

// When the script has several anchored lines, the first one decides.
std::optional<std::string> alvo_no_texto(const std::string& texto) {
    const auto m = achar_todos(re_ancorada(), texto, true);
    if (m.empty() || m.front().size() < 2) return std::nullopt;
    const auto [a, b] = m.front()[1];
    return texto.substr(a, b - a);
}

bool branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

using paths::e_pasta;

// Writes `texto` to a temporary file in the batch file's folder and renames it over `bat`
// (a link of that name is replaced, never followed). False when anything failed.
// `pasta` relative to `base` with backslash separators; empty for `base` itself.
std::string relativa_invertida(const fs::path& pasta, const fs::path& base) {
    // Works on the path text alone, so both paths must share a root and neither has to exist.
    // /g/A/bin/x64 against /g/A gives bin\x64.
    std::string r = pasta.lexically_relative(base).generic_string();
    if (r == ".") r.clear();
    std::replace(r.begin(), r.end(), '/', '\\');
    return r;
}

// The temporary file lies beside `bat` so that the rename stays on one file system and replaces
// the old launcher in one step. mkstemp creates it for its owner only, hence the permissions set
// before the rename.
bool gravar_lancador(const fs::path& bat, const std::string& texto, fs::perms permissoes) {
    std::string modelo = (bat.parent_path() / ".lancador-XXXXXX").string();
    const int fd = ::mkstemp(modelo.data());
    if (fd < 0) return false;
    // A short write counts as a failure, since a cut-off script must not replace a whole one.
    bool ok = ::write(fd, texto.data(), texto.size()) == static_cast<ssize_t>(texto.size());
    // close stands first in the expression so that the descriptor is released even after a failed
    // write; its own error also counts, as some write errors show up only there.
    ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok) {
        fs::permissions(modelo, permissoes, ec);
        fs::rename(modelo, bat, ec);
        ok = !ec;
    }
    if (!ok) fs::remove(modelo, ec);
    return ok;
}
}  // namespace

namespace detail {

// `pasta` is relative to the batch file, with backslashes, and may be empty; `exe` is a bare file
// name that `start` finds through the `cd` before it. The `cd` line has the form re_ancorada
// reads, so alvo_do_lancador can recover the folder later.
std::string modelo_bat(const std::string& pasta, const std::string& exe) {
    const char* linhas[] = {
        "@echo off",
        ":: Minimiza todas as janelas (incluindo o RetroBat)",
        "powershell -command \"(New-Object -ComObject Shell.Application).MinimizeAll()\"",
        "",
        ":: Aguarda um pouco antes de iniciar o jogo",
        "timeout /t 2 /nobreak >nul",
        "",
        ":: Abre o jogo",
        nullptr,  // cd
        nullptr,  // start
        "",
        ":: Quando o jogo for fechado, restaura as janelas minimizadas",
        "powershell -command \"(New-Object -ComObject Shell.Application).UndoMinimizeAll()\"",
    };
    std::string r;
    for (std::size_t i = 0; i < std::size(linhas); ++i) {
        // Indexes 8 and 9 count from zero and must match the two null entries of the table. A line
        // inserted above them shifts both, and appending a null pointer to a string is undefined
        // behaviour.
        if (i == 8) {
            r += "cd /d \"%~dp0" + pasta + "\"";
        } else if (i == 9) {
            r += "start /wait \"\" \"" + exe + "\"";
        } else {
            r += linhas[i];
        }
        r += "\r\n";
    }
    return r;
}

// `eboot` is relative to the batch file. Here `cd` goes to %EMU% and not to an anchored folder, so
// alvo_do_lancador finds no target and reparar_lancador leaves this kind of launcher alone.
std::string modelo_bat_shadps4(const std::string& eboot) {
    // The three emulator folders are tried in order and the first that holds shadPS4.exe wins. The
    // last is the copy that lancador_ps4 places beside the batch file.
    const char* linhas[] = {
        "@echo off",
        ":: Jogo de PS4 (EBOOT.BIN): abre no shadPS4 da instalacao do TAVIX",
        "set \"EMU=\"",
        "for %%D in (\"%~dp0..\\..\\..\\emulators\\shadps4\" \"%~dp0..\\..\\..\\..\\emulators\\shadps4\" "
        "\"%~dp0shadps4\") do if not defined EMU if exist \"%%~D\\shadPS4.exe\" set \"EMU=%%~fD\"",
        "if not defined EMU (",
        "  echo shadPS4 nao encontrado em tavix\\emulators\\shadps4.",
        "  echo Reinstale o pacote de emuladores pelo TAVIX Launcher.",
        "  pause",
        "  exit /b 1",
        ")",
        "powershell -command \"(New-Object -ComObject Shell.Application).MinimizeAll()\"",
        "timeout /t 2 /nobreak >nul",
        "cd /d \"%EMU%\"",
        nullptr,  // start
        "powershell -command \"(New-Object -ComObject Shell.Application).UndoMinimizeAll()\"",
    };
    std::string r;
    for (const char* linha : linhas) {
        if (linha) {
            r += linha;
        } else {
            r += "start /wait \"\" \"%EMU%\\shadPS4.exe\" -f true -g \"%~dp0" + eboot + "\"";
        }
        r += "\r\n";
    }
    return r;
}

}  // namespace detail

// Answers the folder the launcher changes to, whether or not it exists. An empty target gives the
// batch file's own folder; nullopt means an unreadable file or no anchored line.
std::optional<fs::path> alvo_do_lancador(const fs::path& bat) {
    try {
        const auto texto = ler_texto(bat);
        if (!texto) return std::nullopt;
        auto alvo = alvo_no_texto(*texto);
        if (!alvo) return std::nullopt;
        std::string t = *alvo;
        while (!t.empty() && branco(t.front())) t.erase(t.begin());
        while (!t.empty() && branco(t.back())) t.pop_back();
        while (!t.empty() && (t.front() == '\\' || t.front() == '/')) t.erase(t.begin());
        while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
        fs::path r = bat.parent_path();
        std::string peca;
        // Split by hand because fs::path takes a backslash as a separator only on Windows. The
        // added slash flushes the last piece: `jogo\bin` in /g/A/A.bat gives /g/A/jogo/bin, and a
        // doubled slash adds no empty piece.
        for (char c : t + "/") {
            if (c == '\\' || c == '/') {
                if (!peca.empty()) r /= peca;
                peca.clear();
            } else {
                peca += c;
            }
        }
        return r;
    } catch (...) {
        return std::nullopt;
    }
}

// Returns the batch file only when it was rewritten; nullopt stands both for nothing to repair and
// for a failure.
std::optional<fs::path> reparar_lancador(const fs::path& pasta_do_jogo) {
    try {
        if (!e_pasta(pasta_do_jogo)) return std::nullopt;
        std::vector<fs::path> bats;
        for (const auto& e : fs::directory_iterator(pasta_do_jogo)) {
            std::error_code ec;
            if (!e.is_regular_file(ec)) continue;
            if (LANCADORES.count(texto::minusculas_ascii(paths::sufixo(e.path().filename().string())))) {
                bats.push_back(e.path());
            }
        }
        if (bats.empty()) return std::nullopt;
        // Directory order is unspecified, so sorting makes the choice repeatable. Only the first
        // launcher by name is examined.
        std::sort(bats.begin(), bats.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        const fs::path bat = bats.front();
        const auto alvo = alvo_do_lancador(bat);
        // Without an anchored change of folder the file is the game's own script: leave it.
        if (!alvo || e_pasta(*alvo)) return std::nullopt;
        const auto exe = emulators::find_windows_exe(pasta_do_jogo, pasta_do_jogo.filename().string());
        std::error_code ec;
        if (!exe || !fs::is_regular_file(*exe, ec)) return std::nullopt;
        // The template replaces the whole script, so other commands of the old launcher are not
        // carried over.
        const std::string texto =
            detail::modelo_bat(relativa_invertida(exe->parent_path(), pasta_do_jogo), exe->filename().string());
        // Written aside and moved over the old launcher, so a failed write leaves it whole.
        if (!gravar_lancador(bat, texto, fs::status(bat, ec).permissions())) return std::nullopt;
        return bat;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// Entries of a partner console folder that are dropped (lower case).
const std::set<std::string> DESCARTAR = {"gamelist.xml", "media", "images", "videos", "downloaded_images"};
// Limit on how many single-folder levels pasta_do_jogo_instalado goes down from the installation
// folder.
constexpr int MAX_NIVEIS_ATE_O_JOGO = 3;
// Lower-case names that belong to a game's own layout: a lone folder with such a name is kept and
// its parent is taken as the game.
const std::set<std::string> ESTRUTURA_DO_JOGO = {"code", "game", "content"};
// Depth at which jogo_de_ps4 still looks, with the package folder itself as level 0.
constexpr int MAX_NIVEIS_ATE_O_EBOOT = 6;
// The script text in modelo_bat_shadps4 spells this folder out as `%~dp0shadps4`, so both must
// change together.
constexpr const char* PASTA_DO_EMULADOR = "shadps4";
// A folder lifted one level is first renamed to its name plus this.
constexpr const char* SUFIXO_TEMPORARIO = ".__subir__";

std::string baixo(const fs::path& p) { return texto::minusculas(p.filename().string()); }

using paths::existe_sem_seguir;
bool pasta_real(const fs::path& p) { return paths::e_pasta_real(p); }

// Entries of a folder in name order; empty when it cannot be read.
std::vector<fs::path> entradas(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    // The list is complete before a caller acts on it, so callers may rename or delete entries
    // while walking it. An error midway discards what was read so far.
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) r.push_back(it->path());
    if (ec) return {};
    std::sort(r.begin(), r.end());
    return r;
}

std::vector<fs::path> subpastas(const fs::path& pasta) {
    std::vector<fs::path> r;
    for (const auto& e : entradas(pasta)) {
        if (pasta_real(e)) r.push_back(e);
    }
    return r;
}

// True when `p` is `base` or lies inside it (paths built from the same root).
bool dentro_de(const fs::path& p, const fs::path& base) { return paths::dentro(p, base); }

// A name in `d` that does not exist yet, starting with `base`.
fs::path nome_livre(const fs::path& d, const std::string& base) {
    // For "x" the names tried are x, x-1, x-2 and so on. Links count as taken even when their
    // target is gone.
    for (int i = 0;; ++i) {
        const fs::path p = d / (base + (i ? "-" + std::to_string(i) : std::string()));
        if (!existe_sem_seguir(p)) return p;
    }
}

// Puts `origem` at `d/nome`, replacing what was there. When `origem` lies inside that old
// entry it is moved aside within `d` first, so clearing the place never deletes it.
void colocar(const fs::path& d, const std::string& nome, fs::path origem) {
    const fs::path destino = d / nome;
    if (existe_sem_seguir(destino)) {
        // This also holds when `origem` already is `destino`: it moves aside, nothing is left to
        // remove, and the last rename brings it back.
        if (dentro_de(origem, destino)) {
            const fs::path aparte = nome_livre(d, "." + nome + ".__aparte__");
            fs::rename(origem, aparte);
            origem = aparte;
        }
        fs::remove_all(destino);
    }
    // An error throws, which ends the rearrangement before limpar_exceto can delete anything.
    fs::rename(origem, destino);
}

// Deletes every entry of `d` except those named in `manter`.
void limpar_exceto(const fs::path& d, const std::set<std::string>& manter) {
    // Names are compared exactly, case included. By now the game must have been moved out of
    // "roms", which is deleted here with the rest.
    for (const auto& e : entradas(d)) {
        if (manter.count(e.filename().string())) continue;
        fs::remove_all(e);
    }
}

// `ok` tells an empty file from a failed read. Both CRLF and a lone CR become one LF: "a\r\nb\rc"
// gives "a\nb\nc".
std::string ler_com_lf(const fs::path& p, bool& ok) {
    const auto t = ler_texto(p);
    ok = t.has_value();
    if (!t) return {};
    std::string r;
    r.reserve(t->size());
    for (std::size_t i = 0; i < t->size(); ++i) {
        const char c = (*t)[i];
        if (c == '\r') {
            r += '\n';
            if (i + 1 < t->size() && (*t)[i + 1] == '\n') ++i;
        } else {
            r += c;
        }
    }
    return r;
}

// `\Pasta\Jogo\` becomes `Pasta/Jogo`. A text of slashes alone becomes empty, which
// lancador_do_parceiro rejects.
std::string aparar_barras(std::string t) {
    std::replace(t.begin(), t.end(), '\\', '/');
    while (!t.empty() && t.front() == '/') t.erase(t.begin());
    while (!t.empty() && t.back() == '/') t.pop_back();
    return t;
}

// The first piece of `alvo` is the installation folder; what follows, if anything, leads to the
// game inside it.
struct LancadorDoParceiro {
    fs::path bat;
    std::string alvo;  // relative to "roms", slash separators
};

// The first match wins, by console folder and then by file name. Unreadable files and scripts
// without the partner's line are passed over and do not end the search.
std::optional<LancadorDoParceiro> lancador_do_parceiro(const fs::path& roms) {
    for (const auto& console : subpastas(roms)) {
        for (const auto& e : entradas(console)) {
            std::error_code ec;
            // symlink_status looks at the entry itself, so a link to a batch file is not taken as
            // a launcher.
            if (!fs::is_regular_file(fs::symlink_status(e, ec))) continue;
            if (!LANCADORES.count(texto::minusculas(paths::sufixo(e.filename().string())))) continue;
            const auto texto = ler_texto(e);
            if (!texto) continue;
            const auto m = achar_todos(re_do_parceiro(), *texto, true);
            if (m.empty() || m.front().size() < 3) continue;
            const auto [a, b] = m.front()[2];
            const std::string alvo = aparar_barras(texto->substr(a, b - a));
            try {
                // Leftovers of other games point at folders that are gone. The installation
                // folder must be a real folder of the package, not a link out of it.
                const std::string instalacao = alvo.substr(0, alvo.find('/'));
                if (!alvo.empty() && pasta_real(paths::juntar_seguro(roms, instalacao)) &&
                    fs::is_directory(paths::juntar_seguro(roms, alvo), ec)) {
                    return LancadorDoParceiro{e, alvo};
                }
            } catch (const paths::CaminhoInseguro&) {
            }
        }
    }
    return std::nullopt;
}

// Keeps the partner's script and changes only the targets of its `cd` lines, unlike sem_lancador,
// which writes a new script from the template.
std::optional<fs::path> com_lancador_do_parceiro(const fs::path& d, const fs::path& roms,
                                                 const LancadorDoParceiro& lp) {
    // Read first: the partner's tree goes before the new file is written.
    bool lido = false;
    const std::string texto = ler_com_lf(lp.bat, lido);
    if (!lido) return std::nullopt;
    const std::string ext = texto::minusculas(paths::sufixo(lp.bat.filename().string()));

    // `Pasta/Jogo` splits into `Pasta`, which is moved, and `Jogo`, which stays as the path inside
    // it. Without a slash the whole text is the installation folder and `resto` is empty.
    const auto barra = lp.alvo.find('/');
    const std::string instalacao = lp.alvo.substr(0, barra);
    std::string resto = barra == std::string::npos ? std::string() : lp.alvo.substr(barra + 1);

    const fs::path origem = paths::juntar_seguro(roms, instalacao);
    const fs::path jogo = d / PASTA_CURTA;
    std::error_code ec;
    if (!(existe_sem_seguir(jogo) && fs::equivalent(origem, jogo, ec))) colocar(d, PASTA_CURTA, origem);

    // Lift the game folder when it is the only thing in "jogo".
    if (!resto.empty() && resto.find('/') == std::string::npos && pasta_real(jogo / resto) &&
        entradas(jogo).size() == 1) {
        // The temporary name frees the place for a child with the same name as its parent:
        // jogo/X/X can then move up to jogo/X.
        const fs::path temporario = jogo / (resto + SUFIXO_TEMPORARIO);
        std::error_code e1;
        fs::rename(jogo / resto, temporario, e1);
        if (!e1) {
            bool ok = true;
            for (const auto& f : entradas(temporario)) {
                fs::rename(f, jogo / f.filename(), e1);
                if (e1) {
                    ok = false;
                    break;
                }
            }
            // fs::remove deletes a folder only when it is empty, so an entry left behind makes it
            // fail and leads to the undo below. On success `resto` is cleared and the launcher
            // points at "jogo" itself.
            if (ok && fs::remove(temporario, e1) && !e1) {
                resto.clear();
            } else {
                // Put back what moved, so the launcher's target stays right.
                fs::rename(temporario, jogo / resto, e1);
                if (!e1) {
                    for (const auto& f : entradas(jogo)) {
                        if (f.filename() != resto) fs::rename(f, jogo / resto / f.filename(), e1);
                    }
                }
            }
        }
    }

    std::string novo_alvo = PASTA_CURTA;
    if (!resto.empty()) {
        std::replace(resto.begin(), resto.end(), '/', '\\');
        novo_alvo += "\\" + resto;
    }
    // Copies the text between matches unchanged and rebuilds each match: `cd /d "..\Pasta\Jogo"`
    // becomes `cd /d "%~dp0jogo"` after the lift, or `cd /d "%~dp0jogo\Jogo"` without it. Each
    // matching line gets this same target.
    std::string saida;
    std::size_t pos = 0;
    for (const auto& m : achar_todos(re_do_parceiro(), texto, false)) {
        saida += texto.substr(pos, m[0].first - pos);
        saida += texto.substr(m[1].first, m[1].second - m[1].first);
        saida += "%~dp0" + novo_alvo;
        saida += texto.substr(m[3].first, m[3].second - m[3].first);
        pos = m[0].second;
    }
    saida += texto.substr(pos);

    const std::string nome_bat = d.filename().string() + ext;
    const fs::path bat = d / nome_bat;
    // A folder of that name would make the later rename fail, so whatever is there goes first.
    if (existe_sem_seguir(bat)) fs::remove_all(bat);
    if (!gravar_lancador(bat, saida, fs::perms(0644))) return std::nullopt;
    // Runs only after the launcher was written; a failed write returns above and leaves the rest
    // of the package in place.
    limpar_exceto(d, {nome_bat, PASTA_CURTA});
    paths::ocultar(jogo);
    return bat;
}

// An entry that cannot be deleted is skipped. Only direct children of the folders in "roms" are
// compared, so a game's own "media" folder deeper down stays.
void descartar_metadados(const fs::path& roms) {
    for (const auto& console : subpastas(roms)) {
        for (const auto& e : entradas(console)) {
            if (!DESCARTAR.count(baixo(e))) continue;
            std::error_code ec;
            fs::remove_all(e, ec);
        }
    }
}

// Needs exactly one candidate: with none or several there is no telling which folder is the game,
// and the answer is nullopt. From there it unwraps folders that hold nothing but one other folder.
std::optional<fs::path> pasta_do_jogo_instalado(const fs::path& roms) {
    std::vector<fs::path> instalacoes;
    for (const auto& p : subpastas(roms)) {
        if (baixo(p).find("installars") != std::string::npos) instalacoes.push_back(p);
    }
    if (instalacoes.size() != 1) return std::nullopt;
    fs::path atual = instalacoes.front();
    for (int nivel = 0; nivel < MAX_NIVEIS_ATE_O_JOGO; ++nivel) {
        std::error_code ec;
        // Opened only to test access: entradas answers empty both for an unreadable folder and for
        // an empty one.
        fs::directory_iterator it(atual, ec);
        if (ec) return std::nullopt;
        const auto itens = entradas(atual);
        std::vector<fs::path> pastas;
        bool tem_arquivo = false;
        for (const auto& e : itens) {
            if (pasta_real(e)) {
                pastas.push_back(e);
            } else {
                tem_arquivo = true;
            }
        }
        // Any file, a second folder or a layout name ends the descent. From A/B/{x.exe, data} with
        // A as the installation folder, it moves to B and stops there because of x.exe.
        if (tem_arquivo || pastas.size() != 1 || ESTRUTURA_DO_JOGO.count(baixo(pastas.front()))) break;
        atual = pastas.front();
    }
    return atual;
}

// Route for a package without a usable launcher: finds the executable itself and writes the
// standard script for it.
std::optional<fs::path> sem_lancador(const fs::path& d, const fs::path& roms) {
    const auto pasta = pasta_do_jogo_instalado(roms);
    std::optional<fs::path> exe;
    if (pasta) exe = emulators::find_windows_exe(*pasta, d.filename().string());
    if (!exe) {
        // Without an executable the game stays where it is and no launcher is written; only the
        // console folders' metadata goes.
        descartar_metadados(roms);
        return std::nullopt;
    }
    // For an executable at bin/a.exe inside the game folder `sub` is `bin`, so the script changes
    // to `jogo\bin` and starts a.exe. For one directly in that folder `sub` is empty and the
    // target is `jogo`.
    std::string sub = relativa_invertida(exe->parent_path(), *pasta);
    const std::string nome_exe = exe->filename().string();
    colocar(d, PASTA_CURTA, *pasta);
    const std::string nome_bat = d.filename().string() + ".bat";
    const fs::path bat = d / nome_bat;
    if (existe_sem_seguir(bat)) fs::remove_all(bat);
    const std::string alvo = sub.empty() ? std::string(PASTA_CURTA) : std::string(PASTA_CURTA) + "\\" + sub;
    if (!gravar_lancador(bat, detail::modelo_bat(alvo, nome_exe), fs::perms(0644))) return std::nullopt;
    limpar_exceto(d, {nome_bat, PASTA_CURTA});
    paths::ocultar(d / PASTA_CURTA);
    return bat;
}

// The folder of a real PS4 game: it holds "eboot.bin" and "sce_sys/param.sfo" (any case).
std::optional<fs::path> jogo_de_ps4(const fs::path& d) {
    // Searches level by level, so the shallowest match wins, and name order decides within a
    // level. Both files must belong to the same folder: an eboot.bin in one and a param.sfo under
    // another do not count.
    std::vector<fs::path> nivel = {d};
    for (int n = 0; n <= MAX_NIVEIS_ATE_O_EBOOT && !nivel.empty(); ++n) {
        std::vector<fs::path> proximo;
        for (const auto& pasta : nivel) {
            const auto itens = entradas(pasta);
            bool eboot = false;
            bool sfo = false;
            for (const auto& e : itens) {
                const std::string nome = baixo(e);
                if (nome == "eboot.bin") eboot = true;
                if (nome == "sce_sys" && pasta_real(e)) {
                    for (const auto& f : entradas(e)) {
                        if (baixo(f) == "param.sfo") sfo = true;
                    }
                }
                if (pasta_real(e)) proximo.push_back(e);
            }
            if (eboot && sfo) return pasta;
        }
        nivel = std::move(proximo);
    }
    return std::nullopt;
}

std::optional<fs::path> lancador_ps4(const fs::path& d, const fs::path& pasta_jogo) {
    // Keeps the file's spelling on disk, such as EBOOT.BIN, for use in the launcher line; the
    // search itself ignores case.
    std::string nome_eboot;
    for (const auto& e : entradas(pasta_jogo)) {
        if (baixo(e) == "eboot.bin") nome_eboot = e.filename().string();
    }
    if (nome_eboot.empty()) return std::nullopt;
    const fs::path jogo = d / PASTA_CURTA;
    if (pasta_jogo == d) {
        // The game lies in the package's root: everything goes into "jogo".
        std::optional<fs::path> ja_havia;
        if (existe_sem_seguir(jogo)) {
            // The package may already have an entry named "jogo". It steps aside so that the new
            // folder can take the name, and the loop below returns it as jogo/jogo.
            ja_havia = nome_livre(d, std::string(".") + PASTA_CURTA + ".__aparte__");
            fs::rename(jogo, *ja_havia);
        }
        fs::create_directory(jogo);
        // Listed after "jogo" was created, so that folder is in the list and must be skipped: it
        // cannot be moved into itself.
        for (const auto& e : entradas(d)) {
            if (e == jogo) continue;
            const fs::path para = ja_havia && e == *ja_havia ? jogo / PASTA_CURTA : jogo / e.filename();
            fs::rename(e, para);
        }
    } else if (pasta_jogo != jogo) {
        colocar(d, PASTA_CURTA, pasta_jogo);
    }

    // The emulator the package carries, outside the game.
    std::optional<fs::path> emulador;
    for (const auto& f : paths::varrer(d, true)) {
        if (baixo(f) != "shadps4.exe") continue;
        // A copy of the emulator inside the game folder belongs to the game and is not pulled out.
        const fs::path rel = f.lexically_relative(d);
        if (!rel.empty() && *rel.begin() == PASTA_CURTA) continue;
        emulador = f.parent_path();
        break;
    }
    const fs::path pasta_emu = d / PASTA_DO_EMULADOR;
    // An emulator lying loose in the package's root has no folder of its own to carry.
    if (emulador && *emulador != pasta_emu && *emulador != d) colocar(d, PASTA_DO_EMULADOR, *emulador);

    const std::string nome_bat = d.filename().string() + ".bat";
    const fs::path bat = d / nome_bat;
    if (existe_sem_seguir(bat)) fs::remove_all(bat);
    if (!gravar_lancador(bat, detail::modelo_bat_shadps4(std::string(PASTA_CURTA) + "\\" + nome_eboot),
                         fs::perms(0644))) {
        return std::nullopt;
    }
    // The emulator folder is on the keep list even when the package brought none; a name without
    // an entry has no effect.
    limpar_exceto(d, {nome_bat, PASTA_CURTA, PASTA_DO_EMULADOR});
    paths::ocultar(jogo);
    if (pasta_real(pasta_emu)) paths::ocultar(pasta_emu);
    return bat;
}

}  // namespace

// Goes down level by level and accepts "roms" only directly inside a folder called "sistema", both
// in any case. `max_niveis` limits the depth of "sistema", so "roms" itself may lie one level
// deeper. An error gives nullopt.
std::optional<fs::path> localizar_roms(const fs::path& dest_dir, int max_niveis) {
    try {
        std::vector<fs::path> nivel = {dest_dir};
        for (int n = 0; n <= max_niveis && !nivel.empty(); ++n) {
            std::vector<fs::path> proximo;
            for (const auto& pasta : nivel) {
                const bool em_sistema = baixo(pasta) == "sistema";
                for (const auto& sub : subpastas(pasta)) {
                    if (em_sistema && baixo(sub) == "roms") return sub;
                    proximo.push_back(sub);
                }
            }
            nivel = std::move(proximo);
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool e_pacote(const fs::path& dest_dir) { return localizar_roms(dest_dir).has_value(); }

// Returns the new launcher. nullopt covers a folder that is no package, a package without a
// startable game and an interrupted run, whose finished steps stay as they are.
std::optional<fs::path> normalizar(const fs::path& dest_dir) {
    try {
        if (!pasta_real(dest_dir)) return std::nullopt;
        // Checked before "roms" is looked for, so a package that has both is handled as a PS4
        // game.
        if (const auto ps4 = jogo_de_ps4(dest_dir)) return lancador_ps4(dest_dir, *ps4);
        const auto roms = localizar_roms(dest_dir);
        if (!roms) return std::nullopt;
        // The partner's own script has priority, since it may hold commands that the template
        // lacks.
        if (const auto lp = lancador_do_parceiro(*roms)) return com_lancador_do_parceiro(dest_dir, *roms, *lp);
        return sem_lancador(dest_dir, *roms);
    } catch (const std::exception& e) {
        paths::log("PACOTE", dest_dir.string() + ": rearranjo interrompido: " + e.what());
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavix::pacote_parceiro
