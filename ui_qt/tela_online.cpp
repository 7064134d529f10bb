/*
 * Turns room and player records into the labels, badges, counts and start-blocking reasons that
 * the online page shows, and supplies the widgets that keep long names and long lists manageable.
 * JSON overloads first substitute an empty object for anything that is not one, read it into a
 * record, then call the overload for that record. Readiness questions are all reduced to one room
 * summary, so the ready count and the reason a start is refused come from the same numbers. The
 * eliding label measures its text first and fits it again on each width change, while the list
 * builder re-arms a zero timer until its queue is empty.
 */
#include "ui_qt/tela_online.hpp"

#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QResizeEvent>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tema.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;
using Json = nlohmann::ordered_json;

// "offline" has to stay last: status_amigo falls back to the final entry for a key it does not
// find.
const std::array<StatusAmigo, 4> STATUS{{
    {"jogando", "online.status_jogando", tema::ACENTO},
    {"em_sala", "online.status_em_sala", tema::AVISO},
    {"online", "online.status_online", tema::SUCESSO},
    {"offline", "online.status_offline", tema::TEXTO_3},
}};

// The result points into the static ESTADOS table, so callers may keep it and must not delete it.
const EstadoMembro* estado_por_chave(const std::string& chave) {
    for (const EstadoMembro& e : ESTADOS)
        if (chave == e.chave) return &e;
    return nullptr;
}

const StatusAmigo& status_amigo(const std::string& chave) {
    for (const StatusAmigo& s : STATUS)
        if (chave == s.chave) return s;
    return STATUS.back();
}

QString de_fora(const std::string& s) { return QString::fromStdString(texto::para_exibir(s)); }

// The cut is made on the raw name and detected by comparing byte lengths before de_fora runs, so
// characters that de_fora drops do not count as a cut. The "…" is added after de_fora and thus
// stays outside any direction isolate.
QString de_fora_cortado(const std::string& nome, std::size_t n) {
    const std::string c = texto::primeiros(nome, n);
    return c.size() < nome.size() ? de_fora(c) + QStringLiteral("…") : de_fora(c);
}

QString texto_evento(const std::string& codigo, const QString& apelido, bool html) {
    for (const Par& p : EVENTOS_CHAT)
        if (codigo == p.chave) {
            // For markup, a nickname such as "<b>" becomes "&lt;b&gt;" and cannot change the
            // line's formatting. The "?" stands in before the text is looked up, so the sentence
            // has a subject.
            const QString quem = apelido.isEmpty() ? QStringLiteral("?") : html ? apelido.toHtmlEscaped() : apelido;
            return tx(p.texto, {{"quem", quem.toStdString()}});
        }
    return {};
}

QString avatar(const std::string& chave) {
    for (const Par& p : AVATARES)
        if (chave == p.chave) return QString::fromUtf8(p.texto);
    // The fallback is whichever avatar comes first, so reordering AVATARES changes what unknown
    // keys show.
    return QString::fromUtf8(AVATARES.front().texto);
}

QString avatar(const QString& chave) { return avatar(chave.toStdString()); }

// Building a std::string from a null pointer is undefined, so null is turned into an empty key,
// which takes the fallback glyph.
QString avatar(const char* chave) { return avatar(std::string(chave ? chave : "")); }

QLabel* _lbl(const QString& texto, const QString& estilo, bool quebra) {
    auto* l = new QLabel(texto);
    // QLabel otherwise guesses the format from the content and would render outside text that
    // looks like HTML.
    l->setTextFormat(Qt::PlainText);
    if (!estilo.isEmpty()) l->setObjectName(estilo);
    l->setWordWrap(quebra);
    return l;
}

QLabel* _pilula(const QString& texto, const QString& estilo) {
    QLabel* l = _lbl(texto, estilo);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Styled now, so the size hint includes the stylesheet's padding.
    l->ensurePolished();
    // The size is frozen for this text; a caller that later sets a longer one must size the pill
    // again.
    l->setFixedSize(l->sizeHint());
    return l;
}

void _limpar(QLayout* layout) {
    if (!layout) return;
    // takeAt passes ownership of the item to this loop, which is why each one is deleted at the
    // end of its pass.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Deletion waits for the event loop because the widget may be the one whose signal led
            // here; hiding it first takes it off the screen meanwhile.
            w->deleteLater();
        } else if (QLayout* filho = item->layout()) {
            // A nested layout is its own item, so the delete below destroys it. It must be emptied
            // first, since its widgets belong to the parent widget and would otherwise remain
            // visible.
            _limpar(filho);
        }
        delete item;
    }
}

QString _nome_jogo(const Json& jogo) {
    po::JogoDaSala j;
    if (jogo.is_object()) {
        // The type is checked before get, which throws on a mismatch; a wrong type just leaves the
        // field at its default.
        if (auto it = jogo.find("nome"); it != jogo.end() && it->is_string()) j.nome = it->get<std::string>();
        if (auto it = jogo.find("arquivo"); it != jogo.end() && it->is_string()) j.arquivo = it->get<std::string>();
    }
    return de_fora(j.nome_mostrado());
}

std::pair<QString, QString> _ping_texto(std::optional<std::int64_t> ms) {
    if (!ms) return {QStringLiteral("—"), QStringLiteral("selo")};
    // Clamping comes before the band is chosen: 0 shows as "1 ms" in seloOk, 90 falls in seloAviso
    // and 160 in selo.
    const std::int64_t v = std::max<std::int64_t>(1, *ms);
    const QString estilo = v < 90 ? QStringLiteral("seloOk") : v < 160 ? QStringLiteral("seloAviso") : QStringLiteral("selo");
    return {QString::number(v) + QStringLiteral(" ms"), estilo};
}

std::string _estado(const po::Membro& membro) {
    // A record read by ler_membro already holds a known state or the derived one; a record
    // filled in by hand is derived here the same way.
    if (estado_por_chave(membro.estado)) return membro.estado;
    // Being in the game outranks being ready, so a member with both flags set reads as em_partida.
    return membro.no_jogo ? "em_partida" : membro.pronto ? "pronto" : "aguardando";
}

std::string _estado(const Json& membro) { return _estado(po::ler_membro(membro.is_object() ? membro : Json::object())); }

const EstadoMembro* _estado_pessoa(const po::Membro& membro, bool e_anfitriao) {
    const std::string e = _estado(membro);
    // Only these two states are suppressed; a host who is away, reconnecting or in a match still
    // gets a pill.
    if (e_anfitriao && (e == "pronto" || e == "aguardando")) return nullptr;
    return estado_por_chave(e);
}

const EstadoMembro* _estado_pessoa(const Json& membro, bool e_anfitriao) {
    return _estado_pessoa(po::ler_membro(membro.is_object() ? membro : Json::object()), e_anfitriao);
}

namespace {

// A group's first names and, past them, the count of the others: "Ana, Bia, Caio e mais 12".
QString nomes_do_grupo(const po::GrupoDeMembros& g) {
    QStringList nomes;
    for (const std::string& a : g.apelidos) nomes << de_fora_cortado(a);
    const QString juntos = nomes.join(QStringLiteral(", "));
    // This test also guards the unsigned subtraction below, which would wrap if total were
    // smaller. With 3 names and a total of 15, the text counts 12 others.
    if (g.total <= g.apelidos.size()) return juntos;
    return tx("online.nomes_e_mais", {{"nomes", juntos.toStdString()},
                                      {"n", i18n::numero(static_cast<long long>(g.total - g.apelidos.size()))}});
}

po::Sala ler(const Json& sala) { return po::ler_sala(sala.is_object() ? sala : Json::object()); }

po::ResumoDaSala resumo(const po::Sala& s, std::int64_t meu_lic) {
    // Records filled in by hand: the state is derived here as a reading would.
    std::vector<po::Membro> jogadores = s.jogadores;
    for (po::Membro& m : jogadores) m.estado = _estado(m);
    return po::resumir_sala(jogadores, s.espectadores.size(), s.dono.lic, meu_lic);
}

}  // namespace

std::pair<int, int> _contagem_prontos(const po::ResumoDaSala& r) {
    return {static_cast<int>(r.prontos), static_cast<int>(r.jogadores)};
}

std::pair<int, int> _contagem_prontos(const po::Sala& s) {
    // There is no viewer here, so the lowest int64 is passed as the lic; only prontos and
    // jogadores are read from the result.
    return _contagem_prontos(resumo(s, std::numeric_limits<std::int64_t>::min()));
}

std::pair<int, int> _contagem_prontos(const Json& sala) { return _contagem_prontos(ler(sala)); }

std::optional<QString> _motivo_nao_iniciar(const Json& sala, std::int64_t meu_lic) {
    return _motivo_nao_iniciar(ler(sala), meu_lic);
}

std::optional<QString> _motivo_nao_iniciar(const po::Sala& s, std::int64_t meu_lic) {
    return _motivo_nao_iniciar(resumo(s, meu_lic));
}

std::optional<QString> _motivo_nao_iniciar(const po::ResumoDaSala& r) {
    // The first matching reason wins, so the order is the priority. With one player reconnecting
    // and two not ready, only the reconnecting one is named, and the others appear once that is
    // resolved.
    if (r.outros == 0) return tx("online.espere_alguem_entrar");
    if (r.reconectando.total > 0)
        return tx("online.motivo_reconectando", {{"nomes", nomes_do_grupo(r.reconectando).toStdString()}});
    if (r.afk.total > 0) return tx("online.motivo_afk", {{"nomes", nomes_do_grupo(r.afk).toStdString()}});
    if (r.nao_prontos.total > 0) {
        const auto [prontos, total] = _contagem_prontos(r);
        return tx("online.motivo_prontos", {{"prontos", i18n::numero(prontos)},
                                            {"total", i18n::numero(total)},
                                            {"nomes", nomes_do_grupo(r.nao_prontos).toStdString()}});
    }
    return std::nullopt;
}

QPoint _posicao_menu(const QRect& botao, const QSize& menu, const QRect& janela) {
    // QRect::right() is left + width - 1, hence the + 1. A 30 px button at x = 100 ends at 130; a
    // 200 px menu would start at -70, so with the window at 0 it is moved to 4.
    const int x = std::max(botao.right() + 1 - menu.width(), janela.left() + 4);
    int y = botao.bottom() + 1 + 4;
    // In a window from 0 to 600 the limit is 596. A 30 px button at y = 560 puts the menu at 594;
    // if 100 px high it would reach 694, so it opens above at 560 - 100 - 4 = 456.
    if (y + menu.height() > janela.bottom() + 1 - 4)
        y = std::max(botao.top() - menu.height() - 4, janela.top() + 4);
    return {x, y};
}

QPoint _posicao_menu(const QWidget* botao, const QMenu* menu) {
    if (!botao || !menu) return {};
    const QRect b(botao->mapToGlobal(QPoint(0, 0)), botao->size());
    const QWidget* w = botao->window();
    const QRect j(w->mapToGlobal(QPoint(0, 0)), w->size());
    // The size hint is used because a menu that has not been shown yet has no reliable size of its
    // own.
    return _posicao_menu(b, menu->sizeHint(), j);
}

QString sem_atalho(const QString& texto) {
    QString r = texto;
    return r.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// The html is inserted as it is, so outside text in it must already be escaped.
QString linha_propria(const QString& html) { return QStringLiteral("<div dir=\"ltr\">") + html + QStringLiteral("</div>"); }

// ---- RotuloElidido ----

namespace {

// Unicode's first strong isolate, closed by the pop directional isolate below; the label looks for
// this pair at the two ends of its text.
constexpr char16_t FSI = 0x2068;
constexpr char16_t PDI = 0x2069;

}  // namespace

RotuloElidido::RotuloElidido(const QString& estilo, QWidget* parent) : QLabel(parent) {
    if (!estilo.isEmpty()) setObjectName(estilo);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setOpenExternalLinks(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void RotuloElidido::definir(const QString& fora, const QString& modelo, bool negrito) {
    QString f = fora;
    if (f.size() > TEXTO_MAXIMO) {
        // Cut in code points; an isolate cut open is closed again.
        const bool isolado = f.startsWith(QChar(FSI));
        f = primeiros_pontos(f, TEXTO_MAXIMO) + QStringLiteral("…");
        if (isolado) f += QChar(PDI);
    }
    // Repeating the same values skips the measuring. The empty-text test lets a call through while
    // nothing has been shown yet, even if the values equal the defaults.
    if (f == fora_ && modelo == modelo_ && negrito == negrito_ && !text().isEmpty()) return;
    fora_ = f;
    modelo_ = modelo;
    negrito_ = negrito;
    setTextFormat(modelo_.isEmpty() ? Qt::PlainText : Qt::RichText);
    // Measuring must come before fitting, because aplicar relies on both stored widths;
    // updateGeometry then tells the layout that the size hint changed.
    medir();
    aplicar();
    updateGeometry();
}

void RotuloElidido::medir() {
    // The stylesheet may set the font, so it has to be applied before any width is taken.
    ensurePolished();
    QFont f = font();
    if (negrito_) f.setBold(true);
    largura_fora_ = QFontMetrics(f).horizontalAdvance(fora_);
    largura_modelo_ = 0;
    if (!modelo_.isEmpty()) {
        // Markup cannot be measured with font metrics, so the model is laid out without its "%1"
        // and its width rounded up. The margin is zeroed because a document adds one by default.
        QTextDocument doc;
        doc.setDefaultFont(font());
        doc.setDocumentMargin(0);
        doc.setHtml(QString(modelo_).replace(QStringLiteral("%1"), QString()));
        largura_modelo_ = static_cast<int>(std::ceil(doc.idealWidth()));
    }
}

void RotuloElidido::aplicar() {
    const QMargins m = contentsMargins();
    // The model's width is reserved first. At 200 px without margins, a 60 px model leaves 200 -
    // 60 - 2 = 138 px for the outside text.
    const int livre = std::max(0, width() - m.left() - m.right() - largura_modelo_ - 2);
    QFont f = font();
    if (negrito_) f.setBold(true);
    QString mostrado = fora_;
    cortado_ = false;
    // Until a layout gives the label its width, it holds the whole text.
    if (testAttribute(Qt::WA_Resized) && largura_fora_ > livre) {
        // The isolate's marks stay around what is left of the text.
        const bool isolado = fora_.startsWith(QChar(FSI)) && fora_.endsWith(QChar(PDI));
        const QString dentro = isolado ? fora_.mid(1, fora_.size() - 2) : fora_;
        mostrado = QFontMetrics(f).elidedText(dentro, Qt::ElideRight, livre);
        // An empty result would make the column look blank, so at least the ellipsis is shown.
        if (mostrado.isEmpty()) mostrado = QStringLiteral("…");
        if (isolado) mostrado = QChar(FSI) + mostrado + QChar(PDI);
        cortado_ = true;
    }
    setToolTip(cortado_ ? fora_ : QString());
    if (modelo_.isEmpty())
        QLabel::setText(mostrado);
    else
        QLabel::setText(linha_propria(QString(modelo_).replace(QStringLiteral("%1"), mostrado.toHtmlEscaped())));
}

QSize RotuloElidido::sizeHint() const {
    const QMargins m = contentsMargins();
    // Only the height is taken from QLabel. Its width would describe the text already cut, and the
    // label could never ask for its full width again.
    const QSize base = QLabel::sizeHint();
    // The 4 spare pixels exceed the 2 that aplicar holds back, so a label given exactly this width
    // shows its text whole.
    return {largura_modelo_ + largura_fora_ + m.left() + m.right() + 4, base.height()};
}

QSize RotuloElidido::minimumSizeHint() const {
    const QMargins m = contentsMargins();
    const int poucos = fontMetrics().horizontalAdvance(QStringLiteral("Mmm…"));
    // The smaller value is taken so that a short text does not demand more room than it fills.
    const int largura = std::min(sizeHint().width(), largura_modelo_ + poucos + m.left() + m.right() + 4);
    return {largura, QLabel::minimumSizeHint().height()};
}

void RotuloElidido::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    // Height does not affect what fits, and skipping such events avoids setting the text again for
    // nothing.
    if (e->size().width() != e->oldSize().width()) aplicar();
}

void RotuloElidido::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    // Both events can change the font, which makes the stored widths stale.
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
        medir();
        aplicar();
    }
}

// ---- MontagemAosPoucos ----

MontagemAosPoucos::MontagemAosPoucos(QVBoxLayout* layout, QObject* parent, std::size_t por_turno, bool esticar)
    : QObject(parent), layout_(layout), por_turno_(std::max<std::size_t>(1, por_turno)), esticar_(esticar) {
    timer_ = new QTimer(this);
    // Each turn starts the timer again only if items remain, so an idle builder causes no
    // wake-ups.
    timer_->setSingleShot(true);
    timer_->setInterval(0);
    connect(timer_, &QTimer::timeout, this, [this] { vez(); });
}

void MontagemAosPoucos::comecar(std::vector<Fazer> itens) {
    // A pending turn of the previous list is cancelled before the layout is emptied and the queue
    // replaced.
    timer_->stop();
    _limpar(layout_);
    // The stretch goes in before any row, and vez relies on it staying the layout's last item.
    if (esticar_) layout_->addStretch(1);
    itens_ = std::move(itens);
    proximo_ = 0;
    vez();
}

void MontagemAosPoucos::parar() {
    timer_->stop();
    itens_.clear();
    proximo_ = 0;
}

// Finishing and stopping both leave an empty queue with the index at 0, so this answers false
// after either.
bool MontagemAosPoucos::montando() const { return proximo_ < itens_.size(); }

void MontagemAosPoucos::vez() {
    QElapsedTimer relogio;
    relogio.start();
    std::size_t feitos = 0;
    // Time is checked between items, not during one: a maker that takes 30 ms runs to its end, and
    // the turn stops after it. The constructor raises por_turno_ to at least 1, since 0 would
    // re-arm the timer forever without progress.
    while (proximo_ < itens_.size() && feitos < por_turno_ && relogio.elapsed() < ORCAMENTO_MS) {
        // The maker is moved out and the index advanced before the call, so it stays alive even if
        // it restarts or stops the builder, and a failing one is not tried again.
        Fazer fazer = std::move(itens_[proximo_++]);
        ++feitos;
        QWidget* w = nullptr;
        // A maker that throws costs only its own row; the exception must not escape into Qt's
        // event loop.
        try {
            w = fazer ? fazer() : nullptr;
        } catch (...) {
            w = nullptr;
        }
        // With 3 rows and the stretch, count() is 4 and the new row goes in at index 3, just above
        // the stretch.
        if (w) layout_->insertWidget(esticar_ ? layout_->count() - 1 : layout_->count(), w);
    }
    if (proximo_ < itens_.size()) {
        timer_->start();
    } else {
        // Clearing the queue releases the makers and whatever they captured.
        itens_.clear();
        proximo_ = 0;
    }
}

QString nota_de_corte(std::size_t mostrados, std::size_t total, const char* chave) {
    return tx(chave, {{"mostrados", _milhar(static_cast<std::int64_t>(mostrados)).toStdString()},
                      {"total", _milhar(static_cast<std::int64_t>(total)).toStdString()}});
}

// ---- BotaoMais ----

BotaoMais::BotaoMais(const QString& apelido, QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("botaoMais"));
    icones::OpcoesIcone o;
    o.tam = 18;
    setIcon(icones::icone(QStringLiteral("reticencias"), QString::fromLatin1(tokens::TEXTO), o));
    setIconSize(QSize(18, 18));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(tx("online.mais_acoes"));
    // The nickname is included so that assistive tools can tell one row's button from another's.
    setAccessibleName(tx("online.mais_acoes_para", {{"apelido", apelido.toStdString()}}));
}

// Going through click() emits the same signal as the mouse, so both open the menu by one path, and
// a disabled button stays inert.
void BotaoMais::menu_por_controle() { click(); }

// ---- PainelOnline ----

PainelOnline::PainelOnline(ControleOnline* controle, QWidget* parent) : QWidget(parent), controle_(controle) {}

}  // namespace tavix::ui
