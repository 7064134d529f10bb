// The tunnel bridge between a relay played by the test (a listening socket) and a plain TCP
// server standing for the local RetroArch.
// main: _Exit
#include "tavix_core/ponte_cliente.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <set>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/ws_cliente.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servico_salas.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port.
struct Escuta {
    int fd = -1;
    int porta = 0;
    Escuta() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from this initialiser, so bind picks a free one and getsockname reads
        // it back into porta. The long backlog asks for room for tests that open many tunnels
        // before accepting the first.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 512);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        porta = ntohs(a.sin_port);
    }
    ~Escuta() { fechar(); }
    void fechar() {
        if (fd >= 0) ::close(fd);
        // Marks the socket as closed, so the destructor can follow an explicit fechar() without
        // closing a descriptor number that may have been reused meanwhile.
        fd = -1;
    }
    // The next connection within `limite`, or -1.
    int aceitar(std::chrono::milliseconds limite = 5s) const {
        // The poll puts a bound on the wait, which accept4 on a blocking socket lacks. The
        // descriptor returned belongs to the caller, who has to close it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port where nothing listens.
int porta_fechada() {
    // Binding and then releasing a port yields a number that was free a moment ago, so connecting
    // to it is refused as long as nobody else takes it in between.
    Escuta e;
    const int p = e.porta;
    e.fechar();
    return p;
}

// Exactly n bytes (or fewer when the stream ends or `limite` passes).
std::string ler(int fd, std::size_t n, std::chrono::milliseconds limite = 5s) {
    std::string r;
    // One deadline covers the whole read: each turn polls only for the time left, so a trickle of
    // single bytes cannot stretch the wait past `limite`.
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (r.size() < n) {
        const auto falta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
        if (falta.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(falta.count())) <= 0) break;
        char b[4096];
        // Asks for no more than is still missing, so bytes after the n-th stay in the socket. That
        // lets a test read the greeting with one call and the copied traffic with the next.
        const ssize_t k = ::recv(fd, b, std::min(sizeof b, n - r.size()), 0);
        if (k <= 0) break;
        r.append(b, static_cast<std::size_t>(k));
    }
    return r;
}

// True when the peer closed (end of stream) within `limite`.
bool fechou(int fd, std::chrono::milliseconds limite = 5s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limite.count())) <= 0) return false;
    char b;
    // recv gives 0 at the end of the stream and -1 on a reset, and both count as closed. A waiting
    // data byte is consumed and makes the answer false, so expected data has to be read before
    // calling this.
    return ::recv(fd, &b, 1, 0) <= 0;
}

// Still open: nothing pending and not closed by the peer.
bool aberta_ainda(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// The relays here listen on loopback, which a tunnel accepts only from a room service that
// itself runs on loopback.
constexpr const char* SERVICO_LOCAL = "ws://127.0.0.1:9/online/ws";

// Points the service address at loopback for each test, since the listeners here would otherwise
// be refused as relays. Tunnels work on threads of their own and report through the log, so the
// tests follow their progress with esperar_log().
class Ponte : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ::setenv(online::VARIAVEL_URL, SERVICO_LOCAL, 1);
    }
    std::string log() const { return teste::ler_arquivo(paths::LOG_FILE); }
    // Polls every 10 ms because the line is written by another thread at a moment the test does
    // not control. The file may not exist before the first line, hence the check ahead of each
    // read. Running out of time gives false, and the caller decides whether that ends the test.
    bool esperar_log(const std::string& trecho, std::chrono::milliseconds limite = 8s) const {
        for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;) {
            if (fs::exists(paths::LOG_FILE) && log().find(trecho) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Linux shows each thread of the process as a folder under /proc/self/task, whose comm file holds
// the thread's name.
std::vector<std::string> nomes_das_threads() {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string s;
        std::getline(f, s);
        r.push_back(s);
    }
    return r;
}

TEST_F(Ponte, GreetingThenTrafficBothWaysAndTheGuestsCloseReachesRetroArch) {
    Escuta relay, retroarch;
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "açaí-123456", retroarch.porta));
    const int r = relay.aceitar();
    ASSERT_GE(r, 0);
    const int l = retroarch.aceitar();
    ASSERT_GE(l, 0);
    const std::string saudacao = "TAVIX1 açaí-123456\n";
    // The size is in bytes: ç and í take two each, so the 19 characters of the greeting, newline
    // included, are 21 bytes on the wire.
    EXPECT_EQ(ler(r, saudacao.size()), saudacao);
    // The log shows only the first six characters of the id, counted as characters and not bytes:
    // açaí-1 is eight bytes long.
    ASSERT_TRUE(esperar_log("ponte: túnel açaí-1… aberto"));
    EXPECT_EQ(ler(r, 1, 200ms), "") << "nothing after the greeting before the copied traffic";
    ::send(r, "do convidado", 12, 0);
    EXPECT_EQ(ler(l, 12), "do convidado");
    ::send(l, "do anfitrião", 13, 0);
    // Thirteen bytes for twelve characters, since ã takes two.
    EXPECT_EQ(ler(r, 13), "do anfitrião");
    ::close(r);  // the guest leaves
    EXPECT_TRUE(fechou(l)) << "RetroArch sees the player leave";
    EXPECT_TRUE(esperar_log("ponte: túnel açaí-1… fechado"));
    ::close(l);
}

TEST_F(Ponte, ShortIdNamesTheThreadWithTheWholeId) {
    // A Linux thread name holds at most 15 bytes. "ponte-" uses 6 and at most six characters of
    // the id follow, so abcdefghij gives 12 bytes. With é at two bytes each, four fit (14 bytes)
    // and a fifth would make 16.
    EXPECT_EQ(ponte_cliente::detail::nome_da_thread("ab"), "ponte-ab");
    EXPECT_EQ(ponte_cliente::detail::nome_da_thread("abcdefghij"), "ponte-abcdef");
    EXPECT_EQ(ponte_cliente::detail::nome_da_thread("ééééééé"), "ponte-éééé");  // 15 bytes, whole characters
    Escuta relay, retroarch;
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "ab", retroarch.porta));
    const int r = relay.aceitar();
    const int l = retroarch.aceitar();
    ASSERT_GE(r, 0);
    ASSERT_GE(l, 0);
    EXPECT_EQ(ler(r, 10), "TAVIX1 ab\n");
    // Read after the greeting has arrived and while both ends are still open, so the tunnel's
    // thread is running and appears in the list.
    const auto nomes = nomes_das_threads();
    EXPECT_NE(std::find(nomes.begin(), nomes.end(), "ponte-ab"), nomes.end());
    ::close(l);  // RetroArch closes: the relay side ends too
    EXPECT_TRUE(fechou(r));
    EXPECT_TRUE(esperar_log("ponte: túnel ab… fechado"));
    ::close(r);
}

TEST_F(Ponte, UnreachableRelayNeverTouchesRetroArch) {
    Escuta retroarch;
    const int fechada = porta_fechada();
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", fechada, "xyz123", retroarch.porta));
    // The text is matched up to the colon only; the system's error message that follows is left
    // out of the check.
    ASSERT_TRUE(esperar_log("ponte: não alcancei 127.0.0.1:" + std::to_string(fechada) + ": "));
    EXPECT_EQ(retroarch.aceitar(300ms), -1);
}

// A relay name the service sent reaches the log only as the short piece every value from the
// service is cut to, the resolver's error included. Over 255 bytes, the name fails before
// any query leaves the machine.
TEST_F(Ponte, AnUnresolvableLongRelayNameIsLoggedOnlyAsAShortPiece) {
    Escuta retroarch;
    // 5 + 300 + 8 = 313 bytes. The long run of one letter is what makes the cut measurable below.
    const std::string host = "relay" + std::string(300, 'h') + ".invalid";
    ASSERT_TRUE(ponte_cliente::abrir_tunel(host, 4000, "xyz123", retroarch.porta));
    ASSERT_TRUE(esperar_log("ponte: não alcancei relay"));
    const std::string linha = log();
    std::size_t maior = 0;
    // Finds the longest unbroken run of h in the log. From i, the first other character ends the
    // run, and npos at the end of the text becomes its size. A character that is not h gives a run
    // of 0, and i steps past it.
    for (std::size_t i = 0; i < linha.size();) {
        const std::size_t fim = std::min(linha.find_first_not_of('h', i), linha.size());
        maior = std::max(maior, fim - i);
        i = fim + 1;
    }
    // A piece of TRECHO_LOG characters starts with the five of "relay", and the rest are h. Had
    // the resolver's error repeated the full name, the run would be 300 instead.
    EXPECT_EQ(maior, online::TRECHO_LOG - 5) << linha;
    EXPECT_EQ(retroarch.aceitar(100ms), -1);
}

TEST_F(Ponte, RefusingRetroArchClosesTheRelayWithoutAByte) {
    Escuta relay;
    const int fechada = porta_fechada();
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "xyz123", fechada));
    const int r = relay.aceitar();
    ASSERT_GE(r, 0);
    ASSERT_TRUE(esperar_log("ponte: RetroArch local não atendeu em " + std::to_string(fechada) + ": "));
    // fechou() would answer false if a byte were waiting, so this also shows that no greeting was
    // sent: the relay hears nothing until the local RetroArch has answered.
    EXPECT_TRUE(fechou(r));
    EXPECT_EQ(ler(r, 1, 100ms), "");
    ::close(r);
}

TEST_F(Ponte, TwoRequestsOpenTwoIndependentTunnels) {
    Escuta relay, retroarch;
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "um1111", retroarch.porta));
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "dois22", retroarch.porta));
    // The tunnels connect independently, so the order of arrival may differ from the order of the
    // requests and between the two listeners. rs[0] and ls[0] need not be ends of the same tunnel.
    int rs[2], ls[2];
    for (int i = 0; i < 2; ++i) {
        rs[i] = relay.aceitar();
        ASSERT_GE(rs[i], 0);
    }
    for (int i = 0; i < 2; ++i) {
        ls[i] = retroarch.aceitar();
        ASSERT_GE(ls[i], 0);
    }
    // Which relay connection is which tunnel: by its greeting.
    const std::string s0 = ler(rs[0], 14);
    // Both ids have six bytes, so either greeting is 7 + 6 + 1 = 14 bytes. Comparing sets keeps
    // the check free of arrival order.
    const std::string s1 = ler(rs[1], 14);
    EXPECT_EQ(std::set<std::string>({s0, s1}), std::set<std::string>({"TAVIX1 um1111\n", "TAVIX1 dois22\n"}));
    ::send(rs[0], "A", 1, 0);
    ::send(rs[1], "B", 1, 0);
    const std::string a = ler(ls[0], 1), b = ler(ls[1], 1);
    EXPECT_EQ(std::set<std::string>({a, b}), std::set<std::string>({"A", "B"}));
    // Closing one leaves the other working.
    const int fim = a == "A" ? 0 : 1;  // local end of the tunnel on rs[0]
    ::close(rs[0]);
    EXPECT_TRUE(fechou(ls[fim]));
    ::send(rs[1], "C", 1, 0);
    EXPECT_EQ(ler(ls[1 - fim], 1), "C");
    ::close(rs[1]);
    ::close(ls[0]);
    ::close(ls[1]);
}

// Tunnels through which nothing passes either way end at their idle limit and give their
// places back: 17 silent ones (one past the limit the online controller keeps) all end, while
// one that carries bytes in a single direction, for three times that limit, stays open.
TEST_F(Ponte, SilentTunnelsEndAndFreeTheirPlaces) {
    constexpr auto OCIOSO = 600ms;
    // The opening calls below still succeed past MAX_TUNEIS: abrir_tunel does not enforce that
    // limit itself.
    constexpr int MUDOS = ponte_cliente::MAX_TUNEIS + 1;
    Escuta relay, retroarch;
    // Later counts are compared with this value and not with zero, because other tests in the same
    // process open tunnels too.
    const int antes = ponte_cliente::tuneis_vivos();
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "vivo01", retroarch.porta, OCIOSO));
    // Both ends are accepted before the silent tunnels are requested, which is how these two
    // sockets are known to belong together.
    const int vivo_relay = relay.aceitar();
    const int vivo_local = retroarch.aceitar();
    ASSERT_GE(vivo_relay, 0);
    ASSERT_GE(vivo_local, 0);
    ASSERT_EQ(ler(vivo_relay, 14), "TAVIX1 vivo01\n");
    std::vector<int> lados;
    for (int i = 0; i < MUDOS; ++i) {
        ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "mudo" + std::to_string(100 + i),
                                               retroarch.porta, OCIOSO));
    }
    for (int i = 0; i < MUDOS; ++i) {
        // r and l of one round may belong to different tunnels. It makes no difference here, as
        // both kinds of socket are only expected to close.
        const int r = relay.aceitar(), l = retroarch.aceitar();
        ASSERT_GE(r, 0);
        ASSERT_GE(l, 0);
        // The ids run from mudo100 upwards with seven bytes each, so a greeting is 7 + 7 + 1 = 15
        // bytes, of which the first 11 are the same for all of them. Reading it whole leaves
        // nothing pending for fechou() later.
        EXPECT_EQ(ler(r, 15).substr(0, 11), "TAVIX1 mudo");
        lados.push_back(r);
        lados.push_back(l);
    }
    EXPECT_GE(ponte_cliente::tuneis_vivos(), antes + MUDOS + 1);

    // The live one: a byte from the relay every 150 ms, nothing back.
    const auto fim_do_trafego = std::chrono::steady_clock::now() + 3 * OCIOSO;
    while (std::chrono::steady_clock::now() < fim_do_trafego) {
        // MSG_NOSIGNAL turns a write to a closed tunnel into a failed assertion; a plain send
        // could raise SIGPIPE and end the whole test process.
        ASSERT_EQ(::send(vivo_relay, "x", 1, MSG_NOSIGNAL), 1);
        ASSERT_EQ(ler(vivo_local, 1), "x") << "the tunnel with traffic ended";
        std::this_thread::sleep_for(150ms);
    }
    // Every silent tunnel has ended by now, both its sides closed.
    for (const int fd : lados) {
        EXPECT_TRUE(fechou(fd, 5s));
        ::close(fd);
    }
    // Seeing the sockets closed does not prove that the tunnels have already left the count, so it
    // is polled for up to 5 s until only the live one remains above the starting value.
    for (auto fim = std::chrono::steady_clock::now() + 5s;
         ponte_cliente::tuneis_vivos() > antes + 1 && std::chrono::steady_clock::now() < fim;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ponte_cliente::tuneis_vivos(), antes + 1) << "silent tunnels still hold their places";
    EXPECT_LT(ponte_cliente::tuneis_vivos(), ponte_cliente::MAX_TUNEIS);
    // Cut to six characters, mudo100 to mudo109 all read mudo10, so the line of any one of them
    // satisfies this.
    EXPECT_TRUE(esperar_log("ponte: túnel mudo10… sem tráfego nos dois sentidos, encerrado"));
    EXPECT_TRUE(aberta_ainda(vivo_relay));
    ::close(vivo_relay);
    EXPECT_TRUE(fechou(vivo_local));
    ::close(vivo_local);
}

TEST(PonteEnderecos, OnlyPublicAddressesAndLoopbackForALoopbackService) {
    // address, public, allowed when the service runs on loopback
    struct Caso {
        const char* endereco;
        bool publico;
        bool com_servico_local;
    };
    const Caso casos[] = {
        {"8.8.8.8", true, true},
        {"172.15.255.255", true, true},
        {"172.32.0.1", true, true},
        {"192.169.0.1", true, true},
        {"223.255.255.255", true, true},
        {"2606:4700::1111", true, true},
        {"::ffff:8.8.8.8", true, true},
        {"127.0.0.1", false, true},
        {"127.8.9.10", false, true},
        {"::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"10.1.2.3", false, false},
        {"172.16.0.1", false, false},
        {"172.31.255.255", false, false},
        {"192.168.1.1", false, false},
        {"169.254.10.20", false, false},
        {"224.0.0.1", false, false},
        {"239.255.255.250", false, false},
        {"0.0.0.0", false, false},
        {"0.1.2.3", false, false},
        {"255.255.255.255", false, false},
        {"::", false, false},
        {"fe80::1", false, false},
        {"fc00::1", false, false},
        {"fd12:3456::1", false, false},
        {"fec0::1", false, false},
        {"ff02::1", false, false},
        {"::ffff:10.0.0.1", false, false},
        {"::ffff:192.168.0.1", false, false},
        {"::ffff:169.254.0.1", false, false},
        {"::ffff:0.0.0.0", false, false},
        // Blocks that are not globally reachable beyond the private ones, and the edges
        // around them.
        {"100.64.0.1", false, false},
        {"100.127.255.254", false, false},
        {"100.63.255.255", true, true},
        {"100.128.0.1", true, true},
        {"192.0.0.1", false, false},
        {"192.0.0.8", false, false},
        {"192.0.0.9", true, true},    // PCP anycast
        {"192.0.0.10", true, true},   // TURN anycast
        {"192.0.0.170", false, false},
        {"192.0.2.1", false, false},
        {"192.0.3.1", true, true},
        {"192.88.99.2", false, false},  // 6a44 relay anycast
        {"192.88.100.2", true, true},
        {"198.18.0.1", false, false},
        {"198.19.255.255", false, false},
        {"198.17.255.255", true, true},
        {"198.20.0.1", true, true},
        {"198.51.100.7", false, false},
        {"203.0.113.9", false, false},
        {"203.0.114.1", true, true},
        {"240.0.0.1", false, false},
        {"254.1.2.3", false, false},
        {"2001:db8::1", false, false},
        {"2001:db8:ffff::1", false, false},
        {"2001:db9::1", true, true},
        {"2001::1", false, false},             // Teredo
        {"2001:2::1", false, false},           // benchmarking
        {"2001:10::1", false, false},          // ORCHID
        {"2001:1::1", true, true},             // PCP anycast
        {"2001:3::1", true, true},             // AMT
        {"2001:20::1", true, true},            // ORCHIDv2
        {"2001:200::1", true, true},           // first address past 2001::/23
        {"100::1", false, false},
        {"3fff::1", false, false},
        {"5f00::1", false, false},
        // IPv4 written inside IPv6 is judged as the IPv4 address it carries.
        {"::8.8.8.8", true, true},
        {"::10.0.0.1", false, false},
        {"::127.0.0.1", false, false},
        {"::ffff:100.64.0.1", false, false},
        {"::ffff:0:8.8.8.8", true, true},
        {"::ffff:0:10.0.0.1", false, false},
        {"::ffff:0:127.0.0.1", false, false},
        {"64:ff9b::8.8.8.8", true, true},
        {"64:ff9b::127.0.0.1", false, false},
        {"64:ff9b::192.168.0.1", false, false},
        {"64:ff9b::100.64.0.1", false, false},
        {"64:ff9b:1::8.8.8.8", true, true},
        {"64:ff9b:1::10.1.1.1", false, false},
        {"64:ff9b:1:ab::808:808", false, false},  // another layout of the local-use prefix
        {"2002:808:808::1", true, true},
        {"2002:7f00:1::1", false, false},
        {"2002:a00:1::1", false, false},
        {"2002:c612:1::1", false, false},
        {"::ffff:192.88.99.2", false, false},
        {"::192.88.99.2", false, false},
        {"64:ff9b::192.88.99.2", false, false},
        {"2002:c058:6302::1", false, false},
        {"2002:c058:6302:ffff::2", false, false},
        {"localhost", false, false},
        {"relay.exemplo", false, false},
        {"", false, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.endereco);
        EXPECT_EQ(ponte_cliente::detail::endereco_publico(c.endereco), c.publico);
        EXPECT_EQ(ponte_cliente::detail::relay_permitido(c.endereco, false), c.publico);
        EXPECT_EQ(ponte_cliente::detail::relay_permitido(c.endereco, true), c.com_servico_local);
    }
    // Where the service runs is read from its address as written.
    const std::pair<const char*, bool> servicos[] = {
        {"ws://127.0.0.1:9/online/ws", true}, {"ws://[::1]:9/x", true}, {"ws://localhost:9/x", true},
        {"wss://salas.exemplo/online/ws", false}, {"wss://10.0.0.2/x", false}, {"lixo", false},
    };
    for (const auto& [url, local] : servicos) {
        ::setenv(online::VARIAVEL_URL, url, 1);
        EXPECT_EQ(ponte_cliente::detail::servico_em_loopback(), local) << url;
    }
    ::unsetenv(online::VARIAVEL_URL);
}

// A service that does not run on loopback cannot aim a tunnel at this machine, whatever
// form the address takes; nothing connects and the local RetroArch is never touched.
TEST_F(Ponte, LoopbackRelaysAreRefusedForAServiceElsewhere) {
    Escuta relay, retroarch;
    ::setenv(online::VARIAVEL_URL, "wss://salas.exemplo/online/ws", 1);
    for (const char* host : {"127.0.0.1", "::ffff:127.0.0.1", "0.0.0.0", "::127.0.0.1", "64:ff9b::7f00:1",
                             "2002:7f00:1::1", "100.64.0.1"}) {
        SCOPED_TRACE(host);
        // The call returns true although the relay is refused: true means the values could make a
        // tunnel, and the refusal of the address shows up only in the log.
        ASSERT_TRUE(ponte_cliente::abrir_tunel(host, relay.porta, "recusa1", retroarch.porta));
        EXPECT_TRUE(esperar_log(std::string("ONLINE ponte: túnel recusado: ") + host + " não é um endereço público"));
    }
    EXPECT_EQ(relay.aceitar(300ms), -1);
    EXPECT_EQ(retroarch.aceitar(10ms), -1);
    // A private relay stays refused when the service is on loopback.
    ::setenv(online::VARIAVEL_URL, SERVICO_LOCAL, 1);
    ASSERT_TRUE(ponte_cliente::abrir_tunel("10.255.255.1", relay.porta, "recusa2", retroarch.porta));
    EXPECT_TRUE(esperar_log("ponte: túnel recusado: 10.255.255.1 não é um endereço público"));
    // And the same loopback relay is accepted then.
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "aceito", retroarch.porta));
    const int r = relay.aceitar();
    ASSERT_GE(r, 0);
    // The first connection this listener receives carries the last id, so none of the refused
    // requests had reached it before.
    EXPECT_EQ(ler(r, 14), "TAVIX1 aceito\n");
    ::close(r);
}

TEST_F(Ponte, ValuesThatCannotMakeATunnelOpenNothing) {
    Escuta relay, retroarch;
    struct Caso {
        std::string id;
        int porta;
        int local;
        std::string linha;
    };
    // Each case spoils one value and keeps the others valid, so the logged reason can only come
    // from that one. A line break in the id would end the greeting early, as the greeting is a
    // single line. C2 85 is the UTF-8 form of the control character U+0085, which a check for
    // bytes below 0x20 would miss. 65536 is the first number past a 16-bit port.
    const std::vector<Caso> casos = {
        {"", relay.porta, retroarch.porta, "ponte: túnel recusado: id vazio"},
        {"abc\ndef", relay.porta, retroarch.porta, "ponte: túnel recusado: id com caractere de controle"},
        {"abc\rdef", relay.porta, retroarch.porta, "ponte: túnel recusado: id com caractere de controle"},
        {"abc\xC2\x85", relay.porta, retroarch.porta, "ponte: túnel recusado: id com caractere de controle"},
        {"abc", 0, retroarch.porta, "ponte: túnel recusado: porta do relay inválida 0"},
        {"abc", 65536, retroarch.porta, "ponte: túnel recusado: porta do relay inválida 65536"},
        {"abc", relay.porta, -1, "ponte: túnel recusado: porta local inválida -1"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.linha);
        EXPECT_FALSE(ponte_cliente::abrir_tunel("127.0.0.1", c.porta, c.id, c.local));
        // The log is read right after the call, without waiting: these refusals are decided before
        // abrir_tunel returns false, unlike a refused address.
        EXPECT_NE(log().find(c.linha), std::string::npos);
    }
    EXPECT_EQ(relay.aceitar(300ms), -1);
    EXPECT_EQ(retroarch.aceitar(50ms), -1);
}

TEST_F(Ponte, TheServiceAsksForATunnelAndAGuestReachesRetroArchThroughTheRelay) {
    teste::ServicoSalas srv;
    ASSERT_TRUE(srv.comando({{"cmd", "relay"}}));
    auto relay = srv.esperar_evento("relay");
    ASSERT_TRUE(relay);
    Escuta retroarch;
    std::mutex m;
    std::condition_variable cv;
    bool conectado = false, parado = false;
    // Declared after the mutex, the condition variable and the flags that its callbacks capture by
    // reference, so it is destroyed before them.
    ws_cliente::ClienteWS ws(
        srv.url("/online/ws"),
        [&](const nlohmann::ordered_json& j) {
            if (protocolo_online::tipo(j) != "abrir_tunel") return;
            const auto pedido = protocolo_online::ler_pedido_de_tunel(j);
            // The message sent further down carries the port as text. ler_pedido_de_tunel gives it
            // back as an optional number, and without one no tunnel is requested.
            if (pedido.porta) ponte_cliente::abrir_tunel(pedido.host, *pedido.porta, pedido.id, retroarch.porta);
        },
        [&](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            // The flags only ever go from false to true, so a waiter that wakes after a further
            // state change still sees that the connection was made.
            conectado = conectado || s == "conectado";
            parado = parado || s == "parado";
            cv.notify_all();
        },
        [] {});
    ws.iniciar();
    {
        // The lock lives in its own block: held any longer, it would stall the next state
        // callback, which needs the same mutex.
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 15s, [&] { return conectado; }));
    }
    // The guest waits at the relay; the service asks the host for a tunnel (port as text).
    const int convidado = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>((*relay)["porta_convidado"].get<int>()));
    ASSERT_EQ(::connect(convidado, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Waiting for the relay to report the guest fixes the order: the guest is already there when
    // the tunnel is requested.
    ASSERT_TRUE(srv.esperar_evento("convidado"));
    ASSERT_TRUE(srv.comando({{"cmd", "enviar_json"},
                             {"json", {{"t", "abrir_tunel"},
                                       {"host", "127.0.0.1"},
                                       {"porta", std::to_string((*relay)["porta_tunel"].get<int>())},
                                       {"id", "sala42-abc"}}}}));
    const int l = retroarch.aceitar();
    ASSERT_GE(l, 0);
    auto tunel = srv.esperar_evento("tunel");
    ASSERT_TRUE(tunel);
    EXPECT_EQ((*tunel)["saudacao"], "TAVIX1 sala42-abc\n");
    EXPECT_TRUE((*tunel)["valida"].get<bool>());
    ::send(convidado, "do convidado", 12, 0);
    EXPECT_EQ(ler(l, 12), "do convidado");
    ::send(l, "do anfitrião", 13, 0);
    EXPECT_EQ(ler(convidado, 13), "do anfitrião");
    ::close(convidado);
    EXPECT_TRUE(fechou(l)) << "RetroArch sees the guest leave";
    EXPECT_TRUE(esperar_log("ponte: túnel sala42… fechado"));
    ::close(l);
    // Reconnection is switched off before stopping, so the end of the connection cannot lead to a
    // new attempt.
    ws.set_reconectar(false);
    ws.parar();
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return parado; }));
}

TEST_F(Ponte, ManyTunnelsOpenAndCloseAtOnceBesideAWebSocket) {
    // A WebSocket connection of the same process stays up and unharmed throughout.
    teste::ServicoSalas srv({.eco = true});
    std::mutex m;
    std::condition_variable cv;
    int ecos = 0;
    bool conectado = false, parado = false;
    // Keeps the full sequence of states, so even a brief drop followed by a reconnection would
    // show at the end, which a flag would hide.
    std::vector<std::string> estados;
    ws_cliente::ClienteWS ws(
        srv.url("/online/ws"),
        [&](const nlohmann::ordered_json&) {
            std::lock_guard<std::mutex> g(m);
            ++ecos;
            cv.notify_all();
        },
        [&](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            estados.push_back(s);
            conectado = conectado || s == "conectado";
            parado = parado || s == "parado";
            cv.notify_all();
        },
        [] {});
    ws.iniciar();
    {
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 15s, [&] { return conectado; }));
    }
    Escuta relay, retroarch;
    // The requests are made in one go before the first accept, so connections pile up in the
    // listeners' queues, and their number is far above what the controller allows at a time.
    constexpr int N = 200;
    for (int i = 0; i < N; ++i)
        ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", relay.porta, "t" + std::to_string(100000 + i), retroarch.porta));
    std::vector<int> rs, ls;
    for (int i = 0; i < N; ++i) {
        rs.push_back(relay.aceitar());
        ASSERT_GE(rs.back(), 0);
    }
    for (int i = 0; i < N; ++i) {
        ls.push_back(retroarch.aceitar());
        ASSERT_GE(ls.back(), 0);
    }
    for (int r : rs) EXPECT_EQ(ler(r, 15).substr(0, 8), "TAVIX1 t");
    // Closing the relay ends in one sweep makes the tunnels wind down together, each closing its
    // local end from its own thread.
    for (int r : rs) ::close(r);
    for (int l : ls) {
        EXPECT_TRUE(fechou(l));
        ::close(l);
    }
    // Up to 200 tries 20 ms apart, about 4 s in all; this 200 is a number of tries and unrelated
    // to N. Each try reads the log afresh and counts from zero, because lines are still being
    // added.
    for (int i = 0; i < 200; ++i) {
        std::size_t fechados = 0, pos = 0;
        const std::string texto = log();
        while ((pos = texto.find("… fechado", pos)) != std::string::npos) {
            ++fechados;
            // Moves off the start of the match, or find would return the same place forever.
            ++pos;
        }
        if (fechados == static_cast<std::size_t>(N)) break;
        std::this_thread::sleep_for(20ms);
    }
    // Counted once more, since the loop above also ends by running out of tries, without the total
    // being reached.
    const std::string texto = log();
    std::size_t fechados = 0;
    for (std::size_t pos = 0; (pos = texto.find("… fechado", pos)) != std::string::npos; ++pos) ++fechados;
    EXPECT_EQ(fechados, static_cast<std::size_t>(N));

    nlohmann::ordered_json x;
    x["t"] = "eco";
    ASSERT_TRUE(ws.enviar(x));
    std::unique_lock<std::mutex> l(m);
    // One message sent after the burst and exactly one echo back show that the connection still
    // carries data both ways.
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return ecos == 1; }));
    EXPECT_EQ(estados, (std::vector<std::string>{"conectando", "conectado"})) << "the connection never dropped";
    // The mutex must be free while the client stops: its state callback locks it to record
    // "parado" and could not get through while this test held it. It is taken again below for the
    // wait.
    l.unlock();
    ws.set_reconectar(false);
    ws.parar();
    l.lock();
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return parado; }));
}

}  // namespace
}  // namespace tavix

