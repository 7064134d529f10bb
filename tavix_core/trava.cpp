#include "tavix_core/trava.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tavix::trava {

namespace {

struct flock inteira(short tipo) {
    struct flock fl{};
    fl.l_type = tipo;
    fl.l_whence = SEEK_SET;
    return fl;
}

}  // namespace

Trava::Trava(const fs::path& arquivo, mode_t modo) {
    fd_ = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, modo);
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) {
        // A folder the player cannot write: the file, when it is there, is still a lock.
        fd_ = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        so_leitura_ = fd_ >= 0;
    }
    if (fd_ < 0) erro_ = errno;
}

Trava::~Trava() { soltar(); }

bool Trava::pedir(int comando) {
    if (dono_) return true;
    if (fd_ < 0) return false;
    // A read-only open can only take a read lock; it still keeps every writer out.
    struct flock fl = inteira(so_leitura_ ? F_RDLCK : F_WRLCK);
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
    // Asked as a writer would ask, so a reader's lock counts too.
    struct flock fl = inteira(F_WRLCK);
    const bool sim = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return sim;
}

}  // namespace tavix::trava
