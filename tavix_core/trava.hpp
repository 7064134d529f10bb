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
// Nothing here raises: a lock file that cannot be opened leaves the lock not held, with the
// cause in `erro()` for callers that must report it. Every member runs on the caller's
// thread; a `Trava` is not shared between threads.
#include <chrono>
#include <filesystem>
#include <optional>

#include <sys/types.h>

#include "tavix_core/evento.hpp"

namespace tavix::trava {

namespace fs = std::filesystem;

// How a lock is held.
enum class Modo { compartilhada, exclusiva };

class Trava {
public:
    // Opens the lock file for writing, creating it with `modo` when missing (a link there is
    // refused). A file this process may not write cannot be locked: erro() says why.
    explicit Trava(const fs::path& arquivo, mode_t modo = 0600);
    ~Trava();
    Trava(const Trava&) = delete;
    Trava& operator=(const Trava&) = delete;

    // Takes the lock exclusively when no one holds it; true once held.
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

    bool dono() const { return dono_; }
    explicit operator bool() const { return dono_; }
    // The mode the lock is held in (meaningful while held).
    Modo modo() const { return modo_; }
    // errno of the open, or of a lock attempt that failed for another reason than a holder.
    int erro() const { return erro_; }
    // The open lock file (close-on-exec), -1 when not open: a process that keeps a copy open
    // (a game's watcher) keeps the lock held with it.
    int descritor() const { return fd_; }

private:
    bool pedir(int comando, Modo modo);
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

}  // namespace tavix::trava
