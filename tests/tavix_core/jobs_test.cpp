#include "tavix_core/jobs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string_view>
#include <set>
#include <thread>
#include <atomic>
#include <future>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/telemetria.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/banco_travado.hpp"
#include "tests/support/imutavel.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;

namespace {

class Jobs : public teste::InstalacaoTemporaria {
protected:
    // Job events start this process's telemetry sender; it is stopped before the process
    // ends so that no thread outlives the test's static objects.
    void TearDown() override {
        telemetria::desligar();
        telemetria::detail::aguardar_fim(std::chrono::seconds(5));
    }
};

std::int64_t eu() { return static_cast<std::int64_t>(::getpid()); }

lx::Processo iniciar(std::vector<std::string> argv) {
    lx::OpcoesProcesso op;
    op.argv = std::move(argv);
    return lx::Processo(op);
}

// The id of a process that has ended and been reaped.
std::int64_t pid_morto() {
    auto p = iniciar({"true"});
    const auto pid = p.pid();
    p.esperar();
    return pid;
}

void linha_de_job(const std::string& sistema, const std::string& file, const std::string& estado,
                  std::int64_t pid, const std::optional<std::string>& temp_path = std::nullopt) {
    std::map<std::string, db::Valor> c{{"state", estado}, {"pid", pid}};
    if (temp_path) c["temp_path"] = *temp_path;
    db::upsert_download(sistema, file, c);
}

std::string texto_de(const fs::path& p) { return teste::ler_arquivo(p); }

// An owner at work in another process: it holds the lock of each of `arquivos` (lockfiles,
// owner files), with its own id written in them, until it is killed.
lx::Processo segurar_em_outro(const std::vector<fs::path>& arquivos) {
    lx::OpcoesProcesso op;
    op.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.SeguraTravas");
    auto env = paths::clean_env();
    std::string lista;
    for (const auto& a : arquivos) lista += a.string() + "\n";
    env["TAVIX_JOB_TRAVAS"] = lista;
    op.ambiente = env;
    op.saida = lx::Saida::Capturar;
    lx::Processo p(op);
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < fim) {
        const auto l = p.ler_linha(std::chrono::seconds(1));
        if (l.estado == lx::Leitura::Fim) break;
        if (l.estado == lx::Leitura::Dados && l.dados == "segura") return p;
    }
    ADD_FAILURE() << "o dono em outro processo não tomou as travas";
    return p;
}

// In a child a test runs: works on the install tree the parent made (TAVIX_JOB_RAIZ); false
// outside one.
bool na_arvore_do_pai() {
    const char* raiz = std::getenv("TAVIX_JOB_RAIZ");
    if (!raiz) return false;
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    return true;
}

// Waits until `cond` holds (at most 5 s).
template <class F>
bool aguardar(F cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace

TEST(JobsDetalhe, PidLidoComFaixa) {
    struct {
        const char* texto;
        std::int64_t pid;
    } casos[] = {
        {"1234", 1234},       {" 1234\n", 1234},  {"", 0},           {"   ", 0},
        {"abc", 0},           {"12ab", 0},        {"-1", 0},         {"0", 0},
        {"4294967297", 0},    {"2147483648", 0},  {"2147483647", 2147483647},
    };
    for (const auto& c : casos) EXPECT_EQ(jobs::detail::pid_do_texto(c.texto), c.pid) << c.texto;
    // Out-of-range ids never reach the liveness question; -1 would name every process.
    EXPECT_FALSE(jobs::detail::pid_alive(-1));
    EXPECT_FALSE(jobs::detail::pid_alive(0));
    EXPECT_FALSE(jobs::detail::pid_alive(4294967297LL));
    EXPECT_TRUE(jobs::detail::pid_alive(eu()));
}

TEST(JobsDetalhe, PastaDeTrabalhoDoDescarte) {
    const fs::path temp = "/r/psx/TEMP";
    struct {
        const char* file;
        const char* pasta;
    } casos[] = {
        {"Game.7z.001", "Game"}, {"Game.rar", "Game"},        {"Game.iso.zip", "Game.iso"},
        {"Game.7Z.002", "Game"}, {"Jogo (Br).7z", "Jogo (Br)"}, {"Game", "Game"},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(jobs::detail::pasta_de_trabalho(temp, c.file), temp / c.pasta) << c.file;
    }
    // A name that gives no folder inside TEMP gives none, never TEMP itself or its parent.
    EXPECT_FALSE(jobs::detail::pasta_de_trabalho(temp, ".7z").has_value());
    EXPECT_FALSE(jobs::detail::pasta_de_trabalho(temp, "...7z").has_value());
}

TEST_F(Jobs, LockfileTemONomeDoArquivoSemBarras) {
    jobs::begin("psx", "a/b.iso", 700, std::string("abc"));
    const fs::path lock = paths::roms_dir() / "psx" / "TEMP" / "a_b.iso.tavixjob";
    ASSERT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(texto_de(lock), std::to_string(eu()));  // decimal, no line end

    jobs::begin("psx", "c\\d.iso");
    EXPECT_TRUE(fs::is_regular_file(paths::roms_dir() / "psx" / "TEMP" / "c_d.iso.tavixjob"));

    const auto row = db::get_download("psx", "a/b.iso");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, db::STATE_PENDING);
    EXPECT_EQ(row->pid, eu());
    EXPECT_EQ(row->bytes_total, 700);
    EXPECT_EQ(row->md5, "abc");
}

TEST_F(Jobs, BeginSobreSuspensoRecomecaGuardandoOTempPath) {
    db::upsert_download("psx", "Jogo.7z",
                        {{"state", std::string("suspended")},
                         {"bytes_done", std::int64_t{500}},
                         {"bytes_total", std::int64_t{900}},
                         {"temp_path", std::string("/x/TEMP/Jogo.7z")},
                         {"error", std::string("caiu")}});
    jobs::begin("psx", "Jogo.7z", 900);
    const auto row = db::get_download("psx", "Jogo.7z");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, db::STATE_PENDING);
    EXPECT_EQ(row->bytes_done, 0);
    EXPECT_EQ(row->temp_path, "/x/TEMP/Jogo.7z");
    EXPECT_FALSE(row->error.has_value());
    EXPECT_EQ(row->pid, eu());
}

TEST_F(Jobs, EstadosDoDownloadAtePronto) {
    db::replace_games("psx", {{"Jogo (USA).7z", std::nullopt, 1000, false, std::nullopt}});
    const std::string file = "Jogo (USA).7z";
    const fs::path temp = paths::temp_dir("psx");
    jobs::begin("psx", file, 1000);

    // Another process wrote the row: the owner's state change takes it back.
    db::upsert_download("psx", file, {{"pid", std::int64_t{1}}});
    jobs::set_state("psx", file, db::STATE_DOWNLOADING);
    EXPECT_EQ(db::get_download("psx", file)->pid, eu());
    jobs::progress("psx", file, 400, 1000);
    EXPECT_EQ(db::get_download("psx", file)->bytes_done, 400);
    jobs::set_state("psx", file, db::STATE_DOWNLOADED, {{"temp_path", (temp / file).string()}});
    auto row = db::get_download("psx", file);
    EXPECT_EQ(row->state, db::STATE_DOWNLOADED);
    EXPECT_EQ(row->temp_path, (temp / file).string());
    jobs::set_state("psx", file, db::STATE_EXTRACTING);
    ASSERT_TRUE(jobs::active_job("psx", file).has_value());  // owned by this live process
    EXPECT_FALSE(jobs::is_ready("psx", file));

    const fs::path real = paths::system_dir("psx") / "Jogo (USA).cue";
    jobs::finish_ready("psx", file, real, 1234);
    row = db::get_download("psx", file);
    EXPECT_EQ(row->state, db::STATE_READY);
    EXPECT_TRUE(jobs::is_ready("psx", file));
    EXPECT_FALSE(jobs::active_job("psx", file).has_value());  // ready is not active
    // The claim stays while the game is played from TEMP; shelving it ends the claim, and the
    // ready row stays.
    EXPECT_TRUE(trava::ocupada(temp / "Jogo (USA).7z.tavixjob"));
    EXPECT_EQ(jobs::dono(*row), jobs::Dono::este_processo);
    jobs::largar("psx", file);
    EXPECT_FALSE(fs::exists(temp / "Jogo (USA).7z.tavixjob"));
    EXPECT_EQ(db::get_download("psx", file)->state, db::STATE_READY);
    const auto jogo = db::get_game("psx", file);
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->disk_size, 1234);
    EXPECT_EQ(jogo->real_path, real.string());
}

TEST_F(Jobs, ProntoMarcaAChaveToleranteDoCatalogo) {
    db::replace_games("psx", {{"Corrida Maluca (USA).7z", std::nullopt, 1, false, std::nullopt}});
    jobs::begin("psx", "corrida maluca.zip");
    jobs::finish_ready("psx", "corrida maluca.zip", std::nullopt, 99);
    const auto jogo = db::get_game("psx", "Corrida Maluca (USA).7z");
    EXPECT_TRUE(jogo->installed);
    EXPECT_EQ(jogo->disk_size, 99);
    EXPECT_FALSE(jogo->real_path.has_value());
    // Outside the catalogue: the job is ready and nothing else is marked.
    jobs::begin("psx", "Outro.iso");
    jobs::finish_ready("psx", "Outro.iso", std::nullopt, 5);
    EXPECT_TRUE(jobs::is_ready("psx", "Outro.iso"));
    EXPECT_FALSE(db::get_game("psx", "Outro.iso").has_value());
}

TEST_F(Jobs, SuspensoGuardaOAlvoSemPartEApagaOLockfile) {
    const fs::path temp = paths::temp_dir("psx");
    jobs::begin("psx", "A.7z");
    jobs::suspend("psx", "A.7z", temp / "a-dl.7z.PART");
    auto row = db::get_download("psx", "A.7z");
    EXPECT_EQ(row->state, db::STATE_SUSPENDED);
    EXPECT_EQ(row->temp_path, (temp / "a-dl.7z").string());
    EXPECT_FALSE(fs::exists(temp / "A.7z.tavixjob"));
    // A suspended job is not active and nothing of it is deleted.
    EXPECT_FALSE(jobs::active_job("psx", "A.7z").has_value());
    EXPECT_TRUE(db::get_download("psx", "A.7z").has_value());

    // Without ".part" the temp_path stays as it was.
    jobs::begin("psx", "B.7z");
    jobs::set_state("psx", "B.7z", db::STATE_DOWNLOADED, {{"temp_path", std::string("/t/B.7z")}});
    jobs::suspend("psx", "B.7z", fs::path("/t/B.7z.tmp"));
    EXPECT_EQ(db::get_download("psx", "B.7z")->temp_path, "/t/B.7z");
}

TEST_F(Jobs, CancelarDescartaArquivosPastaDeTrabalhoLockfileELinha) {
    const fs::path temp = paths::temp_dir("psx");
    const std::string file = "Game.7z.001";
    jobs::begin("psx", file);
    const fs::path baixado = temp / "arquivo-do-cdn.7z.001";
    teste::escrever_arquivo(baixado, "dados");
    teste::escrever_arquivo(temp / "arquivo-do-cdn.7z.001.part", "parcial");
    teste::escrever_arquivo(temp / "Game" / "sub" / "jogo.bin", "extraido");
    teste::escrever_arquivo(temp / "Outro" / "x.bin", "de outro jogo");
    teste::escrever_arquivo(temp / "Game.7z.001.part", "de outro job");
    jobs::set_state("psx", file, db::STATE_EXTRACTING, {{"temp_path", baixado.string()}});

    jobs::cancel("psx", file);
    EXPECT_FALSE(fs::exists(baixado));
    EXPECT_FALSE(fs::exists(temp / "arquivo-do-cdn.7z.001.part"));
    EXPECT_FALSE(fs::exists(temp / "Game"));
    EXPECT_FALSE(fs::exists(temp / "Game.7z.001.tavixjob"));
    EXPECT_FALSE(db::get_download("psx", file).has_value());
    EXPECT_TRUE(fs::exists(temp / "Outro" / "x.bin"));
    EXPECT_TRUE(fs::exists(temp / "Game.7z.001.part"));

    // A folder as temp_path goes with its contents.
    jobs::begin("psx", "Pasta.rar");
    teste::escrever_arquivo(temp / "Pasta-dl" / "a.bin", "x");
    jobs::set_state("psx", "Pasta.rar", db::STATE_DOWNLOADED,
                    {{"temp_path", (temp / "Pasta-dl").string()}});
    jobs::cancel("psx", "Pasta.rar");
    EXPECT_FALSE(fs::exists(temp / "Pasta-dl"));
}

// The owner run by `segurar_em_outro` (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_DonoDeJob, SeguraTravas) {
    const char* lista = std::getenv("TAVIX_JOB_TRAVAS");
    if (!lista) GTEST_SKIP();
    std::vector<std::unique_ptr<trava::Trava>> travas;
    std::istringstream linhas(lista);
    for (std::string arquivo; std::getline(linhas, arquivo);) {
        if (arquivo.empty()) continue;
        auto t = std::make_unique<trava::Trava>(arquivo, 0644);
        if (!t->tentar()) std::_Exit(1);
        std::ofstream(arquivo, std::ios::trunc) << ::getpid();
        travas.push_back(std::move(t));
    }
    std::printf("segura\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

TEST_F(Jobs, JobDeDonoVivoNuncaEDescartado) {
    const fs::path temp = paths::temp_dir("psx");
    auto dono = segurar_em_outro({temp / "Vivo.iso.tavixjob"});
    linha_de_job("psx", "Vivo.iso", db::STATE_DOWNLOADING, dono.pid());

    const auto job = jobs::active_job("psx", "Vivo.iso");
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(std::get<std::string>(job->at("state")), db::STATE_DOWNLOADING);
    EXPECT_EQ(jobs::cleanup_stale(), 0);
    EXPECT_TRUE(fs::exists(temp / "Vivo.iso.tavixjob"));
    EXPECT_TRUE(db::get_download("psx", "Vivo.iso").has_value());

    // Once the owner is gone, the next look discards the job.
    dono.matar();
    EXPECT_FALSE(jobs::active_job("psx", "Vivo.iso").has_value());
    EXPECT_FALSE(fs::exists(temp / "Vivo.iso.tavixjob"));
    EXPECT_FALSE(db::get_download("psx", "Vivo.iso").has_value());
}

TEST_F(Jobs, JobDeDonoMortoOuZumbiEDescartado) {
    const fs::path temp = paths::temp_dir("psx");
    linha_de_job("psx", "Morto.iso", db::STATE_DOWNLOADING, pid_morto());
    teste::escrever_arquivo(temp / "Morto.iso.tavixjob", "123");
    EXPECT_FALSE(jobs::active_job("psx", "Morto.iso").has_value());
    EXPECT_FALSE(db::get_download("psx", "Morto.iso").has_value());
    EXPECT_FALSE(fs::exists(temp / "Morto.iso.tavixjob"));

    // An owner that ended but was not reaped yet is a zombie: its job no longer runs.
    auto zumbi = iniciar({"true"});
    ASSERT_TRUE(aguardar([&] {
        std::ifstream st("/proc/" + std::to_string(zumbi.pid()) + "/stat");
        std::string s((std::istreambuf_iterator<char>(st)), {});
        const auto i = s.rfind(')');
        return i != std::string::npos && s.size() > i + 2 && s[i + 2] == 'Z';
    }));
    linha_de_job("psx", "Zumbi.iso", db::STATE_PENDING, zumbi.pid());
    EXPECT_FALSE(jobs::active_job("psx", "Zumbi.iso").has_value());
    EXPECT_FALSE(db::get_download("psx", "Zumbi.iso").has_value());

    // A row without pid counts as id 0: dead.
    db::upsert_download("psx", "SemPid.iso", {{"state", std::string("downloading")}});
    EXPECT_FALSE(jobs::active_job("psx", "SemPid.iso").has_value());
    EXPECT_FALSE(db::get_download("psx", "SemPid.iso").has_value());
}

// Stand-in for a runner in another process: begins the job given in the environment, then
// replaces itself with another program under the same process id. Run only by the test
// below (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_DonoDeJob, ComecaESeTornaOutroPrograma) {
    const char* raiz = std::getenv("TAVIX_JOB_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    jobs::begin("psx", "Reusado.iso", 10);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    std::_Exit(99);
}

TEST_F(Jobs, PidReusadoPorOutroProgramaNaoMantemOJobVivo) {
    // The owner begins its job in its own process and dies; its process id then belongs to
    // another program (here the owner turns into `sleep` under the same id, as a reused id
    // would). The row and the lockfile still name that live id, but nobody holds the job's
    // lock any more: the job is dead to every look, the sweeps clear it, and a move of the
    // games folder is not refused because of it.
    for (const std::string forma : {"active_job", "cleanup_stale", "limpar_temp", "mudanca"}) {
        SCOPED_TRACE(forma);
        lx::OpcoesProcesso op;
        op.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.ComecaESeTornaOutroPrograma");
        auto env = paths::clean_env();
        env["TAVIX_JOB_RAIZ"] = raiz().string();
        op.ambiente = env;
        lx::Processo dono(op);
        const fs::path lock = paths::roms_dir() / "psx" / "TEMP" / "Reusado.iso.tavixjob";
        // The other program runs under the id, with none of the owner's files open (the
        // name changes before the exec has closed them, and a helper process the owner was
        // starting may share them for a moment).
        ASSERT_TRUE(aguardar([&] {
            const std::string proc = "/proc/" + std::to_string(dono.pid());
            std::ifstream c(proc + "/comm");
            std::string nome;
            std::getline(c, nome);
            if (nome != "sleep") return false;
            std::error_code ec;
            for (fs::directory_iterator it(proc + "/fd", ec), fim; !ec && it != fim; it.increment(ec)) {
                std::error_code e2;
                if (fs::read_symlink(it->path(), e2) == fs::weakly_canonical(lock, e2)) return false;
            }
            return !ec && !trava::ocupada(lock);
        }));
        ASSERT_TRUE(fs::exists(lock));
        EXPECT_EQ(texto_de(lock), std::to_string(dono.pid()));
        const auto row = db::get_download("psx", "Reusado.iso");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->pid, dono.pid());
        EXPECT_TRUE(jobs::detail::pid_alive(dono.pid()));

        if (forma == "active_job") {
            EXPECT_FALSE(jobs::active_job("psx", "Reusado.iso").has_value());
        } else if (forma == "cleanup_stale") {
            EXPECT_EQ(jobs::cleanup_stale(), 1);
        } else if (forma == "limpar_temp") {
            teste::escrever_arquivo(lock.parent_path() / "cdn-Reusado.iso.part", "parcial");
            jobs::limpar_temp();
            EXPECT_FALSE(fs::exists(lock.parent_path() / "cdn-Reusado.iso.part"));
        } else {
            const fs::path nova = raiz() / "disco" / "jogos";
            EXPECT_NO_THROW(install::change_roms_dir(nova));
            EXPECT_TRUE(fs::equivalent(paths::roms_dir(), nova));
            EXPECT_EQ(jobs::cleanup_stale(), 1);
        }
        EXPECT_FALSE(db::get_download("psx", "Reusado.iso").has_value());
        EXPECT_FALSE(fs::exists(paths::roms_dir() / "psx" / "TEMP" / "Reusado.iso.tavixjob"));
        dono.matar();
        if (HasFailure()) return;
    }
}

constexpr const char* MSG_OCUPADO =
    "Este jogo já está sendo baixado em outra janela do TAVIX. Espere o download terminar e abra o jogo de novo.";

TEST_F(Jobs, SoUmJobEmCursoDeOutroProcessoVivoFicaComEle) {
    // A job at work under another live process is neither begun again nor cancelled nor
    // discarded here; a suspended, ready or failed job has nobody at work on it, and a dead
    // owner's job or this process's own are free.
    // A live program that holds no lock (an id taken over after the owner died) owns nothing.
    auto sono = iniciar({"sleep", "30"});
    const std::int64_t sem_trava = sono.pid();
    const std::int64_t morto = pid_morto();
    const fs::path temp = paths::temp_dir("psx");
    // The owner below, alive; it holds the lockfiles of its jobs at work.
    constexpr std::int64_t OUTRO = -7;
    struct Caso {
        const char* estado;
        std::int64_t pid;
        bool dele;
    };
    const std::vector<Caso> modelos = {
        {db::STATE_PENDING, OUTRO, true},     {db::STATE_DOWNLOADING, OUTRO, true},
        {db::STATE_DOWNLOADED, OUTRO, true},  {db::STATE_EXTRACTING, OUTRO, true},
        {db::STATE_SUSPENDED, OUTRO, false},  {db::STATE_READY, OUTRO, false},
        {db::STATE_FAILED, OUTRO, false},     {db::STATE_DOWNLOADING, morto, false},
        {db::STATE_DOWNLOADING, eu(), false}, {db::STATE_DOWNLOADING, sem_trava, false},
        {db::STATE_EXTRACTING, sem_trava, false},
    };
    std::vector<fs::path> dos_outros;
    for (std::size_t i = 0; i < modelos.size(); ++i)
        if (modelos[i].dele) dos_outros.push_back(temp / ("Jogo" + std::to_string(i) + ".7z.tavixjob"));
    auto outro = segurar_em_outro(dos_outros);
    std::vector<Caso> casos = modelos;
    for (auto& c : casos)
        if (c.pid == OUTRO) c.pid = outro.pid();
    for (std::size_t i = 0; i < casos.size(); ++i) {
        const auto& c = casos[i];
        SCOPED_TRACE(std::string(c.estado) + " do processo " + std::to_string(c.pid));
        const std::string nome = "Jogo" + std::to_string(i);
        const std::string file = nome + ".7z";
        const fs::path baixado = temp / ("cdn-" + file);
        const fs::path lock = temp / (file + jobs::LOCK_SUFFIX);
        const std::vector<fs::path> arquivos = {baixado, temp / ("cdn-" + file + ".part"), temp / nome / "jogo.bin"};
        for (const auto& a : arquivos) teste::escrever_arquivo(a, "dados");
        if (!c.dele) teste::escrever_arquivo(lock, std::to_string(c.pid));
        linha_de_job("psx", file, c.estado, c.pid, baixado.string());

        if (c.dele) {
            try {
                jobs::begin("psx", file);
                ADD_FAILURE() << "começou um job que outro processo tem";
            } catch (const jobs::JobOcupado& e) {
                EXPECT_EQ(e.dono, c.pid);
                EXPECT_STREQ(e.what(), MSG_OCUPADO);
            }
            EXPECT_FALSE(jobs::cancel("psx", file));
            EXPECT_FALSE(jobs::detail::discard("psx", file));
            const auto row = db::get_download("psx", file);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->state, c.estado);
            EXPECT_EQ(row->pid, c.pid);
            EXPECT_EQ(row->temp_path, baixado.string());
            EXPECT_EQ(texto_de(lock), std::to_string(c.pid));
            for (const auto& a : arquivos) EXPECT_TRUE(fs::exists(a)) << a;
        } else {
            jobs::begin("psx", file);
            const auto row = db::get_download("psx", file);
            ASSERT_TRUE(row);
            EXPECT_EQ(row->state, db::STATE_PENDING);
            EXPECT_EQ(row->pid, eu());
            EXPECT_EQ(row->temp_path, baixado.string());
            EXPECT_EQ(texto_de(lock), std::to_string(eu()));
            EXPECT_TRUE(jobs::cancel("psx", file));
            EXPECT_FALSE(db::get_download("psx", file));
            EXPECT_FALSE(fs::exists(lock));
            for (const auto& a : arquivos) EXPECT_FALSE(fs::exists(a)) << a;
        }
    }
}

// One of several runners begun for one game at once, in a process of its own: it waits at
// the start line (a FIFO that the test opens for writing once every contender said it is
// ready), begins the job and tells how that went. The winner keeps its job live until the
// test closes the line; a refused one cancels on its way out, as a refused runner does.
TEST(DISABLED_DonoDeJob, DisputaOJob) {
    const char* raiz = std::getenv("TAVIX_JOB_RAIZ");
    const char* largada = std::getenv("TAVIX_JOB_LARGADA");
    if (!raiz || !largada) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    std::printf("pronto\n");
    std::fflush(stdout);
    const int fd = ::open(largada, O_RDONLY | O_CLOEXEC);
    try {
        jobs::begin("psx", "Disputado.iso");
        std::printf("ganhou\n");
        std::fflush(stdout);
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
    } catch (const std::exception& e) {
        std::printf("recusado: %s\n", e.what());
        std::fflush(stdout);
        jobs::cancel("psx", "Disputado.iso");
    }
    std::_Exit(0);
}

TEST_F(Jobs, DeVariosProcessosQueComecamOMesmoJobSoUmOLeva) {
    const fs::path largada = raiz() / "largada";
    ASSERT_EQ(::mkfifo(largada.c_str(), 0600), 0);
    lx::OpcoesProcesso op;
    op.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.DisputaOJob");
    auto env = paths::clean_env();
    env["TAVIX_JOB_RAIZ"] = raiz().string();
    env["TAVIX_JOB_LARGADA"] = largada.string();
    op.ambiente = env;
    op.saida = lx::Saida::Capturar;
    std::vector<lx::Processo> rivais;
    for (int i = 0; i < 4; ++i) rivais.emplace_back(op);
    // The next line of a contender that starts with one of `inicios` (its test framework
    // writes others); empty when it ended or stayed silent first.
    auto linha = [](lx::Processo& p, std::initializer_list<std::string_view> inicios) {
        const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < fim) {
            const auto l = p.ler_linha(std::chrono::seconds(1));
            if (l.estado == lx::Leitura::Fim) break;
            if (l.estado != lx::Leitura::Dados) continue;
            for (const auto i : inicios)
                if (l.dados.rfind(i, 0) == 0) return l.dados;
        }
        return std::string();
    };
    for (auto& r : rivais) ASSERT_EQ(linha(r, {"pronto"}), "pronto");
    struct Linha {
        int fd;
        ~Linha() {
            if (fd >= 0) ::close(fd);
        }
    } aberta{::open(largada.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(aberta.fd, 0);

    std::vector<std::int64_t> ganhadores;
    for (auto& r : rivais) {
        const std::string l = linha(r, {"ganhou", "recusado: "});
        if (l == "ganhou") {
            ganhadores.push_back(r.pid());
        } else {
            EXPECT_EQ(l, std::string("recusado: ") + MSG_OCUPADO);
        }
    }
    ASSERT_EQ(ganhadores.size(), 1u);
    for (auto& r : rivais) {
        if (r.pid() == ganhadores.front()) continue;
        const auto fim = r.esperar(std::chrono::seconds(30));
        ASSERT_TRUE(fim);
        EXPECT_TRUE(fim->sucesso());
    }
    // The refused ones have cancelled: the winner's job is whole.
    const auto row = db::get_download("psx", "Disputado.iso");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->pid, ganhadores.front());
    EXPECT_EQ(row->state, db::STATE_PENDING);
    EXPECT_EQ(texto_de(paths::temp_dir("psx") / "Disputado.iso.tavixjob"), std::to_string(ganhadores.front()));

    ::close(aberta.fd);
    aberta.fd = -1;
    for (auto& r : rivais) {
        const auto fim = r.esperar(std::chrono::seconds(30));
        ASSERT_TRUE(fim);
        EXPECT_TRUE(fim->sucesso());
    }
}

// A runner's claim, over and over, in a process of its own: it begins the job, marks that it
// owns it (a marker file made with O_EXCL, so a second owner at the same time finds it
// there and says so), lets it go, leaves a lockfile as a killed owner would, and starts
// again. With TAVIX_JOB_MORRE it begins the job once and dies holding it.
TEST(DISABLED_DonoDeJob, DisputaEmVoltas) {
    const char* marca = std::getenv("TAVIX_JOB_MARCA");
    if (!marca || !na_arvore_do_pai()) GTEST_SKIP();
    const fs::path lock = paths::roms_dir() / "psx" / "TEMP" / "Disputado.iso.tavixjob";
    if (std::getenv("TAVIX_JOB_MORRE")) {
        try {
            jobs::begin("psx", "Disputado.iso");
        } catch (...) {
        }
        std::_Exit(0);
    }
    for (int volta = 0; volta < 150; ++volta) {
        try {
            jobs::begin("psx", "Disputado.iso");
        } catch (const jobs::JobOcupado&) {
            continue;
        } catch (const std::exception& e) {
            std::printf("erro: %s\n", e.what());
            continue;
        }
        const int fd = ::open(marca, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::printf("dois donos\n");
        } else {
            ::close(fd);
            // A moment of work as the owner (a download's first blocks); no other process
            // may own the job meanwhile, however long it takes.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::unlink(marca);
        }
        try {
            jobs::cancel("psx", "Disputado.iso");
        } catch (const std::exception& e) {
            std::printf("erro: %s\n", e.what());
        }
        // What an owner killed right after its claim leaves behind: a lockfile nobody holds.
        const int resto = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (resto >= 0) {
            (void)!::write(resto, "1", 1);
            ::close(resto);
        }
    }
    std::printf("fim\n");
    std::fflush(stdout);
    std::_Exit(0);
}

// Four runners claim one job again and again while owners die holding it and the stale
// sweep and "Limpar cache" run beside them: a lockfile is deleted only by its holder and a
// claim is always on the file its name leads to, so there is never a second owner.
TEST_F(Jobs, NuncaDoisDonosComVarreduraELimpezaAoLado) {
    const fs::path marca = raiz() / "dono";
    auto opcoes = [&](bool morre) {
        lx::OpcoesProcesso op;
        op.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.DisputaEmVoltas");
        auto env = paths::clean_env();
        env["TAVIX_JOB_RAIZ"] = raiz().string();
        env["TAVIX_JOB_MARCA"] = marca.string();
        if (morre) env["TAVIX_JOB_MORRE"] = "1";
        op.ambiente = env;
        op.saida = lx::Saida::Capturar;
        return op;
    };
    std::vector<lx::Processo> rivais;
    for (int i = 0; i < 4; ++i) rivais.emplace_back(opcoes(false));
    std::vector<std::string> linhas;
    auto ler = [&](lx::Processo& p) {
        for (;;) {
            const auto l = p.ler_linha(std::chrono::milliseconds(0));
            if (l.estado != lx::Leitura::Dados) break;
            linhas.push_back(l.dados);
        }
    };
    int mortos = 0;
    for (bool algum_vivo = true; algum_vivo;) {
        EXPECT_NO_THROW(jobs::cleanup_stale());
        EXPECT_NO_THROW(jobs::limpar_temp());
        if (mortos < 8) {
            auto morre = lx::Processo(opcoes(true));
            EXPECT_TRUE(morre.esperar(std::chrono::seconds(60)));
            ++mortos;
        }
        algum_vivo = false;
        for (auto& r : rivais) {
            ler(r);
            if (!r.verificar()) algum_vivo = true;
        }
    }
    for (auto& r : rivais) {
        const auto fim = r.esperar(std::chrono::seconds(60));
        ASSERT_TRUE(fim);
        EXPECT_TRUE(fim->sucesso());
        for (;;) {
            const auto l = r.ler_linha(std::chrono::seconds(1));
            if (l.estado != lx::Leitura::Dados) break;
            linhas.push_back(l.dados);
        }
    }
    int fins = 0;
    for (const auto& l : linhas) {
        if (l == "fim") ++fins;
        EXPECT_NE(l, "dois donos");
        EXPECT_NE(l.rfind("erro: ", 0), 0u) << l;
    }
    EXPECT_EQ(fins, 4);
}

// Sweeps stale jobs on the install tree the test made.
TEST(DISABLED_DonoDeJob, Varre) {
    if (!na_arvore_do_pai()) GTEST_SKIP();
    jobs::cleanup_stale();
    std::_Exit(0);
}

// The sweep deletes a dead owner's lockfile only while it holds its lock: a runner that claims
// the job between the sweep's look and its delete ends up holding the file the name leads to,
// so nobody else can begin the job beside it.
TEST_F(Jobs, VarreduraSoApagaOLockfileQueSegura) {
    const fs::path temp = paths::temp_dir("psx");
    const fs::path lock = temp / "Morto.iso.tavixjob";
    teste::escrever_arquivo(lock, std::to_string(pid_morto()));
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.Varre");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_JOB_RAIZ"] = raiz().string();
    filho.pasta = temp;
    // Stopped at its delete of the dead lockfile, after it judged it dead.
    auto varrendo = teste::parada::suspender_em(filho, 1);
    ASSERT_TRUE(teste::parada::esperar_suspenso(varrendo.pid()));
    ASSERT_TRUE(fs::exists(lock));
    std::atomic<bool> comecou{false};
    std::thread runner([&] {
        EXPECT_NO_THROW(jobs::begin("psx", "Morto.iso"));
        comecou = true;
    });
    // A claim that does not wait for the sweep is made before the sweep goes on.
    for (int i = 0; i < 100 && !comecou; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(::kill(varrendo.pid(), SIGCONT), 0);
    const auto fim = varrendo.esperar(std::chrono::seconds(30));
    runner.join();
    ASSERT_TRUE(fim);
    EXPECT_TRUE(fim->sucesso());
    EXPECT_TRUE(trava::ocupada(lock));
    trava::Trava segundo(lock);
    EXPECT_FALSE(segundo.tentar()) << "um segundo dono tomou o job";
    EXPECT_EQ(db::get_download("psx", "Morto.iso")->pid, eu());
    EXPECT_TRUE(jobs::cancel("psx", "Morto.iso"));
}

// Cancels a job of a dead runner on the install tree the test made.
TEST(DISABLED_DonoDeJob, CancelaOJob) {
    const char* raiz = std::getenv("TAVIX_JOB_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    const bool foi = jobs::cancel("psx", "Morto.7z");
    std::_Exit(foi ? 0 : 1);
}

TEST_F(Jobs, UmCancelamentoMortoEmQualquerPassoAcabaNaVarreduraSeguinte) {
    const fs::path temp = paths::temp_dir("psx");
    const std::vector<fs::path> arquivos = {temp / "cdn-Morto.7z", temp / "cdn-Morto.7z.part",
                                            temp / "Morto" / "a" / "x.bin", temp / "Morto" / "y.bin",
                                            temp / "Morto.7z.tavixjob"};
    auto preparar = [&] {
        for (const auto& a : arquivos) teste::escrever_arquivo(a, "123");
        linha_de_job("psx", "Morto.7z", db::STATE_EXTRACTING, pid_morto(), (temp / "cdn-Morto.7z").string());
    };
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.CancelaOJob");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_JOB_RAIZ"] = raiz().string();
    filho.pasta = temp;
    preparar();
    const long passos = teste::parada::contar(filho);
    ASSERT_GE(passos, 5);
    for (long n = 1; n <= passos; ++n) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
        preparar();
        EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
        // Whatever the kill left (the row naming the dead canceller, or only its lockfile once
        // the row went) goes in the next sweep.
        EXPECT_LE(jobs::cleanup_stale(), 1);
        EXPECT_FALSE(db::get_download("psx", "Morto.7z"));
        EXPECT_FALSE(fs::exists(temp / "Morto"));
        for (const auto& a : arquivos) EXPECT_FALSE(fs::exists(a)) << a;
        if (HasFailure()) return;
    }
}

// A discard takes the job over as a live job of its own before any file goes, whatever state
// the row was in: a runner that opens the game meanwhile is refused instead of downloading
// into files that are being deleted. Once the discarder is gone, the job can be begun.
TEST_F(Jobs, DescarteEmCursoRecusaQuemComecaOMesmoJob) {
    const fs::path temp = paths::temp_dir("psx");
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_DonoDeJob.CancelaOJob");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_JOB_RAIZ"] = raiz().string();
    filho.pasta = temp;
    for (const char* estado : {db::STATE_FAILED, db::STATE_SUSPENDED, db::STATE_READY, db::STATE_EXTRACTING}) {
        SCOPED_TRACE(estado);
        teste::escrever_arquivo(temp / "cdn-Morto.7z", "123");
        linha_de_job("psx", "Morto.7z", estado, pid_morto(), (temp / "cdn-Morto.7z").string());
        // Stopped at its first delete in TEMP after its claim (the claim's own first, of the
        // TEMP's guard), with the job taken over.
        auto descartando = teste::parada::suspender_em(filho, 2);
        ASSERT_TRUE(teste::parada::esperar_suspenso(descartando.pid()));
        EXPECT_TRUE(fs::exists(temp / "cdn-Morto.7z"));
        EXPECT_THROW(jobs::begin("psx", "Morto.7z"), jobs::JobOcupado);
        EXPECT_FALSE(jobs::cancel("psx", "Morto.7z"));
        descartando.matar();
        EXPECT_NO_THROW(jobs::begin("psx", "Morto.7z"));
        EXPECT_EQ(db::get_download("psx", "Morto.7z")->pid, eu());
        EXPECT_TRUE(jobs::cancel("psx", "Morto.7z"));
        if (HasFailure()) return;
    }
}

TEST_F(Jobs, VarreduraDeJobsParciaisELockfiles) {
    auto sono = iniciar({"sleep", "30"});
    const fs::path temp = paths::temp_dir("psx");
    const fs::path temp_snes = paths::temp_dir("snes");
    auto dono = segurar_em_outro({temp_snes / "Vivo.zip.tavixjob"});

    // Suspended job: its partial file survives even with the name in another case.
    linha_de_job("psx", "Susp.7z", db::STATE_SUSPENDED, pid_morto(), (temp / "susp-dl.7z").string());
    teste::escrever_arquivo(temp / "SUSP-DL.7Z.part", "guardado");
    // Dead jobs, with and without temp_path; a failed row of a dead owner too.
    linha_de_job("psx", "Morto.7z", db::STATE_DOWNLOADED, pid_morto(), (temp / "morto.7z").string());
    teste::escrever_arquivo(temp / "morto.7z", "arquivo");
    teste::escrever_arquivo(temp / "Morto" / "x.bin", "extraido");
    linha_de_job("psx", "Pendente.iso", db::STATE_PENDING, pid_morto());
    linha_de_job("psx", "Falhou.iso", db::STATE_FAILED, pid_morto());
    // Ready jobs stay whatever their pid.
    linha_de_job("psx", "Pronto.iso", db::STATE_READY, pid_morto());
    // Orphans: a partial file nobody claims, a segmented state file, lockfiles.
    teste::escrever_arquivo(temp / "orfao.iso.part", "x");
    teste::escrever_arquivo(temp / "orfao.iso.part.json", "{}");
    teste::escrever_arquivo(temp / "vazio.tavixjob", "");
    teste::escrever_arquivo(temp / "menos-um.tavixjob", "-1");
    teste::escrever_arquivo(temp / "grande.tavixjob", "4294967297");
    teste::escrever_arquivo(temp / "morto.tavixjob", std::to_string(pid_morto()));
    // Ids of live programs that hold no lock: their owner died and the id went to another.
    teste::escrever_arquivo(temp / "reusado.tavixjob", std::to_string(sono.pid()));
    linha_de_job("psx", "Reusado.iso", db::STATE_DOWNLOADING, sono.pid());
    teste::escrever_arquivo(temp / "Reusado.iso.tavixjob", std::to_string(sono.pid()));
    // A lockfile held by this process (a collection download here) stays.
    const fs::path temp_gba = paths::temp_dir("gba");
    teste::escrever_arquivo(temp_gba / "vivo.tavixjob", " " + std::to_string(eu()) + "\n");
    trava::Trava aqui(temp_gba / "vivo.tavixjob");
    ASSERT_TRUE(aqui.tentar());
    // snes: a live job downloading; its partial file (named after the address) stays.
    linha_de_job("snes", "Vivo.zip", db::STATE_DOWNLOADING, dono.pid());
    teste::escrever_arquivo(temp_snes / "cdn-nome.zip.part", "em transferencia");

    EXPECT_EQ(jobs::cleanup_stale(), 4);

    EXPECT_TRUE(fs::exists(temp / "SUSP-DL.7Z.part"));
    EXPECT_TRUE(db::get_download("psx", "Susp.7z").has_value());
    EXPECT_FALSE(db::get_download("psx", "Morto.7z").has_value());
    EXPECT_FALSE(fs::exists(temp / "morto.7z"));
    EXPECT_FALSE(fs::exists(temp / "Morto"));
    EXPECT_FALSE(db::get_download("psx", "Pendente.iso").has_value());
    EXPECT_FALSE(db::get_download("psx", "Falhou.iso").has_value());
    EXPECT_TRUE(db::get_download("psx", "Pronto.iso").has_value());
    EXPECT_FALSE(fs::exists(temp / "orfao.iso.part"));
    EXPECT_TRUE(fs::exists(temp / "orfao.iso.part.json"));
    EXPECT_FALSE(db::get_download("psx", "Reusado.iso").has_value());
    for (const char* morto : {"vazio", "menos-um", "grande", "morto", "reusado", "Reusado.iso"}) {
        EXPECT_FALSE(fs::exists(temp / (std::string(morto) + ".tavixjob"))) << morto;
    }
    EXPECT_TRUE(fs::exists(temp_gba / "vivo.tavixjob"));
    EXPECT_TRUE(db::get_download("snes", "Vivo.zip").has_value());
    EXPECT_TRUE(fs::exists(temp_snes / "Vivo.zip.tavixjob"));
    EXPECT_TRUE(fs::exists(temp_snes / "cdn-nome.zip.part"));

    // With the owner gone, the next sweep takes its job, lockfile and partial file.
    dono.matar();
    EXPECT_EQ(jobs::cleanup_stale(), 1);
    EXPECT_FALSE(fs::exists(temp_snes / "Vivo.zip.tavixjob"));
    EXPECT_FALSE(fs::exists(temp_snes / "cdn-nome.zip.part"));
    EXPECT_TRUE(fs::exists(temp / "SUSP-DL.7Z.part"));
}

TEST_F(Jobs, VarreduraDeAreasDeImportacao) {
    // A live program that holds no owner file: the importer died and its id went to it.
    auto sono = iniciar({"sleep", "30"});
    const fs::path temp = paths::temp_dir("ps2");
    const auto agora = fs::file_time_type::clock::now();
    auto area = [&](const std::string& nome, std::optional<std::string> dono,
                    std::chrono::seconds idade) {
        const fs::path p = temp / nome;
        teste::escrever_arquivo(p / "jogo.iso", "x");
        if (dono) teste::escrever_arquivo(p / ".dono", *dono);
        fs::last_write_time(p, agora - idade);
        return p;
    };
    // Far from the two minutes on either side, so a slow machine cannot age one past them
    // before the sweep looks.
    const auto jovem = area("_importar-0123456789", std::nullopt, std::chrono::seconds(0));
    const auto velha = area("_importar-abcdef0123", std::nullopt, std::chrono::minutes(10));
    const auto de_vivo = area("_importar-1111111111", std::string("1"), std::chrono::hours(5));
    auto dono = segurar_em_outro({de_vivo / ".dono"});
    const auto reusada = area("_importar-4444444444", std::to_string(sono.pid()), std::chrono::seconds(1));
    const auto de_morto = area("_importar-2222222222", std::to_string(pid_morto()), std::chrono::seconds(1));
    const auto ilegivel = area("_importar-3333333333", std::string("abc"), std::chrono::seconds(200));
    const auto membros = area("_membros", std::nullopt, std::chrono::seconds(1));
    const auto antiga = area("_importar", std::nullopt, std::chrono::seconds(1));
    const auto outra = area("outra-pasta", std::nullopt, std::chrono::hours(5));
    // Old import areas directly in the ROM folder: only an empty one goes.
    fs::create_directories(paths::roms_dir() / "_importar_velho" / "a" / "b");
    teste::escrever_arquivo(paths::roms_dir() / "_IMPORTAR_cheio" / "a" / "jogo.iso", "x");

    jobs::cleanup_stale();

    EXPECT_TRUE(fs::exists(jovem));
    EXPECT_FALSE(fs::exists(velha));
    EXPECT_TRUE(fs::exists(de_vivo));
    EXPECT_FALSE(fs::exists(reusada));
    EXPECT_FALSE(fs::exists(de_morto));
    EXPECT_FALSE(fs::exists(ilegivel));
    EXPECT_FALSE(fs::exists(membros));
    EXPECT_FALSE(fs::exists(antiga));
    EXPECT_TRUE(fs::exists(outra));
    EXPECT_FALSE(fs::exists(paths::roms_dir() / "_importar_velho"));
    EXPECT_TRUE(fs::exists(paths::roms_dir() / "_IMPORTAR_cheio" / "a" / "jogo.iso"));
}

// ---- removal of an installed game ----

TEST_F(Jobs, RemocaoDeJogoPs3PelaAncora) {
    db::replace_games("ps3", {{"Jogo.zip", std::nullopt, 10, false, std::nullopt}});
    const fs::path ps3 = paths::system_dir("ps3");
    const fs::path eboot = ps3 / "Jogo [BLUS1]" / "PS3_GAME" / "USRDIR" / "EBOOT.BIN";
    teste::escrever_arquivo(eboot, std::string(1000, 'e'));
    teste::escrever_arquivo(ps3 / "Jogo [BLUS1]" / "PS3_DISC.SFB", std::string(24, 's'));
    const fs::path ancora = ps3 / "Jogo.m3u";
    teste::escrever_arquivo(ancora, eboot.string() + "\n");
    teste::escrever_arquivo(ps3 / "Outro" / "EBOOT.BIN", "fica");
    db::set_game_installed("ps3", "Jogo.zip", true, 1024, ancora.string());

    const auto alvos = jobs::alvos_no_disco(ancora.string(), ps3);
    ASSERT_EQ(alvos.size(), 2u);
    EXPECT_EQ(alvos[0], ancora);
    EXPECT_EQ(alvos[1], ps3 / "Jogo [BLUS1]");

    const auto livres = jobs::remover_instalado("ps3", "Jogo.zip");
    EXPECT_EQ(livres, static_cast<std::int64_t>(eboot.string().size() + 1 + 1000 + 24));
    EXPECT_FALSE(fs::exists(ps3 / "Jogo [BLUS1]"));
    EXPECT_TRUE(fs::exists(ps3 / "Outro" / "EBOOT.BIN"));
    // The fake ROM is back under the game's name, and the row is not installed.
    EXPECT_TRUE(fakeroms::is_fake(ancora));
    const auto jogo = db::get_game("ps3", "Jogo.zip");
    EXPECT_FALSE(jogo->installed);
    EXPECT_FALSE(jogo->real_path.has_value());
}

// A game that cannot be deleted (a read-only card) is told in the player's language with its
// cause; what() keeps the Portuguese and the system's own text, and nothing changes.
TEST_F(Jobs, RemocaoRecusadaNaLinguaDoJogador) {
    const fs::path jogo = paths::system_dir("psx") / "Jogo";
    teste::escrever_arquivo(jogo / "Jogo.cue", "FILE \"Jogo.bin\" BINARY\n");
    db::replace_games("psx", {{"Jogo.zip", std::nullopt, 1, false, std::nullopt}});
    db::set_game_installed("psx", "Jogo.zip", true, 1024, jogo.string());
    teste::PastaSoLeitura so_leitura(jogo);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    struct Caso {
        const char* lingua;
        const char* inicio;
        const char* causa;
    };
    const Caso casos[] = {
        {"en", "could not delete ", ::geteuid() == 0 ? ": read-only" : ": no permission"},
        {"es", "no se pudo borrar ", ::geteuid() == 0 ? ": solo lectura" : ": sin permiso"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        std::string pt, jogador;
        try {
            jobs::remover_instalado("psx", "Jogo.zip", jogo.string());
        } catch (const jobs::ErroRemocao& e) {
            pt = e.what();
            jogador = tavix::para_o_jogador(e);
        }
        i18n::set_language("pt");
        EXPECT_TRUE(pt.starts_with("não consegui apagar " + jogo.string() + ": ")) << pt;
        EXPECT_EQ(pt.find("somente leitura"), std::string::npos) << pt;
        EXPECT_TRUE(jogador.starts_with(c.inicio + jogo.string())) << jogador;
        EXPECT_TRUE(jogador.ends_with(c.causa)) << jogador;
        EXPECT_TRUE(db::get_game("psx", "Jogo.zip")->installed);
    }
}

TEST_F(Jobs, AlvosDeRemocaoFicamDentroDaPastaDoSistema) {
    const fs::path roms = paths::roms_dir();
    const fs::path ps3 = roms / "ps3";
    teste::escrever_arquivo(ps3 / "Jogo" / "EBOOT.BIN", "x");
    teste::escrever_arquivo(roms / "psx" / "Outro.bin", "x");
    auto ancora = [&](const std::string& nome, const std::string& texto) {
        teste::escrever_arquivo(ps3 / nome, texto);
        return (ps3 / nome).string();
    };
    using V = std::vector<fs::path>;
    // An anchor holding the fake ROM's text, or a relative path, adds nothing.
    EXPECT_EQ(jobs::alvos_no_disco(ancora("fake.m3u", "TAVIX_FAKE_ROM\n"), ps3), V{ps3 / "fake.m3u"});
    EXPECT_EQ(jobs::alvos_no_disco(ancora("rel.m3u", "Jogo/EBOOT.BIN"), ps3), V{ps3 / "rel.m3u"});
    EXPECT_EQ(jobs::alvos_no_disco(ancora("vazia.m3u", "  \n"), ps3), V{ps3 / "vazia.m3u"});
    // ".." in the anchor is resolved first: it never makes the ROM folder (or another
    // console) a target.
    EXPECT_EQ(jobs::alvos_no_disco(ancora("sobe.m3u", (ps3 / ".." / "EBOOT.BIN").string()), ps3),
              V{ps3 / "sobe.m3u"});
    EXPECT_EQ(jobs::alvos_no_disco(ancora("sobe2.m3u", (ps3 / "Jogo" / ".." / ".." / "psx" / "Outro.bin").string()), ps3),
              V{ps3 / "sobe2.m3u"});
    EXPECT_EQ(jobs::alvos_no_disco(ancora("pai.m3u", (ps3 / "..").string()), ps3), V{ps3 / "pai.m3u"});
    EXPECT_EQ(jobs::alvos_no_disco(ancora("volta.m3u", (ps3 / "x" / ".." / "Jogo" / "EBOOT.BIN").string()), ps3),
              (V{ps3 / "volta.m3u", ps3 / "Jogo"}));
    // An anchor naming a folder of the system that does not exist adds nothing.
    EXPECT_EQ(jobs::alvos_no_disco(ancora("some.m3u", (ps3 / "Sumiu" / "EBOOT.BIN").string()), ps3),
              V{ps3 / "some.m3u"});
    // The real path itself: never the system folder, its parent or anything outside.
    EXPECT_TRUE(jobs::alvos_no_disco(ps3.string(), ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco((ps3 / "Jogo" / "..").string(), ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco((ps3 / "..").string(), ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco((roms / "psx" / "Outro.bin").string(), ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco("Jogo", ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco(std::string(), ps3).empty());
    EXPECT_TRUE(jobs::alvos_no_disco(std::nullopt, ps3).empty());
    EXPECT_EQ(jobs::alvos_no_disco((ps3 / "Jogo" / "").string(), ps3 / ""), V{ps3 / "Jogo"});

    // Removal through a dangerous anchor deletes only the anchor.
    db::replace_games("ps3", {{"Mau.zip", std::nullopt, 1, false, std::nullopt}});
    const auto mau = ancora("Mau.m3u", (ps3 / ".." / "x").string() + "\n");
    jobs::remover_instalado("ps3", "Mau.zip", mau);
    EXPECT_TRUE(fs::exists(roms / "psx" / "Outro.bin"));
    EXPECT_TRUE(fs::exists(ps3 / "Jogo" / "EBOOT.BIN"));
    EXPECT_TRUE(fakeroms::is_fake(ps3 / "Mau.m3u"));
}

TEST_F(Jobs, RemocaoSemCaminhoNemLinhaSoLiberaOsExtras) {
    const fs::path sw = paths::system_dir("switch");
    const std::string jogo = "Jogo [01002B00111A2000][v0].nsp";
    teste::escrever_arquivo(sw / "Jogo Update [01002B00111A2800][v65536].nsp", std::string(300, 'u'));
    teste::escrever_arquivo(sw / "Outro [0100000000010800][v1].nsp", std::string(50, 'o'));
    teste::escrever_arquivo(sw / "Solto.nsp", std::string(40, 's'));

    EXPECT_EQ(jobs::remover_instalado("switch", jogo), 300);
    EXPECT_FALSE(fs::exists(sw / "Jogo Update [01002B00111A2800][v65536].nsp"));
    EXPECT_TRUE(fs::exists(sw / "Outro [0100000000010800][v1].nsp"));
    EXPECT_TRUE(fs::exists(sw / "Solto.nsp"));
    EXPECT_TRUE(fakeroms::is_fake(sw / jogo));
}

// A real path outside the console folder, directly or through a folder link inside it, is
// never deleted: the removal fails naming it, the row stays installed and no fake ROM is
// written. A link that is itself the game is removed as a link, never followed.
TEST_F(Jobs, RemocaoForaDaPastaDoConsoleFalhaSemApagarNada) {
    const fs::path psx = paths::system_dir("psx");
    const teste::PastaTemporaria fora("tavix-fora");
    teste::escrever_arquivo(fora.caminho() / "Jogo.iso", std::string(100, 'j'));
    teste::escrever_arquivo(paths::roms_dir() / "ps2" / "Outro.iso", std::string(10, 'o'));
    fs::create_directories(psx);
    fs::create_directory_symlink(fora.caminho(), psx / "atalho");
    const std::vector<std::pair<std::string, fs::path>> casos = {
        {"Link.iso", psx / "atalho" / "Jogo.iso"},
        {"Outro.iso", paths::roms_dir() / "ps2" / "Outro.iso"},
        {"Pasta.iso", psx},
    };
    for (const auto& [file, real] : casos) {
        db::replace_games("psx", {{file, std::nullopt, 100, false, std::nullopt}});
        db::set_game_installed("psx", file, true, 100, real.string());
        try {
            jobs::remover_instalado("psx", file);
            ADD_FAILURE() << "no error for " << real;
        } catch (const jobs::ErroRemocao& e) {
            EXPECT_NE(std::string(e.what()).find(real.string()), std::string::npos) << e.what();
        }
        EXPECT_TRUE(db::get_game("psx", file)->installed) << real;
        EXPECT_FALSE(fs::exists(psx / fakeroms::fake_rom_name("psx", file))) << real;
    }
    EXPECT_TRUE(fs::exists(fora.caminho() / "Jogo.iso"));
    EXPECT_TRUE(fs::exists(paths::roms_dir() / "ps2" / "Outro.iso"));

    // The link itself as the game: the link goes, what it points to stays.
    db::replace_games("psx", {{"Atalho.iso", std::nullopt, 100, false, std::nullopt}});
    db::set_game_installed("psx", "Atalho.iso", true, 100, (psx / "atalho").string());
    EXPECT_EQ(jobs::remover_instalado("psx", "Atalho.iso"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(psx / "atalho")));
    EXPECT_TRUE(fs::exists(fora.caminho() / "Jogo.iso"));
    EXPECT_FALSE(db::get_game("psx", "Atalho.iso")->installed);

    // A real path already gone is no error: the row is freed and the fake ROM is back.
    db::replace_games("psx", {{"Sumiu.iso", std::nullopt, 100, false, std::nullopt}});
    db::set_game_installed("psx", "Sumiu.iso", true, 100, (fora.caminho() / "Sumiu.iso").string());
    EXPECT_EQ(jobs::remover_instalado("psx", "Sumiu.iso"), 0);
    EXPECT_FALSE(db::get_game("psx", "Sumiu.iso")->installed);
    EXPECT_TRUE(fakeroms::is_fake(psx / fakeroms::fake_rom_name("psx", "Sumiu.iso")));
}

// A game that cannot be deleted (an immutable file) is not reported removed nor freed.
TEST_F(Jobs, RemocaoQueNaoApagaFalhaEDeixaOJogoInstalado) {
    const fs::path psx = paths::system_dir("psx");
    const fs::path pasta = psx / "Jogo";
    const fs::path preso = pasta / "Jogo.bin";
    teste::escrever_arquivo(preso, std::string(500, 'b'));
    teste::escrever_arquivo(pasta / "Jogo.cue", "FILE");
    const int fd = ::open(preso.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool imutavel = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!imutavel) {
        ::close(fd);
        GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    db::replace_games("psx", {{"Jogo.zip", std::nullopt, 100, false, std::nullopt}});
    db::set_game_installed("psx", "Jogo.zip", true, 504, pasta.string());
    EXPECT_THROW(jobs::remover_instalado("psx", "Jogo.zip"), jobs::ErroRemocao);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_TRUE(db::get_game("psx", "Jogo.zip")->installed);
    EXPECT_TRUE(fs::exists(preso));
    EXPECT_FALSE(fs::exists(psx / fakeroms::fake_rom_name("psx", "Jogo.zip")));
    // Once it can go, it goes (the cue sheet already went in the failed attempt).
    EXPECT_EQ(jobs::remover_instalado("psx", "Jogo.zip"), 500);
    EXPECT_FALSE(fs::exists(pasta));
}

// A row whose temp_path leads out of the system's TEMP folder, directly or through a link
// inside it, deletes nothing there.
TEST_F(Jobs, DescarteSoApagaDentroDoTempResolvido) {
    const fs::path temp = paths::temp_dir("psx");
    const teste::PastaTemporaria fora("tavix-fora");
    teste::escrever_arquivo(fora.caminho() / "dados" / "precioso.sav", "save");
    fs::create_directory_symlink(fora.caminho(), temp / "atalho");
    const std::vector<fs::path> linhas = {fora.caminho() / "dados", temp / "atalho" / "dados",
                                          temp / ".." / ".." / "psx"};
    for (std::size_t i = 0; i < linhas.size(); ++i) {
        const std::string file = "J" + std::to_string(i) + ".iso";
        linha_de_job("psx", file, db::STATE_EXTRACTING, pid_morto(), linhas[i].string());
        jobs::cancel("psx", file);
        EXPECT_TRUE(fs::exists(fora.caminho() / "dados" / "precioso.sav")) << linhas[i];
        EXPECT_TRUE(fs::is_directory(paths::system_dir("psx"))) << linhas[i];
        EXPECT_FALSE(db::get_download("psx", file).has_value());
    }
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("fora da pasta TEMP"), std::string::npos);
}

// The job's lock is taken wherever TEMP takes writes, whatever lies at the lockfile's name
// (never written through a link) and however long the game's name: a job never goes on
// without it, so nobody else begins it, sweeps its files or moves the games folder under it.
TEST_F(Jobs, LockfileSempreTomadoOndeOTempAceitaGravacao) {
    const fs::path temp = paths::temp_dir("psx");
    const teste::PastaTemporaria fora("tavix-fora");
    teste::escrever_arquivo(fora.caminho() / "alvo.txt", "intacto");
    const std::string cabe = std::string(242, 'a') + ".iso";          // 246 bytes: the lockfile has 255
    const std::string passa = std::string(243, 'a') + ".iso";         // 247 bytes
    const std::string acentos = "pasta/" + std::string(100, 'b');     // cut inside a "ç" then
    std::string longo_utf8 = acentos;
    for (int i = 0; i < 80; ++i) longo_utf8 += "ç";
    longo_utf8 += ".iso";
    struct Caso {
        std::string file;
        std::string antes;  // what lies at the lockfile's name: "link", "so-leitura" or nothing
    };
    const std::vector<Caso> casos = {{"Link.iso", "link"}, {"SoLeitura.iso", "so-leitura"}, {cabe, ""},
                                     {passa, ""},          {passa + "x", ""},               {longo_utf8, ""}};
    std::set<fs::path> locks;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.file.substr(0, 20) + " (" + std::to_string(c.file.size()) + " bytes)");
        const fs::path lock = jobs::detail::caminho_do_lockfile(temp, c.file);
        EXPECT_LE(lock.filename().string().size(), 255u);
        if (c.file.size() + 9 <= 255 && c.file.find('/') == std::string::npos) {
            EXPECT_EQ(lock, temp / (c.file + jobs::LOCK_SUFFIX));  // the name older installs know
        } else {
            EXPECT_TRUE(lock.filename().string().ends_with(jobs::LOCK_SUFFIX));
        }
        EXPECT_TRUE(locks.insert(lock).second) << "dois jogos com um lockfile só";
        if (c.antes == "link") fs::create_symlink(fora.caminho() / "alvo.txt", lock);
        if (c.antes == "so-leitura") {
            teste::escrever_arquivo(lock, "1");
            fs::permissions(lock, fs::perms::owner_read);
        }

        jobs::begin("psx", c.file);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        EXPECT_TRUE(trava::ocupada(lock));
        EXPECT_EQ(texto_de(lock), std::to_string(eu()));
        const auto row = db::get_download("psx", c.file);
        ASSERT_TRUE(row);
        EXPECT_EQ(jobs::dono(*row), jobs::Dono::este_processo);
        EXPECT_EQ(jobs::cleanup_stale(), 0);
        EXPECT_TRUE(db::get_download("psx", c.file).has_value());
        EXPECT_TRUE(jobs::cancel("psx", c.file));
        EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
    }
    EXPECT_EQ(teste::ler_arquivo(fora.caminho() / "alvo.txt"), "intacto");
}

// Where the lockfile cannot be made (a TEMP that takes no writes, a file nobody may replace at
// its name), the job is not begun, and the message, in the player's language, names the entry
// in the way and what to do about that cause: never the system's English words, never advice
// that does not fit the cause.
TEST_F(Jobs, SemTravaOJobNaoComecaEAMensagemDizOQueFazer) {
    const fs::path temp = paths::temp_dir("psx");
    struct Idioma {
        const char* codigo;
        const char* comeco;
    };
    const std::vector<Idioma> idiomas = {{"pt", "Não foi possível reservar o download deste jogo: "},
                                         {"en", "This game's download could not be reserved: "},
                                         {"es", "No se pudo reservar la descarga de este juego: "}};
    auto recusa = [&](const std::string& file, const fs::path& entrada, const std::string& chave) {
        for (const auto& idioma : idiomas) {
            SCOPED_TRACE(std::string(idioma.codigo) + " " + file);
            i18n::set_language(idioma.codigo);
            try {
                jobs::begin("psx", file);
                ADD_FAILURE() << "o job começou sem a trava";
            } catch (const jobs::JobSemTrava& e) {
                const std::string m = e.what();
                EXPECT_TRUE(m.starts_with(idioma.comeco)) << m;
                EXPECT_NE(m.find(entrada.string()), std::string::npos) << m;
                EXPECT_NE(m.find(i18n::t(chave, {{"entrada", entrada.string()}})), std::string::npos) << m;
                for (const char* ingles : {"Permission denied", "Read-only", "Operation not permitted", "espaço livre"})
                    EXPECT_EQ(m.find(ingles), std::string::npos) << m;
            }
            EXPECT_FALSE(db::get_download("psx", file).has_value());
        }
        i18n::set_language("pt");
    };
    {
        teste::ArquivoImutavel imutavel([&] {
            teste::escrever_arquivo(temp / "Imutavel.iso.tavixjob", "");
            return temp / "Imutavel.iso.tavixjob";
        }());
        if (imutavel.disponivel()) recusa("Imutavel.iso", temp / "Imutavel.iso.tavixjob", "lock.permission");
    }
    {
        // The TEMP folder's guard is what refuses (another user's file that may not be
        // written): the message names it, not the job's lockfile, which does not exist.
        teste::ArquivoImutavel imutavel([&] {
            teste::escrever_arquivo(temp / ".limpeza.trava", "");
            return temp / ".limpeza.trava";
        }());
        if (imutavel.disponivel()) {
            recusa("Jogo2.iso", temp / ".limpeza.trava", "lock.permission");
            EXPECT_FALSE(fs::exists(temp / "Jogo2.iso.tavixjob"));
        }
    }
    // Each cause has its own words, in the three languages.
    for (const auto& [erro, chave] : std::vector<std::pair<int, std::string>>{{EROFS, "lock.read_only"},
                                                                             {EACCES, "lock.permission"},
                                                                             {ENOSPC, "lock.full"},
                                                                             {ENOENT, "lock.missing"},
                                                                             {EISDIR, "lock.in_the_way"},
                                                                             {EAGAIN, "lock.busy"},
                                                                             {EIO, "lock.io"}}) {
        for (const auto& idioma : idiomas) {
            i18n::set_language(idioma.codigo);
            const jobs::JobSemTrava e(temp / "x.tavixjob", erro);
            EXPECT_EQ(e.causa(), i18n::t(chave, {{"entrada", (temp / "x.tavixjob").string()}})) << chave;
            EXPECT_TRUE(std::string(e.what()).starts_with(idioma.comeco));
        }
    }
    i18n::set_language("pt");
    teste::PastaSoLeitura so_leitura(temp);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    try {
        jobs::begin("psx", "Jogo.iso");
        ADD_FAILURE() << "o job começou sem a trava";
    } catch (const jobs::JobSemTrava& e) {
        EXPECT_TRUE(e.erro == EACCES || e.erro == EROFS) << e.what();
        recusa("Jogo.iso", e.entrada, e.erro == EROFS ? "lock.read_only" : "lock.permission");
    }
}

// "Limpar cache" removes an empty TEMP at any moment, and another job's start makes it again
// at any moment: a job begun right then makes it again or finds it made, and holds its lock
// all the same.
TEST_F(Jobs, TempApagadoNoMeioDoComecoEFeitoDeNovo) {
    const fs::path temp = paths::temp_dir("psx");
    std::atomic<bool> parar{false};
    std::thread limpeza([&] {
        while (!parar) jobs::limpar_temp();
    });
    auto comecos = [&](const std::string& file) {
        for (int i = 0; i < 300 && !parar; ++i) {
            try {
                jobs::begin("psx", file);
                EXPECT_TRUE(trava::ocupada(temp / (file + ".tavixjob"))) << file << ", volta " << i;
                EXPECT_TRUE(jobs::cancel("psx", file));
            } catch (const std::exception& e) {
                ADD_FAILURE() << file << ", volta " << i << ": " << e.what();
                return;
            }
        }
    };
    std::vector<std::thread> outros;
    for (const char* file : {"Outro.iso", "Terceiro.iso", "Quarto.iso"}) outros.emplace_back(comecos, file);
    comecos("Jogo.iso");
    for (auto& t : outros) t.join();
    parar = true;
    limpeza.join();
}

// A TEMP that is a link out of its console folder stays as it is and refuses the job at
// once, naming TEMP: nothing is made where it leads.
TEST_F(Jobs, TempQueLevaParaForaRecusaOJob) {
    const fs::path temp = paths::temp_dir("psx");
    const teste::PastaTemporaria fora("tavix-fora");
    fs::remove_all(temp);
    fs::create_directory_symlink(fora.caminho(), temp);
    const auto inicio = std::chrono::steady_clock::now();
    try {
        jobs::begin("psx", "Jogo.iso");
        ADD_FAILURE() << "o job começou";
        jobs::cancel("psx", "Jogo.iso");
    } catch (const jobs::JobSemTrava& e) {
        EXPECT_EQ(e.entrada, temp) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(3));
    EXPECT_FALSE(db::get_download("psx", "Jogo.iso").has_value());
    EXPECT_TRUE(fs::is_empty(fora.caminho()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp)));
    fs::remove(temp);
}

TEST_F(Jobs, LimparTempGuardaODownloadVivoSemCaminhoEAColecaoEmCurso) {
    // psx: a live runner still downloading under a name not recorded yet; a failed job's
    // archive beside it is claimed by that job and goes, with the job.
    const fs::path temp = paths::temp_dir("psx");
    jobs::begin("psx", "Vivo.7z");
    jobs::set_state("psx", "Vivo.7z", db::STATE_DOWNLOADING);
    teste::escrever_arquivo(temp / "abc123.7z.part", "baixando");
    teste::escrever_arquivo(temp / "abc123.7z.001", "parte pronta");
    linha_de_job("psx", "Falhou.7z", db::STATE_FAILED, pid_morto(), (temp / "falhou.7z").string());
    teste::escrever_arquivo(temp / "falhou.7z", "velho");
    teste::escrever_arquivo(temp / "Falhou" / "a.bin", "extraido");
    // A collection download of this process: its lockfile and package stay; a lockfile of a
    // dead process and what it named go.
    const fs::path col = paths::temp_dir("_colecoes");
    teste::escrever_arquivo(col / "colecao_nintendo_sem_videos.zip.tavixjob", std::to_string(eu()));
    trava::Trava colecao(col / "colecao_nintendo_sem_videos.zip.tavixjob");
    ASSERT_TRUE(colecao.tentar());
    teste::escrever_arquivo(col / "colecao_nintendo_sem_videos.zip.part", "pacote");
    // A job whose lockfile names a live program that does not hold it: its files go.
    auto sono = iniciar({"sleep", "30"});
    linha_de_job("psx", "Reusado.7z", db::STATE_DOWNLOADED, sono.pid(), (temp / "reusado.7z").string());
    teste::escrever_arquivo(temp / "Reusado.7z.tavixjob", std::to_string(sono.pid()));
    teste::escrever_arquivo(temp / "reusado.7z", "baixado");
    teste::escrever_arquivo(col / "colecao_sega_sem_videos.zip.tavixjob", std::to_string(pid_morto()));
    teste::escrever_arquivo(col / "colecao_sega_sem_videos.zip", "pacote velho");
    // A console whose TEMP holds only leftovers loses the folder.
    teste::escrever_arquivo(paths::system_dir("nes") / "TEMP" / "x.part", "x");
    teste::escrever_arquivo(paths::system_dir("nes") / "Jogo.nes", "rom");

    EXPECT_EQ(jobs::limpar_temp(), 7);
    EXPECT_FALSE(fs::exists(temp / "reusado.7z"));
    EXPECT_FALSE(fs::exists(temp / "Reusado.7z.tavixjob"));
    EXPECT_FALSE(db::get_download("psx", "Reusado.7z").has_value());
    EXPECT_TRUE(fs::exists(temp / "Vivo.7z.tavixjob"));
    EXPECT_TRUE(fs::exists(temp / "abc123.7z.part"));
    EXPECT_TRUE(fs::exists(temp / "abc123.7z.001"));
    EXPECT_TRUE(db::get_download("psx", "Vivo.7z").has_value());
    EXPECT_FALSE(fs::exists(temp / "falhou.7z"));
    EXPECT_FALSE(fs::exists(temp / "Falhou"));
    EXPECT_FALSE(db::get_download("psx", "Falhou.7z").has_value());
    EXPECT_TRUE(fs::exists(col / "colecao_nintendo_sem_videos.zip.part"));
    EXPECT_FALSE(fs::exists(col / "colecao_sega_sem_videos.zip"));
    EXPECT_FALSE(fs::exists(col / "colecao_sega_sem_videos.zip.tavixjob"));
    EXPECT_FALSE(fs::exists(paths::system_dir("nes") / "TEMP"));
    EXPECT_EQ(texto_de(paths::system_dir("nes") / "Jogo.nes"), "rom");
}

TEST_F(Jobs, LimparTempSoEmPastasDeConsoleEPoupaTrabalhosVivos) {
    // Folders of the games folder that are no console keep their TEMP; a console the store
    // knows (not in any built-in list) is cleared.
    teste::escrever_arquivo(paths::roms_dir() / "meus-backups" / "TEMP" / "importante.txt", "meu");
    db::upsert_system("consolex", 1);
    teste::escrever_arquivo(paths::system_dir("consolex") / "TEMP" / "lixo.part", "x");

    // Work folders in a console's TEMP: the owner decides; one without an owner yet stays
    // while it is new.
    const fs::path temp = paths::temp_dir("psx");
    const auto vivo = temp / "_traducao-aventura";
    fs::create_directories(vivo / "extraido");
    jobs::marcar_dono(vivo);
    EXPECT_EQ(texto_de(vivo / importar::ARQUIVO_DONO), std::to_string(eu()));
    teste::escrever_arquivo(temp / "_membros-42" / "Jogo.iso.part", "baixando");
    jobs::marcar_dono(temp / "_membros-42");
    teste::escrever_arquivo(temp / "_traducao-velha" / importar::ARQUIVO_DONO, std::to_string(pid_morto()));
    teste::escrever_arquivo(temp / "_membros-novo" / "a.part", "começando");
    teste::escrever_arquivo(temp / "_membros-antigo" / "a.part", "largado");
    fs::last_write_time(temp / "_membros-antigo", fs::file_time_type::clock::now() - std::chrono::minutes(10));
    // An owner file naming a live process that does not hold it: its owner is gone.
    teste::escrever_arquivo(temp / "pasta-qualquer" / importar::ARQUIVO_DONO, std::to_string(eu()));
    teste::escrever_arquivo(temp / "pasta-segura" / importar::ARQUIVO_DONO, "");
    auto dono = segurar_em_outro({temp / "pasta-segura" / importar::ARQUIVO_DONO});

    jobs::limpar_temp();
    EXPECT_EQ(texto_de(paths::roms_dir() / "meus-backups" / "TEMP" / "importante.txt"), "meu");
    EXPECT_FALSE(fs::exists(paths::system_dir("consolex") / "TEMP"));
    EXPECT_TRUE(fs::is_directory(vivo / "extraido"));
    EXPECT_TRUE(fs::exists(temp / "_membros-42" / "Jogo.iso.part"));
    EXPECT_FALSE(fs::exists(temp / "_traducao-velha"));
    EXPECT_TRUE(fs::exists(temp / "_membros-novo" / "a.part"));
    EXPECT_FALSE(fs::exists(temp / "_membros-antigo"));
    EXPECT_FALSE(fs::exists(temp / "pasta-qualquer"));
    EXPECT_TRUE(fs::exists(temp / "pasta-segura"));
    EXPECT_NE(texto_de(paths::LOG_FILE).find(paths::roms_dir().string() + "/meus-backups: não é pasta de console"),
              std::string::npos);
}

// A store row named "../../fora.zip" whose game lies in the console folder: the game goes,
// nothing is built from the name (no fake ROM outside the folder); a console named ".."
// deletes nothing.
TEST_F(Jobs, RemocaoComNomeQueSaiDaPastaSoApagaOJogo) {
    const fs::path snes = paths::system_dir("snes");
    db::EntradaJogo e;
    e.file = "../../fora.zip";
    db::replace_games("snes", {e});
    teste::escrever_arquivo(snes / "Jogo.sfc", "rom");
    db::set_game_installed("snes", e.file, true, 3, (snes / "Jogo.sfc").string());

    EXPECT_EQ(jobs::remover_instalado("snes", e.file), 3);
    EXPECT_FALSE(fs::exists(snes / "Jogo.sfc"));
    EXPECT_FALSE(db::get_game("snes", e.file)->installed);
    EXPECT_FALSE(fs::exists(snes / "../../fora.zip"));
    EXPECT_NE(texto_de(paths::LOG_FILE).find("nome fora da pasta do console ignorado: snes/../../fora.zip"),
              std::string::npos);

    teste::escrever_arquivo(paths::roms_dir() / "Jogo.sfc", "rom");
    EXPECT_THROW(jobs::remover_instalado("..", "Jogo.sfc", (paths::roms_dir() / "Jogo.sfc").string()),
                 jobs::ErroRemocao);
    EXPECT_EQ(texto_de(paths::roms_dir() / "Jogo.sfc"), "rom");
}

namespace {

// A test case of this binary run as another process on the parent's install tree; it is
// returned once it printed "segura" (it holds what it was to hold).
lx::Processo caso_em_outro(const std::string& caso, const fs::path& raiz, const paths::Ambiente& mais = {}) {
    lx::OpcoesProcesso op;
    op.argv = teste::parada::argv_do_caso(caso);
    auto env = paths::clean_env();
    for (const auto& [k, v] : mais) env[k] = v;
    env["TAVIX_JOB_RAIZ"] = raiz.string();
    op.ambiente = env;
    op.saida = lx::Saida::Capturar;
    lx::Processo p(op);
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30 * teste::LENTIDAO_SANITIZADA);
    while (std::chrono::steady_clock::now() < fim) {
        const auto l = p.ler_linha(std::chrono::seconds(1));
        if (l.estado == lx::Leitura::Fim) break;
        if (l.estado == lx::Leitura::Dados && l.dados == "segura") return p;
    }
    ADD_FAILURE() << caso << " não começou";
    return p;
}

// Runs `f`, which must end: a look at a lock file that waits for ever fails the test (and
// ends the binary, since a thread that never returns cannot be joined).
template <class F>
void sem_bloquear(F f, const std::string& o_que) {
    auto feito = std::async(std::launch::async, f);
    if (feito.wait_for(std::chrono::seconds(20 * teste::LENTIDAO_SANITIZADA)) != std::future_status::ready) {
        ADD_FAILURE() << o_que << " ficou esperando para sempre";
        std::fflush(stdout);
        std::_Exit(1);
    }
    feito.get();
}

// Makes an entry of kind `tipo` ("fifo", "socket", "pasta") at `nome`; false when this system
// cannot make it there.
bool entrada_estranha(const std::string& tipo, const fs::path& nome) {
    if (tipo == "fifo") return ::mkfifo(nome.c_str(), 0644) == 0;
    if (tipo == "pasta") {
        teste::escrever_arquivo(nome / "dentro" / "x.txt", "x");
        return true;
    }
    sockaddr_un a{};
    if (nome.string().size() >= sizeof a.sun_path) return false;
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, nome.c_str());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
}

}  // namespace

// Who owns a job is asked one way, with one of three answers; this process knows its own
// claims by the file they lock, so a move of the games folder that changed the text of their
// path (as an older move did while a game played from TEMP) leaves them its own: its discard
// after play is not refused as another process's.
TEST_F(Jobs, UmaPerguntaSoDizQuemEDonoDoJob) {
    const fs::path temp = paths::temp_dir("psx");
    EXPECT_EQ(jobs::dono("psx", "Nada.iso"), jobs::Dono::ninguem);
    const std::int64_t morto = pid_morto();
    linha_de_job("psx", "Morto.iso", db::STATE_DOWNLOADING, morto);
    teste::escrever_arquivo(temp / "Morto.iso.tavixjob", std::to_string(morto));
    EXPECT_EQ(jobs::dono("psx", "Morto.iso"), jobs::Dono::ninguem);
    auto outro = segurar_em_outro({temp / "Outro.iso.tavixjob"});
    linha_de_job("psx", "Outro.iso", db::STATE_DOWNLOADING, outro.pid());
    EXPECT_EQ(jobs::dono("psx", "Outro.iso"), jobs::Dono::outro_processo);
    EXPECT_EQ(jobs::dono(*db::get_download("psx", "Outro.iso")), jobs::Dono::outro_processo);
    // A name whose lockfile is a bounded one is known the same way.
    const std::string longo = std::string(250, 'l') + ".iso";
    for (const std::string& file : {std::string("Meu.iso"), longo}) {
        jobs::begin("psx", file);
        EXPECT_EQ(jobs::dono("psx", file), jobs::Dono::este_processo);
    }
    jobs::set_state("psx", longo, db::STATE_DOWNLOADING);
    const fs::path parcial = downloader::caminho_parcial(temp / longo);
    teste::escrever_arquivo(parcial, "baixando");
    jobs::finish_ready("psx", "Meu.iso", std::nullopt, 0);  // played from TEMP now
    // "Limpar cache" keeps what this process's jobs own, the bounded names included.
    jobs::limpar_temp();
    EXPECT_TRUE(fs::exists(parcial));
    EXPECT_TRUE(db::get_download("psx", "Meu.iso").has_value());

    const fs::path nova = raiz() / "outro-lugar" / "jogos";
    fs::create_directories(nova.parent_path());
    fs::rename(paths::roms_dir(), nova);
    db::set_setting("roms_dir", nova.string());
    ASSERT_TRUE(fs::equivalent(paths::roms_dir(), nova));
    for (const std::string& file : {std::string("Meu.iso"), longo}) {
        SCOPED_TRACE(file.substr(0, 10));
        EXPECT_EQ(jobs::dono("psx", file), jobs::Dono::este_processo);
        EXPECT_TRUE(jobs::cancel("psx", file));
        EXPECT_FALSE(db::get_download("psx", file).has_value());
        EXPECT_FALSE(fs::exists(jobs::detail::caminho_do_lockfile(nova / "psx" / "TEMP", file)));
    }
    EXPECT_EQ(jobs::dono("psx", "Outro.iso"), jobs::Dono::outro_processo);
    outro.matar();
}

// A move of the games folder is refused while any game's claim is held, by this process or
// another: a game just downloaded and played from TEMP too, not only a download at work.
TEST_F(Jobs, MudancaRecusadaEnquantoUmJogoTemDono) {
    const fs::path nova = raiz() / "disco" / "jogos";
    auto recusada = [&](const char* mensagem) {
        try {
            install::change_roms_dir(nova);
            ADD_FAILURE() << "a pasta dos jogos mudou com um jogo reivindicado";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_STREQ(e.what(), mensagem);
        }
        EXPECT_FALSE(fs::exists(nova / "psx"));
    };
    // A game played from TEMP: the refusal says a game is open, in the player's language.
    jobs::begin("psx", "Pronto.iso");
    jobs::finish_ready("psx", "Pronto.iso", std::nullopt, 0);
    recusada("Há um jogo aberto (Pronto). Feche o jogo para mudar a pasta dos jogos.");
    for (const auto& [lingua, texto] : std::vector<std::pair<std::string, std::string>>{
             {"en", "A game is open (Pronto). Close the game before changing the games folder."},
             {"es", "Hay un juego abierto (Pronto). Cierre el juego para cambiar la carpeta de juegos."}}) {
        i18n::set_language(lingua);
        try {
            install::change_roms_dir(nova);
            ADD_FAILURE() << lingua;
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_EQ(e.na_lingua(), texto);
        }
    }
    i18n::set_language("pt");
    jobs::largar("psx", "Pronto.iso");
    // Another process's claim, taken before its row is written: a download.
    auto outro = segurar_em_outro({paths::temp_dir("snes") / "Outro.sfc.tavixjob"});
    recusada(mudanca::MSG_DOWNLOAD_VIVO);
    outro.matar();
    EXPECT_NO_THROW(install::change_roms_dir(nova));
    EXPECT_TRUE(fs::equivalent(paths::roms_dir(), nova));
}

// The owner in another process for the test below: a download at work that reports progress
// every 300 ms, as the runner does.
TEST(DISABLED_DonoDeJob, BaixaComProgresso) {
    if (!na_arvore_do_pai()) GTEST_SKIP();
    jobs::begin("psx", "Vivo.iso", 1000);
    jobs::set_state("psx", "Vivo.iso", db::STATE_DOWNLOADING);
    teste::escrever_arquivo(paths::temp_dir("psx") / "cdn-Vivo.iso.part", "baixando");
    std::printf("segura\n");
    std::fflush(stdout);
    for (std::int64_t n = 1;; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        jobs::progress("psx", "Vivo.iso", n, 1000);
    }
}

// A lockfile deleted from outside (a file manager, a cleaning tool) while its owner downloads:
// no look judges the job dead on a lockfile it would make itself, so the sweeps keep the job
// and its partial file and a second runner is refused; the owner notices that its lock has
// no name and takes its lockfile again. Once the owner dies, the job goes as any dead job.
TEST_F(Jobs, LockfileApagadoPorForaNaoMataOJobVivo) {
    auto dono = caso_em_outro("DISABLED_DonoDeJob.BaixaComProgresso", raiz());
    const fs::path temp = paths::temp_dir("psx");
    const fs::path lock = temp / "Vivo.iso.tavixjob";
    ASSERT_TRUE(trava::ocupada(lock));
    for (int volta = 0; volta < 3; ++volta) {
        SCOPED_TRACE(volta);
        fs::remove(lock);
        EXPECT_EQ(jobs::cleanup_stale(), 0);
        jobs::limpar_temp();
        EXPECT_TRUE(db::get_download("psx", "Vivo.iso").has_value());
        EXPECT_TRUE(fs::exists(temp / "cdn-Vivo.iso.part"));
        EXPECT_THROW(jobs::begin("psx", "Vivo.iso"), jobs::JobOcupado);
        EXPECT_TRUE(jobs::active_job("psx", "Vivo.iso").has_value());
        EXPECT_EQ(db::get_download("psx", "Vivo.iso")->pid, dono.pid());
        ASSERT_TRUE(aguardar([&] {
            std::error_code ec;
            return trava::ocupada(lock) && fs::file_size(lock, ec) > 0 && !ec;
        })) << (fs::exists(paths::LOG_FILE) ? teste::ler_arquivo(paths::LOG_FILE) : "");
        EXPECT_EQ(texto_de(lock), std::to_string(dono.pid()));
    }
    dono.matar();
    EXPECT_EQ(jobs::cleanup_stale(), 1);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_FALSE(fs::exists(temp / "cdn-Vivo.iso.part"));
}

// An entry at a lock's name that cannot be the lock file (a FIFO, a socket, a folder) never
// makes a look wait: the start-up sweep and "Limpar cache" end, "Limpar cache" clears a
// damaged guard, and a job is begun over such an entry, replaced under the folder's lock as a
// link is.
TEST_F(Jobs, EntradaQueNaoPodeSerTravaNaoBloqueiaEETrocada) {
    const fs::path temp = paths::temp_dir("psx");
    for (const std::string tipo : {"fifo", "socket", "pasta"}) {
        for (const std::string nome : {"Jogo.iso.tavixjob", ".limpeza.trava"}) {
            SCOPED_TRACE(tipo + " em " + nome);
            const fs::path entrada = temp / nome;
            if (!entrada_estranha(tipo, entrada)) {
                std::printf("%s em %s não pôde ser feito aqui\n", tipo.c_str(), nome.c_str());
                continue;
            }
            linha_de_job("psx", "Jogo.iso", db::STATE_DOWNLOADING, pid_morto());
            sem_bloquear([] { jobs::cleanup_stale(); }, "a varredura");
            sem_bloquear([] { jobs::active_job("psx", "Jogo.iso"); }, "a olhada no job");
            sem_bloquear([] { jobs::limpar_temp(); }, "Limpar cache");
            EXPECT_FALSE(db::get_download("psx", "Jogo.iso").has_value());
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp / ".limpeza.trava")));

            fs::create_directories(temp);
            ASSERT_TRUE(entrada_estranha(tipo, entrada));
            sem_bloquear([] { jobs::begin("psx", "Jogo.iso"); }, "o começo do job");
            const fs::path lock = temp / "Jogo.iso.tavixjob";
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
            EXPECT_TRUE(trava::ocupada(lock));
            EXPECT_TRUE(jobs::cancel("psx", "Jogo.iso"));
            std::error_code ec;
            fs::remove_all(entrada, ec);
            if (HasFailure()) return;
        }
    }
}

// The owner in another process for the test below, idle with its job (TAVIX_JOB_FORMA):
// "pausado", a download at work that reports nothing (paused, stalled); "jogando", a ready game
// played from TEMP under a watcher that holds the claim with it, as the runner launches one
// (the watcher's id written to TAVIX_JOB_VIGIA).
TEST(DISABLED_DonoDeJob, ParadoComOJob) {
    if (!na_arvore_do_pai()) GTEST_SKIP();
    const std::string forma = std::getenv("TAVIX_JOB_FORMA");
    const fs::path temp = paths::temp_dir("psx");
    jobs::begin("psx", "Vivo.zip", 1000);
    jobs::set_state("psx", "Vivo.zip", db::STATE_DOWNLOADING);
    std::optional<lx::Processo> vigia;
    if (forma == "pausado") {
        teste::escrever_arquivo(temp / "cdn-Vivo.zip.part", "baixando");
    } else {
        teste::escrever_arquivo(temp / "cdn-Vivo.zip", "arquivo");
        teste::escrever_arquivo(temp / "Vivo" / "Vivo.iso", "jogo");
        jobs::set_state("psx", "Vivo.zip", db::STATE_DOWNLOADED, {{"temp_path", (temp / "cdn-Vivo.zip").string()}});
        jobs::finish_ready("psx", "Vivo.zip", temp / "Vivo" / "Vivo.iso", 4);
        lx::OpcoesProcesso op;
        op.argv = {"sleep", "1000"};
        op.vigiar_descendentes = true;
        op.manter_no_vigia = {jobs::descritor_da_reivindicacao("psx", "Vivo.zip")};
        vigia.emplace(op);
        jobs::reivindicacao_tambem_de("psx", "Vivo.zip", vigia->pid());
        teste::escrever_arquivo(std::getenv("TAVIX_JOB_VIGIA"), std::to_string(vigia->pid()));
    }
    std::printf("segura\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

// A lockfile deleted from outside while its owner is idle: a paused download, a game played
// from TEMP by its runner, or by the watcher that outlives a runner killed during play. The
// job stays its owner's for as long as the owner runs (an empty lockfile a minute old at the
// name changes nothing): the sweep and "Limpar cache" keep all of its files, a second runner
// is refused, and a move of the games folder is refused with the reason. Once the owner has
// ended, the job goes as any dead job.
TEST_F(Jobs, LockfileApagadoPorForaComODonoParadoOuJogando) {
    struct Caso {
        const char* forma;
        bool runner_morto;
        bool vazio_velho;
    };
    const fs::path arquivo_vigia = raiz() / "vigia.pid";
    for (const Caso c : {Caso{"pausado", false, false}, Caso{"pausado", false, true}, Caso{"jogando", false, false},
                         Caso{"jogando", true, false}, Caso{"jogando", true, true}}) {
        SCOPED_TRACE(std::string(c.forma) + (c.runner_morto ? " runner morto" : "") + (c.vazio_velho ? " vazio" : ""));
        auto dono = caso_em_outro("DISABLED_DonoDeJob.ParadoComOJob", raiz(),
                                  {{"TAVIX_JOB_FORMA", c.forma}, {"TAVIX_JOB_VIGIA", arquivo_vigia.string()}});
        const bool jogando = std::string(c.forma) == "jogando";
        const fs::path temp = paths::temp_dir("psx");
        const fs::path lock = temp / "Vivo.zip.tavixjob";
        const std::vector<fs::path> arquivos =
            jogando ? std::vector<fs::path>{temp / "cdn-Vivo.zip", temp / "Vivo" / "Vivo.iso"}
                    : std::vector<fs::path>{temp / "cdn-Vivo.zip.part"};
        pid_t vigia = 0;
        if (jogando) vigia = static_cast<pid_t>(jobs::detail::ler_pid(arquivo_vigia));
        ASSERT_TRUE(trava::ocupada(lock));
        if (c.runner_morto) {
            dono.matar();
            ASSERT_TRUE(trava::ocupada(lock));  // the watcher holds it
        }
        fs::remove(lock);
        if (c.vazio_velho) {
            teste::escrever_arquivo(lock, "");
            fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::seconds(61));
        }

        EXPECT_EQ(jobs::dono("psx", "Vivo.zip"), jobs::Dono::outro_processo);
        EXPECT_EQ(jobs::cleanup_stale(), 0);
        jobs::limpar_temp();
        EXPECT_TRUE(db::get_download("psx", "Vivo.zip").has_value());
        for (const auto& a : arquivos) EXPECT_TRUE(fs::exists(a)) << a;
        EXPECT_THROW(jobs::begin("psx", "Vivo.zip"), jobs::JobOcupado);
        if (!jogando) {
            EXPECT_TRUE(jobs::active_job("psx", "Vivo.zip").has_value());
        }
        try {
            install::change_roms_dir(raiz() / "disco" / "jogos");
            ADD_FAILURE() << "a pasta dos jogos mudou com um job vivo";
        } catch (const mudanca::ErroMudanca& e) {
            EXPECT_STREQ(e.what(), jogando ? "Há um jogo aberto (Vivo). Feche o jogo para mudar a pasta dos jogos."
                                           : mudanca::MSG_DOWNLOAD_VIVO);
        }

        dono.matar();
        if (vigia > 0) {
            ::kill(-vigia, SIGKILL);
            ASSERT_TRUE(aguardar([&] { return !trava::identidade_de(vigia); }));
        }
        EXPECT_EQ(jobs::cleanup_stale(), jogando ? 0 : 1);
        jobs::limpar_temp();
        for (const auto& a : arquivos) EXPECT_FALSE(fs::exists(a)) << a;
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_FALSE(db::get_download("psx", "Vivo.zip").has_value());
        if (HasFailure()) return;
    }
}

// The owners' table replaced by something of another shape (a view, a table of other columns)
// while a game is played from TEMP, its lockfile deleted from outside: the records cannot tell
// who holds the claim, so the sweep and "Limpar cache" keep the game (again and again, the
// table made again meanwhile), a second runner is refused, and the log says why. Once the note
// of the lost records is from an earlier boot, the dead job goes as any dead job.
TEST_F(Jobs, DonosIlegiveisGuardamOJogoSemLockfile) {
    struct Caso {
        const char* nome;
        const char* sql;
        bool runner_morto;
    };
    const fs::path arquivo_vigia = raiz() / "vigia.pid";
    const Caso casos[] = {
        {"visão", "CREATE VIEW job_donos AS SELECT 'psx/x' AS trava, 1 AS pid, 1 AS inicio, 1 AS dispositivo, 1 AS inode",
         true},
        {"outras colunas", "CREATE TABLE job_donos (trava TEXT, quem TEXT)", false},
        {"sem chave", "CREATE TABLE job_donos (trava TEXT, pid INTEGER, inicio INTEGER, dispositivo INTEGER, inode INTEGER)",
         true},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        auto dono = caso_em_outro("DISABLED_DonoDeJob.ParadoComOJob", raiz(),
                                  {{"TAVIX_JOB_FORMA", "jogando"}, {"TAVIX_JOB_VIGIA", arquivo_vigia.string()}});
        const fs::path temp = paths::temp_dir("psx");
        const fs::path lock = temp / "Vivo.zip.tavixjob";
        const std::vector<fs::path> arquivos{temp / "cdn-Vivo.zip", temp / "Vivo" / "Vivo.iso"};
        const pid_t vigia = static_cast<pid_t>(jobs::detail::ler_pid(arquivo_vigia));
        ASSERT_GT(vigia, 0);
        if (c.runner_morto) dono.matar();
        db::executar("DROP TABLE job_donos");
        db::executar(c.sql);
        fs::remove(lock);

        for (int volta = 0; volta < 2; ++volta) {
            SCOPED_TRACE(volta);
            EXPECT_EQ(jobs::dono("psx", "Vivo.zip"), jobs::Dono::outro_processo);
            EXPECT_EQ(jobs::cleanup_stale(), 0);
            jobs::limpar_temp();
            EXPECT_TRUE(db::get_download("psx", "Vivo.zip").has_value());
            for (const auto& a : arquivos) EXPECT_TRUE(fs::exists(a)) << a;
            EXPECT_THROW(jobs::begin("psx", "Vivo.zip"), jobs::JobOcupado);
        }
        const std::string log = teste::ler_arquivo(paths::LOG_FILE);
        EXPECT_NE(log.find("tabela job_donos de outra forma; feita de novo"), std::string::npos) << log;
        EXPECT_NE(log.find("lockfile ausente e donos registrados incompletos; o job fica"), std::string::npos) << log;
        // Made again in the shape every process writes.
        EXPECT_EQ(db::consultar("SELECT type FROM sqlite_master WHERE name = 'job_donos'").size(), 1u);
        EXPECT_EQ(db::consultar("PRAGMA table_info(job_donos)").size(), 5u);

        dono.matar();
        ::kill(-vigia, SIGKILL);
        ASSERT_TRUE(aguardar([&] { return !trava::identidade_de(vigia); }));
        // Still this boot: what the lost records may have named cannot be ruled out.
        jobs::limpar_temp();
        for (const auto& a : arquivos) EXPECT_TRUE(fs::exists(a)) << a;
        EXPECT_TRUE(db::get_download("psx", "Vivo.zip").has_value());
        // The note of another boot: every holder it could stand for has ended.
        db::set_setting("job_donos_perdidos", "boot-de-antes");
        jobs::limpar_temp();
        for (const auto& a : arquivos) EXPECT_FALSE(fs::exists(a)) << a;
        EXPECT_FALSE(db::get_download("psx", "Vivo.zip").has_value());
        EXPECT_TRUE(db::consultar("SELECT 1 FROM settings WHERE key = 'job_donos_perdidos'").empty());
        if (HasFailure()) return;
    }
}

// A watcher's record that the store refuses (another program holds its write lock beyond the
// wait) is logged as a failure, never as recorded.
TEST_F(Jobs, RegistroDoVigiaQueFalhaEDitoNoLog) {
    jobs::begin("psx", "Jogo.zip");
    auto vigia = iniciar({"sleep", "60"});
    {
        teste::BancoTravado travado(paths::DB_FILE);
        db::observar_espera({.esperando = [](std::chrono::milliseconds passou) {
                                 return passou < std::chrono::milliseconds(200);
                             },
                             .terminou = {}});
        jobs::reivindicacao_tambem_de("psx", "Jogo.zip", vigia.pid());
        db::observar_espera({});
    }
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("falhou o registro do processo " + std::to_string(vigia.pid())), std::string::npos) << log;
    EXPECT_EQ(log.find("também é dono do job"), std::string::npos) << log;
    // With the store free again, the record is made and said.
    jobs::reivindicacao_tambem_de("psx", "Jogo.zip", vigia.pid());
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("também é dono do job"), std::string::npos);
    vigia.matar();
    EXPECT_TRUE(jobs::cancel("psx", "Jogo.zip"));
}

// A live process whose id the row names but that holds nothing of the job (a process given a
// dead owner's id) is not its owner, whether the lockfile is missing or an empty one was just
// made: the job is discarded at the first look.
TEST_F(Jobs, PidVivoQueNaoSeguraOJobNaoEDono) {
    const fs::path temp = paths::temp_dir("psx");
    auto outro = iniciar({"sleep", "60"});
    for (const bool vazio : {false, true}) {
        SCOPED_TRACE(vazio);
        linha_de_job("psx", "Alheio.iso", db::STATE_DOWNLOADING, outro.pid());
        if (vazio) teste::escrever_arquivo(temp / "Alheio.iso.tavixjob", "");
        EXPECT_EQ(jobs::dono("psx", "Alheio.iso"), jobs::Dono::ninguem);
        EXPECT_EQ(jobs::cleanup_stale(), 1);
        EXPECT_FALSE(db::get_download("psx", "Alheio.iso").has_value());
        EXPECT_FALSE(fs::exists(temp / "Alheio.iso.tavixjob"));
    }
    outro.matar();
}

// The discard of a dead job takes every file of its own in one list: a segmented download's
// map and that map's temporary too, not only the download and its partial file.
TEST_F(Jobs, DescarteLevaOMapaEOTemporarioDoDownloadSegmentado) {
    const fs::path temp = paths::temp_dir("psx");
    const fs::path alvo = temp / "cdn-Grande.zip";
    const fs::path parcial = downloader::caminho_parcial(alvo);
    const fs::path mapa = downloader::estado_do_parcial(parcial);
    const fs::path temporario = download_paralelo::detail::caminho_temporario(mapa);
    for (const auto& p : {parcial, mapa, temporario}) teste::escrever_arquivo(p, "x");
    teste::escrever_arquivo(temp / "Outro.zip.part.json", "de ninguém");
    linha_de_job("psx", "Grande.zip", db::STATE_DOWNLOADING, pid_morto(), alvo.string());
    EXPECT_EQ(jobs::cleanup_stale(), 1);
    for (const auto& p : {parcial, mapa, temporario}) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(temp / "Outro.zip.part.json"));
}
