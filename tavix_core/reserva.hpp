#pragma once
// Internet Archive items as a second road to the catalogue's game files.
//
// An index supplied with the installation (data/reserva_archive.json: system -> storage
// file name -> Internet Archive URLs) names the backup addresses. Items restricted to
// logged-in accounts need the headers of an account session, which this module adds to
// every download request aimed at an Internet Archive host (downloader, segmented
// download). The session lives in a plain file that the user fills in
// (data/archive_org_sessao.json) or in a file scrambled with a key tied to the machine
// (data/.ga_state.dat). Both hold account secrets: they are written with mode 0600 and
// their contents never go to the log.
//
// Nothing here fails: a missing or broken index gives no URLs, a missing or broken session
// gives no headers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/http.hpp"

namespace tavix::reserva {

namespace fs = std::filesystem;

inline constexpr const char* DOMINIO_ARCHIVE = "archive.org";
inline constexpr const char* RAIZ_ARCHIVE = "https://archive.org/";
inline constexpr const char* ARQUIVO_INDICE = "reserva_archive.json";
inline constexpr const char* ARQUIVO_SESSAO = "archive_org_sessao.json";
inline constexpr const char* ARQUIVO_PROTEGIDO = ".ga_state.dat";

// Template of the plain session file: "_leia", then the four fields empty.
nlohmann::ordered_json modelo_sessao();

// Backup URLs of a storage file, in order of preference (only texts that begin with "http").
std::vector<std::string> urls_reserva(const std::string& system, const std::string& storage_file);

// The account-session headers for `url`: none unless e_archive(url). "Cookie" with the
// cookie pair, "Authorization: LOW <access>:<secret>" with the key pair, both when both
// pairs are set.
http::Cabecalhos cabecalhos_sessao(const std::string& url);

// Some session is configured.
bool tem_sessao();

// The URL's host is the Internet Archive domain or one of its subdomains.
bool e_archive(const std::string& url);

// Files of no flow of the programs: move the plain session into the scrambled file
// (true when there was something to move); write the plain file back from the current
// session for editing (its path); create the plain template when neither file exists (its
// path).
bool proteger();
fs::path revelar_para_edicao();
fs::path garantir_modelo_sessao();

namespace detail {

// The session object: the scrambled file's when it holds a non-empty object, else the
// plain file's, else empty.
nlohmann::json sessao();

// SHA-256 keystream XOR; the same operation in both directions.
std::string embaralhar(std::string_view dados, std::string_view semente);
// The seeds: the machine id (or a stable stand-in), and the older network-card seed (none
// when the machine has no card address).
std::string semente_atual();
std::optional<std::string> semente_antiga();
// Tests only: fixed seeds.
void definir_sementes(std::string atual, std::optional<std::string> antiga);

// Writes the scrambled file (current seed unless one is given).
void gravar_protegida(const nlohmann::json& sessao, const std::optional<std::string>& semente = std::nullopt);
nlohmann::json ler_sessao_protegida();

// JSON object of a file, cached on its modification time, size and inode.
nlohmann::json ler(const fs::path& arquivo);
void limpar_cache();

}  // namespace detail

}  // namespace tavix::reserva
