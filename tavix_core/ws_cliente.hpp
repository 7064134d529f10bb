#pragma once
// The WebSocket transport of online play (RFC 6455, client side): one JSON object per text
// message, answers to the server's pings, keep-alive pings of its own, clean closes.
//
// Two layers:
// - `ConexaoWS`: one connection, from the TCP connect and the opening handshake to the
//   close. It never reconnects. `ws` is accepted only towards this computer (127.0.0.0/8,
//   ::1, localhost): the room service's greeting carries an access token, which must never
//   cross the network in clear text. `wss` uses the process's one TLS context (tls.hpp),
//   with the certificate and the host name checked.
// - `ClienteWS`: the long-lived client. One reader thread ("online-ws") connects, reports
//   its state, hands every received JSON object to the owner, reconnects after a loss with
//   a growing wait (2, 4, 8, 16, 30, 30 ... s; a handshake starts the sequence again) and
//   keeps each connection alive with a ping every 20 s. A connection from which nothing
//   arrived for two ping intervals in a row is taken as lost.
//
// One deadline (10 s for the client) covers the TCP connect, the TLS handshake and the whole
// opening handshake, however slowly the server dribbles its answer; `parar()` also ends a
// connection that is still being opened.
//
// The opening handshake passes only an "HTTP/1.1 101" answer with "Upgrade: websocket", a
// Connection header holding "Upgrade" and the right accept value, naming no extension and no
// subprotocol (the request asks for none); anything else fails with ErroWS "resposta de
// WebSocket inválida" (and, but for the accept value, what was wrong).
//
// The reader fails the connection on what RFC 6455 forbids a server to send: it sends a
// CLOSE with 1002 (protocol error: masked or reserved bits, unknown opcodes, broken
// fragmentation, oversized or fragmented control frames, bad close payloads), 1007 (a text
// message or a close reason that is not UTF-8) or 1009 (above MAX_MSG), then raises ErroWS;
// the client reconnects as after any loss.
//
// Raises: `ConexaoWS` raises `ErroWS` (protocol faults, with their text in Portuguese and in
// the player's language),
// `ErroRedeWS` (the network: refused, unreachable, timed out) and `ErroTLSWS` (the TLS
// handshake or a TLS read). `ClienteWS` never raises for any of them: each becomes the local
// message {"t": "_falha_rede", "detalhe": "<kind>: <text>", "na_lingua": "<text>"} (the
// text as the log reads it, and as the player reads it) and a new attempt.
//
// Sending never waits for the network: after the handshake every frame (the owner's
// messages, pings, the reader's pongs and close replies) goes on one outgoing queue that a
// writer thread of the connection ("online-ws-envio") writes whole, in order. A peer that does
// not take a frame within the send deadline (the keep-alive interval unless the owner sets
// another), or lets MAX_FILA_ENVIO bytes pile up, loses the connection: the socket is shut
// down, which wakes the reader, and the loss is reported as ErroRedeWS "o servidor parou de
// receber o que é enviado". Data left unacknowledged by the peer's TCP for as long
// (TCP_USER_TIMEOUT: a dead network) fails the connection the same way.
//
// Threads: a connection is shared. One thread reads (`receber`); any thread may send
// (`enviar_texto`, `ping`, `fechar`), which only queues. A TLS connection's reads and writes
// take one lock (OpenSSL forbids two threads on one TLS object), each thread waiting for its
// socket with poll() outside it. `fechar` lets the queue out (ESPERA_FECHAR at most) and then
// shuts the socket down; `interromper` shuts it down at once. The descriptor and the TLS
// object are freed only once the object and its writer thread are both done with them.
//
// Cost: masking works byte by byte; TCP_NODELAY is on, so every frame leaves at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/i18n.hpp"

namespace tavix::ws_cliente {

// Opcodes of RFC 6455.
inline constexpr int OP_CONTINUACAO = 0;
inline constexpr int OP_TEXTO = 1;
inline constexpr int OP_BINARIO = 2;
inline constexpr int OP_FECHAR = 8;
inline constexpr int OP_PING = 9;
inline constexpr int OP_PONG = 10;

// The handshake GUID of RFC 6455.
inline constexpr const char* GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Largest payload accepted in one received frame, and in one message joined from fragments.
inline constexpr std::size_t MAX_MSG = 4194304;

// Connect and handshake time-out of the client (seconds: one deadline for both), the
// keep-alive interval, and the first and largest wait between attempts.
inline constexpr double TIMEOUT_CONEXAO = 10.0;
inline constexpr std::chrono::seconds INTERVALO_PING{20};
inline constexpr std::chrono::seconds ESPERA_INICIAL{2};
inline constexpr std::chrono::seconds ESPERA_MAXIMA{30};

// Ping intervals in a row without a byte from the peer after which the connection is lost.
inline constexpr int INTERVALOS_MUDOS = 2;

// Bytes of frames waiting to go out past which the peer counts as not reading.
inline constexpr std::size_t MAX_FILA_ENVIO = 1 << 20;

// Close codes of RFC 6455 sent when the reader fails the connection.
inline constexpr int FECHAR_PROTOCOLO = 1002;
inline constexpr int FECHAR_DADO_INVALIDO = 1007;
inline constexpr int FECHAR_GRANDE_DEMAIS = 1009;

// The state texts reported through ao_estado.
inline constexpr const char* CONECTANDO = "conectando";
inline constexpr const char* CONECTADO = "conectado";
inline constexpr const char* CAIU = "caiu";
inline constexpr const char* PARADO = "parado";

// A protocol fault of the connection; the message is ready to show.
class ErroWS : public Erro {
public:
    using Erro::Erro;
};

// The network failed: name resolution, connect, a time-out, a read or a write.
class ErroRedeWS : public Erro {
public:
    using Erro::Erro;
};

// The TLS handshake (certificate or host name refused included) or a TLS read failed.
class ErroTLSWS : public Erro {
public:
    using Erro::Erro;
};

// "<kind>: <text>" of an error, as the "_falha_rede" message carries it: the kind is the
// class name (ErroWS, ErroRedeWS, ErroTLSWS; "Erro" for anything else).
std::string descrever_falha(const std::exception& e);

// The waits of the client (between attempts and between keep-alive pings). Tests give a
// clock of their own, so a sequence of waits of 2 to 30 s runs at once.
class Relogio {
public:
    virtual ~Relogio() = default;
    // Waits up to `d`; true as soon as `parada` is set, false when `d` passed first.
    virtual bool esperar(const evento::Evento& parada, std::chrono::milliseconds d) = 0;
};

// The real clock: Evento::wait.
std::shared_ptr<Relogio> relogio_real();

// Wakes connections that are still connecting or handshaking: once disparar() ran, every
// wait of such a connection built with it ends at once with ErroRedeWS "interrompido". It
// stays fired. Any thread.
class Interrupcao {
public:
    Interrupcao();
    ~Interrupcao();
    Interrupcao(const Interrupcao&) = delete;
    Interrupcao& operator=(const Interrupcao&) = delete;
    void disparar() noexcept;
    bool disparada() const noexcept;
    int descritor() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// One connection. Construction connects and handshakes; the object is then ready to read
// and write with no time-out. Destruction frees the socket and its TLS object.
class ConexaoWS {
public:
    // `timeout` (seconds) is one deadline for the connect, the TLS handshake and the whole
    // opening handshake. `interrupcao`, when given, ends it early. Raises ErroWS, ErroRedeWS
    // or ErroTLSWS; ErroWS "endereço do serviço inválido: ..." for a URL holding a space or
    // a control character.
    explicit ConexaoWS(const std::string& url, double timeout = TIMEOUT_CONEXAO,
                       std::shared_ptr<Interrupcao> interrupcao = nullptr);
    // The opening handshake over a socket already connected (which the object then owns),
    // with a fixed key: for tests and fuzzing of the reply and frame readers. `url` gives
    // the request target and Host.
    ConexaoWS(int socket_conectado, const std::string& url, const std::string& chave, double timeout);
    ~ConexaoWS();
    ConexaoWS(const ConexaoWS&) = delete;
    ConexaoWS& operator=(const ConexaoWS&) = delete;

    // The text of the next complete data message (binary ones too, decoded as UTF-8 with
    // U+FFFD for invalid bytes; a text message must be valid UTF-8); none when the server
    // closed with a CLOSE frame (after the reply). Answers pings on the way. Raises ErroWS
    // ("conexão fechada", "mensagem grande demais", or a protocol fault after sending the
    // CLOSE with its code), ErroRedeWS and ErroTLSWS. One reading thread at a time.
    std::optional<std::string> receber();
    // Queues one text frame with these UTF-8 bytes; never waits for the network. Raises
    // ErroRedeWS when the connection is closing or lost, or when the peer let MAX_FILA_ENVIO
    // bytes pile up (the connection is then lost).
    void enviar_texto(std::string_view texto);
    // Queues one PING with an empty payload. Raises as enviar_texto.
    void ping();
    // Queues CLOSE 1000; the socket is shut down once the queue went out (ESPERA_FECHAR at
    // most). Never raises nor waits. A reader blocked in receber then wakes with an error.
    void fechar() noexcept;
    // Shuts the socket down without sending anything; never raises.
    void interromper() noexcept;
    // Grows with every byte received after the handshake (the keep-alive watches it).
    std::uint64_t atividade() const noexcept;
    // By when the peer must take each frame from its queuing on (the keep-alive interval
    // unless set); also the TCP_USER_TIMEOUT of the socket. Frames queued later follow it.
    void definir_prazo_envio(std::chrono::milliseconds prazo);
    // Why the writer lost the connection (a frame not taken in time, a network error), in
    // Portuguese and in the player's language; empty while it did not.
    i18n::Frase falha_de_envio() const;

    // The encoded frame `_quadro` sends (FIN set, masked with `mascara`); for tests.
    static std::string quadro(int opcode, std::string_view dados, const unsigned char mascara[4]);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The long-lived client. Callbacks run on the reader thread and must not raise. Each message
// is read through leitura_json (its nesting capped before anything is built) and handed over
// by value, moved: nothing copies it on the way. A message that does not read as a JSON object
// (bad syntax, nested past the cap, a number no double holds) is dropped with one ONLINE log
// line saying why, with a short piece of it.
class ClienteWS {
public:
    using AoMensagem = std::function<void(nlohmann::ordered_json)>;
    using AoEstado = std::function<void(const std::string&)>;
    using AoAbrir = std::function<void()>;

    // Builds the client without connecting. No clock: the real one.
    ClienteWS(std::string url, AoMensagem ao_mensagem, AoEstado ao_estado, AoAbrir ao_abrir,
              std::shared_ptr<Relogio> relogio = nullptr);
    // Stops the client as parar() does, with reconectar off; does not wait for the reader.
    ~ClienteWS();
    ClienteWS(const ClienteWS&) = delete;
    ClienteWS& operator=(const ClienteWS&) = delete;

    // Starts the reader thread (once per object).
    void iniciar();
    // Sets the stop event and closes the current connection, if any. Any thread.
    void parar();
    // Sends the object as one text frame on the current connection (non-ASCII written as
    // UTF-8): queues it, never waiting for the network. False when there is no connection or
    // it is closing or lost (a peer that stopped taking what it is sent included); never
    // raises. Any thread.
    bool enviar(const nlohmann::ordered_json& mensagem);

    const std::string& url() const;
    // The connect and handshake deadline of each attempt, in seconds (tests shorten it).
    // Before iniciar().
    void definir_timeout(double segundos);
    // How long the service may take to take each frame sent (ConexaoWS::definir_prazo_envio)
    // for the connections made from now on; the keep-alive interval by default.
    void definir_prazo_envio(std::chrono::milliseconds prazo);
    // Fails the current connection as a lost one, whatever the peer still sends: it is shut
    // down, "_falha_rede" reports ErroWS `motivo` (its Portuguese form for the log, the other
    // for the player; "conexão encerrada" when empty), and the next attempt follows after the
    // growing wait. Nothing happens without a connection. Any thread; never raises. The owner
    // uses it when the peer keeps a connection open without the greeting its protocol owes.
    void derrubar(const i18n::Frase& motivo);
    // Set it to false before parar() when the client must end rather than reconnect.
    void set_reconectar(bool valor);
    bool reconectar() const;

    struct Estado;

private:
    std::shared_ptr<Estado> e_;
};

namespace detail {

// The parts of a ws/wss URL the handshake uses.
struct Url {
    std::string esquema;  // lower case
    std::string host;     // without brackets
    int porta = 0;        // given or default (443 wss, 80 ws)
    bool porta_dada = false;
    std::string alvo;     // request target: path ("/" when empty), "?" and the query
    std::string host_cabecalho;  // Host value
};

// Splits the URL; raises ErroWS "esquema inválido: <scheme>" for another scheme,
// "ws só é aceito neste computador; use wss" for ws to a host that is not loopback, and
// "endereço do serviço inválido: espaço ou caractere de controle" when any byte is a space,
// a control character or DEL (it would end up in the request line and add headers).
Url dividir_url(const std::string& url);

// True for 127.0.0.0/8, ::1 and "localhost" (any case).
bool host_local(const std::string& host);

// A close code a peer may send: 1000-1003, 1007-1014, 3000-4999.
bool codigo_de_fechamento_valido(int codigo);

// Base64(SHA-1(chave + GUID)).
std::string aceite_esperado(const std::string& chave);

}  // namespace detail

}  // namespace tavix::ws_cliente
