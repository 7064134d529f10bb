#pragma once
// The settings tab of the online page: the notification sounds (main switch, volume with a
// test button, and the three categories), kept in the setting `online_sons` through
// tavix_core/sons.hpp, and the away delay, kept in `online_afk_minutos` and read back through
// the controller's `minutos_afk`.
//
// The sound preferences are read once, when the panel is built; each change is saved at once
// (the volume when the slider is released or moved by keys or clicks, never while dragging).
// A store that cannot be written shows an error notice through the controller and changes
// nothing else. GUI thread only; nothing here raises.
#include <QString>

#include <array>

#include <nlohmann/json.hpp>

#include "ui_qt/tela_online.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

namespace tavix::ui {

class Interruptor;

// Away delays offered: minutes (0 is off) and the text keys of their labels ("{n}" the
// minutes), in order.
struct MinutosAfk {
    int minutos;
    const char* rotulo;
};
inline constexpr std::array<MinutosAfk, 6> MINUTOS_AFK{{
    {0, "online.afk_desligado"},
    {2, "online.n_minutos"},
    {5, "online.n_minutos"},
    {10, "online.n_minutos"},
    {15, "online.n_minutos"},
    {30, "online.n_minutos"},
}};

class PainelAjustes : public PainelOnline {
    Q_OBJECT
public:
    explicit PainelAjustes(ControleOnline* controle, QWidget* parent = nullptr);
    // "mostrar" selects the stored away delay, adding "N minutos" when it is not offered.
    void ao_mudar(const QString& topico) override;

    Interruptor* sons_ligados;
    QSlider* volume;
    QLabel* rotulo_volume;
    QPushButton* botao_testar;
    Interruptor* som_sala;
    Interruptor* som_chat;
    Interruptor* som_convites;
    QComboBox* escolha_afk;

private:
    // Stores one change of the sound preferences and enables the volume and the categories
    // only while the sounds are on.
    void salvar(const nlohmann::json& mudanca);
    void habilitar();
    void selecionar_afk();
};

}  // namespace tavix::ui
