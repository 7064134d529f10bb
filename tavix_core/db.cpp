#include "tavix_core/db.hpp"

#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::db {

namespace {

const char* const SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS systems (name TEXT PRIMARY KEY,"
    " keep_mode TEXT NOT NULL DEFAULT 'ask', game_count INTEGER NOT NULL DEFAULT 0,"
    " installed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS games (system TEXT NOT NULL, file TEXT NOT NULL, name TEXT,"
    " size INTEGER NOT NULL DEFAULT 0, md5 TEXT, has_fake INTEGER NOT NULL DEFAULT 0,"
    " installed INTEGER NOT NULL DEFAULT 0, disk_size INTEGER NOT NULL DEFAULT 0,"
    " real_path TEXT, PRIMARY KEY (system, file))",
    "CREATE TABLE IF NOT EXISTS extras (system TEXT NOT NULL, file TEXT NOT NULL,"
    " base_tid TEXT NOT NULL, tipo TEXT NOT NULL, versao INTEGER,"
    " size INTEGER NOT NULL DEFAULT 0, md5 TEXT, origem TEXT,"
    " installed INTEGER NOT NULL DEFAULT 0, disk_size INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (system, file))",
    "CREATE TABLE IF NOT EXISTS emulators (name TEXT PRIMARY KEY, file TEXT,"
    " size INTEGER NOT NULL DEFAULT 0, md5 TEXT, installed_md5 TEXT,"
    " installed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS bios (file TEXT PRIMARY KEY, size INTEGER NOT NULL DEFAULT 0,"
    " md5 TEXT, installed INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS downloads (system TEXT NOT NULL, file TEXT NOT NULL,"
    " state TEXT NOT NULL DEFAULT 'pending', pid INTEGER,"
    " bytes_done INTEGER NOT NULL DEFAULT 0, bytes_total INTEGER NOT NULL DEFAULT 0,"
    " md5 TEXT, temp_path TEXT, error TEXT, updated_at INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (system, file))",
    // What an unchanged console looked like after its last sync that changed something
    // (see sync.cpp): the key and the folders whose times it holds.
    "CREATE TABLE IF NOT EXISTS sync_stamps (system TEXT PRIMARY KEY, key TEXT NOT NULL,"
    " folders TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS idx_games_installed ON games(installed)",
    "CREATE INDEX IF NOT EXISTS idx_extras_base ON extras(system, base_tid)",
    "CREATE INDEX IF NOT EXISTS idx_downloads_state ON downloads(state)",
};

const std::set<std::string> COLUNAS_DOWNLOADS = {
    "state", "pid", "bytes_done", "bytes_total", "md5", "temp_path", "error", "updated_at"};

// The calling thread's wait for the store's lock: its observer, and the statement's wait.
struct Espera {
    ObservadorDeEspera observador;
    std::chrono::steady_clock::time_point inicio{};
    bool esperou = false;     // the statement in progress waited
    bool abandonada = false;  // and its observer gave the wait up
};

Espera& espera_da_thread() {
    thread_local Espera e;
    return e;
}

// SQLite's busy handler: sleeps a short step and asks again, for as long as the thread's
// observer says (ESPERA_PADRAO without one).
int ao_ocupado(void*, int vezes) {
    Espera& e = espera_da_thread();
    const auto agora = std::chrono::steady_clock::now();
    if (vezes == 0 || !e.esperou) e.inicio = agora;
    e.esperou = true;
    const auto passou = std::chrono::duration_cast<std::chrono::milliseconds>(agora - e.inicio);
    if (e.observador.esperando) {
        bool seguir = false;
        try {
            seguir = e.observador.esperando(passou);
        } catch (...) {
            seguir = false;
        }
        if (!seguir) {
            e.abandonada = true;
            return 0;
        }
    } else if (passou >= ESPERA_PADRAO) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(passou < std::chrono::milliseconds(100) ? 5 : 20));
    return 1;
}

// The statement that may have waited has ended: the observer hears of it once.
void fim_da_espera() noexcept {
    Espera& e = espera_da_thread();
    if (!e.esperou) return;
    e.esperou = false;
    e.abandonada = false;
    if (!e.observador.terminou) return;
    try {
        e.observador.terminou();
    } catch (...) {
    }
}

[[noreturn]] void falhar(sqlite3* db, const std::string& contexto = {}) {
    const int codigo = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    std::string msg = db ? sqlite3_errmsg(db) : "sqlite";
    if (!contexto.empty()) msg = contexto + ": " + msg;
    const bool abandonada = espera_da_thread().abandonada && (codigo & 0xFF) == SQLITE_BUSY;
    fim_da_espera();
    if (abandonada) throw EsperaAbandonada(i18n::frase("db.erro", {{"erro", msg}}), codigo);
    throw ErroBanco(i18n::frase("db.erro", {{"erro", msg}}), codigo);
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
            SQLITE_OK) {
            falhar(db);
        }
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
};

void bind(sqlite3* db, sqlite3_stmt* s, int i, const Valor& v) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
        rc = sqlite3_bind_null(s, i);
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(s, i, *n);
    } else if (auto d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(s, i, *d);
    } else {
        const auto& t = std::get<std::string>(v);
        rc = sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) falhar(db);
}

Valor coluna(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(s, i);
        case SQLITE_NULL:
            return std::monostate{};
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
            return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        }
    }
}

// Runs a query and hands each row to `f` as it comes.
template <typename F>
void rodar_cada(sqlite3* db, const std::string& sql, const std::vector<Valor>& ps, F&& f) {
    Stmt st(db, sql);
    for (std::size_t i = 0; i < ps.size(); ++i) bind(db, st.s, static_cast<int>(i + 1), ps[i]);
    for (;;) {
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) falhar(db);
        fim_da_espera();
        Linha l;
        const int n = sqlite3_column_count(st.s);
        for (int i = 0; i < n; ++i) l.emplace(sqlite3_column_name(st.s, i), coluna(st.s, i));
        f(std::move(l));
    }
    fim_da_espera();
}

std::vector<Linha> rodar(sqlite3* db, const std::string& sql, const std::vector<Valor>& ps) {
    std::vector<Linha> linhas;
    rodar_cada(db, sql, ps, [&](Linha&& l) { linhas.push_back(std::move(l)); });
    return linhas;
}

std::optional<std::string> texto(const Linha& l, const char* c) {
    auto it = l.find(c);
    if (it == l.end()) return std::nullopt;
    if (auto t = std::get_if<std::string>(&it->second)) return *t;
    if (auto n = std::get_if<std::int64_t>(&it->second)) return std::to_string(*n);
    return std::nullopt;
}

std::string texto_ou_vazio(const Linha& l, const char* c) { return texto(l, c).value_or(""); }

std::optional<std::int64_t> inteiro(const Linha& l, const char* c) {
    auto it = l.find(c);
    if (it == l.end()) return std::nullopt;
    if (auto n = std::get_if<std::int64_t>(&it->second)) return *n;
    if (auto d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
    if (auto t = std::get_if<std::string>(&it->second)) {
        std::int64_t v = 0;
        auto r = std::from_chars(t->data(), t->data() + t->size(), v);
        if (r.ec == std::errc()) return v;
    }
    return std::nullopt;
}

Valor opt(const std::optional<std::string>& v) {
    if (v) return *v;
    return std::monostate{};
}

Valor opt(const std::optional<std::int64_t>& v) {
    if (v) return *v;
    return std::monostate{};
}

Jogo para_jogo(const Linha& l) {
    Jogo j;
    j.system = texto_ou_vazio(l, "system");
    j.file = texto_ou_vazio(l, "file");
    j.name = texto(l, "name");
    j.size = inteiro(l, "size").value_or(0);
    j.md5 = texto(l, "md5");
    j.has_fake = inteiro(l, "has_fake").value_or(0) != 0;
    j.installed = inteiro(l, "installed").value_or(0) != 0;
    j.disk_size = inteiro(l, "disk_size").value_or(0);
    j.real_path = texto(l, "real_path");
    return j;
}

Extra para_extra(const Linha& l) {
    Extra e;
    e.system = texto_ou_vazio(l, "system");
    e.file = texto_ou_vazio(l, "file");
    e.base_tid = texto_ou_vazio(l, "base_tid");
    e.tipo = texto_ou_vazio(l, "tipo");
    e.versao = inteiro(l, "versao");
    e.size = inteiro(l, "size").value_or(0);
    e.md5 = texto(l, "md5");
    e.origem = texto(l, "origem");
    e.installed = inteiro(l, "installed").value_or(0) != 0;
    e.disk_size = inteiro(l, "disk_size").value_or(0);
    return e;
}

Emulador para_emulador(const Linha& l) {
    Emulador e;
    e.name = texto_ou_vazio(l, "name");
    e.file = texto(l, "file");
    e.size = inteiro(l, "size").value_or(0);
    e.md5 = texto(l, "md5");
    e.installed_md5 = texto(l, "installed_md5");
    e.installed = inteiro(l, "installed").value_or(0) != 0;
    return e;
}

Bios para_bios(const Linha& l) {
    Bios b;
    b.file = texto_ou_vazio(l, "file");
    b.size = inteiro(l, "size").value_or(0);
    b.md5 = texto(l, "md5");
    b.installed = inteiro(l, "installed").value_or(0) != 0;
    return b;
}

Download para_download(const Linha& l) {
    Download d;
    d.system = texto_ou_vazio(l, "system");
    d.file = texto_ou_vazio(l, "file");
    d.state = texto(l, "state").value_or(STATE_PENDING);
    d.pid = inteiro(l, "pid");
    d.bytes_done = inteiro(l, "bytes_done").value_or(0);
    d.bytes_total = inteiro(l, "bytes_total").value_or(0);
    d.md5 = texto(l, "md5");
    d.temp_path = texto(l, "temp_path");
    d.error = texto(l, "error");
    d.updated_at = inteiro(l, "updated_at").value_or(0);
    return d;
}

template <typename T, typename F>
std::vector<T> mapear(const std::vector<Linha>& linhas, F f) {
    std::vector<T> out;
    out.reserve(linhas.size());
    for (const auto& l : linhas) out.push_back(f(l));
    return out;
}

// Lenient reading of the stored schema version: whitespace, then quotes, dropped.
int versao_guardada(const std::string& bruto) {
    auto aparar = [](std::string s, const char* fora) {
        const auto i = s.find_first_not_of(fora);
        if (i == std::string::npos) return std::string();
        const auto f = s.find_last_not_of(fora);
        return s.substr(i, f - i + 1);
    };
    std::string s = aparar(bruto, " \t\r\n\f\v");
    s = aparar(s, "\"");
    int v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    return v;
}

// The write-ahead log. Asking for it takes a lock for which SQLite does not call the busy
// handler: while another program writes, it answers "database is locked" at once. It is
// asked again as the busy handler would wait (the thread's observer sees it the same way).
void modo_wal(sqlite3* db) {
    for (int vez = 0;; ++vez) {
        try {
            rodar(db, "PRAGMA journal_mode=WAL", {});
            return;
        } catch (const EsperaAbandonada&) {
            throw;
        } catch (const ErroBanco& e) {
            if ((e.codigo & 0xFF) != SQLITE_BUSY) throw;
            if (ao_ocupado(nullptr, vez) == 0) {
                const bool abandonada = espera_da_thread().abandonada;
                fim_da_espera();
                if (abandonada) throw EsperaAbandonada(i18n::Frase{e.what(), e.na_lingua()}, e.codigo);
                throw;
            }
        }
    }
}

void preparar_esquema(sqlite3* db) {
    modo_wal(db);
    rodar(db, "PRAGMA foreign_keys=ON", {});
    for (const char* sql : SCHEMA) rodar(db, sql, {});
    auto linhas = rodar(db, "SELECT value FROM settings WHERE key='schema_version'", {});
    const std::string atual = std::to_string(SCHEMA_VERSION);
    if (linhas.empty()) {
        rodar(db, "INSERT OR IGNORE INTO settings(key, value) VALUES('schema_version', ?)",
              {atual});
    } else if (versao_guardada(texto_ou_vazio(linhas[0], "value")) < SCHEMA_VERSION) {
        rodar(db, "UPDATE settings SET value=? WHERE key='schema_version'", {atual});
    }
}

struct Conexao {
    sqlite3* db = nullptr;
    std::string arquivo;
    ~Conexao() {
        if (db) sqlite3_close_v2(db);
    }
};

thread_local Conexao conexao_da_thread;

std::int64_t agora() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

Linha Jogo::como_mapa() const {
    return {{"system", system},       {"file", file},
            {"name", opt(name)},      {"size", size},
            {"md5", opt(md5)},        {"has_fake", std::int64_t{has_fake}},
            {"installed", std::int64_t{installed}}, {"disk_size", disk_size},
            {"real_path", opt(real_path)}};
}

Linha Extra::como_mapa() const {
    return {{"system", system}, {"file", file},       {"base_tid", base_tid},
            {"tipo", tipo},     {"versao", opt(versao)}, {"size", size},
            {"md5", opt(md5)},  {"origem", opt(origem)}, {"installed", std::int64_t{installed}},
            {"disk_size", disk_size}};
}

Linha Emulador::como_mapa() const {
    return {{"name", name},          {"file", opt(file)},
            {"size", size},          {"md5", opt(md5)},
            {"installed_md5", opt(installed_md5)}, {"installed", std::int64_t{installed}}};
}

Linha Bios::como_mapa() const {
    return {{"file", file}, {"size", size}, {"md5", opt(md5)}, {"installed", std::int64_t{installed}}};
}

Linha Download::como_mapa() const {
    return {{"system", system},       {"file", file},          {"state", state},
            {"pid", opt(pid)},        {"bytes_done", bytes_done}, {"bytes_total", bytes_total},
            {"md5", opt(md5)},        {"temp_path", opt(temp_path)}, {"error", opt(error)},
            {"updated_at", updated_at}};
}

sqlite3* conn() {
    auto& c = conexao_da_thread;
    const std::string arquivo = paths::DB_FILE.string();
    if (c.db && c.arquivo == arquivo) return c.db;
    if (c.db) {
        sqlite3_close_v2(c.db);
        c.db = nullptr;
    }
    std::error_code ec;
    std::filesystem::create_directories(paths::DB_FILE.parent_path(), ec);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(arquivo.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "sqlite";
        sqlite3_close_v2(db);
        throw ErroBanco(i18n::frase("db.erro", {{"erro", msg}}), rc);
    }
    sqlite3_busy_handler(db, ao_ocupado, nullptr);
    sqlite3_extended_result_codes(db, 1);
    try {
        preparar_esquema(db);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    c.db = db;
    c.arquivo = arquivo;
    return db;
}

void observar_espera(ObservadorDeEspera observador) { espera_da_thread().observador = std::move(observador); }

std::vector<Linha> consultar(const std::string& sql, const std::vector<Valor>& parametros) {
    return rodar(conn(), sql, parametros);
}

void executar(const std::string& sql, const std::vector<Valor>& parametros) {
    rodar(conn(), sql, parametros);
}

Transacao::Transacao(Tipo tipo) { executar(tipo == Tipo::Imediata ? "BEGIN IMMEDIATE" : "BEGIN"); }

Transacao::~Transacao() {
    if (aberta_) {
        try {
            executar("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transacao::commit() {
    executar("COMMIT");
    aberta_ = false;
}

// ---- settings ----

nlohmann::json get_setting(const std::string& key, const nlohmann::json& padrao) {
    auto linhas = consultar("SELECT value FROM settings WHERE key=?", {key});
    if (linhas.empty()) return padrao;
    const auto& v = linhas[0].at("value");
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    std::string bruto;
    if (auto t = std::get_if<std::string>(&v)) {
        bruto = *t;
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
        return *n;
    } else if (auto d = std::get_if<double>(&v)) {
        return *d;
    }
    auto j = leitura_json::ler(bruto);
    if (!j) return bruto;
    return std::move(*j);
}

void set_setting(const std::string& key, const nlohmann::json& valor) {
    const std::string texto_json = valor.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    executar("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)", {key, texto_json});
}

// ---- systems ----

void upsert_system(const std::string& sistema, std::int64_t game_count) {
    executar(
        "INSERT INTO systems(name, game_count) VALUES(?, ?) "
        "ON CONFLICT(name) DO UPDATE SET game_count=excluded.game_count",
        {sistema, game_count});
}

std::string get_keep_mode(const std::string& sistema) {
    auto l = consultar("SELECT keep_mode FROM systems WHERE name=?", {sistema});
    if (l.empty()) return KEEP_ASK;
    return texto(l[0], "keep_mode").value_or(KEEP_ASK);
}

void set_keep_mode(const std::string& sistema, const std::string& modo) {
    executar(
        "INSERT INTO systems(name, keep_mode, game_count) VALUES(?, ?, 0) "
        "ON CONFLICT(name) DO UPDATE SET keep_mode=excluded.keep_mode",
        {sistema, modo});
}

void delete_system(const std::string& sistema) {
    executar("DELETE FROM systems WHERE name=?", {sistema});
}

std::vector<Sistema> all_systems() {
    return mapear<Sistema>(consultar("SELECT * FROM systems ORDER BY name"), [](const Linha& l) {
        Sistema s;
        s.name = texto_ou_vazio(l, "name");
        s.keep_mode = texto(l, "keep_mode").value_or(KEEP_ASK);
        s.game_count = inteiro(l, "game_count").value_or(0);
        s.installed = inteiro(l, "installed").value_or(0);
        return s;
    });
}

// ---- games ----

void replace_games(const std::string& sistema, const std::vector<EntradaJogo>& entradas) {
    std::map<std::string, Jogo> atuais;
    for (auto& j : games_for_system(sistema)) atuais.emplace(j.file, j);
    sqlite3* db = conn();
    Transacao t;
    {
        Stmt ins(db,
                 "INSERT INTO games(system, file, name, size, md5, has_fake, installed, disk_size,"
                 " real_path) VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(system, file) DO UPDATE SET"
                 " name=excluded.name, size=excluded.size, md5=excluded.md5");
        for (const auto& e : entradas) {
            const auto it = atuais.find(e.file);
            const Jogo* a = it == atuais.end() ? nullptr : &it->second;
            Valor tamanho_v;
            if (!e.size_nulo) tamanho_v = e.size.value_or(0);
            const std::vector<Valor> ps = {sistema,
                                           e.file,
                                           opt(e.name),
                                           tamanho_v,
                                           opt(e.md5),
                                           std::int64_t{a ? a->has_fake : false},
                                           std::int64_t{a ? a->installed : false},
                                           a ? a->disk_size : 0,
                                           a ? opt(a->real_path) : Valor{}};
            sqlite3_reset(ins.s);
            sqlite3_clear_bindings(ins.s);
            for (std::size_t i = 0; i < ps.size(); ++i) bind(db, ins.s, static_cast<int>(i + 1), ps[i]);
            if (sqlite3_step(ins.s) != SQLITE_DONE) falhar(db);
        }
    }
    std::set<std::string> manter;
    for (const auto& e : entradas) manter.insert(e.file);
    for (const auto& [file, j] : atuais) {
        if (!manter.count(file)) executar("DELETE FROM games WHERE system=? AND file=?", {sistema, file});
    }
    t.commit();
}

std::optional<Jogo> get_game(const std::string& sistema, const std::string& file) {
    auto l = consultar("SELECT * FROM games WHERE system=? AND file=?", {sistema, file});
    if (l.empty()) return std::nullopt;
    return para_jogo(l[0]);
}

std::vector<Jogo> games_for_system(const std::string& sistema) {
    // Row by row: a console of tens of thousands of games is never held twice.
    std::vector<Jogo> r;
    rodar_cada(conn(), "SELECT COUNT(*) AS n FROM games WHERE system=?", {sistema}, [&](Linha&& l) {
        r.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, inteiro(l, "n").value_or(0))));
    });
    rodar_cada(conn(), "SELECT * FROM games WHERE system=? ORDER BY file", {sistema},
               [&](Linha&& l) { r.push_back(para_jogo(l)); });
    return r;
}

Carimbo carimbo_atual() {
    Carimbo c;
    c.arquivo = paths::DB_FILE.string();
    c.conexao = conn();
    Stmt st(c.conexao, "PRAGMA data_version");
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) {
        if (sqlite3_column_type(st.s, 0) == SQLITE_INTEGER) c.versao = sqlite3_column_int64(st.s, 0);
    } else if (rc != SQLITE_DONE) {
        falhar(c.conexao);
    }
    c.mudancas = static_cast<std::int64_t>(sqlite3_total_changes64(c.conexao));
    return c;
}

std::vector<ArquivoDoCatalogo> arquivos_do_catalogo(const std::string& sistema) {
    sqlite3* db = conn();
    Stmt st(db, "SELECT file, size FROM games WHERE system=? ORDER BY file");
    const Valor parametro = sistema;
    bind(db, st.s, 1, parametro);
    std::vector<ArquivoDoCatalogo> r;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        ArquivoDoCatalogo a;
        if (const auto* t = sqlite3_column_text(st.s, 0)) {
            a.file.assign(reinterpret_cast<const char*>(t),
                          static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0)));
        }
        a.size = sqlite3_column_int64(st.s, 1);
        r.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) falhar(db);
    return r;
}

void percorrer_arquivos_do_catalogo(const std::string& sistema,
                                    const std::function<bool(std::string_view file, std::int64_t size)>& visitar) {
    sqlite3* db = conn();
    Stmt st(db, "SELECT file, size FROM games WHERE system=? ORDER BY file");
    const Valor parametro = sistema;
    bind(db, st.s, 1, parametro);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        std::string_view file;
        if (const auto* t = sqlite3_column_text(st.s, 0)) {
            file = std::string_view(reinterpret_cast<const char*>(t),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0)));
        }
        if (!visitar(file, sqlite3_column_int64(st.s, 1))) return;
    }
    if (rc != SQLITE_DONE) falhar(db);
}

std::vector<std::string> systems_with_games() {
    return mapear<std::string>(consultar("SELECT DISTINCT system FROM games ORDER BY system"),
                               [](const Linha& l) { return texto_ou_vazio(l, "system"); });
}

Jogo jogo_da_linha(const Linha& linha) { return para_jogo(linha); }

std::vector<Jogo> installed_games() {
    return mapear<Jogo>(consultar("SELECT * FROM games WHERE installed=1 ORDER BY system, file"),
                        para_jogo);
}

void set_game_fake(const std::string& sistema, const std::string& file, bool flag) {
    executar("UPDATE games SET has_fake=? WHERE system=? AND file=?",
             {std::int64_t{flag}, sistema, file});
}

void set_game_installed(const std::string& sistema, const std::string& file, bool flag,
                        std::int64_t disk_size, const std::optional<std::string>& real_path) {
    executar("UPDATE games SET installed=?, disk_size=?, real_path=? WHERE system=? AND file=?",
             {std::int64_t{flag}, disk_size, opt(real_path), sistema, file});
}

void delete_game(const std::string& sistema, const std::string& file) {
    executar("DELETE FROM games WHERE system=? AND file=?", {sistema, file});
}

std::int64_t total_disk_usage() {
    auto l = consultar(
        "SELECT (SELECT COALESCE(SUM(disk_size),0) FROM games WHERE installed=1) +"
        " (SELECT COALESCE(SUM(disk_size),0) FROM extras WHERE installed=1) AS total");
    return l.empty() ? 0 : inteiro(l[0], "total").value_or(0);
}

// ---- extras ----

namespace {

std::vector<Valor> parametros_extra(const std::string& sistema, const EntradaExtra& e) {
    const std::string origem = e.origem && !e.origem->empty() ? *e.origem : sistema;
    return {sistema, e.file, e.base_tid, e.tipo, opt(e.versao), e.size.value_or(0), opt(e.md5), origem};
}

}  // namespace

void replace_extras(const std::string& sistema, const std::vector<EntradaExtra>& entradas) {
    std::set<std::string> atuais;
    for (auto& e : extras_do_sistema(sistema)) atuais.insert(e.file);
    Transacao t;
    std::set<std::string> manter;
    for (const auto& e : entradas) {
        executar(
            "INSERT INTO extras(system, file, base_tid, tipo, versao, size, md5, origem)"
            " VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(system, file) DO UPDATE SET"
            " base_tid=excluded.base_tid, tipo=excluded.tipo, versao=excluded.versao,"
            " size=excluded.size, md5=excluded.md5, origem=excluded.origem",
            parametros_extra(sistema, e));
        manter.insert(e.file);
    }
    for (const auto& f : atuais) {
        if (!manter.count(f)) executar("DELETE FROM extras WHERE system=? AND file=?", {sistema, f});
    }
    t.commit();
}

void adicionar_extra(const std::string& sistema, const EntradaExtra& entrada) {
    executar(
        "INSERT OR IGNORE INTO extras(system, file, base_tid, tipo, versao, size, md5, origem)"
        " VALUES(?,?,?,?,?,?,?,?)",
        parametros_extra(sistema, entrada));
}

std::vector<Extra> extras_do_sistema(const std::string& sistema) {
    return mapear<Extra>(consultar("SELECT * FROM extras WHERE system=? ORDER BY file", {sistema}),
                         para_extra);
}

std::vector<Extra> extras_do_jogo(const std::string& sistema, const std::string& base_tid) {
    const std::string tid = texto::maiusculas_ascii(base_tid);
    return mapear<Extra>(
        consultar("SELECT * FROM extras WHERE system=? AND base_tid=? ORDER BY file", {sistema, tid}),
        para_extra);
}

void set_extra_installed(const std::string& sistema, const std::string& file, bool flag,
                         std::int64_t disk_size) {
    executar("UPDATE extras SET installed=?, disk_size=? WHERE system=? AND file=?",
             {std::int64_t{flag}, flag ? disk_size : 0, sistema, file});
}

// ---- emulators and BIOS ----

std::string nome_de_instalacao(const std::string& nome) {
    static const std::string sufixo = "-linux";
    if (nome.size() > sufixo.size() &&
        nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) == 0) {
        return "linux/" + nome.substr(0, nome.size() - sufixo.size());
    }
    return nome;
}

void replace_emulators(const std::vector<EntradaEmulador>& entradas) {
    std::map<std::string, Emulador> atuais;
    for (auto& e : all_emulators()) atuais.emplace(e.name, e);
    Transacao t;
    for (const auto& e : entradas) {
        const std::string nome = nome_de_instalacao(e.name);
        const auto it = atuais.find(nome);
        executar(
            "INSERT INTO emulators(name, file, size, md5, installed_md5, installed)"
            " VALUES(?,?,?,?,?,?) ON CONFLICT(name) DO UPDATE SET file=excluded.file,"
            " size=excluded.size, md5=excluded.md5",
            {nome, opt(e.file), e.size.value_or(0), opt(e.md5),
             it == atuais.end() ? Valor{} : opt(it->second.installed_md5),
             std::int64_t{it != atuais.end() && it->second.installed}});
    }
    t.commit();
}

void set_emulator_installed(const std::string& nome, const std::optional<std::string>& md5) {
    executar("UPDATE emulators SET installed=1, installed_md5=? WHERE name=?", {opt(md5), nome});
}

std::vector<Emulador> all_emulators() {
    return mapear<Emulador>(consultar("SELECT * FROM emulators ORDER BY name"), para_emulador);
}

std::vector<Emulador> emulators_needing_update() {
    return mapear<Emulador>(
        consultar("SELECT * FROM emulators WHERE installed=0 OR (COALESCE(md5,'')<>'' AND"
                  " md5<>COALESCE(installed_md5,'')) ORDER BY name"),
        para_emulador);
}

void replace_bios(const std::vector<EntradaBios>& entradas) {
    Transacao t;
    for (const auto& b : entradas) {
        executar(
            "INSERT INTO bios(file, size, md5) VALUES(?,?,?) ON CONFLICT(file) DO UPDATE SET"
            " size=excluded.size, md5=excluded.md5",
            {b.file, b.size.value_or(0), opt(b.md5)});
    }
    t.commit();
}

void set_bios_installed(const std::string& file) {
    executar("UPDATE bios SET installed=1 WHERE file=?", {file});
}

std::vector<Bios> bios_missing() {
    return mapear<Bios>(consultar("SELECT * FROM bios WHERE installed=0 ORDER BY file"), para_bios);
}

// ---- jobs ----

std::optional<Download> get_download(const std::string& sistema, const std::string& file) {
    auto l = consultar("SELECT * FROM downloads WHERE system=? AND file=?", {sistema, file});
    if (l.empty()) return std::nullopt;
    return para_download(l[0]);
}

void upsert_download(const std::string& sistema, const std::string& file,
                     const std::map<std::string, Valor>& colunas) {
    std::map<std::string, Valor> valores;
    for (const auto& [nome, v] : colunas) {
        if (!COLUNAS_DOWNLOADS.count(nome)) {
            throw ErroBanco("Coluna desconhecida na tabela downloads: " + nome, SQLITE_ERROR);
        }
        valores[nome] = v;
    }
    valores["updated_at"] = agora();
    std::string cols = "system, file", marcas = "?, ?", sets;
    std::vector<Valor> ps = {sistema, file};
    for (const auto& [nome, v] : valores) {
        cols += ", " + nome;  // names come from the fixed column set above
        marcas += ", ?";
        if (!sets.empty()) sets += ", ";
        sets += nome + "=excluded." + nome;
        ps.push_back(v);
    }
    executar("INSERT INTO downloads(" + cols + ") VALUES(" + marcas +
                 ") ON CONFLICT(system, file) DO UPDATE SET " + sets,
             ps);
}

void set_download_state(const std::string& sistema, const std::string& file,
                        const std::string& state, const std::optional<std::string>& error) {
    upsert_download(sistema, file, {{"state", state}, {"error", opt(error)}});
}

void delete_download(const std::string& sistema, const std::string& file) {
    executar("DELETE FROM downloads WHERE system=? AND file=?", {sistema, file});
}

std::vector<Download> active_downloads() {
    return mapear<Download>(
        consultar("SELECT * FROM downloads WHERE state NOT IN ('ready','failed')"
                  " ORDER BY updated_at ASC"),
        para_download);
}

std::vector<Download> stale_downloads() {
    return mapear<Download>(consultar("SELECT * FROM downloads WHERE state<>'ready'"),
                            para_download);
}

}  // namespace tavix::db
