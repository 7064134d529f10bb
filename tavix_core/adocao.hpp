#pragma once
// Adoption of games found on the disk: a game that is on the disk and playable while the
// store says it is not installed is registered as installed, offline and only with proof
// (a name that matches the catalogue; for loose files a much stricter match). Two forms:
// a game folder in a folder console, and a single loose file in any console (for xbox, a
// loose disc image).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavix_core/db.hpp"

namespace tavix::adocao {

namespace fs = std::filesystem;

// Folder names that are never game folders (compared in lower case).
extern const std::set<std::string> NAO_E_JOGO;
// Disc-index extensions.
extern const std::set<std::string> INDICE_DE_DISCO;
// Loose arcade BIOS files that are never games (lower case).
extern const std::set<std::string> BIOS_SOLTA;
// Extensions that are never a game.
extern const std::set<std::string> NUNCA_E_JOGO_EXT;

// The console folder's sub-folders sorted by name, less the names of NAO_E_JOGO; empty on a
// read error.
std::vector<fs::path> pastas_de_jogo(const fs::path& system_dir);

// What could not be adopted: each game found whose registration failed, as
// "<file name>: <cause>". Callers that report the search pass one.
using FalhasDeAdocao = std::vector<std::string>;

// Folder adoption (folder consoles) plus loose-file adoption; the number adopted.
int adotar_instalados(const std::string& sistema, FalhasDeAdocao* falhas = nullptr);

// The loose files that would be adopted, as (file, storage file), writing nothing.
std::vector<std::pair<fs::path, std::string>> arquivos_soltos_para_adotar(const std::string& sistema);
// Registers each of them as installed; the number adopted. A registration that fails
// skips the file (and lands in `falhas` when given).
int adotar_arquivos_soltos(const std::string& sistema, FalhasDeAdocao* falhas = nullptr);

// Strict match of a loose file to a catalogue row: exact name, then the same game in
// another format, then size and tolerant name together. The storage file, or none.
// `candidatos` default to the console's candidate rows.
std::optional<std::string> casar_arquivo_solto(const std::string& sistema, const std::string& nome,
                                               std::uintmax_t tamanho,
                                               const std::optional<std::vector<db::Jogo>>& candidatos = std::nullopt);

namespace detail {

int adotar_pastas(const std::string& sistema, FalhasDeAdocao* falhas = nullptr);

// The extensions EmulationStation lists for the console (es_systems.cfg), or none when the
// file is missing or does not describe it.
std::optional<std::set<std::string>> extensoes_do_es(const std::string& sistema);

// The console's rows less data pieces, art, metadata, the art pack and Switch extras.
std::vector<db::Jogo> candidatos_solto(const std::string& sistema);

// (names the disc indexes cite, stems of the index files), all in lower case.
std::pair<std::set<std::string>, std::set<std::string>> referenciados_por_indice(
    const std::vector<fs::path>& indices);

// A name without containers and real extension, trimmed, in lower case: a game compressed
// and the same game uncompressed share it.
std::string identidade(std::string_view nome);

}  // namespace detail

}  // namespace tavix::adocao
