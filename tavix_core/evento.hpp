#pragma once
// The cancel and pause flags of a job, and the one failure every cancel raises.
//
// `Evento` is a flag one thread sets and others test or wait on (a mutex and a condition
// variable; every wait is timed). A job owns one cancel flag and one pause flag and hands
// pointers to them to each step it runs (download, extraction, extras, translations), so
// one set() stops whichever step is running. The owner keeps the flag alive until every
// step that received it has returned.
//
// Thread-safety: every member may be called from any thread at any time; set() wakes
// every waiter at once. Nothing here throws.
//
// `Cancelamento` is the common base of the steps' cancel failures (DownloadCancelled,
// ExtractionCancelled, TraducaoCancelada): a caller that stops a whole job catches this
// one type. It is a mix-in beside each step's own error base, so those hierarchies stay
// as they are (DownloadCancelled is not a DownloadError).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavix::evento {

class Evento {
public:
    Evento() = default;
    Evento(const Evento&) = delete;
    Evento& operator=(const Evento&) = delete;

    // Raises the flag and wakes every waiter.
    void set();
    // Lowers the flag.
    void clear();
    bool is_set() const;
    // True as soon as the flag is set; false when `limite` passed first.
    bool wait(std::chrono::milliseconds limite) const;
    // Like wait, but also returns (false) once `parar` is true and acordar() was called.
    bool wait_ou_parar(std::chrono::milliseconds limite, const std::atomic<bool>& parar) const;
    // Wakes every waiter without setting the flag (they check their own stop condition).
    void acordar() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool ligado_ = false;
};

// Base of every failure that means "the user cancelled". Catch it by reference; the
// concrete exception also derives from tavix::Erro through its own module's hierarchy.
class Cancelamento {
public:
    virtual ~Cancelamento() = default;

protected:
    Cancelamento() = default;
    Cancelamento(const Cancelamento&) = default;
    Cancelamento& operator=(const Cancelamento&) = default;
};

}  // namespace tavix::evento
