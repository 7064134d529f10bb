// Segmented download against single-stream downloads of the same file, from a loopback
// server that limits the speed of each connection (as partners' file hosts do):
//   - the `curl` command line tool, one connection;
//   - download_paralelo with one connection (its single-stream road);
//   - download_paralelo with its default four connections.
// Every copy is checked against the first one's MD5. Prints the times and the ratios.
// Usage: download_paralelo_bench [MiB, default 1024] [MiB/s per connection, default 40]
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tavix_core/core.hpp"
#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

std::int64_t numero(const char* s, std::int64_t padrao) {
    if (!s) return padrao;
    std::int64_t v = 0;
    const auto r = std::from_chars(s, s + std::char_traits<char>::length(s), v);
    return (r.ec == std::errc() && v > 0) ? v : padrao;
}

double segundos_desde(Relogio::time_point t0) {
    return std::chrono::duration<double>(Relogio::now() - t0).count();
}

std::string fixo(double v, int casas) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr);
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t mib = numero(argc > 1 ? argv[1] : nullptr, 1024);
    const std::int64_t limite_mib = numero(argc > 2 ? argv[2] : nullptr, 40);
    const std::int64_t total = mib * 1024 * 1024;

    // A private install tree, as the programs have one.
    teste::PastaTemporaria raiz("tavix-bench-raiz");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    core::inicializar();

    teste::ServidorHttp srv;
    srv.rota("/jogo.zip", teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total),
                                      .bytes_por_segundo = static_cast<std::uint64_t>(limite_mib) * 1024 * 1024});
    const std::string url = srv.url("/jogo.zip");
    teste::PastaTemporaria pasta("tavix-bench-download");

    std::printf("arquivo de %lld MiB, servidor limitado a %lld MiB/s por conexão\n",
                static_cast<long long>(mib), static_cast<long long>(limite_mib));

    // 1. curl, one connection.
    const fs::path com_curl = pasta.caminho() / "curl.bin";
    auto t0 = Relogio::now();
    plataforma::linux::OpcoesProcesso op;
    op.argv = {"curl", "--silent", "--show-error", "--fail", "--output", com_curl.string(), url};
    const auto r = plataforma::linux::executar(op);
    const double t_curl = segundos_desde(t0);
    if (!r.termino.sucesso() || fs::file_size(com_curl) != static_cast<std::uintmax_t>(total)) {
        std::fprintf(stderr, "curl falhou: %s\n", r.saida.c_str());
        return 1;
    }
    const std::string md5 = downloader::compute_md5(com_curl);
    fs::remove(com_curl);

    // 2. The module's single-stream road.
    const fs::path simples = pasta.caminho() / "simples.bin";
    t0 = Relogio::now();
    download_paralelo::download(url, simples, nullptr, nullptr, {}, 1);
    const double t_simples = segundos_desde(t0);
    if (downloader::compute_md5(simples) != md5) {
        std::fprintf(stderr, "download de uma conexão diferente do curl\n");
        return 1;
    }
    fs::remove(simples);

    // 3. Segmented, four connections.
    const fs::path segmentado = pasta.caminho() / "segmentado.bin";
    t0 = Relogio::now();
    download_paralelo::download(url, segmentado);
    const double t_seg = segundos_desde(t0);
    if (downloader::compute_md5(segmentado) != md5) {
        std::fprintf(stderr, "download segmentado diferente do curl\n");
        return 1;
    }
    fs::remove(segmentado);

    const auto linha = [&](const char* nome, double t) {
        std::printf("  %-34s %8s s  %8s MiB/s\n", nome, fixo(t, 2).c_str(),
                    fixo(static_cast<double>(mib) / t, 1).c_str());
    };
    linha("curl (1 conexão)", t_curl);
    linha("download_paralelo, 1 conexão", t_simples);
    linha("download_paralelo, 4 conexões", t_seg);
    std::printf("razão curl / segmentado:           %sx\n", fixo(t_curl / t_seg, 2).c_str());
    std::printf("razão 1 conexão / segmentado:      %sx\n", fixo(t_simples / t_seg, 2).c_str());
    std::fflush(stdout);
    return 0;
}
