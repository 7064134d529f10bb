#include "tavix_core/trava.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fstream>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ambiente.hpp"
#include "tests/support/pasta_so_leitura.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TravaTeste : public ::testing::Test {
protected:
    teste::PastaTemporaria pasta_{"tavix-trava"};
    fs::path arquivo_ = pasta_.caminho() / "x.trava";

    // A child process that takes the lock (shared or exclusive) and waits to be killed; its
    // pid once it holds the lock.
    pid_t dono_em_outro_processo(bool compartilhada) {
        int canal[2];
        if (::pipe(canal) != 0) return -1;
        const pid_t filho = ::fork();
        if (filho < 0) return -1;
        if (filho == 0) {
            ::close(canal[0]);
            trava::Trava t(arquivo_);
            const char ok = (compartilhada ? t.tentar_compartilhada() : t.tentar()) ? '1' : '0';
            (void)!::write(canal[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(canal[1]);
        char ok = 0;
        const bool lido = ::read(canal[0], &ok, 1) == 1;
        ::close(canal[0]);
        if (lido && ok == '1') return filho;
        ::kill(filho, SIGKILL);
        ::waitpid(filho, nullptr, 0);
        return -1;
    }
};

// One holder at a time, also between two opens of one process; a look never takes it, and
// letting go (or the holder's end) frees it for the next.
TEST_F(TravaTeste, UmDonoPorVezEAOlhadaNaoPega) {
    EXPECT_FALSE(trava::ocupada(arquivo_));  // no file yet
    trava::Trava a(arquivo_);
    ASSERT_TRUE(a.tentar());
    EXPECT_TRUE(a.tentar());  // already held: still true, nothing changes
    EXPECT_TRUE(trava::ocupada(arquivo_));
    {
        trava::Trava b(arquivo_);
        EXPECT_FALSE(b.tentar());
        EXPECT_EQ(b.erro(), 0);  // a holder is not an error
        EXPECT_TRUE(trava::ocupada(arquivo_));
        evento::Evento cancel;
        std::thread t([&] { cancel.set(); });
        EXPECT_FALSE(b.esperar(&cancel, 10ms));
        t.join();
    }
    EXPECT_TRUE(a.dono());  // b's look and its give-up left a's lock alone
    trava::Trava c(arquivo_);
    std::thread solta([&] { a.soltar(); });
    EXPECT_TRUE(c.esperar());
    solta.join();
    EXPECT_TRUE(c.dono());
    c.soltar();
    EXPECT_FALSE(trava::ocupada(arquivo_));
    EXPECT_TRUE(fs::exists(arquivo_));  // the file stays for the next holder
}

// Shared holders hold together and keep the exclusive one out, and an exclusive holder keeps
// every shared one out; a look tells which kind holds it.
TEST_F(TravaTeste, CompartilhadaAceitaOutrasCompartilhadasENenhumaExclusiva) {
    EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);
    {
        trava::Trava jogo1(arquivo_), jogo2(arquivo_), atualizacao(arquivo_);
        ASSERT_TRUE(jogo1.tentar_compartilhada());
        EXPECT_EQ(jogo1.modo(), trava::Modo::compartilhada);
        EXPECT_TRUE(jogo2.tentar_compartilhada());
        EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::compartilhada);
        EXPECT_TRUE(trava::ocupada(arquivo_));
        EXPECT_FALSE(atualizacao.tentar());
        EXPECT_EQ(atualizacao.erro(), 0);
        jogo1.soltar();
        EXPECT_FALSE(atualizacao.tentar());  // one shared holder is enough
        jogo2.soltar();
        EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);
        ASSERT_TRUE(atualizacao.tentar());
        EXPECT_EQ(atualizacao.modo(), trava::Modo::exclusiva);
        EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::exclusiva);
        trava::Trava jogo3(arquivo_);
        EXPECT_FALSE(jogo3.tentar_compartilhada());
        EXPECT_EQ(jogo3.erro(), 0);
    }
    EXPECT_EQ(trava::ocupada_como(arquivo_), std::nullopt);

    // A shared holder killed lets it go too.
    const pid_t filho = dono_em_outro_processo(true);
    ASSERT_GT(filho, 0);
    EXPECT_EQ(trava::ocupada_como(arquivo_), trava::Modo::compartilhada);
    trava::Trava eu(arquivo_);
    EXPECT_FALSE(eu.tentar());
    ::kill(filho, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(filho, &status, 0), filho);
    EXPECT_TRUE(eu.tentar());
}

// A holder killed with SIGKILL lets the lock go: nothing a kill leaves keeps the next
// process out.
TEST_F(TravaTeste, UmDonoMortoSoltaATrava) {
    const pid_t filho = dono_em_outro_processo(false);
    ASSERT_GT(filho, 0);
    EXPECT_TRUE(trava::ocupada(arquivo_));
    trava::Trava eu(arquivo_);
    EXPECT_FALSE(eu.tentar());
    ::kill(filho, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(filho, &status, 0), filho);
    EXPECT_FALSE(trava::ocupada(arquivo_));
    EXPECT_TRUE(eu.tentar());
}

// A lock file that cannot be opened for writing (a folder that is not there, a read-only
// card) is never held, and says why: two processes there never both count as its owner.
TEST_F(TravaTeste, ArquivoQueNaoAbreParaGravarNaoEDeNinguem) {
    trava::Trava t(pasta_.caminho() / "nao-ha" / "x.trava");
    EXPECT_FALSE(t.tentar());
    EXPECT_FALSE(t.esperar());
    EXPECT_EQ(t.erro(), ENOENT);

    const fs::path cartao = pasta_.caminho() / "cartao";
    fs::create_directories(cartao);
    { std::ofstream(cartao / "x.trava").put('\n'); }
    teste::PastaSoLeitura so_leitura(cartao);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    trava::Trava a(cartao / "x.trava");
    trava::Trava b(cartao / "x.trava");
    EXPECT_FALSE(a.tentar());
    EXPECT_FALSE(b.tentar());
    EXPECT_FALSE(b.tentar_compartilhada());
    EXPECT_NE(a.erro(), 0);
    EXPECT_FALSE(trava::ocupada(cartao / "x.trava"));
}

// A lock is held on the file its name leads to: an open made before a holder deleted the file
// (or while it did) takes the lock on the file there now, never on the deleted one, so it
// never becomes a second owner beside whoever took the new file.
TEST_F(TravaTeste, ATravaEDoArquivoQueONomeIndica) {
    trava::Trava antiga(arquivo_);  // opened now, taken later
    {
        trava::Trava dono(arquivo_);
        ASSERT_TRUE(dono.tentar());
        fs::remove(arquivo_);  // its holder deletes it, as a job's end does
    }
    ASSERT_TRUE(antiga.tentar());
    EXPECT_TRUE(fs::exists(arquivo_));
    EXPECT_TRUE(trava::ocupada(arquivo_));
    trava::Trava outra(arquivo_);
    EXPECT_FALSE(outra.tentar());

    // The same for a wait: the holder deletes the file and lets go while the other waits.
    trava::Trava espera(arquivo_);
    std::thread fim([&] { EXPECT_TRUE(antiga.apagar()); });
    ASSERT_TRUE(espera.esperar());
    fim.join();
    EXPECT_TRUE(espera.no_lugar());
    trava::Trava terceira(arquivo_);
    EXPECT_FALSE(terceira.tentar());
}

// A lock file is deleted only by a process that holds it at that moment: a held one stays,
// a free one goes, a link at its name is removed without being followed, and a lock file can
// be made over such a link.
TEST_F(TravaTeste, SoQuemSeguraApaga) {
    trava::Trava dono(arquivo_);
    ASSERT_TRUE(dono.tentar());
    EXPECT_FALSE(trava::apagar_se_livre(arquivo_));
    trava::Trava outra(arquivo_);
    EXPECT_FALSE(outra.apagar());  // not its holder
    EXPECT_TRUE(fs::exists(arquivo_));
    EXPECT_TRUE(dono.apagar());
    EXPECT_FALSE(dono.dono());
    EXPECT_FALSE(fs::exists(arquivo_));
    EXPECT_TRUE(trava::apagar_se_livre(arquivo_));  // nothing there

    const pid_t filho = dono_em_outro_processo(false);
    ASSERT_GT(filho, 0);
    EXPECT_FALSE(trava::apagar_se_livre(arquivo_));
    EXPECT_TRUE(fs::exists(arquivo_));
    ::kill(filho, SIGKILL);
    ASSERT_EQ(::waitpid(filho, nullptr, 0), filho);
    EXPECT_TRUE(trava::apagar_se_livre(arquivo_));
    EXPECT_FALSE(fs::exists(arquivo_));

    const fs::path alvo = pasta_.caminho() / "alvo.txt";
    std::ofstream(alvo) << "intacto";
    fs::create_symlink(alvo, arquivo_);
    EXPECT_TRUE(trava::apagar_se_livre(arquivo_));
    EXPECT_FALSE(fs::exists(fs::symlink_status(arquivo_)));
    fs::create_symlink(alvo, arquivo_);
    trava::Trava sobre_o_link(arquivo_);
    EXPECT_TRUE(sobre_o_link.tentar());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(arquivo_)));
    EXPECT_EQ(fs::file_size(alvo), 7u);
}

// An entry at a lock's name that no process can lock (a FIFO, a socket, a folder, empty or
// not) never makes an open wait: a look says nobody holds it, and a taker or a deleter
// replaces it, under the folder's lock, with the lock file.
TEST_F(TravaTeste, EntradaQueNaoEArquivoNaoBloqueiaEETrocada) {
    struct Caso {
        const char* nome;
        std::function<bool(const fs::path&)> fazer;
    };
    const std::vector<Caso> casos = {
        {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        {"socket",
         [](const fs::path& p) {
             sockaddr_un a{};
             if (p.string().size() >= sizeof a.sun_path) return false;
             a.sun_family = AF_UNIX;
             std::strcpy(a.sun_path, p.c_str());
             const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
             if (s >= 0) ::close(s);
             return ok;
         }},
        {"pasta vazia", [](const fs::path& p) { return fs::create_directory(p); }},
        {"pasta com arquivos",
         [](const fs::path& p) {
             fs::create_directories(p / "sub");
             std::ofstream(p / "sub" / "x.txt") << "x";
             return true;
         }},
    };
    // Each look runs in a child process that must end within seconds.
    auto termina = [](const std::function<bool()>& f) {
        const pid_t filho = ::fork();
        if (filho == 0) std::_Exit(f() ? 0 : 1);
        for (int i = 0; i < 500; ++i) {
            int st = 0;
            if (::waitpid(filho, &st, WNOHANG) == filho) return WIFEXITED(st) ? WEXITSTATUS(st) : 2;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(filho, SIGKILL);
        ::waitpid(filho, nullptr, 0);
        return -1;  // still waiting
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        if (!c.fazer(arquivo_)) {
            std::printf("%s não pôde ser feito aqui\n", c.nome);
            continue;
        }
        const fs::path a = arquivo_;
        EXPECT_EQ(termina([a] { return !trava::ocupada(a) && !trava::ocupada_como(a); }), 0);
        EXPECT_EQ(termina([a] {
                      trava::Trava t(a);
                      return t.tentar() && fs::is_regular_file(fs::symlink_status(a));
                  }),
                  0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(arquivo_)));
        fs::remove(arquivo_);
        ASSERT_TRUE(c.fazer(arquivo_));
        EXPECT_EQ(termina([a] { return trava::apagar_se_livre(a); }), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(arquivo_)));
        ASSERT_TRUE(c.fazer(arquivo_));
        EXPECT_EQ(termina([a] {
                      trava::Trava t(a);
                      return t.esperar();
                  }),
                  0);
        std::error_code ec;
        fs::remove_all(arquivo_, ec);
    }
}

// A holder is known by its process id and start time and by the file it keeps open, whatever
// name that file has now: an id with another start time (given to another process later) is
// not the holder, nor is a live process without the file open, nor one that ended (a zombie
// included).
TEST_F(TravaTeste, DonoConhecidoPelaIdentidadeEPeloArquivoAberto) {
    const pid_t filho = dono_em_outro_processo(false);
    ASSERT_GT(filho, 0);
    struct stat st{};
    ASSERT_EQ(::stat(arquivo_.c_str(), &st), 0);
    const auto quem = trava::identidade_de(filho);
    ASSERT_TRUE(quem.has_value());
    EXPECT_EQ(quem->pid, filho);
    EXPECT_NE(quem, trava::minha_identidade());
    EXPECT_EQ(trava::identidade_de(::getpid()), trava::minha_identidade());

    fs::remove(arquivo_);  // the name is lost; the holder keeps the file
    EXPECT_TRUE(trava::segura_o_arquivo(*quem, st.st_dev, st.st_ino));
    const trava::Identidade reusado{quem->pid, quem->inicio + 1};
    EXPECT_FALSE(trava::segura_o_arquivo(reusado, st.st_dev, st.st_ino));
    EXPECT_FALSE(trava::viva(reusado));
    EXPECT_FALSE(trava::segura_o_arquivo(*quem, st.st_dev, st.st_ino + 1));
    EXPECT_FALSE(trava::segura_o_arquivo(trava::minha_identidade(), st.st_dev, st.st_ino));

    ::kill(filho, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(filho), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    EXPECT_FALSE(trava::identidade_de(filho).has_value());
    EXPECT_FALSE(trava::segura_o_arquivo(*quem, st.st_dev, st.st_ino));
    ::waitpid(filho, nullptr, 0);
    for (const std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40})
        EXPECT_FALSE(trava::identidade_de(pid).has_value()) << pid;
}

TEST(NomeDeTrava, CabeNoLimiteDoSistemaDeArquivos) {
    const std::string sufixo = ".tavixjob";
    EXPECT_EQ(trava::nome_de_trava("Jogo.iso", sufixo), "Jogo.iso.tavixjob");
    const std::string cabe(246, 'a');
    EXPECT_EQ(trava::nome_de_trava(cabe, sufixo), cabe + sufixo);
    std::string acentos(200, 'b');
    for (int i = 0; i < 40; ++i) acentos += "ç";
    for (const std::string& longo : {std::string(247, 'a'), std::string(1000, 'a'), acentos}) {
        SCOPED_TRACE(longo.size());
        const std::string n = trava::nome_de_trava(longo, sufixo);
        EXPECT_LE(n.size(), 255u);
        EXPECT_TRUE(n.ends_with(sufixo));
        EXPECT_EQ(n, trava::nome_de_trava(longo, sufixo));  // the same name every time
        // Cut at a character boundary: the name is valid UTF-8.
        const std::string corpo = n.substr(0, n.find('~'));
        EXPECT_EQ(longo.rfind(corpo, 0), 0u);
        EXPECT_TRUE(corpo.empty() || (static_cast<unsigned char>(corpo.back()) & 0xC0) != 0xC0);
    }
    // Two long names that differ only past the cut get two lock files.
    EXPECT_NE(trava::nome_de_trava(std::string(300, 'a') + "1", sufixo),
              trava::nome_de_trava(std::string(300, 'a') + "2", sufixo));
}

}  // namespace
}  // namespace tavix
