#include "tavix_core/erro.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavix_core/i18n.hpp"
#include "tests/support/ambiente.hpp"

namespace fs = std::filesystem;
using namespace tavix;

namespace {

// Puts the language back as the other tests expect it.
struct LinguaDoTeste {
    explicit LinguaDoTeste(const char* codigo) { i18n::set_language(codigo); }
    ~LinguaDoTeste() { i18n::set_language(i18n::DEFAULT_LANGUAGE); }
};

}  // namespace

// What the player reads of each kind of failure: the core's own in their language, a
// file-system failure of the library as its cause and path in their language (Portuguese as
// the library tells it), anything else as it comes.
TEST(Erro, ParaOJogadorNaLinguaDoJogador) {
    teste::PastaTemporaria t;
    const fs::path falta = t.caminho() / "falta";
    std::optional<fs::filesystem_error> renomear;
    try {
        fs::rename(falta, t.caminho() / "outro");
    } catch (const fs::filesystem_error& e) {
        renomear = e;
    }
    ASSERT_TRUE(renomear);
    const fs::filesystem_error sem_caminho("gravar", std::make_error_code(std::errc::read_only_file_system));
    const std::runtime_error de_fora("resposta do servidor: 502 Bad Gateway");

    struct Caso {
        const char* lingua;
        std::string com_caminho, sem_caminho, nucleo;
    };
    const Caso casos[] = {
        {"en", "disk failure: does not exist (" + falta.string() + ")", "disk failure: read-only", "disk failure: disk full"},
        {"es", "fallo del disco: no existe (" + falta.string() + ")", "fallo del disco: solo lectura", "fallo del disco: disco lleno"},
        {"pt", renomear->what(), sem_caminho.what(), "falha no disco: disco cheio"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        LinguaDoTeste lingua(c.lingua);
        const Erro nucleo(i18n::frase("importar.falha_no_disco", {{"causa", i18n::frase("causa.disco_cheio")}}));
        EXPECT_EQ(para_o_jogador(*renomear), c.com_caminho);
        EXPECT_EQ(para_o_jogador(sem_caminho), c.sem_caminho);
        EXPECT_EQ(para_o_jogador(nucleo), c.nucleo);
        EXPECT_STREQ(nucleo.what(), "falha no disco: disco cheio");
        EXPECT_EQ(para_o_jogador(de_fora), "resposta do servidor: 502 Bad Gateway");
    }
}
