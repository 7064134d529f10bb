/*
 * Tests how a machine's hardware becomes a performance tier and a line of Portuguese text. Three
 * tests pin the inputs of that decision: a score read from the graphics card's name, a score from
 * its memory, and a discount for the number of pixels on screen. Faixas then checks the tier of
 * whole machines built by maquina(), and Descricoes checks the text for a tier. The cases are
 * mostly tables compared row by row and share no state, so the tests can run in any order.
 */
#include "tavix_core/perfil.hpp"

#include <gtest/gtest.h>

using namespace tavix;
using hardware::Hardware;

namespace {
// 64 bits wide because the products need it: 24 * GIB is 25769803776, far beyond a 32-bit int.
constexpr std::int64_t GIB = 1073741824;

// The defaults give a 1080p screen, 16 threads and 16 GiB of RAM, so a case names only what
// departs from them. An empty vram stands for memory of unknown size.
Hardware maquina(const std::string& nome, std::optional<std::int64_t> vram,
                 std::int64_t largura = 1920, std::int64_t altura = 1080, std::int64_t threads = 16,
                 std::optional<std::int64_t> ram = 16 * GIB) {
    Hardware hw;
    hw.gpu_nome = nome;
    hw.vram_bytes = vram;
    hw.largura = largura;
    hw.altura = altura;
    hw.threads = threads;
    hw.ram_bytes = ram;
    return hw;
}
}  // namespace

TEST(Perfil, NotaPeloNome) {
    // nullopt means the name gives no score, which is not the same as a low one. The 29 of the RX
    // 9070 XT counts as it stands, so Faixas expects baixo for that card in spite of its 16 GiB.
    const struct {
        const char* nome;
        std::optional<int> nota;
    } casos[] = {
        {"NVIDIA GeForce RTX 4060", 80},
        {"NVIDIA GeForce RTX 4070 Ti SUPER", 97},
        {"NVIDIA GeForce RTX 4070 SUPER", 94},
        {"NVIDIA GeForce GTX 1660 Ti", 63},
        {"NVIDIA GeForce GT 1030", 20},
        {"NVIDIA GeForce GTX 970", 48},
        {"NVIDIA GeForce GTX 770", 40},           // unknown generation: -30
        {"NVIDIA GeForce RTX 5090", 116},
        {"AMD Radeon RX 7900 XTX", 110},
        {"AMD Radeon RX 7900 XT", 107},
        {"AMD Radeon RX 7900 GRE", 104},
        {"AMD Radeon RX 580", 50},
        {"AMD Radeon RX 480", 46},
        {"AMD Radeon RX 9070 XT", 29},            // class 0: never guessed upwards
        {"AMD Radeon RX6600", 66},                // no blank between
        {"Intel(R) Arc(TM) A770 Graphics", 74},
        {"Intel Arc B580", 64},
        {"  nvidia geforce rtx 3080 ti  ", 97},   // case and blanks
        {"NVIDIA GeForce RTX 40600", std::nullopt},  // five digits
        {"AMD Radeon RX Vega 56", std::nullopt},
        {"Intel Arc A7700", std::nullopt},
        {"NVIDIA GeForce RTX 4060 Tiny", 80},     // "ti" only as a whole word
        {"", std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(perfil::nota_por_nome(c.nome), c.nota) << c.nome;
}

TEST(Perfil, NotaPelaMemoria) {
    EXPECT_EQ(perfil::nota_por_vram(std::nullopt), std::nullopt);
    EXPECT_EQ(perfil::nota_por_vram(0), std::nullopt);
    // A limit belongs to the step below it: exactly 2 GiB scores 30, one byte more scores 45.
    EXPECT_EQ(perfil::nota_por_vram(2 * GIB), 30);
    EXPECT_EQ(perfil::nota_por_vram(2 * GIB + 1), 45);
    EXPECT_EQ(perfil::nota_por_vram(8 * GIB), 58);
    EXPECT_EQ(perfil::nota_por_vram(12 * GIB), 70);
    EXPECT_EQ(perfil::nota_por_vram(16 * GIB), 80);
}

TEST(Perfil, Faixas) {
    // The RTX 4060 rows change one thing at a time from a machine that is alto. The RTX 4090 rows
    // look for the memory limits: 4 GiB holds the card at medio, one byte less drops it to baixo,
    // and 6 GiB lets it reach ultra. Integrated chips stay integrada even when they report memory.
    const struct {
        const char* rotulo;
        Hardware hw;
        std::optional<std::string> faixa;
    } casos[] = {
        {"4060", maquina("NVIDIA GeForce RTX 4060", 8 * GIB), "alto"},
        {"4060 em 4K", maquina("NVIDIA GeForce RTX 4060", 8 * GIB, 3840, 2160), "medio"},
        {"4060 com 4 threads", maquina("NVIDIA GeForce RTX 4060", 8 * GIB, 1920, 1080, 4), "medio"},
        {"4060 com pouca RAM", maquina("NVIDIA GeForce RTX 4060", 8 * GIB, 1920, 1080, 16, 8 * GIB - 1),
         "medio"},
        {"4060 sem tela", maquina("NVIDIA GeForce RTX 4060", 8 * GIB, 0, 0), "alto"},
        {"4090", maquina("NVIDIA GeForce RTX 4090", 24 * GIB), "ultra"},
        {"4090 em 4 GiB", maquina("NVIDIA GeForce RTX 4090", 4 * GIB), "medio"},
        {"4090 em 4 GiB menos um", maquina("NVIDIA GeForce RTX 4090", 4 * GIB - 1), "baixo"},
        {"4090 em 6 GiB", maquina("NVIDIA GeForce RTX 4090", 6 * GIB), "ultra"},
        {"Vega 56", maquina("AMD Radeon RX Vega 56", 8 * GIB), "baixo"},
        {"nome sem padrão e 16 GiB", maquina("Matrox G200", 16 * GIB), "baixo"},
        {"nome sem padrão sem memória", maquina("Matrox G200", std::nullopt), "integrada"},
        {"Deck", maquina("AMD Custom GPU 0405 Radeon Graphics (Steam Deck)", std::nullopt, 1280, 800),
         "integrada"},
        {"780M com bloco reservado", maquina("AMD Radeon 780M", 2 * GIB), "integrada"},
        {"Iris", maquina("Intel Iris Xe Graphics", 8 * GIB), "integrada"},
        {"RX 580 na tela do Deck", maquina("AMD Radeon RX 580", 8 * GIB, 1280, 800), "medio"},
        {"Vega sem memória", maquina("AMD Radeon RX Vega 64", std::nullopt), std::nullopt},
        {"9070 XT", maquina("AMD Radeon RX 9070 XT", 16 * GIB), "baixo"},
    };
    for (const auto& c : casos) EXPECT_EQ(perfil::faixa(c.hw), c.faixa) << c.rotulo;

    // Clearing the name leaves only the 8 GiB to judge by, worth 58 in nota_por_vram().
    Hardware sem_nome = maquina("desconhecido", 8 * GIB);
    sem_nome.gpu_nome = "";
    EXPECT_EQ(perfil::faixa(sem_nome), "baixo");  // memory only: never above baixo
}

TEST(Perfil, DescontoDeResolucao) {
    EXPECT_EQ(perfil::desconto_resolucao(0), 0);
    // The expected values follow 10 * log2(pixels / 2073600), with 1920 x 1080 as the zero point.
    // 4K has four times those pixels, so log2(4) = 2 gives 20; 1280 x 800 has about 0.494 of them
    // and gives -10.2, a bonus. Zero pixels has no logarithm and counts as no discount.
    EXPECT_EQ(perfil::desconto_resolucao(3840 * 2160), 20);
    EXPECT_NEAR(perfil::desconto_resolucao(2560 * 1440), 8.3, 0.05);
    EXPECT_NEAR(perfil::desconto_resolucao(3440 * 1440), 12.6, 0.05);
    EXPECT_NEAR(perfil::desconto_resolucao(1280 * 800), -10.2, 0.05);
}

TEST(Perfil, Descricoes) {
    // No name, no memory and no screen still gives the integrated text; the "não identificada"
    // text belongs to an empty tier.
    EXPECT_EQ(perfil::descrever(maquina("", std::nullopt, 0, 0)),
              "Vídeo integrado: presets conservadores, priorizando estabilidade.");
    const struct {
        std::optional<std::string> faixa;
        const char* texto;
    } casos[] = {
        {std::nullopt, "Placa de vídeo não identificada. A otimização fica desligada."},
        {"integrada", "Vídeo integrado: presets conservadores, priorizando estabilidade."},
        {"baixo", "Faixa baixa: o foco é o jogo rodar liso, sem enfeite."},
        {"medio", "Faixa média: resolução interna moderada e filtragem leve."},
        {"alto", "Faixa alta: dá para subir resolução interna e filtragem."},
        {"ultra", "Faixa ultra: resolução interna alta e todos os filtros."},
    };
    for (const auto& c : casos) EXPECT_EQ(perfil::descrever_faixa(c.faixa), c.texto);
    // Index 4 is the alto row, so this line depends on the order of the table.
    EXPECT_EQ(perfil::descrever(maquina("NVIDIA GeForce RTX 4060", 8 * GIB)), casos[4].texto);
}
