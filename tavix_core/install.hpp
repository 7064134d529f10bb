#pragma once
// Emulators, BIOS files and component packages from the catalogue storage (always through
// the link proxy), and moving the ROMs folder.
//
// An emulator is installed when a game first needs it; the disk, not the store's flag, says
// whether it is there. An update swaps in the new package while the user's own data in the
// emulator's folder (configuration, saves, memory cards...) is carried over; keys and system
// firmware come from the package when it has them.
//
// One update of an emulator runs at a time, in every process: each holds an exclusive lock
// on ".download/<folder>.trava" (a file that stays) from before its link request to its
// end. A second one waits for it, then finds the emulator already up to date and does
// nothing; with the caller's cancel flag, a cancel ends the wait with DownloadCancelled.
// A game holds the same lock shared (`ReservaEmulador`) from the runner's check before its
// launch to the end of the game's last process: an update of an emulator a game has open is refused at
// once (EmuladorEmUso, naming the emulator and asking to close the game), and "update all"
// goes on with the others; a game never starts while an update holds the lock.
//
// The swap is journaled in the work folder ".download" beside the emulator folders:
//   ".<folder>.extraindo"  the package being extracted; a partial one is only thrown away.
//   "<folder>"             the package wholly extracted (renamed from the above once whole).
//   "<folder>.userdata"    the stash of the user's data; its mark ".completo" is written
//                          once every carried-over name is in it, before the old folder is
//                          deleted, and removed (last) once all of it is back.
// The stash is made and marked even when the folder holds none of those names. An update
// does not begin while a stash that an earlier one could not give back remains
// (ErroInstalacao naming it). A stop at any step therefore leaves the user's data in the
// emulator folder or in the stash, and the next start of either program
// (`retomar_atualizacoes`), or the next update of that emulator, finishes the work: with
// the mark and a complete package still waiting,
// the package takes the old folder's place; then the stash goes back over the package's
// defaults, keeping the emulator folder's copy where it changed after the mark (or, without
// the mark, where it is the newer one). The version that loses is never deleted: it is
// kept, and logged, under ".download/<folder>.anterior-<YYYY-MM-DD_HH-MM-SS>". When a
// start puts a waiting package in place of the old folder, what that folder still holds
// and is not the package's (a file outside the package, or anything under a carried-over
// name, which was stashed before the mark) goes there too: the recovery deletes nothing
// it cannot tell to be the package's. The stash tells it: before the mark it records the
// package's carried-over names, and each name given back is recorded before it leaves the
// stash, so that of two spellings of one folder ("Memcards" and "memcards", both the
// player's) neither is ever taken for the package's copy.
//
// A package that does not fit on the disk (its download or its extraction fills it) is
// deleted with whatever was extracted, and the update fails with SemEspaco, which tells
// what it needs and what is free. A package already downloaded whole is used again by the
// next try when it matches the catalogue's MD5, and deleted before any new download
// otherwise, so two copies never share the disk.
//
// An emulator folder that is a mount point, or holds one (a disk of its own, a bind mount of
// the player's data), is refused with ErroInstalacao before anything is fetched or moved: the
// swap can neither delete nor replace it. A start that meets a package such a folder left
// waiting gives the data back and drops the package.
//
// Every message names the emulator by the name a player knows (`nome_de_exibicao`).
//
// Every name from the manifest goes through paths::juntar_seguro before a write, a move or a
// recursive delete; an emulator name must stay one folder below `emulators` or
// `emulators-linux` (ErroInstalacao otherwise).
//
// Raises: ProxyError, the download errors, the extraction errors (SemEspaco among them),
// ErroInstalacao. Every operation blocks its caller's worker thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/extractor.hpp"

namespace tavix::trava {
class Trava;
}

namespace tavix::install {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "INSTALL";
inline constexpr const char* PREFIXO_LINUX = "linux/";
inline constexpr const char* SUFIXO_LINUX = "-linux";
inline constexpr double FATIA_DOWNLOAD = 0.8;
inline constexpr std::chrono::milliseconds THROTTLE{1500};

// Top-level names of an emulator folder carried over an update, in order. An emulator of the
// emulators folder also keeps the top folder of each of its save folders that the backup
// units know (tavix_core/pastas_de_saves.hpp: "memstick" of PPSSPP, "Save" of Project64...),
// after these. They match in any ASCII letter case ("MEMSTICK", "Memcards"), by the rule the
// save backups follow (pastas_de_saves::grafias): the player's folder comes back under its own
// name in place of the package's copy in any case, and the package's keys and firmware
// (DO_PACOTE) go inside it. A folder the player has under two spellings comes back under both.
extern const std::vector<std::string> PRESERVE;
// Inside carried-over data, these come from the new package when it has them.
extern const std::vector<std::string> DO_PACOTE;

using Evento = evento::Evento;
// (item name or message, fraction 0..1)
using Progress = std::function<void(const std::string&, double)>;

class ErroInstalacao : public Erro {
public:
    using Erro::Erro;
};

// The hash of a downloaded emulator package did not match.
class HashNaoConfere : public ErroInstalacao {
public:
    using ErroInstalacao::ErroInstalacao;
};

// An update of an emulator that a game has open (a runner holds it): "O <emulator> está
// aberto em um jogo ..." with the name the player knows it by.
class EmuladorEmUso : public ErroInstalacao {
public:
    using ErroInstalacao::ErroInstalacao;
};

// The disk of the emulator folders has no room for a package: "Não há espaço para instalar
// o emulador <name> em <folder>: ..." with what it needs and what is free (the free space
// after the package and the partial extraction went). `need` is only a lower bound when
// the room needed could not be told (a tool that ran out of room, a download of unknown
// size): the text then says that the free space falls short.
class SemEspaco : public extractor::NotEnoughSpace {
public:
    SemEspaco(const std::string& nome, const fs::path& pasta, std::optional<std::uintmax_t> need,
              std::uintmax_t free);
};

// "<folder>-linux.zip" for "linux/<folder>".
std::string arquivo_linux(const std::string& nome);
// The name a player reads for the emulator `nome` (an install name): the registry's name of
// the emulator kept in that folder ("PCSX2" for "linux/pcsx2" and for "pcsx2"), else the
// folder's name.
std::string nome_de_exibicao(const std::string& nome);
// "linux/<x>" for "<x>-linux"; the store's own conversion.
inline std::string nome_do_manifesto(const std::string& nome) { return db::nome_de_instalacao(nome); }

// Destination folder of an emulator; ErroInstalacao for a name that is not one folder
// below its tree.
fs::path pasta_destino(const std::string& nome);

void install_emulator(const std::string& nome, const std::string& file,
                      const std::optional<std::string>& expected_md5, const Progress& progress = {},
                      const Evento* cancel = nullptr);
// True while an update of the emulator `nome` (an install name) runs, in any process: the
// emulator may then lack the player's data, which waits in the stash. A game that holds the
// emulator is no update.
bool atualizacao_em_andamento(const std::string& nome);

// A game's hold on the emulator `nome` (an install name): the emulator's update lock, taken
// shared when no update holds it, from the check before the launch to the end of the
// game's last process (the end of this object, or of the process). Games hold it together; while one does, an
// update of the emulator is refused at once. Never raises: a lock file that cannot be made
// or opened for writing (a read-only disk, where no update can run either) leaves it not
// held, with the cause in erro().
class ReservaEmulador {
public:
    explicit ReservaEmulador(const std::string& nome);
    ~ReservaEmulador();
    ReservaEmulador(ReservaEmulador&&) noexcept;
    ReservaEmulador& operator=(ReservaEmulador&&) noexcept;

    const std::string& nome() const { return nome_; }
    // Held: no update of the emulator can begin while this lives.
    bool reservada() const;
    // Not held because an update of the emulator runs now.
    bool em_atualizacao() const { return em_atualizacao_; }
    int erro() const { return erro_; }
    // The lock's descriptor while held, else -1: the game's watcher keeps a copy, so the
    // hold lasts until the game's last process has ended even if the runner is killed.
    int descritor() const;

private:
    std::string nome_;
    std::unique_ptr<trava::Trava> trava_;
    bool em_atualizacao_ = false;
    int erro_ = 0;
};

// The stash of the emulator `nome` while user data of an update waits in it (a start could not
// give it back): the emulator lacks that data, and what a game wrote in its place would be
// replaced when it comes back. None otherwise.
std::optional<fs::path> dados_pendentes(const std::string& nome);
bool emulator_missing(const std::string& pasta);
std::int64_t emulator_download_size(const std::string& pasta);
bool emulator_outdated(const std::string& pasta);
bool ensure_emulator(const std::string& pasta, const Progress& progress = {}, const Evento* cancel = nullptr,
                     bool atualizar = false);
std::vector<db::Emulador> emulators_to_update();
// Updates every outdated emulator, one after another, and answers how many were updated.
// One that fails does not stop the others: once all were tried, ErroInstalacao names each
// that failed, with its cause, and how many of them were updated. A cancel ends the run
// without an error.
int install_all_emulators(const Progress& progress = {}, const Evento* cancel = nullptr);

// Finishes, at a program's start, every emulator update that a kill left half done (see the
// file comment), before anything can run an emulator. An update that another process is
// running (its lock held) is left to it. Never raises: what cannot be done is logged and
// stays for the next start or update. Returns the emulators whose update was finished.
int retomar_atualizacoes();

bool roleta_instalada();
void install_component(const std::string& file, const Progress& progress = {}, const Evento* cancel = nullptr);

// One install of a BIOS file or pack at a time, in every process and thread: a second one
// waits for the first (returning with nothing done when `cancel` is set meanwhile), then
// finds its work done. A pack is recorded installed only when every one of its entries is in
// the BIOS folder afterwards; otherwise ErroInstalacao.
void install_bios(const std::string& file, const std::optional<std::string>& expected_md5,
                  const Evento* cancel = nullptr);
int install_missing_bios(const Evento* cancel = nullptr);

// The error of a new games folder that lies inside the current one or holds it.
inline constexpr const char* PASTA_ANINHADA =
    "A pasta nova não pode ficar dentro da pasta dos jogos, nem contê-la.";
// Moves the games folder to `novo` (unless it is the same folder or `novo` already holds
// something), stores it in `roms_dir` and links the default place to it. Runs on the
// caller's thread; a move to another disk copies everything and can take long. The move
// itself is journaled (tavix_core/mudanca.hpp): a kill at any step is finished or undone at
// the next start. Raises ErroInstalacao(PASTA_ANINHADA), with nothing created or moved, when
// `novo` lies inside the current folder or holds it; the move's errors (mudanca::ErroMudanca,
// mudanca::SemEspaco, mudanca::MudancaEmAndamento) reach the caller. The answer is what is
// left of the old folder when it could not be deleted to the end (the library has moved all
// the same), for the player to delete; none otherwise. `novo` is normalised ("x/.." is the
// folder x lies in) before anything is made.
std::optional<fs::path> change_roms_dir(const fs::path& novo);

namespace detail {
// Wait between two emulator updates of one run (tests shorten it).
std::chrono::milliseconds& espera_entre_atualizacoes();
// Called once an update's package has taken the emulator folder's place, before the user's
// data goes back. Tests act there.
std::function<void()>& depois_de_colocar();
}  // namespace detail

}  // namespace tavix::install
