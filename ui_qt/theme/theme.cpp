#include "ui_qt/theme/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/qss.hpp"

namespace tavix::ui::theme {

void aplicar(QApplication& app) {
    fontes::registrar();
    app.setFont(fontes::fonte("corpo"));
    app.setStyleSheet(qss::gerar());
}

void foco_so_por_teclado(QWidget* raiz) {
    if (!raiz) return;
    const auto botoes = raiz->findChildren<QAbstractButton*>();
    for (QAbstractButton* b : botoes)
        if (b->focusPolicy() == Qt::StrongFocus) b->setFocusPolicy(Qt::TabFocus);
}

}  // namespace tavix::ui::theme
