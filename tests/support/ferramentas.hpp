#pragma once
// Runs a Debian tool (7zz, zip, xorriso, mksquashfs...) that makes a fixture at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace tavix::teste {

// Runs `argv` in `pasta` with PATH "/usr/bin:/bin" and LC_ALL "C.UTF-8"; throws
// std::runtime_error with the tool's output when it fails.
void rodar_ferramenta(const std::vector<std::string>& argv, const std::filesystem::path& pasta);

// Writes at `caminho` an executable 7-Zip stand-in that never finishes on its own: it writes
// "parcial.bin" into its -o folder when `escreve_parcial`, then its pid to `pid` (the file
// appears whole, never empty), reports " 5%" and sleeps as the same process. A listing
// ("l") runs the real 7zz.
void sete_zip_sem_fim(const std::filesystem::path& caminho, const std::filesystem::path& pid,
                      bool escreve_parcial);

}  // namespace tavix::teste
