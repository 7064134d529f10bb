/*
 * Checks the registry of installed member games: a JSON file of records keyed by game id, and the
 * queries and actions that combine those records with what is on disk. Tests on the Registro
 * fixture typically place game files under a system folder, store records through gravar(), and
 * then ask for the installed state, library rows or covers, or call repair and removal. The record
 * and the disk are judged together, so a test often changes just one of them and expects the
 * answer to move. Two plain tests cover the pure name functions, which need no installation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/membros_falso.hpp"

namespace tavix {
namespace {

namespace im = instalar_membros;
namespace fs = std::filesystem;
using catalogo_membros::JogoMembro;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Fills just the three fields that the disk lookup tests vary; the rest of the catalogue entry
// keeps its defaults.
JogoMembro membro(const std::string& id, const std::string& nome, const std::string& categoria) {
    JogoMembro j;
    j.id = id;
    j.nome = nome;
    j.categoria = categoria;
    return j;
}

// Key order matters here, because the file format test compares the written text byte for byte.
// The provisional mark is stored by presence: a kept game has no "provisorio" key at all, rather
// than one set to false.
im::Registro registro(const std::string& system, const fs::path& caminho, const std::string& nome,
                      bool provisorio = true) {
    im::Registro r = im::Registro::object();
    r["system"] = system;
    r["path"] = caminho.string();
    r["name"] = nome;
    r["category"] = nullptr;
    r["capa_url"] = nullptr;
    if (provisorio) r["provisorio"] = true;
    return r;
}

// Replaces the whole record under the id instead of merging, so a key missing from the new record
// disappears from the stored one. It goes through the same update call as other writers, which is
// what lets the threaded test use it.
void gravar(const std::string& id, const im::Registro& rec) {
    im::atualizar_registro([&](im::Registro& r) {
        r[id] = rec;
        return true;
    });
}

// Gives the repair and installed checks their list of openable extensions. With it, a .bin in cps1
// cannot be launched while a .chd in neogeocd can. Systems left out of the list, such as psx, get
// no extensions from here.
void es_systems() {
    escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg",
                     "<systemList>\n"
                     " <system><name>cps1</name><extension>.zip .ZIP .7z</extension></system>\n"
                     " <system><name>neogeocd</name><extension>.cue .chd .zip</extension></system>\n"
                     "</systemList>\n");
}

// Makes "<pasta>/<nome>" as a ZIP archive holding `membros` (each with a little content).
void zip(const fs::path& arquivo, const std::vector<std::string>& membros) {
    // The members live in a scratch folder that goes away with this object, so the archive is all
    // that remains. They are passed to the tool by relative name along with that folder, which
    // keeps temporary paths out of the stored member names.
    const teste::PastaTemporaria fonte("tavix-zip");
    for (const auto& m : membros) escrever_arquivo(fonte.caminho() / m, "rom " + m);
    std::vector<std::string> argv{"/usr/bin/zip", "-q", arquivo.string()};
    argv.insert(argv.end(), membros.begin(), membros.end());
    // The archive is written straight into this folder, so it has to exist before the tool runs.
    fs::create_directories(arquivo.parent_path());
    teste::rodar_ferramenta(argv, fonte.caminho());
}

using Registro = teste::InstalacaoTemporaria;

// Id "20" is written, then "3", then "20" again: the rewritten record keeps its first place and
// loses "provisorio", since the last write passes false. Inside a record the keys stay in the
// order they were set, not sorted.
TEST_F(Registro, FileIsOrderedOneSpaceIndentedWithoutFinalNewlineAndKeepsAccents) {
    gravar("20", registro("psx", "/r/Ação.bin", "Ação"));
    gravar("3", registro("psx", "/r/b.bin", "B"));
    gravar("20", registro("psx", "/r/c.bin", "C", false));
    const std::string texto = ler_arquivo(im::arquivo_registro());
    EXPECT_EQ(texto,
              "{\n \"20\": {\n  \"system\": \"psx\",\n  \"path\": \"/r/c.bin\",\n  \"name\": \"C\",\n"
              "  \"category\": null,\n  \"capa_url\": null\n },\n \"3\": {\n  \"system\": \"psx\",\n"
              "  \"path\": \"/r/b.bin\",\n  \"name\": \"B\",\n  \"category\": null,\n  \"capa_url\": null,\n"
              "  \"provisorio\": true\n }\n}");
    gravar("9", registro("psx", "/r/Ação.bin", "Ação"));
    EXPECT_NE(ler_arquivo(im::arquivo_registro()).find("\"name\": \"Ação\""), std::string::npos);
}

// A file that does not parse counts as an empty registry and raises no error. The next update
// starts from that empty state, so the old text is replaced and only record "7" is left.
TEST_F(Registro, InvalidFileReadsEmptyAndNextWriteHoldsOnlyTheNewRecord) {
    escrever_arquivo(im::arquivo_registro(), "{ isto não é json");
    EXPECT_TRUE(im::ler_registro().empty());
    gravar("7", registro("psx", "/r/x.bin", "X"));
    const auto lido = nlohmann::json::parse(ler_arquivo(im::arquivo_registro()));
    ASSERT_EQ(lido.size(), 1u);
    EXPECT_EQ(lido["7"]["name"], "X");
}

TEST_F(Registro, ConcurrentUpdatesAndExternalRewritesLoseNothing) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([t] {
            // Ids never overlap between threads: they run 0-24, 100-124, 200-224 and 300-324,
            // exactly 100 keys. If two updates could read the same state and both write it back,
            // one would drop the other's record and the count would fall short.
            for (int i = 0; i < 25; ++i) gravar(std::to_string(t * 100 + i), registro("psx", "/r/a", "A"));
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(nlohmann::json::parse(ler_arquivo(im::arquivo_registro())).size(), 100u);

    // Another writer replaces the file within the same second with a same-sized one: the
    // size and inode still tell the cache that it changed.
    const std::string antes = ler_arquivo(im::arquivo_registro());
    // Saved now and put back after the rename, so the modification time gives no hint of the
    // change. Swapping three bytes for three keeps the length too, and the rename brings in a file
    // with a different inode.
    const auto tempo = fs::last_write_time(im::arquivo_registro());
    std::string outro = antes;
    outro.replace(outro.find("\"A\""), 3, "\"Z\"");
    escrever_arquivo(im::arquivo_registro().string() + ".novo", outro);
    fs::rename(im::arquivo_registro().string() + ".novo", im::arquivo_registro());
    fs::last_write_time(im::arquivo_registro(), tempo);
    EXPECT_NE(im::ler_registro().dump().find("\"Z\""), std::string::npos);
}

// The queries look at the file behind the record, not just at the record. Once a placeholder
// stands at the same path, the game stops being installed, provisional or listed, yet the raw
// registry still holds id "1".
TEST_F(Registro, FakeRomInPlaceHidesTheGameButKeepsTheRecord) {
    const fs::path rom = paths::system_dir("psx") / "Jogo.chd";
    escrever_arquivo(rom, std::string(64, 'x'));
    gravar("1", registro("psx", rom, "Jogo"));
    EXPECT_TRUE(im::instalado("1"));
    EXPECT_TRUE(im::provisorio("1"));
    EXPECT_EQ(im::biblioteca().size(), 1u);

    fs::remove(rom);
    fakeroms::create_fake_rom(rom);
    EXPECT_FALSE(im::instalado("1"));
    EXPECT_FALSE(im::provisorio("1"));
    EXPECT_TRUE(im::biblioteca().empty());
    EXPECT_TRUE(im::ler_registro().contains("1"));
}

// Keeping a game erases the "provisorio" key instead of setting it to false, the same form that
// registro() builds for a kept game. The game file and the rest of the record still make it
// installed.
TEST_F(Registro, ManterDropsOnlyTheProvisionalMark) {
    const fs::path rom = paths::system_dir("psx") / "Jogo.chd";
    escrever_arquivo(rom, "dados");
    gravar("1", registro("psx", rom, "Jogo"));
    im::manter("1");
    EXPECT_FALSE(im::provisorio("1"));
    EXPECT_TRUE(im::instalado("1"));
    EXPECT_FALSE(im::ler_registro()["1"].contains("provisorio"));
}

TEST_F(Registro, BrokenRomsetFollowsTheEmulationStationExtensions) {
    const fs::path solta = paths::system_dir("cps1") / "peca.bin";
    const fs::path chd = paths::system_dir("neogeocd") / "Jogo.chd";
    escrever_arquivo(solta, "peça");
    escrever_arquivo(chd, "disco");
    gravar("1", registro("cps1", solta, "Peça"));
    gravar("2", registro("neogeocd", chd, "Jogo"));
    // No EmulationStation list: nothing counts as broken.
    EXPECT_TRUE(im::instalado("1"));
    // From here on the same record and file get a different verdict: .bin is not in the cps1 list,
    // so "1" stops counting as installed, while .chd is in the neogeocd list and "2" stays.
    es_systems();
    EXPECT_FALSE(im::instalado("1"));
    EXPECT_TRUE(im::instalado("2"));
}

TEST_F(Registro, GameImportedAsAFolderIsJudgedByItsFiles) {
    es_systems();
    const fs::path neo = paths::system_dir("neogeocd");
    // A .cue with its tracks, kept together in one folder.
    escrever_arquivo(neo / "Jogo CD" / "Jogo.cue", "FILE \"Jogo (Track 1).bin\" BINARY\n");
    escrever_arquivo(neo / "Jogo CD" / "Jogo (Track 1).bin", "faixa");
    escrever_arquivo(neo / "Sobra" / "leia.txt", "nada que abrir");
    gravar("1", registro("neogeocd", neo / "Jogo CD", "Jogo"));
    gravar("2", registro("neogeocd", neo / "Sobra", "Sobra"));

    EXPECT_TRUE(im::instalado("1"));
    EXPECT_TRUE(im::provisorio("1"));
    EXPECT_FALSE(im::instalado("2"));
    EXPECT_EQ(im::reparar_romsets_quebrados(), std::vector<std::string>{"Sobra"});
    EXPECT_TRUE(im::instalado("1"));
    EXPECT_TRUE(fs::exists(neo / "Jogo CD" / "Jogo.cue"));
    EXPECT_FALSE(im::ler_registro().contains("2"));
}

// No record is stored here: the lookup goes by the game's name within the system folder that its
// category maps to. Placeholders, text notes and partial downloads in working folders do not count
// as the game.
TEST_F(Registro, JaNoDiscoFindsGamesOnTheDiskByName) {
    const fs::path pasta = paths::system_dir("ps3");
    const fs::path jogo = pasta / "Jogo [BLUS1]";
    fs::create_directories(jogo);
    fakeroms::create_fake_rom(jogo / "Jogo.iso");
    escrever_arquivo(jogo / "leia.txt", "nota");
    escrever_arquivo(pasta / "TEMP" / "_membros-6" / "TEMP.iso.part", "parcial");
    // Its stem is the searched name plus one letter, so a prefix match would wrongly accept it.
    // Read as a pattern, the brackets would stand for a single character out of B, L, U and S.
    escrever_arquivo(pasta / "Jogo [BLUS]x.bin", "outro nome");

    const auto j = membro("5", "Jogo [BLUS1]", "PlayStation 3");
    EXPECT_FALSE(im::ja_no_disco(j)) << "a skeleton folder is not the game";
    EXPECT_FALSE(im::ja_no_disco(membro("6", "TEMP", "PlayStation 3")));
    EXPECT_FALSE(im::ja_no_disco(membro("6", "Jogo [BLUS]", "PlayStation 3"))) << "names never glob";

    // One real file is enough to turn the folder into the game, even with the placeholder .iso and
    // the note still beside it.
    escrever_arquivo(jogo / "PS3_GAME" / "EBOOT.BIN", "real");
    const auto r = im::ja_no_disco(j);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["origem"], "disco");
    EXPECT_EQ((*r)["path"], jogo.string());
    EXPECT_EQ((*r)["name"], "Jogo [BLUS1]");

    // A loose file matches by its stem whatever the extension, and the path returned is the file
    // itself. The unknown category below maps to no system, so the same name then finds nothing.
    escrever_arquivo(paths::system_dir("psx") / "Outro.cue", "faixa");
    const auto por_extensao = im::ja_no_disco(membro("8", "Outro", "PlayStation 1"));
    ASSERT_TRUE(por_extensao);
    EXPECT_EQ((*por_extensao)["path"], (paths::system_dir("psx") / "Outro.cue").string());
    EXPECT_FALSE(im::ja_no_disco(membro("9", "Outro", "Nintendo 65")));
}

// The folder is called "Jogo.ps3" to tell the two anchor names apart. Without an anchor the folder
// itself is launched, "Jogo.m3u" beside it takes over when present, and "Jogo.ps3.m3u", built on
// the full folder name, wins over both.
TEST_F(Registro, LancavelUsesThePs3AnchorWhenPresent) {
    const fs::path pasta = paths::system_dir("ps3") / "Jogo.ps3";
    fs::create_directories(pasta);
    const auto rec = registro("ps3", pasta, "Jogo");
    EXPECT_EQ(im::lancavel(rec), pasta);
    escrever_arquivo(paths::system_dir("ps3") / "Jogo.m3u", "Jogo.ps3/PS3_GAME");
    EXPECT_EQ(im::lancavel(rec), paths::system_dir("ps3") / "Jogo.m3u");
    escrever_arquivo(paths::system_dir("ps3") / "Jogo.ps3.m3u", "Jogo.ps3/PS3_GAME");
    EXPECT_EQ(im::lancavel(rec), paths::system_dir("ps3") / "Jogo.ps3.m3u");
}

// Forbidden and control characters and runs of blanks end up as at most one space, and dots and
// spaces are trimmed from both ends. Accented letters stay. When nothing is left, as with an empty
// name or only forbidden characters, the result is "jogo".
TEST(NomeDeArquivo, MakesNamesSafe) {
    const std::pair<std::string, std::string> casos[] = {
        {"Zelda: Ocarina of Time.", "Zelda Ocarina of Time"},
        {"<>:\"/\\|?*", "jogo"},
        {"  a\t\tb \x01 c  ", "a b c"},
        {"...Ação...", "Ação"},
        {"", "jogo"},
    };
    for (const auto& [entrada, saida] : casos) EXPECT_EQ(im::nome_de_arquivo(entrada), saida) << entrada;
    EXPECT_EQ(im::nome_de_arquivo(std::string(200, 'a')), std::string(120, 'a'));
    std::string acentos;
    for (int i = 0; i < 130; ++i) acentos += "é";
    // Each "é" takes two bytes in UTF-8, so 120 of the 130 letters make 240 bytes. A cut at 120
    // bytes would keep only 60 letters.
    EXPECT_EQ(im::nome_de_arquivo(acentos).size(), 240u) << "cut at 120 characters, not bytes";
}

// The name comes from the last part of the address, after dropping a trailing slash, decoding %20
// and removing the extension. The system is compared without regard to case. A non-archive
// extension, a system that is not arcade or an address with no file name gives no value.
TEST(NomeDoRomset, OnlyArcadeArchivesKeepTheirFileName) {
    EXPECT_EQ(im::nome_do_romset("cps1", "https://h/x/csclub.zip/"), "csclub");
    EXPECT_EQ(im::nome_do_romset("CPS1", "https://h/x/Street%20Fighter.7z"), "Street Fighter");
    EXPECT_FALSE(im::nome_do_romset("cps1", "https://h/x/jogo.chd"));
    EXPECT_FALSE(im::nome_do_romset("psx", "https://h/x/jogo.zip"));
    EXPECT_FALSE(im::nome_do_romset("cps1", "https://h/"));
}

// The picture's leading bytes choose the extension, and the id goes through the same cleaning as
// file names, so "a:b" is stored as "a b". Saving a cover in another format removes the earlier
// file, which leaves one cover to find per game.
TEST_F(Registro, CoversKeepOneFilePerGame) {
    EXPECT_FALSE(im::guardar_capa("1", std::nullopt));
    const auto png = im::guardar_capa("a:b", std::string("\x89PNG\r\n\x1a\n", 8) + "dados");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->filename(), "a b.png");
    EXPECT_EQ(im::capa_do_jogo("a:b"), png);
    // The explicit length of 16 is needed because the header holds zero bytes; without it the
    // string would end after "RIFF" and could not be told to be WebP.
    const auto webp = im::guardar_capa("a:b", std::string("RIFF\0\0\0\0WEBPVP8 ", 16));
    ASSERT_TRUE(webp);
    EXPECT_EQ(webp->filename(), "a b.webp");
    EXPECT_FALSE(fs::exists(*png));
    EXPECT_EQ(im::capa_do_jogo("a:b"), webp);
    EXPECT_EQ(im::guardar_capa("2", std::string("\xff\xd8\xff", 3))->filename(), "2.jpg");
}

TEST_F(Registro, LibraryRowsSkipWhatTheStoreListsAndFindCovers) {
    const fs::path a = paths::system_dir("psx") / "A.chd";
    const fs::path b = paths::system_dir("psx") / "B.chd";
    escrever_arquivo(a, "12345");
    escrever_arquivo(b, "123");
    gravar("1", registro("psx", a, "Alfa"));
    // The empty name is deliberate: the library row falls back to the file's stem, "B", while
    // sem_capa() returns the recorded name as it is, empty.
    gravar("2", registro("psx", b, ""));
    escrever_arquivo(paths::system_dir("psx") / "images" / "B-image.jpg", "jpg");
    im::guardar_capa("1", std::string("\x89PNG", 4));

    const auto linhas = im::biblioteca();
    ASSERT_EQ(linhas.size(), 2u);
    EXPECT_EQ(linhas[0].membro_id, "1");
    EXPECT_EQ(linhas[0].name, "Alfa");
    EXPECT_EQ(linhas[0].file, "A.chd");
    EXPECT_EQ(linhas[0].disk_size, 5);
    EXPECT_EQ(linhas[0].capa, im::capa_do_jogo("1"));
    EXPECT_EQ(linhas[1].name, "B");
    EXPECT_EQ(linhas[1].capa, paths::system_dir("psx") / "images" / "B-image.jpg");

    // Paths passed in are left out of the rows, so only game "2" remains. Game "2" is still listed
    // by sem_capa() although its row shows the scraper's picture, because only covers stored by
    // guardar_capa() count there. The map by path uses the lower-cased path as its key.
    const auto resto = im::biblioteca(std::set<std::string>{a.string()});
    ASSERT_EQ(resto.size(), 1u);
    EXPECT_EQ(resto[0].membro_id, "2");
    EXPECT_EQ(im::sem_capa(), (std::vector<std::pair<std::string, std::string>>{{"2", ""}}));
    EXPECT_EQ(im::capas_por_caminho().at(texto::minusculas(a.string())), *im::capa_do_jogo("1"));
}

// Each row carries the provisional mark provisorio() gives, and the scraper's art is a regular
// file named after the game (".png" before ".jpg"), in that game's own system folder.
TEST_F(Registro, LibraryRowsCarryTheProvisionalMarkAndTheScrapersPicture) {
    struct Caso {
        const char* id;
        const char* sistema;
        const char* nome;
        // Serves both as the mark written to the record and as the value expected in the row.
        bool provisorio;
        std::vector<std::string> imagens;  // under <system>/images; a trailing "/" makes a folder
        // File name of the picture expected in the row; no value means the row must have no cover.
        std::optional<std::string> capa;
    };
    const Caso casos[] = {
        {"p", "psx", "Provisorio", true, {"Provisorio-image.jpg", "Provisorio-image.png"}, "Provisorio-image.png"},
        {"k", "psx", "Mantido", false, {"Mantido-image.jpg"}, "Mantido-image.jpg"},
        {"d", "psx", "Pasta", false, {"Pasta-image.png/"}, std::nullopt},
        {"o", "snes", "Outro", false, {}, std::nullopt},  // its name's picture is only in psx
        {"x", "snes", "Sem Nada", true, {}, std::nullopt},
    };
    // Placed under psx while the game "Outro" is in snes, so a search that ignored the system
    // would find it.
    escrever_arquivo(paths::system_dir("psx") / "images" / "Outro-image.png", "png");
    for (const Caso& c : casos) {
        const fs::path rom = paths::system_dir(c.sistema) / (std::string(c.nome) + ".bin");
        escrever_arquivo(rom, "rom");
        gravar(c.id, registro(c.sistema, rom, c.nome, c.provisorio));
        for (const std::string& i : c.imagens) {
            const fs::path p = paths::system_dir(c.sistema) / "images" / i;
            // A folder carrying a picture's name shows that existing is not enough: it has to be a
            // regular file to be used.
            if (i.ends_with('/'))
                fs::create_directories(p);
            else
                escrever_arquivo(p, "img");
        }
    }
    const auto linhas = im::biblioteca();
    ASSERT_EQ(linhas.size(), std::size(casos));
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.id);
        // Rows are looked up by id, so the check does not depend on the order in which the library
        // returns them.
        const auto l = std::find_if(linhas.begin(), linhas.end(), [&](const auto& x) { return x.membro_id == c.id; });
        ASSERT_NE(l, linhas.end());
        EXPECT_EQ(l->provisorio, c.provisorio);
        EXPECT_EQ(l->provisorio, im::provisorio(c.id));
        if (c.capa) {
            EXPECT_EQ(l->capa, paths::system_dir(c.sistema) / "images" / *c.capa);
        } else {
            EXPECT_FALSE(l->capa);
        }
    }
}

// One reload of "Meus jogos" asks for the rows, the games without a cover, the covers by
// path and each card's provisional mark: none of it may copy the whole registry per game.
TEST_F(Registro, ReloadQueriesShareOneReadOfTheRegistry) {
    // All 30 records go in with one update. Even numbers get a file and multiples of 3 get the
    // mark, so 15 games are installed, and those that are provisional as well are the multiples of
    // 6: 0, 6, 12, 18 and 24.
    im::atualizar_registro([](im::Registro& reg) {
        for (int i = 0; i < 30; ++i) {
            const fs::path p = paths::system_dir("psx") / ("J" + std::to_string(i) + ".chd");
            if (i % 2 == 0) escrever_arquivo(p, "x");
            reg[std::to_string(i)] = registro("psx", p, "J" + std::to_string(i), i % 3 == 0);
        }
        return true;
    });
    // Read once before the counter is sampled, so that the cost of loading the registry after the
    // write is not charged to the queries below.
    im::ler_registro();
    const auto copias = im::detail::copias_do_registro();
    EXPECT_EQ(im::biblioteca().size(), 15u);
    EXPECT_EQ(im::sem_capa().size(), 15u);
    EXPECT_TRUE(im::capas_por_caminho().empty());
    for (int i = 0; i < 30; ++i) {
        const std::string id = std::to_string(i);
        EXPECT_EQ(im::provisorio(id), i % 6 == 0) << id;
        EXPECT_EQ(im::instalado(id).has_value(), i % 2 == 0) << id;
    }
    // Three list queries and 60 single-game queries have run since the sample, and none may have
    // added a copy.
    EXPECT_EQ(im::detail::copias_do_registro(), copias);

    // A snapshot in use survives a write; the next query sees the new registry.
    const auto antes = im::instalado("0");
    gravar("0", registro("psx", paths::system_dir("psx") / "J0.chd", "Novo", false));
    ASSERT_TRUE(antes);
    EXPECT_EQ((*antes)["name"], "J0");
    EXPECT_FALSE(im::provisorio("0"));
    EXPECT_EQ((*im::instalado("0"))["name"], "Novo");
}

// Both search results share the name "Corrida", and the right one comes second, so the match has
// to be made by id. Only its picture has a route on the fake server.
TEST_F(Registro, RecuperarCapaSearchesTheMembersListAndRemembersTheAddress) {
    teste::MembrosFalso svc;
    svc.configurar();
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "capa";
    svc.servidor().rota("/capas/c.png", teste::Rota{.corpo = png});
    const std::string url = svc.servidor().url("/capas/c.png");
    svc.jogos({{"total", 2},
               {"games",
                {{{"id", 8}, {"name", "Corrida"}, {"cover_url", svc.servidor().url("/capas/outro.png")}},
                 {{"id", 5}, {"name", "Corrida"}, {"cover_url", url}}}}});
    const fs::path rom = paths::system_dir("psx") / "Corrida.chd";
    escrever_arquivo(rom, "jogo");
    gravar("5", registro("psx", rom, "Corrida"));
    EXPECT_EQ(im::sem_capa(), (std::vector<std::pair<std::string, std::string>>{{"5", "Corrida"}}));

    // The record's address is null and no name is given, so it returns nothing without asking the
    // service: the count of one request further down belongs to the next call alone.
    EXPECT_FALSE(im::recuperar_capa("5")) << "no address and no name to search";
    const auto capa = im::recuperar_capa("5", "Corrida");
    ASSERT_TRUE(capa);
    EXPECT_EQ(ler_arquivo(*capa), png);
    // The address found is written back to the record, whose "capa_url" was null until now.
    EXPECT_EQ(im::ler_registro()["5"]["capa_url"], url);
    ASSERT_EQ(svc.pedidos_de_jogos().size(), 1u);
    EXPECT_EQ(svc.pedidos_de_jogos()[0].parametro("q"), "Corrida");
    EXPECT_EQ(svc.pedidos_de_jogos()[0].parametro("limit"), "24");
    EXPECT_TRUE(im::sem_capa().empty());
    // Stored now: answered without asking again.
    EXPECT_EQ(im::recuperar_capa("5", "Corrida"), capa);
    EXPECT_EQ(svc.pedidos_de_jogos().size(), 1u);
}

// A system with no saved mode and one set to ask both give no value, meaning there is no automatic
// decision. The other two modes map to the words "forever" and "temp".
TEST_F(Registro, DecisaoAutomaticaFollowsTheKeepMode) {
    EXPECT_FALSE(im::decisao_automatica("psx"));
    db::set_keep_mode("psx", db::KEEP_FOREVER);
    db::set_keep_mode("n64", db::KEEP_TEMP);
    db::set_keep_mode("snes", db::KEEP_ASK);
    EXPECT_EQ(im::decisao_automatica("psx"), "forever");
    EXPECT_EQ(im::decisao_automatica("n64"), "temp");
    EXPECT_FALSE(im::decisao_automatica("snes"));
}

TEST_F(Registro, RemoverRefusesPathsOutsideTheSystemFolder) {
    fs::create_directories(paths::system_dir("psx"));
    const fs::path fora = raiz() / "fora.bin";
    escrever_arquivo(fora, "x");
    // Leads back out of the system folder, so a path through it looks contained as text but ends
    // at the outside file once the link is followed.
    fs::create_directory_symlink(raiz(), paths::system_dir("psx") / "atalho");
    // The folder itself is refused as well, since removing it would take all the system's games.
    // The other two escape through ".." and through the link.
    const fs::path casos[] = {paths::system_dir("psx"), paths::system_dir("psx") / ".." / "fora.bin",
                              paths::system_dir("psx") / "atalho" / "fora.bin"};
    for (const auto& c : casos) {
        gravar("1", registro("psx", c, "X"));
        // Caught by hand because the message is checked too: it quotes the path as recorded, not
        // its resolved form. A refusal must leave the files and the record in place.
        try {
            im::remover("1");
            ADD_FAILURE() << c;
        } catch (const im::ErroInstalacao& e) {
            EXPECT_EQ(std::string(e.what()), "Caminho fora da pasta do console: " + c.string());
        }
    }
    EXPECT_TRUE(fs::exists(fora));
    EXPECT_TRUE(fs::is_directory(paths::system_dir("psx")));
    EXPECT_TRUE(im::ler_registro().contains("1"));
}

TEST_F(Registro, RemoverDeletesGameAnchorCoverAndRecord) {
    const fs::path ps3 = paths::system_dir("ps3");
    escrever_arquivo(ps3 / "Jogo" / "PS3_GAME" / "EBOOT.BIN", std::string(1000, 'x'));
    escrever_arquivo(ps3 / "Jogo.m3u", "Jogo/PS3_GAME");
    gravar("1", registro("ps3", ps3 / "Jogo", "Jogo"));
    im::guardar_capa("1", std::string("\x89PNG", 4));
    // The amount freed covers the game's own files, here the 1000 bytes of EBOOT.BIN; the anchor
    // and the cover are deleted but not added in.
    EXPECT_EQ(im::remover("1"), 1000);
    EXPECT_FALSE(fs::exists(ps3 / "Jogo"));
    EXPECT_FALSE(fs::exists(ps3 / "Jogo.m3u"));
    EXPECT_FALSE(im::capa_do_jogo("1"));
    EXPECT_FALSE(im::ler_registro().contains("1"));

    // The game's files are already gone: the anchor and cover still go, the record is
    // dropped, 0 freed.
    fs::create_directories(ps3 / "Sumiu");
    escrever_arquivo(ps3 / "Sumiu.m3u", "Sumiu/PS3_GAME");
    gravar("2", registro("ps3", ps3 / "Sumiu", "Sumiu"));
    im::guardar_capa("2", std::string("\x89PNG", 4));
    EXPECT_EQ(im::remover("2"), 0);
    EXPECT_FALSE(fs::exists(ps3 / "Sumiu.m3u"));
    EXPECT_FALSE(fs::exists(ps3 / "Sumiu"));
    EXPECT_FALSE(im::capa_do_jogo("2"));
    EXPECT_TRUE(im::ler_registro().empty());
    // An id with no record is not an error and frees nothing.
    EXPECT_EQ(im::remover("nenhum"), 0);
}

// Four outcomes side by side: an archive whose contents prove another set is renamed, one without
// proof is left alone, a loose piece with an extension cps1 does not list is deleted, and a listed
// .chd is untouched. File, record and gamelist.xml have to change together, or the front end would
// point at a path that is no longer there.
TEST_F(Registro, StartUpRepairRenamesProvenRomsetsAndDropsLoosePieces) {
    es_systems();
    const fs::path cps1 = paths::system_dir("cps1");
    zip(cps1 / "jojoba.zip", {"jojoba_japan.29f400.u2", "outro.bin"});
    zip(cps1 / "1944.zip", {"sem_prova.bin"});
    escrever_arquivo(cps1 / "peca.u1", "peça solta");
    escrever_arquivo(paths::system_dir("neogeocd") / "Disco.chd", "disco");
    escrever_arquivo(cps1 / "gamelist.xml",
                     "<?xml version=\"1.0\"?>\n<gameList>\n\t<game>\n\t\t<path>./jojoba.zip</path>\n"
                     "\t\t<name>JoJo</name>\n\t</game>\n\t<game>\n\t\t<path>./peca.u1</path>\n"
                     "\t\t<name>Peça</name>\n\t</game>\n</gameList>\n");
    gravar("1", registro("cps1", cps1 / "jojoba.zip", "JoJo"));
    gravar("2", registro("cps1", cps1 / "1944.zip", "1944"));
    // With no recorded name, the report and the log use the file name, "peca.u1".
    gravar("3", registro("cps1", cps1 / "peca.u1", ""));
    gravar("4", registro("neogeocd", paths::system_dir("neogeocd") / "Disco.chd", "Disco"));

    EXPECT_EQ(im::reparar_romsets_quebrados(), (std::vector<std::string>{"JoJo", "peca.u1"}));
    EXPECT_TRUE(fs::exists(cps1 / "jojobaj.zip"));
    EXPECT_FALSE(fs::exists(cps1 / "jojoba.zip"));
    EXPECT_TRUE(fs::exists(cps1 / "1944.zip"));
    EXPECT_FALSE(fs::exists(cps1 / "peca.u1"));
    const auto reg = im::ler_registro();
    EXPECT_EQ(reg["1"]["path"], (cps1 / "jojobaj.zip").string());
    EXPECT_FALSE(reg.contains("3"));
    EXPECT_TRUE(im::instalado("4"));
    EXPECT_TRUE(fs::exists(paths::system_dir("neogeocd") / "Disco.chd"));

    const std::string gl = ler_arquivo(cps1 / "gamelist.xml");
    EXPECT_NE(gl.find("<path>./jojobaj.zip</path>"), std::string::npos);
    EXPECT_EQ(gl.find("peca.u1"), std::string::npos);
    EXPECT_NE(ler_arquivo(paths::LOG_FILE).find("CATALOGO romset de arcade reparado: JoJo, peca.u1"),
              std::string::npos);
    // A second run finds nothing to do, so repeating the repair at each start changes nothing
    // more.
    EXPECT_TRUE(im::reparar_romsets_quebrados().empty());
}

// Needs only the archive, no record or system folder. The file name and the member name both match
// in any case, as the upper-case pair shows. An archive that already has the right name, a .7z and
// a file that is not a real ZIP all give no value.
TEST_F(Registro, RomsetCorrigidoNeedsTheProvingMember) {
    const fs::path d = raiz() / "z";
    zip(d / "JOJOBA.ZIP", {"JOJOBA_JAPAN.29F400.U2"});
    zip(d / "1944.zip", {"nffu.03"});
    zip(d / "jojobaj.zip", {"jojoba_japan.29f400.u2"});
    escrever_arquivo(d / "jojoba.7z", "7z");
    escrever_arquivo(d / "ruim" / "jojoba.zip", "não é zip");
    EXPECT_EQ(im::romset_corrigido(d / "JOJOBA.ZIP"), "jojobaj");
    EXPECT_EQ(im::romset_corrigido(d / "1944.zip"), "1944u");
    EXPECT_FALSE(im::romset_corrigido(d / "jojobaj.zip"));
    EXPECT_FALSE(im::romset_corrigido(d / "jojoba.7z"));
    EXPECT_FALSE(im::romset_corrigido(d / "ruim" / "jojoba.zip"));
}

// A reload reads the ROMs folder setting once: inside the scope this thread keeps the folder
// it read, another thread and the code after the scope see the change.
TEST_F(Registro, PastaDeRomsFixaValeSoNoEscopoENaThread) {
    const fs::path a = paths::ROOT_DIR / "roms-a";
    const fs::path b = paths::ROOT_DIR / "roms-b";
    fs::create_directories(a);
    fs::create_directories(b);
    db::set_setting("roms_dir", a.string());
    {
        const paths::PastaDeRomsFixa fixa;
        // Changed while the scope is open, so the setting now says roms-b and only the pinned
        // value can still answer roms-a.
        db::set_setting("roms_dir", b.string());
        EXPECT_EQ(paths::roms_dir(), a);
        EXPECT_EQ(paths::system_dir("psx"), a / "psx");
        fs::path na_outra;
        // Joined at once, so the result is written before it is read and the other thread runs
        // while the scope is still open.
        std::thread([&] { na_outra = paths::roms_dir(); }).join();
        EXPECT_EQ(na_outra, b);
        {
            // A nested scope keeps the folder already pinned rather than reading the setting
            // again, and its end does not release the outer one.
            const paths::PastaDeRomsFixa dentro;
            EXPECT_EQ(paths::roms_dir(), a);
        }
        EXPECT_EQ(paths::roms_dir(), a);
    }
    EXPECT_EQ(paths::roms_dir(), b);
}

}  // namespace
}  // namespace tavix
