/*
 * Pairs the cartridge and the disc data of one game by name alone: both share a stem, so either
 * storage name leads to the other and to the same data folder. The catalogue lookups build the
 * sibling's name and confirm it in the store; missing_data_part adds the disk check, and its
 * answer is what fetch_data_part takes as its piece. Fetching goes link, download, staging folder,
 * merge, and a failure before the merge leaves the data folder alone. Nothing is cached between
 * calls.
 */
#include "tavix_core/gdrom.hpp"

#include <optional>
#include <set>
#include <stdexcept>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::gdrom {

namespace {

// The stem of a storage file: the name without its last extension.
std::string radical_do_arquivo(const std::string& file) {
    return file.substr(0, file.size() - paths::sufixo(file).size());
}

// Linear scan of the system's catalogue that ignores letter case; a store error passes through to
// the caller.
bool no_catalogo(const std::string& sistema, const std::string& nome) {
    const std::string alvo = texto::minusculas(nome);
    for (const auto& j : db::games_for_system(sistema)) {
        if (texto::minusculas(j.file) == alvo) return true;
    }
    return false;
}

constexpr const char* TAG = "GDROM";

void log(const std::string& m) { paths::log(TAG, m); }

}  // namespace

// KEEP_ZIP is searched with the lowered name, so its entries must be lower case to match.
bool is_pair_system(const std::string& sistema) {
    return fakeroms::KEEP_ZIP.count(texto::minusculas_ascii(sistema)) > 0;
}

std::optional<std::string> cart_for(const std::string& sistema, const std::string& file) {
    if (!is_pair_system(sistema)) return std::nullopt;
    // The result carries the caller's spelling of the stem, not the catalogue's: "GAME.RAR" gives
    // "GAME.zip" even where the catalogue holds "game.zip".
    const std::string cart = radical_do_arquivo(file) + ".zip";
    if (!no_catalogo(sistema, cart)) return std::nullopt;
    return cart;
}

bool is_redundant_data_entry(const std::string& sistema, const std::string& file) {
    // The suffix is tested first, so other files cost no store read.
    if (texto::minusculas_ascii(paths::sufixo(file)) != DATA_SUFFIX) return false;
    return cart_for(sistema, file).has_value();
}

std::optional<std::string> data_part_for(const std::string& sistema, const std::string& file) {
    if (!is_pair_system(sistema)) return std::nullopt;
    const std::string piece = radical_do_arquivo(file) + DATA_SUFFIX;
    if (!no_catalogo(sistema, piece)) return std::nullopt;
    return piece;
}

// X.zip and X.rar both lead to the folder X, so callers may pass either piece.
std::filesystem::path data_dir(const std::string& sistema, const std::string& file) {
    return paths::juntar_seguro(paths::system_dir(sistema), radical_do_arquivo(file));
}

// An error while looking at the folder counts as not installed, so missing_data_part then still
// offers the piece.
bool is_data_installed(const std::string& sistema, const std::string& file) {
    try {
        const auto pasta = data_dir(sistema, file);
        if (!paths::e_pasta(pasta)) return false;
        for (const auto& p : paths::varrer(pasta, true)) {
            if (paths::e_arquivo(p) && !fakeroms::is_fake(p)) return true;
        }
    } catch (...) {
    }
    return false;
}

std::optional<std::string> missing_data_part(const std::string& sistema, const std::string& file) {
    auto piece = data_part_for(sistema, file);
    if (!piece || is_data_installed(sistema, file)) return std::nullopt;
    return piece;
}

bool fetch_data_part(const std::string& sistema, const std::string& piece,
                     const downloader::ProgressCb& progress_cb, const downloader::Evento* cancel) {
    namespace fs = std::filesystem;
    const fs::path pasta = paths::system_dir(sistema);
    fs::create_directories(pasta);
    const fs::path temp = paths::temp_dir(sistema);
    const std::string rotulo = sistema + "/" + piece;
    proxy_client::Link link;
    try {
        link = proxy_client::get_link(sistema, piece);
        // An empty url list joins the ProxyError path, which also keeps front() below from running
        // on an empty list.
        if (link.urls.empty()) throw proxy_client::ProxyError("sem url");
    } catch (const proxy_client::ProxyError& e) {
        log(rotulo + ": sem link (" + e.what() + ")");
        return false;
    }
    // Declared outside the try so the cleanup at the end can see them; an empty path means that
    // step was never reached.
    fs::path arquivo, preparo;
    std::error_code ec;
    try {
        arquivo = paths::juntar_seguro(temp, piece);
        emufix::download_with_fallback(sistema, piece, link.urls.front(), arquivo, progress_cb, cancel, link.md5);
        // Extracted aside first: only a complete extraction reaches the system folder.
        preparo = paths::juntar_seguro(temp, "_dados-" + radical_do_arquivo(piece));
        // Leftovers of an interrupted run would mix with the new files, so a failure to delete
        // them throws and stops the install.
        fs::remove_all(preparo);
        extractor::OpcoesExtracao opcoes;
        opcoes.cancel = cancel;
        extractor::extract(arquivo, preparo, opcoes);
        // Only the game's own folder moves into the system folder: any other entry of the
        // archive (another game's folder, a cartridge, the console's gamelist) stays out.
        const std::string nome = radical_do_arquivo(piece);
        std::optional<fs::path> do_jogo;
        for (const auto& entrada : fs::directory_iterator(preparo)) {
            const std::string n = entrada.path().filename().string();
            if (n == nome && paths::e_pasta_real(entrada.path())) {
                do_jogo = entrada.path();
            } else {
                log(rotulo + ": entrada do pacote ignorada: " + n);
            }
        }
        // Thrown inside the try, so it gets the same log line and cleanup as a failed download.
        if (!do_jogo) throw std::runtime_error("o pacote não traz a pasta " + nome);
        extractor::detail::merge_into(*do_jogo, data_dir(sistema, piece));
        // The data is in place by now: the error_code forms keep a failed cleanup from turning
        // success into false.
        fs::remove_all(preparo, ec);
        fs::remove(arquivo, ec);
        log(rotulo + ": dados instalados em " + data_dir(sistema, piece).string());
        return true;
    } catch (const std::exception& e) {
        log(rotulo + ": falhou (" + e.what() + ")");
    } catch (...) {
        // Whatever does not derive from std::exception ends here and is logged as a cancellation.
        log(rotulo + ": falhou (cancelado)");
    }
    if (!arquivo.empty()) fs::remove(arquivo, ec);
    if (!preparo.empty()) fs::remove_all(preparo, ec);
    return false;
}

void remove_data_part(const std::string& sistema, const std::string& file) {
    try {
        // Without this guard, a folder that merely shares the stem would be deleted for a game
        // that has no data piece.
        if (!data_part_for(sistema, file)) return;
        std::error_code ec;
        const auto pasta = data_dir(sistema, file);
        std::filesystem::remove_all(pasta, ec);
        log(sistema + ": dados de " + radical_do_arquivo(file) + DATA_SUFFIX + " removidos");
    } catch (...) {
    }
}

}  // namespace tavix::gdrom
