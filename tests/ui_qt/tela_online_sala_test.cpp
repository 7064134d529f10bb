// The room of the online page, in a real main window with a real online controller connected
// to the loopback room service: what the service sends is drawn (members, pills, settings,
// notice strip, chat), and what the panel sends reaches the service. The chat is checked by
// reading its document: order, colours, sizes, the divider's place, escaping and the cut.
#include "ui_qt/tela_online_sala.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QElapsedTimer>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/qt/vigia_fluxo.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tema.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;
using teste::escrever_arquivo;
using Json = nlohmann::ordered_json;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};
const Json BIA = {{"lic", 20}, {"apelido", "<i>Bia</i> & Cia"}, {"avatar", "coroa"}, {"uf", "RS"}};
const char* const ARQUIVO = "Contra (USA).nes";

QString cor(const char* token) { return QString::fromLatin1(token).toLower(); }

// One run of text of the chat's document with its look.
struct Trecho {
    QString texto;
    QString cor;
    bool negrito = false;
    bool italico = false;
    int px = 0;
};
struct Bloco {
    QString texto;
    std::vector<Trecho> trechos;
    Qt::Alignment alinhamento;
};

std::vector<Bloco> blocos(const QTextBrowser* chat) {
    std::vector<Bloco> r;
    for (QTextBlock b = chat->document()->begin(); b.isValid(); b = b.next()) {
        Bloco bl{b.text(), {}, b.blockFormat().alignment()};
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.isValid()) continue;
            const QTextCharFormat c = f.charFormat();
            bl.trechos.push_back({f.text(), c.foreground().style() == Qt::NoBrush ? QString() : c.foreground().color().name(),
                                  c.fontWeight() >= QFont::Bold, c.fontItalic(),
                                  c.property(QTextFormat::FontPixelSize).toInt()});
        }
        if (!bl.texto.isEmpty()) r.push_back(std::move(bl));
    }
    return r;
}

QStringList textos(const std::vector<Bloco>& bs) {
    QStringList r;
    for (const Bloco& b : bs) r << b.texto;
    return r;
}

const Trecho* trecho(const Bloco& b, const QString& texto) {
    for (const Trecho& t : b.trechos)
        if (t.texto.contains(texto)) return &t;
    return nullptr;
}

Json membro(const Json& perfil, Json extras = Json::object()) {
    Json m = perfil;
    for (auto& [k, v] : extras.items()) m[k] = v;
    return m;
}

Json linha_chat(int id, const Json& de, const std::string& texto, double ts = 0) {
    return {{"sala", 7}, {"id", id}, {"de", de["lic"]}, {"apelido", de["apelido"]}, {"texto", texto}, {"ts", ts}};
}

class SalaOnline : public teste::PaginaOnlineConectada {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        tamanho_ = QSize(1280, 800);
        PaginaOnlineConectada::SetUp();
        QObject::connect(ctl_, &ui::ControleOnline::notificar,
                         [this](const QString& nivel, const QString& texto) { avisos_.emplace_back(nivel, texto); });
    }

    // The room's game in the catalogue, installed or not.
    static void catalogo(bool instalado) {
        db::replace_games("nes", {{ARQUIVO, "Contra", 1000, false, "md5-contra"}});
        if (instalado) db::set_game_installed("nes", ARQUIVO, true, 10, std::string("/x/") + ARQUIVO);
    }

    // A marker message, so "nothing was sent before it" can be asserted.
    void sincronizar() {
        const std::size_t antes = recebidas("listar_salas").size();
        ASSERT_TRUE(ctl_->enviar("listar_salas"));
        ASSERT_TRUE(esperar("listar_salas", antes + 1));
    }
    // A chat line as the service sends it while the room is open.
    void chegar_chat(Json linha) {
        linha["t"] = "chat";
        enviar_e_esperar(linha, QStringLiteral("chat"));
    }
    void sala(const Json& s) { enviar_e_esperar({{"t", "sala"}, {"sala", s}}, QStringLiteral("sala")); }
    // The room is drawn a few times a second at most: waits for a draw that waits its turn.
    void desenhado() { ASSERT_TRUE(QTest::qWaitFor([&] { return !p()->desenho_pendente(); }, 5000)); }

    // A waiting room of Ana's with Bia in it.
    static Json sala_base(Json extras = Json::object()) {
        Json s = {{"id", 7},
                  {"codigo", "ABC123"},
                  {"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", "Contra"}}},
                  {"core", "fceumm"},
                  {"versao", online::versao("fceumm")},
                  {"publica", true},
                  {"aceita_espectadores", false},
                  {"vagas", 4},
                  {"estado", "aguardando"},
                  {"dono", {{"lic", 10}, {"apelido", "Ana"}}},
                  {"lista_jogadores", Json::array({membro(ANA, {{"pronto", false}, {"afk", false}, {"ping", 30}}),
                                                   membro(BIA, {{"pronto", false}, {"adm", true}, {"ping", 45}})})},
                  {"lista_espectadores", Json::array()},
                  {"chat", Json::array()}};
        for (auto& [k, v] : extras.items()) s[k] = v;
        return s;
    }

    ui::PainelSala* p() const { return static_cast<ui::PainelSala*>(tela_->painel_sala); }

    // The member rows of a layout, and the style ids of a row's labels.
    // (Rows are made a few per turn: waited for first.)
    std::vector<QWidget*> linhas(QVBoxLayout* l) const {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !p()->montando(); }, 60000));
        std::vector<QWidget*> r;
        for (int i = 0; i < l->count(); ++i)
            if (QWidget* w = l->itemAt(i)->widget()) r.push_back(w);
        return r;
    }
    static QStringList estilos(QWidget* linha) {
        QStringList r;
        for (QLabel* l : linha->findChildren<QLabel*>()) r << l->objectName();
        return r;
    }
    static QStringList itens(QMenu* m) {
        QStringList r;
        for (QAction* a : m->actions()) r << (a->isSeparator() ? QStringLiteral("---") : a->text());
        return r;
    }
    static QAction* item(QMenu* m, const QString& texto) {
        for (QAction* a : m->actions())
            if (a->text() == texto) return a;
        return nullptr;
    }

    std::vector<std::pair<QString, QString>> avisos_;
};

// ---------------------------------------------------------------- the owner's view

TEST_F(SalaOnline, DonoVePilulasAjustesERegraDeInicio) {
    catalogo(true);
    conectar(ANA);
    Json s = sala_base();
    s["lista_espectadores"] = Json::array({{{"lic", 30}, {"apelido", "Caio"}}});
    sala(s);
    ASSERT_EQ(tela_->pilha->currentWidget(), p());

    EXPECT_EQ(p()->titulo->text(), QStringLiteral("Contra"));
    EXPECT_EQ(p()->apoio_titulo->text(), ui::bonito(QStringLiteral("nes")) + QStringLiteral("  ·  Sala pública  ·  Esperando jogadores"));
    EXPECT_EQ(p()->codigo->text(), QStringLiteral("ABC123"));
    EXPECT_EQ(p()->cabecalho_jogadores->text(), QStringLiteral("JOGADORES (2/4)  ·  1 de 2 prontos"));
    EXPECT_TRUE(p()->cabecalho_espectadores->isVisible());
    EXPECT_EQ(p()->cabecalho_espectadores->text(), QStringLiteral("ASSISTINDO (1)"));
    EXPECT_EQ(linhas(p()->linhas_espectadores).size(), 1u);
    EXPECT_FALSE(p()->aviso->isVisible()) << p()->aviso_texto->text().toStdString();

    // The owner never sees the ready button; the host's row has no ready or waiting pill.
    EXPECT_FALSE(p()->botao_pronto->isVisible());
    const auto jogadores = linhas(p()->linhas_jogadores);
    ASSERT_EQ(jogadores.size(), 2u);
    const QStringList ana = estilos(jogadores[0]);
    EXPECT_TRUE(ana.contains(QStringLiteral("seloAnfitriao")));
    EXPECT_FALSE(ana.contains(QStringLiteral("estadoPronto")));
    EXPECT_FALSE(ana.contains(QStringLiteral("estadoAguardando")));
    EXPECT_TRUE(jogadores[0]->findChildren<ui::BotaoMais*>().empty()) << "no menu for oneself";
    const QStringList bia = estilos(jogadores[1]);
    EXPECT_TRUE(bia.contains(QStringLiteral("estadoAguardando")));
    EXPECT_TRUE(bia.contains(QStringLiteral("seloAdm")));
    EXPECT_FALSE(bia.contains(QStringLiteral("seloAnfitriao")));
    EXPECT_EQ(jogadores[1]->findChildren<ui::BotaoMais*>().size(), 1u);

    // Member names are rich text with the values escaped.
    QLabel* nome_ana = jogadores[0]->findChild<QLabel*>(QStringLiteral("nomeMembro"));
    QLabel* nome_bia = jogadores[1]->findChild<QLabel*>(QStringLiteral("nomeMembro"));
    ASSERT_TRUE(nome_ana && nome_bia);
    EXPECT_EQ(nome_bia->textFormat(), Qt::RichText);
    EXPECT_TRUE(nome_bia->text().contains(QStringLiteral("<b>&lt;i&gt;Bia&lt;/i&gt; &amp; Cia</b>"))) << nome_bia->text().toStdString();
    EXPECT_TRUE(nome_ana->text().contains(QStringLiteral("(você)")));
    EXPECT_FALSE(nome_bia->text().contains(QStringLiteral("(você)")));
    QStringList pings;
    for (QLabel* l : jogadores[1]->findChildren<QLabel*>())
        if (l->property("ping").toBool()) pings << l->text() + QStringLiteral("|") + l->objectName();
    EXPECT_EQ(pings, QStringList{QStringLiteral("45 ms|seloOk")});

    // Settings from the room, sending nothing until the user acts.
    EXPECT_TRUE(p()->linha_ajustes->isVisible());
    EXPECT_TRUE(p()->publica->isChecked());
    EXPECT_FALSE(p()->espectadores->isChecked());
    EXPECT_EQ(p()->vagas->currentText(), QStringLiteral("4 jogadores"));
    sincronizar();
    EXPECT_TRUE(recebidas("configurar_sala").empty());
    QTest::mouseClick(p()->publica, Qt::LeftButton);
    ASSERT_TRUE(esperar("configurar_sala", 1));
    EXPECT_EQ(recebidas("configurar_sala")[0], Json({{"t", "configurar_sala"}, {"publica", false}}));
    p()->vagas->setFocus();
    QTest::keyClick(p()->vagas, Qt::Key_Up);
    ASSERT_TRUE(esperar("configurar_sala", 2));
    EXPECT_EQ(recebidas("configurar_sala")[1], Json({{"t", "configurar_sala"}, {"vagas", 3}}));

    // The start rule: the reason on the button and in the explanation.
    EXPECT_TRUE(p()->botao_iniciar->isVisible());
    EXPECT_FALSE(p()->botao_iniciar->isEnabled());
    const QString motivo = QStringLiteral("1 de 2 prontos — falta <i>Bia</i> & Cia marcar Pronto.");
    EXPECT_EQ(p()->botao_iniciar->toolTip(), motivo);
    EXPECT_EQ(p()->explicacao->text(), motivo);
    EXPECT_EQ(p()->explicacao->textFormat(), Qt::PlainText);

    // The member menu: the owner may remove.
    QTest::mouseClick(jogadores[1]->findChildren<ui::BotaoMais*>().front(), Qt::LeftButton);
    QMenu* menu = p()->menu_aberto();
    ASSERT_TRUE(menu);
    EXPECT_EQ(itens(menu), (QStringList{QStringLiteral("Adicionar como amigo"), QStringLiteral("Tirar da sala"),
                                        QStringLiteral("---"), QStringLiteral("Denunciar…")}));
    EXPECT_EQ(menu->accessibleName(), QStringLiteral("Ações para <i>Bia</i> & Cia"));
    item(menu, QStringLiteral("Tirar da sala"))->trigger();
    ASSERT_TRUE(esperar("expulsar", 1));
    EXPECT_EQ(recebidas("expulsar")[0], Json({{"t", "expulsar"}, {"lic", 20}}));
    menu->close();

    // Everyone ready: the start goes.
    s["lista_jogadores"][1]["pronto"] = true;
    s["vagas"] = 3;
    s["publica"] = false;
    sala(s);
    EXPECT_EQ(p()->cabecalho_jogadores->text(), QStringLiteral("JOGADORES (2/3)  ·  2 de 2 prontos"));
    EXPECT_TRUE(p()->botao_iniciar->isEnabled());
    EXPECT_TRUE(p()->botao_iniciar->toolTip().isEmpty());
    EXPECT_EQ(p()->explicacao->text(), QStringLiteral("Todos prontos (2 de 2). Pode iniciar!"));
    EXPECT_FALSE(p()->publica->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return p()->publica->posicao() == 0.0; }, 3000)) << "the knob follows the room";
    EXPECT_EQ(p()->vagas->currentText(), QStringLiteral("3 jogadores"));
    QTest::mouseClick(p()->botao_iniciar, Qt::LeftButton);
    ASSERT_TRUE(esperar("iniciar", 1));
    sincronizar();
    EXPECT_EQ(recebidas("configurar_sala").size(), 2u) << "a room update sends no setting";

    // Playing: no settings, start or invite.
    s["estado"] = "jogando";
    sala(s);
    EXPECT_FALSE(p()->linha_ajustes->isVisible());
    EXPECT_FALSE(p()->botao_iniciar->isVisible());
    EXPECT_FALSE(p()->botao_convidar->isVisible());
    EXPECT_FALSE(p()->explicacao->isVisible());
    EXPECT_TRUE(p()->apoio_titulo->text().endsWith(QStringLiteral("Sala privada  ·  Partida em andamento")));
}

// ---------------------------------------------------------------- a player's view

TEST_F(SalaOnline, JogadorFaixaDeAvisosNaOrdemEPronto) {
    conectar(BIA);
    Json s = sala_base();
    s["lista_jogadores"][1].erase("afk");

    // 1. The catalogue lacks the game; ready is refused on the spot.
    sala(s);
    ASSERT_EQ(tela_->pilha->currentWidget(), p());
    EXPECT_TRUE(p()->aviso->isVisible());
    EXPECT_EQ(p()->aviso_texto->text(),
              QStringLiteral("Este jogo não está no seu catálogo TAVIX. Atualize a lista na tela Atualizar."));
    EXPECT_FALSE(p()->aviso_botao->isVisible());
    EXPECT_EQ(p()->aviso->objectName(), QStringLiteral("aviso"));
    EXPECT_TRUE(p()->botao_pronto->isVisible());
    EXPECT_FALSE(p()->botao_iniciar->isVisible());
    EXPECT_FALSE(p()->linha_ajustes->isVisible());
    EXPECT_FALSE(p()->botao_afk->isVisible()) << "the own record has no afk";
    EXPECT_EQ(p()->explicacao->text(), QStringLiteral("Marque Pronto quando estiver com o jogo instalado e preparado."));
    EXPECT_EQ(p()->botao_pronto->objectName(), QStringLiteral("confirmar"));
    EXPECT_EQ(p()->botao_pronto->text(), QStringLiteral("Estou pronto"));
    EXPECT_FALSE(p()->botao_pronto->icon().isNull());
    avisos_.clear();
    QTest::mouseClick(p()->botao_pronto, Qt::LeftButton);
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0], std::make_pair(QStringLiteral("erro"), QStringLiteral("Baixe o jogo antes de marcar Pronto.")));

    // 2. In the catalogue, not installed: the download button, as an error strip.
    catalogo(false);
    sala(s);
    EXPECT_EQ(p()->aviso_texto->text(), QStringLiteral("Você ainda não tem este jogo. Baixe antes de marcar Pronto."));
    EXPECT_TRUE(p()->aviso_botao->isVisible());
    EXPECT_EQ(p()->aviso_botao->property("rotulo").toString(), QStringLiteral("⬇  Baixar jogo"));
    EXPECT_EQ(p()->aviso_botao->text(), QStringLiteral("Baixar jogo"));
    EXPECT_FALSE(p()->aviso_botao->icon().isNull());
    EXPECT_EQ(p()->aviso->objectName(), QStringLiteral("avisoErro"));
    QTest::mouseClick(p()->botao_pronto, Qt::LeftButton);
    EXPECT_EQ(avisos_.size(), 2u);

    // 3. The strip's button downloads (a stand-in runner that takes a moment): while it runs,
    // the game's name and no button; the room's core goes with it.
    const fs::path argv = base() / "argv";
    escrever_arquivo(ui::caminho_runner(),
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + argv.string() + ".tmp\"\n/bin/mv \"" + argv.string() +
                         ".tmp\" \"" + argv.string() + "\"\n/bin/sleep 1\n");
    fs::permissions(ui::caminho_runner(), fs::perms::owner_all);
    QTest::mouseClick(p()->aviso_botao, Qt::LeftButton);
    ASSERT_TRUE(ctl_->baixando.has_value());
    EXPECT_EQ(p()->aviso_texto->text(), QStringLiteral("Baixando Contra… Quando terminar, marque Pronto."));
    EXPECT_FALSE(p()->aviso_botao->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(argv); }, 10000));
    const std::string args = teste::ler_arquivo(argv);
    EXPECT_NE(args.find("-sobaixar\n1\n"), std::string::npos) << args;
    EXPECT_NE(args.find("fceumm"), std::string::npos) << args;
    // The runner ends without installing it: the button comes back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl_->baixando; }, 15000));
    EXPECT_TRUE(p()->aviso_botao->isVisible());

    // A name with markup stays text.
    ctl_->baixando = std::string("Contra <b>&</b>");
    emit ctl_->mudou(QStringLiteral("baixando"));
    desenhado();
    EXPECT_EQ(p()->aviso_texto->text(), QStringLiteral("Baixando Contra <b>&</b>… Quando terminar, marque Pronto."));
    EXPECT_EQ(p()->aviso_texto->textFormat(), Qt::PlainText);
    EXPECT_FALSE(p()->aviso_botao->isVisible());
    EXPECT_EQ(p()->aviso->objectName(), QStringLiteral("aviso"));
    ctl_->baixando.reset();

    // 4. Installed, another emulator version.
    catalogo(true);
    s["versao"] = "fceumm:1/ra:2";
    sala(s);
    EXPECT_TRUE(p()->aviso_texto->text().startsWith(QStringLiteral("Seu emulador está numa versão diferente da do anfitrião")));
    EXPECT_FALSE(p()->aviso_botao->isVisible());

    // 5. Playing without a match record: a player's and a spectator's text. 6. With one.
    s["versao"] = online::versao("fceumm");
    s["estado"] = "jogando";
    sala(s);
    EXPECT_EQ(p()->aviso_texto->text(),
              QStringLiteral("A partida está rolando. O jogo vai abrir sozinho quando o anfitrião estiver pronto."));
    EXPECT_FALSE(p()->botao_pronto->isVisible());
    EXPECT_FALSE(p()->botao_convidar->isVisible());
    ctl_->partida = Json{{"id", 1}};
    emit ctl_->mudou(QStringLiteral("sala"));
    desenhado();
    EXPECT_EQ(p()->aviso_texto->text(), QStringLiteral("O jogo está aberto em outra janela. Boa partida!"));
    ctl_->partida.reset();
    Json espectadora = s;
    espectadora["lista_espectadores"] = Json::array({espectadora["lista_jogadores"][1]});
    espectadora["lista_jogadores"].erase(1);
    sala(espectadora);
    EXPECT_EQ(p()->aviso_texto->text(), QStringLiteral("A partida está rolando. Você está assistindo; o jogo abre sozinho."));

    // 7. Nothing to say: no strip. Ready goes out, then its cancel.
    s["estado"] = "aguardando";
    sala(s);
    EXPECT_FALSE(p()->aviso->isVisible());
    sincronizar();
    EXPECT_TRUE(recebidas("pronto").empty()) << "the refused clicks sent nothing";
    QTest::mouseClick(p()->botao_pronto, Qt::LeftButton);
    ASSERT_TRUE(esperar("pronto", 1));
    EXPECT_EQ(recebidas("pronto")[0], Json({{"t", "pronto"}, {"valor", true}}));
    s["lista_jogadores"][1]["pronto"] = true;
    sala(s);
    EXPECT_EQ(p()->botao_pronto->text(), QStringLiteral("Cancelar pronto"));
    EXPECT_TRUE(p()->botao_pronto->icon().isNull());
    EXPECT_TRUE(p()->botao_pronto->objectName().isEmpty());
    EXPECT_FALSE(p()->explicacao->isVisible());
    QTest::mouseClick(p()->botao_pronto, Qt::LeftButton);
    ASSERT_TRUE(esperar("pronto", 2));
    EXPECT_EQ(recebidas("pronto")[1], Json({{"t", "pronto"}, {"valor", false}}));

    // Away: shown once the own record has the key.
    s["lista_jogadores"][1]["afk"] = false;
    sala(s);
    EXPECT_TRUE(p()->botao_afk->isVisible());
    EXPECT_EQ(p()->botao_afk->text(), QStringLiteral("Ficar AFK"));
    QTest::mouseClick(p()->botao_afk, Qt::LeftButton);
    ASSERT_TRUE(esperar("afk", 1));
    EXPECT_EQ(recebidas("afk")[0], Json({{"t", "afk"}, {"valor", true}}));
    s["lista_jogadores"][1]["afk"] = true;
    s["lista_jogadores"][1]["estado"] = "afk";
    sala(s);
    EXPECT_EQ(p()->botao_afk->text(), QStringLiteral("Voltei (sair do AFK)"));

    // Neither owner nor administrator: the member menu has no removal.
    const auto jogadores = linhas(p()->linhas_jogadores);
    ASSERT_EQ(jogadores.size(), 2u);
    EXPECT_TRUE(estilos(jogadores[1]).contains(QStringLiteral("estadoAfk")));
    QTest::mouseClick(jogadores[0]->findChildren<ui::BotaoMais*>().front(), Qt::LeftButton);
    ASSERT_TRUE(p()->menu_aberto());
    EXPECT_EQ(itens(p()->menu_aberto()),
              (QStringList{QStringLiteral("Adicionar como amigo"), QStringLiteral("---"), QStringLiteral("Denunciar…")}));
    EXPECT_EQ(p()->menu_aberto()->accessibleName(), QStringLiteral("Ações para Ana"));
    item(p()->menu_aberto(), QStringLiteral("Adicionar como amigo"))->trigger();
    ASSERT_TRUE(esperar("amigo_adicionar", 1));
    EXPECT_EQ(recebidas("amigo_adicionar")[0], Json({{"t", "amigo_adicionar"}, {"apelido", "Ana"}}));
    p()->menu_aberto()->close();
}

// ---------------------------------------------------------------- code and invitations

TEST_F(SalaOnline, CopiarCodigoEConvidarAmigos) {
    catalogo(true);
    conectar(ANA);
    sala(sala_base());
    // The X server's clipboard selection (the window system under test is xcb).
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QApplication::clipboard()->setText(QStringLiteral("outra coisa"));
    avisos_.clear();
    QTest::mouseClick(p()->botao_copiar, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::clipboard()->text() == QStringLiteral("ABC123"); }, 3000));
    EXPECT_TRUE(QApplication::clipboard()->ownsClipboard());
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0], std::make_pair(QStringLiteral("ok"), QStringLiteral("Código copiado. Mande para o seu amigo!")));
    EXPECT_EQ(p()->botao_copiar->toolTip(), QStringLiteral("Copiar código"));
    EXPECT_EQ(p()->codigo->toolTip(), QStringLiteral("Passe este código para o seu amigo entrar na sala."));

    // No friend online: the note and the code copy; `amigos` goes out.
    const std::size_t antes = recebidas("amigos").size();
    QTest::mouseClick(p()->botao_convidar, Qt::LeftButton);
    ASSERT_TRUE(p()->menu_aberto());
    EXPECT_EQ(itens(p()->menu_aberto()), (QStringList{QStringLiteral("Nenhum amigo online agora"), QStringLiteral("---"),
                                                      QStringLiteral("Copiar código da sala")}));
    EXPECT_FALSE(item(p()->menu_aberto(), QStringLiteral("Nenhum amigo online agora"))->isEnabled());
    ASSERT_TRUE(esperar("amigos", antes + 1));
    QApplication::clipboard()->setText(QStringLiteral("outra coisa"));
    item(p()->menu_aberto(), QStringLiteral("Copiar código da sala"))->trigger();
    EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::clipboard()->text() == QStringLiteral("ABC123"); }, 3000));
    p()->menu_aberto()->close();

    // Friends: only those online and not pending, as plain text with "&" doubled.
    enviar_e_esperar({{"t", "amigos"},
                      {"lista", Json::array({{{"lic", 40}, {"apelido", "Zé & <b>Cia</b>"}, {"avatar", "coroa"}, {"status", "em_sala"}},
                                             {{"lic", 41}, {"apelido", "Off"}, {"status", "offline"}},
                                             {{"lic", 42}, {"apelido", "Ped"}, {"status", "online"}, {"pendente", "recebido"}}})}},
                     QStringLiteral("amigos"));
    QTest::mouseClick(p()->botao_convidar, Qt::LeftButton);
    ASSERT_TRUE(p()->menu_aberto());
    EXPECT_EQ(itens(p()->menu_aberto()), QStringList{QStringLiteral("👑  Zé && <b>Cia</b>")});
    ASSERT_TRUE(esperar("amigos", antes + 2));
    p()->menu_aberto()->actions().front()->trigger();
    ASSERT_TRUE(esperar("convidar", 1));
    EXPECT_EQ(recebidas("convidar")[0], Json({{"t", "convidar"}, {"lic", 40}}));
    p()->menu_aberto()->close();
}

// ---------------------------------------------------------------- the chat

TEST_F(SalaOnline, ChatDivisorCoresEscapeEEnvio) {
    catalogo(true);
    conectar(ANA);
    Json s = sala_base();
    s["chat"] = Json::array({{{"sala", 7}, {"id", 1}, {"de", 20}, {"apelido", BIA["apelido"]}, {"sis", "entrou"},
                              {"espectador", true}, {"ts", 13 * 3600 + 5 * 60}},
                             linha_chat(2, BIA, "<i>oi</i> & tchau", 13 * 3600 + 6 * 60),
                             linha_chat(3, ANA, "olá", 13 * 3600 + 7 * 60),
                             {{"sala", 7}, {"id", 4}, {"sis", "desconhecido"}, {"apelido", "X"}}});
    sala(s);

    // All read on opening: no divider. Order, colours, sizes and escaping.
    auto bs = blocos(p()->chat);
    ASSERT_EQ(textos(bs), (QStringList{QStringLiteral("13:05 · <i>Bia</i> & Cia entrou para assistir"),
                                       QStringLiteral("13:06 <i>Bia</i> & Cia <i>oi</i> & tchau"),
                                       QStringLiteral("13:07 Ana olá")}));
    const Trecho* evento = trecho(bs[0], QStringLiteral("entrou"));
    ASSERT_TRUE(evento);
    EXPECT_EQ(evento->cor, cor(ui::tokens::TEXTO_3));
    EXPECT_EQ(evento->px, 11);
    const Trecho* hora = trecho(bs[1], QStringLiteral("13:06"));
    const Trecho* autora = trecho(bs[1], QStringLiteral("Bia"));
    const Trecho* autor_proprio = trecho(bs[2], QStringLiteral("Ana"));
    ASSERT_TRUE(hora && autora && autor_proprio);
    EXPECT_EQ(hora->cor, cor(ui::tokens::TEXTO_3));
    EXPECT_EQ(autora->cor, cor(ui::tokens::INFO));
    EXPECT_TRUE(autora->negrito);
    EXPECT_EQ(autor_proprio->cor, cor(ui::tema::ACENTO));
    for (const Bloco& b : bs)
        for (const Trecho& t : b.trechos) EXPECT_FALSE(t.italico) << "markup from the service was not escaped";
    EXPECT_EQ(p()->marca(), ui::PainelSala::SEM_DIVISOR);

    // A line that arrives while the room is open adds no divider.
    chegar_chat(linha_chat(5, BIA, "tudo bem?"));
    bs = blocos(p()->chat);
    EXPECT_EQ(bs.size(), 4u);
    EXPECT_FALSE(textos(bs).contains(QStringLiteral("──── Novas mensagens ────")));

    // Topics that leave the chat alone render nothing.
    const int renders = p()->renderizacoes();
    enviar_e_esperar({{"t", "amigos"}, {"lista", Json::array()}}, QStringLiteral("amigos"));
    enviar_e_esperar({{"t", "afk"}, {"valor", false}}, QStringLiteral("afk"));
    EXPECT_EQ(p()->renderizacoes(), renders);

    // Away from the page, two lines come; re-entering takes the mark: divider before them.
    janela_->mostrar(QStringLiteral("inicio"));
    chegar_chat(linha_chat(6, BIA, "cadê você?"));
    chegar_chat(linha_chat(7, BIA, "bora"));
    janela_->mostrar(QStringLiteral("online"));
    ASSERT_EQ(tela_->pilha->currentWidget(), p());
    EXPECT_EQ(p()->marca(), 5);
    chegar_chat(linha_chat(8, ANA, "cheguei"));
    chegar_chat(linha_chat(9, BIA, "boa"));
    bs = blocos(p()->chat);
    const QStringList t = textos(bs);
    ASSERT_EQ(t.size(), 9);
    EXPECT_EQ(t.count(QStringLiteral("──── Novas mensagens ────")), 1);
    EXPECT_EQ(t[4], QStringLiteral("──── Novas mensagens ────"));
    EXPECT_TRUE(t[5].endsWith(QStringLiteral("cadê você?")));
    EXPECT_EQ(bs[4].trechos.front().cor, cor(ui::tokens::INFO));
    EXPECT_EQ(bs[4].trechos.front().px, 11);
    EXPECT_TRUE(bs[4].alinhamento.testFlag(Qt::AlignHCenter));

    // Screenshot: the owner's room with pills, settings and the chat's divider.
    QTest::qWait(100);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_sala_dono"));

    // Enter on an empty or blank field sends nothing; a line is trimmed and the field cleared.
    p()->campo_chat->setFocus();
    QTest::keyClick(p()->campo_chat, Qt::Key_Return);
    p()->campo_chat->setText(QStringLiteral("   "));
    QTest::keyClick(p()->campo_chat, Qt::Key_Return);
    sincronizar();
    EXPECT_TRUE(recebidas("chat").empty());
    EXPECT_EQ(p()->campo_chat->maxLength(), 200);
    EXPECT_EQ(p()->campo_chat->placeholderText(), QStringLiteral("Mensagem… (Enter envia)"));
    p()->campo_chat->setText(QStringLiteral("  bom jogo & <b>até</b>  "));
    QTest::keyClick(p()->campo_chat, Qt::Key_Return);
    ASSERT_TRUE(esperar("chat", 1));
    EXPECT_EQ(recebidas("chat")[0], Json({{"t", "chat"}, {"texto", "bom jogo & <b>até</b>"}}));
    EXPECT_TRUE(p()->campo_chat->text().isEmpty());

    // A failed send keeps the text.
    srv_.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ctl_->conectado(); }, 10000));
    avisos_.clear();
    p()->campo_chat->setText(QStringLiteral("oi"));
    p()->enviar_chat();
    EXPECT_EQ(p()->campo_chat->text(), QStringLiteral("oi"));
    EXPECT_FALSE(avisos_.empty()) << "the controller explains the failed send";
}

// Another player floods the room on screen with lines as long as a message may be: each
// line is kept and drawn cut to what a player can type, and the page keeps answering.
TEST_F(SalaOnline, EnxurradaDeLinhasLongasNaoTravaASala) {
    catalogo(true);
    conectar(ANA);
    sala(sala_base());
    ASSERT_EQ(tela_->pilha->currentWidget(), p());
    const std::uint64_t antes = ctl_->linhas_anexadas;
    teste::VigiaFluxo vigia;
    const std::string enchimento = "aé😀 ";
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"},
                               {"modelos", {{{"t", "chat"}, {"sala", 7}, {"id", "{i}"}, {"de", 20}, {"apelido", "Bia"},
                                             {"texto", "{grande}"}, {"ts", 0}}}},
                               {"quantas", 40},
                               {"por_segundo", 20},
                               {"base", 1},
                               {"grande", 65536},
                               {"enchimento", enchimento}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->linhas_anexadas >= antes + 40; }, 120000))
        << ctl_->linhas_anexadas - antes << " linhas";
    EXPECT_LT(vigia.pior_turno_ms(), teste::limite_de_turno_ms(2000.0));
    EXPECT_LT(vigia.crescimento_mib(), teste::limite_de_crescimento_mib(512.0));

    // Kept and drawn cut to 200 characters (code points, never inside one).
    std::string longo;
    while (longo.size() < 4 * 65536) longo += enchimento;
    const std::string cortado = texto::primeiros(longo, 200);
    const Json& chat = ctl_->sala->at("chat");
    ASSERT_EQ(chat.size(), 40u);
    for (const Json& l : chat) ASSERT_EQ(l.at("texto"), cortado);
    const auto bs = blocos(p()->chat);
    ASSERT_EQ(bs.size(), 40u);
    EXPECT_EQ(bs.back().texto, QStringLiteral("00:00 Bia ") + QString::fromStdString(cortado));
}

// 500 updates a second of the room on screen, for three seconds: the room is drawn a few
// times a second, never once per update, and the last update shows as the stream ends.
TEST_F(SalaOnline, FluxoDeQuinhentasSalasPorSegundoDesenhadoPoucasVezes) {
    catalogo(true);
    conectar(ANA);
    sala(sala_base());
    ASSERT_EQ(tela_->pilha->currentWidget(), p());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p()->montando(); }, 60000));
    Json modelo = sala_base();
    modelo["lista_jogadores"][1]["apelido"] = "Bia v{i}";
    auto nomes = [&] {
        QStringList r;
        if (p()->montando()) return r;
        for (auto* l : p()->findChildren<ui::RotuloElidido*>(QStringLiteral("nomeMembro")))
            if (l->isVisibleTo(p())) r << l->completo();
        return r;
    };

    const int desenhos_antes = p()->desenhos();
    const std::uint64_t salas_antes = ctl_->salas_recebidas;
    QElapsedTimer relogio;
    relogio.start();
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"},
                               {"modelos", Json::array({{{"t", "sala"}, {"sala", modelo}}})},
                               {"quantas", 1500},
                               {"por_segundo", 500}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !srv_->eventos("rajada_fim").empty(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return nomes().contains(QStringLiteral("Bia v1499")); }, 3000))
        << nomes().join(u'|').toStdString();
    const double segundos = static_cast<double>(relogio.elapsed()) / 1000.0;
    const int desenhos = p()->desenhos() - desenhos_antes;
    const auto tomadas = ctl_->salas_recebidas - salas_antes;
    // The rate's allowance over the time measured, plus what it lets through at once.
    const int permitidos = ui::PainelSala::DESENHOS_DE_FOLGA +
                           static_cast<int>(std::ceil(segundos * ui::PainelSala::DESENHOS_POR_SEGUNDO)) + 1;
    EXPECT_LE(desenhos, permitidos) << desenhos << " draws in " << segundos << " s for " << tomadas << " rooms taken";
    // A page that draws every update is told apart only where it took more updates than the
    // rate allows draws: on a machine so loaded that the queue merged the stream down to
    // fewer, drawing each is what the rate asks, and nothing here tells the two apart.
    if (tomadas <= static_cast<std::uint64_t>(permitidos)) {
        GTEST_SKIP() << "the page took only " << tomadas << " of the 1500 updates in " << segundos
                     << " s: the stream never outran the draw rate on this machine";
    }
}

// Lines that arrive while the room is open are appended: the view is the one a whole drawing
// gives, the oldest leave past 100 and the divider stays before the first new line.
TEST_F(SalaOnline, LinhasQueChegamSaoAcrescentadasComoNoDesenhoInteiro) {
    catalogo(true);
    conectar(ANA);
    Json s = sala_base();
    for (int i = 1; i <= 30; ++i) s["chat"].push_back(linha_chat(i, BIA, "antes " + std::to_string(i)));
    sala(s);
    // Away from the page, new lines come; back on it, the divider goes before them.
    janela_->mostrar(QStringLiteral("inicio"));
    chegar_chat(linha_chat(31, ANA, "minha"));
    chegar_chat(linha_chat(32, BIA, "nova 32"));
    janela_->mostrar(QStringLiteral("online"));
    ASSERT_EQ(p()->marca(), 30);

    // 150 more, others', own lines and events mixed, as fast as the service sends them.
    const std::uint64_t antes = ctl_->linhas_anexadas;
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"},
                               {"modelos",
                                {Json{{"t", "chat"}, {"sala", 7}, {"id", "{i}"}, {"de", 20}, {"apelido", BIA["apelido"]},
                                      {"texto", "bia {i}"}, {"ts", 0}},
                                 Json{{"t", "chat"}, {"sala", 7}, {"id", "{i}"}, {"de", 10}, {"apelido", "Ana"},
                                      {"texto", "ana {i}"}, {"ts", 0}},
                                 Json{{"t", "evento"}, {"sala", 7}, {"id", "{i}"}, {"de", 20}, {"apelido", "Bia"},
                                      {"sis", "pronto"}, {"ts", 0}}}},
                               {"quantas", 150},
                               {"base", 33}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->linhas_anexadas >= antes + 150; }, 60000));
    QTest::qWait(50);

    // What a whole drawing of the last 100 lines shows.
    QStringList esperado;
    bool divisor = false;
    for (int id = 83; id <= 182; ++id) {
        const int tipo = (id - 33) % 3;
        if (tipo == 0 && !divisor) {
            esperado << QStringLiteral("──── Novas mensagens ────");
            divisor = true;
        }
        esperado << (tipo == 0   ? QStringLiteral("00:00 <i>Bia</i> & Cia bia %1").arg(id)
                     : tipo == 1 ? QStringLiteral("00:00 Ana ana %1").arg(id)
                                 : QStringLiteral("00:00 · Bia está pronto"));
    }
    const auto bs = blocos(p()->chat);
    ASSERT_EQ(textos(bs), esperado);
    for (const Bloco& b : bs)
        EXPECT_EQ(b.alinhamento.testFlag(Qt::AlignHCenter), b.texto == QStringLiteral("──── Novas mensagens ────"))
            << b.texto.toStdString();
    EXPECT_EQ(p()->chat->document()->blockCount(), 101);
}

TEST_F(SalaOnline, ChatCortaEmCemLinhasENotaDeChatVazio) {
    catalogo(true);
    conectar(ANA);
    // Only events: the empty-chat note shows after them.
    Json s = sala_base({{"id", 8}});
    s["jogo"]["nome"] = "<i>Jogo</i> & Cia";
    s["chat"] = Json::array({{{"sala", 8}, {"id", 1}, {"de", 20}, {"apelido", ""}, {"sis", "entrou"}, {"ts", 0}},
                             {{"sala", 8}, {"id", 2}, {"de", 20}, {"apelido", "Bia"}, {"sis", "pronto"}, {"ts", 60}}});
    sala(s);
    auto bs = blocos(p()->chat);
    ASSERT_EQ(textos(bs), (QStringList{QStringLiteral("00:00 · ? entrou na sala"), QStringLiteral("00:01 · Bia está pronto"),
                                       QStringLiteral("Ninguém falou nada ainda. Diga oi! 👋")}));
    EXPECT_EQ(bs[2].trechos.front().cor, cor(ui::tokens::TEXTO_3));
    // The game's name is plain text.
    EXPECT_EQ(p()->titulo->text(), QStringLiteral("<i>Jogo</i> & Cia"));
    EXPECT_EQ(p()->titulo->textFormat(), Qt::PlainText);

    // 150 lines: the last 100, oldest first; no empty-chat note.
    Json cheia = sala_base({{"id", 9}});
    for (int i = 1; i <= 150; ++i) {
        Json l = linha_chat(i, i % 2 ? BIA : ANA, "linha " + std::to_string(i));
        l["sala"] = 9;
        cheia["chat"].push_back(l);
    }
    sala(cheia);
    bs = blocos(p()->chat);
    ASSERT_EQ(bs.size(), 100u);
    EXPECT_TRUE(bs.front().texto.endsWith(QStringLiteral(" linha 51")));
    EXPECT_TRUE(bs.back().texto.endsWith(QStringLiteral(" linha 150")));
    EXPECT_FALSE(textos(bs).contains(QStringLiteral("Ninguém falou nada ainda. Diga oi! 👋")));
}

}  // namespace
