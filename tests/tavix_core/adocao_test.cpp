/*
 * Checks how files and game folders already on disk are tied to catalogue rows. The first test
 * calls the matching rule alone with rows built in memory; the others fill the database and a
 * console folder, then compare what is proposed, what gets adopted and what remains uninstalled.
 * Listing comes before adopting, because adoption registers the rows and a registered file is no
 * longer proposed. Two tests also read the gamelist back, since its entries must move from the
 * catalogue or fake-ROM name to the file really there.
 */
#include "tavix_core/adocao.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

// A database row for the matching rule alone; the tests on a real folder go through entrada() and
// replace_games() instead.
db::Jogo linha(const std::string& file, std::int64_t size = 0) {
    db::Jogo j;
    j.system = "psx";
    j.file = file;
    j.size = size;
    return j;
}

// The size stays 0 unless given, which equals no file written below, so in the folder tests only
// names can prove a match.
db::EntradaJogo entrada(const std::string& file, std::int64_t size = 0) {
    db::EntradaJogo e;
    e.file = file;
    e.size = size;
    return e;
}

// Gives the suite its name; the temporary installation comes from the base class.
class Adocao : public teste::InstalacaoTemporaria {};

}  // namespace

TEST(AdocaoCasamento, SoComProvaForte) {
    const std::vector<db::Jogo> rows = {linha("Corrida (USA).7z", 900), linha("Luta (Disc 1).7z", 700),
                                        linha("Nave.iso", 500), linha("Nave.iso.7z", 300),
                                        linha("Tiro (USA).7z", 5000)};
    const struct {
        const char* nome;
        std::uintmax_t tamanho;
        std::optional<std::string> esperado;
    } casos[] = {
        {"corrida (usa).7Z", 1, "Corrida (USA).7z"},             // exact name, any case
        {"Corrida (USA).chd", 1, "Corrida (USA).7z"},            // same game, another format
        {"Nave.iso", 1, std::nullopt},                           // the exact name of one row is the fake-ROM name of another
        {"Luta (Disc 2).chd", 650, std::nullopt},                // another disc of another size
        {"Tiro.bin", 5000, "Tiro (USA).7z"},                     // size and tolerant name together
        {"Tiro.bin", 4999, std::nullopt},                        // tolerant name alone
        {"Outro Jogo.bin", 5000, std::nullopt},                  // size alone
    };
    for (const auto& c : casos) {
        // The expected value is the row's file name as the catalogue writes it, not the name of
        // the file on disk.
        EXPECT_EQ(adocao::casar_arquivo_solto("psx", c.nome, c.tamanho, rows), c.esperado) << c.nome;
    }
}

// Five rows have something on disk under their name, but only Corrida is adopted. Luta has two
// candidates and no way to choose, Aventura is a disc index with its track, neogeo.zip is refused
// although its name is exact, and Fake.7z is only a placeholder.
TEST_F(Adocao, ArquivoSoltoComProvaEAdotadoEOGamelistSegue) {
    const fs::path sd = paths::system_dir("psx");
    db::replace_games("psx", {entrada("Corrida (USA).7z"), entrada("Luta (USA).7z"), entrada("Aventura.7z"),
                              entrada("Fake.7z"), entrada("neogeo.zip")});
    teste::escrever_arquivo(sd / "Corrida (USA).chd", std::string(100, 'c'));
    teste::escrever_arquivo(sd / "Luta (USA).chd", std::string(100, 'l'));  // two formats of one game
    teste::escrever_arquivo(sd / "Luta (USA).iso", std::string(100, 'l'));
    teste::escrever_arquivo(sd / "Aventura.cue", "FILE \"Aventura (Track 1).bin\" BINARY\n");
    teste::escrever_arquivo(sd / "Aventura (Track 1).bin", std::string(100, 'a'));
    teste::escrever_arquivo(sd / "neogeo.zip", std::string(100, 'n'));  // a loose arcade BIOS
    fakeroms::create_fake_rom(sd / "Fake.7z");
    // The entry still names the catalogue's .7z, which is not on disk; adoption has to rewrite it
    // to the .chd.
    teste::escrever_arquivo(sd / "gamelist.xml",
                            "<gameList><game><path>./Corrida (USA).7z</path><name>Corrida</name>"
                            "<image>./images/c.png</image></game></gameList>");

    // Listing only proposes: the adoption below still finds the same single file to register.
    const auto soltos = adocao::arquivos_soltos_para_adotar("psx");
    ASSERT_EQ(soltos.size(), 1u);
    EXPECT_EQ(soltos[0].first, sd / "Corrida (USA).chd");
    EXPECT_EQ(soltos[0].second, "Corrida (USA).7z");

    EXPECT_EQ(adocao::adotar_instalados("psx"), 1);
    const auto row = db::get_game("psx", "Corrida (USA).7z");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->installed);
    // The row keeps its catalogue name as the key, and real_path records the different name on
    // disk.
    EXPECT_EQ(row->real_path, (sd / "Corrida (USA).chd").string());
    const auto l = gamelist::ler(gamelist::caminho(sd));
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(gamelist::caminho_da_entrada(l.raiz().child("game")), "./Corrida (USA).chd");
    EXPECT_EQ(adocao::adotar_instalados("psx"), 0);  // registered now
}

// A folder is adopted when its name agrees with a row and it holds a real launcher; spaces do not
// count, so CorridaRapida answers for "Corrida Rapida.zip".
TEST_F(Adocao, PastaDeJogoSoComLancadorENomeDoCatalogo) {
    const fs::path sd = paths::system_dir("ps4");
    db::replace_games("ps4", {entrada("Corrida Rapida.zip"), entrada("Luta.zip")});
    // The launcher sits one level down, in "jogo", so the search goes below the game folder's top
    // level.
    teste::escrever_arquivo(sd / "CorridaRapida" / "jogo" / "CorridaRapida.exe", std::string(100, 'x'));
    fakeroms::create_fake_rom(sd / "Luta" / "Luta.exe");           // a skeleton: not arrived
    teste::escrever_arquivo(sd / "Images" / "capa.exe", "x");      // an art folder in any case
    teste::escrever_arquivo(sd / "sNaPs" / "Luta.exe", std::string(100, 'x'));
    // Luta is listed although it holds only a skeleton: this call leaves out art folders, and
    // adoption is what refuses the skeleton later.
    EXPECT_EQ(adocao::pastas_de_jogo(sd), (std::vector<fs::path>{sd / "CorridaRapida", sd / "Luta"}));
    // A folder already registered for another row is never adopted for its own name.
    db::replace_games("ps4", {entrada("Corrida Rapida.zip"), entrada("Luta.zip"), entrada("Nave.zip"),
                              entrada("Registrada.zip")});
    teste::escrever_arquivo(sd / "Registrada" / "Registrada.exe", std::string(100, 'r'));
    // The folder Registrada now belongs to Nave.zip, so Registrada.zip cannot claim it even though
    // the names agree exactly.
    db::set_game_installed("ps4", "Nave.zip", true, 100, (sd / "Registrada").string());

    // Only Corrida Rapida counts: Luta has just a skeleton, Registrada's folder is taken, and
    // Nave.zip was installed before the call.
    EXPECT_EQ(adocao::adotar_instalados("ps4"), 1);
    const auto row = db::get_game("ps4", "Corrida Rapida.zip");
    EXPECT_TRUE(row->installed);
    EXPECT_EQ(row->real_path, (sd / "CorridaRapida").string());
    EXPECT_FALSE(db::get_game("ps4", "Luta.zip")->installed);
    EXPECT_FALSE(db::get_game("ps4", "Registrada.zip")->installed);
}

TEST_F(Adocao, SoltosSoComProvaEEmConsolesQueOsAceitam) {
    // psx: EmulationStation lists ".chd" and ".cue" for it, not ".bin".
    teste::escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg",
                            "<systemList><system><name> PSX </name><extension>.CHD .cue</extension></system>"
                            "<system><name>psx</name><extension>.bin</extension></system></systemList>");
    const fs::path psx = paths::system_dir("psx");
    db::replace_games("psx", {entrada("Corrida.7z"), entrada("Tiro.7z"), entrada("Curto.7z")});
    teste::escrever_arquivo(psx / "Corrida.chd", std::string(100, 'c'));
    // The first system entry decides, and it is found in spite of its capitals and spaces. The
    // second psx entry, which would let .bin in, has no effect, so this file stays out although
    // its name matches.
    teste::escrever_arquivo(psx / "Tiro.bin", std::string(100, 't'));
    teste::escrever_arquivo(psx / "Curto.chd", std::string(16, 'k'));  // as short as a fake ROM

    // gba has no extension list: a disc index's own stem and the names it cites stay.
    const fs::path gba = paths::system_dir("gba");
    db::replace_games("gba", {entrada("Disco.7z"), entrada("Disco 02.7z"), entrada("Solto.7z"), entrada("Outro.7z")});
    // The cited path has a backslash folder and a CRLF ending, yet it must still protect "Disco
    // 02.bin" beside the index: only the last part of the path is compared. Disco.bin is protected
    // by sharing the index's stem.
    teste::escrever_arquivo(gba / "Disco.m3u", "sub\\Disco 02.bin\r\n");
    teste::escrever_arquivo(gba / "Disco.bin", std::string(100, 'd'));
    teste::escrever_arquivo(gba / "Disco 02.bin", std::string(100, 'd'));
    teste::escrever_arquivo(gba / "Solto.gba", std::string(100, 's'));
    teste::escrever_arquivo(gba / "Outro.gba", std::string(100, 'o'));
    // Both entries follow their files; an entry already naming one of them gives up its play count.
    teste::escrever_arquivo(gba / "gamelist.xml",
                            "<gameList><game><path>./" + fakeroms::fake_rom_name("gba", "Solto.7z") +
                                "</path><name>Solto</name></game>"
                                "<game><path>./" + fakeroms::fake_rom_name("gba", "Outro.7z") +
                                "</path><name>Outro</name><hidden>true</hidden></game>"
                                "<game><path>./Outro.gba</path><name>x</name><playcount>3</playcount></game>"
                                "</gameList>");

    // xbox takes only a loose disc image; ps4 takes no loose file.
    const fs::path xbox = paths::system_dir("xbox");
    db::replace_games("xbox", {entrada("Halo.7z"), entrada("Fable.7z")});
    // Both names match their rows; only the extension separates them, since .xiso is not taken.
    teste::escrever_arquivo(xbox / "Halo.iso", std::string(100, 'h'));
    teste::escrever_arquivo(xbox / "Fable.xiso", std::string(100, 'f'));
    const fs::path ps4 = paths::system_dir("ps4");
    db::replace_games("ps4", {entrada("Luta.7z")});
    teste::escrever_arquivo(ps4 / "Luta.iso", std::string(100, 'l'));

    // The pairs are compared in order: gba gives Outro before Solto, though its rows and files
    // were made the other way round.
    const struct {
        const char* sistema;
        std::vector<std::pair<fs::path, std::string>> esperado;
    } casos[] = {
        {"psx", {{psx / "Corrida.chd", "Corrida.7z"}}},
        {"gba", {{gba / "Outro.gba", "Outro.7z"}, {gba / "Solto.gba", "Solto.7z"}}},
        {"xbox", {{xbox / "Halo.iso", "Halo.7z"}}},
        {"ps4", {}},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(adocao::arquivos_soltos_para_adotar(c.sistema), c.esperado) << c.sistema;
    }
    // Adoption follows the proposals: Halo is registered with its .iso and Fable stays
    // uninstalled.
    EXPECT_EQ(adocao::adotar_instalados("xbox"), 1);
    EXPECT_EQ(db::get_game("xbox", "Halo.7z")->real_path, (xbox / "Halo.iso").string());
    EXPECT_FALSE(db::get_game("xbox", "Fable.7z")->installed);

    EXPECT_EQ(adocao::adotar_instalados("gba"), 2);
    const auto l = gamelist::ler(gamelist::caminho(gba));
    ASSERT_TRUE(l.ok());
    std::vector<std::string> vistas;
    for (auto g : l.raiz().children("game")) {
        // Each entry becomes "path|name|playcount|hidden", where a missing child leaves its field
        // empty.
        vistas.push_back(gamelist::caminho_da_entrada(g) + "|" + gamelist::texto_do_filho(g, "name") + "|" +
                         gamelist::texto_do_filho(g, "playcount") + "|" + gamelist::texto_do_filho(g, "hidden"));
    }
    // Three entries become two. The one that followed Outro.gba keeps its own name, takes the play
    // count 3 from the entry that already had that path, and loses its hidden mark now that the
    // game is there.
    EXPECT_EQ(vistas, (std::vector<std::string>{"./Solto.gba|Solto||", "./Outro.gba|Outro|3|"}));
}
