#pragma once
// The controller poll of the runner's dialogs: button A or B answers a dialog, through a
// small XInput-shaped layer (controller 0's packet number and button word).
//
// This machine has no XInput library: `carregar_xinput` finds none on Linux, and the
// dialogs then answer to pointer and keyboard only. Tests hand `start_gamepad` a scripted
// reader. The poll runs on its own daemon thread and reaches the dialog only by posting to
// its event loop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tavix_core/extractor.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

inline constexpr std::uint16_t XINPUT_A = 0x1000;
inline constexpr std::uint16_t XINPUT_B = 0x2000;

struct EstadoXInput {
    std::uint32_t pacote = 0;
    std::uint16_t botoes = 0;
};
// Reads a controller's state; none when the read fails (no controller there).
using LeitorXInput = std::function<std::optional<EstadoXInput>(int controle)>;

// The XInput library's reader, or none when the library is not there (always, on Linux).
std::optional<LeitorXInput> carregar_xinput();

// Starts the poll for `janela`: after the release wait, a new A sets `parar` and posts
// `on_keep`, a new B sets `parar` and posts `on_discard`. Returns false (and starts
// nothing) without a reader.
bool start_gamepad(tk::Janela& janela, std::function<void()> on_keep,
                   std::function<void()> on_discard, std::shared_ptr<extractor::Evento> parar,
                   std::optional<LeitorXInput> leitor = carregar_xinput());

}  // namespace tavix::runner
