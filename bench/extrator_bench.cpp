// Extraction overhead: extractor::extract against running `7zz x` directly on the same
// archive. Two archives: a .7z (extract runs 7-Zip, reading its progress and watching a
// cancel flag) and a .zip (extract uses the built-in reader, 7-Zip is the reference).
//
//   extrator_bench [megabytes=256] [rounds=5]
//
// The two sides run in turn and each extracted tree must equal 7zz's before a pair counts;
// prints the median ratio 7zz time / extract time (1 or more: as fast as 7-Zip) of the
// pairs, with the minimum and maximum.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/medida.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"

namespace fs = std::filesystem;
namespace ex = tavix::extractor;
namespace pl = tavix::plataforma::linux;
using Relogio = std::chrono::steady_clock;

namespace {

int numero(const char* texto, int padrao) {
    if (!texto) return padrao;
    int v = padrao;
    const auto* fim = texto + std::char_traits<char>::length(texto);
    if (std::from_chars(texto, fim, v).ec != std::errc() || v <= 0) return padrao;
    return v;
}


void rodar(const std::vector<std::string>& argv, const fs::path& pasta) {
    pl::OpcoesProcesso op;
    op.argv = argv;
    op.pasta = pasta;
    const auto r = pl::executar(op);
    if (!r.termino.sucesso()) throw std::runtime_error(argv.front() + " falhou:\n" + r.saida);
}

// Files of mixed kinds: half random (incompressible), half text-like (compressible).
void criar_arvore(const fs::path& raiz, int megabytes) {
    std::mt19937_64 gerador(42);
    const std::size_t por_arquivo = 4u << 20;
    const std::size_t total = static_cast<std::size_t>(megabytes) << 20;
    std::string bloco(por_arquivo, '\0');
    for (std::size_t feito = 0, i = 0; feito < total; feito += por_arquivo, ++i) {
        if (i % 2 == 0) {
            for (auto& c : bloco) c = static_cast<char>(gerador());
        } else {
            for (std::size_t k = 0; k < bloco.size(); ++k) {
                bloco[k] = static_cast<char>('a' + (gerador() % 4 == 0 ? gerador() % 26 : k % 7));
            }
        }
        const fs::path p = raiz / ("pasta" + std::to_string(i % 4)) / ("dados" + std::to_string(i) + ".bin");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(bloco.data(), static_cast<std::streamsize>(bloco.size()));
    }
}

// Both sides extract into their own folder; every tree extract writes must equal the one
// `7zz x` wrote before the pair counts.
tavix::bench::Pares medir(const fs::path& arquivo, const fs::path& sete, const fs::path& trabalho, int pares) {
    const fs::path saida_7zz = trabalho / "saida-7zz";
    const fs::path saida_tavix = trabalho / "saida-tavix";
    auto limpar = [](const fs::path& p) {
        // Each run starts with the previous output gone and written back, so one side does
        // not pay for the other's dirty pages.
        fs::remove_all(p);
        ::sync();
    };
    auto com_7zz = [&] {
        limpar(saida_7zz);
        const auto inicio = Relogio::now();
        pl::OpcoesProcesso op;
        op.argv = {sete.string(), "x", arquivo.string(), "-o" + saida_7zz.string(), "-y", "-bsp1"};
        const auto ex7 = pl::executar(op);
        const double t = std::chrono::duration<double>(Relogio::now() - inicio).count();
        if (!ex7.termino.sucesso()) throw std::runtime_error("7zz falhou:\n" + ex7.saida);
        return t;
    };
    auto com_extract = [&] {
        limpar(saida_tavix);
        ex::Evento cancel;
        ex::OpcoesExtracao opcoes;
        opcoes.cancel = &cancel;
        int relatos = 0;
        opcoes.progress_cb = [&](double, const std::string&) { ++relatos; };
        const auto inicio = Relogio::now();
        ex::extract(arquivo, saida_tavix, opcoes);
        const double t = std::chrono::duration<double>(Relogio::now() - inicio).count();
        if (fs::exists(saida_7zz)) tavix::bench::arvores_iguais(saida_7zz, saida_tavix);
        return t;
    };
    // The reference tree exists before the first comparison.
    com_7zz();
    const auto p = tavix::bench::alternar(pares, com_7zz, com_extract);
    tavix::bench::arvores_iguais(saida_7zz, saida_tavix);
    fs::remove_all(saida_7zz);
    fs::remove_all(saida_tavix);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = numero(argc > 1 ? argv[1] : nullptr, 256);
    const int rodadas = numero(argc > 2 ? argv[2] : nullptr, 5);

    std::string modelo = (fs::temp_directory_path() / "tavix-bench-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return 1;
    const fs::path raiz(modelo);
    int codigo = 0;
    try {
        fs::create_directories(raiz / "emulationstation");
        fs::create_directories(raiz / "data");
        ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
        tavix::core::inicializar();
        const auto sete = tavix::paths::seven_zip();
        if (!sete) throw std::runtime_error("7-Zip não encontrado no PATH");

        const fs::path arvore = raiz / "arvore";
        criar_arvore(arvore, megabytes);
        const fs::path a7z = raiz / "bench.7z";
        const fs::path azip = raiz / "bench.zip";
        rodar({sete->string(), "a", "-bd", "-y", "-mx1", a7z.string(), "."}, arvore);
        rodar({sete->string(), "a", "-bd", "-y", "-tzip", "-mx1", azip.string(), "."}, arvore);
        fs::remove_all(arvore);

        std::printf("extraction of %d MB, %d alternating pairs, 7-Zip: %s; each tree checked against 7zz x's\n",
                    megabytes, std::max(rodadas, tavix::bench::PARES_MINIMOS), sete->c_str());
        for (const auto& [nome, arquivo] :
             std::vector<std::pair<std::string, fs::path>>{{".7z", a7z}, {".zip", azip}}) {
            medir(arquivo, *sete, raiz, rodadas).imprimir("extract " + nome + " vs 7zz x", "7zz");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        codigo = 1;
    }
    std::error_code ec;
    fs::remove_all(raiz, ec);
    return codigo;
}
