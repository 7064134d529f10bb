#pragma once
// A small disk: a tmpfs of a given size mounted over a folder for as long as the object
// lives, to fill a disk on purpose. The mount lives in a private mount namespace of the
// calling thread, as PastaSoLeitura's does: that thread, and the threads and programs it
// starts afterwards, see the small disk; threads started before it and everything outside
// the process do not. What was in the folder is hidden meanwhile and comes back after.
// Needs root (the suite runs as root); elsewhere `indisponivel` says why and a test skips.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tavix::teste {

namespace fs = std::filesystem;

// Moves the calling thread into a mount namespace of its own whose mounts never reach the
// machine's. Empty on success, else what failed.
std::string montagens_so_desta_thread();

class DiscoPequeno {
public:
    // Makes the folder (and its parents) when missing, then mounts `bytes` of tmpfs on it.
    DiscoPequeno(fs::path pasta, std::uint64_t bytes);
    ~DiscoPequeno();
    DiscoPequeno(const DiscoPequeno&) = delete;
    DiscoPequeno& operator=(const DiscoPequeno&) = delete;

    // Empty when the small disk is mounted; otherwise why it could not be.
    const std::string& indisponivel() const { return motivo_; }

private:
    fs::path pasta_;
    bool montado_ = false;
    std::string motivo_;
};

}  // namespace tavix::teste
