#pragma once
// The ranking and profile tabs of the online page. Each panel keeps no data of the service:
// it redraws from the online controller (ui_qt/online_controle.hpp) when a topic arrives.
// Names and other values from the service are plain text, or HTML-escaped where a line is
// rich text. GUI thread only; nothing here raises.
#include <QString>

#include <cstdint>

#include "ui_qt/tela_online.hpp"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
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
class PainelRanking : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelRanking(ControleOnline* controle, QWidget* parent = nullptr);
    void ao_mudar(const QString& topico) override;
    void reconstruir();

    QComboBox* escolha;
    QVBoxLayout* lista;  // the rows, the history section and its rows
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
