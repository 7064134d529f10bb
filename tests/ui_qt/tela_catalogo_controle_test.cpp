// The catalogue page driven by a real SDL2 virtual game controller through the launcher's
// controller navigation, in an active X window: moving over appended cards by geometry, A on a
// card, and the buttons each overlay answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <filesystem>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/membros_falso.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"

namespace {

// Initialised before main runs, hence before a QApplication made there connects to a display.
// SetUp() asserts the result, so no case runs on a display that was not set up here.
const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
using namespace tavix::ui;
namespace fs = std::filesystem;
using nlohmann::json;

// The values follow SDL's game controller button order, since they go unchanged to
// SDL_JoystickSetVirtualButton as button indexes.
enum Botao { A = 0, B = 1, X = 2, Y = 3, BAIXO = 12, ESQUERDA = 13, DIREITA = 14 };

db::EntradaJogo entrada(const std::string& file, const std::string& name) {
    db::EntradaJogo e;
    e.file = file;
    e.name = name;
    e.size = 1048576;
    return e;
}

// Joins a temporary install, a loopback members' service, a real window and a virtual pad. Tests
// press buttons with tocar() and read the outcome from nav_, the open overlay or the install
// manager.
class CatalogoControle : public teste::InstalacaoTemporaria {
protected:
    // Order matters: the routes, the own catalogue and the runner must exist before the page
    // loads, and the window must be active before the navigation is built on it.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ASSERT_TRUE(servidor_proprio);
        teste::fixar_locais_de_teste(raiz());
        ASSERT_TRUE(controles::sdl_disponivel());

        // Members' games with slow files, own games of a PC system (no connect step).
        svc.configurar();
        svc.categorias({{"categories", json::array()}});
        // 8,000,000 bytes at 100,000 bytes per second take about 80 s, so a download started by a
        // test is still running when it is paused or cancelled.
        svc.servidor().rota("/m.iso", teste::Rota{.tamanho_sintetico = 8000000, .bloco = 16384, .bytes_por_segundo = 100000});
        json jogos = json::array();
        for (int i = 0; i < 4; ++i)
            jogos.push_back({{"id", std::to_string(i)},
                             {"name", "Membro " + std::to_string(i)},
                             {"category", "PlayStation 1"},
                             {"size_label", "8 MB"},
                             {"links", json::array({{{"url", svc.servidor().url("/m.iso")}}})}});
        svc.jogos({{"games", jogos}, {"page", 1}, {"pages", 1}, {"total", 4}});
        db::replace_games("windows", {entrada("Um.zip", "Outro Um"), entrada("Dois.zip", "Outro Dois")});

        // A stand-in runner that records its start.
        registro_ = raiz() / "registro";
        fs::create_directories(registro_);
        ::setenv("TAVIX_TESTE_REGISTRO", registro_.c_str(), 1);
        // The script writes its arguments one per line to a file named after its own process id,
        // so each start leaves a separate file. It finds the folder through the environment
        // variable set just above, which the child process inherits.
        teste::escrever_arquivo(caminho_runner(), "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TAVIX_TESTE_REGISTRO/$$\"\n");
        fs::permissions(caminho_runner(), fs::perms::owner_all);

        janela_ = std::make_unique<Janela>(QStringLiteral("v0"));
        janela_->resize(Janela::LARGURA, Janela::ALTURA);
        tela_ = new TelaCatalogo;
        janela_->registrar(QStringLiteral("catalogo"), tela_);
        janela_->show();
        janela_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(janela_.get()));
        janela_->mostrar(QStringLiteral("catalogo"));
        // Six cards are the four members' games plus the two own Windows games. Waiting for the
        // count as well as for the end of loading ensures both sources are on the page.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tela_->carregando() && tela_->grade->itens().size() == 6; }, 10000));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
        // Replaces the clock with agora_, which only tocar() advances, so any time the navigation
        // measures between polls is the same on a slow machine.
        nav_->relogio = [this] { return agora_; };

        controles::listar();
        pad_ = teste::ligar("Pad Catalogo", 15, 6, 0, true).j;
        ASSERT_NE(pad_, nullptr);
    }

    // One full press and release, each followed by a poll so that the navigation sees both edges;
    // without the second poll the button would still look held at the next call. Events are
    // processed last, so that work queued by the press is done on return.
    void tocar(int botao) {
        SDL_JoystickSetVirtualButton(pad_, botao, 1);
        nav_->sondar();
        agora_ += 0.05;
        SDL_JoystickSetVirtualButton(pad_, botao, 0);
        nav_->sondar();
        agora_ += 0.05;
        QCoreApplication::processEvents();
    }
    QWidget* card(int i) const { return tela_->grade->itens().at(i); }
    // Puts the navigation on a widget without moving there, and sets the hover flag as well when
    // the widget is a Pintavel, so that target and highlight agree.
    void selecionar(QWidget* w) {
        nav_->alvo = w;
        if (auto* p = dynamic_cast<Pintavel*>(w)) p->hover = true;
        w->update();
    }

    // Declared before janela_, so it is destroyed after it: the page never outlives the server it
    // talks to.
    teste::MembrosFalso svc;
    fs::path registro_;
    std::unique_ptr<Janela> janela_;
    TelaCatalogo* tela_ = nullptr;
    NavegacaoControle* nav_ = nullptr;
    SDL_Joystick* pad_ = nullptr;
    double agora_ = 0.0;
};

TEST_F(CatalogoControle, MoveSobreOsCartoesEAAbreOOverlay) {
    // Cards are laid out row by row, so card(colunas) is the first card of the second row, right
    // under card(0). At least two columns are needed for the move to the right.
    const int colunas = tela_->grade->colunas();
    ASSERT_GE(colunas, 2);
    selecionar(card(0));
    tocar(DIREITA);
    EXPECT_EQ(nav_->alvo, card(1)) << "the card to the right, by geometry";
    ASSERT_GT(tela_->grade->itens().size(), colunas);
    tocar(ESQUERDA);
    EXPECT_EQ(nav_->alvo, card(0));
    tocar(BAIXO);
    EXPECT_EQ(nav_->alvo, card(colunas)) << "the card below, on the appended row";

    // A on a members' card: its overlay.
    QWidget* membro = nullptr;
    // There is no break, so the last members' card in the grid is taken.
    for (QWidget* w : tela_->grade->itens())
        if (qobject_cast<CartaoCatalogo*>(w)) membro = w;
    ASSERT_TRUE(membro);
    selecionar(membro);
    tocar(A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<DialogoJogoMembro*>(aberta(janela_.get())) != nullptr; }, 3000));
}

TEST_F(CatalogoControle, NoOverlayDeMembrosYCancelaEXPausa) {
    CartaoCatalogo* membro = nullptr;
    for (QWidget* w : tela_->grade->itens())
        if (auto* c = qobject_cast<CartaoCatalogo*>(w)) membro = c;
    ASSERT_TRUE(membro);
    const QString id = QString::fromStdString(membro->jogo.id);
    // Started through the manager, not the overlay, so no connect step comes in between. The job
    // must have left the queue before X is pressed, because pausing is tested on a running
    // download.
    gerenciador().iniciar(membro->jogo);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gerenciador().na_fila(id); }, 3000));
    selecionar(membro);
    tocar(A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<DialogoJogoMembro*>(aberta(janela_.get())) != nullptr; }, 3000));
    // The same button toggles: the first press pauses, the second resumes, and the overlay stays
    // open in between.
    tocar(X);
    EXPECT_TRUE(gerenciador().pausado(id));
    tocar(X);
    EXPECT_FALSE(gerenciador().pausado(id));
    tocar(Y);
    // The worker may see the cancel and end within the same turn: cancelling or already
    // ended as a cancellation.
    EXPECT_TRUE(gerenciador().cancelando(id) || e_cancelamento(gerenciador().erro(id)));
    // The log must name the controller button as the origin, which tells this cancellation from
    // one made with the mouse.
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("origem: botão △ (Y) do controle"), std::string::npos);
    EXPECT_TRUE(aberta(janela_.get())) << "Y does not close the overlay";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gerenciador().andamento(id); }, 15000));
    EXPECT_TRUE(e_cancelamento(gerenciador().erro(id))) << texto_do_erro(gerenciador().erro(id)).toStdString();
}

TEST_F(CatalogoControle, NoOverlayProprioAApertaOBotaoPrincipal) {
    CartaoTAVIX* proprio = nullptr;
    for (QWidget* w : tela_->grade->itens())
        if (auto* c = qobject_cast<CartaoTAVIX*>(w)) proprio = c;
    ASSERT_TRUE(proprio);
    selecionar(proprio);
    tocar(A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<DialogoJogoTAVIX*>(aberta(janela_.get())) != nullptr; }, 3000));
    ASSERT_TRUE(tela_->dialogo_tavix());
    // The first A opened the overlay; this one goes to the overlay itself and presses its main
    // button.
    tocar(A);
    // A directory iterator equals the end iterator only when the folder is empty, so this waits
    // for the first file written by the runner script.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::directory_iterator(registro_) != fs::directory_iterator(); }, 5000))
        << "the runner was started";
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->dialogo_tavix() == nullptr; }, 3000));
}

}  // namespace
