// A Grade of 2,000 game cards with 300 distinct 1000 x 1500 JPEG covers, in a scroll area at
// 1180 x 740 on a real window (run it under Xvfb). Times `definir`, a relayout on resize, and
// the frame time while scrolling in 120 px steps (median and 95th percentile), cold (the first
// paints decode the covers) and warm (every cover cached).
//   grade_ui_bench [cards] [covers]
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/theme/fontes.hpp"

namespace {

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

struct Quadros {
    double mediana = 0, p95 = 0, maximo = 0;
    int n = 0;
};

Quadros resumir(std::vector<double> v) {
    Quadros q;
    if (v.empty()) return q;
    std::sort(v.begin(), v.end());
    q.n = static_cast<int>(v.size());
    q.mediana = v[v.size() / 2];
    q.p95 = v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
    q.maximo = v.back();
    return q;
}

// One pass down the visible part of the grid in 120 px steps; each step is painted at once
// (repaint), so the time is the frame's.
std::vector<double> rolar(QScrollArea& area, int passos) {
    std::vector<double> tempos;
    QScrollBar* barra = area.verticalScrollBar();
    barra->setValue(0);
    QApplication::processEvents();
    for (int i = 0; i < passos && barra->value() < barra->maximum(); ++i) {
        QElapsedTimer t;
        t.start();
        barra->setValue(barra->value() + 120);
        area.viewport()->repaint();
        tempos.push_back(ms(t));
    }
    return tempos;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    tavix::paths::ASSETS_DIR = std::filesystem::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    tavix::ui::fontes::registrar();
    const int cartoes = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int capas = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 300;

    tavix::teste::PastaTemporaria pasta("tavix-bench-grade");
    std::vector<QString> arquivos;
    QImage modelo(1000, 1500, QImage::Format_RGB32);
    for (int i = 0; i < capas; ++i) {
        modelo.fill(QColor::fromHsv((i * 37) % 360, 180, 200));
        {
            QPainter p(&modelo);
            for (int y = 0; y < 1500; y += 60) p.fillRect(0, y, 1000, 30, QColor((i * 13 + y) % 255, y % 255, 90));
        }
        const QString c = QString::fromStdString((pasta.caminho() / ("capa" + std::to_string(i) + ".jpg")).string());
        modelo.save(c, "JPG", 85);
        arquivos.push_back(c);
    }

    QScrollArea area;
    area.setWidgetResizable(true);
    auto* grade = new tavix::ui::Grade(tavix::ui::tokens::CAPA_LARGURA_MIN, tavix::ui::tokens::GAP_GRADE, 10);
    area.setWidget(grade);
    area.resize(1180, 740);
    area.show();
    if (!QTest::qWaitForWindowExposed(&area)) {
        std::fprintf(stderr, "a janela não apareceu (rode sob Xvfb)\n");
        return 1;
    }

    QList<QWidget*> itens;
    itens.reserve(cartoes);
    for (int i = 0; i < cartoes; ++i) {
        itens << new tavix::ui::CartaoJogo(QStringLiteral("Jogo número %1 com um nome comprido").arg(i),
                                          QStringLiteral("Super Nintendo"), QStringLiteral("4 MB"),
                                          arquivos[static_cast<std::size_t>(i % capas)], nullptr, i, i % 7 == 0);
    }
    QElapsedTimer t;
    t.start();
    grade->definir(itens);
    const double t_definir = ms(t);
    QApplication::processEvents();

    // Relayout on resize: the grid's own arithmetic over every item.
    std::vector<double> relayouts;
    for (int i = 0; i < 6; ++i) {
        QElapsedTimer r;
        r.start();
        grade->resize(i % 2 ? 1000 : 1160, grade->height());
        relayouts.push_back(ms(r));
    }
    grade->resize(area.viewport()->width(), grade->height());
    QApplication::processEvents();

    const int passos = 120;
    const Quadros frio = resumir(rolar(area, passos));
    const Quadros quente = resumir(rolar(area, passos));
    const Quadros relayout = resumir(relayouts);

    std::printf("grade: %d cartões, %d capas distintas de 1000x1500, janela 1180x740, %d colunas\n", cartoes, capas,
                grade->colunas());
    std::printf("definir: %.1f ms\n", t_definir);
    std::printf("relayout ao redimensionar: mediana %.2f ms, máximo %.2f ms\n", relayout.mediana, relayout.maximo);
    std::printf("rolagem fria (%d quadros de 120 px): mediana %.2f ms, p95 %.2f ms, máximo %.2f ms\n", frio.n, frio.mediana,
                frio.p95, frio.maximo);
    std::printf("rolagem quente (%d quadros): mediana %.2f ms, p95 %.2f ms, máximo %.2f ms\n", quente.n, quente.mediana,
                quente.p95, quente.maximo);
    std::printf("metas (quadro quente e relayout < 16 ms): %s\n",
                quente.p95 < 16 && relayout.maximo < 16 ? "atingidas" : "NÃO atingidas");
    return 0;
}
