// Two-piece arcade games: pairs from the catalogue, the data folder, and fetching the data
// piece through the loopback link proxy with real RAR archives.
#include "tavix_core/gdrom.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/rar_armazenado.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

// Replaces the system's whole list through db::replace_games. Only the file name is filled in, so
// whatever pairing the tests see comes from the system and the names alone.
void catalogo(const std::string& sistema, const std::vector<std::string>& files) {
    std::vector<db::EntradaJogo> v;
    for (const auto& f : files) {
        db::EntradaJogo e;
        e.file = f;
        v.push_back(e);
    }
    db::replace_games(sistema, v);
}

// Works on the temporary installation of its base class, so the catalogue, the data folders and
// the log belong to the test. log() gives an empty text while no log file exists, which lets a
// search simply find nothing.
class Gdrom : public teste::InstalacaoTemporaria {
protected:
    std::string log() const { return paths::existe(paths::LOG_FILE) ? teste::ler_arquivo(paths::LOG_FILE) : ""; }
    // The next search starts one character after the last hit, not after its end, so overlapping
    // hits count too: "aa" in "aaa" gives 2.
    static std::size_t contar(const std::string& texto, const std::string& trecho) {
        std::size_t n = 0;
        for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
        return n;
    }
    fs::path naomi2() const { return paths::system_dir("naomi2"); }
};

}  // namespace

TEST_F(Gdrom, ParesDoCatalogo) {
    catalogo("naomi2", {"X.zip", "X.rar"});
    catalogo("naomi", {"Y.rar"});
    // The same pair of names as in naomi2, but under a system without two-piece games. The checks
    // on psx below show that matching names are not enough to make a pair.
    catalogo("psx", {"Z.zip", "Z.rar"});
    EXPECT_EQ(gdrom::data_part_for("naomi2", "X.zip"), "X.rar");
    EXPECT_EQ(gdrom::cart_for("naomi2", "X.rar"), "X.zip");
    // The extension is compared without regard to case: "X.RAR" finds the "X.rar" entry.
    EXPECT_TRUE(gdrom::is_redundant_data_entry("naomi2", "X.RAR"));
    EXPECT_FALSE(gdrom::is_redundant_data_entry("naomi2", "X.zip"));
    // Y.rar has no Y.zip beside it in the catalogue. It is the game's sole entry, so calling it
    // redundant would hide the game.
    EXPECT_FALSE(gdrom::is_redundant_data_entry("naomi", "Y.rar"));
    EXPECT_EQ(gdrom::cart_for("naomi", "Y.rar"), std::nullopt);
    EXPECT_EQ(gdrom::data_part_for("psx", "Z.zip"), std::nullopt);
    EXPECT_FALSE(gdrom::is_redundant_data_entry("psx", "Z.rar"));
    EXPECT_EQ(gdrom::data_dir("naomi2", "X.zip"), naomi2() / "X");
}

TEST_F(Gdrom, MarcadorNaoContaChdNumaSubpastaConta) {
    catalogo("naomi2", {"X.zip", "X.rar"});
    EXPECT_EQ(gdrom::missing_data_part("naomi2", "X.zip"), "X.rar");
    // A placeholder .chd in the right folder. The file exists, yet the data must still be reported
    // as missing, or the real disc would not be fetched.
    fakeroms::create_fake_rom(naomi2() / "X" / "x.chd");
    EXPECT_FALSE(gdrom::is_data_installed("naomi2", "X.zip"));
    EXPECT_EQ(gdrom::missing_data_part("naomi2", "X.zip"), "X.rar");
    // The real disc lies one level deeper and the placeholder stays where it was. One real .chd
    // anywhere below the folder is enough, whatever lies beside it.
    teste::escrever_arquivo(naomi2() / "X" / "disco" / "x.chd", "MComprHD real");
    EXPECT_TRUE(gdrom::is_data_installed("naomi2", "X.zip"));
    EXPECT_EQ(gdrom::missing_data_part("naomi2", "X.zip"), std::nullopt);

    // The call takes the cartridge's name and the log line names the data piece. The whole folder
    // goes, with the placeholder and the subfolder.
    gdrom::remove_data_part("naomi2", "X.zip");
    EXPECT_FALSE(fs::exists(naomi2() / "X"));
    EXPECT_NE(log().find("naomi2: dados de X.rar removidos"), std::string::npos);
}

TEST_F(Gdrom, BuscaInstalaAPastaAoLadoDoCartucho) {
    teste::CatalogoFalso cat;
    catalogo("naomi2", {"X.zip", "X.rar"});
    teste::escrever_arquivo(naomi2() / "X.zip", "PK cartucho");
    // The placeholder has the very path the archive will fill, so the install has to replace an
    // existing file and not just add one.
    fakeroms::create_fake_rom(naomi2() / "X" / "x.chd");
    // An entry with no content is a folder. The names inside the archive use backslashes, which
    // must become real subfolders on disk.
    cat.arquivo("naomi2", "X.rar",
                teste::rar_armazenado({{"X", std::nullopt}, {"X\\x.chd", std::string("MComprHD dados do disco")}}));
    std::int64_t ultimo = 0;
    EXPECT_TRUE(gdrom::fetch_data_part("naomi2", "X.rar", [&](std::int64_t feito, std::int64_t, double) {
        ultimo = feito;
    }));
    EXPECT_GT(ultimo, 0);
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "X" / "x.chd"), "MComprHD dados do disco");
    EXPECT_TRUE(fs::exists(naomi2() / "X.zip"));
    // is_empty throws for a path that does not exist, so this asks for two things: the temporary
    // folder is still there, and neither the archive nor a half-done extraction was left in it.
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
    EXPECT_EQ(gdrom::missing_data_part("naomi2", "X.zip"), std::nullopt);
    EXPECT_NE(log().find("naomi2/X.rar: dados instalados em " + (naomi2() / "X").string()), std::string::npos);
}

TEST_F(Gdrom, SemLinkNadaEscrito) {
    teste::CatalogoFalso cat;
    catalogo("naomi2", {"X.zip", "X.rar"});
    // No archive was registered with the catalogue server, so there is no link to follow. The
    // callback and the cancel event are optional and left out here.
    EXPECT_FALSE(gdrom::fetch_data_part("naomi2", "X.rar"));
    EXPECT_EQ(contar(log(), "naomi2/X.rar: sem link ("), 1u);
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
    EXPECT_FALSE(fs::exists(naomi2() / "X"));
}

TEST_F(Gdrom, CanceladoNoMeioRemoveOArquivo) {
    teste::CatalogoFalso cat;
    catalogo("naomi2", {"X.zip", "X.rar"});
    // 4 << 20 is 4194304 bytes, large enough for progress to be reported while the transfer is
    // still under way.
    cat.arquivo("naomi2", "X.rar", std::string(4 << 20, 'r'));
    downloader::Evento cancel;
    EXPECT_FALSE(gdrom::fetch_data_part("naomi2", "X.rar",
                                        [&](std::int64_t feito, std::int64_t, double) {
                                            // Cancels from inside the progress callback, once some
                                            // bytes have arrived. A report of 0 bytes does not
                                            // cancel, so the stop falls in the middle of the
                                            // download and there is a partial file to remove.
                                            if (feito > 0) cancel.set();
                                        },
                                        &cancel));
    EXPECT_EQ(contar(log(), "naomi2/X.rar: falhou ("), 1u);
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
}

TEST_F(Gdrom, ExtracaoQueFalhaDeixaAPastaComoEstava) {
    teste::CatalogoFalso cat;
    catalogo("naomi2", {"X.zip", "X.rar"});
    fakeroms::create_fake_rom(naomi2() / "X" / "x.chd");
    // The content is 4096 bytes long and the cut below takes 2000, so the failure comes in the
    // middle of the data.
    std::string rar = teste::rar_armazenado({{"X", std::nullopt}, {"X\\x.chd", std::string(4096, 'd')}});
    rar.resize(rar.size() - 2000);  // cut inside the .chd
    cat.arquivo("naomi2", "X.rar", rar);
    EXPECT_FALSE(gdrom::fetch_data_part("naomi2", "X.rar"));
    // The placeholder must survive: the truncated .chd may not take its place, or the next check
    // would count a broken disc as installed.
    EXPECT_TRUE(fakeroms::is_fake(naomi2() / "X" / "x.chd"));
    EXPECT_EQ(gdrom::missing_data_part("naomi2", "X.zip"), "X.rar");
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
}

TEST_F(Gdrom, SoAPastaDoJogoEntraORestoDoPacoteFicaDeFora) {
    teste::CatalogoFalso cat;
    catalogo("naomi2", {"X.zip", "X.rar", "Y.zip"});
    teste::escrever_arquivo(naomi2() / "X.zip", "PK cartucho");
    // This file, Y.zip and gamelist.xml already exist under names that the package also carries,
    // with different text. Reading them back afterwards shows whether the package overwrote them.
    teste::escrever_arquivo(naomi2() / "Y" / "y.chd", "disco do outro jogo");
    teste::escrever_arquivo(naomi2() / "Y.zip", "PK cartucho do usuário");
    teste::escrever_arquivo(naomi2() / "gamelist.xml", "<gameList />\n");
    cat.arquivo("naomi2", "X.rar",
                teste::rar_armazenado({{"X", std::nullopt},
                                       {"X\\x.chd", std::string("MComprHD dados do disco")},
                                       {"Y", std::nullopt},
                                       {"Y\\y.chd", std::string("do pacote")},
                                       {"Y.zip", std::string("PK do pacote")},
                                       {"gamelist.xml", std::string("<gameList><game/></gameList>")}}));
    EXPECT_TRUE(gdrom::fetch_data_part("naomi2", "X.rar"));
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "X" / "x.chd"), "MComprHD dados do disco");
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "Y" / "y.chd"), "disco do outro jogo");
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "Y.zip"), "PK cartucho do usuário");
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "gamelist.xml"), "<gameList />\n");
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
    for (const char* n : {"Y", "Y.zip", "gamelist.xml"})
        EXPECT_NE(log().find(std::string("naomi2/X.rar: entrada do pacote ignorada: ") + n), std::string::npos) << log();

    // A package without the game's folder installs nothing.
    cat.arquivo("naomi2", "X.rar", teste::rar_armazenado({{"Y.zip", std::string("PK do pacote")}}));
    // Clears what the first install left, so that the last check can tell whether this second
    // fetch created the folder.
    fs::remove_all(naomi2() / "X");
    EXPECT_FALSE(gdrom::fetch_data_part("naomi2", "X.rar"));
    EXPECT_EQ(teste::ler_arquivo(naomi2() / "Y.zip"), "PK cartucho do usuário");
    EXPECT_FALSE(fs::exists(naomi2() / "X"));
}
