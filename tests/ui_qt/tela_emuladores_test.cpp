// qpa: offscreen
#include "ui_qt/tela_emuladores.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/features_es.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;
using Linha = ui::TelaEmuladores::Linha;

namespace {

// snes: RetroArch with two cores and a standalone alternative without renderer choices.
// gb: RetroArch without a recommendation of the system's own. ps2: one standalone emulator
// with renderer choices that also keeps the user's controller setup. psp: one standalone
// emulator whose only choice is the controller. atari2600: one emulator, nothing to choose.
constexpr const char* SISTEMAS = R"(<?xml version="1.0"?>
<systemList>
  <system><name>snes</name><emulators>
    <emulator name="libretro"><cores><core>snes9x</core><core>bsnes</core></cores></emulator>
    <emulator name="snes9x" />
  </emulators></system>
  <system><name>gb</name><emulators>
    <emulator name="libretro"><cores><core>gambatte</core><core>sameboy</core></cores></emulator>
  </emulators></system>
  <system><name>ps2</name><emulators><emulator name="pcsx2" /></emulators></system>
  <system><name>psp</name><emulators><emulator name="ppsspp" /></emulators></system>
  <system><name>atari2600</name><emulators><emulator name="stella" /></emulators></system>
</systemList>
)";

// Fixture shared by the page tests. A test fills the database with instalar and, where needed, the
// ES settings, then builds the page and calls entrar. Rows take their values from what is stored
// when they are built, so stored state has to be in place before that entry.
class TelaEmuladoresTeste : public teste::InstalacaoTemporaria {
protected:
    // The base SetUp runs first because the paths used below belong to the temporary installation.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        teste::escrever_arquivo(es() / "es_systems.cfg", SISTEMAS);
        teste::escrever_arquivo(otimizador::emulador::arquivo_features(), teste::features_es({"stella"}));
        // These caches outlive a single test. They are dropped after the two files are written, so
        // the next lookup reads this test's data rather than the previous test's.
        otimizador::emulador::limpar_cache();
        emulator_prefs::limpar_cache();
        ui::detail::limpar_logos();
        // orcamento_ms is static and one test below sets it to 0, so each test starts again from
        // 8.
        ui::TelaEmuladores::orcamento_ms = 8;
        settings("");
    }
    // The rows come with the first entry, a few per turn of the event loop.
    static void entrar(ui::TelaEmuladores& t) {
        // ao_entrar may return with rows still to be made, so a test that looked at linhas right
        // after it could see an incomplete table.
        t.ao_entrar();
        esperar_linhas(t);
    }
    // Runs the event loop until the page has finished building or qWaitFor times out. A failed
    // ASSERT leaves just this helper: the test is marked as failed but goes on after the call.
    static void esperar_linhas(ui::TelaEmuladores& t) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !t.montando(); }));
    }
    static fs::path es() { return paths::EMULATIONSTATION_DIR / ".emulationstation"; }
    // Writes the settings document as a whole, so one call has to carry every entry a test needs.
    // linhas goes inside the config element and must be complete XML elements; an empty string
    // gives a config without entries.
    static void settings(const std::string& linhas) {
        teste::escrever_arquivo(emufix::arquivo_es_settings(),
                                "<?xml version=\"1.0\"?>\n<config>\n" + linhas + "</config>\n");
    }
    // Gives each system one game and marks it installed. The file name must be the same in both
    // database calls, and a test that uninstalls the game has to repeat it exactly, for example
    // "Jogo de gb.bin".
    static void instalar(const std::vector<std::string>& sistemas) {
        for (const auto& s : sistemas) {
            db::upsert_system(s, 1);
            db::replace_games(s, {db::EntradaJogo{"Jogo de " + s + ".bin", "Jogo", 10, false, std::nullopt}});
            db::set_game_installed(s, "Jogo de " + s + ".bin", true, 10, "/jogos/" + s + ".bin");
        }
    }
    // Finds a row by system id. ADD_FAILURE does not stop the test, so a caller that dereferences
    // the result relies on the row being there. The pointer belongs to the current set of rows and
    // must be fetched again after a rebuild.
    static Linha* linha(ui::TelaEmuladores& t, const std::string& sistema) {
        for (Linha* l : t.linhas)
            if (l->sistema == sistema) return l;
        ADD_FAILURE() << "sem a linha " << sistema;
        return nullptr;
    }
    // Selects by item data instead of by label, because labels may be translated while the data is
    // the value that gets stored. findData gives -1 for an unknown value, and the assertion stops
    // that from silently clearing the combo.
    static void escolher(QComboBox* cb, const QString& valor) {
        const int i = cb->findData(valor);
        ASSERT_GE(i, 0) << valor.toStdString();
        cb->setCurrentIndex(i);
    }
};

}  // namespace

// An accented letter decomposes into its base letter plus a combining mark, and dropping the marks
// leaves "Acao Ce Nu". The search form also lowers the case, so "PLAYSTÂTION Ö" becomes
// "playstation o".
TEST(TelaEmuladoresTexto, SemAcentosPorDecomposicao) {
    EXPECT_EQ(ui::detail::sem_acentos(QStringLiteral("Ação Çé Ñü")), QStringLiteral("Acao Ce Nu"));
    EXPECT_EQ(ui::detail::forma_de_busca(QStringLiteral("PLAYSTÂTION Ö")), QStringLiteral("playstation o"));
}

// The systems are installed in a different order from the expected one, so the page has to sort
// them itself. Six go in and four rows come out: atari2600 offers no choice, and naoexiste does
// not appear in SISTEMAS.
TEST_F(TelaEmuladoresTeste, SoConsolesInstaladosComEscolhaPeloNome) {
    instalar({"snes", "ps2", "psp", "gb", "atari2600", "naoexiste"});
    ui::TelaEmuladores t;
    entrar(t);
    std::vector<std::string> ordem;
    for (Linha* l : t.linhas) ordem.push_back(l->sistema);
    // Game Boy, PlayStation 2, PlayStation Portable, Super Nintendo; no row for atari2600.
    EXPECT_EQ(ordem, (std::vector<std::string>{"gb", "ps2", "psp", "snes"}));
    EXPECT_EQ(t.contagem->text(), QStringLiteral("4 consoles"));
    EXPECT_TRUE(t.vazio->isHidden());
    EXPECT_TRUE(t.aviso->isHidden());
    // Everything is at its default and equal to what is stored, so there is nothing to save and
    // nothing to restore.
    EXPECT_FALSE(t.btn_salvar->isEnabled());
    EXPECT_FALSE(t.btn_restaurar->isEnabled());

    Linha* gb = linha(t, "gb");
    // Item 0 of each combo is Automatic, and its tooltip tells the player what Automatic stands
    // for on that console.
    EXPECT_EQ(gb->cb_emu->itemText(0), QStringLiteral("Automático (recomendado)"));
    EXPECT_EQ(gb->cb_emu->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("Configuração do TAVIX: libretro"));
    // No core of the program's own for gb: Automatic is RetroArch's default.
    EXPECT_EQ(gb->cb_nucleo->itemData(0, Qt::ToolTipRole).toString(),
              QStringLiteral("Configuração do TAVIX: o padrão do RetroArch"));
    Linha* snes = linha(t, "snes");
    EXPECT_EQ(snes->cb_nucleo->itemData(0, Qt::ToolTipRole).toString(), QStringLiteral("Configuração do TAVIX: snes9x"));
    // Three items: Automatic plus the two cores listed for snes.
    EXPECT_EQ(snes->cb_nucleo->count(), 3);
    EXPECT_TRUE(snes->cb_nucleo->isEnabled());
    // ps2: renderer choice and controller; psp: only the controller.
    Linha* ps2 = linha(t, "ps2");
    EXPECT_FALSE(ps2->cb_video->isHidden());
    // Automatic plus two renderers, vulkan and opengl.
    EXPECT_EQ(ps2->cb_video->count(), 3);
    EXPECT_EQ(ps2->cb_video->itemData(0, Qt::ToolTipRole).toString(),
              QStringLiteral("A configuração de vídeo do TAVIX para este console."));
    EXPECT_FALSE(ps2->cb_ctrl->isHidden());
    Linha* psp = linha(t, "psp");
    // Without a renderer choice both the combo and its label are hidden, but the second line stays
    // because the controller combo still needs it.
    EXPECT_TRUE(psp->cb_video->isHidden());
    EXPECT_TRUE(psp->rotulo_video->isHidden());
    EXPECT_FALSE(psp->cb_ctrl->isHidden());
    EXPECT_FALSE(psp->segunda->isHidden());
    EXPECT_EQ(psp->cb_ctrl->itemData(1, Qt::ToolTipRole).toString(),
              QStringLiteral("Configure o controle uma vez dentro do emulador; o TAVIX não mexe mais."));
}

// The renderer hints come in the player's language; the renderers' names stay as they are.
TEST_F(TelaEmuladoresTeste, DicasDeVideoNaLinguaDoJogador) {
    // The language is global state. Restoring it in a destructor also covers an early return from
    // a failed ASSERT; otherwise later tests, which compare Portuguese texts, would fail as well.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    // Set before the page is built, so that the hints are created in English.
    i18n::set_language("en");
    instalar({"ps2"});
    ui::TelaEmuladores t;
    entrar(t);
    Linha* ps2 = linha(t, "ps2");
    ASSERT_NE(ps2, nullptr);
    // The renderers are looked up by value, so the test does not depend on their order in the
    // list.
    const int vulkan = ps2->cb_video->findData(QStringLiteral("vulkan"));
    const int opengl = ps2->cb_video->findData(QStringLiteral("opengl"));
    ASSERT_GE(vulkan, 0);
    ASSERT_GE(opengl, 0);
    EXPECT_EQ(ps2->cb_video->itemText(vulkan), QStringLiteral("Vulkan"));
    EXPECT_EQ(ps2->cb_video->itemData(vulkan, Qt::ToolTipRole).toString(),
              QStringLiteral("Usually the fastest on a dedicated graphics card."));
    EXPECT_EQ(ps2->cb_video->itemData(opengl, Qt::ToolTipRole).toString(),
              QStringLiteral("Try this one if the game closes on its own or opens to a black screen."));
}

// For snes the recommendation is libretro with the snes9x core. Choosing exactly these by hand
// reads back as an empty string, the same value as Automatic, so the row does not count as changed
// and no combo is marked as personalised.
TEST_F(TelaEmuladoresTeste, RecomendadoEscolhidoAMaoContaComoAutomatico) {
    instalar({"snes"});
    ui::TelaEmuladores t;
    entrar(t);
    Linha* snes = linha(t, "snes");
    escolher(snes->cb_emu, QStringLiteral("libretro"));
    EXPECT_EQ(snes->emulador(), "");
    escolher(snes->cb_nucleo, QStringLiteral("snes9x"));
    EXPECT_EQ(snes->nucleo(), "");
    EXPECT_FALSE(snes->alterada());
    EXPECT_FALSE(snes->cb_emu->property("personalizado").toBool());
    EXPECT_FALSE(snes->cb_nucleo->property("personalizado").toBool());
    EXPECT_TRUE(t.aviso->isHidden());
    EXPECT_FALSE(t.btn_salvar->isEnabled());

    // bsnes differs from the recommended core, so the change shows at every level: the row's
    // value, the mark on the combo, the page's notice and both buttons.
    escolher(snes->cb_nucleo, QStringLiteral("bsnes"));
    EXPECT_EQ(snes->nucleo(), "bsnes");
    EXPECT_TRUE(snes->alterada());
    EXPECT_TRUE(snes->cb_nucleo->property("personalizado").toBool());
    EXPECT_FALSE(t.aviso->isHidden());
    EXPECT_FALSE(t.aviso_simbolo->isHidden());
    EXPECT_TRUE(t.btn_salvar->isEnabled());
    EXPECT_TRUE(t.btn_restaurar->isEnabled());
}

// Core and renderer depend on the emulator, so changing the emulator has to discard both choices
// and not carry them over.
TEST_F(TelaEmuladoresTeste, StandaloneSemNucleoEVideoRefeitoEmAutomatico) {
    instalar({"snes"});
    ui::TelaEmuladores t;
    entrar(t);
    Linha* snes = linha(t, "snes");
    EXPECT_FALSE(snes->cb_video->isHidden());
    escolher(snes->cb_video, QStringLiteral("vulkan"));
    escolher(snes->cb_nucleo, QStringLiteral("bsnes"));
    EXPECT_EQ(snes->video(), "vulkan");

    // Here snes9x is the standalone emulator, not the RetroArch core of the same name. The core
    // combo is reduced to one disabled dash, and nucleo() must read as empty rather than return
    // that placeholder or the earlier bsnes.
    escolher(snes->cb_emu, QStringLiteral("snes9x"));
    EXPECT_FALSE(snes->cb_nucleo->isEnabled());
    ASSERT_EQ(snes->cb_nucleo->count(), 1);
    EXPECT_EQ(snes->cb_nucleo->itemText(0), QStringLiteral("—"));
    EXPECT_EQ(snes->cb_nucleo->toolTip(), QStringLiteral("Este emulador não usa núcleo."));
    EXPECT_EQ(snes->nucleo(), "");
    // snes9x has no renderer choice and no controller feature: the second line goes.
    EXPECT_TRUE(snes->cb_video->isHidden());
    // Hiding the combo is not enough. If it kept vulkan selected, video() would still report a
    // renderer for an emulator that offers none.
    EXPECT_EQ(snes->cb_video->currentIndex(), 0);
    EXPECT_EQ(snes->video(), "");
    EXPECT_TRUE(snes->segunda->isHidden());
    EXPECT_TRUE(snes->cb_emu->property("personalizado").toBool());
    EXPECT_FALSE(snes->cb_video->property("personalizado").toBool());

    // Back to RetroArch: core and video start again at Automatic.
    snes->cb_emu->setCurrentIndex(0);
    // The earlier bsnes and vulkan choices do not come back. With every combo at Automatic the row
    // equals the stored state again, hence alterada() is false.
    EXPECT_TRUE(snes->cb_nucleo->isEnabled());
    EXPECT_EQ(snes->cb_nucleo->currentIndex(), 0);
    EXPECT_FALSE(snes->cb_video->isHidden());
    EXPECT_EQ(snes->cb_video->currentIndex(), 0);
    EXPECT_FALSE(snes->alterada());
}

// The previous test shows the second line disappearing for standalone snes9x. With a manual
// controller setting stored, the combo stays visible there too, so the player can still see the
// setting and undo it.
TEST_F(TelaEmuladoresTeste, ControleGuardadoComoUmApareceParaQualquerEmulador) {
    instalar({"snes"});
    // Stored before the page is entered, because ctrl_salvo is read when the row is built.
    seeder_controles::set_controle_manual("snes", true);
    ui::TelaEmuladores t;
    entrar(t);
    Linha* snes = linha(t, "snes");
    EXPECT_EQ(snes->ctrl_salvo, "1");
    EXPECT_FALSE(snes->cb_ctrl->isHidden());
    EXPECT_EQ(snes->controle(), "1");
    escolher(snes->cb_emu, QStringLiteral("snes9x"));
    EXPECT_FALSE(snes->cb_ctrl->isHidden());
    EXPECT_FALSE(snes->segunda->isHidden());
    EXPECT_TRUE(t.btn_restaurar->isEnabled());
}

// Follows one page through restore, leaving, returning and saving. Comparing row pointers tells
// whether the page kept its rows or built new ones.
TEST_F(TelaEmuladoresTeste, RestaurarPadroesSairEVoltarSalvarNaOrdem) {
    instalar({"snes", "ps2", "psp"});
    settings("\t<string name=\"snes.emulator\" value=\"snes9x\" />\n");
    seeder_controles::set_controle_manual("psp", true);
    ui::Janela janela(QString{});
    auto* t = new ui::TelaEmuladores;
    janela.registrar(QStringLiteral("emuladores"), t);
    janela.registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
    janela.mostrar(QStringLiteral("emuladores"));
    esperar_linhas(*t);
    EXPECT_EQ(linha(*t, "snes")->emu_salvo, "snes9x");
    EXPECT_TRUE(linha(*t, "snes")->cb_nucleo->currentText() == QStringLiteral("—"));
    // Restore and save answer different questions. The stored values already differ from the
    // defaults, so restore is available, while nothing has been edited yet, so nothing is pending.
    EXPECT_TRUE(t->btn_restaurar->isEnabled());
    EXPECT_FALSE(t->pendente());

    // Restoring only moves the combos to Automatic. The page is pending afterwards because the
    // stored snes9x and the psp controller setting no longer match what it shows.
    t->btn_restaurar->click();
    const std::vector<Linha*> antes = t->linhas;
    for (Linha* l : t->linhas) {
        EXPECT_EQ(l->cb_emu->currentIndex(), 0) << l->sistema;
        EXPECT_EQ(l->cb_ctrl->currentIndex(), 0) << l->sistema;
    }
    EXPECT_TRUE(t->pendente());
    EXPECT_FALSE(t->btn_restaurar->isEnabled());
    EXPECT_EQ(emufix::es_get("snes.emulator"), "snes9x");  // nothing stored yet

    // Leaving and coming back with pending changes must keep the same rows, since a rebuild from
    // storage would lose the unsaved edits.
    janela.mostrar(QStringLiteral("inicio"));
    janela.mostrar(QStringLiteral("emuladores"));
    esperar_linhas(*t);
    EXPECT_EQ(t->linhas, antes);
    EXPECT_EQ(linha(*t, "snes")->cb_emu->currentIndex(), 0);
    EXPECT_TRUE(t->pendente());
    EXPECT_FALSE(t->aviso->isHidden());

    // One more change on ps2 so two rows write a renderer: the log shows the table order.
    escolher(linha(*t, "ps2")->cb_video, QStringLiteral("opengl"));
    escolher(linha(*t, "snes")->cb_video, QStringLiteral("gl"));
    t->btn_salvar->click();
    EXPECT_FALSE(t->pendente());
    EXPECT_TRUE(t->aviso->isHidden());
    EXPECT_FALSE(t->btn_salvar->isEnabled());
    // Saving Automatic over a stored choice writes the recommended values themselves:
    // snes.emulator goes from snes9x to libretro, and snes.core becomes snes9x.
    EXPECT_EQ(emufix::es_get("snes.emulator"), "libretro");
    EXPECT_EQ(emufix::es_get("snes.core"), "snes9x");
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "opengl");
    EXPECT_EQ(emufix::es_get("snes.video_driver"), "gl");
    EXPECT_FALSE(seeder_controles::controle_manual("psp"));
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    const auto p_ps2 = log.find("ps2.gfxbackend → opengl");
    const auto p_snes = log.find("snes.video_driver → gl");
    // Both positions are checked before they are compared. npos is the largest possible value, so
    // a missing snes entry would otherwise satisfy the comparison below.
    ASSERT_NE(p_ps2, std::string::npos);
    ASSERT_NE(p_snes, std::string::npos);
    EXPECT_LT(p_ps2, p_snes);

    // Nothing pending: entering rebuilds the rows from what is stored.
    janela.mostrar(QStringLiteral("emuladores"));
    esperar_linhas(*t);
    EXPECT_NE(t->linhas, antes);
    // After the rebuild the saved value is also the row's baseline, which is why the page shows
    // opengl and still has nothing pending.
    EXPECT_EQ(linha(*t, "ps2")->video_salvo, "opengl");
    EXPECT_EQ(linha(*t, "ps2")->cb_video->currentData().toString(), QStringLiteral("opengl"));
    EXPECT_FALSE(t->pendente());
}

// Covers the two texts of the empty label, one for no console to show and one for a search without
// a match, and both forms of the counter.
TEST_F(TelaEmuladoresTeste, BuscaEContagem) {
    {
        ui::TelaEmuladores vazia;
        entrar(vazia);
        EXPECT_FALSE(vazia.vazio->isHidden());
        EXPECT_EQ(vazia.vazio->text(), QStringLiteral("Nenhum console instalado tem opções de emulador para escolher."));
        EXPECT_EQ(vazia.contagem->text(), QStringLiteral("0 consoles"));
    }
    instalar({"snes"});
    ui::TelaEmuladores t;
    entrar(t);
    EXPECT_EQ(t.contagem->text(), QStringLiteral("1 console"));
    // The surrounding spaces are trimmed both for the search and in the message, which quotes just
    // xyz.
    t.busca->setText(QStringLiteral("  xyz "));
    EXPECT_EQ(t.vazio->text(), QStringLiteral("Nenhum console encontrado para “xyz”."));
    EXPECT_FALSE(t.vazio->isHidden());
    // While a search is active the counter reads "shown de total", and the noun follows the total:
    // "0 de 1 console" here, but "2 de 4 consoles" with four rows.
    EXPECT_EQ(t.contagem->text(), QStringLiteral("0 de 1 console"));
    EXPECT_TRUE(t.linhas.front()->isHidden());
    // Three ways to reach the same row: an accented upper-case word that normalises to "super", a
    // later part of the display name, and the system id, which is not part of that name.
    for (const char* termo : {"SÚPER", "nintendo", "snes"}) {
        t.busca->setText(QString::fromUtf8(termo));
        EXPECT_TRUE(t.vazio->isHidden()) << termo;
        EXPECT_FALSE(t.linhas.front()->isHidden()) << termo;
        EXPECT_EQ(t.contagem->text(), QStringLiteral("1 de 1 console")) << termo;
    }
    t.busca->clear();
    EXPECT_EQ(t.contagem->text(), QStringLiteral("1 console"));
}

namespace {

// A solid rectangle four times as wide as it is high, so fitting it into the logo area leaves
// empty bands above and below.
QByteArray svg_de(const char* cor) {
    return QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"50\">"
                      "<rect width=\"200\" height=\"50\" fill=\"") +
           cor + "\"/></svg>";
}

// Creates the folders as needed and writes a single-colour picture. The colour later tells which
// of several candidate files was chosen.
void png_de(const fs::path& arquivo, const QColor& cor, QSize tam = {40, 40}) {
    fs::create_directories(arquivo.parent_path());
    QImage img(tam, QImage::Format_ARGB32);
    img.fill(cor);
    ASSERT_TRUE(img.save(QString::fromStdString(arquivo.string()), "PNG"));
}

// Coordinates are real pixels of the pixmap, not logical ones: a 128 x 60 logo with a pixel ratio
// of 2 covers 64 x 30 logical units.
QColor cor_em(const QPixmap& pm, int x, int y) { return pm.toImage().pixelColor(x, y); }

}  // namespace

// Each console sets up a different case of the logo lookup across two theme folders. Red stands
// for the SVG, green for a PNG in logosClassic and blue for a PNG in logos, so one pixel is enough
// to identify the source.
TEST_F(TelaEmuladoresTeste, LogosDoTemaNaOrdemComCache) {
    instalar({"snes", "gb", "ps2", "psp"});
    // The theme name stored here selects the folder that is searched under both theme locations.
    settings("\t<string name=\"ThemeSet\" value=\"meu-tema\" />\n");
    const fs::path inc1 = es() / "themes" / "meu-tema" / "_inc";
    const fs::path inc2 = paths::EMULATIONSTATION_DIR / "themes" / "meu-tema" / "_inc";
    // snes: the SVG beats the PNG of the same folder.
    teste::escrever_arquivo(inc1 / "logosClassic" / "snes.svg", svg_de("#ff0000").toStdString());
    png_de(inc1 / "logosClassic" / "snes.png", Qt::green);
    // gb: a broken SVG falls through to the PNG beside it, which beats logos/.
    teste::escrever_arquivo(inc1 / "logosClassic" / "gb.svg", "<svg><rect");
    png_de(inc1 / "logosClassic" / "gb.png", Qt::green);
    png_de(inc1 / "logos" / "gb.png", Qt::blue);
    // ps2: only logos/ of the second theme folder; a tall picture.
    png_de(inc2 / "logos" / "ps2.png", Qt::blue, {30, 90});
    // psp: only a broken file: the generic icon.
    teste::escrever_arquivo(inc1 / "logosClassic" / "psp.svg", "não é svg");

    ui::TelaEmuladores t;
    entrar(t);
    const auto snes = ui::detail::logo_console("snes");
    ASSERT_TRUE(snes);
    EXPECT_EQ(snes->arquivo.filename(), "snes.svg");
    EXPECT_EQ(snes->imagem.size(), QSize(128, 60));
    EXPECT_EQ(snes->imagem.devicePixelRatio(), 2.0);
    // 200 x 50 fitted into 128 x 60: 128 x 32, centred vertically, at the left edge.
    EXPECT_EQ(cor_em(snes->imagem, 2, 30), QColor(Qt::red));
    // The fitted picture is 32 pixels high, which leaves (60 - 32) / 2 = 14 empty rows on top. Row
    // 5 is therefore transparent, while row 30 above lies inside the red area.
    EXPECT_EQ(cor_em(snes->imagem, 2, 5).alpha(), 0);
    const auto gb = ui::detail::logo_console("gb");
    ASSERT_TRUE(gb);
    EXPECT_EQ(gb->arquivo, inc1 / "logosClassic" / "gb.png");
    EXPECT_EQ(cor_em(gb->imagem, 10, 30), QColor(Qt::green));
    const auto ps2 = ui::detail::logo_console("ps2");
    ASSERT_TRUE(ps2);
    EXPECT_EQ(ps2->arquivo, inc2 / "logos" / "ps2.png");
    // A 30 x 90 picture fitted to a height of 60 becomes 20 x 60, so column 5 is inside it and
    // column 40 is not.
    EXPECT_EQ(cor_em(ps2->imagem, 5, 30), QColor(Qt::blue));
    EXPECT_EQ(cor_em(ps2->imagem, 40, 30).alpha(), 0);  // 20 px wide at the left
    EXPECT_FALSE(ui::detail::logo_console("psp"));
    // The generic icon is 22 logical pixels wide, so its real width depends on the pixel ratio. It
    // is centred in the label, while theme logos are drawn at the left edge of their image.
    EXPECT_EQ(linha(t, "psp")->logo->pixmap().width(), 22 * linha(t, "psp")->logo->pixmap().devicePixelRatio());
    EXPECT_EQ(linha(t, "psp")->logo->alignment(), Qt::AlignCenter);

    // Cached for the run: a rebuild looks nothing up, even after the files are gone.
    const int procurados = ui::detail::logos_procurados();
    // With the files gone, a new lookup would lose the snes logo as well as raise the counter. The
    // rebuild includes psp, so the counter staying equal shows that a failed lookup is remembered
    // too.
    fs::remove_all(inc1);
    t.montar();
    esperar_linhas(t);
    EXPECT_EQ(ui::detail::logos_procurados(), procurados);
    EXPECT_TRUE(ui::detail::logo_console("snes"));
}

TEST_F(TelaEmuladoresTeste, CapturaComAlteracoesPendentes) {
    instalar({"snes", "gb", "ps2", "psp"});
    const fs::path inc = es() / "themes" / "es-theme-tavix" / "_inc";
    teste::escrever_arquivo(inc / "logosClassic" / "snes.svg",
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"40\">"
                            "<rect x=\"0\" y=\"0\" width=\"120\" height=\"40\" rx=\"8\" fill=\"#7c3aed\"/>"
                            "<text x=\"12\" y=\"28\" font-size=\"22\" fill=\"white\">SNES</text></svg>");
    ui::Janela janela(QStringLiteral("v1.0"));
    auto* t = new ui::TelaEmuladores;
    janela.registrar(QStringLiteral("emuladores"), t);
    janela.mostrar(QStringLiteral("emuladores"));
    janela.show();
    esperar_linhas(*t);
    // Moving to standalone snes9x hides the second line of this row, while ps2 keeps its own. That
    // gives the two heights compared below.
    escolher(linha(*t, "snes")->cb_emu, QStringLiteral("snes9x"));
    escolher(linha(*t, "ps2")->cb_video, QStringLiteral("vulkan"));
    // Lets the event loop apply the pending layout changes before heights are measured and the
    // picture is taken.
    QTest::qWait(50);
    EXPECT_FALSE(t->aviso->isHidden());
    // The row that lost its second line is as tall as its first line only.
    Linha* snes = linha(*t, "snes");
    EXPECT_EQ(snes->height(), snes->sizeHint().height());
    EXPECT_LT(snes->height(), linha(*t, "ps2")->height());
    const QString arquivo = teste::salvar_captura(&janela, QStringLiteral("tela_emuladores_pendente"));
    EXPECT_TRUE(QFile::exists(arquivo));
}

// Building the rows makes no combo's popup list (the page's main cost with many consoles);
// the first opening makes it with the combo's font and items, and the rows of a rebuild
// leave a few per turn of the event loop.
TEST_F(TelaEmuladoresTeste, ListasDosCombosFeitasNaPrimeiraAbertura) {
    instalar({"snes", "gb", "ps2", "psp"});
    ui::Janela janela(QString{});
    auto* t = new ui::TelaEmuladores;
    janela.registrar(QStringLiteral("emuladores"), t);
    janela.mostrar(QStringLiteral("emuladores"));
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    esperar_linhas(*t);
    // Looks for the popup container, a QFrame that is a direct child of the combo. Asking through
    // view() would not work here, because QComboBox creates the container on that call and the
    // check would cause what it tests for.
    auto popup = [](QComboBox* cb) { return cb->findChild<QFrame*>(QString(), Qt::FindDirectChildrenOnly); };
    for (Linha* l : t->linhas)
        for (QComboBox* cb : {l->cb_emu, l->cb_nucleo, l->cb_video, l->cb_ctrl})
            EXPECT_EQ(popup(cb), nullptr) << l->sistema;

    QComboBox* cb = linha(*t, "snes")->cb_nucleo;
    // The font is enlarged before the first opening. A popup that took a default font instead of
    // the combo's current one would then have a different point size.
    QFont grande = cb->font();
    grande.setPointSize(grande.pointSize() + 7);
    cb->setFont(grande);
    cb->showPopup();
    ASSERT_NE(popup(cb), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cb->view()->isVisible(); }));
    EXPECT_EQ(cb->view()->model()->rowCount(), 3);
    EXPECT_EQ(popup(cb)->font().pointSize(), grande.pointSize());
    // Row 2 is bsnes, after Automatic and snes9x. Pressing Return in the list commits it as a
    // player would, which also shows that a list made late is properly connected to its combo.
    cb->view()->setCurrentIndex(cb->model()->index(2, 0));
    QTest::keyClick(cb->view(), Qt::Key_Return);
    EXPECT_EQ(cb->currentData().toString(), QStringLiteral("bsnes"));
    EXPECT_TRUE(t->pendente());

    // Restore and enter again: the old rows go, all of them, over the next turns.
    t->restaurar_padroes();
    // A precondition for the next step: an entry with pending changes would keep the old rows.
    ASSERT_FALSE(t->pendente());
    // QPointer becomes null when its object is destroyed, so the old rows can be watched without
    // touching freed memory.
    std::vector<QPointer<Linha>> antigas(t->linhas.begin(), t->linhas.end());
    janela.mostrar(QStringLiteral("emuladores"));
    esperar_linhas(*t);
    EXPECT_EQ(t->linhas.size(), 4u);
    // Deletion is spread over several turns, so the old rows may outlive the finished rebuild and
    // have to be waited for separately.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(antigas.begin(), antigas.end(), [](const QPointer<Linha>& l) { return l.isNull(); });
    }));
}

// Made with the window, the page holds no row: the first entry (or show) makes them one
// turn of the event loop at a time when the turn's time is up, with the count, the search and
// the empty text right all along; a later entry keeps them until what they show changes.
TEST_F(TelaEmuladoresTeste, LinhasAosPoucosNaPrimeiraEntradaEMantidasSeNadaMudou) {
    instalar({"snes", "ps2", "psp", "gb"});
    ui::TelaEmuladores t;
    // No rows exist yet, but the empty text stays hidden: before the first entry the page cannot
    // say that there are no consoles.
    EXPECT_TRUE(t.linhas.empty());
    EXPECT_FALSE(t.montando());
    EXPECT_TRUE(t.vazio->isHidden());

    // With no time budget each turn of the event loop makes one row, which makes the states in
    // between observable.
    ui::TelaEmuladores::orcamento_ms = 0;
    // The search is typed before any row exists, so every row has to be filtered as it is made.
    t.busca->setText(QStringLiteral("play"));
    t.ao_entrar();
    EXPECT_TRUE(t.linhas.empty());
    EXPECT_TRUE(t.montando());
    // The total of 4 is known before the first row is made, so the counter does not climb while
    // the page fills.
    EXPECT_EQ(t.contagem->text(), QStringLiteral("0 de 4 consoles"));
    EXPECT_TRUE(t.vazio->isHidden()) << "no \"not found\" before every row is made";
    QApplication::processEvents();
    EXPECT_EQ(t.linhas.size(), 1u);
    EXPECT_TRUE(t.vazio->isHidden());
    esperar_linhas(t);
    std::vector<std::string> ordem;
    for (Linha* l : t.linhas) ordem.push_back(l->sistema);
    EXPECT_EQ(ordem, (std::vector<std::string>{"gb", "ps2", "psp", "snes"}));
    // "play" matches PlayStation 2 and PlayStation Portable but not Game Boy, which gives 2 of 4.
    EXPECT_TRUE(t.linhas[0]->isHidden());
    EXPECT_FALSE(t.linhas[1]->isHidden());
    EXPECT_EQ(t.contagem->text(), QStringLiteral("2 de 4 consoles"));
    // With all rows made, a search without a match may now show the empty text that was held back
    // during the build.
    t.busca->setText(QStringLiteral("xyz"));
    EXPECT_FALSE(t.vazio->isHidden());
    t.busca->clear();

    // Nothing changed: the same rows.
    const std::vector<Linha*> antes = t.linhas;
    t.ao_entrar();
    EXPECT_FALSE(t.montando());
    EXPECT_EQ(t.linhas, antes);
    // A choice stored elsewhere: the rows are made again and show it.
    emulator_prefs::set_emulador("snes", "snes9x");
    // The choice was stored without going through the page, so this entry has to notice that the
    // stored value no longer matches its rows.
    t.ao_entrar();
    esperar_linhas(t);
    EXPECT_NE(t.linhas, antes);
    EXPECT_EQ(linha(t, "snes")->cb_emu->currentData().toString(), QStringLiteral("snes9x"));
    // A console whose game was removed meanwhile loses its row.
    const std::vector<Linha*> depois = t.linhas;
    // Entering once more without a change shows that the rows are stable, so the rebuild further
    // down can be put down to the removed game.
    t.ao_entrar();
    EXPECT_EQ(t.linhas, depois);
    // This was the only game of gb, so the whole console drops out and the count goes from 4 to 3.
    db::set_game_installed("gb", "Jogo de gb.bin", false, 10, "");
    t.ao_entrar();
    esperar_linhas(t);
    EXPECT_EQ(t.linhas.size(), 3u);
    EXPECT_EQ(t.contagem->text(), QStringLiteral("3 consoles"));

    // A page shown before any entry makes its rows too.
    ui::TelaEmuladores vista;
    // ao_entrar is not called here; showing the widget starts the build. The budget is static and
    // still 0, so this page also makes its rows one turn at a time.
    vista.show();
    esperar_linhas(vista);
    EXPECT_EQ(vista.linhas.size(), 3u);
    EXPECT_EQ(vista.contagem->text(), QStringLiteral("3 consoles"));
}
