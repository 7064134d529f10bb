// The online page tried as a new user would, on one shown page: the lock panel while
// connecting, the first-access form, a nickname accepted, the room list, a room created with
// an installed game from the real store, a second player (its own process with its own
// online controller, tavix_teste_jogador) joining and chatting, ready, start, and the match
// order reaching this player's controller, which starts the (stand-in) runner as the host.
// The test plays the room service's part over the loopback stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;
using Json = nlohmann::ordered_json;
using teste::escrever_arquivo;

// Plays both sides of one online session: clicks and keys drive Ana's real window, while the test
// answers as the room service. Each step runs in the same order: act on a widget or write to Bia's
// process, wait until the service has recorded the message, send the reply as JSON, then wait for
// the page to change. The fixture collects state on the way, the two connection numbers and the
// create request, and later helpers build on it, so the steps cannot be reordered freely. Bia
// exists only as a child process, spoken to through its standard input and output.
const char* const ARQUIVO = "Vermelho (Teste).nes";

class NovoUsuario : public teste::PaginaOnlineConectada {
protected:
    std::string path_depois() const override { return "/usr/bin:/bin"; }

    void SetUp() override {
        tamanho_ = QSize(1280, 800);
        // Ana's token is the installation's own, in the bootstrap file.
        passe_da_instalacao_ = true;
        PaginaOnlineConectada::SetUp();
        // A fatal assertion inside the base set-up leaves only that function, so without this
        // check the lines below would go on with a fixture that is only partly built.
        if (HasFatalFailure()) return;
        escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"online_token": "passe-ana"})");
        ctl_->relogios.espera_porta_s = 2.0;

        // The store: the game installed, a real file behind it.
        db::replace_games("nes", {{ARQUIVO, "Vermelho", 16, false, "md5-vermelho"}});
        const fs::path rom = raiz() / "roms" / ARQUIVO;
        // The file holds 16 bytes, the same size that the store's entry and the installed record
        // give, so all three agree about the game.
        escrever_arquivo(rom, std::string(16, 'x'));
        db::set_game_installed("nes", ARQUIVO, true, 16, rom.string());
        // The stand-in runner: records its arguments, stays up a moment.
        registro_ = base() / "registro";
        fs::create_directories(registro_);
        // The script prints one argument per line, because printf repeats its format for each
        // argument. It writes to argv.tmp and then renames it to argv in the same directory, so
        // whoever sees argv sees the whole list, never a half-written one. The final sleep keeps
        // the process alive for two seconds after that.
        escrever_arquivo(ui::caminho_runner(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (registro_ / "argv").string() +
                                                   ".tmp\"\nmv \"" + (registro_ / "argv").string() + ".tmp\" \"" +
                                                   (registro_ / "argv").string() + "\"\nsleep 2\n");
        // A newly written file has no execute permission, and the controller could not start the
        // script without it.
        fs::permissions(ui::caminho_runner(), fs::perms::owner_all);
    }

    void TearDown() override {
        // The pointer is null when the test failed before the second player was started.
        if (bia_) {
            // Closing the channel gives the child an end of input, its cue to leave by itself. If
            // it is still running after five seconds it is killed, and the second wait collects
            // it. This comes before the base tear-down so that no child outlives the fixture.
            bia_->closeWriteChannel();
            if (!bia_->waitForFinished(5000)) bia_->kill();
            bia_->waitForFinished(5000);
        }
        PaginaOnlineConectada::TearDown();
    }

    // The messages of type t that connection n sent (any connection when n is 0).
    std::vector<Json> recebidas(const std::string& t, int n = 0) const {
        // The list is rebuilt from the service's full record on every call, so an index such as
        // [0] means the first message of that type since the test began.
        std::vector<Json> r;
        for (const auto& e : srv_->eventos("mensagem")) {
            if (!e.contains("texto") || (n && e.value("n", 0) != n)) continue;
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            // With exceptions turned off, bad JSON gives a discarded value, which is not an object
            // and is skipped below.
            Json m = Json::parse(e["texto"].get<std::string>(), nullptr, false);
            if (m.is_object() && m.value("t", "") == t) r.push_back(m);
        }
        return r;
    }
    // Waits up to 15 seconds with the event loop running, so the window and the controller keep
    // working meanwhile. The count is a total since the start, not of new messages: a message that
    // came before the call already satisfies it. This is why the chat waits name a connection;
    // otherwise Bia's line would satisfy the wait for Ana's.
    bool esperar(const std::string& t, std::size_t quantas, int n = 0) {
        return QTest::qWaitFor([&] { return recebidas(t, n).size() >= quantas; }, 15000);
    }
    // The connection that greeted with a token.
    std::optional<int> conexao(const std::string& token) const {
        // The first greeting with the token wins, so after a reconnection this would still give
        // the older number.
        for (const auto& e : srv_->eventos("mensagem")) {
            Json m = Json::parse(e.value("texto", ""), nullptr, false);
            if (m.is_object() && m.value("t", "") == "ola" && m.value("token", "") == token) return e.value("n", 0);
        }
        return std::nullopt;
    }
    // The assertion returns from this helper only. The test itself carries on, and a failed send
    // then also shows up as a timeout in the wait that follows.
    void para(int n, const Json& m) { ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"}, {"n", n}, {"json", m}})); }
    // Needs both connection numbers, so it can be used only once Bia has greeted the service. The
    // sender gets its own message back too, as part of the broadcast.
    void para_todos(const Json& m) {
        para(ana_, m);
        para(bia_n_, m);
    }

    // The second player's process, with an install and a HOME of its own.
    void iniciar_bia() {
        // A default-constructed environment is empty, so the child inherits nothing from the test
        // process, neither Ana's HOME nor her settings. Whatever it needs has to be inserted here.
        QProcessEnvironment amb;
        amb.insert("TAVIX_RAIZ", QString::fromStdString((base() / "bia-raiz").string()));
        amb.insert("HOME", QString::fromStdString((base() / "bia-home").string()));
        amb.insert("PATH", "/usr/bin:/bin");
        amb.insert("LC_ALL", "C.UTF-8");
        amb.insert("TZ", "UTC");
        amb.insert("XDG_RUNTIME_DIR", QString::fromStdString(base().string()));
        // Both players use the same service, so their messages land in one record and are told
        // apart by connection number.
        amb.insert(online::VARIAVEL_URL, QString::fromStdString(srv_->url("/online/ws")));
        fs::create_directories(base() / "bia-raiz" / "data");
        fs::create_directories(base() / "bia-home");
        bia_ = std::make_unique<QProcess>();
        // Bia's token comes from the environment, through her built-in token step.
        amb.insert(QString::fromUtf8(online::VARIAVEL_TOKEN), QStringLiteral("passe-bia"));
        // The process takes the environment when it starts, so every insertion has to come before
        // this call.
        bia_->setProcessEnvironment(amb);
        bia_->start(QString::fromUtf8(TAVIX_JOGADOR_EXE), QStringList{});
        // This proves only that the program was launched. Its connection to the service is awaited
        // separately, by looking for its token.
        ASSERT_TRUE(bia_->waitForStarted(10000));
    }
    void bia_envia(const Json& m) {
        // The child is sent one JSON message per line. An unindented dump keeps to a single line,
        // since line breaks inside strings are escaped, so the added newline marks the end of the
        // message.
        const std::string l = m.dump() + "\n";
        bia_->write(l.data(), static_cast<qint64>(l.size()));
        ASSERT_TRUE(bia_->waitForBytesWritten(5000));
    }

    // Builds the full room state that the service would send, with Ana as the owner. The game,
    // core, version and seats are copied from the create request, so criar_ must already be
    // filled: reading a missing key of a constant JSON object is not allowed. Note that the
    // request's "espectadores" becomes "aceita_espectadores" in the room.
    Json sala(bool com_bia, bool bia_pronta, const Json& chat) const {
        Json jogadores = Json::array({{{"lic", 10}, {"apelido", "Ana"}, {"avatar", "coroa"}, {"pronto", false}, {"afk", false}}});
        if (com_bia) jogadores.push_back({{"lic", 20}, {"apelido", "Bia"}, {"pronto", bia_pronta}, {"afk", false}, {"ping", 35}});
        return {{"id", "s1"},
                {"codigo", "VRM123"},
                {"jogo", criar_["jogo"]},
                {"core", criar_["core"]},
                {"versao", criar_["versao"]},
                {"publica", criar_["publica"]},
                {"aceita_espectadores", criar_["espectadores"]},
                {"vagas", criar_["vagas"]},
                {"estado", "aguardando"},
                {"dono", {{"lic", 10}, {"apelido", "Ana"}}},
                {"lista_jogadores", jogadores},
                {"lista_espectadores", Json::array()},
                {"chat", chat}};
    }

    // The cast is unchecked and relies on the page putting this type there. The page makes its
    // panels on first entry or earlier in turns, so the pointer can be null before the page is
    // shown.
    ui::PainelSala* painel_sala() const { return static_cast<ui::PainelSala*>(tela_->painel_sala); }

    fs::path registro_;
    std::unique_ptr<QProcess> bia_;
    // Connection numbers as the service counts them. Zero means not known yet, and recebidas reads
    // zero as any connection, so a filter used too early would match everybody.
    int ana_ = 0;
    int bia_n_ = 0;
    // The create request exactly as the service received it; sala() and the match order repeat its
    // values.
    Json criar_;
};

TEST_F(NovoUsuario, DoPrimeiroAcessoAtePartidaComOutroJogador) {
    // Connecting: the lock panel, busy, without buttons, tabs or the code button.
    janela_->mostrar(QStringLiteral("online"));
    ASSERT_TRUE(esperar("ola", 1));
    // A greeting without the expected token becomes 0 here and fails the next check, instead of
    // sending replies to a wrong connection.
    ana_ = conexao("passe-ana").value_or(0);
    ASSERT_GT(ana_, 0);
    // The service has not sent its welcome yet, so the page stays in this state for as long as the
    // checks need.
    EXPECT_EQ(tela_->pilha->currentWidget(), tela_->painel_bloqueio);
    EXPECT_TRUE(tela_->painel_bloqueio->ocupado->isVisible());
    EXPECT_FALSE(tela_->painel_bloqueio->botao_primario->isVisible());
    EXPECT_FALSE(tela_->painel_bloqueio->botao_secundario->isVisible());
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Conectando…"));
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    EXPECT_FALSE(tela_->botao_codigo->isVisible());

    // First access: only the form; a nickname and an avatar chosen with the mouse.
    para(ana_, {{"t", "bem_vindo"}, {"eu", {{"lic", 10}, {"apelido", ""}}}, {"precisa_apelido", true}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->pilha->currentWidget() == tela_->painel_primeiro_acesso; }, 10000));
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    ui::FormPerfil* form = tela_->painel_primeiro_acesso->form;
    QTest::mouseClick(form->campo_apelido, Qt::LeftButton);
    QTest::keyClicks(form->campo_apelido, QStringLiteral("Ana"));
    QAbstractButton* coroa = nullptr;
    // The avatar is found by its property, so the test does not depend on the order of the
    // buttons.
    for (QAbstractButton* b : form->grupo_avatar->buttons())
        if (b->property("avatar").toString() == QStringLiteral("coroa")) coroa = b;
    ASSERT_TRUE(coroa);
    QTest::mouseClick(coroa, Qt::LeftButton);
    QTest::mouseClick(form->botao_salvar, Qt::LeftButton);
    ASSERT_TRUE(esperar("definir_perfil", 1));
    // Objects of this JSON type keep their key order and compare by it, so the check covers the
    // order of the fields as well as their values. A state that was not chosen is still sent, as
    // an empty text.
    EXPECT_EQ(recebidas("definir_perfil")[0], Json({{"t", "definir_perfil"}, {"avatar", "coroa"}, {"uf", ""}, {"apelido", "Ana"}}));

    // Accepted: the tabs and the room list.
    para(ana_, {{"t", "perfil"}, {"eu", {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "coroa"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->pilha->currentWidget() == tela_->painel_salas; }, 10000));
    EXPECT_TRUE(tela_->linha_abas->isVisible());
    EXPECT_TRUE(tela_->botao_codigo->isVisible());
    EXPECT_TRUE(tela_->selo->text().contains(QStringLiteral("Ana")));
    para(ana_, {{"t", "salas"}, {"lista", Json::array()}});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The labels are searched again on each poll, and a hidden one does not count: the
            // note has to be on screen.
            for (QLabel* l : tela_->painel_salas->findChildren<QLabel*>())
                if (l->isVisible() && l->text() == QStringLiteral("Nenhuma sala aberta agora.")) return true;
            return false;
        },
        10000));

    // A room with the installed game, through the create dialog.
    QTest::mouseClick(tela_->painel_salas->botao_criar, Qt::LeftButton);
    const auto dialogos = janela_->findChildren<ui::DialogoCriarSala*>();
    ASSERT_EQ(dialogos.size(), 1);
    ui::DialogoCriarSala* d = dialogos.front();
    ASSERT_GE(d->lista->count(), 1);
    int linha = -1;
    // A row counts only when its file matches and the second half of its entry is true as well;
    // otherwise linha stays at -1 and the check below stops the test.
    for (int i = 0; i < d->lista->count(); ++i)
        if (auto e = d->entrada(i); e && e->first.arquivo == ARQUIVO && e->second) linha = i;
    ASSERT_GE(linha, 0) << "the installed game is offered";
    // A list's item rectangles are in viewport coordinates, so the click has to go to the viewport
    // and not to the list widget itself.
    QTest::mouseClick(d->lista->viewport(), Qt::LeftButton, {}, d->lista->visualItemRect(d->lista->item(linha)).center());
    QTest::mouseClick(d->botao_criar, Qt::LeftButton);
    ASSERT_TRUE(esperar("criar_sala", 1));
    // Kept before the first call of sala(), which reads it.
    criar_ = recebidas("criar_sala")[0];
    EXPECT_EQ(criar_["jogo"]["arquivo"], ARQUIVO);
    EXPECT_EQ(criar_["jogo"]["sistema"], "nes");
    EXPECT_FALSE(criar_.value("core", "").empty());
    para(ana_, {{"t", "sala"}, {"sala", sala(false, false, Json::array())}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->pilha->currentWidget() == painel_sala(); }, 10000));
    ui::PainelSala* p = painel_sala();
    EXPECT_EQ(p->codigo->text(), QStringLiteral("VRM123"));
    EXPECT_FALSE(p->aviso->isVisible()) << p->aviso_texto->text().toStdString();
    // Ana is alone in the room, so the start stays closed, and the tooltip has to say why.
    EXPECT_FALSE(p->botao_iniciar->isEnabled());
    EXPECT_EQ(p->botao_iniciar->toolTip(), QStringLiteral("Espere alguém entrar na sala para começar."));

    // The second player connects, joins by the code and says hello.
    iniciar_bia();
    // The longer limit leaves time for a whole process to start and connect. On failure, the
    // child's error output is shown as the reason.
    ASSERT_TRUE(QTest::qWaitFor([&] { return conexao("passe-bia").has_value(); }, 20000))
        << bia_->readAllStandardError().toStdString();
    bia_n_ = *conexao("passe-bia");
    para(bia_n_, {{"t", "bem_vindo"}, {"eu", {{"lic", 20}, {"apelido", "Bia"}}}, {"precisa_apelido", false}});
    std::string saida;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Reading empties the pipe, and the text searched for may arrive split over two reads,
            // so the pieces are joined across polls.
            saida += bia_->readAllStandardOutput().toStdString();
            return saida.find(R"("estado":"conectado")") != std::string::npos;
        },
        10000))
        << saida;
    // Sent only after Bia's controller has reported itself connected, so the request does not run
    // ahead of her welcome.
    bia_envia({{"t", "entrar_sala"}, {"codigo", "VRM123"}});
    ASSERT_TRUE(esperar("entrar_sala", 1, bia_n_));
    Json chat = Json::array({{{"sala", "s1"}, {"id", 1}, {"de", 20}, {"apelido", "Bia"}, {"sis", "entrou"}, {"ts", 0}}});
    para_todos({{"t", "sala"}, {"sala", sala(true, false, chat)}});
    // Neither player has "pronto" set in this room, yet the header counts 1 of 2: the owner counts
    // as ready. With two seats, for example, it reads "JOGADORES (2/2)  ·  1 de 2 prontos".
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return p->cabecalho_jogadores->text() == QStringLiteral("JOGADORES (2/%1)  ·  1 de 2 prontos").arg(criar_["vagas"].get<int>()); },
        10000))
        << p->cabecalho_jogadores->text().toStdString();
    bia_envia({{"t", "chat"}, {"texto", "oi Ana, bora?"}});
    ASSERT_TRUE(esperar("chat", 1, bia_n_));
    // The text relayed is the one Bia's process really sent, so what Ana reads has passed through
    // both controllers.
    para_todos({{"t", "chat"}, {"sala", "s1"}, {"id", 2}, {"de", 20}, {"apelido", "Bia"}, {"texto", recebidas("chat", bia_n_)[0]["texto"]}, {"ts", 60}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->chat->toPlainText().contains(QStringLiteral("Bia oi Ana, bora?")); }, 10000));
    EXPECT_TRUE(p->chat->toPlainText().contains(QStringLiteral("Bia entrou na sala")));
    QTest::mouseClick(p->campo_chat, Qt::LeftButton);
    QTest::keyClicks(p->campo_chat, QStringLiteral("bora!"));
    QTest::keyClick(p->campo_chat, Qt::Key_Return);
    ASSERT_TRUE(esperar("chat", 1, ana_));
    EXPECT_EQ(recebidas("chat", ana_)[0], Json({{"t", "chat"}, {"texto", "bora!"}}));
    para_todos({{"t", "chat"}, {"sala", "s1"}, {"id", 3}, {"de", 10}, {"apelido", "Ana"}, {"texto", "bora!"}, {"ts", 120}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->chat->toPlainText().contains(QStringLiteral("Ana bora!")); }, 10000));
    // The next room message carries the whole history, so it must include the lines already
    // exchanged. After it arrives, the test checks that Bia's line is still in the chat.
    chat.push_back({{"sala", "s1"}, {"id", 2}, {"de", 20}, {"apelido", "Bia"}, {"texto", "oi Ana, bora?"}, {"ts", 60}});
    chat.push_back({{"sala", "s1"}, {"id", 3}, {"de", 10}, {"apelido", "Ana"}, {"texto", "bora!"}, {"ts", 120}});

    // Ready, then the start.
    bia_envia({{"t", "pronto"}, {"valor", true}});
    ASSERT_TRUE(esperar("pronto", 1, bia_n_));
    para_todos({{"t", "sala"}, {"sala", sala(true, true, chat)}});
    // Bia's readiness is what opens the button: the owner already counted, so the total goes from
    // 1 to 2 of 2 although Ana's own "pronto" is still false.
    ASSERT_TRUE(QTest::qWaitFor([&] { return p->botao_iniciar->isEnabled(); }, 10000));
    EXPECT_EQ(p->explicacao->text(), QStringLiteral("Todos prontos (2 de 2). Pode iniciar!"));
    EXPECT_TRUE(p->chat->toPlainText().contains(QStringLiteral("Bia oi Ana, bora?")));
    QTest::qWait(300);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_novo_usuario_sala"));
    QTest::mouseClick(p->botao_iniciar, Qt::LeftButton);
    ASSERT_TRUE(esperar("iniciar", 1, ana_));

    // The match order reaches the controller, which opens the game as the host.
    para(ana_, {{"t", "partida_iniciando"}});
    // Sent to Ana alone, as the host. The game and core are those of her own create request, so
    // the controller is asked to open the game installed in the set-up.
    para(ana_, {{"t", "abrir_como_anfitriao"}, {"partida", 5}, {"sala", "s1"}, {"jogo", criar_["jogo"]}, {"core", criar_["core"]},
                {"senha", ""}, {"via", "relay"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->partida.has_value(); }, 10000));
    EXPECT_EQ(ctl_->partida->value("papel", ""), "host");
    // The null default makes a missing id fail the comparison rather than throw.
    EXPECT_EQ(ctl_->partida->value("id", Json()), Json(5));
    // Existence is enough to wait for, since the script's rename makes the file appear complete.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(registro_ / "argv"); }, 10000));
    const std::string argv = teste::ler_arquivo(registro_ / "argv");
    // With one argument per line, this text means that "host" comes right after the option as an
    // argument of its own.
    EXPECT_NE(argv.find("-netplaymode\nhost\n"), std::string::npos) << argv;
}

}  // namespace
