// The online page around its panels, in a real main window with a real online controller
// connected to the loopback room service: the lock panel in its looks, the first-access form,
// the status badge, the tabs and what showing the page and its tabs sends.
// main: _Exit
#include "ui_qt/tela_online_pagina.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};

class PaginaOnline : public teste::PaginaOnlineConectada {
protected:
    static std::optional<Json> lida(const Json& evento) {
        if (!evento.contains("texto")) return std::nullopt;
        try {
            return Json::parse(evento["texto"].get<std::string>());
        } catch (...) {
            return std::nullopt;
        }
    }

    // Every message the service received so far, in order, without the timed pings.
    std::vector<Json> todas() const {
        std::vector<Json> r;
        for (const auto& e : srv_->eventos("mensagem")) {
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            if (auto m = lida(e); m && m->value("t", "") != "ping") r.push_back(*m);
        }
        return r;
    }

    // Shows the page (which starts the controller) and answers the greeting.
    void conectar(const Json& eu = ANA, bool precisa_apelido = false) {
        const std::size_t antes = recebidas("ola").size();
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->mostrar(QStringLiteral("online"));
        ASSERT_TRUE(esperar("ola", antes + 1));
        enviar_do_servico({{"t", "bem_vindo"}, {"eu", eu}, {"precisa_apelido", precisa_apelido}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->conectado(); }, 10000));
    }

    // A marker message, so "nothing was sent before it" can be asserted.
    void sincronizar() {
        const std::size_t antes = recebidas("amigos").size();
        ASSERT_TRUE(ctl_->enviar("amigos"));
        ASSERT_TRUE(esperar("amigos", antes + 1));
    }

    QWidget* atual() const { return tela_->pilha->currentWidget(); }

    // The lock panel's visible buttons' texts.
    QStringList botoes_bloqueio() const {
        QStringList r;
        for (QPushButton* b : {tela_->painel_bloqueio->botao_primario, tela_->painel_bloqueio->botao_secundario})
            if (b->isVisible()) r << b->text();
        return r;
    }

};

TEST_F(PaginaOnline, NovoUsuarioConectaEscolheApelidoEChegaAsSalas) {
    // Before the first show nothing connects and the page is offline.
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Offline"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("selo"));

    janela_->mostrar(QStringLiteral("online"));
    ASSERT_TRUE(esperar("ola", 1));
    ASSERT_EQ(ctl_->estado, ui::ControleOnline::CONECTANDO);
    ui::PainelBloqueio* b = tela_->painel_bloqueio;
    EXPECT_EQ(atual(), b);
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Conectando ao servidor online…"));
    EXPECT_TRUE(b->ocupado->isVisible());
    EXPECT_EQ(b->ocupado->maximum(), 0) << "a busy bar has no range";
    EXPECT_TRUE(botoes_bloqueio().isEmpty());
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Conectando…"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("seloAviso"));
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    EXPECT_FALSE(tela_->botao_codigo->isVisible());
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_conectando"));

    // A player without a nickname sees only the first-access form.
    enviar_do_servico({{"t", "bem_vindo"}, {"eu", {{"lic", 10}, {"avatar", "ninja"}}}, {"precisa_apelido", true}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->conectado(); }, 10000));
    EXPECT_EQ(atual(), tela_->painel_primeiro_acesso);
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    EXPECT_FALSE(tela_->botao_codigo->isVisible());
    EXPECT_TRUE(recebidas("listar_salas").empty()) << "the room list waits for the page's next show";
    ui::FormPerfil* f = tela_->painel_primeiro_acesso->form;
    EXPECT_EQ(f->botao_salvar->text(), QStringLiteral("Começar a jogar"));
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Online  ·  🥷 sem apelido  ·  —"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("seloOk"));
    teste::salvar_captura(janela_.get(), QStringLiteral("online_primeiro_acesso"));

    // Saving without a nickname explains and sends nothing.
    f->campo_apelido->clear();
    QTest::mouseClick(f->botao_salvar, Qt::LeftButton);
    EXPECT_EQ(f->nota->text(), QStringLiteral("Escolha um apelido para continuar."));
    sincronizar();
    EXPECT_TRUE(recebidas("definir_perfil").empty());

    QTest::keyClicks(f->campo_apelido, QStringLiteral("Ana"));
    QTest::mouseClick(f->botao_salvar, Qt::LeftButton);
    ASSERT_TRUE(esperar("definir_perfil", 1));
    EXPECT_EQ(recebidas("definir_perfil")[0].value("apelido", ""), "Ana");

    // The service accepts: the tabs and the room list appear.
    enviar_do_servico({{"t", "perfil"}, {"eu", ANA}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    EXPECT_TRUE(tela_->linha_abas->isVisible());
    EXPECT_TRUE(tela_->botao_codigo->isVisible());
    EXPECT_TRUE(tela_->abas.at(QStringLiteral("salas"))->isChecked());
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Online  ·  🎮 Ana  ·  —"));
}

TEST_F(PaginaOnline, SeloMostraApelidoExtrasEPing) {
    Json adm = ANA;
    adm["adm"] = true;
    conectar(adm);
    ctl_->afk = true;
    ctl_->ping = 42;
    emit ctl_->mudou(QStringLiteral("ping"));
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Online  ·  🎮 Ana  ·  ADM  ·  AFK  ·  42 ms"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("seloOk"));
    ctl_->afk = false;
    ctl_->ping = 200;
    emit ctl_->mudou(QStringLiteral("afk"));
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Online  ·  🎮 Ana  ·  ADM  ·  200 ms"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("selo"));
    ctl_->ping = 120;
    emit ctl_->mudou(QStringLiteral("ping"));
    EXPECT_EQ(tela_->selo->objectName(), QStringLiteral("seloAviso"));

    // Outside text stays plain.
    enviar_do_servico({{"t", "perfil"}, {"eu", {{"lic", 10}, {"apelido", "<i>A&B</i>"}, {"avatar", "robo"}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela_->selo->text().contains(QStringLiteral("<i>A&B</i>")); }, 10000));
    EXPECT_EQ(tela_->selo->textFormat(), Qt::PlainText);
    EXPECT_TRUE(tela_->selo->text().contains(QStringLiteral("🤖 <i>A&B</i>")));
}

TEST_F(PaginaOnline, AbaSalasContaAsNovas) {
    conectar();
    QPushButton* salas = tela_->abas.at(QStringLiteral("salas"));
    struct Caso {
        int n;
        const char* texto;
    };
    for (const Caso& c : {Caso{3, " Salas  •  3 novas"}, Caso{1, " Salas  •  1 nova"}, Caso{0, " Salas"}}) {
        ctl_->nao_lidas = c.n;
        emit ctl_->mudou(QStringLiteral("nao_lidas"));
        EXPECT_EQ(salas->text(), QString::fromUtf8(c.texto));
    }
    // The other tabs keep their labels; every tab has its icon.
    EXPECT_EQ(tela_->abas.at(QStringLiteral("ranking"))->text(), QStringLiteral(" Ranking"));
    for (const auto& [k, b] : tela_->abas) {
        EXPECT_FALSE(b->icon().isNull()) << k.toStdString();
        EXPECT_EQ(b->objectName(), QStringLiteral("aba"));
    }
}

TEST_F(PaginaOnline, MostrarEAbasPedemOQueCadaPainelPrecisa) {
    conectar();
    // Each show while connected asks for the room list.
    for (std::size_t n = 1; n <= 3; ++n) {
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->mostrar(QStringLiteral("online"));
        ASSERT_TRUE(esperar("listar_salas", n));
    }
    EXPECT_EQ(recebidas("ola").size(), 1u) << "showing again does not reconnect";

    const std::size_t antes = todas().size();
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ranking")), Qt::LeftButton);
    ASSERT_TRUE(esperar("historico", 1));
    auto depois = todas();
    ASSERT_GE(depois.size(), antes + 2);
    EXPECT_EQ(depois[antes].dump(), Json({{"t", "ranking"}}).dump()) << "ranking without fields, then historico";
    EXPECT_EQ(depois[antes + 1].value("t", ""), "historico");
    EXPECT_EQ(atual(), tela_->painel_ranking);
    EXPECT_EQ(tela_->aba_atual(), QStringLiteral("ranking"));

    QTest::mouseClick(tela_->abas.at(QStringLiteral("amigos")), Qt::LeftButton);
    ASSERT_TRUE(esperar("amigos", 1));
    EXPECT_EQ(atual(), tela_->painel_amigos);
    QTest::mouseClick(tela_->abas.at(QStringLiteral("perfil")), Qt::LeftButton);
    EXPECT_EQ(atual(), tela_->painel_perfil);
    tela_->mostrar_aba(QStringLiteral("ajustes"));
    EXPECT_EQ(atual(), tela_->painel_ajustes);
    EXPECT_TRUE(tela_->abas.at(QStringLiteral("ajustes"))->isChecked());
    tela_->mostrar_aba(QStringLiteral("nada"));
    EXPECT_EQ(tela_->aba_atual(), QStringLiteral("ajustes"));

    // A held room replaces the list in the rooms tab, and the list comes back when it is left.
    tela_->mostrar_aba(QStringLiteral("salas"));
    EXPECT_EQ(atual(), tela_->painel_salas);
    EXPECT_FALSE(tela_->mostrando_sala());
    enviar_do_servico({{"t", "sala"},
                       {"sala", {{"id", 7}, {"dono", 10}, {"jogo", {{"nome", "Jogo"}}}, {"lista_jogadores", Json::array({ANA})}}}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_sala; }, 10000));
    EXPECT_TRUE(tela_->mostrando_sala());
    EXPECT_TRUE(ctl_->vendo_sala()) << "the notices wiring asks the page";
    janela_->mostrar(QStringLiteral("inicio"));
    EXPECT_FALSE(tela_->mostrando_sala()) << "a hidden page shows no room";
    janela_->mostrar(QStringLiteral("online"));
    ctl_->sala.reset();
    emit ctl_->mudou(QStringLiteral("sala"));
    EXPECT_EQ(atual(), tela_->painel_salas);

    // The join-by-code button opens its dialog.
    QTest::mouseClick(tela_->botao_codigo, Qt::LeftButton);
    auto dialogos = janela_->findChildren<ui::DialogoCodigo*>();
    ASSERT_EQ(dialogos.size(), 1);
    dialogos[0]->fechar();
}

TEST_F(PaginaOnline, AbaAtualSobreviveAReconexao) {
    conectar();
    tela_->mostrar_aba(QStringLiteral("ranking"));
    ASSERT_TRUE(srv_->comando({{"cmd", "derrubar"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->estado == ui::ControleOnline::CONECTANDO; }, 10000));
    EXPECT_EQ(atual(), tela_->painel_bloqueio);
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    ASSERT_TRUE(esperar("ola", 2));
    enviar_do_servico({{"t", "bem_vindo"}, {"eu", ANA}, {"precisa_apelido", false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->conectado(); }, 10000));
    EXPECT_EQ(atual(), tela_->painel_ranking);
    EXPECT_TRUE(tela_->abas.at(QStringLiteral("ranking"))->isChecked());
}

// The window is built with only the lock panel: the seven others, and what they read, come
// with the page's first entry, in the stack's order, and the page then shows what it showed.
TEST_F(PaginaOnline, PaineisFeitosNaPrimeiraEntrada) {
    ASSERT_NE(tela_->painel_bloqueio, nullptr);
    for (QWidget* p : {static_cast<QWidget*>(tela_->painel_primeiro_acesso), static_cast<QWidget*>(tela_->painel_salas),
                       static_cast<QWidget*>(tela_->painel_sala), static_cast<QWidget*>(tela_->painel_amigos),
                       static_cast<QWidget*>(tela_->painel_ranking), static_cast<QWidget*>(tela_->painel_perfil),
                       static_cast<QWidget*>(tela_->painel_ajustes)})
        EXPECT_EQ(p, nullptr);
    EXPECT_EQ(tela_->pilha->count(), 1);
    EXPECT_TRUE(tela_->findChildren<ui::PainelSalas*>().isEmpty());

    conectar();
    const std::vector<QWidget*> ordem = {tela_->painel_bloqueio, tela_->painel_primeiro_acesso, tela_->painel_salas,
                                         tela_->painel_sala,     tela_->painel_amigos,          tela_->painel_ranking,
                                         tela_->painel_perfil,   tela_->painel_ajustes};
    ASSERT_EQ(tela_->pilha->count(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tela_->pilha->widget(i), ordem[static_cast<std::size_t>(i)]) << i;
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    EXPECT_TRUE(tela_->linha_abas->isVisible());
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Online  ·  🎮 Ana  ·  —"));

    // Another entry makes nothing again.
    janela_->mostrar(QStringLiteral("inicio"));
    janela_->mostrar(QStringLiteral("online"));
    EXPECT_EQ(tela_->pilha->count(), 8);
    EXPECT_EQ(tela_->findChildren<ui::PainelSalas*>().size(), 1);
}

// The start-up makes the panels one at a time before any entry: each call adds the next in the
// stack's order, topics reach the panels made so far, and the first entry makes the rest.
TEST_F(PaginaOnline, PaineisUmPorVezAntesDaEntrada) {
    EXPECT_TRUE(tela_->montar_proximo_painel());
    EXPECT_TRUE(tela_->montar_proximo_painel());
    ASSERT_NE(tela_->painel_primeiro_acesso, nullptr);
    ASSERT_NE(tela_->painel_salas, nullptr);
    EXPECT_EQ(tela_->painel_sala, nullptr);
    EXPECT_EQ(tela_->painel_ajustes, nullptr);
    EXPECT_EQ(tela_->pilha->count(), 3);
    EXPECT_FALSE(tela_->montado());

    conectar();
    const std::vector<QWidget*> ordem = {tela_->painel_bloqueio, tela_->painel_primeiro_acesso, tela_->painel_salas,
                                         tela_->painel_sala,     tela_->painel_amigos,          tela_->painel_ranking,
                                         tela_->painel_perfil,   tela_->painel_ajustes};
    ASSERT_EQ(tela_->pilha->count(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tela_->pilha->widget(i), ordem[static_cast<std::size_t>(i)]) << i;
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    EXPECT_FALSE(tela_->montar_proximo_painel());
    EXPECT_EQ(tela_->pilha->count(), 8);
}

// The first panel's avatar buttons (the process's first emoji text at their size) come in
// turns of their own after the panel, a few per turn, in the same grid; the page's entry makes
// them at once if it comes first.
TEST_F(PaginaOnline, AvataresDoPrimeiroAcessoNumTurnoProprio) {
    ASSERT_TRUE(tela_->montar_proximo_painel());
    ui::FormPerfil* f = tela_->painel_primeiro_acesso->form;
    EXPECT_FALSE(f->avatares_montados());
    EXPECT_TRUE(f->grupo_avatar->buttons().isEmpty());
    EXPECT_EQ(tela_->painel_salas, nullptr);

    // Every turn adds at most a few, and the grid only grows.
    std::vector<int> vistos;
    QTimer sonda;
    QObject::connect(&sonda, &QTimer::timeout, [&] {
        const int n = static_cast<int>(f->grupo_avatar->buttons().size());
        if (vistos.empty() || vistos.back() != n) vistos.push_back(n);
    });
    sonda.start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f->avatares_montados(); }, 10000));
    sonda.stop();
    ASSERT_FALSE(vistos.empty());
    for (std::size_t i = 1; i < vistos.size(); ++i)
        EXPECT_LE(vistos[i] - vistos[i - 1], ui::TelaOnline::AVATARES_POR_TURNO) << i;
    EXPECT_GT(vistos.size(), 2u) << "more than one turn";
    EXPECT_EQ(tela_->painel_salas, nullptr) << "the turn makes no panel";
    auto* grade = f->findChild<QGridLayout*>();
    ASSERT_TRUE(grade);
    ASSERT_EQ(f->grupo_avatar->buttons().size(), 12);
    for (int i = 0; i < 12; ++i) {
        QAbstractButton* b = f->grupo_avatar->button(i);
        ASSERT_TRUE(b) << i;
        EXPECT_EQ(b->text(), QString::fromUtf8(ui::AVATARES[static_cast<std::size_t>(i)].texto)) << i;
        EXPECT_EQ(grade->itemAtPosition(i / 6, i % 6)->widget(), b) << i;
    }
}

TEST_F(PaginaOnline, EntradaAntesDoTurnoDosAvatares) {
    ASSERT_TRUE(tela_->montar_proximo_painel());
    janela_->mostrar(QStringLiteral("online"));
    ui::FormPerfil* f = tela_->painel_primeiro_acesso->form;
    EXPECT_TRUE(f->avatares_montados());
    EXPECT_EQ(f->grupo_avatar->buttons().size(), 12);
    EXPECT_TRUE(tela_->montado());
    QTest::qWait(20);  // the queued turn then finds them made
    EXPECT_EQ(f->grupo_avatar->buttons().size(), 12);
}

TEST_F(PaginaOnline, BloqueioSuspensoOutroLugarEFalha) {
    ui::PainelBloqueio* b = tela_->painel_bloqueio;

    // Suspended: the service's reason as plain text, and no way out.
    conectar();
    enviar_do_servico({{"t", "erro"}, {"codigo", "banido"}, {"motivo", "<b>Trapaça</b> & cia"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->estado == ui::ControleOnline::BANIDO; }, 10000));
    EXPECT_EQ(atual(), b);
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Seu acesso ao online foi suspenso"));
    EXPECT_EQ(b->texto->text(),
              QStringLiteral("<b>Trapaça</b> & cia\nSe acha que foi engano, fale com o suporte."));
    EXPECT_EQ(b->texto->textFormat(), Qt::PlainText);
    EXPECT_FALSE(b->ocupado->isVisible());
    EXPECT_TRUE(botoes_bloqueio().isEmpty());
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Offline"));
    EXPECT_FALSE(tela_->linha_abas->isVisible());
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_suspenso"));

    // Open elsewhere: "Usar neste computador" starts over.
    conectar();
    enviar_do_servico({{"t", "erro"}, {"codigo", "conectado_em_outro_lugar"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->estado == ui::ControleOnline::OUTRO_LUGAR; }, 10000));
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Você abriu o Jogar Online em outro lugar"));
    EXPECT_EQ(b->texto->text(), QStringLiteral("Sua conta só pode estar online em um computador de cada vez."));
    EXPECT_EQ(botoes_bloqueio(), QStringList{QStringLiteral("Usar neste computador")});
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_outro_lugar"));
    const std::size_t olas = recebidas("ola").size();
    QTest::mouseClick(b->botao_primario, Qt::LeftButton);
    ASSERT_TRUE(esperar("ola", olas + 1));
    EXPECT_TRUE(b->ocupado->isVisible());
    EXPECT_TRUE(botoes_bloqueio().isEmpty());

    // A network failure: the error's text, then the reassurance; "Tentar de novo" retries.
    ctl_->parar();
    falhar_passe("Rede fora do ar.");
    ctl_->tentar_de_novo();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ctl_->estado == ui::ControleOnline::FALHOU && ctl_->recusa.value("reason", "") == "rede"; }, 10000))
        << ctl_->estado << " " << ctl_->recusa.dump();
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Não consegui falar com o servidor online"));
    EXPECT_EQ(b->texto->text(), QStringLiteral("Rede fora do ar. Seus jogos continuam funcionando normalmente."));
    EXPECT_EQ(botoes_bloqueio(), QStringList{QStringLiteral("Tentar de novo")});
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_falhou"));

    // Without a message it asks to check the connection.
    ctl_->recusa = Json::object();
    b->ao_mudar(QStringLiteral("mostrar"));
    EXPECT_EQ(b->texto->text(), QStringLiteral("Confira sua internet. Seus jogos continuam funcionando normalmente."));

    falhar_passe({});
    const std::size_t antes = recebidas("ola").size();
    QTest::mouseClick(b->botao_primario, Qt::LeftButton);
    ASSERT_TRUE(esperar("ola", antes + 1));
}

// A service that refuses connections: after the first refused attempt the page says that it
// could not reach the service, with the cause, while the transport keeps trying on its own;
// the busy bar shows only while something is under way. "Tentar de novo" tries at once, and
// once the service answers the page connects by itself.
TEST_F(PaginaOnline, ServicoQueRecusaDizAFalhaEnquantoTentaDeNovo) {
    auto relogio = std::make_shared<teste::RelogioManual>();
    ctl_->relogios.relogio_ws = relogio;
    const int porta = srv_->porta();
    srv_.reset();  // nothing listens on its port now
    ui::PainelBloqueio* b = tela_->painel_bloqueio;
    const QString esperado = QStringLiteral("Não conectei a 127.0.0.1:") + QString::number(porta) + QStringLiteral(": ") +
                             QString::fromLocal8Bit(std::strerror(ECONNREFUSED)) +
                             QStringLiteral(". Vou tentar de novo sozinho daqui a pouco. Seus jogos continuam funcionando "
                                            "normalmente.");

    // The token comes back through the event loop: the waits are awaited with it running.
    auto pedida = [&](int ms, std::size_t vezes = 1) {
        return QTest::qWaitFor(
            [&] {
                const auto p = relogio->pedidos();
                return static_cast<std::size_t>(std::count(p.begin(), p.end(), std::chrono::milliseconds(ms))) >= vezes;
            },
            15000);
    };
    // Hands the page everything the transport queued before it asked for its wait. The
    // controller handles its queue for a few milliseconds per turn and leaves the rest to a
    // call it posts for the next turn, which one pass of the posted events does not deliver
    // (it only delivers what was posted before it began): each pass handles at least one
    // message, and nothing more arrives while the transport waits for the clock.
    auto entregar_fila = [&] {
        for (int i = 0; i < 64; ++i) QCoreApplication::sendPostedEvents(ctl_, QEvent::MetaCall);
    };

    janela_->mostrar(QStringLiteral("online"));
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Conectando ao servidor online…"));
    EXPECT_TRUE(b->ocupado->isVisible());
    // Each refused attempt ends in the transport's wait for the next: 2 s, then 4 s. What it
    // reported before asking for the wait is all queued by then.
    for (const int espera : {2000, 4000}) {
        SCOPED_TRACE(espera);
        ASSERT_TRUE(pedida(espera));
        entregar_fila();
        EXPECT_EQ(ctl_->estado, ui::ControleOnline::CONECTANDO) << "it keeps trying";
        EXPECT_EQ(atual(), b);
        EXPECT_EQ(b->titulo->text(), QStringLiteral("Não consegui falar com o servidor online"));
        EXPECT_EQ(b->texto->text(), esperado);
        EXPECT_EQ(b->texto->textFormat(), Qt::PlainText);
        EXPECT_FALSE(b->ocupado->isVisible()) << "no busy bar between attempts";
        EXPECT_EQ(botoes_bloqueio(), QStringList{QStringLiteral("Tentar de novo")});
        EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Conectando…"));
        if (espera == 2000) teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_tentando_de_novo"));
        relogio->avancar(std::chrono::milliseconds(espera));
    }

    // The button does not wait for the transport's next attempt: a new client tries now.
    ASSERT_TRUE(pedida(8000));
    QTest::mouseClick(b->botao_primario, Qt::LeftButton);
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Conectando ao servidor online…"));
    EXPECT_TRUE(b->ocupado->isVisible());
    ASSERT_TRUE(pedida(2000, 2));
    entregar_fila();
    EXPECT_EQ(b->texto->text(), esperado);
    EXPECT_FALSE(b->ocupado->isVisible());

    // The service comes up: the next attempt connects and the page leaves the lock panel.
    srv_ = std::make_unique<teste::ServicoSalas>(teste::ServicoSalas::Opcoes{.porta = porta});
    relogio->avancar(std::chrono::milliseconds(2000));
    ASSERT_TRUE(esperar("ola", 1));
    enviar_do_servico({{"t", "bem_vindo"}, {"eu", ANA}, {"precisa_apelido", false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    EXPECT_TRUE(ctl_->falha_rede.empty());
}

// The connection's own account of a refused or unreachable service reads in the player's
// language on the lock panel, the address as it is.
TEST_F(PaginaOnline, FalhaDaConexaoNaLinguaDoJogador) {
    struct Caso {
        const char* lingua;
        const char* recusada;
    };
    const Caso casos[] = {
        {"en", "Could not connect to 127.0.0.1:{porta}: connection refused."},
        {"es", "No se pudo conectar a 127.0.0.1:{porta}: conexión rechazada."},
    };
    const int porta = srv_->porta();
    srv_.reset();  // nothing listens on its port now
    ui::PainelBloqueio* b = tela_->painel_bloqueio;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        ctl_->parar();
        ctl_->tentar_de_novo();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl_->falha_rede.empty(); }, 15000));
        b->ao_mudar(QStringLiteral("mostrar"));
        EXPECT_TRUE(b->texto->text().startsWith(
            QString::fromUtf8(c.recusada).replace(QStringLiteral("{porta}"), QString::number(porta))))
            << b->texto->text().toStdString();
        // The log keeps the Portuguese account.
        EXPECT_NE(ctl_->falha_rede.find("não conectei a 127.0.0.1:"), std::string::npos) << ctl_->falha_rede;
    }
    ctl_->parar();
    i18n::set_language("pt");
}

// A service that breaks the protocol once connected (a frame with an opcode no one defined):
// the lock panel says so in the player's language, the log keeps the Portuguese.
TEST_F(PaginaOnline, FalhaDoProtocoloNaLinguaDoJogador) {
    struct Caso {
        const char* lingua;
        const char* texto;
    };
    const Caso casos[] = {
        {"en", "Unknown opcode: 3. I'll try again by myself shortly."},
        {"es", "Opcode desconocido: 3. Volveré a intentarlo solo dentro de poco."},
    };
    teste::ServicoSalas cru({.modo = teste::ServicoSalas::Modo::Cru});
    const Json aceita = {{"responder", "HTTP/1.1 101 Switching Protocols"}, {"aceite", "certo"}};
    ASSERT_TRUE(cru.comando(
        {{"cmd", "roteiro"}, {"roteiros", Json::array({Json::array({aceita, {{"quadro", {{"op", 3}, {"texto", "x"}}}}})})}}));
    ::setenv(online::VARIAVEL_URL, cru.url("/online/ws").c_str(), 1);
    ui::PainelBloqueio* b = tela_->painel_bloqueio;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        ctl_->parar();
        ctl_->tentar_de_novo();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl_->falha_rede.empty(); }, 15000));
        b->ao_mudar(QStringLiteral("mostrar"));
        EXPECT_TRUE(b->texto->text().startsWith(QString::fromUtf8(c.texto))) << b->texto->text().toStdString();
        EXPECT_EQ(ctl_->falha_rede, "ErroWS: opcode desconhecido: 3");
    }
    ctl_->parar();
    i18n::set_language("pt");
}

// A service that accepts the connection and never sends its welcome: past the deadline the
// page says it could not reach the service and offers "Tentar de novo", as for one that
// refuses; leaving and coming back keeps the offer, and the button tries again at once.
TEST_F(PaginaOnline, ServicoQueNaoDaBoasVindasViraTentativaFalha) {
    auto relogio = std::make_shared<teste::RelogioManual>();
    ctl_->relogios.relogio_ws = relogio;
    ctl_->relogios.prazo_bem_vindo_ms = 300;
    ui::PainelBloqueio* b = tela_->painel_bloqueio;

    janela_->mostrar(QStringLiteral("online"));
    ASSERT_TRUE(esperar("ola", 1));
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Conectando ao servidor online…"));
    EXPECT_TRUE(botoes_bloqueio().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return b->titulo->text() == QStringLiteral("Não consegui falar com o servidor online"); }, 10000));
    EXPECT_EQ(b->texto->text(), QStringLiteral("O servidor online não respondeu a tempo. Vou tentar de novo sozinho daqui a "
                                               "pouco. Seus jogos continuam funcionando normalmente."));
    EXPECT_EQ(botoes_bloqueio(), QStringList{QStringLiteral("Tentar de novo")});
    EXPECT_FALSE(b->ocupado->isVisible());
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_sem_boas_vindas"));
    EXPECT_TRUE(srv_->esperar_evento("fechado", std::chrono::seconds(5), 1));

    janela_->mostrar(QStringLiteral("inicio"));
    janela_->mostrar(QStringLiteral("online"));
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Não consegui falar com o servidor online"));
    EXPECT_EQ(botoes_bloqueio(), QStringList{QStringLiteral("Tentar de novo")});

    QTest::mouseClick(b->botao_primario, Qt::LeftButton);
    ASSERT_TRUE(esperar("ola", 2));
    enviar_do_servico({{"t", "bem_vindo"}, {"eu", ANA}, {"precisa_apelido", false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
}

// ---------------------------------------------------------------- the installation's token

// The built-in token step: the token lives in TAVIX_ONLINE_TOKEN, then in the bootstrap
// file's "online_token".
class PaginaOnlineDaInstalacao : public PaginaOnline {
protected:
    void SetUp() override {
        passe_da_instalacao_ = true;
        PaginaOnline::SetUp();
    }
    void bootstrap(const std::string& conteudo, const char* variavel) {
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE, conteudo);
        if (variavel)
            ::setenv(online::VARIAVEL_TOKEN, variavel, 1);
        else
            ::unsetenv(online::VARIAVEL_TOKEN);
    }
    // Every label's text in the window.
    QStringList rotulos() const {
        QStringList r;
        for (auto* l : janela_->findChildren<QLabel*>()) r << l->text() << l->toolTip();
        return r;
    }
};

TEST_F(PaginaOnlineDaInstalacao, TokenDaVariavelOuDoArquivoChegaAsSalas) {
    struct Caso {
        const char* bootstrap;
        const char* variavel;
        const char* token;
    };
    const Caso casos[] = {
        {R"({"online_token": "token-do-arquivo"})", nullptr, "token-do-arquivo"},
        {R"({"online_token": "token-do-arquivo"})", "token-da-variavel", "token-da-variavel"},
        {R"({"online_token": ""})", "token-da-variavel", "token-da-variavel"},
        {R"({"online_token": "token-do-arquivo"})", "", "token-do-arquivo"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.bootstrap) + " / " + (c.variavel ? c.variavel : "(sem variável)"));
        bootstrap(c.bootstrap, c.variavel);
        const std::size_t antes = recebidas("ola").size();
        const std::size_t salas = recebidas("listar_salas").size();
        if (ctl_->estado == ui::ControleOnline::PARADO) {
            janela_->mostrar(QStringLiteral("online"));
        } else {
            ctl_->tentar_de_novo();
        }
        ASSERT_TRUE(esperar("ola", antes + 1));
        EXPECT_EQ(recebidas("ola").back().value("token", ""), c.token);
        EXPECT_EQ(recebidas("ola").back().value("versao", ""), "1.0");
        enviar_do_servico({{"t", "bem_vindo"}, {"eu", ANA}, {"precisa_apelido", false}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->mostrar(QStringLiteral("online"));
        ASSERT_TRUE(esperar("listar_salas", salas + 1));
        EXPECT_TRUE(tela_->linha_abas->isVisible());
    }
    EXPECT_EQ(srv_->eventos("conexao").front()["caminho"], "/online/ws");
    // The token is in no log line, label or notice.
    const std::string log = fs::exists(paths::LOG_FILE) ? teste::ler_arquivo(paths::LOG_FILE) : std::string();
    for (const char* t : {"token-do-arquivo", "token-da-variavel"}) {
        EXPECT_EQ(log.find(t), std::string::npos) << t;
        EXPECT_FALSE(rotulos().join('\n').contains(QString::fromUtf8(t))) << t;
    }
}

TEST_F(PaginaOnlineDaInstalacao, SemTokenOBloqueioDizComoLigarENadaConecta) {
    ui::PainelBloqueio* b = tela_->painel_bloqueio;
    struct Caso {
        std::optional<std::string> bootstrap;
        const char* variavel;
    };
    const Caso casos[] = {
        {std::nullopt, nullptr},
        {R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k"})", nullptr},
        {R"({"online_token": ""})", ""},
        {R"({"online_token": 12345})", nullptr},
        {R"({"online_token": ["x"]})", nullptr},
        {"{quebrado", nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.bootstrap.value_or("(sem arquivo)"));
        fs::remove(paths::BOOTSTRAP_FILE);
        if (c.bootstrap) bootstrap(*c.bootstrap, c.variavel);
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->mostrar(QStringLiteral("online"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->estado == ui::ControleOnline::FALHOU; }, 10000));
        EXPECT_EQ(ctl_->recusa.value("reason", ""), "nao_configurado");
        EXPECT_EQ(atual(), b);
        EXPECT_EQ(b->titulo->text(), QStringLiteral("Jogar Online não está configurado nesta instalação"));
        EXPECT_EQ(b->texto->text(),
                  QStringLiteral("Para ligar, coloque o código de acesso do TAVIX Online na chave \"online_token\" do "
                                 "arquivo data/tavix_bootstrap.json (ou na variável de ambiente TAVIX_ONLINE_TOKEN) e "
                                 "volte a esta página. Seus jogos continuam funcionando normalmente."));
        EXPECT_TRUE(botoes_bloqueio().isEmpty()) << "no retry that cannot help";
        EXPECT_FALSE(b->ocupado->isVisible());
        EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Offline"));
        EXPECT_FALSE(tela_->linha_abas->isVisible());
        EXPECT_FALSE(rotulos().join('\n').contains(QStringLiteral("Não consegui falar com o servidor online")));
    }
    QTest::qWait(200);  // let the card lay out its longer text before the picture
    EXPECT_GE(b->texto->height(), b->texto->heightForWidth(b->texto->width())) << "every line of the text shows";
    teste::salvar_captura(janela_.get(), QStringLiteral("online_bloqueio_nao_configurado"));
    QTest::qWait(300);
    EXPECT_TRUE(srv_->eventos("conexao").empty()) << "no token, no connection";

    // A token added to the file is picked up the next time the page shows, with no restart.
    bootstrap(R"({"online_token": "token-novo"})", nullptr);
    janela_->mostrar(QStringLiteral("inicio"));
    janela_->mostrar(QStringLiteral("online"));
    ASSERT_TRUE(esperar("ola", 1));
    EXPECT_EQ(recebidas("ola")[0].value("token", ""), "token-novo");
}

// ---------------------------------------------------------------- room list

Json sala(int id, const std::string& sistema, const std::string& nome, const std::string& dono, Json extra = Json::object()) {
    Json s = {{"id", id},
              {"jogo", {{"sistema", sistema}, {"arquivo", nome + ".zip"}, {"nome", nome}}},
              {"core", "snes9x"},
              {"estado", "aberta"},
              {"dono", {{"lic", 100 + id}, {"apelido", dono}, {"avatar", "fogo"}, {"uf", "RJ"}}},
              {"jogadores", 1},
              {"vagas", 2},
              {"espectadores", 0},
              {"aceita_espectadores", false}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    return s;
}

// The texts of each shown row's labels and its action button.
struct Linha {
    QStringList textos;
    QPushButton* acao = nullptr;
    QLabel* ping = nullptr;
};

std::vector<Linha> linhas(ui::PainelSalas* p) {
    std::vector<Linha> r;
    for (int i = 0; i < p->linhas->count(); ++i) {
        QWidget* w = p->linhas->itemAt(i)->widget();
        if (!w || w->objectName() != QStringLiteral("tabelaLinha")) continue;
        Linha l;
        for (QLabel* lb : w->findChildren<QLabel*>()) {
            l.textos << lb->text();
            if (!lb->toolTip().isEmpty()) l.ping = lb;
        }
        l.acao = w->findChild<QPushButton*>();
        r.push_back(l);
    }
    return r;
}

QStringList notas(ui::PainelSalas* p) {
    QStringList r;
    for (int i = 0; i < p->linhas->count(); ++i)
        if (auto* lb = qobject_cast<QLabel*>(p->linhas->itemAt(i)->widget())) r << lb->text();
    return r;
}

TEST_F(PaginaOnline, ListaDeSalasFiltraMostraPingEEntra) {
    conectar();
    ui::PainelSalas* p = tela_->painel_salas;
    ASSERT_EQ(atual(), p);
    EXPECT_EQ(notas(p), (QStringList{QStringLiteral("Nenhuma sala aberta agora."),
                                     QStringLiteral("Crie a primeira e chame um amigo com o código — ou escolha um clássico logo abaixo.")}));

    ctl_->ping = 40;
    const Json lista = Json::array({
        sala(1, "snes", "Super Mario World", "Bia", {{"dono", {{"apelido", "Bia"}, {"avatar", "fogo"}, {"uf", "RJ"}, {"ping", 60}}}}),
        sala(2, "megadrive", "<i>Sonic</i> & Knuckles", "<b>Zé</b> & Cia",
             {{"jogadores", 2}, {"espectadores", 1}, {"aceita_espectadores", true}, {"core", ""}}),
        sala(3, "snes", "Mario Kart", "Caio", {{"estado", "jogando"}, {"dono", {{"apelido", "Caio"}, {"ping", 0}}}}),
    });
    enviar_do_servico({{"t", "salas"}, {"lista", lista}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return linhas(p).size() == 3; }, 10000));
    QTest::qWait(100);  // let the new rows be laid out before the picture
    teste::salvar_captura(janela_.get(), QStringLiteral("online_lista_de_salas"));

    auto l = linhas(p);
    // Latency: own 40 + owner 60, styled as its sum; unknown or 0 shows a dash.
    EXPECT_EQ(l[0].ping->text(), QStringLiteral("~100 ms"));
    EXPECT_EQ(l[0].ping->objectName(), QStringLiteral("seloAviso"));
    EXPECT_EQ(l[1].ping->text(), QStringLiteral("—"));
    EXPECT_EQ(l[2].ping->text(), QStringLiteral("—"));
    EXPECT_EQ(l[2].ping->objectName(), QStringLiteral("selo"));
    EXPECT_TRUE(l[0].textos.contains(QStringLiteral("🔥  Bia  (RJ)")));
    EXPECT_TRUE(l[0].textos.contains(QStringLiteral("1/2")));
    EXPECT_EQ(l[0].textos.filter(QStringLiteral("  ·  Esperando jogadores")).size(), 1);
    // Outside text stays plain text.
    EXPECT_TRUE(l[1].textos.contains(QStringLiteral("<i>Sonic</i> & Knuckles")));
    EXPECT_TRUE(l[1].textos.contains(QStringLiteral("🔥  <b>Zé</b> & Cia  (RJ)")));
    for (QLabel* lb : p->findChildren<QLabel*>())
        if (lb->text().contains(QStringLiteral("<i>"))) {
            EXPECT_EQ(lb->textFormat(), Qt::PlainText);
        }
    EXPECT_TRUE(l[1].textos.contains(QStringLiteral("2/2  +1👁")));
    // Full with spectators: watch; running without spectators: a disabled join.
    EXPECT_EQ(l[1].acao->text().trimmed(), QStringLiteral("Assistir"));
    EXPECT_TRUE(l[1].acao->isEnabled());
    EXPECT_EQ(l[2].acao->text(), QStringLiteral("Entrar"));
    EXPECT_FALSE(l[2].acao->isEnabled());
    EXPECT_TRUE(l[2].textos.filter(QStringLiteral("Em jogo")).size() == 1);
    EXPECT_TRUE(l[0].acao->isEnabled());

    // Joining: id, player or spectator, and the fingerprint of the row's core.
    QTest::mouseClick(l[0].acao, Qt::LeftButton);
    ASSERT_TRUE(esperar("entrar_sala", 1));
    EXPECT_EQ(recebidas("entrar_sala")[0].dump(),
              Json({{"t", "entrar_sala"}, {"id", 1}, {"espectador", false}, {"versao", online::versao("snes9x")}}).dump());
    QTest::mouseClick(l[1].acao, Qt::LeftButton);
    ASSERT_TRUE(esperar("entrar_sala", 2));
    EXPECT_EQ(recebidas("entrar_sala")[1].dump(),
              Json({{"t", "entrar_sala"}, {"id", 2}, {"espectador", true}, {"versao", online::versao("")}}).dump());

    // A term matches the owner's nickname alone; no match has its own note.
    QTest::keyClicks(p->busca, QStringLiteral("  BIA "));
    l = linhas(p);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_TRUE(l[0].textos.contains(QStringLiteral("Super Mario World")));
    p->busca->setText(QStringLiteral("knuckles"));
    EXPECT_EQ(linhas(p).size(), 1u);
    p->busca->setText(QStringLiteral("zzz"));
    EXPECT_TRUE(linhas(p).empty());
    EXPECT_EQ(notas(p), QStringList{QStringLiteral("Nenhuma sala com esse filtro.")});
    p->busca->clear();

    // The console filter: all, then each listed console; a choice gone falls back to all.
    ASSERT_EQ(p->filtro->count(), 3);
    EXPECT_EQ(p->filtro->itemText(0), QStringLiteral("Todos os consoles"));
    EXPECT_EQ(p->filtro->itemData(1).toString(), QStringLiteral("megadrive"));
    EXPECT_EQ(p->filtro->itemData(2).toString(), QStringLiteral("snes"));
    p->filtro->setCurrentIndex(1);
    EXPECT_EQ(linhas(p).size(), 1u);
    enviar_do_servico({{"t", "salas"}, {"lista", Json::array({lista[0], lista[2]})}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return linhas(p).size() == 2; }, 10000));
    EXPECT_EQ(p->filtro->currentIndex(), 0);
    EXPECT_EQ(p->filtro->currentText(), QStringLiteral("Todos os consoles"));
    p->filtro->setCurrentIndex(1);  // snes, kept while it is listed
    enviar_do_servico({{"t", "salas"}, {"lista", Json::array({lista[2], lista[1]})}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return linhas(p).size() == 1; }, 10000));
    EXPECT_EQ(p->filtro->currentData().toString(), QStringLiteral("snes"));
}

TEST_F(PaginaOnline, CriarSalaRapidaComJogosRecomendados) {
    auto jogos = [](const std::string& sistema, const std::vector<std::pair<std::string, std::string>>& lista) {
        std::vector<db::EntradaJogo> e;
        for (const auto& [arquivo, nome] : lista) e.push_back({arquivo, nome, 1000, false, "md5-" + arquivo});
        db::replace_games(sistema, e);
    };
    jogos("fbneo", {{"kof98.zip", "The King of Fighters '98 - Dream Match"}, {"kof2002.zip", "KOF 2002"}});
    jogos("snes", {{"Super Bomberman I.zip", "Super Bomberman"}});
    jogos("nes", {{"Contra (USA).nes", "Contra & Cia"}});
    db::set_game_installed("fbneo", "kof98.zip", true, 10, "/x/kof98.zip");

    conectar();
    ui::PainelSalas* p = tela_->painel_salas;
    ASSERT_EQ(atual(), p);
    std::vector<QPushButton*> botoes;
    for (int i = 0; i < p->rapidas->count(); ++i)
        if (auto* b = qobject_cast<QPushButton*>(p->rapidas->itemAt(i)->widget())) botoes.push_back(b);
    // The installed game first; then one per console not yet taken (kof2002 shares fbneo).
    ASSERT_EQ(botoes.size(), 3u);
    EXPECT_EQ(botoes[0]->property("jogo").toString(), QStringLiteral("fbneo/kof98.zip"));
    EXPECT_TRUE(botoes[0]->text().endsWith(QStringLiteral("KOF '98")));
    EXPECT_EQ(botoes[0]->toolTip(), QStringLiteral("The King of Fighters '98 - Dream Match  —  criar sala com este jogo"));
    EXPECT_EQ(botoes[1]->property("jogo").toString(), QStringLiteral("snes/Super Bomberman I.zip"));
    EXPECT_EQ(botoes[1]->toolTip(), QStringLiteral("Super Bomberman  —  baixar e depois criar a sala"));
    EXPECT_TRUE(botoes[2]->text().endsWith(QStringLiteral("Contra && Cia"))) << botoes[2]->text().toStdString();
    EXPECT_FALSE(botoes[0]->icon().isNull()) << "the glyph becomes the icon";
    QTest::qWait(100);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_salas_criar_rapida"));

    QTest::mouseClick(botoes[0], Qt::LeftButton);
    ASSERT_EQ(janela_->findChildren<ui::DialogoCriarSala*>().size(), 1);
}


// Every character a label, a notice or the chat may not take from outside: controls, line
// separators and direction controls other than the isolate pair the cleaning adds.
bool proibido(char32_t c) {
    return (c < 0x20 && c != '\n') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || c == 0x2066 || c == 0x2067 || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Every text the window shows now: labels (plain or rich), buttons and the chat's document.
QStringList textos_da_janela(QWidget* janela) {
    QStringList r;
    for (QLabel* l : janela->findChildren<QLabel*>()) r << l->text();
    for (QAbstractButton* b : janela->findChildren<QAbstractButton*>()) r << b->text();
    for (QTextEdit* t : janela->findChildren<QTextEdit*>()) r << t->toPlainText();
    return r;
}

// Names and texts of the room service (the nickname, the rooms tab, the notices, a room's
// members and its chat) reach the page without controls or direction controls; a
// right-to-left name comes closed in an isolate, so an unclosed U+202E cannot turn the
// launcher's own words around it.
TEST_F(PaginaOnline, TextosDoServicoAparecemSemControlesNemDirecao) {
    const std::string sujo = std::string("Z\xC3\xA9\0\x1b[31m\r\n", 11) + "\u202Eetirovaf\u2028\u2066x\u200F";
    const QString limpo = QStringLiteral("Zé[31m  etirovaf x");
    const std::string hebraico = "\u05E9\u05DC\u05D5\u05DD";
    const QString isolado = QStringLiteral("\u2068\u05E9\u05DC\u05D5\u05DD\u2069");
    auto conferir = [&](const char* quando) {
        for (const QString& t : textos_da_janela(janela_.get())) {
            for (const char32_t c : t.toUcs4()) EXPECT_FALSE(proibido(c)) << quando << ": " << t.toStdString();
            EXPECT_EQ(t.count(QChar(0x2068)), t.count(QChar(0x2069))) << quando << ": " << t.toStdString();
        }
    };

    Json eu = ANA;
    eu["apelido"] = sujo;
    conectar(eu);
    ASSERT_EQ(atual(), tela_->painel_salas);
    EXPECT_TRUE(tela_->selo->text().contains(limpo)) << tela_->selo->text().toStdString();

    enviar_do_servico({{"t", "salas"}, {"lista", Json::array({sala(1, "snes\u202E", sujo, hebraico)})}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return linhas(tela_->painel_salas).size() == 1; }, 10000));
    const QStringList fila = linhas(tela_->painel_salas)[0].textos;
    EXPECT_TRUE(fila.contains(limpo)) << fila.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(fila.contains(QStringLiteral("🔥  ") + isolado + QStringLiteral("  (RJ)")))
        << fila.join(QStringLiteral(" | ")).toStdString();
    conferir("aba de salas");

    // Notices: a friend request, an unknown error code, an invitation.
    enviar_do_servico({{"t", "pedido_amizade"}, {"de", {{"apelido", sujo}}}});
    enviar_do_servico({{"t", "erro"}, {"codigo", sujo}});
    enviar_do_servico({{"t", "convite"},
                       {"de", {{"apelido", hebraico}}},
                       {"sala", {{"jogo", {{"sistema", "snes"}, {"nome", sujo}}}, {"core", "snes9x"}}},
                       {"codigo", "ABC123"}});
    auto avisos = [] {
        QStringList r;
        for (const auto& a : ui::Aviso::abertos())
            if (a) r << a->rotulo->text();
        return r.join(QStringLiteral(" | "));
    };
    // Notices close together are built as one batch: wait for all three.
    const QStringList esperados{limpo + QStringLiteral(" quer ser seu amigo."), QStringLiteral("Erro: ") + limpo,
                                isolado + QStringLiteral(" te convidou para jogar ") + limpo};
    (void)QTest::qWaitFor(
        [&] {
            const QString agora = avisos();
            return std::all_of(esperados.begin(), esperados.end(), [&](const QString& e) { return agora.contains(e); });
        },
        10000);
    for (const QString& e : esperados) EXPECT_TRUE(avisos().contains(e)) << avisos().toStdString();
    conferir("avisos");

    // A room with a member of that name, a line of history and a new chat line.
    const Json membro = {{"lic", 20}, {"apelido", sujo}, {"avatar", "fogo"}, {"uf", "RJ\u202E"}, {"pronto", false}};
    Json s = {{"id", 7},
              {"codigo", "ABC\u202E123"},
              {"jogo", {{"sistema", "snes"}, {"arquivo", "x.zip"}, {"nome", sujo}}},
              {"core", "snes9x"},
              {"vagas", 2},
              {"estado", "aguardando"},
              {"dono", {{"lic", 10}, {"apelido", sujo}}},
              {"lista_jogadores", Json::array({eu, membro})},
              {"chat", Json::array({{{"sala", 7}, {"id", 1}, {"de", 20}, {"apelido", sujo}, {"sis", "entrou"}}})}};
    enviar_e_esperar({{"t", "sala"}, {"sala", s}}, QStringLiteral("sala"));
    enviar_e_esperar({{"t", "chat"}, {"sala", 7}, {"id", 2}, {"de", 20}, {"apelido", hebraico}, {"texto", sujo}},
                     QStringLiteral("chat"));
    ASSERT_EQ(atual(), tela_->painel_sala);
    auto* chat = tela_->painel_sala->findChild<QTextBrowser*>();
    ASSERT_NE(chat, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat->toPlainText().contains(isolado); }, 10000));
    EXPECT_TRUE(chat->toPlainText().contains(limpo + QStringLiteral(" entrou na sala"))) << chat->toPlainText().toStdString();
    EXPECT_TRUE(chat->toPlainText().contains(isolado + QStringLiteral(" ") + limpo)) << chat->toPlainText().toStdString();
    conferir("sala");
}

}  // namespace
