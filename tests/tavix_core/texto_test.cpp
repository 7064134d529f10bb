#include "tavix_core/texto.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <ctime>

using namespace tavix;

TEST(Texto, MinusculasEDobrar) {
    EXPECT_EQ(texto::minusculas("ÁGUA Çé ÑANDU"), "água çé ñandu");
    EXPECT_EQ(texto::minusculas(std::string("A\xFF" "B", 3)), std::string("a\xFF" "b", 3));  // not UTF-8: kept
    EXPECT_EQ(texto::dobrar("Straße"), texto::dobrar("STRASSE"));
    EXPECT_EQ(texto::dobrar(std::string("X\xFF", 2)), std::string("x\xFF", 2));  // falls back
}

TEST(Texto, Aparar) {
    EXPECT_EQ(texto::aparar("\u00A0\u3000 Jogo (Brasil)\t\u2029"), "Jogo (Brasil)");
    EXPECT_EQ(texto::aparar(" \u00A0 "), "");
    EXPECT_EQ(texto::aparar(std::string("\xFF x ", 4)), std::string("\xFF x", 3));
    EXPECT_EQ(texto::aparar_ascii("\f\v chave \r\n"), "chave");
    EXPECT_EQ(texto::aparar_ascii("\u00A0chave"), "\u00A0chave");  // only ASCII white space goes
    EXPECT_EQ(texto::aparar_ascii(" \t "), "");
}

TEST(Texto, Utf8Substituindo) {
    EXPECT_EQ(texto::utf8_substituindo("ação"), "ação");
    EXPECT_EQ(texto::utf8_substituindo(std::string("a\xC3", 2)), "a\xEF\xBF\xBD");
}

TEST(Texto, LinhaUnicaEUtf8Valido) {
    EXPECT_TRUE(texto::utf8_valido("ação \xF0\x9F\x98\x80"));
    EXPECT_FALSE(texto::utf8_valido("a\xC3"));
    EXPECT_FALSE(texto::utf8_valido("\xED\xA0\x80"));
    EXPECT_EQ(texto::linha_unica("a\r\nb\tc\x1b[0m\xC2\x9B\xC2\xA0" "d\xFF"), "a  b c [0m \xC2\xA0" "d\xEF\xBF\xBD");
    EXPECT_EQ(texto::linha_unica("a\u2028b\u2029c\u202Ed\u2066e\u200Ff"), "a b cdef");
}

// What the room service or another player wrote, as a label shows it: no control
// character, no direction control, one line; right-to-left letters closed in an isolate so
// the launcher's own words around them keep their order.
TEST(Texto, ParaExibir) {
    const std::string fsi = "\u2068", pdi = "\u2069";
    struct Caso {
        std::string_view nome;
        std::string entrada, saida;
    };
    const Caso casos[] = {
        {"comum", "Zé_Gamer 2000", "Zé_Gamer 2000"},
        {"vazio", "", ""},
        {"NUL e ESC saem", std::string("a\0b\x1b[31mc\x7f\xC2\x9B", 12), "ab[31mc"},
        {"quebras viram espaço", "a\r\nb\tc\u2028d\u2029e\xC2\x85" "f", "a  b c d e f"},
        {"overrides saem", "\u202Eetirovaf \u202Dx\u202Ay\u202Bz\u202C", "etirovaf xyz"},
        {"isolados e marcas saem", "\u2066a\u2067b\u2068c\u2069\u200Ed\u200Fe\u061C", "abcde"},
        {"não UTF-8", "a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"hebraico isolado", "\u05E9\u05DC\u05D5\u05DD 12", fsi + "\u05E9\u05DC\u05D5\u05DD 12" + pdi},
        {"árabe com override isolado", "\u202E\u0633\u0644\u0627\u0645", fsi + "\u0633\u0644\u0627\u0645" + pdi},
        {"um PDI solto não fecha o isolado", "\u05D0\u2069x", fsi + "\u05D0x" + pdi},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(texto::para_exibir(c.entrada), c.saida) << c.nome;
        EXPECT_TRUE(texto::utf8_valido(texto::para_exibir(c.entrada))) << c.nome;
    }
}

TEST(Texto, PrimeirosContaPontosDeCodigo) {
    EXPECT_EQ(texto::primeiros("ação", 2), "aç");
    EXPECT_EQ(texto::primeiros("ação", 0), "");
    EXPECT_EQ(texto::primeiros("ab", 5), "ab");
}

// ASCII forms touch only ASCII letters; the Unicode forms fold every letter. The two have
// different names so a call site says which rule it follows.
TEST(Texto, FormasAsciiEUnicodeSaoDistintas) {
    EXPECT_EQ(texto::minusculas_ascii("ÁGUA.ISO"), "Água.iso");
    EXPECT_EQ(texto::minusculas("ÁGUA.ISO"), "água.iso");
    struct Caso {
        std::string_view a, b;
        bool iguais, termina, comeca;
    };
    const Caso casos[] = {
        {"Content-Type", "content-type", true, true, true},
        {"JOGO.ZIP", ".zip", false, true, false},
        {"ZZZ(NOTGAME) x", "zzz(notgame)", false, false, true},
        {"Água", "água", false, false, false},  // not ASCII: not folded
        {"a", "ab", false, false, false},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(texto::iguais_ascii(c.a, c.b), c.iguais) << c.a;
        EXPECT_EQ(texto::termina_com_ascii(c.a, c.b), c.termina) << c.a;
        EXPECT_EQ(texto::comeca_com_ascii(c.a, c.b), c.comeca) << c.a;
    }
}

TEST(Texto, AgoraLocalNoFormatoPedido) {
    // The suite runs with TZ=UTC: the local time is the UTC time.
    const std::time_t antes = std::time(nullptr);
    const std::string s = texto::agora_local("%Y-%m-%dT%H:%M:%S");
    const std::time_t depois = std::time(nullptr);
    std::tm tm{};
    ASSERT_TRUE(::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) << s;
    const std::time_t lido = ::timegm(&tm);
    EXPECT_GE(lido, antes);
    EXPECT_LE(lido, depois);
    EXPECT_EQ(texto::agora_local(""), "");
}
