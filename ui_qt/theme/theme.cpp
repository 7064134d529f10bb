#include "ui_qt/theme/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QIconEngine>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/qss.hpp"

namespace tavix::ui::theme {

namespace {

// An icon that asks for its content the first time it is drawn or measured: a line edit makes
// its clear button at once, but draws it only once there is text to clear.
class IconeAdiado : public QIconEngine {
public:
    explicit IconeAdiado(std::function<QIcon()> buscar) : estado_(std::make_shared<Estado>()) {
        estado_->buscar = std::move(buscar);
    }
    IconeAdiado(const IconeAdiado&) = default;

    void paint(QPainter* p, const QRect& r, QIcon::Mode m, QIcon::State s) override {
        icone().paint(p, r, Qt::AlignCenter, m, s);
    }
    QSize actualSize(const QSize& tam, QIcon::Mode m, QIcon::State s) override { return icone().actualSize(tam, m, s); }
    QPixmap pixmap(const QSize& tam, QIcon::Mode m, QIcon::State s) override { return icone().pixmap(tam, m, s); }
    QPixmap scaledPixmap(const QSize& tam, QIcon::Mode m, QIcon::State s, qreal escala) override {
        if (escala <= 0) escala = 1;
        return icone().pixmap(QSize(qRound(tam.width() / escala), qRound(tam.height() / escala)), escala, m, s);
    }
    QList<QSize> availableSizes(QIcon::Mode m, QIcon::State s) override { return icone().availableSizes(m, s); }
    QString iconName() override { return icone().name(); }
    bool isNull() override { return icone().isNull(); }
    QString key() const override { return QStringLiteral("IconeAdiado"); }
    QIconEngine* clone() const override { return new IconeAdiado(*this); }

private:
    struct Estado {
        std::function<QIcon()> buscar;
        std::optional<QIcon> icone;
    };
    QIcon& icone() {
        if (!estado_->icone) estado_->icone = estado_->buscar ? estado_->buscar() : QIcon();
        return *estado_->icone;
    }
    std::shared_ptr<Estado> estado_;  // shared by the copies
};

// The application's own style with one memo: the line edits' clear-button icon. The style looks
// it up in the desktop's icon theme each time a line edit turns its clear button on, and a miss
// (no such icon in the theme) is not remembered: tens of milliseconds of file look-ups for every
// search field. The icon comes from the style itself once for each layout direction and icon
// theme, the first time a clear button is drawn; everything else goes straight to the style.
class EstiloDoTema : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    QIcon standardIcon(StandardPixmap sp, const QStyleOption* opcao, const QWidget* w) const override {
        if (sp != SP_LineEditClearButton) return QProxyStyle::standardIcon(sp, opcao, w);
        const bool rtl = opcao ? opcao->direction == Qt::RightToLeft : QGuiApplication::isRightToLeft();
        const auto chave = std::make_pair(rtl, QIcon::themeName());
        const auto it = limpar_.find(chave);
        if (it != limpar_.end()) return it->second;
        QPointer<QStyle> base(baseStyle());
        QIcon adiado(new IconeAdiado([base, rtl] {
            if (!base) return QIcon();
            QStyleOption o;
            o.direction = rtl ? Qt::RightToLeft : Qt::LeftToRight;
            return base->standardIcon(SP_LineEditClearButton, &o);
        }));
        return limpar_.emplace(chave, adiado).first->second;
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
