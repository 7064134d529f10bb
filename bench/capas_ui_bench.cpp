// Painting a grid of 200 covers at 160 x 213 (scrim on) into an offscreen image, at pixel
// ratios 1.0 and 2.0: the first paint (each cover decoded at display size), a repaint from the
// cache, and as baseline the same files loaded whole with QImage and scaled.
//   capas_ui_bench [covers]
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/ambiente.hpp"
#include "ui_qt/componentes.hpp"

namespace {

// Times one pass over the files in milliseconds. Whether it measures decoding or the cache depends
// only on what was painted before, so the caller's order of calls decides.
double pintar(const std::vector<QString>& arquivos, double dpr) {
    QImage alvo(static_cast<int>(160 * 20 * dpr), static_cast<int>(213 * 10 * dpr), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so drawing uses logical coordinates: at 2.0 the image is 6400
    // x 4260 pixels but is addressed as 3200 x 2130.
    alvo.setDevicePixelRatio(dpr);
    QPainter p(&alvo);
    QElapsedTimer t;
    t.start();
    for (std::size_t i = 0; i < arquivos.size(); ++i)
        tavix::ui::desenhar_capa(p, QRect(static_cast<int>(i % 20) * 160, static_cast<int>(i / 20) * 213, 160, 213),
                                 arquivos[i], 12, true, dpr);
    return t.nsecsElapsed() / 1e6;
}

double linha_de_base(const std::vector<QString>& arquivos, double dpr) {
    QImage alvo(static_cast<int>(160 * 20 * dpr), static_cast<int>(213 * 10 * dpr), QImage::Format_ARGB32_Premultiplied);
    QPainter p(&alvo);
    QElapsedTimer t;
    t.start();
    // This canvas keeps ratio 1, so cells are sized and placed in device pixels: 320 x 426 at 2.0.
    const QSize tam(static_cast<int>(160 * dpr), static_cast<int>(213 * dpr));
    for (std::size_t i = 0; i < arquivos.size(); ++i) {
        const QImage inteira(arquivos[i]);
        // Expanding fills the cell without cropping: a 1000 x 1500 cover becomes 160 x 240 at 1.0,
        // and the next row paints over the extra 27 lines.
        const QImage escalada = inteira.scaled(tam, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawImage(QPoint(static_cast<int>(i % 20) * tam.width(), static_cast<int>(i / 20) * tam.height()), escalada);
    }
    return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int n = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 200;
    tavix::teste::PastaTemporaria pasta("tavix-bench-capas");
    std::vector<QString> arquivos;
    QImage modelo(1000, 1500, QImage::Format_RGB32);
    for (int i = 0; i < n; ++i) {
        modelo.fill(QColor::fromHsv((i * 37) % 360, 180, 200));
        {
            // The block ends the painter before the image is saved and refilled.
            QPainter p(&modelo);
            for (int y = 0; y < 1500; y += 60) p.fillRect(0, y, 1000, 30, QColor((i * 13 + y) % 255, y % 255, 90));
        }
        const QString caminho = QString::fromStdString((pasta.caminho() / ("capa" + std::to_string(i) + ".jpg")).string());
        modelo.save(caminho, "JPEG", 85);
        arquivos.push_back(caminho);
    }
    for (double dpr : {1.0, 2.0}) {
        // The baseline bypasses `desenhar_capa`, so running it first leaves the next call cold;
        // that call then fills the cache for the repaint.
        const double base = linha_de_base(arquivos, dpr);
        const double fria = pintar(arquivos, dpr);
        const double quente = pintar(arquivos, dpr);
        std::printf("razão %.1f: primeira pintura %.1f ms, repintura %.2f ms, linha de base %.1f ms (fria/base %.2f)\n",
                    dpr, fria, quente, base, fria / base);
    }
    return 0;
}
