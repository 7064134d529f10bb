// Controller navigation, driven by real SDL2 virtual game controllers attached to the library
// the core loads, in a real X window that is active. Repeat timing runs on the navigator's
// replaceable clock; each poll is run by the test, so what it reads is exactly what was pressed.
#include "ui_qt/controle_nav.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavix_core/controles.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/qt/janela_nav.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/widgets.hpp"

namespace {

// Each case takes the input focus; with a server of its own no other test can take it away.
const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
using teste::ItemPintado;
using teste::JanelaNav;
using ui::NavegacaoControle;
using Estados = std::vector<controles::Estado>;

// SDL's game-controller button numbers, which a virtual game controller keeps.
enum Botao { A = 0, B = 1, X = 2, LB = 9, RB = 10, CIMA = 11, BAIXO = 12, ESQUERDA = 13, DIREITA = 14 };
// Left stick's horizontal axis in SDL's controller numbering; SDL_JoystickSetVirtualAxis takes it
// together with a raw signed 16-bit value, not the -1 to 1 scale used in Estado.
constexpr int EIXO_X = 0;

// Reads a dynamic property. A widget that never had it set returns an invalid QVariant, which
// converts to false, so untouched widgets count as having no ring.
bool tem_anel(const QWidget* w) { return w->property("navFoco").toBool(); }

// Painted items show the selection through their own hover flag and get no navFoco ring, so a test
// must ask the question that fits the kind of widget.
bool selecionado(const ItemPintado* p) { return p->hover; }

// Gives each case an active window with its navigator, a clock that stands still until the test
// moves it, and helpers that turn a button press into polls. A case connects its own controllers,
// so one that calls no ligar_controle() runs with none.
class Navegacao : public teste::InstalacaoTemporaria {
protected:
    // A fatal assertion in here makes googletest skip the test body, so no case runs with nav_
    // still null.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        (void)servidor_proprio;
        // raiz() comes from the base fixture, so the base SetUp has to run before this, and the
        // locations are fixed before the window and navigator are built.
        teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());

        janela_ = std::make_unique<JanelaNav>();
        janela_->show();
        janela_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        // An active window is not enough: the navigator polls only while the whole application is
        // active, so the application state is waited for as well before it is created.
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
        // Time moves only when a test writes agora_. A direction held through extra polls at the
        // same instant therefore cannot repeat, however slowly the machine runs.
        nav_->relogio = [this] { return agora_; };
    }

    // A virtual game controller with the 15 buttons and 6 axes of SDL's layout.
    SDL_Joystick* ligar_controle(const char* nome = "Pad Virtual") {
        controles::listar();  // SDL's controller subsystems run from here on
        return teste::ligar(nome, 15, 6, 0, true).j;
    }

    // One poll with the button down; one with it up; then the posted keys are delivered.
    void apertar(SDL_Joystick* j, int botao) {
        // The button stays down after this returns, so later sondar() calls see it as held. Pair
        // it with soltar(), or the next press of the same button will not count as new.
        SDL_JoystickSetVirtualButton(j, botao, 1);
        nav_->sondar();
    }
    void soltar(SDL_Joystick* j, int botao) {
        SDL_JoystickSetVirtualButton(j, botao, 0);
        nav_->sondar();
    }
    void tocar(SDL_Joystick* j, int botao) {
        apertar(j, botao);
        // The poll with the button up ends the press. Without it, two tocar() calls in a row on
        // one button would read as a single long hold.
        soltar(j, botao);
        QCoreApplication::processEvents();
    }

    // Places a widget on its page and shows it.
    template <typename W>
    static W* colocar(W* w, const QRect& r) {
        // The rectangle is in the parent page's coordinates. The show() that follows is needed
        // because a child added to a page that is already visible stays hidden until shown.
        w->setGeometry(r);
        w->show();
        return w;
    }
    // From nothing selected: the first press selects the sidebar item, the second goes right
    // into the page, to the item level with it.
    void entrar_na_tela(SDL_Joystick* j) {
        // Callers put their target near the top of the page, around y 20, and other widgets
        // further right or lower, so that the second press lands on the intended one.
        tocar(j, DIREITA);
        tocar(j, DIREITA);
    }

    QWidget* tela(int i = 0) const { return janela_->telas[static_cast<std::size_t>(i)]; }
    QWidget* item_lateral(int i) const { return janela_->itens[static_cast<std::size_t>(i)]; }

    // Widgets that cases create with a page as parent belong to that page through Qt's ownership,
    // which is why the cases rarely delete anything themselves.
    std::unique_ptr<JanelaNav> janela_;
    NavegacaoControle* nav_ = nullptr;
    // Same unit as ATRASO_REPETICAO and PASSO_REPETICAO, since the tests add those constants to it
    // directly.
    double agora_ = 0.0;
};

// ---- reading the controllers ----

TEST(NavegacaoDirecoes, ZonaMortaDPadEDiagonais) {
    // One reading and the directions it must give. The expected value is a set, so the table fixes
    // which directions are active but no order between them; which one wins is decided later, by
    // the navigator.
    struct Caso {
        std::set<std::string> botoes;
        std::map<std::string, double> eixos;
        std::set<std::string> esperado;
    };
    // The dead zone is strict: exactly 0.55 gives nothing, while -0.5501 already gives "up".
    // Negative lefty is up and positive is down. D-pad and stick are joined without cancelling
    // out, so dpdown with lefty at -0.9 yields both "up" and "down".
    const std::vector<Caso> casos = {
        {{}, {{"lefty", -0.55}}, {}},
        {{}, {{"lefty", -0.5501}}, {"up"}},
        {{}, {{"lefty", 0.55}}, {}},
        {{}, {{"lefty", 0.551}}, {"down"}},
        {{}, {{"leftx", -0.55}, {"lefty", 0.0}}, {}},
        {{}, {{"leftx", -0.56}}, {"left"}},
        {{}, {{"leftx", 0.56}}, {"right"}},
        {{}, {{"rightx", 1.0}, {"righty", -1.0}}, {}},  // only the left stick steers
        {{"dpup", "dpright"}, {}, {"up", "right"}},
        {{"dpdown"}, {{"lefty", -0.9}}, {"up", "down"}},
        {{"a", "leftshoulder"}, {}, {}},
    };
    for (const Caso& c : casos) {
        controles::Estado e;
        e.botoes = c.botoes;
        e.eixos = c.eixos;
        // On failure the message names only the first axis in map order, and nothing for rows that
        // have buttons alone.
        EXPECT_EQ(ui::controle_nav::direcoes(e), c.esperado)
            << (c.eixos.empty() ? "" : c.eixos.begin()->first + "=" + std::to_string(c.eixos.begin()->second));
    }
}

TEST_F(Navegacao, SemControleNadaESelecionado) {
    auto* item = new ItemPintado(tela(), {100, 20, 80, 80});
    item->show();
    EXPECT_EQ(NavegacaoControle::atual(), nav_);
    QSignalSpy spy(nav_, &NavegacaoControle::estados);
    nav_->sondar();
    // The poll run by hand accounts for only one signal, so reaching three proves that the
    // navigator's own timer is polling too. The signal is expected even with no controller,
    // carrying an empty list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.count() >= 3; }, 5000)) << "o temporizador não sondou";
    for (const auto& chamada : spy) EXPECT_TRUE(chamada.at(0).value<Estados>().empty());
    EXPECT_EQ(nav_->alvo, nullptr);
    EXPECT_FALSE(selecionado(item));
    // findChildren searches the whole tree below the window, so sidebar items and everything on
    // the pages are covered, not just the item made here.
    for (QWidget* w : janela_->findChildren<QWidget*>()) EXPECT_FALSE(tem_anel(w)) << w->metaObject()->className();
}

TEST_F(Navegacao, EstadosDeCadaSondagem) {
    SDL_Joystick* j = ligar_controle("Pad Estados");
    QSignalSpy spy(nav_, &NavegacaoControle::estados);
    SDL_JoystickSetVirtualButton(j, A, 1);
    nav_->sondar();
    ASSERT_GE(spy.count(), 1);
    const Estados lista = spy.last().at(0).value<Estados>();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0].nome, "Pad Estados");
    // Button number 0 on the virtual device must arrive under SDL's name "a", the same naming that
    // the direction table uses.
    EXPECT_TRUE(lista[0].botoes.contains("a"));
}

// ---- moving ----

TEST_F(Navegacao, PrimeiraDirecaoSelecionaOItemDaSecaoEBVolta) {
    // With section 1 open, the first press has to land on sidebar item 1. Leaving section 0 open
    // would not tell "item of the open section" apart from "first item".
    janela_->mostrar(1);
    auto* item = new ItemPintado(tela(1), {100, 20, 80, 80});
    item->show();
    SDL_Joystick* j = ligar_controle();

    tocar(j, DIREITA);  // selects, does not move
    EXPECT_EQ(nav_->alvo, item_lateral(1));
    EXPECT_TRUE(tem_anel(item_lateral(1)));
    EXPECT_EQ(QApplication::focusWidget(), item_lateral(1));
    EXPECT_EQ(janela_->secao(), 1);

    tocar(j, DIREITA);
    EXPECT_EQ(nav_->alvo, item);
    EXPECT_TRUE(selecionado(item));
    EXPECT_FALSE(tem_anel(item_lateral(1)));
    EXPECT_FALSE(tem_anel(item)) << "um item pintado mostra a seleção pelo seu hover";

    // B inside a page goes back to the sidebar item of the open section, and the painted item has
    // to lose its hover at the same time.
    tocar(j, B);
    EXPECT_EQ(nav_->alvo, item_lateral(1));
    EXPECT_FALSE(selecionado(item));

    tocar(j, CIMA);
    EXPECT_EQ(nav_->alvo, item_lateral(0));
    tocar(j, CIMA);  // only the title bar is above, and it is never a candidate
    EXPECT_EQ(nav_->alvo, item_lateral(0));
}

// A held direction moves at once, again after ATRASO_REPETICAO, then every PASSO_REPETICAO. Each
// deadline is probed 0.001 before it, where nothing may move, and exactly on it, where one step
// must happen.
TEST_F(Navegacao, DirecaoSeguradaRepeteNoTempoCerto) {
    std::vector<ItemPintado*> fila;
    for (int i = 0; i < 8; ++i) fila.push_back(new ItemPintado(tela(), {20 + 80 * i, 100, 60, 60}));
    for (auto* p : fila) p->show();
    SDL_Joystick* j = ligar_controle();
    // Setting the selection directly skips the two presses that would otherwise be needed to get
    // into the page.
    nav_->alvo = fila[0];
    // Index of the selected item in the row. If the selection has left the row, find() returns the
    // end and this gives 8, which matches none of the expected positions.
    const auto posicao = [&] {
        return static_cast<int>(std::find(fila.begin(), fila.end(), nav_->alvo.data()) - fila.begin());
    };

    apertar(j, DIREITA);
    EXPECT_EQ(posicao(), 1) << "a primeira pressão move na hora";
    double proxima = agora_ + NavegacaoControle::ATRASO_REPETICAO;
    for (int esperado = 2; esperado <= 4; ++esperado) {
        agora_ = proxima - 0.001;
        nav_->sondar();
        EXPECT_EQ(posicao(), esperado - 1) << "cedo demais em " << agora_;
        agora_ = proxima;
        nav_->sondar();
        EXPECT_EQ(posicao(), esperado) << "não repetiu em " << agora_;
        // The long delay applies to the first repeat only. Starting at 0, the moves fall at the
        // delay, the delay plus one step, and the delay plus two steps, reaching positions 2, 3
        // and 4.
        proxima = agora_ + NavegacaoControle::PASSO_REPETICAO;
    }
    // Letting go must discard the pending repeat, so the next press counts as new and moves from 4
    // to 5 without waiting for any deadline.
    soltar(j, DIREITA);
    agora_ += 0.01;
    apertar(j, DIREITA);
    EXPECT_EQ(posicao(), 5) << "soltar e apertar de novo move na hora";
}

TEST_F(Navegacao, DiagonalSobeEAlavancaPassaDaZonaMorta) {
    auto* centro = new ItemPintado(tela(), {200, 200, 80, 80});
    auto* acima = new ItemPintado(tela(), {200, 60, 80, 80});
    auto* direita = new ItemPintado(tela(), {340, 200, 80, 80});
    for (auto* p : {centro, acima, direita}) p->show();
    SDL_Joystick* j = ligar_controle();

    nav_->alvo = centro;
    // Both buttons go down before the single poll, so the navigator sees a true diagonal. It has
    // to pick up, and may not move twice.
    SDL_JoystickSetVirtualButton(j, CIMA, 1);
    SDL_JoystickSetVirtualButton(j, DIREITA, 1);
    nav_->sondar();
    EXPECT_EQ(nav_->alvo, acima);
    // The D-pad is released and polled before the stick is tried; otherwise right would still be
    // held and the stick could not produce a new press.
    SDL_JoystickSetVirtualButton(j, CIMA, 0);
    SDL_JoystickSetVirtualButton(j, DIREITA, 0);
    nav_->sondar();

    // 18021 / 32767 is just under 0.55, 18022 / 32767 just over.
    nav_->alvo = centro;
    SDL_JoystickSetVirtualAxis(j, EIXO_X, 18021);
    nav_->sondar();
    EXPECT_EQ(nav_->alvo, centro);
    // The clock has not moved, so this step can only come from the stick crossing the threshold as
    // a fresh press, not from a repeat.
    SDL_JoystickSetVirtualAxis(j, EIXO_X, 18022);
    nav_->sondar();
    EXPECT_EQ(nav_->alvo, direita);
}

// Input from all controllers is merged before presses are detected. A direction already held on
// one pad is not new on the other, while A works from either pad once it has been released.
TEST_F(Navegacao, DoisControlesSeSomam) {
    auto* um = new ItemPintado(tela(), {100, 100, 80, 80});
    auto* dois = new ItemPintado(tela(), {220, 100, 80, 80});
    auto* tres = new ItemPintado(tela(), {340, 100, 80, 80});
    for (auto* p : {um, dois, tres}) p->show();
    SDL_Joystick* p1 = ligar_controle("Pad Um");
    SDL_Joystick* p2 = ligar_controle("Pad Dois");
    nav_->alvo = um;

    apertar(p1, DIREITA);
    EXPECT_EQ(nav_->alvo, dois);
    apertar(p2, DIREITA);  // already held on the first controller: no new press
    EXPECT_EQ(nav_->alvo, dois);
    soltar(p1, DIREITA);
    soltar(p2, DIREITA);

    tocar(p2, A);
    EXPECT_EQ(dois->acionado, 1);
    tocar(p1, A);
    EXPECT_EQ(dois->acionado, 2);
}

TEST_F(Navegacao, PontuacaoDosCandidatos) {
    // One layout: the selected rectangle, the other items in creation order, and which of them a
    // single press must reach.
    struct Caso {
        const char* nome;
        int botao;
        QRect selecao;
        std::vector<QRect> outros;
        int esperado;  // index into outros, -1: the selection stays
    };
    const QRect a(100, 100, 100, 100);
    // Being in the selection's row is an advantage, not an absolute rule: an item 300 px along in
    // the row beats one 120 along and 150 across, but at 500 px along it loses. QRect puts the
    // selection's bottom at 199, so a top of 198 still overlaps and 199 does not. Travel along the
    // direction must exceed 4 px.
    const std::vector<Caso> casos = {
        {"mesma faixa longe vence outra linha perto", DIREITA, a, {{400, 100, 100, 100}, {220, 250, 100, 100}}, 0},
        {"outra linha vence quando a mesma faixa está mais longe", DIREITA, a,
         {{600, 100, 100, 100}, {220, 250, 100, 100}}, 1},
        {"um pixel de sobreposição conta como mesma faixa", DIREITA, a,
         {{300, 198, 100, 100}, {380, 100, 100, 100}}, 0},
        {"encostar na borda não sobrepõe", DIREITA, a, {{300, 199, 100, 100}, {380, 100, 100, 100}}, 1},
        {"4 px ao longo nunca é escolhido", DIREITA, a, {{104, 300, 100, 100}}, -1},
        {"5 px ao longo já conta", DIREITA, a, {{105, 300, 100, 100}}, 0},
        {"empate fica com o primeiro da árvore", DIREITA, a, {{300, 100, 100, 100}, {300, 100, 100, 100}}, 0},
        {"esquerda ignora o que está à direita", ESQUERDA, {300, 100, 100, 100},
         {{500, 100, 100, 100}, {100, 100, 100, 100}}, 1},
        {"para baixo pesa a distância lateral", BAIXO, a, {{300, 150, 100, 100}, {100, 300, 100, 100}}, 1},
        {"para cima", CIMA, {100, 300, 100, 100}, {{100, 400, 100, 100}, {150, 100, 100, 100}}, 1},
    };
    SDL_Joystick* j = ligar_controle();
    for (const Caso& c : casos) {
        // Every case gets a page of its own, deleted at the end together with its items, so
        // rectangles from earlier cases cannot compete. The selection is set again before the next
        // press.
        auto* pagina = new QWidget(tela());
        pagina->setGeometry(tela()->rect());
        auto* sel = new ItemPintado(pagina, c.selecao);
        std::vector<ItemPintado*> outros;
        for (const QRect& r : c.outros) outros.push_back(new ItemPintado(pagina, r));
        // Showing the page also shows the items, because they were created on it while it was
        // still hidden.
        pagina->show();
        nav_->alvo = sel;
        tocar(j, c.botao);
        QWidget* esperado = c.esperado < 0 ? sel : outros[static_cast<std::size_t>(c.esperado)];
        EXPECT_EQ(nav_->alvo, esperado) << c.nome;
        delete pagina;
    }

    // A painted item's own painted child is never the next item.
    auto* grande = new ItemPintado(tela(), {100, 100, 300, 100});
    // On the page this child is centred near x 370, to the right of its parent's centre near 250
    // and closer than the item outside at 550, so position alone would choose it.
    auto* filho = new ItemPintado(grande, {250, 10, 40, 40});
    auto* fora = new ItemPintado(tela(), {500, 100, 100, 100});
    for (auto* p : {grande, filho, fora}) p->show();
    nav_->alvo = grande;
    tocar(j, DIREITA);
    EXPECT_EQ(nav_->alvo, fora);
}

TEST_F(Navegacao, ItemRecusadoMenuESelecaoApagada) {
    auto* um = new ItemPintado(tela(), {100, 20, 60, 60});
    auto* recusa = new ItemPintado(tela(), {200, 20, 60, 60});
    auto* tres = new ItemPintado(tela(), {300, 20, 60, 60});
    // The refusing item lies between the other two, so a plain nearest-neighbour choice would stop
    // on it.
    recusa->pode = false;
    for (auto* p : {um, recusa, tres}) p->show();
    SDL_Joystick* j = ligar_controle();

    entrar_na_tela(j);
    EXPECT_EQ(nav_->alvo, um);
    tocar(j, DIREITA);
    EXPECT_EQ(nav_->alvo, tres) << "navegavel() falso fica de fora";
    tocar(j, X);
    EXPECT_EQ(tres->menus, 1);
    EXPECT_EQ(um->menus, 0);

    // Deleting the selected widget must leave the selection empty rather than pointing at freed
    // memory; the next press relies on that to start over.
    delete tres;
    tocar(j, DIREITA);  // the selection is gone: this press starts again from the sidebar
    EXPECT_EQ(nav_->alvo, item_lateral(0));
}

TEST_F(Navegacao, RolagemMostraOItemComMargem) {
    auto* area = new QScrollArea(tela());
    area->setGeometry(0, 0, 600, 300);
    auto* conteudo = new QWidget;
    conteudo->setFixedSize(560, 1500);
    std::vector<ItemPintado*> coluna;
    for (int i = 0; i < 8; ++i) coluna.push_back(new ItemPintado(conteudo, {20, 20 + 180 * i, 100, 100}));
    // The scroll area takes ownership of the content widget here, which is why it was created
    // without a parent.
    area->setWidget(conteudo);
    area->show();
    SDL_Joystick* j = ligar_controle();
    nav_->alvo = coluna[0];
    // Five steps down reach the item at y 920 to 1019 of the content. The area is only 300 px
    // high, so it cannot be visible without scrolling.
    for (int i = 0; i < 5; ++i) tocar(j, BAIXO);
    ASSERT_EQ(nav_->alvo, coluna[5]);
    EXPECT_GT(area->verticalScrollBar()->value(), 0);
    const QRect visivel = area->viewport()->rect();
    // Item and viewport are compared in viewport coordinates, after scrolling. At least 24 px must
    // remain above and below; the 100 px item with both margins needs 148, so it fits.
    const QRect item(coluna[5]->mapTo(area->viewport(), QPoint(0, 0)), coluna[5]->size());
    EXPECT_GE(item.top(), visivel.top() + 24);
    EXPECT_LE(item.bottom(), visivel.bottom() - 24);
}

// ---- activating, sections ----

TEST_F(Navegacao, TrocaDeSecaoComLbERb) {
    auto* item = new ItemPintado(tela(0), {100, 20, 60, 60});
    item->show();
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    ASSERT_EQ(nav_->alvo, item);

    // There are three sections, and both buttons wrap around: LB goes from 0 to 2, and RB then
    // goes from 2 back to 0. Each change also moves the selection out of the page to the sidebar
    // item of the new section.
    tocar(j, LB);
    EXPECT_EQ(janela_->secao(), 2) << "do primeiro volta ao último";
    EXPECT_EQ(nav_->alvo, item_lateral(2));
    EXPECT_TRUE(tem_anel(item_lateral(2)));
    EXPECT_FALSE(selecionado(item));
    tocar(j, RB);
    EXPECT_EQ(janela_->secao(), 0);
    EXPECT_EQ(nav_->alvo, item_lateral(0));
    EXPECT_FALSE(tem_anel(item_lateral(2)));
}

TEST_F(Navegacao, ListaDoComboPorControle) {
    auto* combo = colocar(new QComboBox(tela()), {100, 20, 200, 32});
    combo->addItems({QStringLiteral("um"), QStringLiteral("dois"), QStringLiteral("três")});
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    ASSERT_EQ(nav_->alvo, combo);

    tocar(j, A);
    // The press reaches the combo as a posted key, so the popup may open only once events run;
    // sending Down before then would not reach the list.
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
    // The combo starts on row 0 once items are added, so one Down in the open list must highlight
    // row 1. The choice is committed only by the second A.
    tocar(j, BAIXO);
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo->view()->currentIndex().row() == 1; }, 5000))
        << "a seta não chegou à lista";
    EXPECT_EQ(nav_->alvo, combo) << "com a lista aberta a seleção não sai do combo";
    tocar(j, A);
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, 5000));
    EXPECT_EQ(combo->currentIndex(), 1);
}

TEST_F(Navegacao, CampoDeTextoGanhaOFoco) {
    auto* campo = colocar(new QLineEdit(tela()), {100, 20, 200, 32});
    // Placed far below the text field so that the press to the right picks the field, and a later
    // press down has somewhere to go.
    auto* outro = colocar(new QPushButton(QStringLiteral("Outro"), tela()), {100, 300, 100, 32});
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    ASSERT_EQ(nav_->alvo, campo);
    EXPECT_TRUE(tem_anel(campo));

    // Takes the focus away without touching the selection. A must then act on the selected field,
    // not on whatever widget has the focus.
    outro->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), outro);
    tocar(j, A);
    EXPECT_EQ(QApplication::focusWidget(), campo);

    // A on a button clicks it.
    int cliques = 0;
    QObject::connect(outro, &QPushButton::clicked, [&] { ++cliques; });
    tocar(j, BAIXO);
    ASSERT_EQ(nav_->alvo, outro);
    tocar(j, A);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cliques == 1; }, 5000));
}

// ---- overlays ----

// An overlay that keeps "right" to itself while `tomando`.
class SobreposicaoQueTomaDireita : public ui::Sobreposicao {
public:
    using Sobreposicao::Sobreposicao;
    // Returning true tells the navigator that the press is used up. Other buttons, and "right"
    // once tomando is off, go to the normal overlay handling.
    bool ao_botao_controle(const QString& botao) override {
        if (botao == u"right" && tomando) {
            ++tomadas;
            return true;
        }
        return Sobreposicao::ao_botao_controle(botao);
    }
    bool tomando = true;
    // Counts the presses that were taken, so a test can tell that the overlay really received one
    // and not merely that the selection stayed put.
    int tomadas = 0;
};

struct BotoesDoDialogo {
    QPushButton* outro;
    QPushButton* primario;
};

// Builds the same body and footer on a plain overlay or on a subclass, since it needs only corpo()
// and rodape(). The returned pointers let tests compare the selection with a particular button.
template <typename S>
BotoesDoDialogo montar(S* s) {
    BotoesDoDialogo b;
    b.outro = new QPushButton(QStringLiteral("Cancelar"));
    b.primario = new QPushButton(QStringLiteral("Baixar"));
    // The object name sets this button apart from the other one. It comes second in the footer,
    // yet it is where the first direction has to land while it is enabled.
    b.primario->setObjectName(QStringLiteral("primario"));
    s->corpo()->addWidget(new QWidget);
    s->rodape({b.outro, b.primario});
    return b;
}

TEST_F(Navegacao, SobreposicaoComecaNoPrimarioEBFechaEVolta) {
    auto* p = new ItemPintado(tela(), {100, 20, 60, 60});
    auto* q = new ItemPintado(tela(), {300, 20, 60, 60});
    for (auto* w : {p, q}) w->show();
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    ASSERT_EQ(nav_->alvo, p);

    // The QPointer turns null when the overlay is destroyed, so the test can wait for closing to
    // finish without reading a deleted object.
    QPointer<ui::Sobreposicao> s = new ui::Sobreposicao(janela_.get());
    const BotoesDoDialogo b = montar(s.data());
    s->abrir();
    ASSERT_EQ(ui::aberta(janela_.get()), s);

    // Opening the overlay does not select anything inside it by itself. The first direction enters
    // it, whichever way it points, and the former selection is kept in antes_do_modal.
    tocar(j, BAIXO);
    EXPECT_EQ(nav_->alvo, b.primario) << "a primeira direção numa sobreposição vai ao primário";
    EXPECT_TRUE(tem_anel(b.primario));
    EXPECT_FALSE(selecionado(p));
    EXPECT_EQ(nav_->antes_do_modal, p);

    tocar(j, RB);
    tocar(j, LB);
    EXPECT_EQ(janela_->secao(), 0) << "LB e RB não trocam de seção com a sobreposição aberta";
    EXPECT_EQ(nav_->alvo, b.primario);

    tocar(j, B);
    EXPECT_EQ(nav_->alvo, nullptr);
    // Closing takes some time. The next press must wait for the overlay to be gone, or it would
    // still be handled as input for the overlay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isNull(); }, 5000)) << "B não fechou a sobreposição";
    tocar(j, DIREITA);  // moves on from the item selected before the overlay
    EXPECT_EQ(nav_->alvo, q);
    EXPECT_FALSE(selecionado(p));

    // Once more, and A this time: it activates the item from before.
    s = new ui::Sobreposicao(janela_.get());
    montar(s.data());
    s->abrir();
    tocar(j, BAIXO);
    // Proves that the selection did move into the overlay, so that finding q active again later is
    // a real return and not a selection that never left.
    ASSERT_NE(nav_->alvo, q);
    tocar(j, B);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s.isNull(); }, 5000));
    // One press both restores q and activates it; the user does not need an extra press to get the
    // selection back.
    tocar(j, A);
    EXPECT_EQ(q->acionado, 1);
    EXPECT_TRUE(selecionado(q));
    EXPECT_EQ(p->acionado, 0);
}

TEST_F(Navegacao, DialogoModalFechaComB) {
    SDL_Joystick* j = ligar_controle();
    auto* caixa = new QMessageBox(QMessageBox::Information, QStringLiteral("TAVIX"), QStringLiteral("Aviso"),
                                  QMessageBox::Ok, janela_.get());
    caixa->setWindowModality(Qt::ApplicationModal);
    // Shown with show() rather than exec(), which would run its own event loop and keep the test
    // from sending any presses.
    caixa->show();
    caixa->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(caixa));
    // The main window's own activation from the set-up can still arrive from the X server on
    // a loaded machine: let the pending events land, then make sure the box is the active one.
    QTest::qWait(100);
    caixa->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == caixa; }, 5000));
    tocar(j, RB);
    EXPECT_EQ(janela_->secao(), 0) << "RB não troca de seção com um diálogo aberto";
    // The first direction in a modal box selects its button, just as in an overlay, even though
    // the box is a separate window and the navigator was built for the main one.
    tocar(j, BAIXO);
    EXPECT_EQ(nav_->alvo, caixa->button(QMessageBox::Ok)) << "os candidatos vêm da janela ativa";
    tocar(j, B);
    // Closing a message box only hides it by default, so the pointer can still be read here.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !caixa->isVisible(); }, 5000));
}

TEST_F(Navegacao, DeslizanteMudaPorDentro) {
    auto* deslizante = colocar(new QSlider(Qt::Horizontal, tela()), {100, 20, 200, 30});
    // The slider starts at 0 with a single step of 1, so one Right key must give exactly 1. The
    // button to its right is what a wrongly handled press would select instead.
    deslizante->setRange(0, 10);
    colocar(new QPushButton(QStringLiteral("Depois"), tela()), {400, 20, 100, 30});
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    ASSERT_EQ(nav_->alvo, deslizante);
    // Posted arrow keys act on the focused widget, so selecting the slider must also give it the
    // focus.
    ASSERT_EQ(QApplication::focusWidget(), deslizante);
    tocar(j, DIREITA);
    EXPECT_TRUE(QTest::qWaitFor([&] { return deslizante->value() == 1; }, 5000));
    EXPECT_EQ(nav_->alvo, deslizante);
}

TEST_F(Navegacao, CaixaNumericaRecebeASetaEASelecaoFica) {
    // The selection is the spin box's text field, whose focus goes to the spin box: left and
    // right are the spin box's own keys (they move its text cursor), not a move to a neighbour.
    auto* caixa = colocar(new QSpinBox(tela()), {100, 20, 120, 30});
    caixa->setRange(0, 100);
    caixa->setValue(42);
    colocar(new QPushButton(QStringLiteral("Depois"), tela()), {400, 20, 100, 30});
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    QWidget* sel = nav_->alvo;
    ASSERT_TRUE(sel == caixa || caixa->isAncestorOf(sel)) << "a caixa (ou o seu campo) é selecionada";
    auto* campo = caixa->findChild<QLineEdit*>();
    ASSERT_TRUE(campo);
    // Starting at position 0 leaves room in the text "42" for one step right, which makes the
    // arrival of the key visible as position 1.
    campo->setCursorPosition(0);
    tocar(j, DIREITA);
    EXPECT_TRUE(QTest::qWaitFor([&] { return campo->cursorPosition() == 1; }, 5000));
    EXPECT_EQ(nav_->alvo, sel) << "a seleção fica na caixa";
}

TEST_F(Navegacao, DirecaoTomadaPelaSobreposicaoNaoMove) {
    SDL_Joystick* j = ligar_controle();
    auto* s = new SobreposicaoQueTomaDireita(janela_.get());
    const BotoesDoDialogo b = montar(s);
    // A disabled button cannot be the starting point, so the choice falls back to the first
    // candidate, the cancel button.
    b.primario->setEnabled(false);
    s->abrir();

    tocar(j, BAIXO);
    EXPECT_EQ(nav_->alvo, b.outro) << "sem primário habilitado começa no primeiro candidato";

    b.primario->setEnabled(true);
    apertar(j, DIREITA);
    EXPECT_EQ(s->tomadas, 1);
    EXPECT_EQ(nav_->alvo, b.outro);
    for (double t : {1.0, 2.0, 3.0}) {  // well past every repeat time while still held
        agora_ = t;
        // A press the overlay took must not turn into a repeat: the direction is still held, but
        // no later poll may move the selection.
        nav_->sondar();
        EXPECT_EQ(nav_->alvo, b.outro) << "repetiu uma pressão tomada em " << t;
    }
    soltar(j, DIREITA);
    // With the overlay no longer taking "right", a new press goes through to the normal move and
    // reaches the primary button, which shows that the earlier stillness came from the overlay.
    s->tomando = false;
    apertar(j, DIREITA);
    EXPECT_EQ(nav_->alvo, b.primario);
}

// ---- another application in front ----

TEST_F(Navegacao, OutraAplicacaoNaFrenteParaESoltaOsControles) {
    ligar_controle();
    nav_->sondar();
    ASSERT_TRUE(nav_->sondando());
    ASSERT_NE(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);

    // The process id makes the window name specific to this run, so the search below cannot pick
    // up an xlogo started by another one.
    const QString nome = QStringLiteral("tavixnav%1").arg(QCoreApplication::applicationPid());
    QProcess logo;
    logo.start(QStringLiteral("xlogo"), {QStringLiteral("-name"), nome});
    ASSERT_TRUE(logo.waitForStarted(10000));
    QProcess busca;
    busca.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                            QStringLiteral("--classname"), nome});
    ASSERT_TRUE(busca.waitForFinished(30000));
    // Only the first line of the search result is used. With no output value(0) gives an empty
    // string, and the assertion below stops the test before xdotool is called without a window.
    const QString id = QString::fromUtf8(busca.readAllStandardOutput()).split(u'\n').value(0).trimmed();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}), 0);

    EXPECT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() != Qt::ApplicationActive; }, 10000));
    EXPECT_FALSE(nav_->sondando());
    // Stopping the timer is not enough: SDL_WasInit returns the bits still initialised, so zero
    // means that both the joystick and the game controller subsystems were released.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0u);

    // Back to the launcher, the way the user does it (a focus request from the window itself
    // would carry an older time stamp than xdotool's and be ignored by the server).
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                                            QString::number(janela_->winId())}),
              0);
    // Regaining the focus alone must restart the polling; the test makes no call on the navigator
    // to resume it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return nav_->sondando(); }, 10000));
    logo.kill();
    logo.waitForFinished();
}

// ---- the library widgets ----

TEST_F(Navegacao, LinhaNaFilaEPuladaAJogaEXAbreOMenuDoCartao) {
    janela_->mostrar(1);
    auto* jogavel = colocar(new ui::LinhaDownload("Pronto", "NES", "1 MB", "Instalado", {}, std::nullopt, tela(1),
                                                  QStringLiteral("pronto")),
                            QRect(40, 20, 400, 72));
    // Sits directly between the playable row and the card, so going down from the first row would
    // stop here if queued rows could be selected.
    auto* fila = colocar(new ui::LinhaDownload("Espera", "NES", "1 MB", "Na fila", {}, 0.0, tela(1),
                                               QStringLiteral("espera")),
                         QRect(40, 110, 400, 72));
    auto* cartao = colocar(new ui::CartaoJogo("Jogo", "NES", "1 MB", {}, tela(1), QStringLiteral("cartao")),
                           QRect(40, 200, 160, ui::CartaoJogo::altura(160)));
    SDL_Joystick* j = ligar_controle();
    entrar_na_tela(j);
    EXPECT_EQ(nav_->alvo, jogavel);
    QSignalSpy jogar_linha(jogavel, &ui::LinhaDownload::jogar);
    tocar(j, A);
    EXPECT_EQ(jogar_linha.count(), 1);

    tocar(j, BAIXO);  // the queued row cannot be selected: straight to the card
    EXPECT_EQ(nav_->alvo, cartao);
    EXPECT_FALSE(fila->hover);
    EXPECT_TRUE(cartao->hover);
    QSignalSpy jogar_cartao(cartao, &ui::CartaoJogo::jogar);
    tocar(j, A);
    ASSERT_EQ(jogar_cartao.count(), 1);
    // The signal carries the identifier passed to the constructor, not the title shown on the
    // card.
    EXPECT_EQ(jogar_cartao[0][0].toString(), QStringLiteral("cartao"));

    QStringList textos;
    QTimer olhar;
    // An open menu can hold the X press inside its own event loop. A timer started beforehand
    // still fires there, reads the entries and closes the menu, which lets the test go on.
    QObject::connect(&olhar, &QTimer::timeout, [&] {
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : m->actions())
                if (!a->isSeparator()) textos << a->text();
            // Stops after the first reading; a second tick on the same menu would append the
            // entries again and break the exact comparison, which also checks their order.
            olhar.stop();
            m->close();
        }
    });
    olhar.start(10);
    tocar(j, X);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !textos.isEmpty(); }, 3000));
    EXPECT_EQ(textos, (QStringList{"Jogar", "Abrir pasta do jogo", "Excluir do disco"}));
}

}  // namespace
