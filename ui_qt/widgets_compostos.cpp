/*
 * Hand-painted controls and composite blocks for the screens. The two painted buttons leave the
 * checked, pressed and enabled states to QAbstractButton and add only what drawing needs: a knob
 * position moved by an animation, or a hover intensity and a keyboard focus flag. Their handlers
 * change state and ask for a repaint, and paintEvent derives the whole picture from that state.
 * The wrapping layout uses a single routine to measure and to place, so both agree on the line
 * breaks. The remaining blocks arrange labels and the caller's widgets in ordinary Qt layouts.
 */
#include "ui_qt/widgets_compostos.hpp"

#include <QApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"

namespace tavix::ui {

namespace {

QColor cor(const char* token) { return qcor(QString::fromLatin1(token)); }

// A focus change that only follows the window being left or entered again (or a popup
// opening over it): a sidebar item keeps the ring it had.
bool so_troca_de_janela(const QFocusEvent* e) {
    return e->reason() == Qt::ActiveWindowFocusReason || e->reason() == Qt::PopupFocusReason;
}

}  // namespace

// ---- Interruptor ----

Interruptor::Interruptor(const QString& texto, bool ligado, QWidget* parent)
    : QAbstractButton(parent), pos_(ligado ? 1.0 : 0.0), anim_(new QVariantAnimation(this)) {
    // The button must be checkable before setChecked has any effect. Both run before toggled is
    // connected, so a switch created on appears in place without sliding, and its accessible
    // description has to be set by hand below.
    setCheckable(true);
    setChecked(ligado);
    setText(texto);
    setAccessibleName(texto);
    setAccessibleDescription(ligado ? tx("widgets.estado_ligado") : tx("widgets.estado_desligado"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(fontes::fonte("corpo"));
    anim_->setDuration(tokens::DURACAO_RAPIDA);
    anim_->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pos_ = v.toDouble();
        update();
    });
    // toggled is emitted for clicks, keys and setChecked() from code alike, so the spoken state
    // and the knob follow every change. Setting the same value again emits nothing.
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        setAccessibleDescription(on ? tx("widgets.estado_ligado") : tx("widgets.estado_desligado"));
        animar(on);
    });
}

// Starts from where the knob is, so a second toggle at 0.3 turns back from 0.3. The stop is needed
// because start() has no effect on an animation that is already running.
void Interruptor::animar(bool ligado) {
    anim_->stop();
    anim_->setStartValue(pos_);
    anim_->setEndValue(ligado ? 1.0 : 0.0);
    anim_->start();
}

// Space toggles it through the button; Return and Enter do the same.
void Interruptor::keyPressEvent(QKeyEvent* e) {
    // Enter on the numeric keypad carries KeypadModifier, which is masked out so that it counts as
    // a plain key. Combinations such as Ctrl+Enter go to the base class.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) &&
        (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A held key is accepted but acts once; otherwise the switch would flip for as long as the
        // key is down.
        if (!e->isAutoRepeat()) click();
        e->accept();
        return;
    }
    QAbstractButton::keyPressEvent(e);
}

// Measures with the "off" word in both states, so toggling does not change the hint and move the
// layout. The text starts at 59 in paintEvent (track end 47 plus 12), so 56 + text + 8 leaves 5 px
// after it. Keep these numbers in step with the painting.
QSize Interruptor::sizeHint() const {
    const QFontMetrics fm(font());
    const QString medida = (text().isEmpty() ? QString() : text() + QStringLiteral("  ")) +
                           tx("widgets.desligado");
    return {56 + fm.horizontalAdvance(medida) + 8, std::max(tokens::ALTURA_CHIP, fm.height() + 8)};
}

void Interruptor::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int h = height();
    // The track starts at 3 to leave room for the focus ring, which is drawn on a rectangle 3 px
    // larger on each side and so begins at 0.
    const QRectF trilho(3, (h - 24) / 2.0, 44, 24);
    // navFoco is a dynamic property set from outside; when it was never set it reads as false.
    if (hasFocus() || property("navFoco").toBool()) desenhar_anel_foco(p, trilho.adjusted(-3, -3, 3, 3), 15);
    const bool on = isChecked();
    // The disabled case is tested first, so a disabled switch has the same fill on or off, and the
    // border and knob position tell the states apart.
    p.setBrush(!isEnabled() ? cor(tokens::CAMADA_HOVER) : on ? cor(tokens::VIOLETA) : cor(tokens::CAMADA_ATIVA));
    if (on)
        p.setPen(Qt::NoPen);
    else
        p.setPen(QPen(cor(tokens::BORDA_FORTE), 1));
    p.drawRoundedRect(trilho, 12, 12);
    p.setPen(Qt::NoPen);
    p.setBrush(isEnabled() ? QColor(Qt::white) : cor(tokens::DESABILITADO));
    // The knob is 18 wide with 3 px of track around it, which leaves 44 - 18 - 6 = 20 px of
    // travel: its left edge is at 6 when off and at 26 when on.
    p.drawEllipse(QRectF(trilho.left() + 3 + (44 - 18 - 6) * pos_, trilho.top() + 3, 18, 18));
    int x = static_cast<int>(trilho.right()) + 12;
    const QFontMetrics fm(font());
    if (!text().isEmpty()) {
        p.setPen(isEnabled() ? cor(tokens::TEXTO) : cor(tokens::DESABILITADO));
        p.drawText(QRect(x, 0, width() - x, h), Qt::AlignLeft | Qt::AlignVCenter, text());
        // Steps over the same text and two spaces that sizeHint() measures, so the state word fits
        // in the hinted width.
        x += fm.horizontalAdvance(text() + QStringLiteral("  "));
    }
    p.setPen(on ? cor(tokens::VIOLETA_TEXTO) : cor(tokens::TEXTO_3));
    p.drawText(QRect(x, 0, std::max(0, width() - x), h), Qt::AlignLeft | Qt::AlignVCenter,
               on ? tx("widgets.ligado") : tx("widgets.desligado"));
}

// ---- Fluxo ----

Fluxo::Fluxo(QWidget* parent, int espaco) : QLayout(parent), espaco_(espaco) {
    setContentsMargins(0, 0, 0, 0);
}

// A layout owns its items, so they are deleted here; the widgets they refer to belong to their
// parent widget. takeAt() returns null once the list is empty, which ends the loop.
Fluxo::~Fluxo() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void Fluxo::addItem(QLayoutItem* item) { itens_.append(item); }
int Fluxo::count() const { return static_cast<int>(itens_.size()); }
// Callers of a QLayout walk the items until they get null, so an index out of range must return it
// instead of failing. takeAt() keeps the same rule.
QLayoutItem* Fluxo::itemAt(int i) const { return i >= 0 && i < itens_.size() ? itens_.at(i) : nullptr; }
QLayoutItem* Fluxo::takeAt(int i) { return i >= 0 && i < itens_.size() ? itens_.takeAt(i) : nullptr; }
Qt::Orientations Fluxo::expandingDirections() const { return {}; }
bool Fluxo::hasHeightForWidth() const { return true; }
// A dry run with nothing moved. The rectangle's height may be 0 because arranjar() never reads it.
int Fluxo::heightForWidth(int largura) const { return arranjar(QRect(0, 0, largura, 0), false); }

void Fluxo::setGeometry(const QRect& r) {
    // The base class stores the rectangle, which geometry() then reports.
    QLayout::setGeometry(r);
    arranjar(r, true);
}

QSize Fluxo::sizeHint() const { return minimumSize(); }

// Items are placed at their preferred size: the widest one is the least width.
QSize Fluxo::minimumSize() const {
    // The height found here is that of the tallest single item. The height of the wrapped lines
    // depends on the width and comes from heightForWidth().
    QSize s;
    for (const QLayoutItem* item : itens_)
        if (!item->isEmpty()) s = s.expandedTo(item->sizeHint());
    return s;
}

// Collects items into a line until the next one does not fit, then closes the line and moves down.
// With width 100, spacing 8 and three items of 40 x 20, the first two use 88; the third would need
// 136, so it opens a second line at y = 28. The result is the total height, here 48.
int Fluxo::arranjar(const QRect& r, bool colocar) const {
    // Hidden items take no place; the items of a line are centred on its height.
    int y = r.y();
    QList<std::pair<QLayoutItem*, QSize>> linha;
    int largura_linha = 0, altura_linha = 0;
    // Moves y even when nothing is placed, so that measuring gives the same height as placing.
    auto fechar = [&] {
        if (colocar) {
            int x = r.x();
            for (const auto& [item, s] : linha) {
                item->setGeometry(QRect(QPoint(x, y + (altura_linha - s.height()) / 2), s));
                x += s.width() + espaco_;
            }
        }
        y += altura_linha + espaco_;
        linha.clear();
        largura_linha = altura_linha = 0;
    };
    for (QLayoutItem* item : itens_) {
        if (item->isEmpty()) continue;
        const QSize s = item->sizeHint();
        // An empty line is never closed, so an item wider than the rectangle gets a line of its
        // own instead of leaving a blank one above it.
        if (!linha.isEmpty() && largura_linha + espaco_ + s.width() > r.width()) fechar();
        largura_linha += (linha.isEmpty() ? 0 : espaco_) + s.width();
        altura_linha = std::max(altura_linha, s.height());
        linha.append({item, s});
    }
    // No visible items means no height. Without this return, closing the empty line would add
    // nothing but a gap.
    if (linha.isEmpty()) return 0;
    fechar();
    // Takes off the gap added after the last line, and the starting y, to turn a position into a
    // height.
    return y - espaco_ - r.y();
}

void Fluxo::setSpacing(int espaco) {
    espaco_ = espaco;
    // Drops the cached geometry so that Qt lays the items out again with the new gap.
    invalidate();
}

int Fluxo::spacing() const { return espaco_; }

// ---- LinhaConfig ----

LinhaConfig::LinhaConfig(const QString& rotulo_txt, const QString& descricao_txt,
                         std::initializer_list<QWidget*> lista, bool separar) {
    setObjectName(separar ? QStringLiteral("linhaConfig") : QStringLiteral("linha"));
    // Makes the widget paint the background its style sheet gives it.
    setAttribute(Qt::WA_StyledBackground);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, tokens::ESPACO[4], 0, tokens::ESPACO[4]);
    h->setSpacing(tokens::ESPACO[6]);
    auto* esquerda = new QVBoxLayout;
    esquerda->setSpacing(2);
    // The ui:: prefix is needed because inside the class `rotulo` names the member, which hides
    // the factory function.
    rotulo = ui::rotulo(rotulo_txt);
    rotulo->setWordWrap(true);
    descricao = apoio(descricao_txt);
    descricao->setVisible(!descricao_txt.isEmpty());
    esquerda->addWidget(rotulo);
    esquerda->addWidget(descricao);
    // The text column takes all the spare width and the controls keep their own size.
    h->addLayout(esquerda, 1);
    controles = new QHBoxLayout;
    controles->setSpacing(tokens::ESPACO[2]);
    // Null entries are skipped here, while in linha() they add a stretch.
    for (QWidget* w : lista)
        if (w) controles->addWidget(w);
    h->addLayout(controles, 0);
}

// ---- GradeChaveValor ----

GradeChaveValor::GradeChaveValor(const std::vector<std::pair<QString, QString>>& pares, int colunas) {
    setObjectName(QStringLiteral("gradeChaveValor"));
    // At least one column, because the count is a divisor below.
    colunas = std::max(1, colunas);
    auto* g = new QGridLayout(this);
    g->setContentsMargins(16, 12, 16, 12);
    g->setHorizontalSpacing(24);
    g->setVerticalSpacing(8);
    for (std::size_t i = 0; i < pares.size(); ++i) {
        // Each pair takes two grid columns, key then value. With colunas = 2, pair 3 goes to row 1
        // with its key in column 2 and its value in column 3.
        const int linha_ = static_cast<int>(i) / colunas;
        const int coluna = 2 * (static_cast<int>(i) % colunas);
        auto* chave = new QLabel(pares[i].first);
        chave->setTextFormat(Qt::PlainText);
        chave->setObjectName(QStringLiteral("chave"));
        auto* valor = new QLabel(pares[i].second);
        valor->setTextFormat(Qt::PlainText);
        valor->setObjectName(QStringLiteral("valor"));
        valor->setWordWrap(true);
        valor->setTextInteractionFlags(Qt::TextSelectableByMouse);
        g->addWidget(chave, linha_, coluna);
        g->addWidget(valor, linha_, coluna + 1);
    }
    // Only the value columns stretch (1 and 3 for two pairs per row), so the spare width goes to
    // the values and not to the keys.
    for (int c = 0; c < colunas; ++c) g->setColumnStretch(2 * c + 1, 1);
}

// ---- EstadoVazio ----

EstadoVazio::EstadoVazio(const QString& icone, const QString& titulo_txt, const QString& texto, QPushButton* acao) {
    setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 48, 24, 48);
    v->setSpacing(12);
    v->setAlignment(Qt::AlignHCenter);
    icone_rotulo = new QLabel;
    icone_rotulo->setFixedSize(32, 32);
    titulo_rotulo = new QLabel;
    titulo_rotulo->setTextFormat(Qt::PlainText);
    titulo_rotulo->setObjectName(QStringLiteral("secao"));
    titulo_rotulo->setAlignment(Qt::AlignCenter);
    texto_rotulo = apoio(QString());
    texto_rotulo->setAlignment(Qt::AlignCenter);
    texto_rotulo->setFixedWidth(460);
    v->addWidget(icone_rotulo, 0, Qt::AlignHCenter);
    v->addWidget(titulo_rotulo, 0, Qt::AlignHCenter);
    v->addWidget(texto_rotulo, 0, Qt::AlignHCenter);
    // The action is optional. Once added to the layout it becomes a child of this widget and is
    // deleted with it.
    if (acao) {
        v->addSpacing(8);
        v->addWidget(acao, 0, Qt::AlignHCenter);
    }
    // Must come last: definir() writes to the three labels created above.
    definir(icone, titulo_txt, texto);
}

// Can be called again at any time to change the message; the action button is not touched.
void EstadoVazio::definir(const QString& icone, const QString& titulo_txt, const QString& texto) {
    icone_rotulo->setPixmap(icones::pixmap(icone, QString::fromLatin1(tokens::TEXTO_3), 32));
    titulo_rotulo->setText(titulo_txt);
    texto_rotulo->setText(texto);
    if (texto.isEmpty()) {
        texto_rotulo->setMinimumHeight(0);
        texto_rotulo->hide();
    } else {
        // Reserves the height the wrapped text needs at 460, the fixed width given in the
        // constructor. Change both numbers together, or the text may be cut or leave a gap.
        texto_rotulo->setMinimumHeight(texto_rotulo->heightForWidth(460));
        texto_rotulo->show();
    }
}

// ---- ItemNavegacao ----

ItemNavegacao::ItemNavegacao(const QString& texto, const QString& icone, QWidget* parent)
    : QAbstractButton(parent), icone_(icone) {
    setText(texto);
    setAccessibleName(texto);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Clicks activate the item without giving it the focus, which mousePressEvent relies on.
    setFocusPolicy(Qt::TabFocus);
    setFixedHeight(tokens::ALTURA_NAV);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(fontes::fonte("corpo", {.familia = {}, .peso = 500}));
    // The Hover is a child of this item, so no destructor has to delete it.
    hv = new Hover(this);
}

void ItemNavegacao::definir_icone(const QString& nome) {
    // The pixmap is looked up by name at each paint, so a repaint is all a new name needs.
    icone_ = nome;
    update();
}

void ItemNavegacao::enterEvent(QEnterEvent* e) {
    hover = true;
    hv->ir(true);
    QAbstractButton::enterEvent(e);
}

// If hover was set without the animation, the intensity is already 0 here; Hover::ir then skips
// the animation but still repaints, so the highlight goes away.
void ItemNavegacao::leaveEvent(QEvent* e) {
    hover = false;
    hv->ir(false);
    QAbstractButton::leaveEvent(e);
}

// Hover plays no part here, unlike in foco_visivel(): the ring comes from keyboard focus or from
// the navFoco property.
bool ItemNavegacao::anel_de_foco() const {
    return (hasFocus() && foco_teclado) || property("navFoco").toBool();
}

void ItemNavegacao::mousePressEvent(QMouseEvent* e) {
    // A click does not move the focus, so an item reached by Tab, this one or another, would go on
    // showing its ring. Clearing its flag hides the ring while the focus stays where it is.
    if (auto* f = qobject_cast<ItemNavegacao*>(QApplication::focusWidget()); f && f->foco_teclado) {
        f->foco_teclado = false;
        f->update();
    }
    QAbstractButton::mousePressEvent(e);
}

// Stricter than Pintavel::anotar_foco: only Tab, Shift+Tab and shortcuts turn the ring on, and
// focus given by code turns it off. Switching windows leaves the flag alone on the way out and
// back in, so an item that had the ring gets it back.
void ItemNavegacao::focusInEvent(QFocusEvent* e) {
    const Qt::FocusReason r = e->reason();
    if (r == Qt::TabFocusReason || r == Qt::BacktabFocusReason || r == Qt::ShortcutFocusReason)
        foco_teclado = true;
    else if (!so_troca_de_janela(e))
        foco_teclado = false;
    QAbstractButton::focusInEvent(e);
}

void ItemNavegacao::focusOutEvent(QFocusEvent* e) {
    if (!so_troca_de_janela(e)) foco_teclado = false;
    QAbstractButton::focusOutEvent(e);
}

void ItemNavegacao::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(tokens::ESPACO[3], 0, -tokens::ESPACO[3], 0);
    const double v = intensidade_hover(this);
    const bool foco = anel_de_foco();
    const int y_icone = (height() - tokens::ICONE_NAV) / 2;
    // The highlighted item is drawn completely in this branch and returns; its look does not
    // depend on the checked state.
    if (destaque) {
        // The gradient is not blended: it switches to the hover colours when the transition passes
        // half way. Being pressed wins over both.
        const auto& cores = isDown() ? tokens::CTA_PRESSIONADO : v > 0.5 ? tokens::CTA_HOVER : tokens::CTA;
        p.setPen(Qt::NoPen);
        p.setBrush(gradiente_cta(area.left(), 0, area.right(), 0, cores));
        const qreal r = area.height() / 2;
        p.drawRoundedRect(area, r, r);
        if (foco) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(Qt::white, 2));
            // Inset by half the 2 px pen so the line stays inside the pill, with the radius
            // reduced by the same 1 px to keep the curves parallel.
            p.drawRoundedRect(area.adjusted(1, 1, -1, -1), r - 1, r - 1);
        }
        const int x = static_cast<int>(area.left()) + tokens::ESPACO[4];
        p.drawPixmap(x, y_icone, icones::pixmap(icone_, QStringLiteral("#FFFFFF"), tokens::ICONE_NAV));
        p.setPen(Qt::white);
        p.setFont(fontes::fonte("corpo", {.familia = {}, .peso = 600}));
        const int xt = x + tokens::ICONE_NAV + 12;
        p.drawText(QRect(xt, 0, static_cast<int>(area.right()) - 8 - xt, height()),
                   Qt::AlignLeft | Qt::AlignVCenter, text());
        return;
    }
    // Checked items keep a steady 0.05 whatever the hover. Otherwise the layer fades in, so v =
    // 0.5 gives 0.025, and a press raises either one to 0.10. At 0 nothing is drawn.
    double alfa = isChecked() ? 0.05 : 0.05 * v;
    if (isDown()) alfa = 0.10;
    if (alfa > 0) {
        QColor camada(Qt::white);
        camada.setAlphaF(static_cast<float>(alfa));
        p.setPen(Qt::NoPen);
        p.setBrush(camada);
        p.drawRoundedRect(area, 10, 10);
    }
    if (isChecked()) {
        // The marker stops 10 px short of each end, so an item 44 high would get a bar of 24. The
        // item's height must stay above 20 for a bar to remain.
        const QRectF barra(area.left(), area.top() + 10, 3, area.height() - 20);
        p.setPen(Qt::NoPen);
        p.setBrush(gradiente_cta(0, barra.top(), 0, barra.bottom()));
        p.drawRoundedRect(barra, 1.5, 1.5);
    }
    // Drawn after the layer and the marker so that neither covers the ring.
    if (foco) desenhar_anel_foco(p, area, 10);
    // One colour serves both icon and text, so they change together at the middle of the hover
    // transition. Disabled is tested first and wins over checked.
    const char* tinta = !isEnabled() ? tokens::DESABILITADO
                        : (isChecked() || v > 0.5) ? tokens::TEXTO : tokens::TEXTO_3;
    const int x = static_cast<int>(area.left()) + 12 + 2;
    p.drawPixmap(x, y_icone, icones::pixmap(icone_, QString::fromLatin1(tinta), tokens::ICONE_NAV));
    p.setPen(cor(tinta));
    p.setFont(font());
    const int xt = x + tokens::ICONE_NAV + 12;
    p.drawText(QRect(xt, 0, static_cast<int>(area.right()) - 8 - xt, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

}  // namespace tavix::ui
