#include "tavix_core/rede.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>

namespace tavix::rede {

namespace {

std::atomic<bool> ipv4_primeiro_ligado{false};

detail::Resolvedor capturar() {
    return reinterpret_cast<detail::Resolvedor>(::dlsym(RTLD_NEXT, "getaddrinfo"));
}

// The platform resolver, captured once when the module is loaded (or on the first
// resolution, if that comes before static initialisation).
std::atomic<detail::Resolvedor>& resolvedor_base() {
    static std::atomic<detail::Resolvedor> r{capturar()};
    return r;
}

[[maybe_unused]] const bool capturado_na_carga = resolvedor_base().load() != nullptr;

}  // namespace

void preferir_ipv4() { ipv4_primeiro_ligado.store(true); }

bool instalado() { return ipv4_primeiro_ligado.load(); }

namespace detail {

struct addrinfo* ipv4_primeiro(struct addrinfo* lista) {
    struct addrinfo* v4 = nullptr;
    struct addrinfo** fim_v4 = &v4;
    struct addrinfo* outros = nullptr;
    struct addrinfo** fim_outros = &outros;
    char* nome_canonico = lista ? lista->ai_canonname : nullptr;
    for (struct addrinfo* a = lista; a;) {
        struct addrinfo* prox = a->ai_next;
        a->ai_next = nullptr;
        if (a->ai_family == AF_INET) {
            *fim_v4 = a;
            fim_v4 = &a->ai_next;
        } else {
            *fim_outros = a;
            fim_outros = &a->ai_next;
        }
        a = prox;
    }
    *fim_v4 = outros;
    // The canonical name belongs to the first entry.
    if (v4 && lista && v4 != lista && nome_canonico) {
        lista->ai_canonname = v4->ai_canonname;
        v4->ai_canonname = nome_canonico;
    }
    return v4;
}

Resolvedor trocar_resolvedor(Resolvedor novo) { return resolvedor_base().exchange(novo); }

}  // namespace detail

}  // namespace tavix::rede

// The process's getaddrinfo(): the platform's answer, IPv4 first once installed.
extern "C" int getaddrinfo(const char* __restrict nome, const char* __restrict servico,
                           const struct addrinfo* __restrict dicas, struct addrinfo** __restrict resultado) {
    auto base = tavix::rede::resolvedor_base().load();
    if (!base) return EAI_SYSTEM;
    int rc = base(nome, servico, dicas, resultado);
    if (rc == 0 && resultado && *resultado && tavix::rede::instalado())
        *resultado = tavix::rede::detail::ipv4_primeiro(*resultado);
    return rc;
}
