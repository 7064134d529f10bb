/*
 * Checks how graphics card, screen, processor and memory details are gathered from sysfs, procfs,
 * nvidia-smi and a PCI ID database. The fixture keeps a fake copy of these sources under one
 * temporary folder and points Raizes at it; its helpers add cards, connectors and a scripted
 * nvidia-smi before a test calls a reader. PATH belongs to the whole process, so it is replaced in
 * SetUp and put back in TearDown. The plain tests at the end use no fake tree: one parses text,
 * and two call the readers with no paths given.
 */
#include "tavix_core/plataforma/linux/hardware.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "tests/support/ambiente.hpp"

namespace hw = tavix::plataforma::linux::hardware;
namespace fs = std::filesystem;
using tavix::teste::escrever_arquivo;
using nlohmann::json;

namespace {

// 64 bits wide so that products such as 16 * GIB = 17179869184 do not overflow.
constexpr std::int64_t GIB = 1073741824;

// Vendor and device are bare hex digits here, since placa() adds the 0x. An absent vram leaves the
// file out, while a value is written as given, so a test can publish text that is not a number.
struct Placa {
    std::string vendor, device;
    std::string driver;             // DRIVER= of uevent, "" for none
    std::optional<std::string> vram;  // mem_info_vram_total
};

// A small /sys, /proc and PCI database tree. Cards live under a devices folder and the
// drm entries are links to them, as in real sysfs (except where a test asks otherwise).
class ArvoreHardware : public ::testing::Test {
protected:
    void SetUp() override {
        raizes.drm = base.caminho() / "sys/class/drm";
        raizes.proc = base.caminho() / "proc";
        raizes.modulos = base.caminho() / "sys/module";
        // Only the second file is written in SetUp, so lookups normally have to get past a missing
        // first one.
        raizes.pci_ids = {base.caminho() / "hwdata/pci.ids", base.caminho() / "misc/pci.ids"};
        fs::create_directories(raizes.drm);
        escrever_arquivo(raizes.proc / "sys/kernel/osrelease", "6.1.52-valve16\n");
        // Vendors start at the margin, devices after one tab and subsystems after two. The text
        // holds cases a parser could trip on: a subsystem line, a line ending in \r\n, names
        // without brackets and a repeated vendor block.
        escrever_arquivo(raizes.pci_ids[1],
                         "# comment\n"
                         "10de  NVIDIA Corporation\n"
                         "\t2504  GA106 [GeForce RTX 3060 Lite Hash Rate]\n"
                         "\t\t1462 2504  subsystem line [never a name]\n"
                         "\t1f82  TU117 GeForce GTX 1650\n"
                         "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                         "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\r\n"
                         "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]\n"
                         "\t1681  Rembrandt [Radeon 680M]\n"
                         "8086  Intel Corporation\n"
                         "\t46a6  Alder Lake-P GT2 [Iris Xe Graphics]\n"
                         "10de  NVIDIA again: a second block is never read\n"
                         "\t2786  should not be found\n");
        // Copied into a string before setenv runs, because setenv may invalidate the pointer that
        // getenv returned.
        caminho_original = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", bin().c_str(), 1);  // nvidia-smi absent unless a test puts one here
        fs::create_directories(bin());
    }
    // Runs after a failed assertion too, so later tests in the process do not inherit the fake
    // PATH.
    void TearDown() override { setenv("PATH", caminho_original.c_str(), 1); }

    fs::path bin() const { return base.caminho() / "bin"; }

    // Builds the card under sys/devices, then links it into drm or moves it there. The drm entry
    // must not exist yet: a test that reuses a number has to clear the folder first, or creating
    // the link throws.
    void placa(int n, const Placa& p, bool como_link = true) {
        const std::string nome = "card" + std::to_string(n);
        const fs::path real = base.caminho() / "sys/devices/pci0000:00" / nome;
        const fs::path dev = real / "device";
        escrever_arquivo(dev / "vendor", "0x" + p.vendor + "\n");
        escrever_arquivo(dev / "device", p.device.empty() ? "" : "0x" + p.device + "\n");
        // A card without a driver still has a uevent file, only with no DRIVER line in it.
        escrever_arquivo(dev / "uevent",
                         p.driver.empty() ? "PCI_ID=X\n" : "DRIVER=" + p.driver + "\nPCI_ID=X\n");
        if (p.vram) escrever_arquivo(dev / "mem_info_vram_total", *p.vram + "\n");
        if (como_link) fs::create_directory_symlink(real, raizes.drm / nome);
        else fs::rename(real, raizes.drm / nome);
    }
    void conector(const std::string& nome, const std::string& status, const std::string& modos) {
        escrever_arquivo(raizes.drm / nome / "status", status + "\n");
        escrever_arquivo(raizes.drm / nome / "modes", modos);
    }
    // The script runs with a PATH that holds only bin(), so its body can use shell builtins such
    // as echo, but other programs need a full path, as /bin/sleep does below.
    void nvidia_smi(const std::string& corpo) {
        escrever_arquivo(bin() / "nvidia-smi", "#!/bin/sh\n" + corpo + "\n");
        fs::permissions(bin() / "nvidia-smi", fs::perms::owner_all);
    }

    tavix::teste::PastaTemporaria base{"tavix-hw"};
    hw::Raizes raizes;
    std::string caminho_original;
};

}  // namespace

// Neither device id is in the fake PCI database, so the expected names cannot have come from
// there. The card number grows with each case while the connectors stay on card0, which shows that
// the screen is found from the connector entries and not from the chosen card.
TEST_F(ArvoreHardware, SteamDeckENomeDaTabelaSemMemoriaETelaVirada) {
    const struct {
        std::string device, nome;
    } casos[] = {
        {"163f", "AMD Custom GPU 0405 Radeon Graphics (Steam Deck)"},
        {"1435", "AMD Custom GPU 0932 Radeon Graphics (Steam Deck OLED)"},
    };
    int n = 0;
    for (const auto& c : casos) {
        fs::remove_all(raizes.drm);
        fs::create_directories(raizes.drm);
        // The APU publishes a reserved memory block; it is not video memory of its own.
        placa(n++, {"1002", c.device, "amdgpu", std::to_string(GIB)});
        // The first mode is portrait, so the sides are swapped and the result is 1280 wide and 800
        // high.
        conector("card0-eDP-1", "connected", "800x1280\n1280x800\n");
        conector("card0-DP-1", "disconnected", "");
        const auto v = hw::ler(raizes);
        EXPECT_EQ(v.at("gpu_nome"), c.nome);
        EXPECT_TRUE(v.at("vram_bytes").is_null());
        EXPECT_EQ(v.at("gpu_pci"), "ven_1002&dev_" + c.device);
        EXPECT_EQ(v.at("fabricante"), "AMD");
        EXPECT_EQ(v.at("driver"), "amdgpu 6.1.52-valve16");  // no module version: kernel
        EXPECT_EQ(v.at("largura"), 1280);
        EXPECT_EQ(v.at("altura"), 800);
    }
}

TEST_F(ArvoreHardware, DeckNaDocaUsaOPrimeiroModoDoHdmi) {
    placa(0, {"1002", "163f", "amdgpu", std::nullopt});
    // With a module version file present, that version is reported in place of the kernel release.
    escrever_arquivo(raizes.modulos / "amdgpu/version", "3.54.0\n");
    conector("card0-eDP-1", "connected", "800x1280\n");
    conector("card0-DP-1", "connected", "preferred\n");  // no mode at the start: skipped
    conector("card0-HDMI-A-1", "connected", "2560x1440\n1920x1080\n");
    const auto tela = hw::detectar_monitor(raizes.drm);
    // An external screen wins over the connected built-in panel, and the size is the first line of
    // its modes file.
    EXPECT_EQ(tela, (tavix::plataforma::ValoresHardware{{"largura", 2560}, {"altura", 1440}}));
    EXPECT_EQ(hw::detectar_gpu(raizes).at("driver"), "amdgpu 3.54.0");

    // Only an external screen that is off: the panel again, turned.
    conector("card0-HDMI-A-1", "disconnected", "2560x1440\n");
    EXPECT_EQ(hw::detectar_monitor(raizes.drm),
              (tavix::plataforma::ValoresHardware{{"largura", 1280}, {"altura", 800}}));
    // Nothing connected, or no drm folder at all: no screen.
    conector("card0-eDP-1", "unknown", "800x1280\n");
    // Only the status "connected" counts: "unknown" gives no screen even though the panel still
    // lists a mode.
    EXPECT_TRUE(hw::detectar_monitor(raizes.drm).empty());
    EXPECT_TRUE(hw::detectar_monitor(base.caminho() / "nada").empty());
}

TEST_F(ArvoreHardware, NotebookIntelENvidiaEscolheANvidiaComNomeEMemoriaDoNvidiaSmi) {
    // The Intel card publishes 16 GiB against about 4 GiB for the NVIDIA one, so the choice here
    // cannot rest on memory size.
    placa(0, {"8086", "46a6", "i915", std::to_string(16 * GIB)});
    placa(1, {"10de", "25a2", "nvidia", std::nullopt}, /*como_link=*/false);
    // Only the first line is used, and the fraction is cut off: 4095.75 MiB becomes 4095 * 1048576
    // = 4293918720 bytes.
    nvidia_smi("printf 'NVIDIA GeForce RTX 3050 Laptop GPU, 4095.75, 550.54.14\\nsecond line\\n'");
    const auto a = hw::detectar_gpu(raizes);
    EXPECT_EQ(a.at("gpu_nome"), "NVIDIA GeForce RTX 3050 Laptop GPU");
    EXPECT_EQ(a.at("vram_bytes"), 4095LL * 1048576);
    EXPECT_EQ(a.at("driver"), "nvidia 550.54.14");
    EXPECT_EQ(a.at("gpu_pci"), "ven_10de&dev_25a2");
}

TEST_F(ArvoreHardware, NvidiaSmiAusenteMudoOuLentoUsaSysfsEOBancoPci) {
    placa(0, {"10de", "2504", "nvidia", std::to_string(12 * GIB)});
    // Has no driver, no memory file and no match in nvidia-smi, so it exercises the last
    // fallbacks: null memory and the bare kernel release as driver.
    placa(1, {"10de", "1f82", "", std::nullopt});
    escrever_arquivo(raizes.modulos / "nvidia/version", "535.1\n");
    // Each script must lead to the same sysfs and database values. The slow one prints a valid
    // line at once and then hangs, so its output has to be dropped when time runs out; exec lets
    // sleep take over the shell's process instead of running as its child.
    const struct {
        const char* rotulo;
        std::optional<std::string> script;
    } casos[] = {
        {"ausente", std::nullopt},
        {"mudo", "exit 0"},
        {"malformado", "echo 'GeForce, muita, 1'"},
        {"lento", "echo 'NVIDIA Late, 1, 1'; exec /bin/sleep 20"},  // output, then too late
    };
    for (const auto& c : casos) {
        // Removing a file that does not exist is not an error, so the first case needs no special
        // handling.
        fs::remove(bin() / "nvidia-smi");
        if (c.script) nvidia_smi(*c.script);
        const auto t0 = std::chrono::steady_clock::now();
        const auto a0 = hw::detail::adaptador(raizes.drm / "card0", raizes);
        const auto a1 = hw::detail::adaptador(raizes.drm / "card1", raizes);
        const auto gasto = std::chrono::steady_clock::now() - t0;
        // The limit lies below the script's 20 s sleep, so a reader that waited for the script to
        // end would fail here.
        EXPECT_LT(gasto, std::chrono::seconds(15)) << c.rotulo;
        if (c.rotulo == std::string("lento")) {
            EXPECT_GE(gasto, std::chrono::seconds(6));  // two cards, 3 s each
        }
        ASSERT_TRUE(a0 && a1) << c.rotulo;
        // The database entry is "GA106 [GeForce RTX 3060 Lite Hash Rate]": the bracketed part is
        // kept and the vendor put in front. An entry without brackets, like that of card1, is used
        // whole.
        EXPECT_EQ(a0->at("gpu_nome"), "NVIDIA GeForce RTX 3060 Lite Hash Rate") << c.rotulo;
        EXPECT_EQ(a0->at("vram_bytes"), 12 * GIB) << c.rotulo;
        EXPECT_EQ(a0->at("driver"), "nvidia 535.1") << c.rotulo;
        EXPECT_EQ(a1->at("gpu_nome"), "NVIDIA TU117 GeForce GTX 1650") << c.rotulo;
        EXPECT_TRUE(a1->at("vram_bytes").is_null()) << c.rotulo;
        EXPECT_EQ(a1->at("driver"), "6.1.52-valve16") << c.rotulo;
    }
}

TEST_F(ArvoreHardware, DuasAmdPelaMemoriaEAPrimeiraNoEmpate) {
    const struct {
        std::string vram0, vram1;
        std::string pci;
    } casos[] = {
        {std::to_string(8 * GIB), std::to_string(16 * GIB), "ven_1002&dev_744c"},
        {std::to_string(16 * GIB), std::to_string(16 * GIB), "ven_1002&dev_73bf"},
        {"0", "lixo", "ven_1002&dev_73bf"},  // neither counts: a tie
    };
    for (const auto& c : casos) {
        // Card numbers repeat in each case, so the old links and device folders have to go before
        // placa() runs again.
        fs::remove_all(raizes.drm);
        fs::create_directories(raizes.drm);
        fs::remove_all(base.caminho() / "sys/devices");
        placa(0, {"1002", "73bf", "amdgpu", c.vram0});
        placa(1, {"1002", "744c", "amdgpu", c.vram1});
        EXPECT_EQ(hw::detectar_gpu(raizes).at("gpu_pci"), c.pci) << c.vram0 << " " << c.vram1;
    }
    // Reads the tree left by the last case, where card0 won the tie. Its database line ends in
    // \r\n, and the carriage return must not reach the name.
    EXPECT_EQ(hw::detectar_gpu(raizes).at("gpu_nome"), "AMD Radeon RX 6800/6800 XT / 6900 XT");
}

TEST_F(ArvoreHardware, AdaptadorVirtualOuSemDispositivoEIgnorado) {
    placa(0, {"1234", "1111", "bochs-drm", std::to_string(GIB)});  // virtual adapter
    placa(1, {"1002", "", "amdgpu", std::to_string(GIB)});         // empty device id
    escrever_arquivo(raizes.drm / "card2x/device/vendor", "0x10de\n");  // not card<digits>
    escrever_arquivo(raizes.drm / "card2x/device/device", "0x2504\n");
    EXPECT_TRUE(hw::detectar_gpu(raizes).empty());
    // The key is written with capitals, unlike the kernel's "model name", so the match has to
    // ignore case.
    escrever_arquivo(raizes.proc / "cpuinfo", "processor\t: 0\nModel Name\t: AMD Custom APU 0405\n");
    escrever_arquivo(raizes.proc / "meminfo", "MemFree: 1 kB\nMemTotal:       16252928 kB\n");
    // With no usable card or screen, their fields are left out altogether, not set to null.
    // MemTotal is in kB, so 16252928 * 1024 = 16642998272 bytes.
    const auto v = hw::ler(raizes);
    EXPECT_EQ(v, (tavix::plataforma::ValoresHardware{{"cpu_nome", "AMD Custom APU 0405"},
                                                      {"ram_bytes", 16252928LL * 1024}}));
}

TEST_F(ArvoreHardware, NomeNoBancoComESemColchetesEDispositivoDesconhecido) {
    placa(0, {"8086", "46a6", "i915", std::nullopt});
    placa(1, {"10de", "1f82", "nvidia", std::nullopt});
    placa(2, {"1002", "9999", "amdgpu", std::nullopt});
    placa(3, {"10de", "2786", "nvidia", std::nullopt});  // only in a later, unread block
    EXPECT_EQ(hw::detail::adaptador(raizes.drm / "card0", raizes)->at("gpu_nome"),
              "Intel Iris Xe Graphics");
    EXPECT_EQ(hw::detail::adaptador(raizes.drm / "card1", raizes)->at("gpu_nome"),
              "NVIDIA TU117 GeForce GTX 1650");
    // When the database has no name for the device, the vendor name and both ids stand in for it.
    EXPECT_EQ(hw::detail::adaptador(raizes.drm / "card2", raizes)->at("gpu_nome"),
              "AMD GPU [1002:9999]");
    EXPECT_EQ(hw::detail::adaptador(raizes.drm / "card3", raizes)->at("gpu_nome"),
              "NVIDIA GPU [10de:2786]");
    // The first file is tried first; the second only when the first lacks the device.
    escrever_arquivo(raizes.pci_ids[0], "1002  AMD\n\t73BF  Primeiro [RX Primeiro]\n");
    // The file has 73BF and the query 73bf, so ids match in either case. This function returns the
    // raw entry; picking out the bracketed part happens in adaptador.
    EXPECT_EQ(hw::nome_pci_ids("1002", "73bf", raizes.pci_ids), "Primeiro [RX Primeiro]");
    EXPECT_EQ(hw::nome_pci_ids("1002", "744c", raizes.pci_ids),
              "Navi 31 [Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M]");
    // 1462 appears only on a subsystem line, which must not be taken for a vendor; the result is
    // an empty string.
    EXPECT_EQ(hw::nome_pci_ids("1462", "2504", raizes.pci_ids), "");
}

// Uses the default database paths, so it needs a PCI ID file on the machine that knows this
// device.
TEST(HardwareLinux, BancoPciDoDebian) {
    EXPECT_EQ(hw::nome_pci_ids("1002", "67df"),
              "Ellesmere [Radeon RX 470/480/570/570X/580/580X/590]");
}

TEST(HardwareLinux, RespostaDoNvidiaSmi) {
    // Spaces around the commas and the \r\n ending must be trimmed from the fields.
    const auto r = hw::detail::interpretar_nvidia_smi("NVIDIA GeForce RTX 4060 , 8188 , 550.1\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nome, "NVIDIA GeForce RTX 4060");
    EXPECT_EQ(r->vram_bytes, 8188LL * 1048576);
    EXPECT_EQ(r->versao_driver, "550.1");
    // In order: no text, a blank line, too few fields, memory that is not a number, and negative
    // memory. Each is refused whole, with no partly filled result.
    for (const char* ruim : {"", "\n", "a, 10", "a, [N/A], 1", "a, -3, 1"})
        EXPECT_FALSE(hw::detail::interpretar_nvidia_smi(ruim)) << ruim;
}

TEST(HardwareLinux, LeituraDestaMaquinaNuncaFalha) {
    // Declared outside the macro, which runs its statement in a block of its own, so that the loop
    // below can still use the result.
    tavix::plataforma::ValoresHardware v;
    ASSERT_NO_THROW(v = hw::ler());
    // Checks only that the keys are known ones, since the values depend on the machine; an empty
    // result passes too.
    for (const auto& [k, val] : v) {
        EXPECT_NE(std::find(tavix::hardware::CAMPOS.begin(), tavix::hardware::CAMPOS.end(), k),
                  tavix::hardware::CAMPOS.end())
            << k;
    }
}
