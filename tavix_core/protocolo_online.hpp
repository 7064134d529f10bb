#pragma once
// The room-service protocol, client side, without any window: the builders of every message
// the launcher sends (each an ordered JSON object with "t" first), the readers of every
// record the service sends, and the table of error codes with the texts shown for them.
// The online controller sends and receives through ClienteWS; the panels read every record
// through these readers.
//
// Reading is forgiving by design: an absent field, and a field of the wrong type, read as
// empty (empty text, empty list, false, none), with the defaults the protocol gives (avatar
// "controle", 1000 points, status "offline", mode "client"). No reader raises.
// Pure functions; any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::protocolo_online {

using Json = nlohmann::ordered_json;

// Avatar keys, in order; the first is the default.
extern const std::vector<std::string> AVATARES;
// State codes: "", the 27 Brazilian units and "EX".
extern const std::vector<std::string> UFS;
// Event codes of room lines.
extern const std::vector<std::string> EVENTOS;

// Largest time, in Unix seconds either side of 1970, read from a record (a value beyond it
// reads as absent): far past any real date, and small enough to scale to milliseconds.
inline constexpr double MAX_SEGUNDOS = 1e15;

// What a player can type in one chat line: code points of `texto`.
inline constexpr std::size_t MAX_CHAT = 200;

// ---------------------------------------------------------------- client -> service

Json ola(const std::string& token, const std::string& versao);
Json ping(double ts_ms);
Json meu_ping(std::int64_t ms);
Json listar_salas();
Json ranking();  // the ranking tab opened: no fields
Json ranking(const std::string& sistema, const std::string& arquivo);  // "*", "*": overall
Json historico();
Json amigos();
Json afk(bool valor, bool automatico = false);  // "auto": true only when set by the away check
Json no_jogo(bool valor);
Json anfitriao_pronto();
// `jogo` is the game descriptor (online::JogoOnline::para_sala()); vagas 2, 3 or 4.
Json criar_sala(const Json& jogo, const std::string& core, const std::string& versao, bool publica, int vagas,
                bool espectadores);
Json entrar_sala(const Json& id, bool espectador, const std::string& versao);  // from the room list
Json entrar_sala_por_codigo(const std::string& codigo);                      // no "versao"
Json entrar_sala_por_convite(const std::string& codigo, const std::string& versao);
Json sair_sala();
Json configurar_publica(bool valor);
Json configurar_espectadores(bool valor);
Json configurar_vagas(int vagas);
Json iniciar();
Json pronto(bool valor);
// The text trimmed and cut to 200 characters; none when nothing is left.
std::optional<Json> chat(const std::string& texto);
Json expulsar(std::int64_t lic);
Json amigo_adicionar(const std::string& apelido);
Json amigo_responder(std::int64_t lic, bool aceitar);
Json amigo_remover(std::int64_t lic);
Json convidar(std::int64_t lic);
// "apelido" only when it changes (given).
Json definir_perfil(const std::string& avatar, const std::string& uf,
                    const std::optional<std::string>& apelido = std::nullopt);
Json resultado(const Json& partida, std::int64_t vencedor);  // 0: a draw
Json denunciar(std::int64_t lic, const std::string& motivo);

// A room code as sent: trimmed and upper case.
std::string codigo_normalizado(std::string_view codigo);

// ---------------------------------------------------------------- service -> client

struct Estatisticas {
    double pontos = 1000;
    std::int64_t jogos = 0;
    std::int64_t vitorias = 0;
};

// The own profile (`eu` of bem_vindo and perfil).
struct Perfil {
    std::int64_t lic = 0;
    std::string apelido;  // empty: the player must choose one first
    std::string avatar = "controle";
    std::string uf;
    bool adm = false;
    std::int64_t pode_trocar_apelido_em = 0;  // Unix seconds; 0 when free (or out of range)
    Estatisticas estatisticas;
};

struct Membro {
    std::int64_t lic = 0;
    std::string apelido;
    std::string avatar = "controle";
    std::string uf;
    bool adm = false;
    bool pronto = false;
    std::optional<bool> afk;  // none: the key was absent (the own record then keeps the local flag)
    bool no_jogo = false;
    std::optional<bool> anfitriao;
    std::optional<std::int64_t> ping;
    bool reconectando = false;
    std::string estado;  // given when known, else derived: em_partida, pronto or aguardando

    std::string apelido_mostrado() const;  // "?" when empty
    bool e_anfitriao(std::int64_t lic_dono) const;
};

struct JogoDaSala {
    std::string sistema;
    std::string arquivo;
    std::string nome;
    std::string nome_mostrado() const;  // nome, else arquivo, else "?"
};

struct Dono {
    std::int64_t lic = 0;
    std::string apelido;
    std::string avatar = "controle";
    std::string uf;
    std::optional<std::int64_t> ping;
};

// A chat line or an event line.
struct LinhaDaSala {
    Json sala;                      // null when absent
    std::optional<std::int64_t> id; // a line without an integer id is never a repeat
    std::int64_t de = 0;
    std::string apelido;
    std::optional<std::string> texto;  // chat line
    std::optional<std::string> sis;    // event line
    bool espectador = false;
    std::optional<double> ts;
    bool e_chat() const { return texto.has_value(); }
    bool e_evento() const { return sis.has_value(); }
};

struct Sala {
    Json id;
    std::string codigo;
    JogoDaSala jogo;
    std::string core;
    std::string versao;
    bool publica = false;
    bool aceita_espectadores = false;
    std::int64_t vagas = 0;
    std::string estado;
    Dono dono;
    std::vector<Membro> jogadores;
    std::vector<Membro> espectadores;
    std::vector<LinhaDaSala> chat;
    bool jogando() const { return estado == "jogando"; }
};

struct LinhaDeSalas {
    Json id;
    JogoDaSala jogo;
    std::string core;
    std::string estado;
    Dono dono;
    std::int64_t jogadores = 0;
    std::int64_t vagas = 0;
    std::int64_t espectadores = 0;
    bool aceita_espectadores = false;
};

struct Amigo {
    std::int64_t lic = 0;
    std::string apelido;
    std::string avatar = "controle";
    std::string uf;
    std::string status = "offline";  // jogando, em_sala, online or offline
    std::string jogo;
    Json sala;                         // null when none
    std::optional<std::string> pendente;  // "recebido" or "enviado"; none for a friend
};

struct LinhaDeRanking {
    std::int64_t lic = 0;
    std::string apelido;
    std::string avatar = "controle";
    std::string uf;
    std::int64_t vitorias = 0;
    std::int64_t jogos = 0;
    double pontos = 0;
};

struct Ranking {
    std::vector<JogoDaSala> jogos;
    std::vector<LinhaDeRanking> lista;
};

struct LinhaDeHistorico {
    std::string nome;
    std::optional<double> inicio;  // Unix seconds; none when absent or beyond ±MAX_SEGUNDOS
    std::string status;
    std::int64_t vencedor = 0;
    std::map<std::string, std::string> apelidos;  // player id as decimal text -> nickname
};

// abrir_como_anfitriao (modo "host") and conectar (modo "client" when absent, or "spectator").
struct OrdemDePartida {
    std::string modo;
    Json partida;
    Json sala;
    JogoDaSala jogo;
    std::string core;
    std::string senha;
    std::string via;
    std::string ip;
    std::string porta;  // as text, for the runner's arguments
};

struct PedidoDeTunel {
    std::string host;
    std::optional<int> porta;  // an integer or its decimal text; none otherwise
    std::string id;
};

struct Convite {
    std::string de;  // the inviter's nickname
    JogoDaSala jogo;
    std::string core;
    std::string codigo;
};

struct Decisao {
    std::string status;
    std::int64_t vencedor = 0;
    bool confirmada() const { return status == "confirmada"; }
};

// The type of a message ("t"), empty when it is not a text.
std::string tipo(const Json& mensagem);

Perfil ler_perfil(const Json& eu);
Membro ler_membro(const Json& j);
Sala ler_sala(const Json& j);
LinhaDeSalas ler_linha_de_salas(const Json& j);
std::vector<LinhaDeSalas> ler_salas(const Json& mensagem);  // "lista" of `salas`
LinhaDaSala ler_linha(const Json& j);
Amigo ler_amigo(const Json& j);
std::vector<Amigo> ler_amigos(const Json& mensagem);  // "lista" of `amigos`
Ranking ler_ranking(const Json& mensagem);
std::vector<LinhaDeHistorico> ler_historico(const Json& mensagem);  // "lista" of `historico`
OrdemDePartida ler_ordem(const Json& mensagem);
PedidoDeTunel ler_pedido_de_tunel(const Json& mensagem);
Convite ler_convite(const Json& mensagem);
Decisao ler_decisao(const Json& mensagem);
// `sala` of a `sala` message: none when null (or not an object).
std::optional<Sala> ler_sala_da_mensagem(const Json& mensagem);
// The notice for `motivo` of a `sala` null: "Você foi tirado da sala.", "A sala foi
// fechada.", else none.
std::optional<std::string> aviso_de_saida(const Json& mensagem);
// The avatar key, "controle" when unknown or absent.
std::string avatar(const Json& valor);

// ---------------------------------------------------------------- a room read in part
//
// A room may list tens of thousands of members while the window shows a few dozen: the room is
// cut to what is shown, in the service's order, and the rest is counted, once, by whoever
// reads it from the network (linear in the room; any thread). The counts go under the room's
// key CHAVE_RESUMO, the launcher's own: one the service sent is replaced.

// Members kept of each of a room's lists (players, spectators), this player's own record
// besides wherever it stands.
inline constexpr std::size_t MAX_MEMBROS = 50;
// Names a sentence about a group of members gives before the count of the others.
inline constexpr std::size_t NOMES_NA_FRASE = 3;
inline constexpr const char* CHAVE_RESUMO = "_resumo";

// Some players other than this player: the first NOMES_NA_FRASE nicknames (as
// apelido_mostrado gives them) and how many there are in all.
struct GrupoDeMembros {
    std::vector<std::string> apelidos;
    std::size_t total = 0;
};

// What a whole room holds: its members (object records) counted, the ready count of the
// owner's start rule (the owner unless away or reconnecting, anyone else when ready), and the
// players other than this player grouped by what keeps the owner from starting.
struct ResumoDaSala {
    std::size_t jogadores = 0;
    std::size_t espectadores = 0;
    std::size_t prontos = 0;
    std::size_t outros = 0;
    GrupoDeMembros reconectando;
    GrupoDeMembros afk;
    GrupoDeMembros nao_prontos;  // not ready, for whatever reason
};

// The counts of players read already (`meu_lic`: this player's id).
ResumoDaSala resumir_sala(const std::vector<Membro>& jogadores, std::size_t espectadores, std::int64_t lic_dono,
                          std::int64_t meu_lic);
// Cuts a room record (the `sala` of a `sala` message) to its first MAX_MEMBROS players and
// spectators that are objects, plus this player's own records further down, and writes the
// whole room's counts under CHAVE_RESUMO. A value that is not an object is left alone.
void cortar_sala(Json& sala, std::int64_t meu_lic);
// A room's counts: those cortar_sala wrote, else counted from its lists as they stand.
ResumoDaSala ler_resumo(const Json& sala, std::int64_t meu_lic);

// ---------------------------------------------------------------- errors

// The 22 codes shown with their own text.
extern const std::map<std::string, std::string> ERROS;

enum class AcaoDeErro {
    Mostrar,          // an error notice with texto()
    PasseInvalido,    // new token, at most twice in a row
    Banido,           // stop and stay stopped; `motivo` carries the reason
    OutroLugar,       // stop until the user plays here again
    Ignorar,          // precisa_apelido, mensagem_desconhecida
};

AcaoDeErro acao_de_erro(const std::string& codigo);
// The text shown for a code: the table's, else "Erro: " and the code as texto::para_exibir shows it.
std::string texto_de_erro(const std::string& codigo);

}  // namespace tavix::protocolo_online
