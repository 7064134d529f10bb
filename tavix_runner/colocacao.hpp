#pragma once
// Placement of a downloaded game on the shelf, and its discard.
//
// Keeping moves the game's TEMP item (the top-level file or folder in the storage system's
// TEMP that holds the launchable path) into the system folder by the per-system rules: the
// fake ROM goes, folder consoles fill their skeleton folder and the gamelist entry follows
// the game, a PS3 game gets its ".m3u" anchor, a lone game file is lifted out of its
// folder. The store then records the real path and the size on disk. Discarding deletes the
// job with its TEMP copy, marks the game not installed and puts the fake ROM back.
//
// Nothing here replaces a real game: what stands at a destination is deleted only when it
// is a fake ROM or a skeleton folder (fake ROMs, ".txt" and ".nfo" files, or nothing);
// anything else stops the placement (ErroColocacao) and the game stays in TEMP.
//
// Here `sistema` is always the storage system. No Tk: every function runs on whichever
// thread calls it (the download worker or the window's thread), one at a time per game.
// `keep_game` and the TEMP look-ups never raise; `discard_game` raises only the store's
// errors; `replace_path` and `finalize_install` raise ErroColocacao and file-system errors.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "tavix_core/erro.hpp"
#include "tavix_runner/runner.hpp"

namespace tavix::runner::colocacao {

namespace fs = std::filesystem;

// A placement that would delete something that is not a fake ROM or a skeleton.
class ErroColocacao : public Erro {
public:
    explicit ErroColocacao(const std::string& mensagem) : Erro(mensagem) {}
    explicit ErroColocacao(const i18n::Frase& frase) : Erro(frase) {}
};

// Systems whose games sit on the shelf as folders.
extern const std::set<std::string> FOLDER_GAME;
// Container extensions, never given to an installed file.
extern const std::set<std::string> CONTAINER_EXTS;
// Files that do not count as siblings of a single game file.
extern const std::set<std::string> COMPANHEIRAS;

// The game's folder in TEMP: TEMP/<storage file's stem, one more ".7z" stripped>.
std::optional<fs::path> pasta_em_temp(const std::string& sistema, const std::string& storage_file);
// The same folder with " (disco)": a PS3 image opened from a package.
std::optional<fs::path> pasta_do_disco(const std::string& sistema, const std::string& storage_file);
// The top-level TEMP file or folder that holds `lancavel`; `lancavel` itself outside TEMP.
fs::path temp_item(const std::string& sistema, const fs::path& lancavel);

// Whether `caminho` lies inside the storage system's TEMP folder once links are resolved
// (TEMP itself does not count): a copy there is a download, never a game on the shelf.
bool em_temp(const std::string& sistema, const fs::path& caminho);
// The console's TEMP folder, made when missing; jobs::JobSemTrava naming what is in the way
// (a file, a FIFO or a link at TEMP or above it) or the folder, with the cause and what to do,
// when it cannot be made (a read-only card, a file in its place).
fs::path criar_temp(const std::string& sistema);
// The game (the job's storage file) whose TEMP copy holds `caminho`, found through the job
// rows and the store's real paths; none when `caminho` is not inside TEMP or no game owns it.
std::optional<std::string> jogo_do_caminho_em_temp(const std::string& sistema,
                                                   const fs::path& caminho);
// A download names its own files: the launchable and every path read from a playlist or a
// disc index of the game (".m3u" lines, ".cue" tracks) must lie inside the game's own TEMP
// item (its folder, its opened disc, or the downloaded file `baixado`). Raises
// ErroColocacao, naming the path, otherwise.
void conferir_caminhos_do_jogo(const std::string& sistema, const std::string& storage_file,
                               const std::optional<fs::path>& baixado, const fs::path& lancavel);

// File name on the shelf for a file item (see the keep rules).
std::string install_name(const std::string& fake_name, const fs::path& item);
// Replaces what stands at `dest` (a fake ROM or a skeleton folder only) by `src`.
void replace_path(const fs::path& dest, const fs::path& src);
// Places the item; the installed path the store records, or none.
std::optional<fs::path> finalize_install(const std::string& sistema, const fs::path& system_folder,
                                         const fs::path& item, const fs::path& lancavel,
                                         const std::string& storage_file);

// The catalogue key of the storage file, with its log lines; none when not in the catalogue.
std::optional<std::string> chave_do_catalogo(const std::string& sistema,
                                             const std::string& storage_file);
// Places and records the game; the installed path, or none after a logged failure, whose
// cause, in the player's language, goes to `motivo` when given.
std::optional<fs::path> keep_game(const std::string& sistema, const std::string& storage_file,
                                  const fs::path& lancavel, i18n::Frase* motivo = nullptr);
// Discards the download and restores the fake ROM. A job that another live process owns
// (the game opened again meanwhile) is left as it is, with its files and the game's record.
void discard_game(const std::string& sistema, const std::string& storage_file);

// Launchable of a complete TEMP copy whose job is `ready`, or none.
std::optional<fs::path> copia_completa_em_temp(const std::string& sistema,
                                               const std::string& storage_file);
// Launchable of the copy kept on the shelf, or none; a real path inside TEMP is no kept copy.
std::optional<fs::path> copia_no_disco(const std::string& sistema, const std::string& storage_file);

// What the store's installed copy that is not on the disk came to (see instalado_sumiu).
enum class Sumido {
    limpo,     // the row no longer says installed, and the fake ROM is back
    mudou,     // the row names another copy by now: look again
    de_outro,  // another live process has the game (it may be shelving it): nothing touched
};

// The store says the game is installed at `real_path`, and nothing is there. Another runner
// may be shelving this very game: it has moved the copy out of TEMP and not yet written the
// row. So the row is cleared only under the job's claim, and only while it still names that
// copy; the claim is let go before returning. Store errors propagate.
Sumido instalado_sumiu(const std::string& sistema, const std::string& storage_file,
                       const std::string& real_path);

// The download worker's first step, under the job's claim: a complete TEMP copy, moved to
// the shelf first unless the keep mode is `temp`; else the game's copy on the shelf, when
// another runner shelved it since this one started. None: the game must be downloaded. The caller logs which copy it
// launches. Never raises.
std::optional<CopiaPronta> reusar_copia_em_temp(const std::string& sistema,
                                                const std::string& storage_file);

}  // namespace tavix::runner::colocacao
