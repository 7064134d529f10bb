// The main window under a real X server: its frame, the section registry, LB/RB wrapping, the
// unread counter, the footer, the page margins and full screen.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets_compostos.hpp"
#include "ui_qt/widgets_tarefa.hpp"

namespace {

namespace ui = tavix::ui;
namespace fs = std::filesystem;

// A page that counts its entry hook.
class PaginaTeste : public ui::Pagina {
public:
    using ui::Pagina::Pagina;
    void ao_entrar() override { ++entradas; }
    int entradas = 0;
};

class JanelaPrincipal : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        ui::theme::aplicar(*qApp);
    }
    // A window with test pages under `chaves` (all twelve sections when empty).
    std::unique_ptr<ui::Janela> nova(std::vector<QString> chaves = {}, const QString& versao = {}) {
        auto j = std::make_unique<ui::Janela>(versao);
        if (chaves.empty())
            for (const auto& s : ui::SECOES) chaves.push_back(QString::fromLatin1(s.chave));
        for (const QString& c : chaves) {
            auto* p = new PaginaTeste(c);
            paginas[c] = p;
            j->registrar(c, p);
        }
        return j;
    }
    static QString atual(const ui::Janela& j) { return j.secao_atual().value_or(QStringLiteral("<nenhuma>")); }
    static void vizinha(ui::Janela& j, int passo) {
        // Called the way the controller navigation calls it.
        ASSERT_TRUE(QMetaObject::invokeMethod(&j, "secao_vizinha", Q_ARG(int, passo)));
    }
    std::map<QString, PaginaTeste*> paginas;
    tavix::teste::PastaTemporaria run_{"tavix-xdg"};
};

TEST_F(JanelaPrincipal, FrameAndSidebarOfANewWindow) {
    auto j = nova({}, QStringLiteral("vv2.7.1"));
    EXPECT_EQ(j->windowTitle(), QStringLiteral("TAVIX Cloud"));
    EXPECT_EQ(j->size(), QSize(1180, 740));
    EXPECT_EQ(j->minimumSize(), QSize(880, 560));
    EXPECT_TRUE(j->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(j->windowIcon().isNull());
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    EXPECT_EQ(j->barra->height(), 36);
    EXPECT_EQ(j->barra->objectName(), QStringLiteral("barraTitulo"));
    EXPECT_EQ(j->lateral->width(), 232);
    EXPECT_EQ(j->paginas->geometry().left(), 232);
    // Twelve items in table order, none active before the first `mostrar`; the online item
    // carries the hidden counter and the BETA badge.
    QStringList rotulos;
    for (auto* b : j->grupo->buttons()) rotulos << b->text();
    EXPECT_EQ(rotulos.join(u','), QStringLiteral("Início,Meus jogos,Catálogo,Traduções,Emuladores,Controles,"
                                                 "Jogar Online,Saves,Atualizar,Coleções,Gráficos,Configurações"));
    EXPECT_EQ(j->grupo->checkedButton(), nullptr);
    EXPECT_EQ(j->paginas->currentWidget(), paginas[QStringLiteral("inicio")]);
    EXPECT_EQ(paginas[QStringLiteral("inicio")]->entradas, 0);
    EXPECT_FALSE(j->contadores.at(QStringLiteral("online"))->isVisible());
    auto* selo = j->botoes.at(QStringLiteral("online"))->findChild<QLabel*>(QStringLiteral("seloBeta"));
    ASSERT_TRUE(selo);
    EXPECT_EQ(selo->text(), QStringLiteral("BETA"));
    EXPECT_TRUE(selo->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_FALSE(j->item_roleta->isVisible());  // no TV menu on Linux
    EXPECT_EQ(j->rodape_texto->text(), QStringLiteral("Verificando servidores…"));
    EXPECT_EQ(j->versao_rodape->text(), QStringLiteral("Versão 2.7.1"));
    EXPECT_TRUE(j->versao_rodape->isVisible());
    EXPECT_TRUE(j->logo->pixmap().isNull() == false) << "the brand picture from the assets";
}

TEST_F(JanelaPrincipal, WideSharpMarkAndAllTwelveItemsWithoutScrolling) {
    auto j = nova({}, QStringLiteral("v2.7.1"));
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    QTest::qWait(50);
    // The mark is drawn for the screen's ratio: 184 px wide, as many device pixels as that
    // takes, and a wordmark rather than a square.
    const QPixmap marca = j->logo->pixmap();
    ASSERT_FALSE(marca.isNull());
    const qreal razao = marca.devicePixelRatio();
    EXPECT_EQ(razao, j->devicePixelRatioF());
    EXPECT_EQ(marca.width(), qRound(184 * razao));
    EXPECT_LE(marca.height() / razao, 64.0);
    // Every item lies whole inside the list's visible area, with no scroll bar.
    auto* rolagem = j->lateral->findChild<QScrollArea*>();
    ASSERT_TRUE(rolagem);
    EXPECT_FALSE(rolagem->verticalScrollBar()->isVisible());
    EXPECT_EQ(rolagem->verticalScrollBar()->maximum(), 0);
    const QRect visivel = rolagem->viewport()->rect();
    for (auto* b : j->grupo->buttons()) {
        const QRect r(b->mapTo(rolagem->viewport(), QPoint(0, 0)), b->size());
        EXPECT_TRUE(visivel.contains(r)) << b->text().toStdString();
    }
    tavix::teste::salvar_captura(j.get(), QStringLiteral("janela_padrao"));
}

TEST_F(JanelaPrincipal, WithoutBrandPictureOrVersion) {
    tavix::teste::PastaTemporaria vazia{"tavix-assets"};
    tavix::paths::ASSETS_DIR = vazia.caminho();
    auto j = nova();
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    EXPECT_EQ(j->logo->text(), QStringLiteral("TAVIX"));
    EXPECT_TRUE(j->logo->pixmap().isNull());
    EXPECT_FALSE(j->versao_rodape->isVisible());
    EXPECT_TRUE(j->windowIcon().isNull());
}

TEST_F(JanelaPrincipal, NeighbouringSectionsWrapOverRegisteredKeys) {
    auto j = nova();
    j->mostrar(QStringLiteral("inicio"));
    vizinha(*j, -1);
    EXPECT_EQ(atual(*j), QStringLiteral("config"));
    EXPECT_TRUE(j->botoes.at(QStringLiteral("config"))->isChecked());
    vizinha(*j, +1);
    EXPECT_EQ(atual(*j), QStringLiteral("inicio"));
    vizinha(*j, +1);
    EXPECT_EQ(atual(*j), QStringLiteral("jogos"));

    auto parcial = nova({QStringLiteral("config"), QStringLiteral("online"), QStringLiteral("jogos")});
    parcial->mostrar(QStringLiteral("config"));
    vizinha(*parcial, +1);
    EXPECT_EQ(atual(*parcial), QStringLiteral("jogos"));  // table order, not registration order
    vizinha(*parcial, +1);
    EXPECT_EQ(atual(*parcial), QStringLiteral("online"));
    vizinha(*parcial, -1);
    vizinha(*parcial, -1);
    EXPECT_EQ(atual(*parcial), QStringLiteral("config"));

    ui::Janela sem_paginas{QString()};
    vizinha(sem_paginas, 1);
    EXPECT_FALSE(sem_paginas.secao_atual());
}

TEST_F(JanelaPrincipal, ShowingAndTheCurrentSectionButton) {
    auto j = nova();
    QAbstractButton* botao = reinterpret_cast<QAbstractButton*>(1);
    ASSERT_TRUE(QMetaObject::invokeMethod(j.get(), "botao_da_secao_atual", Q_RETURN_ARG(QAbstractButton*, botao)));
    EXPECT_EQ(botao, j->botoes.at(QStringLiteral("inicio")))
        << "the first registered page is current even before mostrar";

    j->mostrar(QStringLiteral("saves"));
    PaginaTeste* saves = paginas[QStringLiteral("saves")];
    EXPECT_EQ(saves->entradas, 1);
    // An unregistered key changes nothing: page, active item, entry hook.
    j->mostrar(QStringLiteral("naoexiste"));
    EXPECT_EQ(j->paginas->currentWidget(), saves);
    EXPECT_EQ(j->grupo->checkedButton(), j->botoes.at(QStringLiteral("saves")));
    EXPECT_EQ(saves->entradas, 1);
    // A click on the current item runs the entry hook again.
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    QTest::mouseClick(j->botoes.at(QStringLiteral("saves")), Qt::LeftButton);
    EXPECT_EQ(saves->entradas, 2);
    EXPECT_TRUE(j->botoes.at(QStringLiteral("saves"))->isChecked());
    QTest::mouseClick(j->botoes.at(QStringLiteral("online")), Qt::LeftButton);
    EXPECT_EQ(atual(*j), QStringLiteral("online"));
    EXPECT_FALSE(j->botoes.at(QStringLiteral("saves"))->isChecked());
    ASSERT_TRUE(QMetaObject::invokeMethod(j.get(), "botao_da_secao_atual", Q_RETURN_ARG(QAbstractButton*, botao)));
    EXPECT_EQ(botao, j->botoes.at(QStringLiteral("online")));
    // Buttons of a shown page take the focus by Tab only.
    auto* p = paginas[QStringLiteral("jogos")];
    auto* acao = new QPushButton(QStringLiteral("Ação"), p);
    acao->setFocusPolicy(Qt::StrongFocus);
    j->mostrar(QStringLiteral("jogos"));
    EXPECT_EQ(acao->focusPolicy(), Qt::TabFocus);
}

TEST_F(JanelaPrincipal, ClickOnAnItemWithoutAPageChangesNothing) {
    auto j = nova({QStringLiteral("inicio"), QStringLiteral("jogos")});
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    // Before any page was shown: no item active, and none after the click.
    QTest::mouseClick(j->botoes.at(QStringLiteral("config")), Qt::LeftButton);
    EXPECT_EQ(j->grupo->checkedButton(), nullptr);
    EXPECT_EQ(j->paginas->currentWidget(), paginas[QStringLiteral("inicio")]);
    EXPECT_EQ(paginas[QStringLiteral("inicio")]->entradas, 0);

    QTest::mouseClick(j->botoes.at(QStringLiteral("jogos")), Qt::LeftButton);
    EXPECT_EQ(paginas[QStringLiteral("jogos")]->entradas, 1);
    QTest::mouseClick(j->botoes.at(QStringLiteral("saves")), Qt::LeftButton);
    EXPECT_EQ(j->grupo->checkedButton(), j->botoes.at(QStringLiteral("jogos")));
    EXPECT_FALSE(j->botoes.at(QStringLiteral("saves"))->isChecked());
    EXPECT_EQ(atual(*j), QStringLiteral("jogos"));
    EXPECT_EQ(paginas[QStringLiteral("jogos")]->entradas, 1);
}

// The sidebar's focus ring follows the keyboard and the controller, never the mouse: the
// focus the window hands its first item when it is activated lights nothing, clicks between
// pages leave only the checked row marked, the arrow keys and Backtab light the focused item
// alone, and the next click takes that ring away. Read from the painted pixels.
TEST_F(JanelaPrincipal, SidebarFocusRingOnlyAfterKeyboardOrController) {
    auto j = nova();
    j->mostrar(QStringLiteral("inicio"));
    j->show();
    j->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(j.get()));
    ui::ItemNavegacao* inicio = j->botoes.at(QStringLiteral("inicio"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return inicio->hasFocus(); }, 5000)) << "the window's first Tab stop";
    // The keys of the items whose top edge shows the violet ring.
    auto acesos = [&] {
        QStringList r;
        for (const auto& [chave, item] : j->botoes) {
            const QImage img = j->grab(QRect(item->mapTo(j.get(), QPoint(0, 0)), item->size())).toImage();
            const QColor c = tavix::teste::pixel(img, img.width() / 2, 1);
            if (c.blue() > 120 && c.blue() > c.red() + 40) r << chave;
        }
        return r;
    };
    EXPECT_EQ(acesos(), QStringList{}) << "activation is not keyboard navigation";
    for (const char* chave : {"saves", "jogos", "config"}) {
        QTest::mouseClick(j->botoes.at(QString::fromLatin1(chave)), Qt::LeftButton);
        EXPECT_EQ(acesos(), QStringList{}) << chave;
    }
    EXPECT_TRUE(inicio->hasFocus()) << "a click takes no focus";

    // The arrow keys move the focus between the items; Tab leaves for the page, Backtab comes
    // back.
    ui::ItemNavegacao* jogos = j->botoes.at(QStringLiteral("jogos"));
    QTest::keyClick(inicio, Qt::Key_Down);
    ASSERT_TRUE(jogos->hasFocus());
    EXPECT_EQ(acesos(), QStringList{QStringLiteral("jogos")});
    auto* acao = new QPushButton(QStringLiteral("Ação"), paginas[QStringLiteral("config")]);
    acao->setFocusPolicy(Qt::TabFocus);
    acao->show();
    QTest::keyClick(jogos, Qt::Key_Tab);
    ASSERT_TRUE(acao->hasFocus());
    EXPECT_EQ(acesos(), QStringList{});
    QTest::keyClick(acao, Qt::Key_Backtab);
    ASSERT_TRUE(jogos->hasFocus());
    EXPECT_EQ(acesos(), QStringList{QStringLiteral("jogos")});
    // Back to the mouse: the keyboard's ring goes, and the clicked page is the one marked.
    QTest::mouseClick(j->botoes.at(QStringLiteral("online")), Qt::LeftButton);
    EXPECT_EQ(acesos(), QStringList{});
    EXPECT_EQ(j->grupo->checkedButton(), j->botoes.at(QStringLiteral("online")));
    // The controller's selection is drawn from its property.
    ui::ItemNavegacao* saves = j->botoes.at(QStringLiteral("saves"));
    saves->setProperty("navFoco", true);
    EXPECT_EQ(acesos(), QStringList{QStringLiteral("saves")});
    saves->setProperty("navFoco", false);
    tavix::teste::salvar_captura(j.get(), QStringLiteral("janela_lateral_sem_anel"));
}

TEST_F(JanelaPrincipal, UnreadCounter) {
    auto j = nova();
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    QLabel* c = j->contadores.at(QStringLiteral("online"));
    struct Caso {
        int n;
        bool visivel;
        const char* texto;
        const char* dica;
    };
    for (const Caso& caso : {Caso{1, true, "1", "1 mensagem nova no chat da sala"},
                             Caso{7, true, "7", "7 mensagens novas no chat da sala"},
                             Caso{99, true, "99", "99 mensagens novas no chat da sala"},
                             Caso{100, true, "99+", "100 mensagens novas no chat da sala"},
                             Caso{1234, true, "99+", "1.234 mensagens novas no chat da sala"},
                             Caso{0, false, nullptr, ""}}) {
        j->definir_contador(QStringLiteral("online"), caso.n);
        EXPECT_EQ(c->isVisible(), caso.visivel) << caso.n;
        if (caso.texto) {
            EXPECT_EQ(c->text(), QString::fromLatin1(caso.texto));
        }
        EXPECT_EQ(c->toolTip(), QString::fromUtf8(caso.dica));
    }
    j->definir_contador(QStringLiteral("jogos"), 5);  // no counter there: ignored
    EXPECT_EQ(j->contadores.size(), 1u);
}

TEST_F(JanelaPrincipal, FooterDotAndTooltip) {
    auto j = nova();
    struct Caso {
        const char* texto;
        const char* cor;
    };
    for (const Caso& caso : {Caso{"Servidores online", "#22c55e"}, Caso{"Servidor não configurado", "#dc2626"},
                             Caso{"Servidores: —", "#a1a1aa"}, Caso{"Servidor fora do ar", "#dc2626"},
                             Caso{"OFFLINE", "#dc2626"}}) {
        j->atualizar_rodape(QString::fromUtf8(caso.texto), QStringLiteral("2 jogos instalados  •  3,0 GB em disco"));
        EXPECT_EQ(j->rodape_texto->text(), QString::fromUtf8(caso.texto));
        EXPECT_EQ(j->ponto->cor().name(), QString::fromLatin1(caso.cor)) << caso.texto;
    }
    EXPECT_EQ(j->rodape_texto->toolTip(), QStringLiteral("2 jogos instalados · 3,0 GB em disco"));
    j->atualizar_rodape(QStringLiteral("Servidores online"));
    EXPECT_TRUE(j->rodape_texto->toolTip().isEmpty());
}

TEST_F(JanelaPrincipal, PageMarginsFollowTheWidth) {
    auto j = nova();
    j->mostrar(QStringLiteral("inicio"));
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    auto* p = paginas[QStringLiteral("inicio")];
    EXPECT_EQ(p->titulo->text(), QStringLiteral("inicio"));
    for (auto [largura, pagina, margem] : {std::tuple{880, 648, 24}, std::tuple{1180, 948, 32}}) {
        j->resize(largura, 740);
        ASSERT_TRUE(QTest::qWaitFor([&, pagina = pagina] { return p->width() == pagina; }, 3000)) << p->width();
        EXPECT_EQ(p->raiz->contentsMargins(), QMargins(margem, 24, margem, 20)) << largura;
    }
    ui::Pagina sem_cabecalho;
    EXPECT_EQ(sem_cabecalho.titulo, nullptr);
    EXPECT_EQ(sem_cabecalho.raiz->count(), 0) << "a page without title builds its own top";
}

TEST_F(JanelaPrincipal, TitleBarDragsAndMaximises) {
    auto j = nova();
    j->move(100, 100);
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return j->frameGeometry().topLeft() == QPoint(100, 100); }, 3000));
    EXPECT_EQ(j->barra->btn_fechar->focusPolicy(), Qt::NoFocus);
    QTest::mousePress(j->barra, Qt::LeftButton, {}, QPoint(300, 10));
    QTest::mouseMove(j->barra, QPoint(340, 30));
    QTest::mouseRelease(j->barra, Qt::LeftButton, {}, QPoint(340, 30));
    EXPECT_TRUE(QTest::qWaitFor([&] { return j->frameGeometry().topLeft() == QPoint(140, 120); }, 3000))
        << j->frameGeometry().topLeft().x() << "," << j->frameGeometry().topLeft().y();
    // A move without the button held after the release moves nothing.
    QTest::mouseMove(j->barra, QPoint(10, 10));
    QApplication::processEvents();
    EXPECT_EQ(j->frameGeometry().topLeft(), QPoint(140, 120));

    QTest::mouseDClick(j->barra, Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_TRUE(QTest::qWaitFor([&] { return j->isMaximized(); }, 3000));
    QTest::mouseClick(j->barra->btn_max, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !j->isMaximized(); }, 3000));
}

// The window stays open while a move of the games folder holds its lock (here the test holds
// it, as another process would), and closes once the lock is let go.
class JanelaDuranteMudanca : public tavix::teste::InstalacaoTemporaria {};

TEST_F(JanelaDuranteMudanca, FecharERecusadoEnquantoAPastaMuda) {
    ::setenv("XDG_RUNTIME_DIR", raiz().c_str(), 1);
    ui::theme::aplicar(*qApp);
    auto trava = std::make_optional<tavix::mudanca::detail::TravaDaMudanca>();
    ASSERT_TRUE(*trava);
    ui::Janela j(QString{});
    j.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&j));
    QTest::mouseClick(j.barra->btn_fechar, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(j.isVisible());
    const std::string log = tavix::teste::ler_arquivo(tavix::paths::LOG_FILE);
    EXPECT_NE(log.find("fechar recusado"), std::string::npos) << log;
    bool avisou = false;
    for (auto* t : j.findChildren<ui::Toast*>())
        for (auto* l : t->findChildren<QLabel*>())
            avisou = avisou || l->text() == QString::fromUtf8(tavix::mudanca::MSG_EM_ANDAMENTO);
    EXPECT_TRUE(avisou);
    trava.reset();
    QTest::mouseClick(j.barra->btn_fechar, Qt::LeftButton);
    EXPECT_FALSE(j.isVisible());
}

TEST_F(JanelaPrincipal, FullScreenKeepsOnlyCloseAndIgnoresDoubleClick) {
    auto j = nova();
    j->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(j.get()));
    EXPECT_TRUE(j->barra->btn_min->isVisible());
    j->mostrar_tela_cheia();
    ASSERT_TRUE(QTest::qWaitFor([&] { return j->isFullScreen(); }, 3000));
    EXPECT_FALSE(j->barra->btn_min->isVisible());
    EXPECT_FALSE(j->barra->btn_max->isVisible());
    EXPECT_TRUE(j->barra->btn_fechar->isVisible());
    const Qt::WindowStates antes = j->windowState();
    QTest::mouseDClick(j->barra, Qt::LeftButton, {}, QPoint(300, 10));
    QApplication::processEvents();
    EXPECT_EQ(j->windowState(), antes);
    // Close is the way out.
    QTest::mouseClick(j->barra->btn_fechar, Qt::LeftButton);
    EXPECT_FALSE(j->isVisible());
}

// Work left for after the first paint: nothing before it, then one step per turn of the loop in
// the order given (work a step queues runs before the next step), a step that raises is logged
// and skipped, and a step added later still runs.
class DepoisDaPintura : public tavix::teste::InstalacaoTemporaria {};

TEST_F(DepoisDaPintura, PassosUmPorVoltaSoDepoisDaPrimeiraPintura) {
    ui::theme::aplicar(*qApp);
    ui::Janela j{QString()};
    std::vector<std::string> feitos;
    j.depois_da_primeira_pintura([&] {
        feitos.push_back("a");
        QTimer::singleShot(0, &j, [&] { feitos.push_back("entre"); });
    });
    j.depois_da_primeira_pintura([] { throw std::runtime_error("falhou de propósito"); });
    j.depois_da_primeira_pintura([&] { feitos.push_back("c"); });

    QTest::qWait(50);
    EXPECT_TRUE(feitos.empty()) << "nothing before the window is painted";
    EXPECT_FALSE(j.pintada());

    j.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return feitos.size() == 3; }, 5000));
    EXPECT_TRUE(j.pintada());
    EXPECT_EQ(feitos, (std::vector<std::string>{"a", "entre", "c"}));
    EXPECT_NE(tavix::teste::ler_arquivo(tavix::paths::LOG_FILE).find("falhou de propósito"), std::string::npos);

    j.depois_da_primeira_pintura([&] { feitos.push_back("tarde"); });
    EXPECT_EQ(feitos.size(), 3u) << "a later step waits for its own turn";
    ASSERT_TRUE(QTest::qWaitFor([&] { return feitos.size() == 4; }, 5000));
    EXPECT_EQ(feitos.back(), "tarde");
}

}  // namespace
