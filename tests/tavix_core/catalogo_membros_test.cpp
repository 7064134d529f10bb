/*
 * Drives the client of the members' catalogue against loopback servers, checking both the requests
 * it sends and the records or errors it makes from the answers. MembrosFalso plays the service: a
 * test sets its next answer, calls jogos() or categorias(), then looks at the result or the logged
 * requests. Refusals and lost connections must surface as ErroCatalogo, unreadable answers as
 * ErroResposta, and each carries a Portuguese text for the log beside one in the player's
 * language. The cover tests use a separate server and read the cache folder to tell a download
 * from a cached answer.
 */
#include "tavix_core/catalogo_membros.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/membros_falso.hpp"

namespace tavix {
namespace {

namespace cm = catalogo_membros;
namespace fs = std::filesystem;
using nlohmann::json;
using Parametros = std::vector<std::pair<std::string, std::string>>;
using teste::Rota;
using teste::ServidorHttp;

// Leaves the service address unset, which the test of an unset service depends on; the HTTPS
// fixture below configures it.
class CatalogoMembros : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // The servers started over HTTPS use certificates from the test CA, so without this their
        // connections would be refused.
        teste::confiar_na_ca_de_teste();
    }
};

// Over HTTPS with the test CA, as the service is reached in the field.
class CatalogoMembrosHttps : public CatalogoMembros {
protected:
    // A member, so the server is already running when SetUp() gives its address to the client.
    teste::MembrosFalso svc{ServidorHttp::Opcoes{.https = true}};
    void SetUp() override {
        CatalogoMembros::SetUp();
        // The space and the @ in the account are deliberate: they show up in the raw query as +
        // and %40.
        svc.configurar("ana maria@exemplo.com");
    }
};

// Empty or blank filters and the group "all" are left out of the query, the search text is
// trimmed, and a numeric category is sent as plain digits. Page 1 and limit 42 are sent even when
// the caller gives neither.
TEST_F(CatalogoMembrosHttps, QueryCarriesOnlyTheGivenFiltersInTheServiceOrder) {
    // An empty `bruta` means that only the decoded parameters are compared, not the encoded query.
    struct Caso {
        cm::Consulta consulta;
        Parametros esperado;
        std::string bruta;
    };
    const std::string email = "ana maria@exemplo.com";
    const Caso casos[] = {
        {{}, {{"email", email}, {"page", "1"}, {"limit", "42"}}, "email=ana+maria%40exemplo.com&page=1&limit=42"},
        {{.grupo = "xbox", .busca = "  halo reach \t"},
         {{"email", email}, {"group", "xbox"}, {"q", "halo reach"}, {"page", "1"}, {"limit", "42"}},
         "email=ana+maria%40exemplo.com&group=xbox&q=halo+reach&page=1&limit=42"},
        {{.grupo = "", .categoria = json(17), .busca = "   ", .pagina = 3, .limite = 10},
         {{"email", email}, {"category", "17"}, {"page", "3"}, {"limit", "10"}}, ""},
        {{.grupo = "all", .categoria = json("ps-2")},
         {{"email", email}, {"category", "ps-2"}, {"page", "1"}, {"limit", "42"}}, ""},
        {{.categoria = json("")}, {{"email", email}, {"page", "1"}, {"limit", "42"}}, ""},
    };
    for (const auto& c : casos) {
        // Clears the log so that the single request expected below is this case's own.
        svc.servidor().limpar_pedidos();
        EXPECT_NO_THROW(cm::jogos(c.consulta));
        const auto pedidos = svc.pedidos_de_jogos();
        ASSERT_EQ(pedidos.size(), 1u);
        // The pairs are compared as a list, so the order of the parameters is checked as well as
        // their values.
        EXPECT_EQ(pedidos[0].parametros(), c.esperado);
        if (!c.bruta.empty()) {
            EXPECT_EQ(pedidos[0].consulta, c.bruta);
        }
        EXPECT_TRUE(pedidos[0].https);
        EXPECT_EQ(pedidos[0].cabecalho("User-Agent"), "TAVIX-Client/2.0");
    }
    // The categories request carries the account and no filter or paging.
    cm::categorias();
    ASSERT_EQ(svc.pedidos_de_categorias().size(), 1u);
    EXPECT_EQ(svc.pedidos_de_categorias()[0].parametros(), (Parametros{{"email", email}}));
}

TEST_F(CatalogoMembrosHttps, GamesBecomeRecordsWithLinkFallbackAndAliases) {
    // Four shapes of game: one with usable links, which make its own `url` unused; one whose only
    // link has no address, so `url` stands in; one with no `links` field, which falls back the
    // same way; and one with just an id.
    svc.jogos({{"total", 130},
               {"extra", "ignorado"},
               {"games",
                {{{"id", 101},
                  {"name", "Jogo A"},
                  {"cover_url", "https://capas/a.png"},
                  {"size_label", "10,8 GB"},
                  {"category", "PlayStation 2"},
                  {"platform_group", "playstation"},
                  {"lock_reason", "soon"},
                  {"url", "https://nao/usado.zip"},
                  {"links",
                   {{{"url", "https://k/a.zip"}, {"label", "Servidor KORVEL 1"}, {"password", "segredo"}},
                    {{"url", ""}, {"label", "sem url"}},
                    {{"label", "sem url"}},
                    {{"url", "https://q/a.zip"}, {"label", " QUELDA "}},
                    {{"url", "https://ambos/a.zip"}, {"label", "quelda e korvel"}},
                    {{"url", "https://m/a.zip"}, {"label", "  Mega  "}},
                    {{"url", "https://vazio/a.zip"}, {"label", ""}}}}},
                 {{"id", "b-2"},
                  {"lock_reason", "premium"},
                  {"links", {{{"label", "sem url"}}}},
                  {"url", "https://direto/b.7z"}},
                 {{"id", "c"}, {"name", nullptr}, {"cover_url", ""}, {"url", "https://direto/c.rar"}},
                 {{"id", 4}}}}});
    const cm::Pagina p = cm::jogos({.pagina = 3});
    EXPECT_EQ(p.total, 130);
    EXPECT_EQ(p.pagina, 3);   // no `page` in the reply: the page asked for
    EXPECT_EQ(p.paginas, 1);  // no `pages`
    ASSERT_EQ(p.jogos.size(), 4u);

    const auto& a = p.jogos[0];
    // Ids may come as a number or as text and are kept as text here, so 101 becomes "101".
    EXPECT_EQ(a.id, "101");
    EXPECT_EQ(a.nome, "Jogo A");
    EXPECT_EQ(a.capa, "https://capas/a.png");
    EXPECT_EQ(a.tamanho, "10,8 GB");
    EXPECT_EQ(a.categoria, "PlayStation 2");
    EXPECT_EQ(a.grupo, "playstation");
    // Only the reason "soon" marks a game as coming soon; the next one is locked as "premium" and
    // does not count.
    EXPECT_TRUE(a.em_breve());
    // Seven links came in and five remain: the two without a usable address are dropped. The label
    // holding both known words takes the K alias although the Q word comes first in it. A label
    // with no alias keeps its spaces, and an empty one becomes none.
    const std::vector<cm::Link> links_a = {
        {"https://k/a.zip", "Links Externos K", "segredo"},
        {"https://q/a.zip", "Links Externos Q", std::nullopt},
        {"https://ambos/a.zip", "Links Externos K", std::nullopt},
        {"https://m/a.zip", "  Mega  ", std::nullopt},
        {"https://vazio/a.zip", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(a.links, links_a);

    const auto& b = p.jogos[1];
    EXPECT_EQ(b.id, "b-2");
    EXPECT_EQ(b.nome, "");
    EXPECT_FALSE(b.em_breve());
    EXPECT_EQ(b.links, (std::vector<cm::Link>{{"https://direto/b.7z", std::nullopt, std::nullopt}}));

    const auto& c = p.jogos[2];
    // An empty cover address is treated like a missing one, so callers have a single case to test.
    EXPECT_EQ(c.capa, std::nullopt);
    EXPECT_EQ(c.links, (std::vector<cm::Link>{{"https://direto/c.rar", std::nullopt, std::nullopt}}));

    const auto& d = p.jogos[3];
    EXPECT_EQ(d.id, "4");
    // With neither links nor `url` the game is still returned, only with nothing to download.
    EXPECT_TRUE(d.links.empty());
    EXPECT_FALSE(d.em_breve());
    EXPECT_EQ(d.tamanho, std::nullopt);

    // A page number in the reply wins over the one asked for, 2 against 9 here, and a reply
    // without `games` is an empty page, not an error.
    svc.jogos({{"page", 2}, {"pages", 5}, {"total", 0}});
    const cm::Pagina q = cm::jogos({.pagina = 9});
    EXPECT_EQ(q.pagina, 2);
    EXPECT_EQ(q.paginas, 5);
    EXPECT_TRUE(q.jogos.empty());
}

// Totals are read from a number or from digits in text, and null counts as 0. A missing group
// becomes empty and a missing coming_soon false.
TEST_F(CatalogoMembrosHttps, CategoriesKeepTheirIdsAndDefaults) {
    svc.categorias({{"categories",
                     {{{"id", 7}, {"name", "PlayStation 2"}, {"platform_group", "playstation"}, {"total", 52}},
                      {{"id", "sw"}, {"name", "Switch"}, {"total", "12"}, {"coming_soon", true}},
                      {{"id", 9}, {"name", "Retrô"}, {"total", nullptr}, {"coming_soon", false}}}}});
    const auto cats = cm::categorias();
    ASSERT_EQ(cats.size(), 3u);
    // The id stays as JSON, number or text, so that it can be sent back in the form the service
    // gave it.
    EXPECT_EQ(cats[0].id, json(7));
    EXPECT_EQ(cats[0].nome, "PlayStation 2");
    EXPECT_EQ(cats[0].grupo, "playstation");
    EXPECT_EQ(cats[0].total, 52);
    EXPECT_FALSE(cats[0].em_breve);
    EXPECT_EQ(cats[1].id, json("sw"));
    EXPECT_EQ(cats[1].grupo, "");
    EXPECT_EQ(cats[1].total, 12);
    EXPECT_TRUE(cats[1].em_breve);
    EXPECT_EQ(cats[2].total, 0);

    // The id goes back to the service unchanged as the filter.
    cm::jogos({.categoria = cats[1].id});
    EXPECT_EQ(svc.pedidos_de_jogos().back().parametro("category"), "sw");

    svc.categorias(json::object());
    // A missing list means no categories, whereas a null one is refused as unreadable in the next
    // test.
    EXPECT_TRUE(cm::categorias().empty());
}

TEST_F(CatalogoMembrosHttps, RefusalsAndUnreadableRepliesFailApart) {
    // One answer serves both endpoints, so the same refusal is checked through categorias() and
    // jogos().
    svc.responder(Rota{.status = 503, .corpo = "indisponível"});
    // The plus sign turns each lambda into a plain function pointer, giving the braced list a
    // single element type.
    for (auto chamar : {+[] { cm::categorias(); }, +[] { cm::jogos(); }}) {
        try {
            chamar();
            ADD_FAILURE() << "esperava ErroCatalogo";
        } catch (const cm::ErroCatalogo& e) {
            EXPECT_STREQ(e.what(), "O servidor respondeu com erro 503. Tente de novo em alguns minutos.");
        }
    }

    // The server accepts the request and closes without a reply, which must read as no connection
    // and not as a bad answer.
    svc.responder(Rota{.fechar_sem_resposta = true});
    try {
        cm::jogos();
        ADD_FAILURE() << "esperava ErroCatalogo";
    } catch (const cm::ErroCatalogo& e) {
        EXPECT_STREQ(e.what(), "Sem conexão com o servidor da lista de jogos. Confira a internet e tente de novo.");
    }

    // Replies that cannot be read are not ErroCatalogo.
    const Rota ilegiveis[] = {
        Rota{.cabecalhos = {{"Content-Type", "text/html"}}, .corpo = "<html>manutenção</html>"},
        Rota{.corpo = "{\"games\": [{\"id\": 1, \"name\": \"\xff\xfe\"}]}"},
        teste::json({{"games", nullptr}}),
        teste::json({{"games", json::array()}, {"page", "dois"}}),
        teste::json({{"games", json::array()}, {"pages", 1.5}}),
        teste::json({{"categories", nullptr}}),
        teste::json({{"categories", {{{"id", 1}}}}}),
        teste::json({{"categories", {{{"name", "Sem id"}}}}}),
        teste::json({{"categories", {{{"id", 1}, {"name", "X"}, {"total", "muitos"}}}}}),
        // Out of the 64-bit range, or negative: never wrapped into a count or a page.
        Rota{.corpo = "{\"games\": [], \"total\": 18446744073709551615}"},
        Rota{.corpo = "{\"games\": [], \"total\": \"18446744073709551615\"}"},
        teste::json({{"games", json::array()}, {"page", -2}}),
        teste::json({{"games", json::array()}, {"pages", -1}}),
        teste::json({{"categories", {{{"id", 1}, {"name", "X"}, {"total", "-5"}}}}}),
        // Nested far past any reply: refused before it is built, not a crash.
        Rota{.corpo = "{\"games\": [], \"total\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
    };
    for (const auto& r : ilegiveis) {
        svc.responder(r);
        // Picks the endpoint from the body: the word "categories" appears only in the answers
        // meant for categorias().
        const bool categorias = r.corpo.find("categories") != std::string::npos;
        try {
            if (categorias) {
                cm::categorias();
            } else {
                cm::jogos();
            }
            // Reached when no exception came, which means a malformed answer was accepted as data.
            ADD_FAILURE() << "esperava falha para " << r.corpo;
        } catch (const cm::ErroCatalogo& e) {
            ADD_FAILURE() << "não devia ser ErroCatalogo: " << e.what();
        } catch (const cm::ErroResposta& e) {
            // An exception of another type is caught by neither handler and fails the test, so a
            // reader's own error cannot leak out unnoticed.
            EXPECT_NE(std::string(e.what()), "") << r.corpo;
        }
    }
}

// What the catalogue page shows is in the player's language; what() stays Portuguese for the log.
TEST_F(CatalogoMembrosHttps, RefusalsAndBadRepliesReadInThePlayersLanguage) {
    // The language is global state: the destructor puts Portuguese back however the test ends, so
    // later tests still find the texts they compare.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    // `pt` serves twice: it is the text of what() under every language and the player's text when
    // the language is Portuguese.
    struct Caso {
        const char* nome;
        Rota rota;
        bool categorias;
        std::string pt, en, es;
    };
    const Caso casos[] = {
        {"503", Rota{.status = 503, .corpo = "fora"}, false,
         "O servidor respondeu com erro 503. Tente de novo em alguns minutos.",
         "The server answered with error 503. Try again in a few minutes.",
         "El servidor respondió con el error 503. Intente de nuevo en unos minutos."},
        {"fechou", Rota{.fechar_sem_resposta = true}, false,
         "Sem conexão com o servidor da lista de jogos. Confira a internet e tente de novo.",
         "No connection to the games list server. Check the internet and try again.",
         "Sin conexión con el servidor de la lista de juegos. Revise internet e intente de nuevo."},
        {"lista", teste::json({{"games", nullptr}}), false, "o campo games da resposta não é uma lista",
         "the answer's field games is not a list", "el campo games de la respuesta no es una lista"},
        {"inteiro", teste::json({{"games", json::array()}, {"page", "dois"}}), false,
         "o campo page da resposta não é um número inteiro válido", "the answer's field page is not a valid whole number",
         "el campo page de la respuesta no es un número entero válido"},
        {"objeto", teste::json(json::array()), false, "resposta do servidor da lista de jogos não é um objeto",
         "the games list server's answer is not an object",
         "la respuesta del servidor de la lista de juegos no es un objeto"},
        {"sem nome", teste::json({{"categories", {{{"id", 1}}}}}), true, "categoria sem nome na resposta",
         "a category without a name in the answer", "categoría sin nombre en la respuesta"},
        {"aninhado", Rota{.corpo = std::string(100000, '[') + std::string(100000, ']')}, false,
         "resposta inválida do servidor da lista de jogos: JSON aninhado demais",
         "invalid answer from the games list server: JSON nested too deeply",
         "respuesta no válida del servidor de la lista de juegos: JSON anidado demasiado"},
    };
    for (const auto& c : casos) {
        // Set once per case: the same answer is then requested again under each of the three
        // languages.
        svc.responder(c.rota);
        for (const auto& [lingua, jogador] : {std::pair{"pt", c.pt}, std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            // Names the case and the language in any failure, since the assertions are shared by
            // all the combinations.
            SCOPED_TRACE(std::string(c.nome) + " " + lingua);
            // Chosen before the call, so that what() is shown to stay Portuguese even when the
            // error is raised under another language.
            i18n::set_language(lingua);
            try {
                if (c.categorias) {
                    cm::categorias();
                } else {
                    cm::jogos();
                }
                ADD_FAILURE() << "esperava uma falha";
            } catch (const Erro& e) {
                EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(para_o_jogador(e), jogador);
            }
        }
    }
    // The JSON reader's own text stays as it comes, inside the player's sentence.
    svc.responder(Rota{.corpo = "<html>"});
    i18n::set_language("es");
    try {
        cm::jogos();
        ADD_FAILURE() << "esperava ErroResposta";
    } catch (const cm::ErroResposta& e) {
        // Cuts the fixed Portuguese opening off what() and leaves the reader's own words. size()
        // counts bytes, which is right for the accented letter because what() holds the same
        // bytes.
        const std::string leitor = std::string(e.what()).substr(std::string("resposta inválida do servidor da lista de jogos: ").size());
        EXPECT_EQ(para_o_jogador(e), "respuesta no válida del servidor de la lista de juegos: " + leitor);
        // Guards the comparison above: an empty remainder would satisfy it too, so the reader's
        // text must really be there.
        EXPECT_NE(leitor.find("parse error"), std::string::npos) << leitor;
    }
}

// Two situations that must not share a message: no address configured, and an address where nobody
// answers.
TEST_F(CatalogoMembros, UnsetServiceSaysSoUnreachableIsNoConnection) {
    const char* mensagem = "Sem conexão com o servidor da lista de jogos. Confira a internet e tente de novo.";
    // No address set: what is missing, not the internet.
    for (const char* vazio : {"", "  ", "/"}) {
        // The empty string is not written, so the first round tests a setting that does not exist.
        // It has to come first, since the later rounds store blanks and a lone slash, which must
        // also count as no address.
        if (*vazio) db::set_setting(cm::CHAVE_SERVICO, vazio);
        try {
            cm::categorias();
            ADD_FAILURE() << "esperava ErroCatalogo";
        } catch (const cm::ErroCatalogo& e) {
            EXPECT_STREQ(e.what(),
                         "A área de membros não está configurada neste TAVIX: falta o endereço do serviço, que vem "
                         "com a sua conta de membro. Os jogos da lista do TAVIX continuam aqui.")
                << "'" << vazio << "'";
        }
    }
    int porta = 0;
    {
        // The server lives only in this block: it yields a real port and closes it again, so the
        // connection below finds nobody listening.
        ServidorHttp fechado;
        porta = fechado.porta();
    }
    db::set_setting(cm::CHAVE_SERVICO, "http://127.0.0.1:" + std::to_string(porta));
    try {
        cm::jogos();
        ADD_FAILURE() << "esperava ErroCatalogo";
    } catch (const cm::ErroCatalogo& e) {
        EXPECT_STREQ(e.what(), mensagem);
    }
}

// The words are found in any case and anywhere in the label, and the K word wins when both are
// present. Labels without either come back untouched, spaces included, and none stays distinct
// from empty.
TEST(RotuloVisivel, AliasesApplyByContainedWord) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> casos[] = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"korvel", "Links Externos K"},
        {"  Mirror QUELDA #2 ", "Links Externos Q"},
        {"Quelda / Korvel", "Links Externos K"},
        {" MediaFire ", " MediaFire "},
    };
    for (const auto& [entrada, saida] : casos) EXPECT_EQ(cm::rotulo_visivel(entrada), saida) << entrada.value_or("<none>");
}

// Covers come from a server of their own, with no members' service configured: fetching one needs
// only its address.
class Capas : public CatalogoMembros {
protected:
    ServidorHttp cdn{ServidorHttp::Opcoes{.https = true}};
};

// Refused addresses give none. The rest of the test follows a single cover through the cache,
// using the server's request count to tell whether a call went to the network.
TEST_F(Capas, OnlyWebAddressesAreFetchedAndTheCacheAnswersAfterwards) {
    for (const std::optional<std::string>& url :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"ftp://127.0.0.1/c.png"}, std::optional<std::string>{"file:///etc/passwd"},
          std::optional<std::string>{"//127.0.0.1/c.png"}}) {
        EXPECT_EQ(cm::capa(url), std::nullopt) << url.value_or("<none>");
    }
    EXPECT_EQ(cdn.pedidos().size(), 0u);

    // The leading bytes are not plain text, so the comparisons also show that the cover passes
    // through unaltered.
    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(1000, 'p');
    cdn.rota("/c.png", Rota{.cabecalhos = {{"Content-Type", "image/png"}}, .corpo = png});
    std::string url = cdn.url("/c.png");
    // Only the five letters of the scheme change: an address in capitals must still be accepted as
    // a web address.
    url.replace(0, 5, "HTTPS");
    EXPECT_EQ(cm::capa(url), png);
    EXPECT_EQ(cdn.contar("/c.png"), 1u);
    EXPECT_EQ(cdn.pedidos("/c.png")[0].cabecalho("User-Agent"), "TAVIX-Client/2.0");
    const fs::path arquivo = cm::arquivo_da_capa(url);
    EXPECT_EQ(arquivo.parent_path(), paths::DATA_DIR / "cache" / "capas");
    // The name has a fixed length, 40 characters and a four-character ending, however long the
    // address is.
    EXPECT_EQ(arquivo.filename().string().size(), 40u + 4u);
    EXPECT_EQ(teste::ler_arquivo(arquivo), png);

    EXPECT_EQ(cm::capa(url), png);
    // Still one request after two calls, so the second answer came from the file.
    EXPECT_EQ(cdn.contar("/c.png"), 1u);

    // A zero-byte cache file does not count.
    teste::escrever_arquivo(arquivo, "");
    EXPECT_EQ(cm::capa(url), png);
    // The count moves to 2: the empty file led to a new download, which then replaced it.
    EXPECT_EQ(cdn.contar("/c.png"), 2u);
    EXPECT_EQ(teste::ler_arquivo(arquivo), png);
    // No temporary file is left behind.
    std::size_t n = 0;
    // Counts everything in the cache folder; after two downloads of one address only the cover
    // itself may be there.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cm::pasta_das_capas())) ++n;
    EXPECT_EQ(n, 1u);
}

TEST_F(Capas, FailuresGiveNoneAndWriteNothing) {
    cdn.rota("/morta.png", Rota{.status = 404, .corpo = "não há"});
    // Announces 5000 bytes and stops after 100. The partial body must be neither returned nor
    // cached, or the broken image would be served from then on.
    cdn.rota("/cortada.png", Rota{.tamanho_sintetico = 5000, .cortar_apos = 100});
    for (const char* caminho : {"/morta.png", "/cortada.png"}) {
        EXPECT_EQ(cm::capa(cdn.url(caminho)), std::nullopt) << caminho;
        EXPECT_FALSE(fs::exists(cm::arquivo_da_capa(cdn.url(caminho)))) << caminho;
    }
}

// A cover over the limit is shortened, not refused: of the 9437184 bytes offered, the first
// 8388608 (8 MiB) are returned and stored. This differs from a transfer cut by the server, which
// gives nothing.
TEST_F(Capas, ALargeCoverIsCutAndTheCutCopyIsCached) {
    cdn.rota("/grande.png", Rota{.tamanho_sintetico = 9 * 1024 * 1024});
    const std::string url = cdn.url("/grande.png");
    const auto bytes = cm::capa(url);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 8388608u);
    // Compared with the synthetic body from offset 0, so the part kept is the beginning.
    EXPECT_EQ(*bytes, teste::corpo_sintetico(0, 8388608));
    EXPECT_EQ(teste::ler_arquivo(cm::arquivo_da_capa(url)), *bytes);
}

TEST_F(Capas, EachWriterHasItsOwnTemporaryName) {
    cdn.rota("/c.png", Rota{.corpo = "imagem"});
    const std::string url = cdn.url("/c.png");
    // A folder squatting the name that one shared temporary file would take.
    fs::path invasor = cm::arquivo_da_capa(url);
    invasor.replace_extension(".tmp");
    // The inner folder keeps the squatter from being empty, so it cannot be cleared away by a
    // plain remove.
    fs::create_directories(invasor / "dentro");
    EXPECT_EQ(cm::capa(url), "imagem");
    EXPECT_EQ(teste::ler_arquivo(cm::arquivo_da_capa(url)), "imagem");

    // Concurrent fetches of one uncached cover all end with the whole cover in place.
    cdn.rota("/d.png", Rota{.tamanho_sintetico = 300000, .bloco = 4096, .bytes_por_segundo = 1000000});
    // At 1000000 bytes per second the 300000 bytes take about 0.3 s, long enough for the six
    // fetches to overlap.
    const std::string url_d = cdn.url("/d.png");
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes only its own slot, so no lock is needed and
    // nothing is moved while they run.
    std::vector<std::optional<std::string>> resultados(6);
    for (std::size_t i = 0; i < resultados.size(); ++i)
        threads.emplace_back([&, i] { resultados[i] = cm::capa(url_d); });
    // All the threads must be done before the results and the cache file are read.
    for (auto& t : threads) t.join();
    const std::string esperado = teste::corpo_sintetico(0, 300000);
    for (const auto& r : resultados) EXPECT_EQ(r, esperado);
    // Whichever thread finished last, the file must hold one complete body and not a mixture of
    // several writers.
    EXPECT_EQ(teste::ler_arquivo(cm::arquivo_da_capa(url_d)), esperado);
}

}  // namespace
}  // namespace tavix
