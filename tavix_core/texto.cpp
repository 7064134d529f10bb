/*
 * Changes, trims, checks and cuts text, either by Unicode code point or by ASCII byte. Most
 * Unicode functions pass two callbacks to percorrer(), one for valid sequences and one for stray
 * bytes, and differ in what those callbacks append or record. The ASCII functions fold byte by
 * byte without the locale and leave bytes from 0x80 up alone. No state is kept between calls.
 */
#include "tavix_core/texto.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <ctime>

namespace tavix::texto {

namespace {

// U+FFFD, which stands for each byte that is not part of valid UTF-8.
constexpr std::string_view SUBSTITUTO = "\xEF\xBF\xBD";

// Walks `s` one code point at a time: `ponto(cp, inicio, tamanho)` for each valid UTF-8
// sequence, `invalido(posicao)` for each byte that is not part of one.
template <class Ponto, class Invalido>
void percorrer(std::string_view s, Ponto ponto, Invalido invalido) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    utf8proc_ssize_t i = 0;
    while (i < n) {
        utf8proc_int32_t cp = p[i];
        // ASCII skips the library call, as cp already holds the byte. Otherwise utf8proc_iterate()
        // gives the sequence length, or a negative value when the bytes are invalid or cut short.
        const utf8proc_ssize_t k = p[i] < 0x80 ? 1 : utf8proc_iterate(p + i, n - i, &cp);
        if (k <= 0) {
            invalido(static_cast<std::size_t>(i));
            // Moves on by a single byte, so valid text right after a bad byte is still found: 0xC3
            // followed by "A" reports position 0 as invalid and then "A" as a code point.
            ++i;
            continue;
        }
        ponto(static_cast<char32_t>(cp), static_cast<std::size_t>(i), static_cast<std::size_t>(k));
        i += k;
    }
}

}  // namespace

// The result may differ in length from the input: the Kelvin sign U+212A takes three bytes and
// becomes the one-byte "k".
std::string minusculas(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    percorrer(
        s,
        [&](char32_t cp, std::size_t, std::size_t) {
            if (cp < 0x80) {
                r.push_back(cp >= 'A' && cp <= 'Z' ? static_cast<char>(cp - 'A' + 'a') : static_cast<char>(cp));
                return;
            }
            // Four bytes is the longest UTF-8 sequence.
            utf8proc_uint8_t buf[4];
            const auto m = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)), buf);
            r.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        },
        [&](std::size_t i) { r.push_back(s[i]); });
    return r;
}

// Folding can turn one letter into several, which minusculas() cannot do: "Straße" and "STRASSE"
// both become "strasse".
std::string dobrar(std::string_view s) {
    utf8proc_uint8_t* saida = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                static_cast<utf8proc_ssize_t>(s.size()), &saida,
                                static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE));
    if (n < 0) {
        // utf8proc_map() allocates its result with malloc, so it is released with free on both
        // paths; free accepts null.
        std::free(saida);
        return minusculas(s);
    }
    std::string r(reinterpret_cast<const char*>(saida), static_cast<std::size_t>(n));
    std::free(saida);
    return r;
}

// Includes the separators U+001C to U+001F and the no-break spaces U+00A0 and U+202F, but not the
// zero-width space U+200B.
bool e_espaco(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Records where the first kept character starts and the last one ends, so inner spaces survive: "
// a b " gives ini 2 and fim 5, hence "a b". Text made only of white space gives an empty string.
std::string aparar(std::string_view s) {
    std::size_t ini = 0, fim = 0;
    bool achou = false;
    auto conta = [&](std::size_t i, std::size_t n) {
        if (!achou) ini = i;
        achou = true;
        fim = i + n;
    };
    percorrer(
        s,
        [&](char32_t cp, std::size_t i, std::size_t n) {
            if (!e_espaco(cp)) conta(i, n);
        },
        [&](std::size_t i) { conta(i, 1); });  // a byte that is not UTF-8 is never white space
    return achou ? std::string(s.substr(ini, fim - ini)) : std::string();
}

std::string aparar_ascii(std::string_view s) {
    constexpr std::string_view brancos = " \t\r\n\f\v";
    const auto i = s.find_first_not_of(brancos);
    if (i == std::string_view::npos) return {};
    // Cannot be npos here, because the search above found at least one character to keep.
    const auto f = s.find_last_not_of(brancos);
    return std::string(s.substr(i, f - i + 1));
}

namespace {
char baixo_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string minusculas_ascii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = baixo_ascii(c);
    return r;
}

std::string maiusculas_ascii(std::string_view s) {
    std::string r(s);
    for (auto& c : r) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return r;
}

bool iguais_ascii(std::string_view a, std::string_view b) {
    // ASCII folding keeps the length, so different sizes already mean different texts.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (baixo_ascii(a[i]) != baixo_ascii(b[i])) return false;
    }
    return true;
}

bool termina_com_ascii(std::string_view s, std::string_view fim) {
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the ending. An empty ending matches any text.
    return s.size() >= fim.size() && iguais_ascii(s.substr(s.size() - fim.size()), fim);
}

bool comeca_com_ascii(std::string_view s, std::string_view inicio) {
    return s.size() >= inicio.size() && iguais_ascii(s.substr(0, inicio.size()), inicio);
}

// Each bad byte gets its own U+FFFD, so a three-byte character cut after two bytes gives two of
// them, and the result can outgrow the reserved size.
std::string utf8_substituindo(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    percorrer(
        s, [&](char32_t, std::size_t i, std::size_t n) { r.append(s.data() + i, n); },
        [&](std::size_t) { r += SUBSTITUTO; });
    return r;
}

bool utf8_valido(std::string_view s) {
    bool valido = true;
    percorrer(s, [](char32_t, std::size_t, std::size_t) {}, [&](std::size_t) { valido = false; });
    return valido;
}

namespace {

bool e_controle(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Most of these are also control characters, so para_exibir() has to test for breaks first;
// otherwise they would be dropped and the words around them joined.
bool e_quebra(char32_t cp) {
    return cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 || cp == 0x2028 ||
           cp == 0x2029;
}

// Classes R and AL cover letters such as Hebrew and Arabic; right-to-left digits and marks alone
// do not count.
bool da_direita_para_esquerda(char32_t cp) {
    const auto classe = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->bidi_class;
    return classe == UTF8PROC_BIDI_CLASS_R || classe == UTF8PROC_BIDI_CLASS_AL;
}

}  // namespace

bool e_controle_de_direcao(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

std::string linha_unica(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    percorrer(
        s,
        [&](char32_t cp, std::size_t i, std::size_t n) {
            // The two separators are named here because they lie outside the ranges of
            // e_controle(). Each character gives its own space, so CR LF becomes two.
            if (e_controle(cp) || cp == 0x2028 || cp == 0x2029) {
                r.push_back(' ');
            } else if (!e_controle_de_direcao(cp)) {
                r.append(s.data() + i, n);
            }
        },
        [&](std::size_t) { r += SUBSTITUTO; });
    return r;
}

std::string para_exibir(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    bool rtl = false;
    percorrer(
        s,
        [&](char32_t cp, std::size_t i, std::size_t n) {
            if (e_quebra(cp)) {
                r.push_back(' ');
            } else if (!e_controle(cp) && !e_controle_de_direcao(cp)) {
                // Only characters that are kept can set the flag. Right-to-left letters start at
                // U+0590, so lower code points skip the property lookup.
                rtl = rtl || (cp >= 0x0590 && da_direita_para_esquerda(cp));
                r.append(s.data() + i, n);
            }
        },
        [&](std::size_t) { r += SUBSTITUTO; });
    if (!rtl) return r;
    // The loop has already dropped any U+2069 in the text, so the content cannot close this
    // isolate early.
    return "\u2068" + r + "\u2069";
}

std::string primeiros(std::string_view s, std::size_t n) {
    std::size_t pontos = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a sequence; any other byte starts a code point. The
        // cut falls just before code point n + 1: for "éab" and n = 2 it comes at byte 3, giving
        // "éa".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (pontos == n) return std::string(s.substr(0, i));
            ++pontos;
        }
    }
    return std::string(s);
}

std::string agora_local(const char* formato) {
    const std::time_t agora = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&agora, &local);
    char buf[64];
    // strftime returns 0 when the result does not fit in the buffer with its terminator, which
    // gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, formato, &local);
    return std::string(buf, n);
}

}  // namespace tavix::texto
