#include "tavix_core/fakeroms.hpp"

#include <fcntl.h>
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
    const int fd = ::open(paths::caminho_longo(p).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[16];
    std::size_t lidos = 0;
    while (lidos < sizeof buf) {
        const ssize_t n = ::read(fd, buf + lidos, sizeof buf - lidos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lidos += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return lidos == sizeof buf && std::memcmp(buf, FAKE_ROM_MARKER.data(), sizeof buf) == 0;
}

namespace {

// Opens `p` for the marker with `flags` (never through a link) and writes it. False when
// O_EXCL was asked and something already sits at that name.
bool gravar_marcador(const fs::path& p, int flags) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    const std::string longo = paths::caminho_longo(p);
    const int fd = ::open(longo.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
    if (fd < 0) {
        if (errno == EEXIST && (flags & O_EXCL)) return false;
        throw fs::filesystem_error("não foi possível criar o fake ROM", p,
                                   std::error_code(errno, std::generic_category()));
    }
    std::size_t feito = 0;
    int erro = 0;
    while (feito < FAKE_ROM_MARKER.size()) {
        const ssize_t n = ::write(fd, FAKE_ROM_MARKER.data() + feito, FAKE_ROM_MARKER.size() - feito);
        if (n < 0) {
            if (errno == EINTR) continue;
            erro = errno;
            break;
        }
        feito += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && erro == 0) erro = errno;
    if (erro != 0) {
        if (flags & O_EXCL) ::unlink(longo.c_str());  // only a file this call made
        throw fs::filesystem_error("não foi possível criar o fake ROM", p,
                                   std::error_code(erro, std::generic_category()));
    }
    return true;
}

}  // namespace

void create_fake_rom(const fs::path& p) { gravar_marcador(p, O_TRUNC); }

bool criar_fake_rom_novo(const fs::path& p) { return gravar_marcador(p, O_EXCL); }

fs::path ensure_fake_rom(const fs::path& system_dir, const std::string& sistema,
                         const std::string& file) {
    const fs::path alvo = paths::juntar_seguro_real(system_dir, fake_rom_name(sistema, file));
    // A real game, the fake ROM already there, or anything else at that name stays.
    criar_fake_rom_novo(alvo);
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
