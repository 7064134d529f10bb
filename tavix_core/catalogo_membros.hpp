#pragma once
// Client of the maker's members' catalogue service: the category list, pages of games and
// their cover images through an on-disk cache.
//
// The service address and the account e-mail are the settings CHAVE_SERVICO and
// CHAVE_EMAIL of the store. The JSON replies become plain records (JogoMembro, Categoria,
// Pagina); link labels are relabelled for display (rotulo_visivel). The module decides
// nothing about what a page holds: the service does.
//
// Raises: categorias() and jogos() raise ErroCatalogo (a sentence ready to show) when the
// service address is not set, or the service refuses or cannot be reached, and ErroResposta (not an ErroCatalogo) when its
// reply cannot be read. capa() never raises.
//
// Threads: everything here blocks on the network and runs on worker threads, never on the
// interface thread. No state is kept in memory; any thread may call anything.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"

namespace tavix::catalogo_membros {

// Default page size.
inline constexpr int POR_PAGINA = 42;
// Accent colour of the games that are announced and have no file yet.
inline constexpr const char* COR_EM_BREVE = "#a78bfa";
inline constexpr const char* USER_AGENT = "TAVIX-Client/2.0";
inline constexpr std::chrono::seconds TIMEOUT{20};
// Largest cover kept; a longer body is cut here.
inline constexpr std::size_t CAPA_MAX = 8388608;

// Settings of the account: the service's base address (absolute, without trailing "/")
// and the account's e-mail address.
inline constexpr const char* CHAVE_SERVICO = "membros_servico";
inline constexpr const char* CHAVE_EMAIL = "membros_email";

// One platform tab.
struct Grupo {
    const char* id;
    const char* rotulo;
    const char* cor;
};
// The seven platform tabs in display order.
inline constexpr Grupo GRUPOS[] = {
    {"all", "Todos", "#9ca3af"},       {"playstation", "PlayStation", "#0070d1"},
    {"xbox", "Xbox", "#52b043"},       {"nintendo", "Nintendo", "#ff3b3b"},
    {"sega", "Sega", "#7c5cfc"},       {"pc", "PC", "#38bdf8"},
    {"retro", "Retrô", "#f472b6"},
};

// A list request that the service refused or that did not reach it.
class ErroCatalogo : public Erro {
public:
    using Erro::Erro;
};

// A reply that could not be read (not UTF-8 JSON, a category without id or name, a page
// number that is not an integer). Deliberately not an ErroCatalogo: the caller decides
// what to show.
class ErroResposta : public Erro {
public:
    using Erro::Erro;
};

// One download server of a game.
struct Link {
    std::string url;                     // as the service gives it, not resolved
    std::optional<std::string> rotulo;   // display label (after rotulo_visivel)
    std::optional<std::string> senha;    // password of the archive it delivers
    bool operator==(const Link&) const = default;
};

struct JogoMembro {
    std::string id;                      // the service's id as text
    std::string nome;
    std::optional<std::string> capa;
    std::optional<std::string> tamanho;  // size label as written by the service ("10,8 GB")
    std::optional<std::string> categoria;
    std::optional<std::string> grupo;
    std::optional<std::string> motivo;   // availability note
    std::vector<Link> links;             // in the service's order; may be empty

    // Announced, no file yet.
    bool em_breve() const { return motivo && *motivo == "soon"; }
};

struct Categoria {
    nlohmann::json id;                   // number or text, passed back unchanged as a filter
    std::string nome;
    std::string grupo;                   // empty when absent
    std::int64_t total = 0;
    bool em_breve = false;
};

struct Pagina {
    std::vector<JogoMembro> jogos;
    std::int64_t total = 0;              // games matching the whole query
    std::int64_t pagina = 1;             // from 1
    std::int64_t paginas = 1;
};

// The filters of a page request.
struct Consulta {
    std::string grupo = "all";                // tab id; "all" or empty sends none
    std::optional<nlohmann::json> categoria{};  // the `id` of a Categoria
    std::string busca{};                        // trimmed; blank sends none
    int pagina = 1;
    int limite = POR_PAGINA;
};

// The categories, in the service's order.
std::vector<Categoria> categorias();

// One page of games.
Pagina jogos(const Consulta& consulta = {});

// Cover image bytes, from the cache or fetched once and cached; none for an address that
// is not http(s) and on any failure. The bytes are returned whether or not they form an
// image.
std::optional<std::string> capa(const std::optional<std::string>& url,
                                std::chrono::milliseconds timeout = TIMEOUT);

// The display label of a link: the alias of the first alias word found in it (letter case
// ignored), else the label unchanged.
std::optional<std::string> rotulo_visivel(const std::optional<std::string>& rotulo);

// Folder of the cover cache (DATA_DIR/cache/capas).
std::filesystem::path pasta_das_capas();
// Cache file of one cover address: lowercase hex SHA-1 of the address, ".img".
std::filesystem::path arquivo_da_capa(const std::string& url);

namespace detail {

// The address begins with "http://" or "https://", letter case ignored.
bool endereco_web(std::string_view url);

// Link-label aliases, tried in this order.
inline constexpr std::pair<const char*, const char*> APELIDO_DO_ROTULO[] = {
    {"korvel", "Links Externos K"},
    {"quelda", "Links Externos Q"},
};

// The record of one game object of a reply (fields of another JSON type count as
// absent). ErroResposta when it is not an object.
JogoMembro jogo_do_json(const nlohmann::json& j);
// The query string of a page request, keys in the service's order.
std::string consulta_de_jogos(const std::string& email, const Consulta& c);

}  // namespace detail

}  // namespace tavix::catalogo_membros
