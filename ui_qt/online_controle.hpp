#pragma once
// Online play's one party that talks to the room service, alive for as long as the launcher
// runs whatever page is shown. It obtains an access token, connects through ClienteWS and
// follows the connection through its states; keeps a mirror of what the service sent (own
// profile, room list, current room with its chat, friends, ranking, history); announces each
// change by a topic (`mudou`) and each message for the user by a notice (`notificar`); runs
// matches through the play path (host, client, spectator), tells the service once the host's
// RetroArch listens, opens relay tunnels and asks for the winner when the game closes; runs
// download-only runner starts; counts unread chat lines, plays the cues and sets the away
// state after a time without input.
//
// Orders from the service are checked, not trusted: a match order is refused (one ONLINE log
// line, nothing started) while a match's runner is alive, for a game that may not go online
// (online::nucleo_online gives no core) and for a named core without netplay
// (online::nucleos_com_netplay); tunnels reach only public relays (ponte_cliente). What the
// service sent goes into a log line only as a short piece (online::trecho), whatever its size.
// A refusal for the game or its core, like one for a game that is not installed, shows the
// player a notice saying why, and a host sends `no_jogo` false so the service hears it too.
//
// A `sala` is the player's room only when its players or spectators list the player: one of
// another room that does not is ignored, and the held room sent without the player means the
// player is out of it (one ONLINE log line each).
//
// Mirror records are kept as the service sent them (ordered JSON; the panels read them
// through protocolo_online's readers). The mirror is never cleared: it survives
// reconnections and stops until the service replaces it.
//
// A service that accepts the connection owes its `bem_vindo` within the transport's connect
// deadline (Relogios::prazo_bem_vindo_ms): past it the connection is a failed attempt like a
// refused one ("_falha_rede" ErroWS "o servidor online não respondeu a tempo", then the
// transport's wait and next attempt), so the page offers "Tentar de novo".
//
// No send waits for the network: the transport queues every message and writes it on a thread
// of its own, and a service that does not take what it is sent within prazo_envio_ms (the
// keep-alive interval) is a lost connection like any other, shown as `conectando` while the
// transport tries again.
//
// Threads: everything runs on the GUI thread except the transport's reader (its callbacks
// only put what arrived into the hand-off queue below, tagged with the client's generation
// so a replaced client's late news is dropped), the token task's worker, and the host's port
// wait (a daemon thread that reads the current match id atomically). No exception leaves a
// slot, a handler or a thread. Only one client exists at a time: `iniciar` and
// `tentar_de_novo` stop the current one before making another.
//
// The hand-off from the reader thread to the GUI thread is one bounded queue, so a service
// that floods cannot stall the page or pile up memory (detail::FilaOnline):
// - What arrives is made small on the reader thread first (detail::LeituraOnline), so the GUI
//   thread never reads, copies nor frees more than a page shows: a room list past MAX_SALAS is
//   cut; a room line (`chat`, `evento`, and each line of a `sala`'s history) keeps only the
//   protocol's fields, with `texto` cut to what a player can type (protocolo_online::MAX_CHAT
//   code points) and its other texts to as much; a `sala`'s history keeps its last
//   MAX_LINHAS_SALA lines and its member lists their first protocolo_online::MAX_MEMBROS
//   records (and this player's own), with the whole room's counts (protocolo_online::
//   cortar_sala); a friend list keeps MAX_AMIGOS records of each section (requests received,
//   friends, requests sent) with each section's count and the friends online, kept up to
//   date through `amigo_status` from every friend's status, which the reader remembers; a
//   ranking keeps MAX_RANKING rows and MAX_JOGOS_RANKING games, a history MAX_HISTORICO
//   matches, each with its count. Counts ride under keys that start with "_", the
//   controller's own: the service's keys of that kind are dropped.
// - Messages that only show an ordinary notice (`erro` with an ordinary code,
//   `convite_enviado`, `pedido_amizade`, `denuncia_recebida`, `partida_iniciando`) may be
//   dropped: one equal to a notice message still waiting is dropped (its notice would say the
//   same), and so is any beyond MAX_AVISOS_NA_FILA waiting. What the player must act on
//   (`aviso_essencial`: an invitation, a match's result) is never dropped: it is kept like
//   the messages below, and its notice is an essential one, which no cap on the screen
//   closes either (Aviso).
// - Messages that replace a whole part of the mirror (`salas`, `amigos`, `ranking`,
//   `historico`, `perfil_de`, `pong`) take the place of a waiting one of the same type, which
//   the newer one would overwrite anyway; the newer goes to the end of the queue, so what
//   came between them still acts on the older state first.
// - Waiting `sala` messages are merged per room, never across rooms. The reading marks each
//   room with whether it lists the player (what the page goes by). A room that lists the
//   player takes the place of the last waiting update of that same room that lists the player
//   too, passing over only other rooms that do not list the player (ignored wherever they
//   stand): it goes where the older one stood, so the room's lines that came after the older
//   one are still appended after it (those its history already holds are repeats, dropped by
//   the seen mark). A stream of the player's room thus never leaves the page behind. A leave
//   (`sala` null), a kick (the room sent without the player), a room of another that lists the
//   player and a new greeting or profile stop the search: they are never merged away, and
//   nothing moves across them. A room that does not list the player is dropped only where it
//   can change nothing: after a waiting one of the same room without the player, with only
//   other rooms and leaves between, and bringing no `motivo` of its own.
// - Everything else (the greeting, the room and its lines, match orders, tunnels, away state,
//   errors that change the connection, the transport's states and failures) is kept, in
//   order. Past MAX_NA_FILA waiting, the reader thread waits until the GUI thread has taken
//   some, so it reads from the network no faster than the page handles what it read.
// The GUI thread is woken once per batch and handles the queue for at most ORCAMENTO_MS per
// turn of its event loop, then lets the loop run (input, painting) before going on. What was
// dropped is counted in one ONLINE log line once the queue runs dry.
//
// The held room's chat keeps its last MAX_LINHAS_SALA lines (the oldest leave first); each
// line appended raises `linhas_anexadas`, and each `sala` message raises `salas_recebidas`,
// so the room panel can draw only what is new.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/online.hpp"
#include "tavix_core/ws_cliente.hpp"

namespace tavix::controles {
struct Estado;
}

namespace tavix::ui {

class Tarefa;

namespace detail {
// Carries work from the transport's reader thread and the port-wait thread to the GUI thread
// (queued connections). Shared by those threads, so it outlives the controller when they do.
class EmissorOnline : public QObject {
    Q_OBJECT
signals:
    // The hand-off queue went from idle to holding work (once per batch).
    void chegou();
    void porta_ok(const nlohmann::ordered_json& id);
};

// The bounded hand-off queue between the transport's reader thread (`por_*`, which may wait
// while the queue is full) and the GUI thread (`tirar`). The rules are in the comment at the
// top of this file. Shared by both threads through a shared_ptr; nothing here raises but
// std::bad_alloc.
class FilaOnline {
public:
    struct Item {
        std::uint64_t geracao = 0;
        bool e_estado = false;
        std::string estado;          // a transport state (e_estado)
        nlohmann::ordered_json mensagem;  // a message otherwise
        int classe = 0;                   // how the queue treats it
    };

    // Reader thread. Answer: whether the GUI thread must be woken (the queue was idle).
    // A message of a generation other than the accepted one is dropped at once, and so is
    // everything once the queue is closed.
    bool por_mensagem(nlohmann::ordered_json m, std::uint64_t geracao);
    bool por_estado(std::string estado, std::uint64_t geracao);

    // GUI thread: the oldest item; none when the queue is empty, which makes it idle again.
    std::optional<Item> tirar();
    // Messages of `geracao` only are taken from now on (0: none); a reader waiting with
    // another generation's message drops it and goes on.
    void aceitar(std::uint64_t geracao);
    // Drops everything, now and later, and wakes any waiting reader.
    void fechar();
    // Messages dropped or merged since the last call.
    std::size_t descartadas();
    std::size_t tamanho() const;

private:
    bool por(Item item, int classe);
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> itens_;
    std::size_t mantidos_ = 0;  // items that make a reader wait when there are too many
    std::size_t avisos_ = 0;    // notice-only messages waiting
    std::size_t descartadas_ = 0;
    std::uint64_t aceita_ = 0;
    bool fechada_ = false;
    bool acordada_ = false;     // the GUI thread was woken and has not found the queue empty
};

// What the reader thread keeps of one client's connection to read what comes next: this
// player's id (from `bem_vindo` and `perfil` as they pass) and each friend's status, so a
// friend's new status is counted whatever part of the list was kept. `ler` makes a message
// what the GUI thread takes (the rules at the top of this file); linear in the message.
// One per client (and one for ControleOnline::tratar); guarded, so any thread.
class LeituraOnline {
public:
    explicit LeituraOnline(std::int64_t lic);
    nlohmann::ordered_json ler(nlohmann::ordered_json m);

private:
    void ler_amigos(nlohmann::ordered_json& m);
    struct Amigo {
        std::size_t registros = 0;  // records of friends with this id
        std::size_t online = 0;     // of them, online
    };
    std::mutex m_;
    std::int64_t lic_;
    std::unordered_map<std::string, Amigo> amigos_;  // by the id, dumped
    std::size_t online_ = 0;
};
}  // namespace detail

class ControleOnline : public QObject {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    // Connection states.
    static constexpr const char* PARADO = "parado";
    static constexpr const char* PEDINDO_PASSE = "pedindo_passe";
    static constexpr const char* CONECTANDO = "conectando";
    static constexpr const char* CONECTADO = "conectado";
    static constexpr const char* FALHOU = "falhou";
    static constexpr const char* BANIDO = "banido";
    static constexpr const char* OUTRO_LUGAR = "outro_lugar";

    // The away delay's setting and its default (minutes).
    static constexpr const char* CHAVE_AFK = "online_afk_minutos";
    static constexpr int AFK_PADRAO_MIN = 5;
    // Rooms kept of one room list: a longer list is cut there, with one ONLINE log line.
    static constexpr std::size_t MAX_SALAS = 1000;
    // Lines kept of the held room's chat (the room panel shows the last 100 of them).
    static constexpr std::size_t MAX_LINHAS_SALA = 200;
    // Records kept of a friend list's sections, a ranking's rows and games, and the history
    // (the panels show as many; the reading counts the rest).
    static constexpr std::size_t MAX_AMIGOS = 100;
    static constexpr std::size_t MAX_RANKING = 100;
    static constexpr std::size_t MAX_JOGOS_RANKING = 200;
    static constexpr std::size_t MAX_HISTORICO = 50;
    // The hand-off queue: kept messages waiting before the reader thread waits, notice-only
    // messages waiting before more are dropped, and the GUI thread's time per turn.
    static constexpr std::size_t MAX_NA_FILA = 64;
    static constexpr std::size_t MAX_AVISOS_NA_FILA = 16;
    static constexpr int ORCAMENTO_MS = 8;

    // The token step: runs on the token task's worker. Answers {"ok": true, "token": ...} or
    // {"ok": false, "reason": ..., "message": ...}; may raise (a network error).
    using ObterPasse = std::function<Json()>;

    // Clocks and intervals; tests replace them before `iniciar`.
    struct Relogios {
        // Monotonic milliseconds with their fraction (ping `ts`, pong).
        std::function<double()> agora_ms;
        // Monotonic seconds (port-wait deadline, controller activity, away check).
        std::function<double()> agora_s;
        // The port wait's pause between two polls (seconds); runs on the port-wait thread.
        std::function<void(double)> dormir_s;
        int primeiro_ping_ms = 500;
        int intervalo_ping_ms = 15000;
        int intervalo_afk_ms = 5000;
        double espera_porta_s = 180.0;
        // How long an open connection may go without `bem_vindo` before it counts as a
        // failed attempt: the transport's own connect and handshake deadline.
        int prazo_bem_vindo_ms = static_cast<int>(ws_cliente::TIMEOUT_CONEXAO * 1000);
        // How long the service may take to take what is sent before the connection counts as
        // lost (ClienteWS::definir_prazo_envio): the transport's keep-alive interval.
        int prazo_envio_ms = static_cast<int>(std::chrono::milliseconds(ws_cliente::INTERVALO_PING).count());
        double passo_porta_s = 1.0;
        // The transport's clock (reconnection waits, keep-alive); null: the real one.
        std::shared_ptr<ws_cliente::Relogio> relogio_ws;
    };

    explicit ControleOnline(QWidget* janela, std::string versao_launcher = {});
    ~ControleOnline() override;

    // ------------------------------------------------------------------ state
    QPointer<QWidget> janela;
    std::string versao_launcher;
    std::string estado = PARADO;
    Json recusa = Json::object();  // {"reason", "message"} of the last failed start
    // While the transport keeps trying by itself: the account of the last attempt that failed
    // or connection that was lost ("<kind>: <text>", as the transport's "_falha_rede" carries
    // it), empty once the player is online again or a new start begins; and whether the
    // transport is waiting for its next attempt. Both change with an "estado" announcement.
    std::string falha_rede;
    // The same account as the player reads it (in their language); empty with falha_rede, or
    // when the transport gave none.
    std::string falha_rede_na_lingua;
    bool entre_tentativas = false;
    std::optional<Json> eu;
    bool precisa_apelido = false;
    Json salas = Json::array();
    // How many rooms the service's last list held: more than `salas` when it was cut at
    // MAX_SALAS (the page then says so).
    std::size_t salas_enviadas = 0;
    std::optional<Json> sala;  // the held room, its lines under "chat"
    // Lines appended to the held room's chat so far, and `sala` messages taken so far.
    std::uint64_t linhas_anexadas = 0;
    std::uint64_t salas_recebidas = 0;
    // The friend records kept (at most MAX_AMIGOS of each section, in the service's order)
    // and the counts of the whole list: requests received, friends, friends online, requests
    // sent.
    Json amigos = Json::array();
    struct ContagemAmigos {
        std::size_t recebidos = 0;
        std::size_t amigos = 0;
        std::size_t online = 0;
        std::size_t enviados = 0;
    };
    ContagemAmigos contagem_amigos;
    // The `lic` of the friend whose status came last (`amigo_status`, announced under that
    // topic so a panel redraws only that friend).
    Json amigo_mudado;
    std::optional<Json> ranking;
    // The rows the last ranking listed in all (its "lista" keeps MAX_RANKING of them).
    std::size_t ranking_linhas = 0;
    Json historico = Json::array();
    // The matches the last history listed in all (`historico` keeps MAX_HISTORICO of them).
    std::size_t historico_total = 0;
    std::optional<Json> perfil_de;
    std::optional<std::int64_t> ping;
    // The running match: {"id", "papel", "jogadores", "sala", "jogo"}.
    std::optional<Json> partida;
    std::optional<std::string> baixando;
    bool afk = false;
    bool afk_auto = false;
    int nao_lidas = 0;
    // True while the user looks at the room (set by the notices wiring).
    std::function<bool()> vendo_sala = [] { return false; };

    Relogios relogios;

    // ------------------------------------------------------------------ operations
    bool conectado() const { return estado == CONECTADO; }
    // Starts connecting unless already obtaining the token, connecting or connected.
    void iniciar();
    // Starts over from scratch (the lock panel's buttons).
    void tentar_de_novo();
    // Stops the client and both timers; the state is left as it is.
    void parar();
    // Sends {"t": t, fields...}; false with the notice "Sem conexão com o servidor online.
    // Tentando reconectar…" when there is no connection. `campos` is an object (or null).
    bool enviar(const std::string& t, const Json& campos = Json::object());
    // Recounts the unread lines, the room taken as read when the user is looking at it.
    void marcar_lido();
    // The highest line id read in the current room, 0 when none.
    std::int64_t ultimo_lido() const;
    // Sends `afk` with the opposite of the own away state.
    void alternar_afk();
    // The away delay in minutes (setting CHAVE_AFK, default 5, never below 0; 0 is off).
    int minutos_afk() const;
    bool sou_adm() const;
    bool sou_dono() const;
    // Whether this player may remove `membro` (a member record) from the room.
    bool pode_expulsar(const Json& membro) const;
    // This client's record of the current room's game, or none.
    std::optional<online::JogoOnline> jogo_da_sala() const;
    // Downloads a game without playing it; `criar_sala`, when given, holds the fields of a
    // `criar_sala` message to send once the game is installed.
    void baixar(const online::JogoOnline& jogo, const std::optional<Json>& criar_sala = std::nullopt);
    // Sends one `ping` now (the profile panel's test button), without a notice.
    void medir_ping();

    // Whether a message of type `tipo` brings what the player must act on (`convite`) or
    // learn (`partida_decidida`): never dropped by the hand-off queue, and shown as an
    // essential notice.
    static bool aviso_essencial(const std::string& tipo);

    // The token step used by every controller made after the call; null restores the
    // built-in one.
    static void definir_obter_passe(ObterPasse obter);

    // Whether the ping and away timers run (for the panels and tests).
    bool pingando() const;
    bool vigiando_afk() const;
    // The number of the current client (each start makes a new one); 0 before the first.
    std::uint64_t geracao() const { return geracao_; }

    // One message as the transport would deliver it (also `_falha_rede`); GUI thread.
    void tratar(const Json& mensagem);
    // One run of the away check (the away timer calls it every 5 s).
    void checar_afk();

signals:
    void mudou(const QString& topico);
    // Level "erro", "info" or "ok"; an empty message shows nothing. `essencial`: the player
    // must act on it or learn it (a match's result, losing the room for a reason: a kick, the
    // room closed), so no cap may drop or close it, nor make it wait.
    void notificar(const QString& nivel, const QString& mensagem, bool essencial = false);
    void convite(const nlohmann::ordered_json& mensagem);
    // A match ended and the player should vote: the match record.
    void resultado(const nlohmann::ordered_json& partida);

private:
    // One message after the reading that tratar (or the reader thread) gives it: the
    // dispatch itself.
    void tratar_lido(Json mensagem);

    void definir_estado(const std::string& novo, bool anunciar = true);
    void anunciar(const char* topico);
    void avisar(const char* nivel, const std::string& texto, bool essencial = false);
    void resultado_do_passe(const Json& resultado, const std::exception_ptr& erro, std::uint64_t pedido);
    void estado_do_transporte(const std::string& t);
    void sem_bem_vindo();
    void tocar(const std::string& cue);
    bool enviar_direto(const Json& mensagem);

    void ao_bem_vindo(const Json& m);
    void ao_sala(const Json& m);
    void ao_linha(const Json& m, bool e_chat);
    void ao_pong(const Json& m);
    void ao_erro(const Json& m);
    void ao_decidida(const Json& m);
    void ao_tunel(const Json& m);
    void ao_ordem(const Json& m, const std::string& papel);

    // A match order this client will not obey: the notice saying why, and a host tells the
    // service that it is not in the game, as for a game that is not installed.
    // `motivo`: the text key of the notice.
    void recusar_ordem(const std::string& papel, const char* motivo);
    // Starts a match's game; true when a runner started.
    bool abrir_jogo(const std::string& papel, const Json& ordem);
    void jogo_fechou(std::uint64_t serie);
    void download_terminou(const online::JogoOnline& jogo, const std::optional<Json>& criar_sala);
    void esperar_porta(const Json& id);
    void definir_partida(std::optional<Json> p);

    // Handles what the hand-off queue holds, for at most ORCAMENTO_MS.
    void escoar();
    void recontar();
    void ligar_controles();
    void estados_dos_controles(const std::vector<controles::Estado>& lista);

    std::int64_t lic_proprio() const;

    std::map<std::string, std::int64_t> lidas_;  // room id (dumped) -> highest line id read
    std::map<std::string, std::int64_t> vistas_; // room id (dumped) -> highest line id seen
    double ultima_atividade_controle_ = 0;
    bool controles_ligados_ = false;
    std::string passe_;
    int renovacoes_ = 0;
    std::shared_ptr<ws_cliente::ClienteWS> cliente_;
    std::uint64_t geracao_ = 0;
    // The client whose messages and transport states are handled: cleared when it is
    // stopped, so what it had already queued cannot act on a controller that has moved on
    // (a new start, a refusal).
    std::uint64_t recebendo_ = 0;
    std::uint64_t pedido_passe_ = 0;
    std::unique_ptr<Tarefa> tarefa_passe_;
    QTimer timer_afk_;
    QTimer timer_ping_;
    QTimer primeiro_ping_;
    // Runs from the transport's "conectado" until `bem_vindo`; past it the connection is
    // failed (ClienteWS::derrubar) and the transport tries again after its wait.
    QTimer prazo_bem_vindo_;
    ObterPasse obter_passe_;

    std::shared_ptr<detail::EmissorOnline> emissor_;
    std::shared_ptr<detail::FilaOnline> fila_;
    // The reading of messages handed to `tratar`.
    std::unique_ptr<detail::LeituraOnline> leitura_;
    bool escoamento_marcado_ = false;
    // The current match id as text (dumped JSON), read by the port-wait thread.
    struct IdAtual;
    std::shared_ptr<IdAtual> id_atual_;
    std::uint64_t serie_partida_ = 0;
    std::uint64_t serie_atual_ = 0;  // the game that made the current record
};

namespace online_controle {
// The refusal's reason when online play is not set up in this installation (no token).
inline constexpr const char* NAO_CONFIGURADO = "nao_configurado";
// The built-in token step: the installation's token (online::token_online) as
// {"ok": true, "token": ...}; without one {"ok": false, "reason": NAO_CONFIGURADO,
// "message": ...}, and no connection is attempted.
ControleOnline::Json obter_passe_padrao();
}  // namespace online_controle

}  // namespace tavix::ui

Q_DECLARE_METATYPE(nlohmann::ordered_json)
