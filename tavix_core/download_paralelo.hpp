#pragma once
// One large file over several HTTP connections at once. The file is cut into segments,
// each fetched with its own range request on its own connection and written straight into
// its place of one pre-sized partial file ("<target>.part"), so there is no joining step.
// Progress of every segment is kept in "<target>.part.json", so a stopped download
// continues each segment where it stood. Small files, unknown sizes and servers without
// ranges go to the single-stream download, with the same error family.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/downloader.hpp"

namespace tavix::download_paralelo {

namespace fs = std::filesystem;

using downloader::Evento;
using downloader::ProgressCb;
using downloader::Conteudo;

// Smallest file that is segmented (64 MiB).
inline constexpr std::int64_t MINIMO_PARALELO = 67108864;
// Default number of connections and of segments.
inline constexpr int CONEXOES = 4;
// Failed attempts after which a segment's worker gives up.
inline constexpr int TENTATIVAS = 4;
// Read and write block of a worker.
inline constexpr std::size_t BLOCO = 524288;
inline constexpr std::chrono::seconds TIMEOUT_SONDA{30};
inline constexpr std::chrono::milliseconds INTERVALO_PROGRESSO{250};
inline constexpr std::chrono::milliseconds INTERVALO_ESTADO{1500};

// Fetches `url` into `dest` and returns `dest` once the complete file is there. Same flags
// and progress callback as downloader::download. Raises downloader::DownloadCancelled,
// DownloadInterrupted or DownloadError.
fs::path download(const std::string& url, const fs::path& dest, const Evento* cancel = nullptr,
                  const Evento* pause = nullptr, const ProgressCb& progress_cb = {},
                  int conexoes = CONEXOES, Conteudo conteudo = Conteudo::Dados);

namespace detail {

// [first byte, last byte (inclusive), bytes done]
struct Segmento {
    std::int64_t inicio = 0;
    std::int64_t fim = 0;
    std::int64_t feito = 0;
    bool operator==(const Segmento&) const = default;
};

// Segments of a new download: step = total / conexoes rounded up.
std::vector<Segmento> novos_segmentos(std::int64_t total, int conexoes);

// "<dest>.part.json", and the temporary file it is written through ("<dest>.part.tmp").
fs::path caminho_estado(const fs::path& dest);
fs::path caminho_temporario(const fs::path& estado);

// The segments of a state file that is valid for a file of `total` bytes: its total
// matches, and the segments are well-formed and cover the file from its first to its last
// byte. Anything else (missing, unreadable, another total) gives none.
std::optional<std::vector<Segmento>> ler_estado(const fs::path& arquivo, std::int64_t total);

// The segment record shared by the workers and the supervisor.
class Estado {
public:
    Estado(fs::path arquivo, fs::path parcial, std::vector<Segmento> segmentos, std::int64_t total,
           std::string url);

    std::size_t quantos() const { return limites_.size(); }
    std::int64_t total() const { return total_; }
    // Sum of the bytes done (lock-free read, for progress).
    std::int64_t feito() const;
    // Every segment has first byte + bytes done > last byte.
    bool completo() const;
    bool inacabado(std::size_t i) const;
    // Next byte to fetch and last byte of segment i.
    std::int64_t proximo(std::size_t i) const;
    std::int64_t ultimo(std::size_t i) const { return limites_[i].fim; }
    // Adds bytes written to segment i (under the lock).
    void adicionar(std::size_t i, std::int64_t n);
    // Bytes final in order from byte 0: up to the first byte not yet received.
    std::int64_t prefixo() const;
    // From now on, the growth of prefixo() is told to `aviso` in steps of at least
    // downloader::CHUNK (and when it reaches the total); none stops that.
    void seguir(downloader::AvisoSegmentado* aviso);
    // Snapshot taken under the lock.
    std::vector<Segmento> segmentos() const;
    // Writes the state file through its temporary sibling; without `forcar`, a write within
    // INTERVALO_ESTADO of the previous one is skipped. The bytes counted are flushed to the
    // partial file's disk before the state that counts them is written.
    void gravar(bool forcar);

private:
    fs::path arquivo_;
    fs::path parcial_;
    std::vector<Segmento> limites_;  // bytes done live in feito_
    std::unique_ptr<std::atomic<std::int64_t>[]> feito_;
    std::int64_t total_;
    std::string url_;
    std::optional<std::chrono::steady_clock::time_point> ultima_gravacao_;
    downloader::AvisoSegmentado* aviso_ = nullptr;
    std::int64_t avisado_ = 0;  // the prefix last told
    mutable std::mutex trava_;
};

struct Sonda {
    std::int64_t total = 0;
    bool aceita_range = false;
};

// One GET of the first byte: (total size, whether ranges are accepted). Raises
// DownloadError for an HTML answer and for 403, 404 and 410; other failures give (0, false).
Sonda sondar(const std::string& url, Conteudo conteudo = Conteudo::Dados);

// Length of one second of the workers' back-off sleeps (tests shorten it).
void definir_segundo(std::chrono::nanoseconds duracao);

}  // namespace detail

}  // namespace tavix::download_paralelo
