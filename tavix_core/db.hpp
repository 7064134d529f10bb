#pragma once
// The SQLite store shared by both programs: settings, systems and keep modes, the catalogue's
// games, Switch extras, emulators, BIOS files and the per-game job records.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"

namespace tavix::db {

inline constexpr int SCHEMA_VERSION = 2;

inline constexpr const char* STATE_PENDING = "pending";
inline constexpr const char* STATE_DOWNLOADING = "downloading";
inline constexpr const char* STATE_DOWNLOADED = "downloaded";
inline constexpr const char* STATE_EXTRACTING = "extracting";
inline constexpr const char* STATE_READY = "ready";
inline constexpr const char* STATE_FAILED = "failed";
inline constexpr const char* STATE_SUSPENDED = "suspended";

inline constexpr const char* KEEP_ASK = "ask";
inline constexpr const char* KEEP_FOREVER = "forever";
inline constexpr const char* KEEP_TEMP = "temp";

// A database failure: the SQLite message and result code.
class ErroBanco : public Erro {
public:
    ErroBanco(const std::string& mensagem, int codigo) : Erro(mensagem), codigo(codigo) {}
    ErroBanco(const i18n::Frase& frase, int codigo) : Erro(frase), codigo(codigo) {}
    int codigo;
};

// A wait for the store's lock (another program writes) given up by the waiting thread's
// observer (observar_espera): the statement did not run.
class EsperaAbandonada : public ErroBanco {
public:
    using ErroBanco::ErroBanco;
};

// How long a statement waits for the store's lock when no observer on its thread says
// otherwise.
inline constexpr std::chrono::milliseconds ESPERA_PADRAO{30000};

// Someone who shows a wait for the store's lock, on the thread that waits. `esperando` is
// called about every 50 ms of a statement's wait with how long it has lasted so far; false
// gives the wait up (the statement raises EsperaAbandonada). It alone decides how long the
// wait lasts. `terminou` is called once the statement that waited goes on, or gives up.
// Both run inside the store's call on the waiting thread: they must not use the store.
struct ObservadorDeEspera {
    std::function<bool(std::chrono::milliseconds passou)> esperando;
    std::function<void()> terminou;
};
// Sets the calling thread's observer (an empty one: none, the wait ends after ESPERA_PADRAO).
void observar_espera(ObservadorDeEspera observador);

// One column value as SQLite holds it.
using Valor = std::variant<std::monostate, std::int64_t, double, std::string>;
// A row as a map of column to value.
using Linha = std::map<std::string, Valor>;

struct Sistema {
    std::string name;
    std::string keep_mode = KEEP_ASK;
    std::int64_t game_count = 0;
    std::int64_t installed = 0;
};

struct Jogo {
    std::string system;
    std::string file;
    std::optional<std::string> name;
    std::int64_t size = 0;
    std::optional<std::string> md5;
    bool has_fake = false;
    bool installed = false;
    std::int64_t disk_size = 0;
    std::optional<std::string> real_path;
    Linha como_mapa() const;
};

struct Extra {
    std::string system;
    std::string file;
    std::string base_tid;
    std::string tipo;
    std::optional<std::int64_t> versao;
    std::int64_t size = 0;
    std::optional<std::string> md5;
    std::optional<std::string> origem;
    bool installed = false;
    std::int64_t disk_size = 0;
    Linha como_mapa() const;
};

struct Emulador {
    std::string name;
    std::optional<std::string> file;
    std::int64_t size = 0;
    std::optional<std::string> md5;
    std::optional<std::string> installed_md5;
    bool installed = false;
    Linha como_mapa() const;
};

struct Bios {
    std::string file;
    std::int64_t size = 0;
    std::optional<std::string> md5;
    bool installed = false;
    Linha como_mapa() const;
};

struct Download {
    std::string system;
    std::string file;
    std::string state = STATE_PENDING;
    std::optional<std::int64_t> pid;
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    std::optional<std::string> md5;
    std::optional<std::string> temp_path;
    std::optional<std::string> error;
    std::int64_t updated_at = 0;
    Linha como_mapa() const;
};

// Catalogue entries handed to the replace operations. A size that is present but null
// (`size_nulo`) violates the column constraint, as the manifest's null would.
struct EntradaJogo {
    std::string file;
    std::optional<std::string> name;
    std::optional<std::int64_t> size;
    bool size_nulo = false;
    std::optional<std::string> md5;
};

struct EntradaExtra {
    std::string file;
    std::string base_tid;
    std::string tipo;
    std::optional<std::int64_t> versao;
    std::optional<std::int64_t> size;
    std::optional<std::string> md5;
    std::optional<std::string> origem;
};

struct EntradaEmulador {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::int64_t> size;
    std::optional<std::string> md5;
};

struct EntradaBios {
    std::string file;
    std::optional<std::int64_t> size;
    std::optional<std::string> md5;
};

// The calling thread's connection, opened (with schema and pragmas) on first use. While
// another program holds the store's lock, its statements wait as the thread's observer says
// (observar_espera), ESPERA_PADRAO without one, then raise ErroBanco (SQLITE_BUSY).
sqlite3* conn();

// The state of the store as the calling thread's connection sees it, for caches that must
// notice any write: `data_version` moves on every commit of another connection (this process
// or another), the change count on this connection's own writes.
struct Carimbo {
    std::string arquivo;
    sqlite3* conexao = nullptr;
    std::int64_t versao = -1;
    std::int64_t mudancas = -1;
    bool operator==(const Carimbo&) const = default;
};
Carimbo carimbo_atual();

// Small statement helper for modules that query the tables directly: binds every value as
// a parameter and returns the rows as maps.
std::vector<Linha> consultar(const std::string& sql, const std::vector<Valor>& parametros = {});
void executar(const std::string& sql, const std::vector<Valor>& parametros = {});

// RAII transaction on the calling thread's connection: rolls back unless commit() ran.
// `Imediata` takes the store's write lock at the start (waiting for it like any statement),
// so what the transaction reads stays as read until it writes: a check and the write that
// depends on it are one step for every process sharing the store.
class Transacao {
public:
    enum class Tipo { Adiada, Imediata };
    explicit Transacao(Tipo tipo = Tipo::Adiada);
    ~Transacao();
    void commit();
    Transacao(const Transacao&) = delete;
    Transacao& operator=(const Transacao&) = delete;

private:
    bool aberta_ = true;
};

// Settings: values are JSON; a stored text that is not JSON comes back as that text.
nlohmann::json get_setting(const std::string& key, const nlohmann::json& padrao = nullptr);
void set_setting(const std::string& key, const nlohmann::json& valor);

void upsert_system(const std::string& sistema, std::int64_t game_count);
std::string get_keep_mode(const std::string& sistema);
void set_keep_mode(const std::string& sistema, const std::string& modo);
void delete_system(const std::string& sistema);
std::vector<Sistema> all_systems();

void replace_games(const std::string& sistema, const std::vector<EntradaJogo>& entradas);
std::optional<Jogo> get_game(const std::string& sistema, const std::string& file);
std::vector<Jogo> games_for_system(const std::string& sistema);
// A console's catalogue files and sizes in file order, without the other columns: the lean
// read for scanning every row of a large catalogue.
struct ArquivoDoCatalogo {
    std::string file;
    std::int64_t size = 0;
};
std::vector<ArquivoDoCatalogo> arquivos_do_catalogo(const std::string& sistema);
// The same rows streamed in file order to `visitar` (the file name is valid during the call
// only), until it answers false: a look-up that stops at its first match reads no further.
void percorrer_arquivos_do_catalogo(const std::string& sistema,
                                    const std::function<bool(std::string_view file, std::int64_t size)>& visitar);
std::vector<std::string> systems_with_games();
std::vector<Jogo> installed_games();
// A `games` row read with "SELECT *" (db::consultar) as a Jogo; missing columns are empty.
Jogo jogo_da_linha(const Linha& linha);
void set_game_fake(const std::string& sistema, const std::string& file, bool flag);
void set_game_installed(const std::string& sistema, const std::string& file, bool flag,
                        std::int64_t disk_size = 0,
                        const std::optional<std::string>& real_path = std::nullopt);
void delete_game(const std::string& sistema, const std::string& file);
std::int64_t total_disk_usage();

void replace_extras(const std::string& sistema, const std::vector<EntradaExtra>& entradas);
void adicionar_extra(const std::string& sistema, const EntradaExtra& entrada);
std::vector<Extra> extras_do_sistema(const std::string& sistema);
std::vector<Extra> extras_do_jogo(const std::string& sistema, const std::string& base_tid);
void set_extra_installed(const std::string& sistema, const std::string& file, bool flag,
                         std::int64_t disk_size = 0);

void replace_emulators(const std::vector<EntradaEmulador>& entradas);
void set_emulator_installed(const std::string& nome,
                            const std::optional<std::string>& installed_md5);
std::vector<Emulador> emulators_needing_update();
std::vector<Emulador> all_emulators();

void replace_bios(const std::vector<EntradaBios>& entradas);
void set_bios_installed(const std::string& file);
std::vector<Bios> bios_missing();

std::optional<Download> get_download(const std::string& sistema, const std::string& file);
// Inserts the job row or updates only the named columns (names of the downloads table
// only; anything else raises ErroBanco), always stamping updated_at.
void upsert_download(const std::string& sistema, const std::string& file,
                     const std::map<std::string, Valor>& colunas);
void set_download_state(const std::string& sistema, const std::string& file,
                        const std::string& state,
                        const std::optional<std::string>& error = std::nullopt);
void delete_download(const std::string& sistema, const std::string& file);
std::vector<Download> active_downloads();
std::vector<Download> stale_downloads();

// Install name of a manifest emulator: "<x>-linux" becomes "linux/<x>".
std::string nome_de_instalacao(const std::string& nome_manifesto);

}  // namespace tavix::db
