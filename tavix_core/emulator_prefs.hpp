#pragma once
// Emulator and RetroArch core choice per system, kept where every launch path reads it: the
// keys `<system>.emulator` and `<system>.core` of EmulationStation's settings file (through
// emufix). The choices offered are those `es_systems.cfg` declares for the system. The empty
// choice is "automatic": the system's recommended pair (RECOMENDADO), which is written out,
// because a missing key would drop the system to EmulationStation's first emulator. Also
// runs the dated one-time corrections of these keys (MIGRACOES) at launcher start.
//
// Nothing here raises on bad files: a missing `es_systems.cfg` empties every list and makes
// every choice read as automatic; a missing `es_settings.cfg` makes writes do nothing.
// `es_systems.cfg` is read once per process (limpar_cache forgets it). Called on the
// launcher's GUI thread; no lock on the settings file (emufix).
#include <string>
#include <utility>
#include <vector>

namespace tavix::emulator_prefs {

struct Recomendado {
    std::string emulador;
    std::string nucleo;  // empty: none
};

struct Migracao {
    std::string id;
    std::string chave;
    std::string antigo;  // empty: the key is absent or empty
    std::string novo;
};

// System -> (emulator, core) of "automatic", in table order.
extern const std::vector<std::pair<std::string, Recomendado>> RECOMENDADO;
extern const std::vector<Migracao> MIGRACOES;
// Setting holding the ids of the migrations already done, sorted.
inline constexpr const char* MARCA = "migracoes_es";

// The emulators `es_systems.cfg` declares for the system, in file order.
std::vector<std::string> opcoes_emulador(const std::string& sistema);
// The cores of the first declared emulator of that exact name.
std::vector<std::string> opcoes_nucleo(const std::string& sistema, const std::string& emulador);
// The pair "automatic" stands for, always valid against the declared emulators and cores.
std::pair<std::string, std::string> recomendado(const std::string& sistema);
// `escolhido` when not empty, else the recommended emulator.
std::string emulador_efetivo(const std::string& sistema, const std::string& escolhido = "");

// The saved choices; empty means automatic.
std::string get_emulador(const std::string& sistema);
std::string get_nucleo(const std::string& sistema);
// Saves a choice; empty returns to automatic (for the emulator: emulator and core).
void set_emulador(const std::string& sistema, const std::string& emulador);
void set_nucleo(const std::string& sistema, const std::string& nucleo);

// Runs each migration not yet done; the ids that changed a value in this run, in table
// order. A migration whose write failed is not marked done and runs again next time.
std::vector<std::string> aplicar_migracoes();

// Forgets the catalogue read from `es_systems.cfg`.
void limpar_cache();

}  // namespace tavix::emulator_prefs
