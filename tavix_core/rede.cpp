/*
 * Answers the process's host-name lookups and opens TCP connections on top of them. A lookup
 * passes its arguments unchanged to the captured platform resolver, and a successful answer is
 * relinked in place when the IPv4 switch is on. conectar_tcp() walks the resulting list until one
 * address connects, so it follows the same order. The switch and the resolver pointer are atomics,
 * shared by lookups on different threads.
 */
#include "tavix_core/rede.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tavix::rede {

namespace {

std::atomic<bool> ipv4_primeiro_ligado{false};

// RTLD_NEXT searches past this module's own definition. Looking the name up from the start could
// find the override below, which would then call itself without end.
detail::Resolvedor capturar() {
    return reinterpret_cast<detail::Resolvedor>(::dlsym(RTLD_NEXT, "getaddrinfo"));
}

// The platform resolver, captured once when the module is loaded (or on the first
// resolution, if that comes before static initialisation).
std::atomic<detail::Resolvedor>& resolvedor_base() {
    static std::atomic<detail::Resolvedor> r{capturar()};
    return r;
}

// The value is not read; the initialiser is there to run the capture at load.
[[maybe_unused]] const bool capturado_na_carga = resolvedor_base().load() != nullptr;

}  // namespace

void preferir_ipv4() { ipv4_primeiro_ligado.store(true); }

bool instalado() { return ipv4_primeiro_ligado.load(); }

int conectar_tcp(const std::string& host, int porta, std::chrono::milliseconds limite, bool nao_bloqueante) {
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    const std::string servico = std::to_string(porta);
    const int g = ::getaddrinfo(host.c_str(), servico.c_str(), &dicas, &lista);
    if (g != 0) throw ErroConexao(std::string("não encontrei ") + host + ": " + gai_strerror(g));
    // poll() takes an int and treats a negative time as no limit, so the wait is held between 1 ms
    // and one day: 0 becomes 1.
    const int ms = static_cast<int>(std::clamp<std::int64_t>(limite.count(), 1, 86400000));
    std::string ultimo = "sem endereço";
    int fd = -1;
    for (addrinfo* a = lista; a && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            ultimo = std::strerror(errno);
            continue;
        }
        int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            int pr;
            do {
                pr = ::poll(&p, 1, ms);
            } while (pr < 0 && errno == EINTR);
            if (pr == 0) {
                ultimo = "tempo esgotado";
                ::close(s);
                continue;
            }
            // A writable socket only means the attempt has ended. SO_ERROR tells how, and copying
            // it to errno lets the branch below report it like an immediate failure.
            int e = 0;
            socklen_t l = sizeof e;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &l);
            rc = e == 0 ? 0 : -1;
            errno = e;
        }
        if (rc != 0) {
            ultimo = std::strerror(errno);
            ::close(s);
            continue;
        }
        if (!nao_bloqueante) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
        fd = s;
    }
    ::freeaddrinfo(lista);
    if (fd < 0) throw ErroConexao(ultimo);
    return fd;
}

namespace detail {

struct addrinfo* ipv4_primeiro(struct addrinfo* lista) {
    struct addrinfo* v4 = nullptr;
    // Each tail points at the link to fill next, so an empty group needs no special case. For 6a,
    // 4a, 6b, 4b the result is 4a, 4b, 6a, 6b; without IPv4 entries the join writes the others
    // into `v4` itself.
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
        // The two pointers are swapped, not copied, so each string still belongs to one entry when
        // the list is freed.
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
