#include "tavix_core/trava.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tavix::trava {

namespace {

// The whole file, exclusively or shared.
struct flock inteira(short tipo = F_WRLCK) {
    struct flock fl{};
    fl.l_type = tipo;
    fl.l_whence = SEEK_SET;
    return fl;
}

}  // namespace

Trava::Trava(const fs::path& arquivo, mode_t modo) {
    // Only a writer can take an exclusive lock: a lock file this process may not write (a
    // read-only disk, another user's file) is never held, in either mode, rather than shared
    // unseen.
    fd_ = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, modo);
    if (fd_ < 0) erro_ = errno;
}

Trava::~Trava() { soltar(); }

bool Trava::pedir(int comando, Modo modo) {
    if (dono_) return true;
    if (fd_ < 0) return false;
    struct flock fl = inteira(modo == Modo::exclusiva ? F_WRLCK : F_RDLCK);
    while (::fcntl(fd_, comando, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) erro_ = errno;
        return false;
    }
    dono_ = true;
    modo_ = modo;
    return true;
}

bool Trava::tentar() { return pedir(F_OFD_SETLK, Modo::exclusiva); }

bool Trava::tentar_compartilhada() { return pedir(F_OFD_SETLK, Modo::compartilhada); }

bool Trava::esperar(const evento::Evento* cancel, std::chrono::milliseconds passo) {
    if (!cancel) return pedir(F_OFD_SETLKW, Modo::exclusiva);
    while (!pedir(F_OFD_SETLK, Modo::exclusiva)) {
        if (fd_ < 0 || erro_ != 0) return false;
        if (cancel->wait(passo)) return false;
    }
    return true;
}

void Trava::soltar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dono_ = false;
}

bool ocupada(const fs::path& arquivo) { return ocupada_como(arquivo).has_value(); }

std::optional<Modo> ocupada_como(const fs::path& arquivo) {
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // An exclusive request meets any holder, and the answer tells that holder's mode (an
    // exclusive holder and a shared one never hold the lock together).
    std::optional<Modo> r;
    struct flock fl = inteira(F_WRLCK);
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        r = fl.l_type == F_WRLCK ? Modo::exclusiva : Modo::compartilhada;
    ::close(fd);
    return r;
}

}  // namespace tavix::trava
