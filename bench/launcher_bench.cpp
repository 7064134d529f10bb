// Cold start of TAVIX Launcher to its first painted main window, over an install of 50
// consoles and 20,000 games (some installed) with their fake ROMs on the disk.
//
// Each run is a fresh process of this program (`--filho`) that goes through the launcher's
// whole start-up (`executar`) with an event filter on the main window: the time from the
// process's start (its start time in /proc/self/stat) to the window's first paint event, with
// the split at the end of the guarded block, after the design system and with the window
// built. The background library check runs meanwhile and is not waited for.
// Usage: launcher_bench [runs]   (default 10; DISPLAY must name an X server)
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "launcher_qt/launcher.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "ui_qt/janela.hpp"

namespace {

namespace fs = std::filesystem;
namespace proc = tavix::plataforma::linux;
using tavix::bench::fixo;
using tavix::bench::mediana;

constexpr int SISTEMAS = 50;
constexpr int JOGOS_POR_SISTEMA = 400;
constexpr int INSTALADO_A_CADA = 20;  // one game in 20 is installed

double numero_real(const std::string& texto) {
    double v = 0;
    std::from_chars(texto.data(), texto.data() + texto.size(), v);
    return v;
}

// Seconds since boot now, and at this process's start.
double agora_desde_boot() {
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double inicio_do_processo() {
    std::ifstream f("/proc/self/stat");
    std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces) start after the last ')'.
    std::istringstream resto(texto.substr(texto.rfind(')') + 2));
    std::string campo;
    for (int i = 3; i <= 22 && resto >> campo; ++i) {
        if (i == 22) return numero_real(campo) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return agora_desde_boot();
}

// Catches the main window's first paint, prints the split and ends the event loop.
class PrimeiraPintura : public QObject {
public:
    PrimeiraPintura(double inicio, std::map<std::string, double>& marcos, QObject* parent)
        : QObject(parent), inicio_(inicio), marcos_(marcos) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!feito_ && e->type() == QEvent::Paint) {
            feito_ = true;
            const double pintura = agora_desde_boot() - inicio_;
            std::printf("RESULTADO bloco=%s aplicar=%s janela=%s pintura=%s\n", fixo(marcos_["bloco"], 4).c_str(),
                        fixo(marcos_["aplicar"], 4).c_str(), fixo(marcos_["janela"], 4).c_str(),
                        fixo(pintura, 4).c_str());
            std::fflush(stdout);
            QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
        }
        return QObject::eventFilter(o, e);
    }

private:
    double inicio_;
    std::map<std::string, double>& marcos_;
    bool feito_ = false;
};

int filho(char* programa) {
    const double inicio = inicio_do_processo();
    static std::map<std::string, double> marcos;
    auto& g = tavix::launcher::ganchos();
    g.marco = [inicio](std::string_view etapa) { marcos[std::string(etapa)] = agora_desde_boot() - inicio; };
    g.registrar_paginas = [inicio](tavix::ui::Janela& j, tavix::media_proxy::MediaProxyServer*) {
        j.installEventFilter(new PrimeiraPintura(inicio, marcos, &j));
    };
    char* argv[] = {programa, nullptr};
    return tavix::launcher::executar(1, argv);
}

void montar_instalacao() {
    const std::string falso = "TAVIX_FAKE_ROM";
    for (int s = 0; s < SISTEMAS; ++s) {
        const std::string sistema = "sis" + std::to_string(s);
        std::vector<tavix::db::EntradaJogo> jogos;
        for (int i = 0; i < JOGOS_POR_SISTEMA; ++i) {
            tavix::db::EntradaJogo e;
            e.file = "Jogo " + std::to_string(i) + ".zip";
            e.name = "Jogo " + std::to_string(i);
            e.size = 1 << 20;
            jogos.push_back(e);
        }
        tavix::db::replace_games(sistema, jogos);
        tavix::db::upsert_system(sistema, JOGOS_POR_SISTEMA);
        const fs::path pasta = tavix::paths::system_dir(sistema);
        fs::create_directories(pasta);
        for (int i = 0; i < JOGOS_POR_SISTEMA; ++i) {
            const std::string file = "Jogo " + std::to_string(i) + ".zip";
            if (i % INSTALADO_A_CADA == 0) {
                const fs::path real = pasta / file;
                std::ofstream(real, std::ios::binary) << std::string(4096, 'J');
                tavix::db::set_game_installed(sistema, file, true, 4096, real.string());
            } else {
                tavix::fakeroms::ensure_fake_rom(pasta, sistema, file);
                tavix::db::set_game_fake(sistema, file, true);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--filho") return filho(argv[0]);
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "launcher_bench: DISPLAY não definido (use xvfb-run)\n");
        return 2;
    }
    const int rodadas = tavix::bench::numero(argc > 1 ? argv[1] : nullptr, 10);
    tavix::bench::InstalacaoTemporaria inst;
    montar_instalacao();
    std::printf("instalação: %d consoles, %d jogos (1 em %d instalado)\n", SISTEMAS, SISTEMAS * JOGOS_POR_SISTEMA,
                INSTALADO_A_CADA);

    std::map<std::string, std::vector<double>> series;
    for (int r = 0; r < rodadas; ++r) {
        proc::OpcoesProcesso op;
        op.argv = {argv[0], "--filho"};
        op.saida = proc::Saida::Capturar;
        auto env = tavix::paths::clean_env();
        env["TAVIX_RAIZ"] = inst.raiz().string();
        for (const char* v : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
            if (const char* valor = std::getenv(v)) env[v] = valor;
        op.ambiente = env;
        const auto ex = proc::executar(op, std::chrono::seconds(60));
        const auto pos = ex.saida.find("RESULTADO ");
        if (pos == std::string::npos || !ex.termino.sucesso()) {
            std::fprintf(stderr, "rodada %d falhou:\n%s\n", r, ex.saida.c_str());
            return 1;
        }
        std::istringstream linha(ex.saida.substr(pos + 10));
        std::string par;
        while (linha >> par) {
            const auto igual = par.find('=');
            if (igual == std::string::npos) break;
            series[par.substr(0, igual)].push_back(numero_real(par.substr(igual + 1)));
        }
    }
    std::printf("medianas de %d rodadas, segundos desde o início do processo:\n", rodadas);
    for (const char* etapa : {"bloco", "aplicar", "janela", "pintura"})
        std::printf("  %-8s %s\n", etapa, fixo(mediana(series[etapa]), 3).c_str());
    const double total = mediana(series["pintura"]);
    std::printf("primeira pintura: %s s (meta ≤ 1 s): %s\n", fixo(total, 3).c_str(), total <= 1.0 ? "ok" : "ACIMA");
    return 0;
}
