#include "tests/support/imutavel.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tavix::teste {

namespace {

// Sets or clears the attribute; false when the file system or the user refuses.
bool marcar(int fd, bool imutavel) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = imutavel ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace

ArquivoImutavel::ArquivoImutavel(const std::filesystem::path& arquivo) {
    fd_ = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    posto_ = fd_ >= 0 && marcar(fd_, true);
}

ArquivoImutavel::~ArquivoImutavel() {
    if (posto_) marcar(fd_, false);
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavix::teste
