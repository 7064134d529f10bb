// "Meus jogos" with 2,000 installed games (1,800 store rows over 20 systems, 200 members'
// records, art folders of 20,000 pictures) at 1180 x 740 on a real window (run it under Xvfb).
// Times `recarregar` up to the first painted cards, a keystroke's refill, a change of sort, and
// the frame time while scrolling (median and 95th percentile, warm). Then the home page's
// rebuild with those 2,000 games installed and with nothing installed.
//   meus_jogos_ui_bench
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "bench/vigia.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;

// Goes through nanoseconds so that the fraction of a millisecond survives: 1,234,567 ns gives
// 1.234567.
double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. An
// even count yields the upper of the two middle values, not their average, and no samples yields
// 0.
double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// The index is 95% of the count, cut to a whole number: 200 samples give index 190, while 5 give
// index 4 and 18 give index 17, so short series report their maximum.
double p95(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
}

// preparar() indexes this with a fixed 0 to 19, so the list has to keep at least twenty entries.
const char* SISTEMAS[] = {"nes", "snes", "n64", "gb", "gbc", "gba", "megadrive", "mastersystem", "psx", "ps2",
                          "psp", "nds", "3ds", "gamecube", "wii", "dreamcast", "saturn", "atari2600", "pcengine",
                          "neogeo"};

// The members' registry with `n` games whole on disk (a third of them provisional).
void registrar_membros(int n) {
    // The whole registry is replaced, not extended, so a call with 100 after one with 200 leaves
    // 100 records. The files of the larger run stay on disk.
    instalar_membros::atualizar_registro([n](instalar_membros::Registro& reg) {
        reg = instalar_membros::Registro::object();
        for (int i = 0; i < n; ++i) {
            const fs::path p = paths::system_dir("psx") / ("Membro " + std::to_string(i) + ".chd");
            // Files are written once: going from 200 to 400 games creates 200, and a later call
            // with 200 creates none.
            if (!fs::exists(p)) teste::escrever_arquivo(p, "m");
            instalar_membros::Registro r = instalar_membros::Registro::object();
            r["system"] = "psx";
            r["path"] = p.string();
            r["name"] = "Membro " + std::to_string(i);
            r["capa_url"] = "";
            // The key is set on indexes 0, 3, 6 and so on, 67 of 200 records; the others lack it
            // altogether instead of holding false.
            if (i % 3 == 0) r["provisorio"] = true;
            reg["m" + std::to_string(i)] = r;
        }
        return true;
    });
}

// Fills the database, the picture folders and the members' registry under the root that main() has
// already set.
void preparar() {
    for (int s = 0; s < 20; ++s) {
        const std::string sistema = SISTEMAS[s];
        std::vector<db::EntradaJogo> e;
        for (int i = 0; i < 90; ++i) {
            db::EntradaJogo j;
            j.file = "Jogo " + std::to_string(i) + " de " + sistema + ".zip";
            // Sizes run from 1,000,000 to 1,000,089, distinct within a system and repeated across
            // systems.
            j.size = 1000000 + i;
            e.push_back(j);
        }
        db::replace_games(sistema, e);
        db::upsert_system(sistema, 90);
        // 1,000 pictures per system, 20,000 in all.
        const fs::path arte = paths::system_dir(sistema) / "images";
        fs::create_directories(arte);
        // Only the first 90 names correspond to a game row; the other 910 just make the folder
        // bigger. The files are empty, so no image decoding enters the timings.
        for (int i = 0; i < 1000; ++i) {
            std::FILE* f = std::fopen((arte / ("Jogo " + std::to_string(i) + " de " + sistema + "-image.png")).c_str(), "w");
            if (f) std::fclose(f);
        }
    }
    // Marks every row as installed without creating the game files: the path becomes, for example,
    // "/nenhum/Jogo 0 de nes.zip".
    db::executar("UPDATE games SET installed = 1, disk_size = size, real_path = '/nenhum/' || file");
    registrar_membros(200);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    teste::PastaTemporaria raiz("tavix-bench-meus-jogos");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    // The order counts: the root variable is set before the core starts, and the data is written
    // before the page is created, so its first entry already finds it.
    core::inicializar();
    ui::theme::aplicar(app);
    preparar();

    // Declared after `app`, so it is destroyed before it, as Qt requires of widgets.
    ui::Janela janela{QString()};
    janela.resize(ui::Janela::LARGURA, ui::Janela::ALTURA);
    auto* jogos = new ui::TelaJogos();
    janela.registrar(QStringLiteral("jogos"), jogos);
    janela.mostrar(QStringLiteral("jogos"));
    janela.show();
    if (!QTest::qWaitForWindowExposed(&janela)) {
        std::fprintf(stderr, "a janela não apareceu (rode sob Xvfb)\n");
        return 1;
    }
    // The first entry reads in the background: the reloads below are timed once it has shown.
    if (!QTest::qWaitFor([jogos] { return !jogos->carregando(); }, 30000)) {
        std::fprintf(stderr, "a primeira entrada não terminou\n");
        return 1;
    }
    // Handles what the first entry left queued, so that it does not fall into the first timed
    // reload.
    QApplication::processEvents();

    // One watcher serves all stages. inicio() comes before the timer starts and fim() after the
    // sample is taken, which keeps their cost out of the times; each stage keeps its largest fim()
    // value.
    bench::Vigia vigia;
    std::vector<double> recargas, teclas, ordens;
    double v_recargas = 0, v_teclas = 0, v_ordens = 0, v_quadros = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        vigia.inicio();
        t.start();
        jogos->recarregar();
        // repaint() paints at once, where update() would only queue it, so the painting falls
        // inside the sample.
        janela.repaint();
        recargas.push_back(ms(t));
        v_recargas = std::max(v_recargas, vigia.fim());
    }
    // Each text differs from the one before, also from "" back to "j" in the next round, so
    // setText() always has a change to signal. Ending on "" leaves the search clear for the sort
    // stage.
    const QString termos[] = {QStringLiteral("j"), QStringLiteral("jo"), QStringLiteral("jog"), QStringLiteral("jogo 1"),
                              QStringLiteral("jogo 12"), QStringLiteral("")};
    for (int r = 0; r < 3; ++r)
        for (const QString& termo : termos) {
            QElapsedTimer t;
            vigia.inicio();
            t.start();
            jogos->busca->setText(termo);
            teclas.push_back(ms(t));
            v_teclas = std::max(v_teclas, vigia.fim());
        }
    for (int r = 0; r < 2; ++r)
        for (int o = 0; o < jogos->ordem->count(); ++o) {
            QElapsedTimer t;
            vigia.inicio();
            t.start();
            // With three entries, starting from 0, this selects 1, 2, 0 in each round: every step
            // is a real change, since choosing the current index again would signal nothing.
            jogos->ordem->setCurrentIndex((o + 1) % jogos->ordem->count());
            ordens.push_back(ms(t));
            v_ordens = std::max(v_ordens, vigia.fim());
        }
    QScrollArea* area = nullptr;
    // Keeps the last scroll area found. With none, the scrolling stage is skipped and its line
    // prints zeros over 0 frames.
    for (QScrollArea* a : jogos->findChildren<QScrollArea*>()) area = a;
    std::vector<double> quadros;
    if (area) {
        QScrollBar* barra = area->verticalScrollBar();
        // Both passes cover the same positions from the top; the first only warms up and the
        // second is recorded.
        for (int volta = 0; volta < 2; ++volta) {
            barra->setValue(0);
            QApplication::processEvents();
            // The bar stops at its maximum, which ends the loop early on a short page: a maximum
            // of 1000 takes 9 steps, the last one from 960.
            for (int i = 0; i < 120 && barra->value() < barra->maximum(); ++i) {
                QElapsedTimer t;
                vigia.inicio();
                t.start();
                barra->setValue(barra->value() + 120);
                area->viewport()->repaint();
                if (volta == 1) quadros.push_back(ms(t));
                const double atraso = vigia.fim();
                if (volta == 1) v_quadros = std::max(v_quadros, atraso);
            }
        }
    }
    std::printf("Meus jogos, %zu jogos (%lld cartões)\n", jogos->linhas.size(),
                static_cast<long long>(jogos->cartoes().size()));
    std::printf("  recarregar até o primeiro quadro: mediana %.1f ms, p95 %.1f ms%s\n", mediana(recargas), p95(recargas),
                bench::Vigia::texto(v_recargas).c_str());
    std::printf("  uma tecla na busca: mediana %.1f ms, p95 %.1f ms%s\n", mediana(teclas), p95(teclas),
                bench::Vigia::texto(v_teclas).c_str());
    std::printf("  troca de ordem: mediana %.1f ms, p95 %.1f ms%s\n", mediana(ordens), p95(ordens),
                bench::Vigia::texto(v_ordens).c_str());
    std::printf("  quadro ao rolar (quente): mediana %.2f ms, p95 %.2f ms (%zu quadros)%s\n", mediana(quadros),
                p95(quadros), quadros.size(), bench::Vigia::texto(v_quadros).c_str());

    // An unchanged reload as the members' registry grows (members' games only): it should
    // grow linearly.
    db::executar("UPDATE games SET installed = 0");
    // With no store row installed, only the registry's size varies. Linear growth means at most
    // about four times the median from 100 to 400 games.
    for (const int n : {100, 400, 1000}) {
        registrar_membros(n);
        // Untimed: it absorbs the registry just written, so the seven timed reloads find nothing
        // new.
        jogos->recarregar();
        std::vector<double> r;
        double v = 0;
        for (int i = 0; i < 7; ++i) {
            QElapsedTimer t;
            vigia.inicio();
            t.start();
            jogos->recarregar();
            janela.repaint();
            r.push_back(ms(t));
            v = std::max(v, vigia.fim());
        }
        std::printf("  recarregar com %d jogos dos membros: mediana %.1f ms, mín %.1f, máx %.1f%s\n", n, mediana(r),
                    *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
                    bench::Vigia::texto(v).c_str());
    }
    // Puts back the 200 records and the installed flags that the growth stage changed, before the
    // home page is measured.
    registrar_membros(200);
    db::executar("UPDATE games SET installed = 1");

    auto* inicio = new ui::TelaInicio();
    janela.registrar(QStringLiteral("inicio"), inicio);
    std::vector<double> cheio, vazio;
    double v_cheio = 0, v_vazio = 0;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        vigia.inicio();
        t.start();
        // No repaint here, unlike the reloads: the sample holds only what montar() does before
        // returning.
        inicio->montar();
        cheio.push_back(ms(t));
        v_cheio = std::max(v_cheio, vigia.fim());
    }
    // Clears only the flag: the 1,800 rows stay in the catalogue and the 200 members' records stay
    // in the registry.
    db::executar("UPDATE games SET installed = 0");
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        vigia.inicio();
        t.start();
        inicio->montar();
        vazio.push_back(ms(t));
        v_vazio = std::max(v_vazio, vigia.fim());
    }
    std::printf("Início: reconstrução com 1.800 instalados: mediana %.1f ms%s; sem instalados (catálogo de 1.800): "
                "mediana %.1f ms%s\n",
                mediana(cheio), bench::Vigia::texto(v_cheio).c_str(), mediana(vazio), bench::Vigia::texto(v_vazio).c_str());
    std::printf("vigia: pior atraso do relógio de 10 ms em todas as ações medidas: %.1f ms%s\n", vigia.pior_de_todos(),
                vigia.pior_de_todos() > bench::Vigia::LIMITE_MS ? " (TRAVOU acima de 50 ms)" : "");
    // Slow results do not change the exit code; only the two failed waits at the start return 1.
    return 0;
}
