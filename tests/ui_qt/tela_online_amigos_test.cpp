// The friends tab of the online page, in a real main window with a real online controller
// connected to the loopback room service: requests and friends drawn from what the service
// sends (names and statuses escaped into the cards' rich text), the buttons' messages, the
// invite button following the room held, and the add field.
#include "ui_qt/tela_online_amigos.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include <string>
#include <vector>

#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace {

using namespace tavix;
using Json = nlohmann::ordered_json;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};

// One card as shown: its name and status (rich text), and its buttons.
struct Cartao {
    QLabel* nome = nullptr;
    QLabel* status = nullptr;
    std::vector<QPushButton*> botoes;
    QStringList textos_botoes() const {
        QStringList r;
        for (auto* b : botoes) r << b->text();
        return r;
    }
    QPushButton* botao(const QString& t) const {
        for (auto* b : botoes)
            if (b->text() == t) return b;
        return nullptr;
    }
};

class AbaAmigos : public teste::PaginaOnlineConectada {
protected:
    ui::PainelAmigos* painel() const { return dynamic_cast<ui::PainelAmigos*>(tela_->painel_amigos); }

    // Waits until the panel made its cards (a few per turn).
    void montado() const {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !painel()->montando(); }, 60000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::vector<Cartao> cartoes() const {
        montado();
        std::vector<Cartao> r;
        for (auto* c : painel()->findChildren<ui::Cartao*>()) {
            Cartao x;
            const auto rotulos = c->findChildren<QLabel*>();
            if (rotulos.size() != 2) {
                ADD_FAILURE() << "a card holds its name and status";
                continue;
            }
            x.nome = rotulos[0];
            x.status = rotulos[1];
            for (auto* b : c->findChildren<QPushButton*>())
                if (!b->isHidden()) x.botoes.push_back(b);
            r.push_back(x);
        }
        return r;
    }
    QStringList secoes() const {
        montado();
        QStringList r;
        for (auto* l : painel()->findChildren<QLabel*>(QStringLiteral("secao"))) r << l->text();
        return r;
    }
    QStringList apoios() const {
        QStringList r;
        for (auto* l : painel()->findChildren<QLabel*>(QStringLiteral("apoio")))
            if (l->textFormat() == Qt::PlainText) r << l->text();
        return r;
    }
    // A label's rich text without the block that keeps its line left to right.
    static QString limpo(const QLabel* l) {
        QString t = l->text();
        const QString abre = QStringLiteral("<div dir=\"ltr\">");
        const QString fecha = QStringLiteral("</div>");
        EXPECT_TRUE(t.startsWith(abre) && t.endsWith(fecha)) << t.toStdString();
        return t.mid(abre.size(), t.size() - abre.size() - fecha.size());
    }
    static QString ponto(const char* token) {
        return QStringLiteral("<span style=\"color:%1\">●</span> ").arg(QLatin1String(token));
    }
};

TEST_F(AbaAmigos, PedidosAmigosEEnviadosComSeusBotoes) {
    conectar(ANA);
    QTest::mouseClick(tela_->abas.at(QStringLiteral("amigos")), Qt::LeftButton);
    ASSERT_TRUE(esperar("amigos", 1));
    ASSERT_NE(painel(), nullptr);
    ASSERT_EQ(tela_->pilha->currentWidget(), painel());

    // Nothing yet: the friends' section and the explanation.
    EXPECT_EQ(secoes(), QStringList{QStringLiteral("AMIGOS (0 online de 0)")});
    EXPECT_TRUE(apoios().contains(QStringLiteral("Você ainda não tem amigos no TAVIX Online. Adicione pelo apelido — ou "
                                                 "pelo menu ⋯ de quem jogou com você.")));
    EXPECT_TRUE(cartoes().empty());

    const Json lista = Json::array({
        {{"lic", 21}, {"apelido", "<i>Bia</i> & Cia"}, {"avatar", "robo"}, {"uf", "RJ"}, {"status", "online"}, {"pendente", "recebido"}},
        {{"lic", 22}, {"apelido", ""}, {"avatar", "nada"}, {"pendente", "recebido"}},
        {{"lic", 31}, {"apelido", "Edu"}, {"avatar", "fogo"}, {"uf", "BA"}, {"status", "em_sala"}, {"jogo", "<b>Bomber</b> & Co"}, {"sala", 5}},
        {{"lic", 32}, {"apelido", "Fábio"}, {"status", "offline"}},
        {{"lic", 33}, {"apelido", "Gil"}, {"status", "dormindo"}, {"jogo", "Contra"}},
        {{"lic", 41}, {"apelido", "Hugo"}, {"avatar", "ninja"}, {"pendente", "enviado"}},
    });
    enviar_e_esperar({{"t", "amigos"}, {"lista", lista}}, QStringLiteral("amigos"));

    // Sections: the requests' title in sentence case; "AMIGOS" keeps its capitals.
    EXPECT_EQ(secoes(), (QStringList{QStringLiteral("Pedidos de amizade (2)"), QStringLiteral("AMIGOS (1 online de 3)"),
                                     QStringLiteral("Pedidos enviados")}));
    EXPECT_FALSE(apoios().join(QLatin1Char('\n')).contains(QStringLiteral("ainda não tem amigos")));

    auto c = cartoes();
    ASSERT_EQ(c.size(), 6u);
    // Names: glyph, bold nickname escaped ("?" when empty), state code in TEXTO_3.
    EXPECT_EQ(limpo(c[0].nome), QStringLiteral("🤖  <b>&lt;i&gt;Bia&lt;/i&gt; &amp; Cia</b>  <span style=\"color:%1\">RJ</span>")
                                     .arg(QLatin1String(ui::tokens::TEXTO_3)));
    EXPECT_EQ(limpo(c[1].nome), QStringLiteral("🎮  <b>?</b>"));
    for (const auto& x : c) {
        EXPECT_EQ(x.nome->textFormat(), Qt::RichText);
        EXPECT_EQ(x.status->textFormat(), Qt::RichText);
        EXPECT_EQ(x.status->objectName(), QStringLiteral("apoio"));
        EXPECT_FALSE(limpo(x.nome).contains(QStringLiteral("<i>")));
    }
    // Statuses: requests in TEXTO_3; a friend in a room with its game (escaped) in AVISO; an
    // unknown status reads as offline and shows no game.
    EXPECT_EQ(limpo(c[0].status), ponto(ui::tokens::TEXTO_3) + QStringLiteral("Quer ser seu amigo"));
    EXPECT_EQ(limpo(c[2].status), ponto(ui::tokens::AVISO) + QStringLiteral("Numa sala: &lt;b&gt;Bomber&lt;/b&gt; &amp; Co"));
    EXPECT_EQ(limpo(c[3].status), ponto(ui::tokens::TEXTO_3) + QStringLiteral("Offline"));
    EXPECT_EQ(limpo(c[4].status), ponto(ui::tokens::TEXTO_3) + QStringLiteral("Offline"));
    EXPECT_EQ(limpo(c[5].status), ponto(ui::tokens::TEXTO_3) + QStringLiteral("Aguardando resposta"));
    // Buttons: not in a room, so no invitation.
    EXPECT_EQ(c[0].textos_botoes(), (QStringList{QStringLiteral("Recusar"), QStringLiteral("Aceitar")}));
    EXPECT_EQ(c[0].botao(QStringLiteral("Aceitar"))->property("tipo").toString(), QStringLiteral("primario"));
    for (int i : {2, 3, 4}) EXPECT_EQ(c[static_cast<std::size_t>(i)].textos_botoes(), QStringList{QStringLiteral("Remover")});
    EXPECT_EQ(c[5].textos_botoes(), QStringList{QStringLiteral("Cancelar")});
    QTest::qWait(100);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_amigos"));

    // What each button sends.
    QTest::mouseClick(c[0].botao(QStringLiteral("Aceitar")), Qt::LeftButton);
    QTest::mouseClick(c[1].botao(QStringLiteral("Recusar")), Qt::LeftButton);
    ASSERT_TRUE(esperar("amigo_responder", 2));
    EXPECT_EQ(recebidas("amigo_responder")[0].dump(), Json({{"t", "amigo_responder"}, {"lic", 21}, {"aceitar", true}}).dump());
    EXPECT_EQ(recebidas("amigo_responder")[1].dump(), Json({{"t", "amigo_responder"}, {"lic", 22}, {"aceitar", false}}).dump());
    QTest::mouseClick(c[3].botao(QStringLiteral("Remover")), Qt::LeftButton);
    QTest::mouseClick(c[5].botao(QStringLiteral("Cancelar")), Qt::LeftButton);
    ASSERT_TRUE(esperar("amigo_remover", 2));
    EXPECT_EQ(recebidas("amigo_remover")[0].dump(), Json({{"t", "amigo_remover"}, {"lic", 32}}).dump());
    EXPECT_EQ(recebidas("amigo_remover")[1].dump(), Json({{"t", "amigo_remover"}, {"lic", 41}}).dump());

    // Holding a room: friends not offline get "Convidar" (primary); leaving takes it away.
    const Json sala = {{"id", 5},
                       {"codigo", "ABCD"},
                       {"jogo", {{"sistema", "snes"}, {"arquivo", "b.sfc"}, {"nome", "Bomber"}}},
                       {"dono", {{"lic", 10}, {"apelido", "Ana"}}},
                       {"lista_jogadores", Json::array({{{"lic", 10}, {"apelido", "Ana"}}})}};
    enviar_e_esperar({{"t", "sala"}, {"sala", sala}}, QStringLiteral("sala"));
    ASSERT_EQ(tela_->pilha->currentWidget(), painel()) << "the friends tab stays current";
    c = cartoes();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[2].textos_botoes(), (QStringList{QStringLiteral("Convidar"), QStringLiteral("Remover")}));
    EXPECT_EQ(c[2].botao(QStringLiteral("Convidar"))->property("tipo").toString(), QStringLiteral("primario"));
    EXPECT_EQ(c[3].textos_botoes(), QStringList{QStringLiteral("Remover")});
    EXPECT_EQ(c[4].textos_botoes(), QStringList{QStringLiteral("Remover")});
    EXPECT_EQ(c[0].textos_botoes(), (QStringList{QStringLiteral("Recusar"), QStringLiteral("Aceitar")}));
    QTest::mouseClick(c[2].botao(QStringLiteral("Convidar")), Qt::LeftButton);
    ASSERT_TRUE(esperar("convidar", 1));
    EXPECT_EQ(recebidas("convidar")[0].dump(), Json({{"t", "convidar"}, {"lic", 31}}).dump());

    enviar_e_esperar({{"t", "sala"}, {"sala", nullptr}}, QStringLiteral("sala"));
    c = cartoes();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(c[2].textos_botoes(), QStringList{QStringLiteral("Remover")});

    // A status update for one friend redraws its card.
    enviar_e_esperar({{"t", "amigo_status"}, {"lic", 32}, {"status", "jogando"}, {"jogo", "Contra"}, {"sala", 9}},
                     QStringLiteral("amigo_status"));
    c = cartoes();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_EQ(limpo(c[3].status), ponto(ui::status_amigo("jogando").cor) + QStringLiteral("Jogando: Contra"));
    EXPECT_EQ(secoes()[1], QStringLiteral("AMIGOS (2 online de 3)"));
}

TEST_F(AbaAmigos, CampoAdicionaPeloApelidoAparado) {
    conectar(ANA);
    tela_->mostrar_aba(QStringLiteral("amigos"));
    ui::PainelAmigos* p = painel();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->campo->placeholderText(), QStringLiteral("Apelido do amigo"));
    EXPECT_EQ(p->botao_adicionar->text().trimmed(), QStringLiteral("Adicionar amigo"));

    // Only spaces: nothing goes out (the marker after it is the first message).
    QTest::keyClicks(p->campo, QStringLiteral("   "));
    QTest::keyClick(p->campo, Qt::Key_Return);
    QTest::mouseClick(p->botao_adicionar, Qt::LeftButton);
    ASSERT_TRUE(ctl_->enviar("amigo_adicionar", {{"apelido", "marca"}}));
    ASSERT_TRUE(esperar("amigo_adicionar", 1));
    EXPECT_EQ(recebidas("amigo_adicionar")[0].value("apelido", ""), "marca");

    // Enter sends the trimmed nickname and clears the field; so does the button.
    p->campo->setText(QStringLiteral("  Zé & <b>  "));  // keyClicks types ASCII only
    QTest::keyClick(p->campo, Qt::Key_Return);
    ASSERT_TRUE(esperar("amigo_adicionar", 2));
    EXPECT_EQ(recebidas("amigo_adicionar")[1].dump(), Json({{"t", "amigo_adicionar"}, {"apelido", "Zé & <b>"}}).dump());
    EXPECT_TRUE(p->campo->text().isEmpty());
    QTest::keyClicks(p->campo, QStringLiteral("Caio"));
    QTest::mouseClick(p->botao_adicionar, Qt::LeftButton);
    ASSERT_TRUE(esperar("amigo_adicionar", 3));
    EXPECT_EQ(recebidas("amigo_adicionar")[2].value("apelido", ""), "Caio");
    EXPECT_TRUE(p->campo->text().isEmpty());

    // Without a connection the message cannot go out: the nickname stays in the field.
    ctl_->parar();
    QTest::keyClicks(p->campo, QStringLiteral("Duda"));
    QTest::mouseClick(p->botao_adicionar, Qt::LeftButton);
    EXPECT_EQ(p->campo->text(), QStringLiteral("Duda"));
}

}  // namespace
