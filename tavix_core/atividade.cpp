/*
 * Answers the idle time from a replacement reading when one is set, otherwise from the platform,
 * and turns an exception into none.
 */
#include "tavix_core/atividade.hpp"

#include <mutex>

#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::atividade {

namespace {
std::mutex trava;
std::function<std::optional<double>()> leitura_trocada;
}  // namespace

std::optional<double> ocioso_seg() {
    try {
        std::function<std::optional<double>()> f;
        {
            // The lock covers only the copy; the reading runs outside it and cannot hold up
            // definir_ocioso.
            std::lock_guard<std::mutex> g(trava);
            f = leitura_trocada;
        }
        if (f) return f();
        return plataforma::segundos_ocioso();
    } catch (...) {
        return std::nullopt;
    }
}

namespace detail {
void definir_ocioso(std::function<std::optional<double>()> leitura) {
    std::lock_guard<std::mutex> g(trava);
    leitura_trocada = std::move(leitura);
}
}  // namespace detail

}  // namespace tavix::atividade
