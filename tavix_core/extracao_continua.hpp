#pragma once
// Extraction of a ".7z" or ".zip" while it downloads. The archive is read through libarchive
// from a source of our own: the bytes of the partial file that the download has already
// written (followed through the download's Md5Continuo, which knows what is final and
// when the file is started over), and, for the archive's index that both formats keep at
// the end, a few range requests to the same address. Entries are extracted in the order of
// the file into the job's work folder, each read waiting for bytes that have not landed yet.
// A range request lasts only while it is needed: it stops when the extraction is asked to
// stop (the destructor, a cancel in `concluir`) and as soon as the download has brought the
// bytes it asks for, which are then read from the file. A server that trickles or stalls its
// answer therefore holds neither a cancel nor, once the download has landed, the game.
//
// Nothing here is accepted on its own: `concluir` is called only once the whole file's MD5
// matched, and it accepts the work folder only when every byte the library read is a byte
// of that very file (the same inode, never started over, the index's range answers equal to
// the file's bytes at their place). Anything the library cannot do this way (a method it
// lacks, a password, an index beyond LIMITE_INDICE, a server without ranges, a file started
// over) ends in NaoContinua with the work folder deleted: the caller then extracts after the
// download with the tools, as for every other archive.
//
// Entry names are outside input: each is reduced to its "/"-separated components other than
// empty, "." and ".." (a "\" is part of a name, as 7-Zip keeps it), joined under the work
// folder by paths::juntar_seguro_real (links resolved) and created with O_EXCL|O_NOFOLLOW; a
// name that still leads out is skipped and logged. The tree is the one `7zz x` gives: the
// names' bytes as stored (the library composes accents, so `concluir` compares the names
// with 7-Zip's listing and gives up where they differ), the permission bits 7-Zip gives
// under the umask (a file's own, none at all included; a folder's with the owner's rwx; a
// ZIP's read from its entries' attributes), a pipe's entry (as `7z a -si` stores one) as a
// plain file, the times of files, links and folders (a ZIP's NTFS time first). A link
// follows 7-Zip's rule (paths::relativo_seguro, and never through an earlier link of the
// archive): one it refuses ends the extraction with extractor::detail::link_perigoso, said
// as the tools' path says it. Nothing is written through a link; a later file of a link's
// name replaces the link. What 7-Zip may read otherwise (a ZIP name with "\", an entry
// inside a link, data past an entry's declared size, a hard link, a device or a socket)
// gives up, and the tools decide. An entry's declared size and every write are bounded by
// the free space left once the rest of the archive has landed
// (NotEnoughSpace). Out of space (by that bound, or a write that finds the disk full) it
// stops at once and asks the download to stop too (Md5Continuo::parar_download): the rest
// of the archive has no room to land in. What it wrote goes with the object, as always.
//
// Threads: the extraction runs on a thread of its own from construction; the owner's thread
// calls every member. The destructor stops it, waits for it and, unless `concluir` accepted
// the work, deletes the work folder.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tavix_core/downloader.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"

namespace tavix::extracao_continua {

namespace fs = std::filesystem;

// Block read from the partial file, and the least a wait asks for.
inline constexpr std::int64_t BLOCO = 1 << 20;
// Block of the index's range requests.
inline constexpr std::int64_t BLOCO_INDICE = 256 * 1024;
// Largest index fetched ahead of the download (the rest waits for the download instead).
inline constexpr std::int64_t LIMITE_INDICE = 64ll << 20;
// Smallest archive worth extracting while it downloads: below it the extraction after the
// download takes a moment, and the index's range requests would cost more than they save.
inline constexpr std::int64_t MINIMO = 2ll << 20;
// The extraction "follows closely" while it has read all but this many landed bytes.
inline constexpr std::int64_t PERTO = 64ll << 20;

// The archive is not extracted while it downloads (the reason in the message, for the log);
// nothing it wrote is left. Not an extraction failure: the tools extract it afterwards.
class NaoContinua : public Erro {
public:
    using Erro::Erro;
};

// True for the names this module reads: ".7z" and ".zip" (any case); not a volume of a set.
bool suportado(const fs::path& archive);

struct Opcoes {
    std::string url;          // where the index's bytes are asked for
    std::int64_t total = 0;   // the archive's size, as the catalogue gives it
    fs::path pasta;           // the job's work folder (emptied first)
    // Fraction of the archive read, from the extraction's thread.
    std::function<void(double)> progresso;
};

class Extracao {
public:
    // Starts extracting what `seguidor` follows (the download's partial file). Raises
    // NaoContinua for an archive this module does not read or a size it does not know.
    Extracao(downloader::Md5Continuo& seguidor, const fs::path& archive, Opcoes opcoes);
    ~Extracao();
    Extracao(const Extracao&) = delete;
    Extracao& operator=(const Extracao&) = delete;

    // Bytes of the archive read so far.
    std::int64_t lidos() const;
    // True while it has read something, all but PERTO of the `baixados` bytes, and has not
    // failed.
    bool perto(std::int64_t baixados) const;

    // Called after the download once the MD5 of `archive` matched: waits for the end (the
    // cancel flag stops it: ExtractionCancelled) and accepts the work folder. Raises
    // NotEnoughSpace, ExtractionCancelled, or NaoContinua (the folder deleted, and from then
    // on the caller's: the destructor leaves it alone).
    void concluir(const fs::path& archive, const evento::Evento* cancel);

    // The failure that ended the extraction while it ran out of space during the download
    // (a NotEnoughSpace, after which the download was asked to stop), once its thread has
    // ended; null otherwise.
    std::exception_ptr sem_espaco() const;

    struct Estado;

private:
    std::shared_ptr<Estado> estado_;
    std::thread trabalho_;
    bool aceita_ = false;
};

}  // namespace tavix::extracao_continua
