// The play path: a stand-in "TAVIX Runner" script that records what it was given, and the
// real runner with fake emulators.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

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

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_jogos.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// One start of the stand-in: its argument vector (argv[0] first), folder and environment.
struct Chamada {
    std::vector<std::string> argv;
    std::string pasta;
    std::string ambiente;
    pid_t pid = 0;
};

// State letter of a process, or '\0' when it no longer exists.
char estado_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto fecha = s.rfind(')');
    if (fecha == std::string::npos || fecha + 2 >= s.size()) return '\0';
    return s[fecha + 2];
}

// Answers the next message boxes: records their text and closes them.
class Caixas : public QObject {
public:
    Caixas() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                textos.push_back(m->text());
                titulos.push_back(m->windowTitle());
                formato_puro = formato_puro && m->textFormat() == Qt::PlainText;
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
        detail::definir_relogio([this] { return agora_; });
        definir_conecte_controle({});
    }
    void TearDown() override { detail::definir_relogio({}); }

    // The stand-in runner in the application folder.
    void substituto() {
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
        fs::permissions(caminho_runner(), fs::perms::owner_all);
    }

    std::vector<Chamada> chamadas() const {
        std::vector<Chamada> r;
        for (const auto& e : fs::directory_iterator(registro_)) {
            if (e.path().extension() == ".tmp") continue;
            Chamada c;
            c.pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            const std::string argv = ler_arquivo(e.path() / "argv");
            std::size_t i = 0;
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
    bool espera_chamadas(std::size_t n) {
        return QTest::qWaitFor([&] { return chamadas().size() >= n; }, 5000);
    }

    // An installed game: a real file in the system folder.
    LinhaDeJogo instalado(const std::string& sistema, const std::string& nome_arquivo, const std::string& nome = "Jogo") {
        const fs::path p = paths::system_dir(sistema) / nome_arquivo;
        escrever_arquivo(p, "conteudo");
        return LinhaDeJogo(db::Linha{{"system", sistema}, {"file", nome_arquivo}, {"name", nome},
                                     {"real_path", p.string()}, {"disk_size", std::int64_t{8}}});
    }

    double agora_ = 100.0;
    fs::path registro_;
};

TEST_F(Jogar, GuardaDeQuatroSegundosPorRomSemDiferencaDeCaixa) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    const LinhaDeJogo j = instalado("ps2", "Jogo.iso");
    EXPECT_TRUE(jogar_diretamente(nullptr, j));
    agora_ += 3.9;
    EXPECT_FALSE(jogar_diretamente(nullptr, j));
    EXPECT_EQ(QApplication::overrideCursor() != nullptr, true);  // the first start's cursor
    agora_ += 0.1;  // 4.0 s after the first: a second runner, the first still running
    EXPECT_TRUE(jogar_diretamente(nullptr, j));
    ASSERT_TRUE(espera_chamadas(2));
    EXPECT_EQ(chamadas().size(), 2u);

    // Two spellings of one path share the key, for the guard and for runner_vivo (a row not
    // installed, so the path to download is what the runner gets).
    const LinhaDeJogo baixar(db::Linha{{"system", "ps2"}, {"file", "A.zip"}, {"name", "A"}});
    const std::string grande = (paths::system_dir("ps2") / "A.ISO").string();
    const std::string pequeno = (paths::system_dir("ps2") / "a.iso").string();
    agora_ += 10;
    EXPECT_TRUE(jogar_diretamente(nullptr, baixar, grande));
    agora_ += 1;
    EXPECT_FALSE(jogar_diretamente(nullptr, baixar, pequeno));
    EXPECT_EQ(runner_vivo(grande), std::optional<bool>(true));
    EXPECT_EQ(runner_vivo(pequeno), std::optional<bool>(true));
    ASSERT_TRUE(espera_chamadas(3));
    QTest::qWait(200);
    EXPECT_EQ(chamadas().size(), 3u);

    // An online start passes the guard; a plain Play 1 s later is refused.
    agora_ += 0.5;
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
    EXPECT_EQ(fs::path(c.pasta.substr(0, c.pasta.find('\n'))), fs::canonical(paths::APP_DIR));
    EXPECT_NE(c.ambiente.find("TAVIX_TESTE_VISTO=sim"), std::string::npos);  // the launcher's environment

    // Online: "libretro", the room's core, then its arguments after the ROM.
    fs::remove_all(registro_);
    fs::create_directories(registro_);
    const std::vector<std::string> args{"-netplaymode", "client", "-netplayip", "127.0.0.1"};
    ASSERT_TRUE(jogar_diretamente(nullptr, j, std::nullopt, {}, OpcoesOnline{"fceumm", args}));
    ASSERT_TRUE(espera_chamadas(1));
    c = chamadas().front();
    std::vector<std::string> esperado{caminho_runner().string(), "-system", "nes", "-emulator", "libretro", "-core",
                                      "fceumm", "-rom", rom};
    esperado.insert(esperado.end(), args.begin(), args.end());
    EXPECT_EQ(c.argv, esperado);
    for (const auto& a : c.argv) EXPECT_NE(a, "-gameinfo");
}

TEST_F(Jogar, EscolhaDoCaminhoDaRom) {
    substituto();
    Caixas caixas;
    // Installed, but the real path vanished: the fake ROM of the system folder.
    db::Linha linha{{"system", "nes"},
                    {"file", "Jogo.zip"},
                    {"name", std::string()},
                    {"real_path", (paths::system_dir("nes") / "sumiu.nes").string()}};
    const fs::path fake = fakeroms::ensure_fake_rom(paths::system_dir("nes"), "nes", "Jogo.zip");
    EXPECT_TRUE(jogar_diretamente(nullptr, LinhaDeJogo(linha)));
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_EQ(chamadas().front().argv.at(8), fake.string());

    // And when that is missing too: the missing-file box, nothing started.
    fs::remove(fake);
    agora_ += 10;
    bool fechou = false;
    EXPECT_FALSE(jogar_diretamente(nullptr, LinhaDeJogo(linha), std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(caixas.textos.size(), 1);
    EXPECT_EQ(caixas.titulos.front(), QStringLiteral("TAVIX"));
    // The name is the file's stem when the row has none.
    EXPECT_EQ(caixas.textos.front(),
              QStringLiteral("Não encontrei o arquivo de “Jogo”:\n") + QString::fromStdString(fake.string()));
    EXPECT_EQ(detail::vigias(), 0);

    // A ROM to download that does not exist still starts the runner with it.
    const std::string baixar = (paths::system_dir("nes") / "Outro.nes").string();
    EXPECT_TRUE(jogar_diretamente(nullptr, LinhaDeJogo(linha), baixar));
    ASSERT_TRUE(espera_chamadas(2));
    bool visto = false;
    for (const auto& c : chamadas()) visto = visto || c.argv.at(8) == baixar;
    EXPECT_TRUE(visto);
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
    std::vector<Pedido> pedidos;
    definir_conecte_controle([&](QWidget* pai, const QString& nome, const QString& console, std::function<void()> jogar) {
        pedidos.push_back({pai, nome, console, std::move(jogar)});
    });
    QWidget pai;
    ASSERT_TRUE(controles::sdl_disponivel());
    bool fechou = false;
    EXPECT_FALSE(jogar_diretamente(&pai, instalado("snes", "Jogo.sfc", "Meu Jogo"), std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].pai, &pai);
    EXPECT_EQ(pedidos[0].nome, QStringLiteral("Meu Jogo"));
    EXPECT_EQ(pedidos[0].console, bonito(QStringLiteral("snes")));
    QTest::qWait(300);
    EXPECT_TRUE(chamadas().empty()) << "closing it without playing starts nothing";
    pedidos[0].jogar();
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_EQ(detail::vigias(), 1);

    // PC-like systems and online starts never show it.
    agora_ += 10;
    EXPECT_TRUE(jogar_diretamente(&pai, instalado("windows", "Jogo.bat")));
    agora_ += 10;
    EXPECT_TRUE(jogar_diretamente(&pai, instalado("psx", "Jogo.cue"), std::nullopt, {}, OpcoesOnline{"pcsx", {}}));
    EXPECT_EQ(pedidos.size(), 1u);
    ASSERT_TRUE(espera_chamadas(3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return fechou; }, 5000));
}

TEST_F(Jogar, OverlayPadraoEODoControle) {
    substituto();
    definir_conecte_controle(detail::conecte_controle_padrao());
    QWidget janela;
    janela.resize(1180, 740);
    janela.show();
    ASSERT_TRUE(controles::sdl_disponivel());
    EXPECT_FALSE(jogar_diretamente(&janela, instalado("snes", "Jogo.sfc", "Meu Jogo")));
    QPointer<DialogoConectarControle> dialogo = janela.findChild<DialogoConectarControle*>();
    ASSERT_TRUE(dialogo);
    QTest::qWait(200);
    EXPECT_TRUE(chamadas().empty()) << "nothing starts while the overlay waits";
    QTest::mouseClick(dialogo->btn_sem_controle, Qt::LeftButton);
    ASSERT_TRUE(espera_chamadas(1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialogo.isNull(); }, 5000));
}

TEST_F(Jogar, SemSdlNaoHaOverlay) {
    substituto();
    controles::Locais l = controles::locais();
    l.SDL_DLL = raiz() / "nao-existe" / "libSDL2.so";
    controles::detail::fixar_locais(l);
    int pedidos = 0;
    definir_conecte_controle([&](QWidget*, const QString&, const QString&, std::function<void()>) { ++pedidos; });
    EXPECT_TRUE(jogar_diretamente(nullptr, instalado("snes", "Jogo.sfc")));
    EXPECT_EQ(pedidos, 0);
}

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
    EXPECT_FALSE(fim->termino.codigo.has_value());
    EXPECT_EQ(fim->termino.sinal, SIGKILL);

    // A callback that raises is contained.
    ::unsetenv("TAVIX_TESTE_SINAL");
    agora_ += 10;
    ASSERT_TRUE(jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt,
                                  [] { throw std::runtime_error("falha do chamador"); }));
    ASSERT_TRUE(QTest::qWaitFor([] { return detail::vigias() == 0; }, 5000));
}

TEST_F(Jogar, RunnerQueNaoIniciaAvisaDevolveOCursorEPermiteRepetir) {
    // No runner in the application folder, and none beside this test program.
    Caixas caixas;
    bool fechou = false;
    const LinhaDeJogo j = instalado("nes", "Jogo.nes", "<b>Jogo</b>");
    EXPECT_FALSE(jogar_diretamente(nullptr, j, std::nullopt, [&] { fechou = true; }));
    ASSERT_EQ(caixas.textos.size(), 1);
    EXPECT_TRUE(caixas.textos[0].startsWith(QStringLiteral("Não consegui abrir “<b>Jogo</b>”:\n"))) << caixas.textos[0].toStdString();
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
    QApplication::setOverrideCursor(Qt::IBeamCursor);
    agora_ += 10;
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::IBeamCursor; }, 4000));
    QApplication::restoreOverrideCursor();
    for (const auto& c : chamadas()) ::kill(-c.pid, SIGKILL);  // its group: the sleep too
}

TEST_F(Jogar, RunnerVivoVerdadeiroFalsoUmaVezDepoisNada) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);
    const LinhaDeJogo j = instalado("nes", "Jogo.nes");
    const std::string rom = j.real_path();
    EXPECT_EQ(runner_vivo(rom), std::nullopt);
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    EXPECT_EQ(runner_vivo(rom), std::optional<bool>(true));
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
    agora_ += 4;
    ASSERT_TRUE(jogar_diretamente(nullptr, j));
    EXPECT_NE(*detail::pid_registrado(j.real_path()), primeiro);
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
    jogar_diretamente(nullptr, instalado("nes", "Jogo.nes"), std::nullopt, [] {});
    std::_Exit(0);
}

TEST_F(Jogar, RunnerSobreviveAoFimDoLauncher) {
    QProcessEnvironment env;
    env.insert(QStringLiteral("TAVIX_TESTE_REGISTRO_PAI"), QString::fromStdString(registro_.string()));
    ASSERT_EQ(teste::rodar_filho(QStringLiteral("Jogar.DISABLED_LancaESai"), env), 0);
    // The child's own registry folder: the stand-in it started writes there.
    const fs::path reg = registro_;
    std::vector<pid_t> pids;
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
    ASSERT_TRUE(QTest::qWaitFor([&] { const char e = estado_de(pid); return e == '\0' || e == 'Z'; }, 10000));
    EXPECT_TRUE(fs::exists(reg / std::to_string(pid) / "fim")) << "it did not reach its normal end";
}

// The real runner, linked into the application folder, with a fake RetroArch that exits with a
// chosen code after a chosen delay.
class RunnerReal : public Jogar {
protected:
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
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail::vigias() == 0; }, 30000)) << ler_arquivo(paths::LOG_FILE);
    QTest::qWait(1100);
    EXPECT_EQ(chamado, 0) << ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(ler_arquivo(paths::LOG_FILE).find("emulator='libretro' core='fceumm'"), std::string::npos)
        << ler_arquivo(paths::LOG_FILE);
}

TEST_F(RunnerReal, JogoQueRodaChamaUmaVezComAMarcaEORunnerVivoAcompanha) {
    retroarch("printf '%s\\n' \"$@\" > '" + (raiz() / "argv-emulador").string() + "'\nsleep 2\nexit 0\n");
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
    EXPECT_EQ(runner_vivo(j.real_path()), std::optional<bool>(false));
    EXPECT_EQ(runner_vivo(j.real_path()), std::nullopt);
}

}  // namespace
}  // namespace tavix::ui
