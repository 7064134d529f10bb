/*
 * Keeps a flag under a mutex; waiters test it with the lock held, so a set() cannot slip in unseen
 * before they sleep.
 */
#include "tavix_core/evento.hpp"

namespace tavix::evento {

void Evento::set() {
    {
        std::lock_guard<std::mutex> trava(mutex_);
        ligado_ = true;
    }
    cv_.notify_all();
}

void Evento::clear() {
    std::lock_guard<std::mutex> trava(mutex_);
    ligado_ = false;
}

bool Evento::is_set() const {
    std::lock_guard<std::mutex> trava(mutex_);
    return ligado_;
}

bool Evento::wait(std::chrono::milliseconds limite) const {
    std::unique_lock<std::mutex> trava(mutex_);
    return cv_.wait_for(trava, limite, [this] { return ligado_; });
}

bool Evento::wait_ou_parar(std::chrono::milliseconds limite, const std::atomic<bool>& parar) const {
    std::unique_lock<std::mutex> trava(mutex_);
    cv_.wait_for(trava, limite, [&] { return ligado_ || parar.load(); });
    // Answers from the flag, since a stop through `parar` also ends the wait.
    return ligado_;
}

// Store `parar` before calling: the empty lock lets a waiter that just read it as false fall
// asleep first, so the notify reaches it.
void Evento::acordar() const {
    { std::lock_guard<std::mutex> trava(mutex_); }
    cv_.notify_all();
}

}  // namespace tavix::evento
