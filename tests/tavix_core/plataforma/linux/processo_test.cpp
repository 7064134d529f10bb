#include "tavix_core/plataforma/linux/processo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tavix_core/i18n.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"

using namespace std::chrono_literals;
namespace pl = tavix::plataforma::linux;
using pl::Leitura;
using pl::OpcoesProcesso;
using pl::Saida;

namespace {

OpcoesProcesso comando(std::vector<std::string> argv) {
    OpcoesProcesso op;
    op.argv = std::move(argv);
    return op;
}

OpcoesProcesso shell(const std::string& script) { return comando({"sh", "-c", script}); }

// State letter of a process, or '\0' when it no longer exists.
char estado(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto fecha = s.rfind(')');
    if (fecha == std::string::npos || fecha + 2 >= s.size()) return '\0';
    return s[fecha + 2];
}

pid_t pai_de(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto fecha = s.rfind(')');
    if (fecha == std::string::npos) return -1;
    std::istringstream resto(s.substr(fecha + 2));
    char st;
    pid_t ppid = -1;
    resto >> st >> ppid;
    return ppid;
}

bool morto(pid_t pid) {
    const char c = estado(pid);
    return c == '\0' || c == 'Z' || c == 'X';
}

// Polls a condition for up to two seconds.
template <typename F>
bool acontece(F condicao) {
    for (int i = 0; i < 200; ++i) {
        if (condicao()) return true;
        usleep(10'000);
    }
    return condicao();
}

}  // namespace

TEST(Processo, CodigoDeSaidaESinalFicamSeparados) {
    struct Caso {
        OpcoesProcesso op;
        std::optional<int> codigo;
        std::optional<int> sinal;
    };
    const Caso casos[] = {
        {comando({"true"}), 0, std::nullopt},
        {comando({"false"}), 1, std::nullopt},
        {shell("exit 3"), 3, std::nullopt},
        {shell("kill -TERM $$"), std::nullopt, SIGTERM},
    };
    for (const auto& c : casos) {
        pl::Processo p(c.op);
        const auto t = p.esperar(5s);
        ASSERT_TRUE(t.has_value()) << c.op.argv.back();
        EXPECT_EQ(t->codigo, c.codigo) << c.op.argv.back();
        EXPECT_EQ(t->sinal, c.sinal) << c.op.argv.back();
        EXPECT_EQ(t->sucesso(), c.codigo == 0);
    }
}

TEST(Processo, FalhaAoIniciarEhRelatadaNaHora) {
    tavix::teste::PastaTemporaria pasta;
    const auto sem_permissao = pasta.caminho() / "nao_executavel";
    tavix::teste::escrever_arquivo(sem_permissao, "#!/bin/sh\nexit 0\n");
    ::chmod(sem_permissao.c_str(), 0644);

    struct Caso {
        OpcoesProcesso op;
        int erro;
    };
    OpcoesProcesso pasta_ruim = comando({"true"});
    pasta_ruim.pasta = pasta.caminho() / "nao-existe";
    OpcoesProcesso path_vazio = comando({"true"});
    path_vazio.ambiente = tavix::paths::Ambiente{{"PATH", ""}};
    const Caso casos[] = {
        {comando({"programa-que-nao-existe-tavix"}), ENOENT},
        {comando({"/nao/existe/programa"}), ENOENT},
        {comando({sem_permissao.string()}), EACCES},
        {pasta_ruim, ENOENT},
        {path_vazio, ENOENT},
        {comando({}), EINVAL},
    };
    for (const bool vigiar : {false, true}) {
        SCOPED_TRACE(vigiar ? "sob vigia" : "direto");
        for (auto c : casos) {
            c.op.vigiar_descendentes = vigiar;
            try {
                pl::Processo p(c.op);
                ADD_FAILURE() << "started: " << (c.op.argv.empty() ? "" : c.op.argv.front());
            } catch (const pl::ErroProcesso& e) {
                EXPECT_EQ(e.erro_sistema, c.erro) << e.what();
                EXPECT_NE(std::string(e.what()).find("Não foi possível iniciar"), std::string::npos);
            }
            EXPECT_THROW(pl::executar(c.op), pl::ErroProcesso);
        }
    }
    // Nothing left behind: every failed child (and watcher) was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A start that fails reads, on the launcher's screen, in the player's language; what() and
// the logs keep the Portuguese, the system's own text inside it included.
TEST(Processo, FalhaAoIniciarNaLinguaDoJogador) {
    struct Lingua {
        explicit Lingua(const char* l) { tavix::i18n::set_language(l); }
        ~Lingua() { tavix::i18n::set_language("pt"); }
    };
    tavix::teste::PastaTemporaria pasta;
    const auto sem_permissao = pasta.caminho() / "nao_executavel";
    tavix::teste::escrever_arquivo(sem_permissao, "#!/bin/sh\nexit 0\n");
    ::chmod(sem_permissao.c_str(), 0644);
    OpcoesProcesso pasta_ruim = comando({"true"});
    pasta_ruim.pasta = pasta.caminho() / "nao-existe";
    OpcoesProcesso entrada_longa = comando({"cat"});
    entrada_longa.entrada = pl::Entrada::Texto;
    entrada_longa.texto_entrada = std::string(pl::LIMITE_TEXTO_ENTRADA + 1, 'x');
    const std::string s = sem_permissao.string();
    struct Caso {
        OpcoesProcesso op;
        std::string pt, en, es;
    };
    const Caso casos[] = {
        {comando({"programa-que-nao-existe-tavix"}),
         "Não foi possível iniciar o programa \"programa-que-nao-existe-tavix\": programa não encontrado.",
         "The program \"programa-que-nao-existe-tavix\" could not be started: program not found.",
         "No se pudo iniciar el programa \"programa-que-nao-existe-tavix\": programa no encontrado."},
        {comando({s}), "Não foi possível iniciar o programa \"" + s + "\": sem permissão para executar.",
         "The program \"" + s + "\" could not be started: no permission to run it.",
         "No se pudo iniciar el programa \"" + s + "\": sin permiso para ejecutarlo."},
        {pasta_ruim,
         "Não foi possível iniciar o programa \"true\": pasta de trabalho inacessível (No such file or directory).",
         "The program \"true\" could not be started: working folder not reachable (does not exist).",
         "No se pudo iniciar el programa \"true\": carpeta de trabajo inaccesible (no existe)."},
        {comando({}), "Não foi possível iniciar o programa: a linha de comando está vazia.",
         "The program could not be started: the command line is empty.",
         "No se pudo iniciar el programa: la línea de comandos está vacía."},
        {entrada_longa, "Não foi possível iniciar o programa: texto de entrada longo demais.",
         "The program could not be started: the input text is too long.",
         "No se pudo iniciar el programa: el texto de entrada es demasiado largo."},
    };
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}, std::pair{"pt", c.pt}}) {
            SCOPED_TRACE(c.pt + " / " + lingua);
            const Lingua em(lingua);
            try {
                pl::Processo p(c.op);
                ADD_FAILURE() << "started";
            } catch (const pl::ErroProcesso& e) {
                EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(tavix::para_o_jogador(e), esperado);
            }
        }
    }

    // A line past the limit: the number written the player's way.
    const Lingua em("en");
    OpcoesProcesso op = comando({"sh", "-c", "head -c 1100000 /dev/zero | tr '\\0' x"});
    op.saida = Saida::Capturar;
    pl::Processo p(op);
    try {
        while (p.ler_linha(5s).estado != Leitura::Fim) {
        }
        ADD_FAILURE() << "a line past the limit was read whole";
    } catch (const pl::ErroProcesso& e) {
        EXPECT_STREQ(e.what(), "A saída do programa tem uma linha maior que o limite de 1048576 bytes.");
        EXPECT_EQ(tavix::para_o_jogador(e), "The program's output has a line longer than the limit of 1,048,576 bytes.");
    }
}

TEST(Processo, ExecutarCapturaSaidaEErroJuntos) {
    const auto r = pl::executar(shell("echo um; echo dois >&2; exit 4"), 5s);
    EXPECT_EQ(r.saida, "um\ndois\n");
    EXPECT_EQ(r.termino.codigo, 4);
    EXPECT_FALSE(r.esgotado);
}

TEST(Processo, TempoEsgotadoEncerraOGrupoInteiro) {
    // The shell ignores SIGTERM, so only the SIGKILL after the grace ends it; its
    // background sleep belongs to the same group and must die with it.
    const auto inicio = std::chrono::steady_clock::now();
    const auto r = pl::executar(shell("trap '' TERM; sleep 30 & echo $!; wait"), 300ms, 200ms);
    const auto gasto = std::chrono::steady_clock::now() - inicio;
    EXPECT_TRUE(r.esgotado);
    EXPECT_EQ(r.termino.sinal, SIGKILL);
    EXPECT_FALSE(r.termino.codigo.has_value());
    EXPECT_LT(gasto, 3s);
    const pid_t neto = std::stoi(r.saida);
    EXPECT_TRUE(acontece([&] { return morto(neto); })) << "sleep " << neto << " survived";

    // A plain child ends on SIGTERM within the grace.
    const auto r2 = pl::executar(comando({"sleep", "30"}), 100ms, 2s);
    EXPECT_TRUE(r2.esgotado);
    EXPECT_EQ(r2.termino.sinal, SIGTERM);
}

TEST(Processo, EsperarComLimiteVerificarEMatar) {
    pl::Processo p(comando({"sleep", "30"}));
    EXPECT_GT(p.pid(), 0);
    EXPECT_FALSE(p.verificar().has_value());
    EXPECT_FALSE(p.esperar(100ms).has_value());
    EXPECT_EQ(estado(p.pid()), 'S');
    const auto t = p.matar();
    EXPECT_EQ(t.sinal, SIGKILL);
    EXPECT_EQ(p.verificar(), t);  // the ending is kept
    EXPECT_EQ(p.encerrar(), t);
}

TEST(Processo, DestruirMataEColheOFilho) {
    pid_t pid;
    {
        pl::Processo p(comando({"sleep", "30"}));
        pid = p.pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Processo, MorreComOPaiSoQuandoPedidoEAoFimDaThreadQueOIniciou) {
    for (const bool morre : {true, false}) {
        SCOPED_TRACE(morre ? "morre com o pai" : "sobrevive");
        auto op = comando({"sleep", "30"});
        op.morre_com_o_pai = morre;
        std::optional<pl::Processo> p;
        // The thread that starts the child ends at once, as a killed caller would.
        std::thread([&] { p.emplace(op); }).join();
        const auto t = p->esperar(morre ? 5s : 300ms);
        if (morre) {
            ASSERT_TRUE(t.has_value());
            EXPECT_EQ(t->sinal, SIGKILL);
        } else {
            EXPECT_FALSE(t.has_value());
            EXPECT_EQ(p->matar().sinal, SIGKILL);
        }
    }
}

TEST(Processo, EntradaNulaAmbienteEPastaExplicitos) {
    tavix::teste::PastaTemporaria pasta;
    OpcoesProcesso op = shell("cat; echo \"[$TAVIX_X|$HOME]\"; pwd; readlink /proc/self/fd/0");
    op.ambiente = tavix::paths::Ambiente{{"TAVIX_X", "valor com espaço"}, {"PATH", "/usr/bin:/bin"}};
    op.pasta = pasta.caminho();
    const auto r = pl::executar(op, 5s);
    EXPECT_FALSE(r.esgotado);  // cat did not wait on a terminal
    EXPECT_EQ(r.saida, "[valor com espaço|]\n" + std::filesystem::canonical(pasta.caminho()).string() +
                           "\n/dev/null\n");
}

TEST(Processo, FilhoNaoHerdaDescritoresNemSigpipeIgnorado) {
    pl::ignorar_sigpipe();
    const int vazado = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(vazado, 0);
    const auto r = pl::executar(
        shell("test -e /proc/$$/fd/" + std::to_string(vazado) +
              " && echo vazou; yes | head -n 1; echo fim"),
        5s);
    ::close(vazado);
    // With SIGPIPE still ignored in the child, `yes` would complain about a broken pipe.
    EXPECT_EQ(r.saida, "y\nfim\n");
}

// The child shares this process's memory until its exec: what it changes on its side (signal
// dispositions and mask, its 0/1/2, its folder, its process group) must stay on its side,
// also when several threads start children at once.
TEST(Processo, OQueOFilhoMudaAntesDoExecNaoVoltaParaOPai) {
    static volatile std::sig_atomic_t recebidos = 0;
    struct sigaction nosso {};
    nosso.sa_handler = [](int) { recebidos = recebidos + 1; };
    sigemptyset(&nosso.sa_mask);
    struct sigaction antigo {};
    ASSERT_EQ(::sigaction(SIGUSR1, &nosso, &antigo), 0);
    sigset_t mascara, mascara_antes;
    sigemptyset(&mascara);
    sigaddset(&mascara, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &mascara, &mascara_antes), 0);
    struct stat fds_antes[3];
    for (int fd = 0; fd < 3; ++fd) ASSERT_EQ(::fstat(fd, &fds_antes[fd]), 0);
    const auto pasta_antes = std::filesystem::current_path();
    const pid_t grupo_antes = ::getpgrp();

    tavix::teste::PastaTemporaria pasta;
    std::vector<std::thread> threads;
    std::vector<std::string> saidas(8);
    for (std::size_t i = 0; i < saidas.size(); ++i) {
        threads.emplace_back([&, i] {
            OpcoesProcesso op = shell("echo $$ >/dev/null; pwd; echo " + std::to_string(i) + " >&2");
            op.pasta = pasta.caminho();
            saidas[i] = pl::executar(op, 5s).saida;
        });
    }
    for (auto& t : threads) t.join();
    const std::string dentro = std::filesystem::canonical(pasta.caminho()).string();
    for (std::size_t i = 0; i < saidas.size(); ++i)
        EXPECT_EQ(saidas[i], dentro + "\n" + std::to_string(i) + "\n");
    // A child that fails before its exec reports why, and leaves nothing changed either.
    OpcoesProcesso falha = comando({"true"});
    falha.pasta = pasta.caminho() / "nao-existe";
    EXPECT_THROW(pl::Processo{falha}, pl::ErroProcesso);

    struct sigaction agora {};
    ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &agora), 0);
    EXPECT_EQ(agora.sa_handler, nosso.sa_handler);
    ::raise(SIGUSR1);
    EXPECT_EQ(recebidos, 1);
    sigset_t mascara_agora;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mascara_agora), 0);
    EXPECT_EQ(sigismember(&mascara_agora, SIGUSR2), 1);
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_ino, fds_antes[fd].st_ino) << fd;
        EXPECT_EQ(st.st_dev, fds_antes[fd].st_dev) << fd;
    }
    EXPECT_EQ(std::filesystem::current_path(), pasta_antes);
    EXPECT_EQ(::getpgrp(), grupo_antes);
    ::pthread_sigmask(SIG_SETMASK, &mascara_antes, nullptr);
    ::sigaction(SIGUSR1, &antigo, nullptr);
}

TEST(Processo, LinhasComRetornoDeCarroECRLF) {
    OpcoesProcesso op = shell(
        "printf '10%%\\r20%%\\r30%%\\r\\nfim\\r\\n'; printf 'meio\\r'; sleep 0.2; "
        "printf '\\nvazia:\\n\\nsem fim'");
    op.saida = Saida::Capturar;
    pl::Processo p(op);
    std::vector<std::string> linhas;
    for (int i = 0; i < 20; ++i) {
        const auto l = p.ler_linha(5s);
        if (l.estado == Leitura::Fim) break;
        ASSERT_EQ(l.estado, Leitura::Dados);
        linhas.push_back(l.dados);
    }
    const std::vector<std::string> esperado = {"10%", "20%", "30%", "fim", "meio", "vazia:",
                                               "", "sem fim"};
    EXPECT_EQ(linhas, esperado);
    EXPECT_EQ(p.esperar(5s)->codigo, 0);
}

TEST(Processo, TextoDeEntradaChegaPeloStdinEDepoisFimDeArquivo) {
    OpcoesProcesso op = shell("IFS= read -r senha; echo \"[$senha]\"; cat; echo fim");
    op.entrada = pl::Entrada::Texto;
    op.texto_entrada = "s3nh@ ção\n";
    const auto r = pl::executar(op, 5s);
    EXPECT_FALSE(r.esgotado);
    EXPECT_EQ(r.saida, "[s3nh@ ção]\nfim\n");
    op.texto_entrada = std::string(pl::LIMITE_TEXTO_ENTRADA + 1, 'x');
    EXPECT_THROW(pl::executar(op, 5s), pl::ErroProcesso);
}

// A child that never ends its line cannot make the reader buffer without end.
TEST(Processo, LinhaSemFimAlemDoLimiteEhUmErro) {
    OpcoesProcesso op = comando({"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo curta"});
    op.saida = Saida::Capturar;
    pl::Processo p(op);
    try {
        for (int i = 0; i < 1000; ++i) {
            if (p.ler_linha(5s).estado == Leitura::Fim) break;
        }
        FAIL() << "a 3 MB line was buffered whole";
    } catch (const pl::ErroProcesso& e) {
        EXPECT_EQ(e.erro_sistema, EOVERFLOW);
    }
}

TEST(Processo, LeituraBrutaEntregaProgressoIntactoERespeitaOLimite) {
    OpcoesProcesso op = shell("printf ' 5%%\\b\\b\\b10%%\\r'; sleep 0.5; printf 'ok'");
    op.saida = Saida::Capturar;
    pl::Processo p(op);
    std::string tudo;
    auto primeiro = p.ler(5s);
    ASSERT_EQ(primeiro.estado, Leitura::Dados);
    tudo += primeiro.dados;
    EXPECT_EQ(p.ler(50ms).estado, Leitura::Esgotado);  // the shell is sleeping
    for (pl::Pedaco c; (c = p.ler(5s)).estado != Leitura::Fim;) tudo += c.dados;
    EXPECT_EQ(tudo, " 5%\b\b\b10%\rok");
    EXPECT_EQ(p.ler(10ms).estado, Leitura::Fim);
}

TEST(Processo, DesacopladoNaoViraZumbiEPodeSerMorto) {
    pl::ProcessoDesacoplado d = pl::iniciar_desacoplado(comando({"sleep", "30"}));
    ASSERT_GT(d.pid(), 0);
    EXPECT_TRUE(d.rodando());
    EXPECT_NE(pai_de(d.pid()), ::getpid());
    // The intermediate was reaped and the program is nobody's child here.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(d.matar());
    EXPECT_TRUE(acontece([&] { return !d.rodando(); }));
    EXPECT_TRUE(acontece([&] { return morto(d.pid()); }));
    EXPECT_FALSE(d.matar());  // ended: never signals whoever reuses the id

    EXPECT_THROW(pl::iniciar_desacoplado(comando({"programa-que-nao-existe-tavix"})),
                 pl::ErroProcesso);
    OpcoesProcesso captura = comando({"true"});
    captura.saida = Saida::Capturar;
    EXPECT_THROW(pl::iniciar_desacoplado(captura), std::invalid_argument);
}

TEST(Processo, ProcurarNoPath) {
    tavix::teste::PastaTemporaria pasta;
    const auto prog = pasta.caminho() / "ferramenta";
    tavix::teste::escrever_arquivo(prog, "#!/bin/sh\n");
    tavix::teste::escrever_arquivo(pasta.caminho() / "texto", "");
    ::chmod(prog.c_str(), 0755);
    const std::string path = "/nao/existe::" + pasta.caminho().string();
    EXPECT_EQ(pl::procurar_no_path("ferramenta", path), prog);
    EXPECT_FALSE(pl::procurar_no_path("texto", path).has_value());  // not executable
    EXPECT_FALSE(pl::procurar_no_path("ferramenta", std::string("/usr/bin")).has_value());
    EXPECT_EQ(pl::procurar_no_path(prog.string(), std::string()), prog);
}

TEST(Processo, SoltoSobreviveAoHandleEEntregaCodigoOuSinal) {
    // Its handle never kills it: the child is this process's own, and ends on its own.
    pl::ProcessoSolto s = pl::iniciar_solto(shell("sleep 0.3; exit 7"));
    ASSERT_GT(s.pid(), 0);
    EXPECT_EQ(pai_de(s.pid()), ::getpid());
    EXPECT_FALSE(s.verificar().has_value());
    auto t = s.esperar(5s);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->codigo, 7);
    EXPECT_FALSE(t->sinal.has_value());
    EXPECT_EQ(s.verificar(), t);  // the same ending on every later call
    EXPECT_EQ(estado(s.pid()), '\0');  // reaped

    pl::ProcessoSolto morto_por_sinal = pl::iniciar_solto(shell("kill -TERM $$"));
    auto m = morto_por_sinal.esperar(5s);
    ASSERT_TRUE(m.has_value());
    EXPECT_FALSE(m->codigo.has_value());
    EXPECT_EQ(m->sinal, SIGTERM);

    EXPECT_THROW(pl::iniciar_solto(comando({"programa-que-nao-existe-tavix"})), pl::ErroProcesso);
    OpcoesProcesso captura = comando({"true"});
    captura.saida = Saida::Capturar;
    EXPECT_THROW(pl::iniciar_solto(captura), std::invalid_argument);
}

TEST(Processo, SoltoLargadoContinuaRodandoENaoViraZumbi) {
    tavix::teste::PastaTemporaria pasta;
    const auto marca = pasta.caminho() / "fim";
    pid_t pid;
    {
        pl::ProcessoSolto s = pl::iniciar_solto(shell("sleep 0.4; touch '" + marca.string() + "'"));
        pid = s.pid();
    }  // dropped while running
    EXPECT_FALSE(morto(pid));
    EXPECT_TRUE(acontece([&] { return std::filesystem::exists(marca); })) << "it was killed";
    // Reaped by the waiting thread: no zombie stays.
    EXPECT_TRUE(acontece([&] { return estado(pid) == '\0'; })) << estado(pid);
}

TEST(Processo, SoltoNaoTomaOFimDeOutrosFilhos) {
    pl::Processo outro(comando({"true"}));
    pl::ProcessoSolto s = pl::iniciar_solto(comando({"true"}));
    ASSERT_TRUE(s.esperar(5s).has_value());
    // The other child's ending is still there for its own handle.
    auto t = outro.esperar(5s);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->codigo, 0);
}

// A launcher script that runs the game in the background and exits at once, with or without
// leaving the session: the handle ends with the game's last process, and reports the
// script's own code. The watcher, not this process, adopts the orphans.
TEST(Processo, VigiadoTerminaComOUltimoProcessoComOCodigoDoProprioFilho) {
    for (const std::string lancar : {"", "setsid "}) {
        SCOPED_TRACE(lancar.empty() ? "em segundo plano" : "com setsid");
        tavix::teste::PastaTemporaria pasta;
        const auto libera = pasta.caminho() / "libera";
        const auto save = pasta.caminho() / "save";
        ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
        const auto jogo = pasta.caminho() / "jogo";
        tavix::teste::escrever_arquivo(
            jogo, "#!/bin/sh\nread x < '" + libera.string() + "'\necho salvo > '" + save.string() + "'\n");
        std::filesystem::permissions(jogo, std::filesystem::perms::owner_all);
        OpcoesProcesso op = shell(lancar + "'" + jogo.string() + "' & exit 3");
        op.vigiar_descendentes = true;
        pl::Processo p(op);

        const auto filho = p.esperar_filho();
        EXPECT_EQ(filho.termino.codigo, 3);
        EXPECT_TRUE(filho.restam);
        // The game waits on the pipe: the handle has not ended.
        EXPECT_EQ(p.verificar(), std::nullopt);
        int subreaper = -1;
        ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
        EXPECT_EQ(subreaper, 0);

        const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);  // the game is reading
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x\n", 2), 2);
        ::close(fd);
        const auto fim = p.esperar(60s);
        ASSERT_TRUE(fim.has_value());
        EXPECT_EQ(fim->codigo, 3);
        EXPECT_EQ(tavix::teste::ler_arquivo(save), "salvo\n");  // written before the end
    }
}

// The session's D-Bus daemon, as installed: the real program, held before it does anything
// (it waits to read its configuration from a FIFO nobody writes).
const char* const DBUS_DAEMON = "/usr/bin/dbus-daemon";
std::string daemon_da_sessao(const std::filesystem::path& fila) {
    return std::string("exec '") + DBUS_DAEMON + "' --nofork --config-file='" + fila.string() + "'";
}

// A daemon of the desktop session that the game started on demand (the installed D-Bus daemon)
// is not waited for once it is all that is left, and is left running; a game's own process
// that merely names itself like it (a program file called "dbus-daemon", a process that
// renames itself) is the game's: waited for, listed and reached by the end of the game.
TEST(Processo, VigiadoSoDeixaODaemonDaSessaoPeloQueEleRoda) {
    if (!std::filesystem::exists(DBUS_DAEMON)) GTEST_SKIP() << "sem " << DBUS_DAEMON;
    tavix::teste::PastaTemporaria pasta;
    const auto fila = pasta.caminho() / "fila";
    ASSERT_EQ(::mkfifo(fila.c_str(), 0600), 0);
    const auto copia = pasta.caminho() / "dbus-daemon";
    std::filesystem::copy_file("/bin/sleep", copia);
    struct Caso {
        const char* nome;
        std::string comando;
        bool da_sessao;
    };
    const Caso casos[] = {
        {"o daemon instalado", daemon_da_sessao(fila), true},
        {"um programa do jogo chamado dbus-daemon", "exec '" + copia.string() + "' 600", false},
        {"um processo do jogo que se chama dbus-daemon",
         "printf dbus-daemon > /proc/self/comm; read x < '" + fila.string() + "'", false},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto pid_do_filho = pasta.caminho() / "pid";
        std::filesystem::remove(pid_do_filho);
        OpcoesProcesso op = shell("(" + c.comando + ") & echo $! > '" + pid_do_filho.string() + "'; exit 0");
        op.vigiar_descendentes = true;
        pl::Processo p(op);
        EXPECT_EQ(p.esperar_filho().termino.codigo, 0);
        const pid_t pid = std::stoi(tavix::teste::ler_arquivo(pid_do_filho));
        if (c.da_sessao) {
            const auto fim = p.esperar(60s);
            ASSERT_TRUE(fim.has_value()) << "the session's daemon held the end";
            EXPECT_EQ(fim->codigo, 0);
            EXPECT_FALSE(morto(pid));
            ::kill(pid, SIGKILL);
            continue;
        }
        // Listed once it runs as itself (after the shell's exec), and the end waits for it.
        ASSERT_TRUE(acontece([&] {
            const auto r = p.restantes();
            return r.size() == 1 && r[0].pid == pid && r[0].nome == "dbus-daemon";
        }));
        EXPECT_FALSE(p.esperar(500ms).has_value()) << "the game's process was taken for the session's daemon";
        EXPECT_EQ(p.sinalizar_restantes(SIGKILL), 1u);
        const auto fim = p.esperar(60s);
        ASSERT_TRUE(fim.has_value());
        EXPECT_TRUE(morto(pid));
    }
}

// A SIGTERM to the group reaches the game, and the watcher waits while the game saves and
// ends: the handle's end does not come before the game's.
TEST(Processo, VigiadoEsperaOJogoTerminarDepoisDoSigterm) {
    tavix::teste::PastaTemporaria pasta;
    const auto pronto = pasta.caminho() / "pronto";
    const auto save = pasta.caminho() / "save";
    ASSERT_EQ(::mkfifo(pronto.c_str(), 0600), 0);
    const auto jogo = pasta.caminho() / "jogo";
    tavix::teste::escrever_arquivo(jogo, "#!/bin/sh\ntrap 'sleep 0.3; echo salvo > \"" + save.string() +
                                             "\"; exit 0' TERM\necho > '" + pronto.string() +
                                             "'\nwhile :; do sleep 0.05; done\n");
    std::filesystem::permissions(jogo, std::filesystem::perms::owner_all);
    OpcoesProcesso op = shell("'" + jogo.string() + "' & exit 0");
    op.vigiar_descendentes = true;
    pl::Processo p(op);
    EXPECT_EQ(p.esperar_filho().termino.codigo, 0);
    std::ifstream(pronto).get();  // the game's trap is set
    const auto t = p.encerrar(60s);
    EXPECT_EQ(t.codigo, 0);
    EXPECT_EQ(tavix::teste::ler_arquivo(save), "salvo\n");
}

// A lock handed to the watcher stays held until the game's last process has ended, even
// once this process has let its own copy go (as a killed runner would).
TEST(Processo, VigiaMantemATravaAteOFimDoJogo) {
    tavix::teste::PastaTemporaria pasta;
    const auto libera = pasta.caminho() / "libera";
    ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
    const auto arquivo = pasta.caminho() / "emulador.trava";
    tavix::trava::Trava reserva(arquivo);
    ASSERT_TRUE(reserva.tentar_compartilhada());
    tavix::trava::Trava outra(pasta.caminho() / "outra.trava");
    ASSERT_TRUE(outra.tentar());
    OpcoesProcesso op = shell("(read x < '" + libera.string() + "') & exit 0");
    op.vigiar_descendentes = true;
    op.manter_no_vigia = {reserva.descritor()};
    pl::Processo p(op);
    EXPECT_TRUE(p.esperar_filho().restam);
    reserva.soltar();
    outra.soltar();
    EXPECT_EQ(tavix::trava::ocupada_como(arquivo), tavix::trava::Modo::compartilhada);
    // The watcher kept no other lock of this process.
    EXPECT_EQ(tavix::trava::ocupada_como(pasta.caminho() / "outra.trava"), std::nullopt);

    const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
    ASSERT_TRUE(p.esperar(60s).has_value());
    EXPECT_EQ(tavix::trava::ocupada_como(arquivo), std::nullopt);
}

// The starter is told the watcher's id before the program starts, with the watcher already
// holding what it keeps: when the call returns the program starts; when it raises, or the
// starter is killed during it, nothing is started and the watcher ends.
TEST(Processo, OVigiaEsperaOChamadorAntesDeComecarOPrograma) {
    enum class Fim { retorna, levanta, morre };
    for (const Fim fim : {Fim::retorna, Fim::levanta, Fim::morre}) {
        SCOPED_TRACE(static_cast<int>(fim));
        tavix::teste::PastaTemporaria pasta;
        const auto comecou = pasta.caminho() / "comecou";
        const auto arquivo = pasta.caminho() / "jogo.trava";
        const auto anotado = pasta.caminho() / "vigia";
        tavix::trava::Trava reserva(arquivo);
        ASSERT_TRUE(reserva.tentar_compartilhada());
        OpcoesProcesso op = shell("echo > '" + comecou.string() + "'");
        op.vigiar_descendentes = true;
        op.manter_no_vigia = {reserva.descritor()};
        bool chamado = false;
        op.antes_de_comecar = [&](pid_t vigia) {
            chamado = true;
            const auto quem = tavix::trava::identidade_de(vigia);
            ASSERT_TRUE(quem.has_value());
            struct stat st {};
            ASSERT_EQ(::stat(arquivo.c_str(), &st), 0);
            EXPECT_TRUE(tavix::trava::segura_o_arquivo(*quem, st.st_dev, st.st_ino));
            EXPECT_FALSE(std::filesystem::exists(comecou));
            tavix::teste::escrever_arquivo(anotado, std::to_string(vigia));
            if (fim == Fim::levanta) throw std::runtime_error("recusado");
            if (fim == Fim::morre) ::raise(SIGKILL);
        };
        if (fim == Fim::retorna) {
            pl::Processo p(op);
            EXPECT_TRUE(chamado);
            ASSERT_TRUE(p.esperar(60s).has_value());
            EXPECT_TRUE(std::filesystem::exists(comecou));
            continue;
        }
        if (fim == Fim::levanta) {
            EXPECT_THROW(pl::Processo p(op), std::runtime_error);
            EXPECT_TRUE(chamado);
        } else {
            const pid_t starter = ::fork();
            ASSERT_GE(starter, 0);
            if (starter == 0) {
                try {
                    pl::Processo p(op);
                } catch (...) {
                }
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(starter, &status, 0), starter);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        // The watcher ends without starting the program (a watcher that had started it would
        // wait for it, so it could not end before the program wrote its file).
        const pid_t vigia = std::stoi(tavix::teste::ler_arquivo(anotado));
        const auto limite = std::chrono::steady_clock::now() + 60s;
        while (tavix::trava::identidade_de(vigia) && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(tavix::trava::identidade_de(vigia).has_value());
        EXPECT_FALSE(std::filesystem::exists(comecou));
        reserva.soltar();
        EXPECT_EQ(tavix::trava::ocupada_como(arquivo), std::nullopt);
    }
}

// What a game left running after its own process ended, those that left its session
// included, is listed by name (not the session's daemons) and reached by a signal, and
// nothing outside its tree is: a SIGTERM ends what obeys it, a SIGKILL the rest.
TEST(Processo, RestantesDoJogoSaoListadosESinalizadosSoNaArvore) {
    tavix::teste::PastaTemporaria pasta;
    const auto ajudante = pasta.caminho() / "ajudante";
    const auto pronto = pasta.caminho() / "pronto";
    tavix::teste::escrever_arquivo(ajudante, "#!/bin/sh\ntrap '' TERM\necho > '" + pronto.string() +
                                                 "'\nwhile :; do sleep 0.05; done\n");
    std::filesystem::permissions(ajudante, std::filesystem::perms::owner_all);
    const auto relatorio = pasta.caminho() / "relatorio";
    std::filesystem::copy_file("/bin/sleep", relatorio);
    const auto fila = pasta.caminho() / "fila";
    ASSERT_EQ(::mkfifo(fila.c_str(), 0600), 0);
    const auto pid_do_daemon = pasta.caminho() / "pid";
    OpcoesProcesso fora = comando({relatorio.string(), "600"});  // the same name, outside the tree
    pl::Processo de_fora(fora);

    OpcoesProcesso op = shell("setsid '" + ajudante.string() + "' & '" + relatorio.string() + "' 600 & " +
                              daemon_da_sessao(fila) + " & echo $! > '" + pid_do_daemon.string() + "'; exit 0");
    op.vigiar_descendentes = true;
    pl::Processo p(op);
    EXPECT_TRUE(p.esperar_filho().restam);
    const auto nomes = [&p] {
        std::set<std::string> n;
        for (const auto& r : p.restantes()) n.insert(r.nome);
        n.erase("sleep");  // the helper's own short naps
        return n;
    };
    const auto ate = [](const std::function<bool()>& condicao) {
        const auto limite = std::chrono::steady_clock::now() + 60s;
        while (!condicao() && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(10ms);
        return condicao();
    };
    EXPECT_TRUE(ate([&] { return nomes() == std::set<std::string>{"ajudante", "relatorio"}; }))
        << ::testing::PrintToString(nomes());

    EXPECT_TRUE(ate([&] { return std::filesystem::exists(pronto); }));  // its trap is set
    EXPECT_GE(p.sinalizar_restantes(SIGTERM), 2u);
    EXPECT_TRUE(ate([&] { return nomes() == std::set<std::string>{"ajudante"}; }))
        << ::testing::PrintToString(nomes());
    EXPECT_EQ(p.verificar(), std::nullopt);  // the helper ignores SIGTERM

    EXPECT_GE(p.sinalizar_restantes(SIGKILL), 1u);
    const auto fim = p.esperar(60s);
    ASSERT_TRUE(fim.has_value());
    EXPECT_EQ(fim->codigo, 0);
    EXPECT_TRUE(p.restantes().empty());
    EXPECT_EQ(p.sinalizar_restantes(SIGKILL), 0u);
    EXPECT_FALSE(de_fora.verificar().has_value()) << "a process outside the game's tree was signalled";
    const pid_t pid = std::stoi(tavix::teste::ler_arquivo(pid_do_daemon));
    EXPECT_FALSE(morto(pid)) << "the session's daemon was signalled";
    ::kill(pid, SIGKILL);
}

// ---- long lists of children, in a private process namespace ----
//
// The tests named DISABLED_ProcessoEmNamespacePrivado run only inside a namespace of their own
// (the tests below start them there): this program is its first process, so the ids it
// chooses are free, and every process left in it ends with it.

namespace {

// Gives `pid` to the next process made in this namespace.
void proximo_pid(pid_t pid) {
    std::ofstream f("/proc/sys/kernel/ns_last_pid");
    f << pid - 1;
    f.close();
    ASSERT_TRUE(f) << "ns_last_pid não aceitou " << pid - 1;
}

// The ids of the kernel's list of the children of `pid`, read whole.
std::vector<pid_t> lista_de_filhos(pid_t pid, std::string* texto = nullptr) {
    const std::string id = std::to_string(pid);
    std::ifstream f("/proc/" + id + "/task/" + id + "/children");
    std::string lido((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream ids(lido);
    std::vector<pid_t> r;
    for (pid_t p; ids >> p;) r.push_back(p);
    if (texto) *texto = lido;
    return r;
}

// A watched game that leaves 800 children and ends: shells forked without a program of their
// own, each running `antes` and then waiting on a pipe in `pasta` that nobody opens.
OpcoesProcesso oitocentos(const std::filesystem::path& pasta, const std::string& antes) {
    const auto fila = pasta / "fila";
    EXPECT_EQ(::mkfifo(fila.c_str(), 0600), 0);
    OpcoesProcesso op = shell("i=0; while [ $i -lt 800 ]; do (" + antes + "read x < '" + fila.string() +
                              "') & i=$((i+1)); done; exit 0");
    op.vigiar_descendentes = true;
    return op;
}

}  // namespace

// A game that leaves 800 children, each id of five digits: their list is about 4.8 KB. Every
// one of them is listed and ended, and a process outside the game's tree whose id is the
// first digits of the one that crosses the 4 KB mark is never signalled.
TEST(DISABLED_ProcessoEmNamespacePrivado, OitocentosFilhosSaoLidosInteirosENadaDeForaEhSinalizado) {
    ASSERT_EQ(::getpid(), 1);
    tavix::teste::PastaTemporaria pasta;
    ASSERT_NO_FATAL_FAILURE(proximo_pid(10000));
    pl::Processo p(oitocentos(pasta.caminho(), ""));
    ASSERT_EQ(p.pid(), 10000);
    EXPECT_TRUE(p.esperar_filho().restam);
    std::string texto;
    ASSERT_EQ(lista_de_filhos(p.pid(), &texto).size(), 800u);
    // The id that crosses byte 4095 of the list, and its digits before that byte.
    ASSERT_GT(texto.size(), 4096u);
    const auto inicio = texto.rfind(' ', 4094) + 1;
    ASSERT_LT(inicio, 4095u) << "the mark falls between two ids";
    const pid_t isca_pid = std::stoi(texto.substr(inicio, 4095 - inicio));
    ASSERT_NO_FATAL_FAILURE(proximo_pid(isca_pid));
    pl::Processo isca(comando({"sleep", "600"}));
    ASSERT_EQ(isca.pid(), isca_pid);

    const auto restantes = p.restantes();
    EXPECT_EQ(restantes.size(), 800u);
    for (const auto& r : restantes) {
        EXPECT_NE(r.pid, isca_pid);
        EXPECT_EQ(r.nome, "sh");
    }
    EXPECT_EQ(p.sinalizar_restantes(SIGTERM), 800u);
    ASSERT_TRUE(p.esperar(90s).has_value());
    EXPECT_FALSE(isca.verificar().has_value()) << "a process outside the game's tree was signalled";
}

// 800 daemons of the session (the installed D-Bus daemon), and nothing else, are all a game
// left: their list is read whole and the game has ended.
TEST(DISABLED_ProcessoEmNamespacePrivado, OitocentosDaemonsDaSessaoNaoSaoEsperados) {
    ASSERT_EQ(::getpid(), 1);
    tavix::teste::PastaTemporaria pasta;
    ASSERT_NO_FATAL_FAILURE(proximo_pid(10000));
    // Each child becomes the installed D-Bus daemon, held on the FIFO the helper makes.
    pl::Processo p(oitocentos(pasta.caminho(), daemon_da_sessao(pasta.caminho() / "fila") + "; "));
    const auto fim = p.esperar(90s);
    ASSERT_TRUE(fim.has_value()) << "the session's daemons held the end";
    EXPECT_EQ(fim->codigo, 0);
}

// Runs DISABLED_ProcessoEmNamespacePrivado.<teste> in a private process namespace: false when
// no such namespace can be made.
bool num_namespace_de_processos(const std::string& teste) {
    if (!pl::executar(comando({"unshare", "-p", "-f", "--mount-proc", "true"}), 10s).termino.sucesso()) return false;
    const auto r = pl::executar(
        comando({"unshare", "-p", "-f", "--mount-proc", std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_ProcessoEmNamespacePrivado." + teste}),
        110s);
    EXPECT_TRUE(r.termino.sucesso()) << r.saida;
    EXPECT_NE(r.saida.find("[  PASSED  ] 1 test"), std::string::npos) << r.saida;
    return true;
}

TEST(Processo, OitocentosFilhosSaoLidosInteirosENadaDeForaEhSinalizado) {
    if (!num_namespace_de_processos("OitocentosFilhosSaoLidosInteirosENadaDeForaEhSinalizado"))
        GTEST_SKIP() << "unshare -p recusado";
}

TEST(Processo, OitocentosDaemonsDaSessaoNaoSaoEsperados) {
    if (!num_namespace_de_processos("OitocentosDaemonsDaSessaoNaoSaoEsperados")) GTEST_SKIP() << "unshare -p recusado";
}
