// The own-catalogue list over a large catalogue: one page, and one search, against a bare
// SELECT of the same rows. The launcher's catalogue page makes these calls at every page
// turn and every keystroke.
//
//   jogos_tavix_bench [games=30000] [rounds=15]
//
// The games are spread over three consoles (one of them a folder console), each with a
// gamelist holding an entry per game and covers for a third of them. The first page call
// parses the gamelists (cold); the following calls reuse them (warm). Medians in ms.
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jogos_tavix.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

std::string decimal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// Takes its own copy, so sorting leaves the caller's series in round order. The vector must not be
// empty. An even count yields the upper of the two middle values: 4 samples give index 2, the
// third smallest.
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// `f` returns nothing to the caller, so results built inside the lambda are also destroyed inside
// it, and that cost is part of the time.
template <class F>
double medir_ms(F&& f) {
    const auto t0 = Relogio::now();
    f();
    return std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
}

// Fills one console with `jogos` games numbered from `primeiro`: database rows, a gamelist.xml and
// some cover files. It writes no ROM and no game folder. The numbers must not overlap between
// consoles if names are to stay unique across the catalogue.
void montar_console(const std::string& sistema, int jogos, int primeiro) {
    std::vector<db::EntradaJogo> entradas;
    std::string gl = "<?xml version=\"1.0\"?>\n<gameList>\n";
    const fs::path pasta = paths::system_dir(sistema);
    fs::create_directories(pasta / "images");
    for (int i = 0; i < jogos; ++i) {
        const std::string n = std::to_string(primeiro + i);
        const std::string file = "Jogo " + n + " (Europe).zip";
        db::EntradaJogo e;
        e.file = file;
        e.name = "Aventura " + n;
        e.size = 1000000 + i;
        entradas.push_back(e);
        const std::string fake = fakeroms::fake_rom_name(sistema, file);
        const bool pasta_de_jogo = fakeroms::FOLDER_ANCHOR.count(sistema) > 0;
        // Both forms are relative to the console folder: a folder console points at a file within
        // the game's own folder, the others at the fake ROM's name.
        const std::string caminho = pasta_de_jogo ? "./Jogo " + n + " (Europe)/eboot.exe" : "./" + fake;
        gl += "\t<game>\n\t\t<path>" + caminho + "</path>\n\t\t<name>Aventura " + n + " (Europe)</name>\n";
        // Counts from `i`, not from the game's number, so 10,000 games get 3,334 covers whatever
        // `primeiro` is. The file holds just the text "png", enough for a path that exists but not
        // for decoding.
        if (i % 3 == 0) {
            const std::string capa = "images/" + n + "-image.png";
            std::ofstream(pasta / capa) << "png";
            gl += "\t\t<image>./" + capa + "</image>\n";
        }
        gl += "\t</game>\n";
    }
    gl += "</gameList>\n";
    db::replace_games(sistema, entradas);
    // The temporary stream closes at the end of this statement, so the gamelist is complete on
    // disk before the function returns.
    std::ofstream(pasta / "gamelist.xml", std::ios::binary) << gl;
}

}  // namespace

int main(int argc, char** argv) {
    const int jogos = argc > 1 ? std::atoi(argv[1]) : 30000;
    const int rodadas = argc > 2 ? std::atoi(argv[2]) : 15;
    // Three games give each console at least one, and `mediana` needs at least one round. `atoi`
    // turns text that is not a number into 0, which ends here too.
    if (jogos < 3 || rodadas <= 0) {
        std::fprintf(stderr, "uso: jogos_tavix_bench [jogos] [rodadas]\n");
        return 2;
    }
    teste::PastaTemporaria raiz("tavix-jogos-bench");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    // Runs after TAVIX_RAIZ is set and before `montar_console`, which needs the console paths and
    // the database.
    core::inicializar();

    // The last console takes the remainder: 31 games split into 10, 10 and 11, numbered from 0, 10
    // and 20.
    const int terco = jogos / 3;
    montar_console("snes", terco, 0);
    montar_console("ps2", terco, terco);
    montar_console("ps4", jogos - 2 * terco, 2 * terco);

    const std::string sql_base = "SELECT system, file, name, size, installed, real_path FROM games";
    // An empty name becomes NULL and falls back to the file name; `system` breaks ties. The order
    // is textual, so "aventura 10" comes before "aventura 2".
    const std::string ordem = " ORDER BY lower(COALESCE(NULLIF(name, ''), file)), system";
    const std::string busca = "nada assim";  // no game matches
    // Matches names whose number starts with 12: with 30,000 games that is 1 + 10 + 100 + 1,000 =
    // 1,111 rows.
    const std::string busca_real = "ventura 12";

    std::size_t total = 0;
    // Must stay ahead of every other `listar` call, or the gamelists would already be parsed. It
    // can be sampled just once, so it is reported without a median.
    const double frio = medir_ms([&] { total = std::size_t(jogos_tavix::listar("", std::nullopt, 1, 42).total); });
    std::vector<double> pagina, meio, procura, procura_vazia, bruto, bruto_procura;
    // Each round takes all six measures in turn, so a slow spell of the machine is shared among
    // them and the ratios stay comparable.
    for (int r = 0; r < rodadas; ++r) {
        pagina.push_back(medir_ms([&] { jogos_tavix::listar("", std::nullopt, 1, 42); }));
        // Page 300 skips 299 x 42 = 12,558 entries, well inside the default catalogue.
        meio.push_back(medir_ms([&] { jogos_tavix::listar("", std::nullopt, 300, 42); }));
        procura.push_back(medir_ms([&] { jogos_tavix::listar(busca_real, std::nullopt, 1, 42); }));
        procura_vazia.push_back(medir_ms([&] { jogos_tavix::listar(busca, std::nullopt, 1, 42); }));
        // There is no LIMIT: the baseline sorts and reads the whole table, not 42 rows.
        bruto.push_back(medir_ms([&] { db::consultar(sql_base + ordem); }));
        bruto_procura.push_back(medir_ms([&] {
            db::consultar(sql_base + " WHERE (name LIKE ? OR file LIKE ?)" + ordem,
                          {"%" + busca_real + "%", "%" + busca_real + "%"});
        }));
    }
    const auto achados = jogos_tavix::listar(busca_real, std::nullopt, 1, 42).total;
    std::printf("jogos no catálogo: %d (listáveis: %zu); rodadas: %d; página de 42\n", jogos, total, rodadas);
    std::printf("primeira página (gamelists lidas)     %10s ms\n", decimal(frio).c_str());
    std::printf("página 1                              %10s ms\n", decimal(mediana(pagina)).c_str());
    std::printf("página 300                            %10s ms\n", decimal(mediana(meio)).c_str());
    std::printf("SELECT das mesmas linhas              %10s ms\n", decimal(mediana(bruto)).c_str());
    std::printf("busca \"%s\" (%lld achados)      %10s ms\n", busca_real.c_str(), (long long)achados,
                decimal(mediana(procura)).c_str());
    std::printf("busca sem resultado                   %10s ms\n", decimal(mediana(procura_vazia)).c_str());
    std::printf("SELECT ... LIKE da mesma busca        %10s ms\n", decimal(mediana(bruto_procura)).c_str());
    // Divides the unrounded medians; 3 ms against 2 ms prints 1.50, and a value above 1 means the
    // page costs more than the SELECT.
    std::printf("razão página / SELECT                 %10s\n", decimal(mediana(pagina) / mediana(bruto)).c_str());
    std::printf("razão busca / SELECT LIKE             %10s\n",
                decimal(mediana(procura) / mediana(bruto_procura)).c_str());
    return 0;
}
