#pragma once
// The sync page (section key `sync`): brings the catalogue up to date one console at a time.
// One compact row per console of the store (its game count, state and update button), a
// search over the rows, and three header actions: "Buscar consoles" adds the consoles the
// server has and the store lacks, "Emuladores" updates the installed emulators and "BIOS"
// installs the missing BIOS files. A fresh install without consoles gets one button that
// builds the whole catalogue console by console (one request per console: a single request
// for everything is too heavy for the proxy).
//
// Every action runs as a background task; one job runs at a time, and the busy flag is read
// and written on the GUI thread only. The list is built at the first visit and rebuilt only
// after a whole-catalogue build or when consoles were added, so leaving and coming back keeps
// the row states and the search. What the page says about the configuration file is read
// again on every visit and when an action starts (the file may have been copied meanwhile).
// Error texts are cut to 160 code points. GUI thread only; nothing raises.
#include <QPointer>
#include <QString>

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "ui_qt/janela.hpp"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tavix::ui {

class LinhaSistema;
class Tarefa;

class TelaSync : public Pagina {
    Q_OBJECT
public:
    TelaSync();
    ~TelaSync() override;
    // Builds the list at the first visit only; reads the configuration file again each time.
    void ao_entrar() override;

    // The actions, as their buttons start them.
    void buscar_lista();
    void buscar_consoles();
    void atualizar_sistema(const QString& sistema);
    void atualizar_emuladores();
    void atualizar_bios();

    bool ocupado() const { return ocupado_; }
    bool montado() const { return montado_; }
    // The rows kept by system id.
    const std::map<QString, LinhaSistema*>& linhas() const { return linhas_; }

    QLineEdit* busca;
    QPushButton* btn_consoles;
    QPushButton* btn_emuladores;
    QPushButton* btn_bios;
    QLabel* status;
    QProgressBar* barra;
signals:
    // The configuration file was read again (a visit, an action starting): whatever else
    // tells whether it is there (the window's footer) reads it again too.
    void configuracao_conferida();

public:
    // The empty state's text and button, while it shows.
    QPointer<QLabel> vazio;
    QPointer<QPushButton> btn_lista;
    // The empty state's warning that the configuration file is missing (hidden once it is
    // there).
    QPointer<QLabel> aviso_configuracao;

private:
    void montar();
    void reconstruir();
    // Reads the configuration file again: the empty state's warning and the window's footer
    // follow it.
    void conferir_configuracao();
    void filtrar();
    // The check every action makes first: false (and the reason in the status) when a job
    // runs or the proxy is not configured; otherwise the page becomes busy.
    bool comecar();
    // Runs the job; at its end the busy flag is cleared and the bar hidden before `fim`.
    void rodar(std::function<std::any(const std::function<void(const std::string&, double)>&)> trabalho,
               std::function<void(const std::any&, const std::exception_ptr&)> fim);
    void mostrar_status(const QString& texto, const QString& tom_ = {});

    QVBoxLayout* coluna_;
    std::map<QString, LinhaSistema*> linhas_;
    bool ocupado_ = false;
    bool montado_ = false;
    std::unique_ptr<Tarefa> tarefa_;
};

namespace detail {

// The first `n` code points of a text.
QString cortar(const QString& texto, int n);
// "1.234": a count with a dot every three digits.
QString milhar(long long n);
// The number of catalogue games of a console (a store error counts 0).
int jogos_do_sistema(const std::string& sistema);
// The display names of the first six, joined by ", ", with "…" when there are more.
QString seis_nomes(const std::vector<std::string>& sistemas);

}  // namespace detail

}  // namespace tavix::ui
