#pragma once
// The runner's small windows: the one-screen notice and the not-found window, and
// `avisar`, which shows a notice or logs it when no window can be built.
//
// Main thread only. The constructors raise tk::ErroTk when there is no display.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "tavix_core/i18n.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

// The first `n` code points of `texto` (undecodable bytes become U+FFFD first).
std::string cortar(std::string_view texto, std::size_t n);

// 480 × 300: the title, the text cut to 600 characters, a close button.
class AvisoWindow : public tk::Janela {
public:
    AvisoWindow(const std::string& titulo, const std::string& texto);
    // The close button's Tcl path (tests press it with `invoke`).
    std::string botao_fechar() const { return filho("fechar_caixa.fechar"); }
    // Controller button A or B: closes, only the first counts.
    void botao_do_controle() { fechar(); }
};

// 400 × 160: "this game is unavailable", the file name cut to 60 characters, close.
class NotFoundWindow : public tk::Janela {
public:
    // `sem_conexao`: the server could not be reached, so whether it has the game is not
    // known; the window says so and to check the connection.
    explicit NotFoundWindow(const std::string& nome_arquivo, bool sem_conexao = false);
    std::string botao_fechar() const { return filho("fechar_caixa.fechar"); }
};

// The window of a wait for the store while another program writes it (db::ObservadorDeEspera
// of the main thread): it shows the moment a statement starts to wait, asking for a moment;
// once the wait has lasted BANCO_OCUPADO_APOS it says that the store is busy, in the
// player's language (logged as "aviso:"), with Cancel (focused: Enter presses it). Cancel, or
// the window manager's close, runs `sair`. It goes once the statement goes on.
inline constexpr std::chrono::milliseconds BANCO_OCUPADO_APOS{1000};
inline constexpr int LARGURA_BANCO_OCUPADO = 440;
inline constexpr int ALTURA_BANCO_OCUPADO = 250;
class BancoOcupadoWindow : public tk::Janela {
public:
    explicit BancoOcupadoWindow(std::function<void()> sair);
    // Turns the window into the busy notice (once).
    void dizer_ocupado();
    bool ocupado_dito() const { return ocupado_dito_; }
    std::string rotulo_titulo() const { return filho("titulo"); }
    std::string rotulo_texto() const { return filho("texto"); }
    std::string botao_cancelar() const { return filho("cancelar_caixa.cancelar"); }

protected:
    void ao_fechar_pelo_gerenciador() override;

private:
    std::function<void()> sair_;
    bool ocupado_dito_ = false;
};

// Makes the main thread's waits for the store seen: while a statement of this thread waits
// for another program's write lock and no other runner window is open, BancoOcupadoWindow
// shows it, and the wait lasts until the lock goes or the player cancels; then `sair` runs
// (the runner ends the run there; a `sair` that returns gives the wait up: the statement
// raises db::EsperaAbandonada). Where no window can open (no display), or while another
// window of the run is open, the store's own wait applies (db::ESPERA_PADRAO). Main thread.
void mostrar_esperas_do_banco(std::function<void()> sair);

// Logs "aviso:" with the title and text in Portuguese, then shows the notice in the player's
// language and runs its loop; when the window cannot be built, logs "aviso sem janela" with
// the error. Never raises.
void avisar(const i18n::Frase& titulo, const i18n::Frase& texto);

// The notice of a game another live runner has, in the player's language: the sentence
// that names what that runner does (chave_da_ocupacao) and a close button. It is placed
// above the centred windows, where the other runner's window (always on top as well, and
// maybe mapped after it) cannot cover it.
inline constexpr int LARGURA_OCUPADO = 460;
inline constexpr int ALTURA_OCUPADO = 240;  // at most: it takes the height its text needs
inline constexpr int MARGEM_OCUPADO = 8;      // below the controller hint
// Turns `janela` into that notice (logged as "aviso:"); its button closes the window.
void montar_ocupado(tk::Janela& janela, Ocupacao o);
inline std::string botao_fechar_ocupado(const tk::Janela& j) { return j.filho("fechar_caixa.fechar"); }
inline std::string rotulo_ocupado(const tk::Janela& j) { return j.filho("texto"); }
// The notice in a window of its own, its loop run until it closes; A or B of a controller
// close it. Never raises.
void avisar_ocupado(Ocupacao o);

}  // namespace tavix::runner
