/*
 * The pattern is compiled once, in the constructor, and a failed compile leaves `codigo_` null,
 * which matching and replacing check before anything else. Each match allocates its own match
 * data, so calls on a shared object write nothing in common. `procurar` copies out the spans that
 * `faixas` finds, while `substituir_todos` relies on PCRE2's own substitution.
 */
#include "tavix_core/padrao.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace tavix::padrao {

namespace {

using Dados = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

}  // namespace

Padrao::Padrao(const char* padrao, unsigned opcoes) {
    std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
    if (opcoes & SEM_CASO) flags |= PCRE2_CASELESS;
    if (opcoes & UTF_INVALIDO) flags |= PCRE2_MATCH_INVALID_UTF;
    int erro = 0;
    PCRE2_SIZE pos = 0;
    codigo_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao), PCRE2_ZERO_TERMINATED, flags, &erro, &pos,
                            nullptr);
}

Padrao::~Padrao() { pcre2_code_free(codigo_); }

std::optional<std::vector<Faixa>> Padrao::faixas(std::string_view texto, std::size_t inicio) const {
    if (!codigo_ || inicio > texto.size()) return std::nullopt;
    Dados dados(pcre2_match_data_create_from_pattern(codigo_, nullptr), pcre2_match_data_free);
    if (!dados) return std::nullopt;
    // The whole text is passed along with the offset, so a lookbehind still sees what precedes
    // `inicio`, and the spans count from the start of the text.
    const int rc = pcre2_match(codigo_, reinterpret_cast<PCRE2_SPTR>(texto.data()), texto.size(), inicio, 0,
                               dados.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(dados.get());
    std::vector<Faixa> r;
    // `rc` is the highest group that matched plus one, so trailing unset groups are absent:
    // (a)|(b) gives two spans on "a", but three on "b", with group 1 unset.
    for (int g = 0; g < rc; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) r.emplace_back(std::string_view::npos, std::string_view::npos);
        else r.emplace_back(ov[2 * g], ov[2 * g + 1]);
    }
    return r;
}

std::optional<std::vector<std::string>> Padrao::procurar(std::string_view texto) const {
    auto f = faixas(texto);
    if (!f) return std::nullopt;
    std::vector<std::string> grupos;
    for (const auto& [a, b] : *f) {
        // An unset group must be caught here, since `substr` throws on npos.
        if (a == std::string_view::npos) grupos.emplace_back();
        else grupos.emplace_back(texto.substr(a, b - a));
    }
    return grupos;
}

std::optional<std::string> Padrao::substituir_todos(std::string_view texto, std::string_view por) const {
    if (!codigo_) return std::nullopt;
    std::string saida(texto.size() + 64, '\0');
    // A result that outgrows the 64 spare bytes fails the first pass, which reports the size for
    // the second.
    for (int tentativa = 0; tentativa < 2; ++tentativa) {
        PCRE2_SIZE tamanho = saida.size();
        const int rc = pcre2_substitute(
            codigo_, reinterpret_cast<PCRE2_SPTR>(texto.data()), texto.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
            nullptr, reinterpret_cast<PCRE2_SPTR>(por.data()), por.size(),
            reinterpret_cast<PCRE2_UCHAR*>(saida.data()), &tamanho);
        if (rc >= 0) {
            saida.resize(tamanho);
            return saida;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
        // `tamanho` is now the length the result needs, its terminator included.
        saida.assign(tamanho, '\0');
    }
    return std::nullopt;
}

}  // namespace tavix::padrao
