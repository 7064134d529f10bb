// The controllers page, the button-mapping dialog and the connect-the-controller overlay, in the
// real main window under an X server of this process, driven by real SDL2 virtual devices
// attached to the library the core loads. States reach the widgets through the navigation's own
// 33 ms poll; the overlay's 0.4 s rule runs on a test clock.
#include "ui_qt/tela_controles.hpp"

#include <SDL.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavix_core/controles.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/mapeamento.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/tema.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

// The navigation reads only while the launcher is the active application: no other test may
// take the input focus away.
const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
namespace fs = std::filesystem;
using controles::Estado;
using teste::ControleVirtual;
using ui::DesenhoControle;
using ui::DialogoConectarControle;
using ui::DialogoMapear;
using ui::NavegacaoControle;
using ui::TelaControles;

// SDL's own button numbers of a virtual game controller.
enum Botao { A = 0, B = 1, X = 2, Y = 3, START = 6, CIMA = 11 };
// Axis number of the left trigger on the DualSense pad. The Xbox pad's layout has that trigger on
// axis 2 (see GATILHO_XBOX in the repaint test), so this constant does not fit a pad made from
// XBOX.
constexpr int GATILHO_ESQUERDO = 4;

// What a virtual pad presents itself as. The two ids matter more than the name:
// NomeDoDispositivoFicaTexto attaches the XBOX ids under another name and still expects a
// recognised controller.
struct Familia {
    const char* nome;
    Uint16 fabricante;
    Uint16 produto;
};
constexpr Familia XBOX{"Xbox Virtual", 0x045e, 0x028e};
constexpr Familia PLAYSTATION{"DualSense Virtual", 0x054c, 0x0ce6};
constexpr Familia NINTENDO{"Pro Controller Virtual", 0x057e, 0x2009};

QColor cor(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// Compares channel by channel with an inclusive tolerance and ignores alpha. With the default 6,
// an expected red of 0x7F accepts 0x79 to 0x85.
bool perto(const QColor& a, const QColor& b, int folga = 6) {
    return std::abs(a.red() - b.red()) <= folga && std::abs(a.green() - b.green()) <= folga &&
           std::abs(a.blue() - b.blue()) <= folga;
}

// Gives a sampled colour as #rrggbb, so that a failed comparison prints what was really on the
// pixel.
std::string texto(const QColor& c) { return c.name().toStdString(); }

// Counts the paint events of a painted controller and keeps the opacity of the last one.
class Pinturas : public QObject {
public:
    // An event filter sees each paint before the widget handles it, so the opacity noted is the
    // one the widget is about to be painted with.
    explicit Pinturas(DesenhoControle* d) : d_(d) { d_->installEventFilter(this); }
    ~Pinturas() override {
        if (d_) d_->removeEventFilter(this);
    }
    // Tests set this back to zero between phases; a phase that forgets to do so also counts the
    // paints of the one before.
    int n = 0;
    // -1 means that no paint has been seen yet, a value that cannot be mistaken for a real opacity
    // between 0 and 1.
    double opacidade = -1;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (o == d_ && e->type() == QEvent::Paint) {
            ++n;
            opacidade = d_->opacidade();
        }
        // Returning false passes the event on. True would swallow the paint, and the drawing would
        // stay unpainted while being counted.
        return false;
    }

private:
    // Turns null by itself if the window deletes the drawing first, which is what lets the
    // destructor test it before removing the filter.
    QPointer<DesenhoControle> d_;
};

// Common ground of the page, mapping and overlay tests: a temporary installation, an active main
// window, a navigation polling real SDL devices and a clock moved by hand. The steps of SetUp
// depend on each other: paths before any listing, SDL before any virtual pad, and an active window
// before the navigation is made.
class Controles : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ASSERT_TRUE(servidor_proprio) << "Xvfb próprio indisponível";
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        ui::theme::aplicar(*qApp);
        // Points the controller code's files into the temporary installation. This comes before
        // the first listing and the first page, because entering the page writes es_input.cfg.
        l_ = teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());
        controles::listar();  // SDL's controller subsystems run from here on
        // The tests count chips and compare player numbers exactly, so one real controller on the
        // machine would shift all those results.
        ASSERT_EQ(SDL_NumJoysticks(), 0) << "a máquina de teste não deve ter controles reais";
        relogio_antigo_ = ui::detail::relogio_conectar();
        // The lambda holds this fixture's address, so TearDown has to put the old clock back
        // before the fixture is destroyed; a later overlay would otherwise call into a dead
        // object.
        ui::detail::relogio_conectar() = [this] { return agora_; };

        janela_ = std::make_unique<ui::Janela>(QString());
        janela_->show();
        janela_->activateWindow();
        // The navigation reads controllers only while the launcher is the active application.
        // Without these two waits the first polls could find it inactive, and tests would wait for
        // states that do not come.
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
        // The window is told about the navigation as well, so that both the page, through
        // conectar, and whatever the window opens work with the same poll.
        janela_->navegacao = nav_;
    }
    void TearDown() override {
        // The window goes first, so that pages and overlays are destroyed while the test clock and
        // the virtual devices still exist.
        janela_.reset();
        ui::detail::relogio_conectar() = relogio_antigo_;
        teste::desligar_virtuais();
    }

    // The page, registered and shown as the launcher does it.
    TelaControles* abrir_tela() {
        // Pads attached before this call are in the list when it returns, and tests check chips()
        // right away. A pad attached afterwards shows up through a later poll and needs esperar().
        auto* t = new TelaControles();
        janela_->registrar(QStringLiteral("controles"), t);
        t->conectar(nav_);
        janela_->mostrar(QStringLiteral("controles"));
        return t;
    }

    // 15 buttons, six axes and no hat: the d-pad of such a pad is made of buttons, which is why
    // CIMA is a button number.
    static ControleVirtual pad(const Familia& f) { return teste::ligar(f.nome, 15, 6, 0, true, f.fabricante, f.produto); }
    // A plain joystick: 12 buttons, six axes (the last two triggers resting at -1), one hat.
    static ControleVirtual simples(const char* nome = "Pad Simples", bool gatilhos = true) {
        ControleVirtual v = teste::ligar(nome, 12, 6, 1, false, 0x1234, 0x5678);
        // A trigger at rest reads -32768, not 0. Tests that later push these two axes have to
        // bring them back to -32768 for them to count as released.
        if (gatilhos) {
            SDL_JoystickSetVirtualAxis(v.j, 4, -32768);
            SDL_JoystickSetVirtualAxis(v.j, 5, -32768);
        }
        return v;
    }
    static void desligar(const ControleVirtual& v) {
        // SDL detaches by device index, not by instance id, and indexes move when a device leaves.
        // The index is therefore looked up again from the instance id on each call.
        const int n = SDL_NumJoysticks();
        for (int i = 0; i < n; ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == v.instancia) {
                ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0) << SDL_GetError();
                return;
            }
        }
        // A fatal failure here leaves this helper but not the test that called it, which goes on
        // with the device still attached.
        FAIL() << "dispositivo virtual não encontrado";
    }
    // Runs the event loop until the condition holds and returns false on timeout. The 30 seconds
    // are a ceiling for slow machines; a passing test returns as soon as the condition is true.
    static bool esperar(const std::function<bool()>& f, int ms = 30000) { return QTest::qWaitFor(f, ms); }
    // Waits for a few of the navigation's polls.
    static void polls(int n = 4) { QTest::qWait(n * NavegacaoControle::INTERVALO_MS + 10); }
    // Runs the event loop until the navigation has polled `n` more times, then handles what
    // the last poll posted (its repaints).
    void sondagens(int n) {
        // Counts real emissions instead of time, unlike polls(), which waits n intervals plus 10
        // ms and may see fewer polls on a loaded machine. Use this one where the number of polls
        // matters.
        int vistas = 0;
        const auto ligacao = QObject::connect(nav_, &NavegacaoControle::estados, nav_, [&] { ++vistas; });
        EXPECT_TRUE(esperar([&] { return vistas >= n; })) << vistas << " de " << n << " sondagens";
        // The lambda writes to a local variable, so the connection must end before this function
        // returns; a later poll would otherwise write to a dead stack slot.
        QObject::disconnect(ligacao);
        QCoreApplication::processEvents();
    }
    // Paints of the drawing over ten polls of an unchanged state, once what came before has
    // been painted.
    int pinturas_em_repouso(Pinturas& p) {
        // A drawing that was never painted would also report zero paints at rest. Waiting for a
        // first paint makes a zero meaningful.
        EXPECT_TRUE(esperar([&] { return p.n > 0; })) << "o desenho nunca foi pintado";
        // Two polls let a repaint already under way finish, so that it is not charged to the
        // resting phase.
        sondagens(2);
        p.n = 0;
        sondagens(10);
        // The counter keeps this value after returning. Callers that got 0 rely on it: their next
        // check of p.n > 0 or p.n == 0 counts from here without another reset.
        return p.n;
    }

    // A press that the navigation sees (held over a few polls), then its release.
    static void tocar(const ControleVirtual& v, int botao) {
        // The press has to stay down across polls, since a press and release between two of them
        // would go unseen. The wait after the release makes the next call a new press and not a
        // continuation of this one.
        SDL_JoystickSetVirtualButton(v.j, botao, 1);
        polls(3);
        SDL_JoystickSetVirtualButton(v.j, botao, 0);
        polls(3);
    }

    controles::Locais l_;
    // Owns the main window and, through Qt's parents, what is shown inside it. Tests keep raw
    // pointers to pages and dialogs and do not delete them.
    std::unique_ptr<ui::Janela> janela_;
    NavegacaoControle* nav_ = nullptr;
    // Time in seconds as the overlay sees it. It stands still until a test changes it, so an
    // overlay opened at 100.0 is still 0 seconds old however long the test really waits.
    double agora_ = 100.0;
    std::function<double()> relogio_antigo_;
    teste::PastaTemporaria run_{"tavix-xdg"};
};

// ---- labels and keycaps ----

TEST(ControlesRotulos, TabelaPorFamiliaETecla) {
    struct Caso {
        std::string familia;
        std::vector<std::string> esperado;  // a b x y lb rb lt rt
    };
    // The positions are physical, not printed letters: position a is the bottom button, which
    // Nintendo labels B, hence the swapped pairs in its row. A family the table does not know
    // falls back to the Xbox labels, as "desconhecida" checks.
    const std::vector<Caso> casos = {
        {"xbox", {"A", "B", "X", "Y", "LB", "RB", "LT", "RT"}},
        {"playstation", {"\u2715", "\u25CB", "\u25A1", "\u25B3", "L1", "R1", "L2", "R2"}},
        {"nintendo", {"B", "A", "Y", "X", "L", "R", "ZL", "ZR"}},
        {"generico", {"A", "B", "X", "Y", "LB", "RB", "LT", "RT"}},
        {"desconhecida", {"A", "B", "X", "Y", "LB", "RB", "LT", "RT"}},
    };
    const std::vector<std::string> posicoes = {"a", "b", "x", "y", "lb", "rb", "lt", "rt"};
    for (const Caso& c : casos) {
        for (std::size_t i = 0; i < posicoes.size(); ++i)
            EXPECT_EQ(ui::rotulo_do_botao(c.familia, posicoes[i]).toStdString(), c.esperado[i]) << c.familia;
        EXPECT_EQ(ui::rotulo_start(c.familia), c.familia == "nintendo" ? QStringLiteral("+") : QStringLiteral("START"));
    }
    EXPECT_EQ(ui::cor_do_botao("playstation", "a"), QStringLiteral("#7FA7FF"));
    EXPECT_EQ(ui::cor_do_botao("xbox", "y"), QString::fromLatin1(ui::tema::AVISO));
    EXPECT_EQ(ui::cor_do_botao("nintendo", "a"), QString::fromLatin1(ui::tema::TEXTO_2));

    // The keycap is made without a parent, so the test has to delete it.
    std::unique_ptr<QLabel> t(ui::tecla(QStringLiteral("<b>X</b>")));
    EXPECT_EQ(t->objectName(), QStringLiteral("tecla"));
    // With plain text the tags stay visible as characters. Automatic format detection would render
    // them as a bold X.
    EXPECT_EQ(t->textFormat(), Qt::PlainText);
    EXPECT_EQ(t->minimumWidth(), 26);
    EXPECT_TRUE(t->alignment() & Qt::AlignHCenter);
}

// ---- the painted controller ----

class Desenho : public ::testing::Test {
protected:
    // The widget at 500 x 310: scale 4.7, origin (15, 9.3).
    QImage pintar(const Estado* e, const std::string& familia = "xbox") {
        // On black, so that the brightest pixel of a label is the label's own colour.
        QPalette paleta = d_.palette();
        paleta.setColor(QPalette::Window, Qt::black);
        d_.setPalette(paleta);
        d_.setAutoFillBackground(true);
        // The sampled coordinates of these tests assume this size; at another one, scale and
        // origin change with it.
        d_.resize(500, 310);
        // A null state stands for no controller: the drawing keeps the given family's layout but
        // becomes inactive.
        d_.definir(e, familia);
        return d_.grab().toImage();
    }
    // Converts drawing units to a pixel, dropping the fraction. For (27, 19.6) at scale 4.7 and
    // origin (15, 9.3): x = 15 + 126.9 = 141.9, so 141, and y = 9.3 + 92.12 = 101.42, so 101.
    QColor em(const QImage& img, double x, double y) const {
        const double s = d_.escala();
        const QPointF o = d_.origem();
        return teste::pixel(img, static_cast<int>(o.x() + x * s), static_cast<int>(o.y() + y * s));
    }
    static Estado estado(const std::string& familia, std::set<std::string> botoes = {},
                         std::map<std::string, double> eixos = {}) {
        Estado e;
        e.familia = familia;
        e.botoes = std::move(botoes);
        e.eixos = std::move(eixos);
        return e;
    }
    DesenhoControle d_;
};

TEST_F(Desenho, EscalaEOpacidadeComoPropriedade) {
    d_.resize(500, 310);
    // These numbers imply a drawing of 100 by 62 units: 500 / 100 and 310 / 62 both give 5, of
    // which 0.94 is used. The drawing is then 470 pixels wide, leaving (500 - 470) / 2 = 15 on
    // each side.
    EXPECT_DOUBLE_EQ(d_.escala(), 5.0 * 0.94);
    EXPECT_NEAR(d_.origem().x(), 15.0, 1e-9);
    d_.resize(1000, 310);  // height limits: centred across
    EXPECT_DOUBLE_EQ(d_.escala(), 5.0 * 0.94);
    EXPECT_NEAR(d_.origem().x(), (1000 - 470) / 2.0, 1e-9);
    EXPECT_EQ(d_.minimumHeight(), 240);
    EXPECT_DOUBLE_EQ(d_.opacidade(), 1.0);
    // setProperty returns true only for a property the class declares. A misspelt or undeclared
    // name would become a dynamic property and return false, without changing the drawing.
    EXPECT_TRUE(d_.setProperty("opacidade", 0.35));
    EXPECT_DOUBLE_EQ(d_.property("opacidade").toDouble(), 0.35);
    EXPECT_DOUBLE_EQ(d_.opacidade(), 0.35);
}

// Places (27, 23) and (39, 37) hold the left stick and the d-pad on Xbox, and the other way round
// on PlayStation. Each half of the test checks both places, so a layout that ignored the family
// would fail in one of them.
TEST_F(Desenho, DirecionalEAnalogicoTrocamDeLugarNoPlayStation) {
    const QColor acento = cor(ui::tema::ACENTO);
    const QColor cartao = cor(ui::tema::CARTAO);
    // The d-pad's up arm is 3.4 units above its centre; a resting stick's cap is CARTAO.
    const Estado ps = estado("playstation", {"dpup"});
    QImage img = pintar(&ps);
    EXPECT_TRUE(perto(em(img, 27, 23 - 3.4), acento)) << texto(em(img, 27, 23 - 3.4));
    EXPECT_TRUE(perto(em(img, 39 + 2, 37), cartao)) << texto(em(img, 41, 37));
    const Estado xbox = estado("xbox", {"dpup"});
    img = pintar(&xbox);
    EXPECT_TRUE(perto(em(img, 39, 37 - 3.4), acento)) << texto(em(img, 39, 37 - 3.4));
    EXPECT_TRUE(perto(em(img, 27 + 2, 23), cartao)) << texto(em(img, 29, 23));
    // A stick moved fully right carries its cap 2.6 units over.
    const Estado direita = estado("xbox", {"leftstick"}, {{"leftx", 1.0}});
    img = pintar(&direita);
    // The cap's centre is now at 29.6 and the sample 2.5 units further right, at 32.1. The accent
    // colour there shows both the shift and the pressed stick.
    EXPECT_TRUE(perto(em(img, 27 + 2.6 + 2.5, 23), acento)) << "clique pinta o chapéu";
}

// The four face buttons sit 5.6 units around (73, 23): a below, y above, b to the right. Samples
// go 2 units to the right of a button's centre to miss its glyph.
TEST_F(Desenho, BotoesDeFrenteComACorDaFamilia) {
    const Estado ps = estado("playstation", {"a", "y"});
    QImage img = pintar(&ps);
    // Pressed: filled with the family's colour; beside the glyph, inside the 2.6 radius.
    EXPECT_TRUE(perto(em(img, 73 + 2.0, 23 + 5.6), QColor(0x7F, 0xA7, 0xFF))) << texto(em(img, 75, 28.6));
    EXPECT_TRUE(perto(em(img, 73 + 2.0, 23 - 5.6), QColor(0x3C, 0xCF, 0xA4))) << texto(em(img, 75, 17.4));
    EXPECT_TRUE(perto(em(img, 73 + 5.6 + 2.0, 23), cor(ui::tema::CARTAO))) << "b solto";
    const Estado nin = estado("nintendo", {"a"});
    img = pintar(&nin);
    // Nintendo buttons have no colour of their own, so the pressed fill falls back to the neutral
    // text colour, the same value cor_do_botao gives for that family.
    EXPECT_TRUE(perto(em(img, 73 + 2.0, 23 + 5.6), cor(ui::tema::TEXTO_2))) << "sem cor própria";
    // Inactive: the body's outline is BORDA; active: ACENTO (left edge of the body at y 28).
    img = pintar(nullptr, "xbox");
    EXPECT_FALSE(d_.ativo());
    // Both outline samples fall on the same pixel row: 9.3 + 11.1 * 4.7 = 61.47 and 9.3 + 11.05 *
    // 4.7 = 61.24 are both cut to 61. The inactive and active drawings are thus compared at one
    // spot.
    EXPECT_FALSE(perto(em(img, 50, 11.1), cor(ui::tema::ACENTO), 30));
    img = pintar(&nin);
    EXPECT_TRUE(perto(em(img, 50, 11.05), cor(ui::tema::ACENTO), 40)) << texto(em(img, 50, 11.05));
}

TEST_F(Desenho, GatilhoVazioCheioENada) {
    const QColor acento = cor(ui::tema::ACENTO);
    const QColor cartao = cor(ui::tema::CARTAO);
    struct Caso {
        double valor;
        bool barra_no_fundo;  // just above the bottom edge
        bool barra_no_meio;   // 8 units above the bottom
        bool rotulo_claro;
    };
    // The values sit around the thresholds. 0.02 is still drawn as empty and 0.05 is not, so
    // slight noise at rest paints no bar; -1, below the range, also counts as empty. At 0.5 the
    // bar reaches the middle but the label stays dim, because it brightens strictly above one
    // half.
    const std::vector<Caso> casos = {
        {-1.0, false, false, false}, {0.0, false, false, false}, {0.02, false, false, false},
        {0.05, true, false, false},  {0.5, true, true, false},   {0.6, true, true, true},
        {1.0, true, true, true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.valor);
        const Estado e = estado("xbox", {}, {{"lefttrigger", c.valor}});
        const QImage img = pintar(&e);
        EXPECT_EQ(perto(em(img, 5, 23.5), acento), c.barra_no_fundo) << texto(em(img, 5, 23.5));
        EXPECT_EQ(perto(em(img, 5, 16), acento), c.barra_no_meio) << texto(em(img, 5, 16));
        // The sample near the top edge takes the accent colour at full travel and not at 0.6, so a
        // bar that fills too early fails here.
        EXPECT_TRUE(perto(em(img, 5, 7.5), c.valor >= 1.0 ? acento : cartao)) << texto(em(img, 5, 7.5));
        // The label under the bar: TEXTO (white) above 0.5, else TEXTO_2.
        int mais_claro = 0;
        // Scans the label's area, 10 by 4 units under the bar, for its brightest red value. At
        // this scale the rows run from 124 to 142. Taking the maximum avoids depending on where
        // the glyph strokes fall.
        const double s = d_.escala();
        const QPointF o = d_.origem();
        for (int y = static_cast<int>(o.y() + 24.5 * s); y < static_cast<int>(o.y() + 28.5 * s); ++y)
            for (int x = static_cast<int>(o.x()); x < static_cast<int>(o.x() + 10 * s); ++x)
                mais_claro = std::max(mais_claro, teste::pixel(img, x, y).red());
        if (c.rotulo_claro)
            EXPECT_GE(mais_claro, 240);
        else
            EXPECT_LE(mais_claro, 0xD4 + 4);
        // Guards the upper limit above: a label that was not painted leaves black pixels, which
        // would pass as dim.
        EXPECT_GT(mais_claro, 150) << "rótulo pintado";
    }
}

// ---- the page ----

TEST_F(Controles, SemControleNotaEDesenhoParado) {
    TelaControles* t = abrir_tela();
    polls();
    EXPECT_TRUE(t->lista().empty());
    EXPECT_TRUE(t->nota->isVisible());
    EXPECT_FALSE(t->faixa->isVisible());
    EXPECT_FALSE(t->cartao->isVisible());
    EXPECT_TRUE(t->dica->text().isEmpty());
    EXPECT_FALSE(t->desenho->ativo());
    // No pad has been seen yet, so this is the starting family. After a disconnection the drawing
    // keeps the last pad's family instead.
    EXPECT_EQ(t->desenho->familia(), "xbox");
    EXPECT_FALSE(t->escolhido().has_value());
    EXPECT_EQ(t->titulo->text(), QStringLiteral("Controles"));
    EXPECT_EQ(t->nota->text(), QStringLiteral("Nenhum controle conectado. Ligue o controle no USB ou pareie pelo "
                                              "Bluetooth — ele aparece aqui sozinho."));
    t->abrir_mapeamento();  // nothing chosen: nothing opens
    EXPECT_EQ(ui::aberta(janela_.get()), nullptr);
}

TEST_F(Controles, SegundoControleGanhaChipEPrimeiraPressaoEscolhe) {
    const ControleVirtual xbox = pad(XBOX);
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->chips().size(), 1u);
    EXPECT_EQ(t->escolhido(), xbox.instancia);
    EXPECT_TRUE(t->chips()[0]->selecionado());
    EXPECT_EQ(t->dica->text(), QStringLiteral("Aperte os botões: o desenho acende junto."));
    EXPECT_EQ(t->desenho->familia(), "xbox");

    const ControleVirtual ps = pad(PLAYSTATION);
    ASSERT_TRUE(esperar([&] { return t->chips().size() == 2u; }));
    // Connecting a second pad must not take the selection from the one in use; the first press on
    // it does.
    EXPECT_EQ(t->escolhido(), xbox.instancia) << "ligar não escolhe";
    EXPECT_EQ(t->chips()[1]->linha(), QStringLiteral("PlayStation  \u2022  Pronto para jogar"));
    SDL_JoystickSetVirtualButton(ps.j, A, 1);
    ASSERT_TRUE(esperar([&] { return t->escolhido() == ps.instancia; }));
    EXPECT_TRUE(t->chips()[1]->selecionado());
    EXPECT_FALSE(t->chips()[0]->selecionado());
    // Selection and drawing are awaited apart, since the poll that changes the chosen pad need not
    // be the one in which the drawing already shows the press.
    EXPECT_TRUE(esperar([&] { return t->desenho->pressionados().contains("a"); }));
    EXPECT_EQ(t->desenho->familia(), "playstation");
    EXPECT_TRUE(t->tecnico->text().endsWith(QStringLiteral("jogador 2"))) << t->tecnico->text().toStdString();
    SDL_JoystickSetVirtualButton(ps.j, A, 0);

    // The chips are navigable: A on the first one chooses it back.
    QMetaObject::invokeMethod(t->chips()[0], "acionar");
    // No event is processed between the call and this check, so no poll can choose the PlayStation
    // pad again in between. The slot is called by name: if it were renamed, the code would still
    // compile and this line would fail.
    EXPECT_EQ(t->escolhido(), xbox.instancia);
}

TEST_F(Controles, DesligarOEscolhidoEscolheOPrimeiroQueFica) {
    const ControleVirtual a = pad(XBOX);
    const ControleVirtual b = pad(NINTENDO);
    const ControleVirtual c = pad(PLAYSTATION);
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->chips().size(), 3u);
    // The third pad is chosen on purpose. With the first one chosen, losing it and falling back to
    // the first that remains could not be told from keeping the same position.
    t->escolher(c.instancia);
    ASSERT_EQ(t->escolhido(), c.instancia);
    desligar(c);
    ASSERT_TRUE(esperar([&] { return t->chips().size() == 2u; }));
    EXPECT_EQ(t->escolhido(), a.instancia);
    EXPECT_EQ(t->desenho->familia(), "xbox");
    desligar(a);
    ASSERT_TRUE(esperar([&] { return t->chips().size() == 1u; }));
    EXPECT_EQ(t->escolhido(), b.instancia);
    desligar(b);
    ASSERT_TRUE(esperar([&] { return t->chips().empty(); }));
    EXPECT_FALSE(t->escolhido().has_value());
    EXPECT_TRUE(t->nota->isVisible());
    EXPECT_FALSE(t->cartao->isVisible());
    EXPECT_EQ(t->desenho->familia(), "nintendo") << "sem controle fica a última família";
}

TEST_F(Controles, ControleSemMapeamentoMostraBotoesLidos) {
    const ControleVirtual v = simples();
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->lista().size(), 1u);
    EXPECT_FALSE(t->lista()[0].reconhecido());
    EXPECT_EQ(t->botao_mapear->text(), QStringLiteral("Mapear botões"));
    // The object name is what the style sheet matches: mapping is the main action for an unknown
    // controller. For a recognised one the name is empty (see NomeDoDispositivoFicaTexto).
    EXPECT_EQ(t->botao_mapear->objectName(), QStringLiteral("primario"));
    EXPECT_EQ(t->mensagem->text(), QStringLiteral("Este controle não está na lista de controles conhecidos. Mapeie "
                                                  "os botões uma vez — vale para todos os jogos."));
    EXPECT_EQ(t->chips()[0]->linha(), QStringLiteral("Genérico  \u2022  Precisa mapear"));
    const controles::Controle& c = t->lista()[0];
    EXPECT_EQ(t->tecnico->text(), QStringLiteral("GUID %1  \u2022  12 botões, 6 eixos, 1 direcional  \u2022  jogador 1")
                                      .arg(QString::fromStdString(c.guid_es())));
    EXPECT_TRUE(t->tecnico->textInteractionFlags() & Qt::TextSelectableByMouse);

    SDL_JoystickSetVirtualButton(v.j, 3, 1);
    SDL_JoystickSetVirtualButton(v.j, 7, 1);
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_UP);
    SDL_JoystickSetVirtualAxis(v.j, 0, 32767);
    SDL_JoystickSetVirtualAxis(v.j, 2, 32767);  // the right stick of a plain joystick is not drawn
    ASSERT_TRUE(esperar([&] { return t->dica->text() == QStringLiteral("Botões lidos: 3, 7"); }))
        << t->dica->text().toStdString();
    // Buttons 3 and 7 have no known meaning without a mapping, so they appear as numbers in the
    // hint and light nothing. The hat does have a fixed meaning and lights the d-pad.
    EXPECT_EQ(t->desenho->pressionados(), (std::set<std::string>{"dpup"}));
    std::set<std::string> eixos;
    for (const auto& [nome, valor] : t->desenho->eixos()) eixos.insert(nome);
    // All six axes exist on the device, yet just the first two reach the drawing; which of the
    // others is a stick or a trigger is not known before mapping.
    EXPECT_EQ(eixos, (std::set<std::string>{"leftx", "lefty"}));
    EXPECT_NEAR(t->desenho->eixos().at("leftx"), 1.0, 0.01);
    SDL_JoystickSetVirtualButton(v.j, 3, 0);
    SDL_JoystickSetVirtualButton(v.j, 7, 0);
    EXPECT_TRUE(esperar([&] { return t->dica->text() == QStringLiteral("Aperte os botões: o desenho acende junto."); }));
}

TEST_F(Controles, PlayStationSegurandoXisEGatilho) {
    const ControleVirtual ps = pad(PLAYSTATION);
    TelaControles* t = abrir_tela();
    SDL_JoystickSetVirtualButton(ps.j, A, 1);
    // The trigger's full range maps onto 0..1: 0.6 sits at 20 % of the raw range above centre.
    SDL_JoystickSetVirtualAxis(ps.j, GATILHO_ESQUERDO, static_cast<Sint16>(0.6 * 65535 - 32768));
    // Button and axis are awaited together, as they may arrive in different polls. The raw value
    // is 0.6 * 65535 - 32768 = 6553, and back in the range 0 to 1 it reads (6553 + 32768) / 65535
    // = 0.6.
    ASSERT_TRUE(esperar([&] {
        const auto& e = t->desenho->eixos();
        return t->desenho->pressionados().contains("a") && e.contains("lefttrigger") &&
               std::abs(e.at("lefttrigger") - 0.6) < 0.01;
    }));
    EXPECT_EQ(t->desenho->familia(), "playstation");
    QApplication::processEvents();
    const QImage img = t->desenho->grab().toImage();
    const double s = t->desenho->escala();
    const QPointF o = t->desenho->origem();
    const auto em = [&](double x, double y) {
        return teste::pixel(img, static_cast<int>(o.x() + x * s), static_cast<int>(o.y() + y * s));
    };
    EXPECT_TRUE(perto(em(75, 28.6), QColor(0x7F, 0xA7, 0xFF))) << texto(em(75, 28.6));
    // A bar at 0.6 covers y 22, near the bottom, and leaves y 9, near the top, in the card colour.
    // Together the two samples show that it is partly filled.
    EXPECT_TRUE(perto(em(5, 22), cor(ui::tema::ACENTO))) << texto(em(5, 22));
    EXPECT_TRUE(perto(em(5, 9), cor(ui::tema::CARTAO))) << texto(em(5, 9));
    teste::salvar_captura(janela_.get(), QStringLiteral("tela_controles_playstation"));
}

TEST_F(Controles, DesenhoSemControleNaoRepintaACadaSondagem) {
    TelaControles* t = abrir_tela();
    Pinturas p(t->desenho);
    // A hidden widget receives no paint events, so without this check a count of zero would say
    // nothing about the polls.
    ASSERT_TRUE(t->desenho->isVisible());
    EXPECT_EQ(pinturas_em_repouso(p), 0);
    EXPECT_FALSE(t->desenho->ativo());
}

TEST_F(Controles, DesenhoRepintaSoQuandoOQueMostraMuda) {
    const ControleVirtual v = pad(XBOX);
    TelaControles* t = abrir_tela();
    Pinturas p(t->desenho);
    ASSERT_TRUE(esperar([&] { return t->desenho->ativo(); }));
    EXPECT_EQ(pinturas_em_repouso(p), 0) << "controle parado";

    // A press repaints once; held, it paints nothing more.
    SDL_JoystickSetVirtualButton(v.j, Y, 1);
    // The condition p.n > 0 counts from the zero left by the resting check above, so it needs a
    // new paint and not just a new state.
    ASSERT_TRUE(esperar([&] { return t->desenho->pressionados().contains("y") && p.n > 0; }));
    EXPECT_EQ(pinturas_em_repouso(p), 0) << "botão segurado";

    // A stick moved by a thousandth (SDL holds back an axis's first small moves, so the page
    // gets this state by hand): the cap moves by far less than a pixel.
    std::vector<Estado> lida;
    // Takes a copy of a complete state as the navigation reports it, so that the altered one below
    // differs from the real state in a single axis.
    const auto ligacao =
        QObject::connect(nav_, &NavegacaoControle::estados, nav_, [&](const std::vector<Estado>& l) { lida = l; });
    sondagens(1);
    QObject::disconnect(ligacao);
    ASSERT_EQ(lida.size(), 1u);
    lida[0].eixos["rightx"] += 0.001;
    t->ao_estados(lida);
    // The drawing has to keep the new value even though it does not repaint; otherwise many tiny
    // moves could add up without ever being shown. It is read at once because the next poll brings
    // the real value back.
    EXPECT_DOUBLE_EQ(t->desenho->eixos().at("rightx"), lida[0].eixos["rightx"]);
    QCoreApplication::processEvents();
    sondagens(2);
    // Still counting from the held-button check above: neither the hand-made state nor the polls
    // that undid it may cause a paint.
    EXPECT_EQ(p.n, 0) << "mudança que não aparece no desenho";

    // Axis numbers of the Xbox pad's layout.
    constexpr int GATILHO_XBOX = 2;
    constexpr int DIREITA_X = 3;

    struct Caso {
        const char* o_que;
        std::function<void()> mudar;
        std::function<bool()> visto;
    };
    // The cases build on each other: the stick stays tilted and the trigger pulled while the next
    // one runs, so each step is one change from the state before. 20000 of 32767 is about 0.61,
    // just above the limit tested.
    const std::vector<Caso> casos = {
        {"alavanca inclinada", [&] { SDL_JoystickSetVirtualAxis(v.j, DIREITA_X, 20000); },
         [&] { return t->desenho->eixos().at("rightx") > 0.6; }},
        {"gatilho apertado", [&] { SDL_JoystickSetVirtualAxis(v.j, GATILHO_XBOX, 32767); },
         [&] { return t->desenho->eixos().at("lefttrigger") > 0.99; }},
        {"botão solto", [&] { SDL_JoystickSetVirtualButton(v.j, Y, 0); },
         [&] { return !t->desenho->pressionados().contains("y"); }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.o_que);
        p.n = 0;
        c.mudar();
        // Both halves are needed: the state may be new before it is painted, and a paint alone
        // would not show that the state arrived.
        EXPECT_TRUE(esperar([&] { return c.visto() && p.n > 0; })) << p.n;
        EXPECT_EQ(pinturas_em_repouso(p), 0);
    }
}

TEST_F(Controles, EntrarAcrescentaBlocoSemMexerNoQueExiste) {
    // A block for the Xbox pad's GUID with entries of its own, and nothing for the other pad.
    const ControleVirtual xbox = pad(XBOX);
    const ControleVirtual ps = pad(PLAYSTATION);
    const auto lista = controles::listar();
    ASSERT_EQ(lista.size(), 2u);
    // The block carries a button id the page would not be expected to write by itself. If the page
    // rewrote the entry instead of leaving it alone, that 9 would be lost.
    const std::string antigo = "<?xml version=\"1.0\"?>\n<inputList>\n"
                               "\t<inputConfig type=\"joystick\" deviceName=\"Meu Xbox\" deviceGUID=\"" +
                               lista[0].guid_es() +
                               "\">\n\t\t<input name=\"a\" type=\"button\" id=\"9\" value=\"1\" />\n"
                               "\t</inputConfig>\n</inputList>\n";
    // Has to be in place before the page opens, because entering the page is what updates the
    // file.
    teste::escrever_arquivo(l_.ES_INPUT, antigo);

    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->lista().size(), 2u);
    const std::string depois = teste::ler_arquivo(l_.ES_INPUT);
    // rfind with position 0 is a prefix test. All text up to the closing tag must come back byte
    // for byte, so the new block can go only between the old ones and </inputList>.
    EXPECT_EQ(depois.rfind(antigo.substr(0, antigo.find("</inputList>")), 0), 0u) << depois;
    EXPECT_NE(depois.find("deviceGUID=\"" + lista[1].guid_es() + "\""), std::string::npos) << depois;
    EXPECT_NE(depois.find("DualSense Virtual"), std::string::npos);
    // Entering again changes nothing.
    janela_->mostrar(QStringLiteral("controles"));
    EXPECT_EQ(teste::ler_arquivo(l_.ES_INPUT), depois);
    (void)xbox;
    (void)ps;
}

// Made by the start-up (under ConstrucaoAdiada) the page lists nothing and leaves
// es_input.cfg alone until it is asked to (the start-up's turn after the first paint), or until
// it is first shown; then the recognised pad gets its block as before.
TEST_F(Controles, ListaAdiadaAteSerPedidaOuMostrada) {
    const ControleVirtual xbox = pad(XBOX);
    // The page has to be constructed and registered while the guard is alive, and the guard ends
    // with this lambda. What the page does later, on montar or when shown, therefore runs without
    // it.
    const auto feita = [&] {
        const ui::ConstrucaoAdiada adiada;
        auto* t = new TelaControles();
        janela_->registrar(QStringLiteral("controles"), t);
        return t;
    };
    // Behind another page, as at start-up.
    janela_->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
    TelaControles* t = feita();
    EXPECT_FALSE(t->listada());
    EXPECT_TRUE(t->lista().empty());
    EXPECT_FALSE(fs::exists(l_.ES_INPUT));
    t->montar();
    // The result is there without waiting because SetUp has already loaded SDL. In a process where
    // it is not loaded, the listing finishes in a later turn.
    ASSERT_TRUE(t->listada());
    ASSERT_EQ(t->lista().size(), 1u);
    const std::string es = teste::ler_arquivo(l_.ES_INPUT);
    EXPECT_NE(es.find("deviceGUID=\"" + t->lista()[0].guid_es() + "\""), std::string::npos) << es;
    EXPECT_EQ(t->chips().size(), 1u);
    // The page is behind another one, so isVisible() would be false whatever the card's state.
    // isVisibleTo asks whether the card would show once the page does.
    EXPECT_TRUE(t->cartao->isVisibleTo(t));

    // Shown without being asked first (an entry from the sidebar before that turn): it lists.
    janela_.reset(new ui::Janela(QString()));
    // This is a new window, and nav_ was made for the one just replaced, so the rest of the test
    // does without the navigation.
    janela_->show();
    janela_->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
    // The first half wrote this file. Removing it makes its existence below evidence of the second
    // page's own listing.
    fs::remove(l_.ES_INPUT);
    TelaControles* outra = feita();
    janela_->mostrar(QStringLiteral("controles"));
    EXPECT_TRUE(outra->listada());
    EXPECT_EQ(outra->chips().size(), 1u);
    EXPECT_TRUE(fs::exists(l_.ES_INPUT));
    (void)xbox;
}

TEST_F(Controles, NomeDoDispositivoFicaTexto) {
    const ControleVirtual v = teste::ligar("<b>Pad</b>", 15, 6, 0, true, XBOX.fabricante, XBOX.produto);
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->chips().size(), 1u);
    EXPECT_EQ(t->mensagem->textFormat(), Qt::PlainText);
    EXPECT_TRUE(t->mensagem->text().startsWith(QStringLiteral("<b>Pad</b> está na lista de controles conhecidos")));
    EXPECT_EQ(t->botao_mapear->text(), QStringLiteral("Mapear de novo"));
    EXPECT_TRUE(t->botao_mapear->objectName().isEmpty());
    // A tooltip may be read as HTML, so the name has to be escaped in it. Rendering it gives back
    // the literal "<b>Pad</b>"; an unescaped name would come out as just "Pad".
    QTextDocument dica;
    dica.setHtml(t->chips()[0]->toolTip());
    EXPECT_EQ(dica.toPlainText(), QStringLiteral("<b>Pad</b>"));

    t->botao_mapear->click();
    auto* d = qobject_cast<DialogoMapear*>(ui::aberta(janela_.get()));
    ASSERT_NE(d, nullptr);
    bool achou = false;
    for (QLabel* l : d->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("<b>Pad</b>") && l->textFormat() == Qt::PlainText) achou = true;
    EXPECT_TRUE(achou) << "título do diálogo com o nome como texto";
    (void)v;
}

// ---- the mapping dialog ----

class Mapear : public Controles {
protected:
    // Counts reads over the whole process and is not reset between tests, so only differences
    // between two values have a meaning.
    static int& leituras() {
        static int n = 0;
        return n;
    }
    static void contar_leituras(DialogoMapear* d) {
        // Wraps the dialog's reader and still calls the original, which moves into the lambda's
        // capture before the member is overwritten. Wrapping one dialog twice would count each
        // read twice.
        d->leitura = [ler = d->leitura](const std::string& tipo) {
            ++leituras();
            return ler(tipo);
        };
    }
    DialogoMapear* abrir(const ControleVirtual& v) {
        // If the pad is not listed, this stays a default object and the check below reports it,
        // instead of the dialog silently running on another device.
        controles::Controle alvo;
        for (const controles::Controle& c : controles::listar())
            if (c.instancia == v.instancia) alvo = c;
        EXPECT_EQ(alvo.instancia, v.instancia);
        polls();  // the navigation has read the device for a while, as before any click
        // The dialog deletes itself after closing, so tests that close it watch it through a
        // QPointer. The callback counts completed saves.
        auto* d = new DialogoMapear(janela_.get(), alvo, [this] { ++salvos_; });
        // Counts the dialog's reads, so that a release is seen before the next press.
        contar_leituras(d);
        d->abrir();
        return d;
    }
    // Presses, waits for the step to move on, releases.
    static void entrada(DialogoMapear* d, const std::function<void()>& apertar, const std::function<void()>& soltar) {
        // Moves the mapping by one step. Waiting for exactly antes + 1 means that a press that
        // fills two steps times out here and is not taken for success.
        const int antes = d->passo();
        apertar();
        ASSERT_TRUE(esperar([&] { return d->passo() == antes + 1; }))
            << "passo " << antes << " lendo " << d->lendo() << " falhas " << d->falhas() << " "
            << d->retorno->text().toStdString();
        soltar();
        // The capture gives the next input only once it has seen the device at rest.
        const int lidas = leituras();
        // Three reads after the release are enough for the capture to have seen the device at
        // rest; pressing earlier could be ignored as the same press. The second condition covers
        // the last step, after which reading stops and the count no longer grows.
        ASSERT_TRUE(esperar([&] { return leituras() >= lidas + 3 || !d->capturando(); }));
    }
    static void botao(DialogoMapear* d, const ControleVirtual& v, int b) {
        entrada(d, [&] { SDL_JoystickSetVirtualButton(v.j, b, 1); }, [&] { SDL_JoystickSetVirtualButton(v.j, b, 0); });
    }
    // The axis goes to its end and back to its resting value. Sticks rest at 0, but triggers need
    // -32768: left at 0 they would look half pulled and not released.
    static void eixo(DialogoMapear* d, const ControleVirtual& v, int a, Sint16 repouso = 0) {
        entrada(d, [&] { SDL_JoystickSetVirtualAxis(v.j, a, 32767); }, [&] { SDL_JoystickSetVirtualAxis(v.j, a, repouso); });
    }
    static void hat(DialogoMapear* d, const ControleVirtual& v, Uint8 direcao) {
        entrada(d, [&] { SDL_JoystickSetVirtualHat(v.j, 0, direcao); },
                [&] { SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_CENTERED); });
    }
    // The first four steps are the required ones. Filling them with buttons 0 to 3 enables saving
    // and takes those numbers, so later steps need other buttons.
    static void principais(DialogoMapear* d, const ControleVirtual& v) {
        for (int b : {0, 1, 2, 3}) ASSERT_NO_FATAL_FAILURE(botao(d, v, b));
    }
    int salvos_ = 0;
};

TEST_F(Mapear, BotaoRepetidoEPassoFica) {
    const ControleVirtual v = simples();
    DialogoMapear* d = abrir(v);
    EXPECT_EQ(d->contador->text(), QStringLiteral("Passo 1 de 21"));
    EXPECT_EQ(d->prompt->text(), QStringLiteral("Aperte ") + QString::fromStdString(mapeamento::PASSOS[0].prompt));
    EXPECT_TRUE(d->lendo());
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 0));
    EXPECT_EQ(d->retorno->text(), QStringLiteral("a: botão 0"));
    EXPECT_EQ(d->barra->value(), 1);
    SDL_JoystickSetVirtualButton(v.j, 0, 1);
    // A used button is refused with a message and the step stays. The message names the step that
    // holds the button, so the player can go back if the earlier press was the mistake.
    ASSERT_TRUE(esperar([&] { return d->retorno->text().startsWith(QStringLiteral("Esse")); }));
    EXPECT_EQ(d->retorno->text(), QStringLiteral("Esse (botão 0) já ficou para \u201Ca\u201D. Aperte outro."));
    EXPECT_EQ(d->passo(), 1);
    SDL_JoystickSetVirtualButton(v.j, 0, 0);
    polls();
    EXPECT_EQ(d->passo(), 1);
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 5));
    // The two "b" are different things: the first is the step's target, the second the kind of
    // input, a button, followed by its number 5. In BDuranteUmPassoECapturadoNaoFecha the same
    // kind appears under target "a".
    EXPECT_EQ(d->mapa().back(), (std::pair<std::string, mapeamento::Entrada>{"b", {"b", 5, "", 0}}));
}

TEST_F(Mapear, BotaoSeguradoPreencheUmPasso) {
    const ControleVirtual v = simples();
    DialogoMapear* d = abrir(v);
    SDL_JoystickSetVirtualButton(v.j, 4, 1);
    ASSERT_TRUE(esperar([&] { return d->passo() == 1; }));
    // Ten reads with the button still down. Without the wait for rest between steps, each of them
    // could be taken as a new input or as a repeated one.
    QTest::qWait(10 * DialogoMapear::INTERVALO_MS);
    EXPECT_EQ(d->passo(), 1) << "um aperto segurado não preenche dois passos";
    SDL_JoystickSetVirtualButton(v.j, 4, 0);
    QTest::qWait(4 * DialogoMapear::INTERVALO_MS);
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 6));
    EXPECT_EQ(d->passo(), 2);
}

TEST_F(Mapear, PrincipaisSemPularESalvarSoComEles) {
    const ControleVirtual v = simples();
    DialogoMapear* d = abrir(v);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(d->btn_nao_tenho->isVisible());
        EXPECT_FALSE(d->btn_salvar->isEnabled());
        EXPECT_EQ(d->btn_voltar->isEnabled(), i > 0);
        d->nao_tenho();  // not offered on a required step: nothing happens
        EXPECT_EQ(d->passo(), i);
        ASSERT_NO_FATAL_FAILURE(botao(d, v, i));
    }
    EXPECT_TRUE(d->btn_salvar->isEnabled());
    EXPECT_TRUE(d->btn_nao_tenho->isVisible());
    EXPECT_EQ(d->contador->text(), QStringLiteral("Passo 5 de 21  \u2022  opcional"));
    for (QPushButton* b : {d->btn_cancelar, d->btn_voltar, d->btn_nao_tenho, d->btn_salvar})
        EXPECT_GE(b->width(), b->sizeHint().width()) << "texto cortado: " << b->text().toStdString();
    teste::salvar_captura(janela_.get(), QStringLiteral("dialogo_mapear_passo5"));
    d->btn_nao_tenho->click();
    EXPECT_EQ(d->retorno->text(), QStringLiteral("\u201Cdpup\u201D ficou sem mapear."));
    // The limit of 30 only stops the loop if the mapping does not end; with 21 steps, four filled
    // and one skipped, 16 clicks are enough.
    for (int i = 0; i < 30 && d->capturando(); ++i) d->btn_nao_tenho->click();
    EXPECT_FALSE(d->lendo());
    EXPECT_EQ(d->contador->text(), QStringLiteral("4 de 21 mapeados"));
    EXPECT_EQ(d->prompt->text(), QStringLiteral("Pronto! Salve para usar o controle nos jogos."));
    EXPECT_FALSE(d->btn_nao_tenho->isVisible());
    EXPECT_TRUE(d->btn_salvar->isEnabled());
    // The bar counts steps gone through, not inputs mapped: it is full at 21 although the counter
    // above says 4 of 21.
    EXPECT_EQ(d->barra->value(), 21);

    // Back from the end: step 21 again, captured again.
    d->btn_voltar->click();
    EXPECT_EQ(d->contador->text(), QStringLiteral("Passo 21 de 21  \u2022  opcional"));
    EXPECT_TRUE(d->lendo());
    EXPECT_TRUE(d->btn_nao_tenho->isVisible());
    EXPECT_TRUE(d->retorno->text().isEmpty());
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 11));
    EXPECT_EQ(d->contador->text(), QStringLiteral("5 de 21 mapeados"));
    // Going back over a required step takes it out of the map and disables "Salvar".
    for (int i = 0; i < 30 && d->passo() > 3; ++i) d->voltar_passo();
    // Step index 3 is "y", the fourth required step. Going back to it drops its entry, so a, b and
    // x remain and "y" is the one reported missing.
    EXPECT_FALSE(d->btn_salvar->isEnabled());
    EXPECT_EQ(mapeamento::faltando(d->mapa()), (std::vector<std::string>{"y"}));
}

TEST_F(Mapear, EixoSoAceitaEixoEServeADoisPassos) {
    const ControleVirtual v = simples();
    DialogoMapear* d = abrir(v);
    ASSERT_NO_FATAL_FAILURE(principais(d, v));
    for (int i = 0; i < 30 && d->capturando() && mapeamento::PASSOS[static_cast<std::size_t>(d->passo())].tipo != "eixo"; ++i)
        d->nao_tenho();
    ASSERT_TRUE(d->capturando());
    // The loop above tests capturando() before indexing, because once the mapping ends passo() is
    // no longer the index of a step. The first step that takes nothing but an axis is leftx.
    ASSERT_EQ(mapeamento::PASSOS[static_cast<std::size_t>(d->passo())].alvo, "leftx");
    const int passo = d->passo();
    SDL_JoystickSetVirtualButton(v.j, 8, 1);
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_LEFT);
    QTest::qWait(8 * DialogoMapear::INTERVALO_MS);
    EXPECT_EQ(d->passo(), passo) << "botão e direcional não valem num passo de eixo";
    SDL_JoystickSetVirtualButton(v.j, 8, 0);
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_CENTERED);
    QTest::qWait(4 * DialogoMapear::INTERVALO_MS);
    ASSERT_NO_FATAL_FAILURE(eixo(d, v, 0));
    ASSERT_NO_FATAL_FAILURE(eixo(d, v, 0));
    EXPECT_EQ(d->passo(), passo + 2);
    const auto& m = d->mapa();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2].first, "leftx");
    EXPECT_EQ(m.back().first, "lefty");
    // Unlike a button, an axis may serve two steps, so the second push of axis 0 is accepted and
    // both entries are equal.
    EXPECT_EQ(m[m.size() - 2].second, m.back().second);
}

TEST_F(Mapear, BDuranteUmPassoECapturadoNaoFecha) {
    const ControleVirtual v = pad(XBOX);
    DialogoMapear* d = abrir(v);
    QPointer<DialogoMapear> vivo(d);
    SDL_JoystickSetVirtualButton(v.j, B, 1);
    // The pointer is tested first inside the condition: if B closed the dialog, d would dangle,
    // and reading its step would touch freed memory.
    ASSERT_TRUE(esperar([&] { return vivo && d->passo() == 1; }));
    SDL_JoystickSetVirtualButton(v.j, B, 0);
    polls(6);
    ASSERT_TRUE(vivo);
    EXPECT_TRUE(d->isVisible());
    // B went into the map as button 1 of the first step. While capturing, a button is input for
    // the mapping and not a command to the overlay.
    EXPECT_EQ(d->mapa().front(), (std::pair<std::string, mapeamento::Entrada>{"a", {"b", 1, "", 0}}));
    EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("start"))) << "a captura toma tudo";

    // Esc still closes, and the close stops the timer.
    bool parado = false;
    // The reading state is taken at the moment of the signal, because the dialog is deleted soon
    // after and cannot be asked later.
    QObject::connect(d, &ui::Sobreposicao::fechada, d, [&] { parado = !d->lendo(); });
    QTest::keyClick(d, Qt::Key_Escape);
    ASSERT_TRUE(esperar([&] { return vivo.isNull(); }));
    EXPECT_TRUE(parado);
    EXPECT_EQ(salvos_, 0);
}

TEST_F(Mapear, LeiturasComErroAvisamDepoisDeTrintaEUma) {
    const ControleVirtual v = simples();
    DialogoMapear* d = abrir(v);
    bool falhar = true;
    // Replaces the reader so that a failure can be switched on and off. Throwing is a failed read;
    // returning nothing is a good read with no input, and that is what resets the count further
    // down.
    d->leitura = [&](const std::string&) -> std::optional<mapeamento::Entrada> {
        if (falhar) throw std::runtime_error("leitura falhou");
        return std::nullopt;
    };
    // Ticks run here one by one (no event is processed in between, so the timer adds none).
    d->ler_uma_vez();
    // The starting count is read and not assumed, since the timer may already have run. From there
    // the loop brings the count to exactly 30, the last silent failure; the next one shows the
    // message.
    const int inicio = d->falhas();
    ASSERT_GE(inicio, 1);
    for (int i = inicio; i < 30; ++i) d->ler_uma_vez();
    EXPECT_EQ(d->falhas(), 30);
    EXPECT_TRUE(d->retorno->text().isEmpty());
    d->ler_uma_vez();
    EXPECT_EQ(d->retorno->text(), QStringLiteral("Não estou lendo o controle. Ele foi desconectado?"));
    // The timer keeps reading, and one good read resets the count.
    EXPECT_TRUE(esperar([&] { return d->falhas() > 31; }));
    EXPECT_TRUE(d->lendo());
    falhar = false;
    EXPECT_TRUE(esperar([&] { return d->falhas() == 0; }));
    EXPECT_EQ(d->passo(), 0);
}

TEST_F(Mapear, DesligadoNaoAvisaNada) {
    const ControleVirtual v = simples("Pad Simples", false);
    DialogoMapear* d = abrir(v);
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 0));
    // The captured button left its text here. It is cleared so that anything found after the wait
    // was written after the disconnection.
    d->retorno->clear();
    desligar(v);
    // Forty-five intervals are well past the 31 failed reads that bring the warning, so silence
    // here means that an absent device is not counted as a failure.
    QTest::qWait(45 * DialogoMapear::INTERVALO_MS);
    EXPECT_EQ(d->falhas(), 0);
    EXPECT_TRUE(d->retorno->text().isEmpty());
    EXPECT_EQ(d->passo(), 1);
    EXPECT_TRUE(d->lendo());
}

TEST_F(Mapear, SalvarQueFalhaDeixaODialogoAberto) {
    const ControleVirtual v = simples();
    fs::create_directories(l_.DB_USUARIO);  // a folder where the user's mapping file goes
    DialogoMapear* d = abrir(v);
    ASSERT_NO_FATAL_FAILURE(principais(d, v));
    d->btn_salvar->click();
    // Just the beginning is fixed; the cause that follows comes from the system. The next check
    // makes sure that some cause is given.
    EXPECT_TRUE(d->retorno->text().startsWith(QStringLiteral("Não deu para salvar: "))) << d->retorno->text().toStdString();
    EXPECT_GT(d->retorno->text().size(), QStringLiteral("Não deu para salvar: ").size());
    polls();
    EXPECT_EQ(ui::aberta(janela_.get()), d);
    EXPECT_EQ(salvos_, 0);
}

// In English the page's family name, each captured input and a save the disk refuses read in
// the player's language; the folder's path stays as it is.
TEST_F(Mapear, SalvarQueFalhaNaLinguaDoJogador) {
    // Restores the language on each way out, including a failed assertion or a skip in the middle.
    // Otherwise later tests would compare Portuguese texts with English ones.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    i18n::set_language("en");
    const ControleVirtual v = simples();
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->lista().size(), 1u);
    EXPECT_EQ(t->chips()[0]->linha(), QStringLiteral("Generic  \u2022  Needs mapping"));
    t->botao_mapear->click();
    auto* d = qobject_cast<DialogoMapear*>(ui::aberta(janela_.get()));
    ASSERT_NE(d, nullptr);
    // This dialog was opened by the page's button and not by abrir(), so its reads are not counted
    // yet. Without this, the helpers that wait for three reads would time out.
    contar_leituras(d);
    ASSERT_NO_FATAL_FAILURE(principais(d, v));
    EXPECT_EQ(d->retorno->text(), QStringLiteral("y: button 3"));

    const fs::path pasta = l_.DB_USUARIO.parent_path();
    teste::PastaSoLeitura so_leitura(pasta);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    d->btn_salvar->click();
    // Permission bits do not stop root, so for root the refusal is expected as a read-only folder.
    // Any other user is told that permission is missing.
    const QString causa = ::geteuid() == 0 ? QStringLiteral("read-only") : QStringLiteral("no permission");
    EXPECT_EQ(d->retorno->text(), QStringLiteral("Could not save: The mappings could not be written to ") +
                                      QString::fromStdString(l_.DB_USUARIO.string()) + QStringLiteral(": ") + causa);
    EXPECT_EQ(salvos_, 0);
}

TEST_F(Mapear, JoystickMapeadoInteiroFicaReconhecido) {
    const ControleVirtual v = simples();
    TelaControles* t = abrir_tela();
    ASSERT_EQ(t->lista().size(), 1u);
    t->botao_mapear->click();
    auto* d = qobject_cast<DialogoMapear*>(ui::aberta(janela_.get()));
    ASSERT_NE(d, nullptr);
    contar_leituras(d);
    ASSERT_NO_FATAL_FAILURE(principais(d, v));
    for (Uint8 h : {SDL_HAT_UP, SDL_HAT_DOWN, SDL_HAT_LEFT, SDL_HAT_RIGHT}) ASSERT_NO_FATAL_FAILURE(hat(d, v, h));
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 4));
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 5));
    // The trigger steps accept an axis although they are not of the axis-only kind. The inputs of
    // this test add up to the 21 steps: 4 buttons, 4 hat directions, 2 shoulders, 2 triggers, 3
    // buttons, 4 stick axes and 2 last buttons.
    ASSERT_NO_FATAL_FAILURE(eixo(d, v, 4, -32768));
    ASSERT_NO_FATAL_FAILURE(eixo(d, v, 5, -32768));
    for (int b : {6, 7, 8}) ASSERT_NO_FATAL_FAILURE(botao(d, v, b));
    for (int a : {0, 1, 2, 3}) ASSERT_NO_FATAL_FAILURE(eixo(d, v, a));
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 9));
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 10));
    ASSERT_FALSE(d->capturando());
    EXPECT_EQ(d->contador->text(), QStringLiteral("21 de 21 mapeados"));
    QPointer<DialogoMapear> vivo(d);
    // Finished: START clicks "Salvar" through the overlay's own behaviour.
    EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("start")));
    // Saving closes the dialog and makes the page list again, so once the dialog is gone the same
    // device has to appear as recognised, with both files written.
    ASSERT_TRUE(esperar([&] { return vivo.isNull(); }));

    ASSERT_EQ(t->lista().size(), 1u);
    EXPECT_TRUE(t->lista()[0].reconhecido());
    EXPECT_EQ(t->chips()[0]->linha(), QStringLiteral("Genérico  \u2022  Pronto para jogar"));
    EXPECT_EQ(t->botao_mapear->text(), QStringLiteral("Mapear de novo"));
    const std::string es = teste::ler_arquivo(l_.ES_INPUT);
    EXPECT_NE(es.find("deviceGUID=\"" + t->lista()[0].guid_es() + "\""), std::string::npos) << es;
    EXPECT_NE(teste::ler_arquivo(l_.DB_USUARIO).find("Pad Simples"), std::string::npos);
}

TEST_F(Mapear, VoltarAFrenteNoMeioDoMapeamento) {
    const ControleVirtual v = simples("Pad Retomado", false);
    DialogoMapear* d = abrir(v);
    ASSERT_NO_FATAL_FAILURE(botao(d, v, 0));
    ASSERT_EQ(d->passo(), 1);

    // Another program in front: the navigation lets go of the controllers (SDL stops, and the
    // virtual device goes with it) and the dialog stops reading.
    const QString nome = QStringLiteral("tavixmap%1").arg(QCoreApplication::applicationPid());
    QProcess logo;
    logo.start(QStringLiteral("xlogo"), {QStringLiteral("-name"), nome});
    ASSERT_TRUE(logo.waitForStarted(10000));
    QProcess busca;
    // With --sync the search waits until the window exists; xlogo having started does not mean
    // that its window is there yet.
    busca.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                            QStringLiteral("--classname"), nome});
    ASSERT_TRUE(busca.waitForFinished(30000));
    const QString id = QString::fromUtf8(busca.readAllStandardOutput()).split(u'\n').value(0).trimmed();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}), 0);
    ASSERT_TRUE(esperar([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 10000));
    EXPECT_FALSE(d->lendo());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    QTest::qWait(200);
    // The short wait covers several read intervals. A dialog that kept reading could bring the
    // library back while another program has the focus.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u) << "o diálogo não pode religar o SDL por trás";

    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                                            QString::number(janela_->winId())}),
              0);
    ASSERT_TRUE(esperar([&] { return nav_->sondando() && d->lendo(); }, 10000));
    // The same device comes back under a new instance id.
    ASSERT_TRUE(esperar([] { return SDL_WasInit(SDL_INIT_JOYSTICK) != 0; }));
    const ControleVirtual de_novo = simples("Pad Retomado", false);
    ASSERT_NE(de_novo.instancia, v.instancia);
    // Button 1 and not 0, since 0 was captured before the switch and would be refused as repeated.
    ASSERT_NO_FATAL_FAILURE(botao(d, de_novo, 1));
    EXPECT_EQ(d->passo(), 2);
    // The dialog follows the device to its new instance id. Had it kept the old one, it would wait
    // for a device that no longer exists.
    EXPECT_EQ(d->controle().instancia, de_novo.instancia);
    EXPECT_EQ(d->mapa().size(), 2u) << "o mapa até ali fica";
    logo.kill();
    logo.waitForFinished();
}

// ---- the connect-the-controller overlay ----

class Conectar : public Controles {
protected:
    DialogoConectarControle* abrir(const QString& verbo = QStringLiteral("jogar")) {
        auto* d = new DialogoConectarControle(janela_.get(), QStringLiteral("Jogo"), QStringLiteral("PlayStation 2"),
                                              [this] { ++jogou_; }, verbo);
        d->abrir();
        return d;
    }
    // The waiting look: the main button is disabled and the way to go on without a controller is
    // offered. olhar_conectado checks the reverse of each of these.
    static void olhar_esperando(DialogoConectarControle* d) {
        EXPECT_EQ(d->conectado(), false);
        EXPECT_EQ(d->selo->objectName(), QStringLiteral("seloAviso"));
        EXPECT_TRUE(d->girando->isVisible());
        EXPECT_FALSE(d->marca_ok->isVisible());
        EXPECT_EQ(d->texto_selo->text(), QStringLiteral("Aguardando o controle\u2026"));
        EXPECT_TRUE(d->titulo_linha->isVisible());
        EXPECT_FALSE(d->dicas->isVisible());
        EXPECT_FALSE(d->btn_principal->isEnabled());
        EXPECT_TRUE(d->btn_sem_controle->isVisible());
    }
    static void olhar_conectado(DialogoConectarControle* d, const QString& selo) {
        EXPECT_EQ(d->conectado(), true);
        EXPECT_EQ(d->selo->objectName(), QStringLiteral("seloOk"));
        EXPECT_FALSE(d->girando->isVisible());
        EXPECT_TRUE(d->marca_ok->isVisible());
        EXPECT_EQ(d->texto_selo->text(), selo);
        EXPECT_EQ(d->marca_ok->property("tom").toString(), QStringLiteral("ok"));
        EXPECT_FALSE(d->titulo_linha->isVisible());
        EXPECT_TRUE(d->dicas->isVisible());
        EXPECT_TRUE(d->btn_principal->isEnabled());
        EXPECT_FALSE(d->btn_sem_controle->isVisible());
    }
    // The three keycaps that change with the controller's family, in the order start, confirm,
    // back.
    static QStringList teclas(DialogoConectarControle* d) {
        return {d->tecla_start->text(), d->tecla_confirmar->text(), d->tecla_voltar->text()};
    }
    int jogou_ = 0;
};

TEST_F(Conectar, AbertoComControleEsperaQuatroDecimos) {
    const ControleVirtual v = pad(XBOX);
    DialogoConectarControle* d = abrir();
    QPointer<DialogoConectarControle> vivo(d);
    olhar_conectado(d, QStringLiteral("Controle Xbox conectado"));
    EXPECT_EQ(d->explicacao->text(), QStringLiteral("Tudo certo! Aperte os botões para ver o controle respondendo."));
    EXPECT_EQ(teclas(d), (QStringList{QStringLiteral("START"), QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_TRUE(esperar([&] { return d->desenho->opacidade() == 1.0; }));
    EXPECT_EQ(d->btn_principal->text(), QStringLiteral("Jogar"));

    // The overlay opened at 100.0, so both presses come 0.35 s later, under the 0.4 s limit, and
    // are ignored. At 100.45 the same A counts.
    agora_ = 100.35;
    tocar(v, START);
    tocar(v, A);
    EXPECT_EQ(jogou_, 0);
    ASSERT_TRUE(vivo);
    EXPECT_TRUE(d->isVisible());
    agora_ = 100.45;
    tocar(v, A);
    EXPECT_EQ(jogou_, 1);
    ASSERT_TRUE(esperar([&] { return vivo.isNull(); }));
    // Checked again after the overlay is gone, so that closing it does not run the callback a
    // second time.
    EXPECT_EQ(jogou_, 1);
}

TEST_F(Conectar, LigadoComOverlayAbertoEDesligado) {
    DialogoConectarControle* d = abrir();
    olhar_esperando(d);
    EXPECT_EQ(d->explicacao->text(),
              QStringLiteral("Ligue o controle pelo cabo USB ou pelo Bluetooth e aperte um botão. Ele aparece aqui "
                             "assim que o sistema reconhecer — é assim que ele funciona dentro do jogo."));
    EXPECT_DOUBLE_EQ(d->desenho->opacidade(), DialogoConectarControle::OPACIDADE_ESPERANDO);
    QTest::qWait(300);  // past the opening fade
    teste::salvar_captura(janela_.get(), QStringLiteral("conectar_controle_esperando"));

    // The press that wakes a pad (START held as it shows up) does nothing.
    ControleVirtual ps = pad(PLAYSTATION);
    SDL_JoystickSetVirtualButton(ps.j, START, 1);
    // The clock has not moved since the pad appeared, so its age is still 0 and the held START
    // falls under the 0.4 s rule, however long the polls really take.
    ASSERT_TRUE(esperar([&] { return d->conectado() == true; }));
    polls(3);
    SDL_JoystickSetVirtualButton(ps.j, START, 0);
    polls(3);
    EXPECT_EQ(jogou_, 0);
    olhar_conectado(d, QStringLiteral("Controle PlayStation conectado"));
    EXPECT_EQ(teclas(d), (QStringList{QStringLiteral("START"), QStringLiteral("\u2715"), QStringLiteral("\u25CB")}));
    SDL_JoystickSetVirtualButton(ps.j, CIMA, 1);
    EXPECT_TRUE(esperar([&] { return d->desenho->pressionados().contains("dpup"); }));
    SDL_JoystickSetVirtualButton(ps.j, CIMA, 0);
    ASSERT_TRUE(esperar([&] { return d->desenho->opacidade() == 1.0; }));
    teste::salvar_captura(janela_.get(), QStringLiteral("conectar_controle_conectado"));

    // Unplugged: waiting again, with the last family's keycaps.
    desligar(ps);
    ASSERT_TRUE(esperar([&] { return d->conectado() == false; }));
    olhar_esperando(d);
    EXPECT_EQ(d->familia(), "playstation");
    EXPECT_EQ(teclas(d), (QStringList{QStringLiteral("START"), QStringLiteral("\u2715"), QStringLiteral("\u25CB")}));
    EXPECT_TRUE(esperar([&] { return d->desenho->opacidade() == DialogoConectarControle::OPACIDADE_ESPERANDO; }));
    EXPECT_FALSE(d->ao_botao_controle(QStringLiteral("b")));
    // While waiting, start is taken but runs nothing, as the count below shows. B is reported as
    // not taken, which leaves it to the usual handling of a back button.
    EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("start")));
    EXPECT_EQ(jogou_, 0);

    // Back again: a press after 0.4 s continues.
    const ControleVirtual nin = pad(NINTENDO);
    ASSERT_TRUE(esperar([&] { return d->conectado() == true; }));
    EXPECT_EQ(teclas(d), (QStringList{QStringLiteral("+"), QStringLiteral("B"), QStringLiteral("A")}));
    EXPECT_EQ(d->texto_selo->text(), QStringLiteral("Controle Nintendo conectado"));
    // The clock still stood at 100.0 when this pad connected, so half a second more is past the
    // limit.
    agora_ += 0.5;
    tocar(nin, START);
    EXPECT_EQ(jogou_, 1);
}

TEST_F(Conectar, EsmaecerAindaPintaEParadoNaoRepinta) {
    DialogoConectarControle* d = abrir();
    Pinturas p(d->desenho);
    // The opening fade may paint the drawing, so the resting count starts only when no animation
    // is running.
    ASSERT_TRUE(esperar([&] {
        for (const QAbstractAnimation* a : d->findChildren<QAbstractAnimation*>())
            if (a->state() == QAbstractAnimation::Running) return false;
        return true;
    })) << "a abertura não terminou";
    EXPECT_EQ(pinturas_em_repouso(p), 0) << "esperando o controle";

    // Connected: the fade to full opacity paints its way there.
    const ControleVirtual v = pad(XBOX);
    ASSERT_TRUE(esperar([&] { return d->conectado() == true && d->desenho->opacidade() == 1.0; }));
    // The property reaches 1.0 before the paint that shows it, so the opacity of the last paint is
    // awaited separately. A fade that skipped its final repaint would stop here.
    EXPECT_TRUE(esperar([&] { return p.opacidade == 1.0; })) << "última pintura com opacidade " << p.opacidade;
    EXPECT_EQ(pinturas_em_repouso(p), 0) << "conectado e parado";
    SDL_JoystickSetVirtualButton(v.j, Y, 1);
    EXPECT_TRUE(esperar([&] { return d->desenho->pressionados().contains("y") && p.n > 0; }));
    SDL_JoystickSetVirtualButton(v.j, Y, 0);
}

TEST_F(Conectar, SoOPrimeiroControleDecide) {
    const ControleVirtual nin = pad(NINTENDO);
    const ControleVirtual ps = pad(PLAYSTATION);
    DialogoConectarControle* d = abrir();
    polls();
    // The pad attached first decides family and drawing. Unlike on the page, a press on the second
    // pad does not select it.
    EXPECT_EQ(d->familia(), "nintendo");
    EXPECT_EQ(d->desenho->familia(), "nintendo");
    SDL_JoystickSetVirtualButton(ps.j, X, 1);
    polls();
    EXPECT_FALSE(d->desenho->pressionados().contains("x")) << "o desenho mostra só o primeiro";
    SDL_JoystickSetVirtualButton(ps.j, X, 0);
    SDL_JoystickSetVirtualButton(nin.j, Y, 1);
    EXPECT_TRUE(esperar([&] { return d->desenho->pressionados().contains("y"); }));
    SDL_JoystickSetVirtualButton(nin.j, Y, 0);
}

TEST_F(Conectar, CliqueEStartJuntosRodamUmaVez) {
    const ControleVirtual v = pad(XBOX);
    DialogoConectarControle* d = abrir();
    agora_ += 1.0;
    d->btn_principal->click();
    // No event runs between these calls, so the overlay still exists although it is already
    // closing. START is still taken, but neither it nor the second click may launch again.
    EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("start")));
    d->btn_principal->click();
    EXPECT_EQ(jogou_, 1);
    (void)v;
}

TEST_F(Conectar, SemControleRodaOMesmoCallbackEBFechaSemEle) {
    DialogoConectarControle* d = abrir();
    EXPECT_EQ(d->btn_sem_controle->text(), QStringLiteral("Jogar sem controle"));
    QPointer<DialogoConectarControle> vivo(d);
    d->btn_sem_controle->click();
    // The clock has not moved since the overlay opened: this button is not held back by the 0.4 s
    // rule.
    EXPECT_EQ(jogou_, 1);
    ASSERT_TRUE(esperar([&] { return vivo.isNull(); }));

    // B (through the navigation) closes without running the callback.
    const ControleVirtual v = pad(XBOX);
    DialogoConectarControle* outro = abrir();
    QPointer<DialogoConectarControle> outro_vivo(outro);
    // The spy keeps its count after the overlay is deleted, so it can be read once the QPointer is
    // null. B closes at clock age 0, so it is not subject to the delay either.
    QSignalSpy fechou(outro, &ui::Sobreposicao::fechada);
    tocar(v, B);
    ASSERT_TRUE(esperar([&] { return outro_vivo.isNull(); }));
    EXPECT_EQ(fechou.count(), 1);
    EXPECT_EQ(jogou_, 1);
    polls();  // the navigation's next emissions reach no deleted overlay
}

TEST_F(Conectar, VerboBaixarMudaSoOsTextos) {
    const ControleVirtual v = pad(XBOX);
    DialogoConectarControle* jogar = abrir();
    DialogoConectarControle* baixar = abrir(QStringLiteral("baixar"));
    DialogoConectarControle* outro = abrir(QStringLiteral("qualquer"));
    // A verb that is not known behaves as "jogar".
    EXPECT_FALSE(outro->baixar());
    EXPECT_EQ(outro->btn_principal->text(), QStringLiteral("Jogar"));
    EXPECT_EQ(baixar->btn_principal->text(), QStringLiteral("Baixar"));
    EXPECT_EQ(baixar->btn_sem_controle->text(), QStringLiteral("Baixar sem controle"));
    EXPECT_EQ(baixar->texto_para->text(), QStringLiteral("para baixar"));
    EXPECT_EQ(jogar->texto_para->text(), QStringLiteral("para jogar"));
    EXPECT_EQ(baixar->explicacao->text(),
              QStringLiteral("Tudo certo! Durante o download dá para pausar e cancelar pelo controle."));
    // Everything else is the same.
    const auto textos = [](QWidget* w) {
        QStringList t;
        for (QLabel* l : w->findChildren<QLabel*>()) t << l->text();
        // The sign records whether the button is enabled, so a difference in state counts as a
        // difference in text.
        for (QPushButton* b : w->findChildren<QPushButton*>()) t << b->text() + (b->isEnabled() ? QStringLiteral("+") : QStringLiteral("-"));
        return t;
    };
    QStringList a = textos(jogar);
    QStringList b = textos(baixar);
    ASSERT_EQ(a.size(), b.size());
    int diferentes = 0;
    // Both overlays build their children in the same order, so entries can be compared by index;
    // each comparison adds 0 or 1.
    for (qsizetype i = 0; i < a.size(); ++i) diferentes += a[i] != b[i];
    EXPECT_EQ(diferentes, 4) << "dica, explicação e os dois botões do rodapé";
    // The same flow: connected, primary enabled.
    EXPECT_TRUE(baixar->btn_principal->isEnabled());
    (void)v;
}

TEST(Girando, GiraNoSentidoHorario) {
    ui::Girando g{QColor(ui::tema::AVISO)};
    EXPECT_EQ(g.size(), QSize(14, 14));
    EXPECT_EQ(g.timer()->interval(), 16);
    EXPECT_TRUE(g.timer()->isActive());
    EXPECT_EQ(g.angulo(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.angulo() != 0; }, 1000));
    // The angle starts at 0, drops 8 degrees per tick and wraps: the first tick gives 352, and 360
    // - 352 = 8. A whole turn takes 45 ticks.
    EXPECT_EQ((360 - g.angulo()) % 8, 0) << g.angulo();
    // Turning the other way, the first angles would be small, such as 8 or 16. Going down, the
    // angle stays above 180 for 22 ticks, about 350 ms at 16 ms each, which leaves room for a late
    // wake-up.
    EXPECT_GT(g.angulo(), 180) << "o ângulo desce: sentido horário";
    ui::Girando maior(QColor(ui::tema::AVISO), 20);
    EXPECT_EQ(maior.size(), QSize(20, 20));
}

}  // namespace
