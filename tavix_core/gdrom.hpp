#pragma once
// Two-piece arcade games (GD-ROM): the catalogue stores X.zip (the cartridge) and X.rar
// (the disc data) of one game; the cartridge represents the game.
#include <optional>
#include <string>

namespace tavix::gdrom {

// Suffix of the data piece.
inline constexpr const char* DATA_SUFFIX = ".rar";

// True for the keep-zip systems, where a sibling ".rar" holds the same game's data.
bool is_pair_system(const std::string& sistema);
// The stem of `file` followed by ".zip" when the system pairs and that name (in any case)
// is in its catalogue; else none.
std::optional<std::string> cart_for(const std::string& sistema, const std::string& file);
// A ".rar" (any case) whose cartridge is in the catalogue: it gets no fake ROM and no
// entry of its own.
bool is_redundant_data_entry(const std::string& sistema, const std::string& file);

}  // namespace tavix::gdrom
