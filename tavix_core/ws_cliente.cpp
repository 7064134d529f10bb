#include "tavix_core/ws_cliente.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tavix_core/i18n.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/rede.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/tls.hpp"

namespace tavix::ws_cliente {

namespace {

using Relogio_t = std::chrono::steady_clock;

constexpr std::size_t MAX_CABECALHO = 65536;
constexpr std::size_t BLOCO_CABECALHO = 4096;
constexpr std::size_t BLOCO_LEITURA = 65536;
// How long a close waits for the outgoing queue (its own CLOSE frame included) to go out
// before the socket is shut down anyway.
constexpr std::chrono::milliseconds ESPERA_FECHAR{500};
// The writer's longest wait on the socket before it looks again at a close asked for.
constexpr std::chrono::milliseconds FATIA_ESCRITA{50};
// The account of a connection whose peer does not take what it is sent.
constexpr const char* SEM_LEITURA = "o servidor parou de receber o que é enviado";

// The connection's own accounts, in Portuguese (what(), the log) and in the player's language.
i18n::Frase sem_leitura() { return i18n::frase("ws.sem_leitura"); }
i18n::Frase conexao_fechada() { return i18n::frase("ws.conexao_fechada"); }
i18n::Frase tempo_esgotado() { return i18n::frase("ws.tempo_esgotado"); }

// A socket's errno: the system's text in Portuguese form (as the log always had it); the
// causes a player meets most often said in their language.
i18n::Frase causa_de_rede(int erro) {
    const std::string sistema = std::strerror(erro);
    switch (erro) {
        case ECONNREFUSED: return {sistema, i18n::t("ws.recusada")};
        case ETIMEDOUT: return {sistema, i18n::t("ws.tempo_esgotado")};
        case ENETUNREACH:
        case EHOSTUNREACH: return {sistema, i18n::t("ws.inalcancavel")};
        case ECONNRESET:
        case EPIPE: return {sistema, i18n::t("ws.conexao_fechada")};
        default: return {sistema, sistema};
    }
}

// A failed system call of the connection's own ("poll", "eventfd"): the system's text in the
// Portuguese form (as the log always had it); for the player, the short cause paths::causa
// names in their language, any other as the system gives it.
i18n::Frase falha_de_chamada(const char* chave, int erro) {
    const std::error_code ec(erro, std::generic_category());
    return i18n::frase(chave, {{"causa", i18n::Frase{std::strerror(erro), paths::causa(ec).na_lingua}}});
}

std::string base64(const unsigned char* d, std::size_t n) {
    std::string s(4 * ((n + 2) / 3), '\0');
    const int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), d, static_cast<int>(n));
    s.resize(static_cast<std::size_t>(k));
    return s;
}

void aleatorio(unsigned char* d, std::size_t n) {
    if (RAND_bytes(d, static_cast<int>(n)) != 1) {
        ERR_clear_error();
        throw ErroTLSWS(i18n::frase("ws.sem_aleatorio"));
    }
}

// OpenSSL's own text of its last error, as it comes.
i18n::Frase erro_openssl() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return i18n::frase("ws.falha_tls");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return {buf, buf};
}

std::string latin1_para_utf8(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            r.push_back(static_cast<char>(c));
        } else {
            r.push_back(static_cast<char>(0xC0 | (c >> 6)));
            r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

// The elements of every header line of that name (any case), split at commas and trimmed;
// empty elements are skipped.
std::vector<std::string> elementos(const std::vector<std::pair<std::string, std::string>>& campos,
                                   std::string_view nome) {
    std::vector<std::string> r;
    for (const auto& [n, valor] : campos) {
        if (!texto::iguais_ascii(n, nome)) continue;
        for (std::size_t i = 0; i <= valor.size();) {
            const auto j = std::min(valor.find(',', i), valor.size());
            if (std::string e = texto::aparar_ascii(std::string_view(valor).substr(i, j - i)); !e.empty())
                r.push_back(std::move(e));
            i = j + 1;
        }
    }
    return r;
}

std::string juntar(const std::vector<std::string>& v) {
    std::string r;
    for (const auto& e : v) r += (r.empty() ? "" : ", ") + e;
    return r;
}

// The text of a 101 answer that RFC 6455 makes the client fail, with what was wrong in it
// (as a short piece: it comes from the server and goes on to the log).
// A handshake answer the protocol does not allow; the server's own text cut to its excerpt.
i18n::Frase invalida(const std::string& motivo) {
    return i18n::frase("ws.invalida", {{"motivo", online::trecho(motivo)}});
}
i18n::Frase invalida(const char* chave, const std::string& valor = {}) {
    return i18n::frase("ws.invalida", {{"motivo", i18n::frase(chave, {{"valor", valor}})}});
}

bool e_ip(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string descrever_falha(const std::exception& e) {
    const char* tipo = "Erro";
    if (dynamic_cast<const ErroWS*>(&e)) {
        tipo = "ErroWS";
    } else if (dynamic_cast<const ErroRedeWS*>(&e)) {
        tipo = "ErroRedeWS";
    } else if (dynamic_cast<const ErroTLSWS*>(&e)) {
        tipo = "ErroTLSWS";
    }
    return std::string(tipo) + ": " + e.what();
}

namespace {

class RelogioReal : public Relogio {
public:
    bool esperar(const evento::Evento& parada, std::chrono::milliseconds d) override { return parada.wait(d); }
};

}  // namespace

std::shared_ptr<Relogio> relogio_real() {
    static const std::shared_ptr<Relogio> r = std::make_shared<RelogioReal>();
    return r;
}

Interrupcao::Interrupcao() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw ErroRedeWS(falha_de_chamada("ws.eventfd", errno));
}

Interrupcao::~Interrupcao() {
    if (fd_ >= 0) ::close(fd_);
}

void Interrupcao::disparar() noexcept {
    const std::uint64_t um = 1;
    // Never read: the descriptor stays readable, so every later wait sees it too.
    [[maybe_unused]] const ssize_t r = ::write(fd_, &um, sizeof um);
}

bool Interrupcao::disparada() const noexcept {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// ---------------------------------------------------------------- URL

namespace detail {

bool host_local(const std::string& host) {
    if (texto::iguais_ascii(host, "localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

Url dividir_url(const std::string& url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b == 0x7F;
        }))
        throw ErroWS(i18n::frase("ws.endereco_com_espaco"));
    Url u;
    std::string_view resto(url);
    // Scheme: letters, digits, "+", "-", "." up to the first ":" (as a URL splitter reads it).
    const auto dois_pontos = resto.find(':');
    if (dois_pontos != std::string_view::npos && dois_pontos > 0 &&
        std::isalpha(static_cast<unsigned char>(resto[0])) &&
        std::all_of(resto.begin(), resto.begin() + static_cast<std::ptrdiff_t>(dois_pontos), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        u.esquema = texto::minusculas_ascii(resto.substr(0, dois_pontos));
        resto.remove_prefix(dois_pontos + 1);
    }
    if (u.esquema != "ws" && u.esquema != "wss") throw ErroWS(i18n::frase("ws.esquema_invalido", {{"esquema", u.esquema}}));

    if (const auto f = resto.find('#'); f != std::string_view::npos) resto = resto.substr(0, f);
    std::string_view autoridade;
    if (resto.substr(0, 2) == "//") {
        resto.remove_prefix(2);
        const auto fim = resto.find_first_of("/?");
        autoridade = resto.substr(0, fim);
        resto = fim == std::string_view::npos ? std::string_view() : resto.substr(fim);
    }
    std::string caminho, consulta;
    bool tem_consulta = false;
    if (const auto q = resto.find('?'); q != std::string_view::npos) {
        caminho = std::string(resto.substr(0, q));
        consulta = std::string(resto.substr(q + 1));
        tem_consulta = true;
    } else {
        caminho = std::string(resto);
    }

    if (const auto arroba = autoridade.rfind('@'); arroba != std::string_view::npos)
        autoridade.remove_prefix(arroba + 1);
    std::string_view porta_txt;
    if (!autoridade.empty() && autoridade[0] == '[') {
        const auto fecha = autoridade.find(']');
        if (fecha == std::string_view::npos) throw ErroWS(i18n::frase("ws.endereco_invalido", {{"endereco", u.esquema + "://" + std::string(autoridade)}}));
        u.host = std::string(autoridade.substr(1, fecha - 1));
        std::string_view depois = autoridade.substr(fecha + 1);
        if (!depois.empty() && depois[0] == ':') porta_txt = depois.substr(1);
    } else {
        const auto dp = autoridade.rfind(':');
        u.host = std::string(autoridade.substr(0, dp));
        if (dp != std::string_view::npos) porta_txt = autoridade.substr(dp + 1);
    }
    u.host = texto::minusculas_ascii(u.host);
    if (!porta_txt.empty()) {
        int p = -1;
        auto [fim, ec] = std::from_chars(porta_txt.data(), porta_txt.data() + porta_txt.size(), p);
        if (ec != std::errc() || fim != porta_txt.data() + porta_txt.size() || p < 0 || p > 65535)
            throw ErroWS(i18n::frase("ws.porta_invalida", {{"porta", std::string(porta_txt)}}));
        u.porta = p;
        u.porta_dada = true;
    } else {
        u.porta = u.esquema == "wss" ? 443 : 80;
    }
    if (u.host.empty()) throw ErroWS(i18n::frase("ws.sem_servidor", {{"esquema", u.esquema}}));
    if (u.esquema == "ws" && !host_local(u.host)) throw ErroWS(i18n::frase("ws.so_local"));

    u.alvo = caminho.empty() ? "/" : caminho;
    if (tem_consulta) u.alvo += "?" + consulta;
    const std::string nome = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    u.host_cabecalho = (!u.porta_dada || u.porta == 80 || u.porta == 443) ? nome : nome + ":" + std::to_string(u.porta);
    return u;
}

bool codigo_de_fechamento_valido(int codigo) {
    return (codigo >= 1000 && codigo <= 1003) || (codigo >= 1007 && codigo <= 1014) ||
           (codigo >= 3000 && codigo <= 4999);
}

std::string aceite_esperado(const std::string& chave) {
    const std::string s = chave + GUID;
    unsigned char h[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), h);
    return base64(h, sizeof h);
}

}  // namespace detail

// ---------------------------------------------------------------- connection

struct ConexaoWS::Impl : std::enable_shared_from_this<ConexaoWS::Impl> {
    int fd = -1;
    SSL* ssl = nullptr;
    std::mutex io;           // the TLS object: one thread at a time
    std::string buf;         // received bytes not consumed yet, from `pos`
    std::size_t pos = 0;
    // The deadline of the connect and the opening handshake; none once the handshake passed.
    std::optional<std::chrono::steady_clock::time_point> prazo;
    std::shared_ptr<Interrupcao> interrupcao;  // only while opening
    std::atomic<std::uint64_t> recebidos{0};  // bytes read after the handshake
    std::atomic<bool> desligado{false};
    std::atomic<bool> close_enviado{false};  // a CLOSE frame went out: no second one

    // The outgoing queue, written by the writer thread (escritor) after the handshake.
    struct Saida {
        std::string quadro;
        Relogio_t::time_point prazo;  // by when the peer must have taken it
    };
    std::mutex fila_m;
    std::condition_variable fila_cv;
    std::deque<Saida> fila;         // under fila_m, as the fields below
    std::size_t fila_bytes = 0;     // queued and being written
    std::chrono::milliseconds prazo_envio{INTERVALO_PING};
    bool escritor_vivo = false;
    bool fechando = false;          // a close was asked for: no new frames
    i18n::Frase falha_envio;        // why the writer lost the connection; empty when it did not
    // When a close stops waiting for the queue (steady clock ticks; 0: no close asked).
    std::atomic<Relogio_t::rep> prazo_fechar{0};

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }

    void desligar() noexcept {
        if (fd >= 0 && !desligado.exchange(true)) ::shutdown(fd, SHUT_RDWR);
        try {
            std::lock_guard<std::mutex> g(fila_m);
            fila_cv.notify_all();
        } catch (...) {
        }
    }

    enum class Aguardo { pronto, tempo, interrompido };

    // Waits until `s` is ready for `eventos` (or hung up), the deadline passes or the
    // interruption fires.
    Aguardo aguardar(int s, short eventos) {
        pollfd p[2] = {{s, eventos, 0}, {interrupcao ? interrupcao->descritor() : -1, POLLIN, 0}};
        for (;;) {
            int ms = -1;
            if (prazo) {
                const auto resta = std::chrono::ceil<std::chrono::milliseconds>(*prazo - std::chrono::steady_clock::now());
                if (resta.count() <= 0) return Aguardo::tempo;
                ms = static_cast<int>(std::min<std::int64_t>(resta.count(), INT_MAX));
            }
            const int r = ::poll(p, 2, ms);
            if (r > 0) return p[1].revents ? Aguardo::interrompido : Aguardo::pronto;
            if (r < 0 && errno != EINTR) throw ErroRedeWS(falha_de_chamada("ws.poll", errno));
        }
    }

    // As aguardar on the connection's socket; raises on the deadline and the interruption.
    void esperar(short eventos) {
        switch (aguardar(fd, eventos)) {
            case Aguardo::pronto: return;
            case Aguardo::tempo: throw ErroRedeWS(tempo_esgotado());
            case Aguardo::interrompido: throw ErroRedeWS(i18n::frase("ws.interrompido"));
        }
    }

    // Sends a CLOSE with `codigo` (unless one went out already), shuts the socket down and
    // raises ErroWS with `texto`: RFC 6455's "fail the WebSocket connection".
    [[noreturn]] void falhar(int codigo, const i18n::Frase& texto) {
        if (!desligado.load() && !close_enviado.exchange(true)) {
            const char d[2] = {static_cast<char>((codigo >> 8) & 0xFF), static_cast<char>(codigo & 0xFF)};
            try {
                enviar_quadro(OP_FECHAR, std::string_view(d, 2));
            } catch (...) {
                // the peer may be gone already: the failure stands either way
            }
        }
        encerrar_depois_da_fila();
        throw ErroWS(texto);
    }

    // The error of a failed read or write. After the handshake, ETIMEDOUT is the kernel's
    // TCP_USER_TIMEOUT: the peer left what it was sent unacknowledged past the send deadline.
    ErroRedeWS erro_de_rede(int erro) const {
        if (erro == ETIMEDOUT && !prazo) return ErroRedeWS(sem_leitura());
        return ErroRedeWS(causa_de_rede(erro));
    }

    // Up to n bytes; 0 at the end of the stream.
    std::size_t ler_bruto(char* d, std::size_t n) {
        for (;;) {
            if (!ssl) {
                const ssize_t r = ::recv(fd, d, n, 0);
                if (r > 0) recebidos.fetch_add(static_cast<std::uint64_t>(r));
                if (r >= 0) return static_cast<std::size_t>(r);
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    esperar(POLLIN);
                    continue;
                }
                throw erro_de_rede(errno);
            }
            int r = 0, e = 0, erro_sis = 0;
            i18n::Frase detalhe;
            {
                std::lock_guard<std::mutex> g(io);
                ERR_clear_error();
                errno = 0;
                r = SSL_read(ssl, d, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
                if (r > 0) {
                    recebidos.fetch_add(static_cast<std::uint64_t>(r));
                    return static_cast<std::size_t>(r);
                }
                e = SSL_get_error(ssl, r);
                erro_sis = errno;
                if (e == SSL_ERROR_SSL) detalhe = erro_openssl();
                ERR_clear_error();
            }
            switch (e) {
                case SSL_ERROR_WANT_READ: esperar(POLLIN); continue;
                case SSL_ERROR_WANT_WRITE: esperar(POLLOUT); continue;
                case SSL_ERROR_ZERO_RETURN: return 0;
                case SSL_ERROR_SYSCALL:
                    if (erro_sis == 0) return 0;
                    if (erro_sis == EINTR) continue;
                    throw erro_de_rede(erro_sis);
                default:
                    if (desligado.load()) return 0;
                    throw ErroTLSWS(detalhe.pt.empty() ? i18n::frase("ws.falha_tls") : detalhe);
            }
        }
    }

    // Writes all of `d`. Before the writer thread runs (the opening handshake) the waits
    // follow `prazo`; the writer gives its frame's deadline (`ate`).
    void escrever_tudo(const char* d, std::size_t n, const std::optional<Relogio_t::time_point>& ate = std::nullopt) {
        const auto esperar_escrita = [&](short eventos) {
            if (ate)
                esperar_escritor(eventos, *ate);
            else
                esperar(eventos);
        };
        while (n > 0) {
            if (!ssl) {
                const ssize_t r = ::send(fd, d, n, MSG_NOSIGNAL);
                if (r > 0) {
                    d += r;
                    n -= static_cast<std::size_t>(r);
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    esperar_escrita(POLLOUT);
                    continue;
                }
                throw erro_de_rede(r < 0 ? errno : EPIPE);
            }
            int r = 0, e = 0, erro_sis = 0;
            i18n::Frase detalhe;
            {
                std::lock_guard<std::mutex> g(io);
                ERR_clear_error();
                errno = 0;
                r = SSL_write(ssl, d, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
                if (r <= 0) {
                    e = SSL_get_error(ssl, r);
                    erro_sis = errno;
                    if (e == SSL_ERROR_SSL) detalhe = erro_openssl();
                }
                ERR_clear_error();
            }
            if (r > 0) {
                d += r;
                n -= static_cast<std::size_t>(r);
                continue;
            }
            switch (e) {
                case SSL_ERROR_WANT_WRITE: esperar_escrita(POLLOUT); continue;
                case SSL_ERROR_WANT_READ: esperar_escrita(POLLIN); continue;
                case SSL_ERROR_SYSCALL:
                    if (erro_sis == EINTR) continue;
                    throw erro_de_rede(erro_sis ? erro_sis : EPIPE);
                default: throw ErroTLSWS(detalhe.pt.empty() ? i18n::frase("ws.falha_tls") : detalhe);
            }
        }
    }

    // Makes sure `n` bytes wait in the buffer from `pos`.
    void ler(std::size_t n) {
        if (pos > 0 && (pos >= buf.size() || pos > BLOCO_LEITURA)) {
            buf.erase(0, pos);
            pos = 0;
        }
        while (buf.size() - pos < n) {
            const std::size_t antes = buf.size();
            buf.resize(antes + BLOCO_LEITURA);
            std::size_t r = 0;
            try {
                r = ler_bruto(buf.data() + antes, BLOCO_LEITURA);
            } catch (...) {
                buf.resize(antes);
                throw;
            }
            buf.resize(antes + r);
            if (r == 0) throw ErroWS(conexao_fechada());
        }
    }

    std::string tirar(std::size_t n) {
        ler(n);
        std::string s = buf.substr(pos, n);
        pos += n;
        return s;
    }

    // Puts one frame on the outgoing queue; never waits for the network. Raises ErroRedeWS
    // when the connection is closing or lost, and when the peer let MAX_FILA_ENVIO bytes pile
    // up (the connection is then lost: shut down, with SEM_LEITURA as its account).
    void enviar_quadro(int opcode, std::string_view dados) {
        unsigned char mascara[4];
        aleatorio(mascara, 4);
        std::string q = ConexaoWS::quadro(opcode, dados, mascara);
        {
            std::lock_guard<std::mutex> g(fila_m);
            if (!falha_envio.pt.empty()) throw ErroRedeWS(falha_envio);
            if (desligado.load() || fechando) throw ErroRedeWS(conexao_fechada());
            if (fila_bytes + q.size() <= MAX_FILA_ENVIO) {
                fila_bytes += q.size();
                fila.push_back({std::move(q), Relogio_t::now() + prazo_envio});
                fila_cv.notify_all();
                return;
            }
            falha_envio = sem_leitura();
        }
        desligar();
        throw ErroRedeWS(sem_leitura());
    }

    // The writer's wait for the socket: in slices, so a close asked for meanwhile (its
    // ESPERA_FECHAR) and a shut-down socket end it too. Raises ErroRedeWS SEM_LEITURA when
    // `ate` passes first.
    void esperar_escritor(short eventos, Relogio_t::time_point ate) {
        for (;;) {
            if (desligado.load()) throw ErroRedeWS(conexao_fechada());
            auto limite = ate;
            bool do_fechamento = false;
            if (const auto f = prazo_fechar.load(); f != 0) {
                const Relogio_t::time_point pf{Relogio_t::duration(f)};
                if (pf < limite) {
                    limite = pf;
                    do_fechamento = true;
                }
            }
            const auto resta = std::chrono::ceil<std::chrono::milliseconds>(limite - Relogio_t::now());
            if (resta.count() <= 0) {
                if (do_fechamento) throw ErroRedeWS(i18n::frase("ws.tempo_esgotado_ao_fechar"));
                throw ErroRedeWS(sem_leitura());
            }
            pollfd p{fd, eventos, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(resta.count(), FATIA_ESCRITA.count())));
            if (r > 0) return;
            if (r < 0 && errno != EINTR) throw ErroRedeWS(falha_de_chamada("ws.poll", errno));
        }
    }

    // The writer thread: takes the queue's frames in order and writes each whole by its
    // deadline. A frame the peer does not take in time, or a network error, loses the
    // connection: the account is kept (falha_envio) and the socket shut down, which wakes the
    // reader. Once a close was asked for (or the object's owner is gone) it shuts the socket
    // down when the queue is empty. It holds the object alive while it runs, so the socket is
    // closed only after it ended.
    static void escritor(std::shared_ptr<Impl> c) {
        ::pthread_setname_np(::pthread_self(), "online-ws-envio");
        for (;;) {
            Saida s;
            {
                std::unique_lock<std::mutex> g(c->fila_m);
                c->fila_cv.wait(g, [&] { return !c->fila.empty() || c->fechando || c->desligado.load(); });
                if (c->desligado.load() || c->fila.empty()) break;
                s = std::move(c->fila.front());
                c->fila.pop_front();
            }
            try {
                c->escrever_tudo(s.quadro.data(), s.quadro.size(), s.prazo);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> g(c->fila_m);
                if (c->falha_envio.pt.empty() && !c->fechando && !c->desligado.load()) c->falha_envio = {e.what(), para_o_jogador(e)};
                break;
            } catch (...) {
                break;
            }
            std::lock_guard<std::mutex> g(c->fila_m);
            c->fila_bytes -= std::min(c->fila_bytes, s.quadro.size());
        }
        {
            std::lock_guard<std::mutex> g(c->fila_m);
            c->fila.clear();
            c->fila_bytes = 0;
            c->escritor_vivo = false;
        }
        c->desligar();
    }

    // After the opening handshake: frames go out through the writer thread from now on.
    void iniciar_escritor() {
        {
            std::lock_guard<std::mutex> g(fila_m);
            escritor_vivo = true;
        }
        try {
            std::thread(escritor, shared_from_this()).detach();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> g(fila_m);
            escritor_vivo = false;
            throw ErroRedeWS(i18n::frase("ws.escritor_nao_iniciou", {{"causa", e.what()}}));
        }
    }

    // Whatever is queued goes out, within ESPERA_FECHAR, then the socket is shut down.
    void encerrar_depois_da_fila() noexcept {
        bool vivo = false;
        {
            std::lock_guard<std::mutex> g(fila_m);
            if (!fechando) {
                fechando = true;
                prazo_fechar.store((Relogio_t::now() + ESPERA_FECHAR).time_since_epoch().count());
            }
            vivo = escritor_vivo;
            fila_cv.notify_all();
        }
        if (!vivo) desligar();
    }

    void comecar(double timeout, std::shared_ptr<Interrupcao> i) {
        const auto limite = std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(timeout, 0.001, 86400.0) * 1e6));
        prazo = std::chrono::steady_clock::now() + limite;
        interrupcao = std::move(i);
        if (interrupcao && interrupcao->disparada()) throw ErroRedeWS(i18n::frase("ws.interrompido"));
    }

    // The addresses in the process's resolution order (IPv4 first), each attempt within
    // what is left of the deadline.
    void conectar(const detail::Url& u) {
        const std::string onde = u.host + ":" + std::to_string(u.porta);
        auto falhou = [&](const i18n::Frase& causa) {
            return ErroRedeWS(i18n::frase("ws.nao_conectei", {{"onde", onde}, {"causa", causa}}));
        };
        addrinfo dicas{};
        dicas.ai_family = AF_UNSPEC;
        dicas.ai_socktype = SOCK_STREAM;
        addrinfo* lista = nullptr;
        const int g = ::getaddrinfo(u.host.c_str(), std::to_string(u.porta).c_str(), &dicas, &lista);
        if (g != 0) throw falhou(i18n::frase("ws.nao_encontrei", {{"host", u.host}, {"causa", gai_strerror(g)}}));
        std::unique_ptr<addrinfo, void (*)(addrinfo*)> dono(lista, ::freeaddrinfo);
        i18n::Frase ultimo = i18n::frase("ws.sem_endereco");
        for (addrinfo* a = lista; a; a = a->ai_next) {
            const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (s < 0) {
                ultimo = causa_de_rede(errno);
                continue;
            }
            int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                Aguardo r = Aguardo::pronto;
                try {
                    r = aguardar(s, POLLOUT);
                } catch (...) {
                    ::close(s);
                    throw;
                }
                if (r == Aguardo::interrompido) {
                    ::close(s);
                    throw ErroRedeWS(i18n::frase("ws.interrompido"));
                }
                if (r == Aguardo::tempo) {
                    ::close(s);
                    throw falhou(tempo_esgotado());
                }
                int e = 0;
                socklen_t l = sizeof e;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &l);
                rc = e == 0 ? 0 : -1;
                errno = e;
            }
            if (rc != 0) {
                ultimo = causa_de_rede(errno);
                ::close(s);
                continue;
            }
            fd = s;
            int um = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
            return;
        }
        throw falhou(ultimo);
    }

    void tls(const detail::Url& u) {
        SSL_CTX* ctx = tls::context();
        if (!ctx) throw ErroTLSWS(i18n::frase("ws.sem_contexto_tls"));
        ssl = SSL_new(ctx);
        if (!ssl) throw ErroTLSWS(erro_openssl());
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (e_ip(u.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, u.host.c_str());
            SSL_set1_host(ssl, u.host.c_str());
        }
        SSL_set_fd(ssl, fd);
        for (;;) {
            ERR_clear_error();
            errno = 0;
            const int r = SSL_connect(ssl);
            if (r == 1) return;
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) {
                esperar(POLLIN);
                continue;
            }
            if (e == SSL_ERROR_WANT_WRITE) {
                esperar(POLLOUT);
                continue;
            }
            const long v = SSL_get_verify_result(ssl);
            if (v != X509_V_OK) {
                ERR_clear_error();
                throw ErroTLSWS(i18n::frase("ws.certificado", {{"erro", X509_verify_cert_error_string(v)}}));
            }
            if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                const int erro_sis = errno;
                throw ErroRedeWS(erro_sis ? causa_de_rede(erro_sis) : i18n::frase("ws.fechada_no_aperto_tls"));
            }
            throw ErroTLSWS(erro_openssl());
        }
    }

    void aperto_de_mao(const detail::Url& u, const std::string& chave) {
        const std::string pedido = "GET " + u.alvo + " HTTP/1.1\r\n" + "Host: " + u.host_cabecalho + "\r\n" +
                                   "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
                                   "Sec-WebSocket-Key: " + chave + "\r\n" + "Sec-WebSocket-Version: 13\r\n" +
                                   "User-Agent: TAVIX-Client/2.0\r\n\r\n";
        escrever_tudo(pedido.data(), pedido.size());

        std::size_t fim = std::string::npos;
        while (fim == std::string::npos) {
            const std::size_t antes = buf.size();
            buf.resize(antes + BLOCO_CABECALHO);
            std::size_t r = 0;
            try {
                r = ler_bruto(buf.data() + antes, BLOCO_CABECALHO);
            } catch (...) {
                buf.resize(antes);
                throw;
            }
            buf.resize(antes + r);
            if (r == 0) throw ErroWS(i18n::frase("ws.fechada_no_aperto"));
            if (buf.size() > MAX_CABECALHO) throw ErroWS(i18n::frase("ws.cabecalho_grande"));
            fim = buf.find("\r\n\r\n", antes >= 3 ? antes - 3 : 0);
        }
        const std::string cabecalho = latin1_para_utf8(std::string_view(buf).substr(0, fim));
        pos = fim + 4;

        std::vector<std::string> linhas;
        for (std::size_t i = 0;;) {
            const auto j = cabecalho.find("\r\n", i);
            linhas.push_back(cabecalho.substr(i, j == std::string::npos ? std::string::npos : j - i));
            if (j == std::string::npos) break;
            i = j + 2;
        }
        const std::string& status = linhas.front();
        if ((status + " ").find(" 101 ") == std::string::npos)
            throw ErroWS(i18n::frase("ws.recusou", {{"status", online::trecho(status)}}));
        // Only an HTTP/1.1 server can switch protocols.
        if ((status + " ").rfind("HTTP/1.1 101 ", 0) != 0) throw ErroWS(invalida(status));
        std::vector<std::pair<std::string, std::string>> campos;
        for (std::size_t i = 1; i < linhas.size(); ++i) {
            const auto dp = linhas[i].find(':');
            if (dp == std::string::npos) continue;
            campos.emplace_back(texto::aparar_ascii(linhas[i].substr(0, dp)), texto::aparar_ascii(linhas[i].substr(dp + 1)));
        }
        const std::vector<std::string> upgrade = elementos(campos, "upgrade");
        if (upgrade.empty() || std::any_of(upgrade.begin(), upgrade.end(), [](const std::string& v) {
                return !texto::iguais_ascii(v, "websocket");
            }))
            throw ErroWS(upgrade.empty() ? invalida("ws.upgrade_ausente") : invalida("Upgrade " + juntar(upgrade)));
        const std::vector<std::string> conexao = elementos(campos, "connection");
        if (std::none_of(conexao.begin(), conexao.end(), [](const std::string& v) { return texto::iguais_ascii(v, "upgrade"); }))
            throw ErroWS(invalida("ws.connection_sem_upgrade"));
        std::string aceite;
        for (const auto& [nome, valor] : campos) {
            if (texto::iguais_ascii(nome, "sec-websocket-accept")) {
                aceite = valor;
                break;
            }
        }
        if (aceite != detail::aceite_esperado(chave)) throw ErroWS(i18n::frase("ws.invalida_aceite"));
        // The request asks for no extension and no subprotocol: the server may name none.
        if (const auto v = elementos(campos, "sec-websocket-extensions"); !v.empty())
            throw ErroWS(invalida("ws.extensao_nao_pedida", online::trecho(juntar(v))));
        if (const auto v = elementos(campos, "sec-websocket-protocol"); !v.empty())
            throw ErroWS(invalida("ws.subprotocolo_nao_pedido", online::trecho(juntar(v))));
        prazo.reset();
        interrupcao.reset();
        aplicar_prazo_envio();
        iniciar_escritor();
    }

    // Data the peer's TCP leaves unacknowledged for the send deadline loses the connection
    // too (a dead network answers nothing); the kernel then fails reads and writes.
    void aplicar_prazo_envio() noexcept {
        unsigned int ms = 0;
        {
            std::lock_guard<std::mutex> g(fila_m);
            ms = static_cast<unsigned int>(std::clamp<std::int64_t>(prazo_envio.count(), 1, INT_MAX));
        }
        // Fails harmlessly on a socket that is not TCP (the tests' socket pairs).
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
};

ConexaoWS::ConexaoWS(const std::string& url, double timeout, std::shared_ptr<Interrupcao> interrupcao)
    : impl_(std::make_shared<Impl>()) {
    plataforma::linux::ignorar_sigpipe();
    const detail::Url u = detail::dividir_url(url);
    impl_->comecar(timeout, std::move(interrupcao));
    impl_->conectar(u);
    if (u.esquema == "wss") impl_->tls(u);
    unsigned char bruto[16];
    aleatorio(bruto, sizeof bruto);
    impl_->aperto_de_mao(u, base64(bruto, sizeof bruto));
}

ConexaoWS::ConexaoWS(int socket_conectado, const std::string& url, const std::string& chave, double timeout)
    : impl_(std::make_shared<Impl>()) {
    plataforma::linux::ignorar_sigpipe();
    impl_->fd = socket_conectado;
    ::fcntl(socket_conectado, F_SETFL, ::fcntl(socket_conectado, F_GETFL) | O_NONBLOCK);
    const detail::Url u = detail::dividir_url(url);
    impl_->comecar(timeout, nullptr);
    impl_->aperto_de_mao(u, chave);
}

ConexaoWS::~ConexaoWS() {
    // The writer sends what is queued (within ESPERA_FECHAR), shuts the socket down and ends;
    // the socket and its TLS object are freed with its last hold on them.
    if (impl_) impl_->encerrar_depois_da_fila();
}

std::string ConexaoWS::quadro(int opcode, std::string_view dados, const unsigned char mascara[4]) {
    std::string q;
    q.reserve(dados.size() + 14);
    q.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const std::uint64_t n = dados.size();
    if (n < 126) {
        q.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        q.push_back(static_cast<char>(0x80 | 126));
        q.push_back(static_cast<char>((n >> 8) & 0xFF));
        q.push_back(static_cast<char>(n & 0xFF));
    } else {
        q.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) q.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
    q.append(reinterpret_cast<const char*>(mascara), 4);
    const std::size_t inicio = q.size();
    q.append(dados);
    for (std::size_t i = 0; i < dados.size(); ++i) q[inicio + i] = static_cast<char>(q[inicio + i] ^ mascara[i % 4]);
    return q;
}

std::optional<std::string> ConexaoWS::receber() {
    Impl& c = *impl_;
    std::string partes;
    int op_mensagem = -1;  // opcode of the fragmented message being joined; -1: none
    for (;;) {
        const std::string h = c.tirar(2);
        const auto b0 = static_cast<unsigned char>(h[0]);
        const auto b1 = static_cast<unsigned char>(h[1]);
        const bool fin = (b0 & 0x80) != 0;
        const int op = b0 & 0x0F;
        if (b0 & 0x70) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.bits_reservados"));
        if (b1 & 0x80) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.quadro_mascarado"));
        const bool dados_op = op == OP_TEXTO || op == OP_BINARIO || op == OP_CONTINUACAO;
        const bool controle = op == OP_FECHAR || op == OP_PING || op == OP_PONG;
        if (!dados_op && !controle) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.opcode_desconhecido", {{"opcode", op}}));
        std::uint64_t n = b1 & 0x7F;
        if (controle && n > 125) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.controle_grande"));
        if (controle && !fin) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.controle_fragmentado"));
        if (n == 126) {
            const std::string e = c.tirar(2);
            n = (std::uint64_t{static_cast<unsigned char>(e[0])} << 8) | static_cast<unsigned char>(e[1]);
        } else if (n == 127) {
            const std::string e = c.tirar(8);
            n = 0;
            for (unsigned char b : e) n = (n << 8) | b;
        }
        if (op == OP_CONTINUACAO && op_mensagem < 0) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.continuacao_sem_mensagem"));
        if (op != OP_CONTINUACAO && dados_op && op_mensagem >= 0)
            c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.mensagem_nova_no_meio"));
        if (n > MAX_MSG || (dados_op && partes.size() + n > MAX_MSG))
            c.falhar(FECHAR_GRANDE_DEMAIS, i18n::frase("ws.mensagem_grande"));
        std::string carga = c.tirar(static_cast<std::size_t>(n));
        if (op == OP_PING) {
            c.enviar_quadro(OP_PONG, carga);
        } else if (op == OP_PONG) {
            // nothing: keep-alive answers are not awaited
        } else if (op == OP_FECHAR) {
            if (carga.size() == 1) c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.fechamento_um_byte"));
            if (carga.size() >= 2) {
                const int codigo = (static_cast<unsigned char>(carga[0]) << 8) | static_cast<unsigned char>(carga[1]);
                if (!detail::codigo_de_fechamento_valido(codigo))
                    c.falhar(FECHAR_PROTOCOLO, i18n::frase("ws.codigo_de_fechamento", {{"codigo", codigo}}));
                if (!texto::utf8_valido(std::string_view(carga).substr(2)))
                    c.falhar(FECHAR_DADO_INVALIDO, i18n::frase("ws.motivo_nao_utf8"));
            }
            try {
                c.close_enviado.store(true);
                c.enviar_quadro(OP_FECHAR, std::string_view(carga).substr(0, 2));
            } catch (const ErroRedeWS&) {
            } catch (const ErroTLSWS&) {
            }
            return std::nullopt;
        } else {
            if (op != OP_CONTINUACAO) op_mensagem = op;
            partes += carga;
            if (fin) {
                if (op_mensagem != OP_TEXTO) return texto::utf8_substituindo(partes);
                if (!texto::utf8_valido(partes)) c.falhar(FECHAR_DADO_INVALIDO, i18n::frase("ws.texto_nao_utf8"));
                return partes;
            }
        }
    }
}

void ConexaoWS::enviar_texto(std::string_view texto) { impl_->enviar_quadro(OP_TEXTO, texto); }

void ConexaoWS::ping() { impl_->enviar_quadro(OP_PING, {}); }

void ConexaoWS::fechar() noexcept {
    Impl& c = *impl_;
    try {
        if (!c.desligado.load() && !c.close_enviado.exchange(true))
            c.enviar_quadro(OP_FECHAR, std::string_view("\x03\xE8", 2));
    } catch (...) {
    }
    c.encerrar_depois_da_fila();
}

void ConexaoWS::interromper() noexcept { impl_->desligar(); }

std::uint64_t ConexaoWS::atividade() const noexcept { return impl_->recebidos.load(); }

void ConexaoWS::definir_prazo_envio(std::chrono::milliseconds prazo) {
    {
        std::lock_guard<std::mutex> g(impl_->fila_m);
        impl_->prazo_envio = std::max(prazo, std::chrono::milliseconds(1));
    }
    impl_->aplicar_prazo_envio();
}

i18n::Frase ConexaoWS::falha_de_envio() const {
    std::lock_guard<std::mutex> g(impl_->fila_m);
    return impl_->falha_envio;
}

// ---------------------------------------------------------------- client

struct ClienteWS::Estado {
    std::string url;
    AoMensagem ao_mensagem;
    AoEstado ao_estado;
    AoAbrir ao_abrir;
    std::shared_ptr<Relogio> relogio;
    std::atomic<double> timeout{TIMEOUT_CONEXAO};
    std::atomic<std::int64_t> prazo_envio_ms{std::chrono::milliseconds(INTERVALO_PING).count()};
    std::shared_ptr<Interrupcao> interrupcao = std::make_shared<Interrupcao>();

    evento::Evento parada;
    std::atomic<bool> reconectar{true};
    std::atomic<bool> iniciado{false};

    std::mutex m;
    std::shared_ptr<ConexaoWS> atual;
    // Why the owner failed the current connection (derrubar); empty otherwise. Under m.
    i18n::Frase derrubada;

    std::shared_ptr<ConexaoWS> conexao() {
        std::lock_guard<std::mutex> g(m);
        return atual;
    }
    void definir(std::shared_ptr<ConexaoWS> c) {
        std::lock_guard<std::mutex> g(m);
        atual = std::move(c);
        derrubada = {};
    }
    i18n::Frase motivo_da_queda() {
        std::lock_guard<std::mutex> g(m);
        return derrubada;
    }

    void estado(const char* s) {
        try {
            if (ao_estado) ao_estado(s);
        } catch (const std::exception& e) {
            paths::log(paths::tag::ONLINE, std::string("ao_estado falhou: ") + e.what());
        } catch (...) {
            paths::log(paths::tag::ONLINE, "ao_estado falhou");
        }
    }
    void mensagem(nlohmann::ordered_json j) {
        try {
            if (ao_mensagem) ao_mensagem(std::move(j));
        } catch (const std::exception& e) {
            paths::log(paths::tag::ONLINE, std::string("ao_mensagem falhou: ") + e.what());
        } catch (...) {
            paths::log(paths::tag::ONLINE, "ao_mensagem falhou");
        }
    }
    void abriu() {
        try {
            if (ao_abrir) ao_abrir();
        } catch (const std::exception& e) {
            paths::log(paths::tag::ONLINE, std::string("ao_abrir falhou: ") + e.what());
        } catch (...) {
            paths::log(paths::tag::ONLINE, "ao_abrir falhou");
        }
    }
    void falha(const std::exception& e) {
        nlohmann::ordered_json j;
        j["t"] = "_falha_rede";
        j["detalhe"] = descrever_falha(e);
        j["na_lingua"] = para_o_jogador(e);
        mensagem(std::move(j));
    }
};

namespace {

using Estado = ClienteWS::Estado;

// Pings every interval; after INTERVALOS_MUDOS intervals in a row in which not one byte came
// from the peer, marks the connection as silent and shuts it down, which wakes the reader.
void manter_viva(std::shared_ptr<Estado> e, std::shared_ptr<ConexaoWS> c, std::shared_ptr<evento::Evento> fim,
                 std::shared_ptr<std::atomic<bool>> silenciosa) {
    try {
        std::uint64_t visto = c->atividade();
        int mudos = 0;
        while (e->conexao() == c) {
            if (e->relogio->esperar(*fim, std::chrono::duration_cast<std::chrono::milliseconds>(INTERVALO_PING)))
                break;
            if (e->parada.is_set() || e->conexao() != c) break;
            const std::uint64_t agora = c->atividade();
            if (agora != visto) {
                visto = agora;
                mudos = 0;
            } else if (++mudos >= INTERVALOS_MUDOS) {
                silenciosa->store(true);
                c->interromper();
                break;
            }
            c->ping();
        }
    } catch (...) {
        // a failed ping ends the keep-alive only; the reader finds the loss itself
    }
}

void rodar(std::shared_ptr<Estado> e) {
    ::pthread_setname_np(::pthread_self(), "online-ws");
    std::chrono::milliseconds espera = ESPERA_INICIAL;
    while (!e->parada.is_set()) {
        e->estado(CONECTANDO);
        auto fim = std::make_shared<evento::Evento>();
        auto silenciosa = std::make_shared<std::atomic<bool>>(false);
        try {
            auto c = std::make_shared<ConexaoWS>(e->url, e->timeout.load(), e->interrupcao);
            c->definir_prazo_envio(std::chrono::milliseconds(e->prazo_envio_ms.load()));
            e->definir(c);
            if (!e->parada.is_set()) {
                espera = ESPERA_INICIAL;
                e->estado(CONECTADO);
                e->abriu();
                try {
                    std::thread(manter_viva, e, c, fim, silenciosa).detach();
                } catch (const std::exception& x) {
                    paths::log(paths::tag::ONLINE, std::string("keep-alive não iniciou: ") + x.what());
                }
                while (!e->parada.is_set()) {
                    std::optional<std::string> texto = c->receber();
                    if (!texto) break;  // the server's CLOSE: no "_falha_rede"
                    // Read through the one JSON reader, which caps the nesting before
                    // anything is built: what it refuses, and what is not an object, is
                    // dropped with a log line.
                    std::string motivo;
                    std::optional<nlohmann::ordered_json> j = leitura_json::ler_ordenado(*texto, motivo);
                    if (j && !j->is_object()) motivo = "não é um objeto";
                    if (!j || !j->is_object()) {
                        paths::log(paths::tag::ONLINE, "mensagem recusada (" + online::trecho(motivo, 200) +
                                                           "): " + online::trecho(*texto));
                        continue;
                    }
                    e->mensagem(std::move(*j));
                }
            }
        } catch (const std::exception& x) {
            const i18n::Frase derrubada = e->motivo_da_queda();
            const auto atual = e->conexao();
            const i18n::Frase envio = atual ? atual->falha_de_envio() : i18n::Frase{};
            if (!derrubada.pt.empty()) {
                e->falha(ErroWS(derrubada));
            } else if (!envio.pt.empty()) {
                e->falha(ErroRedeWS(envio));
            } else if (silenciosa->load()) {
                e->falha(ErroWS(i18n::frase("ws.sem_resposta")));
            } else {
                e->falha(x);
            }
        } catch (...) {
            e->falha(Erro(i18n::frase("ws.falha_desconhecida")));
        }
        fim->set();
        if (auto c = e->conexao()) c->fechar();
        e->definir(nullptr);
        if (e->parada.is_set() || !e->reconectar.load()) break;
        e->estado(CAIU);
        e->relogio->esperar(e->parada, espera);
        espera = std::min<std::chrono::milliseconds>(espera * 2, ESPERA_MAXIMA);
    }
    e->estado(PARADO);
}

}  // namespace

ClienteWS::ClienteWS(std::string url, AoMensagem ao_mensagem, AoEstado ao_estado, AoAbrir ao_abrir,
                     std::shared_ptr<Relogio> relogio)
    : e_(std::make_shared<Estado>()) {
    e_->url = std::move(url);
    e_->ao_mensagem = std::move(ao_mensagem);
    e_->ao_estado = std::move(ao_estado);
    e_->ao_abrir = std::move(ao_abrir);
    e_->relogio = relogio ? std::move(relogio) : relogio_real();
}

ClienteWS::~ClienteWS() {
    try {
        e_->reconectar.store(false);
        parar();
    } catch (...) {
    }
}

void ClienteWS::iniciar() {
    if (e_->iniciado.exchange(true)) return;
    e_->parada.clear();
    try {
        std::thread(rodar, e_).detach();
    } catch (const std::exception& x) {
        paths::log(paths::tag::ONLINE, std::string("leitor do WebSocket não iniciou: ") + x.what());
        e_->estado(PARADO);
    }
}

void ClienteWS::parar() {
    e_->parada.set();
    e_->interrupcao->disparar();
    if (auto c = e_->conexao()) c->fechar();
}

void ClienteWS::derrubar(const i18n::Frase& motivo) {
    try {
        std::shared_ptr<ConexaoWS> c;
        {
            std::lock_guard<std::mutex> g(e_->m);
            c = e_->atual;
            if (!c) return;
            e_->derrubada = motivo.pt.empty() ? i18n::frase("ws.conexao_encerrada") : motivo;
        }
        // Wakes the reader, which reports the loss and goes on to the next attempt.
        c->interromper();
    } catch (...) {
    }
}

bool ClienteWS::enviar(const nlohmann::ordered_json& mensagem) {
    try {
        auto c = e_->conexao();
        if (!c) return false;
        c->enviar_texto(mensagem.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return true;
    } catch (...) {
        return false;
    }
}

const std::string& ClienteWS::url() const { return e_->url; }

void ClienteWS::definir_timeout(double segundos) { e_->timeout.store(segundos); }

void ClienteWS::definir_prazo_envio(std::chrono::milliseconds prazo) {
    e_->prazo_envio_ms.store(std::max<std::int64_t>(prazo.count(), 1));
}

void ClienteWS::set_reconectar(bool valor) { e_->reconectar.store(valor); }

bool ClienteWS::reconectar() const { return e_->reconectar.load(); }

}  // namespace tavix::ws_cliente
