#pragma once
// Launchers of installed PC-like games (Xbox One and Series, PS4, PS5, Windows): a batch
// file named after the game folder whose change of folder is anchored at its own folder
// ("cd /d "%~dp0jogo""). This holds what the shelf's repairs need: where a launcher points,
// and the rewrite of a launcher whose target folder is gone.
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

}  // namespace detail

}  // namespace tavix::pacote_parceiro
