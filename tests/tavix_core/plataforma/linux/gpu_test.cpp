/*
 * Builds fake DRM trees in temporary folders and checks which environment variables are chosen for
 * each mix of graphics cards. montar_drm turns a list of Card values into files and links, and the
 * tests pass that folder to the functions that list cards, pick the dedicated one and add
 * variables to an environment. The last test also writes the stored setting that switches the
 * choice off, so its cases depend on the order they run in.
 */
#include "tavix_core/plataforma/linux/gpu.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
using namespace tavix::plataforma::linux;
namespace fs = std::filesystem;

namespace {

struct Card {
    std::string nome, vendor, driver;
    bool boot_vga;
    std::string vram;  // empty: not published
};

// A DRM tree as the kernel lays it out: cardN/device/{vendor,boot_vga,mem_info_vram_total}
// and a device/driver link to the driver's folder, beside connector entries.
void montar_drm(const fs::path& drm, const std::vector<Card>& cards) {
    // The vendor must already carry its 0x prefix; only the newline that ends a sysfs file is
    // added here.
    for (const auto& c : cards) {
        const fs::path dev = drm / c.nome / "device";
        teste::escrever_arquivo(dev / "vendor", c.vendor + "\n");
        teste::escrever_arquivo(dev / "boot_vga", c.boot_vga ? "1\n" : "0\n");
        if (!c.vram.empty()) teste::escrever_arquivo(dev / "mem_info_vram_total", c.vram + "\n");
        fs::create_directories(drm / "drivers" / c.driver);
        // The target is resolved from the folder holding the link: two levels up from
        // drm/card0/device is drm, giving drm/drivers/i915. The vendor write must come first,
        // because create_symlink makes no parent folders.
        fs::create_symlink("../../drivers/" + c.driver, dev / "driver");
        // The connector gets a vendor file too, so code that accepted any name starting with
        // "card" would count the same card twice.
        fs::create_directories(drm / (c.nome + "-eDP-1") / "device");
        teste::escrever_arquivo(drm / (c.nome + "-eDP-1") / "device" / "vendor", c.vendor);
    }
}

class Gpu : public teste::InstalacaoTemporaria {};

}  // namespace

TEST_F(Gpu, TabelaDeMaquinas) {
    const Card intel{"card0", "0x8086", "i915", true, ""};
    const Card nvidia{"card1", "0x10de", "nvidia", false, ""};
    const auto nvidia_nouveau = Card{"card1", "0x10de", "nouveau", false, ""};
    const Card amd_integrada{"card0", "0x1002", "amdgpu", true, "536870912"};
    const Card amd_dedicada{"card1", "0x1002", "amdgpu", false, "8589934592"};
    const Card arc{"card1", "0x8086", "i915", false, ""};
    // Has more memory than the other cards but an unknown vendor, so size alone must not get it
    // chosen.
    const Card outra{"card2", "0x1af4", "virtio-pci", false, "999999999999"};
    const struct {
        const char* nome;
        std::vector<Card> cards;
        paths::Ambiente esperado;
    } casos[] = {
        {"intel+nvidia", {intel, nvidia}, gpu::VARS_NVIDIA},
        {"intel+nvidia em nouveau", {intel, nvidia_nouveau}, gpu::VARS_MESA},
        {"par amd", {amd_integrada, amd_dedicada}, {{"DRI_PRIME", "1"}}},
        {"tela na nvidia", {Card{"card0", "0x10de", "nvidia", true, ""}, Card{"card1", "0x8086", "i915", false, ""}}, {}},
        {"par intel", {intel, arc}, {}},
        {"sem boot_vga", {Card{"card0", "0x8086", "i915", false, ""}, nvidia}, {}},
        {"dois boot_vga", {intel, Card{"card1", "0x10de", "nvidia", true, ""}}, {}},
        {"uma placa", {amd_integrada}, {}},
        {"fabricante desconhecido", {amd_integrada, outra}, {}},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria drm("tavix-drm");
        montar_drm(drm, c.cards);
        EXPECT_EQ(gpu::variaveis(drm), c.esperado) << c.nome;
        paths::Ambiente env = {{"PATH", "/usr/bin"}};
        // aplicar returns what it added. PATH must survive beside it, so intel+nvidia ends with 1
        // + 3 = 4 entries.
        EXPECT_EQ(gpu::aplicar(env, drm), c.esperado) << c.nome;
        EXPECT_EQ(env.size(), 1 + c.esperado.size()) << c.nome;
    }
}

TEST_F(Gpu, ListaLeFabricanteDriverEMemoria) {
    teste::PastaTemporaria drm("tavix-drm");
    // Given out of order: the list must come back sorted by name, with unreadable memory as 0 and
    // the unknown vendor dropped.
    montar_drm(drm, {{"card1", "0x1002", "amdgpu", false, "8589934592"},
                     {"card0", "0x8086", "i915", true, "lixo"},
                     {"card2", "0x1af4", "virtio-pci", false, ""}});
    const std::vector<gpu::Placa> esperado = {{"card0", "Intel", "i915", true, 0},
                                              {"card1", "AMD", "amdgpu", false, 8589934592ULL}};
    EXPECT_EQ(gpu::listar(drm), esperado);
    EXPECT_TRUE(gpu::listar(drm.caminho() / "nao-existe").empty());
    ASSERT_TRUE(gpu::dedicada(drm).has_value());
    EXPECT_EQ(gpu::dedicada(drm)->card, "card1");
}

TEST_F(Gpu, AmbienteQueJaEscolheuEChaveDesligada) {
    teste::PastaTemporaria drm("tavix-drm");
    montar_drm(drm, {{"card0", "0x8086", "i915", true, ""}, {"card1", "0x10de", "nvidia", false, ""}});

    // A variable that is present but empty still counts as a choice already made, so nothing is
    // added.
    paths::Ambiente ja = {{"MESA_VK_DEVICE_SELECT", ""}};
    EXPECT_TRUE(gpu::aplicar(ja, drm).empty());
    EXPECT_EQ(ja.size(), 1u);

    // The absent case must stay first: the loop never deletes the setting, so a value written by
    // one case remains for the next.
    const struct {
        std::optional<std::string> valor;
        bool ligado;
    } casos[] = {{std::nullopt, true}, {"auto", true}, {"sim", true}, {" Não ", false},
                 {"OFF", false},       {"nao", false}, {"0", false}, {"false", false}};
    for (const auto& c : casos) {
        if (c.valor) db::set_setting(gpu::CHAVE_LIGADO, *c.valor);
        EXPECT_EQ(gpu::ligado(), c.ligado) << c.valor.value_or("(ausente)");
        paths::Ambiente env;
        EXPECT_EQ(gpu::aplicar(env, drm).empty(), !c.ligado) << c.valor.value_or("(ausente)");
        EXPECT_EQ(env.size(), c.ligado ? 3u : 0u);
    }
}
