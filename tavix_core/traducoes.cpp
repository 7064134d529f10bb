#include "tavix_core/traducoes.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::traducoes {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The failures' texts: keys of the text table.
constexpr const char* MSG_INDISPONIVEL = "traducoes.msg_indisponivel";
constexpr const char* MSG_SEM_EMULADOR = "traducoes.msg_sem_emulador";
constexpr const char* MSG_SEM_RAIZ = "traducoes.msg_sem_raiz";
constexpr const char* MSG_DEFEITO = "traducoes.msg_defeito";
constexpr const char* MSG_SEM_LINK = "traducoes.msg_sem_link";
constexpr const char* MSG_DOWNLOAD_FALHOU = "traducoes.msg_download_falhou";
constexpr const char* MSG_SEM_IDIOMA = "traducoes.msg_sem_idioma";

[[noreturn]] void falhar(const char* chave, const i18n::Valores& valores = {}) {
    throw ErroTraducao(i18n::frase(chave, valores));
}

// An exception's text in both forms.
i18n::Frase frase_de(const std::exception& e) { return {e.what(), para_o_jogador(e)}; }

constexpr const char* SUFIXO_STAGING = ".tavix-novo";
constexpr const char* PREFIXO_STAGING = ".tavix-novo-";
// Written at the top of every mod folder this program stages, before anything is copied into
// it: a random token (32 hexadecimal digits) on the first line, the translation's id on the
// second. A folder is the program's only when its token is one a record holds for that mod
// folder ("fichas" once applied, "pendentes" from before the folders are staged until the
// record is whole); the file alone proves nothing (a folder copied from another machine
// carries one too). Read only from a small regular file.
constexpr const char* ARQUIVO_MARCA = ".tavix-traducao";
constexpr std::size_t MAX_MARCA = 256;
// Largest catalogue file read whole, and largest credit file read.
constexpr std::uintmax_t MAX_JSON = std::uintmax_t{16} << 20;
constexpr std::uintmax_t MAX_TXT = std::uintmax_t{1} << 20;

const std::set<std::string> PASTAS_DO_MOD = {"romfs", "exefs", "cheats"};
const std::set<std::string> NOMES_DE_CREDITOS = {"sobre", "creditos", "créditos", "leiame", "leia-me", "readme"};
// Folders of the console folder whose files are not loose games: "TEMP" in any case, the
// others exactly.
const std::set<std::string> PASTAS_IGNORADAS = {"images", "videos", "manuals", "media"};
bool pasta_ignorada(const std::string& nome) {
    return texto::iguais_ascii(nome, "TEMP") || PASTAS_IGNORADAS.count(nome) > 0;
}

void registrar(const std::string& mensagem) { paths::log(TAG, mensagem); }

// ---- small file helpers ----

std::optional<std::string> ler_arquivo(const fs::path& p, std::uintmax_t limite) {
    std::error_code ec;
    const auto tamanho = fs::file_size(p, ec);
    if (ec || tamanho > limite) return std::nullopt;
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return ss.str();
}

// Writes `bytes` to `tmp` and moves it over `alvo`. Raises std::filesystem::filesystem_error.
void gravar_por_rename(const fs::path& alvo, const fs::path& tmp, const std::string& bytes) {
    fs::create_directories(alvo.parent_path());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << bytes;
        out.flush();
        if (!out) {
            throw fs::filesystem_error("não consegui gravar", tmp, std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(tmp, alvo);
}

std::string json_em_texto(const ojson& j) { return j.dump(1, ' ', false, json::error_handler_t::replace); }

// A catalogue object ({"traducoes": [...]}) read from a file; none when it is not one.
std::optional<ojson> ler_catalogo_de(const fs::path& p) {
    const auto bytes = ler_arquivo(p, MAX_JSON);
    if (!bytes) return std::nullopt;
    auto j = leitura_json::ler_ordenado(*bytes);
    if (!j || !j->is_object() || !j->contains("traducoes") || !(*j)["traducoes"].is_array()) return std::nullopt;
    return j;
}

// ---- reading catalogue values ----

// The value as text: strings as they are, numbers and booleans in JSON form, "" otherwise.
template <typename J>
std::string texto_de(const J& v) {
    if (v.is_string()) return v.template get<std::string>();
    if (v.is_number() || v.is_boolean()) return v.dump();
    return {};
}

template <typename J>
std::string campo(const J& obj, const char* chave) {
    const auto it = obj.find(chave);
    if (it == obj.end()) return {};
    return texto_de(*it);
}

// A whole number as the catalogue gives it: a number cut to its whole part, a text read as
// a whole number; none for anything else.
template <typename J>
std::optional<std::int64_t> inteiro_de(const J& v) {
    if (v.is_number_float()) {
        const double d = v.template get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        const double t = std::trunc(d);
        if (t < -9.2e18 || t > 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (v.is_number()) return numeros::inteiro(v);
    if (v.is_string()) {
        std::string s = texto::aparar(v.template get<std::string>());
        if (!s.empty() && s[0] == '+') s.erase(0, 1);
        if (s.empty()) return std::nullopt;
        std::int64_t n = 0;
        const auto [fim, erro] = std::from_chars(s.data(), s.data() + s.size(), n);
        if (erro != std::errc() || fim != s.data() + s.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

bool hex16(const std::string& s) {
    return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

Pacote ler_pacote(const ojson& p) {
    if (!p.is_object()) throw std::runtime_error("pacote não é um objeto");
    Pacote r;
    const std::string versao = texto::aparar(campo(p, "versao_jogo"));
    if (!versao.empty()) r.versao_jogo = versao;
    r.arquivo = texto::aparar(campo(p, "arquivo"));
    r.url = texto::aparar(campo(p, "url"));
    if (const auto it = p.find("tamanho"); it != p.end()) r.tamanho = inteiro_de(*it).value_or(0);
    r.md5 = texto::minusculas_ascii(texto::aparar(campo(p, "md5")));
    if (const auto it = p.find("versao_arquivo"); it != p.end()) r.versao_arquivo = inteiro_de(*it);
    return r;
}

// One catalogue element; none (silently) for a TitleID that is not 16 hex digits. Raises
// std::runtime_error for an element that does not fit.
std::optional<Traducao> ler_traducao(const ojson& e) {
    if (!e.is_object()) throw std::runtime_error("entrada não é um objeto");
    if (!e.contains("id") || e["id"].is_null()) throw std::runtime_error("falta \"id\"");
    if (!e.contains("title_id") || e["title_id"].is_null()) throw std::runtime_error("falta \"title_id\"");
    Traducao t;
    t.id = texto_de(e["id"]);
    if (t.id.empty()) throw std::runtime_error("falta \"id\"");
    t.title_id = texto::maiusculas_ascii(texto::aparar(texto_de(e["title_id"])));
    if (!hex16(t.title_id)) return std::nullopt;
    t.jogo = campo(e, "jogo");
    if (t.jogo.empty()) t.jogo = t.id;
    if (const std::string s = texto::minusculas(campo(e, "system")); !s.empty()) t.system = s;
    if (const auto it = e.find("nomes"); it != e.end() && it->is_array()) {
        for (const auto& n : *it) {
            if (n.is_string()) t.nomes.push_back(n.get<std::string>());
        }
    }
    if (const std::string s = campo(e, "tipo"); !s.empty()) t.tipo = s;
    t.equipe = campo(e, "equipe");
    t.site = campo(e, "site");
    t.creditos = campo(e, "creditos");
    if (const std::string s = campo(e, "idioma_console"); !s.empty()) t.idioma_console = s;
    t.pasta_mod = detail::pasta_segura(campo(e, "pasta_mod"));
    t.capa = campo(e, "capa");
    if (const auto it = e.find("pacotes"); it != e.end() && it->is_array()) {
        for (const auto& p : *it) t.pacotes.push_back(ler_pacote(p));
    }
    return t;
}

std::optional<ojson> buscar_remoto() {
    if (!proxy_client::is_configured()) return std::nullopt;
    try {
        const auto [base, chave] = proxy_client::base_and_key();
        const json r =
            proxy_client::get_json(base + "/traducoes.php?key=" + http::codificar_form(chave), std::chrono::seconds(20));
        if (!r.is_object() || !r.contains("traducoes") || !r["traducoes"].is_array()) return std::nullopt;
        // Parsed again as an ordered object, so the cache keeps the server's key order.
        return ojson::parse(r.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception& e) {
        registrar(std::string("catálogo remoto indisponível: ") + e.what());
    }
    return std::nullopt;
}

// ---- installed games ----

std::string nome_sem_extensao(const std::string& arquivo) { return paths::radical(arquivo); }

std::string ultimo_componente(const std::string& caminho) {
    const auto p = caminho.find_last_of("/\\");
    return p == std::string::npos ? caminho : caminho.substr(p + 1);
}

bool extensao_de_jogo(const std::string& nome) {
    return extras::EXTS.count(texto::minusculas_ascii(paths::sufixo(nome))) > 0;
}

std::vector<fs::path> entradas_ordenadas(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) r.push_back(it->path());
    std::sort(r.begin(), r.end());
    return r;
}

bool legivel(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return static_cast<bool>(f);
}

// ---- records ----

ojson ler_aplicadas() {
    const auto bytes = ler_arquivo(ESTADO(), MAX_JSON);
    if (!bytes) return ojson::object();
    auto j = leitura_json::ler_ordenado(*bytes);
    return j && j->is_object() ? std::move(*j) : ojson::object();
}

void gravar_aplicadas(const ojson& todas) {
    gravar_por_rename(ESTADO(), paths::DATA_DIR / "traducoes_aplicadas.tmp", json_em_texto(todas));
}

std::vector<std::string> textos_de(const ojson& registro, const char* chave) {
    std::vector<std::string> r;
    const auto it = registro.find(chave);
    if (it == registro.end() || !it->is_array()) return r;
    for (const auto& v : *it) {
        if (v.is_string()) r.push_back(v.get<std::string>());
    }
    return r;
}

std::string agora_iso() { return texto::agora_local("%Y-%m-%dT%H:%M:%S"); }

// ---- mod folders ----

bool tem_exe(const fs::path& pasta) {
    for (const auto& e : entradas_ordenadas(pasta)) {
        if (texto::termina_com_ascii(e.filename().string(), ".exe")) return true;
    }
    return false;
}

void apagar_arvore(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void remover_pai_se_vazio(const fs::path& p) {
    std::error_code ec;
    const fs::path pai = p.parent_path();
    if (fs::is_directory(pai, ec) && fs::is_empty(pai, ec)) fs::remove(pai, ec);
}

// The token in the mark at the top of `pasta`; none when `pasta` is not a real folder or the
// mark is not a regular file under MAX_MARCA bytes whose first line is a token. No open
// follows a link or waits (a FIFO at the mark's name is not read).
std::optional<std::string> ficha_da_pasta(const fs::path& pasta) {
    if (!paths::e_pasta_real(pasta)) return std::nullopt;
    auto t = paths::ler_pequeno(pasta / ARQUIVO_MARCA, MAX_MARCA);
    if (!t) return std::nullopt;
    t->resize(std::min(t->size(), t->find('\n')));
    if (!mudanca::ficha_valida(*t)) return std::nullopt;
    return t;
}

// Writes the mark of the new folder `pasta` (`ficha`, then the id). Raises
// std::filesystem::filesystem_error.
void escrever_marca(const fs::path& pasta, const std::string& ficha, const std::string& id) {
    std::string linha_id = texto::primeiros(id, 64);
    std::replace_if(linha_id.begin(), linha_id.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    const std::string conteudo = ficha + "\n" + linha_id + "\n";
    const fs::path arquivo = pasta / ARQUIVO_MARCA;
    const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw fs::filesystem_error("marca", arquivo, std::error_code(errno, std::generic_category()));
    std::size_t feito = 0;
    while (feito < conteudo.size()) {
        const ssize_t n = ::write(fd, conteudo.data() + feito, conteudo.size() - feito);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int erro = n == 0 ? EIO : errno;
            ::close(fd);
            throw fs::filesystem_error("marca", arquivo, std::error_code(erro, std::generic_category()));
        }
        feito += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw fs::filesystem_error("marca", arquivo, std::error_code(errno, std::generic_category()));
}

// The tokens the record `reg` holds for the mod folder `destino`: the applied folder's
// ("fichas") and those of the applications that had not finished ("pendentes").
std::set<std::string> fichas_do_registro(const ojson& reg, const std::string& destino) {
    std::set<std::string> r;
    if (!reg.is_object()) return r;
    if (const auto it = reg.find("fichas"); it != reg.end() && it->is_object()) {
        if (const auto f = it->find(destino); f != it->end() && f->is_string()) r.insert(f->get<std::string>());
    }
    if (const auto it = reg.find("pendentes"); it != reg.end() && it->is_array()) {
        for (const auto& p : *it) {
            if (!p.is_object() || campo(p, "destino") != destino) continue;
            if (const auto f = p.find("ficha"); f != p.end() && f->is_string()) r.insert(f->get<std::string>());
        }
    }
    return r;
}

// The same over every record.
std::set<std::string> fichas_de_todos(const ojson& todas, const std::string& destino) {
    std::set<std::string> r;
    for (const auto& [id, reg] : todas.items()) r.merge(fichas_do_registro(reg, destino));
    return r;
}

// The mod folders of a record's unfinished applications.
std::vector<std::string> destinos_pendentes(const ojson& reg) {
    std::vector<std::string> r;
    const auto it = reg.find("pendentes");
    if (it == reg.end() || !it->is_array()) return r;
    for (const auto& p : *it) {
        if (!p.is_object()) continue;
        const std::string d = campo(p, "destino");
        if (!d.empty() && std::find(r.begin(), r.end(), d) == r.end()) r.push_back(d);
    }
    return r;
}

bool tem_pendentes(const ojson& reg) {
    const auto it = reg.find("pendentes");
    return it != reg.end() && it->is_array() && !it->empty();
}

// The folder `destino` is the one the record put there: it carries a token the record holds
// for it. A record of an earlier version has no tokens ("fichas"): there, a folder it lists
// in "destinos" is its own.
bool da_traducao(const fs::path& destino, const ojson& reg) {
    if (!reg.is_object()) return false;
    const auto fichas = fichas_do_registro(reg, destino.string());
    if (const auto f = ficha_da_pasta(destino); f && fichas.count(*f)) return true;
    if (reg.contains("fichas")) return false;
    const auto destinos = textos_de(reg, "destinos");
    return std::find(destinos.begin(), destinos.end(), destino.string()) != destinos.end();
}

// A real folder that holds nothing, or only an empty mark (a stage stopped before its mark
// was written, or a deletion stopped at its end): nothing of anyone's is in it.
bool sem_nada(const fs::path& p) {
    if (!paths::e_pasta_real(p)) return false;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec || it->path().filename() != ARQUIVO_MARCA || !fs::is_regular_file(st) || it->file_size(ec) != 0 || ec) {
            return false;
        }
    }
    return !ec;
}

// Deletes a folder of the program's, its mark last, so that a stop half-way leaves what is
// left of it known by its token. Fail-soft: the caller looks at what stays.
void apagar_com_a_marca(const fs::path& p) {
    if (!paths::e_pasta_real(p)) {
        apagar_arvore(p);
        return;
    }
    std::error_code ec;
    bool sobrou = false;
    for (const auto& e : entradas_ordenadas(p)) {
        if (e.filename() == ARQUIVO_MARCA) continue;
        fs::remove_all(e, ec);
        if (paths::existe_sem_seguir(e)) sobrou = true;
    }
    if (!sobrou) apagar_arvore(p);
}

// Deletes the record's mod folders among `destinos`; answers those still on the disk
// afterwards. A folder there that is not the record's (see da_traducao) is the player's: it
// stays, and is not among the answer.
std::vector<fs::path> apagar_destinos(const std::vector<fs::path>& destinos, const ojson& reg) {
    std::vector<fs::path> ficaram;
    for (const auto& d : destinos) {
        if (paths::existe_sem_seguir(d)) {
            if (!da_traducao(d, reg) && !sem_nada(d)) {
                registrar("pasta de mod sem a ficha desta tradução mantida: " + d.string());
                continue;
            }
            apagar_com_a_marca(d);
        }
        if (paths::existe_sem_seguir(d)) {
            ficaram.push_back(d);
            continue;
        }
        remover_pai_se_vazio(d);
    }
    return ficaram;
}

// A new mod folder is staged beside the game's folder of mods, never inside it, where the
// emulator would load it too: "<mods>/.tavix-novo-<game folder>-<mod folder>".
fs::path staging_de(const fs::path& alvo) {
    const fs::path pasta_do_jogo = alvo.parent_path();
    return pasta_do_jogo.parent_path() /
           (std::string(PREFIXO_STAGING) + pasta_do_jogo.filename().string() + "-" + alvo.filename().string());
}

// Where earlier versions staged it: inside the game's folder of mods.
fs::path staging_antigo_de(const fs::path& alvo) { return alvo.parent_path() / (alvo.filename().string() + SUFIXO_STAGING); }

// What a stopped application left staged for `alvo`, in either place, goes when it carries
// a token of `fichas` (or holds nothing). Answers what stays there: not the program's, as
// far as it can tell.
std::vector<fs::path> varrer_staging(const fs::path& alvo, const std::set<std::string>& fichas) {
    std::vector<fs::path> ficaram;
    for (const fs::path& p : {staging_de(alvo), staging_antigo_de(alvo)}) {
        if (!paths::existe_sem_seguir(p)) continue;
        const auto f = ficha_da_pasta(p);
        if ((f && fichas.count(*f)) || sem_nada(p)) {
            apagar_com_a_marca(p);
            registrar("o que uma aplicação interrompida deixou foi apagado: " + p.string());
        }
        if (paths::existe_sem_seguir(p)) {
            registrar("pasta sem a ficha desta tradução mantida: " + p.string());
            ficaram.push_back(p);
        }
    }
    return ficaram;
}

// `pasta` (the player's own mod folder at `alvo`, or a folder in the way of its stage that
// the program cannot tell as its own) is moved beside the game's folder of mods, out of the
// emulator's way, under a name of its own that was free: "<mods>/_<game folder> <mod
// folder> (guardada)", " 2", " 3"... Where it went.
fs::path guardar_pasta_do_jogador(const fs::path& pasta, const fs::path& alvo) {
    const fs::path pasta_do_jogo = alvo.parent_path();
    const std::string base = "_" + pasta_do_jogo.filename().string() + " " + alvo.filename().string() + " (guardada)";
    for (int n = 1;; ++n) {
        const fs::path nova = pasta_do_jogo.parent_path() / (n == 1 ? base : base + " " + std::to_string(n));
        if (paths::existe_sem_seguir(nova)) continue;
        if (::renameat2(AT_FDCWD, pasta.c_str(), AT_FDCWD, nova.c_str(), RENAME_NOREPLACE) == 0) return nova;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) {
            throw fs::filesystem_error("guardar", pasta, nova, std::error_code(errno, std::generic_category()));
        }
        fs::rename(pasta, nova);  // a file system without that rename; the name was free a moment ago
        return nova;
    }
}

// Copies a folder tree, real folders and regular files only (links are left out, so
// nothing outside the package is copied).
void copiar_arvore(const fs::path& de, const fs::path& para) {
    fs::create_directories(para);
    for (const auto& e : entradas_ordenadas(de)) {
        const auto st = fs::symlink_status(e);
        const fs::path alvo = para / e.filename();
        if (fs::is_directory(st)) {
            copiar_arvore(e, alvo);
        } else if (fs::is_regular_file(st)) {
            fs::copy_file(e, alvo, fs::copy_options::overwrite_existing);
        }
    }
}

// Copies the mod folders of `raiz` into the staging folder of `alvo`, with the program's mark.
// Makes the staging folder of `alvo` (a new folder: raises when the name is taken) with the
// program's mark holding `ficha`, before anything else goes in.
void criar_staging(const fs::path& alvo, const std::string& ficha, const std::string& id) {
    const fs::path novo = staging_de(alvo);
    fs::create_directories(novo.parent_path());
    if (::mkdir(novo.c_str(), 0755) != 0) {
        throw fs::filesystem_error("staging", novo, std::error_code(errno, std::generic_category()));
    }
    escrever_marca(novo, ficha, id);
}

// Copies the mod folders of `raiz` into the staging folder of `alvo`.
void copiar_mod(const fs::path& raiz, const fs::path& alvo) {
    const fs::path novo = staging_de(alvo);
    for (const auto& e : entradas_ordenadas(raiz)) {
        const std::string nome = texto::minusculas_ascii(e.filename().string());
        if (PASTAS_DO_MOD.count(nome) && paths::e_pasta_real(e)) copiar_arvore(e, novo / nome);
    }
}

// The staging folders of `alvos` made by this application (they carry its token) go.
void descartar_staging(const std::vector<std::pair<fs::path, std::string>>& alvos) {
    for (const auto& [alvo, ficha] : alvos) {
        const fs::path p = staging_de(alvo);
        if (ficha_da_pasta(p) != ficha && !sem_nada(p)) continue;
        apagar_com_a_marca(p);
        remover_pai_se_vazio(p);
    }
}

std::string com_inicial_maiuscula(const std::string& chave) {
    std::string r = texto::minusculas_ascii(chave);
    if (!r.empty()) r[0] = texto::maiusculas_ascii(r.substr(0, 1))[0];
    return r;
}

// ---- language keys ----

// The language keys written, each with the value it had before: `chaves`. A key whose write
// failed is left out of it (it was not set, so there is nothing of it to undo), unless an
// earlier application already recorded it; `completo` is then false.
struct Idioma {
    ojson chaves;
    bool completo = true;
};

Idioma gravar_idioma(const std::vector<JogoInstalado>& jogos, ojson anteriores) {
    Idioma r;
    if (!anteriores.is_object()) anteriores = ojson::object();
    for (const auto& j : jogos) {
        if (j.extra) continue;
        for (const auto& [nome, valor] : IDIOMA_EN_US) {
            const std::string chave = chave_idioma(j.arquivo_es, nome);
            ojson antes;
            const bool conhecida = anteriores.contains(chave);
            if (!conhecida) {
                const auto atual = emufix::es_get(chave);
                antes = (!atual || *atual == valor) ? ojson(nullptr) : ojson(*atual);
            }
            if (emufix::detail::gravar(chave, valor) == emufix::detail::Escrita::Falhou) {
                registrar("idioma não gravado: " + chave);
                r.completo = false;
                continue;
            }
            if (!conhecida) anteriores[chave] = antes;
        }
    }
    r.chaves = std::move(anteriores);
    return r;
}

// `anteriores` with every language key this application writes that it does not hold yet,
// each with the value it has now (null when absent or already forced), as gravar_idioma
// records it: in the record before any key is written, so that a stop in between leaves
// the keys known to "remover".
ojson idioma_antes(const std::vector<JogoInstalado>& jogos, ojson anteriores) {
    if (!anteriores.is_object()) anteriores = ojson::object();
    for (const auto& j : jogos) {
        if (j.extra) continue;
        for (const auto& [nome, valor] : IDIOMA_EN_US) {
            const std::string chave = chave_idioma(j.arquivo_es, nome);
            if (anteriores.contains(chave)) continue;
            const auto atual = emufix::es_get(chave);
            anteriores[chave] = (!atual || *atual == valor) ? ojson(nullptr) : ojson(*atual);
        }
    }
    return anteriores;
}

void desfazer_idioma(const ojson& chaves) {
    if (!chaves.is_object()) return;
    for (const auto& [chave, valor] : chaves.items()) {
        if (valor.is_string() && !valor.get<std::string>().empty()) {
            emufix::es_set(chave, valor.get<std::string>());
        } else {
            emufix::es_remover(chave);
        }
    }
}

// Takes record `id` out of `todas` and undoes it: its mod folders (those it lists and those of
// its unfinished applications, each only when it carries the record's token: see
// da_traducao), what those applications left staged, and its language keys go, except those
// another record still holds (a file written before a folder had one owner). Answers the mod
// folders that could not be deleted; with `parar_se_ficar`, any such folder leaves the
// language keys as they are (the mod is still there).
std::vector<fs::path> desfazer_registro(ojson& todas, const std::string& id, bool parar_se_ficar = false) {
    const ojson registro = todas[id];
    todas.erase(id);
    if (!registro.is_object()) return {};
    std::set<std::string> destinos_alheios;
    std::set<std::string> chaves_alheias;
    for (const auto& [outro, reg] : todas.items()) {
        if (!reg.is_object()) continue;
        for (const auto& d : textos_de(reg, "destinos")) destinos_alheios.insert(d);
        const auto it = reg.find("chaves_idioma");
        if (it == reg.end() || !it->is_object()) continue;
        for (const auto& [chave, valor] : it->items()) chaves_alheias.insert(chave);
    }
    std::vector<fs::path> destinos;
    std::vector<std::string> todos = textos_de(registro, "destinos");
    for (auto& d : destinos_pendentes(registro)) {
        if (std::find(todos.begin(), todos.end(), d) == todos.end()) todos.push_back(std::move(d));
    }
    for (const auto& d : todos) {
        varrer_staging(fs::path(d), fichas_do_registro(registro, d));
        if (!destinos_alheios.count(d)) destinos.emplace_back(d);
    }
    std::vector<fs::path> ficaram = apagar_destinos(destinos, registro);
    if (parar_se_ficar && !ficaram.empty()) return ficaram;
    const auto it = registro.find("chaves_idioma");
    if (it == registro.end() || !it->is_object()) return ficaram;
    ojson minhas = ojson::object();
    for (const auto& [chave, valor] : it->items()) {
        if (!chaves_alheias.count(chave)) minhas[chave] = valor;
    }
    desfazer_idioma(minhas);
    return ficaram;
}

// ---- download ----

bool pagina_gofile(const std::string& url) {
    const std::string u = texto::minusculas_ascii(url);
    std::string resto = u;
    if (const auto p = resto.find("://"); p != std::string::npos) resto = resto.substr(p + 3);
    const auto barra = resto.find('/');
    std::string host = resto.substr(0, barra);
    if (const auto arroba = host.rfind('@'); arroba != std::string::npos) host = host.substr(arroba + 1);
    if (const auto dois = host.find(':'); dois != std::string::npos) host = host.substr(0, dois);
    const bool gofile = host == "gofile.io" || host.ends_with(".gofile.io");
    return gofile && barra != std::string::npos && resto.compare(barra, 3, "/d/") == 0;
}

std::vector<std::string> urls(const Pacote& p) {
    std::vector<std::string> r;
    if (!p.arquivo.empty()) {
        try {
            for (auto& u : proxy_client::get_installer_links(p.arquivo, "traducoes")) r.push_back(std::move(u));
        } catch (const std::exception& e) {
            registrar("sem link para " + p.arquivo + ": " + e.what());
        }
    }
    if (!p.url.empty()) {
        if (pagina_gofile(p.url)) {
            registrar("url de página do GoFile não baixa direto: " + p.url + " (use 'arquivo')");
        } else {
            try {
                r.push_back(instalar_membros::resolver(p.url));
            } catch (const std::exception& e) {
                registrar("não resolvi " + p.url + ": " + e.what());
            }
        }
    }
    return r;
}

std::int64_t mib(std::int64_t bytes) {
    return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(bytes) / 1048576.0));
}

// ---- extraction ----

bool e_zip(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    char m[4] = {};
    if (!f.read(m, 4)) return false;
    return m[0] == 'P' && m[1] == 'K' && ((m[2] == 3 && m[3] == 4) || (m[2] == 5 && m[3] == 6));
}

struct ZipFechar {
    zip_t* za = nullptr;
    ~ZipFechar() {
        if (za) zip_discard(za);
    }
};
struct ArquivoFechar {
    zip_file_t* zf = nullptr;
    ~ArquivoFechar() {
        if (zf) zip_fclose(zf);
    }
};
struct FdFechar {
    int fd = -1;
    ~FdFechar() {
        if (fd >= 0) ::close(fd);
    }
};

// `motivo`: the archive library's own text, or a failure in both forms.
[[noreturn]] void falha_abrir(const i18n::Valor& motivo) { falhar("traducoes.msg_nao_abriu", {{"motivo", motivo}}); }

void gravar_membro(zip_t* za, zip_uint64_t i, const fs::path& alvo, const evento::Evento* cancel) {
    ArquivoFechar arq;
    arq.zf = zip_fopen_index(za, i, 0);
    if (!arq.zf) falha_abrir(zip_strerror(za));
    FdFechar saida;
    saida.fd = ::open(alvo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (saida.fd < 0) {
        throw fs::filesystem_error("não foi possível criar o arquivo", alvo,
                                   std::error_code(errno, std::generic_category()));
    }
    std::string bloco(256 * 1024, '\0');
    while (true) {
        if (cancel && cancel->is_set()) throw TraducaoCancelada();
        const zip_int64_t lidos = zip_fread(arq.zf, bloco.data(), bloco.size());
        if (lidos < 0) falha_abrir(zip_file_strerror(arq.zf));
        if (lidos == 0) break;
        const char* p = bloco.data();
        auto resta = static_cast<std::size_t>(lidos);
        while (resta > 0) {
            const ssize_t n = ::write(saida.fd, p, resta);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw fs::filesystem_error("não foi possível gravar o arquivo", alvo,
                                           std::error_code(errno, std::generic_category()));
            }
            p += n;
            resta -= static_cast<std::size_t>(n);
        }
    }
}

// A member's target inside `base`, or none when it would lead out of it.
std::optional<fs::path> alvo_do_membro(const fs::path& base, std::string nome) {
    std::replace(nome.begin(), nome.end(), '\\', '/');
    if (nome.find('\0') != std::string::npos || (!nome.empty() && nome[0] == '/')) return std::nullopt;
    const fs::path alvo = (base / nome).lexically_normal();
    const fs::path rel = alvo.lexically_relative(base);
    if (rel.empty()) return std::nullopt;
    if (rel == "." || rel.native() == "./") return base;
    if (*rel.begin() == "..") return std::nullopt;
    return alvo;
}

void extrair_zip(const fs::path& arquivo, const fs::path& pasta, const evento::Evento* cancel) {
    int erro = 0;
    ZipFechar zip;
    zip.za = zip_open(arquivo.c_str(), ZIP_RDONLY, &erro);
    if (!zip.za) {
        zip_error_t e;
        zip_error_init_with_code(&e, erro);
        const std::string motivo = zip_error_strerror(&e);
        zip_error_fini(&e);
        falha_abrir(motivo);
    }
    const fs::path base = fs::absolute(pasta).lexically_normal();
    const zip_int64_t n = zip_get_num_entries(zip.za, 0);
    for (zip_int64_t k = 0; k < n; ++k) {
        if (cancel && cancel->is_set()) throw TraducaoCancelada();
        const auto i = static_cast<zip_uint64_t>(k);
        const char* cru = zip_get_name(zip.za, i, ZIP_FL_ENC_GUESS);
        if (!cru) falha_abrir(zip_strerror(zip.za));
        const std::string nome(cru);
        const auto alvo = alvo_do_membro(base, nome);
        if (!alvo) falhar(MSG_DEFEITO);
        if (*alvo == base) continue;
        if (!paths::dentro_real(base, *alvo)) falhar(MSG_DEFEITO);
        if (nome.ends_with('/') || nome.ends_with('\\')) {
            fs::create_directories(*alvo);
        } else {
            fs::create_directories(alvo->parent_path());
            gravar_membro(zip.za, i, *alvo, cancel);
        }
    }
}

void extrair(const fs::path& arquivo, const fs::path& pasta, const evento::Evento* cancel) {
    fs::create_directories(pasta);
    if (e_zip(arquivo)) {
        extrair_zip(arquivo, pasta, cancel);
        return;
    }
    extractor::OpcoesExtracao op;
    op.check_disk = false;
    op.cancel = cancel;
    try {
        extractor::extract(arquivo, pasta, op);
    } catch (const extractor::ExtractionCancelled&) {
        throw TraducaoCancelada();
    } catch (const std::exception& e) {
        falha_abrir(frase_de(e));
    }
}

// ---- credits ----

std::optional<std::string> de_cp1252(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string saida(bytes.size() * 3 + 4, '\0');
    char* entrada = const_cast<char*>(bytes.data());
    std::size_t resta = bytes.size();
    char* out = saida.data();
    std::size_t livre = saida.size();
    const std::size_t r = iconv(cd, &entrada, &resta, &out, &livre);
    iconv_close(cd);
    if (r == static_cast<std::size_t>(-1) || resta != 0) return std::nullopt;
    saida.resize(saida.size() - livre);
    return saida;
}

std::optional<std::string> decodificar(std::string bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    if (texto::utf8_substituindo(bytes) == bytes) return bytes;
    return de_cp1252(bytes);
}

std::size_t profundidade(const fs::path& base, const fs::path& p) {
    const fs::path rel = p.lexically_relative(base);
    return static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
}

// ---- matching ----

std::vector<std::string> chaves_da_traducao(const Traducao& t) {
    std::vector<std::string> r;
    auto juntar = [&](const std::string& nome) {
        std::string k = detail::chave(nome);
        if (!k.empty()) r.push_back(std::move(k));
    };
    juntar(t.jogo);
    for (const auto& n : t.nomes) juntar(n);
    return r;
}

bool versao_um(const std::string& v) {
    const std::string s = texto::aparar(v);
    return s == "1.0.0" || s == "1.0" || s == "1";
}

std::vector<Pacote> disponiveis(const Traducao& t) {
    std::vector<Pacote> r;
    for (const auto& p : t.pacotes) {
        if (p.disponivel()) r.push_back(p);
    }
    return r;
}

}  // namespace

// ---- names and keys ----

namespace detail {

std::string chave(std::string_view nome) {
    // Each "(" or "[" up to the first closing mark after it goes; an opener with no closing
    // mark after it stays as text.
    std::string sem;
    for (std::size_t i = 0; i < nome.size(); ++i) {
        const char c = nome[i];
        if (c == '(' || c == '[') {
            const auto fim = nome.find(c == '(' ? ')' : ']', i + 1);
            if (fim != std::string_view::npos) {
                i = fim;
                continue;
            }
        }
        sem.push_back(c);
    }
    std::string r;
    for (char c : texto::minusculas(sem)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) r.push_back(c);
    }
    return r;
}

std::string pasta_segura(std::string_view nome) {
    std::string r;
    for (char c : nome) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) continue;
        r.push_back(c);
    }
    r = texto::aparar(r);
    const auto ini = r.find_first_not_of('.');
    if (ini == std::string::npos) return "PTBR";
    r = r.substr(ini, r.find_last_not_of('.') - ini + 1);
    return r.empty() ? "PTBR" : r;
}

fs::path load_dir_yuzu(const fs::path& pasta_emulador) {
    const fs::path padrao = pasta_emulador / "user" / "load";
    const auto bytes = ler_arquivo(pasta_emulador / "user" / "config" / "qt-config.ini", MAX_TXT);
    if (!bytes) return padrao;
    const std::string conteudo = texto::utf8_substituindo(*bytes);
    std::istringstream linhas(conteudo);
    std::string linha;
    bool dentro = false;
    while (std::getline(linhas, linha)) {
        if (!linha.empty() && linha.back() == '\r') linha.pop_back();
        if (dentro && linha.starts_with("[")) break;
        if (!dentro) {
            dentro = linha == "[Data%20Storage]";
            continue;
        }
        if (!linha.starts_with("load_directory")) continue;
        std::size_t i = std::string_view("load_directory").size();
        while (i < linha.size() && linha[i] == ' ') ++i;
        if (i >= linha.size() || linha[i] != '=') continue;
        std::string valor = texto::aparar(linha.substr(i + 1));
        if (valor.size() >= 2 && valor.front() == '"' && valor.back() == '"') valor = valor.substr(1, valor.size() - 2);
        const fs::path p(valor);
        if (!valor.empty() && p.is_absolute() && paths::e_pasta(p.parent_path())) return p;
        return padrao;
    }
    return padrao;
}

std::string limpar_creditos(std::string_view texto_bruto) {
    std::vector<std::string> linhas;
    std::string atual;
    for (std::size_t i = 0; i < texto_bruto.size(); ++i) {
        const char c = texto_bruto[i];
        if (c == '\r' || c == '\n') {
            linhas.push_back(atual);
            atual.clear();
            if (c == '\r' && i + 1 < texto_bruto.size() && texto_bruto[i + 1] == '\n') ++i;
        } else {
            atual.push_back(c);
        }
    }
    linhas.push_back(atual);

    auto fala_do_idioma = [](const std::string& linha) {
        const std::string l = texto::minusculas(linha);
        auto espacos = [&](std::size_t& i) {
            const std::size_t ini = i;
            while (i < l.size() && (l[i] == ' ' || l[i] == '\t' || l[i] == '\f' || l[i] == '\v')) ++i;
            return i > ini;
        };
        for (std::size_t p = l.find("idioma"); p != std::string::npos; p = l.find("idioma", p + 1)) {
            std::size_t i = p + 6;
            if (!espacos(i) || l.compare(i, 2, "do") != 0) continue;
            i += 2;
            if (!espacos(i) || l.compare(i, 7, "console") != 0) continue;
            return true;
        }
        return false;
    };
    std::vector<std::string> restantes;
    for (auto& l : linhas) {
        if (!fala_do_idioma(l)) restantes.push_back(std::move(l));
    }
    std::size_t inicio = 0;
    for (; inicio < restantes.size(); ++inicio) {
        std::string s = texto::aparar(restantes[inicio]);
        if (!s.empty() && s.back() == ':') s.pop_back();
        s = texto::minusculas(s);
        if (!(s.empty() || s == "importante" || s == "atenção")) break;
    }
    std::string junto;
    for (std::size_t i = inicio; i < restantes.size(); ++i) {
        if (i > inicio) junto += '\n';
        junto += restantes[i];
    }
    return texto::aparar(junto);
}

}  // namespace detail

bool Traducao::disponivel() const {
    return std::any_of(pacotes.begin(), pacotes.end(), [](const Pacote& p) { return p.disponivel(); });
}

fs::path CATALOGO_EMPACOTADO() { return paths::ASSETS_DIR / ARQUIVO_EMPACOTADO; }
fs::path CACHE_REMOTO() { return paths::DATA_DIR / ARQUIVO_CACHE; }
fs::path ESTADO() { return paths::DATA_DIR / ARQUIVO_APLICADAS; }

std::optional<std::string> title_id_de(std::string_view texto) { return extras::title_id_de(texto); }
std::optional<std::int64_t> versao_arquivo_de(std::string_view texto) { return extras::versao_de(texto); }

bool mesmo_titulo(std::string_view a, std::string_view b) {
    const std::string x = texto::maiusculas_ascii(a);
    const std::string y = texto::maiusculas_ascii(b);
    if (x == y) return true;
    auto base_ou_update = [](const std::string& tid) {
        return tid.size() == 16 && (tid.compare(13, 3, "000") == 0 || tid.compare(13, 3, "800") == 0);
    };
    return x.size() == 16 && y.size() == 16 && x.compare(0, 13, y, 0, 13) == 0 && base_ou_update(x) &&
           base_ou_update(y);
}

// ---- catalogue ----

namespace {

std::vector<Traducao> traducoes_de(const ojson& dados) {
    std::vector<Traducao> r;
    if (!dados.is_object() || !dados.contains("traducoes") || !dados["traducoes"].is_array()) return r;
    for (const auto& e : dados["traducoes"]) {
        try {
            if (auto t = ler_traducao(e)) r.push_back(std::move(*t));
        } catch (const std::exception& erro) {
            registrar(std::string("entrada ignorada no catálogo: ") + erro.what());
        }
    }
    return r;
}

}  // namespace

std::vector<Traducao> ler_catalogo(const nlohmann::json& dados) {
    return traducoes_de(ojson::parse(dados.dump(-1, ' ', false, json::error_handler_t::replace)));
}

std::vector<Traducao> catalogo(bool usar_rede) {
    std::optional<ojson> dados;
    if (usar_rede) {
        dados = buscar_remoto();
        if (dados) {
            try {
                gravar_por_rename(CACHE_REMOTO(), paths::DATA_DIR / "traducoes_cache.tmp", json_em_texto(*dados));
            } catch (...) {
            }
        }
    }
    if (!dados) dados = ler_catalogo_de(CACHE_REMOTO());
    if (!dados) dados = ler_catalogo_de(CATALOGO_EMPACOTADO());
    if (!dados) return {};
    return traducoes_de(*dados);
}

std::optional<Traducao> por_id(const std::vector<Traducao>& lista, const std::string& id) {
    for (const auto& t : lista) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

// ---- installed games ----

std::vector<JogoInstalado> jogos_instalados() {
    std::vector<JogoInstalado> r;
    std::set<std::string> vistos;
    auto juntar = [&](JogoInstalado j) {
        if (vistos.insert(texto::minusculas(j.caminho)).second) r.push_back(std::move(j));
    };
    const fs::path pasta = paths::system_dir(SISTEMA);

    std::set<std::string> reais;
    try {
        for (const auto& linha : db::installed_games()) {
            if (linha.system != SISTEMA) continue;
            JogoInstalado j;
            if (linha.real_path && !linha.real_path->empty()) {
                j.caminho = *linha.real_path;
                reais.insert(*linha.real_path);
            } else {
                j.caminho = (pasta / fakeroms::fake_rom_name(SISTEMA, linha.file)).string();
            }
            j.arquivo_es = ultimo_componente(j.caminho);
            j.nome = linha.name && !linha.name->empty() ? *linha.name : nome_sem_extensao(linha.file);
            juntar(std::move(j));
        }
    } catch (const std::exception& e) {
        registrar(std::string("jogos instalados da loja indisponíveis: ") + e.what());
    }
    try {
        for (const auto& linha : instalar_membros::biblioteca(reais)) {
            if (linha.system != SISTEMA) continue;
            JogoInstalado j;
            j.caminho = !linha.real_path.empty() ? linha.real_path
                                                 : (pasta / fakeroms::fake_rom_name(SISTEMA, linha.file)).string();
            j.arquivo_es = ultimo_componente(j.caminho);
            j.nome = !linha.name.empty() ? linha.name : nome_sem_extensao(linha.file);
            j.capa = linha.capa;
            juntar(std::move(j));
        }
    } catch (const std::exception& e) {
        registrar(std::string("jogos de membros indisponíveis: ") + e.what());
    }

    std::vector<fs::path> soltos;
    for (const auto& e : entradas_ordenadas(pasta)) {
        soltos.push_back(e);
        if (paths::e_pasta_real(e) && !pasta_ignorada(e.filename().string())) {
            for (const auto& f : entradas_ordenadas(e)) {
                if (paths::e_arquivo(f)) soltos.push_back(f);
            }
        }
    }
    for (const auto& f : soltos) {
        const std::string nome = f.filename().string();
        if (!paths::e_arquivo(f) || !extensao_de_jogo(nome)) continue;
        if (!legivel(f) || fakeroms::is_fake(f)) continue;
        const auto classe = extras::do_arquivo(SISTEMA, nome);
        if (classe && classe->tipo == extras::DLC) continue;
        JogoInstalado j;
        j.caminho = f.string();
        j.arquivo_es = nome;
        j.nome = nome_sem_extensao(nome);
        j.extra = classe.has_value();
        juntar(std::move(j));
    }
    return r;
}

std::vector<JogoInstalado> jogos_da_traducao(const Traducao& t,
                                             const std::optional<std::vector<JogoInstalado>>& instalados) {
    const std::vector<JogoInstalado> lista = instalados ? *instalados : jogos_instalados();
    const std::vector<std::string> chaves = chaves_da_traducao(t);
    auto tem_chave = [&](const std::string& nome) {
        const std::string k = detail::chave(nome);
        return !k.empty() && std::find(chaves.begin(), chaves.end(), k) != chaves.end();
    };
    std::vector<JogoInstalado> r;
    for (const auto& j : lista) {
        auto tid = title_id_de(j.arquivo_es);
        if (!tid) tid = title_id_de(j.caminho);
        const bool casa = tid ? mesmo_titulo(*tid, t.title_id)
                              : (tem_chave(j.nome) || tem_chave(nome_sem_extensao(j.arquivo_es)));
        if (casa) r.push_back(j);
    }
    return r;
}

std::optional<Pacote> pacote_recomendado(const Traducao& t, const std::vector<JogoInstalado>& jogos) {
    std::vector<Pacote> candidatos = disponiveis(t);
    if (candidatos.empty()) candidatos = t.pacotes;
    if (candidatos.empty()) return std::nullopt;
    std::set<std::int64_t> versoes;
    for (const auto& j : jogos) {
        if (const auto v = versao_arquivo_de(j.arquivo_es)) versoes.insert(*v);
    }
    for (auto it = versoes.rbegin(); it != versoes.rend(); ++it) {
        for (const auto& p : candidatos) {
            if (p.versao_arquivo == *it) return p;
        }
    }
    if (versoes.size() == 1 && *versoes.begin() == 0) {
        for (const auto& p : candidatos) {
            if (versao_um(p.versao_jogo)) return p;
        }
    }
    return candidatos.back();
}

std::optional<Pacote> pacote_da_versao(const Traducao& t, const std::vector<JogoInstalado>& jogos) {
    const std::vector<Pacote> candidatos = disponiveis(t);
    std::vector<JogoInstalado> atualizacoes;
    for (const auto& j : jogos) {
        if (j.extra) atualizacoes.push_back(j);
    }
    const std::vector<JogoInstalado>& fonte = atualizacoes.empty() ? jogos : atualizacoes;
    std::optional<std::int64_t> maior;
    for (const auto& j : fonte) {
        if (const auto v = versao_arquivo_de(j.arquivo_es); v && (!maior || *v > *maior)) maior = v;
    }
    if (maior) {
        for (const auto& p : candidatos) {
            if (p.versao_arquivo == *maior) return p;
        }
        if (*maior == 0 && atualizacoes.empty()) {
            for (const auto& p : candidatos) {
                if (versao_um(p.versao_jogo)) return p;
            }
            return std::nullopt;
        }
    }
    for (const auto& u : atualizacoes) {
        const std::string legivel_ = extras::versao_legivel(u.arquivo_es);
        if (legivel_.empty()) continue;
        for (const auto& p : candidatos) {
            if (texto::aparar(p.versao_jogo) == legivel_) return p;
        }
    }
    return std::nullopt;
}

namespace {

// Every mod folder the record lists is on the disk (and it lists one at least).
bool destinos_no_disco(const ojson& registro) {
    const auto destinos = textos_de(registro, "destinos");
    return !destinos.empty() &&
           std::all_of(destinos.begin(), destinos.end(), [](const std::string& d) { return paths::e_pasta(d); });
}

}  // namespace

std::optional<ojson> aplicada(const std::string& id) {
    const ojson todas = ler_aplicadas();
    const auto it = todas.find(id);
    if (it == todas.end() || !it->is_object()) return std::nullopt;
    return *it;
}

Situacao situacao(const Traducao& t, const std::optional<std::vector<JogoInstalado>>& instalados) {
    Situacao s;
    s.jogos = jogos_da_traducao(t, instalados);
    // An application stopped half-way (the program was closed or the machine went down):
    // what it left may be in the emulator's folders, so it counts as applied, to be applied
    // again or removed.
    if (auto reg = aplicada(t.id); reg && tem_pendentes(*reg)) {
        const i18n::Frase texto = i18n::frase("traducoes.aplicacao_interrompida");
        s.codigo = APLICADA;
        s.texto = texto.pt;
        s.na_lingua = texto.na_lingua;
        s.registro = std::move(reg);
        return s;
    }
    if (auto reg = aplicada(t.id); reg && destinos_no_disco(*reg)) {
        std::string versao = campo(*reg, "versao_jogo");
        if (versao.empty()) versao = "?";
        s.codigo = APLICADA;
        i18n::Frase texto = i18n::frase("traducoes.aplicada_versao", {{"versao", versao}});
        if (const auto g = reg->find("guardadas"); g != reg->end() && g->is_array() && !g->empty() &&
                                                      g->back().is_object()) {
            texto = texto + " — " +
                    i18n::frase("traducoes.pasta_do_jogador_guardada",
                                {{"pasta", campo(g->back(), "de")}, {"nova", campo(g->back(), "para")}});
        }
        if (const std::string aviso = campo(*reg, "aviso_versao"); !aviso.empty()) {
            // The record keeps the warning in Portuguese; the one this program writes is read
            // in the player's language, any other as it stands.
            texto = texto + " — " +
                    (aviso == AVISO_VERSAO_NOVA ? i18n::frase("traducoes.aviso_versao_nova") : i18n::Frase{aviso, aviso});
        }
        s.texto = std::move(texto.pt);
        s.na_lingua = std::move(texto.na_lingua);
        s.registro = std::move(reg);
        return s;
    }
    if (!t.disponivel()) {
        s.codigo = EM_BREVE;
        s.texto = "Em breve";
        s.na_lingua = i18n::t("traducoes.situacao_em_breve");
        return s;
    }
    const bool tem_jogo = std::any_of(s.jogos.begin(), s.jogos.end(), [](const JogoInstalado& j) { return !j.extra; });
    if (!tem_jogo) {
        s.codigo = JOGO_AUSENTE;
        s.texto = "Instale o jogo primeiro";
        s.na_lingua = i18n::t("traducoes.situacao_instale");
        return s;
    }
    s.codigo = NAO_INSTALADA;
    s.texto = "Pronta para aplicar";
    s.na_lingua = i18n::t("traducoes.situacao_pronta");
    return s;
}

std::optional<Traducao> disponivel_para(const std::string& sistema, const std::string& arquivo, const std::string& nome,
                                        const std::optional<std::vector<Traducao>>& catalogo_dado) {
    if (texto::minusculas(sistema) != SISTEMA) return std::nullopt;
    const std::vector<Traducao> lista = catalogo_dado ? *catalogo_dado : catalogo(false);
    JogoInstalado j;
    j.arquivo_es = ultimo_componente(arquivo);
    j.nome = !nome.empty() ? nome : nome_sem_extensao(j.arquivo_es);
    j.caminho = arquivo;
    const std::vector<JogoInstalado> um{j};
    for (const auto& t : lista) {
        if (!jogos_da_traducao(t, um).empty()) return t;
    }
    return std::nullopt;
}

// ---- applying ----

std::vector<std::pair<std::string, fs::path>> pastas_de_mods(const std::string& title_id) {
    std::vector<std::pair<std::string, fs::path>> r;
    const std::string maiusculo = texto::maiusculas_ascii(title_id);
    for (const auto& fork : emufix::YUZU_FORKS) {
        const fs::path pasta = paths::EMULATORS_DIR / fork;
        if (!tem_exe(pasta)) continue;
        r.emplace_back(fork, paths::juntar_seguro(detail::load_dir_yuzu(pasta), maiusculo));
    }
    const fs::path ryujinx = paths::EMULATORS_DIR / "ryujinx";
    if (tem_exe(ryujinx)) {
        r.emplace_back("ryujinx", paths::juntar_seguro(ryujinx / "portable" / "mods" / "contents",
                                                       texto::minusculas_ascii(title_id)));
    }
    return r;
}

std::string chave_idioma(std::string_view arquivo_es, std::string_view chave) {
    std::string nome;
    for (char c : arquivo_es) {
        switch (c) {
            case '&': nome += "&amp;"; break;
            case '<': nome += "&lt;"; break;
            case '>': nome += "&gt;"; break;
            case '"': nome += "&quot;"; break;
            default: nome.push_back(c);
        }
    }
    return "switch[&quot;" + nome + "&quot;]." + std::string(chave);
}

fs::path baixar(const Pacote& pacote, const fs::path& destino, const ProgressoCb& progresso,
                const evento::Evento* cancel) {
    auto avisar = [&](const std::string& texto, double fracao) {
        if (progresso) progresso(texto, fracao);
    };
    const std::vector<std::string> lista = urls(pacote);
    if (lista.empty()) falhar(MSG_SEM_LINK);
    const std::optional<std::string> md5 =
        pacote.md5.empty() ? std::nullopt : std::optional<std::string>(pacote.md5);
    auto cb = [&](std::int64_t feito, std::int64_t total, double) {
        if (total <= 0) total = pacote.tamanho;
        const double fracao = total > 0 ? std::min(1.0, static_cast<double>(feito) / static_cast<double>(total)) : 0.0;
        const std::string texto =
            total > 0 ? i18n::t("traducoes.baixando_de", {{"feito", i18n::numero(mib(feito))}, {"total", i18n::numero(mib(total))}})
                      : i18n::t("traducoes.baixando", {{"feito", i18n::numero(mib(feito))}});
        avisar(texto, 0.05 + 0.6 * fracao);
    };
    std::string ultimo_erro;
    for (const auto& url : lista) {
        for (int tentativa = 0; tentativa < TENTATIVAS_POR_ENDERECO; ++tentativa) {
            try {
                downloader::download(url, destino, cancel, nullptr, cb, true, pacote.tamanho,
                                     downloader::Conteudo::Programa);
                if (md5 && !downloader::verify_md5(destino, md5, cancel)) {
                    std::error_code ec;
                    fs::remove(destino, ec);
                    ultimo_erro = "MD5 diferente do esperado";
                    break;
                }
                return destino;
            } catch (const downloader::DownloadCancelled&) {
                throw TraducaoCancelada();
            } catch (const downloader::DownloadInterrupted& e) {
                ultimo_erro = e.what();
                avisar(i18n::t("traducoes.retomando"), 0.05);
            } catch (const downloader::DownloadError& e) {
                ultimo_erro = e.what();
                break;
            } catch (const fs::filesystem_error& e) {
                ultimo_erro = e.what();
                break;
            }
        }
    }
    registrar("download falhou: " + ultimo_erro);
    falhar(MSG_DOWNLOAD_FALHOU);
}

std::optional<fs::path> raiz_do_mod(const fs::path& pasta) {
    std::optional<fs::path> melhor;
    std::size_t melhor_nivel = 0;
    for (const fs::path& p : paths::varrer(pasta)) {
        if (!PASTAS_DO_MOD.count(texto::minusculas_ascii(p.filename().string())) || !paths::e_pasta_real(p)) continue;
        const std::size_t nivel = profundidade(pasta, p);
        if (nivel > static_cast<std::size_t>(MAX_NIVEIS_MOD)) continue;
        if (!melhor || nivel < melhor_nivel) {
            melhor = p.parent_path();
            melhor_nivel = nivel;
        }
    }
    return melhor;
}

std::string creditos_do_pacote(const fs::path& pasta) {
    std::vector<std::pair<std::size_t, fs::path>> textos;
    for (const fs::path& p : paths::varrer(pasta, true)) {
        // A link is never read: it could point anywhere outside the package.
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(p, ec))) continue;
        if (texto::termina_com_ascii(p.filename().string(), ".txt") && paths::e_arquivo(p)) {
            textos.emplace_back(profundidade(pasta, p), p);
        }
    }
    std::stable_sort(textos.begin(), textos.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [nivel, p] : textos) {
        const std::string nome = texto::minusculas(texto::aparar(paths::radical(p.filename().string())));
        if (!NOMES_DE_CREDITOS.count(nome)) continue;
        const auto bytes = ler_arquivo(p, MAX_TXT);
        if (!bytes) continue;
        const auto decodificado = decodificar(*bytes);
        if (!decodificado) continue;
        return texto::primeiros(detail::limpar_creditos(*decodificado), MAX_CREDITOS);
    }
    return {};
}

namespace {

// Stages every target under its token (`fichas`, in the same order), the mark first. Raises
// what failed, or TraducaoCancelada; what it staged is left for the caller to discard.
void preparar_destinos(const std::vector<std::pair<std::string, fs::path>>& destinos,
                       const std::vector<std::string>& fichas, const fs::path& raiz, const std::string& id,
                       const ProgressoCb& avisar, const evento::Evento* cancel) {
    const std::size_t n = destinos.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [emulador, alvo] = destinos[i];
        if (cancel && cancel->is_set()) throw TraducaoCancelada();
        avisar(i18n::t("traducoes.instalando_no", {{"emulador", com_inicial_maiuscula(emulador)}}),
               0.75 + 0.2 * static_cast<double>(i) / static_cast<double>(n));
        try {
            criar_staging(alvo, fichas[i], id);
            copiar_mod(raiz, alvo);
        } catch (const std::exception& e) {
            falhar("traducoes.msg_nao_gravou", {{"emulador", emulador}, {"erro", frase_de(e)}});
        }
    }
}

// Swaps the staged folders in. What is at a target goes when it is the program's: one of the
// record's previous folders (`anterior`: see da_traducao), or a folder carrying a token that
// a record holds for that place (an application stopped before its record was whole).
// Anything else there is the player's and is set aside (`guardadas`). Returns the targets now
// on the disk; on a failure, discards the stages left, calls `falhou_ao_trocar` with the
// targets already swapped and raises.
std::vector<fs::path> trocar_destinos(const std::vector<std::pair<std::string, fs::path>>& destinos,
                                      const std::vector<std::string>& fichas, const std::vector<fs::path>& anteriores,
                                      const ojson& anterior,
                                      const std::function<void(const std::vector<fs::path>&)>& falhou_ao_trocar,
                                      std::vector<std::pair<fs::path, fs::path>>& guardadas) {
    apagar_destinos(anteriores, anterior);
    const ojson todas = ler_aplicadas();
    std::vector<fs::path> no_disco;
    const std::size_t n = destinos.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [emulador, alvo] = destinos[i];
        try {
            if (paths::existe_sem_seguir(alvo)) {
                const auto ficha = ficha_da_pasta(alvo);
                const bool nosso = (ficha && fichas_de_todos(todas, alvo.string()).count(*ficha)) ||
                                   da_traducao(alvo, anterior) || sem_nada(alvo);
                if (nosso) {
                    apagar_com_a_marca(alvo);
                    if (paths::existe_sem_seguir(alvo)) {
                        throw fs::filesystem_error("apagar", alvo,
                                                   std::make_error_code(std::errc::directory_not_empty));
                    }
                } else {
                    const fs::path nova = guardar_pasta_do_jogador(alvo, alvo);
                    registrar("pasta de mod do jogador guardada: " + alvo.string() + " -> " + nova.string());
                    guardadas.emplace_back(alvo, nova);
                }
            }
            fs::create_directories(alvo.parent_path());
            fs::rename(staging_de(alvo), alvo);
            no_disco.push_back(alvo);
        } catch (const std::exception& e) {
            std::vector<std::pair<fs::path, std::string>> resto;
            for (std::size_t k = i; k < n; ++k) resto.emplace_back(destinos[k].second, fichas[k]);
            descartar_staging(resto);
            falhou_ao_trocar(no_disco);
            falhar("traducoes.msg_nao_gravou", {{"emulador", emulador}, {"erro", frase_de(e)}});
        }
    }
    return no_disco;
}

}  // namespace

ojson aplicar(const Traducao& t, const Pacote& pacote, const OpcoesAplicar& opcoes) {
    auto avisar = [&](const std::string& texto, double fracao) {
        if (opcoes.progresso) opcoes.progresso(texto, fracao);
    };
    if (!pacote.disponivel()) falhar(MSG_INDISPONIVEL);
    const std::vector<JogoInstalado> jogos = jogos_da_traducao(t, opcoes.instalados);
    if (std::none_of(jogos.begin(), jogos.end(), [](const JogoInstalado& j) { return !j.extra; })) {
        falhar("traducoes.msg_instale_o_jogo", {{"jogo", t.jogo}});
    }
    const auto destinos = pastas_de_mods(t.title_id);
    if (destinos.empty()) falhar(MSG_SEM_EMULADOR);

    const fs::path trabalho =
        paths::juntar_seguro(paths::juntar_seguro(paths::roms_dir(), t.system) / "TEMP",
                             "_traducao-" + detail::pasta_segura(t.id));
    struct Limpeza {
        fs::path pasta;
        ~Limpeza() { apagar_arvore(pasta); }
    } limpeza{trabalho};
    fs::create_directories(trabalho);
    try {
        jobs::marcar_dono(trabalho);
    } catch (const std::exception& e) {
        registrar(trabalho.string() + ": dono não marcado: " + e.what());
    }
    const fs::path extraido = trabalho / "extraido";

    avisar(i18n::t("traducoes.preparando"), 0.02);
    std::string nome_do_pacote = pacote.arquivo;
    if (!pacote.url.empty()) nome_do_pacote = downloader::nome_da_url(pacote.url).value_or("");
    std::string extensao = texto::minusculas(paths::sufixo(nome_do_pacote));
    if (extensao.empty() || extensao == ".") extensao = ".zip";
    const fs::path arquivo = paths::juntar_seguro(trabalho, "pacote" + extensao);
    baixar(pacote, arquivo, opcoes.progresso, opcoes.cancel);

    avisar(i18n::t("traducoes.abrindo_pacote"), 0.7);
    apagar_arvore(extraido);
    extrair(arquivo, extraido, opcoes.cancel);
    const auto raiz = raiz_do_mod(extraido);
    if (!raiz) falhar(MSG_SEM_RAIZ);
    const std::string creditos = creditos_do_pacote(extraido);

    const std::optional<ojson> registrado = aplicada(t.id);
    const ojson anterior = registrado.value_or(ojson::object());
    std::vector<fs::path> anteriores;
    for (const auto& d : textos_de(anterior, "destinos")) anteriores.emplace_back(d);
    const ojson chaves_anteriores =
        anterior.contains("chaves_idioma") && anterior["chaves_idioma"].is_object() ? anterior["chaves_idioma"]
                                                                                    : ojson::object();

    std::vector<std::string> nomes_dos_jogos;
    for (const auto& j : jogos) nomes_dos_jogos.push_back(j.arquivo_es);
    // Folders of the player's set aside, by this application and by earlier ones.
    std::vector<std::pair<fs::path, fs::path>> guardadas;
    const ojson guardadas_antes =
        anterior.contains("guardadas") && anterior["guardadas"].is_array() ? anterior["guardadas"] : ojson::array();

    std::vector<std::pair<std::string, fs::path>> alvos;
    for (const auto& [emulador, pasta_jogo] : destinos) {
        alvos.emplace_back(emulador, paths::juntar_seguro(pasta_jogo, t.pasta_mod));
    }
    // Each new mod folder's token, new for every application.
    std::vector<std::string> fichas;
    std::vector<std::pair<fs::path, std::string>> staged;
    for (const auto& [emulador, alvo] : alvos) {
        fichas.push_back(mudanca::nova_ficha());
        staged.emplace_back(alvo, fichas.back());
    }
    auto registro_de = [&](const std::vector<fs::path>& no_disco, const ojson& chaves) {
        ojson r = ojson::object();
        r["versao_jogo"] = pacote.versao_jogo;
        r["pasta_mod"] = t.pasta_mod;
        r["title_id"] = t.title_id;
        r["destinos"] = ojson::array();
        r["fichas"] = ojson::object();
        for (const auto& d : no_disco) {
            r["destinos"].push_back(d.string());
            for (const auto& [alvo, ficha] : staged) {
                if (alvo == d) r["fichas"][d.string()] = ficha;
            }
        }
        r["chaves_idioma"] = chaves;
        r["jogos"] = nomes_dos_jogos;
        r["creditos_pacote"] = creditos;
        r["quando"] = agora_iso();
        ojson g = guardadas_antes;
        for (const auto& [de, para] : guardadas) g.push_back(ojson{{"de", de.string()}, {"para", para.string()}});
        if (!g.empty()) r["guardadas"] = std::move(g);
        return r;
    };

    // The record holds the new folders' tokens ("pendentes") before anything is staged (and
    // the language keys' values before any key is written), so whatever a kill leaves at any
    // later step is known as the program's: the next application replaces it and "remover"
    // takes it away. A record that cannot be written stops the application here, with
    // nothing changed.
    ojson dono = anterior;
    if (!dono.contains("pendentes") || !dono["pendentes"].is_array()) dono["pendentes"] = ojson::array();
    for (std::size_t i = 0; i < alvos.size(); ++i) {
        dono["pendentes"].push_back(ojson{{"destino", alvos[i].second.string()}, {"ficha", fichas[i]}});
    }
    {
        ojson todas = ler_aplicadas();
        todas[t.id] = dono;
        gravar_aplicadas(todas);
    }
    // Until the swap starts, a failure or a cancel puts the record back as it was.
    auto desfazer_pendente = [&] {
        try {
            ojson todas = ler_aplicadas();
            if (registrado) {
                todas[t.id] = anterior;
            } else {
                todas.erase(t.id);
            }
            gravar_aplicadas(todas);
        } catch (const std::exception& e) {
            registrar("registro de " + t.id + " não desfeito: " + e.what());
        }
    };
    // When swapping the new folders in fails part-way, the record follows what is on the
    // disk: the folders moved in, or no record (and the user's language keys back) when
    // none was.
    auto falhou_ao_trocar = [&](const std::vector<fs::path>& no_disco) {
        try {
            ojson todas = ler_aplicadas();
            if (no_disco.empty()) {
                desfazer_idioma(chaves_anteriores);
                todas.erase(t.id);
            } else {
                todas[t.id] = registro_de(no_disco, gravar_idioma(jogos, chaves_anteriores).chaves);
            }
            gravar_aplicadas(todas);
        } catch (const std::exception& e) {
            registrar("registro de " + t.id + " não atualizado: " + e.what());
        }
    };
    // A mod folder has one owner. Another translation of the game whose record holds one of
    // these folders (the same mod folder name) is removed first, as remover would, so no
    // record is left claiming folders that are now this one's.
    auto tirar_outros_donos = [&] {
        std::set<std::string> meus;
        for (const auto& [emulador, alvo] : alvos) meus.insert(alvo.string());
        ojson todas = ler_aplicadas();
        std::vector<std::string> donos;
        for (const auto& [id, reg] : todas.items()) {
            if (id == t.id || !reg.is_object()) continue;
            auto seus = textos_de(reg, "destinos");
            for (auto& d : destinos_pendentes(reg)) seus.push_back(std::move(d));
            if (std::any_of(seus.begin(), seus.end(), [&](const std::string& d) { return meus.count(d); })) {
                donos.push_back(id);
            }
        }
        if (donos.empty()) return;
        for (const auto& id : donos) {
            desfazer_registro(todas, id);
            registrar(id + " removida: " + t.id + " usa as mesmas pastas");
        }
        gravar_aplicadas(todas);
    };
    try {
        // What a stopped application left staged goes when it carries a token a record
        // holds; anything else in the way of a stage is set aside like the player's folders.
        const ojson todas = ler_aplicadas();
        for (const auto& [emulador, alvo] : alvos) {
            for (const auto& p : varrer_staging(alvo, fichas_de_todos(todas, alvo.string()))) {
                const fs::path nova = guardar_pasta_do_jogador(p, alvo);
                registrar("pasta guardada: " + p.string() + " -> " + nova.string());
                guardadas.emplace_back(p, nova);
            }
        }
        for (const auto& alvo : anteriores) varrer_staging(alvo, fichas_de_todos(todas, alvo.string()));
        preparar_destinos(alvos, fichas, *raiz, t.id, avisar, opcoes.cancel);
        tirar_outros_donos();
        // Read once the other owners have given their keys back.
        ojson agora = ler_aplicadas();
        agora[t.id]["chaves_idioma"] = idioma_antes(jogos, chaves_anteriores);
        gravar_aplicadas(agora);
    } catch (...) {
        descartar_staging(staged);
        desfazer_pendente();
        throw;
    }
    const std::vector<fs::path> no_disco =
        trocar_destinos(alvos, fichas, anteriores, anterior, falhou_ao_trocar, guardadas);

    const Idioma idioma = gravar_idioma(jogos, chaves_anteriores);
    const ojson registro = registro_de(no_disco, idioma.chaves);
    ojson todas = ler_aplicadas();
    todas[t.id] = registro;
    gravar_aplicadas(todas);

    std::string lista;
    for (const auto& d : no_disco) lista += (lista.empty() ? "" : ", ") + d.string();
    registrar(t.id + " " + pacote.versao_jogo + " aplicada em " + lista);
    // The mod stays, but without the console language the game may not show it.
    if (!idioma.completo) falhar(MSG_SEM_IDIOMA);
    std::string pronto = i18n::t("traducoes.traducao_aplicada_abra_jogo");
    for (const auto& [de, para] : guardadas) {
        pronto += " " + i18n::t("traducoes.pasta_do_jogador_guardada", {{"pasta", de.string()}, {"nova", para.string()}});
    }
    avisar(pronto, 1.0);
    return registro;
}

bool remover(const std::string& id) {
    ojson todas = ler_aplicadas();
    if (todas.find(id) == todas.end()) return false;
    // The record stays while any of its mod folders does, so the removal can be tried again.
    const std::vector<fs::path> ficaram = desfazer_registro(todas, id, true);
    if (!ficaram.empty()) {
        std::string lista;
        for (const auto& d : ficaram) lista += (lista.empty() ? "" : ", ") + d.string();
        registrar(id + " não removida: a pasta do mod continua em " + lista);
        falhar("traducoes.msg_pasta_ficou", {{"pastas", lista}});
    }
    gravar_aplicadas(todas);
    registrar(id + " removida");
    return true;
}

namespace {

void marcar_aviso(const std::string& id, const std::string& texto) {
    ojson todas = ler_aplicadas();
    const auto it = todas.find(id);
    if (it == todas.end() || !it->is_object()) return;
    if (campo(*it, "aviso_versao") == texto) return;
    if (texto.empty()) {
        it->erase("aviso_versao");
    } else {
        (*it)["aviso_versao"] = texto;
    }
    gravar_aplicadas(todas);
}

}  // namespace

std::string ajustar_a_atualizacao(const std::string& title_id, const ProgressoCb& progresso,
                                  const evento::Evento* cancel) {
    std::vector<std::string> alvos;
    const ojson todas = ler_aplicadas();
    for (const auto& [id, registro] : todas.items()) {
        if (registro.is_object() && mesmo_titulo(campo(registro, "title_id"), title_id)) alvos.push_back(id);
    }
    if (alvos.empty()) return {};
    const std::vector<Traducao> lista = catalogo(true);
    const std::vector<JogoInstalado> instalados = jogos_instalados();
    std::vector<std::string> notas;
    for (const auto& id : alvos) {
        const auto t = por_id(lista, id);
        if (!t) continue;
        const auto registro = aplicada(id);
        if (!registro) continue;
        std::string gravada = campo(*registro, "versao_jogo");
        const auto pacote = pacote_da_versao(*t, jogos_da_traducao(*t, instalados));
        if (!pacote) {
            marcar_aviso(id, AVISO_VERSAO_NOVA);
            notas.push_back(id + ": sem pacote para a versão nova, mantida a " + (gravada.empty() ? "?" : gravada));
        } else if (pacote->versao_jogo == gravada) {
            marcar_aviso(id, "");
        } else {
            aplicar(*t, *pacote, OpcoesAplicar{progresso, cancel, instalados});
            notas.push_back(id + ": " + (gravada.empty() ? "?" : gravada) + " -> " + pacote->versao_jogo);
        }
    }
    std::string r;
    for (const auto& n : notas) {
        registrar("ajuste pela atualização do jogo — " + n);
        r += (r.empty() ? "" : "; ") + n;
    }
    return r;
}

int reafirmar_idiomas() {
    int escritos = 0;
    const ojson todas = ler_aplicadas();
    for (const auto& [id, registro] : todas.items()) {
        // An application stopped half-way forces nothing until it is applied again.
        if (!registro.is_object() || !registro.contains("chaves_idioma") || !registro["chaves_idioma"].is_object() ||
            tem_pendentes(registro)) {
            continue;
        }
        for (const auto& [chave, antes] : registro["chaves_idioma"].items()) {
            const std::string nome = chave.substr(chave.rfind('.') == std::string::npos ? 0 : chave.rfind('.') + 1);
            for (const auto& [idioma, valor] : IDIOMA_EN_US) {
                if (idioma != nome) continue;
                if (emufix::es_get(chave) != valor && emufix::es_set(chave, valor)) ++escritos;
            }
        }
    }
    return escritos;
}

}  // namespace tavix::traducoes
