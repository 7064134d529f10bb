// Loose-file adoption and the installed-games search on a file console, at two sizes.
//
//   adocao_bench [small=1000] [large=20000] [rounds=3]
//
// The console folder holds `n` files directly: one disc index (with its track) per 200
// games, one real loose file per 50 games (each the uncompressed copy of a catalogue game,
// so each is adopted), and 16-byte fake ROMs for the rest. The catalogue has `n` rows and
// the gamelist one entry per row. Printed, as medians over the rounds (each round on a
// fresh console):
//   - `arquivos_soltos_para_adotar` (reads only) at both sizes and the ratio;
//   - the first `procurar_jogos_no_disco` (adopts every real loose file) at both sizes and
//     the ratio;
//   - a second `procurar_jogos_no_disco` on the large console, which adopts nothing, and
//     whether it left the gamelist and every row untouched.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/adocao.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/reparos.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

const std::string SISTEMA = "psx";

double segundos_desde(Relogio::time_point t0) {
    return std::chrono::duration<double>(Relogio::now() - t0).count();
}

void escrever(const fs::path& p, const std::string& conteudo) {
    std::ofstream(p, std::ios::binary) << conteudo;
}

struct Console {
    int adotaveis = 0;
};

// A fresh console of `n` files with a catalogue and gamelist of `n` games. `rodada` makes
// the names unique so no row of an earlier round carries over.
Console montar(int n, int rodada) {
    const fs::path sd = paths::system_dir(SISTEMA);
    fs::remove_all(sd);
    fs::create_directories(sd);
    const std::string prefixo = "R" + std::to_string(rodada) + " Jogo ";
    std::vector<db::EntradaJogo> linhas;
    linhas.reserve(static_cast<std::size_t>(n));
    std::string lista = "<?xml version=\"1.0\"?>\n<gameList>\n";
    Console c;
    int arquivos = 0;
    for (int i = 0; arquivos < n; ++i) {
        const std::string base = prefixo + std::to_string(i) + " (USA)";
        db::EntradaJogo e;
        e.file = base + ".7z";
        e.size = 1000 + i;
        linhas.push_back(e);
        const std::string fake = fakeroms::fake_rom_name(SISTEMA, e.file);
        lista += "\t<game>\n\t\t<path>./" + fake + "</path>\n\t\t<name>" + base + "</name>\n\t</game>\n";
        if (i % 200 == 199 && arquivos + 2 <= n) {
            escrever(sd / (base + ".cue"), "FILE \"" + base + " (Track 1).bin\" BINARY\n");
            escrever(sd / (base + " (Track 1).bin"), std::string(64, 't'));
            arquivos += 2;
        } else if (i % 50 == 49) {
            escrever(sd / (base + ".chd"), std::string(64, 'r'));
            ++c.adotaveis;
            ++arquivos;
        } else {
            fakeroms::create_fake_rom(sd / fake);
            ++arquivos;
        }
    }
    lista += "</gameList>\n";
    db::replace_games(SISTEMA, linhas);
    escrever(gamelist::caminho(sd), lista);
    return c;
}

struct Medida {
    double listar = 0;
    double procurar = 0;
};

Medida medir(int n, int rodada) {
    const Console c = montar(n, rodada);
    Medida m;
    auto t0 = Relogio::now();
    const auto soltos = adocao::arquivos_soltos_para_adotar(SISTEMA);
    m.listar = segundos_desde(t0);
    t0 = Relogio::now();
    const auto r = reparos::procurar_jogos_no_disco();
    m.procurar = segundos_desde(t0);
    if (static_cast<int>(soltos.size()) != c.adotaveis || r.adotados != c.adotaveis) {
        std::fprintf(stderr, "n=%d: %zu listados e %d adotados, esperados %d\n", n, soltos.size(), r.adotados,
                     c.adotaveis);
        std::exit(1);
    }
    return m;
}

struct Retrato {
    std::string gamelist;
    std::vector<std::string> linhas;
    bool operator==(const Retrato&) const = default;
};

Retrato retratar() {
    Retrato r;
    std::ifstream in(gamelist::caminho(paths::system_dir(SISTEMA)), std::ios::binary);
    r.gamelist.assign(std::istreambuf_iterator<char>(in), {});
    for (const auto& j : db::games_for_system(SISTEMA)) {
        r.linhas.push_back(j.file + "|" + (j.installed ? "1" : "0") + "|" + std::to_string(j.disk_size) + "|" +
                           j.real_path.value_or("") + "|" + (j.has_fake ? "1" : "0"));
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int pequeno = bench::numero(argc > 1 ? argv[1] : nullptr, 1000);
    const int grande = bench::numero(argc > 2 ? argv[2] : nullptr, 20000);
    const int rodadas = bench::numero(argc > 3 ? argv[3] : nullptr, 3);
    bench::InstalacaoTemporaria instalacao;

    std::vector<double> listar_p, listar_g, procurar_p, procurar_g;
    int rodada = 0;
    for (int i = 0; i < rodadas; ++i) {
        const Medida p = medir(pequeno, rodada++);
        listar_p.push_back(p.listar);
        procurar_p.push_back(p.procurar);
        const Medida g = medir(grande, rodada++);
        listar_g.push_back(g.listar);
        procurar_g.push_back(g.procurar);
    }

    // The large console as the last round left it: everything adoptable is adopted.
    const fs::path lista = gamelist::caminho(paths::system_dir(SISTEMA));
    const auto antes = retratar();
    const auto tempo_antes = fs::last_write_time(lista);
    const auto t0 = Relogio::now();
    const auto r = reparos::procurar_jogos_no_disco();
    const double segunda = segundos_desde(t0);
    const bool intacto = r.total() == 0 && retratar() == antes && fs::last_write_time(lista) == tempo_antes;

    const auto ms = [](double s) { return bench::fixo(s * 1000, 1) + " ms"; };
    const double lp = bench::mediana(listar_p), lg = bench::mediana(listar_g);
    const double pp = bench::mediana(procurar_p), pg = bench::mediana(procurar_g);
    const std::string fator = bench::fixo(static_cast<double>(grande) / pequeno, 1) + "x";
    std::printf("arquivos: %d e %d (%s), rodadas: %d\n", pequeno, grande, fator.c_str(), rodadas);
    std::printf("arquivos_soltos_para_adotar: %s / %s  razão %sx\n", ms(lp).c_str(), ms(lg).c_str(),
                bench::fixo(lg / lp, 1).c_str());
    std::printf("procurar_jogos_no_disco:     %s / %s  razão %sx\n", ms(pp).c_str(), ms(pg).c_str(),
                bench::fixo(pg / pp, 1).c_str());
    std::printf("segunda procura (%d arquivos): %s, nada mudou: %s\n", grande, ms(segunda).c_str(),
                intacto ? "sim" : "NÃO");
    return intacto ? 0 : 1;
}
