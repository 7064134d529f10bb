#pragma once
// The interface's one place to ask about the operating system: pages never test the platform
// or start a file manager themselves. Each fact is evaluated when asked, except the Steam Deck
// test, worked out on the first call and kept for the process. GUI thread; nothing raises.
#include <QString>

#include <filesystem>
#include <string>

class QApplication;

namespace tavix::ui {

namespace fs = std::filesystem;

inline constexpr char DICA_TECLADO[] = "sistema.dica_teclado";  // key of "Steam + X abre o teclado"

bool so_windows();
// Whether the TV menu (EmulationStation started by the launcher) exists here.
bool tem_menu_roleta();
// TAVIX_STEAM_DECK "1"; else on Linux SteamDeck or SteamOS "1", or /etc/os-release naming
// steamos in ID or ID_LIKE.
bool e_steam_deck();
// TAVIX Runner beside the launcher, in the application folder.
fs::path caminho_runner();
// Opens a folder in the file manager, making it first when `criar`; false when either fails.
bool abrir_pasta(const fs::path& pasta, bool criar = false);
// Shows a file in its folder (opens the parent folder; a folder opens itself).
bool revelar(const fs::path& caminho);
// On a Steam Deck only: the first time each editable text field takes the focus, a toast
// tells how to open the keyboard. Installed once per application.
void instalar_dica_teclado(QApplication& app);

// What a fresh install lacks to reach the servers, told as the player's next step: the server
// configuration file that comes with the install (tavix_bootstrap.json) and the folder it goes
// in. Empty when that file gives the proxy's address and key. Reads the file on every call.
QString falta_configuracao();

namespace detail {
// The file the Steam Deck test reads (default /etc/os-release); set before the first call.
extern fs::path arquivo_os_release;
// The test itself, without the per-process memory.
bool calcular_steam_deck();
}  // namespace detail

}  // namespace tavix::ui
