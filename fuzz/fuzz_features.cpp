// EmulationStation's features file, whatever its bytes: the reader answers (or answers
// nothing) without raising, for the emulators and cores the launcher asks about.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"

// Points the EmulationStation folder at a fresh temporary one, once; each input then overwrites
// the features file there and puts the same queries to the reader, whose answers are ignored.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char modelo[] = "/tmp/tavix-fuzz-features-XXXXXX";
    if (!::mkdtemp(modelo)) std::abort();
    tavix::paths::EMULATIONSTATION_DIR = modelo;
    std::filesystem::create_directories(tavix::otimizador::emulador::arquivo_features().parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    namespace emu = tavix::otimizador::emulador;
    {
        // The inner block closes the stream, so the bytes are on file before any query.
        std::ofstream f(emu::arquivo_features(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(dados), static_cast<std::streamsize>(n));
    }
    // Without this, answers kept from an earlier input could hide the new file.
    emu::limpar_cache();
    for (const char* e : {"libretro", "pcsx2", "ppsspp"}) {
        (void)emu::recursos(e, "snes", "snes9x");
        (void)emu::recursos(e);
        (void)emu::descrever(e, "psx", "");
        (void)emu::aceita(e, "video_driver", "gl", "snes");
        (void)emu::maior_escala(e, "internal_resolution", 4, "n64", "mupen64plus_next");
    }
    return 0;
}
