#pragma once
// The player's save folders that live inside the emulator folders of the emulators folder
// (`paths::EMULATORS_DIR`). One table, read both by the backup units (saves) and by an
// emulator's update, which carries each of these folders over (install): a save folder
// added here is backed up and survives an update alike.
//
// Both find the player's folders in any ASCII letter case, by the same rule (`grafias`):
// emulators made for Windows, and cards formatted vfat or exFAT, write "MEMSTICK", "Memcards"
// or "USER" where the table says "memstick", "memcards" or "User". A folder found under two
// spellings at once ("Memcards" and "memcards") is two folders of the player's: each is
// backed up and each is carried over.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::pastas_de_saves {

struct PastaDeSaves {
    const char* id;      // the backup unit's id
    const char* pasta;   // "<emulator folder>/<path inside it>", relative to the emulators folder
    const char* rotulo;  // the backup unit's label
    std::set<std::string> consoles;
};

// In the order the backup page lists them.
extern const std::vector<PastaDeSaves> DENTRO_DOS_EMULADORES;

// The top-level names, inside the emulator folder `emulador` (one folder of the emulators
// folder, in any letter case), that hold a save folder of the table: "memstick" for "ppsspp",
// whose saves are in "ppsspp/memstick/PSP/SAVEDATA". In the table's order, each once, as the
// table writes them; none for another folder.
std::vector<std::string> nomes_de_topo(const std::string& emulador);

// Whether two names are one name in ASCII letter case ("Memcards" and "memcards").
bool mesmo_nome(std::string_view a, std::string_view b);

// The entries of the folder `pasta` named `nome` in any ASCII letter case, as they are written
// there: the exact spelling first, then the others in name order. None when the folder cannot
// be listed (a missing one holds none).
std::vector<std::string> grafias(const std::filesystem::path& pasta, std::string_view nome);

// Every folder below `emuladores` (the emulators folder) that is the table's `p.pasta` in any
// letter case at each of its steps: "ppsspp/MEMSTICK/PSP/SAVEDATA" and
// "ppsspp/memstick/PSP/SAVEDATA" when both are there. The table's own spelling first, then
// the others in path order. A link to a folder counts as the folder.
std::vector<std::filesystem::path> no_disco(const PastaDeSaves& p, const std::filesystem::path& emuladores);

}  // namespace tavix::pastas_de_saves
