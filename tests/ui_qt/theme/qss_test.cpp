/*
 * Checks the application's stylesheet mostly by its results: it applies the theme to the running
 * QApplication, shows real widgets and reads back their sizes, palettes and painted pixels, and in
 * a few tests it searches the generated text itself. The tests share a fixture that points the
 * runtime folder at a temporary one before the theme is applied, because the icon paths written
 * into the text lie below that folder. Tests that measure widgets in a window wait until it is
 * exposed. One disabled test is the child half of another: it runs under a different locale,
 * writes its text to a file, and the parent compares the bytes.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QStyleFactory>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/qss.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

using tavix::teste::PastaTemporaria;
using tavix::teste::pixel;

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary folder,
// while the QApplication that carries the theme is shared by the tests of one process.
class Folha : public ::testing::Test {
protected:
    void SetUp() override {
        // A child run keeps its parent's folder, so the icon paths in the text agree.
        if (!std::getenv("TAVIX_SAIDA_QSS")) ::setenv("XDG_RUNTIME_DIR", run_.caminho().c_str(), 1);
        // Runs again on the same QApplication for each test, after the folder variable is in
        // place. Applying the theme must therefore bear repetition; BotaoDeLimparBuscadoUmaVez
        // checks that the style object survives it.
        tavix::ui::theme::aplicar(*qApp);
    }
    // A member with its own initialiser, so the folder exists before SetUp reads its path and
    // lasts until the test body is over.
    PastaTemporaria run_{"tavix-xdg"};
};

// The bounding box of near-white pixels: the text of a button (borders and fills are dim).
QRect caixa_clara(const QImage& img) {
    // A null rectangle adds nothing to a union, so the first bright pixel sets the box. An image
    // without bright pixels gives an empty box, which a caller must rule out before comparing two
    // of them.
    QRect r;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = pixel(img, x, y);
            // All three channels must pass, which leaves out saturated colours: violet #8B5CF6 is
            // (139, 92, 246) and fails on red and green, while the white core of a letter passes.
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) r |= QRect(x, y, 1, 1);
        }
    return r;
}

// Measures laid-out widgets instead of reading the sheet, so a change of padding, border or
// minimum height shows up here whichever rule it is made in.
TEST_F(Folha, AlturasDosBotoes) {
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* jogar = new QPushButton(QStringLiteral("Jogar"));
    jogar->setObjectName(QStringLiteral("jogar"));
    auto* simples = new QPushButton(QStringLiteral("Voltar"));
    auto* chip = new QPushButton(QStringLiteral("Todos"));
    chip->setObjectName(QStringLiteral("chip"));
    auto* icone = new QPushButton;
    icone->setObjectName(QStringLiteral("botaoIcone"));
    auto* campo = new QLineEdit;
    auto* barra = new QProgressBar;
    auto* inteiro = new QSpinBox;
    auto* fracao = new QDoubleSpinBox;
    // The casts give the braced list a single element type, which cannot be deduced from different
    // pointer types. AlignLeft keeps the layout from stretching a widget across the column, so
    // widths stay the widgets' own.
    for (QWidget* x : {static_cast<QWidget*>(jogar), static_cast<QWidget*>(simples),
                       static_cast<QWidget*>(chip), static_cast<QWidget*>(icone),
                       static_cast<QWidget*>(campo), static_cast<QWidget*>(barra),
                       static_cast<QWidget*>(inteiro), static_cast<QWidget*>(fracao)})
        lay->addWidget(x, 0, Qt::AlignLeft);
    w.show();
    // Showing the window polishes the widgets with the sheet and runs the layout; sizes read
    // earlier would not reflect the rules yet.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(jogar->height(), 48);
    EXPECT_EQ(simples->height(), 40);
    EXPECT_EQ(chip->height(), 32);
    // The icon button is checked in both directions because it has to be square; for the other
    // widgets only the height is fixed here.
    EXPECT_EQ(icone->size(), QSize(36, 36));
    EXPECT_EQ(campo->height(), 40);
    EXPECT_EQ(barra->height(), 4);
    // Both kinds of spin box are fields.
    EXPECT_EQ(inteiro->height(), 40);
    EXPECT_EQ(fracao->height(), 40);
}

// Grabs the same button without and with focus and compares the box around its bright text. A
// focus ring that took its space from the contents would shift the letters by the width it added.
TEST_F(Folha, FocoNaoMoveOTexto) {
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    // This button holds the focus while the other one is grabbed. With a single button in the
    // window, activation could already have given it the focus.
    auto* outro = new QPushButton(QStringLiteral("Outro"));
    auto* b = new QPushButton(QStringLiteral("Salvar"));
    lay->addWidget(outro);
    lay->addWidget(b);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // No window manager under the test X server: make the window active directly.
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    // A widget reports hasFocus() only while its window is the active one, so the focus is not
    // moved before activation has come through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isActiveWindow(); }, 5000));
    outro->setFocus(Qt::TabFocusReason);
    ASSERT_FALSE(b->hasFocus());
    const QImage antes = b->grab().toImage();
    b->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(b->hasFocus());
    const QImage depois = b->grab().toImage();
    EXPECT_EQ(antes.size(), depois.size());
    // Guards the comparison that follows: two empty boxes would be equal and would hide a button
    // painted without any text.
    ASSERT_FALSE(caixa_clara(antes).isEmpty());
    EXPECT_EQ(caixa_clara(antes), caixa_clara(depois));
    // The ring is there: the left edge turned violet.
    const QColor borda = pixel(depois, 0, depois.height() / 2);
    // Violet is told by the gap between blue and green: #8B5CF6 has 246 and 92, a gap of 154,
    // while a grey or white border has equal channels and a gap of 0. Half the height keeps the
    // sample away from the rounded corners.
    EXPECT_GT(borda.blue(), borda.green() + 40) << borda.name().toStdString();
}

// For several kinds of button, compares a grab without focus with one taken after real key
// presses. Strongly changed pixels are counted only where they lie neither in the band along the
// edge nor in the round ends, and that count has to be zero.
TEST_F(Folha, FocoSoNoAnelSemCaixaQuadradaDentro) {
    // Focus changes a button only at its rounded ring: no square box around the text inside.
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* outro = new QPushButton(QStringLiteral("Outro"));
    lay->addWidget(outro);
    std::vector<QPushButton*> botoes;
    for (const char* nome : {"", "primario", "ghost", "chip", "destrutivo"}) {
        auto* b = new QPushButton(QStringLiteral("Salvar alterações"));
        b->setObjectName(QString::fromLatin1(nome));
        // A width of 220 leaves 180 px between the two 20 px ends, so there is a wide middle part
        // in which a stray focus box would be seen.
        b->setFixedWidth(220);
        lay->addWidget(b);
        botoes.push_back(b);
    }
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isActiveWindow(); }, 5000));
    for (QPushButton* b : botoes) {
        SCOPED_TRACE(b->objectName().toStdString());
        // Starts each round from the same state: focus on the first button, and b painted without
        // it.
        outro->setFocus(Qt::TabFocusReason);
        const QImage antes = b->grab().toImage();
        // A real Tab press: the style draws its focus box only after keyboard focus moves.
        b->setFocus(Qt::TabFocusReason);
        // Shift+Tab leaves b for the widget before it, and Tab from there comes back. The second
        // key goes to whichever widget holds the focus by then, and the assertion after it
        // confirms that b has it again.
        QTest::keyClick(b, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_TRUE(b->hasFocus());
        const QImage depois = b->grab().toImage();
        // The loops below read both images at the same coordinates, so unequal sizes have to stop
        // the test here.
        ASSERT_EQ(antes.size(), depois.size());
        // The ring is 2 px along the edge; its round ends take the first and last 20 px.
        const int raio = 20;
        int dentro = 0;
        for (int y = 0; y < depois.height(); ++y)
            for (int x = 0; x < depois.width(); ++x) {
                // A gradient shifted by the wider border changes a little; a drawn line a lot.
                const QColor a = pixel(antes, x, y), d = pixel(depois, x, y);
                // The limit is on the sum of the three channel differences. A gradient that shifts
                // by 10 in each channel gives 30 and is passed over; a white line on #0A0A0A gives
                // 3 × 245 = 735 and counts.
                if (std::abs(a.red() - d.red()) + std::abs(a.green() - d.green()) + std::abs(a.blue() - d.blue()) < 60)
                    continue;
                // The band is twice as wide as the ring, which leaves room for antialiasing beside
                // it. At a width of 220 it takes x from 0 to 3 and from 216 to 219.
                const bool borda = x < 4 || y < 4 || x >= depois.width() - 4 || y >= depois.height() - 4;
                // The ends curve inward, so the ring leaves the edge band there. At a width of 220
                // this excludes x from 0 to 19 and from 200 to 219 at any height.
                const bool canto = x < raio || x >= depois.width() - raio;
                if (!borda && !canto) ++dentro;
            }
        EXPECT_EQ(dentro, 0) << "pixels changed inside the ring";
        // A failing kind leaves its focused image behind, named after the object name, so the
        // drawn shape can be looked at.
        if (dentro) depois.save(tavix::teste::pasta_capturas() + QStringLiteral("/foco_") + b->objectName() + QStringLiteral(".png"));
    }
}

// Three checked buttons that differ only in object name: the tab has to show the gradient, the
// chip and the catalogue tab a translucent neutral layer.
TEST_F(Folha, AbaMarcadaTemGradienteEChipACamadaNeutra) {
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* aba = new QPushButton(QStringLiteral("Geral"));
    aba->setObjectName(QStringLiteral("aba"));
    auto* chip = new QPushButton(QStringLiteral("Geral"));
    chip->setObjectName(QStringLiteral("chip"));
    auto* catalogo = new QPushButton(QStringLiteral("Geral"));
    catalogo->setObjectName(QStringLiteral("abaCatalogo"));
    for (QPushButton* b : {aba, chip, catalogo}) {
        b->setCheckable(true);
        b->setChecked(true);
        b->setFixedWidth(160);
        lay->addWidget(b);
    }
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Grabbed through the window, so the translucent layers sit on the window's background.
    auto grab = [&w](QWidget* b) { return w.grab(QRect(b->mapTo(&w, QPoint(0, 0)), b->size())).toImage(); };
    const QImage a = grab(aba);
    const int y = a.height() / 2;
    // At a width of 160 the samples are x = 4 and x = 155, a few pixels in from the rim and still
    // close to the first and last stops of the gradient.
    const QColor esquerda = pixel(a, 4, y), direita = pixel(a, a.width() - 5, y);
    // The limits leave room for blending around the stops #F97316 (249, 115, 22) and #8B5CF6 (139,
    // 92, 246). The pink middle stop #EC4899 is red enough for the first limit, but its blue of
    // 153 fails the second, so the pair together identifies orange.
    EXPECT_GT(esquerda.red(), 200) << esquerda.name().toStdString();   // orange end
    EXPECT_LT(esquerda.blue(), 80);
    EXPECT_GT(direita.blue(), 200) << direita.name().toStdString();    // violet end
    EXPECT_LT(direita.green(), 120);
    for (QPushButton* b : {chip, catalogo}) {
        const QImage img = grab(b);
        // A 10% white layer moves a channel a tenth of the way to 255: 10 + 0.10 × 245 = 34.5. The
        // tolerance of 3 takes up the rounding of the blend.
        const QColor c = pixel(img, 4, img.height() / 2);
        // rgba(255,255,255,0.10) over #0A0A0A.
        EXPECT_NEAR(c.red(), 34, 3) << c.name().toStdString();
        // White over a neutral grey keeps the channels equal, while a tinted layer would part
        // them.
        EXPECT_EQ(c.red(), c.blue());
    }
}

// A button with this object name has to look exactly like one without a name. This is checked
// twice: the word is absent from the generated text, and the two painted images are equal pixel
// for pixel.
TEST_F(Folha, SecundarioNaoTemRegraPropria) {
    EXPECT_FALSE(tavix::ui::qss::gerar().contains(QStringLiteral("secundario")));
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* sem = new QPushButton(QStringLiteral("Voltar"));
    auto* sec = new QPushButton(QStringLiteral("Voltar"));
    sec->setObjectName(QStringLiteral("secundario"));
    auto* prim = new QPushButton(QStringLiteral("Voltar"));
    prim->setObjectName(QStringLiteral("primario"));
    for (QPushButton* b : {sem, sec, prim}) {
        // Same text and same width, so the images have the same size and only a style rule can
        // make them differ.
        b->setFixedWidth(120);
        lay->addWidget(b);
    }
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(sem->grab().toImage(), sec->grab().toImage());
    // The control: if the sheet were not applied at all, the comparison above would pass too, but
    // this one would fail.
    EXPECT_NE(sem->grab().toImage(), prim->grab().toImage());
}

// Pins down how a property used in a selector behaves: the rules are matched when the widget is
// polished, so code that changes "tom" on a visible label has to repolish it to see the new
// colour.
TEST_F(Folha, TomSoDepoisDeRepolir) {
    QLabel rotulo(QStringLiteral("Falhou"));
    rotulo.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rotulo));
    EXPECT_EQ(rotulo.palette().color(QPalette::WindowText), QColor(QStringLiteral("#FFFFFF")));
    rotulo.setProperty("tom", QStringLiteral("erro"));
    // Still white, because setting a dynamic property does not by itself make the sheet match
    // again.
    EXPECT_EQ(rotulo.palette().color(QPalette::WindowText), QColor(QStringLiteral("#FFFFFF")));
    // The order matters: unpolish drops what the earlier polish left on the widget, then polish
    // matches the rules anew and finds the new value of the property.
    rotulo.style()->unpolish(&rotulo);
    rotulo.style()->polish(&rotulo);
    EXPECT_EQ(rotulo.palette().color(QPalette::WindowText), QColor(QStringLiteral("#F87171")));
}

// The colour of a label's text as painted: the pixel farthest from the background.
QColor tinta(QWidget* w) {
    const QImage img = w->grab().toImage();
    // The corner pixel stands for the background, so the label must not paint text or a border
    // there.
    const QColor fundo = pixel(img, 0, 0);
    QColor melhor = fundo;
    // Starting below zero lets the first pixel, at distance 0, be taken, so a blank image returns
    // its background colour.
    int distancia = -1;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = pixel(img, x, y);
            // Antialiased pixels are blends of text and background and so lie nearer to the
            // background than full ink does; the greatest distance therefore picks the unblended
            // text colour.
            const int d = std::abs(c.red() - fundo.red()) + std::abs(c.green() - fundo.green()) +
                          std::abs(c.blue() - fundo.blue());
            if (d > distancia) {
                distancia = d;
                melhor = c;
            }
        }
    return melhor;
}

// The tone is set after the labels have been shown, so its rule has to win over a colour that the
// object name had already brought in. Painted pixels are read here, not the palette.
TEST_F(Folha, TomVenceACorDoTipoDeRotulo) {
    // Labels of the kinds that carry their own colour, toned afterwards, as the pages do
    // ("Proxy não configurado" is an apoio label toned "erro").
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    // tipo becomes the object name, tom the value of the property, and cor is the colour that the
    // painted text must then have.
    struct Caso {
        const char* tipo;
        const char* tom;
        const char* cor;
    };
    // Rows that share a tipo and differ in tom show that the tone decides the colour. The last row
    // gives a label the tone that bears the same name as its own kind.
    const Caso casos[] = {
        {"apoio", "erro", "#F87171"},  {"apoio", "ok", "#4ADE80"},   {"apoio", "aviso", "#FACC15"},
        {"apoio", "normal", "#FFFFFF"}, {"explicacao", "erro", "#F87171"}, {"secao", "suave", "#D4D4D8"},
        {"chave", "destaque", "#C4B5FD"}, {"apoio", "apoio", "#A1A1AA"},
    };
    std::vector<QLabel*> rotulos;
    for (const Caso& c : casos) {
        // The block characters paint solid areas, so tinta finds pixels of the pure text colour
        // even if the thin strokes of the letters are blended throughout.
        auto* l = new QLabel(QStringLiteral("█████ Dreamcast: 166 jogos"));
        l->setObjectName(QString::fromLatin1(c.tipo));
        lay->addWidget(l);
        rotulos.push_back(l);
    }
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // rotulos and casos run in parallel, index for index. Each label is repolished after its
    // property is set, as in TomSoDepoisDeRepolir.
    for (std::size_t i = 0; i < rotulos.size(); ++i) {
        rotulos[i]->setProperty("tom", QString::fromLatin1(casos[i].tom));
        rotulos[i]->style()->unpolish(rotulos[i]);
        rotulos[i]->style()->polish(rotulos[i]);
    }
    for (std::size_t i = 0; i < rotulos.size(); ++i) {
        const QColor esperado(QString::fromLatin1(casos[i].cor));
        const QColor visto = tinta(rotulos[i]);
        // The sum over the channels may reach 12, enough for small rounding. A mixed-up tone is
        // far beyond that: #F87171 against #FACC15 gives 2 + 91 + 92 = 185.
        EXPECT_LE(std::abs(visto.red() - esperado.red()) + std::abs(visto.green() - esperado.green()) +
                      std::abs(visto.blue() - esperado.blue()),
                  12)
            << casos[i].tipo << " " << casos[i].tom << ": " << visto.name().toStdString();
    }
    // The checks above do not end the test when they fail, so the picture is saved in that case as
    // well.
    tavix::teste::salvar_captura(&w, QStringLiteral("tons_dos_rotulos"));
}

TEST_F(Folha, ParadasDosGradientesEArquivosDeIcone) {
    const QString texto = tavix::ui::qss::gerar();
    // The stops are matched as written, with two decimals and a point. This also fixes the number
    // format, which a locale with a decimal comma could otherwise change.
    EXPECT_TRUE(texto.contains(QStringLiteral(
        "stop:0.00 #F97316, stop:0.50 #EC4899, stop:1.00 #8B5CF6")));
    EXPECT_TRUE(texto.contains(QStringLiteral("stop:0.00 #8B5CF6, stop:1.00 #EC4899")));
    // The file name carries both icon and colour, so one icon in two colours needs two files. The
    // folder is the "tavix" subfolder of the XDG_RUNTIME_DIR that SetUp has set.
    const QString seta = QString::fromStdString((run_.caminho() / "tavix" / "tavix_ic_seta_A1A1AA.svg").string());
    const QString marca = QString::fromStdString((run_.caminho() / "tavix" / "tavix_ic_check_FFFFFF.svg").string());
    EXPECT_TRUE(texto.contains(QStringLiteral("url(\"%1\")").arg(seta)));
    EXPECT_TRUE(texto.contains(QStringLiteral("url(\"%1\")").arg(marca)));
    // The sheet only names the file by its path, so the file has to be on disk as well for the
    // arrow to be painted.
    EXPECT_TRUE(QFile::exists(seta));
    // Rules later in the text win: the checked tab after the plain tab.
    EXPECT_LT(texto.indexOf(QStringLiteral("QPushButton#chip, QPushButton#aba")),
              texto.indexOf(QStringLiteral("QPushButton#aba:checked")));
}

// Run in a child process under a locale with a decimal comma: writes what it generated.
// Every search field turns its clear button on: the style answers the same icon each time,
// without looking it up in the icon theme again, and it draws and measures as the icon the
// plain style gives. Applying the theme again keeps the one style.
TEST_F(Folha, BotaoDeLimparBuscadoUmaVez) {
    // Taken before the theme is applied a second time in this test, so the comparison shows
    // whether that call replaced the style.
    QStyle* estilo = QApplication::style();
    tavix::ui::theme::aplicar(*qApp);
    EXPECT_EQ(QApplication::style(), estilo);
    // Two separate fields, so that icons made anew for each widget would be noticed as different
    // keys.
    QLineEdit a, b;
    a.setClearButtonEnabled(true);
    b.setClearButtonEnabled(true);
    const QIcon ia = estilo->standardIcon(QStyle::SP_LineEditClearButton, nullptr, &a);
    const QIcon ib = estilo->standardIcon(QStyle::SP_LineEditClearButton, nullptr, &b);
    // Equal cache keys mean copies of one and the same icon; two icons that merely look alike
    // would have different keys.
    EXPECT_EQ(ia.cacheKey(), ib.cacheKey());
    // A separate Fusion style supplies the reference. The caller owns what QStyleFactory::create
    // returns, hence the unique_ptr.
    const std::unique_ptr<QStyle> puro(QStyleFactory::create(QStringLiteral("fusion")));
    ASSERT_TRUE(puro);
    const QIcon ip = puro->standardIcon(QStyle::SP_LineEditClearButton, nullptr, &a);
    // Without a reference icon the comparisons below would have nothing to measure against, so the
    // test stops here.
    ASSERT_FALSE(ip.isNull());
    EXPECT_FALSE(ia.isNull());
    EXPECT_EQ(ia.availableSizes(), ip.availableSizes());
    // The last comparison in the loop asks for a device pixel ratio of 2, as a dense screen does;
    // an icon that kept only its plain pixmaps could answer differently there.
    for (const int tam : {12, 16, 32}) {
        EXPECT_EQ(ia.actualSize(QSize(tam, tam)), ip.actualSize(QSize(tam, tam))) << tam;
        EXPECT_EQ(ia.pixmap(tam).toImage(), ip.pixmap(tam).toImage()) << tam;
        EXPECT_EQ(ia.pixmap(QSize(tam, tam), 2.0).toImage(), ip.pixmap(QSize(tam, tam), 2.0).toImage()) << tam;
    }
    QImage pa(24, 24, QImage::Format_ARGB32_Premultiplied), pp(24, 24, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so both are cleared; otherwise the comparison would
    // also read leftover bytes around the icon.
    pa.fill(Qt::transparent);
    pp.fill(Qt::transparent);
    {
        // paint() is compared separately from pixmap(). The inner scope ends both painters before
        // the images are read, as a painter has to be finished with its device first.
        QPainter a1(&pa), p1(&pp);
        ia.paint(&a1, QRect(2, 2, 20, 20));
        ip.paint(&p1, QRect(2, 2, 20, 20));
    }
    EXPECT_EQ(pa, pp);
    // Any other icon is the style's own.
    EXPECT_EQ(estilo->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32).toImage(),
              puro->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(32).toImage());
}

// The child half of MesmoTextoEmQualquerLocal. The DISABLED_ prefix keeps it out of ordinary runs,
// where the variable with the output path is not set; the parent test starts it by name.
TEST_F(Folha, DISABLED_GerarNoLocal) {
    // Gives the run its meaning: if the system lacks the locale, the point stays in use and two
    // equal texts would prove nothing.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "Qt did not take the locale";
    QFile f(QString::fromLocal8Bit(std::getenv("TAVIX_SAIDA_QSS")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(tavix::ui::qss::gerar().toUtf8());
    // The colour contains a decimal fraction, so the SVG code goes through the same locale as the
    // sheet.
    f.write(tavix::ui::icones::svg(QStringLiteral("busca"), QStringLiteral("rgba(255,255,255,0.10)")));
}

// Generates the text in a child under pt_BR.UTF-8 and compares it byte for byte with the text of
// this process. A child is needed because the locale belongs to the whole process and Qt takes it
// from the environment at start.
TEST_F(Folha, MesmoTextoEmQualquerLocal) {
    const QString saida = QString::fromStdString((run_.caminho() / "pt_BR.qss").string());
    QProcessEnvironment env;
    // LC_ALL outranks LANG and the single LC_ variables, so no other locale setting can bring the
    // decimal point back.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("pt_BR.UTF-8"));
    env.insert(QStringLiteral("TAVIX_SAIDA_QSS"), saida);
    QString log;
    // A failed assertion in the child shows as a nonzero exit code, and the log then tells which
    // one it was.
    ASSERT_EQ(tavix::teste::rodar_filho(QStringLiteral("Folha.DISABLED_GerarNoLocal"), env, &log), 0)
        << log.toStdString();
    QFile f(saida);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The same two pieces in the order in which the child writes them; a change on one side has to
    // be made on the other.
    const QByteArray aqui = tavix::ui::qss::gerar().toUtf8() +
        tavix::ui::icones::svg(QStringLiteral("busca"), QStringLiteral("rgba(255,255,255,0.10)"));
    EXPECT_EQ(f.readAll(), aqui);
}

// Lays the styled widgets out on a grid of six columns and saves a picture for a person to look
// at. The automatic part is small: the picture has to load and show the right background.
TEST_F(Folha, Galeria) {
    QWidget w;
    w.setWindowTitle(QStringLiteral("Galeria"));
    auto* g = new QGridLayout(&w);
    g->setSpacing(12);
    g->setContentsMargins(24, 24, 24, 24);
    int linha = 0;
    // Writes a heading across the six columns and moves on to the next row. linha is captured by
    // reference, so these calls and the increments between them have to stay in row order.
    auto titulo = [&](const QString& t) {
        auto* l = new QLabel(t);
        l->setObjectName(QStringLiteral("secao"));
        g->addWidget(l, linha++, 0, 1, 6);
    };
    titulo(QStringLiteral("Botões: normal, desabilitado, foco do controle"));
    const char* tipos[] = {"", "primario", "jogar", "ghost", "destrutivo", "botaoIcone"};
    for (int coluna = 0; coluna < 6; ++coluna) {
        for (int estado = 0; estado < 3; ++estado) {
            // Column 5 is the icon button, which gets an icon in place of text.
            auto* b = new QPushButton(coluna == 5 ? QString() : QStringLiteral("Botão"));
            b->setObjectName(QString::fromUtf8(tipos[coluna]));
            if (coluna == 5) b->setIcon(tavix::ui::icones::icone(QStringLiteral("config")));
            if (estado == 1) b->setEnabled(false);
            // Set before the widget is first shown and polished, so no repolishing is needed here,
            // unlike in TomSoDepoisDeRepolir.
            if (estado == 2) b->setProperty("navFoco", true);
            g->addWidget(b, linha + estado, coluna);
        }
    }
    // Steps over the three state rows, which were filled by offset while linha stood still.
    linha += 3;
    titulo(QStringLiteral("Chips e abas"));
    const char* chips[] = {"chip", "chip", "aba", "aba", "abaCatalogo", "abaCatalogo"};
    for (int i = 0; i < 6; ++i) {
        auto* b = new QPushButton(QString::fromUtf8(chips[i]));
        b->setObjectName(QString::fromUtf8(chips[i]));
        b->setCheckable(true);
        // Each name stands twice in a row, so odd positions are checked and the picture shows the
        // two states side by side.
        b->setChecked(i % 2 == 1);
        g->addWidget(b, linha, i);
    }
    ++linha;
    titulo(QStringLiteral("Campos, caixas e rádios"));
    auto* campo = new QLineEdit(QStringLiteral("Texto"));
    auto* busca = new QLineEdit;
    busca->setObjectName(QStringLiteral("busca"));
    busca->setPlaceholderText(QStringLiteral("Buscar jogos"));
    auto* combo = new QComboBox;
    combo->addItems({QStringLiteral("Vulkan"), QStringLiteral("OpenGL")});
    auto* caixa = new QCheckBox(QStringLiteral("Marcada"));
    caixa->setChecked(true);
    auto* caixa2 = new QCheckBox(QStringLiteral("Desmarcada"));
    auto* radio = new QRadioButton(QStringLiteral("Rádio"));
    radio->setChecked(true);
    g->addWidget(campo, linha, 0);
    g->addWidget(busca, linha, 1);
    g->addWidget(combo, linha, 2);
    g->addWidget(caixa, linha, 3);
    g->addWidget(caixa2, linha, 4);
    g->addWidget(radio, linha, 5);
    ++linha;
    titulo(QStringLiteral("Selos e teclas"));
    const char* selos[] = {"selo", "tag", "seloOk", "seloAviso", "seloErro", "seloNovo"};
    for (int i = 0; i < 6; ++i) {
        // The label shows its own object name, so the picture tells which rule styled it.
        auto* l = new QLabel(QString::fromUtf8(selos[i]).toUpper());
        l->setObjectName(QString::fromUtf8(selos[i]));
        g->addWidget(l, linha, i, Qt::AlignLeft);
    }
    ++linha;
    for (int i = 0; i < 3; ++i) {
        auto* l = new QLabel(QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("START")}[i]);
        l->setObjectName(QStringLiteral("tecla"));
        g->addWidget(l, linha, i, Qt::AlignLeft);
    }
    auto* barra = new QProgressBar;
    barra->setValue(60);
    g->addWidget(barra, linha, 3, 1, 3);
    ++linha;
    titulo(QStringLiteral("Tipografia"));
    const char* tipografia[] = {"tituloTela", "tituloSecao", "secao", "subtitulo", "rotulo", "apoio", "ok", "erro"};
    for (const char* nome : tipografia) {
        auto* l = new QLabel(QString::fromUtf8(nome));
        l->setObjectName(QString::fromUtf8(nome));
        g->addWidget(l, linha++, 0, 1, 6);
    }
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QString caminho = tavix::teste::salvar_captura(&w, QStringLiteral("tema_galeria"));
    // Reads the saved file back, so a capture that could not be written fails the test too.
    const QImage img(caminho);
    ASSERT_FALSE(img.isNull());
    // The point (2, 2) lies inside the 24 px margin of the grid, where only the window's own
    // background is painted.
    EXPECT_EQ(pixel(img, 2, 2), QColor(QStringLiteral("#0A0A0A")));
}

}  // namespace
