/*
 * Runs a child program with the kill shim preloaded and steers it through environment variables.
 * Counting uses N = 0 and reads the total from a file the shim writes; stopping and suspending
 * pass a real N and share the same set-up. A suspended child is handed back still alive, so its
 * caller must wait for the stop before acting.
 */
#include "tests/support/parada.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/ambiente.hpp"

#ifndef TAVIX_PARADA_SO
#error "TAVIX_PARADA_SO: the kill shim's path (tests/CMakeLists.txt)"
#endif

namespace tavix::teste::parada {

namespace lx = plataforma::linux;

namespace {

lx::OpcoesProcesso opcoes(const Filho& filho, long n, const fs::path& contagem) {
    lx::OpcoesProcesso op;
    op.argv = filho.argv;
    auto env = filho.ambiente;
    env["LD_PRELOAD"] = TAVIX_PARADA_SO;
    // In an AddressSanitizer build the child checks that the sanitizer's runtime is the first
    // library loaded; the shim comes before it here, on purpose. Other builds ignore this.
    std::string& asan = env["ASAN_OPTIONS"];
    // Options the caller already set are kept: "a=1" becomes "a=1:verify_asan_link_order=0".
    asan = (asan.empty() ? "" : asan + ":") + "verify_asan_link_order=0";
    env["TAVIX_PARADA_N"] = std::to_string(n);
    if (!filho.ops.empty()) env["TAVIX_PARADA_OPS"] = filho.ops;
    // The shim compares plain text prefixes, so without the slash "/t/jogo" would also count calls
    // under "/t/jogo2".
    if (!filho.pasta.empty()) env["TAVIX_PARADA_CAMINHO"] = filho.pasta.string() + "/";
    if (!contagem.empty()) env["TAVIX_PARADA_CONTAGEM"] = contagem.string();
    op.ambiente = env;
    op.saida = lx::Saida::Capturar;
    return op;
}

lx::Termino rodar(const Filho& filho, long n, const fs::path& contagem) {
    auto r = lx::executar(opcoes(filho, n, contagem), std::chrono::seconds(60), std::chrono::seconds(1));
    if (r.esgotado) ADD_FAILURE() << "o filho não terminou: " << r.saida;
    // With n above 0 a killed child is the expected result, so only the counting run must succeed.
    if (n == 0 && !r.termino.sucesso()) ADD_FAILURE() << "o filho falhou: " << r.saida;
    return r.termino;
}

}  // namespace

long contar(const Filho& filho) {
    PastaTemporaria pasta("tavix-parada");
    const fs::path arquivo = pasta.caminho() / "contagem";
    if (!rodar(filho, 0, arquivo).sucesso()) return 0;
    // When no call counted, the shim never wrote this file; the read then fails and n stays 0.
    std::ifstream f(arquivo);
    long n = 0;
    f >> n;
    return n;
}

lx::Termino parar_em(const Filho& filho, long n) { return rodar(filho, n, {}); }

lx::Processo suspender_em(const Filho& filho, long n) {
    auto op = opcoes(filho, n, {});
    (*op.ambiente)["TAVIX_PARADA_SINAL"] = "STOP";
    op.saida = lx::Saida::Descartar;
    return lx::Processo(op);
}

bool esperar_suspenso(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string linha;
        std::getline(st, linha);
        // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
        const auto fecha = linha.rfind(')');
        // For "42 (a) b) T 1" the last ')' is the one that closes the name, and the state stands
        // two characters on. A process that is gone gives an empty line, so the loop runs out and
        // answers false.
        if (fecha != std::string::npos && linha.size() > fecha + 2 && linha[fecha + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> argv_do_caso(const std::string& caso) {
    // The link is resolved here because it names a different program in each process that reads
    // it.
    return {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + caso};
}

}  // namespace tavix::teste::parada
