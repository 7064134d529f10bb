#pragma once
// Online play's in-window dialogs and corner notices, and the wiring that makes the online
// controller's notices, invitations, unread count and result votes appear in whatever page
// is shown.
//
// - DialogoCodigo: join a room by its 6-letter code.
// - DialogoCriarSala: pick a game that works online (installed, recommended, or found in the
//   catalogue after a 250 ms pause in typing) and create a room, downloading it first when
//   needed (the controller creates the room once the game is installed).
// - DialogoResultado: vote for a match's winner or a draw; guarded against buttons still held
//   from the game (pad buttons swallowed for 1.5 s, clicks ignored for 0.6 s, START never
//   votes).
// - DialogoDenuncia: report a player.
// - Aviso: a notice card in the bottom-right corner of the main window; notices stack upwards,
//   newest lowest, and close by themselves. A window shows at most Aviso::MAX_NA_TELA of them,
//   and `Aviso::mostrar` folds a notice into an open one with the same text, level and no
//   buttons (its count goes up and its time starts again), so a flood of notices costs a
//   bounded amount of widgets and placing. One policy for the cap, by class: ordinary notices
//   give way (a new one closes the oldest ordinary one); essential ones (an invitation, a
//   match's result) are never closed nor dropped by it, and wait in line for a place while
//   the screen is full of essential ones.
//
// Every dialog is a Sobreposicao made for one use, opened with `abrir`, closed after its
// action. Text from the room service (nicknames, game names, reasons, errors) is shown as
// plain text; "&" in a name on a button is doubled so it shows.
// GUI thread only; nothing here raises (store errors while listing games give empty lists).
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/online.hpp"
#include "ui_qt/sobreposicao.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace tavix::ui {

class ControleOnline;
class Interruptor;
class Janela;
class PaginaComSala;

class DialogoCodigo : public Sobreposicao {
    Q_OBJECT
public:
    DialogoCodigo(QWidget* pai, ControleOnline* controle);
    // Joins with the field's code; stays open unless a 6-character code was sent.
    void entrar();

    QLineEdit* campo;
    QPushButton* botao_entrar;

private:
    ControleOnline* controle_;
};

class DialogoCriarSala : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr int PAUSA_BUSCA_MS = 250;

    DialogoCriarSala(QWidget* pai, ControleOnline* controle,
                     const std::optional<online::JogoOnline>& jogo = std::nullopt);

    // Rebuilds the list from the search term (the search timer calls it).
    void filtrar();
    // Creates the room for the current entry (or downloads the game first).
    void criar();
    // The entry of a list row; none for a row out of range.
    std::optional<std::pair<online::JogoOnline, bool>> entrada(int linha) const;

    // The base entries: installed online games, then recommended ones not among them.
    std::vector<std::pair<online::JogoOnline, bool>> base;
    QTimer temporizador;
    QLineEdit* busca;
    QListWidget* lista;
    Interruptor* publica;
    QComboBox* vagas;
    Interruptor* espectadores;
    QLabel* info;
    QPushButton* botao_criar;

private:
    void escolher();
    ControleOnline* controle_;
    std::vector<std::pair<online::JogoOnline, bool>> listados_;
};

class DialogoResultado : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr double GUARDA_CONTROLE_S = 1.5;
    static constexpr double GUARDA_CLIQUE_S = 0.6;
    // Monotonic seconds; replaceable (tests run the guards on a clock of their own). Null:
    // the steady clock.
    static std::function<double()> relogio;

    DialogoResultado(QWidget* pai, ControleOnline* controle, const nlohmann::ordered_json& partida);
    bool ao_botao_controle(const QString& botao) override;
    // Sends the vote for `vencedor` (0: a draw) unless within the click guard, then closes.
    void votar(std::int64_t vencedor);

    // One per player of the match record, in its order; then the draw.
    std::vector<QPushButton*> botoes_jogadores;
    QPushButton* botao_empate;
    QPushButton* botao_pular;

private:
    static double agora();
    ControleOnline* controle_;
    nlohmann::ordered_json partida_;
    double criado_em_;
};

class DialogoDenuncia : public Sobreposicao {
    Q_OBJECT
public:
    // The text keys of the reasons, in the order of the choice. The reason is sent in
    // Portuguese, as the team reads it, whatever the language shown.
    static const std::vector<const char*>& MOTIVOS();

    DialogoDenuncia(QWidget* pai, ControleOnline* controle, const nlohmann::ordered_json& membro);
    // Sends `denunciar` with the member's lic and the reason (with ": " and the trimmed
    // details when there are any), then closes.
    void enviar();

    QComboBox* motivo;
    QLineEdit* detalhes;
    QPushButton* botao_enviar;

private:
    ControleOnline* controle_;
    std::int64_t lic_;
};

// A corner notice of the main window.
class Aviso : public QFrame {
    Q_OBJECT
public:
    struct Acao {
        QString rotulo;
        std::function<void()> funcao;
        bool primario = false;
    };

    // Open notices of one window at most.
    static constexpr int MAX_NA_TELA = 4;
    // A notice's text shows at most TEXTO_MAXIMO code points, on at most LINHAS_MAXIMAS lines.
    // A run of the text without a space wider than a line (a long name) is elided ("…") at the
    // card's edge, so the words around it still show.
    static constexpr qsizetype TEXTO_MAXIMO = 400;
    static constexpr int LINHAS_MAXIMAS = 8;
    static constexpr int LARGURA_TEXTO = 360;

    // How a notice meets that cap. Past it the oldest ordinary notice closes; a new ordinary
    // one closes itself at once when every other one on screen is essential. An essential
    // notice (what the player must act on or learn: an invitation, a match's result, a kick)
    // is never closed nor dropped by the cap, and never waits behind others:
    // `mostrar_essencial` shows it at once, making room by closing the oldest ordinary one;
    // while the screen holds MAX_NA_TELA essential ones, the oldest offer on screen (a notice
    // with buttons: an invitation) steps back into a line, in the order the offers came, and
    // shows again, for its whole time, as soon as a place frees. News without buttons never
    // steps back: on a screen that holds only news the new one shows above the cap (the same
    // words fold into one notice, "(2×)", and there are few of them). An offer still in the
    // line twice its own time after it came is stale: it leaves the line with an ONLINE log
    // line. Ordinary notices dropped without showing (a flood past the cap, a screen full of
    // essential ones) are counted in one ONLINE log line a second at most.
    enum class Classe { Comum, Essencial };

    // `nivel`: "erro", "ok" or "info". An empty text shows nothing (the notice deletes itself
    // later and never joins the list).
    Aviso(QWidget* janela, const QString& texto, const QString& nivel = QStringLiteral("info"),
          const std::vector<Acao>& acoes = {}, double segundos = 5, Classe classe = Classe::Comum);
    // An essential notice, shown now: the notice (none for an empty text or no window). One
    // without buttons whose text and level an open essential notice shows is folded into it,
    // as `mostrar` does.
    static Aviso* mostrar_essencial(QWidget* janela, const QString& texto, const QString& nivel = QStringLiteral("info"),
                                    const std::vector<Acao>& acoes = {}, double segundos = 5);
    // Offers waiting in line for a place again, all windows.
    static std::size_t esperando();
    Classe classe() const { return classe_; }
    // Notices asked for within this pause of the last one built by `mostrar` wait and are
    // built together at its end.
    static constexpr int PAUSA_LOTE_MS = 100;

    // A notice without buttons: an open one of this window with the same text and level
    // counts one more ("  (2×)" after the text) and runs its `segundos` again; otherwise a new
    // one. Answers the notice that shows it; none for an empty text or no window, and none
    // while a flood lasts: a notice asked for within PAUSA_LOTE_MS of the last one built
    // waits for the end of that pause, when the waiting ones are built together (the same
    // text once, with its count; only the last MAX_NA_TELA, as the others would leave the
    // screen at once).
    static Aviso* mostrar(QWidget* janela, const QString& texto, const QString& nivel = QStringLiteral("info"),
                          double segundos = 5);
    // How many times this notice was shown (1, then one more per folded repeat).
    int repeticoes() const { return repeticoes_; }
    ~Aviso() override;
    // Takes the notice off the list, places the others again and deletes it later; a second
    // call does nothing.
    void fechar();
    // The open notices, oldest first.
    static const std::vector<QPointer<Aviso>>& abertos();

    QLabel* rotulo;
    QTimer temporizador;

private:
    void posicionar();
    void ajustar_altura();
    // The label's text for `repeticoes` showings.
    void escrever(int repeticoes);
    // Folds `vezes` repeats into an open notice with that text and level (an essential one
    // when `so_essencial`); none without one.
    static Aviso* juntar(QWidget* janela, const QString& texto, const QString& nivel, double segundos, int vezes,
                         bool so_essencial = false);
    // Shows the notices waiting in line for `janela` while it has room.
    static void mostrar_esperando(QWidget* janela);
    static Aviso* mostrar_agora(QWidget* janela, const QString& texto, const QString& nivel, double segundos,
                                int vezes);
    static void posicionar_todos();
    // Takes this offer off the screen and back into the line (by the time it came), without
    // showing what waits there.
    void voltar_para_a_fila();
    // Closes this notice and lets the others take their places.
    void sair_da_tela();
    QPointer<QWidget> janela_;
    bool fechado_ = false;
    QString texto_;
    QString nivel_;
    bool com_acoes_ = false;
    std::vector<Acao> acoes_;
    double segundos_ = 5;
    // When the notice was first asked for (an offer that steps back keeps it).
    std::chrono::steady_clock::time_point chegou_;
    int repeticoes_ = 1;
    Classe classe_ = Classe::Comum;
};

// Wires the controller to the main window for the window's life: notices, invitations (30 s,
// "Recusar" / "Entrar na sala"), the `online` sidebar counter, the controller's `vendo_sala`,
// and the result vote over any page. `pagina` is the online page: a PaginaComSala, or any
// widget with Q_INVOKABLE `bool mostrando_sala()` and `void mostrar_aba(QString)`. Once the
// page is gone the room counts as not shown and no tab is asked for.
void ligar_avisos(Janela* janela, ControleOnline* controle, QWidget* pagina);

}  // namespace tavix::ui
