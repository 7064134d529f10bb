#pragma once
// Versioned local backups of the emulators' save folders.
//
// Every real save folder that holds at least one file is a unit (`Unidade`): each folder of
// the save root ("saves" under the install root, or the root named by EmulationStation's
// emulatorLauncher.cfg) and the save folders kept inside some emulators' own folders, found
// in any letter case as an emulator's update carries them (tavix_core/pastas_de_saves.hpp):
// each spelling found is a unit, the table's own with the table's id, another with that id
// followed by ":" and its path below the emulators folder ("ppsspp:ppsspp/MEMSTICK/PSP/
// SAVEDATA"); when a folder is there under two spellings, each unit's label ends with its
// path. A backup is a ZIP of one unit, written into the destination folder (setting
// "saves_destino", default <application folder>/backups/saves) as
// "<unit folder>/<YYYY-MM-DD_HH-MM-SS>_<reason>.zip", never over an existing version: a
// second backup of a unit with the same reason in the same second takes the next free
// second's stamp. The 15 newest versions of a unit stay (5 when the newest is over 100 MiB).
// `estado.json` in the destination records each unit's change signature at its last backup,
// so the automatic backup after a game only zips the units that changed. A restore first
// backs up what the unit holds now, so no restore can lose a save; the chosen version
// survives the pruning of that backup.
//
// RetroArch's append-configuration files ("retroarch/tavix-<system>.cfg" of the Linux data
// folder) carry the netplay password and are never measured or copied.
//
// Raises: `backup` and `restaurar` raise ErroSaves (message ready to show) when the archive
// cannot be written or read; `restaurar` raises VersaoSubstituida, before it changes anything,
// when the chosen version was pruned since it was listed; `backup_de_tudo` backs up every unit it can, then raises
// ErroSaves naming each unit that failed and why; `unidades` raises nothing for unreadable
// files (they are skipped). `backup_apos_jogo` never raises.
//
// Backups and the writing phase of restores are serialised by one lock per process, and
// across processes by a lock file in the destination (".tavix-trava"), which tells the stale
// temporaries of an interrupted backup or restore from live ones. An interrupted backup's
// archive temporaries go at the next backup of that unit (the "antes" backup of a restore
// included) and at the start-up sweep (`limpar_temporarios`), which also takes a stale
// "estado.tmp"; an interrupted restore's temporaries in the save folder go at the next restore
// of that unit and at the start-up sweep (when it can take that lock), and are never
// measured nor copied meanwhile.
//
// Called on worker threads (the launcher's saves page tasks, the runner after the emulator
// closed); progress callbacks run on that thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"

namespace tavix::saves {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "SAVES";
inline constexpr int MANTER_VERSOES = 15;
inline constexpr int MANTER_GRANDES = 5;
inline constexpr std::int64_t MB_GRANDE = 104857600;

// A backup or restore that could not be done.
class ErroSaves : public Erro {
public:
    using Erro::Erro;
};

// The version chosen for a restore is no longer there: a backup made since the list was read
// pruned it. The restore changed nothing.
class VersaoSubstituida : public ErroSaves {
public:
    using ErroSaves::ErroSaves;
};

struct Unidade {
    std::string id;
    std::string rotulo;
    fs::path pasta;
    std::set<std::string> consoles;
    std::int64_t arquivos = 0;
    std::int64_t tamanho = 0;
    double modificado = 0;  // newest modification time, seconds since the epoch

    // "<arquivos>:<tamanho>:<modificado as a whole number>"
    std::string assinatura() const;
};

struct Versao {
    fs::path arquivo;
    std::string quando;  // local date and time of the stamp, "YYYY-MM-DD HH:MM:SS"
    std::int64_t tamanho = 0;
    std::string motivo;  // display text of the reason, in the player's language
};

// Text and fraction from 0 to 1.
using Progress = std::function<void(const std::string&, double)>;

// Folder name of the save root -> label.
extern const std::map<std::string, std::string> ROTULOS;

// Units with at least one file, measured; with `consoles`, only those whose console set
// meets it (compared in lower case).
std::vector<Unidade> unidades(const std::optional<std::vector<std::string>>& consoles = std::nullopt);
// The same units, not measured (`arquivos`, `tamanho` and `modificado` stay 0): each unit's
// walk stops at its first file, so this is quick where `unidades` reads every file's size.
std::vector<Unidade> unidades_sem_medir(const std::optional<std::vector<std::string>>& consoles = std::nullopt);
// Measures one unit in place (`arquivos`, `tamanho`, `modificado`). `backup` and `restaurar`
// trust the unit's measure (a restore makes its "antes" copy only of a unit with files), so a
// unit from `unidades_sem_medir` is measured before it is handed to them.
void medir_unidade(Unidade& u);
std::optional<fs::path> raiz_retrobat();

fs::path destino();
// None or empty stores "" (the default destination). A folder inside the save root or inside
// any save unit's folder is refused (false, nothing stored): the copies would become part of
// a unit and every copy would zip the earlier ones. Links are resolved before the test.
bool definir_destino(const std::optional<fs::path>& pasta);
// The folders a destination may not lie in: the save root (also the default one when it does
// not exist yet) and every emulator save folder that can become a unit.
std::vector<fs::path> pastas_proibidas_para_destino();

// The unit's versions, newest first.
std::vector<Versao> versoes(const std::string& uid);
std::optional<std::string> ultimo_backup(const std::string& uid);

// The new ZIP's path (each call its own archive); none when `so_se_mudou` and the unit's
// signature is the recorded one.
std::optional<fs::path> backup(const Unidade& u, const std::string& motivo = "manual",
                               const Progress& progress = {}, bool so_se_mudou = false);
// Writes the version's files over the unit folder, after an "antes" backup of a unit that
// holds files. A version that is gone by the time the lock is held (pruned by a backup made
// since it was listed) is refused with VersaoSubstituida, and nothing is made or written.
void restaurar(const Unidade& u, const Versao& versao, const Progress& progress = {});
// Manual backup of every unit; the number of ZIPs made. A failing unit is logged and the next
// one is tried; once all were tried, any failure raises ErroSaves naming each failed unit's
// label with its cause and how many were saved.
int backup_de_tudo(const Progress& progress = {}, bool so_se_mudou = false);
// Automatic backup of the changed units of a console after play; never raises.
int backup_apos_jogo(const std::string& console);
// Start-up sweep: deletes what an interrupted backup ("<stamp>_<reason>.zip.tmp", with or
// without libzip's ".XXXXXX", and "estado.tmp") or restore (".tavix-restaurar-XXXXXX" in a
// save folder) left behind; the number of files removed. Skipped while another process writes
// a backup or a restore, and when the backup folder's lock file cannot be opened at all (a
// read-only backup folder): a restore's temporaries then wait for the next restore of that
// unit. Never raises.
int limpar_temporarios();

namespace detail {

// Unit id made safe as a folder name: anything but ASCII letters, digits, ".", "_", "-"
// becomes "_".
std::string nome_da_pasta(const std::string& uid);
// The reason's display text in the player's language ("manual" for an unknown or missing word).
std::string texto_do_motivo(const std::string& palavra);
// Files of a unit that are never measured nor copied (path relative to the unit folder).
bool fora_do_backup(const fs::path& relativo);

}  // namespace detail

}  // namespace tavix::saves
