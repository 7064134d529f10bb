#include "tavix_core/seeder_controles.hpp"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::seeder_controles {

namespace {

void log_seeder(const std::string& mensagem) { paths::log("SEEDER", mensagem); }

#define TAVIX_SDL_FUNCOES(X) \
    X(SDL_SetHint)           \
    X(SDL_Init)              \
    X(SDL_NumJoysticks)      \
    X(SDL_JoystickGetDeviceGUID) \
    X(SDL_JoystickNameForIndex)  \
    X(SDL_IsGameController)  \
    X(SDL_Quit)

struct Sdl {
#define TAVIX_PONTEIRO(f) decltype(&::f) f = nullptr;
    TAVIX_SDL_FUNCOES(TAVIX_PONTEIRO)
#undef TAVIX_PONTEIRO
};

// The devices the SDL library at `biblioteca` sees; empty on any failure. The library
// stays loaded: the child ends right after.
nlohmann::ordered_json enumerar(const std::string& biblioteca, bool eden) {
    auto lista = nlohmann::ordered_json::array();
    void* h = ::dlopen(biblioteca.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return lista;
    Sdl sdl;
#define TAVIX_LIGAR(f)                                                   \
    sdl.f = reinterpret_cast<decltype(&::f)>(::dlsym(h, #f));            \
    if (!sdl.f) return lista;
    TAVIX_SDL_FUNCOES(TAVIX_LIGAR)
#undef TAVIX_LIGAR
    sdl.SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (eden) {
        for (const char* dica : {"SDL_JOYSTICK_RAWINPUT", "SDL_JOYSTICK_HIDAPI_XBOX",
                                 "SDL_JOYSTICK_HIDAPI_JOY_CONS"})
            sdl.SDL_SetHint(dica, "0");
    }
    if (sdl.SDL_Init(0x2200) != 0) return lista;
    int n = std::min(sdl.SDL_NumJoysticks(), MAX_DISPOSITIVOS);
    for (int i = 0; i < n; ++i) {
        SDL_JoystickGUID guid = sdl.SDL_JoystickGetDeviceGUID(i);
        static const char* HEX = "0123456789abcdef";
        std::string hex;
        for (unsigned char b : guid.data) {
            hex += HEX[b >> 4];
            hex += HEX[b & 0xF];
        }
        const char* nome = sdl.SDL_JoystickNameForIndex(i);
        nlohmann::ordered_json d;
        d["index"] = i;
        d["guid"] = hex;
        d["name"] = texto::utf8_substituindo(nome ? nome : "");
        d["gc"] = sdl.SDL_IsGameController(i) != 0;
        lista.push_back(std::move(d));
    }
    sdl.SDL_Quit();
    return lista;
}

std::string minusc(const std::string& s) { return texto::minusculas(s); }

std::string texto_do_ajuste(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

}  // namespace

bool atender_flag(const std::vector<std::string>& argumentos) {
    if (argumentos.size() < 4 || argumentos[1] != FLAG_ENUM) return false;
    bool eden = false;
    for (std::size_t i = 4; i < argumentos.size(); ++i) eden = eden || argumentos[i] == MODO_EDEN;
    nlohmann::ordered_json lista;
    try {
        lista = enumerar(argumentos[2], eden);
    } catch (...) {
        lista = nlohmann::ordered_json::array();
    }
    std::string texto = lista.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::ofstream f(argumentos[3], std::ios::binary | std::ios::trunc);
    f << texto;
    f.flush();
    if (!f) throw ErroSeeder("Não foi possível escrever a lista de controles em " + argumentos[3] + ".");
    return true;
}

bool controle_manual(const std::string& sistema) {
    return texto_do_ajuste(db::get_setting("controle_manual_" + minusc(sistema), "")) == "1";
}

void preparar(const std::string& sistema, const std::string& emulador) {
    try {
        std::string s = minusc(sistema);
        std::string chave = s + ".disableautocontrollers";
        if (controle_manual(s)) {
            if (emufix::es_get(chave).value_or("") != "1") emufix::es_set(chave, "1");
            return;
        }
        std::string forcado = texto_do_ajuste(db::get_setting("seeder_autoctrl_forcado", ""));
        std::string emu = minusc(emulador);
        if (emu.empty() || emu == "auto" || emu == "default")
            emu = minusc(emufix::es_get(s + ".emulator").value_or(""));
        // Ryujinx keeps the key as it is; its own input seeding lives elsewhere.
        if (emu == "ryujinx") return;
        if (forcado == s) {
            if (emufix::es_get(chave).value_or("") == "1") emufix::es_set(chave, "0");
            db::set_setting("seeder_autoctrl_forcado", "");
        }
    } catch (const std::exception& e) {
        log_seeder("preparar(" + sistema + ", " + emulador + ") falhou: " + e.what());
    } catch (...) {
        log_seeder("preparar(" + sistema + ", " + emulador + ") falhou");
    }
}

}  // namespace tavix::seeder_controles
