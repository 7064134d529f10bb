/*
 * Checks how the translation catalogue is read, which source it comes from and how its entries are
 * matched to installed Switch games. JSON goes through ler_catalogo and becomes translations with
 * their packages, while catalogo() falls back from the server to the cached reply to the supplied
 * copy. jogos_instalados() builds the game list from store rows, members' games and loose files.
 * The matching tests put hand-made games against parsed translations, and the last test covers the
 * choice of package. The source test is one sequence: each step relies on the server and cache
 * state left by the step before.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/traducoes_falsas.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace tr = traducoes;
using json = nlohmann::json;
using Jogos = std::vector<tr::JogoInstalado>;

// The related files in these tests share this id's leading digits: the one ending in 0800 is the
// game's update and the one ending in 1001 its DLC.
constexpr const char* BASE = "0100ABCD12340000";

// True when the text is somewhere in the log file; "no" is Portuguese for "in the", not a
// negation.
bool no_log(const std::string& trecho) {
    return teste::ler_arquivo(paths::LOG_FILE).find(trecho) != std::string::npos;
}

// Keys in extra are merged last, so they would replace id or title_id if they had the same name.
json elemento(const std::string& id, const std::string& tid, json extra = json::object()) {
    json e = {{"id", id}, {"title_id", tid}};
    e.update(extra);
    return e;
}

// The inner pair starts with a string, so nlohmann::json builds an object with one key here, not a
// nested array.
json catalogo_de(std::vector<json> elementos) { return {{"traducoes", elementos}}; }

// No file is created: the path is just text for the matching code. The extra flag is not worked
// out from the name, so a test that passes an update file has to set it itself.
tr::JogoInstalado jogo(const std::string& arquivo, bool extra = false, const std::string& nome = "") {
    return tr::JogoInstalado{.nome = nome.empty() ? paths::radical(arquivo) : nome,
                             .arquivo_es = arquivo,
                             .caminho = "/roms/switch/" + arquivo,
                             .capa = std::nullopt,
                             .extra = extra};
}

// The default arquivo makes the package available; pass an empty one, with no url set, to get an
// unavailable package.
tr::Pacote pacote(const std::string& versao, std::optional<std::int64_t> versao_arquivo = std::nullopt,
                  const std::string& arquivo = "p.zip") {
    tr::Pacote p;
    p.versao_jogo = versao;
    p.versao_arquivo = versao_arquivo;
    p.arquivo = arquivo;
    return p;
}

// Without a name the row keeps nullopt, and the game list then shows the file name without its
// extension.
db::EntradaJogo entrada(const std::string& file, std::optional<std::string> nome = std::nullopt) {
    db::EntradaJogo e;
    e.file = file;
    e.name = std::move(nome);
    e.size = 10;
    return e;
}

// For tests that go through the log, the database or the data folder; the plain TEST cases work on
// values in memory.
class Catalogo : public teste::InstalacaoTemporaria {};

TEST_F(Catalogo, ElementosLidosComPadroesEIgnoradosSemPararOResto) {
    // Six elements go in and two come out. "curto" has a TitleID of 15 digits instead of 16, the
    // third has no id, "pacote-ruim" has a number where a package object belongs, and the fifth is
    // not an object.
    const auto lista = tr::ler_catalogo(catalogo_de({
        elemento("a", "0100abcd12340000 ",
                 {{"pasta_mod", "../"},
                  {"pacotes", json::array({json{{"versao_arquivo", ""}, {"tamanho", "abc"}, {"md5", " ABC "}},
                                           json{{"versao_jogo", " 1.2.1 "}, {"versao_arquivo", "393216"},
                                                {"tamanho", 12.9}, {"arquivo", " a.zip "}}})}}),
        elemento("curto", "0100ABCD1234000"),
        json{{"title_id", BASE}},
        elemento("pacote-ruim", BASE, {{"pacotes", json::array({1})}}),
        "texto solto",
        elemento("b", "0100ABCD12350000",
                 {{"jogo", "Star Quest"}, {"system", "SWITCH"}, {"nomes", json::array({"SQ", 3})},
                  {"pasta_mod", "PT:BR"}, {"tipo", "Completa"}, {"idioma_console", "pt-BR"}}),
    }));
    ASSERT_EQ(lista.size(), 2u);

    const auto& a = lista[0];
    EXPECT_EQ(a.id, "a");
    // The input was in lower case with a trailing space; ids are normalised here so that later
    // comparisons can be exact.
    EXPECT_EQ(a.title_id, BASE);
    // With no "jogo" key, the id stands in for the game's name.
    EXPECT_EQ(a.jogo, "a");
    EXPECT_EQ(a.system, "switch");
    EXPECT_EQ(a.tipo, "Legenda");
    EXPECT_EQ(a.idioma_console, "en-US");
    // Nothing is left of "../" once it is cleaned, so the default folder name is used.
    EXPECT_EQ(a.pasta_mod, "PTBR");
    ASSERT_EQ(a.pacotes.size(), 2u);
    EXPECT_EQ(a.pacotes[0].versao_jogo, "1.0.0");
    // An empty version tag means "no tag". It must not become 0, because v0 is a real tag, that of
    // a base game.
    EXPECT_EQ(a.pacotes[0].versao_arquivo, std::nullopt);
    // Text that is not a number gives size 0 and does not drop the package.
    EXPECT_EQ(a.pacotes[0].tamanho, 0);
    EXPECT_EQ(a.pacotes[0].md5, "abc");
    EXPECT_FALSE(a.pacotes[0].disponivel());
    EXPECT_EQ(a.pacotes[1].versao_jogo, "1.2.1");
    // A number written as a string is accepted, and a fractional size is cut, not rounded: 12.9
    // gives 12.
    EXPECT_EQ(a.pacotes[1].versao_arquivo, 393216);
    EXPECT_EQ(a.pacotes[1].tamanho, 12);
    EXPECT_EQ(a.pacotes[1].arquivo, "a.zip");
    // One available package is enough, even though the first one has no file.
    EXPECT_TRUE(a.disponivel());

    const auto& b = lista[1];
    EXPECT_EQ(b.jogo, "Star Quest");
    EXPECT_EQ(b.system, "switch");
    // The 3 is dropped and the element stays, unlike a bad item in "pacotes", which rejects the
    // whole element.
    EXPECT_EQ(b.nomes, std::vector<std::string>{"SQ"});
    EXPECT_EQ(b.pasta_mod, "PTBR");
    EXPECT_FALSE(b.disponivel());

    // The elements that do not fit are logged; the short TitleID is skipped silently.
    EXPECT_TRUE(no_log("entrada ignorada no catálogo: "));
    EXPECT_FALSE(no_log("curto"));
    // A document of the wrong shape gives an empty list instead of throwing.
    EXPECT_TRUE(tr::ler_catalogo(json{{"traducoes", "x"}}).empty());
    EXPECT_TRUE(tr::ler_catalogo(json::array()).empty());
}

TEST(TraducoesNomes, PastaSeguraEChave) {
    // Separators, reserved characters and control characters are removed, spaces and dots are
    // trimmed from the ends, and accented letters stay. If nothing remains, the result is "PTBR".
    const std::vector<std::pair<std::string, std::string>> pastas = {
        {"../", "PTBR"}, {"PT:BR", "PTBR"}, {"", "PTBR"},         {" ..Mod.. ", "Mod"},
        {"a/b\\c", "abc"}, {"x\x01y", "xy"}, {"<>\"|?*", "PTBR"}, {"Tradução", "Tradução"},
    };
    for (const auto& [dado, esperado] : pastas) EXPECT_EQ(tr::detail::pasta_segura(dado), esperado) << dado;

    // The key drops tag groups, case, spaces and punctuation, so both sides become
    // "starquestpartii".
    EXPECT_EQ(tr::detail::chave("Star Quest: Part II [0100ABCD12340000][v0]"), tr::detail::chave("star quest part ii"));
    EXPECT_EQ(tr::detail::chave("Jogo (USA) [v1]"), "jogo");
    EXPECT_NE(tr::detail::chave("Star Quest"), tr::detail::chave("Star Quest II"));
    // An opener with no closing mark stays text; a group ends at its first closing mark.
    EXPECT_EQ(tr::detail::chave("Star Quest (Beta"), "starquestbeta");
    // The group "(a (b)" ends at the first closing mark, which leaves " c) [x". The stray ")" and
    // the unclosed "[" go as punctuation, so "c" and "x" are added to "jogo".
    EXPECT_EQ(tr::detail::chave("Jogo (a (b) c) [x"), "jogocx");
}

TEST_F(Catalogo, ServidorDepoisCopiaLocalDepoisCopiaEmpacotada) {
    teste::PastaTemporaria assets;
    // Points at an empty folder, so no supplied copy exists until the test writes one.
    paths::ASSETS_DIR = assets.caminho();
    teste::CatalogoFalso cat;
    // Built on cat's server, so cat has to be declared first and is destroyed last.
    teste::TraducoesFalsas trad(cat.servidor());
    trad.catalogo(catalogo_de({elemento("servidor", BASE, {{"jogo", "Aventura Ação"}})}));

    auto lista = tr::catalogo();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0].id, "servidor");
    // Has to stop the test on failure, because the next line indexes the first request.
    ASSERT_EQ(trad.pedidos_de_catalogo(), 1u);
    EXPECT_EQ(cat.servidor().pedidos("/traducoes.php")[0].parametro("key"), "00000000-0000-4000-8000-000000000000");
    // Cached as written by the server, non-ASCII as it is, indented by one space.
    const std::string cache = teste::ler_arquivo(tr::CACHE_REMOTO());
    EXPECT_NE(cache.find("\n \"traducoes\""), std::string::npos);
    EXPECT_NE(cache.find("Aventura Ação"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths::DATA_DIR / "traducoes_cache.tmp"));

    // Without network the server is not asked.
    EXPECT_EQ(tr::catalogo(false).at(0).id, "servidor");
    // The count has not moved, so the entry above came from the cache.
    EXPECT_EQ(trad.pedidos_de_catalogo(), 1u);

    // Server down: the cache.
    trad.falhar_catalogo(500);
    EXPECT_EQ(tr::catalogo().at(0).id, "servidor");
    EXPECT_TRUE(no_log("catálogo remoto indisponível: "));

    // A reply without the array is no catalogue either, and does not replace the cache.
    trad.falhar_catalogo(0);
    // The failure is switched off again, so this reply arrives as valid JSON and is refused for
    // its shape alone. The server keeps serving it for the rest of the test.
    trad.catalogo(json{{"outra", 1}});
    EXPECT_EQ(tr::catalogo().at(0).id, "servidor");

    // Broken cache: the supplied copy.
    teste::escrever_arquivo(tr::CACHE_REMOTO(), "{\"traducoes\": ");
    teste::escrever_arquivo(tr::CATALOGO_EMPACOTADO(), catalogo_de({elemento("empacotado", BASE)}).dump());
    // The cache is cut off in mid-JSON and the server still sends no array, so the supplied copy
    // is the one source left.
    EXPECT_EQ(tr::catalogo().at(0).id, "empacotado");

    // Nothing anywhere: empty.
    fs::remove(tr::CATALOGO_EMPACOTADO());
    EXPECT_TRUE(tr::catalogo().empty());
}

TEST_F(Catalogo, SemProxyConfiguradoLeACopiaEmpacotada) {
    teste::PastaTemporaria assets;
    paths::ASSETS_DIR = assets.caminho();
    teste::escrever_arquivo(tr::CATALOGO_EMPACOTADO(), catalogo_de({elemento("empacotado", BASE)}).dump());
    EXPECT_EQ(tr::catalogo().at(0).id, "empacotado");
    // Reading the supplied copy must not create the cache, which holds server replies.
    EXPECT_FALSE(fs::exists(tr::CACHE_REMOTO()));
}

TEST_F(Catalogo, JogosInstaladosDaLojaDosMembrosESoltos) {
    const fs::path sw = paths::system_dir("switch");
    fs::create_directories(sw);
    // Store rows: one with a real path, one still a fake ROM, one of another system.
    db::replace_games("switch", {entrada("Loja [0100AAAA00000000].nsp", "Jogo da Loja"), entrada("Falso.nsp")});
    db::replace_games("snes", {entrada("Mario.sfc", "Mario")});
    teste::escrever_arquivo(sw / "Loja [0100AAAA00000000].nsp", std::string(64, 'j'));
    db::set_game_installed("switch", "Loja [0100AAAA00000000].nsp", true, 64,
                           (sw / "Loja [0100AAAA00000000].nsp").string());
    // Installed but with no real path: this is the row that is listed under its fake ROM name.
    db::set_game_installed("switch", "Falso.nsp", true, 0);
    db::set_game_installed("snes", "Mario.sfc", true, 1, "/x/Mario.sfc");
    // A members' game.
    teste::escrever_arquivo(sw / "Membro.xci", std::string(64, 'm'));
    json membros = json::object();
    membros["m1"] = {{"system", "switch"}, {"path", (sw / "Membro.xci").string()}, {"name", "Jogo de Membro"}};
    teste::escrever_arquivo(paths::DATA_DIR / "membros_instalados.json", membros.dump());
    // Loose files.
    teste::escrever_arquivo(sw / "Jogo [0100ABCD12340000][v0].NSP", std::string(64, 'b'));
    teste::escrever_arquivo(sw / "Jogo [0100ABCD12340800][v393216].nsp", std::string(64, 'u'));
    // A DLC is not listed, while the update above is listed and marked as extra.
    teste::escrever_arquivo(sw / "Jogo DLC [0100ABCD12341001].nsp", std::string(64, 'd'));
    teste::escrever_arquivo(sw / "Pasta" / "Outro.xcz", std::string(64, 'o'));
    // Two folders down is too deep: the scan goes into "Pasta" but not into "Pasta/Fundo".
    teste::escrever_arquivo(sw / "Pasta" / "Fundo" / "Escondido.nsp", std::string(64, 'o'));
    // "TEMP" and "temp" are both skipped, whatever the case.
    teste::escrever_arquivo(sw / "TEMP" / "Baixando.nsp", std::string(64, 't'));
    teste::escrever_arquivo(sw / "temp" / "Baixando2.nsp", std::string(64, 't'));
    teste::escrever_arquivo(sw / "images" / "Capa.nsp", std::string(64, 'i'));
    teste::escrever_arquivo(sw / "Media" / "Galeria.nsp", std::string(64, 'g'));  // only "media" is skipped
    teste::escrever_arquivo(sw / "leia.txt", "x");
    // A fake ROM has a game's extension but is not a game, so the loose scan must leave it out.
    fakeroms::create_fake_rom(sw / "Marcador.nsp");

    const auto lista = tr::jogos_instalados();
    std::vector<std::string> caminhos;
    // Paths are made relative to the system folder so the comparison does not depend on where the
    // temporary installation is.
    for (const auto& j : lista) caminhos.push_back(fs::path(j.caminho).lexically_relative(sw).string());
    // Store rows in the store's order (by file), then members', then loose files.
    EXPECT_EQ(caminhos, (std::vector<std::string>{"Falso.nsp", "Loja [0100AAAA00000000].nsp", "Membro.xci",
                                                  "Jogo [0100ABCD12340000][v0].NSP",
                                                  "Jogo [0100ABCD12340800][v393216].nsp", "Media/Galeria.nsp",
                                                  "Pasta/Outro.xcz"}));
    // The "Loja" and "Membro" files also lie in the scanned folder, yet each appears once: a file
    // already known from the store or the members' list is not repeated as a loose one.
    ASSERT_EQ(lista.size(), 7u);
    EXPECT_EQ(lista[0].nome, "Falso");
    EXPECT_EQ(lista[0].arquivo_es, fakeroms::fake_rom_name("switch", "Falso.nsp"));
    EXPECT_EQ(lista[1].nome, "Jogo da Loja");
    EXPECT_EQ(lista[2].nome, "Jogo de Membro");
    // A loose file has no stored name, so its file name without the extension is used, tags
    // included.
    EXPECT_EQ(lista[3].nome, "Jogo [0100ABCD12340000][v0]");
    EXPECT_FALSE(lista[3].extra);
    EXPECT_TRUE(lista[4].extra);
    // For a file in a subfolder this is the bare file name, without "Pasta/".
    EXPECT_EQ(lista[6].arquivo_es, "Outro.xcz");
}

TEST_F(Catalogo, CorrespondenciaPorTitleIdOuPorNomeESituacao) {
    // The "breve" package has neither a file nor a url, so that translation has nothing to apply.
    const auto lista = tr::ler_catalogo(catalogo_de({
        elemento("jogo", BASE, {{"jogo", "Aventura"}, {"pacotes", json::array({json{{"arquivo", "a.zip"}}})}}),
        elemento("sq2", "0100ABCD99990000",
                 {{"jogo", "Star Quest II"}, {"nomes", json::array({"SQ Dois"})},
                  {"pacotes", json::array({json{{"url", "https://x/p.zip"}}})}}),
        elemento("breve", "0100ABCD77770000", {{"jogo", "Breve"}, {"pacotes", json::array({json::object()})}}),
    }));
    ASSERT_EQ(lista.size(), 3u);
    const auto& t = lista[0];
    const auto& sq2 = lista[1];

    // An update alone matches by TitleID, whatever its name, and counts as missing game.
    const auto so_update = Jogos{jogo("Outro Nome [0100ABCD12340800][v393216].nsp", true)};
    EXPECT_EQ(tr::jogos_da_traducao(t, so_update).size(), 1u);
    EXPECT_EQ(tr::situacao(t, so_update).codigo, tr::JOGO_AUSENTE);
    EXPECT_EQ(tr::situacao(t, so_update).texto, "Instale o jogo primeiro");
    // With the base game it is ready.
    auto com_jogo = so_update;
    com_jogo.push_back(jogo("Aventura [0100ABCD12340000].nsp"));
    EXPECT_EQ(tr::situacao(t, com_jogo).codigo, tr::NAO_INSTALADA);
    EXPECT_EQ(tr::situacao(t, com_jogo).texto, "Pronta para aplicar");
    // A file with another TitleID never matches by name.
    EXPECT_TRUE(tr::jogos_da_traducao(t, Jogos{jogo("Aventura [0100ABCD55550000].nsp")}).empty());
    // Without a TitleID, the name key decides; the TitleID may also come from the path.
    EXPECT_TRUE(tr::jogos_da_traducao(sq2, Jogos{jogo("Star Quest.nsp")}).empty());
    // "(BR)" and the case are dropped, which gives "starquestii", the same key as "Star Quest II".
    EXPECT_EQ(tr::jogos_da_traducao(sq2, Jogos{jogo("star quest ii (BR).xci")}).size(), 1u);
    // The file name "x" matches nothing; the display name gives "sqdois", the key of the
    // alternative name "SQ Dois".
    EXPECT_EQ(tr::jogos_da_traducao(sq2, Jogos{jogo("x.nsp", false, "SQ-Dois")}).size(), 1u);
    auto pela_pasta = jogo("jogo.nsp");
    pela_pasta.caminho = "/roms/switch/Aventura [0100ABCD12340000]/jogo.nsp";
    EXPECT_EQ(tr::jogos_da_traducao(t, Jogos{pela_pasta}).size(), 1u);
    // No available package: coming soon, even with the game.
    EXPECT_EQ(tr::situacao(lista[2], Jogos{jogo("Breve.nsp")}).codigo, tr::EM_BREVE);
    EXPECT_EQ(tr::situacao(lista[2], Jogos{jogo("Breve.nsp")}).texto, "Em breve");

    // The installed-games page's question.
    EXPECT_EQ(tr::disponivel_para("SWITCH", "/r/Star Quest II.nsp", "", lista)->id, "sq2");
    // The update's id ending in 0800 leads to the base id ending in 0000, so the entry is found
    // although "Nada" matches no name.
    EXPECT_EQ(tr::disponivel_para("switch", "/r/x [0100ABCD12340800].nsp", "Nada", lista)->id, "jogo");
    EXPECT_FALSE(tr::disponivel_para("switch", "/r/Star Quest.nsp", "", lista).has_value());
    EXPECT_FALSE(tr::disponivel_para("snes", "/r/Star Quest II.nsp", "", lista).has_value());
}

TEST(TraducoesPacotes, RecomendadoEDaVersao) {
    tr::Traducao t;
    t.pacotes = {pacote("1.2.1"), pacote("1.0.0")};
    // Games without an update, tagged [v0]: the 1.0.0 package.
    EXPECT_EQ(tr::pacote_recomendado(t, {jogo("J [0100ABCD12340000][v0].nsp")})->versao_jogo, "1.0.0");
    // Untagged games: the last available package.
    t.pacotes = {pacote("1.0.0"), pacote("1.2.1"), pacote("2.0.0", std::nullopt, "")};
    // 2.0.0 comes last in the list but has no file, so it is passed over.
    EXPECT_EQ(tr::pacote_recomendado(t, {jogo("J.nsp")})->versao_jogo, "1.2.1");
    // The highest version tag with a package of its own wins.
    t.pacotes = {pacote("1.0", 0), pacote("1.1", 65536), pacote("1.2", 131072)};
    // The tags present are 0, 65536 and 999. No package has 999, so 65536 is the highest with a
    // match; the 131072 package is not taken because no installed file has that tag.
    EXPECT_EQ(tr::pacote_recomendado(t, {jogo("J [v0].nsp"), jogo("J [v65536].nsp", true), jogo("J [v999].nsp", true)})
                  ->versao_jogo,
              "1.1");
    // No package available: all packages are candidates; no package at all: none.
    t.pacotes = {pacote("1.0.0", std::nullopt, ""), pacote("1.1.0", std::nullopt, "")};
    // Here an unavailable package can still be recommended, unlike in pacote_da_versao below.
    EXPECT_EQ(tr::pacote_recomendado(t, {})->versao_jogo, "1.1.0");
    t.pacotes.clear();
    EXPECT_FALSE(tr::pacote_recomendado(t, {}).has_value());

    // For the version: the update's readable version when no package has its tag.
    t.pacotes = {pacote("1.0.0"), pacote("1.2.1")};
    const auto update = jogo("Jogo [0100ABCD12340800][v393216] (1.2.1).nsp", true);
    // No package has the tag 393216, so "(1.2.1)" in the update's file name decides.
    EXPECT_EQ(tr::pacote_da_versao(t, {jogo("Jogo [0100ABCD12340000][v0].nsp"), update})->versao_jogo, "1.2.1");
    // The tag wins over the readable version.
    t.pacotes = {pacote("1.2.1"), pacote("outra", 393216)};
    EXPECT_EQ(tr::pacote_da_versao(t, {update})->versao_jogo, "outra");
    // Base game only, [v0]: the 1.0.0 package or nothing; it never guesses.
    t.pacotes = {pacote("1.1"), pacote("1.0")};
    // "1.0" counts as 1.0.0, so a shorter version text still matches a base game tagged [v0].
    EXPECT_EQ(tr::pacote_da_versao(t, {jogo("J [v0].nsp")})->versao_jogo, "1.0");
    t.pacotes = {pacote("1.1")};
    EXPECT_FALSE(tr::pacote_da_versao(t, {jogo("J [v0].nsp")}).has_value());
    // Neither the tag 65536 nor the version 1.5.0 has a package, and the lone 1.1 is not offered
    // in their place.
    EXPECT_FALSE(tr::pacote_da_versao(t, {jogo("J [0100ABCD12340800][v65536] (1.5.0).nsp", true)}).has_value());
    // Unavailable packages are never chosen.
    t.pacotes = {pacote("1.2.1", 393216, "")};
    // Both the tag and the readable version match this package, but it has no file, so the result
    // is empty.
    EXPECT_FALSE(tr::pacote_da_versao(t, {update}).has_value());
}

}  // namespace
}  // namespace tavix
