// The safe join: whatever it accepts lies strictly inside the base.
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "tavix_core/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    namespace fs = std::filesystem;
    static const fs::path base = "/base/console";
    const std::string_view nome(reinterpret_cast<const char*>(dados), n);
    fs::path r;
    try {
        r = paths::juntar_seguro(base, nome);
    } catch (const paths::CaminhoInseguro&) {
        return 0;
    }
    const fs::path normal = r.lexically_normal();
    const fs::path rel = normal.lexically_relative(base);
    // Strictly inside: a relative path below the base, never the base itself.
    if (rel.empty() || rel == "." || *rel.begin() == ".." || rel.is_absolute()) std::abort();
    for (const auto& parte : rel) {
        if (parte == "..") std::abort();
    }
    return 0;
}
