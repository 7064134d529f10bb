#pragma once
// The one HTTP(S) client of the core, over libcurl with OpenSSL.
//
// Every request of the core goes through here: link proxy, downloads and their probes,
// remote ZIP sizing, telemetry, the members' catalogue. What it guarantees:
//  - HTTPS is verified through the shared TLS context (tls::context()): certificate chain
//    against the program's CA bundle and host-name check; nothing can turn that off.
//  - The time-out applies to the connect (TLS handshake included) and to each wait for
//    data (no byte for that long), never to the transfer as a whole, so a 40 GB download
//    is never cut for taking long.
//  - Redirects (301, 302, 303, 307, 308) are followed here, at most 10 in a row, and only
//    to http and https addresses. Every request header (the byte range included) goes
//    along to the new address, except the headers of `por_destino`, which are computed
//    again for each address (account-session headers that only some hosts may see).
//  - The status and headers of the answer are known before the first body byte, and the
//    body can be streamed in blocks to a callback that may stop the transfer.
//  - An HTTP status of 400 or more raises ErroStatus carrying the status as a number; a
//    transport failure raises ErroRede with its kind and its cause in the player's language.
//
// Thread-safe: each call uses its own libcurl handle; any thread may call at any time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"

namespace tavix::http {

inline constexpr int MAX_REDIRECIONAMENTOS = 10;
inline constexpr std::chrono::seconds TIMEOUT_PADRAO{60};
// Most body bytes executar() keeps in memory unless the request says otherwise (64 MiB).
inline constexpr std::size_t LIMITE_CORPO_PADRAO = std::size_t{64} << 20;

// Header list in the order given; names compare without letter case.
using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

// Value of the first header called `nome` (letter case ignored), or none.
std::optional<std::string> procurar(const Cabecalhos& cabecalhos, std::string_view nome);

// Standard reason phrase of an HTTP status ("Not Found" for 404), "" when unknown.
std::string frase_de_status(int status);

// One request. Only `url` is required.
struct Pedido {
    std::string metodo = "GET";  // "GET", "HEAD" or "POST" (any other token is sent as is)
    std::string url;
    Cabecalhos cabecalhos;       // sent on every hop, redirects included
    // "Range: bytes=<inicio>-" or, with range_fim, "bytes=<inicio>-<fim>" (inclusive).
    std::optional<std::uint64_t> range_inicio;
    std::optional<std::uint64_t> range_fim;
    std::string corpo;           // request body (POST)
    // Limit on the connect and on each wait for data.
    std::chrono::milliseconds timeout = TIMEOUT_PADRAO;
    bool seguir_redirecionamentos = true;
    int max_redirecionamentos = MAX_REDIRECIONAMENTOS;
    // True: a redirect from an https address to a plain http one raises ErroRede
    // Redirecionamento before the new address is asked for anything (downloads that bring
    // programs set it, so nobody on the path can swap the program).
    bool recusar_https_para_http = false;
    // Headers computed for each address the request reaches (the first and every redirect
    // target); their result is sent to that address only.
    std::function<Cabecalhos(const std::string& url)> por_destino;
    // Extra name resolutions for this request, libcurl's CURLOPT_RESOLVE form
    // "host:port:address".
    std::vector<std::string> resolver;
    // True: an HTTP status of 400 or more is returned in Resposta instead of raised.
    bool aceitar_erro_http = false;
    // executar(): a body longer than this stops the transfer with ErroRede Excesso (a
    // lying or broken server cannot fill the memory). Streamed bodies are not limited.
    std::size_t limite_corpo = LIMITE_CORPO_PADRAO;
    // Asked every INTERVALO_INTERROMPER at most while the request runs (connecting, waiting
    // for the answer, receiving it, on every redirect hop), on the calling thread: true stops
    // it at once with ErroRede Abortada. For a request that must end when something else
    // happens, however slowly the server answers (the time-out alone lets a server that
    // trickles a byte now and then hold it for ever).
    std::function<bool()> interromper;
};

// Longest a request with Pedido::interromper goes without asking it.
inline constexpr std::chrono::milliseconds INTERVALO_INTERROMPER{50};

// The final answer (after redirects).
struct Resposta {
    int status = 0;
    std::string url;             // address that gave this answer
    Cabecalhos cabecalhos;       // headers of this answer, in arrival order
    std::string corpo;           // body; empty for transmitir() and HEAD

    std::optional<std::string> cabecalho(std::string_view nome) const {
        return procurar(cabecalhos, nome);
    }
};

// Base of this module's failures.
class ErroHttp : public Erro {
public:
    using Erro::Erro;
};

// The server answered with a status of 400 or more.
// what() = "HTTP Error <code>: <reason phrase>". url() is the address without its query
// and fragment, so no key in a query string reaches a log through the error.
class ErroStatus : public ErroHttp {
public:
    ErroStatus(int status, std::string url, Cabecalhos cabecalhos, std::string corpo);
    int status() const { return status_; }
    const std::string& url() const { return url_; }
    const Cabecalhos& cabecalhos() const { return cabecalhos_; }
    // First 64 KiB of the error body.
    const std::string& corpo() const { return corpo_; }

private:
    int status_;
    std::string url_;
    Cabecalhos cabecalhos_;
    std::string corpo_;
};

// Kind of a transport failure.
enum class Falha {
    Tempo,             // time-out (see ErroRede::conectado for the phase)
    Resolucao,         // host name not resolved
    Recusada,          // connection refused or host unreachable
    Tls,               // TLS failure other than the certificate
    Certificado,       // certificate or host name not accepted
    Conexao,           // connection closed or reset before or during the answer
    Protocolo,         // malformed HTTP exchange
    Redirecionamento,  // too many redirects, or a redirect to a scheme other than http(s)
    Abortada,          // a callback returned false
    Excesso,           // the body passed Pedido::limite_corpo
    Outra,
};

// The transfer failed below HTTP. A failure of the transfer library reads, for the player
// (na_lingua()), as its cause in their language ("connection refused", "timed out", "server
// not found (unknown name)", "no route to the server (no network?)"); what() is the cause in
// Portuguese followed by the library's own text in parentheses, for the log.
class ErroRede : public ErroHttp {
public:
    ErroRede(Falha tipo, std::string mensagem, bool conectado, int codigo_curl = 0)
        : ErroHttp(std::move(mensagem)), tipo_(tipo), conectado_(conectado), codigo_curl_(codigo_curl) {}
    ErroRede(Falha tipo, const i18n::Frase& mensagem, bool conectado, int codigo_curl = 0)
        : ErroHttp(mensagem), tipo_(tipo), conectado_(conectado), codigo_curl_(codigo_curl) {}
    Falha tipo() const { return tipo_; }
    // True when the connection (TLS included) was set up before the failure: a time-out
    // with conectado() false happened while connecting; with true, while waiting for or
    // reading the answer.
    bool conectado() const { return conectado_; }
    int codigo_curl() const { return codigo_curl_; }

private:
    Falha tipo_;
    bool conectado_;
    int codigo_curl_;
};

// Called once with the final answer's status and headers, before any body byte (also
// when the body is empty). Return false to stop the transfer (ErroRede Abortada).
using AoCabecalhos = std::function<bool(const Resposta&)>;
// Called with each block of the body as it arrives (blocks of up to 512 KiB). Return
// false to stop the transfer (ErroRede Abortada). An exception thrown by either callback
// stops the transfer and leaves transmitir() unchanged.
using AoDados = std::function<bool(std::string_view bloco)>;

// Performs the request and keeps the whole body in Resposta::corpo.
Resposta executar(const Pedido& pedido);

// Performs the request and streams the body to `ao_dados`. For a status of 400 or more
// the callbacks are not called and ErroStatus is raised (unless aceitar_erro_http).
Resposta transmitir(const Pedido& pedido, const AoCabecalhos& ao_cabecalhos, const AoDados& ao_dados);

// Shorthands.
Resposta get(const std::string& url, const Cabecalhos& cabecalhos = {},
             std::chrono::milliseconds timeout = TIMEOUT_PADRAO);
Resposta head(const std::string& url, const Cabecalhos& cabecalhos = {},
              std::chrono::milliseconds timeout = TIMEOUT_PADRAO);
// POST with Content-Type "application/json" and the compact JSON text as the body.
Resposta post_json(const std::string& url, const nlohmann::json& corpo, const Cabecalhos& cabecalhos = {},
                   std::chrono::milliseconds timeout = TIMEOUT_PADRAO);

// Form encoding of one value for a query string: space becomes "+", every byte other
// than letters, digits and "_.-~" becomes %XX.
std::string codificar_form(std::string_view valor);
// "k1=v1&k2=v2" in the order given.
std::string consulta(const std::vector<std::pair<std::string, std::string>>& parametros);
// Percent-decoding ("+" stays "+").
std::string decodificar_url(std::string_view texto);

// Host part of an absolute http(s) URL, lower-cased, without port and brackets; "" when
// the URL has none.
std::string host_de(std::string_view url);

namespace detail {
// The cause of a failed transfer from libcurl's code (CURLcode) and the system's error number
// of the connect (0 when none), in Portuguese and in the player's language.
i18n::Frase causa_da_falha(int codigo_curl, long erro_do_sistema);
// Resolutions added to every request of the process ("host:port:address"). Only tests
// use this, to bring outside host names to their loopback servers.
void fixar_resolucao(const std::string& entrada);
// Connections to one host and port go to another, libcurl's CURLOPT_CONNECT_TO form
// "host:port:connect-to-host:connect-to-port" (the URL, Host header and certificate check
// keep the original name). Tests only, for addresses built in with the default port.
void fixar_desvio(const std::string& entrada);
// Forgets both lists.
void limpar_resolucoes();
}  // namespace detail

}  // namespace tavix::http
