// TAVIX Launcher's start-up: the real program as a child process (flags, exit codes, the
// report, tavix.log and the store, its window found with xdotool), and the window steps of the
// start-up in-process under the suite's X server (first page, footer, Steam Deck, screenshot).
// main: _Exit
#include <gtest/gtest.h>

#include <stdlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <map>
#include <memory>

#include "launcher_qt/launcher.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/saves.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/atualizacao_parada.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace tavix::launcher {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using teste::escrever_arquivo;
using teste::ler_arquivo;

constexpr std::int64_t GIB = std::int64_t{1} << 30;

class Lancador : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        ::setenv("XDG_RUNTIME_DIR", xdg_.caminho().c_str(), 1);
    }
    // The program's environment: only the install root, and the display when asked for.
    paths::Ambiente ambiente(bool com_tela) const {
        paths::Ambiente env{{"PATH", "/usr/bin:/bin"},
                            {"HOME", raiz().string()},
                            {"TAVIX_RAIZ", raiz().string()},
                            {"XDG_RUNTIME_DIR", xdg_.caminho().string()},
                            {"LC_ALL", "C.UTF-8"},
                            {"TZ", "UTC"}};
        if (com_tela) {
            const char* display = std::getenv("DISPLAY");
            EXPECT_TRUE(display) << "the suite runs under Xvfb";
            if (display) env["DISPLAY"] = display;
            if (const char* xauth = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = xauth;
        }
        return env;
    }
    // A run without a display, to its end.
    proc::Execucao rodar(const std::vector<std::string>& args, const fs::path& pasta = {}) {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_LAUNCHER_EXE};
        op.argv.insert(op.argv.end(), args.begin(), args.end());
        op.ambiente = ambiente(false);
        op.pasta = pasta.empty() ? raiz() : pasta;
        return proc::executar(op, std::chrono::seconds(60));
    }
    // Starts the windowed launcher and waits for its window "TAVIX Cloud" by process id.
    std::unique_ptr<proc::Processo> abrir_janela() {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_LAUNCHER_EXE};
        op.ambiente = ambiente(true);
        op.pasta = raiz();
        auto p = std::make_unique<proc::Processo>(op);
        // xdotool gives up with BadWindow when another test's window goes away during its
        // walk over the server's windows: such a run is tried again.
        proc::OpcoesProcesso busca;
        busca.argv = {"xdotool", "search", "--sync", "--all", "--onlyvisible", "--pid", std::to_string(p->pid()),
                      "--name", "TAVIX Cloud"};
        busca.ambiente = op.ambiente;
        proc::Execucao achada;
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        do {
            achada = proc::executar(busca, std::chrono::seconds(60));
        } while (achada.termino.codigo != 0 && !p->verificar() && std::chrono::steady_clock::now() < limite);
        EXPECT_EQ(achada.termino.codigo, 0) << achada.saida << log();
        EXPECT_FALSE(p->verificar()) << "the launcher must still be running";
        return p;
    }
    // A catalogue game of nes, "Jogo Legal.nes", put into its folder by hand, not adopted yet.
    static void jogo_solto() {
        db::EntradaJogo e;
        e.file = "Jogo Legal.nes";
        e.name = "Jogo Legal";
        e.size = 4096;
        db::replace_games("nes", {e});
        db::upsert_system("nes", 1);
        escrever_arquivo(paths::system_dir("nes") / "Jogo Legal.nes", std::string(4096, 'N'));
    }
    std::string log() const { return paths::existe(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : ""; }
    bool no_log(const std::string& trecho) const { return log().find(trecho) != std::string::npos; }
    bool esperar_no_log(const std::string& trecho) {
        return QTest::qWaitFor([&] { return no_log(trecho); }, 60000);
    }
    static void es_settings(const std::string& corpo) {
        escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_settings.cfg",
                         "<?xml version=\"1.0\"?>\n<config>\n" + corpo + "</config>\n");
    }
    // Two consoles of the catalogue with two games each, and nothing on the disk.
    static void catalogo_sem_disco() {
        for (const std::string sistema : {"nes", "snes"}) {
            db::EntradaJogo a, b;
            a.file = "Alfa.zip";
            a.name = "Alfa";
            b.file = "Beta.zip";
            b.name = "Beta";
            db::replace_games(sistema, {a, b});
            db::upsert_system(sistema, 2);
        }
    }
    static bool telemetria_com(const std::string& evento) {
        try {
            for (const auto& linha : db::consultar("SELECT payload FROM telemetry_queue"))
                for (const auto& [_, v] : linha)
                    if (std::holds_alternative<std::string>(v) &&
                        std::get<std::string>(v).find(evento) != std::string::npos)
                        return true;
        } catch (...) {
        }
        return false;
    }
    teste::PastaTemporaria xdg_{"tavix-xdg"};
};

// ---- Flags, answered before any window ----

TEST_F(Lancador, ChildModeOnlyAsFirstArgumentWithTwoValues) {
    const fs::path saida = raiz() / "controles.json";
    auto r = rodar({"--tavix-sdl-enum", (raiz() / "nao-existe.so").string(), saida.string()});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_EQ(ler_arquivo(saida), "[]");
    EXPECT_FALSE(paths::existe(paths::DATA_DIR / RELATORIO_PADRAO));

    // Second place: not the child mode. `--procurar-jogos` takes the next argument, whatever
    // it is, as the report's name in the working folder.
    fs::remove(saida);
    const fs::path pasta = raiz() / "trabalho";
    fs::create_directories(pasta);
    r = rodar({"--procurar-jogos", "--tavix-sdl-enum", (raiz() / "nao-existe.so").string(), saida.string()}, pasta);
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_FALSE(paths::existe(saida));
    ASSERT_TRUE(paths::existe(pasta / "--tavix-sdl-enum")) << r.saida;
    EXPECT_NE(ler_arquivo(pasta / "--tavix-sdl-enum").find("=== fim ==="), std::string::npos);
}

TEST_F(Lancador, HeadlessScanWithNothingToAdopt) {
    auto r = rodar({"--procurar-jogos"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    const std::string relatorio = ler_arquivo(paths::DATA_DIR / "procurar_jogos.txt");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^=== TAVIX - procurar jogos no disco ===\nData: "
                                                  "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\n"))
                    .match(QString::fromStdString(relatorio))
                    .hasMatch())
        << relatorio;
    EXPECT_NE(relatorio.find("\nPasta dos jogos: " + paths::roms_dir().string() + "\n\n"), std::string::npos)
        << relatorio;
    EXPECT_NE(relatorio.find("\n\nNenhum jogo novo encontrado\n\n=== fim ===\n"), std::string::npos) << relatorio;
    EXPECT_TRUE(no_log("CONFERENCIA procurar jogos (sem janela): 0 adotado(s)")) << log();
}

TEST_F(Lancador, HeadlessScanFirstFinishesAnInterruptedEmulatorUpdate) {
    teste::parar_atualizacao_antes_da_devolucao(paths::EMULATORS_DIR / "dolphin");
    auto r = rodar({"--procurar-jogos"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    teste::conferir_atualizacao_concluida(paths::EMULATORS_DIR / "dolphin");
}

TEST_F(Lancador, HeadlessScanAdoptsALooseGame) {
    jogo_solto();
    auto r = rodar({"--procurar-jogos", "relatorio.txt"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    const std::string relatorio = ler_arquivo(raiz() / "relatorio.txt");
    EXPECT_NE(relatorio.find("  encontrado em nes: Jogo Legal.nes\n"), std::string::npos) << relatorio;
    EXPECT_EQ(relatorio.find(SEM_JOGOS_NOVOS), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("\n\n1 jogo encontrado e adicionado\n  nes: 1 jogo\n"), std::string::npos)
        << relatorio;
    EXPECT_TRUE(db::get_game("nes", "Jogo Legal.nes")->installed);
    EXPECT_TRUE(no_log("procurar jogos (sem janela): 1 adotado(s)")) << log();
}

// The report is written in the player's language, the stored one; with none stored, the
// system's becomes the stored one.
TEST_F(Lancador, HeadlessScanReportsInThePlayersLanguage) {
    jogo_solto();
    i18n::persist_language("es");
    i18n::set_language("pt");
    auto r = rodar({"--procurar-jogos", "relatorio.txt"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    const std::string relatorio = ler_arquivo(raiz() / "relatorio.txt");
    EXPECT_EQ(relatorio.rfind("=== TAVIX - buscar juegos en el disco ===\nFecha: ", 0), 0u) << relatorio;
    EXPECT_NE(relatorio.find("\nCarpeta de juegos: " + paths::roms_dir().string() + "\n"), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("  encontrado en nes: Jogo Legal.nes\n"), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("\n\n1 juego encontrado y añadido\n  nes: 1 juego\n"), std::string::npos)
        << relatorio;
    EXPECT_TRUE(relatorio.ends_with("\n=== fin ===\n")) << relatorio;
}

// Another process moves the games folder (its lock held, here by the test): the scan adopts
// nothing into the library being moved and fails, saying why; once the move is over it runs.
TEST_F(Lancador, HeadlessScanWhileTheGamesFolderMovesFails) {
    jogo_solto();
    {
        mudanca::detail::TravaDaMudanca trava;
        ASSERT_TRUE(trava);
        auto r = rodar({"--procurar-jogos", "relatorio.txt"});
        EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    }
    const std::string relatorio = ler_arquivo(raiz() / "relatorio.txt");
    EXPECT_NE(relatorio.find("\nFALHOU:\n  tipo: tavix::mudanca::MudancaEmAndamento\n  mensagem: " +
                             std::string(mudanca::MSG_EM_ANDAMENTO) + "\n  etapa: pasta dos jogos\n"),
              std::string::npos)
        << relatorio;
    EXPECT_EQ(relatorio.find("encontrado em nes"), std::string::npos) << relatorio;
    EXPECT_TRUE(relatorio.ends_with("\n\n=== fim ===\n")) << relatorio;
    EXPECT_FALSE(db::get_game("nes", "Jogo Legal.nes")->installed);

    auto r = rodar({"--procurar-jogos", "relatorio.txt"});
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_TRUE(db::get_game("nes", "Jogo Legal.nes")->installed);
}

// A console folder that takes no writes: the games found cannot be adopted (their fake
// ROMs cannot be deleted), and the scan says so with a failure exit, naming each of them.
TEST_F(Lancador, HeadlessScanOnAReadOnlyConsoleFails) {
    db::EntradaJogo e;
    e.file = "Jogo Legal.zip";
    e.name = "Jogo Legal";
    db::replace_games("nes", {e});
    db::upsert_system("nes", 1);
    const fs::path sd = paths::system_dir("nes");
    fakeroms::ensure_fake_rom(sd, "nes", e.file);
    escrever_arquivo(sd / "Jogo Legal.nes", std::string(4096, 'N'));
    teste::PastaSoLeitura so_leitura(sd);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();

    auto r = rodar({"--procurar-jogos", "relatorio.txt"});
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    const std::string relatorio = ler_arquivo(raiz() / "relatorio.txt");
    EXPECT_NE(relatorio.find("  encontrado em nes: Jogo Legal.nes\n"), std::string::npos) << relatorio;
    EXPECT_EQ(relatorio.find(SEM_JOGOS_NOVOS), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("\nFALHOU:\n  mensagem: 1 jogo encontrado não pôde ser adicionado\n"
                             "  etapa: adoção dos jogos do disco\n  nes: Jogo Legal.nes: "),
              std::string::npos)
        << relatorio;
    EXPECT_TRUE(relatorio.ends_with("\n\n=== fim ===\n")) << relatorio;
    EXPECT_FALSE(db::get_game("nes", e.file)->installed);
    EXPECT_TRUE(fakeroms::is_fake(sd / e.file));
    EXPECT_TRUE(no_log("procurar jogos (sem janela): 0 adotado(s), 1 não adicionado(s)")) << log();
}

TEST_F(Lancador, HeadlessScanFailuresAndReportsThatCannotBeWritten) {
    escrever_arquivo(raiz() / "arquivo", "um arquivo, não uma pasta");
    const std::string impossivel = (raiz() / "arquivo" / "sub" / "r.txt").string();
    auto r = rodar({"--procurar-jogos", impossivel});
    EXPECT_EQ(r.termino.codigo, 2) << r.saida;

    // A store that is not a database: the scan fails, the report still says so.
    for (const char* fim : {"-wal", "-shm"}) fs::remove(paths::DB_FILE.string() + fim);
    escrever_arquivo(paths::DB_FILE, std::string(4096, 'x'));
    r = rodar({"--procurar-jogos", impossivel});
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    r = rodar({"--procurar-jogos", "falha.txt"});
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    const std::string relatorio = ler_arquivo(raiz() / "falha.txt");
    EXPECT_NE(relatorio.find("\nFALHOU:\n  tipo: "), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("  etapa: "), std::string::npos) << relatorio;
    EXPECT_TRUE(relatorio.ends_with("\n\n=== fim ===\n")) << relatorio;
}

TEST_F(Lancador, HeadlessScanNeverReplacesWhatIsNotARegularFile) {
    // A FIFO, a link and (where this user may make one) a device at the report's path:
    // each is a write failure and stays exactly what it was.
    const fs::path fila = raiz() / "fila";
    ASSERT_EQ(::mkfifo(fila.c_str(), 0600), 0);
    escrever_arquivo(raiz() / "alvo.txt", "alvo");
    fs::create_symlink(raiz() / "alvo.txt", raiz() / "link.txt");
    std::vector<fs::path> casos = {fila, raiz() / "link.txt"};
    const fs::path dispositivo = raiz() / "nulo";
    if (::mknod(dispositivo.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) casos.push_back(dispositivo);
    for (const fs::path& p : casos) {
        const auto antes = fs::symlink_status(p).type();
        auto r = rodar({"--procurar-jogos", p.string()});
        EXPECT_EQ(r.termino.codigo, 2) << p << r.saida;
        EXPECT_EQ(fs::symlink_status(p).type(), antes) << p;
    }
    EXPECT_EQ(ler_arquivo(raiz() / "alvo.txt"), "alvo");
    EXPECT_EQ(fs::read_symlink(raiz() / "link.txt"), raiz() / "alvo.txt");
}

TEST_F(Lancador, InstallFlagRunsOnlyTheWizardEntry) {
    // The wizard's own answer without its script: one line, code 2, no window.
    auto r = rodar({"--procurar-jogos", "--instalar"});
    EXPECT_EQ(r.termino.codigo, 2);
    EXPECT_EQ(r.saida, "TAVIX: falta o instalar.sh (TAVIX_INSTALAR_SH)\n");
    EXPECT_FALSE(paths::existe(raiz() / "--instalar"));
    EXPECT_FALSE(paths::existe(paths::DATA_DIR / RELATORIO_PADRAO));
    EXPECT_EQ(log(), "");
}

// An install folder whose data folder takes no writes is refused before anything reads it:
// the headless scan says why on standard error with exit code 1; a windowed start (the menu
// entry, no terminal) shows the same text in a dialog, on a screen of its own, and ends with
// exit code 1 once the player closes it.
TEST_F(Lancador, AnInstallFolderWhoseDataTakesNoWritesIsRefusedAndAWindowedStartSaysSo) {
    teste::PastaSoLeitura so_leitura(paths::DATA_DIR);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    // The refusal the core raises here, on the same folder (its wording is the core's test).
    const std::string linha =
        "TAVIX Launcher: " + teste::mensagem_de_erro<paths::RaizInvalida>([] { core::inicializar(); });
    ASSERT_NE(linha.find(paths::DATA_DIR.string()), std::string::npos) << linha;
    auto r = rodar({"--procurar-jogos", (raiz() / "relatorio.txt").string()});
    EXPECT_EQ(r.termino.codigo, 1);
    EXPECT_EQ(r.saida, linha + "\n");

    const teste::TelaPropria tela;
    proc::OpcoesProcesso op;
    op.argv = {TAVIX_LAUNCHER_EXE};
    op.ambiente = ambiente(false);
    (*op.ambiente)["DISPLAY"] = tela.display();
    op.pasta = raiz();
    op.saida = proc::Saida::Capturar;
    proc::Processo p(op);
    EXPECT_EQ(p.ler_linha(std::chrono::seconds(60)).dados, linha);
    auto xdotool = [&](std::vector<std::string> args) {
        proc::OpcoesProcesso x;
        x.argv = {"xdotool"};
        x.argv.insert(x.argv.end(), args.begin(), args.end());
        x.ambiente = op.ambiente;
        return proc::executar(x, std::chrono::seconds(60));
    };
    const auto achada =
        xdotool({"search", "--sync", "--onlyvisible", "--pid", std::to_string(p.pid()), "--name", "TAVIX Cloud"});
    ASSERT_EQ(achada.termino.codigo, 0) << achada.saida;
    EXPECT_FALSE(p.verificar()) << "the dialog must keep the launcher until it is closed";
    const std::string id = achada.saida.substr(0, achada.saida.find('\n'));
    EXPECT_EQ(xdotool({"windowfocus", "--sync", id, "key", "Return"}).termino.codigo, 0);
    const auto fim = p.esperar(std::chrono::seconds(60));
    ASSERT_TRUE(fim) << "the launcher must end once its dialog is closed";
    EXPECT_EQ(*fim, (proc::Termino{1, std::nullopt}));
    EXPECT_FALSE(paths::existe(raiz() / "relatorio.txt"));
}

// The same refusal with no display to show it on (a terminal, a service, a stale DISPLAY):
// standard error carries the message and the start ends with exit code 1, never with Qt's
// abort for a platform it cannot open.
TEST_F(Lancador, AnInstallFolderRefusedWithoutADisplayEndsWithTheMessageOnStandardError) {
    teste::PastaSoLeitura so_leitura(paths::DATA_DIR);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    const std::string linha =
        "TAVIX Launcher: " + teste::mensagem_de_erro<paths::RaizInvalida>([] { core::inicializar(); });
    struct Caso {
        const char* nome;
        std::map<std::string, std::string> ambiente;
        bool so_a_mensagem;  // nothing but the line on the outputs
    };
    const std::vector<Caso> casos = {
        {"no display at all", {}, true},
        {"a Wayland session's name without its display", {{"XDG_SESSION_TYPE", "wayland"}}, true},
        {"a platform that draws nowhere", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":7391"}}, true},
        {"X11 asked for without DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, true},
        // Qt says it could not connect, then the start ends as above.
        {"a display with no server there", {{"DISPLAY", ":7391"}}, false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_LAUNCHER_EXE};
        op.ambiente = ambiente(false);
        for (const auto& [k, v] : c.ambiente) (*op.ambiente)[k] = v;
        op.pasta = raiz();
        const auto r = proc::executar(op, std::chrono::seconds(60));
        EXPECT_EQ(r.termino, (proc::Termino{1, std::nullopt})) << r.saida;
        if (c.so_a_mensagem) EXPECT_EQ(r.saida, linha + "\n");
        else EXPECT_NE(r.saida.find(linha + "\n"), std::string::npos) << r.saida;
    }
}

// Where the dialog of a refused start can be shown: the platforms Qt would take that have a
// display named in the environment, then "offscreen" for a display that cannot be reached.
TEST(ErroDeInicio, ThePlatformOfTheDialogNeedsADisplay) {
    const std::vector<std::string> nomes = {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};
    std::map<std::string, std::optional<std::string>> antes;
    for (const auto& n : nomes)
        antes[n] = std::getenv(n.c_str()) ? std::optional<std::string>(std::getenv(n.c_str())) : std::nullopt;
    struct Caso {
        std::map<std::string, std::string> ambiente;  // the four variables; absent ones unset
        std::optional<std::string> plataforma;
    };
    const std::vector<Caso> casos = {
        {{}, std::nullopt},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, std::nullopt},
        {{{"DISPLAY", ":0"}}, "xcb;offscreen"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland;offscreen"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "xcb;wayland;offscreen"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, "wayland;offscreen"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
         "wayland;xcb;offscreen"},
        {{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":0"}}, std::nullopt},
        {{{"QT_QPA_PLATFORM", "Minimal"}, {"DISPLAY", ":0"}}, std::nullopt},
        {{{"QT_QPA_PLATFORM", "xcb"}}, std::nullopt},
        {{{"QT_QPA_PLATFORM", "xcb:nograb"}, {"DISPLAY", ":0"}}, "xcb:nograb;offscreen"},
        {{{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}}, "xcb;offscreen"},
        {{{"QT_QPA_PLATFORM", "eglfs"}}, "eglfs;offscreen"},
    };
    for (const Caso& c : casos) {
        std::string nome;
        for (const auto& n : nomes) {
            if (const auto it = c.ambiente.find(n); it != c.ambiente.end()) {
                ::setenv(n.c_str(), it->second.c_str(), 1);
                nome += n + "=" + it->second + " ";
            } else {
                ::unsetenv(n.c_str());
            }
        }
        EXPECT_EQ(detail::plataforma_do_aviso(), c.plataforma) << nome;
    }
    for (const auto& [n, v] : antes) {
        if (v) ::setenv(n.c_str(), v->c_str(), 1);
        else ::unsetenv(n.c_str());
    }
    EXPECT_TRUE(detail::e_tela(QStringLiteral("xcb")));
    EXPECT_FALSE(detail::e_tela(QStringLiteral("offscreen")));
}

TEST(ErroDeInicio, TheDialogShowsTheMessageAsPlainText) {
    ui::theme::aplicar(*qApp);  // as the start does before it
    const QString mensagem = QStringLiteral("TAVIX_RAIZ=“/x/<b>a</b>” não pode ser usada como pasta do TAVIX: "
                                            "não é possível gravar em /x/<b>a</b>/data (somente leitura).");
    QString texto, titulo;
    Qt::TextFormat formato = Qt::AutoText;
    QTimer vigia;
    QObject::connect(&vigia, &QTimer::timeout, [&] {
        auto* caixa = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!caixa) return;
        texto = caixa->text();
        titulo = caixa->windowTitle();
        formato = caixa->textFormat();
        teste::salvar_captura(caixa, QStringLiteral("lancador_erro_de_inicio"));
        caixa->button(QMessageBox::Ok)->click();
    });
    vigia.start(10);
    detail::mostrar_erro_de_inicio(mensagem);
    EXPECT_EQ(texto, mensagem);
    EXPECT_EQ(formato, Qt::PlainText);
    EXPECT_EQ(titulo, QStringLiteral("TAVIX Cloud"));
}

TEST(ArgumentosDoLancador, WhatEachCommandLineAsksFor) {
    struct Caso {
        std::vector<std::string> argv;
        bool instalar, filho, procurar;
        std::optional<std::string> relatorio;
    };
    const std::vector<Caso> casos = {
        {{"L"}, false, false, false, std::nullopt},
        {{"L", "--tavix-sdl-enum", "lib.so", "out.json"}, false, true, false, std::nullopt},
        {{"L", "--tavix-sdl-enum", "lib.so"}, false, false, false, std::nullopt},
        {{"L", "x", "--tavix-sdl-enum", "lib.so", "out.json"}, false, false, false, std::nullopt},
        {{"L", "--procurar-jogos"}, false, false, true, std::nullopt},
        {{"L", "--procurar-jogos", "--instalar"}, true, false, true, "--instalar"},
        {{"L", "a", "--instalar"}, true, false, false, std::nullopt},
    };
    for (const auto& c : casos) {
        const auto p = detail::ler_argumentos(c.argv);
        EXPECT_EQ(p.instalar, c.instalar) << c.argv.size();
        EXPECT_EQ(p.filho, c.filho) << c.argv.size();
        EXPECT_EQ(p.procurar, c.procurar) << c.argv.size();
        EXPECT_EQ(p.relatorio ? std::optional<std::string>(p.relatorio->string()) : std::nullopt, c.relatorio);
    }
}

// ---- The windowed launcher as a real process ----

TEST_F(Lancador, EmptyFoldersGetTheirFakeRomsBackWithoutNetwork) {
    catalogo_sem_disco();
    es_settings("\t<string name=\"windows.HiddenExt\" value=\"iso;bat\" />\n");
    // What a killed backup and a killed restore left behind.
    const fs::path zip_tmp = saves::destino() / "retrobat-snes" / "2026-01-02_03-04-05_auto.zip.tmp.Ab3dE9";
    const fs::path restaurar_tmp = raiz() / "saves" / "snes" / ".tavix-restaurar-x1Y2z3";
    escrever_arquivo(zip_tmp, "meio zip");
    escrever_arquivo(restaurar_tmp, "meio save");
    escrever_arquivo(raiz() / "saves" / "snes" / "Alfa.srm", "save");
    auto p = abrir_janela();
    ASSERT_TRUE(esperar_no_log(" jogo(s) de volta na lista")) << log();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !fs::exists(zip_tmp) && !fs::exists(restaurar_tmp); }, 10000));
    EXPECT_EQ(ler_arquivo(raiz() / "saves" / "snes" / "Alfa.srm"), "save");
    // The event is queued by the telemetry sender's thread.
    EXPECT_TRUE(QTest::qWaitFor([] { return telemetria_com("launcher_started"); }, 30000));
    p->encerrar();
    EXPECT_TRUE(no_log("BIBLIOTECA catálogo no banco e nenhum jogo no disco — recriando a lista")) << log();
    EXPECT_TRUE(no_log("BIBLIOTECA pronto: 4 jogo(s) de volta na lista")) << log();
    for (const std::string sistema : {"nes", "snes"})
        for (const std::string file : {"Alfa.zip", "Beta.zip"})
            EXPECT_TRUE(fakeroms::is_fake(paths::system_dir(sistema) / fakeroms::fake_rom_name(sistema, file)))
                << sistema << "/" << file;
    EXPECT_EQ(emufix::es_get("windows.HiddenExt"), "iso");  // the start-up repairs ran
}

TEST_F(Lancador, StoreErrorAtTheJobSweepStopsTheBlockButTheWindowOpens) {
    catalogo_sem_disco();
    es_settings("\t<string name=\"windows.HiddenExt\" value=\"iso;bat\" />\n");
    // A job of a dead owner whose row the store refuses to delete.
    db::executar("INSERT INTO downloads(system, file, state, pid) VALUES('nes', 'Alfa.zip', 'downloading', 2147483000)");
    db::executar("CREATE TRIGGER recusa BEFORE DELETE ON downloads BEGIN SELECT RAISE(ABORT, 'disco travado'); END");
    auto p = abrir_janela();
    p->encerrar();
    EXPECT_TRUE(no_log("BIBLIOTECA início interrompido na etapa limpeza de downloads abandonados: ")) << log();
    EXPECT_TRUE(no_log("disco travado")) << log();
    EXPECT_FALSE(no_log("recriando a lista")) << log();
    EXPECT_EQ(emufix::es_get("windows.HiddenExt"), "iso;bat") << "no start-up repair";
    EXPECT_FALSE(telemetria_com("launcher_started"));
}

TEST_F(Lancador, BackgroundCheckLogsFindingsRepairsAndWhatRemains) {
    // Two game folders of a folder console that the list does not know: one the catalogue
    // names (adopted by the repair), one it does not (still there after the repair).
    db::EntradaJogo e;
    e.file = "Jogo Bom.zip";
    e.name = "Jogo Bom";
    db::replace_games("windows", {e});
    db::upsert_system("windows", 1);
    escrever_arquivo(paths::system_dir("windows") / "Jogo Bom" / "jogo.exe", "MZ");
    escrever_arquivo(paths::system_dir("windows") / "Desconhecido" / "outro.exe", "MZ");
    detail::conferir_em_segundo_plano();
    const std::string l = log();
    EXPECT_NE(l.find("CONFERENCIA windows: “Desconhecido” está no disco e não aparece na sua lista de jogos"),
              std::string::npos) << l;
    EXPECT_NE(l.find("CONFERENCIA reparo automático: adotados=1"), std::string::npos) << l;
    EXPECT_NE(l.find("CONFERENCIA continua após o reparo — windows: “Desconhecido”"), std::string::npos) << l;
    EXPECT_EQ(l.find("continua após o reparo — windows: “Jogo Bom”"), std::string::npos) << l;
}

// ---- Window steps of the start-up, in-process ----

class PaginaDeTeste : public ui::Pagina {
public:
    using ui::Pagina::Pagina;
    void ao_entrar() override { ++entradas; }
    int entradas = 0;
};

class JanelaDoLancador : public Lancador {
protected:
    void SetUp() override {
        Lancador::SetUp();
        ganchos() = Ganchos{};
    }
    void TearDown() override { ganchos() = Ganchos{}; }
    // Registers a test page under every key of `chaves`.
    void com_paginas(const std::vector<QString>& chaves) {
        ganchos().registrar_paginas = [this, chaves](ui::Janela& j, media_proxy::MediaProxyServer*) {
            for (const QString& c : chaves) {
                auto* p = new PaginaDeTeste(c);
                paginas[c] = p;
                j.registrar(c, p);
            }
        };
    }
    std::unique_ptr<ui::Janela> montar() {
        std::unique_ptr<ui::Janela> j(detail::montar_janela(*qApp, nullptr));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(j.get()));
        return j;
    }
    // The window with an online controller of its own, as the launcher registers it; the
    // controller belongs to the window.
    std::unique_ptr<ui::Janela> montar_com_online(ui::ControleOnline*& controle) {
        controle = nullptr;
        ganchos().registrar_paginas = [&controle](ui::Janela& j, media_proxy::MediaProxyServer*) {
            controle = new ui::ControleOnline(&j, "1.0");
            j.online = controle;
        };
        return montar();
    }
    std::map<QString, PaginaDeTeste*> paginas;
};

// Qt's own texts (the standard buttons, the file pickers of Configurações and Saves) follow
// the language the start read from the store, as the program's own texts do.
TEST_F(JanelaDoLancador, QtsOwnTextsFollowTheStoredLanguage) {
    com_paginas({QStringLiteral("inicio")});
    struct Caso {
        const char* idioma;
        const char* cancelar;
        const char* procurar_em;
    };
    const Caso casos[] = {
        {"pt", "Cancelar", "Procurar em:"},
        {"es", "Cancelar", "Ver en:"},
        {"en", "Cancel", "Look in:"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.idioma);
        i18n::persist_language(c.idioma);
        i18n::set_language("pt");
        i18n::load_language_from_db();  // as the start's guarded block does
        auto janela = montar();
        QDialogButtonBox caixa(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        EXPECT_EQ(caixa.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8(c.cancelar));
        QFileDialog dialogo(janela.get());
        dialogo.setOption(QFileDialog::DontUseNativeDialog);
        auto* rotulo = dialogo.findChild<QLabel*>(QStringLiteral("lookInLabel"));
        ASSERT_TRUE(rotulo);
        EXPECT_EQ(rotulo->text(), QString::fromUtf8(c.procurar_em));
    }
}

TEST_F(JanelaDoLancador, FirstPageFromTheEnvironment) {
    com_paginas({QStringLiteral("inicio"), QStringLiteral("jogos"), QStringLiteral("config")});
    struct Caso {
        const char* valor;  // null: unset
        const char* pagina;
        bool item_ativo;
    };
    for (const Caso& c : {Caso{"config", "config", true}, Caso{"", "inicio", true}, Caso{nullptr, "inicio", true},
                          Caso{"naoexiste", "inicio", false}}) {
        if (c.valor) ::setenv("TAVIX_TELA_INICIAL", c.valor, 1);
        else ::unsetenv("TAVIX_TELA_INICIAL");
        auto j = montar();
        const QString esperada = QString::fromLatin1(c.pagina);
        EXPECT_EQ(j->paginas->currentWidget(), paginas[esperada]) << c.pagina;
        QAbstractButton* item = j->botoes.at(esperada);
        EXPECT_EQ(j->grupo->checkedButton(), c.item_ativo ? item : nullptr) << c.pagina;
        EXPECT_EQ(paginas[esperada]->entradas, c.item_ativo ? 1 : 0) << (c.valor ? c.valor : "<unset>");
    }
}

// What the start did with an interrupted games-folder move is shown over the window once it
// is up, as plain text, without holding the start; and only once.
TEST_F(JanelaDoLancador, WhatTheStartDidWithAnInterruptedMoveIsShownOverTheWindow) {
    com_paginas({QStringLiteral("inicio")});
    const std::string texto = "Uma mudança interrompida da pasta dos jogos foi concluída: os jogos estão em "
                              "/media/<b>cartao</b>/jogos.";
    detail::relato_da_mudanca() = texto;
    auto janela = montar();
    const auto caixas = janela->findChildren<QMessageBox*>();
    ASSERT_EQ(caixas.size(), 1);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(caixas[0]));
    EXPECT_EQ(caixas[0]->text(), QString::fromStdString(texto));
    EXPECT_EQ(caixas[0]->textFormat(), Qt::PlainText);
    EXPECT_EQ(caixas[0]->windowTitle(), QStringLiteral("Pasta dos jogos"));
    EXPECT_TRUE(detail::relato_da_mudanca().empty());
    caixas[0]->accept();
    // Nothing to tell: no box.
    auto outra = montar();
    EXPECT_TRUE(outra->findChildren<QMessageBox*>().isEmpty());
}

TEST_F(JanelaDoLancador, TheStartMakesTheControllerNavigatorOfTheWindow) {
    auto j = montar();
    auto* nav = qobject_cast<ui::NavegacaoControle*>(j->navegacao.data());
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->parent(), j.get());
    EXPECT_EQ(ui::NavegacaoControle::atual(), nav);
}

TEST_F(JanelaDoLancador, NavigationIsMadeForTheWindowAndHandedOver) {
    static QWidget* visto = nullptr;
    ganchos().criar_navegacao = [](QWidget* janela) -> QObject* {
        visto = janela;
        return new QObject(janela);
    };
    QObject* entregue = nullptr;
    ganchos().entregar_navegacao = [&](ui::Janela& j) { entregue = j.navegacao; };
    bool online = false;
    ganchos().iniciar_online = [&](ui::Janela&) { online = true; };
    auto j = montar();
    EXPECT_EQ(visto, j.get());
    ASSERT_TRUE(j->navegacao);
    EXPECT_EQ(j->navegacao->parent(), j.get());
    EXPECT_EQ(entregue, j->navegacao.data());
    EXPECT_FALSE(online);
    EXPECT_TRUE(QTest::qWaitFor([&] { return online; }, 10000)) << "the online start, 3 s into the loop";
}

// The start as the program runs it: the event loop runs from the first step, the window's
// steps wait for the start-up threads, then come one per turn with the loop running between
// them, and the loop's code is the start's.
TEST_F(JanelaDoLancador, TheStartRunsTheLoopBetweenItsStepsAndWaitsForItsThreads) {
    ::unsetenv("TAVIX_TELA_INICIAL");
    com_paginas({QStringLiteral("inicio"), QStringLiteral("jogos")});
    int voltas = 0;  // turns of the loop, counted by a timer that is always due
    QTimer contador;
    contador.setInterval(0);
    QObject::connect(&contador, &QTimer::timeout, [&] { ++voltas; });
    contador.start();
    int consultas = 0;
    int janelas_antes_de_pronto = 0;
    std::map<std::string, int> voltas_no_marco;
    ganchos().marco = [&](std::string_view etapa) { voltas_no_marco[std::string(etapa)] = voltas; };
    ui::Janela* feita = nullptr;
    QTimer fim;
    QObject::connect(&fim, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* j = qobject_cast<ui::Janela*>(w); j && j->isVisible()) feita = j;
        if (feita && QTest::qWaitForWindowExposed(feita)) {
            fim.stop();
            QCoreApplication::exit(7);
        }
    });
    fim.start(5);
    const int codigo = detail::rodar_janela(*qApp, nullptr, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<ui::Janela*>(w)) ++janelas_antes_de_pronto;
        return ++consultas == 4;
    });
    std::unique_ptr<ui::Janela> dona(feita);
    EXPECT_EQ(codigo, 7);
    ASSERT_NE(feita, nullptr) << "the window is shown";
    EXPECT_EQ(consultas, 4) << "asked again on later turns until ready, then never";
    EXPECT_EQ(janelas_antes_de_pronto, 0) << "nothing of the window before the threads are done";
    EXPECT_EQ(feita->secao_atual(), std::optional<QString>(QStringLiteral("inicio")));
    EXPECT_EQ(paginas[QStringLiteral("inicio")]->entradas, 1);
    ASSERT_TRUE(voltas_no_marco.count("aplicar") && voltas_no_marco.count("janela"));
    EXPECT_GT(voltas_no_marco["janela"] - voltas_no_marco["aplicar"], 2) << "the loop ran between the steps";
}

// A page that could not be made ends the loop with code 1 and no window; any other error of a
// step ends it too and reaches the caller once the loop has returned.
TEST_F(JanelaDoLancador, AStepThatFailsEndsTheLoopWithNoWindow) {
    for (const bool de_pagina : {true, false}) {
        SCOPED_TRACE(de_pagina);
        ganchos().registrar_paginas = [de_pagina](ui::Janela&, media_proxy::MediaProxyServer*) {
            if (de_pagina) throw PaginaFalhou("jogos", "disco ilegível");
            throw std::runtime_error("sem memória");
        };
        if (de_pagina) {
            EXPECT_EQ(detail::rodar_janela(*qApp, nullptr), 1);
        } else {
            try {
                detail::rodar_janela(*qApp, nullptr);
                ADD_FAILURE() << "the error was not raised";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "sem memória");
            }
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<ui::Janela*>(w)) << "a window was left behind";
    }
}

TEST_F(JanelaDoLancador, FooterFromTheStoreAndTheBootstrapFile) {
    db::EntradaJogo a, b, c;
    a.file = "A.iso";
    b.file = "B.iso";
    c.file = "C.iso";
    db::replace_games("ps2", {a, b, c});
    db::set_game_installed("ps2", "A.iso", true, 3 * GIB / 2, "/r/A.iso");
    db::set_game_installed("ps2", "B.iso", true, 3 * GIB / 2, "/r/B.iso");
    escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"proxy_base": "http://127.0.0.1:9"})");
    auto j = montar();
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));
    EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#dc2626"));
    EXPECT_EQ(j->rodape_texto->toolTip(), QStringLiteral("2 jogos instalados · 3,0 GB em disco"));
    EXPECT_FALSE(j->versao_rodape->isVisible()) << "no version.json, no version line";
}

// The configuration file copied while the launcher runs (where the Update page asked): the
// footer reads it again when a page is shown, and again when it goes.
TEST_F(JanelaDoLancador, FooterReadsTheBootstrapFileAgainWhenAPageIsShown) {
    com_paginas({QStringLiteral("inicio"), QStringLiteral("sync")});
    auto j = montar();
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));
    escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k"})");
    j->mostrar(QStringLiteral("sync"));
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Downloads configurados"));
    EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#a1a1aa"));
    fs::remove(paths::BOOTSTRAP_FILE);
    j->mostrar(QStringLiteral("inicio"));
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));
}

// A FIFO or a file of 256 MiB at the configuration file's name: the window opens and turns
// pages at once (the footer reads the file at every page change), the footer says nothing is
// set up, and the missing-configuration text says what stands there and what to do, in the
// player's language. A reader that waited on the FIFO is let go after the limit, so a fault
// fails the test instead of holding the suite.
TEST_F(JanelaDoLancador, AFifoOrAHugeFileAtTheConfigurationsNameNeverHoldsTheWindow) {
    com_paginas({QStringLiteral("inicio"), QStringLiteral("sync")});
    const fs::path b = paths::BOOTSTRAP_FILE;
    struct Caso {
        const char* nome;
        std::function<void()> fazer;
        const char* en;
        const char* es;
    };
    const std::vector<Caso> casos = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); }, "there is a FIFO (another program's pipe), not the file",
         "hay una FIFO (un canal de otro programa), y no el archivo"},
        {"256 MiB",
         [&] {
             const int fd = ::open(b.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
             ::close(fd);
         },
         "is 256 MB, too large to be it", "tiene 256 MB y no puede ser él"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove(b);
        c.fazer();
        std::atomic<bool> fim{false};
        std::thread soltar([&] {
            const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!fim) {
                if (std::chrono::steady_clock::now() > limite)
                    if (const int fd = ::open(b.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto inicio = std::chrono::steady_clock::now();
        {
            auto j = montar();
            for (int i = 0; i < 10; ++i) j->mostrar(i % 2 ? QStringLiteral("sync") : QStringLiteral("inicio"));
            EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));
        for (const auto& [lingua, trecho] : {std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            i18n::set_language(lingua);
            const QString texto = ui::falta_configuracao();
            EXPECT_TRUE(texto.contains(QString::fromUtf8(trecho))) << texto.toStdString();
            EXPECT_TRUE(texto.contains(QString::fromStdString(b.string()))) << texto.toStdString();
        }
        i18n::set_language("pt");
        fim = true;
        soltar.join();
        fs::remove(b);
    }
}

TEST_F(JanelaDoLancador, FooterWithAConfiguredProxyAndNoInstalledGame) {
    escrever_arquivo(paths::DATA_DIR / "version.json", R"({"version": "3.1.0"})");
    // Servers are called online only while the online page is connected (below), never on
    // an access token alone, from the environment or the bootstrap file.
    struct Caso {
        const char* bootstrap;
        const char* variavel;
    };
    const Caso casos[] = {
        {R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k", "online_token": "t0k3n"})", nullptr},
        {R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k"})", "t0k3n"},
        {R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k"})", nullptr},
        {R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k", "online_token": ""})", ""},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.bootstrap) + " / " + (c.variavel ? c.variavel : "(sem variável)"));
        escrever_arquivo(paths::BOOTSTRAP_FILE, c.bootstrap);
        if (c.variavel)
            ::setenv(online::VARIAVEL_TOKEN, c.variavel, 1);
        else
            ::unsetenv(online::VARIAVEL_TOKEN);
        auto j = montar();
        EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Downloads configurados"));
        EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#a1a1aa"));
        EXPECT_TRUE(j->rodape_texto->toolTip().isEmpty());
        EXPECT_EQ(j->versao_rodape->text(), QStringLiteral("Versão 3.1.0"));
        EXPECT_TRUE(j->versao_rodape->isVisible());
    }
    ::unsetenv(online::VARIAVEL_TOKEN);
}

// The footer follows the window's online controller: with a token and a service that
// refuses every connection the page keeps trying and the footer does not call the servers
// online; once the page is connected it does, and it stops when the page is not any more.
TEST_F(JanelaDoLancador, FooterFollowsTheOnlineController) {
    // A bound socket that does not listen: every connection to its port is refused.
    const int recusa = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(recusa, 0);
    sockaddr_in endereco{};
    endereco.sin_family = AF_INET;
    endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tamanho = sizeof endereco;
    ASSERT_EQ(::bind(recusa, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
    ASSERT_EQ(::getsockname(recusa, reinterpret_cast<sockaddr*>(&endereco), &tamanho), 0);
    ::setenv(online::VARIAVEL_URL, ("ws://127.0.0.1:" + std::to_string(ntohs(endereco.sin_port)) + "/ws").c_str(), 1);
    escrever_arquivo(paths::BOOTSTRAP_FILE,
                     R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k", "online_token": "t0k3n"})");
    ui::ControleOnline* controle = nullptr;
    auto j = montar_com_online(controle);
    ASSERT_NE(controle, nullptr);
    auto mostra = [&](const char* texto, const char* cor) {
        EXPECT_EQ(j->rodape_texto->text(), QString::fromUtf8(texto));
        EXPECT_EQ(j->ponto->cor().name(), QLatin1String(cor));
    };

    controle->iniciar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controle->falha_rede.empty(); }, 10000));
    EXPECT_EQ(controle->estado, ui::ControleOnline::CONECTANDO) << "it keeps trying";
    mostra("Downloads configurados", "#a1a1aa");

    controle->parar();
    controle->tratar({{"t", "bem_vindo"}, {"eu", {{"lic", 1}, {"apelido", "Ana"}}}, {"precisa_apelido", false}});
    ASSERT_TRUE(controle->conectado());
    mostra("Servidores online", "#22c55e");

    controle->tratar({{"t", "erro"}, {"codigo", "conectado_em_outro_lugar"}});
    ASSERT_EQ(controle->estado, ui::ControleOnline::OUTRO_LUGAR);
    mostra("Downloads configurados", "#a1a1aa");
    ::close(recusa);
    ::unsetenv(online::VARIAVEL_URL);
}

// Without a download proxy the footer still agrees with the online page: connected to the
// loopback room service it never says that nothing is set up, and it says so again once the
// page is not connected any more.
TEST_F(JanelaDoLancador, FooterWithoutAProxyAgreesWithAConnectedOnlinePage) {
    teste::ServicoSalas servico;
    ::setenv(online::VARIAVEL_URL, servico.url("/online/ws").c_str(), 1);
    escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"online_token": "t0k3n"})");
    ui::ControleOnline* controle = nullptr;
    auto j = montar_com_online(controle);
    ASSERT_NE(controle, nullptr);
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));

    controle->iniciar();
    // The token comes back through the event loop: the greeting is awaited with it running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !servico.eventos("mensagem").empty(); }, 10000));
    ASSERT_TRUE(servico.comando({{"cmd", "enviar_json"},
                                 {"json", {{"t", "bem_vindo"}, {"eu", {{"lic", 1}, {"apelido", "Ana"}}}, {"precisa_apelido", false}}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controle->conectado(); }, 10000));
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Online conectado"));
    EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#22c55e"));
    teste::salvar_captura(j.get(), QStringLiteral("rodape_online_sem_proxy"));

    ASSERT_TRUE(servico.comando({{"cmd", "enviar_json"}, {"json", {{"t", "erro"}, {"codigo", "conectado_em_outro_lugar"}}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controle->estado == ui::ControleOnline::OUTRO_LUGAR; }, 10000));
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidor não configurado"));
    EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#dc2626"));
    ::unsetenv(online::VARIAVEL_URL);
}

// The footer in the player's language: its online words agree with the online page's own
// ("En línea" in Spanish), and the installed size is the program's one size writer's.
TEST_F(JanelaDoLancador, FooterTextsInEnglishAndSpanish) {
    db::EntradaJogo a;
    a.file = "A.nes";
    db::replace_games("nes", {a});
    db::set_game_installed("nes", "A.nes", true, 256 * 1024, "/r/A.nes");
    const std::pair<const char*, std::array<const char*, 3>> linguas[] = {
        {"en", {"Online connected", "Servers online", "1 game installed  •  256 KB on disk"}},
        {"es", {"En línea, conectado", "Servidores en línea", "1 juego instalado  •  256 KB en disco"}},
    };
    for (const auto& [lingua, textos] : linguas) {
        i18n::set_language(lingua);
        EXPECT_EQ(detail::texto_servidor(false, true), QString::fromUtf8(textos[0]));
        EXPECT_EQ(detail::texto_servidor(true, true), QString::fromUtf8(textos[1]));
        EXPECT_EQ(detail::texto_uso(), QString::fromUtf8(textos[2]));
    }
    i18n::set_language("pt");
}

TEST_F(JanelaDoLancador, FooterFallsBackWhenTheStoreFails) {
    escrever_arquivo(paths::DB_FILE, std::string(4096, 'x'));
    auto j = montar();
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Servidores: —"));
    EXPECT_EQ(j->ponto->cor().name(), QStringLiteral("#a1a1aa"));
    EXPECT_TRUE(j->rodape_texto->toolTip().isEmpty());
}

TEST_F(JanelaDoLancador, VersionText) {
    struct Caso {
        std::optional<std::string> arquivo;
        std::string versao;
    };
    for (const Caso& c : std::vector<Caso>{{std::nullopt, ""},
                                           {R"({"version": "2.7.1"})", "v2.7.1"},
                                           {R"({"build": 5})", "v?"},
                                           {R"(["2.7.1"])", ""},
                                           {"{quebrado", ""}}) {
        fs::remove(paths::DATA_DIR / "version.json");
        if (c.arquivo) escrever_arquivo(paths::DATA_DIR / "version.json", *c.arquivo);
        EXPECT_EQ(detail::versao(), c.versao) << c.arquivo.value_or("<none>");
    }
}

TEST_F(JanelaDoLancador, SteamDeckShowsFullScreenWithOnlyClose) {
    ::setenv("TAVIX_STEAM_DECK", "1", 1);
    auto j = montar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return j->isFullScreen(); }, 5000));
    EXPECT_FALSE(j->barra->btn_min->isVisible());
    EXPECT_FALSE(j->barra->btn_max->isVisible());
    EXPECT_TRUE(j->barra->btn_fechar->isVisible());
}

// The main window as a player sees it, grabbed from the X server and kept for reviewers.
TEST_F(JanelaDoLancador, ScreenshotOfTheMainWindow) {
    ::unsetenv("TAVIX_STEAM_DECK");
    auto j = montar();
    // Away from the corner where the other tests' windows open; raised above them (the
    // server has no window manager), and grabbed until what it shows is this window painted.
    j->move(740, 340);
    j->activateWindow();  // other tests take the focus at will: only the exposure is awaited
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    ASSERT_EQ(j->size(), QSize(1180, 740));
    const QPoint logo = j->logo->mapTo(j.get(), QPoint(0, j->logo->height() / 2));
    const QPoint centro = j->ponto->mapTo(j.get(), QPoint(4, 4));
    ASSERT_GE(logo.x(), 20);
    // Sidebar's empty part (the margin left of the logo), the title bar, the page area from
    // x = 232, and the red dot (no proxy key in this install).
    const std::vector<std::tuple<QPoint, QString, const char*>> pontos = {
        {QPoint(10, logo.y()), QStringLiteral("#111111"), "sidebar"},
        {QPoint(600, 12), QStringLiteral("#0a0a0a"), "title bar"},
        {QPoint(232, 300), QStringLiteral("#0a0a0a"), "page area at 232"},
        {QPoint(500, 300), QStringLiteral("#0a0a0a"), "page area"},
        {QPoint(1100, 600), QStringLiteral("#0a0a0a"), "page area, right"},
        {centro, QStringLiteral("#dc2626"), "status dot"},
    };
    QImage img;
    const bool pintada = QTest::qWaitFor(
        [&] {
            j->raise();
            const QPoint origem = j->mapToGlobal(QPoint(0, 0));
            img = j->screen()->grabWindow(0, origem.x(), origem.y(), 1180, 740).toImage();
            if (img.size() != QSize(1180, 740)) return false;
            for (const auto& [ponto, cor, _] : pontos)
                if (teste::pixel(img, ponto.x(), ponto.y()).name() != cor) return false;
            return true;
        },
        10000);
    ASSERT_EQ(img.size(), QSize(1180, 740));
    EXPECT_TRUE(pintada) << "the pixels below tell which part is wrong";
    const QString caminho = teste::pasta_capturas() + QStringLiteral("/janela_principal.png");
    ASSERT_TRUE(img.save(caminho, "PNG"));
    for (const auto& [ponto, cor, nome] : pontos)
        EXPECT_EQ(teste::pixel(img, ponto.x(), ponto.y()).name(), cor) << nome;
}

}  // namespace
}  // namespace tavix::launcher
