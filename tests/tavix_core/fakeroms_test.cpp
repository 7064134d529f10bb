/*
 * Checks how names of downloaded packages become names of placeholder files, how package entries
 * are sorted, and how placeholders are made, recognised and removed. The name tests are pure
 * string tables; the disk tests each work in their own temporary folder. A placeholder is known by
 * its first 16 bytes, and both creation and removal depend on that test to leave a real game
 * alone.
 */
#include "tavix_core/fakeroms.hpp"

#include <gtest/gtest.h>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

// Dropping the container exposes an inner extension, as in "Jogo.iso.7z" to "Jogo.iso"; without
// one, snes keeps "Jogo.zip". Some systems force an extension, which replaces whatever follows the
// last dot: on ps4 "Jogo versao 1.2.zip" loses ".zip", then ".2" gives way to ".exe".
TEST(FakeRomName, TabelaDeNomes) {
    struct {
        const char *sistema, *arquivo, *esperado;
    } casos[] = {
        {"ps2", "Jogo (Brazil).iso.7z", "Jogo (Brazil).iso"},
        {"snes", "Jogo.zip", "Jogo.zip"},
        {"gb", "Jogo (1.1).zip", "Jogo (1.1).zip"},
        {"gba", "Jogo (Europe).gba", "Jogo (Europe).gba"},
        {"mame", "pacman.zip", "pacman.zip"},
        {"mame", "pacman.7z", "pacman.zip"},
        {"naomi2", "corrida.rar", "corrida.zip"},
        {"NAOMI2", "corrida.RAR", "corrida.zip"},
        {"ps3", "Jogo.ps3.zip", "Jogo.m3u"},
        {"ps4", "Jogo.zip", "Jogo.exe"},
        {"xbox", "Jogo.iso.7z", "Jogo.iso"},
        {"xbox", "Jogo.ISO.7z.001", "Jogo.ISO"},
        {"ps4", "Jogo versao 1.2.zip", "Jogo versao 1.exe"},
        {"psx", "Jogo.bin.zip.7z", "Jogo.bin.zip.7z"},  // inner extension is an archive
        {"psx", "Jogo.CUE.7z", "Jogo.CUE"},
        {"n64", "Jogo.abcdef.zip", "Jogo.abcdef.zip"},  // six letters: not an extension
    };
    for (auto& c : casos) EXPECT_EQ(fakeroms::fake_rom_name(c.sistema, c.arquivo), c.esperado)
                              << c.sistema << " " << c.arquivo;
}

TEST(Classificacao, MetadadosArteEPacotes) {
    // Volume number and archive extension both go, and so do the folder and the ".part1" piece in
    // the next case.
    EXPECT_EQ(fakeroms::strip_containers("X.iso.7z.001"), "X.iso");
    EXPECT_EQ(fakeroms::strip_containers("pasta/Jogo.part1.RAR"), "Jogo");
    for (const char* lixo : {"_info.txt", "_info.txt.zip", "Thumbs.db", "gamelist.xml",
                             "Jogo.readme.txt", "_arte.zip", "LEIA-ME.txt", "a/b/notes.7z"}) {
        EXPECT_TRUE(fakeroms::is_junk_entry(lixo)) << lixo;
    }
    // A name that merely starts with a junk word is still a game, and a bare ".zip" is not junk.
    for (const char* jogo : {"Jogo.zip", "Readme Quest.iso", ".zip", "Desktop Tower.iso"}) {
        EXPECT_FALSE(fakeroms::is_junk_entry(jogo)) << jogo;
    }
    EXPECT_TRUE(fakeroms::is_media_pack("_capas.7z.001"));
    EXPECT_FALSE(fakeroms::is_media_pack("_capas.txt"));
    EXPECT_TRUE(fakeroms::e_arte("Jogo.PNG"));
    EXPECT_FALSE(fakeroms::e_arte("Jogo.iso"));
    EXPECT_TRUE(fakeroms::mantem_pacote("mame", "/roms/mame/pacman.7z"));
    EXPECT_FALSE(fakeroms::mantem_pacote("mame", "pacman.rar"));
    EXPECT_FALSE(fakeroms::mantem_pacote("snes", "Jogo.zip"));
}

TEST(FakeRom, MarcadorDe16Bytes) {
    teste::PastaTemporaria t;
    const fs::path f = t.caminho() / "sub/Jogo.iso";
    fakeroms::create_fake_rom(f);
    // The explicit length 16 keeps the two closing zero bytes, which a plain C string would lose.
    EXPECT_EQ(teste::ler_arquivo(f), std::string("TAVIX_FAKE_ROM\0\0", 16));
    EXPECT_TRUE(fakeroms::is_fake(f));

    // Right length, wrong last two bytes.
    teste::escrever_arquivo(t.caminho() / "outro16", "TAVIX_FAKE_ROMxx");
    EXPECT_FALSE(fakeroms::is_fake(t.caminho() / "outro16"));
    // 16 + 4080 = 4096 bytes: data after the marker does not change the verdict.
    teste::escrever_arquivo(t.caminho() / "longo", std::string("TAVIX_FAKE_ROM\0\0", 16) + std::string(4080, 'z'));
    EXPECT_TRUE(fakeroms::is_fake(t.caminho() / "longo"));
    // Only 14 bytes, so the zeros are missing.
    teste::escrever_arquivo(t.caminho() / "curto", "TAVIX_FAKE_ROM");
    EXPECT_FALSE(fakeroms::is_fake(t.caminho() / "curto"));
    EXPECT_FALSE(fakeroms::is_fake(t.caminho() / "falta"));
    EXPECT_FALSE(fakeroms::is_fake(t.caminho()));
}

TEST(FakeRom, NuncaSobrescreveUmJogoReal) {
    teste::PastaTemporaria t;
    const fs::path sistema = t.caminho() / "ps2";
    const std::string real(1 << 20, '\x5a');
    teste::escrever_arquivo(sistema / "Jogo.iso", real);
    // The existing file's path is returned and its content is left as it was.
    EXPECT_EQ(fakeroms::ensure_fake_rom(sistema, "ps2", "Jogo.iso.7z"), sistema / "Jogo.iso");
    EXPECT_EQ(teste::ler_arquivo(sistema / "Jogo.iso"), real);
    fakeroms::remove_fake_rom(sistema, "ps2", "Jogo.iso.7z");
    EXPECT_TRUE(fs::exists(sistema / "Jogo.iso"));

    const fs::path novo = fakeroms::ensure_fake_rom(sistema, "ps2", "Outro.iso.7z");
    EXPECT_TRUE(fakeroms::is_fake(novo));
    fakeroms::remove_fake_rom(sistema, "ps2", "Outro.iso.7z");
    EXPECT_FALSE(fs::exists(novo));

    // From the system folder, two steps up would land beside the temporary folder, so that is
    // where the next line looks.
    EXPECT_THROW(fakeroms::ensure_fake_rom(sistema, "ps2", "../../fora.iso"), paths::CaminhoInseguro);
    EXPECT_FALSE(fs::exists(t.caminho().parent_path() / "fora.iso"));
}
