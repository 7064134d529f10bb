#pragma once
// The player's save folders that live inside the emulator folders of the emulators folder
// (`paths::EMULATORS_DIR`). One table, read both by the backup units (saves) and by an
// emulator's update, which carries each of these folders over (install): a save folder
// added here is backed up and survives an update alike.
#include <set>
#include <string>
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
// folder), that hold a save folder of the table: "memstick" for "ppsspp", whose saves are in
// "ppsspp/memstick/PSP/SAVEDATA". In the table's order, each once; none for another folder.
std::vector<std::string> nomes_de_topo(const std::string& emulador);

}  // namespace tavix::pastas_de_saves
