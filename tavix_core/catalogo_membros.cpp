/*
 * Asks the members' service for its categories and for pages of games, turns the JSON replies into
 * plain structs, and fetches cover images through a cache on disk. A query goes through pedir,
 * which takes the service address from the settings and gathers the body, then through analisar,
 * then through small field readers that decide whether a bad value is passed over or ends the
 * call. categorias and jogos report failure by raising, whereas capa answers none. Settings are
 * read anew on each query, so a changed address or e-mail counts from the next one.
 */
#include "tavix_core/catalogo_membros.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/http.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::catalogo_membros {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Without a slash in front, because pedir puts one between the address and the route.
constexpr const char* ROTA_CATEGORIAS = "membros/jogos/categorias";
constexpr const char* ROTA_JOGOS = "membros/jogos";
// A reply is read whole; nothing the service sends comes near this.
constexpr std::size_t RESPOSTA_MAX = 16 * 1024 * 1024;

// The reply could not be read: `motivo` says why (a Frase, or the JSON reader's own text).
ErroResposta invalida(const i18n::Valor& motivo) {
    return ErroResposta(i18n::frase("catalogo_membros.resposta_invalida", {{"motivo", motivo}}));
}

// A setting that is not text or cannot be read comes back as empty text, so callers have a single
// case to test.
std::string texto_da_configuracao(const char* chave) {
    try {
        const json v = db::get_setting(chave);
        if (v.is_string()) return texto::aparar(v.get<std::string>());
    } catch (...) {
        paths::log("CATALOGO", std::string("configuração ilegível: ") + chave);
    }
    return "";
}

// A GET with the client's single header.
http::Pedido pedido_get(std::string url, std::chrono::milliseconds timeout) {
    http::Pedido p;
    p.url = std::move(url);
    p.cabecalhos = {{"User-Agent", USER_AGENT}};
    p.timeout = timeout;
    return p;
}

// The body of one GET to the service, read whole. ErroCatalogo when it cannot be had.
std::string pedir(const char* rota, const std::string& consulta) {
    // Trailing slashes are taken off below, so that the join puts exactly one before the route. An
    // address made only of slashes ends up empty and counts as not configured.
    std::string base = texto_da_configuracao(CHAVE_SERVICO);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) {
        paths::log("CATALOGO", "endereço do serviço de membros não configurado");
        // No address to ask: the internet is not at fault, the account's service address is missing.
        throw ErroCatalogo(i18n::frase("catalogo_membros.sem_servico"));
    }
    const http::Pedido p = pedido_get(base + "/" + rota + "?" + consulta, TIMEOUT);
    std::string corpo;
    // Stopping the transfer from the callback also arrives below as an ErroRede; this flag tells
    // that stop from a real network failure.
    bool grande = false;
    try {
        http::transmitir(p, {}, [&](std::string_view bloco) {
            // Tested before the block is added, so corpo never grows past the limit. A body of
            // exactly RESPOSTA_MAX bytes is still accepted.
            if (corpo.size() + bloco.size() > RESPOSTA_MAX) {
                grande = true;
                return false;
            }
            corpo.append(bloco);
            return true;
        });
    } catch (const http::ErroStatus& e) {
        throw ErroCatalogo(i18n::frase("catalogo_membros.erro_de_status", {{"status", e.status()}}));
    } catch (const http::ErroRede& e) {
        if (grande) throw ErroResposta(i18n::frase("catalogo_membros.grande_demais"));
        throw ErroCatalogo(i18n::frase("catalogo_membros.sem_conexao"));
    }
    return corpo;
}

json analisar(const std::string& corpo) {
    // Checked on the raw text, before a tree of that depth is built in memory.
    if (!leitura_json::profundidade_aceita(corpo))
        throw invalida(i18n::frase("catalogo_membros.aninhado_demais"));
    try {
        return json::parse(corpo);
    } catch (const json::exception& e) {
        throw invalida(e.what());
    }
}

// Absent, null, empty text and zero all read as "not given".
bool vazio(const json& v) {
    // False and empty lists or objects count as not given too. A field in which zero or false has
    // a meaning of its own must not be read through campo.
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_array() || v.is_object()) return v.empty();
    return false;
}

// The pointer leads into o, which must outlive its use.
const json* campo(const json& o, const char* chave) {
    auto it = o.find(chave);
    if (it == o.end() || vazio(*it)) return nullptr;
    return &*it;
}

// A value of another type reads as missing, so an optional field with odd content does not spoil
// the whole reply.
std::optional<std::string> texto_de(const json& o, const char* chave) {
    const json* v = campo(o, chave);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// An integer field; `padrao` when not given; ErroResposta when it is not an integer, lies
// outside the 64-bit range or is negative.
std::int64_t inteiro_de(const json& o, const char* chave, std::int64_t padrao, bool aceitar_texto) {
    const json* v = campo(o, chave);
    // Zero counts as not given, so it also yields the default, which is returned without a check.
    if (!v) return padrao;
    const numeros::Opcoes opcoes{.nao_negativo = true, .aceitar_texto = aceitar_texto};
    std::optional<std::int64_t> n;
    if (aceitar_texto && v->is_string()) {
        std::string s = texto::aparar_ascii(v->get_ref<const std::string&>());
        // One leading plus sign is taken off before the conversion: " +12 " is trimmed to "+12"
        // and read as "12".
        if (!s.empty() && s.front() == '+') s.erase(0, 1);
        n = numeros::inteiro(json(std::move(s)), opcoes);
    } else {
        n = numeros::inteiro(*v, opcoes);
    }
    if (!n) throw ErroResposta(i18n::frase("catalogo_membros.campo_nao_inteiro", {{"campo", chave}}));
    return *n;
}

// A list member of the reply: empty when absent; ErroResposta when null or not a list.
const json& lista_de(const json& o, const char* chave) {
    // Static because a reference is returned; a local array would be gone before the caller could
    // walk it.
    static const json vazia = json::array();
    auto it = o.find(chave);
    if (it == o.end()) return vazia;
    if (!it->is_array()) throw ErroResposta(i18n::frase("catalogo_membros.campo_nao_lista", {{"campo", chave}}));
    return *it;
}

// Text is taken as it is, since dump would put quotes round it. The number 12 and the text "12"
// therefore give the same id.
std::string id_em_texto(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string sha1_hex(std::string_view dados) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(dados.data(), dados.size(), md, &n, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string r;
    for (unsigned int i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0x3f gives "3f". The 20 bytes of a SHA-1 make 40
        // characters.
        r.push_back(hex[md[i] >> 4]);
        r.push_back(hex[md[i] & 15]);
    }
    return r;
}

std::optional<std::string> ler_cache(const fs::path& arquivo) {
    std::error_code ec;
    // An empty file counts as not cached, so the cover is fetched again.
    if (!fs::is_regular_file(arquivo, ec) || fs::file_size(arquivo, ec) == 0 || ec) return std::nullopt;
    std::ifstream f(arquivo, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return std::nullopt;
    std::string r = s.str();
    if (r.empty()) return std::nullopt;
    return r;
}

// Writes the cover to a temporary file of its own in the cache folder, then moves it over
// the cache file in one step. Failures only cost a new download next time.
void gravar_cache(const fs::path& arquivo, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(arquivo.parent_path(), ec);
    // Placed in the folder of the final file, because rename replaces a file in one step only
    // within one file system.
    std::string modelo = (arquivo.parent_path() / (arquivo.stem().string() + ".XXXXXX.tmp")).string();
    // Overwrites the six X in modelo with the name it chose, which the rename and unlink below
    // use. The 4 is the length of ".tmp".
    const int fd = ::mkostemps(modelo.data(), 4, O_CLOEXEC);
    if (fd < 0) return;
    ::fchmod(fd, 0644);
    bool ok = true;
    const char* d = bytes.data();
    std::size_t resto = bytes.size();
    while (resto > 0) {
        // write may take only part of the data, so d and resto advance by what it took. An
        // interrupted call is repeated; any other failure ends the loop.
        const ssize_t w = ::write(fd, d, resto);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        d += w;
        resto -= static_cast<std::size_t>(w);
    }
    // A write error can show up as late as close, so its result is checked before the file may
    // replace the cached one.
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(modelo.c_str(), arquivo.c_str()) != 0) ::unlink(modelo.c_str());
}

}  // namespace

namespace detail {

bool endereco_web(std::string_view url) {
    const std::string inicio = texto::minusculas(url.substr(0, 8));
    return inicio.starts_with("http://") || inicio.starts_with("https://");
}

// Missing or mistyped fields stay empty. Only an entry that is not an object raises, and jogos
// lets that end the whole page.
JogoMembro jogo_do_json(const json& j) {
    JogoMembro g;
    if (!j.is_object()) throw ErroResposta(i18n::frase("catalogo_membros.jogo_nao_objeto"));
    // Read with find and not with campo, so an id of 0 is kept as "0".
    if (auto it = j.find("id"); it != j.end()) g.id = id_em_texto(*it);
    g.nome = texto_de(j, "name").value_or("");
    g.capa = texto_de(j, "cover_url");
    g.tamanho = texto_de(j, "size_label");
    g.categoria = texto_de(j, "category");
    g.grupo = texto_de(j, "platform_group");
    g.motivo = texto_de(j, "lock_reason");
    if (const json* links = campo(j, "links"); links && links->is_array()) {
        for (const auto& l : *links) {
            if (!l.is_object()) continue;
            auto url = texto_de(l, "url");
            if (!url) continue;
            g.links.push_back(Link{*url, rotulo_visivel(texto_de(l, "label")), texto_de(l, "password")});
        }
    }
    // The single "url" serves only when "links" gave nothing usable, so the same address is not
    // listed twice.
    if (g.links.empty()) {
        if (auto url = texto_de(j, "url")) g.links.push_back(Link{*url, std::nullopt, std::nullopt});
    }
    return g;
}

std::string consulta_de_jogos(const std::string& email, const Consulta& c) {
    std::vector<std::pair<std::string, std::string>> q;
    q.emplace_back("email", email);
    if (!c.grupo.empty() && c.grupo != "all") q.emplace_back("group", c.grupo);
    if (c.categoria) {
        // A null category gives empty text here and is left out of the query, as an absent one is.
        const std::string cat = id_em_texto(*c.categoria);
        if (!cat.empty()) q.emplace_back("category", cat);
    }
    // Trimmed before the test, so a search of blanks alone sends no filter.
    const std::string busca = texto::aparar(c.busca);
    if (!busca.empty()) q.emplace_back("q", busca);
    q.emplace_back("page", std::to_string(c.pagina));
    q.emplace_back("limit", std::to_string(c.limite));
    return http::consulta(q);
}

}  // namespace detail

// Strict on the id and the name, lenient on the group and the coming-soon mark. One bad category
// raises, so a caller never gets a partial list.
std::vector<Categoria> categorias() {
    const std::string email = texto_da_configuracao(CHAVE_EMAIL);
    const json r = analisar(pedir(ROTA_CATEGORIAS, http::consulta({{"email", email}})));
    if (!r.is_object()) throw ErroResposta(i18n::frase("catalogo_membros.resposta_nao_objeto"));
    std::vector<Categoria> out;
    for (const auto& c : lista_de(r, "categories")) {
        if (!c.is_object()) throw ErroResposta(i18n::frase("catalogo_membros.categoria_nao_objeto"));
        // An id of 0 or empty text counts as missing and is refused.
        const json* id = campo(c, "id");
        if (!id || !(id->is_string() || id->is_number())) throw ErroResposta(i18n::frase("catalogo_membros.categoria_sem_id"));
        auto nome = texto_de(c, "name");
        if (!nome) throw ErroResposta(i18n::frase("catalogo_membros.categoria_sem_nome"));
        Categoria cat;
        cat.id = *id;
        cat.nome = *nome;
        cat.grupo = texto_de(c, "platform_group").value_or("");
        cat.total = inteiro_de(c, "total", 0, true);
        const json* breve = campo(c, "coming_soon");
        // Only a JSON true sets it; 1 or "true" in the reply leaves it false.
        cat.em_breve = breve && breve->is_boolean() && breve->get<bool>();
        out.push_back(std::move(cat));
    }
    return out;
}

Pagina jogos(const Consulta& consulta) {
    const std::string email = texto_da_configuracao(CHAVE_EMAIL);
    const json r = analisar(pedir(ROTA_JOGOS, detail::consulta_de_jogos(email, consulta)));
    if (!r.is_object()) throw ErroResposta(i18n::frase("catalogo_membros.resposta_nao_objeto"));
    Pagina p;
    for (const auto& j : lista_de(r, "games")) p.jogos.push_back(detail::jogo_do_json(j));
    p.total = inteiro_de(r, "total", 0, false);
    // A reply without a page number is taken as the page asked for. In the same way, a missing or
    // zero "pages" becomes 1.
    p.pagina = inteiro_de(r, "page", consulta.pagina, false);
    p.paginas = inteiro_de(r, "pages", 1, false);
    return p;
}

std::optional<std::string> rotulo_visivel(const std::optional<std::string>& rotulo) {
    if (!rotulo || rotulo->empty()) return rotulo;
    const std::string teste = texto::minusculas(texto::aparar(*rotulo));
    // The first key found anywhere in the trimmed, lowered label wins, so the order of the table
    // matters when a label contains two keys. Without a hit the label comes back untouched, outer
    // blanks included.
    for (const auto& [chave, apelido] : detail::APELIDO_DO_ROTULO) {
        if (teste.find(chave) != std::string::npos) return std::string(apelido);
    }
    return rotulo;
}

fs::path pasta_das_capas() { return paths::DATA_DIR / "cache" / "capas"; }

// The name depends on the address alone and a cached file has no expiry, so a new picture under
// the same address is not noticed while the file exists.
fs::path arquivo_da_capa(const std::string& url) { return pasta_das_capas() / (sha1_hex(url) + ".img"); }

std::optional<std::string> capa(const std::optional<std::string>& url, std::chrono::milliseconds timeout) {
    try {
        if (!url || url->empty() || !detail::endereco_web(*url)) return std::nullopt;
        const fs::path arquivo = arquivo_da_capa(*url);
        if (auto guardada = ler_cache(arquivo)) return guardada;

        const http::Pedido p = pedido_get(*url, timeout);
        std::string bytes;
        bool cheio = false;
        try {
            http::transmitir(p, {}, [&](std::string_view bloco) {
                // Cannot go below zero, because the transfer stops once CAPA_MAX is reached. With
                // 10 bytes of room and a block of 50, ten are added and the transfer ends.
                const std::size_t cabe = CAPA_MAX - bytes.size();
                bytes.append(bloco.substr(0, cabe));
                if (bytes.size() >= CAPA_MAX) {
                    cheio = true;
                    return false;
                }
                return true;
            });
        } catch (const http::ErroRede& e) {
            // The stop at the limit is the one abort that counts as success, and the bytes up to
            // it are kept. Any other failure drops what had arrived, so half a cover is not
            // cached.
            if (!(cheio && e.tipo() == http::Falha::Abortada)) return std::nullopt;
        } catch (const http::ErroHttp&) {
            return std::nullopt;
        }
        // An empty body is not cached, and the caller gets empty text for it instead of none.
        if (!bytes.empty()) gravar_cache(arquivo, bytes);
        return bytes;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tavix::catalogo_membros
