#include "tavix_core/sync.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every file below a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> retrato(const fs::path& pasta) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> r;
    std::error_code ec;
    if (!fs::exists(pasta, ec)) return r;
    for (const auto& e : fs::recursive_directory_iterator(pasta)) {
        if (!e.is_regular_file()) continue;
        r[fs::relative(e.path(), pasta).string()] = {teste::ler_arquivo(e.path()), e.last_write_time()};
    }
    return r;
}

std::set<std::string> na_raiz(const fs::path& pasta) {
    std::set<std::string> r;
    for (const auto& e : fs::directory_iterator(pasta)) {
        if (e.is_regular_file()) r.insert(e.path().filename().string());
    }
    return r;
}

db::EntradaJogo linha(const std::string& file) {
    db::EntradaJogo e;
    e.file = file;
    return e;
}

int mudancas_no_banco() { return sqlite3_total_changes(db::conn()); }

// The entry of a gamelist whose path text is `caminho`, as (tag -> text).
std::map<std::string, std::string> entrada(const fs::path& sd, const std::string& caminho) {
    std::map<std::string, std::string> r;
    auto l = gamelist::ler(gamelist::caminho(sd));
    if (!l.ok()) return r;
    for (auto g : l.raiz().children("game")) {
        if (gamelist::caminho_da_entrada(g) != caminho) continue;
        for (auto c : g.children()) r[c.name()] = gamelist::texto(c);
        r["@"] = "1";
    }
    return r;
}

std::vector<std::string> caminhos(const fs::path& sd) {
    std::vector<std::string> r;
    auto l = gamelist::ler(gamelist::caminho(sd));
    if (!l.ok()) return r;
    for (auto g : l.raiz().children("game")) r.push_back(gamelist::caminho_da_entrada(g));
    return r;
}

void gravar_gamelist(const fs::path& sd, const std::string& jogos) {
    teste::escrever_arquivo(sd / "gamelist.xml",
                            "<?xml version=\"1.0\"?>\n<gameList>\n" + jogos + "</gameList>\n");
}

std::string g(const std::string& caminho, const std::string& resto = "") {
    return "\t<game>\n\t\t<path>" + caminho + "</path>\n" + resto + "\t</game>\n";
}

class Sync : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        cat = std::make_unique<teste::CatalogoFalso>();
    }
    std::unique_ptr<teste::CatalogoFalso> cat;

    // snes: three games, the server's gamelist, an art pack and a read-me.
    void preparar_snes() {
        const std::string servidor =
            "<?xml version=\"1.0\"?>\n<gameList>\n" +
            g("./Alpha (USA).zip", "\t\t<name>Alpha do servidor</name>\n") +
            g("./Beta.zip",
              "\t\t<name>Beta</name>\n\t\t<desc>Corrida</desc>\n\t\t<favorite>true</favorite>\n"
              "\t\t<playcount>9</playcount>\n\t\t<lastplayed>20200101T000000</lastplayed>\n"
              "\t\t<hidden>true</hidden>\n") +
            g("./Desconhecido.zip", "\t\t<name>Fora do catálogo</name>\n") + "</gameList>\n";
        const std::string pacote = teste::zip_em_memoria({{"capas/Alpha (USA).png", "png-alpha"},
                                                          {"Beta.png", "png-beta"},
                                                          {"videos/Alpha (USA).mp4", "mp4-alpha"}});
        cat->console("snes", json::array({teste::jogo("Alpha (USA).zip", "Alpha", 100, "aa"),
                                          teste::jogo("Beta.zip", "Beta", 200, "bb"),
                                          teste::jogo("Gamma.sfc.7z", "Gamma", 300, "cc"),
                                          teste::jogo("gamelist.xml", "", 321, "g1"),
                                          teste::jogo("_capas.zip", "", 654, "c1"),
                                          teste::jogo("readme.txt", "", 5, "")}));
        cat->arquivo("snes", "gamelist.xml", servidor);
        cat->arquivo("snes", "_capas.zip", pacote);
        // The user's gamelist already knows Alpha and has played it.
        gravar_gamelist(paths::system_dir("snes"),
                        g("./Alpha (USA).zip", "\t\t<name>Alpha</name>\n\t\t<playcount>7</playcount>\n"));
    }
};

TEST_F(Sync, PrimeiraSyncTrazCatalogoComNomesEArte) {
    preparar_snes();
    std::vector<std::string> passos;
    const auto r = sync::sync_system("snes", [&](const std::string& p) { passos.push_back(p); });

    EXPECT_EQ(r.texto(),
              "SyncResult(changed=True, +3/-0 games, +3/-0 fakes, -0 junk, -0 phantoms, ~0 reapontadas, "
              "+1 descritas, +0 espelhos, +3 arte, +5 amarradas, falhas=[])");
    EXPECT_EQ(passos, (std::vector<std::string>{"checking", "generating", "done"}));

    const fs::path sd = paths::system_dir("snes");
    for (const char* f : {"Alpha (USA).zip", "Beta.zip", "Gamma.sfc"}) {
        EXPECT_TRUE(fakeroms::is_fake(sd / f)) << f;
    }
    EXPECT_FALSE(fs::exists(sd / "readme.txt"));
    EXPECT_FALSE(fs::exists(sd / "_capas.zip"));

    // Store: the three games with their catalogue facts and the fake-ROM flag.
    const auto linhas = db::games_for_system("snes");
    ASSERT_EQ(linhas.size(), 3u);
    EXPECT_EQ(linhas[0].file, "Alpha (USA).zip");
    EXPECT_EQ(linhas[0].name, "Alpha");
    EXPECT_EQ(linhas[0].size, 100);
    EXPECT_EQ(linhas[0].md5, "aa");
    for (const auto& j : linhas) EXPECT_TRUE(j.has_fake) << j.file;
    ASSERT_EQ(db::all_systems().size(), 1u);
    EXPECT_EQ(db::all_systems()[0].game_count, 3);

    // Art pack spread, temporary files gone.
    EXPECT_EQ(teste::ler_arquivo(sd / "images/Alpha (USA).png"), "png-alpha");
    EXPECT_EQ(teste::ler_arquivo(sd / "images/Beta.png"), "png-beta");
    EXPECT_EQ(teste::ler_arquivo(sd / "media/videos/Alpha (USA).mp4"), "mp4-alpha");
    EXPECT_TRUE(fs::is_empty(sd / "TEMP"));

    // Gamelist: Alpha kept as the user had it (plus art), Beta described from the server
    // without the user tags, the game outside the catalogue left out.
    const auto alpha = entrada(sd, "./Alpha (USA).zip");
    EXPECT_EQ(alpha.at("name"), "Alpha");
    EXPECT_EQ(alpha.at("playcount"), "7");
    EXPECT_EQ(alpha.at("image"), "./images/Alpha (USA).png");
    EXPECT_EQ(alpha.at("marquee"), "./images/Alpha (USA).png");
    EXPECT_EQ(alpha.at("video"), "./media/videos/Alpha (USA).mp4");
    const auto beta = entrada(sd, "./Beta.zip");
    EXPECT_EQ(beta.at("desc"), "Corrida");
    EXPECT_EQ(beta.at("image"), "./images/Beta.png");
    EXPECT_EQ(beta.at("marquee"), "./images/Beta.png");
    for (const char* t : {"favorite", "playcount", "lastplayed", "hidden", "video"}) {
        EXPECT_EQ(beta.count(t), 0u) << t;
    }
    EXPECT_EQ(caminhos(sd).size(), 2u);
    EXPECT_TRUE(fs::exists(sd / "gamelist.xml.tavix-bak"));

    EXPECT_EQ(db::get_setting("gamelist_stamp:snes"), "g1:321");
    EXPECT_EQ(db::get_setting("media_pack_stamp:snes"), "c1:654");
}

TEST_F(Sync, SegundaSyncDeCatalogoIgualNaoEscreveNada) {
    preparar_snes();
    sync::sync_system("snes");
    const fs::path sd = paths::system_dir("snes");
    const auto antes = retrato(sd);
    const int banco = mudancas_no_banco();
    const auto links = cat->servidor().contar("/getlink.php");

    std::vector<std::string> passos;
    const auto r = sync::sync_system("snes", [&](const std::string& p) { passos.push_back(p); });
    EXPECT_EQ(r.texto(),
              "SyncResult(changed=False, +0/-0 games, +0/-0 fakes, -0 junk, -0 phantoms, ~0 reapontadas, "
              "+0 descritas, +0 espelhos, +0 arte, +0 amarradas, falhas=[])");
    EXPECT_EQ(passos.back(), "up_to_date");
    EXPECT_EQ(retrato(sd), antes);
    EXPECT_EQ(mudancas_no_banco(), banco);
    EXPECT_EQ(cat->servidor().contar("/getlink.php"), links);  // unchanged stamps: nothing fetched
}

TEST_F(Sync, FalhaDaListagemOuListagemSemJogosNaoMudaNada) {
    preparar_snes();
    sync::sync_system("snes");
    const fs::path sd = paths::system_dir("snes");
    const auto antes = retrato(sd);
    const int banco = mudancas_no_banco();

    cat->falhar_console("snes", 500);
    EXPECT_THROW(sync::sync_system("snes"), proxy_client::ProxyError);
    cat->falhar_console("snes", 0);

    // Only metadata left in the listing.
    cat->console("snes", json::array({teste::jogo("gamelist.xml", "", 321, "g2"),
                                      teste::jogo("leia-me.txt"), teste::jogo("_capas.zip", "", 9, "c2")}));
    try {
        sync::sync_system("snes");
        ADD_FAILURE() << "esperava ProxyError";
    } catch (const proxy_client::ProxyError& e) {
        EXPECT_STREQ(e.what(),
                     "o servidor respondeu sem nenhum jogo em snes; o catálogo local (3) foi preservado");
    }
    EXPECT_EQ(retrato(sd), antes);
    EXPECT_EQ(mudancas_no_banco(), banco);
    EXPECT_EQ(db::get_setting("gamelist_stamp:snes"), "g1:321");
}

TEST_F(Sync, ReconciliacaoDosFakeRoms) {
    const fs::path sd = paths::system_dir("gba");
    db::replace_games("gba", {linha("Beta.gba"), linha("Novo.gba"), linha("Inst.gba"),
                              linha("InstReal.gba"), linha("Existe.gba")});
    db::set_game_installed("gba", "Inst.gba", true, 16, (sd / "Inst.gba").string());
    db::set_game_installed("gba", "InstReal.gba", true, 4, (sd / "InstReal.gba").string());
    fakeroms::create_fake_rom(sd / "beta.GBA");    // differs only in case
    fakeroms::create_fake_rom(sd / "Velho.gba");   // left the catalogue
    fakeroms::create_fake_rom(sd / "Inst.gba");    // installed: kept as it is
    fakeroms::create_fake_rom(sd / "Existe.gba");  // already right: only the flag
    teste::escrever_arquivo(sd / "InstReal.gba", "real");
    teste::escrever_arquivo(sd / "Meu.gba", "rom do usuário");  // not a fake: never touched

    const std::vector<std::string> arquivos = {"Beta.gba", "Novo.gba", "Inst.gba", "InstReal.gba",
                                               "Existe.gba"};
    EXPECT_EQ(sync::detail::reconcile_fake_roms("gba", arquivos), std::make_pair(1, 1));
    EXPECT_EQ(na_raiz(sd), (std::set<std::string>{"Beta.gba", "Novo.gba", "Inst.gba", "InstReal.gba",
                                                  "Existe.gba", "Meu.gba"}));
    EXPECT_TRUE(fakeroms::is_fake(sd / "Beta.gba"));
    EXPECT_EQ(teste::ler_arquivo(sd / "InstReal.gba"), "real");
    for (const char* f : {"Beta.gba", "Novo.gba", "Existe.gba"}) {
        EXPECT_TRUE(db::get_game("gba", f)->has_fake) << f;
    }
    EXPECT_FALSE(db::get_game("gba", "Inst.gba")->has_fake);

    // Done again: nothing to do, nothing written.
    const int banco = mudancas_no_banco();
    EXPECT_EQ(sync::detail::reconcile_fake_roms("gba", arquivos), std::make_pair(0, 0));
    EXPECT_EQ(mudancas_no_banco(), banco);
}

// A sync run by the test below in a child process, on the parent's install tree and link
// proxy (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_SyncNoFilho, Sincroniza) {
    const char* raiz = std::getenv("TAVIX_SYNC_RAIZ");
    const char* sistema = std::getenv("TAVIX_SYNC_SISTEMA");
    if (!raiz || !sistema) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    sync::sync_system(sistema);
}

// A sync killed before any write of its console folder (each fake ROM's bytes among them)
// leaves at each game's name nothing or the whole fake ROM, never an empty or cut file, and
// the next sync completes every fake ROM. Each stop runs on a console of its own.
TEST_F(Sync, SyncMortaAntesDeCadaEscritaDeixaFakeRomInteiroOuNadaEAProximaCompleta) {
    const std::vector<std::string> jogos = {"Alpha.gba", "Beta.gba", "Gamma.gba"};
    auto console = [&](long n) {
        const std::string sistema = "gba" + std::to_string(n);
        json lista = json::array();
        for (const auto& j : jogos) lista.push_back(teste::jogo(j, paths::radical(j), 100, "aa"));
        cat->console(sistema, lista);
        return sistema;
    };
    auto filho = [&](const std::string& sistema) {
        teste::parada::Filho f;
        f.argv = teste::parada::argv_do_caso("DISABLED_SyncNoFilho.Sincroniza");
        f.ambiente = paths::clean_env();
        f.ambiente["TAVIX_SYNC_RAIZ"] = raiz().string();
        f.ambiente["TAVIX_SYNC_SISTEMA"] = sistema;
        f.pasta = paths::system_dir(sistema);
        f.ops = "write,rename,renameat2,unlink";
        return f;
    };
    const long total = teste::parada::contar(filho(console(0)));
    ASSERT_GE(total, 3);
    for (const auto& j : jogos) ASSERT_TRUE(fakeroms::is_fake(paths::system_dir("gba0") / j)) << j;
    for (long n = 1; n <= total; ++n) {
        const std::string sistema = console(n);
        const fs::path sd = paths::system_dir(sistema);
        teste::parada::parar_em(filho(sistema), n);
        for (const auto& j : jogos) {
            EXPECT_FALSE(fakeroms::fake_incompleto(sd / j)) << "parada " << n << ": " << j;
            if (fs::exists(sd / j)) {
                EXPECT_TRUE(fakeroms::is_fake(sd / j)) << "parada " << n << ": " << j;
            }
        }
        sync::sync_system(sistema);
        for (const auto& j : jogos) {
            EXPECT_TRUE(fakeroms::is_fake(sd / j)) << "parada " << n << ": " << j;
            EXPECT_TRUE(db::get_game(sistema, j)->has_fake) << "parada " << n << ": " << j;
        }
        for (const auto& e : fs::directory_iterator(sd)) {
            EXPECT_FALSE(e.path().filename().string().starts_with(fakeroms::PREFIXO_TEMPORARIO))
                << "parada " << n << ": " << e.path();
        }
    }
}

// A fake ROM a kill cut short before this version wrote them aside (empty, or part of the
// marker) is made whole by the next sync; the player's own file at a catalogue name, and an
// installed game, stay as they are.
TEST_F(Sync, FakeRomVazioOuCortadoEReparadoEOArquivoDoJogadorFica) {
    const fs::path sd = paths::system_dir("gba");
    db::replace_games("gba", {linha("Vazio.gba"), linha("Cortado.gba"), linha("Meu.gba"), linha("Inst.gba")});
    db::set_game_installed("gba", "Inst.gba", true, 0, (sd / "Inst.gba").string());
    teste::escrever_arquivo(sd / "Vazio.gba", "");
    teste::escrever_arquivo(sd / "Cortado.gba", "TAVIX_FA");
    teste::escrever_arquivo(sd / "Meu.gba", "TAVIX_FAXX");
    teste::escrever_arquivo(sd / "Inst.gba", "");
    teste::escrever_arquivo(sd / (std::string(fakeroms::PREFIXO_TEMPORARIO) + "AbC123"), "TAVIX_");
    teste::escrever_arquivo(sd / (std::string(fakeroms::PREFIXO_TEMPORARIO) + "outro"), "do jogador");
    const std::vector<std::string> arquivos = {"Vazio.gba", "Cortado.gba", "Meu.gba", "Inst.gba"};
    EXPECT_EQ(sync::detail::reconcile_fake_roms("gba", arquivos), std::make_pair(2, 0));
    EXPECT_TRUE(fakeroms::is_fake(sd / "Vazio.gba"));
    EXPECT_TRUE(fakeroms::is_fake(sd / "Cortado.gba"));
    EXPECT_EQ(teste::ler_arquivo(sd / "Meu.gba"), "TAVIX_FAXX");
    EXPECT_EQ(teste::ler_arquivo(sd / "Inst.gba"), "");
    EXPECT_FALSE(fs::exists(sd / (std::string(fakeroms::PREFIXO_TEMPORARIO) + "AbC123")));
    EXPECT_EQ(teste::ler_arquivo(sd / (std::string(fakeroms::PREFIXO_TEMPORARIO) + "outro")), "do jogador");
    EXPECT_TRUE(db::get_game("gba", "Vazio.gba")->has_fake);
    EXPECT_FALSE(db::get_game("gba", "Meu.gba")->has_fake);
}

TEST_F(Sync, NomeQueSairiaDaPastaEIgnoradoEOResto) {
    cat->console("gba", json::array({teste::jogo("../../fora.gba"), teste::jogo("a/../../../b.gba"),
                                     teste::jogo("/etc/passwd"), teste::jogo("Bom.gba", "Bom", 10, "ff")}));
    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.fakes_created, 1);
    // Never stored: no row of the store would give the runner a path outside the folder.
    const auto linhas = db::games_for_system("gba");
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].file, "Bom.gba");
    const fs::path sd = paths::system_dir("gba");
    EXPECT_TRUE(fakeroms::is_fake(sd / "Bom.gba"));
    EXPECT_FALSE(fs::exists(sd.parent_path().parent_path() / "fora.gba"));
    EXPECT_FALSE(fs::exists(sd.parent_path().parent_path() / "b.gba"));
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("../../fora.gba"), std::string::npos);
    EXPECT_NE(log.find("a/../../../b.gba"), std::string::npos);
    EXPECT_NE(log.find("fora da pasta do console ignorado: \"/etc/passwd\""), std::string::npos) << log;

    // A console id names a folder too: one that would leave the ROM folder is refused.
    cat->console("..", json::array({teste::jogo("C.gba")}));
    EXPECT_THROW(sync::sync_system(".."), proxy_client::ProxyError);
    EXPECT_EQ(cat->pedidos_de_listagem(".."), 0u);
    EXPECT_FALSE(fs::exists(sd.parent_path().parent_path() / "C.gba"));
}

TEST_F(Sync, SyncCompletaGuardaConsolesQueFalharam) {
    proxy_client::detail::ajustes().escala_timeout = 0.02;  // a listing waits about a second
    cat->console("gba", json::array({teste::jogo("A.gba")}));
    cat->console("nes", json::array({teste::jogo("B.nes"), teste::jogo("C.nes")}));
    cat->console("psx", json::array({teste::jogo("D.cue.7z")}));
    cat->demorar_console("psx", std::chrono::milliseconds(3000));
    cat->secao("emulators", json::array({{{"name", "duck-linux"}, {"file", "duck-linux.zip"}, {"size", 5}}}));
    cat->secao("bios", json::array({{{"file", "scph.bin"}, {"md5", "ab"}}}));

    std::vector<std::string> passos;
    const auto r = sync::sync_all_systems({}, [&](int i, int n, const std::string& s) {
        passos.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + s);
    });
    EXPECT_EQ(passos, (std::vector<std::string>{"1/3 gba", "2/3 nes", "3/3 psx"}));
    EXPECT_EQ(r.texto(),
              "SyncResult(changed=True, +3/-0 games, +3/-0 fakes, -0 junk, -0 phantoms, ~0 reapontadas, "
              "+0 descritas, +0 espelhos, +0 arte, +0 amarradas, falhas=['psx'])");
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("nes") / "C.nes"));
    EXPECT_TRUE(db::games_for_system("psx").empty());
    ASSERT_EQ(db::all_emulators().size(), 1u);
    EXPECT_EQ(db::all_emulators()[0].name, "linux/duck");
    EXPECT_EQ(db::bios_missing().size(), 1u);
}

// A console whose listing trickles 16 bytes every half second for hours fails at the
// listing's deadline as a time-out would, and the consoles after it are synced.
TEST_F(Sync, ListagemQueNuncaTerminaFalhaNoPrazoEOsOutrosConsolesSeguem) {
    auto& ajustes = proxy_client::detail::ajustes();
    struct Restaurar {
        std::chrono::milliseconds prazo;
        ~Restaurar() { proxy_client::detail::ajustes().prazo_da_listagem = prazo; }
    } restaurar{ajustes.prazo_da_listagem};
    ajustes.prazo_da_listagem = std::chrono::seconds(2);
    cat->console("gba", json::array({teste::jogo("A.gba")}));
    cat->console("nes", json::array({teste::jogo("B.nes")}));
    cat->console("psx", json::array({teste::jogo("D.cue.7z")}));
    cat->gotejar_console("nes");

    const auto inicio = std::chrono::steady_clock::now();
    const auto r = sync::sync_all_systems();
    const auto levou = std::chrono::steady_clock::now() - inicio;
    EXPECT_EQ(r.systems_failed, std::vector<std::string>{"nes"});
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("gba") / "A.gba"));
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("psx") / "D.cue"));
    EXPECT_TRUE(db::games_for_system("nes").empty());
    EXPECT_GE(levou, std::chrono::seconds(2));
    EXPECT_LT(levou, std::chrono::seconds(60 * teste::LENTIDAO_SANITIZADA));
    // The console alone raises the proxy's time-out, in the player's words.
    EXPECT_THROW(sync::sync_system("nes"), proxy_client::ProxyTimeout);
}

TEST_F(Sync, SyncCompletaCujoPrimeiroConsoleFalhaNaoMudaNada) {
    proxy_client::detail::ajustes().escala_timeout = 0.02;
    cat->console("psx", json::array({teste::jogo("D.cue.7z")}));
    cat->console("gba", json::array({teste::jogo("A.gba")}));
    cat->demorar_console("psx", std::chrono::milliseconds(3000));
    EXPECT_THROW(sync::sync_all_systems(), proxy_client::ProxyTimeout);
    EXPECT_TRUE(db::all_systems().empty());
    EXPECT_FALSE(fs::exists(paths::roms_dir()));
    EXPECT_EQ(cat->pedidos_de_listagem("gba"), 0u);
}

// A console folder that takes no writes (a read-only card) is a failed console: named in
// the result of the console and of the full run, logged once rather than once per game,
// and not trusted as unchanged, so the next sync with the folder writable makes the fakes.
TEST_F(Sync, PastaDoConsoleSoLeituraEConsoleQueFalhou) {
    json muitos = json::array();
    for (int i = 0; i < 40; ++i) muitos.push_back(teste::jogo("Jogo " + std::to_string(i) + ".sfc"));
    cat->console("snes", muitos);
    cat->console("nes", json::array({teste::jogo("B.nes")}));
    const fs::path sd = paths::system_dir("snes");
    auto linhas_do_log = [](const std::string& trecho) {
        if (!fs::exists(paths::LOG_FILE)) return 0;
        std::ifstream in(paths::LOG_FILE);
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l.find(trecho) != std::string::npos;
        return n;
    };
    {
        teste::PastaSoLeitura so_leitura(sd);
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        const auto todos = sync::sync_all_systems();
        EXPECT_EQ(todos.systems_failed, std::vector<std::string>{"snes"});
        EXPECT_EQ(todos.fakes_created, 1);
        EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("nes") / "B.nes"));

        const auto um = sync::sync_system("snes");
        EXPECT_EQ(um.texto(),
                  "SyncResult(changed=False, +0/-0 games, +0/-0 fakes, -0 junk, -0 phantoms, ~0 reapontadas, "
                  "+0 descritas, +0 espelhos, +0 arte, +0 amarradas, falhas=['snes'])");
        // The offline rebuild names it too.
        EXPECT_EQ(sync::reconciliar_local().systems_failed, std::vector<std::string>{"snes"});
        EXPECT_EQ(linhas_do_log("snes: a pasta " + sd.string() + " não aceitou os fake ROMs"), 3);
        EXPECT_EQ(linhas_do_log("snes: fake ROM de"), 0);
    }
    const auto depois = sync::sync_system("snes");
    EXPECT_TRUE(depois.systems_failed.empty());
    EXPECT_EQ(depois.fakes_created, 40);
    EXPECT_TRUE(fakeroms::is_fake(sd / "Jogo 39.sfc"));
}

// A server file whose download is cut brings nothing and keeps nothing: neither its stamp
// nor the console's "nothing changed" key, so the next sync fetches it again.
class SyncCortada : public Sync, public ::testing::WithParamInterface<std::string> {};

TEST_P(SyncCortada, ArquivoDoServidorCortadoEBuscadoDeNovo) {
    const std::string arquivo = GetParam();
    preparar_snes();
    cat->links_com_nome();
    cat->roteiro_cdn("snes", arquivo, std::vector<teste::CatalogoFalso::RespostaCdn>(4, {.cortar_apos = 40}));
    const auto cortada = sync::sync_system("snes");
    cat->roteiro_cdn("snes", arquivo, {});
    const auto seguinte = sync::sync_system("snes");

    const fs::path sd = paths::system_dir("snes");
    if (arquivo == "gamelist.xml") {
        EXPECT_EQ(cortada.described, 0);
        EXPECT_EQ(seguinte.described, 1);
        EXPECT_EQ(entrada(sd, "./Beta.zip")["desc"], "Corrida");
        EXPECT_EQ(db::get_setting("gamelist_stamp:snes"), "g1:321");
    } else {
        EXPECT_EQ(cortada.art, 0);
        EXPECT_EQ(seguinte.art, 3);
        EXPECT_EQ(teste::ler_arquivo(sd / "images/Beta.png"), "png-beta");
        EXPECT_EQ(db::get_setting("media_pack_stamp:snes"), "c1:654");
    }
    EXPECT_TRUE(fs::is_empty(sd / "TEMP"));
}

INSTANTIATE_TEST_SUITE_P(GamelistEPacoteDeArte, SyncCortada, ::testing::Values("gamelist.xml", "_capas.zip"),
                         [](const auto& info) { return info.param == "gamelist.xml" ? "Gamelist" : "PacoteDeArte"; });

TEST_F(Sync, SyncAdotaJogoQueJaEstaNoDisco) {
    const fs::path sd = paths::system_dir("gba");
    teste::escrever_arquivo(sd / "Corrida.gba", std::string(64, 'r'));  // the user's own copy
    cat->console("gba", json::array({teste::jogo("Corrida.gba", "Corrida", 64, "aa"), teste::jogo("Luta.gba")}));
    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.fakes_created, 1);
    EXPECT_EQ(teste::ler_arquivo(sd / "Corrida.gba"), std::string(64, 'r'));
    const auto row = db::get_game("gba", "Corrida.gba");
    EXPECT_TRUE(row->installed);
    EXPECT_EQ(row->real_path, (sd / "Corrida.gba").string());
    EXPECT_FALSE(db::get_game("gba", "Luta.gba")->installed);
}

TEST_F(Sync, ConsoleDePastaEsqueletoEEspelho) {
    const fs::path sd = paths::system_dir("wiiu");
    // "Jogo Legal" has a skeleton folder on the disk; "Outro" only an entry inside a
    // folder that is not there.
    fakeroms::create_fake_rom(sd / "Jogo Legal/code/jogo.rpx");
    fakeroms::create_fake_rom(sd / "Jogo Legal.rpx");  // a root fake ROM it does not need
    gravar_gamelist(sd, g("./Jogo Legal/code/jogo.rpx", "\t\t<name>Jogo Legal</name>\n"));
    cat->console("wiiu", json::array({teste::jogo("Jogo Legal.zip"), teste::jogo("Outro.zip"),
                                      teste::jogo("gamelist.xml", "", 10, "g")}));
    cat->arquivo("wiiu", "gamelist.xml",
                 "<gameList>" + g("./Outro/code/outro.rpx", "<name>Outro Jogo</name><playcount>3</playcount>") +
                     "</gameList>");

    const auto r = sync::sync_system("wiiu");
    EXPECT_EQ(r.fakes_created, 1);
    EXPECT_EQ(r.fakes_removed, 1);
    EXPECT_EQ(r.described, 1);
    EXPECT_EQ(r.mirrored, 1);
    EXPECT_EQ(na_raiz(sd), (std::set<std::string>{"Outro.rpx", "gamelist.xml", "gamelist.xml.tavix-bak"}));
    const auto espelho = entrada(sd, "./Outro.rpx");
    EXPECT_EQ(espelho.at("name"), "Outro Jogo");
    EXPECT_EQ(espelho.count("playcount"), 0u);
    EXPECT_EQ(entrada(sd, "./Outro/code/outro.rpx").at("hidden"), "true");  // dead inside a folder
    EXPECT_EQ(entrada(sd, "./Jogo Legal/code/jogo.rpx").count("hidden"), 0u);

    // Unchanged stamp: nothing fetched, nothing more written.
    const auto antes = retrato(sd);
    const auto r2 = sync::sync_system("wiiu");
    EXPECT_FALSE(r2.changed);
    EXPECT_EQ(cat->pedidos_de_link("wiiu", "gamelist.xml"), 1u);
    EXPECT_EQ(retrato(sd), antes);
}

TEST_F(Sync, StampSemMd5NemTamanhoBuscaSempre) {
    cat->console("gba", json::array({teste::jogo("A.gba"), teste::jogo("gamelist.xml"), teste::jogo("_arte.zip")}));
    cat->arquivo("gba", "gamelist.xml", "<gameList>" + g("./A.gba", "<name>A</name>") + "</gameList>");
    cat->arquivo("gba", "_arte.zip", teste::zip_em_memoria({{"images/A.png", "a"}}));
    const auto r1 = sync::sync_system("gba");
    EXPECT_EQ(r1.described, 1);
    EXPECT_EQ(r1.art, 1);
    const auto r2 = sync::sync_system("gba");
    EXPECT_EQ(r2.described, 0);
    EXPECT_EQ(r2.art, 0);  // same file of the same size: not placed again
    EXPECT_EQ(cat->pedidos_de_link("gba", "gamelist.xml"), 2u);
    EXPECT_EQ(cat->pedidos_de_link("gba", "_arte.zip"), 2u);
    EXPECT_EQ(db::get_setting("gamelist_stamp:gba"), ":");
    EXPECT_TRUE(db::get_setting("media_pack_stamp:gba").is_null());
}

TEST_F(Sync, PodaDeFantasmasPelaRegraDaMetade) {
    // (known entries, phantom entries, phantoms expected removed)
    const struct {
        int conhecidas, fantasmas, removidas;
    } casos[] = {{6, 4, 4}, {5, 5, 0}};
    for (const auto& c : casos) {
        const std::string s = "snes" + std::to_string(c.fantasmas);
        const fs::path sd = paths::system_dir(s);
        std::vector<db::EntradaJogo> linhas;
        std::string jogos;
        for (int i = 0; i < c.conhecidas; ++i) {
            linhas.push_back(linha("J" + std::to_string(i) + ".zip"));
            jogos += g("./J" + std::to_string(i) + ".zip");
        }
        for (int i = 0; i < c.fantasmas; ++i) jogos += g("./Sumiu" + std::to_string(i) + ".sfc");
        db::replace_games(s, linhas);
        gravar_gamelist(sd, jogos);
        EXPECT_EQ(sync::prune_gamelist(s), std::make_pair(0, c.removidas)) << s;
        EXPECT_EQ(caminhos(sd).size(), static_cast<std::size_t>(c.conhecidas + c.fantasmas - c.removidas));
    }
}

TEST_F(Sync, PodaReapontaExtensaoTrocadaENuncaTocaArquivoQueExiste) {
    const fs::path sd = paths::system_dir("snes");
    db::replace_games("snes", {linha("Jogo.zip"), linha("Outro.zip"), linha("Mais.zip")});
    teste::escrever_arquivo(sd / "Meu Jogo.sfc", "rom do usuário");
    teste::escrever_arquivo(sd / "Outro.sfc", "outra rom do usuário");
    gravar_gamelist(sd, g("./sub/Jogo.sfc", "\t\t<name>Jogo</name>\n\t\t<playcount>2</playcount>\n") +
                            g("./Meu Jogo.sfc", "\t\t<name>Meu</name>\n") +
                            g("./Outro.sfc", "\t\t<name>Outro</name>\n") + g("./Mais.zip") + g("./Jogo.zip"));
    EXPECT_EQ(sync::prune_gamelist("snes"), std::make_pair(1, 0));
    const auto j = entrada(sd, "./sub/Jogo.zip");
    EXPECT_EQ(j.at("name"), "Jogo");
    EXPECT_EQ(j.at("playcount"), "2");
    // The user's files keep their entries, even the one named like a catalogue game.
    EXPECT_EQ(entrada(sd, "./Meu Jogo.sfc").at("name"), "Meu");
    EXPECT_EQ(entrada(sd, "./Outro.sfc").at("name"), "Outro");
}

TEST_F(Sync, ArteLocalAmarradaEmImageEMarquee) {
    const fs::path sd = paths::system_dir("gba");
    teste::escrever_arquivo(sd / "images/Corrida-image.png", "capa");
    teste::escrever_arquivo(sd / "media/wheel/Corrida.png", "logo");
    teste::escrever_arquivo(sd / "images/propria.png", "da pessoa");
    teste::escrever_arquivo(sd / "videos/Luta.mp4", "video");
    gravar_gamelist(sd, g("./Corrida.gba", "\t\t<name>Corrida!</name>\n\t\t<image>./images/sumiu.png</image>\n") +
                            g("./Luta.gba", "\t\t<image> ./images/propria.png </image>\n") +
                            g("./Nada.gba"));
    EXPECT_EQ(sync::wire_local_art("gba"), 3);
    const auto c = entrada(sd, "./Corrida.gba");
    EXPECT_EQ(c.at("image"), "./images/Corrida-image.png");
    EXPECT_EQ(c.at("marquee"), "./images/Corrida-image.png");
    const auto l = entrada(sd, "./Luta.gba");
    EXPECT_EQ(l.at("image"), " ./images/propria.png ");
    EXPECT_EQ(l.at("video"), "./videos/Luta.mp4");
    EXPECT_EQ(l.count("marquee"), 0u);
    EXPECT_EQ(entrada(sd, "./Nada.gba").count("image"), 0u);
    EXPECT_EQ(sync::wire_local_art("gba"), 0);
}

TEST_F(Sync, ReconstrucaoOfflineDaBibliotecaVazia) {
    EXPECT_FALSE(sync::biblioteca_vazia());  // no console in the store
    db::upsert_system("gba", 2);
    db::replace_games("gba", {linha("A.gba"), linha("B.gba")});
    db::upsert_system("nes", 0);
    fs::create_directories(paths::system_dir("nes") / "images");
    EXPECT_TRUE(sync::biblioteca_vazia());  // missing folder, folder with only a sub-folder

    std::vector<std::string> passos;
    const auto r = sync::reconciliar_local({}, [&](int i, int n, const std::string& s) {
        passos.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + s);
    });
    EXPECT_EQ(passos, (std::vector<std::string>{"0/2 gba", "1/2 nes"}));
    EXPECT_EQ(r.fakes_created, 2);
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("gba") / "B.gba"));
    EXPECT_FALSE(sync::biblioteca_vazia());

    fs::remove_all(paths::system_dir("gba"));
    teste::escrever_arquivo(paths::system_dir("nes") / "notas.txt", "qualquer arquivo");
    EXPECT_FALSE(sync::biblioteca_vazia());
}

TEST_F(Sync, PastaDeExtrasNaoEConsole) {
    std::vector<std::string> passos;
    const auto r = sync::sync_system("dlcs", [&](const std::string& p) { passos.push_back(p); });
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(passos, (std::vector<std::string>{"checking", "up_to_date"}));
    EXPECT_EQ(cat->servidor().contar("/manifest.php"), 0u);
}

TEST_F(Sync, SyncDoManifestoInteiro) {
    // A console the manifest no longer lists, with a metadata row an old listing left.
    db::upsert_system("nes", 2);
    db::replace_games("nes", {linha("Velho.nes"), linha("_info.txt")});
    fakeroms::create_fake_rom(paths::system_dir("nes") / "Velho.nes");
    db::upsert_system("gba", 1);
    cat->manifesto({{"catalog_version", "v7"},
                    {"systems",
                     {{"gba", {{"count", 2},
                               {"games", json::array({teste::jogo("A.gba", "A", 5, "a1"), teste::jogo("B.gba"),
                                                      teste::jogo("leia-me.txt")})}}}}},
                    {"emulators", json::array({{{"name", "duck-linux"}, {"file", "duck-linux.zip"}}})},
                    {"bios", json::array({{{"file", "scph.bin"}}})}});

    const auto r = sync::sync_catalog();
    EXPECT_EQ(r.texto(),
              "SyncResult(changed=True, +1/-1 games, +2/-1 fakes, -1 junk, -0 phantoms, ~0 reapontadas, "
              "+0 descritas, +0 espelhos, +0 arte, +0 amarradas, falhas=[])");
    EXPECT_EQ(r.catalog_version, "v7");
    EXPECT_TRUE(db::games_for_system("nes").empty());
    EXPECT_FALSE(fs::exists(paths::system_dir("nes") / "Velho.nes"));
    EXPECT_EQ(db::games_for_system("gba").size(), 2u);
    EXPECT_EQ(db::get_setting("catalog_version"), "v7");
    ASSERT_EQ(db::all_emulators().size(), 1u);
    EXPECT_EQ(db::bios_missing().size(), 1u);

    // The same version again: only the offline rebuild.
    fs::remove(paths::system_dir("gba") / "A.gba");
    const auto r2 = sync::sync_catalog();
    EXPECT_EQ(r2.fakes_created, 1);
    EXPECT_EQ(r2.catalog_version, "v7");
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("gba") / "A.gba"));
}

TEST_F(Sync, NomesForaDaPastaNoManifestoNuncaChegamAoBanco) {
    cat->manifesto({{"catalog_version", "v1"},
                    {"systems",
                     {{"gba", {{"games", json::array({teste::jogo("/etc/passwd", "Senhas"),
                                                      teste::jogo("../../x.zip", "Fora"),
                                                      teste::jogo("A.gba", "A", 5, "a1")})}}}}}});
    const auto r = sync::sync_catalog();
    EXPECT_TRUE(r.systems_failed.empty());
    const auto linhas = db::games_for_system("gba");
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].file, "A.gba");
    EXPECT_FALSE(db::get_game("gba", "/etc/passwd"));
    EXPECT_FALSE(db::get_game("gba", "../../x.zip"));
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("\"/etc/passwd\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"../../x.zip\""), std::string::npos) << log;
}

TEST(SyncMarcas, MarcaDoSistema) {
    EXPECT_EQ(sync::brand_of("PS2"), "playstation");
    EXPECT_EQ(sync::brand_of("naomi2"), "sega");
    EXPECT_EQ(sync::brand_of("mame"), "arcade");
    EXPECT_EQ(sync::brand_of("amiga"), "outros");
    EXPECT_EQ(sync::BRANDS.back(), "outros");
}

}  // namespace

// ---- hostile catalogue data ----

// The user's own file in another letter case is never truncated nor doubled, and names
// that differ only in case settle: a second sync moves nothing.
TEST_F(Sync, NomesQueDiferemSoNaCaixaNaoDuplicamNemCortam) {
    const fs::path sd = paths::system_dir("psx");
    fs::create_directories(sd);
    teste::escrever_arquivo(sd / "game.iso", std::string(4096, 'R'));  // the user's real game
    std::ofstream(sd / "outro.iso", std::ios::binary)
        .write(fakeroms::FAKE_ROM_MARKER.data(), fakeroms::FAKE_ROM_MARKER.size());
    cat->console("psx", json::array({teste::jogo("Game.iso"), teste::jogo("Outro.iso"),
                                     teste::jogo("Par.iso"), teste::jogo("par.iso")}));

    const auto r1 = sync::sync_system("psx");
    EXPECT_EQ(teste::ler_arquivo(sd / "game.iso"), std::string(4096, 'R'));
    // "Outro.iso" took the fake of the other case; "Par.iso" and "par.iso" share one file.
    EXPECT_EQ(na_raiz(sd), (std::set<std::string>{"game.iso", "Outro.iso", "Par.iso"}));
    EXPECT_EQ(r1.fakes_created, 1);
    EXPECT_TRUE(fakeroms::is_fake(sd / "Outro.iso"));

    const auto antes = retrato(sd);
    const auto r2 = sync::sync_system("psx");
    EXPECT_EQ(r2.fakes_created + r2.fakes_removed, 0);
    EXPECT_EQ(retrato(sd), antes);
}

// One bad name is logged and skipped; every other game of the console still gets its fake
// ROM, and nothing is written outside the console folder.
TEST_F(Sync, NomeRuimEPuladoEORestoSincroniza) {
    const fs::path sd = paths::system_dir("gba");
    const teste::PastaTemporaria fora("tavix-fora");
    fs::create_directories(sd);
    fs::create_directory_symlink(fora.caminho(), sd / "pasta_link");
    fs::create_symlink(fora.caminho() / "alvo.gba", sd / "Pendurado.gba");  // dangling
    teste::escrever_arquivo(sd / "Ok.gba", "real");
    const std::string longo(300, 'x');
    cat->console("gba", json::array({teste::jogo(longo + ".gba"), teste::jogo("gamelist.xml/x.gba"),
                                     teste::jogo("TEMP/y.gba"), teste::jogo("images/z.gba"),
                                     teste::jogo("Ok.gba/dentro.gba"), teste::jogo("pasta_link/w.gba"),
                                     teste::jogo("Pendurado.gba"), teste::jogo("Bom.gba"),
                                     teste::jogo("sub/Certo.gba")}));

    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.fakes_created, 2);
    EXPECT_TRUE(fakeroms::is_fake(sd / "Bom.gba"));
    EXPECT_TRUE(fakeroms::is_fake(sd / "sub" / "Certo.gba"));
    EXPECT_TRUE(fs::is_empty(fora.caminho()));
    EXPECT_TRUE(fs::is_symlink(sd / "Pendurado.gba"));
    EXPECT_EQ(teste::ler_arquivo(sd / "Ok.gba"), "real");
    EXPECT_FALSE(fs::is_directory(sd / "gamelist.xml"));
    EXPECT_FALSE(fs::exists(sd / "TEMP" / "y.gba"));
    EXPECT_FALSE(fs::exists(sd / "images"));
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("Pendurado.gba"), std::string::npos);
    EXPECT_NE(log.find("pasta_link/w.gba"), std::string::npos);
}

// A console folder that is itself a link (to an SD card) is normal: the sync writes through
// it as into any folder.
TEST_F(Sync, PastaDoConsoleQueELinkFunciona) {
    const teste::PastaTemporaria cartao("tavix-cartao");
    fs::create_directories(paths::roms_dir());
    fs::create_directory_symlink(cartao.caminho(), paths::system_dir("gba"));
    gravar_gamelist(cartao.caminho(), g("./Velho.gba", "\t\t<name>Velho</name>\n"));
    cat->console("gba", json::array({teste::jogo("Novo.gba"), teste::jogo("gamelist.xml", "", 10, "g1")}));
    cat->arquivo("gba", "gamelist.xml",
                 "<gameList>" + g("./Novo.gba", "<name>Novo</name>") + "</gameList>");

    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.fakes_created, 1);
    EXPECT_EQ(r.described, 1);
    EXPECT_TRUE(fakeroms::is_fake(cartao.caminho() / "Novo.gba"));
    EXPECT_EQ(entrada(cartao.caminho(), "./Novo.gba")["name"], "Novo");
}

// A gamelist that is a link leading out of the console folder is never written through.
TEST_F(Sync, GamelistQueEhLinkParaForaNaoEGravado) {
    const fs::path sd = paths::system_dir("gba");
    const teste::PastaTemporaria fora("tavix-fora");
    fs::create_directories(sd);
    const std::string original = "<?xml version=\"1.0\"?>\n<gameList>\n</gameList>\n";
    teste::escrever_arquivo(fora.caminho() / "gamelist.xml", original);
    fs::create_symlink(fora.caminho() / "gamelist.xml", sd / "gamelist.xml");
    cat->console("gba", json::array({teste::jogo("Novo.gba"), teste::jogo("gamelist.xml", "", 10, "g1")}));
    cat->arquivo("gba", "gamelist.xml", "<gameList>" + g("./Novo.gba", "<name>Novo</name>") + "</gameList>");

    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.described, 0);
    EXPECT_EQ(teste::ler_arquivo(fora.caminho() / "gamelist.xml"), original);
}

// Any error of one console (here its folder is a file) lands in systems_failed; the
// consoles after it, the emulator and the BIOS tables still sync. The consoles come in
// the server's order, not sorted.
TEST_F(Sync, SyncCompletaSegueDepoisDeErroDeArquivoEMantemAOrdem) {
    cat->sistemas_como_objeto();
    cat->console("snes", json::array({teste::jogo("A.sfc")}));
    cat->console("nes", json::array({teste::jogo("B.nes")}));
    cat->console("gba", json::array({teste::jogo("C.gba")}));
    cat->secao("emulators", json::array({{{"name", "duck-linux"}, {"file", "duck-linux.zip"}}}));
    cat->secao("bios", json::array({{{"file", "scph.bin"}, {"md5", "ab"}}}));
    fs::create_directories(paths::roms_dir());
    teste::escrever_arquivo(paths::system_dir("nes"), "not a folder");

    std::vector<std::string> ordem;
    const auto r = sync::sync_all_systems({}, [&](int, int, const std::string& s) { ordem.push_back(s); });
    EXPECT_EQ(ordem, (std::vector<std::string>{"snes", "nes", "gba"}));
    EXPECT_EQ(r.systems_failed, (std::vector<std::string>{"nes"}));
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("gba") / "C.gba"));
    EXPECT_EQ(db::all_emulators().size(), 1u);
    EXPECT_EQ(db::bios_missing().size(), 1u);
}

// ps3 games are folders too: an entry inside an existing game folder stands for the game,
// and no root anchor is made for it.
TEST_F(Sync, Ps3TemEsqueletoComoOsOutrosConsolesDePasta) {
    const fs::path sd = paths::system_dir("ps3");
    teste::escrever_arquivo(sd / "Jogo Bom" / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "bin");
    gravar_gamelist(sd, g("./Jogo Bom/PS3_GAME/USRDIR/EBOOT.BIN", "\t\t<name>Jogo Bom</name>\n"));
    EXPECT_EQ(sync::detail::skeleton_dirs("ps3", sd),
              (std::map<std::string, std::string>{{"jogobom", "Jogo Bom"}}));
    cat->console("ps3", json::array({teste::jogo("Jogo Bom.ps3.zip"), teste::jogo("Outro.ps3.zip")}));
    const auto r = sync::sync_system("ps3");
    EXPECT_EQ(r.fakes_created, 1);
    EXPECT_FALSE(fs::exists(sd / "Jogo Bom.m3u"));
    EXPECT_TRUE(fakeroms::is_fake(sd / "Outro.m3u"));
}

// Hidden temporary gamelists a killed writer left behind go at the next sync when they are
// older than an hour; a recent one (a writer at work) stays.
TEST_F(Sync, TemporariosVelhosDoGamelistSaoApagados) {
    const fs::path sd = paths::system_dir("gba");
    fs::create_directories(sd);
    const fs::path velho = sd / ".gamelist.xml.a1B2c3.xml";
    const fs::path novo = sd / ".gamelist.xml.z9Y8x7.xml";
    const fs::path alheio = sd / ".outro.xml.a1B2c3.xml";
    for (const auto& p : {velho, novo, alheio}) teste::escrever_arquivo(p, "<gameList/>");
    const auto ha_duas_horas = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(velho, ha_duas_horas);
    fs::last_write_time(alheio, ha_duas_horas);
    cat->console("gba", json::array({teste::jogo("A.gba")}));
    sync::sync_system("gba");
    EXPECT_FALSE(fs::exists(velho));
    EXPECT_TRUE(fs::exists(novo));
    EXPECT_TRUE(fs::exists(alheio));
}

// This process's resident size now, in KiB (0 when it cannot be read).
static long residente_kib() {
    std::ifstream f("/proc/self/statm");
    long total = 0, residente = 0;
    if (!(f >> total >> residente)) return 0;
    return residente * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A server gamelist holding one entry nested 20,000 deep (140 KB): that entry is dropped,
// the rest imports, and the sync neither writes a huge gamelist nor grows past 100 MB.
// scripts/memoria-sync-asan.sh runs this test in an AddressSanitizer build.
TEST_F(Sync, GamelistDoServidorProfundoNaoEsgotaAMemoria) {
    std::string fundo = "<game><path>./Fundo.gba</path>";
    for (int i = 0; i < 20000; ++i) fundo += "<x>";
    for (int i = 0; i < 20000; ++i) fundo += "</x>";
    fundo += "</game>";
    cat->console("gba", json::array({teste::jogo("Fundo.gba"), teste::jogo("Raso.gba"),
                                     teste::jogo("gamelist.xml", "", 10, "g1")}));
    cat->arquivo("gba", "gamelist.xml", "<gameList>" + fundo + g("./Raso.gba", "<name>Raso</name>") + "</gameList>");

    // The growth is counted from the process's resident size before the sync: a sanitizer's
    // runtime alone makes the process some hundreds of MB.
    const long antes = residente_kib();
    ASSERT_GT(antes, 0);
    const auto r = sync::sync_system("gba");
    EXPECT_EQ(r.described, 1);
    const fs::path sd = paths::system_dir("gba");
    EXPECT_EQ(caminhos(sd), (std::vector<std::string>{"./Raso.gba"}));
    EXPECT_LT(fs::file_size(gamelist::caminho(sd)), 4096u);
    struct rusage uso {};
    ASSERT_EQ(getrusage(RUSAGE_SELF, &uso), 0);
    EXPECT_LT(uso.ru_maxrss - antes, 100 * 1024) << "KiB over " << antes << " KiB before the sync";
}

// Art from the pack never goes through a link inside the console folder that leads out.
TEST_F(Sync, ArteNaoSaiPorLinkDentroDaPastaDoConsole) {
    const fs::path sd = paths::system_dir("snes");
    const teste::PastaTemporaria fora("tavix-fora");
    fs::create_directories(sd);
    fs::create_directory_symlink(fora.caminho(), sd / "images");
    cat->console("snes", json::array({teste::jogo("Beta.zip"), teste::jogo("_capas.zip", "", 654, "c1")}));
    cat->arquivo("snes", "_capas.zip",
                 teste::zip_em_memoria({{"Beta.png", "png-beta"}, {"capas/Alpha.png", "png-alpha"},
                                        {"videos/Beta.mp4", "mp4-beta"}}));
    const auto r = sync::sync_system("snes");
    EXPECT_TRUE(fs::is_empty(fora.caminho()));
    EXPECT_EQ(r.art, 1);
    EXPECT_EQ(teste::ler_arquivo(sd / "media" / "videos" / "Beta.mp4"), "mp4-beta");
}

TEST_F(Sync, SyncCompletaPulaNomesDeConsoleQueSairiamDaPasta) {
    // A bad name first: it is skipped, so it can neither fail the run nor take a step.
    cat->console("../x", json::array({teste::jogo("Fuga.zip")}));
    cat->console("gba", json::array({teste::jogo("A.gba")}));
    cat->console("a/b", json::array({teste::jogo("Fuga.zip")}));
    cat->console("nes", json::array({teste::jogo("B.nes")}));
    std::vector<std::string> passos;
    const auto r = sync::sync_all_systems({}, [&](int i, int n, const std::string& s) {
        passos.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + s);
    });
    EXPECT_EQ(passos, (std::vector<std::string>{"1/2 gba", "2/2 nes"}));
    EXPECT_TRUE(r.systems_failed.empty());
    std::vector<std::string> nomes;
    for (const auto& s : db::all_systems()) nomes.push_back(s.name);
    EXPECT_EQ(nomes, (std::vector<std::string>{"gba", "nes"}));
    EXPECT_FALSE(fs::exists(paths::roms_dir().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(paths::roms_dir() / "a"));
    EXPECT_EQ(cat->pedidos_de_listagem("../x"), 0u);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("console com nome inválido ignorado: \"../x\""), std::string::npos);
}

// A re-sync of an unchanged console skips the per-game work, but never a change: the
// gamelist edited (even in place, at its size, right after the sync), a fake ROM deleted,
// an art file deleted in a folder the art index does not list or outside the console.
TEST_F(Sync, NovaSyncNotaMudancaNoGamelistENaArteForaDasPastasListadas) {
    preparar_snes();
    const fs::path sd = paths::system_dir("snes");
    const fs::path fora = raiz() / "arte_de_fora";
    teste::escrever_arquivo(sd / "capas/Alpha.png", "capa");
    teste::escrever_arquivo(fora / "Beta.png", "capa");
    sync::sync_system("snes");
    const std::string gl = teste::ler_arquivo(sd / "gamelist.xml");

    // In place, same size, no pause: only the stamp's tick rule can tell this apart.
    {
        std::string s = gl;
        const auto i = s.find("./images/Beta.png");
        ASSERT_NE(i, std::string::npos);
        s.replace(i, 17, "./images/Beta.pnx");
        std::fstream f(sd / "gamelist.xml", std::ios::in | std::ios::out | std::ios::binary);
        f.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    auto r = sync::sync_system("snes");
    EXPECT_EQ(r.wired, 1);
    EXPECT_EQ(entrada(sd, "./Beta.zip").at("image"), "./images/Beta.png");

    // Tags pointing at a folder of its own and at a file outside the console folder.
    {
        std::string s = teste::ler_arquivo(sd / "gamelist.xml");
        for (const auto& [de, para] : std::vector<std::pair<std::string, std::string>>{
                 {"<image>./images/Alpha (USA).png</image>", "<image>./capas/Alpha.png</image>"},
                 {"<image>./images/Beta.png</image>", "<image>" + (fora / "Beta.png").string() + "</image>"}}) {
            const auto i = s.find(de);
            ASSERT_NE(i, std::string::npos) << de;
            s.replace(i, de.size(), para);
        }
        teste::escrever_arquivo(sd / "gamelist.xml", s);
    }
    r = sync::sync_system("snes");
    EXPECT_EQ(r.wired, 0);
    EXPECT_EQ(entrada(sd, "./Alpha (USA).zip").at("image"), "./capas/Alpha.png");

    const int banco = mudancas_no_banco();
    const auto antes = retrato(sd);
    EXPECT_FALSE(sync::sync_system("snes").changed);
    EXPECT_EQ(retrato(sd), antes);
    EXPECT_EQ(mudancas_no_banco(), banco);

    fs::remove(sd / "capas/Alpha.png");
    fs::remove(fora / "Beta.png");
    r = sync::sync_system("snes");
    EXPECT_EQ(r.wired, 2);
    EXPECT_EQ(entrada(sd, "./Alpha (USA).zip").at("image"), "./images/Alpha (USA).png");
    EXPECT_EQ(entrada(sd, "./Beta.zip").at("image"), "./images/Beta.png");

    // A fake ROM deleted by hand comes back; a store of before (no stamps table) works.
    fs::remove(sd / "Gamma.sfc");
    EXPECT_EQ(sync::sync_system("snes").fakes_created, 1);
    EXPECT_TRUE(fakeroms::is_fake(sd / "Gamma.sfc"));
    db::executar("DROP TABLE sync_stamps");
    std::thread([&] {
        fs::remove(sd / "Gamma.sfc");
        EXPECT_EQ(sync::sync_system("snes").fakes_created, 1);
        EXPECT_EQ(db::consultar("SELECT system FROM sync_stamps").size(), 1u);
    }).join();
}

namespace {

// What the two syncs of the test below gave before entries were written from their bytes.
const std::string ESPERADO_SNES_R = "SyncResult(changed=True, +7/-0 games, +7/-0 fakes, -0 junk, -2 phantoms, ~1 reapontadas, +5 descritas, +0 espelhos, +0 arte, +5 amarradas, falhas=[])";
const std::string ESPERADO_SNES = R"GL(<?xml version="1.0"?>
<gameList>
	<game>
		<path>./Alpha.sfc</path>
		<name>Alpha</name>
		<playcount>3</playcount>
	</game>
	<game id="2" fonte="x&amp;y &quot;z&quot;">
		<path>./Beta.sfc</path>
		<name>Beta &lt;b&gt; &amp; cia</name>
		<desc>Linha 1&#13;
Linha 2 &lt;&gt; été</desc>
		<developer>   </developer>
		<rating />
		<image>./images/Beta-image.png</image>
		<marquee>./images/Beta-image.png</marquee>
	</game>
	<game>
		<path>./Gama.sfc</path>
		<name>Gama</name>
		<video>./videos/Gama.mp4</video>
	</game>
	<game>
		<path>./Zeta.sfc</path>
		<name>Zeta</name>
		<image>./images/Zeta.png</image>
		<info>
			<a>
				<b>fundo</b>
			</a>
		</info>
		<marquee>./images/Zeta.png</marquee>
	</game>
	<game>
		<path>Omega.sfc</path>
		<name>Ômega</name>
	</game>
</gameList>)GL";
const std::string ESPERADO_WIIU_R = "SyncResult(changed=True, +5/-0 games, +4/-0 fakes, -0 junk, -0 phantoms, ~0 reapontadas, +3 descritas, +3 espelhos, +0 arte, +4 amarradas, falhas=[])";
const std::string ESPERADO_WIIU = R"GL(<?xml version="1.0"?>
<gameList>
	<game>
		<path>./Local/code/local.rpx</path>
		<name>Local</name>
		<favorite>true</favorite>
	</game>
	<game>
		<path>./Velho/code/velho.rpx</path>
		<name>Velho</name>
		<playcount>1</playcount>
		<hidden>true</hidden>
	</game>
	<game>
		<path>./Outro/code/outro.rpx</path>
		<name>Outro Jogo</name>
		<hidden>true</hidden>
		<image>./images/Outro.png</image>
		<marquee>./images/Outro.png</marquee>
	</game>
	<game>
		<path>./Mais/code/mais.rpx</path>
		<name>Mais</name>
		<desc>a&amp;b</desc>
		<hidden>true</hidden>
	</game>
	<game>
		<path>./Raiz.rpx</path>
		<name>Raiz</name>
	</game>
	<game>
		<path>./Mais.rpx</path>
		<name>Mais</name>
		<desc>a&amp;b</desc>
	</game>
	<game>
		<path>./Outro.rpx</path>
		<name>Outro Jogo</name>
		<image>./images/Outro.png</image>
		<marquee>./images/Outro.png</marquee>
	</game>
	<game>
		<path>./Velho.rpx</path>
		<name>Velho</name>
	</game>
</gameList>)GL";
}  // namespace

// The server's entries go through describing, art wiring and pruning one at a time and are
// written from their bytes: the file is byte for byte what the steps over one whole tree
// gave. Outputs recorded from that earlier form of the sync.
TEST_F(Sync, EntradasDoServidorSaemByteAByteComoAntes) {
    {
        // File console: an entry already present, user tags, CDATA, references, CRLF,
        // attributes, white-space-only and empty elements, an entry re-pointed to its fake
        // ROM, phantoms (a local one and a server one) under half of the entries, an entry
        // nested too deep, an empty-element entry, a non-entry element and art to wire.
        const fs::path sd = paths::system_dir("snes");
        teste::escrever_arquivo(sd / "images/Beta-image.png", "capa");
        teste::escrever_arquivo(sd / "images/Zeta.png", "capa");
        teste::escrever_arquivo(sd / "videos/Gama.mp4", "video");
        teste::escrever_arquivo(sd / "gamelist.xml",
                                "<?xml version=\"1.0\"?>\n<!-- da pessoa -->\n<gameList>\n"
                                "  <game><path>./Alpha.sfc</path><name>Alpha</name><playcount>3</playcount></game>\n"
                                "  <game>\n      <path>./Sumido.sfc</path>\n  </game>\n</gameList>\n");
        std::string fundo = "<game><path>./Eps.sfc</path>";
        for (int i = 0; i < 9; ++i) fundo += "<x>";
        for (int i = 0; i < 9; ++i) fundo += "</x>";
        fundo += "</game>";
        const std::string servidor =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<?pi algo?>\r\n<gameList versao=\"2\">\r\n"
            "\t<game><path>./Alpha.sfc</path><name>Outro Alpha</name></game>\r\n"
            "\t<game id=\"2\" fonte=\"x&amp;y &quot;z&quot;\">\r\n\t\t<path>./Beta.sfc</path>\r\n"
            "\t\t<name><![CDATA[Beta <b> & cia]]></name>\r\n"
            "\t\t<desc>Linha 1&#13;\r\nLinha 2 &lt;&gt; &#233;t&#xE9;</desc>\r\n"
            "\t\t<favorite>true</favorite>\r\n\t\t<developer>   </developer>\r\n\t\t<rating/>\r\n"
            "\t\t<!-- nota -->\r\n\t</game>\r\n"
            "\t<game>\n\t\t<path>./Gama.smc</path>\n\t\t<name>Gama</name>\n\t\t<hidden>true</hidden>\n\t</game>\n"
            "\t<game><path>./Delta/disco.iso</path><name>Delta</name></game>\n" +
            fundo + "\n\t<game/>\n\t<pasta><game><path>./Zeta.sfc</path></game></pasta>\n"
            "\t<game>\n\t\t<path>./Zeta.sfc</path>\n\t\t<name>Zeta</name>\n"
            "\t\t<image>./images/sumiu.png</image>\n\t\t<info><a><b>fundo</b></a></info>\n\t</game>\n"
            "\t<game><path>Omega.sfc</path><lastplayed>x</lastplayed><name>Ômega</name></game>\n"
            "</gameList>\n";
        cat->console("snes", json::array({teste::jogo("Alpha.sfc"), teste::jogo("Beta.sfc"),
                                          teste::jogo("Gama.sfc.7z"), teste::jogo("Delta.sfc"),
                                          teste::jogo("Eps.sfc"), teste::jogo("Zeta.sfc"),
                                          teste::jogo("Omega.sfc"),
                                          teste::jogo("gamelist.xml", "", 10, "g1")}));
        cat->arquivo("snes", "gamelist.xml", servidor);
        const auto r = sync::sync_system("snes");
        EXPECT_EQ(r.texto(), ESPERADO_SNES_R);
        EXPECT_EQ(teste::ler_arquivo(gamelist::caminho(sd)), ESPERADO_SNES);
    }
    {
        // Folder console: mirrors of a local and of server folder entries onto root fake
        // ROMs, dead entries inside folders marked, art wired on entries and mirrors.
        const fs::path sd = paths::system_dir("wiiu");
        fakeroms::create_fake_rom(sd / "Local/code/local.rpx");
        teste::escrever_arquivo(sd / "images/Outro.png", "capa");
        gravar_gamelist(sd, g("./Local/code/local.rpx", "\t\t<name>Local</name>\n\t\t<favorite>true</favorite>\n") +
                                g("./Velho/code/velho.rpx", "\t\t<name>Velho</name>\n\t\t<playcount>1</playcount>\n"));
        cat->console("wiiu", json::array({teste::jogo("Local.zip"), teste::jogo("Velho.zip"), teste::jogo("Outro.zip"),
                                          teste::jogo("Mais.zip"), teste::jogo("Raiz.zip"),
                                          teste::jogo("gamelist.xml", "", 10, "g")}));
        cat->arquivo("wiiu", "gamelist.xml",
                     "<gameList>" +
                         g("./Outro/code/outro.rpx", "<name>Outro Jogo</name><playcount>3</playcount>") +
                         g("./Mais/code/mais.rpx", "\t\t<name>Mais</name>\n\t\t<desc>a&amp;b</desc>\n") +
                         g("./Mais/outra/mais.rpx", "<name>Segunda</name>") +
                         g("./Raiz.rpx", "<name>Raiz</name>") + "</gameList>");
        const auto r = sync::sync_system("wiiu");
        EXPECT_EQ(r.texto(), ESPERADO_WIIU_R);
        EXPECT_EQ(teste::ler_arquivo(gamelist::caminho(sd)), ESPERADO_WIIU);
    }
}
