/*
 * Builds the online page, its lock panel and its first-access panel, and decides which panel is on
 * screen. The controller's mudou signal enters at TelaOnline::ao_mudar, which refreshes the badge
 * and the rooms tab, lets mostrar() choose the panel, and then passes the topic on to the panels
 * that exist. The controller's state and the chosen tab in aba_ are the whole input of that
 * choice, so a tab picked early is still honoured once the player is let in. Until montado_ is
 * true the page can show only the lock panel, which is why both entry and showing build the others
 * first.
 */
#include "ui_qt/tela_online_pagina.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_ajustes.hpp"
#include "ui_qt/tela_online_amigos.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_paineis.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

// Every text this file shows from a record is the room service's.
QString q(const std::string& s) { return de_fora(s); }


// A style sheet rule that selects by object name is matched when the widget is polished. After a
// change of name the widget keeps its old look until it is unpolished and polished again.
void repolir(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

QPixmap pixmap_icone(const QString& nome, const QString& cor, int tam) { return icones::pixmap(nome, cor, tam); }

// What the lock panel shows for a controller state.
struct ConteudoBloqueio {
    QString icone;
    QString cor;
    QString titulo;
    QString texto;
    QString rotulo_primario;
    std::function<void()> primaria;
};

// The transport's account of a failure ("<kind>: <text>") as a sentence for the player: the
// kind dropped, the first letter in capitals, a full stop added when it ends without one.
QString causa_da_falha(const std::string& detalhe) {
    QString t = QString::fromStdString(detalhe).trimmed();
    // At most one kind is dropped, and only at the start: "ErroWS: timed out" ends as "Timed out."
    // while a text without a known kind is kept whole.
    for (const char* tipo : {"ErroRedeWS: ", "ErroTLSWS: ", "ErroWS: ", "Erro: "})
        if (t.startsWith(QLatin1String(tipo))) {
            t.remove(0, static_cast<qsizetype>(std::strlen(tipo)));
            break;
        }
    // It may hold what the service answered (a refused handshake's status line).
    t = q(t.toStdString()).trimmed();
    // Besides giving an empty account a sentence of its own, this return is what makes the access
    // to t[0] below valid.
    if (t.isEmpty()) return tx("online.conexao_caiu");
    t[0] = t[0].toUpper();
    if (!t.endsWith(QLatin1Char('.')) && !t.endsWith(QLatin1Char('!')) && !t.endsWith(QLatin1Char('?')) &&
        !t.endsWith(QStringLiteral("…")))
        t += QLatin1Char('.');
    return t;
}

// The order of the tests matters. CONECTANDO appears in the first two: with a past failure, or
// between attempts, it is shown as an unreachable service, and only otherwise as plain connecting.
// An entry with an empty action gets no button, because reconstruir() shows the button by testing
// the action.
ConteudoBloqueio conteudo_bloqueio(ControleOnline* c) {
    const std::string& e = c->estado;
    // The refusal's message is taken only when the refusal is an object holding a text under that
    // key. Any other shape gives an empty string, which the last case replaces with the advice to
    // check the connection.
    const std::string mensagem = c->recusa.is_object() && c->recusa.contains("message") && c->recusa["message"].is_string()
                                     ? c->recusa["message"].get<std::string>()
                                     : std::string{};
    // Captures the controller's pointer and not this content, which is gone by the time the button
    // is pressed.
    auto de_novo = [c] { c->tentar_de_novo(); };
    // Once an attempt failed or the connection was lost, the page says so while the transport
    // keeps trying by itself; "Tentar de novo" skips the wait for its next attempt.
    if (e == ControleOnline::CONECTANDO && (!c->falha_rede.empty() || c->entre_tentativas))
        return {QStringLiteral("aviso"), tokens::AVISO, tx("online.sem_servidor_titulo"),
                tx("online.sem_servidor_tentarei",
                   {{"causa", causa_da_falha(c->falha_rede_na_lingua.empty() ? c->falha_rede : c->falha_rede_na_lingua)
                                  .toStdString()}}),
                tx("online.tentar_de_novo"), de_novo};
    // Reached by CONECTANDO only when no failure is recorded and no wait between attempts is
    // running. There is nothing to retry yet, so no action is given.
    if (e == ControleOnline::PEDINDO_PASSE || e == ControleOnline::CONECTANDO)
        return {QStringLiteral("online"), tokens::TEXTO_3, tx("online.conectando_titulo"),
                tx("online.conectando_texto"), {}, {}};
    // No action here, so the panel offers no way to retry; the service's message is placed in the
    // text as the reason.
    if (e == ControleOnline::BANIDO)
        return {QStringLiteral("erro"), tokens::ERRO_TEXTO, tx("online.suspenso_titulo"),
                tx("online.suspenso_texto", {{"motivo", q(mensagem).toStdString()}}), {}, {}};
    // The same retry as after a failure, under a label that says the session will be used on this
    // computer.
    if (e == ControleOnline::OUTRO_LUGAR)
        return {QStringLiteral("monitor"), tokens::TEXTO_3, tx("online.outro_lugar_titulo"),
                tx("online.outro_lugar_texto"), tx("online.usar_neste_computador"), de_novo};
    // Without a token nothing was tried, and trying again cannot help: say how to switch it on.
    if (e == ControleOnline::FALHOU && c->recusa.is_object() &&
        c->recusa.value("reason", ControleOnline::Json()) == ControleOnline::Json(online_controle::NAO_CONFIGURADO))
        return {QStringLiteral("config"), tokens::TEXTO_3, tx("online.nao_configurado_titulo"),
                tx("online.nao_configurado_texto"), {}, {}};
    // falhou, parado, and anything unexpected.
    const QString motivo = mensagem.empty() ? tx("online.confira_internet") : q(mensagem);
    // Also the fallback for a state not named above, so the panel always has a title, a text and a
    // way to try again.
    return {QStringLiteral("aviso"), tokens::AVISO, tx("online.sem_servidor_titulo"),
            tx("online.sem_servidor_motivo", {{"motivo", motivo.toStdString()}}), tx("online.tentar_de_novo"), de_novo};
}

// A missing record, or one that is not an object, is read as an empty object, so callers get a
// profile in every case and need no null test of their own.
protocolo_online::Perfil perfil_de(const ControleOnline* c) {
    return protocolo_online::ler_perfil(c->eu && c->eu->is_object() ? *c->eu : ControleOnline::Json::object());
}

}  // namespace

// ---------------------------------------------------------------- PainelBloqueio

PainelBloqueio::PainelBloqueio(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelBloqueio"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->addSpacing(20);
    auto* cartao = new Cartao;
    cartao->setFixedWidth(560);
    cartao->col->setContentsMargins(28, 24, 28, 24);
    cartao->col->setSpacing(12);
    icone = new QLabel;
    icone->setFixedSize(32, 32);
    cartao->col->addWidget(icone);
    titulo = titulo_secao({});
    titulo->setWordWrap(true);
    // The title and the text below are set as plain text because the text can carry words from the
    // service: a QLabel left to guess would render anything resembling HTML as markup.
    titulo->setTextFormat(Qt::PlainText);
    cartao->col->addWidget(titulo);
    texto = apoio({});
    texto->setWordWrap(true);
    texto->setTextFormat(Qt::PlainText);
    cartao->col->addWidget(texto);
    ocupado = barra_progresso();
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    ocupado->setRange(0, 0);
    cartao->col->addWidget(ocupado);
    botao_primario = botao({}, opcoes_de_botao(
                                       [this] {
                                           // Calls a copy of the action. Trying again can change
                                           // the controller's state, and that change can come back
                                           // through ao_mudar() to reconstruir(), which assigns
                                           // acao_primaria_; without the copy the function would
                                           // be replaced while it is still running.
                                           if (auto a = acao_primaria_) a();
                                       },
                                       true));
    botao_secundario = botao({}, opcoes_de_botao([this] {
                                     if (auto a = acao_secundaria_) a();
                                 }));
    auto* botoes = new QHBoxLayout;
    botoes->setSpacing(8);
    botoes->addWidget(botao_primario);
    botoes->addWidget(botao_secundario);
    botoes->addStretch(1);
    cartao->col->addLayout(botoes);
    v->addWidget(cartao, 0, Qt::AlignHCenter);
    v->addStretch(1);
    // Must stay last: it writes to the icon, both texts, the bar and both buttons, so all of them
    // have to exist.
    reconstruir();
}

void PainelBloqueio::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("estado") || topico == QLatin1String("mostrar")) reconstruir();
}

void PainelBloqueio::reconstruir() {
    const ConteudoBloqueio c = conteudo_bloqueio(controle_);
    icone->setPixmap(pixmap_icone(c.icone, c.cor, 32));
    titulo->setText(c.titulo);
    texto->setText(c.texto);
    // Busy only while something is under way: hidden between the transport's attempts, so a
    // page left open on a service that cannot be reached costs nothing between them.
    const std::string& e = controle_->estado;
    ocupado->setVisible(e == ControleOnline::PEDINDO_PASSE ||
                        (e == ControleOnline::CONECTANDO && !controle_->entre_tentativas));
    // The action decides the button: when it is empty the button hides and its label is left
    // alone, since nobody sees it. The label is set again the next time an action exists.
    acao_primaria_ = c.primaria;
    acao_secundaria_ = nullptr;
    botao_primario->setVisible(static_cast<bool>(acao_primaria_));
    if (acao_primaria_) definir_texto(botao_primario, sem_atalho(c.rotulo_primario));
    botao_secundario->setVisible(false);
    // A centred card takes its size hint, which does not follow the wrapped text's height:
    // give it the height its texts need at its fixed width, so no line is cut.
    if (QWidget* cartao = texto->parentWidget(); cartao && cartao->layout())
        cartao->setMinimumHeight(cartao->layout()->totalHeightForWidth(cartao->width()));
}

// ---------------------------------------------------------------- PainelPrimeiroAcesso

PainelPrimeiroAcesso::PainelPrimeiroAcesso(ControleOnline* controle, QWidget* parent, bool avatares_depois)
    : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelPrimeiroAcesso"));
    // The form is taller than a small window: the card scrolls instead of being squeezed.
    auto* fora = new QVBoxLayout(this);
    fora->setContentsMargins(0, 0, 0, 0);
    auto* conteudo = new QWidget;
    fora->addWidget(rolagem(conteudo));
    auto* v = new QVBoxLayout(conteudo);
    v->setContentsMargins(0, 0, 0, 0);
    v->addSpacing(10);
    auto* cartao = new Cartao;
    // The card takes the row's width up to this limit, and only what is left goes to the two
    // stretches beside it, which centres it. In a row 1000 px wide about 190 px stay free on each
    // side; in one of 500 px the card fills the row.
    cartao->setMaximumWidth(620);
    cartao->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    cartao->col->setContentsMargins(28, 24, 28, 24);
    cartao->col->setSpacing(12);
    cartao->col->addWidget(ui::titulo(tx("online.bem_vindo")));
    cartao->col->addWidget(apoio(tx("online.antes_primeira_partida")));
    form = new FormPerfil(controle, tx("online.comecar_a_jogar"), nullptr, avatares_depois);
    cartao->col->addWidget(form);
    auto* centro = new QHBoxLayout;
    centro->addStretch(0);
    centro->addWidget(cartao, 1);
    centro->addStretch(0);
    v->addLayout(centro);
    v->addStretch(1);
}

// "mostrar" comes from the page when this panel is chosen and "eu" from the controller when the
// player's own record changes, so the form follows the record in both cases.
void PainelPrimeiroAcesso::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("mostrar") || topico == QLatin1String("eu")) form->carregar();
}

// ---------------------------------------------------------------- TelaOnline

TelaOnline::TelaOnline(ControleOnline* controle, QWidget* parent) : Pagina({}, {}, parent), controle_(controle) {
    setObjectName(QStringLiteral("telaOnline"));

    // Header: title with the BETA pill and the subtitle, the badge, the join-by-code button.
    cabecalho->setSpacing(12);
    auto* linha_titulo = new QHBoxLayout;
    linha_titulo->setSpacing(10);
    titulo = ui::titulo(tx("online.jogar_online"));
    linha_titulo->addWidget(titulo);
    linha_titulo->addWidget(_pilula(QStringLiteral("BETA"), QStringLiteral("seloBeta")), 0, Qt::AlignVCenter);
    linha_titulo->addStretch(1);
    textos->addLayout(linha_titulo);
    textos->addWidget(subtitulo(tx("online.subtitulo")));
    cabecalho->addLayout(textos, 1);
    selo = new QLabel;
    selo->setObjectName(QStringLiteral("selo"));
    selo->setTextFormat(Qt::PlainText);
    cabecalho->addWidget(selo, 0, Qt::AlignTop);
    botao_codigo = botao(tx("online.entrar_com_codigo"),
                         opcoes_de_botao([this] { (new DialogoCodigo(window(), controle_))->abrir(); }));
    cabecalho->addWidget(botao_codigo, 0, Qt::AlignTop);
    raiz->addLayout(cabecalho);

    // The header's last line is its subtitle, which a short page hides.
    linha_subtitulo_ = textos->itemAt(textos->count() - 1)->widget();
    // The margins and the gap have to be read here, before the first resize can let
    // ajustar_altura() narrow them; read later, the narrow values could be taken for the normal
    // ones.
    topo_ = raiz->contentsMargins().top();
    base_ = raiz->contentsMargins().bottom();
    espaco_ = raiz->spacing();

    // The tabs.
    linha_abas = new QWidget;
    auto* h = new QHBoxLayout(linha_abas);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    grupo_abas_ = new QButtonGroup(this);
    // Exclusive, so checking one tab unchecks the one before it, whether by a click or by
    // setChecked().
    grupo_abas_->setExclusive(true);
    icones::OpcoesIcone tam16;
    tam16.tam = 16;
    for (const AbaOnline& a : ABAS) {
        const QString chave = QString::fromLatin1(a.chave);
        // The leading space keeps the label off the icon. atualizar_aba_salas() rewrites the rooms
        // label and has to add the same space.
        auto* b = new QPushButton(QStringLiteral(" ") + tx(a.rotulo));
        b->setObjectName(QStringLiteral("aba"));
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setIcon(icones::icone(QString::fromLatin1(a.icone), QString::fromLatin1(tokens::TEXTO_2), tam16));
        b->setIconSize(QSize(16, 16));
        b->setProperty("aba", chave);
        grupo_abas_->addButton(b);
        // Uses clicked, which setChecked() does not emit. Code that checks a tab by itself, as
        // mostrar_aba() does, must also call ir().
        connect(b, &QPushButton::clicked, this, [this, chave] { ir(chave); });
        abas[chave] = b;
        h->addWidget(b);
    }
    h->addStretch(1);
    raiz->addWidget(linha_abas);
    raiz->addSpacing(4);

    // The lock panel, first in the stack, is small and shown whenever the player is not online;
    // the other panels come with the first entry (`montar_paineis`).
    pilha = new QStackedWidget;
    painel_bloqueio = new PainelBloqueio(controle_);
    pilha->addWidget(painel_bloqueio);
    raiz->addWidget(pilha, 1);

    // Matches the initial value of aba_. It emits no click, so nothing is requested from the
    // service while the page is being built.
    abas[QStringLiteral("salas")]->setChecked(true);
    connect(controle_, &ControleOnline::mudou, this, &TelaOnline::ao_mudar);
    atualizar_selo();
    atualizar_aba_salas();
    // The panel is chosen when the page is first shown; until then the tabs follow the state.
    linha_abas->setVisible(liberado());
}

// The one condition for using the page: it shows the tabs and the join-by-code button, and lets
// ir() send requests. A connected player without a nickname does not pass it.
bool TelaOnline::liberado() const { return controle_->conectado() && !controle_->precisa_apelido; }

// The panel pointers themselves record the progress: each call makes the first one that is still
// null. The seventh call makes the settings panel, sets montado_ and returns false; later calls
// return false at once. A new panel needs its place in this chain, and the test that sets montado_
// must stay on the last one.
bool TelaOnline::montar_proximo_painel() {
    if (montado_) return false;
    // In the stack's order, one panel per call.
    if (!painel_primeiro_acesso) {
        pilha->addWidget(painel_primeiro_acesso = new PainelPrimeiroAcesso(controle_, nullptr, true));
        // Started as soon as the first panel exists, so its avatar buttons are made between the
        // turns that make the other panels.
        montar_avatares_aos_poucos();
    } else if (!painel_salas) pilha->addWidget(painel_salas = new PainelSalas(controle_));
    else if (!painel_sala) pilha->addWidget(painel_sala = new PainelSala(controle_));
    else if (!painel_amigos) pilha->addWidget(painel_amigos = new PainelAmigos(controle_));
    else if (!painel_ranking) pilha->addWidget(painel_ranking = new PainelRanking(controle_));
    else if (!painel_perfil) pilha->addWidget(painel_perfil = new PainelPerfil(controle_));
    else if (!painel_ajustes) pilha->addWidget(painel_ajustes = new PainelAjustes(controle_));
    montado_ = painel_ajustes != nullptr;
    return !montado_;
}

void TelaOnline::montar_avatares_aos_poucos() {
    // A few buttons per turn, each turn on a timer so that a timer that fell due meanwhile runs
    // between them.
    QTimer::singleShot(1, Qt::PreciseTimer, this, [this] {
        // Arms the next timer only while the form reports that buttons remain, which ends the
        // chain. The timer has the page as its context, so it does not fire after the page is
        // destroyed.
        if (painel_primeiro_acesso->form->montar_alguns_avatares(AVATARES_POR_TURNO)) montar_avatares_aos_poucos();
    });
}

void TelaOnline::montar_paineis() {
    // The work is done in the condition. Panels already made at start-up are skipped, so this
    // finishes whatever is left.
    while (montar_proximo_painel()) {
    }
    // Runs even when the panels were already there, because the timers may not have reached the
    // last avatar yet.
    painel_primeiro_acesso->form->montar_avatares();
}

void TelaOnline::showEvent(QShowEvent* e) {
    // Making the panels does not choose one: adding widgets to the stack leaves the current one in
    // place, and the lock panel stays until mostrar() runs.
    montar_paineis();
    Pagina::showEvent(e);
}

void TelaOnline::resizeEvent(QResizeEvent* e) {
    Pagina::resizeEvent(e);
    ajustar_altura();
}

void TelaOnline::ajustar_altura() {
    const bool compacta = height() < ALTURA_COMPACTA;
    // Acts only when the limit is crossed, so dragging the window's edge does not lay the page out
    // again at each step. A height of 679 is compact and 680 is not. compacta_ starts false, so a
    // page that is tall from the start keeps the margins it was built with.
    if (compacta == compacta_) return;
    compacta_ = compacta;
    if (linha_subtitulo_) linha_subtitulo_->setVisible(!compacta);
    const QMargins m = raiz->contentsMargins();
    // Only the top and bottom change; the side margins are read back from the layout and set again
    // as they are.
    raiz->setContentsMargins(m.left(), compacta ? 12 : topo_, m.right(), compacta ? 12 : base_);
    raiz->setSpacing(compacta ? 8 : espaco_);
}

// The panels come first because mostrar() can choose only the lock panel while montado_ is false.
// The controller is started before its connection is tested, and mostrar() comes last so that it
// sees the state after both.
void TelaOnline::ao_entrar() {
    montar_paineis();
    controle_->iniciar();
    // When the connection is not up yet nothing is asked here; the later change of state reaches
    // the page through ao_mudar().
    if (controle_->conectado()) controle_->enviar("listar_salas");
    mostrar();
}

bool TelaOnline::mostrando_sala() const {
    return montado_ && pilha->currentWidget() == painel_sala && isVisible();
}

void TelaOnline::mostrar_aba(const QString& aba) {
    auto it = abas.find(aba);
    // An unknown key leaves before anything is built, checked or stored.
    if (it == abas.end()) return;
    montar_paineis();
    it->second->setChecked(true);
    ir(aba);
}

// Records the tab even when the player may not use it yet; mostrar() then shows the lock or
// first-access panel, and the recorded tab appears once the state allows it. The ranking and the
// friends are requested again at each visit to their tabs.
void TelaOnline::ir(const QString& aba) {
    aba_ = aba;
    if (liberado()) {
        if (aba == QLatin1String("ranking")) {
            // Two requests, because the ranking panel shows both the table and the player's own
            // latest matches.
            controle_->enviar("ranking");
            controle_->enviar("historico");
        } else if (aba == QLatin1String("amigos")) {
            controle_->enviar("amigos");
        }
    }
    mostrar();
}

void TelaOnline::mostrar() {
    linha_abas->setVisible(liberado());
    // With only the lock panel made, a connected page leaves the stack as it is, since no other
    // panel can be chosen yet.
    if (!montado_) {
        // Only the lock panel yet: the first entry chooses the panel.
        if (!controle_->conectado()) {
            pilha->setCurrentWidget(painel_bloqueio);
            painel_bloqueio->ao_mudar(QStringLiteral("mostrar"));
        }
        controle_->marcar_lido();
        return;
    }
    // Chosen by precedence: no connection, then no nickname, then the tab. The rooms tab stands
    // for two panels, the room itself while the controller holds one and the list otherwise. A key
    // that matches no test falls to the settings panel.
    PainelOnline* p = nullptr;
    if (!controle_->conectado()) p = painel_bloqueio;
    else if (controle_->precisa_apelido) p = painel_primeiro_acesso;
    else if (aba_ == QLatin1String("salas")) p = controle_->sala ? painel_sala : static_cast<PainelOnline*>(painel_salas);
    else if (aba_ == QLatin1String("amigos")) p = painel_amigos;
    else if (aba_ == QLatin1String("ranking")) p = painel_ranking;
    else if (aba_ == QLatin1String("perfil")) p = painel_perfil;
    else p = painel_ajustes;
    // The panel must be current before it gets "mostrar": the ranking panel, for one, puts off its
    // rebuild while it is not visible.
    pilha->setCurrentWidget(p);
    p->ao_mudar(QStringLiteral("mostrar"));
    // A topic sent in answer to this call leads back here only if it is "estado", "eu" or "sala";
    // ao_mudar() does not call mostrar() for "nao_lidas", so a new count just rewrites the tab's
    // label.
    controle_->marcar_lido();
}

void TelaOnline::ao_mudar(const QString& topico) {
    const bool estado_ou_eu = topico == QLatin1String("estado") || topico == QLatin1String("eu");
    const bool sala = topico == QLatin1String("sala");
    if (estado_ou_eu || sala || topico == QLatin1String("ping") || topico == QLatin1String("afk")) atualizar_selo();
    // "sala" is here because entering or leaving a room swaps the two panels of the rooms tab. The
    // choice is made before the topic is passed on, so the panel coming into view is already
    // current when it gets it.
    if (estado_ou_eu || sala) mostrar();
    if (sala || topico == QLatin1String("nao_lidas")) atualizar_aba_salas();
    // Panels not made yet read the controller when they are.
    for (PainelOnline* p : {static_cast<PainelOnline*>(painel_bloqueio), static_cast<PainelOnline*>(painel_salas), painel_sala, painel_amigos,
                            painel_ranking, painel_perfil, static_cast<PainelOnline*>(painel_primeiro_acesso),
                            painel_ajustes})
        if (p) p->ao_mudar(topico);
}

void TelaOnline::atualizar_aba_salas() {
    // Three labels: none waiting gives the plain one, 1 the singular and 2 or more the plural, the
    // last two with the number in them.
    const int n = controle_->nao_lidas;
    const QString t = n > 0 ? tx(n > 1 ? "online.aba_salas_novas" : "online.aba_salas_nova", {{"n", i18n::numero(n)}})
                            : tx("online.aba_salas");
    abas[QStringLiteral("salas")]->setText(QStringLiteral(" ") + t);
}

void TelaOnline::atualizar_selo() {
    // This local does not hide the namespace of the same name: before "::" only namespaces and
    // types are looked up, so texto::primeiros still resolves below.
    QString texto;
    QString estilo;
    const std::string& e = controle_->estado;
    if (e == ControleOnline::CONECTADO) {
        const protocolo_online::Perfil perfil = perfil_de(controle_);
        // The badge sits beside the page's title: a long nickname is cut, never the header.
        QString apelido = perfil.apelido.size() > texto::primeiros(perfil.apelido, 24).size()
                              ? q(texto::primeiros(perfil.apelido, 24)) + QStringLiteral("…")
                              : q(perfil.apelido);
        // A player can be connected without a nickname, while the first-access form is showing, so
        // the badge needs a text for that.
        if (apelido.isEmpty()) apelido = tx("online.sem_apelido");
        const std::string chave_avatar = controle_->eu ? perfil.avatar : std::string{};
        QString extras;
        // Each mark brings its own separator, so the translated text needs none and an absent mark
        // leaves no gap. With both, the extras read "  ·  ADM  ·  AFK".
        if (controle_->sou_adm()) extras += QStringLiteral("  ·  ADM");
        if (controle_->afk) extras += QStringLiteral("  ·  AFK");
        const auto [ping, estilo_ping] = _ping_texto(controle_->ping);
        texto = tx("online.selo_online", {{"avatar", avatar(chave_avatar).toStdString()},
                                          {"apelido", apelido.toStdString()},
                                          {"extras", extras.toStdString()},
                                          {"ping", ping.toStdString()}});
        // While there is no ping value the badge keeps the good style, since being connected is
        // all that is known; after that the style follows the measurement.
        estilo = controle_->ping ? estilo_ping : QStringLiteral("seloOk");
    } else if (e == ControleOnline::PEDINDO_PASSE || e == ControleOnline::CONECTANDO) {
        texto = tx("online.selo_conectando");
        estilo = QStringLiteral("seloAviso");
    } else {
        // Covers the states in which nothing is being attempted, such as suspended, open elsewhere
        // or failed; the lock panel tells them apart.
        texto = tx("online.selo_offline");
        estilo = QStringLiteral("selo");
    }
    selo->setText(texto);
    // The style is the object name, and polishing again is needed only when it changes. A new ping
    // that falls in the same style changes just the text.
    if (selo->objectName() != estilo) {
        selo->setObjectName(estilo);
        repolir(selo);
    }
    // Done here because "estado" and "eu", the topics behind liberado(), both refresh the badge.
    botao_codigo->setVisible(liberado());
}

}  // namespace tavix::ui
