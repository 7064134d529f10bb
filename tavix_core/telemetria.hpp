#pragma once
// Download and install events, queued in the store and delivered to the telemetry service
// in batches by one background sender per process. Recording never waits on the network
// and no failure of this module ever reaches the caller. Without a service address in the
// configuration file nothing is sent or tried: the events wait in the queue (at most
// MAX_FILA) and one log line per process says that telemetry is off.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::telemetria {

// Rows kept in the queue after every enqueue (the newest ones).
inline constexpr int MAX_FILA = 500;
// Events per POST.
inline constexpr int LOTE = 100;
// Time-out of one POST.
inline constexpr std::chrono::seconds TIMEOUT{5};
// Waits after a failed delivery, in seconds; the last one repeats.
inline constexpr std::array<int, 3> RECUOS{30, 120, 600};
// The sender wakes up on its own this often (seconds).
inline constexpr int ESPERA_OCIOSA = 60;
// Pause after an unexpected error of the sender loop (seconds).
inline constexpr int PAUSA_ERRO = 30;
// Longest download source, in characters.
inline constexpr std::size_t ORIGEM_MAX = 32;

inline constexpr const char* TABELA = "telemetry_queue";
inline constexpr const char* CAMINHO_EVENTOS = "/api/telemetry/events";
// Key of the bootstrap file (data/tavix_bootstrap.json) that holds the service's base
// address (scheme, host and any prefix before CAMINHO_EVENTOS). Absent: nothing is sent.
inline constexpr const char* CHAVE_ENDERECO = "telemetry_base";
inline constexpr const char* USER_AGENT = "TAVIX-Telemetria/1.0";
inline constexpr const char* TAG = "TELEMETRIA";
inline constexpr const char* NOME_THREAD = "tavix-telemetria";

// The caller's fields of an event, in the order given.
using Campos = nlohmann::ordered_json;

// Queues one event and wakes the sender (starting it when this process has none alive).
// Does nothing when switched off or when the name is empty.
void registrar(const std::string& evento, const Campos& campos = Campos::object());
// Queues "download_" + status, with `download_type` "game" and `server` the current
// source unless the caller gave them.
void registrar_download(const std::string& status, const Campos& campos = Campos::object());
// Sets the download source carried by the events that follow (cut to ORIGEM_MAX
// characters); an empty value is ignored.
void origem_atual(const std::string& valor);
// Switches on, creates the table, starts the sender when none is alive and wakes it.
void iniciar();
// The installation's identifier, created on first use; empty when the store fails.
std::string installation_id();
// Switches off; the sender ends at its next wake-up.
void desligar();
// Rows in the queue; 0 on any error.
std::int64_t pendentes();

namespace detail {

// The event object: eid, event, t, then the caller's fields (a caller's eid, event or t
// replaces the standard value in place).
Campos montar_evento(const std::string& evento, const Campos& campos);
// The body of one POST for these events.
Campos montar_lote(const std::vector<Campos>& eventos);
// Current download source.
std::string origem();
// Wait in seconds after the given number of earlier consecutive failures (0-based).
int recuo(int falhas);
// The POST address, or empty when the service is not configured.
std::string endereco();
// Length of one second of the sender's waits (idle wake-up, back-off, error pause).
// Tests shorten it; the schedule itself stays in seconds.
void definir_segundo(std::chrono::nanoseconds duracao);
// Waits until no sender thread of this process is alive; true when none is.
bool aguardar_fim(std::chrono::milliseconds limite);

}  // namespace detail

}  // namespace tavix::telemetria
