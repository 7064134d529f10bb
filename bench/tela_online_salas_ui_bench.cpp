// The room list under a long list of rooms over 12 consoles, as a player meets it: the online
// controller connected over WebSocket to the room service's stand-in (tests/support), the
// panel shown and fed by the controller's announcements. The event loop's watchdog
// (bench/vigia.hpp) gives the longest turn of the loop:
// - the list arriving: the service sends a `salas` message (every other time half of its rooms
//   are new), from its arrival until the panel's rows are all made and painted;
// - one keystroke in the search field that keeps every room ("j" <-> "jo"), then one that keeps
//   another part of them ("jogador" <-> "jogador1"), until the rows are all made and painted.
// Each prints the median and the worst time until done, and the longest turn. Before them one
// room with its emoji is shown and painted, as the page's badge does before any list comes:
// the process's first emoji text costs once what no list should be charged for (printed apart).
//
//   tela_online_salas_ui_bench [rooms=300] [rounds=30]
//
// Goal: no turn over 50 ms for 300 rooms in a Release build.
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/comum.hpp"
#include "bench/vigia.hpp"
#include "tavix_core/online.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_salas.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

double ms_desde(Relogio::time_point t0) {
    return std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
}

// A `salas` message of `n` rooms whose ids start at `primeiro`.
Json mensagem(int n, int primeiro) {
    static const std::vector<std::string> sistemas = {"nes", "snes", "megadrive", "mastersystem", "gamegear", "arcade",
                                                      "neogeo", "fbneo", "pcengine", "gba", "n64", "psx"};
    Json lista = Json::array();
    for (int k = 0; k < n; ++k) {
        const int i = primeiro + k;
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
    }
    return Json{{"t", "salas"}, {"lista", std::move(lista)}};
}

int linhas_feitas(const ui::PainelSalas& p) {
    int n = 0;
    for (const QWidget* w : p.findChildren<QWidget*>())
        if (w->objectName() == QLatin1String("tabelaLinha")) ++n;
    return n;
}

// Runs the event loop, a turn at a time, until `pronto` answers true (the watchdog's timer
// wakes it), then once more so the last layout is painted. Ends the program after 60 s: a
// list over the transport's frame cap (4 MiB, some 14,000 rooms here) never arrives.
template <typename F>
void ate(F pronto) {
    const auto limite = Relogio::now() + std::chrono::seconds(60);
    while (!pronto()) {
        if (Relogio::now() > limite) {
            std::fprintf(stderr, "a lista não chegou ao painel em 60 s\n");
            std::_Exit(1);
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void imprimir(const char* o_que, int salas, const std::vector<double>& tempos, double pior, const ui::PainelSalas& p) {
    std::printf("%s, %d salas: até as linhas feitas e pintadas mediana %s ms (máx %s ms); maior turno do laço %s ms; "
                "%d linhas feitas no fim (meta: turno < %s)\n",
                o_que, salas, bench::fixo(bench::mediana(tempos), 2).c_str(),
                bench::fixo(*std::max_element(tempos.begin(), tempos.end()), 2).c_str(), bench::fixo(pior, 1).c_str(),
                linhas_feitas(p), bench::fixo(bench::Vigia::LIMITE_MS, 0).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int salas = bench::numero(argc > 1 ? argv[1] : nullptr, 300);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 30);
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);
    bench::Vigia vigia;

    teste::ServicoSalas srv;
    ::setenv(online::VARIAVEL_URL, srv.url("/online/ws").c_str(), 1);
    ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "bench"}}; });
    QWidget janela;
    ui::ControleOnline ctl(&janela, "1.0");
    ui::PainelSalas p(&ctl);
    int listas = 0;
    QObject::connect(&ctl, &ui::ControleOnline::mudou, &p, [&](const QString& topico) {
        p.ao_mudar(topico);
        if (topico == QLatin1String("salas")) ++listas;
    });
    p.resize(1100, 700);
    p.show();
    p.ao_mudar(QStringLiteral("mostrar"));
    ctl.iniciar();
    // The token comes back through the event loop: the greeting is awaited with it running.
    const bool saudou = QTest::qWaitFor(
        [&] {
            for (const auto& e : srv.eventos("mensagem"))
                if (e.value("texto", "").find("\"ola\"") != std::string::npos) return true;
            return false;
        },
        10000);
    if (!saudou ||
        !srv.comando({{"cmd", "enviar_json"}, {"json", {{"t", "bem_vindo"}, {"eu", {{"lic", 1}, {"apelido", "Ana"}}}}}}) ||
        !QTest::qWaitFor([&] { return ctl.conectado(); }, 10000)) {
        std::fprintf(stderr, "o serviço de salas não respondeu\n");
        return 1;
    }
    ctl.ping = 40;

    // The list arrives once the service sent it: sent first, watched from then on.
    auto chegar = [&](const Json& m) {
        const int antes = listas;
        srv.comando({{"cmd", "enviar_json"}, {"json", m}});
        vigia.inicio();
        const auto t0 = Relogio::now();
        ate([&] { return listas > antes && !p.montando(); });
        return ms_desde(t0);
    };
    std::printf("primeira linha do processo (fonte de emoji): %s ms\n", bench::fixo(chegar(mensagem(1, 1000000)), 1).c_str());
    {
        const Json a = mensagem(salas, 0);
        const Json b = mensagem(salas, salas / 2);
        std::vector<double> tempos;
        double pior = 0;
        for (int i = 0; i < rodadas; ++i) {
            tempos.push_back(chegar(i % 2 ? b : a));
            pior = std::max(pior, vigia.fim());
        }
        imprimir("lista de salas chega", salas, tempos, pior, p);
    }

    // One keystroke each way.
    chegar(mensagem(salas, 0));
    auto tecla = [&](const QString& a, const QString& b, const char* nome) {
        std::vector<double> tempos;
        double pior = 0;
        for (int i = 0; i < rodadas; ++i) {
            vigia.inicio();
            const auto t0 = Relogio::now();
            p.busca->setText(i % 2 ? a : b);  // textChanged filters the list
            ate([&] { return !p.montando(); });
            tempos.push_back(ms_desde(t0));
            pior = std::max(pior, vigia.fim());
        }
        imprimir(nome, salas, tempos, pior, p);
    };
    tecla(QStringLiteral("j"), QStringLiteral("jo"), "uma tecla, todas ficam");
    tecla(QStringLiteral("jogador"), QStringLiteral("jogador1"), "uma tecla, outra parte fica");
    std::printf("pior turno de todos: %s ms\n", bench::fixo(vigia.pior_de_todos(), 1).c_str());
    std::fflush(stdout);
    ctl.parar();
    std::_Exit(0);
}
