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
// Threads: `start` and `stop` from one owner thread. The "media-proxy" thread accepts the
// connections and reads their request heads side by side, without ever waiting on one; a whole
// head goes to a pool of RESPONDENTES "media-resposta" threads that answer. A client must send
// its request line within PRAZO_DA_LINHA and its whole head within PRAZO_DA_CABECA of its
// connect, or its connection is closed without an answer; at most MAX_CONEXOES connections are
// open at once, and a new one takes the place of the connection that has sent nothing for the
// longest time while its head is still being read (one being answered is never dropped).
// Prefetches run on "prefetch-<system>" threads, at most one per system. Every copy runs under
// one process-wide lock; cache hits are answered without it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavix::media_proxy {

namespace fs = std::filesystem;

inline constexpr int PORTA_PADRAO = 8765;
inline constexpr int MAX_CONEXOES = 64;
inline constexpr int RESPONDENTES = 4;
inline constexpr std::chrono::seconds PRAZO_DA_LINHA{2};
inline constexpr std::chrono::seconds PRAZO_DA_CABECA{5};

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
    void parar_respondentes();
    std::optional<fs::path> pasta_aplicacao_;
    std::shared_ptr<Estado> estado_;
    int escuta_ = -1;
    int despertar_[2] = {-1, -1};
    std::thread servidor_;
    std::vector<std::thread> respondentes_;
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
