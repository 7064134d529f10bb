/*
 * Talks to the proxy that lists consoles and games and hands out download links. A public call
 * takes the base address and key from the local bootstrap file, builds a script address with its
 * query, sends it through the main origin and then the further ones, and checks the reply for an
 * "error" member before reading it. Large console listings are parsed twice, so that their games
 * pass one at a time instead of standing in memory as a tree. Failures travel as ProxyError, or as
 * ProxyTimeout when time ran out, while the bootstrap and mirror readers turn theirs into empty
 * results. The bootstrap cache is shared between threads under its own mutex.
 */
#include "tavix_core/proxy_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tavix_core/http.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

#ifndef TAVIX_FALLBACK_BASE_PADRAO
#define TAVIX_FALLBACK_BASE_PADRAO ""
#endif
#ifndef TAVIX_MIRROR_FOLDER_DEFAULT
#define TAVIX_MIRROR_FOLDER_DEFAULT ""
#endif

namespace tavix::proxy_client {

// The two defaults give way differently. A "fallback_base" key in the bootstrap replaces this one
// even when its text is empty, which is how a configuration turns the fallback off. An empty
// "mirror_folder" counts as absent and lets the default through.
const char* const FALLBACK_BASE_PADRAO = TAVIX_FALLBACK_BASE_PADRAO;
const char* const MIRROR_FOLDER_DEFAULT = TAVIX_MIRROR_FOLDER_DEFAULT;

namespace {

using json = nlohmann::json;
using Params = std::vector<std::pair<std::string, std::string>>;

// The proxy's own failures, in Portuguese (what()) and in the player's language.
i18n::Frase NAO_CONFIGURADO() { return i18n::frase("proxy.nao_configurado"); }
i18n::Frase RESPOSTA_INVALIDA() { return i18n::frase("proxy.resposta_invalida"); }
i18n::Frase INESPERADA_PROXY() { return i18n::frase("proxy.inesperada"); }

// A network failure on the way to the proxy: its text (the cause and the transport's own
// words) stays the Portuguese message, for the log; the player reads the cause inside a
// sentence of their language.
i18n::Frase sem_conexao(const http::ErroRede& e) {
    return {e.what(), i18n::t("proxy.sem_conexao", {{"erro", para_o_jogador(e)}})};
}

using texto::minusculas;


// Strips every slash at the end, so "host/a//" becomes "host/a". endereco adds the slash itself,
// and origens_extras and pedir_com_origens compare bases as text, so each base has to pass through
// here first.
std::string sem_barra_final(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// An absent member, one of another type, and a value that is not an object all read as empty text,
// so callers need one test, empty(), for all of them.
std::string texto(const json& obj, const char* chave) {
    if (!obj.is_object()) return "";
    auto it = obj.find(chave);
    if (it == obj.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Message of a JSON reply's `error` member.
std::string texto_do_erro(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Replies are parsed keeping the server's key order (the list of consoles is in the
// server's order); they become plain json where that order does not matter.
using json_ordenado = nlohmann::ordered_json;

// The member's presence decides, not its value: {"error": null} is an error too, shown as "null".
// Testing is_object first also keeps arrays and plain values from being taken for errors.
template <class J>
bool tem_erro(const J& r) { return r.is_object() && r.contains("error"); }

// To be called on a reply before its fields are read: a proxy that answers with status 200 can
// still carry an error, and get_corpo_uma_vez looks into the body only for failing statuses.
template <class J>
void falhar_se_erro(const J& r) {
    if (tem_erro(r)) throw ProxyError(texto_do_erro(r["error"]));
}

// The factor applies to each request's time-out; 20000 ms at 0.5 gives 10000 ms, and a fraction of
// a millisecond is dropped. The overall deadline of a listing is not scaled.
std::chrono::milliseconds escalar(std::chrono::milliseconds t) {
    double e = detail::ajustes().escala_timeout;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(t.count()) * e));
}

// One GET and its outcome table; the body of a reply that came. With `prazo`, the whole
// request ends by then as a time-out, however the server trickles its answer.
std::string get_corpo_uma_vez(const std::string& url, std::chrono::milliseconds timeout,
                              std::optional<std::chrono::milliseconds> prazo = std::nullopt) {
    http::Pedido p;
    p.url = url;
    p.cabecalhos = {{"User-Agent", USER_AGENT}};
    p.timeout = escalar(timeout);
    p.limite_corpo = detail::ajustes().limite_resposta;
    std::optional<std::chrono::steady_clock::time_point> fim;
    if (prazo) {
        fim = std::chrono::steady_clock::now() + *prazo;
        // The deadline is copied into the closure and polled during the transfer. p.timeout alone
        // would not serve here, since a server that keeps sending a little at a time could stretch
        // the request past `prazo`.
        p.interromper = [f = *fim] { return std::chrono::steady_clock::now() >= f; };
    }
    http::Resposta r;
    try {
        r = http::executar(p);
    } catch (const http::ErroStatus& e) {
        // The proxy's own explanation, when the failing reply's body has one, replaces the bare
        // "HTTP 404". The flag that allows another origin is set from 500 up: a 503 moves on to
        // the next origin, a 404 stops there.
        std::string msg = "HTTP " + std::to_string(e.status());
        const auto corpo = leitura_json::ler(e.corpo());
        if (corpo && tem_erro(*corpo)) msg = texto_do_erro((*corpo)["error"]);
        throw ProxyError(msg, e.status() >= 500, e.status());
    } catch (const http::ErroRede& e) {
        // A time-out lets another origin be tried only if the connection was never made. Once
        // connected, the server may still be working on the request.
        if (e.tipo() == http::Falha::Tempo) throw ProxyTimeout(!e.conectado());
        // An abort becomes a time-out only when this function's own deadline has passed; an abort
        // from elsewhere goes on to the general network failure below.
        if (e.tipo() == http::Falha::Abortada && fim && std::chrono::steady_clock::now() >= *fim) {
            // The address is cut at the "?" because the query carries the proxy key, which must
            // stay out of the log.
            paths::log("PROXY", "listagem sem fim depois de " + std::to_string(prazo->count() / 1000) + " s: " +
                                    url.substr(0, url.find('?')));
            throw ProxyTimeout(false);
        }
        if (e.tipo() == http::Falha::Excesso)
            throw ProxyError(i18n::frase("proxy.grande_demais", {{"bytes", p.limite_corpo}}));
        throw ProxyError(sem_conexao(e), true);
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // body would be copied.
    return std::move(r.corpo);
}

json_ordenado get_json_uma_vez(const std::string& url, std::chrono::milliseconds timeout) {
    const std::string corpo = get_corpo_uma_vez(url, timeout);
    // JSON nested past any reply of the protocol is no answer of the proxy at all.
    if (!leitura_json::profundidade_aceita(corpo)) throw ProxyError(INESPERADA_PROXY());
    auto v = leitura_json::ler_ordenado(corpo);
    // Text that is not JSON, such as an error page served with status 200, is marked as worth
    // trying on another origin.
    if (!v) throw ProxyError(RESPOSTA_INVALIDA(), true);
    return std::move(*v);
}

// Follows a parse through a console's reply: says when an event completes one element of
// the top-level "games" array.
struct NaListaDeJogos {
    // Levels as the parser reports them, for {"system":"x","games":[{"a":1}]}: the keys "system"
    // and "games" and the start and end of the array come at level 1, the end of the game object
    // at level 2, and the value 1 at level 3. So level 2 inside the array means one whole element,
    // whether object, array or plain value.
    std::string chave;  // the last key of the top-level object
    bool dentro = false;
    // Counted because the state above treats each "games" array alike, while in the parsed object
    // a repeated key keeps only its last value.
    int listas = 0;  // top-level "games" keys seen

    template <class J>
    bool completa_um_jogo(int nivel, typename J::parse_event_t evento, const J& valor) {
        using E = typename J::parse_event_t;
        if (nivel == 1 && evento == E::key) {
            chave = valor.template get<std::string>();
            if (chave == "games") ++listas;
        } else if (nivel == 1 && evento == E::array_start) {
            dentro = chave == "games";
        } else if (nivel == 1 && evento == E::array_end) {
            dentro = false;
        } else if (nivel == 2 && dentro &&
                   (evento == E::object_end || evento == E::array_end || evento == E::value)) {
            return true;
        }
        return false;
    }
};

// A console's reply checked as get_json_uma_vez checks it, without its games: (the reply
// with an empty "games", the body to read them from). Several "games" keys (the last one
// counts) leave the games in the reply and the body empty.
std::pair<json_ordenado, std::string> get_listagem_uma_vez(const std::string& url,
                                                           std::chrono::milliseconds timeout) {
    // This is the one request given an overall deadline, as listings are the long replies.
    std::string corpo = get_corpo_uma_vez(url, timeout, detail::ajustes().prazo_da_listagem);
    if (!leitura_json::profundidade_aceita(corpo)) throw ProxyError(INESPERADA_PROXY());
    std::optional<json_ordenado> v;
    try {
        NaListaDeJogos na;
        json_ordenado r = json_ordenado::parse(
            corpo,
            [&](int nivel, json_ordenado::parse_event_t evento, json_ordenado& valor) {
                // Returning false makes the parser drop the element just completed, so the array
                // stays empty while the rest of the body is still checked for syntax.
                return !na.completa_um_jogo(nivel, evento, valor);
            },
            false);
        if (!r.is_discarded()) {
            if (na.listas > 1) {
                // With a repeated "games" key, reading element by element would deliver the games
                // of every list. The body is parsed whole instead, and the empty second member
                // tells cada_jogo_da_resposta to take the games from the reply.
                auto inteira = leitura_json::ler_ordenado(corpo);
                if (inteira) return {std::move(*inteira), std::string()};
            } else {
                v = std::move(r);
            }
        }
    } catch (...) {
    }
    // Reached with no value after a syntax error, which parse reports as a discarded value because
    // exceptions are off, and after any exception swallowed above.
    if (!v) throw ProxyError(RESPOSTA_INVALIDA(), true);
    return {std::move(*v), std::move(corpo)};
}

// The further origins, in order, without the main base.
std::vector<std::string> origens_extras(const json& b, const std::string& base) {
    // Candidates keep their order, "stream_base" before the fallback. Empty ones, the main base
    // and repeats are dropped, so no origin is asked twice for the same thing.
    std::vector<std::string> candidatos;
    candidatos.push_back(sem_barra_final(texto(b, "stream_base")));
    if (b.is_object() && b.contains("fallback_base"))
        candidatos.push_back(sem_barra_final(texto(b, "fallback_base")));
    else
        candidatos.push_back(sem_barra_final(
            detail::ajustes().fallback_padrao ? *detail::ajustes().fallback_padrao : std::string(FALLBACK_BASE_PADRAO)));
    std::vector<std::string> r;
    for (auto& c : candidatos) {
        if (c.empty() || c == base) continue;
        if (std::find(r.begin(), r.end(), c) != r.end()) continue;
        r.push_back(c);
    }
    return r;
}

// One request through the main origin, then the further ones while the failure allows it.
template <class F>
auto pedir_com_origens(const std::string& url, std::chrono::milliseconds timeout, F uma_vez) {
    // `uma_vez` must throw ProxyError or a type derived from it to reach the further origins; any
    // other exception leaves at once.
    try {
        return uma_vez(url, timeout);
    } catch (const ProxyError& primeira) {
        json b = bootstrap();
        std::string base = sem_barra_final(texto(b, "proxy_base"));
        // An address outside the main base, such as that of the mirror's listing, cannot be
        // carried over to another origin, so its failure goes straight to the caller.
        if (base.empty() || url.rfind(base, 0) != 0 || !primeira.trocavel()) throw;
        // The base has no slash at the end, so the rest starts with one: "host/a/manifest.php?x"
        // less "host/a" leaves "/manifest.php?x", ready to follow any other origin.
        std::string resto = url.substr(base.size());
        for (const auto& origem : origens_extras(b, base)) {
            try {
                return uma_vez(origem + resto, timeout);
            } catch (const ProxyError& e) {
                // A failure that does not allow switching, such as a 404, ends the search: origins
                // after it are not asked.
                if (!e.trocavel()) break;
            }
        }
        // The inner handler has finished by now, so this rethrows the main origin's failure, not
        // that of the last origin tried.
        throw;
    }
}

json_ordenado pedir_json(const std::string& url, std::chrono::milliseconds timeout) {
    return pedir_com_origens(url, timeout, get_json_uma_vez);
}

std::pair<json_ordenado, std::string> pedir_listagem(const std::string& url, std::chrono::milliseconds timeout) {
    return pedir_com_origens(url, timeout, get_listagem_uma_vez);
}

std::string endereco(const std::string& base, const char* script, const Params& params) {
    return base + "/" + script + "?" + http::consulta(params);
}

Params com_chave(const std::string& key) { return Params{{"key", key}}; }

void com_refresh(Params& p, bool refresh) {
    if (refresh) p.emplace_back("refresh", "1");
}

// Reads either of two shapes: "urls", the parts of one file separated by "|", or a single "url".
// What it returns has at least one address; a reply with none raises.
Link link_de(const json& r) {
    Link l;
    if (r.is_object()) {
        if (auto it = r.find("size"); it != r.end() && !it->is_null())
            l.size = it->is_string() ? it->get<std::string>() : it->dump();
        if (auto it = r.find("bytes"); it != r.end()) {
            l.bytes = numeros::inteiro(*it, {.nao_negativo = true, .aceitar_texto = true});
        }
    }
    std::string urls = texto(r, "urls");
    if (!urls.empty()) {
        std::size_t i = 0;
        // Empty pieces are skipped: "a||b" gives "a" and "b". The bound includes urls.size() so
        // that a separator at the very end yields one last empty piece, and after the last piece i
        // is size + 1, which ends the loop.
        while (i <= urls.size()) {
            std::size_t f = urls.find('|', i);
            if (f == std::string::npos) f = urls.size();
            std::string peca = urls.substr(i, f - i);
            if (!peca.empty()) l.urls.push_back(peca);
            i = f + 1;
        }
        // A list made only of separators names no part: no link, and no other field of
        // the reply stands in for the parts it claims.
        if (l.urls.empty()) throw ProxyError(INESPERADA_PROXY());
        // The parts return here, before "md5" is read: the checksum is taken only along with a
        // single address.
        return l;
    }
    std::string url = texto(r, "url");
    if (url.empty()) throw ProxyError(INESPERADA_PROXY());
    l.urls = {url};
    std::string md5 = texto(r, "md5");
    if (!md5.empty()) l.md5 = md5;
    return l;
}

}  // namespace

bool is_configured() {
    json b = bootstrap();
    return !texto(b, "proxy_base").empty() && !texto(b, "proxy_key").empty();
}

namespace {

// What identifies one content of the bootstrap file without reading it.
struct Chave {
    // The inode shows a file replaced by renaming another over it, and ctime shows a change of
    // content or permissions even where mtime was put back, which size and mtime alone would miss.
    std::string caminho;
    dev_t dispositivo = 0;
    ino_t inode = 0;
    off_t tamanho = 0;
    mode_t modo = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Chave& o) const {
        return caminho == o.caminho && dispositivo == o.dispositivo && inode == o.inode && tamanho == o.tamanho &&
               modo == o.modo && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Chave chave_de(const std::string& caminho, const struct stat& st) {
    return {caminho, st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

// A file changed within the last second may change again within the file system's time step
// with the same size: its times would not tell the two contents apart, so it is read again.
bool recente(const struct stat& st) {
    // File times follow the wall clock, hence CLOCK_REALTIME. The count of nanoseconds since 1970,
    // about 1.7e18, is past what a double holds exactly. A file time in the future gives a
    // negative age, which also counts as recent, so such a file is read again at each call.
    timespec agora{};
    ::clock_gettime(CLOCK_REALTIME, &agora);
    auto ns = [](const timespec& t) { return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec; };
    const long double ultimo = std::max(ns(st.st_mtim), ns(st.st_ctim));
    return ns(agora) - ultimo < 1e9L;
}

// For the log line only, and only for what S_ISREG has already turned down, so a regular file has
// no name here.
std::string tipo_de(mode_t modo) {
    if (S_ISDIR(modo)) return "pasta";
    if (S_ISFIFO(modo)) return "fifo";
    if (S_ISSOCK(modo)) return "socket";
    if (S_ISCHR(modo) || S_ISBLK(modo)) return "dispositivo";
    return "outro";
}

const char* nome_do_estado(EstadoBootstrap e) {
    switch (e) {
        case EstadoBootstrap::nao_e_arquivo: return "não é um arquivo comum";
        case EstadoBootstrap::grande_demais: return "grande demais";
        case EstadoBootstrap::ilegivel: return "não pôde ser lido";
        default: return "";
    }
}

// The mutex guards all the fields. `chave` and `lido` are set together, so `lido` is meaningful
// only while `chave` holds a value.
struct Cache {
    std::mutex m;
    std::optional<Chave> chave;
    Bootstrap lido;
    // The last state logged for a path, so each change is logged once.
    std::string caminho_logado;
    std::optional<EstadoBootstrap> estado_logado;
};

Cache& cache() {
    // Allocated once and never destroyed, so a thread still reading the configuration while the
    // process exits finds a live mutex.
    static Cache* c = new Cache;
    return *c;
}

// One look at the file: only what stat, a non-blocking open and a bounded read tell.
Bootstrap ler_do_disco(const std::string& caminho, const struct stat& st) {
    Bootstrap r;
    // Anything but a regular file is turned down before it is opened, since opening a device or a
    // FIFO can have effects or wait for the other end.
    if (!S_ISREG(st.st_mode)) {
        r.estado = EstadoBootstrap::nao_e_arquivo;
        r.tipo = tipo_de(st.st_mode);
        return r;
    }
    r.tamanho = st.st_size;
    if (st.st_size > LIMITE_BOOTSTRAP) {
        r.estado = EstadoBootstrap::grande_demais;
        return r;
    }
    // Not blocking, in case the name was swapped for a FIFO since the stat; what was opened is
    // checked again.
    const int fd = ::open(caminho.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.estado = EstadoBootstrap::ilegivel;
        return r;
    }
    struct stat aberto {};
    // fstat describes the file actually opened, which the name may have been pointed away from
    // since the first stat.
    if (::fstat(fd, &aberto) != 0) {
        ::close(fd);
        r.estado = EstadoBootstrap::ilegivel;
        return r;
    }
    if (!S_ISREG(aberto.st_mode)) {
        ::close(fd);
        r.estado = EstadoBootstrap::nao_e_arquivo;
        r.tipo = tipo_de(aberto.st_mode);
        return r;
    }
    std::string bytes;
    char buf[65536];
    bool falhou = false;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            falhou = true;
            break;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The size from stat does not bind the read, since the file may grow meanwhile. Stopping
        // just past the limit keeps `bytes` at no more than the limit plus one buffer.
        if (static_cast<std::int64_t>(bytes.size()) > LIMITE_BOOTSTRAP) break;
    }
    ::close(fd);
    // The count of bytes read replaces stat's size, so after a read stopped at the limit it is a
    // little over the limit, not the file's full size.
    r.tamanho = static_cast<std::int64_t>(bytes.size());
    if (falhou) {
        r.estado = EstadoBootstrap::ilegivel;
        return r;
    }
    if (static_cast<std::int64_t>(bytes.size()) > LIMITE_BOOTSTRAP) {
        r.estado = EstadoBootstrap::grande_demais;
        return r;
    }
    // The state says that the bytes were read, not that they make sense: text that is not a JSON
    // object also ends as `lido`, with `valor` left as it was created, and texto then reads its
    // fields as empty.
    r.estado = EstadoBootstrap::lido;
    if (auto v = leitura_json::ler(bytes); v && v->is_object()) r.valor = std::move(*v);
    return r;
}

}  // namespace

Bootstrap ler_bootstrap() {
    try {
        const std::string caminho = paths::BOOTSTRAP_FILE.string();
        Bootstrap r;
        struct stat st {};
        std::optional<Chave> chave;
        if (::stat(caminho.c_str(), &st) != 0) {
            // A missing file or folder on the path is the ordinary state of a launcher not yet
            // configured, and is not logged. Other stat failures, such as a denied folder, are.
            r.estado = errno == ENOENT || errno == ENOTDIR ? EstadoBootstrap::ausente : EstadoBootstrap::ilegivel;
        } else {
            chave = chave_de(caminho, st);
        }
        auto& c = cache();
        std::lock_guard<std::mutex> g(c.m);
        if (chave) {
            // A matching key is not enough for a file touched within the last second, so a burst
            // of writes is read each time until its times settle.
            if (c.chave && *c.chave == *chave && !recente(st)) return c.lido;
            r = ler_do_disco(caminho, st);
            // The key comes from the stat made before the read. Should the file change between the
            // two, the next stat differs from this key and the new content is read.
            c.chave = chave;
            c.lido = r;
        } else {
            // Dropping the key makes the next call read the file anew once it can be found again.
            c.chave.reset();
        }
        // What keeps the configuration empty although something stands there is logged, once
        // for each change.
        if (c.caminho_logado != caminho || c.estado_logado != r.estado) {
            if (r.estado != EstadoBootstrap::lido && r.estado != EstadoBootstrap::ausente) {
                std::string linha = caminho + ": " + nome_do_estado(r.estado);
                if (!r.tipo.empty()) linha += " (" + r.tipo + ")";
                if (r.estado == EstadoBootstrap::grande_demais)
                    linha += " (" + std::to_string(r.tamanho) + " bytes; o limite é " +
                             std::to_string(LIMITE_BOOTSTRAP) + ")";
                paths::log("proxy", linha + "; a configuração fica vazia");
            }
            c.caminho_logado = caminho;
            c.estado_logado = r.estado;
        }
        return r;
    } catch (...) {
        return {};
    }
}

// Hands out a copy of the value. Callers that need several fields take one copy and read them all
// from it, so that an address and a key never come from two different contents of the file.
json bootstrap() { return ler_bootstrap().valor; }

bool falha_de_conexao(const ProxyError& e) {
    // Every time-out counts, even one that forbids another origin. Other failures must allow
    // switching and carry either no HTTP status or one from 500 up: 503 counts, 404 does not.
    if (dynamic_cast<const ProxyTimeout*>(&e)) return true;
    return e.trocavel() && (e.status() == 0 || e.status() >= 500);
}

// The usual first step of a request. It raises before any network use when either field is empty,
// so callers can build their address without checking.
std::pair<std::string, std::string> base_and_key() {
    json b = bootstrap();
    std::string base = sem_barra_final(texto(b, "proxy_base"));
    std::string key = texto(b, "proxy_key");
    if (base.empty() || key.empty()) throw ProxyError(NAO_CONFIGURADO());
    return {base, key};
}

json get_json(const std::string& url, std::chrono::seconds timeout) {
    // The reply comes back with its keys sorted, and its "error" member is not looked at; that
    // check is left to the caller.
    return pedir_json(url, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
}

json fetch_manifest(const std::optional<std::string>& known_version, bool refresh) {
    return fetch_manifest_ordenado(known_version, refresh);
}

nlohmann::ordered_json fetch_manifest_ordenado(const std::optional<std::string>& known_version, bool refresh) {
    auto [base, key] = base_and_key();
    Params p = com_chave(key);
    if (known_version) p.emplace_back("version", *known_version);
    com_refresh(p, refresh);
    std::string url = endereco(base, "manifest.php", p);
    json_ordenado r;
    try {
        // Only a time-out earns the second try, by which point the further origins have had their
        // turn where switching was allowed. Any other failure leaves at once, and so does a
        // time-out of the second try.
        r = pedir_json(url, refresh ? std::chrono::seconds(180) : std::chrono::seconds(90));
    } catch (const ProxyTimeout&) {
        // The proxy goes on building the catalogue after we give up: one more, longer try.
        std::this_thread::sleep_for(detail::ajustes().espera_manifesto);
        r = pedir_json(url, std::chrono::seconds(180));
    }
    falhar_se_erro(r);
    return r;
}

std::vector<std::string> fetch_system_names(bool refresh) {
    auto [base, key] = base_and_key();
    Params p = com_chave(key);
    p.emplace_back("section", "systems");
    com_refresh(p, refresh);
    const json_ordenado r = pedir_json(endereco(base, "manifest.php", p), std::chrono::seconds(90));
    falhar_se_erro(r);
    std::vector<std::string> nomes;
    // The section may be an object, whose keys are the names, or a list of texts. Anything else
    // stays null here and ends in the error for having no names.
    const json_ordenado sistemas = r.is_object() && r.contains("systems") ? r["systems"] : json_ordenado();
    if (sistemas.is_object()) {
        for (auto it = sistemas.begin(); it != sistemas.end(); ++it) nomes.push_back(it.key());
    } else if (sistemas.is_array()) {
        for (const auto& n : sistemas)
            if (n.is_string()) nomes.push_back(n.get<std::string>());
    }
    // Checked before the extras folders are filtered out: a reply that names nothing is an error,
    // while one that names only such folders gives an empty list.
    if (nomes.empty()) throw ProxyError(i18n::frase("proxy.inesperada_consoles"));
    std::vector<std::string> r2;
    for (auto& n : nomes) {
        if (e_pasta_de_extras(n)) continue;
        r2.push_back(minusculas(n));
    }
    return r2;
}

namespace {

// Every game of a console's reply, in order: read again from the body one at a time (never
// the whole list as a tree), or taken from the reply itself when it holds them.
void cada_jogo_da_resposta(json_ordenado& r, const std::string& corpo,
                           const std::function<void(json&& jogo)>& cada_jogo) {
    // An empty body means that get_listagem_uma_vez left the games inside the reply. Each is
    // released once handed over, so the list shrinks as it is consumed.
    if (corpo.empty()) {
        for (auto& e : r["games"]) {
            cada_jogo(json(e));
            e = nullptr;
        }
        return;
    }
    // The reply has served its purpose, the checks, and is freed before the second parse.
    r = nullptr;
    NaListaDeJogos na;
    // The body was read once already: it parses the same way again.
    const json resto = json::parse(
        corpo,
        [&](int nivel, json::parse_event_t evento, json& valor) {
            if (!na.completa_um_jogo(nivel, evento, valor)) return true;
            // The game is moved out to the callback, and returning false then discards the emptied
            // element, so only one game is held as a tree at a time.
            cada_jogo(std::move(valor));
            return false;
        },
        false);
}

}  // namespace

void fetch_system_cada(const std::string& system, bool refresh, const std::function<void(json&& jogo)>& cada_jogo) {
    auto [base, key] = base_and_key();
    std::string nome = minusculas(system);
    Params p = com_chave(key);
    p.emplace_back("section", "system");
    p.emplace_back("name", nome);
    // The reply must name the console asked for. A proxy that ignores the "section" parameter
    // could answer with something else that also has a "games" list, and its games would be filed
    // under the wrong console.
    auto valido = [&](const json_ordenado& r) {
        if (!(r.is_object() && r.contains("games") && r["games"].is_array())) return false;
        const auto s = r.find("system");
        return (s != r.end() && s->is_string() ? s->get<std::string>() : std::string()) == nome;
    };
    // Even with `refresh`, the first request goes without it: a proxy that cannot answer for a
    // single console is found out before it is asked for the costlier rebuild. Every check comes
    // before the first call of `cada_jogo`, so a rejected reply delivers no game.
    auto [r, corpo] = pedir_listagem(endereco(base, "manifest.php", p), std::chrono::seconds(45));
    falhar_se_erro(r);
    if (!valido(r))
        throw ProxyError(i18n::frase("proxy.sem_atualizacao_por_console"));
    if (!refresh) return cada_jogo_da_resposta(r, corpo, cada_jogo);
    // The first listing is released before the second is fetched, so two large bodies are not held
    // together.
    r = nullptr;
    corpo = {};
    com_refresh(p, true);
    auto [r2, corpo2] = pedir_listagem(endereco(base, "manifest.php", p), std::chrono::seconds(90));
    falhar_se_erro(r2);
    if (!valido(r2)) throw ProxyError(i18n::frase("proxy.inesperada_console", {{"console", system}}));
    cada_jogo_da_resposta(r2, corpo2, cada_jogo);
}

json fetch_system(const std::string& system, bool refresh) {
    json jogos = json::array();
    fetch_system_cada(system, refresh, [&](json&& jogo) { jogos.push_back(std::move(jogo)); });
    return jogos;
}

json fetch_extras(const std::string& system, bool refresh) {
    auto [base, key] = base_and_key();
    std::string nome = sistema_dos_extras(system);
    Params p = com_chave(key);
    p.emplace_back("section", "system");
    p.emplace_back("name", nome);
    com_refresh(p, refresh);
    json r = pedir_json(endereco(base, "manifest.php", p), std::chrono::seconds(20));
    falhar_se_erro(r);
    // A console without extras is told apart from a failed one by the caller through this error;
    // an empty "games" list that names the right system is a valid answer and comes back as it is.
    if (!(r.is_object() && r.contains("games") && r["games"].is_array() && texto(r, "system") == nome))
        throw ProxyError(i18n::frase("proxy.sem_extras"));
    return r["games"];
}

json fetch_section(const std::string& section) {
    auto [base, key] = base_and_key();
    Params p = com_chave(key);
    p.emplace_back("section", section);
    json r = pedir_json(endereco(base, "manifest.php", p), std::chrono::seconds(60));
    falhar_se_erro(r);
    // Unlike fetch_extras, a reply without the section gives an empty list and no error.
    if (r.is_object() && r.contains(section)) return r[section];
    return json::array();
}

Link get_link(const std::string& system, const std::string& filename, bool refresh) {
    auto [base, key] = base_and_key();
    Params p = com_chave(key);
    p.emplace_back("system", system);
    p.emplace_back("file", filename);
    com_refresh(p, refresh);
    json r = pedir_json(endereco(base, "getlink.php", p), std::chrono::seconds(60));
    falhar_se_erro(r);
    return link_de(r);
}

Link get_emulator_link(const std::string& filename) { return get_link(SYSTEM_EMULATORS, filename); }

Link get_bios_link(const std::string& filename) { return get_link(SYSTEM_BIOS, filename); }

std::string link_parceiro(const std::string& url) {
    auto [base, key] = base_and_key();
    // Has its own loop instead of pedir_json because it is less strict: each origin is asked in
    // turn whatever the failure, a 404 or an "error" reply included, until one gives an address.
    std::vector<std::string> origens{base};
    for (auto& o : origens_extras(bootstrap(), base)) origens.push_back(o);
    Params p = com_chave(key);
    p.emplace_back("url", url);
    std::optional<ProxyError> primeira;
    bool primeira_timeout = false;
    for (const auto& origem : origens) {
        try {
            json r = get_json_uma_vez(endereco(origem, "link_parceiro.php", p), std::chrono::seconds(20));
            std::string novo = texto(r, "url");
            if (!novo.empty()) return novo;
            if (!primeira) primeira = (tem_erro(r) ? ProxyError(texto_do_erro(r["error"])) : ProxyError(INESPERADA_PROXY()));
        } catch (const ProxyTimeout& e) {
            if (!primeira) {
                // Storing the time-out as a ProxyError keeps only its base part, so the flag
                // remembers the type and the end of the function builds a ProxyTimeout again.
                primeira = e;
                primeira_timeout = true;
            }
        } catch (const ProxyError& e) {
            if (!primeira) primeira = e;
        }
    }
    if (primeira_timeout) throw ProxyTimeout(primeira->trocavel());
    // The list holds at least the main base, and each round without an address leaves a failure
    // recorded, so there is one to throw here.
    throw *primeira;
}

std::vector<std::string> get_installer_links(const std::string& filename, const std::string& pasta) {
    try {
        // Inside the try on purpose: without a configured proxy this raises ProxyError, and the
        // mirror folder can still supply the installer.
        auto [base, key] = base_and_key();
        Params p = com_chave(key);
        p.emplace_back("file", filename);
        p.emplace_back("refresh", "1");
        if (!pasta.empty()) p.emplace_back("pasta", pasta);
        json r = pedir_json(endereco(base, "installer_links.php", p), std::chrono::seconds(60));
        falhar_se_erro(r);
        std::vector<std::string> links;
        // The order matters, as "url" comes first and get_installer_link takes the front. The list
        // returned is never empty, which front() relies on.
        for (const char* k : {"url", "mirror"}) {
            std::string v = texto(r, k);
            if (!v.empty()) links.push_back(v);
        }
        if (links.empty()) throw ProxyError(i18n::frase("proxy.sem_url"));
        return links;
    } catch (const ProxyError&) {
        if (auto m = mirror_link(filename)) return {*m};
        // With nothing in the mirror either, the caller gets the proxy's original failure, which
        // says more than a missing mirror would.
        throw;
    }
}

std::string get_installer_link(const std::string& filename) { return get_installer_links(filename).front(); }

json fetch_update_manifest(bool refresh) {
    auto [base, key] = base_and_key();
    Params p = com_chave(key);
    com_refresh(p, refresh);
    json r = pedir_json(endereco(base, "update.php", p), std::chrono::seconds(30));
    falhar_se_erro(r);
    return r;
}

std::string stream_url(const std::string& system, const std::string& filename, bool refresh) {
    json b = bootstrap();
    std::string base = sem_barra_final(texto(b, "stream_base"));
    // Only builds the address and sends nothing, so there is no failover here: "stream_base" is
    // used when given, else the main base. The result contains the proxy key in its query.
    if (base.empty()) base = sem_barra_final(texto(b, "proxy_base"));
    std::string key = texto(b, "proxy_key");
    if (base.empty() || key.empty()) throw ProxyError(i18n::frase("proxy.stream_nao_configurado"));
    Params p = com_chave(key);
    p.emplace_back("system", system);
    p.emplace_back("file", filename);
    com_refresh(p, refresh);
    return endereco(base, "download.php", p);
}

bool e_pasta_de_extras(const std::string& system) {
    // Trimmed and in lower case first, so " __X " counts as well. rfind with position 0 tests the
    // start only: "a__b" does not match.
    std::string n = minusculas(texto::aparar_ascii(system));
    return n == PASTA_DE_EXTRAS || n.rfind("__", 0) == 0;
}

std::string sistema_dos_extras(const std::string& system) { return SYSTEM_DLCS_PREFIXO + minusculas(system); }

std::string mirror_folder() {
    // The bootstrap comes first, then the setting, then the built-in default. A setting that is
    // present but empty still wins over the default and leaves no mirror, in which case
    // mirror_listing returns nothing.
    std::string f = texto(bootstrap(), "mirror_folder");
    if (!f.empty()) return f;
    if (detail::ajustes().mirror_folder_padrao) return *detail::ajustes().mirror_folder_padrao;
    return MIRROR_FOLDER_DEFAULT;
}

std::vector<std::pair<std::string, std::string>> mirror_listing() {
    std::vector<std::pair<std::string, std::string>> r;
    try {
        std::string pasta = mirror_folder();
        if (pasta.empty()) return r;
        std::string url = std::string(MEDIAFIRE_API) + "?" +
                          http::consulta({{"folder_key", pasta},
                                          {"content_type", "files"},
                                          {"response_format", "json"},
                                          {"chunk", "1"}});
        json j = get_json(url, std::chrono::seconds(25));
        const json* arquivos = &j;
        // Goes down one level for each name, by pointer so that nothing is copied. A level that is
        // missing or is not an object gives an empty list.
        for (const char* k : {"response", "folder_content", "files"}) {
            if (!arquivos->is_object() || !arquivos->contains(k)) return r;
            arquivos = &(*arquivos)[k];
        }
        if (!arquivos->is_array()) return r;
        for (const auto& item : *arquivos) {
            std::string nome = texto(item, "filename");
            std::string chave = texto(item, "quickkey");
            if (nome.empty() || chave.empty()) continue;
            std::string na_url = nome;
            // Only the address takes underscores. The pair keeps the real name, which mirror_link
            // compares: "My Game.zip" is listed as such, with "My_Game.zip" in its link.
            std::replace(na_url.begin(), na_url.end(), ' ', '_');
            r.emplace_back(nome, std::string(MEDIAFIRE_WEB) + "/file/" + chave + "/" + na_url + "/file");
        }
    } catch (...) {
        // Partial results are dropped, so callers see either the list as read or nothing.
        r.clear();
    }
    return r;
}

std::optional<std::string> mirror_link(const std::string& filename) {
    auto lista = mirror_listing();
    // The whole list is searched for the exact name before case is ignored. With "Setup.exe" and
    // "setup.exe" both listed, asking for "setup.exe" finds its own entry, not the earlier one.
    for (const auto& [nome, url] : lista)
        if (nome == filename) return url;
    std::string alvo = minusculas(filename);
    for (const auto& [nome, url] : lista)
        if (minusculas(nome) == alvo) return url;
    return std::nullopt;
}

namespace detail {

Ajustes& ajustes() {
    // Created on first use, which the language makes safe between threads. The fields themselves
    // have no lock, so they are to be set before other threads start making requests.
    static Ajustes a;
    return a;
}

}  // namespace detail

}  // namespace tavix::proxy_client
