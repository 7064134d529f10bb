/*
 * Checks how the best graphics adapter is chosen, how sizes and the summary text are derived, when
 * the saved hardware record is rewritten, and how registry values become an adapter. Choice and
 * registry parsing run on hand-made values, with a lookup in a map standing in for the registry.
 * The record tests go through the settings database, so they use a temporary installation. There
 * the order matters: the first detection writes the record that the later steps alter and compare.
 */
#include "tavix_core/hardware.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
using hardware::Adaptador;
using hardware::Hardware;
using nlohmann::json;

namespace {
// 64 bits wide, so that products such as 16 * GIB (17179869184) do not overflow an int.
constexpr std::int64_t GIB = 1073741824;

// The memory is passed as json so that a row can say null, for unknown, as well as a number. The
// pci text doubles as the name and is what the test compares.
Adaptador placa(const std::string& pci, const std::string& fab, json vram) {
    return {{"gpu_nome", pci}, {"gpu_pci", pci}, {"fabricante", fab}, {"vram_bytes", vram},
            {"driver", ""}};
}
}  // namespace

TEST(Hardware, MelhorAdaptador) {
    // In order: an empty list gives nothing; unknown memory still beats an Intel adapter with 16
    // GB; more memory wins within one maker; a tie keeps the first; null and 0 rank the same, so
    // the first stays; and between two Intel adapters the larger wins.
    const struct {
        std::vector<Adaptador> lista;
        std::optional<std::string> esperado;
    } casos[] = {
        {{}, std::nullopt},
        {{placa("intel", "Intel", 16 * GIB), placa("nv", "NVIDIA", nullptr)}, "nv"},
        {{placa("a", "AMD", 8 * GIB), placa("b", "AMD", 16 * GIB)}, "b"},
        {{placa("a", "AMD", 8 * GIB), placa("b", "AMD", 8 * GIB)}, "a"},
        {{placa("a", "AMD", nullptr), placa("b", "NVIDIA", 0)}, "a"},
        {{placa("i1", "Intel", GIB), placa("i2", "Intel", 2 * GIB)}, "i2"},
    };
    for (const auto& c : casos) {
        const auto m = hardware::melhor(c.lista);
        // Must stop the test on a mismatch, because the comparison below dereferences the expected
        // value.
        ASSERT_EQ(m.has_value(), c.esperado.has_value());
        if (m) {
            EXPECT_EQ(m->at("gpu_pci"), *c.esperado);
        }
    }
}

TEST(Hardware, ValoresDerivadosEResumo) {
    Hardware hw;
    EXPECT_EQ(hw.vram_gb(), 0);
    EXPECT_EQ(hw.resumo(), "desconhecido");
    hw.gpu_nome = "AMD Radeon RX 6800";
    hw.vram_bytes = 16 * GIB;
    hw.largura = 2560;
    hw.altura = 1440;
    EXPECT_EQ(hw.pixels(), 3686400);
    // A whole number of gigabytes is shown without decimals, and the refresh rate is left out
    // while it is not set.
    EXPECT_EQ(hw.resumo(), "AMD Radeon RX 6800 · 16 GB · 2560x1440");
    hw.hz = 144;
    hw.vram_bytes = GIB / 4 + GIB * 3;  // 3.25: the nearest tenth is 3.2 (half to even)
    EXPECT_DOUBLE_EQ(hw.vram_gb(), 3.2);
    EXPECT_EQ(hw.resumo(), "AMD Radeon RX 6800 · 3.2 GB · 2560x1440 @ 144 Hz");
    // The integer division drops 0.4 of a byte, which puts the value just under 15.35, so the
    // nearest tenth is 15.3 and not 15.4.
    hw.ram_bytes = GIB * 15 + GIB * 35 / 100;  // 15.35
    EXPECT_DOUBLE_EQ(hw.ram_gb(), 15.3);
    EXPECT_EQ(hw.como_mapa().size(), 11u);
    // Keys keep the order in which they were inserted. A sorted map would begin with "altura".
    EXPECT_EQ(hw.como_mapa().begin().key(), "gpu_nome");
}

class HardwareGravado : public teste::InstalacaoTemporaria {};

TEST_F(HardwareGravado, AtualReescreveSoPorDriverPciOuResolucao) {
    // The first call writes the record that the rest of the test starts from.
    const Hardware hw = hardware::atual();
    json gravado = db::get_setting("hardware");
    ASSERT_TRUE(gravado.is_object());
    EXPECT_EQ(gravado["threads"], hw.threads);
    EXPECT_EQ(gravado.size(), 11u);

    // Name and memory alone never cause a rewrite.
    gravado["gpu_nome"] = "outro nome";
    gravado["vram_bytes"] = 1;
    db::set_setting("hardware", gravado);
    EXPECT_EQ(hardware::atual(), hw);
    EXPECT_EQ(db::get_setting("hardware")["gpu_nome"], "outro nome");

    for (const char* campo : {"driver", "gpu_pci", "largura", "altura"}) {
        // Each copy still carries the altered name and memory, so equality with the detected map
        // shows that the whole record was rewritten and not just the field that differed.
        json mudado = gravado;
        mudado[campo] = campo == std::string("driver") || campo == std::string("gpu_pci")
                            ? json("x") : json(-1);
        db::set_setting("hardware", mudado);
        hardware::atual();
        EXPECT_EQ(db::get_setting("hardware"), json(hw.como_mapa())) << campo;
    }
    db::set_setting("hardware", gravado);
    // The stored record differs only in name and memory, which would not cause a rewrite without
    // the forced call.
    hardware::atual(/*forcar=*/true);
    EXPECT_EQ(db::get_setting("hardware"), json(hw.como_mapa()));
    // A stored value that is not an object cannot be compared field by field and is replaced.
    db::set_setting("hardware", "texto");
    hardware::atual();
    EXPECT_EQ(db::get_setting("hardware"), json(hw.como_mapa()));
}

TEST(Hardware, FiltrosDoRegistroDoWindows) {
    using R = std::optional<std::pair<hardware::DadoRegistro, int>>;
    // The memory size is four little-endian bytes: 00 00 00 80 is 0x80000000, or 2147483648. The
    // explicit length keeps the zero bytes, which would otherwise end the string at once.
    std::map<std::string, hardware::DadoRegistro> entrada = {
        {"MatchingDeviceId", std::string("PCI\\VEN_10DE&DEV_2504&SUBSYS_12345")},
        {"HardwareInformation.MemorySize", std::string("\x00\x00\x00\x80", 4)},
        {"DriverDesc", std::string("NVIDIA GeForce RTX 3060")},
    };
    // Holds the map by reference, so the changes made to it further down are seen by the next
    // call. An absent name gives nullopt.
    auto leitor = [&](const std::string& n) -> R {
        const auto it = entrada.find(n);
        if (it == entrada.end()) return std::nullopt;
        return std::pair{it->second, 0};
    };
    auto a = hardware::montar_adaptador(leitor);
    ASSERT_TRUE(a);
    // Only the vendor and device parts remain, in lower case; the bus prefix and the subsystem are
    // dropped.
    EXPECT_EQ(a->at("gpu_pci"), "ven_10de&dev_2504");
    EXPECT_EQ(a->at("vram_bytes"), 2147483648LL);
    EXPECT_EQ(a->at("driver"), "");
    // The four-byte size is still in the map, so this also shows that the 64-bit value wins when
    // both are present. 12 GB would not fit in four bytes.
    entrada["HardwareInformation.qwMemorySize"] = std::int64_t{12 * GIB};
    EXPECT_EQ(hardware::montar_adaptador(leitor)->at("vram_bytes"), 12 * GIB);
    entrada["MatchingDeviceId"] = std::string("PCI\\VEN_1234&DEV_1111");
    EXPECT_FALSE(hardware::montar_adaptador(leitor));
    entrada["MatchingDeviceId"] = std::string("ROOT\\BasicDisplay");
    EXPECT_FALSE(hardware::montar_adaptador(leitor));

    // Little-endian again: 1 + 2^32 = 4294967297. Too few bytes, a zero and an absent value all
    // give nothing, so unknown memory is not mistaken for a size.
    EXPECT_EQ(hardware::qword(std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8)), 4294967297LL);
    EXPECT_FALSE(hardware::qword(std::string("\x01\x02", 2)));
    EXPECT_FALSE(hardware::qword(std::int64_t{0}));
    EXPECT_FALSE(hardware::qword(std::nullopt));
}
