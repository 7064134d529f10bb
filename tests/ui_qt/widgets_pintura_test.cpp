/*
 * Exercises the custom-painted widgets and the toasts by showing them in real windows. The
 * painting tests grab a widget through its window and compare sampled pixels with the theme's
 * colours. The toast tests follow a toast from its entry through the wait to its exit, finding its
 * animations by property and duration, and check where it sits in the window. Their fixture builds
 * on the painting one, so the theme is applied before its window is shown. A gallery test puts the
 * components on one page and saves a picture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

namespace {

namespace ui = tavix::ui;
using tavix::teste::pixel;

// Gives each test its own runtime folder and the applied theme; the folder variable is set first,
// because the theme's icon files go below it.
class Pintura : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        ui::theme::aplicar(*qApp);
    }
    tavix::teste::PastaTemporaria run_{"tavix-xdg"};
};

// Grabs the part of the window that w covers, so translucent paint is blended with the background
// behind it. mapTo requires janela to be an ancestor of w.
QImage pela_janela(QWidget* janela, QWidget* w) {
    return janela->grab(QRect(w->mapTo(janela, QPoint(0, 0)), w->size())).toImage();
}

// Both ends belong to the area, as QRect::right() is left + width − 1: QRect(46, 8, 120, 24)
// covers x 46 to 165 and y 8 to 31. The area is not clipped to the image, so the caller has to
// keep it inside. The search stops at the first match.
bool tem_cor(const QImage& img, const QRect& r, const std::function<bool(const QColor&)>& teste) {
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (teste(pixel(img, x, y))) return true;
    return false;
}

// Reads the same places of one item twice, first checked and pressed, then idle, so each mark of
// the active state is also shown to go away.
TEST_F(Pintura, ItemNavegacaoMarcadoEPressionado) {
    QWidget janela;
    auto* v = new QVBoxLayout(&janela);
    auto* item = new ui::ItemNavegacao(QStringLiteral("Início"), QStringLiteral("inicio"));
    item->setFixedWidth(232);
    v->addWidget(item);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    item->setChecked(true);
    item->setDown(true);
    const QImage img = pela_janela(&janela, item);
    const QColor camada = pixel(img, 120, 3);  // inside the area, above the text
    // 10 + 0.10 × 245 = 34.5, so values from 33 to 37 are accepted.
    EXPECT_NEAR(camada.red(), 35, 2) << camada.name().toStdString();  // white 0.10 over #0A0A0A
    // The column x = 13 runs through the indicator at the left; one sample high and one low catch
    // both ends of its vertical gradient.
    const QColor topo = pixel(img, 13, 12), base = pixel(img, 13, 28);
    EXPECT_GT(topo.red(), 200) << topo.name().toStdString();  // orange end of the indicator
    EXPECT_GT(base.blue(), 180) << base.name().toStdString();  // violet end
    EXPECT_TRUE(tem_cor(img, QRect(46, 8, 120, 24), [](const QColor& c) {
        return c.red() > 240 && c.green() > 240 && c.blue() > 240;
    })) << "white text";

    item->setDown(false);
    item->setChecked(false);
    const QImage solto = pela_janela(&janela, item);
    EXPECT_EQ(pixel(solto, 120, 3), QColor(QStringLiteral("#0A0A0A"))) << "no layer unchecked and idle";
    // The same area and the same condition as above, now without a match. Otherwise anything
    // bright that is painted in both states could have passed for the white text.
    EXPECT_FALSE(tem_cor(solto, QRect(46, 8, 120, 24), [](const QColor& c) {
        return c.red() > 240 && c.green() > 240 && c.blue() > 240;
    })) << "idle text is grey";
}

// A switch that is on but disabled keeps its knob on the right and its tinted word, while track
// and knob turn to muted colours.
TEST_F(Pintura, InterruptorDesabilitadoLigado) {
    QWidget janela;
    auto* v = new QVBoxLayout(&janela);
    auto* s = new ui::Interruptor(QString(), true);
    s->setEnabled(false);
    v->addWidget(s);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    const QImage img = pela_janela(&janela, s);
    // One row at half height crosses the whole track, so x alone picks the part: 4 for the left
    // rim, 12 for the track, 35 for the knob.
    const int meio = img.height() / 2;
    EXPECT_NEAR(pixel(img, 12, meio).red(), 22, 2) << "CAMADA_HOVER track";
    EXPECT_LT(pixel(img, 4, meio).red(), 26) << "no outline";
    EXPECT_EQ(pixel(img, 35, meio), QColor(QStringLiteral("#52525B"))) << "disabled knob";
    // The word begins to the right of the track. With an image 120 px wide the area runs from x =
    // 59 to 59 + 60 − 1 = 118, which stays inside the image.
    EXPECT_TRUE(tem_cor(img, QRect(59, 0, img.width() - 60, img.height()), [](const QColor& c) {
        return std::abs(c.red() - 0xC4) < 12 && std::abs(c.green() - 0xB5) < 12 && std::abs(c.blue() - 0xFD) < 12;
    })) << "\"Ligado\" in VIOLETA_TEXTO";
}

// Adds a shown window of known size, from which the expected places follow: a toast ends 24 px
// from the right and bottom edges, at 776 and 576.
class Toasts : public Pintura {
protected:
    // The base SetUp goes first, so the theme is in place when the window is shown. If the
    // assertion fails here, GoogleTest skips the test body.
    void SetUp() override {
        Pintura::SetUp();
        janela_.resize(800, 600);
        janela_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela_));
    }
    // Entry and exit both animate "opacity", so the duration tells them apart: 200 ms in, 150 ms
    // out. Returns null when no animation matches.
    static QPropertyAnimation* animacao(QObject* t, const QByteArray& prop, int duracao) {
        for (auto* a : t->findChildren<QPropertyAnimation*>())
            if (a->propertyName() == prop && a->duration() == duracao) return a;
        return nullptr;
    }
    QWidget janela_;
};

TEST_F(Toasts, LugarEntradaEspera) {
    // Held in a QPointer because a toast deletes itself after its exit; the pointer then turns
    // null and is never left dangling.
    QPointer<ui::Toast> t = ui::toast(&janela_, QStringLiteral("<b>Jogo</b>"), QStringLiteral("sucesso"));
    ASSERT_TRUE(t);
    QPropertyAnimation* opacidade = animacao(t, "opacity", 200);
    QPropertyAnimation* subida = animacao(t, "pos", 220);
    ASSERT_TRUE(opacidade && subida);
    EXPECT_EQ(opacidade->startValue().toDouble(), 0.0);
    EXPECT_EQ(opacidade->endValue().toDouble(), 1.0);
    EXPECT_EQ(opacidade->easingCurve().type(), QEasingCurve::OutCubic);
    // Start minus end is (0, 8). As y grows downward, the toast begins 8 px below its place and
    // rises.
    EXPECT_EQ(subida->startValue().toPoint() - subida->endValue().toPoint(), QPoint(0, 8));
    auto* espera = t->findChild<QTimer*>(QStringLiteral("esperaToast"));
    ASSERT_TRUE(espera);
    EXPECT_EQ(espera->interval(), 4500);
    // The geometry is final only once the rise has stopped.
    ASSERT_TRUE(QTest::qWaitFor([&] { return subida->state() == QAbstractAnimation::Stopped; }, 3000));
    // QRect::right() is x + width − 1, hence the + 1: a last column of 775 gives 776 = 800 − 24.
    EXPECT_EQ(t->geometry().right() + 1, 800 - 24);
    EXPECT_EQ(t->geometry().bottom() + 1, 600 - 24);

    // Plain text, and "sucesso" is not a kind: the info icon in VIOLETA_TEXTO.
    bool achou = false;
    for (QLabel* l : t->findChildren<QLabel*>()) {
        if (l->text() == QStringLiteral("<b>Jogo</b>")) {
            // The tags have to appear as typed; a label left at Qt's automatic format would show
            // the word in bold.
            EXPECT_EQ(l->textFormat(), Qt::PlainText);
            achou = true;
        }
    }
    EXPECT_TRUE(achou);
    // Rendered with the same name, colour and size as expected in the toast, since the images are
    // compared pixel for pixel.
    const QImage info = ui::icones::pixmap(QStringLiteral("info"), QStringLiteral("#C4B5FD"), 18).toImage();
    bool icone = false;
    for (QLabel* l : t->findChildren<QLabel*>())
        if (!l->pixmap().isNull() && l->pixmap().toImage() == info) icone = true;
    EXPECT_TRUE(icone);

    // The window grows: the toast stays where it was placed.
    const QRect antes = t->geometry();
    janela_.resize(1000, 700);
    // Lets the event loop deliver the resize first. That nothing moves cannot be awaited as a
    // condition, so a fixed time is used.
    QTest::qWait(50);
    EXPECT_EQ(t->geometry(), antes);
}

// Toasts are not stacked side by side: the second takes the same corner, and the window has to
// show it above the first.
TEST_F(Toasts, DoisNoMesmoCantoOUltimoPorCima) {
    ui::Toast* a = ui::toast(&janela_, QStringLiteral("Primeiro aviso"), QStringLiteral("ok"));
    ui::Toast* b = ui::toast(&janela_, QStringLiteral("Segundo aviso"), QStringLiteral("erro"));
    // Both are still rising at first. Equal corners alone could also occur on the way, so the
    // bottom edge is required to be at its final 576 too.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return a->geometry().bottomRight() == b->geometry().bottomRight() &&
               b->geometry().bottom() + 1 == 600 - 24;
    }, 3000));
    EXPECT_EQ(a->geometry().right() + 1, 800 - 24);
    const QPoint dentro = b->geometry().bottomRight() - QPoint(30, 5);
    QWidget* em_cima = janela_.childAt(dentro);
    ASSERT_TRUE(em_cima);
    // childAt returns the deepest widget at the point, which may be a label inside the toast, so a
    // descendant of b counts as well.
    EXPECT_TRUE(em_cima == b || b->isAncestorOf(em_cima));
}

// Closes a toast in the middle of its fade-in. The exit has to begin at the opacity reached;
// beginning at 1.0 would make the toast flash up before it fades.
TEST_F(Toasts, FecharDuranteAEntradaSaiDeOndeEsta) {
    QPointer<ui::Toast> t = new ui::Toast(&janela_, QStringLiteral("Baixando"), QStringLiteral("info"));
    QPropertyAnimation* entrada = animacao(t, "opacity", 200);
    // Waits until the fade is under way; the next assertion makes sure that it is not over yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->opacidade() > 0.2; }, 3000));
    ASSERT_EQ(entrada->state(), QAbstractAnimation::Running);
    QPushButton* fechar = t->findChild<QPushButton*>(QStringLiteral("botaoIcone"));
    ASSERT_TRUE(fechar);
    EXPECT_EQ(fechar->toolTip(), QStringLiteral("Fechar aviso"));
    const double alcancada = t->opacidade();
    fechar->click();
    // Looked up only after the click, which is what starts the exit.
    QPropertyAnimation* saida = animacao(t, "opacity", 150);
    ASSERT_TRUE(saida);
    EXPECT_EQ(entrada->state(), QAbstractAnimation::Stopped);
    EXPECT_NEAR(saida->startValue().toDouble(), alcancada, 0.05);
    EXPECT_LT(saida->startValue().toDouble(), 1.0);
    EXPECT_EQ(saida->endValue().toDouble(), 0.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.isNull(); }, 3000)) << "closed and deleted after the fade";
}

// The edge cases: no window gives no toast, a toast in a hidden window starts no exit, and
// deleting the window deletes the toast.
TEST_F(Toasts, SemJanelaNadaAcontece) {
    EXPECT_EQ(ui::toast(nullptr, QStringLiteral("x")), nullptr);
    // Made on the heap so that the test can delete it midway and watch the toast go with it.
    auto* outra = new QWidget;
    outra->resize(400, 300);
    outra->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(outra));
    QPointer<ui::Toast> t = ui::toast(outra, QStringLiteral("Aviso"));
    outra->hide();
    // The count is compared with itself, not with zero, because the entry animations may still be
    // children of the toast.
    const auto antes = t->findChildren<QPropertyAnimation*>().size();
    t->sair();
    EXPECT_EQ(t->findChildren<QPropertyAnimation*>().size(), antes) << "not shown: no exit";
    delete outra;
    EXPECT_TRUE(t.isNull());
    QTest::qWait(20);  // the pending wait timer went with it
}

// Nobody clicks here, so the wait alone has to bring on exit and deletion. The last argument
// shortens it to 300 ms from the 4500 ms that toast() sets.
TEST_F(Toasts, ExpiraSozinho) {
    QPointer<ui::Toast> t = new ui::Toast(&janela_, QStringLiteral("Curto"), QStringLiteral("aviso"), 300);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.isNull(); }, 5000));
}

// Builds a sidebar and a page of components and saves a picture to look at. The checks cover only
// the window, the completed toasts and a picture that loads.
TEST_F(Pintura, Galeria) {
    QWidget janela;
    janela.resize(1180, 860);
    auto* h = new QHBoxLayout(&janela);
    h->setContentsMargins(0, 0, 0, 0);
    auto* lateral = new QWidget;
    lateral->setObjectName(QStringLiteral("sidebar"));
    lateral->setFixedWidth(232);
    auto* lv = new QVBoxLayout(lateral);
    lv->setContentsMargins(0, 16, 0, 16);
    auto* normal = new ui::ItemNavegacao(QStringLiteral("Início"), QStringLiteral("inicio"));
    auto* marcado = new ui::ItemNavegacao(QStringLiteral("Catálogo"), QStringLiteral("jogos"));
    marcado->setChecked(true);
    auto* sobre = new ui::ItemNavegacao(QStringLiteral("Selecionado"), QStringLiteral("controle"));
    // Hover and controller focus are set by hand, since no pointer or controller takes part in the
    // picture.
    sobre->hover = true;
    sobre->setProperty("navFoco", true);
    auto* destaque = new ui::ItemNavegacao(QStringLiteral("Online"), QStringLiteral("online"));
    destaque->destaque = true;
    auto* desligado = new ui::ItemNavegacao(QStringLiteral("Desativado"), QStringLiteral("config"));
    desligado->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{normal, marcado, sobre, destaque, desligado}) lv->addWidget(w);
    lv->addStretch(1);
    h->addWidget(lateral);

    auto* pagina = new QWidget;
    auto* pv = new QVBoxLayout(pagina);
    pv->setContentsMargins(32, 16, 32, 16);
    pv->addWidget(ui::titulo(QStringLiteral("Galeria de componentes")));
    auto* cartoes = new QHBoxLayout;
    for (auto [destaque_, grande] : {std::pair{false, false}, std::pair{false, true}, std::pair{true, false}}) {
        auto* c = new ui::Cartao(destaque_, nullptr, grande);
        // Each card shows its own object name, so the picture tells which style it was given.
        c->col->addWidget(ui::rotulo(c->objectName()));
        c->col->addWidget(ui::apoio(QStringLiteral("Um cartão com texto de apoio.")));
        cartoes->addWidget(c);
    }
    pv->addLayout(cartoes);
    pv->addWidget(ui::secao(QStringLiteral("PREFERÊNCIAS"), QStringLiteral("Bloco de seção com descrição")));
    auto* chaves = new QHBoxLayout;
    auto* on = new ui::Interruptor(QStringLiteral("Ligado"), true);
    auto* off = new ui::Interruptor(QStringLiteral("Desligado"));
    auto* inativo = new ui::Interruptor(QStringLiteral("Desabilitado"), true);
    inativo->setEnabled(false);
    chaves->addWidget(on);
    chaves->addWidget(off);
    chaves->addWidget(inativo);
    chaves->addStretch(1);
    pv->addLayout(chaves);
    auto* fluxo_w = new QWidget;
    auto* fluxo = new ui::Fluxo(fluxo_w, 8);
    // string_view compares the characters; comparing the pointer with the literal would compare
    // addresses.
    for (const char* s : {"PlayStation 2", "Nintendo Switch", "Mega Drive", "Super Nintendo", "Game Boy Advance",
                          "Dreamcast", "Nintendo 64", "PlayStation", "Neo Geo", "Arcade"})
        fluxo->addWidget(ui::chip(QString::fromUtf8(s), std::string_view(s) == "Dreamcast"));
    pv->addWidget(fluxo_w);
    pv->addWidget(new ui::LinhaConfig(QStringLiteral("Idioma"), QStringLiteral("Idioma da interface"),
                                      {ui::botao(QStringLiteral("Português"))}));
    // Tags in the name, so the picture shows how the row treats them.
    pv->addWidget(new ui::LinhaConfig(QStringLiteral("<b>Jogo</b>"), QString(), {new ui::Interruptor(QString(), true)}));
    pv->addWidget(new ui::GradeChaveValor({{QStringLiteral("GPU"), QStringLiteral("AMD Custom GPU 0405")},
                                           {QStringLiteral("VRAM"), QStringLiteral("1,0 GB")},
                                           {QStringLiteral("CPU"), QStringLiteral("AMD Custom APU")},
                                           {QStringLiteral("RAM"), QStringLiteral("16 GB")},
                                           {QStringLiteral("Nível"), QStringLiteral("medio")}}));
    pv->addWidget(new ui::EstadoVazio(QStringLiteral("jogos"), QStringLiteral("Nenhum jogo instalado"),
                                      QStringLiteral("Escolha um jogo no catálogo e ele será baixado na primeira vez."),
                                      ui::botao(QStringLiteral("Abrir catálogo"), [] {
                                          // The lambda is called on the spot: it changes one
                                          // option and leaves the others at their defaults.
                                          ui::OpcoesBotao o;
                                          o.primario = true;
                                          return o;
                                      }())));
    // One host per toast kind, so each sits in its own corner for the picture.
    auto* avisos = new QHBoxLayout;
    QList<QWidget*> hospedes;
    for (int k = 0; k < 4; ++k) {
        auto* hospede = new QWidget;
        hospede->setFixedSize(230, 112);
        avisos->addWidget(hospede);
        hospedes.append(hospede);
    }
    pv->addLayout(avisos);
    pv->addStretch(1);
    h->addWidget(pagina, 1);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    // QPointers again, so the wait below can notice a toast that has already been deleted.
    QList<QPointer<ui::Toast>> toasts;
    int k = 0;
    for (const char* tipo : {"info", "ok", "aviso", "erro"})
        toasts.append(new ui::Toast(hospedes[k++], QStringLiteral("Aviso %1").arg(QString::fromLatin1(tipo)),
                                    QString::fromLatin1(tipo)));
    // Holds the capture back until the toasts are fully opaque. A deleted one returns false, so
    // the wait runs out and fails without touching a dead object.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (const auto& t : toasts)
            if (!t || t->opacidade() < 1.0) return false;
        return true;
    }, 3000));
    // Gives pending paint events a moment to run before the picture is taken.
    QTest::qWait(30);
    const QString caminho = tavix::teste::salvar_captura(&janela, QStringLiteral("widgets_galeria"));
    EXPECT_FALSE(QImage(caminho).isNull());
}

}  // namespace
