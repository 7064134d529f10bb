#pragma once
// The link proxy's side of the fan translations on a ServidorHttp (usually a CatalogoFalso's,
// which writes the bootstrap file): "traducoes.php" answers the translation catalogue, and
// "installer_links.php" the addresses of the packages of the "traducoes" folder. Each
// address of a package answers its own scripted sequence (the last answer repeated), so a
// test can make the first address serve a wrong file and cut a transfer once.
//
//   teste::CatalogoFalso cat;
//   teste::TraducoesFalsas trad(cat.servidor());
//   trad.catalogo({{"traducoes", json::array({...})}});
//   trad.pacote("jogo.zip", {{teste::Rota{.corpo = "errado"}}, {teste::Rota{.corpo = zip}}});
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/servidor_http.hpp"

namespace tavix::teste {

class TraducoesFalsas {
public:
    explicit TraducoesFalsas(ServidorHttp& srv);
    TraducoesFalsas(const TraducoesFalsas&) = delete;
    TraducoesFalsas& operator=(const TraducoesFalsas&) = delete;

    // The answer of traducoes.php from now on.
    void catalogo(nlohmann::json corpo);
    // traducoes.php answers this HTTP status from now on (0: answers again).
    void falhar_catalogo(int status);
    // A package of the "traducoes" folder: its link answer holds one address per sequence
    // ("url", then "mirror"), each serving its sequence of answers.
    void pacote(const std::string& nome, std::vector<std::vector<Rota>> enderecos);
    // Address `i` (0: "url", 1: "mirror") of a package given to pacote().
    std::string endereco(const std::string& nome, std::size_t i) const;

    std::size_t pedidos_de_catalogo() const;
    std::size_t pedidos_de_link(const std::string& nome) const;
    // Requests that reached address `i` of a package, in order.
    std::vector<PedidoRecebido> pedidos_do_endereco(const std::string& nome, std::size_t i) const;

private:
    struct Dados;
    std::shared_ptr<Dados> d_;
    ServidorHttp& srv_;
};

}  // namespace tavix::teste
