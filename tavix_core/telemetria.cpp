/*
 * Turns recorded events into JSON rows of the telemetry_queue table and has one detached thread
 * post them in batches. registrar() inserts a row and signals; ciclo() wakes, reads the oldest
 * rows, posts them and deletes them by id only once the batch counts as delivered, so a failed
 * POST leaves them for a later round. Both sides share one Global, whose queue mutex is held for
 * the database work but not during the POST. The on/off flag has to be set before a sender starts,
 * because the loop ends as soon as it finds the flag off.
 */
#include "tavix_core/telemetria.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::telemetria {

namespace {

using Relogio = std::chrono::steady_clock;

// Auto-cleared wake-up signal.
class Sinal {
public:
    // The flag is set under the mutex, so a waiter cannot test it and then sleep through the
    // notification. It stays set until a wait clears it: a signal given before the thread reaches
    // its wait still counts, and several signals before one wait merge into one.
    void acionar() {
        {
            std::lock_guard<std::mutex> g(m_);
            acionado_ = true;
        }
        cv_.notify_all();
    }
    // Waits for the signal or the time limit, then clears the signal.
    void esperar(std::chrono::nanoseconds limite) {
        // The predicate absorbs spurious wake-ups. The flag is cleared after a time-out too, and
        // the caller is not told which of the two ended the wait.
        std::unique_lock<std::mutex> g(m_);
        cv_.wait_for(g, limite, [&] { return acionado_; });
        acionado_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool acionado_ = false;
};

// One sender thread's life, shared between the thread and the process state.
struct Remetente {
    std::mutex m;
    std::condition_variable cv;
    bool vivo = true;
};

// State common to the callers and the sender. The flag and the length of a second are atomics
// because they are read without a lock; the source and the sender pointer each have their own
// mutex, so reading them does not wait for a database statement.
struct Global {
    std::mutex fila;  // serialises this process's queue statements
    std::atomic<bool> ligado{true};
    std::mutex m_origem;
    std::string origem = "cdn";
    Sinal acordar;
    std::mutex m_remetente;
    std::shared_ptr<Remetente> remetente;
    std::atomic<std::int64_t> segundo_ns{1'000'000'000};
    std::atomic<bool> avisou_desligada{false};  // the line saying so is written once per process
};

// Held by shared_ptr so that a detached sender keeps the state alive past static
// destruction at program end.
std::shared_ptr<Global> global() {
    static const std::shared_ptr<Global> g = std::make_shared<Global>();
    return g;
}

// Scales a wait by the configurable second: with segundo_ns at 1'000'000 (1 ms), a wait of 30
// lasts 30 ms.
std::chrono::nanoseconds segundos(const Global& g, std::int64_t n) {
    return std::chrono::nanoseconds(g.segundo_ns.load() * n);
}

std::int64_t agora_epoch() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Random version 4 UUID in lower-case hex. The system's random device fills the bytes when OpenSSL
// cannot.
std::string uuid4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd() & 0xFF);
    }
    // The high nibble of byte 6 carries the version and the top two bits of byte 8 the variant:
    // 0xFF becomes 0x4F in the first and 0xBF in the second.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* HEX = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += HEX[b[i] >> 4];
        s += HEX[b[i] & 0x0F];
    }
    return s;
}

// Run under the queue mutex ahead of each use of the table, so no function depends on iniciar()
// having been called. AUTOINCREMENT keeps ids from being reused, so ids sort by age and a delete
// by id cannot hit a newer row.
void garantir_tabela() {
    db::executar(
        "CREATE TABLE IF NOT EXISTS telemetry_queue ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, payload TEXT NOT NULL, criado INTEGER NOT NULL)");
}

// The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw and
// lose the event.
std::string texto_json(const Campos& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A string version comes back without quotes and any other value as its JSON text, so the number 3
// gives "3". A missing or null version, or a failed read, gives an empty string.
std::string versao_do_launcher() {
    try {
        const auto lido = leitura_json::ler_arquivo(paths::DATA_DIR / "version.json");
        if (!lido || !lido->is_object()) return "";
        const auto& j = *lido;
        const auto it = j.find("version");
        if (it == j.end() || it->is_null()) return "";
        if (it->is_string()) return it->get<std::string>();
        return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return "";
    }
}

std::string versao_do_sistema() {
    try {
        const std::string nome = plataforma::nome_sistema();
        if (!nome.empty()) return nome;
    } catch (...) {
    }
    return plataforma::E_WINDOWS ? "Windows" : "Linux";
}

// One POST of the batch to `url`; true when the batch counts as delivered.
bool enviar(const std::string& url, const std::vector<Campos>& eventos) {
    const std::string corpo = texto_json(detail::montar_lote(eventos));
    try {
        http::Pedido pedido;
        pedido.metodo = "POST";
        pedido.url = url;
        pedido.cabecalhos = {{"Content-Type", "application/json"}, {"User-Agent", USER_AGENT}};
        pedido.corpo = corpo;
        pedido.timeout = TIMEOUT;
        pedido.aceitar_erro_http = true;
        const int status = http::executar(pedido).status;
        // A 4xx answer also counts as delivered: the service refused the content, and keeping the
        // rows would block the ones queued behind them. Other statuses and exceptions keep the
        // batch for another try.
        if (status >= 200 && status <= 299) return true;
        return status >= 400 && status <= 499;
    } catch (...) {
        return false;
    }
}

// The id is kept beside the text so that a row can be deleted even when its payload is unusable.
struct Linha {
    std::int64_t id;
    std::string payload;
};

// Body of the sender thread. The flag is tested on both sides of the wait, so desligar() followed
// by its signal ends the loop without another POST. Exceptions inside a round are logged and
// followed by a pause, and the loop goes on.
void ciclo(const std::shared_ptr<Global>& g) {
    int falhas = 0;
    for (;;) {
        if (!g->ligado) return;
        g->acordar.esperar(segundos(*g, ESPERA_OCIOSA));
        if (!g->ligado) return;
        try {
            // Without an address nothing is tried: the events wait in the queue, and the
            // file is read again at the next wake-up, so an address added later counts.
            const std::string url = detail::endereco();
            if (url.empty()) {
                falhas = 0;
                // exchange() returns the previous value, so only the first round without an
                // address writes the line.
                if (!g->avisou_desligada.exchange(true))
                    paths::log(TAG, std::string("desligada: sem ") + CHAVE_ENDERECO +
                                        " no arquivo de configuração; os eventos ficam na fila");
                continue;
            }
            std::vector<Linha> linhas;
            {
                // The lock covers just the read. Holding it during the POST would make registrar()
                // wait on the network.
                std::lock_guard<std::mutex> trava(g->fila);
                garantir_tabela();
                for (const auto& l :
                     db::consultar("SELECT id, payload FROM telemetry_queue ORDER BY id LIMIT ?",
                                   {static_cast<std::int64_t>(LOTE)})) {
                    // A payload that is not text becomes an empty string instead of throwing, so
                    // the row stays in the batch.
                    const auto* payload = std::get_if<std::string>(&l.at("payload"));
                    linhas.push_back({std::get<std::int64_t>(l.at("id")),
                                      payload ? *payload : std::string()});
                }
            }
            if (linhas.empty()) {
                falhas = 0;
                continue;
            }
            std::vector<Campos> eventos;
            for (const auto& l : linhas) {
                // Rows that do not parse are left out of the POST but stay in linhas, so they are
                // deleted with the batch and cannot clog the head of the queue. If none parses,
                // nothing is sent and the rows are still deleted.
                if (auto ev = leitura_json::ler_ordenado(l.payload)) eventos.push_back(std::move(*ev));
            }
            if (!eventos.empty() && !enviar(url, eventos)) {
                const int espera = detail::recuo(falhas);
                paths::log(TAG, "envio falhou; nova tentativa em " + std::to_string(espera) +
                                    "s (" + std::to_string(eventos.size()) + " eventos)");
                // Raised after recuo() has used it, so consecutive failures give 30, 120, 600 and
                // then 600 again.
                ++falhas;
                g->acordar.esperar(segundos(*g, espera));
                continue;
            }
            falhas = 0;
            {
                std::lock_guard<std::mutex> trava(g->fila);
                garantir_tabela();
                // Builds one placeholder per row: three rows give "IN (?,?,?" and the closing
                // parenthesis is added on execution. The list has at least one id because an empty
                // read has already left the round. If this delete throws, the rows are sent again
                // later with the same eid, which is part of the stored payload.
                std::string sql = "DELETE FROM telemetry_queue WHERE id IN (";
                std::vector<db::Valor> ids;
                for (const auto& l : linhas) {
                    sql += ids.empty() ? "?" : ",?";
                    ids.emplace_back(l.id);
                }
                db::executar(sql + ")", ids);
            }
            // A full batch suggests more rows are waiting, so the sender signals itself and skips
            // the idle wait. With 250 rows, the rounds of 100 and 100 signal and the round of 50
            // does not.
            if (linhas.size() == static_cast<std::size_t>(LOTE)) g->acordar.acionar();
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("erro no ciclo: ") + e.what());
            g->acordar.esperar(segundos(*g, PAUSA_ERRO));
        } catch (...) {
            paths::log(TAG, "erro no ciclo: erro desconhecido");
            g->acordar.esperar(segundos(*g, PAUSA_ERRO));
        }
    }
}

// NOME_THREAD has 16 characters, so the first call fails on Linux and the thread is named
// "tavix-telemetri".
void dar_nome(const char* nome) {
    // Linux keeps at most 15 characters of a thread name.
    if (pthread_setname_np(pthread_self(), nome) != 0) {
        const std::string curto = std::string(nome).substr(0, 15);
        pthread_setname_np(pthread_self(), curto.c_str());
    }
}

// A process that leaves main() normally (the test programs) stops its sender first, so the
// thread never meets the process's statics while they are being destroyed. The programs
// themselves end with _Exit and skip this.
void parar_ao_sair() {
    try {
        const auto g = global();
        std::shared_ptr<Remetente> r;
        {
            // Only the pointer is copied under this mutex; the wait below then blocks nobody who
            // needs it.
            std::lock_guard<std::mutex> trava(g->m_remetente);
            r = g->remetente;
        }
        g->ligado = false;
        g->acordar.acionar();
        if (r) {
            std::unique_lock<std::mutex> t(r->m);
            // Bounded at 7 seconds, two more than the time-out of a POST, so program exit cannot
            // hang on the sender.
            r->cv.wait_for(t, std::chrono::seconds(TIMEOUT.count() + 2), [&] { return !r->vivo; });
        }
    } catch (...) {
    }
}

// Starts a sender when this process has none alive.
void garantir_remetente(const std::shared_ptr<Global>& g) {
    static std::once_flag registrado;
    // The caller already holds the state from global(), so that static was built before this
    // registration and the handler runs before it is destroyed.
    std::call_once(registrado, [] { std::atexit(parar_ao_sair); });
    // Held until the new sender is stored, so two callers cannot both start one. vivo is true from
    // construction, which makes a thread that has not run yet count as alive.
    std::lock_guard<std::mutex> trava(g->m_remetente);
    if (g->remetente) {
        std::lock_guard<std::mutex> t(g->remetente->m);
        if (g->remetente->vivo) return;
    }
    auto r = std::make_shared<Remetente>();
    std::thread([g, r] {
        dar_nome(NOME_THREAD);
        try {
            ciclo(g);
        } catch (...) {
        }
        {
            // Reached however the loop ended. It releases those waiting for the end and lets the
            // next garantir_remetente() start a replacement.
            std::lock_guard<std::mutex> t(r->m);
            r->vivo = false;
        }
        r->cv.notify_all();
    }).detach();
    // Stored only after the thread has started: if std::thread throws, no sender is recorded that
    // does not exist.
    g->remetente = std::move(r);
}

}  // namespace

namespace detail {

// Called when the event is recorded, so eid and t belong to that moment and stay the same over
// repeated deliveries. A campos that is not an object is ignored.
Campos montar_evento(const std::string& evento, const Campos& campos) {
    Campos ev = Campos::object();
    ev["eid"] = uuid4();
    ev["event"] = evento;
    ev["t"] = agora_epoch();
    if (campos.is_object()) {
        for (auto it = campos.begin(); it != campos.end(); ++it) ev[it.key()] = it.value();
    }
    return ev;
}

// The identifier and both versions are read when the batch is sent, so events queued before an
// update go out with the newer version.
Campos montar_lote(const std::vector<Campos>& eventos) {
    Campos lote = Campos::object();
    lote["installation_id"] = installation_id();
    lote["launcher_ver"] = versao_do_launcher();
    lote["os_version"] = versao_do_sistema();
    lote["events"] = Campos::array();
    for (const auto& e : eventos) lote["events"].push_back(e);
    return lote;
}

std::string origem() {
    const auto g = global();
    std::lock_guard<std::mutex> t(g->m_origem);
    return g->origem;
}

// Negative counts are taken as 0 and large ones stop at the last entry: 5 becomes index 2, which
// is 600.
int recuo(int falhas) {
    const auto i = static_cast<std::size_t>(std::max(falhas, 0));
    return RECUOS[std::min(i, RECUOS.size() - 1)];
}

// Trailing slashes are cut because CAMINHO_EVENTOS starts with its own: a base ending in "/x// "
// is reduced to "/x". A base made only of slashes and spaces counts as not configured.
std::string endereco() {
    try {
        const auto j = proxy_client::bootstrap();
        const auto it = j.find(CHAVE_ENDERECO);
        if (it == j.end() || !it->is_string()) return "";
        std::string base = it->get<std::string>();
        while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
        while (!base.empty() && base.front() == ' ') base.erase(base.begin());
        if (base.empty()) return "";
        return base + CAMINHO_EVENTOS;
    } catch (...) {
        return "";
    }
}

// The floor of 1 ns keeps the sender's waits from becoming zero or negative.
void definir_segundo(std::chrono::nanoseconds duracao) {
    global()->segundo_ns = std::max<std::int64_t>(duracao.count(), 1);
}

// Only waits; desligar() has to be called first for the sender to end. True as well when no sender
// was ever started, false when the limit runs out.
bool aguardar_fim(std::chrono::milliseconds limite) {
    const auto g = global();
    std::shared_ptr<Remetente> r;
    {
        std::lock_guard<std::mutex> t(g->m_remetente);
        r = g->remetente;
    }
    if (!r) return true;
    std::unique_lock<std::mutex> t(r->m);
    return r->cv.wait_for(t, limite, [&] { return !r->vivo; });
}

}  // namespace detail

void registrar(const std::string& evento, const Campos& campos) {
    const auto g = global();
    if (!g->ligado || evento.empty()) return;
    try {
        // Built before the lock is taken, so the mutex is not held while the text is made.
        const std::string texto = texto_json(detail::montar_evento(evento, campos));
        {
            std::lock_guard<std::mutex> trava(g->fila);
            garantir_tabela();
            // One transaction, so that the insert and the trim take effect together.
            db::Transacao tx;
            db::executar("INSERT INTO telemetry_queue (payload, criado) VALUES (?, ?)",
                         {texto, agora_epoch()});
            // Drops the oldest rows beyond MAX_FILA, sent or not: with ids 1 to 501 in the table,
            // row 1 goes.
            db::executar(
                "DELETE FROM telemetry_queue WHERE id NOT IN "
                "(SELECT id FROM telemetry_queue ORDER BY id DESC LIMIT ?)",
                {static_cast<std::int64_t>(MAX_FILA)});
            tx.commit();
        }
        // Signalling before the sender exists is fine, since the flag waits for the new thread's
        // first wait.
        g->acordar.acionar();
        garantir_remetente(g);
    } catch (const std::exception& e) {
        paths::log(TAG, "falhou enfileirar " + evento + ": " + e.what());
    } catch (...) {
        paths::log(TAG, "falhou enfileirar " + evento + ": erro desconhecido");
    }
}

// Works on a copy and fills only absent keys. The source is fixed here, at recording time, so a
// later origem_atual() does not change events already queued.
void registrar_download(const std::string& status, const Campos& campos) {
    try {
        Campos c = campos.is_object() ? campos : Campos::object();
        if (!c.contains("download_type")) c["download_type"] = "game";
        if (!c.contains("server")) c["server"] = detail::origem();
        registrar("download_" + status, c);
    } catch (...) {
    }
}

void origem_atual(const std::string& valor) {
    if (valor.empty()) return;
    const auto g = global();
    std::lock_guard<std::mutex> t(g->m_origem);
    g->origem = texto::primeiros(valor, ORIGEM_MAX);
}

void iniciar() {
    try {
        const auto g = global();
        // Must come before the sender starts, or the new thread would find the flag off and end at
        // once.
        g->ligado = true;
        {
            std::lock_guard<std::mutex> trava(g->fila);
            garantir_tabela();
        }
        garantir_remetente(g);
        // Makes the sender look at once for rows left by an earlier run instead of after the idle
        // wait.
        g->acordar.acionar();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("não iniciou: ") + e.what());
    } catch (...) {
        paths::log(TAG, "não iniciou: erro desconhecido");
    }
}

// A stored value that is empty or not text is replaced by a new one. If storing throws, the result
// is empty, so an identifier that failed to save is not handed out.
std::string installation_id() {
    try {
        const auto atual = db::get_setting("installation_id");
        if (atual.is_string() && !atual.get<std::string>().empty()) return atual.get<std::string>();
        const std::string novo = uuid4();
        db::set_setting("installation_id", novo);
        return novo;
    } catch (...) {
        return "";
    }
}

// Queued rows stay in the table for a later iniciar(); while off, registrar() drops new events.
void desligar() {
    try {
        const auto g = global();
        g->ligado = false;
        g->acordar.acionar();
    } catch (...) {
    }
}

std::int64_t pendentes() {
    try {
        const auto g = global();
        std::lock_guard<std::mutex> trava(g->fila);
        garantir_tabela();
        const auto linhas = db::consultar("SELECT COUNT(*) AS n FROM telemetry_queue");
        if (linhas.empty()) return 0;
        const auto* n = std::get_if<std::int64_t>(&linhas.front().at("n"));
        return n ? *n : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace tavix::telemetria
