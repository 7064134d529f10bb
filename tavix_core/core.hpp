#pragma once
// Start-up of the shared core. Both programs call inicializar() before anything else.
#include <filesystem>

namespace tavix::core {

// Version of the core itself; the version shown to users comes from version.json.
inline constexpr const char* VERSAO = "2.7.0";

// Runs the fixed start-up order: IPv4-first resolution for the whole process, then the
// platform layer, then the install root and the data folder. `exe_dir` overrides the
// folder the root search starts from (empty: the running executable's, or the source
// tree in a development build).
void inicializar(const std::filesystem::path& exe_dir = {});

}  // namespace tavix::core
