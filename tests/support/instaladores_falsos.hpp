#pragma once
// The link proxy's installer-files folder on a ServidorHttp (HTTPS with the test CA in the
// collection tests): "installer_links.php" answers the listing (`list` = 1: {"files": name ->
// size}) and the links of one package ({"url", "mirror", "md5"}), and "/instalador" serves
// the bytes. The bootstrap file of the current install is pointed at the server.
//
//   teste::ServidorHttp srv({.https = true});
//   teste::confiar_na_ca_de_teste();
//   teste::InstaladoresFalsos inst(srv);
//   inst.pacote("colecao_xbox_sem_videos.zip", bytes);
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/servidor_http.hpp"

namespace tavix::teste {

class InstaladoresFalsos {
public:
    explicit InstaladoresFalsos(ServidorHttp& srv);
    InstaladoresFalsos(const InstaladoresFalsos&) = delete;
    InstaladoresFalsos& operator=(const InstaladoresFalsos&) = delete;

    // A package served by "/instalador"; `modelo` gives the answer's pacing (rate limit...).
    // Listed with its size unless `listar` is false; its link carries `md5` when given.
    void pacote(const std::string& nome, std::string bytes, Rota modelo = {},
                std::optional<std::string> md5 = std::nullopt, bool listar = true);
    // The link answer's `url` for this package (a foreign or plain-http address).
    void endereco(const std::string& nome, const std::string& url);
    // Replaces the listing's "files" object as a whole.
    void listagem(nlohmann::json files);
    // The listing waits this long before its headers (0: answers at once).
    void demorar_lista(std::chrono::milliseconds espera);
    // The listing answers this HTTP status from now on (0: answers again).
    void falhar_lista(int status);
    // Data/tavix_bootstrap.json pointing at this server.
    void escrever_bootstrap() const;

    std::size_t pedidos_de_lista() const;
    std::size_t pedidos_de_link(const std::string& nome) const;
    std::size_t pedidos_de_bytes() const;

private:
    struct Dados;
    std::shared_ptr<Dados> d_;
    ServidorHttp& srv_;
};

}  // namespace tavix::teste
