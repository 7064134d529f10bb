#pragma once
// Controller tests: a virtual SDL device attached to the same SDL2 the core opened at run
// time (header only: the support library does not link SDL2, the tests that include this
// do), and the controller layer's locations inside a temporary install.
#include <SDL.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tavix_core/controles.hpp"

namespace tavix::teste {

struct ControleVirtual {
    int indice = -1;
    SDL_JoystickID instancia = -1;
    SDL_Joystick* j = nullptr;  // the test's own handle, for moving its inputs
};

// SDL matches an added mapping only against GUIDs that carry a vendor and a product id.
inline ControleVirtual ligar(const char* nome, int botoes, int eixos, int hats, bool controle_de_jogo = false,
                             Uint16 fabricante = 0, Uint16 produto = 0) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = controle_de_jogo ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.nbuttons = static_cast<Uint16>(botoes);
    d.naxes = static_cast<Uint16>(eixos);
    d.nhats = static_cast<Uint16>(hats);
    d.name = nome;
    d.vendor_id = fabricante;
    d.product_id = produto;
    ControleVirtual v;
    v.indice = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(v.indice, 0) << SDL_GetError();
    v.instancia = SDL_JoystickGetDeviceInstanceID(v.indice);
    v.j = SDL_JoystickOpen(v.indice);
    EXPECT_NE(v.j, nullptr) << SDL_GetError();
    return v;
}

// Detaches every virtual device still attached, so the next case of the same binary starts
// without any; fixtures call it from TearDown.
inline void desligar_virtuais() {
    if (SDL_WasInit(SDL_INIT_JOYSTICK) == 0) return;
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) {
        if (SDL_JoystickIsVirtual(i)) {
            EXPECT_EQ(SDL_JoystickDetachVirtual(i), 0) << SDL_GetError();
        }
    }
    SDL_PumpEvents();
}

// The controller layer's files inside the install at `raiz` (core initialised on it), with
// the system's SDL2; fixed for the process.
controles::Locais fixar_locais_de_teste(const std::filesystem::path& raiz);

}  // namespace tavix::teste
