#pragma once
// Controller setups the system writes for emulators, and the controller-enumeration child
// mode of both programs.
//
// Child mode: `atender_flag` answers "<program> --tavix-sdl-enum <SDL library> <file>
// [--eden]" by loading that SDL library at run time and writing the devices it sees to the
// file as a JSON array ({"index","guid","name","gc"} per device, SDL order, at most 16).
// A library that does not load or an SDL that does not start gives "[]". It touches no
// store and opens no window; the caller exits with 0 when it answers.
//
// `preparar` runs before each launch (runner, main thread); it never raises.
//
// Raises: `atender_flag` raises ErroSeeder when the answer file cannot be written (the
// parent then reads a blank file). Everything else is fail-soft.
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"

namespace tavix::seeder_controles {

class ErroSeeder : public Erro {
public:
    explicit ErroSeeder(const std::string& mensagem) : Erro(mensagem) {}
};

inline constexpr const char* FLAG_ENUM = "--tavix-sdl-enum";
inline constexpr const char* MODO_EDEN = "--eden";
inline constexpr int MAX_DISPOSITIVOS = 16;

// True when `argumentos` (program path first) is the child mode and the answer was written.
bool atender_flag(const std::vector<std::string>& argumentos);

// The stored manual switch of the console ("controle_manual_<system>" is "1").
bool controle_manual(const std::string& sistema);

// Before a launch: keeps EmulationStation's automatic controller setup of the console in
// line with the manual switch and gives it back when this unit turned it off for another
// emulator. Never raises.
void preparar(const std::string& sistema, const std::string& emulador);

}  // namespace tavix::seeder_controles
