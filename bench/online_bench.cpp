// The create-room dialog's game search: online::buscar with a two-letter term over a store of
// 50 systems and 100,000 games, as it runs at each pause in typing.
//
//   online_bench [games=100000] [rounds=30]
//
// Goal: under 30 ms. The first call (which also works out the online systems once) is shown
// apart from the median of the following ones.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/catalogo_online.hpp"
#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int jogos = bench::numero(argc > 1 ? argv[1] : nullptr, 100000);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 30);
    bench::InstalacaoTemporaria inst;

    // 50 systems: online ones and others, as a full catalogue has.
    const int por_sistema = bench::encher_catalogo_online(jogos);

    auto medir = [](const char* termo) {
        const auto t0 = Relogio::now();
        const auto r = online::buscar(termo);
        const double d = std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
        if (r.empty()) std::printf("aviso: nada encontrado para %s\n", termo);
        return d;
    };
    const double primeira = medir("ka");
    std::vector<double> tempos;
    for (int i = 0; i < rodadas; ++i) tempos.push_back(medir(i % 2 ? "ro" : "mi"));
    // The store's share: the same query alone.
    std::vector<double> so_sql;
    const auto sistemas_on = online::sistemas_online();
    for (int i = 0; i < rodadas; ++i) {
        std::string sql = "SELECT * FROM games WHERE name LIKE ? AND (system IN (";
        std::vector<db::Valor> ps{std::string(i % 2 ? "%ro%" : "%mi%")};
        for (std::size_t k = 0; k < sistemas_on.size(); ++k) {
            sql += k ? ",?" : "?";
            ps.emplace_back(sistemas_on[k]);
        }
        sql += ") OR (system = 'psx' AND file IN (?))) ORDER BY installed DESC, length(name), name LIMIT 120";
        ps.emplace_back(std::string("Tekken 3.chd"));
        const auto t0 = Relogio::now();
        db::consultar(sql, ps);
        so_sql.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
    }
    std::printf("consulta sozinha: mediana %s ms\n", bench::fixo(bench::mediana(so_sql), 2).c_str());
    std::printf("buscar, termo de 2 letras, %d jogos em 50 sistemas: primeira %s ms, mediana %s ms, máx %s ms (meta < 30)\n",
                por_sistema * 50, bench::fixo(primeira, 2).c_str(), bench::fixo(bench::mediana(tempos), 2).c_str(),
                bench::fixo(*std::max_element(tempos.begin(), tempos.end()), 2).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
