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
// Parent side: `enumerar_com_dll` asks that question of a child started from this very
// executable (two SDL copies in one process would fight over the devices), waits for it at
// most the time-out and kills it after that. `semear_ryujinx` writes Ryujinx's input setup
// from such an answer; `preparar` runs before each launch (runner, main thread) and turns
// EmulationStation's automatic controller setup off for the console while Ryujinx is its
// emulator, and gives it back afterwards. Diagnostic lines go to "controles.log" in the
// data folder, each starting with "[seeder] ".
//
// Raises: `atender_flag` raises ErroSeeder when the answer file cannot be written (the
// parent then reads a blank file); `semear_ryujinx` lets the errors of writing
// Config.json through; `set_controle_manual` lets store errors through. Everything else is
// fail-soft. All calls are made on the caller's thread; the child is waited for
// synchronously.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/erro.hpp"

namespace tavix::seeder_controles {

namespace fs = std::filesystem;

class ErroSeeder : public Erro {
public:
    explicit ErroSeeder(const std::string& mensagem) : Erro(mensagem) {}
};

inline constexpr const char* FLAG_ENUM = "--tavix-sdl-enum";
inline constexpr const char* MODO_EDEN = "--eden";
inline constexpr int MAX_DISPOSITIVOS = 16;
inline constexpr int MAX_JOGADORES_RYUJINX = 8;
inline constexpr std::chrono::seconds LIMITE_FILHO{15};
// SDL hints the Eden-mode child turns off ("0"), in this order.
extern const std::vector<std::string> DICAS_EDEN;
// Emulators that read the GUID form with the device version.
extern const std::vector<std::string> EMULADORES_YUZU;

// One device of the child's answer: {"index", "guid", "name", "gc"}, as the child wrote it.
using Dispositivo = nlohmann::ordered_json;

// True when `argumentos` (program path first) asks for the child mode: the flag first, with
// the library and the answer file after it.
bool e_modo_filho(const std::vector<std::string>& argumentos);
// True when `argumentos` (program path first) is the child mode and the answer was written.
bool atender_flag(const std::vector<std::string>& argumentos);

// The devices the SDL library at `biblioteca` sees, asked of a child process; empty on any
// failure (logged). An absolute path that does not exist starts no child.
std::vector<Dispositivo> enumerar_com_dll(const std::string& biblioteca,
                                          std::chrono::milliseconds limite = LIMITE_FILHO,
                                          bool eden = false);

// ---- GUID forms (none when the text does not hold exactly 32 hex digits) ----

// Hex digits 4-7 (the name CRC) become "0000".
std::optional<std::string> guid_sem_crc(const std::string& guid);
// The bytes as a .NET GUID prints them: b3b2b1b0-b5b4-b7b6-b8b9-b10..b15.
std::optional<std::string> guid_dotnet(const std::string& guid);
// "<index>-<.NET form of the CRC-less GUID>".
std::optional<std::string> ryujinx_id(std::int64_t indice, const std::string& guid);
// Digits 24-27 become `versao` as two little-endian bytes; unchanged when the GUID is not
// 32 characters long or the version is 0.
std::string guid_com_versao(const std::string& guid, unsigned versao);

// ---- Ryujinx ----

// One player's input entry.
nlohmann::ordered_json pro_controller(const std::string& id, const std::string& nome,
                                      const std::string& jogador);
// Entries for the game controllers of the list (all devices when none is one), at most 8.
std::vector<nlohmann::ordered_json> montar_input_config(const std::vector<Dispositivo>& dispositivos);
// Writes the input entries into `<pasta>/portable/Config.json` (default folder
// `<root>/emulators/ryujinx`, default devices: what `<pasta>/SDL2.dll` sees). False when
// the file is unreadable or there is no device; the first rewrite keeps a one-time copy
// "Config.json.tavixbak". Raises std::filesystem::filesystem_error when writing fails.
bool semear_ryujinx(const std::optional<fs::path>& pasta = std::nullopt,
                    const std::optional<std::vector<Dispositivo>>& dispositivos = std::nullopt);

// ---- per-console switch and the launch ----

// The stored manual switch of the console ("controle_manual_<system>" is "1").
bool controle_manual(const std::string& sistema);
// Stores the switch and sets EmulationStation's automatic-setup key to match. Store errors
// reach the caller; errors with EmulationStation's file are logged.
void set_controle_manual(const std::string& sistema, bool manual);

// Before a launch: keeps EmulationStation's automatic controller setup of the console in
// line with the manual switch, seeds Ryujinx, and gives the setup back when this unit
// turned it off for another emulator. Never raises.
void preparar(const std::string& sistema, const std::string& emulador);

// Launch through EmulationStation's emulator launcher (Windows): for a Switch game run by
// a yuzu-family emulator, puts the device version back into the "-p<n>guid" values when
// the program's SDL (asked in Eden mode) knows exactly one non-zero version for the
// value's vendor and product. Never raises; the command unchanged on any failure.
std::vector<std::string> versionar_guids_para_eden(std::vector<std::string> comando,
                                                   const std::string& sistema,
                                                   const std::string& emulador);

namespace detail {
// Hex digits 8-11 and 16-19, lower-cased; empty when the GUID is not 32 characters long.
std::string vendor_produto(const std::string& guid);
// The line file of this unit's diagnostics.
fs::path arquivo_log();
}  // namespace detail

}  // namespace tavix::seeder_controles
