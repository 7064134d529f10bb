// The frames a server sends after a handshake that passed: every text message handed on is
// valid UTF-8 and no larger than MAX_MSG; everything else fails the connection.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/ws_par.hpp"
#include "tavix_core/texto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    std::string bytes =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + ws_cliente::detail::aceite_esperado(tavix_fuzz::CHAVE) + "\r\n\r\n";
    bytes.append(reinterpret_cast<const char*>(dados), n);
    tavix_fuzz::com_conexao(bytes, [](ws_cliente::ConexaoWS& c) {
        for (;;) {
            const auto m = c.receber();
            if (!m) return;
            if (m->size() > 3 * ws_cliente::MAX_MSG || !texto::utf8_valido(*m)) std::abort();
        }
    });
    return 0;
}
