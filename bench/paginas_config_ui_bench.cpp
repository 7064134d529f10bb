// Cost of three settings pages of the launcher, in milliseconds (medians).
//   paginas_config_ui_bench [rodadas]
// - Emulators page with 40 consoles that have installed games, each with a theme logo: the
//   construction (no rows yet), the first entry with the logos drawn (cache emptied; the rows
//   come over several turns, watched to the last), a later entry with nothing changed (rows
//   kept) and the rows made again on screen.
// - Saves page entries with 30 units holding 20,000 files in all: the first visit lists them at
//   once and a worker measures (watched until the sizes arrive); a later one shows the last
//   measure and measures again on a worker; the list after an action is listed at once and
//   measured on a worker (watched until the measure lands).
// - Settings page: the first entry with 50 consoles on screen (the downloads tab's two choices
//   per console are made then).
// - Graphics page construction, the hardware reading included (this machine's reading, and a
//   Steam Deck tree through the Linux reader).
// Goal: every entry under 100 ms. The construction times are printed for the start-up sum.
// Runs on the offscreen platform (see paginas_config_ui_bench.sh).
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tavix_core/video_prefs.hpp"
#include "bench/vigia.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/arvore_hardware.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/tela_config.hpp"
#include "ui_qt/tela_emuladores.hpp"
#include "ui_qt/tela_graficos.hpp"
#include "ui_qt/tela_saves.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;

void preparar_emuladores(int consoles) {
    const fs::path es = paths::EMULATIONSTATION_DIR / ".emulationstation";
    std::string sistemas = "<?xml version=\"1.0\"?>\n<systemList>\n";
    for (int i = 0; i < consoles; ++i) {
        const std::string s = "console" + std::to_string(i);
        sistemas += "  <system><name>" + s +
                    "</name><emulators><emulator name=\"libretro\"><cores><core>a</core><core>b</core></cores>"
                    "</emulator><emulator name=\"sozinho" + std::to_string(i % 3) + "\" /></emulators></system>\n";
        db::upsert_system(s, 1);
        db::replace_games(s, {db::EntradaJogo{"jogo.bin", "Jogo", 1, false, std::nullopt}});
        db::set_game_installed(s, "jogo.bin", true, 1, "/jogos/" + s + ".bin");
        teste::escrever_arquivo(es / "themes" / "es-theme-tavix" / "_inc" / "logosClassic" / (s + ".svg"),
                                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"240\" height=\"80\">"
                                "<rect width=\"240\" height=\"80\" rx=\"12\" fill=\"#7c3aed\"/>"
                                "<circle cx=\"40\" cy=\"40\" r=\"30\" fill=\"#f97316\"/>"
                                "<path d=\"M90 20 L220 20 L200 60 L110 60 Z\" fill=\"#ec4899\"/></svg>");
    }
    sistemas += "</systemList>\n";
    teste::escrever_arquivo(es / "es_systems.cfg", sistemas);
    teste::escrever_arquivo(es / "es_features.cfg",
                            "<?xml version=\"1.0\"?>\n<features><emulator name=\"libretro\">"
                            "<feature name=\"Video Driver\" value=\"video_driver\"><choice name=\"OpenGL\" value=\"gl\"/>"
                            "<choice name=\"Vulkan\" value=\"vulkan\"/></feature></emulator>"
                            "<emulator name=\"sozinho0\"><feature name=\"Controls\" value=\"disableautocontrollers\">"
                            "<choice value=\"1\"/></feature></emulator></features>\n");
    teste::escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
    emulator_prefs::limpar_cache();
    otimizador::emulador::limpar_cache();
}

void preparar_saves(int unidades, int arquivos) {
    const fs::path raiz = paths::ROOT_DIR / "saves";
    for (int i = 0; i < arquivos; ++i) {
        const int u = i % unidades;
        teste::escrever_arquivo(raiz / ("sistema" + std::to_string(u)) / ("sub" + std::to_string(i % 7)) /
                                    ("save" + std::to_string(i) + ".srm"),
                                std::string(64 + i % 512, 's'));
    }
}

// The watchdog's companion on a shared machine: the most CPU time the GUI thread spent between
// two ticks of a 10 ms timer, so a turn that is late only because other processes held the
// CPU is told from a turn that really works long.
class VigiaCpu {
public:
    VigiaCpu() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(bench::Vigia::INTERVALO_MS);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const double agora = cpu_ms();
            pior_ = std::max(pior_, agora - ultimo_);
            ultimo_ = agora;
        });
    }
    void inicio() {
        if (!timer_.isActive()) timer_.start();
        pior_ = 0;
        ultimo_ = cpu_ms();
    }
    double pior() const { return pior_; }
    static double cpu_ms() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    }

private:
    QTimer timer_;
    double ultimo_ = 0;
    double pior_ = 0;
};

// Runs the event loop until `pronto` holds (checked every millisecond), at most `limite_ms`.
// Unlike QTest::qWaitFor, which sleeps between its checks and so delays the watchdog's timer
// by itself, the loop here only waits for events.
bool esperar(const std::function<bool()>& pronto, int limite_ms = 60000) {
    if (pronto()) return true;
    QEventLoop laco;
    QTimer sonda;
    sonda.setInterval(1);
    QObject::connect(&sonda, &QTimer::timeout, &laco, [&] {
        if (pronto()) laco.quit();
    });
    QTimer::singleShot(limite_ms, &laco, &QEventLoop::quit);
    sonda.start();
    laco.exec();
    return pronto();
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = bench::numero(argc >= 2 ? argv[1] : nullptr, 7);
    paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    bench::Vigia vigia;
    double v_construcao_emu = 0, v_entrada_emu = 0, v_construcao_saves = 0, v_entrada_saves = 0, v_maquina = 0,
           v_deck = 0;

    // Emulators: 40 consoles with logos. The rows come with the first entry, over several
    // turns of the event loop: the watch lasts until the last row is made and laid out.
    preparar_emuladores(40);
    auto esperar_linhas = [](ui::TelaEmuladores& t) {
        if (!esperar([&] { return !t.montando(); })) std::fprintf(stderr, "as linhas não terminaram\n");
        QApplication::processEvents();
    };
    const double construcao_emu = bench::mediana_de(rodadas, [&] {
        double ms = 0;
        {
            ms = vigia.medir(v_construcao_emu, [] { ui::TelaEmuladores t; });
        }
        QApplication::processEvents();
        return ms;
    });
    VigiaCpu vigia_cpu;
    double v_primeira_emu = 0, ms_ate_linhas = 0, cpu_primeira_emu = 0, cpu_vista = 0;
    std::vector<double> ate_linhas;
    const double primeira_emu = bench::mediana_de(rodadas, [&] {
        ui::detail::limpar_logos();
        ui::TelaEmuladores t;
        t.resize(1280, 800);
        QElapsedTimer relogio;
        vigia.inicio();
        vigia_cpu.inicio();
        relogio.start();
        // As the window shows a page: made current (shown), then its entry hook.
        const double ms = bench::medir([&] {
            t.show();
            t.ao_entrar();
        });
        esperar_linhas(t);
        ate_linhas.push_back(static_cast<double>(relogio.nsecsElapsed()) / 1e6);
        v_primeira_emu = std::max(v_primeira_emu, vigia.fim());
        cpu_primeira_emu = std::max(cpu_primeira_emu, vigia_cpu.pior());
        if (t.linhas.size() != 40) std::fprintf(stderr, "esperava 40 linhas, vieram %zu\n", t.linhas.size());
        return ms;
    });
    std::sort(ate_linhas.begin(), ate_linhas.end());
    ms_ate_linhas = ate_linhas[ate_linhas.size() / 2];
    ui::TelaEmuladores emuladores;
    emuladores.ao_entrar();
    esperar_linhas(emuladores);
    if (emuladores.linhas.size() != 40) std::fprintf(stderr, "esperava 40 linhas, vieram %zu\n", emuladores.linhas.size());
    const double entrada_emu = bench::mediana_de(rodadas, [&] {
        const double ms = vigia.medir(v_entrada_emu, [&] { emuladores.ao_entrar(); });
        QApplication::processEvents();
        return ms;
    });
    if (emuladores.montando() || emuladores.linhas.size() != 40)
        std::fprintf(stderr, "a entrada sem mudança refez as linhas\n");
    // The rows made again (a choice stored elsewhere) with the page on screen: made, polished
    // and laid out over several turns; the watch lasts until the last one.
    double v_entrada_vista = 0;
    emuladores.resize(1280, 800);
    emuladores.show();
    QApplication::processEvents();
    const double entrada_vista = bench::mediana_de(rodadas, [&] {
        vigia.inicio();
        vigia_cpu.inicio();
        const double ms = bench::medir([&] { emuladores.montar(); });
        esperar_linhas(emuladores);
        v_entrada_vista = std::max(v_entrada_vista, vigia.fim());
        cpu_vista = std::max(cpu_vista, vigia_cpu.pior());
        return ms;
    });
    if (emuladores.linhas.size() != 40) std::fprintf(stderr, "esperava 40 linhas, vieram %zu\n", emuladores.linhas.size());
    emuladores.hide();
    const double lista = bench::mediana_de(rodadas, [] { return bench::medir([] { ui::detail::sistemas_com_escolhas(); }); });
    bench::imprimir("emuladores, só a lista de consoles (core)", lista);
    const double leituras = bench::mediana_de(rodadas, [] {
        return bench::medir([] {
            for (const auto& s : ui::detail::sistemas_com_escolhas()) {
                emulator_prefs::get_emulador(s);
                emulator_prefs::get_nucleo(s);
                video_prefs::get_video(s, emulator_prefs::emulador_efetivo(s));
                seeder_controles::controle_manual(s);
            }
        });
    });
    bench::imprimir("emuladores, leituras das escolhas guardadas (core)", leituras);
    bench::imprimir("emuladores, construção (sem linhas)", construcao_emu, v_construcao_emu);
    bench::imprimir("emuladores, primeira entrada à vista com 40 logos (a primeira leva de linhas)", primeira_emu,
                    v_primeira_emu);
    std::printf("  até a última das 40 linhas: %s ms; mais CPU da thread entre dois tiques: %s ms\n",
                bench::fixo(ms_ate_linhas, 1).c_str(), bench::fixo(cpu_primeira_emu, 1).c_str());
    bench::imprimir("emuladores, entrada sem mudança (linhas mantidas)", entrada_emu, v_entrada_emu);
    bench::imprimir("emuladores, linhas refeitas com a página à vista (a primeira leva)", entrada_vista,
                    v_entrada_vista);
    std::printf("  mais CPU da thread entre dois tiques: %s ms\n", bench::fixo(cpu_vista, 1).c_str());

    // Settings: the first entry on screen with 50 consoles (the downloads tab's rows are made
    // over the turns after the first entry), watched until the last row.
    for (int i = 0; i < 10; ++i) db::upsert_system("outro" + std::to_string(i), 0);  // with the 40 above
    double v_config = 0, cpu_config = 0;
    std::size_t consoles_config = 0;
    const double construcao_config = bench::mediana_de(rodadas, [&] {
        return bench::medir([] { ui::TelaConfig t; });
    });
    const double entrada_config = bench::mediana_de(rodadas, [&] {
        ui::TelaConfig t;
        t.resize(1280, 800);
        vigia.inicio();
        vigia_cpu.inicio();
        const double ms = bench::medir([&] {
            t.show();
            t.ao_entrar();
        });
        if (!esperar([&] { return !t.montando_downloads(); })) std::fprintf(stderr, "os consoles não terminaram\n");
        v_config = std::max(v_config, vigia.fim());
        cpu_config = std::max(cpu_config, vigia_cpu.pior());
        consoles_config = t.por_sistema.size();
        return ms;
    });
    if (consoles_config != 50) std::fprintf(stderr, "esperava 50 consoles, vieram %zu\n", consoles_config);
    bench::imprimir("configurações, construção", construcao_config);
    bench::imprimir("configurações, primeira entrada à vista com 50 consoles", entrada_config, v_config);
    std::printf("  mais CPU da thread entre dois tiques: %s ms\n", bench::fixo(cpu_config, 1).c_str());

    // Saves: 30 units, 20,000 files.
    preparar_saves(30, 20000);
    ui::TelaSaves tela_saves;
    const double construcao_saves = vigia.medir(v_construcao_saves, [] { ui::TelaSaves t; });
    // First visit of a new page: the units listed, their measure left to a worker; the watch
    // lasts until the measure has arrived and the list was rebuilt with it.
    double v_primeira_saves = 0;
    const double primeira_saves = bench::mediana_de(rodadas, [&] {
        ui::TelaSaves t;
        vigia.inicio();
        const double ms = bench::medir([&] { t.ao_entrar(); });
        if (!esperar([&] { return t.tarefas_rodando() == 0; })) std::fprintf(stderr, "a medida não terminou\n");
        v_primeira_saves = std::max(v_primeira_saves, vigia.fim());
        if (t.status->text().contains(ui::tx(ui::TelaSaves::MEDINDO)))
            std::fprintf(stderr, "a medida não chegou: %s\n", t.status->text().toStdString().c_str());
        return ms;
    });
    const double entrada_saves = bench::mediana_de(rodadas, [&] {
        const double ms = vigia.medir(v_entrada_saves, [&] { tela_saves.ao_entrar(); });
        QApplication::processEvents();
        return ms;
    });
    if (tela_saves.cartoes.size() != 30) std::fprintf(stderr, "esperava 30 unidades, vieram %zu\n", tela_saves.cartoes.size());
    // The list after an action (a copy, a restore, another destination): listed at once, the
    // new measure on a worker; the watch lasts until it has landed.
    double v_depois_acao = 0;
    const double depois_acao = bench::mediana_de(rodadas, [&] {
        vigia.inicio();
        const double ms = bench::medir([&] { tela_saves.montar(); });
        if (!esperar([&] { return tela_saves.tarefas_rodando() == 0; })) std::fprintf(stderr, "a medida não terminou\n");
        v_depois_acao = std::max(v_depois_acao, vigia.fim());
        return ms;
    });
    if (tela_saves.status->text().contains(ui::tx(ui::TelaSaves::MEDINDO)) || tela_saves.cartoes.size() != 30)
        std::fprintf(stderr, "a medida depois da ação não chegou: %s\n", tela_saves.status->text().toStdString().c_str());
    bench::imprimir("saves, construção", construcao_saves, v_construcao_saves);
    bench::imprimir("saves, primeira entrada com 30 unidades e 20.000 arquivos (medida no fundo)", primeira_saves,
                    v_primeira_saves);
    bench::imprimir("saves, entrada seguinte com 30 unidades e 20.000 arquivos", entrada_saves, v_entrada_saves);
    bench::imprimir("saves, lista depois de uma ação (medida no fundo)", depois_acao, v_depois_acao);

    // Graphics: this machine, then a Steam Deck tree.
    const double graficos_maquina =
        bench::mediana_de(rodadas, [&] { return vigia.medir(v_maquina, [] { ui::TelaGraficos t; }); });
    teste::PastaTemporaria base("tavix-bench-hw");
    teste::ArvoreHardware arvore(base.caminho());
    arvore.steam_deck();
    ui::detail::leitura_hardware_graficos = [r = arvore.raizes] { return plataforma::linux::hardware::ler(r); };
    const double graficos_deck =
        bench::mediana_de(rodadas, [&] { return vigia.medir(v_deck, [] { ui::TelaGraficos t; }); });
    ui::detail::leitura_hardware_graficos = {};
    bench::imprimir("gráficos, construção com a leitura desta máquina", graficos_maquina, v_maquina);
    bench::imprimir("gráficos, construção com a árvore do Steam Deck", graficos_deck, v_deck);
    std::printf("construções somadas (emuladores + saves + gráficos desta máquina): %s ms\n",
                bench::fixo(construcao_emu + construcao_saves + graficos_maquina, 1).c_str());
    std::printf("vigia: pior atraso do relógio de 10 ms em todas as ações medidas: %s ms%s\n",
                bench::fixo(vigia.pior_de_todos(), 1).c_str(),
                vigia.pior_de_todos() > bench::Vigia::LIMITE_MS ? " (TRAVOU acima de 50 ms)" : "");
    return 0;
}
