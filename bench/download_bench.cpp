// Single-stream download and MD5 against the command-line tools, in one run:
//   - downloader::download against `curl -o` of the same URL, a file served by the
//     loopback test server over plain HTTP;
//   - downloader::compute_md5 against `md5sum` of the same file (in the page cache).
// Each side runs `rondas` times, alternating, and the best time counts. Prints the times
// and the ratios (>= 1 means as fast as the tool or faster; the goal is >= 0.9).
// Usage: download_bench [MiB, default 1024] [rounds, default 3]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tavix_core/downloader.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

long long numero(const char* s, long long padrao) {
    if (!s) return padrao;
    long long v = 0;
    auto r = std::from_chars(s, s + std::strlen(s), v);
    return (r.ec == std::errc() && v > 0) ? v : padrao;
}

double desde(Relogio::time_point t0) { return std::chrono::duration<double>(Relogio::now() - t0).count(); }

bool rodar(const std::vector<std::string>& argv, std::string* saida = nullptr) {
    plataforma::linux::OpcoesProcesso op;
    op.argv = argv;
    auto r = plataforma::linux::executar(op);
    if (saida) *saida = r.saida;
    if (!r.termino.sucesso()) std::fprintf(stderr, "%s falhou: %s\n", argv[0].c_str(), r.saida.c_str());
    return r.termino.sucesso();
}

}  // namespace

int main(int argc, char** argv) {
    const long long mib = numero(argc > 1 ? argv[1] : nullptr, 1024);
    const int rondas = static_cast<int>(numero(argc > 2 ? argv[2] : nullptr, 3));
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
    teste::ServidorHttp srv;
    srv.rota("/jogo.iso", teste::Rota{.arquivo = origem, .bloco = 1 << 20});
    const std::string url = srv.url("/jogo.iso");
    std::printf("arquivo de %lld MiB servido em %s; %d rodadas, vale a melhor\n", mib, url.c_str(), rondas);

    // Download.
    double melhor_curl = 1e30, melhor_nosso = 1e30;
    const fs::path com_curl = pasta.caminho() / "curl.bin";
    const fs::path nosso = pasta.caminho() / "nosso.bin";
    for (int i = 0; i < rondas; ++i) {
        auto t0 = Relogio::now();
        if (!rodar({"curl", "--silent", "--show-error", "--fail", "-o", com_curl.string(), url})) return 1;
        melhor_curl = std::min(melhor_curl, desde(t0));
        if (fs::file_size(com_curl) != total) return std::fprintf(stderr, "curl: tamanho errado\n"), 1;
        fs::remove(com_curl);

        t0 = Relogio::now();
        downloader::download(url, nosso, nullptr, nullptr, {}, false, static_cast<std::int64_t>(total));
        melhor_nosso = std::min(melhor_nosso, desde(t0));
        if (i + 1 < rondas) fs::remove(nosso);
    }
    const double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("download: curl -o %.2f s (%.0f MiB/s), downloader::download %.2f s (%.0f MiB/s)\n", melhor_curl,
                mb / melhor_curl, melhor_nosso, mb / melhor_nosso);
    const double razao_download = melhor_curl / melhor_nosso;

    // MD5 of the same file (the copy just downloaded, in the page cache).
    double melhor_md5sum = 1e30, melhor_md5 = 1e30;
    std::string d_md5sum, d_nosso;
    for (int i = 0; i < rondas; ++i) {
        auto t0 = Relogio::now();
        std::string saida;
        if (!rodar({"md5sum", nosso.string()}, &saida)) return 1;
        melhor_md5sum = std::min(melhor_md5sum, desde(t0));
        d_md5sum = saida.substr(0, 32);

        t0 = Relogio::now();
        d_nosso = downloader::compute_md5(nosso);
        melhor_md5 = std::min(melhor_md5, desde(t0));
    }
    if (d_md5sum != d_nosso) return std::fprintf(stderr, "MD5 diferente: %s %s\n", d_md5sum.c_str(), d_nosso.c_str()), 1;
    std::printf("md5: md5sum %.2f s (%.0f MiB/s), downloader::compute_md5 %.2f s (%.0f MiB/s)\n", melhor_md5sum,
                mb / melhor_md5sum, melhor_md5, mb / melhor_md5);
    const double razao_md5 = melhor_md5sum / melhor_md5;

    std::printf("razão download/curl: %.2f (meta >= 0.90)\n", razao_download);
    std::printf("razão compute_md5/md5sum: %.2f (meta >= 0.90)\n", razao_md5);
    return 0;
}
