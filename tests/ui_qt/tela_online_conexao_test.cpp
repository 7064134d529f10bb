// The online page over what the room service does to the connection and to the player's
// room, with a real main window, a real controller and the loopback room service: a service
// that stops reading its socket never holds the window, and a room that does not list the
// player is not shown as the player's room.
// main: _Exit
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <chrono>
#include <memory>

#include "tavix_core/online.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/qt/vigia_fluxo.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/tela_online_salas.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};
const Json BIA = {{"lic", 11}, {"apelido", "Bia"}, {"pronto", false}};

class ConexaoDaPagina : public teste::PaginaOnlineConectada {
protected:
    QWidget* atual() const { return tela_->pilha->currentWidget(); }

    // A marker the service sends last: once the controller took it, it took all before it.
    void sincronizar(int n) {
        const Json marca = Json::array({{{"id", "marca-" + std::to_string(n)}}});
        enviar_do_servico({{"t", "salas"}, {"lista", marca}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->salas == marca; }, 10000));
        QTest::qWait(50);  // the page's own turn after the announcement
    }

    // Whether the page shows a joined room: its "Sair da sala" and its chat box.
    bool mostra_sala_entrada() const {
        auto* p = dynamic_cast<ui::PainelSala*>(tela_->painel_sala);
        return p && atual() == p && p->botao_sair->isVisible() && p->campo_chat->isVisible();
    }
};

// A service that stops reading its socket and floods pings: the answers pile up behind it, and
// before they were queued the window's own next ping waited for them for as long as the
// service kept the connection. No turn of the event loop goes past 250 ms, and within the
// send deadline the page says it is reconnecting.
TEST_F(ConexaoDaPagina, ServicoQueParaDeLerNaoTravaOLauncher) {
    // A small window: the service's side takes little once it stops reading.
    srv_ = std::make_unique<teste::ServicoSalas>(teste::ServicoSalas::Opcoes{.rcvbuf = 4096});
    ::setenv(online::VARIAVEL_URL, srv_->url("/online/ws").c_str(), 1);
    const int prazo_ms = 1500;
    ctl_->relogios.prazo_envio_ms = prazo_ms;
    ctl_->relogios.intervalo_ping_ms = 100;  // the page's pings keep going out meanwhile
    conectar(ANA);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    ui::PainelBloqueio* b = tela_->painel_bloqueio;

    // Dropped by the service after 8 s: a launcher that waits for it shows that turn.
    ASSERT_TRUE(srv_->comando({{"cmd", "parar_leitura"}, {"segundos", 8}}));
    const auto inicio = std::chrono::steady_clock::now();
    ASSERT_TRUE(srv_->comando({{"cmd", "pings"}, {"quantos", 50000}}));
    // From here (the test's own waits for the service's answers hold the window's thread).
    teste::VigiaFluxo vigia;
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == b; }, 20000));
    const auto levou = std::chrono::steady_clock::now() - inicio;
    EXPECT_LT(levou, std::chrono::milliseconds(prazo_ms) + 2s) << "not within the send deadline";
    EXPECT_EQ(ctl_->estado, ui::ControleOnline::CONECTANDO);
    EXPECT_EQ(b->titulo->text(), QStringLiteral("Não consegui falar com o servidor online"));
    EXPECT_EQ(b->texto->text(), QStringLiteral("O servidor parou de receber o que é enviado. Vou tentar de novo sozinho "
                                               "daqui a pouco. Seus jogos continuam funcionando normalmente."));
    EXPECT_EQ(tela_->selo->text(), QStringLiteral("● Conectando…"));
    // The pings the page goes on sending only find the connection gone, at once.
    QTest::qWait(500);
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(250.0));
    // The transport tries again by itself (its first wait is 2 s).
    EXPECT_TRUE(srv_->esperar_evento("conexao", 10s, 2));
}

// A `sala` names the player's room only when its lists name the player: another room's is
// ignored (the page stays where it was), the room listing the player is joined, and the held
// room sent without the player is left.
TEST_F(ConexaoDaPagina, SalaQueNaoListaOJogadorNaoEntra) {
    conectar(ANA);
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 10000));
    const Json jogo = {{"sistema", "snes"}, {"arquivo", "Contra III.zip"}, {"nome", "Contra III"}};
    const auto sala = [&](int id, const Json& jogadores, const Json& espectadores) {
        return Json{{"t", "sala"},
                    {"sala",
                     {{"id", id},
                      {"codigo", "ABCDE" + std::to_string(id)},
                      {"jogo", jogo},
                      {"core", "snes9x"},
                      {"dono", {{"lic", 11}, {"apelido", "Bia"}}},
                      {"estado", "aguardando"},
                      {"lista_jogadores", jogadores},
                      {"lista_espectadores", espectadores},
                      {"chat", Json::array()}}}};
    };
    const Json ana_membro = {{"lic", 10}, {"apelido", "Ana"}, {"pronto", false}};

    // Bia's room, which does not list Ana (nor does a member without a number).
    enviar_do_servico(sala(7, Json::array({BIA, {{"apelido", "Ana"}}}), Json::array()));
    sincronizar(1);
    EXPECT_FALSE(ctl_->sala.has_value());
    EXPECT_EQ(atual(), tela_->painel_salas);
    EXPECT_FALSE(mostra_sala_entrada());

    // The same room listing Ana as a spectator: joined.
    enviar_e_esperar(sala(7, Json::array({BIA}), Json::array({ana_membro})), QStringLiteral("sala"));
    ASSERT_TRUE(ctl_->sala.has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return mostra_sala_entrada(); }, 5000));

    // Another room without Ana changes nothing.
    enviar_do_servico(sala(8, Json::array({BIA}), Json::array()));
    sincronizar(2);
    ASSERT_TRUE(ctl_->sala.has_value());
    EXPECT_EQ(ctl_->sala->value("id", Json()), Json(7));
    EXPECT_TRUE(mostra_sala_entrada());

    // Room 7 again, no longer listing Ana: she is out of it.
    enviar_e_esperar(sala(7, Json::array({BIA}), Json::array()), QStringLiteral("sala"));
    EXPECT_FALSE(ctl_->sala.has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return atual() == tela_->painel_salas; }, 5000));
    EXPECT_FALSE(mostra_sala_entrada());
}

}  // namespace
