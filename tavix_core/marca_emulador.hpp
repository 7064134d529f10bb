#pragma once
// The "the emulator started" mark between the launcher and a runner it started. The runner
// also ends with code 0 after a failed emulator or Proton check, a refused dependency window
// or a failed start, so its exit code alone cannot tell whether a game was really played.
// The launcher makes one mark per start, a file name inside a folder of its own under this
// user's private folder, and hands it to the runner in the variable VARIAVEL; the runner
// creates that file once an emulator process has started (`anotar_inicio`).
//
// Nothing here raises: a mark that cannot be had, or a file that cannot be written, just
// leaves the answer at "not started". Any thread.
#include <filesystem>
#include <optional>

namespace tavix::marca_emulador {

namespace fs = std::filesystem;

// The variable of the runner's environment that names the mark's file.
inline constexpr char VARIAVEL[] = "TAVIX_MARCA_EMULADOR";

// Runner side: creates the file named by VARIAVEL (an absolute path) when the variable is
// set; never follows a link there and never truncates anything. Repeating it is harmless.
void anotar_inicio() noexcept;

// Launcher side: one start's mark. `criar` makes a fresh 0700 folder for it (none when no
// private folder can be had); the destructor removes the folder with the file.
class Marca {
public:
    static std::optional<Marca> criar();
    ~Marca();
    Marca(Marca&& outra) noexcept;
    Marca& operator=(Marca&& outra) noexcept;
    Marca(const Marca&) = delete;
    Marca& operator=(const Marca&) = delete;

    // The file the runner creates (the value of VARIAVEL).
    const fs::path& arquivo() const { return arquivo_; }
    // Whether the runner wrote it.
    bool emulador_iniciou() const;

private:
    Marca() = default;
    void apagar() noexcept;
    fs::path pasta_;
    fs::path arquivo_;
};

}  // namespace tavix::marca_emulador
