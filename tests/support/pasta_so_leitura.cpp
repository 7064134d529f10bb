#include "tests/support/pasta_so_leitura.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavix::teste {

namespace fs = std::filesystem;

namespace {

// Once per process: mounts made from here on stay in this process.
bool namespace_privado(std::string& motivo) {
    static int estado = 0;  // 0 not tried, 1 ready, -1 failed
    static std::string erro;
    if (estado == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            erro = std::string("unshare: ") + std::strerror(errno);
            estado = -1;
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            erro = std::string("mount --make-rprivate: ") + std::strerror(errno);
            estado = -1;
        } else {
            estado = 1;
        }
    }
    motivo = erro;
    return estado == 1;
}

}  // namespace

PastaSoLeitura::PastaSoLeitura(const fs::path& pasta) : pasta_(pasta) {
    if (::geteuid() == 0) {
        if (!namespace_privado(motivo_)) return;
        if (::mount(pasta_.c_str(), pasta_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            motivo_ = std::string("mount --bind: ") + std::strerror(errno);
            return;
        }
        montada_ = true;
        if (::mount(nullptr, pasta_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            motivo_ = std::string("remount ro: ") + std::strerror(errno);
            liberar();
            return;
        }
        ativa_ = true;
        return;
    }
    std::error_code ec;
    std::vector<fs::path> pastas{pasta_};
    for (fs::recursive_directory_iterator it(pasta_, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) pastas.push_back(it->path());
    }
    for (const auto& p : pastas) {
        fs::permissions(p, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, ec);
        if (!ec) sem_escrita_.push_back(p);
    }
    ativa_ = !sem_escrita_.empty();
    if (!ativa_) motivo_ = "chmod falhou";
}

void PastaSoLeitura::liberar() {
    if (montada_) {
        ::umount2(pasta_.c_str(), MNT_DETACH);
        montada_ = false;
    }
    for (const auto& p : sem_escrita_) {
        std::error_code ec;
        fs::permissions(p, fs::perms::owner_write, fs::perm_options::add, ec);
    }
    sem_escrita_.clear();
    ativa_ = false;
}

PastaSoLeitura::~PastaSoLeitura() { liberar(); }

}  // namespace tavix::teste
