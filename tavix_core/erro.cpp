#include "tavix_core/erro.hpp"

#include <filesystem>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"

namespace tavix {

std::string para_o_jogador(const std::exception& e) {
    if (const auto* erro = dynamic_cast<const Erro*>(&e)) return erro->na_lingua();
    if (const auto* fs_erro = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // The library's text is its step in English and the system's words: Portuguese reads
        // it as it always did, another language reads the cause and the path in its own.
        if (i18n::get_language() != i18n::DEFAULT_LANGUAGE) {
            const std::string causa = paths::causa(fs_erro->code()).na_lingua;
            if (fs_erro->path1().empty()) return i18n::t("importar.falha_no_disco", {{"causa", causa}});
            return i18n::t("importar.falha_no_disco_em", {{"causa", causa}, {"caminho", fs_erro->path1().string()}});
        }
    }
    return e.what();
}

i18n::Frase frase_do_erro(const std::exception& e) { return {e.what(), para_o_jogador(e)}; }

}  // namespace tavix
