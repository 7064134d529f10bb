/*
 * Finds the game controllers that a given SDL library sees and adapts emulator settings and
 * command lines to them. The parent process starts its own executable again with a flag; that
 * child loads the library and writes a JSON list to a temporary file, which the parent reads back
 * under a time limit. The list feeds either the input section of Ryujinx's Config.json or the
 * version digits of the GUID arguments for the yuzu family. Before a launch, `preparar` also
 * settles a console's "disableautocontrollers" key, using the player's manual setting and a mark
 * in the database that records whether this code turned it on.
 */
#include "tavix_core/seeder_controles.hpp"

#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <set>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::seeder_controles {

// SDL hints the child sets to "0" in eden mode. Which SDL driver handles a pad can change the GUID
// reported for it, so the enumeration has to run with the same drivers switched off.
const std::vector<std::string> DICAS_EDEN = {"SDL_JOYSTICK_RAWINPUT", "SDL_JOYSTICK_HIDAPI_XBOX",
                                             "SDL_JOYSTICK_HIDAPI_JOY_CONS"};
// Compared with an emulator name already in lower case, so entries here must be lower case too.
const std::vector<std::string> EMULADORES_YUZU = {"yuzu-early-access", "eden", "suyu",
                                                  "yuzu",              "citron", "sudachi"};

namespace {

namespace proc = plataforma::linux;

// The child's answer is at most 16 small objects; anything larger is not an answer.
constexpr std::uintmax_t LIMITE_RESPOSTA = 1u << 20;
// Setting that holds the lower-case name of the console whose "disableautocontrollers" key
// `preparar` wrote; an empty value means that no console is marked.
constexpr const char* CHAVE_FORCADO = "seeder_autoctrl_forcado";

// One line "[seeder] <message>" appended to controles.log; failures are ignored.
void log_seeder(const std::string& mensagem) {
    try {
        const fs::path arquivo = detail::arquivo_log();
        if (arquivo.empty()) return;
        std::string linha = "[seeder] " + mensagem;
        // Exception texts can span lines; flattening them keeps one record per line in the log.
        std::replace(linha.begin(), linha.end(), '\r', ' ');
        std::replace(linha.begin(), linha.end(), '\n', ' ');
        linha += '\n';
        std::ofstream f(arquivo, std::ios::binary | std::ios::app);
        f << linha;
    } catch (...) {
    }
}

// The longest 64-bit value, "-9223372036854775808", has 20 characters, so 24 are enough.
// `to_chars` writes no terminator, hence the string built from the end pointer.
std::string numero(std::int64_t n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// ---- child side ----

#define TAVIX_SDL_FUNCOES(X) \
    X(SDL_SetHint)           \
    X(SDL_Init)              \
    X(SDL_NumJoysticks)      \
    X(SDL_JoystickGetDeviceGUID) \
    X(SDL_JoystickNameForIndex)  \
    X(SDL_IsGameController)  \
    X(SDL_Quit)

// One pointer for each name in TAVIX_SDL_FUNCOES, typed from the SDL header. The same list drives
// the symbol lookup in `enumerar`, so a function added there is both declared and bound.
struct Sdl {
#define TAVIX_PONTEIRO(f) decltype(&::f) f = nullptr;
    TAVIX_SDL_FUNCOES(TAVIX_PONTEIRO)
#undef TAVIX_PONTEIRO
};

// The devices the SDL library at `biblioteca` sees; empty on any failure. The library
// stays loaded: the child ends right after.
nlohmann::ordered_json enumerar(const std::string& biblioteca, bool eden) {
    // Starting from an array makes each early return serialise as "[]". The parent can thus tell
    // "no devices" from an empty file, which means the child never answered.
    auto lista = nlohmann::ordered_json::array();
    void* h = ::dlopen(biblioteca.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return lista;
    Sdl sdl;
#define TAVIX_LIGAR(f)                                                   \
    sdl.f = reinterpret_cast<decltype(&::f)>(::dlsym(h, #f));            \
    if (!sdl.f) return lista;
    // All symbols are bound before the first SDL call; a library lacking one of them yields the
    // empty list instead of a call through a null pointer.
    TAVIX_SDL_FUNCOES(TAVIX_LIGAR)
#undef TAVIX_LIGAR
    sdl.SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    // These must come before SDL_Init, because SDL consults the driver hints while its joystick
    // subsystem starts.
    if (eden) {
        for (const auto& dica : DICAS_EDEN) sdl.SDL_SetHint(dica.c_str(), "0");
    }
    if (sdl.SDL_Init(0x2200) != 0) return lista;
    // SDL_NumJoysticks returns a negative number on error; the loop then does not run and the list
    // stays empty.
    int n = std::min(sdl.SDL_NumJoysticks(), MAX_DISPOSITIVOS);
    for (int i = 0; i < n; ++i) {
        SDL_JoystickGUID guid = sdl.SDL_JoystickGetDeviceGUID(i);
        static const char* HEX = "0123456789abcdef";
        std::string hex;
        // High nibble first, two digits per byte: 0x5e gives "5e". The 16 bytes make the 32 digits
        // that the GUID helpers demand.
        for (unsigned char b : guid.data) {
            hex += HEX[b >> 4];
            hex += HEX[b & 0xF];
        }
        // SDL may return null for a device without a name. Invalid UTF-8 is replaced here because
        // the name travels as JSON.
        const char* nome = sdl.SDL_JoystickNameForIndex(i);
        nlohmann::ordered_json d;
        // The position in this library's own device order, which `ryujinx_id` later puts in front
        // of the GUID.
        d["index"] = i;
        d["guid"] = hex;
        d["name"] = texto::utf8_substituindo(nome ? nome : "");
        d["gc"] = sdl.SDL_IsGameController(i) != 0;
        lista.push_back(std::move(d));
    }
    sdl.SDL_Quit();
    return lista;
}

// ---- parent side ----

// An empty file made for the child's answer, removed with this object.
struct ArquivoResposta {
    fs::path caminho;
    ArquivoResposta() {
        // mkostemps replaces the X characters in place and creates the file exclusively, so
        // simultaneous enumerations get different names. The 5 is the length of the ".json" suffix
        // it must leave alone. The descriptor is closed at once since the child opens the file by
        // its path.
        std::string modelo = (fs::temp_directory_path() / "tavix_sdl_XXXXXX.json").string();
        const int fd = ::mkostemps(modelo.data(), 5, O_CLOEXEC);
        if (fd < 0) {
            throw fs::filesystem_error("não foi possível criar o arquivo temporário", fs::path(modelo),
                                       std::error_code(errno, std::generic_category()));
        }
        ::close(fd);
        caminho = modelo;
    }
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // may run while another exception is unwinding.
    ~ArquivoResposta() {
        std::error_code ec;
        fs::remove(caminho, ec);
    }
    // A copy would delete the file while the other object still refers to it.
    ArquivoResposta(const ArquivoResposta&) = delete;
    ArquivoResposta& operator=(const ArquivoResposta&) = delete;
};

// A small file read whole: only a regular file, opened without blocking (a FIFO or a device
// at the name is refused), up to LIMITE_RESPOSTA.
std::string ler_limitado(const fs::path& p) {
    try {
        // The file system error is turned into ErroSeeder so that the log says whether the file
        // was too large (EFBIG) or could not be read.
        return controles::ler_arquivo(p, LIMITE_RESPOSTA);
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == EFBIG) throw ErroSeeder("resposta grande demais em " + p.string());
        throw ErroSeeder("não foi possível ler " + p.string() + ": " + e.what());
    }
}

// Text for the log: the exit code when there is one, otherwise the signal that ended the child,
// otherwise "?".
std::string como_rc(const proc::Termino& t) {
    if (t.codigo) return numero(*t.codigo);
    if (t.sinal) return "sinal " + numero(*t.sinal);
    return "?";
}

// ---- GUID helpers ----

// The hex digits of the lower-cased text; none unless there are exactly 32.
std::optional<std::string> so_hex(const std::string& guid) {
    // Separators such as dashes and braces are dropped, so a GUID written with them is accepted as
    // long as 32 hex digits remain.
    std::string r;
    for (char c : texto::minusculas_ascii(guid)) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) r += c;
    }
    if (r.size() != 32) return std::nullopt;
    return r;
}

// Version digits 24-27 of a 32-hex GUID read as a little-endian number; none when they are
// not hex.
std::optional<unsigned> versao_do_guid(const std::string& guid) {
    // Example: digits 24-27 "1101" give lo = 0x11 and hi = 0x01, so the result is 0x0111.
    // Comparing the end pointer rejects a half-valid pair such as "1g", where from_chars stops
    // after one digit.
    if (guid.size() != 32) return std::nullopt;
    unsigned lo = 0, hi = 0;
    const char* p = guid.data() + 24;
    if (std::from_chars(p, p + 2, lo, 16).ptr != p + 2) return std::nullopt;
    if (std::from_chars(p + 2, p + 4, hi, 16).ptr != p + 4) return std::nullopt;
    return lo | (hi << 8);
}

// ---- settings ----

std::string minusc(const std::string& s) { return texto::minusculas(s); }

// Lets a setting stored as a number compare like its text: the JSON number 1 becomes "1", while
// true becomes "true" and does not match "1".
std::string texto_do_ajuste(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

std::string valor_es(const std::string& chave) { return emufix::es_get(chave).value_or(""); }

// The emulator given to the runner, or the console's EmulationStation choice for "auto".
std::string emulador_pedido(const std::string& s, const std::string& emulador) {
    // The console's own setting is taken as it is, so the result can still be "auto" or empty;
    // callers then match none of their emulator names.
    std::string emu = minusc(emulador);
    if (emu.empty() || emu == "auto" || emu == "default") emu = minusc(valor_es(s + ".emulator"));
    return emu;
}

// ---- Ryujinx's file ----

nlohmann::ordered_json ler_config_ryujinx(const fs::path& arquivo) {
    // The size limit of the child's answer applies to this file as well: a configuration above 1
    // MiB raises ErroSeeder and `semear_ryujinx` leaves it alone.
    std::string bytes = ler_limitado(arquivo);
    // A UTF-8 byte order mark is not part of the JSON text, so it is removed before parsing.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
    auto j = leitura_json::ler_ordenado(bytes);
    if (!j) throw ErroSeeder("o arquivo de configuração não é JSON legível");
    return std::move(*j);
}

// The suffix goes after the full name, giving "Config.json.tavixbak" beside the original.
void backup_unico(const fs::path& arquivo) {
    fs::path bak = arquivo;
    bak += ".tavixbak";
    gamelist::copia_unica(arquivo, bak);
}

}  // namespace

namespace detail {

// Key that groups pads of one model, in the byte order of the GUID:
// "030000005e0400008e02000010010000" gives "5e04" + "8e02" = "5e048e02". A text that is not 32
// characters long gives "", which matches no enumerated device because those are stored only with
// full-length GUIDs.
std::string vendor_produto(const std::string& guid) {
    if (guid.size() != 32) return "";
    return texto::minusculas_ascii(guid.substr(8, 4) + guid.substr(16, 4));
}

// An empty path means there is no data folder yet, and `log_seeder` then writes nothing.
fs::path arquivo_log() {
    if (paths::DATA_DIR.empty()) return {};
    return paths::DATA_DIR / "controles.log";
}

}  // namespace detail

// Argument layout shared with `enumerar_com_dll`: 1 is the flag, 2 the library, 3 the answer file,
// and from 4 on the optional eden mode. Changing one side requires changing the other.
bool e_modo_filho(const std::vector<std::string>& argumentos) {
    return argumentos.size() >= 4 && argumentos[1] == FLAG_ENUM;
}

// True means this process was the child and its work is done; false means an ordinary start, with
// nothing touched. A failed enumeration still writes "[]"; an answer file that cannot be written
// raises ErroSeeder.
bool atender_flag(const std::vector<std::string>& argumentos) {
    if (!e_modo_filho(argumentos)) return false;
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
    // Buffered data may fail only when it reaches the file, for instance on a full disk, so the
    // stream is flushed before its state is tested.
    f.flush();
    if (!f) throw ErroSeeder("Não foi possível escrever a lista de controles em " + argumentos[3] + ".");
    return true;
}

// Runs the enumeration in a child so that a crash or hang inside the library cannot take the
// launcher with it. Failures are logged and give an empty list, so the caller cannot tell them
// from having no controllers.
std::vector<Dispositivo> enumerar_com_dll(const std::string& biblioteca, std::chrono::milliseconds limite,
                                          bool eden) {
    try {
        const fs::path caminho(biblioteca);
        // An absolute path that does not exist saves starting a child. A bare library name passes,
        // since dlopen looks it up in the system's search path.
        if (caminho.is_absolute() && !paths::existe(caminho)) return {};
        ArquivoResposta resposta;
        std::error_code ec;
        const fs::path eu = fs::read_symlink("/proc/self/exe", ec);
        if (ec) throw ErroSeeder("executável próprio desconhecido: " + ec.message());
        proc::OpcoesProcesso op;
        op.argv = {eu.string(), FLAG_ENUM, biblioteca, resposta.caminho.string()};
        if (eden) op.argv.push_back(MODO_EDEN);
        op.ambiente = paths::clean_env();
        op.saida = proc::Saida::Descartar;  // no console here: the output is dropped
        proc::Processo filho(op);
        auto termino = filho.esperar(limite);
        if (!termino) {
            // SDL turns SIGTERM into a quit event, so a stuck child only ends by SIGKILL.
            filho.matar();
            throw ErroSeeder("sem resposta em " + numero(limite.count()) + " ms");
        }
        const std::string texto = ler_limitado(resposta.caminho);
        // A child that found nothing writes "[]", so a blank file means it ended before writing;
        // its exit code or signal is logged.
        if (texto::aparar_ascii(texto).empty()) {
            log_seeder("enumerar sem resposta (rc=" + como_rc(*termino) + ")");
            return {};
        }
        auto lido = leitura_json::ler_ordenado(texto);
        if (!lido) throw ErroSeeder("a resposta não é JSON legível");
        auto& json = *lido;
        if (!json.is_array()) throw ErroSeeder("a resposta não é uma lista");
        // The elements are not validated here, so users of the list must check that each one is an
        // object with the fields and types they need.
        return std::vector<Dispositivo>(json.begin(), json.end());
    } catch (const std::exception& e) {
        log_seeder(std::string("enumerar falhou: ") + e.what());
    } catch (...) {
        log_seeder("enumerar falhou: erro desconhecido");
    }
    return {};
}

// Digits 4-7 are where newer SDL versions store a checksum of the device name. Zeroing them makes
// "03008fe55e04..." into "030000005e04...", the form without it.
std::optional<std::string> guid_sem_crc(const std::string& guid) {
    auto h = so_hex(guid);
    if (h) h->replace(4, 4, "0000");
    return h;
}

// A .NET Guid prints its first three fields in reversed byte order and the rest as stored:
// "030000005e0400008e02000010010000" becomes "00000003-045e-0000-8e02-000010010000".
std::optional<std::string> guid_dotnet(const std::string& guid) {
    const auto h = so_hex(guid);
    if (!h) return std::nullopt;
    auto b = [&h](int i) { return h->substr(static_cast<std::size_t>(i) * 2, 2); };
    return b(3) + b(2) + b(1) + b(0) + "-" + b(5) + b(4) + "-" + b(7) + b(6) + "-" + b(8) + b(9) + "-" +
           h->substr(20);
}

std::optional<std::string> ryujinx_id(std::int64_t indice, const std::string& guid) {
    const auto sem = guid_sem_crc(guid);
    if (!sem) return std::nullopt;
    // `guid_sem_crc` returned exactly 32 hex digits, so `guid_dotnet` cannot come back empty here.
    // With index 0 the result looks like "0-00000003-045e-0000-8e02-000010010000".
    return numero(indice) + "-" + *guid_dotnet(*sem);
}

// The reverse of `versao_do_guid`: version 0x0110 is written low byte first as "1001". A zero
// version or a text of another length comes back unchanged, and bits above the low 16 are ignored.
std::string guid_com_versao(const std::string& guid, unsigned versao) {
    if (guid.size() != 32 || versao == 0) return guid;
    static const char* HEX = "0123456789abcdef";
    const unsigned lo = versao & 0xFF, hi = (versao >> 8) & 0xFF;
    std::string r = guid;
    r[24] = HEX[lo >> 4];
    r[25] = HEX[lo & 0xF];
    r[26] = HEX[hi >> 4];
    r[27] = HEX[hi & 0xF];
    return r;
}

nlohmann::ordered_json pro_controller(const std::string& id, const std::string& nome,
                                      const std::string& jogador) {
    using J = nlohmann::ordered_json;
    auto analogico = [](const char* lado, const char* botao) {
        J a;
        a["joystick"] = lado;
        a["invert_stick_x"] = false;
        a["invert_stick_y"] = false;
        a["rotate90_cw"] = false;
        a["stick_button"] = botao;
        return a;
    };
    J e;
    e["left_joycon_stick"] = analogico("Left", "LeftStick");
    e["right_joycon_stick"] = analogico("Right", "RightStick");
    e["deadzone_left"] = 0.1;
    e["deadzone_right"] = 0.1;
    e["range_left"] = 1;
    e["range_right"] = 1;
    e["trigger_threshold"] = 0.5;
    e["motion"] = J{{"motion_backend", "GamepadDriver"}, {"sensitivity", 100}, {"gyro_deadzone", 1},
                    {"enable_motion", true}};
    e["rumble"] = J{{"strong_rumble", 1}, {"weak_rumble", 1}, {"enable_rumble", false}};
    e["led"] = J{{"enable_led", false}, {"turn_off_led", false}, {"use_rainbow", false}, {"led_color", 0}};
    e["left_joycon"] = J{{"button_minus", "Back"},           {"button_l", "LeftShoulder"},
                         {"button_zl", "LeftTrigger"},       {"button_sl", "SingleLeftTrigger0"},
                         {"button_sr", "SingleRightTrigger0"}, {"dpad_up", "DpadUp"},
                         {"dpad_down", "DpadDown"},          {"dpad_left", "DpadLeft"},
                         {"dpad_right", "DpadRight"}};
    // Face buttons are paired by position, not by letter: the lower button is B on a Pro
    // Controller but "A" in SDL's naming, and likewise A with "B", X with "Y" and Y with "X".
    e["right_joycon"] = J{{"button_plus", "Start"},           {"button_r", "RightShoulder"},
                          {"button_zr", "RightTrigger"},      {"button_sl", "SingleLeftTrigger1"},
                          {"button_sr", "SingleRightTrigger1"}, {"button_x", "Y"},
                          {"button_b", "A"},                  {"button_y", "X"},
                          {"button_a", "B"}};
    e["version"] = 1;
    e["backend"] = "GamepadSDL2";
    e["id"] = id;
    e["name"] = nome;
    e["controller_type"] = "ProController";
    e["player_index"] = jogador;
    return e;
}

std::vector<nlohmann::ordered_json> montar_input_config(const std::vector<Dispositivo>& dispositivos) {
    // The type is tested before the value is read, because nlohmann's `get` throws on a mismatch
    // and the list comes from unchecked JSON.
    auto e_controle = [](const Dispositivo& d) {
        return d.is_object() && d.contains("gc") && d["gc"].is_boolean() && d["gc"].get<bool>();
    };
    // Pointers into the caller's vector, which stays unchanged for the whole function.
    std::vector<const Dispositivo*> escolhidos;
    for (const auto& d : dispositivos) {
        if (e_controle(d)) escolhidos.push_back(&d);
    }
    // When SDL knows no mapping for any device, all of them are tried rather than leaving the
    // player without input.
    if (escolhidos.empty()) {
        for (const auto& d : dispositivos) escolhidos.push_back(&d);
    }
    // The cut comes before the entries are checked, so a malformed device still takes up one of
    // the places.
    if (escolhidos.size() > MAX_JOGADORES_RYUJINX) escolhidos.resize(MAX_JOGADORES_RYUJINX);

    std::vector<nlohmann::ordered_json> entradas;
    for (std::size_t p = 0; p < escolhidos.size(); ++p) {
        const Dispositivo& d = *escolhidos[p];
        if (!d.is_object()) continue;
        const auto indice = d.find("index");
        const auto guid = d.find("guid");
        if (indice == d.end() || !indice->is_number_integer() || guid == d.end() || !guid->is_string()) continue;
        const auto id = ryujinx_id(indice->get<std::int64_t>(), guid->get<std::string>());
        // Player numbers follow the position among the chosen devices: with three of them and a
        // bad GUID on the second, the entries are Player1 and Player3.
        if (!id) continue;  // its player number stays used
        std::string nome;
        if (const auto n = d.find("name"); n != d.end() && n->is_string()) nome = n->get<std::string>();
        if (nome.empty()) nome = "Controle";
        entradas.push_back(pro_controller(*id, nome + " (" + numero(indice->get<std::int64_t>()) + ")",
                                          "Player" + numero(static_cast<std::int64_t>(p) + 1)));
    }
    return entradas;
}

// True only once the new configuration was handed over for writing; every false return leaves the
// file as it was. Errors from the backup or the replacement are not caught here and reach the
// caller, which in `preparar` logs them.
bool semear_ryujinx(const std::optional<fs::path>& pasta_opcional,
                    const std::optional<std::vector<Dispositivo>>& dispositivos) {
    const fs::path pasta = pasta_opcional ? *pasta_opcional : paths::EMULATORS_DIR / "ryujinx";
    const fs::path arquivo = pasta / "portable" / "Config.json";
    nlohmann::ordered_json config;
    try {
        config = ler_config_ryujinx(arquivo);
    } catch (const std::exception& e) {
        log_seeder("ryujinx: Config.json ilegível (" + arquivo.string() + "): " + e.what());
        return false;
    }
    if (!config.is_object()) {
        log_seeder("ryujinx: Config.json ilegível (" + arquivo.string() + "): não é um objeto");
        return false;
    }
    const auto lista = dispositivos ? *dispositivos : enumerar_com_dll((pasta / "SDL2.dll").string());
    const auto entradas = montar_input_config(lista);
    // Without a usable controller the existing bindings stay, so launching with the pad unplugged
    // does not wipe them.
    if (entradas.empty()) {
        log_seeder("ryujinx: nenhum controle — config mantida");
        return false;
    }
    // The whole list of bindings is replaced, while the other keys keep their values and their
    // order thanks to ordered_json.
    config["input_config"] = entradas;
    config["use_input_global_config"] = true;
    // The copy must be taken before the replacement, or it would hold the new bindings instead of
    // the player's.
    backup_unico(arquivo);
    gamelist::substituir(arquivo, config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
    std::string ids;
    for (const auto& e : entradas) ids += (ids.empty() ? "" : ", ") + e["id"].get<std::string>();
    log_seeder("ryujinx: " + ids);
    return true;
}

bool controle_manual(const std::string& sistema) {
    return texto_do_ajuste(db::get_setting("controle_manual_" + minusc(sistema), "")) == "1";
}

void set_controle_manual(const std::string& sistema, bool manual) {
    const std::string s = minusc(sistema);
    // Stored outside the try, so a database error here reaches the caller, whereas a failure to
    // update the EmulationStation key is only logged.
    db::set_setting("controle_manual_" + s, manual ? "1" : "");
    try {
        const std::string chave = s + ".disableautocontrollers";
        if (manual) {
            emufix::es_set(chave, "1");
            // From here on the "1" is the player's choice, so the mark goes and `preparar` will
            // not treat the key as its own to give back.
            if (texto_do_ajuste(db::get_setting(CHAVE_FORCADO, "")) == s) db::set_setting(CHAVE_FORCADO, "");
        } else if (valor_es(chave) == "1") {
            // A key holding anything but "1" is left alone, so no entry is added for a console
            // that never had one.
            emufix::es_set(chave, "0");
        }
    } catch (const std::exception& e) {
        log_seeder("set_controle_manual(" + s + ") falhou: " + e.what());
    } catch (...) {
        log_seeder("set_controle_manual(" + s + ") falhou: erro desconhecido");
    }
}

void preparar(const std::string& sistema, const std::string& emulador) {
    try {
        const std::string s = minusc(sistema);
        const std::string chave = s + ".disableautocontrollers";
        // The manual choice wins over everything below: the key is put back to "1" if something
        // changed it, and no Ryujinx configuration is written.
        if (controle_manual(s)) {
            if (valor_es(chave) != "1") emufix::es_set(chave, "1");
            return;
        }
        const std::string forcado = texto_do_ajuste(db::get_setting(CHAVE_FORCADO, ""));
        const std::string emu = emulador_pedido(s, emulador);
        if (emu == "ryujinx") {
            // The console is marked as turned off by us only when the key was written.
            if (semear_ryujinx() && valor_es(chave) != "1") {
                if (emufix::detail::gravar(chave, "1") != emufix::detail::Escrita::Falhou) {
                    db::set_setting(CHAVE_FORCADO, s);
                } else {
                    log_seeder("preparar(" + s + "): " + chave + " não gravado");
                }
            }
            return;
        }
        // Reached with an emulator other than Ryujinx: the console marked earlier gets its
        // automatic controllers back. If the key is no longer "1", someone else changed it, and
        // just the mark is cleared.
        if (forcado == s) {
            // A failed write keeps the mark, so the next launch gives the key back again.
            if (valor_es(chave) == "1" && emufix::detail::gravar(chave, "0") == emufix::detail::Escrita::Falhou) {
                log_seeder("preparar(" + s + "): " + chave + " não devolvido");
                return;
            }
            db::set_setting(CHAVE_FORCADO, "");
        }
    } catch (const std::exception& e) {
        log_seeder("preparar(" + sistema + ", " + emulador + ") falhou: " + e.what());
    } catch (...) {
        log_seeder("preparar(" + sistema + ", " + emulador + ") falhou: erro desconhecido");
    }
}

std::vector<std::string> versionar_guids_para_eden(std::vector<std::string> comando, const std::string& sistema,
                                                   const std::string& emulador) {
    // The loop below edits `comando` in place; after an exception this copy is returned, so a
    // launch never gets a half-changed command line.
    const std::vector<std::string> original = comando;
    try {
        const std::string s = minusc(sistema);
        if (s != "switch" || std::find(comando.begin(), comando.end(), "-p1guid") == comando.end()) return comando;
        const std::string emu = minusc(emulator_prefs::emulador_efetivo(s, emulador_pedido(s, emulador)));
        if (std::find(EMULADORES_YUZU.begin(), EMULADORES_YUZU.end(), emu) == EMULADORES_YUZU.end()) return comando;

        std::map<std::string, std::set<unsigned>> versoes;  // vendor and product -> versions
        // Eden mode applies the DICAS_EDEN hints, so that the versions read here come from the
        // same drivers the emulator uses.
        for (const auto& d : enumerar_com_dll(controles::locais().SDL_DLL.string(), LIMITE_FILHO, true)) {
            if (!d.is_object()) continue;
            const auto g = d.find("guid");
            if (g == d.end() || !g->is_string()) continue;
            const std::string guid = texto::minusculas_ascii(g->get<std::string>());
            if (const auto v = versao_do_guid(guid)) versoes[detail::vendor_produto(guid)].insert(*v);
        }

        bool mudou = false;
        std::vector<std::string> valores;
        // Stopping one short guarantees that a value follows the option, so a trailing "-p2guid"
        // is ignored.
        for (std::size_t i = 0; i + 1 < comando.size(); ++i) {
            const std::string& arg = comando[i];
            if (!arg.starts_with("-p") || !arg.ends_with("guid")) continue;
            std::string& valor = comando[i + 1];
            const auto achado = versoes.find(detail::vendor_produto(valor));
            if (achado != versoes.end()) {
                // Zero carries no version, so it is dropped before counting. The versions {0,
                // 0x0111} leave one candidate, which is written; {0x0110, 0x0111} come from two
                // variants of the same model that cannot be told apart, so the argument stays as
                // it was.
                std::set<unsigned> nao_zero = achado->second;
                nao_zero.erase(0);
                if (nao_zero.size() == 1) {
                    const std::string novo = guid_com_versao(valor, *nao_zero.begin());
                    mudou = mudou || novo != valor;
                    valor = novo;
                }
            }
            // Unchanged values are collected too, so the log line shows the GUIDs of all the
            // players whenever one of them changed.
            valores.push_back(valor);
        }
        if (mudou) {
            std::string juntos;
            for (const auto& v : valores) juntos += (juntos.empty() ? "" : ", ") + v;
            log_seeder("eden: GUID com versão " + juntos);
        }
        return comando;
    } catch (const std::exception& e) {
        log_seeder(std::string("versionar_guids_para_eden falhou: ") + e.what());
    } catch (...) {
        log_seeder("versionar_guids_para_eden falhou: erro desconhecido");
    }
    return original;
}

}  // namespace tavix::seeder_controles
