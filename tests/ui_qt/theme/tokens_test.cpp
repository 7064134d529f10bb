// qpa: offscreen
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "ui_qt/tema.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/theme/tokens.hpp"

namespace {

namespace tk = tavix::ui::tokens;
namespace tema = tavix::ui::tema;

// Checks sample values of the scales and that the colours offered by the tema facade can be used
// for painting directly.
TEST(Tokens, EscalaProporcaoEFachada) {
    ASSERT_EQ(tk::ESPACO.size(), 10u);
    EXPECT_EQ(tk::ESPACO[1], 6);
    EXPECT_EQ(tk::ESPACO[2], 8);
    EXPECT_EQ(tk::altura_capa(tk::CAPA_LARGURA_MIN), 213);
    // The two BORDA are different strings on purpose of use: tema holds an opaque hex colour,
    // tokens the rgba() form for style sheets, which QColor does not parse from a string.
    EXPECT_STREQ(tema::BORDA, "#282828");
    EXPECT_STREQ(tk::BORDA, "rgba(255,255,255,0.10)");
    EXPECT_STREQ(tema::ACENTO, tk::VIOLETA);
    // Every facade colour goes straight into QColor, so each must parse as opaque.
    for (const char* cor : {tema::FUNDO, tema::PAINEL, tema::CARTAO_ALT, tema::BORDA,
                            tema::BORDA_SUAVE, tema::BORDA_FORTE, tema::ACENTO_FUNDO,
                            tema::SUCESSO_FUNDO, tema::INFO, tema::ERRO_TEXTO}) {
        const QColor c(QString::fromUtf8(cor));
        // Checked apart from the alpha, because an invalid QColor also reports an alpha of 255.
        EXPECT_TRUE(c.isValid()) << cor;
        EXPECT_EQ(c.alpha(), 255) << cor;
    }
    EXPECT_EQ(tk::TIPO.at("pagina").espacamento, -0.4);
    EXPECT_EQ(tk::TIPO.at("jogo").peso, 800);
}

// Buttons and check boxes with StrongFocus move to TabFocus; NoFocus and ClickFocus stay as they
// were set, and the line edit still takes focus by click.
TEST(Tokens, FocoSoPorTecladoUmaPassada) {
    QWidget raiz;
    auto* lay = new QVBoxLayout(&raiz);
    auto* forte = new QPushButton(QStringLiteral("a"));
    auto* caixa = new QCheckBox(QStringLiteral("b"));
    auto* nenhum = new QPushButton(QStringLiteral("c"));
    nenhum->setFocusPolicy(Qt::NoFocus);
    auto* clique = new QPushButton(QStringLiteral("d"));
    clique->setFocusPolicy(Qt::ClickFocus);
    auto* campo = new QLineEdit;
    auto* interno = new QWidget;
    // A grandchild of raiz, to show that the pass goes deeper than direct children.
    auto* fundo = new QPushButton(QStringLiteral("e"), interno);
    for (QWidget* w : {static_cast<QWidget*>(forte), static_cast<QWidget*>(caixa),
                       static_cast<QWidget*>(nenhum), static_cast<QWidget*>(clique),
                       static_cast<QWidget*>(campo), interno})
        lay->addWidget(w);
    // If the default were already TabFocus, the checks below would pass without the call doing
    // anything.
    ASSERT_EQ(forte->focusPolicy(), Qt::StrongFocus);

    tavix::ui::theme::foco_so_por_teclado(&raiz);
    EXPECT_EQ(forte->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(caixa->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(fundo->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(nenhum->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(clique->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(campo->focusPolicy(), Qt::StrongFocus);

    // The call is a single pass: a widget added later keeps its policy until the function runs
    // again.
    auto* depois = new QPushButton(QStringLiteral("f"));
    lay->addWidget(depois);
    EXPECT_EQ(depois->focusPolicy(), Qt::StrongFocus);
    tavix::ui::theme::foco_so_por_teclado(&raiz);
    EXPECT_EQ(depois->focusPolicy(), Qt::TabFocus);
    // A null root has to be accepted without a crash.
    tavix::ui::theme::foco_so_por_teclado(nullptr);
}

}  // namespace
