#pragma once
// The room list of the online page's `salas` tab: the open rooms filtered by a term and a
// console, with a latency estimate per owner and a join button per row, the create-room
// button, and up to six quick-create buttons for recommended games. It reads the online
// controller's mirror and sends through it; it keeps no state of the service.
//
// GUI thread only; nothing here raises.
#include <QString>

#include <cstdint>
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
    explicit PainelSalas(ControleOnline* controle, QWidget* parent = nullptr);
    // "salas", "mostrar" and "ping" fill the rows again; "mostrar" also the quick-create row.
    void ao_mudar(const QString& topico) override;

    // Brings the rows up to the controller's room list (a room keeps its row, updated in place;
    // rows of rooms gone are deleted, new rooms get one) and the console filter's entries,
    // then shows the rows the filter and the term keep.
    void preencher();
    // Shows the rows the console filter and the term keep, in the list's order, or the note
    // when none is kept; rows are only shown, hidden and put back in order, never rebuilt.
    void filtrar();
    // Fills the quick-create row from the store.
    void preencher_rapidas();

    QLineEdit* busca;
    QComboBox* filtro;
    QPushButton* botao_criar;
    QWidget* tabela;
    QVBoxLayout* linhas;
    QHBoxLayout* rapidas;

private:
    // One room's row, made once and updated in place while the room stays listed.
    struct Fila {
        std::string chave;  // the room's id, dumped
        QWidget* w = nullptr;
        QHBoxLayout* h = nullptr;
        QLabel* nome = nullptr;
        QLabel* sub = nullptr;
        QLabel* dono = nullptr;
        QLabel* jogadores = nullptr;
        QLabel* ping = nullptr;
        QPushButton* acao = nullptr;
        int modo = -1;  // 0 watch, 1 join, 2 join disabled
        // What matching and joining read.
        QString sistema;
        QString nome_min;
        QString dono_min;
        std::optional<std::int64_t> ping_dono;
        nlohmann::ordered_json id;
        std::string versao;
    };
    std::shared_ptr<Fila> nova_fila();
    void atualizar(const std::shared_ptr<Fila>& fila, const protocolo_online::LinhaDeSalas& s);
    void atualizar_ping(Fila& f);

    QWidget* conteudo_;
    QLabel* nota_;
    QLabel* segunda_;
    std::vector<std::shared_ptr<Fila>> filas_;
};

}  // namespace tavix::ui
