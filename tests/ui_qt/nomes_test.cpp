// qpa: offscreen
#include <gtest/gtest.h>

#include "ui_qt/nomes.hpp"

namespace {

using tavix::ui::bonito;

// Checks that bonito turns a system id into the name shown to the user, from a table when the id
// is known and by tidying the id otherwise. Both tests walk a list of id and name pairs and print
// the id when one fails. The strings are converted from UTF-8 on both sides, so accents and signs
// such as ² compare exactly.
TEST(Nomes, TabelaEArrumacao) {
    // The first rows show that spaces around an id and its letter case do not matter: " PS2 "
    // finds the same entry as "ps2". In the tidied rows, separators become single spaces, words
    // get a capital, and a space goes in where a letter meets a following digit. So "n3ds" gives
    // "N 3ds", with no split between the 3 and the d. Blank input gives an empty name.
    const std::pair<const char*, const char*> casos[] = {
        {" PS2 ", "PlayStation 2"},
        {"psx", "PlayStation"},
        {"SNESBR", "Super Nintendo (BR)"},
        {"msx1", "MSX"},
        {"o2em", "Odyssey²"},
        {"pokemini", "Pokémon Mini"},
        {"mame78plus", "MAME 0.78+"},
        {"windows", "Jogos de PC"},
        {"_colecao", "Coleção TAVIX"},
        {"gameandwatch", "Game & Watch"},
        // Not in the table: tidied, never raw.
        {"neogeo2", "Neogeo 2"},
        {"sega_pico", "Sega Pico"},
        {"pc-88", "Pc 88"},
        {"n3ds", "N 3ds"},
        {"atari400", "Atari 400"},
        {"zx81", "Zx 81"},
        {"  __MEU--sistema\t", "Meu Sistema"},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [id, nome] : casos)
        EXPECT_EQ(bonito(QString::fromUtf8(id)), QString::fromUtf8(nome)) << id;
}

TEST(Nomes, LinhasDeEscolhaPropria) {
    // Most rows differ from what tidying would give: "nds" would become "Nds". A few, such as
    // "xbox360", come out the same either way, so they pass even without a table entry.
    const std::pair<const char*, const char*> linhas[] = {
        {"psp", "PlayStation Portable"}, {"pspminis", "PSP Minis"}, {"nes", "Nintendo (NES)"},
        {"fds", "Famicom Disk System"}, {"snes", "Super Nintendo"}, {"n64", "Nintendo 64"},
        {"n64br", "Nintendo 64 (BR)"}, {"mastersystembr", "Master System (BR)"},
        {"megadrivebr", "Mega Drive (BR)"}, {"gamecube", "Nintendo GameCube"},
        {"wii", "Nintendo Wii"}, {"wiiu", "Nintendo Wii U"}, {"switch", "Nintendo Switch"},
        {"nds", "Nintendo DS"}, {"3ds", "Nintendo 3DS"}, {"mastersystem", "Master System"},
        {"megadrive", "Mega Drive"}, {"gamegear", "Game Gear"}, {"sg1000", "SG-1000"},
        {"saturn", "Sega Saturn"}, {"segacd", "Sega CD"}, {"sega32x", "Sega 32X"},
        {"model2", "Sega Model 2"}, {"model3", "Sega Model 3"}, {"naomi", "Sega NAOMI"},
        {"naomi2", "Sega NAOMI 2"}, {"cps1", "Capcom CPS-1"}, {"cps2", "Capcom CPS-2"},
        {"cps3", "Capcom CPS-3"}, {"neogeo", "Neo Geo"}, {"ngp", "Neo Geo Pocket"},
        {"ngpc", "Neo Geo Pocket Color"}, {"jaguar", "Atari Jaguar"}, {"lynx", "Atari Lynx"},
        {"mame139", "MAME 0.139"}, {"fbneo", "FinalBurn Neo"},
        {"lightgun", "Pistola (Lightgun)"}, {"channelf", "Channel F"}, {"msx", "MSX"},
        {"c64", "Commodore 64"}, {"zxspectrum", "ZX Spectrum"}, {"x68000", "Sharp X68000"},
        {"pc98", "NEC PC-98"}, {"pcengine", "PC Engine"}, {"supergrafx", "SuperGrafx"},
        {"pcfx", "PC-FX"}, {"cdi", "Philips CD-i"}, {"dos", "MS-DOS"},
        {"prboom", "Doom (PrBoom)"}, {"cavestory", "Cave Story"},
        // Usual names as their makers write them.
        {"gba", "Game Boy Advance"}, {"xbox360", "Xbox 360"}, {"atari2600", "Atari 2600"},
        {"colecovision", "ColecoVision"}, {"amstradcpc", "Amstrad CPC"},
        {"pcenginecd", "PC Engine CD"}, {"wswanc", "WonderSwan Color"}, {"3do", "3DO"},
    };
    for (const auto& [id, nome] : linhas) EXPECT_EQ(bonito(QString::fromUtf8(id)), QString::fromUtf8(nome)) << id;
}

}  // namespace
