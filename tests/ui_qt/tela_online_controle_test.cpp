// The result vote under a real controller: an SDL2 virtual game controller attached to the
// library the core loads, read by the launcher's navigation in a real, active X window. A
// button still held from the game (pressed within 1.5 s) and START never vote; A afterwards
// does. The vote dialog's guards run on a test clock.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "tavix_core/controles.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tests/support/ambiente.hpp"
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

struct Sdl {
    decltype(&::SDL_JoystickAttachVirtualEx) anexar = nullptr;
    decltype(&::SDL_JoystickOpen) abrir = nullptr;
    decltype(&::SDL_JoystickSetVirtualButton) botao = nullptr;
    decltype(&::SDL_GetError) erro = nullptr;
};

template <typename F>
void ligar_funcao(void* h, F& f, const char* nome) {
    f = reinterpret_cast<F>(::dlsym(h, nome));
    ASSERT_NE(f, nullptr) << nome;
}

class VotoNoControle : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        (void)servidor_proprio;
        ui::theme::aplicar(*qApp);
        controles::Locais l;
        l.SDL_DLL = plataforma::biblioteca_sdl2(raiz() / "assets" / "controles");
        l.DB_ORIGEM = raiz() / "assets" / "controles" / "gamecontrollerdb.txt";
        l.DB_USUARIO = paths::DATA_DIR / "controles" / "gamecontrollerdb_usuario.txt";
        l.DB_DESTINO = paths::DATA_DIR / "controles" / "gamecontrollerdb.txt";
        l.ES_INPUT = raiz() / "emulationstation" / ".emulationstation" / "es_input.cfg";
        controles::detail::fixar_locais(l);
        ASSERT_TRUE(controles::sdl_disponivel());
        void* h = ::dlopen(l.SDL_DLL.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(h, nullptr);
        ligar_funcao(h, sdl_.anexar, "SDL_JoystickAttachVirtualEx");
        ligar_funcao(h, sdl_.abrir, "SDL_JoystickOpen");
        ligar_funcao(h, sdl_.botao, "SDL_JoystickSetVirtualButton");
        ligar_funcao(h, sdl_.erro, "SDL_GetError");
        if (HasFatalFailure()) return;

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
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.nbuttons = 15;
        d.naxes = 6;
        d.name = "Pad do Voto";
        const int indice = sdl_.anexar(&d);
        EXPECT_GE(indice, 0) << sdl_.erro();
        SDL_Joystick* j = sdl_.abrir(indice);
        EXPECT_NE(j, nullptr) << sdl_.erro();
        return j;
    }
    // A press read by one poll, the release by the next; posted work then runs.
    void tocar(SDL_Joystick* j, int botao) {
        sdl_.botao(j, botao, 1);
        nav_->sondar();
        sdl_.botao(j, botao, 0);
        nav_->sondar();
        QTest::qWait(200);  // an animated click takes 100 ms
    }

    Sdl sdl_;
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
