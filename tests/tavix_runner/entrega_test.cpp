// The delivery ladder in-process, against the loopback link proxy, CDN, stream and backup
// source; no display.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavix_core/downloader.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_runner/entrega.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace dl = downloader;
using Clock = std::chrono::steady_clock;
using teste::CatalogoFalso;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using R = CatalogoFalso::RespostaCdn;

// Runs the real download_urls against loopback servers and checks which source ends up delivering
// the file. Each test scripts the fake CDN or stream, calls baixar, then reads the bytes on disk,
// the servers' request counts and ctx.origem. The order under test is the CDN with retries, then
// the stream, asked again refreshed if it fails, then the backup copy; when no rung delivers, the
// caller gets an exception. Scripted CDN replies are used up one per request, and after the last
// one the whole file is served. The context is shared by the calls of a test and is changed by
// them, so later calls see what earlier ones left.
class Escada : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        cat = std::make_unique<CatalogoFalso>();
        temp = paths::temp_dir("nes");
        conteudo = teste::corpo_sintetico(0, 300000);
        cat->arquivo("nes", "Jogo.zip", conteudo);
        ctx.sistema = "nes";
        ctx.storage_file = "Jogo.zip";
        // The context holds plain pointers to the two events, which are declared before it in the
        // fixture and so outlive it.
        ctx.cancel = &cancel;
        ctx.pause = &pause;
        ctx.expected_bytes = static_cast<std::int64_t>(conteudo.size());
        // Three letters can never equal an MD5 digest, so downloads that succeed with this value
        // show that the ladder does not compare it itself.
        ctx.expected_md5 = "abc";
        ctx.status = [this](const std::string& s) { status.push_back(s); };
    }
    // The paths come back in the order of the URLs; failures pass through as exceptions.
    std::vector<fs::path> baixar(const std::vector<std::string>& urls) {
        return entrega::download_urls(ctx, urls, temp, {});
    }
    std::string url() const { return cat->url_cdn("nes", "Jogo.zip"); }
    // A backup index for (nes or another system, Jogo.zip).
    void indice(const std::string& sistema, const std::vector<std::string>& urls) {
        // For nes this gives {"nes": {"Jogo.zip": [urls]}}. The file holds one system only, so a
        // later call with another system leaves the first without a backup.
        escrever_arquivo(paths::DATA_DIR / "reserva_archive.json",
                         nlohmann::json{{sistema, {{"Jogo.zip", urls}}}}.dump());
    }

    std::unique_ptr<CatalogoFalso> cat;
    fs::path temp;
    std::string conteudo;
    dl::Evento cancel, pause;
    entrega::Contexto ctx;
    std::vector<std::string> status;
};

TEST_F(Escada, CutsThatBringBytesNeverCountAndTheUserSeesNothing) {
    // The setting is reached through a reference, outside ctx; without the short wait, five cuts
    // would hold the test up for many seconds.
    entrega::detail::espera_cdn() = std::chrono::milliseconds(50);
    cat->roteiro_cdn("nes", "Jogo.zip", std::vector<R>(5, R{.cortar_apos = 40000}));
    auto feitos = baixar({url()});
    ASSERT_EQ(feitos.size(), 1u);
    EXPECT_EQ(feitos[0], temp / "Jogo.zip");
    EXPECT_EQ(ler_arquivo(feitos[0]), conteudo);
    const auto pedidos = cat->pedidos_cdn("nes", "Jogo.zip");
    ASSERT_EQ(pedidos.size(), 6u);
    // Five cuts of 40000 bytes leave 200000 on disk, so the sixth request asks for the last 100000
    // of the 300000.
    EXPECT_EQ(pedidos[5].cabecalho("Range"), "bytes=200000-");
    EXPECT_EQ(cat->pedidos_de_stream("nes", "Jogo.zip", false), 0u);
    EXPECT_TRUE(status.empty());
    EXPECT_EQ(ctx.origem, "cdn");
}

TEST_F(Escada, ThreeCutsWithoutBytesRaiseTheCutAndTheNextRunResumes) {
    entrega::detail::espera_cdn() = std::chrono::milliseconds(50);
    // With the stream switched off and no backup index written, nothing can rescue the download
    // and the CDN's cut has to surface.
    cat->falhar_stream("nes", "Jogo.zip", 410);
    // The first cut brings 100000 bytes and does not count; the three empty ones after it do, so
    // the fourth request is the last.
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.cortar_apos = 100000}, R{.cortar_apos = 0}, R{.cortar_apos = 0},
                                         R{.cortar_apos = 0}});
    try {
        baixar({url()});
        FAIL() << "the cut must reach the caller";
    } catch (const dl::DownloadInterrupted& e) {
        EXPECT_EQ(e.done, 100000);
        EXPECT_EQ(e.part, temp / "Jogo.zip.part");
    }
    EXPECT_EQ(cat->pedidos_cdn("nes", "Jogo.zip").size(), 4u);
    EXPECT_EQ(fs::file_size(temp / "Jogo.zip.part"), 100000u);

    // The script is used up by now, so this run gets a normal reply and needs only the missing
    // 200000 bytes.
    auto feitos = baixar({url()});
    EXPECT_EQ(ler_arquivo(feitos.at(0)), conteudo);
    EXPECT_EQ(cat->pedidos_cdn("nes", "Jogo.zip").back().cabecalho("Range"), "bytes=100000-");
}

// A 503 gets three CDN attempts in all, with a wait before the second and the third. A 404 or an
// HTML page in place of the file moves to the stream after one request.
TEST_F(Escada, TransientErrorsWaitAndRetryDefinitiveOnesGoToTheStreamAtOnce) {
    struct Caso {
        std::string nome;
        std::vector<R> roteiro;
        std::size_t pedidos_cdn;
        std::size_t pedidos_stream;
        bool espera;  // at least one 4 s wait
    };
    const std::vector<Caso> casos = {
        {"503 duas vezes", {R{.status = 503}, R{.status = 503}}, 3, 0, true},
        {"503 três vezes", {R{.status = 503}, R{.status = 503}, R{.status = 503}}, 3, 1, true},
        {"404", {R{.status = 404}}, 1, 1, false},
        {"página HTML", {R{.html = true}}, 1, 1, false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        // A file or partial left by the previous case would change the requests of this one, and
        // the counts below are per case, so both the folder and the request log start empty.
        fs::remove_all(temp);
        fs::create_directories(temp);
        cat->servidor().limpar_pedidos();
        cat->roteiro_cdn("nes", "Jogo.zip", c.roteiro);
        const auto inicio = Clock::now();
        auto feitos = baixar({url()});
        const auto passou = Clock::now() - inicio;
        EXPECT_EQ(ler_arquivo(feitos.at(0)), conteudo);
        EXPECT_EQ(cat->pedidos_cdn("nes", "Jogo.zip").size(), c.pedidos_cdn);
        EXPECT_EQ(cat->pedidos_de_stream("nes", "Jogo.zip", false), c.pedidos_stream);
        if (c.espera) {
            // Both waiting cases pause twice: 2 x 4 s is 8 s, less 100 ms of tolerance.
            EXPECT_GE(passou, std::chrono::milliseconds(7900));
        } else {
            // Below a single 4 s wait, so any pause at all would fail the case.
            EXPECT_LT(passou, std::chrono::milliseconds(3000));
        }
        EXPECT_EQ(ctx.origem, c.pedidos_stream ? "stream" : "cdn");
    }
}

// Sizes and byte counts in a message can contain 503 or 410 by chance, as 4103503 does, so
// classification must use the status number and not search the text.
TEST_F(Escada, OnlyTheStatusMakesAnErrorTransientOrTheStreamSwitchedOff) {
    struct Caso {
        const char* nome;
        dl::DownloadError erro;
        bool transitorio;
        bool desligado;
    };
    const std::vector<Caso> casos = {
        {"503 de verdade", dl::DownloadError("HTTP Error 503: Service Unavailable", 503), true, false},
        {"502", dl::DownloadError("HTTP Error 502: Bad Gateway", 502), true, false},
        {"504", dl::DownloadError("HTTP Error 504: Gateway Timeout", 504), true, false},
        {"410", dl::DownloadError("HTTP Error 410: Gone", 410), false, true},
        {"503 no texto", dl::DownloadError("tamanho 4103503 difere do catálogo"), false, false},
        {"410 no texto", dl::DownloadError("cortado em 41041 de 4103 bytes"), false, false},
        {"404", dl::DownloadError("HTTP Error 404: Not Found", 404), false, false},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(entrega::transitorio(c.erro), c.transitorio) << c.nome;
        EXPECT_EQ(entrega::stream_desligado(c.erro), c.desligado) << c.nome;
    }
    // A cut whose message carries "503" still counts as a cut: progress resets the count.
    const dl::DownloadInterrupted corte("conexão caiu em 503 bytes", 503, 1000, "x.part");
    EXPECT_FALSE(entrega::transitorio(corte));
}

TEST_F(Escada, CancelDuringTheWaitEndsAtOnce) {
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.status = 503}, R{.status = 503}});
    // Cancelling only after the first request has been logged places the event after the download
    // began, not before it.
    std::thread cancelador([&] {
        while (cat->pedidos_cdn("nes", "Jogo.zip").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancel.set();
    });
    const auto inicio = Clock::now();
    EXPECT_THROW(baixar({url()}), dl::DownloadCancelled);
    cancelador.join();
    // Shorter than the 4 s wait, so the wait itself has to notice the event rather than run out
    // first.
    EXPECT_LT(Clock::now() - inicio, std::chrono::milliseconds(2500));
    EXPECT_EQ(cat->pedidos_cdn("nes", "Jogo.zip").size(), 1u);
}

TEST_F(Escada, AFailingStreamIsRefreshedOnce) {
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.status = 404}});
    // The first code answers the plain request and the second the refreshed one; 0 lets the
    // refreshed request succeed.
    cat->falhar_stream("nes", "Jogo.zip", 500, 0);
    auto feitos = baixar({url()});
    EXPECT_EQ(ler_arquivo(feitos.at(0)), conteudo);
    EXPECT_EQ(cat->pedidos_de_stream("nes", "Jogo.zip", false), 1u);
    EXPECT_EQ(cat->pedidos_de_stream("nes", "Jogo.zip", true), 1u);

    // Refreshed and still failing: that failure, not the CDN's.
    fs::remove_all(temp);
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.status = 404}});
    cat->falhar_stream("nes", "Jogo.zip", 500, 502);
    try {
        baixar({url()});
        FAIL();
    } catch (const dl::DownloadError& e) {
        // The refreshed reply's 502 replaces both the earlier 500 and the CDN's 404.
        EXPECT_EQ(e.status(), 502);
    }
    // Refreshed and switched off: the CDN's.
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.status = 404}});
    // A 410 says the stream is off, which tells the user nothing about the file, so the CDN's 404
    // is reported instead.
    cat->falhar_stream("nes", "Jogo.zip", 500, 410);
    try {
        baixar({url()});
        FAIL();
    } catch (const dl::DownloadError& e) {
        EXPECT_EQ(e.status(), 404);
    }
}

// Adds a backup server that answers over HTTPS under the archive.org name. The test CA has to be
// trusted before the first request, or certificate verification would refuse the connection.
class EscadaComReserva : public Escada {
protected:
    void SetUp() override {
        Escada::SetUp();
        teste::confiar_na_ca_de_teste();
        archive.atender_nome("archive.org");
        archive.rota("/download/item/Jogo.zip", teste::Rota{.corpo = "copia da reserva"});
        // Listed ahead of a good copy, this address shows that one dead backup link does not end
        // the search.
        archive.rota("/download/item/quebrado.zip", teste::Rota{.status = 404, .corpo = "não"});
    }
    std::string url_archive(const std::string& nome) const {
        return archive.url("/download/item/" + nome, "archive.org");
    }
    teste::ServidorHttp archive{teste::ServidorHttp::Opcoes{.https = true, .nomes = {"archive.org"}}};
};

TEST_F(EscadaComReserva, SwitchedOffStreamOnASingleFileGameTakesTheBackupCopy) {
    indice("nes", {url_archive("quebrado.zip"), url_archive("Jogo.zip")});
    cat->roteiro_cdn("nes", "Jogo.zip", {R{.status = 404}});
    cat->falhar_stream("nes", "Jogo.zip", 410);
    // A partial file of the CDN under the same name must not be continued by another dump.
    escrever_arquivo(temp / "Jogo.zip.part", "bytes da CDN");
    auto feitos = baixar({url()});
    ASSERT_EQ(feitos.size(), 1u);
    EXPECT_EQ(feitos[0], temp / "Jogo.zip");
    EXPECT_EQ(ler_arquivo(feitos[0]), "copia da reserva");
    EXPECT_EQ(ctx.origem, "archive");
    EXPECT_FALSE(ctx.expected_md5);  // no MD5 check follows
    EXPECT_EQ(archive.contar("/download/item/quebrado.zip"), 1u);
    // A 410 is not a failure to retry, so no refreshed request follows, unlike the 500 case.
    EXPECT_EQ(cat->pedidos_de_stream("nes", "Jogo.zip", true), 0u);
}

// A whole-game backup cannot stand in for one missing part of a set. The index does hold a copy
// for ctx.storage_file, so zero hits on the archive mean it was passed over, not that it was
// absent.
TEST_F(EscadaComReserva, SwitchedOffStreamOnAMultiPartGameShowsTheCdnError) {
    indice("nes", {url_archive("Jogo.zip")});
    cat->partes("nes", "Jogo.7z", {{"Jogo.7z.001", "um"}, {"Jogo.7z.002", "dois"}});
    cat->roteiro_cdn("nes", "Jogo.7z.002", {R{.status = 404}});
    cat->falhar_stream("nes", "Jogo.7z.002", 410);
    try {
        baixar({cat->url_cdn("nes", "Jogo.7z.001"), cat->url_cdn("nes", "Jogo.7z.002")});
        FAIL();
    } catch (const dl::DownloadError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(archive.contar("/download/item/Jogo.zip"), 0u);
}

TEST_F(EscadaComReserva, ABackupOnlyRecordNeverTouchesTheCdnOrTheStream) {
    indice("nes", {url_archive("Jogo.zip")});
    // With this flag the URLs passed in are backup addresses, and the CDN and stream rungs are
    // skipped altogether.
    ctx.so_reserva = true;
    auto feitos = baixar({url_archive("Jogo.zip")});
    EXPECT_EQ(ler_arquivo(feitos.at(0)), "copia da reserva");
    EXPECT_EQ(cat->pedidos_cdn("nes", "Jogo.zip").size(), 0u);
    EXPECT_EQ(cat->servidor().contar("/download.php"), 0u);
    EXPECT_EQ(status, std::vector<std::string>{"Conectando..."});

    // No backup URL at all.
    indice("snes", {url_archive("Jogo.zip")});
    try {
        // Called directly, without the ladder around it; the index now knows the file only under
        // snes, and an entry of another system must not match.
        entrega::baixa_da_reserva(ctx, temp, {});
        FAIL();
    } catch (const dl::DownloadError& e) {
        EXPECT_STREQ(e.what(), "sem link de reserva para este jogo");
    }
}

// The four PC and newer console systems drop the plain http address, while nes keeps both in index
// order.
TEST_F(EscadaComReserva, PcGamesTakeOnlyHttpsBackupCopies) {
    const std::vector<std::string> urls = {"http://archive.org/download/item/Jogo.zip", url_archive("Jogo.zip")};
    for (const std::string sistema : {"windows", "ps4", "ps5", "xboxone", "nes"}) {
        indice(sistema, urls);
        const auto usaveis = entrega::urls_de_reserva_usaveis(sistema, "Jogo.zip");
        if (sistema == "nes") {
            EXPECT_EQ(usaveis, urls);
        } else {
            EXPECT_EQ(usaveis, std::vector<std::string>{urls[1]}) << sistema;
        }
    }
    // Only the http address is left, so filtering empties the list: the download must fail and the
    // log must say the backup was ignored.
    indice("windows", {urls[0]});
    ctx.sistema = "windows";
    ctx.so_reserva = true;
    EXPECT_THROW(entrega::download_urls(ctx, {urls[0]}, temp, {}), dl::DownloadError);
    EXPECT_NE(ler_arquivo(paths::LOG_FILE).find("reserva ignorada"), std::string::npos);
}

TEST_F(Escada, AnAddressNameNeverLeavesTemp) {
    // Decoded, the last path segment reads ../../mau.zip; only its final component may become the
    // file name.
    cat->servidor().rota("/cdn/nes/..%2F..%2Fmau.zip", teste::Rota{.corpo = "fora?"});
    // The body is 5 bytes, not the fixture's 300000; zero means no size is expected.
    ctx.expected_bytes = 0;
    auto feitos = baixar({cat->servidor().url("/cdn/nes/..%2F..%2Fmau.zip")});
    EXPECT_EQ(feitos.at(0), temp / "mau.zip");
    EXPECT_EQ(ler_arquivo(temp / "mau.zip"), "fora?");
    // Two climbs from temp would land in its grandparent, so that folder is checked as well as the
    // parent.
    EXPECT_FALSE(fs::exists(temp.parent_path() / "mau.zip"));
    EXPECT_FALSE(fs::exists(temp.parent_path().parent_path() / "mau.zip"));
}

}  // namespace
}  // namespace tavix::runner
