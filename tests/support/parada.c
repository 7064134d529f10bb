/* Kill shim for interruption tests, loaded with LD_PRELOAD: the process stops dead
 * (raise(SIGKILL), no clean-up, no atexit) at the Nth call of a file operation, before that
 * call is made. A test runs its operation in a child (often its own binary) once with N = 0
 * to count the calls, then once for every N from 1 to that count, and after each stop checks
 * what a rerun makes of the files left behind.
 *
 * Environment:
 *   TAVIX_PARADA_N         the call to stop at (1 = the first); 0 or unset never stops.
 *   TAVIX_PARADA_OPS       comma-separated operations that count, among rename, renameat,
 *                          renameat2, unlink, unlinkat, rmdir and remove (remove is what
 *                          std::filesystem::remove calls); unset or empty: all of these.
 *                          Also fsync, fdatasync, write, sendfile and copy_file_range (the
 *                          path is the descriptor's, read from /proc/self/fd; for a copy, the
 *                          file written), mkdir, mkdirat, open and openat (open64 and
 *                          openat64 count as these), which count only when named here.
 *   TAVIX_PARADA_CAMINHO   when set, only calls whose path (the source path of a rename;
 *                          resolved through the folder descriptor for the *at forms) starts
 *                          with this text count, so the child's unrelated files (its store's
 *                          journal, the system's temporary files) do not shift the table.
 *   TAVIX_PARADA_CONTAGEM  when set, a file where the number of counted calls so far is
 *                          written after each counted call (read by the test after a run
 *                          with N = 0).
 *   TAVIX_PARADA_SINAL     "STOP": the process is suspended (SIGSTOP) at the Nth call
 *                          instead of killed, so that a test can act while it holds what it
 *                          holds there, then end it.
 *   TAVIX_PARADA_REGISTRO  when set, a file to which one line "<op> <path>" is appended for
 *                          each counted call, in the order made (the path resolved as for
 *                          TAVIX_PARADA_CAMINHO), so that a test can check the order of
 *                          writes, flushes and renames.
 *
 * The shim takes itself out of LD_PRELOAD when loaded, so programs the child starts run
 * without it. Calls made inside glibc itself (for example by remove() on its way to unlink) do not pass
 * through here, so each operation of the program counts once. The counter is shared by the
 * process's threads. Built by tests/CMakeLists.txt as the shared library tavix_parada; tests
 * receive its path as TAVIX_PARADA_SO. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static atomic_long contados;

/* Only this process counts: programs it starts do not inherit the shim. */
__attribute__((constructor)) static void so_neste_processo(void) { unsetenv("LD_PRELOAD"); }

/* Operations that count when TAVIX_PARADA_OPS does not name any. */
static int do_padrao(const char* op) {
    static const char* const padrao[] = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "rmdir", "remove"};
    for (size_t i = 0; i < sizeof padrao / sizeof padrao[0]; ++i)
        if (strcmp(op, padrao[i]) == 0) return 1;
    return 0;
}

static int conta_esta(const char* op) {
    const char* ops = getenv("TAVIX_PARADA_OPS");
    if (!ops || !*ops) return do_padrao(op);
    const size_t n = strlen(op);
    for (const char* p = ops; *p;) {
        const char* fim = strchr(p, ',');
        const size_t len = fim ? (size_t)(fim - p) : strlen(p);
        if (len == n && strncmp(p, op, n) == 0) return 1;
        if (!fim) break;
        p = fim + 1;
    }
    return 0;
}

/* The path of descriptor `fd`, or "" when it cannot be read. */
static void caminho_do_fd(int fd, char* saida, size_t tamanho) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, saida, tamanho - 1);
    saida[n < 0 ? 0 : n] = '\0';
}

/* `caminho` made absolute: through the folder descriptor for the *at forms, else the
 * current folder. False when it cannot be. */
static int completo_de(int pasta_fd, const char* caminho, char* completo, size_t tamanho) {
    if (!caminho) return 0;
    if (caminho[0] != '/' && pasta_fd != AT_FDCWD) {
        char pasta[PATH_MAX];
        caminho_do_fd(pasta_fd, pasta, sizeof pasta);
        if (!*pasta) return 0;
        snprintf(completo, tamanho, "%s/%s", pasta, caminho);
    } else if (caminho[0] != '/') {
        char pasta[PATH_MAX];
        if (!getcwd(pasta, sizeof pasta)) return 0;
        snprintf(completo, tamanho, "%s/%s", pasta, caminho);
    } else {
        snprintf(completo, tamanho, "%s", caminho);
    }
    return 1;
}

static int no_caminho(const char* completo) {
    const char* prefixo = getenv("TAVIX_PARADA_CAMINHO");
    if (!prefixo || !*prefixo) return 1;
    return completo && strncmp(completo, prefixo, strlen(prefixo)) == 0;
}

static void registrar(const char* op, const char* completo) {
    const char* arquivo = getenv("TAVIX_PARADA_REGISTRO");
    if (!arquivo || !*arquivo) return;
    FILE* f = fopen(arquivo, "ae");
    if (!f) return;
    fprintf(f, "%s %s\n", op, completo ? completo : "");
    fclose(f);
}

/* Counts the call (its path already absolute, or NULL) and stops the process when it is
 * the chosen one. */
static void contar_e_talvez_parar(const char* op, const char* completo) {
    if (!no_caminho(completo)) return;
    registrar(op, completo);
    const long n = atomic_fetch_add(&contados, 1) + 1;
    const char* arquivo = getenv("TAVIX_PARADA_CONTAGEM");
    if (arquivo && *arquivo) {
        FILE* f = fopen(arquivo, "we");
        if (f) {
            fprintf(f, "%ld\n", n);
            fclose(f);
        }
    }
    const char* alvo = getenv("TAVIX_PARADA_N");
    if (alvo && atol(alvo) == n) {
        const char* sinal = getenv("TAVIX_PARADA_SINAL");
        raise(sinal && strcmp(sinal, "STOP") == 0 ? SIGSTOP : SIGKILL);
    }
}

static void talvez_parar(const char* op, int pasta_fd, const char* caminho) {
    if (!conta_esta(op)) return;
    char completo[PATH_MAX * 2];
    contar_e_talvez_parar(op, completo_de(pasta_fd, caminho, completo, sizeof completo) ? completo : NULL);
}

static void talvez_parar_fd(const char* op, int fd) {
    if (!conta_esta(op)) return;
    char completo[PATH_MAX];
    caminho_do_fd(fd, completo, sizeof completo);
    contar_e_talvez_parar(op, *completo ? completo : NULL);
}

#define PROXIMA(tipo, nome) ((tipo)dlsym(RTLD_NEXT, nome))

int rename(const char* de, const char* para) {
    talvez_parar("rename", AT_FDCWD, de);
    return PROXIMA(int (*)(const char*, const char*), "rename")(de, para);
}

int renameat(int dfd, const char* de, int pfd, const char* para) {
    talvez_parar("renameat", dfd, de);
    return PROXIMA(int (*)(int, const char*, int, const char*), "renameat")(dfd, de, pfd, para);
}

int renameat2(int dfd, const char* de, int pfd, const char* para, unsigned int flags) {
    talvez_parar("renameat2", dfd, de);
    return PROXIMA(int (*)(int, const char*, int, const char*, unsigned int), "renameat2")(dfd, de, pfd, para,
                                                                                          flags);
}

int unlink(const char* caminho) {
    talvez_parar("unlink", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*), "unlink")(caminho);
}

int unlinkat(int dfd, const char* caminho, int flags) {
    talvez_parar("unlinkat", dfd, caminho);
    return PROXIMA(int (*)(int, const char*, int), "unlinkat")(dfd, caminho, flags);
}

int rmdir(const char* caminho) {
    talvez_parar("rmdir", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*), "rmdir")(caminho);
}

int remove(const char* caminho) {
    talvez_parar("remove", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*), "remove")(caminho);
}

int mkdir(const char* caminho, mode_t modo) {
    talvez_parar("mkdir", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*, mode_t), "mkdir")(caminho, modo);
}

int mkdirat(int dfd, const char* caminho, mode_t modo) {
    talvez_parar("mkdirat", dfd, caminho);
    return PROXIMA(int (*)(int, const char*, mode_t), "mkdirat")(dfd, caminho, modo);
}

/* The copies of a file's bytes the C++ library makes: counted by the file written. */
ssize_t sendfile(int saida, int entrada, off_t* posicao, size_t n) {
    talvez_parar_fd("sendfile", saida);
    return PROXIMA(ssize_t (*)(int, int, off_t*, size_t), "sendfile")(saida, entrada, posicao, n);
}

ssize_t sendfile64(int saida, int entrada, off_t* posicao, size_t n) {
    talvez_parar_fd("sendfile", saida);
    return PROXIMA(ssize_t (*)(int, int, off_t*, size_t), "sendfile64")(saida, entrada, posicao, n);
}

ssize_t copy_file_range(int entrada, off_t* pos_entrada, int saida, off_t* pos_saida, size_t n, unsigned int flags) {
    talvez_parar_fd("copy_file_range", saida);
    return PROXIMA(ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int), "copy_file_range")(
        entrada, pos_entrada, saida, pos_saida, n, flags);
}

int fsync(int fd) {
    talvez_parar_fd("fsync", fd);
    return PROXIMA(int (*)(int), "fsync")(fd);
}

ssize_t write(int fd, const void* dados, size_t n) {
    talvez_parar_fd("write", fd);
    return PROXIMA(ssize_t (*)(int, const void*, size_t), "write")(fd, dados, n);
}

int fdatasync(int fd) {
    talvez_parar_fd("fdatasync", fd);
    return PROXIMA(int (*)(int), "fdatasync")(fd);
}

/* The mode argument is there only when the flags create a file. */
static mode_t modo_de(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* caminho, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t modo = modo_de(flags, ap);
    va_end(ap);
    talvez_parar("open", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*, int, ...), "open")(caminho, flags, modo);
}

int open64(const char* caminho, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t modo = modo_de(flags, ap);
    va_end(ap);
    talvez_parar("open", AT_FDCWD, caminho);
    return PROXIMA(int (*)(const char*, int, ...), "open64")(caminho, flags, modo);
}

int openat(int dfd, const char* caminho, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t modo = modo_de(flags, ap);
    va_end(ap);
    talvez_parar("openat", dfd, caminho);
    return PROXIMA(int (*)(int, const char*, int, ...), "openat")(dfd, caminho, flags, modo);
}

int openat64(int dfd, const char* caminho, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t modo = modo_de(flags, ap);
    va_end(ap);
    talvez_parar("openat", dfd, caminho);
    return PROXIMA(int (*)(int, const char*, int, ...), "openat64")(dfd, caminho, flags, modo);
}
