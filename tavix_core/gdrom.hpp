#pragma once
// Two-piece arcade games (GD-ROM): the catalogue stores X.zip (the cartridge) and X.rar
// (the disc data) of one game; the cartridge represents the game. On the disk the game is
// roms/<system>/X.zip beside the folder roms/<system>/X with the disc's `.chd` files.
//
// The catalogue tests read the store on every call and raise only its errors.
// `fetch_data_part` raises only when the system or TEMP folder cannot be created; every later
// failure answers false with one GDROM log line. Worker threads; no lock.
#include <filesystem>
#include <optional>
#include <string>

#include "tavix_core/downloader.hpp"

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
// The stem of `file` followed by ".rar" under the same conditions as cart_for; else none.
std::optional<std::string> data_part_for(const std::string& sistema, const std::string& file);

// The game's data folder: system folder / stem of the storage file.
std::filesystem::path data_dir(const std::string& sistema, const std::string& file);
// True when the data folder holds, at any depth, a file that is not a fake ROM marker.
// Never raises.
bool is_data_installed(const std::string& sistema, const std::string& file);
// The data piece still to fetch; none when the game has none or its data is in place.
std::optional<std::string> missing_data_part(const std::string& sistema, const std::string& file);
// Downloads the data piece through the download ladder and extracts it into the system
// folder. The extraction goes to a staging folder under TEMP first, so a failed or
// cancelled one leaves the data folder as it was. True on success.
bool fetch_data_part(const std::string& sistema, const std::string& piece,
                     const downloader::ProgressCb& progress_cb = {}, const downloader::Evento* cancel = nullptr);
// Deletes the data folder of the game's data piece, when there is one (errors ignored).
void remove_data_part(const std::string& sistema, const std::string& file);

}  // namespace tavix::gdrom
