// Repair of PS3 anchors whose disc image lost its extension.
#include <gtest/gtest.h>

#include "tavix_core/fakeroms.hpp"
#include "tavix_runner/runner.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/limite_de_arquivo.hpp"

namespace tavix::runner {
namespace {

using teste::escrever_arquivo;
using teste::ler_arquivo;

// A disc image: the ISO 9660 identifier at offset 32769.
std::string imagem_iso() {
    // The zeros fill offsets 0 to 32768, so the identifier starts exactly at 32769: sixteen
    // sectors of 2048 bytes (32768) plus the one type byte that precedes it in the volume
    // descriptor. The 64 bytes after it let the image run past the identifier.
    std::string s(32769, '\0');
    return s + "CD001" + std::string(64, '\1');
}

class AncoraPs3 : public ::testing::Test {
protected:
    teste::PastaTemporaria pasta{"tavix-ps3"};
    fs::path ancora() const { return pasta.caminho() / "Jogo.m3u"; }
    fs::path alvo(const std::string& nome = "Jogo") const { return pasta.caminho() / nome; }
};

TEST_F(AncoraPs3, ImageWithoutExtensionGetsIsoAndTheAnchorFollows) {
    escrever_arquivo(alvo(), imagem_iso());
    // The path ends in CRLF here, so the repair has to leave the carriage return out of the file
    // name it looks up. The rewritten anchor is expected to end in a bare LF.
    escrever_arquivo(ancora(), alvo().string() + "\r\n");
    ASSERT_TRUE(repara_ps3_iso_sem_extensao(ancora()));
    EXPECT_FALSE(fs::exists(alvo()));
    EXPECT_EQ(ler_arquivo(alvo("Jogo.iso")), imagem_iso());
    EXPECT_EQ(ler_arquivo(ancora()), alvo("Jogo.iso").string() + "\n");
    EXPECT_FALSE(repara_ps3_iso_sem_extensao(ancora()));  // already repaired
}

// Each case spoils one condition and keeps the others valid, so a refusal can be traced to that
// condition. The PKG case, for example, carries a real ISO identifier and is refused for its name
// alone.
TEST_F(AncoraPs3, NoProofChangesNothing) {
    struct Caso {
        std::string nome;
        std::string alvo_nome;
        std::string conteudo_alvo;
        bool irmao_iso = false;
        bool ancora_falsa = false;
        std::string nome_ancora = "Jogo.m3u";
    };
    const std::vector<Caso> casos = {
        {"a PKG", "Jogo.pkg", imagem_iso()},
        {"no ISO identifier", "Jogo", std::string(40000, 'x')},
        {"its .iso sibling exists", "Jogo", imagem_iso(), true},
        {"the anchor is a fake ROM", "Jogo", imagem_iso(), false, true},
        {"not an .m3u anchor", "Jogo", imagem_iso(), false, false, "Jogo.txt"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::PastaTemporaria p{"tavix-ps3-caso"};
        fs::path alvo = p.caminho() / c.alvo_nome;
        fs::path anc = p.caminho() / c.nome_ancora;
        escrever_arquivo(alvo, c.conteudo_alvo);
        // Renaming Jogo to Jogo.iso would land on this file.
        if (c.irmao_iso) escrever_arquivo(p.caminho() / (c.alvo_nome + ".iso"), "outro");
        if (c.ancora_falsa) {
            fakeroms::create_fake_rom(anc);
        } else {
            escrever_arquivo(anc, alvo.string() + "\n");
        }
        // Read back from disk rather than assumed, because in the fake ROM case create_fake_rom
        // decides the content.
        std::string antes = ler_arquivo(anc);
        EXPECT_FALSE(repara_ps3_iso_sem_extensao(anc));
        EXPECT_EQ(ler_arquivo(alvo), c.conteudo_alvo);
        EXPECT_EQ(ler_arquivo(anc), antes);
    }
}

TEST_F(AncoraPs3, FailedAnchorWriteGivesTheImageItsNameBack) {
    escrever_arquivo(alvo(), imagem_iso());
    escrever_arquivo(ancora(), alvo().string() + "\n");
    {
        // The limit lasts only for this block: the files are written before it and read after it,
        // so the repair is the only step that runs under it.
        teste::LimiteDeArquivo limite(4);
        EXPECT_FALSE(repara_ps3_iso_sem_extensao(ancora()));
    }
    // By the time the anchor write fails the image may already be called Jogo.iso. The rename has
    // to be undone, or the untouched anchor would name a file that no longer exists.
    EXPECT_EQ(ler_arquivo(alvo()), imagem_iso());
    EXPECT_FALSE(fs::exists(alvo("Jogo.iso")));
    EXPECT_EQ(ler_arquivo(ancora()), alvo().string() + "\n");
}

}  // namespace
}  // namespace tavix::runner
