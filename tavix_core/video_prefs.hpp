#pragma once
// The video driver (renderer) of each system, chosen from the launcher's emulators page. Which
// setting holds the renderer and which values it takes is read from EmulationStation's
// features file (otimizador::emulador): the feature of the emulator in use whose label is
// "VIDEO" or one of its variants. The choice is kept in the settings store (`video_<system>`:
// the feature key, the chosen value and the value the key held before the first change) and
// written at once into `es_settings.cfg`. Automatic gives back that earlier value, or removes
// the key when there was none. The Switch with a yuzu-family emulator keeps its own renderer
// preference (emufix's Switch functions); this module only exposes it.
//
// Errors of the settings file are emufix's (false, nothing raised); set_video and get_video
// let store errors through; reafirmar catches everything. Called from the emulators page and
// the runner's pre-launch pass; no lock.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavix::video_prefs {

// Feature labels that mark a renderer, in order of preference.
extern const std::vector<std::string> ROTULOS_VIDEO;

// A choice as the page shows it: the name and the hint in the player's language.
struct Opcao {
    std::string rotulo;
    std::string valor;  // what gets written
    std::string dica;   // "" for none
    bool operator==(const Opcao&) const = default;
};

// (feature key, options) of the emulator for the system; ("", {}) when nothing to choose.
std::pair<std::string, std::vector<Opcao>> opcoes(const std::string& sistema, const std::string& emulador);
// The chosen value; "" for Automatic.
std::string get_video(const std::string& sistema, const std::string& emulador);
// Stores and writes the choice; "" or a value not offered means Automatic.
void set_video(const std::string& sistema, const std::string& emulador, const std::string& valor);
// Writes the stored choice again before a launch; the value, or none. Never raises.
std::optional<std::string> reafirmar(const std::string& sistema);
// True when the emulator declares `disableautocontrollers` for the system.
bool tem_controle(const std::string& sistema, const std::string& emulador);

namespace detail {
// Display name of a choice ("Direct3D11" -> "DirectX 11", "glcore" -> "GLCORE").
std::string amigavel(const std::string& nome);
}  // namespace detail

}  // namespace tavix::video_prefs
