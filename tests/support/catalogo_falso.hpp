#pragma once
// A loopback link proxy standing in for the catalogue storage: the manifest's per-console
// listings, the list of consoles, the emulator and BIOS sections, download links, and the
// bytes of the files they point at (a console's gamelist, its art pack). Built on
// ServidorHttp; the bootstrap file of the current install is pointed at it.
//
//   teste::CatalogoFalso cat;                       // after core::inicializar()
//   cat.console("snes", {teste::jogo("A.zip", "A", 10, "aa")});
//   cat.arquivo("snes", "gamelist.xml", "<gameList>...</gameList>");
//   sync::sync_system("snes");
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/servidor_http.hpp"

namespace tavix::teste {

// One listing entry; size 0 and an empty md5 are left out, as the server does.
nlohmann::json jogo(const std::string& file, const std::string& name = "", std::int64_t size = 0,
                    const std::string& md5 = "");

// A ZIP archive in memory holding the given (name, bytes) files.
std::string zip_em_memoria(const std::vector<std::pair<std::string, std::string>>& arquivos);

class CatalogoFalso {
public:
    CatalogoFalso();
    ~CatalogoFalso();
    CatalogoFalso(const CatalogoFalso&) = delete;
    CatalogoFalso& operator=(const CatalogoFalso&) = delete;

    // (Re)writes data/tavix_bootstrap.json for this server, with no further origin.
    void escrever_bootstrap() const;

    // The listing of a console; consoles are listed in the order first given.
    void console(const std::string& sistema, nlohmann::json jogos);
    // The list of consoles comes as an object {"<id>": <number of games>, ...} in the order
    // the consoles were first given (the live server's form), instead of a list of ids.
    void sistemas_como_objeto(bool sim = true);
    // The console's listing answers this HTTP status from now on (0: answers again).
    void falhar_console(const std::string& sistema, int status);
    // The console's listing waits this long before answering.
    void demorar_console(const std::string& sistema, std::chrono::milliseconds espera);
    // The console's listing never ends: 16 bytes every half second, for hours.
    void gotejar_console(const std::string& sistema);
    // A member of the manifest ("emulators", "bios").
    void secao(const std::string& nome, nlohmann::json conteudo);
    // The whole manifest (answered without `section`); a request carrying its
    // "catalog_version" as `version` gets {"unchanged": true, "catalog_version": ...}.
    void manifesto(nlohmann::json m);
    // Bytes served through a download link of (system, file).
    void arquivo(const std::string& sistema, const std::string& file, std::string bytes);

    // The link of (system, file) carries this MD5.
    void md5_do_link(const std::string& sistema, const std::string& file, const std::string& md5);
    // The direct link of (system, file) serves these bytes instead of the file's.
    void direto_errado(const std::string& sistema, const std::string& file, std::string bytes);
    // The direct link of (system, file) answers this HTTP status.
    void falhar_direto(const std::string& sistema, const std::string& file, int status);
    // The stream (download.php) of (system, file) serves these bytes, a stale file of the
    // same stem, until it is asked with the refresh flag; then the file's own bytes.
    void stream_velho(const std::string& sistema, const std::string& file, std::string bytes);
    // Stream requests of (system, file) so far, with or without the refresh flag.
    std::size_t pedidos_de_stream(const std::string& sistema, const std::string& file, bool refresh) const;

    // ---- the file host's CDN, as the runner meets it ----
    // Links of (system, file) point at the CDN path "/cdn/<system>/<file>", whose last
    // segment is the file name, as the file host's addresses are (by default they point at
    // "/arquivo?..."). Every file given to arquivo() or partes() is served there.
    void links_com_nome(bool sim = true);
    // The CDN address of (system, name).
    std::string url_cdn(const std::string& sistema, const std::string& nome) const;
    // The link of (system, file) lists these parts (`urls`, no md5, `bytes` their sum); each
    // part is served on the CDN and by the stream under its own name.
    void partes(const std::string& sistema, const std::string& file,
                std::vector<std::pair<std::string, std::string>> partes);
    // One scripted answer of the CDN: an HTTP status, an HTML page, or the file (from the
    // asked Range) cut after `cortar_apos` body bytes.
    struct RespostaCdn {
        int status = 200;
        std::optional<std::uint64_t> cortar_apos{};
        bool html = false;
    };
    // The CDN's next answers for (system, name), one per request; then it serves the file.
    void roteiro_cdn(const std::string& sistema, const std::string& nome, std::vector<RespostaCdn> roteiro);
    // The CDN sends (system, name) at this many bytes per second (0: no limit).
    void cdn_lenta(const std::string& sistema, const std::string& nome, std::uint64_t bytes_por_segundo);
    // How the CDN answers a range with an end ("bytes=a-b", the archive's index asked for
    // ahead of the download) of (system, name); other requests are served as before.
    struct FaixaLenta {
        std::uint64_t bytes_por_segundo = 0;             // 0: no limit
        std::chrono::milliseconds espera_antes{0};       // silence before the headers
        std::optional<std::uint64_t> cortar_apos{};      // close after this many body bytes
    };
    void faixas_lentas_cdn(const std::string& sistema, const std::string& nome, FaixaLenta faixa);
    // The CDN sends the first `apos` bytes of (system, name) to a request for the file (no
    // range, or one open to its end) and then nothing more, the connection kept open: a
    // stalled transfer. Ranges with an end (an archive's index) are served as before.
    void cdn_parada(const std::string& sistema, const std::string& nome, std::uint64_t apos);
    // The CDN holds every answer for (system, name) before its headers until `solta` is set.
    void segurar_cdn(const std::string& sistema, const std::string& nome,
                     std::shared_ptr<const evento::Evento> solta);
    // The stream of (system, name) answers `status` (410: switched off) and, when asked with
    // the refresh flag, `com_refresh` (0: the file; none: `status` as well).
    void falhar_stream(const std::string& sistema, const std::string& nome, int status,
                       std::optional<int> com_refresh = std::nullopt);
    // Requests the CDN received for (system, name).
    std::vector<PedidoRecebido> pedidos_cdn(const std::string& sistema, const std::string& nome) const;
    // Body bytes the CDN has sent of (system, name) so far, every request counted.
    std::uint64_t enviado_cdn(const std::string& sistema, const std::string& nome) const;

    // Requests of the console's listing, of links and of file bytes so far.
    std::size_t pedidos_de_listagem(const std::string& sistema) const;
    std::size_t pedidos_de_link(const std::string& sistema, const std::string& file) const;
    std::size_t pedidos_de_arquivo() const;

    ServidorHttp& servidor() { return srv_; }

private:
    void servir_na_cdn(const std::string& sistema, const std::string& nome);
    struct Dados;
    std::shared_ptr<Dados> d_;
    ServidorHttp srv_;
};

}  // namespace tavix::teste
