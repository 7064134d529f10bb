/*
 * `em_partes` cuts the index range into closures and `cada_um` runs them, the first on the calling
 * thread and the others through `std::async`.
 */
#include "tavix_core/paralelo.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace tavix::paralelo {

std::size_t threads_de_apoio() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

void em_partes(std::size_t n, const std::function<void(std::size_t)>& fazer) {
    // 4095 rows stay whole, 4096 allow two parts and 8192 four, if the processor has the threads.
    const std::size_t partes = n < 4096 ? 1 : std::min(threads_de_apoio(), n / 2048);
    std::vector<std::function<void()>> faixas;
    faixas.reserve(partes);
    for (std::size_t k = 0; k < partes; ++k) {
        faixas.emplace_back([&fazer, n, k, partes] {
            // Neighbouring runs share a bound, so no index is lost or repeated: 7000 in three
            // parts splits at 2333 and 4666.
            for (std::size_t i = n * k / partes; i < n * (k + 1) / partes; ++i) fazer(i);
        });
    }
    cada_um(faixas);
}

void cada_um(const std::vector<std::function<void()>>& trabalhos) {
    std::vector<std::future<void>> outras;
    for (std::size_t k = 1; k < trabalhos.size(); ++k)
        outras.push_back(std::async(std::launch::async, trabalhos[k]));
    std::exception_ptr erro;
    try {
        if (!trabalhos.empty()) trabalhos.front()();
    } catch (...) {
        erro = std::current_exception();
    }
    for (auto& f : outras) {
        try {
            f.get();
        } catch (...) {
            // First means first in list order, not in time.
            if (!erro) erro = std::current_exception();
        }
    }
    if (erro) std::rethrow_exception(erro);
}

}  // namespace tavix::paralelo
