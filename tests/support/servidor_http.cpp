/*
 * Runs an HTTP/1.1 server on a free loopback port, plain or TLS, that answers from routes scripted
 * by a test and records the requests it got. One thread accepts; each connection has a thread that
 * reads a request, picks its route and writes the answer, and repeats until the connection must
 * close. Routes, records, open descriptors and the thread list are shared under Impl::m, while
 * parar and cv end loops and pauses when the server stops. Certificates come from a test CA made
 * once per process on first use.
 */
#include "tests/support/servidor_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "tavix_core/tls.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::teste {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using ChavePtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Throws with the oldest error in this thread's OpenSSL queue. Callers count on it not returning:
// they use the checked pointer right after.
void falhar(const std::string& o_que) {
    char buf[256] = {0};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error("servidor de teste: " + o_que + ": " + buf);
}

ChavePtr nova_chave() {
    ChavePtr k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k) falhar("EVP_EC_gen");
    return k;
}

void extensao(X509* cert, X509* emissor, int nid, const std::string& valor) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where computed values come from: "hash" reads the subject's public
    // key and "keyid" the issuer's identifier. Both certificates must have those set before this
    // call.
    X509V3_set_ctx(&ctx, emissor, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor.c_str());
    if (!ext) falhar("extensão " + valor);
    // X509_add_ext stores a copy, at the end of the list because of the -1, so the original is
    // freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `chave`, signed by `emissor` (self-signed when null).
X509Ptr emitir(const std::string& cn, EVP_PKEY* chave, X509* emissor, EVP_PKEY* chave_emissor, bool ca,
               const std::string& san) {
    X509Ptr c(X509_new(), X509_free);
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(c.get(), 2);
    BIGNUM* bn = BN_new();
    // 63 random bits give each certificate its own serial number, and keep it positive within 8
    // bytes.
    BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
    BN_free(bn);
    // Starting an hour in the past tolerates a clock that is slightly off; the end is seven days
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
    X509_set_pubkey(c.get(), chave);
    X509_NAME* nome = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(nome, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TAVIX testes"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // For a self-signed certificate the issuer is c itself, so the subject name must be complete
    // before it is copied as the issuer's.
    X509* em = emissor ? emissor : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(em));
    // CAs need this as well: "keyid:always" on the certificates they sign copies the identifier
    // from the issuer and fails when there is none.
    extensao(c.get(), em, NID_subject_key_identifier, "hash");
    if (ca) {
        extensao(c.get(), em, NID_basic_constraints, "critical,CA:TRUE");
        extensao(c.get(), em, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        extensao(c.get(), em, NID_basic_constraints, "critical,CA:FALSE");
        extensao(c.get(), em, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        extensao(c.get(), em, NID_ext_key_usage, "serverAuth");
        extensao(c.get(), em, NID_authority_key_identifier, "keyid:always");
        extensao(c.get(), em, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers the names, the key and the extensions set
    // above. Without an issuer key the certificate's own key signs.
    if (X509_sign(c.get(), chave_emissor ? chave_emissor : chave, EVP_sha256()) <= 0) falhar("X509_sign");
    return c;
}

void gravar_pem(const fs::path& p, X509* c) {
    BIO* b = BIO_new_file(p.c_str(), "w");
    if (!b) falhar("gravar " + p.string());
    PEM_write_bio_X509(b, c);
    BIO_free(b);
}

// The process's two roots and the PEM files made from them. The root keys stay in memory for
// signing further server certificates; the one private key written out belongs to the ready-made
// server certificate. The second root signs certificates that a client trusting just ca.pem must
// refuse.
struct Material {
    PastaTemporaria pasta{"tavix-ca"};
    ChavePtr chave_ca{nullptr, EVP_PKEY_free};
    X509Ptr ca{nullptr, X509_free};
    ChavePtr chave_estranha{nullptr, EVP_PKEY_free};
    X509Ptr estranha{nullptr, X509_free};
    Certificados arquivos;

    Material() {
        chave_ca = nova_chave();
        ca = emitir("TAVIX CA de teste", chave_ca.get(), nullptr, nullptr, true, "");
        chave_estranha = nova_chave();
        estranha = emitir("CA estranha", chave_estranha.get(), nullptr, nullptr, true, "");
        arquivos.pasta = pasta.caminho();
        arquivos.ca = pasta.caminho() / "ca.pem";
        arquivos.ca_estranha = pasta.caminho() / "ca-estranha.pem";
        gravar_pem(arquivos.ca, ca.get());
        gravar_pem(arquivos.ca_estranha, estranha.get());
        // A server certificate and its key for servers of other processes (the room
        // service's stand-in), signed by the test CA.
        ChavePtr chave_servidor = nova_chave();
        X509Ptr servidor = emitir("localhost", chave_servidor.get(), ca.get(), chave_ca.get(), false,
                                  "DNS:localhost,IP:127.0.0.1,IP:::1");
        arquivos.servidor = pasta.caminho() / "servidor.pem";
        arquivos.chave_servidor = pasta.caminho() / "servidor-chave.pem";
        gravar_pem(arquivos.servidor, servidor.get());
        BIO* b = BIO_new_file(arquivos.chave_servidor.c_str(), "w");
        if (!b) falhar("gravar " + arquivos.chave_servidor.string());
        // The null cipher writes the key unencrypted, so another process can load it without a
        // password.
        PEM_write_bio_PrivateKey(b, chave_servidor.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(b);
    }
};

Material& material() {
    // A local static is built once even when several threads arrive together. Servers share its
    // roots, so a client told to trust ca.pem accepts the certificates of each server signed by
    // it. If the constructor throws, the next call tries again.
    static Material m;
    return m;
}


std::string decodificar_form(std::string_view s) {
    std::string t(s);
    // Plus signs are replaced before percent-decoding, so an encoded one survives: "a+b%2Bc"
    // becomes "a b+c".
    std::replace(t.begin(), t.end(), '+', ' ');
    return http::decodificar_url(t);
}

// Reading and writing one connection, plain or TLS.
struct Canal {
    // Borrows the descriptor and the TLS session; atender() releases both after its last use of
    // the channel.
    int fd;
    SSL* ssl;
    const std::atomic<bool>& parar;

    // > 0 bytes read, 0 end of stream, < 0 failure or stop.
    long ler(char* buf, std::size_t n) {
        while (!parar.load()) {
            // TLS may already hold decrypted bytes from an earlier record. poll() sees just the
            // socket and could wait for data that is already here, so it is skipped in that case.
            if (!(ssl && SSL_pending(ssl) > 0)) {
                pollfd p{fd, POLLIN, 0};
                // The 100 ms limit is what lets an idle connection notice parar.
                int r = ::poll(&p, 1, 100);
                if (r == 0) continue;
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return -1;
                }
            }
            if (ssl) {
                // The TLS calls take an int length, so one call is capped at 1 MiB.
                int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
                if (r > 0) return r;
                int e = SSL_get_error(ssl, r);
                // No application data yet, for instance because the record is incomplete or the
                // receive timeout passed: go back to waiting.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
            }
            ssize_t r = ::recv(fd, buf, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return static_cast<long>(r);
        }
        return -1;
    }

    bool escrever(const char* d, std::size_t n) {
        // A call may take just part of the data, so d and n advance until nothing is left.
        while (n > 0) {
            if (parar.load()) return false;
            if (ssl) {
                int r = SSL_write(ssl, d, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
                if (r <= 0) return false;
                d += r;
                n -= static_cast<std::size_t>(r);
            } else {
                // Without MSG_NOSIGNAL a client that has hung up would raise SIGPIPE instead of
                // giving an error.
                ssize_t r = ::send(fd, d, n, MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                d += r;
                n -= static_cast<std::size_t>(r);
            }
        }
        return true;
    }
};

// A parsed Range header: "bytes=0-99" sets inicio 0 and fim 99, "bytes=100-" leaves fim empty, and
// "bytes=-500" sets sufixo to 500. The end is inclusive.
struct FaixaPedida {
    bool valida = false;
    std::uint64_t inicio = 0;
    std::optional<std::uint64_t> fim;
    std::optional<std::uint64_t> sufixo;
};

// Accepts a single range. Another unit, a list with commas or a malformed number leaves valida
// false, and responder() then sends the whole body as if no range had been asked.
FaixaPedida ler_range(const std::string& valor) {
    FaixaPedida f;
    std::string v = texto::aparar_ascii(valor);
    if (v.rfind("bytes=", 0) != 0) return f;
    v = v.substr(6);
    if (v.find(',') != std::string::npos) return f;
    auto traco = v.find('-');
    if (traco == std::string::npos) return f;
    std::string a = texto::aparar_ascii(v.substr(0, traco)), b = texto::aparar_ascii(v.substr(traco + 1));
    auto numero = [](const std::string& s, std::uint64_t& out) {
        if (s.empty()) return false;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be digits: "10x" is refused, and so is a number too large for 64
        // bits.
        return ec == std::errc() && p == s.data() + s.size();
    };
    std::uint64_t x = 0, y = 0;
    if (a.empty()) {
        if (!numero(b, y)) return f;
        f.sufixo = y;
    } else {
        if (!numero(a, x)) return f;
        f.inicio = x;
        if (!b.empty()) {
            if (!numero(b, y) || y < x) return f;
            f.fim = y;
        }
    }
    f.valida = true;
    return f;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PedidoRecebido::parametros() const {
    std::vector<std::pair<std::string, std::string>> r;
    std::size_t i = 0;
    // The bound is <= because i moves one past each separator: for "a=1&b" (size 5) it goes 0, 4,
    // 6 and stops. Order and repeated names are kept, empty pieces are skipped, and a name without
    // "=" gets an empty value.
    while (i <= consulta.size() && !consulta.empty()) {
        auto fim = consulta.find('&', i);
        if (fim == std::string::npos) fim = consulta.size();
        std::string_view par(consulta.data() + i, fim - i);
        if (!par.empty()) {
            auto igual = par.find('=');
            if (igual == std::string_view::npos)
                r.emplace_back(decodificar_form(par), "");
            else
                r.emplace_back(decodificar_form(par.substr(0, igual)), decodificar_form(par.substr(igual + 1)));
        }
        i = fim + 1;
    }
    return r;
}

std::optional<std::string> PedidoRecebido::parametro(std::string_view nome) const {
    // With a repeated name the first value wins.
    for (auto& [k, v] : parametros())
        if (k == nome) return v;
    return std::nullopt;
}

Rota redirecionar(const std::string& destino, int status) {
    Rota r;
    r.status = status;
    r.cabecalhos = {{"Location", destino}};
    r.corpo = "redirecionando";
    return r;
}

Rota json(const nlohmann::json& corpo, int status) {
    Rota r;
    r.status = status;
    r.cabecalhos = {{"Content-Type", "application/json"}};
    r.corpo = corpo.dump();
    return r;
}

char byte_sintetico(std::uint64_t i) {
    // A byte depends on its position alone, so any range can be made or checked without the bytes
    // before it. The shifted terms break the 256-byte period: position 0 gives 0, position 256
    // gives 7.
    return static_cast<char>((i * 131u + (i >> 8) * 7u + (i >> 20)) & 0xFF);
}

std::string corpo_sintetico(std::uint64_t inicio, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k) s[k] = byte_sintetico(inicio + k);
    return s;
}

const Certificados& certificados() { return material().arquivos; }

void confiar_na_ca_de_teste() { tls::detail::usar_bundle(certificados().ca); }

struct ServidorHttp::Impl {
    Opcoes op;
    int fd_escuta = -1;
    int despertar[2] = {-1, -1};  // pipe that wakes the accept loop when the server stops
    int porta = 0;
    SSL_CTX* ctx = nullptr;
    std::thread aceitador;
    std::atomic<bool> parar{false};

    mutable std::mutex m;
    std::condition_variable cv;
    // A route is answered by its generator when there is one, otherwise by its sequence; proximo
    // counts the answers already taken from the sequence.
    struct Entrada {
        std::vector<Rota> sequencia;
        Gerador gerador;
        std::size_t proximo = 0;
    };
    std::map<std::string, Entrada> rotas;
    std::vector<PedidoRecebido> recebidos;
    std::map<std::string, std::uint64_t> enviados;  // body bytes sent, by request path
    std::vector<std::thread> threads;
    std::set<int> abertos;
    int n_conexoes = 0;

    // Sleeps `d` unless the server stops first; false when it stopped.
    bool esperar(std::chrono::steady_clock::duration d) {
        // A pause of zero or less returns at once, as happens when a throttled body is behind its
        // schedule. The wait below takes m, so the caller must not hold it.
        if (d <= std::chrono::steady_clock::duration::zero()) return !parar.load();
        std::unique_lock<std::mutex> g(m);
        return !cv.wait_for(g, d, [&] { return parar.load(); });
    }

    std::optional<Rota> escolher(const PedidoRecebido& p) {
        Gerador g;
        {
            std::lock_guard<std::mutex> l(m);
            auto it = rotas.find(p.caminho);
            if (it == rotas.end()) return std::nullopt;
            auto& e = it->second;
            if (e.gerador) {
                // The generator is copied and called after the lock is released, so it may use the
                // server's own methods, which take m, and does not hold up other connections. It
                // can run in several connection threads at once.
                g = e.gerador;
            } else {
                if (e.sequencia.empty()) return std::nullopt;
                // The last route of a sequence repeats: with two routes, requests 1, 2 and 3 get
                // indexes 0, 1 and 1.
                std::size_t i = std::min(e.proximo, e.sequencia.size() - 1);
                ++e.proximo;
                return e.sequencia[i];
            }
        }
        return g(p);
    }

    void aceitar() {
        while (!parar.load()) {
            // There is no timeout, so the pipe is what ends this wait at shutdown. Its byte is not
            // read, which keeps the pipe readable until the loop has seen parar.
            pollfd p[2] = {{fd_escuta, POLLIN, 0}, {despertar[0], POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r <= 0 || p[1].revents) continue;
            int fd = ::accept4(fd_escuta, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int um = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
            // The descriptor and its thread are registered together under the lock. The destructor
            // joins this accepting thread before it empties the lists, so nothing is added to them
            // afterwards.
            std::lock_guard<std::mutex> l(m);
            if (parar.load()) {
                ::close(fd);
                break;
            }
            abertos.insert(fd);
            int numero = ++n_conexoes;
            threads.emplace_back([this, fd, numero] { atender(fd, numero); });
        }
    }

    // Serves one connection and owns fd and the TLS session. buf lives across requests: bytes read
    // past the end of one are the start of the next.
    void atender(int fd, int numero) {
        SSL* ssl = nullptr;
        if (ctx) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // The handshake does not look at parar, so a 10-second receive limit ends it for a
            // client that connects and stays silent.
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (SSL_accept(ssl) != 1) {
                ERR_clear_error();
                SSL_free(ssl);
                ssl = nullptr;
                fechar(fd);
                return;
            }
        }
        Canal c{fd, ssl, parar};
        std::string buf;
        while (!parar.load()) {
            std::size_t fim;
            bool ok = true;
            // Reads until the blank line that ends the headers. The end of the stream, a failure
            // or more than 1 MiB without that line ends the connection.
            while ((fim = buf.find("\r\n\r\n")) == std::string::npos) {
                char tmp[16384];
                long n = c.ler(tmp, sizeof tmp);
                if (n <= 0 || buf.size() > (1u << 20)) {
                    ok = false;
                    break;
                }
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            if (!ok) break;
            PedidoRecebido p;
            p.https = ssl != nullptr;
            p.conexao = numero;
            std::string cabeca = buf.substr(0, fim);
            buf.erase(0, fim + 4);
            std::size_t pos = cabeca.find("\r\n");
            std::string linha = cabeca.substr(0, pos);
            {
                auto e1 = linha.find(' ');
                // The target lies between the first and the last space: "GET /a HTTP/1.1" has them
                // at 3 and 6, which gives "/a". A line with fewer than two spaces ends the
                // connection.
                auto e2 = linha.rfind(' ');
                if (e1 == std::string::npos || e2 == e1) break;
                p.metodo = linha.substr(0, e1);
                p.alvo = linha.substr(e1 + 1, e2 - e1 - 1);
            }
            bool http10 = linha.size() >= 8 && linha.substr(linha.size() - 8) == "HTTP/1.0";
            while (pos != std::string::npos) {
                // pos stands on the line break before a header. The last header has none after it,
                // because the blank line was cut off, so prox is npos there and the loop ends.
                std::size_t prox = cabeca.find("\r\n", pos + 2);
                std::string l = cabeca.substr(pos + 2, prox == std::string::npos ? std::string::npos : prox - pos - 2);
                auto dois = l.find(':');
                if (dois != std::string::npos) p.cabecalhos.emplace_back(texto::aparar_ascii(l.substr(0, dois)), texto::aparar_ascii(l.substr(dois + 1)));
                pos = prox;
            }
            auto q = p.alvo.find('?');
            p.caminho = p.alvo.substr(0, q);
            if (q != std::string::npos) p.consulta = p.alvo.substr(q + 1);
            // A full URL as target (proxy form): keep only the path.
            if (p.caminho.rfind("http", 0) == 0) {
                auto s = p.caminho.find("://");
                auto barra = s == std::string::npos ? std::string::npos : p.caminho.find('/', s + 3);
                p.caminho = barra == std::string::npos ? "/" : p.caminho.substr(barra);
            }
            // At least `n` bytes in buf (false when the connection ends first).
            auto garantir = [&](std::size_t n) {
                while (buf.size() < n) {
                    char tmp[65536];
                    long lido = c.ler(tmp, sizeof tmp);
                    if (lido <= 0) return false;
                    buf.append(tmp, static_cast<std::size_t>(lido));
                }
                return true;
            };
            auto te = p.cabecalho("Transfer-Encoding");
            if (te && te->find("chunked") != std::string::npos) {
                while (ok) {
                    std::size_t fim_linha;
                    // Asking for one byte more than buf holds means "read again", whatever size
                    // arrives.
                    while ((fim_linha = buf.find("\r\n")) == std::string::npos)
                        if (!garantir(buf.size() + 1)) {
                            ok = false;
                            break;
                        }
                    if (!ok) break;
                    std::uint64_t tam = 0;
                    // The size is hexadecimal and parsing stops at the first other character, so a
                    // chunk extension is ignored: "1a;x=1" gives 26.
                    std::from_chars(buf.data(), buf.data() + fim_linha, tam, 16);
                    buf.erase(0, fim_linha + 2);
                    if (tam == 0) {
                        // Trailer: lines up to an empty one.
                        std::size_t f;
                        while ((f = buf.find("\r\n")) == std::string::npos)
                            if (!garantir(buf.size() + 1)) break;
                        if (f != std::string::npos) buf.erase(0, f + 2);
                        break;
                    }
                    // The data is followed by a line break of its own: a chunk of 26 needs 28
                    // bytes in buf, of which 26 go to the body.
                    if (!garantir(tam + 2)) {
                        ok = false;
                        break;
                    }
                    p.corpo.append(buf, 0, tam);
                    buf.erase(0, tam + 2);
                }
            } else {
                // Without a Content-Length the size stays 0 and the body is empty; nothing more is
                // read.
                std::uint64_t tamanho_corpo = 0;
                if (auto cl = p.cabecalho("Content-Length")) {
                    std::from_chars(cl->data(), cl->data() + cl->size(), tamanho_corpo);
                }
                ok = garantir(tamanho_corpo);
                if (ok) {
                    p.corpo = buf.substr(0, tamanho_corpo);
                    buf.erase(0, tamanho_corpo);
                }
            }
            if (!ok) break;
            {
                // Recorded before the route is chosen, so a test sees the request even when its
                // answer is held back or the connection is cut without one.
                std::lock_guard<std::mutex> l(m);
                recebidos.push_back(p);
            }
            std::optional<Rota> r;
            // An exception leaving this thread would end the whole test process, so a failing
            // generator becomes a 500 answer.
            try {
                r = escolher(p);
            } catch (...) {
                r = Rota{.status = 500, .corpo = "erro no gerador da rota"};
            }
            if (!r) r = Rota{.status = 404, .corpo = "não encontrado"};
            // HTTP/1.0 closes after one answer by default, while 1.1 keeps the connection unless
            // the client says otherwise.
            bool fechar_pedido = http10;
            if (auto con = p.cabecalho("Connection"); con && texto::iguais_ascii(*con, "close")) fechar_pedido = true;
            if (!responder(c, p, *r, fechar_pedido)) break;
        }
        if (ssl) {
            // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not
            // close it; fechar() does.
            SSL_free(ssl);
            ERR_clear_error();
        }
        fechar(fd);
    }

    void fechar(int fd) {
        // Removing and closing are one step under the lock. Otherwise the destructor could shut
        // down a number that the system had already given to another file.
        std::lock_guard<std::mutex> l(m);
        abertos.erase(fd);
        ::close(fd);
    }

    // Writes the answer; false when the connection must close.
    bool responder(Canal& c, const PedidoRecebido& p, const Rota& r, bool fechar_pedido) {
        if (r.fechar_sem_resposta) return false;
        if (r.segurar_ate) {
            // The hold is sliced into 20 ms waits so that a stopping server does not hang on an
            // event the test has not set.
            while (!r.segurar_ate->wait(std::chrono::milliseconds(20)))
                if (parar.load()) return false;
        }
        if (!esperar(r.espera_antes_cabecalhos)) return false;

        // Body source.
        std::uint64_t total = 0;
        int arquivo_fd = -1;
        // A non-empty corpo wins over arquivo, and both over the synthetic body. A file that
        // cannot be opened leaves total at 0, so the answer has an empty body.
        if (!r.corpo.empty()) {
            total = r.corpo.size();
        } else if (!r.arquivo.empty()) {
            arquivo_fd = ::open(r.arquivo.c_str(), O_RDONLY | O_CLOEXEC);
            if (arquivo_fd >= 0) {
                off_t t = ::lseek(arquivo_fd, 0, SEEK_END);
                total = t > 0 ? static_cast<std::uint64_t>(t) : 0;
            }
        } else {
            total = r.tamanho_sintetico;
        }
        // Closes the file on whichever return below is taken.
        struct FechaArquivo {
            int fd;
            ~FechaArquivo() {
                if (fd >= 0) ::close(fd);
            }
        } fecha{arquivo_fd};

        int status = r.status;
        http::Cabecalhos cab = r.cabecalhos;
        std::uint64_t inicio = 0, n = total;
        auto range = p.cabecalho("Range");
        // Ranges apply to a plain 200 answer; a route scripted with another status is sent as it
        // stands.
        if (status == 200 && range && (p.metodo == "GET" || p.metodo == "HEAD")) {
            if (r.range == ModoRange::Recusar) {
                status = 416;
                n = 0;
                cab.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            } else if (r.range == ModoRange::Honrar) {
                FaixaPedida f = ler_range(*range);
                if (f.valida) {
                    // e is the last position, inclusive. With total 1000, "bytes=-200" gives 800
                    // to 999 and n = 200, while "bytes=900-5000" is cut to 999 and gives n = 100.
                    // The test on total keeps an empty body from wrapping below zero.
                    std::uint64_t a = f.inicio, e = total ? total - 1 : 0;
                    if (f.sufixo) {
                        a = total > *f.sufixo ? total - *f.sufixo : 0;
                    } else if (f.fim) {
                        e = std::min(*f.fim, e);
                    }
                    // Nothing can be sent when the start is at or past the end, or when the last 0
                    // bytes are asked for.
                    if (a >= total || (f.sufixo && *f.sufixo == 0)) {
                        status = 416;
                        n = 0;
                        cab.emplace_back("Content-Range", "bytes */" + std::to_string(total));
                    } else {
                        status = 206;
                        inicio = a;
                        n = e - a + 1;
                        cab.emplace_back("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(e) + "/" +
                                                              std::to_string(total));
                    }
                }
            }
        }
        // Without a length the close is what marks the end of the body. After a cut body the
        // client is still owed bytes, so the connection cannot carry another answer.
        bool fechar = fechar_pedido || r.sem_content_length ||
                      (r.cortar_apos && *r.cortar_apos < n && p.metodo != "HEAD");
        std::string cabeca = "HTTP/1.1 " + std::to_string(status) + " " + http::frase_de_status(status) + "\r\n";
        for (const auto& [k, v] : cab) cabeca += k + ": " + v + "\r\n";
        // A Content-Length set by the route is kept, which lets a test announce a length that
        // differs from the body.
        if (!r.sem_content_length && !http::procurar(cab, "Content-Length"))
            cabeca += "Content-Length: " + std::to_string(n) + "\r\n";
        if (fechar && !http::procurar(cab, "Connection")) cabeca += "Connection: close\r\n";
        cabeca += "\r\n";
        if (!c.escrever(cabeca.data(), cabeca.size())) return false;
        // HEAD gets the headers of the matching GET, length included, and no body.
        if (p.metodo == "HEAD") return !fechar;

        // The announced length stays n while the loop stops at limite: that difference is the cut
        // the client sees.
        std::uint64_t limite = r.cortar_apos ? std::min(n, *r.cortar_apos) : n;
        std::size_t bloco = std::max<std::size_t>(1, r.bloco);
        // A throttled body goes out in pieces of at most a twentieth of a second: 1000 bytes per
        // second gives 50. The lower bound of 1 keeps the loop moving at very low rates.
        if (r.bytes_por_segundo) bloco = std::min<std::size_t>(bloco, std::max<std::uint64_t>(1, r.bytes_por_segundo / 20));
        auto t0 = std::chrono::steady_clock::now();
        std::uint64_t enviado = 0;
        std::string dados;
        while (enviado < limite) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(bloco, limite - enviado));
            std::uint64_t pos = inicio + enviado;
            if (!r.corpo.empty()) {
                dados.assign(r.corpo, static_cast<std::size_t>(pos), k);
            } else if (arquivo_fd >= 0) {
                dados.resize(k);
                // The position is given on each read, so the earlier seek to the end does not
                // matter. A short read is sent as it is and k follows it; end of file before
                // limite drops the connection.
                ssize_t lido = ::pread(arquivo_fd, dados.data(), k, static_cast<off_t>(pos));
                if (lido <= 0) return false;
                dados.resize(static_cast<std::size_t>(lido));
                k = dados.size();
            } else {
                dados = corpo_sintetico(pos, k);
            }
            if (!c.escrever(dados.data(), dados.size())) return false;
            enviado += k;
            {
                // Counted once the write has succeeded, so this is what was handed to the
                // connection, not what the client has read.
                std::lock_guard<std::mutex> l(m);
                enviados[p.caminho] += k;
            }
            if (r.bytes_por_segundo) {
                // The target time comes from the total sent since t0, so small delays do not add
                // up: at 1000 bytes per second, 250 bytes are due at t0 + 0.25 s.
                auto alvo = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(enviado) /
                                                                   static_cast<double>(r.bytes_por_segundo)));
                if (!esperar(alvo - std::chrono::steady_clock::now())) return false;
            }
            // There is no pause after the last block, so the end of the answer is not delayed.
            if (enviado < limite && r.espera_entre_blocos.count() > 0 && !esperar(r.espera_entre_blocos)) return false;
        }
        return !fechar;
    }
};

ServidorHttp::ServidorHttp() : ServidorHttp(Opcoes{}) {}

ServidorHttp::ServidorHttp(Opcoes opcoes) : impl_(std::make_unique<Impl>()) {
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored above for the whole process because SSL_write has no counterpart to
    // MSG_NOSIGNAL.
    impl_->op = std::move(opcoes);
    if (impl_->op.https) {
        Material& mat = material();
        ChavePtr chave = nova_chave();
        // Clients match the host against these alternative names, so each extra name the server
        // should answer to must be listed before signing.
        std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
        for (const auto& n : impl_->op.nomes) san += ",DNS:" + n;
        X509* emissor = impl_->op.ca_estranha ? mat.estranha.get() : mat.ca.get();
        EVP_PKEY* chave_emissor = impl_->op.ca_estranha ? mat.chave_estranha.get() : mat.chave_ca.get();
        X509Ptr cert = emitir("localhost", chave.get(), emissor, chave_emissor, false, san);
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and the key, so the local owners
        // can release theirs when the constructor ends.
        if (!impl_->ctx || SSL_CTX_use_certificate(impl_->ctx, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(impl_->ctx, chave.get()) != 1)
            falhar("contexto do servidor");
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("servidor de teste: socket");
    int um = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system pick a free one; getsockname() below reads back which.
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Once listen() has succeeded the system queues connections, so a client may connect before
    // the accepting thread has started.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error("servidor de teste: bind/listen");
    }
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    impl_->fd_escuta = fd;
    if (::pipe2(impl_->despertar, O_CLOEXEC) != 0) {
        ::close(fd);
        throw std::runtime_error("servidor de teste: pipe");
    }
    impl_->porta = ntohs(a.sin_port);
    // Started last: the thread reads the listening descriptor, the pipe and the TLS context, which
    // must be in place by now.
    impl_->aceitador = std::thread([this] { impl_->aceitar(); });
}

// Stops in order: flag and wake-up, accepting thread, open connections, connection threads, and at
// the end the TLS context those threads were using.
ServidorHttp::~ServidorHttp() {
    impl_->parar.store(true);
    {
        // Notifying under the lock closes the gap in which a pause has just found parar false but
        // is not yet waiting, and would miss the signal.
        std::lock_guard<std::mutex> l(impl_->m);
        impl_->cv.notify_all();
    }
    char um = 1;
    [[maybe_unused]] auto w = ::write(impl_->despertar[1], &um, 1);
    if (impl_->aceitador.joinable()) impl_->aceitador.join();
    ::close(impl_->fd_escuta);
    ::close(impl_->despertar[0]);
    ::close(impl_->despertar[1]);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(impl_->m);
        // shutdown() wakes a thread blocked on the socket but leaves the descriptor open; the
        // connection's own thread still closes it in fechar().
        for (int fd : impl_->abertos) ::shutdown(fd, SHUT_RDWR);
        // The threads are joined outside the lock, because each one takes m in fechar() on its way
        // out.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

int ServidorHttp::porta() const { return impl_->porta; }
bool ServidorHttp::https() const { return impl_->op.https; }

std::string ServidorHttp::base(const std::string& host) const {
    return std::string(https() ? "https" : "http") + "://" + host + ":" + std::to_string(porta());
}

std::string ServidorHttp::url(const std::string& caminho, const std::string& host) const {
    return base(host) + caminho;
}

std::string ServidorHttp::resolucao(const std::string& host) const {
    return host + ":" + std::to_string(porta()) + ":127.0.0.1";
}

void ServidorHttp::atender_nome(const std::string& host) const { http::detail::fixar_resolucao(resolucao(host)); }

void ServidorHttp::desviar(const std::string& host, int porta) const {
    http::detail::fixar_desvio(host + ":" + std::to_string(porta) + ":127.0.0.1:" + std::to_string(this->porta()));
}

void ServidorHttp::rota(const std::string& caminho, Rota r) { rota(caminho, std::vector<Rota>{std::move(r)}); }

void ServidorHttp::rota(const std::string& caminho, std::vector<Rota> sequencia) {
    std::lock_guard<std::mutex> l(impl_->m);
    // Setting a path again replaces its route and restarts the sequence. An answer under way is
    // not affected, since escolher() handed out a copy.
    impl_->rotas[caminho] = Impl::Entrada{std::move(sequencia), {}, 0};
}

void ServidorHttp::rota(const std::string& caminho, Gerador gerador) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->rotas[caminho] = Impl::Entrada{{}, std::move(gerador), 0};
}

void ServidorHttp::remover_rota(const std::string& caminho) {
    std::lock_guard<std::mutex> l(impl_->m);
    impl_->rotas.erase(caminho);
}

std::vector<PedidoRecebido> ServidorHttp::pedidos() const {
    std::lock_guard<std::mutex> l(impl_->m);
    // Returns a copy made under the lock, so the caller can walk it while connections go on
    // recording.
    return impl_->recebidos;
}

std::vector<PedidoRecebido> ServidorHttp::pedidos(const std::string& caminho) const {
    std::lock_guard<std::mutex> l(impl_->m);
    std::vector<PedidoRecebido> r;
    for (const auto& p : impl_->recebidos)
        if (p.caminho == caminho) r.push_back(p);
    return r;
}

std::size_t ServidorHttp::contar(const std::string& caminho) const { return pedidos(caminho).size(); }

std::uint64_t ServidorHttp::corpo_enviado(const std::string& caminho) const {
    std::lock_guard<std::mutex> l(impl_->m);
    // Sums the body bytes of the answers for this path, without query or headers; a path that has
    // sent none gives 0.
    const auto it = impl_->enviados.find(caminho);
    return it == impl_->enviados.end() ? 0 : it->second;
}

void ServidorHttp::limpar_pedidos() {
    std::lock_guard<std::mutex> l(impl_->m);
    // Clears the requests and the byte counts together. The connection count and the position in
    // each sequence carry on.
    impl_->recebidos.clear();
    impl_->enviados.clear();
}

int ServidorHttp::conexoes() const {
    std::lock_guard<std::mutex> l(impl_->m);
    // Counts accepted connections, including those whose TLS handshake failed; several requests on
    // one kept-open connection count once.
    return impl_->n_conexoes;
}

}  // namespace tavix::teste
