/*
 * Checks how JSON numbers become 64-bit integers, first through numeros::inteiro with different
 * options, then through extras::separar, where a refused number must leave an entry without a
 * size. Both tests expect an empty optional for a bad value, not an error or a wrapped number.
 */
#include "tavix_core/numeros.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavix_core/extras.hpp"

using namespace tavix;
using nlohmann::json;

// Numbers as a server may send them; what reaches an integer is always in range.
TEST(Numeros, InteiroChecado) {
    struct Caso {
        const char* json;
        numeros::Opcoes opcoes;
        std::optional<std::int64_t> esperado;
    };
    // With nao_negativo, -7 is refused, while the default options return it. Quoted digits are
    // refused unless aceitar_texto is set.
    const numeros::Opcoes tamanho{.nao_negativo = true};
    const numeros::Opcoes texto{.nao_negativo = true, .aceitar_texto = true};
    const std::vector<Caso> casos = {
        {"42", {}, 42},
        {"-7", {}, -7},
        {"-7", tamanho, std::nullopt},
        {"9223372036854775807", {}, INT64_MAX},
        {"9223372036854775808", {}, std::nullopt},
        {"18446744073709551615", {}, std::nullopt},
        {"33333333333333333331", {}, std::nullopt},
        {"1e23", tamanho, std::nullopt},
        {"-1e23", {}, std::nullopt},
        {"9.223372036854775807e18", {}, std::nullopt},  // rounds to 2^63
        {"4.5e9", tamanho, 4500000000},
        {"12.5", {}, std::nullopt},
        {"\"123\"", {}, std::nullopt},
        {"\"123\"", texto, 123},
        {"\"-5\"", texto, std::nullopt},
        {"\"99999999999999999999\"", texto, std::nullopt},
        {"\"12a\"", texto, std::nullopt},
        {"\"\"", texto, std::nullopt},
        {"null", {}, std::nullopt},
        {"true", {}, std::nullopt},
    };
    for (const auto& c : casos) {
        // A number beyond the unsigned 64-bit range is parsed as a double, so the range check has
        // to cover doubles too. 4.5e9 is also a double, but it is whole and in range, so it gives
        // 4500000000.
        EXPECT_EQ(numeros::inteiro(json::parse(c.json), c.opcoes), c.esperado) << c.json;
        EXPECT_EQ(numeros::inteiro(nlohmann::ordered_json::parse(c.json), c.opcoes), c.esperado) << c.json;
    }
}

// An update whose size is out of range or a fraction has no size, instead of a wrapped one.
TEST(Numeros, TamanhoDeExtraForaDaFaixaFicaSemTamanho) {
    const json entradas = json::parse(R"([
        {"file": "Jogo [01002B00111A2800][v65536].nsp", "size": 33333333333333333331},
        {"file": "Jogo [01002B00111A2800][v131072].nsp", "size": 2.5},
        {"file": "Jogo [01002B00111A2800][v196608].nsp", "size": 1234}
    ])");
    const auto r = extras::separar("switch", entradas);
    // A bad size must not drop its entry: all three stay, in input order.
    ASSERT_EQ(r.extras.size(), 3u);
    EXPECT_EQ(r.extras[0].size, std::nullopt);
    EXPECT_EQ(r.extras[1].size, std::nullopt);
    EXPECT_EQ(r.extras[2].size, 1234);
}
