// The WebSocket client against the room service's stand-in (an echo peer in its own
// process): the round trip of a 200-byte JSON message through ClienteWS, ws and wss,
// against a bare socket sending the same pre-built frames to the same peer; and the time
// from the peer dropping the connection to "conectado" again.
//
//   ws_cliente_bench [round trips=2000] [reconnects=5]
//
// Goals: the median within 0.2 ms of the bare socket's; a reconnection in the first wait
// (2.0 s) plus at most 50 ms.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/tls.hpp"
#include "tavix_core/ws_cliente.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_http.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;
using teste::ServicoSalas;

namespace {

// Measures the same exchange twice, through a hand-made socket client and through ClienteWS, and
// then the length of a forced reconnection. main runs the echo comparison over ws and wss, each
// against its own service, and ends with the reconnection runs. The client's callbacks report
// through a shared Eco, whose mutex and condition variable let the measuring loop sleep until a
// reply or a state change arrives. Samples are kept in milliseconds and only summarised once a run
// has ended.
double ms(Relogio::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// cut to a whole number and held to the last element: five samples at 0.99 give 4.95, so index 4,
// the largest. At least one sample is needed.
double percentil(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The text is sized from the dump with an empty "texto": that takes 39 bytes, so 161 letters bring
// the whole message to 200. An 'x' needs no JSON escape, so each one adds exactly one byte.
nlohmann::ordered_json mensagem() {
    nlohmann::ordered_json m;
    m["t"] = "chat";
    m["sala"] = "ABCD12";
    m["texto"] = "";
    const std::size_t base = m.dump().size();
    m["texto"] = std::string(200 - base, 'x');
    return m;
}

// The bare-socket side: a plain or TLS stream with its own minimal handshake.
struct Cru {
    int fd = -1;
    SSL* ssl = nullptr;

    Cru(int porta, bool tls) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(porta));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
        // Without TCP_NODELAY the kernel could hold a small frame back while earlier data is
        // unacknowledged, and that delay would count as round-trip time.
        int um = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
        if (tls) {
            ssl = SSL_new(tavix::tls::context());
            // The connection is made to an address, so the certificate is matched against this IP
            // rather than a host name.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) != 1) throw std::runtime_error("SSL_connect");
        }
        const std::string pedido =
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        escrever(pedido);
        std::string r;
        char c;
        // Reading one byte at a time stops exactly after the blank line, so no byte of a following
        // frame is swallowed before ler_quadro runs.
        while (r.find("\r\n\r\n") == std::string::npos) {
            ler(&c, 1);
            r.push_back(c);
        }
    }
    // SSL_set_fd leaves the descriptor's ownership here, so it is closed separately, after the TLS
    // object that uses it is gone.
    ~Cru() {
        if (ssl) SSL_free(ssl);
        ::close(fd);
    }
    void escrever(const std::string& s) {
        if (ssl) {
            SSL_write(ssl, s.data(), static_cast<int>(s.size()));
        } else {
            ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        }
    }
    // Returns only once all n bytes are in, since a stream may deliver a frame in pieces. End of
    // stream and errors both throw; n of zero reads nothing.
    void ler(char* d, std::size_t n) {
        while (n > 0) {
            const long r = ssl ? SSL_read(ssl, d, static_cast<int>(n)) : ::recv(fd, d, n, 0);
            if (r <= 0) throw std::runtime_error("leitura");
            d += r;
            n -= static_cast<std::size_t>(r);
        }
    }
    // One unmasked server frame of the 7- or 16-bit form.
    void ler_quadro() {
        unsigned char h[4];
        ler(reinterpret_cast<char*>(h), 2);
        // The low seven bits are the length, and 126 means that the real one follows in two bytes,
        // high byte first: 0x00 0xC8 gives 200.
        std::size_t n = h[1] & 0x7F;
        if (n == 126) {
            ler(reinterpret_cast<char*>(h + 2), 2);
            n = (static_cast<std::size_t>(h[2]) << 8) | h[3];
        }
        // The payload is read and dropped, so the next call starts on a frame header.
        std::string carga(n, '\0');
        ler(carga.data(), n);
    }
};

// Every field is touched under m once the client has started. The echo run counts messages; the
// reconnection run uses the flag and the time instead.
struct Eco {
    std::mutex m;
    std::condition_variable cv;
    int recebidas = 0;
    bool conectado = false;
    Relogio::time_point quando_conectou;
};

void ida_e_volta(const char* nome, ServicoSalas& srv, bool tls, int n) {
    const auto msg = mensagem();
    const std::string texto = msg.dump();
    // Bare socket: the same frame, built once.
    std::vector<double> base;
    {
        Cru cru(srv.porta(), tls);
        const unsigned char mascara[4] = {1, 2, 3, 4};
        const std::string quadro = ws_cliente::ConexaoWS::quadro(ws_cliente::OP_TEXTO, texto, mascara);
        for (int i = 0; i < n; ++i) {
            const auto t0 = Relogio::now();
            cru.escrever(quadro);
            cru.ler_quadro();
            base.push_back(ms(Relogio::now() - t0));
        }
    }
    std::vector<double> nosso;
    {
        // Declared before the client, so it is destroyed after it: the callbacks hold references
        // to this object.
        Eco eco;
        ws_cliente::ClienteWS c(
            srv.url("/online/ws"),
            [&](const nlohmann::ordered_json&) {
                std::lock_guard<std::mutex> g(eco.m);
                ++eco.recebidas;
                eco.cv.notify_all();
            },
            [&](const std::string& s) {
                std::lock_guard<std::mutex> g(eco.m);
                if (s == "conectado") eco.conectado = true;
                eco.cv.notify_all();
            },
            [] {});
        c.iniciar();
        {
            std::unique_lock<std::mutex> l(eco.m);
            eco.cv.wait(l, [&] { return eco.conectado; });
        }
        for (int i = 0; i < n; ++i) {
            std::unique_lock<std::mutex> l(eco.m);
            // The count is taken before sending, so a reply that lands before the wait begins
            // still satisfies the predicate and is not missed.
            const int antes = eco.recebidas;
            const auto t0 = Relogio::now();
            // Released while sending, because the message callback needs the same mutex to record
            // the reply.
            l.unlock();
            c.enviar(msg);
            l.lock();
            eco.cv.wait(l, [&] { return eco.recebidas > antes; });
            nosso.push_back(ms(Relogio::now() - t0));
        }
        c.set_reconectar(false);
        c.parar();
    }
    std::printf("%s ida e volta de %zu bytes (%d): soquete cru mediana %s ms p99 %s ms; ClienteWS mediana %s ms p99 %s ms; "
                "diferença da mediana %s ms (meta <= 0,2)\n",
                nome, texto.size(), n, bench::fixo(bench::mediana(base), 3).c_str(),
                bench::fixo(percentil(base, 0.99), 3).c_str(), bench::fixo(bench::mediana(nosso), 3).c_str(),
                bench::fixo(percentil(nosso, 0.99), 3).c_str(),
                bench::fixo(bench::mediana(nosso) - bench::mediana(base), 3).c_str());
    std::fflush(stdout);
}

// Each turn needs a live connection, has the service drop it and waits for the next "conectado".
// At least one turn is needed, as the summary reads the largest sample.
void reconexao(int vezes) {
    ServicoSalas srv;
    Eco eco;
    ws_cliente::ClienteWS c(
        srv.url("/"), [](const nlohmann::ordered_json&) {},
        [&](const std::string& s) {
            std::lock_guard<std::mutex> g(eco.m);
            if (s == "conectado") {
                eco.conectado = true;
                eco.quando_conectou = Relogio::now();
            }
            eco.cv.notify_all();
        },
        [] {});
    c.iniciar();
    std::vector<double> tempos;
    for (int i = 0; i < vezes; ++i) {
        {
            std::unique_lock<std::mutex> l(eco.m);
            eco.cv.wait(l, [&] { return eco.conectado; });
            // Cleared before the drop is ordered, otherwise the wait below would pass at once on
            // the old connection's flag.
            eco.conectado = false;
        }
        // Taken before the command goes out, so the time the command itself takes is part of the
        // sample.
        const auto t0 = Relogio::now();
        srv.comando({{"cmd", "derrubar"}});
        std::unique_lock<std::mutex> l(eco.m);
        eco.cv.wait(l, [&] { return eco.conectado; });
        // Uses the time noted inside the callback, so this thread's delay in waking up is not
        // counted.
        tempos.push_back(ms(eco.quando_conectou - t0));
        eco.conectado = true;
    }
    c.set_reconectar(false);
    c.parar();
    std::printf("reconexão (%d): mediana %s ms, máx %s ms (meta <= 2050)\n", vezes,
                bench::fixo(bench::mediana(tempos), 1).c_str(),
                bench::fixo(*std::max_element(tempos.begin(), tempos.end()), 1).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int n = bench::numero(argc > 1 ? argv[1] : nullptr, 2000);
    const int reconexoes = bench::numero(argc > 2 ? argv[2] : nullptr, 5);
    bench::InstalacaoTemporaria inst;
    teste::confiar_na_ca_de_teste();
    {
        // The braces end this service before the wss one starts, so the two never run side by
        // side.
        ServicoSalas ws({.eco = true});
        ida_e_volta("ws", ws, false, n);
    }
    {
        ServicoSalas wss({.modo = ServicoSalas::Modo::Wss, .eco = true});
        ida_e_volta("wss", wss, true, n);
    }
    reconexao(reconexoes);
    std::fflush(stdout);
    // _Exit runs no static destructors or exit handlers and need not flush stdio, hence the flush
    // just before it.
    std::_Exit(0);
}
