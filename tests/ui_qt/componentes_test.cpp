// qpa: offscreen
#include <gtest/gtest.h>

#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QImage>
#include <QPainter>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>
#include <QMenu>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QApplication>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/theme/fontes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = tavix::ui;
using tavix::teste::PastaTemporaria;

// A picture in horizontal bands of 10 px, each of its own grey, so a crop shows in the pixels.
QString faixas(const fs::path& pasta, const QString& nome, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        // Rows 0 to 9 get 20, rows 10 to 19 get 240, and so on in turn.
        const int g = (y / 10) % 2 ? 240 : 20;
        // Green climbs with the row: in a 1500 px picture row 750 gets 127. It stays below 255
        // because y is less than h.
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(g, (y * 255) / h, 0));
    }
    const QString caminho = QString::fromStdString((pasta / nome.toStdString()).string());
    img.save(caminho, "PNG");
    return caminho;
}

// Each test gets its own temporary folder, but the decode counter and the cover cache live in the
// process. Tests therefore compare the counter with an earlier reading, not with a fixed number.
class Capas : public ::testing::Test {
protected:
    PastaTemporaria pasta_{"tavix-capas"};
};

TEST_F(Capas, DecodificaNoTamanhoECortaDoTopo) {
    const QString grande = faixas(pasta_.caminho(), QStringLiteral("g.png"), 1000, 1500);
    const auto pm = ui::capa(grande, 160, 213, 1.0);
    ASSERT_TRUE(pm);
    // 1000 x 1500 brought to 160 px wide is 160 x 240, the smallest size that still covers the 160
    // x 213 box. That leaves 27 rows to crop, and 9 of them, a third, come off the top.
    EXPECT_EQ(ui::detail::ultimo_tamanho_pedido(), QSize(160, 240));
    EXPECT_EQ(pm->size(), QSize(160, 213));
    // Cropped from y = 9 of the 240 px decode: the green channel tells the source row.
    const QImage via_capa = pm->toImage();
    // Builds the expected picture by hand with the same scaled decode, so the comparison can be
    // exact to the pixel.
    QImageReader leitor(grande);
    leitor.setScaledSize(QSize(160, 240));
    const QImage esperado = leitor.read().copy(0, 9, 160, 213);
    // QImage comparison fails on differing formats, whatever the pixels, so both sides are
    // converted first.
    EXPECT_EQ(via_capa.convertToFormat(QImage::Format_RGB32), esperado.convertToFormat(QImage::Format_RGB32));

    // Narrower than the box: no scaled size is asked of the reader, hence the empty size below,
    // and the enlargement happens after the decode.
    const QString pequena = faixas(pasta_.caminho(), QStringLiteral("p.png"), 80, 100);
    const auto up = ui::capa(pequena, 160, 213, 1.0);
    ASSERT_TRUE(up);
    EXPECT_TRUE(ui::detail::ultimo_tamanho_pedido().isEmpty()) << "decoded whole";
    EXPECT_EQ(up->size(), QSize(160, 213));

    const auto dois = ui::capa(grande, 160, 213, 2.0);
    ASSERT_TRUE(dois);
    // At ratio 2 the pixmap holds twice the pixels each way, 320 x 426, and the ratio set on it
    // keeps its logical size at 160 x 213.
    EXPECT_EQ(dois->size(), QSize(320, 426));
    EXPECT_DOUBLE_EQ(dois->devicePixelRatio(), 2.0);
}

TEST_F(Capas, CacheToqueQuebradoELimite) {
    const QString c = faixas(pasta_.caminho(), QStringLiteral("c.png"), 300, 400);
    ASSERT_TRUE(ui::capa(c, 160, 213));
    // Baseline for the steps below: a repeat with the same path, size and modification time must
    // leave it alone.
    const int n = ui::detail::decodificacoes();
    ASSERT_TRUE(ui::capa(c, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), n);
    // Moves the modification time without changing the content. Five seconds is enough to show
    // even where file times are coarse.
    fs::last_write_time(c.toStdString(), fs::last_write_time(c.toStdString()) + std::chrono::seconds(5));
    ASSERT_TRUE(ui::capa(c, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), n + 1) << "a touched file is a new entry";

    const fs::path quebrado = pasta_.caminho() / "quebrado.jpg";
    tavix::teste::escrever_arquivo(quebrado, "isto não é uma imagem");
    const QString q = QString::fromStdString(quebrado.string());
    EXPECT_FALSE(ui::capa(q, 160, 213));
    // Read after the first failed attempt, so the second call shows that a failure is cached like
    // a picture.
    const int m = ui::detail::decodificacoes();
    EXPECT_FALSE(ui::capa(q, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), m) << "remembered without decoding";
    // A null path, a zero width and a missing file each give an empty result.
    EXPECT_FALSE(ui::capa(QString(), 160, 213));
    EXPECT_FALSE(ui::capa(c, 0, 213));
    EXPECT_FALSE(ui::capa(QStringLiteral("/nao/existe.png"), 160, 213));

    // Sizes as keys: entry 361 drops the least recently used one.
    for (int w = 1; w <= 361; ++w) ui::capa(c, w, 10);
    // The 361 new keys first push out what the earlier steps loaded and then width 1, which leaves
    // widths 2 to 361.
    EXPECT_EQ(ui::detail::capas_em_cache(), ui::LIMITE_CAPAS);
    const int antes = ui::detail::decodificacoes();
    // The newest key is a hit and evicts nothing, so the next request still tests the state the
    // loop left behind.
    ui::capa(c, 361, 10);
    EXPECT_EQ(ui::detail::decodificacoes(), antes) << "recent entry kept";
    ui::capa(c, 1, 10);
    EXPECT_EQ(ui::detail::decodificacoes(), antes + 1) << "oldest entry dropped";
}

TEST_F(Capas, TextoCortadoEQuebrado) {
    const QFont f = tavix::ui::fontes::fonte("corpo");
    const QString longo = QStringLiteral("The Legend of Zelda: Breath of the Wild");
    // A 20 px limit is too narrow to be useful, so the result may be wider than asked: over 20 px,
    // but no more than 40.
    const QString e = ui::elidir(longo, f, 20);
    EXPECT_LE(QFontMetrics(f).horizontalAdvance(e), 40);
    EXPECT_GT(QFontMetrics(f).horizontalAdvance(e), 20);
    // U+2026, the single ellipsis character, not three dots.
    EXPECT_TRUE(e.endsWith(QChar(0x2026)));
    EXPECT_EQ(ui::elidir(QString(), f, 100), QString());
    // With one line allowed, wrapping comes down to eliding: same text, and the flag reports the
    // cut.
    const auto [uma, cortada] = ui::quebrar(longo, f, 120, 1);
    ASSERT_EQ(uma.size(), 1);
    EXPECT_TRUE(cortada);
    EXPECT_EQ(uma[0], ui::elidir(longo, f, 120));
    // Two lines are allowed but the text fits in one, so one comes back and nothing is marked as
    // cut.
    const auto [duas, corte2] = ui::quebrar(QStringLiteral("Super Mario"), f, 400, 2);
    EXPECT_EQ(duas, QStringList{QStringLiteral("Super Mario")});
    EXPECT_FALSE(corte2);
    const auto [tres, corte3] = ui::quebrar(longo, f, 90, 2);
    EXPECT_EQ(tres.size(), 2);
    EXPECT_TRUE(corte3);
    // The space at the break must not stay on the first line, where it would count towards the
    // width and shift centred text.
    EXPECT_FALSE(tres[0].endsWith(u' '));
}

TEST_F(Capas, PinturaSemArteBadgeCtaEEstado) {
    QImage img(400, 300, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter p(&img);
    // Unusual pen, brush and opacity values, so that a drawing helper that fails to restore the
    // painter shows up in the checks after the calls.
    p.setPen(QColor(1, 2, 3));
    p.setBrush(QColor(4, 5, 6));
    p.setOpacity(0.9);
    const QPen caneta = p.pen();

    // No mark file: "TAVIX" on #151515.
    tavix::paths::ASSETS_DIR = pasta_.caminho();
    // False means that the picture could not be loaded; the default cover is painted all the same,
    // as the pixel checks below show.
    EXPECT_FALSE(ui::desenhar_capa(p, QRect(0, 0, 160, 213), QStringLiteral("/nao/existe.png"), 12, false));
    // By default x is the right edge of the badge. QRect::right() is the last column inside, hence
    // the + 1 in the check.
    const QRect badge = ui::desenhar_badge(p, 100, 250, QStringLiteral("NOVO"), QStringLiteral("desconhecido"));
    EXPECT_EQ(badge.right() + 1, 100);
    EXPECT_EQ(badge.height(), 20);
    // The final true makes x the left edge instead. The width must not depend on which side is
    // anchored.
    const QRect esq = ui::desenhar_badge(p, 200, 250, QStringLiteral("NOVO"), QStringLiteral("tag"), true);
    EXPECT_EQ(esq.left(), 200);
    EXPECT_EQ(esq.width(), badge.width());
    ui::desenhar_cta(p, QRect(200, 20, 180, 48), QStringLiteral("Jogar"), QString());
    EXPECT_EQ(p.pen(), caneta);
    EXPECT_EQ(p.brush().color(), QColor(4, 5, 6));
    EXPECT_DOUBLE_EQ(p.opacity(), 0.9);
    EXPECT_FALSE(p.hasClipping());
    p.end();
    const QColor fundo = QColor::fromRgba(img.pixel(5, 5));
    // The painter's 0.9 opacity applies to the cover as well: 21 * 0.9 over black is about 19.
    EXPECT_NEAR(fundo.red(), 0x15 * 0.9, 2);
    bool texto = false;
    // Scans the middle of the 160 x 213 cover. The background there is about 19, so a red value
    // above 40 has to come from the letters.
    for (int y = 90; y < 120; ++y)
        for (int x = 40; x < 120; ++x)
            if (QColor::fromRgba(img.pixel(x, y)).red() > 40) texto = true;
    EXPECT_TRUE(texto) << "\"TAVIX\" drawn";
    // Same kind look: an unknown kind paints like "tag".
    EXPECT_EQ(img.copy(badge), img.copy(esq));
    // Text alone is centred: white pixels spread evenly around the pill's centre.
    int min_x = 1000, max_x = 0;
    // The scan covers the pill's own rectangle, 200 to 379 by 20 to 67, and keeps the leftmost and
    // rightmost nearly white columns.
    for (int y = 20; y < 68; ++y)
        for (int x = 200; x < 380; ++x) {
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            if (c.red() > 235 && c.green() > 235 && c.blue() > 235) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        }
    // With no white pixel found, min_x stays 1000 and max_x 0, so this stops the test before the
    // average is taken.
    ASSERT_LT(min_x, max_x);
    // The pill's centre is 200 + 180 / 2 = 290. The tolerance of 4 px allows for the uneven shapes
    // of the first and last letters.
    EXPECT_NEAR((min_x + max_x) / 2.0, 290, 4);
}

// The image-format plugins this process has loaded, by file.
std::set<std::string> plugins_de_imagem() {
    // On Linux this lists the files mapped into the process, loaded shared libraries among them.
    std::ifstream mapas("/proc/self/maps");
    std::set<std::string> nomes;
    // A library is mapped in several segments and so appears on several lines; the set reduces
    // them to one name.
    for (std::string linha; std::getline(mapas, linha);)
        if (const auto i = linha.find("/imageformats/"); i != std::string::npos) nomes.insert(linha.substr(i));
    return nomes;
}

TEST_F(Capas, MarcaA18PorCento) {
    // The folder is a global, and the test above points it at its own temporary folder, so a test
    // that needs the real mark has to set it itself.
    tavix::paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    // The mark is read as the PNG it is: no image plugin is loaded to guess its format.
    const auto antes = plugins_de_imagem();
    ASSERT_TRUE(ui::marca_da_capa_padrao());
    EXPECT_EQ(ui::marca_da_capa_padrao()->width(), 208);
    EXPECT_EQ(plugins_de_imagem(), antes);
    QImage img(160, 213, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter p(&img);
    ui::desenhar_capa_padrao(p, img.rect());
    p.end();
    // Looks for the brightest pixel, which is one the mark covers fully; its antialiased edges are
    // darker.
    int maior = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) maior = std::max(maior, QColor::fromRgba(img.pixel(x, y)).red());
    // White at 0.18 over #151515: 21 + 0.18 * (255 - 21) = 63.
    EXPECT_NEAR(maior, 63, 3);
    // Close to the corner there is no mark, so the plain background must show.
    EXPECT_EQ(QColor::fromRgba(img.pixel(2, 2)), QColor(0x15, 0x15, 0x15));
}

}  // namespace

namespace {

// Runs `f` on the next popup menu once it is open, then closes it.
QTimer* no_proximo_menu(std::function<void(QMenu*)> f) {
    // Arm this before the action that opens the menu: the opening call returns once the menu is
    // closed, and until then a timer is what can still run. It has no parent and deletes itself
    // after the first menu; if none is going to open, the caller deletes it.
    auto* t = new QTimer;
    QObject::connect(t, &QTimer::timeout, t, [t, f] {
        // Null while no popup is open or when the popup is not a menu; the next tick, 10 ms later,
        // tries again.
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            f(m);
            m->close();
            // The timer is in the middle of emitting its own signal, so it cannot be deleted on
            // the spot.
            t->deleteLater();
        }
    });
    t->start(10);
    return t;
}

// Separators are left out and the order is kept, so tests can compare the whole menu with one
// list.
QStringList textos_do_menu(QMenu* m) {
    QStringList r;
    for (QAction* a : m->actions())
        if (!a->isSeparator()) r << a->text();
    return r;
}

}  // namespace

TEST(Grade, ColunasLarguraAlturaEQueLimita) {
    // Minimum item width 160, gap 16, at most 10 columns.
    ui::Grade g(160, 16, 10);
    QList<QWidget*> itens;
    for (int i = 0; i < 12; ++i) itens << new ui::CartaoJogo(QStringLiteral("J%1").arg(i), "NES", "1 MB");
    g.resize(1000, 100);
    g.show();
    g.definir(itens);
    // (1000 + 16) / (160 + 16) is 5.77, so 5 columns fit.
    EXPECT_EQ(g.colunas(), 5);
    // The four gaps take 64 px, and the other 936 shared by 5 give 187 px. The height of 323 is
    // what the card asks for at that width.
    EXPECT_EQ(itens[0]->geometry(), QRect(0, 0, 187, 323));
    // Item 6 is the second of the second row: x is 187 + 16 = 203. Rows are 24 px apart, not 16.
    EXPECT_EQ(itens[6]->geometry(), QRect(203, 323 + 24, 187, 323));
    // Twelve items in 5 columns make 3 rows, with two gaps between them.
    EXPECT_EQ(g.minimumHeight(), 3 * 323 + 2 * 24);
    g.resize(2000, 100);
    EXPECT_EQ(g.colunas(), 10);  // 11 by the formula
    // Refilling deletes the old items later, so a handler of theirs may still run.
    QPointer<QWidget> velho = itens[0];
    g.definir({});
    EXPECT_TRUE(velho);
    EXPECT_EQ(g.minimumHeight(), 0);
    // No event loop is running here, so the deferred deletions have to be delivered by hand before
    // the pointer clears.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(velho);
}

TEST(Grade, SetasConsumidasEPrimeiroLayout) {
    QScrollArea area;
    auto* g = new ui::Grade(160, 16, 10);
    QList<QWidget*> itens;
    for (int i = 0; i < 7; ++i) itens << new ui::CartaoJogo(QStringLiteral("J%1").arg(i), "NES", "1 MB", {}, nullptr, i);
    g->definir(itens);
    area.setWidget(g);
    area.setWidgetResizable(true);
    area.resize(1020, 400);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    // Fixes the width whatever the scroll area gave it. Five columns put items 0 to 4 in the first
    // row and 5 and 6 in the second.
    g->resize(1000, g->minimumHeight());
    ASSERT_EQ(g->colunas(), 5);
    // True when the key was consumed. An ignored key goes on to the parent widgets, and the scroll
    // area would scroll while the focus stays put.
    auto tecla = [](QWidget* w, int k) {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        const bool aceito = QApplication::sendEvent(w, &e);
        return aceito && e.isAccepted();
    };
    itens[6]->setFocus();
    EXPECT_TRUE(tecla(itens[6], Qt::Key_Down));  // last row: nothing, consumed
    EXPECT_TRUE(itens[6]->hasFocus());
    // One row up is five items back: 6 - 5 = 1.
    EXPECT_TRUE(tecla(itens[6], Qt::Key_Up));
    EXPECT_TRUE(itens[1]->hasFocus());
    EXPECT_TRUE(tecla(itens[1], Qt::Key_Up));  // first row: nothing, consumed
    EXPECT_TRUE(itens[1]->hasFocus());
    EXPECT_TRUE(tecla(itens[1], Qt::Key_End));
    EXPECT_TRUE(itens[6]->hasFocus());
    // Focus moved by the arrow, Home and End keys must count as keyboard focus. The list holds
    // plain QWidget pointers, so the cast goes through the real class first.
    EXPECT_TRUE(static_cast<ui::Pintavel*>(static_cast<ui::CartaoJogo*>(itens[6]))->foco_teclado);
    EXPECT_TRUE(tecla(itens[6], Qt::Key_Home));
    EXPECT_TRUE(itens[0]->hasFocus());

    // Before the first layout (remembered columns 0; here a subclass that lays out nothing):
    // Up and Down move by one.
    struct SemLayout : ui::Grade {
        void reposicionar() override {}
    };
    SemLayout antes;
    QList<QWidget*> poucos{new ui::CartaoJogo("a", "", ""), new ui::CartaoJogo("b", "", ""), new ui::CartaoJogo("c", "", "")};
    antes.definir(poucos);
    antes.resize(1000, 400);
    antes.show();
    // hasFocus() is true only in the active window, so the grid must be active before the focus
    // checks.
    antes.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&antes));
    poucos[0]->setFocus();
    EXPECT_TRUE(tecla(poucos[0], Qt::Key_Down));
    EXPECT_TRUE(poucos[1]->hasFocus());
    EXPECT_TRUE(tecla(poucos[1], Qt::Key_Up));
    EXPECT_TRUE(poucos[0]->hasFocus());
}

TEST(Grade, AcrescentarPoeSoOsNovosComoDefinir) {
    auto cartoes = [](int de, int ate) {
        QList<QWidget*> l;
        for (int i = de; i < ate; ++i) l << new ui::CartaoJogo(QStringLiteral("J%1").arg(i), "NES", "1 MB");
        return l;
    };
    // `referencia` gets all twelve items in one go, and its geometry is what the grid filled in
    // two steps has to match.
    ui::Grade g(160, 16, 10), referencia(160, 16, 10);
    for (ui::Grade* x : {&g, &referencia}) {
        x->resize(1000, 100);
        x->show();
    }
    // Seven items leave the second row with two, so the new ones both complete that row and start
    // a third.
    const QList<QWidget*> velhos = cartoes(0, 7), novos = cartoes(7, 12);
    g.definir(velhos);
    // Waits for the first showing to be over before the counter is installed, or its show events
    // would be counted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&g));
    // The items in place are not shown again.
    struct ContaMostrar : QObject {
        int mostrados = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Show) ++mostrados;
            // Counts without swallowing: the event still reaches the item.
            return false;
        }
    } contador;
    for (QWidget* w : velhos) w->installEventFilter(&contador);
    g.acrescentar(novos);
    EXPECT_EQ(contador.mostrados, 0);

    referencia.definir(cartoes(0, 12));
    ASSERT_EQ(g.itens(), velhos + novos);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(g.itens()[i]->parentWidget(), &g);
        EXPECT_TRUE(g.itens()[i]->isVisible()) << i;
        EXPECT_EQ(g.itens()[i]->geometry(), referencia.itens()[i]->geometry()) << i;
    }
    EXPECT_EQ(g.minimumHeight(), referencia.minimumHeight());
    EXPECT_EQ(g.colunas(), referencia.colunas());
    // The new ones take part in the arrow keys.
    g.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&g));
    novos[0]->setFocus();
    ASSERT_TRUE(novos[0]->hasFocus());
    // The first new item is number 7, so Left has to cross from the new items to the last old one,
    // number 6.
    QKeyEvent esquerda(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    QApplication::sendEvent(novos[0], &esquerda);
    EXPECT_TRUE(velhos[6]->hasFocus());

    // While held, the new items follow the list waiting for the hold's end.
    g.segurar();
    const QList<QWidget*> outros = cartoes(12, 14), mais = cartoes(14, 15);
    g.definir(outros);
    g.acrescentar(mais);
    // Neither call touches the items on screen during the hold; both change the list that is
    // waiting.
    EXPECT_EQ(g.itens(), velhos + novos);
    g.soltar();
    EXPECT_EQ(g.itens(), outros + mais);
}

TEST(LinhaDownload, JogavelNaFilaEAcoes) {
    // Playable takes both a status of Instalado and a data value; the cases below take away one at
    // a time.
    ui::LinhaDownload inst("Jogo", "NES", "1 MB", "Instalado", {}, std::nullopt, nullptr, QStringLiteral("d"));
    EXPECT_TRUE(inst.navegavel());
    QSignalSpy jogar(&inst, &ui::LinhaDownload::jogar);
    inst.acionar();
    ASSERT_EQ(jogar.count(), 1);
    // The signal carries the data value given to the constructor, so the receiver can tell which
    // game was meant.
    EXPECT_EQ(jogar[0][0].toString(), QStringLiteral("d"));
    EXPECT_EQ(inst.accessibleName(), QStringLiteral("Jogo, NES. Instalado"));

    // It has data but is still queued: the status alone keeps it from being playable.
    ui::LinhaDownload fila("Jogo", "NES", "1 MB", "Na fila", {}, 0.0, nullptr, QStringLiteral("d"));
    EXPECT_FALSE(fila.navegavel());
    QSignalSpy nada(&fila, &ui::LinhaDownload::jogar);
    fila.acionar();
    EXPECT_EQ(nada.count(), 0);
    EXPECT_EQ(ui::LinhaDownload::cor_do_status("Na fila"), QString::fromLatin1(ui::tokens::TEXTO_3));
    EXPECT_EQ(ui::LinhaDownload::cor_do_status("Falhou"), QString::fromLatin1(ui::tokens::ERRO_TEXTO));
    EXPECT_EQ(ui::LinhaDownload::cor_do_status("Concluído"), QString::fromLatin1(ui::tokens::SUCESSO_TEXTO));
    EXPECT_EQ(ui::LinhaDownload::cor_do_status("Baixando 3%"), QString::fromLatin1(ui::tokens::VIOLETA_TEXTO));
    // No data: never playable, whatever the status.
    EXPECT_FALSE(ui::LinhaDownload("J", "", "", "Instalado").navegavel());

    // With actions: the two icon buttons, pause and cancel by click.
    ui::LinhaDownload acoes("Jogo", "NES", "1 MB", "Baixando", {}, 40.0, nullptr, {}, {}, true, false);
    // The buttons are 32 px squares, 16 px from the right edge and 6 px apart: x is 536 for cancel
    // and 498 for pause. In a 72 px row (72 - 32) / 2 centres them at y 20.
    acoes.resize(600, 72);
    EXPECT_EQ(acoes.botao_cancelar(), QRect(600 - 16 - 32, 20, 32, 32));
    EXPECT_EQ(acoes.botao_pausa(), QRect(600 - 16 - 32 - 6 - 32, 20, 32, 32));
    QSignalSpy pausar(&acoes, &ui::LinhaDownload::pausar), cancelar(&acoes, &ui::LinhaDownload::cancelar);
    QTest::mouseClick(&acoes, Qt::LeftButton, {}, acoes.botao_pausa().center());
    QTest::mouseClick(&acoes, Qt::LeftButton, {}, acoes.botao_cancelar().center());
    EXPECT_EQ(pausar.count(), 1);
    EXPECT_EQ(cancelar.count(), 1);
}

TEST(LinhaDownload, TecladoEControleAlcancamAsLinhasComAcao) {
    // A playable row and a row with pause and cancel are Tab stops and controller targets;
    // a queued row without actions is neither.
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* inst = new ui::LinhaDownload("Jogo", "NES", "1 MB", "Instalado", {}, std::nullopt, nullptr, QStringLiteral("d"));
    auto* acoes = new ui::LinhaDownload("Baixando", "NES", "1 MB", "40%", {}, 40.0, nullptr, {}, {}, true, false);
    auto* fila = new ui::LinhaDownload("Fila", "NES", "1 MB", "Na fila", {}, 0.0);
    for (auto* l : {inst, acoes, fila}) lay->addWidget(l);
    w.resize(600, 260);
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    EXPECT_TRUE(inst->focusPolicy() & Qt::TabFocus);
    EXPECT_TRUE(acoes->focusPolicy() & Qt::TabFocus);
    EXPECT_EQ(fila->focusPolicy(), Qt::NoFocus);
    EXPECT_TRUE(acoes->navegavel());
    EXPECT_FALSE(fila->navegavel());

    QSignalSpy jogar(inst, &ui::LinhaDownload::jogar);
    QSignalSpy pausar(acoes, &ui::LinhaDownload::pausar), cancelar(acoes, &ui::LinhaDownload::cancelar);
    inst->setFocus(Qt::TabFocusReason);
    // Taken while the focus is on the other row, as the picture to compare with once this row has
    // it.
    const QImage sem_foco = acoes->grab().toImage();
    QTest::keyClick(inst, Qt::Key_Return);
    EXPECT_EQ(jogar.count(), 1);
    acoes->setFocus(Qt::TabFocusReason);
    EXPECT_NE(acoes->grab().toImage(), sem_foco) << "the focus ring shows";
    // On a row with actions Space pauses and Delete cancels, where Return on a playable row plays.
    QTest::keyClick(acoes, Qt::Key_Space);
    QTest::keyClick(acoes, Qt::Key_Delete);
    EXPECT_EQ(pausar.count(), 1);
    EXPECT_EQ(cancelar.count(), 1);
    // The controller: A pauses, X cancels.
    acoes->acionar();
    acoes->menu_por_controle();
    // The spies are not cleared, so 2 is one from the keyboard and one from the controller.
    EXPECT_EQ(pausar.count(), 2);
    EXPECT_EQ(cancelar.count(), 2);
    // A row that turns playable becomes a Tab stop; one that stops being one leaves the cycle.
    fila->atualizar(QStringLiteral("Instalado"), std::nullopt);
    EXPECT_EQ(fila->focusPolicy(), Qt::NoFocus) << "no data: still not playable";
    // Losing the Instalado status ends playability even though the data is still there, and the
    // focus policy has to follow.
    inst->atualizar(QStringLiteral("Falhou"), std::nullopt);
    EXPECT_EQ(inst->focusPolicy(), Qt::NoFocus);
}

TEST(LinhaDownload, PixelsDaCapaDaTrilhaEDosIcones) {
    PastaTemporaria pasta{"tavix-linha"};
    QImage verde(100, 100, QImage::Format_RGB32);
    // One flat colour that appears nowhere else in the row, so a single pixel tells cover from
    // surface.
    verde.fill(QColor(0, 200, 0));
    const QString arte = QString::fromStdString((pasta.caminho() / "v.png").string());
    verde.save(arte);
    ui::LinhaDownload l("Jogo", "NES", "1 MB", "Baixando", arte, 50.0);
    l.resize(600, 72);
    const QImage img = l.grab().toImage();
    // The 39 x 52 cover at (12, 10).
    EXPECT_EQ(tavix::teste::pixel(img, 30, 36), QColor(0, 200, 0));
    // The cover ends at x 50 and y 61; these two probes, at x 53 and y 64, lie just outside it.
    EXPECT_NE(tavix::teste::pixel(img, 12 + 39 + 2, 36), QColor(0, 200, 0));
    EXPECT_NE(tavix::teste::pixel(img, 30, 10 + 52 + 2), QColor(0, 200, 0));
    // The 4 px track at y 58: the filled half in the CTA gradient (orange first), then the
    // plain track.
    const int disponivel = 600 - 64 - 132 - 16;
    const QColor inicio = tavix::teste::pixel(img, 66, 60);
    EXPECT_GT(inicio.red(), 200);
    EXPECT_LT(inicio.blue(), 120);
    // The track is 600 - 64 - 132 - 16 = 388 px wide, so 50% fills 194 px, up to x 258. This
    // probe, at 255, is just inside the filled part.
    const QColor fim = tavix::teste::pixel(img, 64 + disponivel / 2 - 3, 60);
    EXPECT_GT(fim.red(), 180);
    EXPECT_GT(fim.blue(), 100);  // pink by the middle of the gradient
    // Four pixels before the track's end at x 452, well inside the unfilled half.
    const QColor vazio = tavix::teste::pixel(img, 64 + disponivel - 4, 60);
    EXPECT_LT(vazio.red(), 60);
    EXPECT_LT(tavix::teste::pixel(img, 66, 63).red(), 60);  // below the track: the surface

    // Selected by the controller: the violet focus ring at the edge.
    l.hover = true;
    // The same row grabbed again with hover set, probed at its top edge, away from the corners.
    const QImage foco = l.grab().toImage();
    const QColor anel = tavix::teste::pixel(foco, 300, 1);
    EXPECT_GT(anel.blue(), anel.green() + 40);
    EXPECT_GT(anel.red(), anel.green());
}

TEST(CartaoJogo, SemDadosNaoJogaNemAbreMenu) {
    ui::CartaoJogo c("Jogo", "NES", "1 MB");
    c.resize(187, 323);
    c.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
    QSignalSpy jogar(&c, &ui::CartaoJogo::jogar);
    QTest::keyClick(&c, Qt::Key_Return);
    QTest::mouseDClick(&c, Qt::LeftButton, {}, QPoint(50, 50));
    c.acionar();
    bool abriu = false;
    // One watcher covers all four ways of asking for the menu below: controller, Menu key,
    // Shift+F10 and a click in the corner.
    QTimer* espera = no_proximo_menu([&](QMenu*) { abriu = true; });
    c.menu_por_controle();
    QTest::keyClick(&c, Qt::Key_Menu);
    QTest::keyClick(&c, Qt::Key_F10, Qt::ShiftModifier);
    QTest::mouseClick(&c, Qt::LeftButton, {}, c.canto_menu().center());
    // Gives the 10 ms timer several ticks, so a menu that opened late would still be seen.
    QTest::qWait(100);
    // The timer deletes itself after a menu has opened; none is expected here, so the test has to
    // do it.
    delete espera;
    EXPECT_FALSE(abriu);
    EXPECT_EQ(jogar.count(), 0);
    // No "⋮" even with the pointer over it: the corner keeps the cover's pixels.
    c.hover = true;
    // Same text, size and hover as the card above; the data value is the one difference, so
    // differing corner pixels come from the menu mark.
    ui::CartaoJogo com("Jogo", "NES", "1 MB", {}, nullptr, 1);
    com.resize(187, 323);
    com.hover = true;
    const QPoint centro = c.canto_menu().center();
    EXPECT_NE(c.grab().toImage().pixel(centro), com.grab().toImage().pixel(centro));
    EXPECT_EQ(c.accessibleName(), QStringLiteral("Jogo, NES, 1 MB"));
    EXPECT_EQ(c.accessibleDescription(), QStringLiteral("Enter para jogar, tecla Menu para gerenciar"));
    // Height follows width at 4/3 plus a fixed 74 px for the text: 160 gives 213 + 74 = 287, and
    // 187 gives 249 + 74 = 323.
    EXPECT_EQ(c.minimumSize(), QSize(160, 287));
    EXPECT_EQ(ui::CartaoJogo::altura(187), 323);
}

TEST(CartaoJogo, MenuNoCantoComTraducaoSoQuandoHa) {
    for (const bool traducao : {false, true}) {
        SCOPED_TRACE(traducao);
        ui::CartaoJogo c("Jogo", "NES", "1 MB", {}, nullptr, QStringLiteral("dados"), traducao);
        c.resize(187, 323);
        c.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
        QSignalSpy jogar(&c, &ui::CartaoJogo::jogar);
        QTest::keyClick(&c, Qt::Key_Return);
        EXPECT_EQ(jogar.count(), 1);
        // The bottom left of the menu corner in screen coordinates. The menu has to open there by
        // each route, not at the pointer.
        const QPoint canto = c.mapToGlobal(c.canto_menu().bottomLeft());
        // The three routes are the Menu key, Shift+F10 and the controller; they must give the same
        // menu in the same place.
        for (int modo = 0; modo < 3; ++modo) {
            QStringList textos;
            QPoint onde;
            // The captured locals are filled while the menu is open, and it is closed before the
            // triggering call returns, so they can be read straight after it.
            no_proximo_menu([&](QMenu* m) {
                textos = textos_do_menu(m);
                onde = m->pos();
            });
            if (modo == 0) QTest::keyClick(&c, Qt::Key_Menu);
            if (modo == 1) QTest::keyClick(&c, Qt::Key_F10, Qt::ShiftModifier);
            if (modo == 2) c.menu_por_controle();
            QStringList esperado{QStringLiteral("Jogar")};
            // The translation entry goes second, right after Jogar, and the others move down.
            if (traducao) esperado << QStringLiteral("Tradução em português disponível");
            esperado << QStringLiteral("Abrir pasta do jogo") << QStringLiteral("Excluir do disco");
            EXPECT_EQ(textos, esperado) << modo;
            EXPECT_EQ(onde, canto) << modo;
        }
        QSignalSpy excluir(&c, &ui::CartaoJogo::excluir);
        no_proximo_menu([](QMenu* m) {
            // Picks the last entry, the delete one, and confirms it with Return inside the open
            // menu, as a user would.
            m->setActiveAction(m->actions().last());
            QTest::keyClick(m, Qt::Key_Return);
        });
        c.menu_por_controle();
        ASSERT_EQ(excluir.count(), 1);
        EXPECT_EQ(excluir[0][0].toString(), QStringLiteral("dados"));
    }
}

TEST(CartaoJogo, DicaSoComNomeCortadoETextoPuro) {
    // The tags are part of the name, to show that it is treated as plain text.
    ui::CartaoJogo curto("<b>Jogo</b>", "NES", "1 MB");
    // Whether the name was cut is known once the card has been painted at its size, so a grab
    // comes before the question.
    curto.resize(187, 323);
    (void)curto.grab();
    EXPECT_FALSE(curto.nome_cortado());
    const QString longo = QStringLiteral("<b>Jogo</b> com um nome tão comprido que não cabe de jeito nenhum em duas linhas do cartão");
    ui::CartaoJogo c(longo, "NES", "1 MB");
    c.resize(187, 323);
    c.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&c));
    (void)c.grab();
    EXPECT_TRUE(c.nome_cortado());
    // A tooltip request sent by hand at a point in the text area, since the cover ends near y 249.
    QHelpEvent dica(QEvent::ToolTip, QPoint(20, 300), c.mapToGlobal(QPoint(20, 300)));
    QApplication::sendEvent(&c, &dica);
    EXPECT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000));
    // Qt tooltips render text that looks like HTML as rich text, so the name has to arrive
    // escaped, with its tags visible as typed.
    EXPECT_EQ(QToolTip::text(), Qt::convertFromPlainText(longo, Qt::WhiteSpaceNormal));
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;b&gt;")));
}

TEST(LinhaSistema, EstadosCliquesEContagem) {
    ui::LinhaSistema l("nes", "Nintendo", 1234);
    l.resize(700, 60);
    QSignalSpy pedido(&l, &ui::LinhaSistema::atualizar);
    // Dots separate the thousands, as Portuguese writes them, and a count of 1 takes the singular.
    EXPECT_EQ(ui::LinhaSistema::texto_contagem(1234), QStringLiteral("1.234 jogos"));
    EXPECT_EQ(ui::LinhaSistema::texto_contagem(1), QStringLiteral("1 jogo"));
    EXPECT_EQ(ui::LinhaSistema::texto_contagem(1234567), QStringLiteral("1.234.567 jogos"));
    // While an update is running, neither the button nor the controller may ask for another.
    l.definir_estado("atualizando");
    QTest::mouseClick(&l, Qt::LeftButton, {}, l.botao().center());
    l.acionar();
    EXPECT_EQ(pedido.count(), 0);
    l.definir_estado("ok", 10);
    QTest::mouseClick(&l, Qt::LeftButton, {}, l.botao().center());
    ASSERT_EQ(pedido.count(), 1);
    EXPECT_EQ(pedido[0][0].toString(), QStringLiteral("nes"));
    // An unknown state falls back to the empty one, in which the row accepts requests again.
    l.definir_estado("qualquer");
    EXPECT_EQ(l.estado(), QString());
    l.acionar();
    // One request from the click after "ok" and one from this last call.
    EXPECT_EQ(pedido.count(), 2);
}

TEST(Hero, FraseTituloPorLarguraESinal) {
    ui::Hero h;
    // Phrases given in capitals are stored and announced in sentence case, and an art path that
    // does not load leaves the art empty.
    h.definir("Jogo", "NES", "/nao/existe.png", "CONTINUE JOGANDO", "JOGAR AGORA");
    EXPECT_EQ(h.marca(), QStringLiteral("Continue jogando"));
    EXPECT_EQ(h.texto_botao(), QStringLiteral("Jogar agora"));
    EXPECT_FALSE(h.arte().has_value());
    EXPECT_EQ(h.accessibleName(), QStringLiteral("Continue jogando: Jogo. Jogar agora"));
    // The title size changes at 760 px: 761 still gets 24, while 760 already gets 20.
    h.resize(761, 212);
    EXPECT_EQ(h.tamanho_titulo(), 24);
    h.resize(760, 212);
    EXPECT_EQ(h.tamanho_titulo(), 20);
    QSignalSpy clicado(&h, &ui::Hero::clicado);
    h.acionar();
    // Near the corner, away from the button: the whole banner is clickable.
    QTest::mouseClick(&h, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicado.count(), 2);
    EXPECT_EQ(h.focusPolicy(), Qt::TabFocus);
    ui::TituloSecao t("MEUS JOGOS");
    EXPECT_EQ(t.texto(), QStringLiteral("Meus jogos"));
    // A system name stays in capitals, while an ordinary title is lowered to sentence case.
    EXPECT_EQ(ui::TituloSecao("NES").texto(), QStringLiteral("NES"));
}

TEST(CartaoColecao, InstalarSoQuandoNaoInstalada) {
    ui::CartaoColecao nao("m1", "Clássicos", "NES, SNES", "12 GB", false);
    nao.resize(300, 148);
    QSignalSpy s(&nao, &ui::CartaoColecao::instalar);
    // The button and the controller action must both ask for the install and pass the collection's
    // id.
    QTest::mouseClick(&nao, Qt::LeftButton, {}, nao.botao().center());
    nao.acionar();
    ASSERT_EQ(s.count(), 2);
    EXPECT_EQ(s[0][0].toString(), QStringLiteral("m1"));
    ui::CartaoColecao sim("m2", "Clássicos", "NES", "12 GB", true);
    sim.resize(300, 148);
    QSignalSpy s2(&sim, &ui::CartaoColecao::instalar);
    // Same size as the first card, so the click lands where the install button would be; an
    // installed collection must ignore it.
    QTest::mouseClick(&sim, Qt::LeftButton, {}, sim.botao().center());
    sim.acionar();
    EXPECT_EQ(s2.count(), 0);
    EXPECT_EQ(sim.accessibleName(), QStringLiteral("Coleção Clássicos"));
}
