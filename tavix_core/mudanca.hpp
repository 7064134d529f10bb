#pragma once
// The games-folder move, journaled so that a kill at any point leaves the library whole, with
// the setting naming it, and deletes nothing that is not somewhere else as well.
//
// The marker "mudanca_pasta.json" in the data folder records the old folder ("de"), the new
// one ("para"), the name the old folder steps aside to ("velha": "<de>.tavix-apagando", or
// that name with "-2", "-3"... when a leftover of an earlier move holds it), the stage, and
// the tokens that name the move's own folders: "ficha_de", written at the top of the old
// folder (the file ".tavix-mudanca") before the marker records it, and "ficha_copia", the
// copy's, written in the copy as soon as it is made and recorded before anything is copied
// into it. A folder is the move's only by its token (a small regular file, read without
// blocking; anything else there is no token); names, times, counts, inode and device numbers
// identify nothing.
//
// The states:
//   "copia"     the old folder is the library and the setting names it. The old folder is
//               renamed to the new name (one disk), or copied to "<para>.tavix-movendo" and
//               compared until a pass changes nothing (another disk).
//   "copiado"   the copy is whole. The old folder steps aside, the copy takes the new name,
//               the setting and the link at the default place name the new folder; from the
//               moment the setting names it the move only goes forward. Then the old folder
//               goes by the rule below (files that reached it after the copy, written more
//               than two seconds later than the new folder's, go into the new folder first,
//               the version they replace kept beside as "<name>.anterior").
//   "desfeito"  a record ("mudanca_pasta.pendente-<n>.json") of an undone move's copy that
//   "concluido" is on a disk that is out, or of a finished move's old folder that is: kept
//               until that folder is back, then it goes by the rule. Records refuse nothing.
// Undoing (a stop at "copia" with the old folder under its name, or at "copiado" before the
// setting names the new folder with the new place not found): the old folder gets its name
// back, the marker goes back to "copia", and the copy goes by the rule.
//
// The one deletion rule (`apagar_o_que_fica` in mudanca.cpp): a file of the folder that goes
// (the old folder after a finished move, the copy after an undone one) is deleted only where
// the folder that stays holds the same bytes at the same place, compared by content; a link
// only where the same link is, a folder only once empty. Everything else stays, and the folder
// left is named to the player with what it still holds. No time, count or size decides a
// deletion, the folder the setting names is never deleted, and nothing is deleted while a game
// is open (partidas.hpp: installed, from TEMP, or a members' game): the marker stays, and a
// start once the game is closed goes on.
//
// The next start of either program (`retomar`) reads the marker of a move whose owner is gone:
//   "copia", the old folder under its name                  undoes
//   "copia", the old folder renamed to the new name         finishes
//   "copiado", the new place (the copy, or the new folder)  finishes; but before the setting
//             is there                                     names the new folder, undoes when
//                                                          the new place lacks a file of the
//                                                          old one (compared by content)
//   "copiado", the new place not found, the setting names   undoes (the copy recorded until
//             the old folder, the old folder found         its disk is back)
//   otherwise                                              the folder the setting names, when
//                                                          it is there at its own name without
//                                                          the move's token, is the library:
//                                                          the marker goes aside; else it waits
//                                                          for the missing folder
// A wait names the folder not found and what to do (connect its disk, give its name back),
// and each other folder of the marker that is there, with or without the move's token; a wait
// blocks nothing: a games folder chosen meanwhile is taken, and a new move sets the waiting
// marker aside. What the start did comes back from `retomar` as a text both programs show.
//
// The marker is read back as outside input: its old folder must be the games folder the store
// names (or the setting names its new folder), neither folder may hold the other, the new
// folder may not bear one of the move's own names, and it must carry its old folder's token.
// A marker that fails this (one of an earlier version, which has no tokens, included), or
// cannot be read, is kept aside ("mudanca_pasta.recusado.json", else
// "mudanca_pasta.recusado-<n>.json"; never written over) with nothing renamed or deleted, and
// the player is told which folders to look at. Fields earlier versions wrote ("pid", "arquivos",
// "bytes", "hora") are still read and decide nothing.
//
// Refused before anything is written: a game open, a download alive, the root of a mounted
// disk as either folder, a folder at the copy's name that holds something, a new folder whose
// name (or a folder's it lies in) is one the move gives its own folders, and a new folder that
// would be made below the mount folder of a games folder whose disk is out.
//
// A move runs for as long as its lock "mudanca_pasta.trava" is held (the kernel lets it go
// when the holder dies). Meanwhile (`em_andamento`) closing the launcher's window, the runner,
// the disk scan, imports, members' installs and syncs are refused with MudancaEmAndamento,
// and two moves never run at once.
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
// "<prefix><n>.json": a folder that waits for its disk to be deleted (an undone move's copy,
// a finished move's old folder).
inline constexpr const char* PREFIXO_PENDENTE = "mudanca_pasta.pendente-";
// The older version of a file that a newer one from the aside folder replaced, kept beside it.
inline constexpr const char* SUFIXO_ANTERIOR = ".anterior";
inline constexpr const char* SUFIXO_COPIA = ".tavix-movendo";
inline constexpr const char* SUFIXO_VELHA = ".tavix-apagando";
inline constexpr const char* ETAPA_COPIA = "copia";
inline constexpr const char* ETAPA_COPIADO = "copiado";
inline constexpr const char* ETAPA_DESFEITO = "desfeito";
inline constexpr const char* ETAPA_CONCLUIDO = "concluido";

inline constexpr const char* MSG_EM_ANDAMENTO =
    "A pasta dos jogos está sendo movida. Espere a mudança terminar e tente de novo.";
inline constexpr const char* MSG_DOWNLOAD_VIVO =
    "Há um download de jogo em andamento. Espere terminar para mudar a pasta dos jogos.";
// "{jogo}": the name of the game open.
inline constexpr const char* MSG_JOGO_ABERTO =
    "Há um jogo aberto ({jogo}). Feche o jogo para mudar a pasta dos jogos.";
// Followed by a line break, the folder left behind and some of what it still holds.
inline constexpr const char* MSG_SOBRA =
    "A pasta dos jogos foi movida. A pasta antiga ficou com arquivos que a pasta nova não tem iguais, e nada "
    "deles foi apagado. Confira-os; se não precisar deles, apague a pasta você mesmo:";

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

struct Marcador {
    fs::path de;
    fs::path para;
    std::string etapa;  // ETAPA_COPIA, ETAPA_COPIADO, ETAPA_DESFEITO or ETAPA_CONCLUIDO
    fs::path velha;  // where `de` steps aside; "<de>.tavix-apagando" when the file has none
    // The tokens written in the old folder ("ficha_de") and in the copy ("ficha_copia"), 32
    // hexadecimal digits each: none in a marker of an earlier version. "ficha_copia" only
    // once the copy to another disk is made.
    std::optional<std::string> ficha_de;
    std::optional<std::string> ficha_copia;
    // "vazia": the folder being deleted holds nothing but its token, which goes next; a
    // start that no longer finds it knows it went (rather than waiting for its disk).
    bool vazia = false;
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
        copia_mantida, // that copy is back, but holds what the games folder lacks (named)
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
// range, only one of "arquivos" and "bytes", a token that is not one, a file too large for
// one).
std::optional<Marcador> ler_marcador();

// A random token, 32 lower-case hexadecimal digits from the kernel's generator: what names
// a folder as this program's (the move's folders, an applied translation's mod folders).
std::string nova_ficha();
// Whether `t` is such a token.
bool ficha_valida(const std::string& t);

// True while a move runs: its lock is held, by this process or another one.
bool em_andamento();
// Raises MudancaEmAndamento while a move runs.
void exigir_parado();

// Refuses (ErroMudanca) a new games folder whose name, or the name of a folder it lies in,
// is one the move gives its own folders. Writes nothing.
void exigir_nome_livre(const fs::path& para);

// Refuses (ErroMudanca, naming the folder) a new games folder `para` that would be made below
// the folder a games folder whose disk is out lay in: the games folder the setting names (a
// link there followed) is not there, and `para` would be made in the folder its path reaches
// that is there, when that folder is empty (the mount folder the disk left) or `para` goes
// through the same missing folder. What is made there would vanish under the disk once it is
// back. Writes nothing.
void exigir_fora_do_disco_ausente(const fs::path& para);

// The text for the player about `sobra`, a folder a move answered as left: kept for the player
// with what it still holds, or waiting for a game to close (or its disk) to be deleted.
i18n::Frase texto_da_sobra(const fs::path& sobra);

// Moves the library `de` (a link there is followed to the library itself) to `para` (which
// does not exist, or is an empty folder), stores `para` in `roms_dir` and links the default
// place to it. Runs on the caller's thread; a move to another disk copies everything first.
// Raises MudancaEmAndamento, ErroMudanca (a game open, a download alive, a rename refused, a copy that
// failed or would not settle, a link to a library that is not there, a name the move uses,
// a folder at the copy's name that holds something, an old folder its token cannot be
// written in; an interrupted move waiting for its folder is set aside, not refused) and
// SemEspaco (also when the destination filled up during the copy); on any failure before
// the copy is verified the old folder and the setting are as they were and no copy is
// left. `para` is normalised ("x/.." is the folder x lies in) before anything is made. A
// failure after that leaves the marker for `retomar`. The answer is what is left of the old
// folder (the move is done all the same; `texto_da_sobra` says why): what the new folder
// lacks, or all of it while a game that opened during the move is still open; none when
// nothing is left.
std::optional<fs::path> mover(const fs::path& de, const fs::path& para);

// A games folder chosen with nothing to move (the library is not there, or `para` already
// holds something): makes `para` when it is not there (the setting never names a folder that
// does not exist; ErroMudanca when it cannot be made), drops the records of undone moves
// whose copy it is, stores it in `roms_dir` and links the default place to it, with the
// move's lock held. Raises what `mover` raises before it writes anything; an interrupted move
// waiting for its folder is no reason to refuse (its marker stays), nor is an undone move's
// copy waiting for its disk. With the games folder's disk out, a folder that would be made
// below the folder it was mounted at is refused (ErroMudanca naming that folder).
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
// "configurado", "apagando" after each entry deleted, "apagado"; "desfazendo" before a copy
// is thrown away and after each entry of it deleted). Tests stop the process there.
std::function<void(std::string_view etapa)>& gancho_etapa();
}  // namespace detail

}  // namespace tavix::mudanca
