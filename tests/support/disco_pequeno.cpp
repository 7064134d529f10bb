/*
 * Mounts a size-limited tmpfs over a folder, inside a mount namespace private to the thread. The
 * constructor keeps a failed mount step as text instead of throwing, and the destructor unmounts
 * only what was mounted.
 */
#include "tests/support/disco_pequeno.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavix::teste {

namespace {

std::string erro(const char* o_que) { return std::string(o_que) + ": " + std::strerror(errno); }

}  // namespace

std::string montagens_so_desta_thread() {
    if (::unshare(CLONE_NEWNS) != 0) return erro("unshare(CLONE_NEWNS)");
    // Private first: a mount made afterwards must never reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return erro("mount --make-rprivate /");
    return {};
}

DiscoPequeno::DiscoPequeno(fs::path pasta, std::uint64_t bytes) : pasta_(std::move(pasta)) {
    fs::create_directories(pasta_);
    if (::geteuid() != 0) {
        motivo_ = "só o root monta um tmpfs";
        return;
    }
    motivo_ = montagens_so_desta_thread();
    if (!motivo_.empty()) return;
    const std::string opcoes = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", pasta_.c_str(), "tmpfs", 0, opcoes.c_str()) != 0) {
        motivo_ = erro("mount -t tmpfs");
        return;
    }
    montado_ = true;
}

DiscoPequeno::~DiscoPequeno() {
    // A lazy detach works even with files still open there, where a plain unmount would fail as
    // busy. It acts on the calling thread's namespace, so destroy the object on the thread that
    // built it.
    if (montado_) ::umount2(pasta_.c_str(), MNT_DETACH);
}

}  // namespace tavix::teste
