// The launcher's page registration in-process under the suite's X server: the twelve real
// pages through the start-up's window steps (`registrar_tudo`, then `montar_janela`), the
// online controller against the loopback room service, and a page that cannot be made.
// main: _Exit
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher_qt/launcher.hpp"
#include "launcher_qt/registro.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_colecoes.hpp"
#include "ui_qt/tela_config.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_emuladores.hpp"
#include "ui_qt/tela_graficos.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"  // completes the catalogue page's dialog pointer
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_saves.hpp"
#include "ui_qt/tela_sync.hpp"
#include "ui_qt/tela_traducoes.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace tavix::launcher {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using teste::escrever_arquivo;
using teste::ler_arquivo;

double agora_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Registro : public teste::InstalacaoComCasa {
protected:
    void SetUp() override {
        InstalacaoComCasa::SetUp();
        ::setenv("XDG_RUNTIME_DIR", base().c_str(), 1);
        ::unsetenv("TAVIX_TELA_INICIAL");
        ::unsetenv("TAVIX_STEAM_DECK");
        srv_ = std::make_unique<teste::ServicoSalas>();
        ::setenv(online::VARIAVEL_URL, srv_->url("/online/ws").c_str(), 1);
        ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "passe-de-teste"}}; });
        escrever_arquivo(paths::DATA_DIR / "version.json", R"({"version": "3.1.0"})");
        ganchos() = Ganchos{};
        detail::antes_de_fazer_pagina() = nullptr;
        registrar_tudo();
    }
    void TearDown() override {
        if (janela_)
            if (auto* c = qobject_cast<ui::ControleOnline*>(janela_->online.data())) c->parar();
        janela_.reset();
        ganchos() = Ganchos{};
        detail::antes_de_fazer_pagina() = nullptr;
        ui::ControleOnline::definir_obter_passe(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        InstalacaoComCasa::TearDown();
    }
    ui::Janela& montar() {
        // The window is built: what is left before the loop runs is showing it and arming
        // the online timer.
        ganchos().marco = [this](std::string_view etapa) {
            if (etapa == "janela") loop_ = agora_s();
        };
        janela_.reset(detail::montar_janela(*qApp, nullptr));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        return *janela_;
    }
    ui::Pagina* pagina(const char* chave) const { return janela_->telas.at(QString::fromLatin1(chave)); }
    ui::ControleOnline* controle() const { return qobject_cast<ui::ControleOnline*>(janela_->online.data()); }
    // Runs the event loop until the room service saw a connection.
    bool conectou() const {
        return QTest::qWaitFor([&] { return !srv_->eventos("conexao").empty(); }, 10000);
    }
    std::string log() const { return paths::existe(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : ""; }

    std::unique_ptr<teste::ServicoSalas> srv_;
    std::unique_ptr<ui::Janela> janela_;
    double loop_ = 0;  // monotonic seconds when the window was built, right before the loop runs
};

// ---- Pages, keys and orders ----

TEST_F(Registro, TwelvePagesUnderTheirKeysInBothOrders) {
    ui::Janela& j = montar();
    struct Caso {
        const char* chave;
        bool (*tipo)(ui::Pagina*);
    };
    const std::vector<Caso> casos = {
        {"inicio", [](ui::Pagina* p) { return qobject_cast<ui::TelaInicio*>(p) != nullptr; }},
        {"colecoes", [](ui::Pagina* p) { return qobject_cast<ui::TelaColecoes*>(p) != nullptr; }},
        {"jogos", [](ui::Pagina* p) { return qobject_cast<ui::TelaJogos*>(p) != nullptr; }},
        {"catalogo", [](ui::Pagina* p) { return qobject_cast<ui::TelaCatalogo*>(p) != nullptr; }},
        {"traducoes", [](ui::Pagina* p) { return qobject_cast<ui::TelaTraducoes*>(p) != nullptr; }},
        {"emuladores", [](ui::Pagina* p) { return qobject_cast<ui::TelaEmuladores*>(p) != nullptr; }},
        {"controles", [](ui::Pagina* p) { return qobject_cast<ui::TelaControles*>(p) != nullptr; }},
        {"online", [](ui::Pagina* p) { return dynamic_cast<ui::TelaOnline*>(p) != nullptr; }},
        {"saves", [](ui::Pagina* p) { return qobject_cast<ui::TelaSaves*>(p) != nullptr; }},
        {"sync", [](ui::Pagina* p) { return qobject_cast<ui::TelaSync*>(p) != nullptr; }},
        {"graficos", [](ui::Pagina* p) { return qobject_cast<ui::TelaGraficos*>(p) != nullptr; }},
        {"config", [](ui::Pagina* p) { return qobject_cast<ui::TelaConfig*>(p) != nullptr; }},
    };
    ASSERT_EQ(j.telas.size(), 12u);
    ASSERT_EQ(j.paginas->count(), 12);
    for (std::size_t i = 0; i < casos.size(); ++i) {
        ASSERT_EQ(casos[i].chave, std::string(ORDEM_DE_REGISTRO[i]));
        ui::Pagina* p = pagina(casos[i].chave);
        EXPECT_TRUE(casos[i].tipo(p)) << casos[i].chave;
        // The stack keeps the registration order.
        EXPECT_EQ(j.paginas->widget(static_cast<int>(i)), p) << casos[i].chave;
    }

    // The sidebar shows the section table's order, top to bottom.
    int y_anterior = -1;
    for (const ui::Secao& s : ui::SECOES) {
        QAbstractButton* item = j.botoes.at(QString::fromLatin1(s.chave));
        const int y = item->mapTo(&j, QPoint(0, 0)).y();
        EXPECT_GT(y, y_anterior) << s.chave;
        EXPECT_TRUE(item->isVisible()) << s.chave;
        y_anterior = y;
    }

    // LB/RB walk the section table's order too, wrapping at both ends.
    j.mostrar(QStringLiteral("inicio"));
    for (std::size_t i = 1; i <= ui::SECOES.size(); ++i) {
        j.secao_vizinha(+1);
        const char* esperada = ui::SECOES[i % ui::SECOES.size()].chave;
        EXPECT_EQ(j.secao_atual(), QString::fromLatin1(esperada));
        EXPECT_EQ(j.grupo->checkedButton(), j.botoes.at(QString::fromLatin1(esperada)));
    }
    j.secao_vizinha(-1);
    EXPECT_EQ(j.secao_atual(), QStringLiteral("config")) << "LB on inicio";
    EXPECT_EQ(j.paginas->currentWidget(), pagina("config"));
    j.secao_vizinha(+1);
    EXPECT_EQ(j.secao_atual(), QStringLiteral("inicio")) << "RB on config";
    EXPECT_EQ(j.grupo->checkedButton(), j.botoes.at(QStringLiteral("inicio")));
}

// The start-up's window comes up before the pages' heavy parts: when the window is built the
// controllers are not listed, the machine not read and the online panels beyond the lock panel
// not made; after the first paint the idle turns make them all.
TEST_F(Registro, HeavyPartsWaitForTheFirstPaint) {
    bool antes_feito = false;
    ganchos().marco = [&](std::string_view etapa) {
        if (etapa != "janela") return;
        antes_feito = true;
        ui::Janela* j = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* x = qobject_cast<ui::Janela*>(w)) j = x;
        ASSERT_NE(j, nullptr);
        EXPECT_FALSE(j->pintada());
        EXPECT_FALSE(qobject_cast<ui::TelaControles*>(j->telas.at(QStringLiteral("controles")))->listada());
        EXPECT_FALSE(qobject_cast<ui::TelaGraficos*>(j->telas.at(QStringLiteral("graficos")))->montada());
        auto* online = dynamic_cast<ui::TelaOnline*>(j->telas.at(QStringLiteral("online")));
        EXPECT_FALSE(online->montado());
        EXPECT_EQ(online->pilha->count(), 1);
    };
    janela_.reset(detail::montar_janela(*qApp, nullptr));
    ASSERT_TRUE(antes_feito);
    auto* controles = qobject_cast<ui::TelaControles*>(pagina("controles"));
    auto* graficos = qobject_cast<ui::TelaGraficos*>(pagina("graficos"));
    auto* online = dynamic_cast<ui::TelaOnline*>(pagina("online"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controles->listada() && graficos->montada() && online->montado(); },
                                10000));
    EXPECT_TRUE(janela_->pintada());
    EXPECT_EQ(online->pilha->count(), 8);
    EXPECT_FALSE(online->isVisible()) << "made, not shown";
    ASSERT_NE(graficos->gpu, nullptr);
}

TEST_F(Registro, OnlineControllerIsMadeWithTheWindowAndTheVersion) {
    ui::Janela& j = montar();
    ui::ControleOnline* c = controle();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->parent(), &j);
    EXPECT_EQ(c->janela.data(), &j);
    EXPECT_EQ(c->versao_launcher, "v3.1.0");
    EXPECT_EQ(c->estado, ui::ControleOnline::PARADO) << "not started before the loop runs";
}

TEST_F(Registro, FirstPageFromTheEnvironmentWithTheRealPages) {
    ::setenv("TAVIX_TELA_INICIAL", "saves", 1);
    ui::Janela& j = montar();
    EXPECT_EQ(j.paginas->currentWidget(), pagina("saves"));
    EXPECT_EQ(j.grupo->checkedButton(), j.botoes.at(QStringLiteral("saves")));
    EXPECT_TRUE(pagina("saves")->isVisible());
    teste::salvar_captura(&j, QStringLiteral("registro_saves_na_abertura"));
}

TEST_F(Registro, AnUnknownFirstPageLeavesTheHomePageBuiltWithoutItsEntry) {
    ::setenv("TAVIX_TELA_INICIAL", "naoexiste", 1);
    ui::Janela& j = montar();
    auto* inicio = qobject_cast<ui::TelaInicio*>(pagina("inicio"));
    ASSERT_NE(inicio, nullptr);
    EXPECT_EQ(j.paginas->currentWidget(), inicio);
    EXPECT_EQ(j.grupo->checkedButton(), nullptr);
    // Not entered, yet not empty: the page builds itself when first shown.
    ASSERT_TRUE(inicio->saudacao);
    ASSERT_TRUE(inicio->hero);
    EXPECT_TRUE(inicio->hero->isVisible());
}

TEST_F(Registro, HomePageWithoutAMediaProxyOpensAndWorks) {
    ui::Janela& j = montar();  // the start-up's window steps, given no media proxy object
    auto* inicio = qobject_cast<ui::TelaInicio*>(pagina("inicio"));
    ASSERT_NE(inicio, nullptr);
    EXPECT_EQ(j.paginas->currentWidget(), inicio);
    EXPECT_TRUE(inicio->isVisible());
    ASSERT_TRUE(inicio->saudacao);
    ASSERT_TRUE(inicio->hero);
    EXPECT_TRUE(inicio->hero->isVisible());
    // Nothing installed and no list of games yet: the hero's action leads to "Atualizar".
    QTest::mouseClick(inicio->hero.data(), Qt::LeftButton, {}, inicio->hero->rect().center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return j.secao_atual() == QStringLiteral("sync"); }, 5000));
}

TEST_F(Registro, ControllersPageWithoutTheMenuActionFollowsTheNavigation) {
    ui::Janela& j = montar();
    auto* pagina_controles = qobject_cast<ui::TelaControles*>(pagina("controles"));
    ASSERT_NE(pagina_controles, nullptr);
    EXPECT_FALSE(pagina_controles->com_menu_roleta());
    auto* nav = qobject_cast<ui::NavegacaoControle*>(j.navegacao.data());
    ASSERT_NE(nav, nullptr);
    // The page follows the window's navigation (a connection that exists can be undone).
    EXPECT_TRUE(QObject::disconnect(nav, &ui::NavegacaoControle::estados, pagina_controles,
                                    &ui::TelaControles::ao_estados));

    // Without the hand-over the page follows nothing.
    janela_.reset();
    ganchos().entregar_navegacao = nullptr;
    ui::Janela& sem = montar();
    auto* nav2 = qobject_cast<ui::NavegacaoControle*>(sem.navegacao.data());
    ASSERT_NE(nav2, nullptr);
    EXPECT_FALSE(QObject::disconnect(nav2, &ui::NavegacaoControle::estados,
                                     qobject_cast<ui::TelaControles*>(pagina("controles")),
                                     &ui::TelaControles::ao_estados));
}

// ---- Online play ----

TEST_F(Registro, OnlineStartsAboutThreeSecondsIntoTheLoop) {
    // The real hook, with the moment it runs noted.
    double iniciado = 0;
    const auto iniciar = ganchos().iniciar_online;
    ganchos().iniciar_online = [&, iniciar](ui::Janela& j) {
        iniciado = agora_s();
        iniciar(j);
    };
    montar();
    // Half a second before the start is due, counted from the loop's start (showing the window
    // may itself take a while on a slow machine).
    const double falta = loop_ + 2.5 - agora_s();
    if (falta > 0) QTest::qWait(static_cast<int>(falta * 1000));
    if (agora_s() - loop_ < 2.9) {
        EXPECT_TRUE(srv_->eventos("conexao").empty()) << "connected before 3 s";
        EXPECT_EQ(controle()->estado, ui::ControleOnline::PARADO);
    }
    ASSERT_TRUE(conectou());
    const double conexao = srv_->eventos("conexao").front()["t"].get<double>();
    // A timer never fires early; it may fire late when the loop is busy, and an instrumented
    // build runs the window's start several times slower.
#if defined(__SANITIZE_ADDRESS__)
    constexpr double atraso_aceito = 3.0;
#else
    constexpr double atraso_aceito = 1.0;
#endif
    EXPECT_GE(iniciado - loop_, 3.0);
    EXPECT_LT(iniciado - loop_, 3.0 + atraso_aceito);
    EXPECT_GE(conexao - loop_, 3.0) << "the peer saw a connection before 3 s";
    // The token step and the handshake take a moment of their own; on an idle machine the
    // connection comes within 4 s of the loop's start, on a loaded one a little later.
    EXPECT_LT(conexao - iniciado, 2.0);
}

TEST_F(Registro, InvitationShowsOverWhicheverPageIsCurrent) {
    ui::Janela& j = montar();
    ASSERT_TRUE(conectou());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !srv_->eventos("mensagem").empty(); }, 10000));
    ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"},
                               {"json", {{"t", "bem_vindo"},
                                         {"eu", {{"lic", 10}, {"apelido", "Eu"}, {"avatar", "ninja"}, {"uf", "SP"}}},
                                         {"precisa_apelido", false}}}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controle()->conectado(); }, 10000));

    int n = 0;
    for (const char* chave : {"saves", "graficos", "online"}) {
        j.mostrar(QString::fromLatin1(chave));
        const std::string quem = "Amigo" + std::to_string(++n);
        ASSERT_TRUE(srv_->comando(
            {{"cmd", "enviar_json"},
             {"json", {{"t", "convite"},
                       {"de", {{"lic", 5}, {"apelido", quem}}},
                       {"codigo", "K7Q2RB"},
                       {"sala", {{"jogo", {{"sistema", "snes"}, {"arquivo", "Contra III.zip"}, {"nome", "Contra III"}}},
                                 {"core", "snes9x"}}}}}}));
        ui::Aviso* convite = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& a : ui::Aviso::abertos())
                    if (a && a->rotulo->text().contains(QString::fromStdString(quem))) convite = a.data();
                return convite != nullptr;
            },
            10000))
            << chave;
        EXPECT_EQ(convite->window(), &j) << chave;
        EXPECT_TRUE(QTest::qWaitFor([&] { return convite->isVisible(); }, 5000)) << chave;
        EXPECT_EQ(j.secao_atual(), QString::fromLatin1(chave)) << "the invitation switches no page";
        const QRect area(convite->mapTo(&j, QPoint(0, 0)), convite->size());
        EXPECT_TRUE(j.rect().contains(area)) << chave;
    }
    QTest::qWait(400);
    teste::salvar_captura(&j, QStringLiteral("registro_convite_sobre_a_pagina_online"));
}

// ---- A page that cannot be made ----

TEST_F(Registro, APageThatFailsEndsTheStartWithLogBoxAndCodeOne) {
    for (const char* falha : {"traducoes", "online", "config"}) {
        SCOPED_TRACE(falha);
        const QString chave_falha = QString::fromLatin1(falha);
        std::vector<QString> feitas;
        detail::antes_de_fazer_pagina() = [&](const QString& chave) {
            if (chave == chave_falha) throw std::runtime_error("disco ilegível em " + chave.toStdString());
            feitas.push_back(chave);
        };
        // The box is modal: read it and close it as a user would.
        QString titulo, texto;
        QMessageBox::Icon icone = QMessageBox::NoIcon;
        QTimer vigia;
        QObject::connect(&vigia, &QTimer::timeout, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                titulo = box->windowTitle();
                texto = box->text();
                icone = box->icon();
                box->accept();
            }
        });
        vigia.start(50);
        const std::size_t antes = log().size();
        const int codigo = detail::rodar_janela(*qApp, nullptr);
        vigia.stop();

        EXPECT_EQ(codigo, 1);
        EXPECT_EQ(titulo, QStringLiteral("TAVIX"));
        EXPECT_EQ(texto, QStringLiteral("disco ilegível em ") + chave_falha);
        EXPECT_EQ(icone, QMessageBox::Critical);
        const std::string novo = log().substr(antes);
        const std::string linha =
            "BIBLIOTECA a página " + std::string(falha) + " não pôde ser montada: disco ilegível em " + falha;
        EXPECT_NE(novo.find(linha), std::string::npos) << novo;
        EXPECT_EQ(novo.find("BIBLIOTECA"), novo.rfind("BIBLIOTECA")) << "one line: " << novo;
        std::vector<QString> ate_a_falha;
        for (const char* k : ORDEM_DE_REGISTRO) {
            if (chave_falha == QLatin1String(k)) break;
            ate_a_falha.push_back(QString::fromLatin1(k));
        }
        EXPECT_EQ(feitas, ate_a_falha) << "nothing after the failing page is made";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets())
            EXPECT_FALSE(qobject_cast<ui::Janela*>(w) && w->isVisible()) << "a window was left open";
    }
}

}  // namespace
}  // namespace tavix::launcher
