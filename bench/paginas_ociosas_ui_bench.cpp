// What each page of TAVIX Launcher costs while it sits idle with no controller attached.
//
//   paginas_ociosas_ui_bench [seconds=5]
//
// The real main window with its twelve registered pages (the start-up's own window steps,
// `registrar_tudo` then `montar_janela`) is made the active window, so the controller
// navigation polls every 33 ms as it does for a player. Each page in registration order is
// shown, left one second to settle (its entry work, its first paints), then the event loop
// runs for `seconds` while the process's CPU time (every thread of it) is read before and
// after. One line per page, `página <chave> ociosa: <x> % de um núcleo`, then the largest,
// `maior uso ocioso: <x> % de um núcleo`. Exit code 1 when that is above the 2 % goal, 2
// when the measurement could not be made (no display, the navigation not polling).
//
// Online play is not started (as in the start-up benchmark) and its address points to a closed
// loopback port: nothing leaves this machine. Needs an X server (see the .sh).
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/comum.hpp"
#include "launcher_qt/launcher.hpp"
#include "launcher_qt/registro.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"

using namespace tavix;

namespace {

constexpr double META_PCT = 2.0;
constexpr int ASSENTAR_MS = 1000;

// CPU seconds of the whole process so far.
double cpu_do_processo() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double segundos_monotonicos() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the event loop for `ms`, as the launcher's own loop runs while nobody touches it.
void rodar_o_laco(int ms) {
    QEventLoop laco;
    QTimer::singleShot(ms, Qt::PreciseTimer, &laco, &QEventLoop::quit);
    laco.exec();
}

}  // namespace

int main(int argc, char** argv) {
    const int segundos = std::max(1, bench::numero(argc > 1 ? argv[1] : nullptr, 5));
    bench::InstalacaoTemporaria instalacao;
    paths::ASSETS_DIR = std::filesystem::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    const std::filesystem::path run = instalacao.raiz() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv(online::VARIAVEL_URL, "ws://127.0.0.1:9/online/ws", 1);
    ::unsetenv("TAVIX_TELA_INICIAL");
    ::unsetenv("TAVIX_STEAM_DECK");
    QApplication app(argc, argv);

    launcher::registrar_tudo();
    launcher::ganchos().iniciar_online = nullptr;
    // The pointer rests outside the window: no hover anywhere.
    QCursor::setPos(0, 0);
    std::unique_ptr<ui::Janela> janela(launcher::detail::montar_janela(app, nullptr));
    if (!janela) return 2;
    janela->move(200, 200);
    janela->activateWindow();
    if (!QTest::qWaitForWindowActive(janela.get()) ||
        !QTest::qWaitFor([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; })) {
        std::fprintf(stderr, "a janela não ficou ativa\n");
        return 2;
    }
    auto* nav = qobject_cast<ui::NavegacaoControle*>(janela->navegacao.data());
    if (!nav) {
        std::fprintf(stderr, "a janela não tem a navegação por controle\n");
        return 2;
    }
    long sondagens = 0;
    long controles_vistos = 0;
    QObject::connect(nav, &ui::NavegacaoControle::estados, nav,
                     [&](const std::vector<controles::Estado>& lista) {
                         ++sondagens;
                         controles_vistos += static_cast<long>(lista.size());
                     });
    // The pieces left for after the first paint (the controllers' listing, the online
    // panels, the machine's reading) run here.
    rodar_o_laco(ASSENTAR_MS);

    double maior = 0;
    for (const char* chave : launcher::ORDEM_DE_REGISTRO) {
        janela->mostrar(QString::fromLatin1(chave));
        rodar_o_laco(ASSENTAR_MS);
        const long antes = sondagens;
        const double parede0 = segundos_monotonicos();
        const double cpu0 = cpu_do_processo();
        rodar_o_laco(segundos * 1000);
        const double cpu = cpu_do_processo() - cpu0;
        const double parede = segundos_monotonicos() - parede0;
        if (sondagens == antes || controles_vistos != 0) {
            std::fprintf(stderr, "página %s: a navegação não sondou sem controle (%ld sondagens, %ld controles)\n",
                         chave, sondagens - antes, controles_vistos);
            return 2;
        }
        const double pct = 100.0 * cpu / parede;
        maior = std::max(maior, pct);
        std::printf("página %s ociosa: %s %% de um núcleo\n", chave, bench::fixo(pct, 1).c_str());
        std::fflush(stdout);
    }
    std::printf("maior uso ocioso: %s %% de um núcleo\n", bench::fixo(maior, 1).c_str());
    std::fflush(stdout);
    return maior <= META_PCT ? 0 : 1;
}
