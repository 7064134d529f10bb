/*
 * Lazily builds and shares a client SSL_CTX and runs a connection self-test that turns probe
 * results into log lines. context() publishes what construir() builds through one atomic pointer,
 * and construir() takes its trust anchors from ca_bundle(). diagnosticar() probes hosts one after
 * another with sondar(), which uses that same context, and hands the grouped outcomes to
 * conclusao(). The test override and its mutex are shared by ca_bundle() and usar_bundle(), and
 * swapping the bundle retires the current context instead of freeing it.
 */
#include "tavix_core/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::tls {

namespace {

// Null until a context has been built, and null again after usar_bundle(). A failed build leaves
// it null, so the next call to context() tries again.
std::atomic<SSL_CTX*> compartilhado{nullptr};

// Test override of ca_bundle().
std::mutex mutex_override;
// Kept apart from bundle_override because an empty override is itself an answer: "no bundle", not
// "not overridden".
bool tem_override = false;
std::optional<fs::path> bundle_override;
// Contexts replaced by usar_bundle() stay alive (someone may still hold them); the list
// itself is never destroyed, so they stay reachable to the end.
std::vector<SSL_CTX*>* aposentados = new std::vector<SSL_CTX*>();

// The error_code overload turns a missing or inaccessible path into false instead of an exception.
// Symbolic links are followed.
bool existe_arquivo(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Returns null only when SSL_CTX_new fails; trouble with the bundle still yields a context. It
// calls ca_bundle(), which locks mutex_override, so it must not run while that non-recursive mutex
// is held.
SSL_CTX* construir() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Host-name checking: each connection names its host (SSL_set1_host; libcurl checks it
    // itself); partial wildcards are never accepted.
    X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (auto bundle = ca_bundle()) {
        X509_STORE* store = X509_STORE_new();
        if (store) {
            // A load failure is logged but does not fall back to the system roots: the store is
            // installed anyway, and with no roots in it verification fails. The error queue is
            // cleared because a stale entry would confuse a later SSL_get_error() on this thread.
            if (X509_STORE_load_file(store, bundle->c_str()) != 1) {
                ERR_clear_error();
                paths::log("TLS", "não foi possível ler o pacote de certificados " + bundle->string());
            }
            SSL_CTX_set_cert_store(ctx, store);  // the context takes ownership
        }
    } else {
        SSL_CTX_set_default_verify_paths(ctx);
    }
    return ctx;
}

// Counts certificates only, since a store can also hold revocation lists. With the default paths,
// roots kept in a hashed directory are loaded on demand, so they are not counted until a
// verification has needed them.
int contar_raizes(SSL_CTX* ctx) {
    if (!ctx) return -1;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store) return -1;
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
    if (!objs) return -1;
    int n = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) ++n;
    }
    return n;
}

std::string primeiros_80(std::string s) {
    // Cut at 80 code points without splitting a UTF-8 sequence.
    std::size_t pontos = 0, i = 0;
    while (i < s.size() && pontos < 80) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so
        // 3. A stray continuation or invalid byte counts as one point, so the loop always
        // advances.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += n;
        ++pontos;
    }
    // A sequence truncated at the end of the text can carry i past the size; nothing is cut then,
    // and resize() never lengthens the string.
    if (i < s.size()) s.resize(i);
    return s;
}

// Rejeitado is kept for a failed certificate verification. Failures of name resolution,
// connection, timeout or the rest of the handshake are Silencioso, because they say nothing about
// the roots.
enum class Resultado { Ok, Rejeitado, Silencioso };

// tipo is filled only for Silencioso; a rejection carries just erro.
struct Sondagem {
    Resultado resultado = Resultado::Ok;
    std::string tipo;
    std::string erro;
};

// Closes the descriptor on every return path of sondar(). A copy would close the same descriptor
// twice, so it must stay a single local object.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Makes one TCP connection and one TLS handshake. The timeout applies to each address tried and
// again to each blocking read or write, so a host with two unresponsive addresses takes about 24 s
// to fail at 12 s each.
Sondagem sondar(const detail::Sonda& s, int timeout_s) {
    Sondagem r;
    addrinfo dicas{};
    dicas.ai_family = AF_UNSPEC;
    dicas.ai_socktype = SOCK_STREAM;
    addrinfo* lista = nullptr;
    // Only the TCP target changes when an address is given: SNI and the certificate name check
    // below still use s.host.
    std::string alvo = s.endereco.empty() ? s.host : s.endereco;
    std::string porta = std::to_string(s.porta);
    int g = ::getaddrinfo(alvo.c_str(), porta.c_str(), &dicas, &lista);
    if (g != 0) {
        r.resultado = Resultado::Silencioso;
        r.tipo = "resolução";
        r.erro = gai_strerror(g);
        return r;
    }
    Socket sock;
    // These defaults are reported when no address even yields a socket; otherwise the last address
    // that failed overwrites them.
    std::string ultimo_erro = "sem endereço";
    std::string ultimo_tipo = "conexão";
    for (addrinfo* a = lista; a; a = a->ai_next) {
        // Non-blocking so that connect() returns at once and poll() can bound the wait.
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int pr = ::poll(&p, 1, timeout_s * 1000);
            if (pr == 0) {
                ultimo_tipo = "tempo esgotado";
                ultimo_erro = "sem resposta em " + std::to_string(timeout_s) + " s";
                ::close(fd);
                continue;
            }
            // Writability only means that the connection attempt has ended; SO_ERROR tells how.
            // Its value is copied to errno so that the strerror() below describes it.
            int e = 0;
            socklen_t l = sizeof e;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &l);
            rc = e == 0 ? 0 : -1;
            errno = e;
        }
        if (rc != 0) {
            ultimo_tipo = "conexão";
            ultimo_erro = std::strerror(errno);
            ::close(fd);
            continue;
        }
        sock.fd = fd;
        break;
    }
    ::freeaddrinfo(lista);
    if (sock.fd < 0) {
        r.resultado = Resultado::Silencioso;
        r.tipo = ultimo_tipo;
        r.erro = ultimo_erro;
        return r;
    }
    // Back to blocking mode, so that SSL_connect() can be called once without a retry loop and the
    // socket timeouts set below bound its reads and writes.
    int flags = ::fcntl(sock.fd, F_GETFL);
    ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{timeout_s, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    SSL* ssl = SSL_new(context());
    // A context() that failed to build also ends here, since SSL_new() returns null for a null
    // context.
    if (!ssl) {
        r.resultado = Resultado::Silencioso;
        r.tipo = "TLS";
        r.erro = "contexto TLS indisponível";
        return r;
    }
    SSL_set_tlsext_host_name(ssl, s.host.c_str());
    SSL_set1_host(ssl, s.host.c_str());
    SSL_set_fd(ssl, sock.fd);
    // Empties this thread's queue so that the error peeked after the handshake belongs to it.
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc != 1) {
        long v = SSL_get_verify_result(ssl);
        unsigned long e = ERR_peek_last_error();
        int se = SSL_get_error(ssl, rc);
        // The verify result stays X509_V_OK when the handshake breaks before any certificate is
        // checked, which is what separates a rejection from other failures.
        if (v != X509_V_OK) {
            r.resultado = Resultado::Rejeitado;
            r.erro = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
        } else {
            r.resultado = Resultado::Silencioso;
            if (se == SSL_ERROR_SYSCALL && e == 0) {
                bool tempo = errno == EAGAIN || errno == EWOULDBLOCK;
                r.tipo = tempo ? "tempo esgotado" : "conexão";
                r.erro = errno ? std::strerror(errno) : "conexão encerrada pelo servidor";
            } else {
                char buf[256];
                ERR_error_string_n(e, buf, sizeof buf);
                r.tipo = "TLS";
                r.erro = buf;
            }
        }
    } else {
        // Sends the closing alert without waiting for the peer's. SSL_free() then leaves the
        // descriptor open, as SSL_set_fd() does not take ownership; sock closes it on return.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    return r;
}

}  // namespace

std::optional<fs::path> ca_bundle() {
    {
        std::lock_guard<std::mutex> g(mutex_override);
        if (tem_override) return bundle_override;
    }
    try {
        // The path arguments are built here, outside the try block inside escolher_bundle(), so an
        // exception from building them needs this one.
        return detail::escolher_bundle(paths::EMPACOTADO, paths::ASSETS_DIR, BUNDLE_DESENVOLVIMENTO);
    } catch (...) {
        return std::nullopt;
    }
}

// Threads may race to build: the first to publish wins. The acquire load pairs with the release in
// the exchange, so a thread that sees the pointer also sees a fully configured context.
SSL_CTX* context() {
    SSL_CTX* atual = compartilhado.load(std::memory_order_acquire);
    if (atual) return atual;
    SSL_CTX* novo = construir();
    if (!novo) return nullptr;
    SSL_CTX* esperado = nullptr;
    if (compartilhado.compare_exchange_strong(esperado, novo, std::memory_order_acq_rel)) return novo;
    SSL_CTX_free(novo);  // another thread built it first: theirs is the shared one
    // The failed exchange stored the winner's pointer in esperado.
    return esperado;
}

std::string describe() {
    auto bundle = ca_bundle();
    std::string origem = bundle ? bundle->string() : std::string("armazenamento do Windows");
    return std::to_string(contar_raizes(context())) + " raízes de " + origem;
}

std::vector<std::string> diagnose() {
    return detail::diagnosticar({
        {"gofile.io", "Let's Encrypt", 443, ""},
        {"archive.org", "Sectigo", 443, ""},
        {"www.mediafire.com", "DigiCert", 443, ""},
        {"www.google.com", "Google Trust Services", 443, ""},
    });
}

namespace detail {

std::optional<fs::path> escolher_bundle(bool empacotado, const fs::path& assets, const fs::path& desenvolvimento) {
    try {
        if (empacotado && !assets.empty()) {
            fs::path na_pasta = assets / PASTA_CA / NOME_BUNDLE;
            if (existe_arquivo(na_pasta)) return na_pasta;
            fs::path no_topo = assets / NOME_BUNDLE;
            if (existe_arquivo(no_topo)) return no_topo;
        }
        if (!desenvolvimento.empty() && existe_arquivo(desenvolvimento)) return desenvolvimento;
    } catch (...) {
    }
    return std::nullopt;
}

// The override is permanent: nothing sets tem_override back to false. The new context is left to
// the next context() call, since building it here would lock mutex_override a second time.
void usar_bundle(std::optional<fs::path> bundle) {
    std::lock_guard<std::mutex> g(mutex_override);
    tem_override = true;
    bundle_override = std::move(bundle);
    if (SSL_CTX* velho = compartilhado.exchange(nullptr)) aposentados->push_back(velho);
}

// A rejection outranks silence. If some authority passed, the rejected ones point to missing
// roots: {"B", "A"} gives "raiz de A e B ausente". If none passed, a cause common to all is
// suggested, such as the clock. Silent hosts are named only when nothing was rejected.
std::string conclusao(const std::vector<std::string>& rejeitadas, bool alguma_passou,
                      const std::vector<std::string>& silenciosos) {
    if (!rejeitadas.empty() && alguma_passou) {
        std::vector<std::string> r = rejeitadas;
        std::sort(r.begin(), r.end());
        std::string nomes;
        for (const auto& n : r) nomes += (nomes.empty() ? "" : " e ") + n;
        return "SSL => raiz de " + nomes +
               " ausente. Instale as atualizações do Windows (ou atualize o TAVIX, que já traz as raízes embutidas).";
    }
    if (!rejeitadas.empty())
        return "SSL => nenhum certificado validou: confira a data/hora do Windows e se algum antivírus está "
               "interceptando HTTPS.";
    if (!silenciosos.empty()) {
        std::string nomes;
        for (const auto& n : silenciosos) nomes += (nomes.empty() ? "" : ", ") + n;
        return "SSL => não é certificado: " + nomes +
               " não respondeu. Olhe DNS, firewall ou se o servidor está fora do ar.";
    }
    return "SSL => TLS saudável; a falha foi outra coisa.";
}

std::vector<std::string> diagnosticar(const std::vector<Sonda>& sondas, int timeout_s) {
    std::vector<std::string> linhas;
    linhas.push_back("SSL: " + describe());
    linhas.push_back("SSL: relógio local " + texto::agora_local("%d/%m/%Y %H:%M"));

    std::map<std::string, bool> passou;  // authority -> every host so far passed
    std::set<std::string> rejeitadas;
    std::vector<std::string> silenciosos;
    for (const auto& s : sondas) {
        Sondagem r = sondar(s, timeout_s);
        std::string prefixo = "SSL: " + s.host + " (" + s.autoridade + ") ";
        switch (r.resultado) {
            case Resultado::Ok:
                linhas.push_back(prefixo + "OK");
                // try_emplace keeps an earlier false, while the other cases overwrite a true. An
                // authority with one good and one failed host therefore counts as not passed, in
                // either order.
                passou.try_emplace(s.autoridade, true);
                break;
            case Resultado::Rejeitado:
                linhas.push_back(prefixo + "CERTIFICADO REJEITADO — " + primeiros_80(r.erro));
                passou[s.autoridade] = false;
                rejeitadas.insert(s.autoridade);
                break;
            case Resultado::Silencioso:
                linhas.push_back(prefixo + "SEM RESPOSTA — " + r.tipo + ": " + primeiros_80(r.erro));
                passou[s.autoridade] = false;
                silenciosos.push_back(s.host);
                break;
        }
    }
    bool alguma = std::any_of(passou.begin(), passou.end(), [](const auto& kv) { return kv.second; });
    // The set names each rejected authority once, however many of its hosts failed; silent hosts
    // are listed one by one in probe order.
    linhas.push_back(conclusao({rejeitadas.begin(), rejeitadas.end()}, alguma, silenciosos));
    return linhas;
}

}  // namespace detail

}  // namespace tavix::tls
