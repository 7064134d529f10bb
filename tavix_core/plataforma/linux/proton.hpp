#pragma once
// Proton and Wine for PC games and Windows-only emulators on Linux: finds the best
// compatibility layer installed and builds the command that runs a program in it, each
// game in a Wine prefix of its own (`prefixos/<game>` under the install root).
//
// Layers, in the default order of preference: `umu-run` (Proton outside Steam, as Steam
// runs it); a Proton folder run directly with `proton run` (the newest GE-Proton, else
// Steam's own, Experimental first); the system's `wine`. The setting "linux_runtime_jogos"
// moves one layer to the front; a missing preferred layer falls back to the others.
//
// This is the bottom layer of every Linux launch: it defines the launch record
// `Lancamento` and the error `NaoAbre`, and knows nothing of the emulator registry.
//
// Raises: `montar` raises NaoAbre (SEM_PROTON) when no layer is installed, and lets a failure
// to create the prefix folder through (std::filesystem::filesystem_error). The searches never
// raise: unreadable folders are skipped and an unreadable store counts as an empty setting.
// No state: each call searches the disk afresh; any thread may call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/gpu.hpp"

namespace tavix::plataforma::linux::proton {

namespace fs = std::filesystem;

// What a process start needs: program and arguments, working folder, and the complete
// environment the child gets.
struct Lancamento {
    std::vector<std::string> cmd;
    fs::path cwd;
    paths::Ambiente env;
};

// The game cannot open on this machine; the message is the text for the user.
class NaoAbre : public Erro {
public:
    using Erro::Erro;
};

inline constexpr const char* UMU = "umu";
inline constexpr const char* PROTON = "proton";
inline constexpr const char* WINE = "wine";
inline const std::vector<std::string> ORDEM = {UMU, PROTON, WINE};

inline constexpr const char* CHAVE_RUNTIME = "linux_runtime_jogos";
inline constexpr const char* CHAVE_PREFIXOS = "linux_prefixos_dir";

// The text table's key of the notice that no layer is installed.
inline constexpr const char* SEM_PROTON = "linux.sem_proton";

// The system-wide folder of extra compatibility tools.
inline const fs::path COMPAT_SISTEMA = "/usr/share/steam/compatibilitytools.d";

// A layer found on this machine.
struct Runtime {
    std::string tipo;                    // UMU, PROTON or WINE
    fs::path executavel;                 // umu-run, <Proton folder>/proton, or wine
    std::optional<fs::path> proton_dir;  // the Proton in use (umu: newest GE-Proton, if any)
    bool operator==(const Runtime&) const = default;
};

struct OpcoesMontar {
    std::optional<std::string> jogo;        // names the prefix; default: the program's folder
    std::vector<std::string> args;          // after the program
    std::optional<paths::Ambiente> env;     // base environment; default: paths::clean_env()
    std::optional<fs::path> cwd;            // default: the program's folder
    std::optional<Runtime> runtime;         // default: encontrar_runtime()
    fs::path drm = gpu::DRM;                // DRM tree for the dedicated-GPU step
    fs::path compat_sistema = COMPAT_SISTEMA;
};

// The command that runs `exe` (".exe", ".bat" or ".cmd", handed over as its Linux path) in
// the layer, with the game's prefix created. Raises NaoAbre(SEM_PROTON) without a layer.
Lancamento montar(const fs::path& exe, const OpcoesMontar& opcoes = {});

// The layer to use, or none. `preferido` overrides the setting.
std::optional<Runtime> encontrar_runtime(const std::optional<std::string>& preferido = std::nullopt,
                                         const fs::path& compat_sistema = COMPAT_SISTEMA);

// GE-Proton folders (in the Steam roots' compatibilitytools.d, then `compat_sistema`),
// newest first.
std::vector<fs::path> protons_ge(const fs::path& compat_sistema = COMPAT_SISTEMA);
// Steam's Proton folders in every library, Experimental first, then highest version.
std::vector<fs::path> protons_steam();
// Every Steam library: the installation roots and the libraries their libraryfolders.vdf
// lists.
std::vector<fs::path> bibliotecas_steam();

// The prefixes folder (setting "linux_prefixos_dir", else `prefixos` under the install root)
// and a game's prefix in it.
fs::path pasta_prefixos();
fs::path pasta_prefixo(const std::string& jogo);

// The Windows form of a Linux path as Wine sees it ("/a/b" -> "Z:\a\b"); anything not
// starting with "/" comes back unchanged.
std::string caminho_windows(const std::string& p);

namespace detail {

// Steam installation roots that exist, each installation once.
std::vector<fs::path> raizes_steam();
// The runs of decimal digits of a folder name, compared element by element.
std::vector<std::string> versao(std::string_view nome);
bool versao_menor(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A game name as a folder name: letters, digits, "_", ".", "-" and space kept, other runs
// become "_", ends trimmed; "jogo" when nothing is left.
std::string nome_seguro(std::string_view nome);

}  // namespace detail

}  // namespace tavix::plataforma::linux::proton
