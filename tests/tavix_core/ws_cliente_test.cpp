// The WebSocket client against the room service's stand-in, an independent RFC 6455 server
// in its own process (conforming modes) or a raw socket player (what a conforming server
// never sends).
// main: _Exit
#include "tavix_core/ws_cliente.hpp"
#include "tavix_core/i18n.hpp"

#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/rede.hpp"
#include "tavix_core/tls.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using teste::ServicoSalas;
using ws_cliente::ClienteWS;
using ws_cliente::ConexaoWS;
using ws_cliente::ErroWS;

using Modo = ServicoSalas::Modo;

class WsCliente : public teste::InstalacaoTemporaria {};

// What the owner's callbacks saw, in order.
struct Registro {
    // Guards the lists and the counter, because the callbacks may run on another thread than the
    // test's. A test that reads the lists directly has to take it too.
    std::mutex m;
    std::condition_variable cv;
    // Grows for the whole life of the client and is not cleared between connections. A second
    // connection is therefore awaited as the second "conectado", not as a new first one.
    std::vector<std::string> estados;
    std::vector<nlohmann::ordered_json> mensagens;
    int aberturas = 0;

    // The returned function keeps a pointer to this object, so a Registro has to be declared
    // before the client that uses it; it is then destroyed after the client. The same goes for the
    // two functions below.
    ClienteWS::AoMensagem ao_mensagem() {
        return [this](const nlohmann::ordered_json& j) {
            std::lock_guard<std::mutex> g(m);
            mensagens.push_back(j);
            cv.notify_all();
        };
    }
    ClienteWS::AoEstado ao_estado() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            estados.push_back(s);
            cv.notify_all();
        };
    }
    // The inner block lets go of the mutex before extra runs. A std::mutex cannot be locked twice
    // by one thread, so an extra that called back into this object would otherwise hang.
    ClienteWS::AoAbrir ao_abrir(std::function<void()> extra = {}) {
        return [this, extra] {
            {
                std::lock_guard<std::mutex> g(m);
                ++aberturas;
                cv.notify_all();
            }
            if (extra) extra();
        };
    }
    // Counts since the start, not the present state. A result of 0 says no more than that the
    // state has not been seen so far, so tests ask after something later has already been
    // observed.
    int contar_estado(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(std::count(estados.begin(), estados.end(), s));
    }
    // Returns at once when the state was already recorded, so a callback that ran before the call
    // is not missed. The limit is real time even when the client itself runs on a manual clock.
    bool esperar_estado(const std::string& s, int vezes = 1, std::chrono::milliseconds limite = 15s) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limite, [&] { return std::count(estados.begin(), estados.end(), s) >= vezes; });
    }
    // Gives the first message of that type since the start, which may be an old one, or nullopt
    // when the limit passes. Reading "t" with a default needs a JSON object, which holds because
    // the client drops everything else before the owner sees it.
    std::optional<nlohmann::ordered_json> esperar_msg(const std::string& t, std::chrono::milliseconds limite = 15s) {
        std::unique_lock<std::mutex> l(m);
        std::optional<nlohmann::ordered_json> r;
        cv.wait_for(l, limite, [&] {
            for (const auto& j : mensagens)
                if (j.value("t", "") == t) {
                    r = j;
                    return true;
                }
            return false;
        });
        return r;
    }
    // n is a total since the start, so a loop waiting for one more message each round has to pass
    // a growing number.
    bool esperar_msgs(const std::string& t, std::size_t n, std::chrono::milliseconds limite = 15s) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limite, [&] {
            return static_cast<std::size_t>(std::count_if(mensagens.begin(), mensagens.end(), [&](const auto& j) {
                       return j.value("t", "") == t;
                   })) >= n;
        });
    }
    // Returns copies, so the caller can index the result while the client goes on adding messages.
    std::vector<nlohmann::ordered_json> msgs(const std::string& t) {
        std::lock_guard<std::mutex> g(m);
        std::vector<nlohmann::ordered_json> r;
        for (const auto& j : mensagens)
            if (j.value("t", "") == t) r.push_back(j);
        return r;
    }
    std::vector<std::string> copia_estados() {
        std::lock_guard<std::mutex> g(m);
        return estados;
    }
};

// One step of the raw service's script: the status line to answer with and what to do about the
// accept value. "certo" sends the right one, "errado" a wrong one and "nenhum" leaves it out. The
// service works it out itself, since the key differs in each request.
json resposta(const std::string& status = "HTTP/1.1 101 Switching Protocols", const std::string& aceite = "certo") {
    return {{"responder", status}, {"aceite", aceite}};
}

// Turns a failure into one comparable string, and gives an empty one when f returns normally.
// ErroWS gets its prefix here; network and TLS failures are not of that type and come from
// descrever_falha with their own names, as in "ErroRedeWS: tempo esgotado".
std::string erro_de(const std::function<void()>& f) {
    try {
        f();
    } catch (const ErroWS& e) {
        return std::string("ErroWS: ") + e.what();
    } catch (const std::exception& e) {
        return ws_cliente::descrever_falha(e);
    }
    return "";
}

// Two lower-case digits for each byte, high half first, to match the form in which the service
// reports the payload it received. It allows a 64 KiB frame to be compared without sending its
// text back.
std::string sha1_hex(const std::string& s) {
    unsigned char h[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : h) {
        r.push_back(d[c >> 4]);
        r.push_back(d[c & 15]);
    }
    return r;
}

// ---------------------------------------------------------------- URL and handshake

TEST(WsUrl, TargetHostHeaderAndPortFollowTheUrl) {
    struct Caso {
        const char* url;
        int porta;
        const char* host;
        const char* alvo;
    };
    // The port is left out of the Host value when it is the scheme's default, even if the URL
    // spells it out: wss with :443 gives the bare name, while :8443 stays. Host names are lowered,
    // an IPv6 address keeps its brackets, and the target loses its fragment but keeps an empty
    // query. A query without a path gets a slash, so "?q=1" becomes "/?q=1".
    for (const Caso& c : std::vector<Caso>{
             {"wss://Sala.Exemplo.org/online/ws", 443, "sala.exemplo.org", "/online/ws"},
             {"ws://127.0.0.1:8080", 8080, "127.0.0.1:8080", "/"},
             {"wss://sala.exemplo.org:443/x", 443, "sala.exemplo.org", "/x"},
             {"ws://localhost:80?q=1", 80, "localhost", "/?q=1"},
             {"ws://LOCALHOST/a?b=c&d=%20e#frag", 80, "localhost", "/a?b=c&d=%20e"},
             {"wss://sala.exemplo.org:8443/p?", 8443, "sala.exemplo.org:8443", "/p?"},
             {"ws://[::1]:9000/", 9000, "[::1]:9000", "/"},
             {"ws://127.9.8.7/", 80, "127.9.8.7", "/"},
         }) {
        SCOPED_TRACE(c.url);
        const auto u = ws_cliente::detail::dividir_url(c.url);
        EXPECT_EQ(u.porta, c.porta);
        EXPECT_EQ(u.host_cabecalho, c.host);
        EXPECT_EQ(u.alvo, c.alvo);
    }
    for (const auto& [url, texto] : std::vector<std::pair<std::string, std::string>>{
             {"http://sala.exemplo.org/", "ErroWS: esquema inválido: http"},
             {"HTTPS://sala.exemplo.org/", "ErroWS: esquema inválido: https"},
             {"sala.exemplo.org", "ErroWS: esquema inválido: "},
             {"ws://sala.exemplo.org/online/ws", "ErroWS: ws só é aceito neste computador; use wss"},
             {"ws://10.0.0.1:8080/", "ErroWS: ws só é aceito neste computador; use wss"},
             {"ws://[2001:db8::1]/", "ErroWS: ws só é aceito neste computador; use wss"},
             // Bytes that would land in the request line as they are: a CR LF adds headers.
             {"ws://127.0.0.1:8080/a b", "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
             {"ws://127.0.0.1:8080/ws?x=1\r\nX-Injetado: 1", "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
             {"wss://sala.exemplo.org/ws?\x01", "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
             {"wss://sala.exemplo.org/ws\x7f", "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
             {"wss://sala.exemplo.org\n/ws", "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
             {std::string("wss://sala.exemplo.org/ws?\0x", 28), "ErroWS: endereço do serviço inválido: espaço ou caractere de controle"},
         }) {
        SCOPED_TRACE(url);
        EXPECT_EQ(erro_de([&, url = url] { ws_cliente::detail::dividir_url(url); }), texto);
    }
}

std::atomic<int> resolucoes{0};
// Has the shape of getaddrinfo and answers every lookup with "name not known", so while it is
// installed a lookup is counted and no real one is made.
int resolvedor_contador(const char*, const char*, const addrinfo*, addrinfo**) {
    ++resolucoes;
    return EAI_NONAME;
}

TEST_F(WsCliente, PlainWsToAnotherMachineFailsBeforeAnySocket) {
    // The resolver is shared by the whole process. The checks that follow are all EXPECT, which do
    // not leave the test, so the line that puts the original back is reached even when one fails.
    auto original = rede::detail::trocar_resolvedor(&resolvedor_contador);
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(erro_de([] { ConexaoWS c("ws://sala.exemplo.org:8080/online/ws"); }),
              "ErroWS: ws só é aceito neste computador; use wss");
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
    EXPECT_EQ(resolucoes.load(), 0) << "nem o nome foi resolvido";
    rede::detail::trocar_resolvedor(original);
}

TEST_F(WsCliente, RequestIsExactlyTheSevenLinesAndEachKeyIsNew) {
    ServicoSalas srv({.modo = Modo::Cru});
    // One script is queued for the two connections of the loop, so the test relies on the service
    // using its last script again.
    srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({json::array({resposta()})})}});
    const std::string porta = std::to_string(srv.porta());
    std::set<std::string> chaves;
    for (int i = 1; i <= 2; ++i) {
        ConexaoWS c("ws://127.0.0.1:" + porta + "/online/ws?sala=ABC&x=%C3%A7");
        // The last argument picks the connection, counted from 1. Without it the second round
        // would read the first request again and find the same key.
        auto pedido = srv.esperar_evento("pedido", 10s, i);
        ASSERT_TRUE(pedido);
        const std::string bruto = (*pedido)["bruto"];
        const auto k = bruto.find("Sec-WebSocket-Key: ");
        ASSERT_NE(k, std::string::npos);
        // "Sec-WebSocket-Key: " is 19 characters long, so the key starts at k + 19 and runs to the
        // end of that line. It is cut out of the request because it is random and cannot be
        // written into the expected text.
        const std::string chave = bruto.substr(k + 19, bruto.find("\r\n", k) - k - 19);
        // Comparing the whole request fixes the order of the headers and leaves no room for an
        // extra one. The target must go out as written, with %C3%A7 neither decoded nor encoded a
        // second time.
        EXPECT_EQ(bruto, "GET /online/ws?sala=ABC&x=%C3%A7 HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" + porta + "\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Key: " + chave + "\r\n"
                         "Sec-WebSocket-Version: 13\r\n"
                         "User-Agent: TAVIX-Client/2.0\r\n\r\n");
        unsigned char bruto16[32];
        ASSERT_EQ(chave.size(), 24u);
        // EVP_DecodeBlock counts the padding as data: 24 characters give 24 / 4 * 3 = 18 bytes, of
        // which 16 are the key and 2 stand for the "==" at the end.
        EXPECT_EQ(EVP_DecodeBlock(bruto16, reinterpret_cast<const unsigned char*>(chave.data()), 24), 18);  // 16 + padding
        chaves.insert(chave);
    }
    EXPECT_EQ(chaves.size(), 2u);
}

TEST_F(WsCliente, TheConformingServerAcceptsTheHandshakeAndTheFrames) {
    ServicoSalas srv;
    ConexaoWS c(srv.url("/online/ws?v=2"));
    auto con = srv.esperar_evento("conexao");
    ASSERT_TRUE(con);
    EXPECT_EQ((*con)["caminho"], "/online/ws?v=2");
    c.enviar_texto("{\"t\":\"ola\"}");
    c.ping();
    auto m = srv.esperar_evento("mensagem");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["texto"], "{\"t\":\"ola\"}");
    c.fechar();
    auto f = srv.esperar_evento("fechado");
    ASSERT_TRUE(f);
    // fechar() ends with a closing frame that carries 1000, the code for a normal close, rather
    // than just dropping the socket.
    EXPECT_EQ((*f)["codigo"], 1000);
    // The service reports as "falha" what it objects to, so an empty list means that the text, the
    // ping and the close were all accepted as sent.
    EXPECT_TRUE(srv.eventos("falha").empty());
}

TEST_F(WsCliente, HandshakeFailuresCarryTheirTexts) {
    ServicoSalas srv({.modo = Modo::Cru});
    struct Caso {
        const char* nome;
        json passos;
        std::string esperado;
    };
    // Each entry is the script of one connection, used in the order of the table. The prefix
    // "HTTP/1.1 403 " has 13 characters, so a long status line is expected to keep TRECHO_LOG
    // characters in all before the ellipsis. A status line without a reason phrase is accepted,
    // and a header that grows to 70000 bytes is given up before its end arrives.
    const std::vector<Caso> casos = {
        {"aceite errado", json::array({resposta("HTTP/1.1 101 Switching Protocols", "errado")}),
         "ErroWS: resposta de WebSocket inválida"},
        {"sem aceite", json::array({resposta("HTTP/1.1 101 Switching Protocols", "nenhum")}),
         "ErroWS: resposta de WebSocket inválida"},
        {"só 101", json::array({resposta("HTTP/1.1 101")}), ""},
        {"403", json::array({resposta("HTTP/1.1 403 Forbidden", "nenhum")}),
         "ErroWS: servidor recusou o WebSocket: HTTP/1.1 403 Forbidden"},
        // The status line goes to the player's screen and the log: only the short piece every
        // value from the service is cut to, whatever the server sends.
        {"403 enorme", json::array({resposta("HTTP/1.1 403 " + std::string(5000, 'x'), "nenhum")}),
         "ErroWS: servidor recusou o WebSocket: HTTP/1.1 403 " + std::string(online::TRECHO_LOG - 13, 'x') + "…"},
        {"101 enorme de HTTP/1.0", json::array({resposta("HTTP/1.0 101 " + std::string(5000, 'x'), "nenhum")}),
         "ErroWS: resposta de WebSocket inválida: HTTP/1.0 101 " + std::string(online::TRECHO_LOG - 13, 'x') + "…"},
        {"fechou no aperto", json::array({{{"bruto", "HTTP/1.1 101 Switch"}}, {{"fechar", true}}}),
         "ErroWS: conexão fechada no aperto de mão"},
        {"cabeçalho enorme",
         json::array({{{"bruto", "HTTP/1.1 101 Switching Protocols\r\nX-Longo: "}}, {{"repetir", "a"}, {"vezes", 70000}}}),
         "ErroWS: cabeçalho grande demais"},
    };
    json roteiros = json::array();
    for (const auto& c : casos) roteiros.push_back(c.passos);
    // Has to be queued last: scripts are handed out in order, and the connection that expects
    // silence is opened after the loop.
    roteiros.push_back(json::array({{{"silencio", true}}}));
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(erro_de([&] { ConexaoWS x(srv.url("/")); }), c.esperado);
    }
    // A server that accepts and stays silent: the handshake's own time-out.
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(erro_de([&] { ConexaoWS x(srv.url("/"), 0.5); }), "ErroRedeWS: tempo esgotado");
    const auto passou = std::chrono::steady_clock::now() - inicio;
    // The lower bound sits a little under the 0.5 s limit to allow for timer rounding. The upper
    // one shows that the value passed in was used and not a longer default.
    EXPECT_GE(passou, 450ms);
    EXPECT_LT(passou, 3s);
}

// A 101 answer is taken only as RFC 6455 has a client check it: HTTP/1.1, "Upgrade:
// websocket", "Connection" holding "Upgrade", and no extension or subprotocol, since the
// request names none. Each case has the right accept value.
TEST_F(WsCliente, A101AnswerIsCheckedAsTheClientMust) {
    ServicoSalas srv({.modo = Modo::Cru});
    // Upgrade and Connection lines of the answer, then any other lines.
    const auto com = [](std::vector<std::string> linhas, const std::string& status = "HTTP/1.1 101 Switching Protocols") {
        return json::array({{{"responder", status}, {"aceite", "certo"}, {"minimo", true}, {"extra", linhas}}});
    };
    const std::vector<std::string> padrao = {"Upgrade: websocket", "Connection: Upgrade"};
    // Copies the two good lines and appends the extra ones, so the added header is the single
    // reason such an answer can be refused.
    const auto mais = [&](std::vector<std::string> extra) {
        auto l = padrao;
        l.insert(l.end(), extra.begin(), extra.end());
        return l;
    };
    struct Caso {
        const char* nome;
        json passos;
        std::string esperado;
    };
    const std::string ruim = "ErroWS: resposta de WebSocket inválida: ";
    // Upgrade has to be websocket alone, so "websocket, h2c" is refused, while Connection is read
    // as a list and passes as long as one item is Upgrade in any case. An extension or subprotocol
    // header fails when it names something and passes when empty.
    const std::vector<Caso> casos = {
        {"sem Upgrade", com({"Connection: Upgrade"}), ruim + "Upgrade ausente"},
        {"Upgrade vazio", com({"Upgrade: ", "Connection: Upgrade"}), ruim + "Upgrade ausente"},
        {"Upgrade h2c", com({"Upgrade: h2c", "Connection: Upgrade"}), ruim + "Upgrade h2c"},
        {"Upgrade com h2c junto", com({"Upgrade: websocket, h2c", "Connection: Upgrade"}), ruim + "Upgrade websocket, h2c"},
        {"sem Connection", com({"Upgrade: websocket"}), ruim + "Connection sem Upgrade"},
        {"Connection keep-alive", com({"Upgrade: websocket", "Connection: keep-alive"}), ruim + "Connection sem Upgrade"},
        {"HTTP/1.0", com(padrao, "HTTP/1.0 101 Switching Protocols"), ruim + "HTTP/1.0 101 Switching Protocols"},
        {"extensão", com(mais({"Sec-WebSocket-Extensions: permessage-deflate"})),
         ruim + "extensão não pedida permessage-deflate"},
        {"subprotocolo", com(mais({"Sec-WebSocket-Protocol: chat"})), ruim + "subprotocolo não pedido chat"},
        // What RFC 6455 lets through: any case, token lists, empty header values.
        {"maiúsculas e listas", com({"upgrade: WebSocket", "CONNECTION: keep-alive, upgrade"}), ""},
        {"cabeçalhos vazios", com(mais({"Sec-WebSocket-Extensions:", "Sec-WebSocket-Protocol: "})), ""},
    };
    json roteiros = json::array();
    for (const auto& c : casos) roteiros.push_back(c.passos);
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        EXPECT_EQ(erro_de([&] { ConexaoWS x(srv.url("/")); }), c.esperado);
    }
}

// A bad address or a malformed handshake reaches the online page's lock panel in the
// player's language; what() keeps the Portuguese of the log, and what the server or the
// setting wrote comes as it is inside the sentence.
TEST_F(WsCliente, AddressAndHandshakeFailuresReadInThePlayersLanguage) {
    // The language is a setting of the whole process. The destructor puts Portuguese back on every
    // way out of the scope, so the next case and the next test start from the same language. The
    // object must stay alive until para_o_jogador has been called.
    struct Lingua {
        Lingua(const char* l) { i18n::set_language(l); }
        ~Lingua() { i18n::set_language("pt"); }
    };
    ServicoSalas srv({.modo = Modo::Cru});
    const auto com = [](std::vector<std::string> linhas) {
        return json::array({{{"responder", "HTTP/1.1 101 Switching Protocols"}, {"aceite", "certo"}, {"minimo", true}, {"extra", linhas}}});
    };
    struct Caso {
        std::string url;  // empty: the service's next script
        json passos;
        std::string pt, en, es;
    };
    // The first text is what what() must return whatever language is set, and the other two are
    // what the player reads. Pieces that come from outside, such as "99999" or "HTTP/1.0 101
    // Mudando", are the same in all three.
    const std::vector<Caso> casos = {
        {"http://sala.exemplo.org/", {}, "esquema inválido: http", "scheme not valid: http", "esquema no válido: http"},
        {"wss://sala.exemplo.org:99999/", {}, "porta inválida: 99999", "port not valid: 99999", "puerto no válido: 99999"},
        {"wss://[::1/", {}, "endereço inválido: wss://[::1", "address not valid: wss://[::1", "dirección no válida: wss://[::1"},
        {"wss:///ws", {}, "endereço sem servidor: wss://", "address without a server: wss://", "dirección sin servidor: wss://"},
        {"ws://sala.exemplo.org/", {}, "ws só é aceito neste computador; use wss", "ws is only accepted on this computer; use wss",
         "ws solo se acepta en este ordenador; use wss"},
        {"ws://127.0.0.1/a b", {}, "endereço do serviço inválido: espaço ou caractere de controle",
         "the service's address is not valid: a space or a control character",
         "dirección del servicio no válida: espacio o carácter de control"},
        {"", json::array({{{"bruto", "HTTP/1.1 101 Switch"}}, {{"fechar", true}}}), "conexão fechada no aperto de mão",
         "connection closed during the handshake", "conexión cerrada durante el saludo"},
        {"", json::array({resposta("HTTP/1.1 101 Switching Protocols", "errado")}), "resposta de WebSocket inválida",
         "WebSocket answer not valid", "respuesta de WebSocket no válida"},
        {"", com({"Connection: Upgrade"}), "resposta de WebSocket inválida: Upgrade ausente",
         "WebSocket answer not valid: Upgrade missing", "respuesta de WebSocket no válida: Upgrade ausente"},
        {"", com({"Upgrade: websocket"}), "resposta de WebSocket inválida: Connection sem Upgrade",
         "WebSocket answer not valid: Connection without Upgrade", "respuesta de WebSocket no válida: Connection sin Upgrade"},
        {"", com({"Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Protocol: chat"}),
         "resposta de WebSocket inválida: subprotocolo não pedido chat", "WebSocket answer not valid: subprotocol not asked for chat",
         "respuesta de WebSocket no válida: subprotocolo no pedido chat"},
        {"", json::array({resposta("HTTP/1.0 101 Mudando")}), "resposta de WebSocket inválida: HTTP/1.0 101 Mudando",
         "WebSocket answer not valid: HTTP/1.0 101 Mudando", "respuesta de WebSocket no válida: HTTP/1.0 101 Mudando"},
    };
    json roteiros = json::array();
    // Each case that goes through the service is queued twice because it is run once in English
    // and once in Spanish. With a single copy the Spanish round would receive the next case's
    // answer.
    for (const auto& c : casos)
        if (c.url.empty())
            for (int i = 0; i < 2; ++i) roteiros.push_back(c.passos);
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            SCOPED_TRACE(c.url + " " + c.pt + " " + lingua);
            const Lingua em(lingua);
            try {
                if (c.url.empty()) {
                    ConexaoWS x(srv.url("/"));
                } else {
                    ConexaoWS x(c.url);
                }
                // Reached when the constructor returns normally. Without it a case that stopped
                // failing would go unnoticed, since the checks are inside the handler.
                ADD_FAILURE() << "no failure";
            } catch (const ErroWS& e) {
                EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(para_o_jogador(e), esperado);
            }
        }
    }
}

TEST_F(WsCliente, UntrustedCertificateIsATlsError) {
    ServicoSalas srv({.modo = Modo::Wss});
    tls::detail::usar_bundle(teste::certificados().ca_estranha);
    const std::string e = erro_de([&] { ConexaoWS c(srv.url("/online/ws")); });
    // rfind with start position 0 can match at the beginning only, so this is a test of the
    // prefix. The reason that follows it is not compared.
    EXPECT_EQ(e.rfind("ErroTLSWS: certificado recusado: ", 0), 0u) << e;
    // The same service is then reached with the test authority in place, which shows that the
    // refusal came from the list of trusted authorities and not from the service.
    teste::confiar_na_ca_de_teste();
    ConexaoWS ok(srv.url("/online/ws"));
    ok.enviar_texto("{\"t\":\"x\"}");
    EXPECT_TRUE(srv.esperar_evento("mensagem"));
}

// ---------------------------------------------------------------- frames

TEST_F(WsCliente, SentFramesUseTheRightLengthFormAndANewMaskEachTime) {
    ServicoSalas srv({.modo = Modo::Cru});
    srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({json::array({resposta()})})}});
    ConexaoWS c(srv.url("/"));
    // The sizes stand on both sides of each change of form. 125 is the last length that fits in
    // the 7-bit field, 126 the first to need 16 bits, 65535 the last to fit there and 65536 the
    // first to need 64. The empty text is a valid frame too.
    const std::vector<std::pair<std::size_t, int>> casos = {{125, 7}, {126, 16}, {65535, 16}, {65536, 64}, {0, 7}};
    for (const auto& [n, forma] : casos) c.enviar_texto(std::string(n, 'x'));
    std::set<std::string> mascaras;
    // The service reports frames from its own process, so they have to be awaited before the list
    // is read.
    ASSERT_TRUE(srv.esperar_contagem("quadro", casos.size()));
    const auto quadros = srv.eventos("quadro");
    ASSERT_EQ(quadros.size(), casos.size());
    for (std::size_t i = 0; i < casos.size(); ++i) {
        SCOPED_TRACE(casos[i].first);
        EXPECT_EQ(quadros[i]["tamanho"], casos[i].first);
        EXPECT_EQ(quadros[i]["forma"], casos[i].second);
        EXPECT_EQ(quadros[i]["op"], 1);
        EXPECT_TRUE(quadros[i]["fin"].get<bool>());
        EXPECT_TRUE(quadros[i]["mascarado"].get<bool>());
        EXPECT_EQ(quadros[i]["sha1"], sha1_hex(std::string(casos[i].first, 'x')));
        mascaras.insert(quadros[i]["mascara"].get<std::string>());
    }
    // Masks are random, so one chance repeat is tolerated: five frames must show at least four
    // different masks. A fixed mask would give a single one.
    EXPECT_GE(mascaras.size(), casos.size() - 1) << "as máscaras se repetem";
}

TEST_F(WsCliente, ReceivedFramesPingsFragmentsAndLimits) {
    ServicoSalas srv({.modo = Modo::Cru});
    // One connection plays the whole list, so each later check depends on the client having got
    // through the earlier frames. A ping comes before the first message, a pong falls between two
    // fragments, and the last two texts are exactly 4 MiB and one byte more.
    const json passos = json::array({
        resposta(),
        {{"quadro", {{"op", 9}, {"hex", "010203"}}}},
        // "é" cut between two fragments: only the whole message must be UTF-8.
        {{"quadro", {{"op", 1}, {"fin", false}, {"hex", "7b2274223a22c3"}}}},
        {{"quadro", {{"op", 0}, {"hex", "a9227d"}}}},
        {{"quadro", {{"op", 1}, {"fin", false}, {"texto", "{\"t\":"}}}},
        {{"quadro", {{"op", 10}, {"texto", "pong no meio"}}}},
        {{"quadro", {{"op", 0}, {"texto", "\"juntado\"}"}}}},
        {{"quadro", {{"op", 2}, {"hex", "7b2274223a2262227dff"}}}},
        {{"quadro", {{"op", 1}, {"tamanho", 4194304}}}},
        {{"quadro", {{"op", 1}, {"tamanho", 4194305}}}},
    });
    srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({passos})}});
    ConexaoWS c(srv.url("/"));
    // The ping in front is answered inside this call and not returned, so the first result is
    // already the joined text. The pong between the next two fragments likewise neither ends that
    // message nor shows up in it.
    EXPECT_EQ(c.receber(), "{\"t\":\"é\"}");
    EXPECT_EQ(c.receber(), "{\"t\":\"juntado\"}");
    EXPECT_EQ(c.receber(), "{\"t\":\"b\"}\xEF\xBF\xBD");  // binary as text, the bad byte replaced
    auto grande = c.receber();
    ASSERT_TRUE(grande);
    EXPECT_EQ(grande->size(), ws_cliente::MAX_MSG);
    EXPECT_EQ(erro_de([&] { c.receber(); }), "ErroWS: mensagem grande demais");
    // The pong went out during receber(), as a side effect. It has to repeat the three bytes of
    // the ping and be masked, like every frame a client sends.
    auto pong = srv.esperar([](const json& e) { return e.value("evento", "") == "quadro" && e["op"] == 10; });
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["hex"], "010203");
    EXPECT_TRUE((*pong)["mascarado"].get<bool>());
}

TEST_F(WsCliente, CloseIsAnsweredWithItsCodeAndACutStreamIsAnError) {
    ServicoSalas srv({.modo = Modo::Cru});
    // Three connections with one script each. The first closes in order with 03e9, which is 1001.
    // The second announces 300 bytes, is cut after 60 and ends. The third sends fragments of 3 MiB
    // and 2 MiB, each below the limit but 5 MiB together.
    srv.comando({{"cmd", "roteiro"},
                 {"roteiros", json::array({
                                  json::array({resposta(), {{"quadro", {{"op", 8}, {"hex", "03e9"}}}}}),
                                  json::array({resposta(), {{"quadro", {{"op", 1}, {"tamanho", 300}, {"cortar", 60}}}},
                                               {{"fechar", true}}}),
                                  json::array({resposta(), {{"quadro", {{"op", 1}, {"fin", false}, {"tamanho", 3145728}, {"json", false}}}},
                                               {{"quadro", {{"op", 0}, {"tamanho", 2097152}, {"json", false}}}}}),
                              })}});
    {
        ConexaoWS c(srv.url("/"));
        // An orderly close is an empty result, not an exception; the cut stream below throws. The
        // client relies on the same difference to tell a close from a network failure.
        EXPECT_EQ(c.receber(), std::nullopt);
        auto q = srv.esperar([](const json& e) { return e.value("evento", "") == "quadro" && e["op"] == 8; });
        ASSERT_TRUE(q);
        EXPECT_EQ((*q)["hex"], "03e9");
    }
    {
        ConexaoWS c(srv.url("/"));
        EXPECT_EQ(erro_de([&] { c.receber(); }), "ErroWS: conexão fechada");
    }
    {
        // Fragments joined past 4 MiB: refused like one frame that large.
        ConexaoWS c(srv.url("/"));
        EXPECT_EQ(erro_de([&] { c.receber(); }), "ErroWS: mensagem grande demais");
    }
}

// ---------------------------------------------------------------- client

TEST_F(WsCliente, ClientSendsUtf8InOrderDropsNonObjectsAndGetsItsWelcome) {
    ServicoSalas srv;
    srv.comando({{"cmd", "responder"}, {"a", "ola"}, {"com", {{"t", "bem_vindo"}, {"apelido", "Zé"}}}});
    Registro r;
    // The opening callback needs the client, which is still being constructed when the callback is
    // handed over. The pointer is filled in before iniciar(), and the callback does not run until
    // a connection has opened.
    ClienteWS* cli = nullptr;
    ClienteWS c(srv.url("/online/ws"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir([&] {
        nlohmann::ordered_json ola;
        ola["t"] = "ola";
        ola["token"] = "abc";
        // Sending must already work while the opening callback runs, because the owner introduces
        // itself there and the welcome depends on it.
        EXPECT_TRUE(cli->enviar(ola));
    }));
    cli = &c;
    nlohmann::ordered_json chat;
    chat["t"] = "chat";
    chat["texto"] = "olá, ação 🎮";
    // A message given before there is a connection is refused, not kept for later: it must not
    // reach the service ahead of the greeting.
    EXPECT_FALSE(c.enviar(chat)) << "antes do primeiro aperto de mão";
    c.iniciar();
    auto bem = r.esperar_msg("bem_vindo");
    ASSERT_TRUE(bem);
    EXPECT_EQ((*bem)["apelido"], "Zé");
    EXPECT_TRUE(c.enviar(chat));
    auto m = srv.esperar([](const json& e) { return e.value("evento", "") == "mensagem" && e["texto"].get<std::string>().find("chat") != std::string::npos; });
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["texto"], "{\"t\":\"chat\",\"texto\":\"olá, ação 🎮\"}");

    // These four messages must be dropped, and a good one in fragments follows them on the same
    // connection. Since frames are handled in order, its arrival proves that the bad ones were
    // dealt with, without any fixed pause.
    srv.comando({{"cmd", "enviar"}, {"texto", "[1,2,3]"}});
    srv.comando({{"cmd", "enviar"}, {"texto", "isto não é JSON"}});
    // Nested 100,000 deep (about 200 KB), and a number no double holds.
    srv.comando({{"cmd", "enviar"},
                 {"texto", "{\"t\":\"fundo\",\"d\":" + std::string(100000, '[') + std::string(100000, ']') + "}"}});
    srv.comando({{"cmd", "enviar"}, {"texto", "{\"t\":\"pong\",\"ts\":1e400}"}});
    srv.comando({{"cmd", "fragmentos"}, {"partes", json::array({"{\"t\":\"fra", "gmentado\",\"n\":", "1}"})}});
    auto f = r.esperar_msg("fragmentado");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["n"], 1);
    {
        std::lock_guard<std::mutex> g(r.m);
        // The two are the welcome and the fragmented message.
        EXPECT_EQ(r.mensagens.size(), 2u) << "o array, o texto solto, o aninhado e o número não chegam ao dono";
    }
    // Each dropped with its own log line: why, and a short piece of it.
    const std::string registro = teste::ler_arquivo(paths::LOG_FILE);
    for (const char* linha : {"mensagem recusada (não é um objeto): [1,2,3]",
                              "mensagem recusada ([json.exception.parse_error.101] parse error at line 1, column 1",
                              "mensagem recusada (aninhado além de 64 níveis): {\"t\":\"fundo\",\"d\":[[[",
                              "mensagem recusada ([json.exception.out_of_range.406] number overflow parsing '1e400'): "
                              "{\"t\":\"pong\",\"ts\":1e400}"})
        EXPECT_NE(registro.find(linha), std::string::npos) << linha << "\n" << registro;
    // Still the first connection: bad content costs the message, not the connection, unlike the
    // broken frames tested further down.
    EXPECT_EQ(srv.eventos("conexao").size(), 1u);
    EXPECT_EQ(r.contar_estado("caiu"), 0);
    // Reconnection is turned off before stopping, so that the end of this connection cannot start
    // another attempt while the test is finishing.
    c.set_reconectar(false);
    c.parar();
    EXPECT_TRUE(r.esperar_estado("parado"));
}

TEST_F(WsCliente, ServerCloseGoesThroughCaiuWithoutNetworkFailure) {
    ServicoSalas srv;
    // With this clock the client's pauses end when the test moves the time on. The tests first
    // wait until the client has asked for a pause, which also shows how long a pause it wanted,
    // and then advance.
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    srv.comando({{"cmd", "fechar"}, {"codigo", 1001}});
    auto f = srv.esperar_evento("fechado");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["codigo"], 1001) << "a resposta repete o código do servidor";
    ASSERT_TRUE(r.esperar_estado("caiu"));
    ASSERT_TRUE(relogio->esperar_pedido(2s));
    relogio->avancar(2s);
    ASSERT_TRUE(r.esperar_estado("conectado", 2));
    // A close announced by the service is a normal end, so the owner sees "caiu" without a
    // "_falha_rede" message. A connection that is simply cut does produce one.
    EXPECT_TRUE(r.msgs("_falha_rede").empty());
    EXPECT_TRUE(srv.esperar_contagem("conexao", 2));
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
    const auto estados = r.copia_estados();
    ASSERT_GE(estados.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{estados.begin(), estados.begin() + 4}),
              (std::vector<std::string>{"conectando", "conectado", "caiu", "conectando"}));
}

TEST_F(WsCliente, WaitsGrowToThirtySecondsAndAHandshakeResetsThem) {
    ServicoSalas srv({.modo = Modo::Cru});
    const json recusa = json::array({resposta("HTTP/1.1 403 Forbidden", "nenhum")});
    // Six refusals let the pause grow to its limit, the seventh connection opens and drops after
    // 0.2 s, and the eighth stays open.
    srv.comando({{"cmd", "roteiro"},
                 {"roteiros", json::array({recusa, recusa, recusa, recusa, recusa, recusa,
                                           json::array({resposta(), {{"esperar", 0.2}}, {{"fechar", true}}}),
                                           json::array({resposta()})})}});
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    nlohmann::ordered_json x = {{"t", "x"}};
    c.iniciar();
    // Round i waits for the i-th pause to be requested before advancing. 30 s is enough to end the
    // longest of them, so one step is sufficient in each round.
    for (std::size_t i = 1; i <= 6; ++i) {
        ASSERT_TRUE(relogio->esperar_pedidos(i));
        EXPECT_FALSE(c.enviar(x)) << "entre conexões";
        relogio->avancar(30s);
    }
    {
        auto esperas = relogio->pedidos();
        ASSERT_GE(esperas.size(), 6u);
        esperas.resize(6);
        // The pause doubles from 2 s up to 16 s; the next doubling would be 32 s and is held at 30
        // s.
        EXPECT_EQ(esperas, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    }
    ASSERT_TRUE(r.esperar_estado("conectado"));
    // After the handshake the connection drops: the sequence starts again at 2 s.
    ASSERT_TRUE(r.esperar_estado("caiu", 7));
    // The second request for 2 s is the one that matters, since the first belongs to the very
    // first refusal.
    ASSERT_TRUE(relogio->esperar_pedido(2s, 2));
    auto p = relogio->pedidos();
    // An open connection also asks the clock for its 20 s ping interval, so the requests after the
    // sixth are counted by value and not by position. The clock is not moved again, hence exactly
    // one pause of 2 s and none of 4 s.
    EXPECT_EQ(std::count(p.begin() + 6, p.end(), 2000ms), 1);
    EXPECT_EQ(std::count(p.begin() + 6, p.end(), 4000ms), 0);
    const auto falhas = r.msgs("_falha_rede");
    ASSERT_GE(falhas.size(), 7u);
    EXPECT_EQ(falhas[0]["detalhe"], "ErroWS: servidor recusou o WebSocket: HTTP/1.1 403 Forbidden");
    EXPECT_EQ(falhas[6]["detalhe"], "ErroWS: conexão fechada");
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

TEST_F(WsCliente, BadSchemeAndTooLargeMessagesAreRetried) {
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c("http://sala.exemplo.org/online/ws", r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    c.iniciar();
    // An address that cannot work is treated like any failed attempt: no state ends the client for
    // good, and the pauses grow as usual.
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(relogio->esperar_pedidos(i));
        relogio->avancar(30s);
    }
    // The next attempt may already be waiting again: compare the first three waits.
    auto esperas = relogio->pedidos();
    ASSERT_GE(esperas.size(), 3u);
    esperas.resize(3);
    EXPECT_EQ(esperas, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
    ASSERT_TRUE(r.esperar_msg("_falha_rede"));
    EXPECT_EQ(r.msgs("_falha_rede")[0]["detalhe"], "ErroWS: esquema inválido: http");
    EXPECT_EQ(r.contar_estado("conectado"), 0);
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));

    ServicoSalas srv({.modo = Modo::Cru});
    // The announced size is one byte above the 4 MiB limit. The handshake before it succeeded, so
    // the following pause is 2 s again, and the second script lets the new connection stay.
    srv.comando({{"cmd", "roteiro"},
                 {"roteiros", json::array({json::array({resposta(), {{"quadro", {{"op", 1}, {"tamanho", 4194305}}}}}),
                                           json::array({resposta()})})}});
    auto relogio2 = std::make_shared<teste::RelogioManual>();
    Registro r2;
    ClienteWS c2(srv.url("/"), r2.ao_mensagem(), r2.ao_estado(), r2.ao_abrir(), relogio2);
    c2.iniciar();
    auto f = r2.esperar_msg("_falha_rede");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["detalhe"], "ErroWS: mensagem grande demais");
    ASSERT_TRUE(r2.esperar_estado("caiu"));
    ASSERT_TRUE(relogio2->esperar_pedido(2s));
    relogio2->avancar(2s);
    ASSERT_TRUE(r2.esperar_estado("conectado", 2));
    c2.set_reconectar(false);
    c2.parar();
    ASSERT_TRUE(r2.esperar_estado("parado"));
}

TEST_F(WsCliente, TheFirstWaitIsTwoRealSeconds) {
    ServicoSalas srv;
    Registro r;
    // No clock is passed, so the real one is used. This ties the 2 s that the manual clock tests
    // compare to actual elapsed time.
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir());
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    // Cuts the connection without a closing frame, which is why one "_falha_rede" is expected
    // further down.
    srv.comando({{"cmd", "derrubar"}});
    ASSERT_TRUE(r.esperar_estado("caiu"));
    const auto caiu = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.esperar_estado("conectando", 2));
    const auto passou = std::chrono::steady_clock::now() - caiu;
    // The measurement starts when the test has seen "caiu", slightly after the client began its
    // pause, so it may come out a little under 2 s.
    EXPECT_GE(passou, 1900ms);
    EXPECT_LT(passou, 3s);
    ASSERT_TRUE(r.esperar_estado("conectado", 2));
    EXPECT_EQ(r.msgs("_falha_rede").size(), 1u);
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

TEST_F(WsCliente, KeepAlivePingsEveryTwentySecondsWhileThePeerSpeaks) {
    ServicoSalas srv({.modo = Modo::Cru});
    srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({json::array({resposta()})})}});
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    for (int i = 1; i <= 3; ++i) {
        // In round i the i-th interval has been requested and i - 1 pings have gone out. Moving
        // the clock by 20 s must produce exactly the next one: an empty, masked frame with opcode
        // 9.
        ASSERT_TRUE(relogio->esperar_pedidos(static_cast<std::size_t>(i)));
        EXPECT_EQ(relogio->pedidos().back(), 20s);
        EXPECT_TRUE(srv.eventos("quadro").size() == static_cast<std::size_t>(i - 1));
        relogio->avancar(20s);
        ASSERT_TRUE(srv.esperar_contagem("quadro", static_cast<std::size_t>(i)));
        const auto q = srv.eventos("quadro").back();
        EXPECT_EQ(q["op"], 9);
        EXPECT_EQ(q["tamanho"], 0);
        EXPECT_TRUE(q["mascarado"].get<bool>());
        // One message from the peer in each interval keeps the connection.
        srv.comando({{"cmd", "cru"}, {"passos", json::array({{{"quadro", {{"op", 1}, {"texto", "{\"t\":\"vivo\"}"}}}}})}});
        // The message has to have reached the client before the clock moves again. Otherwise the
        // next interval could count as silent, and two silent ones in a row lose the connection.
        ASSERT_TRUE(r.esperar_msgs("vivo", static_cast<std::size_t>(i)));
    }
    EXPECT_EQ(r.contar_estado("caiu"), 0);
    EXPECT_TRUE(r.msgs("_falha_rede").empty());
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

TEST_F(WsCliente, APeerSilentForTwoPingIntervalsIsLostAndReconnected) {
    ServicoSalas srv({.modo = Modo::Cru});
    srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({json::array({resposta()})})}});
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    ASSERT_TRUE(relogio->esperar_pedidos(1));
    // At 20 s without a word from the service the client sends a ping and waits on. At 40 s, still
    // with nothing received, it gives the connection up instead of sending a second ping.
    relogio->avancar(20s);
    ASSERT_TRUE(srv.esperar_contagem("quadro", 1)) << "o primeiro intervalo mudo ainda leva um ping";
    EXPECT_EQ(srv.eventos("quadro").back()["op"], 9);
    EXPECT_EQ(r.contar_estado("caiu"), 0);
    // The second interval must have been requested before the clock is moved, so that the advance
    // counts towards it.
    ASSERT_TRUE(relogio->esperar_pedidos(2));
    relogio->avancar(20s);
    auto f = r.esperar_msg("_falha_rede");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["detalhe"], "ErroWS: servidor sem resposta");
    ASSERT_TRUE(srv.esperar_evento("fim", 10s, 1)) << "o socket mudo foi fechado";
    ASSERT_TRUE(r.esperar_estado("caiu"));
    ASSERT_TRUE(relogio->esperar_pedido(2s));
    relogio->avancar(2s);
    ASSERT_TRUE(r.esperar_estado("conectado", 2));
    EXPECT_TRUE(srv.esperar_contagem("conexao", 2));
    EXPECT_EQ(srv.eventos("quadro").size(), 1u) << "nenhum segundo ping na conexão muda";
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

// A service that stops reading its socket and keeps the connection open: no send ever waits
// for it. What it does not take within the send deadline (what the owner sends), or a pile of
// MAX_FILA_ENVIO bytes (the reader's pongs to its flood of pings), loses the connection, and
// the client connects again as after any loss.
TEST_F(WsCliente, AServiceThatStopsReadingIsALostConnectionAndNoSendWaits) {
    struct Caso {
        const char* nome;
        std::chrono::milliseconds prazo;
        int mensagens;  // of 64 KiB, sent by the owner
        int pings;      // sent by the service
        std::chrono::milliseconds antes_de;  // the loss comes within this of the last send
    };
    // The two cases separate the two limits. In the first, 15 messages of 64 KiB run into a
    // deadline of 1.5 s. In the second the deadline is 60 s but the loss must come within 5 s, so
    // it can only be due to the amount of pongs waiting for 50000 pings.
    for (const Caso& caso : {Caso{"prazo", 1500ms, 15, 0, 1500ms + 3s}, Caso{"fila cheia", 60s, 0, 50000, 5s}}) {
        SCOPED_TRACE(caso.nome);
        // A small window: the service's buffers take little once it stops reading.
        ServicoSalas srv({.rcvbuf = 4096});
        Registro r;
        ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir());
        c.definir_prazo_envio(caso.prazo);
        c.iniciar();
        ASSERT_TRUE(r.esperar_estado("conectado"));
        ASSERT_TRUE(srv.esperar_evento("conexao"));
        // Dropped by the service after 30 s: a client that waits for it fails the checks
        // below instead of waiting for ever.
        ASSERT_TRUE(srv.comando({{"cmd", "parar_leitura"}, {"segundos", 30}}));
        if (caso.pings > 0) {
            ASSERT_TRUE(srv.comando({{"cmd", "pings"}, {"quantos", caso.pings}}));
        }

        // Built once outside the loop, so that the measured time is that of enviar() and not of
        // filling the text.
        const nlohmann::ordered_json grande{{"t", "grande"}, {"d", std::string(64 * 1024, 'a')}};
        auto mais_lento = 0ms;
        for (int i = 0; i < caso.mensagens; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_TRUE(c.enviar(grande)) << i;
            // The slowest single send is kept, not the average: one call that blocked would
            // disappear among fourteen quick ones.
            mais_lento = std::max(mais_lento, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - t0));
        }
        const auto enviado = std::chrono::steady_clock::now();
        EXPECT_LT(mais_lento, 100ms) << "a send waited for the service";

        auto f = r.esperar_msg("_falha_rede", caso.antes_de);
        ASSERT_TRUE(f) << "the connection was not taken as lost";
        const auto perdida = std::chrono::steady_clock::now() - enviado;
        EXPECT_EQ((*f)["detalhe"], "ErroRedeWS: o servidor parou de receber o que é enviado");
        if (caso.pings == 0) {
            // The time is taken after the last send, later than the frames were queued, so it can
            // come out somewhat shorter than the deadline.
            EXPECT_GE(perdida, caso.prazo - 200ms) << "lost before its deadline";
        }
        // Meanwhile sends only answer that the connection is gone, at once.
        const auto t0 = std::chrono::steady_clock::now();
        // The result is left unchecked and only the time matters: with the connection gone, the
        // call must still return at once.
        c.enviar(grande);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
        ASSERT_TRUE(r.esperar_estado("caiu"));
        // The first wait is 2 real seconds; the next attempt connects.
        ASSERT_TRUE(r.esperar_estado("conectado", 2));
        EXPECT_TRUE(srv.esperar_contagem("conexao", 2));
        c.set_reconectar(false);
        c.parar();
        ASSERT_TRUE(r.esperar_estado("parado"));
    }
}

// The writer's own deadline, where the kernel has no say (a local socket pair whose far end
// answered the handshake and then reads nothing): the sends return at once, the frame that
// cannot go out by its deadline loses the connection, and the blocked reader wakes.
TEST_F(WsCliente, AFrameNotTakenByItsDeadlineLosesTheConnection) {
    // par[0] goes to the connection and par[1] plays the service. The test keeps par[1] open and
    // unread, and closes that end alone.
    int par[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par), 0);
    // A fixed key, passed to the constructor as well, makes it possible to work out the accept
    // value before the connection exists.
    const std::string chave = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::string resposta_101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " + ws_cliente::detail::aceite_esperado(chave) + "\r\n\r\n";
    // The answer is placed in the socket first because the constructor performs the handshake and
    // waits for it. No other thread is playing the service, so the other order would end in a
    // time-out.
    ASSERT_EQ(::send(par[1], resposta_101.data(), resposta_101.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(resposta_101.size()));
    auto c = std::make_shared<ConexaoWS>(par[0], "ws://127.0.0.1:8080/", chave, 5.0);
    c->definir_prazo_envio(500ms);
    std::atomic<bool> leitor_acordou{false};
    // Blocks in receber() while the main thread sends. It has to be woken by the failure of the
    // writer, and it sees a closed connection, while the sender is told the actual reason.
    std::thread leitor([&] {
        EXPECT_EQ(erro_de([&] { c->receber(); }), "ErroWS: conexão fechada");
        leitor_acordou = true;
    });
    // Far more than the pair's buffers hold, below what the queue takes.
    const std::string bloco(64 * 1024, 'x');
    const auto t0 = std::chrono::steady_clock::now();
    // 12 blocks of 64 KiB make 768 KiB, queued in one go.
    for (int i = 0; i < 12; ++i) c->enviar_texto(bloco);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "a send waited for the peer";
    // Right after the sends the deadline has not passed yet, so there must be no failure. This
    // separates a late frame from a send refused outright.
    EXPECT_EQ(c->falha_de_envio().pt, "");
    // Looks every 20 ms for at most 2 s, so a failure that does not come makes the checks below
    // fail instead of hanging the test.
    for (int i = 0; i < 100 && c->falha_de_envio().pt.empty(); ++i) std::this_thread::sleep_for(20ms);
    const auto perdida = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(c->falha_de_envio().pt, "o servidor parou de receber o que é enviado");
    EXPECT_GE(perdida, 450ms);
    EXPECT_LT(perdida, 1500ms);
    EXPECT_EQ(erro_de([&] { c->enviar_texto("{}"); }), "ErroRedeWS: o servidor parou de receber o que é enviado");
    // The join comes before par[1] is closed. In the other order the closing far end could wake
    // the reader, and the test would no longer show that the connection did it.
    leitor.join();
    EXPECT_TRUE(leitor_acordou);
    ::close(par[1]);
}

// What RFC 6455 forbids a server to send fails the connection with the matching close code,
// and the client reconnects as after any loss.
TEST_F(WsCliente, MalformedFramesCloseWithTheirCodeAndReconnect) {
    struct Caso {
        const char* nome;
        std::vector<json> quadros;  // not a json: {one} would be an array or a copy depending on the compiler
        int codigo;
        std::string detalhe;
    };
    auto q = [](json campos) { return json{{"quadro", std::move(campos)}}; };
    // Close codes are in hexadecimal: 03ed is 1005, 03e7 is 999, 0bb7 is 2999 and 1388 is 5000. In
    // rsv, 4 is RSV1 and 1 is RSV3. 252 hex digits make 126 bytes, one more than a control frame
    // may hold. "eda080" encodes a surrogate, which UTF-8 does not allow, and a final "c3"
    // announces a byte that does not come. Broken text closes with 1007, excessive size with 1009
    // and the rest with 1002.
    const std::vector<Caso> casos = {
        {"mascarado", {q({{"op", 1}, {"texto", "{\"t\":\"x\"}"}, {"mascara", true}})}, 1002, "quadro mascarado do servidor"},
        {"RSV1", {q({{"op", 1}, {"texto", "{\"t\":\"x\"}"}, {"rsv", 4}})}, 1002, "bits reservados num quadro sem extensão"},
        {"RSV3 num ping", {q({{"op", 9}, {"rsv", 1}})}, 1002, "bits reservados num quadro sem extensão"},
        {"opcode reservado", {q({{"op", 3}, {"texto", "x"}})}, 1002, "opcode desconhecido: 3"},
        {"opcode de controle reservado", {q({{"op", 11}})}, 1002, "opcode desconhecido: 11"},
        {"texto não UTF-8", {q({{"op", 1}, {"hex", "7b2274223a2262227dff"}})}, 1007, "texto que não é UTF-8"},
        {"surrogate em UTF-8", {q({{"op", 1}, {"hex", "22eda080"}})}, 1007, "texto que não é UTF-8"},
        {"sequência cortada no fim", {q({{"op", 1}, {"fin", false}, {"hex", "22"}}), q({{"op", 0}, {"hex", "c3"}})},
         1007, "texto que não é UTF-8"},
        {"continuação sem início", {q({{"op", 0}, {"texto", "{}"}})}, 1002, "continuação sem mensagem"},
        {"texto novo no meio", {q({{"op", 1}, {"fin", false}, {"texto", "{"}}), q({{"op", 1}, {"texto", "}"}})},
         1002, "mensagem nova no meio de uma fragmentada"},
        {"binário novo no meio", {q({{"op", 2}, {"fin", false}, {"texto", "{"}}), q({{"op", 2}, {"texto", "}"}})},
         1002, "mensagem nova no meio de uma fragmentada"},
        {"ping de 126 bytes", {q({{"op", 9}, {"hex", std::string(252, 'a')}})}, 1002, "quadro de controle grande demais"},
        {"ping sem FIN", {q({{"op", 9}, {"fin", false}})}, 1002, "quadro de controle fragmentado"},
        {"close de 1 byte", {q({{"op", 8}, {"hex", "03"}})}, 1002, "fechamento com um byte só"},
        {"close 1005", {q({{"op", 8}, {"hex", "03ed"}})}, 1002, "código de fechamento inválido: 1005"},
        {"close 999", {q({{"op", 8}, {"hex", "03e7"}})}, 1002, "código de fechamento inválido: 999"},
        {"close 2999", {q({{"op", 8}, {"hex", "0bb7"}})}, 1002, "código de fechamento inválido: 2999"},
        {"close 5000", {q({{"op", 8}, {"hex", "1388"}})}, 1002, "código de fechamento inválido: 5000"},
        {"motivo não UTF-8", {q({{"op", 8}, {"hex", "03e8ff"}})}, 1007, "motivo de fechamento que não é UTF-8"},
        {"quadro acima de 4 MiB", {q({{"op", 2}, {"tamanho", 4194305}, {"json", false}})}, 1009, "mensagem grande demais"},
    };
    // One script per case, each opening with a good handshake so that the frame alone is at fault.
    // The extra script at the end stays open and lets the client finish connected.
    json roteiros = json::array();
    for (const auto& c : casos) {
        json passos = json::array({resposta()});
        for (const auto& x : c.quadros) passos.push_back(x);
        roteiros.push_back(passos);
    }
    roteiros.push_back(json::array({resposta()}));
    ServicoSalas srv({.modo = Modo::Cru});
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    c.iniciar();
    for (std::size_t i = 0; i < casos.size(); ++i) {
        SCOPED_TRACE(casos[i].nome);
        const int n = static_cast<int>(i) + 1;
        // Looks for the closing frame of connection n in particular, since the events of the
        // earlier connections are still in the list.
        auto fecho = srv.esperar([n](const json& e) {
            return e.value("evento", "") == "quadro" && e["n"] == n && e["op"] == 8;
        });
        ASSERT_TRUE(fecho);
        const std::string hex = (*fecho)["hex"];
        // Four digits are two bytes: the code with no reason text. Read in base 16, "03ea" gives
        // 1002.
        ASSERT_EQ(hex.size(), 4u);
        EXPECT_EQ(std::stoi(hex, nullptr, 16), casos[i].codigo);
        EXPECT_TRUE(srv.esperar_evento("fim", 10s, n)) << "o cliente fechou o socket";
        ASSERT_TRUE(r.esperar_msgs("_falha_rede", i + 1));
        EXPECT_EQ(r.msgs("_falha_rede")[i]["detalhe"], "ErroWS: " + casos[i].detalhe);
        // Each connection opened before it failed, so the pause is 2 s every time and does not
        // grow from one case to the next.
        ASSERT_TRUE(r.esperar_estado("caiu", n));
        // The wait before reconnecting (2 s after a connection that opened), not the keep-alive's
        // 20 s wait, which the connection's own thread may have asked for first.
        ASSERT_TRUE(relogio->esperar_pedido(2s, i + 1));
        relogio->avancar(30s);
    }
    ASSERT_TRUE(r.esperar_estado("conectado", static_cast<int>(casos.size()) + 1)) << "a reconexão depois do último";
    // The service reports the connection on its own output, which may come after the client
    // already saw the handshake's answer.
    EXPECT_TRUE(srv.esperar_contagem("conexao", casos.size() + 1));
    EXPECT_EQ(srv.eventos("conexao").size(), casos.size() + 1);
    {
        std::lock_guard<std::mutex> g(r.m);
        // The owner's list holds one "_falha_rede" per case, and those account for its whole size.
        EXPECT_EQ(r.mensagens.size(), casos.size())
            << "nada dos quadros inválidos chegou ao dono: " << nlohmann::ordered_json(r.mensagens).dump();
    }
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

// What the server sends against the protocol, and the connection's own failures, read in the
// player's language on the screen; what() and the log keep the Portuguese.
TEST_F(WsCliente, ProtocolAndOwnFailuresReadInThePlayersLanguage) {
    struct Lingua {
        Lingua(const char* l) { i18n::set_language(l); }
        ~Lingua() { i18n::set_language("pt"); }
    };
    struct Caso {
        json quadro;
        std::string pt, en, es;
    };
    // The number in a message, such as opcode 3 or close code 5000, comes after the translated
    // sentence and is the same in each language.
    const std::vector<Caso> casos = {
        {{{"op", 1}, {"texto", "{}"}, {"mascara", true}}, "quadro mascarado do servidor", "masked frame from the server",
         "trama enmascarada del servidor"},
        {{{"op", 1}, {"texto", "{}"}, {"rsv", 4}}, "bits reservados num quadro sem extensão",
         "reserved bits in a frame without an extension", "bits reservados en una trama sin extensión"},
        {{{"op", 3}, {"texto", "x"}}, "opcode desconhecido: 3", "unknown opcode: 3", "opcode desconocido: 3"},
        {{{"op", 9}, {"fin", false}}, "quadro de controle fragmentado", "fragmented control frame",
         "trama de control fragmentada"},
        {{{"op", 8}, {"hex", "1388"}}, "código de fechamento inválido: 5000", "close code not valid: 5000",
         "código de cierre no válido: 5000"},
        {{{"op", 1}, {"hex", "7b7dff"}}, "texto que não é UTF-8", "text that is not UTF-8", "texto que no es UTF-8"},
    };
    json roteiros = json::array();
    // Again two copies of each script, one for the English round and one for the Spanish.
    for (const auto& c : casos)
        for (int i = 0; i < 2; ++i) roteiros.push_back(json::array({resposta(), {{"quadro", c.quadro}}}));
    ServicoSalas srv({.modo = Modo::Cru});
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            SCOPED_TRACE(c.pt + " " + lingua);
            const Lingua em(lingua);
            ConexaoWS x(srv.url("/"));
            try {
                x.receber();
                ADD_FAILURE() << "no failure";
            } catch (const ErroWS& e) {
                EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(para_o_jogador(e), esperado);
            }
        }
    }

    // A connection stopped before it began, and a client that finds no descriptor left.
    const std::string sem_descritor = std::strerror(EMFILE);
    for (const auto& [lingua, interrompido, eventfd] :
         {std::tuple{"en", "interrupted", "eventfd failed: "}, std::tuple{"es", "interrumpido", "eventfd falló: "}}) {
        SCOPED_TRACE(lingua);
        const Lingua em(lingua);
        auto parada = std::make_shared<ws_cliente::Interrupcao>();
        // Fired before the connection is built, so the constructor has to notice it at the start
        // and give up, with no script left for this attempt in the service.
        parada->disparar();
        try {
            ConexaoWS x(srv.url("/"), 5.0, parada);
            ADD_FAILURE() << "no failure";
        } catch (const ws_cliente::ErroRedeWS& e) {
            EXPECT_STREQ(e.what(), "interrompido");
            EXPECT_EQ(para_o_jogador(e), interrompido);
        }
        rlimit antes{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
        // No new descriptor at all (those open stay usable), whatever other threads close meanwhile.
        rlimit pouco = antes;
        // Only the soft limit is lowered. The hard limit stays, which lets the process raise the
        // soft one back without special rights.
        pouco.rlim_cur = 0;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &pouco), 0);
        // The texts are stored here and compared after the limit is restored. While it is at zero
        // nothing in the process can open a file or a socket, not even to report a failed check.
        std::string pt, na_lingua;
        try {
            // The client needs an eventfd from the moment it is constructed, so the failure comes
            // here, without iniciar() having been called.
            ClienteWS c(srv.url("/"), nullptr, nullptr, nullptr);
        } catch (const ws_cliente::ErroRedeWS& e) {
            pt = e.what();
            na_lingua = para_o_jogador(e);
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &antes), 0);
        EXPECT_EQ(pt, "eventfd: " + sem_descritor);
        EXPECT_EQ(na_lingua, eventfd + sem_descritor);
    }
}

TEST_F(WsCliente, PeerCloseCodesThatAreAllowedAreEchoed) {
    ServicoSalas srv({.modo = Modo::Cru});
    json roteiros = json::array();
    const std::vector<std::string> codigos = {"03e8", "03f3", "0bb8", "1387", "03e9c3a9"};  // 1000 1011 3000 4999, 1001 "é"
    for (const auto& h : codigos) roteiros.push_back(json::array({resposta(), {{"quadro", {{"op", 8}, {"hex", h}}}}}));
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", roteiros}}));
    for (std::size_t i = 0; i < codigos.size(); ++i) {
        SCOPED_TRACE(codigos[i]);
        ConexaoWS c(srv.url("/"));
        // 3000 and 4999 are the ends of the range left to applications; 2999 and 5000, just
        // outside it, are refused in the table of malformed frames. An allowed code ends the
        // reading with an empty result.
        EXPECT_EQ(c.receber(), std::nullopt);
        const int n = static_cast<int>(i) + 1;
        auto q = srv.esperar([n](const json& e) { return e.value("evento", "") == "quadro" && e["n"] == n && e["op"] == 8; });
        ASSERT_TRUE(q);
        // The first four digits are the code. The last entry also carries a reason, and the answer
        // must repeat the 1001 without it.
        EXPECT_EQ((*q)["hex"], codigos[i].substr(0, 4));
    }
}

// One header byte every 0.2 s: each read alone would be quick, the whole handshake is not.
json gotejar(const std::string& texto, double passo) {
    // Sending a byte and pausing alternate, so the script lasts about the number of characters
    // times passo.
    json passos = json::array();
    for (char ch : texto) {
        passos.push_back({{"bruto", std::string(1, ch)}});
        passos.push_back({{"esperar", passo}});
    }
    return passos;
}

TEST_F(WsCliente, OneDeadlineCoversTheWholeHandshake) {
    ServicoSalas srv({.modo = Modo::Cru});
    // 48 characters at 0.2 s take over 9 s, and the blank line that would end the header is
    // missing. With a limit of 0.8 s on each read the handshake would go on all that time, because
    // a byte arrives every 0.2 s; a limit on the whole stops it after about four.
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"},
                             {"roteiros", json::array({gotejar("HTTP/1.1 101 Switching Protocols\r\nX-Lento: sim\r\n", 0.2)})}}));
    auto inicio = std::chrono::steady_clock::now();
    EXPECT_EQ(erro_de([&] { ConexaoWS x(srv.url("/"), 0.8); }), "ErroRedeWS: tempo esgotado");
    auto passou = std::chrono::steady_clock::now() - inicio;
    EXPECT_GE(passou, 750ms);
    EXPECT_LT(passou, 2s);
    ASSERT_TRUE(srv.esperar_evento("fim", 10s, 1)) << "o socket foi fechado";

    // The client: the same deadline, then "caiu" and a new attempt.
    auto relogio = std::make_shared<teste::RelogioManual>();
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir(), relogio);
    // Set before iniciar(), so that the first attempt already uses it.
    c.definir_timeout(0.8);
    inicio = std::chrono::steady_clock::now();
    c.iniciar();
    auto f = r.esperar_msg("_falha_rede");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["detalhe"], "ErroRedeWS: tempo esgotado");
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
    ASSERT_TRUE(r.esperar_estado("caiu"));
    // The pause is requested from the manual clock, but the handshake limit itself runs in real
    // time, as the measurement above shows.
    ASSERT_TRUE(relogio->esperar_pedido(2s));
    relogio->avancar(2s);
    ASSERT_TRUE(r.esperar_estado("conectando", 2));
    EXPECT_EQ(r.contar_estado("conectado"), 0);
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado", 1, 2s));
}

TEST_F(WsCliente, StopEndsAConnectionStillHandshaking) {
    ServicoSalas srv({.modo = Modo::Cru});
    // 22 characters at 0.5 s would keep the handshake going for 11 s, far past the 1 s allowed for
    // stopping.
    ASSERT_TRUE(srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({gotejar("HTTP/1.1 101 Switching", 0.5)})}}));
    Registro r;
    ClienteWS c(srv.url("/"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir());
    c.iniciar();
    // Once the service has the request, the client is past connecting and is waiting for the
    // answer.
    ASSERT_TRUE(srv.esperar_evento("pedido"));
    std::this_thread::sleep_for(300ms);  // the reader waits inside the handshake
    c.set_reconectar(false);
    const auto inicio = std::chrono::steady_clock::now();
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado", 1, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
    EXPECT_TRUE(srv.esperar_evento("fim", 2s, 1)) << "o socket foi fechado sem esperar o servidor";
    EXPECT_EQ(r.contar_estado("conectado"), 0);
    // One attempt in all: stopping in the middle of the handshake must not count as a failure to
    // be retried.
    EXPECT_EQ(r.contar_estado("conectando"), 1);
}

// Runs the same steps for plain and encrypted connections, since the reader waits through TLS in
// one of them. The test authority must be trusted before the client starts, or the handshake would
// fail.
void parar_durante_leitura(Modo modo) {
    if (modo == Modo::Wss) teste::confiar_na_ca_de_teste();
    ServicoSalas srv({.modo = modo});
    Registro r;
    ClienteWS c(srv.url("/online/ws"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir());
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    std::this_thread::sleep_for(200ms);  // the reader is blocked in its read
    c.set_reconectar(false);
    const auto inicio = std::chrono::steady_clock::now();
    c.parar();
    // The second call has to be harmless: "parado" is still reported once. The short sleep further
    // down gives a second report, or a new attempt, time to show up before the counts are read.
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado", 1, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(r.contar_estado("parado"), 1);
    EXPECT_EQ(r.contar_estado("conectando"), 1) << "nenhuma tentativa nova";
    EXPECT_EQ(srv.eventos("conexao").size(), 1u);
    auto f = srv.esperar_evento("fechado");
    ASSERT_TRUE(f);
    // Although the reader was blocked, stopping still sends the closing frame with 1000 before the
    // socket goes.
    EXPECT_EQ((*f)["codigo"], 1000);
}

TEST_F(WsCliente, StopDuringABlockingReadEndsTheReaderWs) { parar_durante_leitura(Modo::Ws); }
TEST_F(WsCliente, StopDuringABlockingReadEndsTheReaderWss) { parar_durante_leitura(Modo::Wss); }

TEST_F(WsCliente, ThreeThreadsSendOnOneWssConnectionWhileFramesArrive) {
    teste::confiar_na_ca_de_teste();
    // With eco the service sends each message back, so reading and writing overlap on the same TLS
    // connection.
    ServicoSalas srv({.modo = Modo::Wss, .eco = true});
    Registro r;
    ClienteWS c(srv.url("/online/ws"), r.ao_mensagem(), r.ao_estado(), r.ao_abrir());
    c.iniciar();
    ASSERT_TRUE(r.esperar_estado("conectado"));
    constexpr int POR_THREAD = 150;
    std::vector<std::thread> ts;
    std::atomic<int> falhas{0};
    for (int t = 0; t < 3; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < POR_THREAD; ++i) {
                nlohmann::ordered_json m;
                m["t"] = "eco";
                m["de"] = t;
                m["i"] = i;
                // Varies the size between 0 and 1999 so that short and long length forms mix: i =
                // 0 carries nothing, i = 4 carries 148 bytes, and i = 60 gives 2220 % 2000 = 220.
                m["carga"] = std::string(static_cast<std::size_t>(i * 37 % 2000), 'z');
                // Failures are only counted in the threads and judged once, after all three have
                // been joined.
                if (!c.enviar(m)) ++falhas;
            }
        });
    }
    // Frames from the server meanwhile.
    for (int i = 0; i < 20; ++i) srv.comando({{"cmd", "enviar_json"}, {"json", {{"t", "servidor"}, {"i", i}}}});
    for (auto& t : ts) t.join();
    EXPECT_EQ(falhas.load(), 0);
    ASSERT_TRUE(srv.esperar_contagem("mensagem", 3 * POR_THREAD, 30s));
    // The server's own frames may still be on their way after the last echo.
    for (int i = 0; i < 300 && (static_cast<int>(r.msgs("eco").size()) < 3 * POR_THREAD || r.msgs("servidor").size() < 20u);
         ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(static_cast<int>(r.msgs("eco").size()), 3 * POR_THREAD);
    EXPECT_EQ(r.msgs("servidor").size(), 20u);
    // Each thread's messages arrive whole and in its own order.
    std::vector<int> proximo(3, 0);
    for (const auto& m : srv.eventos("mensagem")) {
        auto j = json::parse(m["texto"].get<std::string>());
        EXPECT_EQ(j["i"].get<int>(), proximo[j["de"].get<std::size_t>()]++);
    }
    EXPECT_TRUE(srv.eventos("falha").empty());
    c.set_reconectar(false);
    c.parar();
    ASSERT_TRUE(r.esperar_estado("parado"));
}

// ---------------------------------------------------------------- default ports (own network)

bool rede_propria() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that IFF_UP is added to them and the others are written
    // back unchanged.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

TEST_F(WsCliente, DefaultPortsInTheTestsOwnNetwork) {
    // Missing permission skips the test instead of failing it. The call comes before the service
    // is started, so that the service's process is created inside the new network; nothing here
    // returns to the old one.
    if (!rede_propria()) GTEST_SKIP() << "sem permissão para uma rede própria (unshare -n)";
    teste::confiar_na_ca_de_teste();
    {
        ServicoSalas srv({.modo = Modo::Wss, .porta = 443});
        ASSERT_EQ(srv.porta(), 443);
        // The URL names no port, so reaching the service on 443 proves the default for wss. The
        // Host header must then be the bare name.
        ConexaoWS c("wss://localhost/online/ws");
        auto con = srv.esperar_evento("conexao");
        ASSERT_TRUE(con);
        EXPECT_EQ((*con)["caminho"], "/online/ws");
        bool achou = false;
        for (const auto& h : (*con)["cabecalhos"])
            if (h[0] == "Host") {
                EXPECT_EQ(h[1], "localhost");
                achou = true;
            }
        // Without this a request that lacked the Host header would pass, because the comparison in
        // the loop would not run.
        EXPECT_TRUE(achou);
    }
    {
        ServicoSalas srv({.modo = Modo::Cru, .porta = 8080});
        srv.comando({{"cmd", "roteiro"}, {"roteiros", json::array({json::array({resposta()})})}});
        ConexaoWS c("ws://127.0.0.1:8080");
        auto p = srv.esperar_evento("pedido");
        ASSERT_TRUE(p);
        const std::string bruto = (*p)["bruto"];
        // Only the first two lines matter here: an address without a path asks for "/", and 8080
        // is not the default for ws, so it appears in Host.
        EXPECT_EQ(bruto.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", 0), 0u) << bruto;
    }
}

}  // namespace
}  // namespace tavix

