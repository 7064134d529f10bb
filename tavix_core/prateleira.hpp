#pragma once
// The shelf: keeps each console's gamelist entries pointing at the games on the disk.
// Whoever puts a game on the disk closes the install here: the fake ROM goes, the gamelist
// entry that carries the game's name and cover follows the installed game, and the store
// records the real path. Also the offline matching of a name to the catalogue, the
// skeleton-folder look-up and the PS3 specifics (the anchor file, opening disc images).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "tavix_core/extractor.hpp"

namespace tavix::prateleira {

namespace fs = std::filesystem;

// Hides the dead entries inside game folders of a tree the caller holds and will write:
// entries whose relative path has a "/", that are not hidden yet and whose file does not
// exist get the text of their first `hidden` child set to "true" (the child is added when
// missing). Returns how many were marked.
int marcar_entradas_mortas(pugi::xml_node root, const fs::path& system_dir);

// Un-hides one entry: removes its first `hidden` child and a trailing " (stub)" of its
// name. False, with nothing changed, when the entry was not hidden.
bool mostrar_no_gamelist(pugi::xml_node game);

// Extensions EmulationStation lists as games in folder consoles.
extern const std::set<std::string> EXT_QUE_O_ES_LISTA;
// PS3 disc images, and the companion files that may sit beside one.
extern const std::set<std::string> DISCO_PS3_EXTS;
extern const std::set<std::string> ACOMPANHAM;

// Tolerant key: bracket and parenthesis groups removed, lower case, every run of
// characters other than a-z and 0-9 turned into one space, trimmed.
std::string norm_key(std::string_view s);
// Squashed key: lower case, only Unicode letters and digits.
std::string squash_key(std::string_view s);

// The storage file of the console's catalogue row that `chave` names, from the strongest
// proof to the weakest (a unique size, the file name or stem, the fake ROM's stem, the
// tolerant key, the squashed key); none when nothing matches.
std::optional<std::string> casar_no_catalogo(const std::string& sistema, const std::string& chave,
                                             std::optional<std::int64_t> tamanho = std::nullopt);
// Builds the console's match index on the calling thread now (or keeps the one that is still
// current), for a caller about to match many names: without it, a console's first match on
// a thread scans the rows instead, and only the second builds the index.
void preparar_casamento(const std::string& sistema);
// The exact catalogue key of a storage file: itself when it has a row, else the match of
// its stem.
std::optional<std::string> chave_do_catalogo(const std::string& sistema,
                                             const std::string& storage_file);
// The first fake ROM below a folder, in path order.
std::optional<fs::path> fake_rom_em(const fs::path& pasta);

struct Esqueleto {
    fs::path pasta;
    fs::path fake_rom;
};
// A skeleton folder of the console with another name but the same tolerant key.
std::optional<Esqueleto> pasta_do_esqueleto(const fs::path& system_dir, const std::string& nome);

// Makes the entry of `antigo` follow `alvo`, keeping its name and art; true when the
// gamelist was re-pointed and written.
bool reapontar_gamelist(const fs::path& system_dir, const fs::path& antigo, const fs::path& alvo);
// The same for many games on one read and one write of the gamelist, each pair (antigo,
// alvo) in turn; the number of pairs re-pointed, 0 when nothing was written.
int reapontar_gamelist_em_lote(const fs::path& system_dir,
                               const std::vector<std::pair<fs::path, fs::path>>& pares);
// Hides the tool files of a game folder (a no-op where the platform cannot hide files).
int esconder_lixo_do_jogo(const fs::path& pasta, const fs::path& lancavel,
                          const std::vector<fs::path>& manter = {});
// Bytes of a file, or of all files below a folder; 0 for a missing path.
std::int64_t tamanho_em_disco(const fs::path& p);
// Closes an install: the gamelist entry follows `lancavel`, the fake ROMs go, the row is
// marked installed with `alvo`. True when the entry was re-pointed.
bool registrar_instalado(const std::string& sistema, const std::string& storage_file,
                         const fs::path& system_dir, const fs::path& alvo,
                         const std::optional<fs::path>& lancavel = std::nullopt,
                         const std::optional<fs::path>& antigo = std::nullopt);
// Writes "<nome_base>.m3u" in the ps3 folder pointing at the file that opens the game.
std::optional<fs::path> ancora_ps3(const fs::path& system_dir, const std::string& nome_base,
                                   const fs::path& alvo);
// The only disc image of a folder that holds nothing else but companions.
std::optional<fs::path> imagem_solta(const fs::path& pasta);
// Opens a PS3 disc image into `destino`; none (destination removed) when it cannot be
// opened or is no PS3 disc. A cancellation is raised again.
std::optional<fs::path> extrair_iso_ps3(const fs::path& iso, const fs::path& destino,
                                        const extractor::ProgressCb& progress_cb = {},
                                        const extractor::Evento* cancel = nullptr);

}  // namespace tavix::prateleira
