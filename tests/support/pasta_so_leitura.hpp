#pragma once
// A folder that takes no writes for as long as the object lives, as a read-only card does.
// A normal user gets it through the folder's permissions. Root, whom permissions do not
// stop, gets a read-only bind mount in a private mount namespace of the calling thread: the
// threads and programs that thread starts afterwards see the same folder, threads started
// before it do not, and nothing outside the process sees the mount. Where no mount
// namespace can be had, an empty folder gives way to a regular file: a folder that must be
// made and cannot.
#include <filesystem>
#include <string>

namespace tavix::teste {

namespace fs = std::filesystem;

class PastaSoLeitura {
public:
    // Makes the folder (and its parents) when missing, then read-only.
    explicit PastaSoLeitura(fs::path pasta);
    // Writable again (the mount undone, the permissions given back, or the folder back in
    // place of the file).
    ~PastaSoLeitura();
    PastaSoLeitura(const PastaSoLeitura&) = delete;
    PastaSoLeitura& operator=(const PastaSoLeitura&) = delete;

    // Empty when the folder refuses writes; otherwise why it could not be made so (a test
    // then skips).
    const std::string& indisponivel() const { return motivo_; }

private:
    enum class Modo { nenhum, permissoes, montagem, arquivo };
    // Empty on success, else what failed.
    std::string montar();
    void desfazer();
    fs::path pasta_;
    Modo modo_ = Modo::nenhum;
    std::string motivo_;
};

}  // namespace tavix::teste
