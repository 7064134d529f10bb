/*
 * Implements the platform contract on Linux: process lookup and killing, sounds, paths, mounts,
 * machine identity, listening ports and external tools. Private helpers read files and build on
 * `detail` functions, the free functions combine them, and the `ImplementacaoLinux` methods at the
 * end forward to those free functions. Many functions take the folder or file list they read, such
 * as `proc` or `montagens`, as a parameter, so they can run on another tree. Failures mostly
 * become a plain answer (false, none, an empty list, a default name) instead of an exception.
 * State kept between calls is limited to the sound file cache and the last player started, each
 * behind its own mutex.
 */
#include "tavix_core/plataforma/linux/sistema.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/hardware.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/texto.hpp"

// POSIX leaves this declaration to the program; `ambiente_atual` walks the array.
extern char** environ;

namespace tavix::plataforma::linux {

namespace {

// The blanks that separate fields in the /proc tables and may precede a "#" in the system name
// file.
constexpr const char* ESPACOS = " \t\r\n\v\f";

// The whole file, or none when it cannot be opened or read (files of /proc report no size).
std::optional<std::string> ler(const fs::path& p) {
    // The "e" sets close-on-exec, so a child started by another thread during the read does not
    // inherit the descriptor.
    FILE* f = std::fopen(p.c_str(), "rbe");
    if (!f) return std::nullopt;
    std::string dados;
    char bloco[8192];
    std::size_t n;
    while ((n = std::fread(bloco, 1, sizeof bloco, f)) > 0) dados.append(bloco, n);
    // `fread` returns 0 both at the end and on an error, and only `ferror` tells them apart. It
    // must be asked before `fclose`; a partial read is discarded, not returned.
    const bool erro = std::ferror(f) != 0;
    std::fclose(f);
    if (erro) return std::nullopt;
    return dados;
}

// The first `n` code points of a UTF-8 text.
std::string cortar(const std::string& s, std::size_t n) {
    // `pos` counts bytes and `contados` code points, so the cut never splits a valid character:
    // with "éa" and n = 1, `pos` stops at 2.
    std::size_t pos = 0, contados = 0;
    while (pos < s.size() && contados < n) {
        utf8proc_int32_t cp;
        const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + pos,
                                          static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
        // An invalid byte gives a negative length. It then counts as one character of one byte,
        // which keeps the loop advancing.
        pos += len > 0 ? static_cast<std::size_t>(len) : 1;
        ++contados;
    }
    return s.substr(0, pos);
}

// `p` lies strictly inside `base` (both absolute and normalised).
bool dentro(const fs::path& base, const fs::path& p) { return paths::dentro(p, base, true); }

// Works on the text of the path, so it also serves paths that do not exist; symbolic links are not
// resolved.
fs::path absoluto(const fs::path& p) { return fs::path(caminho_longo(p)); }

// The `error_code` form does not throw on a file system error: a path that cannot be examined
// counts as missing.
bool existe(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Field of /proc/mounts with its octal escapes (\040 for a space, ...) undone.
std::string desescapar_montagem(std::string_view campo) {
    std::string r;
    for (std::size_t i = 0; i < campo.size(); ++i) {
        if (campo[i] == '\\' && i + 3 < campo.size()) {
            const auto d = campo.substr(i + 1, 3);
            if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                // The three octal digits form one byte: "\040" gives 0*64 + 4*8 + 0 = 32, a space.
                // The jump of 3 plus the loop's own step passes all four characters; a backslash
                // without three octal digits after it is kept as it is.
                r += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        r += campo[i];
    }
    return r;
}

// Asks the mount table first and the file system second; an unreadable table just leaves the
// decision to the second test. `pasta` must already be in the form `absoluto` gives, because the
// table comparison is by path text.
bool ponto_de_montagem(const fs::path& pasta, const fs::path& montagens) {
    if (const auto tabela = ler(montagens)) {
        std::size_t ini = 0;
        while (ini < tabela->size()) {
            auto fim = tabela->find('\n', ini);
            if (fim == std::string::npos) fim = tabela->size();
            const std::string_view linha(tabela->data() + ini, fim - ini);
            ini = fim + 1;
            // The mount point is the second field, between the first and second blanks. Splitting
            // on the plain space is right because blanks inside a path are escaped in the table.
            const auto a = linha.find(' ');
            if (a == std::string_view::npos) continue;
            const auto b = linha.find(' ', a + 1);
            const auto campo = linha.substr(a + 1, b == std::string_view::npos ? std::string_view::npos
                                                                             : b - a - 1);
            if (absoluto(desescapar_montagem(campo)) == pasta) return true;
        }
    }
    // The kernel's own answer for this namespace: another device, or the root itself.
    struct stat st {}, pai {};
    if (::lstat(pasta.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::lstat(pasta.parent_path().c_str(), &pai) != 0) return false;
    // A folder on another device than its parent has a file system mounted on it; on the same
    // device, equal inodes mean "/", which is its own parent. A bind mount within one file system
    // shows neither sign, so only the table reveals it.
    return st.st_dev != pai.st_dev || st.st_ino == pai.st_ino;
}

// The name is kept beside the path because `tocar_wav` chooses the arguments by it.
struct Tocador {
    std::string nome;
    fs::path caminho;
};

// The order of `TOCADORES` is the order of preference: the first one found in PATH wins.
std::optional<Tocador> tocador_no_path() {
    for (const auto& nome : detail::TOCADORES) {
        if (auto c = procurar_no_path(nome)) return Tocador{nome, *c};
    }
    return std::nullopt;
}

// Writes the bytes under their final name through an exclusively created temporary name
// in the same private folder, so nobody can plant or redirect the file.
std::optional<fs::path> escrever_som(const fs::path& pasta, const std::string& chave,
                                     std::string_view bytes) {
    const std::string base = "tavix_som_" + std::to_string(::getuid()) + "_" + chave;
    const fs::path final = pasta / (base + ".wav");
    // `mkostemp` replaces the six X in this buffer with the name it chose, so the string must be
    // modifiable, and the later rename and unlink use the changed text.
    std::string modelo = (pasta / (base + ".XXXXXX")).string();
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t feito = 0;
    bool ok = true;
    // `write` may take only part of the data, so the loop resumes at `feito`. An interrupted call
    // is repeated; a result of 0 counts as failure, or the loop might never end.
    while (feito < bytes.size()) {
        const ssize_t r = ::write(fd, bytes.data() + feito, bytes.size() - feito);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        feito += static_cast<std::size_t>(r);
    }
    // `close` stands first in the expression so that the descriptor is closed even after a failed
    // write. Its own failure counts too, since it can report a delayed write error.
    ok = (::close(fd) == 0) && ok;
    // A rename within one folder replaces the target atomically: a player opening the final name
    // gets a complete file, not a half-written one.
    if (!ok || ::rename(modelo.c_str(), final.c_str()) != 0) {
        ::unlink(modelo.c_str());
        return std::nullopt;
    }
    return final;
}

// Keeps one file per sound content, so repeating a sound writes nothing. The cached path is tested
// again at each use because the temporary folder may have been emptied since.
std::optional<fs::path> arquivo_do_som(std::string_view bytes) {
    static std::mutex trava_cache;
    static std::map<std::string, fs::path> cache;
    const std::string chave = detail::chave_do_som(bytes);
    {
        std::lock_guard<std::mutex> g(trava_cache);
        if (auto it = cache.find(chave); it != cache.end() && existe(it->second)) return it->second;
    }
    // The lock is not held while writing. Two threads may write the same new sound at once, but
    // each has its own temporary file and the renames end in the same final name.
    const auto pasta = detail::pasta_privada();
    if (!pasta) return std::nullopt;
    auto arquivo = escrever_som(*pasta, chave, bytes);
    if (arquivo) {
        std::lock_guard<std::mutex> g(trava_cache);
        cache[chave] = *arquivo;
    }
    return arquivo;
}

}  // namespace

// ---- detail ----

namespace detail {

std::string utf8_com_substituicao(std::string_view bytes) { return texto::utf8_substituindo(bytes); }

// Gives the file name and its twin with or without ".exe", so one request finds both a native
// program and its Windows form: "/x/Jogo.exe" gives "Jogo.exe" and "Jogo", while "jogo" gives
// "jogo" and "jogo.exe". The suffix test ignores case. A name ending in a separator gives an empty
// list, and ".exe" alone gets no twin.
std::vector<std::string> nomes_alvo(const std::string& nome) {
    std::string base = nome;
    if (const auto i = base.find_last_of("/\\"); i != std::string::npos) base = base.substr(i + 1);
    std::vector<std::string> alvos;
    if (base.empty()) return alvos;
    alvos.push_back(base);
    std::string gemeo;
    if (base.size() >= 4 && texto::minusculas_ascii(base.substr(base.size() - 4)) == ".exe") {
        gemeo = base.substr(0, base.size() - 4);
    } else {
        gemeo = base + ".exe";
    }
    if (!gemeo.empty() && gemeo != base) alvos.push_back(gemeo);
    return alvos;
}

// Scans the numeric folders of `proc` and accepts a process when either its kernel command name or
// the file name in its first argument matches a target. Comparison is case-sensitive. An exception
// ends the scan and returns what was found so far.
std::vector<pid_t> processos_com_nome(const std::string& nome, const fs::path& proc) {
    std::vector<pid_t> achados;
    try {
        const auto alvos = nomes_alvo(nome);
        if (alvos.empty()) return achados;
        // The kernel cuts the command name at 15 bytes; cut the targets the same way and
        // decode them as the command name is decoded, so long and non-ASCII names match.
        std::vector<std::string> curtos;
        // For example, "emulador-antigo.exe" becomes "emulador-antigo", its first 15 bytes. The
        // full names stay in `alvos` for the comparison with the first argument, which is not cut.
        for (const auto& a : alvos) {
            curtos.push_back(texto::aparar_ascii(utf8_com_substituicao(std::string_view(a).substr(
                0, std::min(a.size(), TAMANHO_COMM)))));
        }
        DIR* d = ::opendir(proc.c_str());
        if (!d) return achados;
        // This process is left out of the results, so `matar_processo` cannot kill its own caller.
        const pid_t eu = ::getpid();
        while (dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            // A number too large for `pid_t` makes `from_chars` report an error, and the entry is
            // skipped.
            pid_t pid = 0;
            if (std::from_chars(n.data(), n.data() + n.size(), pid).ec != std::errc() || pid == eu) {
                continue;
            }
            const auto bruto = ler(proc / e->d_name / "comm");
            if (!bruto) continue;  // vanished meanwhile, or not readable
            // The kernel ends "comm" with a newline; without the trim no name would match.
            const std::string comm = texto::aparar_ascii(utf8_com_substituicao(*bruto));
            std::string argv0;
            // Arguments in "cmdline" are separated by NUL, so the text before the first one is the
            // program. Both separators are cut because a program under Wine may show a Windows
            // path here. Kernel threads have an empty "cmdline", which is why an empty name is
            // refused below.
            if (const auto cmd = ler(proc / e->d_name / "cmdline")) {
                const auto nul = cmd->find('\0');
                argv0 = utf8_com_substituicao(std::string_view(*cmd).substr(0, nul));
                if (const auto i = argv0.find_last_of("/\\"); i != std::string::npos) {
                    argv0 = argv0.substr(i + 1);
                }
            }
            const bool por_comm = std::find(curtos.begin(), curtos.end(), comm) != curtos.end();
            const bool por_argv0 =
                !argv0.empty() && std::find(alvos.begin(), alvos.end(), argv0) != alvos.end();
            if (por_comm || por_argv0) achados.push_back(pid);
        }
        ::closedir(d);
    } catch (...) {
    }
    return achados;
}

// Looks in a table in the format of /proc/net/tcp for a socket in the listening state whose local
// port is `porta`. A port outside 0 to 65535 gives false.
bool escutando_em_proc_net(std::string_view tabela, int porta) {
    if (porta < 0 || porta > 65535) return false;
    char hex[8];
    auto [fim, ec] = std::to_chars(hex, hex + sizeof hex, porta, 16);
    (void)ec;
    // The kernel writes the port as four uppercase hexadecimal digits, so the target needs the
    // same form: 8080 becomes "1F90", and 80 becomes "50", then "0050".
    std::string alvo = texto::maiusculas_ascii(std::string(hex, fim));
    alvo.insert(0, 4 - std::min<std::size_t>(4, alvo.size()), '0');

    std::size_t ini = tabela.find('\n');  // the header line is skipped
    // `ini` rests on the newline before the next line, and each round first steps over it. A table
    // without any newline has only a header, so the loop does not start.
    while (ini != std::string_view::npos && ini < tabela.size()) {
        ++ini;
        auto quebra = tabela.find('\n', ini);
        const auto linha = tabela.substr(ini, quebra == std::string_view::npos ? std::string_view::npos
                                                                              : quebra - ini);
        ini = quebra;
        std::vector<std::string_view> campos;
        std::size_t p = 0;
        // Four fields are enough: slot, local address, remote address and state. A line with fewer
        // is skipped.
        while (p < linha.size() && campos.size() < 4) {
            p = linha.find_first_not_of(ESPACOS, p);
            if (p == std::string_view::npos) break;
            auto q = linha.find_first_of(ESPACOS, p);
            if (q == std::string_view::npos) q = linha.size();
            campos.push_back(linha.substr(p, q - p));
            p = q;
        }
        if (campos.size() < 4) continue;
        const auto dois_pontos = campos[1].rfind(':');
        if (dois_pontos == std::string_view::npos) continue;
        // In "0100007F:1F90" the port is what follows the last colon. The state must match too,
        // because an established connection can have the same local port as the listener.
        if (campos[1].substr(dois_pontos + 1) == alvo &&
            texto::maiusculas_ascii(std::string(campos[3])) == TCP_LISTEN) {
            return true;
        }
    }
    return false;
}

// Gives back the library search paths saved under the "_ORIG" names and drops those without a
// saved value. Apply it once per copy of the environment: the saved entry is consumed, so a second
// pass would find none and erase the restored variable.
void restaurar_ambiente_empacotado(paths::Ambiente& env) {
    for (const std::string var : {"LD_LIBRARY_PATH", "LIBPATH"}) {
        const auto it = env.find(var + "_ORIG");
        if (it != env.end()) {
            // The value is copied out before the erase, which destroys the entry `it` points to.
            std::string valor = it->second;
            env.erase(it);
            env[var] = std::move(valor);
        } else {
            env.erase(var);
        }
    }
    // Dropped so that a child using Qt does not look for its plugins in folders chosen for this
    // process.
    env.erase("QT_PLUGIN_PATH");
    env.erase("QT_QPA_PLATFORM_PLUGIN_PATH");
}

// Returns a folder only this user can enter: XDG_RUNTIME_DIR if it qualifies, else "tavix-<uid>"
// in the temporary folder, else none.
std::optional<fs::path> pasta_privada() {
    const uid_t uid = ::getuid();
    auto privada = [uid](const fs::path& d) {
        struct stat st {};
        // `lstat` does not follow links, so a symbolic link fails the directory test even if it
        // leads to a good folder. The mask 077 covers all group and other permissions: 0700
        // passes, 0755 leaves 055 and is refused.
        return ::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
               (st.st_mode & 077) == 0;
    };
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && x[0] == '/' && privada(x)) {
        return fs::path(x);
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) tmp = "/tmp";
    const fs::path d = tmp / ("tavix-" + std::to_string(uid));
    // An existing folder is the normal case from the second call on, so EEXIST goes on to the
    // ownership and mode test.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // A folder that someone else made (or left open) under this name is not used.
    if (privada(d)) return d;
    return std::nullopt;
}

// Names a sound by its content: the first 8 bytes of the SHA-1 digest as 16 lowercase hexadecimal
// digits. The result is empty if the digest fails.
std::string chave_do_som(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr) != 1) return {};
    static const char* HEX = "0123456789abcdef";
    std::string r;
    for (unsigned int i = 0; i < n && r.size() < 16; ++i) {
        r += HEX[md[i] >> 4];
        r += HEX[md[i] & 0xF];
    }
    return r;
}

// Copies the environment, so changes made for a child do not reach this process. The split is at
// the first "=", so "A=b=c" gives "A" with "b=c"; entries without a name or without "=" are
// skipped.
paths::Ambiente ambiente_atual() {
    paths::Ambiente env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        const auto igual = kv.find('=');
        if (igual == std::string_view::npos || igual == 0) continue;
        env.emplace(std::string(kv.substr(0, igual)), std::string(kv.substr(igual + 1)));
    }
    return env;
}

}  // namespace detail

// ---- operations ----

std::string nome_executavel(const std::string& base) { return base; }

// Sends the signal to each match and does not wait, so a process may still exist for a moment
// after the return. SIGKILL cannot be caught: the program gets no chance to save.
void matar_processo(const std::string& nome, const fs::path& proc) {
    for (const pid_t pid : detail::processos_com_nome(nome, proc)) {
        ::kill(pid, SIGKILL);  // gone, another user's or refused: left alone
    }
}

// True means that xdg-open was started, not that something opened; its exit code is not examined
// here.
bool abrir_no_sistema(const std::string& caminho_ou_url) {
    try {
        const auto xdg = procurar_no_path("xdg-open");
        if (!xdg) return false;
        OpcoesProcesso op;
        op.argv = {xdg->string(), caminho_ou_url};
        paths::Ambiente env = detail::ambiente_atual();
        op.ambiente = ambiente_para_filho(env);
        // Not waited for: in some desktops xdg-open lasts as long as the opened program.
        iniciar_desacoplado(op);
        return true;
    } catch (...) {
        return false;
    }
}

// `symlink` takes the target first, the reverse of this function's order. It fails if `link`
// already exists, but accepts a missing target; a relative `alvo` is resolved from the folder of
// the link.
bool criar_juncao(const fs::path& link, const fs::path& alvo) {
    return ::symlink(alvo.c_str(), link.c_str()) == 0;
}

// True only when the mode was really changed: a file the owner can already write gives false, as
// does a failure.
bool atributos_normais(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    // Links are refused because `chmod` follows them and would change the target instead.
    if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR)) return false;
    // Adds the owner's write permission and keeps the other bits: 0444 becomes 0644.
    return ::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

// Follows links and looks only at the owner's write bit, not at whether this process could write.
// A missing file gives false.
bool somente_leitura(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return (st.st_mode & S_IWUSR) == 0;
}

// Makes the path absolute and tidies its text without consulting links: "/a/./b/../c/" becomes
// "/a/c". Trailing slashes go, except for "/" itself, so that equal folders compare equal as text.
// If the current folder cannot be obtained, the path comes back unchanged.
std::string caminho_longo(const fs::path& p) {
    try {
        std::error_code ec;
        const fs::path a = fs::absolute(p, ec);
        if (ec) return p.string();
        std::string s = a.lexically_normal().string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        return s;
    } catch (...) {
        return p.string();
    }
}

// Tells a missing file from a missing disk by the deepest folder of the path that still exists.
// With root "/run/media" and a file under "/run/media/deck/CARD", an inserted card leaves at least
// "CARD" and gives true; a removed one leaves only "deck", which is no mount point, and gives
// false. Paths outside the roots and exceptions count as responding.
bool disco_do_caminho_responde(const fs::path& p, const std::vector<fs::path>& raizes,
                               const fs::path& montagens) {
    try {
        const fs::path alvo = absoluto(p);
        if (existe(alvo)) return true;
        fs::path ancestral = alvo;
        // The stop at the root path is needed because the parent of "/" is "/" itself.
        while (!existe(ancestral) && ancestral != ancestral.root_path()) {
            ancestral = ancestral.parent_path();
        }
        for (const auto& r : raizes) {
            const fs::path raiz = absoluto(r);
            // Only roots that contain the path can say anything about it.
            if (!(alvo == raiz || dentro(raiz, alvo))) continue;
            // The mount root itself is missing.
            if (ancestral == raiz || dentro(ancestral, raiz)) return false;
            // Only the folder of the user is left ("/run/media/deck"), not the card.
            if (ancestral.parent_path() == raiz && !ponto_de_montagem(ancestral, montagens)) {
                return false;
            }
        }
        return true;
    } catch (...) {
        return true;
    }
}

// Only computes the path, without creating it. A relative XDG_DATA_HOME is ignored; HOME comes
// next, then the password database for processes started without it. An empty path means that no
// home was found.
fs::path pasta_dados_usuario() {
    try {
        if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') {
            return fs::path(x) / "tavix";
        }
        std::string casa;
        if (const char* h = std::getenv("HOME"); h && *h) {
            casa = h;
        } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
            casa = pw->pw_dir;
        }
        if (casa.empty()) return {};
        return fs::path(casa) / ".local" / "share" / "tavix";
    } catch (...) {
        return {};
    }
}

// Returns the first acceptable id, trimmed and in lowercase; it must have exactly 32 hexadecimal
// digits. An unreadable or malformed file passes the turn to the next.
std::optional<std::string> device_id_maquina(const std::vector<fs::path>& arquivos) {
    try {
        for (const auto& arquivo : arquivos) {
            const auto bruto = ler(arquivo);
            if (!bruto) continue;
            const std::string id = texto::minusculas_ascii(texto::aparar_ascii(*bruto));
            const bool hex = id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
            if (hex && id != std::string(32, '0')) return id;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Finds a player, puts the bytes in a file it can open and starts it without waiting for the end.
// Each missing piece ends the call silently, so a sound cannot disturb the caller.
void tocar_wav(std::string_view bytes_wav) {
    try {
        if (bytes_wav.empty()) return;
        const auto tocador = tocador_no_path();
        if (!tocador) return;
        const auto arquivo = arquivo_do_som(bytes_wav);
        if (!arquivo) return;
        OpcoesProcesso op;
        op.argv = {tocador->caminho.string()};
        // Without "-q" aplay prints a description of each file it plays.
        if (tocador->nome == "aplay") op.argv.push_back("-q");
        op.argv.push_back(arquivo->string());
        paths::Ambiente env = detail::ambiente_atual();
        op.ambiente = ambiente_para_filho(env);

        // The lock covers both stopping the old player and storing the new one; otherwise two
        // simultaneous calls could each start a player and lose track of one.
        static std::mutex trava_som;
        static std::optional<ProcessoDesacoplado> ultimo;
        std::lock_guard<std::mutex> g(trava_som);
        // A new sound cuts the previous one.
        if (ultimo && ultimo->rodando()) ultimo->matar();
        // Cleared before the start, so that if starting throws, the variable does not keep the
        // player just stopped.
        ultimo.reset();
        ultimo = iniciar_desacoplado(op);
    } catch (...) {
    }
}

// Uses the same search as `tocar_wav`, so both agree on whether a player exists; the audio device
// itself is not tested.
bool pode_tocar_wav() {
    try {
        return tocador_no_path().has_value();
    } catch (...) {
        return false;
    }
}

// Combines a signal test with the state in /proc, because a finished process still answers signals
// until its parent collects it. When the state cannot be read, the signal's answer stands and the
// process counts as alive.
bool processo_vivo(std::int64_t pid, const fs::path& proc) {
    // 0 and negative ids name process groups for kill(): never a process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled. The
    // range test above must come first, or the cast could turn a large id into that of another
    // process.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        return errno == EPERM;  // exists, belongs to another user
    }
    try {
        const auto stat = ler(proc / std::to_string(pid) / "stat");
        if (!stat) return true;
        // The command name stands in parentheses and may itself contain blanks and ")". Only the
        // last ")" surely ends it: in "42 (a) b) S 1" the state is "S".
        const auto fecha = stat->rfind(')');
        if (fecha == std::string::npos) return true;
        const auto letra = stat->find_first_not_of(ESPACOS, fecha + 1);
        if (letra == std::string::npos) return true;
        const char estado = (*stat)[letra];
        // "Z" is a process that ended but was not yet collected, "X" one that is dead.
        return estado != 'Z' && estado != 'X';
    } catch (...) {
        return true;
    }
}

// Builds a short name from the first readable file of NAME=value lines; later files are not
// consulted, even if that one lacks NAME. With NAME="Nome" and VERSION_ID=3 the result is "Nome
// 3".
std::string nome_sistema(const std::vector<fs::path>& arquivos) {
    try {
        for (const auto& arquivo : arquivos) {
            const auto bruto = ler(arquivo);
            if (!bruto) continue;
            const std::string texto = detail::utf8_com_substituicao(*bruto);
            std::map<std::string, std::string> campos;
            std::size_t ini = 0;
            while (ini < texto.size()) {
                auto fim = texto.find('\n', ini);
                if (fim == std::string::npos) fim = texto.size();
                const std::string linha = texto.substr(ini, fim - ini);
                ini = fim + 1;
                const auto igual = linha.find('=');
                if (igual == std::string::npos) continue;
                const auto primeiro = linha.find_first_not_of(ESPACOS);
                if (primeiro != std::string::npos && linha[primeiro] == '#') continue;
                std::string valor = texto::aparar_ascii(linha.substr(igual + 1));
                // Removes double quotes from both ends, then single ones. A value made only of
                // quotes becomes empty, which needs its own case because `find_first_not_of` then
                // finds no position to cut at.
                for (const char aspa : {'"', '\''}) {
                    const auto a = valor.find_first_not_of(aspa);
                    valor = a == std::string::npos
                                ? std::string()
                                : valor.substr(a, valor.find_last_not_of(aspa) - a + 1);
                }
                campos[texto::aparar_ascii(linha.substr(0, igual))] = valor;
            }
            const auto nome = campos.count("NAME") ? campos["NAME"] : std::string("Linux");
            const auto versao = campos.count("VERSION_ID") ? campos["VERSION_ID"] : std::string();
            // The trim removes the blank left over when there is no version, and the cut limits
            // the text to 40 characters, not bytes.
            return cortar(texto::aparar_ascii(nome + " " + versao), 40);
        }
    } catch (...) {
    }
    return "Linux";
}

// If the reading throws, the caller gets a default-built record.
ValoresHardware ler_hardware() {
    try {
        return hardware::ler();
    } catch (...) {
        return {};
    }
}

// Changes the given map in place and returns the same object, so pass a copy meant for the child.
// Outside a packaged build it changes nothing.
paths::Ambiente& ambiente_para_filho(paths::Ambiente& env) {
    if (paths::EMPACOTADO) detail::restaurar_ambiente_empacotado(env);
    return env;
}

bool porta_tcp_escutando(int porta, const fs::path& pasta_net) {
    try {
        // Both tables are needed: a socket opened for IPv6 appears only in "tcp6", even when it
        // accepts IPv4 connections as well.
        for (const char* tabela : {"tcp", "tcp6"}) {
            const auto texto = ler(pasta_net / tabela);
            if (texto && detail::escutando_em_proc_net(*texto, porta)) return true;
        }
    } catch (...) {
    }
    return false;
}

// Prefers the program's own folder, then the given library folders in order. If none has the file,
// the bare library name comes back, which leaves the search to the dynamic loader.
fs::path biblioteca_sdl2(const fs::path& pasta_propria, const std::vector<fs::path>& pastas_lib) {
    try {
        // An empty folder is skipped because joining it would give a relative path, looked up in
        // the current folder.
        if (!pasta_propria.empty() && existe(pasta_propria / detail::SONAME_SDL2)) {
            return pasta_propria / detail::SONAME_SDL2;
        }
        for (const auto& pasta : pastas_lib) {
            if (existe(pasta / detail::SONAME_SDL2)) return pasta / detail::SONAME_SDL2;
        }
    } catch (...) {
    }
    return detail::SONAME_SDL2;
}

// Keeps the order of `nomes` and leaves out those not found, so the result may be shorter than the
// request.
std::vector<fs::path> no_path(const std::vector<std::string>& nomes) {
    std::vector<fs::path> achados;
    for (const auto& nome : nomes) {
        if (auto c = procurar_no_path(nome)) achados.push_back(*c);
    }
    return achados;
}

// Lists candidates in order of preference, the tools folder before PATH. The first three paths are
// not checked for existence, so the caller must be ready for them to be missing. The second
// parameter has no effect here.
std::vector<fs::path> extratores_7z(const fs::path& pasta_ferramentas, const fs::path&) {
    try {
        std::vector<fs::path> c = {pasta_ferramentas / "7-ZIP" / "7z",
                                   pasta_ferramentas / "7-ZIP" / "7zz", pasta_ferramentas / "7zz"};
        for (auto& p : no_path({"7zz", "7z", "7za"})) c.push_back(std::move(p));
        return c;
    } catch (...) {
        return {};
    }
}

// As with 7z, the paths in the tools folder are listed unchecked and come before the programs
// found in PATH.
std::vector<fs::path> extratores_rar(const fs::path& pasta_ferramentas) {
    try {
        std::vector<fs::path> c = {pasta_ferramentas / "WinRAR" / "unrar",
                                   pasta_ferramentas / "WinRAR" / "rar",
                                   pasta_ferramentas / "unrar"};
        for (auto& p : no_path({"unrar", "rar"})) c.push_back(std::move(p));
        return c;
    } catch (...) {
        return {};
    }
}

// ---- the contract's implementation ----

std::string ImplementacaoLinux::nome_executavel(const std::string& base) const {
    // The `linux::` qualifier is needed here and in the methods below: without it the name would
    // resolve to the member itself and the call would recurse.
    return linux::nome_executavel(base);
}
void ImplementacaoLinux::matar_processo(const std::string& nome) const {
    linux::matar_processo(nome);
}
bool ImplementacaoLinux::abrir_no_sistema(const std::string& c) const {
    return linux::abrir_no_sistema(c);
}
bool ImplementacaoLinux::criar_juncao(const fs::path& link, const fs::path& alvo) const {
    return linux::criar_juncao(link, alvo);
}
bool ImplementacaoLinux::atributos_normais(const fs::path& p) const {
    return linux::atributos_normais(p);
}
bool ImplementacaoLinux::somente_leitura(const fs::path& p) const {
    return linux::somente_leitura(p);
}
std::string ImplementacaoLinux::caminho_longo(const fs::path& p) const {
    return linux::caminho_longo(p);
}
bool ImplementacaoLinux::disco_do_caminho_responde(const fs::path& p) const {
    return linux::disco_do_caminho_responde(p);
}
fs::path ImplementacaoLinux::pasta_dados_usuario() const { return linux::pasta_dados_usuario(); }
std::optional<std::string> ImplementacaoLinux::device_id_maquina() const {
    return linux::device_id_maquina();
}
void ImplementacaoLinux::tocar_wav(std::string_view b) const { linux::tocar_wav(b); }
bool ImplementacaoLinux::pode_tocar_wav() const { return linux::pode_tocar_wav(); }
bool ImplementacaoLinux::processo_vivo(std::int64_t pid) const {
    return linux::processo_vivo(pid);
}
std::string ImplementacaoLinux::nome_sistema() const { return linux::nome_sistema(); }
ValoresHardware ImplementacaoLinux::ler_hardware() const { return linux::ler_hardware(); }
paths::Ambiente& ImplementacaoLinux::ambiente_para_filho(paths::Ambiente& env) const {
    return linux::ambiente_para_filho(env);
}
bool ImplementacaoLinux::porta_tcp_escutando(int porta) const {
    return linux::porta_tcp_escutando(porta);
}
fs::path ImplementacaoLinux::biblioteca_sdl2(const fs::path& pasta) const {
    return linux::biblioteca_sdl2(pasta);
}
std::vector<fs::path> ImplementacaoLinux::extratores_7z(const fs::path& f,
                                                        const fs::path& es) const {
    return linux::extratores_7z(f, es);
}
std::vector<fs::path> ImplementacaoLinux::extratores_rar(const fs::path& f) const {
    return linux::extratores_rar(f);
}

}  // namespace tavix::plataforma::linux
