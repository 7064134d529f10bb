#include "tavix_core/atividade.hpp"

#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::atividade {

std::optional<double> ocioso_seg() {
    try {
        return plataforma::segundos_ocioso();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavix::atividade
