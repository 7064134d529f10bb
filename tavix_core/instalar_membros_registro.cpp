// Registry of installed members' games, the library rows, stored covers, removal and the
// start-up repair of arcade romsets (see instalar_membros.hpp).
#include <sys/stat.h>
#include <utf8proc.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "tavix_core/i18n.hpp"
#include "tavix_core/adocao.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::instalar_membros {

namespace fs = std::filesystem;

namespace {

// Identity of the registry file as last read or written.
struct Marca {
    // No file has a size of -1, so a default Marca cannot match one taken from disk.
    std::int64_t mtime_ns = -1;
    std::int64_t tamanho = -1;
    std::uint64_t inode = 0;
    bool operator==(const Marca&) const = default;
};

// Guards g_marca and g_cache together. They change as a pair, since the mark says which state of
// the file the cached registry came from.
std::mutex g_cache_mutex;
std::optional<Marca> g_marca;
// Shared, never changed in place: a reader keeps its snapshot while a writer swaps in a new one.
std::shared_ptr<const Registro> g_cache = std::make_shared<const Registro>(Registro::object());
// Counts the full copies handed out by ler_registro. Readers that go through instantaneo share the
// snapshot and do not add to it.
std::atomic<std::int64_t> g_copias{0};

// Serialises every read-change-write of the registry inside this process.
std::recursive_mutex g_atualizacao;

// Follows links and gives none when stat fails. Seconds and nanoseconds are folded into one
// number, so 5 s and 7 ns become 5000000007 and two writes within the same second can still be
// told apart.
std::optional<Marca> marca_de(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Marca{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino)};
}

// A record that is not an object, a missing key and a value that is not a string all give "".
// Callers can therefore test for emptiness alone and need no type checks on a hand-edited
// registry.
std::string texto_de(const Registro& rec, const char* chave) {
    if (!rec.is_object()) return "";
    const auto it = rec.find(chave);
    return it != rec.end() && it->is_string() ? it->get<std::string>() : "";
}

bool caracter_proibido(char32_t c) {
    return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' ||
           c == '?' || c == '*';
}

// Four bytes are the longest UTF-8 sequence. utf8proc returns 0 for a value beyond the Unicode
// range, in which case nothing is appended.
void anexar_utf8(std::string& s, char32_t c) {
    std::uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    s.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::vector<char32_t> pontos_de_codigo(std::string_view s) {
    std::vector<char32_t> r;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t c = 0;
        const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &c);
        // An invalid sequence gives one U+FFFD and advances by a single byte. The loop thus always
        // moves forward and picks up again at the next valid character.
        if (n <= 0) {
            r.push_back(0xFFFD);
            ++i;
        } else {
            r.push_back(static_cast<char32_t>(c));
            i += static_cast<std::size_t>(n);
        }
    }
    return r;
}

// `filho` lies strictly inside `pasta`, both already resolved.
bool dentro_de(const fs::path& filho, const fs::path& pasta) { return paths::dentro(filho, pasta, true); }

// Resolves both paths; true when `caminho` lies inside the folder and is not the folder.
bool contido(const fs::path& caminho, const fs::path& pasta) {
    // weakly_canonical follows the links in the part that exists and accepts a tail that does not.
    // A link placed inside the folder but pointing outside it therefore counts as outside. It can
    // throw, so both callers catch and treat a failure as not contained.
    return dentro_de(fs::weakly_canonical(caminho), fs::weakly_canonical(pasta));
}

// The scraper's art folders read once, for a function that asks for the art of every game:
// per system, the names of the regular files in `<roms>/<system>/images`.
class ImagensLocais {
public:
    explicit ImagensLocais(fs::path roms) : roms_(std::move(roms)) {}
    // The folder is listed on the first request for a system and answered from memory afterwards,
    // so files added later are not seen by this object. The name goes through nome_de_arquivo
    // first: "Foo: Bar" is looked up as "Foo Bar-image.png", then as "Foo Bar-image.jpg".
    std::optional<fs::path> de(const std::string& system, const std::string& nome) {
        auto it = pastas_.find(system);
        if (it == pastas_.end()) {
            std::set<std::string> nomes;
            std::error_code ec;
            for (fs::directory_iterator d(roms_ / system / "images", ec), fim; !ec && d != fim; d.increment(ec)) {
                std::error_code e2;
                if (d->is_regular_file(e2) && !e2) nomes.insert(d->path().filename().string());
            }
            // An absent or unreadable folder is stored as an empty set too, so it is not opened
            // again for the next game of the same system.
            it = pastas_.emplace(system, std::move(nomes)).first;
        }
        if (it->second.empty()) return std::nullopt;
        for (const char* ext : {".png", ".jpg"}) {
            const std::string arquivo = nome_de_arquivo(nome) + "-image" + ext;
            if (it->second.count(arquivo)) return roms_ / system / "images" / arquivo;
        }
        return std::nullopt;
    }

private:
    fs::path roms_;
    std::map<std::string, std::set<std::string>> pastas_;
};

// Re-points (novo given) or removes (novo none) the gamelist entries whose path text is
// `antigo`. Raises when the gamelist cannot be parsed or written.
void editar_gamelist(const fs::path& system_dir, const fs::path& antigo, const std::optional<fs::path>& novo) {
    const fs::path arquivo = gamelist::caminho(system_dir);
    if (!paths::existe(arquivo)) return;
    auto lista = gamelist::ler(arquivo);
    if (!lista.ok()) throw std::runtime_error("gamelist ilegível: " + arquivo.string());
    const std::string texto_antigo = gamelist::texto_do_caminho(system_dir, antigo);
    const std::string texto_novo = novo ? gamelist::texto_do_caminho(system_dir, *novo) : "";
    bool mudou = false;
    // Entries to drop are collected and removed after the loop, because taking a node out while
    // walking its siblings would break the iteration.
    std::vector<pugi::xml_node> remover;
    for (auto game : lista.raiz().children(gamelist::ENTRADA)) {
        auto no_path = game.child("path");
        if (!no_path || gamelist::aparar(gamelist::texto(no_path)) != texto_antigo) continue;
        if (novo) {
            no_path.text().set(texto_novo.c_str());
        } else {
            remover.push_back(game);
        }
        mudou = true;
    }
    for (auto g : remover) gamelist::remover_elemento(g);
    // Without a matching entry the file is left untouched, not even reindented.
    if (!mudou) return;
    gamelist::reindentar(lista.raiz());
    if (!gamelist::gravar(arquivo, lista.raiz(), gamelist::Escritor::reapontar)) {
        throw std::runtime_error("gamelist não gravado: " + arquivo.string());
    }
}

std::string nome_ou_id(const std::string& id, const Registro& rec) {
    const std::string nome = texto_de(rec, "name");
    return nome.empty() ? id : nome;
}

// Returns the new path only after the rename has succeeded. The record itself is not changed here,
// so the caller has to store the path and update the gamelist.
std::optional<fs::path> mover_romset(const Registro& rec) {
    const fs::path caminho = texto_de(rec, "path");
    if (caminho.empty() || !paths::e_arquivo(caminho)) return std::nullopt;
    const auto certo = romset_corrigido(caminho);
    if (!certo) return std::nullopt;
    const fs::path novo = caminho.parent_path() / (*certo + paths::sufixo(caminho.filename().string()));
    // rename would replace a file already using the right name, so a taken name leaves the romset
    // where it is.
    if (paths::existe_sem_seguir(novo)) return std::nullopt;
    std::error_code ec;
    fs::rename(caminho, novo, ec);
    if (ec) return std::nullopt;
    return novo;
}

}  // namespace

fs::path arquivo_registro() { return paths::DATA_DIR / ARQUIVO_REGISTRO; }
fs::path pasta_capas() { return paths::DATA_DIR / PASTA_CAPAS; }

namespace {

// The registry as last read, without a copy; empty when missing or invalid.
std::shared_ptr<const Registro> instantaneo() {
    const fs::path arquivo = arquivo_registro();
    std::lock_guard trava(g_cache_mutex);
    // The mark is taken before the file is read. If the file is replaced during the read, the
    // stored mark is the older one, the next call sees a difference and reads again. Taken
    // afterwards, it could tie old content to the new file.
    const auto marca = marca_de(arquivo);
    if (!marca) return std::make_shared<const Registro>(Registro::object());
    if (g_marca && *g_marca == *marca) return g_cache;
    Registro r = Registro::object();
    try {
        std::ifstream in(arquivo, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) throw std::runtime_error("leitura");
        auto lido = leitura_json::ler_ordenado(ss.str());
        if (lido && lido->is_object()) r = std::move(*lido);
    } catch (...) {
        // Invalid content is cached as an empty registry under the file's mark, so it is not
        // parsed again on each call but only once the file changes.
        r = Registro::object();
    }
    g_cache = std::make_shared<const Registro>(std::move(r));
    g_marca = marca;
    return g_cache;
}

// Whether the file at `caminho` (links followed) is a placeholder, remembered per file
// identity: a reload of the library asks it of every members' game several times, and the
// answer only changes with the file (a rewrite changes its size or time). Guarded: the
// members' functions are also called on workers.
std::mutex g_falsos_mutex;
struct MarcaDoArquivo {
    // An inode number is unique only within its device, so both are needed to identify a file.
    dev_t dispositivo;
    ino_t inode;
    off_t tamanho;
    std::int64_t mtime_ns;
    bool operator==(const MarcaDoArquivo&) const = default;
};
std::map<std::string, std::pair<MarcaDoArquivo, bool>> g_falsos;

// False for a path that does not exist (as paths::existe).
bool existe_e_nao_e_falso(const fs::path& caminho) {
    struct stat st {};
    if (::stat(caminho.c_str(), &st) != 0) return false;
    // Only regular files are remembered. A folder's own size and time do not change when a file
    // inside it is rewritten, so they could not tell that a remembered answer had gone stale.
    if (!S_ISREG(st.st_mode)) return !fakeroms::is_fake(caminho);
    const MarcaDoArquivo marca{st.st_dev, st.st_ino, st.st_size,
                               std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    {
        std::lock_guard trava(g_falsos_mutex);
        const auto it = g_falsos.find(caminho.native());
        if (it != g_falsos.end() && it->second.first == marca) return !it->second.second;
    }
    // The check runs with the mutex released, so a slow disk does not hold up other threads. Two
    // threads may both check the same file, and the later one just overwrites the entry.
    const bool falso = fakeroms::is_fake(caminho);
    std::lock_guard trava(g_falsos_mutex);
    if (g_falsos.size() > 20000) g_falsos.clear();  // bounded: a long session's many games
    g_falsos[caminho.native()] = {marca, falso};
    return !falso;
}

// The record when its game is still whole on disk.
bool inteiro(const Registro& rec) {
    if (!rec.is_object()) return false;
    const fs::path caminho = texto_de(rec, "path");
    if (caminho.empty() || !existe_e_nao_e_falso(caminho)) return false;
    return !detail::romset_quebrado(rec);
}

// The covers folder read once, for a function that asks for the cover of every game: name ->
// file, regular and not empty, as capa_do_jogo checks them.
class CapasDaPasta {
public:
    CapasDaPasta() {
        std::error_code ec;
        for (fs::directory_iterator it(pasta_capas(), ec), fim; !ec && it != fim; it.increment(ec)) {
            std::error_code e2;
            // file_size reports failure through e2 and returns the largest possible value, which
            // would pass the "> 0" test. That is why e2 is tested again after it.
            if (it->is_regular_file(e2) && !e2 && fs::file_size(it->path(), e2) > 0 && !e2)
                nomes_.emplace(it->path().filename().string(), it->path());
        }
    }
    std::optional<fs::path> de(const std::string& jogo_id) const {
        if (nomes_.empty()) return std::nullopt;
        const std::string base = nome_de_arquivo(jogo_id);
        // The order of extensions is the same as in capa_do_jogo, so both pick the same file when
        // a game has more than one cover.
        for (const char* ext : {".png", ".jpg", ".webp"})
            if (const auto it = nomes_.find(base + ext); it != nomes_.end()) return it->second;
        return std::nullopt;
    }

private:
    std::map<std::string, fs::path> nomes_;
};

// The pointer refers into `reg`, so the caller has to keep its snapshot alive for as long as it
// uses the record.
const Registro* instalado_em(const Registro& reg, const std::string& jogo_id) {
    const auto it = reg.find(jogo_id);
    if (it == reg.end() || !inteiro(*it)) return nullptr;
    return &*it;
}

}  // namespace

Registro ler_registro() {
    // Returns a deep copy the caller may change freely. Code that only reads should take
    // instantaneo instead, as the functions below do.
    ++g_copias;
    return *instantaneo();
}

std::int64_t detail::copias_do_registro() { return g_copias.load(); }

void gravar_registro(const Registro& registro) {
    // The mutex is recursive because atualizar_registro and reparar_romsets_quebrados already hold
    // it when they call this function.
    std::lock_guard escrita(g_atualizacao);
    const fs::path arquivo = arquivo_registro();
    fs::create_directories(arquivo.parent_path());
    fs::path tmp = arquivo;
    tmp.replace_extension(".tmp");
    // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler, dump would
    // throw on one badly encoded name and nothing could be saved.
    const std::string bytes = registro.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.flush();
        // A failed write throws before the rename, so the previous registry stays in place. The
        // enclosing block also closes the stream before the file is renamed.
        if (!out) {
            throw fs::filesystem_error("não consegui gravar o registro", tmp,
                                       std::make_error_code(std::errc::io_error));
        }
    }
    // The temporary file is in the same folder, so the rename swaps the registry in one step and a
    // reader opens either the old or the new content, not a half-written one.
    fs::rename(tmp, arquivo);
    auto novo = std::make_shared<const Registro>(registro);
    // Lock order is g_atualizacao first, then g_cache_mutex. instantaneo takes only the second, so
    // readers do not wait for a writer that is still writing its file. Storing the new snapshot
    // and mark here spares the next read a parse.
    std::lock_guard trava(g_cache_mutex);
    g_cache = std::move(novo);
    g_marca = marca_de(arquivo);
}

// `mudar` works on a private copy and returns whether it changed anything. On false, or if it
// throws, nothing is written. The lock covers both the read and the write, so two updates in this
// process cannot overwrite each other's changes.
void atualizar_registro(const std::function<bool(Registro&)>& mudar) {
    std::lock_guard trava(g_atualizacao);
    Registro r = ler_registro();
    if (mudar(r)) gravar_registro(r);
}

// Runs of forbidden characters and white space collapse into one space, written only once a
// further character follows. " Foo: Bar?. " first becomes "Foo Bar ." and after trimming "Foo
// Bar". Covers are stored and looked up under this result, so changing the rule would orphan the
// files already on disk.
std::string nome_de_arquivo(std::string_view nome) {
    std::string r;
    bool espaco = false;
    for (char32_t c : pontos_de_codigo(nome)) {
        if (caracter_proibido(c) || texto::e_espaco(c)) {
            espaco = true;
            continue;
        }
        if (espaco && !r.empty()) r += ' ';
        espaco = false;
        anexar_utf8(r, c);
    }
    // Leading white space was dropped above; trim dots and spaces at both ends.
    const auto ini = r.find_first_not_of(". ");
    // A name made only of forbidden characters, dots or spaces still needs a usable file name.
    if (ini == std::string::npos) return "jogo";
    r = r.substr(ini, r.find_last_not_of(". ") - ini + 1);
    auto pontos = pontos_de_codigo(r);
    // The limit counts code points, not bytes, so the cut cannot fall in the middle of a
    // multi-byte character.
    if (pontos.size() > NOME_MAX) {
        std::string cortado;
        for (std::size_t i = 0; i < NOME_MAX; ++i) anexar_utf8(cortado, pontos[i]);
        r = cortado;
    }
    return r.empty() ? "jogo" : r;
}

std::optional<std::string> nome_do_romset(const std::string& system, const std::string& url) {
    const std::string segmento = detail::ultimo_segmento(url);
    // Gives none when the address has no last segment or when the system does not keep that
    // package as it is. The file's name then says nothing about the romset.
    if (segmento.empty() || !fakeroms::mantem_pacote(system, segmento)) return std::nullopt;
    return nome_de_arquivo(paths::radical(segmento));
}

std::optional<std::string> romset_corrigido(const fs::path& arquivo) {
    const std::string nome = arquivo.filename().string();
    if (fakeroms::minusculas(paths::sufixo(nome)) != ".zip") return std::nullopt;
    const std::string radical = texto::minusculas(paths::radical(nome));
    for (const auto& t : ROMSET_TROCADO) {
        // The file name alone proves nothing. The rename is offered only when the archive also
        // holds the member named in `prova`, so a correct romset that happens to have the same
        // name is left alone.
        if (radical != t.errado) continue;
        int erro = 0;
        zip_t* za = zip_open(arquivo.c_str(), ZIP_RDONLY, &erro);
        if (!za) return std::nullopt;
        const zip_int64_t n = zip_get_num_entries(za, 0);
        bool achou = false;
        for (zip_int64_t i = 0; i < n && !achou; ++i) {
            const char* membro = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
            // The member name is lowered before comparing, so `prova` matches only if the table
            // holds it in lower case. zip_get_name can return null, which counts as no match.
            achou = membro && texto::minusculas(membro) == t.prova;
        }
        // Closes the archive without writing anything back.
        zip_discard(za);
        if (achou) return std::string(t.certo);
        return std::nullopt;
    }
    return std::nullopt;
}

namespace detail {

bool romset_quebrado(const Registro& rec) {
    const std::string system = fakeroms::minusculas(texto_de(rec, "system"));
    if (!fakeroms::KEEP_ZIP.count(system)) return false;
    // The console's EmulationStation list says which other files it opens (disc images of
    // the CD and GD-ROM arcade boards); without a list nothing counts as broken.
    const auto exts = adocao::detail::extensoes_do_es(system);
    // Dereferences `exts` for anything other than .zip or .7z, so both places that call it first
    // return when there is no list.
    auto aberto = [&](const fs::path& p) {
        const std::string ext = fakeroms::minusculas(paths::sufixo(p.filename().string()));
        return ext == ".zip" || ext == ".7z" || exts->count(ext) > 0;
    };
    const fs::path caminho = texto_de(rec, "path");
    // A game imported as a whole folder (a .cue with its tracks) is whole when the folder
    // holds a file the emulator opens.
    if (paths::e_pasta_real(caminho)) {
        if (!exts) return false;
        for (const fs::path& p : paths::varrer(caminho, true)) {
            if (aberto(p)) return false;
        }
        return true;
    }
    const std::string ext = fakeroms::minusculas(paths::sufixo(caminho.filename().string()));
    if (ext == ".zip" || ext == ".7z") return false;
    if (!exts) return false;
    // With a list holding only ".cue", "foo.cue" is whole and "foo.bin" is broken. "foo.ZIP" was
    // already accepted above, with or without a list.
    return !aberto(caminho);
}

}  // namespace detail

std::optional<Registro> instalado(const std::string& jogo_id) {
    // Holding the snapshot in `reg` keeps the record valid until it has been copied into the
    // result.
    const auto reg = instantaneo();
    const Registro* rec = instalado_em(*reg, jogo_id);
    if (!rec) return std::nullopt;
    return *rec;
}

// Gives the path to start, which differs from the stored one only for a PS3 folder with a playlist
// beside it. For a folder "Foo.ps3" it tries "Foo.ps3.m3u", then "Foo.m3u". Without either, the
// folder itself is returned.
fs::path lancavel(const Registro& info) {
    const fs::path caminho = texto_de(info, "path");
    if (fakeroms::minusculas(texto_de(info, "system")) == "ps3" && paths::e_pasta(caminho)) {
        const std::string nome = caminho.filename().string();
        for (const fs::path& ancora : {caminho.parent_path() / (nome + ".m3u"),
                                       caminho.parent_path() / (paths::radical(nome) + ".m3u")}) {
            if (paths::existe(ancora)) return ancora;
        }
    }
    return caminho;
}

std::int64_t em_disco(const fs::path& caminho) {
    try {
        return prateleira::tamanho_em_disco(caminho);
    } catch (...) {
        // A size that cannot be read counts as 0, so one unreadable game does not stop the library
        // listing. A result of 0 may therefore mean unknown as well as empty.
        return 0;
    }
}

// Looks in three places, in order: the registry, the catalogue's installed row, then the system's
// folder. The last two build a record of the same shape with "origem" set to "tavix" or "disco".
// Nothing is written to the registry, and any exception ends in the same answer as not found.
std::optional<Registro> ja_no_disco(const JogoMembro& jogo) {
    try {
        if (auto rec = instalado(jogo.id)) return rec;
        const auto system = sistema_do_jogo(jogo);
        if (!system) return std::nullopt;
        auto resposta = [&](const fs::path& caminho, const char* origem) {
            Registro r = Registro::object();
            r["system"] = *system;
            r["path"] = caminho.string();
            r["name"] = jogo.nome;
            r["origem"] = origem;
            return r;
        };
        const auto arquivo = prateleira::casar_no_catalogo(*system, jogo.nome);
        if (arquivo) {
            const auto row = db::get_game(*system, *arquivo);
            if (row && row->installed && row->real_path && !row->real_path->empty() &&
                paths::existe(*row->real_path)) {
                return resposta(*row->real_path, "tavix");
            }
        }
        // Order matters, because the first candidate with a usable file wins: the member's title,
        // then romset names taken from the links, then the catalogue's name for it.
        std::vector<std::string> candidatos{nome_de_arquivo(jogo.nome)};
        for (const auto& l : links_baixaveis(jogo)) {
            if (auto r = nome_do_romset(*system, l.url)) candidatos.push_back(*r);
        }
        if (arquivo) candidatos.push_back(paths::radical(fakeroms::fake_rom_name(*system, *arquivo)));

        const fs::path pasta = paths::system_dir(*system);
        // One pass over the folder keeps only the names a candidate can answer with; a
        // plain comparison of text, since names may hold "[" and other pattern characters.
        std::vector<std::string> nomes;
        std::error_code ec;
        for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
            std::string nome = it->path().filename().string();
            for (const auto& c : candidatos) {
                // The candidate must be the whole name or be followed by a dot. "foo" accepts
                // "foo" and "foo.zip" but not "foobar.zip".
                if (!c.empty() && nome.starts_with(c) && (nome.size() == c.size() || nome[c.size()] == '.')) {
                    nomes.push_back(std::move(nome));
                    // The name has been moved away, so the loop must stop here and not compare it
                    // with further candidates.
                    break;
                }
            }
        }
        // Directory order is arbitrary. Sorting makes the choice repeatable and lets the searches
        // below use bisection.
        std::sort(nomes.begin(), nomes.end());
        // A name only counts when it holds a real game: not the "temp" entry, not a folder that is
        // a mere skeleton, and not a placeholder file.
        auto serve = [&](const std::string& nome) {
            if (texto::minusculas(nome) == "temp") return false;
            const fs::path p = pasta / nome;
            if (!paths::existe(p)) return false;
            if (paths::e_pasta(p)) return !importar::so_esqueleto(p);
            return !fakeroms::is_fake(p);
        };
        for (const auto& c : candidatos) {
            if (c.empty()) continue;
            if (std::binary_search(nomes.begin(), nomes.end(), c) && serve(c)) return resposta(pasta / c, "disco");
            const std::string prefixo = c + ".";
            // All names starting with "foo." are neighbours in the sorted list, so the walk begins
            // at the first one and stops at the first that lacks the prefix.
            for (auto it = std::lower_bound(nomes.begin(), nomes.end(), prefixo);
                 it != nomes.end() && it->starts_with(prefixo); ++it) {
                if (serve(*it)) return resposta(pasta / *it, "disco");
            }
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<fs::path> capa_do_jogo(const std::string& jogo_id) {
    const std::string base = nome_de_arquivo(jogo_id);
    for (const char* ext : {".png", ".jpg", ".webp"}) {
        const fs::path p = pasta_capas() / (base + ext);
        std::error_code ec;
        // The final `!ec` matters: on failure file_size returns a huge value that would pass the
        // "> 0" test.
        if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec) return p;
    }
    return std::nullopt;
}

// The type is taken from the leading bytes, and anything that is neither PNG nor WebP is stored as
// .jpg. Returns none when there is no data or the file cannot be written, and a cover already
// stored then stays.
std::optional<fs::path> guardar_capa(const std::string& jogo_id, const std::optional<std::string>& dados) {
    if (!dados || dados->empty()) return std::nullopt;
    const std::string& b = *dados;
    std::string ext = ".jpg";
    if (b.size() >= 4 && b.compare(0, 4, "\x89PNG") == 0) {
        ext = ".png";
    } else if (b.size() >= 12 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 4, "WEBP") == 0) {
        ext = ".webp";
    }
    const std::string base = nome_de_arquivo(jogo_id);
    const fs::path final = pasta_capas() / (base + ext);
    try {
        fs::create_directories(pasta_capas());
        // The name ends in ".tmp", so a half-written cover is not found by the lookups, which ask
        // for image extensions only.
        const fs::path tmp = pasta_capas() / (base + ext + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(b.data(), static_cast<std::streamsize>(b.size()));
            out.flush();
            if (!out) return std::nullopt;
        }
        fs::rename(tmp, final);
    } catch (...) {
        return std::nullopt;
    }
    // Covers in other formats go only after the new one is in place. Left behind, an old .png
    // would hide a new .jpg, since lookups try .png first.
    for (const char* outra : {".png", ".jpg", ".webp"}) {
        if (outra == ext) continue;
        std::error_code ec;
        fs::remove(pasta_capas() / (base + outra), ec);
    }
    return final;
}

// Tries the cheapest source first: the stored cover, the given address, the address kept in the
// record, and last a catalogue search by name.
std::optional<fs::path> recuperar_capa(const std::string& jogo_id, const std::string& nome,
                                       const std::optional<std::string>& url) {
    if (auto existente = capa_do_jogo(jogo_id)) return existente;
    std::optional<std::string> endereco = url;
    if (!endereco) {
        const auto reg = instantaneo();
        const auto it = reg->find(jogo_id);
        if (it != reg->end()) {
            const std::string u = texto_de(*it, "capa_url");
            if (!u.empty()) endereco = u;
        }
    }
    if (!endereco && !nome.empty()) {
        try {
            catalogo_membros::Consulta c;
            c.busca = nome;
            c.limite = 24;
            for (const auto& j : catalogo_membros::jogos(c).jogos) {
                // Titles can be shared or similar, so a result is accepted only when its id is the
                // one asked for.
                if (j.id == jogo_id && j.capa && !j.capa->empty()) {
                    endereco = j.capa;
                    break;
                }
            }
        } catch (...) {
        }
    }
    if (!endereco) return std::nullopt;
    const auto guardada = guardar_capa(jogo_id, catalogo_membros::capa(endereco));
    if (guardada) {
        // Keeps the address that worked, so a later recovery needs no search. The registry lock is
        // taken only now, not during the download, and a game without a record is left
        // unregistered.
        atualizar_registro([&](Registro& reg) {
            const auto it = reg.find(jogo_id);
            if (it == reg.end() || !it->is_object()) return false;
            (*it)["capa_url"] = *endereco;
            return true;
        });
    }
    return guardada;
}

std::vector<std::pair<std::string, std::string>> sem_capa() {
    std::vector<std::pair<std::string, std::string>> r;
    const auto reg = instantaneo();
    const CapasDaPasta capas;
    for (const auto& [id, rec] : reg->items()) {
        // The cover lookup is in memory and comes first, so only games without a cover pay for the
        // disk checks in inteiro.
        if (capas.de(id) || !inteiro(rec)) continue;
        r.emplace_back(id, texto_de(rec, "name"));
    }
    return r;
}

std::map<std::string, fs::path> capas_por_caminho() {
    std::map<std::string, fs::path> r;
    const auto reg = instantaneo();
    const CapasDaPasta capas;
    for (const auto& [id, rec] : reg->items()) {
        const std::string caminho = texto_de(rec, "path");
        if (caminho.empty()) continue;
        const auto capa = capas.de(id);
        if (!capa) continue;
        // Each game is filed under its stored path and under the path it is started by, since a
        // caller may know either. For most systems these are the same key. Keys are lower case, so
        // lookups must lower theirs too.
        r[texto::minusculas(caminho)] = *capa;
        r[texto::minusculas(lancavel(rec).string())] = *capa;
    }
    return r;
}

// Lists the intact registered games except those whose stored or launch path is in `ja_listados`,
// compared without regard to case. Passing none excludes nothing.
std::vector<LinhaDaBiblioteca> biblioteca(const std::optional<std::set<std::string>>& ja_listados) {
    std::set<std::string> listados;
    if (ja_listados) {
        for (const auto& p : *ja_listados) listados.insert(texto::minusculas(p));
    }
    std::vector<LinhaDaBiblioteca> linhas;
    const auto reg = instantaneo();
    const paths::PastaDeRomsFixa mesma_pasta;  // a store read: once, not per game
    ImagensLocais imagens(paths::roms_dir());
    const CapasDaPasta capas;
    for (const auto& [id, rec_lido] : reg->items()) {
        const Registro* rec = inteiro(rec_lido) ? &rec_lido : nullptr;
        if (!rec) continue;
        const fs::path caminho = texto_de(*rec, "path");
        const fs::path lanca = lancavel(*rec);
        if (listados.count(texto::minusculas(caminho.string())) || listados.count(texto::minusculas(lanca.string()))) {
            continue;
        }
        LinhaDaBiblioteca l;
        l.system = texto_de(*rec, "system");
        l.file = caminho.filename().string();
        l.name = texto_de(*rec, "name");
        if (l.name.empty()) l.name = paths::radical(l.file);
        l.real_path = lanca.string();
        // The size is measured on the stored path. For a PS3 folder, the launch path would be just
        // the small playlist.
        l.disk_size = l.size = em_disco(caminho);
        l.membro_id = id;
        l.capa = capas.de(id);
        // A cover stored for this game wins, and the scraper's image is only the fallback.
        if (!l.capa) l.capa = imagens.de(l.system, l.name);
        const auto p = rec->find("provisorio");
        l.provisorio = p != rec->end() && p->is_boolean() && p->get<bool>();
        linhas.push_back(std::move(l));
    }
    return linhas;
}

bool provisorio(const std::string& jogo_id) {
    const auto reg = instantaneo();
    const Registro* rec = instalado_em(*reg, jogo_id);
    if (!rec) return false;
    const auto it = rec->find("provisorio");
    return it != rec->end() && it->is_boolean() && it->get<bool>();
}

// A kept game is marked by the absence of "provisorio", so the key is erased rather than set to
// false. Calling it again finds no key and writes nothing.
void manter(const std::string& jogo_id) {
    atualizar_registro([&](Registro& reg) {
        const auto it = reg.find(jogo_id);
        if (it == reg.end() || !it->is_object()) return false;
        const auto p = it->find("provisorio");
        if (p == it->end() || !p->is_boolean() || !p->get<bool>()) return false;
        it->erase("provisorio");
        return true;
    });
}

// Only the two definite modes are passed on. Any other stored value, or a failed read, gives none,
// meaning no decision was made in advance.
std::optional<std::string> decisao_automatica(const std::string& system) {
    try {
        const std::string modo = db::get_keep_mode(system);
        if (modo == db::KEEP_FOREVER || modo == db::KEEP_TEMP) return modo;
    } catch (...) {
    }
    return std::nullopt;
}

// Returns the bytes freed, or 0 when the game has no record. Throws when the path lies outside the
// system's folder or is still there after deletion, and in both cases the record stays.
std::int64_t remover(const std::string& jogo_id) {
    // No lock while deleting (a large folder takes a while): the record is dropped at the
    // end through an update of its own.
    const Registro reg = ler_registro();
    const auto it = reg.find(jogo_id);
    if (it == reg.end()) return 0;
    const std::string texto_caminho = texto_de(*it, "path");
    const fs::path caminho = texto_caminho;
    const fs::path pasta = paths::system_dir(texto_de(*it, "system"));
    bool dentro = false;
    try {
        // An empty path or system is refused before comparing, as neither names a definite place
        // to delete from. The system folder itself is refused too, because contido demands a path
        // strictly inside it.
        dentro = !texto_caminho.empty() && !texto_de(*it, "system").empty() && contido(caminho, pasta);
    } catch (...) {
        dentro = false;
    }
    if (!dentro) throw ErroInstalacao(i18n::frase("membros.fora_da_pasta", {{"caminho", texto_caminho}}));

    const std::int64_t liberado = paths::existe_sem_seguir(caminho) ? em_disco(caminho) : 0;
    // Must be worked out before deleting: lancavel looks for the playlist only while the folder
    // exists. Asked afterwards, it would return the folder's path and the .m3u would stay behind.
    const fs::path lanca = lancavel(*it);
    if (paths::e_pasta_real(caminho)) {
        fs::remove_all(caminho);
    } else if (paths::existe_sem_seguir(caminho)) {
        fs::remove(caminho);
    }
    if (lanca != caminho && paths::e_arquivo(lanca)) fs::remove(lanca);
    if (paths::existe_sem_seguir(caminho)) {
        throw ErroInstalacao(i18n::frase("membros.continua_no_disco"));
    }
    const std::string base = nome_de_arquivo(jogo_id);
    for (const char* ext : {".png", ".jpg", ".webp"}) {
        std::error_code ec;
        fs::remove(pasta_capas() / (base + ext), ec);
    }
    // Works on a fresh read, not on the copy taken at the start, so changes made to other games
    // during a long deletion are kept.
    atualizar_registro([&](Registro& r) { return r.erase(jogo_id) > 0; });
    return liberado;
}

// Repairs each arcade record in one of two ways: a romset with a swapped name is renamed, and one
// in a form the emulator cannot open is dropped. Returns the names of the games touched. The lock
// is held throughout because one registry copy is changed along the way and written once at the
// end.
std::vector<std::string> reparar_romsets_quebrados() {
    std::lock_guard trava(g_atualizacao);
    Registro reg = ler_registro();
    std::vector<std::string> reparados;
    std::vector<std::string> descartados;
    for (auto& [id, rec] : reg.items()) {
        if (!rec.is_object()) continue;
        const std::string system = texto_de(rec, "system");
        const fs::path pasta = paths::system_dir(system);
        const fs::path caminho = texto_de(rec, "path");
        if (fakeroms::KEEP_ZIP.count(fakeroms::minusculas(system))) {
            if (const auto novo = mover_romset(rec)) {
                rec["path"] = novo->string();
                try {
                    // `caminho` still holds the old path, which is what the gamelist entry is
                    // found by. A gamelist that cannot be edited does not undo the rename, as the
                    // registry must follow the file.
                    editar_gamelist(pasta, caminho, *novo);
                } catch (...) {
                }
                reparados.push_back(nome_ou_id(id, rec));
                continue;
            }
        }
        if (!detail::romset_quebrado(rec) || caminho.empty()) continue;
        try {
            // Nothing outside the system's folder is deleted, and a path that cannot be resolved
            // is skipped with its record intact.
            if (!contido(caminho, pasta)) continue;
        } catch (...) {
            continue;
        }
        if (paths::e_arquivo(caminho)) {
            std::error_code ec;
            fs::remove(caminho, ec);
            // When the file cannot be deleted the record stays, so the next run can try again.
            if (ec) continue;
        }
        try {
            editar_gamelist(pasta, caminho, std::nullopt);
        } catch (...) {
        }
        // The id is only noted here, because erasing from the registry while iterating over it
        // would invalidate the loop.
        descartados.push_back(id);
        reparados.push_back(texto_de(rec, "name").empty() ? caminho.filename().string() : texto_de(rec, "name"));
    }
    if (reparados.empty()) return reparados;
    for (const auto& id : descartados) reg.erase(id);
    gravar_registro(reg);
    std::string lista;
    for (const auto& n : reparados) lista += (lista.empty() ? "" : ", ") + n;
    paths::log("CATALOGO", "romset de arcade reparado: " + lista);
    return reparados;
}

}  // namespace tavix::instalar_membros
