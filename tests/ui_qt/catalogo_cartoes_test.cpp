// Catalogue cards, grid and the remote cover loader: covers made with Qt at test time served by
// a loopback server that counts requests per URL; cards painted into images and read by pixels.
#include "ui_qt/catalogo_cartoes.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QPainter>
#include <QProcessEnvironment>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "tavix_core/instalar_membros.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servidor_http.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/theme/theme.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
namespace cc = catalogo_cartoes;
using catalogo_membros::JogoMembro;
using catalogo_membros::Link;
using teste::Rota;

// Encodes a plain one-colour picture in memory, in the file format that `formato` names, and
// returns the bytes as a route's body. Tests recognise a painted cover by its colour.
std::string imagem(int largura, int altura, const QColor& cor, const char* formato) {
    QImage img(largura, altura, QImage::Format_RGB32);
    img.fill(cor);
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    img.save(&b, formato);
    return bytes.toStdString();
}

// An empty `link` gives a game with no links at all, rather than one link with an empty address.
// `capa` may be nullopt for a game without a cover.
JogoMembro jogo(const std::string& id, const std::string& nome, const std::optional<std::string>& capa,
                const std::string& link = "http://127.0.0.1:9/jogo.iso") {
    JogoMembro j;
    j.id = id;
    j.nome = nome;
    j.capa = capa;
    j.categoria = "PlayStation 1";
    j.tamanho = "1,5 GB";
    if (!link.empty()) j.links.push_back(Link{link, std::nullopt, std::nullopt});
    return j;
}

QImage pintar(QWidget* w) {
    QImage img(w->size(), QImage::Format_ARGB32);
    // A new QImage holds uninitialised memory, so it is cleared first; otherwise pixels the widget
    // leaves unpainted would differ at random between two calls.
    img.fill(Qt::transparent);
    // render() runs the widget's paint code even if it was never shown, which lets most card tests
    // work without a window.
    w->render(&img);
    return img;
}

// Compares colour and alpha exactly, with no tolerance. Both images must contain `r`, which is not
// checked here. QRect's bottom() and right() are the last row and column inside it, hence `<=`.
bool mesma_regiao(const QImage& a, const QImage& b, const QRect& r) {
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) return false;
    return true;
}

// Serves the covers for the loader and card tests: one wider than the loader's limit, one within
// it and one that is no image. "/nao-existe.png" is left without a route on purpose, as the cover
// that cannot be fetched.
class CapasRemotas : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        srv.rota("/grande.png", Rota{.corpo = imagem(1200, 1800, QColor(200, 30, 30), "PNG")});
        srv.rota("/pequena.jpg", Rota{.corpo = imagem(400, 600, QColor(30, 30, 200), "JPEG")});
        srv.rota("/lixo.png", Rota{.corpo = "isto não é uma imagem"});
    }
    std::optional<QString> url(const char* caminho) { return QString::fromStdString(srv.url(caminho)); }
    // Repeats the question while the event loop runs, until the loader has an answer. A failed
    // cover also ends the wait, because its answer is a null pixmap, which still counts as a
    // value; nullopt here means that 10 s passed without any answer.
    std::optional<QPixmap> esperar(CarregadorCapas& c, const std::optional<QString>& u) {
        std::optional<QPixmap> r;
        (void)QTest::qWaitFor([&] { return (r = c.pixmap(u)).has_value(); }, 10000);
        return r;
    }
    // gtest builds a new fixture for each test, so the request counts start from zero every time.
    teste::ServidorHttp srv;
};

// Follows one loader through its cache: repeated questions share a request, a failure is
// remembered like a cover, and the oldest entries give way once the cache is full.
TEST_F(CapasRemotas, UmPedidoPorUrlLarguraLimitadaEFalhaGuardada) {
    CarregadorCapas c;
    QWidget w1, w2;
    auto* morto = new QWidget;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(c.pixmap(url("/grande.png"), &w1));
        // `morto` asks on turns 0, 2 and 4 and `w2` on 1 and 3, so three widgets are waiting for
        // the same address when one of them is deleted.
        EXPECT_FALSE(c.pixmap(url("/grande.png"), i % 2 ? &w2 : morto));
    }
    delete morto;  // a widget deleted while it waits is skipped
    // No address, whether nullopt or a null string, gives no value. That differs from a null
    // pixmap, which reports a cover that failed.
    EXPECT_FALSE(c.pixmap(std::nullopt, &w1));
    EXPECT_FALSE(c.pixmap(QString(), &w1));

    const auto grande = esperar(c, url("/grande.png"));
    const auto pequena = esperar(c, url("/pequena.jpg"));
    const auto ausente = esperar(c, url("/nao-existe.png"));
    const auto lixo = esperar(c, url("/lixo.png"));
    ASSERT_TRUE(grande && pequena && ausente && lixo);
    // 1200 x 1800 is halved to the 600-pixel width limit with its proportions kept; the 400-pixel
    // cover is already narrower and must not be enlarged.
    EXPECT_EQ(grande->size(), QSize(600, 900));
    EXPECT_EQ(pequena->size(), QSize(400, 600));
    EXPECT_TRUE(ausente->isNull());
    EXPECT_TRUE(lixo->isNull());
    // Ten questions from widgets plus the polls of `esperar` must still add up to a single
    // request.
    EXPECT_EQ(srv.contar("/grande.png"), 1u);

    // A failed cover is not asked again while it is cached...
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.pixmap(url("/nao-existe.png"))->isNull());
    EXPECT_EQ(srv.contar("/nao-existe.png"), 1u);
    // ...until 500 newer covers push it out.
    for (int i = 0; i < cc::MAX_PIXMAPS; ++i) c.pixmap(QString::fromStdString(srv.url("/outra-" + std::to_string(i))));
    // The cache size alone would end the wait too early: four covers are cached already, so it can
    // reach the limit with four of the new ones still to come. The empty queue is needed as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.em_cache() == cc::MAX_PIXMAPS && c.na_fila() == 0; }, 30000))
        << c.em_cache();
    // Leaves time for a late answer to arrive, which would show up below as a cache above its
    // limit.
    QTest::qWait(200);
    EXPECT_EQ(c.em_cache(), cc::MAX_PIXMAPS);
    // Must come before the next pixmap() call, since that call asks for the cover again.
    EXPECT_FALSE(c.pedida(*url("/nao-existe.png")));
    EXPECT_FALSE(c.pixmap(url("/nao-existe.png")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return srv.contar("/nao-existe.png") == 2u; }, 10000));
}

// Destroying a loader must drop the queued covers and wait only for those already being fetched.
TEST_F(CapasRemotas, ThreadsChamadasCapaEDestruicaoEsperaSoOsTrabalhosEmAndamento) {
    // Every answer takes 1 s: 200 queued covers would take half a minute on six threads.
    srv.rota("/lenta.png", Rota{.corpo = imagem(10, 10, Qt::green, "PNG"),
                                .espera_antes_cabecalhos = std::chrono::milliseconds(1000)});
    QElapsedTimer t;
    {
        // The inner block exists for its closing brace: the timer starts on the last line inside
        // it, so the time measured is that of the loader's destructor alone.
        CarregadorCapas c;
        // The different `n` makes each address a cover of its own; equal addresses would collapse
        // into one request and leave no queue.
        for (int i = 0; i < 200; ++i) c.pixmap(QString::fromStdString(srv.url("/lenta.png?n=" + std::to_string(i))));
        // Long enough for the threads to start and take a job each, yet well under the 1 s answer,
        // so about 194 of the 200 covers should still be queued.
        QTest::qWait(200);
        int capas = 0;
        // Linux lists each thread of the process as a directory here, with the thread's name in
        // `comm`. The count covers the whole process, not only this loader, so the check below
        // asks for at least THREADS.
        for (const auto& e : fs::directory_iterator("/proc/self/task"))
            if (teste::ler_arquivo(e.path() / "comm").starts_with("capa-")) ++capas;
        EXPECT_GE(capas, cc::THREADS);
        EXPECT_GT(c.na_fila(), 150);
        t.start();
    }
    // Jobs in progress need about 1 s to finish and the whole queue over 30 s, so 4 s tells the
    // two apart even on a slow machine.
    EXPECT_LT(t.elapsed(), 4000);
}

// Run as a child by the next test: the launcher's exit with 200 cover jobs against a server
// that accepts connections and never answers.
TEST(CapasFilho, DISABLED_SaiSemEsperar) {
    // There is no accept() call: the kernel completes the connections held in the listen backlog
    // by itself, so each client connects, sends its request and waits for an answer.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind() picks a free one; getsockname() below reads which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog asked for is larger than the 200 jobs, so that waiting connections need not be
    // refused a place.
    ASSERT_EQ(::listen(s, 512), 0);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    const QString base = QStringLiteral("http://127.0.0.1:%1/capa").arg(ntohs(a.sin_port));
    for (int i = 0; i < 200; ++i) carregador().pixmap(base + QString::number(i));
    // Lets the requests get under way first, so that the exit happens with some of them waiting on
    // the silent server.
    QTimer::singleShot(300, qApp, &QCoreApplication::quit);
    QApplication::exec();
    // Skips static destructors and exit handlers, and gives code 0 only if execution gets this
    // far; a failed ASSERT above returns before it.
    std::_Exit(0);  // as the launcher's main ends
}

// The timer includes the child's start and its 300 ms of running. The limit leaves room for those,
// but not for waiting on 200 covers that never arrive.
TEST(CapasSaida, LauncherComDuzentasCapasNaFilaSaiNaHora) {
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(teste::rodar_filho(QStringLiteral("CapasFilho.DISABLED_SaiSemEsperar"), QProcessEnvironment()), 0);
    EXPECT_LT(t.elapsed(), 8000);
}

// Expected columns are as many 150-pixel cards with 16-pixel gaps as fit, up to 9. At 1000, 1016 /
// 166 gives 6 and each card gets (1000 - 5 * 16) / 6 = 153. At 2000, 12 would fit, so the limit of
// 9 applies and the cards grow to (2000 - 8 * 16) / 9 = 208.
TEST(GradeDoCatalogo, ColunasELarguraDosCartoes) {
    struct Caso {
        int largura, colunas, cartao_l, cartao_a;
    };
    for (const Caso& c : {Caso{1000, 6, 153, 234}, Caso{1478, 9, 150, 230}, Caso{2000, 9, 208, 307}}) {
        GradeCatalogo g(150, 16, 9);
        QList<QWidget*> itens;
        for (int i = 0; i < 20; ++i) itens.append(new QWidget);
        // Half the items go in before the width is set and half after, so both the relayout on
        // resize and the later append must end in the same grid.
        g.acrescentar(itens.mid(0, 10));
        g.resize(c.largura, 100);
        g.acrescentar(itens.mid(10));
        EXPECT_EQ(g.colunas(), c.colunas) << c.largura;
        EXPECT_EQ(g.tamanho_cartao(), QSize(c.cartao_l, c.cartao_a)) << c.largura;
        EXPECT_EQ(g.itens().size(), 20);
        QWidget* ultimo = g.itens().back();
        // Position of the last item, index 19. With 6 columns it is row 3, column 1, so its corner
        // is at x = 169 and y = 3 * 250 = 750.
        const int linha = 19 / c.colunas, coluna = 19 % c.colunas;
        EXPECT_EQ(ultimo->geometry(), QRect(coluna * (c.cartao_l + 16), linha * (c.cartao_a + 16), c.cartao_l, c.cartao_a));
        // Rounds up so that a partly filled row counts: 20 items in 6 columns make 4 rows, and a
        // height of 4 * 234 + 3 * 16 = 984.
        const int linhas = (20 + c.colunas - 1) / c.colunas;
        EXPECT_EQ(g.minimumHeight(), linhas * c.cartao_a + (linhas - 1) * 16);
        // The grid itself is never shown, so isVisible() would be false; isVisibleTo() tells
        // whether the item would appear along with it.
        EXPECT_TRUE(ultimo->isVisibleTo(&g));
    }
    GradeCatalogo vazia;
    vazia.acrescentar({});
    // With zero rows the height formula above would give -16, so an empty grid needs its own
    // answer of 0.
    EXPECT_EQ(vazia.minimumHeight(), 0);
}

// On screen, a long page is laid out at once but only the cards in or near the view are
// shown at once; the rest follow a few per event-loop turn.
TEST(GradeDoCatalogo, CartoesLongeDaVistaAparecemNasVoltasSeguintes) {
    QScrollArea area;
    area.resize(1000, 600);
    auto* g = new GradeCatalogo(150, 16, 9);
    area.setWidget(g);
    area.setWidgetResizable(true);
    area.show();
    // The cards are added only once the area is on screen, because off screen the grid shows them
    // without delay, as the previous test expects.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    QList<QWidget*> itens;
    for (int i = 0; i < 84; ++i) itens.append(new QWidget);
    g->acrescentar(itens);
    EXPECT_EQ(g->itens(), itens);
    EXPECT_TRUE(itens.front()->isVisible());
    // No event-loop turn has run since the cards were added, so this sees only what acrescentar()
    // showed by itself.
    EXPECT_FALSE(itens.back()->isVisible());
    EXPECT_GT(g->por_mostrar(), GradeCatalogo::MOSTRAR_POR_VEZ);
    // Laid out already, shown or not.
    const QSize c = g->tamanho_cartao();
    // Read from the grid instead of fixed, because the frame and the scroll bar take part of the
    // 1000 pixels.
    const int colunas = g->colunas();
    EXPECT_EQ(itens.back()->geometry().topLeft(), QPoint((83 % colunas) * (c.width() + 16), (83 / colunas) * (c.height() + 16)));
    QApplication::processEvents();
    EXPECT_GT(g->por_mostrar(), 0) << "a few per turn";
    ASSERT_TRUE(QTest::qWaitFor([&] { return g->por_mostrar() == 0; }, 2000));
    for (QWidget* w : itens) EXPECT_TRUE(w->isVisible());

    // A new list before the rest was shown: the old cards are not shown again.
    QList<QWidget*> mais;
    for (int i = 0; i < 84; ++i) mais.append(new QWidget);
    g->acrescentar(mais);
    // Replacing the list may delete the old cards. QPointer turns null in that case, where a plain
    // pointer would dangle, and the check below accepts either outcome.
    const QPointer<QWidget> longe = mais.back();
    g->definir({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return g->por_mostrar() == 0; }, 2000));
    EXPECT_TRUE(!longe || !longe->isVisible());
}

// Adds installs that stay unfinished to the cover routes, so that cards can be painted in each job
// state. Jobs started in gerenciador() outlive the fixture, so TearDown has to empty it.
class CartoesCatalogo : public CapasRemotas {
protected:
    void SetUp() override {
        CapasRemotas::SetUp();
        // The installs below never get an answer: their jobs stay where the test puts them.
        lento = std::make_unique<teste::ServidorHttp>();
        lento->rota("/nunca.iso", Rota{.espera_antes_cabecalhos = std::chrono::milliseconds(60000)});
    }
    void TearDown() override {
        // The order matters: cancel first, then close the server so that blocked workers wake,
        // then wait. A job left in the shared manager would take a running place from the next
        // test, which counts on two jobs running and the third waiting.
        for (GerenciadorInstalacoes* g : {&gerenciador(), &outro})
            for (const auto& [id, j] : g->ativos()) g->cancelar(id, QStringLiteral("teste"));
        // Closing the server ends the installers' waits; no worker is left at the exit.
        lento.reset();
        EXPECT_TRUE(QTest::qWaitFor([] { return gerenciador().ativos().empty(); }, 30000));
        EXPECT_TRUE(QTest::qWaitFor([this] { return outro.ativos().empty(); }, 30000));
    }
    // A card finds its job by the game's id, so tests call this with the same id for iniciar() and
    // for the card.
    JogoMembro com_job(const std::string& id, const std::string& nome) {
        return jogo(id, nome, srv.url("/pequena.jpg"), lento->url("/nunca.iso"));
    }
    // Held by pointer so that TearDown can close it while the managers still exist.
    std::unique_ptr<teste::ServidorHttp> lento;
    // A second manager with its own jobs and installed games. Cards follow it when it is passed as
    // the last argument, and follow gerenciador() otherwise.
    GerenciadorInstalacoes outro;
};

TEST_F(CartoesCatalogo, EmBreveFilaEtapasEBadges) {
    theme::aplicar(*qApp);
    GerenciadorInstalacoes& g = gerenciador();
    CarregadorCapas capas;
    const QColor laranja(0xF9, 0x73, 0x16);

    // Coming soon: hovering changes neither the zoom nor the bottom badges.
    JogoMembro breve = jogo("9", "Futuro", srv.url("/pequena.jpg"));
    breve.motivo = "soon";
    CartaoCatalogo cb(breve, nullptr, &capas);
    cb.resize(160, CartaoCatalogo::altura(160));
    // The name goes through Qt's plain-text conversion because tooltips accept rich text: a name
    // with `<` or `&` must not be read as markup.
    EXPECT_EQ(cb.toolTip(), Qt::convertFromPlainText(QStringLiteral("Futuro — em breve"), Qt::WhiteSpaceNormal));
    pintar(&cb);
    // The cover has to be loaded before the first picture is taken, or its arrival between the two
    // would look like an effect of hovering.
    ASSERT_TRUE(esperar(capas, url("/pequena.jpg")));
    const QImage antes = pintar(&cb);
    cb.definir_hover(true);
    // No change is expected, so there is no condition to wait for; this only gives a wrong zoom
    // time to show.
    QTest::qWait(400);
    const QImage depois = pintar(&cb);
    EXPECT_DOUBLE_EQ(cb.zoom(), cc::ZOOM);
    const int base = cb.height() - cc::ALTURA_NOME;
    EXPECT_TRUE(mesma_regiao(antes, depois, QRect(9, base - 30, 140, 20)));
    EXPECT_TRUE(mesma_regiao(antes, depois, QRect(9, 9, 60, 20)));

    // A card that is not coming soon zooms in on hover.
    CartaoCatalogo normal(jogo("8", "Normal", srv.url("/pequena.jpg")), nullptr, &capas);
    EXPECT_EQ(normal.toolTip(), Qt::convertFromPlainText(QStringLiteral("Baixar Normal"), Qt::WhiteSpaceNormal));
    normal.definir_hover(true);
    // The zoom is animated, so the test waits for its final value.
    ASSERT_TRUE(QTest::qWaitFor([&] { return normal.zoom() == cc::ZOOM_HOVER; }, 2000));
    // The navigation sets the flag directly; the card follows at its next paint.
    normal.resize(160, CartaoCatalogo::altura(160));
    normal.hover = false;
    pintar(&normal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return normal.zoom() == cc::ZOOM; }, 2000));

    // Two jobs run, the third waits: "Na fila", 0 % and a 2 % sliver.
    g.iniciar(com_job("1", "Um"));
    g.iniciar(com_job("2", "Dois"));
    g.iniciar(com_job("3", "Tres"));
    QTest::qWait(500);  // the installers' first progress lands before the test's
    CartaoCatalogo fila(com_job("3", "Tres"), nullptr, &capas);
    fila.resize(200, CartaoCatalogo::altura(200));
    // This card was created after its job was queued, and no event-loop turn has run since, so the
    // stage must come from the manager's current state.
    EXPECT_EQ(fila.etapa(), QStringLiteral("Na fila"));
    const QImage f = pintar(&fila);
    const int capa_baixo = fila.height() - cc::ALTURA_NOME - 1;
    const int y = capa_baixo - 16 + 2;
    // The bar leaves 12 pixels at each side of the cover: 200 - 1 - 24 = 175. The 2 % sliver is
    // 3.5 pixels, from x = 12 to 15.5, so x = 13 falls inside it and int(15.5) + 3 = 18 outside.
    const double trilho = 200 - 1 - 24;
    const QColor dentro = f.pixelColor(13, y);
    EXPECT_GT(dentro.red(), 150) << dentro.name().toStdString();
    EXPECT_GT(dentro.red(), dentro.blue());
    const QColor fora = f.pixelColor(static_cast<int>(12 + trilho * 0.02) + 3, y);
    EXPECT_LT(fora.red(), 80) << fora.name().toStdString();
    // The stage band holds text, the bottom badges are gone under a job.
    bool texto = false;
    // One light pixel is enough. The blue cover cannot supply it, as the lightness of (30, 30,
    // 200) is only 115.
    for (int x = 60; x < 140 && !texto; ++x)
        for (int yy = fila.height() / 2 - 30; yy < fila.height() / 2; ++yy)
            texto = texto || f.pixelColor(x, yy).lightness() > 150;
    EXPECT_TRUE(texto);

    // Running: below 0.62 "Baixando", from 0.62 on "Instalando"; paused wins.
    CartaoCatalogo um(com_job("1", "Um"), nullptr, &capas);
    um.resize(200, CartaoCatalogo::altura(200));
    // Emitting the manager's signal replaces real installer progress. 0.61 and 0.62 lie on either
    // side of the change of stage, and the upper value already belongs to the new one.
    emit g.progresso_interno(QStringLiteral("1"), QStringLiteral("Baixando…"), 0.61);
    EXPECT_EQ(um.etapa(), QStringLiteral("Baixando"));
    emit g.progresso_interno(QStringLiteral("1"), QStringLiteral("Instalando…"), 0.62);
    EXPECT_EQ(um.etapa(), QStringLiteral("Instalando"));
    const QImage i62 = pintar(&um);
    // At 0.62 the fill reaches about x = 120, so the middle of the track, x = 99, must be
    // coloured. `y` still fits because this card has the same size as the previous one.
    const QColor meio = i62.pixelColor(12 + static_cast<int>(trilho * 0.5), y);
    EXPECT_GT(meio.red() + meio.blue(), 200) << meio.name().toStdString();
    g.alternar_pausa(QStringLiteral("1"));
    EXPECT_EQ(um.etapa(), QStringLiteral("Pausado"));
    // No job was started for this card's id, so its stage stays empty while the same manager is
    // busy with others.
    EXPECT_EQ(cb.etapa(), QString());
    (void)laranja;
}

TEST_F(CartoesCatalogo, InstaladoEFalhaDaCapa) {
    theme::aplicar(*qApp);
    CarregadorCapas capas;
    CartaoCatalogo inst(jogo("5", "Instalado", srv.url("/pequena.jpg")), nullptr, &capas, &outro);
    // Registered after the card was built, so the card must pick up a change in the installed
    // list. The key has to equal the game's id.
    outro.lembrar_instalados({{QStringLiteral("5"),
                               instalar_membros::Registro{{"system", "psx"}, {"path", "/x.iso"}, {"name", "Instalado"}}}});
    inst.resize(200, CartaoCatalogo::altura(200));
    pintar(&inst);
    ASSERT_TRUE(esperar(capas, url("/pequena.jpg")));
    const QImage img = pintar(&inst);
    // "INSTALADO" top right: green text on a dark badge.
    bool verde = false;
    for (int x = 120; x < 192; ++x)
        for (int y = 9; y < 28; ++y) {
            const QColor c = img.pixelColor(x, y);
            // The cover cannot pass for the badge's text: its green is only about 30.
            verde = verde || (c.green() > 150 && c.red() < 150 && c.blue() < 150);
        }
    EXPECT_TRUE(verde);
    // The cover itself is blue (the JPEG), around the centre.
    const QColor centro = img.pixelColor(100, 100);
    EXPECT_GT(centro.blue(), 150) << centro.name().toStdString();

    // A cover that fails paints the default cover: no blue anywhere on it.
    CartaoCatalogo falha(jogo("6", "Falha", srv.url("/lixo.png")), nullptr, &capas, &outro);
    falha.resize(200, CartaoCatalogo::altura(200));
    pintar(&falha);
    ASSERT_TRUE(esperar(capas, url("/lixo.png")));
    const QImage fi = pintar(&falha);
    // The loader answers a broken cover with a null pixmap, and the card must then paint its own
    // default instead of keeping a blank.
    EXPECT_LT(fi.pixelColor(100, 100).blue(), 120);
    // The default cover's brand mark: pixels other than the bare surface inside the cover.
    int marca = 0;
    // Each differing pixel adds 1. The threshold of 50 keeps a few stray pixels from passing as a
    // drawn mark.
    for (int x = 40; x < 160; ++x)
        for (int y = 60; y < 200; ++y) marca += fi.pixelColor(x, y) != QColor(0x15, 0x15, 0x15);
    EXPECT_GT(marca, 50) << "the default cover is drawn, not the bare surface";
}

// The screenshot: a catalogue grid at 1180 x 740 with a card in each state.
TEST_F(CartoesCatalogo, CapturaDaGrade) {
    theme::aplicar(*qApp);
    GerenciadorInstalacoes& g = gerenciador();
    // Declared before the window, so it is destroyed after it: the cards keep a pointer to this
    // loader.
    CarregadorCapas capas;
    QWidget janela;
    janela.resize(1180, 740);
    janela.setStyleSheet(QStringLiteral("background:#0A0A0A;"));
    auto* v = new QVBoxLayout(&janela);
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    auto* grade = new GradeCatalogo(150, 16, 9);
    area->setWidget(grade);
    v->addWidget(area);

    JogoMembro breve = jogo("10", "Em Breve Total", srv.url("/grande.png"));
    breve.motivo = "soon";
    g.iniciar(com_job("11", "Baixando Agora"));
    g.iniciar(com_job("12", "Pausado Aqui"));
    g.iniciar(com_job("13", "Na Fila Ainda"));
    // The shared manager already has its two running jobs, and a third would wait in the queue, so
    // the installing card gets its job from the second manager.
    outro.iniciar(com_job("14", "Instalando Já"));
    QTest::qWait(500);  // the installers' first progress lands before the test's
    emit g.progresso_interno(QStringLiteral("11"), QStringLiteral("Baixando…"), 0.40);
    emit g.progresso_interno(QStringLiteral("12"), QStringLiteral("Baixando…"), 0.33);
    g.alternar_pausa(QStringLiteral("12"));
    emit outro.progresso_interno(QStringLiteral("14"), QStringLiteral("Instalando…"), 0.70);
    outro.lembrar_instalados({{QStringLiteral("15"),
                               instalar_membros::Registro{{"system", "psx"}, {"path", "/x.iso"}, {"name", "Pronto"}}}});

    auto* pairado = new CartaoCatalogo(jogo("16", "Com o Mouse em Cima", srv.url("/pequena.jpg")), nullptr, &capas, &outro);
    // The stage checks below use positions in this list, so reordering the cards means changing
    // those indexes too.
    QList<QWidget*> itens{new CartaoCatalogo(breve, nullptr, &capas),
                          new CartaoCatalogo(com_job("13", "Na Fila Ainda"), nullptr, &capas),
                          new CartaoCatalogo(com_job("11", "Baixando Agora"), nullptr, &capas),
                          new CartaoCatalogo(com_job("14", "Instalando Já"), nullptr, &capas, &outro),
                          new CartaoCatalogo(com_job("12", "Pausado Aqui"), nullptr, &capas),
                          new CartaoCatalogo(jogo("15", "Pronto", srv.url("/grande.png")), nullptr, &capas, &outro),
                          pairado,
                          new CartaoCatalogo(jogo("17", "Capa Quebrada", srv.url("/lixo.png")), nullptr, &capas, &outro)};
    grade->acrescentar(itens);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    // All cards share one loader, so once these three addresses are answered no card is still
    // waiting for its cover when the picture is taken.
    for (const char* u : {"/grande.png", "/pequena.jpg", "/lixo.png"}) ASSERT_TRUE(esperar(capas, url(u)));
    pairado->definir_hover(true);
    // Gives the hover zoom time to finish and the cards a chance to repaint before the capture.
    QTest::qWait(500);
    EXPECT_EQ(static_cast<CartaoCatalogo*>(itens[1])->etapa(), QStringLiteral("Na fila"));
    EXPECT_EQ(static_cast<CartaoCatalogo*>(itens[2])->etapa(), QStringLiteral("Baixando"));
    EXPECT_EQ(static_cast<CartaoCatalogo*>(itens[3])->etapa(), QStringLiteral("Instalando"));
    EXPECT_EQ(static_cast<CartaoCatalogo*>(itens[4])->etapa(), QStringLiteral("Pausado"));
    const QString arquivo = teste::salvar_captura(&janela, QStringLiteral("catalogo_cartoes_grade"));
    EXPECT_TRUE(fs::exists(arquivo.toStdString()));
}

}  // namespace
}  // namespace tavix::ui
