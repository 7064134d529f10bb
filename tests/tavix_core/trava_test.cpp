#include "tavix_core/trava.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ambiente.hpp"
#include "tests/support/pasta_so_leitura.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TravaTeste : public ::testing::Test {
protected:
    teste::PastaTemporaria pasta_{"tavix-trava"};
    fs::path arquivo_ = pasta_.caminho() / "x.trava";

    // A child process that takes the lock (shared or exclusive) and waits to be killed; its
    // pid once it holds the lock.
    pid_t dono_em_outro_processo(bool compartilhada) {
        int canal[2];
        if (::pipe(canal) != 0) return -1;
        const pid_t filho = ::fork();
        if (filho < 0) return -1;
        if (filho == 0) {
            ::close(canal[0]);
            trava::Trava t(arquivo_);
            const char ok = (compartilhada ? t.tentar_compartilhada() : t.tentar()) ? '1' : '0';
            (void)!::write(canal[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(canal[1]);
        char ok = 0;
        const bool lido = ::read(canal[0], &ok, 1) == 1;
        ::close(canal[0]);
        if (lido && ok == '1') return filho;
        ::kill(filho, SIGKILL);
        ::waitpid(filho, nullptr, 0);
        return -1;
    }
};

// One holder at a time, also between two opens of one process; a look never takes it, and
// letting go (or the holder's end) frees it for the next.
TEST_F(TravaTeste, UmDonoPorVezEAOlhadaNaoPega) {
    EXPECT_FALSE(trava::ocupada(arquivo_));  // no file yet
    trava::Trava a(arquivo_);
    ASSERT_TRUE(a.tentar());
    EXPECT_TRUE(a.tentar());  // already held: still true, nothing changes
    EXPECT_TRUE(trava::ocupada(arquivo_));
    {
        trava::Trava b(arquivo_);
        EXPECT_FALSE(b.tentar());
        EXPECT_EQ(b.erro(), 0);  // a holder is not an error
        EXPECT_TRUE(trava::ocupada(arquivo_));
        evento::Evento cancel;
        std::thread t([&] { cancel.set(); });
        EXPECT_FALSE(b.esperar(&cancel, 10ms));
        t.join();
    }
    EXPECT_TRUE(a.dono());  // b's look and its give-up left a's lock alone
    trava::Trava c(arquivo_);
    std::thread solta([&] { a.soltar(); });
    EXPECT_TRUE(c.esperar());
    solta.join();
    EXPECT_TRUE(c.dono());
    c.soltar();
    EXPECT_FALSE(trava::ocupada(arquivo_));
    EXPECT_TRUE(fs::exists(arquivo_));  // the file stays for the next holder
}

// Shared holders hold together and keep the exclusive one out, and an exclusive holder keeps
// every shared one out; a look tells which kind holds it.
TEST_F(TravaTeste, CompartilhadaAceitaOutrasCompartilhadasENenhumaExclusiva) {
    EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);
    {
        trava::Trava jogo1(arquivo_), jogo2(arquivo_), atualizacao(arquivo_);
        ASSERT_TRUE(jogo1.tentar_compartilhada());
        EXPECT_EQ(jogo1.modo(), trava::Modo::compartilhada);
        EXPECT_TRUE(jogo2.tentar_compartilhada());
        EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::compartilhada);
        EXPECT_TRUE(trava::ocupada(arquivo_));
        EXPECT_FALSE(atualizacao.tentar());
        EXPECT_EQ(atualizacao.erro(), 0);
        jogo1.soltar();
        EXPECT_FALSE(atualizacao.tentar());  // one shared holder is enough
        jogo2.soltar();
        EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);
        ASSERT_TRUE(atualizacao.tentar());
        EXPECT_EQ(atualizacao.modo(), trava::Modo::exclusiva);
        EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::exclusiva);
        trava::Trava jogo3(arquivo_);
        EXPECT_FALSE(jogo3.tentar_compartilhada());
        EXPECT_EQ(jogo3.erro(), 0);
    }
    EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);

    // A shared holder killed lets it go too.
    const pid_t filho = dono_em_outro_processo(true);
    ASSERT_GT(filho, 0);
    EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::compartilhada);
    trava::Trava eu(arquivo_);
    EXPECT_FALSE(eu.tentar());
    ::kill(filho, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(filho, &status, 0), filho);
    EXPECT_TRUE(eu.tentar());
}

// A holder killed with SIGKILL lets the lock go: nothing a kill leaves keeps the next
// process out.
TEST_F(TravaTeste, UmDonoMortoSoltaATrava) {
    const pid_t filho = dono_em_outro_processo(false);
    ASSERT_GT(filho, 0);
    EXPECT_TRUE(trava::ocupada(arquivo_));
    trava::Trava eu(arquivo_);
    EXPECT_FALSE(eu.tentar());
    ::kill(filho, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(filho, &status, 0), filho);
    EXPECT_FALSE(trava::ocupada(arquivo_));
    EXPECT_TRUE(eu.tentar());
}

// A lock file that cannot be opened for writing (a folder that is not there, a read-only
// card) is never held, and says why: two processes there never both count as its owner.
TEST_F(TravaTeste, ArquivoQueNaoAbreParaGravarNaoEDeNinguem) {
    trava::Trava t(pasta_.caminho() / "nao-ha" / "x.trava");
    EXPECT_FALSE(t.tentar());
    EXPECT_FALSE(t.esperar());
    EXPECT_EQ(t.erro(), ENOENT);

    const fs::path cartao = pasta_.caminho() / "cartao";
    fs::create_directories(cartao);
    { std::ofstream(cartao / "x.trava").put('\n'); }
    teste::PastaSoLeitura so_leitura(cartao);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    trava::Trava a(cartao / "x.trava");
    trava::Trava b(cartao / "x.trava");
    EXPECT_FALSE(a.tentar());
    EXPECT_FALSE(b.tentar());
    EXPECT_FALSE(b.tentar_compartilhada());
    EXPECT_NE(a.erro(), 0);
    EXPECT_FALSE(trava::ocupada(cartao / "x.trava"));
}

}  // namespace
}  // namespace tavix
