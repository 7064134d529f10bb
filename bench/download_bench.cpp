// Single-stream download and MD5 against the command-line tools:
//   - downloader::download against `curl -o` of the same URL, a file served over plain
//     HTTP by the loopback test server running in its own process;
//   - downloader::compute_md5 against `md5sum` of the same file (in the page cache).
// Every downloaded copy must have the source's MD5, and both digests must agree, before any
// ratio is printed. The two sides run in turn; the ratio (tool time / tavix time, 1 or more
// means as fast as the tool) is the median of the pairs, with the minimum and maximum.
// Usage: download_bench [MiB, default 256] [pairs, default 5]
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/medida.hpp"
#include "tavix_core/downloader.hpp"
#include "tests/support/ambiente.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using namespace tavix::bench;

int main(int argc, char** argv) {
    const long long mib = numero(argc > 1 ? argv[1] : nullptr, 256);
    const int pares = static_cast<int>(numero(argc > 2 ? argv[2] : nullptr, PARES_MINIMOS));
    const std::uint64_t total = static_cast<std::uint64_t>(mib) * 1024 * 1024;
    teste::PastaTemporaria pasta("tavix-bench-downloader");
    const fs::path origem = pasta.caminho() / "origem.bin";
    {
        std::FILE* f = std::fopen(origem.c_str(), "wb");
        std::mt19937_64 g(42);
        std::vector<std::uint64_t> bloco(1 << 17);  // 1 MiB
        for (long long i = 0; i < mib; ++i) {
            for (auto& x : bloco) x = g();
            std::fwrite(bloco.data(), 1, bloco.size() * 8, f);
        }
        std::fclose(f);
    }
    try {
        ServidorSeparado srv([&](teste::ServidorHttp& s) {
            s.rota("/jogo.iso", teste::Rota{.arquivo = origem, .bloco = 1 << 20});
        });
        const std::string url = srv.url("/jogo.iso");
        const std::string md5_origem = md5(origem);
        std::printf("arquivo de %lld MiB servido por outro processo em %s\n", mib, url.c_str());

        const fs::path com_curl = pasta.caminho() / "curl.bin";
        const fs::path nosso = pasta.caminho() / "nosso.bin";
        const Pares download = alternar(
            pares, [&] { return baixar_com_curl(url, com_curl, md5_origem); },
            [&] {
                const auto t0 = Relogio::now();
                downloader::download(url, nosso, nullptr, nullptr, {}, false, static_cast<std::int64_t>(total));
                const double t = desde(t0);
                conferir_e_apagar(nosso, md5_origem, "downloader::download");
                return t;
            });

        // MD5 of the same file, in the page cache; both digests must be the source's.
        const Pares digest = alternar(
            pares,
            [&] {
                std::string saida;
                const auto t0 = Relogio::now();
                rodar({"md5sum", origem.string()}, &saida);
                const double t = desde(t0);
                if (saida.substr(0, 32) != md5_origem) throw std::runtime_error("md5sum discorda");
                return t;
            },
            [&] {
                const auto t0 = Relogio::now();
                const std::string d = downloader::compute_md5(origem);
                const double t = desde(t0);
                if (d != md5_origem) throw std::runtime_error("compute_md5 discorda");
                return t;
            });
        download.imprimir("download (downloader::download vs curl -o)", "curl");
        digest.imprimir("md5 (compute_md5 vs md5sum)", "md5sum");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
