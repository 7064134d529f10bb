/*
 * Exercises the installation of emulator collections end to end against a local HTTPS server that
 * plays the link proxy and the package host, inside a temporary install tree. An install claims
 * the package's lock, asks for the link, queues telemetry, downloads to a partial file, checks it,
 * extracts over the application root and records the variant as a setting; the tests break that
 * chain at different points and look at what remains. Disk, settings and the telemetry queue are
 * the shared evidence. Two tests rerun this binary as a child process, so that an install can be
 * suspended or killed halfway.
 */
#include "tavix_core/coletaneas.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/tls.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/instaladores_falsos.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Returns the queued telemetry payloads parsed as JSON, oldest first, since ids grow with
// insertion. Only a database error is swallowed, giving an empty list; a payload that is not valid
// JSON throws and fails the calling test.
std::vector<nlohmann::json> eventos() {
    std::vector<nlohmann::json> r;
    try {
        for (const auto& l : db::consultar("SELECT payload FROM telemetry_queue ORDER BY id")) {
            r.push_back(nlohmann::json::parse(std::get<std::string>(l.at("payload"))));
        }
    } catch (const db::ErroBanco&) {
        // No table: nothing was ever queued.
    }
    return r;
}

// Computes the lowercase hex MD5 that a package is announced with. EVP_Digest sets n to the digest
// length, 16 for MD5, so the result has 32 characters.
std::string md5_de(const std::string& bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string r;
    for (unsigned i = 0; i < n; ++i) {
        // High nibble first, then low: a byte 0xAF gives index 10, 'a', then index 15, 'f'.
        r += hex[d[i] >> 4];
        r += hex[d[i] & 15];
    }
    return r;
}

// Bytes that deflate cannot shrink, so a package has a real size on the wire.
std::string ruido(std::size_t n) {
    std::string s(n, '\0');
    // The fixed seed makes each call repeat the same sequence, so ruido(1001) is ruido(1000) plus
    // one byte. Contents of different lengths therefore differ, and a failing run can be repeated.
    std::mt19937 g(3);
    for (auto& c : s) c = char(g());
    return s;
}

// Sizes switch unit at exactly 1 GiB: from there on they show one decimal in GB, below it whole
// MB. Zero means an unknown size and shows as a dash.
TEST(ColetaneasTexto, PackageNamesAndSizes) {
    EXPECT_EQ(coletaneas::nome_do_pacote("sega", true), "colecao_sega_com_videos.zip");
    EXPECT_EQ(coletaneas::nome_do_pacote("sega", false), "colecao_sega_sem_videos.zip");
    // The value just under 1 GiB rounds up to 1024 MB and stays in MB, with the Portuguese
    // thousands dot. The last one is 1572864 bytes, 1.5 MiB, which rounds to 2 MB.
    for (const auto& [n, texto] : std::vector<std::pair<std::int64_t, std::string>>{
             {4278564198, "4,0 GB"},
             {11841921596, "11,0 GB"},
             {421798780, "402 MB"},
             {754174980, "719 MB"},
             {0, "—"},
             {1073741824, "1,0 GB"},
             {1073741823, "1.024 MB"},
             {1610612736, "1,5 GB"},
             {1048576 / 2 * 3, "2 MB"}}) {
        EXPECT_EQ(coletaneas::fmt_tamanho(n), texto) << n;
    }
    // The collections page shows it: the decimal the player's way.
    i18n::set_language("en");
    EXPECT_EQ(coletaneas::fmt_tamanho(1610612736), "1.5 GB");
    EXPECT_EQ(coletaneas::fmt_tamanho(421798780), "402 MB");
    i18n::set_language("es");
    EXPECT_EQ(coletaneas::fmt_tamanho(1610612736), "1,5 GB");
    // The language is process-wide, so it goes back to Portuguese for the tests that follow, which
    // compare Portuguese messages.
    i18n::set_language("pt");
}

// Gives each test its own install tree plus an HTTPS server with the fake installer catalogue on
// top. The base SetUp must run first, because the later steps and the tests work on the tree it
// prepares.
class Coletaneas : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        teste::confiar_na_ca_de_teste();
        // Each test starts from a process that has not asked the proxy for sizes yet.
        coletaneas::detail::esquecer_tamanhos();
        // The catalogue is built on srv, which is declared before it and so is destroyed after it.
        inst = std::make_unique<teste::InstaladoresFalsos>(srv);
    }
    // The folder where packages are downloaded and locked, shared by the packages of all brands. A
    // successful install removes it, which is why many tests end by checking that it is gone.
    fs::path trabalho() const { return paths::roms_dir() / coletaneas::SISTEMA_DE_TRABALHO / "TEMP"; }
    std::vector<std::string> nomes_de_eventos() {
        std::vector<std::string> r;
        for (const auto& e : eventos()) r.push_back(e.value("event", ""));
        return r;
    }

    teste::ServidorHttp srv{teste::ServidorHttp::Opcoes{.https = true}};
    std::unique_ptr<teste::InstaladoresFalsos> inst;
};

// When the proxy drops the connection, sizes come from the built-in table, and the failure is
// remembered just as an answer would be.
TEST_F(Coletaneas, UnreachableProxyGivesBuiltInSizesAndIsAskedOnce) {
    srv.rota("/installer_links.php", teste::Rota{.fechar_sem_resposta = true});
    const auto e = coletaneas::estado();
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].id, "nintendo");
    EXPECT_EQ(e[0].bytes_sem, 4278564198);
    EXPECT_EQ(e[0].bytes_com, 11841921596);
    EXPECT_EQ(e[4].nome, "Xbox");
    EXPECT_EQ(e[4].consoles, "Xbox clássico, Xbox 360 e Xbox One");
    EXPECT_EQ(e[5].bytes_com, 2363827395);
    // The count is taken after the first failure instead of being fixed at one, so a retry inside
    // that first query is allowed. What matters is that the later calls do not raise it.
    const auto pedidos = srv.contar("/installer_links.php");
    EXPECT_GE(pedidos, 1u);
    EXPECT_EQ(coletaneas::estado()[1].bytes_sem, 2007077049);
    EXPECT_EQ(coletaneas::tamanho_de("sega", true), 10811715885);
    EXPECT_EQ(srv.contar("/installer_links.php"), pedidos);
}

// A listed size is accepted as a non-negative integer or as a string of digits alone. Signs,
// fractions and exponents drop the entry, and tamanho_de then falls back to the built-in size.
TEST_F(Coletaneas, ListedSizesMustBeWholeDecimalNumbers) {
    inst->listagem({{"colecao_xbox_sem_videos.zip", 5000},
                    {"colecao_xbox_com_videos.zip", "-5"},
                    {"colecao_sega_sem_videos.zip", 1.5},
                    {"colecao_sega_com_videos.zip", "+7"},
                    {"colecao_arcade_sem_videos.zip", "123"},
                    {"colecao_arcade_com_videos.zip", 0},
                    {"colecao_outros_sem_videos.zip", "1e3"}});
    EXPECT_EQ(coletaneas::tamanhos(),
              (std::map<std::string, std::int64_t>{{"colecao_arcade_com_videos.zip", 0},
                                                   {"colecao_arcade_sem_videos.zip", 123},
                                                   {"colecao_xbox_sem_videos.zip", 5000}}));
    EXPECT_EQ(coletaneas::tamanho_de("xbox", false), 5000);
    EXPECT_EQ(coletaneas::tamanho_de("xbox", true), 1009357995);
    EXPECT_EQ(coletaneas::tamanho_de("sega", false), 5452089002);
    EXPECT_EQ(coletaneas::tamanho_de("sega", true), 10811715885);
    EXPECT_EQ(coletaneas::tamanho_de("arcade", false), 123);
    // Zero survives in the parsed list but does not count as a usable size, so the built-in value
    // is returned here.
    EXPECT_EQ(coletaneas::tamanho_de("arcade", true), 8326166464);
    EXPECT_EQ(coletaneas::tamanho_de("outros", false), 754174980);
    // An unknown brand has no built-in size to fall back to, so the answer is 0 and not an
    // exception.
    EXPECT_EQ(coletaneas::tamanho_de("sony", false), 0);
    EXPECT_EQ(inst->pedidos_de_lista(), 1u);
    // The new listing is invisible until tamanhos(true) forces another query: tamanho_de still
    // answers 5000 from the remembered list, then the forced call returns 6000.
    inst->listagem({{"colecao_xbox_sem_videos.zip", 6000}});
    EXPECT_EQ(coletaneas::tamanho_de("xbox", false), 5000);
    EXPECT_EQ(coletaneas::tamanhos(true).at("colecao_xbox_sem_videos.zip"), 6000);
}

// Two independent signs make a collection count as installed: a recorded variant, even with no
// files on disk as for sega, or a probe folder with something in it, as for xbox. In the second
// case the variant is unknown and stays empty.
TEST_F(Coletaneas, InstalledByTheRecordedVariantOrTheProbeFolder) {
    fs::create_directories(paths::EMULATORS_DIR / "rpcs3");
    escrever_arquivo(paths::EMULATORS_DIR / "xenia" / "xenia.exe", "x");
    db::set_setting("colecao.sega", "video");
    EXPECT_FALSE(coletaneas::instalada("playstation"));  // empty probe folder
    EXPECT_TRUE(coletaneas::instalada("xbox"));
    EXPECT_TRUE(coletaneas::instalada("sega"));
    EXPECT_FALSE(coletaneas::instalada("nintendo"));
    EXPECT_FALSE(coletaneas::instalada("sony"));
    for (const auto& e : coletaneas::estado()) {
        if (e.id == "xbox") {
            EXPECT_TRUE(e.instalada);
            EXPECT_EQ(e.variante, "");
        } else if (e.id == "sega") {
            EXPECT_TRUE(e.instalada);
            EXPECT_EQ(e.variante, "video");
        } else {
            EXPECT_FALSE(e.instalada) << e.id;
        }
    }
}

// The brand is validated before anything else, so a wrong id leaves no download_started event and
// sends no request.
TEST_F(Coletaneas, UnknownBrandFailsBeforeAnyTelemetryOrNetwork) {
    try {
        coletaneas::instalar("sony");
        FAIL() << "instalou uma marca desconhecida";
    } catch (const coletaneas::ErroColecao& e) {
        EXPECT_STREQ(e.what(), "coleção desconhecida: sony");
    }
    EXPECT_TRUE(eventos().empty());
    EXPECT_TRUE(srv.pedidos().empty());
}

// The full successful path. Archive entries are relative to the application root, so they merge
// into the existing tavix folder without removing what was there, and entries outside tavix land
// beside it.
TEST_F(Coletaneas, InstallExtractsOverTheApplicationRootAndRecordsIt) {
    escrever_arquivo(paths::APP_DIR / "tavix" / "ja_estava.txt", "fica");
    const std::string zip = teste::zip_em_memoria({{"tavix/emulators/xenia/xenia.exe", "exe"},
                                                   {"tavix/videos/xbox360/halo.mp4", ruido(3000)},
                                                   {"leia.txt", "oi"}});
    inst->pacote("colecao_xbox_com_videos.zip", zip, {}, md5_de(zip));
    std::vector<std::pair<std::string, double>> passos;
    // Progress is one scale for the whole install: the download fills 0 to 0.85, extraction is
    // announced at 0.88 and 1.0 comes last.
    coletaneas::instalar("xbox", true, [&](const std::string& t, double f) { passos.emplace_back(t, f); });

    EXPECT_EQ(ler_arquivo(paths::APP_DIR / "tavix/emulators/xenia/xenia.exe"), "exe");
    EXPECT_EQ(ler_arquivo(paths::APP_DIR / "leia.txt"), "oi");
    EXPECT_EQ(ler_arquivo(paths::APP_DIR / "tavix" / "ja_estava.txt"), "fica");
    EXPECT_EQ(db::get_setting("colecao.xbox"), "video");
    EXPECT_FALSE(fs::exists(trabalho()));

    ASSERT_FALSE(passos.empty());
    EXPECT_EQ(passos.front(), (std::pair<std::string, double>{"Procurando Xbox…", 0.0}));
    EXPECT_EQ(passos.back(), (std::pair<std::string, double>{"Xbox instalado", 1.0}));
    EXPECT_NE(std::find(passos.begin(), passos.end(), std::pair<std::string, double>{"Baixando Xbox…", 0.85}),
              passos.end());
    EXPECT_NE(std::find(passos.begin(), passos.end(), std::pair<std::string, double>{"Instalando Xbox…", 0.88}),
              passos.end());
    // Compares fractions only, since texts change between stages. Equal neighbours are accepted; a
    // step backwards is not.
    EXPECT_TRUE(std::is_sorted(passos.begin(), passos.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));

    const auto ev = eventos();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "download_started");
    EXPECT_EQ(ev[1]["event"], "download_completed");
    for (const auto& e : ev) {
        EXPECT_EQ(e["download_type"], "collection");
        EXPECT_EQ(e["system"], "_colecao");
        EXPECT_EQ(e["game_key"], "colecao_xbox_com_videos.zip");
        EXPECT_EQ(e["file_name"], "colecao_xbox_com_videos.zip");
        EXPECT_EQ(e["game_name"], "Xbox");
    }
    EXPECT_EQ(ev[1]["bytes_done"], zip.size());
    // Both events carry the same start time, which ties the completion to its start, and the
    // duration must be exactly the difference between the two timestamps in the completion event.
    EXPECT_EQ(ev[1]["started_at"], ev[0]["started_at"]);
    EXPECT_GE(ev[1]["finished_at"].get<std::int64_t>(), ev[0]["started_at"].get<std::int64_t>());
    EXPECT_EQ(ev[1]["duration_s"].get<std::int64_t>(),
              ev[1]["finished_at"].get<std::int64_t>() - ev[1]["started_at"].get<std::int64_t>());
    EXPECT_EQ(ev[1]["server"], "gofile");
}

// Runs four refusals in one install tree, one after the other, each checked for the same absence
// of traces: no extracted folder, no recorded variant, no work folder.
TEST_F(Coletaneas, APackageThatFailsItsChecksLeavesNothing) {
    const std::string zip = teste::zip_em_memoria({{"tavix/emulators/xenia/xenia.exe", "exe"}});
    struct Caso {
        const char* nome;
        std::function<void()> preparar;
        std::function<void()> executar;
        // How many requests for the package's bytes the case may cause. A wrong MD5 can only be
        // noticed after one download, while a bad address has to be refused before any.
        std::size_t bytes_pedidos;
    };
    const std::string pacote = "colecao_xbox_sem_videos.zip";
    // A plain HTTP server that would serve the right package, so the redirect case can only fail
    // because of the change of protocol.
    teste::ServidorHttp simples;
    simples.rota("/" + pacote, teste::Rota{.corpo = zip});
    for (const auto& c : std::vector<Caso>{
             {"md5 diferente",
              [&] { inst->pacote(pacote, zip, {}, std::string(32, '0')); },
              [&] { EXPECT_THROW(coletaneas::instalar("xbox"), downloader::DownloadError); }, 1},
             {"endereço http",
              [&] {
                  inst->pacote(pacote, zip);
                  // The host and path would lead to the fake installer; only the scheme is wrong,
                  // and the install must stop on that before connecting.
                  inst->endereco(pacote, "http://127.0.0.1:" + std::to_string(srv.porta()) + "/instalador?f=" + pacote);
              },
              [&] { EXPECT_THROW(coletaneas::instalar("xbox"), coletaneas::ErroColecao); }, 0},
             {"https desviado para http",
              [&] {
                  inst->pacote(pacote, zip);
                  srv.rota("/desvio", teste::redirecionar(simples.url("/" + pacote)));
                  inst->endereco(pacote, srv.url("/desvio"));
              },
              [&] {
                  EXPECT_THROW(coletaneas::instalar("xbox"), downloader::DownloadError);
                  // Failing is not enough: the HTTP server must not have been contacted at all, so
                  // the redirect is refused and not followed and then rejected.
                  EXPECT_EQ(simples.contar("/" + pacote), 0u);
              },
              0},
             {"sem link",
              [&] { inst->endereco(pacote, ""); },
              [&] {
                  // The collections page shows it in the player's language.
                  i18n::set_language("es");
                  try {
                      coletaneas::instalar("xbox");
                      // Unlike FAIL, this does not return from the lambda, so the language is
                      // still restored below.
                      ADD_FAILURE() << "instalou sem link";
                  } catch (const proxy_client::ProxyError& e) {
                      // The exception text stays in Portuguese whatever the language;
                      // para_o_jogador translates it when it is shown.
                      EXPECT_STREQ(e.what(), "sem link para colecao_xbox_sem_videos.zip");
                      EXPECT_EQ(para_o_jogador(e), "sin enlace para colecao_xbox_sem_videos.zip");
                  }
                  i18n::set_language("pt");
              },
              0}}) {
        SCOPED_TRACE(c.nome);
        // Request records accumulate on the shared server, so they are cleared to make the count
        // belong to this case alone.
        srv.limpar_pedidos();
        c.preparar();
        c.executar();
        EXPECT_EQ(inst->pedidos_de_bytes(), c.bytes_pedidos);
        EXPECT_FALSE(fs::exists(paths::APP_DIR / "tavix/emulators/xenia"));
        EXPECT_TRUE(db::get_setting("colecao.xbox").is_null());
        EXPECT_FALSE(fs::exists(trabalho()));
        // Events from earlier cases remain in the queue, so only the last one is examined: the
        // attempt was announced and no completion followed.
        EXPECT_EQ(nomes_de_eventos().back(), "download_started");
    }
}

// Cancelling is not an error: instalar returns normally, having downloaded the package but neither
// extracted nor recorded it, and the work folder is still cleaned up.
TEST_F(Coletaneas, ACancelAfterTheDownloadExtractsNothing) {
    inst->pacote("colecao_sega_sem_videos.zip", teste::zip_em_memoria({{"tavix/emulators/demul/demul.exe", "d"}}));
    extractor::Evento cancel;
    coletaneas::instalar("sega", false,
                         [&](const std::string&, double f) {
                             if (f >= 0.85) cancel.set();  // the last byte has arrived
                         },
                         &cancel);
    EXPECT_EQ(inst->pedidos_de_bytes(), 1u);
    EXPECT_FALSE(fs::exists(paths::APP_DIR / "tavix/emulators/demul"));
    EXPECT_TRUE(db::get_setting("colecao.sega").is_null());
    EXPECT_EQ(nomes_de_eventos(), (std::vector<std::string>{"download_started"}));
    EXPECT_FALSE(fs::exists(trabalho()));
}

// The stale-job sweep must recognise a package being downloaded as live work, though it is a
// collection and not a game job. The final file size shows that the download was not disturbed.
TEST_F(Coletaneas, AStaleSweepDuringTheDownloadLeavesThePackageWhole) {
    const std::string zip = teste::zip_em_memoria({{"tavix/emulators/ryujinx/ryujinx", ruido(2 * 1024 * 1024)}});
    // About 2 MiB at 512 KiB per second takes around four seconds, which leaves time to sweep
    // while the partial file exists.
    inst->pacote("colecao_nintendo_sem_videos.zip", zip,
                 teste::Rota{.bloco = 16 * 1024, .bytes_por_segundo = 512 * 1024}, md5_de(zip));
    auto feito = std::async(std::launch::async, [] { coletaneas::instalar("nintendo"); });

    // Wait until the partial package is on the disk, then sweep as a starting runner would.
    const fs::path parcial = downloader::caminho_parcial(trabalho() / "colecao_nintendo_sem_videos.zip");
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::error_code ec;
    // Ends when the partial file appears, after 30 seconds, or when the install finishes early.
    // The 5 ms wait on the future also serves as the pause between checks.
    while (!fs::exists(parcial, ec) && std::chrono::steady_clock::now() < limite &&
           feito.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    ASSERT_TRUE(fs::exists(parcial)) << "o download terminou antes da varredura";
    jobs::cleanup_stale();
    EXPECT_TRUE(fs::exists(parcial));

    // get() rethrows whatever the install threw in its thread, so a failure there fails this test.
    feito.get();
    EXPECT_EQ(ler_arquivo(paths::APP_DIR / "tavix/emulators/ryujinx/ryujinx").size(), 2u * 1024 * 1024);
    EXPECT_EQ(db::get_setting("colecao.nintendo"), "novideo");
    EXPECT_FALSE(fs::exists(trabalho()));
}

// "Limpar cache" in a loop beside installs: the package's lock is taken as a game's job's is,
// under the TEMP folder's guard and making the folder again, so no install fails because the
// work folder went between its making and the lock. Each install fails right after its claim
// (the proxy answers nothing), which makes many claims in little time.
TEST_F(Coletaneas, ALockTakenBesideACacheClearingNeverFindsItsFolderGone) {
    srv.rota("/installer_links.php", teste::Rota{.fechar_sem_resposta = true});
    std::atomic<bool> parar{false};
    std::thread limpeza([&] {
        while (!parar) jobs::limpar_temp();
    });
    int sem_trava = 0;
    std::string exemplo;
    for (int i = 0; i < 400; ++i) {
        try {
            coletaneas::instalar("xbox");
        } catch (const coletaneas::ColecaoEmInstalacao& e) {
            // No other install runs here, so a refusal for that reason is wrong.
            ADD_FAILURE() << e.what();
        } catch (const std::exception& e) {
            const std::string m = e.what();
            // Only this prefix means that the lock could not be taken. Any other message is the
            // expected failure from the silent proxy and is ignored.
            if (m.starts_with("Não foi possível instalar a coleção")) {
                ++sem_trava;
                exemplo = m;
            }
        }
    }
    // The loop in the thread ends only through this flag, so it must be set before join or the
    // test would hang.
    parar = true;
    limpeza.join();
    EXPECT_EQ(sem_trava, 0) << exemplo;
}

// An install run by the test below in a child process, on the parent's install tree and
// link proxy (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_ColetaneasNoFilho, Instala) {
    const char* raiz = std::getenv("TAVIX_COLETANEAS_RAIZ");
    const char* marca = std::getenv("TAVIX_COLETANEAS_MARCA");
    // Without the variables set by the parent, for instance when disabled tests are run by hand,
    // there is nothing to install.
    if (!raiz || !marca) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    // Comes after the root is in the environment, so that this process works on the parent's tree
    // and database.
    core::inicializar();
    // The parent's server certificate, from the parent's test authority.
    if (const char* ca = std::getenv("TAVIX_COLETANEAS_CA")) tls::detail::usar_bundle(fs::path(ca));
    // Installs the variant without videos. An exception fails the case and, through it, the
    // child's exit status, which the parent checks.
    coletaneas::instalar(marca);
}

TEST_F(Coletaneas, ASecondInstallOfAPackageBeingInstalledIsRefusedAndTouchesNothing) {
    const std::string pacote = "colecao_xbox_sem_videos.zip";
    const std::string zip = teste::zip_em_memoria({{"tavix/emulators/xenia/xenia.exe", ruido(64 * 1024)}});
    inst->pacote(pacote, zip, {}, md5_de(zip));
    // The first install, in another process, stopped with the package whole in its partial
    // file, just before that file takes the package's name.
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_ColetaneasNoFilho.Instala");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_COLETANEAS_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_COLETANEAS_MARCA"] = "xbox";
    filho.ambiente["TAVIX_COLETANEAS_CA"] = teste::certificados().ca.string();
    filho.pasta = trabalho();
    // Only renames inside the work folder count, and the child is held at the first: the partial
    // file is complete and the child still holds the package's lock.
    filho.ops = "rename";
    auto primeira = teste::parada::suspender_em(filho, 1);
    ASSERT_TRUE(teste::parada::esperar_suspenso(primeira.pid()));
    const fs::path parcial = downloader::caminho_parcial(trabalho() / pacote);
    auto inteiro = [&] { return fs::exists(parcial) && ler_arquivo(parcial) == zip; };
    ASSERT_TRUE(inteiro());
    // The child shares the database, so its own events are already in the queue; the refused
    // install must add none to them.
    const auto eventos_antes = nomes_de_eventos();
    srv.limpar_pedidos();

    try {
        coletaneas::instalar("xbox");
        ADD_FAILURE() << "instalou ao lado da outra instalação";
    } catch (const coletaneas::ColecaoEmInstalacao& e) {
        EXPECT_STREQ(e.what(), "A coleção Xbox já está sendo instalada. Espere essa instalação terminar.");
    }
    // No request at all, not even for the link: the lock is tried before the proxy is asked.
    EXPECT_TRUE(srv.pedidos().empty());
    EXPECT_EQ(nomes_de_eventos(), eventos_antes);
    EXPECT_TRUE(inteiro());

    // Another package's install that fails leaves the first one's download alone too.
    inst->pacote("colecao_sega_sem_videos.zip", zip);
    // This address is refused for not being HTTPS. The failure then cleans up in the same work
    // folder, where it may remove only what belongs to its own package.
    inst->endereco("colecao_sega_sem_videos.zip", "http://127.0.0.1:1/colecao_sega_sem_videos.zip");
    EXPECT_THROW(coletaneas::instalar("sega"), coletaneas::ErroColecao);
    EXPECT_TRUE(inteiro());

    ::kill(primeira.pid(), SIGCONT);
    const auto fim = primeira.esperar(std::chrono::seconds(60 * teste::LENTIDAO_SANITIZADA));
    ASSERT_TRUE(fim);
    EXPECT_TRUE(fim->sucesso());
    EXPECT_EQ(ler_arquivo(paths::APP_DIR / "tavix/emulators/xenia/xenia.exe").size(), 64u * 1024);
    EXPECT_EQ(db::get_setting("colecao.xbox"), "novideo");
    EXPECT_FALSE(fs::exists(trabalho()));
}

// An install killed before each file of its extraction is opened or renamed in: the
// collection never shows as installed with part of its files, and an install run again puts
// every file in place and shows it installed.
TEST_F(Coletaneas, AnInstallKilledWhileItExtractsIsNotInstalledUntilEveryFileIsInPlace) {
    // The package's files land in the emulator folder only this brand's collection installs,
    // which is what tells a first installation's collection apart.
    const fs::path xenia = paths::EMULATORS_DIR / "xenia";
    // Archive entries need paths relative to the application root with forward slashes, which
    // generic_string guarantees.
    const std::string rel = fs::relative(xenia, paths::APP_DIR).generic_string();
    std::vector<std::pair<std::string, std::string>> arquivos;
    // Sizes from 1000 to 1008 bytes make each file's content distinct, so a truncated or swapped
    // file is detected.
    for (int i = 0; i < 9; ++i) arquivos.emplace_back(rel + "/f" + std::to_string(i) + ".bin", ruido(1000 + i));
    const std::string zip = teste::zip_em_memoria(arquivos);
    inst->pacote("colecao_xbox_sem_videos.zip", zip, {}, md5_de(zip));
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_ColetaneasNoFilho.Instala");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_COLETANEAS_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_COLETANEAS_MARCA"] = "xbox";
    filho.ambiente["TAVIX_COLETANEAS_CA"] = teste::certificados().ca.string();
    filho.pasta = xenia;
    filho.ops = "open,openat,rename,renameat,renameat2";
    // Returns to the state before any install: files, recorded variant and extraction mark.
    // Leaving any of them would let one round influence the next.
    auto desinstalar = [&] {
        fs::remove_all(xenia);
        db::set_setting("colecao.xbox", nullptr);
        db::set_setting("colecao.xbox.extraindo", nullptr);
    };
    // Compares contents and not mere presence, because a killed extraction can leave a file that
    // exists but is incomplete.
    auto todos_no_lugar = [&] {
        for (const auto& [nome, bytes] : arquivos) {
            std::error_code ec;
            if (!fs::is_regular_file(paths::APP_DIR / nome, ec) || ler_arquivo(paths::APP_DIR / nome) != bytes) return false;
        }
        return true;
    };
    // A complete run that counts the matching calls in the folder, giving the number of points to
    // stop at. It also leaves the collection installed, which the next checks confirm.
    const long total = teste::parada::contar(filho);
    ASSERT_GE(total, 9);
    ASSERT_TRUE(todos_no_lugar());
    ASSERT_TRUE(coletaneas::instalada("xbox"));
    for (long n = 1; n <= total; ++n) {
        desinstalar();
        teste::parada::parar_em(filho, n);
        std::size_t no_disco = 0;
        for (const auto& [nome, bytes] : arquivos) no_disco += fs::exists(paths::APP_DIR / nome) ? 1 : 0;
        // The probe folder may already hold files here, which would normally be enough to count as
        // installed; an interrupted extraction must override that sign.
        EXPECT_FALSE(coletaneas::instalada("xbox")) << "parada " << n << ", " << no_disco << " arquivos no disco";
        // Run in this process over whatever the killed child left, including its lock, which must
        // not block the new install.
        coletaneas::instalar("xbox");
        EXPECT_TRUE(todos_no_lugar()) << "parada " << n;
        EXPECT_TRUE(coletaneas::instalada("xbox")) << "parada " << n;
    }
}

// A lock that cannot be created is reported as a general failure naming the lock file, and must
// not be mistaken for another install in progress. It also stops the install before any request or
// event.
TEST_F(Coletaneas, APackageLockThatCannotBeTakenFailsBeforeAnything) {
    fs::create_directories(trabalho());
    teste::PastaSoLeitura so_leitura(trabalho());
    // A non-empty reason means the read-only condition could not be set up here, so the test is
    // skipped instead of giving a meaningless result.
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    const std::string lockfile =
        jobs::detail::caminho_do_lockfile(trabalho(), "colecao_xbox_sem_videos.zip").string();
    try {
        coletaneas::instalar("xbox");
        FAIL() << "instalou sem a trava do pacote";
    } catch (const coletaneas::ColecaoEmInstalacao& e) {
        FAIL() << "uma pasta só para leitura não é outra instalação: " << e.what();
    } catch (const coletaneas::ErroColecao& e) {
        const std::string m = e.what();
        EXPECT_TRUE(m.starts_with("Não foi possível instalar a coleção Xbox: ")) << m;
        EXPECT_NE(m.find(lockfile), std::string::npos) << m;
    }
    EXPECT_TRUE(srv.pedidos().empty());
    EXPECT_TRUE(eventos().empty());
}

}  // namespace
}  // namespace tavix
