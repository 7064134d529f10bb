/*
 * Keeps the online session of the launcher: the connection, the rooms and chat, the friends, and
 * the matches and downloads started from them. `iniciar` gets an access token in a task, then
 * `resultado_do_passe` opens the one client. The client's callbacks shrink each message with
 * `LeituraOnline` and put it in `FilaOnline`; `escoar` takes it out on the GUI thread and
 * `tratar_lido` updates the public state and announces the topic through `mudou`. Generation
 * numbers tie each queued item to its client, so that what a stopped client left behind is
 * dropped. The lock-protected objects here are the ones shared with other threads; the
 * controller's own fields belong to the GUI thread.
 */
#include "ui_qt/online_controle.hpp"

#include <QMetaType>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "tavix_core/atividade.hpp"
#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jogos_tavix.hpp"
#include "tavix_core/ponte_cliente.hpp"
#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/sons.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/tela_online.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/widgets_tarefa.hpp"

namespace tavix::ui {

namespace po = protocolo_online;
using Json = ControleOnline::Json;

// The current match id as another thread may read it. `definir_partida` writes it on the GUI
// thread, and the thread of `esperar_porta` compares it to learn that its match has ended or been
// replaced.
struct ControleOnline::IdAtual {
    std::mutex m;
    std::optional<std::string> id;  // dumped JSON of the current match id

    void definir(std::optional<std::string> novo) {
        std::lock_guard<std::mutex> g(m);
        id = std::move(novo);
    }
    // False when there is no match, which makes the waiting thread give up.
    bool e(const std::string& outro) {
        std::lock_guard<std::mutex> g(m);
        return id && *id == outro;
    }
};

namespace {

// Text keys of the notices.
constexpr const char* SEM_CONEXAO = "online.sem_conexao";
constexpr const char* SEM_JOGO = "online.partida_sem_jogo";
constexpr const char* NUCLEO_RECUSADO = "online.partida_nucleo_recusado";
constexpr const char* JOGO_SEM_ONLINE = "online.partida_jogo_sem_online";
constexpr const char* PORTA_RECUSADA = "online.partida_porta_recusada";

// The notice of an error code the service sent: a code this launcher knows in the player's
// language, any other as the code itself.
std::string texto_do_erro(const std::string& codigo) {
    // The code comes from outside, so it serves as a text key only after both tables know it;
    // otherwise it is shown as data inside a general sentence.
    const std::string chave = "online.erro_" + codigo;
    if (protocolo_online::ERROS.count(codigo) && i18n::detail::tabela_launcher().count(chave)) return i18n::t(chave);
    return i18n::t("online.erro_codigo", {{"codigo", texto::para_exibir(codigo)}});
}

// The notice of leaving a room for the reason the service gave; empty for a reason without one.
std::string texto_de_saida(const nlohmann::ordered_json& m) {
    // The protocol decides whether a reason deserves a notice at all. The two reasons below have a
    // text in the player's language, and the rest use the protocol's own.
    if (!protocolo_online::aviso_de_saida(m)) return {};
    const auto motivo = m.find("motivo");
    if (motivo != m.end() && *motivo == "expulso") return i18n::t("online.saida_expulso");
    if (motivo != m.end() && *motivo == "sala_fechada") return i18n::t("online.saida_sala_fechada");
    return protocolo_online::aviso_de_saida(m).value_or(std::string());
}

// Guards `passe_trocado`, which the constructor copies: replacing the function affects controllers
// made afterwards, not one that already exists.
std::mutex trava_passe;
ControleOnline::ObterPasse passe_trocado;

// The steady clock doesn't jump when the system time is changed, so waits and idle times stay
// right. Its zero point is arbitrary, which is enough because values are only compared with others
// from the same clock.
double agora_s_real() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double agora_ms_real() { return agora_s_real() * 1000.0; }

// A field read as text: empty when absent or not a text.
std::string txt(const Json& m, const char* chave) {
    if (!m.is_object()) return {};
    auto it = m.find(chave);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON integer (not a boolean, not a fraction) that fits an int64.
std::optional<std::int64_t> inteiro(const Json& v) {
    // The unsigned case has to come first: the library also answers true to `is_number_integer`
    // for unsigned values, and one above the int64 maximum would be converted to a wrong number
    // there.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The same reading for a named field; a missing field, or an `m` that isn't an object, gives none.
std::optional<std::int64_t> inteiro(const Json& m, const char* chave) {
    if (!m.is_object()) return std::nullopt;
    auto it = m.find(chave);
    if (it == m.end()) return std::nullopt;
    return inteiro(*it);
}

// A port of a match order or a tunnel request: an integer, or its decimal text, 1..65535.
std::optional<int> porta_valida(const Json& v) {
    std::int64_t n = -1;
    if (auto i = inteiro(v)) {
        n = *i;
    } else if (v.is_string()) {
        const auto s = v.get<std::string>();
        // Five characters are enough for 65535. The limit also keeps the number far from overflow.
        if (s.empty() || s.size() > 5) return std::nullopt;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must be digits that were consumed: "80a" stops at the "a" and is refused,
        // and so are " 80" and "+80". "00080" is read as 80.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (n < 1 || n > 65535) return std::nullopt;
    return static_cast<int>(n);
}

// `ts` of a pong as a finite number (numeric text included).
std::optional<double> numero(const Json& v) {
    double d = 0;
    if (v.is_number() && !v.is_boolean()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        const auto ini = s.find_first_not_of(" \t\r\n");
        if (ini == std::string::npos) return std::nullopt;
        const auto fim = s.find_last_not_of(" \t\r\n");
        s = s.substr(ini, fim - ini + 1);
        const char* p = s.data();
        // `from_chars` doesn't take a leading plus sign, so it is stepped over.
        if (*p == '+') ++p;
        const auto r = std::from_chars(p, s.data() + s.size(), d);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // "inf" and "nan" are valid input for `from_chars`, so they get this far and are refused here.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

// The key of a room id in the read marks.
std::string chave_da_sala(const Json& sala) {
    auto it = sala.find("id");
    // The id is dumped as JSON rather than turned into plain text, so the number 7 and the text
    // "7" stay different rooms. A room without an id gets the key "null".
    return it == sala.end() ? std::string("null") : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Invalid UTF-8 is replaced instead of raising, so a malformed id can still be compared and
// logged.
std::string despejar(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The highest integer line id of a list, a missing one counting as 0.
std::int64_t maior_id(const Json& chat) {
    // Starting at 0 means that negative ids don't count, and an empty history gives 0.
    std::int64_t maior = 0;
    if (!chat.is_array()) return 0;
    for (const auto& l : chat) maior = std::max(maior, inteiro(l, "id").value_or(0));
    return maior;
}

// A text from outside as it goes into a log line: one line, short.
std::string curto(std::string_view s, std::size_t n = online::TRECHO_LOG) { return online::trecho(s, n); }

// Code points kept of the transport's account of a failure (shown on the page and logged).
constexpr std::size_t MAX_FALHA_REDE = 200;

// Keys that start with "_" are the controller's own (the counts of what the reading cut): the
// service's are dropped on reading.
bool chave_propria(const std::string& chave) { return !chave.empty() && chave.front() == '_'; }

// The key under which a cut room list carries the number of rooms the service sent.
constexpr const char* CHAVE_ENVIADAS = "_enviadas";

// The message without the service's keys that start with "_" (rebuilt once, so linear).
Json sem_chaves_proprias(Json m) {
    // The first pass only looks. The usual message has no such key and is returned without being
    // rebuilt.
    bool propria = false;
    for (auto it = m.begin(); it != m.end() && !propria; ++it) propria = chave_propria(it.key());
    if (!propria) return m;
    Json r = Json::object();
    for (auto it = m.begin(); it != m.end(); ++it)
        if (!chave_propria(it.key())) r[it.key()] = std::move(*it);
    return r;
}

// Keeps the first `max` items of the list under `chave` (moved, never copied) and answers how
// many it held; 0 when it is not a list.
std::size_t cortar_lista(Json& m, const char* chave, std::size_t max) {
    const auto l = m.find(chave);
    if (l == m.end() || !l->is_array()) return 0;
    // The answer is the size before the cut: a list of 5 with a `max` of 2 keeps the first two and
    // returns 5. Callers use it to show the real total.
    const std::size_t n = l->size();
    if (n <= max) return n;
    Json kept = Json::array();
    for (std::size_t i = 0; i < max; ++i) kept.push_back(std::move((*l)[i]));
    *l = std::move(kept);
    return n;
}

// The fields of a room line (a `chat` or `evento` message, an item of a room's history).
const std::set<std::string>& campos_de_linha() {
    static const std::set<std::string> c{"sala", "id", "de", "apelido", "texto", "sis", "espectador", "ts"};
    return c;
}

// A room line as it is kept: the protocol's fields only; its texts cut to what a player can
// type (code points, so a cut never splits a character); lists and objects dropped, but the
// room id, which is compared as it came.
Json linha_pequena(const Json& l) {
    if (!l.is_object()) return l;
    Json r = Json::object();
    for (auto it = l.begin(); it != l.end(); ++it) {
        if (!campos_de_linha().count(it.key())) continue;
        if (it->is_string()) {
            const auto& t = it->get_ref<const std::string&>();
            // The byte count is never below the count of code points, so a text of at most
            // `MAX_CHAT` bytes is surely short enough and needs no decoding.
            r[it.key()] = t.size() <= po::MAX_CHAT ? t : texto::primeiros(t, po::MAX_CHAT);
        } else if (it.key() == "sala" || it->is_primitive()) {
            r[it.key()] = *it;
        }
    }
    return r;
}

// A room's history cut to its last MAX_LINHAS_SALA lines, each made small.
void cortar_historia(Json& sala) {
    const auto c = sala.find("chat");
    if (c == sala.end() || !c->is_array()) return;
    Json chat = Json::array();
    const std::size_t n = c->size();
    // The newest lines are at the end, so the beginning is skipped: with three lines over the
    // limit, copying starts at index 3.
    const std::size_t ini = n > ControleOnline::MAX_LINHAS_SALA ? n - ControleOnline::MAX_LINHAS_SALA : 0;
    for (std::size_t i = ini; i < n; ++i) chat.push_back(linha_pequena((*c)[i]));
    *c = std::move(chat);
}

// Used as the map key of a friend. Entries without a `lic` all come out as "null" and share one
// key.
std::string chave_do_lic(const Json& lic) { return lic.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool status_online(const Json& status) {
    // The bare status is wrapped in a friend object so that a status change is judged by the same
    // rule as the status in a full list.
    return po::ler_amigo(Json{{"status", status}}).status != "offline";
}

// Whether the room's players or spectators list the player `lic`.
bool lista_o_jogador(const Json& sala, std::int64_t lic) {
    // A spectator is in the room as much as a player, so both lists count. A member without an
    // integer `lic` gives none, which doesn't equal the wrapped number.
    for (const char* lista : {"lista_jogadores", "lista_espectadores"}) {
        const auto l = sala.find(lista);
        if (l == sala.end() || !l->is_array()) continue;
        for (const auto& membro : *l)
            if (membro.is_object() && inteiro(membro, "lic") == std::optional<std::int64_t>(lic)) return true;
    }
    return false;
}

// The key under which the reading marks a `sala` holding a room with whether the room lists
// the player (the hand-off queue merges only the player's own rooms).
constexpr const char* CHAVE_COM_O_JOGADOR = "_com_o_jogador";

// How the hand-off queue treats a message (the rules in the header). SALA: a room that lists
// the player; SALA_SEM_JOGADOR: a room that does not (another room's, or the player's room
// after a kick).
enum Classe { MANTER = 0, SUBSTITUIR = 1, AVISO = 2, SALA = 3, SALA_SEM_JOGADOR = 4 };

// Chooses how `por` may thin out a message. Whatever isn't named here is kept in order, because it
// may change state that later messages build on.
int classe_de(const Json& m) {
    const std::string t = txt(m, "t");
    static const std::set<std::string> substituiveis{"salas", "amigos", "ranking", "historico", "perfil_de", "pong"};
    static const std::set<std::string> avisos{"convite_enviado", "pedido_amizade", "denuncia_recebida",
                                              "partida_iniciando"};
    if (substituiveis.count(t)) return SUBSTITUIR;
    if (t == "sala") {
        // A `sala` whose room is null is a leave. It falls through and ends as MANTER, so it is
        // neither merged nor dropped.
        const auto s = m.find("sala");
        if (s != m.end() && s->is_object())
            return m.value(CHAVE_COM_O_JOGADOR, Json()) == Json(true) ? SALA : SALA_SEM_JOGADOR;
    }
    // What the player must act on is never dropped: kept, in order, like the room's news.
    if (ControleOnline::aviso_essencial(t)) return MANTER;
    if (avisos.count(t)) return AVISO;
    // Just the errors that end in a notice may be dropped. The others can stop the connection or
    // renew the access, so they are kept.
    if (t == "erro" && po::acao_de_erro(txt(m, "codigo")) == po::AcaoDeErro::Mostrar) return AVISO;
    return MANTER;
}

// The events that have a sound; `ao_linha` uses the event's own name as the cue.
const std::set<std::string>& cues_de_evento() {
    static const std::set<std::string> c{"entrou", "pronto"};
    return c;
}

// A queued signal copies its arguments through Qt's type registry, so the JSON type must be
// registered before `porta_ok` crosses threads. The static makes it happen once.
void registrar_tipos() {
    static const bool feito = [] {
        qRegisterMetaType<nlohmann::ordered_json>("nlohmann::ordered_json");
        return true;
    }();
    (void)feito;
}

}  // namespace

// ---------------------------------------------------------------- hand-off queue

namespace detail {

// Adds an item and answers whether the caller must emit `chegou`. The answer is true only for the
// item that finds the reader asleep, so a burst of messages costs one signal. Called from the
// client's callbacks; with a full queue it blocks, which slows the reading of the connection.
bool FilaOnline::por(Item item, int classe) {
    std::unique_lock<std::mutex> g(m_);
    const std::uint64_t geracao = item.geracao;
    // States pass whatever their generation, because a client's last "parado" comes after `parar`
    // has already stopped accepting its messages. `escoar` sorts out the stale ones.
    if (fechada_ || (!item.e_estado && geracao != aceita_)) return false;
    if (classe == SUBSTITUIR) {
        const std::string t = txt(item.mensagem, "t");
        for (auto it = itens_.begin(); it != itens_.end(); ++it) {
            // A newer answer makes the waiting one of the same type useless. The old one is
            // removed and the new one goes to the back, so at most one per type and generation
            // waits and these need no limit of their own.
            if (it->e_estado || it->geracao != geracao || txt(it->mensagem, "t") != t) continue;
            itens_.erase(it);
            ++descartadas_;
            break;
        }
    } else if (classe == AVISO) {
        // Starts as true when the notices are at their limit, which skips the search: a full queue
        // and an identical waiting notice lead to the same drop.
        bool igual = avisos_ >= ControleOnline::MAX_AVISOS_NA_FILA;
        for (auto it = itens_.begin(); !igual && it != itens_.end(); ++it)
            igual = !it->e_estado && it->mensagem == item.mensagem;
        if (igual) {
            ++descartadas_;
            return false;
        }
        ++avisos_;
    } else {
        if (classe == SALA || classe == SALA_SEM_JOGADOR) {
            // Waiting rooms are merged per room, never across rooms (see the header).
            const auto s = item.mensagem.find("sala");
            // `s` is valid here, since `classe_de` gives these two classes only to a message whose
            // `sala` is an object.
            const std::string id = chave_da_sala(*s);
            const bool com_motivo = item.mensagem.contains("motivo");
            // Searched from the newest backwards, because the merge depends on what happened since
            // the last message about this room.
            for (auto it = itens_.rbegin(); it != itens_.rend(); ++it) {
                if (it->e_estado || it->geracao != geracao) continue;
                const std::string t = txt(it->mensagem, "t");
                // Who the player is may change there: nothing is merged across it.
                if (t == "bem_vindo" || t == "perfil") break;
                if (t != "sala") continue;
                const bool sala_objeto = it->classe == SALA || it->classe == SALA_SEM_JOGADOR;
                const bool mesma = sala_objeto && chave_da_sala(it->mensagem["sala"]) == id;
                if (classe == SALA) {
                    // The player's room takes the place of its own last update; another room's
                    // that does not list the player is ignored wherever it stands, so it is
                    // passed over. A leave, a kick (this room without the player) and another
                    // room of the player's stay where they are, and so does this one.
                    if (mesma && it->classe == SALA) {
                        // The new content takes the old one's place in the queue, so the count of
                        // kept items doesn't change. No wake-up is needed either: an item was
                        // already waiting, so its signal is still pending.
                        it->mensagem = std::move(item.mensagem);
                        ++descartadas_;
                        return false;
                    }
                    if (it->classe == SALA_SEM_JOGADOR && !mesma) continue;
                    break;
                }
                // A room that does not list the player only ever takes the player out of it
                // when the player holds it, and no one holds it again until a `sala` that
                // lists the player comes: after a waiting one of the same room without the
                // player (and nothing between but other rooms and leaves) it changes nothing.
                if (!mesma) continue;
                // A message that gives a reason is kept, since the reason is what the notice in
                // `ao_sala` is made from.
                if (it->classe == SALA_SEM_JOGADOR && !com_motivo) {
                    ++descartadas_;
                    return false;
                }
                break;
            }
        }
        // The reader reads on only once the GUI thread has taken some.
        cv_.wait(g, [&] {
            return fechada_ || mantidos_ < ControleOnline::MAX_NA_FILA || (!item.e_estado && geracao != aceita_);
        });
        // Checked again after the wait, during which the lock was released: the queue may have
        // closed or moved on to another client.
        if (fechada_ || (!item.e_estado && geracao != aceita_)) return false;
        ++mantidos_;
    }
    item.classe = classe;
    itens_.push_back(std::move(item));
    // Stays set until `tirar` finds the queue empty, so producers in between don't signal again.
    const bool acordar = !acordada_;
    acordada_ = true;
    return acordar;
}

bool FilaOnline::por_mensagem(nlohmann::ordered_json m, std::uint64_t geracao) {
    // The class is read before the message is moved into the item.
    const int classe = classe_de(m);
    Item i;
    i.geracao = geracao;
    i.mensagem = std::move(m);
    return por(std::move(i), classe);
}

bool FilaOnline::por_estado(std::string estado, std::uint64_t geracao) {
    Item i;
    i.geracao = geracao;
    i.e_estado = true;
    i.estado = std::move(estado);
    // States share the MANTER class, so they keep their place among the messages and are never
    // merged.
    return por(std::move(i), MANTER);
}

std::optional<FilaOnline::Item> FilaOnline::tirar() {
    std::lock_guard<std::mutex> g(m_);
    if (itens_.empty()) {
        // Cleared under the same lock that saw the queue empty. A message put right after this
        // gets true from `por` and signals; cleared later, that wake-up could be lost.
        acordada_ = false;
        return std::nullopt;
    }
    Item i = std::move(itens_.front());
    itens_.pop_front();
    if ((i.classe == MANTER || i.classe == SALA || i.classe == SALA_SEM_JOGADOR) && mantidos_ > 0) {
        // Frees a place and wakes a reader blocked in `por`. Replaceable items were not counted on
        // entry, so they free nothing here.
        --mantidos_;
        cv_.notify_all();
    } else if (i.classe == AVISO && avisos_ > 0) {
        --avisos_;
    }
    return i;
}

void FilaOnline::aceitar(std::uint64_t geracao) {
    std::lock_guard<std::mutex> g(m_);
    // Sets whose messages may still enter. A reader blocked with a message of another generation
    // wakes up and gives it up. Items already in the queue stay there, and `escoar` drops them by
    // comparing with `recebendo_`.
    aceita_ = geracao;
    cv_.notify_all();
}

void FilaOnline::fechar() {
    std::lock_guard<std::mutex> g(m_);
    // After this nothing can enter, and a blocked reader is let go. What was waiting is counted as
    // dropped.
    fechada_ = true;
    descartadas_ += itens_.size();
    itens_.clear();
    mantidos_ = 0;
    avisos_ = 0;
    cv_.notify_all();
}

std::size_t FilaOnline::descartadas() {
    std::lock_guard<std::mutex> g(m_);
    // Reading also resets the count, so each drop is logged once.
    return std::exchange(descartadas_, 0);
}

std::size_t FilaOnline::tamanho() const {
    std::lock_guard<std::mutex> g(m_);
    return itens_.size();
}

// ---------------------------------------------------------------- reading

LeituraOnline::LeituraOnline(std::int64_t lic) : lic_(lic) {}

// Cuts a message down on the thread that received it and adds counts under keys that start with
// "_". The service's own keys of that form are removed first, so `tratar_lido` can take the ones
// it finds as computed here. The lock protects the friend table and the player's id, which carry
// over from one message to the next.
nlohmann::ordered_json LeituraOnline::ler(nlohmann::ordered_json m) {
    if (!m.is_object()) return m;
    m = sem_chaves_proprias(std::move(m));
    const std::string t = txt(m, "t");
    std::lock_guard<std::mutex> g(m_);
    if (t == "bem_vindo" || t == "perfil") {
        const auto eu = m.find("eu");
        // The minimum int64 stands for "no player known". Later rooms are judged with this value,
        // so reading the profile must not be put off until the GUI thread sees it.
        lic_ = eu != m.end() && eu->is_object() ? inteiro(*eu, "lic").value_or(std::numeric_limits<std::int64_t>::min())
                                                : std::numeric_limits<std::int64_t>::min();
    } else if (t == "salas") {
        const std::size_t n = cortar_lista(m, "lista", ControleOnline::MAX_SALAS);
        if (n > ControleOnline::MAX_SALAS) {
            // The total is attached only when something was cut; without it the size of the list
            // is the total.
            m[CHAVE_ENVIADAS] = n;
            online::log("lista de salas com " + std::to_string(n) + " salas; ficam as primeiras " +
                        std::to_string(ControleOnline::MAX_SALAS));
        }
    } else if (t == "chat" || t == "evento") {
        // The line is rebuilt from the allowed fields. "t" isn't one of them, so it is put back by
        // hand for the dispatch.
        Json r{{"t", t}};
        Json l = linha_pequena(m);
        for (auto it = l.begin(); it != l.end(); ++it) r[it.key()] = std::move(*it);
        return r;
    } else if (t == "sala") {
        const auto s = m.find("sala");
        if (s != m.end() && s->is_object()) {
            cortar_historia(*s);
            po::cortar_sala(*s, lic_);
            // Computed on the room after the cut, so it agrees with what `ao_sala` finds when it
            // looks in the same lists.
            const bool com_o_jogador = lista_o_jogador(*s, lic_);
            m[CHAVE_COM_O_JOGADOR] = com_o_jogador;
        }
    } else if (t == "amigos") {
        ler_amigos(m);
    } else if (t == "amigo_status") {
        // Only friends of the last full list are known here; a status for anyone else leaves the
        // total as it was.
        const auto it = amigos_.find(chave_do_lic(m.value("lic", Json())));
        if (it != amigos_.end()) {
            online_ -= it->second.online;
            // The friend's old share is taken out and the new one put in: with 4 online, a friend
            // listed once who comes online goes from 0 to 1 and the total becomes 5. This works
            // for friends beyond the cut too, whom the GUI thread doesn't have.
            it->second.online = status_online(m.value("status", Json())) ? it->second.registros : 0;
            online_ += it->second.online;
        }
        m["_online"] = online_;
    } else if (t == "ranking") {
        // The count before the cut, which `tratar_lido` shows as the size of the ranking.
        m["_linhas"] = cortar_lista(m, "lista", ControleOnline::MAX_RANKING);
        cortar_lista(m, "jogos", ControleOnline::MAX_JOGOS_RANKING);
    } else if (t == "historico") {
        m["_total"] = cortar_lista(m, "lista", ControleOnline::MAX_HISTORICO);
    }
    return m;
}

void LeituraOnline::ler_amigos(nlohmann::ordered_json& m) {
    // A full list replaces the table, so counts from the previous list must not remain.
    amigos_.clear();
    online_ = 0;
    std::size_t recebidos = 0;
    std::size_t amigos = 0;
    std::size_t enviados = 0;
    Json kept = Json::array();
    const auto l = m.find("lista");
    if (l != m.end() && l->is_array()) {
        for (Json& j : *l) {
            const po::Amigo a = po::ler_amigo(j.is_object() ? j : Json::object());
            // `n` refers to the counter of the entry's own group, so the limit below applies to
            // friends, received requests and sent requests separately. A flood of requests can't
            // push friends out of the list.
            std::size_t& n = !a.pendente ? amigos : *a.pendente == "recebido" ? recebidos : enviados;
            ++n;
            if (!a.pendente) {
                // The same `lic` may be listed twice. The entry then counts two records, and a
                // later status change moves the total by two.
                Amigo& e = amigos_[chave_do_lic(j.is_object() ? j.value("lic", Json()) : Json())];
                ++e.registros;
                if (a.status != "offline") {
                    ++e.online;
                    ++online_;
                }
            }
            // Entries over the group's limit have been counted already; only their data is
            // dropped. The others keep their order.
            if (n <= ControleOnline::MAX_AMIGOS) kept.push_back(std::move(j));
        }
    }
    m["lista"] = std::move(kept);
    m["_recebidos"] = recebidos;
    m["_amigos"] = amigos;
    m["_online"] = online_;
    m["_enviados"] = enviados;
}

}  // namespace detail

namespace online_controle {
// The default way to get access. It answers in the form `resultado_do_passe` reads: "ok" with
// "token", or "reason" and "message" for the page.
Json obter_passe_padrao() {
    if (auto token = online::token_online()) return Json{{"ok", true}, {"token", std::move(*token)}};
    return Json{{"ok", false},
                {"reason", NAO_CONFIGURADO},
                {"message", i18n::t("online.nao_configurado_mensagem")}};
}
}  // namespace online_controle

void ControleOnline::definir_obter_passe(ObterPasse obter) {
    std::lock_guard<std::mutex> g(trava_passe);
    passe_trocado = std::move(obter);
}

// Connects the timers and the hand-off, but opens nothing: the session begins with `iniciar`.
ControleOnline::ControleOnline(QWidget* janela_, std::string versao)
    : QObject(janela_), janela(janela_), versao_launcher(std::move(versao)) {
    registrar_tipos();
    relogios.agora_ms = agora_ms_real;
    relogios.agora_s = agora_s_real;
    relogios.dormir_s = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    // Counted as activity, so that the first idle check doesn't measure from the clock's zero.
    ultima_atividade_controle_ = relogios.agora_s();
    {
        std::lock_guard<std::mutex> g(trava_passe);
        obter_passe_ = passe_trocado ? passe_trocado : ObterPasse(online_controle::obter_passe_padrao);
    }
    // A callback holds the emitter for a moment, so the last reference may be released on another
    // thread. `deleteLater` leaves the deletion to the thread the object lives on.
    emissor_ = std::shared_ptr<detail::EmissorOnline>(new detail::EmissorOnline, [](detail::EmissorOnline* e) {
        e->deleteLater();
    });
    id_atual_ = std::make_shared<IdAtual>();
    tarefa_passe_ = std::make_unique<Tarefa>();

    // Shared so that the callbacks can hold it weakly: a callback that outlives the controller
    // finds nothing and returns.
    fila_ = std::make_shared<detail::FilaOnline>();
    connect(emissor_.get(), &detail::EmissorOnline::chegou, this, [this] { escoar(); }, Qt::QueuedConnection);
    connect(emissor_.get(), &detail::EmissorOnline::porta_ok, this,
            [this](const Json& id) {
                try {
                    // The signal was queued, so the match may have ended or changed meanwhile;
                    // readiness is told only for the match that was being waited for.
                    if (partida && despejar(partida->value("id", Json())) == despejar(id)) enviar("anfitriao_pronto");
                } catch (...) {
                }
            },
            Qt::QueuedConnection);

    timer_ping_.setInterval(relogios.intervalo_ping_ms);
    connect(&timer_ping_, &QTimer::timeout, this, [this] { medir_ping(); });
    primeiro_ping_.setSingleShot(true);
    connect(&primeiro_ping_, &QTimer::timeout, this, [this] { medir_ping(); });
    timer_afk_.setInterval(relogios.intervalo_afk_ms);
    connect(&timer_afk_, &QTimer::timeout, this, [this] { checar_afk(); });
    prazo_bem_vindo_.setSingleShot(true);
    connect(&prazo_bem_vindo_, &QTimer::timeout, this, [this] {
        try {
            sem_bem_vindo();
        } catch (...) {
        }
    });
}

ControleOnline::~ControleOnline() {
    try {
        // `parar` stops the client before the queue closes. Nothing may leave a destructor, hence
        // the guard.
        parar();
        fila_->fechar();
    } catch (...) {
    }
}

void ControleOnline::escoar() {
    // Cleared at the start of the turn, so this run may schedule one follow-up if its time runs
    // out.
    escoamento_marcado_ = false;
    const auto inicio = std::chrono::steady_clock::now();
    const auto orcamento = std::chrono::milliseconds(ORCAMENTO_MS);
    for (;;) {
        if (std::chrono::steady_clock::now() - inicio >= orcamento) {
            // The rest waits for the next turn: input and painting come first.
            if (!escoamento_marcado_) {
                escoamento_marcado_ = true;
                // This timer is what resumes the work. The queue isn't empty, so its wake flag is
                // still set and new messages don't emit `chegou`.
                QTimer::singleShot(0, this, [this] { escoar(); });
            }
            return;
        }
        std::optional<detail::FilaOnline::Item> item;
        try {
            item = fila_->tirar();
        } catch (...) {
            return;
        }
        if (!item) break;
        try {
            if (!item->e_estado) {
                // A message may have entered before `parar` or a new client; `recebendo_` has
                // changed by then and the message is dropped.
                if (item->geracao == recebendo_) tratar_lido(std::move(item->mensagem));
            } else if (item->geracao == geracao_ &&
                       // A stopped client's last word is its "parado"; anything else it had
                       // queued (a drop, a reconnection) no longer describes this controller.
                       (item->geracao == recebendo_ || item->estado == ws_cliente::PARADO)) {
                estado_do_transporte(item->estado);
            }
        } catch (...) {
        }
    }
    try {
        if (const std::size_t n = fila_->descartadas())
            online::log(std::to_string(n) + " mensagens substituídas por mais novas, repetidas ou de aviso em excesso foram descartadas");
    } catch (...) {
    }
}

// ---------------------------------------------------------------- state and notices

void ControleOnline::definir_estado(const std::string& novo, bool anunciar_) {
    // `anunciar_` is false for the passing PARADO that comes before a new attempt, so the pages
    // aren't told of a state that lasts a moment.
    estado = novo;
    if (anunciar_) anunciar("estado");
}

void ControleOnline::anunciar(const char* topico) { emit mudou(QString::fromUtf8(topico)); }

void ControleOnline::avisar(const char* nivel, const std::string& texto, bool essencial) {
    emit notificar(QString::fromUtf8(nivel), QString::fromStdString(texto), essencial);
}

bool ControleOnline::aviso_essencial(const std::string& tipo) { return tipo == "convite" || tipo == "partida_decidida"; }

bool ControleOnline::pingando() const { return timer_ping_.isActive() || primeiro_ping_.isActive(); }
bool ControleOnline::vigiando_afk() const { return timer_afk_.isActive(); }

std::int64_t ControleOnline::lic_proprio() const {
    // Without a profile the answer is the minimum int64, so callers can compare without a separate
    // case for "unknown".
    if (!eu || !eu->is_object()) return std::numeric_limits<std::int64_t>::min();
    return inteiro(*eu, "lic").value_or(std::numeric_limits<std::int64_t>::min());
}

// ---------------------------------------------------------------- connection

void ControleOnline::iniciar() {
    // An attempt under way or a live session makes this a no-op; `tentar_de_novo` sets PARADO
    // first to get past it.
    if (estado == PEDINDO_PASSE || estado == CONECTANDO || estado == CONECTADO) return;
    falha_rede.clear();
    falha_rede_na_lingua.clear();
    entre_tentativas = false;
    definir_estado(PEDINDO_PASSE);
    // Numbers the request. An outcome with an older number is ignored by `resultado_do_passe`.
    const std::uint64_t pedido = ++pedido_passe_;
    // A new task per run: the outcome of a run that a later start replaced is dropped.
    tarefa_passe_ = std::make_unique<Tarefa>();
    connect(tarefa_passe_.get(), &Tarefa::terminou, this,
            [this, pedido](const std::any& r, const std::exception_ptr& erro) {
                try {
                    Json resultado;
                    if (!erro) {
                        // With a result of another type the cast gives null and `resultado` stays
                        // null, which is then handled as a refusal.
                        if (const auto* j = std::any_cast<Json>(&r)) resultado = *j;
                    }
                    resultado_do_passe(resultado, erro, pedido);
                } catch (...) {
                }
            });
    try {
        // The function is copied into the task, so running it doesn't touch the controller.
        tarefa_passe_->rodar([f = obter_passe_]() -> Json { return f(); });
    } catch (const std::exception& e) {
        recusa = Json{{"reason", "rede"}, {"message", para_o_jogador(e)}};
        definir_estado(FALHOU);
    }
}

void ControleOnline::resultado_do_passe(const Json& r, const std::exception_ptr& erro, std::uint64_t pedido) {
    // Drops an outcome that nobody waits for any more: a later request replaced it, or the state
    // has moved on.
    if (pedido != pedido_passe_ || estado != PEDINDO_PASSE) return;
    // "ok" must be the JSON value true; a number or a text doesn't count as success.
    const bool ok = !erro && r.is_object() && r.value("ok", Json()) == Json(true);
    const Json token = ok ? r.value("token", Json()) : Json();
    if (erro) {
        recusa = Json{{"reason", "rede"}, {"message", mensagem_erro(erro).toStdString()}};
        definir_estado(FALHOU);
        return;
    }
    if (!ok) {
        recusa = r.is_object() ? r : Json::object();
        // The refusal is public state, so a token that came along with it isn't kept there.
        recusa.erase("token");
        // The defaults guarantee that the pages find both fields.
        if (!recusa.contains("reason")) recusa["reason"] = "passe";
        if (!recusa.contains("message")) recusa["message"] = "";
        definir_estado(FALHOU);
        return;
    }
    if (!token.is_string() || token.get<std::string>().empty()) {
        recusa = Json{{"reason", "passe"}, {"message", i18n::t("online.sem_acesso_entregue")}};
        definir_estado(FALHOU);
        return;
    }
    passe_ = token.get<std::string>();
    recusa = Json::object();
    definir_estado(CONECTANDO);

    // Never two clients: any current one ends before the new one starts.
    if (cliente_) {
        // Reconnection is turned off before the stop, so the old client doesn't start another
        // attempt.
        cliente_->set_reconectar(false);
        cliente_->parar();
        cliente_.reset();
    }
    // The new generation is in place before the client exists, because its callbacks may run as
    // soon as it starts. The old client's last words carry the previous number and are ignored.
    const std::uint64_t g = ++geracao_;
    recebendo_ = g;
    fila_->aceitar(g);
    std::weak_ptr<detail::EmissorOnline> em = emissor_;
    std::weak_ptr<detail::FilaOnline> fl = fila_;
    // The greeting callback needs the client, which exists only after `make_shared` returns. This
    // holder is filled in afterwards and before `iniciar`. It is weak, because a client owning a
    // strong pointer to itself would never be freed.
    auto proprio = std::make_shared<std::weak_ptr<ws_cliente::ClienteWS>>();
    const Json ola = po::ola(passe_, versao_launcher);
    // Each client gets its own reader, started with the player already known, so a room that
    // arrives before a new profile is judged with the right id.
    auto leitura = std::make_shared<detail::LeituraOnline>(lic_proprio());
    // A client that cannot even be made (no descriptor left) is a failed attempt too, told
    // as such, never a page left connecting.
    try {
        auto cliente = std::make_shared<ws_cliente::ClienteWS>(
            online::url_servico(),
            [em, fl, g, leitura](Json m) {
                auto f = fl.lock();
                if (!f) return;
                // Made small here, so the GUI thread neither copies nor frees what it would
                // not keep; moved all the way, never copied.
                if (f->por_mensagem(leitura->ler(std::move(m)), g))
                    if (auto e = em.lock()) emit e->chegou();
            },
            [em, fl, g](const std::string& s) {
                auto f = fl.lock();
                if (f && f->por_estado(s, g))
                    if (auto e = em.lock()) emit e->chegou();
            },
            [proprio, ola] {
                if (auto c = proprio->lock()) c->enviar(ola);
            },
            relogios.relogio_ws);
        cliente->definir_prazo_envio(std::chrono::milliseconds(relogios.prazo_envio_ms));
        *proprio = cliente;
        cliente_ = cliente;
        cliente_->iniciar();
    } catch (const std::exception& e) {
        online::log("o cliente da conexão não começou: " + curto(e.what()));
        // Without this, a client that failed to start would remain as if it could send.
        cliente_.reset();
        recusa = Json{{"reason", "rede"}, {"message", para_o_jogador(e)}};
        definir_estado(FALHOU);
    }
}

// Translates the transport's state into the session's. A connected transport isn't yet a session:
// `ao_bem_vindo` makes that step.
void ControleOnline::estado_do_transporte(const std::string& t) {
    // The deadline for the welcome makes sense only on an open connection.
    if (t != ws_cliente::CONECTADO) prazo_bem_vindo_.stop();
    // A ban and a login elsewhere are final until the player acts, so the "parado" that follows
    // must not cover them.
    if (estado == BANIDO || estado == OUTRO_LUGAR) return;
    if (t == ws_cliente::CONECTADO) {
        // Online only once `bem_vindo` arrives, and it must arrive in time.
        if (estado == CONECTANDO) prazo_bem_vindo_.start(relogios.prazo_bem_vindo_ms);
    } else if (t == ws_cliente::CONECTANDO || t == ws_cliente::CAIU) {
        timer_ping_.stop();
        primeiro_ping_.stop();
        // Tells a drop, after which a retry is awaited, from an attempt in progress; both show as
        // CONECTANDO.
        entre_tentativas = t == ws_cliente::CAIU;
        definir_estado(CONECTANDO);
    } else if (t == ws_cliente::PARADO) {
        // The "parado" of the previous client can arrive after a new attempt began, and must not
        // end it.
        if (estado == PEDINDO_PASSE) return;
        // If the session was already PARADO, the stop was asked for and stays so. In any other
        // state the client ended by itself, which is a failure.
        definir_estado(estado == PARADO ? PARADO : FALHOU);
    }
}

void ControleOnline::sem_bem_vindo() {
    // The welcome may have been handled just before the timer fired; then there is nothing to
    // bring down. Reconnection isn't turned off here, unlike in `parar`.
    if (estado != CONECTANDO || !cliente_) return;
    online::log("o servidor aceitou a conexão e não mandou bem_vindo a tempo");
    cliente_->derrubar(i18n::frase("online.servidor_nao_respondeu"));
}

void ControleOnline::parar() {
    // Refusing messages comes before stopping the client, so a reader blocked in `por` with a
    // message is released. `estado` isn't changed: the callers set the state that fits their
    // reason.
    recebendo_ = 0;
    fila_->aceitar(0);
    prazo_bem_vindo_.stop();
    if (cliente_) {
        cliente_->set_reconectar(false);
        cliente_->parar();
        cliente_.reset();
    }
    timer_ping_.stop();
    primeiro_ping_.stop();
    timer_afk_.stop();
}

void ControleOnline::tentar_de_novo() {
    parar();
    // A retry by the player gets the full number of access renewals again.
    renovacoes_ = 0;
    definir_estado(PARADO, false);
    iniciar();
}

bool ControleOnline::enviar(const std::string& t, const Json& campos) {
    Json m{{"t", t}};
    if (campos.is_object())
        for (auto it = campos.begin(); it != campos.end(); ++it)
            if (it.key() != "t") m[it.key()] = it.value();
    bool ok = false;
    try {
        ok = cliente_ && cliente_->enviar(m);
    } catch (...) {
        ok = false;
    }
    // A failed send shows a notice, so this is for what the player does. Pings go through
    // `enviar_direto`, which fails silently.
    if (!ok) {
        avisar("erro", i18n::t(SEM_CONEXAO));
        return false;
    }
    return true;
}

bool ControleOnline::enviar_direto(const Json& m) {
    try {
        return cliente_ && cliente_->enviar(m);
    } catch (...) {
        return false;
    }
}

void ControleOnline::medir_ping() {
    // The message carries this machine's clock. The pong returns the value, so the two sides'
    // clocks need not agree.
    if (cliente_) enviar_direto(po::ping(relogios.agora_ms()));
}

// ---------------------------------------------------------------- dispatch

void ControleOnline::tratar(const Json& m) {
    Json lida;
    try {
        // For messages that haven't been through a client's callback. The reader is kept between
        // calls, because friend counts depend on the last list it read.
        if (!leitura_) leitura_ = std::make_unique<detail::LeituraOnline>(lic_proprio());
        lida = leitura_->ler(m);
    } catch (...) {
        return;
    }
    tratar_lido(std::move(lida));
}

// Applies one message that has already been read. The dispatch is by "t"; an unknown type does
// nothing, and an exception is logged here so that it doesn't reach the event loop.
void ControleOnline::tratar_lido(Json m) {
    try {
        if (!m.is_object()) return;
        auto it = m.find("t");
        if (it == m.end() || !it->is_string()) return;
        const std::string t = it->get<std::string>();
        if (t == "bem_vindo") {
            ao_bem_vindo(m);
        } else if (t == "perfil") {
            eu = m.contains("eu") ? std::optional<Json>(m["eu"]) : std::nullopt;
            if (eu && eu->is_null()) eu.reset();
            // A profile update has no flag for this, unlike the welcome, so the need for a
            // nickname is derived from an absent or empty one.
            precisa_apelido = !eu || txt(*eu, "apelido").empty();
            anunciar("eu");
        } else if (t == "salas") {
            const auto l = m.find("lista");
            salas = l != m.end() && l->is_array() ? *l : Json::array();
            // The count the reading's cut left (the service's own was dropped there), trusted
            // only on a list of the cut's size (it is at least as long as what was kept in any
            // case).
            salas_enviadas = salas.size();
            if (salas.size() == MAX_SALAS)
                if (const auto n = inteiro(m, CHAVE_ENVIADAS); n && *n > static_cast<std::int64_t>(MAX_SALAS))
                    salas_enviadas = static_cast<std::size_t>(*n);
            anunciar("salas");
        } else if (t == "sala") {
            ao_sala(m);
        } else if (t == "chat") {
            ao_linha(m, true);
        } else if (t == "evento") {
            ao_linha(m, false);
        } else if (t == "afk") {
            afk = m.value("valor", Json()) == Json(true);
            afk_auto = m.value("auto", Json()) == Json(true);
            anunciar("afk");
        } else if (t == "amigos") {
            const auto l = m.find("lista");
            amigos = l != m.end() && l->is_array() ? std::move(*l) : Json::array();
            // Counted first from the entries that were kept, then raised to the reading's totals:
            // 3 kept friends with `_amigos` at 5 give 5, while a lower total changes nothing.
            contagem_amigos = {};
            for (const Json& j : amigos) {
                const po::Amigo a = po::ler_amigo(j.is_object() ? j : Json::object());
                ++(!a.pendente ? contagem_amigos.amigos : *a.pendente == "recebido" ? contagem_amigos.recebidos
                                                                                     : contagem_amigos.enviados);
                if (!a.pendente && a.status != "offline") ++contagem_amigos.online;
            }
            // The reading's counts of the whole list (what was kept counts at least).
            auto total = [&m](const char* k, std::size_t& n) {
                if (const auto v = inteiro(m, k); v && *v > static_cast<std::int64_t>(n)) n = static_cast<std::size_t>(*v);
            };
            total("_recebidos", contagem_amigos.recebidos);
            total("_amigos", contagem_amigos.amigos);
            total("_online", contagem_amigos.online);
            total("_enviados", contagem_amigos.enviados);
            anunciar("amigos");
        } else if (t == "amigo_status") {
            const Json lic = m.value("lic", Json());
            for (auto& a : amigos) {
                if (!a.is_object() || a.value("lic", Json()) != lic) continue;
                // A field missing from the message becomes null, which clears the old game or room
                // of a friend who left it.
                for (const char* k : {"status", "jogo", "sala"}) a[k] = m.value(k, Json());
            }
            // Lets a listener of "amigo_status" update one entry instead of the whole list.
            amigo_mudado = lic;
            if (const auto n = inteiro(m, "_online"); n && *n >= 0)
                contagem_amigos.online = std::min(static_cast<std::size_t>(*n), contagem_amigos.amigos);
            anunciar("amigo_status");
        } else if (t == "pedido_amizade") {
            // The name is cut, so the notice still says what it is about.
            const std::string apelido = m.contains("de") ? txt(m["de"], "apelido") : std::string();
            std::string de = apelido.empty() ? std::string() : de_fora_cortado(apelido).toStdString();
            if (de.empty()) de = i18n::t("online.alguem");
            avisar("info", i18n::t("online.pedido_amizade", {{"quem", de}}));
        } else if (t == "convite") {
            tocar("convite");
            emit convite(m);
        } else if (t == "convite_enviado") {
            avisar("ok", i18n::t("online.convite_enviado"));
        } else if (t == "ranking") {
            const auto l = m.find("lista");
            ranking_linhas = l != m.end() && l->is_array() ? l->size() : 0;
            if (const auto n = inteiro(m, "_linhas"); n && *n > static_cast<std::int64_t>(ranking_linhas))
                ranking_linhas = static_cast<std::size_t>(*n);
            // Moved after the counts were read, since `l` points into `m`.
            ranking = std::move(m);
            anunciar("ranking");
        } else if (t == "historico") {
            const auto l = m.find("lista");
            historico = l != m.end() && l->is_array() ? std::move(*l) : Json::array();
            historico_total = historico.size();
            if (const auto n = inteiro(m, "_total"); n && *n > static_cast<std::int64_t>(historico_total))
                historico_total = static_cast<std::size_t>(*n);
            anunciar("historico");
        } else if (t == "perfil_de") {
            perfil_de = m.value("jogador", Json());
            anunciar("perfil_de");
        } else if (t == "denuncia_recebida") {
            avisar("ok", i18n::t("online.denuncia_enviada"));
        } else if (t == "pong") {
            ao_pong(m);
        } else if (t == "partida_iniciando") {
            avisar("info", i18n::t("online.partida_comecando"));
        } else if (t == "partida_encerrada") {
            // nothing to do
        } else if (t == "partida_decidida") {
            ao_decidida(m);
        } else if (t == "erro") {
            ao_erro(m);
        } else if (t == "_falha_rede") {
            falha_rede = curto(txt(m, "detalhe"), MAX_FALHA_REDE);
            falha_rede_na_lingua = curto(txt(m, "na_lingua"), MAX_FALHA_REDE);
            online::log("conexão caiu: " + falha_rede);
        } else if (t == "abrir_como_anfitriao") {
            // The host's role is given by the message type. For "conectar" it is left empty and
            // `ao_ordem` reads it from "modo".
            ao_ordem(m, "host");
        } else if (t == "conectar") {
            ao_ordem(m, "");
        } else if (t == "abrir_tunel") {
            ao_tunel(m);
        }
    } catch (const std::exception& e) {
        online::log("mensagem não tratada: " + curto(e.what()));
    } catch (...) {
        online::log("mensagem não tratada");
    }
}

// The one place where the session becomes CONECTADO. It also runs after each reconnection, so what
// belonged to the previous connection is reset.
void ControleOnline::ao_bem_vindo(const Json& m) {
    eu = m.contains("eu") && !m["eu"].is_null() ? std::optional<Json>(m["eu"]) : std::nullopt;
    precisa_apelido = m.value("precisa_apelido", Json()) == Json(true);
    // The access was accepted, so the limit in `ao_erro` counts refusals in a row and not over the
    // whole session.
    renovacoes_ = 0;
    afk = false;
    afk_auto = false;
    falha_rede.clear();
    falha_rede_na_lingua.clear();
    entre_tentativas = false;
    prazo_bem_vindo_.stop();
    definir_estado(CONECTADO);
    anunciar("eu");
    // The intervals are read again, since `relogios` can be changed after the constructor used it.
    timer_ping_.setInterval(relogios.intervalo_ping_ms);
    timer_afk_.setInterval(relogios.intervalo_afk_ms);
    timer_ping_.start();
    timer_afk_.start();
    // A single early ping, so a value appears before the first full interval has passed.
    primeiro_ping_.start(relogios.primeiro_ping_ms);
}

void ControleOnline::ao_pong(const Json& m) {
    const auto ts = numero(m.value("ts", Json()));
    if (!ts) return;
    const double dif = relogios.agora_ms() - *ts;
    // Beyond 2^53 ms the difference is not a time any more (and would not fit an integer).
    if (!std::isfinite(dif) || std::fabs(dif) > 9007199254740992.0) return;
    // The fraction is cut off: a ping sent at 1000.0 and answered at 1042.7 gives 42.
    const auto ms = static_cast<std::int64_t>(std::trunc(dif));
    ping = ms;
    enviar("meu_ping", Json{{"ms", ms}});
    anunciar("ping");
}

void ControleOnline::ao_erro(const Json& m) {
    const std::string codigo = txt(m, "codigo");
    switch (po::acao_de_erro(codigo)) {
        case po::AcaoDeErro::PasseInvalido:
            parar();
            definir_estado(PARADO, false);
            // The first and second refusals in a row each ask for new access; the third gives up
            // with FALHOU. Without the limit, a service that keeps refusing would cause an endless
            // loop.
            ++renovacoes_;
            if (renovacoes_ <= 2) {
                iniciar();
            } else {
                recusa = Json{{"reason", "passe"}, {"message", i18n::t("online.acesso_recusado")}};
                definir_estado(FALHOU);
            }
            break;
        case po::AcaoDeErro::Banido:
            // The client is stopped before the state is set, and the state then outlives its last
            // message, as `estado_do_transporte` leaves it alone.
            parar();
            recusa = Json{{"reason", "banido"}, {"message", txt(m, "motivo")}};
            definir_estado(BANIDO);
            break;
        case po::AcaoDeErro::OutroLugar:
            parar();
            definir_estado(OUTRO_LUGAR);
            break;
        case po::AcaoDeErro::Ignorar:
            break;
        case po::AcaoDeErro::Mostrar:
            avisar("erro", texto_do_erro(codigo));
            break;
    }
}

void ControleOnline::ao_decidida(const Json& m) {
    if (txt(m, "status") == "confirmada") {
        // A missing winner is read as 0, which means a draw.
        const std::int64_t vencedor = inteiro(m, "vencedor").value_or(0);
        if (vencedor == 0)
            avisar("ok", i18n::t("online.decidida_empate"), true);
        else if (vencedor == lic_proprio())
            avisar("ok", i18n::t("online.decidida_vitoria"), true);
        else
            avisar("ok", i18n::t("online.decidida_derrota"), true);
    } else {
        avisar("info", i18n::t("online.decidida_contestada"), true);
    }
}

// ---------------------------------------------------------------- room and lines

void ControleOnline::ao_sala(const Json& m) {
    // Remembered before `sala` changes, because the notice below is only for a player who really
    // was in a room.
    const bool tinha = sala.has_value();
    const auto s = m.find("sala");
    const bool com_sala = s != m.end() && s->is_object();
    if (com_sala && !lista_o_jogador(*s, lic_proprio())) {
        // A room that does not list this player is not the player's room: another room's is
        // ignored, and the held one that no longer lists the player has been left.
        if (!sala || chave_da_sala(*sala) != chave_da_sala(*s)) {
            online::log("sala " + curto(chave_da_sala(*s)) + " sem este jogador nas listas, ignorada");
            return;
        }
        online::log("a sala " + curto(chave_da_sala(*s)) + " não lista mais este jogador");
        sala.reset();
    } else if (com_sala) {
        sala = *s;
    } else {
        sala.reset();
    }
    // Ignored rooms returned above, so this counts just the messages that were applied, leaves
    // included.
    ++salas_recebidas;
    // Losing the room for a reason (a kick, the room closed) is news the player must learn.
    if (!sala && tinha && m.contains("motivo")) avisar("info", texto_de_saida(m), true);
    if (sala) {
        const std::string chave = chave_da_sala(*sala);
        const std::int64_t maior = maior_id(sala->value("chat", Json::array()));
        if (!lidas_.count(chave)) lidas_[chave] = maior;
        // The highest line seen never goes down, even if an update brings a shorter history.
        vistas_[chave] = std::max(vistas_.count(chave) ? vistas_[chave] : std::int64_t{0}, maior);
        const std::int64_t lic = lic_proprio();
        bool achou = false;
        for (const char* lista : {"lista_jogadores", "lista_espectadores"}) {
            const auto l = sala->find(lista);
            if (achou || l == sala->end() || !l->is_array()) continue;
            for (const auto& membro : *l) {
                if (!membro.is_object() || inteiro(membro, "lic") != lic) continue;
                achou = true;
                // The room's view of the player is taken over, which keeps `afk` right even if the
                // separate message was missed.
                if (auto a = membro.find("afk"); a != membro.end()) afk = *a == Json(true);
                break;
            }
        }
    }
    recontar();
    anunciar("sala");
}

void ControleOnline::ao_linha(const Json& m, bool e_chat) {
    // Lines of other rooms are dropped. The ids are compared as they came, so a number doesn't
    // match a text.
    if (!sala || m.value("sala", Json()) != sala->value("id", Json())) return;
    const std::string chave = chave_da_sala(*sala);
    if (const auto id = inteiro(m, "id")) {
        const std::int64_t visto = vistas_.count(chave) ? vistas_[chave] : 0;
        // The line was already in a room update or came twice: with 43 seen, 43 is dropped and 44
        // is added. A line without an id can't be checked and is added.
        if (*id <= visto) return;
        vistas_[chave] = *id;
    }
    Json linha = m;
    linha.erase("t");
    Json& chat = (*sala)["chat"];
    if (!chat.is_array()) chat = Json::array();
    chat.push_back(std::move(linha));
    // The oldest lines go first, which keeps the same tail as the cut of a full history.
    if (chat.size() > MAX_LINHAS_SALA) chat.erase(chat.begin(), chat.begin() + static_cast<std::ptrdiff_t>(chat.size() - MAX_LINHAS_SALA));
    // Counts additions. The size of the list can't show them once it stays at its limit.
    ++linhas_anexadas;
    const bool meu = inteiro(m, "de") == std::optional<std::int64_t>(lic_proprio());
    if (e_chat) {
        if (!meu) tocar("chat");
        recontar();
    } else {
        const std::string sis = txt(m, "sis");
        if (!meu && cues_de_evento().count(sis)) tocar(sis);
    }
    anunciar("chat");
}

void ControleOnline::recontar() {
    int n = 0;
    if (sala) {
        const std::string chave = chave_da_sala(*sala);
        // While the page shows the room, everything seen becomes read, so the count falls to zero.
        if (vendo_sala && vendo_sala()) lidas_[chave] = vistas_.count(chave) ? vistas_[chave] : 0;
        const std::int64_t lido = lidas_.count(chave) ? lidas_[chave] : 0;
        const std::int64_t lic = lic_proprio();
        const auto chat = sala->find("chat");
        if (chat != sala->end() && chat->is_array())
            for (const auto& l : *chat) {
                // Lines without a text and the player's own don't count as unread.
                if (!l.is_object() || !l.contains("texto")) continue;
                if (inteiro(l, "de") == std::optional<std::int64_t>(lic)) continue;
                // A line without an id counts as 0 and the mark is never below 0, so it isn't
                // unread.
                if (inteiro(l, "id").value_or(0) > lido) ++n;
            }
    }
    // Announced on a change only, since this runs after each room update and chat line.
    if (n != nao_lidas) {
        nao_lidas = n;
        anunciar("nao_lidas");
    }
}

void ControleOnline::marcar_lido() {
    try {
        // The mark moves only if `vendo_sala` says that the room is on screen; otherwise this just
        // counts again.
        recontar();
    } catch (...) {
    }
}

std::int64_t ControleOnline::ultimo_lido() const {
    if (!sala) return 0;
    auto it = lidas_.find(chave_da_sala(*sala));
    return it == lidas_.end() ? 0 : it->second;
}

void ControleOnline::tocar(const std::string& cue) {
    // No sounds while a match is open.
    if (partida) return;
    sons::tocar(cue);
}

// ---------------------------------------------------------------- away state

void ControleOnline::alternar_afk() { enviar("afk", Json{{"valor", !afk}}); }

int ControleOnline::minutos_afk() const {
    Json v;
    try {
        v = db::get_setting(CHAVE_AFK, AFK_PADRAO_MIN);
    } catch (...) {
        return AFK_PADRAO_MIN;
    }
    double d = AFK_PADRAO_MIN;
    if (v.is_number() && !v.is_boolean()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        std::string s = v.get<std::string>();
        const auto ini = s.find_first_not_of(" \t\r\n");
        if (ini == std::string::npos) return AFK_PADRAO_MIN;
        s = s.substr(ini, s.find_last_not_of(" \t\r\n") - ini + 1);
        const char* p = s.data();
        if (*p == '+') ++p;
        std::int64_t n = 0;
        const auto r = std::from_chars(p, s.data() + s.size(), n);
        // Rejects text with anything after the digits, as well as a number too large for an int64.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return AFK_PADRAO_MIN;
        d = static_cast<double>(n);
    } else {
        return AFK_PADRAO_MIN;
    }
    if (!std::isfinite(d)) return AFK_PADRAO_MIN;
    d = std::trunc(d);
    if (d < 0) return 0;
    // The limit keeps the conversion to int in range.
    if (d > 1e6) return 1000000;
    return static_cast<int>(d);
}

void ControleOnline::ligar_controles() {
    // The navigation object may not exist when the controller is made, so `checar_afk` calls this
    // again until it does. The flag prevents a second connection, which would handle each report
    // twice.
    if (controles_ligados_) return;
    if (auto* nav = NavegacaoControle::atual()) {
        connect(nav, &NavegacaoControle::estados, this,
                [this](const std::vector<controles::Estado>& l) { estados_dos_controles(l); });
        controles_ligados_ = true;
    }
}

void ControleOnline::estados_dos_controles(const std::vector<controles::Estado>& lista) {
    try {
        for (const auto& e : lista) {
            bool ativo = !e.botoes.empty();
            // An axis counts beyond 0.3, so a stick that rests slightly off centre doesn't keep
            // the player active.
            for (const auto& [nome, valor] : e.eixos) ativo = ativo || std::fabs(valor) > 0.3;
            if (ativo) {
                ultima_atividade_controle_ = relogios.agora_s();
                // One active device is enough, so the rest aren't examined.
                return;
            }
        }
    } catch (...) {
    }
}

void ControleOnline::checar_afk() {
    try {
        if (estado != CONECTADO || precisa_apelido) return;
        ligar_controles();
        const auto sistema = atividade::ocioso_seg();
        if (!sistema) return;
        // The shorter of the two idle times counts, so input of either kind keeps the player
        // present: 700 s without keyboard or mouse and 5 s without a controller give 5 s.
        double ocioso = std::min(*sistema, relogios.agora_s() - ultima_atividade_controle_);
        // An open match counts as presence, whatever the input says.
        if (partida) ocioso = 0;
        const double limite = minutos_afk() * 60.0;
        if (!afk && limite > 0 && ocioso >= limite)
            enviar("afk", Json{{"valor", true}, {"auto", true}});
        else if (afk && afk_auto && ocioso < 10)
            enviar("afk", Json{{"valor", false}, {"auto", true}});
    } catch (...) {
    }
}

// ---------------------------------------------------------------- predicates

bool ControleOnline::sou_adm() const { return eu && eu->is_object() && eu->value("adm", Json()) == Json(true); }

bool ControleOnline::sou_dono() const {
    if (!sala || !eu) return false;
    const auto dono = sala->find("dono");
    if (dono == sala->end() || !dono->is_object()) return false;
    const auto lic = inteiro(*dono, "lic");
    // Without an own id the comparison value is the minimum int64, so a missing profile doesn't
    // pass for the owner.
    return lic && *lic == lic_proprio();
}

bool ControleOnline::pode_expulsar(const Json& membro) const {
    if (!sala) return false;
    // Comes before the owner's rule, so that not even the owner can remove themselves. After it,
    // the owner may remove anyone, and an administrator anyone who isn't one.
    if (inteiro(membro, "lic") == std::optional<std::int64_t>(lic_proprio())) return false;
    if (sou_dono()) return true;
    return sou_adm() && !(membro.is_object() && membro.value("adm", Json()) == Json(true));
}

// Looks the room's game up in the local library, so the answer depends on this machine. A failed
// lookup is the same as not having the game.
std::optional<online::JogoOnline> ControleOnline::jogo_da_sala() const {
    if (!sala) return std::nullopt;
    const Json jogo = sala->value("jogo", Json::object());
    try {
        return online::achar(txt(jogo, "sistema"), txt(jogo, "arquivo"));
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- matches

void ControleOnline::definir_partida(std::optional<Json> p) {
    // Every change of the match goes through here, so that the copy read by the port-waiting
    // thread stays in step with `partida`.
    partida = std::move(p);
    if (!partida) serie_atual_ = 0;
    id_atual_->definir(partida ? std::optional<std::string>(despejar(partida->value("id", Json())))
                               : std::nullopt);
}

// Checks a match order before anything is started. An empty `papel_dado` means the role is in
// "modo", where a missing value stands for "client".
void ControleOnline::ao_ordem(const Json& m, const std::string& papel_dado) {
    // One match at a time: a second runner would fight the first for RetroArch's port.
    if (partida) {
        online::log("ordem de partida recusada: a partida anterior ainda está aberta");
        return;
    }
    std::string papel = papel_dado;
    if (papel.empty()) {
        const auto modo = m.find("modo");
        if (modo == m.end() || modo->is_null())
            papel = "client";
        else if (modo->is_string())
            papel = modo->get<std::string>();
        if (papel != "client" && papel != "spectator") {
            online::log("ordem de partida recusada: modo inválido " + curto(despejar(m.value("modo", Json()))));
            return;
        }
    }
    // An absent, null or empty port is allowed and becomes an empty argument later; only a port
    // that is present and unusable refuses the order.
    if (auto p = m.find("porta"); p != m.end() && !p->is_null() && !(p->is_string() && p->get<std::string>().empty()) &&
                                  !porta_valida(*p)) {
        online::log("ordem de partida recusada: porta inválida " + curto(despejar(*p)));
        recusar_ordem(papel, PORTA_RECUSADA);
        return;
    }
    if (auto c = m.find("core"); c != m.end() && !c->is_null()) {
        // A core that isn't text becomes "?", so it goes through the checks instead of passing as
        // absent.
        const std::string core = c->is_string() ? c->get<std::string>() : std::string("?");
        if (!core.empty() && !online::detail::nome_de_nucleo_valido(core)) {
            online::log("ordem de partida recusada: core inválido " + curto(despejar(*c)));
            recusar_ordem(papel, NUCLEO_RECUSADO);
            return;
        }
        // Both sides must run the room's core, so any core that runs this system's games
        // online will do, but only such a core.
        const std::string sistema = txt(m.value("jogo", Json::object()), "sistema");
        if (!core.empty() && !online::nucleo_aceito(sistema, core)) {
            online::log("ordem de partida recusada: core " + curto(core) + " não joga " + curto(sistema) + " online");
            recusar_ordem(papel, NUCLEO_RECUSADO);
            return;
        }
    }
    const bool abriu = abrir_jogo(papel, m);
    // The host's opponents can connect only when its port is listening, so readiness is reported
    // later, through `porta_ok`. The other roles have no port to wait for.
    if (abriu && papel == "host") esperar_porta(m.value("partida", Json()));
}

void ControleOnline::recusar_ordem(const std::string& papel, const char* motivo) {
    avisar("erro", i18n::t(motivo));
    // A host that refuses also reports that it isn't in a game; for other roles the notice is
    // enough.
    if (papel == "host") enviar("no_jogo", Json{{"valor", false}});
}

// Starts the runner for a match and answers whether it began. The match record is created late,
// after the checks and arguments, so the early returns leave no record behind.
bool ControleOnline::abrir_jogo(const std::string& papel, const Json& ordem) {
    const Json jogo = ordem.value("jogo", Json::object());
    std::optional<online::JogoOnline> rec;
    try {
        rec = online::achar(txt(jogo, "sistema"), txt(jogo, "arquivo"));
    } catch (const std::exception& e) {
        online::log("jogo da partida não lido: " + curto(e.what()));
    }
    // Only a game that may go online is opened for a match, whatever the service says.
    if (rec && rec->core.empty()) {
        online::log("ordem de partida recusada: " + curto(rec->sistema + "/" + rec->arquivo) +
                    " não joga online");
        recusar_ordem(papel, JOGO_SEM_ONLINE);
        return false;
    }
    // An installed game is required: the match isn't the moment for a download.
    if (!rec || !rec->instalado) {
        recusar_ordem(papel, SEM_JOGO);
        return false;
    }
    try {
        std::string apelido = eu ? txt(*eu, "apelido") : std::string();
        // A failed preparation is logged and the start goes on.
        online::preparar(apelido.empty() ? std::string(online::APELIDO_PADRAO) : apelido);
    } catch (const std::exception& e) {
        online::log(std::string("preparar falhou: ") + e.what());
    }
    std::vector<std::string> args;
    try {
        args = online::argumentos(papel, txt(ordem, "ip"),
                                  [&] {
                                      const auto p = porta_valida(ordem.value("porta", Json()));
                                      // The port is normalised through a number, so "00080" is
                                      // passed on as "80".
                                      return p ? std::to_string(*p) : std::string();
                                  }(),
                                  txt(ordem, "senha"));
    } catch (const std::exception& e) {
        online::log("ordem de partida recusada: " + curto(e.what()));
        return false;
    }
    // A copy from the start of the match. The room may change or be left before the game closes,
    // and `jogo_fechou` needs the players who took part.
    Json jogadores = Json::array();
    if (sala) {
        const auto l = sala->find("lista_jogadores");
        if (l != sala->end() && l->is_array()) jogadores = *l;
    }
    // The number ties the closing callback to this match, so a late callback can't clear a newer
    // record.
    const std::uint64_t serie = ++serie_partida_;
    // Recorded before the launch, so the callback finds it even if the game closes at once.
    definir_partida(Json{{"id", ordem.value("partida", Json())},
                         {"papel", papel},
                         {"jogadores", jogadores},
                         {"sala", ordem.value("sala", Json())},
                         {"jogo", rec->nome}});
    serie_atual_ = serie;
    std::string via = txt(ordem, "via");
    if (via.empty()) via = "anfitrião";
    online::log("abrindo " + curto(rec->sistema + "/" + rec->arquivo) + " como " + papel + " (" + curto(via) + ")");
    std::string core = txt(ordem, "core");
    // The order's core goes first, as both sides must run the same one; the library's is used when
    // the order names none.
    if (core.empty()) core = rec->core;
    // The runner may end after the controller is gone; the guarded pointer is then null and the
    // callback does nothing.
    QPointer<ControleOnline> eu_mesmo(this);
    const bool iniciou =
        jogar_diretamente(janela.data(), LinhaDeJogo(rec->linha.como_mapa()), std::nullopt,
                          [eu_mesmo, serie] {
                              if (eu_mesmo) eu_mesmo->jogo_fechou(serie);
                          },
                          OpcoesOnline{core, args});
    if (!iniciou) {
        // Nothing runs: no record may hold the cues and the away check.
        definir_partida(std::nullopt);
        if (papel == "host") enviar("no_jogo", Json{{"valor", false}});
        return false;
    }
    enviar("no_jogo", Json{{"valor", true}});
    return true;
}

void ControleOnline::jogo_fechou(std::uint64_t serie) {
    try {
        std::optional<Json> p;
        // A later match's record is not this game's to clear.
        if (partida && serie_atual_ == serie) {
            // Copied before it is cleared, because the result below still needs it.
            p = partida;
            definir_partida(std::nullopt);
        }
        // Sent even if a newer match holds the record, since this game did close.
        enviar("no_jogo", Json{{"valor", false}});
        if (!p) return;
        const std::string papel = txt(*p, "papel");
        const auto j = p->find("jogadores");
        const std::size_t n = j != p->end() && j->is_array() ? j->size() : 0;
        // Only those who played are asked for a result, and only with an opponent: a host alone in
        // the list, or a spectator, gets no question.
        if ((papel == "host" || papel == "client") && n >= 2) {
            emit resultado(*p);
        }
    } catch (...) {
    }
}

void ControleOnline::esperar_porta(const Json& id) {
    const std::string alvo = despejar(id);
    // The thread receives copies and shared objects and never the controller itself, which may be
    // destroyed while the thread sleeps.
    auto atual = id_atual_;
    std::weak_ptr<detail::EmissorOnline> em = emissor_;
    const auto agora = relogios.agora_s;
    const auto dormir = relogios.dormir_s;
    const double espera = relogios.espera_porta_s;
    const double passo = relogios.passo_porta_s;
    try {
        std::thread([atual, em, agora, dormir, espera, passo, alvo, id] {
            try {
                const double prazo = agora() + espera;
                while (agora() < prazo) {
                    // Checked on each round, so the wait ends soon after the match closes and
                    // can't report readiness for a newer one.
                    if (!atual->e(alvo)) return;
                    if (online::porta_escutando()) {
                        // The emission is queued to the GUI thread, which compares the id again
                        // before it tells the service.
                        if (auto e = em.lock()) emit e->porta_ok(id);
                        return;
                    }
                    dormir(passo);
                }
                // On a timeout nothing is sent; the game stays open and the log keeps the reason.
                online::log("o RetroArch do anfitrião não abriu a porta a tempo");
            } catch (...) {
            }
        }).detach();
    } catch (const std::exception& e) {
        online::log(std::string("espera da porta não iniciou: ") + e.what());
    }
}

void ControleOnline::ao_tunel(const Json& m) {
    const auto pedido = po::ler_pedido_de_tunel(m);
    // A tunnel makes sense only for the side that listens, so a request outside a match as host is
    // ignored.
    if (!partida || txt(*partida, "papel") != "host") {
        online::log("ponte: pedido de túnel sem partida como anfitrião, ignorado");
        return;
    }
    const auto porta = porta_valida(m.value("porta", Json()));
    if (!porta) {
        online::log("ponte: pedido de túnel com porta inválida, ignorado");
        return;
    }
    // Limits how many tunnels repeated requests can open at the same time.
    if (ponte_cliente::tuneis_vivos() >= ponte_cliente::MAX_TUNEIS) {
        online::log("ponte: túneis demais abertos, pedido ignorado");
        return;
    }
    ponte_cliente::abrir_tunel(pedido.host, *porta, pedido.id);
}

// ---------------------------------------------------------------- downloads

void ControleOnline::baixar(const online::JogoOnline& jogo, const std::optional<Json>& criar_sala) {
    try {
        // One download at a time. `baixando` holds the name for the notice and is also the flag,
        // so each way out has to clear it; otherwise later downloads would be refused.
        if (baixando) {
            avisar("info", i18n::t("online.espere_download", {{"nome", *baixando}}));
            return;
        }
        baixando = jogo.nome;
        anunciar("baixando");
        const std::string caminho = jogos_tavix::caminho_para_o_runner(jogo.sistema, jogo.arquivo, jogo.nome);
        avisar("info",
               i18n::t(criar_sala ? "online.baixando_criar_sala" : "online.baixando_sem_abrir", {{"nome", jogo.nome}}));
        QPointer<ControleOnline> eu_mesmo(this);
        const bool iniciou = jogar_diretamente(janela.data(), LinhaDeJogo(jogo.linha.como_mapa()), caminho,
                                               [eu_mesmo, jogo, criar_sala] {
                                                   if (eu_mesmo) eu_mesmo->download_terminou(jogo, criar_sala);
                                               },
                                               OpcoesOnline{jogo.core, {"-sobaixar", "1"}});
        // The callback won't come if nothing started, so the flag is cleared here.
        if (!iniciou) {
            baixando.reset();
            anunciar("baixando");
        }
    } catch (const std::exception& e) {
        online::log(std::string("download não iniciou: ") + e.what());
        baixando.reset();
        anunciar("baixando");
    }
}

void ControleOnline::download_terminou(const online::JogoOnline& jogo, const std::optional<Json>& criar_sala) {
    try {
        baixando.reset();
        std::optional<online::JogoOnline> rec;
        try {
            // The end of the runner doesn't say whether the download worked. The library is read
            // again, and the game counts as downloaded only if it is now installed.
            rec = online::achar(jogo.sistema, jogo.arquivo);
        } catch (const std::exception& e) {
            online::log(std::string("jogo baixado não lido: ") + e.what());
        }
        if (!rec || !rec->instalado)
            avisar("erro", i18n::t("online.download_nao_terminou", {{"nome", jogo.nome}}));
        else if (criar_sala)
            enviar("criar_sala", *criar_sala);
        else
            avisar("ok", i18n::t("online.jogo_instalado", {{"nome", jogo.nome}}));
        anunciar("baixando");
        // The room's game may be the one that was just installed, so the room's view has to be
        // refreshed too.
        anunciar("sala");
    } catch (...) {
    }
}

}  // namespace tavix::ui
