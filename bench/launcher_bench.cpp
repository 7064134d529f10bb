// Cold start of TAVIX Launcher to its first painted main window with its twelve pages, over
// an install of 50 consoles and 20,000 games (some installed) with their fake ROMs on the disk,
// once with the link proxy reachable (a loopback stand-in) and once unreachable (a closed
// loopback port); then section switching with a virtual game controller.
//
// Each start is a fresh process of this program (`--filho`) that goes through the launcher's
// whole start-up (`executar`, the pages registered by `registrar_tudo`'s registration) with an
// event filter on the main window: the time from the process's start (its start time in
// /proc/self/stat) to the window's first paint event, with the split once the QApplication and
// the guarded block (which runs while the application is made) are both there, after the design
// system and with the window built, and each page's construction time.
// The watchdog then goes on for one more second: the work the start leaves for after the first
// paint must not stall the loop either.
// The background library check runs meanwhile and is not waited for. A watchdog (bench/vigia.hpp)
// runs on the GUI thread from the moment the QApplication exists: its worst lateness up to the
// first paint is how long the start kept the window's event loop from running.
//
// Section switching (`--troca`, one more process): from an RB press on a virtual pad of the
// real SDL2 to the first paint of the page it leads to, for every page, `runs` times round the
// sidebar; medians per page and each page's first entry (the first lap), each with the
// watchdog's worst lateness over its switches.
// Usage: launcher_bench [runs] [language]   (default 10 and Portuguese; DISPLAY must name an X
// server). A language ("pt", "en", "es") is stored in the install as the settings page stores
// the player's choice, before the first start.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <SDL.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QStackedWidget>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "bench/vigia.hpp"
#include "launcher_qt/launcher.hpp"
#include "launcher_qt/registro.hpp"
#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/controle_virtual.hpp"
#include "ui_qt/controle_nav.hpp"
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

// The GUI thread's CPU seconds: on a loaded machine it moves much less than the wall clock.
double cpu_da_thread() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// (key, wall seconds since boot, thread CPU seconds) at each page's construction start, in
// registration order, and both clocks at the end of the registration.
struct InicioDePagina {
    std::string chave;
    double parede;
    double cpu;
};
std::vector<InicioDePagina> inicio_das_paginas;
double fim_do_registro = 0;
double fim_do_registro_cpu = 0;

// "p.<key>=<wall seconds> c.<key>=<CPU seconds>" for each page's construction.
std::string tempos_das_paginas() {
    std::string texto;
    for (std::size_t i = 0; i < inicio_das_paginas.size(); ++i) {
        const bool ultima = i + 1 == inicio_das_paginas.size();
        const double fim = ultima ? fim_do_registro : inicio_das_paginas[i + 1].parede;
        const double fim_cpu = ultima ? fim_do_registro_cpu : inicio_das_paginas[i + 1].cpu;
        texto += " p." + inicio_das_paginas[i].chave + "=" + fixo(fim - inicio_das_paginas[i].parede, 4);
        texto += " c." + inicio_das_paginas[i].chave + "=" + fixo(fim_cpu - inicio_das_paginas[i].cpu, 4);
    }
    return texto;
}

// Catches the main window's first paint, lets the loop see the watchdog's tick that the start
// delayed, prints the split and ends the event loop.
class PrimeiraPintura : public QObject {
public:
    static constexpr int DEPOIS_MS = 1000;
    PrimeiraPintura(double inicio, std::map<std::string, double>& marcos, tavix::bench::Vigia* vigia, QObject* parent)
        : QObject(parent), inicio_(inicio), marcos_(marcos), vigia_(vigia) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (!feito_ && e->type() == QEvent::Paint) {
            feito_ = true;
            const double pintura = agora_desde_boot() - inicio_;
            const double cpu = cpu_da_thread();
            QTimer::singleShot(0, qApp, [this, pintura, cpu] {
                const double pior = vigia_ ? vigia_->fim() : -1;
                // The work the start left for after the first paint runs now: the watchdog
                // goes on for DEPOIS_MS more (the online start, at 3 s, is not in it).
                if (vigia_) vigia_->inicio();
                QTimer::singleShot(DEPOIS_MS, qApp, [this, pintura, cpu, pior] {
                    const double depois = vigia_ ? vigia_->fim() : -1;
                    std::printf(
                        "RESULTADO bloco=%s aplicar=%s janela=%s pintura=%s cpu_pintura=%s vigia=%s depois=%s%s\n",
                        fixo(marcos_["bloco"], 4).c_str(), fixo(marcos_["aplicar"], 4).c_str(),
                        fixo(marcos_["janela"], 4).c_str(), fixo(pintura, 4).c_str(), fixo(cpu, 4).c_str(),
                        fixo(pior, 1).c_str(), fixo(depois, 1).c_str(), tempos_das_paginas().c_str());
                    std::fflush(stdout);
                    QApplication::exit(0);
                });
            });
        }
        return QObject::eventFilter(o, e);
    }

private:
    double inicio_;
    std::map<std::string, double>& marcos_;
    tavix::bench::Vigia* vigia_;
    bool feito_ = false;
};

// The real registration, timing each page.
void registrar_medindo(tavix::ui::Janela& j, tavix::media_proxy::MediaProxyServer* proxy) {
    tavix::launcher::detail::antes_de_fazer_pagina() = [](const QString& chave) {
        inicio_das_paginas.push_back({chave.toStdString(), agora_desde_boot(), cpu_da_thread()});
    };
    tavix::launcher::detail::registrar_paginas(j, proxy);
    fim_do_registro = agora_desde_boot();
    fim_do_registro_cpu = cpu_da_thread();
}

int filho(char* programa) {
    const double inicio = inicio_do_processo();
    static std::map<std::string, double> marcos;
    static tavix::bench::Vigia* vigia = nullptr;  // made with the QApplication, left to the process's end
    tavix::launcher::registrar_tudo();
    auto& g = tavix::launcher::ganchos();
    g.marco = [inicio](std::string_view etapa) {
        marcos[std::string(etapa)] = agora_desde_boot() - inicio;
        if (etapa == "aplicacao" && !vigia) {
            vigia = new tavix::bench::Vigia;
            vigia->inicio();
        }
    };
    g.registrar_paginas = [inicio](tavix::ui::Janela& j, tavix::media_proxy::MediaProxyServer* proxy) {
        j.installEventFilter(new PrimeiraPintura(inicio, marcos, vigia, &j));
        registrar_medindo(j, proxy);
    };
    g.iniciar_online = nullptr;  // the online start comes 3 s later and is not measured here
    char* argv[] = {programa, nullptr};
    return tavix::launcher::executar(1, argv);
}

// ---- Section switching ----

// A function of the SDL2 library `h`, or null.
template <typename F>
F sdl_funcao(void* h, const char* nome) {
    return h ? reinterpret_cast<F>(::dlsym(h, nome)) : nullptr;
}

// Notes the first paint of the page that is waited for.
class PinturaDaPagina : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint && o == esperada && !pintada) pintada = true;
        return QObject::eventFilter(o, e);
    }
    QObject* esperada = nullptr;
    bool pintada = false;
};

// Runs the event loop until `feito` or `ms` pass; false on time-out.
template <typename F>
bool esperar(F feito, int ms) {
    QElapsedTimer t;
    t.start();
    while (!feito()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

int trocas(char* programa, int voltas) {
    tavix::launcher::registrar_tudo();
    auto& g = tavix::launcher::ganchos();
    static PinturaDaPagina* pintura = nullptr;
    g.registrar_paginas = [voltas](tavix::ui::Janela& j, tavix::media_proxy::MediaProxyServer* proxy) {
        const tavix::controles::Locais locais = tavix::teste::fixar_locais_de_teste(tavix::paths::ROOT_DIR);
        tavix::launcher::detail::registrar_paginas(j, proxy);
        pintura = new PinturaDaPagina(&j);
        for (const auto& [_, p] : j.telas) p->installEventFilter(pintura);
        QTimer::singleShot(1500, &j, [&j, voltas, locais] {
            j.activateWindow();
            tavix::controles::listar();  // SDL's controller subsystems run from here on
            // The SDL2 the core opened at run time: this program does not link it, so that its
            // start loads what the launcher's own start loads.
            void* sdl = ::dlopen(locais.SDL_DLL.c_str(), RTLD_NOW | RTLD_NOLOAD);
            const auto SDL_JoystickAttachVirtualEx = sdl_funcao<decltype(&::SDL_JoystickAttachVirtualEx)>(
                sdl, "SDL_JoystickAttachVirtualEx");
            const auto SDL_JoystickOpen = sdl_funcao<decltype(&::SDL_JoystickOpen)>(sdl, "SDL_JoystickOpen");
            const auto SDL_JoystickSetVirtualButton =
                sdl_funcao<decltype(&::SDL_JoystickSetVirtualButton)>(sdl, "SDL_JoystickSetVirtualButton");
            const auto SDL_GetError = sdl_funcao<decltype(&::SDL_GetError)>(sdl, "SDL_GetError");
            if (!SDL_JoystickAttachVirtualEx || !SDL_JoystickOpen || !SDL_JoystickSetVirtualButton || !SDL_GetError) {
                std::fprintf(stderr, "SDL2 do núcleo não encontrada: %s\n", locais.SDL_DLL.c_str());
                QApplication::exit(1);
                return;
            }
            SDL_VirtualJoystickDesc d{};
            d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
            d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
            d.nbuttons = 15;
            d.naxes = 6;
            d.name = "Pad de Medida";
            const int indice = SDL_JoystickAttachVirtualEx(&d);
            SDL_Joystick* pad = indice >= 0 ? SDL_JoystickOpen(indice) : nullptr;
            if (!pad) {
                std::fprintf(stderr, "controle virtual: %s\n", SDL_GetError());
                QApplication::exit(1);
                return;
            }
            constexpr int RB = SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
            esperar([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 5000);
            esperar([] { return false; }, 300);  // the pad is listed by the next polls
            j.mostrar(QStringLiteral("inicio"));
            std::map<std::string, std::vector<double>> ms;
            std::map<std::string, double> pior;
            tavix::bench::Vigia vigia;
            const std::size_t n = tavix::ui::SECOES.size();
            for (int v = 0; v < voltas; ++v) {
                for (std::size_t i = 1; i <= n; ++i) {
                    const char* chave = tavix::ui::SECOES[i % n].chave;
                    pintura->esperada = j.telas.at(QString::fromLatin1(chave));
                    pintura->pintada = false;
                    vigia.inicio();
                    QElapsedTimer t;
                    t.start();
                    SDL_JoystickSetVirtualButton(pad, RB, 1);
                    if (!esperar([] { return pintura->pintada; }, 3000)) {
                        std::fprintf(stderr, "a página %s não apareceu depois de RB\n", chave);
                        QApplication::exit(1);
                        return;
                    }
                    ms[chave].push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
                    pior[chave] = std::max(pior[chave], vigia.fim());
                    SDL_JoystickSetVirtualButton(pad, RB, 0);
                    esperar([] { return false; }, 3 * tavix::ui::NavegacaoControle::INTERVALO_MS);
                }
            }
            std::printf("TROCA");
            for (const auto& s : tavix::ui::SECOES) std::printf(" %s=%s", s.chave, fixo(mediana(ms[s.chave]), 2).c_str());
            for (const auto& s : tavix::ui::SECOES) std::printf(" vigia.%s=%s", s.chave, fixo(pior[s.chave], 1).c_str());
            for (const auto& s : tavix::ui::SECOES) std::printf(" primeira.%s=%s", s.chave, fixo(ms[s.chave].front(), 2).c_str());
            std::printf("\n");
            std::fflush(stdout);
            QApplication::exit(0);
        });
    };
    g.iniciar_online = nullptr;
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


// One fresh process of this program with `args`; its output, or none when it failed.
std::optional<std::string> rodar_filho(const char* programa, const fs::path& raiz, std::vector<std::string> args) {
    proc::OpcoesProcesso op;
    op.argv = {programa};
    op.argv.insert(op.argv.end(), args.begin(), args.end());
    op.saida = proc::Saida::Capturar;
    auto env = tavix::paths::clean_env();
    env["TAVIX_RAIZ"] = raiz.string();
    for (const char* v : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
        if (const char* valor = std::getenv(v)) env[v] = valor;
    op.ambiente = env;
    const auto ex = proc::executar(op, std::chrono::seconds(300));
    if (!ex.termino.sucesso()) {
        std::fprintf(stderr, "%s falhou:\n%s\n", args.front().c_str(), ex.saida.c_str());
        return std::nullopt;
    }
    return ex.saida;
}

// The "name=value" pairs after `marca` in `saida`.
std::vector<std::pair<std::string, double>> pares(const std::string& saida, const std::string& marca) {
    std::vector<std::pair<std::string, double>> r;
    const auto pos = saida.find(marca + " ");
    if (pos == std::string::npos) return r;
    std::istringstream linha(saida.substr(pos + marca.size() + 1, saida.find('\n', pos) - pos - marca.size() - 1));
    std::string par;
    while (linha >> par) {
        const auto igual = par.find('=');
        if (igual == std::string::npos) break;
        r.emplace_back(par.substr(0, igual), numero_real(par.substr(igual + 1)));
    }
    return r;
}

// `rodadas` cold starts; prints the medians. False when a run failed.
bool partidas(const char* programa, const fs::path& raiz, int rodadas, const char* caso) {
    std::map<std::string, std::vector<double>> series;
    for (int r = 0; r < rodadas; ++r) {
        const auto saida = rodar_filho(programa, raiz, {"--filho"});
        const auto lidos = saida ? pares(*saida, "RESULTADO") : decltype(pares("", "")){};
        if (lidos.empty()) {
            std::fprintf(stderr, "rodada %d sem resultado\n", r);
            return false;
        }
        for (const auto& [nome, v] : lidos) series[nome].push_back(v);
    }
    std::printf("\nproxy %s: medianas de %d rodadas, segundos desde o início do processo:\n", caso, rodadas);
    for (const char* etapa : {"bloco", "aplicar", "janela", "pintura"})
        std::printf("  %-8s %s\n", etapa, fixo(mediana(series[etapa]), 3).c_str());
    std::printf("  construção de cada página (ms, mediana; relógio / CPU da thread da interface):\n");
    double soma = 0, soma_cpu = 0;
    for (const char* chave : tavix::launcher::ORDEM_DE_REGISTRO) {
        const double ms = mediana(series[std::string("p.") + chave]) * 1000;
        const double cpu = mediana(series[std::string("c.") + chave]) * 1000;
        soma += ms;
        soma_cpu += cpu;
        std::printf("    %-11s %7s %7s\n", chave, fixo(ms, 1).c_str(), fixo(cpu, 1).c_str());
    }
    std::printf("    %-11s %7s %7s\n", "(total)", fixo(soma, 1).c_str(), fixo(soma_cpu, 1).c_str());
    const double total = mediana(series["pintura"]);
    const auto& p = series["pintura"];
    const auto& vigia = series["vigia"];
    std::printf("  primeira pintura: %s s (mín. %s, máx. %s; meta ≤ 0,3 s): %s%s; CPU da thread da interface até ela: %s s\n",
                fixo(total, 3).c_str(), fixo(*std::min_element(p.begin(), p.end()), 3).c_str(),
                fixo(*std::max_element(p.begin(), p.end()), 3).c_str(), total <= 0.3 ? "ok" : "ACIMA",
                tavix::bench::Vigia::texto(mediana(vigia)).c_str(), fixo(mediana(series["cpu_pintura"]), 3).c_str());
    std::printf("  vigia, pior atraso do início à primeira pintura em cada rodada (ms):");
    for (double v : vigia) std::printf(" %s", fixo(v, 1).c_str());
    std::printf("\n");
    const auto& depois = series["depois"];
    // The median of the runs, as for the start: one run's hiccup on a busy machine is in the list.
    std::printf("  vigia, pior atraso no 1 s depois da primeira pintura (ms; meta ≤ 50, mediana):%s; máx. %s; rodadas:",
                tavix::bench::Vigia::texto(mediana(depois)).c_str(),
                fixo(*std::max_element(depois.begin(), depois.end()), 1).c_str());
    for (double v : depois) std::printf(" %s", fixo(v, 1).c_str());
    std::printf("\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--filho") return filho(argv[0]);
    if (argc > 2 && std::string(argv[1]) == "--troca") return trocas(argv[0], tavix::bench::numero(argv[2], 10));
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "launcher_bench: DISPLAY não definido (use xvfb-run)\n");
        return 2;
    }
    const int rodadas = tavix::bench::numero(argc > 1 ? argv[1] : nullptr, 10);
    tavix::bench::InstalacaoTemporaria inst;
    montar_instalacao();
    std::printf("instalação: %d consoles, %d jogos (1 em %d instalado)\n", SISTEMAS, SISTEMAS * JOGOS_POR_SISTEMA,
                INSTALADO_A_CADA);
    if (argc > 2) {
        const std::string lingua = argv[2];
        const auto linguas = tavix::i18n::available_languages();
        if (std::find(linguas.begin(), linguas.end(), lingua) == linguas.end()) {
            std::fprintf(stderr, "launcher_bench: língua desconhecida \"%s\" (pt, en ou es)\n", lingua.c_str());
            return 2;
        }
        tavix::i18n::persist_language(lingua);
    }
    std::printf("língua: %s\n", tavix::db::get_setting("language", "pt (nenhuma guardada)").get<std::string>().c_str());

    bool ok = true;
    {
        // Reachable: the loopback link proxy, with the consoles' listings.
        tavix::teste::CatalogoFalso catalogo;
        for (int s = 0; s < SISTEMAS; ++s) catalogo.console("sis" + std::to_string(s), nlohmann::json::array());
        catalogo.escrever_bootstrap();
        ok = partidas(argv[0], inst.raiz(), rodadas, "alcançável") && ok;

        const auto saida = rodar_filho(argv[0], inst.raiz(), {"--troca", std::to_string(rodadas)});
        const auto lidos = saida ? pares(*saida, "TROCA") : decltype(pares("", "")){};
        if (lidos.empty()) {
            ok = false;
        } else {
            std::printf("\ntroca de seção (RB no controle virtual até a primeira pintura da página), mediana de %d:\n",
                        rodadas);
            std::map<std::string, double> pior, primeira;
            for (const auto& [chave, v] : lidos) {
                if (chave.rfind("vigia.", 0) == 0) pior[chave.substr(6)] = v;
                if (chave.rfind("primeira.", 0) == 0) primeira[chave.substr(9)] = v;
            }
            for (const auto& [chave, ms] : lidos) {
                if (chave.find('.') != std::string::npos) continue;
                std::printf("  %-11s %s ms %s; primeira entrada %s ms %s%s\n", chave.c_str(), fixo(ms, 1).c_str(),
                            ms < 100 ? "ok" : "ACIMA de 100 ms", fixo(primeira[chave], 1).c_str(),
                            primeira[chave] < 100 ? "ok" : "ACIMA de 100 ms", tavix::bench::Vigia::texto(pior[chave]).c_str());
            }
        }
    }
    // Unreachable: a loopback port where nothing listens.
    {
        std::ofstream(tavix::paths::BOOTSTRAP_FILE)
            << R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "chave-de-medida"})";
    }
    ok = partidas(argv[0], inst.raiz(), rodadas, "inalcançável") && ok;
    return ok ? 0 : 1;
}
