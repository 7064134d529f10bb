#pragma once
// Watchdog of the launcher's benchmarks: a 10 ms timer on the GUI thread whose worst lateness
// during a measured action is how long the window's event loop stalled. A blocking action
// delays the next tick by its whole length, so `fim` lets the loop run once more to see that
// tick. Qt::PreciseTimer keeps Qt from rounding the interval.
//   Vigia v;  v.inicio();  acao();  const double pior = v.fim();   // ms
// GUI thread only; the QApplication must exist.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>

#include "bench/comum.hpp"

namespace tavix::bench {

class Vigia {
public:
    static constexpr int INTERVALO_MS = 10;
    static constexpr double LIMITE_MS = 50.0;

    Vigia() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(INTERVALO_MS);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const qint64 agora = relogio_.nsecsElapsed();
            pior_ = std::max(pior_, static_cast<double>(agora - ultimo_) / 1e6 - INTERVALO_MS);
            ultimo_ = agora;
        });
        relogio_.start();
    }

    // Starts watching one action: the worst lateness so far is forgotten.
    void inicio() {
        if (!timer_.isActive()) timer_.start();
        pior_ = 0;
        ultimo_ = relogio_.nsecsElapsed();
    }

    // Lets the loop see the tick that the action delayed, stops watching and answers the worst
    // lateness (ms) of the timer since `inicio`.
    double fim() {
        QTest::qWait(2 * INTERVALO_MS);
        const double r = pior_;
        acumulado_ = std::max(acumulado_, r);
        return r;
    }

    // The worst lateness over every action watched.
    double pior_de_todos() const { return acumulado_; }

    // " [vigia: pior atraso X ms]" (marked over the limit), to print beside a figure.
    static std::string texto(double pior) {
        return " [vigia: pior atraso " + fixo(pior, 1) + " ms" + (pior > LIMITE_MS ? ", TRAVOU" : "") + "]";
    }

    // Times `f` (ms, as bench::medir) while watching it; its lateness raises `pior`.
    double medir(double& pior, const std::function<void()>& f) {
        inicio();
        const double ms = bench::medir(f);
        pior = std::max(pior, fim());
        return ms;
    }

private:
    QTimer timer_;
    QElapsedTimer relogio_;
    qint64 ultimo_ = 0;
    double pior_ = 0;
    double acumulado_ = 0;
};

// bench::imprimir with the watchdog's worst lateness beside the figure.
inline void imprimir(const char* o_que, double ms, double pior) {
    std::printf("%s: %s ms%s\n", o_que, fixo(ms, 1).c_str(), Vigia::texto(pior).c_str());
}

}  // namespace tavix::bench
