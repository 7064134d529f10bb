// The play path: a stand-in "TAVIX Runner" script that records what it was given, and the
// real runner with fake emulators.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QSignalSpy>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/membros_falso.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/manter_descartar.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {
namespace {

// The controller navigation reads only while the launcher is the active application: no other
// test process may take the input focus away.
const bool servidor_proprio = teste::servidor_x_proprio();

namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// One start of the stand-in: its argument vector (argv[0] first), folder and environment.
struct Chamada {
    std::vector<std::string> argv;
    // Output of pwd, so it still carries the trailing newline; a test that compares it cuts the
    // text at the first newline.
    std::string pasta;
    std::string ambiente;
    pid_t pid = 0;
};

// State letter of a process, or '\0' when it no longer exists.
char estado_de(pid_t pid) {
    // Reading the proc file of a pid that is gone leaves the string empty, so the search for ')'
    // fails and '\0' comes back. A zombie still has the file and gives 'Z', which lets the tests
    // tell an ended process from a reaped one.
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The process name sits in parentheses and may itself contain spaces or a ')', so the last ')'
    // is the one that ends it. In "1234 (sh) S 1" it is at index 8, and the state is two places
    // further, at index 10.
    const auto fecha = s.rfind(')');
    if (fecha == std::string::npos || fecha + 2 >= s.size()) return '\0';
    return s[fecha + 2];
}

// Answers the next message boxes: records their text and closes them.
class Caixas : public QObject {
public:
    // A message box runs its own event loop and blocks the code that opened it, so the test cannot
    // answer it from the next statement. This timer keeps firing inside that loop. An instance
    // must therefore exist before the call that opens the box.
    Caixas() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                textos.push_back(m->text());
                titulos.push_back(m->windowTitle());
                // Stays true only while each box seen used plain text; one rich-text box turns it
                // false for good. It is also true when no box came up, so tests check the number
                // of texts as well.
                formato_puro = formato_puro && m->textFormat() == Qt::PlainText;
                // Ends the box's nested loop, which lets the call that opened it return to the
                // test. The text and title are copied before this, while the box is certainly
                // still there.
                m->done(QMessageBox::Ok);
            }
        });
        timer_.start(20);
    }
    QStringList textos;
    QStringList titulos;
    bool formato_puro = true;

private:
    QTimer timer_;
};

class Jogar : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        registro_ = raiz() / "registro";
        fs::create_directories(registro_);
        ::setenv("TAVIX_TESTE_REGISTRO", registro_.c_str(), 1);
        ::unsetenv("TAVIX_TESTE_CODIGO");
        ::unsetenv("TAVIX_TESTE_DORMIR");
        ::unsetenv("TAVIX_TESTE_SINAL");
        ::unsetenv("TAVIX_TESTE_MARCAR");
        // The repeat guard reads this clock, so a test crosses its four seconds by adding to
        // agora_ instead of waiting. The function holds a pointer to the fixture, which is why
        // TearDown has to take it out again.
        detail::definir_relogio([this] { return agora_; });
        // Leaves no handler for the connect-a-controller overlay, so a start is not held back by
        // it whatever controllers the machine has. The overlay cases install their own handler
        // after this.
        definir_conecte_controle({});
    }
    // What this case's starts left behind, so the next case of this program starts without
    // it: each runner (its group: a sleep too) ended and out of the registry, and the wait
    // cursor given back.
    void TearDown() override {
        // Only starts that left a whole record are found here. The negative pid signals the group,
        // because killing just the shell would leave its sleep running for up to 30 seconds in
        // some cases.
        for (const auto& c : chamadas()) {
            ::kill(-c.pid, SIGKILL);
            // The ROM path is the key of the runner registry, so it is read back from the recorded
            // arguments. A record without "-rom", or with nothing after it, has no key to wait for
            // and is passed over.
            const auto rom = std::find(c.argv.begin(), c.argv.end(), "-rom");
            if (rom == c.argv.end() || rom + 1 == c.argv.end()) continue;
            // An ended runner answers false once and then nothing. Polling until the answer is
            // empty therefore uses up that single false, so a later case with the same path does
            // not receive it.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !runner_vivo(*(rom + 1)).has_value(); }, 5000)) << *(rom + 1);
        }
        // The wait cursor stays for 2.5 s after a start, so the 5 s limit leaves room for it. Both
        // the cursor and the watchers belong to the whole process and would otherwise show up in
        // the next case's checks.
        EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::overrideCursor() == nullptr && detail::vigias() == 0; }, 5000));
        detail::definir_relogio({});
    }

    // The stand-in runner in the application folder.
    void substituto() {
        // The record is built in a ".tmp" folder and renamed when complete, so a reader sees it
        // whole or not at all. After the rename come the optional sleep, start mark and signal, in
        // that order. "fim" is written last, so its presence proves the script was not cut short.
        // The exit code is 0 unless the variable gives another.
        escrever_arquivo(caminho_runner(),
                         "#!/bin/sh\n"
                         "d=\"$TAVIX_TESTE_REGISTRO/$$\"\n"
                         "mkdir -p \"$d.tmp\"\n"
                         "printf '%s\\0' \"$0\" \"$@\" > \"$d.tmp/argv\"\n"
                         "pwd > \"$d.tmp/pasta\"\n"
                         "env > \"$d.tmp/ambiente\"\n"
                         "mv \"$d.tmp\" \"$d\"\n"
                         "[ -n \"$TAVIX_TESTE_DORMIR\" ] && sleep \"$TAVIX_TESTE_DORMIR\"\n"
                         "[ -n \"$TAVIX_TESTE_MARCAR\" ] && : > \"$TAVIX_MARCA_EMULADOR\"\n"
                         "[ -n \"$TAVIX_TESTE_SINAL\" ] && kill -\"$TAVIX_TESTE_SINAL\" $$\n"
                         ": > \"$d/fim\"\n"
                         "exit \"${TAVIX_TESTE_CODIGO:-0}\"\n");
        // The file needs the execute bit to be started; without it the start fails with the
        // missing-permission message that another case checks.
        fs::permissions(caminho_runner(), fs::perms::owner_all);
    }

    // Returns the completed starts in directory order, which is unspecified and need not be the
    // order they happened. Tests with several starts search the list or count it, and use front()
    // only when there is a single record.
    std::vector<Chamada> chamadas() const {
        std::vector<Chamada> r;
        for (const auto& e : fs::directory_iterator(registro_)) {
            // A record still being written; its argument file may be missing or incomplete.
            if (e.path().extension() == ".tmp") continue;
            Chamada c;
            c.pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            const std::string argv = ler_arquivo(e.path() / "argv");
            std::size_t i = 0;
            // Each NUL ends one argument. For "a\0\0b\0" the loop takes "a" at 0, an empty
            // argument at 2 and "b" at 3, then stops at 5, the size. Splitting on a separator that
            // drops empty parts would lose the middle one.
            while (i < argv.size()) {
                const auto fim = argv.find('\0', i);
                c.argv.push_back(argv.substr(i, fim - i));
                i = fim + 1;
            }
            c.pasta = ler_arquivo(e.path() / "pasta");
            c.ambiente = ler_arquivo(e.path() / "ambiente");
            r.push_back(std::move(c));
        }
        return r;
    }
    // Waits for at least n records while the event loop keeps running, so timers and watchers
    // still work. More than n also passes; a test that forbids an extra start compares the exact
    // count afterwards.
    bool espera_chamadas(std::size_t n) {
        return QTest::qWaitFor([&] { return chamadas().size() >= n; }, 5000);
    }

    // An installed game: a real file in the system folder.
    LinhaDeJogo instalado(const std::string& sistema, const std::string& nome_arquivo, const std::string& nome = "Jogo") {
        // The row is built in memory and never stored in the database, which is enough because the
        // start is given the row itself. The file really exists, so its real path is what reaches
        // the runner, and the 8 bytes of "conteudo" match the disk size stated.
        const fs::path p = paths::system_dir(sistema) / nome_arquivo;
        escrever_arquivo(p, "conteudo");
        return LinhaDeJogo(db::Linha{{"system", sistema}, {"file", nome_arquivo}, {"name", nome},
                                     {"real_path", p.string()}, {"disk_size", std::int64_t{8}}});
    }

    // Seconds shown by the injected clock. It moves only when a test adds to it, so real time
    // spent waiting for processes does not count towards the repeat guard.
    double agora_ = 100.0;
    fs::path registro_;
};

TEST_F(Jogar, GuardaDeQuatroSegundosPorRomSemDiferencaDeCaixa) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    const LinhaDeJogo j = instalado("ps2", "Jogo.iso");
    EXPECT_TRUE(jogar_diretamente(nullptr, j));
    // Still inside the guard: 103.9 against a first start at 100.0. The refusal must not restart
    // the count, or the attempt at 104.0 below would be refused as well.
    agora_ += 3.9;
    EXPECT_FALSE(jogar_diretamente(nullptr, j));
    EXPECT_EQ(QApplication::overrideCursor() != nullptr, true);  // the first start's cursor
    agora_ += 0.1;  // 4.0 s after the first: a second runner, the first still running
    EXPECT_TRUE(jogar_diretamente(nullptr, j));
    // Each accepted start leaves a record once the script runs, so exactly two records show that
    // the attempt at 3.9 s launched nothing.
    ASSERT_TRUE(espera_chamadas(2));
    EXPECT_EQ(chamadas().size(), 2u);

    // Two spellings of one path share the key, for the guard and for runner_vivo (a row not
    // installed, so the path to download is what the runner gets).
    const LinhaDeJogo baixar(db::Linha{{"system", "ps2"}, {"file", "A.zip"}, {"name", "A"}});
    // The two paths differ only in letter case and neither file exists. Passing them as the path
    // to download makes them the registry key as they are.
    const std::string grande = (paths::system_dir("ps2") / "A.ISO").string();
    const std::string pequeno = (paths::system_dir("ps2") / "a.iso").string();
    agora_ += 10;
    EXPECT_TRUE(jogar_diretamente(nullptr, baixar, grande));
    agora_ += 1;
    EXPECT_FALSE(jogar_diretamente(nullptr, baixar, pequeno));
    EXPECT_EQ(runner_vivo(grande), std::optional<bool>(true));
    EXPECT_EQ(runner_vivo(pequeno), std::optional<bool>(true));
    ASSERT_TRUE(espera_chamadas(3));
    // A refused start has nothing to wait for, so the test allows 200 ms for a wrong one to appear
    // before it counts again.
    QTest::qWait(200);
    EXPECT_EQ(chamadas().size(), 3u);

    // An online start passes the guard; a plain Play 1 s later is refused.
    agora_ += 0.5;
    // This comes 1.5 s after the accepted plain start of the same path, so only the exemption for
    // online starts lets it through. The plain attempt after it is 2.5 s from the last plain start
    // and 1 s from the online one, inside four seconds of both.
    EXPECT_TRUE(jogar_diretamente(nullptr, baixar, grande, {}, OpcoesOnline{"fceumm", {}}));
    agora_ += 1;
    EXPECT_FALSE(jogar_diretamente(nullptr, baixar, grande));
    ASSERT_TRUE(espera_chamadas(4));
    for (const auto& c : chamadas()) ::kill(-c.pid, SIGKILL);  // its group: the sleep too
}

TEST_F(Jogar, TabelaDeArgumentosPastaEAmbiente) {
    substituto();
    ::setenv("TAVIX_TESTE_VISTO", "sim", 1);
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    ASSERT_TRUE(espera_chamadas(1));
    Chamada c = chamadas().front();
    const std::string rom = (paths::system_dir("nes") / "Jogo.nes").string();
    // No emulator declared for the system: an empty emulator argument and "auto".
    EXPECT_EQ(c.argv, (std::vector<std::string>{caminho_runner().string(), "-system", "nes", "-emulator", "", "-core",
                                                 "auto", "-rom", rom}));
    // The newline written by pwd is cut off, and the expected folder is resolved through links, so
    // both sides name the same real directory.
    EXPECT_EQ(fs::path(c.pasta.substr(0, c.pasta.find('\n'))), fs::canonical(paths::APP_DIR));
    EXPECT_NE(c.ambiente.find("TAVIX_TESTE_VISTO=sim"), std::string::npos);  // the launcher's environment

    // Online: "libretro", the room's core, then its arguments after the ROM.
    fs::remove_all(registro_);
    // Emptying the record folder makes the next wait for one record mean the online start; with
    // the earlier record still there the wait would end at once and front() could be either.
    fs::create_directories(registro_);
    const std::vector<std::string> args{"-netplaymode", "client", "-netplayip", "127.0.0.1"};
    // The clock has not moved since the plain start of this ROM, so this call also depends on
    // online starts passing the repeat guard.
    ASSERT_TRUE(jogar_diretamente(nullptr, j, std::nullopt, {}, OpcoesOnline{"fceumm", args}));
    ASSERT_TRUE(espera_chamadas(1));
    c = chamadas().front();
    std::vector<std::string> esperado{caminho_runner().string(), "-system", "nes", "-emulator", "libretro", "-core",
                                      "fceumm", "-rom", rom};
    esperado.insert(esperado.end(), args.begin(), args.end());
    EXPECT_EQ(c.argv, esperado);
    for (const auto& a : c.argv) EXPECT_NE(a, "-gameinfo");
}

// Covers the order in which a ROM path is chosen: the stored real path when the file exists, then
// the fake ROM of the system folder, then a message and no start. A path to download given by the
// caller is used without checking that it exists.
TEST_F(Jogar, EscolhaDoCaminhoDaRom) {
    substituto();
    Caixas caixas;
    // Installed, but the real path vanished: the fake ROM of the system folder.
    db::Linha linha{{"system", "nes"},
                    {"file", "Jogo.zip"},
                    {"name", std::string()},
                    {"real_path", (paths::system_dir("nes") / "sumiu.nes").string()}};
    // Creates the placeholder file and returns its path. The row's real path names a file that was
    // never written, so the start has to fall back to this one.
    const fs::path fake = fakeroms::ensure_fake_rom(paths::system_dir("nes"), "nes", "Jogo.zip");
    EXPECT_TRUE(jogar_diretamente(nullptr, LinhaDeJogo(linha)));
    ASSERT_TRUE(espera_chamadas(1));
    // Index 8 is the ROM: the program is 0, "-system" and its value are 1 and 2, "-emulator" 3 and
    // 4, "-core" 5 and 6, and "-rom" is 7.
    EXPECT_EQ(chamadas().front().argv.at(8), fake.string());

    // And when that is missing too: the missing-file box, nothing started.
    fs::remove(fake);
    // Moves past the repeat guard of the same path, so the refusal that follows can only come from
    // the missing file; the box count confirms it.
    agora_ += 10;
    bool fechou = false;
    EXPECT_FALSE(jogar_diretamente(nullptr, LinhaDeJogo(linha), std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(caixas.textos.size(), 1);
    EXPECT_EQ(caixas.titulos.front(), QStringLiteral("TAVIX"));
    // The name is the file's stem when the row has none.
    EXPECT_EQ(caixas.textos.front(),
              QStringLiteral("Não encontrei o arquivo de “Jogo”:\n") + QString::fromStdString(fake.string()));
    // A start that fails before launching must not leave a watcher behind, or the caller's
    // callback could still run later.
    EXPECT_EQ(detail::vigias(), 0);

    // A ROM to download that does not exist still starts the runner with it.
    const std::string baixar = (paths::system_dir("nes") / "Outro.nes").string();
    // The clock stays where it was, yet this start is accepted: the guard is kept for each ROM
    // path and this path has not been started before.
    EXPECT_TRUE(jogar_diretamente(nullptr, LinhaDeJogo(linha), baixar));
    ASSERT_TRUE(espera_chamadas(2));
    bool visto = false;
    for (const auto& c : chamadas()) visto = visto || c.argv.at(8) == baixar;
    EXPECT_TRUE(visto);
    // Gives a callback called by mistake time to arrive; its variable is checked right after. The
    // wait runs the event loop, so a pending watcher would get its turn.
    QTest::qWait(1500);
    EXPECT_FALSE(fechou);
    EXPECT_TRUE(caixas.formato_puro);
}

TEST_F(Jogar, OverlayDoControleSoQuandoFazSentido) {
    substituto();
    struct Pedido {
        QWidget* pai;
        QString nome, console;
        std::function<void()> jogar;
    };
    // Keeps what the handler was given instead of showing anything. The stored function is the
    // continuation of the start: the test decides when, or whether, to call it.
    std::vector<Pedido> pedidos;
    definir_conecte_controle([&](QWidget* pai, const QString& nome, const QString& console, std::function<void()> jogar) {
        pedidos.push_back({pai, nome, console, std::move(jogar)});
    });
    QWidget pai;
    ASSERT_TRUE(controles::sdl_disponivel());
    bool fechou = false;
    // False here does not mean failure. The start was handed to the overlay, and the runner is
    // launched only if the overlay calls the function it received.
    EXPECT_FALSE(jogar_diretamente(&pai, instalado("snes", "Jogo.sfc", "Meu Jogo"), std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].pai, &pai);
    EXPECT_EQ(pedidos[0].nome, QStringLiteral("Meu Jogo"));
    EXPECT_EQ(pedidos[0].console, bonito(QStringLiteral("snes")));
    QTest::qWait(300);
    EXPECT_TRUE(chamadas().empty()) << "closing it without playing starts nothing";
    // Continues the suspended start with everything the first call was given. The watcher counted
    // below shows that the caller's callback went along with it, and the last wait of the case
    // shows that it is called.
    pedidos[0].jogar();
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_EQ(detail::vigias(), 1);

    // PC-like systems and online starts never show it.
    agora_ += 10;
    // The count of requests must stay at one after these two. The parent widget is the same as in
    // the call that did ask for the overlay, so the system and the online options are what make
    // the difference.
    EXPECT_TRUE(jogar_diretamente(&pai, instalado("windows", "Jogo.bat")));
    agora_ += 10;
    EXPECT_TRUE(jogar_diretamente(&pai, instalado("psx", "Jogo.cue"), std::nullopt, {}, OpcoesOnline{"pcsx", {}}));
    EXPECT_EQ(pedidos.size(), 1u);
    ASSERT_TRUE(espera_chamadas(3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fechou; }, 5000));
}

TEST_F(Jogar, OverlayPadraoEODoControle) {
    substituto();
    // The fixture removed the handler, so the application's own overlay has to be put back to be
    // tested here.
    definir_conecte_controle(detail::conecte_controle_padrao());
    QWidget janela;
    janela.resize(1180, 740);
    janela.show();
    ASSERT_TRUE(controles::sdl_disponivel());
    EXPECT_FALSE(jogar_diretamente(&janela, instalado("snes", "Jogo.sfc", "Meu Jogo")));
    // The overlay is a child of the window passed as parent, which is how it is found. The
    // QPointer turns null when it is destroyed, so the last wait can detect that without touching
    // a deleted object.
    QPointer<DialogoConectarControle> dialogo = janela.findChild<DialogoConectarControle*>();
    ASSERT_TRUE(dialogo);
    QTest::qWait(200);
    EXPECT_TRUE(chamadas().empty()) << "nothing starts while the overlay waits";
    // Chooses to play without a controller. This has to launch the suspended start and then take
    // the overlay away.
    QTest::mouseClick(dialogo->btn_sem_controle, Qt::LeftButton);
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialogo.isNull(); }, 5000));
}

TEST_F(Jogar, SemSdlNaoHaOverlay) {
    // SDL is loaded once per process, and an earlier case of this program may have loaded
    // it: the start runs in a process of its own (this program again, this case alone).
    const std::string estilo = GTEST_FLAG_GET(death_test_style);
    // In this style the test program is executed again for the statement below, with only this
    // case selected. The child runs the case from its beginning, so SDL has not been loaded there
    // by other cases.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    substituto();
    const controles::Locais antes = controles::locais();
    // Copies the whole set of locations and changes just the SDL library, to a path that cannot
    // exist. The saved original is put back afterwards, because the parent process changed its own
    // copy too.
    controles::Locais l = antes;
    l.SDL_DLL = raiz() / "nao-existe" / "libSDL2.so";
    controles::detail::fixar_locais(l);
    // The child reports through its standard error, which is matched against the expected line:
    // the game started, no overlay was asked for and the record was completed. It leaves with
    // _Exit, which runs no destructors, so it deletes its temporary folder itself first.
    EXPECT_EXIT(
        {
            int pedidos = 0;
            definir_conecte_controle([&](QWidget*, const QString&, const QString&, std::function<void()>) { ++pedidos; });
            const bool jogou = jogar_diretamente(nullptr, instalado("snes", "Jogo.sfc"));
            // The stand-in's record whole before this process's install goes.
            const bool registrado = jogou && QTest::qWaitFor(
                                                 [&] {
                                                     std::error_code e;
                                                     // Uses the error-code forms, so a folder that
                                                     // changes while it is read ends the loop instead of
                                                     // throwing. "fim" is the script's last file, so once
                                                     // it exists nothing more is written there and the
                                                     // folder can be removed.
                                                     for (fs::directory_iterator it(registro_, e), fim; !e && it != fim;
                                                          it.increment(e))
                                                         if (fs::exists(it->path() / "fim")) return true;
                                                     return false;
                                                 },
                                                 5000);
            std::fprintf(stderr, "jogou=%d pedidos=%d registrado=%d\n", int(jogou), pedidos, int(registrado));
            std::error_code ec;
            fs::remove_all(raiz(), ec);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "jogou=1 pedidos=0 registrado=1");
    controles::detail::fixar_locais(antes);
    // The style is a global setting of the test library, so the former one is restored for the
    // cases that follow.
    GTEST_FLAG_SET(death_test_style, estilo);
}

// Covers the watcher behind the caller's callback: which endings call it, how often, and what the
// form with a parameter receives. Exit code 3 is the one ending in the table that must not call
// it.
TEST_F(Jogar, VigiaChamaUmaVezSaltaOCodigoTresEEntregaOFim) {
    substituto();
    struct Caso {
        const char* variavel;
        const char* valor;
        bool chama;
    };
    const Caso casos[] = {{"TAVIX_TESTE_CODIGO", "0", true},
                          {"TAVIX_TESTE_CODIGO", "1", true},
                          {"TAVIX_TESTE_SINAL", "TERM", true},
                          {"TAVIX_TESTE_CODIGO", "3", false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.variavel) + "=" + c.valor);
        ::unsetenv("TAVIX_TESTE_CODIGO");
        ::unsetenv("TAVIX_TESTE_SINAL");
        ::setenv(c.variavel, c.valor, 1);
        agora_ += 10;
        int simples = 0;
        ASSERT_TRUE(jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt, [&] { ++simples; }));
        EXPECT_EQ(detail::vigias(), 1);
        ASSERT_TRUE(QTest::qWaitFor([] { return detail::vigias() == 0; }, 5000));
        // The watcher is already gone at this point. The extra 1.1 s would expose a second call,
        // or a late one in the row that expects none.
        QTest::qWait(1100);
        EXPECT_EQ(simples, c.chama ? 1 : 0);
    }

    // A caller that asks gets the ending and the start mark.
    ::unsetenv("TAVIX_TESTE_SINAL");
    ::setenv("TAVIX_TESTE_CODIGO", "0", 1);
    for (const bool marcar : {false, true}) {
        if (marcar) ::setenv("TAVIX_TESTE_MARCAR", "1", 1);
        agora_ += 10;
        std::vector<FimDoRunner> fins;
        ASSERT_TRUE(jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt,
                                      [&](const FimDoRunner& f) { fins.push_back(f); }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fins.empty(); }, 5000));
        EXPECT_EQ(fins.front().termino.codigo, 0);
        EXPECT_EQ(fins.front().emulador_iniciou, marcar);
    }
    ::setenv("TAVIX_TESTE_SINAL", "KILL", 1);
    agora_ += 10;
    std::optional<FimDoRunner> fim;
    ASSERT_TRUE(jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt,
                                  [&](const FimDoRunner& f) { fim = f; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fim.has_value(); }, 5000));
    // Death by a signal has no exit code, so the code is empty, not zero, and the signal number is
    // reported in its own field. Code that tests only the exit code must handle the empty case.
    EXPECT_FALSE(fim->termino.codigo.has_value());
    EXPECT_EQ(fim->termino.sinal, SIGKILL);

    // A callback that raises is contained.
    ::unsetenv("TAVIX_TESTE_SINAL");
    agora_ += 10;
    // The exception is thrown inside the event loop, where nobody in this test could catch it.
    // Reaching zero watchers shows both that it did not escape and that the watcher was still
    // removed.
    ASSERT_TRUE(jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt,
                                  [] { throw std::runtime_error("falha do chamador"); }));
    ASSERT_TRUE(QTest::qWaitFor([] { return detail::vigias() == 0; }, 5000));
}

TEST_F(Jogar, RunnerQueNaoIniciaAvisaDevolveOCursorEPermiteRepetir) {
    // No runner in the application folder, and none beside this test program.
    Caixas caixas;
    bool fechou = false;
    const LinhaDeJogo j = instalado("nes", "Jogo.nes", "<b>Jogo</b>");
    // A start that fails must undo what it had prepared: the wait cursor, the registry entry, the
    // watcher and the guard's time. The checks below look at each one.
    EXPECT_FALSE(jogar_diretamente(nullptr, j, std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(caixas.textos.size(), 1);
    EXPECT_TRUE(caixas.textos[0].startsWith(QStringLiteral("Não consegui abrir “<b>Jogo</b>”:\n"))) << caixas.textos[0].toStdString();
    // The first line is fixed and the reason after it varies, so the test only requires that some
    // reason follows. The tags in the game's name have to appear literally, which is why the plain
    // text format is checked next.
    EXPECT_GT(caixas.textos[0].size(), QStringLiteral("Não consegui abrir “<b>Jogo</b>”:\n").size());
    EXPECT_TRUE(caixas.formato_puro);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(detail::registrados(), 0);
    EXPECT_EQ(detail::vigias(), 0);
    // An immediate retry is not dropped by the guard: it fails again, with its box.
    EXPECT_FALSE(jogar_diretamente(nullptr, j));
    EXPECT_EQ(caixas.textos.size(), 2);
    QTest::qWait(2700);  // the cancelled 2500 ms pop must not pop anything else
    EXPECT_FALSE(fechou);

    // A runner that starts keeps the wait cursor for 2.5 s, whatever the runner does.
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "10", 1);
    // Puts another override cursor under the launcher's one. Overrides form a stack, so the timed
    // removal must pop just its own entry; popping one too many, or clearing the stack, would lose
    // the I-beam that the wait below looks for.
    QApplication::setOverrideCursor(Qt::IBeamCursor);
    agora_ += 10;
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::IBeamCursor; }, 4000));
    QApplication::restoreOverrideCursor();
    for (const auto& c : chamadas()) ::kill(-c.pid, SIGKILL);  // its group: the sleep too
}

// A runner that cannot start is told in the player's language; the program's path and the
// game's name stay as they are.
TEST_F(Jogar, RunnerQueNaoIniciaAvisaNaLinguaDoJogador) {
    // Restores Portuguese when the case ends, also when an ASSERT leaves it early. The language is
    // global, and other cases compare Portuguese texts.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    // The braces in the name look like a placeholder of a translated text. They have to come out
    // unchanged in each language.
    const LinhaDeJogo j = instalado("nes", "Jogo.nes", "Jogo {x}");
    const QString runner = QString::fromStdString(caminho_runner().string());
    struct Caso {
        const char* lingua;
        bool arquivo_sem_permissao;
        QString esperado;
    };
    // The rows depend on their order: the first needs the runner to be absent, and the second
    // creates it without the execute bit. The two situations must give different reasons.
    const Caso casos[] = {
        {"en", false, QStringLiteral("I couldn't open “Jogo {x}”:\nThe program \"%1\" could not be started: program not found.")},
        {"es", true, QStringLiteral("No pude abrir “Jogo {x}”:\nNo se pudo iniciar el programa \"%1\": sin permiso para ejecutarlo.")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        if (c.arquivo_sem_permissao) {
            escrever_arquivo(caminho_runner(), "#!/bin/sh\nexit 0\n");
            fs::permissions(caminho_runner(), fs::perms::owner_read | fs::perms::owner_write);
        }
        i18n::set_language(c.lingua);
        // A new collector for each row, so the count of one box belongs to this language alone.
        Caixas caixas;
        agora_ += 10;
        EXPECT_FALSE(jogar_diretamente(nullptr, j));
        ASSERT_EQ(caixas.textos.size(), 1);
        // The expected texts hold "%1" where the runner's full path goes, which is filled in here.
        EXPECT_EQ(caixas.textos[0], c.esperado.arg(runner)) << caixas.textos[0].toStdString();
    }
}

// The registry answers in three ways: empty for a path it does not know, true while the runner
// lives, and false a single time after it ends. The false also removes the entry, so whoever asks
// first consumes it.
TEST_F(Jogar, RunnerVivoVerdadeiroFalsoUmaVezDepoisNada) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    const std::string rom = j.real_path();
    EXPECT_EQ(runner_vivo(rom), std::nullopt);
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    EXPECT_EQ(runner_vivo(rom), std::optional<bool>(true));
    // Read before the runner ends, since the entry is what gives the pid. Dereferencing it relies
    // on the start above having registered one.
    const pid_t pid = *detail::pid_registrado(rom);
    // Nobody asks for a while: the ended runner is still reaped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return estado_de(pid) == '\0'; }, 5000)) << estado_de(pid);
    EXPECT_EQ(runner_vivo(rom), std::optional<bool>(false));
    EXPECT_EQ(runner_vivo(rom), std::nullopt);
}

TEST_F(Jogar, PrimeiroRunnerSobreviveASubstituicaoENaoViraZumbi) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    const pid_t primeiro = *detail::pid_registrado(j.real_path());
    // Exactly four seconds, the first moment the guard lets the same ROM start again. The first
    // runner is still sleeping, so the new one replaces it in the registry.
    agora_ += 4;
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    EXPECT_NE(*detail::pid_registrado(j.real_path()), primeiro);
    // Replacing the entry must neither end the older process nor drop the duty to reap it. It has
    // to be alive here and gone without a trace when its sleep ends, although the registry no
    // longer points to it.
    EXPECT_NE(estado_de(primeiro), '\0');
    EXPECT_NE(estado_de(primeiro), 'Z');
    ASSERT_TRUE(espera_chamadas(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return estado_de(primeiro) == '\0'; }, 5000)) << estado_de(primeiro);
}

// Run as a child by the test below: starts the stand-in and ends at once, as a launcher that
// quits.
TEST_F(Jogar, DISABLED_LancaESai) {
    ::setenv("TAVIX_TESTE_REGISTRO", std::getenv("TAVIX_TESTE_REGISTRO_PAI"), 1);
    ::setenv("TAVIX_TESTE_DORMIR", "3", 1);  // still running when this launcher is gone
    substituto();
    // The empty callback makes this launcher have a watcher as well, so quitting with one pending
    // is part of what is tested.
    jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt, [] {});
    std::_Exit(0);
}

TEST_F(Jogar, RunnerSobreviveAoFimDoLauncher) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVIX_TESTE_REGISTRO_PAI"), QString::fromStdString(registro_.string()));
    // Runs the disabled case in another process and waits for it to finish. A result of 0 says the
    // launcher has ended, so whatever is still alive afterwards has outlived it.
    ASSERT_EQ(teste::rodar_filho(QStringLiteral("Jogar.DISABLED_LancaESai"), env), 0);
    // The child's own registry folder: the stand-in it started writes there.
    const fs::path reg = registro_;
    std::vector<pid_t> pids;
    // Collects the pids again on each poll, and reads with an error code so that a folder changing
    // at that moment does not throw. Records still under their temporary name are ignored.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        pids.clear();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(reg, ec))
            if (e.path().extension() != ".tmp") pids.push_back(std::stoi(e.path().filename().string()));
        return !pids.empty();
    }, 5000));
    const pid_t pid = pids.front();
    EXPECT_NE(estado_de(pid), '\0') << "the runner ended with the launcher";
    EXPECT_NE(estado_de(pid), 'Z');
    // The runner is not a child of this process, so this process cannot reap it. Whoever adopted
    // it may leave it as a zombie for a while, so 'Z' counts as ended too.
    ASSERT_TRUE(QTest::qWaitFor([&] { const char e = estado_de(pid); return e == '\0' || e == 'Z'; }, 10000));
    EXPECT_TRUE(fs::exists(reg / std::to_string(pid) / "fim")) << "it did not reach its normal end";
}

// The real runner, linked into the application folder, with a fake RetroArch that exits with a
// chosen code after a chosen delay.
class RunnerReal : public Jogar {
protected:
    // Prepares what the runner needs to choose RetroArch for the NES: a PATH that begins with the
    // test's own folder, a home folder with the core file, and settings naming emulator and core.
    // The settings file is written first, because the two es_set calls work on it.
    void SetUp() override {
        Jogar::SetUp();
        fs::create_symlink(TAVIX_RUNNER_EXE, caminho_runner());
        ::setenv("PATH", ((raiz() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", raiz().c_str(), 1);
        ::unsetenv("DISPLAY");  // the runner's notices go to its log only
        escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "fceumm_libretro.so", "");
        escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
        ASSERT_TRUE(emufix::es_set("nes.emulator", "libretro"));
        ASSERT_TRUE(emufix::es_set("nes.core", "fceumm"));
    }
    // Writes the fake emulator as a shell script from the given body. Its folder comes first in
    // PATH, so this one is found before any RetroArch installed on the machine.
    void retroarch(const std::string& corpo) {
        escrever_arquivo(raiz() / "bin" / "retroarch", "#!/bin/sh\n" + corpo);
        fs::permissions(raiz() / "bin" / "retroarch", fs::perms::owner_all);
    }
};

TEST_F(RunnerReal, EmuladorQueNaoAbreDaCodigoTresESemRetorno) {
    retroarch("echo 'falhou' >&2\nexit 127\n");
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    int chamado = 0;
    ASSERT_TRUE(jogar_diretamente(nullptr, j, std::nullopt, [&] { ++chamado; }));
    // The limit is 30 s because the runner goes through its own steps before it gives up. On a
    // failure the log is printed, since that is where the runner explains itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail::vigias() == 0; }, 30000)) << ler_arquivo(paths::LOG_FILE);
    QTest::qWait(1100);
    // The runner turns this failed opening into the exit code that the watcher keeps quiet about,
    // so the callback stays at zero even after the extra wait.
    EXPECT_EQ(chamado, 0) << ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(ler_arquivo(paths::LOG_FILE).find("emulator='libretro' core='fceumm'"), std::string::npos)
        << ler_arquivo(paths::LOG_FILE);
}

TEST_F(RunnerReal, JogoQueRodaChamaUmaVezComAMarcaEORunnerVivoAcompanha) {
    const std::string marca = (raiz() / "argv-emulador").string();  // written whole, then renamed
    // Saves its arguments under a temporary name and renames the file, so that its existence means
    // it is complete. The 2 s sleep afterwards keeps the runner alive while the test asks about
    // it.
    retroarch("printf '%s\\n' \"$@\" > '" + marca + ".tmp' && mv '" + marca + ".tmp' '" + marca + "'\nsleep 2\nexit 0\n");
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    std::vector<FimDoRunner> fins;
    ASSERT_TRUE(jogar_diretamente(nullptr, j, std::nullopt, [&](const FimDoRunner& f) { fins.push_back(f); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(raiz() / "argv-emulador"); }, 30000))
        << ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(ler_arquivo(raiz() / "argv-emulador").find(j.real_path()), std::string::npos);
    EXPECT_EQ(runner_vivo(j.real_path()), std::optional<bool>(true));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fins.empty(); }, 30000)) << ler_arquivo(paths::LOG_FILE);
    QTest::qWait(1100);
    ASSERT_EQ(fins.size(), 1u);
    EXPECT_EQ(fins[0].termino.codigo, 0);
    EXPECT_TRUE(fins[0].emulador_iniciou);
    // The first question after the ending gets the single false, and the next gets nothing. Asking
    // once more anywhere between the end of the runner and this line would break the check.
    EXPECT_EQ(runner_vivo(j.real_path()), std::optional<bool>(false));
    EXPECT_EQ(runner_vivo(j.real_path()), std::nullopt);
}


// ==== "Meus jogos" ====

namespace im = instalar_membros;

// Builds a catalogue entry with just a file name and a size; the remaining fields keep their
// defaults.
db::EntradaJogo entrada(const std::string& file, std::int64_t tamanho = 10) {
    db::EntradaJogo e;
    e.file = file;
    e.size = tamanho;
    return e;
}

// Presses a button of the next message boxes by its text (Ok when none is named), recording
// their texts.
class Respostas : public QObject {
public:
    explicit Respostas(QString botao = {}) : botao_(std::move(botao)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The poll can meet the same box again before it closes, so one already answered is
            // skipped and its text is recorded once. The QPointer becomes null when that box is
            // destroyed, so a later box placed at the same address is still taken as new.
            if (!m || m == ultima_) return;
            ultima_ = m;
            textos.push_back(m->text());
            titulos.push_back(m->windowTitle());
            formato_puro = formato_puro && m->textFormat() == Qt::PlainText;
            // Records the buttons before any is pressed, since the press ends the box.
            // "destrutivo" tells whether the chosen button carries that object name, which marks a
            // dangerous action.
            for (QAbstractButton* b : m->buttons()) {
                botoes.push_back(b->text());
                if (b->text() == botao_) destrutivo = b->objectName() == u"destrutivo";
            }
            if (m->defaultButton()) padrao = m->defaultButton()->text();
            for (QAbstractButton* b : m->buttons()) {
                if (!botao_.isEmpty() && b->text() == botao_) {
                    QTest::mouseClick(b, Qt::LeftButton);
                    return;
                }
            }
            // Reached when no button was asked for or the box has none with that text, as with a
            // failure notice that follows a question. It is closed anyway so the test does not
            // hang.
            m->done(QMessageBox::Ok);
        });
        timer_.start(20);
    }
    QStringList textos, titulos, botoes;
    QString padrao;
    bool formato_puro = true;
    bool destrutivo = false;

private:
    QString botao_;
    QPointer<QMessageBox> ultima_;
    QTimer timer_;
};

// Holds the import's worker inside its progress report whose text starts with `prefixo`
// until released, so a test can act at that step without sleeping.
struct Porteira {
    // Protects solto and works with the condition variable. The worker sleeps on it while the test
    // thread keeps the interface running.
    std::mutex m;
    std::condition_variable cv;
    std::string prefixo;
    // Tells the test that the worker has reached the chosen step. It is atomic because the test
    // polls it without taking the mutex.
    std::atomic<bool> parado{false};
    // Read and written under the mutex, and never set back to false. Later reports with the same
    // prefix therefore pass straight through, and holding the import again takes a new Porteira.
    bool solto = false;
    void soltar() {
        std::lock_guard l(m);
        solto = true;
        cv.notify_all();
    }
};

// Fixture for the library page inside a real window. Its helpers put games in the database, in the
// members' registry and on the disk, and read back what the page shows.
class MeusJogos : public Jogar {
protected:
    void SetUp() override {
        Jogar::SetUp();
        // Some checks depend on window focus and exposure, so the case stops here when the test
        // program has no X server to itself.
        ASSERT_TRUE(servidor_proprio) << "Xvfb próprio indisponível";
        theme::aplicar(*qApp);
    }
    void TearDown() override {
        // Must come first: a worker still held in its progress report would wait without end, and
        // the window is destroyed two steps later. The importer is then reset so that the next
        // case uses the ordinary one.
        if (porteira_) porteira_->soltar();
        detail::definir_importador({});
        janela_.reset();
        Jogar::TearDown();
    }

    // Builds the window with the pages the tests move between and returns once the library is on
    // screen and read. The returned page is reached through the window, so it must not be used
    // after janela_ is replaced or reset.
    TelaJogos* abrir() {
        janela_ = std::make_unique<Janela>(QString());
        janela_->resize(Janela::LARGURA, Janela::ALTURA);
        janela_->registrar(QStringLiteral("inicio"), new TelaInicio());
        auto* t = new TelaJogos();
        janela_->registrar(QStringLiteral("jogos"), t);
        janela_->registrar(QStringLiteral("catalogo"), new Pagina(QStringLiteral("Catálogo")));
        janela_->registrar(QStringLiteral("traducoes"), new Pagina(QStringLiteral("Traduções")));
        janela_->mostrar(QStringLiteral("jogos"));
        janela_->show();
        janela_->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        // The first entry reads the games in the background. Without this wait a test would look
        // at an empty list.
        EXPECT_TRUE(QTest::qWaitFor([t] { return !t->carregando(); }, 10000));  // the first entry's read
        QCoreApplication::processEvents();
        return t;
    }
    QString atual() const { return janela_->secao_atual().value_or(QString()); }

    // A catalogue game installed as a file of `tamanho` bytes (sparse) in its system folder.
    static fs::path instalar(const std::string& sistema, const std::string& arquivo, std::int64_t tamanho = 1000) {
        // Creates an empty file and extends it, so a game of several gigabytes takes practically
        // no space while the file system still reports the full size.
        const fs::path p = paths::system_dir(sistema) / arquivo;
        escrever_arquivo(p, "");
        fs::resize_file(p, static_cast<std::uintmax_t>(tamanho));
        // replace_games takes the complete list of a system. The existing rows are read first and
        // passed in again with the new one, or each call would leave just the last game.
        auto linhas = db::games_for_system(sistema);
        std::vector<db::EntradaJogo> e;
        for (const auto& j : linhas) e.push_back(entrada(j.file, j.size));
        e.push_back(entrada(arquivo, tamanho));
        db::replace_games(sistema, e);
        // Marks the earlier games as installed again after the list was replaced, with the sizes
        // and paths read before it, so the result does not depend on what the replacement keeps.
        for (const auto& j : linhas)
            if (j.installed) db::set_game_installed(sistema, j.file, true, j.disk_size, j.real_path);
        db::set_game_installed(sistema, arquivo, true, tamanho, p.string());
        return p;
    }
    // A members' game in the registry, with its file on the disk.
    static fs::path membro(const std::string& id, const std::string& sistema, const std::string& arquivo,
                           bool provisorio, const std::string& capa_url = "") {
        // The file is written only when absent, so a member's record can be laid over a catalogue
        // game already installed, as with "Gama.sfc". Calling again with the same id replaces the
        // record, which is how a test turns a game provisional.
        const fs::path p = paths::system_dir(sistema) / arquivo;
        if (!fs::exists(p)) escrever_arquivo(p, std::string(64, 'm'));
        im::atualizar_registro([&](im::Registro& reg) {
            im::Registro r = im::Registro::object();
            r["system"] = sistema;
            r["path"] = p.string();
            r["name"] = paths::radical(arquivo);
            r["category"] = "";
            r["capa_url"] = capa_url;
            // The key is added only for a provisional game; for the others it is absent, not
            // false.
            if (provisorio) r["provisorio"] = true;
            reg[id] = r;
            return true;
        });
        return p;
    }
    static QByteArray png() {
        QImage img(30, 40, QImage::Format_RGB32);
        // Plain red, so that a test can recognise the cover by the colour of a pixel on the card.
        img.fill(Qt::red);
        QByteArray dados;
        QBuffer b(&dados);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "PNG");
        return dados;
    }
    // Names in the order the cards are laid out, so one comparison checks both the filtering and
    // the sorting.
    static QStringList nomes(TelaJogos* t) {
        QStringList r;
        for (CartaoJogo* c : t->cartoes()) r << c->nome();
        return r;
    }
    // The pointer goes into the page's own list, so a reload can leave it dangling. Tests fetch it
    // again after a change, or copy the row first. When several games share a name the first one
    // is returned.
    static const LinhaDeJogo* linha_de(TelaJogos* t, const std::string& nome) {
        for (const auto& l : t->linhas)
            if (l.nome_exibido() == nome) return &l;
        return nullptr;
    }
    // Collects the texts of each toast still attached to the window, older ones included. An empty
    // list therefore means that none is left, and a test may look for one text among several.
    QStringList toasts() const {
        QStringList r;
        for (Toast* t : janela_->findChildren<Toast*>())
            for (QLabel* l : t->findChildren<QLabel*>())
                if (!l->text().isEmpty()) r << l->text();
        return r;
    }
    static QPushButton* botao_com(QWidget* w, const QString& texto) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == texto) return b;
        return nullptr;
    }
    // Goes through the import overlay as a user does, up to the point where "Adicionar" can be
    // pressed, and checks the hint shown at each step. The caller presses the button itself, so it
    // can arrange first how the import will behave.
    DialogoImportar* importar_com(TelaJogos* t, const std::string& console, const fs::path& arquivo) {
        // Replaces the system's file chooser, which a test could not operate, with a function that
        // returns the given path at once. The checks on title and filter run when the overlay
        // calls it.
        DialogoImportar::escolher = [arquivo](QWidget*, const QString& titulo, const QString& filtro) {
            EXPECT_EQ(titulo, "Escolha o jogo");
            EXPECT_TRUE(filtro.startsWith(QStringLiteral("Jogos e pacotes (*.zip *.7z *.rar")));
            return std::optional<QString>(QString::fromStdString(arquivo.string()));
        };
        QTest::mouseClick(t->btn_importar, Qt::LeftButton);
        DialogoImportar* d = t->importar_dialogo;
        EXPECT_TRUE(d);
        if (!d) return nullptr;
        EXPECT_EQ(d->status->text(), "Comece escolhendo o console.");
        EXPECT_FALSE(d->btn_adicionar->isEnabled());
        // Selects by the system id stored with the entry, so the visible name of the console does
        // not matter.
        d->console->setCurrentIndex(d->console->findData(QString::fromStdString(console)));
        EXPECT_EQ(d->status->text(), "Agora escolha o arquivo do jogo.");
        QTest::mouseClick(d->btn_arquivo, Qt::LeftButton);
        EXPECT_EQ(d->arquivo_rotulo->text(), QString::fromStdString(arquivo.filename().string()));
        EXPECT_TRUE(d->btn_adicionar->isEnabled());
        return d;
    }
    // The real import, held at the first report whose text starts with `prefixo`.
    void segurar_importacao_em(const std::string& prefixo) {
        // A new gate for each use, shared with the importer function. The worker keeps its own
        // reference, so the gate outlives a later replacement in the fixture.
        porteira_ = std::make_shared<Porteira>();
        porteira_->prefixo = prefixo;
        detail::definir_importador([p = porteira_](const std::string& s, const fs::path& a,
                                                   const importar::OpcoesImportar& o) {
            importar::OpcoesImportar op = o;
            op.progress = [p, original = o.progress](const std::string& texto, double f) {
                // The overlay's own report runs before the hold, so the interface receives the
                // text of the step at which the worker is stopped.
                if (original) original(texto, f);
                if (!texto.starts_with(p->prefixo)) return;
                // Runs in the worker. The flag is raised under the lock and the wait checks solto,
                // so a release that comes just before the wait is not missed.
                std::unique_lock l(p->m);
                p->parado = true;
                p->cv.wait(l, [&] { return p->solto; });
            };
            // Apart from the hold this is the ordinary import, so cancelling and cleaning up are
            // tested on real files.
            return importar::importar(s, a, op);
        });
    }
    static void zipar(const fs::path& pasta, const std::string& nome, const fs::path& destino, const char* ferramenta) {
        // Gives for example zip -q -r 'dest.zip' 'Novo.nes', or 7zz a -bd -y with the same two
        // names. Running it inside the source folder stores the bare file name in the archive. The
        // names go between single quotes, so they must not contain one.
        const std::string cmd = std::string(ferramenta) + " " + (std::string(ferramenta) == "zip" ? "-q -r " : "a -bd -y ") +
                                "'" + destino.string() + "' '" + nome + "' > /dev/null";
        const std::string dentro = "cd '" + pasta.string() + "' && " + cmd;
        ASSERT_EQ(std::system(dentro.c_str()), 0) << dentro;
    }

    std::unique_ptr<Janela> janela_;
    std::shared_ptr<Porteira> porteira_;
};

// Catalogue games, Switch games with loose updates and translations, members' records (one
// provisional, one matched to a catalogue row with its stored cover, one without a cover).
TEST_F(MeusJogos, BibliotecaResumoChipsBuscaOrdemEMembros) {
    constexpr std::int64_t GIB = 1073741824;
    instalar("snes", "Alfa.sfc", GIB);
    instalar("snes", "Beta.sfc", GIB);
    const fs::path gama = instalar("snes", "Gama.sfc", 2 * GIB);
    instalar("ps2", "Zeta.iso", GIB);
    const std::string aventura = "Aventura [01002B00111A0000][v0].nsp";
    instalar("switch", aventura, GIB);
    // A loose update with the id of the base game except for its ending, 0800 in place of 0000. It
    // must not become a game of its own; its 4096 bytes are added to the base game's size.
    escrever_arquivo(paths::system_dir("switch") / "Aventura Update [01002B00111A0800][v65536].nsp",
                     std::string(4096, 'u'));
    // The cached translation catalogue names two games by title id. One is the catalogue's Switch
    // game and the other a member's game, so both ways of being installed are matched against it.
    escrever_arquivo(paths::DATA_DIR / traducoes::ARQUIVO_CACHE,
                     nlohmann::json{{"traducoes", nlohmann::json::array(
                                                      {{{"id", "a"}, {"title_id", "01002B00111A0000"}, {"jogo", "Aventura"}},
                                                       {{"id", "b"}, {"title_id", "01002B00111B0000"}, {"jogo", "Outra"}}})}}
                         .dump());
    membro("m1", "switch", "Outra [01002B00111B0000][v0].nsp", true);
    membro("m2", "snes", "Gama.sfc", false);
    ASSERT_TRUE(im::guardar_capa("m2", png().toStdString()));
    membro("m3", "gba", "Solo.gba", false);
    // Fills the library up to 40: three SNES, one PS2, two Switch, one GBA and these 33. The
    // update file and the member's record for "Gama" add none.
    for (int i = 0; i < 33; ++i) instalar("nes", "Jogo " + std::to_string(i) + ".nes", 5000000);

    TelaJogos* t = abrir();
    // Reference for the two later checks: filtering and searching must leave this number alone,
    // and one reload must raise it by exactly one.
    const int leituras = t->leituras_de_traducoes();
    ASSERT_EQ(t->linhas.size(), 40u);
    EXPECT_TRUE(t->resumo->text().startsWith(QStringLiteral("40 jogos · "))) << t->resumo->text().toStdString();
    EXPECT_TRUE(t->resumo->text().endsWith(QStringLiteral(" em disco")));
    // The members' game matched to a catalogue row is listed once, with its stored cover.
    const LinhaDeJogo* g = linha_de(t, "Gama");
    ASSERT_TRUE(g);
    // An empty membro_id shows that the catalogue row is the one kept, while the cover comes from
    // the member's record.
    EXPECT_FALSE(g->opcional("membro_id"));
    EXPECT_EQ(t->capa_de(*g), QString::fromStdString(im::capa_do_jogo("m2")->string()));
    EXPECT_EQ(std::count_if(t->linhas.begin(), t->linhas.end(), [](const LinhaDeJogo& l) { return l.nome_exibido() == "Gama"; }), 1);
    // Loose updates count in the Switch game's size.
    EXPECT_EQ(linha_de(t, paths::radical(aventura))->disk_size(), GIB + 4096);
    // The provisional game: the badge, and still a translation for its menu.
    const LinhaDeJogo* outra = linha_de(t, "Outra [01002B00111B0000][v0]");
    ASSERT_TRUE(outra);
    EXPECT_EQ(t->selo(*outra), std::make_optional(std::make_pair(QStringLiteral("Provisório"), QStringLiteral("aviso"))));
    EXPECT_TRUE(t->tem_traducao(*outra));
    EXPECT_FALSE(t->selo(*linha_de(t, "Solo")));
    EXPECT_TRUE(t->tem_traducao(*linha_de(t, paths::radical(aventura))));
    EXPECT_FALSE(t->tem_traducao(*linha_de(t, "Zeta")));

    // Chips: "Todos" then the systems by display name; a chip filters without a rebuild.
    ASSERT_TRUE(t->caixa_chips->isVisible());
    ASSERT_EQ(t->chips.size(), 6u);
    EXPECT_EQ(t->chips[0]->text(), "Todos  40");
    EXPECT_TRUE(t->chips[0]->isChecked());
    QStringList esperado;
    for (const char* s : {"gba", "nes", "ps2", "snes", "switch"}) esperado << bonito(QString::fromLatin1(s));
    // The chips follow the display names without regard to case, which need not be the order of
    // the system ids, so the expected list is sorted in the same way here.
    std::sort(esperado.begin(), esperado.end(), [](const QString& a, const QString& b) { return a.toLower() < b.toLower(); });
    for (int i = 0; i < esperado.size(); ++i) {
        EXPECT_TRUE(t->chips[static_cast<std::size_t>(i + 1)]->text().startsWith(esperado[i] + QStringLiteral("  ")));
        EXPECT_EQ(t->chips[static_cast<std::size_t>(i + 1)]->accessibleName(), QStringLiteral("Filtrar por ") + esperado[i]);
    }
    teste::salvar_captura(janela_.get(), QStringLiteral("meus_jogos_40"));
    QPushButton* chip_snes = nullptr;
    // The label is the display name, two spaces and the number of games, so finding this chip also
    // checks the count of three.
    for (QPushButton* c : t->chips)
        if (c->text() == bonito(QStringLiteral("snes")) + QStringLiteral("  3")) chip_snes = c;
    ASSERT_TRUE(chip_snes);
    QTest::mouseClick(chip_snes, Qt::LeftButton);
    EXPECT_EQ(nomes(t).size(), 3);
    QTest::mouseClick(t->chips[0], Qt::LeftButton);
    EXPECT_EQ(nomes(t).size(), 40);

    // Search: the system id, a word of its display name, only spaces.
    t->busca->setText(QStringLiteral("ps2"));
    EXPECT_EQ(nomes(t), QStringList{QStringLiteral("Zeta")});
    t->busca->setText(bonito(QStringLiteral("ps2")).toUpper());
    EXPECT_EQ(nomes(t), QStringList{QStringLiteral("Zeta")});
    // A search of spaces alone counts as no search, and all the games come back.
    t->busca->setText(QStringLiteral("   "));
    EXPECT_EQ(nomes(t).size(), 40);
    EXPECT_EQ(t->leituras_de_traducoes(), leituras) << "one read of the translation catalogue per reload";

    // "Maior tamanho": equal sizes keep the store's order (system id, then file name).
    t->ordem->setCurrentText(QStringLiteral("Maior tamanho"));
    // "Gama" has 2 GiB and leads. "Zeta", "Alfa" and "Beta" have 1 GiB each, so the order among
    // them comes from ps2 before snes and then from the file name, although "Zeta" is last by
    // name.
    const QStringList maior = nomes(t);
    EXPECT_EQ(maior[0], "Gama");
    EXPECT_LT(maior.indexOf(QStringLiteral("Zeta")), maior.indexOf(QStringLiteral("Alfa")));
    EXPECT_LT(maior.indexOf(QStringLiteral("Alfa")), maior.indexOf(QStringLiteral("Beta")));
    t->ordem->setCurrentText(QStringLiteral("Nome (A–Z)"));
    EXPECT_EQ(nomes(t)[0], "Alfa");
    t->recarregar();
    EXPECT_EQ(t->leituras_de_traducoes(), leituras + 1);
    EXPECT_TRUE(fs::exists(gama));
}

// One system: no chips, and a filter on it stays; the two empty states and their buttons.
TEST_F(MeusJogos, UmSistemaFiltroQueFicaEEstadosVazios) {
    // 1610612736 bytes are one and a half times 1073741824, which the page shows as 1,5 GB with a
    // decimal comma.
    instalar("nes", "Mario.nes", 1610612736);
    TelaJogos* t = abrir();
    EXPECT_EQ(t->resumo->text(), "1 jogo · 1,5 GB em disco");
    EXPECT_FALSE(t->caixa_chips->isVisible());
    EXPECT_TRUE(t->chips.empty());
    // With a single system there is no chip to undo the filter, yet a reload must not drop it
    // while that system still has a game.
    t->filtrar_plataforma(QStringLiteral("nes"));
    t->recarregar();
    ASSERT_TRUE(t->filtro);
    EXPECT_EQ(*t->filtro, "nes");
    EXPECT_EQ(nomes(t), QStringList{QStringLiteral("Mario")});

    t->busca->setText(QStringLiteral("zelda"));
    EXPECT_TRUE(t->cartoes().isEmpty());
    EXPECT_TRUE(t->vazio->isVisible());
    EXPECT_EQ(t->vazio->titulo_rotulo->text(), "Nenhum jogo encontrado");
    EXPECT_EQ(t->btn_vazio->text(), "Limpar busca e filtros");
    // The button removes both the search and the system filter, not just the one that emptied the
    // list.
    QTest::mouseClick(t->btn_vazio, Qt::LeftButton);
    EXPECT_TRUE(t->busca->text().isEmpty());
    EXPECT_FALSE(t->filtro);
    EXPECT_EQ(nomes(t).size(), 1);

    // A filter on a system that left the library is dropped.
    t->filtrar_plataforma(QStringLiteral("nes"));
    // The system now has no installed game, so the reload has to forget the filter, or the page
    // would stay filtered on something that can no longer be chosen.
    db::set_game_installed("nes", "Mario.nes", false);
    t->recarregar();
    EXPECT_FALSE(t->filtro);
    EXPECT_EQ(t->resumo->text(), "Nenhum jogo instalado");
    // Spaces alone do not count as a search here either, so the text is the one for an empty
    // library and the button leads to the catalogue.
    t->busca->setText(QStringLiteral("  "));
    EXPECT_EQ(t->vazio->titulo_rotulo->text(), "Nenhum jogo instalado ainda");
    EXPECT_EQ(t->btn_vazio->text(), "Abrir o Catálogo");
    teste::salvar_captura(janela_.get(), QStringLiteral("meus_jogos_vazio"));
    QTest::mouseClick(t->btn_vazio, Qt::LeftButton);
    EXPECT_EQ(atual(), "catalogo");
}

// The empty library points to the import button by the text it shows: its short text on a
// narrow window, the whole one otherwise, whether the window changes width with the page on
// screen or the page is filled again at that width.
TEST_F(MeusJogos, OVazioApontaOBotaoComOTextoQueEleMostra) {
    TelaJogos* t = abrir();
    // Resizing a window takes effect when the window system answers, so this waits for the new
    // width and then lets the layout events run.
    auto largura = [&](int janela) {
        janela_->resize(janela, Janela::ALTURA);
        ASSERT_TRUE(QTest::qWaitFor([&] { return janela_->width() == janela; }, 5000)) << janela_->width();
        QCoreApplication::processEvents();
    };
    struct Passo {
        const char* o_que;
        std::function<void()> fazer;
        const char* botao;
    };
    // The steps build on each other: the second leaves the window narrow for the third, which
    // refills the page at that width, and the last one widens it again. The hint and the button
    // must agree after each step.
    const Passo passos[] = {
        {"the first width", [] {}, "Adicionar jogo que já baixei"},
        {"a narrow window", [&] { largura(880); }, "Adicionar jogo"},
        {"filled again while narrow", [&] { t->recarregar(); }, "Adicionar jogo"},
        {"the first width again", [&] { largura(Janela::LARGURA); }, "Adicionar jogo que já baixei"},
    };
    for (const Passo& p : passos) {
        SCOPED_TRACE(p.o_que);
        // An ASSERT inside the step's lambda only leaves the lambda. This wrapper stops the test
        // too, so later checks do not run on a window of the wrong width.
        ASSERT_NO_FATAL_FAILURE(p.fazer());
        ASSERT_TRUE(t->vazio->isVisible());
        EXPECT_EQ(t->btn_importar->text(), QString::fromUtf8(p.botao));
        EXPECT_EQ(t->vazio->texto_rotulo->text(),
                  QStringLiteral("Escolha um jogo no Catálogo para baixar, ou use “%1”.").arg(QString::fromUtf8(p.botao)));
        if (janela_->width() == 880 && !t->vazio->texto_rotulo->text().isEmpty())
            teste::salvar_captura(janela_.get(), QStringLiteral("meus_jogos_vazio_880"));
    }
    // A search that finds nothing does not point to the button, at any width.
    t->busca->setText(QStringLiteral("zelda"));
    largura(880);
    EXPECT_EQ(t->vazio->titulo_rotulo->text(), "Nenhum jogo encontrado");
    EXPECT_EQ(t->vazio->texto_rotulo->text(), "Tente outro nome, ou limpe a busca e os filtros.");
}

// Delete through the real question box; the removal's refusals reach the user.
TEST_F(MeusJogos, ExcluirDevolveAFakeRomOuMostraAFalha) {
    const fs::path mario = instalar("nes", "Mario.nes", 1610612736);
    TelaJogos* t = abrir();
    {
        // excluir() blocks on its question, so the answer has to be prepared before the call. The
        // block ends the collector, and the next one starts with empty lists.
        Respostas r(QStringLiteral("Cancelar"));
        t->excluir(*linha_de(t, "Mario"));
        ASSERT_EQ(r.textos.size(), 1);
        EXPECT_EQ(r.titulos[0], "Excluir do disco");
        EXPECT_EQ(r.padrao, "Cancelar");
        EXPECT_TRUE(r.formato_puro);
    }
    // Cancelling must leave the large file where it was, not the placeholder that a deletion puts
    // in its place.
    EXPECT_FALSE(fakeroms::is_fake(mario));
    {
        Respostas r(QStringLiteral("Excluir do disco"));
        t->excluir(*linha_de(t, "Mario"));
        ASSERT_EQ(r.textos.size(), 1);
        EXPECT_TRUE(r.destrutivo);
        EXPECT_EQ(r.textos[0], QStringLiteral("Excluir “Mario” do disco?\n\nLibera 1,5 GB. O jogo continua no seu "
                                              "catálogo e volta a aparecer na lista como disponível — dá para baixar de "
                                              "novo quando quiser."));
    }
    // After the deletion a placeholder has the same file name. The row stays in the catalogue
    // marked as not installed, so the game can be offered for download again.
    EXPECT_TRUE(fakeroms::is_fake(mario));
    EXPECT_FALSE(db::get_game("nes", "Mario.nes")->installed);
    EXPECT_TRUE(t->linhas.empty());
    EXPECT_TRUE(toasts().contains(QStringLiteral("“Mario” saiu do disco. 1,5 GB liberados.")));

    // A real path reached through a folder link inside the console folder: nothing outside
    // is deleted, the row stays installed and the failure is shown.
    const teste::PastaTemporaria fora("tavix-fora");
    escrever_arquivo(fora.caminho() / "Contra.nes", "rom");
    // The stored path looks as if it were inside the console folder, but the link leads to another
    // directory. The deletion has to notice that and refuse.
    fs::create_directory_symlink(fora.caminho(), paths::system_dir("nes") / "atalho");
    db::replace_games("nes", {entrada("Mario.nes"), entrada("Contra.nes")});
    db::set_game_installed("nes", "Contra.nes", true, 3, (paths::system_dir("nes") / "atalho" / "Contra.nes").string());
    t->recarregar();
    {
        Respostas r(QStringLiteral("Excluir do disco"));
        t->excluir(*linha_de(t, "Contra"));
        // The first box is the question and the second is the failure. That one has no button with
        // the chosen text, so the collector closes it with Ok.
        ASSERT_TRUE(QTest::qWaitFor([&] { return r.textos.size() == 2; }, 5000));
        EXPECT_TRUE(r.textos[1].startsWith(QStringLiteral("Falhou ao excluir:\n"))) << r.textos[1].toStdString();
        EXPECT_TRUE(r.textos[1].contains(QStringLiteral("atalho/Contra.nes")));
        EXPECT_EQ(r.titulos[1], "TAVIX");
    }
    EXPECT_TRUE(fs::exists(fora.caminho() / "Contra.nes"));
    // The row must keep saying installed when nothing was deleted, or the page would hide a game
    // that still takes up space.
    EXPECT_TRUE(db::get_game("nes", "Contra.nes")->installed);
    EXPECT_EQ(t->linhas.size(), 1u);
}

TEST_F(MeusJogos, ProcurarNoDiscoAdotaEAvisa) {
    const fs::path psx = paths::system_dir("psx");
    // The catalogue names end in .7z while the files on the disk are .chd, so the scan has to
    // match them by name without the extension. The third game has no file yet and is kept for the
    // last scan.
    db::replace_games("psx", {entrada("Corrida (USA).7z"), entrada("Luta (USA).7z"), entrada("Tiro (USA).7z")});
    escrever_arquivo(psx / "Corrida (USA).chd", std::string(100, 'c'));
    escrever_arquivo(psx / "Luta (USA).chd", std::string(100, 'l'));
    TelaJogos* t = abrir();
    EXPECT_TRUE(t->linhas.empty());
    // One complete scan: the button is blocked with its busy text, a second request meanwhile does
    // nothing, and the button returns at the end. The closing toast has a different wording for
    // none, one and several games found.
    auto procurar = [&](const QString& esperado) {
        QTest::mouseClick(t->btn_procurar, Qt::LeftButton);
        EXPECT_FALSE(t->btn_procurar->isEnabled());
        EXPECT_EQ(t->btn_procurar->text(), "Procurando…");
        t->procurar_no_disco();  // ignored while one runs
        ASSERT_TRUE(QTest::qWaitFor([&] { return !t->procurando(); }, 20000));
        EXPECT_TRUE(t->btn_procurar->isEnabled());
        EXPECT_EQ(t->btn_procurar->text(), "Procurar no disco");
        EXPECT_TRUE(toasts().contains(esperado)) << toasts().join(u'|').toStdString();
    };
    procurar(QStringLiteral("2 jogos encontrados e adicionados."));
    EXPECT_EQ(t->linhas.size(), 2u);
    procurar(QStringLiteral("Nenhum jogo novo encontrado."));
    escrever_arquivo(psx / "Tiro (USA).chd", std::string(100, 't'));
    procurar(QStringLiteral("1 jogo encontrado e adicionado."));
    EXPECT_EQ(t->linhas.size(), 3u);
}

// The chip row rebuilt while the page is on show (a scan that adopts a game of a new console,
// a delete that takes a console away, new consoles seen on entry while the row was hidden at
// another width): every chip shows at once inside a row as tall as their arrangement at its
// width.
TEST_F(MeusJogos, FileiraDeChipsInteiraDepoisDeProcurarExcluirEEntrar) {
    instalar("snes", "Alfa.sfc");
    instalar("ps2", "Zeta.iso");
    instalar("nes", "Mario.nes");
    db::replace_games("psx", {entrada("Corrida (USA).7z")});
    escrever_arquivo(paths::system_dir("psx") / "Corrida (USA).chd", std::string(100, 'c'));
    TelaJogos* t = abrir();
    auto excluir = [&](const std::string& nome) {
        Respostas r(QStringLiteral("Excluir do disco"));
        const LinhaDeJogo* l = linha_de(t, nome);
        ASSERT_TRUE(l) << nome;
        t->excluir(*l);
        ASSERT_EQ(r.textos.size(), 1);
    };
    // Takes both the window's width and the width the page should then have, and waits for the
    // page, because the chips are arranged within that. At 880 the page has 648.
    auto largura = [&](int janela, int pagina) {
        janela_->resize(janela, Janela::ALTURA);
        ASSERT_TRUE(QTest::qWaitFor([&] { return t->width() == pagina; }, 5000)) << t->width();
    };
    struct Passo {
        const char* o_que;
        std::function<void()> fazer;
        std::size_t chips;
    };
    const Passo passos[] = {
        {"the page shown", [] {}, 4},
        {"a scan adopts a game of another console",
         [&] {
             QTest::mouseClick(t->btn_procurar, Qt::LeftButton);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->procurando(); }, 20000));
         },
         5},
        {"a delete takes a console away", [&] { excluir("Zeta"); }, 4},
        {"deletes leave one console, and the window narrows",
         [&] {
             excluir("Mario");
             excluir("Alfa");
             largura(880, 648);
         },
         0},
        {"consoles appear, seen on entering the page again",
         [&] {
             for (const char* s : {"gba", "megadrive", "n64", "nes"}) instalar(s, std::string("Jogo.") + s);
             janela_->mostrar(QStringLiteral("jogos"));
         },
         6},
        {"the window back at its first width", [&] { largura(Janela::LARGURA, 948); }, 6},
        {"deletes leave one console again, and the window narrows",
         [&] {
             // The four games have the same shown name, "Jogo", in four systems. Each call deletes
             // the first one found, so four calls remove them all and leave psx.
             for (int i = 0; i < 4; ++i) excluir("Jogo");
             largura(880, 648);
         },
         0},
        // The row was last shown at the wider width: it is measured for the one it gets now.
        {"a scan brings consoles back with the page on screen",
         [&] {
             for (const char* s : {"gba", "megadrive", "n64", "snes"}) {
                 const std::string file = std::string("Outro.") + s;
                 // Puts the game in the catalogue without marking it installed. Together with the
                 // file written next, this leaves it to the scan to bring the console back.
                 db::replace_games(s, {entrada(file)});
                 escrever_arquivo(paths::system_dir(s) / file, std::string(100, 'o'));
             }
             QTest::mouseClick(t->btn_procurar, Qt::LeftButton);
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->procurando(); }, 20000));
         },
         6},
    };
    for (const Passo& p : passos) {
        SCOPED_TRACE(p.o_que);
        ASSERT_NO_FATAL_FAILURE(p.fazer());
        QCoreApplication::processEvents();  // queued shows and layout requests
        ASSERT_EQ(t->chips.size(), p.chips);
        if (p.chips == 0) {
            EXPECT_FALSE(t->caixa_chips->isVisible());
            continue;
        }
        ASSERT_TRUE(t->caixa_chips->isVisible());
        EXPECT_GT(t->caixa_chips->height(), 0);
        // The row must be exactly as tall as its layout needs at the present width: less would cut
        // chips off, and more would leave a gap.
        EXPECT_EQ(t->caixa_chips->height(), t->caixa_chips->layout()->heightForWidth(t->caixa_chips->width()));
        for (QPushButton* c : t->chips) {
            EXPECT_TRUE(c->isVisible()) << c->text().toStdString();
            EXPECT_TRUE(t->caixa_chips->rect().contains(c->geometry())) << c->text().toStdString();
        }
        if (p.chips == 6 && t->width() == 648) {
            // At the first width the row has 948 - 64 = 884 pixels. The narrow arrangement has to
            // be taller than that one, which confirms that the chips really wrapped and that the
            // check above tested something.
            EXPECT_GT(t->caixa_chips->height(), t->caixa_chips->layout()->heightForWidth(948 - 64))
                << "the case guarded: these chips take one line more at this width";
            teste::salvar_captura(janela_.get(), QStringLiteral("meus_jogos_chips_880"));
        }
    }
}

TEST_F(MeusJogos, ImportarComSucessoFalhaEFechamentoQueCancela) {
    const teste::PastaTemporaria origem("tavix-origem");
    escrever_arquivo(origem.caminho() / "Aventura.nes", std::string(4096, 'a'));
    zipar(origem.caminho(), "Aventura.nes", origem.caminho() / "Aventura.zip", "zip");
    fs::create_directories(paths::system_dir("nes"));
    fs::create_directories(paths::system_dir("snes"));
    TelaJogos* t = abrir();
    DialogoImportar* d = importar_com(t, "nes", origem.caminho() / "Aventura.zip");
    ASSERT_TRUE(d);
    // A successful import closes and destroys the overlay, so its end is detected through this
    // pointer; the plain one may no longer be used after that.
    QPointer<DialogoImportar> vivo = d;
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    EXPECT_TRUE(d->importando());
    EXPECT_FALSE(d->btn_fechar->isVisible());
    EXPECT_TRUE(d->btn_cancelar->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vivo; }, 20000));
    EXPECT_TRUE(fs::exists(paths::system_dir("nes") / "Aventura.nes"));
    EXPECT_TRUE(toasts().contains(QStringLiteral("Aventura.nes adicionado em ") + bonito(QStringLiteral("nes")) +
                                  QStringLiteral(". Ele já está em Meus jogos.")))
        << toasts().join(u'|').toStdString();

    // The same game again: the import's own error, cut to 300 characters, in the status line.
    const std::string longo(400, 'x');
    escrever_arquivo(origem.caminho() / (longo.substr(0, 200) + ".nes"), "n");
    // The game is already in place, so this import has to fail on its own. The overlay stays open
    // with the reason, and the same pointer remains usable for the next attempt.
    d = importar_com(t, "nes", origem.caminho() / "Aventura.zip");
    ASSERT_TRUE(d);
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->importando(); }, 20000));
    EXPECT_TRUE(d->status->text().startsWith(QStringLiteral("Falhou: "))) << d->status->text().toStdString();
    EXPECT_EQ(d->status->property("tom").toString(), "erro");
    EXPECT_TRUE(d->btn_fechar->isVisible());
    EXPECT_FALSE(d->barra->isVisible());
    // A substitute importer throws 400 characters, so the cut can be checked exactly: the status
    // must show "Falhou: " and the first 300.
    detail::definir_importador([&](const std::string&, const fs::path&, const importar::OpcoesImportar&) -> fs::path {
        throw importar::ErroImportacao(longo);
    });
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->importando(); }, 20000));
    EXPECT_EQ(d->status->text(), QStringLiteral("Falhou: ") + QString::fromStdString(longo.substr(0, 300)));
    detail::definir_importador({});
    // With no import running, closing really closes, and the page's pointer to the overlay becomes
    // null.
    d->fechar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->importar_dialogo; }, 5000));
}

// Cancels driven through the import's own progress reports: during the extraction (the
// cancelled line, no toast), and once the game is being filed (the import completes, and
// says so). Closing during an import is a cancellation and keeps the overlay open.
TEST_F(MeusJogos, CancelarDuranteAExtracaoEDepoisDoPontoSemVolta) {
    const teste::PastaTemporaria origem("tavix-origem");
    escrever_arquivo(origem.caminho() / "Jogo.sfc", std::string(300000, 's'));
    zipar(origem.caminho(), "Jogo.sfc", origem.caminho() / "Jogo.7z", "7zz");
    // The archive has the name of a catalogue game that is present only as a placeholder. A
    // cancelled import must keep that placeholder, and a finished one must mark this very row as
    // installed.
    db::replace_games("snes", {entrada("Jogo.7z", 300000)});
    fakeroms::ensure_fake_rom(paths::system_dir("snes"), "snes", "Jogo.7z");
    TelaJogos* t = abrir();

    segurar_importacao_em("Extraindo");
    DialogoImportar* d = importar_com(t, "snes", origem.caminho() / "Jogo.7z");
    ASSERT_TRUE(d);
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return porteira_->parado.load(); }, 20000));
    // The worker's report reaches the interface through the event loop, so the text may come a
    // little after the gate says the worker has stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->status->text().startsWith(QStringLiteral("Extraindo")); }, 5000));
    EXPECT_TRUE(d->barra->isVisible());
    QTest::qWait(tokens::DURACAO_LENTA + 150);  // the overlay's fade-in ends
    teste::salvar_captura(janela_.get(), QStringLiteral("importar_durante"));
    // Esc is a cancellation: the overlay stays open.
    QTest::keyClick(d, Qt::Key_Escape);
    // Only the request is recorded at this point. The worker is still held, so the status must say
    // that the cancellation is under way, and the button is disabled against a second request.
    EXPECT_TRUE(d->cancelamento_pedido());
    EXPECT_FALSE(d->btn_cancelar->isEnabled());
    EXPECT_EQ(d->status->text(), "Cancelando… apagando os arquivos temporários desta importação.");
    porteira_->soltar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->importando(); }, 20000));
    // Allows time for a closing that should not happen; the overlay has to remain with the message
    // about the cancellation.
    QTest::qWait(300);
    ASSERT_TRUE(t->importar_dialogo);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->status->text(), QStringLiteral("Importação cancelada. Os arquivos temporários foram apagados; o arquivo "
                                                "escolhido e os jogos instalados continuam como estavam."));
    EXPECT_EQ(d->status->property("tom").toString(), "suave");
    EXPECT_TRUE(toasts().isEmpty());
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("snes") / "Jogo.7z"));
    EXPECT_TRUE(fs::exists(origem.caminho() / "Jogo.7z"));

    // Past the point of no return (the catalogue game is being registered): the import ends
    // with the success toast that begins with the late-cancellation sentence.
    segurar_importacao_em("Registrando");
    QPointer<DialogoImportar> vivo = d;
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return porteira_->parado.load(); }, 20000));
    QTest::mouseClick(d->btn_cancelar, Qt::LeftButton);
    EXPECT_TRUE(d->cancelamento_pedido());
    porteira_->soltar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vivo; }, 20000));
    const QStringList ts = toasts();
    // The one toast carries both messages, the late cancellation and the success. The cancelled
    // attempt before it left none.
    ASSERT_EQ(ts.size(), 1);
    EXPECT_TRUE(ts[0].startsWith(QStringLiteral("O cancelamento chegou quando o jogo já estava sendo guardado, então a "
                                                 "importação foi concluída. ")))
        << ts[0].toStdString();
    EXPECT_TRUE(db::get_game("snes", "Jogo.7z")->installed);
    EXPECT_EQ(t->linhas.size(), 1u);
}

// Coming back to the page with nothing changed keeps the chips and the cards as they are; a
// change made while the user was on another page shows on the next entry.
TEST_F(MeusJogos, VoltarSemMudancaGuardaAGradeEMudancasDeForaAparecem) {
    instalar("snes", "Alfa.sfc");
    instalar("snes", "Beta.sfc");
    instalar("ps2", "Zeta.iso");
    membro("m1", "gba", "Membro.gba", false);
    TelaJogos* t = abrir();
    // Leaves the page and enters it again, then carries out the pending deletions. Without that
    // step a replaced card would still exist and the tests of its pointer would say nothing.
    auto voltar = [&] {
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->mostrar(QStringLiteral("jogos"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    };
    auto do_jogo = [&](const QString& nome) -> CartaoJogo* {
        for (CartaoJogo* c : t->cartoes())
            if (c->nome() == nome) return c;
        return nullptr;
    };
    auto cor_da_capa = [](CartaoJogo* c) {
        // Samples the middle of the cover. The height is scaled from the widget to the image,
        // which may have more pixels: a 200-high cover on a 300-high card grabbed at 600 gives 200
        // * 600 / 300 / 2 = 200, the middle of its 400 rows.
        const QImage img = c->grab().toImage();
        return QColor::fromRgba(img.pixel(img.width() / 2, tokens::altura_capa(c->width()) * img.height() /
                                                                 c->height() / 2));
    };

    const QList<CartaoJogo*> antes = t->cartoes();
    const std::vector<QPushButton*> chips = t->chips;
    // The starting order goes by system id, gba, ps2 and snes, and then by name within a system.
    ASSERT_EQ(nomes(t), (QStringList{"Membro", "Zeta", "Alfa", "Beta"}));
    ASSERT_EQ(chips.size(), 4u);
    voltar();
    EXPECT_EQ(t->cartoes(), antes) << "nothing changed: the cards stay";
    EXPECT_EQ(t->chips, chips);
    // A filter, a search and a sort order survive, and an unchanged entry keeps their grid too.
    QTest::mouseClick(chips[2], Qt::LeftButton);  // the second system's chip
    t->ordem->setCurrentText(QStringLiteral("Nome (A–Z)"));
    t->busca->setText(QStringLiteral("a"));
    // Comparing the card pointers themselves, not the names, is what shows that the grid was kept
    // and not built again with equal contents.
    const QList<CartaoJogo*> filtrados = t->cartoes();
    const QStringList nomes_filtrados = nomes(t);
    ASSERT_FALSE(filtrados.isEmpty());
    voltar();
    EXPECT_EQ(t->cartoes(), filtrados);
    EXPECT_EQ(t->chips, chips);
    EXPECT_TRUE(chips[2]->isChecked());
    t->busca->clear();
    QTest::mouseClick(t->chips[0], Qt::LeftButton);  // "Todos"
    ASSERT_FALSE(t->filtro);
    ASSERT_EQ(nomes(t), (QStringList{"Alfa", "Beta", "Membro", "Zeta"}));

    // The colour of the card without a cover, taken before the loop, so that the cover case can
    // show a change and not just a reddish tone.
    const QColor sem_capa = cor_da_capa(do_jogo(QStringLiteral("Beta")));
    struct Caso {
        const char* mudanca;
        std::function<void()> mudar;
        QStringList esperado;
        std::function<void()> conferir;
    };
    // The changes add up: each row starts from the library the previous one left, so the expected
    // names include the earlier changes and the order of the rows matters. Each change is made
    // behind the page's back, straight in the database, the registry or the disk.
    const Caso casos[] = {
        {"a game installed", [] { instalar("snes", "Delta.sfc"); }, {"Alfa", "Beta", "Delta", "Membro", "Zeta"},
         [&] {
             EXPECT_TRUE(t->resumo->text().startsWith(QStringLiteral("5 jogos"))) << t->resumo->text().toStdString();
         }},
        {"a game renamed",
         [] {
             db::executar("UPDATE games SET name = ? WHERE system = ? AND file = ?",
                          {std::string("Omega"), std::string("snes"), std::string("Alfa.sfc")});
         },
         {"Beta", "Delta", "Membro", "Omega", "Zeta"}, {}},
        {"a cover added",
         [] {
             // The picture is named "beta.png" while the game file is "Beta.sfc", so finding it
             // also depends on ignoring letter case.
             const fs::path capa = paths::system_dir("snes") / PASTAS_ARTE[0] / "beta.png";
             fs::create_directories(capa.parent_path());
             std::ofstream(capa, std::ios::binary) << png().toStdString();
         },
         {"Beta", "Delta", "Membro", "Omega", "Zeta"},
         [&] {
             const QColor c = cor_da_capa(do_jogo(QStringLiteral("Beta")));
             EXPECT_NE(c, sem_capa);
             EXPECT_GT(c.red(), 150);
             EXPECT_LT(c.green(), 90);
         }},
        {"a members' game turned provisional", [] { membro("m1", "gba", "Membro.gba", true); },
         {"Beta", "Delta", "Membro", "Omega", "Zeta"},
         [&] {
             const LinhaDeJogo* l = linha_de(t, "Membro");
             ASSERT_TRUE(l);
             EXPECT_TRUE(t->selo(*l));
         }},
        {"a game's size on the disk",
         [] {
             db::set_game_installed("ps2", "Zeta.iso", true, 3 * 1073741824LL,
                                    (paths::system_dir("ps2") / "Zeta.iso").string());
         },
         {"Beta", "Delta", "Membro", "Omega", "Zeta"},
         [&] { EXPECT_TRUE(t->resumo->text().contains(QStringLiteral("3,0 GB"))) << t->resumo->text().toStdString(); }},
        {"a game removed", [] { db::set_game_installed("ps2", "Zeta.iso", false); },
         {"Beta", "Delta", "Membro", "Omega"}, [&] { EXPECT_EQ(t->chips.size(), 3u); }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.mudanca);
        // Held through pointers that become null on deletion, so after the next entry the test can
        // tell that the old cards are gone.
        QList<QPointer<CartaoJogo>> velhos;
        for (CartaoJogo* k : t->cartoes()) velhos.push_back(k);
        c.mudar();
        voltar();
        EXPECT_EQ(nomes(t), c.esperado);
        for (const auto& v : velhos) EXPECT_TRUE(v.isNull()) << "the grid was built again";
        if (c.conferir) c.conferir();
    }
}

// The first entry returns before the list is read, shows no empty state meanwhile, then shows
// every game in order; a reload asked meanwhile is newer than that read and wins.
TEST_F(MeusJogos, PrimeiraEntradaLeEmSegundoPlano) {
    std::vector<db::EntradaJogo> e;
    QStringList esperado;
    for (int i = 0; i < 300; ++i) {
        // Starting at 1000 keeps the numbers at four digits, so their order as text is also their
        // numeric order and the expected list needs no sorting.
        const std::string nome = "Jogo " + std::to_string(1000 + i);
        e.push_back(entrada(nome + ".nes", 1000));
        esperado << QString::fromStdString(nome);
    }
    db::replace_games("nes", e);
    // Marks the 300 games as installed with one statement and paths that do not exist. The list
    // comes from the database, so no files are needed.
    db::executar("UPDATE games SET installed = 1, disk_size = 1000, real_path = '/nenhum/' || file");
    for (const bool recarregar_antes : {false, true}) {
        SCOPED_TRACE(recarregar_antes ? "with a reload before the read arrives" : "alone");
        // The window is built by hand because abrir() waits for the read to finish, and here the
        // moment before that is what matters. It opens on another page, so entering the library is
        // a separate step.
        janela_ = std::make_unique<Janela>(QString());
        janela_->resize(Janela::LARGURA, Janela::ALTURA);
        janela_->registrar(QStringLiteral("inicio"), new Pagina(QStringLiteral("Início")));
        auto* t = new TelaJogos();
        janela_->registrar(QStringLiteral("jogos"), t);
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        janela_->mostrar(QStringLiteral("jogos"));
        // No event has been processed since the page was entered, so the result cannot have
        // arrived. The page must show neither cards nor the empty message, which would be untrue
        // for a library of 300 games.
        EXPECT_TRUE(t->carregando());
        EXPECT_TRUE(t->cartoes().isEmpty());
        EXPECT_FALSE(t->vazio->isVisible());
        QStringList agora = esperado;
        if (recarregar_antes) {
            // Changes the database after the background read was asked for and reloads at once.
            // When the older result comes in with its 300 games it must be dropped, leaving the
            // 299 already shown.
            db::set_game_installed("nes", "Jogo 1000.nes", false);
            agora.removeFirst();
            t->recarregar();
            EXPECT_EQ(nomes(t), agora);
        }
        ASSERT_TRUE(QTest::qWaitFor([t] { return !t->carregando(); }, 10000));
        QTest::qWait(50);
        EXPECT_EQ(nomes(t), agora);
        EXPECT_EQ(t->linhas.size(), static_cast<std::size_t>(agora.size()));
        // Puts the removed game back, so that each pass starts with the same 300.
        db::set_game_installed("nes", "Jogo 1000.nes", true, 1000, "/nenhum/Jogo 1000.nes");
    }
}

// A search, a filter or a sort shows the cards already made for the same games, in the order
// and with the games a fresh fill gives; those left out wait hidden, and come back as they were.
TEST_F(MeusJogos, BuscaFiltroEOrdemReusamOsCartoes) {
    instalar("snes", "Alfa.sfc", 3000000);
    instalar("snes", "Beta.sfc", 1000000);
    instalar("ps2", "Zeta.iso", 2000000);
    instalar("nes", "Gama.nes", 1000000);
    membro("m1", "gba", "Membro.gba", true);
    TelaJogos* t = abrir();
    // The cards of the first fill by name. Later steps compare against these pointers, and a null
    // one would reveal a card that was destroyed.
    std::map<QString, QPointer<CartaoJogo>> feitos;
    for (CartaoJogo* c : t->cartoes()) feitos[c->nome()] = c;
    ASSERT_EQ(feitos.size(), 5u);

    struct Passo {
        const char* nome;
        std::function<void()> fazer;
        QStringList esperado;
    };
    // "Membro" has no letter a, so it matches the first search through its system, gba. By size
    // the order is 3000000, 2000000, then "Gama" and "Beta" with 1000000 each, nes before snes,
    // and last the member's file of 64 bytes.
    const Passo passos[] = {
        {"search", [&] { t->busca->setText(QStringLiteral("a")); }, {"Membro", "Gama", "Zeta", "Alfa", "Beta"}},
        {"narrower search", [&] { t->busca->setText(QStringLiteral("eta")); }, {"Zeta", "Beta"}},
        {"sort by size", [&] { t->ordem->setCurrentText(QStringLiteral("Maior tamanho")); }, {"Zeta", "Beta"}},
        {"search cleared", [&] { t->busca->clear(); }, {"Alfa", "Zeta", "Gama", "Beta", "Membro"}},
        {"system filter", [&] { t->filtrar_plataforma(QStringLiteral("snes")); }, {"Alfa", "Beta"}},
        {"all again, by name", [&] {
             QTest::mouseClick(t->chips[0], Qt::LeftButton);
             t->ordem->setCurrentText(QStringLiteral("Nome (A–Z)"));
         }, {"Alfa", "Beta", "Gama", "Membro", "Zeta"}},
    };
    for (const Passo& p : passos) {
        SCOPED_TRACE(p.nome);
        p.fazer();
        EXPECT_EQ(nomes(t), p.esperado);
        for (CartaoJogo* c : t->cartoes()) {
            EXPECT_EQ(c, feitos[c->nome()].data()) << "a new card for " << c->nome().toStdString();
            EXPECT_TRUE(c->isVisible());
        }
        // Cards left out must still exist but be hidden, since the next step may need them again.
        for (const auto& [nome, c] : feitos) {
            ASSERT_TRUE(c) << nome.toStdString();
            if (!p.esperado.contains(nome)) {
                EXPECT_FALSE(c->isVisible()) << nome.toStdString();
            }
        }
    }
    // The provisional badge and the menu's actions still belong to the game they show.
    const LinhaDeJogo* m = linha_de(t, "Membro");
    ASSERT_TRUE(m);
    EXPECT_TRUE(t->selo(*m));
    // Carries out the deletions that are waiting. A card scheduled for removal but not yet
    // destroyed would pass the earlier checks and fail here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const auto& [nome, c] : feitos) EXPECT_TRUE(c) << nome.toStdString();
}

// Runs `f` once, from a 20 ms poll, on the first tick where `quando` holds: inside whichever
// nested event loop (a menu's, a message box's) runs at that moment.
void uma_vez_quando(QObject* dono, std::function<bool()> quando, std::function<void()> f) {
    // The owner deletes the timer if the condition never comes true, so it cannot outlive the page
    // it watches.
    auto* t = new QTimer(dono);
    QObject::connect(t, &QTimer::timeout, t, [t, quando = std::move(quando), f = std::move(f)] {
        if (!quando()) return;
        // Stopped before the function runs, because that function may wait in an event loop of its
        // own, where the timer would fire again and run it a second time.
        t->stop();
        t->deleteLater();
        f();
    });
    t->start(20);
}

QMenu* menu_aberto() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }

// Closes the open menu choosing the action with this text (none: without a choice).
void fechar_menu(QMenu* m, const QString& acao = {}) {
    // Dismisses the menu without a choice; the call that opened it then returns as if the user had
    // clicked elsewhere.
    if (acao.isEmpty()) {
        m->close();
        return;
    }
    for (QAction* a : m->actions()) {
        if (a->text() != acao) continue;
        // Selects the entry and presses Return as with the keyboard, so the menu closes and
        // returns the action in the ordinary way.
        m->setActiveAction(a);
        QTest::keyClick(m, Qt::Key_Return);
        return;
    }
    ADD_FAILURE() << "sem a ação " << acao.toStdString();
    // Closes the menu even when the entry was not found; otherwise its loop would keep the test
    // blocked after the failure is noted.
    m->close();
}

// The grid refills on its own while a card's menu, or the question its "Excluir do disco"
// opens, runs a nested loop: a disk scan ending, the cover recovery reloading the page, the
// keep-or-discard step. The card stays alive until the loop ends; the refill then shows.
TEST_F(MeusJogos, RecargaDuranteOMenuOuACaixaDoCartaoEsperaOFimDoLaco) {
    teste::MembrosFalso svc;
    svc.configurar();
    // The cover is held back until the menu is open, however slow the machine.
    const auto capa_liberada = std::make_shared<evento::Evento>();
    svc.servidor().rota("/capa.png", teste::Rota{.corpo = png().toStdString(), .segurar_ate = capa_liberada});
    instalar("nes", "Alfa.nes");
    membro("c1", "gba", "Com Capa.gba", false, svc.servidor().url("/capa.png"));
    membro("d1", "nes", "Descartavel.nes", true);
    const fs::path psx = paths::system_dir("psx");
    db::replace_games("psx", {entrada("Corrida (USA).7z"), entrada("Luta (USA).7z")});
    TelaJogos* t = abrir();

    auto cartao = [&](const QString& nome) -> CartaoJogo* {
        for (CartaoJogo* c : t->cartoes())
            if (c->nome() == nome) return c;
        return nullptr;
    };
    struct Gatilho {
        const char* nome;
        std::function<void()> disparar;  // runs inside the nested loop, until the refill was asked
        QString aparece;                 // a card only the refill shows ("" : one that goes away)
        QString some;
        bool pela_caixa = false;         // inside the delete question instead of the menu
    };
    // Each entry causes a refill by a different route and returns only when that route has
    // finished. They run in this order on one library; two scans are used, each with a file
    // written just before it, so each has something new to find.
    const std::vector<Gatilho> gatilhos = {
        {"capas",
         [&] {
             ASSERT_TRUE(t->recuperando_capas());
             capa_liberada->set();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->recuperando_capas(); }, 20000));
         },
         {}, {}},
        {"procurar no disco",
         [&] {
             escrever_arquivo(psx / "Corrida (USA).chd", std::string(100, 'c'));
             t->procurar_no_disco();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->procurando(); }, 20000));
         },
         QStringLiteral("Corrida (USA)"), {}},
        {"manter ou descartar", [&] { EXPECT_TRUE(manter_descartar::descartar(janela_.get(), "d1")); }, {},
         QStringLiteral("Descartavel")},
        {"procurar com a pergunta de excluir aberta",
         [&] {
             escrever_arquivo(psx / "Luta (USA).chd", std::string(100, 'l'));
             t->procurar_no_disco();
             ASSERT_TRUE(QTest::qWaitFor([&] { return !t->procurando(); }, 20000));
         },
         QStringLiteral("Luta (USA)"), {}, true},
    };
    for (const Gatilho& g : gatilhos) {
        SCOPED_TRACE(g.nome);
        // Looked up again in each pass, since the refill at the end of the previous one replaced
        // the card.
        QPointer<CartaoJogo> c = cartao(QStringLiteral("Alfa"));
        ASSERT_TRUE(c);
        const QList<CartaoJogo*> antes = t->cartoes();
        bool rodou = false;
        auto durante = [&] {
            g.disparar();
            // The refill waits: the card and the grid are the ones on screen.
            EXPECT_TRUE(c);
            // The new contents are kept aside while the grid is held. Replacing the cards now
            // would destroy the one whose menu is still running beneath this code.
            EXPECT_TRUE(t->grade->tem_pendente());
            EXPECT_EQ(t->cartoes(), antes);
            rodou = true;
        };
        if (g.pela_caixa) {
            // Two steps in two nested loops: the first timer picks the delete entry in the menu,
            // and the second waits for the question that this opens, causes the refill inside it
            // and then presses "Cancelar".
            uma_vez_quando(t, [] { return menu_aberto() != nullptr; },
                           [] { fechar_menu(menu_aberto(), QStringLiteral("Excluir do disco")); });
            uma_vez_quando(t, [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                           [&] {
                               auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                               durante();
                               for (QAbstractButton* b : m->buttons())
                                   if (b->text() == QStringLiteral("Cancelar")) QTest::mouseClick(b, Qt::LeftButton);
                           });
        } else {
            uma_vez_quando(t, [] { return menu_aberto() != nullptr; }, [&] {
                durante();
                fechar_menu(menu_aberto());
            });
        }
        // Returns only after the menu, and the question if there is one, has closed. What the
        // timers set up above happens during this call, which is why they are created first.
        c->abrir_menu(c->mapToGlobal(QPoint(20, 20)));
        EXPECT_TRUE(rodou);
        // Once the loop is over the refill is in place and the old card goes.
        EXPECT_FALSE(t->grade->tem_pendente());
        EXPECT_FALSE(t->grade->segurada());
        EXPECT_NE(t->cartoes(), antes);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !c; }, 5000));
        if (!g.aparece.isEmpty()) {
            EXPECT_TRUE(nomes(t).contains(g.aparece)) << nomes(t).join(u'|').toStdString();
        }
        if (!g.some.isEmpty()) {
            EXPECT_FALSE(nomes(t).contains(g.some)) << nomes(t).join(u'|').toStdString();
        }
    }
    EXPECT_TRUE(db::get_game("nes", "Alfa.nes")->installed);  // the question was cancelled
    EXPECT_TRUE(im::capa_do_jogo("c1"));
}

// A members' game deleted here is forgotten by the install manager too, so the catalogue
// offers it for download again at once.
TEST_F(MeusJogos, ExcluirJogoDeMembroAvisaOGerenciador) {
    const fs::path p = membro("m1", "nes", "Membro.nes", false);
    TelaJogos* t = abrir();
    // Asking once makes the manager remember the answer. Without this the later question could be
    // answered fresh from the registry, and a missing notification would go unnoticed.
    ASSERT_TRUE(gerenciador().instalado(QStringLiteral("m1")));  // cached as installed
    QSignalSpy mudou(&gerenciador(), &GerenciadorInstalacoes::mudou);
    {
        Respostas r(QStringLiteral("Excluir do disco"));
        t->excluir(*linha_de(t, "Membro"));
        ASSERT_EQ(r.textos.size(), 1);
    }
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(gerenciador().instalado(QStringLiteral("m1")));
    // Exactly one signal, carrying the id of the deleted game.
    ASSERT_EQ(mudou.size(), 1);
    EXPECT_EQ(mudou.at(0).at(0).toString(), QStringLiteral("m1"));
    EXPECT_TRUE(t->linhas.empty());
}

// Covers of members' games recovered in the background from the loopback service; a failed
// fetch is not tried again in this run.
TEST_F(MeusJogos, RecuperaCapasUmaVez) {
    teste::MembrosFalso svc;
    svc.configurar();
    svc.servidor().rota("/capa.png", teste::Rota{.corpo = png().toStdString()});
    svc.servidor().rota("/sumiu.png", teste::Rota{.status = 404});
    membro("c1", "gba", "Com Capa.gba", false, svc.servidor().url("/capa.png"));
    membro("c2", "gba", "Sem Capa.gba", false, svc.servidor().url("/sumiu.png"));
    TelaJogos* t = abrir();
    // Two conditions, because the recovery also ends when fetches fail; the stored cover shows
    // that this one succeeded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->recuperando_capas() && im::capa_do_jogo("c1"); }, 20000));
    // The page was reloaded with the stored cover.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->capa_de(*linha_de(t, "Com Capa")) ==
                                             QString::fromStdString(im::capa_do_jogo("c1")->string()); }, 5000));
    EXPECT_FALSE(im::capa_do_jogo("c2"));
    // How many requests the failing address received in the first round. A reload and a new entry
    // must leave the number as it is, though the game still has no cover.
    const auto pedidos = svc.servidor().pedidos("/sumiu.png").size();
    EXPECT_GE(pedidos, 1u);
    t->recarregar();
    t->ao_entrar();
    QTest::qWait(300);
    EXPECT_FALSE(t->recuperando_capas());
    EXPECT_EQ(svc.servidor().pedidos("/sumiu.png").size(), pedidos);
}

// Play from the page with the real runner and a fake emulator: a provisional members' game
// gets the keep-or-discard step; a members' row whose record vanished plays plainly.
class MeusJogosRunnerReal : public MeusJogos {
protected:
    // Adds the real runner and a fake RetroArch to the page fixture, with the same home folder,
    // core and settings that RunnerReal uses. The emulator sleeps for a second and ends normally,
    // so the runner sees a game that really ran.
    void SetUp() override {
        MeusJogos::SetUp();
        fs::create_symlink(TAVIX_RUNNER_EXE, caminho_runner());
        ::setenv("PATH", ((raiz() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", raiz().c_str(), 1);
        escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "fceumm_libretro.so", "");
        escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
        ASSERT_TRUE(emufix::es_set("nes.emulator", "libretro"));
        ASSERT_TRUE(emufix::es_set("nes.core", "fceumm"));
        escrever_arquivo(raiz() / "bin" / "retroarch", "#!/bin/sh\nsleep 1\nexit 0\n");
        fs::permissions(raiz() / "bin" / "retroarch", fs::perms::owner_all);
    }
};

TEST_F(MeusJogosRunnerReal, ProvisorioPerguntaERegistroSumidoJogaDireto) {
    const fs::path prov = membro("p1", "nes", "Provisorio.nes", true);
    const fs::path sumido = membro("s1", "nes", "Sumido.nes", false);
    TelaJogos* t = abrir();
    ASSERT_TRUE(linha_de(t, "Provisorio") && linha_de(t, "Sumido"));
    // A copy, because the record is erased next and a reload would take the row out of the page's
    // list.
    const LinhaDeJogo linha_sumida = *linha_de(t, "Sumido");
    im::atualizar_registro([](im::Registro& reg) { return reg.erase("s1") > 0; });

    t->jogar(linha_sumida);
    // Polls through the true answers until the single false arrives, which marks the end of the
    // runner. Nothing is asked again for this path afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runner_vivo(sumido.string()) == std::optional<bool>(false); }, 30000))
        << ler_arquivo(paths::LOG_FILE);
    QTest::qWait(1200);
    // Without a record there is nothing to keep or discard, so after the extra wait no such dialog
    // may be open.
    EXPECT_FALSE(qobject_cast<DialogoManterDescartar*>(aberta(janela_.get())));

    t->jogar(*linha_de(t, "Provisorio"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<DialogoManterDescartar*>(aberta(janela_.get())) != nullptr; },
                                30000))
        << ler_arquivo(paths::LOG_FILE);
    // Opening the dialog decides nothing: until the user answers, the game stays provisional and
    // its file stays on the disk.
    EXPECT_TRUE(im::provisorio("p1"));
    EXPECT_TRUE(fs::exists(prov));
}

// ---- controller ----

// SDL's own button numbers of a virtual game controller.
enum BotaoPad { PAD_A = 0, PAD_B = 1, PAD_X = 2, PAD_BAIXO = 12, PAD_DIREITA = 14 };

class Controle : public MeusJogos {
protected:
    void SetUp() override {
        MeusJogos::SetUp();
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        locais_ = teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());
        controles::listar();
        ASSERT_EQ(SDL_NumJoysticks(), 0) << "a máquina de teste não deve ter controles reais";
        pad_ = teste::ligar("Pad Virtual", 15, 6, 0, true);  // SDL's own layout: the d-pad on buttons 11-14
        substituto();
    }
    void TearDown() override {
        // The navigator is a child of the window, which the next call destroys. The pointer is
        // only cleared here, not deleted.
        nav_ = nullptr;
        MeusJogos::TearDown();
        // Devices are addressed by position, which can change, so the virtual one is found by its
        // instance id. Leaving it connected would make the next case's count of zero fail.
        for (int i = 0; i < SDL_NumJoysticks(); ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == pad_.instancia) SDL_JoystickDetachVirtual(i);
    }
    TelaJogos* abrir_com_navegacao() {
        TelaJogos* t = abrir();
        // The navigation reads the controller only while the application is active, so both the
        // window and the application state are waited for before it is created.
        EXPECT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
        janela_->navegacao = nav_;
        return t;
    }
    // Lets about n polls of the navigator go by; the extra 10 ms allow for a timer that fires
    // slightly late.
    static void polls(int n = 4) { QTest::qWait(n * NavegacaoControle::INTERVALO_MS + 10); }
    // A press the navigator's own polls see, down and then up, however late its timer fires
    // on a loaded machine.
    void tocar(int botao) {
        // Counts the polls since the last change of the button. Holding for a fixed time could
        // fall between two polls on a slow machine, so the press lasts until at least one poll has
        // reported, and the release is treated the same way.
        int lidas = 0;
        const QMetaObject::Connection c = QObject::connect(nav_, &NavegacaoControle::estados, [&] { ++lidas; });
        SDL_JoystickSetVirtualButton(pad_.j, botao, 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return lidas >= 1; }, 5000)) << "no poll saw the press";
        polls(1);
        SDL_JoystickSetVirtualButton(pad_.j, botao, 0);
        lidas = 0;
        EXPECT_TRUE(QTest::qWaitFor([&] { return lidas >= 1; }, 5000)) << "no poll saw the release";
        // The connected function refers to the local counter, so it has to be disconnected before
        // this method returns.
        QObject::disconnect(c);
        polls(3);
    }

    teste::PastaTemporaria run_{"tavix-xdg"};
    controles::Locais locais_;
    teste::ControleVirtual pad_;
    NavegacaoControle* nav_ = nullptr;
};

TEST_F(Controle, GradeDirecoesAJogaXAbreOMenuEBNaImportacaoCancela) {
    // Two digits in each number, so that text order and numeric order agree and the card at
    // position i is "Jogo" i.
    for (int i = 0; i < 12; ++i) instalar("nes", "Jogo " + QString::number(i).rightJustified(2, u'0').toStdString() + ".nes");
    TelaJogos* t = abrir_com_navegacao();
    const QList<CartaoJogo*> cards = t->cartoes();
    ASSERT_EQ(cards.size(), 12);
    // The number of columns depends on the layout, so the expected card is calculated. With four
    // columns, right and then down from card 0 lead to 1 and to 5, which is "Jogo 05.nes".
    const int colunas = t->grade->colunas();
    ASSERT_GT(colunas, 1);
    nav_->alvo = cards[0];
    polls(5);
    tocar(PAD_DIREITA);
    EXPECT_EQ(nav_->alvo.data(), cards[1]);
    tocar(PAD_BAIXO);
    EXPECT_EQ(nav_->alvo.data(), cards[1 + colunas]);
    tocar(PAD_A);
    ASSERT_TRUE(espera_chamadas(1));
    const auto c = chamadas();
    // A plain start has nothing after the ROM, so the last argument is the path of the game that
    // was launched.
    EXPECT_EQ(c[0].argv.back(), (paths::system_dir("nes") / ("Jogo " + QString::number(1 + colunas).rightJustified(2, u'0').toStdString() + ".nes")).string());

    // X opens the selected card's menu; a timer closes it again.
    bool menu_aberto = false;
    QTimer fecha;
    // The menu runs a nested loop from within the navigator's poll, so a timer is needed to look
    // at it and close it. The flag is set before closing, as the menu may be gone when the test
    // looks.
    QObject::connect(&fecha, &QTimer::timeout, [&] {
        if (QWidget* p = QApplication::activePopupWidget()) {
            menu_aberto = qobject_cast<QMenu*>(p) != nullptr;
            p->close();
        }
    });
    fecha.start(30);
    tocar(PAD_X);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu_aberto; }, 5000));
    fecha.stop();

    // B on the import overlay during an import is a cancellation; the overlay stays.
    const teste::PastaTemporaria origem("tavix-origem");
    escrever_arquivo(origem.caminho() / "Novo.nes", std::string(100000, 'n'));
    zipar(origem.caminho(), "Novo.nes", origem.caminho() / "Novo.zip", "zip");
    segurar_importacao_em("Extraindo");
    DialogoImportar* d = importar_com(t, "nes", origem.caminho() / "Novo.zip");
    ASSERT_TRUE(d);
    QTest::mouseClick(d->btn_adicionar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return porteira_->parado.load(); }, 20000));
    polls(5);
    // While the import is held, B must act as the cancel request and not close the overlay. The
    // worker is released afterwards so that it can end, and the overlay still has to be open.
    tocar(PAD_B);
    EXPECT_TRUE(d->cancelamento_pedido());
    porteira_->soltar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->importando(); }, 20000));
    QTest::qWait(300);
    EXPECT_TRUE(t->importar_dialogo && d->isVisible());
}

TEST_F(Controle, ANoHeroDoInicioJoga) {
    const fs::path rom = instalar("nes", "Contra.nes");
    abrir_com_navegacao();
    janela_->mostrar(QStringLiteral("inicio"));
    auto* inicio = qobject_cast<TelaInicio*>(janela_->telas.at(QStringLiteral("inicio")));
    ASSERT_TRUE(inicio && inicio->hero);
    QTest::qWait(50);
    // Puts the selection straight on the main game of the start page, so the press of A tests just
    // the starting of the game and not the way there.
    nav_->alvo = inicio->hero.data();
    tocar(PAD_A);
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_EQ(chamadas()[0].argv.back(), rom.string());
}
}  // namespace
}  // namespace tavix::ui
