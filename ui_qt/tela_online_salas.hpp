#pragma once
// The room list of the online page's `salas` tab: the open rooms filtered by a term and a
// console, with a latency estimate per owner and a join button per row, the create-room
// button, and up to six quick-create buttons for recommended games. It reads the online
// controller's mirror and sends through it; it keeps no state of the service.
//
// Cost: a row is a dozen widgets whose texts (emoji among them) take about a millisecond or
// two to lay out, so rows are made only for the rooms shown, at most LINHAS_MAXIMAS of them,
// and kept while their room is listed; the other rooms are matched on their texts alone and
// reached through the search and the console filter. Rows to make or refresh come
// LINHAS_POR_TURNO per turn of the event loop, in the list's order, so neither a long list
// nor a keystroke holds the loop for long. Filling and filtering are linear in the list
// (which the controller caps).
//
// GUI thread only; nothing here raises.
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/online.hpp"
#include "ui_qt/tela_online.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tavix::ui {

// A game's short name for a quick-create button: "The King of Fighters" becomes "KOF", only
// what comes before the first " - " is kept, and past 20 characters the first 18 are kept
// (trailing spaces dropped) with "…". Counts are in code points.
QString _nome_curto(const QString& nome);

// The quick-create choice: the installed recommended games first (at most five), then, up to
// six, one game from each console not yet taken. A recommended game counts as installed when
// it says so or when it is among `instalados`.
std::vector<online::JogoOnline> _escolher_rapidas(const std::vector<online::JogoOnline>& instalados,
                                                  std::vector<online::JogoOnline> recomendados);

// A round trip of a minute or more measures no live connection (the transport gives one up
// after 40 s without a byte).
inline constexpr std::int64_t PING_MAXIMO_MS = 60000;

// The latency estimate of a room row: the own ping (0 when none) plus the owner's, added
// with saturation. None when the owner's ping is unknown or not above 0, and when a ping
// makes no sense: the own one below 0, or the sum from PING_MAXIMO_MS up.
std::optional<std::int64_t> _estimativa_ping(std::optional<std::int64_t> meu, std::optional<std::int64_t> dono);

class PainelSalas : public PainelOnline {
    Q_OBJECT
public:
    // Rows shown at most; a note under them says how many rooms the filter kept.
    static constexpr std::size_t LINHAS_MAXIMAS = 50;
    // Rows made or refreshed in one turn of the event loop.
    static constexpr std::size_t LINHAS_POR_TURNO = 4;

    explicit PainelSalas(ControleOnline* controle, QWidget* parent = nullptr);
    // "salas" and "mostrar" fill the rows again, "ping" brings the shown rows' estimates up to
    // date; "mostrar" also fills the quick-create row.
    void ao_mudar(const QString& topico) override;

    // Reads the controller's room list and the console filter's entries from it, then shows
    // the rows the filter and the term keep. A room still listed keeps its row, updated with
    // the new values when it is shown; the rows of rooms gone are deleted.
    void preencher();
    // Shows the first LINHAS_MAXIMAS rooms the console filter and the term keep, in the
    // list's order, with a note when more were kept, or the note when none is. When the
    // controller cut the service's list, a note says so, with the number of rooms the service
    // listed, since neither the search nor the filter can find the rooms left out. Rows that
    // must be made or refreshed come LINHAS_POR_TURNO now and as many in each later turn:
    // until a row is made the rows before it show, and a row to refresh shows its old values.
    void filtrar();
    // Whether rows of the current filter are still to be made or refreshed in later turns.
    bool montando() const;
    // Fills the quick-create row from the store.
    void preencher_rapidas();

    QLineEdit* busca;
    QComboBox* filtro;
    QPushButton* botao_criar;
    QWidget* tabela;
    QVBoxLayout* linhas;
    QHBoxLayout* rapidas;

private:
    // A room of the controller's list, as matching reads it.
    struct Sala {
        std::string chave;  // the room's id, dumped, and its rank among the rooms with that id
        protocolo_online::LinhaDeSalas dados;
        QString sistema;
        QString nome_min;
        QString dono_min;
    };
    // One room's row, made when the room is first shown and kept while it stays listed.
    struct Fila {
        QWidget* w = nullptr;
        QHBoxLayout* h = nullptr;
        RotuloElidido* nome = nullptr;
        RotuloElidido* sub = nullptr;
        RotuloElidido* dono = nullptr;
        QLabel* jogadores = nullptr;
        QLabel* ping = nullptr;
        QPushButton* acao = nullptr;
        int modo = -1;  // 0 watch, 1 join, 2 join disabled
        bool atual = false;  // shows the room's last values
        // What the latency and joining read; the core's version fingerprint, which looks at
        // the disk, is taken when the player joins.
        std::optional<std::int64_t> ping_dono;
        nlohmann::ordered_json id;
        std::string core;
    };
    std::shared_ptr<Fila> nova_fila();
    // The row of a room, made or brought up to its values.
    std::shared_ptr<Fila> fila_de(const Sala& sala);
    void atualizar(const std::shared_ptr<Fila>& fila, const protocolo_online::LinhaDeSalas& s);
    void atualizar_ping(Fila& f);
    // One turn: the page's rows up to LINHAS_POR_TURNO more made or refreshed, laid out in
    // order; another turn is asked for while some are missing.
    void montar_vez();

    QWidget* conteudo_;
    QLabel* nota_;
    QLabel* segunda_;
    QLabel* mais_;
    std::vector<Sala> salas_;
    // How many rooms the service's last list held: more than salas_ when the controller cut it.
    std::size_t enviadas_ = 0;
    std::map<std::string, std::shared_ptr<Fila>> filas_;
    // The rooms the filter keeps for the page (indexes into salas_), how many it kept in all,
    // and the rows laid out so far.
    std::vector<std::size_t> pagina_;
    std::size_t mantidas_ = 0;
    std::vector<std::shared_ptr<Fila>> na_tela_;
    QTimer* vez_;
};

}  // namespace tavix::ui
