// The online page with real-size lists, long names and right-to-left names, in a real main
// window with a real online controller connected to the loopback room service: thousands of
// rows never hold the event loop (the longest turn and the memory measured as the page runs),
// lists are capped and say so, hidden panels wait until shown, ordinary traffic redraws only
// what changed, outside names are elided to their columns, the room's members scroll, and the
// launcher's own lines keep their direction around outside text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTimer>
#include <QTextDocument>
#include <QVBoxLayout>

#include <atomic>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/online.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/qt/vigia_fluxo.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/tela_online_amigos.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_paineis.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};
const char* const ARQUIVO = "tmnt3.nes";
// A real game title of 80 characters.
const std::string TITULO_LONGO = "Teenage Mutant Ninja Turtles III - The Manhattan Project (USA) (Virtual Console)";
// A nickname as long as the service may send one, of wide letters.
const std::string APELIDO_LONGO = std::string(60, 'W');
// A right-to-left nickname (Arabic).
const std::string APELIDO_RTL = "\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9";

std::string repetir(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

Json amigo(std::int64_t lic, const std::string& apelido, const char* status = "online", Json pendente = nullptr) {
    return {{"lic", lic}, {"apelido", apelido}, {"avatar", "robo"}, {"uf", "RJ"}, {"status", status}, {"pendente", pendente}};
}

// Counts the events every object of the application receives while it lives (until parar),
// by type: the work the program hands its own event loop (timers, queued calls, layouts,
// sockets). What the window system sends, and the repaints it asks for, are left out: on the
// suite's shared screen other tests' windows and pointer come and go over this one.
class ContadorDeEventos : public QObject {
public:
    ContadorDeEventos() { qApp->installEventFilter(this); }
    ~ContadorDeEventos() override { parar(); }
    void parar() {
        if (qApp) qApp->removeEventFilter(this);
    }
    int total() const {
        int n = 0;
        for (const auto& [tipo, quantos] : por_tipo_) n += quantos;
        return n;
    }
    std::string resumo() const {
        std::string r;
        for (const auto& [tipo, quantos] : por_tipo_)
            r += "type " + std::to_string(tipo) + ": " + std::to_string(quantos) + "\n";
        return r;
    }
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::Enter:
            case QEvent::Leave:
            case QEvent::HoverEnter:
            case QEvent::HoverLeave:
            case QEvent::HoverMove:
            case QEvent::MouseMove:
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::Wheel:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::FocusAboutToChange:
            case QEvent::WindowActivate:
            case QEvent::WindowDeactivate:
            case QEvent::ActivationChange:
            case QEvent::ApplicationStateChange:
            case QEvent::Expose:
            case QEvent::Paint:
            case QEvent::UpdateRequest:
            case QEvent::Move:
            case QEvent::Resize:
                break;
            default:
                ++por_tipo_[static_cast<int>(e->type())];
        }
        return false;
    }

private:
    std::map<int, int> por_tipo_;
};

class ListasOnline : public teste::PaginaOnlineConectada {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        PaginaOnlineConectada::SetUp();
    }

    ui::PainelAmigos* amigos() const { return static_cast<ui::PainelAmigos*>(tela_->painel_amigos); }
    ui::PainelRanking* ranking() const { return static_cast<ui::PainelRanking*>(tela_->painel_ranking); }
    ui::PainelSala* sala() const { return static_cast<ui::PainelSala*>(tela_->painel_sala); }

    // Waits (generously: the machine may be loaded) until a panel made all its rows.
    template <class P>
    static bool montado(P* p) {
        const bool ok = QTest::qWaitFor([&] { return !p->montando(); }, 120000);
        // Rows added to a shown list show at the next turn.
        QTest::qWait(20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return ok;
    }

    // Sends as the service while the event loop runs: the hand-over of a big message to the
    // service's process is not a turn of the page.
    void enviar_rodando(const Json& m, const QString& topico) {
        bool chegou = false;
        auto c = QObject::connect(ctl_, &ui::ControleOnline::mudou, [&](const QString& t) { chegou |= t == topico; });
        std::atomic<bool> feito{false};
        std::thread t([&] {
            srv_->comando({{"cmd", "enviar_json"}, {"json", m}});
            feito = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return feito.load() && chegou; }, 60000)) << topico.toStdString();
        t.join();
        QObject::disconnect(c);
    }

    // Starts a flood of the service's without holding the event loop (a big model takes the
    // service a while to take in), then waits until it was all sent and the controller has
    // announced nothing under `topico` for a while: what was sent has been taken.
    void rajada_rodando(const Json& cmd, const QString& topico, std::size_t fins) {
        std::atomic<bool> feito{false};
        std::thread t([&] {
            srv_->comando(cmd);
            feito = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return feito.load() && srv_->eventos("rajada_fim").size() >= fins; }, 120000));
        t.join();
        QElapsedTimer desde;
        desde.start();
        auto c = QObject::connect(ctl_, &ui::ControleOnline::mudou, [&](const QString& tp) {
            if (tp == topico) desde.restart();
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return desde.elapsed() > 2500; }, 120000));
        QObject::disconnect(c);
    }

    template <class T>
    static std::vector<T*> visiveis(QWidget* w, const QString& nome = {}) {
        std::vector<T*> r;
        for (T* x : w->findChildren<T*>(nome))
            if (x->isVisibleTo(w)) r.push_back(x);
        return r;
    }
    static QStringList textos_apoio(QWidget* w) {
        QStringList r;
        for (QLabel* l : visiveis<QLabel>(w, QStringLiteral("apoio"))) r << l->text();
        return r;
    }
    // The right edge of a widget in the window's coordinates.
    int direita(const QWidget* w) const { return w->mapTo(janela_.get(), QPoint(w->width(), 0)).x(); }
    // Whether a widget lies wholly inside a scroll area's viewport, across.
    static bool dentro_na_largura(const QWidget* w, const QScrollArea* area) {
        const QPoint a = w->mapTo(area->viewport(), QPoint(0, 0));
        return a.x() >= 0 && a.x() + w->width() <= area->viewport()->width();
    }
    static QScrollArea* area_de(QWidget* w) {
        for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
            if (auto* a = qobject_cast<QScrollArea*>(p)) return a;
        return nullptr;
    }
    // The direction a rich-text label's paragraph takes.
    static Qt::LayoutDirection direcao(const QLabel* l) {
        QTextDocument d;
        d.setHtml(l->text());
        return d.firstBlock().textDirection();
    }

    static Json sala_com(const Json& jogadores, const Json& espectadores, Json extras = Json::object()) {
        Json s = {{"id", 7},
                  {"codigo", "ABC123"},
                  {"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", "Contra"}}},
                  {"core", "fceumm"},
                  {"versao", online::versao("fceumm")},
                  {"publica", true},
                  {"aceita_espectadores", true},
                  {"vagas", 4},
                  {"estado", "aguardando"},
                  {"dono", {{"lic", 20}, {"apelido", "Bia"}}},
                  {"lista_jogadores", jogadores},
                  {"lista_espectadores", espectadores},
                  {"chat", Json::array()}};
        for (auto& [k, v] : extras.items()) s[k] = v;
        return s;
    }
    static void catalogo() {
        db::replace_games("nes", {{ARQUIVO, "Contra", 1000, false, "md5-contra"}});
        db::set_game_installed("nes", ARQUIVO, true, 10, std::string("/x/") + ARQUIVO);
    }
};

// ---------------------------------------------------------------- lists of thousands

TEST_F(ListasOnline, MilharesDeLinhasCortadasFeitasAosPoucosENadaEscondidoMontado) {
    conectar(ANA);
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ranking")), Qt::LeftButton);
    ASSERT_TRUE(esperar("historico", 1));

    Json linhas = Json::array();
    for (int i = 0; i < 2000; ++i)
        linhas.push_back({{"lic", 1000 + i}, {"apelido", "Jogador" + std::to_string(i)}, {"avatar", "fogo"}, {"uf", "MG"},
                          {"vitorias", i % 9}, {"jogos", 9}, {"pontos", 3000 - i}});
    Json jogos = Json::array();
    for (int i = 0; i < 600; ++i)
        jogos.push_back({{"sistema", "snes"}, {"arquivo", "j" + std::to_string(i) + ".sfc"}, {"nome", "Jogo " + std::to_string(i)}});
    Json partidas = Json::array();
    for (int i = 0; i < 3000; ++i)
        partidas.push_back({{"nome", "Contra"}, {"inicio", 1'700'000'000 + i}, {"status", "confirmada"}, {"vencedor", 10},
                            {"apelidos", {{"10", "Ana"}, {std::to_string(2000 + i), "Outro" + std::to_string(i)}}}});
    Json lista = Json::array();
    for (int i = 0; i < 2000; ++i) lista.push_back(amigo(5000 + i, "Amigo" + std::to_string(i), i % 3 ? "online" : "offline"));

    teste::VigiaFluxo vigia;
    enviar_rodando({{"t", "ranking"}, {"jogos", jogos}, {"lista", linhas}}, QStringLiteral("ranking"));
    enviar_rodando({{"t", "historico"}, {"lista", partidas}}, QStringLiteral("historico"));
    // The friends arrive while their tab is hidden: nothing is made for them yet.
    enviar_rodando({{"t", "amigos"}, {"lista", lista}}, QStringLiteral("amigos"));
    ASSERT_TRUE(montado(ranking()));
    EXPECT_TRUE(amigos()->findChildren<ui::Cartao*>().empty()) << "a hidden panel makes no cards";

    QTest::mouseClick(tela_->abas.at(QStringLiteral("amigos")), Qt::LeftButton);
    ASSERT_EQ(tela_->pilha->currentWidget(), amigos());
    ASSERT_TRUE(montado(amigos()));
    QTest::qWait(300);  // painted and laid out

    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));
    EXPECT_LE(vigia.crescimento_mib(), teste::limite_de_crescimento_mib(256.0));

    // Capped, and the page says so.
    EXPECT_EQ(visiveis<ui::Cartao>(amigos()).size(), ui::PainelAmigos::CARTOES_MAXIMOS);
    EXPECT_TRUE(textos_apoio(amigos()).contains(QStringLiteral("Mostrando os primeiros 100 de 2.000 amigos.")))
        << textos_apoio(amigos()).join(u'|').toStdString();
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ranking")), Qt::LeftButton);
    ASSERT_TRUE(montado(ranking()));
    EXPECT_EQ(visiveis<QLabel>(ranking(), QStringLiteral("lugar")).size(), ui::PainelRanking::LINHAS_MAXIMAS);
    EXPECT_EQ(visiveis<QLabel>(ranking(), QStringLiteral("historicoResultado")).size(), ui::PainelRanking::HISTORICO_MAXIMO);
    const QStringList notas = textos_apoio(ranking());
    EXPECT_TRUE(notas.contains(QStringLiteral("Mostrando os primeiros 100 de 2.000 jogadores."))) << notas.join(u'|').toStdString();
    EXPECT_TRUE(notas.contains(QStringLiteral("Mostrando as primeiras 50 de 3.000 partidas."))) << notas.join(u'|').toStdString();
    EXPECT_EQ(static_cast<std::size_t>(ranking()->escolha->count()), ui::PainelRanking::JOGOS_MAXIMOS + 1);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));
}

TEST_F(ListasOnline, SalaDeMilharesDeMembrosCortadaERolavel) {
    catalogo();
    conectar(ANA);
    Json espectadores = Json::array();
    for (int i = 0; i < 3000; ++i) espectadores.push_back({{"lic", 100 + i}, {"apelido", "Espectador" + std::to_string(i)}});
    const Json jogadores = Json::array({{{"lic", 20}, {"apelido", "Bia"}, {"ping", 40}}, {{"lic", 10}, {"apelido", "Ana"}}});
    const Json mensagem = {{"t", "sala"}, {"sala", sala_com(jogadores, espectadores)}};
    teste::VigiaFluxo vigia;
    enviar_rodando(mensagem, QStringLiteral("sala"));
    ASSERT_EQ(tela_->pilha->currentWidget(), sala());
    ASSERT_TRUE(montado(sala()));
    QTest::qWait(200);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));
    EXPECT_EQ(sala()->cabecalho_espectadores->text(), QStringLiteral("ASSISTINDO (3.000)"));
    EXPECT_EQ(visiveis<ui::BotaoMais>(sala()).size(), ui::PainelSala::MEMBROS_MAXIMOS + 1);
    EXPECT_TRUE(textos_apoio(sala()).contains(QStringLiteral("Mostrando os primeiros 50 de 3.000 espectadores.")));
}

// ---------------------------------------------------------------- streams of big messages

// A room of 30,001 players owned by the player, sent every second: the room is read in part
// (the members shown and the counts of the rest), so no turn is long, whether the room shows,
// a tab hides it, or the player comes back to it; the owner's reason names a few members and
// the count of the others.
TEST_F(ListasOnline, SalaDeTrintaMilJogadoresDoDonoACadaSegundo) {
    catalogo();
    conectar(ANA);
    Json jogadores = Json::array({{{"lic", 10}, {"apelido", "Ana"}, {"pronto", false}}});
    for (int i = 0; i < 30000; ++i)
        jogadores.push_back({{"lic", 100 + i}, {"apelido", "Jogador" + std::to_string(i)}, {"avatar", "fogo"}, {"ping", 40}});
    Json s = sala_com(jogadores, Json::array());
    s["dono"] = {{"lic", 10}, {"apelido", "Ana"}};
    const Json mensagem = {{"t", "sala"}, {"sala", s}};
    enviar_rodando(mensagem, QStringLiteral("sala"));
    ASSERT_EQ(tela_->pilha->currentWidget(), sala());

    const Json cmd = {{"cmd", "rajada"}, {"modelos", Json::array({mensagem})}, {"quantas", 6}, {"por_segundo", 1}, {"fixa", true}};
    teste::VigiaFluxo vigia;
    // Another tab while the rooms keep coming, then back to the room.
    QTimer::singleShot(2500, tela_, [this] { tela_->mostrar_aba(QStringLiteral("amigos")); });
    QTimer::singleShot(4000, tela_, [this] {
        EXPECT_FALSE(sala()->montando()) << "a hidden room builds its rows";
        tela_->mostrar_aba(QStringLiteral("salas"));
    });
    rajada_rodando(cmd, QStringLiteral("sala"), 1);
    ASSERT_EQ(tela_->aba_atual(), QStringLiteral("salas"));
    ASSERT_TRUE(montado(sala()));
    QTest::qWait(300);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));

    EXPECT_EQ(sala()->cabecalho_jogadores->text(), QStringLiteral("JOGADORES (30.001/4)  ·  1 de 30.001 prontos"));
    EXPECT_EQ(sala()->explicacao->text(),
              QStringLiteral("1 de 30.001 prontos — falta Jogador0, Jogador1, Jogador2 e mais 29.997 marcar Pronto."));
    EXPECT_EQ(sala()->botao_iniciar->toolTip(), sala()->explicacao->text());
    EXPECT_EQ(visiveis<ui::BotaoMais>(sala()).size(), ui::PainelSala::MEMBROS_MAXIMOS - 1) << "the owner's own row has none";
    EXPECT_TRUE(textos_apoio(sala()).contains(QStringLiteral("Mostrando os primeiros 50 de 30.001 jogadores.")));
    // The controller keeps the members shown, and the player's own record.
    ASSERT_TRUE(ctl_->sala);
    EXPECT_LE((*ctl_->sala)["lista_jogadores"].size(), protocolo_online::MAX_MEMBROS + 1);
}

// A friend list of 100,000 sent every second, and a ranking of as many rows: only what the
// panels show crosses to the window's thread, with the counts of the rest, which a friend's
// new status beyond the part kept still changes.
TEST_F(ListasOnline, CemMilAmigosACadaSegundoERankingDeCemMil) {
    conectar(ANA);
    tela_->mostrar_aba(QStringLiteral("amigos"));
    // Short records, so the list stays within what one frame may carry (4 MiB); a record
    // without a status is offline.
    Json lista = Json::array();
    for (int i = 0; i < 100000; ++i) {
        Json a = {{"lic", 1000 + i}, {"apelido", "a" + std::to_string(i % 1000)}};
        if (i % 2) a["status"] = "online";
        lista.push_back(std::move(a));
    }
    const Json amigos_cmd = {{"cmd", "rajada"},
                             {"modelos", Json::array({{{"t", "amigos"}, {"lista", std::move(lista)}}})},
                             {"quantas", 5},
                             {"por_segundo", 1},
                             {"fixa", true}};
    Json linhas = Json::array();
    for (int i = 0; i < 100000; ++i) linhas.push_back({{"lic", 1000 + i}, {"pontos", 200000 - i}});
    const Json ranking_cmd = {{"cmd", "rajada"},
                              {"modelos", Json::array({{{"t", "ranking"}, {"jogos", Json::array()}, {"lista", std::move(linhas)}}})},
                              {"quantas", 2},
                              {"por_segundo", 1},
                              {"fixa", true}};

    teste::VigiaFluxo vigia;
    rajada_rodando(amigos_cmd, QStringLiteral("amigos"), 1);
    ASSERT_EQ(ctl_->contagem_amigos.amigos, 100000u);
    ASSERT_TRUE(montado(amigos()));
    QTest::qWait(300);

    auto secoes = [&] {
        QStringList r;
        for (QLabel* l : visiveis<QLabel>(amigos(), QStringLiteral("secao"))) r << l->text();
        return r;
    };
    EXPECT_TRUE(secoes().contains(QStringLiteral("AMIGOS (50.000 online de 100.000)"))) << secoes().join(u'|').toStdString();
    EXPECT_TRUE(textos_apoio(amigos()).contains(QStringLiteral("Mostrando os primeiros 100 de 100.000 amigos.")));
    EXPECT_EQ(visiveis<ui::Cartao>(amigos()).size(), ui::PainelAmigos::CARTOES_MAXIMOS);
    EXPECT_LE(ctl_->amigos.size(), ui::ControleOnline::MAX_AMIGOS);

    // A friend far past the cards shown comes online: the count follows.
    enviar_e_esperar({{"t", "amigo_status"}, {"lic", 1000 + 99998}, {"status", "online"}, {"jogo", ""}, {"sala", nullptr}},
                     QStringLiteral("amigo_status"));
    EXPECT_TRUE(secoes().contains(QStringLiteral("AMIGOS (50.001 online de 100.000)"))) << secoes().join(u'|').toStdString();
    EXPECT_EQ(ctl_->contagem_amigos.online, 50001u);

    // The ranking: 100,000 rows, twice.
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ranking")), Qt::LeftButton);
    ASSERT_TRUE(esperar("historico", 1));
    rajada_rodando(ranking_cmd, QStringLiteral("ranking"), 2);
    ASSERT_EQ(ctl_->ranking_linhas, 100000u);
    ASSERT_TRUE(montado(ranking()));
    QTest::qWait(300);
    EXPECT_TRUE(textos_apoio(ranking()).contains(QStringLiteral("Mostrando os primeiros 100 de 100.000 jogadores.")));
    EXPECT_EQ(visiveis<QLabel>(ranking(), QStringLiteral("lugar")).size(), ui::PainelRanking::LINHAS_MAXIMAS);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));
}

// 3,000 rooms in 15 s with the room shown: a newer room takes the place of one still waiting,
// so within two seconds of the traffic stopping the page shows the last room with its members,
// and then idles.
TEST_F(ListasOnline, TresMilSalasEmQuinzeSegundosEAPaginaEmDia) {
    catalogo();
    conectar(ANA);
    Json jogadores = Json::array({{{"lic", 10}, {"apelido", "Ana"}}, {{"lic", 20}, {"apelido", "Bia"}}});
    for (int i = 0; i < 6; ++i)
        jogadores.push_back({{"lic", 30 + i}, {"apelido", "Membro" + std::to_string(i) + " v{i}"}, {"ping", 40}});
    const Json modelo = {{"t", "sala"}, {"sala", sala_com(jogadores, Json::array())}};
    enviar_e_esperar({{"t", "sala"}, {"sala", sala_com(jogadores, Json::array())}}, QStringLiteral("sala"));
    ASSERT_EQ(tela_->pilha->currentWidget(), sala());

    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"}, {"modelos", Json::array({modelo})}, {"quantas", 3000}, {"por_segundo", 200}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !srv_->eventos("rajada_fim").empty(); }, 60000));
    QElapsedTimer desde_o_fim;
    desde_o_fim.start();
    ASSERT_GE(srv_->eventos("rajada_fim").front().value("enviadas", 0), 3000);

    // Current within two seconds: the last room's members in their rows.
    const QString ultimo = QStringLiteral("Membro5 v2999");
    auto nomes = [&] {
        QStringList r;
        for (auto* l : visiveis<ui::RotuloElidido>(sala(), QStringLiteral("nomeMembro"))) r << l->completo();
        return r;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sala()->montando() && nomes().contains(ultimo); }, 2000))
        << nomes().join(u'|').toStdString();
    EXPECT_EQ(nomes().size(), 8) << nomes().join(u'|').toStdString();

    // Then idle, once the two seconds it has to get current are over. Idle is told by the work
    // the program hands its own event loop (which sleeps until something is due, where a
    // test's polling wait would not): a page that keeps ticking, laying out or queueing calls
    // shows as a stream of events however fast or busy the machine is. The process's CPU time backs it with a bound no busy machine
    // reaches (a quarter of a core) and a thread that spins does.
    if (desde_o_fim.elapsed() < 2000) QTest::qWait(static_cast<int>(2000 - desde_o_fim.elapsed()));
    ContadorDeEventos contador;
    timespec antes{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &antes);
    QElapsedTimer relogio;
    relogio.start();
    QEventLoop ocioso;
    QTimer::singleShot(2000, &ocioso, &QEventLoop::quit);
    ocioso.exec();
    timespec depois{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &depois);
    contador.parar();
    const double cpu_ms = (depois.tv_sec - antes.tv_sec) * 1e3 + (depois.tv_nsec - antes.tv_nsec) / 1e6;
    // Idle, it is handed a handful (the quitting timer itself; on a loaded machine up to about
    // twenty, Qt's own timers that fell due late); a page that ticks ten times a second is
    // handed 20 timers alone, besides what each tick lays out or queues, and a page that
    // redraws hundreds.
    EXPECT_LE(contador.total(), 30) << contador.resumo();
    EXPECT_LT(cpu_ms, teste::limite_de_turno_ms(0.25 * static_cast<double>(relogio.elapsed())))
        << cpu_ms << " ms of CPU in " << relogio.elapsed() << " ms";
    EXPECT_EQ(nomes().size(), 8);
}

// ---------------------------------------------------------------- ordinary traffic

TEST_F(ListasOnline, StatusDeUmAmigoEEntradaNaSalaNaoRefazemALista) {
    conectar(ANA);
    tela_->mostrar_aba(QStringLiteral("amigos"));
    Json lista = Json::array();
    for (int i = 0; i < 300; ++i) lista.push_back(amigo(1000 + i, "Amigo" + std::to_string(i), i % 2 ? "online" : "offline"));
    enviar_e_esperar({{"t", "amigos"}, {"lista", lista}}, QStringLiteral("amigos"));
    ASSERT_TRUE(montado(amigos()));
    const auto antes = amigos()->findChildren<ui::Cartao*>();
    const std::set<ui::Cartao*> cartoes(antes.begin(), antes.end());
    ASSERT_EQ(cartoes.size(), ui::PainelAmigos::CARTOES_MAXIMOS);

    // A friend's status every 100 ms, with the player entering and leaving a room between.
    const Json na_sala = {{"t", "sala"},
                          {"sala", sala_com(Json::array({{{"lic", 20}, {"apelido", "Bia"}}, ANA}), Json::array())}};
    teste::VigiaFluxo vigia;
    const Json status = {{"t", "amigo_status"}, {"lic", "{i}"}, {"status", "jogando"}, {"jogo", "Jogo {i}"}, {"sala", 3}};
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"},
                               {"modelos", Json::array({status, na_sala, status, {{"t", "sala"}, {"sala", nullptr}}})},
                               {"quantas", 40},
                               {"por_segundo", 10},
                               {"base", 1000}}));
    // Waited for on the event loop (a blocking wait would be the longest turn).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !srv_->eventos("rajada_fim").empty(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->amigos[38].value("status", "") == "jogando" && !ctl_->sala; }, 60000));
    QTest::qWait(200);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));

    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto depois = amigos()->findChildren<ui::Cartao*>();
    EXPECT_EQ(std::set<ui::Cartao*>(depois.begin(), depois.end()), cartoes) << "the cards were made again";
    // The friend's card shows the new status; the section its count.
    bool achou = false;
    for (auto* l : amigos()->findChildren<ui::RotuloElidido*>(QStringLiteral("apoio")))
        achou = achou || l->text().contains(QStringLiteral("Jogando: Jogo 1038"));
    EXPECT_TRUE(achou);
    QStringList secoes;
    for (QLabel* l : visiveis<QLabel>(amigos(), QStringLiteral("secao"))) secoes << l->text();
    EXPECT_TRUE(secoes.contains(QStringLiteral("AMIGOS (170 online de 300)"))) << secoes.join(u'|').toStdString();

    // Holding a room shows "Convidar" on the online friends' cards, still the same cards.
    enviar_e_esperar(na_sala, QStringLiteral("sala"));
    tela_->mostrar_aba(QStringLiteral("amigos"));
    int convidar = 0;
    for (QPushButton* b : visiveis<QPushButton>(amigos()))
        if (b->text() == QStringLiteral("Convidar")) ++convidar;
    EXPECT_EQ(convidar, 50 + 20) << "odd friends are online, and 20 even ones now play";
    const auto no_fim = amigos()->findChildren<ui::Cartao*>();
    EXPECT_EQ(std::set<ui::Cartao*>(no_fim.begin(), no_fim.end()), cartoes);
}

// ---------------------------------------------------------------- long names

TEST_F(ListasOnline, NomesLongosFicamNaColunaEOsBotoesNaJanela) {
    catalogo();
    conectar(ANA);
    const int largura = janela_->width();
    ASSERT_EQ(largura, 1180);

    // The room list: every row's button stays inside the window.
    Json salas = Json::array();
    for (int i = 0; i < 3; ++i)
        salas.push_back({{"id", i + 1},
                         {"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", TITULO_LONGO}}},
                         {"dono", {{"lic", 30 + i}, {"apelido", APELIDO_LONGO}, {"avatar", "fogo"}, {"uf", "SP"}, {"ping", 20}}},
                         {"jogadores", 1},
                         {"vagas", 2},
                         {"espectadores", 0},
                         {"estado", "aguardando"},
                         {"aceita_espectadores", true}});
    enviar_e_esperar({{"t", "salas"}, {"lista", salas}}, QStringLiteral("salas"));
    auto* lista_salas = tela_->painel_salas;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lista_salas->montando(); }, 60000));
    QTest::qWait(200);
    int entrar = 0;
    for (QPushButton* b : visiveis<QPushButton>(lista_salas))
        if (b->text() == QStringLiteral("Entrar")) {
            ++entrar;
            EXPECT_LE(direita(b), largura);
            EXPECT_TRUE(dentro_na_largura(b, area_de(b)));
        }
    EXPECT_EQ(entrar, 3);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_nomes_longos_salas_1180"));

    // Friends: every request's and friend's buttons stay inside the list.
    tela_->mostrar_aba(QStringLiteral("amigos"));
    enviar_e_esperar({{"t", "amigos"},
                      {"lista", Json::array({amigo(40, APELIDO_LONGO, "online", "recebido"), amigo(41, APELIDO_LONGO),
                                             amigo(42, "Caio", "em_sala"), amigo(43, APELIDO_LONGO, "online", "enviado")})}},
                     QStringLiteral("amigos"));
    enviar_e_esperar({{"t", "amigo_status"}, {"lic", 42}, {"status", "em_sala"}, {"jogo", TITULO_LONGO}},
                     QStringLiteral("amigo_status"));
    ASSERT_TRUE(montado(amigos()));
    QTest::qWait(200);
    QStringList vistos;
    for (QPushButton* b : visiveis<QPushButton>(amigos())) {
        if (b == amigos()->botao_adicionar) continue;
        vistos << b->text();
        EXPECT_TRUE(dentro_na_largura(b, area_de(b))) << b->text().toStdString();
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    }
    EXPECT_EQ(vistos.size(), 5) << vistos.join(u'|').toStdString();
    teste::salvar_captura(janela_.get(), QStringLiteral("online_nomes_longos_amigos_1180"));

    // Ranking: every score stays inside the list.
    tela_->mostrar_aba(QStringLiteral("ranking"));
    enviar_e_esperar({{"t", "ranking"},
                      {"jogos", Json::array({{{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", TITULO_LONGO}}})},
                      {"lista", Json::array({{{"lic", 40}, {"apelido", APELIDO_LONGO}, {"vitorias", 1}, {"jogos", 2}, {"pontos", 1500}},
                                             {{"lic", 10}, {"apelido", "Ana"}, {"vitorias", 1}, {"jogos", 2}, {"pontos", 1400}}})}},
                     QStringLiteral("ranking"));
    enviar_e_esperar({{"t", "historico"},
                      {"lista", Json::array({{{"nome", TITULO_LONGO}, {"inicio", 1'700'000'000}, {"status", "confirmada"},
                                              {"vencedor", 10}, {"apelidos", {{"10", "Ana"}, {"40", APELIDO_LONGO}}}}})}},
                     QStringLiteral("historico"));
    ASSERT_TRUE(montado(ranking()));
    QTest::qWait(200);
    const auto valores = visiveis<QLabel>(ranking(), QStringLiteral("valor"));
    ASSERT_EQ(valores.size(), 2u);
    for (QLabel* v : valores) EXPECT_TRUE(dentro_na_largura(v, area_de(v))) << v->text().toStdString();
    for (QLabel* v : visiveis<QLabel>(ranking(), QStringLiteral("historicoResultado")))
        EXPECT_TRUE(dentro_na_largura(v, area_de(v)));
    EXPECT_LE(direita(ranking()->escolha), largura);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_nomes_longos_ranking_1180"));

    // The room: a long nickname leaves the chat its share.
    const Json jogadores = Json::array({{{"lic", 20}, {"apelido", APELIDO_LONGO}, {"ping", 40}}, ANA});
    enviar_e_esperar({{"t", "sala"}, {"sala", sala_com(jogadores, Json::array(), {{"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", TITULO_LONGO}}}})}},
                     QStringLiteral("sala"));
    tela_->mostrar_aba(QStringLiteral("salas"));
    ASSERT_TRUE(montado(sala()));
    QTest::qWait(200);
    EXPECT_GE(sala()->chat->width(), 300) << "the chat is squeezed";
    EXPECT_LE(direita(sala()->botao_sair), largura);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_nomes_longos_sala_1180"));

    // A notice made from a long name stays inside the window, its buttons on screen.
    enviar_do_servico({{"t", "convite"},
                       {"de", {{"apelido", repetir("Wil ", 800)}}},
                       {"codigo", "XYZ789"},
                       {"sala", {{"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", repetir("Super ", 700)}}}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui::Aviso::abertos().empty(); }, 10000));
    ui::Aviso* aviso = ui::Aviso::abertos().back();
    ASSERT_TRUE(QTest::qWaitFor([&] { return aviso->isVisible(); }, 5000));
    EXPECT_GE(aviso->y(), 0);
    EXPECT_LE(aviso->y() + aviso->height(), janela_->height());
    EXPECT_LE(aviso->height(), 320);
    int botoes = 0;
    for (QPushButton* b : visiveis<QPushButton>(aviso)) {
        ++botoes;
        const QPoint em = b->mapTo(janela_.get(), QPoint(0, b->height()));
        EXPECT_LE(em.y(), janela_->height());
        EXPECT_LE(b->mapTo(aviso, QPoint(0, b->height())).y(), aviso->height());
    }
    EXPECT_EQ(botoes, 2);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_nomes_longos_aviso_1180"));
}

// ---------------------------------------------------------------- the room's members

class ListasOnlinePequena : public ListasOnline {
protected:
    void SetUp() override {
        tamanho_ = QSize(880, 560);
        ListasOnline::SetUp();
    }
};

TEST_F(ListasOnlinePequena, MembrosRolamEBotoesGuardamSuasPalavras) {
    catalogo();
    conectar(ANA);
    const Json jogadores = Json::array({{{"lic", 20}, {"apelido", "Bia"}, {"ping", 40}},
                                        {{"lic", 10}, {"apelido", "Ana"}, {"uf", "SP"}, {"afk", false}},
                                        {{"lic", 21}, {"apelido", APELIDO_LONGO}, {"ping", 90}}});
    Json espectadores = Json::array();
    for (int i = 0; i < 15; ++i) espectadores.push_back({{"lic", 100 + i}, {"apelido", "Espectador" + std::to_string(i)}});
    enviar_e_esperar({{"t", "sala"}, {"sala", sala_com(jogadores, espectadores)}}, QStringLiteral("sala"));
    ASSERT_EQ(tela_->pilha->currentWidget(), sala());
    ASSERT_TRUE(montado(sala()));
    QTest::qWait(300);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_sala_880x560"));

    // Every row is as tall as its text, one under the other.
    std::vector<QWidget*> linhas;
    for (QVBoxLayout* l : {sala()->linhas_jogadores, sala()->linhas_espectadores})
        for (int i = 0; i < l->count(); ++i)
            if (QWidget* w = l->itemAt(i)->widget(); w && w->objectName() == QStringLiteral("linhaMembro")) linhas.push_back(w);
    ASSERT_EQ(linhas.size(), 18u);
    int abaixo = -1;
    for (QWidget* w : linhas) {
        auto* nome = w->findChild<QLabel*>(QStringLiteral("nomeMembro"));
        ASSERT_NE(nome, nullptr);
        EXPECT_GE(nome->height(), nome->fontMetrics().height()) << "a sliver";
        const int topo = w->mapTo(sala(), QPoint(0, 0)).y();
        EXPECT_GE(topo, abaixo) << "rows overlap";
        abaixo = topo + w->height();
    }
    // The last spectator's menu can be reached: the list scrolls to it.
    auto* mais = linhas.back()->findChild<ui::BotaoMais*>();
    ASSERT_NE(mais, nullptr);
    QScrollArea* area = area_de(mais);
    ASSERT_NE(area, nullptr) << "the members do not scroll";
    area->ensureWidgetVisible(mais);
    QTest::qWait(100);
    EXPECT_FALSE(mais->visibleRegion().isEmpty());

    // The buttons keep their words.
    for (QPushButton* b : {sala()->botao_convidar, sala()->botao_pronto, sala()->botao_afk}) {
        ASSERT_TRUE(b->isVisible()) << b->text().toStdString();
        EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        EXPECT_LE(direita(b), janela_->width()) << b->text().toStdString();
    }
    EXPECT_GE(sala()->chat->width(), 150);

    // The other tabs at this size, with long names.
    tela_->mostrar_aba(QStringLiteral("amigos"));
    enviar_e_esperar({{"t", "amigos"},
                      {"lista", Json::array({amigo(40, APELIDO_LONGO, "online", "recebido"), amigo(41, APELIDO_LONGO)})}},
                     QStringLiteral("amigos"));
    ASSERT_TRUE(montado(amigos()));
    QTest::qWait(200);
    for (QPushButton* b : visiveis<QPushButton>(amigos())) {
        if (b == amigos()->botao_adicionar) continue;
        EXPECT_TRUE(dentro_na_largura(b, area_de(b))) << b->text().toStdString();
    }
    teste::salvar_captura(janela_.get(), QStringLiteral("online_amigos_880x560"));
}

// ---------------------------------------------------------------- the room card at the window's sizes

// A widget's rect in its window's coordinates.
QRect na_janela(const QWidget* w) { return {w->mapTo(w->window(), QPoint(0, 0)), w->size()}; }

// What of a widget shows: its rect cut by every parent's (a scroll area's viewport among them)
// and by the window's.
QRect parte_a_vista(const QWidget* w) {
    QRect r = na_janela(w);
    for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) r &= na_janela(p);
    return r;
}

bool inteiro_a_vista(const QWidget* w) { return w->isVisible() && parte_a_vista(w) == na_janela(w); }

// Whether a button's words (and its icon) fit inside its border and padding.
bool palavras_cabem(const QPushButton* b) {
    QStyleOptionButton o;
    o.initFrom(b);
    o.text = b->text();
    o.icon = b->icon();
    o.iconSize = b->iconSize();
    const QRect dentro = b->style()->subElementRect(QStyle::SE_PushButtonContents, &o, b);
    int precisa = b->fontMetrics().horizontalAdvance(b->text());
    if (!b->icon().isNull()) precisa += b->iconSize().width() + 4;
    return precisa <= dentro.width();
}

// The room card in each of the launcher's languages, at the window's smallest size and at the
// common ones, for a player, the owner and a player whose game is missing.
class SalaNosTamanhos : public ListasOnline, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        i18n::set_language(GetParam());
        ListasOnline::SetUp();
    }
    void TearDown() override {
        ListasOnline::TearDown();
        i18n::set_language("pt");
    }
};

TEST_P(SalaNosTamanhos, CartaoDaSalaInteiroNaJanelaComOsBotoesInteiros) {
    catalogo();
    conectar(ANA);
    Json espectadores = Json::array();
    for (int i = 0; i < 8; ++i) espectadores.push_back({{"lic", 100 + i}, {"apelido", "Espectador" + std::to_string(i)}});
    struct Caso {
        const char* nome;
        std::int64_t dono;
        bool instalado;
        bool afk;
        bool longas = false;
    };
    // Away, the button's words are the longest and the actions take three lines at 880 pixels;
    // "longas" makes the actions' and the explanation's words half as long again, as another
    // language's may be.
    const Caso casos[] = {{"jogador", 20, true, false},      {"dono", 10, true, false},
                          {"sem_jogo", 20, false, false},    {"sem_jogo_afk", 20, false, true},
                          {"dono_afk", 10, true, true},      {"sem_jogo_longas", 20, false, false, true},
                          {"dono_longas", 10, true, false, true}};
    const QSize tamanhos[] = {{880, 560}, {880, 640}, {1024, 600}, {1180, 740}, {1280, 800}, {1920, 1080}};
    const QString idioma = QString::fromLatin1(GetParam());

    for (const Caso& caso : casos) {
        db::set_game_installed("nes", ARQUIVO, caso.instalado, 10, std::string("/x/") + ARQUIVO);
        const Json jogadores = Json::array({{{"lic", 20}, {"apelido", "Bia"}, {"ping", 40}},
                                            {{"lic", 10}, {"apelido", "Ana"}, {"uf", "SP"}, {"afk", caso.afk}},
                                            {{"lic", 21}, {"apelido", "Caio"}, {"ping", 90}},
                                            {{"lic", 22}, {"apelido", "Duda"}, {"ping", 120}}});
        enviar_e_esperar({{"t", "sala"},
                          {"sala", sala_com(jogadores, espectadores, {{"dono", {{"lic", caso.dono}, {"apelido", "?"}}}})}},
                         QStringLiteral("sala"));
        ASSERT_EQ(tela_->pilha->currentWidget(), sala());
        ASSERT_TRUE(montado(sala()));
        std::vector<QPushButton*> acoes;
        for (QPushButton* b : {sala()->botao_convidar, sala()->botao_afk, sala()->botao_pronto, sala()->botao_iniciar})
            if (b->isVisibleTo(sala())) acoes.push_back(b);
        ASSERT_EQ(acoes.size(), 3u) << caso.nome;
        std::vector<std::pair<QPushButton*, QString>> palavras;
        if (caso.longas) {
            for (QPushButton* b : acoes) {
                palavras.emplace_back(b, b->text());
                b->setText(b->text() + QLatin1Char(' ') + b->text().left(b->text().size() / 2));
            }
            const QString e = sala()->explicacao->text();
            sala()->explicacao->setText(e + QLatin1Char(' ') + e.left(e.size() / 2));
        }
        ASSERT_EQ(sala()->aviso->isVisibleTo(sala()), !caso.instalado) << caso.nome;
        ASSERT_EQ(sala()->linha_ajustes->isVisibleTo(sala()), caso.dono == 10) << caso.nome;
        // The owner's settings keep their words too.
        std::vector<QWidget*> ajustes;
        if (caso.dono == 10) ajustes = {sala()->publica, sala()->espectadores, sala()->vagas};

        for (const QSize& t : tamanhos) {
            const std::string onde = std::string(caso.nome) + " " + GetParam() + " " + std::to_string(t.width()) + "x" +
                                     std::to_string(t.height());
            janela_->resize(t);
            ASSERT_TRUE(QTest::qWaitFor([&] { return janela_->size() == t; }, 5000)) << onde;
            QTest::qWait(150);
            // The header gives its height away only when the window is short.
            EXPECT_EQ(tela_->compacta(), t.height() < 700) << onde;

            // Every button of the card and of the chat shows whole, with its whole words.
            std::vector<QPushButton*> botoes = acoes;
            botoes.push_back(sala()->botao_sair);
            botoes.push_back(sala()->botao_enviar);
            if (!caso.instalado) botoes.push_back(sala()->aviso_botao);
            for (QPushButton* b : botoes) {
                EXPECT_TRUE(inteiro_a_vista(b)) << onde << " \"" << b->text().toStdString() << "\" cut: "
                                                << na_janela(b).bottom() << " shows to " << parte_a_vista(b).bottom();
                EXPECT_TRUE(palavras_cabem(b)) << onde << " \"" << b->text().toStdString() << "\" squeezed";
            }
            // The owner's settings sit in the card, or scroll at the end of the members when
            // the card is short; either way each is reached whole.
            for (QWidget* w : ajustes) {
                const bool rola = area_de(w) == sala()->rolagem_membros;
                EXPECT_EQ(rola, !sala()->ajustes_no_cartao()) << onde;
                if (rola) {
                    sala()->rolagem_membros->ensureWidgetVisible(w, 0, 0);
                    // The scroll lands with the next paint, later on a loaded machine.
                    (void)QTest::qWaitFor([&] { return inteiro_a_vista(w); }, 2000);
                } else {
                    EXPECT_FALSE(na_janela(w).intersects(parte_a_vista(sala()->rolagem_membros))) << onde;
                }
                EXPECT_TRUE(inteiro_a_vista(w)) << onde << " " << w->metaObject()->className() << " cut";
                EXPECT_GE(w->width(), w->sizeHint().width()) << onde << " " << w->metaObject()->className() << " squeezed";
            }
            // Nothing lies over the actions: not the members, not the explanation, not each other.
            for (std::size_t i = 0; i < acoes.size(); ++i) {
                EXPECT_FALSE(na_janela(acoes[i]).intersects(parte_a_vista(sala()->rolagem_membros)))
                    << onde << " " << acoes[i]->text().toStdString() << " over the members";
                if (sala()->explicacao->isVisible()) {
                    EXPECT_FALSE(na_janela(acoes[i]).intersects(na_janela(sala()->explicacao))) << onde;
                }
                for (std::size_t j = i + 1; j < acoes.size(); ++j)
                    EXPECT_FALSE(na_janela(acoes[i]).intersects(na_janela(acoes[j]))) << onde;
            }
            // The members, the explanation and the chat show whole, the members at their height.
            const std::vector<QWidget*> inteiros = {sala()->rolagem_membros, sala()->chat, sala()->campo_chat};
            for (QWidget* w : inteiros) EXPECT_TRUE(inteiro_a_vista(w)) << onde << " " << w->metaObject()->className();
            if (sala()->explicacao->isVisible()) {
                EXPECT_TRUE(inteiro_a_vista(sala()->explicacao)) << onde;
            }
            // The members' heading and first row show whole, the list at its top.
            sala()->rolagem_membros->ensureVisible(0, 0);
            QWidget* primeira = sala()->linhas_jogadores->itemAt(0)->widget();
            ASSERT_NE(primeira, nullptr);
            EXPECT_TRUE(inteiro_a_vista(sala()->cabecalho_jogadores)) << onde;
            EXPECT_TRUE(inteiro_a_vista(primeira)) << onde << " first member row " << na_janela(primeira).bottom()
                                                   << " shows to " << parte_a_vista(primeira).bottom();
            EXPECT_GE(sala()->chat->height(), 60) << onde;
            if (t == QSize(880, 560) || t == QSize(1280, 800) || t == QSize(1920, 1080))
                teste::salvar_captura(janela_.get(), QStringLiteral("online_sala_%1_%2_%3x%4")
                                                         .arg(QString::fromLatin1(caso.nome), idioma)
                                                         .arg(t.width())
                                                         .arg(t.height()));
        }
        for (const auto& [b, texto] : palavras) b->setText(texto);
    }
}

INSTANTIATE_TEST_SUITE_P(Idiomas, SalaNosTamanhos, testing::Values("pt", "en", "es"));

// ---------------------------------------------------------------- the page's own words

TEST_F(ListasOnline, LinhasDoLauncherGuardamADirecaoEOsNomesNaoViramEntidades) {
    catalogo();
    conectar(ANA);
    const Json rtl = {{"lic", 20}, {"apelido", APELIDO_RTL}, {"ping", 40}};
    const Json amp = {{"lic", 21}, {"apelido", "A&B<i>"}};
    Json s = sala_com(Json::array({rtl, ANA, amp}), Json::array());
    s["chat"] = Json::array({{{"sala", 7}, {"id", 1}, {"de", 20}, {"apelido", APELIDO_RTL}, {"texto", "oi"}, {"ts", 3600}},
                             {{"sala", 7}, {"id", 2}, {"de", 21}, {"apelido", "A&B<i>"}, {"sis", "entrou"}, {"ts", 3660}}});
    enviar_e_esperar({{"t", "sala"}, {"sala", s}}, QStringLiteral("sala"));
    ASSERT_TRUE(montado(sala()));
    QStringList linhas;
    for (QTextBlock b = sala()->chat->document()->begin(); b.isValid(); b = b.next()) {
        if (b.text().isEmpty()) continue;
        linhas << b.text();
        EXPECT_EQ(b.textDirection(), Qt::LeftToRight) << b.text().toStdString();
    }
    ASSERT_EQ(linhas.size(), 2);
    EXPECT_TRUE(linhas[0].startsWith(QStringLiteral("01:00 ")));
    EXPECT_EQ(linhas[1], QStringLiteral("01:01 · A&B<i> entrou na sala"));
    for (QLabel* l : visiveis<QLabel>(sala(), QStringLiteral("nomeMembro"))) EXPECT_EQ(direcao(l), Qt::LeftToRight);

    // Friend cards and history rows read left to right too.
    tela_->mostrar_aba(QStringLiteral("amigos"));
    enviar_e_esperar({{"t", "amigos"}, {"lista", Json::array({amigo(20, APELIDO_RTL)})}}, QStringLiteral("amigos"));
    ASSERT_TRUE(montado(amigos()));
    const auto cartoes = visiveis<ui::Cartao>(amigos());
    ASSERT_EQ(cartoes.size(), 1u) << tela_->pilha->currentWidget()->objectName().toStdString() << " "
                                  << amigos()->isVisible() << " " << ctl_->amigos.dump() << " all="
                                  << amigos()->findChildren<ui::Cartao*>().size() << " itens=" << amigos()->lista->count();
    for (QLabel* l : cartoes[0]->findChildren<QLabel*>()) EXPECT_EQ(direcao(l), Qt::LeftToRight) << l->text().toStdString();
    tela_->mostrar_aba(QStringLiteral("ranking"));
    enviar_e_esperar({{"t", "historico"},
                      {"lista", Json::array({{{"nome", APELIDO_RTL}, {"inicio", 1'700'000'000}, {"status", "confirmada"},
                                              {"vencedor", 20}, {"apelidos", {{"10", "Ana"}, {"20", APELIDO_RTL}}}}})}},
                     QStringLiteral("historico"));
    ASSERT_TRUE(montado(ranking()));
    for (const char* nome : {"historicoDescricao", "historicoContra"})
        for (QLabel* l : visiveis<QLabel>(ranking(), QString::fromLatin1(nome))) EXPECT_EQ(direcao(l), Qt::LeftToRight) << nome;

    // The sidebar's label stays whole beside the unread counter.
    janela_->definir_contador(QStringLiteral("online"), 150);
    QTest::qWait(100);
    QLabel* contador = janela_->contadores.at(QStringLiteral("online"));
    ASSERT_TRUE(contador->isVisible());
    EXPECT_EQ(contador->text(), QStringLiteral("99+"));
    QAbstractButton* item = janela_->botoes.at(QStringLiteral("online"));
    ASSERT_EQ(contador->parentWidget(), item);
    const int x_texto = ui::tokens::ESPACO[3] + 12 + 2 + ui::tokens::ICONE_NAV + 12;
    const int fim_texto = x_texto + item->fontMetrics().horizontalAdvance(item->text());
    for (QLabel* l : item->findChildren<QLabel*>()) {
        if (!l->isVisible()) continue;
        EXPECT_GE(l->x(), fim_texto) << l->text().toStdString() << " covers the label";
    }
    teste::salvar_captura(janela_.get(), QStringLiteral("online_rtl_contador"));
}

}  // namespace
