#pragma once
// Runs a Debian tool (7zz, zip, xorriso, mksquashfs...) that makes a fixture at test time.
#include <filesystem>
#include <string>
#include <vector>

namespace tavix::teste {

// Runs `argv` in `pasta` with PATH "/usr/bin:/bin" and LC_ALL "C.UTF-8"; throws
// std::runtime_error with the tool's output when it fails.
void rodar_ferramenta(const std::vector<std::string>& argv, const std::filesystem::path& pasta);

}  // namespace tavix::teste
