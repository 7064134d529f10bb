#pragma once
// Launchers of installed PC-like games (Xbox One and Series, PS4, PS5, Windows): a batch
// file named after the game folder whose change of folder is anchored at its own folder
// ("cd /d "%~dp0jogo""), with the game's files in the short subfolder "jogo".
//
// `normalizar` rearranges a freshly extracted partner package (a "Sistema/roms" tree with
// the partner's console folder, gamelist, art and batch file, and an installation folder
// beside it) or a package holding a real PS4 game (EBOOT.BIN with sce_sys/param.sfo) into
// that layout. The shelf's repairs use `alvo_do_lancador` and `reparar_lancador`.
//
// Nothing here raises: a folder that cannot be read counts as empty, and a move or write
// that fails stops a rearrangement where it is and answers none. No state; runs on the
// caller's thread, on a folder that belongs to one import or one download.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tavix::pacote_parceiro {

namespace fs = std::filesystem;

// Batch file extensions (compared in lower case).
extern const std::set<std::string> LANCADORES;  // .bat, .cmd
// The inner folder that holds a game's files.
inline constexpr const char* PASTA_CURTA = "jogo";

// Rearranges the extracted folder `dest_dir` into the layout above; the launcher now in
// place, or none when the folder is no partner package or cannot be rearranged (the caller
// then goes its usual way: flatten, take the art, find the executable).
std::optional<fs::path> normalizar(const fs::path& dest_dir);

// The folder has the partner layout (a "Sistema/roms" pair is found).
bool e_pacote(const fs::path& dest_dir);

// The partner's "roms" folder (inside a folder named "sistema", any case), searched
// breadth-first from `dest_dir` (level 0) down to `max_niveis`; none when absent.
std::optional<fs::path> localizar_roms(const fs::path& dest_dir, int max_niveis = 3);

// The folder that the batch file's anchored change of folder (cd /d "%~dp0<target>")
// points at, or none when it has no such line or cannot be read.
std::optional<fs::path> alvo_do_lancador(const fs::path& bat);

// Rewrites the first batch file of an installed game folder whose anchored target folder no
// longer exists, pointing it at the game's executable. The batch file rewritten, or none
// when nothing was done. A batch file without an anchored line is the game's own script
// and is never rewritten.
std::optional<fs::path> reparar_lancador(const fs::path& pasta_do_jogo);

namespace detail {

// The launcher text for an executable in `pasta` (relative to the batch file's folder,
// backslash separators, empty for that folder) named `exe`; lines end with CR LF.
std::string modelo_bat(const std::string& pasta, const std::string& exe);
// The launcher text that opens a PS4 game in shadPS4; `eboot` is "jogo\\<EBOOT name>".
std::string modelo_bat_shadps4(const std::string& eboot);

}  // namespace detail

}  // namespace tavix::pacote_parceiro
