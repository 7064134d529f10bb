/*
 * Runs the test program again under unshare -n and judges that run by its time limit, its exit and
 * its count of passed cases. The environment variable is set just around the inner run.
 */
#include "tests/support/rede_isolada.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::teste {

namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;
using namespace std::chrono_literals;

void rodar_em_rede_isolada(const char* marca, const std::string& filtro, int casos,
                           std::chrono::seconds limite) {
    if (::getenv(marca)) GTEST_SKIP() << "already inside the namespace";
    lx::OpcoesProcesso prova;
    prova.argv = {"unshare", "-n", "true"};
    const auto p = lx::executar(prova, 10s, 2s);
    if (!p.termino.sucesso()) GTEST_SKIP() << "unshare -n refused (needs root or user namespaces): " << p.saida;

    ::setenv(marca, "1", 1);  // the child inherits it
    lx::OpcoesProcesso op;
    // A new namespace starts with loopback down. sh takes the program's path as $0 and the filter
    // as $@, and exec makes the tests' exit status the shell's.
    op.argv = {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
               fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filtro};
    op.saida = lx::Saida::Capturar;
    const auto r = lx::executar(op, limite, 5s);
    ::unsetenv(marca);
    EXPECT_FALSE(r.esgotado) << r.saida;
    EXPECT_TRUE(r.termino.sucesso()) << r.saida;
    // A successful exit also covers skipped cases, so the count is checked too.
    const std::string passou =
        "[  PASSED  ] " + std::to_string(casos) + (casos == 1 ? " test" : " tests");
    EXPECT_NE(r.saida.find(passou), std::string::npos) << r.saida;
}

}  // namespace tavix::teste
