/*
 * Converts JSON values to 64-bit integers, or to none when the value does not fit exactly. Both
 * public overloads go through checado, which takes the raw conversion from bruto and then applies
 * the sign rule, so the two JSON types follow the same rules. somar reports overflow in the same
 * way. No state is kept.
 */
#include "tavix_core/numeros.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace tavix::numeros {

namespace {

template <class J>
std::optional<std::int64_t> bruto(const J& v, bool aceitar_texto) {
    constexpr auto MAXIMO = std::numeric_limits<std::int64_t>::max();
    // Unsigned comes first because is_number_integer is also true for unsigned values:
    // 9223372036854775808 has to meet the range test here, not the signed read below.
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(MAXIMO)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.template get<double>();
        // 2^63 is exact as a double; every double below it and at or above -2^63 fits.
        constexpr double LIMITE = 9223372036854775808.0;
        if (!std::isfinite(d) || d != std::trunc(d) || d >= LIMITE || d < -LIMITE) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (aceitar_texto && v.is_string()) {
        const auto& s = v.template get_ref<const std::string&>();
        std::int64_t n = 0;
        const auto [fim, erro] = std::from_chars(s.data(), s.data() + s.size(), n);
        // from_chars stops at the first character it cannot use, so the end must be reached: "12a"
        // yields 12 but is refused, as is "+5".
        if (s.empty() || erro != std::errc() || fim != s.data() + s.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

template <class J>
std::optional<std::int64_t> checado(const J& v, const Opcoes& o) {
    auto n = bruto(v, o.aceitar_texto);
    if (n && o.nao_negativo && *n < 0) return std::nullopt;
    return n;
}

}  // namespace

std::optional<std::int64_t> inteiro(const nlohmann::json& v, const Opcoes& o) { return checado(v, o); }
std::optional<std::int64_t> inteiro(const nlohmann::ordered_json& v, const Opcoes& o) {
    return checado(v, o);
}

std::optional<std::int64_t> somar(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

}  // namespace tavix::numeros
