/*
 * Ties the games on disk to the store's catalogue rows and to the console's game list. A match
 * turns a name or size into a storage file, either through an index cached per store file and
 * console or by scanning the rows; both paths try the same keys in the same order, so a change to
 * one belongs in the other. After an install, registrar_instalado finds the placeholder ROM,
 * re-points its list entry, deletes the placeholder, hides side files and then writes the store.
 * Built indexes are shared between threads under a mutex, while each thread remembers the store
 * state it last saw.
 */
#include "tavix_core/prateleira.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>
#include <string>
#include <string_view>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <utf8proc.h>

#include "tavix_core/db.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/paralelo.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::prateleira {

// Hides dead entries rather than deleting them, so the rest of their data stays in the tree. The
// change is made in memory: the caller must write the tree out when the count returned is above
// zero.
int marcar_entradas_mortas(pugi::xml_node root, const fs::path& system_dir) {
    int marcadas = 0;
    for (pugi::xml_node game : root.children(gamelist::ENTRADA)) {
        const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(game));
        // A relative path without a slash names something directly in the console folder and is
        // left alone, so "jogo/disco.cue" is checked and "jogo.zip" is not.
        if (rel.empty() || rel.find('/') == std::string::npos) continue;
        if (gamelist::oculta(game)) continue;
        std::error_code ec;
        if (fs::exists(gamelist::resolver(system_dir, rel), ec)) continue;
        pugi::xml_node hidden = game.child("hidden");
        // An entry may already hold a <hidden> element with another value; reusing it avoids a
        // second one beside it.
        if (!hidden) hidden = game.append_child("hidden");
        hidden.text().set("true");
        ++marcadas;
    }
    return marcadas;
}

// Reverses the hiding of an entry. A visible entry returns false untouched, even when its name
// ends in the stub suffix, so the suffix goes only together with the hidden element.
bool mostrar_no_gamelist(pugi::xml_node game) {
    if (!gamelist::oculta(game)) return false;
    gamelist::remover_elemento(game.child("hidden"));
    constexpr std::string_view STUB = " (stub)";
    if (pugi::xml_node name = game.child("name")) {
        const std::string nome = gamelist::texto(name);
        // The length test has to come first, because the subtraction would wrap round for a name
        // shorter than the suffix. "Sonic (stub)" has 12 characters and the suffix 7, so the tail
        // is compared from position 5 and "Sonic" is kept.
        if (nome.size() >= STUB.size() && nome.compare(nome.size() - STUB.size(), STUB.size(), STUB) == 0) {
            name.text().set(nome.substr(0, nome.size() - STUB.size()).c_str());
        }
    }
    return true;
}

namespace {


using texto::dobrar;

// Lower-cased so that ".ISO" finds ".iso" in the extension sets below, which hold lower-case
// entries with their dot.
std::string ext_minuscula(const fs::path& p) {
    return texto::minusculas_ascii(paths::sufixo(p.filename().string()));
}

// A storage file without its last extension (folders kept).
std::string radical_do_arquivo(const std::string& file) {
    return file.substr(0, file.size() - paths::sufixo(file).size());
}

// A path without "." and "..", and without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // "snes/jogo/" has an empty file name, and its parent path is "snes/jogo"; without this step
    // the two spellings would compare as different and filename() would be empty. A root also has
    // no file name, hence its exclusion.
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// The path of `p` relative to the console folder with "/" separators; none when it does
// not lie strictly inside it.
std::optional<std::string> relativo_ao_console(const fs::path& system_dir, const fs::path& p) {
    const fs::path base = normal(fs::absolute(system_dir));
    const fs::path alvo = normal(fs::absolute(p));
    // Works on the text of the paths, so the target need not exist. From /roms/snes,
    // /roms/snes/a/b.sfc gives "a/b.sfc", while /roms/nes/x gives "../nes/x" and is refused for
    // its first part.
    const fs::path rel = alvo.lexically_relative(base);
    if (rel.empty() || rel == ".") return std::nullopt;
    const auto primeiro = *rel.begin();
    if (primeiro == "..") return std::nullopt;
    return rel.generic_string();
}

std::vector<fs::path> arquivos_abaixo(const fs::path& pasta) {
    std::vector<fs::path> r;
    for (const auto& p : paths::varrer(pasta, true)) r.push_back(p);
    return r;
}

}  // namespace

// Extensions esconder_lixo_do_jogo hides inside a game's folder, unless the file is the launch
// file or one to keep.
const std::set<std::string> EXT_QUE_O_ES_LISTA = {".exe", ".lnk", ".msi", ".bat", ".cmd"};
const std::set<std::string> DISCO_PS3_EXTS = {".iso", ".pkg"};
// Files that may lie beside a disc image without making imagem_solta reject the folder; an
// extension in neither this set nor DISCO_PS3_EXTS rejects it.
const std::set<std::string> ACOMPANHAM = {".md",  ".diz", ".jpg", ".nfo",
                                          ".png", ".sfv", ".txt", ".url"};

// Drops bracketed groups, lower-cases, and turns each run of bytes outside a-z and 0-9 into one
// space: "Sonic (USA) [!] - Act_2" becomes "sonic act 2". A name with nothing left gives an empty
// key, which callers must not compare, or all such names would match one another.
std::string norm_key(std::string_view s) {
    std::string sem_grupos;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '(' || c == '[') {
            // The first closing mark ends the group, as nesting is not followed: "A (b (c) d)"
            // leaves "A  d)" and so "a d". A mark that is never closed stays in the text and later
            // acts as a separator.
            const auto fim = s.find(c == '(' ? ')' : ']', i + 1);
            if (fim != std::string_view::npos) {
                i = fim + 1;
                continue;
            }
        }
        sem_grupos += c;
        ++i;
    }
    const std::string baixo = texto::minusculas(sem_grupos);
    std::string r;
    bool espaco = false;
    for (const char c : baixo) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            // The space is written only once another key character follows, so a key neither
            // starts nor ends with one.
            if (espaco && !r.empty()) r += ' ';
            espaco = false;
            r += c;
        } else {
            espaco = true;
        }
    }
    return r;
}

std::string squash_key(std::string_view s) { return gamelist::squash(s); }

namespace {

// The keys the match compares, worked out once per console and store state: each map
// holds a key's first candidate in file order, so a look-up answers what a scan of the
// candidates in that order would.
struct IndiceDoCatalogo {
    // Candidates alone, in file order; the positions stored in the maps below point into this
    // vector.
    std::vector<std::string> arquivos;
    // size -> (how many candidates have it, the first one)
    std::unordered_map<std::int64_t, std::pair<int, std::size_t>> por_tamanho;
    // Holds two keys per candidate, the full name and the name without its extension, both
    // lower-cased.
    std::unordered_map<std::string, std::size_t> por_nome;
    std::unordered_map<std::string, std::size_t> por_fake;
    // Like por_squash, never holds an empty key.
    std::unordered_map<std::string, std::size_t> por_norm;
    std::unordered_map<std::string, std::size_t> por_squash;
};

// Whether a catalogue row takes part in the match: art, a console's extras and the data
// part of a pair that has its cartridge do not.
bool candidato(const std::string& sistema, const std::string& file) {
    return !(fakeroms::e_arte(file) || extras::e_extra(sistema, file) ||
             gdrom::is_redundant_data_entry(sistema, file));
}

// Gives the same answer as radical_do_arquivo without a copy; the view is valid only while the
// caller's text lives.
std::string_view radical_vista(std::string_view file) {
    return file.substr(0, file.size() - paths::sufixo(file).size());
}

// Whether the lower case of `s` is `minusculo` (already lower case); an ASCII `s` is
// compared in place, without building its lower case.
bool minusculo_igual(std::string_view s, std::string_view minusculo) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) return texto::minusculas(s) == minusculo;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The lower case keeps an ASCII prefix as it is, so a difference there is final.
        if (i >= minusculo.size() || c != minusculo[i]) return false;
    }
    // Reaching this point means `s` matched as far as it goes; the lengths then rule out a longer
    // key, such as "abcd" for "abc".
    return s.size() == minusculo.size();
}

// One candidate row's keys.
struct ChavesDaLinha {
    // False for a default-made row, which is how rows left out of the match are recognised when
    // the maps are filled.
    bool candidato = false;
    std::string nome, radical, fake, norm, squash;
};

// Runs on several threads at once from montar_indice. Its keys must stay equal to those
// casar_varrendo works out per row, or the first match on a thread could differ from later ones.
ChavesDaLinha chaves_da_linha(const std::string& sistema, const std::string& file) {
    ChavesDaLinha c;
    c.candidato = true;
    const std::string radical = radical_do_arquivo(file);
    c.nome = texto::minusculas(file);
    c.radical = texto::minusculas(radical);
    c.fake = texto::minusculas(radical_do_arquivo(fakeroms::fake_rom_name(sistema, file)));
    c.norm = norm_key(radical);
    c.squash = squash_key(radical);
    return c;
}

std::shared_ptr<const IndiceDoCatalogo> montar_indice(const std::string& sistema) {
    auto linhas = db::arquivos_do_catalogo(sistema);
    // Which rows take part is judged here (it may read the store, on this thread's
    // connection); their keys are worked out on a few threads, in contiguous runs; the maps
    // are then filled in file order, so each keeps its first candidate.
    std::vector<char> toma_parte(linhas.size());
    for (std::size_t i = 0; i < linhas.size(); ++i) toma_parte[i] = candidato(sistema, linhas[i].file);
    // Sized beforehand so that each worker writes only its own slot and needs no lock.
    std::vector<ChavesDaLinha> chaves(linhas.size());
    paralelo::em_partes(linhas.size(), [&](std::size_t i) {
        if (toma_parte[i]) chaves[i] = chaves_da_linha(sistema, linhas[i].file);
    });
    const std::size_t n = linhas.size();

    // Each candidate's place in `arquivos`.
    std::vector<std::size_t> lugar(n);
    // Places skip the rows left out: if the second of three rows is no candidate, the first gets 0
    // and the third 1. The skipped row's place stays 0 and is never read.
    std::size_t candidatos = 0;
    for (std::size_t r = 0; r < n; ++r)
        if (chaves[r].candidato) lugar[r] = candidatos++;

    auto ix = std::make_shared<IndiceDoCatalogo>();
    // Each map is sized once and filled on its own, in file order, so each keeps its first
    // candidate; the maps share no key and no row field, so they are filled at once.
    auto encher = [&](auto&& por_no_mapa) {
        // Rows are handed over as mutable because each job moves out the key strings of its own
        // map. The flag tested here is read by all the jobs at once, so none of them may change
        // it.
        for (std::size_t r = 0; r < n; ++r)
            if (chaves[r].candidato) por_no_mapa(chaves[r], lugar[r]);
    };
    std::vector<std::function<void()>> trabalhos = {
        [&] {
            ix->por_nome.reserve(2 * candidatos);
            encher([&](ChavesDaLinha& c, std::size_t i) {
                // A row's full name and stem go in before the next row's, so the earlier row wins
                // whichever of the two collides, as in the scan. When a file has no extension the
                // two keys are equal and the second insertion does nothing.
                ix->por_nome.try_emplace(std::move(c.nome), i);
                ix->por_nome.try_emplace(std::move(c.radical), i);
            });
        },
        [&] {
            ix->por_fake.reserve(candidatos);
            encher([&](ChavesDaLinha& c, std::size_t i) { ix->por_fake.try_emplace(std::move(c.fake), i); });
        },
        [&] {
            ix->por_norm.reserve(candidatos);
            encher([&](ChavesDaLinha& c, std::size_t i) {
                // An empty key would make every name that normalises to nothing match this row.
                if (!c.norm.empty()) ix->por_norm.try_emplace(std::move(c.norm), i);
            });
        },
        [&] {
            ix->por_squash.reserve(candidatos);
            encher([&](ChavesDaLinha& c, std::size_t i) {
                if (!c.squash.empty()) ix->por_squash.try_emplace(std::move(c.squash), i);
            });
        },
        [&] {
            ix->por_tamanho.reserve(candidatos);
            ix->arquivos.reserve(candidatos);
            for (std::size_t r = 0; r < n; ++r) {
                if (!chaves[r].candidato) continue;
                // The first row of a size inserts a count of 0 with its place and is then counted;
                // later rows raise the count and keep that place. Sizes 10, 20, 10 give 10 -> (2,
                // 0) and 20 -> (1, 1).
                ++ix->por_tamanho.try_emplace(linhas[r].size, 0, lugar[r]).first->second.first;
                // Pushing in row order puts each file at the position held in `lugar`. The name
                // can be moved out because the keys are finished and no other job reads `linhas`.
                ix->arquivos.push_back(std::move(linhas[r].file));
            }
        },
    };
    // A small console fills them on this thread alone.
    if (candidatos < 4096) {
        for (const auto& t : trabalhos) t();
    } else {
        paralelo::cada_um(trabalhos);
    }
    // From here on the index is read-only, so threads can search it without the mutex, and shared
    // ownership keeps it alive for a reader while another thread replaces it in the cache.
    return ix;
}

// The match as one pass per step over the rows in file order, streamed from the store,
// each step stopping at its first hit (so a catalogue of any size costs only the rows up
// to the match); the candidate filter runs only on rows whose key matches. Answers what
// the index would, without building it.
std::optional<std::string> casar_varrendo(const std::string& sistema, const std::string& chave,
                                          std::optional<std::int64_t> tamanho) {
    // The callback's result steers the scan: true goes on to the next row, false stops it. The
    // name is copied because the answer has to outlive the scan.
    auto primeiro = [&](auto&& casa) -> std::optional<std::string> {
        std::optional<std::string> achado;
        db::percorrer_arquivos_do_catalogo(sistema, [&](std::string_view f, std::int64_t) {
            if (!casa(f)) return true;
            std::string file(f);
            if (!candidato(sistema, file)) return true;
            achado = std::move(file);
            return false;
        });
        return achado;
    };

    // A size decides alone only when exactly one candidate has it. A second one ends the scan with
    // `vistos` at 2, `unico` is ignored and the names decide; a size of 0 counts as not given.
    if (tamanho && *tamanho != 0) {
        std::optional<std::string> unico;
        int vistos = 0;
        db::percorrer_arquivos_do_catalogo(sistema, [&](std::string_view f, std::int64_t size) {
            if (size != *tamanho) return true;
            std::string file(f);
            if (!candidato(sistema, file)) return true;
            if (++vistos == 1) unico = std::move(file);
            return vistos < 2;
        });
        if (vistos == 1) return unico;
    }

    const std::string nome = texto::minusculas(chave);
    // Each step runs over the whole catalogue before a looser one starts, so an exact name in the
    // last row beats a normalised match in the first.
    if (auto r = primeiro([&](std::string_view f) {
            return minusculo_igual(f, nome) || minusculo_igual(radical_vista(f), nome);
        })) {
        return r;
    }
    if (auto r = primeiro([&](std::string_view f) {
            // The view into the placeholder name is used within this one expression, so a
            // temporary string behind it is still alive during the comparison.
            return minusculo_igual(radical_vista(fakeroms::fake_rom_name(sistema, std::string(f))), nome);
        })) {
        return r;
    }
    if (const std::string k = norm_key(chave); !k.empty()) {
        if (auto r = primeiro([&](std::string_view f) { return norm_key(radical_vista(f)) == k; })) return r;
    }
    if (const std::string k = squash_key(chave); !k.empty()) {
        if (auto r = primeiro([&](std::string_view f) { return squash_key(radical_vista(f)) == k; })) return r;
    }
    return std::nullopt;
}

// The number tells an index from the one that later replaces it under the same key.
struct Geracao {
    std::shared_ptr<const IndiceDoCatalogo> indice;
    std::uint64_t numero = 0;
};

// Shared by every thread: the last index built per store file and console.
std::mutex cache_mutex;
// This map and the counter below may be touched only while cache_mutex is held.
std::map<std::pair<std::string, std::string>, Geracao> cache_compartilhado;
// Raised before use, so the first index gets 1, and shared by all consoles, so no two indexes
// carry the same number.
std::uint64_t ultima_geracao = 0;

// Per thread: the store state in which this thread last built or checked each index.
struct Visto {
    // Compared only with stamps taken on the same thread, which is why this record is not shared.
    db::Carimbo carimbo;
    std::uint64_t geracao = 0;
};
thread_local std::map<std::pair<std::string, std::string>, Visto> vistos_na_thread;
// Per thread: the consoles this thread has matched once already.
thread_local std::set<std::pair<std::string, std::string>> casados_na_thread;

// Returns null to ask the caller for a scan. With an unchanged store, a thread's first call for a
// console gives null, the second builds the index and the third reuses it. A thread without a
// record of its own builds one even if another thread has already stored an index.
std::shared_ptr<const IndiceDoCatalogo> indice_do_sistema(const std::string& sistema) {
    const auto chave = std::make_pair(paths::DB_FILE.string(), sistema);
    const db::Carimbo agora = db::carimbo_atual();
    const auto visto = vistos_na_thread.find(chave);
    if (visto != vistos_na_thread.end() && visto->second.carimbo == agora) {
        // Nothing changed for this thread since it last saw generation N; another
        // thread may have replaced N since, from a state this thread cannot compare.
        const std::lock_guard<std::mutex> trava(cache_mutex);
        const auto it = cache_compartilhado.find(chave);
        if (it != cache_compartilhado.end() && it->second.numero == visto->second.geracao) {
            return it->second.indice;
        }
    }
    // A console's first match on a thread scans the rows instead: a one-off look-up (the
    // runner matches one game per run) never pays for the index.
    if (casados_na_thread.insert(chave).second) return nullptr;
    // The stamp is taken before the rows are read, so a write landing in between makes
    // the next call build again rather than keep a stale index.
    auto indice = montar_indice(sistema);
    std::uint64_t numero = 0;
    {
        const std::lock_guard<std::mutex> trava(cache_mutex);
        // The lock covers the numbering and the store, not the build, so two threads can build the
        // same console at once. The last to store wins; the other finds a different number at its
        // next match and builds again.
        numero = ++ultima_geracao;
        cache_compartilhado[chave] = Geracao{indice, numero};
    }
    vistos_na_thread[chave] = Visto{agora, numero};
    return indice;
}

}  // namespace

// Marks the console as already matched, so indice_do_sistema skips its scan-first answer and
// builds at once. Both records are per thread, so this helps only when called on the thread that
// will do the matching.
void preparar_casamento(const std::string& sistema) {
    casados_na_thread.insert(std::make_pair(paths::DB_FILE.string(), sistema));
    (void)indice_do_sistema(sistema);
}

namespace {

std::optional<std::size_t> achar(const std::unordered_map<std::string, std::size_t>& mapa,
                                 const std::string& k) {
    const auto it = mapa.find(k);
    if (it == mapa.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// Tries the size, then the name, the placeholder name, and the normalised and squashed keys, and
// returns the storage file as the catalogue spells it. The local pointer keeps the index alive
// throughout, even if another thread replaces it meanwhile.
std::optional<std::string> casar_no_catalogo(const std::string& sistema, const std::string& chave,
                                             std::optional<std::int64_t> tamanho) {
    const auto ix = indice_do_sistema(sistema);
    if (!ix) return casar_varrendo(sistema, chave, tamanho);

    if (tamanho && *tamanho != 0) {
        const auto it = ix->por_tamanho.find(*tamanho);
        if (it != ix->por_tamanho.end() && it->second.first == 1) return ix->arquivos[it->second.second];
    }

    const std::string nome = texto::minusculas(chave);
    if (const auto i = achar(ix->por_nome, nome)) return ix->arquivos[*i];
    if (const auto i = achar(ix->por_fake, nome)) return ix->arquivos[*i];
    if (const std::string k = norm_key(chave); !k.empty()) {
        if (const auto i = achar(ix->por_norm, k)) return ix->arquivos[*i];
    }
    if (const std::string k = squash_key(chave); !k.empty()) {
        if (const auto i = achar(ix->por_squash, k)) return ix->arquivos[*i];
    }
    return std::nullopt;
}

// An exact row wins, without the candidate filter. Otherwise the name is matched without its
// extension, so "Sonic.zip" can lead to a row called "Sonic.7z".
std::optional<std::string> chave_do_catalogo(const std::string& sistema,
                                             const std::string& storage_file) {
    if (db::get_game(sistema, storage_file)) return storage_file;
    return casar_no_catalogo(sistema, radical_do_arquivo(storage_file));
}

std::optional<fs::path> fake_rom_em(const fs::path& pasta) {
    try {
        std::vector<fs::path> arquivos = arquivos_abaixo(pasta);
        // Directory order is not fixed, so sorting makes the choice repeatable when a folder holds
        // several placeholders.
        std::sort(arquivos.begin(), arquivos.end());
        for (const auto& p : arquivos) {
            if (fakeroms::is_fake(p)) return p;
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Looks for a folder with a different name but the same normalised key, such as "Sonic" for "Sonic
// (USA)", that holds a placeholder. An empty key would pair unrelated folders, so it finds
// nothing.
std::optional<Esqueleto> pasta_do_esqueleto(const fs::path& system_dir, const std::string& nome) {
    const std::string chave = norm_key(nome);
    if (chave.empty()) return std::nullopt;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(system_dir, ec), fim; !ec && it != fim; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_directory(e2)) continue;
            const std::string pasta = it->path().filename().string();
            // The folder with exactly this name is passed over; registrar_instalado searches the
            // target itself. A matching folder without a placeholder does not end the search.
            if (pasta == nome || norm_key(pasta) != chave) continue;
            if (auto fake = fake_rom_em(it->path())) return Esqueleto{it->path(), *fake};
        }
    } catch (...) {
    }
    return std::nullopt;
}

// Reads the list once and writes it at most once for all pairs, returning how many moved an entry,
// or 0 when the write fails. Pairs apply in order: after a->b, a pair b->c moves the same entry on
// to c, provided both targets are files.
int reapontar_gamelist_em_lote(const fs::path& system_dir,
                               const std::vector<std::pair<fs::path, fs::path>>& pares) {
    try {
        const fs::path arquivo = gamelist::caminho(system_dir);
        std::error_code ec;
        if (pares.empty() || !fs::is_regular_file(arquivo, ec)) return 0;
        gamelist::Lista lista = gamelist::ler(arquivo);
        if (!lista.ok()) return 0;
        pugi::xml_node raiz = lista.raiz();

        // Entries by folded relative path, in document order; kept current as pairs move them.
        std::unordered_map<std::string, std::vector<pugi::xml_node>> por_chave;
        for (pugi::xml_node game : raiz.children(gamelist::ENTRADA)) {
            const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(game));
            // Several entries can fold to the same path, hence a list per key; all of them are
            // re-pointed together.
            if (!rel.empty()) por_chave[dobrar(rel)].push_back(game);
        }

        int n = 0;
        for (const auto& [antigo, alvo] : pares) {
            if (!fs::is_regular_file(alvo, ec)) continue;
            const auto rel_antigo = relativo_ao_console(system_dir, antigo);
            const auto rel_novo = relativo_ao_console(system_dir, alvo);
            if (!rel_antigo || !rel_novo) continue;
            const std::string chave_antiga = dobrar(*rel_antigo);
            const std::string chave_nova = dobrar(*rel_novo);
            const auto it = por_chave.find(chave_antiga);
            if (it == por_chave.end() || it->second.empty()) continue;
            // The entries must leave the map before the new key is looked up. If the old and new
            // paths fold to the same key, the clean-up loop below would otherwise find these very
            // entries and remove them.
            std::vector<pugi::xml_node> reapontadas = std::move(it->second);
            por_chave.erase(it);
            for (pugi::xml_node game : reapontadas) {
                game.child("path").text().set(("./" + *rel_novo).c_str());
                // The entry now names a real file, so it is shown again and loses its stub suffix.
                mostrar_no_gamelist(game);
            }

            // Entries already naming the new path give their play data to the first
            // re-pointed entry and go.
            pugi::xml_node principal = reapontadas.front();
            for (pugi::xml_node game : por_chave[chave_nova]) {
                for (const char* tag : {"playcount", "lastplayed", "favorite"}) {
                    pugi::xml_node el = game.child(tag);
                    if (!el || gamelist::aparar(gamelist::texto(el)).empty()) continue;
                    // Existing data is never overwritten: a first entry with playcount 3 keeps it
                    // against a displaced 7, but takes a favourite mark it lacks. Among several
                    // displaced entries, the first with a non-empty value gives it.
                    if (principal.child(tag)) continue;
                    principal.append_copy(el);
                }
                gamelist::remover_elemento(game);
            }
            por_chave[chave_nova] = std::move(reapontadas);
            ++n;
        }
        if (n == 0) return 0;
        return gamelist::gravar(arquivo, raiz, gamelist::Escritor::reapontar) ? n : 0;
    } catch (...) {
        return 0;
    }
}

bool reapontar_gamelist(const fs::path& system_dir, const fs::path& antigo, const fs::path& alvo) {
    return reapontar_gamelist_em_lote(system_dir, {{antigo, alvo}}) > 0;
}

// Shows the launch file and the ones to keep, which an earlier run may have hidden, then hides the
// other files with a listed extension and returns how many. An empty `lancavel` spares no file.
int esconder_lixo_do_jogo(const fs::path& pasta, const fs::path& lancavel,
                          const std::vector<fs::path>& manter) {
    std::error_code ec;
    if (!fs::is_directory(pasta, ec)) return 0;
    auto resolvido = [](const fs::path& p) {
        std::error_code e;
        const fs::path r = fs::canonical(p, e);
        // Resolving links and relative parts lets two spellings of one file compare equal. A path
        // that cannot be resolved is compared as given.
        return e ? p : r;
    };
    const fs::path alvo = resolvido(lancavel);
    std::set<fs::path> poupados = {alvo};
    plataforma::mostrar(alvo);
    for (const auto& m : manter) {
        plataforma::mostrar(m);
        poupados.insert(resolvido(m));
    }
    int escondidos = 0;
    try {
        for (const auto& p : paths::varrer(pasta, true)) {
            if (!EXT_QUE_O_ES_LISTA.count(ext_minuscula(p))) continue;
            if (poupados.count(resolvido(p))) continue;
            if (plataforma::ocultar(p)) ++escondidos;
        }
    } catch (...) {
    }
    return escondidos;
}

// Gives 0 for a missing path and a file's own size for a file. For a folder it sums the files
// found, and a scan that fails midway leaves the sum reached so far.
std::int64_t tamanho_em_disco(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return 0;
    if (!fs::is_directory(st)) return static_cast<std::int64_t>(paths::tamanho(p));
    std::int64_t total = 0;
    try {
        for (const auto& f : paths::varrer(p, true)) {
            std::error_code e2;
            // Links inside the folder are not counted, since their content may lie elsewhere or be
            // counted already.
            if (fs::is_symlink(fs::symlink_status(f, e2))) continue;
            total += static_cast<std::int64_t>(paths::tamanho(f));
        }
    } catch (...) {
    }
    return total;
}

// The result says whether a list entry was re-pointed, not whether the install was recorded: false
// is also normal for a game without a placeholder.
bool registrar_instalado(const std::string& sistema, const std::string& storage_file,
                         const fs::path& system_dir, const fs::path& alvo,
                         const std::optional<fs::path>& lancavel,
                         const std::optional<fs::path>& antigo_dado) {
    std::optional<fs::path> raiz_fake;
    try {
        // The place the placeholder would have directly under the console folder. A name that
        // juntar_seguro refuses leaves this empty and the install carries on.
        raiz_fake = paths::juntar_seguro(system_dir, fakeroms::fake_rom_name(sistema, storage_file));
    } catch (const paths::CaminhoInseguro&) {
    }

    std::optional<fs::path> antigo = antigo_dado;
    // Sources are tried from the most specific: the caller's path, the expected placeholder, a
    // like-named folder, and last the target itself, where the game may have been installed over
    // its skeleton.
    if (!antigo && raiz_fake && fakeroms::is_fake(*raiz_fake)) antigo = raiz_fake;
    if (!antigo) {
        const auto esqueleto = pasta_do_esqueleto(system_dir, normal(alvo).filename().string());
        if (esqueleto && normal(esqueleto->pasta) != normal(alvo)) {
            antigo = esqueleto->fake_rom;
        } else if (fs::is_directory(alvo)) {
            antigo = fake_rom_em(alvo);
        }
    }

    bool reapontado = false;
    if (antigo && lancavel && normal(*lancavel) != normal(*antigo)) {
        // Comes before the deletion because fs::remove throws on failure here, and by then the
        // list has already been dealt with.
        reapontado = reapontar_gamelist(system_dir, *antigo, *lancavel);
    }

    // Checked again because a path given by the caller may be a real game file; only a placeholder
    // may be deleted.
    if (antigo && fakeroms::is_fake(*antigo)) fs::remove(*antigo);
    if (raiz_fake && fakeroms::is_fake(*raiz_fake)) fs::remove(*raiz_fake);

    if (fs::is_directory(alvo)) esconder_lixo_do_jogo(alvo, lancavel.value_or(fs::path()));

    // Measured after the deletions, so a placeholder inside the target does not add to the size.
    // Being last, the store is not marked installed if an earlier step throws.
    db::set_game_installed(sistema, storage_file, true, tamanho_em_disco(alvo), alvo.string());
    db::set_game_fake(sistema, storage_file, false);
    return reapontado;
}

// Writes "<nome_base>.m3u" in the console folder, holding one absolute path: the EBOOT.BIN in the
// target folder, else its first .iso, else the target itself. Any failure gives none.
std::optional<fs::path> ancora_ps3(const fs::path& system_dir, const std::string& nome_base,
                                   const fs::path& alvo) {
    try {
        fs::path aponta = alvo;
        if (fs::is_directory(alvo)) {
            std::optional<fs::path> eboot;
            std::optional<fs::path> iso;
            for (const auto& p : paths::varrer(alvo, true)) {
                const std::string nome = p.filename().string();
                // Ends the scan, because an EBOOT.BIN outranks an image even if the image was met
                // first.
                if (nome == "EBOOT.BIN") {
                    eboot = p;
                    break;
                }
                const std::string baixo = texto::minusculas(nome);
                if (!iso && baixo.size() >= 4 && baixo.compare(baixo.size() - 4, 4, ".iso") == 0) {
                    iso = p;
                }
            }
            if (eboot) {
                aponta = *eboot;
            } else if (iso) {
                aponta = *iso;
            }
        }
        const fs::path ancora = paths::juntar_seguro(system_dir, nome_base + ".m3u");
        const std::string texto = fs::absolute(aponta).lexically_normal().string() + "\n";
        gamelist::substituir(ancora, texto);
        return ancora;
    } catch (...) {
        return std::nullopt;
    }
}

// Accepts a folder with exactly one image and otherwise only companion files: "jogo.iso" with
// "capa.jpg" gives the image, while two .pkg files or a stray ".bin" give none.
std::optional<fs::path> imagem_solta(const fs::path& pasta) {
    try {
        std::error_code ec;
        if (!fs::is_directory(pasta, ec)) return std::nullopt;
        std::optional<fs::path> imagem;
        int imagens = 0;
        for (const auto& p : paths::varrer(pasta, true)) {
            const std::string ext = ext_minuscula(p);
            if (DISCO_PS3_EXTS.count(ext)) {
                imagem = p;
                ++imagens;
            } else if (!ACOMPANHAM.count(ext)) {
                return std::nullopt;
            }
        }
        if (imagens == 1) return imagem;
    } catch (...) {
    }
    return std::nullopt;
}

// Takes over `destino` entirely: every failure deletes the whole folder, including anything there
// beforehand, so callers must pass one meant for this extraction alone.
std::optional<fs::path> extrair_iso_ps3(const fs::path& iso, const fs::path& destino,
                                        const extractor::ProgressCb& progress_cb,
                                        const extractor::Evento* cancel) {
    auto remover = [&] {
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing over the exception being
        // handled.
        fs::remove_all(destino, ec);
    };
    try {
        fs::create_directories(destino);
        extractor::OpcoesExtracao op;
        op.progress_cb = progress_cb;
        op.cancel = cancel;
        extractor::extract(iso, destino, op);
    } catch (const extractor::ExtractionCancelled&) {
        // Cancellation is caught before the general handler and thrown on, so the caller can tell
        // a cancelled extraction from a failed one, which returns none.
        remover();
        throw;
    } catch (...) {
        remover();
        return std::nullopt;
    }
    std::error_code ec;
    // An extraction that ends without error may still not be a game disc. The marker file at the
    // root settles it cheaply; failing that, an EBOOT.BIN found in the scan is enough.
    bool disco = fs::is_regular_file(destino / "PS3_DISC.SFB", ec);
    if (!disco) {
        try {
            for (const auto& p : paths::varrer(destino, true)) {
                if (p.filename() == "EBOOT.BIN") {
                    disco = true;
                    break;
                }
            }
        } catch (...) {
        }
    }
    if (!disco) {
        remover();
        return std::nullopt;
    }
    return destino;
}

}  // namespace tavix::prateleira
