#pragma once
// The system's own catalogue as the launcher lists it: pages of games read from the store's
// `games` table, with names and covers from each console's gamelist.xml, whether each game
// is installed, and the path the runner must be given to download and open one that is not
// (`caminho_para_o_runner`, the same `-rom` EmulationStation would pass). Nothing is written.
//
// Cost: a page reads the matching store rows and filters them in memory (linear in the
// matches), but describes (gamelist look-up, file checks) only the rows of the page asked
// for. Gamelists are parsed once per modification and kept for the life of the process.
//
// Paths read from a gamelist (game entries and covers) are joined to the console folder
// through paths::juntar_seguro; an entry whose path would leave the folder is not used. A
// store row whose console or file does not name a file strictly inside the console folder
// ("../../x.zip", ".") is left out of every answer and logged once.
//
// Raises: store errors (db::ErroBanco) reach the caller; a missing or unreadable gamelist
// only costs names and covers. `baixando` never raises. Called on the launcher's background
// tasks; the index cache is guarded, so any thread may call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/db.hpp"

namespace tavix::jogos_tavix {

inline constexpr std::int64_t POR_PAGINA = 60;

struct JogoTAVIX {
    std::string system;
    std::string file;
    std::string nome;
    std::int64_t tamanho = 0;  // catalogue size plus the Switch extras it should have
    bool instalado = false;
    std::optional<std::string> real_path;  // only when installed
    std::string rom;                       // installed path, else the runner's path
    std::optional<std::string> capa;
    bool baixando = false;

    // The row the launcher's play path reads: system, file, name, real_path, disk_size.
    db::Linha como_linha() const;
};

struct Pagina {
    std::vector<JogoTAVIX> jogos;
    std::int64_t total = 0;
    std::int64_t pagina = 1;
    std::int64_t paginas = 1;
};

// "playstation", "xbox", "nintendo", "sega", "pc" or "retro".
std::string grupo_do_sistema(const std::string& system);

// The path EmulationStation would hand over for a game that is not on the disk. Raises
// paths::CaminhoInseguro for names that leave the console folder.
std::string caminho_para_o_runner(const std::string& system, const std::string& file,
                                  const std::optional<std::string>& nome = std::nullopt);

// (system, number of listable games), systems with at least one, sorted by id. Right after a
// `listar` of the whole catalogue (no filter) on the same thread, while the store and the
// gamelists are unchanged, it is counted from that listing instead of read again.
std::vector<std::pair<std::string, std::int64_t>> sistemas();

// One page of the catalogue. `busca` is matched with SQL LIKE against name and file (its
// own "%" and "_" act as wildcards); `grupo` "all" or none means every group. `limite`
// must be positive (a smaller value counts as 1).
Pagina listar(const std::string& busca = "", const std::optional<std::string>& sistema = std::nullopt,
              std::int64_t pagina = 1, std::int64_t limite = POR_PAGINA,
              const std::optional<std::string>& grupo = std::nullopt);

// The present state of one game, or none when the catalogue has no such row.
std::optional<JogoTAVIX> atual(const std::string& system, const std::string& file);

// The console's gamelist is read already (or it has none): `atual` will not parse it again.
bool indice_em_dia(const std::string& system);
// Reads the console's gamelist into the cache that `atual` uses; parses the whole file, so
// call it on a worker thread.
void aquecer_indice(const std::string& system);

// A live job exists for the game; any failure counts as false.
bool baixando(const std::string& system, const std::string& file);

}  // namespace tavix::jogos_tavix
