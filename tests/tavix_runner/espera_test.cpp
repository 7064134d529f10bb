// The emulator wait: exit codes, signals, the FIM line and the exit-code holder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
    EXPECT_NE(motivo->pt.find("127"), std::string::npos) << motivo->pt;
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

// A launcher that exits with 127 at once while the game it started in the background plays
// on: the code is the launcher's own, the time runs to the game's last process, so a long
// play is no quick exit (the diagnosis is about an emulator that opened and closed at once).
TEST_F(Espera, TheCodeIsTheLaunchersAndTheTimeRunsToTheGamesEnd) {
    const fs::path libera = raiz() / "libera";
    const fs::path fim = raiz() / "fim";
    ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
    // The wait's clock reads 20 s more once the game has ended.
    const auto base = std::chrono::steady_clock::now();
    detail::relogio() = [fim, base] { return base + std::chrono::seconds(fs::exists(fim) ? 20 : 0); };
    proc::OpcoesProcesso op;
    op.argv = {"/bin/sh", "-c",
               "(read x < '" + libera.string() + "'; touch '" + fim.string() + "') & exit 127"};
    op.vigiar_descendentes = true;
    proc::Processo jogo(op);
    // The game is let go once the wait has seen the launcher end.
    std::thread liberar([&] {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (teste::ler_arquivo(paths::LOG_FILE).find("o emulador saiu (rc=127) e o jogo segue") ==
                   std::string::npos &&
               std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "x\n", 2), 2);
            ::close(fd);
        }
    });
    const auto motivo = espera_emulador(jogo, "ps2");
    liberar.join();
    EXPECT_EQ(motivo, std::nullopt);
    EXPECT_EQ(codigo_de_saida().load(), 0);
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("FIM ps2 rc=127 20s\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavix::runner
