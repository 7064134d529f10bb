#pragma once
// Background task and toast.
//
// Tarefa runs slow work on a detached worker thread and brings its progress and outcome back to
// the GUI thread as the signals `progresso` and `terminou` (emitted on the GUI thread, so any
// handler, lambdas included, runs there). `terminou` carries (result, none) or (none, error)
// exactly once per `rodar`. The worker holds shared ownership of the object it emits through,
// so a page may drop its Tarefa mid-run: the outcome is then discarded and nothing is freed
// under the worker; that object is deleted on the GUI thread after the last emission.
// Make a Tarefa on the GUI thread. `relatar` / `relator()` may be called from any thread.
//
// Toast: the corner notice on a window; fades in, stays, fades out; never takes the focus.
#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace tavix::ui {

namespace detail {
// The object a task's workers emit through; lives on the GUI thread.
class EmissorTarefa : public QObject {
    Q_OBJECT
signals:
    void progresso(const QString& texto, double fracao);
    void terminou(const std::any& resultado, const std::exception_ptr& erro);
};
std::shared_ptr<EmissorTarefa> novo_emissor();
}  // namespace detail

class Tarefa : public QObject {
    Q_OBJECT
public:
    Tarefa();

    // Starts a new detached thread that calls fn(args...) and returns at once.
    template <class F, class... A>
    void rodar(F&& fn, A&&... args) {
        std::thread(
            [em = emissor_, f = std::forward<F>(fn),
             argumentos = std::make_tuple(std::forward<A>(args)...)]() mutable {
                std::any resultado;
                std::exception_ptr erro;
                try {
                    using R = decltype(std::apply(f, argumentos));
                    if constexpr (std::is_void_v<R>)
                        std::apply(f, argumentos);
                    else
                        resultado = std::apply(f, argumentos);
                } catch (...) {
                    erro = std::current_exception();
                }
                try {
                    emit em->terminou(resultado, erro);
                } catch (...) {
                }
            })
            .detach();
    }

    // Emits `progresso`; callable from the worker.
    void relatar(const QString& msg, double pct);
    // A progress callback for core functions (text in UTF-8, fraction 0-1) that stays safe to
    // call after this Tarefa is gone.
    std::function<void(const std::string&, double)> relator() const;

signals:
    void progresso(const QString& texto, double fracao);
    void terminou(const std::any& resultado, const std::exception_ptr& erro);

private:
    std::shared_ptr<detail::EmissorTarefa> emissor_;
};

// The message of a task's error, ready to show, in the player's language (a file-system
// failure outside Portuguese as its cause and path); empty for none.
QString mensagem_erro(const std::exception_ptr& erro);

class Toast : public QFrame {
    Q_OBJECT
public:
    Toast(QWidget* janela, const QString& texto, const QString& tipo = QStringLiteral("info"),
          int duracao_ms = 4500);
    // Starts the exit fade from the current opacity; nothing when no longer shown.
    void sair();
    double opacidade() const;

private:
    QGraphicsOpacityEffect* efeito_;
    QPointer<QPropertyAnimation> entrada_;
    QPointer<QPropertyAnimation> subida_;
    QPointer<QPropertyAnimation> saida_;
};

// Shows a toast of the default duration on the top-level window of `pai`; null does nothing.
Toast* toast(QWidget* pai, const QString& texto, const QString& tipo = QStringLiteral("info"));

}  // namespace tavix::ui
