#pragma once
// IPv4-first host-name resolution for the whole process.
//
// Some file hosts publish IPv6 addresses beside IPv4 ones; on a network without an IPv6
// route each IPv6 attempt waits for the system's connect retries (about 21 s) before the
// next address is tried. Putting IPv4 first removes that wait while keeping every address,
// so an IPv6-only network still works.
//
// How: this module defines the process's getaddrinfo(), which calls the C library's one
// (captured once, through dlsym(RTLD_NEXT)) with the same arguments and, once
// preferir_ipv4() has run, hands back its answer reordered: every IPv4 entry first, then
// the others, each group in the resolver's own order. libcurl's resolver thread and any
// other code of the process go through it.
#include <netdb.h>

#include <chrono>
#include <string>

#include "tavix_core/erro.hpp"

namespace tavix::rede {

// Installs the IPv4-first order for the whole process. Calling it again changes nothing.
// core::inicializar() calls it before anything else.
void preferir_ipv4();

// True once preferir_ipv4() has run.
bool instalado();

// A TCP connection to host:porta, the addresses tried in the process's resolution order,
// each attempt waiting at most `limite`. The descriptor is close-on-exec and blocking
// (non-blocking when asked); the caller closes it. Raises ErroConexao with the reason.
class ErroConexao : public Erro {
public:
    using Erro::Erro;
};
int conectar_tcp(const std::string& host, int porta, std::chrono::milliseconds limite,
                 bool nao_bloqueante = false);

namespace detail {

using Resolvedor = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

// The stable partition of the order rule, in place; returns the new head.
struct addrinfo* ipv4_primeiro(struct addrinfo* lista);

// Tests only: replaces the captured resolver and returns the previous one.
Resolvedor trocar_resolvedor(Resolvedor novo);

}  // namespace detail

}  // namespace tavix::rede
