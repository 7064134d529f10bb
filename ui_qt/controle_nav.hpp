#pragma once
// Controller navigation of the whole launcher. Qt reads no game controller, so the one
// navigator polls the controllers through the core (controles::ler_estados) every 33 ms while
// the launcher is the active application, and turns what it reads into a selection that moves
// to the nearest item in the pressed direction; A activates, B closes what is open or goes back
// to the sidebar, X opens the item's menu, LB/RB switch sections. When another program comes to
// the front polling stops and the controllers are released (controles::encerrar), so a game
// never sees the launcher react. Without a controller nothing is ever selected.
//
// Contract with the main window (reached through Qt's meta-object system, so neither side
// includes the other): Q_INVOKABLE `botao_da_secao_atual()` answers the current section's
// sidebar item as a QObject or QWidget pointer (or null), Q_INVOKABLE `secao_vizinha(int)`
// shows the previous (-1) or next (+1) section. A child named "barraTitulo" is never a
// candidate. Overlays are ui_qt/sobreposicao's: `aberta`, `ao_botao_controle`, `fechar`, and the
// button named "primario" where the selection starts inside one.
//
// Navigable widgets, with no common base class:
// - Painted items declare Q_INVOKABLE `void acionar()` (what A does). They are candidates
//   unless they also declare Q_INVOKABLE `bool navegavel()` and it answers false at that
//   moment. Q_INVOKABLE `void menu_por_controle()` is what X calls, when present.
//   The selection flag of painted items is `Pintavel::hover` (ui_qt/widgets.hpp): a painted item
//   that derives from Pintavel shows the selection through it (set, repainted, keyboard focus
//   untouched). A painted item that is not a Pintavel is shown like a standard widget.
// - Standard widgets: any QAbstractButton, QComboBox, QLineEdit or QSlider whose focus policy is
//   not Qt::NoFocus. Selecting one sets its dynamic property "navFoco" to true, re-polishes it
//   (the stylesheet draws the ring from the property, not from focus) and gives it keyboard
//   focus; deselecting sets the property false and re-polishes.
//
// GUI thread only. Nothing raises: a fault inside one poll is logged under "CONTROLE" and the
// next poll starts afresh.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tavix_core/controles.hpp"

namespace tavix::ui {

class Sobreposicao;

class NavegacaoControle : public QObject {
    Q_OBJECT
public:
    static constexpr int INTERVALO_MS = 33;
    static constexpr double ATRASO_REPETICAO = 0.38;  // s before a held direction repeats
    static constexpr double PASSO_REPETICAO = 0.11;   // s between repeats
    static constexpr double ZONA_MORTA = 0.55;        // a stick direction needs strictly more

    // Becomes `atual`, follows the application's state and polls at once if it is active.
    explicit NavegacaoControle(QWidget* janela, QObject* parent = nullptr);
    ~NavegacaoControle() override;

    // The navigator made last; null once it is gone.
    static NavegacaoControle* atual();

    // The selected widget, or null. Overlays read it to know whether one of theirs is selected.
    QPointer<QWidget> alvo;
    // The selection from before the open overlay, restored once the overlay is gone.
    QPointer<QWidget> antes_do_modal;

    // Monotonic seconds; replaceable so the repeat timing can run on a test clock.
    std::function<double()> relogio;

    // One poll; the timer calls it every 33 ms while the application is active.
    void sondar();
    // Whether polling runs now.
    bool sondando() const { return timer_.isActive(); }

signals:
    // Every poll's controller states, in device order; also when there is none.
    void estados(const std::vector<tavix::controles::Estado>& lista);

private:
    void mudou_estado_da_aplicacao(Qt::ApplicationState estado);
    void sondar_sem_excecao();

    QWidget* selecao_valida();
    QWidget* restaurar_antes_do_modal();
    std::vector<QWidget*> candidatos() const;
    void marcar(QWidget* novo);
    void mover(const std::string& direcao);
    void ativar();
    void voltar();
    void menu();
    void trocar_secao(int passo);
    QWidget* botao_da_secao_atual() const;

    QPointer<QWidget> janela_;
    std::set<std::string> antes_;
    // Directions the open overlay took as new presses; they move nothing while held.
    std::set<std::string> tomadas_;
    double repete_em_ = 0.0;
    QTimer timer_;
};

namespace controle_nav {

// The directions one controller state holds: the d-pad buttons, or the left stick strictly
// beyond the dead zone.
std::set<std::string> direcoes(const controles::Estado& estado);
// Posts a press and a release of `tecla` (a Qt::Key), without modifiers, to `alvo`.
void enviar_tecla(QWidget* alvo, int tecla);
// The receiver of keys for an open popup: the focus widget when it is the popup or inside it,
// else the popup itself.
QWidget* dentro_do_popup(QWidget* popup);

}  // namespace controle_nav

}  // namespace tavix::ui
