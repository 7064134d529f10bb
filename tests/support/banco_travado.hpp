#pragma once
// The store's write lock held by another program: the sqlite3 shell, in a process of its own,
// opens the store file, takes the write lock (BEGIN IMMEDIATE) and keeps it for `por` (or until
// this object is destroyed, or `soltar`), as a launcher busy with a long write would.
#include <chrono>
#include <filesystem>
#include <memory>

namespace tavix::plataforma::linux {
class Processo;
}

namespace tavix::teste {

class BancoTravado {
public:
    // Returns once the lock is held; raises std::runtime_error when the shell could not take it.
    explicit BancoTravado(const std::filesystem::path& banco, std::chrono::seconds por = std::chrono::seconds(600));
    ~BancoTravado();
    BancoTravado(const BancoTravado&) = delete;
    BancoTravado& operator=(const BancoTravado&) = delete;
    // Ends the other program: its lock goes with it.
    void soltar();

private:
    std::unique_ptr<plataforma::linux::Processo> shell_;
};

}  // namespace tavix::teste
