// The real "TAVIX Runner" process delivering a game in download-only mode (kept on the
// shelf, never launched) on the suite's X
// server, against the loopback link proxy and CDN.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_runner/janela_download.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/banco_travado.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/servidor_x.hpp"

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using R = teste::CatalogoFalso::RespostaCdn;
using teste::ler_arquivo;

class EntregaNoProcesso : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        cat = std::make_unique<teste::CatalogoFalso>();
        cat->links_com_nome();
        // Bytes that do not compress, so the archive is as large as its content.
        std::mt19937 gerador(7);
        std::string exe(400000, '\0');
        for (auto& c : exe) c = static_cast<char>(gerador());
        exe_ = exe;
        zip = teste::zip_em_memoria({{"Jogo/jogo.exe", exe}});
        db::EntradaJogo e;
        e.file = "Jogo.zip";
        e.size = static_cast<std::int64_t>(zip.size());
        db::replace_games("ps4", {e});
        cat->arquivo("ps4", "Jogo.zip", zip);
        cat->md5_do_link("ps4", "Jogo.zip", teste::md5_de(zip));
        rom = paths::system_dir("ps4") / fakeroms::fake_rom_name("ps4", "Jogo.zip");
        fakeroms::ensure_fake_rom(paths::system_dir("ps4"), "ps4", "Jogo.zip");
    }
    proc::OpcoesProcesso opcoes() const {
        const char* display = std::getenv("DISPLAY");
        EXPECT_TRUE(display) << "the suite runs under Xvfb";
        proc::OpcoesProcesso op;
        op.argv = {TAVIX_RUNNER_EXE, "-system", "ps4", "-rom", rom.string(), "-sobaixar", "1"};
        op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"HOME", raiz().string()},
                                      {"TAVIX_RAIZ", raiz().string()}, {"DISPLAY", display ? display : ""},
                                      {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
        if (const char* xauth = std::getenv("XAUTHORITY")) op.ambiente->emplace("XAUTHORITY", xauth);
        return op;
    }
    std::string log() const { return fs::exists(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : std::string(); }
    // What a runner killed during the download of `file` leaves: its job "downloading", its
    // lockfile with its id (nobody holds it) and a partial file of other bytes, as long as
    // half the archive, at the name the download goes to.
    void restos_de_um_morto(const std::string& file, std::size_t tamanho) {
        std::int64_t pid = 0;
        {
            proc::OpcoesProcesso op;
            op.argv = {"true"};
            proc::Processo p(op);
            pid = p.pid();
            p.esperar();
        }
        db::upsert_download("ps4", file, {{"state", std::string(db::STATE_DOWNLOADING)}, {"pid", pid}});
        const fs::path temp = paths::temp_dir("ps4");
        teste::escrever_arquivo(jobs::detail::caminho_do_lockfile(temp, file), std::to_string(pid));
        teste::escrever_arquivo(downloader::caminho_parcial(temp / file), std::string(tamanho / 2, 'X'));
    }
    std::optional<std::string> estado() const {
        auto j = db::get_download("ps4", "Jogo.zip");
        return j ? std::optional<std::string>(j->state) : std::nullopt;
    }

    std::unique_ptr<teste::CatalogoFalso> cat;
    std::string exe_;
    std::string zip;
    fs::path rom;
};

TEST_F(EntregaNoProcesso, DownloadOnlyKeepsTheExtractedGameOnTheShelfWithoutPlaying) {
    auto r = proc::executar(opcoes(), std::chrono::seconds(60));
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    const fs::path temp = paths::temp_dir("ps4");
    const fs::path pasta = paths::system_dir("ps4") / "Jogo";
    EXPECT_EQ(ler_arquivo(pasta / "jogo.exe"), exe_);
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.zip"));
    EXPECT_EQ(estado(), db::STATE_READY);
    auto jogo = db::get_game("ps4", "Jogo.zip");
    ASSERT_TRUE(jogo);
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->real_path, pasta.string());
    EXPECT_NE(log().find("download concluído: ps4/Jogo.zip -> " + (temp / "Jogo" / "jogo.exe").string()),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("so baixar: ps4/Jogo.zip"), std::string::npos) << log();
}

// Another program holds the store's write lock when the runner starts: a window of the runner
// is on screen at once and says the store is busy; its Cancel (Enter) ends the run within a
// second, with nothing fetched and no job left.
TEST_F(EntregaNoProcesso, AStoreAnotherProgramKeepsBusyIsShownAndCancelEndsTheRun) {
    teste::TelaPropria tela;  // the key goes to this runner's window alone
    auto op = opcoes();
    (*op.ambiente)["DISPLAY"] = tela.display();
    op.saida = proc::Saida::Capturar;
    const auto na_tela = [&tela](const std::vector<std::string>& xdotool) {
        proc::OpcoesProcesso x;
        x.argv = {"xdotool"};
        x.argv.insert(x.argv.end(), xdotool.begin(), xdotool.end());
        x.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"DISPLAY", tela.display()}};
        return proc::executar(x, std::chrono::seconds(30)).termino.sucesso();
    };
    teste::BancoTravado travado(paths::DB_FILE);
    proc::Processo runner(op);
    const auto ate = [&](const std::function<bool()>& condicao) {
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condicao() && std::chrono::steady_clock::now() < fim && !runner.verificar())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return condicao();
    };
    ASSERT_TRUE(ate([&] { return na_tela({"search", "--onlyvisible", "--name", "^TAVIX$"}); })) << log();
    ASSERT_TRUE(ate([&] { return log().find("aviso: Esperando os dados do TAVIX") != std::string::npos; })) << log();
    ASSERT_FALSE(runner.verificar());
    const auto cancelou = std::chrono::steady_clock::now();
    ASSERT_TRUE(na_tela({"key", "Return"}));
    const auto fim = runner.esperar(std::chrono::seconds(30));
    ASSERT_TRUE(fim.has_value()) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelou, std::chrono::seconds(1));
    EXPECT_EQ(fim->codigo, 0);
    EXPECT_NE(log().find("o jogador desistiu de esperar pelos dados do TAVIX"), std::string::npos) << log();
    travado.soltar();
    EXPECT_FALSE(estado().has_value());
    EXPECT_TRUE(cat->pedidos_cdn("ps4", "Jogo.zip").empty());
}

TEST_F(EntregaNoProcesso, ACutWithoutProgressSuspendsAndTheNextRunResumesWithARange) {
    cat->roteiro_cdn("ps4", "Jogo.zip", {R{.cortar_apos = 100000}, R{.cortar_apos = 0}, R{.cortar_apos = 0},
                                         R{.cortar_apos = 0}});
    cat->falhar_stream("ps4", "Jogo.zip", 410);
    {
        proc::Processo runner(opcoes());
        // The error view waits for the user: wait for its log line, then end the runner.
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (log().find("erro ao usuário: A conexão caiu") == std::string::npos &&
               std::chrono::steady_clock::now() < fim) {
            ASSERT_FALSE(runner.verificar()) << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(log().find("download interrompido"), std::string::npos) << log();
        runner.encerrar();
    }
    const fs::path temp = paths::temp_dir("ps4");
    EXPECT_EQ(estado(), db::STATE_SUSPENDED);
    EXPECT_EQ(fs::file_size(temp / "Jogo.zip.part"), 100000u);

    auto r = proc::executar(opcoes(), std::chrono::seconds(60));
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(cat->pedidos_cdn("ps4", "Jogo.zip").back().cabecalho("Range"), "bytes=100000-");
    EXPECT_EQ(ler_arquivo(paths::system_dir("ps4") / "Jogo" / "jogo.exe"), exe_);
    EXPECT_EQ(estado(), db::STATE_READY);
}

TEST_F(EntregaNoProcesso, ASecondRunnerForAGameBeingFetchedSaysSoAndLeavesTheFirstOnesJobAlone) {
    // A double click starts two runners for one game. The first is inside its download, its
    // answer held at the CDN; the second one's download window then reaches the job.
    auto solta = std::make_shared<evento::Evento>();
    cat->segurar_cdn("ps4", "Jogo.zip", solta);
    proc::Processo primeiro(opcoes());
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cat->pedidos_cdn("ps4", "Jogo.zip").empty()) {
        ASSERT_FALSE(primeiro.verificar()) << log();
        ASSERT_LT(std::chrono::steady_clock::now(), prazo) << log();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const fs::path lock = paths::temp_dir("ps4") / "Jogo.zip.tavixjob";
    auto do_primeiro = [&] {
        const auto job = db::get_download("ps4", "Jogo.zip");
        ASSERT_TRUE(job);
        EXPECT_EQ(job->pid, primeiro.pid());
        EXPECT_EQ(job->state, db::STATE_DOWNLOADING);
        EXPECT_EQ(ler_arquivo(lock), std::to_string(primeiro.pid()));
    };
    do_primeiro();

    const LinkResolvido link{"Jogo.zip", proxy_client::get_link("ps4", "Jogo.zip"), false};
    DownloadWindow segunda(PedidoDownload{"ps4", "", "", rom, "Jogo.zip", link, "", {}, "ps4", true});
    // Until the second tells the game is in another window or, as it did before, joins the
    // download.
    auto mostrou_erro = [&] { return tk::comando({"winfo", "exists", rotulo_ocupado(segunda)}) == "1"; };
    while (!mostrou_erro() && cat->pedidos_cdn("ps4", "Jogo.zip").size() < 2 && !segunda.fechada()) {
        ASSERT_LT(std::chrono::steady_clock::now(), prazo) << log();
        tk::comando({"update"});
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cat->pedidos_cdn("ps4", "Jogo.zip").size(), 1u) << log();
    EXPECT_TRUE(mostrou_erro()) << log();
    if (mostrou_erro()) {
        EXPECT_EQ(tk::comando({rotulo_ocupado(segunda), "cget", "-text"}),
                  "Este jogo está sendo baixado em outra janela do TAVIX. Espere o download terminar e abra o jogo "
                  "de novo.");
        // Above the first runner's window, which is centred and always on top as well.
        tk::comando({"update"});
        const int sh = std::stoi(tk::comando({"winfo", "screenheight", segunda.caminho()}));
        EXPECT_LE(std::stoi(tk::comando({"winfo", "rooty", segunda.caminho()})) +
                      std::stoi(tk::comando({"winfo", "height", segunda.caminho()})),
                  (sh - tk::ALTURA_MAX_CENTRADA) / 2);
    }
    EXPECT_TRUE(segunda.esperar_trabalho(std::chrono::seconds(20)));
    EXPECT_NE(log().find("download em andamento pelo processo " + std::to_string(primeiro.pid())), std::string::npos)
        << log();
    do_primeiro();
    segunda.on_cancel();

    // The first one goes on to the end, alone in its files.
    solta->set();
    const auto fim = primeiro.esperar(std::chrono::seconds(60));
    ASSERT_TRUE(fim) << log();
    EXPECT_EQ(fim->codigo, 0) << log();
    EXPECT_TRUE(segunda.esperar_trabalho(std::chrono::seconds(20)));
    EXPECT_EQ(ler_arquivo(paths::system_dir("ps4") / "Jogo" / "jogo.exe"), exe_);
    EXPECT_EQ(estado(), db::STATE_READY);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_EQ(log().find("erro ao usuário: filesystem error"), std::string::npos) << log();
}

TEST_F(EntregaNoProcesso, AWindowThatCannotOpenCancelsTheDownloadThatStartedBeforeIt) {
    // The worker starts before the run's first window; without a display that window never
    // comes, and the delivery it would have shown is undone.
    cat->cdn_lenta("ps4", "Jogo.zip", 100000);
    auto op = opcoes();
    op.ambiente->erase("XAUTHORITY");
    (*op.ambiente)["DISPLAY"] = ":7391";  // no server there
    auto r = proc::executar(op, std::chrono::seconds(60));
    EXPECT_EQ(r.termino.codigo, 1) << r.saida << log();
    EXPECT_NE(log().find("janela de download não abriu: cancelando o download de ps4/Jogo.zip"), std::string::npos)
        << log();
    EXPECT_FALSE(db::get_download("ps4", "Jogo.zip"));
    const fs::path temp = paths::temp_dir("ps4");
    std::vector<std::string> sobras;
    if (fs::exists(temp))
        for (const auto& item : fs::directory_iterator(temp)) sobras.push_back(item.path().filename().string());
    EXPECT_TRUE(sobras.empty()) << sobras.front();
    const auto jogo = db::get_game("ps4", "Jogo.zip");
    EXPECT_FALSE(jogo && jogo->installed);
}

// Two to eight runners started at once for one game, with "Limpar cache" and the stale sweep
// in a loop beside them: one runner fetches the game, every other one either finds it
// installed or tells that another window has it, and none shows a raw error. Each round has
// a game of its own.
TEST_F(EntregaNoProcesso, RunnersStartedTogetherFetchOneGameOnceWhileTheCacheIsCleared) {
    const std::vector<int> rodadas = {2, 8, 4, 6, 3};
    std::vector<db::EntradaJogo> jogos;
    std::vector<std::string> zips;
    for (std::size_t r = 0; r < rodadas.size(); ++r) {
        const std::string nome = "Jogo" + std::to_string(r);
        zips.push_back(teste::zip_em_memoria({{nome + "/jogo.exe", exe_}}));
        db::EntradaJogo e;
        e.file = nome + ".zip";
        e.size = static_cast<std::int64_t>(zips.back().size());
        jogos.push_back(e);
    }
    db::replace_games("ps4", jogos);
    const std::string md5_do_jogo = teste::md5_de(exe_);
    const std::string ocupado = "aviso: Jogo em outra janela: ";
    for (std::size_t r = 0; r < rodadas.size(); ++r) {
        const std::string file = jogos[r].file;
        const std::string nome = paths::radical(file);
        SCOPED_TRACE(std::to_string(rodadas[r]) + " runners para " + file);
        cat->arquivo("ps4", file, zips[r]);
        cat->md5_do_link("ps4", file, teste::md5_de(zips[r]));
        const fs::path fake = fakeroms::ensure_fake_rom(paths::system_dir("ps4"), "ps4", file);
        const std::size_t log_antes = log().size();
        // Every round begins where a killed runner left the game.
        restos_de_um_morto(file, zips[r].size());

        std::atomic<bool> parar{false};
        std::atomic<int> limpezas{0};
        std::thread limpeza([&] {
            while (!parar) {
                try {
                    jobs::limpar_temp();
                    jobs::cleanup_stale();
                    ++limpezas;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "limpeza: " << e.what();
                }
            }
        });
        auto op = opcoes();
        op.argv[4] = fake.string();
        std::vector<proc::Processo> runners;
        for (int i = 0; i < rodadas[r]; ++i) runners.emplace_back(op);

        // Each runner ends (it fetched the game or found it installed) or waits at a window
        // that tells another runner has the game; the round is over when all did either.
        auto do_rodada = [&] { return log().substr(std::min(log_antes, log().size())); };
        auto contar = [](const std::string& texto, const std::string& trecho) {
            int n = 0;
            for (auto i = texto.find(trecho); i != std::string::npos; i = texto.find(trecho, i + 1)) ++n;
            return n;
        };
        // A round takes a few seconds (several times that in a sanitizer build); one stuck far
        // longer is reported with its log, well before the test's own time is up.
        const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(20 * teste::LENTIDAO_SANITIZADA);
        bool no_prazo = true;
        for (;;) {
            int terminados = 0;
            for (auto& runner : runners) {
                if (const auto fim = runner.verificar()) {
                    EXPECT_EQ(fim->codigo, 0);
                    ++terminados;
                }
            }
            const int esperando = contar(do_rodada(), ocupado);
            if (terminados + esperando >= rodadas[r] && terminados >= 1) break;
            no_prazo = std::chrono::steady_clock::now() < prazo;
            if (!no_prazo) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (auto& runner : runners)
            if (!runner.verificar()) runner.matar();
        parar = true;
        limpeza.join();
        ASSERT_TRUE(no_prazo) << "the round never ended:\n" << do_rodada();

        const std::string linhas = do_rodada();
        EXPECT_EQ(cat->pedidos_cdn("ps4", file).size(), 1u) << linhas;
        for (const auto& p : cat->pedidos_cdn("ps4", file))
            EXPECT_EQ(p.cabecalho("Range").value_or("bytes=0-"), "bytes=0-") << "o parcial de um dono morto foi retomado";
        const fs::path no_disco = paths::system_dir("ps4") / nome / "jogo.exe";
        ASSERT_TRUE(fs::exists(no_disco)) << linhas;
        EXPECT_EQ(teste::md5_de(ler_arquivo(no_disco)), md5_do_jogo);
        const auto jogo = db::get_game("ps4", file);
        ASSERT_TRUE(jogo);
        EXPECT_TRUE(jogo->installed);
        EXPECT_EQ(jogo->real_path, (paths::system_dir("ps4") / nome).string());
        // Every message a runner showed is the one for a game another window has.
        for (auto i = linhas.find("erro ao usuário: "); i != std::string::npos; i = linhas.find("erro ao usuário: ", i + 1))
            ADD_FAILURE() << linhas.substr(i, linhas.find('\n', i) - i);
        EXPECT_EQ(linhas.find("filesystem error"), std::string::npos) << linhas;
        EXPECT_EQ(linhas.find("worker erro"), std::string::npos) << linhas;
        EXPECT_EQ(linhas.find("keep erro"), std::string::npos) << linhas;
        EXPECT_GT(limpezas.load(), 0);
        if (HasFailure()) return;
    }
}

// A runner that finds the job a killed runner left (its row "downloading", its lockfile, a
// partial file of other bytes) starts the download from byte 0, even when the start-up sweep
// keeps every partial file of the console because another game's download is at work there.
TEST_F(EntregaNoProcesso, AJobADeadOwnerLeftStartsFromByteZero) {
    restos_de_um_morto("Jogo.zip", zip.size());
    jobs::begin("ps4", "Outro.zip");  // another game of the console, at work in this process
    jobs::set_state("ps4", "Outro.zip", db::STATE_DOWNLOADING);
    auto r = proc::executar(opcoes(), std::chrono::seconds(60));
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(log().find("Arquivo corrompido"), std::string::npos) << log();
    const auto pedidos = cat->pedidos_cdn("ps4", "Jogo.zip");
    ASSERT_EQ(pedidos.size(), 1u) << log();
    EXPECT_EQ(pedidos.front().cabecalho("Range").value_or("bytes=0-"), "bytes=0-");
    EXPECT_EQ(ler_arquivo(paths::system_dir("ps4") / "Jogo" / "jogo.exe"), exe_);
    EXPECT_EQ(estado(), db::STATE_READY);
    EXPECT_TRUE(jobs::cancel("ps4", "Outro.zip"));
}

// A game whose storage name is as long as a file name may be (255 bytes) is downloaded like
// any other: every name the job makes beside it (its partial file, its lockfile) is bounded.
TEST_F(EntregaNoProcesso, AGameWithTheLongestNameIsDownloaded) {
    const std::string file = std::string(251, 'j') + ".zip";
    const std::string zip_longo = teste::zip_em_memoria({{"Longo/jogo.exe", exe_}});
    db::EntradaJogo e;
    e.file = file;
    e.size = static_cast<std::int64_t>(zip_longo.size());
    db::replace_games("ps4", {e});
    cat->arquivo("ps4", file, zip_longo);
    cat->md5_do_link("ps4", file, teste::md5_de(zip_longo));
    auto op = opcoes();
    op.argv[4] = fakeroms::ensure_fake_rom(paths::system_dir("ps4"), "ps4", file).string();
    auto r = proc::executar(op, std::chrono::seconds(60));
    EXPECT_EQ(r.termino.codigo, 0) << r.saida << log();
    EXPECT_EQ(log().find("File name too long"), std::string::npos) << log();
    const auto job = db::get_download("ps4", file);
    ASSERT_TRUE(job) << log();
    EXPECT_EQ(job->state, db::STATE_READY);
    const auto jogo = db::get_game("ps4", file);
    ASSERT_TRUE(jogo);
    EXPECT_TRUE(jogo->installed);
}

// The state letter of a process ('Z' for a zombie), or none once it is gone.
std::optional<char> estado_do_processo(const std::string& pid) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string linha;
    if (!std::getline(f, linha)) return std::nullopt;
    const auto fecha = linha.rfind(')');
    if (fecha == std::string::npos || fecha + 2 >= linha.size()) return std::nullopt;
    return linha[fecha + 2];
}

TEST_F(EntregaNoProcesso, AKillDuringTheExtractionTakesTheToolAlongAndTheNextSweepClearsTemp) {
    // A 7-Zip that writes part of the game, then never ends.
    const fs::path pid = raiz() / "7zz.pid";
    const fs::path ferramenta = paths::UTILITARIOS_DIR / "7zz";
    teste::sete_zip_sem_fim(ferramenta, pid, true);
    const std::string arq(300000, 'x');
    db::EntradaJogo e;
    e.file = "Jogo.7z";
    e.size = static_cast<std::int64_t>(arq.size());
    db::replace_games("ps4", {e});
    cat->arquivo("ps4", "Jogo.7z", arq);
    cat->md5_do_link("ps4", "Jogo.7z", teste::md5_de(arq));
    rom = fakeroms::ensure_fake_rom(paths::system_dir("ps4"), "ps4", "Jogo.7z");

    std::string ferramenta_pid;
    {
        proc::Processo runner(opcoes());
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(pid) && std::chrono::steady_clock::now() < fim) {
            ASSERT_FALSE(runner.verificar()) << log();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ferramenta_pid = ler_arquivo(pid).substr(0, ler_arquivo(pid).find('\n'));
        ASSERT_FALSE(ferramenta_pid.empty()) << log();
        ASSERT_EQ(::kill(runner.pid(), SIGKILL), 0);
        EXPECT_EQ(runner.esperar(std::chrono::seconds(10))->sinal, SIGKILL);
    }
    // The tool went with the runner (gone, or a zombie nobody has reaped yet).
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto vivo = [&] {
        const auto st = estado_do_processo(ferramenta_pid);
        return st && *st != 'Z';
    };
    while (vivo() && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(vivo());
    if (vivo()) ::kill(std::stoi(ferramenta_pid), SIGKILL);

    // The next run's sweep finds the dead job: nothing of it stays in TEMP or on the shelf.
    jobs::cleanup_stale();
    const fs::path temp = paths::temp_dir("ps4");
    EXPECT_FALSE(fs::exists(temp / "Jogo"));
    EXPECT_FALSE(fs::exists(temp / "Jogo.7z"));
    EXPECT_FALSE(db::get_download("ps4", "Jogo.7z"));
    const auto jogo = db::get_game("ps4", "Jogo.7z");
    EXPECT_FALSE(jogo && jogo->installed);
}

}  // namespace
}  // namespace tavix::runner
