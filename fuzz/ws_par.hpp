#pragma once
// A connection over one end of a socket pair whose other end already holds `bytes` and is
// shut for writing: the opening handshake and the frame reader see exactly those bytes,
// then the end of the stream. Used by the WebSocket fuzz targets.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavix_core/ws_cliente.hpp"

namespace tavix_fuzz {

// The fixed key of the fuzzed handshakes, and the accept value that matches it.
inline constexpr const char* CHAVE = "dGhlIHNhbXBsZSBub25jZQ==";

// Runs `f` with the connection (after a handshake that passed) or returns when it failed.
template <class F>
void com_conexao(std::string_view bytes, F&& f) {
    int par[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) std::abort();
    const int grande = 4 << 20;
    ::setsockopt(par[0], SOL_SOCKET, SO_SNDBUF, &grande, sizeof grande);
    ::setsockopt(par[1], SOL_SOCKET, SO_SNDBUF, &grande, sizeof grande);
    for (std::size_t feito = 0; feito < bytes.size();) {
        const ssize_t r = ::send(par[1], bytes.data() + feito, bytes.size() - feito, MSG_NOSIGNAL);
        if (r <= 0) std::abort();
        feito += static_cast<std::size_t>(r);
    }
    ::shutdown(par[1], SHUT_WR);
    try {
        tavix::ws_cliente::ConexaoWS c(par[0], "ws://127.0.0.1:8080/online/ws", CHAVE, 5.0);
        f(c);
    } catch (const tavix::Erro&) {
        // refused replies and broken frames end here, as they should
    }
    ::close(par[1]);
}

}  // namespace tavix_fuzz
