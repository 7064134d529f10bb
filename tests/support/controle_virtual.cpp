/*
 * Builds the controller layer's paths, part under `raiz` and part under the core's data folder,
 * then pins them and returns the same set.
 */
#include "tests/support/controle_virtual.hpp"

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::teste {

controles::Locais fixar_locais_de_teste(const std::filesystem::path& raiz) {
    controles::Locais l;
    l.SDL_DLL = plataforma::biblioteca_sdl2(raiz / "assets" / "controles");
    l.DB_ORIGEM = raiz / "assets" / "controles" / "gamecontrollerdb.txt";
    // DATA_DIR is read at this moment, so the core must be initialised first.
    l.DB_USUARIO = paths::DATA_DIR / "controles" / "gamecontrollerdb_usuario.txt";
    l.DB_DESTINO = paths::DATA_DIR / "controles" / "gamecontrollerdb.txt";
    l.ES_INPUT = raiz / "emulationstation" / ".emulationstation" / "es_input.cfg";
    controles::detail::fixar_locais(l);
    return l;
}

}  // namespace tavix::teste
