/*
 * Passes one yes/no answer between two processes by a file's mere existence: one side makes a
 * folder and only names a file in it, the other creates that file, and the first looks for it. A
 * non-empty `pasta_` means the object owns a folder to delete.
 */
#include "tavix_core/marca_emulador.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "tavix_core/plataforma/linux/sistema.hpp"

namespace tavix::marca_emulador {

void anotar_inicio() noexcept {
    const char* valor = std::getenv(VARIAVEL);
    if (!valor || valor[0] != '/') return;
    const int fd = ::open(valor, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

std::optional<Marca> Marca::criar() {
    try {
        const auto privada = plataforma::linux::detail::pasta_privada();
        if (!privada) return std::nullopt;
        // `mkdtemp` replaces the X's in place, so `modelo` then holds the real path.
        std::string modelo = (*privada / "tavix-marca-XXXXXX").string();
        if (!::mkdtemp(modelo.data())) return std::nullopt;
        Marca m;
        m.pasta_ = modelo;
        m.arquivo_ = m.pasta_ / "emulador-iniciou";
        return m;
    } catch (...) {
        return std::nullopt;
    }
}

Marca::~Marca() { apagar(); }

Marca::Marca(Marca&& o) noexcept : pasta_(std::move(o.pasta_)), arquivo_(std::move(o.arquivo_)) {
    // A moved-from path has an unspecified value; left uncleared, the source's destructor could
    // delete the folder `*this` now owns.
    o.pasta_.clear();
    o.arquivo_.clear();
}

Marca& Marca::operator=(Marca&& o) noexcept {
    if (this != &o) {
        apagar();
        pasta_ = std::move(o.pasta_);
        arquivo_ = std::move(o.arquivo_);
        o.pasta_.clear();
        o.arquivo_.clear();
    }
    return *this;
}

bool Marca::emulador_iniciou() const {
    if (arquivo_.empty()) return false;
    struct stat st {};
    // `lstat` judges a link itself, so one at this name counts as not started.
    return ::lstat(arquivo_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Marca::apagar() noexcept {
    if (pasta_.empty()) return;
    std::error_code ec;
    fs::remove_all(pasta_, ec);
    pasta_.clear();
    arquivo_.clear();
}

}  // namespace tavix::marca_emulador
