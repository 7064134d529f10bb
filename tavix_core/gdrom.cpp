#include "tavix_core/gdrom.hpp"

#include <set>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::gdrom {

namespace {

// The stem of a storage file: the name without its last extension.
std::string radical_do_arquivo(const std::string& file) {
    return file.substr(0, file.size() - paths::sufixo(file).size());
}

bool no_catalogo(const std::string& sistema, const std::string& nome) {
    const std::string alvo = texto::minusculas(nome);
    for (const auto& j : db::games_for_system(sistema)) {
        if (texto::minusculas(j.file) == alvo) return true;
    }
    return false;
}

}  // namespace

bool is_pair_system(const std::string& sistema) {
    return fakeroms::KEEP_ZIP.count(texto::minusculas_ascii(sistema)) > 0;
}

std::optional<std::string> cart_for(const std::string& sistema, const std::string& file) {
    if (!is_pair_system(sistema)) return std::nullopt;
    const std::string cart = radical_do_arquivo(file) + ".zip";
    if (!no_catalogo(sistema, cart)) return std::nullopt;
    return cart;
}

bool is_redundant_data_entry(const std::string& sistema, const std::string& file) {
    if (texto::minusculas_ascii(paths::sufixo(file)) != DATA_SUFFIX) return false;
    return cart_for(sistema, file).has_value();
}

}  // namespace tavix::gdrom
