// Messages of the room service: every reader takes any JSON value (the message itself and
// each of its members) without raising or reading out of range.
#include <string_view>

#include "tavix_core/protocolo_online.hpp"

namespace {

void ler_tudo(const tavix::protocolo_online::Json& j) {
    using namespace tavix::protocolo_online;
    (void)tipo(j);
    (void)ler_perfil(j);
    (void)ler_membro(j);
    (void)ler_sala(j);
    (void)ler_linha_de_salas(j);
    (void)ler_salas(j);
    (void)ler_linha(j);
    (void)ler_amigo(j);
    (void)ler_amigos(j);
    (void)ler_ranking(j);
    (void)ler_historico(j);
    (void)ler_convite(j);
    (void)ler_decisao(j);
    (void)ler_sala_da_mensagem(j);
    (void)aviso_de_saida(j);
    (void)avatar(j);
    if (j.is_object() && j.contains("codigo") && j["codigo"].is_string()) {
        (void)acao_de_erro(j["codigo"].get<std::string>());
        (void)texto_de_erro(j["codigo"].get<std::string>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using tavix::protocolo_online::Json;
    const Json j = Json::parse(std::string_view(reinterpret_cast<const char*>(dados), n), nullptr, false);
    if (j.is_discarded()) return 0;
    try {
        ler_tudo(j);
        if (j.is_structured()) {
            for (const auto& v : j) ler_tudo(v);
        }
    } catch (const nlohmann::json::exception&) {
        // a reader must never let the JSON library raise
        std::abort();
    }
    return 0;
}
