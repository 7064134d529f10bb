// The server's reply to the opening handshake, whatever its bytes: accepted or refused with
// the module's own errors, never a crash or a hang.
#include <string_view>

#include "fuzz/ws_par.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    tavix_fuzz::com_conexao(std::string_view(reinterpret_cast<const char*>(dados), n),
                            [](tavix::ws_cliente::ConexaoWS&) {});
    return 0;
}
