/*
 * Builds a fake /sys, /proc and PCI database below one folder, in the file formats that Linux
 * uses. The constructor lays down the kernel release and the PCI names and sets `raizes` to the
 * folders it chose. The other methods add adapters, connectors, processor and memory to those same
 * folders, and the ready machines are sequences of such calls. The constructor's drm folder has to
 * exist before an adapter is linked into it.
 */
#include "tests/support/arvore_hardware.hpp"

#include "tests/support/ambiente.hpp"

namespace tavix::teste {

ArvoreHardware::ArvoreHardware(const fs::path& base) : base_(base) {
    raizes.drm = base / "sys/class/drm";
    raizes.proc = base / "proc";
    raizes.modulos = base / "sys/module";
    raizes.pci_ids = {base / "hwdata/pci.ids"};
    fs::create_directories(raizes.drm);
    escrever_arquivo(raizes.proc / "sys/kernel/osrelease", "6.1.52-valve16\n");
    // The pci.ids layout: a vendor starts its line, and its devices follow on lines that begin
    // with a tab.
    escrever_arquivo(raizes.pci_ids[0],
                     "10de  NVIDIA Corporation\n"
                     "\t2520  GA106M [GeForce RTX 3060 Mobile / Max-Q]\n"
                     "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                     "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                     "\t687f  Vega 10 XL/XT [Radeon RX Vega 56/64]\n"
                     "8086  Intel Corporation\n"
                     "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n");
}

// As in the real sysfs, the adapter's files live under sys/devices and the drm folder holds a link
// to them. `base_` should be absolute, because a relative link target would be resolved from the
// drm folder. A second call with the same `n` throws, since the link already exists.
void ArvoreHardware::placa(int n, const PlacaFalsa& p) {
    const std::string nome = "card" + std::to_string(n);
    const fs::path real = base_ / "sys/devices/pci0000:00" / nome;
    const fs::path dev = real / "device";
    escrever_arquivo(dev / "vendor", "0x" + p.vendor + "\n");
    escrever_arquivo(dev / "device", "0x" + p.device + "\n");
    escrever_arquivo(dev / "uevent", p.driver.empty() ? "PCI_ID=X\n" : "DRIVER=" + p.driver + "\nPCI_ID=X\n");
    if (p.vram) escrever_arquivo(dev / "mem_info_vram_total", *p.vram + "\n");
    fs::create_directory_symlink(real, raizes.drm / nome);
}

void ArvoreHardware::conector(const std::string& nome, const std::string& status, const std::string& modos) {
    escrever_arquivo(raizes.drm / nome / "status", status + "\n");
    escrever_arquivo(raizes.drm / nome / "modes", modos);
}

void ArvoreHardware::cpu(const std::string& nome) {
    escrever_arquivo(raizes.proc / "cpuinfo", "processor\t: 0\nvendor_id\t: x\nmodel name\t: " + nome +
                                                  "\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: " + nome + "\n");
}

void ArvoreHardware::ram_kb(std::int64_t kb) {
    escrever_arquivo(raizes.proc / "meminfo",
                     "MemTotal:       " + std::to_string(kb) + " kB\nMemFree:         1000 kB\n");
}

// The pci.ids written above has no entry for 163f, so this adapter has no product name to be found
// there.
void ArvoreHardware::steam_deck() {
    placa(0, {"1002", "163f", "amdgpu", std::to_string(GIB)});
    conector("card0-eDP-1", "connected", "800x1280\n");
    conector("card0-DP-1", "disconnected", "");
    cpu("AMD Custom APU 0405");
    ram_kb(16118444);  // 15.4 GiB
}

void ArvoreHardware::notebook_nvidia() {
    placa(0, {"8086", "46a6", "i915", std::nullopt});
    placa(1, {"10de", "2520", "nvidia", std::to_string(8 * GIB)});
    conector("card0-eDP-1", "connected", "1920x1080\n1280x720\n");
    cpu("Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz");
    ram_kb(16357786);  // 15.6 GiB
}

// With no `vram`, the file mem_info_vram_total is not written at all. The RAM is 4194304 / 1048576
// = 4 GiB exactly.
void ArvoreHardware::gpu_desconhecida() {
    placa(0, {"1002", "687f", "amdgpu", std::nullopt});
    conector("card0-DP-1", "connected", "1024x768\n");
    cpu("QEMU Virtual CPU version 2.5+");
    ram_kb(4194304);
}

}  // namespace tavix::teste
