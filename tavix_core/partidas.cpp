/*
 * Each play is a locked file in one folder, and the lock, not the file's existence, says whether
 * the game is open. `Partida` clears abandoned records through `aberta`, then creates, locks and
 * fills its own. `aberta` walks the same folder, reading the name from a held record and deleting
 * the free ones.
 */
#include "tavix_core/partidas.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tavix_core/paths.hpp"

namespace tavix::partidas {

namespace {

constexpr const char* TAG = "PARTIDAS";
// Far more than a game's name.
constexpr std::size_t MAIOR_NOME = 1024;

fs::path pasta() { return paths::DATA_DIR / PASTA; }

std::string nome_novo() {
    unsigned char b[8] = {};
    // Without random bytes at once, the clock fills the eight bytes instead of making the launch
    // wait.
    if (::getrandom(b, sizeof b, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof b)) {
        const auto agora = static_cast<unsigned long long>(::time(nullptr));
        std::memcpy(b, &agora, sizeof b);
    }
    static const char* digitos = "0123456789abcdef";
    std::string r = std::to_string(::getpid()) + "-";
    for (const unsigned char c : b) {
        r += digitos[c >> 4];
        r += digitos[c & 0x0f];
    }
    return r + SUFIXO;
}

// The name written in a record: read without blocking, from a regular file only, bounded.
std::string ler_nome(const fs::path& arquivo) {
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string r;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char b[MAIOR_NOME];
        ssize_t n;
        do {
            n = ::read(fd, b, sizeof b);
        } while (n < 0 && errno == EINTR);
        if (n > 0) r.assign(b, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return r;
}

}  // namespace

Partida::Partida(const std::string& jogo) {
    // Records the plays that ended left behind go first, so the folder holds the open ones.
    aberta();
    std::error_code ec;
    fs::create_directories(pasta(), ec);
    auto t = std::make_unique<trava::Trava>(pasta() / nome_novo(), 0644);
    // The name is cut to what `ler_nome` takes in its single read. `trava_` receives the lock only
    // when both steps succeed; otherwise `descritor` answers -1.
    if (!t->tentar() || !t->escrever(jogo.substr(0, MAIOR_NOME))) {
        paths::log(TAG, "jogo aberto sem registro (" + jogo + "): " + std::strerror(t->erro() ? t->erro() : errno));
        return;
    }
    trava_ = std::move(t);
}

Partida::~Partida() = default;

int Partida::descritor() const { return trava_ ? trava_->descritor() : -1; }

std::optional<std::string> aberta() {
    std::optional<std::string> r;
    std::error_code ec;
    // A missing or unreadable folder sets `ec`, so the loop ends and no error is raised.
    for (fs::directory_iterator it(pasta(), ec), fim; !ec && it != fim; it.increment(ec)) {
        const fs::path p = it->path();
        if (!p.filename().string().ends_with(SUFIXO)) continue;
        if (trava::ocupada(p)) {
            // Only the first name is kept, but the walk goes on so that later abandoned records
            // are deleted too.
            if (!r) {
                r = ler_nome(p);
                // A record can be locked before its name is written; the file name then stands in,
                // so an open game is not reported with an empty name.
                if (r->empty()) r = p.filename().string();
            }
            continue;
        }
        trava::apagar_se_livre(p);
    }
    return r;
}

std::string nome_do_jogo(const fs::path& rom) {
    const fs::path roms = paths::roms_dir();
    if (paths::dentro(rom, roms, true)) {
        const fs::path rel = rom.lexically_normal().lexically_relative(roms.lexically_normal());
        auto it = rel.begin();
        if (it != rel.end()) ++it;  // the console's folder
        // For "roms/snes/TEMP/Jogo.sfc" this steps past TEMP to "Jogo.sfc". A file directly in the
        // games folder has already reached the end and uses the fallback below.
        if (it != rel.end() && *it == "TEMP") ++it;
        if (it != rel.end() && !it->empty()) return paths::radical(it->string());
    }
    return paths::radical(rom.filename().string());
}

}  // namespace tavix::partidas
