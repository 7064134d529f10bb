/*
 * Builds the JSON messages of the online protocol and turns received ones into plain structs. A
 * builder starts from an object whose "t" field names the message, then adds its fields; a reader
 * goes the other way through small typed getters that check a field's type before taking it, so a
 * missing or mistyped field becomes a default or an absent value instead of an exception. Between
 * the two sits the room summary: a large room is cut in place after its members are counted, and
 * the counts travel inside the room's JSON for a later read. Error codes are mapped to an action
 * and to a sentence for the player. Nothing here keeps state between calls, apart from constant
 * tables and empty fallback values.
 */
#include "tavix_core/protocolo_online.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tavix_core/texto.hpp"

namespace tavix::protocolo_online {

// The order matters at the front: avatar() falls back to the first name here for a value that is
// not in the list, so moving "controle" changes what such players look like.
const std::vector<std::string> AVATARES = {"controle", "arcade", "joystick", "estrela", "raio",  "coroa",
                                           "fogo",     "caveira", "alien",   "robo",    "ninja", "espada"};

const std::vector<std::string> UFS = {"",   "AC", "AL", "AP", "AM", "BA", "CE", "DF", "ES", "GO",
                                      "MA", "MT", "MS", "MG", "PA", "PB", "PR", "PE", "PI", "RJ",
                                      "RN", "RS", "RO", "RR", "SC", "SP", "SE", "TO", "EX"};

const std::vector<std::string> EVENTOS = {"entrou", "saiu",  "expulso", "pronto",    "cancelou_pronto",
                                          "caiu",   "voltou", "afk",    "voltou_afk"};

// Keyed by the protocol's error code, with the sentence shown to the player as the value. A code
// without a row still gets a text from texto_de_erro, built from the code itself.
const std::map<std::string, std::string> ERROS = {
    {"apelido_em_uso", "Esse apelido já é de outro jogador."},
    {"apelido_invalido", "Use de 3 a 16 letras, números, ponto, hífen ou _ (sem espaço e sem palavrão)."},
    {"troca_bloqueada", "O apelido só pode ser trocado uma vez a cada 30 dias."},
    {"sala_nao_encontrada", "Não achei essa sala. Confira o código."},
    {"sala_cheia", "A sala está cheia."},
    {"versao_diferente",
     "Seu emulador está numa versão diferente da do anfitrião. Atualize o TAVIX (tela Atualizar) e tente de novo."},
    {"partida_em_andamento", "A partida já começou. Espere acabar ou entre para assistir."},
    {"nem_todos_prontos", "Ainda tem jogador que não marcou Pronto."},
    {"falta_adversario", "Espere alguém entrar na sala para começar."},
    {"nao_permitido", "Você não tem permissão para isso."},
    {"jogador_afk", "Tem jogador AFK na sala. Espere ele voltar e marcar Pronto."},
    {"jogador_reconectando", "Um jogador caiu e está reconectando. Espere alguns segundos."},
    {"fora_da_sala", "Entre numa sala primeiro."},
    {"chat_rapido_demais", "Calma! Espere uns segundos para mandar outra mensagem."},
    {"jogador_nao_encontrado", "Não achei nenhum jogador com esse apelido."},
    {"amigo_offline", "Esse amigo não está online agora."},
    {"pedido_nao_encontrado", "Esse pedido de amizade não existe mais."},
    {"resultado_invalido", "Não deu para registrar o resultado dessa partida."},
    {"ponte_lotada", "O servidor está cheio agora. Tente de novo em alguns minutos."},
    {"sem_ponte", "O servidor não conseguiu ligar os jogadores. Tente de novo."},
    {"jogo_invalido", "Escolha um jogo para a sala."},
    {"erro_interno", "O servidor teve um problema. Tente de novo."},
};

namespace {

// Assigning to a key turns the fresh null value into an object, so even a message without further
// fields goes out as {"t": ...}.
Json msg(const char* t) {
    Json j;
    j["t"] = t;
    return j;
}

// The base of the getters below. A value that is not an object counts as having no fields, so
// readers can be given anything, even null or a list. The pointer leads into `j` and is good only
// while `j` lives unchanged.
const Json* campo(const Json& j, const char* k) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(k);
    return it == j.end() ? nullptr : &*it;
}

// Empty text stands for both a missing field and one of another type; where that difference
// counts, txt_opcional is used.
std::string txt(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> txt_opcional(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Takes whole numbers only: 3.0 and "3" both come back absent. The library stores signed and
// unsigned integers apart, hence two branches, and an unsigned value above 9223372036854775807 is
// absent rather than wrapped to a negative number.
std::optional<std::int64_t> inteiro(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

// Accepts integers as well as fractions, so a score sent as 1000 or as 1000.5 reads the same way.
std::optional<double> numero(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
}

// A time in Unix seconds: absent when not a finite number within ±MAX_SEGUNDOS (about 31
// million years), so nothing downstream scales or casts a value that does not fit.
std::optional<double> segundos(const Json& j, const char* k) {
    // The finite test comes along with the range test because a NaN compares false with everything
    // and would pass the range test alone.
    const auto v = numero(j, k);
    if (!v || !std::isfinite(*v) || std::fabs(*v) > MAX_SEGUNDOS) return std::nullopt;
    return v;
}

// Only a real JSON true counts; 1 and "true" read as false.
bool booleano(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    return v && v->is_boolean() && v->get<bool>();
}

// Keeps "not sent" apart from "sent as false", which Membro::e_anfitriao depends on.
std::optional<bool> booleano_opcional(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

// Returns a reference so callers can loop without copying the list. The empty fallback is static
// because that reference has to outlive the call.
const Json& lista(const Json& j, const char* k) {
    static const Json vazia = Json::array();
    const Json* v = campo(j, k);
    return v && v->is_array() ? *v : vazia;
}

const Json& objeto(const Json& j, const char* k) {
    static const Json vazio = Json::object();
    const Json* v = campo(j, k);
    return v && v->is_object() ? *v : vazio;
}

// A room or match id: any scalar value, null when absent or a container.
Json identificador(const Json& j, const char* k) {
    const Json* v = campo(j, k);
    // Returning nullptr makes a JSON null. Otherwise the id keeps the type it came with, number or
    // text, and can be handed back unchanged to entrar_sala or resultado.
    if (!v || v->is_structured()) return nullptr;
    return *v;
}

JogoDaSala ler_jogo(const Json& j) {
    JogoDaSala g;
    g.sistema = txt(j, "sistema");
    g.arquivo = txt(j, "arquivo");
    g.nome = txt(j, "nome");
    return g;
}

// A missing license number becomes 0, while a missing ping stays absent, so that it can't be
// mistaken for a measured 0 ms.
Dono ler_dono(const Json& j) {
    Dono d;
    d.lic = inteiro(j, "lic").value_or(0);
    d.apelido = txt(j, "apelido");
    // A missing field is passed on as null, which avatar() answers with the default picture.
    d.avatar = avatar(campo(j, "avatar") ? *campo(j, "avatar") : Json());
    d.uf = txt(j, "uf");
    d.ping = inteiro(j, "ping");
    return d;
}

// Runs `ler` on each item, whatever its type, so the result is as long as the array: an item that
// is not an object becomes a record of defaults. A missing list gives an empty vector.
template <class T, class F>
std::vector<T> ler_lista(const Json& j, const char* k, F&& ler) {
    std::vector<T> r;
    for (const auto& item : lista(j, k)) r.push_back(ler(item));
    return r;
}

}  // namespace

// ---------------------------------------------------------------- builders

Json ola(const std::string& token, const std::string& versao) {
    Json j = msg("ola");
    j["token"] = token;
    j["versao"] = versao;
    return j;
}

Json ping(double ts_ms) {
    Json j = msg("ping");
    j["ts"] = ts_ms;
    return j;
}

Json meu_ping(std::int64_t ms) {
    Json j = msg("meu_ping");
    j["ms"] = ms;
    return j;
}

Json listar_salas() { return msg("listar_salas"); }

Json ranking() { return msg("ranking"); }

Json ranking(const std::string& sistema, const std::string& arquivo) {
    Json j = msg("ranking");
    j["sistema"] = sistema;
    j["arquivo"] = arquivo;
    return j;
}

Json historico() { return msg("historico"); }

Json amigos() { return msg("amigos"); }

Json afk(bool valor, bool automatico) {
    Json j = msg("afk");
    j["valor"] = valor;
    // The key is written only for an automatic change; a manual one leaves it out instead of
    // sending false.
    if (automatico) j["auto"] = true;
    return j;
}

Json no_jogo(bool valor) {
    Json j = msg("no_jogo");
    j["valor"] = valor;
    return j;
}

Json anfitriao_pronto() { return msg("anfitriao_pronto"); }

Json criar_sala(const Json& jogo, const std::string& core, const std::string& versao, bool publica, int vagas,
                bool espectadores) {
    Json j = msg("criar_sala");
    j["jogo"] = jogo;
    j["core"] = core;
    j["versao"] = versao;
    j["publica"] = publica;
    j["vagas"] = vagas;
    j["espectadores"] = espectadores;
    return j;
}

// Joins by the id of a listed room. The two variants below send the same message type but name the
// room by its code.
Json entrar_sala(const Json& id, bool espectador, const std::string& versao) {
    Json j = msg("entrar_sala");
    j["id"] = id;
    j["espectador"] = espectador;
    j["versao"] = versao;
    return j;
}

Json entrar_sala_por_codigo(const std::string& codigo) {
    Json j = msg("entrar_sala");
    j["codigo"] = codigo_normalizado(codigo);
    return j;
}

// Differs from joining by a typed code in the "convite" mark and in sending the version along.
Json entrar_sala_por_convite(const std::string& codigo, const std::string& versao) {
    Json j = msg("entrar_sala");
    j["codigo"] = codigo_normalizado(codigo);
    j["convite"] = true;
    j["versao"] = versao;
    return j;
}

Json sair_sala() { return msg("sair_sala"); }

// The three configurar_ builders share one message type and each sends just the setting that
// changes, so the others are not overwritten with stale values.
Json configurar_publica(bool valor) {
    Json j = msg("configurar_sala");
    j["publica"] = valor;
    return j;
}

Json configurar_espectadores(bool valor) {
    Json j = msg("configurar_sala");
    j["espectadores"] = valor;
    return j;
}

Json configurar_vagas(int vagas) {
    Json j = msg("configurar_sala");
    j["vagas"] = vagas;
    return j;
}

Json iniciar() { return msg("iniciar"); }

Json pronto(bool valor) {
    Json j = msg("pronto");
    j["valor"] = valor;
    return j;
}

// Gives no message when the text is empty or only blanks, so the caller must check before sending.
std::optional<Json> chat(const std::string& texto) {
    const std::string t = texto::primeiros(texto::aparar(texto), MAX_CHAT);
    if (t.empty()) return std::nullopt;
    Json j = msg("chat");
    // The second trim is for the cut: shortening to MAX_CHAT can leave a space at the end. It
    // can't empty the text, which already starts with a character that is not blank.
    j["texto"] = texto::aparar(t);
    return j;
}

Json expulsar(std::int64_t lic) {
    Json j = msg("expulsar");
    j["lic"] = lic;
    return j;
}

Json amigo_adicionar(const std::string& apelido) {
    Json j = msg("amigo_adicionar");
    j["apelido"] = apelido;
    return j;
}

Json amigo_responder(std::int64_t lic, bool aceitar) {
    Json j = msg("amigo_responder");
    j["lic"] = lic;
    j["aceitar"] = aceitar;
    return j;
}

Json amigo_remover(std::int64_t lic) {
    Json j = msg("amigo_remover");
    j["lic"] = lic;
    return j;
}

Json convidar(std::int64_t lic) {
    Json j = msg("convidar");
    j["lic"] = lic;
    return j;
}

Json definir_perfil(const std::string& avatar_, const std::string& uf, const std::optional<std::string>& apelido) {
    Json j = msg("definir_perfil");
    j["avatar"] = avatar_;
    j["uf"] = uf;
    // Without a new nickname the key is left out, so changing the picture or the state alone does
    // not also send a nickname change.
    if (apelido) j["apelido"] = *apelido;
    return j;
}

Json resultado(const Json& partida, std::int64_t vencedor) {
    Json j = msg("resultado");
    j["partida"] = partida;
    j["vencedor"] = vencedor;
    return j;
}

Json denunciar(std::int64_t lic, const std::string& motivo) {
    Json j = msg("denunciar");
    j["lic"] = lic;
    j["motivo"] = motivo;
    return j;
}

// Lets a code be typed loosely: " ab12 " becomes "AB12". Only ASCII letters are raised.
std::string codigo_normalizado(std::string_view codigo) {
    return texto::maiusculas_ascii(texto::aparar(codigo));
}

// ---------------------------------------------------------------- readers

std::string tipo(const Json& mensagem) { return txt(mensagem, "t"); }

// The result is always a name from AVATARES, so code that looks up a picture by it needs no check
// of its own.
std::string avatar(const Json& valor) {
    if (valor.is_string()) {
        const auto s = valor.get<std::string>();
        if (std::find(AVATARES.begin(), AVATARES.end(), s) != AVATARES.end()) return s;
    }
    return AVATARES.front();
}

Perfil ler_perfil(const Json& eu) {
    Perfil p;
    p.lic = inteiro(eu, "lic").value_or(0);
    p.apelido = txt(eu, "apelido");
    p.avatar = avatar(campo(eu, "avatar") ? *campo(eu, "avatar") : Json());
    p.uf = txt(eu, "uf");
    p.adm = booleano(eu, "adm");
    // The cast is defined because segundos has already refused values outside its limit;
    // 1700000000.9 becomes 1700000000, and a missing time becomes 0.
    p.pode_trocar_apelido_em = static_cast<std::int64_t>(std::trunc(segundos(eu, "pode_trocar_apelido_em").value_or(0)));
    const Json& e = objeto(eu, "estatisticas");
    // A profile without a score starts at 1000, unlike a ranking row, where a missing score reads
    // as 0.
    p.estatisticas.pontos = numero(e, "pontos").value_or(1000);
    p.estatisticas.jogos = inteiro(e, "jogos").value_or(0);
    p.estatisticas.vitorias = inteiro(e, "vitorias").value_or(0);
    return p;
}

std::string Membro::apelido_mostrado() const { return apelido.empty() ? "?" : apelido; }

// An explicit flag wins even when it is false; the license comparison decides only when the
// message carried no flag.
bool Membro::e_anfitriao(std::int64_t lic_dono) const { return anfitriao ? *anfitriao : lic == lic_dono; }

std::string JogoDaSala::nome_mostrado() const {
    if (!nome.empty()) return nome;
    if (!arquivo.empty()) return arquivo;
    return "?";
}

Membro ler_membro(const Json& j) {
    Membro m;
    m.lic = inteiro(j, "lic").value_or(0);
    m.apelido = txt(j, "apelido");
    m.avatar = avatar(campo(j, "avatar") ? *campo(j, "avatar") : Json());
    m.uf = txt(j, "uf");
    m.adm = booleano(j, "adm");
    m.pronto = booleano(j, "pronto");
    m.afk = booleano_opcional(j, "afk");
    m.no_jogo = booleano(j, "no_jogo");
    m.anfitriao = booleano_opcional(j, "anfitriao");
    m.ping = inteiro(j, "ping");
    m.reconectando = booleano(j, "reconectando");
    // A state sent by the server is taken only if it is one of these names, since Contagem
    // compares against them. Otherwise it is derived from the flags, with a running match ahead of
    // ready: no_jogo and pronto both true give "em_partida".
    static const std::vector<std::string> conhecidos = {"reconectando", "em_partida", "afk", "pronto", "aguardando"};
    const std::string estado = txt(j, "estado");
    if (std::find(conhecidos.begin(), conhecidos.end(), estado) != conhecidos.end()) {
        m.estado = estado;
    } else {
        m.estado = m.no_jogo ? "em_partida" : m.pronto ? "pronto" : "aguardando";
    }
    return m;
}

LinhaDaSala ler_linha(const Json& j) {
    LinhaDaSala l;
    l.sala = identificador(j, "sala");
    l.id = inteiro(j, "id");
    l.de = inteiro(j, "de").value_or(0);
    l.apelido = txt(j, "apelido");
    // Text and `sis` stay absent when not sent, so a reader can tell which of them the line
    // carries.
    l.texto = txt_opcional(j, "texto");
    l.sis = txt_opcional(j, "sis");
    l.espectador = booleano(j, "espectador");
    l.ts = numero(j, "ts");
    return l;
}

Sala ler_sala(const Json& j) {
    Sala s;
    s.id = identificador(j, "id");
    s.codigo = txt(j, "codigo");
    s.jogo = ler_jogo(objeto(j, "jogo"));
    s.core = txt(j, "core");
    s.versao = txt(j, "versao");
    s.publica = booleano(j, "publica");
    s.aceita_espectadores = booleano(j, "aceita_espectadores");
    s.vagas = inteiro(j, "vagas").value_or(0);
    s.estado = txt(j, "estado");
    s.dono = ler_dono(objeto(j, "dono"));
    s.jogadores = ler_lista<Membro>(j, "lista_jogadores", ler_membro);
    s.espectadores = ler_lista<Membro>(j, "lista_espectadores", ler_membro);
    s.chat = ler_lista<LinhaDaSala>(j, "chat", ler_linha);
    return s;
}

// No value means the message has no room object, which aviso_de_saida reads as the player being
// out of the room.
std::optional<Sala> ler_sala_da_mensagem(const Json& mensagem) {
    const Json* s = campo(mensagem, "sala");
    if (!s || !s->is_object()) return std::nullopt;
    return ler_sala(*s);
}

// ---------------------------------------------------------------- a room read in part

namespace {

// Counts players one by one (a room's start rule), whatever list they come from.
class Contagem {
public:
    Contagem(std::int64_t lic_dono, std::int64_t meu_lic) : dono_(lic_dono), meu_(meu_lic) {}

    // The order of the steps sets who is counted where. The player's own record enters the total
    // and the ready count, then the method returns, so the remaining count and the three groups
    // speak of the others only.
    void jogador(const Membro& m) {
        ++r.jogadores;
        const std::string& e = m.estado;
        // The owner counts as ready without marking it, unless away or reconnecting. With an owner
        // at "aguardando", one player at "pronto" and one at "afk", the result is 2 ready out of
        // 3.
        if ((m.lic == dono_ && e != "afk" && e != "reconectando") || e == "pronto") ++r.prontos;
        if (m.lic == meu_) return;
        ++r.outros;
        if (e == "reconectando") somar(r.reconectando, m);
        if (e == "afk") somar(r.afk, m);
        // The groups overlap on purpose of the conditions: someone away or reconnecting is also
        // listed here as not ready, so the group totals must not be added up.
        if (e != "pronto") somar(r.nao_prontos, m);
    }

    ResumoDaSala r;

private:
    // Names stop at NOMES_NA_FRASE but the total goes on, so the difference between the two is the
    // number of people left unnamed.
    static void somar(GrupoDeMembros& g, const Membro& m) {
        if (g.apelidos.size() < NOMES_NA_FRASE) g.apelidos.push_back(m.apelido_mostrado());
        ++g.total;
    }
    std::int64_t dono_;
    std::int64_t meu_;
};

Json grupo_json(const GrupoDeMembros& g) {
    Json a = Json::array();
    for (const std::string& n : g.apelidos) a.push_back(n);
    return Json{{"apelidos", std::move(a)}, {"total", g.total}};
}

// A missing, mistyped or negative count becomes 0, which keeps the cast to an unsigned size from
// producing a huge number.
std::size_t contagem(const Json& j, const char* k) {
    const auto v = inteiro(j, k);
    return v && *v > 0 ? static_cast<std::size_t>(*v) : 0;
}

GrupoDeMembros ler_grupo(const Json& j, const char* k) {
    GrupoDeMembros g;
    const Json* o = campo(j, k);
    if (!o || !o->is_object()) return g;
    for (const auto& n : lista(*o, "apelidos"))
        if (n.is_string() && g.apelidos.size() < NOMES_NA_FRASE) g.apelidos.push_back(n.get<std::string>());
    // The total is never below the number of names kept: two names with a total of 1 read as 2, so
    // subtracting one from the other can't go under zero.
    g.total = std::max(contagem(*o, "total"), g.apelidos.size());
    return g;
}

// Gives 0 when the room has no owner or the owner has no license number.
std::int64_t lic_do_dono(const Json& sala) {
    const Json* d = campo(sala, "dono");
    return d ? inteiro(*d, "lic").value_or(0) : 0;
}

}  // namespace

// Counts from full member lists already read. Spectators come as a bare number because no rule
// here looks at them one by one.
ResumoDaSala resumir_sala(const std::vector<Membro>& jogadores, std::size_t espectadores, std::int64_t lic_dono,
                          std::int64_t meu_lic) {
    Contagem c(lic_dono, meu_lic);
    for (const Membro& m : jogadores) c.jogador(m);
    c.r.espectadores = espectadores;
    return c.r;
}

// Shortens both member lists in place and stores the counts taken from the full lists. Call it
// once for each received room: a second call would count the shortened lists and overwrite the
// summary with smaller numbers. The summary is relative to `meu_lic`, so it fits that player only.
void cortar_sala(Json& sala, std::int64_t meu_lic) {
    if (!sala.is_object()) return;
    Contagem c(lic_do_dono(sala), meu_lic);
    for (const char* nome : {"lista_jogadores", "lista_espectadores"}) {
        const auto it = sala.find(nome);
        if (it == sala.end() || !it->is_array()) continue;
        const bool jogadores = std::string_view(nome) == "lista_jogadores";
        Json kept = Json::array();
        std::size_t n = 0;
        for (Json& m : *it) {
            // Items that are not objects are dropped and not counted, so the counts match those
            // ler_resumo takes when there is no summary.
            if (!m.is_object()) continue;
            ++n;
            // Comparing optionals means a member without a license number never matches, even if
            // `meu_lic` is 0.
            const bool meu = inteiro(m, "lic") == std::optional<std::int64_t>(meu_lic);
            // Has to run before the move on the next line, which leaves `m` empty. It also covers
            // members past the limit, which is why the counts stay right after the cut.
            if (jogadores) c.jogador(ler_membro(m));
            // The player's own record is kept wherever it stands, so a list can end up with
            // MAX_MEMBROS + 1 items.
            if (n <= MAX_MEMBROS || meu) kept.push_back(std::move(m));
        }
        if (!jogadores) c.r.espectadores = n;
        *it = std::move(kept);
    }
    const ResumoDaSala& r = c.r;
    sala[CHAVE_RESUMO] = Json{{"jogadores", r.jogadores},
                              {"espectadores", r.espectadores},
                              {"prontos", r.prontos},
                              {"outros", r.outros},
                              {"reconectando", grupo_json(r.reconectando)},
                              {"afk", grupo_json(r.afk)},
                              {"nao_prontos", grupo_json(r.nao_prontos)}};
}

// Prefers the summary left by cortar_sala, because the lists may have been shortened since.
// Without one it counts the lists itself, and only then is `meu_lic` used.
ResumoDaSala ler_resumo(const Json& sala, std::int64_t meu_lic) {
    const Json* j = campo(sala, CHAVE_RESUMO);
    if (!j || !j->is_object()) {
        std::vector<Membro> jogadores;
        for (const auto& m : lista(sala, "lista_jogadores"))
            if (m.is_object()) jogadores.push_back(ler_membro(m));
        std::size_t espectadores = 0;
        for (const auto& m : lista(sala, "lista_espectadores")) espectadores += m.is_object() ? 1 : 0;
        return resumir_sala(jogadores, espectadores, lic_do_dono(sala), meu_lic);
    }
    ResumoDaSala r;
    r.jogadores = contagem(*j, "jogadores");
    r.espectadores = contagem(*j, "espectadores");
    r.prontos = contagem(*j, "prontos");
    r.outros = contagem(*j, "outros");
    r.reconectando = ler_grupo(*j, "reconectando");
    r.afk = ler_grupo(*j, "afk");
    r.nao_prontos = ler_grupo(*j, "nao_prontos");
    return r;
}

// Gives a sentence only when the message has no room and states one of two known reasons; a player
// who simply left gets no notice.
std::optional<std::string> aviso_de_saida(const Json& mensagem) {
    if (ler_sala_da_mensagem(mensagem)) return std::nullopt;
    const std::string motivo = txt(mensagem, "motivo");
    if (motivo == "expulso") return std::string("Você foi tirado da sala.");
    if (motivo == "sala_fechada") return std::string("A sala foi fechada.");
    return std::nullopt;
}

// Here the players and spectators are plain numbers, unlike in ler_sala, where they come as lists
// of members.
LinhaDeSalas ler_linha_de_salas(const Json& j) {
    LinhaDeSalas l;
    l.id = identificador(j, "id");
    l.jogo = ler_jogo(objeto(j, "jogo"));
    l.core = txt(j, "core");
    l.estado = txt(j, "estado");
    l.dono = ler_dono(objeto(j, "dono"));
    l.jogadores = inteiro(j, "jogadores").value_or(0);
    l.vagas = inteiro(j, "vagas").value_or(0);
    l.espectadores = inteiro(j, "espectadores").value_or(0);
    l.aceita_espectadores = booleano(j, "aceita_espectadores");
    return l;
}

std::vector<LinhaDeSalas> ler_salas(const Json& mensagem) {
    return ler_lista<LinhaDeSalas>(mensagem, "lista", ler_linha_de_salas);
}

Amigo ler_amigo(const Json& j) {
    Amigo a;
    a.lic = inteiro(j, "lic").value_or(0);
    a.apelido = txt(j, "apelido");
    a.avatar = avatar(campo(j, "avatar") ? *campo(j, "avatar") : Json());
    a.uf = txt(j, "uf");
    const std::string status = txt(j, "status");
    // A status outside the three known ones, or none at all, shows the friend as offline.
    a.status = (status == "jogando" || status == "em_sala" || status == "online") ? status : "offline";
    a.jogo = txt(j, "jogo");
    a.sala = identificador(j, "sala");
    const std::string pendente = txt(j, "pendente");
    // Set only for the two known directions of a request; anything else leaves the field unset.
    if (pendente == "recebido" || pendente == "enviado") a.pendente = pendente;
    return a;
}

std::vector<Amigo> ler_amigos(const Json& mensagem) { return ler_lista<Amigo>(mensagem, "lista", ler_amigo); }

// One message carries both the games that have a ranking and the rows themselves; either list may
// be missing and is then empty.
Ranking ler_ranking(const Json& mensagem) {
    Ranking r;
    r.jogos = ler_lista<JogoDaSala>(mensagem, "jogos", ler_jogo);
    r.lista = ler_lista<LinhaDeRanking>(mensagem, "lista", [](const Json& j) {
        LinhaDeRanking l;
        l.lic = inteiro(j, "lic").value_or(0);
        l.apelido = txt(j, "apelido");
        l.avatar = avatar(campo(j, "avatar") ? *campo(j, "avatar") : Json());
        l.uf = txt(j, "uf");
        l.vitorias = inteiro(j, "vitorias").value_or(0);
        l.jogos = inteiro(j, "jogos").value_or(0);
        l.pontos = numero(j, "pontos").value_or(0);
        return l;
    });
    return r;
}

std::vector<LinhaDeHistorico> ler_historico(const Json& mensagem) {
    return ler_lista<LinhaDeHistorico>(mensagem, "lista", [](const Json& j) {
        LinhaDeHistorico h;
        h.nome = txt(j, "nome");
        // Stays absent when missing or out of range, so a match without a usable start time is not
        // dated to 1970.
        h.inicio = segundos(j, "inicio");
        h.status = txt(j, "status");
        h.vencedor = inteiro(j, "vencedor").value_or(0);
        // Nicknames are keyed by the text of the JSON key, not by a number; entries whose value is
        // not text are skipped.
        for (const auto& [k, v] : objeto(j, "apelidos").items())
            if (v.is_string()) h.apelidos[k] = v.get<std::string>();
        return h;
    });
}

// The role comes from the message type for the host and from the "modo" field for the rest, where
// anything but "spectator" means a playing client.
OrdemDePartida ler_ordem(const Json& mensagem) {
    OrdemDePartida o;
    if (tipo(mensagem) == "abrir_como_anfitriao") {
        o.modo = "host";
    } else {
        o.modo = txt(mensagem, "modo") == "spectator" ? "spectator" : "client";
    }
    o.partida = identificador(mensagem, "partida");
    o.sala = identificador(mensagem, "sala");
    o.jogo = ler_jogo(objeto(mensagem, "jogo"));
    o.core = txt(mensagem, "core");
    o.senha = txt(mensagem, "senha");
    o.via = txt(mensagem, "via");
    o.ip = txt(mensagem, "ip");
    // The port is kept as text whichever way it was sent: 55435 and "55435" give the same result.
    if (auto p = inteiro(mensagem, "porta")) {
        o.porta = std::to_string(*p);
    } else {
        o.porta = txt(mensagem, "porta");
    }
    return o;
}

PedidoDeTunel ler_pedido_de_tunel(const Json& mensagem) {
    PedidoDeTunel p;
    p.host = txt(mensagem, "host");
    p.id = txt(mensagem, "id");
    if (auto n = inteiro(mensagem, "porta")) {
        // A number that does not fit an int leaves the port at its default instead of being cut
        // down to another port.
        if (*n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) p.porta = static_cast<int>(*n);
    } else if (const Json* v = campo(mensagem, "porta"); v && v->is_string()) {
        const std::string s = texto::aparar_ascii(v->get<std::string>());
        // Nine digits are the most that surely fit: 999999999 is below 2147483647, while a tenth
        // digit could make std::stoi throw. The digit test also rules out signs and inner spaces,
        // so " 5000 " is accepted after trimming and "50x" is not.
        if (!s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            p.porta = std::stoi(s);
    }
    return p;
}

// The join code is read from the message itself, while the game and core come from the room object
// inside it.
Convite ler_convite(const Json& mensagem) {
    Convite c;
    c.de = txt(objeto(mensagem, "de"), "apelido");
    const Json& sala = objeto(mensagem, "sala");
    c.jogo = ler_jogo(objeto(sala, "jogo"));
    c.core = txt(sala, "core");
    c.codigo = txt(mensagem, "codigo");
    return c;
}

Decisao ler_decisao(const Json& mensagem) {
    Decisao d;
    d.status = txt(mensagem, "status");
    // 0 stands for no winner named.
    d.vencedor = inteiro(mensagem, "vencedor").value_or(0);
    return d;
}

// ---------------------------------------------------------------- errors

AcaoDeErro acao_de_erro(const std::string& codigo) {
    if (codigo == "passe_invalido") return AcaoDeErro::PasseInvalido;
    if (codigo == "banido") return AcaoDeErro::Banido;
    if (codigo == "conectado_em_outro_lugar") return AcaoDeErro::OutroLugar;
    if (codigo == "precisa_apelido" || codigo == "mensagem_desconhecida") return AcaoDeErro::Ignorar;
    return AcaoDeErro::Mostrar;
}

// An unknown code is shown after "Erro: ", passed through texto::para_exibir first because it is
// text that came from outside the table.
std::string texto_de_erro(const std::string& codigo) {
    if (auto it = ERROS.find(codigo); it != ERROS.end()) return it->second;
    return "Erro: " + texto::para_exibir(codigo);
}

}  // namespace tavix::protocolo_online
