#pragma once
// Long passes over many rows shared by a few threads.
//
// `em_partes(n, fazer)` calls `fazer(i)` for every i in [0, n), split in contiguous runs over
// up to `threads_de_apoio()` threads, the caller's among them (short passes stay on the
// caller's thread alone). It returns once every run is done and raises the first failure.
// `fazer` must be safe to call from several threads at once for distinct i.
#include <cstddef>
#include <functional>
#include <vector>

namespace tavix::paralelo {

// Up to this many threads (the caller's included) share a long pass.
std::size_t threads_de_apoio();

void em_partes(std::size_t n, const std::function<void(std::size_t)>& fazer);

// Runs every job at once, the first on the caller's thread; returns once all are done and
// raises the first failure.
void cada_um(const std::vector<std::function<void()>>& trabalhos);

}  // namespace tavix::paralelo
