// JSON replies of the link proxy: listings, link replies and manifests. Numbers go through
// the checked conversion; nothing may overflow or read out of range.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavix_core/extras.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/sync.hpp"

namespace {

void numeros_de(const nlohmann::json& j) {
    if (j.is_number() || j.is_string()) {
        const auto n = tavix::numeros::inteiro(j, {.nao_negativo = true, .aceitar_texto = true});
        if (n && *n < 0) std::abort();
    }
    if (j.is_structured()) {
        for (const auto& v : j) numeros_de(v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string_view bytes(reinterpret_cast<const char*>(dados), n);
    const auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded()) return 0;
    numeros_de(j);
    for (const auto& e : sync::entradas_de(j)) {
        if (e.size && *e.size < 0) std::abort();
    }
    const auto s = extras::separar("switch", j.is_array() ? j : nlohmann::json::array());
    for (const auto& x : s.extras) {
        if (x.size && *x.size < 0) std::abort();
    }
    return 0;
}
