// The emulator wait: exit codes, signals, the FIM line and the exit-code holder.
#include <gtest/gtest.h>

#include "tavix_core/emulators.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_runner/runner.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::runner {
namespace {

namespace proc = plataforma::linux;

class Espera : public teste::InstalacaoTemporaria {
protected:
    proc::Processo iniciar(const std::string& script) {
        proc::OpcoesProcesso op;
        op.argv = {"/bin/sh", "-c", script};
        return proc::Processo(op);
    }
};

TEST_F(Espera, SignalsCountNegativeAndAnExplainedQuickExitSetsExitThree) {
    auto limpo = iniciar("exit 0");
    EXPECT_EQ(espera_emulador(limpo, "nes"), std::nullopt);
    auto morto = iniciar("kill -9 $$");
    EXPECT_EQ(espera_emulador(morto, "nes"), std::nullopt);
    EXPECT_EQ(codigo_de_saida().load(), 0);

    auto falhou = iniciar("exit 127");
    auto motivo = espera_emulador(falhou, "ps2");
    ASSERT_TRUE(motivo);
    EXPECT_NE(motivo->find("127"), std::string::npos) << *motivo;
    EXPECT_EQ(codigo_de_saida().load(), emulators::RUNNER_EMULADOR_NAO_ABRIU);

    std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("FIM nes rc=0 0s\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FIM nes rc=-9 0s  <- abriu e fechou na hora; provavel falha do emulador"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FIM ps2 rc=127 0s  <- abriu"), std::string::npos) << log;
    EXPECT_NE(log.find("emulador nao abriu: O emulador não chegou a abrir"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace tavix::runner
