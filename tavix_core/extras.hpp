#pragma once
// Switch updates and DLC ("extras"): told apart from games by the TitleID in the file
// name, kept in the store's `extras` table, fetched loose into the console folder beside
// the game (only the newest update stays) and hidden in the gamelist. For every system
// without extras nothing here finds an extra.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"

namespace tavix::extras {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "EXTRAS";

// Systems with extras (compared in lower case).
extern const std::set<std::string> SISTEMAS;
inline constexpr const char* UPDATE = "update";
inline constexpr const char* DLC = "dlc";
// Extensions of Switch games and extras (compared in lower case).
extern const std::set<std::string> EXTS;
// Seconds after which a system's extras are listed again.
inline constexpr std::int64_t VALIDADE_DA_LISTA = 21600;
// Prefix of the settings key of a system's last successful listing.
inline constexpr const char* CHAVE_LISTADOS = "extras_listados:";

// The record that goes into the `extras` table.
using EntradaDeExtra = db::EntradaExtra;

struct Classe {
    std::string tipo;      // UPDATE or DLC
    std::string base_tid;  // TitleID of the base game, upper case
    bool operator==(const Classe&) const = default;
};

// Result of a download run: file names downloaded, failed, and older updates deleted.
struct Resultado {
    std::vector<std::string> baixados;
    std::vector<std::string> falhas;
    std::vector<std::string> apagados;
};

// ---- classification (pure, on names) ----

bool tem_extras(const std::string& sistema);
// The first group of 16 hexadecimal digits between square brackets, upper-cased.
std::optional<std::string> title_id_de(std::string_view texto);
// N of the first "[vN]" group (v in either case).
std::optional<std::int64_t> versao_de(std::string_view texto);
// Kind and base TitleID of an update or DLC TitleID; none for anything else.
std::optional<Classe> classificar(std::string_view tid);
// Kind and base TitleID when `sistema` has extras and the last path component of `nome`
// carries an update or DLC TitleID.
std::optional<Classe> do_arquivo(const std::string& sistema, std::string_view nome);
bool e_extra(const std::string& sistema, std::string_view nome);
// The TitleID of `nome` when the system has extras and it is a base game's TitleID.
std::optional<std::string> base_tid_do_jogo(const std::string& sistema, std::string_view nome);
// Dotted version ("1.3.0") shown in the file name outside bracket groups; empty when none.
std::string versao_legivel(std::string_view nome);

// ---- catalogue side ----

struct Separado {
    nlohmann::json jogos = nlohmann::json::array();  // the entries that stay games, in order
    std::vector<EntradaDeExtra> extras;
};
// Splits a storage listing (objects with at least `file`, `size`, `md5`) into games and
// extra records (origem = `origem`, else the system).
Separado separar(const std::string& sistema, const nlohmann::json& entradas,
                 const std::optional<std::string>& origem = std::nullopt);
// The entries of "dlcs/<system>" from the link proxy; empty when the storage has no such
// folder; none when it cannot be known.
std::optional<nlohmann::json> listar_do_servidor(const std::string& sistema, bool refresh = false);
// Lists the dlcs folder and merges it with the console-side extras (`do_console`; none:
// those the table has). Number of extras now in the table; none for a system without
// extras.
std::optional<std::int64_t> atualizar_catalogo(
    const std::string& sistema,
    const std::optional<std::vector<EntradaDeExtra>>& do_console = std::nullopt,
    bool refresh = false);
// Lists again when the last successful listing is 6 hours old or more. Never raises.
void talvez_atualizar_catalogo(const std::string& sistema);
// Removes the phantom console "dlcs" that older listings made; rows removed.
std::int64_t limpar_console_de_extras();
// Moves extras stored as catalogue games into the `extras` table; rows moved.
std::int64_t migrar_do_catalogo();
// Sets installed/disk_size of each row from the disk; number present.
std::int64_t conferir_disco(const std::string& sistema);
// The path of `file` in the console folder when it is a real file there.
std::optional<fs::path> no_disco(const std::string& sistema, const std::string& file);

// ---- one game's extras ----

std::optional<db::Extra> atualizacao_mais_nova(const std::vector<db::Extra>& linhas);
// The newest update of the catalogue (if any), then every DLC in file order.
std::vector<db::Extra> desejados(const std::string& sistema, const std::string& base_tid);
std::vector<db::Extra> faltando(const std::string& sistema, const std::string& jogo);
std::int64_t tamanho_catalogo(const std::string& sistema, const std::string& jogo);
std::int64_t tamanho_faltando(const std::string& sistema, const std::string& jogo);
std::int64_t tamanho_no_disco(const std::string& sistema, const std::string& jogo);
// Installed-game rows as maps, a Switch row's disk_size plus its extras on the disk.
std::vector<db::Linha> com_extras_no_tamanho(const std::vector<db::Jogo>& linhas);
// Progress text of one extra (n-th DLC of `total`).
std::string texto_do_extra(const db::Extra& linha, int n, int total);

// A download function with the arguments and result of downloader::download.
using FuncaoDeDownload = std::function<fs::path(
    const std::string& url, const fs::path& destino, const downloader::Evento* cancel,
    const downloader::Evento* pause, const downloader::ProgressCb& progress_cb,
    std::int64_t expected_total)>;

struct OpcoesBaixar {
    std::function<void(const std::string&)> aviso;  // each progress text
    downloader::ProgressCb progresso;               // byte progress
    const downloader::Evento* cancel = nullptr;
    const downloader::Evento* pause = nullptr;
    FuncaoDeDownload cdn;                           // none: downloader::download
    std::function<void(const std::string&)> log;    // none: this module's log
};
// Downloads the game's missing extras, keeps one update, re-applies a translation after
// an update change and hides the extras in the gamelist. Only a user cancel escapes.
Resultado baixar(const std::string& sistema, const std::string& jogo,
                 const OpcoesBaixar& opcoes = {});
// Deletes every extra file of the game in the console folder; bytes freed.
std::int64_t apagar_do_jogo(const std::string& sistema, const std::string& jogo);

// ---- gamelist side ----

// Hides the entries of the given file names (`criar` may create hidden entries); number of
// entries changed, 0 when nothing was written.
int esconder_no_gamelist(const std::string& sistema, const std::vector<std::string>& criar = {},
                         const std::vector<std::string>& so_esconder = {});
// Every real extra file lying loose in the console folder.
std::vector<fs::path> extras_no_disco(const std::string& sistema);
// Lower-case names of the extras of the table and of the disk.
std::set<std::string> nomes_conhecidos(const std::string& sistema);
// Hides every known extra, creating hidden entries for those on the disk.
int esconder_conhecidos(const std::string& sistema);

}  // namespace tavix::extras
