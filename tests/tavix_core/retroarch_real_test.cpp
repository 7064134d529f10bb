// The real RetroArch (Debian's, with its nestopia core) opening a ROM made here, on a private
// Xvfb screen: the screen turns the ROM's colour, and the battery save lands in the
// install's save folder named by the append file.
// ctest: sozinho
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "tavix_core/emulators.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rom_nes.hpp"
#include "tests/support/servidor_x.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;
using namespace std::chrono_literals;

namespace {

// Used both to check the installation and as the -L argument expected in the command line.
const fs::path NUCLEO = "/usr/lib/x86_64-linux-gnu/libretro/nestopia_libretro.so";

// Reads four bytes, most significant first; the caller must ensure that i + 3 is inside the
// string. Going through uint8_t stops a byte such as 0xFF from being sign-extended and spoiling
// the higher bits.
std::uint32_t be32(const std::string& d, std::size_t i) {
    return (std::uint32_t(std::uint8_t(d[i])) << 24) | (std::uint32_t(std::uint8_t(d[i + 1])) << 16) |
           (std::uint32_t(std::uint8_t(d[i + 2])) << 8) | std::uint32_t(std::uint8_t(d[i + 3]));
}

struct Cor {
    int r, g, b;
};

// The most common colour of an xwd dump (24-bit, 32 bits per pixel) and its share.
std::optional<std::pair<Cor, double>> cor_dominante(const std::string& xwd) {
    // Every header field used here lies within the first 100 bytes: the last, field 19, ends at
    // byte 80. A grab that failed and printed nothing also ends here.
    if (xwd.size() < 100) return std::nullopt;
    auto campo = [&](int n) { return be32(xwd, std::size_t(n) * 4); };
    const std::uint32_t cabecalho = campo(0), largura = campo(4), altura = campo(5),
                        ordem = campo(7), bpp = campo(11), linha = campo(12), ncores = campo(19);
    if (bpp != 32 || largura == 0 || altura == 0) return std::nullopt;
    // The pixels follow the header and the colour table, whose entries take 12 bytes each.
    const std::size_t inicio = cabecalho + std::size_t(ncores) * 12;
    // A truncated dump is refused here, so the loops below can index without further checks.
    if (xwd.size() < inicio + std::size_t(linha) * altura) return std::nullopt;
    std::map<std::uint32_t, std::size_t> contagem;
    for (std::uint32_t y = 0; y < altura; ++y) {
        for (std::uint32_t x = 0; x < largura; ++x) {
            // Rows are stepped by the stored line length, which may include padding, and not by
            // width times four.
            const std::size_t i = inicio + std::size_t(y) * linha + std::size_t(x) * 4;
            std::uint32_t v = be32(xwd, i);
            if (ordem == 0) v = __builtin_bswap32(v);  // LSBFirst
            // The fourth byte of a pixel carries no colour; left in, it could split one colour
            // into several counts.
            ++contagem[v & 0xFFFFFF];
        }
    }
    // Width and height are not zero, so at least one pixel was counted and the iterator can be
    // dereferenced.
    auto melhor = std::max_element(contagem.begin(), contagem.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    const Cor c{int((melhor->first >> 16) & 0xFF), int((melhor->first >> 8) & 0xFF), int(melhor->first & 0xFF)};
    return std::pair{c, double(melhor->second) / (double(largura) * altura)};
}

class RetroArchReal : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so a missing installation is
        // reported as such.
        if (!fs::exists("/usr/bin/retroarch") || !fs::exists(NUCLEO)) {
            FAIL() << "RetroArch e o núcleo nestopia precisam estar instalados";
        }
        teste::escrever_arquivo(home() / ".config" / "retroarch" / "retroarch.cfg",
                                "audio_driver = \"null\"\n");
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        // The lookups must be made again now that HOME and PATH have changed, so the cache is
        // emptied after both.
        lx::emuladores::limpar_cache();
    }
    fs::path home() const { return base_.caminho() / "home"; }

    teste::PastaTemporaria base_{"tavix-retroarch"};
};

}  // namespace

// Checks the command line first, then launches the game through the public call, samples the
// screen until it is red, and closes the game to look for its save.
TEST_F(RetroArchReal, LinhaDeComandoEJogoNaTela) {
    const fs::path rom = base_.caminho() / "jogos" / "vermelho.nes";
    teste::escrever_arquivo(rom, teste::rom_vermelha());

    const auto l = lx::emuladores::montar("nes", "", "", rom);
    EXPECT_EQ(l.cmd, (std::vector<std::string>{"/usr/bin/retroarch", "--appendconfig",
                                               lx::emuladores::arquivo_retroarch("nes").string(), "-L",
                                               NUCLEO.string(), "-f", rom.string()}));
    EXPECT_EQ(l.cwd, fs::path("/usr/bin"));

    // A screen of our own, so the grab sees only this game.
    // Xvfb's warnings share the pipe with the display number: the shared reader skips them.
    teste::TelaPropria tela("640x480x24");
    const std::string display = tela.display();
    ::setenv("DISPLAY", display.c_str(), 1);

    auto jogo = emulators::launch("", "nes", "", "", rom);
    ASSERT_TRUE(jogo);

    std::optional<std::pair<Cor, double>> visto;
    // Start-up time varies, so the screen is sampled about every 250 ms until it matches, for at
    // most 60 seconds.
    const auto prazo = std::chrono::steady_clock::now() + 60s;
    bool na_tela = false;
    while (!na_tela && std::chrono::steady_clock::now() < prazo) {
        // A value here means the game has already ended. Stopping at once shows its error output
        // instead of waiting out the deadline.
        ASSERT_FALSE(jogo->verificar().has_value())
            << "o RetroArch fechou sozinho:\n"
            << (fs::exists(emulators::arquivo_stderr()) ? teste::ler_arquivo(emulators::arquivo_stderr()) : "");
        lx::OpcoesProcesso og;
        og.argv = {"xwd", "-root", "-silent", "-display", display};
        const auto grab = lx::executar(og, 20s);
        visto = cor_dominante(grab.saida);
        // Red must lead green and blue by more than 60 and fill over 80% of the screen, which is
        // more than 245760 of the 307200 pixels at 640x480. A margin is used because the
        // emulator's palette decides the exact shade.
        na_tela = visto && visto->second > 0.8 && visto->first.r > visto->first.g + 60 &&
                  visto->first.r > visto->first.b + 60;
        if (!na_tela) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(na_tela) << (visto ? "cor " + std::to_string(visto->first.r) + "," +
                                         std::to_string(visto->first.g) + "," +
                                         std::to_string(visto->first.b) + " em " +
                                         std::to_string(visto->second)
                                   : std::string("sem captura"));

    // The game is closed before the file is looked for, because RetroArch writes the battery save
    // out when it exits.
    jogo->encerrar(30s);
    EXPECT_TRUE(fs::is_regular_file(paths::ROOT_DIR / "saves" / "nes" / "vermelho.srm"));
}
