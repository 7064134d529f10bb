#pragma once
// The games-folder move, journaled so that a kill at any point leaves the library whole in
// exactly one place, with the setting naming it.
//
// A marker "mudanca_pasta.json" in the data folder records the old and new folders, the
// name the old folder steps aside to ("<old>.tavix-apagando", or that name with "-2",
// "-3"... when a leftover of an earlier move holds it, chosen when the move begins), the
// owner's process id, the stage, and the tokens that name the move's own folders: "ficha_de",
// a random token the move writes in the old folder (the file ".tavix-mudanca" at its top)
// before the marker records it, and "ficha_copia", the copy's, written in the copy as soon as
// it is made and recorded before anything is copied into it. The move runs:
//   "copia"    the token is written in the old folder, then the marker; the old folder is
//              renamed to the new name (one disk), or copied to "<new>.tavix-movendo" and
//              compared until a pass changes nothing (another disk). The tokens at the top of
//              both stay their own: the copy never carries the old folder's.
//   "copiado"  the marker records what the new place holds ("arquivos", the number of its
//              files, folders and links, and "bytes", the total size of its files); the old
//              folder steps aside, the copy takes the new name, the setting and the link at
//              the default place name the new folder, and only then the old folder is
//              deleted, and only what the new folder holds as well, its token last.
//   undoing    the setting names the old folder again, the old folder gets its name back,
//              the link leads to it; the copy (back under the copy's name, when it had
//              taken the new one) is deleted with the marker back at "copia", its token last;
//              then the marker goes. A copy that cannot be found (its disk out) is recorded:
//              the marker, at "desfeito" and with the time ("hora") it was made, moves to a
//              record of its own ("mudanca_pasta.pendente-<n>.json"), kept until the copy is
//              found again; no new games folder is refused for it.
//
// Identity and presence. A folder is the move's own only by its token: the old folder is the
// folder (not a link) that carries "ficha_de", under its name, its aside name or, renamed on
// one disk, the new name; the copy is the folder that carries "ficha_copia", under the copy's
// name or the new one. Counts, sizes, times, names, inode and device numbers identify
// nothing: a folder without the token is never renamed or deleted (an empty one, or one with
// only a token inside, at the copy's or the aside name, which a kill can leave, is removed as
// an empty folder only; such a folder on a disk that is out at the next start stays until a
// move to that place). A folder is there when it is at its path with its token, on whatever
// device the system gives it now; a folder not found is on a disk that is out, or was renamed
// by the player: the start cannot tell which, and waits. "Holds the library" is: is the
// move's, holds what the marker recorded, and every entry of the old folder (at the same
// place: a file of the same size and time, a folder, a link to the same name). "The new place"
// is the copy while it is there, else the new folder.
//
// The next start of either program (`retomar`) reads the marker of a move whose owner is
// gone and does what the first row that fits says.
//
//   stage     what the disk shows                                      what the start does
//   --------  -------------------------------------------------------  ---------------------------------------
//   copia     the old folder under its name                            undoes: the copy goes (recorded when it
//                                                                      is not found)
//   copia     the new folder is the old folder (renamed on one disk)   as "copiado"
//   copia     the old folder not found                                 waits for the old folder
//   copiado   the old folder under its name; the new place holds it    finishes
//   copiado   the old folder under its name; anything else             undoes
//   copiado   the old folder aside; the new place holds it             finishes (what the aside folder holds
//                                                                      is deleted)
//   copiado   the old folder aside, and the setting does not name      undoes: the old folder gets its name
//             the new folder yet (nothing of it deleted) or the aside  back (newer saves that reached it after
//             folder still holds what was recorded, and that was       the copy stay the library's)
//             something
//   copiado   the old folder aside, part of it deleted; the new        finishes: files of the aside folder that
//             folder is the move's                                     the new one lacks, or holds older, go
//                                                                      into it (the older version kept beside
//                                                                      as "<name>.anterior"); the aside folder
//                                                                      is deleted when the new folder then
//                                                                      holds all of it, else kept whole and
//                                                                      handed to the player
//   copiado   the old folder aside; anything else                      waits for the new folder
//   copiado   the old folder under neither name; the new place not     waits for the new folder
//             found
//   copiado   the old folder under neither name; the new folder is     finishes: the move renamed or deleted
//             the old one renamed, or the move's and the setting       the old folder, and what the player
//             names it                                                 changed since is the library's
//   copiado   the old folder under neither name; anything else         waits for the old folder (it may hold
//                                                                      saves newer than the copy)
//   desfeito  the copy not found                                       the record moves aside until it is
//                                                                      found
//   desfeito  the copy is the games folder, or holds anything newer    deletes nothing: the copy is the
//             than the record, or changed under the new name           player's; the marker goes
//   desfeito  the copy under the copy's name, or under the new name    deletes it as undoing does; the marker
//             holding what was recorded                                goes
//
// "Waits": the marker stays, and the start reports the folder it waits for and what to check
// (a disk to connect, a name to give back). A wait blocks nothing: a games folder chosen
// meanwhile is taken (the marker stays, and is set aside at the next start, since its old
// folder is no longer the games folder), and a new move first sets the waiting marker aside.
// What the start did (finished, undone, waiting for a disk, a folder kept for the player, a
// marker kept aside) comes back from `retomar` as a text that both programs show.
// An old folder that may not be renamed (a parent that takes no changes), or a new place
// that something took meanwhile, undoes a running move as above.
// The root of a mounted disk is refused as either folder before anything is written, and so
// is a folder at the copy's name that holds something (the copies of undone moves that are
// back are deleted first, by their own records).
// A new games folder whose name, or a folder's it lies in, is one the move gives its own
// folders ("<x>.tavix-movendo", "<x>.tavix-apagando", "<x>.tavix-apagando-<n>") is refused
// before anything is written.
// Records are superseded: a new move writes a new token in its old folder, so a record that
// named that folder by another token never touches it; the player pointing the games folder
// at a recorded copy drops the records of that copy; and the folder the setting names is
// never deleted by a record.
// The marker is read back as outside input: before anything is renamed or deleted its old
// folder must be the games folder the store names (or, at "copiado" once the setting names
// the new folder, be gone), neither folder may hold the other, the new folder may not bear
// one of the move's own names, and it must carry its old folder's token. A marker that fails
// this (a marker of an earlier version, which has no tokens, included), or cannot be read, or
// a record of an undone move that is none, is kept aside under a name of its own
// ("mudanca_pasta.recusado.json", else "mudanca_pasta.recusado-<n>.json"; an earlier one is
// never written over): both folders and the setting stay as they are, nothing is renamed or
// deleted, and the player is told which folders to look at.
// A newer file carried from the aside folder into the library on another disk is copied to
// "<name>.tavix-movendo-<part of the move's token>" beside it first, so that no file of the
// player's is written over.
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
// The file at the top of each folder the move acts on that holds the folder's token.
inline constexpr const char* ARQUIVO_FICHA = ".tavix-mudanca";
// "<prefix><n>.json": an undone move's copy that waits for its disk to be deleted.
inline constexpr const char* PREFIXO_PENDENTE = "mudanca_pasta.pendente-";
// The older version of a file that a newer one from the aside folder replaced, kept beside it.
inline constexpr const char* SUFIXO_ANTERIOR = ".anterior";
inline constexpr const char* SUFIXO_COPIA = ".tavix-movendo";
inline constexpr const char* SUFIXO_VELHA = ".tavix-apagando";
inline constexpr const char* ETAPA_COPIA = "copia";
inline constexpr const char* ETAPA_COPIADO = "copiado";
inline constexpr const char* ETAPA_DESFEITO = "desfeito";

inline constexpr const char* MSG_EM_ANDAMENTO =
    "A pasta dos jogos está sendo movida. Espere a mudança terminar e tente de novo.";
inline constexpr const char* MSG_DOWNLOAD_VIVO =
    "Há um download de jogo em andamento. Espere terminar para mudar a pasta dos jogos.";
inline constexpr const char* MSG_JOGO_ABERTO =
    "Há um jogo aberto. Feche o jogo para mudar a pasta dos jogos.";
// Followed by a line break and the folder left behind.
inline constexpr const char* MSG_SOBRA =
    "A pasta dos jogos foi movida, mas a pasta antiga não pôde ser apagada por inteiro. Apague-a você mesmo:";
// Followed by a line break and the folder kept.
inline constexpr const char* MSG_GUARDADA =
    "A pasta antiga foi guardada para você conferir: ela tem arquivos que a pasta nova não tem iguais nem mais novos:";

class ErroMudanca : public Erro {
public:
    using Erro::Erro;
};

// A move is running (in this process or in another one).
class MudancaEmAndamento : public ErroMudanca {
public:
    MudancaEmAndamento() : ErroMudanca(i18n::frase("mudanca.em_andamento")) {}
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
    std::string etapa;  // ETAPA_COPIA, ETAPA_COPIADO or ETAPA_DESFEITO
    fs::path velha;  // where `de` steps aside; "<de>.tavix-apagando" when the file has none
    std::int64_t pid = 0;
    // What the new place held when the copy was done ("arquivos" and "bytes"); none in a
    // marker of an earlier version, or before the copy is done. Always there at "desfeito".
    std::optional<Conteudo> conteudo;
    // The tokens written in the old folder ("ficha_de") and in the copy ("ficha_copia"), 32
    // hexadecimal digits each: none in a marker of an earlier version. "ficha_copia" only
    // once the copy to another disk is made.
    std::optional<std::string> ficha_de;
    std::optional<std::string> ficha_copia;
    // When an undone move's record was made (nanoseconds since the epoch): what its copy
    // holds that is newer is the player's.
    std::optional<std::int64_t> hora;
};

// What a start did with an interrupted move, for the player.
struct Relato {
    enum class Desfecho {
        nenhum,        // nothing to do, or only a record that still waits for its disk
        concluida,     // finished; `guardada` names an old folder kept for the player
        desfeita,      // undone
        esperando,     // waits for a folder whose disk is out (or that cannot be seen)
        pendente,      // undone, its copy recorded until its disk is back
        copia_apagada, // the copy an undone move left on a disk that was out is deleted
        copia_mantida, // that copy is back, but the player's now: left alone, the record gone
        de_lado,       // a marker that may not be acted on is kept aside
    };
    Desfecho desfecho = Desfecho::nenhum;
    std::string texto;  // shown to the player; empty with `nenhum`
    std::optional<fs::path> guardada;
    std::string registro;  // `texto` in Portuguese, for the log
    // True when a marker was handled (not when it waits).
    explicit operator bool() const { return desfecho != Desfecho::nenhum && desfecho != Desfecho::esperando; }
};

// The marker as stored; none when there is none or it cannot be read (a field missing, a
// path that is not absolute, an aside name that is not the old folder's, a number out of
// range, only one of "arquivos" and "bytes", a proof that is not a device and an inode, a
// file too large for one).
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
// failed or would not settle, a link to a library that is not there, a name the move uses,
// a folder at the copy's name that holds something, an old folder its token cannot be
// written in; an interrupted move waiting for its folder is set aside, not refused) and
// SemEspaco (also when the destination filled up during the copy); on any failure before
// the copy is verified the old folder and the setting are as they were and no copy is
// left. `para` is normalised ("x/.." is the folder x lies in) before anything is made. A failure after that leaves the marker for `retomar`. The answer is what is left of
// the old folder when it could not be deleted to the end (the move is done all the same);
// none when nothing is left.
std::optional<fs::path> mover(const fs::path& de, const fs::path& para);

// A games folder chosen with nothing to move (the library is not there, or `para` already
// holds something): makes `para` when it is not there (the setting never names a folder that
// does not exist; ErroMudanca when it cannot be made), drops the records of undone moves
// whose copy it is, stores it in `roms_dir` and links the default place to it, with the
// move's lock held. Raises what `mover` raises before it writes anything; an interrupted move
// waiting for its folder is no reason to refuse (its marker stays), nor is an undone move's
// copy waiting for its disk.
void apontar(const fs::path& para);

// The link at the default place (when `para` is not the default folder): an empty folder,
// a file or a link there is replaced; a non-empty folder is left alone. Errors are logged.
void ligar_padrao(const fs::path& para);

// Finishes or undoes a move whose owner is gone, or keeps aside a marker that may not be
// acted on, then deletes the copies of undone moves whose disks are back. Never raises; what
// cannot be done is logged and reported, and the marker stays for the next start. Without a
// marker or a record the move's lock is not even taken, so a start never makes another
// process see a move running.
Relato retomar();
// True when a marker, a marker being written or an undone move's record is there: what
// `retomar` has to look at. Reads only the folder's names.
bool ha_registro();

namespace detail {
// The move's lock, taken at once or not at all (false when another holder has it). Tests
// hold it to stand for a move of another process.
class TravaDaMudanca {
public:
    TravaDaMudanca();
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
