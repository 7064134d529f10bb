#pragma once
// Catalogue sync: brings the store, the fake ROMs and the gamelists in line with the
// catalogue.
//
// One console at a time comes from the link proxy's storage listing into the local store
// and onto the disk: the game rows, one fake ROM per game that is not installed, the
// console's art pack and server gamelist, art tags for art already on the disk, and the
// shelf's repairs. A full run does every console the server lists and then refreshes the
// emulator and BIOS tables; an offline rebuild recreates the fake ROMs from the store
// alone. Everything runs on the caller's thread; games are never downloaded here.
//
// Cost: every step is linear in the size of the console's catalogue and of its folder
// (hash indexes, one pass each; the gamelist is read once and written at most once per
// console), and a sync of an unchanged catalogue writes nothing: no row, no setting, no
// fake ROM, no gamelist.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "tavix_core/db.hpp"

namespace tavix::sync {

namespace fs = std::filesystem;

// The common gamelist writer: the one-time backup ("gamelist.xml.tavix-bak"; a failed copy
// stops the write), then the declaration <?xml version="1.0"?>, one newline and the tree.
// Callers re-indent first when their rule says so. False on any failure, and on a gamelist
// on the disk that is not well-formed (it is left as it is).
bool save_gamelist(const fs::path& path, pugi::xml_node root);

// One file of a console's storage listing or of a manifest section.
struct EntradaDoStorage {
    std::string file;                  // name in the console's storage folder
    std::optional<std::string> name;   // display name
    std::optional<std::int64_t> size;  // bytes; none when the server gives none
    std::optional<std::string> md5;    // hex; none when the server gives none

    // From one object of a listing; none when it has no file name.
    static std::optional<EntradaDoStorage> de_json(const nlohmann::json& j);
};
// The entries of a listing that have a file name, in order.
std::vector<EntradaDoStorage> entradas_de(const nlohmann::json& lista);

// Progress words: "checking", "generating", "done", "up_to_date".
using Progresso = std::function<void(const std::string& passo)>;
// (position, total, system id) of a run over several consoles.
using AoPasso = std::function<void(int posicao, int total, const std::string& sistema)>;

// The outcome of one run. Fields in the order of the text form.
struct SyncResult {
    bool changed = false;
    int games_added = 0;
    int games_removed = 0;
    int fakes_created = 0;
    int fakes_removed = 0;
    int junk_removed = 0;
    int phantoms_removed = 0;
    int repointed = 0;
    int described = 0;
    int mirrored = 0;
    int art = 0;
    int wired = 0;
    std::string catalog_version;
    // consoles whose listing failed, or whose folder refused the fake ROMs
    std::vector<std::string> systems_failed;

    // "SyncResult(changed=True, +3/-0 games, ..., falhas=['ps2', 'gba'])"
    std::string texto() const;
};

// Brands of the launcher's grouping, in this order: playstation, xbox, nintendo, sega,
// arcade, outros.
extern const std::vector<std::string> BRANDS;
// Brand of a system id (compared in lower case); "outros" when none lists it.
std::string brand_of(const std::string& sistema);

// Whether a system name from the server may become a console: non-empty, and only lower-case
// ASCII letters, digits, "_", "+" and "-". The name becomes a folder (the console's, its
// TEMP), so anything else ("../x", "a/b", "PS2") is skipped by every road that turns server
// names into store rows or folders.
bool nome_de_sistema_valido(std::string_view nome);

// Syncs one console. Raises the proxy's error when the listing fails, or comes back
// without games while the store has games for the console; nothing local has changed then.
// A console folder that refuses the fake ROMs puts the console in systems_failed. The
// console's "nothing changed" key is kept only when every step it covers succeeded.
SyncResult sync_system(const std::string& sistema, const Progresso& progress = {},
                       bool refresh = true);

// Every console the server lists, then the emulator and BIOS tables. Names that fail
// `nome_de_sistema_valido` are skipped with a log line and count in no step. The first
// console's proxy error is raised; later ones land in systems_failed.
SyncResult sync_all_systems(const Progresso& progress = {}, const AoPasso& on_step = {},
                            bool refresh = false);

// Offline rebuild: true when every console folder of the store is missing or holds no file
// at its top level.
bool biblioteca_vazia();
// Recreates the fake ROMs of every console from the store alone. No network.
SyncResult reconciliar_local(const Progresso& progress = {}, const AoPasso& on_step = {});

// Replace the emulator or BIOS table from the manifest's section; the number of entries.
// Errors of the proxy propagate.
int sync_emulators_catalog();
int sync_bios_catalog();
// BIOS rows not installed.
std::vector<db::Bios> bios_to_install();

// Whole-manifest sync, kept for maintenance.
SyncResult sync_catalog(const Progresso& progress = {}, bool force = false,
                        const AoPasso& on_step = {});

// ---- server gamelist, art pack and local art of a console ----
// None of these raises for network, download, archive or file failures: a failed step
// gives 0 and is tried again at the next sync.

// Adds the server's entries of catalogue games that the local gamelist lacks (never
// changing one that is there) and, on folder consoles, mirrors folder entries onto root
// fake ROMs and hides dead entries inside game folders. (described, mirrored).
std::pair<int, int> sync_gamelist(const std::string& sistema,
                                  const std::vector<EntradaDoStorage>& entries);
// Fetches and spreads the console's art pack when its stamp changed; art files placed.
int sync_media_pack(const std::string& sistema, const std::vector<EntradaDoStorage>& entries);
// Fills missing or dead image, marquee and video tags from art on the disk; tags written.
int wire_local_art(const std::string& sistema);
// File consoles: re-points entries whose catalogue file changed name and removes phantom
// entries. Only entries whose file is missing from the disk are touched. (re-pointed,
// removed).
std::pair<int, int> prune_gamelist(const std::string& sistema);

namespace detail {

// (created, removed): one fake ROM per catalogue file that is neither installed nor
// represented by a skeleton folder; stray fake ROMs at the folder's root are deleted. An
// empty or cut fake ROM (what a kill left before fake ROMs were written aside) at the name of
// a row that is not installed is made whole and counts as created; what a killed write left
// under a temporary name at the folder's root goes.
std::pair<int, int> reconcile_fake_roms(const std::string& sistema,
                                        const std::vector<std::string>& arquivos);
// The same with the console's rows already read (the sync reads them once). When the
// console folder refuses the writes (read-only, no permission, full), the reconciling stops
// writing at the first refusal, logs it once and, when `falha` is given, puts the cause
// there; a name the folder cannot hold is only skipped.
std::pair<int, int> reconciliar(const std::string& sistema, const std::vector<std::string>& arquivos,
                                const std::vector<db::Jogo>& linhas,
                                std::optional<std::string>* falha = nullptr);
std::pair<int, int> descrever(const std::string& sistema, const std::vector<EntradaDoStorage>& entries,
                              const std::vector<db::Jogo>& linhas);
std::pair<int, int> podar(const std::string& sistema, const std::vector<db::Jogo>& linhas);
// Server gamelist, local art wiring and pruning on one reading of the console's gamelist,
// written once when any of them changed it; their counts go into `r`.
// The rows are taken by value and dropped once what the steps need of them is made.
// False when a step failed (the server gamelist did not come, the gamelist was not written),
// so the console is not trusted as it stands.
bool passos_do_gamelist(const std::string& sistema, const std::vector<EntradaDoStorage>& entries,
                        std::vector<db::Jogo> linhas, SyncResult& r);

// Squashed first folder of each gamelist entry inside a game folder whose file exists ->
// that folder as written. Folder consoles only (ps3 included).
std::map<std::string, std::string> skeleton_dirs(const std::string& sistema,
                                                 const fs::path& system_dir);

// "<md5>:<size>" of a storage entry; "" without an entry.
std::string stamp_of(const EntradaDoStorage* entrada);
// Key of a gamelist entry by its path text (folder games by their folder).
std::string gl_key(std::string_view raw_path);
// True when the listing's gamelist or art-pack stamp is known and differs from the stored
// one.
bool storage_meta_changed(const std::string& sistema,
                          const std::vector<EntradaDoStorage>& entries);
// (downloaded file or none, stamp). `falhou`, when given, says whether a fetch that was
// due did not bring the file.
std::pair<std::optional<fs::path>, std::string> download_storage_gamelist(
    const std::string& sistema, const std::vector<EntradaDoStorage>& entries, bool* falhou = nullptr);

// Suffixes an art file's stem loses before it is matched, tried in this order.
inline const std::vector<std::string> ART_SUFIXOS = {"-marquee", "-image",  "-thumbnail", "-thumb",
                                                     "-wheel",   "-boxart", "-fanart"};
// Squashed stem (without its art suffix) -> "./<folder>/<file>", first wins.
std::unordered_map<std::string, std::string> art_index(const fs::path& system_dir,
                                                       const std::vector<std::string>& pastas);

// Lower case by Unicode rules; bytes that are not UTF-8 stay as they are.
std::string minusculas(std::string_view s);

}  // namespace detail

}  // namespace tavix::sync
