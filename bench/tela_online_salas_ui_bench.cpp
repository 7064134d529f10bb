// The room list refilled for one keystroke in its search field, with 300 rooms listed over 12
// consoles: first a keystroke that keeps every room ("j" <-> "jo"), then one that hides and
// shows back 189 of them ("jogador" <-> "jogador1"); each timed for the call alone and with
// what the event loop does next (deletions, layout).
//
//   tela_online_salas_ui_bench [rooms=300] [rounds=30]
//
// Goal: under 50 ms.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

int main(int argc, char** argv) {
    const int salas = bench::numero(argc > 1 ? argv[1] : nullptr, 300);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 30);
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    const std::vector<std::string> sistemas = {"nes", "snes", "megadrive", "mastersystem", "gamegear", "arcade",
                                               "neogeo", "fbneo", "pcengine", "gba", "n64", "psx"};
    ui::ControleOnline ctl(nullptr, "1.0");
    ctl.ping = 40;
    Json lista = Json::array();
    for (int i = 0; i < salas; ++i)
        lista.push_back({{"id", i},
                         {"jogo", {{"sistema", sistemas[static_cast<std::size_t>(i) % sistemas.size()]},
                                   {"arquivo", "jogo" + std::to_string(i) + ".zip"},
                                   {"nome", "Jogo de luta " + std::to_string(i)}}},
                         {"core", "snes9x"},
                         {"estado", i % 5 ? "aberta" : "jogando"},
                         {"dono", {{"lic", i}, {"apelido", "Jogador" + std::to_string(i)}, {"uf", "SP"}, {"ping", i % 90}}},
                         {"jogadores", 1 + i % 2},
                         {"vagas", 2},
                         {"espectadores", i % 3},
                         {"aceita_espectadores", i % 2 == 0}});
    ctl.salas = lista;
    ui::PainelSalas p(&ctl);
    p.resize(1100, 700);
    p.preencher();

    p.show();
    QCoreApplication::processEvents();
    auto medir = [&](const QString& a, const QString& b, const char* nome) {
        std::vector<double> tempos;
        std::vector<double> com_layout;
        for (int i = 0; i < rodadas; ++i) {
            const QString termo = i % 2 ? a : b;  // one keystroke each way
            const auto t0 = Relogio::now();
            p.busca->setText(termo);  // textChanged refills the list
            tempos.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            com_layout.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
        }
        std::printf("lista de salas, uma tecla (%s), %d salas listadas: refazer mediana %s ms (máx %s ms); com exclusão "
                    "e layout mediana %s ms (máx %s ms); %d linhas no fim (meta < 50)\n",
                    nome, salas, bench::fixo(bench::mediana(tempos), 2).c_str(),
                    bench::fixo(*std::max_element(tempos.begin(), tempos.end()), 2).c_str(),
                    bench::fixo(bench::mediana(com_layout), 2).c_str(),
                    bench::fixo(*std::max_element(com_layout.begin(), com_layout.end()), 2).c_str(),
                    p.linhas->count() - 1);
    };
    medir(QStringLiteral("j"), QStringLiteral("jo"), "todas ficam");
    medir(QStringLiteral("jogador"), QStringLiteral("jogador1"), "189 somem e voltam");
    std::fflush(stdout);
    std::_Exit(0);
}
