// The real "TAVIX Runner" writes the start mark it was given only once an emulator process
// has started.
#include <gtest/gtest.h>

#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using teste::escrever_arquivo;

class MarcaDoRunner : public teste::InstalacaoTemporaria {
protected:
    fs::path marca() const { return raiz() / "marca" / "emulador-iniciou"; }
    fs::path bin() const { return raiz() / "bin"; }
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        fs::create_directories(marca().parent_path());
        fs::create_directories(bin());
        escrever_arquivo(rom(), "NES\x1a jogo");
        // The core RetroArch would load, under the runner's home.
        escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "fceumm_libretro.so", "");
    }
    fs::path rom() const { return paths::system_dir("nes") / "Jogo.nes"; }
    void retroarch(const std::string& primeira_linha, const std::string& corpo) {
        escrever_arquivo(bin() / "retroarch", primeira_linha + "\n" + corpo);
        fs::permissions(bin() / "retroarch", fs::perms::owner_all);
    }
    proc::Execucao rodar(const std::string& path) {
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_RUNNER_EXE, "-system", "nes", "-emulator", "libretro", "-core", "fceumm",
                   "-rom", rom().string()};
        op.ambiente = paths::Ambiente{{"PATH", path},
                                      {"HOME", raiz().string()},
                                      {"TAVIX_RAIZ", raiz().string()},
                                      {marca_emulador::VARIAVEL, marca().string()},
                                      {"LC_ALL", "C.UTF-8"},
                                      {"TZ", "UTC"}};
        return proc::executar(op, std::chrono::seconds(60));
    }
};

TEST_F(MarcaDoRunner, EmuladorQueIniciouDeixaAMarca) {
    retroarch("#!/bin/sh", "sleep 2\nexit 0\n");
    auto r = rodar(bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_TRUE(fs::exists(marca())) << teste::ler_arquivo(paths::LOG_FILE);
}

TEST_F(MarcaDoRunner, ChecagemDoEmuladorFalhaSemMarca) {
    // No emulator on the search path: the emulator window must open, and without a display
    // the run ends with 1 before anything is launched.
    auto r = rodar((raiz() / "vazio").string());
    EXPECT_EQ(r.termino.codigo, 1) << r.saida;
    EXPECT_NE(r.saida.find("Não foi possível abrir a janela"), std::string::npos) << r.saida;
    EXPECT_FALSE(fs::exists(marca()));
}

TEST_F(MarcaDoRunner, InicioQueFalhaSemMarca) {
    // The program is found but cannot be executed (its interpreter does not exist).
    retroarch("#!/nao/existe/interpretador", "exit 0\n");
    auto r = rodar(bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(r.termino.codigo, 0) << r.saida;
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("lançamento falhou"), std::string::npos)
        << teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_FALSE(fs::exists(marca()));
}

}  // namespace
}  // namespace tavix::runner
