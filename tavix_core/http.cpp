/*
 * Performs HTTP requests through libcurl, one blocking transfer per hop, and follows redirects
 * itself so that each hop is configured anew. The public calls end in realizar, which loops:
 * configure the handle, transfer, then throw, follow or return. libcurl's callbacks share one
 * Salto per hop, where they record the answer and any reason for stopping, and realizar turns that
 * into ErroStatus, ErroRede or a Resposta. Creating a Handle loads the library, so one must exist
 * before curl() is called. The loaded library and the fixed host entries are process-wide, each
 * behind its own mutex.
 */
#include "tavix_core/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "tavix_core/tls.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::http {

namespace {

// Error bodies are kept for ErroStatus only up to this size; the rest is received and dropped.
constexpr std::size_t LIMITE_CORPO_DE_ERRO = 64 * 1024;
constexpr long TAMANHO_DO_BUFFER = 512 * 1024;

// Guards both lists below, which each hop reads while it is being configured.
std::mutex mutex_resolucoes;
std::vector<std::string> resolucoes_fixas;
std::vector<std::string> desvios_fixos;

// libcurl is opened at the first request, not linked: with the libraries it needs (GnuTLS,
// Kerberos, LDAP, SSH, RTMP, IDN...) it is the larger part of a start of the program, and a
// program that makes no request (the runner launching an installed game) should not pay for
// it. The functions' types come from libcurl's own header.
#define TAVIX_FUNCOES_CURL(X) \
    X(global_init)            \
    X(easy_init)              \
    X(easy_cleanup)           \
    X(easy_reset)             \
    X(easy_setopt)            \
    X(easy_perform)           \
    X(easy_getinfo)           \
    X(easy_strerror)          \
    X(slist_append)           \
    X(slist_free_all)         \
    X(multi_init)             \
    X(multi_cleanup)          \
    X(multi_add_handle)       \
    X(multi_remove_handle)    \
    X(multi_perform)          \
    X(multi_poll)             \
    X(multi_info_read)

constexpr const char* BIBLIOTECA_CURL = "libcurl.so.4";

// One pointer per name in the list above, typed like the real function. decltype does not evaluate
// its operand, so naming the function here creates no link dependency. A new libcurl call needs
// its name added to that list first.
struct Curl {
#define TAVIX_CAMPO(f) decltype(&::curl_##f) f = nullptr;
    TAVIX_FUNCOES_CURL(TAVIX_CAMPO)
#undef TAVIX_CAMPO
};

// Loads libcurl once and runs its global start; nullptr (and `erro` says why) when that
// failed. Safe from any thread.
const Curl* carregar_curl(std::string& erro) {
    // The first outcome is final: later calls get the same pointer, or nullptr with the same text,
    // and the library is not opened again.
    static std::mutex m;
    static const Curl* pronta = nullptr;
    static std::string falha;
    std::lock_guard<std::mutex> g(m);
    if (pronta || !falha.empty()) {
        erro = falha;
        return pronta;
    }
    // RTLD_NOW resolves the library's symbols at once, so an unusable library fails here and not
    // in the middle of a request; RTLD_LOCAL keeps its symbols out of the lookups of libraries
    // loaded later. After a successful load the handle stays open, since the pointers remain in
    // use.
    void* h = ::dlopen(BIBLIOTECA_CURL, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        // falha must not stay empty here, or the next call would take the load as not yet tried;
        // hence the library name when dlerror has nothing to say.
        falha = e ? e : BIBLIOTECA_CURL;
        erro = falha;
        return nullptr;
    }
    static Curl c;
// One missing function makes the whole load fail, so a Curl that is handed out has all its
// pointers filled. The name is turned into text: easy_init is looked up as "curl_easy_init".
#define TAVIX_SIMBOLO(f)                                                              \
    c.f = reinterpret_cast<decltype(&::curl_##f)>(::dlsym(h, "curl_" #f));           \
    if (!c.f) {                                                                      \
        falha = std::string(BIBLIOTECA_CURL) + ": falta a função curl_" #f;           \
        erro = falha;                                                                \
        return nullptr;                                                              \
    }
    TAVIX_FUNCOES_CURL(TAVIX_SIMBOLO)
#undef TAVIX_SIMBOLO
    c.global_init(CURL_GLOBAL_DEFAULT);
    // Set last: a return in the middle of the lookups leaves pronta null, and no caller gets a
    // half-filled table.
    pronta = &c;
    return pronta;
}

// The loaded library; only called once a Handle exists, so it is always there.
const Curl& curl() {
    std::string erro;
    return *carregar_curl(erro);
}

// A url without "://" or with a scheme other than these two is refused, whatever the letter case.
// realizar applies this to the first url and to each redirect target.
bool esquema_permitido(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return false;
    std::string esquema = texto::minusculas_ascii(url.substr(0, p));
    return esquema == "http" || esquema == "https";
}

// Shared TLS context: every curl handle takes its certificate store and verify mode.
CURLcode ao_criar_contexto_ssl(CURL*, void* ssl_ctx, void*) {
    SSL_CTX* base = tls::context();
    // Without the shared context the connection fails here; it does not go on with libcurl's own
    // certificate settings.
    if (!base) return CURLE_SSL_CERTPROBLEM;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // set1 takes its own reference, so freeing libcurl's context leaves the shared store alive.
    SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(base));
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(base), nullptr);
    return CURLE_OK;
}

// Owns a libcurl string list. libcurl keeps the pointer it is given and does not copy the list, so
// a Lista must outlive the transfer that uses it.
struct Lista {
    curl_slist* l = nullptr;
    ~Lista() {
        if (l) curl().slist_free_all(l);
    }
    void add(const std::string& s) {
        // slist_append copies the text and returns the list's head, or null on failure; l is left
        // alone then, so the destructor still frees the earlier entries.
        if (auto* n = curl().slist_append(l, s.c_str())) l = n;
        else throw std::bad_alloc();
    }
};

// Owns one easy handle and triggers the load of libcurl. The constructor throws when the library
// or the handle is unavailable, so a Handle that exists has a usable h. Copying is off because two
// owners would clean up the same handle twice.
struct Handle {
    CURL* h;
    Handle() {
        std::string erro;
        const Curl* c = carregar_curl(erro);
        if (!c) {
            throw ErroRede(Falha::Outra, i18n::frase("http.sem_cliente_motivo", {{"erro", erro}}), false);
        }
        h = c->easy_init();
        if (!h) throw ErroRede(Falha::Outra, i18n::frase("http.sem_cliente"), false);
    }
    ~Handle() { curl().easy_cleanup(h); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// State of one hop.
struct Salto {
    int status = 0;
    Cabecalhos cabecalhos;
    bool final_decidido = false;  // decided on the first body byte or at the end
    bool redirecionar = false;
    bool erro_status = false;
    bool cabecalhos_entregues = false;
    std::string corpo_erro;

    // The whole request's context.
    const Pedido* pedido = nullptr;
    const AoCabecalhos* ao_cabecalhos = nullptr;
    const AoDados* ao_dados = nullptr;
    std::string* corpo = nullptr;  // executar(): whole body
    std::string url;
    bool abortado = false;
    bool interrompido = false;  // Pedido::interromper said so
    bool excesso = false;
    // An exception must not unwind through libcurl's C frames: ao_escrever parks it here and
    // realizar rethrows it after the transfer.
    std::exception_ptr excecao;

    // Wait for the answer after a request body: libcurl's low-speed window still counts the
    // upload for a few seconds, so the wait is timed here from the last byte moved.
    bool vigiar_espera = false;
    bool espera_esgotada = false;
    // -1 is no possible byte count, so the first progress call counts as movement and restarts the
    // clock.
    curl_off_t ultimo_enviado = -1, ultimo_recebido = -1;
    std::chrono::steady_clock::time_point ultimo_movimento{};
};

// libcurl calls this during the transfer, even while nothing moves. A change in either byte count
// restarts the wait. Once both have stood still for longer than the request's timeout, the
// non-zero return aborts the transfer, and espera_esgotada lets realizar report a timeout instead
// of a plain abort.
int ao_progresso(void* dados, curl_off_t, curl_off_t recebido, curl_off_t, curl_off_t enviado) {
    auto* s = static_cast<Salto*>(dados);
    const auto agora = std::chrono::steady_clock::now();
    if (recebido != s->ultimo_recebido || enviado != s->ultimo_enviado) {
        s->ultimo_recebido = recebido;
        s->ultimo_enviado = enviado;
        s->ultimo_movimento = agora;
        return 0;
    }
    if (agora - s->ultimo_movimento > s->pedido->timeout) {
        s->espera_esgotada = true;
        return 1;
    }
    return 0;
}

bool e_redirecionamento(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Settles once per hop whether the answer is followed, treated as an error or delivered. A 302
// without Location is not followed and, being below 400, is delivered as an ordinary answer. Both
// ao_escrever and realizar call this, so the flag makes repeated calls harmless.
void decidir(Salto& s) {
    if (s.final_decidido) return;
    s.final_decidido = true;
    bool tem_location = procurar(s.cabecalhos, "Location").has_value();
    if (s.pedido->seguir_redirecionamentos && e_redirecionamento(s.status) && tem_location) {
        s.redirecionar = true;
    } else if (s.status >= 400 && !s.pedido->aceitar_erro_http) {
        s.erro_status = true;
    }
}

// Hands the status and headers to the caller once, before the first body byte. False means the
// caller refused them: abortado is set and the transfer must stop. Without a callback the answer
// is true.
bool entregar_cabecalhos(Salto& s) {
    if (s.cabecalhos_entregues) return true;
    s.cabecalhos_entregues = true;
    if (s.ao_cabecalhos && *s.ao_cabecalhos) {
        Resposta r;
        r.status = s.status;
        r.url = s.url;
        r.cabecalhos = s.cabecalhos;
        if (!(*s.ao_cabecalhos)(r)) {
            s.abortado = true;
            return false;
        }
    }
    return true;
}

size_t ao_cabecalho(char* dados, size_t tamanho, size_t n, void* u) {
    auto& s = *static_cast<Salto*>(u);
    std::string_view linha(dados, tamanho * n);
    if (linha.substr(0, 5) == "HTTP/") {
        // New status line (also after an interim 1xx answer): start over.
        s.cabecalhos.clear();
        s.status = 0;
        auto esp = linha.find(' ');
        if (esp != std::string_view::npos) {
            auto resto = linha.substr(esp + 1);
            int st = 0;
            // At most three characters are read, so "HTTP/1.1 404 Not Found" gives 404; text that
            // is not a number leaves the status at 0.
            auto [p, ec] = std::from_chars(resto.data(), resto.data() + std::min<std::size_t>(resto.size(), 3), st);
            (void)p;
            if (ec == std::errc()) s.status = st;
        }
        return tamanho * n;
    }
    // Splits at the first colon, so a value may contain colons itself. The blank line that ends
    // the headers has none and is skipped. A repeated header stays as separate entries.
    auto dois = linha.find(':');
    if (dois != std::string_view::npos) {
        s.cabecalhos.emplace_back(texto::aparar_ascii(linha.substr(0, dois)), texto::aparar_ascii(linha.substr(dois + 1)));
    }
    return tamanho * n;
}

// Receives the body in chunks and routes each by what decidir settled: dropped, kept as error
// text, or delivered to the buffer and the data callback. Returning less than the full size makes
// libcurl stop with a write error, so the reason is recorded in Salto before each return of 0.
size_t ao_escrever(char* dados, size_t tamanho, size_t n, void* u) {
    auto& s = *static_cast<Salto*>(u);
    std::size_t total = tamanho * n;
    try {
        decidir(s);
        if (s.redirecionar) return total;  // body of a redirect: dropped
        if (s.erro_status) {
            if (s.corpo_erro.size() < LIMITE_CORPO_DE_ERRO)
                s.corpo_erro.append(dados, std::min(total, LIMITE_CORPO_DE_ERRO - s.corpo_erro.size()));
            return total;
        }
        if (!entregar_cabecalhos(s)) return 0;
        if (s.corpo) {
            // Compares the chunk with the room left: with a limit of 100 and 90 bytes held, 20
            // more exceed the remaining 10. min keeps the unsigned subtraction from wrapping
            // around. An oversized chunk is refused whole, before anything is appended.
            if (total > s.pedido->limite_corpo - std::min(s.pedido->limite_corpo, s.corpo->size())) {
                s.excesso = true;
                return 0;
            }
            s.corpo->append(dados, total);
        }
        if (s.ao_dados && *s.ao_dados) {
            if (!(*s.ao_dados)(std::string_view(dados, total))) {
                s.abortado = true;
                return 0;
            }
        }
        return total;
    } catch (...) {
        s.excecao = std::current_exception();
        return 0;
    }
}

// Folds libcurl's codes into the coarser Falha kinds, which serve both the thrown ErroRede and the
// choice of text in causa_da_falha. A code not listed here becomes Outra.
Falha classificar(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return Falha::Tempo;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return Falha::Resolucao;
        case CURLE_COULDNT_CONNECT: return Falha::Recusada;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS: return Falha::Certificado;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED: return Falha::Tls;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE: return Falha::Conexao;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3: return Falha::Protocolo;
        case CURLE_UNSUPPORTED_PROTOCOL: return Falha::Redirecionamento;
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_WRITE_ERROR: return Falha::Abortada;
        default: return Falha::Outra;
    }
}

}  // namespace

// Why the transfer failed, in a word the player knows, from libcurl's code and the system's
// error number of the connect (CURLINFO_OS_ERRNO, 0 when none): both forms of the table's row.
i18n::Frase detail::causa_da_falha(int codigo_curl, long erro_do_sistema) {
    const auto rc = static_cast<CURLcode>(codigo_curl);
    // libcurl has a single code for a failed connect, so the system's error number separates a
    // timeout and a missing route from a refusal. ETIMEDOUT reads the same as libcurl's own
    // timeout; 0 or an unlisted number reads as refused.
    if (rc == CURLE_COULDNT_CONNECT) {
        switch (erro_do_sistema) {
            case ETIMEDOUT: return i18n::frase("http.causa_tempo");
            case ENETUNREACH:
            case EHOSTUNREACH:
            case ENETDOWN:
            case EHOSTDOWN: return i18n::frase("http.causa_sem_rota");
            default: return i18n::frase("http.causa_recusada");
        }
    }
    switch (classificar(rc)) {
        case Falha::Tempo: return i18n::frase("http.causa_tempo");
        case Falha::Resolucao: return i18n::frase("http.causa_nome");
        case Falha::Recusada: return i18n::frase("http.causa_recusada");
        case Falha::Tls: return i18n::frase("http.causa_tls");
        case Falha::Certificado: return i18n::frase("http.causa_certificado");
        case Falha::Conexao: return i18n::frase("http.causa_conexao_caiu");
        case Falha::Protocolo: return i18n::frase("http.causa_protocolo");
        case Falha::Redirecionamento: return i18n::frase("http.causa_redirecionamento");
        default: return i18n::frase("http.causa_outra", {{"codigo", codigo_curl}});
    }
}

namespace {

// Sets up one hop on a freshly reset handle. libcurl copies plain strings such as the url, but
// keeps the pointers to the lists, the error buffer, the Salto and the request body, so these
// belong to the caller and must live until the transfer ends.
void configurar(CURL* h, const Pedido& p, const std::string& url, const std::string& metodo,
                const std::string& corpo, Salto& s, Lista& cab, Lista& res, Lista& desvios, char* erro) {
    const Curl& c = curl();
    c.easy_setopt(h, CURLOPT_URL, url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // realizar follows redirects itself, so it can check the target and ask por_destino again.
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, erro);
    c.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(h, CURLOPT_BUFFERSIZE, TAMANHO_DO_BUFFER);

    // At least 1, because libcurl reads a connect timeout of 0 as its own default.
    long ms = std::max<long>(1, static_cast<long>(p.timeout.count()));
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The total time has no limit; what counts is how long the transfer stays below 1 byte per
    // second. The option takes whole seconds, rounded up here: 1500 ms gives 2. A 0 would switch
    // the check off.
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (ms + 999) / 1000));

    // Verification through the shared context only: no CA file of libcurl's own.
    c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    c.easy_setopt(h, CURLOPT_CAINFO, nullptr);
    c.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    c.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ao_criar_contexto_ssl);

    for (const auto& [k, v] : p.cabecalhos) cab.add(k + ": " + v);
    if (p.por_destino) {
        // Asked on each hop with that hop's url, so these headers can differ by destination, while
        // those of Pedido::cabecalhos go along on all hops.
        for (const auto& [k, v] : p.por_destino(url)) cab.add(k + ": " + v);
    }
    if (cab.l) c.easy_setopt(h, CURLOPT_HTTPHEADER, cab.l);

    {
        // The entries are copied into this hop's lists under the lock, so a change made by another
        // thread afterwards affects only later hops.
        std::lock_guard<std::mutex> g(mutex_resolucoes);
        for (const auto& r : resolucoes_fixas) res.add(r);
        for (const auto& d : desvios_fixos) desvios.add(d);
    }
    if (desvios.l) c.easy_setopt(h, CURLOPT_CONNECT_TO, desvios.l);
    for (const auto& r : p.resolver) res.add(r);
    if (res.l) c.easy_setopt(h, CURLOPT_RESOLVE, res.l);

    if (p.range_inicio) {
        // A start of 500 alone gives "500-", meaning to the end; with an end of 999 it is
        // "500-999", both inclusive. An end without a start is ignored.
        std::string r = std::to_string(*p.range_inicio) + "-";
        if (p.range_fim) r += std::to_string(*p.range_fim);
        c.easy_setopt(h, CURLOPT_RANGE, r.c_str());  // copied by libcurl
    }

    if (metodo == "HEAD") {
        c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (metodo == "POST") {
        c.easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes, and an empty one still goes out as a
        // POST of length 0. POSTFIELDS does not copy: it points into realizar's corpo_pedido.
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo.size()));
        c.easy_setopt(h, CURLOPT_POSTFIELDS, corpo.data());
    } else if (metodo != "GET") {
        // CUSTOMREQUEST replaces only the word in the request line. Underneath, the transfer works
        // as a POST when there is a body and as a GET when there is none.
        c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, metodo.c_str());
        if (!corpo.empty()) {
            c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo.size()));
            c.easy_setopt(h, CURLOPT_POSTFIELDS, corpo.data());
        }
    }

    if (!corpo.empty() && metodo != "GET" && metodo != "HEAD") {
        s.vigiar_espera = true;
        s.ultimo_movimento = std::chrono::steady_clock::now();
        // libcurl calls the progress function only while NOPROGRESS is off.
        c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ao_progresso);
        c.easy_setopt(h, CURLOPT_XFERINFODATA, &s);
    }

    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &ao_cabecalho);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &s);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &ao_escrever);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &s);
}

// One hop's transfer. With Pedido::interromper the handle runs in a multi handle of its own,
// whose wait for the socket is cut every INTERVALO_INTERROMPER to ask it (easy_perform's own
// wait lasts up to a second and asks nobody).
CURLcode transferir(CURL* h, const Pedido& p, Salto& s) {
    const Curl& c = curl();
    if (!p.interromper) return c.easy_perform(h);
    struct Multi {
        const Curl& c;
        CURLM* m;
        CURL* h;
        bool ligado = false;
        // The easy handle has to leave the multi handle before that one is cleaned up; it stays
        // usable for realizar's easy_getinfo and for the next hop.
        ~Multi() {
            if (ligado) c.multi_remove_handle(m, h);
            if (m) c.multi_cleanup(m);
        }
    } multi{c, c.multi_init(), h};
    if (!multi.m || c.multi_add_handle(multi.m, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    multi.ligado = true;
    const int espera = static_cast<int>(INTERVALO_INTERROMPER.count());
    while (true) {
        // Asked before each round, the first time before any data moves. interrompido tells
        // realizar where the abort code came from.
        if (p.interromper()) {
            s.interrompido = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        int correndo = 0;
        if (c.multi_perform(multi.m, &correndo) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        int restam = 0;
        while (CURLMsg* msg = c.multi_info_read(multi.m, &restam)) {
            // The transfer's result code comes only in this message, so the queue is read before
            // correndo is tested.
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
        }
        if (correndo == 0) return CURLE_OK;
        // Waits for socket activity or until espera runs out, whichever comes first; then
        // interromper is asked again.
        if (c.multi_poll(multi.m, nullptr, 0, espera, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    }
}

// Each pass of the loop is one hop on the same handle, with a new Salto and a new Resposta, so
// nothing of a redirect's answer reaches the final one. It throws ErroStatus for a status of 400
// or more unless aceitar_erro_http is set, ErroRede for a transfer that failed or was stopped, and
// whatever a callback threw.
Resposta realizar(const Pedido& p, const AoCabecalhos* ao_cab, const AoDados* ao_dados, bool guardar_corpo) {
    if (!esquema_permitido(p.url))
        throw ErroRede(Falha::Outra, i18n::frase("http.endereco_nao_suportado"), false);
    Handle handle;
    CURL* h = handle.h;
    std::string url = p.url;
    std::string metodo = p.metodo;
    std::string corpo_pedido = p.corpo;
    int saltos = 0;

    while (true) {
        Resposta resposta;
        Salto s;
        s.pedido = &p;
        s.ao_cabecalhos = ao_cab;
        s.ao_dados = ao_dados;
        s.corpo = guardar_corpo ? &resposta.corpo : nullptr;
        s.url = url;
        char erro[CURL_ERROR_SIZE] = {0};
        Lista cab, res, desvios;
        curl().easy_reset(h);
        configurar(h, p, url, metodo, corpo_pedido, s, cab, res, desvios, erro);

        CURLcode rc = transferir(h, p, s);
        // Comes before the other tests: an exception from a callback also shows up as a write
        // error in rc, and the original must win.
        if (s.excecao) std::rethrow_exception(s.excecao);

        double pre = 0;
        curl().easy_getinfo(h, CURLINFO_PRETRANSFER_TIME, &pre);
        // The pre-transfer time stays 0 until the connection is ready for the request, so this
        // tells whether the hop got that far.
        bool conectado = pre > 0;
        // The recorded reasons are tested before rc, because libcurl itself reports them only as
        // an abort or a write error.
        if (s.abortado) throw ErroRede(Falha::Abortada, i18n::frase("http.interrompida"), true);
        if (s.interrompido) throw ErroRede(Falha::Abortada, i18n::frase("http.interrompida"), conectado);
        if (s.excesso) {
            throw ErroRede(Falha::Excesso, i18n::frase("http.maior_que_limite", {{"bytes", p.limite_corpo}}), true);
        }
        if (s.espera_esgotada) {
            throw ErroRede(Falha::Tempo, i18n::frase("http.tempo_esgotado"), conectado,
                           static_cast<int>(CURLE_OPERATION_TIMEDOUT));
        }

        if (rc != CURLE_OK) {
            // With a status of 400 or more already in, the status is the answer.
            if (s.status >= 400 && !p.aceitar_erro_http)
                throw ErroStatus(s.status, url, s.cabecalhos, s.corpo_erro);
            // The player reads the cause in their language; libcurl's own text (English, with
            // the address and the time) follows the Portuguese form, for the log.
            std::string texto = erro[0] ? std::string(erro) : std::string(curl().easy_strerror(rc));
            while (!texto.empty() && (texto.back() == '\n' || texto.back() == '\r')) texto.pop_back();
            long erro_do_sistema = 0;
            curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &erro_do_sistema);
            const i18n::Frase causa = detail::causa_da_falha(static_cast<int>(rc), erro_do_sistema);
            throw ErroRede(classificar(rc), i18n::Frase{causa.pt + " (" + texto + ")", causa.na_lingua}, conectado,
                           static_cast<int>(rc));
        }

        // An answer without a body never reached ao_escrever, so nothing has been decided for it
        // yet.
        decidir(s);
        if (s.redirecionar) {
            char* destino = nullptr;
            // libcurl gives the Location already resolved against the current url, so a relative
            // one works. The text belongs to the handle and is copied before the next easy_reset.
            curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino);
            std::string novo = destino ? destino : "";
            if (novo.empty() || !esquema_permitido(novo))
                throw ErroRede(Falha::Redirecionamento, i18n::frase("http.redirecionamento_nao_suportado"), true);
            if (p.recusar_https_para_http && texto::comeca_com_ascii(url, "https:") &&
                !texto::comeca_com_ascii(novo, "https:"))
                throw ErroRede(Falha::Redirecionamento, i18n::frase("http.https_para_http"), true);
            // With max_redirecionamentos at 5, the fifth redirect is still followed and the sixth
            // throws; with 0 the first one throws.
            if (++saltos > p.max_redirecionamentos)
                throw ErroRede(Falha::Redirecionamento,
                               i18n::frase("http.redirecionamentos_demais", {{"n", p.max_redirecionamentos}}), true);
            // A 303 turns every method but HEAD into GET, and a 301 or 302 does so for POST,
            // dropping the body. Other cases repeat method and body: a POST answered with 307
            // stays a POST, a PUT answered with 302 stays a PUT.
            if ((s.status == 303 && metodo != "HEAD") || ((s.status == 301 || s.status == 302) && metodo == "POST")) {
                metodo = "GET";
                corpo_pedido.clear();
            }
            url = std::move(novo);
            continue;
        }
        if (s.erro_status) throw ErroStatus(s.status, url, s.cabecalhos, s.corpo_erro);
        // Delivers the headers of an answer without a body; when a body has already passed, this
        // returns true at once.
        if (!entregar_cabecalhos(s)) throw ErroRede(Falha::Abortada, i18n::frase("http.interrompida"), true);

        resposta.status = s.status;
        resposta.url = url;
        resposta.cabecalhos = std::move(s.cabecalhos);
        return resposta;
    }
}

}  // namespace

// The first match wins when a header repeats, and names compare without regard to ASCII case.
std::optional<std::string> procurar(const Cabecalhos& cabecalhos, std::string_view nome) {
    for (const auto& [k, v] : cabecalhos) {
        if (texto::iguais_ascii(k, nome)) return v;
    }
    return std::nullopt;
}

// A code not listed gives an empty phrase, which leaves the ErroStatus message ending after the
// colon.
std::string frase_de_status(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a Teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// The message reads like "HTTP Error 404: Not Found". The kept url ends before the first ? or #,
// so the query does not travel with the error.
ErroStatus::ErroStatus(int status, std::string url, Cabecalhos cabecalhos, std::string corpo)
    : ErroHttp("HTTP Error " + std::to_string(status) + ": " + frase_de_status(status)),
      status_(status),
      url_(url.substr(0, url.find_first_of("?#"))),
      cabecalhos_(std::move(cabecalhos)),
      corpo_(std::move(corpo)) {}

// The whole body is collected in memory; exceeding limite_corpo throws ErroRede with
// Falha::Excesso.
Resposta executar(const Pedido& pedido) { return realizar(pedido, nullptr, nullptr, true); }

// The body goes to ao_dados chunk by chunk and is not stored, so limite_corpo does not apply to
// it. Both callbacks run before this returns, and a false from either one ends in ErroRede with
// Falha::Abortada.
Resposta transmitir(const Pedido& pedido, const AoCabecalhos& ao_cabecalhos, const AoDados& ao_dados) {
    return realizar(pedido, &ao_cabecalhos, &ao_dados, false);
}

Resposta get(const std::string& url, const Cabecalhos& cabecalhos, std::chrono::milliseconds timeout) {
    Pedido p;
    p.url = url;
    p.cabecalhos = cabecalhos;
    p.timeout = timeout;
    return executar(p);
}

Resposta head(const std::string& url, const Cabecalhos& cabecalhos, std::chrono::milliseconds timeout) {
    Pedido p;
    p.metodo = "HEAD";
    p.url = url;
    p.cabecalhos = cabecalhos;
    p.timeout = timeout;
    return executar(p);
}

Resposta post_json(const std::string& url, const nlohmann::json& corpo, const Cabecalhos& cabecalhos,
                   std::chrono::milliseconds timeout) {
    Pedido p;
    p.metodo = "POST";
    p.url = url;
    p.cabecalhos = cabecalhos;
    // A Content-Type given by the caller wins, in any letter case.
    if (!procurar(p.cabecalhos, "Content-Type")) p.cabecalhos.emplace_back("Content-Type", "application/json");
    // Compact output with UTF-8 left unescaped; invalid UTF-8 is replaced by U+FFFD, where the
    // default handler would throw.
    p.corpo = corpo.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    p.timeout = timeout;
    return executar(p);
}

// Form encoding, byte by byte: in UTF-8, "a b/ç" gives "a+b%2F%C3%A7". Reading the bytes as
// unsigned char keeps c >> 4 between 0 and 15 for those from 0x80 up.
std::string codificar_form(std::string_view valor) {
    static const char* HEX = "0123456789ABCDEF";
    std::string r;
    r.reserve(valor.size() * 3);
    for (unsigned char c : valor) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            r += static_cast<char>(c);
        } else if (c == ' ') {
            r += '+';
        } else {
            r += '%';
            r += HEX[c >> 4];
            r += HEX[c & 15];
        }
    }
    return r;
}

std::string consulta(const std::vector<std::pair<std::string, std::string>>& parametros) {
    std::string r;
    for (const auto& [k, v] : parametros) {
        // After the first pair r holds at least its "=", so the separator appears even when that
        // name and value were empty.
        if (!r.empty()) r += '&';
        r += codificar_form(k);
        r += '=';
        r += codificar_form(v);
    }
    return r;
}

// Decodes %XX in a single pass: "%2541" gives "%41", not "A". A + stays a +, so this does not undo
// codificar_form for spaces. A broken escape such as "%zz" or a final "%4" stays in the text as it
// is.
std::string decodificar_url(std::string_view texto) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string r;
    r.reserve(texto.size());
    for (std::size_t i = 0; i < texto.size(); ++i) {
        if (texto[i] == '%' && i + 2 < texto.size()) {
            int a = hex(texto[i + 1]), b = hex(texto[i + 2]);
            if (a >= 0 && b >= 0) {
                r += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        r += texto[i];
    }
    return r;
}

// Lower-case host without user, port or brackets, and empty when there is no "://". What follows
// the scheme in user@HOST:8443/x gives "host".
std::string host_de(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return "";
    std::string_view resto = url.substr(p + 3);
    // The authority is cut out first, so an @ or a colon in the path or query is not taken for a
    // user or a port.
    auto fim = resto.find_first_of("/?#");
    std::string_view autoridade = resto.substr(0, fim);
    auto arroba = autoridade.rfind('@');
    if (arroba != std::string_view::npos) autoridade = autoridade.substr(arroba + 1);
    std::string_view host;
    // A bracketed IPv6 host contains colons itself, so it ends at the closing bracket; f - 1 is
    // its length without the opening one.
    if (!autoridade.empty() && autoridade.front() == '[') {
        auto f = autoridade.find(']');
        host = autoridade.substr(1, f == std::string_view::npos ? std::string_view::npos : f - 1);
    } else {
        host = autoridade.substr(0, autoridade.find(':'));
    }
    return texto::minusculas_ascii(host);
}

namespace detail {

// Adds a CURLOPT_RESOLVE entry (host:port:address) for each hop configured from now on, in the
// whole process, ahead of the request's own entries. The text is not checked here.
void fixar_resolucao(const std::string& entrada) {
    std::lock_guard<std::mutex> g(mutex_resolucoes);
    resolucoes_fixas.push_back(entrada);
}

// Does the same for CURLOPT_CONNECT_TO (host:port:other host:other port), which changes where the
// connection goes but not the url or the Host header.
void fixar_desvio(const std::string& entrada) {
    std::lock_guard<std::mutex> g(mutex_resolucoes);
    desvios_fixos.push_back(entrada);
}

// Empties both lists under one lock, so no hop sees one cleared and the other still filled.
void limpar_resolucoes() {
    std::lock_guard<std::mutex> g(mutex_resolucoes);
    resolucoes_fixas.clear();
    desvios_fixos.clear();
}

}  // namespace detail

}  // namespace tavix::http
