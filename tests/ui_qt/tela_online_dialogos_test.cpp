// Online dialogs, corner notices and their wiring, in a real main window, with a real online
// controller connected to the loopback room service: what the service received is asserted,
// what it sends is scripted. The create-room dialog reads a real store.
// main: _Exit
#include "ui_qt/tela_online_dialogos.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/vigia_fluxo.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_online.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The online page until the real one exists: says whether it shows the room and records the
// tabs it was asked to show.
class PaginaFalsa : public ui::Pagina, public ui::PaginaComSala {
public:
    PaginaFalsa() : ui::Pagina(QStringLiteral("Jogar Online")) {}
    // Answers from the plain flag `sala`, which tests set by hand. Changing it emits nothing, so
    // whoever needs the value has to ask for it again.
    bool mostrando_sala() const override { return sala; }
    // Appends instead of overwriting, so a test comparing the whole list also catches a tab asked
    // for twice or in the wrong order.
    void mostrar_aba(const QString& aba) override { abas << aba; }
    bool sala = false;
    QStringList abas;
};

// The player as the service knows them. Rooms and matches below reuse this object or its `lic` 10
// in their lists, which is how the launcher recognizes the player among the members.
const Json EU = {{"lic", 10}, {"apelido", "Eu"}, {"avatar", "ninja"}, {"uf", "SP"}};

// Gives each test its own service, window and controller, already wired together but not
// connected: a test that needs the connection calls `conectar()`. Tests without that call use the
// same objects to check what happens offline.
class Online : public teste::InstalacaoComCasa {
protected:
    void SetUp() override {
        InstalacaoComCasa::SetUp();
        ::setenv("XDG_RUNTIME_DIR", base().c_str(), 1);
        ui::theme::aplicar(*qApp);
        // A new service for each test, so the message log starts empty and tests can compare exact
        // counts such as `size() == 1`. Its address goes into the environment before the
        // controller is built.
        srv_ = std::make_unique<teste::ServicoSalas>();
        ::setenv(online::VARIAVEL_URL, srv_->url("/online/ws").c_str(), 1);
        // The token comes from this fixed answer, so `iniciar()` needs no account. The hook is
        // static and outlives the test unless TearDown clears it.
        ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "passe-de-teste"}}; });
        // The lambda holds `this`. TearDown has to remove it, or a dialog in a later test would
        // read the clock of a destroyed fixture.
        ui::DialogoResultado::relogio = [this] { return agora_; };

        janela_ = std::make_unique<ui::Janela>(QStringLiteral("v1"));
        janela_->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
        // A plain pointer kept only to read and set the page's fields. The fixture hands the page
        // to the window and never deletes it.
        pagina_ = new PaginaFalsa;
        janela_->registrar(QStringLiteral("online"), pagina_);
        // Starting away from `online` gives meaning to the later checks of `secao_atual()`:
        // finding `online` there proves that the action under test changed the page.
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->resize(1180, 740);
        janela_->show();
        // A failure here leaves SetUp before the controller exists. TearDown still runs in that
        // case, which is why it tests `ctl_` for null.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        ctl_ = new ui::ControleOnline(janela_.get(), "1.0");
        janela_->online = ctl_;
        ui::ligar_avisos(janela_.get(), ctl_, pagina_);
    }

    void TearDown() override {
        // The controller is stopped while the window and the service still exist. Only then is the
        // window destroyed, and after it the static hooks are cleared.
        if (ctl_) ctl_->parar();
        janela_.reset();
        ui::ControleOnline::definir_obter_passe(nullptr);
        ui::DialogoResultado::relogio = nullptr;
        // Dialogs and notices closed during the test may still be waiting for their deferred
        // deletion. Sending those events now, with no receiver named, deletes them here and not in
        // the middle of the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        InstalacaoComCasa::TearDown();
    }

    // Connects the controller: token, transport, greeting, bem_vindo.
    void conectar(const Json& eu = EU) {
        // The handshake has a fixed order: the controller connects and sends `ola`, the service
        // answers `bem_vindo` with the profile `eu`, and only then does `conectado()` turn true.
        // The ASSERTs leave only this helper, so after a failure the calling test goes on.
        ctl_->iniciar();
        ASSERT_TRUE(esperar_mensagem("ola"));
        ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"}, {"json", {{"t", "bem_vindo"}, {"eu", eu}, {"precisa_apelido", false}}}}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->conectado(); }, 10000));
    }

    // Success means that the service took the command, not that the launcher has read the message.
    // Callers therefore wait for an effect, such as a notice or a changed controller field, before
    // they assert anything.
    void enviar_do_servico(const Json& m) { ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"}, {"json", m}})); }

    // Gives nothing for an event without text or with text that is not JSON, so `recebidas` can
    // skip such events without handling exceptions.
    static std::optional<Json> lida(const Json& evento) {
        if (!evento.contains("texto")) return std::nullopt;
        try {
            return Json::parse(evento["texto"].get<std::string>());
        } catch (...) {
            return std::nullopt;
        }
    }

    // Every message of type `t` the service received so far; none may break the protocol.
    std::vector<Json> recebidas(const std::string& t) const {
        std::vector<Json> r;
        // Reads the whole log again on each call and keeps the order of arrival. The check for
        // `invalida` covers messages of other types too, so a broken message fails the test
        // whichever type was asked for.
        for (const auto& e : srv_->eventos("mensagem")) {
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            if (auto m = lida(e); m && m->value("t", "") == t) r.push_back(*m);
        }
        return r;
    }

    // Waits (with the event loop running) for the next message of type `t`.
    std::optional<Json> esperar_mensagem(const std::string& t, int limite_ms = 10000) {
        // Counts first and then waits for the count to grow, so a message of the same type from an
        // earlier step is not taken for the new one. With one `definir_perfil` already logged, for
        // example, the wait ends at the second.
        const std::size_t antes = recebidas(t).size();
        if (!QTest::qWaitFor([&] { return recebidas(t).size() > antes; }, limite_ms)) {
            // It may have come before this call.
            auto todas = recebidas(t);
            // Reached only after the whole limit has passed without a new message. The last one
            // already logged is then returned, and nothing is returned if there was none.
            if (todas.empty()) return std::nullopt;
            return todas.back();
        }
        return recebidas(t).back();
    }

    // A marker message, so "nothing was sent before it" can be asserted.
    void sincronizar() {
        // The marker travels on the same connection as the messages before it, so once the service
        // has logged it, anything the launcher sent earlier is logged as well. Needs a connected
        // controller, since `enviar` must succeed.
        const std::size_t antes = recebidas("listar_salas").size();
        ASSERT_TRUE(ctl_->enviar("listar_salas"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return recebidas("listar_salas").size() > antes; }, 10000));
    }

    static std::vector<ui::Aviso*> avisos() {
        std::vector<ui::Aviso*> r;
        // The list holds guarded pointers that can be null once a notice is deleted, so those
        // entries are dropped. The order is kept: oldest first, newest last, which is why tests
        // use `back()` for the latest notice.
        for (const auto& a : ui::Aviso::abertos())
            if (a) r.push_back(a.data());
        return r;
    }

    // Matches a part of the text, so callers can leave out the glyph at the start and the count
    // that a repeated notice gets at the end.
    static bool existe_aviso(const QString& trecho) {
        for (ui::Aviso* a : avisos())
            if (a->rotulo->text().contains(trecho)) return true;
        return false;
    }

    // Compares the text exactly as the button stores it: a shown "&" has to be searched for as
    // "&&". Returns null when no button matches, so callers check the result before clicking.
    static QPushButton* botao_com_texto(QWidget* raiz, const QString& texto) {
        for (QPushButton* b : raiz->findChildren<QPushButton*>())
            if (b->text() == texto) return b;
        return nullptr;
    }

    // Declared before the window, so the service is destroyed after it even if TearDown did not
    // reset the window first.
    std::unique_ptr<teste::ServicoSalas> srv_;
    std::unique_ptr<ui::Janela> janela_;
    PaginaFalsa* pagina_ = nullptr;
    ui::ControleOnline* ctl_ = nullptr;
    // The dialog clock, in seconds. It moves only when a test changes it, so the guard times are
    // exact and do not depend on how fast the machine runs.
    double agora_ = 100.0;
};

// ---------------------------------------------------------------- notices

TEST_F(Online, AvisosEmpilhamDeBaixoParaCimaEFechamOBuraco) {
    // Guarded pointers, because a closed notice deletes itself later and the test has to see that
    // happen. The second text is long on purpose: a card of another height shows that the stack
    // adds up real heights and not a fixed step.
    QPointer<ui::Aviso> a = new ui::Aviso(janela_.get(), QStringLiteral("Primeiro"), QStringLiteral("erro"));
    QPointer<ui::Aviso> b = new ui::Aviso(janela_.get(), QStringLiteral("Segundo aviso, com um texto mais longo que "
                                                                         "ocupa duas linhas no cartão do canto"),
                                          QStringLiteral("ok"));
    QPointer<ui::Aviso> c = new ui::Aviso(janela_.get(), QStringLiteral("Terceiro"));
    ASSERT_EQ(avisos(), (std::vector<ui::Aviso*>{a, b, c}));
    const int w = janela_->width();
    const int h = janela_->height();
    for (ui::Aviso* x : {a.data(), b.data(), c.data()}) {
        EXPECT_TRUE(x->isVisible());
        EXPECT_EQ(x->parentWidget(), janela_.get());
        EXPECT_EQ(x->width(), 400);
        // Right-aligned with a margin of 24: in a window 1180 wide, a card of 400 starts at x =
        // 1180 - 400 - 24 = 756.
        EXPECT_EQ(x->x(), w - 400 - 24);
    }
    // The newest notice sits lowest, and each older one ends 10 above the next. In a window 740
    // high, a newest card of height 50 would start at 740 - 48 - 50 - 10 = 632, and a card of 70
    // above it at 632 - 70 - 10 = 552.
    EXPECT_EQ(c->y(), h - 48 - c->height() - 10);
    EXPECT_EQ(b->y(), c->y() - b->height() - 10);
    EXPECT_EQ(a->y(), b->y() - a->height() - 10);
    EXPECT_GT(b->height(), c->height()) << "a notice is as high as its content";

    EXPECT_EQ(a->objectName(), QStringLiteral("avisoErro"));
    EXPECT_EQ(b->objectName(), QStringLiteral("aviso"));
    EXPECT_EQ(c->objectName(), QStringLiteral("aviso"));
    EXPECT_EQ(a->rotulo->text(), QStringLiteral("⚠️  Primeiro"));
    EXPECT_TRUE(b->rotulo->text().startsWith(QStringLiteral("✅  Segundo")));
    EXPECT_EQ(c->rotulo->text(), QStringLiteral("🌐  Terceiro"));
    EXPECT_LE(a->rotulo->width(), 360);

    // Closing has two steps: the notice leaves the list and the stack at once, while the object
    // itself is deleted later by the event loop. The second call falls between the two, when the
    // object still exists.
    a->fechar();
    a->fechar();  // a second close does nothing
    ASSERT_EQ(avisos(), (std::vector<ui::Aviso*>{b, c}));
    // The closed notice was the top one, so the two below it keep their places.
    EXPECT_EQ(c->y(), h - 48 - c->height() - 10);
    EXPECT_EQ(b->y(), c->y() - b->height() - 10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.isNull(); }, 2000));

    // The newest closing lets the older one come down.
    c->fechar();
    // No event loop runs between the close and this check, so the restacking has to happen inside
    // `fechar()`.
    EXPECT_EQ(b->y(), h - 48 - b->height() - 10);

    // Empty text: never shown, never listed.
    QPointer<ui::Aviso> vazio = new ui::Aviso(janela_.get(), QString());
    EXPECT_FALSE(vazio->isVisible());
    EXPECT_EQ(avisos(), (std::vector<ui::Aviso*>{b}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vazio.isNull(); }, 2000));
}

TEST_F(Online, AvisoFechaSozinhoEBotaoRodaEFecha) {
    // The last argument is the time on screen in seconds, here 0.2. Waiting for the pointer to
    // become null checks that the notice is deleted and not merely hidden.
    QPointer<ui::Aviso> curto = new ui::Aviso(janela_.get(), QStringLiteral("Some logo"), QStringLiteral("info"), {}, 0.2);
    // Built as a temporary, so it is gone again at the end of this statement and does not stay in
    // the corner for the checks below.
    EXPECT_EQ(ui::Aviso(janela_.get(), QStringLiteral("padrão")).temporizador.interval(), 5000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return curto.isNull(); }, 3000));

    int rodou = 0;
    QPointer<ui::Aviso> a = new ui::Aviso(janela_.get(), QStringLiteral("<b>Ana</b> & cia"), QStringLiteral("info"),
                                          {{QStringLiteral("Não"), {}, false},
                                           {QStringLiteral("Sim & já"), [&] { ++rodou; }, true}});
    EXPECT_EQ(a->rotulo->textFormat(), Qt::PlainText);
    // Qt takes a single "&" in a button's text as the mark of a shortcut. "Sim & já" therefore has
    // to be stored as "Sim && já" to be shown as written.
    QPushButton* sim = botao_com_texto(a, QStringLiteral("Sim && já"));
    ASSERT_TRUE(sim);
    EXPECT_EQ(sim->objectName(), QStringLiteral("primario"));
    QPushButton* nao = botao_com_texto(a, QStringLiteral("Não"));
    ASSERT_TRUE(nao);
    EXPECT_NE(nao->objectName(), QStringLiteral("primario"));
    QTest::mouseClick(sim, Qt::LeftButton);
    // Checked without a wait: the action runs inside the click, and the notice is deleted
    // afterwards.
    EXPECT_EQ(rodou, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.isNull(); }, 2000));
}

TEST_F(Online, CapturaDeTresAvisosComConvite) {
    conectar();
    new ui::Aviso(janela_.get(), QStringLiteral("Sem conexão com o servidor online. Tentando reconectar…"),
                  QStringLiteral("erro"));
    new ui::Aviso(janela_.get(), QStringLiteral("Convite enviado."), QStringLiteral("ok"));
    // The nickname carries markup. The label below is checked to show it letter by letter, because
    // the text comes from another player.
    enviar_do_servico({{"t", "convite"},
                       {"de", {{"lic", 5}, {"apelido", "<b>Ana</b>"}}},
                       {"codigo", "K7Q2RB"},
                       {"sala", {{"jogo", {{"sistema", "snes"}, {"arquivo", "Contra III.zip"}, {"nome", "Contra III"}}},
                                 {"core", "snes9x"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return avisos().size() == 3; }, 10000));
    ui::Aviso* convite = avisos().back();
    EXPECT_EQ(convite->rotulo->text(), QStringLiteral("🌐  <b>Ana</b> te convidou para jogar Contra III!"));
    EXPECT_EQ(convite->rotulo->textFormat(), Qt::PlainText);
    // An invitation stays 30 s, against the 5 s of a notice created without a time of its own.
    EXPECT_EQ(convite->temporizador.interval(), 30000);
    QTest::qWait(400);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_tres_avisos_com_convite"));
}

// In the player's language: the service's notices with their names filled in (an error code
// the launcher knows in its words, any other as the code), the invitation with its buttons,
// and the report, whose reason goes to the service in Portuguese whatever the language shown.
TEST_F(Online, AvisosEDenunciaNaLinguaDoJogador) {
    // The language is global to the process. Restoring it in a destructor also covers the early
    // return of a failed ASSERT, which would otherwise leave the following tests in English or
    // Spanish.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    conectar();
    struct Caso {
        const char* lingua;
        Json mensagem;
        QString esperado;
    };
    const Json convite = {{"t", "convite"},
                          {"de", {{"lic", 5}, {"apelido", "Bia"}}},
                          {"codigo", "K7Q2RB"},
                          {"sala", {{"jogo", {{"sistema", "snes"}, {"arquivo", "c3.zip"}, {"nome", "Contra III"}}}, {"core", "snes9x"}}}};
    // "Gil {quem}" has the form of a placeholder inside the value itself: it must come out
    // unchanged, so a name that was filled in is not treated as a template again. `codigo_novo` is
    // a code without words of its own, and `vencedor` 0 reads as a draw.
    const std::vector<Caso> casos = {
        {"en", {{"t", "pedido_amizade"}, {"de", {{"apelido", "Gil {quem}"}}}},
         QStringLiteral("🌐  Gil {quem} wants to be your friend. See the Friends tab.")},
        {"en", {{"t", "erro"}, {"codigo", "sala_cheia"}}, QStringLiteral("⚠️  The room is full.")},
        {"en", {{"t", "erro"}, {"codigo", "codigo_novo"}}, QStringLiteral("⚠️  Error: codigo_novo")},
        {"es", {{"t", "partida_decidida"}, {"status", "confirmada"}, {"vencedor", 0}}, QStringLiteral("✅  Resultado confirmado: empate.")},
        {"es", convite, QStringLiteral("🌐  ¡Bia lo invitó a jugar Contra III!")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.mensagem.dump());
        i18n::set_language(c.lingua);
        // Each case starts with an empty corner. Otherwise the wait below would end at once on the
        // notice of the case before.
        for (const auto& a : ui::Aviso::abertos())
            if (a) delete a.data();
        enviar_do_servico(c.mensagem);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !avisos().empty(); }, 10000));
        EXPECT_EQ(avisos().back()->rotulo->text(), c.esperado);
    }
    // Still the invitation of the last case, so the two buttons are looked up by their Spanish
    // words.
    ASSERT_FALSE(avisos().empty());
    EXPECT_TRUE(botao_com_texto(avisos().back(), QStringLiteral("Rechazar")));
    EXPECT_TRUE(botao_com_texto(avisos().back(), QStringLiteral("Entrar en la sala")));

    i18n::set_language("en");
    QPointer<ui::DialogoDenuncia> d = new ui::DialogoDenuncia(janela_.get(), ctl_, Json{{"lic", 42}, {"apelido", "Bia"}});
    d->abrir();
    EXPECT_EQ(d->motivo->itemText(2), QStringLiteral("Cheating or disconnecting on purpose"));
    EXPECT_EQ(d->detalhes->placeholderText(), QStringLiteral("Details (optional)"));
    // The reason is chosen by its position. Index 2 shows an English sentence but sends the
    // Portuguese one, followed by ": " and the details exactly as the player typed them.
    d->motivo->setCurrentIndex(2);
    d->detalhes->setText(QStringLiteral("left mid-match"));
    QTest::mouseClick(d->botao_enviar, Qt::LeftButton);
    const auto m = esperar_mensagem("denunciar");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Json{{"t", "denunciar"}, {"lic", 42}, {"motivo", "Trapaça ou desconectar de propósito: left mid-match"}}));
}

// A flood of notices from the service: a repeated one stays one notice with its count, the
// corner never holds more than the limit, and the page keeps answering.
TEST_F(Online, EnxurradaDeAvisosJuntaRepetidosEMostraPoucos) {
    conectar();
    // The highest number of notices seen at the same time. The watcher's callback updates it while
    // the floods run, so an overflow that is gone again by the end can still be caught.
    std::size_t mais_abertos = 0;
    teste::VigiaFluxo vigia([&] { mais_abertos = std::max(mais_abertos, avisos().size()); });
    const auto rajada = [&](const Json& modelo, int quantas) {
        // Counting the earlier `rajada_fim` events keeps the second flood from being satisfied by
        // the end of the first.
        const std::size_t antes = srv_->eventos("rajada_fim").size();
        // 300 messages at 200 a second take about 1.5 s. The waits that follow keep the event loop
        // running, so the page handles notices while more of them arrive.
        ASSERT_TRUE(srv_->comando({{"cmd", "rajada"}, {"modelos", {modelo}}, {"quantas", quantas}, {"por_segundo", 200}}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return srv_->eventos("rajada_fim").size() > antes; }, 60000));
        // A marker after the flood: once the controller took it, it took every notice before.
        const Json marca = Json::array({{{"id", "fim-" + std::to_string(antes)}}});
        enviar_do_servico({{"t", "salas"}, {"lista", marca}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->salas == marca; }, 60000));
    };

    // The same unknown code 300 times: one notice, counting.
    rajada({{"t", "erro"}, {"codigo", "codigo_estranho"}}, 300);
    ASSERT_EQ(avisos().size(), 1u);
    EXPECT_TRUE(avisos()[0]->rotulo->text().startsWith(QStringLiteral("⚠️  Erro: codigo_estranho  (")));
    // The exact count is left open. It has to be above 1, which proves that repeats were joined,
    // and it cannot pass the 300 that were sent.
    EXPECT_GT(avisos()[0]->repeticoes(), 1);
    EXPECT_LE(avisos()[0]->repeticoes(), 300);
    EXPECT_EQ(mais_abertos, 1u);

    // 300 different ones: never more than the limit on screen, the newest last.
    rajada({{"t", "erro"}, {"codigo", "outro_{i}"}}, 300);
    EXPECT_LE(mais_abertos, static_cast<std::size_t>(ui::Aviso::MAX_NA_TELA));
    ASSERT_FALSE(avisos().empty());
    EXPECT_TRUE(avisos().back()->rotulo->text().startsWith(QStringLiteral("⚠️  Erro: outro_")));
    // Generous bounds: the precise goals are the benchmark's (bench/online_fluxo_ui_bench).
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(2000.0));
    EXPECT_LT(vigia.crescimento_mib(), teste::limite_de_crescimento_mib(512.0));
}

// One policy for the corner's cap: ordinary notices give way, essential ones (an invitation,
// a match's result) are never closed nor dropped by it, and never wait behind others.
// Ordinary notices past the cap leave an invitation with its buttons and its 30 s; on a corner
// full of essential notices the oldest invitation steps back into a line and comes back, with
// its buttons and its whole time, as soon as a place frees; news shows at once in any case,
// while an ordinary notice gives way at once.
TEST_F(Online, AvisosEssenciaisNaoSaemPeloLimite) {
    const auto n = static_cast<std::size_t>(ui::Aviso::MAX_NA_TELA);
    const QString texto_convite = QStringLiteral("Ana te convidou para jogar Contra!");
    int entrou = 0;
    // Each action is a text, what to run, and whether the button is the primary one. An empty
    // function, as in "Recusar", leaves only the closing of the notice.
    const std::vector<ui::Aviso::Acao> acoes = {{QStringLiteral("Recusar"), {}, false},
                                                {QStringLiteral("Entrar na sala"), [&] { ++entrou; }, true}};
    QPointer<ui::Aviso> convite =
        ui::Aviso::mostrar_essencial(janela_.get(), texto_convite, QStringLiteral("info"), acoes, 30);
    ASSERT_TRUE(convite);
    // One invitation and six ordinary notices are more than the cap allows. The ordinary ones have
    // to make room among themselves, and the invitation stays first in the list as the oldest.
    for (int i = 0; i < 6; ++i) new ui::Aviso(janela_.get(), QStringLiteral("Aviso comum %1").arg(i));
    EXPECT_EQ(avisos().size(), n);
    ASSERT_FALSE(convite.isNull());
    EXPECT_TRUE(convite->isVisible());
    EXPECT_EQ(avisos().front(), convite.data());
    // The 30 s go on counting undisturbed: the notices that came and went around the invitation
    // did not shorten its time.
    EXPECT_GT(convite->temporizador.remainingTime(), 25000);
    QPushButton* entrar = botao_com_texto(convite, QStringLiteral("Entrar na sala"));
    ASSERT_TRUE(entrar);
    EXPECT_TRUE(entrar->isVisible());

    // Essential notices take the ordinary ones' places; past the cap the invitation steps back
    // and the news shows, above the cap once only news is left to give way.
    std::vector<QPointer<ui::Aviso>> resultados;
    // With a cap of 4, the corner starts as the invitation and three ordinary notices. Results 1
    // to 3 take the ordinary places, result 4 sends the invitation to the line, and result 5 finds
    // only results and is shown as a fifth notice.
    for (int i = 1; i <= 5; ++i)
        resultados.push_back(ui::Aviso::mostrar_essencial(janela_.get(), QStringLiteral("Resultado %1").arg(i),
                                                          QStringLiteral("ok"), {}, 5));
    for (std::size_t i = 0; i < resultados.size(); ++i) {
        ASSERT_TRUE(resultados[i]) << i;
        EXPECT_TRUE(resultados[i]->isVisible()) << i;
    }
    // Both outcomes are accepted, a deleted notice or a hidden one. That is why the invitation is
    // searched for by its text further down and not through this pointer.
    EXPECT_TRUE(convite.isNull() || !convite->isVisible());
    EXPECT_FALSE(existe_aviso(texto_convite));
    EXPECT_EQ(ui::Aviso::esperando(), 1u);
    ASSERT_EQ(avisos().size(), n + 1);
    for (ui::Aviso* a : avisos()) EXPECT_EQ(a->classe(), ui::Aviso::Classe::Essencial);

    // An ordinary notice finds no place: it gives way at once.
    QPointer<ui::Aviso> comum = new ui::Aviso(janela_.get(), QStringLiteral("Convite enviado."), QStringLiteral("ok"));
    EXPECT_FALSE(comum->isVisible());
    EXPECT_EQ(avisos().size(), n + 1);

    // Places free as the results' time ends: the invitation comes back with its buttons and
    // its whole time, and still works.
    ui::Aviso* de_volta = nullptr;
    // The results last 5 s each, so a limit of 8 s leaves room for them to end and for the
    // invitation to return.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (ui::Aviso* a : avisos())
                if (a->rotulo->text().contains(texto_convite)) de_volta = a;
            return de_volta != nullptr;
        },
        8000));
    EXPECT_EQ(ui::Aviso::esperando(), 0u);
    // About 5 s have passed since the invitation stepped back. A timer that had simply gone on
    // would now show less than 25 s, so a larger value means that its time started afresh.
    EXPECT_GT(de_volta->temporizador.remainingTime(), 25000);
    entrar = botao_com_texto(de_volta, QStringLiteral("Entrar na sala"));
    ASSERT_TRUE(entrar);
    QTest::mouseClick(entrar, Qt::LeftButton);
    // The button of the returned notice runs the same function that was handed over with the first
    // one.
    EXPECT_EQ(entrou, 1);
}

// The same against the service, at full speed: an invitation shown before a flood of ordinary
// notices with changing codes keeps its place, and an invitation and a match's result that
// come behind more waiting notices than the hand-off queue keeps are still shown.
TEST_F(Online, EnxurradaNaoDescartaConviteNemResultado) {
    conectar();
    const Json sala = {{"jogo", {{"sistema", "snes"}, {"arquivo", "Contra III.zip"}, {"nome", "Contra III"}}},
                       {"core", "snes9x"}};
    enviar_do_servico({{"t", "convite"}, {"de", {{"lic", 5}, {"apelido", "Ana"}}}, {"codigo", "AAAAAA"}, {"sala", sala}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return existe_aviso(QStringLiteral("Ana te convidou")); }, 10000));
    // Guarded, so that after the flood the test can tell a notice that was deleted from one that
    // is still open.
    QPointer<ui::Aviso> primeiro = avisos().back();

    std::size_t mais_abertos = 0;
    teste::VigiaFluxo vigia([&] { mais_abertos = std::max(mais_abertos, avisos().size()); });
    // The invitation and the result go last, behind 100 errors with changing codes: 102 messages,
    // one for each model. No rate is given for this flood.
    Json modelos = Json::array();
    for (int i = 0; i < 100; ++i) modelos.push_back({{"t", "erro"}, {"codigo", "outro_{i}"}});
    modelos.push_back({{"t", "convite"}, {"de", {{"lic", 6}, {"apelido", "Bia"}}}, {"codigo", "BBBBBB"}, {"sala", sala}});
    modelos.push_back({{"t", "partida_decidida"}, {"partida", 4}, {"status", "confirmada"}, {"vencedor", 0}});
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"}, {"modelos", modelos}, {"quantas", modelos.size()}}));
    // The window's thread is held while it all arrives, so every notice waits in the queue.
    ASSERT_TRUE(srv_->esperar_evento("rajada_fim", std::chrono::seconds(30)));
    // A plain sleep and not `QTest::qWait`, which would run the event loop and let the notices be
    // shown one by one, emptying the queue this test wants to fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The result is the last message of the flood, so everything sent before it has reached the
    // launcher once its notice is on screen.
    ASSERT_TRUE(QTest::qWaitFor([&] { return existe_aviso(QStringLiteral("Resultado confirmado: empate.")); }, 10000));
    EXPECT_TRUE(existe_aviso(QStringLiteral("Bia te convidou")));
    ASSERT_FALSE(primeiro.isNull()) << "the invitation was closed by the notices after it";
    EXPECT_TRUE(primeiro->isVisible());
    EXPECT_GT(primeiro->temporizador.remainingTime(), 20000);
    EXPECT_LE(mais_abertos, static_cast<std::size_t>(ui::Aviso::MAX_NA_TELA));
}

// Eight invitations, then a match's result and a kick, sent together by the service: each
// shows within 5 s of coming (the invitations the newer ones pushed off the corner wait in
// line), and an invitation answered lets the oldest one waiting come back.
TEST_F(Online, ResultadoEExpulsaoDepoisDeOitoConvitesEmCincoSegundos) {
    conectar();
    // The player has to be in a room first, because the message at the end takes them out of it.
    // Their own entry `EU` is in the list because a room that does not name the player is not
    // held.
    const Json sala = {{"id", 3},
                       {"codigo", "ABCDEF"},
                       {"dono", {{"lic", 11}}},
                       {"lista_jogadores", Json::array({EU, {{"lic", 11}, {"apelido", "Bia"}}})},
                       {"chat", Json::array()}};
    enviar_do_servico({{"t", "sala"}, {"sala", sala}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->sala.has_value(); }, 10000));

    const Json jogo = {{"jogo", {{"sistema", "snes"}, {"arquivo", "Contra III.zip"}, {"nome", "Contra III"}}},
                       {"core", "snes9x"}};
    Json mensagens = Json::array();
    // Runs from Amigo0 to Amigo7, with `lic` 20 to 27 and codes AAAAA0 to AAAAA7. The different
    // names keep the invitations from counting as repeats of one notice.
    for (int i = 0; i < 8; ++i)
        mensagens.push_back({{"t", "convite"},
                             {"de", {{"lic", 20 + i}, {"apelido", "Amigo" + std::to_string(i)}}},
                             {"codigo", "AAAAA" + std::to_string(i)},
                             {"sala", jogo}});
    mensagens.push_back({{"t", "partida_decidida"}, {"partida", 4}, {"status", "confirmada"}, {"vencedor", 0}});
    // A null room means that the player is no longer in one, and `motivo` decides the sentence
    // that the notice shows.
    mensagens.push_back({{"t", "sala"}, {"sala", nullptr}, {"motivo", "expulso"}});
    QElapsedTimer desde;
    // Started before the command is sent, so the time printed on failure also covers the way
    // through the service.
    desde.start();
    ASSERT_TRUE(srv_->comando({{"cmd", "enviar_juntos"}, {"jsons", mensagens}}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return existe_aviso(QStringLiteral("Resultado confirmado: empate.")) &&
                   existe_aviso(QStringLiteral("Você foi tirado da sala.")) && existe_aviso(QStringLiteral("Amigo7"));
        },
        5000))
        << desde.elapsed() << " ms";
    EXPECT_FALSE(ctl_->sala);
    // The oldest invitations wait for a place; none was dropped.
    EXPECT_EQ(avisos().size(), static_cast<std::size_t>(ui::Aviso::MAX_NA_TELA));
    // Eight invitations, the result and the kick make 10 notices. Six of them wait and 10 - 6 = 4
    // are on screen, which is the cap. The two pieces of news are among those shown, so the
    // waiting ones are all invitations.
    EXPECT_EQ(ui::Aviso::esperando(), 6u);

    // Answering one lets the oldest one waiting come back, with its buttons.
    ui::Aviso* novo = nullptr;
    for (ui::Aviso* a : avisos())
        if (a->rotulo->text().contains(QStringLiteral("Amigo7"))) novo = a;
    ASSERT_TRUE(novo);
    QPushButton* recusar = botao_com_texto(novo, QStringLiteral("Recusar"));
    ASSERT_TRUE(recusar);
    QTest::mouseClick(recusar, Qt::LeftButton);
    // Checked right after the click, without a wait: the freed place is filled while the answered
    // notice closes. Amigo0 comes first because it has waited longest, and the line goes from 6 to
    // 5.
    EXPECT_TRUE(existe_aviso(QStringLiteral("Amigo0")));
    EXPECT_EQ(ui::Aviso::esperando(), 5u);
}

// A name of 10,000 characters is elided at the card's edge, and the sentence around it stays:
// a friend request still says what it is about, and so does a notice built around a name.
TEST_F(Online, NomeDeDezMilCaracteresElididoNaBordaDoAviso) {
    conectar();
    // One word without a space, so the label has no place to wrap it. The name can fit only if it
    // is shortened.
    const std::string longo(10000, 'W');
    enviar_do_servico({{"t", "pedido_amizade"}, {"de", {{"lic", 5}, {"apelido", longo}}}});
    // Waits for words that come after the name. They can be found only if the name was shortened
    // by itself, not the sentence as a whole.
    ASSERT_TRUE(QTest::qWaitFor([&] { return existe_aviso(QStringLiteral("quer ser seu amigo")); }, 10000));
    // Here the name is already part of the finished text when the notice gets it, so the
    // shortening cannot depend on receiving the name separately.
    new ui::Aviso(janela_.get(), QStringLiteral("Baixando %1… O jogo não vai abrir agora.").arg(QString::fromStdString(longo)));
    ASSERT_EQ(avisos().size(), 2u);
    const QStringList frases{QStringLiteral("quer ser seu amigo. Veja na aba Amigos."),
                             QStringLiteral("O jogo não vai abrir agora.")};
    for (std::size_t i = 0; i < 2; ++i) {
        ui::Aviso* a = avisos()[i];
        QTest::qWait(20);
        const QString texto = a->rotulo->text();
        EXPECT_TRUE(texto.contains(QStringLiteral("W…"))) << texto.left(80).toStdString();
        EXPECT_TRUE(texto.contains(frases[static_cast<qsizetype>(i)])) << texto.right(80).toStdString();
        // Every run of the text fits the label's width: nothing is cut at the card's edge.
        const QFontMetrics fm = a->rotulo->fontMetrics();
        // Lines break at spaces, so the longest unbroken run decides whether something is cut. The
        // shortened name is one such run and is measured like the others.
        for (const QString& palavra : texto.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            EXPECT_LE(fm.horizontalAdvance(palavra), a->rotulo->contentsRect().width()) << palavra.left(20).toStdString();
        EXPECT_LE(a->geometry().right(), janela_->width());
    }
}

// ---------------------------------------------------------------- wiring

TEST_F(Online, LigacaoNotificaContaEVeASala) {
    // Emitted by hand, which tests the wiring alone without a connection. The second signal has an
    // empty text and must leave the count at one.
    emit ctl_->notificar(QStringLiteral("ok"), QStringLiteral("Convite enviado."));
    emit ctl_->notificar(QStringLiteral("erro"), QString());
    ASSERT_EQ(avisos().size(), 1u);
    EXPECT_EQ(avisos()[0]->rotulo->text(), QStringLiteral("✅  Convite enviado."));
    EXPECT_EQ(avisos()[0]->temporizador.interval(), 5000);

    // vendo_sala: exactly while `online` is current and the page shows the room.
    struct Caso {
        const char* secao;
        bool sala;
        bool vendo;
    };
    // The four combinations of page and flag, of which only `online` with the room shown is true.
    // The flag changes without a signal, so `vendo_sala()` has to ask the page each time and
    // cannot keep an older answer.
    for (const Caso& c : {Caso{"inicio", true, false}, Caso{"online", false, false}, Caso{"online", true, true},
                          Caso{"inicio", false, false}}) {
        janela_->mostrar(QString::fromLatin1(c.secao));
        pagina_->sala = c.sala;
        EXPECT_EQ(ctl_->vendo_sala(), c.vendo) << c.secao << " " << c.sala;
    }

    // The unread count from the service's lines sets the sidebar counter.
    janela_->mostrar(QStringLiteral("inicio"));
    conectar();
    QLabel* contador = janela_->contadores.at(QStringLiteral("online"));
    const Json sala = {{"id", 3},
                       {"codigo", "ABCDEF"},
                       {"dono", {{"lic", 10}}},
                       {"lista_jogadores", Json::array({EU, {{"lic", 11}, {"apelido", "Bia"}}})},
                       {"chat", Json::array()}};
    enviar_do_servico({{"t", "sala"}, {"sala", sala}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->sala.has_value(); }, 10000));
    // Written by member 11 while the start page is current. The line is therefore neither the
    // player's own nor in view, and it counts as unread.
    enviar_do_servico({{"t", "chat"}, {"sala", 3}, {"id", 1}, {"de", 11}, {"apelido", "Bia"}, {"texto", "oi"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return contador->isVisible() && contador->text() == u"1"; }, 10000));
    janela_->mostrar(QStringLiteral("online"));
    pagina_->sala = true;
    // The counter is checked right after this call, so clearing the number and hiding the label
    // both happen inside it.
    ctl_->marcar_lido();
    EXPECT_EQ(ctl_->nao_lidas, 0);
    EXPECT_FALSE(contador->isVisible());
}

// The first invitation leaves out the friend's nickname and the game's name, so the text falls
// back to "Um amigo" and to the file name. The second also has no game at all and shows "?".
TEST_F(Online, ConviteAceitoEntraNaSalaEMostraAAba) {
    conectar();
    enviar_do_servico({{"t", "convite"},
                       {"de", {{"lic", 5}}},
                       {"codigo", "k7q2rb"},
                       {"sala", {{"jogo", {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}}}, {"core", "fceumm"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return avisos().size() == 1; }, 10000));
    ui::Aviso* convite = avisos()[0];
    EXPECT_EQ(convite->rotulo->text(), QStringLiteral("🌐  Um amigo te convidou para jogar Contra (USA).nes!"));
    QPushButton* entrar = botao_com_texto(convite, QStringLiteral("Entrar na sala"));
    ASSERT_TRUE(entrar);
    EXPECT_EQ(entrar->objectName(), QStringLiteral("primario"));
    ASSERT_TRUE(botao_com_texto(convite, QStringLiteral("Recusar")));
    QTest::mouseClick(entrar, Qt::LeftButton);
    const auto m = esperar_mensagem("entrar_sala");
    ASSERT_TRUE(m);
    // The code was sent in small letters and goes back in capitals. `convite` marks that the
    // player was invited, and `versao` is taken for the core named in the invitation, `fceumm`.
    EXPECT_EQ(*m, (Json{{"t", "entrar_sala"}, {"codigo", "K7Q2RB"}, {"convite", true},
                        {"versao", online::versao("fceumm")}}));
    EXPECT_EQ(janela_->secao_atual(), QStringLiteral("online"));
    EXPECT_EQ(pagina_->abas, QStringList{QStringLiteral("salas")});
    EXPECT_TRUE(avisos().empty());

    // Declined: nothing sent, the notice goes.
    enviar_do_servico({{"t", "convite"}, {"de", {{"apelido", "Bia"}}}, {"codigo", "ZZZZZZ"}, {"sala", Json::object()}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return avisos().size() == 1; }, 10000));
    EXPECT_EQ(avisos()[0]->rotulo->text(), QStringLiteral("🌐  Bia te convidou para jogar ?!"));
    QTest::mouseClick(botao_com_texto(avisos()[0], QStringLiteral("Recusar")), Qt::LeftButton);
    EXPECT_TRUE(avisos().empty());
    // With the marker logged, the single `entrar_sala` counted below is the one from the accepted
    // invitation. Declining added none.
    sincronizar();
    EXPECT_EQ(recebidas("entrar_sala").size(), 1u);
}

// There is no `conectar()` here, so the message cannot go out. The player is told so in a notice
// and is still taken to the rooms tab of the online page.
TEST_F(Online, ConviteAceitoSemConexaoAvisaEMostraAPagina) {
    nlohmann::ordered_json convite = {{"t", "convite"},
                                      {"de", {{"apelido", "Ana"}}},
                                      {"codigo", "K7Q2RB"},
                                      {"sala", {{"jogo", {{"nome", "Contra"}}}, {"core", "fceumm"}}}};
    emit ctl_->convite(convite);
    ASSERT_EQ(avisos().size(), 1u);
    QTest::mouseClick(botao_com_texto(avisos()[0], QStringLiteral("Entrar na sala")), Qt::LeftButton);
    EXPECT_TRUE(existe_aviso(QStringLiteral("Sem conexão com o servidor online. Tentando reconectar…")));
    EXPECT_EQ(janela_->secao_atual(), QStringLiteral("online"));
    EXPECT_EQ(pagina_->abas, QStringList{QStringLiteral("salas")});
}

TEST_F(Online, ResultadoAbreAVotacaoEmQualquerPagina) {
    janela_->mostrar(QStringLiteral("inicio"));
    const Json partida = {{"id", 77}, {"papel", "host"}, {"jogadores", Json::array({EU, {{"lic", 11}, {"apelido", "Bia"}}})},
                          {"sala", 3}, {"jogo", "Contra III"}};
    emit ctl_->resultado(partida);
    // Finds the dialog through the window, because the wiring creates it and gives no pointer
    // back. The cast also yields null when another kind of overlay is open, or none.
    auto* d = qobject_cast<ui::DialogoResultado*>(ui::aberta(janela_.get()));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->botoes_jogadores.size(), 2u);
}

// ---------------------------------------------------------------- join by code

TEST_F(Online, CodigoDeSeisLetras) {
    conectar();
    QPointer<ui::DialogoCodigo> d = new ui::DialogoCodigo(janela_.get(), ctl_);
    d->abrir();
    EXPECT_EQ(d->cartao->width(), 420);
    QTest::keyClicks(d->campo, QStringLiteral("ABCDEFGH"));
    EXPECT_EQ(d->campo->text(), QStringLiteral("ABCDEF")) << "at most 6 characters of code";
    d->campo->clear();
    EXPECT_EQ(d->campo->placeholderText(), QStringLiteral("EX.: K7Q2RB"));
    EXPECT_EQ(d->campo->objectName(), QStringLiteral("codigoSala"));
    // The field takes the focus a moment after the dialog is built.
    ASSERT_TRUE(QTest::qWaitFor([&] { return janela_->focusWidget() == d->campo; }, 2000));

    // Five letters are one short of a code. Both ways of confirming are tried, and after the
    // marker the log must hold no request to join.
    QTest::keyClicks(d->campo, QStringLiteral("k7q2r"));
    QTest::keyClick(d->campo, Qt::Key_Return);
    QTest::mouseClick(d->botao_entrar, Qt::LeftButton);
    sincronizar();
    EXPECT_TRUE(recebidas("entrar_sala").empty());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());

    // Seven characters with the leading space, and yet all six of the code arrive. The field's
    // limit therefore cannot be a plain maximum length of 6, which would have cut off the last
    // letter.
    d->campo->setText(QStringLiteral(" k7q2rb"));
    QTest::mouseClick(d->botao_entrar, Qt::LeftButton);
    const auto m = esperar_mensagem("entrar_sala");
    ASSERT_TRUE(m);
    // Joining by a typed code carries neither `convite` nor `versao`, unlike the message of an
    // accepted invitation.
    EXPECT_EQ(*m, (Json{{"t", "entrar_sala"}, {"codigo", "K7Q2RB"}}));
    EXPECT_EQ(janela_->secao_atual(), QStringLiteral("online"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
}

TEST_F(Online, CodigoSemConexaoAvisaEFica) {
    QPointer<ui::DialogoCodigo> d = new ui::DialogoCodigo(janela_.get(), ctl_);
    d->abrir();
    d->campo->setText(QStringLiteral("K7Q2RB"));
    QTest::keyClick(d->campo, Qt::Key_Return);
    EXPECT_TRUE(existe_aviso(QStringLiteral("Sem conexão com o servidor online. Tentando reconectar…")));
    // Gives a closing dialog time to disappear, so finding it still visible means that it was
    // never closed. The typed code stays available for another try, and the page does not change.
    QTest::qWait(400);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(janela_->secao_atual(), QStringLiteral("inicio"));
}

// ---------------------------------------------------------------- report

TEST_F(Online, DenunciaComESemDetalhes) {
    conectar();
    const Json membro = {{"lic", 42}, {"apelido", "A&B <i>x</i>"}};
    struct Caso {
        int motivo;
        QString detalhes;
        std::string esperado;
    };
    // Details made only of spaces count as none: the reason goes out alone, without the ": ".
    // Otherwise they are trimmed and joined, so "  saiu no meio  " ends as ": saiu no meio".
    const std::vector<Caso> casos = {
        {0, QStringLiteral("   "), "Ofensa ou xingamento no chat"},
        {2, QStringLiteral("  saiu no meio  "), "Trapaça ou desconectar de propósito: saiu no meio"},
        {4, QString(), "Outro"},
    };
    for (const Caso& c : casos) {
        QPointer<ui::DialogoDenuncia> d = new ui::DialogoDenuncia(janela_.get(), ctl_, membro);
        d->abrir();
        EXPECT_EQ(d->cartao->width(), 460);
        ASSERT_EQ(d->motivo->count(), 5);
        EXPECT_EQ(d->motivo->itemText(3), QStringLiteral("Marcou resultado falso"));
        EXPECT_EQ(d->detalhes->maxLength(), 200);
        EXPECT_EQ(d->detalhes->placeholderText(), QStringLiteral("Detalhes (opcional)"));
        d->motivo->setCurrentIndex(c.motivo);
        d->detalhes->setText(c.detalhes);
        QTest::mouseClick(d->botao_enviar, Qt::LeftButton);
        const auto m = esperar_mensagem("denunciar");
        ASSERT_TRUE(m);
        EXPECT_EQ(*m, (Json{{"t", "denunciar"}, {"lic", 42}, {"motivo", c.esperado}}));
        // Waits for this dialog to be deleted before the next case opens its own over the same
        // window.
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
    }
    // The title is the nickname as plain text.
    auto* d = new ui::DialogoDenuncia(janela_.get(), ctl_, membro);
    bool achou = false;
    // The label must hold the nickname unchanged and also be plain text. The right letters in a
    // rich-text label would not be enough, since the markup would then be drawn.
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text() == u"A&B <i>x</i>") achou = l->textFormat() == Qt::PlainText;
    EXPECT_TRUE(achou);
    // This dialog was never opened, so nothing closes and deletes it during the test.
    delete d;
}

// ---------------------------------------------------------------- result vote

class Votacao : public Online {
protected:
    // The player stands between two others, so the tests can tell "in the order of the match" from
    // "the player first". The third member has no nickname and the avatar `dragao`, and is shown
    // as "?" with the 🎮 glyph.
    Json partida() const {
        return {{"id", 77},
                {"papel", "client"},
                {"jogadores", Json::array({{{"lic", 11}, {"apelido", "A&B"}, {"avatar", "fogo"}},
                                           EU,
                                           {{"lic", 12}, {"apelido", ""}, {"avatar", "dragao"}}})},
                {"sala", 3},
                {"jogo", "Super Bomberman"}};
    }
};

TEST_F(Votacao, BotoesNaOrdemDaPartida) {
    conectar();
    QPointer<ui::DialogoResultado> d = new ui::DialogoResultado(janela_.get(), ctl_, partida());
    d->abrir();
    EXPECT_EQ(d->cartao->width(), 480);
    ASSERT_EQ(d->botoes_jogadores.size(), 3u);
    EXPECT_EQ(d->botoes_jogadores[0]->text(), QStringLiteral("🔥  A&&B ganhou"));
    EXPECT_EQ(d->botoes_jogadores[1]->text(), QStringLiteral("🥷  Eu ganhei"));
    EXPECT_EQ(d->botoes_jogadores[2]->text(), QStringLiteral("🎮  ? ganhou"));
    EXPECT_EQ(d->botoes_jogadores[1]->objectName(), QStringLiteral("primario"));
    EXPECT_NE(d->botoes_jogadores[0]->objectName(), QStringLiteral("primario"));
    // The main button is the player's own, found by who they are and not by position: here it is
    // the second one.
    EXPECT_EQ(d->botao_principal(), d->botoes_jogadores[1]);
    EXPECT_EQ(d->botao_empate->text(), QStringLiteral("Empate"));
    EXPECT_FALSE(d->botao_empate->icon().isNull());
    EXPECT_EQ(d->botao_pular->text(), QStringLiteral("Não sei / pular"));
    bool titulo = false;
    for (QLabel* l : d->findChildren<QLabel*>()) titulo = titulo || l->text() == u"Super Bomberman";
    EXPECT_TRUE(titulo);
    // "A&B" shows as such: the doubled mark is not a shortcut.
    EXPECT_TRUE(d->botoes_jogadores[0]->shortcut().isEmpty());
    QTest::qWait(400);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_votacao"));

    // Within 0.6 s a click is ignored.
    agora_ += 0.5;
    QTest::mouseClick(d->botoes_jogadores[0], Qt::LeftButton);
    sincronizar();
    EXPECT_TRUE(recebidas("resultado").empty());
    ASSERT_TRUE(d);

    agora_ += 0.2;
    QTest::mouseClick(d->botoes_jogadores[0], Qt::LeftButton);
    const auto m = esperar_mensagem("resultado");
    ASSERT_TRUE(m);
    // `vencedor` is the winner's `lic`, not the button's place in the list. The first button
    // therefore sends 11.
    EXPECT_EQ(*m, (Json{{"t", "resultado"}, {"partida", 77}, {"vencedor", 11}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
}

TEST_F(Votacao, EmpatePularETitulo) {
    conectar();
    Json sem_jogo = partida();
    sem_jogo.erase("jogo");
    QPointer<ui::DialogoResultado> d = new ui::DialogoResultado(janela_.get(), ctl_, sem_jogo);
    d->abrir();
    bool titulo = false;
    for (QLabel* l : d->findChildren<QLabel*>()) titulo = titulo || l->text() == u"Quem ganhou?";
    EXPECT_TRUE(titulo);
    // Past the 0.6 s in which a click is ignored. The second dialog below needs its own step for
    // the same reason, because its guard starts at its own opening.
    agora_ += 1.0;
    QTest::mouseClick(d->botao_empate, Qt::LeftButton);
    const auto m = esperar_mensagem("resultado");
    ASSERT_TRUE(m);
    // A draw is sent as winner 0, where a player's `lic` would otherwise stand.
    EXPECT_EQ(*m, (Json{{"t", "resultado"}, {"partida", 77}, {"vencedor", 0}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));

    QPointer<ui::DialogoResultado> e = new ui::DialogoResultado(janela_.get(), ctl_, partida());
    e->abrir();
    agora_ += 1.0;
    QTest::mouseClick(e->botao_pular, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.isNull(); }, 3000));
    sincronizar();
    // The one message is the draw from the first dialog. Skipping closes the second dialog without
    // sending a vote.
    EXPECT_EQ(recebidas("resultado").size(), 1u);
}

TEST_F(Votacao, GuardasDoControle) {
    QPointer<ui::DialogoResultado> d = new ui::DialogoResultado(janela_.get(), ctl_, partida());
    d->abrir();
    // Watches the player's own button, which is the main one. That is the button START would press
    // if the dialog let it through.
    QSignalSpy clicou(d->botoes_jogadores[1], &QPushButton::clicked);
    struct Caso {
        double depois;
        const char* botao;
        bool tomado;
    };
    // Swallowed for 1.5 s; START always; afterwards the rest gets the overlay's handling
    // (which takes only START, so "a" goes on to the navigation).
    for (const Caso& c : {Caso{0.0, "a", true}, Caso{1.49, "start", true}, Caso{1.49, "b", true},
                          Caso{1.5, "a", false}, Caso{1.6, "start", true}, Caso{3.0, "b", false}}) {
        // Set from the opening time and not added up, so the cases do not depend on each other. At
        // exactly 1.5 s the guard is over: 101.5 - 100.0 is no longer below the limit, and "a"
        // passes.
        agora_ = 100.0 + c.depois;
        EXPECT_EQ(d->ao_botao_controle(QString::fromLatin1(c.botao)), c.tomado) << c.depois << " " << c.botao;
    }
    // A click caused by the controller may be animated and arrive late, so the count is read only
    // after a pause.
    QTest::qWait(300);
    EXPECT_EQ(clicou.count(), 0) << "START never presses Eu ganhei";
}

// ---------------------------------------------------------------- profile form

TEST_F(Online, PerfilComApelidoTravado) {
    // Ten days ahead, in seconds since the epoch. A time still to come locks the nickname, while
    // the next test uses one a minute in the past and finds the field free.
    const qint64 futuro = QDateTime::currentSecsSinceEpoch() + 10 * 86400;
    Json eu = EU;
    eu["pode_trocar_apelido_em"] = futuro;
    eu["avatar"] = "robo";
    eu["uf"] = "EX";
    conectar(eu);
    ui::FormPerfil f(ctl_, QStringLiteral("Salvar perfil"));
    f.carregar();
    EXPECT_FALSE(f.campo_apelido->isEnabled());
    EXPECT_EQ(f.campo_apelido->text(), QStringLiteral("Eu"));
    EXPECT_EQ(f.campo_apelido->maxLength(), 16);
    EXPECT_EQ(f.campo_apelido->placeholderText(), QStringLiteral("Seu apelido (ex.: Tobim_KX)"));
    // Converted to local time first, because the note names a day. Near midnight the same moment
    // can fall on another date in UTC.
    const QDate dia = QDateTime::fromSecsSinceEpoch(futuro).toLocalTime().date();
    const QString data = QString::fromStdString(i18n::data_curta(dia.year(), dia.month(), dia.day()));
    EXPECT_EQ(f.nota->text(), QStringLiteral("Você poderá trocar o apelido a partir de ") + data + QStringLiteral("."));
    EXPECT_EQ(f.grupo_avatar->checkedButton()->property("avatar").toString(), QStringLiteral("robo"));
    EXPECT_EQ(f.escolha_uf->currentText(), QStringLiteral("Fora do Brasil"));
    EXPECT_EQ(f.botao_salvar->text(), QStringLiteral("Salvar perfil"));

    // The choices: twelve avatars six per row, the states from "not said" to "outside".
    ASSERT_EQ(f.grupo_avatar->buttons().size(), 12);
    EXPECT_TRUE(f.grupo_avatar->exclusive());
    auto* grade = f.findChild<QGridLayout*>();
    ASSERT_TRUE(grade);
    EXPECT_EQ(grade->columnCount(), 6);
    EXPECT_EQ(grade->rowCount(), 2);
    // 27 state codes plus the two entries around them: index 0 for not saying, 1 to 27 for the
    // codes starting at AC, and 28 for outside Brazil.
    EXPECT_EQ(f.escolha_uf->count(), 29);
    EXPECT_EQ(f.escolha_uf->itemText(0), QStringLiteral("Prefiro não dizer"));
    EXPECT_EQ(f.escolha_uf->itemText(1), QStringLiteral("AC"));
    EXPECT_EQ(f.escolha_uf->itemText(28), QStringLiteral("Fora do Brasil"));

    f.resize(560, 420);
    f.show();
    QTest::qWait(100);
    teste::salvar_captura(&f, QStringLiteral("online_perfil_apelido_travado"));

    // Setting the text from code works even on a disabled field, so the field really holds "Outro"
    // now. The message below has no `apelido` all the same, which shows that saving respects the
    // lock.
    f.campo_apelido->setText(QStringLiteral("Outro"));  // disabled: ignored
    f.grupo_avatar->button(3)->setChecked(true);
    // Chosen by the entry's data, which is the code that gets sent, so the test does not depend on
    // the position of RJ in the list.
    f.escolha_uf->setCurrentIndex(f.escolha_uf->findData(QStringLiteral("RJ")));
    QTest::mouseClick(f.botao_salvar, Qt::LeftButton);
    const auto m = esperar_mensagem("definir_perfil");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Json{{"t", "definir_perfil"}, {"avatar", "estrela"}, {"uf", "RJ"}}));
}

TEST_F(Online, PerfilApelidoLivre) {
    Json eu = EU;
    eu["pode_trocar_apelido_em"] = QDateTime::currentSecsSinceEpoch() - 60;
    eu["uf"] = "XX";
    conectar(eu);
    ui::FormPerfil f(ctl_, QStringLiteral("Salvar"));
    f.carregar();
    EXPECT_TRUE(f.campo_apelido->isEnabled());
    EXPECT_EQ(f.nota->text(),
              QStringLiteral("3 a 16 caracteres: letras, números, ponto, hífen ou _. É como os outros te veem."));
    EXPECT_EQ(f.escolha_uf->currentIndex(), 0) << "an unknown state code chooses the first entry";
    EXPECT_EQ(f.grupo_avatar->checkedButton()->property("avatar").toString(), QStringLiteral("ninja"));

    // Unchanged (after trimming): no nickname sent.
    f.campo_apelido->setText(QStringLiteral("  Eu "));
    f.salvar();
    auto m = esperar_mensagem("definir_perfil");
    ASSERT_TRUE(m);
    // The first entry of the states goes out as an empty `uf`, so saving replaces the unknown "XX"
    // that the service had sent.
    EXPECT_EQ(*m, (Json{{"t", "definir_perfil"}, {"avatar", "ninja"}, {"uf", ""}}));

    f.campo_apelido->setText(QStringLiteral(" Novo_1 "));
    f.salvar();
    // Waits for exactly the second message. The first one, without a nickname, is already in the
    // log and has the same type.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recebidas("definir_perfil").size() == 2; }, 10000));
    EXPECT_EQ(recebidas("definir_perfil").back(),
              (Json{{"t", "definir_perfil"}, {"avatar", "ninja"}, {"uf", ""}, {"apelido", "Novo_1"}}));
}

// A form whose avatar buttons are left for later makes them when it is first filled.
TEST_F(Online, PerfilComAvataresDepoisOsFazAoCarregar) {
    Json eu = EU;
    eu["avatar"] = "coroa";
    conectar(eu);
    // The last argument leaves the avatar buttons for later. `carregar()` has to create them
    // before it can check the one from the profile, here `coroa`.
    ui::FormPerfil f(ctl_, QStringLiteral("Começar a jogar"), nullptr, true);
    EXPECT_FALSE(f.avatares_montados());
    EXPECT_TRUE(f.grupo_avatar->buttons().isEmpty());
    f.carregar();
    ASSERT_EQ(f.grupo_avatar->buttons().size(), 12);
    auto* grade = f.findChild<QGridLayout*>();
    ASSERT_TRUE(grade);
    EXPECT_EQ(grade->columnCount(), 6);
    EXPECT_EQ(grade->rowCount(), 2);
    EXPECT_EQ(f.grupo_avatar->checkedButton()->property("avatar").toString(), QStringLiteral("coroa"));
}

TEST_F(Online, PerfilSemApelidoPedeUm) {
    // A profile with nothing but a number: the nickname starts empty and free to edit, and the
    // avatar falls back to `controle`.
    conectar({{"lic", 10}});
    ui::FormPerfil f(ctl_, QStringLiteral("Continuar"));
    f.carregar();
    EXPECT_TRUE(f.campo_apelido->isEnabled());
    EXPECT_EQ(f.campo_apelido->text(), QString());
    EXPECT_EQ(f.grupo_avatar->checkedButton()->property("avatar").toString(), QStringLiteral("controle"));
    f.campo_apelido->setText(QStringLiteral("   "));
    f.salvar();
    // Three spaces count as no nickname. The form explains this in its note instead of sending,
    // and the marker below proves that nothing went out.
    EXPECT_EQ(f.nota->text(), QStringLiteral("Escolha um apelido para continuar."));
    sincronizar();
    EXPECT_TRUE(recebidas("definir_perfil").empty());
}

// ---------------------------------------------------------------- create a room

class CriarSala : public Online {
protected:
    void SetUp() override {
        Online::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the store would be filled for a fixture that is not ready.
        if (HasFatalFailure()) return;
        // Some of these games are there to be left out: Super Contra appears only in a search,
        // while Tekken 2 and the n64 game must not show up at all in the lists below.
        jogos("nes", {{"Contra Force.nes", "Contra Force"}, {"Contra (USA).nes", "Contra"}, {"Super Contra.nes", "Super Contra"}});
        jogos("snes", {{"Super Bomberman I.zip", "Super Bomberman"}, {"Contra III.zip", "Contra III"}});
        jogos("fbneo", {{"kof98.zip", "King of Fighters 98"}});
        jogos("psx", {{"Tekken 3.chd", "Tekken 3"}, {"Tekken 2.chd", "Tekken 2"}});
        jogos("n64", {{"Contra 64.z64", "Contra 64"}});
        db::set_game_installed("nes", "Contra Force.nes", true, 10, "/x/Contra Force.nes");
        db::set_game_installed("snes", "Super Bomberman I.zip", true, 10, "/x/Super Bomberman I.zip");
    }
    // Replaces the whole list of a system, so all games of one system go in a single call. Calling
    // it with an empty list, as another test does through the store, removes them.
    static void jogos(const std::string& sistema, const std::vector<std::pair<std::string, std::string>>& lista) {
        std::vector<db::EntradaJogo> e;
        for (const auto& [arquivo, nome] : lista) e.push_back({arquivo, nome, 1000, false, "md5-" + arquivo});
        db::replace_games(sistema, e);
    }
    static QStringList textos(const ui::DialogoCriarSala& d) {
        QStringList r;
        for (int i = 0; i < d.lista->count(); ++i) r << d.lista->item(i)->text();
        return r;
    }
    // Builds a row as the dialog writes it: mark, name, the system's display name, and then the
    // notes in `resto`. For Tekken 3 these are "   (beta)   (precisa baixar)", in that order.
    static QString linha(const char* marca, const char* nome, const char* sistema, const char* resto = "") {
        return QString::fromUtf8(marca) + QStringLiteral("   ") + QString::fromUtf8(nome) + QStringLiteral("   ·   ") +
               ui::bonito(QString::fromLatin1(sistema)) + QString::fromUtf8(resto);
    }
    // Types a term and lets the search timer run out.
    static void buscar(ui::DialogoCriarSala& d, const QString& termo) {
        d.busca->setText(termo);
        EXPECT_TRUE(d.temporizador.isActive());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !d.temporizador.isActive(); }, 3000));
    }
};

TEST_F(CriarSala, EntradasBaseEMarcas) {
    QPointer<ui::DialogoCriarSala> d = new ui::DialogoCriarSala(janela_.get(), ctl_);
    d->abrir();
    EXPECT_EQ(d->cartao->width(), 620);
    // The two installed games come first, followed by four that have to be downloaded. These six
    // are the base list, and later tests rely on its positions, such as row 3 for Contra III.
    const QStringList base = {
        linha("▶", "Contra Force", "nes"),
        linha("▶", "Super Bomberman", "snes"),
        linha("⬇", "King of Fighters 98", "fbneo", "   (precisa baixar)"),
        linha("⬇", "Contra III", "snes", "   (precisa baixar)"),
        linha("⬇", "Contra", "nes", "   (precisa baixar)"),
        linha("⬇", "Tekken 3", "psx", "   (beta)   (precisa baixar)"),
    };
    EXPECT_EQ(textos(*d), base);
    EXPECT_EQ(d->lista->item(0)->toolTip(), Qt::convertFromPlainText(QStringLiteral("Contra Force.nes"), Qt::WhiteSpaceNormal));
    EXPECT_EQ(d->lista->currentRow(), 0);
    EXPECT_TRUE(d->botao_criar->isEnabled());
    EXPECT_EQ(d->botao_criar->text(), QStringLiteral("Criar sala"));
    EXPECT_TRUE(d->botao_criar->icon().isNull());
    EXPECT_EQ(d->info->text(), QString());
    EXPECT_GE(d->lista->minimumHeight(), 260);
    EXPECT_EQ(d->lista->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(d->lista->textElideMode(), Qt::ElideRight);
    EXPECT_TRUE(d->publica->isChecked());
    EXPECT_TRUE(d->espectadores->isChecked());
    EXPECT_EQ(d->vagas->count(), 3);
    EXPECT_EQ(d->vagas->itemText(0), QStringLiteral("2 jogadores"));
    EXPECT_EQ(d->vagas->itemText(2), QStringLiteral("4 jogadores"));

    d->lista->setCurrentRow(3);
    EXPECT_EQ(d->botao_criar->text(), QStringLiteral("Baixar e criar sala"));
    EXPECT_FALSE(d->botao_criar->icon().isNull());
    EXPECT_EQ(d->info->text(), QStringLiteral("Você ainda não tem este jogo. Ele vai ser baixado (sem abrir) e a sala é "
                                              "criada sozinha assim que o download terminar."));
    // Both conditions hold for this row, so both sentences are shown: first the one about PS1
    // being in testing, then the one about the download.
    d->lista->setCurrentRow(5);
    EXPECT_EQ(d->info->text(),
              QStringLiteral("PS1 no online está em teste: se a partida travar ou dessincronizar, fechem e iniciem de "
                             "novo. Você ainda não tem este jogo. Ele vai ser baixado (sem abrir) e a sala é criada "
                             "sozinha assim que o download terminar."));
    QTest::qWait(400);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_criar_sala"));
    // Going back to an installed game has to undo the button's text, its icon and the information
    // line. Each of them would be wrong if it kept the state of the row before.
    d->lista->setCurrentRow(1);
    EXPECT_EQ(d->botao_criar->text(), QStringLiteral("Criar sala"));
    EXPECT_TRUE(d->botao_criar->icon().isNull());
    EXPECT_EQ(d->info->text(), QString());
}

TEST_F(CriarSala, BuscaEsperaAPausaEUmaLetraSoFiltraABase) {
    ui::DialogoCriarSala d(janela_.get(), ctl_);
    EXPECT_TRUE(d.temporizador.isSingleShot());
    EXPECT_EQ(d.temporizador.interval(), 250);
    const QStringList base = textos(d);

    // Each key restarts the pause; the list changes only when it runs out.
    // (The keys come without the event loop running between them, so no pause can run out.)
    QTest::keyClick(d.busca, Qt::Key_C);
    EXPECT_TRUE(d.temporizador.isActive());
    EXPECT_EQ(textos(d), base);
    d.temporizador.stop();  // as if time had passed: the next key starts the full pause again
    QTest::keyClick(d.busca, Qt::Key_O);
    EXPECT_TRUE(d.temporizador.isActive());
    // The timer was stopped just before, so a value close to the full 250 ms shows that the key
    // started the whole pause again.
    EXPECT_GT(d.temporizador.remainingTime(), 200);
    EXPECT_EQ(textos(d), base);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !d.temporizador.isActive(); }, 3000));
    // Two letters: the catalogue's results follow the base's; a base game is listed once.
    const QStringList base_com_c = {linha("▶", "Contra Force", "nes"),
                                    linha("⬇", "Contra III", "snes", "   (precisa baixar)"),
                                    linha("⬇", "Contra", "nes", "   (precisa baixar)")};
    // "co" matches Contra Force, Contra III and Contra in the base. The catalogue finds these
    // again and adds only Super Contra, while Contra 64 is not offered although its name matches.
    EXPECT_EQ(textos(d), base_com_c + QStringList{linha("⬇", "Super Contra", "nes", "   (precisa baixar)")});

    // One letter: the base entries only.
    buscar(d, QStringLiteral("  C "));
    // The term is trimmed to a single letter, so the catalogue is not searched and Super Contra is
    // gone again.
    EXPECT_EQ(textos(d), base_com_c);

    buscar(d, QStringLiteral("tekken"));
    EXPECT_EQ(textos(d), (QStringList{linha("⬇", "Tekken 3", "psx", "   (beta)   (precisa baixar)")}));
    // The first result is selected after a search without a click, so the note about PS1 already
    // belongs to Tekken 3.
    EXPECT_TRUE(d.info->text().startsWith(QStringLiteral("PS1 no online está em teste")));

    buscar(d, QStringLiteral("zz"));
    EXPECT_EQ(d.lista->count(), 0);
    EXPECT_FALSE(d.botao_criar->isEnabled());
    EXPECT_EQ(d.info->text(), QStringLiteral("Nenhum jogo com esse nome funciona online. PS2 e consoles 3D mais novos "
                                             "ainda não entram no Jogar Online."));
}

// Only the n64 game is left in the store, and it does not count as playable online. The message is
// therefore the one for a player without such games, not the one for a search that found nothing.
TEST_F(CriarSala, SemJogosOnline) {
    db::replace_games("nes", {});
    db::replace_games("snes", {});
    db::replace_games("fbneo", {});
    db::replace_games("psx", {});
    ui::DialogoCriarSala d(janela_.get(), ctl_);
    EXPECT_EQ(d.lista->count(), 0);
    EXPECT_FALSE(d.botao_criar->isEnabled());
    EXPECT_EQ(d.info->text(), QStringLiteral("Você ainda não tem jogos que funcionam online. Escolha um recomendado ou "
                                             "procure pelo nome: ele é baixado antes."));
}

TEST_F(CriarSala, JogoDadoFicaEscolhido) {
    const auto jogo = online::achar("snes", "Contra III.zip");
    ASSERT_TRUE(jogo);
    ui::DialogoCriarSala d(janela_.get(), ctl_, jogo);
    // The given game does not go to the top: it keeps its place in the base list, row 3, and is
    // selected there.
    ASSERT_EQ(d.lista->currentRow(), 3);
    EXPECT_EQ(d.entrada(3)->first.arquivo, "Contra III.zip");
}

TEST_F(CriarSala, CriarJogoInstaladoEnviaOsCampos) {
    conectar();
    QPointer<ui::DialogoCriarSala> d = new ui::DialogoCriarSala(janela_.get(), ctl_);
    d->abrir();
    d->lista->setCurrentRow(1);
    d->publica->setChecked(false);
    // The entries start at 2 players, so index 1 means 3 places. The message carries that number
    // and not the index.
    d->vagas->setCurrentIndex(1);
    QTest::mouseClick(d->botao_criar, Qt::LeftButton);
    const auto m = esperar_mensagem("criar_sala");
    ASSERT_TRUE(m);
    const auto jogo = online::achar("snes", "Super Bomberman I.zip");
    ASSERT_TRUE(jogo);
    EXPECT_EQ(*m, (Json{{"t", "criar_sala"},
                        {"jogo", jogo->para_sala()},
                        {"core", "snes9x"},
                        {"versao", online::versao("snes9x")},
                        {"publica", false},
                        {"vagas", 3},
                        {"espectadores", true}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
}

TEST_F(CriarSala, JogoParaBaixarVaiAoDownloadECriaDepois) {
    conectar();
    // A stand-in runner that waits until the test has "installed" the game.
    const fs::path liberar = base() / "liberar";
    const fs::path runner = ui::caminho_runner();
    fs::create_directories(runner.parent_path());
    // Writes its arguments to `argv`, which shows the test that it has started, and then looks
    // every 0.05 s for the file `liberar`. The test decides in this way how long the download
    // lasts.
    script(runner, "#!/bin/sh\necho \"$@\" > '" + (base() / "argv").string() + "'\nwhile [ ! -e '" + liberar.string() +
                       "' ]; do sleep 0.05; done\nexit 0\n");

    QPointer<ui::DialogoCriarSala> d = new ui::DialogoCriarSala(janela_.get(), ctl_);
    d->abrir();
    d->lista->setCurrentRow(3);  // Contra III, to download
    d->espectadores->setChecked(false);
    QTest::mouseClick(d->botao_criar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000)) << "the dialog closes at once";
    // The dialog is already gone, so the controller itself has to remember what is being
    // downloaded and the choices made for the room.
    EXPECT_EQ(ctl_->baixando, std::optional<std::string>("Contra III"));
    EXPECT_TRUE(existe_aviso(QStringLiteral("Baixando Contra III… O jogo não vai abrir agora: a sala é criada quando terminar.")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(base() / "argv"); }, 10000));
    sincronizar();
    EXPECT_TRUE(recebidas("criar_sala").empty());

    // The game is marked as installed before the runner is released. When the runner ends, the
    // store already has the game and the room can be created at once.
    db::set_game_installed("snes", "Contra III.zip", true, 10, "/x/Contra III.zip");
    std::ofstream(liberar).put('\n');
    const auto m = esperar_mensagem("criar_sala", 20000);
    ASSERT_TRUE(m);
    const auto jogo = online::achar("snes", "Contra III.zip");
    EXPECT_EQ(*m, (Json{{"t", "criar_sala"},
                        {"jogo", jogo->para_sala()},
                        {"core", "snes9x"},
                        {"versao", online::versao("snes9x")},
                        {"publica", true},
                        {"vagas", 2},
                        {"espectadores", false}}));
    // Cleared once the room has been requested, so the controller no longer reports a download in
    // progress.
    EXPECT_FALSE(ctl_->baixando);
}

}  // namespace
