#pragma once
// Client of the maker's link proxy: the only road from the programs to the catalogue
// storage (manifest and per-system listings, short-lived download links, partner links,
// the byte-stream address), plus the public MediaFire folder that mirrors the installer
// packages.
//
// The proxy's address and access key come from the bootstrap file (data/
// tavix_bootstrap.json), looked at again at every call: a call costs one stat of the file, and
// the file is read again only when its device, inode, size or times differ from the last read
// (or it changed within the last second), so a changed file counts at once. It is read only
// when it is a regular file of at most LIMITE_BOOTSTRAP bytes, without ever blocking: a FIFO,
// a device or a folder at its name is never opened for reading. When the main address does not answer,
// the JSON requests are repeated on up to two further origins (`stream_base`, then
// `fallback_base` or the built-in FALLBACK_BASE_PADRAO) that speak the same protocol with
// the same key. Every request carries User-Agent "TAVIX-Client/2.0". No state lives between
// calls: any thread may call anything. The access key travels only in request query
// strings; it is never written to the log or put into an error message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"

namespace tavix::proxy_client {

inline constexpr const char* SYSTEM_EMULATORS = "__emulators__";
inline constexpr const char* SYSTEM_BIOS = "__bios__";
inline constexpr const char* PASTA_DE_EXTRAS = "dlcs";
inline constexpr const char* SYSTEM_DLCS_PREFIXO = "__dlcs_";
inline constexpr std::chrono::seconds MANIFEST_RETRY_WAIT{30};
inline constexpr const char* USER_AGENT = "TAVIX-Client/2.0";

// Build settings (compile definitions TAVIX_FALLBACK_BASE_PADRAO and
// TAVIX_MIRROR_FOLDER_DEFAULT; both empty unless the package build sets them: an empty
// fallback means no second origin, an empty folder key means no mirror).
extern const char* const FALLBACK_BASE_PADRAO;
extern const char* const MIRROR_FOLDER_DEFAULT;
// MediaFire's web address and its public folder API.
inline constexpr const char* MEDIAFIRE_WEB = "https://www.mediafire.com";
inline constexpr const char* MEDIAFIRE_API = "https://www.mediafire.com/api/1.5/folder/get_content.php";

// A failure of the proxy, with a message ready to show. `trocavel`: worth repeating on
// another origin. `status()`: the HTTP status when the failure is one, else 0.
// Largest JSON answer read into memory (64 MiB); a longer one is a ProxyError.
inline constexpr std::size_t LIMITE_RESPOSTA = std::size_t{64} << 20;
// Longest a console's listing may take as a whole, however steadily the server trickles it:
// past it the listing fails as a time-out (ProxyTimeout) and a whole sync goes on with the
// next console.
inline constexpr std::chrono::minutes PRAZO_DA_LISTAGEM{5};

class ProxyError : public Erro {
public:
    explicit ProxyError(const std::string& mensagem, bool trocavel = false, int status = 0)
        : Erro(mensagem), trocavel_(trocavel), status_(status) {}
    explicit ProxyError(const i18n::Frase& frase, bool trocavel = false, int status = 0)
        : Erro(frase), trocavel_(trocavel), status_(status) {}
    bool trocavel() const { return trocavel_; }
    int status() const { return status_; }

private:
    bool trocavel_;
    int status_;
};

// The proxy did not answer in time.
class ProxyTimeout : public ProxyError {
public:
    static constexpr const char* MENSAGEM = "Servidor demorou para responder. Tente novamente em alguns minutos.";
    explicit ProxyTimeout(bool trocavel = false) : ProxyError(i18n::frase("proxy.demorou"), trocavel) {}
};

// True when `e` says the proxy could not be reached or did not answer as the proxy (no
// connection, a time-out, a server error, a reply that is no JSON): a failure of the way
// there, not an answer about what was asked.
bool falha_de_conexao(const ProxyError& e);

// The link record of one storage file.
struct Link {
    std::vector<std::string> urls;     // several for a multi-part file, in part order
    std::string size = "?";            // display text of the size as the proxy gave it
    std::optional<std::int64_t> bytes;
    std::optional<std::string> md5;    // always none for a multi-part file
    // Filled by callers: the backup-source addresses of the same file (the runner).
    std::vector<std::string> urls_reserva;
};

// Largest bootstrap file read (1 MiB; it holds a handful of addresses). A larger one is
// refused unread.
inline constexpr std::int64_t LIMITE_BOOTSTRAP = std::int64_t{1} << 20;

// What stands at the bootstrap file's name, as the last look found it.
enum class EstadoBootstrap {
    ausente,        // nothing at the name
    lido,           // a regular file, read (what it holds may still be no JSON object)
    nao_e_arquivo,  // a folder, a FIFO, a socket or a device: never opened for reading
    grande_demais,  // a regular file past LIMITE_BOOTSTRAP: never read
    ilegivel,       // there, but it could not be opened or read (permission, disk error)
};

// The kind of entry that is not a regular file, for a message: "pasta", "fifo", "socket",
// "dispositivo" or "outro"; empty for a regular file or nothing.
struct Bootstrap {
    EstadoBootstrap estado = EstadoBootstrap::ausente;
    std::string tipo;
    std::int64_t tamanho = 0;  // bytes of a regular file
    nlohmann::json valor = nlohmann::json::object();
};

// Configuration and the shared request machinery.
bool is_configured();
// The bootstrap object; an empty object when the file is missing, unreadable, not a regular
// file, too large, or not a JSON object. Never raises; any thread.
nlohmann::json bootstrap();
// The same with what was found at the name. A change of state is logged once. Never raises;
// any thread.
Bootstrap ler_bootstrap();
// (proxy base without trailing "/", key); ProxyError "Proxy não configurado
// (data/tavix_bootstrap.json)." when either is empty.
std::pair<std::string, std::string> base_and_key();
// Parsed JSON reply of one GET, repeated on the further origins when `url` begins with the
// proxy base and the failure is worth it. ProxyError / ProxyTimeout.
nlohmann::json get_json(const std::string& url, std::chrono::seconds timeout = std::chrono::seconds(30));

// Endpoints. A reply holding `error` fails with ProxyError carrying that text.
// The manifest, or {"unchanged": true, "catalog_version": ...} when the version matches.
nlohmann::json fetch_manifest(const std::optional<std::string>& known_version = std::nullopt, bool refresh = false);
// The same keeping the server's key order (its `systems` object lists the consoles in order).
nlohmann::ordered_json fetch_manifest_ordenado(const std::optional<std::string>& known_version = std::nullopt,
                                               bool refresh = false);
// Console names, lower-cased, without the extras folders.
std::vector<std::string> fetch_system_names(bool refresh = false);
// The `games` list of one console. Each request for it ends by PRAZO_DA_LISTAGEM as a
// whole, as a ProxyTimeout, however steadily its server trickles the reply.
nlohmann::json fetch_system(const std::string& system, bool refresh = false);
// The same list handed over one game at a time, in order, once the whole reply is known to
// be good (the same errors as fetch_system, raised before any game is handed over). The
// list is never held as one tree: the reply is parsed again, game by game.
void fetch_system_cada(const std::string& system, bool refresh,
                       const std::function<void(nlohmann::json&& jogo)>& cada_jogo);
// The `games` list of a console's updates and DLC ("dlcs/<system>" on the server). The
// error "system_not_found" means no such folder.
nlohmann::json fetch_extras(const std::string& system, bool refresh = false);
// The member named `section` ("emulators" or "bios"), or an empty list.
nlohmann::json fetch_section(const std::string& section);
Link get_link(const std::string& system, const std::string& filename, bool refresh = false);
Link get_emulator_link(const std::string& filename);
Link get_bios_link(const std::string& filename);
// The current signed address of a partner's file; every origin is asked in turn.
std::string link_parceiro(const std::string& url);
// (url, mirror) of an installer package, the non-empty ones; on a ProxyError the MediaFire
// mirror's address alone when it has the file.
std::vector<std::string> get_installer_links(const std::string& filename, const std::string& pasta = "");
std::string get_installer_link(const std::string& filename);
nlohmann::json fetch_update_manifest(bool refresh = false);
// Address of the proxy's byte stream for a file (no request is made). A 410 answer from it
// means the stream is switched off. ProxyError "stream não configurado
// (data/tavix_bootstrap.json)." without a base or a key.
std::string stream_url(const std::string& system, const std::string& filename, bool refresh = false);

// Names of the extras.
bool e_pasta_de_extras(const std::string& system);
std::string sistema_dos_extras(const std::string& system);

// MediaFire mirror of the installer packages.
std::string mirror_folder();
// (file name, page address) in listing order; empty on any failure.
std::vector<std::pair<std::string, std::string>> mirror_listing();
std::optional<std::string> mirror_link(const std::string& filename);

namespace detail {

// Knobs for tests: the manifest's wait before its repeat, a factor applied to every
// endpoint time-out, and replacements of the two build settings.
struct Ajustes {
    std::chrono::milliseconds espera_manifesto = MANIFEST_RETRY_WAIT;
    double escala_timeout = 1.0;
    std::optional<std::string> fallback_padrao;
    std::optional<std::string> mirror_folder_padrao;
    // Largest JSON answer read (proxy replies, the mirror's listing).
    std::size_t limite_resposta = LIMITE_RESPOSTA;
    // Whole time of a console's listing (not scaled).
    std::chrono::milliseconds prazo_da_listagem = PRAZO_DA_LISTAGEM;
};
Ajustes& ajustes();

}  // namespace detail

}  // namespace tavix::proxy_client
