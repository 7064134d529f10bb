// The server's gamelist is read whole after it is fetched: one larger than any real
// gamelist is cut off while it downloads and leaves nothing behind.
#include <gtest/gtest.h>

#include "tavix_core/paths.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

class SyncGamelistGrande : public teste::InstalacaoTemporaria {};

TEST_F(SyncGamelistGrande, GamelistAlemDoLimiteNaoVem) {
    teste::CatalogoFalso cat;
    const std::string enorme = "<?xml version=\"1.0\"?>\n<gameList>\n" + std::string((64 << 20) + 100, ' ');
    cat.console("snes", nlohmann::json::array({teste::jogo("A.zip"), teste::jogo("gamelist.xml", "", 1, "g1")}));
    cat.arquivo("snes", "gamelist.xml", enorme);
    const auto entradas = sync::entradas_de(
        nlohmann::json::array({teste::jogo("A.zip"), teste::jogo("gamelist.xml", "", 1, "g1")}));
    const auto [arquivo, stamp] = sync::detail::download_storage_gamelist("snes", entradas);
    EXPECT_FALSE(arquivo.has_value());
    EXPECT_TRUE(stamp.empty());
    const fs::path temp = paths::temp_dir("snes");
    EXPECT_TRUE(!fs::exists(temp) || fs::is_empty(temp));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("gamelist do servidor maior que o limite de 67108864 bytes"),
              std::string::npos);

    // One of a real size still comes.
    cat.arquivo("snes", "gamelist.xml", "<?xml version=\"1.0\"?>\n<gameList/>\n");
    const auto [normal, stamp2] = sync::detail::download_storage_gamelist("snes", entradas);
    ASSERT_TRUE(normal.has_value());
    EXPECT_EQ(teste::ler_arquivo(*normal), "<?xml version=\"1.0\"?>\n<gameList/>\n");
    EXPECT_FALSE(stamp2.empty());
}

}  // namespace
