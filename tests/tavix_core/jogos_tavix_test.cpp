/*
 * Tests the game listing built from the store's rows, each console's gamelist.xml and the files on
 * disk. A typical test writes rows with db::replace_games, may add a gamelist or files under the
 * console folder, then compares what listar, sistemas, atual and caminho_para_o_runner answer.
 * These calls share the store and the folders, and a listing may be kept between calls, so several
 * tests change one source between two identical queries. Setup order matters there: the first
 * query has to run before the change for reuse to be exercised at all.
 */
#include "tavix_core/jogos_tavix.hpp"

#include <limits>
#include <thread>
#include <tuple>

#include "tavix_core/db.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using jogos_tavix::JogoTAVIX;
using teste::escrever_arquivo;

// Leaving out the name stores a row with no title, which the listing must then derive from the
// file name.
db::EntradaJogo jogo(const std::string& file, const std::optional<std::string>& name = std::nullopt,
                     std::int64_t size = 100) {
    db::EntradaJogo e;
    e.file = file;
    e.name = name;
    e.size = size;
    return e;
}

// Keeps the page's order, so comparing the result checks sorting as well as membership.
std::vector<std::string> nomes(const jogos_tavix::Pagina& p) {
    std::vector<std::string> r;
    for (const auto& j : p.jogos) r.push_back(j.nome);
    return r;
}

// Entries go into the XML as they are, without escaping, so callers must pass well-formed
// elements. Tests that call this twice for one console rely on the second file replacing the
// first.
void gamelist(const std::string& sistema, const std::string& entradas) {
    escrever_arquivo(paths::system_dir(sistema) / "gamelist.xml",
                     "<?xml version=\"1.0\"?>\n<gameList>\n" + entradas + "</gameList>\n");
}

// An empty image leaves the tag out altogether, so the entry has no cover instead of a blank one.
std::string entrada(const std::string& path, const std::string& name, const std::string& image = "") {
    std::string e = "<game><path>" + path + "</path><name>" + name + "</name>";
    if (!image.empty()) e += "<image>" + image + "</image>";
    return e + "</game>\n";
}

class JogosTavix : public teste::InstalacaoTemporaria {};

TEST(JogosTavixGrupos, EverySystemHasAPlatformGroup) {
    // The lookup ignores letter case (PSVITA gives playstation). Both amiga and the empty name
    // land in retro.
    for (const auto& [sistema, grupo] : std::vector<std::pair<std::string, std::string>>{
             {"ps2", "playstation"}, {"PSVITA", "playstation"}, {"xbox360", "xbox"}, {"triforce", "nintendo"},
             {"gameandwatch", "nintendo"}, {"naomi2", "sega"}, {"model3", "sega"}, {"windows", "pc"},
             {"pinballfx3", "pc"}, {"amiga", "retro"}, {"", "retro"}}) {
        EXPECT_EQ(jogos_tavix::grupo_do_sistema(sistema), grupo) << sistema;
    }
}

TEST_F(JogosTavix, PagesSearchAndFilters) {
    // The titles mix upper and lower case to exercise sorting, and the last row has no title, so
    // its expected name "Sem Nome" comes from the file name without its extension.
    db::replace_games("snes", {jogo("Zelda.zip", "Zelda"), jogo("mario.zip", "mario"), jogo("Axe_1.zip", "Axe_1"),
                               jogo("Sem Nome.zip", std::nullopt)});
    db::replace_games("ps2", {jogo("God of War.iso", "God of War"), jogo("Mario 100%.iso", "Mario 100%")});
    db::replace_games("amiga", {jogo("Lemmings.adf", "Lemmings")});

    auto tudo = jogos_tavix::listar();
    EXPECT_EQ(tudo.total, 7);
    // Sorting ignores case: in plain byte order the lowercase "mario" would come last, after
    // "Zelda".
    EXPECT_EQ(nomes(tudo), (std::vector<std::string>{"Axe_1", "God of War", "Lemmings", "mario", "Mario 100%",
                                                     "Sem Nome", "Zelda"}));
    EXPECT_EQ(tudo.paginas, 1);

    // Three pages of 3 (7 games); a page past the end gives the last one.
    auto p = jogos_tavix::listar("", std::nullopt, 9, 3);
    EXPECT_EQ(p.pagina, 3);
    EXPECT_EQ(p.paginas, 3);
    EXPECT_EQ(nomes(p), (std::vector<std::string>{"Zelda"}));
    // Page 0 is raised to 1, just as page 9 above was lowered to 3.
    p = jogos_tavix::listar("", std::nullopt, 0, 3);
    EXPECT_EQ(p.pagina, 1);
    EXPECT_EQ(p.jogos.size(), 3u);

    // A search without matches still reports page 1 of 1, so a caller never has to handle zero
    // pages.
    p = jogos_tavix::listar("nada disso");
    EXPECT_EQ(p.total, 0);
    EXPECT_EQ(p.pagina, 1);
    EXPECT_EQ(p.paginas, 1);
    EXPECT_TRUE(p.jogos.empty());

    // ASCII letters without regard to case; the term's own "%" and "_" are wildcards.
    struct Caso {
        std::string busca;
        std::vector<std::string> esperado;
    };
    // The term is trimmed and matched anywhere in the text. In "m%o 1" the "%" spans "ari", which
    // fits "Mario 100%" but not "mario"; in "Ax__1" the two "_" stand for "e" and the literal "_".
    // The term ".adf" finds Lemmings although its title has no such text, so file names are
    // searched too. The SQL-looking term must be treated as text to match.
    for (const auto& c : std::vector<Caso>{
             {"  MARIO ", {"mario", "Mario 100%"}},
             {"m%o 1", {"Mario 100%"}},
             {"Ax__1", {"Axe_1"}},
             {"m_r", {"mario", "Mario 100%"}},
             {"'; DROP TABLE games; --", {}},
             {".adf", {"Lemmings"}}}) {
        EXPECT_EQ(nomes(jogos_tavix::listar(c.busca)), c.esperado) << c.busca;
    }
    // All seven games are still there, so the quoted term in the loop was not run as a statement.
    EXPECT_EQ(jogos_tavix::listar().total, 7);

    // Search and system filter combine: the snes "mario" matches the text but is dropped by the
    // system.
    EXPECT_EQ(nomes(jogos_tavix::listar("mario", std::string("ps2"))), (std::vector<std::string>{"Mario 100%"}));
    EXPECT_EQ(nomes(jogos_tavix::listar("", std::nullopt, 1, 60, std::string("playstation"))),
              (std::vector<std::string>{"God of War", "Mario 100%"}));
    EXPECT_EQ(jogos_tavix::listar("", std::nullopt, 1, 60, std::string("retro")).total, 1);
    // The group "all" means no group filter, whereas "retro" above keeps just the amiga game.
    EXPECT_EQ(jogos_tavix::listar("", std::nullopt, 1, 60, std::string("all")).total, 7);
    // Page 4 of an empty group comes back as page 1, the same rule as for an empty search.
    const auto vazio = jogos_tavix::listar("", std::nullopt, 4, 60, std::string("xbox"));
    EXPECT_EQ(vazio.total, 0);
    EXPECT_EQ(vazio.pagina, 1);
    EXPECT_EQ(vazio.paginas, 1);

    // Consoles come sorted by name, and their counts 1 + 2 + 4 add up to the listing's total of 7.
    EXPECT_EQ(jogos_tavix::sistemas(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"amiga", 1}, {"ps2", 2}, {"snes", 4}}));
}

TEST_F(JogosTavix, EntriesThatAreNotGamesAreNeverListed) {
    // Three files of one title: the ID ending in 2000 is the game, while those ending in 2800
    // (update) and 3001 (DLC) must not appear as games of their own.
    db::replace_games("switch", {jogo("Jogo [01002B00111A2000].nsp", "Jogo"),
                                 jogo("Jogo Up [01002B00111A2800][v1].nsp", "Jogo Up"),
                                 jogo("Jogo DLC [01002B00111A3001].nsp", "Jogo DLC")});
    // Of these six rows only Bom may remain. The others cover the not-a-game marker in lower case,
    // names starting with an underscore, an image file, and Oculto, which looks like a normal game
    // until the gamelist hides it.
    db::replace_games("snes", {jogo("ZZZ(notgame) Ferramenta.zip", "zzz(notgame) Ferramenta"),
                               jogo("_arte.zip"), jogo("_info.txt"), jogo("Capa.png"), jogo("Oculto.zip", "Oculto"),
                               jogo("Bom.zip", "Bom")});
    // A gamelist entry marked not-a-game at the game's fake ROM path hides it too.
    gamelist("snes", entrada("./" + fakeroms::fake_rom_name("snes", "Oculto.zip"), "ZZZ(NOTGAME) Oculto"));

    EXPECT_EQ(nomes(jogos_tavix::listar()), (std::vector<std::string>{"Bom", "Jogo"}));
    // The console counts must apply the same exclusions as the listing: one game each, not six and
    // three.
    EXPECT_EQ(jogos_tavix::sistemas(),
              (std::vector<std::pair<std::string, std::int64_t>>{{"snes", 1}, {"switch", 1}}));
}

// Paging on through one query reuses its listing: every change it depends on must show on
// the next page asked, whoever made it.
TEST_F(JogosTavix, PagingOnSeesEveryChangeOfTheStoreAndTheGamelists) {
    db::replace_games("snes", {jogo("A.zip", "A"), jogo("B.zip", "B"), jogo("C.zip", "C")});
    // Repeats exactly the same query each time, which is what gives a kept listing the chance to
    // be reused.
    auto total = [] { return jogos_tavix::listar("", std::nullopt, 1, 2).total; };
    // This first call builds the listing that the later changes have to invalidate.
    ASSERT_EQ(total(), 3);
    ASSERT_EQ(jogos_tavix::listar("", std::nullopt, 2, 2).jogos.size(), 1u);

    // A write on this thread's own connection.
    db::replace_games("snes", {jogo("A.zip", "A"), jogo("B.zip", "B"), jogo("C.zip", "C"), jogo("D.zip", "D")});
    EXPECT_EQ(total(), 4);
    // A write committed by another thread's connection.
    std::thread([] { db::replace_games("ps2", {jogo("E.iso", "E")}); }).join();
    // The thread was joined before this call, so its write is finished and a total of 4 here could
    // only be a stale listing.
    EXPECT_EQ(total(), 5);
    // Five games at two a page put A and B, then C and D, then E alone on page 3.
    EXPECT_EQ(nomes(jogos_tavix::listar("", std::nullopt, 3, 2)), (std::vector<std::string>{"E"}));
    // A gamelist that now hides a game, and then one that no longer does.
    gamelist("snes", entrada("./" + fakeroms::fake_rom_name("snes", "B.zip"), "ZZZ(notgame) B"));
    EXPECT_EQ(total(), 4);
    gamelist("snes", entrada("./" + fakeroms::fake_rom_name("snes", "B.zip"), "B de novo"));
    EXPECT_EQ(total(), 5);
    // The gamelist title replaces the store's "B", so the refresh must renew titles and not just
    // the set of rows.
    EXPECT_EQ(nomes(jogos_tavix::listar("", std::nullopt, 1, 2)), (std::vector<std::string>{"A", "B de novo"}));
}

// Checks that sistemas() neither repeats counts from an outdated listing nor takes a filtered
// listing for the whole store.
TEST_F(JogosTavix, ConsolesCountedRightAfterAListingFollowEveryChangeAndFilter) {
    using Contagem = std::vector<std::pair<std::string, std::int64_t>>;
    db::replace_games("snes", {jogo("A.zip", "A"), jogo("B.zip", "B")});
    db::replace_games("ps2", {jogo("E.iso", "E")});
    // Listing everything first gives sistemas() a fresh result it could count from.
    ASSERT_EQ(jogos_tavix::listar().total, 3);
    EXPECT_EQ(jogos_tavix::sistemas(), (Contagem{{"ps2", 1}, {"snes", 2}}));
    // A write committed by another thread's connection.
    std::thread([] { db::replace_games("ps2", {jogo("E.iso", "E"), jogo("F.iso", "F")}); }).join();
    // No listing runs between the other thread's write and this call, so sistemas() has to notice
    // the change by itself.
    EXPECT_EQ(jogos_tavix::sistemas(), (Contagem{{"ps2", 2}, {"snes", 2}}));
    // A gamelist that now hides a game.
    ASSERT_EQ(jogos_tavix::listar().total, 4);
    gamelist("snes", entrada("./" + fakeroms::fake_rom_name("snes", "B.zip"), "ZZZ(notgame) B"));
    EXPECT_EQ(jogos_tavix::sistemas(), (Contagem{{"ps2", 2}, {"snes", 1}}));
    // Listings that hold only some games.
    for (const auto& [busca, sistema, grupo] :
         std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>>{
             {"A", std::nullopt, std::nullopt}, {"", "ps2", std::nullopt}, {"", std::nullopt, "nintendo"}}) {
        // Each filtered listing runs right before the count. Searching "A" finds one snes game,
        // yet the counts below must still include both ps2 games.
        ASSERT_GT(jogos_tavix::listar(busca, sistema, 1, 60, grupo).total, 0) << busca;
        EXPECT_EQ(jogos_tavix::sistemas(), (Contagem{{"ps2", 2}, {"snes", 1}})) << busca;
    }
}

// A game's size is its own size plus that of its extras. The first sum is the 64-bit maximum plus
// 9, which does not fit and must read 0; the second is 100 + 5 = 105.
TEST_F(JogosTavix, SizeSumPastTheRangeReadsUnknown) {
    constexpr std::int64_t MAXIMO = std::numeric_limits<std::int64_t>::max();
    db::replace_games("switch", {jogo("Jogo [01002B00111A2000].nsp", "Jogo", MAXIMO),
                                 jogo("Outro [0100AAAA00002000].nsp", "Outro", 100)});
    std::vector<db::EntradaExtra> lista;
    for (const auto& [file, size] : {std::pair<std::string, std::int64_t>{"Jogo Up [01002B00111A2800][v1].nsp", 9},
                                     {"Outro Up [0100AAAA00002800][v2].nsp", 5}}) {
        // The base ID and the kind are read from the file name. The check has to be an ASSERT
        // because the result is dereferenced right after.
        const auto c = extras::do_arquivo("switch", file);
        ASSERT_TRUE(c) << file;
        // The base ID ties the extra to its game: the update ending in 2800 is added to the game
        // whose ID ends in 2000.
        lista.push_back({file, c->base_tid, c->tipo, extras::versao_de(file), size, std::nullopt, "__dlcs_switch"});
    }
    db::replace_extras("switch", lista);
    const auto p = jogos_tavix::listar();
    ASSERT_EQ(p.jogos.size(), 2u);
    EXPECT_EQ(p.jogos[0].nome, "Jogo");
    EXPECT_EQ(p.jogos[0].tamanho, 0) << "a size past the 64-bit range is unknown, never wrapped";
    EXPECT_EQ(p.jogos[1].tamanho, 105);
}

// The stored installed flag is not enough on its own. Both rows are flagged with a real path, but
// only Aqui.sfc is written to disk, so Sumiu must read as not installed.
TEST_F(JogosTavix, InstalledOnlyWhileTheRealPathExists) {
    const fs::path snes = paths::system_dir("snes");
    db::replace_games("snes", {jogo("Aqui.zip", "Aqui", 10), jogo("Sumiu.zip", "Sumiu", 20)});
    escrever_arquivo(snes / "Aqui.sfc", "rom");
    db::set_game_installed("snes", "Aqui.zip", true, 3, (snes / "Aqui.sfc").string());
    db::set_game_installed("snes", "Sumiu.zip", true, 3, (snes / "Sumiu.sfc").string());

    const auto p = jogos_tavix::listar();
    ASSERT_EQ(p.jogos.size(), 2u);
    // Refers into the page p, which has to stay alive while these references are used.
    const JogoTAVIX& aqui = p.jogos[0];
    EXPECT_TRUE(aqui.instalado);
    EXPECT_EQ(aqui.rom, (snes / "Aqui.sfc").string());
    EXPECT_EQ(aqui.real_path, (snes / "Aqui.sfc").string());
    EXPECT_EQ(aqui.tamanho, 10);
    EXPECT_EQ(std::get<std::string>(aqui.como_linha().at("real_path")), (snes / "Aqui.sfc").string());

    const JogoTAVIX& sumiu = p.jogos[1];
    EXPECT_FALSE(sumiu.instalado);
    EXPECT_FALSE(sumiu.real_path);
    // With the real file gone, the path to launch falls back to the fake ROM, and the runner
    // lookup below must agree with it.
    EXPECT_EQ(sumiu.rom, (snes / fakeroms::fake_rom_name("snes", "Sumiu.zip")).string());
    EXPECT_EQ(sumiu.rom, jogos_tavix::caminho_para_o_runner("snes", "Sumiu.zip"));
    const auto linha = sumiu.como_linha();
    // In the row form a missing real path is present as a null value; the key itself is not
    // dropped, so at() does not throw.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(linha.at("real_path")));
    EXPECT_EQ(std::get<std::string>(linha.at("name")), "Sumiu");
    EXPECT_EQ(std::get<std::string>(linha.at("file")), "Sumiu.zip");
    EXPECT_EQ(std::get<std::int64_t>(linha.at("disk_size")), 20);

    // A file the store doesn't know gives an empty result, not an error.
    EXPECT_FALSE(jogos_tavix::atual("snes", "Nada.zip"));
    EXPECT_TRUE(jogos_tavix::atual("snes", "Aqui.zip")->instalado);
}

// Here the gamelist points at a file inside a game folder, the skeleton path. The steps try the
// combinations of root fake ROM and skeleton file on disk, as the choice between the two paths
// depends on which of them exist.
TEST_F(JogosTavix, FolderSystemHandsTheRunnerTheSkeletonPath) {
    const fs::path ps4 = paths::system_dir("ps4");
    db::replace_games("ps4", {jogo("Cuphead.zip", "Cuphead")});
    gamelist("ps4", entrada("./Cuphead/Cuphead.exe", "Cuphead"));
    const std::string esqueleto = (ps4 / "Cuphead" / "Cuphead.exe").string();
    const fs::path raiz_fake = ps4 / fakeroms::fake_rom_name("ps4", "Cuphead.zip");

    // No root fake ROM: the skeleton path, even before it exists.
    EXPECT_EQ(jogos_tavix::caminho_para_o_runner("ps4", "Cuphead.zip"), esqueleto);
    // A root fake ROM and no skeleton file: the root fake ROM.
    fakeroms::create_fake_rom(raiz_fake);
    EXPECT_EQ(jogos_tavix::caminho_para_o_runner("ps4", "Cuphead.zip"), raiz_fake.string());
    // Both: the skeleton path.
    fakeroms::create_fake_rom(esqueleto);
    const auto j = jogos_tavix::atual("ps4", "Cuphead.zip");
    ASSERT_TRUE(j);
    // The skeleton file exists by now, but a fake ROM on disk does not make the game installed.
    EXPECT_FALSE(j->instalado);
    EXPECT_EQ(j->rom, esqueleto);
    EXPECT_EQ(j->nome, "Cuphead");
}

// Covers a path that climbs out with "..", one that starts outside, an absolute one, and covers
// outside the folder in relative and absolute form. Each must be ignored in favour of the default
// path, no cover and the store's title.
TEST_F(JogosTavix, GamelistPathsThatLeaveTheConsoleFolderAreNotUsed) {
    const fs::path ps4 = paths::system_dir("ps4");
    db::replace_games("ps4", {jogo("Cuphead.zip", "Cuphead"), jogo("Hades.zip", "Hades")});
    // These targets really exist, so a refusal has to come from where the path leads and not from
    // a missing file.
    escrever_arquivo(paths::roms_dir() / "fora" / "Cuphead.exe", "x");
    escrever_arquivo(paths::roms_dir() / "fora.png", "png");
    gamelist("ps4", entrada("./Cuphead/../../fora/Cuphead.exe", "Cuphead de fora", "../fora.png") +
                        entrada("../Cuphead/Cuphead.exe", "Cuphead de fora") +
                        entrada("/Hades/Hades.exe", "Hades de fora") +
                        entrada("./" + fakeroms::fake_rom_name("ps4", "Hades.zip"), "Hades", "/" +
                                (paths::roms_dir() / "fora.png").relative_path().string()));
    for (const char* file : {"Cuphead.zip", "Hades.zip"}) {
        const auto j = jogos_tavix::atual("ps4", file);
        ASSERT_TRUE(j);
        // The root fake ROM path is returned although no such file was created.
        EXPECT_EQ(j->rom, (ps4 / fakeroms::fake_rom_name("ps4", file)).string()) << file;
        // The message dereferences an optional, which is fine because GoogleTest evaluates it only
        // when the check fails, that is, when a cover is present.
        EXPECT_FALSE(j->capa) << *j->capa;
        // The titles ending in "de fora" must not show up: an entry whose path is refused gives no
        // name either.
        EXPECT_EQ(j->nome, paths::radical(file)) << file;
    }
}

// Rows written before the sync refused such names: every path built from the store stays
// strictly inside the console folder, and a row that would not is left out and logged.
TEST_F(JogosTavix, StoreNamesThatLeaveTheConsoleFolderAreSkippedAndLogged) {
    // "sub/Dentro.zip" goes down and stays inside. "a/../../b.zip" enters a, returns, then climbs
    // out; "." is the console folder itself and so not strictly inside; an absolute name would
    // replace the folder when joined to it.
    db::replace_games("snes", {jogo("Bom.zip", "Bom"), jogo("sub/Dentro.zip", "Dentro"), jogo("../../fora.zip", "Fora"),
                               jogo(".", "Ponto"), jogo("a/../../b.zip", "Volta"), jogo("/etc/x.zip", "Absoluto")});
    // The console name is part of the path too, so a row under ".." must be refused even though
    // its file name is harmless.
    db::replace_games("..", {jogo("Pai.zip", "Pai")});

    EXPECT_EQ(nomes(jogos_tavix::listar()), (std::vector<std::string>{"Bom", "Dentro"}));
    EXPECT_EQ(jogos_tavix::sistemas(), (std::vector<std::pair<std::string, std::int64_t>>{{"snes", 2}}));
    EXPECT_EQ(jogos_tavix::caminho_para_o_runner("snes", "sub/Dentro.zip"),
              (paths::system_dir("snes") / "sub/Dentro.zip").string());
    for (const auto& [sistema, file] : std::vector<std::pair<std::string, std::string>>{
             {"snes", "../../fora.zip"}, {"snes", "."}, {"snes", "a/../../b.zip"}, {"snes", "/etc/x.zip"},
             {"..", "Pai.zip"}}) {
        // The two lookups refuse differently: atual gives an empty result, while
        // caminho_para_o_runner throws, so its callers must be ready for CaminhoInseguro.
        EXPECT_FALSE(jogos_tavix::atual(sistema, file)) << sistema << "/" << file;
        EXPECT_THROW(jogos_tavix::caminho_para_o_runner(sistema, file), paths::CaminhoInseguro) << file;
    }
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    const std::string linha = "nome fora da pasta do console ignorado: snes/../../fora.zip";
    ASSERT_NE(log.find(linha), std::string::npos) << log;
    // The first and last positions match only if the line occurs once, although the listing, the
    // counts and both lookups all met this row.
    EXPECT_EQ(log.find(linha), log.rfind(linha));  // once per process
    EXPECT_NE(log.find("nome fora da pasta do console ignorado: ../Pai.zip"), std::string::npos);
}

// Alfa's listed cover is missing, Beta's exists, Gama has art in two formats, and Delta has just a
// file with a similar name. Together they fix the order in which cover sources are tried.
TEST_F(JogosTavix, CoverAndNameComeFromTheFirstCandidateThatHasThem) {
    const fs::path snes = paths::system_dir("snes");
    db::replace_games("snes", {jogo("Alfa.zip", "Alfa catálogo"), jogo("Beta.zip", "Beta"),
                               jogo("Gama.zip", "Gama"), jogo("Delta.zip", "Delta")});
    const std::string fa = fakeroms::fake_rom_name("snes", "Alfa.zip");
    const std::string fb = fakeroms::fake_rom_name("snes", "Beta.zip");
    escrever_arquivo(snes / "images" / "beta-capa.png", "png");
    // A marquee in .jpg must win over the thumb in .png: the kind of art is decided before the
    // extension.
    escrever_arquivo(snes / "images" / (paths::radical(fa) + "-marquee.jpg"), "jpg");
    escrever_arquivo(snes / "images" / (paths::radical(fa) + "-thumb.png"), "png");
    escrever_arquivo(snes / "images" / "Gama-image.jpg", "jpg");
    escrever_arquivo(snes / "images" / "Gama-image.png", "png");
    // "Delt" is a prefix of "Delta", so a loose name match would wrongly pick this image.
    escrever_arquivo(snes / "images" / "Delt-image.png", "png");
    // Alfa's title has outer spaces and a disc extension, and both must go, leaving "Alfa Disco".
    // Beta's path uses a backslash and must still be matched to its row.
    gamelist("snes", entrada("./" + fa, "  Alfa Disco.ISO ", "./images/sumiu.png") +
                         entrada(".\\" + fb, "Beta", "./images/beta-capa.png"));

    const auto p = jogos_tavix::listar();
    ASSERT_EQ(p.jogos.size(), 4u);
    // The gamelist cover is missing on disk: the art-by-name step answers.
    EXPECT_EQ(p.jogos[0].nome, "Alfa Disco");
    EXPECT_EQ(p.jogos[0].capa, (snes / "images" / (paths::radical(fa) + "-marquee.jpg")).string());
    EXPECT_EQ(p.jogos[1].capa, (snes / "images" / "beta-capa.png").string());
    // Exact names only, ".png" before ".jpg"; no cover for a prefix match.
    EXPECT_EQ(p.jogos[2].nome, "Delta");
    EXPECT_FALSE(p.jogos[2].capa);
    EXPECT_EQ(p.jogos[3].capa, (snes / "images" / "Gama-image.png").string());

    // A rewritten gamelist is read again at the next call.
    gamelist("snes", entrada("./" + fa, "Alfa Nova"));
    // The gamelist title wins over the store's "Alfa catálogo".
    EXPECT_EQ(jogos_tavix::atual("snes", "Alfa.zip")->nome, "Alfa Nova");
}

// A job is matched by console and file together, so starting one for Mario must leave Zelda
// unmarked in the same page.
TEST_F(JogosTavix, ALiveJobMarksTheGameAsDownloading) {
    db::replace_games("snes", {jogo("Mario.zip", "Mario"), jogo("Zelda.zip", "Zelda")});
    EXPECT_FALSE(jogos_tavix::baixando("snes", "Mario.zip"));
    jobs::begin("snes", "Mario.zip", 100);
    EXPECT_TRUE(jogos_tavix::baixando("snes", "Mario.zip"));
    const auto p = jogos_tavix::listar();
    ASSERT_EQ(p.jogos.size(), 2u);
    EXPECT_TRUE(p.jogos[0].baixando);
    EXPECT_FALSE(p.jogos[1].baixando);
    EXPECT_TRUE(jogos_tavix::atual("snes", "Mario.zip")->baixando);
}

}  // namespace
}  // namespace tavix

namespace tavix {
namespace {

// A listing large enough to be judged in several runs: every row that is no game, hidden by
// its gamelist or named outside its folder is left out wherever it falls, the rest keep their
// order, and the total counts only games.
TEST_F(JogosTavix, ALargeListingLeavesOutTheSameRowsWhereverTheyFall) {
    // Even numbers go to snes and odd ones to ps2, so the sorted listing alternates between the
    // consoles and neither can simply be appended to the other.
    std::vector<db::EntradaJogo> snes, ps2;
    char nome[32];
    for (int i = 0; i < 6000; ++i) {
        // Four padded digits make alphabetical order equal numeric order, which lets the expected
        // list be built by counting.
        std::snprintf(nome, sizeof nome, "Jogo %04d", i);
        (i % 2 ? ps2 : snes).push_back(jogo(std::string(nome) + (i % 2 ? ".iso" : ".zip"), nome));
    }
    // These extra rows are each left out for a different reason: the marker in the title, an image
    // file, a path outside the folder and, for the ps2 one, its gamelist entry.
    snes.push_back(jogo("Jogo 0100 (b).zip", "ZZZ(notgame) Jogo 0100 b"));
    snes.push_back(jogo("Jogo 5000 capa.png", "Jogo 5000 capa"));
    snes.push_back(jogo("../Jogo 2999 fora.zip", "Jogo 2999 fora"));
    ps2.push_back(jogo("Jogo 5999 oculto.iso", "Jogo 5999 oculto"));
    db::replace_games("snes", snes);
    db::replace_games("ps2", ps2);
    // Jogo 3001 is one of the regular rows, so hiding it leaves a gap in the middle of the
    // sequence.
    gamelist("ps2", entrada("./" + fakeroms::fake_rom_name("ps2", "Jogo 5999 oculto.iso"), "ZZZ(notgame) oculto") +
                        entrada("./" + fakeroms::fake_rom_name("ps2", "Jogo 3001.iso"), "ZZZ(notgame) 3001"));

    const auto p = jogos_tavix::listar("", std::nullopt, 1, 10000);
    std::vector<std::string> esperado;
    for (int i = 0; i < 6000; ++i) {
        std::snprintf(nome, sizeof nome, "Jogo %04d", i);
        if (i != 3001) esperado.push_back(nome);
    }
    // 6000 regular rows plus 4 extras make 6004; the 4 extras and Jogo 3001 drop out, leaving
    // 5999.
    EXPECT_EQ(p.total, 5999);
    EXPECT_EQ(nomes(p), esperado);
    // Paged through the kept listing, the same rows.
    const auto ultima = jogos_tavix::listar("", std::nullopt, 600, 10);
    // 5999 games at 10 a page round up to 600 pages; the first 599 hold 5990, so the last one has
    // 9.
    EXPECT_EQ(ultima.paginas, 600);
    EXPECT_EQ(nomes(ultima), std::vector<std::string>(esperado.end() - 9, esperado.end()));
}

}  // namespace
}  // namespace tavix
