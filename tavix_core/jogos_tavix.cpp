/*
 * Turns rows of the store's `games` table into the games shown to the player, each with a title,
 * cover, launch path, size and download state. Rows pass a name check first, then a game test on
 * the row's own names, then the console's gamelist, which can hide an entry. Gamelists are parsed
 * into immutable indexes kept per console for the whole process and parsed again when the file's
 * state changes. On top of that, each thread keeps the filtered rows of its latest listing, so
 * turning a page describes just that page's rows while the store and the gamelists stay unchanged.
 */
#include "tavix_core/jogos_tavix.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/paralelo.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::jogos_tavix {

namespace {

namespace fs = std::filesystem;

// Console families for the group filter. The names are lower case because `grupo_do_sistema`
// lowers the console name before looking it up; a console missing here counts as "retro".
const std::vector<std::pair<std::string, std::set<std::string>>> GRUPOS = {
    {"playstation", {"ps2", "ps3", "ps4", "ps5", "psp", "psx", "psvita", "pspminis"}},
    {"xbox", {"xbox", "xbox360", "xboxone"}},
    {"nintendo", {"gb", "3ds", "fds", "gba", "gbc", "n64", "nds", "nes", "wii", "snes", "wiiu", "n64br",
                  "snesbr", "sufami", "switch", "gamecube", "pokemini", "triforce", "virtualboy",
                  "gameandwatch"}},
    {"sega", {"naomi", "model2", "model3", "naomi2", "saturn", "segacd", "sg1000", "sega32x", "gamegear",
              "dreamcast", "megadrive", "atomiswave", "megadrivebr", "mastersystem", "mastersystembr"}},
    {"pc", {"prboom", "windows", "pinballfx3"}},
};

// Endings cut from a displayed title by `nome_limpo`, which compares them with the lowered name,
// so new ones must be lower case.
const std::vector<std::string> RESIDUOS = {".ps3", ".iso", ".zip", ".7z",  ".rar", ".chd",
                                           ".cso", ".rvz", ".nsp", ".xci", ".wua", ".pkg"};
const std::vector<std::string> SUFIXOS_DE_ARTE = {"-image", "-marquee", "-thumb"};

// What one gamelist entry offers a game. The path keeps its written case because it is also used
// to build a disk path, while lookups go through a lowered key.
struct EntradaDoIndice {
    std::string caminho;  // relative path as written
    std::string nome;
    std::string imagem;  // relative form, "" when none or unsafe
};

// A parsed gamelist. `por_caminho` and `ocultos` share one key, the lowered relative path;
// `por_pasta` maps the squashed name of an entry's first folder to that entry's path. It is not
// changed after `ler_indice` returns it, so threads read it without a lock.
struct Indice {
    std::unordered_map<std::string, EntradaDoIndice> por_caminho;
    std::unordered_map<std::string, std::string> por_pasta;
    std::unordered_set<std::string> ocultos;
};

// State of a gamelist on disk. A difference in any field makes the cached index stale; the inode
// also catches a file replaced by another of equal size and time.
struct Marca {
    std::int64_t mtime_ns = 0;
    std::int64_t tamanho = 0;
    std::uint64_t inode = 0;
    bool operator==(const Marca&) const = default;
};

// Guards `cache` and `em_leitura` together. It is not held while a gamelist is parsed, so a slow
// read of one console does not hold up the others.
std::mutex trava_do_cache;
// Latest index of each console with the state it was read from. Replacing an entry leaves older
// holders of the shared pointer with a valid index.
std::map<std::string, std::pair<Marca, std::shared_ptr<const Indice>>> cache;

// Relative form of a gamelist text: trimmed, backslashes made slashes, leading "./" removed.
std::string relativo(std::string_view texto) { return gamelist::forma_relativa(gamelist::aparar(texto)); }

// A store row names a file strictly inside its console folder (checked on the names alone,
// before any path is built from them).
bool linha_segura(const std::string& system, const std::string& file) { return jobs::nome_no_console(system, file); }

// Logs a refused row once per process.
void recusar_linha(const std::string& system, const std::string& file) {
    // `listar` judges rows on several threads at once, so the set of rows already logged needs its
    // own lock.
    static std::mutex trava;
    static std::set<std::pair<std::string, std::string>> vistas;
    {
        std::lock_guard g(trava);
        if (!vistas.emplace(system, file).second) return;
    }
    paths::log("JOGOS", "nome fora da pasta do console ignorado: " + system + "/" + file);
}

bool aceitar(const std::string& system, const std::string& file) {
    if (linha_segura(system, file)) return true;
    recusar_linha(system, file);
    return false;
}

// None when the file cannot be examined. Seconds and nanoseconds are joined in one number: 2 s and
// 5 ns give 2000000005.
std::optional<Marca> marca_do_arquivo(const fs::path& arquivo) {
    struct stat st {};
    if (::stat(arquivo.c_str(), &st) != 0) return std::nullopt;
    return Marca{std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::int64_t(st.st_size),
                 std::uint64_t(st.st_ino)};
}

// Gamelists being read now, by system: a second reader of the same file waits for the first.
std::map<std::string, std::pair<Marca, std::shared_future<std::shared_ptr<const Indice>>>> em_leitura;

// A gamelist that cannot be read gives an empty index, so its console is listed from the store's
// names alone. When two entries share a path, the first supplies the name and the image.
std::shared_ptr<const Indice> ler_indice(const fs::path& arquivo) {
    auto novo = std::make_shared<Indice>();
    const auto lista = gamelist::ler(arquivo);
    if (lista.ok()) {
        for (pugi::xml_node e = lista.raiz().child(gamelist::ENTRADA); e; e = e.next_sibling(gamelist::ENTRADA)) {
            const std::string rel = relativo(gamelist::caminho_da_entrada(e));
            // Server gamelists write these paths; one that would leave the folder is not used.
            if (!paths::relativo_seguro(rel)) continue;
            const std::string chave = texto::minusculas(rel);
            std::string img = relativo(gamelist::texto_do_filho(e, "image"));
            // An unsafe image path costs the entry its image alone; its name and path are still
            // used.
            if (!paths::relativo_seguro(img)) img.clear();
            const std::string nome = gamelist::aparar(gamelist::texto_do_filho(e, "name"));
            novo->por_caminho.try_emplace(chave, EntradaDoIndice{rel, nome, img});
            // Done even for a repeated path: one entry marked as not a game hides the path,
            // whichever entry came first.
            if (gamelist::nao_e_jogo(e)) novo->ocultos.insert(chave);
            const auto barra = rel.find('/');
            // Only a path with text on both sides of its first slash names a folder: "Foo/run.ps3"
            // is filed under the key of "Foo", while "run.ps3", "/run.ps3" and "Foo/" are not. The
            // first entry of a folder wins.
            if (barra != std::string::npos && barra > 0 && barra + 1 < rel.size()) {
                novo->por_pasta.try_emplace(prateleira::squash_key(rel.substr(0, barra)), rel);
            }
        }
    }
    return novo;
}

// The console's gamelist index and the file state it was read from (none: no gamelist).
std::pair<std::optional<Marca>, std::shared_ptr<const Indice>> indice_marcado(const std::string& system) {
    const fs::path arquivo = gamelist::caminho(paths::system_dir(system));
    // Taken before the file is parsed: if the gamelist changes meanwhile, the index carries the
    // older state and the next call reads it again. Taken afterwards, old content could pass as
    // current.
    const std::optional<Marca> marca = marca_do_arquivo(arquivo);
    // Not cached, so a gamelist that appears later is noticed at the next call.
    if (!marca) return {std::nullopt, std::make_shared<Indice>()};
    std::promise<std::shared_ptr<const Indice>> promessa;
    {
        std::unique_lock trancado(trava_do_cache);
        const auto it = cache.find(system);
        if (it != cache.end() && it->second.first == *marca) return {marca, it->second.second};
        const auto lendo = em_leitura.find(system);
        // A read under way is shared only when it began from the same file state; for a newer
        // state this thread starts a read of its own and takes over the entry.
        if (lendo != em_leitura.end() && lendo->second.first == *marca) {
            const auto f = lendo->second.second;
            // The reading thread needs this mutex to publish its result, so waiting with it held
            // would deadlock. `get` also rethrows here whatever made that read fail.
            trancado.unlock();
            return {marca, f.get()};
        }
        em_leitura[system] = {*marca, promessa.get_future().share()};
    }
    std::shared_ptr<const Indice> novo;
    try {
        novo = ler_indice(arquivo);
    } catch (...) {
        std::lock_guard trancado(trava_do_cache);
        // Threads waiting on this read must be answered on failure too. The entry then goes, so
        // the next caller tries again instead of receiving the old exception.
        promessa.set_exception(std::current_exception());
        // Another thread may have replaced the entry with a read of a newer state; the comparison
        // keeps this one from erasing it.
        if (const auto it = em_leitura.find(system); it != em_leitura.end() && it->second.first == *marca)
            em_leitura.erase(it);
        throw;
    }
    std::lock_guard trancado(trava_do_cache);
    cache[system] = {*marca, novo};
    promessa.set_value(novo);
    if (const auto it = em_leitura.find(system); it != em_leitura.end() && it->second.first == *marca)
        em_leitura.erase(it);
    return {marca, novo};
}

std::shared_ptr<const Indice> indice(const std::string& system) { return indice_marcado(system).second; }

// Tells whether `indice` would answer without parsing. A console without a gamelist is up to date,
// as there is nothing to read; one whose gamelist was not read yet is not.
bool indice_em_dia_(const std::string& system) {
    const fs::path arquivo = gamelist::caminho(paths::system_dir(system));
    struct stat st {};
    if (::stat(arquivo.c_str(), &st) != 0) return true;
    const Marca marca{std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, std::int64_t(st.st_size),
                      std::uint64_t(st.st_ino)};
    std::lock_guard trancado(trava_do_cache);
    const auto it = cache.find(system);
    return it != cache.end() && it->second.first == marca;
}

bool sistema_de_pasta(const std::string& system) { return fakeroms::FOLDER_ANCHOR.count(system) > 0; }

// Finds the gamelist entry that lives in the game's own folder, trying the fake ROM's name first
// and the catalogue name second. Both are squashed like the keys of `por_pasta`, so they match
// without being identical.
std::optional<std::string> entrada_do_esqueleto(const Indice& ind, const std::string& fake,
                                                const std::optional<std::string>& nome) {
    for (const std::string& n : {paths::radical(fake), nome.value_or("")}) {
        if (n.empty()) continue;
        const auto it = ind.por_pasta.find(prateleira::squash_key(n));
        if (it != ind.por_pasta.end()) return it->second;
    }
    return std::nullopt;
}

// Launch path of a game that is not installed: its fake ROM, or the gamelist's folder entry on
// consoles that use folders.
std::string runner(const std::string& system, const std::string& file, const std::optional<std::string>& nome,
                   const Indice& ind) {
    const fs::path pasta = paths::system_dir(system);
    const std::string fake = fakeroms::fake_rom_name(system, file);
    if (sistema_de_pasta(system)) {
        if (const auto esq = entrada_do_esqueleto(ind, fake, nome)) {
            const fs::path alvo = paths::juntar_seguro(pasta, *esq);
            // The fake ROM wins over the folder entry only when it exists and the folder entry
            // does not. With neither on disk, the folder entry's path is still the answer.
            if (paths::existe(alvo) || !paths::existe(pasta / fake)) return alvo.string();
        }
    }
    return (pasta / fake).string();
}

// Compares the name's first bytes with the marker, raising ASCII letters only, so accented UTF-8
// text passes through unchanged. A name shorter than the marker cannot match.
bool comeca_nao_jogo(const std::optional<std::string>& nome) {
    if (!nome) return false;
    std::string cabeca = nome->substr(0, gamelist::PREFIXO_NAO_JOGO.size());
    for (char& c : cabeca) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return cabeca == gamelist::PREFIXO_NAO_JOGO;
}

// One row of `games`. A null name or real path stays apart from an empty one. Rows read for
// counting in `sistemas` carry zeros and null in the last three fields.
struct Linha {
    std::string system;
    std::string file;
    std::optional<std::string> name;
    std::int64_t size = 0;
    bool installed = false;
    std::optional<std::string> real_path;
};

// The part of the game test that needs no gamelist: the row's own name and file.
bool jogo_pelo_nome(const Linha& l) {
    if (comeca_nao_jogo(l.name)) return false;
    if (fakeroms::is_junk_entry(l.file) || fakeroms::is_media_pack(l.file) || fakeroms::e_arte(l.file)) return false;
    return !extras::e_extra(l.system, l.file);
}

// The gamelist hides the row's entry (or its skeleton folder's).
bool oculto(const Linha& l, const Indice& ind) {
    // Spares the fake ROM name and folder lookups for every row of a console that hides nothing.
    if (ind.ocultos.empty()) return false;
    const std::string fake = fakeroms::fake_rom_name(l.system, l.file);
    if (ind.ocultos.count(texto::minusculas(fake))) return true;
    if (sistema_de_pasta(l.system)) {
        const auto esq = entrada_do_esqueleto(ind, fake, l.name);
        if (esq && ind.ocultos.count(texto::minusculas(*esq))) return true;
    }
    return false;
}

// The name test comes first because it needs no gamelist lookup; `listar` runs the two halves
// separately to judge names while gamelists load.
bool e_jogo(const Linha& l, const Indice& ind) { return jogo_pelo_nome(l) && !oculto(l, ind); }

// Path of `p` relative to the console folder, when it lies inside it.
std::optional<std::string> dentro_da_pasta(const fs::path& pasta, const fs::path& p) {
    // Works on the text of the paths and follows no link. With the folder /r/ps2,
    // "/r/ps2/a/../b.iso" gives "b.iso"; "/r/psx/c.iso" gives a path starting with ".." and is
    // refused, as is the folder itself.
    const fs::path rel = p.lexically_normal().lexically_relative(pasta.lexically_normal());
    if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
    return rel.generic_string();
}

// Cuts one known ending at most: "Jogo.iso.ZIP" becomes "Jogo.iso". A name that is nothing but an
// ending, such as ".iso", stays whole, so the title does not become empty. The second trim handles
// "Jogo .zip".
std::string nome_limpo(std::string n) {
    n = texto::aparar(n);
    const std::string baixo = fakeroms::minusculas(n);
    for (const auto& r : RESIDUOS) {
        if (baixo.size() > r.size() && baixo.ends_with(r)) {
            n.resize(n.size() - r.size());
            break;
        }
    }
    return texto::aparar(n);
}

// Builds the full view of one row. It looks at the disk several times per game, which is why
// `listar` calls it for the page shown and not for the whole listing.
JogoTAVIX descrever(const Linha& l, const Indice& ind) {
    JogoTAVIX j;
    j.system = l.system;
    j.file = l.file;
    const fs::path pasta = paths::system_dir(l.system);
    const std::string fake = fakeroms::fake_rom_name(l.system, l.file);
    // The store's flag is not enough: the real path must still exist. A game whose files were
    // removed from outside is shown as not installed and launches through its fake ROM or folder
    // entry.
    j.instalado = l.installed && l.real_path && !l.real_path->empty() && paths::existe(*l.real_path);
    if (j.instalado) j.real_path = l.real_path;
    j.rom = j.instalado ? *l.real_path : runner(l.system, l.file, l.name, ind);

    // Relative paths under which the gamelist may know the game, most specific first. Repeats are
    // harmless: the first entry with a name gives the title and the first with an existing image
    // gives the cover, possibly two different entries.
    std::vector<std::string> candidatos;
    if (j.instalado) {
        if (auto r = dentro_da_pasta(pasta, *l.real_path)) candidatos.push_back(*r);
    }
    candidatos.push_back(fake);
    if (auto r = dentro_da_pasta(pasta, j.rom)) candidatos.push_back(*r);
    if (sistema_de_pasta(l.system)) {
        if (auto esq = entrada_do_esqueleto(ind, fake, l.name)) candidatos.push_back(*esq);
    }
    std::string nome_gl;
    for (const auto& c : candidatos) {
        const auto it = ind.por_caminho.find(texto::minusculas(c));
        if (it == ind.por_caminho.end()) continue;
        if (nome_gl.empty() && !it->second.nome.empty()) nome_gl = it->second.nome;
        if (!j.capa && !it->second.imagem.empty()) {
            try {
                // An image that is unsafe or absent leaves the cover unset, so the next candidate
                // still gets its chance.
                const fs::path img = paths::juntar_seguro(pasta, it->second.imagem);
                if (paths::e_arquivo(img)) j.capa = img.string();
            } catch (const paths::CaminhoInseguro&) {
            }
        }
        if (!nome_gl.empty() && j.capa) break;
    }
    if (!j.capa) {
        // Exact names only: a prefix match would give one game another game's cover.
        std::vector<std::string> nomes;
        for (const std::string& n : {paths::radical(fake), nome_gl, l.name.value_or("")}) {
            // Skipping repeated names saves up to six file checks for each one, while the order of
            // preference stays.
            if (!n.empty() && std::find(nomes.begin(), nomes.end(), n) == nomes.end()) nomes.push_back(n);
        }
        const fs::path imagens = pasta / "images";
        for (const auto& n : nomes) {
            // For a game named "X" this tries X-image.png, X-image.jpg, X-marquee.png and so on,
            // all art kinds of one name before the next name.
            for (const auto& suf : SUFIXOS_DE_ARTE) {
                for (const char* ext : {".png", ".jpg"}) {
                    try {
                        const fs::path img = paths::juntar_seguro(imagens, n + suf + ext);
                        if (paths::e_arquivo(img)) {
                            j.capa = img.string();
                            break;
                        }
                    } catch (const paths::CaminhoInseguro&) {
                    }
                }
                // The inner `break` leaves only the extension loop; this check and the one after
                // it carry the stop outwards, so a later match does not replace the cover.
                if (j.capa) break;
            }
            if (j.capa) break;
        }
    }
    // Title by preference: the gamelist's, the catalogue's, then the fake ROM's name.
    std::string nome = nome_gl;
    if (nome.empty()) nome = l.name.value_or("");
    if (nome.empty()) nome = paths::radical(fake);
    j.nome = nome_limpo(nome);
    // A sum past the 64-bit range is no size at all: unknown, like a game without one.
    j.tamanho = numeros::somar(l.size, extras::tamanho_catalogo(l.system, l.file)).value_or(0);
    return j;
}

// Integers become decimal text, since a name made only of digits may come back from the store as a
// number. Null and other types give an empty text.
std::string texto_de(const db::Valor& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return {};
}

std::optional<std::string> texto_opcional(const db::Valor& v) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    return texto_de(v);
}

// A real number loses its fraction (2.9 gives 2); text and null count as 0.
std::int64_t inteiro_de(const db::Valor& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return std::int64_t(*d);
    return 0;
}

Linha da_linha(const db::Linha& r) {
    Linha l;
    // A column absent from the row reads as null. The static value keeps the returned reference
    // valid after the lambda ends.
    auto pega = [&](const char* k) -> const db::Valor& {
        static const db::Valor nada;
        const auto it = r.find(k);
        return it == r.end() ? nada : it->second;
    };
    l.system = texto_de(pega("system"));
    l.file = texto_de(pega("file"));
    l.name = texto_opcional(pega("name"));
    l.size = inteiro_de(pega("size"));
    l.installed = inteiro_de(pega("installed")) != 0;
    l.real_path = texto_opcional(pega("real_path"));
    return l;
}

// One index per system for the length of one call.
class Indices {
public:
    // Holds on to the index first obtained, so all rows of a console are judged by the same
    // gamelist even if another thread refreshes the cache meanwhile. The reference lives as long
    // as this object.
    const Indice& de(const std::string& system) {
        auto it = mapa_.find(system);
        if (it == mapa_.end()) it = mapa_.emplace(system, indice_marcado(system)).first;
        return *it->second.second;
    }
    // Every gamelist read is still in the state it was read in.
    bool em_dia() const {
        // Costs one file check per console. A gamelist that appeared or vanished since counts as a
        // change too, because an absent state differs from a present one.
        for (const auto& [system, par] : mapa_)
            if (marca_do_arquivo(gamelist::caminho(paths::system_dir(system))) != par.first) return false;
        return true;
    }

private:
    std::map<std::string, std::pair<std::optional<Marca>, std::shared_ptr<const Indice>>> mapa_;
};

// The listing's columns (system, file, name, size, installed, real_path) read straight from
// the statement, row after row.
std::vector<Linha> ler_linhas(const std::string& sql, const std::vector<db::Valor>& params) {
    sqlite3* con = db::conn();
    sqlite3_stmt* st = nullptr;
    auto falhar = [&]() {
        // Message and code are copied before the statement is finalized, as later SQLite calls may
        // replace them. Finalizing a null statement, after a failed prepare, does nothing.
        const std::string msg = sqlite3_errmsg(con);
        const int codigo = sqlite3_extended_errcode(con);
        sqlite3_finalize(st);
        throw db::ErroBanco(i18n::frase("db.erro", {{"erro", msg}}), codigo);
    };
    if (sqlite3_prepare_v2(con, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) falhar();
    for (std::size_t i = 0; i < params.size(); ++i) {
        // Only text parameters are accepted; any other type ends in the exception. SQLite numbers
        // parameters from 1, hence `i + 1`, and SQLITE_TRANSIENT makes it copy the bytes.
        const auto* t = std::get_if<std::string>(&params[i]);
        if (!t || sqlite3_bind_text(st, static_cast<int>(i + 1), t->data(), static_cast<int>(t->size()),
                                    SQLITE_TRANSIENT) != SQLITE_OK)
            falhar();
    }
    // Converts as `texto_de` does, so a row reads the same here and through `da_linha`. The text
    // is fetched before its length because fetching may convert the value and change its byte
    // count.
    auto texto = [&](int i) -> std::optional<std::string> {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
                return std::nullopt;
            case SQLITE_INTEGER:
                return std::to_string(sqlite3_column_int64(st, i));
            case SQLITE_FLOAT:
                return std::string();
            default: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            }
        }
    };
    auto inteiro = [&](int i) -> std::int64_t {
        switch (sqlite3_column_type(st, i)) {
            case SQLITE_INTEGER:
                return sqlite3_column_int64(st, i);
            case SQLITE_FLOAT:
                return std::int64_t(sqlite3_column_double(st, i));
            default:
                return 0;
        }
    };
    std::vector<Linha> linhas;
    for (;;) {
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) break;
        // Any result but a row or the end throws, and the rows gathered so far are dropped: a
        // caller never takes a partial listing for a whole one.
        if (rc != SQLITE_ROW) falhar();
        Linha l;
        l.system = texto(0).value_or("");
        l.file = texto(1).value_or("");
        l.name = texto(2);
        l.size = inteiro(3);
        l.installed = inteiro(4) != 0;
        l.real_path = texto(5);
        linhas.push_back(std::move(l));
    }
    sqlite3_finalize(st);
    return linhas;
}

// A listing's rows that are games, in order, with the indexes that judged them.
struct Listagem {
    // A listing together with all that decides whether it may be reused: the store's stamp, the
    // exact query, and the gamelist states inside `indices`.
    db::Carimbo carimbo;
    std::string sql;
    std::vector<db::Valor> params;
    Indices indices;
    std::vector<Linha> jogos;
    bool completa = false;  // no filter: every game of the store

    // The stamp is compared first, so a changed store is noticed without checking any gamelist on
    // disk.
    bool em_dia(const db::Carimbo& agora) const { return carimbo == agora && indices.em_dia(); }
    bool serve(const db::Carimbo& agora, const std::string& outra_sql, const std::vector<db::Valor>& outros) const {
        // The parameters matter as much as the text: searches for "mario" and "zelda" build the
        // same SQL.
        return sql == outra_sql && params == outros && em_dia(agora);
    }
};

// The listing of the same query is kept per thread while the store and the gamelists it read
// are unchanged: paging on through it reads only the page.
std::optional<Listagem>& listagem_da_thread() {
    // One listing per thread needs no lock, and a different query on the same thread replaces it.
    thread_local std::optional<Listagem> guardada;
    return guardada;
}

}  // namespace

// The row form used by callers that expect store columns. `disk_size` carries the catalogue size
// with extras, not a measurement of the disk, and `real_path` is null unless the game is
// installed.
db::Linha JogoTAVIX::como_linha() const {
    db::Linha r;
    r["system"] = system;
    r["file"] = file;
    r["name"] = nome;
    r["real_path"] = instalado && real_path ? db::Valor(*real_path) : db::Valor(std::monostate{});
    r["disk_size"] = tamanho;
    return r;
}

std::string grupo_do_sistema(const std::string& system) {
    const std::string s = texto::minusculas(system);
    for (const auto& [grupo, sistemas] : GRUPOS) {
        if (sistemas.count(s)) return grupo;
    }
    return "retro";
}

std::string caminho_para_o_runner(const std::string& system, const std::string& file,
                                  const std::optional<std::string>& nome) {
    // A refused name throws here, since the caller needs a path; `listar` and `atual` leave such a
    // row out instead.
    if (!aceitar(system, file)) {
        throw paths::CaminhoInseguro(i18n::frase("paths.nome_invalido", {{"nome", system + "/" + file}}));
    }
    return runner(system, file, nome, *indice(system));
}

std::vector<std::pair<std::string, std::int64_t>> sistemas() {
    std::map<std::string, std::int64_t> contagem;
    // A listing of the whole catalogue still current on this thread holds exactly the rows
    // counted here.
    const std::optional<Listagem>& guardada = listagem_da_thread();
    // Reuse needs a listing made without filters; a filtered one would count only part of the
    // catalogue.
    if (guardada && guardada->completa && guardada->em_dia(db::carimbo_atual())) {
        for (const Linha& l : guardada->jogos) ++contagem[l.system];
        return {contagem.begin(), contagem.end()};
    }
    // The constants fill the columns `ler_linhas` expects by position; counting needs only the
    // names.
    const auto linhas = ler_linhas("SELECT system, file, name, 0, 0, NULL FROM games ORDER BY system", {});
    Indices indices;
    for (const Linha& l : linhas) {
        if (aceitar(l.system, l.file) && e_jogo(l, indices.de(l.system))) ++contagem[l.system];
    }
    return {contagem.begin(), contagem.end()};
}

Pagina listar(const std::string& busca, const std::optional<std::string>& sistema, std::int64_t pagina,
              std::int64_t limite, const std::optional<std::string>& grupo) {
    // Keeps the page division below from dividing by zero.
    limite = std::max<std::int64_t>(1, limite);
    std::string sql = "SELECT system, file, name, size, installed, real_path FROM games";
    std::vector<std::string> filtros;
    std::vector<db::Valor> params;
    if (sistema) {
        filtros.push_back("system = ?");
        params.emplace_back(*sistema);
    }
    std::vector<std::string> do_grupo;
    // Families are known to this code and not to the store, so the group is turned into the stored
    // console names that belong to it. These keep their stored case, which the SQL comparison
    // needs.
    if (grupo && *grupo != "all") {
        for (const auto& r : db::consultar("SELECT system, COUNT(*) AS n FROM games GROUP BY system")) {
            const std::string s = texto_de(r.at("system"));
            if (grupo_do_sistema(s) == *grupo) do_grupo.push_back(s);
        }
        if (do_grupo.empty()) return Pagina{};
        std::string lista;
        for (const auto& s : do_grupo) {
            // Builds one mark per console, "?,?,?" for three. Values must enter `params` in the
            // order their marks appear in the query: console, group, then the search term twice.
            lista += lista.empty() ? "?" : ",?";
            params.emplace_back(s);
        }
        filtros.push_back("system IN (" + lista + ")");
    }
    const std::string termo = texto::aparar(busca);
    if (!termo.empty()) {
        filtros.push_back("(name LIKE ? OR file LIKE ?)");
        params.emplace_back("%" + termo + "%");
        params.emplace_back("%" + termo + "%");
    }
    for (std::size_t i = 0; i < filtros.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + filtros[i];
    // A game with a null or empty name is sorted by its file name; equal titles are ordered by
    // console.
    sql += " ORDER BY lower(COALESCE(NULLIF(name, ''), file)), system";

    std::optional<Listagem>& guardada = listagem_da_thread();
    // Taken before the rows are read, so a store write during the read leaves this listing with an
    // outdated stamp and the next call rebuilds it.
    const db::Carimbo carimbo = db::carimbo_atual();
    if (!guardada || !guardada->serve(carimbo, sql, params)) {
        // Dropped before the rebuild: if that throws, no outdated listing remains, and the old
        // rows do not share memory with the new ones.
        guardada.reset();
        Listagem nova;
        nova.carimbo = carimbo;
        nova.sql = sql;
        nova.params = params;
        nova.completa = filtros.empty();
        // The gamelists of the systems listed are read while the store answers.
        std::vector<std::string> sistemas_lidos;
        if (sistema) {
            sistemas_lidos.push_back(*sistema);
        } else if (!do_grupo.empty()) {
            sistemas_lidos = do_grupo;
        } else {
            for (const auto& r : db::consultar("SELECT DISTINCT system FROM games"))
                sistemas_lidos.push_back(texto_de(r.begin()->second));
        }
        // A few threads share the gamelists (a large one is the longest single read).
        auto proximo = std::make_shared<std::atomic<std::size_t>>(0);
        std::vector<std::future<void>> leitura;
        // No more threads than consoles. The shared counter gives each console to one worker, so a
        // thread that finishes a small gamelist moves on to the next.
        for (std::size_t k = 0; k < std::min(paralelo::threads_de_apoio(), sistemas_lidos.size()); ++k) {
            leitura.push_back(std::async(std::launch::async, [sistemas_lidos, proximo] {
                for (std::size_t i; (i = proximo->fetch_add(1)) < sistemas_lidos.size();) {
                    // These reads only fill the cache. A failure is ignored here because
                    // `nova.indices.de` below asks for the same index again and lets the exception
                    // through.
                    try {
                        indice(sistemas_lidos[i]);
                    } catch (...) {
                    }
                }
            }));
        }
        auto esperar_leitura = [&] {
            for (auto& f : leitura) f.wait();
        };
        std::vector<Linha> linhas;
        // Per row: 1 the names are safe, 2 the row's own name and file make it a game.
        std::vector<unsigned char> juizo;
        try {
            linhas = ler_linhas(sql, params);
            // Judged while the gamelists are still being read.
            juizo.resize(linhas.size());
            // Workers write neighbouring elements at the same time, which is sound with one byte
            // per row; a `vector<bool>` packs several rows in a byte and would race.
            paralelo::em_partes(linhas.size(), [&](std::size_t i) {
                const Linha& l = linhas[i];
                // A refused row keeps the 0 given by `resize`; 1 is a safe name that is not a
                // game, and 3 passes both tests.
                if (aceitar(l.system, l.file)) juizo[i] = jogo_pelo_nome(l) ? 3 : 1;
            });
        } catch (...) {
            esperar_leitura();
            throw;
        }
        esperar_leitura();
        nova.jogos.reserve(linhas.size());
        for (std::size_t i = 0; i < linhas.size(); ++i) {
            if (!juizo[i]) continue;
            Linha& l = linhas[i];
            const Indice& ind = nova.indices.de(l.system);
            // The gamelist has the last word, and only on rows that passed both tests. Moving rows
            // out in order preserves the SQL sorting.
            if (juizo[i] == 3 && !oculto(l, ind)) nova.jogos.push_back(std::move(l));
        }
        guardada = std::move(nova);
    }
    Indices& indices = guardada->indices;
    const std::vector<Linha>& jogos = guardada->jogos;
    Pagina p;
    p.total = std::int64_t(jogos.size());
    // Rounds up: 45 games at 20 per page give (45 + 19) / 20 = 3 pages. Asking for page 9 then
    // gives page 3, rows 40 to 44. An empty listing still has one page, with no games.
    p.paginas = std::max<std::int64_t>(1, (p.total + limite - 1) / limite);
    p.pagina = std::clamp<std::int64_t>(pagina, 1, p.paginas);
    const std::int64_t inicio = (p.pagina - 1) * limite;
    const std::int64_t fim = std::min(p.total, inicio + limite);
    for (std::int64_t i = inicio; i < fim; ++i) {
        const Linha& l = jogos[std::size_t(i)];
        JogoTAVIX j = descrever(l, indices.de(l.system));
        // Asked for on every call and not kept with the listing, so a page served from memory
        // shows current downloads.
        j.baixando = baixando(l.system, l.file);
        p.jogos.push_back(std::move(j));
    }
    return p;
}

// A fresh look at one game, straight from the store and not from the kept listing. None when the
// row does not exist or its name is refused.
std::optional<JogoTAVIX> atual(const std::string& system, const std::string& file) {
    const auto linhas = db::consultar(
        "SELECT system, file, name, size, installed, real_path FROM games WHERE system = ? AND file = ?",
        {system, file});
    if (linhas.empty()) return std::nullopt;
    const Linha l = da_linha(linhas.front());
    if (!aceitar(l.system, l.file)) return std::nullopt;
    JogoTAVIX j = descrever(l, *indice(system));
    j.baixando = baixando(system, file);
    return j;
}

bool indice_em_dia(const std::string& system) { return indice_em_dia_(system); }

// Fills the shared cache ahead of use and drops the result; with an unchanged gamelist it costs
// one file check.
void aquecer_indice(const std::string& system) { indice(system); }

// More than a look: `jobs::active_job` discards a job whose owner died. Any failure counts as not
// downloading, so a job that cannot be read does not stop a listing.
bool baixando(const std::string& system, const std::string& file) {
    try {
        return jobs::active_job(system, file).has_value();
    } catch (...) {
        return false;
    }
}

}  // namespace tavix::jogos_tavix
