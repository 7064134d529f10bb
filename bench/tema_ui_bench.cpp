// Cost of the launcher's look at start-up.
//   tema_ui_bench [processos]   median of `aplicar(app)` over fresh processes, then the time to
//                               show a window of about 300 styled widgets with and without the
//                               stylesheet, and their ratio.
// Needs a display (run under xvfb-run; see tema_ui_bench.sh).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tavix_core/paths.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

// Builds its own QApplication, so it runs once per process, in a `--janela` child. The stylesheet
// is applied before the timer starts: its parsing is left out and only its effect on making,
// laying out and showing the widgets counts. Answers -1 when the window is not exposed in time.
double mostrar_janela(int argc, char** argv, bool com_folha) {
    QApplication app(argc, argv);
    if (com_folha) tavix::ui::theme::aplicar(app);
    QElapsedTimer t;
    t.start();
    QWidget w;
    auto* g = new QGridLayout(&w);
    // Kind goes by `i % 6` and name by `i % 10`, so the pairs repeat every 30 widgets: i = 12 is a
    // button named "chip", i = 14 a label named "ghost".
    const char* nomes[] = {"", "primario", "chip", "aba", "ghost", "cartao", "apoio", "secao", "selo", "tag"};
    for (int i = 0; i < 300; ++i) {
        QWidget* x = nullptr;
        switch (i % 6) {
            case 0: case 1: x = new QPushButton(QStringLiteral("Botão %1").arg(i)); break;
            case 2: x = new QLabel(QStringLiteral("Rótulo %1").arg(i)); break;
            case 3: x = new QLineEdit(QStringLiteral("Campo")); break;
            case 4: x = new QCheckBox(QStringLiteral("Caixa")); break;
            default: x = new QComboBox; break;
        }
        x->setObjectName(QString::fromUtf8(nomes[i % 10]));
        g->addWidget(x, i / 15, i % 15);
    }
    w.show();
    if (!QTest::qWaitForWindowExposed(&w)) return -1;
    // Handles the events still queued after the exposure, so that their work falls inside the
    // measured time.
    QApplication::processEvents();
    return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    tavix::paths::ASSETS_DIR = std::filesystem::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    // Child mode: stdout carries just the figure, which the parent reads as a number.
    if (argc >= 2 && std::strcmp(argv[1], "--um-aplicar") == 0) {
        QApplication app(argc, argv);
        QElapsedTimer t;
        t.start();
        tavix::ui::theme::aplicar(app);
        std::printf("%.3f\n", t.nsecsElapsed() / 1e6);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--janela") == 0) {
        std::printf("%.3f\n", mostrar_janela(argc, argv, std::strcmp(argv[2], "1") == 0));
        return 0;
    }
    // Text that is no number gives 0 from atoi and is raised to 1, so the medians below never get
    // an empty list.
    const int n = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 20;
    auto filho = [&](const QStringList& args) {
        QProcess p;
        p.start(QString::fromLocal8Bit(argv[0]), args);
        p.waitForFinished(60000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toDouble();
    };
    // Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle
    // two: 1, 2, 4, 10 gives 3.
    auto mediana = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // The parent draws nothing, so a QCoreApplication is enough; it must exist before the first
    // `filho` call starts a QProcess.
    int argc0 = 1;
    QCoreApplication app(argc0, argv);
    std::vector<double> aplicar, com, sem;
    for (int i = 0; i < n; ++i) aplicar.push_back(filho({QStringLiteral("--um-aplicar")}));
    // Alternating the two kinds spreads a drift in machine load over both medians.
    for (int i = 0; i < 5; ++i) {
        sem.push_back(filho({QStringLiteral("--janela"), QStringLiteral("0")}));
        com.push_back(filho({QStringLiteral("--janela"), QStringLiteral("1")}));
    }
    std::printf("aplicar(app): mediana de %d processos = %.1f ms (min %.1f, max %.1f)\n", n,
                mediana(aplicar), *std::min_element(aplicar.begin(), aplicar.end()),
                *std::max_element(aplicar.begin(), aplicar.end()));
    std::printf("janela de 300 widgets: sem folha %.1f ms, com folha %.1f ms, razão %.2f\n",
                mediana(sem), mediana(com), mediana(com) / mediana(sem));
    return 0;
}
