#pragma once
// The text helpers every module shares: one owner, two families.
//
// Unicode forms (`minusculas`, `dobrar`, `aparar`) are for names a person reads: game and
// file names, display names, gamelist text. ASCII forms carry the suffix `_ascii` and touch
// only the 26 ASCII letters and ASCII white space: they are for protocol text (HTTP header
// names and values, hex digests, URL schemes), extensions and system ids, where a rule says
// the comparison is on ASCII. Pure functions; any thread; nothing raises.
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

// ASCII lower case: only 'A'..'Z' change; every other byte stays as it is.
std::string minusculas_ascii(std::string_view s);

// ASCII upper case: only 'a'..'z' change.
std::string maiusculas_ascii(std::string_view s);

// Equal when compared with ASCII letters folded to lower case.
bool iguais_ascii(std::string_view a, std::string_view b);

// `s` ends with `fim` when ASCII letters of both are folded to lower case.
bool termina_com_ascii(std::string_view s, std::string_view fim);

// `s` starts with `inicio` when ASCII letters of both are folded to lower case.
bool comeca_com_ascii(std::string_view s, std::string_view inicio);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_substituindo(std::string_view s);

// True when every byte of the text is part of valid UTF-8.
bool utf8_valido(std::string_view s);

// Text made fit for one line of a log or a label: bytes that are not UTF-8 become U+FFFD,
// every control character (C0, DEL and C1, CR, LF and tab included) and the Unicode line
// and paragraph separators (U+2028, U+2029) a space, and the direction controls (see
// e_controle_de_direcao) are dropped, so a name cannot turn the rest of the line around.
std::string linha_unica(std::string_view s);

// The characters that change the direction of the text around them: the embeddings and
// overrides U+202A..U+202E, the isolates U+2066..U+2069 and the marks U+200E, U+200F and
// U+061C.
bool e_controle_de_direcao(char32_t c);

// A text from outside (the room service, another player) as it may be shown in a label:
// bytes that are not UTF-8 become U+FFFD; line breaks and tabs (CR, LF, tab, VT, FF, NEL,
// U+2028, U+2029) a space; every other control character (C0, DEL, C1) and every direction
// control are dropped. A text that still holds right-to-left letters comes back inside
// U+2068 ... U+2069 (first-strong isolate), so it reads in its own direction and can never
// reorder the words that the launcher puts around it; any other text comes back without
// them.
std::string para_exibir(std::string_view s);

// The first `n` code points of UTF-8 text (a cut never splits a sequence).
std::string primeiros(std::string_view s, std::size_t n);

// The current local date and time in `formato` (strftime's conversions; at most 63 bytes).
std::string agora_local(const char* formato);

}  // namespace tavix::texto
