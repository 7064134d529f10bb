#include "tavix_core/jobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <utf8proc.h>

#include "tavix_core/adocao.hpp"
#include "tavix_core/coletaneas.hpp"
#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/telemetria.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::jobs {

namespace {

// An import area without an owner id is being set up for this long.
constexpr auto IDADE_MINIMA_DA_AREA = std::chrono::seconds(120);

std::int64_t agora() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t meu_pid() { return static_cast<std::int64_t>(::getpid()); }

// Pending, downloading, downloaded or extracting: a job whose owner is at work on it.
bool em_curso(const db::Download& row) {
    return row.state != db::STATE_READY && row.state != db::STATE_FAILED && row.state != db::STATE_SUSPENDED;
}

// The lockfile of a job read from the store, without creating any folder; none for a
// console or file name that would not stay inside the console's TEMP folder.
std::optional<fs::path> lockfile_de(const std::string& sistema, const std::string& file) {
    if (!console_seguro(sistema)) return std::nullopt;
    try {
        return detail::caminho_do_lockfile(paths::roms_dir() / sistema / "TEMP", file);
    } catch (...) {
        return std::nullopt;
    }
}

// ---- locks this process holds on lockfiles and owner files ----
//
// The work a lockfile or owner file names is live while some process holds the lock on that
// file; the kernel lets the lock go when its holder ends or is killed, so a dead owner's id,
// even once another program has it, never keeps the work alive. This process keeps its own
// holds here from the claim to the end of the work, known by the file they lock (device and
// inode): a move of the games folder changes the text of their paths, not the files.

using Chave = std::pair<dev_t, ino_t>;

struct Posse {
    fs::path arquivo;  // the name it was taken under
    bool de_job = false;  // a job's lockfile: made again when something outside deletes it
    std::unique_ptr<trava::Trava> trava;
};

std::mutex& mutex_das_posses() {
    static std::mutex m;
    return m;
}

std::map<Chave, Posse>& posses() {
    static std::map<Chave, Posse> m;
    return m;
}

// The regular file `p` names now (never through a link).
std::optional<Chave> chave_do_nome(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Chave{st.st_dev, st.st_ino};
}

// The locked file still has a name somewhere (something outside the program may have
// deleted it, or the folder it lay in went).
bool com_nome(const Posse& p) {
    struct stat st{};
    return p.trava->descritor() >= 0 && ::fstat(p.trava->descritor(), &st) == 0 && st.st_nlink > 0;
}

// ---- holders recorded in the store ----
//
// Every holder of a job's claim is also written in the store when it takes the claim (this
// process) or is given a copy of it (a game's watcher, `reivindicacao_tambem_de`): its
// identity (process id and start time) and the file it holds (device and inode). A look that
// finds the lockfile unheld, or not there at all, asks these records: a holder that still runs
// with that file open holds the claim whatever name the file has now (deleted from outside,
// or with its whole TEMP folder). A record of a holder that ended is worth nothing: a process
// given its id later has another start time and never that file open. Records are keyed by
// "<console folder>/<lockfile name>", which a move of the games folder leaves as it is.

struct Registro {
    trava::Identidade quem;
    Chave arquivo;
};

std::int64_t inteiro_de(const db::Linha& linha, const char* coluna) {
    const auto it = linha.find(coluna);
    if (it == linha.end()) return 0;
    if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
    return 0;
}

// The records' table as every process writes it: a table with these columns in this order,
// all of them its key.
constexpr const char* COLUNAS_DOS_DONOS[] = {"trava", "pid", "inicio", "dispositivo", "inode"};
// The setting that says the records were lost (their table was made again) during the boot it
// names: until the next boot, a holder that took its claim before then may have no record.
constexpr const char* DONOS_PERDIDOS = "job_donos_perdidos";

// This boot of the machine, as the kernel names it; empty when it cannot be read.
std::string boot_atual() {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string texto(64, '\0');
    ssize_t n = -1;
    do {
        n = ::read(fd, texto.data(), texto.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    texto.resize(static_cast<std::size_t>(n));
    return texto::aparar_ascii(texto);
}

// The records' table has the shape this program writes and reads.
bool tabela_de_donos_certa() {
    const auto tipo = db::consultar("SELECT type FROM sqlite_master WHERE name = 'job_donos' COLLATE NOCASE");
    if (tipo.size() != 1) return false;
    const auto it = tipo[0].find("type");
    const auto* t = it == tipo[0].end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!t || *t != "table") return false;
    const auto colunas = db::consultar("PRAGMA table_info(job_donos)");
    if (colunas.size() != std::size(COLUNAS_DOS_DONOS)) return false;
    for (std::size_t i = 0; i < colunas.size(); ++i) {
        const auto n = colunas[i].find("name");
        const auto* nome = n == colunas[i].end() ? nullptr : std::get_if<std::string>(&n->second);
        if (!nome || *nome != COLUNAS_DOS_DONOS[i] || inteiro_de(colunas[i], "pk") <= 0) return false;
    }
    return true;
}

// Makes the records' table when it is missing; one of another shape (a view, other columns,
// an index at its name) is made again, its records lost, and the loss noted for this boot.
// False when the records the store held are not all there (the table was just made again).
bool garantir_tabela_de_donos() {
    if (tabela_de_donos_certa()) return true;
    // Looked at again under the store's write lock: of two processes that found it wrong, the
    // second finds it made.
    std::optional<db::Transacao> tx;
    if (sqlite3_get_autocommit(db::conn()) != 0) tx.emplace(db::Transacao::Tipo::Imediata);
    if (tabela_de_donos_certa()) {
        if (tx) tx->commit();
        return true;
    }
    const bool existia =
        !db::consultar("SELECT 1 FROM sqlite_master WHERE name = 'job_donos' COLLATE NOCASE").empty();
    for (const auto& l : db::consultar("SELECT type, name FROM sqlite_master WHERE name = 'job_donos' COLLATE NOCASE")) {
        const auto tipo = l.find("type");
        const auto nome = l.find("name");
        const auto* t = tipo == l.end() ? nullptr : std::get_if<std::string>(&tipo->second);
        const auto* n = nome == l.end() ? nullptr : std::get_if<std::string>(&nome->second);
        if (!t || !n) continue;
        std::string sql;
        if (*t == "view") sql = "DROP VIEW ";
        if (*t == "table") sql = "DROP TABLE ";
        if (*t == "index") sql = "DROP INDEX ";
        if (*t == "trigger") sql = "DROP TRIGGER ";
        if (sql.empty()) continue;
        std::string citado = "\"";
        for (const char c : *n) citado += c == '"' ? std::string("\"\"") : std::string(1, c);
        db::executar(sql + citado + "\"");
    }
    db::executar(
        "CREATE TABLE job_donos (trava TEXT NOT NULL, pid INTEGER NOT NULL, inicio INTEGER NOT NULL, dispositivo "
        "INTEGER NOT NULL, inode INTEGER NOT NULL, PRIMARY KEY (trava, pid, inicio, dispositivo, inode))");
    if (existia) {
        db::executar("INSERT OR REPLACE INTO settings(key, value) VALUES(?, ?)",
                     {std::string(DONOS_PERDIDOS), nlohmann::json(boot_atual()).dump()});
    }
    if (tx) tx->commit();
    if (!existia) return true;
    paths::log(TAG, "tabela job_donos de outra forma; feita de novo: até o próximo boot, um job sem lockfile fica");
    return false;
}

// The records lost during this boot (their table was made again): an absence of record proves
// nothing until every process of this boot has ended. A note of an earlier boot goes.
bool donos_perdidos_neste_boot() {
    const auto linhas = db::consultar("SELECT value FROM settings WHERE key = ?", {std::string(DONOS_PERDIDOS)});
    if (linhas.empty()) return false;
    std::string boot;
    const auto it = linhas[0].find("value");
    if (const auto* v = it == linhas[0].end() ? nullptr : std::get_if<std::string>(&it->second)) {
        try {
            const auto j = nlohmann::json::parse(*v);
            if (j.is_string()) boot = j.get<std::string>();
        } catch (...) {
        }
    }
    const std::string atual = boot_atual();
    if (boot.empty() || atual.empty() || boot == atual) return true;
    db::executar("DELETE FROM settings WHERE key = ?", {std::string(DONOS_PERDIDOS)});
    return false;
}

std::string chave_do_registro(const fs::path& lock) {
    return lock.parent_path().parent_path().filename().string() + "/" + lock.filename().string();
}

// The records of the lockfile `lock` (all of them, or, with an empty `lock`, every one in the
// store with the key it was written under), and whether they are all there: `completos` is
// false when the store cannot be read (another program's lock beyond the wait, a damaged
// store), when the table was of another shape, or when records were lost during this boot. An
// absence of record then proves nothing.
struct Registros {
    std::vector<std::pair<std::string, Registro>> lista;
    bool completos = false;
};

Registros registros(const std::optional<fs::path>& lock) {
    Registros r;
    try {
        const bool inteiros = garantir_tabela_de_donos();
        const auto linhas =
            lock ? db::consultar("SELECT trava, pid, inicio, dispositivo, inode FROM job_donos WHERE trava = ?",
                                 {chave_do_registro(*lock)})
                 : db::consultar("SELECT trava, pid, inicio, dispositivo, inode FROM job_donos");
        for (const auto& l : linhas) {
            const auto it = l.find("trava");
            const auto* chave = it == l.end() ? nullptr : std::get_if<std::string>(&it->second);
            if (!chave) continue;
            r.lista.push_back({*chave,
                               Registro{{inteiro_de(l, "pid"), static_cast<std::uint64_t>(inteiro_de(l, "inicio"))},
                                        {static_cast<dev_t>(inteiro_de(l, "dispositivo")),
                                         static_cast<ino_t>(inteiro_de(l, "inode"))}}});
        }
        r.completos = inteiros && !donos_perdidos_neste_boot();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("donos registrados ilegíveis: ") + e.what());
        r.completos = false;
    }
    return r;
}

// Records `quem` as a holder of the claim of `lock` through the file `arquivo`. A failure is
// logged and answered false: the lock itself still holds the claim while the file keeps its
// name.
bool registrar_dono(const fs::path& lock, const trava::Identidade& quem, const Chave& arquivo) {
    try {
        garantir_tabela_de_donos();
        db::executar("INSERT OR IGNORE INTO job_donos (trava, pid, inicio, dispositivo, inode) VALUES (?, ?, ?, ?, ?)",
                     {chave_do_registro(lock), quem.pid, static_cast<std::int64_t>(quem.inicio),
                      static_cast<std::int64_t>(arquivo.first), static_cast<std::int64_t>(arquivo.second)});
        return true;
    } catch (const std::exception& e) {
        paths::log(TAG, lock.string() + ": dono não registrado: " + e.what());
    }
    return false;
}

// The claim of `lock` ended: its records go (every holder's, or this process's alone).
void esquecer_donos(const fs::path& lock, bool todos) {
    try {
        garantir_tabela_de_donos();
        if (todos) {
            db::executar("DELETE FROM job_donos WHERE trava = ?", {chave_do_registro(lock)});
        } else {
            const auto eu = trava::minha_identidade();
            db::executar("DELETE FROM job_donos WHERE trava = ? AND pid = ? AND inicio = ?",
                         {chave_do_registro(lock), eu.pid, static_cast<std::int64_t>(eu.inicio)});
        }
    } catch (const std::exception& e) {
        paths::log(TAG, lock.string() + ": registro dos donos não apagado: " + e.what());
    }
}

// Records of holders that ended go: such a record can never name a live holder again.
void podar_registros() {
    try {
        for (const auto& [chave, reg] : registros(std::nullopt).lista) {
            if (trava::viva(reg.quem)) continue;
            db::executar("DELETE FROM job_donos WHERE trava = ? AND pid = ? AND inicio = ?",
                         {chave, reg.quem.pid, static_cast<std::int64_t>(reg.quem.inicio)});
        }
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("registro dos donos não podado: ") + e.what());
    }
}

// Who holds the claim of `lock` by its records: this process, another one, or nobody. With
// records that are not all there, nobody recorded is no answer: `na_duvida` is given instead
// (and logged), so a look that would delete keeps.
Dono dono_registrado(const fs::path& lock, std::optional<Dono> na_duvida = std::nullopt) {
    const auto eu = trava::minha_identidade();
    Dono r = Dono::ninguem;
    const Registros regs = registros(lock);
    for (const auto& [chave, reg] : regs.lista) {
        if (!trava::segura_o_arquivo(reg.quem, reg.arquivo.first, reg.arquivo.second)) continue;
        if (reg.quem == eu) return Dono::este_processo;
        r = Dono::outro_processo;
    }
    if (r == Dono::ninguem && !regs.completos && na_duvida) {
        paths::log(TAG, lock.string() + ": lockfile ausente e donos registrados incompletos; o job fica como de outro processo");
        return *na_duvida;
    }
    return r;
}

// The lockfiles of the console folder `console` whose claim a live holder keeps by its
// records, as paths in the TEMP folder `temp`.
std::set<fs::path> locks_registrados_vivos(const std::string& console, const fs::path& temp) {
    std::set<fs::path> r;
    const std::string prefixo = console + "/";
    for (const auto& [chave, reg] : registros(std::nullopt).lista) {
        if (!chave.starts_with(prefixo) || chave.find('/', prefixo.size()) != std::string::npos) continue;
        if (trava::segura_o_arquivo(reg.quem, reg.arquivo.first, reg.arquivo.second))
            r.insert(temp / chave.substr(prefixo.size()));
    }
    return r;
}

enum class Segura { sim, de_outro, falhou };

// Takes (or keeps) the lock of `arquivo` for this process, creating the file when missing
// (trava.hpp: taken on the file the name leads to). `de_outro` when another open of it
// holds the lock; `falhou` when it cannot be opened, with errno set to the cause.
Segura segurar(const fs::path& arquivo, mode_t modo, bool de_job) {
    std::lock_guard trancado(mutex_das_posses());
    auto& todas = posses();
    // Owner files whose folder went away (the work ended) let go.
    for (auto it = todas.begin(); it != todas.end();) {
        if (it->second.de_job || com_nome(it->second)) {
            ++it;
        } else {
            it = todas.erase(it);
        }
    }
    if (const auto k = chave_do_nome(arquivo); k && todas.count(*k)) return Segura::sim;
    auto t = std::make_unique<trava::Trava>(arquivo, modo);
    if (!t->tentar()) {
        if (t->erro() == 0) return Segura::de_outro;
        paths::log(TAG, "trava não tomada: " + arquivo.string() + ": " + std::strerror(t->erro()));
        errno = t->erro();
        return Segura::falhou;
    }
    struct stat st{};
    if (::fstat(t->descritor(), &st) != 0) {
        errno = EIO;
        return Segura::falhou;
    }
    todas[Chave{st.st_dev, st.st_ino}] = Posse{arquivo, de_job, std::move(t)};
    return Segura::sim;
}

// Lets this process's hold on `arquivo` go, the file left where it is (none is fine).
void soltar(const fs::path& arquivo) {
    std::lock_guard trancado(mutex_das_posses());
    if (const auto k = chave_do_nome(arquivo)) posses().erase(*k);
}

// Ends this process's hold on `arquivo`: the file is deleted while still held (nobody can
// take the old file for a live one), then the lock goes. A hold whose file lost its name
// under that path ends too. With a hold here, the claim's records go first: every holder's
// when the claim ends (`todos`), else this process's alone. Without a hold here, the file is
// deleted only when no one holds it.
void largar(const fs::path& arquivo, bool de_job = false, bool todos = true) {
    std::unique_ptr<trava::Trava> t;
    bool tinha = false;
    {
        std::lock_guard trancado(mutex_das_posses());
        auto& todas = posses();
        for (const auto& [k, p] : todas)
            if (p.arquivo == arquivo && !com_nome(p)) tinha = true;
        if (const auto k = chave_do_nome(arquivo); k && todas.count(*k)) tinha = true;
    }
    if (tinha && de_job) esquecer_donos(arquivo, todos);
    {
        std::lock_guard trancado(mutex_das_posses());
        auto& todas = posses();
        for (auto it = todas.begin(); it != todas.end();) {
            if (it->second.arquivo == arquivo && !com_nome(it->second)) {
                it = todas.erase(it);
            } else {
                ++it;
            }
        }
        if (const auto k = chave_do_nome(arquivo)) {
            if (auto it = todas.find(*k); it != todas.end()) {
                t = std::move(it->second.trava);
                todas.erase(it);
            }
        }
    }
    if (t) {
        // By the name it has now (a move may have changed the text it was taken under),
        // still held, and only while that name leads to the file held.
        struct stat st{};
        if (::fstat(t->descritor(), &st) == 0 && chave_do_nome(arquivo) == Chave{st.st_dev, st.st_ino})
            ::unlink(arquivo.c_str());
        t->soltar();
    } else {
        trava::apagar_se_livre(arquivo);
    }
}

// The file this process holds the lock of under the name `arquivo`; none when it holds none.
std::optional<Chave> chave_segurada(const fs::path& arquivo) {
    std::lock_guard trancado(mutex_das_posses());
    const auto k = chave_do_nome(arquivo);
    if (k && posses().count(*k) > 0) return k;
    return std::nullopt;
}

// This process holds the lock of the file `arquivo` names.
bool segurada(const fs::path& arquivo) { return chave_segurada(arquivo).has_value(); }

// Writes this process's id as the whole content of a file it holds, never through a link.
bool escrever_pid(const fs::path& arquivo) {
    std::lock_guard trancado(mutex_das_posses());
    const auto k = chave_do_nome(arquivo);
    const auto it = k ? posses().find(*k) : posses().end();
    if (it == posses().end()) {
        errno = EBADF;
        return false;
    }
    return it->second.trava->escrever(std::to_string(meu_pid()));
}

// The TEMP folder's guard, a lock file of its own: held by a scan that deletes what no live
// job claims ("Limpar cache", the sweep's partial files and lockfiles) from its look to its
// last delete, and by a runner while it takes a job's lockfile. A job is therefore either
// seen live by the scan or claimed after it, never begun between the look and the delete.
// It lives only while held: its holder deletes it before letting it go (trava.hpp).
constexpr const char* GUARDA_DO_TEMP = ".limpeza.trava";

// The TEMP folders whose guard this thread holds: the jobs it discards there are claimed
// under that guard.
std::set<std::string>& guardas_desta_thread() {
    thread_local std::set<std::string> g;
    return g;
}

class GuardaDoTemp {
public:
    explicit GuardaDoTemp(const fs::path& temp)
        : chave_(temp.lexically_normal().string()), t_(temp / GUARDA_DO_TEMP, 0644) {
        if (t_.esperar()) guardas_desta_thread().insert(chave_);
    }
    ~GuardaDoTemp() {
        if (t_.dono()) guardas_desta_thread().erase(chave_);
        t_.apagar();
    }
    GuardaDoTemp(const GuardaDoTemp&) = delete;
    GuardaDoTemp& operator=(const GuardaDoTemp&) = delete;
    bool dono() const { return t_.dono(); }
    int erro() const { return t_.erro(); }
    // This thread holds the guard of `temp` already.
    static bool minha(const fs::path& temp) { return guardas_desta_thread().count(temp.lexically_normal().string()) > 0; }

private:
    std::string chave_;
    trava::Trava t_;
};

std::string nome_do_job(const std::string& sistema, const std::string& file) { return sistema + "/" + file; }


using texto::dobrar;


void apagar_caminho(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) {
        fs::remove_all(p, ec);
    } else {
        fs::remove(p, ec);
    }
}

// The files of a download to `alvo`: the file, its partial file, a segmented download's map of
// the parts that arrived ("<partial>.json") and the temporary that map is written through.
std::vector<fs::path> arquivos_do_download(const fs::path& alvo) {
    const fs::path parcial = downloader::caminho_parcial(alvo);
    const fs::path mapa = downloader::estado_do_parcial(parcial);
    return {alvo, parcial, mapa, download_paralelo::detail::caminho_temporario(mapa)};
}

// The files a job has in its TEMP folder: one list, read by the discard, the stale sweep and
// "Limpar cache" alike. Its download's files (`arquivos_do_download`, when `temp_path` is
// recorded), a PS3 disc image opened beside the extraction folder, the extraction folder and
// the lockfile.
struct ArquivosDoJob {
    std::vector<fs::path> soltos;
    std::optional<fs::path> pasta;
    std::optional<fs::path> lock;
};

ArquivosDoJob arquivos_do_job(const fs::path& temp, const std::string& file, const std::string& temp_path) {
    ArquivosDoJob r;
    if (!temp_path.empty()) r.soltos = arquivos_do_download(fs::path(temp_path));
    if (auto trabalho = detail::pasta_de_trabalho(temp, file)) {
        r.pasta = *trabalho;
        r.soltos.push_back(detail::ao_lado(*trabalho, " (disco)"));
    }
    try {
        r.lock = detail::caminho_do_lockfile(temp, file);
    } catch (...) {
    }
    return r;
}

// The claim of a job's lockfile, and why it was not taken.
struct Tomada {
    Segura segura = Segura::falhou;
    int erro = 0;       // for `falhou`: errno
    fs::path entrada;   // for `falhou`: the entry that refused it
};

// Takes the lockfile `lock` in `temp` for this process: its lock held from here to the end
// of the job, and the owner's id written in it. The lock is taken wherever the TEMP folder
// takes writes: a TEMP folder that "Limpar cache" removed a moment ago is made again, and an
// entry at the lockfile's name that cannot be the lock file is replaced (trava.hpp).
// `falhou` only when the folder refuses the file (read-only, full, another user's), or when
// TEMP leads out of its console folder. The hold is recorded in the store (see `Registro`)
// before the TEMP folder's guard goes. `de_outro` also when a live holder keeps the claim by
// its records while the lockfile lost its name (the file just taken is deleted again), unless
// `so_o_nome`: this process takes the name of its own claim back, which the holders it gave a
// copy to (a game's watcher) share.
Tomada tomar_lockfile(const fs::path& temp, const fs::path& lock, bool so_o_nome = false) {
    // An empty TEMP may be removed by "Limpar cache" between its making and the lockfile's
    // (each time once a whole clearing ran in between); once the lockfile is in it, it stays.
    constexpr int TENTATIVAS = 2000;
    try {
        for (int i = 0;; ++i) {
            // TEMP must lead into the console folder; an entry at the lockfile's own name
            // is the lock protocol's to replace.
            try {
                paths::conferir_dentro_real(temp.parent_path(), temp / ".");
            } catch (const paths::CaminhoInseguro&) {
                // The look races with a clearing that removes an empty TEMP and a runner that
                // makes it again: a TEMP that is a folder of its own by now is looked at again,
                // a missing one is made; only a link or another entry there is refused.
                std::error_code ec;
                const auto st = fs::symlink_status(temp, ec);
                if (i + 1 >= TENTATIVAS || (fs::exists(st) && !fs::is_directory(st))) throw;
                if (!fs::exists(st)) fs::create_directories(temp, ec);
                continue;
            }
            Segura r = Segura::sim;
            int erro = 0;
            fs::path entrada = lock;
            const bool ja_segurada = segurada(lock);
            auto tomar = [&] {
                r = segurar(lock, 0644, true);
                erro = errno;
                if (r != Segura::sim || ja_segurada) return;
                if (!so_o_nome && dono_registrado(lock) == Dono::outro_processo) {
                    paths::log(TAG, lock.string() + ": lockfile sem nome de um dono vivo; o novo é apagado");
                    largar(lock, true, false);
                    r = Segura::de_outro;
                    return;
                }
                // Written while the guard is held: guard, then store, as everywhere.
                if (const auto k = chave_segurada(lock)) registrar_dono(lock, trava::minha_identidade(), *k);
            };
            if (!ja_segurada && !GuardaDoTemp::minha(temp)) {
                GuardaDoTemp guarda(temp);
                if (guarda.dono()) {
                    tomar();
                } else {
                    // An entry at the guard's name that refused (another user's file that
                    // may not be written) is what the player is told about, not the lockfile
                    // behind it; a folder that refuses any new file refuses the lockfile too.
                    r = Segura::falhou;
                    erro = guarda.erro();
                    struct stat st{};
                    if (::lstat((temp / GUARDA_DO_TEMP).c_str(), &st) == 0) entrada = temp / GUARDA_DO_TEMP;
                }
            } else {
                tomar();
            }
            if (r == Segura::sim) {
                if (!escrever_pid(lock))
                    paths::log(TAG, "pid não gravado no lockfile: " + lock.string() + ": " + std::strerror(errno));
                return {r, 0, {}};
            }
            if (r == Segura::de_outro) return {r, 0, {}};
            if (erro != ENOENT || i + 1 >= TENTATIVAS) {
                // A TEMP that is not there (and cannot be made) or is no folder is what is
                // in the way, not the lockfile.
                if (erro == ENOENT || erro == ENOTDIR) entrada = temp;
                return {Segura::falhou, erro, entrada};
            }
            std::error_code ec;
            fs::create_directories(temp, ec);
        }
    } catch (const paths::CaminhoInseguro& e) {
        paths::log(TAG, std::string("lockfile não foi tomado: ") + e.what());
        return {Segura::falhou, ELOOP, temp};
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("lockfile não foi tomado: ") + e.what());
        return {Segura::falhou, EIO, temp};
    }
}

// The end of the job's claim: its lockfile deleted while still held, then let go.
void largar_lockfile(const fs::path& temp, const std::string& file) {
    try {
        largar(detail::caminho_do_lockfile(temp, file), true);
    } catch (...) {
    }
}

// An owner notices that its lockfile no longer has a name (something outside the program
// deleted it, or the whole TEMP folder) and makes it again under its lock, with its id, for
// whoever looks at the lockfile alone. The claim never depended on the name meanwhile: its
// records say who holds it (`Registro`). Called by every operation of the owner and every
// look at a job.
void renomear_perdidas() {
    std::vector<std::pair<Chave, fs::path>> perdidas;
    {
        std::lock_guard trancado(mutex_das_posses());
        for (const auto& [k, p] : posses())
            if (p.de_job && !com_nome(p)) perdidas.emplace_back(k, p.arquivo);
    }
    for (const auto& [chave, lock] : perdidas) {
        const Tomada t = tomar_lockfile(lock.parent_path(), lock, true);
        if (t.segura != Segura::sim) {
            paths::log(TAG, lock.string() + ": lockfile apagado por fora e não refeito" +
                                (t.segura == Segura::de_outro ? std::string(" (outro processo o tomou)")
                                                              : ": " + std::string(std::strerror(t.erro))));
            continue;
        }
        paths::log(TAG, lock.string() + ": lockfile apagado por fora enquanto o job era deste processo; feito de novo");
        // Only the hold that lost its name goes: the new one may have lost its own already.
        std::lock_guard trancado(mutex_das_posses());
        posses().erase(chave);
    }
}

// Who owns the work of the lockfile `lock`: this process when it holds it; another process
// when one holds it; otherwise whoever its records name while that process runs with the file
// it locked open (the lockfile lost its name); nobody otherwise. Never a bare process id.
Dono dono_do_lockfile(const fs::path& lock) {
    renomear_perdidas();
    if (segurada(lock)) return Dono::este_processo;
    if (trava::ocupada(lock)) return Dono::outro_processo;
    // A lockfile that is not there may have lost its name under a live holder: without all
    // the records, that holder cannot be ruled out, and the job is kept as another's.
    struct stat st{};
    const bool ausente = ::lstat(lock.c_str(), &st) != 0;
    return dono_registrado(lock, ausente ? std::optional<Dono>(Dono::outro_processo) : std::nullopt);
}

bool tem_arquivo_dentro(const fs::path& pasta) {
    try {
        for (const auto& p : paths::varrer(pasta, false)) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(p, ec))) return true;
        }
    } catch (...) {
        return true;
    }
    return false;
}

// A path written without "." and "..", and without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// `p` lies strictly inside `base` (both already normal); the base itself is not inside.
bool dentro_de(const fs::path& p, const fs::path& base) { return paths::dentro(p, base, true); }

// `p` with its folder's links resolved, when that folder is `base` (resolved) or lies
// inside it; none for anything else. `p` itself may be a link (it is deleted, not followed).
std::optional<fs::path> resolvido_dentro(const fs::path& base, const fs::path& p) {
    std::error_code ec;
    const fs::path base_real = normal(fs::weakly_canonical(base, ec));
    if (ec) return std::nullopt;
    const fs::path absoluto = normal(fs::absolute(p, ec));
    if (ec) return std::nullopt;
    const fs::path nome = absoluto.filename();
    if (nome.empty() || nome == "." || nome == "..") return std::nullopt;
    const fs::path pai_real = normal(fs::weakly_canonical(absoluto.parent_path(), ec));
    if (ec || !(pai_real == base_real || dentro_de(pai_real, base_real))) return std::nullopt;
    return pai_real / nome;
}

// Deletes a path read from the store only when it lies strictly inside the system's TEMP
// folder once links are resolved; anything else is logged and left alone.
void apagar_do_temp(const fs::path& temp, const fs::path& p) {
    const auto real = resolvido_dentro(temp, p);
    if (!real) {
        paths::log(TAG, "caminho fora da pasta TEMP não foi apagado: " + p.string());
        return;
    }
    apagar_caminho(*real);
}

// Deletes a work folder of TEMP whose owner was judged gone. The owner file's lock is taken
// first: an owner that took the folder meanwhile keeps it (false), and one that comes later
// finds its owner file gone with the folder. An owner file nobody can lock (not a file)
// holds nothing back.
bool apagar_pasta_sem_dono(const fs::path& pasta) {
    const fs::path arquivo = pasta / importar::ARQUIVO_DONO;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(arquivo, ec)) ||
        !fs::is_regular_file(fs::symlink_status(arquivo, ec))) {
        apagar_caminho(pasta);
        return true;
    }
    trava::Trava dono(arquivo, 0644);
    if (!dono.tentar()) {
        if (dono.erro() == 0) return false;
        apagar_caminho(pasta);
        return true;
    }
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
        if (it->path().filename() != importar::ARQUIVO_DONO) apagar_caminho(it->path());
    dono.apagar();
    fs::remove(pasta, ec);
    return true;
}

// Step 1 of the sweep: empty work areas of an older import, directly in the ROM folder.
void varrer_importacoes_antigas() {
    try {
        const fs::path roms = paths::roms_dir();
        std::error_code ec;
        for (fs::directory_iterator it(roms, ec), fim; !ec && it != fim; it.increment(ec)) {
            const auto& p = it->path();
            if (dobrar(p.filename().string()).rfind("_importar_", 0) != 0) continue;
            std::error_code ec2;
            if (!fs::is_directory(fs::symlink_status(p, ec2))) continue;
            if (!tem_arquivo_dentro(p)) fs::remove_all(p, ec2);
        }
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("varredura das importações antigas interrompida: ") + e.what());
    } catch (...) {
        paths::log(TAG, "varredura das importações antigas interrompida");
    }
}

// Step 4.1: import areas left by dead importers and the work folders of older versions.
void varrer_areas(const fs::path& temp) {
    try {
        const std::string prefixo = importar::PREFIXO_AREA;
        for (fs::directory_iterator it(temp); it != fs::directory_iterator(); ++it) {
            const fs::path p = it->path();
            if (!it->is_directory() || it->is_symlink()) continue;
            const std::string nome = p.filename().string();
            std::error_code ec;
            if (nome == "_importar" || nome == "_membros") {
                fs::remove_all(p, ec);
                continue;
            }
            if (nome.rfind(prefixo, 0) != 0) continue;
            if (dono_vivo(p)) continue;
            const std::int64_t dono = detail::ler_pid(p / importar::ARQUIVO_DONO);
            if (dono <= 0) {
                const auto quando = fs::last_write_time(p);
                if (fs::file_time_type::clock::now() - quando < IDADE_MINIMA_DA_AREA) continue;
            }
            apagar_pasta_sem_dono(p);
        }
    } catch (const std::exception& e) {
        // an error while examining the areas ends this step for this TEMP folder
        paths::log(TAG, temp.string() + ": varredura das áreas interrompida: " + e.what());
    } catch (...) {
        paths::log(TAG, temp.string() + ": varredura das áreas interrompida");
    }
}

// Step 4 for one system folder: import areas, partial files nobody keeps, dead lockfiles.
void varrer_temp(const fs::path& sistema_dir, const std::set<std::string>& protegidos,
                 const std::set<std::string>& sistemas_vivos, const std::set<std::string>& locks_de_vivos) {
    std::error_code ec;
    if (!fs::is_directory(sistema_dir, ec)) return;  // a console folder may be a link
    const fs::path temp = sistema_dir / "TEMP";
    if (!fs::is_directory(fs::symlink_status(temp, ec))) return;
    // From the look at the lockfiles to the last delete, no job is claimed here.
    GuardaDoTemp guarda(temp);
    if (!guarda.dono() && guarda.erro() == ENOENT) return;

    varrer_areas(temp);

    // Lockfiles first read, so a live owner's partial files are known.
    std::vector<fs::path> partes;
    std::vector<fs::path> locks;
    bool dono_vivo = sistemas_vivos.count(sistema_dir.filename().string()) > 0;
    for (fs::directory_iterator t(temp); t != fs::directory_iterator(); ++t) {
        std::error_code e2;
        if (!fs::is_regular_file(t->symlink_status(e2))) continue;
        const std::string nome = t->path().filename().string();
        if (nome.ends_with(".part")) partes.push_back(t->path());
        if (nome.ends_with(LOCK_SUFFIX)) locks.push_back(t->path());
    }
    // A claim whose lockfile lost its name lives while its recorded holder runs.
    const std::set<fs::path> registrados = locks_registrados_vivos(sistema_dir.filename().string(), temp);
    if (!registrados.empty()) dono_vivo = true;
    std::vector<fs::path> locks_mortos;
    for (const auto& l : locks) {
        if (trava::ocupada(l)) {
            dono_vivo = true;
        } else if (!locks_de_vivos.count(normal(l).string()) && !registrados.count(l)) {
            // One a job judged live names is that job's name, taken back by its owner.
            locks_mortos.push_back(l);
        }
    }
    // 4.2 Partial files nobody keeps. While a live job of this console downloads, its
    // partial file cannot be told from the others by name (it is named after the download
    // address), so they all wait for a later sweep.
    if (!dono_vivo) {
        for (const auto& p : partes) {
            if (protegidos.count(dobrar(normal(p).string()))) continue;
            std::error_code e2;
            fs::remove(p, e2);
        }
    }
    // 4.3 Lockfiles whose owner is not alive: deleted only once this sweep holds their lock,
    // so a runner that took one since the look above keeps it.
    for (const auto& l : locks_mortos) trava::apagar_se_livre(l);
}

}  // namespace

namespace detail {

fs::path caminho_do_lockfile(const fs::path& temp, const std::string& file) {
    std::string nome = file;
    for (auto& c : nome) {
        if (c == '/' || c == '\\') c = '_';
    }
    return paths::juntar_seguro(temp, trava::nome_de_trava(nome, LOCK_SUFFIX));
}

fs::path ao_lado(const fs::path& base, std::string_view sufixo) {
    return base.parent_path() / trava::nome_de_trava(base.filename().string(), sufixo);
}

std::optional<fs::path> pasta_de_trabalho(const fs::path& temp, const std::string& file) {
    std::string nome = paths::radical(file);
    if (texto::termina_com_ascii(nome, ".7z")) {
        nome.resize(nome.size() - 3);
    }
    try {
        return paths::juntar_seguro(temp, nome);
    } catch (...) {
        return std::nullopt;
    }
}

std::int64_t pid_do_texto(const std::string& texto) {
    const std::string t = texto::aparar_ascii(texto);
    std::int64_t pid = 0;
    const auto [fim, erro] = std::from_chars(t.data(), t.data() + t.size(), pid);
    if (erro != std::errc() || fim != t.data() + t.size()) return 0;
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
    return pid;
}

std::int64_t ler_pid(const fs::path& arquivo) {
    // Never blocks: a FIFO at the name would wait for a writer.
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st{};
    std::string texto(64, '\0');
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do {
            n = ::read(fd, texto.data(), texto.size());
        } while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0) return 0;
    texto.resize(static_cast<std::size_t>(n));
    return pid_do_texto(texto);
}

bool pid_alive(std::int64_t pid) {
    // A pid must fit a process id before anything is asked about it: a value that would
    // wrap (or -1, which names every process) never reaches the platform.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return plataforma::processo_vivo(pid);
}

std::string causa_da_trava(const fs::path& entrada, int erro) {
    std::string chave;
    switch (erro) {
        case EROFS:
            chave = "lock.read_only";
            break;
        case EACCES:
        case EPERM:
            chave = "lock.permission";
            break;
        case ENOSPC:
        case EDQUOT:
            chave = "lock.full";
            break;
        case ENOENT:
        case ENODEV:
            chave = "lock.missing";
            break;
        case EISDIR:
        case ENOTDIR:
        case ELOOP:
        case EEXIST:
        case ENXIO:
        case ETXTBSY:
        case ENAMETOOLONG:
            chave = "lock.in_the_way";
            break;
        case EAGAIN:
        case EBUSY:
            chave = "lock.busy";
            break;
        case EIO:
            chave = "lock.io";
            break;
        default:
            chave = "lock.other";
            break;
    }
    return i18n::t(chave, {{"entrada", entrada.string()}, {"codigo", erro}});
}

bool discard(const std::string& sistema, const std::string& file) {
    const fs::path temp = paths::temp_dir(sistema);
    std::optional<db::Download> row;
    // Whatever happens below, the job ends here for this process: its hold goes with it (on
    // a failure too, the lockfile deleted first).
    struct Largar {
        const fs::path& temp;
        const std::string& file;
        bool ativo = false;
        ~Largar() {
            if (ativo) largar_lockfile(temp, file);
        }
    } largar{temp, file};
    if (const auto antes = db::get_download(sistema, file); antes && dono(*antes) == Dono::outro_processo) {
        paths::log(TAG, nome_do_job(sistema, file) + ": job do processo " + std::to_string(antes->pid.value_or(0)) +
                            ", que está vivo; nada foi descartado");
        return false;
    }
    // This process holds the job's lockfile while the files go, and the row names it as a
    // live job meanwhile (a missing one is made for the moment), so a runner that begins the
    // game meanwhile is refused instead of downloading into files that are being deleted: a
    // ready, failed or suspended row would let it in. The lock is taken outside any store
    // transaction (it may wait for the TEMP's guard, whose holder writes the store). A kill
    // here leaves a row of a dead process, which the next sweep discards.
    const Tomada tomada = tomar_lockfile(temp, caminho_do_lockfile(temp, file));
    if (tomada.segura == Segura::de_outro) {
        paths::log(TAG, nome_do_job(sistema, file) + ": lockfile preso por outro processo; nada foi descartado");
        return false;
    }
    // A lockfile the folder refuses (read-only) is held by nobody either: the discard goes
    // on, and what it cannot delete stays.
    if (tomada.segura == Segura::falhou)
        paths::log(TAG, nome_do_job(sistema, file) + ": lockfile não tomado (" + std::strerror(tomada.erro) + ")");
    largar.ativo = true;
    {
        db::Transacao tx(db::Transacao::Tipo::Imediata);
        row = db::get_download(sistema, file);
        if (!row || row->pid != meu_pid() || !em_curso(*row))
            db::upsert_download(sistema, file, {{"pid", meu_pid()}, {"state", std::string(db::STATE_PENDING)}});
        tx.commit();
    }
    if (row && row->temp_path && !row->temp_path->empty()) {
        const ArquivosDoJob arquivos = arquivos_do_job(temp, file, *row->temp_path);
        for (const auto& p : arquivos.soltos) apagar_do_temp(temp, p);
        if (arquivos.pasta) apagar_do_temp(temp, *arquivos.pasta);
    }
    // The row goes while the lockfile is still held (nobody begins the game meanwhile), then
    // the lockfile, deleted while held: a kill between the two leaves a lockfile with a dead
    // owner's id and no row, which the next sweep deletes.
    db::executar("DELETE FROM downloads WHERE system = ? AND file = ? AND pid = ?", {sistema, file, meu_pid()});
    largar.ativo = false;
    largar_lockfile(temp, file);
    return true;
}

}  // namespace detail

JobOcupado::JobOcupado(std::int64_t dono)
    : Erro("Este jogo já está sendo baixado em outra janela do TAVIX. Espere o download terminar e abra o jogo "
           "de novo."),
      dono(dono) {}

JobSemTrava::JobSemTrava(const fs::path& entrada, int erro)
    : Erro(i18n::t("job.no_lock", {{"causa", detail::causa_da_trava(entrada, erro)}})),
      entrada(entrada),
      erro(erro),
      causa_(detail::causa_da_trava(entrada, erro)) {}

namespace {

// Takes the lockfile `lock` in `temp` for this process, or raises: JobOcupado when another
// process holds it, JobSemTrava when the folder refuses it. `nome` names the job in the log.
void reivindicar_em(const fs::path& temp, const fs::path& lock, const std::string& nome,
                    std::int64_t dono_lido) {
    const Tomada tomada = tomar_lockfile(temp, lock);
    if (tomada.segura == Segura::de_outro) {
        paths::log(TAG, nome + ": lockfile preso por outro processo; não foi começado");
        throw JobOcupado(dono_lido);
    }
    if (tomada.segura == Segura::falhou) {
        paths::log(TAG, nome + ": lockfile não tomado (" + tomada.entrada.string() + ": " +
                            std::strerror(tomada.erro) + "); não foi começado");
        throw JobSemTrava(tomada.entrada, tomada.erro);
    }
}

}  // namespace

Dono dono(const db::Download& row) {
    const auto lock = lockfile_de(row.system, row.file);
    if (!lock) return Dono::ninguem;
    return dono_do_lockfile(*lock);
}

Dono dono(const std::string& sistema, const std::string& file) {
    if (const auto row = db::get_download(sistema, file)) return dono(*row);
    const auto lock = lockfile_de(sistema, file);
    return lock ? dono_do_lockfile(*lock) : Dono::ninguem;
}

void reivindicar(const std::string& sistema, const std::string& file) {
    const fs::path temp = paths::temp_dir(sistema);
    const auto row = db::get_download(sistema, file);
    // Without a row, only the claim itself (under the TEMP folder's guard) tells: a sweep that
    // holds a dead lockfile for the moment of its delete is no owner.
    const fs::path lock = detail::caminho_do_lockfile(temp, file);
    switch (row ? dono(*row) : (segurada(lock) ? Dono::este_processo : Dono::ninguem)) {
        case Dono::este_processo:
            return;
        case Dono::outro_processo:
            paths::log(TAG, nome_do_job(sistema, file) + ": já é do processo " +
                                std::to_string(row ? row->pid.value_or(0) : 0) + ", que está vivo; não foi tomado");
            throw JobOcupado(row ? row->pid.value_or(0) : 0);
        case Dono::ninguem:
            break;
    }
    reivindicar_em(temp, lock, nome_do_job(sistema, file), row ? row->pid.value_or(0) : 0);
}

void reivindicar_na_pasta(const fs::path& temp, const std::string& nome) {
    const fs::path lock = detail::caminho_do_lockfile(temp, nome);
    if (segurada(lock)) return;
    reivindicar_em(temp, lock, (temp / nome).string(), 0);
}

void largar_na_pasta(const fs::path& temp, const std::string& nome) {
    try {
        largar(detail::caminho_do_lockfile(temp, nome), true);
    } catch (...) {
    }
}

void largar(const std::string& sistema, const std::string& file) {
    if (const auto lock = lockfile_de(sistema, file)) largar(*lock, true);
}

int descritor_da_reivindicacao(const std::string& sistema, const std::string& file) {
    const auto lock = lockfile_de(sistema, file);
    if (!lock) return -1;
    std::lock_guard trancado(mutex_das_posses());
    const auto k = chave_do_nome(*lock);
    const auto it = k ? posses().find(*k) : posses().end();
    return it != posses().end() && com_nome(it->second) ? it->second.trava->descritor() : -1;
}

void begin(const std::string& sistema, const std::string& file, std::int64_t bytes_total,
           const std::optional<std::string>& md5) {
    // The lockfile is held before the row names this process, so nobody ever sees the begun
    // job without its owner's lock and takes it for a dead one; with it held, no other
    // process owns the job, and of two runners started for one game only one gets here.
    reivindicar(sistema, file);
    db::upsert_download(sistema, file,
                        {{"state", std::string(db::STATE_PENDING)},
                         {"pid", meu_pid()},
                         {"bytes_done", std::int64_t{0}},
                         {"bytes_total", bytes_total},
                         {"md5", md5 ? db::Valor(*md5) : db::Valor()},
                         {"error", db::Valor()}});

    telemetria::Campos campos = telemetria::Campos::object();
    campos["system"] = sistema;
    campos["game_key"] = file;
    campos["file_name"] = file;
    campos["size_total"] = bytes_total;
    campos["started_at"] = agora();
    telemetria::registrar_download("started", campos);
}

void set_state(const std::string& sistema, const std::string& file, const std::string& state,
               const std::map<std::string, db::Valor>& colunas) {
    renomear_perdidas();
    std::map<std::string, db::Valor> tudo = colunas;
    tudo["state"] = state;
    tudo["pid"] = meu_pid();
    db::upsert_download(sistema, file, tudo);
}

void progress(const std::string& sistema, const std::string& file, std::int64_t bytes_done,
              std::int64_t bytes_total) {
    renomear_perdidas();
    db::upsert_download(sistema, file, {{"bytes_done", bytes_done}, {"bytes_total", bytes_total}});
}

void finish_ready(const std::string& sistema, const std::string& file,
                  const std::optional<fs::path>& real_path, std::int64_t disk_size) {
    renomear_perdidas();
    const auto row = db::get_download(sistema, file);
    const std::int64_t total = row ? row->bytes_total : 0;
    std::int64_t feitos = row ? row->bytes_done : 0;
    if (feitos == 0) feitos = disk_size;

    telemetria::Campos campos = telemetria::Campos::object();
    campos["system"] = sistema;
    campos["game_key"] = file;
    campos["file_name"] = file;
    campos["size_total"] = total;
    campos["bytes_done"] = feitos;
    campos["finished_at"] = agora();
    telemetria::registrar_download("completed", campos);

    db::set_download_state(sistema, file, db::STATE_READY);
    if (const auto chave = prateleira::chave_do_catalogo(sistema, file)) {
        std::optional<std::string> texto;
        if (real_path) texto = real_path->string();
        db::set_game_installed(sistema, *chave, true, disk_size, texto);
    }
    // The claim stays: the game is played from TEMP and then shelved or discarded by this
    // process (`largar`, `cancel`), and nobody may clear it from TEMP meanwhile.
}

void suspend(const std::string& sistema, const std::string& file,
             const std::optional<fs::path>& parcial) {
    std::map<std::string, db::Valor> colunas{{"state", std::string(db::STATE_SUSPENDED)}};
    if (parcial) {
        const std::string texto = parcial->string();
        if (texto.size() > 5 && texto::minusculas_ascii(paths::sufixo(texto)) == ".part") {
            colunas["temp_path"] = texto.substr(0, texto.size() - 5);
        }
    }
    db::upsert_download(sistema, file, colunas);
    largar_lockfile(paths::temp_dir(sistema), file);
}

bool cancel(const std::string& sistema, const std::string& file) {
    const auto row = db::get_download(sistema, file);
    if (row && dono(*row) == Dono::outro_processo) {
        paths::log(TAG, nome_do_job(sistema, file) + ": cancelamento ignorado, o job é do processo " +
                            std::to_string(row->pid.value_or(0)));
        return false;
    }
    telemetria::Campos campos = telemetria::Campos::object();
    campos["system"] = sistema;
    campos["game_key"] = file;
    campos["file_name"] = file;
    campos["size_total"] = row ? row->bytes_total : 0;
    campos["bytes_done"] = row ? row->bytes_done : 0;
    campos["finished_at"] = agora();
    telemetria::registrar_download("cancelled", campos);
    return detail::discard(sistema, file);
}

std::optional<db::Linha> active_job(const std::string& sistema, const std::string& file) {
    const auto row = db::get_download(sistema, file);
    if (!row || !em_curso(*row)) return std::nullopt;
    if (dono(*row) != Dono::ninguem) return row->como_mapa();
    if (detail::discard(sistema, file)) return std::nullopt;
    // Another process began the job after the row was read.
    const auto atual = db::get_download(sistema, file);
    return atual ? std::optional<db::Linha>(atual->como_mapa()) : std::nullopt;
}

bool is_ready(const std::string& sistema, const std::string& file) {
    const auto row = db::get_download(sistema, file);
    return row && row->state == db::STATE_READY;
}

int cleanup_stale() {
    podar_registros();
    // 1. Empty work areas of an older import.
    varrer_importacoes_antigas();

    // 2. Partial files that suspended jobs keep for a later resume.
    std::set<std::string> protegidos;
    const auto linhas = db::stale_downloads();
    for (const auto& l : linhas) {
        if (l.state == db::STATE_SUSPENDED && l.temp_path && !l.temp_path->empty()) {
            for (const auto& p : arquivos_do_download(fs::path(*l.temp_path)))
                protegidos.insert(dobrar(normal(p).string()));
        }
    }

    // 3. Jobs whose owner is dead.
    int descartados = 0;
    for (const auto& l : linhas) {
        if (l.state == db::STATE_SUSPENDED) continue;
        if (dono(l) != Dono::ninguem) continue;
        if (detail::discard(l.system, l.file)) ++descartados;
    }

    // Systems with a job whose owner is alive: their partial files may be in transfer.
    std::set<std::string> sistemas_vivos;
    std::set<std::string> locks_de_vivos;
    for (const auto& l : db::stale_downloads()) {
        if (l.state == db::STATE_SUSPENDED || l.state == db::STATE_FAILED) continue;
        if (dono(l) == Dono::ninguem) continue;
        sistemas_vivos.insert(l.system);
        if (const auto lock = lockfile_de(l.system, l.file)) locks_de_vivos.insert(normal(*lock).string());
    }

    // 4. The TEMP folder of every system folder. One folder that fails is logged and the
    // sweep goes on with the next.
    std::error_code ec_roms;
    const fs::path roms = paths::roms_dir();
    for (fs::directory_iterator it(roms, ec_roms), fim; !ec_roms && it != fim; it.increment(ec_roms)) {
        try {
            varrer_temp(it->path(), protegidos, sistemas_vivos, locks_de_vivos);
        } catch (const std::exception& e) {
            paths::log(TAG, it->path().string() + ": varredura do TEMP interrompida: " + e.what());
        } catch (...) {
            paths::log(TAG, it->path().string() + ": varredura do TEMP interrompida");
        }
    }
    return descartados;
}

namespace {

std::string coluna_texto(const db::Linha& linha, const char* nome) {
    const auto it = linha.find(nome);
    if (it == linha.end()) return {};
    if (const auto* t = std::get_if<std::string>(&it->second)) return *t;
    return {};
}

// A path in its compared form: absolute, normal, without a trailing separator, case kept.
std::string chave_de(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    return normal(a).string();
}

// Whether `p` is `base` or lies inside it (both in compared form).
bool igual_ou_dentro(const std::string& p, const std::string& base) {
    if (p == base) return true;
    return dentro_de(fs::path(p), fs::path(base));
}

struct Guarda {
    std::set<std::string> exatos;   // entries of the TEMP folder kept as they are
    std::vector<std::string> raizes;  // folders kept with everything inside
    bool soltos = false;            // a live job downloads to a name not recorded yet

    bool guarda(const std::string& chave) const {
        if (exatos.count(chave)) return true;
        for (const auto& r : raizes)
            if (igual_ou_dentro(chave, r) || dentro_de(fs::path(r), fs::path(chave))) return true;
        return false;
    }
};

bool existe_sem_seguir(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Prefixes of the work folders that get an owner file once made.
bool area_de_trabalho(const std::string& nome) {
    for (const char* prefixo : {importar::PREFIXO_AREA, "_traducao-", "_membros-"}) {
        if (nome.rfind(prefixo, 0) == 0) return true;
    }
    return false;
}

int limpar_um_temp(const fs::path& pasta_sistema, const std::vector<std::string>& em_uso) {
    std::error_code ec;
    if (!fs::is_directory(pasta_sistema, ec)) return 0;
    const fs::path temp = pasta_sistema / "TEMP";
    if (!fs::is_directory(fs::symlink_status(temp, ec))) return 0;
    const std::string sistema = pasta_sistema.filename().string();
    const std::string temp_chave = chave_de(temp);
    // From the look at the live jobs to the last delete, no job is claimed here; a TEMP that
    // refuses the guard refuses every lockfile too.
    auto guarda_do_temp = std::make_unique<GuardaDoTemp>(temp);
    if (!guarda_do_temp->dono() && guarda_do_temp->erro() == ENOENT) return 0;
    auto listar = [&temp](std::vector<fs::path>& entradas) {
        std::error_code e;
        for (fs::directory_iterator it(temp, e), fim; !e && it != fim; it.increment(e))
            if (it->path().filename() != GUARDA_DO_TEMP) entradas.push_back(it->path());
    };

    Guarda guarda;
    for (const auto& u : em_uso)
        if (igual_ou_dentro(u, temp_chave) || dentro_de(fs::path(temp_chave), fs::path(u))) guarda.raizes.push_back(u);

    // Live lockfiles, whether or not a row goes with them (a collection download has none).
    // Names are never read back into a job's: each row's lockfile is named forward below, and
    // a live lockfile that no row names keeps every loose file no other job claims.
    std::vector<fs::path> entradas;
    listar(entradas);
    std::set<std::string> locks_vivos;
    for (const auto& p : entradas) {
        const std::string nome = p.filename().string();
        if (!nome.ends_with(LOCK_SUFFIX)) continue;
        std::error_code e2;
        if (!fs::is_regular_file(fs::symlink_status(p, e2))) continue;
        if (!trava::ocupada(p)) continue;
        locks_vivos.insert(chave_de(p));
        guarda.exatos.insert(chave_de(p));
    }
    // A claim whose lockfile lost its name is as live while its recorded holder runs.
    for (const auto& p : locks_registrados_vivos(sistema, temp)) {
        locks_vivos.insert(chave_de(p));
        guarda.exatos.insert(chave_de(p));
    }
    std::set<std::string> locks_de_linhas;
    // The collections' packages have no row: their names come from the brands, the same way.
    if (sistema == coletaneas::SISTEMA_DE_TRABALHO) {
        for (const auto& m : coletaneas::MARCAS) {
            for (const bool com_video : {false, true}) {
                const std::string pacote = coletaneas::nome_do_pacote(m.id, com_video);
                std::string lock;
                try {
                    lock = chave_de(detail::caminho_do_lockfile(temp, pacote));
                } catch (...) {
                    continue;
                }
                locks_de_linhas.insert(lock);
                if (!locks_vivos.count(lock)) continue;
                for (const fs::path& p : arquivos_do_download(temp / pacote)) guarda.exatos.insert(chave_de(p));
            }
        }
    }

    // The jobs of this console: live ones keep their files, the others lose theirs.
    struct Job {
        std::string file;
        std::vector<std::string> arquivos;
    };
    std::vector<Job> mortos;
    std::set<std::string> reclamados;  // files some job that is not live names
    for (const auto& linha : db::consultar("SELECT file, state, pid, temp_path FROM downloads WHERE system = ?",
                                           {sistema})) {
        const std::string file = coluna_texto(linha, "file");
        const std::string tp = coluna_texto(linha, "temp_path");
        const ArquivosDoJob arquivos = arquivos_do_job(temp, file, tp);
        std::vector<std::string> soltos;
        for (const auto& a : arquivos.soltos) soltos.push_back(chave_de(a));
        const std::optional<std::string> pasta =
            arquivos.pasta ? std::optional<std::string>(chave_de(*arquivos.pasta)) : std::nullopt;
        const std::optional<std::string> lock =
            arquivos.lock ? std::optional<std::string>(chave_de(*arquivos.lock)) : std::nullopt;
        if (lock) locks_de_linhas.insert(*lock);
        const auto row = db::get_download(sistema, file);
        // A job whose claim is held, at work or ready and played from TEMP, keeps its files.
        bool vivo = row && dono(*row) != Dono::ninguem;
        if (!vivo && lock && locks_vivos.count(*lock)) vivo = true;
        if (vivo) {
            for (const auto& a : soltos) guarda.exatos.insert(a);
            if (lock) guarda.exatos.insert(*lock);
            if (pasta) guarda.raizes.push_back(*pasta);
            if (tp.empty()) guarda.soltos = true;
            continue;
        }
        std::vector<std::string> todos = soltos;
        if (pasta) todos.push_back(*pasta);
        if (lock) todos.push_back(*lock);
        for (const auto& a : todos) reclamados.insert(a);
        mortos.push_back({file, std::move(todos)});
    }

    for (const auto& l : locks_vivos)
        if (!locks_de_linhas.count(l)) guarda.soltos = true;

    // Jobs whose files lie here go with them.
    for (const auto& j : mortos) {
        bool tem = false;
        for (const auto& a : j.arquivos) {
            if (!igual_ou_dentro(a, temp_chave) || a == temp_chave || guarda.guarda(a)) continue;
            if (existe_sem_seguir(fs::path(a))) tem = true;
        }
        if (!tem) continue;
        try {
            detail::discard(sistema, j.file);
        } catch (const std::exception& e) {
            paths::log(TAG, sistema + "/" + j.file + ": job não descartado: " + e.what());
        }
    }

    // Everything else in the folder.
    const std::vector<fs::path> iniciais = entradas;
    bool sobrou = false;
    entradas.clear();
    listar(entradas);
    for (const auto& p : entradas) {
        const std::string chave = chave_de(p);
        const std::string nome = p.filename().string();
        std::error_code e2;
        const auto st = fs::symlink_status(p, e2);
        bool fica = guarda.guarda(chave);
        if (!fica && fs::is_directory(st)) {
            // Work folders carry their owner: an import area, a translation being applied, a
            // members' install. One being set up has no owner file for a moment.
            const std::int64_t dono = detail::ler_pid(p / importar::ARQUIVO_DONO);
            if (dono_vivo(p)) {
                fica = true;
            } else if (dono > 0) {
                fica = false;
            } else if (area_de_trabalho(nome)) {
                const auto quando = fs::last_write_time(p, e2);
                fica = !e2 && fs::file_time_type::clock::now() - quando < IDADE_MINIMA_DA_AREA;
            }
        }
        if (!fica && guarda.soltos && !fs::is_directory(st) && !nome.ends_with(LOCK_SUFFIX) && !reclamados.count(chave))
            fica = true;
        if (fica) {
            sobrou = true;
            continue;
        }
        // Work folders go under their owner file's lock, lockfiles only once this process
        // holds them: an owner that took either since the look above keeps it.
        if (fs::is_directory(st)) {
            apagar_pasta_sem_dono(p);
        } else if (nome.ends_with(LOCK_SUFFIX)) {
            trava::apagar_se_livre(p);
        } else {
            apagar_caminho(p);
        }
        if (existe_sem_seguir(p)) sobrou = true;
    }
    int removidos = 0;
    for (const auto& p : iniciais)
        if (!existe_sem_seguir(p)) ++removidos;
    if (!sobrou) {
        guarda_do_temp.reset();
        std::error_code e3;
        fs::remove(temp, e3);
    }

    // Installed games whose real path lay in the cleared folder are installed no more.
    for (const auto& jogo : db::games_for_system(sistema)) {
        if (!jogo.installed || !jogo.real_path || jogo.real_path->empty()) continue;
        const std::string real = chave_de(fs::path(*jogo.real_path));
        if (!dentro_de(fs::path(real), fs::path(temp_chave)) || guarda.guarda(real)) continue;
        if (existe_sem_seguir(fs::path(real))) continue;
        db::set_game_installed(sistema, jogo.file, false, 0, std::nullopt);
        try {
            fakeroms::ensure_fake_rom(pasta_sistema, sistema, jogo.file);
        } catch (const std::exception& e) {
            paths::log(TAG, sistema + "/" + jogo.file + ": fake ROM não refeito: " + e.what());
        }
    }
    return removidos;
}

}  // namespace

int limpar_temp(const std::vector<fs::path>& em_uso) {
    podar_registros();
    std::vector<std::string> chaves;
    for (const auto& u : em_uso) chaves.push_back(chave_de(u));
    int removidos = 0;
    std::error_code ec;
    const fs::path roms = paths::roms_dir();
    std::set<std::string> conhecidos;
    try {
        conhecidos = detail::sistemas_conhecidos();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("consoles conhecidos ilegíveis: ") + e.what());
    }
    std::vector<fs::path> pastas;
    for (fs::directory_iterator it(roms, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        bool conhecido = false;
        try {
            conhecido = detail::console_conhecido(nome, conhecidos);
        } catch (...) {
        }
        if (conhecido) {
            pastas.push_back(it->path());
        } else {
            std::error_code e2;
            if (fs::is_directory(it->path() / "TEMP", e2)) {
                paths::log(TAG, it->path().string() + ": não é pasta de console, o TEMP fica");
            }
        }
    }
    for (const auto& p : pastas) {
        try {
            removidos += limpar_um_temp(p, chaves);
        } catch (const std::exception& e) {
            paths::log(TAG, p.string() + ": limpeza do TEMP interrompida: " + e.what());
        } catch (...) {
            paths::log(TAG, p.string() + ": limpeza do TEMP interrompida");
        }
    }
    return removidos;
}

void marcar_dono(const fs::path& pasta) {
    const fs::path final = pasta / importar::ARQUIVO_DONO;
    std::error_code ec;
    const auto st = fs::symlink_status(final, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        throw fs::filesystem_error("dono", final, std::make_error_code(std::errc::file_exists));
    switch (segurar(final, 0644, false)) {
        case Segura::sim:
            break;
        case Segura::de_outro:
            throw fs::filesystem_error("dono", final, std::make_error_code(std::errc::device_or_resource_busy));
        case Segura::falhou:
            throw fs::filesystem_error("dono", final, std::make_error_code(std::errc::permission_denied));
    }
    if (!escrever_pid(final)) {
        const int erro = errno;
        soltar(final);
        throw fs::filesystem_error("dono", final, std::error_code(erro, std::generic_category()));
    }
}

bool dono_vivo(const fs::path& pasta) { return trava::ocupada(pasta / importar::ARQUIVO_DONO); }

std::optional<ReivindicacaoViva> reivindicacao_viva() {
    // Jobs with a row first: a ready one whose claim is held is a game played from TEMP.
    std::optional<ReivindicacaoViva> download;
    for (const auto& linha : db::consultar("SELECT system, file FROM downloads ORDER BY system, file")) {
        const std::string sistema = coluna_texto(linha, "system");
        const std::string file = coluna_texto(linha, "file");
        const auto row = db::get_download(sistema, file);
        if (!row || dono(*row) == Dono::ninguem) continue;
        if (row->state == db::STATE_READY) return ReivindicacaoViva{sistema + "/" + file, true};
        if (!download) download = ReivindicacaoViva{sistema + "/" + file, false};
    }
    if (download) return download;
    // Claims without a row (a collection's package, a job claimed before its row is written).
    std::error_code ec;
    const fs::path roms = paths::roms_dir();
    for (fs::directory_iterator it(roms, ec), fim; !ec && it != fim; it.increment(ec)) {
        const fs::path temp = it->path() / "TEMP";
        const std::string console = it->path().filename().string();
        std::error_code e2;
        if (!fs::is_directory(temp, e2)) continue;
        for (fs::directory_iterator t(temp, e2), f2; !e2 && t != f2; t.increment(e2)) {
            const std::string nome = t->path().filename().string();
            if (nome.ends_with(LOCK_SUFFIX) && trava::ocupada(t->path()))
                return ReivindicacaoViva{console + "/" + nome, false};
        }
    }
    for (const auto& [chave, reg] : registros(std::nullopt).lista) {
        if (trava::segura_o_arquivo(reg.quem, reg.arquivo.first, reg.arquivo.second))
            return ReivindicacaoViva{chave, false};
    }
    return std::nullopt;
}

void reivindicacao_tambem_de(const std::string& sistema, const std::string& file, std::int64_t pid) {
    try {
        const auto lock = lockfile_de(sistema, file);
        const auto k = lock ? chave_segurada(*lock) : std::nullopt;
        const auto quem = trava::identidade_de(pid);
        if (!k || !quem) return;
        if (registrar_dono(*lock, *quem, *k)) {
            paths::log(TAG, nome_do_job(sistema, file) + ": o processo " + std::to_string(pid) + " também é dono do job");
        } else {
            paths::log(TAG, nome_do_job(sistema, file) + ": falhou o registro do processo " + std::to_string(pid) +
                                " como dono do job; o lockfile ainda o guarda enquanto tiver nome");
        }
    } catch (const std::exception& e) {
        paths::log(TAG, nome_do_job(sistema, file) + ": segundo dono não registrado: " + e.what());
    }
}


namespace detail {

std::set<std::string> sistemas_conhecidos() {
    std::set<std::string> r;
    for (const auto& s : db::all_systems()) r.insert(s.name);
    for (const auto& s : db::systems_with_games()) r.insert(s);
    for (const auto& linha : db::consultar("SELECT DISTINCT system FROM downloads")) {
        const auto it = linha.find("system");
        if (it == linha.end()) continue;
        if (const auto* t = std::get_if<std::string>(&it->second)) r.insert(*t);
    }
    for (const auto& [categoria, sistema] : instalar_membros::por_nome()) r.insert(sistema);
    return r;
}

bool console_conhecido(const std::string& nome, const std::set<std::string>& conhecidos) {
    if (nome.empty() || nome == "." || nome == "..") return false;
    if (nome == coletaneas::SISTEMA_DE_TRABALHO || conhecidos.count(nome) || conhecidos.count(texto::minusculas(nome))) {
        return true;
    }
    return adocao::detail::extensoes_do_es(nome).has_value();
}

}  // namespace detail

namespace {

bool relativo_seguro(const std::string& nome) {
    if (nome.empty()) return false;
    try {
        paths::juntar_seguro("/c", nome);
        return true;
    } catch (const paths::CaminhoInseguro&) {
        return false;
    }
}

}  // namespace

bool console_seguro(const std::string& sistema) {
    return !sistema.empty() && sistema.find_first_of("/\\") == std::string::npos && relativo_seguro(sistema);
}

bool nome_no_console(const std::string& sistema, const std::string& file) {
    return console_seguro(sistema) && relativo_seguro(file) && relativo_seguro(fakeroms::fake_rom_name(sistema, file));
}

std::vector<fs::path> alvos_no_disco(const std::optional<std::string>& real_path,
                                     const fs::path& system_folder) {
    std::vector<fs::path> alvos;
    if (!real_path || real_path->empty()) return alvos;
    const fs::path base = normal(system_folder);
    const fs::path real = normal(fs::path(*real_path));
    // Nothing outside the system folder, and never the folder itself, is a target.
    if (!dentro_de(real, base)) return alvos;
    alvos.push_back(real);

    std::error_code ec;
    if (!fs::is_regular_file(real, ec) || texto::minusculas_ascii(paths::sufixo(real.string())) != ".m3u") {
        return alvos;
    }
    std::string texto;
    try {
        std::ifstream f(real, std::ios::binary);
        if (!f) return alvos;
        std::ostringstream ss;
        ss << f.rdbuf();
        texto = texto::aparar_ascii(ss.str());
    } catch (...) {
        return alvos;
    }
    if (texto.empty() || texto.rfind(std::string(fakeroms::FAKE_ROM_TEXT), 0) == 0) return alvos;
    const fs::path apontado = normal(fs::path(texto));
    if (!apontado.is_absolute() || !dentro_de(apontado, base)) return alvos;
    fs::path atual = apontado;
    while (atual.has_parent_path() && atual.parent_path() != atual) {
        if (atual.parent_path() == base) {
            if (atual != real && fs::exists(fs::symlink_status(atual, ec))) alvos.push_back(atual);
            break;
        }
        atual = atual.parent_path();
    }
    return alvos;
}

std::int64_t remover_instalado(const std::string& sistema, const std::string& file,
                               const std::optional<std::string>& real_path) {
    if (!console_seguro(sistema)) {
        paths::log(TAG, "console com nome inválido, nada foi apagado: " + sistema + "/" + file);
        throw ErroRemocao(i18n::frase("remocao.console_invalido", {{"console", sistema}}));
    }
    const bool nome_ok = nome_no_console(sistema, file);
    if (!nome_ok) paths::log(TAG, "nome fora da pasta do console ignorado: " + sistema + "/" + file);
    const fs::path sdir = paths::system_dir(sistema);
    std::optional<std::string> real = real_path;
    if (!real) {
        if (const auto jogo = db::get_game(sistema, file)) real = jogo->real_path;
    }

    std::int64_t liberados = 0;
    const fs::path base = normal(sdir);
    auto existe_sem_seguir = [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    };
    // A real path that is there but outside the console folder is never deleted, and the game
    // is not reported removed either.
    if (real && !real->empty()) {
        const fs::path lexico = normal(fs::path(*real));
        if (existe_sem_seguir(lexico) && (!dentro_de(lexico, base) || !resolvido_dentro(sdir, lexico))) {
            paths::log(TAG, "caminho fora da pasta do console não foi apagado: " + lexico.string());
            throw ErroRemocao(i18n::frase("remocao.fora_da_pasta", {{"caminho", lexico.string()}}));
        }
    }
    for (const auto& lexico : alvos_no_disco(real, sdir)) {
        if (!dentro_de(lexico, base)) continue;
        // Checked again once links are resolved: a folder link inside the console folder
        // must not lead the delete elsewhere.
        const auto resolvido = resolvido_dentro(sdir, lexico);
        if (!resolvido) {
            if (!existe_sem_seguir(lexico)) continue;
            paths::log(TAG, "caminho fora da pasta do console não foi apagado: " + lexico.string());
            throw ErroRemocao(i18n::frase("remocao.fora_da_pasta", {{"caminho", lexico.string()}}));
        }
        const fs::path& alvo = *resolvido;
        std::error_code ec;
        const auto st = fs::symlink_status(alvo, ec);
        if (ec || !fs::exists(st)) continue;
        std::int64_t n = 0;
        try {
            if (fs::is_directory(st)) {
                n = prateleira::tamanho_em_disco(alvo);
                fs::remove_all(alvo, ec);
            } else {
                n = fs::is_symlink(st) ? 0 : static_cast<std::int64_t>(paths::tamanho(alvo));
                fs::remove(alvo, ec);
            }
        } catch (const std::exception& e) {
            paths::log(TAG, alvo.string() + ": " + e.what());
        }
        if (existe_sem_seguir(alvo)) {
            const std::string motivo = ec ? ": " + ec.message() : std::string();
            paths::log(TAG, "não apagado: " + alvo.string() + motivo);
            // The system's text in Portuguese (as it always read), its cause in the player's
            // language on the screen.
            if (!ec) throw ErroRemocao(i18n::frase("remocao.nao_apagou", {{"caminho", alvo.string()}}));
            throw ErroRemocao(i18n::frase("remocao.nao_apagou_causa",
                                          {{"caminho", alvo.string()},
                                           {"causa", i18n::Frase{ec.message(), paths::causa(ec).na_lingua}}}));
        }
        liberados += n;
    }

    std::vector<std::string> nomes;
    if (real && !real->empty()) nomes.push_back(normal(fs::path(*real)).filename().string());
    if (nome_ok) nomes.push_back(file);
    std::set<std::string> vistos;
    for (const auto& nome : nomes) {
        if (nome.empty() || !vistos.insert(nome).second) continue;
        liberados += extras::apagar_do_jogo(sistema, nome);
    }

    db::set_game_installed(sistema, file, false);
    if (nome_ok) fakeroms::ensure_fake_rom(sdir, sistema, file);

    telemetria::Campos campos = telemetria::Campos::object();
    campos["system"] = sistema;
    campos["game_key"] = file;
    campos["bytes_done"] = liberados;
    telemetria::registrar("game_removed", campos);
    return liberados;
}

}  // namespace tavix::jobs
