// The ranking and profile tabs of the online page, in a real main window with a real online
// controller connected to the loopback room service: what the service sends is drawn, and
// what the panels send reaches the service.
#include "ui_qt/tela_online_paineis.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tavix_core/online.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/theme/tokens.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;

// The default profile for connecting. Its lic of 10 is what marks a ranking row as one's own and a
// confirmed match as won or lost, so the rows and winners in the ranking test must keep using the
// same number.
const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};

// Exact halves go to the even neighbour: 1 of 8 is 12.5 and gives 12, while 3 of 8 is 37.5 and
// gives 38. Rounding halves up would turn the first into 13. No matches gives 0 instead of a
// division by zero.
TEST(PainelOnlineNumeros, AproveitamentoArredondaMetadeParaOPar) {
    struct Caso {
        std::int64_t v, j, esperado;
    };
    // The small rates try the same rule near zero: 1 of 200 is 0.5 and gives 0, 3 of 200 is 1.5
    // and gives 2. With 4e18 wins, multiplying by 100 in 64 bits would overflow, yet the answer
    // must still be 50.
    for (const Caso& c : {Caso{1, 8, 12}, Caso{3, 8, 38}, Caso{5, 8, 62}, Caso{7, 8, 88}, Caso{1, 2, 50},
                          Caso{1, 3, 33}, Caso{2, 3, 67}, Caso{8, 8, 100}, Caso{0, 0, 0}, Caso{0, 5, 0},
                          Caso{1, 200, 0}, Caso{3, 200, 2}, Caso{1, 400, 0},
                          Caso{4'000'000'000'000'000'000, 8'000'000'000'000'000'000, 50},
                          // More wins than matches: every match won, even past 100 × the range.
                          Caso{9, 8, 100}, Caso{std::numeric_limits<std::int64_t>::max(), 1, 100},
                          Caso{std::numeric_limits<std::int64_t>::max(), 7, 100}})
        EXPECT_EQ(ui::_aproveitamento(c.v, c.j), c.esperado) << c.v << " de " << c.j;
}

// Points arrive as doubles and are shown as whole numbers cut towards zero, so -3.7 gives -3 and
// not -4. Casting NaN or an out-of-range double to an integer is undefined in C++, so those inputs
// need an answer chosen before the cast.
TEST(PainelOnlineNumeros, PontosCortadosParaZeroSemSairDaFaixa) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(ui::_pontos(1234.99), 1234);
    EXPECT_EQ(ui::_pontos(-3.7), -3);
    EXPECT_EQ(ui::_pontos(std::nan("")), 0);
    EXPECT_EQ(ui::_pontos(1e300), MAX);
    EXPECT_EQ(ui::_pontos(-1e300), MIN);
    // This is 2 to the 63rd, one above the largest int64. MAX itself rounds up to this value when
    // converted to double, so a plain "greater than MAX" comparison would let it through to the
    // cast.
    EXPECT_EQ(ui::_pontos(9223372036854775808.0), MAX);
    // The lower limit is exactly representable as a double, so it is a valid value in its own
    // right and not a clamped one.
    EXPECT_EQ(ui::_pontos(-9223372036854775808.0), MIN);
}

class PaineisOnline : public teste::PaginaOnlineConectada {
protected:
    // The zone is set before the base class builds its objects, so that nothing made there can
    // read the machine's own zone first. The history check expects 22:13, which holds in UTC only.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        PaginaOnlineConectada::SetUp();
    }

    using PaginaOnlineConectada::conectar;
    // Declaring this overload alone would hide the base class's conectar, and the call with ANA
    // would not compile; the using-declaration keeps both visible.
    void conectar() { conectar(ANA); }

    // The texts of a panel's labels by style id (all with an empty one), once the widgets a
    // rebuild removed (hidden at once, deleted later) are gone.
    template <class T>
    static QStringList textos(QWidget* w, const QString& nome) {
        // The ranking's rows are made a few per turn.
        if (auto* r = dynamic_cast<ui::PainelRanking*>(w)) {
            // Reading before the panel has finished would return a partial list. A timeout is
            // recorded as a failure but does not stop the function, so a comparison failing right
            // after it may be just a consequence.
            EXPECT_TRUE(QTest::qWaitFor([&] { return !r->montando(); }, 60000));
        }
        // A widget waiting for deletion is still a child of the panel, and findChildren would
        // return it beside the new rows. Pointers to row widgets taken before this call may dangle
        // after it, so fetch them again.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList r;
        // The tests compare this list position by position, so they rely on the labels coming back
        // in the order of the rows.
        for (auto* x : w->findChildren<T*>(nome)) r << x->text();
        return r;
    }

};

TEST_F(PaineisOnline, RankingMostraLinhasEscolhaEHistorico) {
    conectar();
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ranking")), Qt::LeftButton);
    // Opening the tab makes the page ask for the history, and the test goes on once that request
    // has reached the service.
    ASSERT_TRUE(esperar("historico", 1));
    auto* r = dynamic_cast<ui::PainelRanking*>(tela_->painel_ranking);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(tela_->pilha->currentWidget(), r);
    EXPECT_EQ(textos<QLabel>(r, QStringLiteral("lugar")), QStringList()) << "nothing listed yet";

    // Each row covers a different case: markup in a name, the player's own lic in second place, an
    // empty nickname with no state and negative points, and a fourth place without a medal. The
    // list is sent again later to refill the ranking.
    const Json linha = [] {
        return Json::array({
            {{"lic", 7}, {"apelido", "<i>Bia</i> & Cia"}, {"avatar", "robo"}, {"uf", "RJ"}, {"vitorias", 1}, {"jogos", 8}, {"pontos", 1234.9}},
            {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}, {"vitorias", 3}, {"jogos", 8}, {"pontos", 1100}},
            {{"lic", 8}, {"apelido", ""}, {"avatar", "ninja"}, {"vitorias", 0}, {"jogos", 0}, {"pontos", -3.7}},
            {{"lic", 9}, {"apelido", "Duda"}, {"avatar", "fogo"}, {"vitorias", 5}, {"jogos", 8}, {"pontos", 990}},
        });
    }();
    const Json jogos = Json::array({{{"sistema", "snes"}, {"arquivo", "bomber.sfc"}, {"nome", "Bomber & Co"}}});
    // The last argument names what to wait for and need not equal the message type: the profile
    // test sends "perfil" and waits for "eu", and sends "pong" and waits for "ping".
    enviar_e_esperar({{"t", "ranking"}, {"jogos", jogos}, {"lista", linha}}, QStringLiteral("ranking"));

    // Rows: medals, then "4º"; own row highlighted; names plain; rates half to even; points cut.
    EXPECT_EQ(textos<QLabel>(r, QStringLiteral("lugar")),
              (QStringList{QStringLiteral("🥇"), QStringLiteral("🥈"), QStringLiteral("🥉"), QStringLiteral("4º")}));
    QStringList quadros;
    // QLabel derives from QFrame, so this search also returns the labels; filtering on the two row
    // names leaves one entry per row, in order. The second is the highlighted one because its lic
    // is 10.
    for (auto* f : r->findChildren<QFrame*>())
        if (f->objectName() == QLatin1String("cartao") || f->objectName() == QLatin1String("cartaoDestaque"))
            quadros << f->objectName();
    EXPECT_EQ(quadros, (QStringList{QStringLiteral("cartao"), QStringLiteral("cartaoDestaque"), QStringLiteral("cartao"),
                                    QStringLiteral("cartao")}));
    const QStringList nomes = textos<QLabel>(r, QStringLiteral("tabelaNome"));
    // An empty nickname is shown as "?", and a row without a state has no parentheses at all.
    EXPECT_EQ(nomes, (QStringList{QStringLiteral("🤖  <i>Bia</i> & Cia  (RJ)"), QStringLiteral("🎮  Ana  (SP)"),
                                  QStringLiteral("🥷  ?"), QStringLiteral("🔥  Duda")}));
    // A label left on Qt's automatic format would take the first name for rich text and draw it in
    // italics instead of showing the tags.
    for (auto* l : r->findChildren<QLabel*>(QStringLiteral("tabelaNome"))) EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_EQ(textos<QLabel>(r, QStringLiteral("valor")),
              (QStringList{QStringLiteral("1.234"), QStringLiteral("1.100"), QStringLiteral("-3"), QStringLiteral("990")}));
    QStringList taxas;
    // These labels are found by their text. Stale rows were already flushed by the textos calls
    // above, so each rate appears once.
    for (auto* l : r->findChildren<QLabel*>())
        if (l->text().contains(QStringLiteral("V / "))) taxas << l->text();
    EXPECT_EQ(taxas, (QStringList{QStringLiteral("1V / 8J  ·  12%"), QStringLiteral("3V / 8J  ·  38%"),
                                  QStringLiteral("0V / 0J  ·  0%"), QStringLiteral("5V / 8J  ·  62%")}));

    // The choice: overall first, then the game with its console; picking one asks for it.
    ASSERT_EQ(r->escolha->count(), 2);
    EXPECT_EQ(r->escolha->itemText(0), QStringLiteral("🏆  Ranking geral"));
    EXPECT_TRUE(r->escolha->itemText(1).startsWith(QStringLiteral("Bomber & Co  (")));
    // Requests for the ranking may already have been sent, so the wait is for one more than the
    // current count and the last one is read.
    const std::size_t antes = recebidas("ranking").size();
    r->escolha->setFocus();
    r->escolha->setCurrentIndex(1);
    // Qt emits activated for a user's choice, not for setCurrentIndex, so the test has to emit it
    // by hand to trigger the request.
    emit r->escolha->activated(1);
    ASSERT_TRUE(esperar("ranking", antes + 1));
    const Json pedido = recebidas("ranking").back();
    // Reading with a default turns a missing key into a failed comparison instead of an exception.
    EXPECT_EQ(pedido.value("sistema", ""), "snes");
    EXPECT_EQ(pedido.value("arquivo", ""), "bomber.sfc");
    // The reply for the game keeps the choice; an empty list explains.
    enviar_e_esperar({{"t", "ranking"}, {"jogos", jogos}, {"lista", Json::array()}}, QStringLiteral("ranking"));
    EXPECT_EQ(r->escolha->currentIndex(), 1);
    EXPECT_TRUE(textos<QLabel>(r, QString()).contains(
        QStringLiteral("Ninguém no ranking ainda. A primeira partida confirmada já coloca você aqui!")));
    // A reply without that game falls back to the overall entry.
    enviar_e_esperar({{"t", "ranking"}, {"jogos", Json::array()}, {"lista", linha}}, QStringLiteral("ranking"));
    // The selected game is no longer in the list, so index 1 would point at nothing; the overall
    // entry is the one left.
    EXPECT_EQ(r->escolha->currentIndex(), 0);
    EXPECT_EQ(r->escolha->count(), 1);

    // History: each status's result, in its colour; the description escapes every value.
    const double inicio = 1'700'000'000;  // 14/11 22:13 UTC
    // A winner of 10 is the player, 7 is an opponent and 0 means nobody.
    auto partida = [&](const char* status, std::int64_t vencedor) {
        return Json{{"nome", "<b>Bomber</b> & Co"}, {"inicio", inicio}, {"status", status}, {"vencedor", vencedor},
                    {"apelidos", {{"10", "Ana"}, {"7", "<i>Bia</i>"}, {"8", ""}}}};
    };
    // The winner counts for confirmed matches: 10, 0 and 7 become win, draw and loss. The waiting
    // match names 10 and the contested one names 7, yet both show their status. An unknown status
    // is shown as received, but escaped.
    enviar_e_esperar({{"t", "historico"},
                      {"lista", Json::array({partida("aguardando", 10), partida("confirmada", 10), partida("confirmada", 0),
                                             partida("confirmada", 7), partida("contestada", 7),
                                             partida("sem_confirmacao", 0), partida("jogando", 0),
                                             partida("<novo>", 0)})}},
                     QStringLiteral("historico"));
    const QStringList resultados = textos<QLabel>(r, QStringLiteral("historicoResultado"));
    // Passing both values to a single arg call fills them in one pass, so a percent sign inside
    // the text could not be taken for a placeholder.
    auto em = [](const char* cor, const char* texto) {
        return QStringLiteral("<b><span style=\"color:%1\">%2</span></b>").arg(QLatin1String(cor), QString::fromUtf8(texto));
    };
    EXPECT_EQ(resultados, (QStringList{em(ui::tokens::TEXTO_3, "Esperando resultado"), em(ui::tokens::SUCESSO, "Vitória"),
                                       em(ui::tokens::TEXTO_2, "Empate"), em(ui::tokens::ERRO_TEXTO, "Derrota"),
                                       em(ui::tokens::TEXTO_3, "Contestada"), em(ui::tokens::TEXTO_3, "Sem confirmação"),
                                       em(ui::tokens::TEXTO_3, "Em andamento"), em(ui::tokens::TEXTO_3, "&lt;novo&gt;")}));
    const QStringList descricoes = textos<QLabel>(r, QStringLiteral("historicoDescricao"));
    // The size is asserted, not just expected, because the next checks index into the list.
    ASSERT_EQ(descricoes.size(), 8);
    // The time and the game, then the others: each its own part of the row, reading left to right.
    EXPECT_EQ(descricoes[0], QStringLiteral("<div dir=\"ltr\"><span style=\"color:%1\">14 nov. 22:13</span>  <b>&lt;b&gt;Bomber&lt;/b&gt; &amp; Co</b></div>")
                                 .arg(QLatin1String(ui::tokens::TEXTO_3)));
    const QStringList contra = textos<QLabel>(r, QStringLiteral("historicoContra"));
    ASSERT_EQ(contra.size(), 8);
    // The player's own nickname, under key 10, is left out of the opponents, and the empty one
    // under key 8 becomes "?".
    EXPECT_EQ(contra[0], QStringLiteral("<div dir=\"ltr\">vs &lt;i&gt;Bia&lt;/i&gt;, ?</div>"));
    QTest::qWait(200);  // let the new rows show and lay out before the picture
    teste::salvar_captura(janela_.get(), QStringLiteral("online_ranking"));

    enviar_e_esperar({{"t", "historico"}, {"lista", Json::array()}}, QStringLiteral("historico"));
    EXPECT_TRUE(textos<QLabel>(r, QString()).contains(QStringLiteral("Nenhuma partida ainda.")));
    EXPECT_TRUE(textos<QLabel>(r, QStringLiteral("historicoResultado")).isEmpty());
}

TEST_F(PaineisOnline, PerfilMostraCartaoNumerosETestaOPing) {
    // This profile has an empty state and carries no statistics or adm key, so the panel has to
    // fall back to defaults for all three.
    Json eu = {{"lic", 10}, {"apelido", "<i>Ana</i> & Cia"}, {"avatar", "ninja"}, {"uf", ""}};
    conectar(eu);
    QTest::mouseClick(tela_->abas.at(QStringLiteral("perfil")), Qt::LeftButton);
    auto* p = dynamic_cast<ui::PainelPerfil*>(tela_->painel_perfil);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(tela_->pilha->currentWidget(), p);

    // No statistics: 1.000, 0, 0 and 0 %; the title is plain text; no ADM pill.
    EXPECT_EQ(p->avatar_grande->text(), QStringLiteral("🥷"));
    EXPECT_EQ(p->nome->text(), QStringLiteral("<i>Ana</i> & Cia"));
    EXPECT_EQ(p->nome->textFormat(), Qt::PlainText);
    EXPECT_FALSE(p->selo_adm->isVisible());
    EXPECT_EQ(p->local->text(), QStringLiteral("Estado não informado"));
    EXPECT_EQ(textos<QLabel>(p, QStringLiteral("numeroGrande")),
              (QStringList{QStringLiteral("1.000"), QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0%")}));
    EXPECT_EQ(p->form->botao_salvar->text(), QStringLiteral("Salvar perfil"));
    EXPECT_EQ(p->linha_ping->text(), QStringLiteral("Ping até o servidor online: —"));

    // A new profile redraws everything, the form included.
    struct Caso {
        const char* uf;
        const char* local;
    };
    // "EX" is spelled out, while "RS" is shown as the code itself. The checks after the loop look
    // at the panel as the last reply left it.
    for (const Caso& c : {Caso{"EX", "Fora do Brasil"}, Caso{"RS", "RS"}}) {
        enviar_e_esperar({{"t", "perfil"},
                          {"eu", {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "robo"}, {"uf", c.uf}, {"adm", true},
                                  {"estatisticas", {{"pontos", 1087.6}, {"jogos", 8}, {"vitorias", 3}}}}}},
                         QStringLiteral("eu"));
        EXPECT_EQ(p->local->text(), QString::fromUtf8(c.local));
    }
    EXPECT_EQ(p->avatar_grande->text(), QStringLiteral("🤖"));
    // isVisible is true only when the parents are shown too, so this depends on the profile tab
    // being the current one.
    EXPECT_TRUE(p->selo_adm->isVisible());
    EXPECT_EQ(p->selo_adm->toolTip(), QStringLiteral("Você é administrador do TAVIX Online"));
    // Same rules as in the ranking: 1087.6 is cut to 1.087, and 3 of 8 is 37.5, which goes to 38.
    EXPECT_EQ(textos<QLabel>(p, QStringLiteral("numeroGrande")),
              (QStringList{QStringLiteral("1.087"), QStringLiteral("8"), QStringLiteral("3"), QStringLiteral("38%")}));
    EXPECT_EQ(p->form->campo_apelido->text(), QStringLiteral("Ana"));
    QTest::qWait(200);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_perfil"));

    // "Testar agora" sends a ping at once and reads "Medindo…" until the reply.
    const std::size_t antes = recebidas("ping").size();
    QTest::mouseClick(p->botao_testar, Qt::LeftButton);
    // Checked straight after the click, before waiting on the service, so the text must change
    // within the click itself.
    EXPECT_EQ(p->linha_ping->text(), QStringLiteral("Medindo…"));
    ASSERT_TRUE(esperar("ping", antes + 1));
    const Json ping = recebidas("ping").back();
    ASSERT_TRUE(ping.contains("ts"));
    EXPECT_EQ(p->linha_ping->text(), QStringLiteral("Medindo…"));
    // The reply returns the ts taken from the request just received, so it answers this ping and
    // not an earlier one.
    enviar_e_esperar({{"t", "pong"}, {"ts", ping["ts"]}}, QStringLiteral("ping"));
    ASSERT_TRUE(ctl_->ping.has_value());
    // The measured time differs from run to run, so the expected text is built from the
    // controller's own value; the check on the ending then pins down the unit.
    EXPECT_EQ(p->linha_ping->text(), QStringLiteral("Ping até o servidor online: ") + ui::_ping_texto(ctl_->ping).first);
    EXPECT_TRUE(p->linha_ping->text().endsWith(QStringLiteral(" ms")));
}

}  // namespace
