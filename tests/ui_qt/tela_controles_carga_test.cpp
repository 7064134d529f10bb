// The controllers page made at start-up in a process where the SDL library is not loaded yet:
// the listing asked for then leaves the loading to a worker and does not hold the turn, and
// lists (and writes es_input.cfg) on the GUI thread once the library is in. This binary's
// process must not load the library before the test does: one test only.
#include <SDL.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>

#include "tavix_core/controles.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/servidor_x.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

using namespace tavix;
namespace fs = std::filesystem;

const bool servidor_proprio = tavix::teste::servidor_x_proprio();

class ControlesCarga : public teste::InstalacaoTemporaria {};

TEST_F(ControlesCarga, ListaDepoisDaCargaSemPrenderOTurno) {
    ASSERT_TRUE(servidor_proprio) << "Xvfb próprio indisponível";
    ui::theme::aplicar(*qApp);
    const controles::Locais l = teste::fixar_locais_de_teste(raiz());
    // A recognised pad attached through the test's own handle on the same library.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const teste::ControleVirtual xbox = teste::ligar("Xbox Virtual", 15, 6, 0, true, 0x045e, 0x028e);

    ui::Janela janela{QString()};
    janela.registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
    ui::TelaControles* t = nullptr;
    {
        const ui::ConstrucaoAdiada adiada;
        t = new ui::TelaControles();
        janela.registrar(QStringLiteral("controles"), t);
    }
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));

    auto* nav = new ui::NavegacaoControle(&janela, &janela);
    int emissoes = 0;
    QObject::connect(nav, &ui::NavegacaoControle::estados, [&](const std::vector<controles::Estado>&) { ++emissoes; });

    t->montar();
    EXPECT_FALSE(t->listada()) << "a carga da biblioteca prendeu o turno";
    EXPECT_FALSE(fs::exists(l.ES_INPUT));

    ASSERT_TRUE(QTest::qWaitFor([t] { return t->listada(); }, 10000));
    EXPECT_FALSE(controles::sdl_em_carga());
    ASSERT_EQ(t->lista().size(), 1u);
    EXPECT_EQ(t->lista()[0].instancia, xbox.instancia);
    EXPECT_EQ(t->chips().size(), 1u);
    const std::string es = teste::ler_arquivo(l.ES_INPUT);
    EXPECT_NE(es.find("deviceGUID=\"" + t->lista()[0].guid_es() + "\""), std::string::npos) << es;

    // Loaded: the navigation's polls read the pad.
    const int antes = emissoes;
    nav->sondar();
    EXPECT_EQ(emissoes, antes + 1);
    teste::desligar_virtuais();
}

}  // namespace
