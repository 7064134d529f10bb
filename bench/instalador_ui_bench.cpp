// The install wizard under a flood of script output.
//   instalador_ui_bench [linhas]   a stand-in script prints the given number of lines (100,000 by
//                                  default) as fast as it can, between "== Programa" and
//                                  "== Pronto"; for the log hidden and then shown, prints the time
//                                  from "Instalar" to the done page and the event loop's longest
//                                  stall meanwhile: the worst lateness of a 10 ms timer. A first
//                                  run, not counted, warms up the pages; each case runs twice.
// Goal: no stall over 50 ms. Needs a display (see instalador_ui_bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/instalador_linux.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
namespace il = tavix::ui::instalador_linux;

struct Medida {
    double ms_total = 0;
    double pior_atraso_ms = 0;
    bool ok = false;
    std::size_t linhas_no_log = 0;
};

Medida medir(const fs::path& base, const fs::path& script, bool log_visivel) {
    il::Fontes f;
    f.home = base / "home";
    f.usuario = QString();
    f.media = base / "sem-media";
    f.mounts = QStringLiteral("/dev/a / ext4 rw 0 0\n");
    il::AssistenteInstalacao w(QString(), script, tavix::paths::ASSETS_DIR, f);
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) std::fprintf(stderr, "janela não apareceu\n");
    w.avancar();
    w.avancar();

    Medida m;
    QElapsedTimer relogio;
    QElapsedTimer passo;
    QTimer tique;
    tique.setTimerType(Qt::PreciseTimer);
    tique.setInterval(10);
    QObject::connect(&tique, &QTimer::timeout, [&] {
        const double atraso = static_cast<double>(passo.nsecsElapsed()) / 1e6 - 10.0;
        if (atraso > m.pior_atraso_ms) m.pior_atraso_ms = atraso;
        passo.restart();
    });
    QEventLoop laco;
    QObject::connect(&w, &il::AssistenteInstalacao::execucao_terminou, &laco, [&](bool ok, const QString&) {
        m.ms_total = static_cast<double>(relogio.nsecsElapsed()) / 1e6;
        m.ok = ok && w.pagina() == il::AssistenteInstalacao::PRONTO;
        laco.quit();
    });
    relogio.start();
    passo.start();
    tique.start();
    w.avancar();  // Instalar
    if (log_visivel) w.botao_detalhes()->click();
    laco.exec();
    tique.stop();
    m.linhas_no_log = w.log().size();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const long linhas = argc >= 2 ? std::strtol(argv[1], nullptr, 10) : 100000;
    tavix::paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    QApplication app(argc, argv);
    tavix::ui::theme::aplicar(app);
    tavix::teste::PastaTemporaria base{"tavix-bench-instalador"};
    const fs::path script = base.caminho() / "instalar.sh";
    tavix::teste::escrever_arquivo(
        script, "#!/bin/bash\necho '== Programa'\nyes 'OK linha de saída do instalador, com acento: ção' | head -n " +
                    std::to_string(linhas) + "\necho '== Pronto'\n");
    std::printf("instalador: %ld linhas de saída\n", linhas);
    int codigo = 0;
    // A first run, not counted, pays for the first paint of each page and the glyph caches.
    medir(base.caminho(), script, false);
    for (const bool visivel : {false, true, false, true}) {
        const Medida m = medir(base.caminho(), script, visivel);
        std::printf("  log %-9s  até a página final: %8.1f ms   maior atraso do laço: %6.1f ms   (%zu linhas no log)%s\n",
                    visivel ? "visível" : "escondido", m.ms_total, m.pior_atraso_ms, m.linhas_no_log,
                    m.ok ? "" : "   FALHOU");
        if (!m.ok) codigo = 1;
        if (m.pior_atraso_ms > 50.0) std::printf("  acima da meta de 50 ms\n");
    }
    return codigo;
}
