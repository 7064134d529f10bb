#pragma once
// Small /sys, /proc and PCI-database trees for the Linux hardware reader
// (plataforma::linux::hardware::ler), with three ready machines: a Steam Deck, a laptop with
// Intel and NVIDIA graphics, and a machine whose only adapter is not a gaming GPU.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavix_core/plataforma/linux/hardware.hpp"

namespace tavix::teste {

namespace fs = std::filesystem;

inline constexpr std::int64_t GIB = 1073741824;

struct PlacaFalsa {
    std::string vendor, device;
    std::string driver;               // DRIVER= of uevent, "" for none
    std::optional<std::string> vram;  // mem_info_vram_total
};

class ArvoreHardware {
public:
    // The tree lives under `base`, which must exist; PATH is not touched (the NVIDIA machine
    // reads its memory from sysfs only when no nvidia-smi is on the search path).
    explicit ArvoreHardware(const fs::path& base);

    plataforma::linux::hardware::Raizes raizes;

    void placa(int n, const PlacaFalsa& p);
    void conector(const std::string& nome, const std::string& status, const std::string& modos);
    void cpu(const std::string& nome);
    void ram_kb(std::int64_t kb);

    void steam_deck();
    // Intel Iris Xe beside a GeForce RTX 3060 Mobile of 8 GiB, 15.6 GiB of RAM, a CPU name with
    // a decimal point, a 1920 x 1080 panel.
    void notebook_nvidia();
    // A Radeon RX Vega that publishes no memory of its own: no tier can be told.
    void gpu_desconhecida();

private:
    fs::path base_;
};

}  // namespace tavix::teste
