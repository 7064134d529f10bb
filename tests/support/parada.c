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
 *                          std::filesystem::remove calls); unset or empty: all of them.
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
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_long contados;

/* Only this process counts: programs it starts do not inherit the shim. */
__attribute__((constructor)) static void so_neste_processo(void) { unsetenv("LD_PRELOAD"); }

static int conta_esta(const char* op) {
    const char* ops = getenv("TAVIX_PARADA_OPS");
    if (!ops || !*ops) return 1;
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

static int no_caminho(int pasta_fd, const char* caminho) {
    const char* prefixo = getenv("TAVIX_PARADA_CAMINHO");
    if (!prefixo || !*prefixo) return 1;
    if (!caminho) return 0;
    char completo[PATH_MAX * 2];
    if (caminho[0] != '/' && pasta_fd != AT_FDCWD) {
        char link[64], pasta[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", pasta_fd);
        const ssize_t n = readlink(link, pasta, sizeof pasta - 1);
        if (n < 0) return 0;
        pasta[n] = '\0';
        snprintf(completo, sizeof completo, "%s/%s", pasta, caminho);
    } else if (caminho[0] != '/') {
        char pasta[PATH_MAX];
        if (!getcwd(pasta, sizeof pasta)) return 0;
        snprintf(completo, sizeof completo, "%s/%s", pasta, caminho);
    } else {
        snprintf(completo, sizeof completo, "%s", caminho);
    }
    return strncmp(completo, prefixo, strlen(prefixo)) == 0;
}

/* Counts the call and stops the process when it is the chosen one. */
static void talvez_parar(const char* op, int pasta_fd, const char* caminho) {
    if (!conta_esta(op) || !no_caminho(pasta_fd, caminho)) return;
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
