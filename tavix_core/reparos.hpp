#pragma once
// Repairs of a console's shelf, run at the end of every console sync: installed games that
// left the disk are forgotten, installed games get their art back, tool files inside game
// folders are hidden, broken batch launchers are rewritten and installed games' entries
// are shown again. Everything works offline on the disk and the store; each repair acts
// only with proof and returns how many things it changed.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tavix::reparos {

namespace fs = std::filesystem;

// Installed rows whose real path is gone (and whose disk answers) are marked not installed.
// Nothing happens when the console folder itself is missing (an unplugged disk).
int esquecer_instalados_sumidos(const std::string& sistema);

// Folder consoles: an installed game whose root fake ROM is gone gets the entry of that
// fake ROM re-pointed at its launcher, with its name and art.
int reparar_arte_orfa(const std::string& sistema);

// Folder consoles: hides the tool files of every game folder (uninstallers, redistributables)
// that no visible entry names. The platform hides nothing on Linux: always 0 there.
int esconder_lixo_dos_instalados(const std::string& sistema);

// Folder consoles: rewrites each game folder's launcher whose target folder is gone.
int reparar_lancadores(const std::string& sistema);

// Folder consoles: an installed game folder without any visible entry gets its launcher's
// hidden entry shown again.
int reviver_entradas_dos_instalados(const std::string& sistema);

namespace detail {

// The console folder joined with the relative form of every visible entry, or none when the
// gamelist is missing or does not parse.
std::optional<std::set<fs::path>> caminhos_visiveis_no_gamelist(const fs::path& system_dir);

}  // namespace detail

}  // namespace tavix::reparos
