// The real "TAVIX Runner" process: exit codes, its standard error, tavix.log and the store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/atualizacao_parada.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/servidor_x.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using teste::escrever_arquivo;
using teste::ler_arquivo;

class Runner : public teste::InstalacaoTemporaria {
protected:
    // Runs the runner with no display and only the install root in its environment.
    proc::Execucao rodar(const std::vector<std::string>& args,
                         const std::string& path = "/usr/bin:/bin",
                         const paths::Ambiente& mais = {}) {
        return proc::executar(opcoes(args, path, mais), std::chrono::seconds(60));
    }
    proc::OpcoesProcesso opcoes(const std::vector<std::string>& args, const std::string& path,
                                const paths::Ambiente& mais) {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_RUNNER_EXE};
        op.argv.insert(op.argv.end(), args.begin(), args.end());
        op.ambiente = paths::Ambiente{{"PATH", path},
                                      {"HOME", raiz().string()},
                                      {"TAVIX_RAIZ", raiz().string()},
                                      {"LC_ALL", "C.UTF-8"},
                                      {"TZ", "UTC"}};
        for (const auto& [k, v] : mais) (*op.ambiente)[k] = v;
        return op;
    }
    std::string log() const { return ler_arquivo(paths::LOG_FILE); }
    // An executable script at `p`.
    static void script(const fs::path& p, const std::string& corpo) {
        escrever_arquivo(p, "#!/bin/sh\n" + corpo);
        fs::permissions(p, fs::perms::owner_all);
    }
    // A catalogue of one game, "Jogo.zip", whose link the fake proxy serves, and its fake
    // ROM in the system folder (the path the front end passes).
    fs::path jogo_no_catalogo(teste::CatalogoFalso& cat, const std::string& sistema) {
        db::EntradaJogo entrada;
        entrada.file = "Jogo.zip";
        entrada.name = "Jogo";
        entrada.size = 1000;
        db::replace_games(sistema, {entrada});
        cat.arquivo(sistema, "Jogo.zip", "PK jogo");
        fakeroms::ensure_fake_rom(paths::system_dir(sistema), sistema, "Jogo.zip");
        return paths::system_dir(sistema) / fakeroms::fake_rom_name(sistema, "Jogo.zip");
    }
};

TEST_F(Runner, NoSystemOrNoRomEndsWithZeroAfterTheStartLines) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-system", "-rom", "/r/roms/nes/a.nes"},
          std::vector<std::string>{"/home/es", "-system", "nes"}}) {
        auto r = rodar(args);
        EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    }
    std::string l = log();
    EXPECT_NE(l.find("RUNNER ARGS system='' rom='/r/roms/nes/a.nes' emulator='' core=''"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("sistema ES="), std::string::npos) << l;
}

TEST_F(Runner, StartFinishesAnInterruptedEmulatorUpdateFirst) {
    teste::parar_atualizacao_antes_da_devolucao(paths::EMULATORS_DIR / "dolphin");
    auto r = rodar({"-system", "gc"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    teste::conferir_atualizacao_concluida(paths::EMULATORS_DIR / "dolphin");
}

TEST_F(Runner, MissingRequiredValueExitsTwoWithTheUsage) {
    auto r = rodar({"-system", "ps2", "-rom", "/r/roms/ps2/A.iso", "-netplaymode"});
    EXPECT_EQ(r.termino.codigo, 2);
    EXPECT_NE(r.saida.find("uso: TAVIX Runner"), std::string::npos) << r.saida;
    EXPECT_NE(r.saida.find("-netplaymode"), std::string::npos) << r.saida;
}

TEST_F(Runner, SplitSystemNamesAndAWindowThatCannotOpenExitsOne) {
    // No link proxy and no backup source: the not-found window must open, and there is
    // no display.
    auto r = rodar({"-system", " odyssey2 ", "-rom", "/x/tavix/roms/o2em/Game.bin"});
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    std::string l = log();
    EXPECT_NE(l.find("sistema ES='odyssey2' armazenamento='o2em'"), std::string::npos) << l;
    EXPECT_NE(l.find("o2em/Game"), std::string::npos) << l;  // link asked under o2em
}

TEST_F(Runner, InstalledPathDeletedByHandIsMarkedAndItsFakeRomRestored) {
    db::EntradaJogo entrada;
    entrada.file = "Jogo.zip";
    entrada.name = "Jogo";
    entrada.size = 1000;
    db::replace_games("nes", {entrada});
    db::set_game_installed("nes", "Jogo.zip", true, 1000,
                           (paths::system_dir("nes") / "Jogo.nes").string());
    fs::path rom = paths::system_dir("nes") / fakeroms::fake_rom_name("nes", "Jogo.zip");
    auto r = rodar({"-system", "nes", "-rom", rom.string()});
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;  // the download's link cannot be had here
    auto jogo = db::get_game("nes", "Jogo.zip");
    ASSERT_TRUE(jogo);
    EXPECT_FALSE(jogo->installed);
    EXPECT_TRUE(fakeroms::is_fake(rom));
    EXPECT_NE(log().find("nes/Jogo.zip"), std::string::npos) << log();
}

TEST_F(Runner, DownloadOnlyForARealFileEndsAtOnce) {
    fs::path rom = paths::system_dir("nes") / "Real.nes";
    escrever_arquivo(rom, "NES\x1a conteudo");
    auto r = rodar({"-system", "nes", "-rom", rom.string(), "-sobaixar", "1"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_NE(log().find("já está no disco"), std::string::npos) << log();
}

TEST_F(Runner, GamesFolderBeingMovedRefusesTheGameAndAnInterruptedMoveIsUndone) {
    fs::path rom = paths::system_dir("nes") / "Real.nes";
    escrever_arquivo(rom, "NES\x1a conteudo");
    const fs::path para = raiz() / "disco" / "jogos";
    const fs::path copia = raiz() / "disco" / "jogos.tavix-movendo";
    escrever_arquivo(copia / "nes" / "Real.nes", "NES");
    // With the tokens a move writes in the old folder and in the copy, and records.
    const std::string ficha_de(32, 'd');
    const std::string ficha_copia(32, 'c');
    escrever_arquivo(paths::DEFAULT_ROMS_DIR / mudanca::ARQUIVO_FICHA, ficha_de);
    escrever_arquivo(copia / mudanca::ARQUIVO_FICHA, ficha_copia);
    auto marcador = [&](std::int64_t pid) {
        nlohmann::json j = {{"de", paths::DEFAULT_ROMS_DIR.string()},
                            {"para", para.string()},
                            {"etapa", "copia"},
                            {"pid", pid},
                            {"ficha_de", ficha_de},
                            {"ficha_copia", ficha_copia}};
        escrever_arquivo(paths::DATA_DIR / "mudanca_pasta.json", j.dump());
    };
    // A partial download that no job keeps, which the stale-job sweep would delete.
    const fs::path parcial = paths::temp_dir("nes") / "Velho.zip.part";
    escrever_arquivo(parcial, "metade");
    // This test process is the one moving (its id in the marker, the move's lock held): the
    // runner tells so and does nothing else, not even the sweep.
    marcador(::getpid());
    proc::Execucao r;
    {
        mudanca::detail::TravaDaMudanca trava;
        ASSERT_TRUE(trava);
        r = rodar({"-system", "nes", "-rom", rom.string(), "-sobaixar", "1"});
    }
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    std::string l = log();
    EXPECT_NE(l.find("aviso: A pasta dos jogos está sendo movida: A pasta dos jogos está sendo movida"), std::string::npos) << l;
    EXPECT_EQ(l.find("já está no disco"), std::string::npos) << l;
    EXPECT_TRUE(fs::exists(copia));
    EXPECT_TRUE(fs::exists(parcial));
    // The mover died halfway through its copy: the runner's start undoes the move, tells the
    // player so, and goes on.
    proc::OpcoesProcesso op;
    op.argv = {"true"};
    proc::Processo morto(op);
    const auto pid_morto = morto.pid();
    morto.esperar();
    marcador(pid_morto);
    r = rodar({"-system", "nes", "-rom", rom.string(), "-sobaixar", "1"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    l = log();
    EXPECT_NE(l.find("já está no disco"), std::string::npos) << l;
    EXPECT_NE(l.find("aviso: Pasta dos jogos: Uma mudança interrompida da pasta dos jogos foi desfeita: a cópia para " +
                     para.string() + " não chegou ao fim; os jogos continuam em " +
                     paths::DEFAULT_ROMS_DIR.string() + ". Nada foi movido."),
              std::string::npos)
        << l;
    EXPECT_FALSE(fs::exists(copia));
    EXPECT_FALSE(fs::exists(paths::DATA_DIR / "mudanca_pasta.json"));
    EXPECT_EQ(ler_arquivo(rom), "NES\x1a conteudo");
    EXPECT_FALSE(fs::exists(parcial));
}

TEST_F(Runner, PcGameWithoutProtonTellsSoAndWithoutADisplayOnlyLogsIt) {
    // A .bat inside the installed folder, no Proton, Wine or umu to be found.
    fs::path bat = paths::system_dir("windows") / "Jogo" / "Jogo.bat";
    escrever_arquivo(bat, "@echo off\r\n");
    auto r = rodar({"-system", "windows", "-rom", bat.string()}, "/nao-existe");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    std::string l = log();
    EXPECT_NE(l.find("aviso: Falta o Proton"), std::string::npos) << l;
    EXPECT_NE(l.find("aviso sem janela"), std::string::npos) << l;
}

TEST_F(Runner, EmulatorCheckTellsWhatIsMissingAndLaunchesNothing) {
    struct Caso {
        std::string sistema;
        std::string aviso;
        int codigo;
    };
    const std::vector<Caso> casos = {
        {"consolesemnome",
         "aviso: Este console não abre no Linux: O TAVIX ainda não sabe abrir "
         "jogos de 'consolesemnome'",
         0},
        // RetroArch can be fetched: the emulator window must open first, and without a display
        // the run ends with 1.
        {"nes", "emulador ausente, buscando linux/retroarch", 1},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sistema);
        fs::path rom = paths::system_dir(c.sistema) / "Real.bin";
        escrever_arquivo(rom, "conteudo real");
        // No emulator anywhere: an empty search path and an empty home.
        auto r = rodar({"-system", c.sistema, "-rom", rom.string()}, (raiz() / "vazio").string());
        EXPECT_EQ(r.termino.codigo, c.codigo) << r.saida;
        EXPECT_NE(log().find(c.aviso), std::string::npos) << log();
        EXPECT_EQ(log().find("FIM "), std::string::npos) << log();
    }
}

// An installed PC game whose shelf entry is a real .bat inside its folder, with a fake
// `wine` as the only runtime; it records its arguments and exits with a chosen code.
class JogoDePcInstalado : public Runner {
protected:
    fs::path bin() const { return raiz() / "bin-falso"; }
    fs::path registro() const { return raiz() / "registro.txt"; }
    fs::path bat() const { return paths::system_dir("windows") / "Jogo" / "bin" / "start.bat"; }
    void SetUp() override {
        Runner::SetUp();
        escrever_arquivo(bat(), "@echo off\r\n");
        db::EntradaJogo entrada;
        entrada.file = "Jogo.zip";
        entrada.size = 1000;
        db::replace_games("windows", {entrada});
        db::set_game_installed("windows", "Jogo.zip", true, 1000,
                               (paths::system_dir("windows") / "Jogo").string());
    }
    void wine(int codigo) {
        escrever_arquivo(bin() / "wine", "#!/bin/sh\nfor a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done > '" +
                                             registro().string() + "'\nexit " +
                                             std::to_string(codigo) + "\n");
        fs::permissions(bin() / "wine", fs::perms::owner_all);
    }
};

TEST_F(JogoDePcInstalado, TheBatOnTheShelfIsWhatRuns) {
    wine(0);
    auto r = rodar({"/home/es", "-system", "windows", "-rom", bat().string()},
                   bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_NE(ler_arquivo(registro()).find("arg=" + bat().string() + "\n"), std::string::npos)
        << ler_arquivo(registro());
    EXPECT_NE(log().find("instalado (db): " + bat().string()), std::string::npos) << log();
}

// Launching an installed game makes no request and opens no archive, so the runner loads
// neither libcurl nor OpenSSL nor libzip nor libarchive for it: loading them was most of its
// start.
TEST_F(JogoDePcInstalado, LaunchingItLoadsNoNetworkTlsOrArchiveLibrary) {
    wine(0);
    const fs::path rastro = raiz() / "carregadas";
    auto r = rodar({"-system", "windows", "-rom", bat().string()}, bin().string() + ":/usr/bin:/bin",
                   {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", rastro.string()}});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    ASSERT_TRUE(fs::exists(registro())) << "the game was launched";
    std::string carregadas;
    for (const auto& e : fs::directory_iterator(raiz()))
        if (e.path().filename().string().rfind("carregadas.", 0) == 0) carregadas += ler_arquivo(e.path());
    ASSERT_NE(carregadas.find("libsqlite3.so"), std::string::npos) << "the loader's trace is there";
    for (const char* biblioteca : {"libcurl", "libssl", "libcrypto", "libzip", "libarchive"})
        EXPECT_EQ(carregadas.find(biblioteca), std::string::npos) << biblioteca;
}

TEST_F(JogoDePcInstalado, QuickExitWith127TellsTheGameDidNotOpenAndExitsThree) {
    wine(127);
    auto r = rodar({"-system", "windows", "-rom", bat().string()}, bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 3) << r.saida;
    EXPECT_NE(log().find("aviso: O jogo não abriu"), std::string::npos) << log();
}

TEST_F(JogoDePcInstalado, DownloadOnlyLaunchesNothing) {
    wine(0);
    auto r = rodar({"-system", "windows", "-rom", bat().string(), "-sobaixar", "1"},
                   bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_FALSE(fs::exists(registro()));
    EXPECT_NE(log().find("já instalado"), std::string::npos) << log();
}

TEST_F(Runner, DownloadOnlyOnAnInstalledArcadeGameFetchesItsMissingDependencies) {
    teste::CatalogoFalso cat;
    db::EntradaJogo jogo, bios;
    jogo.file = "Jogo.zip";
    bios.file = "naomi.zip";
    db::replace_games("naomi", {jogo, bios});
    fs::path rom = paths::system_dir("naomi") / "Jogo.zip";
    escrever_arquivo(rom, "PK jogo");
    db::set_game_installed("naomi", "Jogo.zip", true, 7, rom.string());
    fakeroms::create_fake_rom(paths::system_dir("naomi") / "naomi.zip");
    const std::string zip = teste::zip_em_memoria({{"naomi.bin", "bios"}});
    cat.arquivo("naomi", "naomi.zip", zip);
    // An emulator that would record any start.
    script(raiz() / "bin" / "retroarch", "touch '" + (raiz() / "iniciado").string() + "'\n");

    auto r = rodar({"-system", "naomi", "-rom", rom.string(), "-sobaixar", "1"},
                   (raiz() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_EQ(ler_arquivo(paths::system_dir("naomi") / "naomi.zip"), zip);
    EXPECT_FALSE(fs::exists(raiz() / "iniciado"));
    EXPECT_NE(log().find("já instalado: " + rom.string()), std::string::npos) << log();
    EXPECT_EQ(log().find("instalado (db)"), std::string::npos) << log();
}

TEST_F(Runner, InstalledMameGameGetsItsBiosBesideItBeforeTheEmulatorStarts) {
    // ES system "mame" run through a fake RetroArch; the game lives in a romset system whose
    // games need a BIOS zip fetched from the mame catalogue.
    teste::CatalogoFalso cat;
    cat.arquivo("mame", "pgm.zip", "PK bios pgm");
    fs::path rom = paths::system_dir("mame139") / "pgemeni.zip";
    escrever_arquivo(rom, "PK jogo");
    escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "mame2016_libretro.so", "");
    const fs::path visto = raiz() / "bios-vista.txt";
    script(raiz() / "bin" / "retroarch",
           "cat '" + (paths::system_dir("mame139") / "pgm.zip").string() + "' > '" + visto.string() + "'\n");

    auto r = rodar({"-system", "mame", "-emulator", "libretro", "-core", "mame2016", "-rom", rom.string()},
                   (raiz() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    ASSERT_TRUE(fs::exists(visto)) << log();
    EXPECT_EQ(ler_arquivo(visto), "PK bios pgm");
}

TEST_F(Runner, ChecksBeforeTheDownloadDependOnTheSystem) {
    teste::CatalogoFalso cat;
    struct Caso {
        std::string sistema;
        bool com_wine;
        std::string aviso;  // empty: no notice, the download is reached
    };
    const std::vector<Caso> casos = {
        {"ps4", false, ""},
        {"windows", false, "aviso: Falta o Proton"},
        {"windows", true, ""},
        // No PCSX2: the emulator window must fetch it, and without a display the run ends
        // with 1 before any notice.
        {"ps2", true, ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sistema + (c.com_wine ? " com wine" : ""));
        fs::remove(paths::LOG_FILE);
        fs::path bin = raiz() / "bin-checagem";
        fs::remove_all(bin);
        fs::create_directories(bin);
        if (c.com_wine) script(bin / "wine", "exit 0\n");
        fs::path rom = jogo_no_catalogo(cat, c.sistema);
        auto r = rodar({"-system", c.sistema, "-rom", rom.string()}, bin.string());
        EXPECT_EQ(r.termino.codigo, c.aviso.empty() ? 1 : 0) << r.saida;
        std::string l = log();
        for (const char* aviso : {"aviso: Falta o Proton", "aviso: Falta o emulador", "aviso: Este console"}) {
            if (c.aviso == aviso) EXPECT_NE(l.find(aviso), std::string::npos) << l;
            else EXPECT_EQ(l.find(aviso), std::string::npos) << l;
        }
        // The download window is the next step; there is no display for it here.
        bool baixa = r.saida.find("Não foi possível abrir a janela") != std::string::npos;
        EXPECT_EQ(baixa, c.aviso.empty()) << l << r.saida;
        EXPECT_EQ(l.find("emulador ausente, buscando linux/pcsx2") != std::string::npos, c.sistema == "ps2") << l;
    }
}

// A game another live runner is downloading: a second runner says so, in a window placed
// above every centred runner window (the first one's is always on top as well), and starts
// nothing.
TEST_F(Runner, ALiveJobIsToldAboveTheCentredWindowsAndStartsNothing) {
    teste::CatalogoFalso cat;
    fs::path rom = jogo_no_catalogo(cat, "nes");
    jobs::begin("nes", "Jogo.zip");  // owned by this (live) test process

    // A screen of our own: Tk marks no window with its process id, so on the suite's shared
    // screen another test's runner window could be taken for this one.
    const teste::TelaPropria tela("1280x800x24");
    const std::string& display = tela.display();

    proc::OpcoesProcesso op;
    op.argv = {TAVIX_RUNNER_EXE, "-system", "nes", "-rom", rom.string()};
    op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"HOME", raiz().string()},
                                  {"TAVIX_RAIZ", raiz().string()}, {"DISPLAY", display},
                                  {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
    proc::Processo runner(op);
    // The runner's window, once mapped, is destroyed the way a program does without a
    // window manager; the runner takes it as closed and ends normally.
    proc::OpcoesProcesso busca;
    busca.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "TAVIX"};
    busca.ambiente = op.ambiente;
    auto achada = proc::executar(busca, std::chrono::seconds(90));
    ASSERT_EQ(achada.termino.codigo, 0) << achada.saida << log();
    EXPECT_FALSE(runner.verificar()) << "the window must keep the runner waiting";
    std::istringstream ids(achada.saida);
    std::string id;
    ASSERT_TRUE(ids >> id) << achada.saida;
    proc::OpcoesProcesso geometria;
    geometria.argv = {"xdotool", "getwindowgeometry", "--shell", id};
    geometria.ambiente = op.ambiente;
    const auto g = proc::executar(geometria, std::chrono::seconds(30)).saida;
    auto valor = [&](const std::string& chave) {
        const auto p = g.find(chave + "=");
        return p == std::string::npos ? -1 : std::atoi(g.c_str() + p + chave.size() + 1);
    };
    // Its bottom above the top of the tallest centred window (300 px on an 800 px screen).
    EXPECT_GE(valor("Y"), 0) << g;
    EXPECT_LE(valor("Y") + valor("HEIGHT"), (800 - 300) / 2) << g;
#ifdef TAVIX_CAPTURA
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
    fs::create_directories(TAVIX_SHOTS_DIR);
    proc::OpcoesProcesso captura;
    captura.argv = {TAVIX_CAPTURA, std::string(TAVIX_SHOTS_DIR) + "/runner_jogo_em_outra_janela.png"};
    captura.ambiente = op.ambiente;
    (*captura.ambiente)["QT_QPA_PLATFORM"] = "xcb";
    EXPECT_EQ(proc::executar(captura, std::chrono::seconds(30)).termino.codigo, 0);
#endif
    proc::OpcoesProcesso fechar;
    fechar.argv = {"xdotool", "windowclose", id};
    fechar.ambiente = op.ambiente;
    EXPECT_EQ(proc::executar(fechar, std::chrono::seconds(60)).termino.codigo, 0);
    const auto fim = runner.esperar(std::chrono::seconds(60));
    ASSERT_TRUE(fim) << "the runner must end once its window is gone" << log();
    EXPECT_EQ(*fim, (proc::Termino{0, std::nullopt})) << log();

    std::string l = log();
    EXPECT_NE(l.find("download em andamento pelo processo " + std::to_string(::getpid())), std::string::npos) << l;
    EXPECT_NE(l.find("aviso: Jogo em outra janela: Este jogo está sendo baixado em outra janela do TAVIX."),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("não está disponível"), std::string::npos) << l;
    EXPECT_EQ(l.find("janela de download"), std::string::npos) << l;
    EXPECT_NE(l.find("janela destruída por fora"), std::string::npos) << l;
    EXPECT_TRUE(jobs::active_job("nes", "Jogo.zip"));  // the job was left alone
}

// An install folder whose data folder takes no writes: the runner refuses it at once with exit
// code 1, the cause on standard error and in its notice window (the player is in EmulationStation
// and reads no terminal); the controller-enumeration child opens no window.
TEST_F(Runner, AnInstallFolderWhoseDataTakesNoWritesIsRefusedInANotice) {
    teste::PastaSoLeitura so_leitura(paths::DATA_DIR);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    // The refusal the core raises here, on the same folder (its wording is the core's test).
    const std::string linha =
        "TAVIX Runner: " + teste::mensagem_de_erro<paths::RaizInvalida>([] { core::inicializar(); });
    ASSERT_NE(linha.find(paths::DATA_DIR.string()), std::string::npos) << linha;
    const teste::TelaPropria tela("1024x768x24");
    proc::OpcoesProcesso op;
    op.argv = {TAVIX_RUNNER_EXE, "-system", "nes", "-rom", (raiz() / "roms/nes/Jogo.nes").string()};
    op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"HOME", raiz().string()},
                                  {"TAVIX_RAIZ", raiz().string()}, {"DISPLAY", tela.display()},
                                  {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
    op.saida = proc::Saida::Capturar;
    proc::Processo runner(op);
    EXPECT_EQ(runner.ler_linha(std::chrono::seconds(60)).dados, linha);
    proc::OpcoesProcesso busca;
    busca.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "TAVIX"};
    busca.ambiente = op.ambiente;
    const auto achada = proc::executar(busca, std::chrono::seconds(90));
    ASSERT_EQ(achada.termino.codigo, 0) << achada.saida;
    EXPECT_FALSE(runner.verificar()) << "the notice must keep the runner waiting";
    proc::OpcoesProcesso fechar;
    fechar.argv = {"xdotool", "windowclose", achada.saida.substr(0, achada.saida.find('\n'))};
    fechar.ambiente = op.ambiente;
    EXPECT_EQ(proc::executar(fechar, std::chrono::seconds(60)).termino.codigo, 0);
    const auto fim = runner.esperar(std::chrono::seconds(60));
    ASSERT_TRUE(fim) << "the runner must end once its notice is gone";
    EXPECT_EQ(*fim, (proc::Termino{1, std::nullopt}));

    // The child mode, on the same screen: the same line and code, and no window to wait for.
    op.argv = {TAVIX_RUNNER_EXE, seeder_controles::FLAG_ENUM, TAVIX_SDL_FALSO, (raiz() / "saida.json").string()};
    const auto filho = proc::executar(op, std::chrono::seconds(30));
    EXPECT_FALSE(filho.esgotado);
    EXPECT_EQ(filho.termino.codigo, 1);
    EXPECT_EQ(filho.saida, linha + "\n");
}

class ModoFilho : public ::testing::Test {
protected:
    teste::PastaTemporaria raiz{"tavix-filho"};
    fs::path saida() const { return raiz.caminho() / "saida.json"; }
    proc::Execucao rodar(const std::vector<std::string>& args) {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_RUNNER_EXE};
        op.argv.insert(op.argv.end(), args.begin(), args.end());
        op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"},
                                      {"TAVIX_RAIZ", raiz.caminho().string()}};
        fs::create_directories(raiz.caminho() / "emulationstation");
        return proc::executar(op, std::chrono::seconds(60));
    }
};

TEST_F(ModoFilho, AnswersForEachLibraryBeforeTheStore) {
    struct Caso {
        std::string biblioteca;
        nlohmann::json esperado;
    };
    const std::vector<Caso> casos = {
        {"libSDL2-2.0.so.0", nlohmann::json::array()},  // Debian's SDL, no device here
        {(raiz.caminho() / "nao-existe.so").string(), nlohmann::json::array()},
        {TAVIX_SDL_FALSO,
         nlohmann::json::parse(R"([
            {"index":0,"guid":"000102030405060708090a0b0c0d0e0f","name":"Controle \"Falso\" [1]","gc":true},
            {"index":1,"guid":"101112131415161718191a1b1c1d1e1f","name":"","gc":false}])")},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.biblioteca);
        escrever_arquivo(saida(), "velho conteúdo");
        auto r = rodar({"--tavix-sdl-enum", c.biblioteca, saida().string()});
        EXPECT_EQ(r.termino.codigo, 0) << r.saida;
        EXPECT_EQ(nlohmann::json::parse(ler_arquivo(saida())), c.esperado);
    }
    // The core started (its data folder exists); the store was never opened.
    EXPECT_TRUE(fs::exists(raiz.caminho() / "data"));
    EXPECT_FALSE(fs::exists(paths::DB_FILE)) << paths::DB_FILE;
}

TEST_F(ModoFilho, ThreeItemsAreNotTheChildMode) {
    auto r = rodar({"--tavix-sdl-enum", TAVIX_SDL_FALSO});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;  // the road: no system, no ROM
    EXPECT_TRUE(fs::exists(raiz.caminho() / "data"));
}

TEST_F(Runner, DependencyWindowThatCannotOpenEndsTheRunWithOneAndStartsNothing) {
    teste::CatalogoFalso cat;
    db::EntradaJogo jogo, bios;
    jogo.file = "Jogo.zip";
    bios.file = "naomi.zip";
    db::replace_games("naomi", {jogo, bios});
    fs::path rom = paths::system_dir("naomi") / "Jogo.zip";
    escrever_arquivo(rom, "PK jogo");
    db::set_game_installed("naomi", "Jogo.zip", true, 7, rom.string());
    fakeroms::create_fake_rom(paths::system_dir("naomi") / "naomi.zip");
    cat.arquivo("naomi", "naomi.zip", teste::zip_em_memoria({{"naomi.bin", "bios"}}));
    escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "flycast_libretro.so", "");
    script(raiz() / "bin" / "retroarch", "touch '" + (raiz() / "iniciado").string() + "'\n");

    auto r = rodar({"-system", "naomi", "-emulator", "libretro", "-core", "flycast", "-rom", rom.string()},
                   (raiz() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 1) << r.saida << log();
    EXPECT_NE(r.saida.find("Não foi possível abrir a janela"), std::string::npos) << r.saida;
    EXPECT_FALSE(fs::exists(raiz() / "iniciado")) << log();
}

TEST_F(Runner, RoomPasswordLeavesRetroArchsAppendFileWhenPlayEnds) {
    fs::path rom = paths::system_dir("snes") / "Jogo.sfc";
    escrever_arquivo(rom, "rom de snes");
    escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "snes9x_libretro.so", "");
    const fs::path cfg = plataforma::linux::emuladores::arquivo_retroarch("snes");
    const fs::path visto = raiz() / "cfg-durante-a-jogada.txt";
    script(raiz() / "bin" / "retroarch", "cat '" + cfg.string() + "' > '" + visto.string() + "'\n");

    auto r = rodar({"-system", "snes", "-emulator", "libretro", "-core", "snes9x", "-rom", rom.string(),
                    "-netplaymode", "host", "-netplaypass", "abc"},
                   (raiz() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    ASSERT_TRUE(fs::exists(visto)) << log();
    EXPECT_NE(ler_arquivo(visto).find("netplay_password = \"abc\""), std::string::npos) << ler_arquivo(visto);
    const std::string depois = ler_arquivo(cfg);
    EXPECT_EQ(depois.find("password"), std::string::npos) << depois;
    EXPECT_NE(depois.find("netplay_nickname"), std::string::npos) << depois;
}

// A game that outlives its launcher script keeps its emulator held when the runner is
// killed while it plays, until the game's last process has ended.
TEST_F(Runner, AKilledRunnerLeavesTheEmulatorHeldUntilTheGameEnds) {
    const fs::path rom = paths::system_dir("ps2") / "Jogo.iso";
    escrever_arquivo(rom, "imagem do jogo");
    const fs::path libera = raiz() / "libera";
    const fs::path jogando = raiz() / "jogando";
    ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
    script(raiz() / "jogo", "touch '" + jogando.string() + "'\nread x < '" + libera.string() + "'\n");
    script(raiz() / "emulators-linux" / "pcsx2" / "pcsx2-qt", "'" + (raiz() / "jogo").string() + "' &\nexit 0\n");
    const fs::path da_trava = raiz() / "emulators-linux" / ".download" / "pcsx2.trava";
    const auto ate = [](const std::function<bool()>& condicao) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condicao() && std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condicao();
    };

    proc::Processo runner(opcoes({"-system", "ps2", "-rom", rom.string()}, "/usr/bin:/bin", {}));
    ASSERT_TRUE(ate([&] { return fs::exists(jogando) || runner.verificar().has_value(); }));
    ASSERT_TRUE(fs::exists(jogando)) << log();
    EXPECT_EQ(runner.matar().sinal, SIGKILL);
    EXPECT_EQ(trava::ocupada_como(da_trava), trava::Modo::compartilhada) << log();

    const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    EXPECT_TRUE(ate([&] { return !trava::ocupada_como(da_trava).has_value(); }));
}

// Waits up to 60 s for `condicao`; its last answer.
bool ate(const std::function<bool()>& condicao, std::chrono::seconds limite = std::chrono::seconds(60)) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (!condicao() && std::chrono::steady_clock::now() < fim) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condicao();
}

// A process is running (not gone, not a zombie waiting for its parent).
bool rodando(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string linha;
    if (!std::getline(f, linha)) return false;
    const auto fecha = linha.rfind(')');
    return fecha != std::string::npos && fecha + 2 < linha.size() && linha[fecha + 2] != 'Z';
}

// A game whose launcher script leaves a helper that never ends by itself (started with
// setsid, deaf to SIGTERM): once the emulator has exited, a window asks the player within
// 20 s and ends nothing meanwhile; Enter on it ends what is left within 15 s, and the
// runner exits 0. The window's screenshot is kept under the build folder.
TEST_F(Runner, WhatTheGameLeavesRunningIsAskedAboutAndEnterEndsIt) {
    const fs::path rom = paths::system_dir("ps2") / "Jogo.iso";
    escrever_arquivo(rom, "imagem do jogo");
    const fs::path pid_ajudante = raiz() / "ajudante.pid";
    const fs::path saiu = raiz() / "emulador_saiu";
    script(raiz() / "ajudante", "trap '' TERM\necho $$ > '" + pid_ajudante.string() + "'\nwhile :; do sleep 1; done\n");
    script(raiz() / "emulators-linux" / "pcsx2" / "pcsx2-qt",
           "setsid '" + (raiz() / "ajudante").string() + "' &\ntouch '" + saiu.string() + "'\nexit 0\n");
    const teste::TelaPropria tela("1280x800x24");
    const paths::Ambiente com_tela{{"DISPLAY", tela.display()}};

    proc::Processo runner(opcoes({"-system", "ps2", "-rom", rom.string()}, "/usr/bin:/bin", com_tela));
    ASSERT_TRUE(ate([&] { return fs::exists(saiu) || runner.verificar().has_value(); })) << log();
    ASSERT_TRUE(fs::exists(saiu)) << log();
    const auto saida_do_emulador = std::chrono::steady_clock::now();
    proc::OpcoesProcesso busca;
    busca.argv = {"xdotool", "search", "--sync", "--onlyvisible", "--name", "TAVIX"};
    busca.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", tela.display()}};
    const auto achada = proc::executar(busca, std::chrono::seconds(20));
    ASSERT_EQ(achada.termino.codigo, 0) << "no window within 20 s of the emulator's exit\n" << log();
    EXPECT_LT(std::chrono::steady_clock::now() - saida_do_emulador, std::chrono::seconds(20));
    const std::string id = achada.saida.substr(0, achada.saida.find('\n'));
    ASSERT_TRUE(ate([&] { return fs::exists(pid_ajudante); })) << log();
    const std::string ajudante = ler_arquivo(pid_ajudante).substr(0, ler_arquivo(pid_ajudante).find('\n'));
    EXPECT_TRUE(rodando(ajudante)) << "nothing ends before the player's word";
    EXPECT_FALSE(runner.verificar()) << "the window keeps the runner waiting";
    EXPECT_NE(log().find("processos do jogo ainda abertos depois do emulador: ajudante"), std::string::npos) << log();
#ifdef TAVIX_CAPTURA
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drawn
    fs::create_directories(TAVIX_SHOTS_DIR);
    proc::OpcoesProcesso captura;
    captura.argv = {TAVIX_CAPTURA, std::string(TAVIX_SHOTS_DIR) + "/runner_processos_restantes.png"};
    captura.ambiente = busca.ambiente;
    (*captura.ambiente)["QT_QPA_PLATFORM"] = "xcb";
    EXPECT_EQ(proc::executar(captura, std::chrono::seconds(30)).termino.codigo, 0);
#endif

    const auto enter = std::chrono::steady_clock::now();
    proc::OpcoesProcesso tecla;
    tecla.argv = {"xdotool", "windowfocus", "--sync", id, "key", "Return"};
    tecla.ambiente = busca.ambiente;
    EXPECT_EQ(proc::executar(tecla, std::chrono::seconds(10)).termino.codigo, 0);
    const auto fim = runner.esperar(std::chrono::seconds(15));
    ASSERT_TRUE(fim) << "what was left was not ended within 15 s\n" << log();
    EXPECT_EQ(*fim, (proc::Termino{0, std::nullopt})) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - enter, std::chrono::seconds(15));
    EXPECT_FALSE(rodando(ajudante));
    EXPECT_NE(log().find("encerrando os processos que o jogo deixou"), std::string::npos) << log();
    EXPECT_NE(log().find("FIM ps2 rc=0 "), std::string::npos) << log();
}

// A runner killed while its game plays from TEMP (a logout, a task manager): the game's
// watcher keeps the game's claim, as it keeps the emulator's hold, until the game's last
// process has ended, even once its lockfile was deleted from outside. Meanwhile "Limpar
// cache" leaves the copy the game reads, and a new runner says the game is open instead of
// taking the copy.
TEST_F(Runner, AKilledRunnerLeavesTheGamesClaimHeldUntilTheGameEnds) {
    const std::string file = "Jogo.iso.7z";
    db::EntradaJogo entrada;
    entrada.file = file;
    entrada.name = "Jogo";
    entrada.size = 100;
    db::replace_games("ps2", {entrada});
    db::upsert_system("ps2", 1);
    db::set_keep_mode("ps2", db::KEEP_TEMP);  // played from TEMP, discarded afterwards
    const fs::path fake = fakeroms::ensure_fake_rom(paths::system_dir("ps2"), "ps2", file);
    const fs::path copia = paths::temp_dir("ps2") / "Jogo.iso" / "Jogo.iso";
    escrever_arquivo(copia, "imagem do jogo");
    db::upsert_download("ps2", file, {{"state", std::string(db::STATE_READY)}});
    db::set_game_installed("ps2", file, true, 14, copia.string());
    const fs::path lock = jobs::detail::caminho_do_lockfile(paths::temp_dir("ps2"), file);

    const fs::path libera = raiz() / "libera";
    const fs::path jogando = raiz() / "jogando";
    ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
    script(raiz() / "jogo", "touch '" + jogando.string() + "'\nread x < '" + libera.string() + "'\n");
    script(raiz() / "emulators-linux" / "pcsx2" / "pcsx2-qt", "'" + (raiz() / "jogo").string() + "' &\nexit 0\n");
    const teste::TelaPropria tela("1280x800x24");
    const paths::Ambiente com_tela{{"DISPLAY", tela.display()}};

    {
        proc::Processo runner(opcoes({"-system", "ps2", "-rom", fake.string()}, "/usr/bin:/bin", com_tela));
        ASSERT_TRUE(ate([&] { return fs::exists(jogando) || runner.verificar().has_value(); }));
        ASSERT_TRUE(fs::exists(jogando)) << log();
        // Killed during play, once the launch has handed the claim to the watcher.
        ASSERT_TRUE(ate([&] { return log().find("também é dono do job") != std::string::npos; })) << log();
        EXPECT_EQ(runner.matar().sinal, SIGKILL);
    }
    EXPECT_TRUE(trava::ocupada(lock)) << "the claim went with the killed runner\n" << log();
    // Its lockfile deleted from outside too: the watcher is still the claim's holder.
    fs::remove(lock);
    EXPECT_EQ(jobs::dono("ps2", file), jobs::Dono::outro_processo);
    jobs::limpar_temp();
    EXPECT_EQ(ler_arquivo(copia), "imagem do jogo") << "the copy was cleared from under the game";

    // A new runner for the game says it is open, and leaves it alone.
    const std::size_t antes = log().size();
    {
        proc::Processo outro(opcoes({"-system", "ps2", "-rom", fake.string()}, "/usr/bin:/bin", com_tela));
        EXPECT_TRUE(ate([&] { return log().find("aviso: Jogo em outra janela: Este jogo já está aberto", antes) !=
                                     std::string::npos; }))
            << log().substr(antes);
        outro.matar();
    }
    EXPECT_EQ(ler_arquivo(copia), "imagem do jogo");
    EXPECT_EQ(db::get_download("ps2", file)->state, db::STATE_READY);

    const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    EXPECT_TRUE(ate([&] { return jobs::dono("ps2", file) == jobs::Dono::ninguem; })) << "the claim outlived the game";
}

}  // namespace
}  // namespace tavix::runner
