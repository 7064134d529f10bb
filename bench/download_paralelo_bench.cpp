// Segmented download against `curl` (one connection) of the same file, from a loopback
// server in its own process that limits the speed of each connection (as partners' file
// hosts do). Every copy must have the server's MD5 before any ratio is printed. The two
// sides run in turn; the ratio (curl time / segmented time) is the median of the pairs,
// with the minimum and maximum.
// Usage: download_paralelo_bench [MiB, default 256] [MiB/s per connection, default 40] [pairs, default 5]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/medida.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/download_paralelo.hpp"
#include "tests/support/ambiente.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using namespace tavix::bench;

int main(int argc, char** argv) {
    const long long mib = numero(argc > 1 ? argv[1] : nullptr, 256);
    const long long limite_mib = numero(argc > 2 ? argv[2] : nullptr, 40);
    const int pares = static_cast<int>(numero(argc > 3 ? argv[3] : nullptr, PARES_MINIMOS));
    const std::int64_t total = static_cast<std::int64_t>(mib) * 1024 * 1024;

    teste::PastaTemporaria raiz("tavix-bench-raiz");
    teste::PastaTemporaria pasta("tavix-bench-download");
    try {
        // Before any thread of this process starts.
        ServidorSeparado srv([&](teste::ServidorHttp& s) {
            s.rota("/jogo.zip", teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total),
                                            .bytes_por_segundo = static_cast<std::uint64_t>(limite_mib) << 20});
        });
        // A private install tree, as the programs have one.
        fs::create_directories(raiz.caminho() / "emulationstation");
        fs::create_directories(raiz.caminho() / "data");
        ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
        core::inicializar();

        // The server's bytes, made the way it makes them, give the reference MD5.
        const fs::path referencia = pasta.caminho() / "referencia.bin";
        {
            std::FILE* f = std::fopen(referencia.c_str(), "wb");
            for (std::int64_t pos = 0; pos < total; pos += 1 << 20) {
                const std::string b = teste::corpo_sintetico(static_cast<std::uint64_t>(pos),
                                                             static_cast<std::size_t>(std::min<std::int64_t>(1 << 20, total - pos)));
                std::fwrite(b.data(), 1, b.size(), f);
            }
            std::fclose(f);
        }
        const std::string md5_servidor = md5(referencia);
        fs::remove(referencia);

        const std::string url = srv.url("/jogo.zip");
        std::printf("arquivo de %lld MiB, servidor (outro processo) limitado a %lld MiB/s por conexão\n", mib,
                    limite_mib);
        const fs::path com_curl = pasta.caminho() / "curl.bin";
        const fs::path segmentado = pasta.caminho() / "segmentado.bin";
        const Pares p = alternar(
            pares, [&] { return baixar_com_curl(url, com_curl, md5_servidor); },
            [&] {
                const auto t0 = Relogio::now();
                download_paralelo::download(url, segmentado);
                const double t = desde(t0);
                conferir_e_apagar(segmentado, md5_servidor, "download_paralelo");
                return t;
            });
        p.imprimir("download segmentado (4 conexões) vs curl (1 conexão)", "curl");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
