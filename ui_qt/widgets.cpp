/*
 * Builds the small widgets the screens are made of and decides what hand-painted ones show for
 * hover and focus. The factories return widgets without a parent, so a layout or the caller must
 * take them; looks come from object names, dynamic properties and icons tinted per button kind. A
 * leading glyph in a button's text is split off by separar_glifo and handed to aplicar_icone. For
 * painted widgets, events and the keyboard filter set the Pintavel fields, Hover moves an
 * intensity, and intensidade_hover and foco_visivel turn both into answers for a paintEvent.
 */
#include "ui_qt/widgets.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QEasingCurve>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMetaObject>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>
#include <map>

#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"

namespace tavix::ui {

namespace {

// Keyed by whole code points, so U+1F5D1 is one key although it takes two UTF-16 units in a
// QString. Several glyphs may share an alias. A glyph with no entry here stays in the button's
// text.
const std::map<char32_t, const char*> GLIFOS{
    {U'\u25B6', "play"},     {U'\u2B07', "download"}, {U'\uFF0B', "mais"},    {U'+', "mais"},
    {U'\u21BB', "atualizar"}, {U'\U0001F5D1', "lixeira"}, {U'\U0001F4BE', "save"},
    {U'\U0001F441', "olho"}, {U'\U0001F91D', "aperto"}, {U'\u2714', "check"}, {U'\u2713', "check"},
    {U'\U0001F3C6', "trofeu"}, {U'\u23F8', "pausa"},  {U'\u2715', "x"},
};

struct CoresIcone {
    const char* normal;
    const char* ativa;
};

// A kind that matches no test gets the colours of "secundario". The filled kinds keep white in
// both states.
CoresIcone cores_icone(const QString& tipo) {
    if (tipo == u"primario" || tipo == u"destrutivo") return {"#FFFFFF", "#FFFFFF"};
    if (tipo == u"ghost") return {tokens::TEXTO_3, tokens::TEXTO};
    return {tokens::TEXTO_2, tokens::TEXTO};
}

QLabel* rotulo_com_nome(const QString& texto, const char* nome, bool quebra = false) {
    auto* l = new QLabel(texto);
    // QLabel's default format guesses, and would switch to rich text for a string that looks like
    // markup.
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QString::fromLatin1(nome));
    l->setWordWrap(quebra);
    return l;
}

}  // namespace

// ---- Painting ----

QColor qcor(const QString& valor) {
    // QColor's string constructor does not read the rgba() form. "rgba(255, 255, 255, 0.5)" is cut
    // between the parentheses into four parts, three integers and an alpha from 0 to 1. With any
    // other number of parts the text falls through to QColor(valor), which gives an invalid colour
    // when it cannot parse it.
    if (valor.startsWith(QLatin1String("rgba"))) {
        const qsizetype a = valor.indexOf(u'('), b = valor.lastIndexOf(u')');
        const QStringList partes = valor.mid(a + 1, b - a - 1).split(u',');
        if (partes.size() == 4) {
            QColor c(partes[0].trimmed().toInt(), partes[1].trimmed().toInt(), partes[2].trimmed().toInt());
            c.setAlphaF(static_cast<float>(partes[3].trimmed().toDouble()));
            return c;
        }
    }
    return QColor(valor);
}

QLinearGradient gradiente_cta(qreal x0, qreal y0, qreal x1, qreal y1, std::span<const char* const> cores) {
    QLinearGradient g(x0, y0, x1, y1);
    const auto n = cores.size();
    // Three colours land at 0, 0.5 and 1. A single colour goes to 0, which avoids dividing by n -
    // 1 = 0, and an empty span sets no stop.
    for (std::size_t i = 0; i < n; ++i)
        g.setColorAt(n > 1 ? static_cast<qreal>(i) / static_cast<qreal>(n - 1) : 0.0, qcor(QString::fromLatin1(cores[i])));
    return g;
}

void desenhar_anel_foco(QPainter& p, const QRectF& rect, qreal raio) {
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(qcor(QString::fromLatin1(tokens::ANEL_FOCO)), tokens::ANEL_FOCO_LARGURA));
    // A pen is centred on its path, so half its width would fall outside the rectangle: a width of
    // 3 needs an inset of 1.5.
    const qreal m = tokens::ANEL_FOCO_LARGURA / 2.0;
    p.drawRoundedRect(rect.adjusted(m, m, -m, -m), raio, raio);
    p.restore();
}

// The painted widget is the QObject parent of this object, and this object that of the animation,
// so both go away with the widget and nobody deletes them by hand.
Hover::Hover(QWidget* widget) : QObject(widget), widget_(widget), anim_(new QVariantAnimation(this)) {
    anim_->setDuration(tokens::DURACAO_RAPIDA);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        valor_ = v.toDouble();
        if (widget_) widget_->update();
    });
}

// Each run starts at the current valor_, not at 0 or 1: a pointer that leaves at 0.4 fades from
// 0.4 to 0 without a jump. A repeated call towards the same end leaves the running animation
// alone, so its time is not stretched.
void Hover::ir(bool ligado) {
    const double alvo = ligado ? 1.0 : 0.0;
    if (rodando()) {
        if (std::abs(anim_->endValue().toDouble() - alvo) < 0.001) return;
        // Running the other way: reverse from where it is, even before its first step.
        anim_->stop();
    }
    // Already at the target, so there is nothing to animate. The repaint is still needed because
    // intensidade_hover also depends on the hover flag, which may have changed while valor_ stood
    // still.
    if (std::abs(valor_ - alvo) < 0.001) {
        if (widget_) widget_->update();
        return;
    }
    anim_->setStartValue(valor_);
    anim_->setEndValue(alvo);
    anim_->start();
}

bool Hover::rodando() const { return anim_->state() == QAbstractAnimation::Running; }

void Pintavel::anotar_foco(const QFocusEvent* e, bool entrou) {
    // Every reason but the mouse counts, including setFocus() from code. The event is not read
    // when the focus is leaving.
    foco_teclado = entrou && e->reason() != Qt::MouseFocusReason;
}

// With hover set and no animation running the answer is 1 even if valor() is still 0, which is the
// case when hover was set without calling ir(). While an animation runs its value wins, so the
// pointer's entry fades in. Without a Hover the look switches between 0 and 1.
double intensidade_hover(const QWidget* w) {
    const auto* p = dynamic_cast<const Pintavel*>(w);
    if (!p) return 0.0;
    if (!p->hv) return p->hover ? 1.0 : 0.0;
    if (p->hover && !p->hv->rodando()) return 1.0;
    return p->hv->valor();
}

bool foco_visivel(const QWidget* w) {
    // A cross-cast: QWidget and Pintavel are unrelated bases of the painted widget, so only a
    // dynamic_cast gets from one to the other.
    const auto* p = dynamic_cast<const Pintavel*>(w);
    if (!p) return false;
    if (w->hasFocus() && p->foco_teclado) return true;
    return p->hover && !w->underMouse();
}

namespace {

// The ring drawn over a painted item that has no ring of its own.
class AnelSobreposto : public QWidget {
public:
    AnelSobreposto(QWidget* pai, qreal raio) : QWidget(pai), raio_(raio) {
        // The overlay covers the whole item; without this it would take the clicks meant for the
        // item.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // An explicit hide keeps the ring from appearing together with its parent. FiltroTeclado
        // shows it when keyboard focus arrives.
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        desenhar_anel_foco(p, rect(), raio_);
    }

private:
    qreal raio_;
};

// Gives key handling and focus tracking to a widget from outside, without subclassing it. The
// filter and its optional ring are children of the widget, so they live as long as it does.
class FiltroTeclado : public QObject {
public:
    FiltroTeclado(QWidget* w, bool anel, qreal raio)
        : QObject(w), w_(w), anel_(anel ? new AnelSobreposto(w, raio) : nullptr) {}

    bool eventFilter(QObject* o, QEvent* e) override {
        if (o != w_) return false;
        switch (e->type()) {
        case QEvent::KeyPress: {
            const int k = static_cast<QKeyEvent*>(e)->key();
            const char* metodo = nullptr;
            if (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) metodo = "acionar";
            else if (k == Qt::Key_Delete || k == Qt::Key_Menu) metodo = "menu_por_controle";
            // The meta-object lists only slots, signals and invokable methods, so acionar() must
            // be declared as one to be found. When the method is missing the key is not consumed:
            // Delete on an item without menu_por_controle() goes on to the widget itself.
            if (metodo && w_->metaObject()->indexOfMethod(QByteArray(metodo) + "()") >= 0) {
                // Exceptions must not travel through Qt's event dispatch, so they stop here. The
                // key counts as handled either way.
                try {
                    QMetaObject::invokeMethod(w_, metodo, Qt::DirectConnection);
                } catch (...) {
                }
                return true;
            }
            return false;
        }
        case QEvent::FocusIn:
        case QEvent::FocusOut: {
            const bool entrou = e->type() == QEvent::FocusIn;
            const bool teclado = entrou && static_cast<QFocusEvent*>(e)->reason() != Qt::MouseFocusReason;
            // Applies the rule of Pintavel::anotar_foco, which is protected and cannot be called
            // from here.
            if (auto* p = dynamic_cast<Pintavel*>(w_)) p->foco_teclado = teclado;
            if (anel_) {
                // The ring is fitted to the item before it shows, then raised, because children
                // added after it would otherwise be drawn on top.
                anel_->setGeometry(w_->rect());
                anel_->setVisible(teclado);
                anel_->raise();
            }
            w_->update();
            // Returning false lets the widget receive its own focus event as well.
            return false;
        }
        case QEvent::Resize:
            if (anel_) anel_->setGeometry(w_->rect());
            return false;
        default:
            return false;
        }
    }

private:
    QWidget* w_;
    AnelSobreposto* anel_;
};

}  // namespace

// Qt::TabFocus leaves clicks out, so clicking the item does not move the focus to it. Each call
// installs another filter, so call it once per widget.
void alcance_por_teclado(QWidget* w, bool anel, qreal raio) {
    if (!w) return;
    w->setFocusPolicy(Qt::TabFocus);
    w->installEventFilter(new FiltroTeclado(w, anel, raio));
}

// ---- Cards and labels ----

Cartao::Cartao(bool destaque, QWidget* parent, bool grande) : QFrame(parent) {
    // The highlight wins over the size for the name, while the margin below looks at the size
    // alone: with both flags set the card is cartaoDestaque with the wide margin.
    setObjectName(destaque ? QStringLiteral("cartaoDestaque")
                           : grande ? QStringLiteral("cartaoGrande") : QStringLiteral("cartao"));
    col = new QVBoxLayout(this);
    const int m = grande ? tokens::ESPACO[6] : tokens::ESPACO[4];
    col->setContentsMargins(m, m, m, m);
    col->setSpacing(tokens::ESPACO[3]);
}

QLabel* titulo(const QString& texto) {
    QLabel* l = rotulo_com_nome(texto, "tituloTela");
    l->setFont(fontes::fonte("pagina"));
    return l;
}
// Section titles and field labels stay on one line; subtitulo and apoio wrap.
QLabel* titulo_secao(const QString& texto) { return rotulo_com_nome(texto, "tituloSecao"); }
QLabel* subtitulo(const QString& texto) { return rotulo_com_nome(texto, "subtitulo", true); }
QLabel* rotulo(const QString& texto) { return rotulo_com_nome(texto, "rotulo"); }
QLabel* apoio(const QString& texto) { return rotulo_com_nome(texto, "apoio", true); }

void tom(QLabel* lb, const QString& nome) {
    if (!lb) return;
    // A style sheet matches property selectors while polishing, so the property has to be set
    // before the unpolish and polish pair.
    lb->setProperty("tom", nome);
    lb->style()->unpolish(lb);
    lb->style()->polish(lb);
    lb->update();
}

QLabel* simbolo(const QString& nome, const QString& cor, int tam) {
    auto* l = new QLabel;
    l->setPixmap(icones::pixmap(nome, cor, tam));
    l->setFixedSize(tam, tam);
    return l;
}

QFrame* separador() {
    auto* f = new QFrame;
    f->setObjectName(QStringLiteral("separador"));
    f->setFixedHeight(1);
    return f;
}

// Gives up at the first lower-case letter, since the text is then not written in capitals. "AÇÃO
// 2" has letters, none lower case, and six code points, so it becomes "Ação 2"; "FPS" has three
// and stays.
QString frase(const QString& texto) {
    bool letras = false;
    for (QChar c : texto) {
        if (c.isLetter()) {
            letras = true;
            if (c.isLower()) return texto;
        }
    }
    if (!letras || texto.toUcs4().size() <= 3) return texto;
    // At least four code points are left here, so reading position 0 below is in range.
    const QString baixo = texto.toLower();
    // The first code point, which may be two UTF-16 units.
    const int n = baixo.at(0).isHighSurrogate() && baixo.size() > 1 ? 2 : 1;
    return baixo.left(n).toUpper() + baixo.mid(n);
}

// Walks the text one code point at a time. For "a", U+1F3C6, "b" and n = 2 the index goes 0, 1, 3,
// and the cut falls after the pair instead of inside it. An unpaired surrogate counts as one, n of
// 0 gives an empty text, and a large n the whole text.
QString primeiros_pontos(const QString& texto, qsizetype n) {
    qsizetype i = 0;
    for (qsizetype vistos = 0; i < texto.size() && vistos < n; ++vistos) {
        const bool par = texto.at(i).isHighSurrogate() && i + 1 < texto.size() && texto.at(i + 1).isLowSurrogate();
        i += par ? 2 : 1;
    }
    return texto.left(i);
}

OpcoesBotao opcoes_de_botao(std::function<void()> ao_clicar, bool primario, const QString& icone) {
    OpcoesBotao o;
    o.primario = primario;
    o.ao_clicar = std::move(ao_clicar);
    // An empty name must leave the optional unset: botao() would take a set but empty icon as "no
    // icon" and ignore the text's leading glyph.
    if (!icone.isEmpty()) o.icone = icone;
    return o;
}

QWidget* secao(const QString& texto, const QString& descricao) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, tokens::ESPACO[7] - tokens::ESPACO[2], 0, tokens::ESPACO[2]);
    v->setSpacing(tokens::ESPACO[1]);
    // Only the heading goes through frase(); the description is shown as written.
    v->addWidget(rotulo_com_nome(frase(texto), "secao"));
    if (!descricao.isEmpty()) v->addWidget(apoio(descricao));
    v->addSpacing(tokens::ESPACO[2]);
    v->addWidget(separador());
    return w;
}

// ---- Buttons and fields ----

namespace detail {

// The glyph must be followed by white space, so "+1" stays whole while "+ Novo" gives "mais" and
// "Novo". An emoji variation selector (U+FE0F) after the glyph is dropped with it. "A casa" also
// fits the pattern, but "A" is not in GLIFOS, so the text comes back untouched and untrimmed.
std::pair<QString, QString> separar_glifo(const QString& texto) {
    static const QRegularExpression inicio(QStringLiteral("^\\s*(\\S)\\x{FE0F}?\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch m = inicio.match(texto);
    if (!m.hasMatch()) return {{}, texto};
    const QList<uint> ponto = m.captured(1).toUcs4();
    if (ponto.size() != 1) return {{}, texto};
    const auto it = GLIFOS.find(static_cast<char32_t>(ponto.front()));
    if (it == GLIFOS.end()) return {{}, texto};
    return {QString::fromLatin1(it->second), texto.mid(m.capturedEnd()).trimmed()};
}

}  // namespace detail

void aplicar_icone(QAbstractButton* b, const QString& nome, const QString& tipo, int tam) {
    if (!b) return;
    if (nome.isEmpty()) {
        b->setIcon(QIcon());
        return;
    }
    const CoresIcone cores = cores_icone(tipo);
    // The gap between icon and text is part of the icon's width and is 0 for a button without
    // text. The text must therefore be set before this call, as botao() and definir_texto() do.
    const int folga = b->text().isEmpty() ? 0 : tokens::ESPACO[1];
    icones::OpcoesIcone o;
    o.tam = tam;
    o.cor_ativa = QString::fromLatin1(cores.ativa);
    o.folga = folga;
    b->setIcon(icones::icone(nome, QString::fromLatin1(cores.normal), o));
    b->setIconSize(QSize(tam + folga, tam));
}

// A text without a known glyph leaves the current icon in place: a button made from "⬇  Baixar"
// and changed to "Cancelar" still shows the download icon. Call aplicar_icone with an empty name
// to remove it.
void definir_texto(QAbstractButton* b, const QString& texto) {
    if (!b) return;
    const auto [icone, resto] = detail::separar_glifo(texto);
    b->setText(resto);
    if (!icone.isEmpty()) {
        // botao() stores the kind in this property; a button made elsewhere may lack it and gets
        // the secondary colours.
        const QString tipo = b->property("tipo").toString();
        aplicar_icone(b, icone, tipo.isEmpty() ? QStringLiteral("secundario") : tipo);
    }
}

QPushButton* botao(const QString& texto, const OpcoesBotao& opcoes) {
    // An explicit kind wins over the primario flag.
    const QString tipo = opcoes.tipo ? *opcoes.tipo
                         : opcoes.primario ? QStringLiteral("primario") : QStringLiteral("secundario");
    const auto [glifo, resto] = detail::separar_glifo(texto);
    auto* b = new QPushButton(resto);
    b->setProperty("tipo", tipo);
    if (tipo != u"secundario") b->setObjectName(tipo);
    b->setCursor(Qt::PointingHandCursor);
    // An explicit icon replaces the glyph's, but the glyph has already been cut from the text.
    const QString icone = opcoes.icone ? *opcoes.icone : glifo;
    if (!icone.isEmpty()) aplicar_icone(b, icone, tipo);
    // With the button as context the connection ends when the button does. The lambda holds its
    // own copy of the callback, so the options may be temporary.
    if (opcoes.ao_clicar) QObject::connect(b, &QPushButton::clicked, b, [f = opcoes.ao_clicar] { f(); });
    if (opcoes.largura) b->setMinimumWidth(*opcoes.largura);
    return b;
}

QPushButton* botao_icone(const QString& nome, const QString& dica, std::function<void()> ao_clicar, int tam) {
    auto* b = new QPushButton;
    b->setObjectName(QStringLiteral("botaoIcone"));
    icones::OpcoesIcone o;
    o.tam = tam;
    o.cor_ativa = QString::fromLatin1(tokens::TEXTO);
    b->setIcon(icones::icone(nome, QString::fromLatin1(tokens::TEXTO_3), o));
    b->setIconSize(QSize(tam, tam));
    b->setToolTip(dica);
    // The button has no text, so without this name a screen reader would have nothing to announce.
    b->setAccessibleName(dica);
    b->setCursor(Qt::PointingHandCursor);
    if (ao_clicar) QObject::connect(b, &QPushButton::clicked, b, [f = std::move(ao_clicar)] { f(); });
    return b;
}

QPushButton* chip(const QString& texto, bool marcado) {
    auto* b = new QPushButton(texto);
    b->setObjectName(QStringLiteral("chip"));
    b->setCheckable(true);
    b->setChecked(marcado);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLineEdit* campo_busca(const QString& dica_) {
    const QString dica = dica_.isEmpty() ? tx("widgets.buscar") : dica_;
    auto* e = new QLineEdit;
    e->setPlaceholderText(dica);
    e->setAccessibleName(dica);
    e->setClearButtonEnabled(true);
    e->addAction(QIcon(icones::pixmap(QStringLiteral("busca"), QString::fromLatin1(tokens::TEXTO_3), 16)),
                 QLineEdit::LeadingPosition);
    return e;
}

// ---- Containers ----

QWidget* linha(std::initializer_list<QWidget*> itens, int espaco, int estica) {
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("linha"));
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(espaco);
    // Counts null entries too, so `estica` is a position in the list as written: in {a, nullptr,
    // b} the value 2 stretches b. The default of -1 matches no entry.
    int i = 0;
    for (QWidget* item : itens) {
        if (!item)
            h->addStretch(1);
        else
            h->addWidget(item, i == estica ? 1 : 0);
        ++i;
    }
    return w;
}

QScrollArea* rolagem(QWidget* conteudo) {
    auto* s = new QScrollArea;
    // The content follows the viewport's width. It has to be able to shrink or wrap, because there
    // is no horizontal bar to reach what sticks out.
    s->setWidgetResizable(true);
    s->setFrameShape(QFrame::NoFrame);
    s->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a Tab stop of its own (it would show no focus): Tab goes to what it holds, and the
    // area scrolls to the widget that takes the focus.
    s->setFocusPolicy(Qt::NoFocus);
    // The area takes ownership of the content here.
    s->setWidget(conteudo);
    return s;
}

QProgressBar* barra_progresso() {
    auto* b = new QProgressBar;
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    b->setFixedHeight(4);
    return b;
}

// ---- Choices ----

void ComboListaTardia::showPopup() {
    if (!tem_popup()) {
        // Called for its side effect: QComboBox builds the popup container when its view is first
        // asked for.
        view();
        // Replays the changes that changeEvent held back. The base handler is named explicitly and
        // runs synchronously, so an event on the stack is enough.
        for (const QEvent::Type t : {QEvent::StyleChange, QEvent::FontChange, QEvent::PaletteChange}) {
            QEvent e(t);
            QComboBox::changeEvent(&e);
        }
    }
    QComboBox::showPopup();
}

// The popup is a direct child frame of the combo, made on its first use.
bool ComboListaTardia::tem_popup() const {
    // Any direct QFrame child counts, and QLabel is a QFrame: giving the combo such a child would
    // make this true too early and end the saving.
    return findChild<QFrame*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
}

void ComboListaTardia::changeEvent(QEvent* e) {
    const auto t = e->type();
    // Other kinds of change reach QComboBox even before the popup exists, and once it does these
    // three take the normal path as well.
    if ((t == QEvent::StyleChange || t == QEvent::FontChange || t == QEvent::PaletteChange) && !tem_popup()) {
        const int m = minimumContentsLength();  // forgets the cached size hint
        // Setting an unchanged length does nothing in QComboBox, so the value goes up by one and
        // back, ending where it began.
        setMinimumContentsLength(m + 1);
        setMinimumContentsLength(m);
        QWidget::changeEvent(e);  // NOLINT(bugprone-parent-virtual-call): only the popup is left out
        return;
    }
    QComboBox::changeEvent(e);
}

}  // namespace tavix::ui
