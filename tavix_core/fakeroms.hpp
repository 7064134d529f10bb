#pragma once
// Fake ROMs: the 16-byte marker files that stand for catalogue games not yet on the disk,
// the naming rule that gives each game the name EmulationStation lists, and the
// classification of catalogue entries (metadata, art, art packs, kept archives).
#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <map>

#include "tavix_core/texto.hpp"

namespace tavix::fakeroms {

namespace fs = std::filesystem;

// "TAVIX_FAKE_ROM" followed by two zero bytes.
inline constexpr std::array<char, 16> FAKE_ROM_MARKER = {'T', 'A', 'V', 'I', 'X', '_', 'F', 'A',
                                                         'K', 'E', '_', 'R', 'O', 'M', '\0', '\0'};
inline constexpr std::string_view FAKE_ROM_TEXT = "TAVIX_FAKE_ROM";

extern const std::set<std::string> ARCHIVE_EXTS;
extern const std::set<std::string> PART_EXTS;
extern const std::map<std::string, std::string> FOLDER_ANCHOR;
extern const std::set<std::string> KEEP_ZIP;
extern const std::set<std::string> JUNK_EXTS;
extern const std::set<std::string> MEDIA_PACK_STEMS;
extern const std::set<std::string> JUNK_STEMS;
extern const std::set<std::string> ARTE_EXTS;

// A point followed by 1 to 5 lower-case ASCII letters or digits, and nothing else.
bool real_ext(std::string_view ext);

bool is_fake(const fs::path& p);
// A regular file (not a link) shorter than the marker whose bytes are its first ones, an
// empty file included: what a fake ROM cut short is. Never a game.
bool fake_incompleto(const fs::path& p);
// Hidden temporary names a fake ROM is written under, where the file system cannot make a
// file without a name, until it is whole.
inline constexpr std::string_view PREFIXO_TEMPORARIO = ".tavix-fake-";
// Every fake ROM is written aside and only takes its name once its 16 bytes are there, so a
// kill never leaves an empty or cut file at a game's name.
// Writes the marker at `p` (parents created), replacing a file there; a link at `p` is
// never followed (the link itself is replaced). Raises std::filesystem::filesystem_error.
void create_fake_rom(const fs::path& p);
// Creates the fake ROM only when nothing at all sits at `p` (no link followed): never
// replaces a file. False when something was there.
bool criar_fake_rom_novo(const fs::path& p);
// Deletes what a killed write left under PREFIXO_TEMPORARIO directly in `pasta`: only
// files holding the marker's bytes, whole or cut. How many. Never raises.
int varrer_temporarios(const fs::path& pasta);
// The fake ROM's path in the system folder; never overwrites a real file (an empty or cut
// fake ROM is made whole). Raises
// paths::CaminhoInseguro when the name would lead out of the folder once links are
// resolved.
fs::path ensure_fake_rom(const fs::path& system_dir, const std::string& sistema,
                         const std::string& file);
void remove_fake_rom(const fs::path& system_dir, const std::string& sistema,
                     const std::string& file);

std::string fake_rom_name(const std::string& sistema, const std::string& file);
std::string strip_containers(std::string_view nome);
bool mantem_pacote(const std::string& sistema, std::string_view arquivo);
bool is_junk_entry(std::string_view file);
bool e_arte(std::string_view file);
bool is_media_pack(std::string_view file);

// ASCII lower case, for extensions and system ids: the name older callers know for
// texto::minusculas_ascii.
inline std::string minusculas(std::string_view s) { return texto::minusculas_ascii(s); }

}  // namespace tavix::fakeroms
