/*
 * Fetches a game's files into TEMP, falling from one source to the next. Each URL is tried
 * directly with retries, then through the proxy's stream; when the stream answers that it is
 * switched off, a single-file game may come from the backup addresses, and after other stream
 * errors the stream is asked for once more with a refreshed cache. The CDN error is kept along the
 * way, so that it can be reported when no fallback applies. `ctx` carries the current origin and
 * the expected MD5, which change with the source.
 */
#include "tavix_runner/entrega.hpp"

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/reserva.hpp"
#include "tavix_core/telemetria.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/runner.hpp"

namespace tavix::runner::entrega {

namespace {

using downloader::DownloadCancelled;
using downloader::DownloadError;
using downloader::DownloadInterrupted;

// Keeps the context and the telemetry on the same origin; changing `ctx.origem` alone would let
// them disagree.
void definir_origem(Contexto& ctx, const char* origem) {
    ctx.origem = origem;
    telemetria::origem_atual(origem);
}

void mostrar_status(const Contexto& ctx, const std::string& texto) {
    if (ctx.status) ctx.status(texto);
}

void cancelar_se_pedido(const downloader::Evento* cancel) {
    if (cancel && cancel->is_set()) throw DownloadCancelled();
}

// An address as it may go to the log: without its query (a stream address carries the key).
std::string sem_consulta(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// The comparison ignores case. The two consoles in the list fall under the same https rule as
// Windows games.
bool sistema_de_pc(const std::string& sistema) {
    const std::string s = texto::minusculas(sistema);
    return s == "ps4" || s == "ps5" || s == "windows" || s == "xboxone";
}

}  // namespace

namespace detail {

// Returns a reference to the one shared pause, so assigning through it changes the wait of every
// later retry in the process.
std::chrono::milliseconds& espera_cdn() {
    static std::chrono::milliseconds espera = CDN_ESPERA;
    return espera;
}

}  // namespace detail

// Gateway errors worth another try; any other status, such as 404 or 500, makes `baixa_da_cdn`
// give up at once.
bool transitorio(const DownloadError& e) {
    const int s = e.status();
    return s == 502 || s == 503 || s == 504;
}

bool stream_desligado(const DownloadError& e) { return e.status() == 410; }

// Retries one address under two limits: CDN_TENTATIVAS failures without progress, and
// CDN_TENTATIVAS_MAX tries in all. Growth of the partial file counts as progress, so a link that
// drops often but keeps advancing is not abandoned early. Both the CDN and the backup addresses go
// through here.
fs::path baixa_da_cdn(const std::string& url, const fs::path& dest, const downloader::Evento* cancel,
                      const downloader::Evento* pause, const downloader::ProgressCb& progress_cb,
                      std::int64_t expected_total) {
    const fs::path parcial = downloader::caminho_parcial(dest);
    int sem_progresso = 0;
    for (int tentativa = 1; tentativa <= CDN_TENTATIVAS_MAX; ++tentativa) {
        const auto antes = paths::tamanho(parcial);
        try {
            return downloader::download(url, dest, cancel, pause, progress_cb, true, expected_total);
        } catch (const DownloadInterrupted& e) {
            // Were the no-progress limit 3, two stalled drops followed by one that added bytes
            // would bring the count back to 0, not to 3.
            if (paths::tamanho(parcial) > antes) {
                sem_progresso = 0;
            } else {
                ++sem_progresso;
            }
            if (sem_progresso >= CDN_TENTATIVAS) throw;
            log("CDN caiu em " + fmt_size(e.done) + " (tentativa " + std::to_string(tentativa) +
                ", sem progresso " + std::to_string(sem_progresso) + "/" + std::to_string(CDN_TENTATIVAS) +
                "); retomando");
        } catch (const DownloadError& e) {
            ++sem_progresso;
            if (sem_progresso >= CDN_TENTATIVAS || !transitorio(e)) throw;
            log("erro transitório da CDN (tentativa " + std::to_string(tentativa) + "): " + e.what());
        }
        // The pause doubles as the cancel check: a cancel during it ends the download at once.
        // After the last try there is nothing to wait for.
        if (tentativa < CDN_TENTATIVAS_MAX && cancel && cancel->wait(detail::espera_cdn())) {
            throw DownloadCancelled();
        }
    }
    throw DownloadError(i18n::frase("entrega.cdn_caiu", {{"n", CDN_TENTATIVAS_MAX}}));
}

std::vector<std::string> urls_de_reserva_usaveis(const std::string& sistema, const std::string& storage_file) {
    auto urls = reserva::urls_reserva(sistema, storage_file);
    if (!sistema_de_pc(sistema)) return urls;
    std::vector<std::string> seguras;
    for (const auto& u : urls) {
        if (texto::minusculas_ascii(u.substr(0, 8)) == "https://") {
            seguras.push_back(u);
        } else {
            log("reserva ignorada (sem https, programa de PC): " + sem_consulta(u));
        }
    }
    return seguras;
}

// Tries the backup addresses in order until one delivers. `erro_cdn` is the failure that led here,
// or null when the backup is the first choice; it is thrown again if no address is usable, and it
// also decides whether an existing partial file is dropped or left to be continued.
fs::path baixa_da_reserva(Contexto& ctx, const fs::path& temp, const downloader::ProgressCb& progress,
                          std::exception_ptr erro_cdn) {
    const auto urls = urls_de_reserva_usaveis(ctx.sistema, ctx.storage_file);
    if (urls.empty()) {
        if (erro_cdn) std::rethrow_exception(erro_cdn);
        throw DownloadError(i18n::frase("entrega.sem_reserva"));
    }
    const fs::path dest = paths::juntar_seguro(temp, ctx.storage_file);
    if (erro_cdn) {
        // The CDN's partial file of this run may lie under the same name; the backup may hold
        // another dump of the game, so its bytes must never continue the CDN's.
        std::error_code ec;
        fs::remove(downloader::caminho_parcial(dest), ec);
    }
    std::exception_ptr ultimo;
    for (const auto& url : urls) {
        cancelar_se_pedido(ctx.cancel);
        log("reserva: " + ctx.sistema + "/" + ctx.storage_file + " <- " + sem_consulta(url) +
            (reserva::tem_sessao() ? "" : " (sem sessão: item restrito recusa)"));
        definir_origem(ctx, ORIGEM_ARCHIVE);
        // The expected MD5 and size describe the CDN's file; a different dump would fail them, so
        // the hash is cleared and 0 goes as the total below.
        ctx.expected_md5.reset();
        mostrar_status(ctx, i18n::t("download.connecting"));
        try {
            return baixa_da_cdn(url, dest, ctx.cancel, ctx.pause, progress, 0);
        } catch (const downloader::DownloadSemEspaco&) {
            // A full disk would stop the next address too, so it is not tried.
            throw;
        } catch (const DownloadError& e) {
            log(std::string("reserva falhou: ") + e.what());
            ultimo = std::current_exception();
        }
    }
    if (ultimo) std::rethrow_exception(ultimo);
    throw DownloadError(i18n::frase("entrega.reserva_falhou"));
}

// Must name the file as `download_urls` does, the backup taking the storage file's name; for
// several URLs this is the first one's path.
fs::path destino_do_arquivo(const Contexto& ctx, const std::vector<std::string>& urls, const fs::path& temp) {
    if (ctx.so_reserva || urls.empty()) return paths::juntar_seguro(temp, ctx.storage_file);
    return paths::juntar_seguro(temp, downloader::nome_da_url(urls.front()).value_or(ctx.storage_file));
}

// Deletes the partial files this game could have left under any of its names, except the one
// belonging to `retomavel`, which is a final path and not a partial one. Returns the number of
// files removed, so a partial with its state file counts as 2.
int descartar_parciais(const Contexto& ctx, const std::vector<std::string>& urls, const fs::path& temp,
                       const std::optional<fs::path>& retomavel) {
    std::vector<fs::path> destinos{paths::juntar_seguro(temp, ctx.storage_file)};
    for (const auto& url : urls)
        destinos.push_back(paths::juntar_seguro(temp, downloader::nome_da_url(url).value_or(ctx.storage_file)));
    const std::optional<fs::path> guardado =
        retomavel ? std::optional<fs::path>(downloader::caminho_parcial(*retomavel)) : std::nullopt;
    int apagados = 0;
    for (const auto& dest : destinos) {
        const fs::path parcial = downloader::caminho_parcial(dest);
        // Skips the state file as well, since the kept partial needs it.
        if (guardado && parcial == *guardado) continue;
        for (const fs::path& p : {parcial, downloader::estado_do_parcial(parcial)}) {
            std::error_code ec;
            // A missing file returns false without throwing, so names that repeat in `destinos`
            // are counted once.
            if (fs::remove(p, ec)) {
                ++apagados;
                log("parcial que o dono não guardou apagado: " + p.string());
            }
        }
    }
    return apagados;
}

// Returns one path per URL, in the same order, or throws: a failure in one file ends the whole
// call.
std::vector<fs::path> download_urls(Contexto& ctx, const std::vector<std::string>& urls, const fs::path& temp,
                                    const downloader::ProgressCb& progress) {
    definir_origem(ctx, ORIGEM_CDN);
    // The expected size is for the whole game, so it can check a download only when there is a
    // single URL.
    const std::int64_t total = urls.size() == 1 ? ctx.expected_bytes : 0;
    if (ctx.so_reserva) return {baixa_da_reserva(ctx, temp, progress)};

    std::vector<fs::path> feitos;
    for (const auto& url : urls) {
        cancelar_se_pedido(ctx.cancel);
        const std::string nome = downloader::nome_da_url(url).value_or(ctx.storage_file);
        const fs::path dest = paths::juntar_seguro(temp, nome);

        std::exception_ptr erro_cdn;
        try {
            feitos.push_back(baixa_da_cdn(url, dest, ctx.cancel, ctx.pause, progress, total));
            continue;
        } catch (const downloader::DownloadSemEspaco&) {
            // The disk is full: every other source would fail the same way.
            throw;
        } catch (const DownloadError& e) {
            log(std::string("download direto falhou: ") + e.what() + " (" + nome + ")");
            erro_cdn = std::current_exception();
        }

        definir_origem(ctx, ORIGEM_STREAM);
        std::string stream;
        try {
            stream = proxy_client::stream_url(ctx.sistema, nome);
        } catch (const proxy_client::ProxyError& e) {
            log(std::string("stream indisponível: ") + e.what());
            // The proxy gave no stream address, so the caller gets the CDN's error; the proxy's is
            // only logged.
            std::rethrow_exception(erro_cdn);
        }
        mostrar_status(ctx, i18n::t("download.connecting"));
        try {
            feitos.push_back(downloader::download(stream, dest, ctx.cancel, ctx.pause, progress, true, total));
            continue;
        } catch (const downloader::DownloadSemEspaco&) {
            throw;
        } catch (const DownloadError& e) {
            if (stream_desligado(e)) {
                log("stream desligado (" + nome + ")");
                // The backup is looked up by the storage file and replaces the whole game, so it
                // cannot stand in for one of several URLs.
                if (urls.size() == 1 && !urls_de_reserva_usaveis(ctx.sistema, ctx.storage_file).empty()) {
                    feitos.push_back(baixa_da_reserva(ctx, temp, progress, erro_cdn));
                    continue;
                }
                std::rethrow_exception(erro_cdn);
            }
            log(std::string("stream falhou: ") + e.what() + "; pedindo ao servidor que atualize o cache");
        }

        // The last source for this file: `true` asks the server to renew its cached copy. If this
        // fails too, its own error goes up, unless the stream has been switched off meanwhile,
        // when the CDN's does.
        const std::string renovado = proxy_client::stream_url(ctx.sistema, nome, true);
        try {
            feitos.push_back(downloader::download(renovado, dest, ctx.cancel, ctx.pause, progress, true, total));
        } catch (const DownloadError& e) {
            if (stream_desligado(e)) std::rethrow_exception(erro_cdn);
            throw;
        }
    }
    return feitos;
}

}  // namespace tavix::runner::entrega
