// qpa: offscreen
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <filesystem>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/icones.hpp"

namespace {

namespace fs = std::filesystem;
namespace icones = tavix::ui::icones;
using tavix::teste::PastaTemporaria;

// Counts only nearly opaque, strongly red pixels. Antialiased edges, such as red at half alpha
// (about 128), fall below the limit, so a count above zero means solid strokes were drawn in red.
int pixels_vermelhos(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = tavix::teste::pixel(img, x, y);
            if (c.alpha() > 200 && c.red() > 200 && c.green() < 60 && c.blue() < 60) ++n;
        }
    return n;
}

// An image with no pixels also returns true, so a caller that cares about the size has to check it
// separately.
bool transparente(const QImage& img) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0) return false;
    return true;
}

TEST(Icones, TodosOsApelidosExistem) {
    // The count is fixed on purpose in this check: adding or removing an alias means changing this
    // number too.
    EXPECT_EQ(icones::APELIDOS.size(), 50u);
    for (const auto& [apelido, arquivo] : icones::APELIDOS)
        EXPECT_TRUE(fs::is_regular_file(tavix::paths::ASSETS_DIR / "icones" /
                                        (arquivo.toStdString() + ".svg")))
            << apelido.toStdString();
}

TEST(Icones, CorNoTextoSvg) {
    // The alpha of an rgba() colour has to leave the colour and become an attribute of its own:
    // 255,255,255 turns into #FFFFFF and 0.10 into stroke-opacity.
    const QByteArray translucido = icones::svg(QStringLiteral("busca"), QStringLiteral("rgba(255,255,255,0.10)"));
    EXPECT_TRUE(translucido.contains("stroke=\"#FFFFFF\" stroke-opacity=\"0.10\""));
    EXPECT_FALSE(translucido.contains("stroke=\"currentColor\""));

    const QByteArray cinza = icones::svg(QStringLiteral("busca"), QStringLiteral("#A1A1AA"));
    EXPECT_FALSE(cinza.contains("currentColor"));
    EXPECT_TRUE(cinza.contains("stroke=\"#A1A1AA\""));

    // Not an alias: the Lucide file of that name.
    const QByteArray escudo = icones::svg(QStringLiteral("shield"), QStringLiteral("#A1A1AA"));
    EXPECT_TRUE(escudo.contains("lucide-shield"));
    // An unknown name yields empty bytes, not an exception, and pixmap() further down turns the
    // same case into a transparent image.
    EXPECT_TRUE(icones::svg(QStringLiteral("nao-existe"), QStringLiteral("#FFFFFF")).isEmpty());
}

TEST(Icones, PixmapTamanhoCacheECor) {
    // QPixmap::width() counts device pixels, so the 16 expected below holds only at ratio 1.0.
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
    const QPixmap a = icones::pixmap(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), 16);
    EXPECT_EQ(a.width(), 16);
    // Both counters are read after the first call, so the checks below measure only what the later
    // calls add.
    const int feitas = icones::detail::renderizacoes();
    const int lidas = icones::detail::leituras();
    const QPixmap b = icones::pixmap(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), 16);
    EXPECT_EQ(icones::detail::renderizacoes(), feitas);
    // Equal cache keys mean both pixmaps share the same data; a second drawing that merely looked
    // identical would have another key.
    EXPECT_EQ(a.cacheKey(), b.cacheKey());
    // A new colour needs a new drawing but not a new read, since the file's text is kept per name
    // and not per colour.
    icones::pixmap(QStringLiteral("busca"), QStringLiteral("#FFFFFF"), 16);
    EXPECT_EQ(icones::detail::leituras(), lidas) << "the file is read once per name";

    // Size 0 is raised to 1 x 1, so the caller still gets a pixmap that is not null.
    const QPixmap zero = icones::pixmap(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), 0);
    EXPECT_EQ(zero.size(), QSize(1, 1));

    const QImage vermelho = icones::pixmap(QStringLiteral("check"), QStringLiteral("#FF0000"), 32).toImage();
    EXPECT_GT(pixels_vermelhos(vermelho), 10);

    // A missing icon keeps the requested 24 x 24 size and is fully transparent. The size is
    // checked first because transparente() would also accept an empty image.
    const QImage falta = icones::pixmap(QStringLiteral("nao-existe"), QStringLiteral("#FF0000"), 24).toImage();
    EXPECT_EQ(falta.size(), QSize(24, 24));
    EXPECT_TRUE(transparente(falta));
}

TEST(Icones, IconeComEstadosEFolga) {
    icones::OpcoesIcone o;
    o.tam = 16;
    // The gap widens the pixmap only: 16 + 6 = 22 wide, still 16 high.
    o.folga = 6;
    o.cor_ativa = QStringLiteral("#FF0000");
    // Green for normal and red for active let the red pixel count tell which colour a state was
    // drawn in.
    const QIcon ic = icones::icone(QStringLiteral("check"), QStringLiteral("#00FF00"), o);
    const QPixmap normal = ic.pixmap(QSize(22, 16), QIcon::Normal, QIcon::Off);
    EXPECT_EQ(normal.width(), 22) << "6 px of transparency on the right";
    EXPECT_EQ(pixels_vermelhos(normal.toImage()), 0);
    // Either condition alone is enough for the active colour: On with Normal mode here, Active
    // mode with Off on the next line.
    EXPECT_GT(pixels_vermelhos(ic.pixmap(QSize(22, 16), QIcon::Normal, QIcon::On).toImage()), 0);
    EXPECT_GT(pixels_vermelhos(ic.pixmap(QSize(22, 16), QIcon::Active, QIcon::Off).toImage()), 0);
    // The gap stays empty.
    const QImage img = normal.toImage();
    // Columns 16 to 21 are the six of the gap, so the icon itself must sit at the left edge.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 16; x < img.width(); ++x) ASSERT_EQ(qAlpha(img.pixel(x, y)), 0);
    // Disabled: the disabled grey (#52525B), never the normal green.
    const QImage off = ic.pixmap(QSize(22, 16), QIcon::Disabled, QIcon::Off).toImage();
    // Without this flag, an image with no opaque pixel would skip every comparison in the loop and
    // pass.
    bool cinza = false;
    for (int y = 0; y < off.height(); ++y)
        for (int x = 0; x < off.width(); ++x) {
            const QColor c = QColor::fromRgba(off.pixel(x, y));
            // Only fully opaque pixels are compared, because premultiplied storage can round the
            // channels of partly transparent edges away from the exact grey.
            if (c.alpha() == 255) {
                EXPECT_EQ(c.rgb(), QColor(0x52, 0x52, 0x5B).rgb());
                cinza = true;
            }
        }
    EXPECT_TRUE(cinza);
}

TEST(Icones, IconeAusenteEmPastaVazia) {
    PastaTemporaria vazia("tavix-sem-icones");
    tavix::paths::ASSETS_DIR = vazia.caminho();
    EXPECT_TRUE(icones::svg(QStringLiteral("busca")).isEmpty());
    EXPECT_TRUE(transparente(icones::pixmap(QStringLiteral("busca"), QStringLiteral("#FFFFFF"), 20).toImage()));
    // A missing file does not count as a rendering. The count is compared with zero, not with an
    // earlier reading, so nothing may have been rendered before this in the same process.
    EXPECT_EQ(icones::detail::renderizacoes(), 0);
}

// Run in a child process with QT_SCALE_FACTOR=1.25.
TEST(Icones, DISABLED_RazaoDePixel) {
    // Confirms that the scale factor reached this process; the sizes below depend on it, such as
    // 16 x 1.25 = 20.
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.25);
    const QPixmap pm = icones::pixmap(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), 16);
    EXPECT_EQ(pm.size(), QSize(20, 20));
    EXPECT_EQ(pm.deviceIndependentSize(), QSizeF(16, 16));
    icones::OpcoesIcone o;
    o.folga = 6;
    const QIcon ic = icones::icone(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), o);
    // Device pixels: 16 x 1.25 wide icon plus 6 x 1.25 (7.5, to even: 8) of gap.
    EXPECT_EQ(ic.availableSizes().value(0), QSize(28, 20));
}

TEST(Icones, RazaoUmVirgulaVinteECinco) {
    // Qt reads QT_SCALE_FACTOR when the application starts, so the ratio cannot be changed in this
    // process and the check runs in a child. The DISABLED_ prefix keeps that test out of a normal
    // run, where the ratio is 1.0.
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.25"));
    QString saida;
    EXPECT_EQ(tavix::teste::rodar_filho(QStringLiteral("Icones.DISABLED_RazaoDePixel"), env, &saida), 0)
        << saida.toStdString();
    // At ratio 1.0 the same icon is its own 16 x 16 entry.
    EXPECT_EQ(icones::pixmap(QStringLiteral("busca"), QStringLiteral("#A1A1AA"), 16).size(), QSize(16, 16));
}

TEST(Icones, ArquivoTemporarioEmPastaPrivada) {
    PastaTemporaria run("tavix-xdg");
    ::setenv("XDG_RUNTIME_DIR", run.caminho().c_str(), 1);
    // A link planted under the name the stylesheet loads must not be followed.
    fs::create_directory(run.caminho() / "tavix");
    ::chmod((run.caminho() / "tavix").c_str(), 0755);
    // The known content shows whether a write went through the link: it would no longer read
    // "intacta".
    tavix::teste::escrever_arquivo(run.caminho() / "vitima.txt", "intacta");
    // The link must carry the exact name the function builds, here the icon name plus the colour
    // without its "#". If that naming changes, change it here as well, or the link is no longer in
    // the way.
    fs::create_symlink(run.caminho() / "vitima.txt", run.caminho() / "tavix" / "tavix_ic_seta_A1A1AA.svg");

    const QString caminho = icones::arquivo_temporario(QStringLiteral("seta"), QStringLiteral("#A1A1AA"), 16);
    EXPECT_EQ(caminho.toStdString(), (run.caminho() / "tavix" / "tavix_ic_seta_A1A1AA.svg").string());
    struct stat st{};
    ASSERT_EQ(::stat((run.caminho() / "tavix").c_str(), &st), 0);
    // The folder was created with 0755 above, so 0700 proves that an existing folder is tightened
    // and not just accepted.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::is_symlink(caminho.toStdString()));
    EXPECT_EQ(tavix::teste::ler_arquivo(run.caminho() / "vitima.txt"), "intacta");
    const std::string texto = tavix::teste::ler_arquivo(caminho.toStdString());
    EXPECT_NE(texto.find("width=\"16\""), std::string::npos);
    EXPECT_NE(texto.find("height=\"16\""), std::string::npos);
    EXPECT_NE(texto.find("stroke=\"#A1A1AA\""), std::string::npos);
    // Looks for an attribute whose whole value is 24, so a viewBox of "0 0 24 24" does not match
    // and the drawing's coordinates may stay as they are.
    EXPECT_EQ(texto.find("=\"24\""), std::string::npos);
    // Called again it replaces the file and leaves no temporary behind.
    EXPECT_EQ(icones::arquivo_temporario(QStringLiteral("seta"), QStringLiteral("#A1A1AA"), 16), caminho);
    // One entry means the link was replaced in place and neither call left an extra file behind.
    int arquivos = 0;
    for (const auto& e : fs::directory_iterator(run.caminho() / "tavix")) (void)e, ++arquivos;
    EXPECT_EQ(arquivos, 1);
}

TEST(Icones, PastaDeOutroDonoOuLinkNaoServe) {
    PastaTemporaria run("tavix-xdg");
    PastaTemporaria alheia("tavix-alheia");
    ::setenv("XDG_RUNTIME_DIR", run.caminho().c_str(), 1);
    // Here the folder itself is the link, not the file in it. Tightening it or writing into it
    // would act on the other folder, so a different folder has to be used.
    fs::create_directory_symlink(alheia.caminho(), run.caminho() / "tavix");
    const QString caminho = icones::arquivo_temporario(QStringLiteral("check"), QStringLiteral("#FFFFFF"), 14);
    ASSERT_FALSE(caminho.isEmpty());
    EXPECT_TRUE(fs::is_empty(alheia.caminho()));
    const fs::path pasta = fs::path(caminho.toStdString()).parent_path();
    EXPECT_NE(pasta, run.caminho() / "tavix");
    struct stat st{};
    // lstat does not follow links, so S_ISDIR is true only for a real directory; stat would also
    // accept a link to one.
    ASSERT_EQ(::lstat(pasta.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The replacement folder need not lie inside either temporary folder of this test, so it is
    // removed by hand.
    fs::remove_all(pasta);
}

// Without a runtime folder: one folder per user in the temporary folder, the same for every
// run, so runs leave no folder each; open permissions are closed, a planted link is not used.
TEST(Icones, SemPastaDeExecucaoUmaPastaPorUsuario) {
    // TMPDIR points to an empty folder so that the entries counted at the end can come only from
    // this test.
    PastaTemporaria tmp("tavix-tmp");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.caminho().c_str(), 1);
    // The name carries the effective user id, for example tavix-1000 for id 1000, which is how
    // later runs find the same folder again.
    const fs::path propria = tmp.caminho() / ("tavix-" + std::to_string(::geteuid()));
    fs::create_directory(propria);
    ::chmod(propria.c_str(), 0755);
    const QString caminho = icones::arquivo_temporario(QStringLiteral("seta"), QStringLiteral("#A1A1AA"), 16);
    EXPECT_EQ(caminho.toStdString(), (propria / "tavix_ic_seta_A1A1AA.svg").string());
    struct stat st{};
    ASSERT_EQ(::stat(propria.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A single entry shows that the existing folder was reused after its mode was corrected, with
    // no second one created beside it.
    int entradas = 0;
    for (const auto& e : fs::directory_iterator(tmp.caminho())) (void)e, ++entradas;
    EXPECT_EQ(entradas, 1);
}

TEST(Icones, SemPastaDeExecucaoLinkNoNomeDoUsuarioNaoServe) {
    PastaTemporaria tmp("tavix-tmp");
    PastaTemporaria alheia("tavix-alheia");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.caminho().c_str(), 1);
    // The link takes the per-user name itself, so the usual fallback is blocked and one more is
    // needed.
    fs::create_directory_symlink(alheia.caminho(), tmp.caminho() / ("tavix-" + std::to_string(::geteuid())));
    const QString caminho = icones::arquivo_temporario(QStringLiteral("check"), QStringLiteral("#FFFFFF"), 14);
    ASSERT_FALSE(caminho.isEmpty());
    EXPECT_TRUE(fs::is_empty(alheia.caminho()));
    const fs::path pasta = fs::path(caminho.toStdString()).parent_path();
    // The replacement is a new folder directly under TMPDIR, and the checks below require it to be
    // a real directory with mode 0700.
    EXPECT_EQ(pasta.parent_path(), tmp.caminho());
    struct stat st{};
    ASSERT_EQ(::lstat(pasta.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
