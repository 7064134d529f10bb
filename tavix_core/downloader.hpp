#pragma once
// One URL into one file over a single HTTP connection, safely: the bytes go to
// "<target>.part" beside the target, which becomes the target only once the whole file is
// known to be there; a cut connection keeps the partial file and the next call resumes it
// with "Range: bytes=<size>-"; content that is provably wrong (an HTML page instead of the
// file, a file of another size than the catalogue says) is thrown away. Also the delivery
// error family every download caller catches, and the MD5 check.
//
// Requests carry a desktop browser's User-Agent and, for Internet Archive addresses only,
// the account-session headers of reserva::cabecalhos_sessao (computed again for every
// redirect hop, so they never follow a redirect to another host). Error texts never hold
// the URL (a stream address carries the proxy key).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/http.hpp"

namespace tavix::downloader {

namespace fs = std::filesystem;

// Cancel and pause flags, set from another thread (the job-wide event type, so one cancel
// flag serves a whole job).
using Evento = evento::Evento;

// Byte progress: bytes done, bytes total (0 when unknown), bytes per second.
using ProgressCb = std::function<void(std::int64_t done, std::int64_t total, double speed)>;

inline constexpr std::size_t CHUNK = 1024 * 1024;
// Longest that bytes received wait in memory, while the server sends nothing more, before they
// are written to the partial file and reported to the progress callback.
inline constexpr std::chrono::milliseconds DESPEJO_MAXIMO{200};
inline constexpr std::chrono::seconds READ_TIMEOUT{60};
inline constexpr const char* USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
    "Safari/537.36";
inline constexpr auto ESPERA_PAUSA = std::chrono::milliseconds(150);

// The user's cancel was seen; the partial file has been deleted. No message. Not a
// DownloadError; an evento::Cancelamento like every cancel of a job.
class DownloadCancelled : public Erro, public evento::Cancelamento {
public:
    DownloadCancelled() : Erro("") {}
};

// A definitive failure. `status()` is the HTTP status when the failure is one (the message
// then reads "HTTP Error <code>: <reason phrase>"), else 0.
class DownloadError : public Erro {
public:
    explicit DownloadError(const std::string& mensagem, int status = 0) : Erro(mensagem), status_(status) {}
    explicit DownloadError(const i18n::Frase& mensagem, int status = 0) : Erro(mensagem), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The transfer was cut; the partial file stays for a resume.
class DownloadInterrupted : public DownloadError {
public:
    DownloadInterrupted(const std::string& mensagem, std::int64_t done, std::int64_t total, fs::path part)
        : DownloadError(mensagem), done(done), total(total), part(std::move(part)) {}
    DownloadInterrupted(const i18n::Frase& mensagem, std::int64_t done, std::int64_t total, fs::path part)
        : DownloadError(mensagem), done(done), total(total), part(std::move(part)) {}
    std::int64_t done;   // bytes in the partial file
    std::int64_t total;  // 0 when unknown
    fs::path part;
};

// The partial file's write failed for lack of room on its disk (ENOSPC, EDQUOT); the
// partial file stays for a resume once room is made. Another source would fail the same
// way: a caller with fallbacks gives up at once.
class DownloadSemEspaco : public DownloadError {
public:
    DownloadSemEspaco(const std::string& mensagem, std::int64_t done, std::int64_t total, fs::path part)
        : DownloadError(mensagem), done(done), total(total), part(std::move(part)) {}
    DownloadSemEspaco(const i18n::Frase& mensagem, std::int64_t done, std::int64_t total, fs::path part)
        : DownloadError(mensagem), done(done), total(total), part(std::move(part)) {}
    std::int64_t done;   // bytes written whole before the failure
    std::int64_t total;  // 0 when unknown
    fs::path part;
};

// The reader that follows the download (Md5Continuo::parar_download) stopped it; the
// partial file stays for a resume. Not a DownloadError, so no other source is tried: the
// reader knows why it stopped it.
class DownloadParado : public Erro {
public:
    DownloadParado(std::int64_t done, std::int64_t total, fs::path part)
        : Erro("download parado por quem o acompanhava"), done(done), total(total), part(std::move(part)) {}
    std::int64_t done;
    std::int64_t total;
    fs::path part;
};

// "<dest>.part", bounded as lock names are (trava::nome_de_trava)
fs::path caminho_parcial(const fs::path& dest);
// The state file of a segmented download beside its partial file `part` ("<part>.json").
// Both names are bounded as lock names are (trava::nome_de_trava): a target whose name fits
// the file system gets names beside it that fit too.
fs::path estado_do_parcial(const fs::path& part);

// What a download brings. A download of programs (emulator and component packages, brand
// collections, partner packages, translation installers) refuses a redirect from an https
// address down to plain http before anything is written (http::Pedido's
// recusar_https_para_http); data follows any http(s) redirect.
enum class Conteudo { Dados, Programa };

// ---- The steps of one download; download() is their composition ----

// What the status and headers of one answer say about the file (the probe step).
enum class Veredito {
    Aceito,        // the body is the file, or its rest from `offset`
    Html,          // a page instead of the file
    OutroTamanho,  // the server's total differs from the catalogue's
    FaixaErrada,   // a 206 whose Content-Range does not start at the byte asked for
};

struct Sondagem {
    Veredito veredito = Veredito::Aceito;
    std::int64_t offset = 0;  // file byte where the body starts (0 when the server sent it all)
    std::int64_t total = 0;   // the whole file's size: the answer's, else the catalogue's; 0 unknown
    i18n::Frase motivo;       // message of a refusal (Portuguese and the player's language)
};

// Probe: judges the answer to a GET asked from byte `pedido_desde` (0: no range), against
// the catalogue's size `expected_total` (0 when unknown). Touches nothing.
Sondagem sondar(const http::Resposta& answer, std::int64_t pedido_desde, std::int64_t expected_total);

// Outcome of one request's body (the stream step).
struct Transferencia {
    Sondagem sondagem;                  // the answer's probe; a refusal wrote nothing
    std::int64_t done = 0;              // bytes in the partial file afterwards
    bool excedeu = false;               // the body ran past the total; the rest was not read
    std::optional<i18n::Frase> corte;   // text of the transfer failure that cut the body
    bool fechou_cedo = false;           // the connection closed before the announced length
};

// Stream: one GET of `url` (from byte `desde` when > 0) into the partial file `part`,
// appended when the answer continues at `desde`, else rewritten from its start. Pause and
// cancel are honoured between blocks; a cancel deletes `part` and raises
// DownloadCancelled. A failure to open (an HTTP status error, no connection) raises
// DownloadError carrying the status; a file error while writing raises DownloadError
// with its text, DownloadSemEspaco when the disk is full (the partial file stays). A stop
// asked by the follower of the partial file raises DownloadParado between blocks (the
// partial file stays). Everything else is in the result.
Transferencia transmitir(const std::string& url, const fs::path& part, std::int64_t desde,
                         std::int64_t expected_total, const Evento* cancel, const Evento* pause,
                         const ProgressCb& progress_cb, Conteudo conteudo = Conteudo::Dados);

// Finish: turns a transfer's outcome into the target file or the delivery error (see
// download()); deletes the partial file where the content is provably wrong.
fs::path concluir(const Transferencia& t, const fs::path& part, const fs::path& dest,
                  std::int64_t expected_total);

// Fetches `url` into `dest` (see the file comment). `expected_total`: the size the
// catalogue promises, 0 when unknown. Raises DownloadCancelled, DownloadParado,
// DownloadInterrupted or DownloadError (DownloadSemEspaco among them); a file-system failure while creating the folder or reading, deleting or
// promoting the partial file raises std::filesystem::filesystem_error. Creates the
// target's folder when missing.
fs::path download(const std::string& url, const fs::path& dest, const Evento* cancel = nullptr,
                  const Evento* pause = nullptr, const ProgressCb& progress_cb = {}, bool resume = true,
                  std::int64_t expected_total = 0, Conteudo conteudo = Conteudo::Dados);

// Each URL with download() into `dest_dir`, under names[i] when given, else under
// nome_da_url(url), else "part<NNN>" (1-based, three digits); the files in URL order. On
// cancel the files already completed are deleted. Names go through paths::juntar_seguro.
std::vector<fs::path> download_all(const std::vector<std::string>& urls, const fs::path& dest_dir,
                                   const std::optional<std::vector<std::string>>& names = std::nullopt,
                                   const Evento* cancel = nullptr, const Evento* pause = nullptr,
                                   const ProgressCb& progress_cb = {});

// File name of a URL: the base name of its last path segment (query and fragment cut,
// percent-decoded); none when that is empty, "." or "..".
std::optional<std::string> nome_da_url(const std::string& url);

// Lower-case hex MD5 of the file, read in CHUNK blocks; cancel tested before each block.
// Raises DownloadCancelled, or std::filesystem::filesystem_error when the file cannot be read.
std::string compute_md5(const fs::path& path, const Evento* cancel = nullptr);

// True when `expected` is empty or none, or equals the file's MD5 ignoring letter case;
// false when it differs or the file cannot be read. DownloadCancelled propagates.
bool verify_md5(const fs::path& path, const std::optional<std::string>& expected, const Evento* cancel = nullptr);

// The MD5 of a download computed while it arrives, so the check after it waits only for
// the last bytes. Made before the download of `dest`: a worker hashes what the partial
// file "<dest>.part" already holds (a resumed download's kept bytes) and then follows it,
// block by block, as this process's downloads write it (the single stream here, the
// segmented download through AvisoSegmentado); a download that starts the file over
// starts the hash over. Only one per target at a time.
class Md5Continuo {
public:
    explicit Md5Continuo(const fs::path& dest);
    ~Md5Continuo();
    Md5Continuo(const Md5Continuo&) = delete;
    Md5Continuo& operator=(const Md5Continuo&) = delete;

    // Lower-case hex MD5 of `arquivo` (the download's target once complete): the worker's
    // when it followed every byte of that very file, as it stands; otherwise read from the
    // file as compute_md5 does. Waits for the worker; raises as compute_md5.
    std::string md5(const fs::path& arquivo, const Evento* cancel = nullptr);
    // True when the digest came from the worker (the file was not read again).
    bool acompanhou() const { return acompanhou_; }

    // For a second reader of the same bytes as they land (the extraction that runs during
    // the download). `leitor` waits until the download has the file open, then answers
    // a descriptor of it (the caller closes it) and the file's generation, which changes
    // whenever the download starts the file over; none once `parar` is set.
    struct Leitor {
        int fd = -1;
        std::uint64_t geracao = 0;
    };
    std::optional<Leitor> leitor(const Evento* parar);
    // Waits until bytes [0, ate) are final in generation `geracao` and answers how many
    // are final then (at least `ate`); -1 when the file was started over or `parar` was set.
    std::int64_t esperar(std::uint64_t geracao, std::int64_t ate, const Evento* parar);
    // Bytes hashed so far by the worker, in order from byte 0.
    std::int64_t hasheados() const;
    // Asks this process's download of the file to stop (DownloadParado) at its next block,
    // keeping the partial file; every later transfer into it stops the same way. From any
    // thread.
    void parar_download();

    struct Estado;

private:
    std::shared_ptr<Estado> estado_;
    bool acompanhou_ = false;
};

// What a segmented download tells the Md5Continuo that follows its partial file, when one
// does. Segments land in place, each at its own offset; what is final in order is the
// stretch from byte 0 up to the first byte not yet received, and that is what the hash
// follows, finished stretch after finished stretch. Without a follower every call does
// nothing. Calls may come from several threads.
class AvisoSegmentado {
public:
    explicit AvisoSegmentado(const fs::path& part);
    bool ativo() const { return seguidor_ != nullptr; }
    // The partial file, readable through `fd`, was opened and sized for a segmented run:
    // the hash starts over from byte 0.
    void inicio(int fd);
    // Bytes [0, n) of the file are final.
    void prefixo(std::int64_t n);
    // Every write of the run has returned; bytes [0, n) are final and the file as it stands
    // now (through `fd`) is the one the digest describes.
    void fim(int fd, std::int64_t n);

private:
    std::shared_ptr<Md5Continuo::Estado> seguidor_;
};

// verify_md5 through the digest an Md5Continuo made during the download.
bool verify_md5(Md5Continuo& em_curso, const fs::path& path, const std::optional<std::string>& expected,
                const Evento* cancel = nullptr);

// Shared with the segmented download.
// Size of the whole file as an answer states it: the total of "Content-Range: bytes a-b/N";
// else Content-Length + offset; 0 when unknown.
std::int64_t total_do_response(const http::Resposta& answer, std::int64_t offset);
// The request headers of every download (the User-Agent).
http::Cabecalhos HEADERS();
// A GET of `url` with HEADERS(), the account-session headers per hop and READ_TIMEOUT;
// for a program, no redirect from https down to http.
http::Pedido pedido_base(const std::string& url, Conteudo conteudo = Conteudo::Dados);
// The transfer failures of a download (_ERROS_DE_REDE): every http::ErroRede except a
// stop asked by the caller's own callback (Falha::Abortada).
bool erro_de_rede(const http::ErroRede& e);

}  // namespace tavix::downloader
