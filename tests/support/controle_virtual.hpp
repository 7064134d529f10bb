#pragma once
// A virtual SDL device attached to the same SDL2 the core opened at run time, for tests
// that link SDL2 themselves (header only: the support library does not link SDL2).
#include <SDL.h>
#include <gtest/gtest.h>

namespace tavix::teste {

struct ControleVirtual {
    int indice = -1;
    SDL_JoystickID instancia = -1;
    SDL_Joystick* j = nullptr;  // the test's own handle, for moving its inputs
};

// SDL matches an added mapping only against GUIDs that carry a vendor and a product id.
inline ControleVirtual ligar_virtual(const char* nome, int botoes, int eixos, int hats,
                                     Uint16 fabricante = 0, Uint16 produto = 0) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_UNKNOWN;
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

}  // namespace tavix::teste
