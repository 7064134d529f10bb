#pragma once
// Running an operation in a child that the kill shim (tests/support/parada.c) stops at the
// Nth rename or unlink. A test counts the calls of a whole run with `contar`, then calls
// `parar_em` for every N of 1..count and checks what a rerun makes of the files left behind.
//
// The child is usually the test binary itself, running one DISABLED_ case that does the
// operation on the install tree the parent made (see `argv_do_caso`).
#include <filesystem>
#include <string>
#include <vector>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::teste::parada {

struct Filho {
    std::vector<std::string> argv;
    paths::Ambiente ambiente;  // the shim's variables are added to it
    // Only calls on paths below this folder count (empty: every call).
    std::filesystem::path pasta;
    // Operations that count, comma-separated (empty: all the shim knows).
    std::string ops;
};

// Runs the child to its end with the shim loaded and nothing stopped; the number of counted
// calls. Fails the test (and answers 0) when the child does not succeed.
long contar(const Filho& filho);
// Runs the child stopped at the Nth counted call; how it ended (killed by SIGKILL when the
// run got that far).
plataforma::linux::Termino parar_em(const Filho& filho, long n);

// The child started with the shim and suspended (SIGSTOP) at the Nth counted call instead
// of killed, left running: the caller waits for the stop (`esperar_suspenso`), acts, then
// ends it (destroying the Processo kills it).
plataforma::linux::Processo suspender_em(const Filho& filho, long n);
// Waits up to 10 s for `pid` to be stopped by a signal; false when it is not.
bool esperar_suspenso(pid_t pid);

// This test binary running one disabled case: "<self> --gtest_also_run_disabled_tests
// --gtest_filter=<caso>".
std::vector<std::string> argv_do_caso(const std::string& caso);

}  // namespace tavix::teste::parada
