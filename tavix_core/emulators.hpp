#pragma once
// Emulators and games on the disk.
//
// The playable path: what an emulator must receive for a game stored as a file or an
// extracted folder (a PS3 folder, an Xbox image, a Wii U .rpx, a PC game's batch file or
// program, a disc index file, or the largest real file).
//
// Game launch: the one place where a game process is started. `launch` builds the command
// (the Linux emulator command line, or Proton/Wine for a PC game) and starts it; the caller
// waits for the process, which ends when the game's last process has ended (a launcher
// script that runs the game in the background and exits does not end it). When the game cannot open, `launch` returns none and keeps the
// reason for the user (`motivo_da_falha`). After the process ends,
// `explicar_saida_rapida` tells whether the emulator failed to open, reading the emulator's
// stderr, which goes to `emulador_stderr.log` in the data folder (truncated at every launch).
// Also: the system's default emulator and core as EmulationStation would pass them, and the
// remapping of two arcade systems the emulator tables do not know.
//
// Raises: `launch` lets the helper's ErroProcesso through when the program cannot be
// executed; a refusal is never raised. Everything else answers a neutral value.
// Threads: the caller's; the last failure reason is one value per process (one launch at a
// time). This build has no Windows launch branch: on Windows `launch` starts nothing.
#include <filesystem>
#include <map>
#include <functional>
#include <optional>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::emulators {

namespace fs = std::filesystem;

// Systems whose games can be PC programs.
extern const std::set<std::string> WIN_LIKE;         // ps4, ps5, windows, xboxone
// Game files started directly (through Proton on Linux).
extern const std::set<std::string> WIN_EXECUTAVEIS;  // .bat, .cmd, .exe
// Extensions never taken as the playable file of a folder.
extern const std::set<std::string> NON_ROM_EXTS;
// Disc index files that point at their tracks.
extern const std::set<std::string> PLAYLIST_EXTS;    // .ccd, .cue, .gdi, .m3u

// The path the emulator must receive for `rom_path` (a file or a folder) on `system` (any
// case). Never fails: when nothing better is found, `rom_path` itself.
fs::path resolve_rom_path(const std::string& system, const fs::path& rom_path);

// The main program of a PC game folder, or none. `game_name` is a hint matched against the
// programs' names.
std::optional<fs::path> find_windows_exe(const fs::path& game_dir, const std::string& game_name);

// The program named by the folder's "autorun.cmd" (lines DIR=<folder>, default "game", and
// CMD=<program>), or none.
std::optional<fs::path> parse_autorun(const fs::path& game_root);

// ---- launch ----

// Exit code of the runner when the emulator did not open.
inline constexpr int RUNNER_EMULADOR_NAO_ABRIU = 3;

using Netplay = plataforma::linux::emuladores::Netplay;

// (system, emulator, core) after the arcade remapping.
struct Remapeado {
    std::string system;
    std::string emulator;
    std::string core;
    bool operator==(const Remapeado&) const = default;
};

// Lower-case emulator name -> Windows emulator folder (none: no folder needed).
extern const std::vector<std::pair<std::string, std::optional<std::string>>> EMULATOR_ALIASES;
// Shared library -> package on apt, dnf and pacman distributions.
struct Pacotes {
    std::string apt, dnf, pacman;
};
extern const std::vector<std::pair<std::string, Pacotes>> PACOTES_DA_BIBLIOTECA;

// Starts the game; none when it cannot open here (the reason is in motivo_da_falha()).
// `gameinfo` is used only on Windows. `extra_args` are the runner's pass-through arguments
// (netplay pairs included). Raises plataforma::linux::ErroProcesso when the program cannot
// be executed. The returned process (vigiar_descendentes: esperar() answers once the game's
// last process has ended, esperar_filho() when the program started ended) kills its group
// when destroyed unreaped: wait for it. `manter_com_o_jogo`: descriptors of locks held for
// the game, kept open by its watcher until the game's last process has ended.
// `antes_do_jogo`: called with the watcher's id before the game starts (OpcoesProcesso's
// antes_de_comecar).
std::optional<plataforma::linux::Processo> launch(const std::string& gameinfo,
                                                  const std::string& system,
                                                  const std::string& emulator,
                                                  const std::string& core,
                                                  const fs::path& rom_path,
                                                  const std::vector<std::string>& extra_args = {},
                                                  const std::vector<int>& manter_com_o_jogo = {},
                                                  const std::function<void(pid_t)>& antes_do_jogo = {});
// The reason the last launch of this process returned none, or none. Reasons come in both
// forms: Portuguese for the log, the player's language for the screen.
std::optional<i18n::Frase> motivo_da_falha();
// Text for the user when the emulator failed to open (quick exit it can explain), else none.
// `codigo`: exit code, negative for a signal, none when unknown; `duracao`: seconds run.
std::optional<i18n::Frase> explicar_saida_rapida(std::optional<int> codigo, double duracao);
// `emulador_stderr.log` in the data folder.
fs::path arquivo_stderr();
// The library named by the first missing-library message of the loader in `texto`.
std::optional<std::string> biblioteca_que_falta(std::string_view texto);
i18n::Frase como_instalar_biblioteca(const std::string& lib);
// (emulator, core) as EmulationStation would pass them; (empty, "auto") when undeclared.
std::pair<std::string, std::string> default_emulator(const std::string& system);
// The Windows emulator folder a game needs, or none.
std::optional<std::string> emulator_folder(const std::string& system, const std::string& emulator);
Remapeado sistema_no_retrobat(const std::string& system, const std::string& emulator,
                              const std::string& core,
                              const std::optional<fs::path>& rom_path = std::nullopt);
// The netplay request in the runner's arguments, or none.
std::optional<Netplay> netplay_dos_argumentos(const std::vector<std::string>& extra_args);

namespace detail {

// (system, lower-case ROM name) -> core overriding the remapped system's console core.
extern const std::map<std::pair<std::string, std::string>, std::string> NUCLEO_POR_JOGO;
// The prefix name of a PC game: the folder directly under roms/<system>.
std::string nome_do_jogo_pc(const std::string& system, const fs::path& rom_path);
// The single process-start point. `stderr_em`: file that receives the child's stderr
// (truncated); when it cannot be opened, the child starts without it. `manter_com_o_jogo`,
// `antes_do_jogo`: as launch's.
plataforma::linux::Processo spawn(const std::vector<std::string>& cmd, const fs::path& cwd,
                                  bool minimizado = false,
                                  const std::optional<paths::Ambiente>& env = std::nullopt,
                                  const std::optional<fs::path>& stderr_em = std::nullopt,
                                  const std::vector<int>& manter_com_o_jogo = {},
                                  const std::function<void(pid_t)>& antes_do_jogo = {});

// Lower-case fragments of names that are not game programs (installers, redistributables,
// crash reporters, anti-cheat and system tools).
extern const std::vector<std::string> NAO_ABRE_O_JOGO;

// True when the file's lower-cased name without extension holds none of NAO_ABRE_O_JOGO.
bool parece_jogo(const fs::path& arquivo);
// The disc index file, else the largest real file below a folder.
std::optional<fs::path> best_playable_file(const fs::path& pasta);
// The game folder a PS3 playlist points at.
std::optional<fs::path> read_m3u(const fs::path& m3u);

}  // namespace detail

}  // namespace tavix::emulators
