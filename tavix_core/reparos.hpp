#pragma once
// Repairs of a console's shelf, run at the end of every console sync: installed games that
// left the disk are forgotten, games found on the disk are adopted, installed games get
// their art back, tool files inside game folders are hidden, broken batch launchers are
// rewritten, installed games' entries are shown again and dead entries inside game folders
// are hidden. Everything works offline on the disk and the store; each repair acts only
// with proof and returns how many things it changed. `conferir_lista` finds the same
// defects without repairing, one line of plain user language per finding.
//
// Errors of the store or of the disk inside a repair end `reparar_lista` with that error;
// the dead-entry marking ignores its own parse and write errors, and the adoptions skip a
// game whose registration fails, naming it in `falhas`. Runs in the caller's worker thread; no state is kept.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::reparos {

namespace fs = std::filesystem;

// Repair counters. `itens()` gives them in the order callers print them.
struct ReparosDaLista {
    int adotados = 0;         // games adopted from the disk
    int capas = 0;            // installed games whose entry got its art back
    int escondidos = 0;       // tool files hidden inside game folders (0 on Linux)
    int lancadores = 0;       // batch launchers rewritten
    int entradas_mortas = 0;  // dead entries inside game folders hidden
    int reaparecidos = 0;     // hidden entries of installed games shown again
    int esquecidos = 0;       // installed games that left the disk, marked not installed
    // Games found on the disk whose adoption failed, as "<system>: <file name>: <cause>";
    // not a repair count.
    std::vector<std::string> falhas;

    static constexpr std::array<std::string_view, 7> CHAVES = {
        "adotados", "capas", "escondidos", "lancadores", "entradas_mortas", "reaparecidos", "esquecidos"};

    std::array<std::pair<std::string_view, int>, 7> itens() const;
    int total() const;
    ReparosDaLista& operator+=(const ReparosDaLista& o);
    bool operator==(const ReparosDaLista&) const = default;
};

// Called after each console with that console's increments.
using PorConsole = std::function<void(const std::string& sistema, const ReparosDaLista& contagem)>;

// Runs every repair on each folder console (name order) whose folder is a directory; with
// `todos_os_consoles`, also forgets and adopts loose files in every other console that has
// catalogue rows. Raises what the store or the disk raise.
ReparosDaLista reparar_lista(const PorConsole& por_console = {}, bool todos_os_consoles = false);
// `reparar_lista` over every console: the installed-games search.
ReparosDaLista procurar_jogos_no_disco(const PorConsole& por_console = {});

// The defects of one console, or without a console of every folder console in name order,
// as texts for the user; empty when healthy. Changes nothing.
std::vector<std::string> conferir_lista(const std::optional<std::string>& sistema = std::nullopt);

// Installed rows whose real path is gone (and whose disk answers) are marked not installed.
// Nothing happens when the console folder itself is missing (an unplugged disk), nor while
// the configured ROMs folder is missing and the default one stands in for it (an SD card
// that is not mounted).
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
// The platform's hidden test; always false on Linux.
bool esta_oculto(const fs::path& p);

}  // namespace detail

}  // namespace tavix::reparos
