#include "tavix_core/sync.hpp"

#include <malloc.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include "tavix_core/adocao.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/reparos.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::sync {

bool save_gamelist(const fs::path& path, pugi::xml_node root) {
    return gamelist::gravar(path, root, gamelist::Escritor::sync);
}

// ---- storage entries ----

std::optional<EntradaDoStorage> EntradaDoStorage::de_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    const auto f = j.find("file");
    if (f == j.end() || !f->is_string()) return std::nullopt;
    EntradaDoStorage e;
    e.file = f->get<std::string>();
    if (e.file.empty()) return std::nullopt;
    if (const auto n = j.find("name"); n != j.end() && n->is_string()) e.name = n->get<std::string>();
    if (const auto s = j.find("size"); s != j.end()) e.size = numeros::inteiro(*s, {.nao_negativo = true});
    if (const auto m = j.find("md5"); m != j.end() && m->is_string() && !m->get<std::string>().empty()) {
        e.md5 = m->get<std::string>();
    }
    return e;
}

std::vector<EntradaDoStorage> entradas_de(const nlohmann::json& lista) {
    std::vector<EntradaDoStorage> r;
    if (!lista.is_array()) return r;
    r.reserve(lista.size());
    for (const auto& j : lista) {
        if (auto e = EntradaDoStorage::de_json(j)) r.push_back(std::move(*e));
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// Catalogue sync
// ---------------------------------------------------------------------------------------

namespace {

constexpr std::string_view TAG_SYNC = paths::tag::SYNC;

using Indice = std::unordered_map<std::string, std::string>;

// Levels of elements an imported server entry may hold below its `game` element.
constexpr std::size_t PROFUNDIDADE_DA_ENTRADA = 8;

bool e_console_de_pasta(const std::string& sistema) {
    return fakeroms::FOLDER_ANCHOR.count(texto::minusculas_ascii(sistema)) > 0;
}

// Last component of a name written with "/" or "\".
std::string_view ultimo_componente(std::string_view nome) {
    const auto i = nome.find_last_of("/\\");
    return i == std::string_view::npos ? nome : nome.substr(i + 1);
}

// Segments of a relative form split on "/", empty and "." segments dropped.
std::vector<std::string_view> segmentos(std::string_view rel, bool tirar_ponto) {
    std::vector<std::string_view> r;
    std::size_t i = 0;
    while (i <= rel.size()) {
        const auto j = rel.find('/', i);
        const auto fim = j == std::string_view::npos ? rel.size() : j;
        const auto seg = rel.substr(i, fim - i);
        if (!seg.empty() && !(tirar_ponto && seg == ".")) r.push_back(seg);
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return r;
}

// One plain file name: no separator, not "." or "..", no NUL.
bool nome_simples(std::string_view nome) {
    return !nome.empty() && nome != "." && nome != ".." &&
           nome.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The listing without the entries whose storage file would not stay inside the console's
// folder (absolute, "..", NUL): such a name is logged and never reaches the store, the
// gamelist or a path.
bool fora_da_pasta(const fs::path& sd, const std::string& arquivo) {
    // A plain name always stays in the folder; only the others need the full check.
    if (nome_simples(arquivo)) return false;
    try {
        paths::juntar_seguro(sd, arquivo);
        return false;
    } catch (const paths::CaminhoInseguro&) {
        return true;
    }
}

void avisar_fora_da_pasta(const std::string& sistema, const std::string& arquivo) {
    paths::log(TAG_SYNC, sistema + ": nome de arquivo fora da pasta do console ignorado: \"" + arquivo + "\"");
}

nlohmann::json contidos_na_pasta(const std::string& sistema, nlohmann::json lista) {
    nlohmann::json r = nlohmann::json::array();
    if (!lista.is_array()) return r;
    const fs::path sd = paths::system_dir(sistema);
    for (auto& e : lista) {
        const auto entrada = EntradaDoStorage::de_json(e);
        if (entrada && fora_da_pasta(sd, entrada->file)) {
            avisar_fora_da_pasta(sistema, entrada->file);
            continue;
        }
        r.push_back(std::move(e));
    }
    return r;
}

// Names the console folder keeps for itself: a fake ROM (or a folder on its way) never
// takes one of them.
bool nome_reservado(std::string_view nome) {
    const auto barra = nome.find_first_of("/\\");
    const std::string primeiro = texto::minusculas_ascii(nome.substr(0, barra));
    static const std::unordered_set<std::string> reservados = {
        "gamelist.xml", "temp", "images", "media", "manuals", "videos"};
    return reservados.count(primeiro) > 0;
}

using paths::e_arquivo;
using paths::e_pasta;
using paths::existe;
void apagar(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void informar(const Progresso& progress, const char* passo) {
    if (progress) progress(passo);
}

// Stored text of a setting, "" when absent or not text.
std::string texto_da_config(const std::string& chave) {
    const auto v = db::get_setting(chave);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Writes the setting only when it changes, so an unchanged sync leaves the store alone.
void guardar_config(const std::string& chave, const std::string& valor) {
    const auto v = db::get_setting(chave);
    if (v.is_string() && v.get<std::string>() == valor) return;
    db::set_setting(chave, valor);
}

// Fake-ROM names of a console's rows, keyed by the lower-case stem in store order; the
// first row wins a key.
struct ChavesDoCatalogo {
    std::vector<std::pair<std::string, std::string>> ordem;  // (key, fake-ROM name)
    // key -> its place in `ordem` (the keys are views of `ordem`'s, which never moves)
    std::unordered_map<std::string_view, std::size_t> por_chave;
    std::unordered_map<std::string, std::size_t> espremidas;  // squashed keys, numbered

    ChavesDoCatalogo() = default;
    ChavesDoCatalogo(ChavesDoCatalogo&&) = default;
    ChavesDoCatalogo(const ChavesDoCatalogo&) = delete;
    ChavesDoCatalogo& operator=(const ChavesDoCatalogo&) = delete;
    ChavesDoCatalogo& operator=(ChavesDoCatalogo&&) = delete;

    // The fake-ROM name of a key; null when no row has it.
    const std::string* fake_de(const std::string& chave) const {
        const auto it = por_chave.find(std::string_view(chave));
        return it == por_chave.end() ? nullptr : &ordem[it->second].second;
    }
};

ChavesDoCatalogo chaves_do_catalogo(const std::string& sistema,
                                    const std::vector<db::Jogo>& linhas) {
    ChavesDoCatalogo c;
    c.ordem.reserve(linhas.size());
    c.por_chave.reserve(linhas.size());
    c.espremidas.reserve(linhas.size());
    for (const auto& j : linhas) {
        std::string fake = fakeroms::fake_rom_name(sistema, j.file);
        std::string chave = detail::minusculas(paths::radical(fake));
        if (c.por_chave.count(std::string_view(chave))) continue;
        // Reserved above: the element, and the view of its key, stay where they are.
        c.ordem.emplace_back(std::move(chave), std::move(fake));
        const std::string& k = c.ordem.back().first;
        c.por_chave.emplace(std::string_view(k), c.ordem.size() - 1);
        c.espremidas.emplace(gamelist::squash(k), c.espremidas.size());
    }
    return c;
}

// Reads a console's gamelist. A file that exists but cannot be read at all ends the call
// with that error; one that does not parse comes back as such.
gamelist::Lista ler_gamelist(const fs::path& system_dir) {
    auto l = gamelist::ler(gamelist::caminho(system_dir));
    if (l.estado == gamelist::Estado::inacessivel) {
        throw fs::filesystem_error(l.erro, gamelist::caminho(system_dir),
                                   std::make_error_code(std::errc::io_error));
    }
    return l;
}

const EntradaDoStorage* gamelist_do_servidor(const std::vector<EntradaDoStorage>& entries) {
    for (const auto& e : entries) {
        if (detail::minusculas(ultimo_componente(e.file)) == "gamelist.xml") return &e;
    }
    return nullptr;
}

const EntradaDoStorage* pacote_de_arte(const std::vector<EntradaDoStorage>& entries) {
    for (const auto& e : entries) {
        if (fakeroms::is_media_pack(e.file)) return &e;
    }
    return nullptr;
}

// Gives the pages a step of a large sync freed back to the system before the next step,
// so that what one step freed does not stay resident under the next one's work.
void devolver_memoria() { ::malloc_trim(0); }

std::string chave_stamp_gamelist(const std::string& s) { return "gamelist_stamp:" + s; }
std::string chave_stamp_arte(const std::string& s) { return "media_pack_stamp:" + s; }

// Whether a file error says the console folder itself takes no writes (read-only, no
// permission, full, failing disk), as opposed to one name the folder cannot hold.
bool pasta_recusa(const std::error_code& ec) {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
    switch (ec.value()) {
        case EROFS:
        case EACCES:
        case EPERM:
        case ENOSPC:
        case EDQUOT:
        case EIO:
            return true;
        default:
            return false;
    }
}

// The data piece of a two-piece arcade game, judged against a set of the catalogue's
// lower-case file names built once (the store is not read per entry).
bool peca_de_dados(const std::string& arquivo, const std::unordered_set<std::string>& catalogo) {
    if (detail::minusculas(paths::sufixo(arquivo)) != gdrom::DATA_SUFFIX) return false;
    return catalogo.count(detail::minusculas(paths::radical(arquivo) + ".zip")) > 0;
}

}  // namespace

namespace detail {

std::string minusculas(std::string_view s) { return texto::minusculas(s); }

std::map<std::string, std::string> skeleton_dirs(const std::string& sistema,
                                                 const fs::path& system_dir) {
    std::map<std::string, std::string> r;
    if (!e_console_de_pasta(sistema)) return r;
    auto l = gamelist::ler(gamelist::caminho(system_dir));
    if (!l.ok()) return r;
    for (auto g : l.raiz().children(gamelist::ENTRADA)) {
        const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(g));
        const auto segs = segmentos(rel, true);
        if (segs.size() < 2) continue;
        if (!existe(gamelist::resolver(system_dir, gamelist::caminho_da_entrada(g)))) continue;
        r.emplace(gamelist::squash(segs.front()), std::string(segs.front()));
    }
    return r;
}

std::pair<int, int> reconcile_fake_roms(const std::string& sistema,
                                        const std::vector<std::string>& arquivos) {
    return reconciliar(sistema, arquivos, db::games_for_system(sistema));
}

std::pair<int, int> reconciliar(const std::string& sistema, const std::vector<std::string>& arquivos,
                                const std::vector<db::Jogo>& linhas_do_banco, std::optional<std::string>* falha) {
    const fs::path sd = paths::system_dir(sistema);
    // The first write the folder refused: nothing more is written after it, and it is
    // logged once (a read-only card would otherwise give one failure per game).
    std::optional<std::string> recusa;
    auto recusar = [&](const std::string& causa) {
        if (recusa) return;
        recusa = "a pasta " + sd.string() + " não aceitou os fake ROMs: " + causa;
        paths::log(TAG_SYNC, sistema + ": " + *recusa);
    };
    auto terminar = [&](std::pair<int, int> r) {
        if (falha) *falha = recusa;
        return r;
    };
    {
        std::error_code ec;
        fs::create_directories(sd, ec);
        if (ec) {
            recusar(ec.message());
            return terminar({0, 0});
        }
    }
    const auto esqueletos = skeleton_dirs(sistema, sd);
    std::unordered_set<std::string> chaves_esqueleto;
    for (const auto& [k, v] : esqueletos) chaves_esqueleto.insert(k);

    // Every entry directly in the folder, indexed by lower-case name (a vfat or exFAT card
    // folds case, so "game.iso" and "Game.iso" are one file there). Links are kept apart:
    // nothing is ever written through one, and none is ever deleted as a fake ROM.
    std::unordered_set<std::string> nomes;  // regular files, exact names
    std::unordered_map<std::string, std::vector<std::string>> por_minuscula;
    std::unordered_set<std::string> links;  // lower-case names of links
    std::vector<fs::path> temporarios;      // fake ROMs on their way (fakeroms::PREFIXO_TEMPORARIO)
    {
        std::error_code ec;
        for (fs::directory_iterator it(sd, ec), fim; !ec && it != fim; it.increment(ec)) {
            std::error_code ec2;
            const auto st = it->symlink_status(ec2);
            if (ec2) continue;
            std::string nome = it->path().filename().string();
            if (fs::is_symlink(st)) {
                links.insert(minusculas(nome));
            } else if (fs::is_regular_file(st)) {
                if (nome.starts_with(fakeroms::PREFIXO_TEMPORARIO)) {
                    temporarios.push_back(it->path());
                    continue;
                }
                por_minuscula[minusculas(nome)].push_back(nome);
                nomes.insert(std::move(nome));
            }
        }
        if (ec) throw fs::filesystem_error("não foi possível listar a pasta do console", sd, ec);
    }
    // What a killed write of a fake ROM left under its temporary name: only the marker's bytes.
    for (const auto& t : temporarios) {
        if (!fakeroms::fake_incompleto(t) && !fakeroms::is_fake(t)) continue;
        std::error_code ec;
        fs::remove(t, ec);
    }

    // The rows: installed flags, fake-ROM flags and the two-piece test.
    std::unordered_map<std::string_view, const db::Jogo*> linhas;
    std::unordered_set<std::string> catalogo;
    const bool pares = gdrom::is_pair_system(sistema);
    for (const auto& j : linhas_do_banco) {
        if (pares) catalogo.insert(minusculas(j.file));
        linhas.emplace(j.file, &j);
    }

    // The fake-ROM names of the catalogue. A fake ROM in another letter case is moved to
    // its exact name only when no catalogue entry wants that other spelling, so two
    // entries that differ only in case never move one file back and forth.
    struct Alvo {
        const std::string* arquivo;
        std::string nome;
    };
    std::vector<Alvo> alvos;
    alvos.reserve(arquivos.size());
    // Views of the names in `alvos`, which was reserved whole and never moves.
    std::unordered_set<std::string_view> exatos;
    for (const auto& arquivo : arquivos) {
        if (pares && peca_de_dados(arquivo, catalogo)) continue;
        std::string nome = fakeroms::fake_rom_name(sistema, arquivo);
        if (!chaves_esqueleto.empty() && chaves_esqueleto.count(gamelist::squash(paths::radical(nome)))) continue;
        alvos.push_back({&arquivo, std::move(nome)});
        exatos.insert(std::string_view(alvos.back().nome));
    }

    std::unordered_set<std::string> desejados;
    std::unordered_set<std::string> subpastas_varridas;  // sub-folders whose temporary fake ROMs went
    std::vector<const std::string*> marcar;  // catalogue files, in `arquivos`
    int criados = 0, removidos = 0;
    for (const auto& [arquivo_p, nome] : alvos) {
        const std::string& arquivo = *arquivo_p;
        const auto it = linhas.find(arquivo);
        const db::Jogo* linha = it == linhas.end() ? nullptr : it->second;
        // One bad name (outside the folder, through a link or a file, too long, or named
        // like what the console folder holds) is logged and skipped; the rest goes on.
        try {
            const fs::path alvo = paths::juntar_seguro(sd, nome);
            if (nome_reservado(nome)) throw paths::CaminhoInseguro("nome reservado da pasta do console");
            const std::string baixo = minusculas(nome);
            desejados.insert(baixo);
            if (linha && linha->installed) continue;
            const bool marcado = linha && linha->has_fake;
            // After a refusal only what is already there is looked at.
            const bool sem_escrita = recusa.has_value();

            if (nome_simples(nome)) {
                if (links.count(baixo)) throw paths::CaminhoInseguro("link simbólico com o nome do fake ROM");
                if (nomes.count(nome)) {
                    if (!fakeroms::is_fake(alvo)) {
                        // A fake ROM a kill cut short (empty or part of the marker) is made
                        // whole; anything else at the name stays as it is.
                        if (sem_escrita || !fakeroms::fake_incompleto(alvo)) continue;
                        fakeroms::create_fake_rom(alvo);
                        ++criados;
                    }
                    if (!marcado) marcar.push_back(&arquivo);
                    continue;
                }
                auto& variantes = por_minuscula[baixo];
                if (!variantes.empty()) {
                    // A file of that name in another case: a fake ROM is moved to the exact
                    // name; a real file (the user's own game) is left alone, and no second
                    // file is made beside it.
                    for (auto& outro : variantes) {
                        if (sem_escrita) break;
                        if (exatos.count(std::string_view(outro)) || !fakeroms::is_fake(sd / outro)) continue;
                        fs::rename(sd / outro, alvo);
                        nomes.erase(outro);
                        nomes.insert(nome);
                        outro = nome;
                        if (!marcado) marcar.push_back(&arquivo);
                        break;
                    }
                    continue;
                }
                if (sem_escrita) continue;
                if (!fakeroms::criar_fake_rom_novo(alvo)) continue;  // appeared meanwhile
                nomes.insert(nome);
                variantes.push_back(nome);
            } else {
                // Inside a sub-folder: checked again once links are resolved.
                paths::conferir_dentro_real(sd, alvo);
                if (!sem_escrita && subpastas_varridas.insert(alvo.parent_path().string()).second) {
                    fakeroms::varrer_temporarios(alvo.parent_path());
                }
                if (fs::exists(fs::symlink_status(alvo))) {
                    if (!fakeroms::is_fake(alvo)) {
                        if (sem_escrita || !fakeroms::fake_incompleto(alvo)) continue;
                        fakeroms::create_fake_rom(alvo);
                        ++criados;
                    }
                    if (!marcado) marcar.push_back(&arquivo);
                    continue;
                }
                if (sem_escrita) continue;
                fs::create_directories(alvo.parent_path());
                paths::conferir_dentro_real(sd, alvo);
                if (!fakeroms::criar_fake_rom_novo(alvo)) continue;
            }
            ++criados;
            if (!marcado) marcar.push_back(&arquivo);
        } catch (const fs::filesystem_error& e) {
            if (pasta_recusa(e.code())) {
                recusar(e.code().message());
            } else {
                paths::log(TAG_SYNC, sistema + ": fake ROM de \"" + arquivo + "\" ignorado: " + e.what());
            }
        } catch (const std::exception& e) {
            paths::log(TAG_SYNC, sistema + ": fake ROM de \"" + arquivo + "\" ignorado: " + e.what());
        }
    }

    if (!marcar.empty()) {
        db::Transacao t;
        for (const std::string* f : marcar) db::set_game_fake(sistema, *f, true);
        t.commit();
    }

    for (const auto& nome : nomes) {
        if (desejados.count(minusculas(nome))) continue;
        const fs::path p = sd / nome;
        if (!fakeroms::is_fake(p)) continue;
        std::error_code ec;
        if (fs::remove(p, ec)) {
            ++removidos;
        } else if (ec && pasta_recusa(ec)) {
            recusar(ec.message());
            break;
        } else if (ec) {
            paths::log(TAG_SYNC, sistema + ": fake ROM \"" + nome + "\" não foi apagado: " + ec.message());
        }
    }
    return terminar({criados, removidos});
}

std::string stamp_of(const EntradaDoStorage* e) {
    if (!e) return {};
    std::string md5 = e->md5.value_or("");
    std::string tamanho;
    if (e->size && *e->size != 0) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, *e->size);
        tamanho.assign(buf, r.ptr);
    }
    return md5 + ":" + tamanho;
}

std::string gl_key(std::string_view raw_path) {
    const std::string rel = gamelist::forma_relativa(gamelist::aparar(raw_path));
    const auto segs = segmentos(rel, true);
    if (segs.empty()) return {};
    if (segs.size() >= 2) return minusculas(segs.front());
    return minusculas(paths::radical(segs.front()));
}

bool storage_meta_changed(const std::string& sistema,
                          const std::vector<EntradaDoStorage>& entries) {
    auto mudou = [](const std::string& stamp, const std::string& chave) {
        return !stamp.empty() && stamp != ":" && stamp != texto_da_config(chave);
    };
    return mudou(stamp_of(gamelist_do_servidor(entries)), chave_stamp_gamelist(sistema)) ||
           mudou(stamp_of(pacote_de_arte(entries)), chave_stamp_arte(sistema));
}

std::pair<std::optional<fs::path>, std::string> download_storage_gamelist(
    const std::string& sistema, const std::vector<EntradaDoStorage>& entries, bool* falhou) {
    if (falhou) *falhou = false;
    const EntradaDoStorage* e = gamelist_do_servidor(entries);
    if (!e) return {std::nullopt, {}};
    const std::string stamp = stamp_of(e);
    try {
        const fs::path sd = paths::system_dir(sistema);
        if (stamp != ":" && stamp == texto_da_config(chave_stamp_gamelist(sistema)) &&
            existe(gamelist::caminho(sd))) {
            return {std::nullopt, {}};
        }
        const auto link = proxy_client::get_link(sistema, e->file);
        if (link.urls.empty()) {
            paths::log(TAG_SYNC, sistema + ": gamelist do servidor não veio: link sem endereços");
            if (falhou) *falhou = true;
            return {std::nullopt, {}};
        }
        const fs::path destino = paths::temp_dir(sistema) / "gamelist.remote.xml";
        apagar(destino);
        // The file is read whole afterwards: a server sending more than any real gamelist
        // is cut off here.
        constexpr std::int64_t LIMITE_GAMELIST = std::int64_t{64} << 20;
        try {
            downloader::download(link.urls.front(), destino, nullptr, nullptr,
                                 [](std::int64_t feito, std::int64_t, double) {
                                     if (feito > LIMITE_GAMELIST)
                                         throw downloader::DownloadError(
                                             "gamelist do servidor maior que o limite de " +
                                             std::to_string(LIMITE_GAMELIST) + " bytes");
                                 },
                                 false);
        } catch (...) {
            apagar(downloader::caminho_parcial(destino));
            throw;
        }
        return {destino, stamp};
    } catch (const std::exception& ex) {
        paths::log(TAG_SYNC, sistema + ": gamelist do servidor não veio: " + ex.what());
        if (falhou) *falhou = true;
        return {std::nullopt, {}};
    }
}

std::unordered_map<std::string, std::string> art_index(const fs::path& system_dir,
                                                       const std::vector<std::string>& pastas) {
    std::unordered_map<std::string, std::string> r;
    for (const auto& pasta : pastas) {
        const fs::path dir = system_dir / pasta;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<std::string> nomes;
        try {
            for (const auto& e : fs::directory_iterator(dir)) {
                std::error_code ec2;
                if (e.is_directory(ec2)) continue;
                if (!e.is_regular_file(ec2)) continue;
                nomes.push_back(e.path().filename().string());
            }
        } catch (const fs::filesystem_error&) {
            continue;
        }
        std::sort(nomes.begin(), nomes.end());  // UTF-8 byte order is code-point order
        for (const auto& nome : nomes) {
            std::string radical = paths::radical(nome);
            for (const auto& suf : ART_SUFIXOS) {
                // The suffixes are ASCII: the stem's last bytes, in ASCII lower case.
                if (texto::termina_com_ascii(radical, suf)) {
                    radical.resize(radical.size() - suf.size());
                    break;
                }
            }
            std::string chave = gamelist::squash(radical);
            if (chave.empty()) continue;
            r.emplace(std::move(chave), "./" + pasta + "/" + nome);
        }
    }
    return r;
}

}  // namespace detail

namespace {

struct IndicesDeArte {
    Indice imagens, videos;
    bool vazios() const { return imagens.empty() && videos.empty(); }
};

IndicesDeArte indices_de_arte(const fs::path& sd) {
    return {detail::art_index(sd, {"images", "media/wheel", "media/_images"}),
            detail::art_index(sd, {"media/videos", "videos"})};
}

// Fills missing or dead image, marquee and video tags of a tree; tags written.
int amarrar_na_arvore(const fs::path& sd, const IndicesDeArte& indices, pugi::xml_node raiz) {
    struct Tag {
        const char* nome;
        const Indice* indice;
    };
    const Tag tags[] = {{"image", &indices.imagens}, {"marquee", &indices.imagens}, {"video", &indices.videos}};
    int escritas = 0;
    for (auto g : raiz.children(gamelist::ENTRADA)) {
        const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(g));
        if (rel.empty()) continue;
        const auto segs = segmentos(rel, true);
        std::string chaves[3];
        chaves[0] = gamelist::squash(gamelist::texto_do_filho(g, "name"));
        if (!segs.empty()) {
            chaves[1] = gamelist::squash(segs.size() >= 2 ? std::string(segs.front())
                                                          : paths::radical(segs.front()));
            chaves[2] = gamelist::squash(paths::radical(segs.back()));
        }
        for (const auto& tag : tags) {
            auto el = g.child(tag.nome);
            if (el) {
                const std::string t = gamelist::aparar(gamelist::texto(el));
                if (!t.empty() && e_arquivo(gamelist::resolver(sd, t))) continue;
            }
            const std::string* valor = nullptr;
            for (const auto& k : chaves) {
                if (k.empty()) continue;
                const auto it = tag.indice->find(k);
                if (it != tag.indice->end()) {
                    valor = &it->second;
                    break;
                }
            }
            if (!valor) continue;
            if (!el) el = g.append_child(tag.nome);
            el.text().set(valor->c_str());
            ++escritas;
        }
    }
    return escritas;
}

// What phantom pruning knows of a file console: the names its catalogue files, fake ROMs,
// installed games and Switch extras go by.
struct Poda {
    std::unordered_set<std::string> conhecidos;
    // Lower-case stem of a fake ROM -> that fake ROM, first row first: the catalogue keys.
    const ChavesDoCatalogo* por_radical = nullptr;

    enum class Juizo { fica, reapontar, fantasma };
    // What pruning does to one entry; `novo` gets the path text of a re-pointed one.
    Juizo julgar(const fs::path& sd, pugi::xml_node g, std::string& novo) const {
        const std::string texto = gamelist::caminho_da_entrada(g);
        std::string barra = texto;
        std::replace(barra.begin(), barra.end(), '\\', '/');
        const std::string_view nome = ultimo_componente(barra);
        if (nome.empty()) return Juizo::fica;
        if (conhecidos.count(detail::minusculas(nome))) return Juizo::fica;
        // An entry whose file is on the disk belongs to a game that is there (a members'
        // game, the user's own ROM): it is neither re-pointed nor removed.
        if (existe(gamelist::resolver(sd, gamelist::aparar(texto)))) return Juizo::fica;
        const std::string* fake = por_radical->fake_de(detail::minusculas(paths::radical(nome)));
        if (!fake) return Juizo::fantasma;
        novo = texto.substr(0, texto.size() - nome.size()) + *fake;
        return Juizo::reapontar;
    }
};

Poda poda_de(const std::string& sistema, const std::vector<db::Jogo>& linhas, const ChavesDoCatalogo& cat) {
    Poda p;
    p.por_radical = &cat;
    for (const auto& j : linhas) {
        p.conhecidos.insert(detail::minusculas(j.file));
        p.conhecidos.insert(detail::minusculas(ultimo_componente(j.file)));
        p.conhecidos.insert(detail::minusculas(fakeroms::fake_rom_name(sistema, j.file)));
        if (j.installed && j.real_path) {
            std::string t = gamelist::aparar(*j.real_path);
            std::replace(t.begin(), t.end(), '\\', '/');
            while (t.size() > 1 && t.back() == '/') t.pop_back();
            if (!t.empty()) p.conhecidos.insert(detail::minusculas(ultimo_componente(t)));
        }
    }
    for (const auto& n : extras::nomes_conhecidos(sistema)) p.conhecidos.insert(detail::minusculas(n));
    return p;
}

// What describing, mirroring and the dead marks did to a tree.
struct Descricao {
    int descritas = 0, espelhadas = 0, marcadas = 0;
    // What the later steps did to the entries added (see `PassosSeguintes`).
    int amarradas = 0, reapontadas = 0;
    std::vector<bool> fantasmas;  // by marker number: the entry added is a phantom
    std::string stamp;            // of the server gamelist brought in; empty when none came
    bool busca_falhou = false;    // the server gamelist was due and did not come
    bool mudou() const { return descritas || espelhadas || marcadas; }
};

// The steps that follow the describing when the caller runs them too. The entries the
// describing adds (server entries and mirrors, thousands on a first sync) are not kept as
// nodes: each one goes through the dead marks, the art wiring and the pruning's verdict as
// soon as it is made, and is kept as its finished bytes (gamelist::Prontas). Every one of
// those steps looks at one entry and the disk alone, and nothing on the disk changes
// between them, so each entry comes out as the steps over the whole tree would leave it.
struct PassosSeguintes {
    std::function<const IndicesDeArte*()> indices;  // none: no wiring
    std::function<const Poda*()> poda;              // none or null: no pruning
};

// Adds the server's entries the tree lacks and, on folder consoles, the mirrors and the
// dead marks. The entries added go into `prontas` (their markers into the tree); the caller
// re-indents the tree and writes it with them.
Descricao descrever_na_arvore(const std::string& sistema, const fs::path& sd,
                              const std::vector<EntradaDoStorage>& entries,
                              const ChavesDoCatalogo& cat, pugi::xml_node raiz,
                              gamelist::Prontas& prontas, const PassosSeguintes& seguintes) {
    Descricao d;
    auto [remoto, stamp] = detail::download_storage_gamelist(sistema, entries, &d.busca_falhou);
    d.stamp = std::move(stamp);
    const bool de_pasta_console = e_console_de_pasta(sistema);

    // Keys of the entries present, and their squashed forms: the local entries' as text; the
    // ones the server adds (always catalogue keys) as marks on the catalogue's keys.
    std::unordered_set<std::string> presentes, presentes_esp;
    std::vector<bool> chave_presente(cat.ordem.size()), espremida_presente(cat.espremidas.size());
    auto ja_tem = [&](const std::string& k) {
        if (presentes.count(k)) return true;
        const auto it = cat.por_chave.find(std::string_view(k));
        return it != cat.por_chave.end() && chave_presente[it->second];
    };
    auto ja_tem_espremida = [&](const std::string& esp) {
        if (presentes_esp.count(esp)) return true;
        const auto it = cat.espremidas.find(esp);
        return it != cat.espremidas.end() && espremida_presente[it->second];
    };
    for (auto g : raiz.children(gamelist::ENTRADA)) {
        std::string k = detail::gl_key(gamelist::caminho_da_entrada(g));
        if (k.empty()) continue;
        presentes_esp.insert(gamelist::squash(k));
        presentes.insert(std::move(k));
    }

    // Mirroring (folder consoles): root entries by squashed stem, and the first folder entry
    // of each squashed game folder, in the tree's order: the local entries, then the server's.
    struct Fonte {
        pugi::xml_node no;   // a local entry
        std::string bytes;   // a server entry, as a document of its own
    };
    std::unordered_set<std::string> na_raiz;
    std::unordered_map<std::string, Fonte> de_pasta;
    auto indexar = [&](pugi::xml_node g, auto&& fonte) {
        const std::string rel = gamelist::forma_relativa(gamelist::caminho_da_entrada(g));
        const auto segs = segmentos(rel, false);
        if (segs.size() == 1) {
            na_raiz.insert(gamelist::squash(paths::radical(segs.front())));
        } else if (segs.size() >= 2) {
            std::string chave = gamelist::squash(segs.front());
            if (!de_pasta.count(chave)) de_pasta.emplace(std::move(chave), fonte());
        }
    };
    auto indexar_locais = [&] {
        na_raiz.clear();
        de_pasta.clear();
        if (!de_pasta_console) return;
        for (auto g : raiz.children(gamelist::ENTRADA)) indexar(g, [&] { return Fonte{g, {}}; });
    };
    indexar_locais();

    // The later steps on one entry added, which then goes into `prontas`.
    auto acabar = [&](pugi::xml_node g, bool servidor) {
        const pugi::xml_node doc = g.root();  // each step walks the entries below it: this one
        if (de_pasta_console) d.marcadas += prateleira::marcar_entradas_mortas(doc, sd);
        if (seguintes.indices) {
            const IndicesDeArte* indices = seguintes.indices();
            if (indices && !indices->vazios()) d.amarradas += amarrar_na_arvore(sd, *indices, doc);
        }
        bool fantasma = false;
        if (servidor && seguintes.poda) {
            if (const Poda* poda = seguintes.poda()) {
                std::string novo;
                switch (poda->julgar(sd, g, novo)) {
                    case Poda::Juizo::fica:
                        break;
                    case Poda::Juizo::reapontar:
                        g.child("path").text().set(novo.c_str());
                        ++d.reapontadas;
                        break;
                    case Poda::Juizo::fantasma:
                        fantasma = true;
                        break;
                }
            }
        }
        prontas.guardar(raiz, g);
        d.fantasmas.push_back(fantasma);
    };

    if (remoto) {
        // The server file is read one entry at a time: only the entries kept are laid out,
        // and only as bytes.
        struct Apagar {
            const fs::path& p;
            ~Apagar() { apagar(p); }
        } apagar_remoto{*remoto};
        const pugi::xml_node ultima_local = raiz.last_child();
        const auto estado = gamelist::percorrer(*remoto, PROFUNDIDADE_DA_ENTRADA, [&](pugi::xml_node g) {
            // An entry nested deeper than any real one is dropped whole: laying it out
            // would cost far more than the file it came in.
            if (!g) {
                paths::log(TAG_SYNC, sistema + ": entrada do gamelist do servidor aninhada demais; ignorada");
                return;
            }
            std::string k = detail::gl_key(gamelist::caminho_da_entrada(g));
            if (k.empty() || ja_tem(k)) return;
            std::string esp = gamelist::squash(k);
            const auto na_lista = cat.por_chave.find(std::string_view(k));
            const auto espremida = cat.espremidas.find(esp);
            if (ja_tem_espremida(esp) || (na_lista == cat.por_chave.end() && espremida == cat.espremidas.end())) return;
            gamelist::remover_tags_do_usuario(g);
            if (na_lista != cat.por_chave.end()) {
                chave_presente[na_lista->second] = true;
            } else {
                presentes.insert(std::move(k));
            }
            if (espremida != cat.espremidas.end()) {
                espremida_presente[espremida->second] = true;
            } else {
                presentes_esp.insert(std::move(esp));
            }
            ++d.descritas;
            if (de_pasta_console) {
                indexar(g, [&] { return Fonte{{}, gamelist::serializar(g, gamelist::Declaracao::aspas_duplas)}; });
            }
            acabar(g, true);
        });
        if (estado != gamelist::Estado::ok) {
            // A file refused only once entries were handed over (never seen: the check runs
            // first) counts as unreadable, as a whole.
            for (pugi::xml_node n = ultima_local ? ultima_local.next_sibling() : raiz.first_child(); n;) {
                const pugi::xml_node prox = n.next_sibling();
                raiz.remove_child(n);
                n = prox;
            }
            const std::string s = std::move(d.stamp);
            d = Descricao{};
            d.stamp = s;
            prontas = gamelist::Prontas(sd);
            indexar_locais();
        }
    }

    if (de_pasta_console) {
        for (const auto& [chave, fake] : cat.ordem) {
            const auto it = de_pasta.find(gamelist::squash(chave));
            if (it == de_pasta.end()) continue;
            const std::string raiz_esp = gamelist::squash(paths::radical(fake));
            if (na_raiz.count(raiz_esp)) continue;
            fs::path fake_path;
            try {
                fake_path = paths::juntar_seguro(sd, fake);
            } catch (const paths::CaminhoInseguro&) {
                continue;
            }
            if (!e_arquivo(fake_path)) continue;
            pugi::xml_document copia;
            pugi::xml_node g;
            if (it->second.no) {
                g = copia.append_copy(it->second.no);
            } else {
                const auto fonte = gamelist::analisar(it->second.bytes);
                if (!fonte.ok()) continue;
                g = copia.append_copy(fonte.raiz());
            }
            gamelist::remover_tags_do_usuario(g);
            auto p = g.child("path");
            if (!p) continue;
            p.text().set(("./" + fake).c_str());
            na_raiz.insert(raiz_esp);
            ++d.espelhadas;
            acabar(g, false);
        }
        d.marcadas += prateleira::marcar_entradas_mortas(raiz, sd);
    }
    return d;
}

// Re-points entries whose catalogue file changed name and removes phantom entries of a
// file console's tree; (re-pointed, removed). The entries the describing added count one
// by one, with the verdicts it recorded in `d` (their re-pointing is done); those removed
// leave `prontas`, and a marker left without entries leaves the tree. The caller writes
// the tree without re-indenting.
std::pair<int, int> podar_na_arvore(const Poda& poda, const fs::path& sd, pugi::xml_node raiz,
                                    const Descricao* d = nullptr, gamelist::Prontas* prontas = nullptr) {
    std::vector<std::pair<pugi::xml_node, std::string>> reapontar;
    std::vector<pugi::xml_node> fantasmas;
    std::vector<std::size_t> fantasmas_prontos;
    std::vector<pugi::xml_node> marcadores;
    const int ja_reapontadas = d ? d->reapontadas : 0;
    long total = 0;
    for (pugi::xml_node g = raiz.first_child(); g; g = g.next_sibling()) {
        if (gamelist::Prontas::e_marcador(g)) {
            if (!prontas) continue;
            marcadores.push_back(g);
            const auto [primeira, fim] = prontas->entradas(g);
            for (std::size_t i = primeira; i < fim; ++i) {
                ++total;
                if (d && i < d->fantasmas.size() && d->fantasmas[i]) fantasmas_prontos.push_back(i);
            }
            continue;
        }
        if (g.type() != pugi::node_element || std::strcmp(g.name(), gamelist::ENTRADA) != 0) continue;
        ++total;
        std::string novo;
        switch (poda.julgar(sd, g, novo)) {
            case Poda::Juizo::fica:
                break;
            case Poda::Juizo::reapontar:
                reapontar.emplace_back(g, std::move(novo));
                break;
            case Poda::Juizo::fantasma:
                fantasmas.push_back(g);
                break;
        }
    }
    const bool ha_reapontadas = !reapontar.empty() || ja_reapontadas > 0;
    const long n_fantasmas = static_cast<long>(fantasmas.size() + fantasmas_prontos.size());
    if (!ha_reapontadas && n_fantasmas == 0) return {0, 0};
    if (2 * n_fantasmas >= total) {
        fantasmas.clear();
        fantasmas_prontos.clear();
        if (!ha_reapontadas) return {0, 0};
    }
    for (auto& [g, novo] : reapontar) g.child("path").text().set(novo.c_str());
    for (auto g : fantasmas) gamelist::remover_elemento(g);
    for (const std::size_t i : fantasmas_prontos) prontas->remover(i);
    for (auto m : marcadores) {
        if (prontas->vazio(m)) gamelist::remover_elemento(m);
    }
    return {static_cast<int>(reapontar.size()) + ja_reapontadas,
            static_cast<int>(fantasmas.size() + fantasmas_prontos.size())};
}

bool gravar_com(const fs::path& sd, pugi::xml_node raiz, const gamelist::Prontas& prontas) {
    return gamelist::gravar(gamelist::caminho(sd), raiz, gamelist::Escritor::sync, &prontas);
}

}  // namespace

std::pair<int, int> sync_gamelist(const std::string& sistema,
                                  const std::vector<EntradaDoStorage>& entries) {
    return detail::descrever(sistema, entries, db::games_for_system(sistema));
}

std::pair<int, int> detail::descrever(const std::string& sistema,
                                      const std::vector<EntradaDoStorage>& entries,
                                      const std::vector<db::Jogo>& linhas) {
    const fs::path sd = paths::system_dir(sistema);
    const auto cat = chaves_do_catalogo(sistema, linhas);
    if (cat.ordem.empty()) return {0, 0};
    auto local = ler_gamelist(sd);
    if (local.estado == gamelist::Estado::ilegivel) return {0, 0};
    if (local.estado == gamelist::Estado::ausente) local = gamelist::nova();
    gamelist::Prontas prontas(sd);
    const Descricao d = descrever_na_arvore(sistema, sd, entries, cat, local.raiz(), prontas, {});
    if (!d.mudou()) {
        if (!d.stamp.empty()) guardar_config(chave_stamp_gamelist(sistema), d.stamp);
        return {0, 0};
    }
    gamelist::reindentar(local.raiz());
    if (!gravar_com(sd, local.raiz(), prontas)) return {0, 0};
    if (!d.stamp.empty()) guardar_config(chave_stamp_gamelist(sistema), d.stamp);
    return {d.descritas, d.espelhadas};
}

namespace {

// The art pack step; `falhou` says whether a pack that was due was not placed.
int aplicar_pacote_de_arte(const std::string& sistema, const std::vector<EntradaDoStorage>& entries,
                           bool& falhou) {
    falhou = false;
    const EntradaDoStorage* e = pacote_de_arte(entries);
    if (!e) return 0;
    const std::string stamp = detail::stamp_of(e);
    if (stamp != ":" && stamp == texto_da_config(chave_stamp_arte(sistema))) return 0;
    fs::path pacote, extraido;
    int colocados = 0;
    bool ok = false;
    try {
        const auto link = proxy_client::get_link(sistema, e->file);
        if (!link.urls.empty()) {
            const fs::path tmp = paths::temp_dir(sistema);
            pacote = paths::juntar_seguro(tmp, ultimo_componente(e->file));
            extraido = tmp / "_arte_extraida";
            apagar(pacote);
            apagar(extraido);
            downloader::download(link.urls.front(), pacote, nullptr, nullptr, {}, false);
            extractor::extract(pacote, extraido);
            colocados = extractor::place_media_pack(extraido, paths::system_dir(sistema));
            ok = true;
        }
    } catch (const std::exception& ex) {
        paths::log(TAG_SYNC, sistema + ": pacote de arte não foi aplicado: " + ex.what());
    }
    if (!pacote.empty()) apagar(pacote);
    if (!extraido.empty()) apagar(extraido);
    if (!ok) {
        falhou = true;
        return 0;
    }
    if (stamp != ":") guardar_config(chave_stamp_arte(sistema), stamp);
    return colocados;
}

}  // namespace

int sync_media_pack(const std::string& sistema, const std::vector<EntradaDoStorage>& entries) {
    bool falhou = false;
    return aplicar_pacote_de_arte(sistema, entries, falhou);
}

int wire_local_art(const std::string& sistema) {
    const fs::path sd = paths::system_dir(sistema);
    if (!existe(gamelist::caminho(sd))) return 0;
    const auto indices = indices_de_arte(sd);
    if (indices.vazios()) return 0;
    auto l = ler_gamelist(sd);
    if (!l.ok()) return 0;
    const int escritas = amarrar_na_arvore(sd, indices, l.raiz());
    if (escritas == 0) return 0;
    gamelist::reindentar(l.raiz());
    return save_gamelist(gamelist::caminho(sd), l.raiz()) ? escritas : 0;
}

std::pair<int, int> prune_gamelist(const std::string& sistema) {
    if (e_console_de_pasta(sistema)) return {0, 0};
    return detail::podar(sistema, db::games_for_system(sistema));
}

std::pair<int, int> detail::podar(const std::string& sistema, const std::vector<db::Jogo>& linhas) {
    if (e_console_de_pasta(sistema) || linhas.empty()) return {0, 0};
    const fs::path sd = paths::system_dir(sistema);
    auto l = ler_gamelist(sd);
    if (!l.ok()) return {0, 0};
    const auto cat = chaves_do_catalogo(sistema, linhas);
    const auto r = podar_na_arvore(poda_de(sistema, linhas, cat), sd, l.raiz());
    if (r.first == 0 && r.second == 0) return {0, 0};
    if (!save_gamelist(gamelist::caminho(sd), l.raiz())) return {0, 0};
    return r;
}

bool detail::passos_do_gamelist(const std::string& sistema, const std::vector<EntradaDoStorage>& entries,
                                std::vector<db::Jogo> linhas, SyncResult& r) {
    // One read and at most one write for the three steps: each step sees the tree as the
    // step before left it, exactly as if each had written the file.
    const fs::path sd = paths::system_dir(sistema);
    auto local = ler_gamelist(sd);
    // Left as it is, and trusted as it is: only a change of the file makes the steps run again.
    if (local.estado == gamelist::Estado::ilegivel) return true;
    const bool existia = local.ok();
    if (!existia) local = gamelist::nova();
    const pugi::xml_node raiz = local.raiz();

    const auto cat = chaves_do_catalogo(sistema, linhas);
    // What pruning knows is made now, and the rows go: nothing else here needs them.
    const bool podar = !linhas.empty() && !e_console_de_pasta(sistema);
    std::optional<Poda> poda_do_console;
    if (podar) poda_do_console = poda_de(sistema, linhas, cat);
    linhas = {};
    // The art indexes are made once, when first needed (the describing may need them for
    // the entries it adds).
    std::optional<IndicesDeArte> indices;
    PassosSeguintes seguintes;
    seguintes.indices = [&]() -> const IndicesDeArte* {
        if (!indices) indices = indices_de_arte(sd);
        return &*indices;
    };
    seguintes.poda = [&]() -> const Poda* { return poda_do_console ? &*poda_do_console : nullptr; };

    gamelist::Prontas prontas(sd);
    Descricao d;
    if (!cat.ordem.empty()) {
        d = descrever_na_arvore(sistema, sd, entries, cat, raiz, prontas, seguintes);
        // Nothing to add: the server file counts as brought in already.
        if (!d.mudou() && !d.stamp.empty()) guardar_config(chave_stamp_gamelist(sistema), d.stamp);
    }
    const bool ha_lista = existia || d.mudou();
    int amarradas = d.amarradas;
    if (ha_lista) {
        const IndicesDeArte* ind = seguintes.indices();
        if (!ind->vazios()) amarradas += amarrar_na_arvore(sd, *ind, raiz);
    }
    std::pair<int, int> poda{0, 0};
    if (ha_lista && podar) poda = podar_na_arvore(*seguintes.poda(), sd, raiz, &d, &prontas);
    const bool reindentar = d.mudou() || amarradas > 0;
    if (!reindentar && poda.first == 0 && poda.second == 0) return !d.busca_falhou;
    if (reindentar) gamelist::reindentar(raiz);
    if (!gravar_com(sd, raiz, prontas)) {
        paths::log(TAG_SYNC, sistema + ": gamelist não foi gravado");
        return false;
    }
    if (d.mudou() && !d.stamp.empty()) guardar_config(chave_stamp_gamelist(sistema), d.stamp);
    r.described = d.descritas;
    r.mirrored = d.espelhadas;
    r.wired = amarradas;
    r.repointed = poda.first;
    r.phantoms_removed = poda.second;
    return !d.busca_falhou;
}

// ---- runs ----

namespace {

const std::vector<std::pair<std::string, std::vector<std::string>>> MARCAS = {
    {"playstation", {"psx", "ps2", "ps3", "ps4", "ps5", "psp", "pspminis"}},
    {"xbox", {"xbox", "xbox360", "xboxone"}},
    {"nintendo", {"nes", "fds", "snes", "snesbr", "sufami", "n64", "n64br", "gamecube", "wii",
                  "wiiu", "switch", "gb", "gbc", "gba", "nds", "3ds", "virtualboy", "pokemini",
                  "gameandwatch"}},
    {"sega", {"mastersystem", "mastersystembr", "megadrive", "megadrivebr", "segacd", "sega32x",
              "saturn", "dreamcast", "gamegear", "sg1000", "model2", "model3", "naomi", "naomi2",
              "atomiswave", "triforce"}},
    {"arcade", {"arcade", "mame", "mame139", "mame78plus", "fbneo", "neogeo", "neogeocd",
                "lightgun", "pinballfx3"}},
};

std::string numero(long long n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

std::optional<std::int64_t> game_count_do_sistema(const std::string& sistema) {
    const auto linhas = db::consultar("SELECT game_count FROM systems WHERE name = ?", {sistema});
    if (linhas.empty()) return std::nullopt;
    const auto& v = linhas.front().at("game_count");
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return 0;
}

db::EntradaJogo para_linha(const EntradaDoStorage& e) {
    db::EntradaJogo j;
    j.file = e.file;
    j.name = e.name;
    j.size = e.size;
    j.md5 = e.md5;
    return j;
}

// Replaces the console's rows with the games unless they already say exactly that, so an
// unchanged catalogue writes nothing. True when the rows were replaced.
bool trocar_linhas(const std::string& sistema, const std::vector<EntradaDoStorage>& jogos,
                   const std::vector<db::Jogo>& antes) {
    std::unordered_map<std::string_view, const db::Jogo*> atuais;
    for (const auto& j : antes) atuais.emplace(j.file, &j);
    // A repeated file keeps the values of its last entry, as in the store.
    std::unordered_map<std::string_view, const EntradaDoStorage*> novos;
    for (const auto& e : jogos) novos[e.file] = &e;
    bool igual = novos.size() == atuais.size();
    for (auto it = novos.begin(); igual && it != novos.end(); ++it) {
        const auto a = atuais.find(it->first);
        if (a == atuais.end()) {
            igual = false;
            break;
        }
        const db::Jogo& j = *a->second;
        const EntradaDoStorage& e = *it->second;
        igual = j.name == e.name && j.size == e.size.value_or(0) && j.md5 == e.md5;
    }
    if (igual) return false;
    std::vector<db::EntradaJogo> linhas;
    linhas.reserve(jogos.size());
    for (const auto& e : jogos) linhas.push_back(para_linha(e));
    db::replace_games(sistema, linhas);
    return true;
}

// The emulator table from a manifest section: entries with a `name`.
int trocar_emuladores(const nlohmann::json& lista) {
    std::vector<db::EntradaEmulador> entradas;
    if (lista.is_array()) {
        for (const auto& e : lista) {
            if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) continue;
            db::EntradaEmulador x;
            x.name = e["name"].get<std::string>();
            if (const auto base = EntradaDoStorage::de_json(e)) {
                x.file = base->file;
                x.size = base->size;
                x.md5 = base->md5;
            }
            entradas.push_back(std::move(x));
        }
    }
    db::replace_emulators(entradas);
    return static_cast<int>(entradas.size());
}

int trocar_bios(const nlohmann::json& lista) {
    std::vector<db::EntradaBios> entradas;
    for (const auto& e : entradas_de(lista)) entradas.push_back({e.file, e.size, e.md5});
    db::replace_bios(entradas);
    return static_cast<int>(entradas.size());
}

}  // namespace

const std::vector<std::string> BRANDS = {"playstation", "xbox", "nintendo",
                                         "sega",        "arcade", "outros"};

std::string brand_of(const std::string& sistema) {
    const std::string s = detail::minusculas(sistema);
    for (const auto& [marca, sistemas] : MARCAS) {
        if (std::find(sistemas.begin(), sistemas.end(), s) != sistemas.end()) return marca;
    }
    return "outros";
}

std::string SyncResult::texto() const {
    std::string r = "SyncResult(changed=";
    r += changed ? "True" : "False";
    r += ", +" + numero(games_added) + "/-" + numero(games_removed) + " games";
    r += ", +" + numero(fakes_created) + "/-" + numero(fakes_removed) + " fakes";
    r += ", -" + numero(junk_removed) + " junk";
    r += ", -" + numero(phantoms_removed) + " phantoms";
    r += ", ~" + numero(repointed) + " reapontadas";
    r += ", +" + numero(described) + " descritas";
    r += ", +" + numero(mirrored) + " espelhos";
    r += ", +" + numero(art) + " arte";
    r += ", +" + numero(wired) + " amarradas";
    r += ", falhas=[";
    for (std::size_t i = 0; i < systems_failed.size(); ++i) {
        if (i) r += ", ";
        r += "'" + systems_failed[i] + "'";
    }
    r += "])";
    return r;
}

// ---- trust of an unchanged console ----
//
// A re-sync whose listing leaves the rows as they are would go through tens of thousands
// of file checks (every art tag, every entry of the folder) to learn that nothing moved.
// What those checks look at is summed up in one key per console, kept in `sync_stamps`:
// the rows, the listing's game files in order, the server files' stamps (listed and
// stored), the Switch extras' names, the gamelist's size, time and inode, and the times of
// the console folder, of its art folders and of every folder that a gamelist path or art
// tag names (creating, deleting or renaming a file there changes its folder's time). When
// the key is the same, the fake ROMs and the gamelist steps are skipped; otherwise they run
// as always and the new key is kept. Only a sync that took the full path keeps a key, so an
// unchanged re-sync writes nothing.
namespace {

// SHA-256 of a sequence of length-prefixed fields.
class Resumo {
public:
    Resumo() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 indisponível");
        }
    }
    void campo(std::string_view s) {
        inteiro(static_cast<std::int64_t>(s.size()));
        EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
    }
    void inteiro(std::int64_t n) {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
        EVP_DigestUpdate(ctx_.get(), b, sizeof b);
    }
    void opcional(const std::optional<std::string>& s) {
        inteiro(s ? 1 : 0);
        if (s) campo(*s);
    }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &n);
        static constexpr char DIGITOS[] = "0123456789abcdef";
        std::string r;
        for (unsigned int i = 0; i < n; ++i) {
            r += DIGITOS[md[i] >> 4];
            r += DIGITOS[md[i] & 15];
        }
        return r;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The art folders the wiring indexes, and the console folder itself ("").
const char* const PASTAS_DO_CONSOLE[] = {"", "images", "media/wheel", "media/_images", "media/videos", "videos"};

// A folder's path as the key holds it: lexically normal, without a trailing separator.
std::string pasta_normal(const fs::path& p) {
    std::string r = p.lexically_normal().native();
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

struct Impressao {
    std::string chave;              // empty: nothing here may be trusted
    std::int64_t mais_recente = 0;  // newest modification time it holds, in ns
};

std::int64_t ns_de(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Adds what a stat of `p` says (or that there is nothing there) to the key, when given.
void resumir_stat(Resumo* h, const fs::path& p, bool com_tamanho, std::int64_t& mais_recente) {
    struct stat st{};
    const bool ha = ::stat(p.c_str(), &st) == 0;
    if (ha) mais_recente = std::max(mais_recente, ns_de(st.st_mtim));
    if (!h) return;
    h->campo(p.native());
    if (!ha) {
        h->inteiro(-1);
        return;
    }
    h->inteiro(static_cast<std::int64_t>(st.st_mode & S_IFMT));
    h->inteiro(ns_de(st.st_mtim));
    h->inteiro(static_cast<std::int64_t>(st.st_ino));
    h->inteiro(static_cast<std::int64_t>(st.st_dev));
    if (com_tamanho) h->inteiro(static_cast<std::int64_t>(st.st_size));
}

// Folders named by the gamelist's paths and art tags, beyond the console's own, sorted.
std::vector<std::string> pastas_citadas(const fs::path& sd) {
    std::set<std::string> r;
    std::set<std::string> proprias;
    for (const char* p : PASTAS_DO_CONSOLE) proprias.insert(pasta_normal(sd / p));
    auto citar = [&](const std::string& texto) {
        if (gamelist::forma_relativa(texto).empty()) return;
        std::string pai = pasta_normal(gamelist::resolver(sd, texto).parent_path());
        if (!proprias.count(pai)) r.insert(std::move(pai));
    };
    // Entry by entry: the gamelist was just written, and its tree would cost more than the
    // rest of the sync.
    const auto estado = gamelist::percorrer(gamelist::caminho(sd), SIZE_MAX, [&](pugi::xml_node g) {
        const std::string caminho = gamelist::caminho_da_entrada(g);
        citar(caminho);
        citar(gamelist::aparar(caminho));
        for (const char* tag : {"image", "marquee", "video"}) {
            if (auto el = g.child(tag)) citar(gamelist::aparar(gamelist::texto(el)));
        }
    });
    if (estado != gamelist::Estado::ok) return {};
    return {r.begin(), r.end()};
}

Impressao impressao(const std::string& sistema, const fs::path& sd, const std::vector<db::Jogo>& linhas,
                    const std::vector<std::string>& arquivos, const std::vector<EntradaDoStorage>& bruta,
                    const std::vector<std::string>& pastas) {
    Impressao imp;
    const std::string stamp_gl = detail::stamp_of(gamelist_do_servidor(bruta));
    const std::string stamp_arte = detail::stamp_of(pacote_de_arte(bruta));
    // A server file without MD5 and size is fetched at every sync: never skipped.
    if (stamp_gl == ":" || stamp_arte == ":") return imp;
    Resumo h;
    h.campo("tavix-sync-1");
    h.campo(sistema);
    h.campo(stamp_gl);
    h.campo(texto_da_config(chave_stamp_gamelist(sistema)));
    h.campo(stamp_arte);
    h.campo(texto_da_config(chave_stamp_arte(sistema)));
    h.inteiro(static_cast<std::int64_t>(linhas.size()));
    for (const auto& j : linhas) {
        h.campo(j.file);
        h.opcional(j.name);
        h.inteiro(j.size);
        h.opcional(j.md5);
        h.inteiro((j.has_fake ? 1 : 0) | (j.installed ? 2 : 0));
        h.inteiro(j.disk_size);
        h.opcional(j.real_path);
    }
    h.inteiro(static_cast<std::int64_t>(arquivos.size()));
    for (const auto& a : arquivos) h.campo(a);
    const auto extras = extras::nomes_conhecidos(sistema);
    h.inteiro(static_cast<std::int64_t>(extras.size()));
    for (const auto& e : extras) h.campo(e);

    resumir_stat(&h, gamelist::caminho(sd), true, imp.mais_recente);
    for (const char* p : PASTAS_DO_CONSOLE) resumir_stat(&h, pasta_normal(sd / p), false, imp.mais_recente);
    h.inteiro(static_cast<std::int64_t>(pastas.size()));
    for (const auto& p : pastas) resumir_stat(&h, fs::path(p), false, imp.mais_recente);
    imp.chave = h.hex();
    return imp;
}

struct MarcaGuardada {
    std::string chave;
    std::vector<std::string> pastas;
};

std::optional<MarcaGuardada> marca_guardada(const std::string& sistema) {
    const auto l = db::consultar("SELECT key, folders FROM sync_stamps WHERE system = ?", {sistema});
    if (l.empty()) return std::nullopt;
    MarcaGuardada m;
    if (const auto* k = std::get_if<std::string>(&l.front().at("key"))) m.chave = *k;
    if (const auto* f = std::get_if<std::string>(&l.front().at("folders"))) {
        std::size_t i = 0;
        while (i < f->size()) {
            const auto j = f->find('\n', i);
            const auto fim = j == std::string::npos ? f->size() : j;
            if (fim > i) m.pastas.emplace_back(f->substr(i, fim - i));
            i = fim + 1;
        }
    }
    return m;
}

constexpr std::int64_t JANELA_FINA = 50'000'000LL;

// How long after a change a folder's time may still read the same: a tick of the kernel's
// coarse clock on the file systems with fine times, 2 s on FAT and on anything unknown.
std::int64_t janela_de_tempo(const fs::path& sd) {
    struct statfs s{};
    if (::statfs(sd.c_str(), &s) != 0) return 2'000'000'000LL;
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0xEF53UL:      // ext2/3/4
        case 0x58465342UL:  // xfs
        case 0x9123683EUL:  // btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // f2fs
        case 0x794C7630UL:  // overlayfs
        case 0x2FC12FC1UL:  // zfs
            return JANELA_FINA;
        default:
            return 2'000'000'000LL;
    }
}

std::int64_t agora_ns() {
    struct timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns_de(t);
}

// Whether the console as it stands now is the one the stored key describes.
bool console_confiavel(const std::string& sistema, const fs::path& sd, const std::vector<db::Jogo>& linhas,
                       const std::vector<std::string>& arquivos, const std::vector<EntradaDoStorage>& bruta) {
    try {
        const auto m = marca_guardada(sistema);
        if (!m || m->chave.empty()) return false;
        return impressao(sistema, sd, linhas, arquivos, bruta, m->pastas).chave == m->chave;
    } catch (const std::exception&) {
        return false;  // the full path then says what is wrong
    }
}

// Keeps the key of the console as the full path left it. A time within the clock's tick of
// now could still change without the time moving: on a file system with fine times the
// wait is a few milliseconds; on a coarse one nothing is kept, and the next sync takes the
// full path and keeps the key then.
void guardar_marca(const std::string& sistema, const fs::path& sd, const std::vector<std::string>& arquivos,
                   const std::vector<EntradaDoStorage>& bruta) {
    try {
        const std::int64_t janela = janela_de_tempo(sd);
        // What this sync wrote is in the gamelist and the console's folders: wait out its tick.
        std::int64_t recente = 0;
        resumir_stat(nullptr, gamelist::caminho(sd), true, recente);
        for (const char* p : PASTAS_DO_CONSOLE) resumir_stat(nullptr, pasta_normal(sd / p), false, recente);
        if (const std::int64_t espera = recente + janela - agora_ns(); espera > 0) {
            if (janela > JANELA_FINA) return;
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(espera, JANELA_FINA)));
        }
        const auto pastas = pastas_citadas(sd);
        std::string lista;
        for (const auto& p : pastas) {
            if (p.find('\n') != std::string::npos) return;  // could not be read back as written
            lista += p;
            lista += '\n';
        }
        const auto imp = impressao(sistema, sd, db::games_for_system(sistema), arquivos, bruta, pastas);
        if (imp.chave.empty() || imp.mais_recente + janela > agora_ns()) return;
        const auto atual = marca_guardada(sistema);
        if (atual && atual->chave == imp.chave && atual->pastas == pastas) return;
        db::executar(
            "INSERT INTO sync_stamps (system, key, folders) VALUES (?, ?, ?) "
            "ON CONFLICT(system) DO UPDATE SET key = excluded.key, folders = excluded.folders",
            {sistema, imp.chave, lista});
    } catch (const std::exception& e) {
        // Without a key the next sync takes the full path: slower, never wrong.
        paths::log(TAG_SYNC, sistema + ": marca da sync não foi guardada: " + e.what());
    }
}

}  // namespace

SyncResult sync_system(const std::string& sistema, const Progresso& progress, bool refresh) {
    mudanca::exigir_parado();
    SyncResult r;
    informar(progress, "checking");
    if (proxy_client::e_pasta_de_extras(sistema)) {
        extras::limpar_console_de_extras();
        informar(progress, "up_to_date");
        return r;
    }

    // The id names the console's folder: one that would leave the ROM folder is refused
    // before anything is asked or written.
    if (!nome_simples(sistema)) {
        paths::log(TAG_SYNC, "console com nome inválido ignorado: \"" + sistema + "\"");
        throw proxy_client::ProxyError(i18n::frase("sync.console_invalido", {{"console", sistema}}));
    }
    // The listing lives as JSON only until it is split: a catalogue of tens of thousands of
    // games would otherwise stay in memory several times over through the gamelist steps.
    // Of the raw listing only the server gamelist and the art pack are used later (the
    // first of each, as there), so only they are kept.
    std::vector<EntradaDoStorage> bruta;
    std::vector<EntradaDoStorage> jogos;
    std::vector<extras::EntradaDeExtra> extras_do_console;
    {
        // Game by game as the listing is read: only the consoles with extras keep their
        // games as JSON, for the split.
        const bool com_extras = extras::tem_extras(sistema);
        const fs::path sd_da_lista = paths::system_dir(sistema);
        bool tem_gamelist = false, tem_pacote = false;
        nlohmann::json uteis = nlohmann::json::array();
        std::vector<std::string> fora;  // logged once the listing is in, as before
        proxy_client::fetch_system_cada(sistema, refresh, [&](nlohmann::json&& e) {
            auto entrada = EntradaDoStorage::de_json(e);
            if (!entrada) return;
            if (fora_da_pasta(sd_da_lista, entrada->file)) {
                fora.push_back(std::move(entrada->file));
                return;
            }
            const bool e_gamelist = !tem_gamelist && detail::minusculas(ultimo_componente(entrada->file)) == "gamelist.xml";
            const bool e_pacote = !tem_pacote && fakeroms::is_media_pack(entrada->file);
            tem_gamelist = tem_gamelist || e_gamelist;
            tem_pacote = tem_pacote || e_pacote;
            if (!fakeroms::is_junk_entry(entrada->file)) {
                if (com_extras) {
                    uteis.push_back(std::move(e));
                } else {
                    jogos.push_back(*entrada);
                }
            }
            if (e_gamelist || e_pacote) bruta.push_back(std::move(*entrada));
        });
        for (const auto& f : fora) avisar_fora_da_pasta(sistema, f);
        if (com_extras) {
            auto separado = extras::separar(sistema, uteis);
            uteis = nlohmann::json();
            jogos = entradas_de(separado.jogos);
            extras_do_console = std::move(separado.extras);
        }
    }

    auto antes = db::games_for_system(sistema);
    if (jogos.empty() && !antes.empty()) {
        // The count in digits alone in Portuguese, as the message always read; the player's way
        // on the screen.
        const auto n = static_cast<long long>(antes.size());
        throw proxy_client::ProxyError(i18n::frase("sync.servidor_sem_jogos",
                                                   {{"console", sistema}, {"n", numero(n)}},
                                                   {{"console", sistema}, {"n", i18n::numero(n)}}));
    }

    informar(progress, "generating");
    const auto contagem = static_cast<std::int64_t>(jogos.size());
    if (game_count_do_sistema(sistema) != contagem) db::upsert_system(sistema, contagem);
    const bool trocou = trocar_linhas(sistema, jogos, antes);
    const std::size_t linhas_antes = antes.size();
    // The rows of before go before the new ones are read.
    std::vector<db::Jogo> linhas = std::move(antes);
    antes = {};
    if (trocou) {
        linhas = {};
        linhas = db::games_for_system(sistema);
    }

    extras::atualizar_catalogo(sistema, std::move(extras_do_console), refresh);

    std::vector<std::string> arquivos;
    arquivos.reserve(jogos.size());
    for (auto& e : jogos) arquivos.push_back(std::move(e.file));
    jogos = {};
    const fs::path sd = paths::system_dir(sistema);
    // Rows as they were and a console as the last full sync left it: the fake ROMs, the
    // art pack and the gamelist steps would find nothing to do.
    const bool confiavel = !trocou && console_confiavel(sistema, sd, linhas, arquivos, bruta);
    const std::size_t linhas_agora = linhas.size();
    devolver_memoria();
    // Every step the key covers must succeed for the key to be kept: one that failed runs
    // again at the next sync instead of being skipped as unchanged.
    bool completa = true;
    std::optional<std::string> recusa;
    if (!confiavel) {
        std::tie(r.fakes_created, r.fakes_removed) = detail::reconciliar(sistema, arquivos, linhas, &recusa);
        if (recusa) {
            completa = false;
            r.systems_failed.push_back(sistema);
        }
    }
    devolver_memoria();

    gamelist::apagar_temporarios_velhos(sd);
    if (!confiavel) {
        bool pacote_falhou = false;
        r.art = aplicar_pacote_de_arte(sistema, bruta, pacote_falhou);
        devolver_memoria();
        const bool gamelist_ok = detail::passos_do_gamelist(sistema, bruta, std::move(linhas), r);
        devolver_memoria();
        completa = completa && !pacote_falhou && gamelist_ok;
    }
    extras::esconder_conhecidos(sistema);

    // The shelf's repairs; only the art given back is counted.
    reparos::esquecer_instalados_sumidos(sistema);
    adocao::adotar_instalados(sistema);
    r.repointed += reparos::reparar_arte_orfa(sistema);
    reparos::esconder_lixo_dos_instalados(sistema);
    reparos::reparar_lancadores(sistema);
    reparos::reviver_entradas_dos_instalados(sistema);
    devolver_memoria();

    const long long delta = static_cast<long long>(linhas_agora) - static_cast<long long>(linhas_antes);
    if (delta > 0) r.games_added = static_cast<int>(delta);
    if (delta < 0) r.games_removed = static_cast<int>(-delta);
    r.changed = delta != 0 || r.fakes_created || r.fakes_removed || r.repointed ||
                r.phantoms_removed || r.described || r.mirrored || r.art || r.wired;
    if (!confiavel && completa) guardar_marca(sistema, sd, arquivos, bruta);
    informar(progress, r.changed ? "done" : "up_to_date");
    return r;
}

bool nome_de_sistema_valido(std::string_view nome) {
    if (nome.empty()) return false;
    return std::all_of(nome.begin(), nome.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
    });
}

SyncResult sync_all_systems(const Progresso& progress, const AoPasso& on_step, bool refresh) {
    mudanca::exigir_parado();
    SyncResult total;
    informar(progress, "checking");
    std::vector<std::string> nomes;
    for (auto& s : proxy_client::fetch_system_names(refresh)) {
        if (nome_de_sistema_valido(s)) {
            nomes.push_back(std::move(s));
        } else {
            paths::log(TAG_SYNC, "console com nome inválido ignorado: \"" + s + "\"");
        }
    }
    informar(progress, "generating");
    const int n = static_cast<int>(nomes.size());
    for (int i = 0; i < n; ++i) {
        const std::string& s = nomes[static_cast<std::size_t>(i)];
        if (on_step) on_step(i + 1, n, s);
        SyncResult r;
        try {
            r = sync_system(s, {}, refresh);
        } catch (const proxy_client::ProxyError& e) {
            if (i == 0) throw;
            paths::log(TAG_SYNC, s + ": sync falhou: " + e.what());
            total.systems_failed.push_back(s);
            continue;
        } catch (const std::exception& e) {
            // A file or store error of one console never stops the others.
            paths::log(TAG_SYNC, s + ": sync falhou: " + e.what());
            total.systems_failed.push_back(s);
            continue;
        }
        total.games_added += r.games_added;
        total.games_removed += r.games_removed;
        total.fakes_created += r.fakes_created;
        total.fakes_removed += r.fakes_removed;
        total.phantoms_removed += r.phantoms_removed;
        total.repointed += r.repointed;
        total.described += r.described;
        total.mirrored += r.mirrored;
        total.art += r.art;
        total.wired += r.wired;
        total.systems_failed.insert(total.systems_failed.end(), r.systems_failed.begin(), r.systems_failed.end());
    }
    try {
        sync_emulators_catalog();
        sync_bios_catalog();
    } catch (const proxy_client::ProxyError& e) {
        paths::log(TAG_SYNC, std::string("tabelas de emuladores e BIOS não atualizadas: ") + e.what());
    }
    total.changed = total.games_added || total.games_removed || total.fakes_created ||
                    total.fakes_removed;
    informar(progress, "done");
    return total;
}

bool biblioteca_vazia() {
    std::vector<db::Sistema> sistemas;
    try {
        sistemas = db::all_systems();
    } catch (const std::exception&) {
        return false;
    }
    if (sistemas.empty()) return false;
    for (const auto& s : sistemas) {
        std::error_code ec;
        fs::directory_iterator it(paths::system_dir(s.name), ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code ec2;
            if (it->is_directory(ec2)) continue;
            // Any file at the top level means the library is not empty.
            return false;
        }
    }
    return true;
}

SyncResult reconciliar_local(const Progresso& progress, const AoPasso& on_step) {
    mudanca::exigir_parado();
    SyncResult r;
    informar(progress, "generating");
    extras::migrar_do_catalogo();
    const auto sistemas = db::all_systems();
    const int n = static_cast<int>(sistemas.size());
    for (int i = 0; i < n; ++i) {
        const std::string& s = sistemas[static_cast<std::size_t>(i)].name;
        if (on_step) on_step(i, n, s);
        if (!nome_simples(s)) continue;
        const auto linhas = db::games_for_system(s);
        if (linhas.empty()) continue;
        std::vector<std::string> arquivos;
        arquivos.reserve(linhas.size());
        for (const auto& j : linhas) arquivos.push_back(j.file);
        std::optional<std::string> recusa;
        const auto [c, d] = detail::reconciliar(s, arquivos, linhas, &recusa);
        r.fakes_created += c;
        r.fakes_removed += d;
        if (recusa) r.systems_failed.push_back(s);
    }
    r.changed = r.fakes_created || r.fakes_removed;
    informar(progress, r.changed ? "done" : "up_to_date");
    return r;
}

int sync_emulators_catalog() { return trocar_emuladores(proxy_client::fetch_section("emulators")); }

int sync_bios_catalog() { return trocar_bios(proxy_client::fetch_section("bios")); }

std::vector<db::Bios> bios_to_install() { return db::bios_missing(); }

// ---- whole-manifest sync ----

namespace {

// Drops the metadata rows of every console with their fake ROMs; rows dropped.
int purge_junk_entries() {
    int total = 0;
    for (const auto& s : db::all_systems()) {
        const auto linhas = db::games_for_system(s.name);
        std::vector<std::string> lixo;
        for (const auto& j : linhas) {
            if (fakeroms::is_junk_entry(j.file)) lixo.push_back(j.file);
        }
        if (lixo.empty()) continue;
        const fs::path sd = paths::system_dir(s.name);
        for (const auto& f : lixo) {
            try {
                fakeroms::remove_fake_rom(sd, s.name, f);
            } catch (const paths::CaminhoInseguro&) {
                // A name that would leave the folder never had a fake ROM.
            }
            db::delete_game(s.name, f);
        }
        db::upsert_system(s.name, std::max<std::int64_t>(0, s.game_count - static_cast<std::int64_t>(lixo.size())));
        total += static_cast<int>(lixo.size());
    }
    return total;
}

// The games of one console of the manifest: a list, or an object holding `games` (and
// optionally its own `count`).
struct ConsoleDoManifesto {
    nlohmann::json jogos = nlohmann::json::array();
    std::optional<std::int64_t> contagem;
};

ConsoleDoManifesto console_do_manifesto(const nlohmann::json& v) {
    ConsoleDoManifesto c;
    if (v.is_array()) {
        c.jogos = v;
    } else if (v.is_object()) {
        if (const auto g = v.find("games"); g != v.end() && g->is_array()) c.jogos = *g;
        if (const auto n = v.find("count"); n != v.end()) c.contagem = numeros::inteiro(*n, {.nao_negativo = true});
    }
    return c;
}

// The manifest's consoles in its order: `systems` as an object (name -> games) or as a
// list of objects with `name` and `games`.
std::vector<std::pair<std::string, ConsoleDoManifesto>> consoles_do_manifesto(const nlohmann::ordered_json& m) {
    std::vector<std::pair<std::string, ConsoleDoManifesto>> r;
    const auto s = m.find("systems");
    if (s == m.end()) return r;
    if (s->is_object()) {
        for (auto it = s->begin(); it != s->end(); ++it) {
            r.emplace_back(detail::minusculas(it.key()), console_do_manifesto(it.value()));
        }
    } else if (s->is_array()) {
        for (const auto& v : *s) {
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) continue;
            r.emplace_back(detail::minusculas(v["name"].get<std::string>()), console_do_manifesto(v));
        }
    }
    return r;
}

}  // namespace

SyncResult sync_catalog(const Progresso& progress, bool force, const AoPasso& on_step) {
    mudanca::exigir_parado();
    informar(progress, "checking");
    const int lixo = purge_junk_entries();
    extras::migrar_do_catalogo();

    if (!force) {
        bool alguma_contagem = false;
        for (const auto& s : db::all_systems()) alguma_contagem = alguma_contagem || s.game_count > 0;
        if (!alguma_contagem) {
            try {
                SyncResult r = sync_all_systems(progress, on_step);
                r.junk_removed = lixo;
                return r;
            } catch (const proxy_client::ProxyError& e) {
                paths::log(TAG_SYNC, std::string("sync por console falhou; tentando o manifesto: ") + e.what());
            }
        }
    }

    std::optional<std::string> conhecida;
    if (!force) {
        const auto v = db::get_setting("catalog_version");
        if (v.is_string()) conhecida = v.get<std::string>();
    }
    const nlohmann::ordered_json manifesto = proxy_client::fetch_manifest_ordenado(conhecida);
    std::string versao;
    if (const auto v = manifesto.find("catalog_version"); v != manifesto.end()) {
        versao = v->is_string() ? v->get<std::string>() : v->dump();
    }
    if (manifesto.value("unchanged", false)) {
        SyncResult r = reconciliar_local();
        r.junk_removed = lixo;
        r.catalog_version = versao;
        r.changed = r.fakes_created || r.fakes_removed;
        informar(progress, r.changed ? "done" : "up_to_date");
        return r;
    }

    SyncResult r;
    r.changed = true;
    r.junk_removed = lixo;
    r.catalog_version = versao;
    informar(progress, "generating");

    std::unordered_map<std::string, std::int64_t> contagens;
    for (const auto& s : db::all_systems()) contagens[s.name] = s.game_count;

    const auto consoles = consoles_do_manifesto(manifesto);
    std::unordered_set<std::string> listados;
    const int total = static_cast<int>(consoles.size());
    for (int i = 0; i < total; ++i) {
        const auto& [sistema, c] = consoles[static_cast<std::size_t>(i)];
        if (proxy_client::e_pasta_de_extras(sistema)) continue;
        if (!nome_simples(sistema)) {
            paths::log(TAG_SYNC, "console com nome inválido ignorado: \"" + sistema + "\"");
            continue;
        }
        listados.insert(sistema);
        if (on_step) on_step(i + 1, total, sistema);

        const nlohmann::json listagem = contidos_na_pasta(sistema, c.jogos);
        const auto bruta = entradas_de(listagem);
        nlohmann::json uteis = nlohmann::json::array();
        for (const auto& e : listagem) {
            const auto entrada = EntradaDoStorage::de_json(e);
            if (entrada && !fakeroms::is_junk_entry(entrada->file)) uteis.push_back(e);
        }
        auto separado = extras::separar(sistema, uteis);
        const auto jogos = entradas_de(separado.jogos);

        const auto antes = db::games_for_system(sistema);
        std::unordered_set<std::string> arquivos_antes;
        for (const auto& j : antes) arquivos_antes.insert(j.file);
        std::unordered_set<std::string> arquivos_agora;
        for (const auto& e : jogos) arquivos_agora.insert(e.file);
        const bool mudou_o_conjunto = arquivos_antes != arquivos_agora;

        const std::int64_t contagem = c.contagem.value_or(static_cast<std::int64_t>(jogos.size()));
        const auto guardada = contagens.count(sistema) ? contagens[sistema] : 0;
        if (game_count_do_sistema(sistema) != contagem) db::upsert_system(sistema, contagem);
        const bool trocou = trocar_linhas(sistema, jogos, antes);
        const auto linhas = trocou ? db::games_for_system(sistema) : antes;
        extras::atualizar_catalogo(sistema, std::move(separado.extras), false);
        extras::esconder_conhecidos(sistema);

        std::vector<std::string> arquivos;
        arquivos.reserve(jogos.size());
        for (const auto& e : jogos) arquivos.push_back(e.file);
        const auto [criados, removidos] = detail::reconciliar(sistema, arquivos, linhas);
        r.fakes_created += criados;
        r.fakes_removed += removidos;

        gamelist::apagar_temporarios_velhos(paths::system_dir(sistema));
        if (mudou_o_conjunto || detail::storage_meta_changed(sistema, bruta)) {
            r.art += sync_media_pack(sistema, bruta);
            const auto [d, m] = detail::descrever(sistema, bruta, linhas);
            r.described += d;
            r.mirrored += m;
            r.wired += wire_local_art(sistema);
        }

        const std::int64_t delta = static_cast<std::int64_t>(jogos.size()) - guardada;
        if (delta > 0) r.games_added += static_cast<int>(delta);
        if (delta < 0) r.games_removed += static_cast<int>(-delta);
    }

    // Consoles the manifest no longer lists lose their fake ROMs and rows.
    for (const auto& s : db::all_systems()) {
        if (listados.count(s.name) || !nome_simples(s.name)) continue;
        const auto linhas = db::games_for_system(s.name);
        if (linhas.empty() && s.game_count == 0) continue;
        if (e_pasta(paths::system_dir(s.name))) {
            r.fakes_removed += detail::reconciliar(s.name, {}, linhas).second;
        }
        db::replace_games(s.name, {});
        db::upsert_system(s.name, 0);
        r.games_removed += static_cast<int>(s.game_count);
    }

    if (const auto e = manifesto.find("emulators"); e != manifesto.end()) trocar_emuladores(*e);
    if (const auto b = manifesto.find("bios"); b != manifesto.end()) trocar_bios(*b);
    db::set_setting("catalog_version", versao);
    informar(progress, "done");
    return r;
}

}  // namespace tavix::sync
