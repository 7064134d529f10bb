/*
 * Draws the room the player is in, from the record the online controller holds, and turns clicks
 * into requests sent through that controller. Topics reach ao_mudar(), which asks for a draw;
 * draws are rationed, so a burst of room updates ends in one that shows the newest room. A draw
 * has two halves: reconstruir() fills the members, buttons and notice, and waits while the panel
 * is hidden, while renderizar_chat() appends or redraws the chat. The chat relies on blocos_
 * mirroring the document block by block, and on marca_, the last read id, to place the new
 * messages divider. The read mark has to be taken before the chat is rendered, because it is part
 * of what decides whether anything changed.
 */
#include "ui_qt/tela_online_sala.hpp"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "tavix_core/online.hpp"
#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tema.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace tavix::ui {

// The panel shows no more than the controller keeps.
static_assert(PainelSala::MEMBROS_MAXIMOS <= protocolo_online::MAX_MEMBROS);

namespace po = protocolo_online;
using Json = nlohmann::ordered_json;

namespace {

// Every text this file shows from a record is the room service's.
QString q(const std::string& s) { return de_fora(s); }

// Style sheet rules that select by object name are not applied again when the name changes.
// Unpolishing and polishing makes the style look the widget up anew; without it the old look
// stays.
void repolir(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

// The object name doubles as the style here. An equal name returns early, because polishing again
// costs a style lookup for nothing.
void definir_estilo(QWidget* w, const QString& estilo) {
    if (w->objectName() == estilo) return;
    w->setObjectName(estilo);
    repolir(w);
}

// The id as JSON text, whatever its type, so the number 7 and the string "7" stay different keys.
// A room without an id gives the same key as one whose id is null. Bytes that are not valid UTF-8
// are replaced, as dump() would otherwise throw.
std::string chave_id(const Json& sala) {
    const auto it = sala.find("id");
    return it == sala.end() ? std::string("null") : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The room's lines, as the service sent them (an array, maybe empty).
const Json& linhas_da_sala(const Json& sala) {
    // Static because a reference is returned: the empty array has to outlive the call.
    static const Json vazio = Json::array();
    const auto it = sala.find("chat");
    return it != sala.end() && it->is_array() ? *it : vazio;
}

// Only an object with a string "texto" counts as a message. Events such as someone entering do
// not, so they never bring up the divider nor replace the note of an empty chat.
bool e_linha_de_chat(const Json& l) {
    const auto it = l.is_object() ? l.find("texto") : l.end();
    return l.is_object() && it != l.end() && it->is_string();
}

// Only JSON integers count; a float, a string or a missing id gives nothing. An unsigned value too
// large for the signed type is held at the maximum: 9223372036854775808 becomes
// 9223372036854775807 instead of turning negative and falling below the read mark.
std::optional<std::int64_t> id_inteiro(const Json& l) {
    if (!l.is_object()) return std::nullopt;
    const auto it = l.find("id");
    if (it == l.end()) return std::nullopt;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return INT64_MAX;
        return it->get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> de(const Json& l) { return po::ler_linha(l).de; }

// A chat line of someone else whose integer id lies above the mark.
bool nova_de_outro(const Json& l, std::int64_t marca, std::int64_t meu_lic) {
    if (!e_linha_de_chat(l)) return false;
    const auto id = id_inteiro(l);
    // A line without a sender leaves de() empty, and an empty optional differs from any number, so
    // such a line counts as someone else's.
    return id && *id > marca && de(l) != meu_lic;
}

// A missing, infinite or non-number time becomes 0, the epoch, and so does one beyond 1e15 seconds
// either way, which keeps the cast to qint64 in range. Fractions go down: 59.9 gives second 59.
QString hora(const std::optional<double>& ts) {
    double s = ts.value_or(0);
    if (!std::isfinite(s) || s < -1e15 || s > 1e15) s = 0;
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(s))).toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString cor(const char* token) { return QString::fromLatin1(token); }

}  // namespace

// Makes the widgets once; reconstruir() later only fills, shows or hides them, apart from the
// member rows, which are made anew. The clock starts here because repor_fichas() measures the time
// between draws with it.
PainelSala::PainelSala(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelSala"));
    relogio_.start();
    adiado_ = new QTimer(this);
    adiado_->setSingleShot(true);
    // The delayed draw pays its token when it runs, not when it is asked for. A timer may fire a
    // little early, with slightly less than one token saved up, so the balance stops at zero.
    // Nothing may be thrown from here into Qt's event loop.
    connect(adiado_, &QTimer::timeout, this, [this] {
        try {
            repor_fichas();
            fichas_ = std::max(0.0, fichas_ - 1.0);
            desenhar_agora();
        } catch (...) {
        }
    });
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    // Top row: title column, code column, leave button.
    auto* topo = new QHBoxLayout;
    topo->setSpacing(18);
    auto* col_titulo = new QVBoxLayout;
    col_titulo->setSpacing(2);
    titulo = new RotuloElidido(QStringLiteral("tituloTela"));
    titulo->setFont(fontes::fonte("pagina"));
    col_titulo->addWidget(titulo);
    apoio_titulo = apoio({});
    col_titulo->addWidget(apoio_titulo);
    topo->addLayout(col_titulo, 1);
    apoio_titulo->setMinimumWidth(0);
    // Ignoring the size hint lets a long system name be cut instead of widening the title column
    // and pushing the code and the leave button aside.
    apoio_titulo->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* col_codigo = new QVBoxLayout;
    col_codigo->setSpacing(2);
    col_codigo->addWidget(apoio(tx("online.codigo_da_sala")));
    auto* linha_codigo = new QHBoxLayout;
    linha_codigo->setSpacing(6);
    codigo = _lbl({}, QStringLiteral("codigoSala"));
    codigo->setToolTip(tx("online.passe_este_codigo"));
    linha_codigo->addWidget(codigo);
    botao_copiar = new QPushButton;
    botao_copiar->setObjectName(QStringLiteral("botaoIcone"));
    icones::OpcoesIcone tam16;
    tam16.tam = 16;
    botao_copiar->setIcon(icones::icone(QStringLiteral("copiar"), cor(tokens::TEXTO_2), tam16));
    botao_copiar->setIconSize(QSize(16, 16));
    botao_copiar->setToolTip(tx("online.copiar_codigo"));
    botao_copiar->setAccessibleName(tx("online.copiar_codigo"));
    botao_copiar->setCursor(Qt::PointingHandCursor);
    connect(botao_copiar, &QPushButton::clicked, this, [this] { copiar_codigo(); });
    linha_codigo->addWidget(botao_copiar);
    linha_codigo->addStretch(1);
    col_codigo->addLayout(linha_codigo);
    topo->addLayout(col_codigo);
    botao_sair = botao(tx("online.sair_da_sala"), opcoes_de_botao([this] { controle_->enviar("sair_sala"); }));
    topo->addWidget(botao_sair, 0, Qt::AlignTop);
    v->addLayout(topo);

    // The notice strip.
    aviso = new QFrame;
    aviso->setObjectName(QStringLiteral("aviso"));
    auto* ha = new QHBoxLayout(aviso);
    ha->setContentsMargins(14, 10, 14, 10);
    ha->setSpacing(12);
    aviso_texto = apoio({});
    ha->addWidget(aviso_texto, 1);
    aviso_botao = botao({}, opcoes_de_botao(
                                [this] {
                                    if (acao_aviso_ != AcaoAviso::Baixar) return;
                                    // The game and the room are asked for again at the click,
                                    // since the room may have changed or gone after the strip was
                                    // drawn. A game without a core of its own takes the room's
                                    // before the download starts.
                                    auto jogo = controle_->jogo_da_sala();
                                    if (!jogo || !controle_->sala) return;
                                    if (jogo->core.empty()) jogo->core = po::ler_sala(*controle_->sala).core;
                                    controle_->baixar(*jogo);
                                },
                                true));
    ha->addWidget(aviso_botao, 0, Qt::AlignVCenter);
    aviso->setVisible(false);
    v->addWidget(aviso);

    // The body: members and actions on the left, chat on the right.
    auto* corpo = new QHBoxLayout;
    corpo->setSpacing(12);
    auto* esquerda = new Cartao;
    esquerda->col->setSpacing(8);
    cartao_membros_ = esquerda;
    // The card's resizes and shows reach eventFilter(), which fits the settings and the
    // explanation to the new size through acomodar().
    esquerda->installEventFilter(this);
    // The members scroll in the card's spare height: however many there are, each row keeps
    // its height and its menu.
    auto* membros = new QWidget;
    membros->setObjectName(QStringLiteral("membrosSala"));
    auto* mv = new QVBoxLayout(membros);
    mv->setContentsMargins(0, 0, 0, 0);
    mv->setSpacing(8);
    cabecalho_jogadores = _lbl({}, QStringLiteral("rotulo"));
    mv->addWidget(cabecalho_jogadores);
    linhas_jogadores = new QVBoxLayout;
    linhas_jogadores->setSpacing(6);
    mv->addLayout(linhas_jogadores);
    cabecalho_espectadores = _lbl({}, QStringLiteral("rotulo"));
    cabecalho_espectadores->setVisible(false);
    mv->addWidget(cabecalho_espectadores);
    linhas_espectadores = new QVBoxLayout;
    linhas_espectadores->setSpacing(6);
    mv->addLayout(linhas_espectadores);
    // The stretch must stay the last item of this layout: acomodar() inserts the settings just
    // before it, at count() - 1.
    mv->addStretch(1);
    membros_ = mv;
    rolagem_membros = rolagem(membros);
    // The list gives way first when the window is short: at least the heading and a row and a
    // half show, so the list is seen to scroll, and the actions below keep their height.
    rolagem_membros->setMinimumHeight(72);
    esquerda->col->addWidget(rolagem_membros, 1);
    // Each list has a builder of its own, as players and spectators are filled separately;
    // montando() is true while either has rows left to make.
    montagem_jogadores_ = new MontagemAosPoucos(linhas_jogadores, this, MEMBROS_POR_TURNO, false);
    montagem_espectadores_ = new MontagemAosPoucos(linhas_espectadores, this, MEMBROS_POR_TURNO, false);

    linha_ajustes = new QWidget;
    auto* hj = new Fluxo(linha_ajustes, 16);
    hj->setContentsMargins(0, 0, 0, 0);
    hj->setSpacing(16);
    publica = new Interruptor(tx("online.sala_publica"));
    publica->setToolTip(tx("online.sala_publica_dica"));
    connect(publica, &Interruptor::clicked, this,
            [this](bool valor) { controle_->enviar("configurar_sala", Json{{"publica", valor}}); });
    hj->addWidget(publica);
    espectadores = new Interruptor(tx("online.permitir_assistir"));
    espectadores->setToolTip(tx("online.permitir_assistir_dica"));
    connect(espectadores, &Interruptor::clicked, this,
            [this](bool valor) { controle_->enviar("configurar_sala", Json{{"espectadores", valor}}); });
    hj->addWidget(espectadores);
    vagas = new QComboBox;
    // The number goes along as item data: the pick sends it, and reconstruir() looks the room's
    // own value up by it.
    for (int n : {2, 3, 4}) vagas->addItem(tx("online.n_jogadores", {{"n", n}}), n);
    connect(vagas, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        controle_->enviar("configurar_sala", Json{{"vagas", vagas->itemData(i).toInt()}});
    });
    hj->addWidget(vagas);
    // Hidden until reconstruir() finds that this player owns the room and that no match is
    // running.
    linha_ajustes->setVisible(false);
    esquerda->col->addWidget(linha_ajustes);
    // The settings wrap like the actions, each whole, on the card's own background.
    linha_ajustes->setObjectName(QStringLiteral("linha"));

    // The actions wrap to a second line when the card is narrow, each button whole.
    auto* linha_acoes = new QWidget;
    auto* acoes = new Fluxo(linha_acoes, 8);
    botao_convidar = botao(tx("online.convidar_amigo"), opcoes_de_botao([this] { abrir_convite(); }));
    acoes->addWidget(botao_convidar);
    botao_afk = botao(tx("online.ficar_afk"), opcoes_de_botao([this] { controle_->alternar_afk(); }));
    botao_afk->setToolTip(tx("online.ficar_afk_dica"));
    acoes->addWidget(botao_afk);
    botao_pronto = botao(tx("online.estou_pronto"), opcoes_de_botao([this] { alternar_pronto(); }));
    botao_pronto->setObjectName(QStringLiteral("confirmar"));
    acoes->addWidget(botao_pronto);
    botao_iniciar = botao(tx("online.iniciar_partida"), opcoes_de_botao([this] { controle_->enviar("iniciar"); }, true));
    botao_iniciar->setObjectName(QStringLiteral("jogar"));
    acoes->addWidget(botao_iniciar);
    // A button keeps its words: the row may not squeeze it below its text.
    for (QPushButton* b : {botao_convidar, botao_afk, botao_pronto, botao_iniciar}) b->setMinimumWidth(b->sizeHint().width());
    esquerda->col->addWidget(linha_acoes);
    linha_acoes->setObjectName(QStringLiteral("linha"));
    linha_acoes_ = linha_acoes;

    explicacao = _lbl({}, QStringLiteral("explicacao"), true);
    explicacao->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    explicacao->setVisible(false);
    esquerda->col->addWidget(explicacao);
    corpo->addWidget(esquerda, 3);

    auto* direita = new Cartao;
    direita->col->setSpacing(8);
    auto* cab_chat = new QHBoxLayout;
    cab_chat->setSpacing(8);
    auto* icone_chat = new QLabel;
    icone_chat->setPixmap(icones::pixmap(QStringLiteral("chat"), cor(tokens::TEXTO_2), 16));
    icone_chat->setFixedSize(16, 16);
    cab_chat->addWidget(icone_chat);
    cab_chat->addWidget(_lbl(tx("online.chat_da_sala")));
    cab_chat->addStretch(1);
    direita->col->addLayout(cab_chat);
    chat = new QTextBrowser;
    chat->setObjectName(QStringLiteral("chatTexto"));
    // With both off, clicking a link in the chat neither navigates the view nor starts a browser.
    chat->setOpenLinks(false);
    chat->setOpenExternalLinks(false);
    // Lines are appended for as long as the room is open: no undo history to keep.
    chat->document()->setUndoRedoEnabled(false);
    direita->col->addWidget(chat, 1);
    auto* envio = new QHBoxLayout;
    envio->setSpacing(8);
    campo_chat = new QLineEdit;
    campo_chat->setMaxLength(200);
    campo_chat->setPlaceholderText(tx("online.mensagem_enter"));
    connect(campo_chat, &QLineEdit::returnPressed, this, [this] { enviar_chat(); });
    envio->addWidget(campo_chat, 1);
    botao_enviar = botao(tx("online.enviar"), opcoes_de_botao([this] { enviar_chat(); }));
    envio->addWidget(botao_enviar);
    direita->col->addLayout(envio);
    corpo->addWidget(direita, 2);
    v->addLayout(corpo, 1);
}

void PainelSala::showEvent(QShowEvent* e) {
    PainelOnline::showEvent(e);
    // A spontaneous event comes from the window system, such as a minimised window coming back.
    // The panel was not hidden by the program then, so the read mark and the divider stay as they
    // are.
    if (e->spontaneous()) return;
    try {
        // What came while the panel was hidden is drawn now.
        if (pendente_) reconstruir();
        // The page may be shown after it was told "mostrar": the chat follows the new mark.
        tomar_marca();
        // Runs after the mark is taken: tomar_marca() clears the rendering key, so this draws the
        // whole chat again with the divider in its new place.
        renderizar_chat();
    } catch (...) {
    }
}

// Topics that touch the members, buttons or notice ask for a full draw, which brings the chat
// along. "chat" alone renders only the chat, and so does a "sala" whose view was already drawn.
// Topics outside these lists do nothing.
void PainelSala::ao_mudar(const QString& topico) {
    try {
        // A download starting or ending changes the notice strip: rebuilt on "baixando" too.
        // A room that arrives makes the page show it ("mostrar") and then forward its "sala":
        // the view drawn for the first is not drawn again for that one "sala".
        const bool pular = topico == QLatin1String("sala") && pular_sala_ && sala_desenhada_ == controle_->salas_recebidas;
        // The permission to skip serves one topic at most, whichever comes next. Even then a
        // "sala" is skipped only if the controller's count of rooms received still equals the one
        // noted by the last draw, so a newer room arriving in between is drawn.
        pular_sala_ = false;
        const bool desenhar = (topico == QLatin1String("sala") && !pular) || topico == QLatin1String("mostrar") ||
                              topico == QLatin1String("eu") || topico == QLatin1String("amigos") ||
                              topico == QLatin1String("afk") || topico == QLatin1String("baixando");
        if (desenhar) pedir_desenho();
        if (topico == QLatin1String("mostrar") && controle_->sala) {
            pular_sala_ = true;
            // Takes the permission back on the next turn of the event loop, in case no "sala"
            // follows in this one; otherwise a later, unrelated update could be dropped.
            QTimer::singleShot(0, this, [this] { pular_sala_ = false; });
        }
        // A draw waiting for its turn renders the chat with it; otherwise new lines show now.
        if (!desenhar && (topico == QLatin1String("chat") || topico == QLatin1String("sala")) && !adiado_->isActive())
            renderizar_chat();
    } catch (const std::exception& e) {
        online::log(std::string("sala: ") + e.what());
    } catch (...) {
    }
}

// ---------------------------------------------------------------- the view

void PainelSala::repor_fichas() {
    // Draws are paid with tokens that refill with time, DESENHOS_POR_SEGUNDO each second, up to
    // DESENHOS_DE_FOLGA. Fractions are kept: at a rate of 4 a second, 100 ms would add 0.4. A
    // quiet spell therefore allows a short burst of immediate draws, and a steady stream settles
    // at the rate.
    const qint64 agora = relogio_.elapsed();
    fichas_ = std::min(static_cast<double>(DESENHOS_DE_FOLGA),
                       fichas_ + static_cast<double>(agora - fichas_em_) * DESENHOS_POR_SEGUNDO / 1000.0);
    // Noted even when the balance is already full, so idle time beyond the cap is not credited
    // later.
    fichas_em_ = agora;
}

void PainelSala::pedir_desenho() {
    // A hidden panel draws nothing (it notes the room for when it shows): nothing to spare.
    if (!isVisible()) {
        // Takes no token: reconstruir() only marks the panel as pending here and stops its
        // builders, while the chat is still brought up to date.
        desenhar_agora();
        return;
    }
    if (adiado_->isActive()) return;  // the draw already asked for shows the newest room
    repor_fichas();
    if (fichas_ >= 1.0) {
        fichas_ -= 1.0;
        desenhar_agora();
        return;
    }
    // Waits just long enough for the missing part of a token, rounded up so that it is whole when
    // the timer fires. With 0.25 saved and a rate of 4 a second, 0.75 is missing, which takes
    // 187.5 ms and is set as 188.
    adiado_->start(static_cast<int>(std::ceil((1.0 - fichas_) * 1000.0 / DESENHOS_POR_SEGUNDO)));
}

bool PainelSala::desenho_pendente() const { return adiado_->isActive(); }

// Both halves read the controller at this moment, so a delayed draw shows the newest room and not
// the one that asked for it. The chat half returns early when its key has not changed, which makes
// repeated draws cheap.
void PainelSala::desenhar_agora() {
    reconstruir();
    renderizar_chat();
}

// Fills everything but the chat from the controller's current room. Without a room it returns and
// leaves the last view in place. It sends nothing, so drawing can never cause another update by
// itself.
void PainelSala::reconstruir() {
    if (!controle_->sala || !controle_->sala->is_object()) return;
    if (!isVisible()) {
        // A hidden panel builds nothing: drawn when it is shown.
        pendente_ = true;
        // Rows still queued belong to a room that may be out of date by the time the panel shows,
        // and showEvent() starts both lists again.
        montagem_jogadores_->parar();
        montagem_espectadores_->parar();
        return;
    }
    pendente_ = false;
    ++desenhos_;
    // Remembered so that ao_mudar() can tell a "sala" already on screen from a newer one.
    sala_desenhada_ = controle_->salas_recebidas;
    const Json& bruta = *controle_->sala;
    // The controller keeps the members shown (and this player's own record); the counts of
    // the whole room come with them.
    const po::Sala s = po::ler_sala(bruta);
    // 0 stands for an unknown player, so the comparisons with members below also ask for tem_eu;
    // otherwise a record whose lic is 0 would pass for this player.
    const std::int64_t meu = controle_->eu && controle_->eu->is_object() ? po::ler_perfil(*controle_->eu).lic : 0;
    const po::ResumoDaSala resumo = po::ler_resumo(bruta, meu);
    const bool tem_eu = controle_->eu && controle_->eu->is_object();
    const bool dono = controle_->sou_dono();
    const bool jogando = s.jogando();

    titulo->definir(q(s.jogo.nome_mostrado()));
    apoio_titulo->setText(bonito(q(s.jogo.sistema)) + QStringLiteral("  ·  ") +
                          (s.publica ? tx("online.sala_publica") : tx("online.sala_privada")) + QStringLiteral("  ·  ") +
                          (jogando ? tx("online.partida_em_andamento") : tx("online.sala_esperando")));
    codigo->setText(q(s.codigo));

    // Members, read from the raw records so the member menu gets what the service sent.
    auto membros_brutos = [&bruta](const char* lista) {
        // Copies, not references: rows are made in later turns of the event loop, when the
        // controller may already hold another room. Entries that are not objects are dropped here.
        std::vector<Json> r;
        const auto it = bruta.find(lista);
        if (it != bruta.end() && it->is_array())
            for (const Json& m : *it)
                if (m.is_object()) r.push_back(m);
        return r;
    };
    const std::vector<Json> jogadores = membros_brutos("lista_jogadores");
    const std::vector<Json> assistindo = membros_brutos("lista_espectadores");

    // Runs once per row, possibly turns after reconstruir() has returned, so it captures values
    // and never the local room or its owner by reference.
    auto linha_membro = [this, tem_eu, meu, dono_lic = s.dono.lic](const Json& bruto) -> QWidget* {
        const po::Membro m = po::ler_membro(bruto);
        const bool eu_mesmo = tem_eu && m.lic == meu;
        auto* w = new QWidget;
        w->setObjectName(QStringLiteral("linhaMembro"));
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        // The nickname elided to what the row leaves it; the rest is the page's own.
        QString modelo = avatar(m.avatar) + QStringLiteral("&nbsp;&nbsp;<b>%1</b>");
        // At most the first 8 characters of the code are used, escaped because the line is rich
        // text. A percent sign becomes an entity, since the model still has its %1 waiting for the
        // nickname: a code containing "%1" would otherwise receive the nickname too.
        if (!m.uf.empty())
            modelo += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">%2</span>")
                          .arg(cor(tokens::TEXTO_3), q(texto::primeiros(m.uf, 8)).toHtmlEscaped().replace(
                                                          QLatin1Char('%'), QStringLiteral("&#37;")));
        if (eu_mesmo)
            modelo += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">%2</span>")
                          .arg(cor(tokens::TEXTO_3), tx("online.voce").toHtmlEscaped());
        auto* rotulo_nome = new RotuloElidido(QStringLiteral("nomeMembro"));
        rotulo_nome->definir(m.apelido.empty() ? QStringLiteral("?") : q(m.apelido), modelo, true);
        h->addWidget(rotulo_nome);
        if (m.adm) {
            QLabel* p = _pilula(QStringLiteral("ADM"), QStringLiteral("seloAdm"));
            p->setToolTip(tx("online.administrador"));
            h->addWidget(p);
        }
        const bool anfitriao = m.e_anfitriao(dono_lic);
        if (anfitriao) {
            QLabel* p = _pilula(tx("online.anfitriao"), QStringLiteral("seloAnfitriao"));
            p->setToolTip(tx("online.anfitriao_dica"));
            h->addWidget(p);
        }
        if (const EstadoMembro* e = _estado_pessoa(m, anfitriao)) {
            QLabel* p = _pilula(tx(e->pilula), QString::fromLatin1(e->estilo));
            p->setToolTip(tx(e->dica));
            h->addWidget(p);
        }
        h->addStretch(1);
        const bool reconectando = _estado(m) == "reconectando" || m.reconectando;
        // While a member reconnects the last measured ping says nothing about the link, so the
        // pill is given no value.
        const auto [ping, estilo_ping] = _ping_texto(reconectando ? std::nullopt : m.ping);
        QLabel* p = _pilula(ping, estilo_ping);
        p->setProperty("ping", true);
        h->addWidget(p);
        // A player's own row has no menu, as its entries add, remove or report somebody else.
        if (!eu_mesmo) {
            auto* mais = new BotaoMais(q(m.apelido));
            // Keeps the member's record by value: the click may come long after the room was
            // replaced in the controller.
            connect(mais, &QPushButton::clicked, this, [this, bruto, mais] { abrir_menu_membro(bruto, mais); });
            h->addWidget(mais);
        }
        return w;
    };

    // At most MEMBROS_MAXIMOS rows a list, made a few per turn, with a note when it holds more.
    auto montar = [&](MontagemAosPoucos* montagem, const std::vector<Json>& membros, std::size_t todos,
                      const char* nota_chave) {
        std::vector<MontagemAosPoucos::Fazer> itens;
        const std::size_t n = std::min(membros.size(), MEMBROS_MAXIMOS);
        for (std::size_t i = 0; i < n; ++i)
            itens.push_back([linha_membro, m = membros[i]] { return linha_membro(m); });
        // The room's count may be lower than the list that came with it; the larger one wins, so
        // the note never claims a total below what is at hand. With 3 records and a count of 2 the
        // total is 3, and if all 3 fit there is no note.
        todos = std::max(todos, membros.size());
        if (todos > n) {
            const QString nota = nota_de_corte(n, todos, nota_chave);
            itens.push_back([nota] { return _lbl(nota, QStringLiteral("apoio"), true); });
        }
        montagem->comecar(std::move(itens));
    };
    const auto [prontos, total] = _contagem_prontos(resumo);
    const i18n::Valores contagem = {{"n", i18n::numero(static_cast<long long>(resumo.jogadores))},
                                    {"vagas", i18n::numero(s.vagas)},
                                    {"prontos", i18n::numero(prontos)},
                                    {"total", i18n::numero(total)}};
    // The ready count joins the heading only from two players up.
    const QString cab = tx(resumo.jogadores >= 2 ? "online.titulo_jogadores_prontos" : "online.titulo_jogadores", contagem);
    cabecalho_jogadores->setText(cab);
    montar(montagem_jogadores_, jogadores, resumo.jogadores, "online.corte_jogadores");

    cabecalho_espectadores->setText(
        tx("online.titulo_assistindo", {{"n", i18n::numero(static_cast<long long>(resumo.espectadores))}}));
    cabecalho_espectadores->setVisible(resumo.espectadores > 0);
    montar(montagem_espectadores_, assistindo, resumo.espectadores, "online.corte_espectadores");

    // Settings: taken from the room without sending anything. Only the user's click
    // (`clicked`) and pick (`activated`) send; setting them here emits neither. The switches'
    // own `toggled` must stay live: it moves their knob.
    linha_ajustes->setVisible(dono && !jogando);
    publica->setChecked(s.publica);
    espectadores->setChecked(s.aceita_espectadores);
    // A room size the list does not offer, anything but 2, 3 or 4, leaves the choice as it was
    // instead of blanking it.
    if (const int i = vagas->findData(static_cast<int>(s.vagas)); i >= 0) vagas->setCurrentIndex(i);

    // Facts about this player.
    bool entre_jogadores = false;
    bool pronto = false;
    std::optional<Json> proprio;
    // Searches all the records, not just those with a row, so the buttons are right even when this
    // player falls beyond the row limit. The players come first; the spectators are tried only if
    // no record was found there.
    for (const Json& m : jogadores)
        if (tem_eu && po::ler_membro(m).lic == meu) {
            entre_jogadores = true;
            pronto = po::ler_membro(m).pronto;
            proprio = m;
            break;
        }
    if (!proprio)
        for (const Json& m : assistindo)
            if (tem_eu && po::ler_membro(m).lic == meu) {
                proprio = m;
                break;
            }
    // When this player is in neither list the record is an empty object, so the lookup of "afk"
    // below finds nothing and the away button hides.
    const Json registro = proprio.value_or(Json::object());

    // Ready.
    botao_pronto->setVisible(entre_jogadores && !dono && !jogando);
    if (pronto) {
        botao_pronto->setText(tx("online.cancelar_pronto"));
        botao_pronto->setIcon(QIcon());
        // An empty name drops the "confirmar" look, so withdrawing does not appear as the main
        // action.
        botao_pronto->setObjectName(QString());
    } else {
        definir_texto(botao_pronto, tx("online.estou_pronto"));
        botao_pronto->setObjectName(QStringLiteral("confirmar"));
    }
    // Needed after either branch, since both set the object name directly and the style does not
    // follow by itself.
    repolir(botao_pronto);

    // Away.
    const auto afk = registro.find("afk");
    // Offered to players and spectators alike, provided their record carries the field at all.
    // Only an exact true reads as being away; any other value offers to go away.
    botao_afk->setVisible(afk != registro.end() && !jogando);
    botao_afk->setText(afk != registro.end() && *afk == Json(true) ? tx("online.voltei_afk") : tx("online.ficar_afk"));

    // Start.
    const std::optional<QString> motivo = _motivo_nao_iniciar(resumo);
    // An empty reason means the match can start. The same text serves the tooltip of the disabled
    // button and the explanation below, so the two cannot disagree.
    botao_iniciar->setVisible(dono && !jogando);
    botao_iniciar->setEnabled(!motivo);
    botao_iniciar->setToolTip(motivo.value_or(QString()));

    // Explanation.
    QString texto;
    // The owner reads why the match cannot start, or else how many are ready. A player who is not
    // ready is told to mark it. Everyone else, and anyone during a match, gets no text, which
    // hides the label.
    if (dono && !jogando)
        texto = motivo ? *motivo
                       : tx("online.todos_prontos", {{"prontos", i18n::numero(prontos)}, {"total", i18n::numero(total)}});
    else if (entre_jogadores && !jogando && !pronto)
        texto = tx("online.marque_pronto");
    explicacao->setText(texto);
    explicacao->setVisible(!texto.isEmpty());

    botao_convidar->setVisible(!jogando);
    // Their words may have just changed, so the minimum width measured in the constructor no
    // longer fits. It is taken again from the new text, or the row could squeeze the button below
    // it.
    for (QPushButton* b : {botao_afk, botao_pronto}) {
        b->setMinimumWidth(0);
        b->setMinimumWidth(b->sizeHint().width());
    }
    construir_aviso();
    // Last, because it measures the settings, actions and explanation with the texts and
    // visibility set above, and may hide the explanation again if it does not fit.
    acomodar();
}

// Only watches the card: the event always goes on to the base class and is never swallowed.
bool PainelSala::eventFilter(QObject* alvo, QEvent* e) {
    if (alvo == cartao_membros_ && (e->type() == QEvent::Resize || e->type() == QEvent::Show)) acomodar();
    return PainelOnline::eventFilter(alvo, e);
}

// The parent tells the place, because a layout makes its widgets children of the widget it
// manages: the card itself, or the scrolled member area.
bool PainelSala::ajustes_no_cartao() const { return linha_ajustes->parentWidget() == cartao_membros_; }

// Shares the card's height by priority: first the list's minimum and the actions, then the
// settings, then the explanation. Say the base takes 120, the settings 68 and the text 28. A
// height of 220 holds all 216. At 200 the settings move into the scrolled list and the text stays,
// needing 148. At 140 the text hides as well.
void PainelSala::acomodar() {
    QVBoxLayout* col = cartao_membros_->col;
    // Until the card is laid out its size says nothing.
    if (!cartao_membros_->testAttribute(Qt::WA_Resized)) return;
    const QRect area = cartao_membros_->contentsRect().marginsRemoved(col->contentsMargins());
    const int largura = area.width();
    const int espaco = col->spacing();
    // Decided on the card's size and what its rows need at its width, never on where the
    // settings sit now, so moving them never undoes the choice.
    const int base = rolagem_membros->minimumHeight() + espaco + linha_acoes_->heightForWidth(largura);
    // Hidden settings take no height and no spacing. isHidden() asks about the widget's own flag,
    // so the answer holds even while the page around it is not on screen.
    const int ajustes = linha_ajustes->isHidden() ? 0 : espaco + linha_ajustes->heightForWidth(largura);
    const bool tem_explicacao = !explicacao->text().isEmpty();
    const int texto = tem_explicacao ? espaco + explicacao->heightForWidth(largura) : 0;
    const bool ajustes_fixos = base + ajustes + texto <= area.height();
    // Judged after the settings: if they moved into the list their height is free again, so the
    // explanation may fit although everything together did not.
    const bool explicacao_cabe = base + (ajustes_fixos ? ajustes : 0) + texto <= area.height();

    if (ajustes_fixos != ajustes_no_cartao()) {
        // Moved between the layouts with its visibility as it was.
        const bool visivel = !linha_ajustes->isHidden();
        if (ajustes_fixos) {
            membros_->removeWidget(linha_ajustes);
            // Right below the member list and above the actions, the place the constructor gave
            // it.
            col->insertWidget(col->indexOf(rolagem_membros) + 1, linha_ajustes);
        } else {
            col->removeWidget(linha_ajustes);
            // Before the closing stretch, so the settings scroll along under the last member.
            membros_->insertWidget(membros_->count() - 1, linha_ajustes);
        }
        // Changing a widget's parent can hide it, so the state read before the move is set again.
        linha_ajustes->setVisible(visivel);
    }
    // Touched only when the outcome differs, so that resizing the card does not cause needless
    // layout rounds. An explanation without text stays hidden whatever room there is.
    if (explicacao->isHidden() == (tem_explicacao && explicacao_cabe)) explicacao->setVisible(tem_explicacao && explicacao_cabe);
}

// Chooses a single notice, the first case that applies: game not found, download running, game not
// installed, other version, match running. The order matters, as a missing game is reported before
// its version is compared. The caller must have checked that there is a room.
void PainelSala::construir_aviso() {
    const po::Sala s = po::ler_sala(*controle_->sala);
    QString texto;
    QString rotulo;
    acao_aviso_ = AcaoAviso::Nenhuma;
    std::optional<online::JogoOnline> jogo;
    // A failed lookup leaves the game empty, which then reads the same as a game that is not in
    // the catalogue.
    try {
        jogo = controle_->jogo_da_sala();
    } catch (...) {
    }
    const std::int64_t meu = controle_->eu && controle_->eu->is_object() ? po::ler_perfil(*controle_->eu).lic : 0;
    bool jogador = false;
    for (const po::Membro& m : s.jogadores) jogador = jogador || (controle_->eu && m.lic == meu);
    if (!jogo) {
        texto = tx("online.aviso_fora_catalogo");
    } else if (controle_->baixando) {
        texto = tx("online.aviso_baixando", {{"nome", q(*controle_->baixando).toStdString()}});
    } else if (!jogo->instalado) {
        texto = tx("online.aviso_sem_jogo");
        rotulo = tx("online.baixar_jogo");
        acao_aviso_ = AcaoAviso::Baixar;
    } else if (!s.versao.empty() && online::versao(s.core.empty() ? jogo->core : s.core) != s.versao) {
        // Reached only for an installed game and a room that states a version; an empty one skips
        // the comparison. The core compared is the room's, or the game's own when the room names
        // none.
        texto = tx("online.aviso_versao");
    } else if (s.jogando() && !controle_->partida) {
        texto = tx(jogador ? "online.aviso_rolando_jogador" : "online.aviso_rolando_assistindo");
    } else if (s.jogando()) {
        texto = tx("online.aviso_jogo_aberto");
    }
    aviso_texto->setText(texto);
    aviso->setVisible(!texto.isEmpty());
    aviso_botao->setVisible(!rotulo.isEmpty());
    aviso_botao->setProperty("rotulo", rotulo);
    if (!rotulo.isEmpty()) definir_texto(aviso_botao, rotulo);
    // The error look goes with the button: a label is set only when the game is not installed, so
    // the other notices keep the plain strip.
    definir_estilo(aviso, rotulo.isEmpty() ? QStringLiteral("aviso") : QStringLiteral("avisoErro"));
}

// ---------------------------------------------------------------- the chat

void PainelSala::tomar_marca() {
    if (!controle_->sala || !controle_->sala->is_object()) return;
    const Json& sala = *controle_->sala;
    const std::int64_t lido = controle_->ultimo_lido();
    // INT64_MIN stands for an unknown player here, a number no ordinary sender has, so that no
    // line is taken for the player's own.
    const std::int64_t meu = controle_->eu && controle_->eu->is_object() ? po::ler_perfil(*controle_->eu).lic : INT64_MIN;
    bool ha_nova = false;
    for (const Json& l : linhas_da_sala(sala)) ha_nova = ha_nova || nova_de_outro(l, lido, meu);
    marca_ = ha_nova ? lido : SEM_DIVISOR;
    sala_da_marca_ = chave_id(sala);
    chave_render_.reset();
}

namespace {

// An empty colour or a size of 0 sets nothing, leaving the view's default for that property.
QTextCharFormat formato(const QString& cor_ = {}, int px = 0, bool negrito = false) {
    QTextCharFormat f;
    if (!cor_.isEmpty()) f.setForeground(QColor(cor_));
    if (px > 0) f.setProperty(QTextFormat::FontPixelSize, px);
    if (negrito) f.setFontWeight(QFont::Bold);
    return f;
}

// Sets every margin and the alignment outright, so a block that took over another's format in
// cortar_vista() gets fully back to its own.
QTextBlockFormat formato_de_bloco(bool divisor) {
    QTextBlockFormat f;
    f.setTopMargin(divisor ? 4 : 0);
    f.setBottomMargin(divisor ? 4 : 0);
    f.setLeftMargin(0);
    f.setRightMargin(0);
    f.setAlignment(divisor ? Qt::AlignHCenter : Qt::AlignLeft);
    // The launcher's own line reads left to right: an outside name at its start (a
    // right-to-left one, in its isolate) never moves the time to the other end.
    f.setLayoutDirection(Qt::LeftToRight);
    return f;
}

QString texto_divisor() { return tx("online.novas_mensagens"); }

// A cursor at a new block at the end of the document (the first, empty one when `vazio`).
QTextCursor novo_bloco(QTextDocument* doc, bool vazio, bool divisor) {
    // A new or cleared document already holds one empty block. Inserting another at that point
    // would leave a blank line on top and put blocos_ one step behind the document's block
    // numbers.
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    if (vazio)
        c.setBlockFormat(formato_de_bloco(divisor));
    else
        c.insertBlock(formato_de_bloco(divisor), QTextCharFormat());
    return c;
}

}  // namespace

// Adds one record at the end of the view, preceded by the divider if it is the first new one. Each
// block written gets one entry in blocos_, in the same order; cortar_vista() depends on that. A
// record that is no object, or has neither text nor a known event, writes nothing and is not
// counted.
void PainelSala::acrescentar(const Json& bruta, std::int64_t meu) {
    if (!bruta.is_object()) return;
    const po::LinhaDaSala l = po::ler_linha(bruta);
    const QString quando = hora(l.ts);
    const QString autor = l.apelido.empty() ? QStringLiteral("?") : q(l.apelido);
    QString evento;
    if (!l.texto) {
        if (!l.sis) return;
        // Entering as a spectator has wording of its own; the other events go through
        // texto_evento(), and an empty answer skips the line.
        evento = *l.sis == "entrou" && l.espectador ? tx("online.evento_entrou_assistir", {{"quem", autor.toStdString()}})
                                                    : texto_evento(*l.sis, q(l.apelido), false);
        if (evento.isEmpty()) return;
    }
    QTextDocument* doc = chat->document();
    // Judged against marca_, not against the newest line read, so the divider keeps its place
    // while more messages come in. divisor_ stops a second one from being added.
    const bool nova = nova_de_outro(bruta, marca_, meu);
    if (!divisor_ && nova) {
        QTextCursor c = novo_bloco(doc, blocos_.empty(), true);
        c.insertText(texto_divisor(), formato(cor(tokens::INFO), 11));
        blocos_.push_back({TipoBloco::Divisor});
        divisor_ = true;
    }
    QTextCursor c = novo_bloco(doc, blocos_.empty(), false);
    if (l.texto) {
        // Text goes in through insertText() with a format for each piece, not as HTML, so tags in
        // a nickname or message appear as they were typed.
        c.insertText(quando, formato(cor(tokens::TEXTO_3)));
        c.insertText(QStringLiteral(" "), QTextCharFormat());
        c.insertText(autor, formato(cor(l.de == meu ? tema::ACENTO : tokens::INFO), 0, true));
        c.insertText(QStringLiteral(" ") + q(*l.texto), QTextCharFormat());
    } else {
        c.insertText(quando + QStringLiteral(" · ") + evento, formato(cor(tokens::TEXTO_3), 11));
    }
    // The flag outlives the drawing: cortar_vista() looks for it when the divider has to move.
    blocos_.push_back({TipoBloco::Linha, nova});
    ++linhas_na_vista_;
}

void PainelSala::cortar_vista() {
    QTextDocument* doc = chat->document();
    bool recolocar = false;
    while (linhas_na_vista_ > LINHAS_CHAT && blocos_.size() > 1) {
        QTextCursor c(doc->firstBlock());
        // Selects up to the start of the next block, which includes the break between them. The
        // whole block disappears and the numbers of the rest shift by one, just as pop_front()
        // does to blocos_.
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        if (blocos_.front().tipo == TipoBloco::Linha) --linhas_na_vista_;
        if (blocos_.front().tipo == TipoBloco::Divisor) recolocar = true;
        blocos_.pop_front();
    }
    if (blocos_.empty()) return;
    // What was the second block keeps the removed block's look: give it its own.
    QTextCursor(doc->firstBlock()).setBlockFormat(formato_de_bloco(blocos_.front().tipo == TipoBloco::Divisor));
    if (!recolocar) return;
    // The divider left with the line under it: it goes before the first new line left.
    divisor_ = false;
    const auto it = std::find_if(blocos_.begin(), blocos_.end(), [](const BlocoChat& b) { return b.nova; });
    // No new line is left in view: the divider stays out, and with divisor_ false the next new
    // line brings one again.
    if (it == blocos_.end()) return;
    // Position in blocos_ and block number in the document are the same thing, as long as each
    // block has its entry.
    const int n = static_cast<int>(it - blocos_.begin());
    QTextCursor c(doc->findBlockByNumber(n));
    // Breaking at the start of block n leaves an empty block at n and pushes the line to n + 1
    // with the ordinary format. The empty one then takes the divider's look and text.
    c.insertBlock(formato_de_bloco(false), QTextCharFormat());
    QTextCursor d(doc->findBlockByNumber(n));
    d.setBlockFormat(formato_de_bloco(true));
    d.insertText(texto_divisor(), formato(cor(tokens::INFO), 11));
    // Last use of the iterator: inserting here matches the block just added to the document and
    // may invalidate it.
    blocos_.insert(it, {TipoBloco::Divisor});
    divisor_ = true;
}

// Starts the view over: the document, its mirror, the line count and the divider flag are reset
// together, as any one left behind would break acrescentar(). The mark is kept, so the divider
// comes back where it belongs.
void PainelSala::desenhar_tudo(const Json& linhas, std::int64_t meu) {
    chat->document()->clear();
    // One edit of the document: laid out once, at its end. (A line appended alone is laid
    // out alone: no edit block there, which would lay the whole view out again.)
    QTextCursor edicao(chat->document());
    edicao.beginEditBlock();
    blocos_.clear();
    linhas_na_vista_ = 0;
    divisor_ = false;
    const auto corte = static_cast<std::size_t>(LINHAS_CHAT);
    // Only the tail is drawn: with 250 lines and a limit of 200, drawing would start at index 50.
    const std::size_t inicio = linhas.size() > corte ? linhas.size() - corte : 0;
    bool ha_chat = false;
    // Walks through all the lines, including those before the cut, so an old message outside the
    // view still counts and the note of an empty chat stays away.
    for (std::size_t i = 0; i < linhas.size(); ++i) {
        if (e_linha_de_chat(linhas[i])) ha_chat = true;
        if (i >= inicio) acrescentar(linhas[i], meu);
    }
    if (!ha_chat) {
        QTextCursor c = novo_bloco(chat->document(), blocos_.empty(), false);
        c.insertText(tx("online.chat_vazio"), formato(cor(tokens::TEXTO_3)));
        // Recorded as a kind of its own because the note is not a line. renderizar_chat() sees it
        // at the end and redraws, instead of appending the first message beneath it.
        blocos_.push_back({TipoBloco::Nota});
    }
    edicao.endEditBlock();
}

// Brings the chat up to date with the least work: nothing when the key is unchanged, an append
// when only new lines came, and otherwise a full redraw.
void PainelSala::renderizar_chat() {
    if (!controle_->sala || !controle_->sala->is_object()) return;
    const Json& sala = *controle_->sala;
    // Before the key is built, since the mark is part of it and a different room needs its own.
    if (sala_da_marca_ != chave_id(sala)) tomar_marca();
    const Json& linhas = linhas_da_sala(sala);
    const std::string ultimo =
        linhas.empty() || !linhas.back().is_object() || !linhas.back().contains("id")
            ? std::string("null")
            : linhas.back()["id"].dump(-1, ' ', false, Json::error_handler_t::replace);
    // Stands in for comparing the lines themselves. When a list is kept at a fixed length the
    // count stops changing, and the last id still tells that something arrived.
    auto chave = std::make_tuple(chave_id(sala), linhas.size(), ultimo, marca_);
    const std::uint64_t anexadas = controle_->linhas_anexadas;
    const std::uint64_t salas = controle_->salas_recebidas;
    // A room received since the last rendering may have brought a different list, so the count of
    // appended lines no longer describes the difference and the view is redrawn. A changed room or
    // mark has the same effect.
    const bool mesma_vista = chave_render_ && std::get<0>(*chave_render_) == std::get<0>(chave) &&
                             std::get<3>(*chave_render_) == marca_ && salas == salas_;
    const bool igual = chave_render_ == chave;
    const std::uint64_t novas = anexadas - anexadas_;
    // Both counters are noted before the early return, so the next difference covers only what
    // arrives from here on.
    anexadas_ = anexadas;
    salas_ = salas;
    if (igual) return;
    chave_render_ = chave;
    ++renderizacoes_;

    const std::int64_t meu = controle_->eu && controle_->eu->is_object() ? po::ler_perfil(*controle_->eu).lic : INT64_MIN;
    const bool com_nota = !blocos_.empty() && blocos_.back().tipo == TipoBloco::Nota;
    // Appending needs the new lines to be the tail of the list. With 50 lines and 3 new ones,
    // indexes 47 to 49 are added; the bound on the size keeps that subtraction from wrapping below
    // zero. More new lines than the view holds are cheaper to redraw, as most would be cut at
    // once.
    if (mesma_vista && !com_nota && novas > 0 && novas <= linhas.size() && novas <= static_cast<std::uint64_t>(LINHAS_CHAT)) {
        // Only what arrived since the last rendering: appended, the oldest leave.
        for (std::size_t i = linhas.size() - static_cast<std::size_t>(novas); i < linhas.size(); ++i)
            acrescentar(linhas[i], meu);
        cortar_vista();
    } else {
        desenhar_tudo(linhas, meu);
    }
    chat->verticalScrollBar()->setValue(chat->verticalScrollBar()->maximum());
}

// The message is not written into the view here; it shows when the room's lines bring it. The
// field is cleared only if enviar() accepted it, so after a failure the text is still there to
// send again.
void PainelSala::enviar_chat() {
    const QString texto = campo_chat->text().trimmed();
    if (texto.isEmpty()) return;
    if (controle_->enviar("chat", Json{{"texto", texto.toStdString()}})) campo_chat->clear();
}

// ---------------------------------------------------------------- actions

void PainelSala::alternar_pronto() {
    // The current state is read from the room and not from the button's words, and the button
    // changes only when a new room is drawn.
    if (!controle_->sala || !controle_->sala->is_object()) return;
    const po::Sala s = po::ler_sala(*controle_->sala);
    const std::int64_t meu = controle_->eu && controle_->eu->is_object() ? po::ler_perfil(*controle_->eu).lic : 0;
    bool pronto = false;
    for (const po::Membro& m : s.jogadores)
        if (controle_->eu && m.lic == meu) pronto = m.pronto;
    if (!pronto) {
        std::optional<online::JogoOnline> jogo;
        try {
            jogo = controle_->jogo_da_sala();
        } catch (...) {
        }
        // Getting ready requires the game to be installed, and a failed lookup counts as not
        // having it. Withdrawing skips this check, so a player can always take readiness back.
        if (!jogo || !jogo->instalado) {
            emit controle_->notificar(QStringLiteral("erro"), tx("online.baixe_antes_pronto"));
            return;
        }
    }
    controle_->enviar("pronto", Json{{"valor", !pronto}});
}

void PainelSala::copiar_codigo() {
    if (!controle_->sala || !controle_->sala->is_object()) return;
    QApplication::clipboard()->setText(q(po::ler_sala(*controle_->sala).codigo));
    emit controle_->notificar(QStringLiteral("ok"), tx("online.codigo_copiado"));
}

QMenu* PainelSala::menu_aberto() const { return menu_.data(); }

bool PainelSala::montando() const { return montagem_jogadores_->montando() || montagem_espectadores_->montando(); }

// One menu at a time: the earlier one is closed first. Menus are made anew for each opening as
// children of the panel, so deleting them on close keeps them from piling up. popup() returns at
// once, which is why the menu actions hold copies and not references to their caller's data.
void PainelSala::abrir_menu(QMenu* menu, const QPoint& onde) {
    if (menu_) menu_->close();
    menu_ = menu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(onde);
}

// Offers the friends the controller already knows, leaving out pending requests and those offline.
void PainelSala::abrir_convite() {
    std::vector<po::Amigo> online;
    if (controle_->amigos.is_array())
        for (const Json& a : controle_->amigos) {
            if (!a.is_object()) continue;
            const po::Amigo amigo = po::ler_amigo(a);
            if (!amigo.pendente && amigo.status != "offline") online.push_back(amigo);
        }
    auto* menu = new QMenu(this);
    // With nobody to invite, a disabled entry says so and the room code is offered as the other
    // way to bring someone in.
    if (online.empty()) {
        QAction* nenhum = menu->addAction(tx("online.nenhum_amigo_online"));
        nenhum->setEnabled(false);
        menu->addSeparator();
        menu->addAction(tx("online.copiar_codigo_sala"), this, [this] { copiar_codigo(); });
    } else {
        for (const po::Amigo& a : online) {
            const std::int64_t lic = a.lic;
            const QString apelido = a.apelido.empty() ? QStringLiteral("?") : q(a.apelido);
            // An ampersand in a menu entry marks a shortcut key in Qt, so a nickname containing
            // one needs sem_atalho() to show as written.
            menu->addAction(sem_atalho(avatar(a.avatar) + QStringLiteral("  ") + apelido), this,
                            [this, lic] { controle_->enviar("convidar", Json{{"lic", lic}}); });
        }
    }
    // Asks for a fresh list for later: this menu keeps the entries it was built with, and the
    // answer serves the next opening.
    controle_->enviar("amigos");
    abrir_menu(menu, botao_convidar->mapToGlobal(QPoint(0, botao_convidar->height())));
}

// Works on the record the row was made from. The actions copy what they need, because a new room
// can replace the row, its button and the captured record while the menu is still open.
void PainelSala::abrir_menu_membro(const Json& membro, QWidget* botao) {
    const po::Membro m = po::ler_membro(membro);
    auto* menu = new QMenu(this);
    menu->setAccessibleName(
        tx("online.acoes_para", {{"apelido", (m.apelido.empty() ? tx("online.jogador") : q(m.apelido)).toStdString()}}));
    const std::string apelido = m.apelido;
    menu->addAction(tx("online.adicionar_como_amigo"), this,
                    [this, apelido] { controle_->enviar("amigo_adicionar", Json{{"apelido", apelido}}); });
    // Decided when the menu opens, from the controller's current state, so the entry is present
    // only if removing this member is allowed at that moment.
    if (controle_->pode_expulsar(membro)) {
        const std::int64_t lic = m.lic;
        menu->addAction(tx("online.tirar_da_sala"), this, [this, lic] { controle_->enviar("expulsar", Json{{"lic", lic}}); });
    }
    menu->addSeparator();
    menu->addAction(tx("online.denunciar_menu"), this,
                    [this, membro] { (new DialogoDenuncia(window(), controle_, membro))->abrir(); });
    abrir_menu(menu, _posicao_menu(botao, menu));
}

}  // namespace tavix::ui
