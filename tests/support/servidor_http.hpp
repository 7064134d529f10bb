#pragma once
// A scriptable HTTP/1.1 and HTTPS server on 127.0.0.1, inside the test process, standing
// in for the services the core talks to (link proxy, file CDN, backup source, members'
// catalogue, telemetry).
//
// Each route (a path, without query) answers a scripted Rota: status, headers and body;
// what to do with a byte Range; where to cut the body or whether to close without
// answering; waits before the headers and between blocks; a rate limit per connection.
// A route may also answer a sequence (one Rota per request, the last one repeated) or a
// function of the request. Every request is recorded with its headers, query and body.
// Unknown paths answer 404.
//
// HTTPS uses a test CA made once per process (certificados()); a test trusts it with
// confiar_na_ca_de_teste(). Outside host names (archive.org, the proxy's host...) reach the
// server through libcurl's CURLOPT_RESOLVE: atender_nome("archive.org") makes every
// request of the process to that name go to this server; the server certificate names
// "localhost", 127.0.0.1, ::1 and Opcoes::nomes.
//
// Typical use:
//   teste::ServidorHttp srv;
//   srv.rota("/f.bin", teste::Rota{.corpo = "abc"});
//   srv.rota("/x", std::vector<teste::Rota>{
//                      teste::Rota{.tamanho_sintetico = 100, .cortar_apos = 10},
//                      teste::Rota{.tamanho_sintetico = 100}});
// (designated initialisers follow the order of the members below)
//   http::get(srv.url("/f.bin"));
//   srv.pedidos("/f.bin")[0].cabecalho("Range");
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/evento.hpp"
#include "tavix_core/http.hpp"

namespace tavix::teste {

namespace fs = std::filesystem;

// A request as the server received it.
struct PedidoRecebido {
    std::string metodo;
    std::string alvo;       // request target as sent: "/a/b?x=1"
    std::string caminho;    // target without the query, not decoded
    std::string consulta;   // raw query string, without "?"
    http::Cabecalhos cabecalhos;
    std::string corpo;
    bool https = false;
    int conexao = 0;        // 1-based number of the connection it came on

    std::optional<std::string> cabecalho(std::string_view nome) const { return http::procurar(cabecalhos, nome); }
    // Query parameters, form-decoded ("+" is a space), in order.
    std::vector<std::pair<std::string, std::string>> parametros() const;
    // Value of one parameter, or none.
    std::optional<std::string> parametro(std::string_view nome) const;
};

enum class ModoRange {
    Honrar,   // 206 with Content-Range for "bytes=a-", "bytes=a-b" and "bytes=-n"; 416 past the end
    Ignorar,  // the whole body with status 200
    Recusar,  // 416 whenever a Range is asked
};

// Scripted answer. Body: `corpo`, else `arquivo`'s bytes, else `tamanho_sintetico` bytes
// of the pattern of byte_sintetico().
struct Rota {
    int status = 200;
    http::Cabecalhos cabecalhos{};           // sent as given (Content-Length only if absent here)
    std::string corpo{};
    fs::path arquivo{};
    std::uint64_t tamanho_sintetico = 0;
    // Range handling applies only when `status` is 200.
    ModoRange range = ModoRange::Honrar;
    // Close the connection after this many body bytes (0: right after the headers).
    std::optional<std::uint64_t> cortar_apos{};
    // Close the connection without sending a single byte.
    bool fechar_sem_resposta = false;
    std::chrono::milliseconds espera_antes_cabecalhos{0};
    // Held before the headers until this is set (or the server stops): for a test that must
    // act while the answer is still on its way, however slow the machine.
    std::shared_ptr<const evento::Evento> segurar_ate{};
    std::chrono::milliseconds espera_entre_blocos{0};
    std::size_t bloco = 256 * 1024;
    // Rate limit of this answer, bytes per second (0: none).
    std::uint64_t bytes_por_segundo = 0;
    // No Content-Length: the body ends when the connection closes.
    bool sem_content_length = false;
};

// An answer with status `status` (302 by default) and Location `destino`.
Rota redirecionar(const std::string& destino, int status = 302);
// A JSON answer (Content-Type application/json).
Rota json(const nlohmann::json& corpo, int status = 200);

using Gerador = std::function<Rota(const PedidoRecebido&)>;

// Byte `i` of a synthetic body, and `n` bytes of it from `inicio`.
char byte_sintetico(std::uint64_t i);
std::string corpo_sintetico(std::uint64_t inicio, std::size_t n);

// Test CA and a foreign CA (one that signs nothing the servers present), PEM files made
// once per process in a private temporary folder.
struct Certificados {
    fs::path pasta;
    fs::path ca;           // test CA certificate
    fs::path ca_estranha;  // foreign CA certificate
    // Server certificate (localhost, 127.0.0.1, ::1) signed by the test CA, and its key:
    // for servers that run in another process.
    fs::path servidor;
    fs::path chave_servidor;
};
const Certificados& certificados();

// The shared TLS context trusts the test CA alone from now on.
void confiar_na_ca_de_teste();

class ServidorHttp {
public:
    struct Opcoes {
        bool https = false;
        std::vector<std::string> nomes{};  // extra DNS names of the certificate ("archive.org", "*.archive.org")
        // Sign the certificate with the foreign CA instead of the test CA.
        bool ca_estranha = false;
    };

    ServidorHttp();
    explicit ServidorHttp(Opcoes opcoes);
    ~ServidorHttp();
    ServidorHttp(const ServidorHttp&) = delete;
    ServidorHttp& operator=(const ServidorHttp&) = delete;

    int porta() const;
    bool https() const;
    // "http(s)://<host>:<port>"
    std::string base(const std::string& host = "127.0.0.1") const;
    // base(host) + caminho
    std::string url(const std::string& caminho, const std::string& host = "127.0.0.1") const;
    // "<host>:<port>:127.0.0.1", for Pedido::resolver.
    std::string resolucao(const std::string& host) const;
    // Every request of the process to <host>:<port> reaches this server.
    void atender_nome(const std::string& host) const;
    // Every connection of the process to <host>:<porta> (443 by default: addresses built
    // into the program) reaches this server instead.
    void desviar(const std::string& host, int porta = 443) const;

    void rota(const std::string& caminho, Rota r);
    void rota(const std::string& caminho, std::vector<Rota> sequencia);
    void rota(const std::string& caminho, Gerador gerador);
    void remover_rota(const std::string& caminho);

    std::vector<PedidoRecebido> pedidos() const;
    std::vector<PedidoRecebido> pedidos(const std::string& caminho) const;
    std::size_t contar(const std::string& caminho) const;
    // Body bytes the server has handed to the connections of the requests for `caminho`.
    std::uint64_t corpo_enviado(const std::string& caminho) const;
    void limpar_pedidos();
    // Connections accepted so far.
    int conexoes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::teste
