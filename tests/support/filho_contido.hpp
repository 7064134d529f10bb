#pragma once
// A piece of a test run in a child process that may neither hang nor read without end, for
// code that, when faulty, would wait for ever on a FIFO or fill the memory from a device.
#include <filesystem>
#include <functional>

namespace tavix::teste {

// Runs `f` in a forked child that is stopped (SIGALRM) after `limite_s` seconds and ends with
// 3 once it grows by more than 256 MiB; true when it ended by itself with 0. `f` reports its
// own failures on standard error and returns non-zero then; a child stopped by a signal adds
// a test failure that says so.
bool em_filho_contido(const std::function<int()>& f, int limite_s = 15);

// What a test puts at a file's name instead of a file.
enum class Estranho { fifo, link_para_zero };

// Makes the folder and puts a FIFO, or a link to /dev/zero, at `p` (whatever stood there goes).
void plantar(const std::filesystem::path& p, Estranho e);
// That FIFO or link still stands at `p`, untouched.
bool ainda_la(const std::filesystem::path& p, Estranho e);

}  // namespace tavix::teste
