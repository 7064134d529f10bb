#pragma once
// The part of online play that has no window: where the room service is, which games may go
// into a room and with which RetroArch core, how a game is described to the service, which
// catalogue games a player can find by name, the version fingerprint both sides of a match
// must share, the runner's netplay arguments, the nickname RetroArch shows, and whether the
// local RetroArch already listens.
//
// State: two values cached for the run (the netplay core set and the online systems),
// guarded, so any thread may call. A change to es_features.cfg or to the catalogue's
// systems is seen at the next start.
//
// Raises: `argumentos` raises std::invalid_argument for a mode other than host, client or
// spectator. `buscar` and `sistemas_online` turn store errors into empty results; the other
// listings (`jogos_instalados`, `recomendados`, `achar`) and `preparar` let store errors
// (db::ErroBanco) reach the caller. The rest never raise.
//
// Cost: `buscar` is one indexed query plus one catalogue look-up per returned game;
// `versao` stats two files.
//
// Not in this build: the Windows branches (EmulationStation's systems file deciding the
// core, the Windows fingerprint, the nickname written to EmulationStation's settings and
// retroarch.cfg).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"

namespace tavix::online {

// TCP port on which the host player's RetroArch listens for netplay.
inline constexpr int PORTA_RETROARCH = 55435;

// The built-in address of the room service.
inline constexpr const char* URL_PADRAO = "wss://online.tavix.cloud/online/ws";

// Environment variable that names another room service.
inline constexpr const char* VARIAVEL_URL = "TAVIX_ONLINE_URL";

// Where the room service's access token lives: this environment variable, else this key
// of the bootstrap file (beside "online_url").
inline constexpr const char* VARIAVEL_TOKEN = "TAVIX_ONLINE_TOKEN";
inline constexpr const char* CHAVE_TOKEN = "online_token";

// The only core with which PlayStation games go online.
inline constexpr const char* NUCLEO_PS1 = "pcsx_rearmed";

// Default number of results of `buscar`.
inline constexpr int LIMITE_BUSCA = 60;

// Longest netplay nickname, and the one used when nothing is left.
inline constexpr std::size_t MAX_APELIDO = 16;
inline constexpr const char* APELIDO_PADRAO = "TAVIX";

// The 20 PlayStation storage files allowed online (matched exactly, case included).
extern const std::vector<std::string> PS1_LIBERADOS;
// The systems that never go online, whatever their cores.
extern const std::set<std::string> FORA;
// The recommended games, (system, storage file), in order.
extern const std::vector<std::pair<std::string, std::string>> RECOMENDADOS;

// A game that a room can hold.
struct JogoOnline {
    std::string sistema;
    std::string arquivo;
    std::string nome;
    std::string md5;   // empty when the catalogue has none
    std::string core;  // empty only in `achar`'s record of a game that cannot go online
    bool instalado = false;
    db::Jogo linha;

    // The game descriptor sent to the room service: sistema, arquivo, md5, nome.
    nlohmann::ordered_json para_sala() const;
    bool operator==(const JogoOnline& outro) const;
};

// The room service's WebSocket address: TAVIX_ONLINE_URL when set and not empty, else the
// bootstrap file's "online_url" when it is a non-empty text, else URL_PADRAO.
std::string url_servico();

// The access token for the room service: TAVIX_ONLINE_TOKEN when set and not empty, else
// the bootstrap file's "online_token" when it is a non-empty text; none when online play
// is not set up in this installation. Read on every call (a token added to the file is
// seen at the next start of the connection); never logged.
std::optional<std::string> token_online();

// The RetroArch cores that have netplay (from es_features.cfg; the built-in set on Linux
// when it cannot be read). Computed once per run; the set lives to the end of the process.
const std::set<std::string>& nucleos_com_netplay();

// The core with which the game goes online, or none. Without `arquivo` the answer is for
// the system (none for psx).
std::optional<std::string> nucleo_online(const std::string& sistema,
                                         const std::optional<std::string>& arquivo = std::nullopt);

// Whether a match may run a game of this system with this core: a netplay core that the
// Linux emulator table lists under RetroArch for the system; for psx only NUCLEO_PS1. It
// need not be the system's own `nucleo_online`: a room made on another machine may name
// another core that runs the same game. Never raises.
bool nucleo_aceito(const std::string& sistema, const std::string& core);

// "<core>:<core size>/ra:<RetroArch size or Flatpak id>" ("<core>:0/ra:0" without
// RetroArch). Only a core name of lower-case letters, digits, "_" and "-" is measured; any
// other counts as size 0 and touches no file.
std::string versao(const std::string& core);

// The display name of a game row: the catalogue's current name, else the row's name, else
// the stem of its storage file.
std::string nome_bonito(const db::Jogo& linha);

// Installed games that can go online, sorted by lower-case name, then system.
std::vector<JogoOnline> jogos_instalados();
// The recommended games present in the catalogue that can go online, in the table's order.
std::vector<JogoOnline> recomendados();
// The catalogue's systems, other than psx, that go online. Computed once per run (a store
// error gives an empty list and is not remembered).
std::vector<std::string> sistemas_online();
// Catalogue games whose name contains the term (white space collapsed; its own "%" and "_"
// stay wildcards) and that can go online: installed first, then shorter names. Fewer than 2
// characters, or no online system, give nothing.
std::vector<JogoOnline> buscar(const std::string& termo, int limite = LIMITE_BUSCA);
// This client's record of a room's game, or none when the catalogue lacks it.
std::optional<JogoOnline> achar(const std::string& sistema, const std::string& arquivo);

// The runner's netplay arguments. Raises std::invalid_argument for another mode.
std::vector<std::string> argumentos(const std::string& modo, const std::string& ip = "",
                                    const std::string& porta = "", const std::string& senha = "");
std::vector<std::string> argumentos(const std::string& modo, const std::string& ip, int porta,
                                    const std::string& senha = "");

// The nickname as stored: only ASCII letters, digits, "_", "." and "-", at most 16, else
// "TAVIX".
std::string apelido_limpo(std::string_view apelido);
// Stores the nickname (apelido_limpo) in the setting netplay_apelido for the next
// RetroArch start. Raises db::ErroBanco.
void preparar(const std::string& apelido);

// True when a socket of this machine listens on the TCP port (IPv4 or IPv6). Never
// connects to it: RetroArch would take a test connection for a player.
bool porta_escutando(int porta = PORTA_RETROARCH);

// One line with the tag ONLINE in the shared log; never raises.
void log(std::string_view texto);

// Code points kept of one text from outside in a log line.
inline constexpr std::size_t TRECHO_LOG = 80;
// A text from outside (a name, a core, an address, a value the service sent) as it goes into
// a log line: one line (controls become spaces, bytes that are not UTF-8 U+FFFD), at most
// `n` code points, "…" when it was cut. Only the first bytes are looked at, so a text of
// megabytes costs no more than a short one. Never raises.
std::string trecho(std::string_view s, std::size_t n = TRECHO_LOG) noexcept;

namespace detail {

// "  a   b " -> "a b" (Unicode white space).
std::string colapsar_espacos(std::string_view termo);
// True for a name made of a-z, 0-9, "_" and "-" (not empty).
bool nome_de_nucleo_valido(std::string_view core);

}  // namespace detail

}  // namespace tavix::online
