#include "tavix_core/gdrom.hpp"

#include <cstdlib>
#include <set>

#include <utf8proc.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"

namespace tavix::gdrom {

namespace {

std::string minusculas(const std::string& s) {
    utf8proc_uint8_t* saida = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                static_cast<utf8proc_ssize_t>(s.size()), &saida,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE));
    if (n < 0) {
        std::free(saida);
        return fakeroms::minusculas(s);
    }
    std::string r;
    const auto* p = saida;
    const auto* fim = saida + n;
    while (p < fim) {
        utf8proc_int32_t c = 0;
        const auto k = utf8proc_iterate(p, fim - p, &c);
        if (k <= 0) break;
        utf8proc_uint8_t buf[4];
        const auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
        r.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        p += k;
    }
    std::free(saida);
    return r;
}

// The stem of a storage file: the name without its last extension.
std::string radical_do_arquivo(const std::string& file) {
    return file.substr(0, file.size() - paths::sufixo(file).size());
}

bool no_catalogo(const std::string& sistema, const std::string& nome) {
    const std::string alvo = minusculas(nome);
    for (const auto& j : db::games_for_system(sistema)) {
        if (minusculas(j.file) == alvo) return true;
    }
    return false;
}

}  // namespace

bool is_pair_system(const std::string& sistema) {
    return fakeroms::KEEP_ZIP.count(fakeroms::minusculas(sistema)) > 0;
}

std::optional<std::string> cart_for(const std::string& sistema, const std::string& file) {
    if (!is_pair_system(sistema)) return std::nullopt;
    const std::string cart = radical_do_arquivo(file) + ".zip";
    if (!no_catalogo(sistema, cart)) return std::nullopt;
    return cart;
}

bool is_redundant_data_entry(const std::string& sistema, const std::string& file) {
    if (fakeroms::minusculas(paths::sufixo(file)) != DATA_SUFFIX) return false;
    return cart_for(sistema, file).has_value();
}

}  // namespace tavix::gdrom
