// qpa: offscreen
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/theme/fontes.hpp"

namespace {

namespace fontes = tavix::ui::fontes;

TEST(Fontes, ComOsArquivosDoPrograma) {
    // The second call checks that registration happens once per process: the counter stays at 1
    // however often registrar() is called.
    fontes::registrar();
    fontes::registrar();
    EXPECT_EQ(fontes::detail::registros(), 1);
    EXPECT_EQ(fontes::familia_display(), QStringLiteral("Schibsted Grotesk"));

    // QFontInfo reports the font Qt actually matched, while QFont only repeats the request, so
    // these checks fail if the font files did not load.
    const QFont jogo = fontes::fonte("jogo");
    const QFontInfo info(jogo);
    EXPECT_EQ(info.family(), QStringLiteral("Inter"));
    EXPECT_EQ(info.weight(), 800);
    EXPECT_EQ(info.pixelSize(), 14);

    const QFontInfo corpo(fontes::fonte("corpo"));
    EXPECT_EQ(corpo.family(), QStringLiteral("Space Grotesk"));
    EXPECT_EQ(QFontInfo(fontes::fonte("pagina")).family(), QStringLiteral("Schibsted Grotesk"));
}

TEST(Fontes, SemPastaDeFontes) {
    tavix::teste::PastaTemporaria vazia("tavix-sem-fontes");
    // Must be set before the first fontes call, because registration is not repeated. Id 0 below
    // has no families only if no application font was added earlier in this process.
    tavix::paths::ASSETS_DIR = vazia.caminho();
    EXPECT_EQ(fontes::familia_display(), QStringLiteral("Space Grotesk"));
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(0).isEmpty());

    const QFont p = fontes::fonte("pagina");
    EXPECT_EQ(p.family(), QStringLiteral("Space Grotesk"));
    EXPECT_EQ(p.pixelSize(), 28);
    EXPECT_EQ(p.weight(), QFont::Bold);
    EXPECT_EQ(p.letterSpacingType(), QFont::AbsoluteSpacing);
    // -0.4 is -25.6 steps of 1/64, so the stored value may differ from it by less than one step.
    EXPECT_NEAR(p.letterSpacing(), -0.4, 1.0 / 64);  // Qt keeps 1/64 px steps
    EXPECT_EQ(p.hintingPreference(), QFont::PreferNoHinting);

    fontes::OpcoesFonte o;
    o.peso = 600;
    o.tamanho = 15;
    const QFont c = fontes::fonte("corpo", o);
    EXPECT_EQ(c.pixelSize(), 15);
    EXPECT_EQ(c.weight(), QFont::DemiBold);
    EXPECT_EQ(c.letterSpacing(), 0.0);
    // A weight with no match of its own falls back to Normal; 550 is not rounded up to the
    // DemiBold that 600 gives.
    o.peso = 550;
    EXPECT_EQ(fontes::fonte("corpo", o).weight(), QFont::Normal);
    fontes::OpcoesFonte inter;
    inter.familia = QStringLiteral("Inter");
    EXPECT_EQ(fontes::fonte("meta", inter).family(), QStringLiteral("Inter"));
    EXPECT_THROW(fontes::fonte("inexistente"), std::out_of_range);
}

}  // namespace
