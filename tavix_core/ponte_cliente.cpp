#include "tavix_core/ponte_cliente.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <chrono>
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

void copiar(const std::shared_ptr<Tunel>& t, int de, int para) {
    std::unique_ptr<char[]> bloco(new char[BLOCO]);
    for (;;) {
        const ssize_t r = ::recv(de, bloco.get(), BLOCO, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!enviar_tudo(para, bloco.get(), static_cast<std::size_t>(r))) break;
    }
    t->desligar();
}

void sem_atraso(int fd) {
    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
}

void rodar(std::string host, int porta, std::string tunel, int porta_local) {
    const Vivo vivo;
    try {
        const std::string nome = detail::nome_da_thread(tunel);
        ::pthread_setname_np(::pthread_self(), nome.c_str());
        const std::string curto = detail::curto(tunel);
        auto t = std::make_shared<Tunel>();
        // The relay's name is resolved once here and only the addresses that pass are
        // connected to, as numbers: a second resolution could answer something else.
        const bool loopback = detail::servico_em_loopback();
        std::vector<std::string> enderecos;
        try {
            enderecos = detail::resolver(host, porta);
        } catch (const std::exception& e) {
            log("não alcancei " + host + ":" + std::to_string(porta) + ": " + e.what());
            return;
        }
        std::vector<std::string> permitidos;
        for (const auto& a : enderecos)
            if (detail::relay_permitido(a, loopback)) permitidos.push_back(a);
        if (permitidos.empty()) {
            log("túnel recusado: " + host + " não é um endereço público");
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
            log("não alcancei " + host + ":" + std::to_string(porta) + ": " + erro);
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
        try {
            std::thread([t] {
                copiar(t, t->relay, t->local);
                t->copia_acabou.set();
            }).detach();
        } catch (const std::exception& e) {
            log("túnel " + curto + "… sem thread de cópia: " + e.what());
            t->desligar();
            return;
        }
        copiar(t, t->local, t->relay);
        t->copia_acabou.wait(std::chrono::seconds(5));
        log("túnel " + curto + "… fechado");
    } catch (...) {
        // nothing leaves a tunnel thread
    }
}

}  // namespace

bool abrir_tunel(const std::string& host, int porta, const std::string& tunel, int porta_local) {
    if (const std::string r = detail::recusa(tunel, porta, porta_local); !r.empty()) {
        log(r);
        return false;
    }
    vivos.fetch_add(1);
    try {
        std::thread(rodar, host, porta, tunel, porta_local).detach();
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
    in6_addr v6{};
    in_addr v4{};
    std::uint32_t a = 0;
    if (::inet_pton(AF_INET, numero.c_str(), &v4) == 1) {
        a = ntohl(v4.s_addr);
    } else if (::inet_pton(AF_INET6, numero.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            a = static_cast<std::uint32_t>(v6.s6_addr[12]) << 24 | static_cast<std::uint32_t>(v6.s6_addr[13]) << 16 |
                static_cast<std::uint32_t>(v6.s6_addr[14]) << 8 | v6.s6_addr[15];
        } else {
            const auto b0 = v6.s6_addr[0];
            const auto b1 = v6.s6_addr[1];
            if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return false;
            if (b0 == 0xFF) return false;                             // multicast ff00::/8
            if (b0 == 0xFE && (b1 & 0xC0) == 0x80) return false;      // link-local fe80::/10
            if (b0 == 0xFE && (b1 & 0xC0) == 0xC0) return false;      // site-local fec0::/10
            if ((b0 & 0xFE) == 0xFC) return false;                    // unique local fc00::/7
            return true;
        }
    } else {
        return false;  // not an address at all
    }
    const auto em = [a](std::uint32_t rede, int bits) { return (a >> (32 - bits)) == (rede >> (32 - bits)); };
    return !(em(0x00000000, 8) ||   // 0.0.0.0/8: unspecified, "this network"
             em(0x7F000000, 8) ||   // loopback
             em(0x0A000000, 8) ||   // private
             em(0xAC100000, 12) ||  // private
             em(0xC0A80000, 16) ||  // private
             em(0xA9FE0000, 16) ||  // link-local
             em(0xE0000000, 4) ||   // multicast
             a == 0xFFFFFFFF);      // limited broadcast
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
    if (g != 0) throw rede::ErroConexao(std::string("não encontrei ") + host + ": " + gai_strerror(g));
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
