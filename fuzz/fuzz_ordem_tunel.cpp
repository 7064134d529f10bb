// Orders to start a match and tunnel requests from the room service: read without raising;
// a tunnel id always gives a thread name within Linux's 15 bytes, cut on a character.
#include <cstdlib>
#include <string_view>

#include "tavix_core/ponte_cliente.hpp"
#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    using protocolo_online::Json;
    const Json j = Json::parse(std::string_view(reinterpret_cast<const char*>(dados), n), nullptr, false);
    if (j.is_discarded()) return 0;
    try {
        (void)protocolo_online::ler_ordem(j);
        const auto p = protocolo_online::ler_pedido_de_tunel(j);
        const std::string nome = ponte_cliente::detail::nome_da_thread(p.id);
        if (nome.size() > 15) std::abort();
        if (texto::utf8_valido(p.id) && !texto::utf8_valido(nome)) std::abort();
        (void)ponte_cliente::detail::curto(p.id);
        (void)ponte_cliente::detail::recusa(p.id, p.porta.value_or(0), online::PORTA_RETROARCH);
    } catch (const nlohmann::json::exception&) {
        std::abort();
    }
    return 0;
}
