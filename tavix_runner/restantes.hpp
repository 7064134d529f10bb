#pragma once
// What a game leaves running once its emulator's own process has ended (a helper a launcher
// script started with setsid, a crash reporter, a browser the game opened). The runner waits
// for the game's last process before the post-play steps; when some still run after a short
// grace (the seconds a Wine prefix takes to close), a window says so, names a few of them,
// and offers to end them, as its first and focused button (Enter, or the controller's A),
// or to keep waiting (B: the window stays, no longer above the others). Nothing is ended without the player's word: ending sends SIGTERM
// to every process of the game's tree, then SIGKILL to what is left after GRACA_DO_TERM. The
// window closes by itself once the last one has ended, and the post-play steps follow.
//
// Threads: the view lives on the main thread and polls the game's process (its `verificar`)
// from the window's event loop; the thread that waits for the game hands the process over
// (`pergunta_por`) and does not touch it until the view saw its end.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

// From SIGTERM to SIGKILL.
inline constexpr std::chrono::seconds GRACA_DO_TERM{5};
// Names shown in the window; the others are counted.
inline constexpr std::size_t NOMES_MOSTRADOS = 4;
inline constexpr int LARGURA_RESTANTES = 480;
inline constexpr int ALTURA_RESTANTES = 260;  // at least: taller when its content needs more

// "a, b, c, d" or "a, b, c, d and 2 more" in the player's language: distinct names in the
// order given, cut to 40 characters each, empty names skipped.
std::string nomes_dos_restantes(const std::vector<plataforma::linux::ProcessoRestante>& restantes);

// Turns `janela` into the view (shown again, on top, resized and centred) and polls
// `processo` every 250 ms until it has ended; then runs `ao_terminar` once.
void mostrar_restantes(tk::Janela& janela, plataforma::linux::Processo& processo,
                       std::function<void()> ao_terminar);

// A window of its own for the view (the installed launch, which has none open). Closing it
// through the window manager keeps waiting, as the second button does: the window stays,
// out of the way, since it is the only sign of the wait.
class RestantesWindow : public tk::Janela {
public:
    RestantesWindow() : tk::Janela(LARGURA_RESTANTES, ALTURA_RESTANTES) {}

protected:
    void ao_fechar_pelo_gerenciador() override;
};

// The question for the main thread, which has no window loop running: the view in a window
// of its own, whose loop runs until the game has ended. False, with the cause logged, when
// no window can open (the caller then waits as before).
bool perguntar_em_janela_propria(plataforma::linux::Processo& processo);

// The question for a thread that waits for the game while the main thread runs the loop of
// `janela` (hidden meanwhile): posts the view to it and returns once the view saw the game
// end, the window hidden again for the steps that follow.
std::function<void(plataforma::linux::Processo&)> pergunta_por(
    std::function<void(std::function<void()>)> postar, tk::Janela& janela);

// Widget paths of the view inside its window.
inline std::string botao_encerrar(const tk::Janela& j) { return j.filho("encerrar_caixa.encerrar"); }
inline std::string botao_esperar(const tk::Janela& j) { return j.filho("esperar_caixa.esperar"); }
inline std::string rotulo_restantes(const tk::Janela& j) { return j.filho("restantes"); }

}  // namespace tavix::runner
