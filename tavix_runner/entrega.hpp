#pragma once
// The delivery ladder: the URLs of a game's link record become files in the system's TEMP
// folder. Three sources in a fixed order: the file host's CDN, retried for as long as the
// retries bring new bytes; the link proxy's stream (download.php), refreshed once when it
// fails; the backup source (reserva_archive.json), used when the stream is switched off or
// when the record itself came from the backup source.
//
// No windows here: the ladder works on a small context (`Contexto`) and tells its status
// line through a callback, so it runs the same behind the download window, the extras
// window or in a test without a display.
//
// Raises downloader::DownloadCancelled, downloader::DownloadInterrupted (the `.part` kept
// for a resume) or downloader::DownloadError; a full disk (downloader::DownloadSemEspaco)
// and a stop asked by the partial file's follower (downloader::DownloadParado) end the
// ladder at once, the `.part` kept. A file-system failure of the download itself
// (std::filesystem::filesystem_error) and paths::CaminhoInseguro pass through.
//
// Threads: runs on the caller's thread (a window's worker, or the main thread in
// download-only mode). The callbacks of the context are called on that same thread; a
// window posts them to its own loop. Cancel and pause flags are read between blocks and
// during the wait between two CDN attempts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/downloader.hpp"

namespace tavix::runner::entrega {

namespace fs = std::filesystem;

// Failed attempts without progress, in a row, after which the CDN is given up.
inline constexpr int CDN_TENTATIVAS = 3;
// Wait between two CDN attempts.
inline constexpr std::chrono::milliseconds CDN_ESPERA{4000};
// Attempts in all for one file.
inline constexpr int CDN_TENTATIVAS_MAX = 40;

// Where the bytes come from.
inline constexpr const char* ORIGEM_CDN = "cdn";
inline constexpr const char* ORIGEM_STREAM = "stream";
inline constexpr const char* ORIGEM_ARCHIVE = "archive";

// What the ladder knows of the download it serves. The flags are not owned and must
// outlive every call that receives the context.
struct Contexto {
    std::string sistema;       // storage system
    std::string storage_file;  // the catalogue's file name
    const downloader::Evento* cancel = nullptr;
    const downloader::Evento* pause = nullptr;
    std::int64_t expected_bytes = 0;          // the record's `bytes`, 0 when unknown
    std::optional<std::string> expected_md5;  // cleared by the backup source
    bool so_reserva = false;                  // a backup-only record
    std::string origem = ORIGEM_CDN;          // "cdn", "stream" or "archive"
    // The status line's text; may be empty.
    std::function<void(const std::string&)> status;
};

// True for the HTTP statuses worth another CDN attempt (502, 503, 504).
bool transitorio(const downloader::DownloadError& e);
// True when the stream answered 410: it is switched off for everyone.
bool stream_desligado(const downloader::DownloadError& e);

// Downloads `url` into `dest` with retries: a cut that brought new bytes never counts; 3
// failures in a row without progress, or one definitive error, give up. Waits CDN_ESPERA
// on the cancel flag between attempts (no wait without a cancel flag).
fs::path baixa_da_cdn(const std::string& url, const fs::path& dest, const downloader::Evento* cancel,
                      const downloader::Evento* pause, const downloader::ProgressCb& progress_cb,
                      std::int64_t expected_total = 0);

// Where download_urls puts the archive (the first file), before it is fetched.
fs::path destino_do_arquivo(const Contexto& ctx, const std::vector<std::string>& urls, const fs::path& temp);

// A job is resumed only from the partial file its own owner kept when it suspended the job
// (`retomavel`, the suspended job's download path, none otherwise): every other partial file
// at the names the record's files (and the backup copy) download to is deleted, with its
// segmented state, so a job a dead owner left starts from byte 0. Returns how many went.
int descartar_parciais(const Contexto& ctx, const std::vector<std::string>& urls, const fs::path& temp,
                       const std::optional<fs::path>& retomavel);

// Every URL of the record, in order, into `temp`; the files in URL order (the first is the
// archive). Each URL goes CDN, then stream, then (single-file records only) the backup.
std::vector<fs::path> download_urls(Contexto& ctx, const std::vector<std::string>& urls,
                                    const fs::path& temp, const downloader::ProgressCb& progress);

// The backup copy, saved as TEMP/<storage file>. `erro_cdn`: the CDN's failure that led
// here, raised when the backup source lists nothing usable.
fs::path baixa_da_reserva(Contexto& ctx, const fs::path& temp, const downloader::ProgressCb& progress,
                          std::exception_ptr erro_cdn = nullptr);

// The backup URLs the ladder may use for the game: for the PC systems (ps4, ps5, windows,
// xboxone), whose copies are run with no MD5 to check, only https ones; the others are
// logged as skipped.
std::vector<std::string> urls_de_reserva_usaveis(const std::string& sistema, const std::string& storage_file);

namespace detail {

// Test knob: the wait between two CDN attempts.
std::chrono::milliseconds& espera_cdn();

}  // namespace detail

}  // namespace tavix::runner::entrega
