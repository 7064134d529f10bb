#pragma once
// Locks between processes, on a lock file of the program's own.
//
// A `Trava` is an open-file-description lock on the whole lock file: exclusive (one holder),
// or shared (any number of shared holders together, and no exclusive one meanwhile). The
// kernel lets it go when its holder closes it, ends or is killed, so a kill never leaves a
// lock held; the lock file itself stays where it is, empty, for the next holder. A holder is
// seen by every other open of the file, in another process or in this one, and `ocupada` /
// `ocupada_como` ask without taking the lock, so a look never makes a real holder fail.
//
// One protocol for every lock file, here and nowhere else (jobs.hpp adds the rows of a job):
//
// | rule | how |
// |---|---|
// | a lock held is the one on the name | once taken, the name must still lead to the file locked (a holder may have deleted it between this open and this lock); otherwise the name is opened and the lock taken again |
// | only a holder deletes | a lock file goes only while its deleter holds it (`Trava::apagar`, `apagar_se_livre`), never by its name after someone judged it dead |
// | no open ever blocks | every open is non-blocking and never follows a link; what is not a regular file is refused, so a FIFO, a socket or a device at the name never holds anyone |
// | a lock file can always be made where its folder takes writes | an entry at its name that cannot be the lock file (a link, a FIFO, a socket, a device, a folder with what is in it, a file of this user that may not be written) is removed first, one process at a time (the folder's own lock) |
// | names fit the file system | a name past 255 bytes maps to a bounded one (`nome_de_trava`), and so does every name made beside a game from its name |
// | a process knows its own locks by their file | device and inode of the file held, never the text of a path (a move of the games folder changes the text) |
// | an owner is a process, not a name | a lock file can lose its name while its holder lives (deleted from outside, its folder removed): where that must not end the work (a job, jobs.hpp), the holder is also recorded by its `Identidade` (process id and start time) and the file it holds (device and inode), and it holds the lock while that process runs with that file open (`segura_o_arquivo`); a bare process id never says so, since the kernel gives it to another process later |
// | a lock file made by the judge proves nothing | a look never makes a missing lock file to judge it: a fresh file nobody holds says nothing about a holder of the lost one |
//
// Nothing here raises: a lock file that cannot be opened leaves the lock not held, with the
// cause in `erro()` for callers that must report it. Every member runs on the caller's
// thread; a `Trava` is not shared between threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "tavix_core/evento.hpp"

namespace tavix::trava {

namespace fs = std::filesystem;

// How a lock is held.
enum class Modo { compartilhada, exclusiva };

class Trava {
public:
    // Opens the lock file for writing, creating it with `modo` when missing (a link there is
    // removed, never followed). A file this process may not write cannot be locked: erro()
    // says why.
    explicit Trava(const fs::path& arquivo, mode_t modo = 0600);
    ~Trava();
    Trava(const Trava&) = delete;
    Trava& operator=(const Trava&) = delete;

    // Takes the lock exclusively when no one holds it; true once held, on the file the name
    // leads to.
    bool tentar();
    // Takes the lock shared when no one holds it exclusively; true once held. Only a lock
    // file this process may write is ever held, in either mode.
    bool tentar_compartilhada();
    // Waits for the exclusive lock. With a cancel flag, looks again every `passo` and answers false
    // as soon as the flag is set; without one, waits as long as it takes.
    bool esperar(const evento::Evento* cancel = nullptr,
                 std::chrono::milliseconds passo = std::chrono::milliseconds(200));
    // Lets the lock go and closes the file.
    void soltar();
    // Deletes the lock file while its lock is held, then lets the lock go. False, with nothing
    // deleted, when the lock is not held or the name no longer leads to the locked file.
    bool apagar();
    // Makes `texto` the whole content of the held lock file (its owner's id, for the sweeps),
    // written through the locked descriptor, so it never lands in another file the name may
    // lead to by now. False, with errno set, when the lock is not held or the write fails.
    bool escrever(std::string_view texto);

    bool dono() const { return dono_; }
    explicit operator bool() const { return dono_; }
    // The mode the lock is held in (meaningful while held).
    Modo modo() const { return modo_; }
    // errno of the open, or of a lock attempt that failed for another reason than a holder.
    int erro() const { return erro_; }
    // The lock is held and the name still leads to the locked file.
    bool no_lugar() const;
    const fs::path& arquivo() const { return arquivo_; }
    // The open lock file (close-on-exec), -1 when not open: a process that keeps a copy open
    // (a game's watcher) keeps the lock held with it.
    int descritor() const { return fd_; }

private:
    bool abrir();
    bool pedir(int comando, Modo modo);
    fs::path arquivo_;
    mode_t permissao_ = 0600;
    int fd_ = -1;
    bool dono_ = false;
    Modo modo_ = Modo::exclusiva;
    int erro_ = 0;
};

// True while some open file holds the lock on `arquivo`, in either mode; false when there is
// no such file.
bool ocupada(const fs::path& arquivo);
// How the lock on `arquivo` is held by other open files: exclusive when one holds it so,
// shared when only shared holders have it; none when no one holds it or there is no file.
std::optional<Modo> ocupada_como(const fs::path& arquivo);

// Deletes the lock file `arquivo` when no one holds its lock: the lock is taken, the name
// checked, the file deleted while held, the lock let go. An entry there that no process can
// hold (a link, a file of this user that may not be written) is removed too. True when
// nothing is left at the name; false when a holder keeps it or it could not be deleted.
bool apagar_se_livre(const fs::path& arquivo);

// A process known by its id and its start time (clock ticks after the boot, field 22 of
// /proc/<pid>/stat): the kernel gives an ended process's id to another process later, never
// with the start time it had, and an exec keeps both (the program changes, the process stays).
struct Identidade {
    std::int64_t pid = 0;
    std::uint64_t inicio = 0;
    bool operator==(const Identidade&) const = default;
};

// The identity of the process `pid` while it runs; none when there is no such process, it has
// ended (a zombie), or the id is out of range.
std::optional<Identidade> identidade_de(std::int64_t pid);
// This process's identity.
Identidade minha_identidade();
// The process `quem` still runs (the same id and start time, not a zombie).
bool viva(const Identidade& quem);
// The process `quem` still runs and has the file (`dispositivo`, `inode`) open, whatever name
// that file has now, or none: a holder keeps its lock while it keeps the file it locked open,
// and while any process has it open no other file gets its inode. When the open files of a live
// `quem` cannot be read (another user's process under a restricted /proc), its identity alone
// answers.
bool segura_o_arquivo(const Identidade& quem, dev_t dispositivo, ino_t inode);

// The file name of a lock file for `nome` followed by `sufixo`: that name itself while it
// fits the file system's 255 bytes; otherwise `nome` cut at a character boundary, "~", 16
// hexadecimal digits of its SHA-256 and `sufixo`, so two long names never share a lock file.
std::string nome_de_trava(const std::string& nome, std::string_view sufixo);

}  // namespace tavix::trava
