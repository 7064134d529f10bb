// The main road end to end: the real "TAVIX Runner" process on a fake ROM, on the suite's X
// server, against the loopback link proxy and CDN serving an archive made at test time; the
// emulator is a fake PCSX2 (or a fake umu-run for the PC game). The disk, the store and the
// gamelist are read afterwards.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/servidor_x.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using teste::escrever_arquivo;
using teste::ler_arquivo;

const std::string PS2_FILE = "Jogo (Brazil).iso.7z";
const std::string PS2_FAKE = "Jogo (Brazil).iso";

class Estrada : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        cat = std::make_unique<teste::CatalogoFalso>();
        cat->links_com_nome();
        fs::create_directories(bin());
        // A screen of our own: every runner window is centred, so on the suite's shared
        // screen another test's window could take the clicks meant for this one.
        tela = std::make_unique<teste::TelaPropria>();
    }
    fs::path bin() const { return raiz() / "bin"; }
    fs::path jogadas() const { return raiz() / "jogadas.txt"; }
    std::string log() const { return fs::exists(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : ""; }
    fs::path sd(const std::string& s) const { return paths::system_dir(s); }
    fs::path temp(const std::string& s) const { return paths::temp_dir(s); }
    std::size_t n_jogadas() const {
        if (!fs::exists(jogadas())) return 0;
        const std::string t = ler_arquivo(jogadas());
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }
    // An emulator script that records each start and ends with `codigo`.
    void emulador(const fs::path& p, int codigo) {
        escrever_arquivo(p, "#!/bin/sh\necho \"$@\" >> '" + jogadas().string() + "'\nexit " +
                                std::to_string(codigo) + "\n");
        fs::permissions(p, fs::perms::owner_all);
    }
    void pcsx2(int codigo) { emulador(raiz() / "emulators-linux/pcsx2/pcsx2-qt", codigo); }
    void modo(const std::string& sistema, const std::string& m) {
        db::upsert_system(sistema, 1);
        db::set_keep_mode(sistema, m);
    }
    // A 7-Zip archive of `arvore` (relative name -> bytes), made with the real tool.
    std::string arquivo_7z(const std::vector<std::pair<std::string, std::string>>& arvore) {
        const fs::path fontes = raiz() / "fontes";
        fs::remove_all(fontes);
        for (const auto& [nome, bytes] : arvore) escrever_arquivo(fontes / "arvore" / nome, bytes);
        teste::rodar_ferramenta({"7zz", "a", "-bd", "-y", (fontes / "a.7z").string(), "."},
                                fontes / "arvore");
        return ler_arquivo(fontes / "a.7z");
    }
    void catalogo(const std::string& sistema, const std::string& file, const std::string& bytes) {
        db::EntradaJogo e;
        e.file = file;
        e.name = paths::radical(file);
        e.size = static_cast<std::int64_t>(bytes.size());
        db::replace_games(sistema, {e});
        cat->arquivo(sistema, file, bytes);
        cat->md5_do_link(sistema, file, teste::md5_de(bytes));
    }
    // The ps2 game: an image of incompressible bytes packed as "Jogo (Brazil).iso.7z", its
    // fake ROM and its gamelist entry.
    void jogo_ps2() {
        std::mt19937 g(3);
        imagem.resize(300000);
        for (auto& c : imagem) c = static_cast<char>(g());
        catalogo("ps2", PS2_FILE, arquivo_7z({{PS2_FAKE, imagem}}));
        fakeroms::ensure_fake_rom(sd("ps2"), "ps2", PS2_FILE);
        escrever_arquivo(gamelist::caminho(sd("ps2")),
                         "<?xml version=\"1.0\"?>\n<gameList>\n  <game>\n    <path>./" + PS2_FAKE +
                             "</path>\n    <name>Jogo</name>\n  </game>\n</gameList>\n");
    }
    fs::path rom_ps2() const { return sd("ps2") / PS2_FAKE; }

    proc::OpcoesProcesso opcoes(const std::string& sistema, const fs::path& rom) const {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_RUNNER_EXE, "-system", sistema, "-rom", rom.string()};
        op.argv.insert(op.argv.end(), mais_args.begin(), mais_args.end());
        op.ambiente = paths::Ambiente{{"PATH", bin().string() + ":/usr/bin:/bin"},
                                      {"HOME", raiz().string()},
                                      {"TAVIX_RAIZ", raiz().string()},
                                      {"DISPLAY", tela->display()},
                                      {"LC_ALL", "C.UTF-8"},
                                      {"TZ", "UTC"}};
        return op;
    }
    proc::Execucao rodar(const std::string& sistema, const fs::path& rom) {
        return proc::executar(opcoes(sistema, rom), std::chrono::seconds(90));
    }
    // Presses the OK button of the runner's error view with the pointer (there is no window
    // manager here): clicks down the middle of the window until the runner ends. The
    // notice's button sits right below its text: `do_topo` starts at the window's top.
    std::optional<proc::Termino> apertar_ok(proc::Processo& runner, bool do_topo = false) {
        proc::OpcoesProcesso busca;
        busca.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                      std::to_string(runner.pid()), "--name", "TAVIX", "getwindowgeometry",
                      "--shell"};
        busca.ambiente = opcoes("ps2", {}).ambiente;
        auto g = proc::executar(busca, std::chrono::seconds(30));
        geometria = g.saida;
        auto valor = [&](const std::string& chave) {
            auto p = g.saida.find(chave + "=");
            return p == std::string::npos ? 0 : std::atoi(g.saida.c_str() + p + chave.size() + 1);
        };
        const int x = valor("X"), y = valor("Y"), w = valor("WIDTH"), h = valor("HEIGHT");
        for (int dy = do_topo ? 0 : h / 2; dy < h; dy += 8) {
            proc::OpcoesProcesso clique;
            clique.argv = {"xdotool", "mousemove", std::to_string(x + w / 2),
                           std::to_string(y + dy), "click", "1"};
            clique.ambiente = busca.ambiente;
            proc::executar(clique, std::chrono::seconds(10));
            if (auto fim = runner.esperar(std::chrono::milliseconds(300))) return fim;
        }
        return std::nullopt;
    }

    // Starts the runner and ends it once it shows its error view (the emulator closed at
    // once): the job stays `ready` with its TEMP copy, as after the user's OK.
    void ate_a_tela_de_erro(const std::string& sistema, const fs::path& rom) {
        proc::Processo runner(opcoes(sistema, rom));
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log().find("erro ao usuário") == std::string::npos &&
               std::chrono::steady_clock::now() < limite) {
            ASSERT_FALSE(runner.verificar()) << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(log().find("erro ao usuário"), std::string::npos) << log();
        runner.matar();
    }
    // The visible runner windows as "WIDTHxHEIGHT+X+Y", waiting up to 30 s for one.
    std::string janela_visivel() {
        proc::OpcoesProcesso busca;
        busca.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "TAVIX",
                      "getwindowgeometry", "--shell"};
        busca.ambiente = opcoes("ps2", {}).ambiente;
        auto g = proc::executar(busca, std::chrono::seconds(30));
        auto valor = [&](const std::string& chave) {
            auto p = g.saida.find(chave + "=");
            return p == std::string::npos ? std::string("?") : std::to_string(std::atoi(g.saida.c_str() + p + chave.size() + 1));
        };
        return valor("WIDTH") + "x" + valor("HEIGHT") + "+" + valor("X") + "+" + valor("Y");
    }
    // The visible window's geometry once it is `esperada`, or the last one seen in 20 s: the
    // window before it (same title) can still be mapped for a moment on a loaded machine.
    std::string janela_visivel(const std::string& esperada) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string vista = janela_visivel();
        while (vista != esperada && std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            vista = janela_visivel();
        }
        return vista;
    }

    std::vector<std::string> mais_args;
    std::unique_ptr<teste::TelaPropria> tela;
    std::unique_ptr<teste::CatalogoFalso> cat;
    std::string imagem;
    std::string geometria;
};

TEST_F(Estrada, ForeverKeepsTheImageOnTheShelfAndTheNextStartLaunchesItWithoutALink) {
    jogo_ps2();
    pcsx2(0);
    modo("ps2", db::KEEP_FOREVER);
    auto r = rodar("ps2", rom_ps2());
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(n_jogadas(), 1u) << log();
    EXPECT_EQ(ler_arquivo(rom_ps2()), imagem);
    auto jogo = db::get_game("ps2", PS2_FILE);
    ASSERT_TRUE(jogo);
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->real_path, rom_ps2().string());
    EXPECT_EQ(jogo->disk_size, static_cast<std::int64_t>(imagem.size()));
    EXPECT_NE(ler_arquivo(gamelist::caminho(sd("ps2"))).find("<path>./" + PS2_FAKE + "</path>"),
              std::string::npos);
    EXPECT_TRUE(fs::is_empty(temp("ps2"))) << log();

    const auto links = cat->pedidos_de_link("ps2", PS2_FILE);
    r = rodar("ps2", rom_ps2());
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(n_jogadas(), 2u);
    EXPECT_EQ(cat->pedidos_de_link("ps2", PS2_FILE), links);
    EXPECT_NE(log().find("instalado (db): " + rom_ps2().string()), std::string::npos) << log();
}

TEST_F(Estrada, TempDiscardsAfterPlayAndPutsTheFakeRomBack) {
    jogo_ps2();
    pcsx2(0);
    modo("ps2", db::KEEP_TEMP);
    auto r = rodar("ps2", rom_ps2());
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(n_jogadas(), 1u) << log();
    EXPECT_FALSE(db::get_download("ps2", PS2_FILE));
    EXPECT_TRUE(fs::is_empty(temp("ps2"))) << log();
    EXPECT_TRUE(fakeroms::is_fake(rom_ps2()));
    EXPECT_EQ(fs::file_size(rom_ps2()), 16u);
    EXPECT_FALSE(db::get_game("ps2", PS2_FILE)->installed);
}

// What a kill could leave at the game's name while its fake ROM was written (an empty file,
// part of the marker) is never taken for the game: the game is downloaded and played, and
// the fake ROM comes back whole after play.
TEST_F(Estrada, AnEmptyOrCutFakeRomIsNeverTheGame) {
    jogo_ps2();
    pcsx2(0);
    modo("ps2", db::KEEP_TEMP);
    std::size_t jogadas = 0;
    for (const char* resto : {"", "TAVIX_FAKE"}) {
        fs::remove(rom_ps2());
        escrever_arquivo(rom_ps2(), resto);
        auto r = rodar("ps2", rom_ps2());
        EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
        EXPECT_EQ(n_jogadas(), ++jogadas) << resto << log();
        EXPECT_EQ(cat->pedidos_de_link("ps2", PS2_FILE), jogadas) << resto;
        EXPECT_TRUE(fakeroms::is_fake(rom_ps2())) << resto << log();
        EXPECT_FALSE(db::get_game("ps2", PS2_FILE)->installed) << resto;
    }
}

TEST_F(Estrada, EmulatorThatFailsAtOnceLeavesTheCopyWhichTheNextStartShelvesBeforeLaunching) {
    jogo_ps2();
    pcsx2(127);
    modo("ps2", db::KEEP_FOREVER);
    {
        proc::Processo runner(opcoes("ps2", rom_ps2()));
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log().find("erro ao usuário") == std::string::npos &&
               std::chrono::steady_clock::now() < limite) {
            ASSERT_FALSE(runner.verificar()) << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(log().find("emulador nao abriu: "), std::string::npos) << log();
        auto fim = apertar_ok(runner);
        ASSERT_TRUE(fim) << "the error view's OK button was not found\n" << geometria << log();
        EXPECT_EQ(fim->codigo, 3);
    }
    EXPECT_EQ(n_jogadas(), 1u);
    EXPECT_EQ(db::get_download("ps2", PS2_FILE)->state, db::STATE_READY);
    EXPECT_EQ(ler_arquivo(temp("ps2") / PS2_FAKE / PS2_FAKE), imagem);
    EXPECT_TRUE(fakeroms::is_fake(rom_ps2()));

    // The next start downloads nothing and puts the copy on the shelf before the launch.
    pcsx2(0);
    const auto arquivos = cat->pedidos_de_arquivo();
    const auto links = cat->pedidos_de_link("ps2", PS2_FILE);
    auto r = rodar("ps2", rom_ps2());
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(n_jogadas(), 2u);
    EXPECT_EQ(cat->pedidos_de_arquivo(), arquivos);
    EXPECT_EQ(cat->pedidos_de_link("ps2", PS2_FILE), links);
    EXPECT_EQ(ler_arquivo(rom_ps2()), imagem);
    EXPECT_NE(ler_arquivo(jogadas()).find(rom_ps2().string()), std::string::npos)
        << ler_arquivo(jogadas());
    EXPECT_TRUE(fs::is_empty(temp("ps2"))) << log();
}

// A link reply nested 100,000 levels deep (about 195 KiB) is no link: the runner logs the
// proxy's failure, tries the backup source and shows the not-found window, and ends
// normally when it is closed.
TEST_F(Estrada, ALinkReplyNestedPastAnyFormatShowsTheNotFoundWindow) {
    jogo_ps2();
    pcsx2(0);
    cat->servidor().rota("/getlink.php", teste::Rota{.corpo = "{\"error\": " + std::string(100000, '[') +
                                                              std::string(100000, ']') + "}"});
    proc::Processo runner(opcoes("ps2", rom_ps2()));
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("fonte reserva: ") == std::string::npos && std::chrono::steady_clock::now() < limite) {
        ASSERT_FALSE(runner.verificar()) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log().find("proxy falhou para ps2/" + PS2_FILE + ": resposta inesperada do proxy"), std::string::npos)
        << log();
    auto fim = apertar_ok(runner);
    ASSERT_TRUE(fim) << "the not-found window's button was not found\n" << geometria << log();
    EXPECT_EQ(fim->codigo, 0) << log();
    EXPECT_FALSE(fim->sinal);
    EXPECT_EQ(n_jogadas(), 0u);
    EXPECT_TRUE(fakeroms::is_fake(rom_ps2()));
}

TEST_F(Estrada, PcGameFillsItsSkeletonFolderAndTheEntryFollowsItsLauncher) {
    const std::string file = "Hollow Knight Silksong.7z";
    catalogo("windows", file,
             arquivo_7z({{"Hollow Knight Silksong/Silksong.exe", "MZ jogo"},
                         {"Hollow Knight Silksong/UnityPlayer.dll", "MZ dll"}}));
    const fs::path esqueleto = sd("windows") / "Hollow Knight - Silksong";
    const fs::path fake = esqueleto / "Hollow Knight - Silksong.exe";
    fakeroms::create_fake_rom(fake);
    escrever_arquivo(gamelist::caminho(sd("windows")),
                     "<?xml version=\"1.0\"?>\n<gameList>\n  <game>\n"
                     "    <path>./Hollow Knight - Silksong/Hollow Knight - Silksong.exe</path>\n"
                     "    <name>Hollow Knight: Silksong</name>\n"
                     "    <image>./images/silksong.png</image>\n  </game>\n</gameList>\n");
    emulador(bin() / "umu-run", 0);
    modo("windows", db::KEEP_FOREVER);

    auto r = rodar("windows", fake);
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(n_jogadas(), 1u) << log();
    EXPECT_EQ(ler_arquivo(esqueleto / "Silksong.exe"), "MZ jogo");
    EXPECT_EQ(ler_arquivo(esqueleto / "UnityPlayer.dll"), "MZ dll");
    EXPECT_FALSE(fs::exists(fake));
    const std::string gl = ler_arquivo(gamelist::caminho(sd("windows")));
    EXPECT_NE(gl.find("<path>./Hollow Knight - Silksong/Silksong.exe</path>"), std::string::npos)
        << gl;
    EXPECT_NE(gl.find("<image>./images/silksong.png</image>"), std::string::npos) << gl;
    auto jogo = db::get_game("windows", file);
    ASSERT_TRUE(jogo);
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->real_path, esqueleto.string());
}


// ---- a `ready` copy left in TEMP by a run whose emulator closed at once ----

enum class Copia { CartuchoZip, ImagemSem7zExtraido, IsoDePs3 };
enum class Forma { FakeRom, CaminhoEmTemp };

struct CasoDeCopia {
    const char* nome;
    std::string sistema, file;
    std::string temp_rel;  // the copy in TEMP, relative to TEMP
    std::string prateleira;  // what the emulator opens once the copy is on the shelf
};

CasoDeCopia caso_de(Copia c) {
    switch (c) {
        case Copia::CartuchoZip: return {"zip", "mame", "Jogo.zip", "Jogo.zip", "Jogo.zip"};
        case Copia::ImagemSem7zExtraido:
            return {"7z", "ps2", PS2_FILE, PS2_FILE, PS2_FAKE};
        case Copia::IsoDePs3: return {"iso", "ps3", "Jogo.iso", "Jogo.iso", "Jogo.iso"};
    }
    return {};
}

class CopiaEmTemp : public Estrada, public ::testing::WithParamInterface<std::tuple<Copia, Forma>> {
protected:
    void preparar(const CasoDeCopia& c) {
        if (c.sistema == "ps2") {
            jogo_ps2();
            db::set_setting("decompress", nlohmann::json{{"ps2", false}});
        } else {
            catalogo(c.sistema, c.file, c.sistema == "mame" ? teste::zip_em_memoria({{"jogo.bin", "rom"}})
                                                            : std::string(40000, 'x'));
            fakeroms::ensure_fake_rom(sd(c.sistema), c.sistema, c.file);
        }
        if (c.sistema == "mame") {
            escrever_arquivo(raiz() / ".config/retroarch/cores/mame2016_libretro.so", "");
            mais_args = {"-emulator", "libretro", "-core", "mame2016"};
        }
    }
    void emulador_de(const std::string& sistema, int codigo) {
        if (sistema == "ps2") pcsx2(codigo);
        else emulador(bin() / (sistema == "mame" ? "retroarch" : "rpcs3"), codigo);
    }
    fs::path fake(const CasoDeCopia& c) const { return sd(c.sistema) / fakeroms::fake_rom_name(c.sistema, c.file); }
    std::string ultima_jogada() const {
        std::string t = ler_arquivo(jogadas());
        t.pop_back();
        return t.substr(t.rfind('\n') + 1);
    }
    // Back to a game that is only a fake ROM in the catalogue.
    void limpar(const CasoDeCopia& c) {
        fs::remove_all(temp(c.sistema));
        for (const auto& e : fs::directory_iterator(sd(c.sistema)))
            if (e.path().filename() != "gamelist.xml") fs::remove_all(e.path());
        db::delete_download(c.sistema, c.file);
        db::set_game_installed(c.sistema, c.file, false);
        fakeroms::ensure_fake_rom(sd(c.sistema), c.sistema, c.file);
        fs::remove(paths::LOG_FILE);
    }
};

TEST_P(CopiaEmTemp, IsDiscardedAfterPlayInTempAndShelvedBeforeLaunchOtherwise) {
    const auto [copia, forma] = GetParam();
    const CasoDeCopia c = caso_de(copia);
    preparar(c);
    for (const char* m : {db::KEEP_TEMP, db::KEEP_FOREVER, db::KEEP_ASK}) {
        SCOPED_TRACE(m);
        limpar(c);
        modo(c.sistema, m);
        emulador_de(c.sistema, 127);
        ate_a_tela_de_erro(c.sistema, fake(c));
        const fs::path copia_temp = temp(c.sistema) / c.temp_rel;
        ASSERT_TRUE(fs::exists(copia_temp)) << log();
        auto job = db::get_download(c.sistema, c.file);
        ASSERT_TRUE(job && job->state == db::STATE_READY) << log();
        ASSERT_TRUE(fakeroms::is_fake(fake(c)));

        emulador_de(c.sistema, 0);
        const auto jogadas_antes = n_jogadas();
        const auto baixados = cat->pedidos_de_arquivo();
        const fs::path rom = forma == Forma::FakeRom ? fake(c) : copia_temp;
        auto r = proc::executar(opcoes(c.sistema, rom), std::chrono::seconds(40));
        EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();  // no question was left open
        EXPECT_EQ(n_jogadas(), jogadas_antes + 1) << log();
        EXPECT_EQ(cat->pedidos_de_arquivo(), baixados);
        EXPECT_NE(log().find("cópia completa em TEMP, sem pedir link"), std::string::npos) << log();
        EXPECT_TRUE(!fs::exists(temp(c.sistema)) || fs::is_empty(temp(c.sistema))) << log();
        auto jogo = db::get_game(c.sistema, c.file);
        ASSERT_TRUE(jogo);
        if (std::string(m) == db::KEEP_TEMP) {
            EXPECT_NE(ultima_jogada().find(copia_temp.string()), std::string::npos) << ultima_jogada();
            EXPECT_FALSE(db::get_download(c.sistema, c.file));
            EXPECT_TRUE(fakeroms::is_fake(fake(c)));
            EXPECT_EQ(fs::file_size(fake(c)), 16u);
            EXPECT_FALSE(jogo->installed);
        } else {
            const fs::path na_prateleira = sd(c.sistema) / c.prateleira;
            EXPECT_NE(ultima_jogada().find(na_prateleira.string()), std::string::npos) << ultima_jogada();
            EXPECT_TRUE(fs::exists(na_prateleira));
            EXPECT_FALSE(fakeroms::is_fake(na_prateleira));
            EXPECT_TRUE(jogo->installed);
            ASSERT_TRUE(jogo->real_path);
            EXPECT_EQ(jogo->real_path->find(temp(c.sistema).string()), std::string::npos) << *jogo->real_path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    TresCopias, CopiaEmTemp,
    ::testing::Combine(::testing::Values(Copia::CartuchoZip, Copia::ImagemSem7zExtraido, Copia::IsoDePs3),
                       ::testing::Values(Forma::FakeRom, Forma::CaminhoEmTemp)),
    [](const auto& info) {
        return std::string(caso_de(std::get<0>(info.param)).nome) +
               (std::get<1>(info.param) == Forma::FakeRom ? "_fake" : "_temp");
    });

TEST_F(Estrada, RefusedPlacementLaunchesFromTempAndAsksAfterPlayOrLogsItWasNotKept) {
    jogo_ps2();
    modo("ps2", db::KEEP_ASK);
    pcsx2(127);
    ate_a_tela_de_erro("ps2", rom_ps2());
    // The user's own image now stands where the game would go.
    fs::remove(rom_ps2());
    escrever_arquivo(rom_ps2(), "imagem do usuário");

    // Download-only: nothing is said to be kept.
    fs::remove(paths::LOG_FILE);
    mais_args = {"-sobaixar", "1"};
    auto r = rodar("ps2", rom_ps2());
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(log().find("jogo guardado"), std::string::npos) << log();
    EXPECT_NE(log().find("não deu para guardar"), std::string::npos) << log();
    EXPECT_EQ(db::get_download("ps2", PS2_FILE)->state, db::STATE_READY);

    // Play: launched from TEMP, then the keep question.
    mais_args.clear();
    pcsx2(0);
    proc::Processo runner(opcoes("ps2", rom_ps2()));
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (n_jogadas() < 2 && std::chrono::steady_clock::now() < limite) {
        ASSERT_FALSE(runner.verificar()) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(n_jogadas(), 2u) << log();
    EXPECT_NE(ler_arquivo(jogadas()).find((temp("ps2") / PS2_FAKE / PS2_FAKE).string()), std::string::npos);
    // The keep dialog, centred on the suite's 1280 x 800 screen.
    EXPECT_EQ(janela_visivel("420x230+430+285"), "420x230+430+285") << log();
    EXPECT_FALSE(runner.verificar()) << log();  // the question waits for an answer
    runner.matar();
    EXPECT_EQ(ler_arquivo(rom_ps2()), "imagem do usuário");
}

TEST_F(Estrada, PlaylistLeadingOutOfTempFailsTheJobAndMovesNothing) {
    const fs::path fora = raiz() / "fora" / "pasta";
    escrever_arquivo(fora / "PS3_GAME/USRDIR/EBOOT.BIN", "do usuário");
    escrever_arquivo(sd("ps3") / ".." / "x" / "PS3_DISC.SFB", "outro");
    emulador(bin() / "rpcs3", 0);
    modo("ps3", db::KEEP_FOREVER);
    for (const std::string& linha : {fora.string(), std::string("../../x")}) {
        SCOPED_TRACE(linha);
        fs::remove(paths::LOG_FILE);
        catalogo("ps3", "Jogo.m3u", linha + "\n");
        fakeroms::ensure_fake_rom(sd("ps3"), "ps3", "Jogo.m3u");
        ate_a_tela_de_erro("ps3", sd("ps3") / fakeroms::fake_rom_name("ps3", "Jogo.m3u"));
        EXPECT_NE(log().find("aponta para fora da sua pasta"), std::string::npos) << log();
        EXPECT_FALSE(db::get_download("ps3", "Jogo.m3u"));
        EXPECT_EQ(n_jogadas(), 0u);
        EXPECT_EQ(ler_arquivo(fora / "PS3_GAME/USRDIR/EBOOT.BIN"), "do usuário");
        EXPECT_EQ(ler_arquivo(sd("ps3") / ".." / "x" / "PS3_DISC.SFB"), "outro");
        EXPECT_TRUE(fakeroms::is_fake(sd("ps3") / fakeroms::fake_rom_name("ps3", "Jogo.m3u")));
        EXPECT_FALSE(db::get_game("ps3", "Jogo.m3u")->installed);
    }
}

// A console folder where TEMP cannot be made (a file stands in its place): the player sees
// the error view with the cause, the runner ends once it is closed, and nothing of the game
// is left behind.
TEST_F(Estrada, TempThatCannotBeMadeShowsTheErrorViewWithTheCause) {
    jogo_ps2();
    pcsx2(0);
    escrever_arquivo(sd("ps2") / "TEMP", "um arquivo onde a pasta TEMP seria criada");
    proc::Processo runner(opcoes("ps2", rom_ps2()));
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("erro ao usuário") == std::string::npos && std::chrono::steady_clock::now() < limite) {
        ASSERT_FALSE(runner.verificar()) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(log().find("erro ao usuário: Não foi possível reservar o download deste jogo: " +
                         (sd("ps2") / "TEMP").string() + " está no caminho e não pôde ser trocado. Apague ou renomeie "
                         "esse item."),
              std::string::npos)
        << log();
    ASSERT_TRUE(apertar_ok(runner)) << geometria << log();
    EXPECT_EQ(n_jogadas(), 0u);
    EXPECT_TRUE(fakeroms::is_fake(rom_ps2()));
    EXPECT_FALSE(db::get_download("ps2", PS2_FILE));
    EXPECT_EQ(ler_arquivo(sd("ps2") / "TEMP"), "um arquivo onde a pasta TEMP seria criada");
}

// Any other failure on the road (here a store that is not a database) shows the notice
// with its cause before the runner ends with exit code 1.
TEST_F(Estrada, AFailureOnTheRoadShowsTheNoticeWithItsCause) {
    jogo_ps2();
    for (const char* fim : {"-wal", "-shm"}) fs::remove(paths::DB_FILE.string() + fim);
    escrever_arquivo(paths::DB_FILE, std::string(4096, 'x'));
    proc::Processo runner(opcoes("ps2", rom_ps2()));
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("aviso: Não deu para abrir o jogo: ") == std::string::npos &&
           std::chrono::steady_clock::now() < limite) {
        ASSERT_FALSE(runner.verificar()) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto fim = apertar_ok(runner, true);
    ASSERT_TRUE(fim) << geometria << log();
    EXPECT_EQ(fim->codigo, 1);
    EXPECT_TRUE(fakeroms::is_fake(rom_ps2()));
}

TEST_F(Estrada, ErrorViewIsCentredAfterItsResize) {
    jogo_ps2();
    pcsx2(127);
    modo("ps2", db::KEEP_FOREVER);
    proc::Processo runner(opcoes("ps2", rom_ps2()));
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log().find("erro ao usuário") == std::string::npos && std::chrono::steady_clock::now() < limite) {
        ASSERT_FALSE(runner.verificar()) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The suite's own screen is 1280 x 800.
    EXPECT_EQ(janela_visivel("460x260+410+270"), "460x260+410+270");
    runner.matar();
}

}  // namespace
}  // namespace tavix::runner
