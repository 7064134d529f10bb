// One filter pass of the create-room dialog with a two-letter term (the base entries filtered,
// the catalogue searched, the list rebuilt) on a store of 100,000 games over 50 systems, 2,000
// of them installed and online. It runs after each pause in typing.
//
//   tela_online_ui_bench [games=100000] [rounds=30]
//
// Goal: under 50 ms.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/catalogo_online.hpp"
#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int jogos = bench::numero(argc > 1 ? argv[1] : nullptr, 100000);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 30);
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    // 50 systems: online ones and others, as a full catalogue has.
    const int por_sistema = bench::encher_catalogo_online(jogos);
    // 2,000 installed games on the first online systems: the dialog's base entries.
    int instalados = 0;
    for (const char* s : {"nes", "snes", "megadrive", "fbneo"})
        for (int i = 0; i < 500 && i < por_sistema; ++i, ++instalados) {
            const std::string nome = bench::nome_online(s, i);
            db::set_game_installed(s, nome + ".zip", true, 10, "/x/" + nome + ".zip");
        }

    const auto t_abrir = Relogio::now();
    ui::DialogoCriarSala d(nullptr, nullptr);
    const double abrir = std::chrono::duration<double, std::milli>(Relogio::now() - t_abrir).count();
    auto medir = [&](const char* termo) {
        const QSignalBlocker b(d.busca);  // no timer: one pass, measured
        d.busca->setText(QString::fromLatin1(termo));
        const auto t0 = Relogio::now();
        d.filtrar();
        const double ms = std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
        if (d.lista->count() == 0) std::printf("aviso: nada listado para %s\n", termo);
        return ms;
    };
    const double primeira = medir("ka");
    std::vector<double> tempos;
    for (int i = 0; i < rodadas; ++i) tempos.push_back(medir(i % 2 ? "ro" : "mi"));
    std::printf("diálogo aberto com %zu entradas de base (%d instalados): %s ms\n", d.base.size(), instalados,
                bench::fixo(abrir, 1).c_str());
    std::printf("filtrar, termo de 2 letras, %d jogos em 50 sistemas: primeira %s ms, mediana %s ms, máx %s ms, "
                "%d linhas (meta < 50)\n",
                por_sistema * 50, bench::fixo(primeira, 2).c_str(), bench::fixo(bench::mediana(tempos), 2).c_str(),
                bench::fixo(*std::max_element(tempos.begin(), tempos.end()), 2).c_str(), d.lista->count());
    std::fflush(stdout);
    std::_Exit(0);
}
