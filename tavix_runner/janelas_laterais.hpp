#pragma once
// The runner's side windows around an installed game and the emulator check:
// - DepsWindow fetches the arcade dependencies and the GD-ROM data part an installed game
//   still lacks, then launches it and waits for the emulator;
// - ExtrasWindow (through `garante_extras`) fetches a Switch game's missing update and DLC
//   and never blocks the game;
// - EmulatorWindow fetches one emulator package.
//
// Each window runs its own loop on the main thread; its worker is a daemon thread started
// 150 ms after the window is built, which changes the window only by posting to it. The
// only state a worker shares with its window is the cancel flag; result fields are written
// before the post that closes the window and read by the caller after the loop.
// Constructors raise tk::ErroTk when there is no display; nothing else here raises.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/evento.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

namespace fs = std::filesystem;

// A progress bar: track CARD2, fill ACCENT, 12 px high, 20 px in from each side.
class Barra {
public:
    Barra(tk::Janela& janela, const std::string& nome);
    // Fraction held between 0 and 1.
    void definir(double fracao);
    double fracao() const { return fracao_; }
    const std::string& caminho() const { return trilho_; }

private:
    std::string trilho_;
    std::string preenchimento_;
    double fracao_ = 0;
};

// What launches a game: the installed launch's values.
struct Lancamento {
    std::string gameinfo;
    std::string es_system;
    std::string emulator;
    std::string core;
    fs::path lancavel;
    std::vector<std::string> repasse;
};

// 460 × 190: fetches the dependencies and the data part, then launches and waits.
class DepsWindow : public tk::Janela {
public:
    DepsWindow(const std::string& sistema, const std::vector<std::string>& dependencias,
               Lancamento lancamento, const std::optional<std::string>& parte_de_dados);

    // After the loop.
    bool cancelado() const { return estado_->cancelar.is_set(); }
    // The quick-exit reason recorded by the wait.
    std::optional<i18n::Frase> motivo() const { return estado_->motivo; }
    // The launch ran and produced no process.
    bool sem_processo() const { return estado_->sem_processo; }
    // Starting the emulator raised: its text.
    std::optional<i18n::Frase> erro_ao_abrir() const { return estado_->erro_ao_abrir; }
    // The checks before the launch refused it (nothing was started): why.
    std::optional<Impedimento> impedimento() const { return estado_->impedimento; }

    std::string linha() const { return filho("linha"); }
    std::string botao_cancelar() const { return filho("cancelar_caixa.cancelar"); }
    const Barra& barra() const { return *barra_; }

protected:
    void ao_fechar_pelo_gerenciador() override { cancelar(); }

private:
    struct Estado {
        evento::Evento cancelar;
        std::optional<i18n::Frase> motivo;
        std::optional<i18n::Frase> erro_ao_abrir;
        std::optional<Impedimento> impedimento;
        bool sem_processo = false;
    };
    void cancelar();
    void lancar();

    std::string sistema_;
    Lancamento lancamento_;
    std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
    std::optional<Barra> barra_;
};

// 460 × 200: fetches a Switch game's missing extras; skip closes at once.
class ExtrasWindow : public tk::Janela {
public:
    ExtrasWindow(const std::string& sistema, const std::string& base);
    bool pulado() const { return cancelar_->is_set(); }
    std::string linha() const { return filho("linha"); }
    std::string botao_pular() const { return filho("pular_caixa.pular"); }

protected:
    void ao_fechar_pelo_gerenciador() override { pular(); }

private:
    void pular();
    std::shared_ptr<evento::Evento> cancelar_ = std::make_shared<evento::Evento>();
    std::optional<Barra> barra_;
};

// The Switch extras check before an installed game: the base name is the first of `nomes`
// that carries a base TitleID; the extras window runs when anything is missing. Never
// raises and never blocks the game.
void garante_extras(const std::string& sistema, const std::vector<std::string>& nomes);

// What the emulator window says of the failure `e` to fetch the emulator `pasta`, in the
// player's language: the real cause (a full disk, an emulator in use, a protected or damaged
// package, a package the server does not have, the connection, or the failure's own words)
// and the next step.
std::string falha_do_emulador(const std::exception& e, const std::string& pasta);

// 460 × 210: fetches one emulator (install folder). Mandatory: a failure stays on screen
// with a close button; an update (not mandatory) closes on failure.
class EmulatorWindow : public tk::Janela {
public:
    explicit EmulatorWindow(const std::string& pasta, bool obrigatorio = true);
    ResultadoEmulador resultado() const {
        return {estado_->ok && !estado_->cancelar.is_set(), estado_->cancelar.is_set()};
    }
    std::string titulo() const { return filho("titulo"); }
    std::string texto() const { return filho("texto"); }
    std::string rodape() const { return filho("rodape"); }
    std::string botao_cancelar() const { return filho("cancelar_caixa.cancelar"); }

protected:
    void ao_fechar_pelo_gerenciador() override { cancelar(); }

private:
    struct Estado {
        evento::Evento cancelar;
        bool ok = false;
    };
    void cancelar();
    // Shows `motivo` (see falha_do_emulador) and what the game waits for.
    void falhou(const std::string& motivo);

    std::string pasta_;
    bool obrigatorio_;
    std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
    std::optional<Barra> barra_;
};

// The emulator window as the Linux emulator check runs it (the `janela_emulador` hook).
ResultadoEmulador rodar_janela_emulador(const std::string& pasta);

}  // namespace tavix::runner
