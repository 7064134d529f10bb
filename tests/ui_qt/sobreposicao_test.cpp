/*
 * Drives the in-window overlay through real Qt events and checks its card width, the ways it
 * closes, the controller buttons it answers and its place among sibling overlays. The cases share
 * one parent window, shown by the fixture; most build a full card with nova(), open it with
 * abrir() and let its animations end before reading geometry or sending clicks. Closing an open
 * overlay ends in its deletion, so the closing cases watch it through a QPointer and count fechada
 * emissions. Cases that leave a heap overlay alive delete it by hand.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

namespace {

namespace ui = tavix::ui;

class Sobreposicoes : public ::testing::Test {
protected:
    // The window has to be exposed before a test body runs, because the overlays copy its rect and
    // the mouse clicks are aimed by its coordinates. A failed ASSERT here makes gtest skip the
    // body.
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        ui::theme::aplicar(*qApp);
        janela_.resize(880, 640);
        auto* v = new QVBoxLayout(&janela_);
        v->addWidget(new QLabel(QStringLiteral("Página")));
        janela_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela_));
    }
    // The parent handed over is the label inside the window, not the window itself;
    // CliqueForaFechaDentroNao checks that the opened overlay still sits on the window and covers
    // it. "Baixar" is the footer's primary button, the one botao_principal() has to find.
    ui::Sobreposicao* nova(int largura = 520) {
        auto* s = new ui::Sobreposicao(janela_.findChild<QLabel*>(), largura);
        s->cabecalho(QStringLiteral("CATÁLOGO"), QStringLiteral("Baixar o jogo"), QStringLiteral("Um subtítulo"));
        s->corpo()->addWidget(new QLabel(QStringLiteral("Corpo do diálogo")));
        ui::OpcoesBotao o;
        o.primario = true;
        s->rodape({ui::botao(QStringLiteral("Cancelar")), ui::botao(QStringLiteral("Baixar"), o)});
        return s;
    }
    // Open means that no animation object is left among the children, so this relies on a finished
    // animation being deleted. The ASSERT returns from this helper only: on a timeout the failure
    // is recorded and the calling test goes on.
    static void esperar_aberta(ui::Sobreposicao* s) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->findChildren<QAbstractAnimation*>().isEmpty(); }, 3000));
    }
    tavix::teste::PastaTemporaria run_{"tavix-xdg"};
    QWidget janela_;
};

TEST_F(Sobreposicoes, LargurasNaJanelaMinima) {
    for (int largura : {500, 560, 620, 600, 520, 520, 560, 420, 620, 480, 460}) {
        ui::Sobreposicao s(&janela_, largura);
        EXPECT_EQ(s.cartao->width(), largura);
    }
    QWidget estreita;
    estreita.resize(400, 300);
    // The window decides here: 400 - 32 = 368, less than the 520 asked for.
    EXPECT_EQ(ui::Sobreposicao(&estreita, 520).cartao->width(), 368);
    estreita.resize(300, 300);
    // 300 - 32 would give 268, so the expected 320 is a lower bound, kept even though the card is
    // then wider than its window.
    EXPECT_EQ(ui::Sobreposicao(&estreita, 520).cartao->width(), 320);
}

TEST_F(Sobreposicoes, CliqueForaFechaDentroNao) {
    QPointer<ui::Sobreposicao> s = nova();
    QSignalSpy fechou(s.data(), &ui::Sobreposicao::fechada);
    s->abrir();
    EXPECT_EQ(s->parentWidget(), &janela_);
    EXPECT_EQ(s->geometry(), janela_.rect());
    esperar_aberta(s);
    const QRect c = s->cartao->geometry();
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(c.left() + 6, c.bottom() - 3));  // the card's empty edge
    // Leaves time for a mistaken close to finish its fade and delete the overlay; checked at once,
    // the expectations below would pass either way.
    QTest::qWait(200);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->isVisible());
    EXPECT_EQ(fechou.count(), 0);
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(5, 5));  // the dimmed area
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isNull(); }, 3000));
    EXPECT_EQ(fechou.count(), 1);
}

TEST_F(Sobreposicoes, EscFechaEBDepoisEscUmaVez) {
    QPointer<ui::Sobreposicao> s = nova();
    QSignalSpy fechou(s.data(), &ui::Sobreposicao::fechada);
    s->abrir();
    esperar_aberta(s);
    // Both requests fall within one fade, and the signal must still come once. The second half
    // sends Esc straight after abrir(), without waiting for the opening animation.
    s->fechar();                                   // the controller's B
    QTest::keyClick(s.data(), Qt::Key_Escape);     // Esc during the fade
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isNull(); }, 3000));
    EXPECT_EQ(fechou.count(), 1);

    QPointer<ui::Sobreposicao> t = nova();
    QSignalSpy fechou2(t.data(), &ui::Sobreposicao::fechada);
    t->abrir();
    QTest::keyClick(t.data(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.isNull(); }, 3000));
    EXPECT_EQ(fechou2.count(), 1);
}

TEST_F(Sobreposicoes, StartEPrincipal) {
    auto* s = nova();
    s->abrir();
    QPushButton* principal = s->botao_principal();
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->text(), QStringLiteral("Baixar"));
    QSignalSpy clicou(principal, &QPushButton::clicked);
    EXPECT_FALSE(s->ao_botao_controle(QStringLiteral("a")));
    EXPECT_TRUE(s->ao_botao_controle(QStringLiteral("start")));
    // QSignalSpy::wait() only notices emissions made while it waits, so the click has to come from
    // the event loop after ao_botao_controle() has returned true.
    ASSERT_TRUE(clicou.wait(3000));
    // A disabled or hidden primary button stops counting as one: start is then reported as
    // unhandled instead of clicking it.
    principal->setEnabled(false);
    EXPECT_EQ(s->botao_principal(), nullptr);
    EXPECT_FALSE(s->ao_botao_controle(QStringLiteral("start")));
    principal->setEnabled(true);
    principal->hide();
    EXPECT_FALSE(s->ao_botao_controle(QStringLiteral("start")));
    delete s;
}

TEST_F(Sobreposicoes, FecharSemAbrirNadaFaz) {
    QPointer<ui::Sobreposicao> s = nova();
    QSignalSpy fechou(s.data(), &ui::Sobreposicao::fechada);
    // Before abrir() there is nothing to fade, so the call must neither emit fechada nor delete
    // the overlay. The 250 ms cover a late effect.
    s->fechar();
    QTest::qWait(250);
    ASSERT_TRUE(s);
    EXPECT_EQ(fechou.count(), 0);
    EXPECT_EQ(ui::aberta(&janela_), nullptr);
    delete s;
}

TEST_F(Sobreposicoes, SegueAJanelaECentra) {
    auto* s = nova();
    s->abrir();
    esperar_aberta(s);
    janela_.resize(1400, 900);
    ASSERT_TRUE(QTest::qWaitFor([&] { return janela_.size() == QSize(1400, 900); }, 3000));
    EXPECT_EQ(s->geometry(), janela_.rect());
    const QRect c = s->cartao->geometry();
    // With the default width of 520 this is (1400 - 520) / 2 = 440.
    EXPECT_EQ(c.left(), (1400 - c.width()) / 2);
    EXPECT_EQ(c.top(), (900 - c.height()) / 2);
    tavix::teste::salvar_captura(&janela_, QStringLiteral("sobreposicao"));

    // A card taller than the window starts 16 px from its top.
    for (int i = 0; i < 30; ++i) s->corpo()->addWidget(new QLabel(QStringLiteral("Linha %1").arg(i)));
    QApplication::processEvents();  // new children of a shown widget appear on the next turn
    janela_.resize(900, 400);
    ASSERT_TRUE(QTest::qWaitFor([&] { return janela_.size() == QSize(900, 400); }, 3000));
    EXPECT_EQ(s->geometry(), janela_.rect());
    // Thirty more lines make the card higher than 400, where plain centring would give a negative
    // y and cut off the header.
    EXPECT_EQ(s->cartao->y(), 16);
    delete s;
}

TEST_F(Sobreposicoes, AbertaEAUltimaLevantada) {
    auto* a = nova();
    auto* b = nova();
    a->abrir();
    b->abrir();
    EXPECT_EQ(ui::aberta(&janela_), b);
    // Stacking order decides, not the order of opening: raising the first overlay makes it the
    // current one again, and hidden overlays do not count.
    a->raise();
    EXPECT_EQ(ui::aberta(&janela_), a);
    b->hide();
    a->hide();
    EXPECT_EQ(ui::aberta(&janela_), nullptr);
    delete a;
    delete b;
}

}  // namespace
