#pragma once
// The graphics page (section key `graficos`): what the system sees of the machine (GPU, video
// memory, CPU, threads, RAM, screen), the performance tier it concludes, and the one switch of
// the graphics optimiser. Measuring, tiers and the optimiser are the core's (hardware, perfil,
// otimizador); this page shows them and flips the switch. Switching off undoes the optimiser's
// work on every system it recorded; switching on changes nothing until the next launch.
//
// The page is built once, hardware reading included, and has no entry hook: its contents are
// those of the moment it was built (at start-up, of its first show or of the first idle turn
// after the window's first paint). GUI thread only; nothing raises.
#include <QString>

#include <map>
#include <string>

#include "tavix_core/hardware.hpp"
#include "ui_qt/janela.hpp"

class QLabel;
class QVBoxLayout;

namespace tavix::ui {

class Interruptor;

class TelaGraficos : public Pagina {
    Q_OBJECT
public:
    // Tier -> the key of its tag's text; anything else reads "Não identificada".
    static const std::map<std::string, const char*> NOMES_FAIXA;

    TelaGraficos();

    // Reads the machine and fills the page, once (a page made under `ConstrucaoAdiada` does it
    // on its first show, or when the start-up asks here). The widgets below are null until then.
    void montar();
    bool montada() const { return montada_; }

    hardware::Hardware hw;
    QLabel* gpu = nullptr;
    QLabel* vram = nullptr;
    QLabel* tag = nullptr;
    QLabel* detalhe = nullptr;
    QLabel* descricao = nullptr;
    Interruptor* interruptor = nullptr;
    QLabel* explicacao = nullptr;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void alternar(bool ligado);
    QVBoxLayout* col_ = nullptr;
    bool montada_ = false;
};

namespace detail {

// Where the page reads the machine; empty (the default) reads this machine. Tests hand in the
// Linux reader over small sysfs and procfs trees.
extern hardware::Leitura leitura_hardware_graficos;

// One decimal, none when it is zero ("8", "7,5" / "7.5"), written the player's way.
QString uma_casa(double valor);
// "8 GB", "7,8 GB"; empty when the size is unknown.
QString texto_memoria(const std::optional<std::int64_t>& bytes, double gb);
// A measured name as shown: "—" when it is empty or the reader's "desconhecido".
QString lido_ou_traco(const std::string& valor);
// "1920 × 1080", or "—" when the screen was not read (0 × 0).
QString texto_tela(const hardware::Hardware& hw);
// CPU · threads · RAM · screen (points as commas), then " · <hz> Hz" when the rate is known.
QString linha_detalhe(const hardware::Hardware& hw);
// The tag text of a tier, "Não identificada" for none or an unknown tier.
// What the tier means for the games, in the player's language (the same words as perfil::descrever).
QString descricao_da_faixa(const std::optional<std::string>& faixa);
QString nome_da_faixa(const std::optional<std::string>& faixa);

}  // namespace detail

}  // namespace tavix::ui
