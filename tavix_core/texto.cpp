#include "tavix_core/texto.hpp"

#include <utf8proc.h>

namespace tavix::texto {

std::string minusculas(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    utf8proc_ssize_t i = 0;
    while (i < n) {
        const auto c = p[i];
        if (c < 0x80) {
            r.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const auto k = utf8proc_iterate(p + i, n - i, &cp);
        if (k <= 0) {
            r.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        utf8proc_uint8_t buf[4];
        const auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        r.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        i += k;
    }
    return r;
}

std::string utf8_substituindo(std::string_view s) {
    std::string r;
    r.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    utf8proc_ssize_t i = 0;
    while (i < n) {
        utf8proc_int32_t cp = 0;
        const auto k = utf8proc_iterate(p + i, n - i, &cp);
        if (k <= 0) {
            r += "\xEF\xBF\xBD";
            ++i;
        } else {
            r.append(s.data() + i, static_cast<std::size_t>(k));
            i += k;
        }
    }
    return r;
}

}  // namespace tavix::texto
