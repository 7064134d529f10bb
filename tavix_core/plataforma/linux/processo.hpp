#pragma once
// Child processes on Linux: started from an argument vector with an explicit environment,
// never through a shell.
//
//   OpcoesProcesso op;
//   op.argv = {"7z", "x", "-y", arquivo};
//   op.saida = Saida::Capturar;            // stdout and stderr merged into one pipe
//   Processo p(op);                        // throws ErroProcesso when exec fails
//   for (Pedaco l; (l = p.ler_linha(std::chrono::seconds(30))).estado != Leitura::Fim;) {
//       if (l.estado == Leitura::Dados) usar(l.dados);
//   }
//   Termino t = p.esperar().value();
//
// Guarantees:
// - Every descriptor this module opens is close-on-exec; the child also gets every other
//   inherited descriptor above 2 marked close-on-exec, so it sees only 0, 1 and 2.
// - stdin is /dev/null unless Entrada::Herdar is asked, so no tool can wait for a password.
// - A failed exec (missing program, no permission, bad working folder) is reported
//   synchronously: the constructor throws ErroProcesso carrying the errno.
// - The child runs in its own process group (or its own session), so killing takes the
//   whole group, helpers it started included.
// - With `vigiar_descendentes` the child's end, for this handle, is the end of the last
//   process it started, those that left its group or session included (see the option).
// - Signals ignored by this process (SIGPIPE above all) and the blocked-signal mask are
//   reset to the defaults in the child.
// - A program name without '/' is looked up on the PATH of the environment the child gets
//   (the explicit one when given, else this process's), "/bin:/usr/bin" when there is none.
#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"
#include "tavix_core/paths.hpp"

namespace tavix::plataforma::linux {

// The child could not be started (`erro_sistema` is the errno of the failed step), or its
// output broke a limit of this module (EOVERFLOW: a line longer than LIMITE_LINHA).
class ErroProcesso : public Erro {
public:
    ErroProcesso(const std::string& mensagem, int erro_sistema)
        : Erro(mensagem), erro_sistema(erro_sistema) {}
    ErroProcesso(const i18n::Frase& frase, int erro_sistema) : Erro(frase), erro_sistema(erro_sistema) {}
    int erro_sistema;
};

enum class Entrada {
    Nula,    // /dev/null (default)
    Herdar,  // this process's stdin
    Texto,   // OpcoesProcesso::texto_entrada through a pipe, then end of file
};

// Most bytes of OpcoesProcesso::texto_entrada (they sit in the pipe before the child runs).
inline constexpr std::size_t LIMITE_TEXTO_ENTRADA = 4096;
// Longest output line ler_linha() buffers (1 MiB); a longer one raises ErroProcesso.
inline constexpr std::size_t LIMITE_LINHA = std::size_t{1} << 20;

enum class Saida {
    Descartar,  // stdout and stderr to /dev/null (default)
    Herdar,     // this process's stdout and stderr
    Capturar,   // stdout and stderr merged into one pipe that the caller reads
    ErroEmArquivo,  // stdout inherited, stderr to the open file `fd_erro` (a game's log)
};

struct OpcoesProcesso {
    std::vector<std::string> argv;               // argv[0] is the program; must not be empty
    std::optional<paths::Ambiente> ambiente;     // absent: inherit this process's environment
    std::optional<std::filesystem::path> pasta;  // working folder; absent: the current one
    Entrada entrada = Entrada::Nula;
    // With Entrada::Texto: what the child reads on stdin (a secret it must not get on its
    // command line, which every local user can read). At most LIMITE_TEXTO_ENTRADA bytes.
    std::string texto_entrada;
    Saida saida = Saida::Descartar;
    bool nova_sessao = false;  // setsid() instead of a new process group
    // The child is killed (SIGKILL) when the thread that started it ends, this process
    // included (a kill -9, an exit): for a tool whose work is worthless without its caller.
    // That thread must outlive the child.
    bool morre_com_o_pai = false;
    // With Saida::ErroEmArquivo: a descriptor open for writing; the caller keeps and closes
    // it (the child gets its own copy as stderr).
    int fd_erro = -1;
    // For a program that may hand its work to others and exit (a launcher script that runs a
    // game in the background, with or without setsid): the child runs under a watcher, a
    // process of its own that adopts every orphan of the child's tree (a child subreaper)
    // and reaps them, so that for this handle (esperar, verificar, encerrar) the child ends
    // when the last of them has ended; the ending reported is still the child's own, and
    // esperar_filho() tells when the child itself ended. The watcher, not this process, is
    // the subreaper: the other children of this process stay reaped by their own callers.
    // Processes the desktop session starts on demand and keeps for itself (a D-Bus daemon of
    // an autolaunch, PulseAudio's autospawn: PROCESSOS_DA_SESSAO) are not waited for once
    // they are all that is left, and are left running. The watcher blocks every signal, so
    // only SIGKILL ends it: a SIGTERM to the group (encerrar) gives the game's processes
    // their time to end while it still waits, and it goes with the SIGKILL that may follow;
    // processes that left the group are never signalled.
    // Only Processo takes it (not with morre_com_o_pai; iniciar_solto and
    // iniciar_desacoplado refuse it with std::invalid_argument).
    bool vigiar_descendentes = false;
    // With vigiar_descendentes: descriptors (above 2) of this process that the watcher keeps
    // open until its end, so that a lock held through them (the game's hold on its emulator)
    // stays held while the game runs, even when this process is killed first. The child
    // itself does not get them when they are close-on-exec.
    std::vector<int> manter_no_vigia;
    // With vigiar_descendentes: called in this process with the watcher's id once the watcher
    // runs (holding what manter_no_vigia keeps) and before it starts the program, which waits
    // for the call's return: what the caller records about the watcher is recorded before any
    // game runs. When this process ends during the call, the watcher ends without starting
    // anything; when the call raises, nothing is started and the exception passes on.
    std::function<void(pid_t)> antes_de_comecar;
};

// The programs of the session's own daemons that a program may start on demand and that
// outlive it by design; vigiar_descendentes does not wait for them. A process is one of them
// by what it runs (its executable is that program as installed in the system's program
// folders), never by the name it gives itself: a game's process named "dbus-daemon" is the
// game's. wineserver is not among them: it ends by itself seconds after the last Wine
// process, and it writes the prefix's registry on its way out.
inline constexpr const char* PROCESSOS_DA_SESSAO[] = {"dbus-daemon", "dbus-launch", "pulseaudio"};

// How a child ended: an exit code when it exited, the signal when one killed it.
struct Termino {
    std::optional<int> codigo;
    std::optional<int> sinal;
    bool sucesso() const noexcept { return codigo.has_value() && *codigo == 0; }
    bool operator==(const Termino&) const = default;
};

enum class Leitura {
    Dados,    // `dados` holds bytes (a chunk, or one line for ler_linha)
    Esgotado, // the time-out passed with nothing (complete) to return
    Fim,      // the output pipe is closed and everything was returned (or not capturing)
};

struct Pedaco {
    Leitura estado = Leitura::Fim;
    std::string dados;
};

// The child's own ending, and whether processes it started were still running then (only
// with vigiar_descendentes; not counting PROCESSOS_DA_SESSAO).
struct FimDoFilho {
    Termino termino;
    bool restam = false;
};

// A process of a watched child's tree (vigiar_descendentes) that still runs: its id and its
// name as the kernel keeps it (15 characters at most).
struct ProcessoRestante {
    pid_t pid = 0;
    std::string nome;
    bool operator==(const ProcessoRestante&) const = default;
};

struct Execucao;
class Processo;
class ProcessoSolto;
ProcessoSolto iniciar_solto(const OpcoesProcesso& opcoes);
Execucao executar(const OpcoesProcesso& opcoes, std::optional<std::chrono::milliseconds> limite,
                  std::chrono::milliseconds graca);

// A running (or finished) child that this process owns and reaps.
// Destroying a Processo whose child was not reaped kills its group (SIGKILL) and reaps it.
class Processo {
public:
    explicit Processo(const OpcoesProcesso& opcoes);  // throws ErroProcesso
    ~Processo();
    Processo(Processo&& outro) noexcept;
    Processo& operator=(Processo&& outro) noexcept;
    Processo(const Processo&) = delete;
    Processo& operator=(const Processo&) = delete;

    // The child's id; with vigiar_descendentes, the watcher's.
    pid_t pid() const noexcept { return pid_; }

    // Non-blocking: the ending once the child has ended (it is then reaped), else none.
    std::optional<Termino> verificar();
    // Waits for the end; none when `limite` passed first. No limit: waits for ever.
    // With Saida::Capturar, read the output meanwhile or the child may block on a full pipe.
    std::optional<Termino> esperar(std::optional<std::chrono::milliseconds> limite = std::nullopt);
    // Waits for the child itself to end: with vigiar_descendentes, what it started may go on
    // (esperar() then waits for them); without it, the same ending as esperar().
    FimDoFilho esperar_filho();
    // SIGTERM to the group, up to `graca` for it to end, then SIGKILL; waits and returns the
    // ending. When the child already ended, just returns the ending.
    Termino encerrar(std::chrono::milliseconds graca = std::chrono::seconds(2));
    // SIGKILL to the group at once; waits and returns the ending.
    Termino matar();

    // With vigiar_descendentes, until the end is reaped: the processes of the child's tree
    // that still run, those that left its group or session included, in the order the tree
    // is walked (the watcher, zombies and PROCESSOS_DA_SESSAO are not listed). Empty
    // otherwise. Reads /proc only; never reaps, so it may be called while the end is awaited
    // by polling (verificar) on the same thread.
    std::vector<ProcessoRestante> restantes() const;
    // Sends `sinal` to every process restantes() lists, each through a pidfd opened while it
    // was seen in the tree, so a process that took a freed id later is never hit. Returns
    // how many were signalled. Never reaps.
    std::size_t sinalizar_restantes(int sinal) const;

    // Raw output (Saida::Capturar): the bytes available now, waiting up to `limite` for
    // some. Progress that tools redraw with '\r' or '\b' comes through untouched.
    Pedaco ler(std::chrono::milliseconds limite);
    // One line of output without its terminator. Lines end at "\n", "\r" or "\r\n" (a CRLF
    // split between two reads still counts once). The last unterminated text is returned
    // as a line when the pipe closes. Esgotado leaves the partial line buffered. A line
    // longer than LIMITE_LINHA raises ErroProcesso (EOVERFLOW).
    Pedaco ler_linha(std::chrono::milliseconds limite);

private:
    friend Execucao executar(const OpcoesProcesso&, std::optional<std::chrono::milliseconds>,
                             std::chrono::milliseconds);
    friend ProcessoSolto iniciar_solto(const OpcoesProcesso& opcoes);
    void fechar() noexcept;
    void sinalizar_grupo(int sinal) noexcept;
    std::optional<Termino> colher(bool bloquear);
    void ler_do_vigia() noexcept;
    Leitura ler_para_buffer(std::chrono::milliseconds limite);

    pid_t pid_ = -1;  // with vigiar_descendentes, the watcher's (it leads the group)
    int pidfd_ = -1;
    int fd_saida_ = -1;
    int fd_vigia_ = -1;  // with vigiar_descendentes: the watcher's word on the child's end
    std::optional<Termino> termino_;
    std::optional<FimDoFilho> fim_do_filho_;
    std::string buffer_;
    bool cr_pendente_ = false;
    bool fim_ = false;
};

struct Execucao {
    Termino termino;
    std::string saida;      // stdout and stderr as the child wrote them, merged
    bool esgotado = false;  // the time-out passed and the child was ended
};

// Runs a child to its end, capturing stdout and stderr merged (opcoes.saida is ignored).
// When `limite` passes, the group gets SIGTERM, then SIGKILL after `graca`, and the
// result says esgotado. Throws ErroProcesso when the child cannot be started.
Execucao executar(const OpcoesProcesso& opcoes,
                  std::optional<std::chrono::milliseconds> limite = std::nullopt,
                  std::chrono::milliseconds graca = std::chrono::seconds(1));

// Handle of a detached child: started in its own session through a double fork, so init
// reaps it and it never becomes a zombie of this process. The handle holds a pidfd, so
// signalling it can never hit an unrelated process that reused the id. Dropping the
// handle leaves the child running.
class ProcessoDesacoplado {
public:
    ProcessoDesacoplado() = default;
    ~ProcessoDesacoplado();
    ProcessoDesacoplado(ProcessoDesacoplado&& outro) noexcept;
    ProcessoDesacoplado& operator=(ProcessoDesacoplado&& outro) noexcept;
    ProcessoDesacoplado(const ProcessoDesacoplado&) = delete;
    ProcessoDesacoplado& operator=(const ProcessoDesacoplado&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // True while the child runs (false for an empty handle, or without pidfd support).
    bool rodando() const noexcept;
    // Sends `sinal` (SIGKILL by default) to the child alone; false when it already ended.
    bool matar(int sinal = SIGKILL) noexcept;

private:
    friend ProcessoDesacoplado iniciar_desacoplado(const OpcoesProcesso& opcoes);
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// Handle of a direct child that outlives its handle: nothing here ever signals it, and
// dropping the handle leaves it running. Its ending (exit code or signal) is read through
// its own pid (waitpid on that pid, never on -1, which would take other children's endings)
// while the handle lives; a handle dropped before the child ended hands the child to a
// small waiting thread, so a finished child never stays a zombie. Once this process ends,
// the child goes on under init (or the nearest subreaper). Move-only; one thread at a time.
class ProcessoSolto {
public:
    ProcessoSolto() = default;
    ~ProcessoSolto();
    ProcessoSolto(ProcessoSolto&& outro) noexcept;
    ProcessoSolto& operator=(ProcessoSolto&& outro) noexcept;
    ProcessoSolto(const ProcessoSolto&) = delete;
    ProcessoSolto& operator=(const ProcessoSolto&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Non-blocking: the ending once the child has ended (it is then reaped; the same ending
    // is answered on every later call), else none. An empty handle answers none.
    std::optional<Termino> verificar();
    // Waits for the end; none when `limite` passed first. No limit: waits for ever.
    std::optional<Termino> esperar(std::optional<std::chrono::milliseconds> limite = std::nullopt);

private:
    friend ProcessoSolto iniciar_solto(const OpcoesProcesso& opcoes);
    void soltar() noexcept;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<Termino> termino_;
};

// Starts a direct child in its own process group (a terminal's Ctrl+C does not reach it) and
// returns at once. Saida::Capturar is not allowed (std::invalid_argument): nobody would read
// the pipe. Throws ErroProcesso when it cannot be started, as Processo does.
ProcessoSolto iniciar_solto(const OpcoesProcesso& opcoes);

// Starts a child detached, in a new session, and does not wait for it. Saida::Capturar is
// not allowed (std::invalid_argument). Throws ErroProcesso when it cannot be started.
ProcessoDesacoplado iniciar_desacoplado(const OpcoesProcesso& opcoes);

// Ignores SIGPIPE for the whole process (idempotent); done at platform initialisation.
void ignorar_sigpipe() noexcept;

// The first executable file called `nome` on `path_var` (a PATH value; absent: this
// process's PATH), or none. A name with '/' is returned when it is executable.
std::optional<std::filesystem::path> procurar_no_path(
    const std::string& nome, const std::optional<std::string>& path_var = std::nullopt);

}  // namespace tavix::plataforma::linux
