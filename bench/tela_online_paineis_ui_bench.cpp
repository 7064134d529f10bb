// The online page's panels made after the main window's first paint, one per idle turn of the
// window's event loop, as the launcher's start-up does: each turn's wall and GUI-thread CPU time
// and the watchdog's worst lateness over them all. The first turns pay once per process for
// the first text field, drop-down and emoji text, so every run is a fresh process of this
// program (`--filho`); the figures are the medians over the runs, per turn.
//
//   tela_online_paineis_ui_bench [runs=7]     (DISPLAY must name an X server)
//   tela_online_paineis_ui_bench --filho [turns]   one process; with TAVIX_BENCH_LACUNAS=1 it also
//     prints (stderr) each step's span and every gap over 10 ms of the loop's 1 ms timer.
//
// Goal: every turn under 30 ms of GUI-thread work; no stall over 50 ms.
#include <stdio.h>
#include <time.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "bench/vigia.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;

namespace {

// The idle turns that make the page's panels.
constexpr int TURNOS = 7;

double agora() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Queues the window's idle steps at its first paint's event.
class PrimeiraPintura : public QObject {
public:
    PrimeiraPintura(std::function<void()> ao_pintar, QObject* parent) : QObject(parent), ao_pintar_(std::move(ao_pintar)) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && ao_pintar_) {
            auto f = std::move(ao_pintar_);
            ao_pintar_ = nullptr;
            f();
        }
        return QObject::eventFilter(o, e);
    }

private:
    std::function<void()> ao_pintar_;
};

// One process: prints "TURNO <i> <wall ms> <cpu ms>" per turn, then "MAIOR <wall ms> <cpu ms>",
// "VIGIA <ms>" and "PAINEIS <panels in the stack> <avatar buttons of the first-access form>".
// `n_turnos` below all of them stops early (to profile the first turns alone).
int filho(int argc, char** argv, int n_turnos) {
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);
    bench::Vigia vigia;

    ui::Janela janela(QStringLiteral("bench"));
    auto* controle = new ui::ControleOnline(&janela, "bench");
    janela.online = controle;
    auto* inicio = new ui::Pagina(QStringLiteral("Início"), QStringLiteral("Seus jogos, prontos para jogar."));
    janela.registrar(QStringLiteral("inicio"), inicio);
    auto* tela = new ui::TelaOnline(controle);
    janela.registrar(QStringLiteral("online"), tela);
    janela.mostrar(QStringLiteral("inicio"));

    // Every turn of the loop, also those the page queues itself: a 1 ms timer's longest gap, in
    // wall and GUI-thread CPU time.
    QTimer tique;
    tique.setTimerType(Qt::PreciseTimer);
    tique.setInterval(1);
    double ultimo_w = 0, ultimo_c = 0, maior_w = 0, maior_c = 0;
    QObject::connect(&tique, &QTimer::timeout, &tique, [&] {
        const double w = agora(), c = cpu();
        if (std::getenv("TAVIX_BENCH_LACUNAS") && w - ultimo_w > 10)
            std::fprintf(stderr, "lacuna %.1f..%.1f parede %.1f cpu %.1f\n", ultimo_w, w, w - ultimo_w, c - ultimo_c);
        if (w - ultimo_w > maior_w) {
            maior_w = w - ultimo_w;
            maior_c = c - ultimo_c;
        }
        ultimo_w = w;
        ultimo_c = c;
    });
    std::vector<std::pair<double, double>> turnos;
    auto medido = [&turnos](std::function<void()> passo) {
        return [&turnos, passo] {
            const double w0 = agora(), c0 = cpu();
            passo();
            if (std::getenv("TAVIX_BENCH_LACUNAS")) std::fprintf(stderr, "passo %.1f..%.1f\n", w0, agora());
            turnos.emplace_back(agora() - w0, cpu() - c0);
        };
    };
    janela.installEventFilter(new PrimeiraPintura(
        [&] {
            vigia.inicio();
            ultimo_w = agora();
            ultimo_c = cpu();
            tique.start();
            ui::TelaOnline* t = tela;
            for (int i = 0; i < n_turnos; ++i)
                janela.depois_da_primeira_pintura(medido([t] { t->montar_proximo_painel(); }));
            janela.depois_da_primeira_pintura([&] {
                QTimer::singleShot(0, &app, [&] {
                    // The first panel's avatar buttons come in turns of their own, interleaved
                    // with the panels': watched until the last of them.
                    const bool avatares = QTest::qWaitFor(
                        [&] {
                            return !tela->painel_primeiro_acesso ||
                                   tela->painel_primeiro_acesso->form->avatares_montados();
                        },
                        10000);
                    if (!avatares) std::fprintf(stderr, "os avatares não terminaram em 10 s\n");
                    const double pior = vigia.fim();
                    tique.stop();
                    for (std::size_t i = 0; i < turnos.size(); ++i)
                        std::printf("TURNO %zu %s %s\n", i, bench::fixo(turnos[i].first, 2).c_str(),
                                    bench::fixo(turnos[i].second, 2).c_str());
                    std::printf("MAIOR %s %s\nVIGIA %s\nPAINEIS %d %d\n", bench::fixo(maior_w, 2).c_str(),
                                bench::fixo(maior_c, 2).c_str(), bench::fixo(pior, 2).c_str(), tela->pilha->count(),
                                tela->painel_primeiro_acesso
                                    ? static_cast<int>(tela->painel_primeiro_acesso->form->grupo_avatar->buttons().size())
                                    : 0);
                    std::fflush(stdout);
                    QApplication::exit(tela->montado() || n_turnos < TURNOS ? 0 : 1);
                });
            });
        },
        &janela));
    janela.resize(1280, 800);
    janela.show();
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--filho")
        return filho(argc, argv, bench::numero(argc > 2 ? argv[2] : nullptr, TURNOS));
    const int runs = bench::numero(argc > 1 ? argv[1] : nullptr, 7);
    std::map<std::size_t, std::vector<double>> paredes, cpus;
    std::vector<double> vigias, maiores_w, maiores_c;
    for (int r = 0; r < runs; ++r) {
        const std::string cmd = std::string("'") + argv[0] + "' --filho";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return 2;
        char linha[256];
        int paineis = 0, avatares = 0;
        while (std::fgets(linha, sizeof linha, p)) {
            std::size_t i = 0;
            double w = 0, c = 0;
            if (std::sscanf(linha, "TURNO %zu %lf %lf", &i, &w, &c) == 3) {
                paredes[i].push_back(w);
                cpus[i].push_back(c);
            } else if (std::sscanf(linha, "MAIOR %lf %lf", &w, &c) == 2) {
                maiores_w.push_back(w);
                maiores_c.push_back(c);
            } else if (std::sscanf(linha, "VIGIA %lf", &w) == 1) {
                vigias.push_back(w);
            } else if (std::sscanf(linha, "PAINEIS %d %d", &paineis, &avatares) != 2) {
                std::fputs(linha, stderr);
            }
        }
        // Every panel made, and the first one's avatar buttons too, without the page's entry.
        if (::pclose(p) != 0 || paineis != 8 || avatares != 12) {
            std::fprintf(stderr, "execução %d falhou (%d painéis na pilha, esperados 8; %d avatares, esperados 12)\n", r,
                         paineis, avatares);
            return 1;
        }
    }
    double pior_cpu = 0;
    for (const auto& [i, w] : paredes) {
        const double c = bench::mediana(cpus[i]);
        pior_cpu = std::max(pior_cpu, c);
        std::printf("turno %zu: parede %s ms (máx %s), CPU %s ms (máx %s)\n", i, bench::fixo(bench::mediana(w), 1).c_str(),
                    bench::fixo(*std::max_element(w.begin(), w.end()), 1).c_str(), bench::fixo(c, 1).c_str(),
                    bench::fixo(*std::max_element(cpus[i].begin(), cpus[i].end()), 1).c_str());
    }
    std::printf("maior turno do laço (também os que a página enfileira): parede %s ms (máx %s), CPU %s ms (máx %s)\n",
                bench::fixo(bench::mediana(maiores_w), 1).c_str(),
                bench::fixo(*std::max_element(maiores_w.begin(), maiores_w.end()), 1).c_str(),
                bench::fixo(bench::mediana(maiores_c), 1).c_str(),
                bench::fixo(*std::max_element(maiores_c.begin(), maiores_c.end()), 1).c_str());
    std::printf("RESULTADO execuções=%d pior_passo_cpu=%s ms maior_turno_cpu=%s ms%s\n", runs,
                bench::fixo(pior_cpu, 1).c_str(), bench::fixo(bench::mediana(maiores_c), 1).c_str(),
                bench::Vigia::texto(bench::mediana(vigias)).c_str());
    return 0;
}
