#pragma once
// Makes a folder and everything below it read-only for this process, for root as well: as
// root a read-only bind mount of the folder onto itself, inside a mount namespace private to
// this process (the machine's mounts are never touched); as another user the write bits of
// every folder below are dropped. The object puts it back when it goes.
#include <filesystem>
#include <string>
#include <vector>

namespace tavix::teste {

class PastaSoLeitura {
public:
    explicit PastaSoLeitura(const std::filesystem::path& pasta);
    ~PastaSoLeitura();
    PastaSoLeitura(const PastaSoLeitura&) = delete;
    PastaSoLeitura& operator=(const PastaSoLeitura&) = delete;

    // False when the folder could not be made read-only (no private mount namespace); the
    // reason is in `motivo`.
    bool ativa() const { return ativa_; }
    const std::string& motivo() const { return motivo_; }
    // Undoes it before the object goes.
    void liberar();

private:
    std::filesystem::path pasta_;
    bool ativa_ = false;
    bool montada_ = false;
    std::vector<std::filesystem::path> sem_escrita_;
    std::string motivo_;
};

}  // namespace tavix::teste
