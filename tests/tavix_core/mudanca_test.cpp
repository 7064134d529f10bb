// The games-folder move: killed at each of its steps (in a child run of this binary) and
// then recovered as the next start does, on one disk and across disks; a full disk; a file
// written into the library while it is copied; and what is refused while a move runs.
#include "tavix_core/mudanca.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "tavix_core/coletaneas.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = plataforma::linux;

namespace {

// The library every case moves: files in nested folders and a link between consoles.
const std::vector<std::pair<std::string, std::string>> BIBLIOTECA = {
    {"snes/a.sfc", "rom a"},
    {"snes/gamelist.xml", "<gameList/>"},
    {"n64/sub/b.z64", "rom b, maior"},
    {"psx/c.cue", "FILE c.bin"},
};

// A folder on another file system (a tmpfs), removed at the end.
struct OutroDisco {
    fs::path p;
    OutroDisco() {
        char modelo[] = "/dev/shm/tavix-mudanca-XXXXXX";
        if (::mkdtemp(modelo)) p = modelo;
    }
    ~OutroDisco() {
        std::error_code ec;
        if (!p.empty()) fs::remove_all(p, ec);
    }
};

class Mudanca : public teste::InstalacaoTemporaria {
protected:
    fs::path padrao() const { return paths::DEFAULT_ROMS_DIR; }

    // Back to a library at the default place, with no setting, no link and no destination.
    void do_zero(const fs::path& para) {
        std::error_code ec;
        fs::remove_all(padrao(), ec);
        fs::remove_all(para, ec);
        fs::remove_all(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA), ec);
        fs::remove_all(padrao().parent_path() / (padrao().filename().string() + mudanca::SUFIXO_VELHA), ec);
        db::set_setting("roms_dir", "");
        for (const auto& [nome, bytes] : BIBLIOTECA) teste::escrever_arquivo(padrao() / nome, bytes);
        fs::create_directory_symlink("snes", padrao() / "atalho");
    }

    // Whole: every file with its bytes, and the link as a link.
    static void inteira(const fs::path& pasta) {
        for (const auto& [nome, bytes] : BIBLIOTECA) {
            ASSERT_TRUE(fs::is_regular_file(pasta / nome)) << pasta / nome;
            EXPECT_EQ(teste::ler_arquivo(pasta / nome), bytes) << pasta / nome;
        }
        ASSERT_TRUE(fs::is_symlink(pasta / "atalho"));
        EXPECT_EQ(fs::read_symlink(pasta / "atalho"), "snes");
    }

    // The library whole in `onde` and nowhere else, the setting naming it, and nothing of
    // the move left behind.
    void so_em(const fs::path& onde, const fs::path& de, const fs::path& para) {
        inteira(onde);
        const fs::path outra = onde == para ? de : para;
        if (onde == para && de == padrao()) {
            ASSERT_TRUE(fs::is_symlink(padrao()));
            EXPECT_EQ(fs::read_symlink(padrao()), para);
        } else {
            EXPECT_FALSE(paths::existe_sem_seguir(outra)) << outra;
        }
        EXPECT_TRUE(fs::equivalent(paths::roms_dir(), onde)) << paths::roms_dir();
        if (onde == para) {
            EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        }
        EXPECT_FALSE(fs::exists(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA)));
        EXPECT_FALSE(paths::existe_sem_seguir(de.parent_path() / (de.filename().string() + mudanca::SUFIXO_VELHA)));
        for (const auto& e : fs::directory_iterator(paths::DATA_DIR))
            EXPECT_EQ(e.path().filename().string().rfind(mudanca::ARQUIVO_MARCADOR, 0), std::string::npos)
                << e.path();
        EXPECT_FALSE(mudanca::em_andamento());
    }

    // This binary again, running only the child case below, which moves the library to
    // `para` and stops itself at the step `parar` (SIGKILL, or SIGSTOP with `suspender`).
    lx::OpcoesProcesso filho(const fs::path& para, const std::string& parar, bool suspender = false) {
        lx::OpcoesProcesso op;
        op.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                   "--gtest_filter=DISABLED_MudancaFilho.MoveAte"};
        auto env = paths::clean_env();
        env["TAVIX_MUDANCA_RAIZ"] = raiz().string();
        env["TAVIX_MUDANCA_PARA"] = para.string();
        env["TAVIX_MUDANCA_PARAR"] = parar;
        env["TAVIX_MUDANCA_SINAL"] = suspender ? "STOP" : "KILL";
        env["TAVIX_MUDANCA_ERRO"] = (raiz() / "erro_do_filho.txt").string();
        op.ambiente = env;
        return op;
    }

    struct Passo {
        const char* etapa;
        bool concluida;  // after the rerun: finished (true) or undone (false)
    };

    void matar_em_cada_passo(const fs::path& para, const std::vector<Passo>& passos) {
        for (const auto& p : passos) {
            SCOPED_TRACE(p.etapa);
            do_zero(para);
            const auto r = lx::executar(filho(para, p.etapa), std::chrono::seconds(60), std::chrono::seconds(1));
            // The child died at that step, not before or after it.
            ASSERT_EQ(r.termino.sinal, SIGKILL) << r.saida;
            ASSERT_TRUE(mudanca::ler_marcador().has_value());
            // The next start.
            EXPECT_TRUE(mudanca::retomar());
            so_em(p.concluida ? para : padrao(), padrao(), para);
        }
    }
};

}  // namespace

// The child run: moves the library and stops at the step named in its environment.
TEST(DISABLED_MudancaFilho, MoveAte) {
    const char* raiz = std::getenv("TAVIX_MUDANCA_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    const std::string parar = std::getenv("TAVIX_MUDANCA_PARAR");
    const int sinal = std::string(std::getenv("TAVIX_MUDANCA_SINAL")) == "STOP" ? SIGSTOP : SIGKILL;
    mudanca::detail::gancho_etapa() = [parar, sinal](std::string_view etapa) {
        if (etapa == parar) ::raise(sinal);
    };
    const fs::path para = std::getenv("TAVIX_MUDANCA_PARA");
    const std::string erro = std::getenv("TAVIX_MUDANCA_ERRO");
    try {
        install::change_roms_dir(para);
    } catch (const std::exception& e) {
        std::ofstream(erro) << e.what();
        // What the failed move left beside the destination (on a disk only this run sees).
        std::ofstream restos(erro + ".restos");
        for (const auto& x : fs::directory_iterator(para.parent_path())) restos << x.path().filename().string() << "\n";
    }
}

TEST_F(Mudanca, MortaEmCadaPassoNoMesmoDiscoTerminaOuDesfazNoProximoInicio) {
    matar_em_cada_passo(raiz() / "disco" / "jogos", {{"marcador", false},
                                                     {"renomeado", true},
                                                     {"copiado", true},
                                                     {"configurado", true},
                                                     {"apagado", true}});
}

TEST_F(Mudanca, MortaEmCadaPassoParaOutroDiscoTerminaOuDesfazNoProximoInicio) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    matar_em_cada_passo(outro.p / "jogos", {{"marcador", false},
                                            {"copia", false},
                                            {"copiado", true},
                                            {"renomeado", true},
                                            {"afastada", true},
                                            {"configurado", true},
                                            {"apagando", true},
                                            {"apagado", true}});
}

TEST_F(Mudanca, SemMorteAMudancaTerminaInteiraEPodeVoltar) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    // Before anything of the old folder is deleted, the setting and the link name the whole
    // new folder.
    int apagados = 0;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa != "apagando" || apagados++ > 0) return;
        EXPECT_EQ(db::get_setting("roms_dir"), para.string());
        EXPECT_EQ(fs::read_symlink(padrao()), para);
        inteira(para);
    };
    install::change_roms_dir(para);
    mudanca::detail::gancho_etapa() = nullptr;
    EXPECT_GT(apagados, 0);
    so_em(para, padrao(), para);
    // And on to a third folder: the old one is the setting's folder, the default stays a link.
    const fs::path terceira = raiz() / "terceira";
    install::change_roms_dir(terceira);
    inteira(terceira);
    EXPECT_FALSE(fs::exists(para));
    EXPECT_EQ(fs::read_symlink(padrao()), terceira);
    EXPECT_EQ(db::get_setting("roms_dir"), terceira.string());
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
}

TEST_F(Mudanca, ArquivoGravadoDuranteACopiaVaiJuntoEOResteERecusado) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    teste::escrever_arquivo(raiz() / "meu.nes", "NES\x1a jogo");
    bool uma_vez = false;
    mudanca::detail::gancho_etapa() = [&](std::string_view etapa) {
        if (etapa != "copia" || uma_vez) return;
        uma_vez = true;
        // A download finishing into the old folder, and a file rewritten with another size.
        teste::escrever_arquivo(padrao() / "nes" / "novo.nes", "baixado agora");
        teste::escrever_arquivo(padrao() / "psx" / "c.cue", "FILE c.bin\nTRACK 01");
        EXPECT_TRUE(mudanca::em_andamento());
        EXPECT_THROW(mudanca::exigir_parado(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(importar::importar("nes", raiz() / "meu.nes"), mudanca::MudancaEmAndamento);
        EXPECT_THROW(sync::reconciliar_local(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(sync::sync_catalog(), mudanca::MudancaEmAndamento);
        EXPECT_THROW(instalar_membros::instalar({}), mudanca::MudancaEmAndamento);
        EXPECT_THROW(coletaneas::instalar("qualquer"), mudanca::MudancaEmAndamento);
        EXPECT_THROW(install::change_roms_dir(raiz() / "outra"), mudanca::MudancaEmAndamento);
    };
    install::change_roms_dir(para);
    mudanca::detail::gancho_etapa() = nullptr;
    ASSERT_TRUE(uma_vez);
    EXPECT_EQ(teste::ler_arquivo(para / "nes" / "novo.nes"), "baixado agora");
    EXPECT_EQ(teste::ler_arquivo(para / "psx" / "c.cue"), "FILE c.bin\nTRACK 01");
    EXPECT_EQ(teste::ler_arquivo(para / "snes" / "a.sfc"), "rom a");
    EXPECT_FALSE(fs::exists(raiz() / "outra"));
    EXPECT_FALSE(mudanca::em_andamento());
    EXPECT_NO_THROW(mudanca::exigir_parado());
}

TEST_F(Mudanca, OutroProcessoMovendoBloqueiaTudoAteMorrer) {
    OutroDisco outro;
    if (outro.p.empty()) GTEST_SKIP() << "sem /dev/shm";
    const fs::path para = outro.p / "jogos";
    do_zero(para);
    lx::Processo dono(filho(para, "copia", true));
    // The child stops itself halfway through its copy.
    bool parado = false;
    for (int i = 0; i < 1000 && !parado; ++i) {
        std::ifstream st("/proc/" + std::to_string(dono.pid()) + "/stat");
        std::string linha;
        std::getline(st, linha);
        const auto fecha = linha.rfind(')');
        parado = fecha != std::string::npos && linha.size() > fecha + 2 && linha[fecha + 2] == 'T';
        if (!parado) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(parado);
    EXPECT_TRUE(mudanca::em_andamento());
    EXPECT_THROW(install::change_roms_dir(raiz() / "outra"), mudanca::MudancaEmAndamento);
    // A start meanwhile leaves the live move alone.
    EXPECT_FALSE(mudanca::retomar());
    EXPECT_TRUE(fs::exists(para.parent_path() / (para.filename().string() + mudanca::SUFIXO_COPIA)));
    inteira(padrao());

    dono.matar();
    EXPECT_FALSE(mudanca::em_andamento());
    EXPECT_TRUE(mudanca::retomar());
    so_em(padrao(), padrao(), para);
}

TEST_F(Mudanca, DownloadVivoImpedeAMudanca) {
    const fs::path para = raiz() / "disco" / "jogos";
    do_zero(para);
    jobs::begin("snes", "Jogo.zip", 10);
    try {
        install::change_roms_dir(para);
        ADD_FAILURE() << "mudou com um download vivo";
    } catch (const mudanca::ErroMudanca& e) {
        EXPECT_STREQ(e.what(), mudanca::MSG_DOWNLOAD_VIVO);
    }
    inteira(padrao());
    EXPECT_FALSE(fs::exists(para));
    EXPECT_FALSE(mudanca::ler_marcador().has_value());
    jobs::cancel("snes", "Jogo.zip");
    install::change_roms_dir(para);
    inteira(para);
}

// A destination of 64 KiB, of few inodes, or read-only, in a private mount namespace: the
// move says "Sem espaço" with both sizes (or that the folder is read-only) and leaves the
// library, the setting and the destination as they were.
TEST_F(Mudanca, DiscoCheioOuSomenteLeituraDizPorQueENadaMuda) {
    lx::OpcoesProcesso prova;
    prova.argv = {"unshare", "-m", "true"};
    if (!lx::executar(prova, std::chrono::seconds(10), std::chrono::seconds(1)).termino.sucesso())
        GTEST_SKIP() << "unshare -m recusado";
    struct Caso {
        const char* opcoes;
        std::size_t extras;  // small files added to the library
        std::string extra_bytes;
        bool antes_de_copiar;
        std::string inicio;  // of the message, after the folder
    } casos[] = {
        {"size=64k", 1, std::string(200 * 1024, 'x'), true, ": a pasta dos jogos ocupa "},
        {"size=1m,nr_inodes=8", 30, "pequeno", false, ": a pasta dos jogos ocupa "},
        {"ro", 0, "", false, " não aceita gravação (somente leitura). Nada foi movido."},
    };
    const fs::path disco = raiz() / "cartao";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.opcoes);
        const fs::path para = disco / "jogos";
        do_zero(para);
        for (std::size_t i = 0; i < c.extras; ++i)
            teste::escrever_arquivo(padrao() / "extra" / ("e" + std::to_string(i)), c.extra_bytes);
        fs::create_directories(disco);
        fs::remove(raiz() / "erro_do_filho.txt");
        fs::remove(raiz() / "erro_do_filho.txt.restos");
        auto op = filho(para, "nenhuma");
        std::vector<std::string> argv = {"unshare", "-m", "sh", "-c",
                                         "mount -t tmpfs -o " + std::string(c.opcoes) + " tmpfs \"$0\" && shift && "
                                         "exec \"$@\"",
                                         disco.string(), "--"};
        argv.insert(argv.end(), op.argv.begin(), op.argv.end());
        op.argv = argv;
        const auto r = lx::executar(op, std::chrono::seconds(60), std::chrono::seconds(1));
        ASSERT_TRUE(r.termino.sucesso()) << r.saida;
        const std::string erro = teste::ler_arquivo(raiz() / "erro_do_filho.txt");
        const std::string esperado = (c.extras > 0 ? "Sem espaço em " : "A pasta ") + disco.string() + c.inicio;
        EXPECT_EQ(erro.rfind(esperado, 0), 0u) << erro;
        if (c.antes_de_copiar) {
            std::uintmax_t total = 0;
            for (const auto& [nome, bytes] : BIBLIOTECA) total += bytes.size();
            total += c.extra_bytes.size() * c.extras;
            EXPECT_NE(erro.find(instalar_membros::tamanho_legivel(static_cast<double>(total))), std::string::npos)
                << erro;
            EXPECT_NE(erro.find(" e lá há 64 KB livres"), std::string::npos) << erro;
        }
        EXPECT_EQ(teste::ler_arquivo(raiz() / "erro_do_filho.txt.restos"), "");
        inteira(padrao());
        EXPECT_EQ(paths::roms_dir(), padrao());
        EXPECT_FALSE(mudanca::ler_marcador().has_value());
    }
}
