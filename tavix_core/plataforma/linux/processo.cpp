#include "tavix_core/plataforma/linux/processo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace tavix::plataforma::linux {

namespace {

using Relogio = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the child writes on the error pipe when a step before exec fails; the intermediate
// of a double fork also uses it to hand over the grandchild's id (etapa 0).
struct Falha {
    int etapa;
    int valor;
};

enum Etapa : int {
    ETAPA_PID = 0,
    ETAPA_EXEC = 1,
    ETAPA_PASTA = 2,
    ETAPA_ENTRADA = 3,
    ETAPA_SAIDA = 4,
    ETAPA_FORK = 5,
    ETAPA_GRUPO = 6,
    ETAPA_TUBO = 7,
    ETAPA_VIGIA = 8,
};

constexpr const char* PATH_PADRAO = "/bin:/usr/bin";

// pidfds through the system calls themselves: not every C library declares them.
int abrir_pidfd(pid_t pid) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sinal_por_pidfd(int pidfd, int sinal) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sinal, nullptr, 0));
}

void fechar_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Why the step failed: the system's own description in Portuguese (what() and the logs),
// its short cause in the player's language on the screen.
i18n::Frase descricao(int etapa, int erro) {
    const char* texto = ::strerrordesc_np(erro);
    const std::string sistema = texto ? texto : ("erro " + std::to_string(erro));
    const i18n::Frase causa = paths::causa(std::error_code(erro, std::generic_category()));
    switch (etapa) {
        case ETAPA_EXEC:
            if (erro == ENOENT) return i18n::frase("processo.nao_encontrado");
            if (erro == EACCES) return i18n::frase("processo.sem_permissao");
            return {sistema, causa.na_lingua};
        case ETAPA_PASTA:
            return i18n::frase("processo.pasta_inacessivel", {{"causa", sistema}}, {{"causa", causa}});
        case ETAPA_VIGIA:
            return i18n::frase("processo.vigia_falhou", {{"causa", sistema}}, {{"causa", causa}});
        default:
            return {sistema, causa.na_lingua};
    }
}

[[noreturn]] void falhar(const std::string& programa, int etapa, int erro) {
    throw ErroProcesso(i18n::frase("processo.nao_iniciou", {{"programa", programa}, {"causa", descricao(etapa, erro)}}),
                       erro);
}

// Keeps a descriptor above 2, so that setting up the child's 0, 1 and 2 cannot clobber it.
int acima_de_2(int fd) {
    if (fd > 2) return fd;
    const int novo = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    errno = e;
    return novo;
}

struct Tubo {
    int ler = -1;
    int escrever = -1;
    void fechar() noexcept {
        fechar_fd(ler);
        fechar_fd(escrever);
    }
};

Tubo criar_tubo(const std::string& programa) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) falhar(programa, ETAPA_TUBO, errno);
    Tubo t{acima_de_2(fds[0]), acima_de_2(fds[1])};
    if (t.ler < 0 || t.escrever < 0) {
        const int e = errno;
        t.fechar();
        falhar(programa, ETAPA_TUBO, e);
    }
    return t;
}

// Reads up to `n` bytes, stopping early only at end of file. Returns the count read.
std::size_t ler_tudo(int fd, void* destino, std::size_t n) noexcept {
    auto* p = static_cast<char*>(destino);
    std::size_t lidos = 0;
    while (lidos < n) {
        const ssize_t r = ::read(fd, p + lidos, n - lidos);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        lidos += static_cast<std::size_t>(r);
    }
    return lidos;
}

void escrever_tudo(int fd, const void* origem, std::size_t n) noexcept {
    const auto* p = static_cast<const char*>(origem);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

void colher_bloqueando(pid_t pid) noexcept {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Everything the child needs, built before fork: after fork the child only makes
// async-signal-safe calls and never allocates.
struct Preparado {
    std::string programa;
    std::vector<std::string> candidatos;
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::vector<std::string> vars;
    std::vector<char*> envp;
    std::string pasta;
    bool tem_pasta = false;
    Entrada entrada = Entrada::Nula;
    Saida saida = Saida::Descartar;
    int fd_erro = -1;
    bool nova_sessao = false;
    pid_t pai = 0;  // set with morre_com_o_pai: this process, to see a death before prctl
    std::vector<int> manter_no_vigia;  // sorted, the watcher's own pipe included
    // With antes_de_comecar: the socket pair through which the starter tells the watcher to
    // start the program (one byte), or ends without telling it (end of file).
    int partida_ler = -1;
    int partida_escrever = -1;
};

std::vector<std::string> dividir_path(const std::string& valor) {
    std::vector<std::string> pastas;
    std::size_t inicio = 0;
    while (inicio <= valor.size()) {
        std::size_t fim = valor.find(':', inicio);
        if (fim == std::string::npos) fim = valor.size();
        // An empty entry would mean the current folder: never searched.
        if (fim > inicio) pastas.push_back(valor.substr(inicio, fim - inicio));
        inicio = fim + 1;
    }
    return pastas;
}

void preparar(const OpcoesProcesso& op, Preparado& p) {
    if (op.argv.empty() || op.argv.front().empty()) {
        throw ErroProcesso(i18n::frase("processo.linha_vazia"), EINVAL);
    }
    p.programa = op.argv.front();
    p.args = op.argv;
    for (auto& a : p.args) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    std::optional<std::string> path_var;
    if (op.ambiente) {
        for (const auto& [k, v] : *op.ambiente) {
            if (k.empty() || k.find('=') != std::string::npos) continue;
            p.vars.push_back(k + "=" + v);
        }
        if (auto it = op.ambiente->find("PATH"); it != op.ambiente->end()) path_var = it->second;
    } else {
        for (char** e = environ; e && *e; ++e) p.vars.emplace_back(*e);
        if (const char* v = std::getenv("PATH")) path_var = v;
    }
    for (auto& v : p.vars) p.envp.push_back(v.data());
    p.envp.push_back(nullptr);

    if (p.programa.find('/') != std::string::npos) {
        p.candidatos.push_back(p.programa);
    } else {
        for (const auto& pasta : dividir_path(path_var.value_or(PATH_PADRAO))) {
            p.candidatos.push_back(pasta + "/" + p.programa);
        }
    }
    if (op.pasta) {
        p.tem_pasta = true;
        p.pasta = op.pasta->string();
    }
    p.entrada = op.entrada;
    if (op.entrada == Entrada::Texto && op.texto_entrada.size() > LIMITE_TEXTO_ENTRADA) {
        throw ErroProcesso(i18n::frase("processo.entrada_longa"), E2BIG);
    }
    p.saida = op.saida;
    if (op.saida == Saida::ErroEmArquivo) {
        if (op.fd_erro < 0) {
            throw ErroProcesso(i18n::frase("processo.arquivo_de_erros", {{"programa", p.programa}}), EBADF);
        }
        p.fd_erro = op.fd_erro;
    }
    p.nova_sessao = op.nova_sessao;
    if (op.morre_com_o_pai) p.pai = ::getpid();
    for (const int fd : op.manter_no_vigia) {
        if (fd <= 2) throw std::invalid_argument("Processo: the watcher keeps descriptors above 2 only");
    }
    p.manter_no_vigia = op.manter_no_vigia;
}

[[noreturn]] void falha_no_filho(int fd_erro, int etapa) noexcept {
    const Falha f{etapa, errno};
    escrever_tudo(fd_erro, &f, sizeof f);
    ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only. `sob_vigia`: the
// watcher of vigiar_descendentes already made the group (or session) the child stays in.
[[noreturn]] void no_filho(const Preparado& p, int fd_erro, int fd_saida, int fd_entrada,
                           bool sob_vigia = false) noexcept {
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    sigemptyset(&padrao.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &padrao, nullptr);
    }
    sigset_t vazio;
    sigemptyset(&vazio);
    ::sigprocmask(SIG_SETMASK, &vazio, nullptr);

    if (p.pai > 0) {
        // The parent may have died before the request: then it is no longer the parent.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != p.pai) ::_exit(127);
    }
    if (sob_vigia) {
        // In the watcher's group already.
    } else if (p.nova_sessao) {
        if (::setsid() < 0) falha_no_filho(fd_erro, ETAPA_GRUPO);
    } else if (::setpgid(0, 0) != 0) {
        falha_no_filho(fd_erro, ETAPA_GRUPO);
    }

    if (p.entrada == Entrada::Texto) {
        if (::dup2(fd_entrada, 0) < 0) falha_no_filho(fd_erro, ETAPA_ENTRADA);
    } else if (p.entrada == Entrada::Nula) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0) falha_no_filho(fd_erro, ETAPA_ENTRADA);
        if (fd != 0) {
            if (::dup2(fd, 0) < 0) falha_no_filho(fd_erro, ETAPA_ENTRADA);
            ::close(fd);
        }
    }
    if (p.saida == Saida::Descartar) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd < 0) falha_no_filho(fd_erro, ETAPA_SAIDA);
        if ((fd != 1 && ::dup2(fd, 1) < 0) || (fd != 2 && ::dup2(fd, 2) < 0)) {
            falha_no_filho(fd_erro, ETAPA_SAIDA);
        }
        if (fd > 2) ::close(fd);
    } else if (p.saida == Saida::Capturar) {
        if (::dup2(fd_saida, 1) < 0 || ::dup2(fd_saida, 2) < 0) {
            falha_no_filho(fd_erro, ETAPA_SAIDA);
        }
    } else if (p.saida == Saida::ErroEmArquivo) {
        // dup2 onto 2 clears close-on-exec on the copy; the original stays marked.
        if (p.fd_erro != 2 && ::dup2(p.fd_erro, 2) < 0) falha_no_filho(fd_erro, ETAPA_SAIDA);
    }
    // Whatever else this process had open (sockets, files of other libraries) stays out
    // of the child. Older kernels refuse the flag; the descriptors opened here are
    // close-on-exec anyway.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

    if (p.tem_pasta && ::chdir(p.pasta.c_str()) != 0) falha_no_filho(fd_erro, ETAPA_PASTA);

    int erro = ENOENT;
    for (const auto& c : p.candidatos) {
        ::execve(c.c_str(), p.argv.data(), p.envp.data());
        const int e = errno;
        if (e == EACCES) {
            erro = EACCES;  // keep looking, as the shell does, but remember why
        } else if (e != ENOENT && e != ENOTDIR) {
            erro = e;
            break;
        }
    }
    errno = erro;
    falha_no_filho(fd_erro, ETAPA_EXEC);
}

// ---- the watcher of vigiar_descendentes ----
//
// A copy of this process (a plain fork, never exec'd) that starts the child and then only
// waits: async-signal-safe calls, no allocation, every signal blocked.

// The watcher's word once the child itself has ended: its wait status, and whether other
// processes of its tree were still running.
struct AvisoDoVigia {
    int status;
    int restam;
};

// "/proc/" + pid + resto, in `destino` (64 bytes are enough).
void caminho_proc(char* destino, const char* meio, long pid, const char* resto) noexcept {
    char* p = destino;
    for (const char* s = "/proc/"; *s != '\0';) *p++ = *s++;
    for (const char* s = meio; *s != '\0';) *p++ = *s++;
    char algarismos[24];
    int n = 0;
    do {
        algarismos[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    while (n > 0) *p++ = algarismos[--n];
    for (const char* s = resto; *s != '\0';) *p++ = *s++;
    *p = '\0';
}

// Up to `n` - 1 bytes of a small file, NUL-terminated; the count, or -1 when unreadable.
long ler_pequeno(const char* caminho, char* destino, std::size_t n) noexcept {
    const int fd = ::open(caminho, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const std::size_t lidos = ler_tudo(fd, destino, n - 1);
    ::close(fd);
    destino[lidos] = '\0';
    return static_cast<long>(lidos);
}

// The programs of the session's daemons as installed in the system's program folders, known
// by their file (device and inode, links followed): filled once in this process before any
// watcher is forked, so the watcher compares without allocating.
struct ProgramaDaSessao {
    dev_t dispositivo;
    ino_t inode;
};
constexpr std::size_t MAX_PROGRAMAS_DA_SESSAO = 32;
ProgramaDaSessao g_programas_da_sessao[MAX_PROGRAMAS_DA_SESSAO];
std::size_t g_n_programas_da_sessao = 0;

void conhecer_programas_da_sessao() {
    static std::once_flag feito;
    std::call_once(feito, [] {
        for (const char* pasta : {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"}) {
            for (const char* nome : PROCESSOS_DA_SESSAO) {
                const std::string caminho = std::string(pasta) + "/" + nome;
                struct stat st{};
                if (::stat(caminho.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                bool visto = false;
                for (std::size_t i = 0; i < g_n_programas_da_sessao; ++i) {
                    const auto& p = g_programas_da_sessao[i];
                    if (p.dispositivo == st.st_dev && p.inode == st.st_ino) visto = true;
                }
                if (!visto && g_n_programas_da_sessao < MAX_PROGRAMAS_DA_SESSAO)
                    g_programas_da_sessao[g_n_programas_da_sessao++] = {st.st_dev, st.st_ino};
            }
        }
    });
}

// The process runs one of the session's daemons: its executable is that program's file. The
// name a process gives itself (its comm, its argv[0]) says nothing: a game may call itself
// anything. A process whose executable cannot be read is the game's.
bool da_sessao(long pid) noexcept {
    char caminho[64];
    caminho_proc(caminho, "", pid, "/exe");
    struct stat st{};
    if (::stat(caminho, &st) != 0) return false;
    for (std::size_t i = 0; i < g_n_programas_da_sessao; ++i) {
        const auto& p = g_programas_da_sessao[i];
        if (p.dispositivo == st.st_dev && p.inode == st.st_ino) return true;
    }
    return false;
}

// The highest process id the kernel gives (PID_MAX_LIMIT on 64-bit systems).
constexpr long long PID_MAXIMO = 4'194'304;

// Reads a kernel list of children ("/proc/<pid>/task/<tid>/children": ids, each followed by a
// space) whole, through a fixed buffer, however long it is. `cada(pid)` gets each id once its
// end was read, and returns false to stop; an id that a failed read cut is never given, nor
// one out of range. Answers false when the file cannot be opened or a read fails (the ids
// read whole before it were given). Allocates nothing itself, so the watcher uses it too.
template <typename F>
bool ler_filhos(const char* caminho, F&& cada) {
    const int fd = ::open(caminho, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char bloco[4096];
    long long id = 0;
    int algarismos = 0;  // stops at 8: an id that long is out of range
    // The id read so far, now ended; false once `cada` asked to stop.
    const auto terminar_id = [&]() -> bool {
        const bool valido = algarismos > 0 && algarismos <= 7 && id > 0 && id <= PID_MAXIMO;
        const pid_t pid = static_cast<pid_t>(id);
        id = 0;
        algarismos = 0;
        return !valido || cada(pid);
    };
    bool lido = true;
    bool seguir = true;
    while (seguir) {
        const ssize_t r = ::read(fd, bloco, sizeof bloco);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            lido = false;
            break;
        }
        if (r == 0) {
            terminar_id();  // the end of the file ends the last id as a space would
            break;
        }
        for (ssize_t i = 0; i < r && seguir; ++i) {
            const char c = bloco[i];
            if (c >= '0' && c <= '9') {
                if (algarismos < 8) {
                    id = id * 10 + (c - '0');
                    ++algarismos;
                }
            } else {
                seguir = terminar_id();
            }
        }
    }
    ::close(fd);
    return lido;
}

// Whether the watcher (`eu`) has a child left to wait for: one that is not among the
// session's daemons. Without the kernel's list of children, any child at all counts.
bool restam_filhos(pid_t eu) noexcept {
    char caminho[64];
    caminho_proc(caminho, "self/task/", eu, "/children");
    bool resta = false;
    const bool lido = ler_filhos(caminho, [&resta](pid_t pid) noexcept {
        resta = !da_sessao(pid);
        return !resta;
    });
    if (resta || lido) return resta;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0;  // ECHILD: none
}

// Closes every descriptor above 2 but those of `manter` (sorted).
void fechar_todos_menos(const std::vector<int>& manter) noexcept {
    const auto fechar_faixa = [](unsigned de, unsigned ate) {
        if (de > ate) return;
        if (::close_range(de, ate, 0) == 0) return;
        for (unsigned fd = de; fd <= ate && fd < 65536; ++fd) ::close(static_cast<int>(fd));
    };
    unsigned de = 3;
    for (const int fd : manter) {
        const auto f = static_cast<unsigned>(fd);
        if (f < de) continue;
        fechar_faixa(de, f - 1);
        de = f + 1;
    }
    fechar_faixa(de, ~0U);
}

// `p.manter_no_vigia` holds `fd_aviso`.
[[noreturn]] void vigia(const Preparado& p, int fd_erro, int fd_saida, int fd_entrada,
                        int fd_aviso) noexcept {
    // The starter blocked every signal around fork, and here they stay blocked; SIGCHLD must
    // not be ignored, or the kernel would reap the children itself.
    struct sigaction padrao {};
    padrao.sa_handler = SIG_DFL;
    sigemptyset(&padrao.sa_mask);
    ::sigaction(SIGCHLD, &padrao, nullptr);
    if (p.nova_sessao) {
        if (::setsid() < 0) falha_no_filho(fd_erro, ETAPA_GRUPO);
    } else if (::setpgid(0, 0) != 0) {
        falha_no_filho(fd_erro, ETAPA_GRUPO);
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) falha_no_filho(fd_erro, ETAPA_VIGIA);
    if (p.partida_ler >= 0) {
        // The starter's end closed here, end of file means the starter has ended (or refused).
        ::close(p.partida_escrever);
        char palavra = 0;
        ssize_t n;
        do {
            n = ::read(p.partida_ler, &palavra, 1);
        } while (n < 0 && errno == EINTR);
        ::close(p.partida_ler);
        if (n != 1) {
            errno = ECANCELED;
            falha_no_filho(fd_erro, ETAPA_VIGIA);
        }
    }

    const pid_t filho = ::_Fork();
    if (filho == 0) no_filho(p, fd_erro, fd_saida, fd_entrada, true);
    if (filho < 0) falha_no_filho(fd_erro, ETAPA_FORK);

    // Nothing of the starter's stays open here but what it asked to keep (and the pipe for
    // the word): no other lock of its is held through a copy of its descriptor, and the
    // error pipe closes once the child has run exec.
    fechar_todos_menos(p.manter_no_vigia);
    const int nulo = ::open("/dev/null", O_RDWR);
    if (nulo >= 0) {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fd != nulo) ::dup2(nulo, fd);
        }
        if (nulo > 2) ::close(nulo);
    }

    const pid_t eu = ::getpid();
    // Until the child itself ends, endings are taken as they come.
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ::_exit(0);  // no child at all: cannot be while the child lives
        if (r != filho) continue;
        const AvisoDoVigia aviso{status, restam_filhos(eu) ? 1 : 0};
        escrever_tudo(fd_aviso, &aviso, sizeof aviso);
        break;
    }
    // Then what it left: the endings are reaped, and what is left is looked at again at each
    // ending and every second (a process first seen before its exec may turn out to be one
    // of the session's daemons). SIGCHLD is blocked, so it waits here as pending.
    sigset_t so_sigchld;
    sigemptyset(&so_sigchld);
    sigaddset(&so_sigchld, SIGCHLD);
    const timespec um_segundo{1, 0};
    while (true) {
        pid_t r;
        do {
            r = ::waitpid(-1, nullptr, WNOHANG);
        } while (r > 0 || (r < 0 && errno == EINTR));
        if (r < 0 || !restam_filhos(eu)) break;  // ECHILD: the last one has ended
        ::sigtimedwait(&so_sigchld, nullptr, &um_segundo);
    }
    ::_exit(0);
}

// Blocks every signal in the calling thread around fork, so the child never runs one of
// this process's handlers before it has reset them.
class SinaisBloqueados {
public:
    SinaisBloqueados() {
        sigset_t todos;
        sigfillset(&todos);
        ::pthread_sigmask(SIG_SETMASK, &todos, &antigo_);
    }
    ~SinaisBloqueados() { ::pthread_sigmask(SIG_SETMASK, &antigo_, nullptr); }
    SinaisBloqueados(const SinaisBloqueados&) = delete;
    SinaisBloqueados& operator=(const SinaisBloqueados&) = delete;

private:
    sigset_t antigo_;
};

// The child of a Processo shares this process's memory until its exec (CLONE_VM), while
// the calling thread is held by the kernel (CLONE_VFORK), as posix_spawn does: no page table
// is copied and no page copied on write, which in a large process is most of the cost of a
// start. The child runs on its own small stack, a buffer of the held thread's frame; it has
// its own copy of the signal handlers (no CLONE_SIGHAND), which it resets before anything
// else, and it allocates nothing.
constexpr std::size_t PILHA_DO_FILHO = 32 * 1024;

struct InicioDoFilho {
    const Preparado* p;
    int fd_erro, fd_saida, fd_entrada;
};

[[maybe_unused]] int corpo_do_filho(void* dados) {
    const auto* i = static_cast<const InicioDoFilho*>(dados);
    no_filho(*i->p, i->fd_erro, i->fd_saida, i->fd_entrada);
}

// Returns the child's id, or -1 with errno set. Signals must be blocked by the caller.
pid_t iniciar_filho(const Preparado& p, int fd_erro, int fd_saida, int fd_entrada) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers cannot follow a child that runs on another stack in this memory, so the
    // child is a copy. _Fork runs no fork handlers: a library's handler (Tcl's re-creates its
    // notifier) would allocate in the child, which waits for ever when another thread held
    // the allocator's lock at the moment of the copy.
    const pid_t pid = ::_Fork();
    if (pid == 0) no_filho(p, fd_erro, fd_saida, fd_entrada);
    return pid;
#else
    alignas(64) unsigned char pilha[PILHA_DO_FILHO];
    InicioDoFilho inicio{&p, fd_erro, fd_saida, fd_entrada};
    return ::clone(corpo_do_filho, pilha + sizeof pilha, CLONE_VM | CLONE_VFORK | SIGCHLD,
                   &inicio);
#endif
}

int ms_restantes(Relogio::time_point prazo) {
    const auto falta = prazo - Relogio::now();
    if (falta <= Relogio::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<milliseconds>(falta).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Termino traduzir(int status) {
    Termino t;
    if (WIFEXITED(status)) t.codigo = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) t.sinal = WTERMSIG(status);
    return t;
}

// ---- the tree of a watched child ----

// The ids of the children of `pid`, from every one of its threads (a child is listed under
// the thread that started it).
std::vector<pid_t> filhos_de(pid_t pid) {
    std::vector<pid_t> filhos;
    const std::string tarefas = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tarefas, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string caminho = it->path().string() + "/children";
        ler_filhos(caminho.c_str(), [&filhos](pid_t f) {
            filhos.push_back(f);
            return true;
        });
    }
    return filhos;
}

// The name and state letter of a process from /proc/<pid>/stat; none once it is gone.
std::optional<std::pair<std::string, char>> nome_e_estado(pid_t pid) {
    char caminho[64];
    caminho_proc(caminho, "", pid, "/stat");
    char linha[512];
    if (ler_pequeno(caminho, linha, sizeof linha) <= 0) return std::nullopt;
    const std::string texto = linha;
    const auto abre = texto.find('(');
    const auto fecha = texto.rfind(')');
    if (abre == std::string::npos || fecha == std::string::npos || fecha < abre || fecha + 2 >= texto.size())
        return std::nullopt;
    return std::make_pair(texto.substr(abre + 1, fecha - abre - 1), texto[fecha + 2]);
}

// Every process below `raiz` that still runs and is the game's (not a zombie, not one of the
// session's daemons), walked breadth first; a tree is walked to 4096 processes at most.
std::vector<ProcessoRestante> arvore_abaixo(pid_t raiz) {
    conhecer_programas_da_sessao();
    std::vector<ProcessoRestante> vivos;
    std::vector<pid_t> fila = filhos_de(raiz);
    for (std::size_t i = 0; i < fila.size() && i < 4096; ++i) {
        const pid_t pid = fila[i];
        for (const pid_t f : filhos_de(pid)) fila.push_back(f);
        const auto ne = nome_e_estado(pid);
        if (!ne || ne->second == 'Z' || da_sessao(pid)) continue;
        vivos.push_back({pid, ne->first});
    }
    return vivos;
}

}  // namespace

// ---- Processo ----

Processo::Processo(const OpcoesProcesso& opcoes) {
    if (opcoes.vigiar_descendentes && opcoes.morre_com_o_pai) {
        throw std::invalid_argument("Processo: vigiar_descendentes does not go with morre_com_o_pai");
    }
    if (!opcoes.vigiar_descendentes && !opcoes.manter_no_vigia.empty()) {
        throw std::invalid_argument("Processo: manter_no_vigia needs vigiar_descendentes");
    }
    if (opcoes.vigiar_descendentes) conhecer_programas_da_sessao();
    Preparado p;
    preparar(opcoes, p);
    Tubo erro = criar_tubo(p.programa);
    Tubo saida;
    Tubo entrada;
    Tubo aviso;
    Tubo partida;
    try {
        if (opcoes.saida == Saida::Capturar) saida = criar_tubo(p.programa);
        if (opcoes.vigiar_descendentes) {
            aviso = criar_tubo(p.programa);
            p.manter_no_vigia.push_back(aviso.escrever);
            std::sort(p.manter_no_vigia.begin(), p.manter_no_vigia.end());
        }
        if (opcoes.vigiar_descendentes && opcoes.antes_de_comecar) {
            // A socket, not a pipe: the word sent to a watcher that was killed meanwhile fails
            // with EPIPE instead of raising SIGPIPE here.
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) falhar(p.programa, ETAPA_TUBO, errno);
            partida = {acima_de_2(fds[0]), acima_de_2(fds[1])};
            if (partida.ler < 0 || partida.escrever < 0) falhar(p.programa, ETAPA_TUBO, errno);
            p.partida_ler = partida.ler;
            p.partida_escrever = partida.escrever;
        }
        // The stdin text goes into its pipe before the child exists: it fits the pipe's
        // buffer, so the write never waits, and the child reads it followed by end of file.
        if (opcoes.entrada == Entrada::Texto) {
            entrada = criar_tubo(p.programa);
            escrever_tudo(entrada.escrever, opcoes.texto_entrada.data(), opcoes.texto_entrada.size());
            fechar_fd(entrada.escrever);
        }
    } catch (...) {
        erro.fechar();
        saida.fechar();
        entrada.fechar();
        aviso.fechar();
        partida.fechar();
        throw;
    }
    pid_t pid;
    int erro_fork = 0;
    {
        SinaisBloqueados bloqueio;
        if (opcoes.vigiar_descendentes) {
            // A copy that runs no fork handler: a library's (Tcl's) would allocate in it.
            pid = ::_Fork();
            if (pid == 0) vigia(p, erro.escrever, saida.escrever, entrada.ler, aviso.escrever);
        } else {
            pid = iniciar_filho(p, erro.escrever, saida.escrever, entrada.ler);
        }
        erro_fork = errno;
    }
    fechar_fd(erro.escrever);
    fechar_fd(saida.escrever);
    fechar_fd(aviso.escrever);
    fechar_fd(partida.ler);
    entrada.fechar();
    if (pid < 0) {
        erro.fechar();
        saida.fechar();
        aviso.fechar();
        partida.fechar();
        falhar(p.programa, ETAPA_FORK, erro_fork);
    }
    // The watcher waits for the word before it starts the program.
    std::exception_ptr recusa;
    if (partida.escrever >= 0) {
        try {
            opcoes.antes_de_comecar(pid);
        } catch (...) {
            recusa = std::current_exception();
        }
        if (!recusa) {
            const char palavra = 1;
            while (::send(partida.escrever, &palavra, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
            }
        }
        partida.fechar();
    }
    // End of file on the error pipe means exec succeeded (the pipe closed on exec, and the
    // watcher closed its copy once it had started the child).
    Falha f{};
    const std::size_t n = ler_tudo(erro.ler, &f, sizeof f);
    erro.fechar();
    if (n == sizeof f || recusa) {
        colher_bloqueando(pid);
        saida.fechar();
        aviso.fechar();
        if (recusa) std::rethrow_exception(recusa);
        falhar(p.programa, f.etapa, f.valor);
    }
    pid_ = pid;
    pidfd_ = abrir_pidfd(pid);  // -1 on kernels without pidfd: waits then poll
    fd_saida_ = saida.ler;
    fd_vigia_ = aviso.ler;
    fim_ = fd_saida_ < 0;
}

Processo::~Processo() {
    if (pid_ > 0 && !termino_) matar();
    fechar();
}

Processo::Processo(Processo&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      fd_saida_(std::exchange(o.fd_saida_, -1)),
      fd_vigia_(std::exchange(o.fd_vigia_, -1)),
      termino_(std::move(o.termino_)),
      fim_do_filho_(std::move(o.fim_do_filho_)),
      buffer_(std::move(o.buffer_)),
      cr_pendente_(o.cr_pendente_),
      fim_(o.fim_) {
    o.termino_.reset();
    o.fim_ = true;
}

Processo& Processo::operator=(Processo&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !termino_) matar();
        fechar();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        fd_saida_ = std::exchange(o.fd_saida_, -1);
        fd_vigia_ = std::exchange(o.fd_vigia_, -1);
        termino_ = std::move(o.termino_);
        o.termino_.reset();
        fim_do_filho_ = std::move(o.fim_do_filho_);
        o.fim_do_filho_.reset();
        buffer_ = std::move(o.buffer_);
        cr_pendente_ = o.cr_pendente_;
        fim_ = std::exchange(o.fim_, true);
    }
    return *this;
}

void Processo::fechar() noexcept {
    fechar_fd(pidfd_);
    fechar_fd(fd_saida_);
    fechar_fd(fd_vigia_);
}

void Processo::sinalizar_grupo(int sinal) noexcept {
    if (pid_ <= 0) return;
    // The child leads its own group; an unreaped leader keeps the group id reserved.
    if (::kill(-pid_, sinal) != 0 && !termino_) ::kill(pid_, sinal);
}

std::optional<Termino> Processo::colher(bool bloquear) {
    if (termino_) return termino_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, bloquear ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    // r < 0: someone else reaped it; the ending is unknown but it has ended.
    termino_ = r == pid_ ? traduzir(status) : Termino{};
    fechar_fd(pidfd_);
    if (fd_vigia_ >= 0) {
        // The watcher has ended: its word, when it gave one, is already in the pipe. Without
        // it (the watcher was killed first), the watcher's own ending stands.
        ler_do_vigia();
        fechar_fd(fd_vigia_);
        if (fim_do_filho_) termino_ = fim_do_filho_->termino;
    }
    return termino_;
}

void Processo::ler_do_vigia() noexcept {
    if (fim_do_filho_ || fd_vigia_ < 0) return;
    AvisoDoVigia aviso{};
    if (ler_tudo(fd_vigia_, &aviso, sizeof aviso) == sizeof aviso) {
        fim_do_filho_ = FimDoFilho{traduzir(aviso.status), aviso.restam != 0};
    }
}

FimDoFilho Processo::esperar_filho() {
    ler_do_vigia();
    if (fim_do_filho_) return *fim_do_filho_;
    // No watcher, or one that ended before its word: the end of the whole is the answer.
    return FimDoFilho{esperar().value_or(Termino{}), false};
}

std::optional<Termino> Processo::verificar() { return colher(false); }

std::optional<Termino> Processo::esperar(std::optional<milliseconds> limite) {
    if (termino_) return termino_;
    if (!limite) return colher(true);
    const auto prazo = Relogio::now() + *limite;
    while (true) {
        if (auto t = colher(false)) return t;
        const int ms = ms_restantes(prazo);
        if (ms <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            ::poll(&pfd, 1, ms);
        } else {
            std::this_thread::sleep_for(milliseconds(ms < 10 ? ms : 10));
        }
    }
}

Termino Processo::encerrar(milliseconds graca) {
    if (termino_) return *termino_;
    if (pid_ <= 0) return Termino{};
    sinalizar_grupo(SIGTERM);
    esperar(graca);
    // Whatever of the group is still up (the leader or helpers it started) goes now.
    sinalizar_grupo(SIGKILL);
    return *colher(true);
}

Termino Processo::matar() {
    if (termino_) return *termino_;
    if (pid_ <= 0) return Termino{};
    sinalizar_grupo(SIGKILL);
    return *colher(true);
}

std::vector<ProcessoRestante> Processo::restantes() const {
    if (pid_ <= 0 || termino_ || fd_vigia_ < 0) return {};
    return arvore_abaixo(pid_);
}

std::size_t Processo::sinalizar_restantes(int sinal) const {
    if (pid_ <= 0 || termino_ || fd_vigia_ < 0) return 0;
    // Each pidfd is opened after its id was seen in the tree, and kept only when the id is
    // still in it afterwards: the pidfd then names that very process, and a signal through
    // it can reach nothing else, even once the id is freed and taken again.
    std::vector<std::pair<pid_t, int>> abertos;
    for (const auto& r : arvore_abaixo(pid_)) {
        const int fd = abrir_pidfd(r.pid);
        if (fd >= 0) abertos.emplace_back(r.pid, fd);
    }
    std::vector<pid_t> ainda;
    for (const auto& r : arvore_abaixo(pid_)) ainda.push_back(r.pid);
    std::size_t n = 0;
    for (auto& [pid, fd] : abertos) {
        if (std::find(ainda.begin(), ainda.end(), pid) != ainda.end() && sinal_por_pidfd(fd, sinal) == 0) ++n;
        ::close(fd);
    }
    return n;
}

Leitura Processo::ler_para_buffer(milliseconds limite) {
    if (fim_ || fd_saida_ < 0) return Leitura::Fim;
    const auto prazo = Relogio::now() + limite;
    char bloco[65536];
    while (true) {
        pollfd pfd{fd_saida_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, ms_restantes(prazo));
        if (r < 0) {
            if (errno == EINTR) continue;
            fim_ = true;
            fechar_fd(fd_saida_);
            return Leitura::Fim;
        }
        if (r == 0) return Leitura::Esgotado;
        const ssize_t n = ::read(fd_saida_, bloco, sizeof bloco);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            fim_ = true;
            fechar_fd(fd_saida_);
            return Leitura::Fim;
        }
        buffer_.append(bloco, static_cast<std::size_t>(n));
        return Leitura::Dados;
    }
}

Pedaco Processo::ler(milliseconds limite) {
    if (buffer_.empty()) {
        const Leitura r = ler_para_buffer(limite);
        if (r != Leitura::Dados) return {r, {}};
    }
    Pedaco p{Leitura::Dados, std::move(buffer_)};
    buffer_.clear();
    return p;
}

Pedaco Processo::ler_linha(milliseconds limite) {
    const auto prazo = Relogio::now() + limite;
    while (true) {
        if (cr_pendente_ && !buffer_.empty()) {
            if (buffer_.front() == '\n') buffer_.erase(0, 1);
            cr_pendente_ = false;
        }
        const auto i = buffer_.find_first_of("\r\n");
        if (i != std::string::npos) {
            Pedaco p{Leitura::Dados, buffer_.substr(0, i)};
            std::size_t consumir = i + 1;
            if (buffer_[i] == '\r') {
                if (i + 1 < buffer_.size()) {
                    if (buffer_[i + 1] == '\n') consumir = i + 2;
                } else {
                    cr_pendente_ = true;  // a '\n' in the next read belongs to this line
                }
            }
            buffer_.erase(0, consumir);
            return p;
        }
        if (buffer_.size() > LIMITE_LINHA) {
            throw ErroProcesso(i18n::frase("processo.linha_longa", {{"bytes", LIMITE_LINHA}},
                                           {{"bytes", i18n::numero(static_cast<long long>(LIMITE_LINHA))}}),
                               EOVERFLOW);
        }
        if (fim_) {
            if (buffer_.empty()) return {Leitura::Fim, {}};
            Pedaco p{Leitura::Dados, std::move(buffer_)};
            buffer_.clear();
            return p;
        }
        if (ler_para_buffer(milliseconds(ms_restantes(prazo))) == Leitura::Esgotado) {
            return {Leitura::Esgotado, {}};
        }
    }
}

// ---- one-shot run ----

Execucao executar(const OpcoesProcesso& opcoes, std::optional<milliseconds> limite,
                  milliseconds graca) {
    OpcoesProcesso op = opcoes;
    op.saida = Saida::Capturar;
    Processo p(op);
    Execucao r;
    const auto prazo = Relogio::now() + limite.value_or(milliseconds(0));
    auto recolher = [&] {
        r.saida += p.buffer_;
        p.buffer_.clear();
    };
    // After the child ended, take what is already in the pipe; a helper it left behind
    // holding the pipe open must not keep this call waiting.
    auto drenar = [&] {
        for (int i = 0; i < 64 && p.ler_para_buffer(milliseconds(0)) == Leitura::Dados; ++i) {
            recolher();
        }
    };
    while (true) {
        if (auto t = p.colher(false)) {
            drenar();
            r.termino = *t;
            break;
        }
        if (limite && Relogio::now() >= prazo) {
            r.esgotado = true;
            r.termino = p.encerrar(graca);
            drenar();
            break;
        }
        int ms = limite ? ms_restantes(prazo) : -1;
        if (p.fim_) {
            // Output closed: only the end is left to wait for.
            if (p.pidfd_ >= 0) {
                pollfd pfd{p.pidfd_, POLLIN, 0};
                ::poll(&pfd, 1, ms);
            } else {
                std::this_thread::sleep_for(milliseconds(ms < 0 || ms > 10 ? 10 : ms));
            }
            continue;
        }
        pollfd fds[2] = {{p.fd_saida_, POLLIN, 0}, {p.pidfd_, POLLIN, 0}};
        const nfds_t n = p.pidfd_ >= 0 ? 2 : 1;
        if (p.pidfd_ < 0 && (ms < 0 || ms > 20)) ms = 20;
        if (::poll(fds, n, ms) > 0 && fds[0].revents != 0) {
            if (p.ler_para_buffer(milliseconds(0)) == Leitura::Dados) recolher();
        }
    }
    return r;
}

// ---- children that outlive their handle ----

ProcessoSolto::~ProcessoSolto() { soltar(); }

ProcessoSolto::ProcessoSolto(ProcessoSolto&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)), termino_(std::move(o.termino_)) {
    o.termino_.reset();
}

ProcessoSolto& ProcessoSolto::operator=(ProcessoSolto&& o) noexcept {
    if (this != &o) {
        soltar();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
        termino_ = std::move(o.termino_);
        o.termino_.reset();
    }
    return *this;
}

void ProcessoSolto::soltar() noexcept {
    const pid_t pid = std::exchange(pid_, -1);
    int pidfd = std::exchange(pidfd_, -1);
    const bool terminou = termino_.has_value();
    termino_.reset();
    if (pid <= 0 || terminou) {
        fechar_fd(pidfd);
        return;
    }
    // Still running, or ended and not yet reaped: a thread of its own waits for it by pid.
    try {
        std::thread([pid, pidfd]() mutable noexcept {
            colher_bloqueando(pid);
            fechar_fd(pidfd);
        }).detach();
    } catch (...) {
        // No thread to be had: one non-blocking try, then the child is left to init.
        while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
        fechar_fd(pidfd);
    }
}

std::optional<Termino> ProcessoSolto::verificar() {
    if (termino_) return termino_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    termino_ = r == pid_ ? traduzir(status) : Termino{};
    fechar_fd(pidfd_);
    return termino_;
}

std::optional<Termino> ProcessoSolto::esperar(std::optional<milliseconds> limite) {
    if (termino_) return termino_;
    if (pid_ <= 0) return std::nullopt;
    const auto prazo = Relogio::now() + limite.value_or(milliseconds(0));
    while (true) {
        if (auto t = verificar()) return t;
        int ms = -1;
        if (limite) {
            ms = ms_restantes(prazo);
            if (ms <= 0) return std::nullopt;
        }
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            ::poll(&pfd, 1, ms);
        } else {
            std::this_thread::sleep_for(milliseconds(ms < 0 || ms > 10 ? 10 : ms));
        }
    }
}

ProcessoSolto iniciar_solto(const OpcoesProcesso& opcoes) {
    if (opcoes.saida == Saida::Capturar) {
        throw std::invalid_argument("iniciar_solto: nobody would read the output of a loose child");
    }
    if (opcoes.vigiar_descendentes) {
        throw std::invalid_argument("iniciar_solto: a loose child has no watcher");
    }
    Processo p(opcoes);
    ProcessoSolto s;
    s.pid_ = std::exchange(p.pid_, -1);
    s.pidfd_ = std::exchange(p.pidfd_, -1);
    return s;
}

// ---- detached children ----

ProcessoDesacoplado::~ProcessoDesacoplado() { fechar_fd(pidfd_); }

ProcessoDesacoplado::ProcessoDesacoplado(ProcessoDesacoplado&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}

ProcessoDesacoplado& ProcessoDesacoplado::operator=(ProcessoDesacoplado&& o) noexcept {
    if (this != &o) {
        fechar_fd(pidfd_);
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::exchange(o.pidfd_, -1);
    }
    return *this;
}

bool ProcessoDesacoplado::rodando() const noexcept {
    if (pidfd_ < 0) return false;
    pollfd pfd{pidfd_, POLLIN, 0};
    int r;
    do {
        r = ::poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r == 0;
}

bool ProcessoDesacoplado::matar(int sinal) noexcept {
    if (!rodando()) return false;  // also a zombie that init has not reaped yet
    return sinal_por_pidfd(pidfd_, sinal) == 0;
}

ProcessoDesacoplado iniciar_desacoplado(const OpcoesProcesso& opcoes) {
    if (opcoes.entrada == Entrada::Texto) {
        throw std::invalid_argument("iniciar_desacoplado: a detached child gets no stdin text");
    }
    if (opcoes.saida == Saida::Capturar) {
        throw std::invalid_argument("iniciar_desacoplado: a detached child's output cannot be read");
    }
    if (opcoes.vigiar_descendentes) {
        throw std::invalid_argument("iniciar_desacoplado: a detached child has no watcher");
    }
    OpcoesProcesso op = opcoes;
    op.nova_sessao = true;
    Preparado p;
    preparar(op, p);
    Tubo info = criar_tubo(p.programa);
    // The go-ahead travels on a socket so that writing it can never raise SIGPIPE.
    int sinal[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sinal) != 0) {
        const int e = errno;
        info.fechar();
        falhar(p.programa, ETAPA_TUBO, e);
    }
    Tubo largada{acima_de_2(sinal[0]), acima_de_2(sinal[1])};
    if (largada.ler < 0 || largada.escrever < 0) {
        const int e = errno;
        info.fechar();
        largada.fechar();
        falhar(p.programa, ETAPA_TUBO, e);
    }

    pid_t meio;
    int erro_fork = 0;
    {
        SinaisBloqueados bloqueio;
        meio = ::fork();
        if (meio == 0) {
            ::close(info.ler);
            ::close(largada.escrever);
            const pid_t neto = ::_Fork();
            if (neto == 0) {
                // Wait until the parent holds a pidfd on us, then become the program.
                char c;
                ssize_t r;
                do {
                    r = ::read(largada.ler, &c, 1);
                } while (r < 0 && errno == EINTR);
                if (r != 1) ::_exit(127);
                no_filho(p, info.escrever, -1, -1);
            }
            const Falha f = neto < 0 ? Falha{ETAPA_FORK, errno} : Falha{ETAPA_PID, neto};
            escrever_tudo(info.escrever, &f, sizeof f);
            ::_exit(0);
        }
        erro_fork = errno;
    }
    fechar_fd(info.escrever);
    fechar_fd(largada.ler);
    if (meio < 0) {
        info.fechar();
        largada.fechar();
        falhar(p.programa, ETAPA_FORK, erro_fork);
    }
    colher_bloqueando(meio);

    Falha f{};
    if (ler_tudo(info.ler, &f, sizeof f) != sizeof f || f.etapa != ETAPA_PID) {
        info.fechar();
        largada.fechar();
        falhar(p.programa, f.etapa == ETAPA_PID ? ETAPA_FORK : f.etapa,
               f.etapa == ETAPA_PID ? EAGAIN : f.valor);
    }
    ProcessoDesacoplado d;
    d.pid_ = f.valor;
    d.pidfd_ = abrir_pidfd(d.pid_);
    const char vai = 1;
    ::send(largada.escrever, &vai, 1, MSG_NOSIGNAL);
    largada.fechar();
    const std::size_t n = ler_tudo(info.ler, &f, sizeof f);
    info.fechar();
    if (n == sizeof f) falhar(p.programa, f.etapa, f.valor);
    return d;
}

// ---- helpers ----

void ignorar_sigpipe() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

std::optional<std::filesystem::path> procurar_no_path(const std::string& nome,
                                                      const std::optional<std::string>& path_var) {
    if (nome.empty()) return std::nullopt;
    auto executavel = [](const std::string& c) {
        struct stat st {};
        return ::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0;
    };
    if (nome.find('/') != std::string::npos) {
        if (executavel(nome)) return std::filesystem::path(nome);
        return std::nullopt;
    }
    std::string valor;
    if (path_var) {
        valor = *path_var;
    } else if (const char* v = std::getenv("PATH")) {
        valor = v;
    } else {
        valor = PATH_PADRAO;
    }
    for (const auto& pasta : dividir_path(valor)) {
        const std::string c = pasta + "/" + nome;
        if (executavel(c)) return std::filesystem::path(c);
    }
    return std::nullopt;
}

}  // namespace tavix::plataforma::linux
