#include "tavix_core/core.hpp"

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/rede.hpp"

namespace tavix::core {

void inicializar(const std::filesystem::path& exe_dir) {
    // 1. network setup (IPv4 first), 2. platform layer, 3. roots and data folder.
    rede::preferir_ipv4();
    plataforma::inicializar();
    paths::inicializar(exe_dir);
}

}  // namespace tavix::core
