/*
 * Finds games that lie on the disk while their database row says they are not installed, and
 * registers them. A folder console goes through adotar_pastas, which matches folder names against
 * the catalogue. Loose files go through arquivos_soltos_para_adotar, which drops most non-games by
 * name, size and disc index and asks a Casador for the one row that fits; adotar_arquivos_soltos
 * then registers the pairs and updates the gamelist in one batch. Both ways first read the paths
 * already registered. A file that fits several rows, or a row that fits several files, is left
 * alone. The parsed es_systems.cfg stays in memory between calls, behind a mutex.
 */
#include "tavix_core/adocao.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>

#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::adocao {

// Entries must be in lower case: pastas_de_jogo lowers the folder name before the lookup, so an
// entry with a capital would never match.
const std::set<std::string> NAO_E_JOGO = {
    "temp",        "box2d",       "box3d",         "media",           "snaps",   "wheel",
    "bezels",      "covers",      "fanart",        "images",          "themes",  "titles",
    "videos",      "wheels",      "_images",       "boxarts",         "manuals", "marquees",
    "thumbnails",  "backgrounds", "screenshots",   "gamelistcache",   "downloaded_images",
    "downloaded_videos"};
// Written with the dot and in lower case, the form ext_de returns. Files with these extensions are
// not adopted; they are read for the names they cite.
const std::set<std::string> INDICE_DE_DISCO = {".ccd", ".cue", ".gdi", ".lst", ".mds", ".toc", ".m3u"};
// The fixed part of the BIOS list. arquivos_soltos_para_adotar works on a copy and adds what
// emufix::arcade_deps gives for the console.
const std::set<std::string> BIOS_SOLTA = {
    "pgm.zip",      "skns.zip",     "cpzn1.zip",    "cpzn2.zip",    "isgsm.zip",    "naomi.zip",
    "awbios.zip",   "hikaru.zip",   "model2.zip",   "model3.zip",   "naomi2.zip",   "neogeo.zip",
    "nmk004.zip",   "qsound.zip",   "segasp.zip",   "stvbios.zip",  "airlbios.zip", "coh1000c.zip",
    "coh3002c.zip", "decocass.zip", "f355bios.zip", "hod2bios.zip", "triforce.zip"};
const std::set<std::string> NUNCA_E_JOGO_EXT = {".fs", ".nv", ".tmp", ".crdownload", ".part", ".tavixjob"};

namespace {

// In bytes, and inclusive: a loose file of 16 bytes is skipped, one of 17 goes on to the later
// tests.
constexpr std::size_t TAMANHO_DO_FAKE = 16;
// 1 MiB. The lines of a larger index are not read.
constexpr std::uintmax_t LIMITE_DO_INDICE = 1048576;

using texto::minusculas;

std::string ext_de(std::string_view nome) { return texto::minusculas_ascii(paths::sufixo(nome)); }

// Expects the name already in ASCII lower case, as its callers pass it.
bool e_console_de_pasta(const std::string& s) { return fakeroms::FOLDER_ANCHOR.count(s) > 0; }

using paths::e_pasta;
using paths::e_arquivo;

// Real paths of the console's installed rows, in lower case.
std::unordered_set<std::string> registrados(const std::string& sistema) {
    // Lookups must lower the path with minusculas too. Two paths that differ only in case
    // therefore count as the same registered path.
    std::unordered_set<std::string> r;
    for (const auto& l : db::consultar("SELECT real_path FROM games WHERE system=? AND installed=1", {sistema})) {
        const auto it = l.find("real_path");
        if (it == l.end()) continue;
        if (const auto* t = std::get_if<std::string>(&it->second)) {
            if (!texto::aparar_ascii(*t).empty()) r.insert(minusculas(*t));
        }
    }
    return r;
}

// "(track" followed by optional white space, digits and ")".
bool tem_faixa(std::string_view nome_minusculo) {
    // In "game (track 02).bin" the scan passes the blank and the two digits after "(track" and
    // finds ")", so the answer is true. In "(track)" there is no digit, i stays equal to digitos,
    // and the search goes on.
    std::size_t de = 0;
    while ((de = nome_minusculo.find("(track", de)) != std::string_view::npos) {
        std::size_t i = de + 6;
        while (i < nome_minusculo.size() && (nome_minusculo[i] == ' ' || nome_minusculo[i] == '\t')) ++i;
        const std::size_t digitos = i;
        while (i < nome_minusculo.size() && nome_minusculo[i] >= '0' && nome_minusculo[i] <= '9') ++i;
        if (i > digitos && i < nome_minusculo.size() && nome_minusculo[i] == ')') return true;
        // Steps over the six characters just found; otherwise find would stop at the same place
        // for ever.
        de += 6;
    }
    return false;
}

// Rows indexed for the strict match, built once per console.
class Casador {
public:
    // Each row is filed under its own file name and under its fake ROM name, so a file on the disk
    // that carries either one finds it.
    Casador(const std::string& sistema, std::vector<db::Jogo> linhas) : linhas_(std::move(linhas)) {
        for (std::size_t i = 0; i < linhas_.size(); ++i) {
            const auto& f = linhas_[i].file;
            const std::string nome = minusculas(f);
            const std::string fake = minusculas(fakeroms::fake_rom_name(sistema, f));
            por_nome_[nome].push_back(i);
            // A row whose two names are equal must be filed once. Filed twice, it would look like
            // two rows to casar and be refused as ambiguous.
            if (fake != nome) por_nome_[fake].push_back(i);
            const std::string id = detail::identidade(f);
            if (!id.empty()) por_identidade_[id].push_back(i);
            por_tamanho_[linhas_[i].size].push_back(i);
        }
    }

    bool vazio() const { return linhas_.empty(); }

    // Runs three tests, strongest first. A hit in the name or identity index settles the answer
    // either way: with one row it is that row, with several it is none, and the weaker tests are
    // not tried.
    std::optional<std::string> casar(const std::string& nome, std::uintmax_t tamanho) const {
        if (const auto it = por_nome_.find(minusculas(nome)); it != por_nome_.end()) {
            if (it->second.size() == 1) return linhas_[it->second.front()].file;
            return std::nullopt;
        }
        const std::string id = detail::identidade(nome);
        if (!id.empty()) {
            if (const auto it = por_identidade_.find(id); it != por_identidade_.end()) {
                if (it->second.size() == 1) return linhas_[it->second.front()].file;
                return std::nullopt;
            }
        }
        // Size alone proves little, so the row must be the only one of that size and its identity
        // must give the same key after norm_key and squash_key. An empty key is refused, or two
        // names that both reduce to nothing would match.
        if (tamanho > TAMANHO_DO_FAKE) {
            const auto it = por_tamanho_.find(static_cast<std::int64_t>(tamanho));
            if (it != por_tamanho_.end() && it->second.size() == 1) {
                const auto& linha = linhas_[it->second.front()];
                const std::string k = prateleira::squash_key(prateleira::norm_key(id));
                if (!k.empty() && k == prateleira::squash_key(prateleira::norm_key(detail::identidade(linha.file)))) {
                    return linha.file;
                }
            }
        }
        return std::nullopt;
    }

private:
    // The maps below hold positions in this vector, so its rows must not be moved, added or
    // removed once they are built.
    std::vector<db::Jogo> linhas_;
    std::unordered_map<std::string, std::vector<std::size_t>> por_nome_;
    std::unordered_map<std::string, std::vector<std::size_t>> por_identidade_;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> por_tamanho_;
};

// The console folder held open, so that the size of each of its thousands of files is
// read by name in the folder instead of walking the whole path again.
class PastaAberta {
public:
    // A folder that cannot be opened leaves fd_ negative; tamanho then falls back on the full path
    // of each file.
    explicit PastaAberta(const fs::path& pasta)
        : fd_(::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~PastaAberta() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor, and the second destructor would close it again.
    PastaAberta(const PastaAberta&) = delete;
    PastaAberta& operator=(const PastaAberta&) = delete;

    // Size of a regular file directly in the folder (links followed); none when it cannot
    // be read or is not a regular file.
    std::optional<std::uintmax_t> tamanho(const fs::path& arquivo) const {
        if (fd_ < 0) {
            std::error_code ec;
            const auto n = fs::file_size(arquivo, ec);
            if (ec) return std::nullopt;
            return n;
        }
        struct stat st{};
        // Only the last part of the path is used, looked up inside fd_. A file from another folder
        // would give the size of its namesake here, or none.
        if (::fstatat(fd_, arquivo.filename().c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uintmax_t>(st.st_size);
    }

private:
    int fd_;
};

using MapaDoEs = std::map<std::string, std::set<std::string>>;

// es_systems.cfg: system name -> extensions, cached per (path, modification time).
std::optional<MapaDoEs> mapa_do_es() {
    // Guards the three cached values below, which belong together and are replaced together.
    static std::mutex trava;
    static fs::path caminho_em_cache;
    static fs::file_time_type tempo_em_cache;
    static std::optional<MapaDoEs> em_cache;

    const fs::path arquivo = paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg";
    std::error_code ec;
    // Taken before the file is parsed. If the file changes in the meantime, the cache keeps the
    // older time and the next call reads it again.
    const auto tempo = fs::last_write_time(arquivo, ec);
    if (ec) return std::nullopt;
    std::lock_guard<std::mutex> g(trava);
    if (em_cache && caminho_em_cache == arquivo && tempo_em_cache == tempo) return em_cache;
    MapaDoEs mapa;
    pugi::xml_document doc;
    // A file that exists but cannot be parsed leaves the map empty, and that is cached too.
    // extensoes_do_es then finds no system in it and answers none, as for a missing file.
    if (doc.load_file(arquivo.c_str())) {
        for (auto s : doc.document_element().children("system")) {
            const std::string nome = minusculas(texto::aparar_ascii(s.child_value("name")));
            const std::string exts = minusculas(s.child_value("extension"));
            // The first entry that has extensions wins for a name. An entry without extensions is
            // not recorded, so a later one of the same name can still count.
            if (nome.empty() || texto::aparar_ascii(exts).empty() || mapa.count(nome)) continue;
            std::set<std::string> conjunto;
            std::istringstream in(exts);
            // The text ".iso .ISO .cue" was lowered above and is split at white space, which
            // leaves ".iso" and ".cue" in the set.
            for (std::string w; in >> w;) conjunto.insert(w);
            mapa.emplace(nome, std::move(conjunto));
        }
    }
    caminho_em_cache = arquivo;
    tempo_em_cache = tempo;
    em_cache = std::move(mapa);
    return em_cache;
}

}  // namespace

namespace detail {

// Takes off the containers first and then at most one extension. A suffix that real_ext does not
// accept stays, so a title is not cut at just any dot.
std::string identidade(std::string_view nome) {
    std::string base = minusculas(fakeroms::strip_containers(nome));
    const std::string ext = paths::sufixo(base);
    if (!ext.empty() && fakeroms::real_ext(ext)) base.resize(base.size() - ext.size());
    return texto::aparar_ascii(base);
}

std::optional<std::set<std::string>> extensoes_do_es(const std::string& sistema) {
    const auto mapa = mapa_do_es();
    if (!mapa) return std::nullopt;
    const auto it = mapa->find(minusculas(sistema));
    if (it == mapa->end()) return std::nullopt;
    return it->second;
}

std::vector<db::Jogo> candidatos_solto(const std::string& sistema) {
    auto linhas = db::games_for_system(sistema);
    // Filled before the filtering loop, because that loop moves rows out of linhas and a data
    // piece may come before its cartridge. A data piece with no ".zip" row of the same stem stays
    // a candidate.
    std::unordered_set<std::string> catalogo;
    const bool pares = gdrom::is_pair_system(sistema);
    if (pares) {
        for (const auto& j : linhas) catalogo.insert(minusculas(j.file));
    }
    std::vector<db::Jogo> r;
    r.reserve(linhas.size());
    for (auto& j : linhas) {
        // The data piece of a two-piece arcade game: the cartridge represents it.
        if (pares && ext_de(j.file) == gdrom::DATA_SUFFIX &&
            catalogo.count(minusculas(paths::radical(j.file) + ".zip"))) {
            continue;
        }
        if (fakeroms::e_arte(j.file) || fakeroms::is_junk_entry(j.file) || fakeroms::is_media_pack(j.file) ||
            extras::e_extra(sistema, j.file)) {
            continue;
        }
        r.push_back(std::move(j));
    }
    return r;
}

// Reads each line in more than one way and keeps every name found. The result only serves to leave
// files out, so a surplus name costs little, while a missed one could let a disc track pass for a
// game.
std::pair<std::set<std::string>, std::set<std::string>> referenciados_por_indice(
    const std::vector<fs::path>& indices) {
    std::set<std::string> citados, radicais;
    // Keeps only the last part of a cited path, since the caller compares bare names:
    // "disc\Track01.BIN" becomes "track01.bin".
    auto citar = [&](std::string_view peca) {
        std::string t(peca);
        std::replace(t.begin(), t.end(), '\\', '/');
        const auto barra = t.find_last_of('/');
        const std::string ultimo = barra == std::string::npos ? t : t.substr(barra + 1);
        const std::string limpo = minusculas(texto::aparar_ascii(ultimo));
        if (!limpo.empty()) citados.insert(limpo);
    };
    for (const auto& indice : indices) {
        // A fake index adds nothing, not even its stem, so it does not hold back a real file of
        // the same name.
        if (fakeroms::is_fake(indice)) continue;
        // Stored before the size check and the read, so that an index that is too large or cannot
        // be opened still keeps out the files that share its stem.
        radicais.insert(minusculas(paths::radical(indice.filename().string())));
        std::error_code ec;
        const auto tamanho = fs::file_size(indice, ec);
        if (ec || tamanho > LIMITE_DO_INDICE) continue;
        std::ifstream f(indice, std::ios::binary);
        if (!f) continue;
        std::string linha;
        while (std::getline(f, linha)) {
            if (!linha.empty() && linha.back() == '\r') linha.pop_back();
            const std::string inteira = texto::aparar_ascii(linha);
            if (inteira.empty()) continue;
            // A line such as FILE "Game (Track 1).bin" BINARY gives the quoted name in one piece.
            // A line without quotes, such as 1 0 4 2352 track01.bin 0, is cut into words, and the
            // numbers among them do no harm.
            if (linha.find('"') != std::string::npos) {
                std::size_t i = 0;
                while ((i = linha.find('"', i)) != std::string::npos) {
                    const auto j = linha.find('"', i + 1);
                    if (j == std::string::npos) break;
                    citar(std::string_view(linha).substr(i + 1, j - i - 1));
                    // Goes past the closing quote, which would otherwise be taken as the opening
                    // one of the next name.
                    i = j + 1;
                }
            } else {
                std::istringstream in(linha);
                for (std::string w; in >> w;) citar(w);
            }
            // A playlist line can be a bare file name with spaces in it, which the split into
            // words would break up.
            citar(inteira);
        }
    }
    return {citados, radicais};
}

int adotar_pastas(const std::string& sistema, FalhasDeAdocao* falhas) {
    const std::string s = texto::minusculas_ascii(sistema);
    if (!e_console_de_pasta(s)) return 0;
    const fs::path sd = paths::system_dir(sistema);
    const auto registrado = registrados(sistema);
    int n = 0;
    for (const auto& pasta : pastas_de_jogo(sd)) {
        if (registrado.count(minusculas(pasta.string()))) continue;
        if (prateleira::fake_rom_em(pasta)) continue;  // a skeleton: the game has not arrived
        const fs::path lancador = emulators::resolve_rom_path(sistema, pasta);
        // A folder counts only when the launcher found for it is a file on the disk.
        if (!e_arquivo(lancador)) continue;
        const auto arquivo = prateleira::casar_no_catalogo(sistema, pasta.filename().string());
        if (!arquivo) continue;
        const auto linha = db::get_game(sistema, *arquivo);
        // The row is read afresh for each folder. One that is already installed keeps its path, so
        // a second folder of the same game does not take it over.
        if (!linha || linha->installed) continue;
        try {
            prateleira::registrar_instalado(sistema, *arquivo, sd, pasta, lancador);
            ++n;
        } catch (const std::exception& e) {
            // A registration that fails skips the game; the search's report tells it in the
            // player's language.
            if (falhas) falhas->push_back(pasta.filename().string() + ": " + para_o_jogador(e));
        }
    }
    return n;
}

}  // namespace detail

std::vector<fs::path> pastas_de_jogo(const fs::path& system_dir) {
    std::vector<fs::path> r;
    try {
        for (const auto& e : fs::directory_iterator(system_dir)) {
            std::error_code ec;
            // Links to folders pass, because is_directory follows them. An entry whose type cannot
            // be read is skipped without ending the search.
            if (!e.is_directory(ec)) continue;
            if (NAO_E_JOGO.count(minusculas(e.path().filename().string()))) continue;
            r.push_back(e.path());
        }
    } catch (const fs::filesystem_error&) {
        // An error in the middle of the listing also drops the folders gathered so far.
        return {};
    }
    std::sort(r.begin(), r.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return r;
}

// Builds the whole index for a single lookup; for many files, keep one Casador as
// arquivos_soltos_para_adotar does. An empty list of candidates is used as given and matches
// nothing; only an absent one loads the console's rows.
std::optional<std::string> casar_arquivo_solto(const std::string& sistema, const std::string& nome,
                                               std::uintmax_t tamanho,
                                               const std::optional<std::vector<db::Jogo>>& candidatos) {
    const Casador c(sistema, candidatos ? *candidatos : detail::candidatos_solto(sistema));
    return c.casar(nome, tamanho);
}

std::vector<std::pair<fs::path, std::string>> arquivos_soltos_para_adotar(const std::string& sistema) {
    const std::string s = texto::minusculas_ascii(sistema);
    // xbox goes on even when it counts as a folder console, but the loop below lets only its
    // ".iso" files through.
    if (e_console_de_pasta(s) && s != "xbox") return {};
    const fs::path sd = paths::system_dir(sistema);
    if (!e_pasta(sd)) return {};

    std::vector<fs::path> arquivos;
    try {
        for (const auto& e : fs::directory_iterator(sd)) {
            std::error_code ec;
            if (e.is_regular_file(ec)) arquivos.push_back(e.path());
        }
    } catch (const fs::filesystem_error&) {
        return {};
    }

    const PastaAberta pasta(sd);
    const auto exts_es = detail::extensoes_do_es(sistema);
    std::unordered_set<std::string> bios(BIOS_SOLTA.begin(), BIOS_SOLTA.end());
    for (const auto& d : emufix::arcade_deps(sistema)) bios.insert(minusculas(d));

    // All indexes are read before any file is judged, because the folder may list a track before
    // the index that cites it.
    std::vector<fs::path> indices;
    for (const auto& a : arquivos) {
        if (INDICE_DE_DISCO.count(ext_de(a.filename().string()))) indices.push_back(a);
    }
    const auto [citados, radicais_de_indice] = detail::referenciados_por_indice(indices);
    const auto registrado = registrados(sistema);
    const bool pares = gdrom::is_pair_system(sistema);

    // The rows are read and indexed only when some file gets past the cheap tests (a
    // console folder can hold thousands of fake ROMs and nothing else).
    std::optional<Casador> casador;
    // Keyed by storage file, so that files matching the same row meet in one entry and can be
    // refused together. The ordered map also makes the result come out sorted by that name.
    std::map<std::string, std::vector<fs::path>> por_arquivo;
    for (const auto& a : arquivos) {
        const std::string nome = a.filename().string();
        const std::string ext = ext_de(nome);
        const std::string baixo = minusculas(nome);
        if (nome.front() == '.' || INDICE_DE_DISCO.count(ext) || NUNCA_E_JOGO_EXT.count(ext)) continue;
        if (s == "xbox" && ext != ".iso") continue;
        // When EmulationStation lists the extensions, that list alone decides. Without it,
        // NON_ROM_EXTS excludes, except for archives, which pass even if it names them.
        if (exts_es) {
            if (!exts_es->count(ext)) continue;
        } else if (emulators::NON_ROM_EXTS.count(ext) && !fakeroms::ARCHIVE_EXTS.count(ext)) {
            continue;
        }
        if (fakeroms::e_arte(nome) || fakeroms::is_junk_entry(nome) || bios.count(baixo)) continue;
        if (extras::e_extra(sistema, nome)) continue;
        if (pares && ext == gdrom::DATA_SUFFIX) continue;
        // Sharing a stem with an index is enough: "game.img" beside "game.ccd" is left out even if
        // no line cites it.
        if (citados.count(baixo) || radicais_de_indice.count(minusculas(paths::radical(nome))) || tem_faixa(baixo)) {
            continue;
        }
        if (registrado.count(minusculas(a.string()))) continue;
        // The size is tested before is_fake, so the many tiny files of a folder go no further.
        const auto tamanho = pasta.tamanho(a);
        if (!tamanho || *tamanho <= TAMANHO_DO_FAKE || fakeroms::is_fake(a)) continue;
        if (!casador) casador.emplace(sistema, detail::candidatos_solto(sistema));
        // With no candidate row nothing can match, so the remaining files need no test.
        // por_arquivo is still empty at this point.
        if (casador->vazio()) return {};
        if (const auto arquivo = casador->casar(nome, *tamanho)) por_arquivo[*arquivo].push_back(a);
    }

    std::vector<std::pair<fs::path, std::string>> r;
    for (const auto& [arquivo, achados] : por_arquivo) {
        if (achados.size() != 1) continue;  // two formats of one game on the disk prove nothing
        const auto linha = db::get_game(sistema, arquivo);
        // candidatos_solto does not look at the installed mark, so an installed row can win the
        // match; it is dropped here.
        if (!linha || linha->installed) continue;
        r.emplace_back(achados.front(), arquivo);
    }
    return r;
}

int adotar_arquivos_soltos(const std::string& sistema, FalhasDeAdocao* falhas) {
    const fs::path sd = paths::system_dir(sistema);
    // The gamelist entries follow on one read and one write for all files: a console can
    // adopt hundreds at once, and its gamelist can describe tens of thousands of games.
    std::vector<std::pair<fs::path, fs::path>> entradas;
    int n = 0;
    for (const auto& [arquivo, storage] : arquivos_soltos_para_adotar(sistema)) {
        try {
            // The entry with the name and cover is found by this path text, even when the
            // fake ROM is gone. The name comes from the server: joined safely.
            const fs::path antigo = paths::juntar_seguro(sd, fakeroms::fake_rom_name(sistema, storage));
            prateleira::registrar_instalado(sistema, storage, sd, arquivo, std::nullopt, antigo);
            // Comes after the registration, so the gamelist is not pointed at a file whose
            // registration failed.
            entradas.emplace_back(antigo, arquivo);
            ++n;
        } catch (const std::exception& e) {
            // A registration that fails skips the file.
            if (falhas) falhas->push_back(arquivo.filename().string() + ": " + para_o_jogador(e));
        }
    }
    prateleira::reapontar_gamelist_em_lote(sd, entradas);
    return n;
}

// The loose search runs second and reads the registered paths anew, so it sees what the folder
// search has just added. Only xbox can go through both: other folder consoles end early in the
// second, and the rest end early in the first.
int adotar_instalados(const std::string& sistema, FalhasDeAdocao* falhas) {
    const int pastas = detail::adotar_pastas(sistema, falhas);
    return pastas + adotar_arquivos_soltos(sistema, falhas);
}

}  // namespace tavix::adocao
