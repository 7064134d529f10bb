/* A stand-in SDL2 library for the controller-enumeration child: it reports two scripted
 * devices, the second without a name and not a game controller. */
#include <SDL2/SDL.h>

static int iniciado = 0;


SDL_bool SDL_SetHint(const char* name, const char* value) {
    (void)name;
    (void)value;
    return SDL_TRUE;
}

int SDL_Init(Uint32 flags) {
    iniciado = (flags == 0x2200);
    return iniciado ? 0 : -1;
}

int SDL_NumJoysticks(void) { return iniciado ? 2 : 0; }

SDL_JoystickGUID SDL_JoystickGetDeviceGUID(int device_index) {
    SDL_JoystickGUID g;
    for (int i = 0; i < 16; ++i) g.data[i] = (Uint8)(device_index * 16 + i);
    return g;
}

const char* SDL_JoystickNameForIndex(int device_index) {
    return device_index == 0 ? "Controle \"Falso\" [1]" : NULL;
}

SDL_bool SDL_IsGameController(int joystick_index) {
    return joystick_index == 0 ? SDL_TRUE : SDL_FALSE;
}

void SDL_Quit(void) { iniciado = 0; }
