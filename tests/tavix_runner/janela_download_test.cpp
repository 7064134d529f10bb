// The download window and its worker, in-process on the suite's X server, against the
// loopback link proxy and CDN, with archives made by the real tools at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_runner/colocacao.hpp"
#include "tavix_runner/entrega.hpp"
#include "tavix_runner/janela_download.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/rar_armazenado.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tk::comando;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using R = teste::CatalogoFalso::RespostaCdn;

// The 64-bit type is what makes the table below work: 38 * GiB is about 40.8 billion and would not
// fit in 32 bits.
constexpr std::int64_t GiB = 1073741824;

// The name comes from `file`, and from the last path component of `archive` when `file` is empty.
// One archive extension goes, with its volume number if there is one, in either letter case:
// "Jogo.7z.001" gives "Jogo", while "Jogo.iso.7z" keeps its inner ".iso". A name that is only a
// leading dot and a word is not taken for an extension, so ".hidden" stays whole.
TEST(RegrasDoTemp, GameNameInTemp) {
    const std::vector<std::tuple<std::string, std::string, std::string>> casos = {
        {"Jogo.7z.001", "", "Jogo"},     {"Jogo.7z", "", "Jogo"},      {"Jogo.iso.7z", "", "Jogo.iso"},
        {"Jogo.ISO.7Z", "", "Jogo.ISO"}, {"Jogo.zip", "", "Jogo"},     {"", "x/Outro.7z.002", "Outro"},
        {"Jogo", "", "Jogo"},            {".hidden", "", ".hidden"},
    };
    for (const auto& [file, archive, nome] : casos) EXPECT_EQ(nome_do_jogo(file, archive), nome) << file << archive;
}

TEST(RegrasDoTemp, SpaceNeedGrowsWithExtractionAndExtras) {
    struct Caso {
        std::int64_t bytes;
        bool extrai;
        std::int64_t extras;
        std::int64_t parte;
        std::int64_t precisa;
    };
    // The expected values go through the same double multiplication and truncation as a cast to an
    // integer, so equality is exact. By hand: 1000 bytes without extraction give 1100, with 500 of
    // extras 1600, and with 600 already in the partial file 1000. A partial file of 5000 against a
    // need of 1100 gives 0, not a negative number.
    const std::vector<Caso> casos = {
        {38 * GiB, true, 0, 0, static_cast<std::int64_t>(38 * GiB * 2.15)},
        {2 * GiB, true, 0, 0, static_cast<std::int64_t>(2 * GiB * 3.2)},
        {4 * GiB, true, 0, 0, static_cast<std::int64_t>(4 * GiB * 2.15)},
        {4 * GiB - 1, true, 0, 0, static_cast<std::int64_t>((4 * GiB - 1) * 3.2)},
        {1000, false, 0, 0, 1100},
        {1000, false, 500, 0, 1600},
        {1000, false, 500, 600, 1000},  // a kept .part counts as present
        {0, true, 700, 0, 700},
        {1000, false, 0, 5000, 0},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(espaco_necessario(c.bytes, c.extrai, c.extras, c.parte), c.precisa) << c.bytes << " " << c.extrai;
    }
}

// The status line in each language: numbers its way, the time left in its words.
TEST(RegrasDoTemp, ProgressTextWithAndWithoutATotal) {
    // `total` of zero stands for an unknown size. Such a row expects the amount received in place
    // of a percentage, and no time left.
    struct Caso {
        std::int64_t done, total;
        double speed;
        const char *pt, *en, *es;
    };
    // First row: 131072000 of 1048576000 is 12.5%, and the 917504000 bytes left at 3145728 a
    // second take 291.67 s, cut to 4m51s. Second row: 125 MiB left at 1 MiB a second is 125 s, or
    // 2m5s. A speed of zero must give "0s" rather than a division by zero. Without a total,
    // 41943040 bytes read as 40.0 MB and 3 << 30 as 3.0 GB.
    const Caso casos[] = {
        {131072000, 1048576000, 3 * 1048576.0, "12,5%   3,0 MB/s   faltam 4m51s", "12.5%   3.0 MB/s   4m51s left",
         "12,5%   3,0 MB/s   faltan 4m51s"},
        {1048576000 - 125 * 1048576, 1048576000, 1048576.0, "87,5%   1,0 MB/s   faltam 2m5s",
         "87.5%   1.0 MB/s   2m5s left", "87,5%   1,0 MB/s   faltan 2m5s"},
        {0, 1048576000, 0.0, "0,0%   0,0 MB/s   faltam 0s", "0.0%   0.0 MB/s   0s left", "0,0%   0,0 MB/s   faltan 0s"},
        {1048576000, 1048576000, 2 * 1048576.0, "100,0%   2,0 MB/s   faltam 0s", "100.0%   2.0 MB/s   0s left",
         "100,0%   2,0 MB/s   faltan 0s"},
        {41943040, 0, 1572864.0, "40,0 MB   1,5 MB/s", "40.0 MB   1.5 MB/s", "40,0 MB   1,5 MB/s"},
        {std::int64_t{3} << 30, 0, 1572864.0, "3,0 GB   1,5 MB/s", "3.0 GB   1.5 MB/s", "3,0 GB   1,5 MB/s"},
    };
    // The formatter takes no language argument and reads the one set here, so the whole table is
    // run again after each switch.
    for (const char* lingua : {"pt", "en", "es"}) {
        i18n::set_language(lingua);
        const std::string l = lingua;
        for (const auto& c : casos)
            EXPECT_EQ(texto_de_progresso(c.done, c.total, c.speed), l == "pt" ? c.pt : l == "en" ? c.en : c.es)
                << lingua;
    }
    // The language is shared by the process; tests that run later expect the Portuguese texts.
    i18n::set_language("pt");
}

// `temp_item` maps a path to the entry directly under TEMP that holds it, whatever the depth:
// TEMP/Jogo/a/x.bin gives TEMP/Jogo. A path outside TEMP comes back unchanged. `dir_size` sums a
// tree (5 + 3 = 8 here), takes a plain file as its own size and gives 0 for a path that does not
// exist.
TEST(RegrasDoTemp, TempItemAndSizeOnDisk) {
    teste::PastaTemporaria t;
    const fs::path temp = t.caminho() / "TEMP";
    escrever_arquivo(temp / "Jogo" / "a" / "x.bin", "12345");
    escrever_arquivo(temp / "Jogo" / "y.bin", "123");
    EXPECT_EQ(temp_item(temp / "Jogo" / "a" / "x.bin", temp), temp / "Jogo");
    EXPECT_EQ(temp_item(temp / "solto.iso", temp), temp / "solto.iso");
    EXPECT_EQ(temp_item("/outro/lugar/x.bin", temp), fs::path("/outro/lugar/x.bin"));
    EXPECT_EQ(dir_size(temp / "Jogo"), 8);
    EXPECT_EQ(dir_size(temp / "Jogo" / "y.bin"), 3);
    EXPECT_EQ(dir_size(temp / "nada"), 0);
}

// Base for the window tests. SetUp puts a recorder where the game would be launched, so a delivery
// ends in the fields below instead of a running game. A test prepares a request with `pedido`,
// builds a DownloadWindow, pumps the Tk loop with `ate` or `ate_o_fim`, then reads the fields, the
// job row, TEMP, the shelf and the log. The test thread is the one that turns the loop, so the
// window advances only while one of those helpers, or an explicit "update", runs.
class JanelaDeDownload : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        i18n::persist_language("pt");
        cat = std::make_unique<teste::CatalogoFalso>();
        cat->links_com_nome();
        // Assigned through the reference the function returns, so the 50 ms hold for the process
        // and not just for one window.
        entrega::detail::espera_cdn() = std::chrono::milliseconds(50);
        // Stands in for the launch. It copies what the delivery holds, reads the labels while
        // their widgets still exist, lets the test look around through `na_entrega`, and closes
        // the window last. The close matters twice: `ate_o_fim` waits for it, and a label can't be
        // read after it.
        ganchos().lancar = [this](Entrega& e) {
            entregue = true;
            resolvido = e.resolvido;
            origem = e.origem;
            md5 = e.md5_esperado;
            ja_guardado = e.ja_guardado;
            status_na_entrega = comando({e.janela.filho("status"), "cget", "-text"});
            jogo_na_entrega = comando({e.janela.filho("jogo"), "cget", "-text"});
            if (na_entrega) na_entrega();
            e.janela.fechar();
        };
        // With no hook here, the tests go on to a download; the ones about a ready copy install
        // their own.
        ganchos().copia_em_temp = nullptr;
    }
    // The launch hook captures this fixture by pointer, and a test's own hook may capture its
    // locals. Putting default hooks back keeps a later window from calling into destroyed objects.
    void TearDown() override { ganchos() = Ganchos{}; }

    // A catalogue row and the proxy's link of (system, file) serving `bytes`.
    PedidoDownload pedido(const std::string& sistema, const std::string& file, const std::string& bytes,
                          bool com_md5 = true) {
        // The row's size is the real length of the bytes served, so the catalogue, the link and
        // the transfer agree unless a test changes one of them afterwards.
        db::EntradaJogo e;
        e.file = file;
        e.size = static_cast<std::int64_t>(bytes.size());
        db::replace_games(sistema, {e});
        cat->arquivo(sistema, file, bytes);
        // The expected MD5 is that of these very bytes. A test that wants a mismatch either edits
        // the returned request or serves other bytes under the same name after this call.
        if (com_md5) cat->md5_do_link(sistema, file, teste::md5_de(bytes));
        // The link is asked for last because it has to carry the file and the MD5 registered just
        // above.
        return pedido_do_link(sistema, file);
    }
    PedidoDownload pedido_do_link(const std::string& sistema, const std::string& file) {
        // The proxy is queried here, before any window exists, and the answer is stored in the
        // request. Tests rely on that to edit it: they drop `bytes` to hide the size, set a huge
        // one to fail the space check, or replace `md5`.
        LinkResolvido l{file, proxy_client::get_link(sistema, file), false};
        // The destination is the name a fake ROM of this file has in the system folder, not the
        // name the proxy serves it under.
        const fs::path rom = paths::system_dir(sistema) / fakeroms::fake_rom_name(sistema, file);
        return PedidoDownload{sistema, "", "", rom, file, l, "", {}, sistema, false};
    }
    // Pumps the Tk loop until `pronto` or the time-out.
    static bool ate(const std::function<bool()>& pronto, std::chrono::seconds limite = std::chrono::seconds(40)) {
        // `pronto` is tested before the first turn of the loop, so a condition that already holds
        // costs nothing and handles no event. The deadline is looked at only between turns: a
        // predicate that sleeps, as some below do, can overrun it by its own duration.
        const auto fim = Clock::now() + limite;
        while (!pronto()) {
            if (Clock::now() > fim) return false;
            comando({"update"});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs the window until it closes or shows its error view.
    static void ate_o_fim(DownloadWindow& w) {
        // A failed ASSERT here returns from this helper alone, not from the test, which is why
        // callers still check `entregue` or `fechada()` afterwards. Either ending is accepted: a
        // closed window or an error label that exists.
        ASSERT_TRUE(ate([&] { return w.fechada() || comando({"winfo", "exists", w.rotulo_erro()}) == "1"; }));
        // The window can close or show its error before the worker has finished tidying up.
        // Waiting for the worker makes the job row, TEMP and the log stable enough to assert on.
        ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(20)));
    }
    static std::string texto(const std::string& widget) { return comando({widget, "cget", "-text"}); }
    // An archive made by 7-Zip (stored, no compression) from the (path, bytes) files, with
    // extra switches; its volumes stay in `ultimo_7z`.
    std::string sete_zip(const std::vector<std::pair<std::string, std::string>>& arquivos,
                         const std::vector<std::string>& opcoes = {}) {
        // The folder depends on the process id alone and is emptied at each call, so the volumes
        // of an earlier call are gone after the next one. The returned bytes are a copy and
        // outlive it.
        const fs::path pasta = fs::temp_directory_path() / ("tavix-7z-" + std::to_string(::getpid()));
        fs::remove_all(pasta);
        std::vector<std::string> topo;
        for (const auto& [n, b] : arquivos) {
            escrever_arquivo(pasta / "conteudo" / n, b);
            // 7-Zip is given the top-level names and walks the folders itself, so a shared folder
            // must be listed once. "Jogo/dados.bin" and "Jogo/leia.txt" give just "Jogo"; a name
            // without a slash, such as "Jogo.iso", is kept whole because `find` returns npos.
            const std::string primeiro = n.substr(0, n.find('/'));
            if (std::find(topo.begin(), topo.end(), primeiro) == topo.end()) topo.push_back(primeiro);
        }
        fs::create_directories(pasta / "saida");
        // The caller's switches come after "-mx0", so a later "-mx1" or "-m0=Deflate64" can ask
        // for a packed archive.
        std::vector<std::string> argv = {"7zz", "a", "-mx0"};
        argv.insert(argv.end(), opcoes.begin(), opcoes.end());
        argv.push_back((pasta / "saida" / "Jogo.7z").string());
        argv.insert(argv.end(), topo.begin(), topo.end());
        // Run from inside the content folder, so the paths stored in the archive are relative,
        // starting at "Jogo/" and not at the temporary folder.
        teste::rodar_ferramenta(argv, pasta / "conteudo");
        ultimo_7z = pasta / "saida";
        // With a volume switch there is no plain Jogo.7z, only numbered parts. The result is then
        // empty and the caller reads the parts from `ultimo_7z`.
        return fs::exists(ultimo_7z / "Jogo.7z") ? ler_arquivo(ultimo_7z / "Jogo.7z") : std::string();
    }
    std::string log() const { return ler_arquivo(paths::LOG_FILE); }
    // An empty result means there is no job row at all, which the tests tell apart from a row in
    // some state: a cancelled job must leave no row, a suspended one must keep it.
    std::optional<std::string> estado_do_job(const std::string& s, const std::string& f) const {
        auto j = db::get_download(s, f);
        return j ? std::optional<std::string>(j->state) : std::nullopt;
    }

    std::unique_ptr<teste::CatalogoFalso> cat;
    // Valid until the next `sete_zip`, which deletes the folder it points into.
    fs::path ultimo_7z;
    // Nothing but the launch hook sets it to true. A test that opens several windows has to clear
    // it before each one, or an earlier delivery would pass for the current one.
    bool entregue = false;
    // What would be launched: a file in TEMP, or one already on the shelf when `ja_guardado` is
    // true.
    std::optional<fs::path> resolvido;
    std::string origem;
    // Empty when the delivered bytes were not held to the catalogue's MD5, as with a backup copy.
    std::optional<std::string> md5;
    bool ja_guardado = false;
    std::string status_na_entrega;
    std::string jogo_na_entrega;
    // The only moment at which a test can see the disk and the database as the launched game
    // would. It is called through the launch hook, so it has no effect when `lancar` is null.
    std::function<void()> na_entrega;  // runs inside the hand-over, before the window closes
};

TEST_F(JanelaDeDownload, ExtractsFollowsTheDecompressSettingForExactlyThisSystem) {
    struct Caso {
        nlohmann::json ajuste;
        std::string sistema;
        std::string file;
        bool extrai;
    };
    // The first four rows have no setting and show the defaults: the .7z files are extracted, and
    // the .zip files of mame and snes are not. An entry for the system overrides its default in
    // either direction. The last row uses the key "PS4", which must not touch "ps4": the match is
    // case-sensitive.
    const std::vector<Caso> casos = {
        {nullptr, "ps4", "Jogo.7z", true},          {nullptr, "mame", "Jogo.zip", false},
        {nullptr, "ps2", "Jogo.iso.7z", true},      {nullptr, "snes", "Jogo.zip", false},
        {{{"ps4", false}}, "ps4", "Jogo.7z", false}, {{{"mame", true}}, "mame", "Jogo.zip", true},
        {{{"PS4", false}}, "ps4", "Jogo.7z", true},
    };
    for (const auto& c : casos) {
        // A null case is stored as an empty object, which also wipes the override of the case
        // before it.
        db::set_setting("decompress", c.ajuste.is_null() ? nlohmann::json::object() : c.ajuste);
        EXPECT_EQ(extracts(c.sistema, c.file), c.extrai) << c.ajuste.dump() << " " << c.sistema;
    }
}

// The normal path from first label to finished job. The archive unpacks under TEMP/Jogo, so the
// executable first sits in TEMP/Jogo/Jogo; arranging lifts the inner folder away, giving
// TEMP/Jogo/jogo.exe, and sends images/Jogo.png to the system's own images folder. The archive
// goes once its content is in place.
TEST_F(JanelaDeDownload, WholeDeliveryFlattensTheWrapperAndMovesTheArt) {
    const std::string arq = sete_zip({{"Jogo/jogo.exe", "MZ jogo"}, {"images/Jogo.png", "PNG"}});
    auto p = pedido("ps4", "Jogo.7z", arq);
    DownloadWindow w(p);
    // The first texts are read before the loop turns: the worker starts on its first turn,
    // and a download this small may already be extracting when that turn ends.
    EXPECT_EQ(texto(w.filho("cabecalho.sistema")), "PS4");
    EXPECT_EQ(texto(w.rotulo_jogo()), "Baixando: Jogo");
    EXPECT_EQ(texto(w.rotulo_tamanho()), "Tamanho: " + std::to_string(arq.size()));
    comando({"update"});
    EXPECT_EQ(comando({"winfo", "width", w.caminho()}), "460");
    EXPECT_EQ(comando({"winfo", "height", w.caminho()}), "230");
    ate_o_fim(w);

    const fs::path temp = paths::temp_dir("ps4");
    ASSERT_TRUE(entregue) << log();
    ASSERT_TRUE(resolvido);
    EXPECT_EQ(*resolvido, temp / "Jogo" / "jogo.exe");
    EXPECT_EQ(origem, "cdn");
    EXPECT_EQ(md5, teste::md5_de(arq));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
    EXPECT_EQ(ler_arquivo(paths::system_dir("ps4") / "images" / "Jogo.png"), "PNG");
    EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
    const auto job = db::get_download("ps4", "Jogo.7z");
    // The job's count must end at the archive's full length, although the archive itself is no
    // longer there to measure.
    EXPECT_EQ(job->bytes_done, static_cast<std::int64_t>(arq.size()));
    EXPECT_NE(log().find("download concluído: ps4/Jogo.7z -> " + resolvido->string()), std::string::npos) << log();
}

TEST_F(JanelaDeDownload, SplitArchiveWithoutASizeDeletesEveryPartAndClosesWithTheJobReady) {
    // With no launch hook there is nobody to close the window from outside: the window has to
    // close itself and leave the job ready.
    ganchos().lancar = nullptr;
    const std::string dados = teste::corpo_sintetico(0, 300000);
    // The content is stored unpacked, so 300000 bytes in volumes of 102400 make three parts: two
    // full ones and a shorter last one.
    sete_zip({{"Jogo/jogo.exe", dados}}, {"-v100k"});
    std::vector<std::pair<std::string, std::string>> partes;
    for (const char* n : {"Jogo.7z.001", "Jogo.7z.002", "Jogo.7z.003", "Jogo.7z.004"}) {
        // Missing part numbers are skipped, so the list matches what 7-Zip really wrote instead of
        // a fixed count.
        if (fs::exists(ultimo_7z / n)) partes.emplace_back(n, ler_arquivo(ultimo_7z / n));
    }
    ASSERT_GE(partes.size(), 3u);
    db::EntradaJogo e;
    e.file = "Jogo.7z";
    db::replace_games("ps4", {e});
    cat->partes("ps4", "Jogo.7z", partes);
    auto p = pedido_do_link("ps4", "Jogo.7z");
    // Both the number and its text are removed, and the catalogue row has no size either, so the
    // window has no source for one. The label then shows the text as it is, "?".
    p.link.link.bytes.reset();
    p.link.link.size = "?";
    // The link must list one URL for each part; with fewer, the checks below would say nothing
    // about the joined volumes.
    ASSERT_EQ(p.link.link.urls.size(), partes.size());

    DownloadWindow w(p);
    EXPECT_EQ(texto(w.rotulo_tamanho()), "Tamanho: ?");
    // Waits for the close alone. An error view would therefore end in the time-out and print the
    // log, instead of passing for an ending.
    ASSERT_TRUE(ate([&] { return w.fechada(); })) << log();
    ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(10)));

    const fs::path temp = paths::temp_dir("ps4");
    EXPECT_EQ(ler_arquivo(temp / "Jogo" / "jogo.exe"), dados);
    for (const auto& [n, b] : partes) EXPECT_FALSE(fs::exists(temp / n)) << n;
    EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
    EXPECT_NE(log().find("tamanho desconhecido"), std::string::npos);
}

TEST_F(JanelaDeDownload, DecompressDecidesAndAnUnopenablePs3IsoStaysAsItCame) {
    struct Caso {
        std::string sistema;
        std::string file;
        nlohmann::json ajuste;
        std::string arquivo;
        fs::path esperado;  // relative to TEMP
    };
    const std::string z7 = sete_zip({{"Jogo/jogo.exe", "MZ"}});
    const std::string zip = teste::zip_em_memoria({{"jogo.bin", "ROM"}});
    // Row by row: extraction switched off leaves the .7z as the game; switched on for mame it
    // unpacks a .zip that would otherwise stay whole; and a ps3 .iso whose bytes are not a disc
    // image must be delivered untouched rather than fail the game.
    const std::vector<Caso> casos = {
        {"ps4", "Jogo.7z", {{"ps4", false}}, z7, "Jogo.7z"},
        {"mame", "Jogo.zip", {{"mame", true}}, zip, "Jogo/jogo.bin"},
        {"ps3", "Jogo.iso", nlohmann::json::object(), "isto não é uma imagem de disco", "Jogo.iso"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.sistema);
        db::set_setting("decompress", c.ajuste);
        entregue = false;
        auto p = pedido(c.sistema, c.file, c.arquivo);
        DownloadWindow w(p);
        ate_o_fim(w);
        ASSERT_TRUE(entregue) << log();
        const fs::path temp = paths::temp_dir(c.sistema);
        const fs::path esperado = temp / c.esperado;
        ASSERT_TRUE(resolvido);
        // Only the entry under TEMP is compared, since the file chosen inside an extracted folder
        // is not this test's subject. The first component of "Jogo/jogo.bin" is "Jogo".
        EXPECT_EQ(temp_item(*resolvido, temp), temp / *c.esperado.begin());
        EXPECT_TRUE(fs::exists(esperado));
    }
    EXPECT_NE(log().find("o .iso fica como veio"), std::string::npos);
}

TEST_F(JanelaDeDownload, PartnerPackagesAndPs3DiscImagesAreArranged) {
    // A PS3 disc image made by xorriso.
    teste::PastaTemporaria t;
    escrever_arquivo(t.caminho() / "disco" / "PS3_DISC.SFB", "sfb");
    escrever_arquivo(t.caminho() / "disco" / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "eboot");
    const fs::path iso = t.caminho() / "Jogo.iso";
    // Run from the "disco" folder with "." as the source, so PS3_GAME and PS3_DISC.SFB land at the
    // root of the image.
    teste::rodar_ferramenta({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso.string(), "."},
                            t.caminho() / "disco");
    const std::string imagem = ler_arquivo(iso);

    struct Caso {
        std::string nome;
        std::string sistema;
        std::string file;
        // A function, so that an archive is built only when its case runs.
        std::function<std::string()> arquivo;
        fs::path item;                  // TEMP item holding the launchable
        fs::path arquivo_esperado;      // relative to TEMP
        std::vector<fs::path> ausentes;  // relative to TEMP
    };
    // In the partner package the launcher's folder becomes TEMP/Jogo, and the installed files move
    // beside it, from Sistema/roms/Installars/Jogo to Jogo/jogo; the emptied Sistema tree must be
    // gone. A disc image that came inside an archive is unpacked as "Jogo (disco)", and TEMP/Jogo,
    // where the archive was extracted, disappears. A loose image has no such folder in its way and
    // takes the name "Jogo".
    const std::vector<Caso> casos = {
        {"pacote do parceiro", "xboxone", "Jogo.7z",
         [&] {
             return sete_zip({{"Sistema/roms/xboxone/gamelist.xml", "<gameList/>"},
                              {"Sistema/roms/xboxone/images/Outro.png", "png"},
                              {"Sistema/roms/xboxone/Jogo.bat", "@echo off\r\ncd /d \"..\\Installars\\Jogo\"\r\nstart Jogo.exe\r\n"},
                              {"Sistema/roms/Installars/Jogo/Jogo.exe", "MZ"}});
         },
         "Jogo/Jogo.bat", "Jogo/jogo/Jogo.exe", {"Jogo/Sistema", "Jogo.7z"}},
        {"imagem de PS3 num pacote", "ps3", "Jogo.7z", [&] { return sete_zip({{"Jogo.iso", imagem}}); },
         "Jogo (disco)", "Jogo (disco)/PS3_GAME/USRDIR/EBOOT.BIN", {"Jogo", "Jogo.7z"}},
        {"imagem de PS3 solta", "ps3", "Jogo.iso", [&] { return imagem; }, "Jogo",
         "Jogo/PS3_GAME/USRDIR/EBOOT.BIN", {"Jogo.iso"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        entregue = false;
        auto p = pedido(c.sistema, c.file, c.arquivo());
        DownloadWindow w(p);
        ate_o_fim(w);
        ASSERT_TRUE(entregue) << log();
        const fs::path temp = paths::temp_dir(c.sistema);
        ASSERT_TRUE(resolvido);
        // The partner case names the launcher itself, one level below the TEMP entry, and must
        // match exactly. For the disc images the item is the entry under TEMP, and the launchable
        // may be anywhere inside it.
        if (c.item.filename() == "Jogo.bat") {
            EXPECT_EQ(*resolvido, temp / c.item);
        } else {
            EXPECT_EQ(temp_item(*resolvido, temp), temp / c.item);
        }
        EXPECT_TRUE(fs::exists(temp / c.arquivo_esperado));
        for (const auto& a : c.ausentes) EXPECT_FALSE(fs::exists(temp / a)) << a;
    }
    EXPECT_NE(log().find("pacote do parceiro normalizado: Jogo.bat"), std::string::npos);
}

// The window must not leave a child process behind. The fake tool writes its process id and then
// hangs, so the extraction can end only by being stopped.
TEST_F(JanelaDeDownload, ClosingDuringTheExtractionStopsTheToolBeforeTheRunnerEnds) {
    // A 7-Zip in the application's tools folder that never finishes on its own.
    const fs::path pid = raiz() / "7zz.pid";
    const fs::path ferramenta = paths::UTILITARIOS_DIR / "7zz";
    teste::sete_zip_sem_fim(ferramenta, pid, false);
    auto p = pedido("ps4", "Jogo.7z", "7z que a ferramenta falsa nunca termina");
    DownloadWindow w(p);
    // Both conditions are needed: the id file shows that the tool is running, and the label that
    // the window has reached its extraction stage. Cancelling earlier would exercise another path.
    ASSERT_TRUE(ate([&] { return fs::exists(pid) && texto(w.rotulo_status()).rfind("Extraindo", 0) == 0; })) << log();
    const int processo = std::stoi(ler_arquivo(pid));

    const auto inicio = Clock::now();
    w.on_cancel();
    // The limit allowed is 30 s but the call has to return in under 15, so a return by time-out
    // cannot pass for a worker that really stopped.
    w.depois_de_fechar(std::chrono::seconds(30));
    EXPECT_LT(Clock::now() - inicio, std::chrono::seconds(15));
    // A wait of zero only asks whether the worker has ended, and by now it must have.
    EXPECT_TRUE(w.esperar_trabalho(std::chrono::milliseconds(0)));
    // The entry in /proc stays while a dead child has not been waited for, so this shows that the
    // tool was both killed and reaped.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(processo)));
    EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
    EXPECT_FALSE(fs::exists(paths::temp_dir("ps4") / "Jogo"));
    EXPECT_NE(log().find("extração em andamento: cancelando antes de sair"), std::string::npos);
}

// What the worker finds when it is about to check the MD5: the overlapping extraction has
// produced `sinal` (bounded wait), the job is still "downloaded" and the art still in the
// package.
struct AntesDoMd5 {
    bool sinal_visto = false;
    // Empty when there was no job row at that moment.
    std::optional<std::string> estado;
    bool arte_ja_movida = false;
};

void esperar_antes_do_md5(AntesDoMd5& visto, const fs::path& sinal) {
    // The hook runs on the worker, just before the check, and holds the check back while it waits.
    // It keeps a reference to `visto` but its own copy of `sinal`, so the caller's record must
    // outlive it; callers set the hook back to null once the worker has ended. It only records,
    // and the test thread does the asserting.
    detail::antes_de_conferir_md5() = [&visto, sinal] {
        // Bounded, so an extraction that never writes fails the test through `sinal_visto` instead
        // of hanging the worker.
        const auto fim = Clock::now() + std::chrono::seconds(20);
        while (!fs::exists(sinal) && Clock::now() < fim)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        visto.sinal_visto = fs::exists(sinal);
        const auto j = db::get_download("ps4", "Jogo.7z");
        visto.estado = j ? std::optional<std::string>(j->state) : std::nullopt;
        visto.arte_ja_movida = fs::exists(paths::system_dir("ps4") / "images" / "Jogo.png");
    };
}

TEST_F(JanelaDeDownload, TheExtractionOverlapsTheMd5CheckAndOnlyAConfirmedPackageIsArranged) {
    const std::string arq = sete_zip({{"Jogo/jogo.exe", "MZ jogo"}, {"images/Jogo.png", "PNG"}});
    auto p = pedido("ps4", "Jogo.7z", arq);
    const fs::path temp = paths::temp_dir("ps4");
    AntesDoMd5 visto;
    // The doubled folder is deliberate: this is where the extraction writes, before the wrapper is
    // flattened. Finding the file there shows that extraction has begun while arranging has not.
    esperar_antes_do_md5(visto, temp / "Jogo" / "Jogo" / "jogo.exe");
    DownloadWindow w(p);
    ate_o_fim(w);
    detail::antes_de_conferir_md5() = nullptr;

    EXPECT_TRUE(visto.sinal_visto) << log();
    // With the check held back, the job must still be at "downloaded" and the art still inside the
    // package: unpacking early is allowed, publishing early is not. After the check the same files
    // are in their final places.
    EXPECT_EQ(visto.estado, db::STATE_DOWNLOADED);
    EXPECT_FALSE(visto.arte_ja_movida);
    ASSERT_TRUE(entregue) << log();
    EXPECT_EQ(*resolvido, temp / "Jogo" / "jogo.exe");
    EXPECT_EQ(ler_arquivo(paths::system_dir("ps4") / "images" / "Jogo.png"), "PNG");
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
    EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
}

// Unpacking ahead of the check means that a bad archive already has files on disk when it is found
// out. Here the extraction has finished in one case and can never finish in the other; both must
// end with the same error and with no folder, archive, art, job row or installed mark.
TEST_F(JanelaDeDownload, AWrongMd5StopsTheOverlappingExtractionAndLeavesNothingBehind) {
    const fs::path temp = paths::temp_dir("ps4");
    const fs::path pid = raiz() / "7zz.pid";
    const fs::path ferramenta = paths::UTILITARIOS_DIR / "7zz";
    struct Caso {
        std::string nome;
        bool ferramenta_sem_fim;  // a 7-Zip that writes a file, then never ends
    };
    for (const Caso& c : {Caso{"7zz real, já terminado", false}, Caso{"7zz ainda extraindo", true}}) {
        SCOPED_TRACE(c.nome);
        // Both files are removed before each case, so the first one finds no fake tool, and an old
        // id file cannot stand for a tool that has not started yet.
        fs::remove(pid);
        fs::remove(ferramenta);
        if (c.ferramenta_sem_fim) teste::sete_zip_sem_fim(ferramenta, pid, true);
        auto p = pedido("ps4", "Jogo.7z", sete_zip({{"Jogo/jogo.exe", "MZ jogo"}, {"images/Jogo.png", "PNG"}}));
        // Set on the request after the link was resolved, so the bytes arrive whole and just the
        // comparison fails.
        p.link.link.md5 = std::string(32, '0');
        // Without a size the archive is not extracted while it downloads: the tool runs
        // during the check.
        if (c.ferramenta_sem_fim) p.link.link.bytes.reset();
        AntesDoMd5 visto;
        // The hanging tool is recognised by its id file, the real extraction by the file it has
        // unpacked.
        esperar_antes_do_md5(visto, c.ferramenta_sem_fim ? pid : temp / "Jogo" / "Jogo" / "jogo.exe");
        entregue = false;
        DownloadWindow w(p);
        ate_o_fim(w);
        detail::antes_de_conferir_md5() = nullptr;

        EXPECT_TRUE(visto.sinal_visto) << log();
        ASSERT_FALSE(w.fechada()) << log();
        EXPECT_EQ(texto(w.rotulo_erro()), "Arquivo corrompido (hash não confere). Tente novamente.");
        EXPECT_FALSE(entregue);
        if (c.ferramenta_sem_fim) {
            // This fake tool's id file may hold more than the number, so the text is cut at the
            // first line break. The process has to be gone by the time the error is shown.
            EXPECT_FALSE(fs::exists("/proc/" + ler_arquivo(pid).substr(0, ler_arquivo(pid).find('\n'))));
        }
        EXPECT_FALSE(fs::exists(temp / "Jogo"));
        EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
        EXPECT_FALSE(fs::exists(paths::system_dir("ps4") / "images" / "Jogo.png"));
        EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
        const auto jogo = db::get_game("ps4", "Jogo.7z");
        // Passes both when the catalogue has no row and when it has one that is not marked as
        // installed.
        EXPECT_FALSE(jogo && jogo->installed);
        comando({w.botao_ok(), "invoke"});
    }
}

// Random bytes that no method packs: the archive is as large as its content.
std::string aleatorio(std::size_t n, unsigned semente) {
    std::string s(n, '\0');
    unsigned x = semente;
    for (auto& c : s) {
        // Unsigned arithmetic wraps by definition, so one seed gives the same bytes on each run;
        // tests build the sequence a second time to compare with it. The byte is taken from bit 16
        // upwards because the low bits of such a generator repeat after short cycles.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The point is the overlap: unpacking has to be visible in the status line while bytes are still
// arriving, and logged as done during the download. At 1 MiB a second the 3 MiB take about three
// seconds, which gives the loop time to see it.
TEST_F(JanelaDeDownload, A7zAndAZipAreExtractedWhileTheySlowlyArriveAndTheStatusSaysSo) {
    const std::string dados = aleatorio(3u << 20, 11);
    for (const std::string& nome : {std::string("Jogo.7z"), std::string("Jogo.zip")}) {
        SCOPED_TRACE(nome);
        const std::vector<std::string> opcoes = nome == "Jogo.zip" ? std::vector<std::string>{"-tzip"}
                                                                   : std::vector<std::string>{};
        // With "-tzip" 7-Zip writes a ZIP under the name it is given.
        const std::string arq = sete_zip({{"Jogo/dados.bin", dados}, {"Jogo/leia.txt", "leia"}}, opcoes);
        auto p = pedido("ps4", nome, arq);
        cat->cdn_lenta("ps4", nome, 1u << 20);
        entregue = false;
        bool disse = false;
        DownloadWindow w(p);
        ASSERT_TRUE(ate([&] {
            // A closed window's labels are gone: it is read only while it is open.
            if (w.fechada()) return true;
            // Kept once seen, because the status line moves on to other texts before the window
            // closes.
            disse = disse || texto(w.rotulo_status()).find("extraindo enquanto baixa") != std::string::npos;
            return comando({"winfo", "exists", w.rotulo_erro()}) == "1";
        }));
        ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(20)));
        ASSERT_TRUE(entregue) << log();
        EXPECT_TRUE(disse);
        EXPECT_NE(log().find("extraído durante o download: " + nome), std::string::npos) << log();
        const fs::path temp = paths::temp_dir("ps4");
        // Comparing digests keeps a failure message short; the content is 3 MiB of binary.
        EXPECT_EQ(teste::md5_de(ler_arquivo(temp / "Jogo" / "dados.bin")), teste::md5_de(dados));
        EXPECT_EQ(ler_arquivo(temp / "Jogo" / "leia.txt"), "leia");
        EXPECT_FALSE(fs::exists(temp / nome));
        EXPECT_EQ(estado_do_job("ps4", nome), db::STATE_READY);
        // Both archive names unpack to the same TEMP/Jogo, so the first result must go or it could
        // satisfy the checks of the second case.
        fs::remove_all(temp / "Jogo");
        db::delete_download("ps4", nome);
    }
}

TEST_F(JanelaDeDownload, ADamagedByteNearTheEndStopsTheExtractionAndLeavesNothing) {
    const std::string arq = sete_zip({{"Jogo/dados.bin", aleatorio(3u << 20, 12)}, {"Jogo/leia.txt", "leia"}});
    auto p = pedido("ps4", "Jogo.7z", arq);
    std::string danificado = arq;
    // Nine tenths of the way in, the position falls inside the random content that makes up nearly
    // all of the archive. The exclusive-or with a value other than zero is sure to change the
    // byte.
    danificado[danificado.size() * 9 / 10] ^= 0x5a;
    // Serves the damaged bytes under the same name after the request was built, so the link still
    // carries the MD5 of the intact archive.
    cat->arquivo("ps4", "Jogo.7z", danificado);
    cat->cdn_lenta("ps4", "Jogo.7z", 2u << 20);
    const fs::path temp = paths::temp_dir("ps4");
    // When the check begins, the extraction that ran during the download has written.
    bool ja_extraido = false;
    // Shows that unpacking had really written something before the check began; without it, the
    // empty TEMP below would prove nothing. The lambda refers to locals, hence the reset to null
    // after the run.
    detail::antes_de_conferir_md5() = [&] { ja_extraido = fs::exists(temp / "Jogo" / "Jogo" / "dados.bin"); };
    DownloadWindow w(p);
    ate_o_fim(w);
    detail::antes_de_conferir_md5() = nullptr;
    EXPECT_TRUE(ja_extraido);
    ASSERT_FALSE(w.fechada()) << log();
    EXPECT_EQ(texto(w.rotulo_erro()), "Arquivo corrompido (hash não confere). Tente novamente.");
    EXPECT_FALSE(entregue);
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z.part"));
    EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
    const auto jogo = db::get_game("ps4", "Jogo.7z");
    EXPECT_FALSE(jogo && jogo->installed);
    comando({w.botao_ok(), "invoke"});
}

TEST_F(JanelaDeDownload, CancelInTheMiddleOfTheDownloadStopsTheExtractionAndDeletesWhatItWrote) {
    const std::string arq = sete_zip({{"Jogo/dados.bin", aleatorio(4u << 20, 13)}, {"Jogo/leia.txt", "leia"}});
    auto p = pedido("ps4", "Jogo.7z", arq);
    cat->cdn_lenta("ps4", "Jogo.7z", 512u << 10);
    const fs::path temp = paths::temp_dir("ps4");
    DownloadWindow w(p);
    // Cancels at the first sign of unpacked content. The 4 MiB take about eight seconds at 512 KiB
    // a second, so the transfer is still far from its end.
    ASSERT_TRUE(ate([&] { return fs::exists(temp / "Jogo" / "Jogo" / "dados.bin"); })) << log();
    comando({w.botao_cancelar(), "invoke"});
    EXPECT_TRUE(w.fechada());
    // What the runner calls after the window is gone. The files are checked after it, since
    // closing the window only asks the worker to stop.
    w.depois_de_fechar(std::chrono::seconds(30));
    ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(20)));
    EXPECT_FALSE(entregue);
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z.part"));
    EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
    EXPECT_NE(log().find("download cancelado: ps4/Jogo.7z"), std::string::npos);
}

// True once the CDN was asked for a range with an end: the archive's index, ahead of the
// download.
bool pediu_o_indice(const teste::CatalogoFalso& cat, const std::string& sistema, const std::string& nome) {
    // An ordinary resume asks for "bytes=1200-", ending in a dash, while a request for a known
    // stretch ends in a digit. That last character is the whole distinction. A missing or empty
    // header does not count.
    for (const auto& p : cat.pedidos_cdn(sistema, nome)) {
        const auto r = p.cabecalho("Range");
        if (r && !r->empty() && r->back() != '-') return true;
    }
    return false;
}

// 2 bytes a second, closed after 30 s so that a wait for it cannot hang the run.
const teste::CatalogoFalso::FaixaLenta INDICE_A_CONTA_GOTAS{.bytes_por_segundo = 2, .cortar_apos = 60};

// The index is read ahead by a connection of its own. The game may use it but must not depend on
// it: once the whole archive is on disk, a slow index request has to be abandoned instead of
// waited for.
TEST_F(JanelaDeDownload, AnIndexThatTricklesOrStallsDoesNotHoldTheGameOnceTheArchiveHasLanded) {
    const std::string arq = sete_zip({{"Jogo/dados.bin", aleatorio(3u << 20, 18)}, {"Jogo/leia.txt", "leia"}});
    const fs::path temp = paths::temp_dir("ps4");
    struct Caso {
        std::string nome;
        teste::CatalogoFalso::FaixaLenta faixa;
    };
    for (const Caso& c : {Caso{"2 bytes por segundo", INDICE_A_CONTA_GOTAS},
                          Caso{"70 s de silêncio", {.espera_antes = std::chrono::seconds(70)}}}) {
        SCOPED_TRACE(c.nome);
        auto p = pedido("ps4", "Jogo.7z", arq);
        cat->cdn_lenta("ps4", "Jogo.7z", 1u << 20);
        cat->faixas_lentas_cdn("ps4", "Jogo.7z", c.faixa);
        // Forgets the requests of the case before, so that `pediu_o_indice` below answers for this
        // window alone.
        cat->servidor().limpar_pedidos();
        entregue = false;
        // The first is stamped by the hook before the MD5 check, when the whole file has landed,
        // and the second inside the hand-over. They are read only after `ate_o_fim`, when neither
        // hook can still be running.
        Clock::time_point chegou{}, entregou{};
        detail::antes_de_conferir_md5() = [&] { chegou = Clock::now(); };
        na_entrega = [&] { entregou = Clock::now(); };
        DownloadWindow w(p);
        ate_o_fim(w);
        detail::antes_de_conferir_md5() = nullptr;
        na_entrega = nullptr;
        ASSERT_TRUE(entregue) << log();
        EXPECT_TRUE(pediu_o_indice(*cat, "ps4", "Jogo.7z"));
        // From the archive's landing to the hand-over: the check and the last entries.
        EXPECT_LT(entregou - chegou, std::chrono::seconds(10));
        EXPECT_NE(log().find("extraído durante o download: Jogo.7z"), std::string::npos) << log();
        EXPECT_EQ(ler_arquivo(temp / "Jogo" / "leia.txt"), "leia");
        EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
        fs::remove_all(temp / "Jogo");
        db::delete_download("ps4", "Jogo.7z");
    }
}

TEST_F(JanelaDeDownload, CancelWhileTheIndexTricklesEndsWithinASecondAndLeavesNothing) {
    const std::string arq = sete_zip({{"Jogo/dados.bin", aleatorio(4u << 20, 19)}, {"Jogo/leia.txt", "leia"}});
    auto p = pedido("ps4", "Jogo.7z", arq);
    cat->cdn_lenta("ps4", "Jogo.7z", 512u << 10);
    cat->faixas_lentas_cdn("ps4", "Jogo.7z", INDICE_A_CONTA_GOTAS);
    const fs::path temp = paths::temp_dir("ps4");
    DownloadWindow w(p);
    // The cancel comes as soon as the index request is seen, so its slow answer is still pending
    // when the worker is told to stop.
    ASSERT_TRUE(ate([&] { return pediu_o_indice(*cat, "ps4", "Jogo.7z"); })) << log();
    const auto inicio = Clock::now();
    comando({w.botao_cancelar(), "invoke"});
    EXPECT_TRUE(w.fechada());
    w.depois_de_fechar(std::chrono::seconds(40));
    // Measured from the click and far below the 30 s the trickle would last: a worker blocked
    // reading those bytes would go past it. The limit of 40 s given above only keeps a failing run
    // from hanging.
    EXPECT_LT(Clock::now() - inicio, std::chrono::milliseconds(1500));
    ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(40)));
    EXPECT_FALSE(entregue);
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z.part"));
    EXPECT_FALSE(fs::exists(jobs::detail::caminho_do_lockfile(temp, "Jogo.7z")));
    EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
}

// The transfer stalls (the server sends nothing more, the connection open) and the player
// cancels: the run's end after the window (depois_de_fechar) comes within a second, with the
// job discarded and nothing of it left in TEMP: no partial file, no game folder, no lockfile,
// no row. A 7z extracted while it lands, and a ZIP under 2 MiB.
TEST_F(JanelaDeDownload, CancelDuringAStallEndsWithinASecondAndLeavesNothing) {
    struct Caso {
        const char* nome;
        std::string sistema;
        std::string file;
        std::string bytes;
        // How many bytes the server sends before it goes silent: 1 MiB of about 3 MiB in the first
        // case, 256 KiB of about 1 MiB in the second.
        std::uint64_t chega;
    };
    const Caso casos[] = {
        {"7z", "ps4", "Jogo.7z",
         sete_zip({{"Jogo/dados.bin", aleatorio(3u << 20, 21)}, {"Jogo/leia.txt", "leia"}}), 1u << 20},
        {"zip abaixo de 2 MiB", "ps4", "Jogo.zip",
         teste::zip_em_memoria({{"Jogo/dados.bin", aleatorio(1u << 20, 22)}}), 256u << 10},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto p = pedido(c.sistema, c.file, c.bytes);
        cat->cdn_parada(c.sistema, c.file, c.chega);
        const fs::path temp = paths::temp_dir(c.sistema);
        DownloadWindow w(p);
        // This is the server's count; what it has sent may not have reached the file yet. The wait
        // for the job state and the short sleep after it cover that gap, so the cancel meets a
        // transfer that is waiting and not one that is still writing.
        ASSERT_TRUE(ate([&] { return cat->enviado_cdn(c.sistema, c.file) >= c.chega; })) << log();
        // The bytes that came are on the disk: the transfer waits for more.
        ASSERT_TRUE(ate([&] { return estado_do_job(c.sistema, c.file) == db::STATE_DOWNLOADING; })) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto inicio = Clock::now();
        comando({w.botao_cancelar(), "invoke"});
        EXPECT_TRUE(w.fechada());
        w.depois_de_fechar();
        EXPECT_LT(Clock::now() - inicio, std::chrono::milliseconds(1500));
        EXPECT_FALSE(entregue);
        std::vector<std::string> restos;
        std::error_code ec;
        // The error code replaces an exception: if TEMP itself is gone, the iterator sets it, the
        // loop does not run and the folder counts as empty.
        for (fs::directory_iterator it(temp, ec), fim; !ec && it != fim; it.increment(ec))
            restos.push_back(it->path().filename().string());
        EXPECT_TRUE(restos.empty()) << ::testing::PrintToString(restos);
        EXPECT_FALSE(db::get_download(c.sistema, c.file)) << log();
        EXPECT_NE(log().find("download cancelado: " + c.sistema + "/" + c.file), std::string::npos) << log();
        ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(10)));
        // A failed case may have left a worker or files behind, and the next one would only report
        // their consequences.
        if (HasFailure()) return;
    }
}

// The archive is packed with Deflate64 to make the streaming extraction give up. That must cost
// the player nothing: the download goes on, the 7-Zip tool unpacks the finished file, and the log
// keeps the trace of the change.
TEST_F(JanelaDeDownload, AnArchiveTheLibraryCannotStreamIsExtractedByTheToolAfterTheDownload) {
    const std::string arq = sete_zip({{"Jogo/jogo.bin", aleatorio(3u << 20, 14)}}, {"-m0=Deflate64"});
    auto p = pedido("ps4", "Jogo.7z", arq);
    DownloadWindow w(p);
    ate_o_fim(w);
    ASSERT_TRUE(entregue) << log();
    EXPECT_NE(log().find("extração durante o download desistiu"), std::string::npos) << log();
    const fs::path jogo = paths::temp_dir("ps4") / "Jogo" / "jogo.bin";
    // The same seed and length give the original bytes again, so they need not be kept in a
    // variable.
    EXPECT_EQ(teste::md5_de(ler_arquivo(jogo)), teste::md5_de(aleatorio(3u << 20, 14)));
    EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
}

// What a download stopped for lack of room leaves: the out-of-space message, nothing
// extracted, the partial file kept under a suspended job that resumes it.
void sem_espaco_deixa_o_parcial(DownloadWindow& w, const fs::path& temp, const std::string& nome, std::int64_t total,
                                std::uint64_t enviado) {
    // The ASSERTs in this helper return from it alone; the calling test goes on.
    ASSERT_FALSE(w.fechada());
    const std::string sem_espaco = "Não há espaço para instalar este jogo.";
    // Compared as a prefix, because the message goes on with details after this sentence.
    EXPECT_EQ(comando({w.rotulo_erro(), "cget", "-text"}).substr(0, sem_espaco.size()), sem_espaco);
    EXPECT_LT(enviado, static_cast<std::uint64_t>(total));
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / nome));
    ASSERT_TRUE(fs::exists(temp / (nome + ".part")));
    EXPECT_LT(fs::file_size(temp / (nome + ".part")), static_cast<std::uintmax_t>(total));
    const auto job = db::get_download("ps4", nome);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, db::STATE_SUSPENDED);
    // The row records the final name, not the one ending in ".part": the suffix is added when the
    // partial file is looked for.
    EXPECT_EQ(job->temp_path.value_or(""), (temp / nome).string());
}

TEST_F(JanelaDeDownload, AnExtractionOutOfRoomStopsTheDownloadAtOnceAndTheKeptPartResumesLater) {
    // 1 MiB and 6 MiB that no method packs around an entry that unpacks to 48 MiB from a
    // few kilobytes: fourteen seconds at this CDN's pace. 26 MiB of disk pass the check before
    // the download (the archive times 3.2); the middle entry beside the whole archive does
    // not fit.
    const std::string zeros(48u << 20, '\0');
    const std::string arq = sete_zip({{"Jogo/a_dados.bin", aleatorio(1u << 20, 15)},
                                      {"Jogo/b_zeros.bin", zeros},
                                      {"Jogo/c_dados.bin", aleatorio(6u << 20, 17)}},
                                     {"-mx1"});
    const auto total = static_cast<std::int64_t>(arq.size());
    auto p = pedido("ps4", "Jogo.7z", arq);
    cat->cdn_lenta("ps4", "Jogo.7z", 512u << 10);
    const fs::path temp = paths::temp_dir("ps4");
    // Declared outside the block because the small disk takes its files with it when the scope
    // ends; the partial file survives only in this string.
    std::string parcial;
    {
        teste::DiscoPequeno disco(temp, 26u << 20);
        if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
        DownloadWindow w(p);
        ate_o_fim(w);
        // Well before the end of the file (the index's ranges included).
        const auto enviado = cat->enviado_cdn("ps4", "Jogo.7z");
        EXPECT_LT(enviado, static_cast<std::uint64_t>(total / 2)) << log();
        sem_espaco_deixa_o_parcial(w, temp, "Jogo.7z", total, enviado);
        EXPECT_NE(log().find("download parado pela extração"), std::string::npos) << log();
        // The player reads what the game needs and what the disk has, not the extraction's
        // own budget ("0 B livres" while the disk has room).
        const auto need = espaco_necessario(total, extracts("ps4", "Jogo.7z"), 0,
                                            static_cast<std::int64_t>(fs::file_size(temp / "Jogo.7z.part")));
        EXPECT_NE(log().find("espaco insuficiente: precisa " + std::to_string(need) + " bytes"), std::string::npos)
            << log();
        EXPECT_EQ(comando({w.rotulo_erro(), "cget", "-text"}).find(" 0 B livres"), std::string::npos);
        EXPECT_FALSE(entregue);
        parcial = ler_arquivo(temp / "Jogo.7z.part");
        // Closed while the small disk is still in place, before the scope takes it away.
        w.fechar();
    }
    // Room is made (the small disk goes; its partial file is put back where it was): the
    // next run resumes it and delivers the game.
    ASSERT_FALSE(parcial.empty());
    escrever_arquivo(temp / "Jogo.7z.part", parcial);
    cat->cdn_lenta("ps4", "Jogo.7z", 0);
    DownloadWindow w(p);
    ate_o_fim(w);
    ASSERT_TRUE(entregue) << log();
    EXPECT_EQ(ler_arquivo(temp / "Jogo" / "b_zeros.bin"), zeros);
    EXPECT_EQ(estado_do_job("ps4", "Jogo.7z"), db::STATE_READY);
    bool retomou = false;
    // The proof of a resume is a request that starts exactly where the saved bytes end: for a part
    // of N bytes the header is "bytes=N-". A fresh download would also deliver the game, so the
    // files alone would not show the difference.
    for (const auto& r : cat->pedidos_cdn("ps4", "Jogo.7z"))
        retomou = retomou || r.cabecalho("Range") == "bytes=" + std::to_string(parcial.size()) + "-";
    EXPECT_TRUE(retomou);
}

TEST_F(JanelaDeDownload, ADiskThatFillsUnderTheDownloadStopsTheExtractionAndKeepsThePart) {
    const std::string arq = sete_zip({{"Jogo/dados.bin", aleatorio(8u << 20, 16)}});
    const auto total = static_cast<std::int64_t>(arq.size());
    auto p = pedido("ps4", "Jogo.7z", arq);
    cat->cdn_lenta("ps4", "Jogo.7z", 1u << 20);
    const fs::path temp = paths::temp_dir("ps4");
    // The check before the download asks for 3.2 times the 8 MiB, or 25.6 MiB, so 28 MiB let it
    // start. The space runs out only when the filler file is written.
    teste::DiscoPequeno disco(temp, 28u << 20);
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    const fs::path parte = temp / "Jogo.7z.part";
    const fs::path extraido = temp / "Jogo" / "Jogo" / "dados.bin";
    DownloadWindow w(p);
    // Paused once the extraction has written; it catches up with what landed, so the next
    // write to the full disk is the download's own.
    ASSERT_TRUE(ate([&] { return paths::tamanho(extraido) >= (1u << 20); })) << log();
    comando({w.botao_pausa(), "invoke"});
    // Two things must hold at once: the partial file did not grow for 300 ms, and the unpacked
    // file is within 64 KiB of it. The archive is stored, so the two sizes can be compared
    // directly.
    ASSERT_TRUE(ate([&] {
        const auto agora = paths::tamanho(parte);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return paths::tamanho(parte) == agora && paths::tamanho(extraido) + 64 * 1024 >= agora;
    })) << log();
    // Another program fills the disk.
    {
        const std::string bloco(64 * 1024, 'x');
        FILE* f = std::fopen((temp / "enchimento").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // Stops at the first short write or failed flush. The flush in each round pushes the block
        // out of the C library's buffer, so the full disk is noticed here and not at the close.
        while (std::fwrite(bloco.data(), 1, bloco.size(), f) == bloco.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    // The second press resumes the transfer, whose next write then meets a disk with no room.
    comando({w.botao_pausa(), "invoke"});
    ate_o_fim(w);
    sem_espaco_deixa_o_parcial(w, temp, "Jogo.7z", total, cat->enviado_cdn("ps4", "Jogo.7z"));
    EXPECT_NE(log().find("download sem espaço"), std::string::npos) << log();
    // No other source was tried on a full disk.
    EXPECT_EQ(cat->pedidos_de_stream("ps4", "Jogo.7z", false), 0u);
    w.fechar();
}

TEST_F(JanelaDeDownload, ABackupCopyIsNotCheckedAgainstTheCatalogueMd5) {
    auto p = pedido("snes", "Jogo.zip", "bytes do catálogo");
    // The 404 from the CDN and the 410 from the stream close both usual sources, which leaves the
    // backup list as the only way to the file.
    cat->roteiro_cdn("snes", "Jogo.zip", {R{.status = 404}});
    cat->falhar_stream("snes", "Jogo.zip", 410);
    cat->servidor().rota("/reserva/Jogo.zip", teste::Rota{.corpo = "outro dump do jogo"});
    // The list maps system, then file name, to an array of URLs; the one given points at the route
    // just added.
    escrever_arquivo(paths::DATA_DIR / "reserva_archive.json",
                     nlohmann::json{{"snes", {{"Jogo.zip", {cat->servidor().url("/reserva/Jogo.zip")}}}}}.dump());
    DownloadWindow w(p);
    ate_o_fim(w);
    ASSERT_TRUE(entregue) << log();
    // The bytes differ from the catalogue's on purpose. A backup is another dump, so the hand-over
    // reports its origin and carries no MD5; holding it to the catalogue's value would reject a
    // good file.
    EXPECT_EQ(origem, "archive");
    EXPECT_FALSE(md5);
    EXPECT_EQ(ler_arquivo(*resolvido), "outro dump do jogo");
    EXPECT_EQ(estado_do_job("snes", "Jogo.zip"), db::STATE_READY);
}

TEST_F(JanelaDeDownload, TheDownloadStartsOnTheLoopsFirstTurnWithoutWaitingForIt) {
    auto p = pedido("snes", "Jogo.zip", "bytes do jogo");
    DownloadWindow w(p);
    // Nothing starts before the loop turns: a window closed by then starts no job.
    EXPECT_FALSE(db::get_download("snes", "Jogo.zip"));
    // One turn of the loop, then none until the request reaches the CDN: the worker must
    // already be running after that turn, with no timer left for the loop to fire.
    comando({"update"});
    // Sleeps without turning the loop. If the request needed a second turn, the list would stay
    // empty until the deadline and the count below would fail.
    const auto fim = Clock::now() + std::chrono::seconds(10);
    while (cat->pedidos_cdn("snes", "Jogo.zip").empty() && Clock::now() < fim)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cat->pedidos_cdn("snes", "Jogo.zip").size(), 1u) << log();
    ate_o_fim(w);
    ASSERT_TRUE(entregue) << log();
    EXPECT_EQ(ler_arquivo(*resolvido), "bytes do jogo");
}

TEST_F(JanelaDeDownload, PauseTurnsGreenStopsThePartAndCancelWhilePausedClosesAtOnce) {
    const std::string dados = teste::corpo_sintetico(0, 4 * 1048576);
    auto p = pedido("snes", "Jogo.zip", dados);
    // At 256 KiB a second the 4 MiB take sixteen seconds, enough for the pause and the cancel to
    // come in the middle.
    cat->cdn_lenta("snes", "Jogo.zip", 256 * 1024);
    const fs::path parte = paths::temp_dir("snes") / "Jogo.zip.part";
    DownloadWindow w(p);
    ASSERT_TRUE(ate([&] { return texto(w.rotulo_status()).find('%') != std::string::npos; })) << log();

    comando({w.botao_pausa(), "invoke"});
    EXPECT_EQ(texto(w.botao_pausa()), "▶  Retomar");
    EXPECT_EQ(comando({w.botao_pausa(), "cget", "-background"}), tk::GREEN);
    // The part stops growing once the block in flight is written.
    std::uintmax_t antes = 0;
    // Waits for two equal sizes 400 ms apart, as the block already in flight may still be written
    // after the click. A size of zero does not count, or a download that had not begun would look
    // paused.
    ASSERT_TRUE(ate([&] {
        const auto agora = paths::tamanho(parte);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const bool parado = agora > 0 && paths::tamanho(parte) == agora;
        antes = agora;
        return parado;
    }));
    // A second, longer look: the size found at rest must hold, so the pause lasts and is not a gap
    // between two blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(paths::tamanho(parte), antes);
    EXPECT_LT(antes, dados.size());

    // A paused worker is waiting to be resumed; the cancel has to wake it, or the wait below would
    // run out.
    comando({w.botao_cancelar(), "invoke"});
    EXPECT_TRUE(w.fechada());
    ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(10)));
    EXPECT_FALSE(db::get_download("snes", "Jogo.zip"));
    EXPECT_FALSE(fs::exists(parte));
    EXPECT_FALSE(entregue);
    EXPECT_NE(log().find("janela de download fechada pelo usuário: snes/Jogo.zip"), std::string::npos);
    EXPECT_NE(log().find("download cancelado: snes/Jogo.zip"), std::string::npos);
}

// A small game whose first half arrives at once and whose transfer then stalls: while it
// waits the window shows the half that arrived (its line and its bar), never "Connecting…"
// with an empty bar; the game is handed over once the rest comes.
TEST_F(JanelaDeDownload, AStalledTransferShowsTheHalfThatArrived) {
    i18n::set_language("en");
    const std::string dados = teste::corpo_sintetico(0, 1536 * 1024);
    auto p = pedido("snes", "Jogo.zip", dados);
    const std::string url = cat->url_cdn("snes", "Jogo.zip");
    // Takes the place of the route for this file with two blocks of half its size, 5 s apart. The
    // path is cut out of the full URL because routes are registered without the host.
    cat->servidor().rota(url.substr(url.find("/cdn/")),
                         teste::Rota{.corpo = dados, .espera_entre_blocos = std::chrono::milliseconds(5000),
                                     .bloco = dados.size() / 2});
    DownloadWindow w(p);
    // Reads the right edge of the bar's filled shape from the canvas, so the test sees what is
    // drawn rather than a number the window keeps.
    auto largura_da_barra = [&] {
        const std::string coords = comando({w.filho("barra"), "coords", "preenchimento"});
        std::istringstream in(coords);
        double x0 = 0, y0 = 0, x1 = 0;
        in >> x0 >> y0 >> x1;
        return x1;
    };
    // "50.0%" is drawn only inside the stall: the rest arrives in one block after it.
    EXPECT_TRUE(ate([&] { return texto(w.rotulo_status()).rfind("50.0%", 0) == 0; }, std::chrono::seconds(4)))
        << texto(w.rotulo_status()) << "\n" << log();
    // A full bar is the window's width less 40 pixels, and half of that is expected, with 2 pixels
    // allowed for rounding. For a width of 460 that is 210.
    EXPECT_NEAR(largura_da_barra(), (DownloadWindow::LARGURA - 40) / 2.0, 2.0);
    ate_o_fim(w);
    EXPECT_TRUE(entregue) << log();
    i18n::set_language("pt");
}

TEST_F(JanelaDeDownload, ResumeRestoresTheOrangeButton) {
    auto p = pedido("snes", "Jogo.zip", teste::corpo_sintetico(0, 2 * 1048576));
    cat->cdn_lenta("snes", "Jogo.zip", 256 * 1024);
    DownloadWindow w(p);
    // Both presses come before the loop has turned, so the button has to follow its own state even
    // when the worker has not started.
    comando({w.botao_pausa(), "invoke"});
    comando({w.botao_pausa(), "invoke"});
    EXPECT_EQ(texto(w.botao_pausa()), "⏸  Pausar");
    EXPECT_EQ(comando({w.botao_pausa(), "cget", "-background"}), tk::ORANGE);
    w.on_cancel();
    EXPECT_TRUE(w.esperar_trabalho(std::chrono::seconds(10)));
}

// Each row is one way to fail, checked in four places: the text shown, the job left behind, the
// word in the log and the error view's layout. Only the cut connection leaves something to resume,
// so only it keeps a suspended job.
TEST_F(JanelaDeDownload, EachFailureGivesItsJobStateTextAndLogWord) {
    const std::string dados = teste::corpo_sintetico(0, 300000);
    struct Caso {
        std::string nome;
        // Run inside the loop, just before its window: `pedido` replaces the catalogue rows of the
        // system, so requests prepared in advance would lose theirs.
        std::function<PedidoDownload()> preparar;
        // Empty when the failure must leave no job row.
        std::optional<std::string> estado;
        std::string texto;
        std::string palavra;
    };
    const fs::path temp = paths::temp_dir("snes");
    // The cut case sends 102400 bytes, then lets the following answers break off at once, so the
    // message counts 100 KB of 300000 / 1024, rounded to 293 KB. The size of 2^60 bytes cannot fit
    // on the disk, so that case fails before any request.
    const std::vector<Caso> casos = {
        {"corte",
         [&] {
             auto p = pedido("snes", "Corte.zip", dados);
             cat->roteiro_cdn("snes", "Corte.zip", {R{.cortar_apos = 102400}, R{.cortar_apos = 0},
                                                    R{.cortar_apos = 0}, R{.cortar_apos = 0}});
             cat->falhar_stream("snes", "Corte.zip", 410);
             return p;
         },
         db::STATE_SUSPENDED,
         "A conexão caiu com 100 KB de 293 KB baixados.\n\nAbra o jogo de novo para continuar de onde parou — o "
         "que já baixou está guardado.",
         "download interrompido"},
        {"sem espaço",
         [&] {
             auto p = pedido("snes", "Grande.zip", dados);
             p.link.link.bytes = std::int64_t{1} << 60;
             return p;
         },
         std::nullopt, "Não há espaço para instalar este jogo.", "espaco insuficiente"},
        {"md5 errado",
         [&] {
             auto p = pedido("snes", "Errado.zip", dados);
             p.link.link.md5 = std::string(32, '0');
             return p;
         },
         std::nullopt, "Arquivo corrompido (hash não confere). Tente novamente.", "worker erro"},
        {"sem fonte",
         [&] {
             auto p = pedido("snes", "Sumiu.zip", dados);
             cat->roteiro_cdn("snes", "Sumiu.zip", {R{.status = 404}});
             cat->falhar_stream("snes", "Sumiu.zip", 410);
             return p;
         },
         std::nullopt, "HTTP Error 404: Not Found", "worker erro"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        auto p = c.preparar();
        DownloadWindow w(p);
        ate_o_fim(w);
        ASSERT_FALSE(w.fechada()) << log();
        comando({"update"});
        EXPECT_EQ(comando({"winfo", "height", w.caminho()}), "260");
        EXPECT_EQ(texto(w.filho("erro_titulo")), "Erro");
        // Compared as a prefix, since some messages go on with figures that depend on the machine.
        EXPECT_EQ(texto(w.rotulo_erro()).substr(0, c.texto.size()), c.texto);
        EXPECT_EQ(texto(w.botao_ok()), "OK");
        EXPECT_EQ(texto(w.filho("erro_dica")), "🎮  A ou B = OK");
        ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(10)));
        EXPECT_EQ(estado_do_job("snes", p.storage_file), c.estado);
        EXPECT_NE(log().find(c.palavra), std::string::npos);
        // Only the first line is looked for; for a text without a line break `find` gives npos and
        // the whole of it is used.
        EXPECT_NE(log().find("erro ao usuário: " + c.texto.substr(0, c.texto.find('\n'))), std::string::npos);
        comando({w.botao_ok(), "invoke"});
        EXPECT_TRUE(w.fechada());
    }
    // The interrupted download keeps exactly the bytes that arrived, which is what makes the
    // promise in its message true.
    EXPECT_EQ(fs::file_size(temp / "Corte.zip.part"), 102400u);
    EXPECT_EQ(cat->pedidos_cdn("snes", "Grande.zip").size(), 0u);  // failed before any byte
    EXPECT_FALSE(fs::exists(temp / "Errado.zip"));
}

// An entry where the console's TEMP folder must be (a file, a FIFO, a link to nothing) stops
// the game with the words a lock in the way has, in the player's language: the entry named,
// and to delete or rename it; never the system's English inside the sentence. The entry stays.
TEST_F(JanelaDeDownload, AnEntryAtTheTempNameIsNamedAsInTheWayInThePlayersLanguage) {
    const std::string dados = teste::corpo_sintetico(0, 1000);
    const fs::path temp = paths::system_dir("snes") / "TEMP";
    struct Entrada {
        const char* nome;
        // Creates the obstacle. It runs after TEMP has been cleared, since none of the three can
        // be made over an existing entry.
        std::function<void()> fazer;
    };
    const std::vector<Entrada> entradas = {
        {"arquivo", [&] { escrever_arquivo(temp, "x"); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
        {"link", [&] { fs::create_symlink(paths::system_dir("snes") / "nada", temp); }},
    };
    const std::pair<const char*, std::string> linguas[] = {
        {"en", "This game's download could not be reserved: " + temp.string() +
                   " is in the way and could not be replaced. Delete or rename that item. Then open the game again."},
        {"es", "No se pudo reservar la descarga de este juego: " + temp.string() +
                   " está en el camino y no se pudo reemplazar. Borre o cambie el nombre de ese elemento. Después, "
                   "abra el juego de nuevo."},
    };
    for (const auto& e : entradas) {
        for (const auto& [lingua, esperado] : linguas) {
            SCOPED_TRACE(std::string(e.nome) + " " + lingua);
            i18n::set_language(lingua);
            auto p = pedido("snes", "Jogo.zip", dados);
            // Clears what the case before left. For a symbolic link this removes the link itself
            // and does not follow it.
            fs::remove_all(temp);
            e.fazer();
            DownloadWindow w(p);
            ate_o_fim(w);
            ASSERT_FALSE(w.fechada()) << log();
            EXPECT_EQ(texto(w.rotulo_erro()), esperado);
            EXPECT_EQ(texto(w.rotulo_erro()).find("directory"), std::string::npos);
            // Reads the entry without following it, so the link to nothing is seen as a link. The
            // window must not have replaced what it found with a folder of its own.
            EXPECT_TRUE(fs::symlink_status(temp).type() != fs::file_type::directory) << "the entry stays";
            EXPECT_TRUE(cat->pedidos_cdn("snes", "Jogo.zip").empty());
            comando({w.botao_ok(), "invoke"});
        }
    }
    // Later code of this installation would otherwise still meet the last link in the place of the
    // folder.
    fs::remove_all(temp);
    i18n::set_language("pt");
}

// A server that cannot be reached is not a game the catalogue lacks: the runner tells the two
// apart, and the window of the first says that whether the game exists is not known and to
// check the connection, in the player's language.
TEST_F(JanelaDeDownload, AnUnreachableServerIsToldApartFromAGameTheCatalogueLacks) {
    const fs::path rom = paths::system_dir("snes") / "Sumido.zip";
    // Starts as true so that the first call has to write false; a function that left the flag
    // alone would fail the check.
    bool sem_conexao = true;
    EXPECT_FALSE(resolve_storage_file("snes", rom, &sem_conexao));
    EXPECT_FALSE(sem_conexao) << "the proxy answered: the catalogue lacks the game";
    // The new settings point at a local port where nothing listens, so the connection is refused
    // at once. They take effect without a restart: the second lookup already uses them.
    escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"proxy_base": "http://127.0.0.1:1", "proxy_key": "k"})");
    EXPECT_FALSE(resolve_storage_file("snes", rom, &sem_conexao));
    EXPECT_TRUE(sem_conexao) << log();

    struct Caso {
        const char* lingua;
        const char* sem_o_jogo;
        const char* sem_conexao_titulo;
        const char* sem_conexao_texto;
    };
    for (const Caso& c :
         {Caso{"en", "This game is not available right now.", "No connection to the TAVIX server",
               "Could not check whether this game is available. Check your internet connection and open the game "
               "again."},
          Caso{"es", "Este juego no está disponible ahora.", "Sin conexión con el servidor de TAVIX",
               "No se pudo comprobar si este juego está disponible. Revise la conexión a internet y abra el juego de "
               "nuevo."}}) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        // Both variants are open at the same time. The second argument tells the window that the
        // server could not be reached, which adds the explanation that the first one must not
        // have.
        NotFoundWindow falta("Sumido.zip");
        NotFoundWindow longe("Sumido.zip", true);
        comando({"update"});
        EXPECT_EQ(texto(falta.filho("titulo")), c.sem_o_jogo);
        EXPECT_EQ(comando({"winfo", "exists", falta.filho("texto")}), "0");
        EXPECT_EQ(texto(longe.filho("titulo")), c.sem_conexao_titulo);
        EXPECT_EQ(texto(longe.filho("texto")), c.sem_conexao_texto);
        EXPECT_EQ(texto(longe.filho("arquivo")), "Sumido.zip");
        // The button stays inside the taller window.
        const int fim = std::stoi(comando({"winfo", "y", longe.filho("fechar_caixa")})) +
                        std::stoi(comando({"winfo", "height", longe.filho("fechar_caixa")}));
        EXPECT_LE(fim, std::stoi(comando({"winfo", "height", longe.caminho()})));
        comando({falta.botao_fechar(), "invoke"});
        comando({longe.botao_fechar(), "invoke"});
    }
    i18n::set_language("pt");
}

TEST_F(JanelaDeDownload, NoSpaceLeavesASuspendedJobAndItsPartAndThePartCountsTowardTheNeed) {
    const std::string dados = teste::corpo_sintetico(0, 300000);
    auto p = pedido("snes", "Jogo.zip", dados);
    const fs::path temp = paths::temp_dir("snes");
    // Recreates what an interrupted run leaves: a partial file of 1000 bytes and a job that was
    // begun and then suspended on it.
    escrever_arquivo(temp / "Jogo.zip.part", dados.substr(0, 1000));
    jobs::begin("snes", "Jogo.zip");
    jobs::suspend("snes", "Jogo.zip", temp / "Jogo.zip.part");
    p.link.link.bytes = std::int64_t{1} << 60;
    DownloadWindow w(p);
    ate_o_fim(w);
    EXPECT_FALSE(w.fechada());
    EXPECT_EQ(estado_do_job("snes", "Jogo.zip"), db::STATE_SUSPENDED);
    EXPECT_TRUE(fs::exists(temp / "Jogo.zip.part"));
    // The need shown is the record's less what the .part already holds.
    const auto need = espaco_necessario(std::int64_t{1} << 60, false, 0, 1000);
    EXPECT_NE(log().find("precisa " + std::to_string(need) + " bytes"), std::string::npos) << log();
    w.fechar();
}

// A move of the games folder that began after the runner's start check: the window sees it
// once it has claimed the job, says so, fetches nothing and gives the job back as it was
// (a suspended one with its partial file and its count).
TEST_F(JanelaDeDownload, AMoveThatBeganSinceTheStartIsSeenAfterTheClaimAndNothingIsFetched) {
    const std::string dados = teste::corpo_sintetico(0, 300000);
    const fs::path temp = paths::temp_dir("snes");
    // Held for the whole test by this object, so each window below runs while a move is in
    // progress.
    mudanca::detail::TravaDaMudanca mudando;
    ASSERT_TRUE(mudando);
    for (const bool suspenso : {false, true}) {
        SCOPED_TRACE(suspenso ? "job suspenso" : "sem job");
        const std::string file = suspenso ? "Suspenso.zip" : "Novo.zip";
        auto p = pedido("snes", file, dados);
        if (suspenso) {
            escrever_arquivo(temp / (file + ".part"), dados.substr(0, 1000));
            jobs::begin("snes", file);
            // Gives the row a count of its own. The window claims the job and hands it back, and
            // the 1000 must survive that round trip.
            jobs::progress("snes", file, 1000, 300000);
            jobs::suspend("snes", file, temp / (file + ".part"));
        }
        DownloadWindow w(p);
        ate_o_fim(w);
        ASSERT_FALSE(w.fechada());
        EXPECT_EQ(texto(w.rotulo_erro()), mudanca::MSG_EM_ANDAMENTO);
        EXPECT_EQ(cat->pedidos_cdn("snes", file).size(), 0u);
        const auto job = db::get_download("snes", file);
        if (suspenso) {
            ASSERT_TRUE(job);
            EXPECT_EQ(job->state, db::STATE_SUSPENDED);
            EXPECT_EQ(job->bytes_done, 1000);
            EXPECT_EQ(ler_arquivo(temp / (file + ".part")), dados.substr(0, 1000));
        } else {
            EXPECT_FALSE(job);
        }
        // The claim is taken before the move is noticed, so it has to be released on this way out
        // as well; otherwise the next run would find the job taken.
        EXPECT_FALSE(fs::exists(jobs::detail::caminho_do_lockfile(temp, file)));
        w.fechar();
    }
}

TEST_F(JanelaDeDownload, ACompleteTempCopyIsHandedOverWithoutADownload) {
    // Kept on the shelf first, or launched from TEMP: only the second says so in the status.
    const fs::path guardado = paths::system_dir("snes") / "Jogo.zip";
    const fs::path em_temp = paths::temp_dir("snes") / "Jogo" / "Jogo.sfc";
    for (const bool guardar : {true, false}) {
        SCOPED_TRACE(guardar);
        entregue = false;
        auto p = pedido("snes", "Jogo.zip", "PK");
        // Offers a ready copy. The second field says whether it is already on the shelf, and the
        // checks below show it arriving unchanged as `ja_guardado`.
        ganchos().copia_em_temp = [&](const std::string& s, const std::string& f) -> std::optional<CopiaPronta> {
            EXPECT_EQ(s, "snes");
            EXPECT_EQ(f, "Jogo.zip");
            return CopiaPronta{guardar ? guardado : em_temp, guardar};
        };
        DownloadWindow w(p);
        ate_o_fim(w);
        ASSERT_TRUE(entregue);
        EXPECT_EQ(resolvido, guardar ? guardado : em_temp);
        EXPECT_EQ(ja_guardado, guardar);
        if (guardar) {
            EXPECT_NE(status_na_entrega, "Este jogo já está baixado. Abrindo...");
        } else {
            EXPECT_EQ(status_na_entrega, "Este jogo já está baixado. Abrindo...");
        }
        // The hook was asked about the right game, and its answer was enough: the CDN saw no
        // request and no job row is left.
        EXPECT_EQ(cat->pedidos_cdn("snes", "Jogo.zip").size(), 0u);
        EXPECT_FALSE(db::get_download("snes", "Jogo.zip"));
        w.fechar();
    }
}

// The worker looks for the game again once it holds the job's claim: a game another runner
// shelved since this one started is opened from the shelf, not fetched again, and the claim
// ends with it.
TEST_F(JanelaDeDownload, AGameShelvedSinceTheStartIsOpenedFromTheShelfInsteadOfFetched) {
    ganchos().copia_em_temp = colocacao::reusar_copia_em_temp;
    auto p = pedido("snes", "Jogo.zip", "PK");
    const fs::path guardado = paths::system_dir("snes") / "Jogo.zip";
    escrever_arquivo(guardado, "PK");
    // The mark and the file have to agree: the size given is that of "PK", and the path is where
    // it was just written.
    db::set_game_installed("snes", "Jogo.zip", true, 2, guardado.string());
    DownloadWindow w(p);
    ate_o_fim(w);
    ASSERT_TRUE(entregue) << log();
    EXPECT_EQ(resolvido, guardado);
    EXPECT_TRUE(ja_guardado);
    EXPECT_EQ(cat->pedidos_cdn("snes", "Jogo.zip").size(), 0u);
    EXPECT_FALSE(db::get_download("snes", "Jogo.zip"));
    EXPECT_FALSE(fs::exists(jobs::detail::caminho_do_lockfile(paths::temp_dir("snes"), "Jogo.zip")));
    EXPECT_EQ(db::get_game("snes", "Jogo.zip")->real_path, guardado.string());
    w.fechar();
}

// Delivers in a fixed order: the cartridge, then the data part onto the shelf, then the ready
// state, and last the hand-over. A data part that cannot be had does not stop the game, and one
// already on the shelf is not asked for again.
TEST_F(JanelaDeDownload, GdromDataPartIsInstalledAfterTheCartridgeAndBeforeTheJobIsReady) {
    // Naomi games come as a cartridge X.zip (kept as it came) and a data part X.rar whose
    // .chd goes to the shelf folder X, where the shelf holds only a fake ROM until then.
    const fs::path sd = paths::system_dir("naomi");
    const fs::path temp = paths::temp_dir("naomi");
    struct Caso {
        std::string nome;
        std::optional<std::string> rar;       // the data part the proxy serves, if any
        std::optional<std::string> no_disco;  // real data already in the shelf folder
        std::string linha;                    // the game line at the hand-over
        std::string chd;                      // the shelf's .chd at the hand-over
        std::string palavra;                  // in the log before "download concluído" (if any)
    };
    // "Jogo" replaces its fake .chd with the one from the .rar. "Sem" is in the catalogue but the
    // proxy has no data part for it, so the fake stays and the log says so. "Pronto" has real data
    // already, and its .rar holds other content so that a needless install would show.
    const std::vector<Caso> casos = {
        {"Jogo", teste::rar_armazenado({{"Jogo", std::nullopt}, {"Jogo\\disco.chd", "MComprHD dados"}}),
         std::nullopt, "Baixando dados do jogo: Jogo", "MComprHD dados",
         "naomi/Jogo.rar: dados instalados em " + (sd / "Jogo").string()},
        {"Sem", std::nullopt, std::nullopt, "Baixando dados do jogo: Sem", "fake",
         "parte de dados não instalada: Sem.rar"},
        {"Pronto", teste::rar_armazenado({{"Pronto", std::nullopt}, {"Pronto\\disco.chd", "outros dados"}}),
         "MComprHD já aqui", "Baixando: Pronto", "MComprHD já aqui", ""},
    };
    // Rows for the .zip and the .rar of each game go in with a single call, since one call for
    // each game would replace the rows before it.
    std::vector<db::EntradaJogo> catalogo;
    for (const auto& c : casos) {
        for (const char* ext : {".zip", ".rar"}) {
            db::EntradaJogo e;
            e.file = c.nome + ext;
            catalogo.push_back(e);
        }
    }
    db::replace_games("naomi", catalogo);

    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const std::string cartucho = teste::zip_em_memoria({{c.nome + ".bin", "cartucho " + c.nome}});
        cat->arquivo("naomi", c.nome + ".zip", cartucho);
        cat->md5_do_link("naomi", c.nome + ".zip", teste::md5_de(cartucho));
        if (c.rar) cat->arquivo("naomi", c.nome + ".rar", *c.rar);
        const fs::path chd = sd / c.nome / "disco.chd";
        // Sets up the shelf for the case: real data to be respected, or the fake that stands there
        // until the part is installed.
        if (c.no_disco) {
            escrever_arquivo(chd, *c.no_disco);
        } else {
            fakeroms::create_fake_rom(chd);
        }
        entregue = false;
        std::string chd_na_entrega;
        std::optional<std::string> job_na_entrega;
        // Read during the hand-over, because the order matters: the data must be on the shelf and
        // the job ready before the game would open, not merely by the end of the test.
        na_entrega = [&] {
            chd_na_entrega = fakeroms::is_fake(chd) ? "fake" : ler_arquivo(chd);
            job_na_entrega = estado_do_job("naomi", c.nome + ".zip");
        };

        DownloadWindow w(pedido_do_link("naomi", c.nome + ".zip"));
        ate_o_fim(w);
        ASSERT_TRUE(entregue) << log();
        EXPECT_EQ(resolvido, temp / (c.nome + ".zip"));
        EXPECT_EQ(ler_arquivo(temp / (c.nome + ".zip")), cartucho);
        EXPECT_EQ(jogo_na_entrega, c.linha);
        EXPECT_EQ(chd_na_entrega, c.chd);
        EXPECT_EQ(job_na_entrega, db::STATE_READY);
        // With real data on the shelf even the link must not be asked for. Otherwise at least one
        // request is expected, also in the case where it fails.
        if (c.no_disco) {
            EXPECT_EQ(cat->pedidos_de_link("naomi", c.nome + ".rar"), 0u);
        } else {
            EXPECT_GE(cat->pedidos_de_link("naomi", c.nome + ".rar"), 1u);
        }
        // Nothing of the data part is left behind in TEMP.
        EXPECT_FALSE(fs::exists(temp / (c.nome + ".rar")));
        EXPECT_FALSE(fs::exists(temp / ("_dados-" + c.nome)));
        const auto texto_do_log = log();
        const auto concluido = texto_do_log.find("download concluído: naomi/" + c.nome + ".zip");
        ASSERT_NE(concluido, std::string::npos) << texto_do_log;
        if (!c.palavra.empty()) {
            // Compares positions in the log, which grows at its end: an earlier position means the
            // data part was dealt with before the download was declared finished.
            const auto palavra = texto_do_log.find(c.palavra);
            ASSERT_NE(palavra, std::string::npos) << texto_do_log;
            EXPECT_LT(palavra, concluido);
        }
    }
    EXPECT_EQ(log().find("Pronto.rar"), std::string::npos);
}

// The id in the brackets is what ties the two together: the base game's is given as `base_tid` in
// the extras row, while the DLC has an id of its own.
const std::string JOGO_SWITCH = "Jogo [01002B00111A2000][v0].nsp";
const std::string DLC_SWITCH = "Jogo DLC [01002B00111A3001].nsp";

class JanelaDeDownloadSwitch : public JanelaDeDownload {
protected:
    // A Switch game the proxy serves, whose one DLC (in the extras table, listed just now so
    // nothing is listed again) is not on the disk; the proxy serves the DLC as `dlc`.
    PedidoDownload pedido_com_dlc(const std::string& dlc) {
        // The time is stored as seconds since 1970, under a key made of the shared prefix and the
        // system's name.
        db::set_setting(std::string(extras::CHAVE_LISTADOS) + "switch",
                        static_cast<std::int64_t>(std::time(nullptr)));
        db::EntradaExtra e;
        e.file = DLC_SWITCH;
        // The link to the base game; without it the query by the game's id would not return this
        // row.
        e.base_tid = "01002B00111A2000";
        e.tipo = extras::DLC;
        e.size = static_cast<std::int64_t>(dlc.size());
        e.origem = "switch";
        db::replace_extras("switch", {e});
        cat->arquivo("switch", DLC_SWITCH, dlc);
        return pedido("switch", JOGO_SWITCH, "NSP base");
    }
    // Looks the DLC up again on each call, so the result shows the installed mark as it is now.
    // Empty when the row is gone.
    std::optional<db::Extra> dlc_no_banco() const {
        for (auto& e : db::extras_do_jogo("switch", "01002B00111A2000")) {
            if (e.file == DLC_SWITCH) return e;
        }
        return std::nullopt;
    }
    fs::path dlc_na_prateleira() const { return paths::system_dir("switch") / DLC_SWITCH; }
};

TEST_F(JanelaDeDownloadSwitch, MissingDlcComesThroughTheCdnRetriesBeforeTheHandOver) {
    const std::string dlc = teste::corpo_sintetico(7, 5000);
    auto p = pedido_com_dlc(dlc);
    // The CDN cuts the DLC once and the stream is off: only a CDN resume can bring it.
    cat->roteiro_cdn("switch", DLC_SWITCH, {R{.cortar_apos = 1200}});
    cat->falhar_stream("switch", DLC_SWITCH, 410);
    // Stays empty if the DLC is not on the shelf at the hand-over, and the comparison below then
    // fails even if the file turns up later.
    std::optional<std::string> dlc_na_entrega;
    na_entrega = [&] {
        if (fs::exists(dlc_na_prateleira())) dlc_na_entrega = ler_arquivo(dlc_na_prateleira());
    };
    DownloadWindow w(p);
    ate_o_fim(w);

    ASSERT_TRUE(entregue) << log();
    EXPECT_EQ(dlc_na_entrega, dlc);
    EXPECT_EQ(jogo_na_entrega, "Baixando DLC 1 de 1...");
    EXPECT_EQ(estado_do_job("switch", JOGO_SWITCH), db::STATE_READY);
    EXPECT_TRUE(resolvido && fs::exists(*resolvido));
    // The first answer breaks off after 1200 of the 5000 bytes, so the second request has to start
    // at byte 1200. Exactly two requests mean that the kept bytes were used and nothing was
    // fetched twice.
    const auto pedidos = cat->pedidos_cdn("switch", DLC_SWITCH);
    ASSERT_EQ(pedidos.size(), 2u) << log();
    EXPECT_EQ(pedidos[1].cabecalho("Range"), "bytes=1200-");
    const auto extra = dlc_no_banco();
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->installed);
    EXPECT_NE(log().find("extra baixado switch/" + DLC_SWITCH), std::string::npos) << log();
    EXPECT_EQ(log().find("extras que ficaram para depois"), std::string::npos) << log();
    // The DLC is recorded through its installed mark and leaves no download row of its own.
    EXPECT_FALSE(db::get_download("switch", DLC_SWITCH));
}

TEST_F(JanelaDeDownloadSwitch, CancelDuringTheDlcKeepsTheReadyGameAndHandsNothingOver) {
    const std::string dlc = teste::corpo_sintetico(3, 8 * 1048576);
    auto p = pedido_com_dlc(dlc);
    cat->cdn_lenta("switch", DLC_SWITCH, 1048576);
    const fs::path parte = paths::temp_dir("switch") / (DLC_SWITCH + ".part");
    DownloadWindow w(p);
    // Both signs are required: the label shows that the game itself is done, and the partial file
    // that the DLC's bytes are arriving. At 1 MiB a second the 8 MiB leave several seconds for the
    // cancel.
    ASSERT_TRUE(ate([&] { return texto(w.rotulo_jogo()) == "Baixando DLC 1 de 1..." && paths::tamanho(parte) > 0; }))
        << log();
    // The game is already ready while its extras still come, and this is what lets a cancel at
    // this point drop the DLC without touching the game.
    EXPECT_EQ(estado_do_job("switch", JOGO_SWITCH), db::STATE_READY);

    comando({w.botao_cancelar(), "invoke"});
    EXPECT_TRUE(w.fechada());
    ASSERT_TRUE(w.esperar_trabalho(std::chrono::seconds(20)));

    EXPECT_FALSE(entregue);
    EXPECT_NE(log().find("extras cancelados pelo usuário"), std::string::npos) << log();
    // Only the extras stop: the downloaded game keeps its ready job and its TEMP copy.
    EXPECT_EQ(log().find("download cancelado: switch/"), std::string::npos) << log();
    EXPECT_EQ(estado_do_job("switch", JOGO_SWITCH), db::STATE_READY);
    EXPECT_EQ(ler_arquivo(paths::temp_dir("switch") / JOGO_SWITCH), "NSP base");
    EXPECT_FALSE(fs::exists(dlc_na_prateleira()));
    EXPECT_FALSE(fs::exists(parte));
    const auto extra = dlc_no_banco();
    ASSERT_TRUE(extra);
    EXPECT_FALSE(extra->installed);
    // The cancel is not taken for a failed source: the stream is never tried.
    EXPECT_EQ(cat->pedidos_cdn("switch", DLC_SWITCH).size(), 1u);
    EXPECT_EQ(cat->pedidos_de_stream("switch", DLC_SWITCH, false), 0u);
}

}  // namespace
}  // namespace tavix::runner
