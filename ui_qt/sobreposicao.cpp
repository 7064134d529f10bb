/*
 * Builds, animates and closes the modal panel laid over a window. A caller constructs it, stacks
 * header, body and footer into the card's column in the order wanted, then calls abrir, which
 * measures the finished card, centres it and starts the opening animation. The closing paths meet
 * in fechar, whose fade ends by hiding the panel, emitting fechada and closing the widget, which
 * deletes it. An event filter on the window keeps the panel's geometry in step with it, and one
 * animation pointer tracks whichever animation is running.
 */
#include "ui_qt/sobreposicao.hpp"

#include <QEasingCurve>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

Sobreposicao::Sobreposicao(QWidget* pai, int largura)
    : QWidget(pai ? pai->window() : nullptr), janela_(pai ? pai->window() : nullptr),
      efeito_(new QGraphicsOpacityEffect(this)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    cartao = new QFrame(this);
    cartao->setObjectName(QStringLiteral("sobreposicaoCartao"));
    cartao->setAttribute(Qt::WA_StyledBackground);
    col = new QVBoxLayout(cartao);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    const int largura_janela = janela_ ? janela_->width() : largura + 32;
    // Leaves 16 pixels on each side in a narrow window but doesn't shrink below 320 for that: with
    // largura 520, a 400-pixel window gives 368 and a 300-pixel one gives 320. Without a window
    // the card gets exactly largura.
    cartao->setFixedWidth(std::min(largura, std::max(320, largura_janela - 32)));
    // Starts fully transparent so that nothing flashes at full strength between show and the first
    // animation step. The effect sits on the overlay itself, so backdrop and card fade together.
    efeito_->setOpacity(0.0);
    setGraphicsEffect(efeito_);
    hide();
    if (janela_) {
        setGeometry(janela_->rect());
        janela_->installEventFilter(this);
    }
}

void Sobreposicao::cabecalho(const QString& marca, const QString& titulo, const QString& sub) {
    auto* cab = new QWidget;
    cab->setObjectName(QStringLiteral("linha"));
    auto* h = new QHBoxLayout(cab);
    h->setContentsMargins(24, 18, 16, 14);
    auto* coluna = new QVBoxLayout;
    coluna->setSpacing(2);
    if (!marca.isEmpty()) coluna->addWidget(apoio(frase(marca)));
    QLabel* t = titulo_secao(titulo);
    t->setWordWrap(true);
    coluna->addWidget(t);
    if (!sub.isEmpty()) coluna->addWidget(apoio(sub));
    h->addLayout(coluna, 1);
    // The call is virtual, so a subclass that overrides fechar also governs this button.
    h->addWidget(botao_icone(QStringLiteral("x"), tx("common.close"), [this] { fechar(); }), 0, Qt::AlignTop);
    col->addWidget(cab);
    col->addWidget(separador());
}

// Each call appends a new padded block to the card and returns its layout for the caller to fill.
// The block is owned by the card, so the returned pointer lives no longer than the overlay.
QVBoxLayout* Sobreposicao::corpo() {
    auto* caixa = new QWidget;
    caixa->setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(caixa);
    v->setContentsMargins(24, 20, 24, 20);
    v->setSpacing(12);
    col->addWidget(caixa);
    return v;
}

// Buttons keep the order given and are pushed to the right by the stretch. Null entries are
// skipped, so a caller can pass a button that exists only in some cases.
void Sobreposicao::rodape(std::initializer_list<QWidget*> botoes) {
    col->addWidget(separador());
    auto* linha_ = new QWidget;
    linha_->setObjectName(QStringLiteral("linha"));
    auto* h = new QHBoxLayout(linha_);
    h->setContentsMargins(24, 14, 24, 14);
    h->setSpacing(10);
    h->addStretch(1);
    for (QWidget* b : botoes)
        if (b) h->addWidget(b);
    col->addWidget(linha_);
}

void Sobreposicao::centrar() {
    cartao->adjustSize();
    const int x = (width() - cartao->width()) / 2;
    // Keeps the top of a tall card in view: in a 600-pixel window a 400-pixel card lands at 100,
    // while a 590-pixel one would land at 5 and is held at 16.
    const int y = std::max(16, (height() - cartao->height()) / 2);
    cartao->move(x, y);
}

void Sobreposicao::abrir() {
    if (janela_) setGeometry(janela_->rect());
    centrar();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    // Must be read after centrar, because this resting place is where the rise ends; the card
    // starts 8 pixels lower, so a rest at y 100 begins at 108.
    const QPoint lugar = cartao->pos();
    auto* grupo = new QParallelAnimationGroup(this);
    auto* opacidade = new QPropertyAnimation(efeito_, "opacity", grupo);
    opacidade->setDuration(tokens::DURACAO);
    opacidade->setStartValue(0.0);
    opacidade->setEndValue(1.0);
    opacidade->setEasingCurve(QEasingCurve::OutCubic);
    auto* subida = new QPropertyAnimation(cartao, "pos", grupo);
    subida->setDuration(tokens::DURACAO_LENTA);
    subida->setStartValue(lugar + QPoint(0, 8));
    subida->setEndValue(lugar);
    subida->setEasingCurve(QEasingCurve::OutCubic);
    grupo->addAnimation(opacidade);
    grupo->addAnimation(subida);
    animacao_ = grupo;
    grupo->start(QAbstractAnimation::DeleteWhenStopped);
}

void Sobreposicao::fechar() {
    // The flag is never reset, so repeated Esc presses or clicks during the fade can't start a
    // second one and fechada isn't emitted twice.
    if (!isVisible() || fechando_) return;
    fechando_ = true;
    // Stops an opening still in progress, which would otherwise go on driving the same opacity.
    // The fade then starts from the value reached, say 0.4, instead of jumping to 1.
    if (animacao_) animacao_->stop();
    auto* fade = new QPropertyAnimation(efeito_, "opacity", this);
    fade->setDuration(tokens::DURACAO_RAPIDA);
    fade->setStartValue(efeito_->opacity());
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::Linear);
    connect(fade, &QAbstractAnimation::finished, this, [this] {
        // Hidden before the signal, so a slot that calls aberta no longer finds this overlay. The
        // close comes last because it triggers the deletion.
        hide();
        emit fechada();
        if (janela_) janela_->removeEventFilter(this);
        close();
    });
    animacao_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

bool Sobreposicao::ao_botao_controle(const QString& botao) {
    if (botao != u"start") return false;
    QPushButton* b = botao_principal();
    if (!b) return false;
    b->animateClick();
    return true;
}

QPushButton* Sobreposicao::botao_principal() const {
    // A button counts as visible only if its ancestors are, so this gives null until the overlay
    // is shown.
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->objectName() == u"primario" && b->isVisible() && b->isEnabled()) return b;
    return nullptr;
}

void Sobreposicao::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), qcor(QString::fromLatin1(tokens::SCRIM)));
}

void Sobreposicao::mousePressEvent(QMouseEvent* e) {
    if (!cartao->geometry().contains(e->position().toPoint())) fechar();
    // Accepted inside the card as well as outside, so a press doesn't travel on to the window
    // underneath.
    e->accept();
}

void Sobreposicao::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        fechar();
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

// Being a child, the overlay isn't resized by the window on its own, so geometry and centring are
// redone here. The event is never consumed, and the window handles its resize as usual.
bool Sobreposicao::eventFilter(QObject* o, QEvent* e) {
    if (o == janela_ && e->type() == QEvent::Resize) {
        setGeometry(janela_->rect());
        centrar();
    }
    return false;
}

// Relies on child order: raise moves a widget to the end of its parent's children, so the last
// visible overlay is the one on top. Gives null when none is open.
Sobreposicao* aberta(QWidget* janela) {
    if (!janela) return nullptr;
    Sobreposicao* ultima = nullptr;
    for (QObject* filho : janela->children())
        if (auto* s = qobject_cast<Sobreposicao*>(filho); s && s->isVisible()) ultima = s;
    return ultima;
}

}  // namespace tavix::ui
