// The room-service protocol: every client message as it goes on the wire (through
// ClienteWS to the room service's stand-in), every service record read, wrong types read as
// absent, and the error table.
// main: _Exit
#include <cstdio>
#include <cstdlib>

#include "tavix_core/protocolo_online.hpp"

#include "tavix_core/ws_cliente.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servico_salas.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
namespace p = protocolo_online;
using p::Json;

// Every client message of the protocol, built by the builders, with its exact wire text.
std::vector<std::pair<Json, std::string>> todas_as_mensagens() {
    const Json jogo = Json::parse(R"({"sistema":"snes","arquivo":"Super Mario Kart.zip","md5":"","nome":"Mário Kart"})");
    // The expected texts are compared as strings, so the order of the keys counts as much as their
    // values. An argument left out leaves no key behind: afk(true) has no auto, and ranking() has
    // neither sistema nor arquivo. Room codes are trimmed and put in capitals, so "  ab12cd " goes
    // out as AB12CD. chat() gives an optional, which can be dereferenced here because its text is
    // not blank.
    const std::vector<std::pair<Json, std::string>> casos = {
        {p::ola("tok", "v2.7.0"), R"({"t":"ola","token":"tok","versao":"v2.7.0"})"},
        {p::ping(1234.5), R"({"t":"ping","ts":1234.5})"},
        {p::meu_ping(42), R"({"t":"meu_ping","ms":42})"},
        {p::listar_salas(), R"({"t":"listar_salas"})"},
        {p::ranking(), R"({"t":"ranking"})"},
        {p::ranking("*", "*"), R"({"t":"ranking","sistema":"*","arquivo":"*"})"},
        {p::historico(), R"({"t":"historico"})"},
        {p::amigos(), R"({"t":"amigos"})"},
        {p::afk(true), R"({"t":"afk","valor":true})"},
        {p::afk(true, true), R"({"t":"afk","valor":true,"auto":true})"},
        {p::no_jogo(false), R"({"t":"no_jogo","valor":false})"},
        {p::anfitriao_pronto(), R"({"t":"anfitriao_pronto"})"},
        {p::criar_sala(jogo, "snes9x", "snes9x:1/ra:2", true, 4, false),
         R"({"t":"criar_sala","jogo":{"sistema":"snes","arquivo":"Super Mario Kart.zip","md5":"","nome":"Mário Kart"},"core":"snes9x","versao":"snes9x:1/ra:2","publica":true,"vagas":4,"espectadores":false})"},
        {p::entrar_sala(7, true, "fceumm:1/ra:2"), R"({"t":"entrar_sala","id":7,"espectador":true,"versao":"fceumm:1/ra:2"})"},
        {p::entrar_sala_por_codigo("  ab12cd "), R"({"t":"entrar_sala","codigo":"AB12CD"})"},
        {p::entrar_sala_por_convite("xy34zw", "v"), R"({"t":"entrar_sala","codigo":"XY34ZW","convite":true,"versao":"v"})"},
        {p::sair_sala(), R"({"t":"sair_sala"})"},
        {p::configurar_publica(false), R"({"t":"configurar_sala","publica":false})"},
        {p::configurar_espectadores(true), R"({"t":"configurar_sala","espectadores":true})"},
        {p::configurar_vagas(3), R"({"t":"configurar_sala","vagas":3})"},
        {p::iniciar(), R"({"t":"iniciar"})"},
        {p::pronto(true), R"({"t":"pronto","valor":true})"},
        {*p::chat("  olá, ação!  "), R"({"t":"chat","texto":"olá, ação!"})"},
        {p::expulsar(5), R"({"t":"expulsar","lic":5})"},
        {p::amigo_adicionar("Zé"), R"({"t":"amigo_adicionar","apelido":"Zé"})"},
        {p::amigo_responder(9, false), R"({"t":"amigo_responder","lic":9,"aceitar":false})"},
        {p::amigo_remover(9), R"({"t":"amigo_remover","lic":9})"},
        {p::convidar(9), R"({"t":"convidar","lic":9})"},
        {p::definir_perfil("ninja", "SP"), R"({"t":"definir_perfil","avatar":"ninja","uf":"SP"})"},
        {p::definir_perfil("ninja", "EX", "Novo"), R"({"t":"definir_perfil","avatar":"ninja","uf":"EX","apelido":"Novo"})"},
        {p::resultado("p-1", 0), R"({"t":"resultado","partida":"p-1","vencedor":0})"},
        {p::denunciar(3, "ofensa"), R"({"t":"denunciar","lic":3,"motivo":"ofensa"})"},
    };
    return casos;
}

TEST(ProtocoloOnline, ClientMessagesHaveTheirExactFieldsInOrder) {
    // These arguments ask dump for no indentation and no escaping of non-ASCII letters, so its
    // text compares directly with the UTF-8 literals.
    for (const auto& [m, esperado] : todas_as_mensagens()) EXPECT_EQ(m.dump(-1, ' ', false), esperado);
    // Text that is blank after trimming makes no message at all, so the caller has nothing to
    // send.
    EXPECT_FALSE(p::chat("   "));
    EXPECT_EQ((*p::chat(std::string(250, 'x')))["texto"].get<std::string>().size(), 200u);
    // The limit of 200 counts characters, not bytes: 199 letters plus ç make 200 characters in 201
    // bytes, and the ã and o after them are dropped. A cut by bytes would split the ç.
    EXPECT_EQ((*p::chat(std::string(199, 'x') + "ção"))["texto"].get<std::string>(), std::string(199, 'x') + "ç");
}

class ProtocoloNoFio : public teste::InstalacaoTemporaria {};

// Sends the whole table over one connection and compares the server's record position by position,
// so the messages must also arrive in the order they were sent.
TEST_F(ProtocoloNoFio, MessagesReachTheServiceAsUtf8Json) {
    teste::ServicoSalas srv;
    // The mutex guards both flags, which the state callback writes and the test waits on. They are
    // declared before the client, so they are destroyed after it and outlast the callback that
    // holds references to them.
    std::mutex m;
    std::condition_variable cv;
    bool conectado = false, parado = false;
    ws_cliente::ClienteWS c(
        srv.url("/online/ws"), [](const Json&) {},
        [&](const std::string& s) {
            // Changing a flag under the lock means the waiting test cannot miss the change between
            // checking its condition and going to sleep.
            std::lock_guard<std::mutex> g(m);
            if (s == "conectado") conectado = true;
            if (s == "parado") parado = true;
            cv.notify_all();
        },
        [] {});
    c.iniciar();
    {
        // Nothing is sent before the connection is up. The inner block then releases the mutex, so
        // later state changes can still be reported.
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, 15s, [&] { return conectado; }));
    }
    const auto todas = todas_as_mensagens();
    // Inside this loop m is a message and hides the mutex of the same name.
    for (const auto& [m, texto] : todas) ASSERT_TRUE(c.enviar(m));
    // The count is awaited first because msgs[i] below needs one recorded event for every message
    // sent.
    ASSERT_TRUE(srv.esperar_contagem("mensagem", todas.size()));
    const auto msgs = srv.eventos("mensagem");
    for (std::size_t i = 0; i < todas.size(); ++i) {
        EXPECT_EQ(msgs[i]["texto"], todas[i].second);
        EXPECT_FALSE(msgs[i].contains("invalida")) << msgs[i]["invalida"];
    }
    // The stand-in's validator does catch a malformed message.
    Json ruim;
    // Each builder of configurar_sala sends one setting; this message carries two, vagas and
    // publica, a form that none of them produces.
    ruim["t"] = "configurar_sala";
    ruim["vagas"] = 3;
    ruim["publica"] = true;
    ASSERT_TRUE(c.enviar(ruim));
    // The table's messages are still in the record, so the wait is for one more than their number
    // and the bad message is the last event.
    ASSERT_TRUE(srv.esperar_contagem("mensagem", todas.size() + 1));
    EXPECT_TRUE(srv.eventos("mensagem").back().contains("invalida"));
    c.set_reconectar(false);
    c.parar();
    // The lock is taken only after parar(), since the callback needs the same mutex to report
    // "parado". If the report came earlier, the condition is already true and the wait ends at
    // once.
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return parado; }));
}

TEST(ProtocoloOnline, RecordsReadWithTheirDefaults) {
    // Three kinds of default in one record: a null nickname reads as empty, the avatar "dragao" is
    // replaced by "controle", and absent statistics start at 1000 points with no games.
    const auto perfil = p::ler_perfil(Json::parse(R"({"lic": 12, "apelido": null, "avatar": "dragao"})"));
    EXPECT_EQ(perfil.lic, 12);
    EXPECT_EQ(perfil.apelido, "");
    EXPECT_EQ(perfil.avatar, "controle");
    EXPECT_EQ(perfil.estatisticas.pontos, 1000);
    EXPECT_EQ(perfil.estatisticas.jogos, 0);
    EXPECT_EQ(perfil.estatisticas.vitorias, 0);

    // The three players differ on purpose in which keys they carry, so that the host, the afk mark
    // and the state are each read once from a key and once worked out without it.
    const auto sala = p::ler_sala(Json::parse(R"({
        "id": "s1", "codigo": "AB12CD", "jogo": {"arquivo": "kof98.zip"}, "vagas": 2, "estado": "jogando",
        "dono": {"lic": 5, "apelido": "Dono", "ping": 30},
        "lista_jogadores": [
            {"lic": 5, "apelido": "Dono", "pronto": true},
            {"lic": 6, "apelido": "", "pronto": false, "afk": false, "anfitriao": false, "no_jogo": true},
            {"lic": 7, "pronto": true, "anfitriao": true, "estado": "desconhecido"}],
        "chat": [{"id": 3, "de": 6, "texto": "oi", "ts": 1700000000}, {"sis": "entrou", "espectador": true}]})"));
    EXPECT_TRUE(sala.jogando());
    // Without a nome the file name is shown, and with neither of them a question mark.
    EXPECT_EQ(sala.jogo.nome_mostrado(), "kof98.zip");
    EXPECT_EQ(p::JogoDaSala{}.nome_mostrado(), "?");
    ASSERT_EQ(sala.jogadores.size(), 3u);
    EXPECT_TRUE(sala.jogadores[0].e_anfitriao(sala.dono.lic)) << "no anfitriao key: the owner is the host";
    EXPECT_FALSE(sala.jogadores[0].afk.has_value()) << "the absence of afk is kept";
    // An explicit false stays apart from an absent key, which is why afk is an optional and not a
    // plain bool.
    EXPECT_EQ(sala.jogadores[1].afk, false);
    EXPECT_FALSE(sala.jogadores[1].e_anfitriao(sala.dono.lic));
    EXPECT_EQ(sala.jogadores[1].apelido_mostrado(), "?");
    // This player has no estado key; no_jogo true is enough to give "em_partida".
    EXPECT_EQ(sala.jogadores[1].estado, "em_partida");
    // The state "desconhecido" is not accepted as it stands, and the player's pronto flag decides
    // instead.
    EXPECT_EQ(sala.jogadores[2].estado, "pronto");
    // An explicit anfitriao wins over ownership: player 7 is the host although the owner is 5.
    EXPECT_TRUE(sala.jogadores[2].e_anfitriao(sala.dono.lic));
    EXPECT_EQ(sala.dono.ping, 30);
    ASSERT_EQ(sala.chat.size(), 2u);
    EXPECT_TRUE(sala.chat[0].e_chat());
    EXPECT_EQ(sala.chat[0].id, 3);
    // The line with sis is an event rather than chat, and it has no id, so the id must be
    // optional.
    EXPECT_TRUE(sala.chat[1].e_evento());
    EXPECT_FALSE(sala.chat[1].id.has_value());
    EXPECT_TRUE(sala.chat[1].espectador);

    const auto amigos = p::ler_amigos(Json::parse(R"({"lista": [
        {"lic": 1, "status": "jogando", "jogo": "Contra", "sala": 4},
        {"lic": 2, "status": "dormindo", "pendente": "recebido"},
        {"lic": 3}]})"));
    ASSERT_EQ(amigos.size(), 3u);
    EXPECT_EQ(amigos[0].status, "jogando");
    // A status outside the accepted ones, "dormindo" here, reads the same as no status at all.
    EXPECT_EQ(amigos[1].status, "offline");
    EXPECT_EQ(amigos[1].pendente, "recebido");
    EXPECT_EQ(amigos[2].status, "offline");
    EXPECT_FALSE(amigos[2].pendente);

    // An order to connect without modo means "client", and the numeric port 9000 is kept as the
    // text "9000".
    const auto conectar = p::ler_ordem(Json::parse(R"({"t":"conectar","ip":"10.0.0.1","porta":9000,"jogo":{"sistema":"nes"}})"));
    EXPECT_EQ(conectar.modo, "client");
    EXPECT_EQ(conectar.porta, "9000");
    EXPECT_EQ(p::ler_ordem(Json::parse(R"({"t":"conectar","modo":"spectator"})")).modo, "spectator");
    // Here the mode comes from the order's type, since the message has no modo field.
    EXPECT_EQ(p::ler_ordem(Json::parse(R"({"t":"abrir_como_anfitriao","partida":77})")).modo, "host");

    // A tunnel port may be a whole number or a text made only of digits. "50x" is refused whole
    // instead of being read as 50, and 1.5 is refused instead of being cut to 1.
    for (const auto& [j, porta] : std::vector<std::pair<std::string, std::optional<int>>>{
             {R"({"porta": 5000})", 5000}, {R"({"porta": "5001"})", 5001}, {R"({"porta": "50x"})", std::nullopt},
             {R"({"porta": 1.5})", std::nullopt}, {R"({})", std::nullopt}})
        EXPECT_EQ(p::ler_pedido_de_tunel(Json::parse(j)).porta, porta) << j;

    const auto h = p::ler_historico(Json::parse(R"({"lista":[{"nome":"Contra","status":"confirmada","vencedor":0,"apelidos":{"5":"A","6":"B"}}]})"));
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].vencedor, 0);
    EXPECT_EQ(h[0].apelidos.at("6"), "B");

    // A room that ends gives a notice only for a reason with a text of its own; no reason and an
    // unknown one both stay silent.
    EXPECT_EQ(p::aviso_de_saida(Json::parse(R"({"t":"sala","sala":null})")), std::nullopt);
    EXPECT_EQ(p::aviso_de_saida(Json::parse(R"({"t":"sala","sala":null,"motivo":"expulso"})")), "Você foi tirado da sala.");
    EXPECT_EQ(p::aviso_de_saida(Json::parse(R"({"t":"sala","sala":null,"motivo":"sala_fechada"})")), "A sala foi fechada.");
    EXPECT_EQ(p::aviso_de_saida(Json::parse(R"({"t":"sala","sala":null,"motivo":"outro"})")), std::nullopt);
}

TEST(ProtocoloOnline, FieldsOfTheWrongTypeReadAsAbsent) {
    // The text "12" is not turned into the number 12, unlike the port of a tunnel request.
    EXPECT_EQ(p::ler_perfil(Json::parse(R"({"lic": "12", "apelido": 5, "adm": "sim", "estatisticas": []})")).lic, 0);
    const auto perfil = p::ler_perfil(Json::parse(R"({"lic": "12", "apelido": 5, "adm": "sim", "estatisticas": []})"));
    EXPECT_EQ(perfil.apelido, "");
    EXPECT_FALSE(perfil.adm);
    EXPECT_EQ(perfil.estatisticas.pontos, 1000);
    EXPECT_TRUE(p::ler_salas(Json::parse(R"({"lista": {"a": 1}})")).empty());
    EXPECT_TRUE(p::ler_amigos(Json::parse(R"({"lista": "x"})")).empty());
    EXPECT_FALSE(p::ler_sala_da_mensagem(Json::parse(R"({"t":"sala","sala":5})")));
    // Every part has the wrong type at once, and each falls back by itself: the text "4" gives 0
    // places, and the number 1 does not count as true.
    const auto s = p::ler_sala(Json::parse(R"({"jogo": "x", "dono": [], "lista_jogadores": {}, "vagas": "4", "publica": 1})"));
    EXPECT_EQ(s.jogo.nome_mostrado(), "?");
    EXPECT_TRUE(s.jogadores.empty());
    EXPECT_EQ(s.vagas, 0);
    EXPECT_FALSE(s.publica);
    const auto l = p::ler_linha(Json::parse(R"({"id": "3", "texto": 7, "sis": null})"));
    EXPECT_FALSE(l.id);
    EXPECT_FALSE(l.e_chat());
    EXPECT_FALSE(l.e_evento());
    EXPECT_EQ(p::tipo(Json::parse(R"({"t": 5})")), "");
    // The bad points cost only that field; the row itself stays in the list.
    EXPECT_EQ(p::ler_ranking(Json::parse(R"({"jogos": 1, "lista": [{"pontos": "x", "vitorias": 2}]})")).lista.at(0).pontos, 0);
    EXPECT_EQ(p::ler_membro(Json::parse(R"({"lic": 1, "afk": "sim"})")).afk, std::nullopt);
    // Not an object at all.
    EXPECT_EQ(p::ler_membro(Json::parse("[1,2]")).lic, 0);
    EXPECT_EQ(p::ler_amigo(Json()).status, "offline");
}

// Times that do not fit read as absent: no cast of 1e19 to a 64-bit integer, no history
// date scaled past the millisecond range.
TEST(ProtocoloOnline, TimesOutOfRangeReadAsAbsent) {
    // One time value goes through two readers that mark absence differently: the profile gives 0,
    // the history an empty optional.
    struct Caso {
        Json valor;
        std::int64_t trocar_em;
        std::optional<double> inicio;
    };
    // The bound is 1e15, itself accepted, while 1e15 + 2 is refused; scaled to milliseconds it
    // makes 1e18, which still fits a signed 64-bit integer. The smallest 64-bit integer is written
    // as a subtraction because its digits alone do not fit the signed type. For 1700000000.9 the
    // profile drops the fraction and the history keeps it.
    const Caso casos[] = {
        {1e19, 0, std::nullopt},
        {-1e19, 0, std::nullopt},
        {1e300, 0, std::nullopt},
        {18446744073709551615u, 0, std::nullopt},
        {-9223372036854775807 - 1, 0, std::nullopt},
        {1e15 + 2, 0, std::nullopt},
        {1e15, 1'000'000'000'000'000, 1e15},
        {1700000000.9, 1700000000, 1700000000.9},
        {1700000000, 1700000000, 1700000000.0},
        {-5, -5, -5.0},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.valor.dump());
        EXPECT_EQ(p::ler_perfil(Json{{"apelido", "Ana"}, {"pode_trocar_apelido_em", c.valor}}).pode_trocar_apelido_em,
                  c.trocar_em);
        const auto h = p::ler_historico(Json{{"lista", Json::array({Json{{"nome", "x"}, {"inicio", c.valor}}})}});
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(h[0].inicio, c.inicio);
    }
}

TEST(ProtocoloOnline, ErrorCodesAndTheirTexts) {
    // The fixed size makes adding or removing a code a deliberate change here too.
    EXPECT_EQ(p::ERROS.size(), 22u);
    EXPECT_EQ(p::texto_de_erro("apelido_invalido"),
              "Use de 3 a 16 letras, números, ponto, hífen ou _ (sem espaço e sem palavrão).");
    EXPECT_EQ(p::texto_de_erro("sala_cheia"), "A sala está cheia.");
    // A code without an entry is still shown, with the code itself in the text.
    EXPECT_EQ(p::texto_de_erro("codigo_novo"), "Erro: codigo_novo");
    EXPECT_EQ(p::acao_de_erro("passe_invalido"), p::AcaoDeErro::PasseInvalido);
    EXPECT_EQ(p::acao_de_erro("banido"), p::AcaoDeErro::Banido);
    EXPECT_EQ(p::acao_de_erro("conectado_em_outro_lugar"), p::AcaoDeErro::OutroLugar);
    EXPECT_EQ(p::acao_de_erro("precisa_apelido"), p::AcaoDeErro::Ignorar);
    EXPECT_EQ(p::acao_de_erro("mensagem_desconhecida"), p::AcaoDeErro::Ignorar);
    // Every code in the table is one to show, so codes with an action of their own, such as
    // "banido", must stay out of it.
    for (const auto& [codigo, texto] : p::ERROS) EXPECT_EQ(p::acao_de_erro(codigo), p::AcaoDeErro::Mostrar) << codigo;
    EXPECT_EQ(p::acao_de_erro("qualquer"), p::AcaoDeErro::Mostrar);
}

}  // namespace
}  // namespace tavix

