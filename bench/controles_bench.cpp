// Polling the controllers, as the launcher does every 33 ms on its GUI thread, against a bare
// loop of the SDL calls that one poll wraps.
//
//   controles_bench [calls=20000] [rounds=7]
//
// Four virtual devices are attached to the real SDL2 (two game controllers, two plain
// joysticks) and opened once. Ours: controles::ler_estados (lock, pump, flush, device count,
// instance ids, readings of the open devices, snapshot records). Bare: the same pump, flush,
// count, ids and readings through SDL directly on handles held by the loop. Each side runs
// `rounds` times over `calls` calls; the medians per call and their ratio are printed.
#include <SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tavix_core/controles.hpp"
#include "bench/comum.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;

namespace {

struct Dispositivo {
    SDL_Joystick* j = nullptr;
    SDL_GameController* g = nullptr;
};

int ligar(const char* nome, bool controle_de_jogo) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = controle_de_jogo ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.nbuttons = controle_de_jogo ? 15 : 12;
    d.naxes = controle_de_jogo ? 6 : 4;
    d.nhats = controle_de_jogo ? 0 : 1;
    d.name = nome;
    return SDL_JoystickAttachVirtualEx(&d);
}

// One poll done by hand: what ler_estados asks of SDL for already open devices.
double leitura_nua(const std::vector<Dispositivo>& ds) {
    SDL_PumpEvents();
    SDL_FlushEvents(0, 0xFFFFFFFFu);
    const int n = std::min(SDL_NumJoysticks(), 16);
    double soma = 0;
    for (int i = 0; i < n; ++i) soma += SDL_JoystickGetDeviceInstanceID(i);
    for (const auto& d : ds) {
        if (d.g) {
            for (int b = 0; b < 15; ++b) soma += SDL_GameControllerGetButton(d.g, static_cast<SDL_GameControllerButton>(b));
            for (int a = 0; a < 6; ++a) soma += SDL_GameControllerGetAxis(d.g, static_cast<SDL_GameControllerAxis>(a)) / 32767.0;
        } else {
            for (int b = 0; b < 12; ++b) soma += SDL_JoystickGetButton(d.j, b);
            soma += SDL_JoystickGetHat(d.j, 0);
            soma += SDL_JoystickGetAxis(d.j, 0) / 32767.0 + SDL_JoystickGetAxis(d.j, 1) / 32767.0;
        }
    }
    return soma;
}

}  // namespace

int main(int argc, char** argv) {
    const int chamadas = bench::numero(argc > 1 ? argv[1] : nullptr, 20000);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 7);
    bench::InstalacaoTemporaria instalacao;
    if (!controles::sdl_disponivel()) {
        std::fprintf(stderr, "SDL2 indisponível\n");
        return 2;
    }
    controles::listar();  // starts SDL's controller subsystems
    std::vector<Dispositivo> ds;
    const char* nomes[] = {"Pad A", "Pad B", "Stick C", "Stick D"};
    for (int k = 0; k < 4; ++k) {
        const bool gc = k < 2;
        const int i = ligar(nomes[k], gc);
        if (i < 0) {
            std::fprintf(stderr, "dispositivo virtual recusado: %s\n", SDL_GetError());
            return 2;
        }
        Dispositivo d;
        if (gc) {
            d.g = SDL_GameControllerOpen(i);
        } else {
            d.j = SDL_JoystickOpen(i);
        }
        ds.push_back(d);
    }
    if (controles::ler_estados().size() != 4) {
        std::fprintf(stderr, "ler_estados não viu os quatro dispositivos\n");
        return 2;
    }

    std::vector<double> t_nosso, t_nu;
    double sorvedouro = 0;
    for (int r = 0; r < rodadas; ++r) {
        auto t0 = Relogio::now();
        for (int c = 0; c < chamadas; ++c) sorvedouro += static_cast<double>(controles::ler_estados().size());
        t_nosso.push_back(std::chrono::duration<double, std::micro>(Relogio::now() - t0).count() / chamadas);
        t0 = Relogio::now();
        for (int c = 0; c < chamadas; ++c) sorvedouro += leitura_nua(ds);
        t_nu.push_back(std::chrono::duration<double, std::micro>(Relogio::now() - t0).count() / chamadas);
    }
    const double a = bench::mediana(t_nosso), b = bench::mediana(t_nu);
    std::printf("ler_estados com 4 dispositivos virtuais, %d chamadas, mediana de %d rodadas\n", chamadas, rodadas);
    std::printf("  tavix  ler_estados:        %s µs por chamada\n", bench::fixo(a, 2).c_str());
    std::printf("  SDL    chamadas nuas:      %s µs por chamada\n", bench::fixo(b, 2).c_str());
    std::printf("  razão tavix / SDL:         %s\n", bench::fixo(a / b, 2).c_str());
    std::printf("  fatia do intervalo de 33 ms: %s %%\n", bench::fixo(a / 33000.0 * 100.0, 3).c_str());
    if (sorvedouro < 0) std::printf("%f\n", sorvedouro);
    controles::encerrar();
    return 0;
}
