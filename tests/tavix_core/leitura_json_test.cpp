// The one JSON reader: its depth cap, and every server reply read through it refusing a
// reply nested far past any format, each with its own error or neutral value.
#include "tavix_core/leitura_json.hpp"

#include <gtest/gtest.h>

#include "tavix_core/coletaneas.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace lj = leitura_json;
namespace pc = proxy_client;
using teste::Rota;
using teste::ServidorHttp;

std::string aninhado(int niveis) { return std::string(niveis, '[') + std::string(niveis, ']'); }

TEST(LeituraJson, DepthCapCountsOnlyBracketsOutsideStrings) {
    struct Caso {
        std::string texto;
        bool aceito;
    };
    const Caso casos[] = {
        {aninhado(64), true},
        {aninhado(65), false},
        {"{\"a\": " + aninhado(63) + "}", true},
        {"{\"a\": " + aninhado(64) + "}", false},
        {"[\"" + std::string(200, '[') + "\"]", true},         // inside a string
        {"[\"\\\"" + std::string(200, '{') + "\"]", true},     // after an escaped quote
        {"[\"\\\\\"" + std::string(200, '[') + "]", false},    // the string ended before them
        {std::string(100000, '['), false},                     // not even closed
    };
    for (const auto& c : casos) {
        EXPECT_EQ(lj::profundidade_aceita(c.texto), c.aceito) << c.texto.substr(0, 40);
    }
    EXPECT_EQ(lj::ler("{\"a\": [1, {\"b\": 2}]}")->at("a")[1]["b"], 2);
    EXPECT_FALSE(lj::ler("{\"a\": " + aninhado(100000) + "}"));
    EXPECT_FALSE(lj::ler("{quebrado"));
    EXPECT_FALSE(lj::ler(""));
    const auto ordenado = lj::ler_ordenado("{\"z\": 1, \"a\": 2}");
    ASSERT_TRUE(ordenado);
    EXPECT_EQ(ordenado->begin().key(), "z");
    EXPECT_FALSE(lj::ler_ordenado(aninhado(65)));

    // Why a text was refused, for a log line; untouched when it was read.
    struct Recusa {
        std::string texto;
        std::string motivo;
    };
    const Recusa recusas[] = {
        {"{\"a\": " + aninhado(100000) + "}", "aninhado além de 64 níveis"},
        {"{\"ts\": 1e400}", "number overflow parsing '1e400'"},
        {"{\"ts\": -1e400}", "number overflow parsing '-1e400'"},
        {"{quebrado", "parse error"},
    };
    for (const auto& r : recusas) {
        std::string motivo;
        EXPECT_FALSE(lj::ler_ordenado(r.texto, motivo)) << r.motivo;
        EXPECT_NE(motivo.find(r.motivo), std::string::npos) << motivo;
        motivo.clear();
        EXPECT_FALSE(lj::ler(r.texto, motivo)) << r.motivo;
        EXPECT_NE(motivo.find(r.motivo), std::string::npos) << motivo;
    }
    std::string motivo = "intacto";
    EXPECT_EQ(lj::ler_ordenado("{\"ts\": 1e300}", motivo)->at("ts"), 1e300);
    EXPECT_EQ(motivo, "intacto");
}

class RespostaAninhada : public teste::InstalacaoTemporaria {
protected:
    ServidorHttp proxy, reserva;
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        pc::detail::ajustes().fallback_padrao = reserva.base();
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE,
                                nlohmann::json{{"proxy_base", proxy.base()}, {"proxy_key", "k"}}.dump());
    }
};

// `{"error": [[[...]]]}` 100,000 levels deep, about 195 KiB: far under every size cap.
TEST_F(RespostaAninhada, EachReaderEndsWithItsOwnErrorOrNeutralValue) {
    const std::string corpo = "{\"error\": " + aninhado(100000) + "}";
    for (const char* rota : {"/getlink.php", "/manifest.php", "/traducoes.php", "/installer_links.php"})
        proxy.rota(rota, Rota{.corpo = corpo});

    const auto erro_do_proxy = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const pc::ProxyError& e) {
            return e.what();
        }
        return "<nenhum>";
    };
    EXPECT_EQ(erro_do_proxy([] { pc::get_link("snes", "A.zip"); }), "resposta inesperada do proxy");
    EXPECT_EQ(erro_do_proxy([] { pc::fetch_system("snes"); }), "resposta inesperada do proxy");
    EXPECT_EQ(erro_do_proxy([] { pc::get_json(pc::base_and_key().first + "/manifest.php"); }),
              "resposta inesperada do proxy");
    // The same body behind an error status: no `error` text can be read from it.
    proxy.rota("/getlink.php", Rota{.status = 500, .corpo = corpo});
    EXPECT_EQ(erro_do_proxy([] { pc::get_link("snes", "A.zip"); }), "HTTP 500");

    // The translation catalogue falls back without raising; the collection sizes are empty.
    EXPECT_NO_THROW(traducoes::catalogo(true));
    EXPECT_TRUE(coletaneas::tamanhos(true).empty());
}

}  // namespace
}  // namespace tavix
