// The remote ZIP tail: the sizing reads a file of the given bytes through its range reader.
#include <algorithm>
#include <cstdint>
#include <string>

#include "tavix_core/tamanho_zip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string arquivo(reinterpret_cast<const char*>(dados), n);
    auto ler = [&](std::int64_t primeiro, std::int64_t ultimo) -> std::string {
        if (primeiro < 0 || ultimo < primeiro) return {};
        const auto ini = static_cast<std::size_t>(std::min<std::int64_t>(primeiro, static_cast<std::int64_t>(n)));
        const auto fim = static_cast<std::size_t>(std::min<std::int64_t>(ultimo + 1, static_cast<std::int64_t>(n)));
        return arquivo.substr(ini, fim - ini);
    };
    try {
        (void)tamanho_zip::detail::calcular(static_cast<std::int64_t>(n), ler);
    } catch (const std::exception&) {
        // the module's own failures are answers too
    }
    (void)tamanho_zip::somar_entradas(arquivo, n);
    return 0;
}
