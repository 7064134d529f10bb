#pragma once
// The Linux hardware reader: GPU adapters from /sys/class/drm (with /sys/module for driver
// versions and the PCI id database for names), the screen from the DRM connectors, the CPU
// name and the RAM from /proc. The only program run is `nvidia-smi`, for NVIDIA cards,
// with a 3 s time-out and this process's environment. Every location read is a trailing
// parameter so tests can hand in small trees.
//
// Every read is guarded: an unreadable file is the empty text, a failing listing gives an
// empty part, a card that throws is skipped. ler_hardware() of the Linux side forwards here
// and answers an empty map on any error. No state is kept between calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/hardware.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::plataforma::linux::hardware {

namespace fs = std::filesystem;
using tavix::hardware::Adaptador;

inline const fs::path DRM = "/sys/class/drm";
inline const fs::path PROC = "/proc";
inline const fs::path MODULOS = "/sys/module";
inline const std::vector<fs::path> ARQUIVOS_PCI_IDS = {"/usr/share/hwdata/pci.ids",
                                                       "/usr/share/misc/pci.ids"};
// APUs whose database names do not say what they are: "<vendor>:<device>" -> name.
extern const std::map<std::string, std::string> APUS_CONHECIDAS;
inline const std::vector<std::string> CONSULTA_NVIDIA_SMI = {
    "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
inline constexpr std::chrono::seconds LIMITE_NVIDIA_SMI{3};

// Where the reader looks.
struct Raizes {
    fs::path drm = DRM;
    fs::path proc = PROC;
    fs::path modulos = MODULOS;
    std::vector<fs::path> pci_ids = ARQUIVOS_PCI_IDS;
};

// Everything found: the GPU adapter's keys, cpu_nome, largura/altura, ram_bytes.
ValoresHardware ler(const Raizes& raizes = {});
// The adapter that runs games, or an empty map.
Adaptador detectar_gpu(const Raizes& raizes = {});
std::optional<std::string> detectar_cpu_nome(const fs::path& proc = PROC);
std::optional<std::int64_t> detectar_ram(const fs::path& proc = PROC);
// {"largura", "altura"} of the screen games are shown on, or an empty map.
ValoresHardware detectar_monitor(const fs::path& drm = DRM);
// The device's name in the PCI id database, or "".
std::string nome_pci_ids(const std::string& ven, const std::string& dev,
                         const std::vector<fs::path>& arquivos = ARQUIVOS_PCI_IDS);

namespace detail {
// One `card<N>` entry read as an adapter; none when it is not a gaming GPU.
std::optional<Adaptador> adaptador(const fs::path& card, const Raizes& raizes);
struct RespostaNvidia {
    std::string nome;
    std::int64_t vram_bytes = 0;
    std::string versao_driver;
};
// The first line of nvidia-smi's answer (name, MiB, driver version); none when malformed.
std::optional<RespostaNvidia> interpretar_nvidia_smi(const std::string& saida);
// Runs nvidia-smi from PATH; none when missing, silent, late or malformed.
std::optional<RespostaNvidia> consultar_nvidia_smi();
}  // namespace detail

}  // namespace tavix::plataforma::linux::hardware
