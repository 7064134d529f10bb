#pragma once
// Whole numbers read from JSON that came from outside (the link proxy's listings and link
// replies, settings): one checked conversion, so a value out of the 64-bit range, a
// fraction or a negative size never reaches an integer cast. Pure; any thread; never
// raises.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace tavix::numeros {

struct Opcoes {
    bool nao_negativo = false;  // a size or a count: below zero gives none
    bool aceitar_texto = false;  // a string of decimal digits (optional leading '-') counts
};

// The value as a 64-bit integer: an integer that fits, a float with no fractional part
// inside the range, or (with aceitar_texto) a decimal text that fits. None for anything
// else: out of range, a fraction, not finite, not a number, or negative when nao_negativo.
std::optional<std::int64_t> inteiro(const nlohmann::json& v, const Opcoes& opcoes = {});
std::optional<std::int64_t> inteiro(const nlohmann::ordered_json& v, const Opcoes& opcoes = {});

// a + b, or none when the sum would leave the 64-bit range (a size that cannot be
// known).
std::optional<std::int64_t> somar(std::int64_t a, std::int64_t b);

}  // namespace tavix::numeros
