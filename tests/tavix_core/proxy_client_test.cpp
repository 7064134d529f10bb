/*
 * Runs the proxy client against three local HTTP servers that play the main, stream and fallback
 * origins. A test writes the bootstrap file that names the origins, programs answers by path,
 * calls the client and then checks both the result and the requests the servers recorded. The
 * client takes its settings from that file, so it has to be written before the call, and rewriting
 * it midway changes the calls that follow. Failures are caught by erro() and checked for their
 * text, their status and whether another origin may be tried.
 */
#include "tavix_core/proxy_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace pc = proxy_client;
namespace fs = std::filesystem;
using nlohmann::json;
using teste::Rota;
using teste::ServidorHttp;

// Written to the bootstrap file by configurar(); the query checks below expect it as the first
// parameter.
constexpr const char* CHAVE = "0b7c1a2e-5d4f-4e3a-9c8b-7a6f5e4d3c2b";

// The test framework builds a new fixture for each test, so routes and recorded requests do not
// carry over from one test to the next.
class ProxyClient : public teste::InstalacaoTemporaria {
protected:
    ServidorHttp principal, stream, reserva;

    // The servers are members, built before SetUp runs, so the address of reserva can already be
    // used here.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // The built-in fallback never leaves the machine in tests.
        pc::detail::ajustes().fallback_padrao = reserva.base();
    }

    void bootstrap(const json& b) { teste::escrever_arquivo(paths::BOOTSTRAP_FILE, b.dump()); }

    // The slash added to the main address is deliberate: addresses checked later hold a single
    // slash before the script name, so the client has to trim it.
    void configurar(json extra = json::object()) {
        json b = {{"proxy_base", principal.base() + "/"}, {"proxy_key", CHAVE}};
        // Entries in extra replace those of the same name, so a test can override a default as
        // well as add a field.
        b.update(extra);
        bootstrap(b);
    }

    // The exception type comes first and has a default, so a caller can write
    // erro<pc::ProxyTimeout>(...) and leave the callable to be deduced. An exception of another
    // type passes through and fails the test.
    template <typename E = pc::ProxyError, typename F>
    E erro(F&& f) {
        try {
            f();
        } catch (const E& e) {
            // Returned by value, so the text and status can be checked after the handler has
            // ended.
            return e;
        }
        // Reached only when the call did not fail, which would otherwise leave the test with
        // nothing to check.
        throw std::runtime_error("esperava a falha");
    }
};

TEST_F(ProxyClient, NotConfiguredFailsBeforeAnyRequest) {
    // No bootstrap file has been written yet, and that reads as an empty object and not as an
    // error.
    EXPECT_FALSE(pc::is_configured());
    EXPECT_EQ(pc::bootstrap(), json::object());
    EXPECT_STREQ(erro([] { pc::get_link("ps2", "a.iso"); }).what(),
                 "Proxy não configurado (data/tavix_bootstrap.json).");
    EXPECT_STREQ(erro([] { pc::fetch_manifest(); }).what(), "Proxy não configurado (data/tavix_bootstrap.json).");
    EXPECT_STREQ(erro([] { pc::stream_url("ps2", "a.iso"); }).what(),
                 "stream não configurado (data/tavix_bootstrap.json).");
    // Broken JSON is treated like an absent file.
    teste::escrever_arquivo(paths::BOOTSTRAP_FILE, "{ quebrado");
    EXPECT_EQ(pc::bootstrap(), json::object());
    // An address alone is not enough: an empty key also counts as not configured.
    bootstrap({{"proxy_base", principal.base()}, {"proxy_key", ""}});
    EXPECT_FALSE(pc::is_configured());
    EXPECT_THROW(pc::base_and_key(), pc::ProxyError);
    EXPECT_TRUE(principal.pedidos().empty());
}

// Bytes this process has read through read() and its kin so far (rchar of /proc/self/io).
std::uint64_t bytes_lidos() {
    // Each line of this file is a name ending in a colon and a number, so the loop reads them in
    // pairs and the name is compared with its colon.
    std::ifstream io("/proc/self/io");
    std::string chave;
    std::uint64_t valor = 0;
    while (io >> chave >> valor)
        if (chave == "rchar:") return valor;
    return 0;
}

// The bootstrap file is outside input: a FIFO, a folder or a device at its name is never opened
// for reading (a FIFO would hold the caller until a writer came) and is told as what it is; a
// file past the bound is refused unread, at once and every time; a file that did not change
// is not read again, and one that did counts at once.
TEST_F(ProxyClient, TheBootstrapFileIsReadBoundedFromARegularFileOnlyAndOnlyWhenItChanged) {
    const fs::path b = paths::BOOTSTRAP_FILE;
    // mkfifo fails if the name is already taken.
    fs::remove(b);
    ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0);
    // The read runs on another thread so that a blocked one can be noticed after five seconds
    // instead of hanging the test here.
    auto lido = std::async(std::launch::async, [] { return pc::ler_bootstrap(); });
    // Opening a FIFO for writing without blocking fails while nobody has it open for reading, so
    // the attempt is repeated until the reader is there. Closing the descriptor then gives that
    // reader an end of file. Without this, get() below would wait forever.
    if (lido.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Lets a reader that waits for a writer go, so the suite goes on.
        while (lido.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (const int fd = ::open(b.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        ADD_FAILURE() << "the read waited on the FIFO";
    }
    const pc::Bootstrap fifo = lido.get();
    EXPECT_EQ(fifo.estado, pc::EstadoBootstrap::nao_e_arquivo);
    EXPECT_EQ(fifo.tipo, "fifo");
    EXPECT_EQ(fifo.valor, json::object());
    EXPECT_FALSE(pc::is_configured());
    // The log has to name both the path and the kind of thing found there, so that a user can see
    // what to remove.
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(b.string() + ": não é um arquivo comum (fifo)"),
              std::string::npos);
    fs::remove(b);
    fs::create_directory(b);
    EXPECT_EQ(pc::ler_bootstrap().tipo, "pasta");
    fs::remove(b);
    // The link is judged by what it points to. /dev/zero has no end, so an unbounded read of it
    // would never finish.
    fs::create_symlink("/dev/zero", b);
    EXPECT_EQ(pc::ler_bootstrap().tipo, "dispositivo");
    fs::remove(b);

    // 256 MiB (sparse: no disk is filled): never read, however often it is asked for.
    {
        // ftruncate sets the length without writing data, so 256 MiB costs neither time nor space.
        const int fd = ::open(b.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{256} << 20), 0);
        ::close(fd);
    }
    const auto lidos_antes = bytes_lidos();
    const auto inicio = std::chrono::steady_clock::now();
    // Reading the file on each of these 50 calls would take 12,800 MiB; the checks below allow
    // less than 1 MiB and two seconds for all of them.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(pc::is_configured());
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
    EXPECT_LT(bytes_lidos() - lidos_antes, std::uint64_t{1} << 20);
    const pc::Bootstrap grande = pc::ler_bootstrap();
    EXPECT_EQ(grande.estado, pc::EstadoBootstrap::grande_demais);
    // The size is still reported although the content was not read.
    EXPECT_EQ(grande.tamanho, std::int64_t{256} << 20);
    fs::remove(b);

    // A real configuration padded to 512 KiB, older than a second: read once, then only looked at.
    const std::string recheio(512 * 1024, 'x');
    bootstrap({{"proxy_base", principal.base()}, {"proxy_key", CHAVE}, {"recheio", recheio}});
    EXPECT_TRUE(pc::is_configured());
    // The wait takes the file past the age of one second. The call after it comes before the count
    // starts, so a last reread there is not measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(pc::is_configured());
    const auto antes_das_visitas = bytes_lidos();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(pc::is_configured());
    // The bound for 100 calls is below the length of the padding alone, so not even one full read
    // fits in it.
    EXPECT_LT(bytes_lidos() - antes_das_visitas, recheio.size());
    // Changed in place with the same size: the new content counts at once.
    const std::string outra = json({{"proxy_base", principal.base()}, {"proxy_key", ""}, {"recheio", recheio}}).dump();
    const std::string original = json({{"proxy_base", principal.base()}, {"proxy_key", CHAVE}, {"recheio", recheio}}).dump();
    teste::escrever_arquivo(b, outra + std::string(original.size() - outra.size(), ' '));
    EXPECT_FALSE(pc::is_configured());
}

TEST_F(ProxyClient, MainOrigin503ThenStream404StopsBeforeFallback) {
    configurar({{"stream_base", stream.base()}, {"fallback_base", reserva.base()}});
    // The body is not JSON, so there is no error text to take from it and the message is just the
    // status.
    principal.rota("/getlink.php", Rota{.status = 503, .corpo = "<html>indisponível</html>"});
    stream.rota("/getlink.php", Rota{.status = 404, .corpo = R"({"error":"não existe aqui"})"});
    // This origin would answer with a good link, so the count of zero below shows that the search
    // stopped and not that it failed here too.
    reserva.rota("/getlink.php", teste::json({{"url", "https://cdn/x"}}));
    auto e = erro([] { pc::get_link("ps2", "Jogo.iso"); });
    // The 404 from the second origin ends the search, but the failure reported is still the first
    // one, with its status and its trocavel mark.
    EXPECT_STREQ(e.what(), "HTTP 503");
    EXPECT_EQ(e.status(), 503);
    EXPECT_TRUE(e.trocavel());
    EXPECT_EQ(stream.contar("/getlink.php"), 1u);
    EXPECT_EQ(reserva.contar("/getlink.php"), 0u);
    // The same query, key included, went to the further origin.
    EXPECT_EQ(stream.pedidos("/getlink.php")[0].consulta, principal.pedidos("/getlink.php")[0].consulta);
}

TEST_F(ProxyClient, OriginsAreTriedInOrderOnlyForWorthwhileFailures) {
    // Two slashes at the end show that more than one is trimmed.
    configurar({{"stream_base", stream.base() + "//"}, {"fallback_base", reserva.base()}});
    // A 502 and a successful reply that is not JSON are both reasons to go on, so the third
    // origin's answer is the one returned. The error text beside the 502 does not stop the search.
    principal.rota("/manifest.php", Rota{.status = 502, .corpo = R"({"error":"proxy caiu"})"});
    stream.rota("/manifest.php", Rota{.corpo = "isto não é JSON"});
    reserva.rota("/manifest.php", teste::json({{"catalog_version", 7}}));
    EXPECT_EQ(pc::fetch_manifest()["catalog_version"], 7);
    EXPECT_EQ(stream.contar("/manifest.php"), 1u);

    // 404 and 403 are not repeated anywhere; neither is an `error` reply.
    for (int status : {404, 403}) {
        principal.rota("/getlink.php", Rota{.status = status, .corpo = R"({"error":"negado"})"});
        auto e = erro([] { pc::get_link("ps2", "a.iso"); });
        EXPECT_STREQ(e.what(), "negado");
        EXPECT_FALSE(e.trocavel());
    }
    // A reply with status 200 and an error field is a final answer, and its text becomes the
    // message.
    principal.rota("/getlink.php", teste::json({{"error", "arquivo não encontrado"}}));
    EXPECT_STREQ(erro([] { pc::get_link("ps2", "a.iso"); }).what(), "arquivo não encontrado");
    // One sum covers all three refusals above, since nothing cleared the records in between.
    EXPECT_EQ(stream.contar("/getlink.php") + reserva.contar("/getlink.php"), 0u);
    // When every origin fails, the main origin's failure is the one reported.
    principal.rota("/getlink.php", Rota{.status = 500});
    stream.rota("/getlink.php", Rota{.status = 502});
    // The last origin closes the connection without a reply, yet the main origin's 500 must be the
    // failure told. The count below confirms that the search did get this far.
    reserva.rota("/getlink.php", Rota{.fechar_sem_resposta = true});
    EXPECT_STREQ(erro([] { pc::get_link("ps2", "a.iso"); }).what(), "HTTP 500");
    EXPECT_EQ(reserva.contar("/getlink.php"), 1u);
}

TEST_F(ProxyClient, FallbackOriginChoice) {
    // The routes stay in place while the configuration changes, so only the choice of origins
    // differs between the cases.
    principal.rota("/update.php", Rota{.status = 503});
    reserva.rota("/update.php", teste::json({{"version", "2.7.1"}}));
    // Absent: the built-in fallback.
    configurar();
    EXPECT_EQ(pc::fetch_update_manifest()["version"], "2.7.1");
    // Present but empty: no second origin.
    configurar({{"fallback_base", ""}});
    EXPECT_STREQ(erro([] { pc::fetch_update_manifest(); }).what(), "HTTP 503");
    // Still one: the request comes from the first case, where the field was absent.
    EXPECT_EQ(reserva.contar("/update.php"), 1u);
    // Origins equal to the proxy base or to each other are asked once.
    principal.limpar_pedidos();
    // The addresses differ in their final slash, two with it and one without, so they must be
    // compared after trimming for the single request below to hold.
    configurar({{"stream_base", principal.base() + "/"}, {"fallback_base", principal.base()}});
    EXPECT_THROW(pc::fetch_update_manifest(), pc::ProxyError);
    EXPECT_EQ(principal.contar("/update.php"), 1u);
}

TEST_F(ProxyClient, GetLinkRecords) {
    configurar();
    // Addresses are separated by bars, and empty pieces are dropped: the double bar and the final
    // one leave two links. The byte count is above 4,294,967,295, so it needs more than 32 bits.
    principal.rota("/getlink.php", teste::json({{"urls", "https://c/1||https://c/2|"},
                                                {"md5", "ABC"},
                                                {"size", "4,2 GB"},
                                                {"bytes", 4509715660LL}}));
    auto l = pc::get_link("ps2", "Jogo (USA).7z", true);
    EXPECT_EQ(l.urls, (std::vector<std::string>{"https://c/1", "https://c/2"}));
    // "ABC" does not have the form of an MD5, so it is treated as absent; the 32 hexadecimal
    // digits further down are kept.
    EXPECT_EQ(l.md5, std::nullopt);
    EXPECT_EQ(l.size, "4,2 GB");
    EXPECT_EQ(l.bytes, 4509715660LL);
    // The file name is encoded as in a form, with the space as a plus sign and the parentheses as
    // percent codes. The refresh parameter appears only because the third argument is true.
    EXPECT_EQ(principal.pedidos("/getlink.php")[0].consulta,
              std::string("key=") + CHAVE + "&system=ps2&file=Jogo+%28USA%29.7z&refresh=1");
    EXPECT_EQ(principal.pedidos("/getlink.php")[0].cabecalho("User-Agent"), "TAVIX-Client/2.0");

    // A single url serves as well as a list. Without a size the text is "?", and without a byte
    // count the value stays empty.
    principal.rota("/getlink.php", teste::json({{"url", "https://c/u"}, {"md5", "d41d8cd98f00b204e9800998ecf8427e"}}));
    l = pc::get_bios_link("scph1001.bin");
    EXPECT_EQ(l.urls, std::vector<std::string>{"https://c/u"});
    EXPECT_EQ(l.md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(l.size, "?");
    EXPECT_EQ(l.bytes, std::nullopt);
    // BIOS files use the same script, told apart only by this system name.
    EXPECT_EQ(principal.pedidos("/getlink.php").back().parametro("system"), "__bios__");

    principal.rota("/getlink.php", teste::json({{"size", "1 MB"}}));
    EXPECT_STREQ(erro([] { pc::get_link("ps2", "a"); }).what(), "resposta inesperada do proxy");
    // A parts list made only of separators names no part: no link, even beside a `url`.
    principal.rota("/getlink.php", teste::json({{"urls", "|||"}, {"url", "https://c/u"}}));
    EXPECT_STREQ(erro([] { pc::get_link("ps2", "a"); }).what(), "resposta inesperada do proxy");
}

TEST_F(ProxyClient, AnswerPastTheCapIsAClearError) {
    configurar();
    // A small cap makes a reply of about 2,000 letters too large, and the number also appears in
    // the message.
    pc::detail::ajustes().limite_resposta = 1024;
    principal.rota("/getlink.php", teste::json({{"url", "https://c/" + std::string(2000, 'a')}}));
    const auto e = erro([] { pc::get_link("ps2", "a"); });
    EXPECT_STREQ(e.what(), "resposta do servidor grande demais (mais de 1024 bytes)");
    EXPECT_FALSE(e.trocavel());
    // Not worth another origin: the fallback origin was never asked.
    EXPECT_EQ(reserva.contar("/getlink.php"), 0u);
}

// A link reply's byte count out of range, fractional or negative is no count at all.
TEST_F(ProxyClient, BytesDoLinkForaDaFaixaFicamSemValor) {
    configurar();
    // The cases are a number too large for 64 bits, one that fits only unsigned, a negative, a
    // fraction and digits given as text. In each, only the count is lost and the link itself is
    // still returned.
    for (const char* bytes : {"1e23", "18446744073709551615", "-5", "12.5", "\"99999999999999999999\""}) {
        // The reply is parsed from text so that each value keeps the JSON type its spelling gives
        // it.
        principal.rota("/getlink.php", teste::json(json::parse(std::string("{\"urls\": \"https://c/1\", \"bytes\": ") +
                                                               bytes + "}")));
        EXPECT_EQ(pc::get_link("ps2", "a.iso").bytes, std::nullopt) << bytes;
    }
}

TEST_F(ProxyClient, ConsoleListsAndPerConsoleListings) {
    configurar();
    principal.rota("/manifest.php", [](const teste::PedidoRecebido& p) {
        // One handler answers for every section, so the replies depend on the parameters the
        // client really sends. A section it does not know gets an empty object.
        auto secao = p.parametro("section");
        if (secao == "systems")
            return teste::json({{"systems", {{"PS2", 1}, {"dlcs", 1}, {"DLCS", 1}, {"__bios__", 1}, {"Switch", 2}}}});
        if (secao == "system" && p.parametro("name") == "ps2")
            return teste::json({{"system", "ps2"}, {"games", {{{"file", "a.iso"}}}}});
        if (secao == "system" && p.parametro("name") == "__dlcs_switch")
            return teste::json({{"error", "system_not_found"}});
        // Any other console gets a reply that names a different system. The client has to notice
        // the mismatch and not take the empty list as the console's games.
        if (secao == "system") return teste::json({{"system", "outro"}, {"games", json::array()}});
        if (secao == "bios") return teste::json({{"bios", {{{"file", "b.bin"}}}}});
        return teste::json(json::object());
    });
    // Extras and BIOS entries are left out whatever their case, and the remaining names come back
    // in lower case.
    EXPECT_EQ(pc::fetch_system_names(), (std::vector<std::string>{"ps2", "switch"}));
    // The name is put in lower case before the request, otherwise the handler's "ps2" branch would
    // not match.
    EXPECT_EQ(pc::fetch_system("PS2"), json::parse(R"([{"file":"a.iso"}])"));
    EXPECT_EQ(pc::fetch_system("PS2", true).size(), 1u);
    EXPECT_EQ(principal.pedidos("/manifest.php").back().consulta,
              std::string("key=") + CHAVE + "&section=system&name=ps2&refresh=1");
    // Only the start of the message is checked here, with rfind at position 0; the full text is
    // checked in the language test.
    EXPECT_EQ(std::string(erro([] { pc::fetch_system("gba"); }).what()).rfind("este servidor ainda não atualiza", 0),
              0u);
    // An error sent by the server passes through with its own text, while a reply for the wrong
    // system becomes the client's message about unsupported extras.
    EXPECT_STREQ(erro([] { pc::fetch_extras("Switch"); }).what(), "system_not_found");
    EXPECT_STREQ(erro([] { pc::fetch_extras("gba"); }).what(), "servidor sem suporte a atualizações/DLCs");
    EXPECT_EQ(pc::fetch_section("bios"), json::parse(R"([{"file":"b.bin"}])"));
    // A section absent from the reply gives an empty list and no failure.
    EXPECT_EQ(pc::fetch_section("emulators"), json::array());

    // The consoles have to come as an object keyed by name; an array, even an empty one, is
    // refused.
    principal.rota("/manifest.php", teste::json({{"systems", json::array()}}));
    EXPECT_STREQ(erro([] { pc::fetch_system_names(); }).what(),
                 "resposta inesperada do servidor para a lista de consoles");
}

TEST_F(ProxyClient, ExtrasNames) {
    // Surrounding spaces and case do not matter, but the word must match whole: "dlcs2" below is
    // an ordinary name.
    for (const char* s : {"dlcs", " DLCS ", "__bios__", "__dlcs_switch"}) EXPECT_TRUE(pc::e_pasta_de_extras(s)) << s;
    for (const char* s : {"ps2", "_x", "dlcs2"}) EXPECT_FALSE(pc::e_pasta_de_extras(s)) << s;
    EXPECT_EQ(pc::sistema_dos_extras("Switch"), "__dlcs_switch");
}

TEST_F(ProxyClient, StreamAddressPrefersStreamBase) {
    configurar();
    // Without a stream address the main one is used, its final slash trimmed so that only one
    // stands before the script.
    EXPECT_EQ(pc::stream_url("ps2", "a b.iso"),
              principal.base() + "/download.php?key=" + CHAVE + "&system=ps2&file=a+b.iso");
    configurar({{"stream_base", "https://stream.teste/"}});
    EXPECT_EQ(pc::stream_url("ps2", "a.iso", true),
              std::string("https://stream.teste/download.php?key=") + CHAVE + "&system=ps2&file=a.iso&refresh=1");
    // stream_url() only builds text; no server is contacted for it.
    EXPECT_TRUE(principal.pedidos().empty());
}

TEST_F(ProxyClient, TimeOutsAndTheManifestRepeat) {
    configurar({{"stream_base", stream.base()}});
    pc::detail::ajustes().escala_timeout = 1.0 / 90;  // 90 s -> 1 s, 180 s -> 2 s
    // Shortens the pause before the manifest is asked for again, so the test does not sit through
    // the normal one.
    pc::detail::ajustes().espera_manifesto = std::chrono::milliseconds(10);
    // The two routes answer successive requests in turn. The first waits 2.5 seconds, longer than
    // either scaled limit, and the second answers at once, so the version 3 can only come from the
    // repeat.
    principal.rota("/manifest.php",
                   std::vector<Rota>{Rota{.corpo = "{}", .espera_antes_cabecalhos = std::chrono::milliseconds(2500)},
                                     teste::json({{"catalog_version", 3}})});
    EXPECT_EQ(pc::fetch_manifest()["catalog_version"], 3);
    EXPECT_EQ(principal.contar("/manifest.php"), 2u);
    // A time-out while waiting for the answer is not repeated on another origin.
    EXPECT_EQ(stream.contar("/manifest.php"), 0u);

    principal.rota("/lento", Rota{.corpo = "{}", .espera_antes_cabecalhos = std::chrono::milliseconds(2500)});
    // Naming the type checks that a time-out can be caught apart from other failures. The 90
    // seconds asked for become one second under the scale set above.
    auto e = erro<pc::ProxyTimeout>([&] { pc::get_json(principal.url("/lento"), std::chrono::seconds(90)); });
    EXPECT_STREQ(e.what(), "Servidor demorou para responder. Tente novamente em alguns minutos.");
    EXPECT_FALSE(e.trocavel());
}

// The proxy's failures read in the player's language on the screen; what() stays the
// Portuguese the logs and the runner read, and the transport's own text comes as it is.
TEST_F(ProxyClient, FailuresReadInThePlayersLanguage) {
    // Shared by the Portuguese row of the table and by the what() check, which expects this same
    // text in every language.
    static constexpr const char* POR_CONSOLE =
        "este servidor ainda não atualiza por console. Envie o server/manifest.php novo para a hospedagem e tente de "
        "novo.";
    // The temporary server is destroyed at the end of the block, so its port has no listener and a
    // connection to it is refused.
    int porta_fechada;
    {
        ServidorHttp temporario;
        porta_fechada = temporario.porta();
    }
    // One row per language, holding the text expected on the screen for each failure raised in the
    // loop.
    struct Caso {
        const char* lingua;
        const char* nao_configurado;
        const char* inesperada;
        const char* sem_conexao;
        const char* ftp;
        const char* desvio;
        const char* stream;
        const char* por_console;
        const char* sem_extras;
        const char* sem_url;
    };
    const Caso casos[] = {
        {"en", "Proxy not set up (data/tavix_bootstrap.json).", "unexpected answer from the server for the list of consoles",
         "Could not reach the server (connection refused).",
         "Could not reach the server (address not supported (only http and https)).",
         "Could not reach the server (redirect to an address that is not supported).",
         "streaming not set up (data/tavix_bootstrap.json).",
         "this server does not update by console yet. Upload the new server/manifest.php to the hosting and try again.",
         "the server does not support updates/DLCs", "no address"},
        {"es", "Proxy no configurado (data/tavix_bootstrap.json).",
         "respuesta inesperada del servidor para la lista de consolas",
         "No se pudo contactar con el servidor (conexión rechazada).",
         "No se pudo contactar con el servidor (dirección no admitida (solo http y https)).",
         "No se pudo contactar con el servidor (redirección a una dirección no admitida).",
         "streaming no configurado (data/tavix_bootstrap.json).",
         "este servidor todavía no actualiza por consola. Suba el nuevo server/manifest.php al alojamiento e intente de "
         "nuevo.",
         "el servidor no admite actualizaciones/DLC", "sin dirección"},
        {"pt", "Proxy não configurado (data/tavix_bootstrap.json).",
         "resposta inesperada do servidor para a lista de consoles",
         "Não foi possível falar com o servidor (conexão recusada).",
         "Não foi possível falar com o servidor (endereço não suportado (só http e https)).",
         "Não foi possível falar com o servidor (redirecionamento para endereço não suportado).",
         "stream não configurado (data/tavix_bootstrap.json).",
         POR_CONSOLE, "servidor sem suporte a atualizações/DLCs", "sem url"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        // The previous pass left a valid configuration behind; without this removal the two
        // failures below would not happen from the second language on.
        std::filesystem::remove(paths::BOOTSTRAP_FILE);
        const auto sem_proxy = erro([] { pc::fetch_manifest(); });
        EXPECT_STREQ(sem_proxy.what(), "Proxy não configurado (data/tavix_bootstrap.json).");
        EXPECT_EQ(para_o_jogador(sem_proxy), c.nao_configurado);
        const auto sem_stream = erro([] { pc::stream_url("ps2", "a.iso"); });
        EXPECT_STREQ(sem_stream.what(), "stream não configurado (data/tavix_bootstrap.json).");
        EXPECT_EQ(para_o_jogador(sem_stream), c.stream);

        configurar();
        // This one reply serves three failures: its systems field is an array, and it carries
        // neither a system name nor games.
        principal.rota("/manifest.php", teste::json({{"systems", json::array()}}));
        const auto vazia = erro([] { pc::fetch_system_names(); });
        EXPECT_STREQ(vazia.what(), "resposta inesperada do servidor para a lista de consoles");
        EXPECT_EQ(para_o_jogador(vazia), c.inesperada);
        // A manifest without the console's games: an old server, no updates or DLCs.
        const auto antigo = erro([] { pc::fetch_system("gba"); });
        EXPECT_STREQ(antigo.what(), POR_CONSOLE);
        EXPECT_EQ(para_o_jogador(antigo), c.por_console);
        const auto sem_extras = erro([] { pc::fetch_extras("gba"); });
        EXPECT_STREQ(sem_extras.what(), "servidor sem suporte a atualizações/DLCs");
        EXPECT_EQ(para_o_jogador(sem_extras), c.sem_extras);
        principal.rota("/installer_links.php", teste::json(json::object()));
        // The reply holds no address, and configurar() names no mirror folder in this test, so the
        // failure has nowhere else to go.
        const auto sem_url = erro([] { pc::get_installer_links("setup.exe"); });
        EXPECT_STREQ(sem_url.what(), "sem url");
        EXPECT_EQ(para_o_jogador(sem_url), c.sem_url);

        const auto recusada =
            erro([&] { pc::get_json("http://127.0.0.1:" + std::to_string(porta_fechada) + "/", std::chrono::seconds(5)); });
        // The cause in the player's language; the transport's own text only in what(), for
        // the log.
        EXPECT_EQ(para_o_jogador(recusada), c.sem_conexao);
        // Only the beginning is fixed, because what stands in the parentheses is the transport's
        // own text.
        EXPECT_EQ(std::string(recusada.what()).rfind("conexão recusada (", 0), 0u) << recusada.what();

        // The HTTP client's own refusals read in the player's language inside the sentence.
        principal.rota("/para-ftp", teste::redirecionar("ftp://127.0.0.1/x"));
        // The same unsupported scheme is met directly and then through a redirect, and each case
        // has its own message.
        const auto ftp = erro([] { pc::get_json("ftp://127.0.0.1/", std::chrono::seconds(5)); });
        const auto desvio = erro([&] { pc::get_json(principal.url("/para-ftp"), std::chrono::seconds(5)); });
        EXPECT_STREQ(ftp.what(), "endereço não suportado (só http e https)");
        EXPECT_STREQ(desvio.what(), "redirecionamento para endereço não suportado");
        EXPECT_EQ(para_o_jogador(ftp), c.ftp);
        EXPECT_EQ(para_o_jogador(desvio), c.desvio);
    }
    // The language outlives this test, so it is set back to Portuguese for those that compare
    // texts later.
    i18n::set_language("pt");
}

// Partner links follow a looser rule than get_link(): neither a 404 nor a reply with an error
// field ends the search, and the third origin is still asked.
TEST_F(ProxyClient, PartnerLinkAsksEveryOrigin) {
    configurar({{"stream_base", stream.base()}, {"fallback_base", reserva.base()}});
    principal.rota("/link_parceiro.php", Rota{.status = 404, .corpo = R"({"error":"primeiro"})"});
    stream.rota("/link_parceiro.php", teste::json({{"error", "segundo"}}));
    reserva.rota("/link_parceiro.php", teste::json({{"url", "https://parceiro/assinado?sig=1"}}));
    EXPECT_EQ(pc::link_parceiro("https://parceiro/arquivo"), "https://parceiro/assinado?sig=1");
    // The partner's address travels as a parameter and has to arrive whole after decoding.
    EXPECT_EQ(reserva.pedidos("/link_parceiro.php")[0].parametro("url"), "https://parceiro/arquivo");

    reserva.rota("/link_parceiro.php", teste::json(json::object()));
    // When no origin gives an address, the first failure is told, not the second or the empty last
    // reply.
    EXPECT_STREQ(erro([] { pc::link_parceiro("https://parceiro/arquivo"); }).what(), "primeiro");
}

TEST_F(ProxyClient, InstallerLinksFallBackToTheMediaFireMirror) {
    // The mirror is reached over HTTPS, so the test certificate authority has to be accepted
    // before the client connects.
    teste::confiar_na_ca_de_teste();
    ServidorHttp mediafire(ServidorHttp::Opcoes{.https = true, .nomes = {"www.mediafire.com"}});
    // Connections meant for this host go to the local server, so the client can use the real
    // address unchanged.
    mediafire.desviar("www.mediafire.com");
    mediafire.rota("/api/1.5/folder/get_content.php",
                   teste::json({{"response",
                                 {{"folder_content",
                                   {{"files",
                                     {{{"filename", "Outro.zip"}, {"quickkey", "q0"}},
                                      {{"filename", "Pacote Base.ZIP"}, {"quickkey", "q1"}},
                                      {{"filename", ""}, {"quickkey", "q2"}}}}}}}}}));
    // The folder turns the mirror on, and the empty fallback leaves the main origin as the only
    // one asked before it.
    configurar({{"mirror_folder", "pasta1"}, {"fallback_base", ""}});
    principal.rota("/installer_links.php", teste::json({{"url", "https://a/p.zip"}, {"mirror", ""}}));
    // The empty mirror field is dropped, so the list holds only the real address.
    EXPECT_EQ(pc::get_installer_links("p.zip", "traducoes"), std::vector<std::string>{"https://a/p.zip"});
    // The refresh parameter is sent although the caller did not ask for it, and the folder comes
    // last.
    EXPECT_EQ(principal.pedidos("/installer_links.php")[0].consulta,
              std::string("key=") + CHAVE + "&file=p.zip&refresh=1&pasta=traducoes");

    principal.rota("/installer_links.php", Rota{.status = 500});
    // The name is matched without regard to case, but the link uses the mirror's own spelling,
    // with the space turned into an underscore and the key q1 in the path.
    EXPECT_EQ(pc::get_installer_links("pacote base.zip"),
              std::vector<std::string>{"https://www.mediafire.com/file/q1/Pacote_Base.ZIP/file"});
    auto q = mediafire.pedidos().at(0);
    EXPECT_EQ(q.consulta, "folder_key=pasta1&content_type=files&response_format=json&chunk=1");
    EXPECT_EQ(q.cabecalho("Host"), "www.mediafire.com");
    // Not in the mirror: the proxy's failure stands.
    EXPECT_STREQ(erro([] { pc::get_installer_link("nada.zip"); }).what(), "HTTP 500");
    // Mirror unreachable: no link, no failure.
    mediafire.rota("/api/1.5/folder/get_content.php", Rota{.status = 500});
    // Called directly, the mirror answers with an empty optional when its server fails, so a
    // caller can keep the failure it already had.
    EXPECT_EQ(pc::mirror_link("Outro.zip"), std::nullopt);
}

// Game by game, a console's listing holds what the whole reply holds, in order, whatever
// the elements are and wherever "games" stands; a reply that is no listing hands nothing
// over.
TEST_F(ProxyClient, ListagemJogoAJogoIgualAResposta) {
    configurar();
    // The first reply mixes objects, text, arrays, null and a number, and repeats a key inside one
    // element. The second hides another "games" in a nested object, which must not be taken. The
    // third has two lists at the top level, and the later one counts. The last is empty, which is
    // valid and hands over nothing.
    const std::vector<std::string> boas = {
        R"({"system":"ps2","games":[{"file":"a.iso","size":3,"x":{"y":[1,{"z":2}]}},"solto",[1,[2]],null,7,{"file":"b.iso","file":"c.iso"}]})",
        R"({"games":[{"file":"a.iso"}],"system":"ps2","outra":{"games":[{"file":"nao"}]}})",
        R"({"games":[{"file":"primeira"}],"system":"ps2","games":[{"file":"segunda"}]})",
        R"({"system":"ps2","games":[]})",
    };
    for (const auto& corpo : boas) {
        principal.rota("/manifest.php", Rota{.corpo = corpo});
        json vistos = json::array();
        pc::fetch_system_cada("ps2", false, [&](json&& j) { vistos.push_back(std::move(j)); });
        // The expected value comes from parsing the whole body, so repeated keys follow the
        // parser's own rule that the last one wins.
        EXPECT_EQ(vistos, json::parse(corpo)["games"]) << corpo;
        EXPECT_EQ(pc::fetch_system("ps2"), json::parse(corpo)["games"]) << corpo;
    }
    // In the first three replies a good game comes before the fault: an error field, another
    // system's name, or a text cut before its final brace. Games therefore have to be held back
    // until the whole reply is known to be good. In the fourth, games is an object and not a list.
    const std::vector<std::string> ruins = {
        R"({"system":"ps2","games":[{"file":"a.iso"}],"error":"bloqueado"})",
        R"({"games":[{"file":"a.iso"}],"system":"gba"})",
        R"({"system":"ps2","games":[{"file":"a.iso"}])",
        R"({"system":"ps2","games":{"file":"a.iso"}})",
    };
    for (const auto& corpo : ruins) {
        principal.rota("/manifest.php", Rota{.corpo = corpo});
        int chamadas = 0;
        EXPECT_THROW(pc::fetch_system_cada("ps2", false, [&](json&&) { ++chamadas; }), pc::ProxyError) << corpo;
        // A failure after some games were handed over would leave the caller with part of a list,
        // so the callback must not have run even once.
        EXPECT_EQ(chamadas, 0) << corpo;
    }
}

}  // namespace
}  // namespace tavix
