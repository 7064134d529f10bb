#pragma once
// The saves page (section key `saves`): the front of the local save backups (module saves).
// For every save folder on the disk it shows what it is, how large it is and when it was last
// copied, with three actions: copy now, restore a copy (through DialogoRestaurar), open the
// folder. At the top: where the copies are kept (and a way to move that place), the switch of
// the automatic copy after a game, and a button that copies everything.
//
// The list is rebuilt on every visit and after every action, and never measured on the GUI
// thread: the first visit lists the units at once with their sizes as MEDINDO, a later one
// shows the last measure; a worker measures and the list is rebuilt when its answer differs.
// After an action (a copy, a restore, another destination) the units are listed again with
// their sizes as MEDINDO and measured anew by a worker; a measure begun before the action is
// dropped. A copy or restore of a unit not measured yet measures it first, on its task.
// Copies and restores run as background tasks; several may run at once (the core serialises
// the copies themselves); each task's end rebuilds the list before its own end step, so that
// step's text wins, also over the measure that lands afterwards. GUI thread only; nothing
// raises.
#include <QPointer>
#include <QString>

#include <any>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/saves.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/sobreposicao.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

class Tarefa;

// The restore of one unit: its copies, newest first, each with a "Restaurar" button. While a
// restore runs nothing closes the overlay (Esc, B, a click outside, the header's close button):
// the user must not open the game meanwhile, and the end of the task writes to this overlay.
class DialogoRestaurar : public Sobreposicao {
    Q_OBJECT
public:
    DialogoRestaurar(QWidget* pai, const saves::Unidade& unidade, std::function<void()> ao_terminar = {});
    ~DialogoRestaurar() override;

    bool ao_botao_controle(const QString& botao) override;
    bool restaurando() const { return tarefa_ != nullptr; }
    void restaurar(const saves::Versao& versao);

    saves::Unidade unidade;
    std::vector<saves::Versao> versoes;
    std::vector<QPushButton*> botoes_restaurar;
    QLabel* status;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;

private:
    void habilitar(bool sim);
    std::function<void()> ao_terminar_;
    std::unique_ptr<Tarefa> tarefa_;
};

class TelaSaves : public Pagina {
    Q_OBJECT
public:
    // What a unit's size and the total read until the first measure arrives.
    static constexpr char MEDINDO[] = "saves.medindo";  // key of "medindo…"

    TelaSaves();
    ~TelaSaves() override;
    void ao_entrar() override;

    // Rebuilds the list after a change: destination text, unit cards and the status line, the
    // units listed with their sizes as MEDINDO until a worker's new measure arrives.
    void montar();
    void guardar(const saves::Unidade& u, QPushButton* botao);
    void guardar_todos();
    void abrir_restaurar(const saves::Unidade& u);
    void escolher_destino();

    QLabel* destino;
    QPushButton* btn_escolher;
    QPushButton* btn_abrir;
    QCheckBox* automatico;
    QPushButton* btn_todos;
    QLabel* status;
    QLabel* vazio = nullptr;
    // The units shown, with their cards, in list order.
    std::vector<saves::Unidade> unidades;
    std::vector<QWidget*> cartoes;
    // The tasks running: the actions' and the measure of the units.
    int tarefas_rodando() const { return static_cast<int>(tarefas_.size()) + (tarefa_medida_ ? 1 : 0); }

    // The folder picker: (parent, title, starting folder) -> chosen folder, or none when cancelled.
    // Tests answer it; the default is the system's folder dialog.
    static std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> escolher_pasta;

private:
    // Runs `trabalho` as a task; at its end: the task leaves the list, the list is rebuilt, a
    // failure goes to the status line, and `fim` runs last.
    void rodar(std::function<std::any()> trabalho,
               std::function<void(const std::any&, const std::exception_ptr&)> fim = {});
    // Builds the cards of `unidades`.
    void construir();
    // Measures the units on a worker; the list is rebuilt when they changed. `de_novo`: a
    // measure already running is stale (begun before a change) and another follows it.
    void medir_em_segundo_plano(bool de_novo = false);
    QVBoxLayout* coluna_;
    std::list<std::unique_ptr<Tarefa>> tarefas_;
    // The units of the last measure: a later visit shows them at once while a worker measures.
    std::optional<std::vector<saves::Unidade>> medidas_;
    std::unique_ptr<Tarefa> tarefa_medida_;
    // `unidades` are listed but not measured yet.
    bool sem_medida_ = false;
    // The running measure began before the last change: its answer is dropped.
    bool medida_velha_ = false;
    // An action's end step wrote the status line: the measure landing after it keeps it.
    QString status_da_acao_;
};

namespace detail {

// "%d/%m/%Y às %H:%M" of a copy's "YYYY-MM-DD HH:MM:SS"; "nunca" for none.
QString data_da_copia(const std::optional<std::string>& quando);
// The core's readable size ("47 KB", "1,5 MB").
QString tamanho_legivel(std::int64_t bytes);

}  // namespace detail

}  // namespace tavix::ui
