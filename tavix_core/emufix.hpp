#pragma once
// The one way into EmulationStation's settings file `es_settings.cfg`, and the idempotent
// repairs that keep emulators able to start: batch files visible in folder systems, the
// Switch renderer preference, the RPCS3 user tree, the full repair pass, which arcade
// dependencies (BIOS and parent romsets) are still missing from a system folder, and
// fetching them (with the per-game BIOS and disk data of the MAME romset systems) before a
// game starts.
//
// The file belongs to EmulationStation: nothing here creates it. When it is absent every
// read answers none (or an empty map) and every write answers false. Each rewrite goes to a
// temporary file in the same folder (keeping the file's mode) that then replaces the old
// one, so a failed write never truncates the settings.
//
// Values are XML-escaped on writing (&, <, >, ") and unescaped on reading, so a value read
// and written back reads back the same. Names keep their stored form: per-game keys arrive
// already escaped (`switch[&quot;Game.nsp&quot;].backend`).
//
// Failures: the store primitives and the repairs never raise; they log one line with the
// tag EMUFIX and answer false, none or an empty value. Errors of the settings store (the
// SQLite one) reach the caller of the Switch renderer functions, `arcade_deps` and
// `missing_arcade_deps`.
//
// Threads: any thread may call; there is no lock, in or across processes (EmulationStation
// rewrites the whole file when it closes: the last writer wins).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavix_core/downloader.hpp"

namespace tavix::emufix {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "EMUFIX";

// Switch renderer codes.
inline constexpr const char* BACKEND_OPENGL = "0";
inline constexpr const char* BACKEND_VULKAN = "1";

// yuzu-family emulator folders under emulators/, in order of preference.
extern const std::vector<std::string> YUZU_FORKS;
// Arcade dependency files that must be real in the system folder, per system, in order.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> ARCADE_DEPS;

// `.emulationstation/es_settings.cfg` under the EmulationStation folder.
fs::path arquivo_es_settings();

// ---- the store ----

// The (unescaped) value of the first element carrying name="<nome>"; none when the file is
// absent or unreadable or nothing matches. An empty value is "", not none.
std::optional<std::string> es_get(const std::string& nome);
// Writes `<tipo name="nome" value="valor" />` on its own tab-indented line, replacing every
// line of the key or inserting it before `</config>`. True only when the file was
// rewritten; false when it already held that exact line, when it is absent, and (with a
// log line) when the name or value holds characters that would break the file or a line
// of the key shares its line with other markup.
bool es_set(const std::string& nome, const std::string& valor, const std::string& tipo = "string");
// Removes every element of the key, with its indentation and one line break. True when the
// file was rewritten.
bool es_remover(const std::string& nome);
// Per-game values of `<sistema>[&quot;G&quot;].<chave>`: stored (escaped) game text G ->
// unescaped value; a later occurrence of the same game wins.
std::map<std::string, std::string> es_game_overrides(const std::string& sistema,
                                                     const std::string& chave);

// ---- repairs ----

// Removes bat and cmd from the hidden-extension lists of the folder systems; the system
// ids whose list changed (twice when both key forms changed). Called at every launcher
// start.
std::vector<std::string> mostrar_lancador_bat();

// The stored `switch_backend` preference: "0", "1" or "".
std::string get_switch_backend();
// Stores "0" or "1" ("opengl" and "vulkan" accepted), anything else as "".
void set_switch_backend(const std::string& valor);
// Writes the preference into `<sistema>.backend` and warns about per-game overrides that
// differ; the preference, or none when there is none (nothing written).
std::optional<std::string> apply_switch_backend(const std::string& sistema = "switch");

// The existing `emulators/<fork>/user/config/qt-config.ini` files, in fork order.
std::vector<fs::path> yuzu_config_files();
// The digits of the first `backend = <digits>` line of those files, or none.
std::optional<std::string> read_yuzu_backend();

// RPCS3's hdd0 folder, from its config.yml when it names one.
fs::path rpcs3_dev_hdd0();
// Recreates the hdd0 and user folders and the user name file of RPCS3 (and of the saves
// copy); the paths created. Nothing when RPCS3 is not installed.
std::vector<std::string> repair_rpcs3();

// What the full repair pass did.
struct RelatorioReparo {
    std::optional<std::vector<std::string>> lancador_visivel;  // none: that step failed
    std::vector<std::string> rpcs3;
    std::optional<std::string> switch_backend;
    // System -> missing dependencies, in the order of ARCADE_DEPS.
    std::vector<std::pair<std::string, std::vector<std::string>>> arcade_missing;
};
// The settings page's "Reparar emuladores": each step guarded on its own. Never raises.
RelatorioReparo repair_all();

// ---- arcade dependencies ----

// The "arcade_deps" setting's entry for the system when present, else the built-in row,
// else empty.
std::vector<std::string> arcade_deps(const std::string& sistema);
// The dependencies still to fetch: not already real in the system folder and listed in the
// system's catalogue; `exclude` (compared ignoring case) is never answered.
std::vector<std::string> missing_arcade_deps(const std::string& sistema,
                                             const std::optional<std::string>& exclude = std::nullopt);

// ---- fetching them (the runner, before a game) ----

// Catalogue system the per-game BIOS files are fetched from.
inline constexpr const char* BIOS_FONTE = "mame";

// Fetches each name through the link proxy into the system folder, replacing its fake ROM
// with one rename (a real file already there is kept). The names whose install failed, in
// order; a name without a link or a failed download fails alone and the rest are still
// fetched. After a cancel every remaining name fails. Raises only when the system or TEMP
// folder cannot be created or the store fails. Worker threads.
std::vector<std::string> fetch_arcade_deps(const std::string& sistema, const std::vector<std::string>& deps,
                                           const downloader::ProgressCb& progress_cb = {},
                                           const downloader::Evento* cancel = nullptr);

// The download ladder for small catalogue files: `url`, then the proxy's stream for
// (sistema, nome), then the stream with the server's folder cache refreshed; the MD5 (when
// given) is checked after each rung. Raises the last rung's DownloadError, a DownloadError
// "servidor não entregou <nome> (hash não confere)" when the refreshed stream is still the
// wrong file, DownloadCancelled (never caught here), or ProxyError when no stream is
// configured. On return `dest` holds the file.
void download_with_fallback(const std::string& sistema, const std::string& nome, const std::string& url,
                            const fs::path& dest, const downloader::ProgressCb& progress_cb = {},
                            const downloader::Evento* cancel = nullptr,
                            const std::optional<std::string>& expected_md5 = std::nullopt);

// The BIOS zips a game of the two MAME romset systems needs beside itself (by the lower-cased
// stem of its file name); empty for any other game.
std::vector<std::string> bios_do_jogo(const std::string& sistema, const std::string& arquivo);
// Makes each BIOS of the game real in the system folder (fetched from BIOS_FONTE when
// absent) and places it beside `rom` (a hard link, else a copy). The names that failed.
// Never raises.
std::vector<std::string> garantir_bios_do_jogo(const std::string& sistema, const fs::path& rom,
                                               const downloader::Evento* cancel = nullptr);
// For a MAME romset game run from a folder other than the system folder (TEMP), mirrors its
// hard-disk data folder (<system folder>/<stem>) beside it. Never raises.
void garantir_disco_ao_lado(const std::string& sistema, const fs::path& rom);

namespace detail {

// Places `origem` at `alvo`: nothing when it is the same path or `alvo` exists; else a hard
// link, or a copy keeping the file times where links cannot be made. Raises
// std::filesystem::filesystem_error.
void colocar_ao_lado(const fs::path& origem, const fs::path& alvo);

// Outcome of a write, finer than es_set's bool: an unchanged file and a failed write both
// answer false there, but only the first means the value is in place.
enum class Escrita { Inalterado, Gravado, Falhou };
Escrita gravar(const std::string& nome, const std::string& valor, const std::string& tipo = "string");
// es_remover with the same finer outcome: Inalterado when the key was not there.
Escrita apagar(const std::string& nome);

std::string escapar(std::string_view valor);
std::string desescapar(std::string_view valor);

// The settings file's text (undecodable bytes replaced), or none when absent or unreadable.
std::optional<std::string> ler_settings();
// Replaces the settings file with `conteudo` through a temporary file in the same folder,
// keeping the file's mode. Throws std::system_error; the old file is then untouched.
void substituir_settings(const std::string& conteudo);

// Removes from `texto` every element `<k name="nome" ... />` (k lower-case letters; only
// `tipo` when given). With `linha_inteira`, the spaces and tabs before it on its line and one
// line break after it go too; otherwise all white space before it goes (line breaks
// included). The number removed.
int remover_elementos(std::string& texto, const std::string& nome,
                      const std::optional<std::string>& tipo, bool linha_inteira);

}  // namespace detail

}  // namespace tavix::emufix
