// The catalogue page driven by a real SDL2 virtual game controller through the launcher's
// controller navigation, in an active X window: moving over appended cards by geometry, A on a
// card, and the buttons each overlay answers.
#include <SDL2/SDL.h>
#include <dlfcn.h>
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
#include "tavix_core/plataforma/plataforma.hpp"
#include "tests/support/ambiente.hpp"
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

const bool servidor_proprio = tavix::teste::servidor_x_proprio();

using namespace tavix;
using namespace tavix::ui;
namespace fs = std::filesystem;
using nlohmann::json;

enum Botao { A = 0, B = 1, X = 2, Y = 3, BAIXO = 12, ESQUERDA = 13, DIREITA = 14 };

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

db::EntradaJogo entrada(const std::string& file, const std::string& name) {
    db::EntradaJogo e;
    e.file = file;
    e.name = name;
    e.size = 1048576;
    return e;
}

class CatalogoControle : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ASSERT_TRUE(servidor_proprio);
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

        // Members' games with slow files, own games of a PC system (no connect step).
        svc.configurar();
        svc.categorias({{"categories", json::array()}});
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tela_->carregando() && tela_->grade->itens().size() == 6; }, 10000));
        nav_ = new NavegacaoControle(janela_.get(), janela_.get());
        nav_->relogio = [this] { return agora_; };

        controles::listar();
        SDL_VirtualJoystickDesc d{};
        d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        d.nbuttons = 15;
        d.naxes = 6;
        d.name = "Pad Catalogo";
        const int indice = sdl_.anexar(&d);
        ASSERT_GE(indice, 0) << sdl_.erro();
        pad_ = sdl_.abrir(indice);
        ASSERT_NE(pad_, nullptr) << sdl_.erro();
    }

    void tocar(int botao) {
        sdl_.botao(pad_, botao, 1);
        nav_->sondar();
        agora_ += 0.05;
        sdl_.botao(pad_, botao, 0);
        nav_->sondar();
        agora_ += 0.05;
        QCoreApplication::processEvents();
    }
    QWidget* card(int i) const { return tela_->grade->itens().at(i); }
    void selecionar(QWidget* w) {
        nav_->alvo = w;
        if (auto* p = dynamic_cast<Pintavel*>(w)) p->hover = true;
        w->update();
    }

    Sdl sdl_;
    teste::MembrosFalso svc;
    fs::path registro_;
    std::unique_ptr<Janela> janela_;
    TelaCatalogo* tela_ = nullptr;
    NavegacaoControle* nav_ = nullptr;
    SDL_Joystick* pad_ = nullptr;
    double agora_ = 0.0;
};

TEST_F(CatalogoControle, MoveSobreOsCartoesEAAbreOOverlay) {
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
    gerenciador().iniciar(membro->jogo);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gerenciador().na_fila(id); }, 3000));
    selecionar(membro);
    tocar(A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return qobject_cast<DialogoJogoMembro*>(aberta(janela_.get())) != nullptr; }, 3000));
    tocar(X);
    EXPECT_TRUE(gerenciador().pausado(id));
    tocar(X);
    EXPECT_FALSE(gerenciador().pausado(id));
    tocar(Y);
    EXPECT_TRUE(gerenciador().cancelando(id));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("origem: botão △ (Y) do controle"), std::string::npos);
    EXPECT_TRUE(aberta(janela_.get())) << "Y does not close the overlay";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gerenciador().andamento(id); }, 15000));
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
    tocar(A);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::directory_iterator(registro_) != fs::directory_iterator(); }, 5000))
        << "the runner was started";
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->dialogo_tavix() == nullptr; }, 3000));
}

}  // namespace
