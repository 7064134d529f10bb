// Cost of the sync page's first visit and of the settings page's construction, in
// milliseconds (medians), on a store of 60 consoles and 200,000 catalogue rows.
//   sync_config_ui_bench [rodadas]
// - Sync page, first visit: the list of 60 rows, each with its console's game count.
// - Settings page, construction (it happens at start-up): 60 rows of two choices each.
// Goal: each under 150 ms. Runs on the offscreen platform (see sync_config_ui_bench.sh).
#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/tela_config.hpp"
#include "ui_qt/tela_sync.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;

void preparar(int consoles, int jogos) {
    for (int c = 0; c < consoles; ++c) {
        const std::string s = "console" + std::to_string(c);
        std::vector<db::EntradaJogo> linhas;
        const int n = jogos / consoles + (c < jogos % consoles ? 1 : 0);
        linhas.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            db::EntradaJogo e;
            e.file = "Jogo " + std::to_string(i) + ".zip";
            e.name = "Jogo " + std::to_string(i);
            e.size = 1000 + i;
            linhas.push_back(std::move(e));
        }
        db::replace_games(s, linhas);
        db::upsert_system(s, n);
        if (c % 3 == 0) db::set_keep_mode(s, db::KEEP_FOREVER);
    }
    nlohmann::json d = nlohmann::json::object();
    for (int c = 0; c < consoles; c += 2) d["console" + std::to_string(c)] = c % 4 == 0;
    db::set_setting("decompress", d);
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = bench::numero(argc >= 2 ? argv[1] : nullptr, 7);
    paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    QElapsedTimer preparo;
    preparo.start();
    preparar(60, 200000);
    bench::imprimir("preparo da loja (60 consoles, 200.000 jogos)", double(preparo.nsecsElapsed()) / 1e6);

    std::size_t linhas = 0;
    const double sync = bench::mediana_de(rodadas, [&] {
        double ms = 0;
        {
            ui::TelaSync t;
            ms = bench::medir([&] { t.ao_entrar(); });
            linhas = t.linhas().size();
        }
        QApplication::processEvents();
        return ms;
    });
    if (linhas != 60) std::fprintf(stderr, "esperava 60 linhas, vieram %zu\n", linhas);
    bench::imprimir("sincronizar, primeira visita (60 linhas com a contagem)", sync);

    std::size_t sistemas = 0;
    const double config = bench::mediana_de(rodadas, [&] {
        std::unique_ptr<ui::TelaConfig> t;
        // Made and entered: the downloads tab's rows are built over the turns after the first entry.
        const double ms = bench::medir([&] {
            t = std::make_unique<ui::TelaConfig>();
            t->ao_entrar();
            while (t->montando_downloads()) QApplication::processEvents();
        });
        sistemas = t->por_sistema.size();
        t.reset();
        QApplication::processEvents();
        return ms;
    });
    if (sistemas != 60) std::fprintf(stderr, "esperava 60 consoles, vieram %zu\n", sistemas);
    bench::imprimir("configurações, construção (60 linhas de duas escolhas)", config);
    std::printf("meta: cada uma abaixo de 150 ms\n");
    return 0;
}
