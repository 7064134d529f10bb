/* Stands in for an emulator's own copy of SDL2 in the controller-enumeration child: every
 * function forwards to the system's SDL2, and SDL_Init attaches virtual devices, because the
 * real SDL2 sees no device on a test machine.
 *
 * TAVIX_SHIM_CONTROLES lists the devices, separated by ';': "g:<name>" a game controller,
 * "j:<name>" a plain joystick that no mapping knows. Device n gets vendor 0x1234 and product
 * 0x5600 + n. TAVIX_SHIM_SAIDA=<code> makes SDL_Init end the process with that code instead
 * (a library that crashes the child before it answers). TAVIX_SHIM_DICAS names a file that
 * gets one line "<hint>=<value>" per SDL_SetHint.
 *
 * Built a second time with TAVIX_SHIM_TRAVA: SDL_Init then never returns. */
#define _GNU_SOURCE
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* real(const char* nome) {
    static void* h = NULL;
    if (!h) h = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    return h ? dlsym(h, nome) : NULL;
}

#define REAL(nome) ((__typeof__(&nome))real(#nome))

SDL_bool SDL_SetHint(const char* name, const char* value) {
    const char* registro = getenv("TAVIX_SHIM_DICAS");
    if (registro && *registro) {
        FILE* f = fopen(registro, "a");
        if (f) {
            fprintf(f, "%s=%s\n", name, value);
            fclose(f);
        }
    }
    return REAL(SDL_SetHint)(name, value);
}

static void ligar(char tipo, const char* nome, int n) {
    SDL_VirtualJoystickDesc d;
    memset(&d, 0, sizeof d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = tipo == 'g' ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.nbuttons = tipo == 'g' ? 15 : 4;
    d.naxes = tipo == 'g' ? 6 : 2;
    d.nhats = tipo == 'g' ? 0 : 1;
    d.name = nome;
    d.vendor_id = 0x1234;
    d.product_id = (Uint16)(0x5600 + n);
    REAL(SDL_JoystickAttachVirtualEx)(&d);
}

int SDL_Init(Uint32 flags) {
#ifdef TAVIX_SHIM_TRAVA
    for (;;) pause();
#endif
    const char* saida = getenv("TAVIX_SHIM_SAIDA");
    if (saida && *saida) _exit(atoi(saida));
    int r = REAL(SDL_Init)(flags);
    if (r != 0) return r;
    const char* lista = getenv("TAVIX_SHIM_CONTROLES");
    if (!lista) return 0;
    char* copia = strdup(lista);
    int n = 0;
    for (char* resto = copia, *item; (item = strsep(&resto, ";")) != NULL;) {
        if (strlen(item) < 2 || item[1] != ':') continue;
        ligar(item[0], item + 2, n++);
    }
    free(copia);
    return 0;
}

int SDL_NumJoysticks(void) { return REAL(SDL_NumJoysticks)(); }

SDL_JoystickGUID SDL_JoystickGetDeviceGUID(int device_index) {
    return REAL(SDL_JoystickGetDeviceGUID)(device_index);
}

const char* SDL_JoystickNameForIndex(int device_index) {
    return REAL(SDL_JoystickNameForIndex)(device_index);
}

SDL_bool SDL_IsGameController(int joystick_index) { return REAL(SDL_IsGameController)(joystick_index); }

void SDL_Quit(void) { REAL(SDL_Quit)(); }
