#pragma once
// Dedicated-GPU offload on Linux. On a laptop with two graphics cards everything runs on the
// card that lights the screen, the integrated one; this finds a dedicated card stronger than
// it and gives the environment variables that send an emulator or a PC game there: PRIME
// render offload for NVIDIA's own driver, DRI_PRIME for every Mesa driver. Machines with one
// card (the Steam Deck) get nothing, and an environment that already names a card is left
// alone. The user can switch it off with the setting "linux_gpu_dedicada".
//
// Nothing here raises: unreadable folders and files count as absent, a setting that cannot
// be read counts as on, and a machine where the detection is unsure gets no variable. The
// detection reads the DRM tree afresh at every call; any thread may call.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/paths.hpp"

namespace tavix::plataforma::linux::gpu {

namespace fs = std::filesystem;

inline const fs::path DRM = "/sys/class/drm";
inline constexpr const char* CHAVE_LIGADO = "linux_gpu_dedicada";

// One DRM card of a known vendor.
struct Placa {
    std::string card;        // card0, card1, ...
    std::string fabricante;  // "NVIDIA", "AMD" or "Intel"
    std::string driver;      // the kernel driver's name
    bool boot_vga = false;   // the card the firmware lit the screen with
    std::uint64_t vram = 0;  // bytes of the card's own memory; 0 when not published
    bool operator==(const Placa&) const = default;
};

// PCI vendor id (lower case, no "0x") -> maker.
extern const std::map<std::string, std::string> FABRICANTES;
extern const paths::Ambiente VARS_NVIDIA;
extern const paths::Ambiente VARS_MESA;
// Variables whose presence means a card is already chosen.
extern const std::vector<std::string> TODAS;

// The cards of known vendors, in name order.
std::vector<Placa> listar(const fs::path& drm = DRM);
// The card to use for games, or none.
std::optional<Placa> dedicada(const fs::path& drm = DRM);
// The variables that send a process to the dedicated card; empty when there is none.
paths::Ambiente variaveis(const fs::path& drm = DRM);
// Whether the offload is on (the setting is not one of the "off" words).
bool ligado();
// Adds the variables to `env` unless the offload is off or a card is already named; the
// variables added.
paths::Ambiente aplicar(paths::Ambiente& env, const fs::path& drm = DRM);

}  // namespace tavix::plataforma::linux::gpu
