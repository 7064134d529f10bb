// The tunnel bridge against a direct loopback connection to the same server standing for
// RetroArch. The benchmark listens as the relay, calls abrir_tunel towards the server, reads
// the greeting and then uses that connection.
//
//   ponte_cliente_bench [round trips=10000] [MiB=64]
//
// Measures the round trip of 64-byte messages one at a time, as netplay sends them (median
// and 99th percentile), and the throughput of a one-way stream. Goals: under 0.1 ms added to
// the median, at least 40 % of the direct throughput.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/ponte_cliente.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

// The address keeps port 0, so the kernel picks a free port, handed back through `porta`. The
// caller owns the returned descriptor.
int escutar(int& porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen");
    // The chosen port exists only after bind, so it is read back from the socket here.
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    porta = ntohs(a.sin_port);
    return fd;
}

int conectar(int porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // With Nagle's algorithm on, a small message could be held until earlier data is acknowledged,
    // and that wait would be timed as part of the round trip.
    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    return fd;
}

// TCP keeps no message boundaries, so one recv may bring only part of the `n` bytes. The loop
// returns only once all have arrived; a closed connection (0) and an error (-1) both throw.
void ler_tudo(int fd, char* d, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, d, n, 0);
        if (r <= 0) throw std::runtime_error("leitura");
        d += r;
        n -= static_cast<std::size_t>(r);
    }
}

// send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return, and so an exception, where SIGPIPE would end the process.
void enviar_tudo(int fd, const char* d, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, d, n, MSG_NOSIGNAL);
        if (r <= 0) throw std::runtime_error("escrita");
        d += r;
        n -= static_cast<std::size_t>(r);
    }
}

// The stand-in for RetroArch: each connection's first byte picks echo ('e') or sink ('s':
// read until the connection's announced byte count, then answer one byte).
void servidor(int escuta) {
    for (;;) {
        const int c = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Each connection gets its own detached thread, which owns `c` and closes it. The catch
        // below matters: an exception leaving a thread would terminate the whole benchmark.
        std::thread([c] {
            int um = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
            std::vector<char> b(1 << 16);
            char modo;
            try {
                ler_tudo(c, &modo, 1);
                if (modo == 'e') {
                    // Echoes whatever each recv brings, without waiting for a whole message, until
                    // the client closes.
                    for (;;) {
                        const ssize_t r = ::recv(c, b.data(), b.size(), 0);
                        if (r <= 0) break;
                        enviar_tudo(c, b.data(), static_cast<std::size_t>(r));
                    }
                } else {
                    // The count travels as eight raw bytes in host order, which works because both
                    // ends are this same process.
                    std::uint64_t falta = 0;
                    ler_tudo(c, reinterpret_cast<char*>(&falta), sizeof falta);
                    while (falta > 0) {
                        const ssize_t r = ::recv(c, b.data(), std::min<std::uint64_t>(b.size(), falta), 0);
                        if (r <= 0) break;
                        falta -= static_cast<std::uint64_t>(r);
                    }
                    // Answered only after the count is used up, so the client's clock covers
                    // delivery and not just filling socket buffers.
                    enviar_tudo(c, "k", 1);
                }
            } catch (...) {
            }
            ::close(c);
        }).detach();
    }
}

// A connection to the stand-in, through a new tunnel or directly.
int abrir(bool tunel, int porta_servidor) {
    if (!tunel) return conectar(porta_servidor);
    int porta_relay = 0;
    // The relay socket must be listening before the tunnel is opened towards it; the connection
    // then waits in the listen queue until accept4 takes it.
    const int relay = escutar(porta_relay);
    if (!ponte_cliente::abrir_tunel("127.0.0.1", porta_relay, "bench1", porta_servidor))
        throw std::runtime_error("abrir_tunel");
    const int c = ::accept4(relay, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(relay);
    int um = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    // "TAVIX1 " is 7 bytes, "bench1" 6 and the newline 1: 14 in all. They must be consumed here,
    // or they would be read as the start of the first echo.
    char saudacao[14];
    ler_tudo(c, saudacao, sizeof saudacao);
    if (std::string(saudacao, sizeof saudacao) != "TAVIX1 bench1\n") throw std::runtime_error("saudação");
    return c;
}

std::vector<double> idas_e_voltas(bool tunel, int porta, int n) {
    const int c = abrir(tunel, porta);
    enviar_tudo(c, "e", 1);
    char msg[64] = {0}, volta[64];
    std::vector<double> t;
    // Just one message is in flight at a time, so each sample is a full round trip. Opening the
    // connection or tunnel stays outside the clock.
    for (int i = 0; i < n; ++i) {
        msg[0] = static_cast<char>(i);
        const auto t0 = Relogio::now();
        enviar_tudo(c, msg, sizeof msg);
        ler_tudo(c, volta, sizeof volta);
        t.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
    }
    ::close(c);
    return t;
}

double vazao_mib_s(bool tunel, int porta, std::uint64_t mib) {
    const int c = abrir(tunel, porta);
    // 64 MiB gives 67,108,864 bytes, or 1024 blocks of 64 KiB. A MiB is exactly 16 blocks, so the
    // loop sends precisely the announced count.
    const std::uint64_t total = mib << 20;
    enviar_tudo(c, "s", 1);
    enviar_tudo(c, reinterpret_cast<const char*>(&total), sizeof total);
    std::vector<char> bloco(1 << 16, 'x');
    const auto t0 = Relogio::now();
    for (std::uint64_t enviado = 0; enviado < total; enviado += bloco.size()) enviar_tudo(c, bloco.data(), bloco.size());
    char k;
    // Stopping the clock before this byte would time only the handing of data to the kernel.
    ler_tudo(c, &k, 1);
    const double s = std::chrono::duration<double>(Relogio::now() - t0).count();
    ::close(c);
    return static_cast<double>(mib) / s;
}

// Sorts its own copy, leaving the caller's samples in order. With 10,000 samples it takes index
// 9900. Needs at least one sample.
double p99(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
    const int n = bench::numero(argc > 1 ? argv[1] : nullptr, 10000);
    const int mib = bench::numero(argc > 2 ? argv[2] : nullptr, 64);
    bench::InstalacaoTemporaria inst;
    // The relay listens on loopback: accepted from a room service on loopback only.
    ::setenv(online::VARIAVEL_URL, "ws://127.0.0.1:9/online/ws", 1);
    int porta = 0;
    const int escuta = escutar(porta);
    // One server serves both the direct and the tunnelled runs, so the difference between them
    // comes from the path.
    std::thread(servidor, escuta).detach();

    const auto direto = idas_e_voltas(false, porta, n);
    const auto tunel = idas_e_voltas(true, porta, n);
    std::printf("ida e volta de 64 bytes (%d): direto mediana %s ms p99 %s ms; túnel mediana %s ms p99 %s ms; "
                "acréscimo da mediana %s ms (meta < 0,1)\n",
                n, bench::fixo(bench::mediana(direto), 4).c_str(), bench::fixo(p99(direto), 4).c_str(),
                bench::fixo(bench::mediana(tunel), 4).c_str(), bench::fixo(p99(tunel), 4).c_str(),
                bench::fixo(bench::mediana(tunel) - bench::mediana(direto), 4).c_str());
    const double vd = vazao_mib_s(false, porta, static_cast<std::uint64_t>(mib));
    const double vt = vazao_mib_s(true, porta, static_cast<std::uint64_t>(mib));
    std::printf("vazão de %d MiB num sentido: direto %s MiB/s, túnel %s MiB/s (%s %% do direto; meta >= 40)\n", mib,
                bench::fixo(vd, 0).c_str(), bench::fixo(vt, 0).c_str(), bench::fixo(100.0 * vt / vd, 0).c_str());
    // _Exit does not flush stdio, so the figures could be lost without this. It ends the process
    // while the detached server thread is still blocked in accept4.
    std::fflush(stdout);
    std::_Exit(0);
}
