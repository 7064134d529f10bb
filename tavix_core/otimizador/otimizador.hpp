#pragma once
// The graphics optimiser: the measured machine is summed up as a performance tier, the tier
// selects a preset of the system's emulator from the preset catalogue, and the preset becomes
// keys of EmulationStation's settings file, written only when the features file declares the
// key with that value for the emulator that will run.
//
// Rules: nothing here may stop a game from opening (every public operation catches, logs
// with EMUFIX "OTIMIZADOR ..." and answers its neutral value); undo restores the earlier
// value or removes a key that did not exist, never writes an empty value in its place; a
// per-game value set by the user is never overwritten; only keys the optimiser wrote itself,
// kept with their earlier values in the `otimizador_aplicado` setting, are ever undone.
// The record is stored before a key is written, so a key is never left without its undo.
//
// Presets are applied only before a launch on Windows; on Linux the launcher's graphics
// page switches the optimiser on and off, and switching off undoes the record.
// Any thread may call; no lock (the record setting is rewritten whole; last writer wins).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::otimizador {

namespace fs = std::filesystem;

inline constexpr const char* CHAVE_ATIVO = "otimizador_ativo";
inline constexpr const char* CHAVE_APLICADO = "otimizador_aplicado";
inline constexpr const char* CHAVE_SERVIDOR = "graphics_profiles";

struct Preset {
    std::string system;
    std::string emulador;
    std::optional<std::string> faixa;
    std::vector<std::pair<std::string, std::string>> chaves;  // feature key -> value, in order
    std::vector<std::string> descartadas;
    std::string motivo;

    explicit operator bool() const { return !chaves.empty(); }
    std::string resumo() const;
};

// The preset file supplied with the program.
fs::path arquivo_perfis();
// Emulator (lower case) -> tier -> feature key -> value: the `graphics_profiles` setting when
// it holds a non-empty map, else the preset file; empty (logged) when neither can be read.
nlohmann::ordered_json catalogo();

bool ativo();
void definir_ativo(bool valor);
Preset previa(const std::string& system, const std::string& arquivo = "");
std::vector<std::string> aplicar(const Preset& preset);
std::vector<std::string> restaurar(const std::string& system);
std::vector<std::string> aplicado_em(const std::string& system);
std::vector<std::string> aplicar_antes_do_lancamento(const std::string& system,
                                                     const std::string& arquivo = "");

namespace detail {
// System -> full key -> earlier value (null: the key did not exist), from the setting.
nlohmann::ordered_json ler_registro();
// The emulator EmulationStation would pass for the system: its `<system>.emulator` key,
// else the first emulator `es_systems.cfg` declares for it; "" when none.
std::string emulador_padrao(const std::string& system);
}  // namespace detail

}  // namespace tavix::otimizador
