/*
 * Makes a folder refuse writes for an object's lifetime, recording in modo_ which method took
 * effect so that desfazer reverses exactly that one. The constructor chooses by effective user,
 * then tests the result by creating a file; montar is the root path, and replacing the folder with
 * a file is its fallback.
 */
#include "tests/support/pasta_so_leitura.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "tests/support/disco_pequeno.hpp"

namespace tavix::teste {

namespace {

std::string erro(const char* o_que) { return std::string(o_que) + ": " + std::strerror(errno); }

// Whether a new file can be made in `pasta` (the probe is removed).
bool aceita_escrita(const fs::path& pasta) {
    const fs::path sonda = pasta / ".sonda-de-escrita";
    // O_EXCL makes the probe fail on a file that already exists, so the unlink below removes only
    // what this call created.
    const int fd = ::open(sonda.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(sonda.c_str());
    return true;
}

}  // namespace

PastaSoLeitura::PastaSoLeitura(fs::path pasta) : pasta_(std::move(pasta)) {
    fs::create_directories(pasta_);
    if (::geteuid() != 0) {
        fs::permissions(pasta_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
        modo_ = Modo::permissoes;
    } else if (std::string falha = montar(); !falha.empty()) {
        // Only an empty folder can be swapped for a file; one with contents stays as it is and the
        // object reports montar's error.
        if (!fs::is_empty(pasta_)) {
            motivo_ = falha;
            return;
        }
        fs::remove(pasta_);
        std::ofstream(pasta_) << "um arquivo onde a pasta seria criada\n";
        modo_ = Modo::arquivo;
        return;
    }
    if (aceita_escrita(pasta_)) {
        motivo_ = "a pasta continua aceitando escrita: " + pasta_.string();
        desfazer();
    }
}

PastaSoLeitura::~PastaSoLeitura() { desfazer(); }

std::string PastaSoLeitura::montar() {
    if (std::string falha = montagens_so_desta_thread(); !falha.empty()) return falha;
    if (::mount(pasta_.c_str(), pasta_.c_str(), nullptr, MS_BIND, nullptr) != 0) return erro("mount --bind");
    // A bind mount takes no read-only flag when it is created, so a second call remounts it with
    // MS_RDONLY.
    if (::mount(nullptr, pasta_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        // The text is built before umount2, which may overwrite errno.
        std::string falha = erro("mount -o remount,bind,ro");
        ::umount2(pasta_.c_str(), MNT_DETACH);
        return falha;
    }
    modo_ = Modo::montagem;
    return {};
}

void PastaSoLeitura::desfazer() {
    std::error_code ec;
    if (modo_ == Modo::permissoes) {
        fs::permissions(pasta_, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (modo_ == Modo::montagem) {
        ::umount2(pasta_.c_str(), MNT_DETACH);
    } else if (modo_ == Modo::arquivo) {
        fs::remove(pasta_, ec);
        fs::create_directories(pasta_, ec);
    }
    // Makes a second call harmless: after a failed probe the constructor has already undone the
    // change, and the destructor calls this again.
    modo_ = Modo::nenhum;
}

}  // namespace tavix::teste
