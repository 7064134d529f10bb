#pragma once
// Archive extraction: the free-space check, the built-in ZIP reader, 7-Zip and the RAR tool
// with progress and a cancel that kills the tool at once, and the placement of the art that
// comes inside a package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"

namespace tavix::extractor {

namespace fs = std::filesystem;

// Step progress: fraction from 0 to 1 and the text "<N>%".
using ProgressCb = std::function<void(double fracao, const std::string& texto)>;

// The job's cancel flag (its own header; the name stays here for the callers).
using Evento = evento::Evento;

// Extraction failed; the message is ready to show.
class ExtractionError : public Erro {
public:
    using Erro::Erro;
};

// The file system of the destination has fewer free bytes than the extraction needs.
// The runner also raises it after its own check before a download.
class NotEnoughSpace : public ExtractionError {
public:
    NotEnoughSpace(std::uintmax_t need, std::uintmax_t free);
    // With a caller's own sentence for the player in place of the sizes' short text.
    NotEnoughSpace(std::uintmax_t need, std::uintmax_t free, const std::string& mensagem);
    NotEnoughSpace(std::uintmax_t need, std::uintmax_t free, const i18n::Frase& mensagem);
    std::uintmax_t need;
    std::uintmax_t free;
};

// The archive is damaged: 7-Zip found bad data or an index it cannot read, or the file is
// no archive at all. The message names the archive.
class ArquivoDanificado : public ExtractionError {
public:
    using ExtractionError::ExtractionError;
};

// The archive is protected and its password is missing or wrong (7-Zip's report; the
// built-in ZIP reader says the same as an ErroZip).
class SenhaIncorreta : public ExtractionError {
public:
    using ExtractionError::ExtractionError;
};

// The caller cancelled; message "cancelado". Not an ExtractionError; an
// evento::Cancelamento like every cancel of a job.
class ExtractionCancelled : public Erro, public evento::Cancelamento {
public:
    ExtractionCancelled() : Erro("cancelado") {}
};

// Failure of the built-in ZIP reader (damaged archive, wrong password, unsupported
// method). Not an ExtractionError.
class ErroZip : public Erro {
public:
    enum class Motivo { Danificado, SenhaIncorreta, MetodoNaoSuportado };
    ErroZip(Motivo motivo, const std::string& mensagem) : Erro(mensagem), motivo(motivo) {}
    ErroZip(Motivo motivo, const i18n::Frase& mensagem) : Erro(mensagem), motivo(motivo) {}
    Motivo motivo;
};

// True for ".7z", ".rar", ".zip", ".wsquashfs" (any case), and for the first volume of a
// multi-volume 7z set (a last suffix starting with ".0" after a name ending in ".7z").
bool is_archive(const fs::path& caminho);

// How many times the archive's size its content takes on the disk: 1.15 from 4 GiB up,
// else 2.2.
double expansion_factor(std::uintmax_t tamanho);

// Raises NotEnoughSpace when the file system of `dest_dir` (created here) has fewer free
// bytes than the archive's size times `factor` (default: expansion_factor of the size).
// No check when the archive's size cannot be read.
void check_space(const fs::path& archive, const fs::path& dest_dir,
                 std::optional<double> factor = std::nullopt);

struct OpcoesExtracao {
    ProgressCb progress_cb;
    bool check_disk = true;
    // Set for ".wsquashfs" images, whose links make 7-Zip end with a non-zero code.
    bool tolerate_symlink_errors = false;
    // Password of a protected archive.
    std::optional<std::string> senha;
    // The caller's cancel flag (not owned; used only while extract runs).
    const Evento* cancel = nullptr;
    // A 7z archive whose content is mostly stored as it was (packed at least two thirds of
    // its unpacked size, as 7-Zip lists it) is decoded on one thread: there is little to
    // decode, and 7-Zip's multi-threaded path writes the output in pieces four times larger,
    // which costs the kernel more than the decoding saves. The files are the same.
    bool um_fio_se_armazenado = false;
    // The game's tree is the one `7zz x` gives: a ZIP without a password goes to 7-Zip too
    // when it is present (every method, links, modes and exact times as 7-Zip writes them),
    // whatever the "extractor_tool" preference says of a ZIP or a 7z; with the disk check, the
    // room 7-Zip's listing declares is checked before the first byte. 7-Zip's refusals read
    // as this module's failures: a dangerous link (the same text as the extraction while
    // downloading), a damaged archive, a full disk (NotEnoughSpace with the declared room).
    // A file that replaced an earlier link of the same name is not a failure. No link left
    // in `dest_dir` has an absolute target or a "..": 7-Zip rebases an absolute one onto its
    // output folder, which leads out once the game moves.
    bool como_o_7zip = false;
};

// Extracts `archive` into `dest_dir` and returns `dest_dir`. Raises NotEnoughSpace,
// ExtractionError, ExtractionCancelled or ErroZip, and nothing else: a full disk is
// NotEnoughSpace, any other file error an ExtractionError naming the archive. The built-in
// ZIP reader checks the entries' declared total against the free space before it writes;
// a ZIP whose method it lacks (Deflate64, as a desktop's compressed folders make large
// files) goes to 7-Zip when it is present. A 7-Zip run that fails is said from 7-Zip's own
// report (detail::falha_do_7zip), the same words as the built-in reader's: a protected
// archive without or with a wrong password is SenhaIncorreta, a damaged one
// ArquivoDanificado, a full disk NotEnoughSpace.
// A password reaches 7-Zip and the RAR tool on their stdin, never on the command line.
// What was extracted before a failure stays in `dest_dir`; the caller owns that folder.
fs::path extract(const fs::path& archive, const fs::path& dest_dir,
                 const OpcoesExtracao& opcoes = {});

// Moves the art folders of a one-game package to the system's folders; files moved.
int harvest_media(const fs::path& extracted, const fs::path& system_dir);

// Spreads a console's art pack over the system's folders; files placed.
int place_media_pack(const fs::path& extracted, const fs::path& system_dir);

// The first file below the folder, in sorted path order, that is not an archive.
std::optional<fs::path> first_playable(const fs::path& dest_dir);

namespace detail {

inline const std::vector<std::string> ARCHIVE_EXTS = {".7z", ".rar", ".zip", ".wsquashfs"};
inline constexpr int RAR_CREATE_ERROR = 9;
inline constexpr std::uintmax_t GRANDE = 4294967296ULL;  // 4 GiB
inline const std::map<std::string, std::string> MEDIA_DEST = {
    {"images", "images"},        {"imagens", "images"},      {"capas", "images"},
    {"videos", "media/videos"},  {"vídeos", "media/videos"}, {"video", "media/videos"},
    {"media", "media"},          {"manuals", "manuals"},     {"manuais", "manuals"},
    {"wheel", "media/wheel"},    {"wheels", "media/wheel"},  {"logo", "media/wheel"},
    {"logos", "media/wheel"},
};
inline const std::vector<std::string> VIDEO_EXTS = {".avi", ".mkv", ".mov",  ".mp4",
                                                    ".mpg", ".wmv", ".mpeg", ".webm"};
inline const std::vector<std::string> IMAGE_EXTS = {".bmp",  ".gif",  ".jpg",
                                                    ".png",  ".jpeg", ".webp"};

// Name of the cancel watcher thread (the kernel keeps 15 characters).
inline constexpr const char* NOME_VIGIA = "extrator-cancel";

// What free_bytes answers when the free space cannot be read: no check fails on it, and no
// window shows it as a figure.
inline constexpr std::uintmax_t LIVRE_DESCONHECIDO = std::uintmax_t{1} << 60;
// Free bytes of the file system holding `caminho`; LIVRE_DESCONHECIDO when that cannot be read.
std::uintmax_t free_bytes(const fs::path& caminho);

// Whole part of size × factor.
std::uintmax_t bytes_necessarios(std::uintmax_t tamanho, double fator);

enum class TipoFerramenta { SevenZip, WinRar };

struct Ferramenta {
    TipoFerramenta tipo;
    fs::path caminho;
};

// The tool for a lower-cased suffix, by the "extractor_tool" preference and what exists.
std::optional<Ferramenta> choose_tool(const std::string& sufixo);

// Runs a tool, turning "<digits>%" in its output into progress; kills it when `cancel` is
// set (ExtractionCancelled). `entrada` is written to the tool's stdin (the archive's
// password, which must not show on a command line); without it stdin is /dev/null. The
// tool runs in a session of its own, without a terminal, so it reads a password from
// stdin. The result is the exit code, or none when a signal ended it. An output line longer
// than LIMITE_LINHA_FERRAMENTA raises ExtractionError.
struct Resultado {
    std::optional<int> codigo;
    std::optional<int> sinal;
    // The tool's report (the first LIMITE_ERROS lines of it): its "ERROR:" lines from
    // "ERROR:" on, a system error's "errno=" line, and its lines about a password or an
    // archive it cannot open.
    std::vector<std::string> erros;
};
inline constexpr std::size_t LIMITE_ERROS = 64;
Resultado run_with_progress(const std::vector<std::string>& comando, const ProgressCb& progress_cb,
                            const Evento* cancel, const std::optional<std::string>& entrada = std::nullopt);

// Unpacked and packed bytes of an archive, from the lines "Size = N" and "Packed Size = N"
// of `7z l -slt`; none when the listing fails, names no file, takes more than 20 s or
// `cancel` is set meanwhile.
struct Tamanhos {
    std::uintmax_t desempacotado = 0;
    std::uintmax_t empacotado = 0;
};
std::optional<Tamanhos> tamanhos_7z(const fs::path& sete_zip, const fs::path& archive,
                                   const Evento* cancel = nullptr);
// The entries' paths as 7-Zip lists them (the lines "Path = ..." of `7z l -slt`), in the
// archive's order; none when the listing fails, takes more than 20 s or `cancel` is set.
std::optional<std::vector<std::string>> caminhos_7z(const fs::path& sete_zip, const fs::path& archive,
                                                    const Evento* cancel = nullptr);
// True when the packed bytes are at least two thirds of the unpacked ones.
bool quase_armazenado(const Tamanhos& t);

// Longest line of a tool's output that is kept while looking for its percentage (1 MiB).
inline constexpr std::size_t LIMITE_LINHA_FERRAMENTA = std::size_t{1} << 20;

// Feeds tool output in arbitrary chunks and reports the first "<digits>%" of each line.
// Lines end at "\n", "\r" and "\b" (7-Zip redraws its progress with backspaces).
class LeitorProgresso {
public:
    explicit LeitorProgresso(ProgressCb cb) : cb_(std::move(cb)) {}
    void alimentar(std::string_view dados);
    void terminar();
    // The report lines seen so far (see Resultado::erros).
    const std::vector<std::string>& erros() const { return erros_; }

private:
    void linha();
    ProgressCb cb_;
    std::string atual_;
    std::vector<std::string> erros_;
};

// 7-Zip's rule for the target of an archive's link is paths::relativo_seguro: not absolute,
// no ".." part, and not the link's own folder (nothing left once the "." and empty parts are
// dropped). A target so made only ever leads down from the link's folder, through whatever
// links lie there.
//
// The failure for a link that 7-Zip's rule refuses, or that leads through an earlier link
// of the archive: the entry and its target as the archive names them.
ExtractionError link_perigoso(const fs::path& archive, const std::string& link, const std::string& destino);

// The failure extract() raises for a file-system error met while extracting `archive`:
// NotEnoughSpace (need `need`, free bytes of `dest_dir`) for a full disk or quota, else an
// ExtractionError naming the archive.
[[noreturn]] void falha_de_arquivo(const std::filesystem::filesystem_error& e, const fs::path& archive,
                                   const fs::path& dest_dir, std::uintmax_t need);

// What a failed 7-Zip run of `archive` reports, in this module's failures, for every
// caller alike: a missing or wrong password (SenhaIncorreta, the built-in ZIP reader's
// words), a full disk (NotEnoughSpace: the room `declarado` gives, else the archive's size
// times expansion_factor, and `livre` as it was when the run began), damaged data or an
// index it cannot open (ArquivoDanificado). Returns when the report says none of these.
void falha_do_7zip(const std::vector<std::string>& erros, const fs::path& archive, std::uintmax_t livre,
                   const std::function<std::uintmax_t()>& declarado = {});

// Merges the folder `src` into `dst`; files moved.
int merge_into(const fs::path& src, const fs::path& dst);

// Lower-case by Unicode rules.
std::string minusculas(std::string_view texto);

}  // namespace detail

}  // namespace tavix::extractor
