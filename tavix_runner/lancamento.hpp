#pragma once
// The end of the download road: once the download window hands the game over (`Entrega`),
// the game is launched (or, in download-only mode, kept without playing), the emulator is
// waited for on a daemon thread, the saves are backed up, and the download is kept or
// discarded by the system's keep mode, asking in the same window in `ask` mode; a keep after
// play that fails says so in the window's error view, with why, and the run ends with exit
// code 1. Right before the launch, the checks of every launch are made again
// (`impedimento_para_abrir`): a refusal shows its reason in the window's error view and
// decides nothing. The emulator held for the game is let go, and the saves are backed up,
// once the game's last process has ended, not when the emulator's own process has (a
// launcher script may exit at once).
//
// `lancar` and everything it posts run on the main thread inside the download window's
// loop; the wait thread and the controller poll only post to that window. An emulator that
// opened and closed at once shows its reason in the window's error view and decides
// nothing: the game stays in TEMP with its job `ready`. Nothing here raises into Tcl.
#include <functional>
#include <optional>
#include <string>

#include "tavix_core/i18n.hpp"

#include "tavix_runner/controle.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

// The hand-over's receiver (the `lancar` hook).
void lancar(Entrega& entrega);

// Height of the keep dialog: its controller line shows whole below the buttons.
inline constexpr int ALTURA_MANTER = 230;

// Turns `janela` into the keep dialog (420 × ALTURA_MANTER), its keep button focused (Enter
// keeps). Keep places the game and then runs `on_keep` with none, or with why the game could
// not be kept (in the player's language); discard runs `on_discard`; only the first answer
// of keyboard, pointer or controller counts.
void show_keep_discard_dialog(tk::Janela& janela, const std::string& sistema,
                              const std::string& storage_file, const fs::path& lancavel,
                              std::function<void(const std::optional<i18n::Frase>&)> on_keep,
                              std::function<void()> on_discard);

// Where the dialogs get their controller reader: the XInput library's by default. Tests
// put a scripted reader here.
std::function<std::optional<LeitorXInput>()>& fonte_do_controle();
// The reader `fonte_do_controle` gives, or none (logged) when it cannot be had.
std::optional<LeitorXInput> leitor_do_controle();

// Widget paths of the keep dialog inside its window.
inline std::string botao_manter(const tk::Janela& j) { return j.filho("manter_caixa.manter"); }
inline std::string botao_descartar(const tk::Janela& j) {
    return j.filho("descartar_caixa.descartar");
}

}  // namespace tavix::runner
