// qpa: offscreen
// The online page's shared helpers as tables of cases: avatars, the ping badge, a member's
// state and pill, the ready count, the start rule, the menu position, the more-actions button.
#include "ui_qt/tela_online.hpp"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <optional>
#include <string>
#include <vector>

#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace ui = tavix::ui;
using Json = nlohmann::ordered_json;

// Only the id and nickname are set by default, so a case can leave "estado", "pronto" or "no_jogo"
// absent instead of false. The extras are copied in last, so a key repeated there replaces the
// base value.
Json membro(std::int64_t lic, const std::string& apelido, Json extra = Json::object()) {
    Json m = {{"lic", lic}, {"apelido", apelido}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    return m;
}

// The host is given by "lic" alone and takes part only when a member with the same "lic" is in the
// list.
Json sala(std::int64_t dono, std::vector<Json> jogadores) {
    return {{"id", 7}, {"dono", {{"lic", dono}}}, {"lista_jogadores", jogadores}};
}

TEST(TelaOnlineTabelas, AvatarDaChave) {
    // Keys match exactly: the empty key, the unknown "dragao" and the capitalised "Ninja" fall
    // back to the controller glyph.
    const std::vector<std::pair<std::string, QString>> casos = {
        {"controle", QStringLiteral("🎮")}, {"ninja", QStringLiteral("🥷")}, {"espada", QStringLiteral("⚔️")},
        {"arcade", QStringLiteral("🕹️")},  {"", QStringLiteral("🎮")},      {"dragao", QStringLiteral("🎮")},
        {"Ninja", QStringLiteral("🎮")},
    };
    for (const auto& [chave, glifo] : casos) EXPECT_EQ(ui::avatar(chave), glifo) << chave;
    EXPECT_EQ(ui::avatar(""), QStringLiteral("🎮"));
    // A QString key must work as well as the std::string keys of the table above.
    EXPECT_EQ(ui::avatar(QStringLiteral("robo")), QStringLiteral("🤖"));
    // An assertion that stops the test, because index 9 below would be out of range in a shorter
    // table.
    ASSERT_EQ(ui::AVATARES.size(), 12u);
    EXPECT_STREQ(ui::AVATARES.front().chave, "controle");
    EXPECT_STREQ(ui::AVATARES[9].chave, "robo");
    // The empty entry holds index 0, so the first real code sits at index 1.
    EXPECT_STREQ(ui::UFS.front(), "");
    EXPECT_STREQ(ui::UFS[1], "AC");
    EXPECT_STREQ(ui::UFS.back(), "EX");
    EXPECT_EQ(ui::tx(ui::status_amigo("em_sala").rotulo), QStringLiteral("Numa sala"));
    // A status that is not in the table reads as offline.
    EXPECT_EQ(ui::tx(ui::status_amigo("sumido").rotulo), QStringLiteral("Offline"));
}

TEST(TelaOnlineTabelas, EventoEscapaOApelido) {
    EXPECT_EQ(ui::texto_evento("entrou", QStringLiteral("Ana")), QStringLiteral("Ana entrou na sala"));
    // An empty nickname becomes "?" so that the sentence keeps a subject.
    EXPECT_EQ(ui::texto_evento("caiu", QString()), QStringLiteral("? perdeu a conexão…"));
    // Nicknames come from other players, so "<", ">" and "&" must come back as entities; a rich
    // text label would otherwise read them as markup.
    EXPECT_EQ(ui::texto_evento("saiu", QStringLiteral("<b>A&B</b>")),
              QStringLiteral("&lt;b&gt;A&amp;B&lt;/b&gt; saiu da sala"));
    // An unknown event gives no text. Qt treats null and empty strings as equal here, so either
    // result passes.
    EXPECT_EQ(ui::texto_evento("dançou", QStringLiteral("Ana")), QString());
}

TEST(TelaOnlineAjudantes, PingTexto) {
    struct Caso {
        std::optional<std::int64_t> ms;
        const char* texto;
        const char* estilo;
    };
    // The cases sit on both sides of each limit: 89 is still "seloOk", 90 to 159 is "seloAviso",
    // and from 160 the plain "selo" returns, the same style as no reading at all. Zero and
    // negative readings are raised to 1 ms.
    const std::vector<Caso> casos = {
        {std::nullopt, "—", "selo"},  {0, "1 ms", "seloOk"},     {-5, "1 ms", "seloOk"},
        {1, "1 ms", "seloOk"},        {89, "89 ms", "seloOk"},   {90, "90 ms", "seloAviso"},
        {159, "159 ms", "seloAviso"}, {160, "160 ms", "selo"},   {2500, "2500 ms", "selo"},
    };
    for (const Caso& c : casos) {
        const auto [texto, estilo] = ui::_ping_texto(c.ms);
        // The -1 only labels the case without a reading in a failure message; no case in the table
        // uses it as a value.
        EXPECT_EQ(texto, QString::fromUtf8(c.texto)) << (c.ms ? *c.ms : -1);
        EXPECT_EQ(estilo, QString::fromLatin1(c.estilo)) << (c.ms ? *c.ms : -1);
    }
}

TEST(TelaOnlineAjudantes, EstadoDoMembroEPilula) {
    struct Caso {
        Json extra;
        const char* estado;
    };
    // A recognised "estado" wins over the flags, and "no_jogo" wins over "pronto". Unknown text
    // ("dormindo") or a wrong type (3) is ignored and the flags decide. "pronto" must be a real
    // boolean, so the text "sim" leaves the member waiting.
    const std::vector<Caso> casos = {
        {{{"estado", "afk"}, {"pronto", true}}, "afk"},
        {{{"estado", "reconectando"}}, "reconectando"},
        {{{"estado", "dormindo"}, {"pronto", true}}, "pronto"},
        {{{"estado", 3}, {"no_jogo", true}}, "em_partida"},
        {{{"no_jogo", true}, {"pronto", true}}, "em_partida"},
        {{{"pronto", true}}, "pronto"},
        {{{"pronto", "sim"}}, "aguardando"},
        {Json::object(), "aguardando"},
    };
    for (const Caso& c : casos) EXPECT_EQ(ui::_estado(membro(2, "Bia", c.extra)), c.estado) << c.extra.dump();

    // The host shows no pill for ready or waiting; the others show every state.
    struct CasoPessoa {
        Json extra;
        bool anfitriao;
        const char* pilula;  // null: no pill
    };
    const std::vector<CasoPessoa> pessoas = {
        {{{"pronto", true}}, true, nullptr},
        {Json::object(), true, nullptr},
        {{{"estado", "afk"}}, true, "AFK"},
        {{{"estado", "reconectando"}}, true, "↻ Reconectando"},
        {{{"no_jogo", true}}, true, "🎮 Em partida"},
        {{{"pronto", true}}, false, "✔ Pronto"},
        {Json::object(), false, "Aguardando"},
    };
    for (const CasoPessoa& c : pessoas) {
        const ui::EstadoMembro* e = ui::_estado_pessoa(membro(1, "Ana", c.extra), c.anfitriao);
        if (!c.pilula) {
            EXPECT_EQ(e, nullptr) << c.extra.dump();
        } else {
            // Stops the test before the pointer is read below.
            ASSERT_NE(e, nullptr) << c.extra.dump();
            EXPECT_EQ(ui::tx(e->pilula), QString::fromUtf8(c.pilula));
        }
    }
    EXPECT_STREQ(ui::estado_por_chave("afk")->estilo, "estadoAfk");
    EXPECT_EQ(ui::tx(ui::estado_por_chave("aguardando")->dica), QStringLiteral("Ainda não marcou Pronto."));
}

TEST(TelaOnlineAjudantes, ContagemDeProntos) {
    struct Caso {
        Json sala;
        std::pair<int, int> esperado;
        const char* nome;
    };
    // The pair is ready members, then all members. A host who is present counts as ready without
    // the flag, and once even with it; AFK or reconnecting takes that away. A member in a game
    // does not count even with "pronto" true, which is why the fifth case gives 1 of 2.
    const std::vector<Caso> casos = {
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"pronto", true}})}), {2, 2}, "dono presente e outro pronto"},
        {sala(1, {membro(1, "Ana", {{"estado", "afk"}}), membro(2, "Bia", {{"pronto", true}})}), {1, 2}, "dono AFK"},
        {sala(1, {membro(1, "Ana", {{"estado", "reconectando"}}), membro(2, "Bia")}), {0, 2}, "dono caiu"},
        {sala(1, {membro(1, "Ana", {{"pronto", true}}), membro(2, "Bia")}), {1, 2}, "dono pronto conta uma vez"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"no_jogo", true}, {"pronto", true}})}), {1, 2}, "em partida"},
        {sala(1, {}), {0, 0}, "sem jogadores"},
        {Json::object(), {0, 0}, "sala vazia"},
    };
    for (const Caso& c : casos) EXPECT_EQ(ui::_contagem_prontos(c.sala), c.esperado) << c.nome;

    // Records filled in by hand: the state is derived the same way.
    tavix::protocolo_online::Sala s;
    s.dono.lic = 1;
    tavix::protocolo_online::Membro ana, bia;
    ana.lic = 1;
    ana.apelido = "Ana";
    bia.lic = 2;
    bia.apelido = "Bia";
    bia.pronto = true;
    s.jogadores = {ana, bia};
    // The outer parentheses keep the comma inside the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(ui::_contagem_prontos(s), (std::pair<int, int>{2, 2}));
    EXPECT_EQ(ui::_motivo_nao_iniciar(s, 1), std::nullopt);
    // "pronto" stays true, yet being in a game outranks it: the count drops from 2 to 1 and Bia is
    // the one named as missing.
    s.jogadores[1].no_jogo = true;
    EXPECT_EQ(ui::_motivo_nao_iniciar(s, 1), QStringLiteral("1 de 2 prontos — falta Bia marcar Pronto."));
    EXPECT_EQ(ui::_estado_pessoa(s.jogadores[0], true), nullptr);
}

TEST(TelaOnlineAjudantes, RegraDeInicio) {
    struct Caso {
        Json sala;
        // Empty when the match may start, otherwise the sentence that says what is in the way.
        std::optional<QString> motivo;
        const char* nome;
    };
    // The reasons have an order: nobody else in the room, then reconnecting, then AFK, then not
    // ready. Caio is therefore named before Bia in the second case, though she is AFK. An AFK
    // member blocks the start even with "pronto" true. The last nickname holds "%1", which must
    // come out untouched: a later QString::arg call on text that already has the name in it would
    // replace that marker.
    const std::vector<Caso> casos = {
        {sala(1, {membro(1, "Ana")}), QStringLiteral("Espere alguém entrar na sala para começar."), "sozinho"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"estado", "afk"}}),
                  membro(3, "Caio", {{"estado", "reconectando"}})}),
         QStringLiteral("Caio caiu e está reconectando."), "reconectando antes de AFK"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"estado", "reconectando"}}),
                  membro(3, "Caio", {{"estado", "reconectando"}})}),
         QStringLiteral("Bia, Caio caiu e está reconectando."), "dois reconectando"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"estado", "afk"}, {"pronto", true}})}),
         QStringLiteral("Bia está AFK. AFK não conta como pronto."), "AFK"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"pronto", true}}), membro(3, "Caio")}),
         QStringLiteral("2 de 3 prontos — falta Caio marcar Pronto."), "falta um"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"no_jogo", true}})}),
         QStringLiteral("1 de 2 prontos — falta Bia marcar Pronto."), "em partida não está pronto"},
        {sala(1, {membro(1, "Ana"), membro(2, "", {{"estado", "reconectando"}})}),
         QStringLiteral("? caiu e está reconectando."), "apelido vazio"},
        {sala(1, {membro(1, "Ana"), membro(2, "Bia", {{"pronto", true}})}), std::nullopt, "todos prontos"},
        {sala(1, {membro(1, "Ana"), membro(2, "%1 e %2", {{"estado", "afk"}})}),
         QStringLiteral("%1 e %2 está AFK. AFK não conta como pronto."), "apelido com marcadores"},
    };
    for (const Caso& c : casos) EXPECT_EQ(ui::_motivo_nao_iniciar(c.sala, 1), c.motivo) << c.nome;
}

TEST(TelaOnlineAjudantes, NomeDoJogo) {
    // The title comes first, the file name stands in when the title is empty, and "?" covers a
    // title of the wrong type with no file name, or a null record.
    EXPECT_EQ(ui::_nome_jogo({{"nome", "Contra"}, {"arquivo", "Contra (USA).nes"}}), QStringLiteral("Contra"));
    EXPECT_EQ(ui::_nome_jogo({{"nome", ""}, {"arquivo", "Contra (USA).nes"}}), QStringLiteral("Contra (USA).nes"));
    EXPECT_EQ(ui::_nome_jogo({{"nome", 3}}), QStringLiteral("?"));
    EXPECT_EQ(ui::_nome_jogo(Json()), QStringLiteral("?"));
}

TEST(TelaOnlineAjudantes, PosicaoDoMenu) {
    const QRect janela(100, 50, 800, 600);  // x 100..899, y 50..649
    struct Caso {
        QRect botao;
        QSize menu;
        QPoint esperado;
        const char* nome;
    };
    // The menu's right edge meets the button's: 600 + 30 - 180 = 450. It opens 4 px below: 200 +
    // 30 + 4 = 234. The lowest allowed bottom is 50 + 600 - 4 = 646, so a button at y 492 fits
    // (526 + 120 = 646) while 493 flips to 493 - 4 - 120 = 369. Clamping to the margin gives the x
    // of 104 and the y of 54.
    const std::vector<Caso> casos = {
        {{600, 200, 30, 30}, {180, 120}, {450, 234}, "bordas direitas alinhadas, abaixo"},
        {{150, 200, 30, 30}, {180, 120}, {104, 234}, "4 px da borda esquerda da janela"},
        {{600, 560, 30, 30}, {180, 120}, {450, 436}, "perto do fundo abre para cima"},
        {{600, 80, 30, 30}, {180, 600}, {450, 54}, "para cima, mas 4 px abaixo do topo"},
        {{600, 492, 30, 30}, {180, 120}, {450, 526}, "cabe exatamente: 526 + 120 = 646"},
        {{600, 493, 30, 30}, {180, 120}, {450, 369}, "1 px a mais já abre para cima"},
    };
    for (const Caso& c : casos) EXPECT_EQ(ui::_posicao_menu(c.botao, c.menu, janela), c.esperado) << c.nome;
}

TEST(TelaOnlineWidgets, BotaoMaisAbreOMenuNoX) {
    tavix::ui::theme::aplicar(*qApp);
    QWidget janela;
    janela.resize(600, 400);
    auto* b = new ui::BotaoMais(QStringLiteral("Ana"), &janela);
    b->setGeometry(540, 20, 32, 32);
    janela.show();
    EXPECT_EQ(b->objectName(), QStringLiteral("botaoMais"));
    EXPECT_EQ(b->toolTip(), QStringLiteral("Mais ações"));
    EXPECT_EQ(b->accessibleName(), QStringLiteral("Mais ações para Ana"));
    EXPECT_EQ(b->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(b->iconSize(), QSize(18, 18));
    EXPECT_FALSE(b->icon().isNull());
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);

    // Declared after the window, so it is destroyed first and leaves the window's children; the
    // window never tries to delete a stack object.
    QMenu menu(&janela);
    menu.addAction(QStringLiteral("Ver perfil"));
    menu.addAction(QStringLiteral("Denunciar"));
    // The menu is also the connection's context, so the handler goes away with it.
    QObject::connect(b, &QPushButton::clicked, &menu, [&] { menu.popup(ui::_posicao_menu(b, &menu)); });
    // Called by name, so the method must stay known to Qt's meta-object system. Only the click
    // handler above opens the menu, so this also proves that the call ends in a click.
    ASSERT_TRUE(QMetaObject::invokeMethod(b, "menu_por_controle"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 2000));
    // Width and height give the point just past the last pixel, which is the edge the menu lines
    // up with.
    const QPoint canto = b->mapToGlobal(QPoint(b->width(), b->height()));
    EXPECT_EQ(menu.pos().x() + menu.sizeHint().width(), canto.x());
    EXPECT_EQ(menu.pos().y(), canto.y() + 4);
    menu.close();
}

TEST(TelaOnlineWidgets, RotulosPilulasELimpar) {
    tavix::ui::theme::aplicar(*qApp);
    // Plain text format shows a nickname's tags as typed. The second argument becomes the object
    // name, which style sheets can select.
    QLabel* l = ui::_lbl(QStringLiteral("<b>Ana</b>"), QStringLiteral("selo"));
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_EQ(l->objectName(), QStringLiteral("selo"));
    EXPECT_FALSE(l->wordWrap());
    // The label has no parent, so the caller owns it.
    delete l;
    EXPECT_TRUE(std::unique_ptr<QLabel>(ui::_lbl(QStringLiteral("x"), {}, true))->wordWrap());

    QWidget linha;
    auto* h = new QHBoxLayout(&linha);
    QLabel* p = ui::_pilula(QStringLiteral("✔ Pronto"), QStringLiteral("estadoPronto"));
    h->addWidget(p);
    linha.resize(400, 120);
    linha.show();
    // Equal minimum and maximum mean a fixed size; without it the layout could stretch the pill
    // over the 120 px row.
    EXPECT_EQ(p->minimumSize(), p->maximumSize());
    EXPECT_LT(p->height(), 120);

    QWidget caixa;
    auto* v = new QVBoxLayout(&caixa);
    // A QPointer turns null when its label is destroyed, which lets the checks below tell hidden
    // from deleted.
    QPointer<QLabel> a = new QLabel(QStringLiteral("a"));
    auto* dentro = new QHBoxLayout;
    QPointer<QLabel> b = new QLabel(QStringLiteral("b"));
    dentro->addWidget(b);
    v->addWidget(a);
    v->addLayout(dentro);
    v->addStretch(1);
    // Has to reach into the nested layout and drop the stretch too, not just the direct widgets.
    ui::_limpar(v);
    EXPECT_EQ(v->count(), 0);
    // The label is hidden at once but still alive, since its deletion is deferred.
    EXPECT_TRUE(a && a->isHidden());
    // No event loop runs here, so the deferred deletions must be delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
}

TEST(TelaOnlineAjudantes, SemAtalho) {
    // Qt reads a single "&" in button and menu text as a shortcut marker, and "&&" as one visible
    // "&". Each one is doubled, even when two already stand together.
    EXPECT_EQ(ui::sem_atalho(QStringLiteral("A&B ganhou")), QStringLiteral("A&&B ganhou"));
    EXPECT_EQ(ui::sem_atalho(QStringLiteral("&&")), QStringLiteral("&&&&"));
    EXPECT_EQ(ui::sem_atalho(QStringLiteral("Ana")), QStringLiteral("Ana"));
}

}  // namespace
