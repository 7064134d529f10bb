#include "tavix_core/padrao.hpp"

#include <gtest/gtest.h>

using namespace tavix;

TEST(Padrao, GruposFaixasESemCaso) {
    const padrao::Padrao p(R"(v(\d+)(?:-(beta))?)", padrao::SEM_CASO);
    ASSERT_TRUE(p.valido());
    const auto m = p.procurar("Jogo V12 final");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<std::string>{"V12", "12"}));
    // A later group that took no part is reported as unset, not as an empty match.
    const auto f = p.faixas("a v1 v2-beta", 3);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 3u);
    EXPECT_EQ((*f)[0], padrao::Faixa(5, 12));
    EXPECT_EQ((*f)[2], padrao::Faixa(8, 12));
    const auto sem_beta = padrao::Padrao(R"(x(y)?(z))").faixas("xz");
    ASSERT_TRUE(sem_beta);
    EXPECT_EQ((*sem_beta)[1].first, std::string_view::npos);
    EXPECT_EQ(padrao::Padrao(R"(x(y)?(z))").procurar("xz")->at(1), "");
    EXPECT_FALSE(padrao::Padrao("abc").procurar("ABC"));
    EXPECT_FALSE(p.faixas("v1", 3));  // start past the end
}

TEST(Padrao, InvalidoNuncaCasa) {
    const padrao::Padrao p("(sem fim");
    EXPECT_FALSE(p.valido());
    EXPECT_FALSE(p.procurar("(sem fim"));
    EXPECT_FALSE(p.substituir_todos("x", "y"));
}

TEST(Padrao, SubstituirTodosCresceAlemDoTexto) {
    const padrao::Padrao p(R"(\[[^\]]*\])");
    EXPECT_EQ(p.substituir_todos("Jogo [v1] [BR]", " "), "Jogo    ");
    // The result is far longer than the text: the buffer grows instead of failing.
    const std::string texto(500, 'a');
    const auto r = padrao::Padrao("a").substituir_todos(texto, "$1\\bc");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 500u * 5);
    EXPECT_EQ(r->substr(0, 5), "$1\\bc");  // taken literally
}

TEST(Padrao, TextoComUtf8Invalido) {
    const std::string texto = std::string("lixo \xFF\xFE ") + "error while loading shared libraries: libX.so.1";
    EXPECT_FALSE(padrao::Padrao("libraries: (\\S+)").procurar(texto));
    const auto m = padrao::Padrao("libraries: (\\S+)", padrao::UTF_INVALIDO).procurar(texto);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[1], "libX.so.1");
}
