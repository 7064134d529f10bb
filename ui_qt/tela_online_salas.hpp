#pragma once
// The room list of the online page's `salas` tab: the open rooms filtered by a term and a
// console, with a latency estimate per owner and a join button per row, the create-room
// button, and up to six quick-create buttons for recommended games. It reads the online
// controller's mirror and sends through it; it keeps no state of the service.
//
// GUI thread only; nothing here raises.
#include <QString>

#include <vector>

#include "tavix_core/online.hpp"
#include "ui_qt/tela_online.hpp"

class QComboBox;
class QHBoxLayout;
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

class PainelSalas : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelSalas(ControleOnline* controle, QWidget* parent = nullptr);
    // "salas", "mostrar" and "ping" fill the rows again; "mostrar" also the quick-create row.
    void ao_mudar(const QString& topico) override;

    // Fills the rows from the controller's room list, the filter and the term.
    void preencher();
    // Fills the quick-create row from the store.
    void preencher_rapidas();

    QLineEdit* busca;
    QComboBox* filtro;
    QPushButton* botao_criar;
    QWidget* tabela;
    QVBoxLayout* linhas;
    QHBoxLayout* rapidas;
};

}  // namespace tavix::ui
