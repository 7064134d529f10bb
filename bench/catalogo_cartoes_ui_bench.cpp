// The catalogue grid with remote covers: 42 members' cards (one page) in a GradeCatalogo at
// 1180 x 740 on a real window (run it under Xvfb), covers of 1000 x 1500 JPEG served by a
// loopback server in a process of its own. Measures the time from show to the first paint and
// to the last cover painted, with an empty and with a warm disk cache; then 500 cards scrolled
// in 120 px steps (frame time with every cover cached) and the memory of the pixmap cache at
// 500 covers.
//   catalogo_cartoes_ui_bench
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "bench/comum.hpp"
#include "bench/medida.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

using namespace tavix;
using tavix::bench::fixo;

constexpr int COVERS = 500;
constexpr int DISTINTAS = 42;

std::string jpeg(int i) {
    QImage img(1000, 1500, QImage::Format_RGB32);
    img.fill(QColor::fromHsv((i * 37) % 360, 180, 200));
    {
        QPainter p(&img);
        for (int y = 0; y < 1500; y += 60) p.fillRect(0, y, 1000, 30, QColor((i * 13 + y) % 255, y % 255, 90));
    }
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPEG", 85);
    return b.toStdString();
}

// Paint times of the cards, from the moment the window was shown.
class Relogio : public QObject {
public:
    Relogio(ui::CarregadorCapas& capas, const std::vector<QString>& urls) : capas_(capas), urls_(urls) {}
    QElapsedTimer t;
    double primeira = -1, ultima_capa = -1;
    std::set<QObject*> com_capa;
    std::map<QObject*, int> indice;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            const double agora = t.nsecsElapsed() / 1e6;
            if (primeira < 0) primeira = agora;
            const auto it = indice.find(o);
            if (it != indice.end() && !com_capa.contains(o) && capas_.pixmap(urls_[it->second])) {
                com_capa.insert(o);
                if (static_cast<int>(com_capa.size()) == static_cast<int>(indice.size())) ultima_capa = agora;
            }
        }
        return false;
    }

private:
    ui::CarregadorCapas& capas_;
    const std::vector<QString>& urls_;
};

struct Rodada {
    double primeira, ultima;
};

Rodada abrir_pagina(const std::vector<QString>& urls) {
    ui::CarregadorCapas capas;
    QWidget janela;
    janela.resize(1180, 740);
    auto* area = new QScrollArea(&janela);
    area->setGeometry(janela.rect());
    area->setWidgetResizable(true);
    auto* grade = new ui::GradeCatalogo(150, 16, 9);
    area->setWidget(grade);
    Relogio relogio(capas, urls);
    QList<QWidget*> cartoes;
    for (int i = 0; i < DISTINTAS; ++i) {
        catalogo_membros::JogoMembro j;
        j.id = std::to_string(i);
        j.nome = "Jogo " + std::to_string(i);
        j.capa = urls[i].toStdString();
        j.categoria = "PlayStation 2";
        j.tamanho = "4,2 GB";
        auto* c = new ui::CartaoCatalogo(j, nullptr, &capas);
        c->installEventFilter(&relogio);
        relogio.indice[c] = i;
        cartoes.append(c);
    }
    grade->acrescentar(cartoes);
    relogio.t.start();
    janela.show();
    // Every card of the page is asked, also those below the fold.
    QElapsedTimer limite;
    limite.start();
    while (relogio.ultima_capa < 0 && limite.elapsed() < 30000) {
        // After the first paint, the cards below the fold are asked too (a page preloading).
        if (relogio.primeira >= 0)
            for (int i = 0; i < DISTINTAS; ++i) capas.pixmap(urls[i], cartoes[i]);
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // Cards below the fold are never painted: count them once their cover is cached.
        for (auto* c : cartoes)
            if (c->visibleRegion().isEmpty() && capas.pixmap(urls[relogio.indice[c]])) {
                relogio.com_capa.insert(c);
                if (static_cast<int>(relogio.com_capa.size()) == DISTINTAS && relogio.ultima_capa < 0)
                    relogio.ultima_capa = relogio.t.nsecsElapsed() / 1e6;
            }
    }
    return {relogio.primeira, relogio.ultima_capa};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpos;
    for (int i = 0; i < DISTINTAS; ++i) corpos.push_back(jpeg(i));
    bench::ServidorSeparado srv([&](teste::ServidorHttp& s) {
        for (int i = 0; i < COVERS; ++i) s.rota("/capa" + std::to_string(i) + ".jpg", teste::Rota{.corpo = corpos[i % DISTINTAS]});
    });
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);
    std::vector<QString> urls;
    for (int i = 0; i < COVERS; ++i) urls.push_back(QString::fromStdString(srv.url("/capa" + std::to_string(i) + ".jpg")));

    const Rodada fria = abrir_pagina(urls);
    const Rodada morna = abrir_pagina(urls);
    std::printf("42 cards, empty disk cache: first paint %s ms, last cover %s ms\n", fixo(fria.primeira, 1).c_str(),
                fixo(fria.ultima, 1).c_str());
    std::printf("42 cards, warm disk cache:  first paint %s ms, last cover %s ms\n", fixo(morna.primeira, 1).c_str(),
                fixo(morna.ultima, 1).c_str());

    // 500 cards, every cover cached, scrolled in 120 px steps.
    ui::CarregadorCapas capas;
    for (const QString& u : urls) capas.pixmap(u);
    QElapsedTimer espera;
    espera.start();
    while (capas.em_cache() < COVERS && espera.elapsed() < 120000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::printf("pixmap cache at %d covers: %s MiB\n", capas.em_cache(),
                fixo(capas.bytes_em_cache() / 1048576.0, 1).c_str());
    QWidget janela;
    janela.resize(1180, 740);
    auto* area = new QScrollArea(&janela);
    area->setGeometry(janela.rect());
    area->setWidgetResizable(true);
    auto* grade = new ui::GradeCatalogo(150, 16, 9);
    area->setWidget(grade);
    QList<QWidget*> cartoes;
    for (int i = 0; i < COVERS; ++i) {
        catalogo_membros::JogoMembro j;
        j.id = std::to_string(i);
        j.nome = "Jogo " + std::to_string(i);
        j.capa = urls[i].toStdString();
        j.categoria = "PlayStation 2";
        j.tamanho = "4,2 GB";
        cartoes.append(new ui::CartaoCatalogo(j, nullptr, &capas));
    }
    grade->acrescentar(cartoes);
    janela.show();
    (void)QTest::qWaitForWindowExposed(&janela);
    QApplication::processEvents();
    QScrollBar* barra = area->verticalScrollBar();
    // First pass: each card meets its cover for the first time; second pass: all at rest.
    for (const char* passada : {"first pass", "second pass"}) {
        std::vector<double> quadros;
        for (int v = 0; v <= barra->maximum(); v += 120) {
            barra->setValue(v);
            QElapsedTimer t;
            t.start();
            area->viewport()->repaint();
            quadros.push_back(t.nsecsElapsed() / 1e6);
        }
        barra->setValue(0);
        std::sort(quadros.begin(), quadros.end());
        if (!quadros.empty())
            std::printf("scroll frames, %s (%zu): median %s ms, p95 %s ms, max %s ms\n", passada, quadros.size(),
                        fixo(quadros[quadros.size() / 2], 2).c_str(),
                        fixo(quadros[std::min(quadros.size() - 1, quadros.size() * 95 / 100)], 2).c_str(),
                        fixo(quadros.back(), 2).c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
}
