#pragma once
// The online page's notification cues (someone entered, someone is ready, a chat line, an
// invitation): the player's preferences for them, the volume applied to the samples here
// (the system's players have no volume control), and limits that keep bursts of events
// from becoming bursts of sound.
//
// The cues are 16-bit PCM WAV files named after them in the assets folder `sons`. Each is
// scaled once per volume by (volume/100)² and kept in memory for the run.
//
// Raises: only `salvar_preferencias`, with store errors (db::ErroBanco). Playing never
// raises: a missing or unsuitable file, or no player on the system, answers false.
// Threads: any thread; the play times and the cache are guarded.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavix::sons {

// The setting holding the preferences, and its five keys.
inline constexpr const char* CHAVE = "online_sons";
inline constexpr const char* LIGADO = "ligado";
inline constexpr const char* VOLUME = "volume";
inline constexpr const char* CHAT = "chat";
inline constexpr const char* SALA = "sala";
inline constexpr const char* CONVITES = "convites";

inline constexpr int VOLUME_PADRAO = 60;
// Shortest time between two plays of one cue, and between any two cues (seconds).
inline constexpr double INTERVALO_MESMO = 1.5;
inline constexpr double INTERVALO_QUALQUER = 0.3;

// The assets folder of the cues.
inline constexpr const char* PASTA = "sons";

// {"ligado", "volume", "chat", "sala", "convites"}: the stored values over the defaults
// (true, 60, true, true, true), volume an integer clamped to 0..100 (60 when it is not a
// number), the switches as booleans. Never raises.
nlohmann::ordered_json preferencias();

// Merges the changes (only the five keys count) into the current preferences, stores the
// five keys and nothing else, and returns them. Raises db::ErroBanco.
nlohmann::ordered_json salvar_preferencias(const nlohmann::json& mudancas);

// The category key of a cue ("sala", "chat", "convites"), or none.
std::optional<std::string> categoria(std::string_view cue);

// The switches and the rate limits; when the answer is true, the time is recorded as this
// cue's last play and as the last play of any cue, before anything plays. No prefs: the
// stored ones; no time: now (seconds of the monotonic clock).
bool deve_tocar(const std::string& cue, const std::optional<nlohmann::json>& prefs = std::nullopt,
                std::optional<double> agora = std::nullopt);

// Plays the cue at the stored volume without blocking; true when it was handed to the
// player. `forcar` skips the switches and the limits and records nothing.
bool tocar(const std::string& cue, bool forcar = false);

// Seconds of the monotonic clock.
double agora();

namespace detail {

// The volume of a stored value: an integer clamped to 0..100; 60 when not a number.
int volume_de(const nlohmann::json& valor);

// A WAV file with its 16-bit samples multiplied by (volume/100)² (truncated toward zero),
// in the source's channels and rate; none when the bytes are not a PCM WAV with 2-byte
// samples, or when the rewritten header cannot hold its block align (2 × channels), byte
// rate (rate × block align) or size.
std::optional<std::string> escalar(std::string_view wav, int volume);

// Forgets the play times and the cache (tests).
void esquecer();

}  // namespace detail

}  // namespace tavix::sons
