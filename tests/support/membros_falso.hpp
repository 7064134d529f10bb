#pragma once
// A loopback members' catalogue service: the category route and the game-page route, with
// scripted replies and faults, built on ServidorHttp. It checks the query string the way
// the real service reads it: `email` first, the other keys in the service's order, no key
// with an empty value, spaces written as "+". A query that breaks those rules gets a 400
// answer, so a client fault shows up as a failed request.
//
//   teste::MembrosFalso svc;                  // after core::inicializar()
//   svc.configurar("ana@exemplo.com");        // the account settings point at it
//   svc.jogos({{"games", json::array()}});
//   catalogo_membros::jogos();
//   svc.pedidos_de_jogos()[0].parametros();
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/servidor_http.hpp"

namespace tavix::teste {

class MembrosFalso {
public:
    explicit MembrosFalso(ServidorHttp::Opcoes opcoes = {});

    // Writes the service address and the account e-mail into the store's settings.
    void configurar(const std::string& email = "jogador@exemplo.com") const;

    // JSON reply of each route.
    void categorias(const nlohmann::json& resposta);
    void jogos(const nlohmann::json& resposta);
    // Both routes answer this from now on (an error status, a body that is not JSON, a
    // connection closed without an answer...).
    void responder(const Rota& rota);

    std::vector<PedidoRecebido> pedidos_de_categorias() const;
    std::vector<PedidoRecebido> pedidos_de_jogos() const;
    ServidorHttp& servidor() { return srv_; }

private:
    ServidorHttp srv_;
};

}  // namespace tavix::teste
