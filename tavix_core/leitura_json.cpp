/*
 * Turns JSON text or whole files into optional values, sorted or insertion-ordered. The public
 * readers all pass through one of two `analisar` templates, which check the bracket depth first
 * and call nlohmann only on text that passes. The file readers load the bytes into memory and then
 * take the same route as text.
 */
#include "tavix_core/leitura_json.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace tavix::leitura_json {

namespace {

template <class J>
std::optional<J> analisar(std::string_view texto) {
    if (!profundidade_aceita(texto)) return std::nullopt;
    try {
        // The `false` makes a syntax error come back as a discarded value instead of an exception;
        // the catch is still needed for other failures, such as running out of memory.
        J v = J::parse(texto, nullptr, false);
        if (v.is_discarded()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

template <class J>
std::optional<J> analisar(std::string_view texto, std::string& motivo) {
    if (!profundidade_aceita(texto)) {
        motivo = "aninhado além de " + std::to_string(PROFUNDIDADE_MAXIMA) + " níveis";
        return std::nullopt;
    }
    try {
        // Exceptions stay on here, unlike in the quiet overload, because their text is what fills
        // `motivo`.
        return J::parse(texto);
    } catch (const nlohmann::json::exception& e) {
        motivo = e.what();
    } catch (const std::exception& e) {
        motivo = e.what();
    } catch (...) {
        motivo = "falha desconhecida";
    }
    return std::nullopt;
}

std::optional<std::string> bytes_de(const std::filesystem::path& arquivo) {
    try {
        std::ifstream f(arquivo, std::ios::binary);
        if (!f) return std::nullopt;
        std::ostringstream s;
        s << f.rdbuf();
        // An empty file is not a read failure: it yields empty text, which the parser then
        // refuses.
        if (f.bad()) return std::nullopt;
        return s.str();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool profundidade_aceita(std::string_view texto, int maximo) {
    int nivel = 0;
    bool em_texto = false;
    bool escape = false;
    for (const char c : texto) {
        if (em_texto) {
            // The character after a backslash is skipped, so in "a\"[" the escaped quote does not
            // end the string and the bracket is not counted.
            if (escape) escape = false;
            else if (c == '\\') escape = true;
            else if (c == '"') em_texto = false;
            continue;
        }
        switch (c) {
            case '"': em_texto = true; break;
            case '[':
            case '{':
                // With `maximo` 2, [[1],[2]] peaks at level 2 and passes, while [[[ is refused at
                // its third bracket.
                if (++nivel > maximo) return false;
                break;
            case ']':
            case '}':
                // Stopping at zero keeps stray closing brackets from earning extra depth for later
                // openings.
                if (nivel > 0) --nivel;
                break;
            default: break;
        }
    }
    return true;
}

std::optional<nlohmann::json> ler(std::string_view texto) { return analisar<nlohmann::json>(texto); }

std::optional<nlohmann::ordered_json> ler_ordenado(std::string_view texto) {
    return analisar<nlohmann::ordered_json>(texto);
}

std::optional<nlohmann::json> ler(std::string_view texto, std::string& motivo) {
    return analisar<nlohmann::json>(texto, motivo);
}

std::optional<nlohmann::ordered_json> ler_ordenado(std::string_view texto, std::string& motivo) {
    return analisar<nlohmann::ordered_json>(texto, motivo);
}

std::optional<nlohmann::json> ler_arquivo(const std::filesystem::path& arquivo) {
    const auto bytes = bytes_de(arquivo);
    if (!bytes) return std::nullopt;
    return ler(*bytes);
}

std::optional<nlohmann::ordered_json> ler_arquivo_ordenado(const std::filesystem::path& arquivo) {
    const auto bytes = bytes_de(arquivo);
    if (!bytes) return std::nullopt;
    return ler_ordenado(*bytes);
}

}  // namespace tavix::leitura_json
