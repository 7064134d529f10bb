#pragma once
// The ranking and profile tabs of the online page. Each panel keeps no data of the service:
// it redraws from the online controller (ui_qt/online_controle.hpp) when a topic arrives.
// Names and other values from the service are plain text, or HTML-escaped where a line is
// rich text. GUI thread only; nothing here raises.
#include <QString>

#include <cstddef>
#include <cstdint>

#include "ui_qt/tela_online.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QShowEvent;
class QVBoxLayout;

namespace tavix::ui {

class FormPerfil;

// 100 × wins ÷ matches, rounded to the nearest integer with a half going to the even
// neighbour; 0 without matches (or with a count that makes no sense); wins above the
// matches count as every match won.
std::int64_t _aproveitamento(std::int64_t vitorias, std::int64_t jogos);
// Points as shown: cut toward zero, a non-number as 0, clamped to the 64-bit range.
std::int64_t _pontos(double pontos);

// The overall ranking or a game's, and the player's recent matches.
//
// Cost: at most LINHAS_MAXIMAS ranking rows and HISTORICO_MAXIMO matches are shown, each list
// with a note saying how many it holds (the controller keeps only as many, with the counts),
// and the choice lists at most JOGOS_MAXIMOS games;
// rows are made a few per turn of the event loop, and not at all while the panel is hidden:
// what came meanwhile is drawn when it is shown.
class PainelRanking : public PainelOnline {
    Q_OBJECT
public:
    static constexpr std::size_t LINHAS_MAXIMAS = 100;
    static constexpr std::size_t HISTORICO_MAXIMO = 50;
    static constexpr std::size_t JOGOS_MAXIMOS = 200;
    static constexpr std::size_t ITENS_POR_TURNO = 8;

    explicit PainelRanking(ControleOnline* controle, QWidget* parent = nullptr);
    void ao_mudar(const QString& topico) override;
    // Rebuilds now when the panel shows; otherwise when it is shown next.
    void reconstruir();
    // Whether rows are still to be made in later turns.
    bool montando() const;

    QComboBox* escolha;
    QVBoxLayout* lista;  // the rows, the history section and its rows

protected:
    void showEvent(QShowEvent* e) override;

private:
    MontagemAosPoucos* montagem_;
    bool pendente_ = true;
};

// The player's card, numbers and profile form, the latency test and a short guide.
class PainelPerfil : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelPerfil(ControleOnline* controle, QWidget* parent = nullptr);
    void ao_mudar(const QString& topico) override;
    void redesenhar();
    void atualizar_ping();

    QLabel* avatar_grande;
    QLabel* nome;
    QLabel* selo_adm;
    QLabel* local;
    QHBoxLayout* numeros;
    FormPerfil* form;
    QLabel* linha_ping;
    QPushButton* botao_testar;
};

}  // namespace tavix::ui
