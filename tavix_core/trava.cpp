#include "tavix_core/trava.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tavix::trava {

namespace {

// The whole file, exclusively.
struct flock inteira() {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fl;
}

}  // namespace

Trava::Trava(const fs::path& arquivo, mode_t modo) {
    // Only a writer can take an exclusive lock: a lock file this process may not write (a
    // read-only disk, another user's file) is never held, rather than shared unseen.
    fd_ = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, modo);
    if (fd_ < 0) erro_ = errno;
}

Trava::~Trava() { soltar(); }

bool Trava::pedir(int comando) {
    if (dono_) return true;
    if (fd_ < 0) return false;
    struct flock fl = inteira();
    while (::fcntl(fd_, comando, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) erro_ = errno;
        return false;
    }
    dono_ = true;
    return true;
}

bool Trava::tentar() { return pedir(F_OFD_SETLK); }

bool Trava::esperar(const evento::Evento* cancel, std::chrono::milliseconds passo) {
    if (!cancel) return pedir(F_OFD_SETLKW);
    while (!pedir(F_OFD_SETLK)) {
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

bool ocupada(const fs::path& arquivo) {
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct flock fl = inteira();
    const bool sim = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return sim;
}

}  // namespace tavix::trava
