// Reading and writing a large gamelist, against `xmllint --format` on the same file.
//
//   gamelist_bench [entries=20000] [rounds=7]
//
// Ours: read, strict check, parse, re-indent and write through the common writer (check of
// the file on the disk, temporary file flushed to the disk, rename). xmllint: parse and
// re-format to a file. The sides run in turn (at least five pairs); the written gamelist's
// canonical XML must equal that of xmllint's output; the median ratio of the pairs is
// printed with the minimum and maximum.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/medida.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/sync.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

std::string numero(long long n) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

std::string decimal(double v, int casas) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, casas);
    return std::string(buf, r.ptr);
}

// An EmulationStation-style gamelist: tab-indented, art, descriptions, per-user data.
std::string gerar(int entradas) {
    std::string s = "<?xml version=\"1.0\"?>\n<gameList>\n";
    for (int i = 0; i < entradas; ++i) {
        const std::string n = numero(i);
        s += "\t<game id=\"" + n + "\" source=\"ScreenScraper.fr\">\n";
        s += "\t\t<path>./Jogo " + n + " (Europe) (En,Fr,De).zip</path>\n";
        s += "\t\t<name>Aventura &amp; Ação " + n + ": O Retorno</name>\n";
        s += "\t\t<desc>Um jogo de plataforma com vinte fases, chefes &lt;enormes&gt; e uma trilha "
             "sonora que marcou época. Linha dois da descrição.\nLinha três, com \"aspas\".</desc>\n";
        s += "\t\t<image>./media/images/Jogo " + n + ".png</image>\n";
        s += "\t\t<marquee>./media/marquees/Jogo " + n + ".png</marquee>\n";
        s += "\t\t<video>./media/videos/Jogo " + n + ".mp4</video>\n";
        s += "\t\t<rating>0.8</rating>\n\t\t<releasedate>19940101T000000</releasedate>\n";
        s += "\t\t<developer>Estúdio</developer>\n\t\t<publisher>Editora</publisher>\n";
        s += "\t\t<genre>Plataforma</genre>\n\t\t<players>1-2</players>\n";
        if (i % 3 == 0) s += "\t\t<playcount>4</playcount>\n\t\t<lastplayed>20240101T120000</lastplayed>\n";
        if (i % 50 == 0) s += "\t\t<hidden>true</hidden>\n";
        s += "\t</game>\n";
    }
    s += "</gameList>\n";
    return s;
}

void gravar_arquivo(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The machine's load over the last minute, as `uptime` shows it: figures taken under load
// are only compared as ratios.
std::string carga() {
    std::ifstream f("/proc/loadavg");
    std::string um;
    f >> um;
    return um.empty() ? "?" : um;
}

// Processor time of this thread in ms: on a busy machine it moves less than the clock.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms_desde(Relogio::time_point t0) {
    return std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
}

// One run of `xmllint --format <arquivo>` with its output in `saida`; wall time in ms.
double rodar_xmllint(const fs::path& arquivo, const fs::path& saida) {
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, STDOUT_FILENO, saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string a0 = "xmllint", a1 = "--format", a2 = arquivo.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const auto t0 = Relogio::now();
    pid_t pid;
    if (posix_spawnp(&pid, "xmllint", &acoes, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&acoes);
        std::fprintf(stderr, "xmllint não encontrado (pacote libxml2-utils)\n");
        std::exit(2);
    }
    int estado = 0;
    waitpid(pid, &estado, 0);
    const double ms = ms_desde(t0);
    posix_spawn_file_actions_destroy(&acoes);
    if (!WIFEXITED(estado) || WEXITSTATUS(estado) != 0) {
        std::fprintf(stderr, "xmllint falhou\n");
        std::exit(2);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    int entradas = 20000, rodadas = 7;
    if (argc > 1) std::from_chars(argv[1], argv[1] + std::char_traits<char>::length(argv[1]), entradas);
    if (argc > 2) std::from_chars(argv[2], argv[2] + std::char_traits<char>::length(argv[2]), rodadas);
    if (entradas < 1 || rodadas < 1) return 2;

    std::string modelo = (fs::temp_directory_path() / "tavix-bench-XXXXXX").string();
    if (!::mkdtemp(modelo.data())) return 2;
    const fs::path pasta = modelo;
    const fs::path original = pasta / "original.xml";
    const fs::path nosso = pasta / "gamelist.xml";
    const fs::path saida_xmllint = pasta / "xmllint.xml";
    const std::string bytes = gerar(entradas);
    gravar_arquivo(original, bytes);

    // Whitespace-insensitive canonical form (C14N) of a file, made by xmllint.
    auto canonico = [](const fs::path& p) {
        std::string saida;
        bench::rodar({"xmllint", "--noblanks", "--c14n", p.string()}, &saida);
        return saida;
    };
    std::vector<double> t_ler, cpu_ler;
    int codigo = 0;
    const std::string carga_antes = carga();
    try {
        const auto pares = bench::alternar(
            rodadas, [&] { return rodar_xmllint(original, saida_xmllint) / 1000.0; },
            [&] {
                gravar_arquivo(nosso, bytes);
                const auto t0 = Relogio::now();
                const double c0 = cpu_ms();
                auto l = gamelist::ler(nosso);
                const double leitura = ms_desde(t0);
                cpu_ler.push_back(cpu_ms() - c0);
                if (!l.ok()) throw std::runtime_error("a leitura falhou");
                gamelist::reindentar(l.raiz());
                if (!sync::save_gamelist(nosso, l.raiz())) throw std::runtime_error("a gravação falhou");
                const double t = ms_desde(t0) / 1000.0;
                t_ler.push_back(leitura);
                fs::remove(gamelist::caminho_do_backup(nosso));
                return t;
            });
        // Both sides wrote the same document.
        if (canonico(nosso) != canonico(saida_xmllint))
            throw std::runtime_error("a forma canônica do gamelist gravado difere da do xmllint");
        std::printf("gamelist de %d entradas (%s KiB); forma canônica igual à do xmllint\n", entradas,
                    numero(static_cast<long long>(bytes.size() / 1024)).c_str());
        std::printf("  tavix ler+checar+analisar: %s ms (mediana), %s ms de processador\n",
                    decimal(bench::mediana(t_ler), 2).c_str(), decimal(bench::mediana(cpu_ler), 2).c_str());
        pares.imprimir("ler+reindentar+gravar vs xmllint --format (processo todo)", "xmllint");
        std::printf("  carga (1 min): %s no início, %s no fim\n", carga_antes.c_str(), carga().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        codigo = 1;
    }

    std::error_code ec;
    fs::remove_all(pasta, ec);
    return codigo;
}
