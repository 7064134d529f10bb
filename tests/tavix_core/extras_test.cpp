/*
 * Exercises the extras functions, which treat Switch updates and DLC as files that belong to a
 * base game, identified by the title id in the file name. The classification tests work on strings
 * and JSON alone; the others run on a fixture with a temporary installation and a loopback HTTP
 * server that plays the link proxy. The usual path is to seed the table with db::replace_extras,
 * put real or fake files in the console folder, run an extras call, then compare its result with
 * the disk, the table, gamelist.xml and the requests the server received. The installed flag
 * follows the disk only after a call that reconciles the two, so tests that start from an
 * installed row run conferir_disco first.
 */
#include "tavix_core/extras.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* CHAVE = "0b7c1a2e-5d4f-4e3a-9c8b-7a6f5e4d3c2b";
const std::string JOGO = "Jogo [01002B00111A2000][v0].nsp";
const std::string BASE = "01002B00111A2000";

// Hashes through a temporary file because compute_md5 takes a path, so an expected value comes
// from the same routine that hashes real files.
std::string md5_de(const std::string& bytes) {
    teste::PastaTemporaria t;
    teste::escrever_arquivo(t.caminho() / "f", bytes);
    return downloader::compute_md5(t.caminho() / "f");
}

// Builds a catalogue row whose base id, type and version are all derived from the file name: "Jogo
// Up [01002B00111A2800][v3].nsp" gives base 01002B00111A2000, type "update" and version 3. A name
// that do_arquivo does not recognise fails the calling test and yields empty id and type. The
// default origem is the one system name for which the fixture's manifest route has a listing.
db::EntradaExtra extra(const std::string& file, std::int64_t size = 100,
                       const std::optional<std::string>& md5 = std::nullopt,
                       const std::string& origem = "__dlcs_switch") {
    const auto c = extras::do_arquivo("switch", file);
    EXPECT_TRUE(c.has_value()) << file;
    return db::EntradaExtra{file, c ? c->base_tid : "", c ? c->tipo : "", extras::versao_de(file),
                            size, md5, origem};
}

// A switch console folder and a loopback link proxy that lists "dlcs/switch", gives one
// link per file and serves the files' bytes.
class Extras : public teste::InstalacaoTemporaria {
protected:
    teste::ServidorHttp srv;
    fs::path sw;
    // The route handlers take this lock before reading the answers below, and servir and link take
    // it before changing the link map.
    std::mutex m;
    json listagem = json::array();
    std::optional<json> resposta_listagem;  // replaces the listing's answer when set
    // Any value other than 200 wins over both resposta_listagem and listagem, because the manifest
    // handler tests it first.
    int status_listagem = 200;
    std::map<std::string, json> links;  // file -> getlink answer

    // The base SetUp comes first, since the console folder and the bootstrap file belong to the
    // installation it prepares. The handlers read the fixture's fields at request time, so a test
    // can change an answer after this point without registering the route again.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        proxy_client::detail::ajustes().fallback_padrao = "";
        sw = paths::system_dir("switch");
        fs::create_directories(sw);
        configurar();
        srv.rota("/manifest.php", teste::Gerador([this](const teste::PedidoRecebido& p) {
                     std::lock_guard<std::mutex> t(m);
                     // A manifest request under another name gets an error object, so a call that
                     // asks for the wrong system cannot pass by accident.
                     if (p.parametro("name") != "__dlcs_switch") return teste::json({{"error", "?"}});
                     if (status_listagem != 200) return teste::json({{"error", "falhou"}}, status_listagem);
                     if (resposta_listagem) return teste::json(*resposta_listagem);
                     return teste::json({{"system", "__dlcs_switch"}, {"games", listagem}});
                 }));
        srv.rota("/getlink.php", teste::Gerador([this](const teste::PedidoRecebido& p) {
                     std::lock_guard<std::mutex> t(m);
                     const auto it = links.find(p.parametro("file").value_or(""));
                     // A file with no registered answer gets an error inside a JSON reply, not an
                     // HTTP failure.
                     if (it == links.end()) return teste::json({{"error", "arquivo não encontrado"}});
                     return teste::json(it->second);
                 }));
        // The proxy's own stream fails by default, so a broken CDN address cannot be rescued
        // unless a test replaces this route.
        srv.rota("/download.php", teste::Rota{.status = 404});
    }

    // Points the client at this fixture's server through the bootstrap file. The address is known
    // only at run time, so the file is written for each test; one test later overwrites it to take
    // the proxy away in mid-run.
    void configurar() {
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE,
                                json{{"proxy_base", srv.base()}, {"proxy_key", CHAVE}}.dump());
    }

    // The file served at /f/<n>, with the getlink answer pointing at it.
    void servir(const std::string& file, const std::string& bytes, int n, bool com_md5 = true) {
        const std::string caminho = "/f/" + std::to_string(n);
        srv.rota(caminho, teste::Rota{.corpo = bytes});
        // "size" is fixed display text, whatever the content; "bytes" carries the real count.
        json l = {{"url", srv.url(caminho)}, {"size", "1 KB"}, {"bytes", bytes.size()}};
        if (com_md5) l["md5"] = md5_de(bytes);
        std::lock_guard<std::mutex> t(m);
        links[file] = l;
    }

    // Registers a raw getlink answer without creating a route for the file, for cases that need
    // several parts, a cut transfer or an address that fails.
    void link(const std::string& file, json resposta) {
        std::lock_guard<std::mutex> t(m);
        links[file] = std::move(resposta);
    }

    std::vector<std::string> linhas_de_log;
    // The callback captures the fixture and appends to one vector, so the lines of successive runs
    // in a test accumulate, and the options must not outlive the fixture.
    extras::OpcoesBaixar opcoes() {
        extras::OpcoesBaixar op;
        op.log = [this](const std::string& l) { linhas_de_log.push_back(l); };
        return op;
    }
    // Returns true when some collected line contains trecho, so EXPECT_TRUE on it asserts that the
    // message was logged.
    bool no_log(const std::string& trecho) const {
        for (const auto& l : linhas_de_log) {
            if (l.find(trecho) != std::string::npos) return true;
        }
        return false;
    }
};

}  // namespace

// ---- classification ----

TEST(ExtrasClassificacao, TitleIdDoNome) {
    using O = std::optional<std::string>;
    // An id counts only when a bracket pair holds exactly 16 hexadecimal digits and nothing else.
    // Letters come back in upper case, which lets ids from differently written names be compared
    // as plain strings, and a bracket group that is not an id is passed over.
    EXPECT_EQ(extras::title_id_de(JOGO), O(BASE));
    EXPECT_EQ(extras::title_id_de("x [01002b00111a2800][v1].nsp"), O("01002B00111A2800"));
    EXPECT_EQ(extras::title_id_de("[nome][01002B00111A3001]"), O("01002B00111A3001"));
    EXPECT_EQ(extras::title_id_de("x [01002B00111A200].nsp"), std::nullopt);    // 15 digits
    EXPECT_EQ(extras::title_id_de("x [01002B00111A20000].nsp"), std::nullopt);  // 17 digits
    EXPECT_EQ(extras::title_id_de("x 01002B00111A2000.nsp"), std::nullopt);
    EXPECT_EQ(extras::title_id_de("x [01002B00111A200G].nsp"), std::nullopt);

    // The low 13 bits decide the type and clearing them gives the base. 0x2800 leaves 0x800, an
    // update of 0x2000; 0x3001 leaves 0x1001, a DLC of 0x2000. DLC runs from 0x1001 to 0x1FFF, so
    // 0x1000 itself, 0x801 and 0x001 are none of the known types. The "0x00..." row has 16
    // characters but must not be read as a number with a hex prefix.
    struct {
        const char* tid;
        std::optional<extras::Classe> classe;
    } casos[] = {
        {"01002B00111A2000", std::nullopt},  // base game
        {"01002B00111A2800", extras::Classe{"update", BASE}},
        {"01002b00111a2800", extras::Classe{"update", BASE}},
        {"01002B00111A3001", extras::Classe{"dlc", BASE}},
        {"01002B00111A3004", extras::Classe{"dlc", BASE}},
        {"01002B00111A3FFF", extras::Classe{"dlc", BASE}},
        {"01002B00111A3000", std::nullopt},  // low bits exactly 0x1000
        {"01002B00111A2001", std::nullopt},
        {"01002B00111A2801", std::nullopt},
        {"0000000000000800", extras::Classe{"update", "0000000000000000"}},
        {"", std::nullopt},
        {"01002B00111A28", std::nullopt},
        {"0x002B00111A2800", std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(extras::classificar(c.tid), c.classe) << c.tid;
}

TEST(ExtrasClassificacao, ArquivosDoSwitchEDeOutrosSistemas) {
    EXPECT_EQ(extras::do_arquivo("switch", "Jogo [01002B00111A2800][v327680].nsp"),
              (extras::Classe{"update", BASE}));
    // The system name is compared without regard to case, and both slash styles separate path
    // components.
    EXPECT_EQ(extras::do_arquivo("SWITCH", "a/b\\Jogo DLC [01002B00111A3001].nsp"),
              (extras::Classe{"dlc", BASE}));
    // Only the last path component counts.
    EXPECT_FALSE(extras::do_arquivo("switch", "[01002B00111A2800]/Jogo.nsp").has_value());
    EXPECT_FALSE(extras::e_extra("switch", JOGO));
    EXPECT_FALSE(extras::e_extra("switch", "x [01002B00111A3000].nsp"));
    EXPECT_FALSE(extras::e_extra("psx", "x [01002B00111A2800].nsp"));

    // Only an id that is itself a base id is returned. An update's name gives nothing rather than
    // its game's id, so the per-game functions must be given the game's file, not an extra's.
    EXPECT_EQ(extras::base_tid_do_jogo("switch", JOGO), BASE);
    EXPECT_EQ(extras::base_tid_do_jogo("switch", "x [01002b00111a2000].xci"), BASE);
    for (const char* n : {"x [01002B00111A3000].nsp", "x [01002B00111A2001].nsp",
                          "x [01002B00111A2800].nsp", "Jogo sem id.nsp"}) {
        EXPECT_FALSE(extras::base_tid_do_jogo("switch", n).has_value()) << n;
    }
    EXPECT_FALSE(extras::base_tid_do_jogo("psx", JOGO).has_value());
}

TEST(ExtrasClassificacao, NumeroDeVersaoEVersaoLegivel) {
    // The number comes from a bracketed tag made of v and digits alone, in either case. Tags such
    // as [v] and [v1a] are skipped and the search goes on to [v3]; the readable 1.3.0 plays no
    // part.
    EXPECT_EQ(extras::versao_de("Game (1.3.0) [01002B00111A2800][v327680].nsp"), 327680);
    EXPECT_EQ(extras::versao_de("a [V12].nsp"), 12);
    EXPECT_EQ(extras::versao_de("a [v][v1a] [v3].nsp"), 3);
    EXPECT_EQ(extras::versao_de("a v3.nsp"), std::nullopt);

    struct {
        const char *nome, *versao;
    } casos[] = {
        {"Game (1.3.0) [01002B00111A2800][v327680].nsp", "1.3.0"},
        {"Game v1.2 [01002B00111A2800].nsp", "1.2"},
        {"Game (V2.0.1).nsp", "2.0.1"},
        {"Game 10.20.nsp", "10.20"},
        {"Game [1.2.3] [01002B00111A2800].nsp", ""},  // inside brackets: not shown
        {"Game 1.2.3.4.nsp", ""},
        {"Game_1.2.nsp", ""},
        {"Game x1.2.nsp", ""},
        {"Game 1234.1.nsp", ""},
        {"Game 1.nsp", ""},
        {"Game 1.0 e 2.0.nsp", "1.0"},
        {"Jogo Fácil1.2.nsp", ""},
    };
    for (const auto& c : casos) EXPECT_EQ(extras::versao_legivel(c.nome), c.versao) << c.nome;
}

TEST(ExtrasClassificacao, SepararListagem) {
    const json entradas = json::array({
        {{"file", JOGO}, {"size", 10}},
        {{"file", "Jogo [01002B00111A2800][v65536].nsp"}, {"size", 20}, {"md5", "ab"}},
        {{"file", "Jogo DLC [01002B00111A3001].nsp"}, {"size", 30}},
        {{"file", "Estranho [01002B00111A3000].nsp"}, {"size", 40}},
    });
    // Both halves keep the order of the listing. The entry with id 01002B00111A3000 has no known
    // type, so it stays among the games instead of being lost. Versions come from the file name,
    // size and md5 from the entry, and origem is the system itself unless the third argument names
    // another.
    auto s = extras::separar("switch", entradas);
    ASSERT_EQ(s.jogos.size(), 2u);
    EXPECT_EQ(s.jogos[0]["file"], JOGO);
    EXPECT_EQ(s.jogos[1]["file"], "Estranho [01002B00111A3000].nsp");
    ASSERT_EQ(s.extras.size(), 2u);
    EXPECT_EQ(s.extras[0].tipo, "update");
    EXPECT_EQ(s.extras[0].base_tid, BASE);
    EXPECT_EQ(s.extras[0].versao, 65536);
    EXPECT_EQ(s.extras[0].size, 20);
    EXPECT_EQ(s.extras[0].md5, "ab");
    EXPECT_EQ(s.extras[0].origem, "switch");
    EXPECT_EQ(s.extras[1].tipo, "dlc");
    EXPECT_FALSE(s.extras[1].md5.has_value());
    EXPECT_EQ(extras::separar("switch", entradas, std::string("__dlcs_switch")).extras[1].origem,
              "__dlcs_switch");

    // Outside the Switch the entries come back untouched, even those whose names carry an extra's
    // id.
    auto p = extras::separar("psx", entradas);
    EXPECT_EQ(p.jogos, entradas);
    EXPECT_TRUE(p.extras.empty());
}

// ---- one game's extras on the disk ----

TEST_F(Extras, FaltandoConsideraVersaoMaiorEDlcComOutroNome) {
    db::replace_extras("switch", {extra("Jogo Up [01002B00111A2800][v1].nsp", 10),
                                  extra("Jogo Up [01002B00111A2800][v3].nsp", 30),
                                  extra("Jogo A [01002B00111A3001].nsp", 5),
                                  extra("Jogo B [01002B00111A3002].nsp", 7),
                                  extra("Outro Up [0100AAAA00002800][v9].nsp", 1000)});
    // On disk: the version-3 update under another name, DLC B under its own name, and a
    // fake ROM under DLC A's name (a fake ROM is not the extra).
    teste::escrever_arquivo(sw / "renomeado [01002B00111A2800][v3].nsp", std::string(300, 'u'));
    teste::escrever_arquivo(sw / "Jogo B [01002B00111A3002].nsp", std::string(70, 'b'));
    fakeroms::create_fake_rom(sw / "Jogo A [01002B00111A3001].nsp");

    // Of the two updates only v3 is wanted, because an update replaces the earlier ones while each
    // DLC stands on its own. The row with the 0100AAAA00002800 id belongs to another base and is
    // left out.
    const auto desejados = extras::desejados("switch", BASE);
    ASSERT_EQ(desejados.size(), 3u);  // newest update, then the DLC in file order
    EXPECT_EQ(desejados[0].file, "Jogo Up [01002B00111A2800][v3].nsp");
    EXPECT_EQ(desejados[1].file, "Jogo A [01002B00111A3001].nsp");

    // The renamed file satisfies the update because its id and version match, whatever its name.
    // DLC B is present, and the fake ROM does not satisfy DLC A, which leaves one missing file.
    const auto falta = extras::faltando("switch", JOGO);
    ASSERT_EQ(falta.size(), 1u);
    EXPECT_EQ(falta[0].file, "Jogo A [01002B00111A3001].nsp");
    // Catalogue size counts the wanted files only: 30 for v3, 5 and 7 for the DLC. The 10 of the
    // superseded v1 is not added.
    EXPECT_EQ(extras::tamanho_catalogo("switch", JOGO), 30 + 5 + 7);
    EXPECT_EQ(extras::tamanho_faltando("switch", JOGO), 5);
    // Disk size uses the real files, 300 + 70, not the sizes in the table, and the fake ROM adds
    // nothing.
    EXPECT_EQ(extras::tamanho_no_disco("switch", JOGO), 370);
    EXPECT_TRUE(extras::faltando("switch", "Sem id.nsp").empty());
    EXPECT_TRUE(extras::faltando("psx", JOGO).empty());

    // The table follows the disk.
    EXPECT_EQ(extras::conferir_disco("switch"), 1);
    // The installed flag is stricter than faltando: it needs a real file under the row's exact
    // name. The renamed update therefore marks no row, although it is not reported as missing, and
    // DLC B is the only row installed.
    const auto linhas = db::extras_do_jogo("switch", BASE);
    for (const auto& l : linhas) {
        EXPECT_EQ(l.installed, l.file == "Jogo B [01002B00111A3002].nsp") << l.file;
        if (l.installed) {
            EXPECT_EQ(l.disk_size, 70);
        }
    }

    // The installed-games page shows a Switch game's size with its extras.
    db::Jogo j;
    j.system = "switch";
    j.file = "outro nome.nsp";
    j.disk_size = 1000;
    j.real_path = (sw / JOGO).string();
    db::Jogo p;
    p.system = "psx";
    p.file = JOGO;
    p.disk_size = 5;
    // The Switch game's file field has no id, so the id must come from real_path: 1000 + 370 =
    // 1370. The psx game keeps its 5 even though its file name holds a Switch id.
    const auto com = extras::com_extras_no_tamanho({j, p});
    EXPECT_EQ(std::get<std::int64_t>(com[0].at("disk_size")), 1370);
    EXPECT_EQ(std::get<std::int64_t>(com[1].at("disk_size")), 5);
}

TEST_F(Extras, TextosDeProgresso) {
    db::Extra u;
    u.tipo = "update";
    u.file = "Jogo (1.3.0) [01002B00111A2800][v327680].nsp";
    // The text shows the readable version from the name. The bracketed number is never used as a
    // substitute: without a readable version the sentence changes to a general one.
    EXPECT_EQ(extras::texto_do_extra(u, 0, 2), "Baixando atualização 1.3.0...");
    u.file = "Jogo [01002B00111A2800][v327680].nsp";
    EXPECT_EQ(extras::texto_do_extra(u, 0, 2), "Baixando a atualização do jogo...");
    db::Extra d;
    d.tipo = "dlc";
    d.file = "Jogo [01002B00111A3001].nsp";
    // The position is already counted from one, so 2 of 3 is printed as given. For an update the
    // two numbers do not appear.
    EXPECT_EQ(extras::texto_do_extra(d, 2, 3), "Baixando DLC 2 de 3...");
}

TEST_F(Extras, ApagarDoJogoLiberaOsBytesEDesmarcaAsLinhas) {
    // Only the DLC has a row. The .xci update below is unknown to the table, which shows that
    // deletion goes by what is in the folder and not by the catalogue.
    db::replace_extras("switch", {extra("Jogo A [01002B00111A3001].nsp")});
    teste::escrever_arquivo(sw / "Jogo A [01002B00111A3001].nsp", std::string(40, 'a'));
    teste::escrever_arquivo(sw / "x [01002B00111A2800][v2].xci", std::string(60, 'u'));
    teste::escrever_arquivo(sw / "y [01002B00111A2800][v2].txt", std::string(60, 't'));  // not an extension of extras
    fakeroms::create_fake_rom(sw / "z [01002B00111A3002].nsp");
    extras::conferir_disco("switch");
    ASSERT_TRUE(db::extras_do_jogo("switch", BASE)[0].installed);

    // 40 + 60 bytes are freed. The .txt has a matching id but not an extra's extension, and the
    // fake ROM is not an installed extra, so both stay.
    EXPECT_EQ(extras::apagar_do_jogo("switch", JOGO), 100);
    EXPECT_FALSE(fs::exists(sw / "Jogo A [01002B00111A3001].nsp"));
    EXPECT_TRUE(fs::exists(sw / "y [01002B00111A2800][v2].txt"));
    EXPECT_TRUE(fs::exists(sw / "z [01002B00111A3002].nsp"));
    EXPECT_FALSE(db::extras_do_jogo("switch", BASE)[0].installed);
    // Without a base id there is nothing to match files against, so nothing is deleted.
    EXPECT_EQ(extras::apagar_do_jogo("switch", "sem id.nsp"), 0);
}

// ---- gamelist ----

TEST_F(Extras, SemGamelistCriaUmComAEntradaOcultaDoExtra) {
    const std::string nome = "Jogo A [01002B00111A3001].nsp";
    db::replace_extras("switch", {extra(nome), extra("So Na Tabela [01002B00111A3002].nsp")});
    teste::escrever_arquivo(sw / nome, std::string(40, 'a'));

    // One entry is made, for the file on the disk. The row that exists only in the table gets
    // none, since there is no file to hide.
    EXPECT_EQ(extras::esconder_conhecidos("switch"), 1);
    const fs::path gl = sw / "gamelist.xml";
    auto lista = gamelist::ler(gl);
    ASSERT_TRUE(lista.ok());
    std::vector<pugi::xml_node> entradas;
    for (auto g : lista.raiz().children("game")) entradas.push_back(g);
    ASSERT_EQ(entradas.size(), 1u);
    EXPECT_EQ(gamelist::texto_do_filho(entradas[0], "path"), "./" + nome);
    EXPECT_EQ(gamelist::texto_do_filho(entradas[0], "name"), "Jogo A [01002B00111A3001]");
    EXPECT_TRUE(gamelist::oculta(entradas[0]));

    // Everything known is already hidden: nothing is written again.
    const std::string antes = teste::ler_arquivo(gl);
    // The write time is taken as well as the content, because a rewrite with identical bytes would
    // pass a comparison of content alone.
    const auto quando = fs::last_write_time(gl);
    EXPECT_EQ(extras::esconder_conhecidos("switch"), 0);
    EXPECT_EQ(teste::ler_arquivo(gl), antes);
    EXPECT_EQ(fs::last_write_time(gl), quando);

    // Names come back in lower case, so callers must fold a name before looking it up. Rows with
    // no file on the disk are included.
    EXPECT_EQ(extras::nomes_conhecidos("switch"),
              (std::set<std::string>{"jogo a [01002b00111a3001].nsp", "so na tabela [01002b00111a3002].nsp"}));
    EXPECT_EQ(extras::esconder_conhecidos("psx"), 0);
    EXPECT_FALSE(fs::exists(paths::system_dir("psx") / "gamelist.xml"));
}

TEST_F(Extras, EsconderEntradasExistentes) {
    const fs::path gl = sw / "gamelist.xml";
    teste::escrever_arquivo(gl,
                            "<?xml version=\"1.0\"?>\n<gameList>\n"
                            "\t<game><path>.\\sub\\Up [01002B00111A2800][v1].nsp</path><name>Up</name></game>\n"
                            "\t<game><path>./DLC [01002B00111A3001].NSP</path><hidden>false</hidden></game>\n"
                            "\t<game><path>./Jogo.nsp</path><name>Jogo</name><playcount>3</playcount></game>\n"
                            "</gameList>\n");
    // so_esconder never creates; repeats and empty names are dropped.
    EXPECT_EQ(extras::esconder_no_gamelist("switch", {}, {"up [01002b00111a2800][v1].nsp", "",
                                                          "DLC [01002B00111A3001].nsp",
                                                          "DLC [01002B00111A3001].nsp", "Novo.nsp"}),
              2);
    auto lista = gamelist::ler(gl);
    ASSERT_TRUE(lista.ok());
    // Counting the entries proves that none was added or dropped, while the game's own entry must
    // stay visible with its other fields intact.
    int n = 0;
    for (auto g : lista.raiz().children("game")) {
        ++n;
        const bool jogo = gamelist::caminho_da_entrada(g) == "./Jogo.nsp";
        EXPECT_EQ(gamelist::oculta(g), !jogo) << gamelist::caminho_da_entrada(g);
        if (jogo) {
            EXPECT_EQ(gamelist::texto_do_filho(g, "playcount"), "3");
        }
    }
    EXPECT_EQ(n, 3);
    // Changing an existing gamelist leaves a copy beside it.
    EXPECT_TRUE(fs::exists(sw / "gamelist.xml.tavix-bak"));

    // A gamelist that does not parse is left as it is.
    teste::escrever_arquivo(gl, "<gameList><game>");
    // The name is in the creating list and would normally get an entry. Returning 0 with the bytes
    // unchanged shows that a damaged file is not replaced by a fresh one, which would lose the
    // user's data.
    EXPECT_EQ(extras::esconder_no_gamelist("switch", {"X [01002B00111A3001].nsp"}), 0);
    EXPECT_EQ(teste::ler_arquivo(gl), "<gameList><game>");
}

// ---- download run ----

TEST_F(Extras, BaixarTrocaFakeGuardaUmaAtualizacaoEEscondeTudo) {
    const std::string up4 = "Jogo (1.0.4) [01002B00111A2800][v4].nsp";
    const std::string up2 = "Jogo [01002B00111A2800][v2].nsp";
    const std::string dlc = "Jogo DLC [01002B00111A3001].nsp";
    const std::string bytes_up = std::string(2000, 'U');
    const std::string bytes_dlc = std::string(900, 'D');
    // The DLC row has a different origem from the updates, so that the request check further down
    // can tell which system each link was asked under.
    db::replace_extras("switch", {extra(up2, 50), extra(up4, static_cast<std::int64_t>(bytes_up.size())),
                                  extra(dlc, 900, std::nullopt, "switch")});
    teste::escrever_arquivo(sw / up2, std::string(50, 'o'));
    extras::conferir_disco("switch");
    // The placeholder has the DLC's exact name. The run must treat it as absent and end with the
    // real bytes in its place.
    fakeroms::create_fake_rom(sw / dlc);
    servir(up4, bytes_up, 1);
    servir(dlc, bytes_dlc, 2);

    std::vector<std::string> avisos;
    std::int64_t ultimo = 0;
    auto op = opcoes();
    op.aviso = [&](const std::string& t) { avisos.push_back(t); };
    // This counts the progress calls that report some bytes; it does not keep the last value, so
    // the check only needs one such call.
    op.progresso = [&](std::int64_t feito, std::int64_t, double) { ultimo += feito > 0 ? 1 : 0; };
    const auto r = extras::baixar("switch", JOGO, op);

    // The update is fetched before the DLC, and the superseded v2 is reported as deleted, not as a
    // failure.
    EXPECT_EQ(r.baixados, (std::vector<std::string>{up4, dlc}));
    EXPECT_TRUE(r.falhas.empty());
    EXPECT_EQ(r.apagados, std::vector<std::string>{up2});
    // The DLC counter leaves the update out: two files are fetched, yet the DLC is 1 of 1.
    EXPECT_EQ(avisos, (std::vector<std::string>{"Baixando atualização 1.0.4...", "Baixando DLC 1 de 1..."}));
    EXPECT_GT(ultimo, 0);
    EXPECT_EQ(teste::ler_arquivo(sw / up4), bytes_up);
    EXPECT_EQ(teste::ler_arquivo(sw / dlc), bytes_dlc);
    EXPECT_FALSE(fs::exists(sw / up2));
    EXPECT_TRUE(no_log("extra baixado switch/" + up4));
    EXPECT_TRUE(no_log("atualização antiga apagada switch/" + up2));

    // The link of each extra was asked under its own storage system.
    const auto pedidos = srv.pedidos("/getlink.php");
    ASSERT_EQ(pedidos.size(), 2u);
    EXPECT_EQ(pedidos[0].parametro("system"), "__dlcs_switch");
    EXPECT_EQ(pedidos[1].parametro("system"), "switch");

    // The table is brought into line by the run itself, with no separate conferir_disco: the
    // deleted v2 loses its flag and the new files get their real sizes.
    for (const auto& l : db::extras_do_jogo("switch", BASE)) {
        if (l.file == up2) {
            EXPECT_FALSE(l.installed);
        } else {
            EXPECT_TRUE(l.installed) << l.file;
            EXPECT_EQ(l.disk_size, static_cast<std::int64_t>(l.file == up4 ? 2000 : 900));
        }
    }
    // A finished transfer leaves no download job behind.
    EXPECT_FALSE(db::get_download("switch", up4).has_value());
    // Both extras now on the disk have hidden entries in a new gamelist.
    auto lista = gamelist::ler(sw / "gamelist.xml");
    ASSERT_TRUE(lista.ok());
    int ocultas = 0;
    for (auto g : lista.raiz().children("game")) ocultas += gamelist::oculta(g) ? 1 : 0;
    EXPECT_EQ(ocultas, 2);

    // Nothing missing: no request, the tidying still runs.
    srv.limpar_pedidos();
    const auto r2 = extras::baixar("switch", JOGO, opcoes());
    EXPECT_TRUE(r2.baixados.empty());
    EXPECT_EQ(srv.pedidos("/getlink.php").size(), 0u);
}

TEST_F(Extras, AtualizacoesComMesmaVersaoFicaADeNomeMaior) {
    // Only A is in the catalogue, and v4 is already on the disk, so nothing has to be downloaded
    // and the run goes straight to tidying.
    db::replace_extras("switch", {extra("A [01002B00111A2800][v4].nsp")});
    teste::escrever_arquivo(sw / "A [01002B00111A2800][v4].nsp", std::string(40, 'a'));
    teste::escrever_arquivo(sw / "B [01002B00111A2800][v4].nsp", std::string(40, 'b'));
    // A translation of this title is applied: the update change asks for it to be
    // adjusted; with no package for the new version it stays, marked with the warning.
    teste::escrever_arquivo(paths::DATA_DIR / "traducoes_aplicadas.json",
                            json{{"t1", {{"title_id", "01002B00111A2000"}}}}.dump());
    srv.rota("/traducoes.php",
             teste::json({{"traducoes", json::array({json{{"id", "t1"}, {"title_id", "01002B00111A2000"}}})}}));
    const auto r = extras::baixar("switch", JOGO, opcoes());
    // Equal versions are settled by name: B sorts after A, so B stays. Being the catalogued file
    // does not protect A, whose row then loses its installed flag.
    EXPECT_EQ(r.apagados, std::vector<std::string>{"A [01002B00111A2800][v4].nsp"});
    EXPECT_TRUE(fs::exists(sw / "B [01002B00111A2800][v4].nsp"));
    EXPECT_TRUE(no_log("tradução ajustada à versão nova do jogo: t1: sem pacote para a versão nova, mantida a ?"));
    EXPECT_FALSE(db::extras_do_sistema("switch")[0].installed);
    auto lista = gamelist::ler(sw / "gamelist.xml");
    ASSERT_TRUE(lista.ok());
    // The gamelist is written after the deletion has been settled, so its first entry is for the
    // surviving file.
    EXPECT_EQ(gamelist::caminho_da_entrada(lista.raiz().child("game")), "./B [01002B00111A2800][v4].nsp");
}

TEST_F(Extras, TransferenciaCortadaDeixaJobSuspensoERetomaDepois) {
    const std::string dlc = "Jogo DLC [01002B00111A3001].nsp";
    const std::string bytes = teste::corpo_sintetico(0, 5000);
    db::replace_extras("switch", {extra(dlc, 5000, md5_de(bytes))});
    // The route answers in turn: the first request is cut after 1200 of the 5000 bytes, the next
    // gets the whole body. The md5 is given in the row only, not in the link answer.
    srv.rota("/f/1", std::vector<teste::Rota>{teste::Rota{.corpo = bytes, .cortar_apos = 1200},
                                              teste::Rota{.corpo = bytes}});
    link(dlc, {{"url", srv.url("/f/1")}, {"bytes", 5000}});

    const auto r = extras::baixar("switch", JOGO, opcoes());
    EXPECT_EQ(r.falhas, std::vector<std::string>{dlc});
    // The job stores the final temporary path, while the received bytes lie beside it with ".part"
    // added. Both must survive the failed run, because the next one needs them to resume, and the
    // console folder must not show a half file.
    const fs::path temporario = paths::temp_dir("switch") / dlc;
    const auto job = db::get_download("switch", dlc);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->state, db::STATE_SUSPENDED);
    EXPECT_EQ(job->temp_path, temporario.string());
    EXPECT_EQ(fs::file_size(temporario.string() + ".part"), 1200u);
    EXPECT_FALSE(fs::exists(sw / dlc));

    // The next run resumes from the partial file and closes the job.
    const auto r2 = extras::baixar("switch", JOGO, opcoes());
    EXPECT_EQ(r2.baixados, std::vector<std::string>{dlc});
    // Bytes 0 to 1199 are already held, so the request starts at 1200. Comparing the whole file
    // afterwards shows that the two pieces were joined without a gap or overlap.
    EXPECT_EQ(srv.pedidos("/f/1").back().cabecalho("Range"), "bytes=1200-");
    EXPECT_EQ(teste::ler_arquivo(sw / dlc), bytes);
    EXPECT_FALSE(db::get_download("switch", dlc).has_value());
}

TEST_F(Extras, FalhasDeUmExtraNaoParamOsOutros) {
    // The five names sort in the order they are processed, with "../../Fora" first because a dot
    // comes before the letters. Each of the first three declared names fails or recovers in its
    // own way, and the good file comes last among the letters to show that the run goes on after
    // the failures.
    const std::string partes = "A Partes [01002B00111A3001].nsp";
    const std::string defeito = "B Defeito [01002B00111A3002].nsp";
    const std::string pelo_stream = "C Stream [01002B00111A3003].nsp";
    const std::string bom = "D Bom [01002B00111A3004].nsp";
    const std::string fora = "../../Fora [01002B00111A3005].nsp";
    // The expected md5 of 32 "f" characters cannot match the 100 bytes of "x" served below, which
    // forces the hash failure.
    db::replace_extras("switch", {extra(partes), extra(defeito, 100, std::string(32, 'f')),
                                  extra(pelo_stream, 64), extra(bom), extra(fora)});
    // Several addresses joined by a bar in "urls" mark a file split into parts, which is refused
    // for an extra.
    link(partes, {{"urls", srv.url("/f/a") + "|" + srv.url("/f/b")}});
    srv.rota("/f/d", teste::Rota{.corpo = std::string(100, 'x')});
    link(defeito, {{"url", srv.url("/f/d")}});
    // The CDN address fails; the proxy's stream has the file.
    link(pelo_stream, {{"url", srv.url("/sumiu")}});
    // Replaces the 404 from SetUp with a stream that has this one file, so only it can recover
    // from its broken CDN address.
    srv.rota("/download.php", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 if (p.parametro("file") == pelo_stream) return teste::Rota{.corpo = std::string(64, 's')};
                 return teste::Rota{.status = 404};
             }));
    servir(bom, std::string(80, 'b'), 9);

    const auto r = extras::baixar("switch", JOGO, opcoes());
    EXPECT_EQ(r.baixados, (std::vector<std::string>{pelo_stream, bom}));
    // Failures are listed in processing order, separately from the successes, and none of them
    // throws out of baixar.
    EXPECT_EQ(r.falhas, (std::vector<std::string>{fora, partes, defeito}));
    EXPECT_TRUE(no_log("extra switch/" + partes + " não baixou: extra em várias partes não é suportado"));
    EXPECT_TRUE(no_log("extra switch/" + defeito + " não baixou: o arquivo chegou com defeito (hash não confere)"));
    // A file that fails its hash is removed from the temporary folder, unlike a cut transfer,
    // because resuming from bad bytes could never give a good file.
    EXPECT_FALSE(fs::exists(paths::temp_dir("switch") / defeito));
    EXPECT_FALSE(fs::exists(sw / defeito));
    EXPECT_EQ(teste::ler_arquivo(sw / pelo_stream), std::string(64, 's'));
    // A server name that would leave the folder is refused before anything is asked.
    EXPECT_FALSE(fs::exists(sw.parent_path().parent_path() / "Fora [01002B00111A3005].nsp"));
    for (const auto& p : srv.pedidos("/getlink.php")) EXPECT_NE(p.parametro("file"), fora);
}

TEST_F(Extras, SemEnderecoDeStreamFicaOErroDaCdn) {
    const std::string dlc = "Jogo DLC [01002B00111A3001].nsp";
    db::replace_extras("switch", {extra(dlc)});
    link(dlc, {{"url", srv.url("/f/1")}});
    // The injected function takes the place of the CDN transfer. It runs after the link has been
    // obtained, which is the moment needed to remove the proxy configuration between the two
    // steps.
    auto op = opcoes();
    op.cdn = [&](const std::string&, const fs::path&, const downloader::Evento*, const downloader::Evento*,
                 const downloader::ProgressCb&, std::int64_t) -> fs::path {
        // The proxy loses its configuration: no stream address can be made any more.
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE, "{}");
        throw downloader::DownloadError("HTTP Error 503: Service Unavailable", 503);
    };
    const auto r = extras::baixar("switch", JOGO, op);
    EXPECT_EQ(r.falhas, std::vector<std::string>{dlc});
    // The log must carry the original 503, not the later failure to build a stream address, since
    // the first error tells the user what went wrong.
    EXPECT_TRUE(no_log("não baixou: HTTP Error 503: Service Unavailable"));
    EXPECT_EQ(srv.contar("/download.php"), 0u);
}

TEST_F(Extras, CancelarEscapa) {
    db::replace_extras("switch", {extra("Jogo DLC [01002B00111A3001].nsp")});
    downloader::Evento cancel;
    cancel.set();
    auto op = opcoes();
    op.cancel = &cancel;
    // Cancellation is not recorded as one file's failure. It leaves baixar as an exception, so a
    // caller that passes a cancel event must be ready to catch it.
    EXPECT_THROW(extras::baixar("switch", JOGO, op), downloader::DownloadCancelled);
    // With no base id there is no work to do, so the same set event does not raise anything.
    EXPECT_TRUE(extras::baixar("switch", "sem id.nsp", op).baixados.empty());
}

// ---- catalogue side ----

TEST_F(Extras, AtualizarCatalogoJuntaOsDoisLados) {
    const std::string mesmo = "Jogo DLC [01002B00111A3001].nsp";
    // The rows cover three fates: one known only from the console's side, one that the server
    // lists as well, and one from the server's side that is no longer listed.
    db::replace_extras("switch", {extra("Console Up [01002B00111A2800][v1].nsp", 10, std::nullopt, "switch"),
                                  extra(mesmo, 11, std::nullopt, "switch"),
                                  extra("Velho [01002B00111A3009].nsp", 12)});
    listagem = json::array({{{"file", mesmo}, {"size", 99}, {"md5", "cd"}},
                            {{"file", "Novo [01002B00111A3002].nsp"}, {"size", 5}},
                            {{"file", "Nao e extra.nsp"}, {"size", 1}}});
    teste::escrever_arquivo(sw / mesmo, std::string(99, 'x'));

    // Console Up is kept, the shared name and Novo come from the listing, Velho leaves and the
    // entry that is not an extra is dropped, which makes 3. For the shared name the server's side
    // wins, so the size is 99 and not 11.
    EXPECT_EQ(extras::atualizar_catalogo("switch"), 3);
    std::map<std::string, db::Extra> linhas;
    for (const auto& e : db::extras_do_sistema("switch")) linhas[e.file] = e;
    ASSERT_EQ(linhas.size(), 3u);
    EXPECT_EQ(linhas[mesmo].origem, "__dlcs_switch");
    EXPECT_EQ(linhas[mesmo].size, 99);
    // Replacing the rows must not lose what is on the disk, so the flag is worked out again within
    // the refresh.
    EXPECT_TRUE(linhas[mesmo].installed);
    EXPECT_EQ(linhas["Console Up [01002B00111A2800][v1].nsp"].origem, "switch");
    EXPECT_TRUE(linhas.count("Novo [01002B00111A3002].nsp"));
    EXPECT_FALSE(linhas.count("Velho [01002B00111A3009].nsp"));
    // The stamp is an integer of Unix seconds, and talvez_atualizar_catalogo reads the same
    // setting. The margin of 5 allows for time passing during the test.
    const auto carimbo = db::get_setting("extras_listados:switch");
    ASSERT_TRUE(carimbo.is_number_integer());
    EXPECT_NEAR(static_cast<double>(carimbo.get<std::int64_t>()),
                static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_EQ(extras::atualizar_catalogo("psx"), std::nullopt);
}

TEST_F(Extras, ListagemSemPastaOuComFalhaDeRede) {
    db::replace_extras("switch", {extra("Console [01002B00111A3001].nsp", 1, std::nullopt, "switch"),
                                  extra("Dlcs [01002B00111A3002].nsp", 1)});
    // The network fails: the dlcs-side rows stay and no stamp is written.
    status_listagem = 500;
    // No value means that the listing is unknown, so both rows are kept and the missing stamp lets
    // the next check try again.
    EXPECT_EQ(extras::listar_do_servidor("switch"), std::nullopt);
    EXPECT_EQ(extras::atualizar_catalogo("switch"), 2);
    EXPECT_TRUE(db::get_setting("extras_listados:switch").is_null());
    // The storage has no such folder: the dlcs-side rows leave and the stamp is written.
    status_listagem = 200;
    resposta_listagem = json{{"error", "system_not_found"}};
    // An empty array means the opposite of no value: the server answered and has nothing. The row
    // with the dlcs-side origem is therefore removed, and 2 rows become 1.
    EXPECT_EQ(extras::listar_do_servidor("switch"), json::array());
    EXPECT_EQ(extras::atualizar_catalogo("switch"), 1);
    EXPECT_EQ(db::extras_do_sistema("switch")[0].file, "Console [01002B00111A3001].nsp");
    EXPECT_FALSE(db::get_setting("extras_listados:switch").is_null());
}

TEST_F(Extras, ListaDeNovoSoDepoisDeSeisHoras) {
    const auto agora = static_cast<std::int64_t>(std::time(nullptr));
    // An age of 100 seconds is well inside the limit, so no request may be made.
    db::set_setting("extras_listados:switch", agora - 100);
    extras::talvez_atualizar_catalogo("switch");
    db::set_setting("extras_listados:switch", agora + 100000);  // in the future: fresh
    extras::talvez_atualizar_catalogo("switch");
    EXPECT_EQ(srv.contar("/manifest.php"), 0u);
    // 6 * 3600 = 21600, so an age of exactly six hours already counts as stale.
    db::set_setting("extras_listados:switch", agora - 21600);
    extras::talvez_atualizar_catalogo("switch");
    EXPECT_EQ(srv.contar("/manifest.php"), 1u);
    // The previous call was a successful listing and renewed the stamp, so it is spoiled again
    // here. A value that is not a number is treated like a missing one and leads to a new listing.
    db::set_setting("extras_listados:switch", "não é número");
    extras::talvez_atualizar_catalogo("switch");
    EXPECT_EQ(srv.contar("/manifest.php"), 2u);
    extras::talvez_atualizar_catalogo("psx");
    EXPECT_EQ(srv.contar("/manifest.php"), 2u);
}

TEST_F(Extras, MigraExtrasGuardadosComoJogosEApagaOConsoleFantasma) {
    // This console holds only a fake ROM and an empty temporary tree, so the migration may remove
    // its folder, its games and its system row.
    const fs::path dlcs = paths::system_dir("dlcs");
    db::replace_games("dlcs", {{"Algo [01002B00111A3001].nsp", std::nullopt, 1, false, std::nullopt}});
    db::upsert_system("dlcs", 1);
    fakeroms::create_fake_rom(dlcs / "Algo [01002B00111A3001].nsp");
    fs::create_directories(dlcs / "temp" / "x");

    const std::string up = "Jogo [01002B00111A2800][v7].nsp";
    const std::string dlc = "Jogo DLC [01002B00111A3001].nsp";
    // The game and its two extras are all stored as games. The update has only a fake ROM and the
    // DLC a real file, which lets the checks below tell the two treatments apart.
    db::replace_games("switch", {{JOGO, std::nullopt, 1000, false, std::nullopt},
                                 {up, std::nullopt, 70, false, std::string("aa")},
                                 {dlc, std::nullopt, 30, false, std::nullopt}});
    db::upsert_system("switch", 3);
    fakeroms::create_fake_rom(sw / JOGO);
    fakeroms::create_fake_rom(sw / up);
    teste::escrever_arquivo(sw / dlc, std::string(30, 'd'));

    // The two extras under "switch" are counted as moved; the row from the "dlcs" console is not.
    // The game count of the system drops from 3 to 1 accordingly.
    EXPECT_EQ(extras::migrar_do_catalogo(), 2);
    EXPECT_FALSE(fs::exists(dlcs));
    EXPECT_TRUE(db::games_for_system("dlcs").empty());
    for (const auto& s : db::all_systems()) {
        EXPECT_NE(s.name, "dlcs");
        if (s.name == "switch") {
            EXPECT_EQ(s.game_count, 1);
        }
    }
    const auto jogos = db::games_for_system("switch");
    ASSERT_EQ(jogos.size(), 1u);
    EXPECT_EQ(jogos[0].file, JOGO);
    EXPECT_TRUE(fakeroms::is_fake(sw / JOGO));
    EXPECT_FALSE(fs::exists(sw / up));  // its fake ROM went
    EXPECT_TRUE(fs::exists(sw / dlc));  // a real file stays
    std::map<std::string, db::Extra> linhas;
    for (const auto& e : db::extras_do_sistema("switch")) linhas[e.file] = e;
    ASSERT_EQ(linhas.size(), 2u);
    // The version is read from the name during the move, while the md5 is carried over from the
    // game row.
    EXPECT_EQ(linhas[up].versao, 7);
    EXPECT_EQ(linhas[up].md5, "aa");
    EXPECT_EQ(linhas[up].origem, "switch");
    EXPECT_TRUE(linhas[dlc].installed);
    // The extra on the disk is hidden in the gamelist.
    auto lista = gamelist::ler(sw / "gamelist.xml");
    ASSERT_TRUE(lista.ok());
    auto g = lista.raiz().child("game");
    EXPECT_EQ(gamelist::caminho_da_entrada(g), "./" + dlc);
    EXPECT_TRUE(gamelist::oculta(g));
    // A second run finds nothing to move.
    EXPECT_EQ(extras::migrar_do_catalogo(), 0);
}

TEST_F(Extras, ConsoleFantasmaComArquivosFicaNaPasta) {
    const fs::path dlcs = paths::system_dir("dlcs");
    teste::escrever_arquivo(dlcs / "algo do usuario.txt", "x");
    // One file that is not a fake ROM is enough to keep the folder, because it may be the user's
    // own.
    EXPECT_EQ(extras::limpar_console_de_extras(), 0);
    EXPECT_TRUE(fs::exists(dlcs / "algo do usuario.txt"));
}
