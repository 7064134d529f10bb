#include "ui_qt/theme/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <map>
#include <utility>

#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/qss.hpp"

namespace tavix::ui::theme {

namespace {

// The application's own style with one memo: the line edits' clear-button icon. The style looks
// it up in the desktop's icon theme each time a line edit turns its clear button on, and a miss
// (no such icon in the theme) is not remembered: tens of milliseconds of file look-ups for every
// search field. The icon comes from the style itself the first time for each layout direction
// and icon theme; everything else goes straight to the style.
class EstiloDoTema : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap sp, const QStyleOption* opcao, const QWidget* w) const override {
        if (sp != SP_LineEditClearButton) return QProxyStyle::standardIcon(sp, opcao, w);
        const bool rtl = opcao ? opcao->direction == Qt::RightToLeft : QGuiApplication::isRightToLeft();
        const auto chave = std::make_pair(rtl, QIcon::themeName());
        const auto it = limpar_.find(chave);
        if (it != limpar_.end()) return it->second;
        return limpar_.emplace(chave, QProxyStyle::standardIcon(sp, opcao, w)).first->second;
    }

private:
    mutable std::map<std::pair<bool, QString>, QIcon> limpar_;
};

}  // namespace

void aplicar(QApplication& app) {
    // Once per application: the same kind of style Qt chose, wrapped. Once a stylesheet is set
    // the application's style is the stylesheet's, drawn over this one.
    static QPointer<QStyle> estilo;
    if (!estilo || estilo->parent() != &app) {
        if (QStyle* base = QStyleFactory::create(QApplication::style()->name())) {
            estilo = new EstiloDoTema(base);
            app.setStyle(estilo);
        }
    }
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
