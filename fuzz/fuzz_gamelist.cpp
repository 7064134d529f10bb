// Gamelists from the disk or the server: whatever reads must be written back in a form the
// strict check accepts, re-indented or not.
#include <cstdlib>
#include <string_view>

#include "tavix_core/gamelist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    using namespace tavix;
    const std::string_view bytes(reinterpret_cast<const char*>(dados), n);
    auto l = gamelist::analisar(bytes);
    if (!l.ok()) return 0;
    for (auto g : l.raiz().children(gamelist::ENTRADA)) {
        (void)gamelist::caminho_da_entrada(g);
        (void)gamelist::oculta(g);
        (void)gamelist::nao_e_jogo(g);
        (void)gamelist::mais_fundo_que(g, 8);
    }
    if (!gamelist::bem_formado(gamelist::serializar(l.raiz(), gamelist::Declaracao::utf8))) std::abort();
    gamelist::reindentar(l.raiz());
    if (!gamelist::bem_formado(gamelist::serializar(l.raiz(), gamelist::Declaracao::aspas_duplas))) std::abort();
    return 0;
}
