// Catalogue sync of one console from the loopback link proxy, which runs in a process of
// its own (its serving time is not counted as the sync's).
//
//   sync_bench [pairs=5] [--sem-arte]
//   sync_bench --memoria N [--sem-arte]   one first sync of N games in this very process,
//                                          to run under heaptrack
//
// Each console lists its games (one fake ROM each), the server's gamelist describing every
// game, and, unless --sem-arte, an art pack with one cover per game. Printed:
//   - the first sync at 1,000, 5,000, 20,000 and 50,000 games, as time per game;
//   - the peak memory of one first sync of 20,000 and of 50,000 games, each in a fresh
//     process, also per game;
//   - an unchanged re-sync of 20,000 games, also as a share of its first sync, with a snapshot (size, time, inode) of the
//     console's files and of the store and its WAL showing that it wrote nothing;
//   - the first sync of 5,000 games against a baseline that only creates the same fake
//     ROMs and writes the same gamelist through the same writer, in alternating pairs
//     (median ratio with its minimum and maximum).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "bench/medida.hpp"

#include "tavix_core/core.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

std::string numero(long long n, int largura = 0) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    std::string s(buf, r.ptr);
    while (static_cast<int>(s.size()) < largura) s.insert(s.begin(), '0');
    return s;
}

std::string decimal(double v, int casas) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr);
}

double segundos(Relogio::duration d) { return std::chrono::duration<double>(d).count(); }

std::string escapar(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else r += c;
    }
    return r;
}

// A console of `n` games on the fake proxy.
void montar_console(teste::CatalogoFalso& cat, const std::string& sistema, int n, bool com_arte) {
    nlohmann::json lista = nlohmann::json::array();
    std::string gl = "<?xml version=\"1.0\"?>\n<gameList>\n";
    std::vector<std::pair<std::string, std::string>> capas;
    for (int i = 0; i < n; ++i) {
        const std::string radical = "Jogo " + numero(i, 5) + " (Brasil)";
        lista.push_back(teste::jogo(radical + ".zip", "Jogo " + numero(i), 1000000 + i,
                                    "0123456789abcdef0123456789ab" + numero(i, 4).substr(0, 4)));
        gl += "\t<game>\n\t\t<path>./" + escapar(radical) + ".zip</path>\n\t\t<name>Jogo " + numero(i) +
              "</name>\n\t\t<desc>Um jogo de corrida com carros e pistas.</desc>\n"
              "\t\t<developer>Estúdio</developer>\n\t\t<releasedate>19950101T000000</releasedate>\n\t</game>\n";
        if (com_arte) capas.emplace_back("images/" + radical + ".png", "PNG-" + numero(i));
    }
    gl += "</gameList>\n";
    lista.push_back(teste::jogo("gamelist.xml", "", static_cast<std::int64_t>(gl.size()), "aaaa"));
    cat.arquivo(sistema, "gamelist.xml", gl);
    if (com_arte) {
        const std::string pacote = teste::zip_em_memoria(capas);
        lista.push_back(teste::jogo("_capas.zip", "", static_cast<std::int64_t>(pacote.size()), "bbbb"));
        cat.arquivo(sistema, "_capas.zip", pacote);
    }
    lista.push_back(teste::jogo("leia-me.txt", "", 10, "cccc"));
    cat.console(sistema, std::move(lista));
}

double cronometrar_sync(const std::string& sistema) {
    const auto t0 = Relogio::now();
    const auto r = sync::sync_system(sistema, {}, false);
    const double s = segundos(Relogio::now() - t0);
    std::fprintf(stderr, "  %s: %.3f s  %s\n", sistema.c_str(), s, r.texto().c_str());
    return s;
}

// What no sync can avoid: the fake ROMs and one write of the final gamelist.
double cronometrar_base(const std::string& sistema, const std::string& modelo) {
    const fs::path origem = paths::system_dir(modelo);
    std::vector<std::string> nomes;
    for (const auto& e : fs::directory_iterator(origem)) {
        if (e.is_regular_file() && fakeroms::is_fake(e.path())) nomes.push_back(e.path().filename().string());
    }
    auto lista = gamelist::ler(gamelist::caminho(origem));
    const fs::path destino = paths::system_dir(sistema);
    const auto t0 = Relogio::now();
    fs::create_directories(destino);
    for (const auto& n : nomes) fakeroms::create_fake_rom(destino / n);
    sync::save_gamelist(gamelist::caminho(destino), lista.raiz());
    return segundos(Relogio::now() - t0);
}


// (size, modification time, inode) of every file below the console's folder, of the store
// and of its WAL.
using Retrato = std::map<std::string, std::tuple<std::uintmax_t, long long, unsigned long long>>;

Retrato retrato(const fs::path& pasta) {
    Retrato r;
    auto um = [&](const fs::path& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return;
        r[p.string()] = {static_cast<std::uintmax_t>(st.st_size),
                         static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                         static_cast<unsigned long long>(st.st_ino)};
    };
    for (const auto& e : fs::recursive_directory_iterator(pasta)) um(e.path());
    um(paths::DB_FILE);
    um(fs::path(paths::DB_FILE.string() + "-wal"));
    um(fs::path(paths::DB_FILE.string() + "-shm"));
    return r;
}

std::string diferenca(const Retrato& a, const Retrato& b) {
    for (const auto& [k, v] : b) {
        const auto it = a.find(k);
        if (it == a.end()) return "criado: " + k;
        if (it->second != v) return "mudou: " + k;
    }
    for (const auto& [k, v] : a) {
        if (!b.count(k)) return "apagado: " + k;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    int pares = bench::PARES_MINIMOS;
    bool com_arte = true;
    int so_memoria = 0;  // --memoria N: one sync of N games in this very process (for heaptrack)
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sem-arte") == 0) {
            com_arte = false;
            continue;
        }
        if (std::strcmp(argv[i], "--memoria") == 0 && i + 1 < argc) {
            so_memoria = static_cast<int>(bench::numero(argv[++i], 20000));
            continue;
        }
        pares = static_cast<int>(bench::numero(argv[i], pares));
    }
    const std::vector<int> tamanhos = so_memoria ? std::vector<int>{} : std::vector<int>{1000, 5000, 20000, 50000};
    const std::vector<int> tamanhos_memoria = so_memoria ? std::vector<int>{so_memoria} : std::vector<int>{20000, 50000};
    const int TAMANHO_PARES = 5000;
    pares = std::max(pares, bench::PARES_MINIMOS);

    teste::PastaTemporaria raiz("tavix-sync-bench");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);

    // The fake proxy, in its own process, with every console the runs below use.
    int pronto[2], vida[2];
    if (::pipe(pronto) != 0 || ::pipe(vida) != 0) return 2;
    std::fflush(nullptr);
    const pid_t servidor = ::fork();
    if (servidor < 0) return 2;
    if (servidor == 0) {
        ::close(pronto[0]);
        ::close(vida[1]);
        try {
            core::inicializar();
            teste::CatalogoFalso cat;
            for (int n : tamanhos) montar_console(cat, "tam" + numero(n), n, com_arte);
            for (int n : tamanhos_memoria) montar_console(cat, "memoria" + numero(n), n, com_arte);
            if (!so_memoria) {
                for (int r = 0; r < pares; ++r) montar_console(cat, "par" + numero(r), TAMANHO_PARES, com_arte);
            }
            cat.escrever_bootstrap();
            const char ok = 1;
            if (::write(pronto[1], &ok, 1) != 1) std::_Exit(1);
            char c;
            while (::read(vida[0], &c, 1) > 0) {
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "servidor: %s\n", e.what());
            std::_Exit(1);
        }
        std::_Exit(0);
    }
    ::close(pronto[1]);
    ::close(vida[0]);
    char ok = 0;
    if (::read(pronto[0], &ok, 1) != 1) {
        std::fprintf(stderr, "o servidor não subiu\n");
        return 1;
    }
    auto encerrar_servidor = [&] {
        ::close(vida[1]);
        ::kill(servidor, SIGTERM);
        ::waitpid(servidor, nullptr, 0);
    };

    if (so_memoria) {
        int codigo = 0;
        try {
            core::inicializar();
            sync::sync_system("memoria" + numero(so_memoria), {}, false);
            rusage uso{};
            ::getrusage(RUSAGE_SELF, &uso);
            std::printf("pico de memória de uma sync de %d jogos (neste processo): %s MiB\n", so_memoria,
                        decimal(static_cast<double>(uso.ru_maxrss) / 1024.0, 1).c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            codigo = 1;
        }
        encerrar_servidor();
        return codigo;
    }

    // Peak memory of one sync of each size, each in a fresh process of its own.
    std::vector<double> picos_mib;
    for (int n : tamanhos_memoria) {
        std::fflush(nullptr);
        const pid_t filho = ::fork();
        if (filho == 0) {
            try {
                core::inicializar();
                sync::sync_system("memoria" + numero(n), {}, false);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "sync de memória: %s\n", e.what());
                std::_Exit(1);
            }
            std::_Exit(0);
        }
        int estado = 0;
        rusage uso{};
        if (filho < 0 || ::wait4(filho, &estado, 0, &uso) < 0 || !WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
            encerrar_servidor();
            return 1;
        }
        picos_mib.push_back(static_cast<double>(uso.ru_maxrss) / 1024.0);
    }

    int codigo = 0;
    try {
        core::inicializar();
        std::printf("sync de um console (servidor local em outro processo, %s)\n",
                    com_arte ? "gamelist do servidor e pacote de arte" : "gamelist do servidor, sem arte");
        std::vector<double> tempos;
        for (int n : tamanhos) {
            const double t = cronometrar_sync("tam" + numero(n));
            tempos.push_back(t);
            std::printf("  %6d jogos: %s s, %s ms por jogo\n", n, decimal(t, 3).c_str(),
                        decimal(t * 1000.0 / n, 3).c_str());
        }
        for (std::size_t i = 0; i < tamanhos_memoria.size(); ++i) {
            std::printf("  pico de memória de uma sync de %d jogos (processo próprio): %s MiB, %s KB por jogo\n",
                        tamanhos_memoria[i], decimal(picos_mib[i], 1).c_str(),
                        decimal(picos_mib[i] * 1024.0 / tamanhos_memoria[i], 2).c_str());
        }

        // Unchanged re-sync of 20,000 games: nothing on the disk or in the store may change.
        const int TAMANHO_RESYNC = 20000;
        double primeira = 0;
        for (std::size_t i = 0; i < tamanhos.size(); ++i) {
            if (tamanhos[i] == TAMANHO_RESYNC) primeira = tempos[i];
        }
        const std::string sg = "tam" + numero(TAMANHO_RESYNC);
        const Retrato antes = retrato(paths::system_dir(sg));
        const double re = cronometrar_sync(sg);
        const std::string mudou = diferenca(antes, retrato(paths::system_dir(sg)));
        if (!mudou.empty()) throw std::runtime_error("a nova sync sem mudança gravou algo (" + mudou + ")");
        std::printf("  nova sync sem mudança, %d jogos: %s s (%s da primeira); nada gravado (%zu arquivos, banco e "
                    "WAL conferidos)\n",
                    TAMANHO_RESYNC, decimal(re, 3).c_str(), decimal(re / primeira, 3).c_str(), antes.size());

        // First sync against the baseline, in turn; both must leave the same fake ROMs.
        const std::string modelo = "tam" + numero(TAMANHO_PARES);
        int k_sync = 0, k_base = 0;
        const auto p = bench::alternar(
            pares,
            [&] { return cronometrar_base("base" + numero(k_base++), modelo); },
            [&] {
                const std::string sp = "par" + numero(k_sync++);
                const double t = cronometrar_sync(sp);
                std::size_t fakes = 0;
                for (const auto& e : fs::directory_iterator(paths::system_dir(sp)))
                    fakes += e.is_regular_file() && fakeroms::is_fake(e.path());
                if (fakes != static_cast<std::size_t>(TAMANHO_PARES))
                    throw std::runtime_error(sp + ": " + std::to_string(fakes) + " fake ROMs");
                return t;
            });
        p.imprimir("primeira sync de " + numero(TAMANHO_PARES) + " jogos vs base (só fake ROMs e gamelist)", "base");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        codigo = 1;
    }
    encerrar_servidor();
    return codigo;
}
