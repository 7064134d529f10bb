// The runner's command line, its size text and the two system names of a game path.
#include <gtest/gtest.h>

#include <clocale>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_runner/runner.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::runner {
namespace {

using Lista = std::vector<std::string>;

TEST(ParseArgs, PassThroughKeepsOrderAndOnlinePairsComeLast) {
    auto a = parse_args({"-system", "ps2", "-rom", "/r/roms/ps2/A.iso", "-netplaymode", "client",
                         "-netplayip", "10.0.0.2", "-netplayport", "55435", "-fullscreen"});
    EXPECT_EQ(a.system, "ps2");
    EXPECT_EQ(a.rom, "/r/roms/ps2/A.iso");
    EXPECT_EQ(a.repasse, (Lista{"-fullscreen", "-netplaymode", "client", "-netplayip",
                                "10.0.0.2", "-netplayport", "55435"}));
}

TEST(ParseArgs, OptionalValuesHomeAndExtraFreeArguments) {
    struct Caso {
        Lista args;
        std::string home, system, emulator, rom, netplaypass;
        Lista repasse;
    };
    const std::vector<Caso> casos = {
        // EmulationStation's order: home first; later free arguments pass through.
        {{"/home/es", "-gameinfo", "/g.xml", "-system", "nes", "-emulator", "libretro", "-core",
          "nestopia", "-rom", "/r/a.nes", "extra"},
         "/home/es", "nes", "libretro", "/r/a.nes", "", {"extra"}},
        // A missing optional value: last argument, or followed by an option.
        {{"-system", "-rom", "/r/b.nes", "-emulator"}, "", "", "", "/r/b.nes", "", {}},
        // A lone dash and a negative number are values.
        {{"-system", "-", "-emulator", "-5"}, "", "-", "-5", "", "", {}},
        // Given twice: the last wins; an empty password appends nothing.
        {{"-system", "a", "-system", "b", "-netplaypass", ""}, "", "b", "", "", "", {}},
        {{"-netplaypass", "segredo", "-x"}, "", "", "", "", "segredo", {"-x", "-netplaypass", "segredo"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        auto a = parse_args(c.args);
        EXPECT_EQ(a.home, c.home);
        EXPECT_EQ(a.system, c.system);
        EXPECT_EQ(a.emulator, c.emulator);
        EXPECT_EQ(a.rom, c.rom);
        EXPECT_EQ(a.netplaypass, c.netplaypass);
        EXPECT_EQ(a.repasse, c.repasse);
    }
}

TEST(ParseArgs, RequiredValueMissingIsAUsageError) {
    for (const Lista& args : {Lista{"-system", "ps2", "-netplaymode"}, Lista{"-sobaixar"},
                              Lista{"-netplayip", "-fullscreen"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_THROW(parse_args(args), ErroUso);
    }
    EXPECT_EQ(parse_args({"-sobaixar", "1"}).sobaixar, "1");
}

// Sizes the launcher's way in the player's language, whatever the locale; none reads absurd.
TEST(FmtSize, TheLaunchersWayInEachLanguageWhateverTheLocale) {
    // A comma locale when the machine has one; the text must not follow it.
    std::setlocale(LC_ALL, "pt_BR.UTF-8") || std::setlocale(LC_ALL, "de_DE.UTF-8");
    struct Caso {
        std::int64_t bytes;
        const char *pt, *en, *es;
    };
    const Caso casos[] = {
        {0, "0 B", "0 B", "0 B"},
        {1048575, "1.024 KB", "1,024 KB", "1.024 KB"},
        {1048576, "1,0 MB", "1.0 MB", "1,0 MB"},
        {1073741824, "1,0 GB", "1.0 GB", "1,0 GB"},
        {5368709120, "5,0 GB", "5.0 GB", "5,0 GB"},
        {1610612736, "1,5 GB", "1.5 GB", "1,5 GB"},
        {std::int64_t{150} << 30, "150 GB", "150 GB", "150 GB"},
        // 1.1 PiB, the need of a 1 PiB record: once "1153433.60 GB".
        {(std::int64_t{11} << 50) / 10, "1,1 PB", "1.1 PB", "1,1 PB"},
    };
    for (const char* lingua : {"pt", "en", "es"}) {
        i18n::set_language(lingua);
        for (const auto& c : casos) {
            const std::string l = lingua;
            EXPECT_EQ(fmt_size(c.bytes), l == "pt" ? c.pt : l == "en" ? c.en : c.es) << lingua << " " << c.bytes;
        }
    }
    i18n::set_language("pt");
    std::setlocale(LC_ALL, "C");
}

TEST(StorageSystem, ComponentAfterRomsElseTheFallback) {
    EXPECT_EQ(storage_system("/x/tavix/roms/o2em/Game.bin", "odyssey2"), "o2em");
    EXPECT_EQ(storage_system("/x/ROMS/Nes/a.nes", "nes"), "Nes");
    EXPECT_EQ(storage_system("/media/jogos/a.nes", "nes"), "nes");
    EXPECT_EQ(storage_system("/x/roms", "nes"), "nes");
    EXPECT_EQ(storage_system("/x/roms/", "nes"), "nes");
    for (const char* ruim : {"", ".", "..", "a/b"}) EXPECT_FALSE(sistema_utilizavel(ruim)) << ruim;
    EXPECT_TRUE(sistema_utilizavel("o2em"));
}

class GameKey : public teste::InstalacaoTemporaria {};

TEST_F(GameKey, FolderUnderTheSystemFolderElseTheStem) {
    fs::path ps4 = paths::system_dir("ps4");
    EXPECT_EQ(game_key("ps4", ps4 / "Some Game" / "inner.exe"), "Some Game");
    EXPECT_EQ(game_key("nes", paths::system_dir("nes") / "Some Game.nes"), "Some Game");
    // Outside the install: the component after the system's folder, with two more below.
    EXPECT_EQ(game_key("ps4", "/outro/roms/PS4/Some Game/inner.exe"), "Some Game");
    EXPECT_EQ(game_key("nes", "/outro/roms/nes/Some Game.nes"), "Some Game");
    EXPECT_EQ(game_key("nes", "/solto/Jogo.v1.nes"), "Jogo.v1");
}

}  // namespace
}  // namespace tavix::runner
