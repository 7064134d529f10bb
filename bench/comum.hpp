#pragma once
// Small helpers shared by the benchmarks: argument parsing, locale-free number text and
// the median of a series of timings.
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavix_core/core.hpp"

namespace tavix::bench {

// A positive integer argument, else `padrao`.
inline int numero(const char* texto, int padrao) {
    if (!texto) return padrao;
    int v = padrao;
    const auto* fim = texto + std::char_traits<char>::length(texto);
    if (std::from_chars(texto, fim, v).ec != std::errc() || v <= 0) return padrao;
    return v;
}

// `v` with `casas` decimals, whatever the locale.
inline std::string fixo(double v, int casas) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr);
}

inline double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds that `f` takes.
inline double medir(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The median of `n` runs of `f`, each answering its own milliseconds.
inline double mediana_de(int n, const std::function<double()>& f) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(f());
    return mediana(v);
}

// "<o_que>: <ms> ms", flushed at once so a slow step shows while it runs.
inline void imprimir(const char* o_que, double ms) {
    std::printf("%s: %s ms\n", o_que, fixo(ms, 1).c_str());
    std::fflush(stdout);
}

// A temporary install tree in TMPDIR (with "emulationstation" and "data"), TAVIX_RAIZ
// pointing at it and the core initialised on it; removed with everything in it.
class InstalacaoTemporaria {
public:
    InstalacaoTemporaria() {
        std::string modelo = (std::filesystem::temp_directory_path() / "tavix-bench-XXXXXX").string();
        if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
        raiz_ = modelo;
        std::filesystem::create_directories(raiz_ / "emulationstation");
        std::filesystem::create_directories(raiz_ / "data");
        ::setenv("TAVIX_RAIZ", raiz_.c_str(), 1);
        core::inicializar();
    }
    ~InstalacaoTemporaria() {
        std::error_code ec;
        std::filesystem::remove_all(raiz_, ec);
    }
    InstalacaoTemporaria(const InstalacaoTemporaria&) = delete;
    InstalacaoTemporaria& operator=(const InstalacaoTemporaria&) = delete;
    const std::filesystem::path& raiz() const { return raiz_; }

private:
    std::filesystem::path raiz_;
};

}  // namespace tavix::bench
