#include "tavix_core/ponte_cliente.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tavix_core/evento.hpp"
#include "tavix_core/rede.hpp"
#include "tavix_core/ws_cliente.hpp"

namespace tavix::ponte_cliente {

namespace {

void log(const std::string& texto) { online::log("ponte: " + texto); }

std::atomic<int> vivos{0};

// Counts one live tunnel for as long as it exists.
struct Vivo {
    ~Vivo() { vivos.fetch_sub(1); }
};

std::size_t tamanho_utf8(unsigned char c) {
    return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
}

// The two sockets of one tunnel, closed when the last thread lets go of it.
struct Tunel {
    int relay = -1;
    int local = -1;
    std::atomic<bool> desligado{false};
    evento::Evento copia_acabou;  // the relay -> local copy ended
    std::chrono::milliseconds ocioso = LIMITE_OCIOSO;
    // The last time bytes came in from either side (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> ultima{std::chrono::steady_clock::now().time_since_epoch().count()};

    void movimento() noexcept { ultima.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    // How long until the tunnel has been silent both ways for `ocioso`; zero or less once it has.
    std::chrono::milliseconds resta() const noexcept {
        const std::chrono::steady_clock::time_point u{std::chrono::steady_clock::duration(ultima.load())};
        return std::chrono::ceil<std::chrono::milliseconds>(u + ocioso - std::chrono::steady_clock::now());
    }

    ~Tunel() {
        if (relay >= 0) ::close(relay);
        if (local >= 0) ::close(local);
    }
    // Wakes both copies; closing is left to the destructor.
    void desligar() noexcept {
        if (desligado.exchange(true)) return;
        if (relay >= 0) ::shutdown(relay, SHUT_RDWR);
        if (local >= 0) ::shutdown(local, SHUT_RDWR);
    }
};

bool enviar_tudo(int fd, const char* d, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, d, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        d += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies one direction until its source ends, a send fails, or the tunnel has been silent
// both ways for its idle limit (either copy notices it).
void copiar(const std::shared_ptr<Tunel>& t, int de, int para, const std::string& curto) {
    std::unique_ptr<char[]> bloco(new char[BLOCO]);
    for (;;) {
        const auto resta = t->resta();
        if (resta.count() <= 0) {
            if (!t->desligado.load()) log("túnel " + curto + "… sem tráfego nos dois sentidos, encerrado");
            break;
        }
        pollfd p{de, POLLIN, 0};
        const int pronto = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), 60000)));
        if (pronto < 0 && errno == EINTR) continue;
        if (pronto < 0) break;
        if (pronto == 0) continue;
        const ssize_t r = ::recv(de, bloco.get(), BLOCO, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        t->movimento();
        if (!enviar_tudo(para, bloco.get(), static_cast<std::size_t>(r))) break;
    }
    t->desligar();
}

void sem_atraso(int fd) {
    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
}

void rodar(std::string host, int porta, std::string tunel, int porta_local, std::chrono::milliseconds ocioso) {
    const Vivo vivo;
    try {
        const std::string nome = detail::nome_da_thread(tunel);
        ::pthread_setname_np(::pthread_self(), nome.c_str());
        const std::string curto = detail::curto(tunel);
        // The relay's name as the log shows it: the service sent it.
        const std::string relay = online::trecho(host);
        auto t = std::make_shared<Tunel>();
        t->ocioso = ocioso;
        // The relay's name is resolved once here and only the addresses that pass are
        // connected to, as numbers: a second resolution could answer something else.
        const bool loopback = detail::servico_em_loopback();
        std::vector<std::string> enderecos;
        try {
            enderecos = detail::resolver(host, porta);
        } catch (const std::exception& e) {
            log("não alcancei " + relay + ":" + std::to_string(porta) + ": " + online::trecho(e.what(), 200));
            return;
        }
        std::vector<std::string> permitidos;
        for (const auto& a : enderecos)
            if (detail::relay_permitido(a, loopback)) permitidos.push_back(a);
        if (permitidos.empty()) {
            log("túnel recusado: " + relay + " não é um endereço público");
            return;
        }
        std::string erro;
        for (const auto& a : permitidos) {
            try {
                t->relay = rede::conectar_tcp(a, porta, std::chrono::milliseconds(TIMEOUT_RELAY_MS));
                break;
            } catch (const std::exception& e) {
                erro = e.what();
            }
        }
        if (t->relay < 0) {
            log("não alcancei " + relay + ":" + std::to_string(porta) + ": " + online::trecho(erro, 200));
            return;
        }
        try {
            t->local = rede::conectar_tcp("127.0.0.1", porta_local, std::chrono::milliseconds(TIMEOUT_LOCAL_MS));
        } catch (const std::exception& e) {
            log("RetroArch local não atendeu em " + std::to_string(porta_local) + ": " + e.what());
            return;  // the relay connection closes with the tunnel, before any greeting
        }
        sem_atraso(t->relay);
        sem_atraso(t->local);
        const std::string saudacao = SAUDACAO + tunel + "\n";
        if (!enviar_tudo(t->relay, saudacao.data(), saudacao.size())) return;
        log("túnel " + curto + "… aberto");
        t->movimento();  // the idle limit counts from the opening
        try {
            std::thread([t, curto] {
                copiar(t, t->relay, t->local, curto);
                t->copia_acabou.set();
            }).detach();
        } catch (const std::exception& e) {
            log("túnel " + curto + "… sem thread de cópia: " + e.what());
            t->desligar();
            return;
        }
        copiar(t, t->local, t->relay, curto);
        t->copia_acabou.wait(std::chrono::seconds(5));
        log("túnel " + curto + "… fechado");
    } catch (...) {
        // nothing leaves a tunnel thread
    }
}

// The IPv4 blocks that are not globally reachable, after IANA's IPv4 special-purpose address
// registry, with multicast beside them; 240.0.0.0/4 holds the limited broadcast.
struct Bloco4 {
    std::uint32_t rede;
    int bits;
};
constexpr Bloco4 FORA_V4[] = {
    {0x00000000, 8},   // "this network"
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (carrier NAT, VPN overlays)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments (two anycast addresses below are reachable)
    {0xC0000200, 24},  // documentation (TEST-NET-1)
    {0xC0586302, 32},  // 6a44 relay anycast (192.88.99.2)
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation (TEST-NET-2)
    {0xCB007100, 24},  // documentation (TEST-NET-3)
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, limited broadcast
};
// Globally reachable anycast addresses inside 192.0.0.0/24: PCP and TURN.
constexpr std::uint32_t ANYCAST_V4[] = {0xC0000009, 0xC000000A};

bool em4(std::uint32_t a, const Bloco4& b) { return (a >> (32 - b.bits)) == (b.rede >> (32 - b.bits)); }

bool v4_publico(std::uint32_t a) {
    if (std::find(std::begin(ANYCAST_V4), std::end(ANYCAST_V4), a) != std::end(ANYCAST_V4)) return true;
    return std::none_of(std::begin(FORA_V4), std::end(FORA_V4), [a](const Bloco4& b) { return em4(a, b); });
}

std::uint32_t v4_em(const in6_addr& a, int byte) {
    return static_cast<std::uint32_t>(a.s6_addr[byte]) << 24 | static_cast<std::uint32_t>(a.s6_addr[byte + 1]) << 16 |
           static_cast<std::uint32_t>(a.s6_addr[byte + 2]) << 8 | a.s6_addr[byte + 3];
}

// An IPv6 prefix, written as text.
struct Bloco6 {
    const char* rede;
    int bits;
};

bool em6(const in6_addr& a, const Bloco6& b) {
    in6_addr r{};
    ::inet_pton(AF_INET6, b.rede, &r);
    const int inteiros = b.bits / 8;
    if (std::memcmp(a.s6_addr, r.s6_addr, static_cast<std::size_t>(inteiros)) != 0) return false;
    const int resto = b.bits % 8;
    if (resto == 0) return true;
    const auto mascara = static_cast<unsigned char>(0xFF << (8 - resto));
    return (a.s6_addr[inteiros] & mascara) == (r.s6_addr[inteiros] & mascara);
}

// Prefixes that carry an IPv4 address, which is what the connection finally reaches: the
// address is judged by it. The byte where the IPv4 address starts follows each prefix.
struct Embutido {
    Bloco6 bloco;
    int byte;
};
constexpr Embutido COM_V4[] = {
    {{"::", 96}, 12},             // IPv4-compatible, ::a.b.c.d
    {{"::ffff:0:0", 96}, 12},     // IPv4-mapped, ::ffff:a.b.c.d
    {{"::ffff:0:0:0", 96}, 12},   // IPv4-translated, ::ffff:0:a.b.c.d
    {{"64:ff9b::", 96}, 12},      // NAT64 well-known prefix
    {{"64:ff9b:1::", 96}, 12},    // local-use NAT64, as written 64:ff9b:1::a.b.c.d
    {{"2002::", 16}, 2},          // 6to4
};

// The IPv6 blocks that are not globally reachable, after IANA's IPv6 special-purpose address
// registry, with site-local and multicast beside them.
constexpr Bloco6 FORA_V6[] = {
    {"64:ff9b:1::", 48},  // local-use NAT64 in any layout but the one above
    {"100::", 64},        // discard-only
    {"100:0:0:1::", 64},  // dummy prefix
    {"2001::", 23},       // IETF protocol assignments (Teredo included; exceptions below)
    {"2001:db8::", 32},   // documentation
    {"3fff::", 20},       // documentation
    {"5f00::", 16},       // segment routing identifiers
    {"fc00::", 7},        // unique local
    {"fe80::", 10},       // link-local
    {"fec0::", 10},       // site-local (deprecated)
    {"ff00::", 8},        // multicast
};
// Globally reachable blocks inside 2001::/23: PCP, TURN and DNS-SD anycast, AMT, AS112,
// ORCHIDv2 and drone remote ID.
constexpr Bloco6 ALCANCAVEIS_V6[] = {
    {"2001:1::1", 128}, {"2001:1::2", 128}, {"2001:1::3", 128}, {"2001:3::", 32},
    {"2001:4:112::", 48}, {"2001:20::", 28}, {"2001:30::", 28},
};

bool v6_publico(const in6_addr& a) {
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return false;
    for (const auto& e : COM_V4)
        if (em6(a, e.bloco)) return v4_publico(v4_em(a, e.byte));
    const auto em = [&a](const Bloco6& b) { return em6(a, b); };
    if (std::any_of(std::begin(ALCANCAVEIS_V6), std::end(ALCANCAVEIS_V6), em)) return true;
    return std::none_of(std::begin(FORA_V6), std::end(FORA_V6), em);
}

}  // namespace

bool abrir_tunel(const std::string& host, int porta, const std::string& tunel, int porta_local,
                 std::chrono::milliseconds ocioso) {
    if (const std::string r = detail::recusa(tunel, porta, porta_local); !r.empty()) {
        log(r);
        return false;
    }
    vivos.fetch_add(1);
    try {
        std::thread(rodar, host, porta, tunel, porta_local, ocioso).detach();
        return true;
    } catch (const std::exception& e) {
        vivos.fetch_sub(1);
        log("túnel " + detail::curto(tunel) + "… não iniciou: " + e.what());
        return false;
    }
}

int tuneis_vivos() { return vivos.load(); }

namespace detail {

std::string curto(const std::string& tunel) {
    std::size_t i = 0;
    for (int n = 0; n < 6 && i < tunel.size(); ++n)
        i += std::min(tamanho_utf8(static_cast<unsigned char>(tunel[i])), tunel.size() - i);
    return tunel.substr(0, i);
}

std::string nome_da_thread(const std::string& tunel) {
    std::string nome = "ponte-";
    const std::string c = curto(tunel);
    for (std::size_t i = 0; i < c.size();) {
        const std::size_t n = std::min(tamanho_utf8(static_cast<unsigned char>(c[i])), c.size() - i);
        if (nome.size() + n > 15) break;
        nome.append(c, i, n);
        i += n;
    }
    return nome;
}

bool endereco_publico(const std::string& numero) {
    in_addr v4{};
    if (::inet_pton(AF_INET, numero.c_str(), &v4) == 1) return v4_publico(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, numero.c_str(), &v6) == 1) return v6_publico(v6);
    return false;  // not an address at all
}

bool relay_permitido(const std::string& numero, bool servico_em_loopback) {
    if (endereco_publico(numero)) return true;
    // host_local also takes the name "localhost": only numbers are addresses here.
    in6_addr v6{};
    in_addr v4{};
    const bool numerico =
        ::inet_pton(AF_INET, numero.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, numero.c_str(), &v6) == 1;
    return servico_em_loopback && numerico && ws_cliente::detail::host_local(numero);
}

bool servico_em_loopback() {
    try {
        return ws_cliente::detail::host_local(ws_cliente::detail::dividir_url(online::url_servico()).host);
    } catch (...) {
        return false;
    }
}

std::vector<std::string> resolver(const std::string& host, int porta) {
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    const int g = ::getaddrinfo(host.c_str(), std::to_string(porta).c_str(), &dicas, &lista);
    if (g != 0) throw rede::ErroConexao("não encontrei " + online::trecho(host) + ": " + gai_strerror(g));
    std::vector<std::string> r;
    for (addrinfo* a = lista; a; a = a->ai_next) {
        char texto[INET6_ADDRSTRLEN] = {};
        const void* bruto = nullptr;
        if (a->ai_family == AF_INET)
            bruto = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            bruto = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (bruto && ::inet_ntop(a->ai_family, bruto, texto, sizeof texto)) r.emplace_back(texto);
    }
    ::freeaddrinfo(lista);
    return r;
}

std::string recusa(const std::string& tunel, int porta, int porta_local) {
    if (tunel.empty()) return "túnel recusado: id vazio";
    for (std::size_t i = 0; i < tunel.size(); ++i) {
        const auto c = static_cast<unsigned char>(tunel[i]);
        const bool c1 = c == 0xC2 && i + 1 < tunel.size() && static_cast<unsigned char>(tunel[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(tunel[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return "túnel recusado: id com caractere de controle";
    }
    if (porta < 1 || porta > 65535) return "túnel recusado: porta do relay inválida " + std::to_string(porta);
    if (porta_local < 1 || porta_local > 65535)
        return "túnel recusado: porta local inválida " + std::to_string(porta_local);
    return "";
}

}  // namespace detail

}  // namespace tavix::ponte_cliente
