// Import overhead on a large plain file: importar in copy mode (8 MiB blocks with a cancel
// check and a progress report between blocks) against `cp` of the same file, and importar in
// move mode (the file is renamed into the import area and again into the console folder).
//
//   importar_bench [megabytes=2048] [rounds=3]
//
// The install tree is made in TMPDIR (default /tmp); it needs twice the size free.
// Prints the median time of each side and the ratio importar / cp.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"

namespace fs = std::filesystem;
namespace pl = tavix::plataforma::linux;
namespace imp = tavix::importar;
using Relogio = std::chrono::steady_clock;
using tavix::bench::fixo;
using tavix::bench::mediana;
using tavix::bench::numero;

namespace {

void criar_arquivo(const fs::path& p, int megabytes) {
    std::mt19937_64 gerador(7);
    std::string bloco(1u << 20, '\0');
    std::ofstream f(p, std::ios::binary);
    for (int i = 0; i < megabytes; ++i) {
        for (auto& c : bloco) c = static_cast<char>(gerador());
        f.write(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    }
    if (!f) throw std::runtime_error("não foi possível escrever " + p.string());
}

double segundos(Relogio::time_point inicio) {
    return std::chrono::duration<double>(Relogio::now() - inicio).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = numero(argc > 1 ? argv[1] : nullptr, 2048);
    const int rodadas = numero(argc > 2 ? argv[2] : nullptr, 3);

    int codigo = 0;
    try {
        const tavix::bench::InstalacaoTemporaria instalacao;
        const fs::path& raiz = instalacao.raiz();
        const fs::path fonte = raiz / "fontes" / "Jogo Grande.bin";
        fs::create_directories(fonte.parent_path());
        criar_arquivo(fonte, megabytes);
        const fs::path console = tavix::paths::system_dir("psx");
        const fs::path alvo = console / fonte.filename();
        const fs::path copia_cp = raiz / "cp" / fonte.filename();
        fs::create_directories(copia_cp.parent_path());

        auto limpar = [&] {
            std::error_code ec;
            fs::remove(alvo, ec);
            fs::remove(copia_cp, ec);
            ::sync();
        };
        std::vector<double> t_cp, t_copia, t_mover;
        for (int r = 0; r < rodadas; ++r) {
            auto com_cp = [&] {
                limpar();
                pl::OpcoesProcesso op;
                op.argv = {"cp", fonte.string(), copia_cp.string()};
                const auto inicio = Relogio::now();
                const auto res = pl::executar(op);
                if (!res.termino.sucesso()) throw std::runtime_error("cp falhou:\n" + res.saida);
                t_cp.push_back(segundos(inicio));
            };
            auto com_importar = [&] {
                limpar();
                tavix::extractor::Evento cancel;
                imp::OpcoesImportar op;
                op.cancel = &cancel;
                int relatos = 0;
                op.progress = [&](const std::string&, double) { ++relatos; };
                const auto inicio = Relogio::now();
                imp::importar("psx", fonte, op);
                t_copia.push_back(segundos(inicio));
            };
            // Alternate which side goes first.
            if (r % 2 == 0) {
                com_cp();
                com_importar();
            } else {
                com_importar();
                com_cp();
            }
            // Move mode: the source goes into the console folder; put it back for the next round.
            limpar();
            imp::OpcoesImportar op;
            op.mover = true;
            const auto inicio = Relogio::now();
            imp::importar("psx", fonte, op);
            t_mover.push_back(segundos(inicio));
            fs::rename(alvo, fonte);
        }
        limpar();

        const double cp = mediana(t_cp);
        const double copia = mediana(t_copia);
        const double mover = mediana(t_mover);
        std::printf("import of a %d MB plain file, median of %d rounds\n", megabytes, rodadas);
        std::printf("%-22s %10s %8s\n", "", "time (s)", "ratio");
        std::printf("%-22s %10s %8s\n", "cp", fixo(cp, 3).c_str(), "1.000");
        std::printf("%-22s %10s %8s\n", "importar (copy)", fixo(copia, 3).c_str(), fixo(copia / cp, 3).c_str());
        std::printf("%-22s %10s %8s\n", "importar (mover)", fixo(mover, 3).c_str(), fixo(mover / cp, 3).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        codigo = 1;
    }
    return codigo;
}
