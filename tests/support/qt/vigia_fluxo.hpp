#pragma once
// Watches the GUI thread through a flood: a 10 ms timer on the event loop whose longest gap
// between two ticks (less the interval) is the page's longest turn, and the process's
// resident memory sampled at each tick. A callback may sample more at each tick (the open
// notices, for instance).
//
//   teste::VigiaFluxo v;  ...flood...;  v.pior_turno_ms(); v.crescimento_mib();
//
// GUI thread only; the QApplication must exist. A gap counts what the GUI thread ran or was
// blocked for, less the time it only waited for a processor (the kernel's schedstat): a
// machine busy with other work delays the ticks without making the page's turns any longer.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "tests/support/ambiente.hpp"

namespace tavix::teste {

// Resident memory of this process (VmRSS), in KiB; 0 when it cannot be read.
inline std::int64_t memoria_residente_kib() {
    std::ifstream f("/proc/self/status");
    std::string linha;
    while (std::getline(f, linha))
        if (linha.rfind("VmRSS:", 0) == 0) {
            try {
                return std::stoll(linha.substr(6));
            } catch (...) {
                return 0;
            }
        }
    return 0;
}

// A limit a test sets on those figures, as it holds in this build. An AddressSanitizer build
// runs the loop several times slower, and its resident memory also holds the freed blocks it
// keeps in quarantine (256 MiB by default) and one shadow byte for every eight.
inline double limite_de_turno_ms(double ms) { return ms * LENTIDAO_SANITIZADA; }
inline double limite_de_crescimento_mib(double mib) {
    return LENTIDAO_SANITIZADA == 1 ? mib : mib + mib / 8 + 256;
}

// How long the calling thread has waited for a processor while runnable (ns), from
// /proc/thread-self/schedstat ("run wait slices"); 0 when the kernel does not keep it.
inline std::int64_t espera_por_processador_ns() {
    std::ifstream f("/proc/thread-self/schedstat");
    std::int64_t rodou = 0, esperou = 0;
    if (!(f >> rodou >> esperou)) return 0;
    return esperou;
}

class VigiaFluxo {
public:
    static constexpr int INTERVALO_MS = 10;

    explicit VigiaFluxo(std::function<void()> a_cada_tique = {}) : a_cada_tique_(std::move(a_cada_tique)) {
        inicial_kib_ = maximo_kib_ = memoria_residente_kib();
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(INTERVALO_MS);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const qint64 agora = relogio_.nsecsElapsed();
            const std::int64_t espera = espera_por_processador_ns();
            const double lacuna_ns = static_cast<double>(agora - ultimo_) - static_cast<double>(espera - espera_);
            pior_ms_ = std::max(pior_ms_, lacuna_ns / 1e6 - INTERVALO_MS);
            ultimo_ = agora;
            espera_ = espera;
            maximo_kib_ = std::max(maximo_kib_, memoria_residente_kib());
            if (a_cada_tique_) a_cada_tique_();
        });
        espera_ = espera_por_processador_ns();
        relogio_.start();
        timer_.start();
    }

    // The longest turn of the event loop seen so far (ms).
    double pior_turno_ms() const { return pior_ms_; }
    // How far the resident memory rose above where it was at the start (MiB).
    double crescimento_mib() const { return static_cast<double>(maximo_kib_ - inicial_kib_) / 1024.0; }

private:
    std::function<void()> a_cada_tique_;
    QTimer timer_;
    QElapsedTimer relogio_;
    qint64 ultimo_ = 0;
    std::int64_t espera_ = 0;
    double pior_ms_ = 0;
    std::int64_t inicial_kib_ = 0;
    std::int64_t maximo_kib_ = 0;
};

}  // namespace tavix::teste
