/*
 * Turns a controller press into a dialog answer. A background thread samples controller 0 every 50
 * ms and reacts to a button going down, not to one being held. It shares `parar` with its caller:
 * once either side sets it the polling ends, and at most one callback is posted.
 */
#include "tavix_runner/controle.hpp"

#include <chrono>
#include <thread>

#include "tavix_runner/runner.hpp"

namespace tavix::runner {

std::optional<LeitorXInput> carregar_xinput() {
    // xinput1_4.dll, else xinput9_1_0.dll: Windows libraries, never present here.
    return std::nullopt;
}

bool start_gamepad(tk::Janela& janela, std::function<void()> on_keep,
                   std::function<void()> on_discard, std::shared_ptr<extractor::Evento> parar,
                   std::optional<LeitorXInput> leitor) {
    if (!leitor) return false;
    auto postar = janela.postador();
    // The thread is detached and may outlive this call, so it captures the poster, the callbacks
    // and a share of `parar`, not `janela` itself.
    std::thread([postar, on_keep = std::move(on_keep), on_discard = std::move(on_discard), parar,
                 ler = std::move(*leitor)] {
        try {
            constexpr auto PASSO = std::chrono::milliseconds(50);
            // The release wait lasts 40 steps of 50 ms, about 2 s; a button still held then stays
            // in `anterior` and does not count as new.
            std::uint16_t anterior = 0;
            // Release wait: the button that closed the game cannot answer the dialog.
            for (int i = 0; i < 40 && !parar->is_set(); ++i) {
                if (auto e = ler(0)) {
                    anterior = e->botoes;
                    if (e->botoes == 0) break;
                }
                if (parar->wait(PASSO)) return;
            }
            while (!parar->is_set()) {
                if (auto e = ler(0)) {
                    // With 0x1000 in `anterior`, a reading of 0x3000 leaves 0x2000: only B is new.
                    std::uint16_t novos = e->botoes & static_cast<std::uint16_t>(~anterior);
                    anterior = e->botoes;
                    if (novos & XINPUT_A) {
                        parar->set();
                        postar(on_keep);
                        return;
                    }
                    if (novos & XINPUT_B) {
                        parar->set();
                        postar(on_discard);
                        return;
                    }
                }
                if (parar->wait(PASSO)) return;
            }
        } catch (const std::exception& e) {
            log(std::string("controle: ") + e.what());
        } catch (...) {
            log("controle: erro");
        }
    }).detach();
    return true;
}

}  // namespace tavix::runner
