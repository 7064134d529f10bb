/*
 * Runs a test body in a forked child that may hang or read without end, and plants the special
 * files that provoke this. An alarm bounds the child's time and a watcher thread its memory. Only
 * the exit status comes back: the parent reports a signal or status 3 as a test failure, while
 * other non-zero codes just give false.
 */
#include "tests/support/filho_contido.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace tavix::teste {

namespace fs = std::filesystem;

namespace {

long residente() {
    long paginas = 0, res = 0;
    if (FILE* m = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(m, "%ld %ld", &paginas, &res) != 2) res = 0;
        std::fclose(m);
    }
    return res * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

bool em_filho_contido(const std::function<int()>& f, int limite_s) {
    // Output still buffered here would be copied into the child and printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork falhou";
        return false;
    }
    if (pid == 0) {
        const long base = residente();
        std::thread([base] {
            for (;;) {
                // Growth counts from the start, since the child begins with the parent's pages;
                // 256L << 20 is 268435456 bytes, or 256 MiB.
                if (residente() - base > (256L << 20)) {
                    std::fprintf(stderr, "o filho leu sem fim (memória)\n");
                    std::fflush(stderr);
                    ::_exit(3);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }).detach();
        ::alarm(static_cast<unsigned>(limite_s));
        int r = 1;
        try {
            r = f();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exceção: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "exceção desconhecida\n");
        }
        std::fflush(nullptr);
        ::_exit(r);
    }
    int st = 0;
    if (::waitpid(pid, &st, 0) != pid) {
        ADD_FAILURE() << "waitpid falhou";
        return false;
    }
    if (WIFSIGNALED(st)) ADD_FAILURE() << "o filho terminou pelo sinal " << WTERMSIG(st) << " (parado: esperou demais)";
    // Status 3 belongs to the watcher, so `f` must not return it.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 3) ADD_FAILURE() << "o filho leu sem fim";
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void plantar(const fs::path& p, Estranho e) {
    fs::create_directories(p.parent_path());
    std::error_code ec;
    // Removes a link itself, not its target; an entry left here would make mkfifo or the symlink
    // fail.
    fs::remove(p, ec);
    if (e == Estranho::fifo) {
        if (::mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << p;
    } else {
        fs::create_symlink("/dev/zero", p);
    }
}

bool ainda_la(const fs::path& p, Estranho e) {
    std::error_code ec;
    // Looks at the entry without following a link or opening a FIFO, which could block.
    const auto st = fs::symlink_status(p, ec);
    if (e == Estranho::fifo) return fs::is_fifo(st);
    return fs::is_symlink(st) && fs::read_symlink(p, ec) == "/dev/zero";
}

}  // namespace tavix::teste
