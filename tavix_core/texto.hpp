#pragma once
// Small Unicode text helpers shared by the modules that compare names.
#include <string>
#include <string_view>

namespace tavix::texto {

// Lower case by Unicode rules, code point by code point; bytes that are not UTF-8 stay as
// they are.
std::string minusculas(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_substituindo(std::string_view s);

}  // namespace tavix::texto
