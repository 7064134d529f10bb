#pragma once
// Small Unicode text helpers shared by the modules that compare names.
#include <string>
#include <string_view>

namespace tavix::texto {

// Lower case by Unicode rules, code point by code point; bytes that are not UTF-8 stay as
// they are.
std::string minusculas(std::string_view s);

// Case-folded text (Unicode case folding), for comparisons made without regard to case;
// text that is not UTF-8 falls back to minusculas().
std::string dobrar(std::string_view s);

// Unicode white space, as the trimming below counts it.
bool e_espaco(char32_t c);

// Without leading and trailing Unicode white space.
std::string aparar(std::string_view s);

// Without leading and trailing ASCII white space (space, \t, \r, \n, \f, \v).
std::string aparar_ascii(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_substituindo(std::string_view s);

}  // namespace tavix::texto
