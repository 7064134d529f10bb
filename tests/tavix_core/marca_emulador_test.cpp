/*
 * Checks the marker through which a started emulator tells its launcher that it is running. The
 * launcher creates a Marca and puts its path in the environment variable VARIAVEL; anotar_inicio
 * reads that variable and leaves the sign that emulador_iniciou looks for. The variable belongs to
 * the whole process, so each test clears it at the end.
 */
#include "tavix_core/marca_emulador.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/ambiente.hpp"

namespace tavix::marca_emulador {
namespace {

namespace fs = std::filesystem;

TEST(MarcaEmulador, CadaInicioTemSuaPastaPrivadaQueSaiComAMarca) {
    teste::PastaTemporaria runtime("tavix-runtime");
    fs::permissions(runtime.caminho(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.caminho().c_str(), 1);
    fs::path pasta;
    {
        auto a = Marca::criar();
        auto b = Marca::criar();
        ASSERT_TRUE(a && b);
        EXPECT_NE(a->arquivo(), b->arquivo());
        // Kept outside the block, since both marks are destroyed at its end and the folder must
        // then be gone.
        pasta = a->arquivo().parent_path();
        EXPECT_EQ(pasta.parent_path(), runtime.caminho());
        struct stat st {};
        ASSERT_EQ(::stat(pasta.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(a->emulador_iniciou());

        ::setenv(VARIAVEL, a->arquivo().c_str(), 1);
        anotar_inicio();
        anotar_inicio();  // again: harmless
        EXPECT_TRUE(a->emulador_iniciou());
        // Only the mark named in the variable is noted, so two launches do not confuse each other.
        EXPECT_FALSE(b->emulador_iniciou());
    }
    EXPECT_FALSE(fs::exists(pasta));
    ::unsetenv(VARIAVEL);
}

TEST(MarcaEmulador, OVariavelAusenteRelativaOuUmLinkNadaEscreve) {
    teste::PastaTemporaria pasta;
    ::unsetenv(VARIAVEL);
    anotar_inicio();  // nothing to do, nothing raised

    ::setenv(VARIAVEL, "relativo/marca", 1);
    anotar_inicio();
    EXPECT_FALSE(fs::exists("relativo/marca"));

    // A link planted at the name is never followed.
    const fs::path alvo = pasta.caminho() / "alvo";
    const fs::path link = pasta.caminho() / "marca";
    teste::escrever_arquivo(alvo, "intacto");
    fs::create_symlink(alvo, link);
    ::setenv(VARIAVEL, link.c_str(), 1);
    anotar_inicio();
    EXPECT_EQ(teste::ler_arquivo(alvo), "intacto");
    EXPECT_TRUE(fs::is_symlink(link));
    ::unsetenv(VARIAVEL);
}

}  // namespace
}  // namespace tavix::marca_emulador
