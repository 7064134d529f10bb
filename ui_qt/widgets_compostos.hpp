#pragma once
// Composite widgets: the painted switch, the wrapping flow layout, the settings row, the
// key/value grid, the empty state and the painted sidebar item. GUI thread only.
#include <QAbstractButton>
#include <QFrame>
#include <QLayout>
#include <QList>
#include <QString>
#include <QWidget>

#include <initializer_list>
#include <utility>
#include <vector>

#include "ui_qt/widgets.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVariantAnimation;

namespace tavix::ui {

// A painted on/off switch with its text and the state word ("Ligado" / "Desligado").
class Interruptor : public QAbstractButton {
    Q_OBJECT
public:
    explicit Interruptor(const QString& texto, bool ligado = false, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    double posicao() const { return pos_; }
    QVariantAnimation* animacao() const { return anim_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool hitButton(const QPoint&) const override { return true; }

private:
    void animar(bool ligado);
    double pos_;
    QVariantAnimation* anim_;
};

// A layout that places its items left to right, each at its preferred size, and wraps to a new
// line; hidden items take no place, and the items of a line are centred on its height.
class Fluxo : public QLayout {
public:
    explicit Fluxo(QWidget* parent = nullptr, int espaco = 8);
    ~Fluxo() override;
    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int i) const override;
    QLayoutItem* takeAt(int i) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int largura) const override;
    void setGeometry(const QRect& r) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    // The gap between items and between lines.
    void setSpacing(int espaco) override;
    int spacing() const override;

private:
    int arranjar(const QRect& r, bool colocar) const;
    QList<QLayoutItem*> itens_;
    int espaco_;
};

// A settings row: label and optional description on the left, controls on the right.
class LinhaConfig : public QWidget {
    Q_OBJECT
public:
    LinhaConfig(const QString& rotulo_txt, const QString& descricao = {},
                std::initializer_list<QWidget*> controles = {}, bool separar = true);
    QLabel* rotulo;
    QLabel* descricao;
    QHBoxLayout* controles;
};

// A grid of (key, value) text pairs, `colunas` pairs per row.
class GradeChaveValor : public QFrame {
    Q_OBJECT
public:
    explicit GradeChaveValor(const std::vector<std::pair<QString, QString>>& pares, int colunas = 2);
};

// A centred empty state: icon, short title, one sentence, at most one action.
class EstadoVazio : public QWidget {
    Q_OBJECT
public:
    EstadoVazio(const QString& icone, const QString& titulo_txt, const QString& texto = {},
                QPushButton* acao = nullptr);
    void definir(const QString& icone, const QString& titulo_txt, const QString& texto = {});
    QLabel* icone_rotulo;
    QLabel* titulo_rotulo;
    QLabel* texto_rotulo;
};

// A painted sidebar item with a gradient indicator when checked.
//
// Its focus ring follows the keyboard and the controller, never the mouse: it shows while the
// item holds focus that came by Tab, Backtab, an arrow key between the items or a shortcut,
// and while the controller navigation selects it (`navFoco`). The focus the window hands its
// first Tab stop when it is activated shows none, and a mouse press on any sidebar item takes
// the keyboard's ring away, so a click never leaves two rows looking selected.
class ItemNavegacao : public QAbstractButton, public Pintavel {
    Q_OBJECT
public:
    explicit ItemNavegacao(const QString& texto, const QString& icone, QWidget* parent = nullptr);
    void definir_icone(const QString& nome);
    QSize sizeHint() const override { return {180, tokens::ALTURA_NAV}; }
    bool destaque = false;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    bool anel_de_foco() const;
    QString icone_;
};

}  // namespace tavix::ui
