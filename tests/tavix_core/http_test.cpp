/*
 * Runs the HTTP client against local servers and checks both what it sends and how it reports
 * trouble. Each server test registers routes, makes a request, then looks at the answer or at the
 * requests the server recorded. Transport trouble arrives as ErroRede with a Falha kind, and an
 * HTTP error status as ErroStatus unless the request accepts it. The language test changes a
 * setting that outlives it, so it must put Portuguese back at its end.
 */
#include "tavix_core/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

using teste::ModoRange;
using teste::Rota;
using teste::ServidorHttp;

// Returns the caught ErroRede by value, so a test can look at several of its properties. If f ends
// without an error it throws runtime_error, which fails the test; other exception types pass
// through.
template <typename F>
http::ErroRede erro_de_rede(F&& f) {
    try {
        f();
    } catch (const http::ErroRede& e) {
        return e;
    }
    throw std::runtime_error("esperava ErroRede");
}

TEST(Http, StatusAndHeadersArriveBeforeTheRangedBodyStreamedInBlocks) {
    ServidorHttp srv;
    // From offset 1000, a file of 3000000 bytes leaves 2999000, the last at index 2999999. These
    // are the numbers in the Content-Range and body checks below.
    srv.rota("/f", Rota{.tamanho_sintetico = 3'000'000});
    http::Pedido p;
    p.url = srv.url("/f");
    p.range_inicio = 1000;
    p.cabecalhos = {{"User-Agent", "TAVIX-Client/2.0"}};
    int status_visto = 0;
    std::string corpo;
    int blocos = 0;
    auto r = http::transmitir(
        p,
        [&](const http::Resposta& r) {
            // The block callback fills this text, so finding it empty proves that the status and
            // headers came first. A caller can thus refuse an answer before storing any of it.
            EXPECT_TRUE(corpo.empty());
            status_visto = r.status;
            EXPECT_EQ(r.cabecalho("content-range"), "bytes 1000-2999999/3000000");
            return true;
        },
        [&](std::string_view b) {
            corpo.append(b);
            ++blocos;
            return true;
        });
    EXPECT_EQ(status_visto, 206);
    EXPECT_EQ(r.status, 206);
    // With a block callback the body goes there and is not kept a second time in the response.
    EXPECT_TRUE(r.corpo.empty());
    EXPECT_GT(blocos, 1);
    EXPECT_EQ(corpo, teste::corpo_sintetico(1000, 2'999'000));
    auto pedidos = srv.pedidos("/f");
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].cabecalho("Range"), "bytes=1000-");
    EXPECT_EQ(pedidos[0].cabecalho("User-Agent"), "TAVIX-Client/2.0");
}

TEST(Http, RedirectsCarryHeadersButRecomputeHostBoundOnesPerHop) {
    ServidorHttp srv;
    srv.atender_nome("a.teste");
    srv.atender_nome("b.teste");
    // The chain stays on a.teste for one hop, crosses to b.teste, and then follows a relative
    // address that must resolve against b.teste.
    srv.rota("/1", teste::redirecionar(srv.url("/2", "a.teste"), 301));
    srv.rota("/2", teste::redirecionar(srv.url("/3", "b.teste"), 307));
    srv.rota("/3", teste::redirecionar("/4", 308));  // relative Location
    srv.rota("/4", Rota{.corpo = "fim"});
    http::Pedido p;
    p.url = srv.url("/1", "a.teste");
    p.cabecalhos = {{"X-Sempre", "1"}};
    // Zero is a real offset, different from leaving the field unset: every hop below must carry
    // "bytes=0-".
    p.range_inicio = 0;
    // Asked with the address of each hop, so a header tied to a host is decided afresh after every
    // redirect. Had it been copied along like X-Sempre, the session cookie would reach b.teste.
    p.por_destino = [](const std::string& url) {
        return http::host_de(url) == "a.teste" ? http::Cabecalhos{{"Cookie", "sessao=segredo"}} : http::Cabecalhos{};
    };
    auto r = http::executar(p);
    EXPECT_EQ(r.corpo, "fim");
    EXPECT_EQ(r.url, srv.url("/4", "b.teste"));
    const char* caminhos[] = {"/1", "/2", "/3", "/4"};
    const bool com_cookie[] = {true, true, false, false};
    for (int i = 0; i < 4; ++i) {
        auto ps = srv.pedidos(caminhos[i]);
        ASSERT_EQ(ps.size(), 1u) << caminhos[i];
        EXPECT_EQ(ps[0].cabecalho("X-Sempre"), "1") << caminhos[i];
        EXPECT_EQ(ps[0].cabecalho("Range"), "bytes=0-") << caminhos[i];
        EXPECT_EQ(ps[0].cabecalho("Cookie").has_value(), com_cookie[i]) << caminhos[i];
    }
}

TEST(Http, RedirectLimitAndSchemesOtherThanHttpAreRefused) {
    ServidorHttp srv;
    // /r0 leads to /r1 and so on up to /r11. Starting at /r1 takes 10 redirects, starting at /r0
    // takes 11, so the two requests sit on either side of the limit.
    for (int i = 0; i < 11; ++i)
        srv.rota("/r" + std::to_string(i), teste::redirecionar("/r" + std::to_string(i + 1)));
    srv.rota("/r11", Rota{.corpo = "ok"});
    // 10 redirects are fine, the 11th is not.
    EXPECT_EQ(http::get(srv.url("/r1")).corpo, "ok");
    auto e = erro_de_rede([&] { http::get(srv.url("/r0")); });
    EXPECT_EQ(e.tipo(), http::Falha::Redirecionamento);

    // A redirect is data from the server, so it may not lead the client out of HTTP. Both the ftp
    // and the file target must fail as a redirect error, not as a connection error.
    srv.rota("/ftp", teste::redirecionar("ftp://127.0.0.1/x"));
    srv.rota("/file", teste::redirecionar("file:///etc/passwd"));
    EXPECT_EQ(erro_de_rede([&] { http::get(srv.url("/ftp")); }).tipo(), http::Falha::Redirecionamento);
    EXPECT_EQ(erro_de_rede([&] { http::get(srv.url("/file")); }).tipo(), http::Falha::Redirecionamento);
    // The same scheme is refused when the caller asks for it directly, with no redirect involved.
    EXPECT_THROW(http::get("file:///etc/passwd"), http::ErroRede);
}

TEST(Http, StatusErrorCarriesTheNumberAndTheBody) {
    ServidorHttp srv;
    srv.rota("/x", Rota{.status = 503, .corpo = R"({"error":"ocupado"})"});
    try {
        http::get(srv.url("/x"));
        // Reached only if no exception came; without it a request that wrongly succeeded would
        // pass the test.
        FAIL() << "esperava ErroStatus";
    } catch (const http::ErroStatus& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_STREQ(e.what(), "HTTP Error 503: Service Unavailable");
        EXPECT_EQ(e.corpo(), R"({"error":"ocupado"})");
    }
    // Unknown path of the server: 404.
    try {
        http::head(srv.url("/nada"));
        FAIL();
    } catch (const http::ErroStatus& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_STREQ(e.what(), "HTTP Error 404: Not Found");
    }
    http::Pedido p;
    p.url = srv.url("/x");
    // With this set, a 503 comes back as an ordinary response and nothing is thrown.
    p.aceitar_erro_http = true;
    EXPECT_EQ(http::executar(p).status, 503);
    // The address an error keeps has no query or fragment: a key in it never reaches a log.
    try {
        http::get(srv.url("/x") + "?key=segredo&file=a#b");
        FAIL();
    } catch (const http::ErroStatus& e) {
        EXPECT_EQ(e.url(), srv.url("/x"));
    }
}

TEST(Http, BodiesReadWholeStopAtTheirCap) {
    ServidorHttp srv;
    srv.rota("/grande", Rota{.tamanho_sintetico = 3 * 1024 * 1024});
    // Without a Content-Length the size is not announced, so the cap has to be enforced on the
    // bytes as they arrive.
    srv.rota("/sem-tamanho", Rota{.tamanho_sintetico = 3 * 1024 * 1024, .sem_content_length = true});
    for (const std::string caminho : {"/grande", "/sem-tamanho"}) {
        SCOPED_TRACE(caminho);
        http::Pedido p;
        p.url = srv.url(caminho);
        // 1048576 bytes against a body of 3145728. The error's text states the cap, so a change to
        // either shows up below.
        p.limite_corpo = 1024 * 1024;
        auto e = erro_de_rede([&] { http::executar(p); });
        EXPECT_EQ(e.tipo(), http::Falha::Excesso);
        EXPECT_STREQ(e.what(), "resposta do servidor maior que o limite de 1048576 bytes");
        // Exactly at the cap is fine.
        p.limite_corpo = 3 * 1024 * 1024;
        // The cap is inclusive: a body of exactly that many bytes is returned whole.
        EXPECT_EQ(http::executar(p).corpo.size(), 3u * 1024 * 1024);
    }
}

TEST(Http, TimeOutIsPerWaitNotForTheWholeTransfer) {
    ServidorHttp srv;
    // 2.4 s in all, a block every 0.2 s: never a 1 s silence.
    srv.rota("/lento", Rota{.tamanho_sintetico = 12, .espera_entre_blocos = std::chrono::milliseconds(200), .bloco = 1});
    srv.rota("/mudo", Rota{.corpo = "x", .espera_antes_cabecalhos = std::chrono::milliseconds(3000)});
    // The limit passed is 1 s and the transfer takes longer than that, so a limit on the whole
    // transfer would fail here.
    auto r = http::get(srv.url("/lento"), {}, std::chrono::seconds(1));
    EXPECT_EQ(r.corpo, teste::corpo_sintetico(0, 12));

    auto t0 = std::chrono::steady_clock::now();
    auto e = erro_de_rede([&] { http::get(srv.url("/mudo"), {}, std::chrono::seconds(1)); });
    EXPECT_EQ(e.tipo(), http::Falha::Tempo);
    EXPECT_TRUE(e.conectado());  // timed out waiting for the answer, not while connecting
    // The server answers after 3000 ms. Returning before 2900 ms shows that the client's own limit
    // ended the wait, not the server.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));

    // After a request body the wait for the answer has the same limit.
    t0 = std::chrono::steady_clock::now();
    // Sending a body first is a separate path through the transfer, and it must not leave the wait
    // for the answer without a limit.
    e = erro_de_rede([&] { http::post_json(srv.url("/mudo"), {{"n", 1}}, {}, std::chrono::seconds(1)); });
    EXPECT_EQ(e.tipo(), http::Falha::Tempo);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
}

TEST(Http, TransportFailuresAreClassified) {
    ServidorHttp srv;
    srv.rota("/mudo", Rota{.corpo = "x", .fechar_sem_resposta = true});
    // The connection drops after 5000 of 100000 bytes. A short body must be an error, or the
    // caller would take a truncated file for a complete one.
    srv.rota("/cortado", Rota{.tamanho_sintetico = 100000, .cortar_apos = 5000});
    EXPECT_EQ(erro_de_rede([&] { http::get(srv.url("/mudo")); }).tipo(), http::Falha::Conexao);
    EXPECT_EQ(erro_de_rede([&] { http::get(srv.url("/cortado")); }).tipo(), http::Falha::Conexao);

    int porta_fechada;
    {
        // The inner scope borrows a port from a running server and then destroys it, so that
        // nothing should be listening there when the request is made.
        ServidorHttp temporario;
        porta_fechada = temporario.porta();
    }
    auto e = erro_de_rede([&] { http::get("http://127.0.0.1:" + std::to_string(porta_fechada) + "/"); });
    EXPECT_EQ(e.tipo(), http::Falha::Recusada);
    // Together with the timeout test this fixes the meaning of conectado(): false when no
    // connection was made, true when it failed afterwards.
    EXPECT_FALSE(e.conectado());
}

// A refused connection reads as its cause in the player's language, never as the transfer
// library's English; the library's text stays after the Portuguese cause, for the log.
TEST(Http, TheCauseOfAFailedConnectionIsInThePlayersLanguage) {
    int porta_fechada;
    {
        ServidorHttp temporario;
        porta_fechada = temporario.porta();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(porta_fechada) + "/";
    const std::pair<const char*, const char*> linguas[] = {
        {"en", "connection refused"}, {"es", "conexión rechazada"}, {"pt", "conexão recusada"}};
    for (const auto& [lingua, causa] : linguas) {
        SCOPED_TRACE(lingua);
        // Set before the request, so the error is both created and read in that language.
        i18n::set_language(lingua);
        const auto e = erro_de_rede([&] { http::get(url); });
        EXPECT_STREQ(e.na_lingua(), causa);
        EXPECT_EQ(para_o_jogador(e), causa);
        const std::string o_que = e.what();
        // what() begins with the Portuguese cause in all three languages, since it is meant for
        // the log; only na_lingua() and para_o_jogador follow the player's choice.
        EXPECT_EQ(o_que.rfind("conexão recusada (", 0), 0u) << o_que;
        EXPECT_NE(o_que.find(std::to_string(porta_fechada)), std::string::npos) << "libcurl's text: " << o_que;
    }
    // Spanish is chosen because its texts differ from the Portuguese ones in every row, which
    // gives the inequality check below something to prove.
    i18n::set_language("es");
    // From libcurl's code and the system's error, never from the words of the message.
    const struct {
        int codigo;
        long erro;
        const char* causa;
    } casos[] = {
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, "conexión rechazada"},
        {CURLE_COULDNT_CONNECT, ETIMEDOUT, "tiempo agotado"},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, "sin ruta hasta el servidor (¿sin red?)"},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "sin ruta hasta el servidor (¿sin red?)"},
        {CURLE_OPERATION_TIMEDOUT, 0, "tiempo agotado"},
        {CURLE_COULDNT_RESOLVE_HOST, 0, "servidor no encontrado (nombre desconocido)"},
        {CURLE_RECV_ERROR, ECONNRESET, "la conexión se cortó"},
        {CURLE_PEER_FAILED_VERIFICATION, 0, "certificado del servidor rechazado"},
        {CURLE_OUT_OF_MEMORY, 0, "fallo de red (código 27)"},
    };
    for (const auto& c : casos) {
        const i18n::Frase f = http::detail::causa_da_falha(c.codigo, c.erro);
        EXPECT_EQ(f.na_lingua, c.causa) << c.codigo << " " << c.erro;
        EXPECT_NE(f.pt, f.na_lingua) << c.codigo;
    }
    // The language is shared state: left in Spanish, it would change the texts that later tests in
    // the same process see.
    i18n::set_language("pt");
}

TEST(Http, CallbacksCanStopTheTransfer) {
    ServidorHttp srv;
    srv.rota("/f", Rota{.tamanho_sintetico = 50'000'000});
    http::Pedido p;
    p.url = srv.url("/f");
    std::size_t recebido = 0;
    auto e = erro_de_rede([&] {
        // Returning false from the block callback ends the transfer. The total may pass 1000000 by
        // part of a block, so the check below only asks that it stay under the full 50000000.
        http::transmitir(p, {}, [&](std::string_view b) {
            recebido += b.size();
            return recebido < 1'000'000;
        });
    });
    EXPECT_EQ(e.tipo(), http::Falha::Abortada);
    EXPECT_LT(recebido, 50'000'000u);

    // Not derived from std::exception, so the test passes only if the very object thrown in the
    // callback comes out of transmitir, and not an ErroRede made from it.
    struct Parar {};
    EXPECT_THROW(http::transmitir(p, [](const http::Resposta&) -> bool { throw Parar{}; }, {}), Parar);
}

TEST(Http, InterruptStopsARequestWhateverTheServerDoesAndLeavesOthersAlone) {
    ServidorHttp srv;
    // Two ways to keep a client waiting: this server sends nothing for 30 s, while the next one
    // sends 2 bytes a second, about 500 s in all, and so is never silent for long.
    srv.rota("/mudo", Rota{.corpo = "x", .espera_antes_cabecalhos = std::chrono::seconds(30)});
    srv.rota("/gotas", Rota{.tamanho_sintetico = 1000, .bytes_por_segundo = 2});
    srv.rota("/f", Rota{.tamanho_sintetico = 3'000'000});
    for (const char* caminho : {"/mudo", "/gotas"}) {
        SCOPED_TRACE(caminho);
        http::Pedido p;
        p.url = srv.url(caminho);
        // The condition turns true after 300 ms and the request must end within 250 ms of that. It
        // therefore has to be asked regularly, even while no data arrives.
        const auto parar_em = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        p.interromper = [&] { return std::chrono::steady_clock::now() >= parar_em; };
        const auto e = erro_de_rede([&] { http::executar(p); });
        EXPECT_EQ(e.tipo(), http::Falha::Abortada);
        EXPECT_LT(std::chrono::steady_clock::now() - parar_em, std::chrono::milliseconds(250));
    }
    // Asked and never stopping: the same answer as without it.
    http::Pedido p;
    p.url = srv.url("/f");
    int perguntas = 0;
    // Counts the questions and stays false, since the counter only grows from 0. The check at the
    // end shows that the function really was consulted during a normal transfer.
    p.interromper = [&] { return ++perguntas < 0; };
    EXPECT_EQ(http::executar(p).corpo, teste::corpo_sintetico(0, 3'000'000));
    EXPECT_GT(perguntas, 0);
}

TEST(Http, PostJsonAndHead) {
    ServidorHttp srv;
    srv.rota("/t", teste::json({{"ok", true}}));
    auto r = http::post_json(srv.url("/t"), {{"evento", "download"}, {"n", 3}}, {{"User-Agent", "TAVIX-Telemetria/1.0"}});
    EXPECT_EQ(nlohmann::json::parse(r.corpo)["ok"], true);
    auto p = srv.pedidos("/t").at(0);
    EXPECT_EQ(p.metodo, "POST");
    // The caller passed only a User-Agent, so the content type was added by post_json itself.
    EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");
    // Compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(p.corpo), (nlohmann::json{{"evento", "download"}, {"n", 3}}));

    // A chunked request body reaches the server whole.
    http::Pedido c;
    c.metodo = "POST";
    c.url = srv.url("/t");
    // 100003 bytes, with a different ending so that a lost tail would show.
    c.corpo = std::string(100000, 'z') + "fim";
    c.cabecalhos = {{"Transfer-Encoding", "chunked"}};
    http::executar(c);
    // The server also recorded the earlier POST to this path, so the last request is the one to
    // look at.
    EXPECT_EQ(srv.pedidos("/t").back().cabecalho("Transfer-Encoding"), "chunked");
    EXPECT_EQ(srv.pedidos("/t").back().corpo, c.corpo);

    // The answer to a HEAD announces 12345 bytes that do not follow. The client must keep the
    // header and finish without waiting for a body.
    srv.rota("/h", Rota{.tamanho_sintetico = 12345});
    auto h = http::head(srv.url("/h"));
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.cabecalho("Content-Length"), "12345");
    EXPECT_TRUE(h.corpo.empty());
}

TEST(Http, HttpsVerifiesAgainstTheSharedContext) {
    // Has to come before the first HTTPS request: the servers' certificates are signed by a test
    // authority that the client would otherwise reject.
    teste::confiar_na_ca_de_teste();
    ServidorHttp bom(ServidorHttp::Opcoes{.https = true, .nomes = {"*.archive.org", "archive.org"}});
    ServidorHttp estranho(ServidorHttp::Opcoes{.https = true, .ca_estranha = true});
    bom.rota("/f", Rota{.corpo = "seguro"});
    estranho.rota("/f", Rota{.corpo = "intruso"});
    // Both names lead to the same server. The first is covered by the "*.archive.org" entry of its
    // certificate, the second by none, so only the host name check can tell them apart.
    bom.atender_nome("ia800.archive.org");
    bom.atender_nome("outro.teste");

    EXPECT_EQ(http::get(bom.url("/f")).corpo, "seguro");
    EXPECT_EQ(http::get(bom.url("/f", "ia800.archive.org")).corpo, "seguro");
    EXPECT_TRUE(bom.pedidos("/f").at(0).https);
    // Certificate from a CA the bundle does not hold.
    EXPECT_EQ(erro_de_rede([&] { http::get(estranho.url("/f")); }).tipo(), http::Falha::Certificado);
    // Right CA, wrong host name.
    EXPECT_EQ(erro_de_rede([&] { http::get(bom.url("/f", "outro.teste")); }).tipo(), http::Falha::Certificado);
    // The certificate is checked during the handshake, before the request is sent, so the server
    // must not have seen any path or header.
    EXPECT_EQ(estranho.contar("/f"), 0u);
}

TEST(Http, QueryEncodingAndUrlParts) {
    // Form rules: a space becomes "+", while letters, digits and "-", "_", ".", "~" stay as they
    // are.
    EXPECT_EQ(http::codificar_form("Jogo (USA) [v1.1]"), "Jogo+%28USA%29+%5Bv1.1%5D");
    EXPECT_EQ(http::codificar_form("a@b/c~d_e.f-g"), "a%40b%2Fc~d_e.f-g");
    // Each UTF-8 byte is escaped by itself: "ç" is C3 A7, "ã" is C3 A3, and the plain "o" is
    // untouched.
    EXPECT_EQ(http::codificar_form("ção"), "%C3%A7%C3%A3o");
    EXPECT_EQ(http::consulta({{"key", "k 1"}, {"file", "a&b=c"}}), "key=k+1&file=a%26b%3Dc");
    // A complete escape is decoded, while the cut-off "%2" at the end is kept as text and nothing
    // past the end is read.
    EXPECT_EQ(http::decodificar_url("a%20b%2"), "a b%2");
    struct {
        const char* url;
        const char* host;
    } casos[] = {
        {"https://Archive.ORG/download/x", "archive.org"},
        {"http://user:pw@ia.archive.org:8443/a?b#c", "ia.archive.org"},
        {"http://[::1]:80/", "::1"},
        {"https://host?x=1", "host"},
        {"sem-esquema", ""},
    };
    // The host comes back in lower case, without user, port or the brackets of an IPv6 address,
    // and it ends at a "?" even with no path before it. An address without a scheme gives an empty
    // host.
    for (auto& c : casos) EXPECT_EQ(http::host_de(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace tavix
