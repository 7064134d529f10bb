// `ja_no_disco` for one catalogue page of members' games: the catalogue grid asks it for
// every visible card.
//
//   ja_no_disco_bench [roms=20000] [registros=2000] [rodadas=15] [linhas_na_loja=1]
//
// A psx folder of `roms` fake ROMs (each with a store row), a registry of `registros`
// records pointing at real files, and a page of 42 games: a third registry games, a third
// games found by name on the disk, a third not there at all. Prints the median, minimum
// and maximum time per page. With linhas_na_loja=0 the ROMs have no store rows, which
// leaves out the own-catalogue match and measures the registry and the folder scan alone.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"

namespace fs = std::filesystem;
using namespace tavix;
namespace im = instalar_membros;
using Relogio = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int roms = bench::numero(argc > 1 ? argv[1] : nullptr, 20000);
    const int registros = bench::numero(argc > 2 ? argv[2] : nullptr, 2000);
    const int rodadas = bench::numero(argc > 3 ? argv[3] : nullptr, 15);
    const bool na_loja = !(argc > 4 && std::string(argv[4]) == "0");
    bench::InstalacaoTemporaria inst;

    const fs::path psx = paths::system_dir("psx");
    fs::create_directories(psx);
    std::vector<db::EntradaJogo> linhas;
    for (int i = 0; i < roms; ++i) {
        const std::string file = "Jogo " + std::to_string(i) + " (USA).chd";
        fakeroms::create_fake_rom(psx / file);
        linhas.push_back(db::EntradaJogo{file, std::nullopt, 1000 + i, false, std::nullopt});
    }
    if (na_loja) db::replace_games("psx", linhas);

    const fs::path membros = psx / "membros";
    fs::create_directories(membros);
    im::Registro reg = im::Registro::object();
    for (int i = 0; i < registros; ++i) {
        const fs::path p = membros / ("Membro " + std::to_string(i) + ".chd");
        std::FILE* f = std::fopen(p.c_str(), "wb");
        if (f) {
            std::fputs("real", f);
            std::fclose(f);
        }
        reg["m" + std::to_string(i)] = {{"system", "psx"}, {"path", p.string()}, {"name", "Membro"},
                                        {"category", "PlayStation 1"}, {"capa_url", nullptr}};
    }
    im::gravar_registro(reg);
    for (int i = 0; i < 14; ++i) {
        std::FILE* f = std::fopen((psx / ("Solto " + std::to_string(i) + ".cue")).c_str(), "wb");
        if (f) std::fclose(f);
    }

    std::vector<catalogo_membros::JogoMembro> pagina;
    for (int i = 0; i < 42; ++i) {
        catalogo_membros::JogoMembro j;
        j.categoria = "PlayStation 1";
        j.links.push_back({"https://cdn.exemplo/j" + std::to_string(i) + ".chd", std::nullopt, std::nullopt});
        if (i % 3 == 0) {
            j.id = "m" + std::to_string(i * 7 % registros);
            j.nome = "Membro";
        } else if (i % 3 == 1) {
            j.id = "s" + std::to_string(i);
            j.nome = "Solto " + std::to_string(i % 14);
        } else {
            j.id = "n" + std::to_string(i);
            j.nome = "Ausente [Disco " + std::to_string(i) + "]";
        }
        pagina.push_back(j);
    }

    int achados = 0;
    std::vector<double> tempos;
    for (int r = 0; r < rodadas; ++r) {
        achados = 0;
        const auto t0 = Relogio::now();
        for (const auto& j : pagina) achados += im::ja_no_disco(j) ? 1 : 0;
        tempos.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
    }
    const double minimo = *std::min_element(tempos.begin(), tempos.end());
    const double maximo = *std::max_element(tempos.begin(), tempos.end());
    std::printf("ja_no_disco: %d ROMs (%s), %d registros, página de 42 (%d achados): mediana %s ms, mín %s ms, máx %s ms\n",
                roms, na_loja ? "com linhas na loja" : "sem linhas na loja", registros, achados, bench::fixo(bench::mediana(tempos), 2).c_str(),
                bench::fixo(minimo, 2).c_str(), bench::fixo(maximo, 2).c_str());
    return achados == 28 ? 0 : 1;
}
