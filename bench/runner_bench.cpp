// Start-to-emulator overhead of TAVIX Runner for an installed game, no display: a store of
// 50 consoles with 20,000 catalogue rows (or `rows`) in the game's console. The fake emulator (a `wine`
// script that runs this program with --carimbo) writes a monotonic time stamp; the same
// interval for starting that emulator directly is subtracted. Median of N runs (20), with the
// fastest and slowest. `runner` times another build of the runner against the same store
// (before and after a change, run back to back).
// Usage: runner_bench [runs] [rows] [runner]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"

namespace fs = std::filesystem;
namespace proc = tavix::plataforma::linux;
using namespace tavix;

namespace {

double agora_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs `argv` and answers the milliseconds until the stamp file was written.
double medir(const std::vector<std::string>& argv, const paths::Ambiente& env, const fs::path& carimbo) {
    fs::remove(carimbo);
    proc::OpcoesProcesso op;
    op.argv = argv;
    op.ambiente = env;
    double t0 = agora_ms();
    proc::Processo p(op);
    auto fim = p.esperar(std::chrono::seconds(60));
    if (!fim || !fim->sucesso()) throw std::runtime_error("a execução falhou: " + argv[0]);
    std::ifstream f(carimbo);
    double t1 = 0;
    if (!(f >> t1)) throw std::runtime_error("o emulador não escreveu o carimbo");
    return t1 - t0;
}

// `n` catalogue rows "<prefixo> <i>.zip".
std::vector<db::EntradaJogo> linhas(const std::string& prefixo, int n, std::int64_t tamanho) {
    std::vector<db::EntradaJogo> r;
    for (int i = 0; i < n; ++i) {
        db::EntradaJogo e;
        e.file = prefixo + " " + std::to_string(i) + ".zip";
        e.size = tamanho + i;
        r.push_back(e);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--carimbo") {
        std::FILE* f = std::fopen(argv[2], "w");
        if (!f) return 1;
        std::fputs(bench::fixo(agora_ms(), 4).c_str(), f);
        return std::fclose(f) == 0 ? 0 : 1;
    }
    const int rodadas = bench::numero(argc > 1 ? argv[1] : nullptr, 20);
    const int n_linhas = bench::numero(argc > 2 ? argv[2] : nullptr, 20000);
    const std::string runner_exe = argc > 3 ? argv[3] : TAVIX_RUNNER_EXE;
    bench::InstalacaoTemporaria inst;
    const fs::path raiz = inst.raiz();

    for (int s = 0; s < 49; ++s) {
        db::replace_games("console" + std::to_string(s), linhas("Jogo", 100, 1000));
        db::upsert_system("console" + std::to_string(s), 100);
    }
    std::vector<db::EntradaJogo> catalogo = linhas("Titulo", n_linhas, 5000);
    db::EntradaJogo alvo;
    alvo.file = "Jogo.zip";
    alvo.size = 1000;
    catalogo.push_back(alvo);
    db::replace_games("windows", catalogo);
    db::upsert_system("windows", n_linhas + 1);
    const fs::path bat = paths::system_dir("windows") / "Jogo" / "start.bat";
    fs::create_directories(bat.parent_path());
    std::ofstream(bat) << "@echo off\r\n";
    db::set_game_installed("windows", "Jogo.zip", true, 1000,
                           (paths::system_dir("windows") / "Jogo").string());

    const fs::path bin = raiz / "bin";
    const fs::path carimbo = raiz / "carimbo.txt";
    fs::create_directories(bin);
    const fs::path eu = fs::canonical("/proc/self/exe");
    std::ofstream(bin / "wine") << "#!/bin/sh\nexec '" << eu.string() << "' --carimbo '"
                                << carimbo.string() << "'\n";
    fs::permissions(bin / "wine", fs::perms::owner_all);

    const paths::Ambiente env{{"PATH", bin.string() + ":/usr/bin:/bin"},
                              {"HOME", raiz.string()},
                              {"TAVIX_RAIZ", raiz.string()}};
    std::vector<double> runner, direto;
    for (int i = 0; i < rodadas; ++i) {
        runner.push_back(medir({runner_exe, "/home", "-system", "windows", "-rom", bat.string()},
                               env, carimbo));
        direto.push_back(medir({(bin / "wine").string(), bat.string()}, env, carimbo));
    }
    const double r = bench::mediana(runner), d = bench::mediana(direto);
    std::vector<double> pares;
    for (std::size_t i = 0; i < runner.size(); ++i) pares.push_back(runner[i] - direto[i]);
    std::cout << "rodadas: " << rodadas << ", linhas no console: " << n_linhas + 1 << "\n"
              << "runner até o emulador (mediana): " << bench::fixo(r, 2) << " ms\n"
              << "emulador direto (mediana): " << bench::fixo(d, 2) << " ms\n"
              << "acréscimo por par: mediana " << bench::fixo(bench::mediana(pares), 2)
              << " ms, mín " << bench::fixo(*std::min_element(pares.begin(), pares.end()), 2)
              << ", máx " << bench::fixo(*std::max_element(pares.begin(), pares.end()), 2) << "\n"
              << "acréscimo do runner: " << bench::fixo(r - d, 2) << " ms (meta: ≤ 20 ms)\n";
    return 0;
}
