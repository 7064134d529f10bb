/*
 * Carries a background task's progress and result to the GUI thread, turns a captured exception
 * into display text, and shows a fading notice in a window's corner. Worker code emits through a
 * shared emitter object whose signals are forwarded to the task's own, so a worker needs no
 * pointer to the task. A notice positions itself, fades in while rising, and starts a single-shot
 * timer; timer and close button both lead to the same exit fade, which ends by closing and
 * deleting the widget.
 */
#include "ui_qt/widgets_tarefa.hpp"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>

#include "tavix_core/erro.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace detail {

// The emitter belongs to the thread that calls this, and its deferred deletion needs that thread's
// event loop.
std::shared_ptr<EmissorTarefa> novo_emissor() {
    // The last owner may be a worker thread: the object goes away on its own (GUI) thread.
    return std::shared_ptr<EmissorTarefa>(new EmissorTarefa, [](EmissorTarefa* e) { e->deleteLater(); });
}

}  // namespace detail

Tarefa::Tarefa() : emissor_(detail::novo_emissor()) {
    // Queued connections copy their arguments through the metatype system, so both types are
    // registered before any worker can emit them.
    qRegisterMetaType<std::any>("std::any");
    qRegisterMetaType<std::exception_ptr>("std::exception_ptr");
    // Receiver `this` lives on the GUI thread: emissions from a worker arrive queued, in order.
    connect(emissor_.get(), &detail::EmissorTarefa::progresso, this, &Tarefa::progresso);
    connect(emissor_.get(), &detail::EmissorTarefa::terminou, this, &Tarefa::terminou);
}

void Tarefa::relatar(const QString& msg, double pct) { emit emissor_->progresso(msg, pct); }

std::function<void(const std::string&, double)> Tarefa::relator() const {
    // Captures the shared emitter rather than `this`, so the callback can outlive the task; with
    // the task gone, its emissions reach no receiver.
    return [em = emissor_](const std::string& msg, double pct) {
        emit em->progresso(QString::fromStdString(msg), pct);
    };
}

// Rethrows to recover the type: a `std::exception` gets its own message, anything else a generic
// one. The null check comes first because rethrowing a null pointer is undefined.
QString mensagem_erro(const std::exception_ptr& erro) {
    if (!erro) return {};
    try {
        std::rethrow_exception(erro);
    } catch (const std::exception& e) {
        return QString::fromStdString(para_o_jogador(e));
    } catch (...) {
        return tx("widgets.erro_desconhecido");
    }
}

namespace {

struct IconeToast {
    const char* nome;
    const char* cor;
};

IconeToast icone_do_tipo(const QString& tipo) {
    if (tipo == u"ok") return {"ok", tokens::SUCESSO_TEXTO};
    if (tipo == u"aviso") return {"aviso", tokens::AVISO};
    if (tipo == u"erro") return {"erro", tokens::ERRO_TEXTO};
    // Any unrecognised type, an empty one included, looks like "info".
    return {"info", tokens::VIOLETA_TEXTO};
}

}  // namespace

Toast::Toast(QWidget* janela, const QString& texto, const QString& tipo, int duracao_ms)
    : QFrame(janela), efeito_(new QGraphicsOpacityEffect(this)) {
    setObjectName(QStringLiteral("dialogo"));
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setProperty("tipo", tipo);
    setFocusPolicy(Qt::NoFocus);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(16, 12, 8, 12);
    h->setSpacing(12);
    const IconeToast ic = icone_do_tipo(tipo);
    h->addWidget(simbolo(QString::fromLatin1(ic.nome), QString::fromLatin1(ic.cor), 18), 0, Qt::AlignTop);
    auto* msg = new QLabel(texto);
    // Markup in the text is shown literally.
    msg->setTextFormat(Qt::PlainText);
    msg->setWordWrap(true);
    msg->setMaximumWidth(360);
    h->addWidget(msg, 1);
    QPushButton* fechar = botao_icone(QStringLiteral("x"), tx("widgets.fechar_aviso"), [this] { sair(); }, 16);
    fechar->setFocusPolicy(Qt::NoFocus);
    h->addWidget(fechar, 0, Qt::AlignTop);
    efeito_->setOpacity(0.0);
    setGraphicsEffect(efeito_);
    // The position below is computed from the final size, so the layout must be complete here.
    adjustSize();

    if (!janela) return;
    const QPoint lugar(janela->width() - width() - tokens::ESPACO[6],
                       janela->height() - height() - tokens::ESPACO[6]);
    // Starts 8 pixels below the resting place, still at opacity 0, so nothing flashes before the
    // fade begins.
    move(lugar + QPoint(0, 8));
    show();
    raise();

    entrada_ = new QPropertyAnimation(efeito_, "opacity", this);
    entrada_->setDuration(tokens::DURACAO);
    entrada_->setStartValue(0.0);
    entrada_->setEndValue(1.0);
    entrada_->setEasingCurve(QEasingCurve::OutCubic);
    subida_ = new QPropertyAnimation(this, "pos", this);
    subida_->setDuration(tokens::DURACAO_LENTA);
    subida_->setStartValue(lugar + QPoint(0, 8));
    subida_->setEndValue(lugar);
    subida_->setEasingCurve(QEasingCurve::OutCubic);
    entrada_->start();
    subida_->start();
    auto* espera = new QTimer(this);
    espera->setObjectName(QStringLiteral("esperaToast"));
    espera->setSingleShot(true);
    espera->setInterval(duracao_ms);
    connect(espera, &QTimer::timeout, this, &Toast::sair);
    espera->start();
}

double Toast::opacidade() const { return efeito_->opacity(); }

void Toast::sair() {
    if (!isVisible()) return;
    const double atual = efeito_->opacity();
    // Two animations must not drive the opacity at once. The rise moves only `pos`, so it may
    // continue.
    if (entrada_) entrada_->stop();
    // A repeated call restarts the fade from the current opacity; an animation stopped midway does
    // not emit `finished`, so the replaced one cannot close the toast early.
    if (saida_) {
        saida_->stop();
        saida_->deleteLater();
    }
    saida_ = new QPropertyAnimation(efeito_, "opacity", this);
    saida_->setDuration(tokens::DURACAO_RAPIDA);
    saida_->setStartValue(atual);
    saida_->setEndValue(0.0);
    saida_->setEasingCurve(QEasingCurve::OutCubic);
    connect(saida_, &QPropertyAnimation::finished, this, &QWidget::close);
    saida_->start();
}

Toast* toast(QWidget* pai, const QString& texto, const QString& tipo) {
    if (!pai) return nullptr;
    QWidget* janela = pai->window();
    if (!janela) return nullptr;
    // The window owns the toast, which deletes itself after fading out, so callers should not keep
    // the raw pointer.
    return new Toast(janela, texto, tipo);
}

}  // namespace tavix::ui
