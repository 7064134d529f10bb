// Names from outside through the text helpers and the name rules.
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

// Feeds the raw bytes, valid UTF-8 or not, to each helper as one name; most results are dropped,
// and only the sizes checked below can abort.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string_view nome(reinterpret_cast<const char*>(dados), n);
    (void)texto::minusculas(nome);
    (void)texto::dobrar(nome);
    (void)texto::aparar(nome);
    // ASCII lowercasing swaps bytes one for one, so the length must not change.
    if (texto::minusculas_ascii(nome).size() != nome.size()) std::abort();
    (void)texto::aparar_ascii(nome);
    (void)texto::utf8_substituindo(nome);
    (void)gamelist::squash(nome);
    (void)gamelist::forma_relativa(nome);
    const std::string suf = paths::sufixo(nome), rad = paths::radical(nome);
    // Suffix and stem are both cut from the name, so neither may outgrow it.
    if (suf.size() > nome.size() || rad.size() > nome.size()) std::abort();
    (void)fakeroms::strip_containers(nome);
    (void)fakeroms::fake_rom_name("ps3", std::string(nome));
    (void)fakeroms::fake_rom_name("gba", std::string(nome));
    return 0;
}
