#pragma once
// The games-folder move, journaled so that a kill at any point leaves the library whole in
// exactly one place, with the setting naming it.
//
// A marker "mudanca_pasta.json" in the data folder records the old and new folders, the
// name the old folder steps aside to, the owner's process id and how far the move got:
//   "copia"    the library is still the old folder; a copy may be growing beside the new
//              place under "<new>.tavix-movendo". An interrupted move is undone: the partial
//              copy goes, the old folder and the setting stay.
//   "copiado"  the copy is complete and verified (or the folder was renamed within one
//              disk); the marker records what the library held then ("arquivos", the
//              number of its files, folders and links, and "bytes", the total size of its
//              files). An interrupted move is finished only when the new place (the copy,
//              or the new folder after a rename) still holds all of that, and every entry
//              of the old folder while it keeps its name: the old folder steps aside (as "<old>.tavix-apagando", or
//              that name with "-2", "-3"... when a leftover of an earlier move holds it,
//              chosen when the move begins), the copy takes the new name, the setting and
//              the link at the default place name the new folder, and only then the old
//              folder is deleted, and only what the new folder holds as well. A new place
//              that does not hold the whole library (gone with its disk, deleted, another
//              folder) undoes the move: the old folder gets its name back (when it stepped
//              aside whole), the setting and the link name it again, the copy goes. An old
//              folder that may not be renamed (a parent that takes no changes), or a new
//              place that something took meanwhile, undoes the move too. The marker goes
//              back to "copia" before the copy is deleted. When neither place can be shown
//              to hold the whole library, nothing is deleted: a folder that cannot be found
//              (a disk taken out) is waited for as below; otherwise the marker is kept aside.
//              A marker without "arquivos" and "bytes" (written by an earlier version) is
//              finished only on what the folders themselves show.
// The root of a mounted disk is refused as either folder before anything is written.
// The next start of either program (`retomar`) finishes or undoes a move whose owner died.
// A move in stage "copia" whose old folder is gone while a partial copy waits (a removable
// disk taken out) is neither: the marker stays, and any new games folder is refused (with
// the folder it waits for), until the folder is back.
// A new games folder whose name, or a folder's it lies in, is one the move gives its own
// folders ("<x>.tavix-movendo", "<x>.tavix-apagando", "<x>.tavix-apagando-<n>") is refused
// before anything is written.
// The marker is read back as outside input: before anything is renamed or deleted its old
// folder must be the games folder the store names (or, once the setting names the new
// folder, be gone), neither folder may hold the other, and the new folder may not bear
// one of the move's own names. A marker that fails this, or
// cannot be read, is kept aside as "mudanca_pasta.recusado.json" and logged; both folders
// and the setting stay as they are.
//
// An old folder that cannot be deleted to the end (a file the player may not delete) does
// not fail the move: the library is whole in the new place by then. What is left of it is
// handed back for the player to delete, and nothing is refused because of it.
//
// A move runs for as long as its lock "mudanca_pasta.trava" is held (the kernel lets it go
// when the holder dies; the process id in the marker is never asked, since it may be
// reused). Meanwhile (`em_andamento`) closing the launcher's window, the runner, the disk
// scan, imports, members' installs and syncs are refused with MudancaEmAndamento; the move
// itself is refused while a game download is alive, and two moves never run at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavix_core/erro.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::mudanca {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "MUDANCA";
inline constexpr const char* ARQUIVO_MARCADOR = "mudanca_pasta.json";
inline constexpr const char* ARQUIVO_RECUSADO = "mudanca_pasta.recusado.json";
inline constexpr const char* ARQUIVO_TRAVA = "mudanca_pasta.trava";
inline constexpr const char* SUFIXO_COPIA = ".tavix-movendo";
inline constexpr const char* SUFIXO_VELHA = ".tavix-apagando";
inline constexpr const char* ETAPA_COPIA = "copia";
inline constexpr const char* ETAPA_COPIADO = "copiado";

inline constexpr const char* MSG_EM_ANDAMENTO =
    "A pasta dos jogos está sendo movida. Espere a mudança terminar e tente de novo.";
inline constexpr const char* MSG_DOWNLOAD_VIVO =
    "Há um download de jogo em andamento. Espere terminar para mudar a pasta dos jogos.";
// Followed by a line break and the folder left behind.
inline constexpr const char* MSG_SOBRA =
    "A pasta dos jogos foi movida, mas a pasta antiga não pôde ser apagada por inteiro. Apague-a você mesmo:";

class ErroMudanca : public Erro {
public:
    using Erro::Erro;
};

// A move is running (in this process or in another one).
class MudancaEmAndamento : public ErroMudanca {
public:
    MudancaEmAndamento() : ErroMudanca(MSG_EM_ANDAMENTO) {}
};

// The destination cannot hold the library: "Sem espaço em <folder>: ..." with both sizes.
class SemEspaco : public ErroMudanca {
public:
    SemEspaco(const fs::path& destino, std::uintmax_t need, std::uintmax_t free);
    std::uintmax_t need;
    std::uintmax_t free;
};

// What a library holds: the number of its files, folders and links, and the total size of
// its files.
struct Conteudo {
    std::int64_t arquivos = 0;
    std::int64_t bytes = 0;
    bool operator==(const Conteudo&) const = default;
};

struct Marcador {
    fs::path de;
    fs::path para;
    std::string etapa;
    fs::path velha;  // where `de` steps aside; "<de>.tavix-apagando" when the file has none
    std::int64_t pid = 0;
    // What the new place held when the copy was done ("arquivos" and "bytes"); none in a
    // marker of an earlier version, or before the copy is done.
    std::optional<Conteudo> conteudo;
};

// The marker as stored; none when there is none or it cannot be read (a field missing, a
// path that is not absolute, an aside name that is not the old folder's, a number out of
// range, only one of "arquivos" and "bytes", a file too large for one).
std::optional<Marcador> ler_marcador();

// True while a move runs: its lock is held, by this process or another one.
bool em_andamento();
// Raises MudancaEmAndamento while a move runs.
void exigir_parado();

// Refuses (ErroMudanca) a new games folder whose name, or the name of a folder it lies in,
// is one the move gives its own folders. Writes nothing.
void exigir_nome_livre(const fs::path& para);

// Moves the library `de` (a link there is followed to the library itself) to `para` (which
// does not exist, or is an empty folder), stores `para` in `roms_dir` and links the default
// place to it. Runs on the caller's thread; a move to another disk copies everything first.
// Raises MudancaEmAndamento, ErroMudanca (a download alive, a rename refused, a copy that
// failed or would not settle, an interrupted move waiting for its folder, a link to a
// library that is not there, a name the move uses) and
// SemEspaco (also when the destination filled up during the copy); on any failure before
// the copy is verified the old folder and the setting are as they were and no copy is
// left. A failure after that leaves the marker for `retomar`. The answer is what is left of
// the old folder when it could not be deleted to the end (the move is done all the same);
// none when nothing is left.
std::optional<fs::path> mover(const fs::path& de, const fs::path& para);

// A games folder chosen with nothing to move (the library is not there, or `para` already
// holds something): stores `para` in `roms_dir` and links the default place to it, with the
// move's lock held. Raises what `mover` raises before it writes anything, an interrupted
// move waiting for its folder included.
void apontar(const fs::path& para);

// The link at the default place (when `para` is not the default folder): an empty folder,
// a file or a link there is replaced; a non-empty folder is left alone. Errors are logged.
void ligar_padrao(const fs::path& para);

// Finishes or undoes a move whose owner is gone, or keeps aside a marker that may not be
// acted on. True when a marker was handled. Never raises; what cannot be done is logged and
// the marker stays for the next start; a leftover of the old folder is logged. Without a
// marker the move's lock is not even taken, so a start never makes another process see a
// move running.
bool retomar();

namespace detail {
// The move's lock, taken at once or not at all (false when another holder has it). Tests
// hold it to stand for a move of another process.
class Trava {
public:
    Trava();
    explicit operator bool() const { return static_cast<bool>(trava_); }

private:
    trava::Trava trava_;
};

// Called with the name of each step as it completes ("marcador", "copia" after each file
// copied, "copiado", "afastada", "renomeado" (right after "marcador" within one disk),
// "configurado", "apagando" after each entry deleted, "apagado"; "desfazendo" before a
// verified copy is thrown away). Tests stop the process there.
std::function<void(std::string_view etapa)>& gancho_etapa();
}  // namespace detail

}  // namespace tavix::mudanca
