// Regular expressions over UTF-8 text (PCRE2), compiled once and shared between threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;

namespace tavix::padrao {

// Options beside UTF and Unicode properties, which every pattern has.
enum Opcao : unsigned {
    NENHUMA = 0,
    SEM_CASO = 1,      // case-insensitive
    UTF_INVALIDO = 2,  // the text may hold invalid UTF-8 (it never matches across it)
};

// A span of the text; `inicio` is npos for a group that took no part in the match.
using Faixa = std::pair<std::size_t, std::size_t>;

class Padrao {
public:
    // A pattern that does not compile is kept as invalid: it never matches.
    explicit Padrao(const char* padrao, unsigned opcoes = NENHUMA);
    ~Padrao();
    Padrao(const Padrao&) = delete;
    Padrao& operator=(const Padrao&) = delete;

    bool valido() const { return codigo_ != nullptr; }

    // The spans of group 0..n of the first match at or after `inicio`, or none.
    std::optional<std::vector<Faixa>> faixas(std::string_view texto, std::size_t inicio = 0) const;

    // The groups of the first match as text (group 0 first; an unset group is empty), or none.
    std::optional<std::vector<std::string>> procurar(std::string_view texto) const;

    // Every match replaced by `por` (taken literally); none when the pattern is invalid or
    // the text cannot be matched.
    std::optional<std::string> substituir_todos(std::string_view texto, std::string_view por) const;

private:
    pcre2_real_code_8* codigo_ = nullptr;
};

}  // namespace tavix::padrao
