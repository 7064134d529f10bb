#pragma once
// A small HTTP/1.0 server on 127.0.0.1 that serves EmulationStation's media from a local cache,
// filled from a source media tree: the first request for a file copies it and answers it, then
// the rest of that system's media is copied in the background. A file found nowhere gets a
// placeholder JPEG (which the client is told not to cache).
//
// Configuration: `media_config.json` in the data folder under the application folder. A
// missing file is written with the defaults; one that exists but is not a JSON object is left
// as it is (one line on standard error) and the defaults are used from memory.
// Diagnostics go to standard error only. Nothing here raises.
//
// Threads: `start` and `stop` from one owner thread; requests are answered one at a time on the
// "media-proxy" thread; prefetches run on "prefetch-<system>" threads, at most one per system.
// Every copy runs under one process-wide lock; cache hits are answered without it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavix::media_proxy {

namespace fs = std::filesystem;

inline constexpr int PORTA_PADRAO = 8765;

struct Configuracao {
    fs::path source;
    int port = PORTA_PADRAO;
    fs::path cache_dir;  // resolved: absolute
    bool prefetch_enabled = true;
};

struct Estado;

class MediaProxyServer {
public:
    // `pasta_aplicacao` replaces the folder the program finds for itself (for tests).
    explicit MediaProxyServer(std::optional<fs::path> pasta_aplicacao = std::nullopt);
    ~MediaProxyServer();
    MediaProxyServer(const MediaProxyServer&) = delete;
    MediaProxyServer& operator=(const MediaProxyServer&) = delete;

    // Reads the configuration, makes the cache folder and starts listening. A port that cannot
    // be bound is reported on standard error and nothing listens. A second start while a server
    // runs leaves the first one serving.
    void start();
    void stop();
    // The configured port (8765 when not configured).
    int port() const;
    bool escutando() const;

private:
    void servir();
    std::optional<fs::path> pasta_aplicacao_;
    std::shared_ptr<Estado> estado_;
    int escuta_ = -1;
    int despertar_[2] = {-1, -1};
    std::thread servidor_;
    std::atomic<bool> rodando_{false};
};

namespace detail {
// The application folder the proxy finds for itself from the program's folder.
fs::path pasta_aplicacao(const fs::path& pasta_programa);
// Reads (or writes, when missing) the configuration of an application folder.
Configuracao carregar_configuracao(const fs::path& pasta_aplicacao);
// The relative path of a request target, or nothing when it must get 404.
std::optional<std::string> caminho_relativo(const std::string& alvo);
// Whether a first path segment names a system (lower-case letters, digits, "_", "+", "-").
bool e_sistema(const std::string& segmento);
// The placeholder JPEG, made once per process.
const std::string& imagem_provisoria();
// Test seams: called at the start of each prefetch thread with its system; called after a
// copy's temporary file is written, before the rename (may throw to make the copy fail).
extern std::function<void(const std::string&)> ao_iniciar_prefetch;
extern std::function<void(const fs::path&)> apos_copia_temporaria;
int prefetches_iniciados();
// Prefetch threads that have not ended yet.
int prefetches_em_curso();
}  // namespace detail

}  // namespace tavix::media_proxy
