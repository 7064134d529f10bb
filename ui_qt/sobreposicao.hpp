#pragma once
// The launcher's one kind of modal dialog: a panel inside the main window. It covers the whole
// window with a dimmed backdrop and shows a centred card that fades in while rising; a click
// outside the card, Esc or the controller's B (through the navigation) closes it with a fade.
// An overlay is opened once and deleted when it closes; `fechada` is emitted exactly once, after
// the closing fade and before the deletion. GUI thread only; nothing raises.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <initializer_list>

class QAbstractAnimation;
class QFrame;
class QGraphicsOpacityEffect;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

class Sobreposicao : public QWidget {
    Q_OBJECT
public:
    // Becomes a direct child of `pai`'s top-level window and follows its resizes.
    explicit Sobreposicao(QWidget* pai, int largura = 520);

    QFrame* cartao;
    QVBoxLayout* col;

    void cabecalho(const QString& marca, const QString& titulo, const QString& sub = {});
    QVBoxLayout* corpo();
    void rodape(std::initializer_list<QWidget*> botoes);
    void abrir();
    // Closes with a fade; nothing when not shown or already closing. Every way of closing
    // (the header's button, Esc, a click outside, the controller's B) goes through here, so an
    // overlay that must stay open for a while overrides it.
    virtual void fechar();
    // A newly pressed controller button ("a", "b", "start", "up"...); true when handled here.
    // The base takes only "start", clicking the primary button when there is one.
    virtual bool ao_botao_controle(const QString& botao);
    // The first visible, enabled push button named `primario` inside the overlay.
    QPushButton* botao_principal() const;

signals:
    void fechada();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void centrar();
    QPointer<QWidget> janela_;
    QGraphicsOpacityEffect* efeito_;
    QPointer<QAbstractAnimation> animacao_;
    bool fechando_ = false;
};

// The open overlay of a window: the last visible overlay among its direct children.
Sobreposicao* aberta(QWidget* janela);

}  // namespace tavix::ui
