#pragma once
// Game jobs: the `downloads` row of a game being fetched and installed, plus a lockfile
// "<storage file>.tavixjob" in the system's TEMP folder holding the owner's process id.
// A job whose owner is alive is never started again; a job whose owner died is discarded
// with its temporary files by whoever meets it first (`active_job`, `cleanup_stale`).
// A job is live while some process holds the lock of its lockfile (trava.hpp) and the job is
// not suspended or failed: the owner takes it in `reivindicar` or `begin` and keeps it while
// it downloads, and while the ready game is played from TEMP, until it is shelved (`largar`),
// suspended or discarded; the kernel lets it go when the owner dies, so a process id that
// another program took later never keeps a dead job alive. The row's `pid` and the
// lockfile's text name the owner. `begin` claims a job in one store write transaction, so of
// two runners started for one game only one gets it; no other process begins, cancels or
// discards a live job, and nothing clears its files from TEMP. Lockfiles follow trava.hpp's
// protocol: taken wherever TEMP takes writes, deleted only by a process holding them.
//
// Who owns a job is asked one way (`dono`), with one of three answers:
//
// | what the look finds | answer |
// |---|---|
// | this process holds the lockfile's lock (the file, by device and inode) | este_processo |
// | another open of the lockfile holds it | outro_processo |
// | the lockfile is unheld or missing, and a holder recorded for it runs with the file it locked still open | that holder's process |
// | the lockfile is missing and the records cannot be read or are not all there | outro_processo |
// | anything else (a dead owner's id in an unheld lockfile, a job not at work without a holder) | ninguem |
//
// The holders of a claim are recorded in the store (table `job_donos`) when they take it, and
// a game's watcher when it is given a copy of it (`reivindicacao_tambem_de`): each by its
// process id and start time (trava::Identidade) and the file it holds (device and inode).
// So a lockfile that lost its name (deleted from outside, or its whole TEMP folder) never
// ends a job whose owner lives, whatever it does meanwhile: downloading, paused, stalled,
// extracting, or played from TEMP by the runner or by the watcher that outlives it; and a
// process given a dead owner's id later is never its owner (another start time, and not that
// file open). The records of a claim go when its owner ends it (shelved, suspended,
// discarded), and those of holders that ended at the next sweep. An owner whose lockfile lost
// its name also makes it again at its next progress report, state change or look at a job.
// Records that cannot be read (another program's lock beyond the wait, a damaged store) or
// that are not all there (their table was of another shape: it is made again, and the loss
// noted for the rest of this boot) prove nobody: a look that finds a job's lockfile missing
// then answers `outro_processo`, and says so in the log, so the sweep and "Limpar cache" keep
// every such job (and a second runner is refused) until the records can tell again.
// A partial file is resumed only from a job its own owner suspended; whoever takes a job a
// dead owner left starts it from byte 0.
//
// A job's own files in TEMP are one list (the download, its partial file, a segmented
// download's map "<partial>.json" and that map's temporary, the extraction folder, a disc
// image opened beside it, the lockfile), read by the discard, the stale sweep and "Limpar
// cache" alike: none of a live job's files is ever deleted.
// Removing an installed game from the disk (`remover_instalado`) also lives here.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/erro.hpp"

namespace tavix::jobs {

namespace fs = std::filesystem;

inline constexpr const char* LOCK_SUFFIX = ".tavixjob";
inline constexpr const char* TAG = "JOBS";

// Who owns a job: the one answer every look at a job uses.
enum class Dono {
    ninguem,         // nobody holds its claim: a job at work is a dead owner's
    este_processo,   // this process holds its claim
    outro_processo,  // another live process holds it (or its lockfile was lost a moment ago)
};

// Another live process owns the job: raised by `begin`, with a message ready to show.
class JobOcupado : public Erro {
public:
    explicit JobOcupado(std::int64_t dono);
    std::int64_t dono;
};

// The job's lockfile cannot be made where TEMP is (a read-only or full disk, an entry in the
// way): the job is not begun. The message, in the player's language, names the entry and says
// what to do about the cause; `causa()` is that part alone, for other callers' sentences.
class JobSemTrava : public Erro {
public:
    JobSemTrava(const fs::path& entrada, int erro);
    const std::string& causa() const { return causa_; }
    fs::path entrada;
    int erro;

private:
    std::string causa_;
};

// Who owns the job of `row` now (see Dono). A job that is not at work (ready, suspended,
// failed) is owned only by a process holding its lockfile.
Dono dono(const db::Download& row);
// The same for a job known by its names: its row when it has one, else its lockfile alone.
Dono dono(const std::string& sistema, const std::string& file);

// Takes the job's claim for this process (its lockfile's lock, this process's id written in
// it) without writing the row: from here nobody else begins, finishes or discards the job.
// Raises JobOcupado when another live process holds it, JobSemTrava when the lockfile cannot
// be made. Already held by this process: nothing changes.
void reivindicar(const std::string& sistema, const std::string& file);
// Ends this process's claim on the job (the game was shelved): the lockfile is deleted while
// held and the lock let go; the row stays as it is. Without a claim here, an unheld lockfile
// is deleted and a held one left alone. Never raises.
void largar(const std::string& sistema, const std::string& file);
// The open lockfile through which this process holds the job's claim, or -1 when it holds
// none: a game's watcher keeps a copy of it open, so the claim lasts until the game's last
// process has ended, even when this process is killed first (the lock follows the open file,
// not the process). The descriptor stays this process's: never close it.
int descritor_da_reivindicacao(const std::string& sistema, const std::string& file);
// The same claim for a job without a row, named `nome` in the work folder `temp` (a
// collection package in its TEMP): one way to take a job's lock, under the TEMP folder's
// guard, making the folder again when it went. Raises JobOcupado or JobSemTrava.
void reivindicar_na_pasta(const fs::path& temp, const std::string& nome);
void largar_na_pasta(const fs::path& temp, const std::string& nome);
// The process `pid` (a game's watcher, started with a copy of this process's claim
// descriptor, `descritor_da_reivindicacao`) holds the job's claim too: the job stays its
// owner's while that process runs with the claim's file open, even once this process has
// ended and the lockfile lost its name. Without a claim here, nothing is recorded; a record
// the store refuses is logged as a failure. Never raises.
void reivindicacao_tambem_de(const std::string& sistema, const std::string& file, std::int64_t pid);

// A claim some process (this one included) holds in a TEMP folder of the games folder.
struct ReivindicacaoViva {
    std::string job;           // "<console>/<file>" (or "<console>/<lockfile>" without a row)
    bool jogo_aberto = false;  // a ready game played from TEMP, not a download
};
// The first claim found, a game played from TEMP before any download; none when no claim is
// held. A move of the games folder is refused meanwhile.
std::optional<ReivindicacaoViva> reivindicacao_viva();

// Starts (or restarts) the job: row set to pending and owned by this process (bytes_done 0,
// error cleared, temp_path kept), "download_started" event, lockfile written. Raises
// JobOcupado, with nothing written, when the job is live under another process, and
// JobSemTrava when its lockfile cannot be made: a job never goes on without its lock.
void begin(const std::string& sistema, const std::string& file, std::int64_t bytes_total = 0,
           const std::optional<std::string>& md5 = std::nullopt);
// State change by the owner: `state`, pid = this process, plus the given columns.
void set_state(const std::string& sistema, const std::string& file, const std::string& state,
               const std::map<std::string, db::Valor>& colunas = {});
// One store write per progress report.
void progress(const std::string& sistema, const std::string& file, std::int64_t bytes_done,
              std::int64_t bytes_total);
// The game is complete: "download_completed" event, state ready, the catalogue row marked
// installed (when the game has an exact catalogue key). The claim stays with this process
// until the game is shelved (`largar`) or discarded (`cancel`), or the process ends.
void finish_ready(const std::string& sistema, const std::string& file,
                  const std::optional<fs::path>& real_path, std::int64_t disk_size);
// The transfer was cut with the partial file kept for a later resume.
void suspend(const std::string& sistema, const std::string& file,
             const std::optional<fs::path>& parcial = std::nullopt);
// "download_cancelled" event, then the job is discarded with its files. A job live under
// another process is left alone (no event); answers whether the job went.
bool cancel(const std::string& sistema, const std::string& file);
// The job's row as a map when it is active and its owner is alive; none when there is no
// row, it is ready, failed or suspended, or its owner is dead (then it is discarded, unless
// another process began it meanwhile: its row is the answer).
std::optional<db::Linha> active_job(const std::string& sistema, const std::string& file);
bool is_ready(const std::string& sistema, const std::string& file);
// Sweeps what dead processes left behind; returns the number of job rows discarded. Each
// TEMP folder is swept under its guard, as "Limpar cache" is (see `limpar_temp`).
int cleanup_stale();

// Marks `pasta`, a work folder in a TEMP folder (an import area, a translation being
// applied, a members' install), as owned by this process: this process holds the lock of its
// owner file (importar::ARQUIVO_DONO) from here until it ends or the folder is gone, with its
// id written in it. "Limpar cache" and the stale sweep keep a folder whose owner is alive.
// Raises std::filesystem::filesystem_error (the owner file held by another process: busy).
void marcar_dono(const fs::path& pasta);
// Some process (this one included) holds the owner file of the work folder `pasta`.
bool dono_vivo(const fs::path& pasta);

// The settings page's "Limpar cache", after the stale sweep: empties the TEMP folder of
// every known console folder under the games folder (detail::console_conhecido; other
// folders there are not the system's), and removes a TEMP folder left empty. Live
// work keeps what it owns: a job whose lockfile (or row) names a live process keeps its
// lockfile, its download and partial file and its extraction folder (while such a job has
// no download path recorded yet, every loose file of that TEMP that no other job claims
// stays too); an import area whose owner is alive, or that has no owner yet and is younger
// than two minutes, stays; so does any folder whose owner file names a live process, and a
// translation's or members' install work folder without an owner yet that is younger than
// two minutes; and every path of `em_uso` (work folders of installs this process runs)
// stays with what is inside it. Everything else goes, suspended partial files
// included. Each job that is not live and whose files lay there is discarded with them (row
// and lockfile), and an installed game whose real path lay in a cleared TEMP is marked not
// installed, its fake ROM written back. Lockfiles go only once this process holds them, work
// folders under their owner file's lock, and each TEMP folder is cleared under its guard (a
// lock file of its own that a runner also holds while it claims a job there), so a job is
// either seen live or claimed after the clearing. Returns the number of entries removed from
// the TEMP folders. Runs on the caller's thread; every error is logged and skipped, nothing
// raises.
int limpar_temp(const std::vector<fs::path>& em_uso = {});

// A console and file name read from the store name a file strictly inside the console
// folder: the console is one plain folder name, and the file and its fake ROM name stay
// inside that folder. Checked on the names alone (rows written before the sync refused
// such names may hold "../../x.zip" or ".").
bool console_seguro(const std::string& sistema);
bool nome_no_console(const std::string& sistema, const std::string& file);

// Paths to delete when the game whose real path is `real_path` leaves `system_folder`.
// Only paths strictly inside the system folder are ever returned.
std::vector<fs::path> alvos_no_disco(const std::optional<std::string>& real_path,
                                     const fs::path& system_folder);
// A removal that would leave the console folder, or that left the game on the disk: the
// message names the path.
class ErroRemocao : public Erro {
public:
    using Erro::Erro;
};

// Deletes an installed game (and its Switch extras), marks it not installed, puts its fake
// ROM back and returns the bytes freed (only what was really deleted). A console name that
// is not one plain folder name raises ErroRemocao before anything; a file name that leaves
// the console folder is logged and no path is built from it (its extras and fake ROM are
// skipped), while the real path is deleted under the checks below. A real path that
// exists but lies outside the system folder (also once links are resolved: a link inside it
// is deleted as a link, never followed), or a target still there after the deletion, raises
// ErroRemocao before the row or the fake ROM change; a real path already gone is not an
// error. Store errors pass through.
std::int64_t remover_instalado(const std::string& sistema, const std::string& file,
                               const std::optional<std::string>& real_path = std::nullopt);

namespace detail {

// Lockfile of a job: TEMP folder / storage file with "/" and "\" turned into "_" + suffix; a
// name past the file-name limit is bounded (trava::nome_de_trava).
fs::path caminho_do_lockfile(const fs::path& temp, const std::string& file);
// A name the job makes beside `base` (its partial file, a disc image opened beside its work
// folder): base's name followed by `sufixo`, bounded as lockfile names are.
fs::path ao_lado(const fs::path& base, std::string_view sufixo);
// Work folder the runner extracts into: the storage file's name without its last suffix
// and without a further trailing ".7z". Empty when the name gives no usable folder.
std::optional<fs::path> pasta_de_trabalho(const fs::path& temp, const std::string& file);
// A process id read from text: trimmed decimal in the range of a process id, else 0.
std::int64_t pid_do_texto(const std::string& texto);
// The id held in a lockfile or owner file; 0 when empty, unreadable or out of range.
std::int64_t ler_pid(const fs::path& arquivo);
// False for 0, negative and out-of-range ids; otherwise the platform's liveness answer.
// Never the answer to whether an owner lives: an id can name another program by now.
bool pid_alive(std::int64_t pid);
// What a lock that could not be taken at `entrada` tells the player, in the player's
// language: the cause of `erro` and what to do about it, naming the entry.
std::string causa_da_trava(const fs::path& entrada, int erro);
// The end of every job that is not kept: files, lockfile and row. The row and the lockfile
// are first taken over by this process, so nobody begins the job while its files go; a job
// live under another process is left alone and the answer is false.
bool discard(const std::string& sistema, const std::string& file);
// A folder of the games folder that "Limpar cache" may empty: named after a console the
// system knows (the store's consoles, catalogue rows and jobs, EmulationStation's list, the
// members' categories) or the collections' work folder. `conhecidos` is the store's and the
// members' part, read once per clearing (sistemas_conhecidos).
bool console_conhecido(const std::string& nome, const std::set<std::string>& conhecidos);
std::set<std::string> sistemas_conhecidos();

}  // namespace detail

}  // namespace tavix::jobs
