#pragma once
// The collections page (section key `colecoes`): one card per brand collection (the covers,
// videos and emulators of one brand's consoles) with its consoles, the size of the chosen
// package and whether it is installed; a choice between the packages with and without the
// games' videos; a summary of what is missing; and the install of one collection at a time,
// with a status line and a progress bar. All the work is the core's (module coletaneas).
//
// Every reload reads the brand state on a background task (the first reading of a process
// waits for the proxy's package sizes, up to a minute), so building and entering the page
// never wait for the network; only the newest reload's answer is shown. An install runs on
// its own task to its end (there is no cancel); the variant is taken when it starts. While it
// runs, entering the page does not reload and the cards do not react; ticking the box still
// reloads (the sizes change, the running install keeps its variant).
//
// GUI thread only; nothing here raises.
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "tavix_core/coletaneas.hpp"
#include "ui_qt/janela.hpp"

class QCheckBox;
class QLabel;
class QProgressBar;

namespace tavix::ui {

class Grade;
class Tarefa;

class TelaColecoes : public Pagina {
    Q_OBJECT
public:
    TelaColecoes();
    ~TelaColecoes() override;

    // Reloads unless an install is running.
    void ao_entrar() override;
    // Reads the brand state on a task and, when the newest reading lands, rebuilds the cards
    // and the summary.
    void recarregar() override;
    // Installs a brand's collection; nothing while another install runs.
    void instalar(const QString& marca);

    bool ocupado() const { return ocupado_; }
    // Reloads started and not yet answered (the older ones' answers are dropped).
    bool carregando() const { return leitura_ != nullptr; }
    // The brand state of the last reload shown.
    const std::vector<coletaneas::EstadoDaColecao>& estados() const { return estados_; }

    QCheckBox* com_video;
    QLabel* resumo;
    Grade* grade;
    QLabel* status;
    QProgressBar* barra;

    // The critical message box (parent, title, text). Tests answer it; the default is a
    // modal QMessageBox showing the text as plain text.
    static std::function<void(QWidget*, const QString&, const QString&)> caixa_critica;

signals:
    // The cards were rebuilt from a reading of the brand state.
    void recarregada();

private:
    void mostrar(std::vector<coletaneas::EstadoDaColecao> estados, bool video);
    void andamento(const QString& texto, double fracao);
    void fim(const QString& marca, const std::exception_ptr& erro);

    bool ocupado_ = false;
    std::unique_ptr<Tarefa> tarefa_;
    std::unique_ptr<Tarefa> leitura_;
    std::uint64_t pedido_ = 0;
    std::vector<coletaneas::EstadoDaColecao> estados_;
};

}  // namespace tavix::ui
