/*
 * Keeps the updates and DLCs of the games of certain systems apart from the game list: recognises
 * them by the bracketed ids in their file names, stores them as database rows and fetches them
 * beside the game. The catalogue path goes from the server's listing through separar to the stored
 * rows, and conferir_disco then sets each row's installed state from the console folder. The
 * download path compares the wanted rows with the files on disk, fetches what is missing, removes
 * superseded updates and hides the files in the gamelist. The database rows and the console folder
 * are the state shared by both paths, and the folder decides what counts as installed.
 */
#include "tavix_core/extras.hpp"


#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <tuple>

#include <utf8proc.h>

#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/padrao.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/sync.hpp"
#include "tavix_core/traducoes.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::extras {

// Names must be lower-case here, because tem_extras lowers the name it is given before looking it
// up.
const std::set<std::string> SISTEMAS = {"switch"};
// Lower-case and with the dot, to match what ext_minuscula returns for a name such as "Game.NSP".
const std::set<std::string> EXTS = {".nsp", ".xci", ".nsz", ".xcz"};

namespace {

// Size of a fake ROM: a real file is larger.
constexpr std::uintmax_t TAMANHO_FAKE = 16;

// The phantom console that older catalogue listings made of the extras folder.
constexpr const char* CONSOLE_FANTASMA = "dlcs";

void log_extras(const std::string& msg) { paths::log(TAG, msg); }

// Wall-clock seconds since the epoch, so that a stamp stored in the settings can still be compared
// after a restart.
std::int64_t agora() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using texto::minusculas;

// Written out by hand because std::isxdigit is undefined for negative char values, which the bytes
// of accented names can be.
bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The last path component of a name ("/" or "\" separated).
std::string_view ultimo_componente(std::string_view nome) {
    const auto i = nome.find_last_of("/\\");
    return i == std::string_view::npos ? nome : nome.substr(i + 1);
}

std::string ext_minuscula(std::string_view nome) {
    return texto::minusculas_ascii(paths::sufixo(ultimo_componente(nome)));
}

// A regular file larger than a fake ROM that does not begin with the fake ROM's marker.
bool arquivo_real(const fs::path& p) {
    // With an error code nothing throws: a path that is missing or cannot be read simply counts as
    // not real.
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const auto n = fs::file_size(p, ec);
    // The size test comes first, so a file of 16 bytes or less is refused without the marker test.
    if (ec || n <= TAMANHO_FAKE) return false;
    return !fakeroms::is_fake(p);
}

// A missing version sorts as -1, below every version read from a name, including v0.
std::int64_t versao_ordem(const std::optional<std::int64_t>& v) { return v.value_or(-1); }

// One extra file of a game lying in the console folder.
struct ArquivoDoJogo {
    // UPDATE or DLC, as classificar decided.
    std::string tipo;
    // The number of the "[v...]" group; none when the name has no such group.
    std::optional<std::int64_t> versao;
    fs::path caminho;
};

// The extra files of one game on the disk: a cheap name filter (extension and the first
// 12 digits of the TitleID) before anything is opened, since the folder holds hundreds of
// fake ROMs; then the exact classification and the real-file test.
std::vector<ArquivoDoJogo> arquivos_do_jogo(const std::string& sistema, const std::string& base_tid) {
    std::vector<ArquivoDoJogo> r;
    // Extras share these 12 digits with their game because classificar clears just the low 13
    // bits: three hex digits and one bit of the 13th. For base 0100ABCD12344000 a DLC can be
    // 0100ABCD12345001, which differs from the 13th digit on.
    const std::string prefixo = texto::maiusculas_ascii(base_tid).substr(0, 12);
    std::error_code ec;
    const fs::path pasta = paths::system_dir(sistema);
    std::vector<fs::path> itens;
    // The increment that takes an error code replaces a range-for, whose step would throw if the
    // folder became unreadable midway.
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        itens.push_back(it->path());
    }
    // A missing folder or a listing that broke off gives no files at all, not a partial list.
    if (ec) return {};
    std::sort(itens.begin(), itens.end());
    for (const auto& p : itens) {
        const std::string nome = p.filename().string();
        if (!EXTS.count(ext_minuscula(nome))) continue;
        // Searches the whole name, not just the brackets, so it can let a wrong file through; the
        // exact base comparison two lines below settles it.
        if (texto::maiusculas_ascii(nome).find(prefixo) == std::string::npos) continue;
        const auto classe = do_arquivo(sistema, nome);
        if (!classe || classe->base_tid != texto::maiusculas_ascii(base_tid)) continue;
        if (!arquivo_real(p)) continue;
        r.push_back({classe->tipo, versao_de(nome), p});
    }
    return r;
}

// The installed flag and the size on disk are not carried over; conferir_disco sets them again
// from the folder after the rows are replaced.
EntradaDeExtra para_entrada(const db::Extra& e) {
    EntradaDeExtra r;
    r.file = e.file;
    r.base_tid = e.base_tid;
    r.tipo = e.tipo;
    r.versao = e.versao;
    r.size = e.size;
    r.md5 = e.md5;
    r.origem = e.origem;
    return r;
}

// A row with no origin, or an empty one, belongs to the console itself. atualizar_catalogo relies
// on this to tell the console's own rows from those of the extras listing.
std::string origem_de(const std::optional<std::string>& origem, const std::string& sistema) {
    return origem && !origem->empty() ? *origem : sistema;
}

// Moves a file, copying across file systems.
void mover(const fs::path& de, const fs::path& para) {
    std::error_code ec;
    fs::rename(de, para, ec);
    if (!ec) return;
    // This overload throws when the copy fails, so the source is removed only after a complete
    // copy.
    fs::copy_file(de, para, fs::copy_options::overwrite_existing);
    fs::remove(de);
}

// Downloads one extra into the console folder; returns the final path.
fs::path baixar_um(const std::string& sistema, const db::Extra& linha, const OpcoesBaixar& op) {
    // The link is requested under the system that listed the file, while the folders and database
    // rows below use the console's own name.
    const std::string sistema_do_link = origem_de(linha.origem, sistema);
    // The file name comes from the server: it only ever becomes a path inside these two
    // folders.
    const fs::path temporario = paths::juntar_seguro(paths::temp_dir(sistema), linha.file);
    const fs::path final = paths::juntar_seguro(paths::system_dir(sistema), linha.file);

    const proxy_client::Link link = proxy_client::get_link(sistema_do_link, linha.file);
    if (link.urls.size() != 1) {
        throw downloader::DownloadError("extra em várias partes não é suportado");
    }
    // The link's size wins over the catalogue's; 0 means that neither gave a positive size.
    std::int64_t esperado = 0;
    if (link.bytes && *link.bytes > 0) {
        esperado = *link.bytes;
    } else if (linha.size > 0) {
        esperado = linha.size;
    }

    // Two levels are needed: the inner one switches to the proxy's stream after a failed download,
    // and the outer one sees an interruption of either attempt.
    try {
        try {
            if (op.cdn) {
                op.cdn(link.urls[0], temporario, op.cancel, op.pause, op.progresso, esperado);
            } else {
                downloader::download(link.urls[0], temporario, op.cancel, op.pause, op.progresso,
                                     true, esperado);
            }
        } catch (const downloader::DownloadInterrupted&) {
            // Comes before the general handler so that an interruption does not start the second
            // attempt.
            throw;
        } catch (const downloader::DownloadError&) {
            // Kept because a bare throw inside the ProxyError handler would rethrow that error;
            // the caller should see why the first download failed.
            const std::exception_ptr primeiro = std::current_exception();
            std::string stream;
            try {
                stream = proxy_client::stream_url(sistema_do_link, linha.file);
            } catch (const proxy_client::ProxyError&) {
                std::rethrow_exception(primeiro);
            }
            downloader::download(stream, temporario, op.cancel, op.pause, op.progresso, true,
                                 esperado);
        }
    } catch (const downloader::DownloadInterrupted&) {
        // The temporary file stays where it is, and its path goes into the suspended row.
        db::upsert_download(sistema, linha.file,
                            {{"state", std::string(db::STATE_SUSPENDED)},
                             {"temp_path", temporario.string()}});
        throw;
    }

    // The catalogue's hash comes first, then the link's. When both are missing or empty the file
    // is accepted without a hash check.
    std::optional<std::string> md5 = linha.md5;
    if (!md5 || md5->empty()) md5 = link.md5;
    if (md5 && !md5->empty() && !downloader::verify_md5(temporario, *md5, op.cancel)) {
        // The damaged file is deleted before the error is raised, so its bytes do not stay behind
        // for a later attempt. A failure to delete it does not hide the hash error.
        std::error_code ec;
        fs::remove(temporario, ec);
        throw downloader::DownloadError("o arquivo chegou com defeito (hash não confere)");
    }

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is found too, where a plain exists
    // would miss it. A fake ROM or such a link is cleared here; a real file is left for the move
    // to replace.
    if (fs::exists(fs::symlink_status(final, ec)) && !arquivo_real(final)) fs::remove(final);
    mover(temporario, final);

    // The records change only after the file is in its final place: a failed move throws first and
    // leaves the download row and the installed flag as they were.
    db::delete_download(sistema, linha.file);
    db::set_extra_installed(sistema, linha.file, true,
                            static_cast<std::int64_t>(paths::tamanho(final)));
    return final;
}

}  // namespace

// ---- classification ----

bool tem_extras(const std::string& sistema) { return SISTEMAS.count(texto::minusculas_ascii(sistema)) > 0; }

// Looks for the first "[", 16 hex digits and "]", 18 characters in all, and returns the digits in
// upper case so that ids compare as plain strings. In "Game [0100abcd12344800][v65536].nsp" the
// result is 0100ABCD12344800. Writing the bound as i + 17 keeps a text shorter than that from
// wrapping the unsigned size.
std::optional<std::string> title_id_de(std::string_view texto) {
    for (std::size_t i = 0; i + 17 < texto.size(); ++i) {
        if (texto[i] != '[' || texto[i + 17] != ']') continue;
        const std::string_view grupo = texto.substr(i + 1, 16);
        if (std::all_of(grupo.begin(), grupo.end(), hex)) return texto::maiusculas_ascii(grupo);
    }
    return std::nullopt;
}

// Reads the first usable "[v<digits>]" group, with "v" in either case: "[v65536]" gives 65536. The
// bound i + 3 fits the shortest possible group, "[v0]".
std::optional<std::int64_t> versao_de(std::string_view texto) {
    for (std::size_t i = 0; i + 3 < texto.size(); ++i) {
        if (texto[i] != '[' || (texto[i + 1] != 'v' && texto[i + 1] != 'V')) continue;
        std::size_t j = i + 2;
        while (j < texto.size() && texto[j] >= '0' && texto[j] <= '9') ++j;
        // Refuses "[v]" and groups with anything but digits after the "v", such as "[v1.2]"; the
        // search goes on from the next character.
        if (j == i + 2 || j >= texto.size() || texto[j] != ']') continue;
        std::int64_t n = 0;
        const auto [fim, erro] = std::from_chars(texto.data() + i + 2, texto.data() + j, n);
        // A number too large for 64 bits fails the conversion, and the search continues instead of
        // returning a wrong value.
        if (erro == std::errc() && fim == texto.data() + j) return n;
    }
    return std::nullopt;
}

// Splits the id into its low 13 bits, which give the kind, and the rest, which is the game's base
// id. 0100ABCD12344800 has low bits 0x0800, an update; 0100ABCD12345001 has 0x1001, a DLC; both
// have base 0100ABCD12344000. Low bits of 0, as in a game's own id, of exactly 0x1000 or of any
// other value up to there are no extra.
std::optional<Classe> classificar(std::string_view tid) {
    if (tid.size() != 16 || !std::all_of(tid.begin(), tid.end(), hex)) return std::nullopt;
    std::uint64_t n = 0;
    const auto [fim, erro] = std::from_chars(tid.data(), tid.data() + tid.size(), n, 16);
    if (erro != std::errc() || fim != tid.data() + tid.size()) return std::nullopt;
    const std::uint64_t baixo = n & 0x1FFFULL;
    const std::uint64_t base = n & ~0x1FFFULL;
    std::string tipo;
    if (baixo == 0x0800) {
        tipo = UPDATE;
    } else if (baixo > 0x1000) {
        tipo = DLC;
    } else {
        return std::nullopt;
    }
    char buf[17] = {};
    const auto r = std::to_chars(buf, buf + 16, base, 16);
    std::string texto(buf, r.ptr);
    // to_chars writes lower case and drops leading zeros, so 0100ABCD12344000 comes out with 15
    // digits. Padding back to 16 upper-case digits keeps the base equal to the ids read from file
    // names.
    texto = std::string(16 - texto.size(), '0') + texto::maiusculas_ascii(texto);
    return Classe{tipo, texto};
}

// Only the last path component is examined, so an id in a folder's name does not classify the
// file.
std::optional<Classe> do_arquivo(const std::string& sistema, std::string_view nome) {
    if (!tem_extras(sistema)) return std::nullopt;
    const auto tid = title_id_de(ultimo_componente(nome));
    if (!tid) return std::nullopt;
    return classificar(*tid);
}

bool e_extra(const std::string& sistema, std::string_view nome) {
    return do_arquivo(sistema, nome).has_value();
}

// The counterpart of classificar: accepts only an id whose low 13 bits are all zero. The name of
// an update or DLC therefore gives none, and the functions that take a game's name then return
// empty or 0.
std::optional<std::string> base_tid_do_jogo(const std::string& sistema, std::string_view nome) {
    if (!tem_extras(sistema)) return std::nullopt;
    const auto tid = title_id_de(ultimo_componente(nome));
    if (!tid) return std::nullopt;
    std::uint64_t n = 0;
    const auto [fim, erro] = std::from_chars(tid->data(), tid->data() + tid->size(), n, 16);
    if (erro != std::errc() || fim != tid->data() + tid->size()) return std::nullopt;
    if ((n & 0x1FFFULL) != 0) return std::nullopt;
    return tid;
}

std::string versao_legivel(std::string_view nome) {
    // Both patterns are static, so they are compiled once, at the first call.
    static const padrao::Padrao grupos(R"(\[[^\]]*\])");
    static const padrao::Padrao versao(
        R"((?<![\p{L}\p{N}_.])[vV]?([0-9]{1,3}(?:\.[0-9]{1,3}){1,2})(?![\p{L}\p{N}_.]))");
    const std::string radical = paths::radical(ultimo_componente(nome));
    // Every bracket group becomes a space.
    const auto sem_grupos = grupos.substituir_todos(radical, " ");
    if (!sem_grupos) return {};
    const auto m = versao.procurar(*sem_grupos);
    if (!m || m->size() < 2) return {};
    return (*m)[1];
}

// ---- catalogue side ----

Separado separar(const std::string& sistema, const nlohmann::json& entradas,
                 const std::optional<std::string>& origem) {
    Separado r;
    // Anything but an array gives two empty lists.
    if (!entradas.is_array()) return r;
    if (!tem_extras(sistema)) {
        r.jogos = entradas;
        return r;
    }
    for (const auto& e : entradas) {
        std::string file;
        if (e.is_object() && e.contains("file") && e["file"].is_string()) {
            file = e["file"].get<std::string>();
        }
        const auto classe = file.empty() ? std::nullopt : do_arquivo(sistema, file);
        // Entries without a readable file name, or whose name is no extra, go to the games
        // unchanged, so no entry of the listing is lost here.
        if (!classe) {
            r.jogos.push_back(e);
            continue;
        }
        EntradaDeExtra x;
        x.file = file;
        x.base_tid = classe->base_tid;
        x.tipo = classe->tipo;
        x.versao = versao_de(ultimo_componente(file));
        // Safe to search as an object: a class exists only when the entry was an object with a
        // "file" string.
        if (const auto t = e.find("size"); t != e.end()) {
            // A size that is negative or not an integer leaves the field at its default.
            if (const auto n = numeros::inteiro(*t, {.nao_negativo = true})) x.size = *n;
        }
        if (e.contains("md5") && e["md5"].is_string() && !e["md5"].get<std::string>().empty()) {
            x.md5 = e["md5"].get<std::string>();
        }
        x.origem = origem ? *origem : sistema;
        r.extras.push_back(std::move(x));
    }
    return r;
}

// The result has two kinds of "nothing". An empty array means the server has no extras listing for
// this system, so atualizar_catalogo drops the stored ones; no value means the listing could not
// be had, so it keeps them.
std::optional<nlohmann::json> listar_do_servidor(const std::string& sistema, bool refresh) {
    try {
        return proxy_client::fetch_extras(sistema, refresh);
    } catch (const proxy_client::ProxyError& e) {
        if (std::string(e.what()) == "system_not_found") return nlohmann::json::array();
        log_extras("lista de extras de " + sistema + " indisponível: " + e.what());
    } catch (const std::exception& e) {
        log_extras("lista de extras de " + sistema + " falhou: " + e.what());
    } catch (...) {
        log_extras("lista de extras de " + sistema + " falhou: erro desconhecido");
    }
    return std::nullopt;
}

std::optional<std::int64_t> atualizar_catalogo(
    const std::string& sistema, const std::optional<std::vector<EntradaDeExtra>>& do_console,
    bool refresh) {
    if (!tem_extras(sistema)) return std::nullopt;
    const auto listagem = listar_do_servidor(sistema, refresh);
    // Read before replace_extras below, since these rows fill in for whichever of the two sources
    // is not available.
    const auto atuais = db::extras_do_sistema(sistema);

    std::vector<EntradaDeExtra> console;
    // A given but empty list is not the same as none: it clears the console's own rows, while none
    // keeps the stored ones.
    if (do_console) {
        console = *do_console;
    } else {
        for (const auto& e : atuais) {
            if (origem_de(e.origem, sistema) == sistema) console.push_back(para_entrada(e));
        }
    }

    std::vector<EntradaDeExtra> dlcs;
    if (!listagem) {
        for (const auto& e : atuais) {
            if (origem_de(e.origem, sistema) != sistema) dlcs.push_back(para_entrada(e));
        }
    } else {
        // The origin recorded here is what later separates these rows from the console's own and
        // tells baixar_um which system to ask for the link.
        Separado s = separar(sistema, *listagem, proxy_client::sistema_dos_extras(sistema));
        for (const auto& j : s.jogos) {
            std::string file;
            if (j.is_object() && j.contains("file") && j["file"].is_string()) {
                file = j["file"].get<std::string>();
            }
            log_extras("dlcs/" + sistema + ": \u201c" + file +
                       "\u201d sem TitleID de atualização/DLC; ignorado");
        }
        dlcs = std::move(s.extras);
    }

    // Joins the two sides with one row per file. A file in both keeps the position of its first
    // appearance but takes the data of the extras listing, which comes second.
    std::vector<EntradaDeExtra> junta;
    std::map<std::string, std::size_t> posicao;
    for (auto* lado : {&console, &dlcs}) {
        for (auto& e : *lado) {
            const auto it = posicao.find(e.file);
            if (it != posicao.end()) {
                junta[it->second] = e;
            } else {
                posicao.emplace(e.file, junta.size());
                junta.push_back(e);
            }
        }
    }

    db::replace_extras(sistema, junta);
    // Stamped only after a real answer, so that a failed listing is tried again at the next call
    // instead of after VALIDADE_DA_LISTA.
    if (listagem) db::set_setting(CHAVE_LISTADOS + sistema, agora());
    // Must follow the replacement, because the entries written above say nothing of what is
    // installed.
    conferir_disco(sistema);
    return static_cast<std::int64_t>(junta.size());
}

void talvez_atualizar_catalogo(const std::string& sistema) {
    if (!tem_extras(sistema)) return;
    try {
        std::int64_t carimbo = 0;
        const auto v = db::get_setting(CHAVE_LISTADOS + sistema, nullptr);
        // A stamp that is missing or unreadable counts as 0, which makes the list look expired and
        // so fetches it.
        carimbo = numeros::inteiro(v).value_or(0);
        if (agora() - carimbo < VALIDADE_DA_LISTA) return;
        atualizar_catalogo(sistema);
    } catch (const std::exception& e) {
        // A failed refresh is logged and goes no further; the caller is not told of it.
        log_extras("não atualizei a lista de extras de " + sistema + ": " + e.what());
    } catch (...) {
        log_extras("não atualizei a lista de extras de " + sistema + ": erro desconhecido");
    }
}

std::int64_t limpar_console_de_extras() {
    const auto linhas = db::games_for_system(CONSOLE_FANTASMA);
    const fs::path pasta = paths::system_dir(CONSOLE_FANTASMA);
    for (const auto& j : linhas) {
        try {
            // Needs the file names from the rows, so it runs before the rows are deleted. One file
            // that fails does not stop the others.
            fakeroms::remove_fake_rom(pasta, CONSOLE_FANTASMA, j.file);
        } catch (...) {
        }
    }
    if (!linhas.empty()) db::replace_games(CONSOLE_FANTASMA, {});
    for (const auto& s : db::all_systems()) {
        if (s.name == CONSOLE_FANTASMA) db::delete_system(CONSOLE_FANTASMA);
    }
    std::error_code ec;
    if (fs::is_directory(pasta, ec)) {
        // The folder counts as empty when it holds nothing but folders called "temp" in any case;
        // one other item is enough to keep it.
        bool vazia = true;
        for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
            std::error_code e2;
            const bool temp = it->is_directory(e2) &&
                              texto::minusculas_ascii(it->path().filename().string()) == "temp";
            if (!temp) {
                vazia = false;
                break;
            }
        }
        // remove_all deletes everything below the folder, so it runs only when the listing ended
        // without error and showed nothing to keep.
        if (!ec && vazia) fs::remove_all(pasta, ec);
    }
    if (!linhas.empty()) {
        log_extras("console fantasma \u201c" + std::string(CONSOLE_FANTASMA) + "\u201d removido (" +
                   std::to_string(linhas.size()) + " item(ns))");
    }
    return static_cast<std::int64_t>(linhas.size());
}

// Moves extras that sit among the games into their own rows. Once they are moved, a later run
// finds none and leaves the system untouched.
std::int64_t migrar_do_catalogo() {
    limpar_console_de_extras();
    std::int64_t total = 0;
    for (const auto& sistema : SISTEMAS) {  // std::set: sorted
        const auto jogos = db::games_for_system(sistema);
        // These pointers refer to elements of jogos, which must stay alive and unchanged until the
        // loop below ends.
        std::vector<const db::Jogo*> movidos;
        for (const auto& j : jogos) {
            if (e_extra(sistema, j.file)) movidos.push_back(&j);
        }
        if (movidos.empty()) continue;
        const fs::path pasta = paths::system_dir(sistema);
        for (const auto* j : movidos) {
            const auto classe = do_arquivo(sistema, j->file);
            EntradaDeExtra x;
            x.file = j->file;
            // classe is set here without a test because e_extra made the same classification when
            // the list was built.
            x.base_tid = classe->base_tid;
            x.tipo = classe->tipo;
            x.versao = versao_de(ultimo_componente(j->file));
            x.size = j->size;
            x.md5 = j->md5;
            x.origem = sistema;
            // Added before delete_game removes the old row, so that a stop between the two cannot
            // leave the file in neither list.
            db::adicionar_extra(sistema, x);
            try {
                fakeroms::remove_fake_rom(pasta, sistema, j->file);
            } catch (...) {
            }
            db::delete_game(sistema, j->file);
        }
        const auto n = static_cast<std::int64_t>(movidos.size());
        // The system's game count goes down by the number of rows moved: 100 games with 8 extras
        // among them are recorded as 92.
        db::upsert_system(sistema, static_cast<std::int64_t>(jogos.size()) - n);
        conferir_disco(sistema);
        esconder_conhecidos(sistema);
        log_extras(sistema + ": " + std::to_string(n) +
                   " atualização(ões)/DLC(s) saíram da lista de jogos");
        total += n;
    }
    return total;
}

std::int64_t conferir_disco(const std::string& sistema) {
    std::int64_t presentes = 0;
    for (const auto& e : db::extras_do_sistema(sistema)) {
        bool presente = false;
        std::int64_t tamanho = 0;
        if (const auto p = no_disco(sistema, e.file)) {
            std::error_code ec;
            const auto n = fs::file_size(*p, ec);
            // A file that vanished between the two calls counts as absent, with size 0.
            if (!ec) {
                presente = true;
                tamanho = static_cast<std::int64_t>(n);
            }
        }
        if (presente) ++presentes;
        // Writes only the rows whose flag or size changed, so a folder that already matches the
        // records costs no database writes.
        if (presente != e.installed || (presente && tamanho != e.disk_size)) {
            db::set_extra_installed(sistema, e.file, presente, tamanho);
        }
    }
    return presentes;
}

std::optional<fs::path> no_disco(const std::string& sistema, const std::string& file) {
    try {
        const fs::path p = paths::juntar_seguro(paths::system_dir(sistema), file);
        // A name that would lead out of the console folder makes juntar_seguro throw, and is then
        // treated as a file that is not there.
        if (arquivo_real(p)) return p;
    } catch (const paths::CaminhoInseguro&) {
    }
    return std::nullopt;
}

// ---- one game's extras ----

std::optional<db::Extra> atualizacao_mais_nova(const std::vector<db::Extra>& linhas) {
    // Compares version first and file name second, so equal versions still give the same choice
    // whatever the order of the rows. 131072 beats 65536, and both beat an update without a
    // version.
    std::optional<db::Extra> melhor;
    for (const auto& l : linhas) {
        if (l.tipo != UPDATE) continue;
        if (!melhor || std::make_tuple(versao_ordem(l.versao), l.file) >
                           std::make_tuple(versao_ordem(melhor->versao), melhor->file)) {
            melhor = l;
        }
    }
    return melhor;
}

// The newest update, if any, comes first and then every DLC; older updates are left out because
// one is enough. baixar fetches in this order.
std::vector<db::Extra> desejados(const std::string& sistema, const std::string& base_tid) {
    if (!tem_extras(sistema)) return {};
    const auto linhas = db::extras_do_jogo(sistema, base_tid);
    std::vector<db::Extra> r;
    if (auto u = atualizacao_mais_nova(linhas)) r.push_back(std::move(*u));
    for (const auto& l : linhas) {
        if (l.tipo == DLC) r.push_back(l);
    }
    return r;
}

// Compares by meaning and not just by name, so a file brought in under another name is not
// downloaded again: an update is matched by version, a DLC by its id.
std::vector<db::Extra> faltando(const std::string& sistema, const std::string& jogo) {
    const auto base = base_tid_do_jogo(sistema, jogo);
    if (!base) return {};
    std::vector<std::int64_t> versoes;
    std::set<std::string> dlcs;
    for (const auto& a : arquivos_do_jogo(sistema, *base)) {
        if (a.tipo == UPDATE) {
            versoes.push_back(versao_ordem(a.versao));
        } else if (const auto tid = title_id_de(a.caminho.filename().string())) {
            dlcs.insert(*tid);
        }
    }
    std::vector<db::Extra> r;
    for (const auto& l : desejados(sistema, *base)) {
        bool presente = no_disco(sistema, l.file).has_value();
        if (!presente && l.tipo == UPDATE) {
            const std::int64_t v = versao_ordem(l.versao);
            // With 131072 wanted, a 196608 on disk satisfies it and a 65536 does not. A wanted
            // update without a version counts as -1, so any update on disk satisfies it.
            presente = std::any_of(versoes.begin(), versoes.end(), [&](std::int64_t x) { return x >= v; });
        } else if (!presente) {
            const auto tid = title_id_de(ultimo_componente(l.file));
            presente = tid && dlcs.count(*tid);
        }
        if (!presente) r.push_back(l);
    }
    return r;
}

std::int64_t tamanho_catalogo(const std::string& sistema, const std::string& jogo) {
    const auto base = base_tid_do_jogo(sistema, jogo);
    if (!base) return 0;
    std::optional<std::int64_t> total = 0;
    // somar gives no value when a sum fails; the total then stays empty through the remaining rows
    // and the function returns 0.
    for (const auto& l : desejados(sistema, *base)) total = total ? numeros::somar(*total, l.size) : total;
    return total.value_or(0);
}

std::int64_t tamanho_faltando(const std::string& sistema, const std::string& jogo) {
    std::optional<std::int64_t> total = 0;
    for (const auto& l : faltando(sistema, jogo)) total = total ? numeros::somar(*total, l.size) : total;
    return total.value_or(0);
}

std::int64_t tamanho_no_disco(const std::string& sistema, const std::string& jogo) {
    const auto base = base_tid_do_jogo(sistema, jogo);
    if (!base) return 0;
    std::int64_t total = 0;
    for (const auto& a : arquivos_do_jogo(sistema, *base)) {
        total += static_cast<std::int64_t>(paths::tamanho(a.caminho));
    }
    return total;
}

std::vector<db::Linha> com_extras_no_tamanho(const std::vector<db::Jogo>& linhas) {
    std::vector<db::Linha> r;
    for (const auto& j : linhas) {
        db::Linha m = j.como_mapa();
        if (tem_extras(j.system)) {
            std::int64_t extra = 0;
            if (j.real_path && !j.real_path->empty()) {
                extra = tamanho_no_disco(j.system, std::string(ultimo_componente(*j.real_path)));
            }
            // The real path's name is tried first; the catalogue name is the fallback when it is
            // missing, carries no game id or has no extras on disk.
            if (extra == 0) extra = tamanho_no_disco(j.system, j.file);
            m["disk_size"] = numeros::somar(j.disk_size, extra).value_or(0);
        }
        r.push_back(std::move(m));
    }
    return r;
}

// n and total number the DLCs and go unused for an update, which is shown by the version in its
// name when there is one.
std::string texto_do_extra(const db::Extra& linha, int n, int total) {
    if (linha.tipo == UPDATE) {
        const std::string v = versao_legivel(linha.file);
        if (!v.empty()) return i18n::t("extras.update", {{"versao", v}});
        return i18n::t("extras.update_sem_versao");
    }
    return i18n::t("extras.dlc", {{"n", std::to_string(n)}, {"total", std::to_string(total)}});
}

Resultado baixar(const std::string& sistema, const std::string& jogo, const OpcoesBaixar& op) {
    Resultado r;
    const auto base = base_tid_do_jogo(sistema, jogo);
    if (!base) return r;
    // Lines go to the job's log when the caller gave one, else to this module's.
    auto registrar = [&](const std::string& linha) {
        if (op.log) {
            op.log(linha);
        } else {
            log_extras(linha);
        }
    };
    auto avisar = [&](const std::string& texto) {
        if (op.aviso) op.aviso(texto);
    };

    const auto missing = faltando(sistema, jogo);
    // Counts only the DLCs still missing, so the text reads "1 of 2" when two of five are left to
    // fetch.
    const int total_dlc = static_cast<int>(
        std::count_if(missing.begin(), missing.end(), [](const db::Extra& e) { return e.tipo == DLC; }));
    int contador = 0;
    bool atualizacao_baixada = false;
    for (const auto& linha : missing) {
        // Checked between files too, so a cancel during the bookkeeping of one file does not start
        // the next.
        if (op.cancel && op.cancel->is_set()) throw downloader::DownloadCancelled();
        if (linha.tipo == DLC) ++contador;
        avisar(texto_do_extra(linha, contador, total_dlc));
        try {
            baixar_um(sistema, linha, op);
            r.baixados.push_back(linha.file);
            if (linha.tipo == UPDATE) atualizacao_baixada = true;
            registrar("extra baixado " + sistema + "/" + linha.file);
        } catch (const downloader::DownloadCancelled&) {
            // A cancel ends the whole job, before old updates are deleted or the gamelist is
            // touched. Other failures are noted and the loop goes on to the next extra.
            throw;
        } catch (const std::exception& e) {
            r.falhas.push_back(linha.file);
            registrar("extra " + sistema + "/" + linha.file + " não baixou: " + e.what());
        } catch (...) {
            r.falhas.push_back(linha.file);
            registrar("extra " + sistema + "/" + linha.file + " não baixou: erro desconhecido");
        }
    }

    // Keep one update: the emulator applies only one.
    std::vector<ArquivoDoJogo> atualizacoes;
    // The folder is read again, because the downloads above changed it and it may hold updates
    // that the catalogue does not list.
    for (auto& a : arquivos_do_jogo(sistema, *base)) {
        if (a.tipo == UPDATE) atualizacoes.push_back(std::move(a));
    }
    if (atualizacoes.size() >= 2) {
        std::sort(atualizacoes.begin(), atualizacoes.end(), [](const auto& a, const auto& b) {
            return std::make_tuple(versao_ordem(a.versao), a.caminho.filename().string()) <
                   std::make_tuple(versao_ordem(b.versao), b.caminho.filename().string());
        });
        // The sort puts the highest version last and the loop stops one short of it. With 65536,
        // 131072 and 196608 on disk, the first two are deleted.
        for (std::size_t i = 0; i + 1 < atualizacoes.size(); ++i) {
            const std::string nome = atualizacoes[i].caminho.filename().string();
            std::error_code ec;
            fs::remove(atualizacoes[i].caminho, ec);
            if (ec) {
                log_extras("não apaguei a atualização antiga " + nome + ": " + ec.message());
                // When the deletion fails the file is still there, so its row keeps the installed
                // flag and it is not reported as deleted.
                continue;
            }
            db::set_extra_installed(sistema, nome, false);
            r.apagados.push_back(nome);
            registrar("atualização antiga apagada " + sistema + "/" + nome);
        }
    }

    // Runs when an update arrived or an old one went, the two cases in which the version in use
    // may have changed. A failure is only logged, and the downloaded files stand.
    if (!r.apagados.empty() || atualizacao_baixada) {
        try {
            const std::string feito = traducoes::ajustar_a_atualizacao(
                *base, [&](const std::string& texto, double) { avisar(texto); }, op.cancel);
            if (!feito.empty()) registrar("tradução ajustada à versão nova do jogo: " + feito);
        } catch (const std::exception& e) {
            registrar("tradução não ajustada à versão nova do jogo (" + *base + "): " + e.what());
        } catch (...) {
            registrar("tradução não ajustada à versão nova do jogo (" + *base + "): erro desconhecido");
        }
    }

    // Takes all of the game's extras on disk, not just the new ones, so files from earlier runs
    // are hidden as well.
    std::vector<std::string> nomes;
    for (const auto& a : arquivos_do_jogo(sistema, *base)) nomes.push_back(a.caminho.filename().string());
    esconder_no_gamelist(sistema, nomes);
    return r;
}

std::int64_t apagar_do_jogo(const std::string& sistema, const std::string& jogo) {
    const auto base = base_tid_do_jogo(sistema, jogo);
    if (!base) return 0;
    std::int64_t liberados = 0;
    for (const auto& a : arquivos_do_jogo(sistema, *base)) {
        const std::string nome = a.caminho.filename().string();
        // Read before the removal, as there is nothing left to measure afterwards; it is added to
        // the total only if the deletion works.
        const auto n = static_cast<std::int64_t>(paths::tamanho(a.caminho));
        std::error_code ec;
        fs::remove(a.caminho, ec);
        if (ec) {
            log_extras("não apaguei " + nome + ": " + ec.message());
            continue;
        }
        liberados += n;
    }
    for (const auto& e : db::extras_do_jogo(sistema, *base)) {
        if (e.installed) db::set_extra_installed(sistema, e.file, false);
    }
    return liberados;
}

// ---- gamelist side ----

int esconder_no_gamelist(const std::string& sistema, const std::vector<std::string>& criar_dado,
                         const std::vector<std::string>& so_esconder_dado) {
    // Drops empty names and exact repeats and keeps the order of the rest.
    auto limpar = [](const std::vector<std::string>& nomes) {
        std::vector<std::string> r;
        std::set<std::string> vistos;
        for (const auto& n : nomes) {
            if (!n.empty() && vistos.insert(n).second) r.push_back(n);
        }
        return r;
    };
    const auto criar = limpar(criar_dado);
    const auto so_esconder = limpar(so_esconder_dado);
    if (criar.empty() && so_esconder.empty()) return 0;

    try {
        const fs::path arquivo = gamelist::caminho(paths::system_dir(sistema));
        gamelist::Lista lista = gamelist::ler(arquivo);
        if (lista.estado == gamelist::Estado::ausente) {
            // A missing gamelist is created only when there are entries to add; names to hide
            // would have nothing to act on.
            if (criar.empty()) return 0;
            lista = gamelist::nova();
        } else if (!lista.ok()) {
            // A gamelist that exists but could not be read is left alone, since saving a new one
            // would replace its contents.
            return 0;
        }
        pugi::xml_node raiz = lista.raiz();

        // Indexes entries by lower-cased file name without folders, so "./Game.NSP" is found as
        // "game.nsp". Several entries can share a name, and all of them are hidden.
        std::map<std::string, std::vector<pugi::xml_node>> indice;
        for (pugi::xml_node game : raiz.children(gamelist::ENTRADA)) {
            std::string caminho = gamelist::caminho_da_entrada(game);
            std::replace(caminho.begin(), caminho.end(), '\\', '/');
            indice[minusculas(ultimo_componente(caminho))].push_back(game);
        }

        int mudados = 0;
        auto tratar = [&](const std::string& nome_dado, bool pode_criar) {
            const std::string nome(ultimo_componente(nome_dado));
            if (nome.empty()) return;
            auto& entradas = indice[minusculas(nome)];
            if (entradas.empty()) {
                if (!pode_criar) return;
                pugi::xml_node game = raiz.append_child(gamelist::ENTRADA);
                game.append_child("path").text().set(("./" + nome).c_str());
                game.append_child("name").text().set(paths::radical(nome).c_str());
                game.append_child("hidden").text().set("true");
                // Put in the index so that a later name differing only in case finds this entry
                // instead of adding a second one.
                entradas.push_back(game);
                ++mudados;
                return;
            }
            for (pugi::xml_node game : entradas) {
                // Entries already hidden are not counted, so a repeated call finds no changes and
                // does not rewrite the file.
                if (gamelist::oculta(game)) continue;
                pugi::xml_node hidden = game.child("hidden");
                if (!hidden) hidden = game.append_child("hidden");
                hidden.text().set("true");
                ++mudados;
            }
        };
        for (const auto& n : criar) tratar(n, true);
        for (const auto& n : so_esconder) tratar(n, false);

        if (mudados == 0) return 0;
        gamelist::reindentar(raiz);
        // Reports 0 when saving fails, because the changes then exist only in memory.
        return sync::save_gamelist(arquivo, raiz) ? mudados : 0;
    } catch (const std::exception& e) {
        log_extras("não escondi os extras de " + sistema + " no gamelist: " + e.what());
        return 0;
    }
}

// Applies the filters of arquivos_do_jogo to every game at once: extension and name first, then
// the real-file test, which has to look at the file itself.
std::vector<fs::path> extras_no_disco(const std::string& sistema) {
    std::vector<fs::path> r;
    if (!tem_extras(sistema)) return r;
    std::error_code ec;
    for (fs::directory_iterator it(paths::system_dir(sistema), ec), fim; !ec && it != fim;
         it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (!EXTS.count(ext_minuscula(nome))) continue;
        if (!do_arquivo(sistema, nome)) continue;
        if (arquivo_real(it->path())) r.push_back(it->path());
    }
    std::sort(r.begin(), r.end());
    return r;
}

// Joins the catalogue's names with those on disk, so files that no row lists are included. The
// names are lower-cased by minusculas, and a name looked up in the set must be lowered the same
// way.
std::set<std::string> nomes_conhecidos(const std::string& sistema) {
    std::set<std::string> r;
    if (!tem_extras(sistema)) return r;
    for (const auto& e : db::extras_do_sistema(sistema)) {
        r.insert(minusculas(ultimo_componente(e.file)));
    }
    for (const auto& p : extras_no_disco(sistema)) r.insert(minusculas(p.filename().string()));
    return r;
}

int esconder_conhecidos(const std::string& sistema) {
    if (!tem_extras(sistema)) return 0;
    std::vector<std::string> criar;
    std::set<std::string> no_disco_min;
    for (const auto& p : extras_no_disco(sistema)) {
        criar.push_back(p.filename().string());
        no_disco_min.insert(minusculas(p.filename().string()));
    }
    std::vector<std::string> so_esconder;
    for (const auto& e : db::extras_do_sistema(sistema)) {
        // A row without a file on disk only hides an entry that already exists; adding one would
        // put a file that is not there into the gamelist.
        if (!no_disco_min.count(minusculas(e.file))) so_esconder.push_back(e.file);
    }
    return esconder_no_gamelist(sistema, criar, so_esconder);
}

}  // namespace tavix::extras
