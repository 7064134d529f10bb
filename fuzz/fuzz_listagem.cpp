// Storage listings: every file name through the naming and classification rules of each
// kind of console.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavix_core/fakeroms.hpp"
#include "tavix_core/sync.hpp"

// Parses the input as JSON, takes the entries sync finds in it and passes each file name through
// the naming, filtering and key helpers, looking only for crashes.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string_view bytes(reinterpret_cast<const char*>(dados), n);
    const auto j = nlohmann::json::parse(bytes, nullptr, false);
    // With exceptions turned off, a syntax error comes back as a discarded value, and such input
    // ends here.
    if (j.is_discarded()) return 0;
    for (const auto& e : sync::entradas_de(j)) {
        for (const char* sistema : {"snes", "ps2", "ps3", "ps4", "mame", "switch"}) {
            (void)fakeroms::fake_rom_name(sistema, e.file);
            (void)fakeroms::mantem_pacote(sistema, e.file);
        }
        (void)fakeroms::is_junk_entry(e.file);
        (void)fakeroms::is_media_pack(e.file);
        (void)fakeroms::e_arte(e.file);
        (void)sync::detail::gl_key(e.file);
        (void)sync::detail::stamp_of(&e);
    }
    return 0;
}
