#include "tests/support/parada.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/ambiente.hpp"

#ifndef TAVIX_PARADA_SO
#error "TAVIX_PARADA_SO: the kill shim's path (tests/CMakeLists.txt)"
#endif

namespace tavix::teste::parada {

namespace lx = plataforma::linux;

namespace {

lx::Termino rodar(const Filho& filho, long n, const fs::path& contagem) {
    lx::OpcoesProcesso op;
    op.argv = filho.argv;
    auto env = filho.ambiente;
    env["LD_PRELOAD"] = TAVIX_PARADA_SO;
    // In an AddressSanitizer build the child checks that the sanitizer's runtime is the first
    // library loaded; the shim comes before it here, on purpose. Other builds ignore this.
    std::string& asan = env["ASAN_OPTIONS"];
    asan = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
    env["TAVIX_PARADA_N"] = std::to_string(n);
    if (!filho.ops.empty()) env["TAVIX_PARADA_OPS"] = filho.ops;
    if (!filho.pasta.empty()) env["TAVIX_PARADA_CAMINHO"] = filho.pasta.string() + "/";
    if (!contagem.empty()) env["TAVIX_PARADA_CONTAGEM"] = contagem.string();
    op.ambiente = env;
    op.saida = lx::Saida::Capturar;
    auto r = lx::executar(op, std::chrono::seconds(60), std::chrono::seconds(1));
    if (r.esgotado) ADD_FAILURE() << "o filho não terminou: " << r.saida;
    if (n == 0 && !r.termino.sucesso()) ADD_FAILURE() << "o filho falhou: " << r.saida;
    return r.termino;
}

}  // namespace

long contar(const Filho& filho) {
    PastaTemporaria pasta("tavix-parada");
    const fs::path arquivo = pasta.caminho() / "contagem";
    if (!rodar(filho, 0, arquivo).sucesso()) return 0;
    std::ifstream f(arquivo);
    long n = 0;
    f >> n;
    return n;
}

lx::Termino parar_em(const Filho& filho, long n) { return rodar(filho, n, {}); }

std::vector<std::string> argv_do_caso(const std::string& caso) {
    return {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + caso};
}

}  // namespace tavix::teste::parada
