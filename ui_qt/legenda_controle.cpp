/*
 * Lays out a centred row of key caps and action texts and keeps it in step with the controllers.
 * The constructor takes a first reading itself and later ones arrive through `ao_estados`; both
 * store the pair (connected, family) and lead to `reconstruir`, which replaces the whole row and
 * ends by deciding visibility. The free functions at the end take a fresh reading on each call and
 * share no state with the widget.
 */
#include "ui_qt/legenda_controle.hpp"

#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "ui_qt/controle_nav.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

LegendaControle::LegendaControle(const ItensLegenda& itens, QWidget* parent) : QWidget(parent), itens_(itens) {
    setObjectName(QStringLiteral("linha"));
    hide();
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 6, 0, 0);
    layout_->setSpacing(6);
    // Seeds the state before the first row is built, so the legend does not have to wait for an
    // emission. With no controller the family keeps its initial "xbox".
    const std::vector<controles::Estado> agora = controles::ler_estados();
    conectado_ = !agora.empty();
    if (conectado_) familia_ = agora.front().familia;
    reconstruir();
    if (NavegacaoControle* nav = detail::navegacao())
        ligacao_ = connect(nav, &NavegacaoControle::estados, this, &LegendaControle::ao_estados);
}

void LegendaControle::definir(const ItensLegenda& itens) {
    itens_ = itens;
    reconstruir();
}

void LegendaControle::desligar() {
    if (ligacao_) QObject::disconnect(ligacao_);
    ligacao_ = {};
}

// A position without a label in the family's table is shown as itself in capitals: "lb" becomes
// "LB".
QString LegendaControle::glifo(const QString& posicao) const {
    if (posicao == u"start") return rotulo_start(familia_);
    const QString r = rotulo_do_botao(familia_, posicao.toStdString());
    return r.isEmpty() ? posicao.toUpper() : r;
}

void LegendaControle::reconstruir() {
    // `takeAt` hands over the layout item, which must be deleted here; that does not delete the
    // widget inside. `deleteLater` only acts back in the event loop, so the old label is hidden at
    // once to keep it from showing over the new row.
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    layout_->addStretch(1);
    bool primeiro = true;
    for (const auto& [posicao, acao] : itens_) {
        if (!primeiro) {
            QLabel* sep = apoio(QStringLiteral("  \u2022  "));
            sep->setWordWrap(false);
            layout_->addWidget(sep);
        }
        primeiro = false;
        layout_->addWidget(tecla(glifo(posicao)));
        QLabel* texto = apoio(acao);
        texto->setWordWrap(false);
        layout_->addWidget(texto);
    }
    layout_->addStretch(1);
    aplicar_visibilidade();
}

void LegendaControle::aplicar_visibilidade() {
    // A parentless widget made visible would open as a window of its own.
    if (!parentWidget()) return;
    setVisible(conectado_ && !itens_.empty());
}

void LegendaControle::ao_estados(const std::vector<controles::Estado>& lista) {
    const bool conectado = !lista.empty();
    // An empty list keeps the last family, so the first one after a disconnection changes only
    // `conectado_` and hides the row, and the next one returns early.
    const std::string familia = conectado ? lista.front().familia : familia_;
    if (conectado == conectado_ && familia == familia_) return;
    conectado_ = conectado;
    familia_ = familia;
    reconstruir();
}

bool LegendaControle::event(QEvent* e) {
    const bool r = QWidget::event(e);
    if (e->type() == QEvent::ParentChange) {
        // Reparenting hides the widget after this event on some paths: apply once more once the
        // move is over.
        aplicar_visibilidade();
        QMetaObject::invokeMethod(this, &LegendaControle::aplicar_visibilidade, Qt::QueuedConnection);
    }
    return r;
}

void LegendaControle::closeEvent(QCloseEvent* e) {
    desligar();
    QWidget::closeEvent(e);
}

namespace legenda_controle {

bool controle_conectado() {
    try {
        return !controles::ler_estados().empty();
    } catch (...) {
        return false;
    }
}

bool pedir_controle() {
    try {
        return controles::sdl_disponivel() && !controle_conectado();
    } catch (...) {
        return false;
    }
}

}  // namespace legenda_controle

}  // namespace tavix::ui
