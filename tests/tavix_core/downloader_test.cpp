/*
 * Drives the downloader against an HTTP server owned by the fixture and checks three things: the
 * bytes left on disk, the requests the server recorded and the exception thrown. A test usually
 * sets a route, may write a partial file by hand, calls download, then reads the target, the
 * partial file and the recorded headers. The partial file is the state that links one call to the
 * next, since its length decides where a resume begins. Interruptions and HTTP status errors keep
 * it, while HTML answers, wrong sizes and cancels delete it. The later tests cover MD5, file
 * names, session headers and redirects from https to http.
 */
#include "tavix_core/downloader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/reserva.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace dl = downloader;
namespace fs = std::filesystem;
using teste::ModoRange;
using teste::Rota;
using teste::ServidorHttp;

// Comes to 3145851 bytes: three whole 1 MiB blocks and 123 bytes over, so a full transfer has to
// handle a short last block.
constexpr std::uint64_t TAMANHO = 3 * 1024 * 1024 + 123;

// Each test gets its own server and its own temporary installation, so routes, recorded requests
// and partial files don't carry over from one test to the next.
class Downloader : public teste::InstalacaoTemporaria {
protected:
    ServidorHttp srv;
    fs::path pasta;
    fs::path alvo;

    // The base SetUp has to run first, because raiz() belongs to the temporary installation it
    // prepares. The target sits in a TEMP folder under roms/ps2 of that installation.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        pasta = raiz() / "roms" / "ps2" / "TEMP";
        alvo = pasta / "Jogo.iso";
    }
    // Asks the downloader for the partial file's name instead of spelling it out, so the tests
    // look at the same path that download writes to.
    fs::path parcial() const { return dl::caminho_parcial(alvo); }
    std::string url(const std::string& c = "/f") const { return srv.url(c); }

    // Returns the caught exception by value, so its fields can be checked after the call. It also
    // catches classes derived from E, and then the copy holds only the E part; a test that must
    // tell an interruption from a plain refusal needs its own handlers. Any other exception type
    // passes through and fails the test.
    template <typename E, typename F>
    E falha(F&& f) {
        try {
            f();
        } catch (const E& e) {
            return e;
        }
        // Reached only when f() did not throw. It stands outside the try, so the handler above
        // can't swallow it, whatever E is.
        throw std::runtime_error("esperava a falha");
    }
};

TEST_F(Downloader, FreshDownloadReportsProgressAndPromotesThePartialFile) {
    srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO});
    std::vector<std::pair<std::int64_t, std::int64_t>> progresso;
    EXPECT_EQ(dl::download(url(), alvo, nullptr, nullptr,
                           [&](std::int64_t d, std::int64_t t, double v) {
                               // The speed has to be positive from the first call on, even though
                               // a loopback block arrives in almost no time.
                               EXPECT_GT(v, 0);
                               progresso.emplace_back(d, t);
                           }),
              alvo);
    EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, TAMANHO));
    EXPECT_FALSE(fs::exists(parcial()));
    ASSERT_EQ(progresso.size(), 4u);  // three whole 1 MiB blocks and the rest
    // The first argument is a running count, not the size of the block: 1048576 after the first
    // block and 3145851 after the last. The total is already known at the first call.
    EXPECT_EQ(progresso[0].first, 1 << 20);
    EXPECT_EQ(progresso[0].second, static_cast<std::int64_t>(TAMANHO));
    EXPECT_EQ(progresso.back().first, static_cast<std::int64_t>(TAMANHO));
    // With no partial file there is nothing to resume, so no Range is sent. The loopback host gets
    // no session cookie either.
    auto p = srv.pedidos("/f").at(0);
    EXPECT_EQ(p.cabecalho("User-Agent"), dl::USER_AGENT);
    EXPECT_FALSE(p.cabecalho("Range"));
    EXPECT_FALSE(p.cabecalho("Cookie"));
}

TEST_F(Downloader, CutThenResumeWithARangeRequest) {
    // A list of routes answers successive requests in turn: the first is cut after 1500000 bytes,
    // the second can deliver the rest.
    srv.rota("/f", std::vector<Rota>{Rota{.tamanho_sintetico = TAMANHO, .cortar_apos = 1'500'000},
                                     Rota{.tamanho_sintetico = TAMANHO}});
    auto e = falha<dl::DownloadInterrupted>([&] { dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO); });
    // The exception's done count and the size of the partial file must agree, since the resume
    // relies on what is on disk.
    EXPECT_EQ(e.done, 1'500'000);
    EXPECT_EQ(e.total, static_cast<std::int64_t>(TAMANHO));
    EXPECT_EQ(e.part, parcial());
    EXPECT_EQ(fs::file_size(parcial()), 1'500'000u);
    // The body was shorter than its Content-Length: said in the project's words.
    EXPECT_EQ(std::string(e.what()), "conexão encerrada com 1500000 de " + std::to_string(TAMANHO) + " bytes");

    // An identical call is all a resume takes: nothing from the exception is handed back, the
    // offset comes from the partial file.
    dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO);
    // Offsets count from zero. Bytes 0 to 1499999 are stored, so 1500000 is the first one missing,
    // and 1645851 remain.
    EXPECT_EQ(srv.pedidos("/f").at(1).cabecalho("Range"), "bytes=1500000-");
    EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, TAMANHO));
    EXPECT_FALSE(fs::exists(parcial()));
}

TEST_F(Downloader, BodyEndingEarlyWithoutAnErrorKeepsThePart) {
    // No Content-Length: the body ends with the connection, short of the stated total.
    srv.rota("/f", Rota{.status = 206,
                        .cabecalhos = {{"Content-Range", "bytes 0-99999/200000"}},
                        .tamanho_sintetico = 100000,
                        .sem_content_length = true});
    // No catalogue size is passed, so the total can only come from the number after the slash in
    // Content-Range. Bytes 0-99999 start where a fresh request starts, so the range itself is
    // acceptable and only the missing 100000 bytes are reported.
    auto e = falha<dl::DownloadInterrupted>([&] { dl::download(url(), alvo); });
    EXPECT_STREQ(e.what(), "conexão encerrada com 100000 de 200000 bytes");
    EXPECT_EQ(e.done, 100000);
    EXPECT_EQ(fs::file_size(parcial()), 100000u);
}

// A 206 must continue exactly where the partial file stands; anything else is refused and
// nothing is appended (a 50-byte part plus "bytes 0-99/100" once made a 150-byte "file").
TEST_F(Downloader, PartialAnswerStartingElsewhereIsRefused) {
    // The parcial field is both the number of bytes written beforehand and the offset the
    // downloader then asks for; zero means no partial file. The corpo field is how many bytes the
    // server sends with the 206.
    struct Caso {
        std::string nome;
        std::size_t parcial;
        http::Cabecalhos cabecalhos;
        std::uint64_t corpo;
        std::string esperado;
    };
    const std::string pedida = "o servidor enviou outra faixa do arquivo (pedida a partir do byte ";
    // With 50 bytes kept the request starts at byte 50, so a range from 0 or from 60 is refused.
    // In "bytes 50-x/100" the start is right, but the end is no number and the whole header counts
    // as invalid. The last case sends no range at all, so the answer must start at byte 0, not 10.
    const std::vector<Caso> casos = {
        {"whole file as a 206", 50, {{"Content-Range", "bytes 0-99/100"}}, 100,
         pedida + "50, recebida a partir do byte 0)"},
        {"later start", 50, {{"Content-Range", "bytes 60-99/100"}}, 40, pedida + "50, recebida a partir do byte 60)"},
        {"no Content-Range", 50, {}, 50, pedida + "50, sem Content-Range válido)"},
        {"malformed Content-Range", 50, {{"Content-Range", "bytes 50-x/100"}}, 50,
         pedida + "50, sem Content-Range válido)"},
        {"206 to a request without range", 0, {{"Content-Range", "bytes 10-99/100"}}, 90,
         pedida + "0, recebida a partir do byte 10)"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        srv.rota("/f", Rota{.status = 206, .cabecalhos = c.cabecalhos, .tamanho_sintetico = c.corpo});
        // A refusal leaves the partial file in place, so the previous case's 50 bytes would
        // otherwise set the offset of the next one.
        fs::remove(parcial());
        if (c.parcial > 0) teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, c.parcial));
        // Written with its own handlers instead of falha, with DownloadInterrupted first: a
        // handler for DownloadError alone could not show that a refused range is reported as
        // something other than an interruption.
        try {
            dl::download(url(), alvo, nullptr, nullptr, {}, true, 100);
            ADD_FAILURE() << "aceitou a faixa errada";
        } catch (const dl::DownloadInterrupted& e) {
            ADD_FAILURE() << "não é uma interrupção: " << e.what();
        } catch (const dl::DownloadError& e) {
            EXPECT_EQ(std::string(e.what()), c.esperado);
        }
        EXPECT_FALSE(fs::exists(alvo));
        // The kept bytes must be identical, not just equal in number, so a later attempt can still
        // continue from them.
        if (c.parcial > 0) {
            EXPECT_EQ(teste::ler_arquivo(parcial()), teste::corpo_sintetico(0, c.parcial));
        }
    }
}

// Without a size from the server (no Content-Length, no Content-Range) the catalogue's size
// is the total: a short body is an interruption, a long one another file.
TEST_F(Downloader, WithoutAServerTotalTheCatalogueSizeDecides) {
    // The 80 bytes are fewer than the catalogue's 100, so they stay on disk as a partial file that
    // can be resumed.
    srv.rota("/curto", Rota{.tamanho_sintetico = 80, .sem_content_length = true});
    auto e = falha<dl::DownloadInterrupted>([&] { dl::download(url("/curto"), alvo, nullptr, nullptr, {}, true, 100); });
    EXPECT_STREQ(e.what(), "conexão encerrada com 80 de 100 bytes");
    EXPECT_EQ(e.total, 100);
    EXPECT_EQ(fs::file_size(parcial()), 80u);
    // Without this the 80 kept bytes would turn the next download into a resume from byte 80.
    fs::remove(parcial());

    // The message can only say "more than 100 bytes": no header gives the real size, and the
    // excess shows only as the body arrives. The partial file goes too, because its bytes belong
    // to a different file.
    srv.rota("/longo", Rota{.tamanho_sintetico = 3 * 1024 * 1024, .sem_content_length = true});
    auto e2 = falha<dl::DownloadError>([&] { dl::download(url("/longo"), alvo, nullptr, nullptr, {}, true, 100); });
    EXPECT_STREQ(e2.what(), "arquivo do servidor tem mais de 100 bytes, o catálogo diz 100 (o jogo foi trocado no storage)");
    EXPECT_FALSE(fs::exists(parcial()));
    EXPECT_FALSE(fs::exists(alvo));

    // The boundary between the two cases above: exactly 100 bytes is a complete file, neither
    // short nor long.
    srv.rota("/certo", Rota{.tamanho_sintetico = 100, .sem_content_length = true});
    dl::download(url("/certo"), alvo, nullptr, nullptr, {}, true, 100);
    EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, 100));
}

TEST_F(Downloader, ResumeAgainstServersThatIgnoreOrRefuseTheRange) {
    // Ignorar answers a range request with the whole file, so one request is enough, but the kept
    // bytes must be overwritten. Recusar rejects the range, which costs a second request without
    // it.
    for (ModoRange modo : {ModoRange::Ignorar, ModoRange::Recusar}) {
        srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO, .range = modo});
        // The requests of the previous mode must be forgotten, or at(0) and the counts below would
        // refer to them.
        srv.limpar_pedidos();
        // Appending a full answer to these 700000 bytes would give a file of 3845851 bytes, which
        // the content comparison below would catch.
        teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, 700'000));
        dl::download(url(), alvo);
        EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, TAMANHO)) << static_cast<int>(modo);
        auto ps = srv.pedidos("/f");
        EXPECT_EQ(ps.at(0).cabecalho("Range"), "bytes=700000-");
        if (modo == ModoRange::Recusar) {
            ASSERT_EQ(ps.size(), 2u);
            EXPECT_FALSE(ps[1].cabecalho("Range"));
        } else {
            EXPECT_EQ(ps.size(), 1u);
        }
        // Removes the finished file so that the next mode has to produce its own.
        fs::remove(alvo);
    }
}

TEST_F(Downloader, PartialFileAgainstTheCatalogueSize) {
    srv.rota("/f", Rota{.tamanho_sintetico = 5000});
    // Equal: promoted without a request.
    teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, 5000));
    // The kept 5000 bytes equal the catalogue size, so the partial file is renamed into place and
    // the server sees no request.
    dl::download(url(), alvo, nullptr, nullptr, {}, true, 5000);
    EXPECT_EQ(srv.contar("/f"), 0u);
    EXPECT_EQ(fs::file_size(alvo), 5000u);
    // Larger: a leftover of another version, fetched again from the start.
    teste::escrever_arquivo(parcial(), std::string(9000, 'x'));
    // A part of 9000 bytes can't be the start of a 5000-byte file, so no Range is sent. The target
    // from the step above still exists and is replaced.
    dl::download(url(), alvo, nullptr, nullptr, {}, true, 5000);
    EXPECT_FALSE(srv.pedidos("/f").at(0).cabecalho("Range"));
    EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, 5000));
    // The server's file has another size: part deleted.
    teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, 100));
    // The message must state the whole file's 5000 bytes, not the 4900 still to come after the 100
    // kept.
    auto e = falha<dl::DownloadError>([&] { dl::download(url(), alvo, nullptr, nullptr, {}, true, 6000); });
    EXPECT_STREQ(e.what(), "arquivo do servidor tem 5000 bytes, o catálogo diz 6000 (o jogo foi trocado no storage)");
    EXPECT_FALSE(fs::exists(parcial()));
}

TEST_F(Downloader, HtmlInsteadOfTheFileIsRefusedAndItsPartRemoved) {
    srv.rota("/f", Rota{.cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}},
                        .corpo = "<html><form>login</form></html>"});
    // Unlike an HTTP error status, an HTML answer costs the partial file, even one that was there
    // before the call. The charset parameter in the Content-Type must not hide the type.
    teste::escrever_arquivo(parcial(), "abc");
    auto e = falha<dl::DownloadError>([&] { dl::download(url(), alvo); });
    EXPECT_STREQ(e.what(), "servidor retornou HTML em vez do arquivo (link expirado/bloqueado)");
    EXPECT_FALSE(fs::exists(parcial()));
    EXPECT_FALSE(fs::exists(alvo));
}

// A download's refusals reach the launcher's screen in the player's language (para_o_jogador)
// while what() keeps the Portuguese the logs and the runner read; the system's text and the
// numbers come as they are inside the sentence.
TEST_F(Downloader, RefusalsReadInThePlayersLanguage) {
    // Changes the language for its own scope only. The destructor goes back to "pt" rather than to
    // the previous language, and it runs even if an exception leaves the scope, so later tests
    // don't inherit "en" or "es".
    struct Lingua {
        Lingua(const char* l) { i18n::set_language(l); }
        ~Lingua() { i18n::set_language("pt"); }
    };
    srv.rota("/html", Rota{.cabecalhos = {{"Content-Type", "text/html"}}, .corpo = "<html></html>"});
    srv.rota("/tamanho", Rota{.tamanho_sintetico = 5000});
    srv.rota("/curto", Rota{.tamanho_sintetico = 80, .sem_content_length = true});
    srv.rota("/longo", Rota{.tamanho_sintetico = 300, .sem_content_length = true});
    srv.rota("/faixa", Rota{.status = 206, .cabecalhos = {{"Content-Range", "bytes 60-99/100"}}, .tamanho_sintetico = 40});
    // The rota field doubles as the case's name in the trace; "ftp" is no route but a marker
    // handled in the loop. A catalogo of 0 gives the downloader no size to check against.
    struct Caso {
        std::string rota;
        std::int64_t catalogo;
        std::size_t parcial;  // bytes already in the partial file
        std::string pt, en, es;
    };
    const std::vector<Caso> casos = {
        {"/html", 0, 0, "servidor retornou HTML em vez do arquivo (link expirado/bloqueado)",
         "the server sent a web page instead of the file (expired or blocked link)",
         "el servidor devolvió una página web en vez del archivo (enlace caducado o bloqueado)"},
        {"/tamanho", 6000, 0, "arquivo do servidor tem 5000 bytes, o catálogo diz 6000 (o jogo foi trocado no storage)",
         "the server's file has 5000 bytes, the catalogue says 6000 (the game was replaced in the storage)",
         "el archivo del servidor tiene 5000 bytes, el catálogo dice 6000 (el juego se cambió en el almacenamiento)"},
        {"/curto", 100, 0, "conexão encerrada com 80 de 100 bytes", "connection closed at 80 of 100 bytes",
         "conexión cerrada con 80 de 100 bytes"},
        {"/longo", 100, 0, "arquivo do servidor tem mais de 100 bytes, o catálogo diz 100 (o jogo foi trocado no storage)",
         "the server's file has more than 100 bytes, the catalogue says 100 (the game was replaced in the storage)",
         "el archivo del servidor tiene más de 100 bytes, el catálogo dice 100 (el juego se cambió en el almacenamiento)"},
        {"/faixa", 100, 50, "o servidor enviou outra faixa do arquivo (pedida a partir do byte 50, recebida a partir do byte 60)",
         "the server sent another part of the file (asked from byte 50, received from byte 60)",
         "el servidor envió otra parte del archivo (pedida desde el byte 50, recibida desde el byte 60)"},
        {"ftp", 0, 0, "endereço não suportado (só http e https)", "address not supported (only http and https)",
         "dirección no admitida (solo http y https)"},
    };
    // Six refusals in three languages make 18 downloads. The exception's what() stays Portuguese
    // in all of them, and only para_o_jogador follows the language.
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}, std::pair{"pt", c.pt}}) {
            SCOPED_TRACE(c.rota + " " + lingua);
            // It needs a name: an unnamed temporary would be destroyed at once and put "pt" back
            // before the download ran.
            const Lingua em(lingua);
            // The /curto case leaves 80 bytes behind, which would make the next language's round a
            // resume with a different outcome.
            fs::remove(parcial());
            if (c.parcial > 0) teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, c.parcial));
            // This address is refused for its scheme, so it needs no server behind it.
            const std::string endereco = c.rota == "ftp" ? "ftp://127.0.0.1/Jogo.iso" : url(c.rota);
            auto e = falha<dl::DownloadError>([&] { dl::download(endereco, alvo, nullptr, nullptr, {}, true, c.catalogo); });
            EXPECT_EQ(e.what(), c.pt);
            EXPECT_EQ(para_o_jogador(e), esperado);
        }
    }

    // The partial file cannot be opened (a folder stands in its name): the sentence in the
    // player's language, the path and the system's cause inside it.
    fs::remove(parcial());
    // A directory under the partial file's name can't be opened for writing, which makes the
    // system report EISDIR.
    fs::create_directories(parcial());
    // The expected text is taken from the system instead of written as a literal, since its
    // wording depends on the platform.
    const std::string sistema = std::error_code(EISDIR, std::generic_category()).message();
    for (const auto& [lingua, inicio] : {std::pair{"en", "could not open "}, std::pair{"es", "no se pudo abrir "},
                                        std::pair{"pt", "não foi possível abrir "}}) {
        const Lingua em(lingua);
        // Calls transmitir directly with the blocked path, so nothing that download does with the
        // partial file beforehand can change the outcome.
        auto e = falha<dl::DownloadError>([&] { dl::transmitir(url("/tamanho"), parcial(), 0, 0, nullptr, nullptr, {}); });
        EXPECT_EQ(e.what(), "não foi possível abrir " + parcial().string() + ": " + sistema);
        EXPECT_EQ(para_o_jogador(e), inicio + parcial().string() + ": " + sistema) << lingua;
    }
}

TEST_F(Downloader, OpenFailuresLeaveThePartAndCarryTheStatus) {
    srv.rota("/download.php", Rota{.status = 410, .corpo = "desligado"});
    teste::escrever_arquivo(parcial(), "abc");
    std::string stream = url("/download.php") + "?key=segredo-da-chave&system=ps2&file=Jogo.iso";
    // An error status says nothing against the bytes already stored, so "abc" stays, and the code
    // is available through status() without parsing the message.
    auto e = falha<dl::DownloadError>([&] { dl::download(stream, alvo); });
    EXPECT_STREQ(e.what(), "HTTP Error 410: Gone");
    EXPECT_EQ(e.status(), 410);
    EXPECT_EQ(teste::ler_arquivo(parcial()), "abc");

    // The connection closes before any answer, so there is no HTTP code to report and status() is
    // 0.
    srv.rota("/mudo", Rota{.fechar_sem_resposta = true});
    // The partial file from the step above still exists, yet this isn't an interruption, because
    // this attempt received nothing.
    try {
        dl::download(url("/mudo") + "?key=segredo-da-chave", alvo);
        ADD_FAILURE();
    } catch (const dl::DownloadInterrupted&) {
        ADD_FAILURE() << "nada chegou: não é uma interrupção";
    } catch (const dl::DownloadError& e2) {
        EXPECT_EQ(e2.status(), 0);
        // The key travels in the query string and what() ends up in logs, so the message must not
        // contain it.
        EXPECT_EQ(std::string(e2.what()).find("segredo-da-chave"), std::string::npos) << e2.what();
    }
    EXPECT_EQ(teste::ler_arquivo(parcial()), "abc");
}

TEST_F(Downloader, CancelWhilePausedDeletesThePart) {
    srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO, .bloco = 64 * 1024});
    dl::Evento cancelar, pausar;
    // Declared outside the lambda so it outlives the exception and can be joined below. Destroying
    // a std::thread that is still joinable would terminate the process.
    std::thread controle;
    auto e = falha<dl::DownloadCancelled>([&] {
        dl::download(url(), alvo, &cancelar, &pausar, [&](std::int64_t done, std::int64_t, double) {
            // Starts the controlling thread once, after the first MiB. Without the is_set check a
            // further progress call could assign over a running thread, which also terminates the
            // process.
            if (done >= (1 << 20) && !pausar.is_set()) {
                pausar.set();
                controle = std::thread([&] {
                    // The delay gives the download time to enter its pause. Nothing ever clears
                    // pausar, so the call can end only if the cancel is noticed while paused.
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    cancelar.set();
                });
            }
        });
    });
    // The thread refers to cancelar, a local of this test, so it must finish before that goes out
    // of scope.
    if (controle.joinable()) controle.join();
    // A cancel carries no message and, unlike an interruption, leaves no partial file to resume.
    EXPECT_STREQ(e.what(), "");
    EXPECT_FALSE(fs::exists(parcial()));
    EXPECT_FALSE(fs::exists(alvo));
}

TEST_F(Downloader, TotalOfAnAnswer) {
    // A total in Content-Range wins over Content-Length, needs more than 32 bits in the first row,
    // and is read whatever the letter case or spacing. With "*" as the total, or without
    // Content-Range, the length is added to the offset: 10 + 10 = 20 and 700 + 300 = 1000. An
    // unreadable or absent length gives 0, even when the offset is 700.
    struct Caso {
        http::Cabecalhos cab;
        std::int64_t offset;
        std::int64_t total;
    } casos[] = {
        {{{"Content-Range", "bytes 4800000000-4801048575/37240602768"}, {"Content-Length", "1048576"}},
         4800000000,
         37240602768},
        {{{"content-range", "BYTES   10-19/20"}}, 10, 20},
        {{{"Content-Range", "bytes 10-19/*"}, {"Content-Length", "10"}}, 10, 20},
        {{{"Content-Length", "300"}}, 0, 300},
        {{{"Content-Length", "300"}}, 700, 1000},
        {{{"Content-Length", "abc"}}, 700, 0},
        {{}, 0, 0},
    };
    for (const auto& c : casos) {
        http::Resposta r;
        r.cabecalhos = c.cab;
        EXPECT_EQ(dl::total_do_response(r, c.offset), c.total) << (c.cab.empty() ? "" : c.cab[0].second);
    }
}

TEST_F(Downloader, Md5) {
    teste::escrever_arquivo(alvo, "abc");
    EXPECT_EQ(dl::compute_md5(alvo), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_TRUE(dl::verify_md5(alvo, "900150983CD24FB0D6963F7D28E17F72"));
    // With no expected hash, whether absent or empty, there is nothing to compare and the check
    // passes.
    EXPECT_TRUE(dl::verify_md5(alvo, std::nullopt));
    EXPECT_TRUE(dl::verify_md5(alvo, ""));
    EXPECT_FALSE(dl::verify_md5(alvo, "00000000000000000000000000000000"));
    // A missing file counts as a failed check and raises nothing.
    EXPECT_FALSE(dl::verify_md5(pasta / "nao-existe", "900150983cd24fb0d6963f7d28e17f72"));
    // Larger than one block.
    teste::escrever_arquivo(alvo, std::string(3 * (1 << 20) + 1, 'a'));
    EXPECT_EQ(dl::compute_md5(alvo), "9aa778d728a1108a6e8457026db5a877");
    dl::Evento cancelar;
    // Already set before the call, so the check has to throw. Returning false would make a cancel
    // look like a corrupt file.
    cancelar.set();
    EXPECT_THROW(dl::verify_md5(alvo, "x", &cancelar), dl::DownloadCancelled);
}

// The MD5 made while the download writes equals the file's, through a cut and its resume,
// a kept partial file from an earlier run, and servers that make the file start over; a
// file changed after the download is read again instead of trusted.
TEST_F(Downloader, Md5WhileDownloading) {
    // The reference hash comes from a separate file read in one go, so it doesn't depend on the
    // running hash under test.
    const std::string esperado = dl::compute_md5([&] {
        teste::escrever_arquivo(pasta / "inteiro", teste::corpo_sintetico(0, TAMANHO));
        return pasta / "inteiro";
    }());
    // Shared checks after each download. The md5 call comes before acompanhou, which then tells
    // whether the hash made during the download was used (true) or the file had to be read again
    // (false). The target is removed at the end so the next case starts without it.
    auto conferir = [&](dl::Md5Continuo& m, const char* caso) {
        EXPECT_EQ(teste::ler_arquivo(alvo), teste::corpo_sintetico(0, TAMANHO)) << caso;
        EXPECT_EQ(m.md5(alvo), esperado) << caso;
        EXPECT_TRUE(m.acompanhou()) << caso;
        EXPECT_TRUE(dl::verify_md5(m, alvo, texto::maiusculas_ascii(esperado))) << caso;
        EXPECT_FALSE(dl::verify_md5(m, alvo, "00000000000000000000000000000000")) << caso;
        fs::remove(alvo);
    };
    {
        srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO});
        // The object is created before the download and isn't passed to it; the target path is
        // what they have in common. Each case has its own scope, so one object is gone before the
        // next appears for the same path.
        dl::Md5Continuo m(alvo);
        dl::download(url(), alvo);
        conferir(m, "direto");
    }
    {
        srv.rota("/f", std::vector<Rota>{Rota{.tamanho_sintetico = TAMANHO, .cortar_apos = 1'500'000},
                                         Rota{.tamanho_sintetico = TAMANHO}});
        // One object spans both calls: its hash covers the first 1500000 bytes, then goes on with
        // the 1645851 that follow the resume.
        dl::Md5Continuo m(alvo);
        EXPECT_THROW(dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO), dl::DownloadInterrupted);
        dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO);
        conferir(m, "cortado e retomado");
    }
    for (ModoRange modo : {ModoRange::Honrar, ModoRange::Ignorar, ModoRange::Recusar}) {
        // The kept part from an earlier run is hashed first; a server that sends the whole
        // file again, or refuses the range, starts the hash over.
        srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO, .range = modo});
        // These 2200000 bytes are on disk before the object exists, so it can't have seen them
        // being written.
        teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, 2'200'000));
        dl::Md5Continuo m(alvo);
        dl::download(url(), alvo);
        conferir(m, "parte guardada");
    }
    {
        // A kept part of another version that the catalogue size throws away.
        srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO});
        // Ten bytes longer than the catalogue size, so the part is discarded. None of its 'x'
        // bytes may remain in the hash.
        teste::escrever_arquivo(parcial(), std::string(TAMANHO + 10, 'x'));
        dl::Md5Continuo m(alvo);
        dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO);
        conferir(m, "parte maior que o catálogo");
    }
    {
        // Already whole: promoted without a request, its hash from the kept bytes.
        teste::escrever_arquivo(parcial(), teste::corpo_sintetico(0, TAMANHO));
        dl::Md5Continuo m(alvo);
        dl::download(url(), alvo, nullptr, nullptr, {}, true, TAMANHO);
        conferir(m, "parte inteira");
    }
    {
        // Changed after the download, in place and at the same size: read again.
        srv.rota("/f", Rota{.tamanho_sintetico = TAMANHO});
        dl::Md5Continuo m(alvo);
        dl::download(url(), alvo);
        // The size doesn't change below, so it can't reveal the edit; the pause lets the file's
        // modification time move on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            // Opening for both reading and writing keeps the content, where writing alone would
            // truncate it. The inner scope closes the file, so the changed byte is written out
            // before the hash is asked for.
            std::fstream f(alvo, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(10);
            f.put('\x7f');
        }
        // Makes the same one-byte change in memory and stores it elsewhere, to get the expected
        // hash without reading the edited target.
        std::string mudado = teste::corpo_sintetico(0, TAMANHO);
        mudado[10] = '\x7f';
        teste::escrever_arquivo(pasta / "mudado", mudado);
        EXPECT_EQ(m.md5(alvo), dl::compute_md5(pasta / "mudado"));
        EXPECT_FALSE(m.acompanhou());
        // A missing file reads as a failed check; a cancel is seen while it waits.
        EXPECT_FALSE(dl::verify_md5(m, pasta / "nao-existe", esperado));
        dl::Evento cancelar;
        cancelar.set();
        EXPECT_THROW(dl::verify_md5(m, alvo, "x", &cancelar), dl::DownloadCancelled);
    }
}

TEST_F(Downloader, NamesOfDownloadAll) {
    // The query and fragment are dropped and percent codes decoded before the last segment is
    // taken: "x%2F..%2Fb.bin" becomes "x/../b.bin" and then "b.bin". An empty segment or "..",
    // encoded or not, gives no name.
    struct {
        const char* url;
        std::optional<std::string> nome;
    } casos[] = {
        {"https://h/a/Jogo%20(USA).7z.001?token=1#x", "Jogo (USA).7z.001"},
        {"https://h/a/x%2F..%2Fb.bin", "b.bin"},
        {"https://h/a/..", std::nullopt},
        {"https://h/a/%2E%2E", std::nullopt},
        {"https://h/a/", std::nullopt},
        {"https://h", std::nullopt},
    };
    for (auto& c : casos) EXPECT_EQ(dl::nome_da_url(c.url), c.nome) << c.url;

    srv.rota("/p/Parte%201.bin", Rota{.corpo = "um"});
    srv.rota("/p/%2E%2E", Rota{.corpo = "dois"});
    srv.rota("/p/3", Rota{.corpo = "tres"});
    // An empty name means "take it from the URL". The second URL offers none, so its position,
    // counted from 1, gives part002; the third uses the name supplied.
    auto feitos = dl::download_all({url("/p/Parte%201.bin"), url("/p/%2E%2E"), url("/p/3")}, pasta,
                                   std::vector<std::string>{"", "", "terceiro.bin"});
    EXPECT_EQ(feitos, (std::vector<fs::path>{pasta / "Parte 1.bin", pasta / "part002", pasta / "terceiro.bin"}));
    EXPECT_EQ(teste::ler_arquivo(pasta / "part002"), "dois");
    // A supplied name that leaves the folder raises an error instead of being replaced by a
    // generated one.
    EXPECT_THROW(dl::download_all({url("/p/3")}, pasta, std::vector<std::string>{"../fora.bin"}), paths::CaminhoInseguro);

    // A cancel removes what was already complete.
    srv.rota("/p/grande", Rota{.tamanho_sintetico = TAMANHO});
    dl::Evento cancelar;
    // The first file has only 4 bytes, so the count passes 1000 only during the second one. By
    // then the first is already complete, and the cancel has to remove it as well.
    EXPECT_THROW(dl::download_all({url("/p/3"), url("/p/grande")}, pasta / "c", std::nullopt, &cancelar, nullptr,
                                  [&](std::int64_t d, std::int64_t, double) {
                                      if (d > 1000) cancelar.set();
                                  }),
                 dl::DownloadCancelled);
    EXPECT_FALSE(fs::exists(pasta / "c" / "3"));
    EXPECT_FALSE(fs::exists(pasta / "c" / "grande.part"));
}

// Account-session headers reach Internet Archive hosts only, per hop.
TEST_F(Downloader, SessionHeadersOnlyForInternetArchiveHosts) {
    // Must come before the https requests, or the client would reject the server's certificate.
    teste::confiar_na_ca_de_teste();
    ServidorHttp ia(ServidorHttp::Opcoes{.https = true, .nomes = {"archive.org", "*.us.archive.org", "cdn.teste"}});
    for (const char* h : {"archive.org", "ia800.us.archive.org", "cdn.teste"}) ia.atender_nome(h);
    // The S3 keys are empty, so the cookie has to be built from the two logged_in fields. The user
    // value stays percent-encoded in it.
    teste::escrever_arquivo(paths::DATA_DIR / "archive_org_sessao.json",
                            R"({"logged_in_user":"eu%40x.com","logged_in_sig":"assinatura","s3_access_key":"",
                                "s3_secret_key":""})");
    // Two redirects lead from archive.org to ia800.us.archive.org and on to cdn.teste. The cookie
    // must survive the first hop, whose host changes but is still an Internet Archive one, and be
    // dropped at the second.
    ia.rota("/download/item/Jogo.iso", teste::redirecionar(ia.url("/7/items/item/Jogo.iso", "ia800.us.archive.org")));
    ia.rota("/7/items/item/Jogo.iso", teste::redirecionar(ia.url("/copia/Jogo.iso", "cdn.teste")));
    ia.rota("/copia/Jogo.iso", Rota{.corpo = "iso"});
    dl::download(ia.url("/download/item/Jogo.iso", "archive.org"), alvo);
    EXPECT_EQ(teste::ler_arquivo(alvo), "iso");
    const std::string cookie = "logged-in-user=eu%40x.com; logged-in-sig=assinatura";
    EXPECT_EQ(ia.pedidos("/download/item/Jogo.iso").at(0).cabecalho("Cookie"), cookie);
    EXPECT_EQ(ia.pedidos("/7/items/item/Jogo.iso").at(0).cabecalho("Cookie"), cookie);
    // Only the session headers are withheld from the outside host; the ordinary User-Agent still
    // goes along and the file still arrives.
    auto fora = ia.pedidos("/copia/Jogo.iso").at(0);
    EXPECT_FALSE(fora.cabecalho("Cookie"));
    EXPECT_FALSE(fora.cabecalho("Authorization"));
    EXPECT_EQ(fora.cabecalho("User-Agent"), dl::USER_AGENT);
}

// A program never comes down from https to plain http; data may. The segmented download
// states it the same way.
TEST_F(Downloader, ProgramRefusesARedirectFromHttpsToHttp) {
    teste::confiar_na_ca_de_teste();
    ServidorHttp seguro(ServidorHttp::Opcoes{.https = true});
    srv.rota("/pacote.zip", Rota{.corpo = "pacote"});
    // One route redirects from https down to the plain server, the other stays within https.
    seguro.rota("/pacote.zip", teste::redirecionar(srv.url("/pacote.zip")));
    seguro.rota("/seguro.zip", teste::redirecionar(seguro.url("/destino.zip")));
    seguro.rota("/destino.zip", Rota{.corpo = "seguro"});

    const auto e = falha<dl::DownloadError>([&] {
        dl::download(seguro.url("/pacote.zip"), alvo, nullptr, nullptr, {}, true, 0, dl::Conteudo::Programa);
    });
    EXPECT_NE(std::string(e.what()).find("redirecionamento de https para http recusado"), std::string::npos)
        << e.what();
    EXPECT_THROW(download_paralelo::download(seguro.url("/pacote.zip"), alvo, nullptr, nullptr, {},
                                             download_paralelo::CONEXOES, dl::Conteudo::Programa),
                 dl::DownloadError);
    // The plain server saw no request, so both downloads refused the redirect before following it,
    // not after fetching the body.
    EXPECT_EQ(srv.contar("/pacote.zip"), 0u);
    EXPECT_FALSE(fs::exists(alvo));
    EXPECT_FALSE(fs::exists(parcial()));

    // https to https is followed; data follows the downgrade as before.
    dl::download(seguro.url("/seguro.zip"), alvo, nullptr, nullptr, {}, true, 0, dl::Conteudo::Programa);
    EXPECT_EQ(teste::ler_arquivo(alvo), "seguro");
    fs::remove(alvo);
    // The same address that was refused above succeeds when the content isn't declared a program.
    dl::download(seguro.url("/pacote.zip"), alvo);
    EXPECT_EQ(teste::ler_arquivo(alvo), "pacote");
}

}  // namespace
}  // namespace tavix
