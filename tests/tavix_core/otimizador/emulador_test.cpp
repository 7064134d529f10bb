/*
 * Checks how emulator options are read from the features file and answered as ordered keys,
 * labels, accepted values and the largest usable scale. A question names an emulator and may add a
 * system and a core, and the matching levels of the file are combined. The parsed file is cached
 * for the whole process, so a test that rewrites it must call limpar_cache before the new content
 * counts. A missing or damaged file gives empty answers.
 */
#include "tavix_core/otimizador/emulador.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <pugixml.hpp>

#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace em = tavix::otimizador::emulador;
namespace fs = std::filesystem;

namespace {

// The sample holds the awkward cases: a shared feature defined twice, "3" next to "03", a choice
// without a name, a reference to a shared feature that is not defined, and a feature nested in an
// unknown element. The X in the raw string delimiter is needed because the label "Anisotropic
// (PS2)" contains a parenthesis followed by a quote, which would end a plain raw string.
constexpr const char* FEATURES = R"X(<?xml version="1.0"?>
<features>
  <sharedFeatures>
    <feature name="Internal resolution" value="internal_resolution">
      <choice name="1x" value="1"/><choice name="2x" value="2"/><choice name="3x" value="3"/>
      <choice name="10x" value="10"/><choice name="Auto" value="auto"/><choice value="03"/>
    </feature>
    <feature name="Second definition" value="internal_resolution"><choice value="99"/></feature>
  </sharedFeatures>
  <emulator name="yuzu, yuzu-early-access">
    <feature name="Renderer" value="backend"><choice name="OpenGL" value="0"/><choice name="Vulkan" value="1"/></feature>
  </emulator>
  <emulator name="xenia, xenia-canary">
    <system name="xbox360"><feature name="Scale" value="scale"><choice value="1"/></feature></system>
  </emulator>
  <emulator name="pcsx2">
    <sharedFeature value="internal_resolution"/>
    <feature name="Anisotropic" value="anisotropic_filtering"><choice name="Off" value="0"/><choice name="16x" value="16"/></feature>
    <sharedFeature value="sem_definicao"/>
    <feature name="Notes" value="notes"/>
    <core name="only"><feature name="Core thing" value="core_key"/></core>
    <system name="ps2, PS2X">
      <feature name="Anisotropic (PS2)" value="anisotropic_filtering"><choice name="Off" value="0"/><choice name="4x" value="4"/></feature>
    </system>
    <wrapper><feature value="nested_is_ignored"/></wrapper>
  </emulator>
  <emulator name="libretro">
    <feature value="common"><choice value="a"/></feature>
    <core name="snes9x"><feature value="snes_key"/></core>
    <core name="genesis_plus_gx, picodrive"><feature value="md_key"/></core>
  </emulator>
</features>
)X";

class Features : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        teste::escrever_arquivo(em::arquivo_features(), FEATURES);
        // The cache outlives a test, so without this call a test could be answered from the file
        // of the previous one.
        em::limpar_cache();
    }
    // Keeps only the keys, in the order returned, so the comparisons below check the order as
    // well.
    static std::vector<std::string> chaves(const em::Recursos& r) {
        std::vector<std::string> k;
        for (const auto& [c, v] : r) k.push_back(c);
        return k;
    }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(Features, NiveisDoEmuladorSistemaENucleo) {
    // Emulator names are trimmed, ignore case and may match any name in a comma-separated list.
    // pcsx2 has a single core element, so core_key is included without naming a core. libretro has
    // two, so only "common" appears until one is named: "Picodrive" adds md_key through the shared
    // "genesis_plus_gx, picodrive" entry.
    const struct {
        std::string emu, sistema, nucleo;
        V chaves;
    } casos[] = {
        {"  YUZU-Early-Access ", "", "", {"backend"}},
        {"yuzu", "switch", "", {"backend"}},
        {"xenia-canary", "", "", {}},  // its features exist only under a system
        {"xenia", "XBOX360", "", {"scale"}},
        // Within a level: its features, then its shared features.
        {"pcsx2", "", "", {"anisotropic_filtering", "notes", "internal_resolution", "sem_definicao", "core_key"}},
        {"pcsx2", "ps2x", "", {"anisotropic_filtering", "notes", "internal_resolution", "sem_definicao", "core_key"}},
        {"libretro", "", "", {"common"}},  // several cores: none unless named
        {"libretro", "", "Picodrive", {"common", "md_key"}},
        {"ausente", "", "", {}},
        {"", "", "", {}},
    };
    for (const auto& c : casos)
        EXPECT_EQ(chaves(em::recursos(c.emu, c.sistema, c.nucleo)), c.chaves) << c.emu << "/" << c.sistema;

    // The system level replaces the values; the key keeps its first position.
    const auto ps2 = em::recursos("pcsx2", "ps2");
    // The system's own list of 0 and 4 takes the place of the emulator's 0 and 16. The two lists
    // are not joined.
    EXPECT_EQ(ps2[0], (std::pair<std::string, V>{"anisotropic_filtering", {"0", "4"}}));
    EXPECT_EQ(ps2[2].second, (V{"1", "2", "3", "10", "auto", "03"}));  // first shared definition
    EXPECT_EQ(ps2[3].second, V{});                                      // no definition: free
}

TEST_F(Features, DescricaoRotulosEscolhasESemDefinicaoFora) {
    const auto d = em::descrever("pcsx2", "ps2");
    // Dropping the undefined feature moves the later keys up, so core_key is at index 3 here but
    // at 4 in recursos.
    ASSERT_EQ(d.size(), 4u);  // sem_definicao is left out
    // The label comes from the system level too, not just the choices.
    EXPECT_EQ(d[0].second, (em::Descricao{"Anisotropic (PS2)", {{"Off", "0"}, {"4x", "4"}}}));
    EXPECT_EQ(d[1].first, "notes");
    EXPECT_EQ(d[2].first, "internal_resolution");
    EXPECT_EQ(d[2].second.rotulo, "Internal resolution");
    EXPECT_EQ(d[2].second.escolhas.back(), (em::Escolha{"03", "03"}));  // no name: its value
    EXPECT_EQ(d[3].first, "core_key");
}

TEST_F(Features, AceitaEMaiorEscala) {
    EXPECT_TRUE(em::aceita("pcsx2", "internal_resolution", "3"));
    EXPECT_FALSE(em::aceita("pcsx2", "internal_resolution", "7"));
    EXPECT_TRUE(em::aceita("pcsx2", "sem_definicao", "qualquer"));
    EXPECT_FALSE(em::aceita("pcsx2", "sem_definicao", ""));  // free, but never empty
    EXPECT_TRUE(em::aceita("pcsx2", "anisotropic_filtering", "16"));
    // With the system given, the list is 0 and 4, so the 16 accepted just above is refused.
    EXPECT_FALSE(em::aceita("pcsx2", "anisotropic_filtering", "16", "ps2"));
    // An unknown key accepts nothing, unlike a known key without a definition, which accepts any
    // text that is not empty.
    EXPECT_FALSE(em::aceita("pcsx2", "nao_existe", "1"));

    EXPECT_EQ(em::maior_escala("pcsx2", "internal_resolution", 4), "3");   // "03" and "3": larger text
    // Choices are compared as numbers, since as text "3" would beat "10". The "auto" choice is not
    // a number and is passed over.
    EXPECT_EQ(em::maior_escala("pcsx2", "internal_resolution", 100), "10");
    // The smallest scale is 1, so nothing fits a limit of 0 and there is no answer.
    EXPECT_EQ(em::maior_escala("pcsx2", "internal_resolution", 0), std::nullopt);
    EXPECT_EQ(em::maior_escala("pcsx2", "notes", 100), std::nullopt);      // free
    EXPECT_EQ(em::maior_escala("pcsx2", "nao_existe", 100), std::nullopt);
}

TEST_F(Features, ArquivoAusenteOuMalformadoAteLimparOCache) {
    // Neither element is closed, so the file is malformed even though the emulator's name can be
    // read.
    teste::escrever_arquivo(em::arquivo_features(), "<features><emulator name=\"pcsx2\">");
    em::limpar_cache();
    EXPECT_TRUE(em::recursos("pcsx2").empty());
    teste::escrever_arquivo(em::arquivo_features(), FEATURES);
    // The file is already good again, but the empty result of the failed read was cached as well
    // and stays until the cache is cleared.
    EXPECT_TRUE(em::recursos("pcsx2").empty());  // parsed once per process
    em::limpar_cache();
    EXPECT_FALSE(em::recursos("pcsx2").empty());
    fs::remove(em::arquivo_features());
    em::limpar_cache();
    EXPECT_TRUE(em::recursos("pcsx2").empty());
    EXPECT_TRUE(em::descrever("pcsx2").empty());
}

// Files that pugixml alone would read (losing or keeping elements silently) are refused as
// a whole, by the optimiser's answers and by the shared reader.
TEST_F(Features, ArquivoDanificadoContaComoAusente) {
    // The XML declaration is cut off so that, in the first case, the stray text before the root is
    // the only fault.
    const std::string corpo = std::string(FEATURES).substr(std::string(FEATURES).find("<features>"));
    // Each case puts one fault into the sample. The position of "Notes" is looked up in a second
    // copy with the same text, so it is valid for the copy being changed.
    const std::vector<std::pair<const char*, std::string>> danificados = {
        {"texto antes da raiz", "lixo " + corpo},
        {"& sem escape", std::string(FEATURES).replace(std::string(FEATURES).find("Notes"), 5, "A & B")},
        {"segunda raiz", std::string(FEATURES) + "<features/>"},
        {"entidade desconhecida", std::string(FEATURES).replace(std::string(FEATURES).find("Notes"), 5, "&nada;")},
        {"vazio", ""},
    };
    for (const auto& [nome, xml] : danificados) {
        teste::escrever_arquivo(em::arquivo_features(), xml);
        em::limpar_cache();
        EXPECT_TRUE(em::recursos("pcsx2").empty()) << nome;
        pugi::xml_document doc;
        EXPECT_FALSE(em::ler_features(doc)) << nome;
        // A refused read must also leave the document empty, so a caller that goes on to walk it
        // finds no partial tree.
        EXPECT_FALSE(doc.document_element()) << nome;
    }
    // The same file well-formed, declared in ISO-8859-1 with a Latin-1 byte, is read.
    std::string latin1 = std::string(FEATURES).replace(0, std::string(FEATURES).find("?>"),
                                                       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"");
    // The single byte E9 is a letter in ISO-8859-1 but is not valid UTF-8 here, so the file can be
    // read only if its declared encoding is respected.
    latin1.replace(latin1.find("Notes"), 5, "Not\xe9s");
    teste::escrever_arquivo(em::arquivo_features(), latin1);
    em::limpar_cache();
    EXPECT_EQ(chaves(em::recursos("pcsx2")), (std::vector<std::string>{"anisotropic_filtering", "notes", "internal_resolution", "sem_definicao", "core_key"}));
    pugi::xml_document doc;
    ASSERT_TRUE(em::ler_features(doc));
    EXPECT_STREQ(doc.document_element().name(), "features");
}

TEST_F(Features, LeiturasDeVariasThreads) {
    // Taken before the threads start. The file does not change during the test, so each later
    // answer must equal this one, even while the cache is being rebuilt.
    const auto esperado = em::recursos("pcsx2", "ps2");
    std::vector<std::thread> ts;
    // Each thread writes only its own element, so the counters need no lock.
    std::vector<int> erros(8, 0);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        ts.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n) {
                // Only the first thread clears the cache, at rounds 0, 50, 100 and 150, so the
                // others are likely to be reading when it happens.
                if (n % 50 == 0 && i == 0) em::limpar_cache();
                if (em::recursos("pcsx2", "ps2") != esperado) ++erros[i];
                // The result is not checked. The call adds a second kind of reader, switching
                // between a named core and none.
                em::descrever("libretro", "snes", n % 2 ? "snes9x" : "");
            }
        });
    }
    // All threads must finish before the counters are read, and before the local variables they
    // refer to go away.
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(erros[i], 0) << i;
}
