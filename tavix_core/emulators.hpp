#pragma once
// Emulators and games on the disk. The playable path: what an emulator must receive for a
// game stored as a file or an extracted folder (a PS3 folder, an Xbox image, a Wii U .rpx,
// a PC game's batch file or program, a disc index file, or the largest real file).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

namespace detail {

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
