#pragma once
// How long the user has been away from keyboard and mouse, for the online controller's
// automatic away mark. A reading of the platform contract; on Linux always none (no cheap
// reading is reliable there: game mode has no desktop to ask, and a desktop session would
// show only one display protocol's windows). Any thread; never raises.
#include <functional>
#include <optional>

namespace tavix::atividade {

// Seconds since the last keyboard or mouse input anywhere on the system, or none when the
// system does not tell. Callers treat none as "unknown", never as "away".
std::optional<double> ocioso_seg();

namespace detail {
// Replaces the platform's reading (tests: a system that reports an idle time); null
// restores it.
void definir_ocioso(std::function<std::optional<double>()> leitura);
}  // namespace detail

}  // namespace tavix::atividade
