// qpa: offscreen
// The home page: its shared helpers (local art, size and count texts, the greeting) and the
// page itself on a temporary install with a real store.
#include "ui_qt/tela_inicio.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;

namespace {

using teste::escrever_arquivo;

class Inicio : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
    }
    void TearDown() override { ui::detail::definir_relogio_inicio({}); }
};

TEST(InicioTextos, TamanhoContagemSaudacaoENome) {
    EXPECT_EQ(ui::_gb(1610612736), "1,5 GB");
    EXPECT_EQ(ui::_gb(std::nullopt), "0,0 GB");
    EXPECT_EQ(ui::_gb(0), "0,0 GB");
    EXPECT_EQ(ui::_gb(1073741824LL * 12), "12,0 GB");
    EXPECT_EQ(ui::_milhar(0), "0");
    EXPECT_EQ(ui::_milhar(999), "999");
    EXPECT_EQ(ui::_milhar(1234), "1.234");
    EXPECT_EQ(ui::_milhar(1234567), "1.234.567");

    const std::pair<QTime, const char*> horas[] = {
        {QTime(0, 0), "Bom dia"},     {QTime(11, 59), "Bom dia"},   {QTime(12, 0), "Boa tarde"},
        {QTime(17, 59), "Boa tarde"}, {QTime(18, 0), "Boa noite"}, {QTime(23, 59), "Boa noite"}};
    for (const auto& [h, esperado] : horas) {
        EXPECT_EQ(ui::_saudacao(h), QString::fromUtf8(esperado)) << h.toString().toStdString();
        ui::detail::definir_relogio_inicio([h = h] { return h; });
        EXPECT_EQ(ui::_saudacao(), QString::fromUtf8(esperado));
    }
    ui::detail::definir_relogio_inicio({});

    const std::pair<std::optional<std::string>, const char*> emails[] = {
        {"joao.silva@x.com", "Joao"}, {"MARIA_clara@x.com", "Maria"}, {"ana@x.com", "Ana"},
        {"", "jogador"},              {"@x.com", "jogador"},          {std::nullopt, "jogador"},
        {"._@x", "jogador"},          {"élio.x@y", "Élio"},           {"semarroba", "Semarroba"}};
    for (const auto& [email, esperado] : emails)
        EXPECT_EQ(ui::_primeiro_nome(email), QString::fromUtf8(esperado)) << email.value_or("(none)");
}

TEST_F(Inicio, ArteDoJogoPorPrefixoNaOrdemDaPastaEPulandoPastasQueFaltam) {
    const fs::path snes = paths::system_dir("snes");
    // "images" does not exist; "media/images" holds the pictures.
    const fs::path pasta = snes / "media" / "images";
    fs::create_directories(pasta);
    escrever_arquivo(pasta / "Sonic 2-image.png", "x");
    escrever_arquivo(pasta / "sonic-image.png", "x");
    escrever_arquivo(pasta / "Mario.txt", "x");
    escrever_arquivo(pasta / "mario-thumb.JPEG", "x");

    // The directory's own order decides between a sequel and the game itself.
    std::vector<std::string> ordem;
    for (const auto& e : fs::directory_iterator(pasta)) ordem.push_back(e.path().filename().string());
    std::string primeira_sonic;
    for (const auto& n : ordem)
        if (n.rfind("Sonic 2", 0) == 0 || n.rfind("sonic-", 0) == 0) {
            primeira_sonic = n;
            break;
        }
    const auto sonic = ui::arte_do_jogo("snes", "Sonic.sfc");
    ASSERT_TRUE(sonic);
    EXPECT_EQ(sonic->filename().string(), primeira_sonic);
    EXPECT_EQ(*ui::arte_do_jogo("snes", "MARIO.zip"), pasta / "mario-thumb.JPEG");
    EXPECT_FALSE(ui::arte_do_jogo("snes", "Zelda.sfc"));
    EXPECT_FALSE(ui::arte_do_jogo("nes", "Sonic.nes"));  // no art folders at all

    // An earlier folder wins; the stem is cut to 24 characters before the prefix test.
    escrever_arquivo(snes / "images" / "sonic.jpg", "x");
    EXPECT_EQ(*ui::arte_do_jogo("snes", "Sonic.sfc"), snes / "images" / "sonic.jpg");
    escrever_arquivo(snes / "marquees" / "abcdefghijklmnopqrstuvwx-outro.png", "x");
    EXPECT_EQ(*ui::arte_do_jogo("snes", "abcdefghijklmnopqrstuvwxyz (Europe).sfc"),
              snes / "marquees" / "abcdefghijklmnopqrstuvwx-outro.png");

    // Repeated calls reuse the listing; a change of the folder is seen.
    const int antes = ui::detail::listagens_de_arte();
    for (int i = 0; i < 50; ++i) ui::arte_do_jogo("snes", "Sonic.sfc");
    EXPECT_EQ(ui::detail::listagens_de_arte(), antes);
    fs::remove(snes / "images" / "sonic.jpg");
    EXPECT_EQ(ui::arte_do_jogo("snes", "Sonic.sfc")->parent_path(), pasta);
}

}  // namespace
