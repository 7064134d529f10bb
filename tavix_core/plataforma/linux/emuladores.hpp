#pragma once
// Emulators on Linux: the registry of what can open each system (RetroArch cores and
// standalone emulators, in order of preference), where each emulator's binary and
// RetroArch's cores are on this machine, whether an option can start now, what the system
// can download for it and what to tell the user to install; and the command line, working
// folder and environment that open a game in the first ready option (`montar`).
//
// Binaries are looked up in this order: the emulator the system downloaded itself into
// `emulators-linux/<pasta>` (an AppImage or a loose binary), an installed Flatpak, the
// program search path, then a few well-known extra folders. Windows-only emulators run
// through Proton; a few cannot run at all and carry the reason shown to the user.
//
// Only the system's own download gets portable data (configuration and saves inside the
// install, BIOS by link). RetroArch, whatever its origin, gets an append file with the
// install's BIOS and save folders; one that is not the system's own is told not to save its
// configuration on exit. The append file is private (0600): with netplay it holds the
// room's password until `esquecer_senha_netplay` rewrites it after play.
//
// Raises: `montar` raises proton::NaoAbre with the user's text when the game cannot open,
// and lets file-system errors writing the append file, the xemu configuration or the save
// folders through (std::filesystem::filesystem_error). The registry questions never raise.
// Threads: any thread; the Flatpak answers are remembered process-wide under a lock until
// `limpar_cache()`.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/proton.hpp"

namespace tavix::plataforma::linux::emuladores {

namespace fs = std::filesystem;

inline constexpr const char* NATIVO = "nativo";
inline constexpr const char* PROTON = "proton";
inline constexpr const char* INDISPONIVEL = "indisponivel";

// Folder of libraries a downloaded emulator package brings, inside its folder.
inline constexpr const char* PASTA_LIBS = "lib";
// Setting with the player's netplay nickname (written by online play).
inline constexpr const char* CHAVE_APELIDO = "netplay_apelido";

// One row of the registry.
struct Emulador {
    std::string chave;
    std::string nome;
    std::optional<std::string> pasta;         // folder under emulators-linux
    std::vector<std::string> binarios;        // file-name patterns, in order
    std::optional<std::string> flatpak;       // application id
    std::vector<std::string> args{"{rom}"};   // "{rom}", "{rom_nome}" are replaced
    std::string status = NATIVO;
    std::string motivo;                       // why it cannot run (INDISPONIVEL): a text table key
    std::string fonte;                        // where the package comes from (a note)
    bool xdg = true;                          // portable XDG folders for own downloads
    std::optional<std::string> pasta_windows; // Proton rows: folder under emulators/
    std::optional<std::string> exe_windows;   // Proton rows: the program in it
};

// An option of a system: a registry key with its cores (RetroArch) or none.
using OpcaoDef = std::pair<std::string, std::vector<std::string>>;

extern const std::map<std::string, Emulador> EMULADORES;
extern const std::map<std::string, std::vector<OpcaoDef>> SISTEMAS;

// Where a binary was found.
struct Binario {
    std::vector<std::string> prefixo;   // leading arguments of the command
    std::string origem;                 // "local", "flatpak", "path", "extra", "windows"
    std::optional<fs::path> caminho;    // none for a Flatpak
    std::optional<std::string> flatpak; // Flatpak origin only
    bool operator==(const Binario&) const = default;
};

struct Opcao {
    Emulador emulador;
    std::vector<std::string> nucleos;
};

// An option that can start now.
struct Pronto {
    Opcao opcao;
    Binario binario;
    std::optional<fs::path> nucleo;  // RetroArch core library
};

// A system's options, in order.
struct Escolha {
    std::string system;
    std::vector<Opcao> opcoes;
    // True when every option cannot run on Linux (also with none).
    bool indisponivel() const;
    // The text for a system without options, else the first non-empty reason (empty when
    // none has one).
    i18n::Frase motivo() const;
};

// A netplay request from the runner's arguments.
struct Netplay {
    std::string modo;  // "host", "client" or "spectator"
    std::string ip;
    std::string porta;
    std::string senha;
    bool operator==(const Netplay&) const = default;
};

// ---- registry ----

// The system's options, the requested emulator and core first. Emulator and core may be
// empty or "auto".
Escolha escolher(const std::string& system, const std::string& emulator = "",
                 const std::string& core = "",
                 const std::optional<fs::path>& rom = std::nullopt);
// The option ready to start without downloading anything, else none.
std::optional<Pronto> pronto(const Opcao& opcao);
// The first ready option, else none.
std::optional<Pronto> selecionar(const Escolha& escolha);
// The first option the system can download and its install name ("linux/<pasta>" or the
// Windows folder), else none.
std::optional<std::pair<Opcao, std::string>> a_baixar(const Escolha& escolha);
// What to tell the user to install for an option that is not ready.
i18n::Frase como_instalar(const Opcao& opcao);
// Where the binary of a native emulator is, or none.
std::optional<Binario> resolver(const Emulador& emu);
// The first existing core library, the cores' order first, then the folders'.
std::optional<fs::path> nucleo_retroarch(const std::vector<std::string>& nucleos,
                                         const Binario& b);
// True when the folder holds the binary of `chave`, or, without a key, of any registry
// emulator or any AppImage.
bool tem_binario(const fs::path& pasta, const std::optional<std::string>& chave = std::nullopt);
// Gives the execute permission to every file of the folder and its direct subfolders that
// matches a registry binary pattern or "*.AppImage".
void marcar_executaveis(const fs::path& pasta);
// Forgets every remembered Flatpak answer.
void limpar_cache();
// `emulators-linux` under the install root.
fs::path pasta_local();

// ---- command line ----

// The command, working folder and environment that open `rom` on `system`. `env` is a base
// environment (default: the cleaned child environment). Raises proton::NaoAbre.
proton::Lancamento montar(const std::string& system, const std::string& emulator,
                          const std::string& core, const fs::path& rom,
                          const std::optional<paths::Ambiente>& env = std::nullopt,
                          const std::optional<Netplay>& netplay = std::nullopt);
// Puts the package's `lib` folder first on LD_LIBRARY_PATH (own downloads only).
void bibliotecas_do_pacote(const Emulador& emu, const Binario& b, paths::Ambiente& env);
// The RetroArch append file of a system.
fs::path arquivo_retroarch(const std::string& system);
// Rewrites the system's append file without its netplay password lines (after play). A
// missing file is left missing; errors are logged, never raised.
void esquecer_senha_netplay(const std::string& system);

namespace detail {

extern const std::map<std::string, std::string> ALIAS;
// Last match in sorted path order of the first pattern that has one, directly in the
// folder, then one folder down.
std::optional<fs::path> no_diretorio(const fs::path& pasta, const std::vector<std::string>& padroes);
bool flatpak_instalado(const std::string& app_id);
// The folders searched for binaries after the search path.
std::vector<fs::path> pastas_extras();
// Quotes, CR, LF and other control characters removed (nickname and password).
std::string limpar_valor_cfg(const std::string& valor);
std::string apelido();
std::vector<std::string> args_netplay(const Netplay& n);
std::vector<std::string> prefixo_flatpak(const Binario& b, const paths::Ambiente& env,
                                         const std::vector<fs::path>& visiveis);

}  // namespace detail

}  // namespace tavix::plataforma::linux::emuladores
