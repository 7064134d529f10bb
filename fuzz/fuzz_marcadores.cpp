// Text placeholders: any text with "{name}" holes, braces and doubled braces.
#include <string>
#include <string_view>

#include "tavix_core/i18n.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string_view texto(reinterpret_cast<const char*>(dados), n);
    const i18n::Valores valores = {{"name", "Jogo {x}"}, {"n", 3}, {"", "vazio"}, {"pct", 12.5}};
    std::string saida;
    (void)i18n::detail::preencher(texto, valores, saida);
    return 0;
}
