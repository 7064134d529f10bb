/*
 * Checks the platform contract from both ends: the base Implementacao, which answers with neutral
 * values in this build, and the Linux side that inicializar() puts behind the free functions. The
 * fixture tests then come in through paths and check that tool lookup, hiding, long paths and the
 * child environment give the Linux answers. They change process-wide state on the way (PATH, the
 * library path variables, paths::EMPACOTADO), so the order of the steps inside a test matters.
 */
#include "tavix_core/plataforma/plataforma.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/sistema.hpp"
#include "tests/support/ambiente.hpp"

namespace plataforma = tavix::plataforma;
namespace paths = tavix::paths;
namespace fs = std::filesystem;
using tavix::teste::escrever_arquivo;
using tavix::teste::InstalacaoTemporaria;

TEST(Plataforma, SistemaDestaMaquina) {
    EXPECT_STREQ(plataforma::SISTEMA, "linux");
    EXPECT_TRUE(plataforma::E_LINUX);
    EXPECT_FALSE(plataforma::E_WINDOWS);
}

TEST(Plataforma, ImplementacaoSemLadoNestaConstrucaoRespondeNeutro) {
    // What the Windows side answers in this build: every neutral value, nothing raised.
    const plataforma::Implementacao neutra;
    tavix::paths::Ambiente env = {{"LD_LIBRARY_PATH", "/app/lib"}};
    EXPECT_EQ(neutra.nome_executavel("TAVIX Runner"), "TAVIX Runner");
    EXPECT_TRUE(neutra.opcoes_filho_minimizado().empty());
    EXPECT_TRUE(neutra.opcoes_filho_sem_janela().empty());
    EXPECT_FALSE(neutra.abrir_no_sistema("/tmp"));
    EXPECT_FALSE(neutra.criar_juncao("/tmp/a", "/tmp/b"));
    EXPECT_FALSE(neutra.ocultar("/tmp"));
    EXPECT_FALSE(neutra.mostrar("/tmp"));
    EXPECT_FALSE(neutra.esta_oculto("/tmp"));
    EXPECT_FALSE(neutra.atributos_normais("/tmp"));
    EXPECT_FALSE(neutra.somente_leitura("/tmp"));
    EXPECT_EQ(neutra.caminho_longo("rel/x"), "rel/x");
    EXPECT_TRUE(neutra.disco_do_caminho_responde("/nao/existe"));
    EXPECT_FALSE(neutra.device_id_maquina().has_value());
    EXPECT_FALSE(neutra.segundos_ocioso().has_value());
    EXPECT_FALSE(neutra.pode_tocar_wav());
    EXPECT_TRUE(neutra.processo_vivo(123456));  // in doubt
    EXPECT_TRUE(neutra.ler_hardware().empty());
    EXPECT_TRUE(neutra.variaveis_da_maquina({"DokanLibrary2"}).empty());
    // Compares addresses, not contents: the neutral answer hands back the caller's own map, and
    // the next line checks that it was left unedited.
    EXPECT_EQ(&neutra.ambiente_para_filho(env), &env);
    EXPECT_EQ(env.at("LD_LIBRARY_PATH"), "/app/lib");
    EXPECT_FALSE(neutra.porta_tcp_escutando(55435));
    EXPECT_FALSE(neutra.dispositivo_pai("USB\\VID_045E").has_value());
    EXPECT_TRUE(neutra.extratores_7z("/a", "/b").empty());
    EXPECT_TRUE(neutra.extratores_rar("/a").empty());
}

TEST(Plataforma, InicializarEscolheLinuxEIgnoraSigpipe) {
    plataforma::inicializar();
    EXPECT_NE(dynamic_cast<const plataforma::linux::ImplementacaoLinux*>(
                  &plataforma::implementacao()),
              nullptr);
    // A null new action makes sigaction only report the current handler, so this check does not
    // disturb what inicializar() installed.
    struct sigaction atual {};
    ::sigaction(SIGPIPE, nullptr, &atual);
    EXPECT_EQ(atual.sa_handler, SIG_IGN);
    // The operations reach the Linux side.
    EXPECT_TRUE(plataforma::processo_vivo(::getpid()));
    // Zero needs an answer of its own: a bare kill(0, 0) addresses the caller's process group and
    // would succeed.
    EXPECT_FALSE(plataforma::processo_vivo(0));
    EXPECT_FALSE(plataforma::segundos_ocioso().has_value());
    EXPECT_FALSE(plataforma::ocultar("/tmp"));
    EXPECT_EQ(plataforma::caminho_longo("/a/./b/../c"), "/a/c");
    EXPECT_FALSE(plataforma::nome_sistema().empty());
}

class PlataformaNosCaminhos : public InstalacaoTemporaria {};

TEST_F(PlataformaNosCaminhos, SevenZipEWinrarPassamPeloContrato) {
    // PATH is narrowed to this temporary folder so that a 7-Zip or rar installed on the machine
    // cannot satisfy the lookups.
    tavix::teste::PastaTemporaria bin;
    ::setenv("PATH", bin.caminho().c_str(), 1);
    EXPECT_FALSE(paths::seven_zip().has_value());
    EXPECT_FALSE(paths::winrar().has_value());

    const fs::path de_path = bin.caminho() / "7za";
    escrever_arquivo(de_path, "#!/bin/sh\n");
    ::chmod(de_path.c_str(), 0755);
    EXPECT_EQ(paths::seven_zip(), de_path);
    // The shipped tool wins over the one on PATH.
    const fs::path enviado = paths::UTILITARIOS_DIR / "7-ZIP" / "7zz";
    // No content and no chmod here, unlike the PATH candidate: the shipped tool is found by its
    // place in the folder.
    escrever_arquivo(enviado, "");
    EXPECT_EQ(paths::seven_zip(), enviado);

    const fs::path unrar = paths::UTILITARIOS_DIR / "WinRAR" / "rar";
    escrever_arquivo(unrar, "");
    EXPECT_EQ(paths::winrar(), unrar);
    EXPECT_FALSE(paths::ocultar(enviado));
    EXPECT_FALSE(paths::mostrar(enviado));
    // The relative path is anchored at the current folder and "x/.." cancels out, though no x was
    // created.
    EXPECT_EQ(paths::caminho_longo("x/../y"), (fs::current_path() / "y").string());
}

TEST_F(PlataformaNosCaminhos, CleanEnvEntregaACopiaAoContrato) {
    ::setenv("LD_LIBRARY_PATH", "/app/lib", 1);
    ::unsetenv("LD_LIBRARY_PATH_ORIG");
    ::setenv("LIBPATH", "/app/lib", 1);
    ::setenv("LIBPATH_ORIG", "/usr/lib", 1);
    paths::EMPACOTADO = false;
    EXPECT_EQ(paths::clean_env().at("LD_LIBRARY_PATH"), "/app/lib");
    paths::EMPACOTADO = true;
    const auto env = paths::clean_env();
    // When packaged, a variable without an _ORIG copy is dropped, while LIBPATH goes from /app/lib
    // back to the saved /usr/lib and its _ORIG helper disappears.
    EXPECT_EQ(env.count("LD_LIBRARY_PATH"), 0u);
    EXPECT_EQ(env.at("LIBPATH"), "/usr/lib");
    EXPECT_EQ(env.count("LIBPATH_ORIG"), 0u);
    EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/app/lib");  // own environment untouched
    paths::EMPACOTADO = false;
}
