// The controller legend and the questions asked before play, on real SDL2 virtual devices
// attached to the library the core loads, following the navigation's own poll in an active X
// window of this process.
#include "ui_qt/legenda_controle.hpp"

#include <SDL.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include <memory>

#include "tavix_core/controles.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/controle_nav.hpp"

namespace {

// Plugs virtual joysticks into SDL and checks which glyphs a legend row shows, when it hides and
// when it comes back. A test that needs a window calls janela() first, because the legends update
// from the poll of the navigator created there. SDL's device list belongs to the whole process, so
// a test that changes pads detaches the old one by index before attaching the next. This constant
// is set during static initialisation, ahead of the test bodies, and SetUp refuses to go on when
// it is false.
const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
using teste::ControleVirtual;
using ui::ItensLegenda;
using ui::LegendaControle;
using ui::NavegacaoControle;

// The keys name logical buttons, not what is printed on the pad: "y" reads △ on the DualSense case
// and X on the Pro Controller case. The row keeps this order.
const ItensLegenda ITENS = {
    {QStringLiteral("y"), QStringLiteral("Cancelar")},
    {QStringLiteral("x"), QStringLiteral("Pausar")},
    {QStringLiteral("b"), QStringLiteral("Fechar")},
};

// The row as read: keycaps and texts in order, separators included.
QString linha(const LegendaControle& l) {
    QStringList partes;
    // Layout entries that are not labels are skipped. Three items give eight parts: a keycap and a
    // text each, plus two separators.
    for (int i = 0; i < l.layout()->count(); ++i)
        if (auto* r = qobject_cast<QLabel*>(l.layout()->itemAt(i)->widget())) partes << r->text();
    return partes.join(u'|');
}

class Legenda : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ASSERT_TRUE(servidor_proprio);
        // Kept so that a test can change one location and install the set again.
        l_ = teste::fixar_locais_de_teste(raiz());
    }
    // An active window with the navigator, as in the launcher.
    void janela() {
        ASSERT_TRUE(controles::sdl_disponivel());
        controles::listar();
        janela_ = std::make_unique<QWidget>();
        janela_->resize(600, 300);
        janela_->show();
        janela_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        // An active window and an active application are separate states in Qt; both are awaited
        // before the navigator exists.
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
    }
    // Fixes the game controller flag to true; the case table calls `ligar` itself because one case
    // needs false.
    static ControleVirtual pad(const char* nome, Uint16 fabricante, Uint16 produto) {
        return teste::ligar(nome, 15, 6, 0, true, fabricante, produto);
    }
    // Keeps the event loop running while it waits, so the navigation poll can fire; false means
    // five seconds passed.
    static bool esperar(const std::function<bool()>& f) { return QTest::qWaitFor(f, 5000); }

    controles::Locais l_;
    std::unique_ptr<QWidget> janela_;
    NavegacaoControle* nav_ = nullptr;
};

TEST_F(Legenda, SimbolosPorFamilia) {
    janela();
    struct Caso {
        const char* nome;
        Uint16 fabricante, produto;
        bool controle_de_jogo;
        QString esperado;
        QString start;
    };
    // The Nintendo row swaps both letter pairs: "y" reads X, "x" reads Y and "b" reads A. The
    // nameless device with zero ids falls back to the Xbox letters.
    const std::vector<Caso> casos = {
        {"DualSense Virtual", 0x054c, 0x0ce6, true,
         QStringLiteral("\u25B3|Cancelar|  \u2022  |\u25A1|Pausar|  \u2022  |\u25CB|Fechar"), QStringLiteral("START")},
        {"Xbox Virtual", 0x045e, 0x028e, true, QStringLiteral("Y|Cancelar|  \u2022  |X|Pausar|  \u2022  |B|Fechar"),
         QStringLiteral("START")},
        {"", 0, 0, false, QStringLiteral("Y|Cancelar|  \u2022  |X|Pausar|  \u2022  |B|Fechar"), QStringLiteral("START")},
        {"Pro Controller Virtual", 0x057e, 0x2009, true,
         QStringLiteral("X|Cancelar|  \u2022  |Y|Pausar|  \u2022  |A|Fechar"), QStringLiteral("+")},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Attached before the legend is built, so the constructor must find the family by itself,
        // with no poll in between.
        const ControleVirtual v = teste::ligar(c.nome, 15, 6, 0, c.controle_de_jogo, c.fabricante, c.produto);
        auto* l = new LegendaControle(ITENS, janela_.get());
        EXPECT_EQ(l->objectName(), QStringLiteral("linha"));
        EXPECT_FALSE(l->isHidden());
        EXPECT_EQ(linha(*l), c.esperado);
        EXPECT_EQ(l->glifo(QStringLiteral("start")), c.start);
        // Replaces the whole row. "guide" has no symbol in these families, so its key appears in
        // capitals.
        l->definir({{QStringLiteral("start"), QStringLiteral("Jogar")}, {QStringLiteral("guide"), QStringLiteral("Menu")}});
        EXPECT_EQ(linha(*l), c.start + QStringLiteral("|Jogar|  \u2022  |GUIDE|Menu"));
        // The legend goes before its device. The loop below detaches from the highest index down,
        // as removing a device shifts those after it.
        delete l;
        // The next case's device is the only one.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0);
        (void)v;
    }
}

TEST_F(Legenda, SegueOsControlesNoPollDaNavegacao) {
    janela();
    auto* l = new LegendaControle(ITENS, janela_.get());
    EXPECT_TRUE(l->isHidden()) << "sem controle";
    EXPECT_FALSE(l->conectado());
    const ControleVirtual ps = pad("DualSense Virtual", 0x054c, 0x0ce6);
    ASSERT_TRUE(esperar([&] { return !l->isHidden(); }));
    EXPECT_EQ(l->familia(), "playstation");
    EXPECT_TRUE(linha(*l).startsWith(QStringLiteral("\u25B3|")));
    ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
    ASSERT_TRUE(esperar([&] { return l->isHidden(); }));
    EXPECT_EQ(l->familia(), "playstation") << "sem controle fica a família anterior";
    const ControleVirtual xbox = pad("Xbox Virtual", 0x045e, 0x028e);
    ASSERT_TRUE(esperar([&] { return !l->isHidden(); }));
    EXPECT_TRUE(linha(*l).startsWith(QStringLiteral("Y|")));

    // After `desligar` nothing more is followed; a deleted legend is never called.
    l->desligar();
    // A second call must be harmless.
    l->desligar();
    ASSERT_EQ(SDL_JoystickDetachVirtual(0), 0);
    // Eight poll periods with no pad attached: a legend still following would have hidden by then.
    QTest::qWait(8 * NavegacaoControle::INTERVALO_MS);
    EXPECT_FALSE(l->isHidden());
    auto* outra = new LegendaControle(ITENS, janela_.get());
    delete outra;
    // A fresh pad gives the poll a change to report after `outra` is gone. No expectation follows
    // the wait; getting through it is the check.
    const ControleVirtual de_novo = pad("Xbox Virtual", 0x045e, 0x028e);
    QTest::qWait(8 * NavegacaoControle::INTERVALO_MS);
    (void)ps;
    (void)xbox;
    (void)de_novo;
}

TEST_F(Legenda, SemItensOuSemPaiFicaEscondida) {
    janela();
    const ControleVirtual v = pad("Xbox Virtual", 0x045e, 0x028e);
    auto* vazia = new LegendaControle({}, janela_.get());
    EXPECT_TRUE(vazia->isHidden());
    // Takes effect at once in both directions, without waiting for a poll.
    vazia->definir(ITENS);
    EXPECT_FALSE(vazia->isHidden());
    vazia->definir({});
    EXPECT_TRUE(vazia->isHidden());

    std::unique_ptr<LegendaControle> solta(new LegendaControle(ITENS));
    EXPECT_TRUE(solta->isHidden());
    solta->definir(ITENS);
    // A pad is connected and there are items, so the missing parent is the one reason left to stay
    // hidden.
    QTest::qWait(4 * NavegacaoControle::INTERVALO_MS);
    EXPECT_TRUE(solta->isHidden()) << "sem pai não vira janela";
    EXPECT_FALSE(solta->isWindow() && solta->isVisible());
    // The window becomes the parent, but `solta` still deletes the legend; being local it dies
    // before the window, and a destroyed child leaves its parent's list. The next poll shows it.
    solta->setParent(janela_.get());
    EXPECT_TRUE(esperar([&] { return !solta->isHidden(); }));
    (void)v;
}

TEST_F(Legenda, ControleConectadoEPedirControle) {
    janela();
    EXPECT_FALSE(ui::legenda_controle::controle_conectado());
    // With SDL usable, the question is due exactly when no pad is there. Both answers change right
    // after attaching, with no wait.
    EXPECT_TRUE(ui::legenda_controle::pedir_controle());
    const ControleVirtual v = pad("Xbox Virtual", 0x045e, 0x028e);
    EXPECT_TRUE(ui::legenda_controle::controle_conectado());
    EXPECT_FALSE(ui::legenda_controle::pedir_controle());
    (void)v;
}

TEST_F(Legenda, PedirControleFalsoSemSdlUtilizavel) {
    // janela() is left out here because it asserts the usable SDL this test takes away.
    l_.SDL_DLL = TAVIX_SDL2_ANTIGO;
    controles::detail::fixar_locais(l_);
    // A pad on the real SDL of this process, which the core cannot use.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    const ControleVirtual v = teste::ligar("Xbox Virtual", 15, 6, 0, true, 0x045e, 0x028e);
    EXPECT_FALSE(controles::sdl_disponivel());
    // Not the opposite of `controle_conectado`: without a usable SDL both are false, so the player
    // is not asked for a pad that could not be seen.
    EXPECT_FALSE(ui::legenda_controle::pedir_controle());
    EXPECT_FALSE(ui::legenda_controle::controle_conectado());
    // The handle is closed while the subsystem is still up; the quit then balances the init above.
    SDL_JoystickClose(v.j);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

}  // namespace
