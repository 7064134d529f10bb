// The result vote under a real controller: an SDL2 virtual game controller attached to the
// library the core loads, read by the launcher's navigation in a real, active X window. A
// button still held from the game (pressed within 1.5 s) and START never vote; A afterwards
// does. The vote dialog's guards run on a test clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "tavix_core/controles.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

// The navigation reads only while the launcher is the active application: a server of its own
// keeps other tests from taking the focus.
const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
using Json = nlohmann::ordered_json;

enum Botao { A = 0, X = 2, START = 6 };

class VotoNoControle : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        (void)servidor_proprio;
        ui::theme::aplicar(*qApp);
        teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());

        ui::DialogoResultado::relogio = [this] { return agora_; };
        janela_ = std::make_unique<ui::Janela>(QStringLiteral("v1"));
        janela_->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->show();
        janela_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }));
        nav_ = new ui::NavegacaoControle(janela_.get(), janela_.get());
        nav_->relogio = [] { return 0.0; };
        ctl_ = new ui::ControleOnline(janela_.get(), "1.0");
    }
    void TearDown() override {
        ui::DialogoResultado::relogio = nullptr;
        janela_.reset();
    }

    SDL_Joystick* ligar_controle() {
        controles::listar();
        return teste::ligar("Pad do Voto", 15, 6, 0, true).j;
    }
    // A press read by one poll, the release by the next; posted work then runs.
    void tocar(SDL_Joystick* j, int botao) {
        SDL_JoystickSetVirtualButton(j, botao, 1);
        nav_->sondar();
        SDL_JoystickSetVirtualButton(j, botao, 0);
        nav_->sondar();
        QTest::qWait(200);  // an animated click takes 100 ms
    }

    std::unique_ptr<ui::Janela> janela_;
    ui::NavegacaoControle* nav_ = nullptr;
    ui::ControleOnline* ctl_ = nullptr;
    double agora_ = 50.0;
};

TEST_F(VotoNoControle, BotaoSeguradoEStartNaoVotam) {
    const Json partida = {{"id", 9},
                          {"papel", "host"},
                          {"jogadores", Json::array({{{"lic", 1}, {"apelido", "Ana"}}, {{"lic", 2}, {"apelido", "Bia"}}})},
                          {"jogo", "Contra"}};
    SDL_Joystick* j = ligar_controle();
    nav_->sondar();
    QPointer<ui::DialogoResultado> d = new ui::DialogoResultado(janela_.get(), ctl_, partida);
    d->abrir();
    QPushButton* primeiro = d->botoes_jogadores.at(0);
    QSignalSpy clicou(primeiro, &QPushButton::clicked);
    nav_->alvo = primeiro;  // the selection sits on a vote button

    agora_ += 1.0;  // A still held from the game
    tocar(j, A);
    EXPECT_EQ(clicou.count(), 0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());

    agora_ += 1.0;  // START never votes
    tocar(j, START);
    EXPECT_EQ(clicou.count(), 0);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(nav_->alvo, primeiro);

    // After the guard, A presses the selected button and the vote closes the dialog.
    tocar(j, A);
    EXPECT_EQ(clicou.count(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
}

TEST_F(VotoNoControle, XNoBotaoMaisAbreOMenu) {
    SDL_Joystick* j = ligar_controle();
    nav_->sondar();
    auto* mais = new ui::BotaoMais(QStringLiteral("Ana"), janela_->telas.at(QStringLiteral("inicio")));
    mais->setGeometry(400, 200, 32, 32);
    mais->show();
    QMenu menu(janela_.get());
    menu.addAction(QStringLiteral("Ver perfil"));
    QObject::connect(mais, &QPushButton::clicked, &menu, [&] { menu.popup(ui::_posicao_menu(mais, &menu)); });
    nav_->alvo = mais;
    tocar(j, X);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 2000));
    menu.close();
}

}  // namespace
