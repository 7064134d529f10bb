/*
 * Checks the Linux system layer: finding and killing processes, machine id and system name,
 * listening ports, unplugged media, small file operations, child environments, opening files and
 * playing sounds. Functions that accept a location for system files are given a temporary tree and
 * tables of odd inputs; others face real processes and sockets. Desktop programs are replaced by a
 * recording script on PATH that leaves a line per run, and the tests poll for that line because
 * launches are not waited for. PATH, XDG_RUNTIME_DIR and paths::EMPACOTADO belong to the whole
 * process, so a test sets them before the call that reads them.
 */
#include "tavix_core/plataforma/linux/sistema.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"

using namespace std::chrono_literals;
namespace pl = tavix::plataforma::linux;
namespace fs = std::filesystem;
using tavix::teste::escrever_arquivo;
using tavix::teste::ler_arquivo;
using tavix::teste::PastaTemporaria;

namespace {

// Reads the state letter from /proc/<pid>/stat, two characters after the closing parenthesis of
// the name: in "7 (sh) S 1" the parenthesis is at index 5 and the S at 7. The search runs from the
// right because a name may hold parentheses itself. A missing or short file gives '\0'.
char estado(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto fecha = s.rfind(')');
    if (fecha == std::string::npos || fecha + 2 >= s.size()) return '\0';
    return s[fecha + 2];
}

// A vanished process and a zombie both count as dead: a zombie runs no more code, it merely waits
// for its parent to collect it.
bool morto(pid_t pid) {
    const char c = estado(pid);
    return c == '\0' || c == 'Z' || c == 'X';
}

// Polls a condition with 10 ms pauses, so the default of 300 tries waits about 3 seconds. The
// condition is called repeatedly and must tolerate that.
template <typename F>
bool acontece(F condicao, int vezes = 300) {
    for (int i = 0; i < vezes; ++i) {
        if (condicao()) return true;
        usleep(10'000);
    }
    // One more look after the final pause, so a change during that pause still counts.
    return condicao();
}

// A file that does not exist yet gives an empty list, which lets callers poll the size before the
// recording script has run.
std::vector<std::string> linhas_de(const fs::path& arquivo) {
    std::vector<std::string> linhas;
    std::ifstream f(arquivo);
    for (std::string l; std::getline(f, l);) linhas.push_back(l);
    return linhas;
}

// Splits a recorded line at the bars; an empty field in the middle is kept. The tests read field 0
// as the program's name, 1 as its process id, 2 as its session, 4 and 5 as the two library
// variables and 6 as the arguments.
std::vector<std::string> campos(const std::string& linha) {
    std::vector<std::string> r;
    std::stringstream s(linha);
    for (std::string c; std::getline(s, c, '|');) r.push_back(c);
    return r;
}

// A folder put first on PATH, holding the recording double under the given names.
class PathDeTeste {
public:
    // The doubles come before the system folders and so win over installed programs of the same
    // name. With so_ela the system folders are left out, for tests that must not see what the
    // machine has. Each new object replaces PATH and the record location, so the latest one built
    // is in force.
    explicit PathDeTeste(const std::vector<std::string>& nomes, bool so_ela = false) {
        for (const auto& n : nomes) {
            const fs::path destino = bin_.caminho() / n;
            fs::copy_file(fs::path(TAVIX_TESTS_DIR) / "tavix_core/plataforma/stubs/gravador.sh",
                          destino);
            fs::permissions(destino, fs::perms(0755));
        }
        // The file is named but not created, so its absence later proves that no double ran.
        registro_ = bin_.caminho() / "registro.txt";
        const std::string resto = so_ela ? "" : ":/usr/bin:/bin";
        ::setenv("PATH", (bin_.caminho().string() + resto).c_str(), 1);
        ::setenv("TAVIX_REGISTRO_STUB", registro_.c_str(), 1);
    }
    const fs::path& registro() const { return registro_; }
    const fs::path& bin() const { return bin_.caminho(); }

private:
    PastaTemporaria bin_{"tavix-bin"};
    fs::path registro_;
};

// A private folder for the sound files, as a desktop session gives.
class RuntimeDir {
public:
    // Mode 0700 matters: pasta_privada() passes over a runtime folder that others can enter, and
    // the sound would then go to the fallback under TMPDIR.
    RuntimeDir() {
        ::chmod(pasta_.caminho().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", pasta_.caminho().c_str(), 1);
    }
    const fs::path& caminho() const { return pasta_.caminho(); }

private:
    PastaTemporaria pasta_{"tavix-run"};
};

}  // namespace

// ---- process names ----

TEST(Sistema, NomesAlvoIncluemOGemeoExe) {
    // The folder part is cut at either kind of slash, then the twin with or without the extension
    // is added after the name itself. The extension is recognised in upper case too. A bare ".exe"
    // gets no twin, since that would be an empty name, and an input without a file name yields no
    // names at all.
    const std::vector<std::pair<std::string, std::vector<std::string>>> casos = {
        {"C:\\Emuladores\\xemu\\xemu.exe", {"xemu.exe", "xemu"}},
        {"rpcs3", {"rpcs3", "rpcs3.exe"}},
        {"/opt/jogo/Jogo.EXE", {"Jogo.EXE", "Jogo"}},
        {".exe", {".exe"}},
        {"pasta\\", {}},
        {"", {}},
    };
    for (const auto& [nome, esperado] : casos) {
        EXPECT_EQ(pl::detail::nomes_alvo(nome), esperado) << nome;
    }
}

TEST(Sistema, ProcessosDeUmProcFalso) {
    PastaTemporaria proc;
    // Builds one fake process folder. An empty comm means that the file is not written, as when a
    // process ends while it is being read.
    auto processo = [&](const std::string& pid, const std::string& comm, const std::string& cmd) {
        fs::create_directories(proc.caminho() / pid);
        if (!comm.empty()) escrever_arquivo(proc.caminho() / pid / "comm", comm);
        escrever_arquivo(proc.caminho() / pid / "cmdline", cmd);
    };
    // Arguments in cmdline are separated by NUL bytes, so the length is given explicitly: 13 for
    // the path, 1 for the NUL and 5 for "-full" make 19. Without it the string would end at the
    // first NUL.
    processo("900001", "xemu\n", std::string("/usr/bin/xemu\0-full", 19));
    // Under Wine the command name is the loader's, so the match has to come from the last part of
    // the Windows path in cmdline.
    processo("900002", "wine-preloader\n", std::string("C:\\jogos\\xemu.exe\0", 18));
    processo("900003", "", std::string("xemu\0", 5));  // comm vanished: skipped
    processo("900004", "bash\n", std::string("bash\0", 5));
    processo("900005", "Xemu\n", "");                   // case matters
    processo("self", "xemu\n", "xemu");                 // not a process id
    processo(std::to_string(::getpid()), "xemu\n", "xemu");  // this process is never listed

    auto achados = pl::detail::processos_com_nome("xemu.exe", proc.caminho());
    // Directory iteration has no fixed order, so the ids are sorted before comparing.
    std::sort(achados.begin(), achados.end());
    EXPECT_EQ(achados, (std::vector<pid_t>{900001, 900002}));
    EXPECT_TRUE(pl::detail::processos_com_nome("bash", proc.caminho() / "nao-existe").empty());
}

TEST(Sistema, MatarPorNomeCortadoNoLimiteDoKernel) {
    PastaTemporaria pasta;
    // The kernel keeps 15 bytes of this name, "tavix_dorminhoc", so the search must cut the wanted
    // name the same way before comparing.
    const fs::path copia = pasta.caminho() / "tavix_dorminhoco_comprido";
    fs::copy_file("/bin/sleep", copia);
    fs::permissions(copia, fs::perms(0755));
    // argv0 disguised, so only the command name (cut to 15 bytes by the kernel) can match.
    pl::OpcoesProcesso op;
    // exec replaces bash without changing the process id, which is why the search result can be
    // compared with p.pid().
    op.argv = {"bash", "-c", "exec -a disfarce '" + copia.string() + "' 30"};
    pl::Processo p(op);
    // The process is still called bash until exec has happened, hence the polling.
    ASSERT_TRUE(acontece([&] {
        return pl::detail::processos_com_nome("tavix_dorminhoco_comprido") ==
               std::vector<pid_t>{p.pid()};
    })) << "the long-named sleep was not found";
    EXPECT_TRUE(pl::detail::processos_com_nome("outro_programa").empty());

    // A Windows path with .exe must reach the same Linux process, through the twin name and the
    // 15-byte cut together.
    pl::matar_processo("D:\\Jogos\\tavix_dorminhoco_comprido.exe");
    const auto t = p.esperar(5s);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->sinal, SIGKILL);
}

// ---- liveness ----

TEST(Sistema, ProcessoVivoDeZumbiVivoEMorto) {
    const pid_t filho = ::fork();
    // _exit leaves the child at once, without running the test program's own exit handlers or
    // flushing its buffers a second time.
    if (filho == 0) ::_exit(0);
    ASSERT_GT(filho, 0);
    // Waits for the child to end but does not collect it, so it stays a zombie for the next check.
    ASSERT_TRUE(acontece([&] { return estado(filho) == 'Z'; }));
    EXPECT_FALSE(pl::processo_vivo(filho));  // ended, not yet reaped
    ::waitpid(filho, nullptr, 0);

    pl::OpcoesProcesso op;
    op.argv = {"sleep", "30"};
    pl::Processo dormindo(op);
    EXPECT_TRUE(pl::processo_vivo(dormindo.pid()));
    dormindo.matar();
    // There is no polling here: when matar() returns, the process must already count as dead.
    EXPECT_FALSE(pl::processo_vivo(dormindo.pid()));

    // To kill(), 0 means the caller's own group and -1 means all processes it may signal, so both
    // would seem alive if passed on. 2^40 does not fit a 32-bit pid_t and would be cut to 0, so
    // the range has to be checked before converting.
    for (const std::int64_t invalido : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        EXPECT_FALSE(pl::processo_vivo(invalido)) << invalido;
    }
}

TEST(Sistema, ProcessoVivoDeOutroUsuarioEhVerdadeiro) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // The change of user happens in a child because the test process could not become root again
    // afterwards. The exit code carries the answer: 0 for alive, 1 for not alive, 2 when the
    // change failed.
    const pid_t filho = ::fork();
    if (filho == 0) {
        // The group is changed first, since after setuid the process would no longer have the
        // right to do it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        // Process 1 belongs to root: signal 0 is refused, the process exists.
        ::_exit(pl::processo_vivo(1) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(filho, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Sistema, ProcessoVivoPeloEstadoDoStat) {
    PastaTemporaria proc;
    // The folder bears this process's own id, so the signal check succeeds and the fake stat file
    // alone decides the result.
    const fs::path pasta = proc.caminho() / std::to_string(::getpid());
    const std::vector<std::pair<std::string, bool>> casos = {
        {"42 (tavix) R 1 2 3", true},
        {"42 (tavix) S 1 2 3", true},
        {"42 (tavix) Z 1 2 3", false},
        {"42 (tavix) X 1 2 3", false},
        {"42 (nome (com) Z) R 1", true},   // the last ')' ends the name
        {"42 (nome) feio) Z 1", false},
        {"lixo", true},                    // cannot be parsed: in doubt
    };
    for (const auto& [stat, vivo] : casos) {
        fs::create_directories(pasta);
        escrever_arquivo(pasta / "stat", stat);
        EXPECT_EQ(pl::processo_vivo(::getpid(), proc.caminho()), vivo) << stat;
    }
    fs::remove_all(pasta);  // the stat file vanished after signal 0 answered
    EXPECT_TRUE(pl::processo_vivo(::getpid(), proc.caminho()));
}

// ---- machine id and system label ----

TEST(Sistema, MachineId) {
    PastaTemporaria pasta;
    const fs::path a = pasta.caminho() / "machine-id", b = pasta.caminho() / "dbus-machine-id";
    const std::string bom = "0123456789abcdef0123456789abcdef";
    struct Caso {
        std::optional<std::string> primeiro, segundo;
        std::optional<std::string> esperado;
    };
    // An id is 32 hexadecimal digits after trimming, returned in lower case; 31 digits, a letter g
    // or nothing but zeros are refused. A first file that holds no valid id does not end the
    // search, as the first case shows.
    const Caso casos[] = {
        {"uninitialized\n", bom + "\n", bom},
        {std::string(32, '0') + "\n", std::nullopt, std::nullopt},
        {"  0123456789ABCDEF0123456789ABCDEF \n", std::nullopt, bom},
        {"", "", std::nullopt},
        {std::nullopt, bom, bom},
        {"0123456789abcdef0123456789abcde", std::nullopt, std::nullopt},  // 31 digits
        {"0123456789abcdef0123456789abcdeg", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : casos) {
        // Both files go first, so a case without a value does not read what the previous case
        // left.
        fs::remove(a);
        fs::remove(b);
        if (c.primeiro) escrever_arquivo(a, *c.primeiro);
        if (c.segundo) escrever_arquivo(b, *c.segundo);
        EXPECT_EQ(pl::device_id_maquina({a, b}), c.esperado) << c.primeiro.value_or("<none>");
    }
}

TEST(Sistema, NomeDoSistemaPeloOsRelease) {
    PastaTemporaria pasta;
    const fs::path a = pasta.caminho() / "os-release", b = pasta.caminho() / "usr-os-release";
    // Without NAME the label starts with "Linux", and without VERSION_ID it is the name alone.
    // Quotes of both kinds, spaces around the equals sign and carriage returns are removed, and
    // comment lines are ignored. The long label is cut to 40 characters, not bytes: the kept text
    // takes 42 bytes because ç and ã need two each.
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"NAME=\"SteamOS\"\nVERSION_ID=3.6\n", "SteamOS 3.6"},
        {"NAME=\"SteamOS\"\nID=steamos\n", "SteamOS"},
        {"VERSION_ID='12'\n", "Linux 12"},
        {"# NAME=Comentado\n  NAME = 'Debian GNU/Linux' \nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME=\"Uma distribuição com um nome comprido demais\"\nVERSION_ID=1.0\n",
         "Uma distribuição com um nome comprido de"},
        {"NAME=Fedora\r\nVERSION_ID=40\r\n", "Fedora 40"},
    };
    for (const auto& [texto, esperado] : casos) {
        escrever_arquivo(a, texto);
        EXPECT_EQ(pl::nome_sistema({a, b}), esperado) << texto;
    }
    fs::remove(a);
    escrever_arquivo(b, "NAME=Arch\n");
    EXPECT_EQ(pl::nome_sistema({a, b}), "Arch");  // the first readable file
    fs::remove(b);
    EXPECT_EQ(pl::nome_sistema({a, b}), "Linux");
}

// ---- listening ports ----

TEST(Sistema, TabelaTcpDoKernel) {
    const std::string cabecalho =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt\n";
    // Builds a row with enough fields to be accepted, varying just the local address and the
    // state.
    auto linha = [](const std::string& local, const std::string& st) {
        return "   0: " + local + " 00000000:0000 " + st + " 00000000:00000000 00:00000000\n";
    };
    struct Caso {
        std::string tabela;
        int porta;
        bool esperado;
    };
    // The port is the hexadecimal part after the colon: D88B is 13*4096 + 8*256 + 139 = 55435, and
    // 0050 is 80. State 0A, in either case, means listening. The address plays no part, so the
    // longer IPv6 form matches as well. Ports outside the 16-bit range are refused even when the
    // digits agree, as with 10000 for 65536.
    const Caso casos[] = {
        {cabecalho + linha("0100007F:D88B", "0A"), 55435, true},
        {cabecalho + linha("0100007F:D88B", "0a"), 55435, true},
        {cabecalho + linha("0100007F:D88B", "01"), 55435, false},
        {cabecalho + linha("00000000000000000000000001000000:D88B", "0A"), 55435, true},
        {cabecalho + linha("0100007F:0050", "0A"), 80, true},
        {cabecalho + linha("0100007F:0050", "0A"), 81, false},
        {cabecalho + linha("0100007F:10000", "0A"), 65536, false},
        {cabecalho + linha("0100007F:D88B", "0A"), -1, false},
        {linha("0100007F:D88B", "0A"), 55435, false},  // the first line is the header
        {cabecalho + "   0: 0100007F:D88B 0A\n", 55435, false},  // too few fields
    };
    for (const auto& c : casos) {
        EXPECT_EQ(pl::detail::escutando_em_proc_net(c.tabela, c.porta), c.esperado)
            << c.tabela << " porta " << c.porta;
    }

    PastaTemporaria net;  // only tcp6 present: tcp is skipped
    escrever_arquivo(net.caminho() / "tcp6", cabecalho + linha("0100007F:D88B", "0A"));
    EXPECT_TRUE(pl::porta_tcp_escutando(55435, net.caminho()));
    EXPECT_FALSE(pl::porta_tcp_escutando(55436, net.caminho()));
}

TEST(Sistema, PortaEscutandoDeVerdadeEmIpv4EIpv6) {
    struct Endereco {
        int familia;
        const char* texto;
    };
    for (const Endereco e : {Endereco{AF_INET, "127.0.0.1"}, Endereco{AF_INET6, "::1"}}) {
        const int s = ::socket(e.familia, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        // Zeroed storage leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back below.
        sockaddr_storage ss{};
        socklen_t tam;
        if (e.familia == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            ::inet_pton(AF_INET, e.texto, &a->sin_addr);
            tam = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, e.texto, &a->sin6_addr);
            tam = sizeof(sockaddr_in6);
        }
        if (::bind(s, reinterpret_cast<sockaddr*>(&ss), tam) != 0) {
            ::close(s);
            // A machine may lack IPv6, so this failure skips the rest, while the same failure on
            // IPv4 is an error. The socket is closed before either macro because both return from
            // the test.
            if (e.familia == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
            FAIL() << "bind " << e.texto;
        }
        ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &tam);
        // The port is stored in network byte order and must be converted before it is compared
        // with the kernel's table.
        const int porta = ntohs(e.familia == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        EXPECT_FALSE(pl::porta_tcp_escutando(porta)) << e.texto << " bound, not listening";
        ASSERT_EQ(::listen(s, 1), 0);
        EXPECT_TRUE(pl::porta_tcp_escutando(porta)) << e.texto;
        ::close(s);
        // No connection was ever accepted, so closing the socket frees the port at once and no
        // waiting is needed.
        EXPECT_FALSE(pl::porta_tcp_escutando(porta)) << e.texto << " closed";
    }
}

// ---- unplugged media ----

TEST(Sistema, DiscoDesconectado) {
    PastaTemporaria raiz;
    const fs::path r = raiz.caminho();
    const fs::path run_media = r / "run/media", media = r / "media", mnt = r / "mnt";
    fs::create_directories(run_media / "deck");
    fs::create_directories(media / "PENDRIVE");
    // The roots and the mounts table are passed in, so the machine's real disks have no influence.
    // mnt is deliberately not created, to stand for a missing root.
    const std::vector<fs::path> raizes = {run_media, media, mnt};
    const fs::path montagens = r / "mounts";
    escrever_arquivo(montagens, "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 " + (media / "PENDRIVE").string() +
                                    " vfat rw 0 0\n");
    // Below run/media the first folder belongs to the user and the second is the card, so the
    // existence of "deck" alone says nothing about the card.
    const fs::path jogo = run_media / "deck/SDCARD/roms/psx/Jogo.chd";

    // Card out: only the user's folder is left under the mount root.
    EXPECT_FALSE(pl::disco_do_caminho_responde(jogo, raizes, montagens));
    // Card in (its folder exists) but the game was deleted.
    fs::create_directories(run_media / "deck/SDCARD/roms");
    EXPECT_TRUE(pl::disco_do_caminho_responde(jogo, raizes, montagens));
    // The folder one level below the root answers when it is a mount point.
    EXPECT_TRUE(pl::disco_do_caminho_responde(media / "PENDRIVE/roms/x.iso", raizes, montagens));
    // The folder exists but is not in the mounts table, as when a mount point is left behind after
    // the disk is gone, so it does not answer.
    fs::create_directories(media / "VELHO");
    EXPECT_FALSE(pl::disco_do_caminho_responde(media / "VELHO/roms/x.iso", raizes, montagens));
    // The mount root itself is missing.
    EXPECT_FALSE(pl::disco_do_caminho_responde(mnt / "hd/roms/x.iso", raizes, montagens));
    EXPECT_FALSE(pl::disco_do_caminho_responde(mnt, raizes, montagens));
    // Existing paths and paths outside the mount roots always answer.
    EXPECT_TRUE(pl::disco_do_caminho_responde(run_media / "deck", raizes, montagens));
    EXPECT_TRUE(pl::disco_do_caminho_responde(r / "home/deck/roms/x.iso", raizes, montagens));
    // A mount point whose name holds a space, escaped in the mounts table.
    fs::create_directories(media / "MEU DISCO");
    // The table writes a space as octal 040, which is 32, so the field must be decoded before it
    // is compared with the path. Without the escape the space would end the field.
    escrever_arquivo(montagens, "/dev/sdc1 " + (media / "MEU\\040DISCO").string() + " vfat rw 0 0\n");
    EXPECT_TRUE(pl::disco_do_caminho_responde(media / "MEU DISCO/roms/x.iso", raizes, montagens));
}

// ---- small file-system operations ----

TEST(Sistema, JuncaoAtributosELeitura) {
    PastaTemporaria pasta;
    const fs::path alvo = pasta.caminho() / "alvo", link = pasta.caminho() / "link";
    fs::create_directory(alvo);
    // The link comes first and the target second, the reverse of fs::create_directory_symlink.
    EXPECT_TRUE(pl::criar_juncao(link, alvo));
    EXPECT_EQ(fs::read_symlink(link), alvo);
    EXPECT_FALSE(pl::criar_juncao(link, alvo));  // something is there already

    const fs::path arq = pasta.caminho() / "arq", ligacao = pasta.caminho() / "ligacao";
    escrever_arquivo(arq, "x");
    ::chmod(arq.c_str(), 0444);
    fs::create_symlink(arq, ligacao);
    EXPECT_TRUE(pl::somente_leitura(arq));
    EXPECT_TRUE(pl::somente_leitura(ligacao));  // links followed
    EXPECT_FALSE(pl::atributos_normais(ligacao));  // the link itself is never changed
    // True reports that something was changed: the owner's write bit turns 0444 into 0644. Calls
    // that find nothing to change, or no file, return false.
    EXPECT_TRUE(pl::atributos_normais(arq));
    EXPECT_EQ(fs::status(arq).permissions(), fs::perms(0644));
    EXPECT_FALSE(pl::atributos_normais(arq));  // already writable
    EXPECT_FALSE(pl::somente_leitura(arq));
    EXPECT_FALSE(pl::somente_leitura(pasta.caminho() / "nada"));
    EXPECT_FALSE(pl::atributos_normais(pasta.caminho() / "nada"));
}

TEST(Sistema, CaminhoLongoEhAbsolutoENormalizado) {
    const std::string atual = fs::current_path().string();
    // The dots are resolved from the text, so the folders named here need not exist. A trailing
    // slash is dropped, except when the path is the root itself.
    EXPECT_EQ(pl::caminho_longo("a/../b/./c/"), atual + "/b/c");
    EXPECT_EQ(pl::caminho_longo("/x//y/../z"), "/x/z");
    EXPECT_EQ(pl::caminho_longo("/"), "/");
    // Linux programs carry no extension, so the name comes back unchanged.
    EXPECT_EQ(pl::nome_executavel("TAVIX Runner"), "TAVIX Runner");
}

TEST(Sistema, PastaDeDadosDoUsuario) {
    ::setenv("HOME", "/home/deck", 1);
    ::setenv("XDG_DATA_HOME", "/dados/xdg", 1);
    EXPECT_EQ(pl::pasta_dados_usuario(), fs::path("/dados/xdg/tavix"));
    ::setenv("XDG_DATA_HOME", "relativo/xdg", 1);
    // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and the default below
    // HOME is used as if the variable were unset.
    EXPECT_EQ(pl::pasta_dados_usuario(), fs::path("/home/deck/.local/share/tavix"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(pl::pasta_dados_usuario(), fs::path("/home/deck/.local/share/tavix"));
    EXPECT_FALSE(fs::exists("/home/deck/.local/share/tavix"));  // nothing created
}

TEST(Sistema, BibliotecaSdl2) {
    PastaTemporaria pasta;
    const fs::path propria = pasta.caminho() / "controles", sistema = pasta.caminho() / "lib";
    fs::create_directories(propria);
    fs::create_directories(sistema);
    // lib64 is never created, so the search also has to pass over a missing folder.
    const std::vector<fs::path> pastas = {pasta.caminho() / "lib64", sistema};
    // With no file found, the bare library name is returned, which leaves the search to the
    // dynamic loader.
    EXPECT_EQ(pl::biblioteca_sdl2(propria, pastas), fs::path("libSDL2-2.0.so.0"));
    // An empty file is enough here because the path is chosen by existence and nothing is loaded.
    escrever_arquivo(sistema / "libSDL2-2.0.so.0", "");
    EXPECT_EQ(pl::biblioteca_sdl2(propria, pastas), sistema / "libSDL2-2.0.so.0");
    escrever_arquivo(propria / "libSDL2-2.0.so.0", "");
    // The program's own folder wins even though the system copy is still there.
    EXPECT_EQ(pl::biblioteca_sdl2(propria, pastas), propria / "libSDL2-2.0.so.0");
}

TEST(Sistema, ListasDeExtratores) {
    // Only the doubles are on PATH, so an extractor installed on the machine cannot enter the
    // lists.
    PathDeTeste path({"7z", "7za", "unrar"}, true);
    const fs::path f = "/opt/tavix/utilitarios";
    // The bundled paths are listed as candidates whether or not they exist, while names from PATH
    // appear just when found: 7zz and rar have no double and therefore no entry from PATH. The
    // bundled ones come first.
    EXPECT_EQ(pl::extratores_7z(f, "/opt/tavix/emulationstation"),
              (std::vector<fs::path>{f / "7-ZIP/7z", f / "7-ZIP/7zz", f / "7zz",
                                     path.bin() / "7z", path.bin() / "7za"}));
    EXPECT_EQ(pl::extratores_rar(f), (std::vector<fs::path>{f / "WinRAR/unrar", f / "WinRAR/rar",
                                                            f / "unrar", path.bin() / "unrar"}));
}

// ---- child environment ----

TEST(Sistema, AmbienteParaFilho) {
    using tavix::paths::Ambiente;
    const Ambiente original = {{"LD_LIBRARY_PATH", "/app/lib"},
                               {"LIBPATH", "/app/lib"},
                               {"LIBPATH_ORIG", ""},
                               {"QT_PLUGIN_PATH", "/app/plugins"},
                               {"QT_QPA_PLATFORM_PLUGIN_PATH", "/app/plugins/platforms"},
                               {"HOME", "/home/deck"}};
    Ambiente env = original;
    tavix::paths::EMPACOTADO = false;
    // The map is changed in place and returned by reference, so the address must be the same.
    EXPECT_EQ(&pl::ambiente_para_filho(env), &env);
    EXPECT_EQ(env, original);  // a development run leaves it alone

    tavix::paths::EMPACOTADO = true;
    pl::ambiente_para_filho(env);
    // A variable with an _ORIG copy gets that value back and the copy is dropped, even if the
    // value is empty, as with LIBPATH. Without a copy, LD_LIBRARY_PATH and the Qt paths are
    // removed. HOME is untouched.
    EXPECT_EQ(env, (Ambiente{{"LIBPATH", ""}, {"HOME", "/home/deck"}}));

    env = {{"LD_LIBRARY_PATH", "/app/lib"}, {"LD_LIBRARY_PATH_ORIG", "/usr/local/lib"}};
    pl::ambiente_para_filho(env);
    EXPECT_EQ(env, (Ambiente{{"LD_LIBRARY_PATH", "/usr/local/lib"}}));
    // The flag is global, so it is put back for the tests that follow.
    tavix::paths::EMPACOTADO = false;
}

// ---- desktop opener ----

TEST(Sistema, AbrirNoSistemaComXdgOpen) {
    {
        // The system folders remain on PATH here, so this expects a machine without xdg-open in
        // /usr/bin or /bin.
        PathDeTeste sem_nada({});
        EXPECT_FALSE(pl::abrir_no_sistema("/home/deck/roms"));
    }
    PathDeTeste path({"xdg-open"});
    ::setenv("TAVIX_STUB_DURACAO", "30", 1);  // like xdg-open waiting on the opened program
    ::setenv("LD_LIBRARY_PATH", "/app/lib", 1);
    ::setenv("QT_PLUGIN_PATH", "/app/plugins", 1);
    tavix::paths::EMPACOTADO = true;
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_TRUE(pl::abrir_no_sistema("/home/deck/Meus Jogos"));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);  // not waited for
    tavix::paths::EMPACOTADO = false;
    // The call returns before the program has done its work, so the line has to be awaited before
    // it is read.
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 1; }));
    const auto c = campos(linhas_de(path.registro()).front());
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0], "xdg-open");
    EXPECT_EQ(c[2], c[1]);  // leads its own session
    EXPECT_EQ(c[3], "/dev/null");
    EXPECT_EQ(c[4], "<ausente>");  // packaged library path not inherited
    EXPECT_EQ(c[5], "<ausente>");
    EXPECT_EQ(c[6], "/home/deck/Meus Jogos");
    const pid_t pid = std::stoi(c[1]);
    // Being in another process group keeps the opened program out of reach of signals sent to the
    // group of this one, such as Ctrl+C in a terminal.
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    ::kill(pid, SIGKILL);
}

// ---- sound ----

TEST(Sistema, TocarWavPreferePwPlayEGuardaOArquivoEmPastaPrivada) {
    RuntimeDir run;
    // Three players are present, so the result shows the order of preference and not mere
    // availability.
    PathDeTeste path({"pw-play", "paplay", "aplay"});
    EXPECT_TRUE(pl::pode_tocar_wav());
    pl::tocar_wav("abc");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 1; }));
    // The name holds the user id and a part that stays the same for the same sound, which is what
    // makes reuse of the file possible.
    const fs::path esperado =
        run.caminho() / ("tavix_som_" + std::to_string(::getuid()) + "_a9993e364706816a.wav");
    auto c = campos(linhas_de(path.registro())[0]);
    EXPECT_EQ(c[0], "pw-play");
    EXPECT_EQ(c[3], "/dev/null");
    EXPECT_EQ(c[6], esperado.string());
    EXPECT_EQ(ler_arquivo(esperado), "abc");
    // Readable and writable by the owner alone, whatever the umask of the process.
    EXPECT_EQ(fs::status(esperado).permissions(), fs::perms(0600));

    // The same sound reuses its file; a file removed meanwhile is written again.
    const auto antes = fs::last_write_time(esperado);
    pl::tocar_wav("abc");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 2; }));
    // An unchanged modification time proves that the second call did not write the file again.
    EXPECT_EQ(fs::last_write_time(esperado), antes);
    fs::remove(esperado);
    pl::tocar_wav("abc");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 3; }));
    EXPECT_EQ(ler_arquivo(esperado), "abc");
    // No leftovers of the exclusive temporary names.
    EXPECT_EQ(std::distance(fs::directory_iterator(run.caminho()), fs::directory_iterator()), 1);
}

TEST(Sistema, AplayRecebeQuietoESomVazioNaoFazNada) {
    RuntimeDir run;
    PathDeTeste path({"aplay"});
    pl::tocar_wav("");
    pl::tocar_wav("RIFF");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 1; }));
    // The first line may arrive before that of a wrongly started second player, so a short pause
    // gives it time to show up before counting.
    usleep(100'000);
    const auto linhas = linhas_de(path.registro());
    ASSERT_EQ(linhas.size(), 1u);  // only the non-empty sound played
    const auto c = campos(linhas[0]);
    EXPECT_EQ(c[0], "aplay");
    // rfind with position 0 can match at the start alone, so this checks a prefix: the quiet
    // option, then a file inside the private folder.
    EXPECT_EQ(c[6].rfind("-q " + run.caminho().string() + "/tavix_som_", 0), 0u) << c[6];

    // The new object takes over PATH, so the aplay double is no longer found.
    PathDeTeste sem_tocador({});
    EXPECT_FALSE(pl::pode_tocar_wav());
    pl::tocar_wav("RIFF");  // no player: nothing, no error
}

TEST(Sistema, SomNovoCortaOAnterior) {
    RuntimeDir run;
    PathDeTeste path({"paplay"});
    ::setenv("TAVIX_STUB_DURACAO", "30", 1);
    pl::tocar_wav("primeiro");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 1; }));
    pl::tocar_wav("segundo");
    ASSERT_TRUE(acontece([&] { return linhas_de(path.registro()).size() == 2; }));
    const pid_t primeiro = std::stoi(campos(linhas_de(path.registro())[0])[1]);
    const pid_t segundo = std::stoi(campos(linhas_de(path.registro())[1])[1]);
    // The ended player may remain as a zombie until it is collected, and morto() accepts that.
    EXPECT_TRUE(acontece([&] { return morto(primeiro); })) << "first player still running";
    EXPECT_FALSE(morto(segundo));
    ::kill(segundo, SIGKILL);
}

TEST(Sistema, PastaDoSomNuncaEhCompartilhada) {
    PastaTemporaria tmp;
    ::setenv("TMPDIR", tmp.caminho().c_str(), 1);
    // The fallback folder carries the user id, so users who share a temporary folder do not meet
    // in one place.
    const fs::path propria = tmp.caminho() / ("tavix-" + std::to_string(::getuid()));

    // A runtime folder open to others is not used; the fallback is made 0700.
    PastaTemporaria aberta;
    ::chmod(aberta.caminho().c_str(), 0755);
    ::setenv("XDG_RUNTIME_DIR", aberta.caminho().c_str(), 1);
    EXPECT_EQ(pl::detail::pasta_privada(), propria);
    EXPECT_EQ(fs::status(propria).permissions(), fs::perms(0700));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(pl::detail::pasta_privada(), propria);

    // Planted by someone else, or left open, or a link: refused, and no sound is written.
    fs::remove(propria);
    // The mode is set separately afterwards because the umask would take bits away from a folder
    // at creation. An existing folder with open permissions is refused, not repaired.
    fs::create_directory(propria);
    ::chmod(propria.c_str(), 0777);
    EXPECT_FALSE(pl::detail::pasta_privada().has_value());
    ::chmod(propria.c_str(), 0700);
    // Giving a folder to another user needs root, so this part is left out otherwise.
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(propria.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(pl::detail::pasta_privada().has_value());
    }
    fs::remove(propria);
    // Following the link would lead to a folder that belongs to this user, so the link itself has
    // to be examined.
    fs::create_directory_symlink(aberta.caminho(), propria);
    EXPECT_FALSE(pl::detail::pasta_privada().has_value());

    PathDeTeste path({"aplay"});
    pl::tocar_wav("RIFF");
    // Polling cannot show that something never happens, so a fixed pause gives a player time to
    // start before its record is looked for.
    usleep(200'000);
    EXPECT_FALSE(fs::exists(path.registro()));
    // The link's target must stay empty too, which shows that no sound file was written through
    // it.
    EXPECT_TRUE(fs::is_empty(aberta.caminho()));
}
