// TAVIX Runner's delivery of a 1 GiB ".7z" of mixed data from the loopback CDN, started
// as a real process in download-only mode (it needs a display: run under Xvfb), timed from
// start to exit; against `curl -o` followed by `7zz x` of the same URL into a fresh folder.
// The runner's phases (download, MD5, extraction) come from the job row's state changes,
// read every 10 ms while it runs. N pairs (5), in alternating order; the ratio runner / pair
// of each pair gives the median, minimum and maximum. Before any figure is printed, both
// sides' results are checked: curl's file has the source's MD5 (the runner checks its own
// against the catalogue's, which is the source's, or the job never turns ready), and the
// game the runner shelved is the same tree as `7zz x` made.
// Two modes, one after the other: "loopback" (the CDN writes as fast as the reader takes)
// and "linha" (the CDN paces its writes to 119 MiB/s, a 1 Gbit/s line, for both sides
// alike); each mode gives its own figures, with the machine's load average beside them:
// the runner against the pair and against `curl -o` alone (the download it cannot beat),
// and the runner's peak memory (VmHWM, read every 10 ms while it runs).
// Usage: runner_entrega_bench [runs] [MiB] [loopback|linha|ambos]   (ambos by default)
// TAVIX_BENCH_7ZZ=<program>: both sides run it instead of 7zz (the runner finds it in its tools
// folder), for instance a script that wraps 7zz in `perf stat`. TAVIX_BENCH_RUNNER=<program>:
// another build of the runner, to compare two builds on the same machine.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "bench/comum.hpp"
#include "bench/medida.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/catalogo_falso.hpp"

namespace fs = std::filesystem;
namespace proc = tavix::plataforma::linux;
using namespace tavix;

namespace {

double agora_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Content of `mib` MiB: three quarters random bytes (as in compressed game data), one
// quarter text-like, in 64 MiB files.
void escrever_conteudo(const fs::path& pasta, int mib) {
    fs::create_directories(pasta);
    std::mt19937_64 gerador(42);
    const std::size_t bloco = 1u << 20;
    std::string buf(bloco, '\0');
    for (int arquivo = 0; arquivo * 64 < mib; ++arquivo) {
        std::ofstream f(pasta / ("dados" + std::to_string(arquivo) + ".bin"), std::ios::binary);
        for (int i = 0; i < 64 && arquivo * 64 + i < mib; ++i) {
            if ((arquivo * 64 + i) % 4 == 3) {
                for (std::size_t j = 0; j < bloco; ++j) buf[j] = static_cast<char>('a' + (j * 7 + i) % 26);
            } else {
                for (std::size_t j = 0; j < bloco; j += 8) {
                    const auto v = gerador();
                    std::memcpy(&buf[j], &v, 8);
                }
            }
            f.write(buf.data(), static_cast<std::streamsize>(bloco));
        }
    }
}

paths::Ambiente ambiente(const fs::path& raiz) {
    paths::Ambiente env{{"PATH", "/usr/bin:/bin"}, {"HOME", raiz.string()}, {"TAVIX_RAIZ", raiz.string()},
                        {"LC_ALL", "C.UTF-8"}, {"TZ", "UTC"}};
    for (const char* v : {"DISPLAY", "XAUTHORITY"})
        if (const char* x = std::getenv(v)) env[v] = x;
    return env;
}

// Seconds: start to exit; start to the download (process start, link, job; the window
// comes up meanwhile); download; MD5 left after it (the extraction tool already runs
// then); the rest of the extraction (to the job's "ready"); "ready" to exit (the game
// shelved, the window closed).
struct Fases {
    double total = 0, inicio = 0, download = 0, md5 = 0, extracao = 0, fim = 0;
    double pico_mib = 0;  // the runner's peak resident memory
};

// The process's peak resident memory in MiB (VmHWM), 0 when it cannot be read.
double pico_de_memoria(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string linha;
    while (std::getline(f, linha)) {
        if (linha.rfind("VmHWM:", 0) == 0) return std::strtod(linha.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// The same starting point for every timed run, whichever side runs next: both sides'
// earlier results removed (no job row, nothing in TEMP, the game not on the shelf and its
// fake ROM back, the pair's folder gone), the disk flushed (neither side pays for the
// other's write-back), then a pause. On a virtual
// machine that hands freed memory back to its host (free page reporting), page-cache pages
// written into memory freed a moment ago cost a fraction of the kernel time of pages the
// host took back: a side that runs right after deleting its own previous results would
// be timed on warm memory and the other on cold. The pause lets both start cold.
constexpr auto PAUSA_ANTES = std::chrono::seconds(5);

void preparar(const fs::path& par) {
    db::delete_download("ps4", "Jogo.7z");
    db::set_game_installed("ps4", "Jogo.7z", false);
    const fs::path pasta = paths::system_dir("ps4");
    for (const auto& item : fs::directory_iterator(pasta)) fs::remove_all(item.path());
    fakeroms::ensure_fake_rom(pasta, "ps4", "Jogo.7z");
    fs::remove_all(par);
    ::sync();
    std::this_thread::sleep_for(PAUSA_ANTES);
}

// One runner delivery, from the state preparar() leaves.
Fases runner(const std::vector<std::string>& argv, const paths::Ambiente& env) {
    proc::OpcoesProcesso op;
    op.argv = argv;
    op.ambiente = env;
    const double t0 = agora_s();
    proc::Processo p(op);
    std::string estado;
    double t_baixou = 0, t_extraindo = 0, t_inicio_download = 0, t_pronto = 0;
    std::optional<proc::Termino> fim;
    double pico = 0;
    while (!(fim = p.verificar())) {
        pico = std::max(pico, pico_de_memoria(p.pid()));
        auto j = db::get_download("ps4", "Jogo.7z");
        const double t = agora_s();
        if (j && j->state != estado) {
            estado = j->state;
            if (estado == db::STATE_DOWNLOADING) t_inicio_download = t;
            if (estado == db::STATE_DOWNLOADED) t_baixou = t;
            if (estado == db::STATE_EXTRACTING) t_extraindo = t;
            if (estado == db::STATE_READY) t_pronto = t;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double t1 = agora_s();
    if (!fim || !fim->sucesso()) throw std::runtime_error("o runner falhou");
    auto j = db::get_download("ps4", "Jogo.7z");
    if (!j || j->state != db::STATE_READY) throw std::runtime_error("o job não ficou pronto");
    if (!t_pronto) t_pronto = t1;
    // A state shorter than one poll is missed: it took no time.
    if (!t_extraindo) t_extraindo = t_pronto;
    if (!t_baixou) t_baixou = t_extraindo;
    if (!t_inicio_download) t_inicio_download = t_baixou;
    return {t1 - t0, t_inicio_download - t0, t_baixou - t_inicio_download, t_extraindo - t_baixou,
            t_pronto - t_extraindo, t1 - t_pronto, pico};
}

// The folder the runner shelved the game in: the one holding the first data file.
fs::path pasta_do_jogo_guardado(const fs::path& pasta_sistema) {
    for (auto it = fs::recursive_directory_iterator(pasta_sistema); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "dados0.bin") return it->path().parent_path();
    }
    throw std::runtime_error("o runner não guardou o jogo em " + pasta_sistema.string());
}

std::string programa(const char* variavel, const std::string& padrao) {
    const char* v = std::getenv(variavel);
    return v && *v ? v : padrao;
}

// The 7-Zip both sides run.
std::string sete_zip() { return programa("TAVIX_BENCH_7ZZ", "7zz"); }

// The machine's load average over 1, 5 and 15 minutes, as uptime shows it.
std::string carga() {
    std::ifstream f("/proc/loadavg");
    std::string um, cinco, quinze;
    f >> um >> cinco >> quinze;
    return um + " " + cinco + " " + quinze;
}

// A 1 Gbit/s line: 10^9 bits per second is 119.2 MiB/s.
constexpr std::uint64_t BYTES_POR_SEGUNDO_DA_LINHA = 119ull * 1024 * 1024;

struct Modo {
    std::string nome;
    std::uint64_t bytes_por_segundo;  // 0: no pacing
};

// The pair's time, and its curl part in `t_curl`.
double curl_e_7zz(const std::string& url, const fs::path& trabalho, double& t_curl) {
    fs::create_directories(trabalho);
    const double t0 = agora_s();
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"curl", "-s", "-f", "-o", (trabalho / "Jogo.7z").string(), url},
          std::vector<std::string>{sete_zip(), "x", "-y", "-o" + (trabalho / "saida").string(),
                                   (trabalho / "Jogo.7z").string()}}) {
        proc::OpcoesProcesso op;
        op.argv = argv;
        op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
        auto r = proc::executar(op, std::chrono::seconds(600));
        if (r.termino.codigo != 0) throw std::runtime_error(argv[0] + " falhou: " + r.saida);
        if (argv[0] == "curl") t_curl = agora_s() - t0;
    }
    return agora_s() - t0;
}

}  // namespace

// N alternating pairs in one mode (the CDN route already set for it); its figures.
void medir_modo(const Modo& modo, int n, const std::vector<std::string>& cmd, const std::string& url,
                const std::string& md5, std::int64_t bytes, const bench::InstalacaoTemporaria& inst) {
    std::cout << "modo " << modo.nome;
    if (modo.bytes_por_segundo)
        std::cout << " (" << bench::fixo(static_cast<double>(modo.bytes_por_segundo) / (1 << 20), 0)
                  << " MiB/s nos dois lados)";
    std::cout << ", carga " << carga() << std::endl;
    std::vector<double> t_runner, t_par, t_curl, t_ini, t_down, t_md5, t_ext, t_fim, razoes, razoes_curl, picos;
    const fs::path par = inst.raiz() / "par";
    // Both sides' results, checked after every pair, outside the timed runs: each side's
    // tree is read before the next preparation removes it.
    std::map<std::string, std::string> arvore_runner, arvore_par;
    // Alternating order, each timed run from the same starting point (see preparar).
    for (int i = 0; i < n; ++i) {
        auto rodar_runner = [&] {
            preparar(par);
            const Fases f = runner(cmd, ambiente(inst.raiz()));
            t_runner.push_back(f.total);
            t_ini.push_back(f.inicio);
            t_fim.push_back(f.fim);
            t_down.push_back(f.download);
            t_md5.push_back(f.md5);
            t_ext.push_back(f.extracao);
            picos.push_back(f.pico_mib);
            arvore_runner = bench::retrato_da_arvore(pasta_do_jogo_guardado(paths::system_dir("ps4")));
            return f;
        };
        auto rodar_par = [&] {
            preparar(par);
            double c = 0;
            t_par.push_back(curl_e_7zz(url, par, c));
            t_curl.push_back(c);
            if (bench::md5(par / "Jogo.7z") != md5) throw std::runtime_error("curl: MD5 diferente do original");
            arvore_par = bench::retrato_da_arvore(par / "saida" / "Jogo");
        };
        Fases f;
        if (i % 2 == 0) {
            f = rodar_runner();
            rodar_par();
        } else {
            rodar_par();
            f = rodar_runner();
        }
        if (arvore_runner.empty() || arvore_runner != arvore_par)
            throw std::runtime_error("o jogo guardado pelo runner difere da árvore do 7zz x");
        razoes.push_back(t_runner.back() / t_par.back());
        razoes_curl.push_back(t_runner.back() / t_curl.back());
        std::cout << "rodada " << i + 1 << ": runner " << bench::fixo(f.total, 2) << " s (início "
                  << bench::fixo(f.inicio, 2) << ", download " << bench::fixo(f.download, 2) << ", md5 "
                  << bench::fixo(f.md5, 2) << ", extração " << bench::fixo(f.extracao, 2) << ", fim "
                  << bench::fixo(f.fim, 2) << "), curl+7zz " << bench::fixo(t_par.back(), 2) << " s (curl "
                  << bench::fixo(t_curl.back(), 2) << " s), razão " << bench::fixo(razoes.back(), 3)
                  << ", runner / curl " << bench::fixo(razoes_curl.back(), 3) << ", pico "
                  << bench::fixo(f.pico_mib, 0) << " MiB" << std::endl;
    }
    const double r = bench::mediana(t_runner), p = bench::mediana(t_par);
    std::cout << "modo " << modo.nome << ", carga " << carga() << "\n"
              << "arquivo: " << bytes << " bytes; resultados conferidos (MD5 do curl, árvore igual à do 7zz)\n"
              << "runner (início ao fim): " << bench::fixo(r, 2) << " s\n"
              << "  início (até o download): " << bench::fixo(bench::mediana(t_ini), 2) << " s\n"
              << "  download: " << bench::fixo(bench::mediana(t_down), 2) << " s\n"
              << "  md5: " << bench::fixo(bench::mediana(t_md5), 2) << " s\n"
              << "  extração: " << bench::fixo(bench::mediana(t_ext), 2) << " s\n"
              << "  fim (pronto até sair): " << bench::fixo(bench::mediana(t_fim), 2) << " s\n"
              << "curl -o + 7zz x: " << bench::fixo(p, 2) << " s (curl " << bench::fixo(bench::mediana(t_curl), 2)
              << " s)\n"
              << "razão runner / par (" << razoes.size() << " pares): mediana "
              << bench::fixo(bench::mediana(razoes), 3) << ", mín "
              << bench::fixo(*std::min_element(razoes.begin(), razoes.end()), 3) << ", máx "
              << bench::fixo(*std::max_element(razoes.begin(), razoes.end()), 3) << "\n"
              << "razão runner / curl -o sozinho: mediana " << bench::fixo(bench::mediana(razoes_curl), 3) << ", mín "
              << bench::fixo(*std::min_element(razoes_curl.begin(), razoes_curl.end()), 3) << ", máx "
              << bench::fixo(*std::max_element(razoes_curl.begin(), razoes_curl.end()), 3) << "\n"
              << "memória do runner (pico): mediana " << bench::fixo(bench::mediana(picos), 0) << " MiB, máx "
              << bench::fixo(*std::max_element(picos.begin(), picos.end()), 0) << " MiB" << std::endl;
}

int main(int argc, char** argv) {
    const int n = bench::numero(argc > 1 ? argv[1] : nullptr, 5);
    const int mib = bench::numero(argc > 2 ? argv[2] : nullptr, 1024);
    const std::string qual = argc > 3 ? argv[3] : "ambos";
    std::vector<Modo> modos;
    if (qual == "loopback" || qual == "ambos") modos.push_back({"loopback", 0});
    if (qual == "linha" || qual == "ambos") modos.push_back({"linha", BYTES_POR_SEGUNDO_DA_LINHA});
    if (modos.empty()) {
        std::cerr << "runner_entrega_bench: modo desconhecido: " << qual << " (loopback, linha ou ambos)" << std::endl;
        return 2;
    }
    try {
        bench::InstalacaoTemporaria inst;
        teste::CatalogoFalso cat;
        const fs::path fonte = inst.raiz() / "fonte";
        std::cout << "fazendo o arquivo de " << mib << " MiB..." << std::endl;
        escrever_conteudo(fonte / "Jogo", mib);
        // No time limit: packing 1 GiB takes more than a minute on a loaded machine.
        bench::rodar({"7zz", "a", "-mx1", "-mmt=on", (inst.raiz() / "Jogo.7z").string(), "Jogo"}, nullptr, fonte);
        fs::remove_all(fonte);
        const fs::path arquivo = inst.raiz() / "Jogo.7z";
        const auto bytes = static_cast<std::int64_t>(fs::file_size(arquivo));

        // The link and the CDN serve the file from the disk, not from memory.
        const std::string url = cat.servidor().url("/cdn/ps4/Jogo.7z");
        const std::string md5 = downloader::compute_md5(arquivo);
        cat.servidor().rota("/getlink.php", teste::json({{"url", url}, {"size", std::to_string(bytes)},
                                                         {"bytes", bytes}, {"md5", md5}}));
        db::EntradaJogo e;
        e.file = "Jogo.7z";
        e.size = bytes;
        db::replace_games("ps4", {e});
        const fs::path rom = fakeroms::ensure_fake_rom(paths::system_dir("ps4"), "ps4", "Jogo.7z");

        if (sete_zip() != "7zz") {
            // The runner takes the tools folder's 7zz before the one on the search path.
            fs::create_directories(paths::UTILITARIOS_DIR);
            fs::copy_file(sete_zip(), paths::UTILITARIOS_DIR / "7zz");
            fs::permissions(paths::UTILITARIOS_DIR / "7zz", fs::perms::owner_all);
        }
        const std::vector<std::string> cmd = {programa("TAVIX_BENCH_RUNNER", TAVIX_RUNNER_EXE),
                                              "-system", "ps4", "-rom", rom.string(), "-sobaixar", "1"};
        for (const Modo& modo : modos) {
            cat.servidor().rota("/cdn/ps4/Jogo.7z",
                                teste::Rota{.cabecalhos = {{"Content-Type", "application/octet-stream"}},
                                            .arquivo = arquivo,
                                            .bytes_por_segundo = modo.bytes_por_segundo});
            medir_modo(modo, n, cmd, url, md5, bytes, inst);
        }
    } catch (const std::exception& e) {
        std::cerr << "runner_entrega_bench: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
