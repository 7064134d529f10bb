#include "tavix_core/i18n.hpp"

#include <atomic>
#include <charconv>

#include "tavix_core/db.hpp"

namespace tavix::i18n {

namespace {

// Index into LANGUAGES of the current language.
std::atomic<int> atual{0};


const char* texto_na_lingua(const detail::Linha& l, int indice) {
    switch (indice) {
        case 1:
            return l.en;
        case 2:
            return l.es;
        default:
            return l.pt;
    }
}

}  // namespace

std::string Valor::de_inteiro(long long n) {
    char b[32];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    return std::string(b, fim);
}

std::string Valor::de_natural(unsigned long long n) {
    char b[32];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    return std::string(b, fim);
}

std::string Valor::de_real(double n) {
    char b[64];
    auto [fim, ec] = std::to_chars(b, b + sizeof b, n);
    (void)ec;
    std::string s(b, fim);
    // A whole value still reads as a real number ("2.0"), as its ordinary text form does.
    if (s.find_first_of(".eina") == std::string::npos) s += ".0";
    return s;
}

namespace detail {

bool preencher(std::string_view texto, const Valores& valores, std::string& saida) {
    saida.clear();
    saida.reserve(texto.size() + 16);
    for (std::size_t i = 0; i < texto.size();) {
        const char c = texto[i];
        if (c == '{') {
            if (i + 1 < texto.size() && texto[i + 1] == '{') {
                saida += '{';
                i += 2;
                continue;
            }
            const auto fim = texto.find('}', i + 1);
            if (fim == std::string_view::npos) return false;
            const std::string nome(texto.substr(i + 1, fim - i - 1));
            if (nome.find('{') != std::string::npos) return false;
            const auto it = valores.find(nome);
            if (it == valores.end()) return false;
            saida += it->second.texto();  // copied as it stands, never scanned again
            i = fim + 1;
        } else if (c == '}') {
            if (i + 1 < texto.size() && texto[i + 1] == '}') {
                saida += '}';
                i += 2;
                continue;
            }
            return false;  // a lone closing brace
        } else {
            saida += c;
            ++i;
        }
    }
    return true;
}

}  // namespace detail

std::string t(const std::string& chave, const Valores& valores) {
    const auto& tabela = detail::tabela();
    const auto it = tabela.find(chave);
    if (it == tabela.end()) return chave;
    const char* texto = texto_na_lingua(it->second, atual.load(std::memory_order_relaxed));
    if (!texto || !*texto) texto = it->second.pt;
    if (!texto || !*texto) return chave;
    if (valores.empty()) return texto;
    std::string saida;
    return detail::preencher(texto, valores, saida) ? saida : std::string(texto);
}

std::array<std::string, 3> available_languages() {
    return {LANGUAGES[0], LANGUAGES[1], LANGUAGES[2]};
}

std::string language_label(const std::string& codigo) {
    if (codigo == "pt") return "Português";
    if (codigo == "en") return "English";
    if (codigo == "es") return "Español";
    return codigo;
}

std::string get_language() {
    return LANGUAGES[static_cast<std::size_t>(atual.load(std::memory_order_relaxed))];
}

void set_language(const std::string& codigo) {
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        if (codigo == LANGUAGES[i]) atual.store(static_cast<int>(i), std::memory_order_relaxed);
    }
}

std::string load_language_from_db() {
    try {
        const auto valor = db::get_setting("language", DEFAULT_LANGUAGE);
        if (valor.is_string()) set_language(valor.get<std::string>());
    } catch (...) {
        set_language(DEFAULT_LANGUAGE);
    }
    return get_language();
}

void persist_language(const std::string& codigo) {
    set_language(codigo);
    try {
        db::set_setting("language", codigo);
    } catch (...) {
    }
}

}  // namespace tavix::i18n
