#include "tavix_core/fakeroms.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::fakeroms {

const std::set<std::string> ARCHIVE_EXTS = {".rar", ".7z", ".zip"};
const std::set<std::string> PART_EXTS = {".001", ".002", ".003"};
const std::map<std::string, std::string> FOLDER_ANCHOR = {
    {"ps3", ".m3u"},     {"xbox", ".iso"}, {"wiiu", ".rpx"},   {"windows", ".exe"},
    {"ps4", ".exe"},     {"ps5", ".exe"},  {"xboxone", ".exe"}};
const std::set<std::string> KEEP_ZIP = {
    "fba",    "cave",   "cps1",   "cps2",     "cps3",     "mame",    "fbneo",    "naomi",
    "arcade", "model2", "model3", "naomi2",   "neogeo",   "mame139", "neogeocd", "triforce",
    "atomiswave", "mame78plus"};
const std::set<std::string> JUNK_EXTS = {".db",  ".bak", ".diz", ".ini",  ".log",    ".md5",
                                         ".nfo", ".sfv", ".xml", ".sha1", ".textile"};
const std::set<std::string> MEDIA_PACK_STEMS = {"_arte", "_midia", "_media", "_imagens", "_capas"};
const std::set<std::string> JUNK_STEMS = {
    "_info",   "missing", "readme", "leia-me", "leiame", "license", "licence", "version",
    "changelog", "notes", "desktop", "thumbs", "_arte",  "_midia",  "_media",  "_imagens",
    "_capas"};
const std::set<std::string> ARTE_EXTS = {".avi", ".bmp", ".gif", ".jpg",  ".mkv",
                                         ".mp4", ".png", ".jpeg", ".webm", ".webp"};

namespace {

std::string_view ultimo_componente(std::string_view nome) {
    const auto i = nome.find_last_of("/\\");
    return i == std::string_view::npos ? nome : nome.substr(i + 1);
}

using texto::minusculas_ascii;

// Extensions are compared in ASCII lower case.
std::string ext_minuscula(std::string_view nome) { return minusculas_ascii(paths::sufixo(nome)); }

// Up to n bytes from fd, fewer only at its end or on a failure.
std::size_t ler_ate(int fd, char* buf, std::size_t n) {
    std::size_t lidos = 0;
    while (lidos < n) {
        const ssize_t r = ::read(fd, buf + lidos, n - lidos);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        lidos += static_cast<std::size_t>(r);
    }
    return lidos;
}

}  // namespace

bool real_ext(std::string_view ext) {
    if (ext.size() < 2 || ext.size() > 6 || ext[0] != '.') return false;
    for (char c : ext.substr(1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

bool is_fake(const fs::path& p) {
    // Plain system calls: a library's list asks this of every game it shows, and a stream's
    // set-up costs more than the 16 bytes it reads.
    const int fd = ::open(paths::caminho_longo(p).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char buf[16];
    const std::size_t lidos = ler_ate(fd, buf, sizeof buf);
    ::close(fd);
    return lidos == sizeof buf && std::memcmp(buf, FAKE_ROM_MARKER.data(), sizeof buf) == 0;
}

namespace {

fs::filesystem_error erro_do_fake(const fs::path& p, int erro) {
    return fs::filesystem_error("não foi possível criar o fake ROM", p, std::error_code(erro, std::generic_category()));
}

// Writes the whole marker to `fd`; the errno of a failed write, else 0.
int escrever_marcador(int fd) {
    std::size_t feito = 0;
    while (feito < FAKE_ROM_MARKER.size()) {
        const ssize_t n = ::write(fd, FAKE_ROM_MARKER.data() + feito, FAKE_ROM_MARKER.size() - feito);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        feito += static_cast<std::size_t>(n);
    }
    return 0;
}

// Gives the whole file `fd` (which has no name yet, or the temporary name `temporario`) the
// name `p`: only where nothing sits at `p` when `exclusivo`, else over what is there (never
// through a link: a rename replaces the link itself). False when `exclusivo` and something
// is there. errno is set on a failure.
bool dar_nome(int fd, const std::string& temporario, const std::string& pasta, const std::string& p, bool exclusivo,
              bool& falhou) {
    falhou = false;
    if (temporario.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (exclusivo) {
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
            if (errno == EEXIST) return false;
            falhou = true;
            return false;
        }
        // Over what is there: a second name beside it, then a rename over the target.
        for (int tentativa = 0; tentativa < 100; ++tentativa) {
            const std::string aside = pasta + "/" + std::string(PREFIXO_TEMPORARIO) + std::to_string(::getpid()) + "-" +
                                      std::to_string(tentativa);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, aside.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                if (errno == EEXIST) continue;
                falhou = true;
                return false;
            }
            if (::rename(aside.c_str(), p.c_str()) == 0) return true;
            const int e = errno;
            ::unlink(aside.c_str());
            errno = e;
            falhou = true;
            return false;
        }
        falhou = true;
        return false;
    }
    if (!exclusivo) {
        if (::rename(temporario.c_str(), p.c_str()) == 0) return true;
        falhou = true;
        return false;
    }
    int r = ::renameat2(AT_FDCWD, temporario.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that rename: a second name (exclusive), then the first goes.
        r = ::link(temporario.c_str(), p.c_str());
        if (r != 0 && errno == EPERM) {
            // Nor hard links (vfat, exFAT): a look, then the rename.
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0) {
                errno = EEXIST;
            } else {
                r = ::rename(temporario.c_str(), p.c_str());
            }
        }
    }
    if (r == 0) return true;
    if (errno != EEXIST) falhou = true;
    return false;
}

// Writes the marker aside (a file without a name in the folder, or a hidden temporary name
// where the file system cannot make one) and gives it the name `p` only once whole, so a
// kill at any point leaves either nothing or the whole marker at `p`. With `exclusivo`,
// false when something already sits at that name.
bool gravar_marcador(const fs::path& p, bool exclusivo) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    const std::string longo = paths::caminho_longo(p);
    const fs::path pasta_p = p.has_parent_path() ? p.parent_path() : fs::path(".");
    const std::string pasta = paths::caminho_longo(pasta_p);
    std::string temporario;
    int fd = ::open(pasta.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) {
        temporario = paths::caminho_longo(pasta_p / (std::string(PREFIXO_TEMPORARIO) + "XXXXXX"));
        fd = ::mkostemp(temporario.data(), O_CLOEXEC);
        if (fd < 0) throw erro_do_fake(p, errno);
        ::fchmod(fd, 0644);
    }
    int erro = escrever_marcador(fd);
    bool feito = false;
    if (erro == 0) {
        bool falhou = false;
        feito = dar_nome(fd, temporario, pasta, longo, exclusivo, falhou);
        if (falhou) erro = errno;
    }
    ::close(fd);
    if (!temporario.empty() && !feito) ::unlink(temporario.c_str());
    if (erro != 0) throw erro_do_fake(p, erro);
    return feito;
}

}  // namespace

bool fake_incompleto(const fs::path& p) {
    const int fd = ::open(paths::caminho_longo(p).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool r = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::size_t>(st.st_size) < FAKE_ROM_MARKER.size()) {
        char buf[16];
        const std::size_t lidos = ler_ate(fd, buf, sizeof buf);
        r = lidos < sizeof buf && std::memcmp(buf, FAKE_ROM_MARKER.data(), lidos) == 0;
    }
    ::close(fd);
    return r;
}

int varrer_temporarios(const fs::path& pasta) {
    int removidos = 0;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (!nome.starts_with(PREFIXO_TEMPORARIO)) continue;
        // Only the marker's own bytes, whole or cut: anything else at such a name stays.
        if (!fake_incompleto(it->path()) && !is_fake(it->path())) continue;
        std::error_code ec2;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), ec2))) continue;
        if (fs::remove(it->path(), ec2)) ++removidos;
    }
    return removidos;
}

void create_fake_rom(const fs::path& p) { gravar_marcador(p, false); }

bool criar_fake_rom_novo(const fs::path& p) { return gravar_marcador(p, true); }

fs::path ensure_fake_rom(const fs::path& system_dir, const std::string& sistema,
                         const std::string& file) {
    const fs::path alvo = paths::juntar_seguro_real(system_dir, fake_rom_name(sistema, file));
    // A real game, the fake ROM already there, or anything else at that name stays; a fake
    // ROM a kill cut short is made whole.
    if (!criar_fake_rom_novo(alvo) && fake_incompleto(alvo)) create_fake_rom(alvo);
    return alvo;
}

void remove_fake_rom(const fs::path& system_dir, const std::string& sistema,
                     const std::string& file) {
    const fs::path alvo = paths::juntar_seguro(system_dir, fake_rom_name(sistema, file));
    if (is_fake(alvo)) fs::remove(alvo);
}

std::string strip_containers(std::string_view nome) {
    std::string b(ultimo_componente(nome));
    static const std::string_view fins[] = {".rar", ".7z", ".zip", ".001", ".002", ".003", ".part1"};
    for (bool mudou = true; mudou;) {
        mudou = false;
        for (auto fim : fins) {
            if (texto::termina_com_ascii(b, fim)) {
                b.resize(b.size() - fim.size());
                mudou = true;
                break;
            }
        }
    }
    return b;
}

std::string fake_rom_name(const std::string& sistema_bruto, const std::string& n) {
    const std::string sistema = minusculas_ascii(sistema_bruto);
    const std::string e = ext_minuscula(n);
    if (auto a = FOLDER_ANCHOR.find(sistema); a != FOLDER_ANCHOR.end()) {
        std::string b = strip_containers(n);
        if (texto::termina_com_ascii(b, a->second)) return b;
        const std::string ext = paths::sufixo(b);
        if (!ext.empty()) b.resize(b.size() - ext.size());
        return b + a->second;
    }
    if (KEEP_ZIP.count(sistema)) {
        if (e == ".zip") return n;
        return strip_containers(n) + ".zip";
    }
    if (!ARCHIVE_EXTS.count(e)) return n;
    const std::string sem = n.substr(0, n.size() - e.size());
    const std::string interna = ext_minuscula(sem);
    if (real_ext(interna) && !ARCHIVE_EXTS.count(interna)) return sem;
    return n;
}

bool mantem_pacote(const std::string& sistema, std::string_view arquivo) {
    if (!KEEP_ZIP.count(minusculas_ascii(sistema))) return false;
    const std::string e = ext_minuscula(ultimo_componente(arquivo));
    return e == ".zip" || e == ".7z";
}

bool is_junk_entry(std::string_view file) {
    const std::string l = minusculas_ascii(strip_containers(ultimo_componente(file)));
    if (l.empty()) return false;
    if (JUNK_EXTS.count(paths::sufixo(l))) return true;
    if (l.rfind("gamelist", 0) == 0) return true;
    if (l.find(".readme.") != std::string::npos) return true;
    return JUNK_STEMS.count(paths::radical(l)) > 0;
}

bool e_arte(std::string_view file) { return ARTE_EXTS.count(ext_minuscula(ultimo_componente(file))) > 0; }

bool is_media_pack(std::string_view file) {
    return MEDIA_PACK_STEMS.count(minusculas_ascii(strip_containers(ultimo_componente(file)))) > 0;
}

}  // namespace tavix::fakeroms
