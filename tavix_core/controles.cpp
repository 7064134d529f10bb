/*
 * Finds game controllers through an SDL library bound at run time, reads their state, and keeps
 * the merged mapping list and EmulationStation's input file up to date. Reads go through
 * `iniciar`, which loads the library, starts SDL and feeds it the merged list. Opened handles live
 * in one process-wide state, keyed by SDL instance and guarded by a recursive lock, until
 * `encerrar`. File writes go through `gravar_com_trava`, and an edited input file is parsed again
 * before it replaces the old one. At launch, `argumentos_de_lancamento` joins the two halves: it
 * lists the pads, adds missing blocks and builds the player arguments.
 */
#include "tavix_core/controles.hpp"

#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::controles {

namespace {

// ---- SDL2 bound at run time ----

// Every SDL function this module calls; each pointer takes its type from SDL's own
// declaration, so a wrong signature cannot compile.
#define TAVIX_FUNCOES_SDL(X)                                                               \
    X(SDL_Init) X(SDL_QuitSubSystem) X(SDL_SetHint) X(SDL_PumpEvents) X(SDL_FlushEvents)    \
    X(SDL_NumJoysticks) X(SDL_JoystickGetDeviceGUID) X(SDL_JoystickGetGUIDString)           \
    X(SDL_JoystickNameForIndex) X(SDL_JoystickPathForIndex)                                 \
    X(SDL_JoystickGetDeviceInstanceID) X(SDL_JoystickOpen) X(SDL_JoystickClose)             \
    X(SDL_JoystickNumButtons) X(SDL_JoystickNumHats) X(SDL_JoystickNumAxes)                 \
    X(SDL_JoystickGetButton) X(SDL_JoystickGetHat) X(SDL_JoystickGetAxis)                   \
    X(SDL_IsGameController) X(SDL_GameControllerTypeForIndex)                               \
    X(SDL_GameControllerMappingForDeviceIndex) X(SDL_GameControllerOpen)                    \
    X(SDL_GameControllerClose) X(SDL_GameControllerGetButton) X(SDL_GameControllerGetAxis)  \
    X(SDL_GameControllerAddMappingsFromRW) X(SDL_GameControllerAddMapping)                  \
    X(SDL_GameControllerGetJoystick) X(SDL_RWFromFile) X(SDL_free)

// One null pointer per name in the list above. The same list drives the symbol lookup in
// `carregar_agora`, so a function added there is both declared here and required at load time.
struct Sdl {
#define TAVIX_PONTEIRO(nome) decltype(&::nome) nome = nullptr;
    TAVIX_FUNCOES_SDL(TAVIX_PONTEIRO)
#undef TAVIX_PONTEIRO
};

// Written as a number: 0x200 is the joystick bit and 0x2000 the game controller bit. The same
// value must go to `SDL_Init` and to `SDL_QuitSubSystem`, since SDL counts holds per subsystem.
constexpr Uint32 SUBSISTEMAS = 0x2200;  // joystick | game controller
// SDL axes run from -32768 to 32767, so full positive travel gives exactly 1.0 and full negative
// travel a hair below -1.0. Callers must not assume a strict [-1, 1].
constexpr double ESCALA = 32767.0;

// One opened device. `controle_de_jogo` tells which SDL type `handle` really points to, so the two
// are set together and each cast depends on it. There is no destructor: the handle is released
// through `fechar`.
struct Aberto {
    void* handle = nullptr;
    bool controle_de_jogo = false;
    // Taken when the device was opened; its button, axis and hat counts bound the loops that later
    // read the handle.
    Controle descricao;
};

// Process state. The library is loaded once (never retried); everything else is guarded
// by `trava`.
struct EstadoDoProcesso {
    // Lets one thread do the load while other callers wait for it to end.
    std::once_flag carga;
    std::atomic<int> fase{0};  // the load: 0 not asked, 1 running, 2 ended
    void* biblioteca = nullptr;
    // Set last by `carregar_agora`; the pointers in `f` may be called only once this is true.
    bool carregado = false;
    Sdl f;
    // True while the joystick and game controller subsystems are held; `encerrar` gives them back
    // only then.
    bool ativo = false;
    bool eventos = false;  // the event layer held alone, between the two parts of the start
    // Keyed by SDL instance id and not by device index, because an index shifts when another pad
    // is unplugged while the instance id stays with its connection.
    std::map<std::int32_t, Aberto> abertos;
    // Recursive because the public calls nest: `ler_cru` calls `ler_estados`, which reaches
    // `listar`, and each of them locks it again on the same thread.
    std::recursive_mutex trava;
    // Separate from `trava` so that the background load, which asks for the locations without
    // holding `trava`, does not have to wait for a controller read in progress.
    std::mutex trava_locais;
    // Empty until the install folder is known; afterwards it keeps the first computed value unless
    // `fixar_locais` replaces it.
    std::optional<Locais> locais;
};

// Function-local static, so the first caller builds it, with the language making that step
// thread-safe.
EstadoDoProcesso& estado() {
    static EstadoDoProcesso* e = new EstadoDoProcesso;  // never destroyed: a daemon thread may still poll
    return *e;
}

void log(const std::string& mensagem) { paths::log(TAG, mensagem); }

// Runs inside `call_once`. It fills a local table and copies it to the process state after the
// last symbol is found, so a library that lacks one function leaves `carregado` false and no
// half-filled table behind.
void carregar_agora() {
    auto& e = estado();
    const fs::path caminho = locais().SDL_DLL;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps
    // this SDL's symbols from being used to resolve those of libraries loaded afterwards.
    void* h = ::dlopen(caminho.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* erro = ::dlerror();
        log("SDL2 indisponível (" + caminho.string() + "): " + (erro ? erro : "não abriu"));
        return;
    }
    Sdl f;
    std::string faltando;
// Keeps the first missing name for the log. The lookup goes on through the rest of the list, which
// costs little and needs no early exit from the macro.
#define TAVIX_LIGAR(nome)                                                       \
    f.nome = reinterpret_cast<decltype(f.nome)>(::dlsym(h, #nome));             \
    if (!f.nome && faltando.empty()) faltando = #nome;
    TAVIX_FUNCOES_SDL(TAVIX_LIGAR)
#undef TAVIX_LIGAR
    if (!faltando.empty()) {
        log("SDL2 indisponível (" + caminho.string() + "): função ausente: " + faltando);
        ::dlclose(h);
        return;
    }
    e.biblioteca = h;
    e.f = f;
    // Last on purpose of order: whoever sees this true must find the handle and the table in
    // place.
    e.carregado = true;
}

// Loads the library in the calling thread, or waits for the thread already loading it, and tells
// whether SDL can be used. A call made before the install is known returns before touching the
// once flag, so a later call can still load.
bool carregar() {
    auto& e = estado();
    if (locais().SDL_DLL.empty()) return false;  // the install is not known yet
    int nada = 0;
    // Moves 0 to 1 and leaves other values alone: when `sdl_em_carga` has already claimed the
    // load, the phase is 1 by now and stays so.
    e.fase.compare_exchange_strong(nada, 1);
    try {
        std::call_once(e.carga, carregar_agora);
    } catch (...) {
    }
    // Reached on success and on failure alike; the phase says that the load ended, and `carregado`
    // says how.
    e.fase.store(2);
    return e.carregado;
}

// The first part of SDL's start: the hints, then its event layer (the costlier half). Held
// once between `iniciar_aos_passos` calls; the controller layers' start takes it over.
bool iniciar_eventos() {
    auto& e = estado();
    // Taking a second hold would leave SDL's event layer running after `encerrar`, which releases
    // a single one.
    if (e.eventos) return true;
    auto& f = e.f;
    // SDL would otherwise take SIGINT and SIGTERM for itself and turn them into a quit event
    // nobody here reads: the program would then ignore a logout's or a kill's request to end.
    f.SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "1");
    // Without this hint SDL drops joystick input while no window of the program has the focus.
    f.SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    f.SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "0");
    f.SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "0");
    f.SDL_SetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS", "0");
    if (f.SDL_Init(SDL_INIT_EVENTS) != 0) {
        log("SDL_Init falhou");
        return false;
    }
    e.eventos = true;
    return true;
}

// Starts SDL's controller subsystems when they are not running; false without SDL.
bool iniciar() {
    auto& e = estado();
    // The library comes first: until `carregar` returns true the pointers used below are null.
    if (!carregar()) return false;
    if (e.ativo) return true;
    if (!iniciar_eventos()) return false;
    auto& f = e.f;
    // The result is kept and examined after the event hold is released, so a failed start does not
    // leave that hold behind.
    const int r = f.SDL_Init(SUBSISTEMAS);
    // The controller layers hold the event layer themselves: the hold taken by the first part
    // goes, so that `encerrar` shuts SDL down as far as before.
    f.SDL_QuitSubSystem(SDL_INIT_EVENTS);
    e.eventos = false;
    if (r != 0) {
        log("SDL_Init falhou");
        return false;
    }
    // Set before the mapping list is tried: without the list SDL still runs with its built-in
    // mappings, so a missing or refused list is not a failed start.
    e.ativo = true;
    if (const auto db = arquivo_db()) {
        // SDL opens the file this descriptor holds, checked first: whatever the name leads to
        // by then, SDL never waits on a FIFO nor reads a device.
        const int fd = ::open(db->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st{};
        // The checks are made on the open descriptor, not on the name, so they describe the very
        // file that is read next. A descriptor below zero skips `fstat` and goes to the log
        // branch.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uintmax_t>(st.st_size) <= LIMITE_ARQUIVO) {
            // Names the descriptor itself, for example "/proc/self/fd/7". It must therefore stay
            // open until SDL has finished reading, which is why the close comes after this block.
            const std::string pelo_descritor = "/proc/self/fd/" + std::to_string(fd);
            if (SDL_RWops* rw = f.SDL_RWFromFile(pelo_descritor.c_str(), "rb")) {
                // The 1 hands `rw` over to SDL, which closes it when done; closing it here as well
                // would free it twice.
                f.SDL_GameControllerAddMappingsFromRW(rw, 1);
            }
        } else {
            log("lista mesclada " + db->string() + " não é um arquivo comum — SDL começa sem ela");
        }
        if (fd >= 0) ::close(fd);
    }
    return true;
}

// Pumping refreshes the device list and the button and axis values that the read functions return.
// The queue is then emptied over the full range of event types, because the state is polled and
// the queued events would only pile up.
void atualizar() {
    auto& f = estado().f;
    f.SDL_PumpEvents();
    f.SDL_FlushEvents(0, 0xFFFFFFFFu);
}

// SDL reports an error as a negative count; that passes through `min` unchanged and makes the
// callers' loops run zero times.
int dispositivos() { return std::min(estado().f.SDL_NumJoysticks(), MAX_DISPOSITIVOS); }

// Picks the close function that matches how the handle was opened. A null handle is skipped, and
// the entry itself is not altered, so the caller has to drop it afterwards.
void fechar(const Aberto& a) {
    auto& f = estado().f;
    if (!a.handle) return;
    if (a.controle_de_jogo) {
        f.SDL_GameControllerClose(static_cast<SDL_GameController*>(a.handle));
    } else {
        f.SDL_JoystickClose(static_cast<SDL_Joystick*>(a.handle));
    }
}

// Needs `trava` held. The map is emptied even when a close throws, so no later read can meet a
// handle that was already given back.
void fechar_todos() {
    auto& e = estado();
    if (e.carregado) {
        for (auto& [inst, a] : e.abertos) {
            try {
                fechar(a);
            } catch (...) {
            }
        }
    }
    e.abertos.clear();
}

// Builds the full description of device index `i`, which is meaningful only until the next pump
// changes the device list. The instance id stored with it is what stays usable later.
Controle descrever_dispositivo(int i) {
    auto& f = estado().f;
    Controle c;
    c.indice = i;
    // A GUID is 16 bytes, hence 32 hex digits and the closing zero.
    char guid[33] = {};
    f.SDL_JoystickGetGUIDString(f.SDL_JoystickGetDeviceGUID(i), guid, sizeof guid);
    c.guid = texto::minusculas(guid);
    const char* nome = f.SDL_JoystickNameForIndex(i);
    if (nome && *nome) {
        c.nome = texto::utf8_substituindo(nome);
    } else {
        char buf[16];
        // A device without a name gets one from its index counted from 1: index 0 becomes
        // "Controle 1".
        auto r = std::to_chars(buf, buf + sizeof buf, i + 1);
        c.nome = "Controle " + std::string(buf, r.ptr);
    }
    int tipo = 0;
    if (f.SDL_IsGameController(i)) {
        if (char* m = f.SDL_GameControllerMappingForDeviceIndex(i)) {
            c.mapeamento = texto::utf8_substituindo(m);
            // SDL allocates the mapping string for the caller, so it goes back through SDL's own
            // free after the text has been taken.
            f.SDL_free(m);
        }
        tipo = static_cast<int>(f.SDL_GameControllerTypeForIndex(i));
    }
    // The counts can be asked only of an opened joystick. SDL counts opens per device, so this
    // open and close does not disturb a handle held in `abertos`. If the open fails, the counts
    // keep their initial values; a negative error count becomes 0.
    if (SDL_Joystick* j = f.SDL_JoystickOpen(i)) {
        c.botoes = std::max(0, f.SDL_JoystickNumButtons(j));
        c.direcionais = std::max(0, f.SDL_JoystickNumHats(j));
        c.eixos = std::max(0, f.SDL_JoystickNumAxes(j));
        f.SDL_JoystickClose(j);
    }
    c.instancia = f.SDL_JoystickGetDeviceInstanceID(i);
    const char* caminho = f.SDL_JoystickPathForIndex(i);
    c.caminho = caminho_pai(caminho ? texto::utf8_substituindo(caminho) : std::string());
    // `tipo` is still 0 for a device SDL does not know as a game controller, which leaves the
    // choice to the name.
    c.familia = detail::familia(tipo, c.nome);
    return c;
}

// Turns one opened device into a state. A recognised pad gives named buttons and axes through its
// mapping. Others give raw button numbers in `brutos`, and names only for the first hat and the
// first two axes.
Estado leitura(const Aberto& a) {
    auto& f = estado().f;
    const Controle& c = a.descricao;
    Estado s;
    s.instancia = c.instancia;
    s.nome = c.nome;
    s.familia = c.familia;
    s.reconhecido = c.reconhecido();
    if (a.controle_de_jogo) {
        auto* g = static_cast<SDL_GameController*>(a.handle);
        for (std::size_t n = 0; n < BOTOES.size(); ++n) {
            // The position in `BOTOES` is used directly as SDL's button number, so the two orders
            // must agree.
            if (f.SDL_GameControllerGetButton(g, static_cast<SDL_GameControllerButton>(n))) {
                s.botoes.insert(BOTOES[n]);
            }
        }
        for (std::size_t n = 0; n < EIXOS.size(); ++n) {
            // Sticks come out around -1 to 1, while SDL reports triggers from 0 upwards, so those
            // read 0 at rest and 1 when fully pressed.
            s.eixos[EIXOS[n]] = f.SDL_GameControllerGetAxis(g, static_cast<SDL_GameControllerAxis>(n)) / ESCALA;
        }
        return s;
    }
    auto* j = static_cast<SDL_Joystick*>(a.handle);
    for (int b = 0; b < c.botoes; ++b) {
        if (f.SDL_JoystickGetButton(j, b)) s.brutos.push_back(b);
    }
    if (c.direcionais > 0) {
        // A hat is a bit mask, tested bit by bit so that diagonals give two names: up (1) with
        // right (2) reads 3 and inserts both "dpup" and "dpright".
        const Uint8 h = f.SDL_JoystickGetHat(j, 0);
        if (h & SDL_HAT_UP) s.botoes.insert("dpup");
        if (h & SDL_HAT_RIGHT) s.botoes.insert("dpright");
        if (h & SDL_HAT_DOWN) s.botoes.insert("dpdown");
        if (h & SDL_HAT_LEFT) s.botoes.insert("dpleft");
    }
    // Without a mapping, axes 0 and 1 are taken as the left stick; further axes are not reported
    // here, and `ler_cru` is the way to see them.
    if (c.eixos >= 2) {
        s.eixos["leftx"] = f.SDL_JoystickGetAxis(j, 0) / ESCALA;
        s.eixos["lefty"] = f.SDL_JoystickGetAxis(j, 1) / ESCALA;
    }
    return s;
}

// Brings `abertos` in line with the connected devices, then reads them. The steps depend on each
// other: handles of absent devices are closed, new devices are opened, and only then is the result
// built in device order. The caller holds `trava`.
std::vector<Estado> ler_estados_sob_trava() {
    auto& e = estado();
    auto& f = e.f;
    if (!iniciar()) return {};
    atualizar();
    std::map<std::int32_t, int> presentes;
    const int n = dispositivos();
    // Instance id to current device index, used below to spot departures, arrivals and the final
    // order.
    for (int i = 0; i < n; ++i) presentes[f.SDL_JoystickGetDeviceInstanceID(i)] = i;

    for (auto it = e.abertos.begin(); it != e.abertos.end();) {
        if (presentes.count(it->first)) {
            ++it;
            continue;
        }
        fechar(it->second);
        // `erase` returns the next valid iterator, so the loop advances in one branch or the other
        // but not in both.
        it = e.abertos.erase(it);
    }

    std::vector<std::pair<int, std::int32_t>> novos;  // (device index, instance)
    for (const auto& [inst, i] : presentes) {
        if (!e.abertos.count(inst)) novos.emplace_back(i, inst);
    }
    if (!novos.empty()) {
        // Pairs sort by device index first, so new devices are opened in the order SDL lists them.
        std::sort(novos.begin(), novos.end());
        std::map<std::int32_t, Controle> descritos;
        // Locks `trava` again on this thread and pumps again, so the result is matched by instance
        // id and not by position.
        for (auto& c : listar()) descritos.emplace(c.instancia, std::move(c));
        for (const auto& [i, inst] : novos) {
            Aberto a;
            a.controle_de_jogo = f.SDL_IsGameController(i) != 0;
            a.handle = a.controle_de_jogo ? static_cast<void*>(f.SDL_GameControllerOpen(i))
                                          : static_cast<void*>(f.SDL_JoystickOpen(i));
            // A device that would not open is not stored, so it still counts as new on the next
            // call and is tried again.
            if (!a.handle) continue;
            auto d = descritos.find(inst);
            if (d == descritos.end()) {
                fechar(a);  // tried again on the next call
                continue;
            }
            a.descricao = d->second;
            e.abertos.emplace(inst, std::move(a));
        }
    }

    std::vector<std::pair<int, std::int32_t>> ordem;
    // `at` finds each key: entries absent from `presentes` were erased above, and the new ones
    // were taken from it.
    for (const auto& [inst, a] : e.abertos) ordem.emplace_back(presentes.at(inst), inst);
    // The map runs by instance id, but callers get device order: instance 7 at index 0 comes
    // before instance 3 at index 1.
    std::sort(ordem.begin(), ordem.end());
    std::vector<Estado> r;
    r.reserve(ordem.size());
    for (const auto& [i, inst] : ordem) r.push_back(leitura(e.abertos.at(inst)));
    return r;
}

// ---- files ----

// Whole controller file (ler_arquivo).
std::string ler_tudo(const fs::path& p) { return ler_arquivo(p); }

// ".<name>.XXXXXX.xml": the temporary name the writers give a new copy of `nome` beside it.
bool temporario_de(std::string_view entrada, const std::string& nome) {
    constexpr std::string_view FIM = ".xml";
    const std::size_t n = nome.size();
    if (entrada.size() != 1 + n + 1 + 6 + FIM.size() || entrada[0] != '.' || entrada.substr(1, n) != nome ||
        entrada[1 + n] != '.' || !entrada.ends_with(FIM)) {
        return false;
    }
    // The random part starts after the leading dot, the name and the second dot, hence n + 2.
    const std::string_view aleatorio = entrada.substr(n + 2, 6);
    return std::all_of(aleatorio.begin(), aleatorio.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Names of the controller files this system writes in `pasta`, with `arquivo` and its backup.
std::vector<std::string> nomes_escritos_em(const fs::path& pasta, const fs::path& arquivo) {
    std::vector<fs::path> todos = {arquivo, fs::path(arquivo.string() + ".tavixbak")};
    const Locais& l = locais();
    for (const fs::path& p : {l.ES_INPUT, l.DB_USUARIO, l.DB_DESTINO}) {
        if (p.empty()) continue;
        todos.push_back(p);
        todos.push_back(fs::path(p.string() + ".tavixbak"));
    }
    std::vector<std::string> r;
    for (const auto& p : todos) {
        // Compares the paths as text after normalising them, without asking the disk, so two names
        // for one folder through a link count as different.
        if (p.parent_path().lexically_normal() != pasta.lexically_normal()) continue;
        std::string nome = p.filename().string();
        // `arquivo` is often one of the known locations too; the check keeps its name from being
        // listed twice.
        if (!nome.empty() && std::find(r.begin(), r.end(), nome) == r.end()) r.push_back(std::move(nome));
    }
    return r;
}

// Deletes the temporaries of `nomes` in `pasta`: regular files of this user, never links.
// Only called while the folder's lock is held, so none of them has a live writer.
int varrer_temporarios(const fs::path& pasta, const std::vector<std::string>& nomes) {
    // O_NOFOLLOW makes the open fail when the folder's own name is a link, and then nothing is
    // deleted.
    const int dir = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir < 0) return 0;
    // Names are gathered first and deleted afterwards, so the folder does not change under its own
    // iterator.
    std::vector<std::string> achados;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (std::any_of(nomes.begin(), nomes.end(), [&](const std::string& n) { return temporario_de(nome, n); })) {
            achados.push_back(nome);
        }
    }
    int apagados = 0;
    for (const auto& nome : achados) {
        struct stat st{};
        // The entry itself is examined, not what a link points to. Whatever is not a regular file,
        // or belongs to another user, stays where it is.
        if (::fstatat(dir, nome.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            continue;
        }
        // Deletes relative to the open folder, so the entry removed lies in the same folder in
        // which it was just examined.
        if (::unlinkat(dir, nome.c_str(), 0) == 0) {
            ++apagados;
            log("temporário abandonado apagado: " + (pasta / nome).string());
        }
    }
    ::close(dir);
    return apagados;
}

// Longest wait for another writer of the same folder before going on without the lock.
constexpr std::chrono::seconds ESPERA_DA_TRAVA{5};

}  // namespace

// Reads a whole regular file of at most `limite` bytes and throws `filesystem_error` with the path
// otherwise. The type and size are taken from the open descriptor, so the name cannot lead
// elsewhere between check and read.
std::string ler_arquivo(const fs::path& p, std::uintmax_t limite) {
    auto falhar = [&p](const char* o_que, int erro) {
        throw fs::filesystem_error(o_que, p, std::error_code(erro, std::generic_category()));
    };
    // Never blocks: a FIFO at the name would wait for a writer, a terminal for a line.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) falhar("não foi possível ler", errno);
    // Closes the descriptor on each way out, including the throws from `falhar` and from the
    // string's allocation.
    struct Fechar {
        int fd;
        ~Fechar() { ::close(fd); }
    } fechar{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) falhar("não foi possível ler", errno);
    if (!S_ISREG(st.st_mode)) falhar("não é um arquivo comum", EINVAL);
    if (static_cast<std::uintmax_t>(st.st_size) > limite) falhar("grande demais", EFBIG);
    std::string r;
    r.reserve(static_cast<std::size_t>(st.st_size));
    char bloco[65536];
    for (;;) {
        const ssize_t n = ::read(fd, bloco, sizeof bloco);
        // A signal interrupted the read before any data came; nothing was lost, so the same read
        // is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) falhar("não foi possível ler", errno);
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (r.size() + static_cast<std::size_t>(n) > limite) falhar("grande demais", EFBIG);
        r.append(bloco, static_cast<std::size_t>(n));
    }
    return r;
}

// Runs `escrever` with the folder's lock held when it can be had. The lock is a help and not a
// condition: when it cannot be used, or is still taken after the wait, the write goes ahead.
// Exceptions from `escrever` reach the caller.
void gravar_com_trava(const fs::path& arquivo, const std::function<void()>& escrever) {
    const fs::path pasta = arquivo.has_parent_path() ? arquivo.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(pasta, ec)) {
        escrever();  // nothing there yet: no temporary to sweep
        return;
    }
    trava::Trava t(pasta / ARQUIVO_DA_TRAVA);
    if (t.erro() == 0) {
        const auto limite = std::chrono::steady_clock::now() + ESPERA_DA_TRAVA;
        // The first try comes at once, and later ones about 20 ms apart. The loop ends when the
        // lock is won, when the lock itself reports an error, or when the time is up. The steady
        // clock keeps a change of the system time from stretching the wait.
        while (!t.tentar() && t.erro() == 0 && std::chrono::steady_clock::now() < limite) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (t.dono()) {
        try {
            // Done only as the lock's owner, because a temporary may otherwise belong to a write
            // still under way. A failed sweep is ignored: leftovers are harmless compared with
            // losing the write.
            varrer_temporarios(pasta, nomes_escritos_em(pasta, arquivo));
        } catch (...) {
        }
    } else if (t.erro() == 0) {
        log("outra gravação de " + pasta.string() + " não terminou em " +
            std::to_string(ESPERA_DA_TRAVA.count()) + " s; gravo sem esperar");
    }
    // `t` is still in scope here, so a lock that was won covers the write as well as the sweep.
    escrever();
}

// The order is SDL's own button order, 0 to 14, because `leitura` uses the position as the button
// number. The same words are the field names in SDL mapping strings.
const std::vector<std::string> BOTOES = {"a",          "b",          "x",         "y",
                                         "back",       "guide",      "start",     "leftstick",
                                         "rightstick", "leftshoulder", "rightshoulder", "dpup",
                                         "dpdown",     "dpleft",     "dpright"};
// Same rule as for the buttons: the position is SDL's axis number, 0 to 5.
const std::vector<std::string> EIXOS = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};

// Computes the file locations on first use and then hands out the stored ones. An empty `DATA_DIR`
// gives a set of empty paths that is not stored, so the real ones are still computed once the
// install is found. Callers test for an empty path.
const Locais& locais() {
    auto& e = estado();
    std::lock_guard g(e.trava_locais);
    if (!e.locais && paths::DATA_DIR.empty()) {
        // Asked before the install was found: no location yet (never a relative path).
        static const Locais nenhum;
        return nenhum;
    }
    if (!e.locais) {
        const fs::path pasta_assets = paths::ASSETS_DIR / "controles";
        Locais l;
        l.SDL_DLL = plataforma::biblioteca_sdl2(pasta_assets);
        l.DB_ORIGEM = pasta_assets / "gamecontrollerdb.txt";
        l.DB_USUARIO = paths::DATA_DIR / "controles" / "gamecontrollerdb_usuario.txt";
        l.DB_DESTINO = paths::DATA_DIR / "controles" / "gamecontrollerdb.txt";
        l.ES_INPUT = paths::ROOT_DIR / "emulationstation" / ".emulationstation" / "es_input.cfg";
        e.locais = l;
    }
    return *e.locais;
}

std::string Controle::guid_es() const { return controles::guid_es(guid); }

// The first three labels are fixed names; only the generic one goes through translation. The
// tested words are those `detail::familia` returns.
std::string Controle::rotulo() const {
    if (familia == "xbox") return "Xbox / XInput";
    if (familia == "playstation") return "PlayStation";
    if (familia == "nintendo") return "Nintendo";
    return i18n::t("controles.generico");
}

// Loads in place when needed, so the first call may take as long as the load itself.
bool sdl_disponivel() { return carregar(); }

// Tells whether the load is running, starting it on a background thread when nobody has asked yet.
// It does not wait for it: a caller can poll until it returns false and then use `sdl_disponivel`
// for the outcome.
bool sdl_em_carga() {
    auto& e = estado();
    const int fase = e.fase.load();
    if (fase != 0) return fase == 1;
    if (locais().SDL_DLL.empty()) return false;
    int nada = 0;
    // Of several callers that saw phase 0, one moves it to 1 and starts the thread; the others
    // report the phase they find.
    if (!e.fase.compare_exchange_strong(nada, 1)) return e.fase.load() == 1;
    try {
        std::thread([] {
            try {
                carregar();
            } catch (...) {
                // Covers an exception that leaves `carregar` before it sets the phase; without
                // this the phase would stay at 1 and pollers would wait for ever.
                estado().fase.store(2);
            }
        }).detach();
    } catch (...) {
        e.fase.store(0);  // no thread: the next SDL call loads it in place
        return false;
    }
    return true;
}

// Splits the start over two calls so that a caller can do other work in between. False means "call
// again", true means nothing is left to do here, also when SDL is absent or a part failed. A
// normal start goes: the first call starts the events and returns false, the second starts the
// controllers and returns true.
bool iniciar_aos_passos() {
    auto& e = estado();
    std::lock_guard g(e.trava);
    try {
        if (!carregar() || e.ativo) return true;
        // A failed part is left to the next listing, which tries again and reports it.
        if (!e.eventos) return !iniciar_eventos();
        iniciar();
    } catch (...) {
    }
    return true;
}

// Describes the connected devices in index order, at most MAX_DISPOSITIVOS of them. A failure is
// logged and gives an empty list, which looks the same as no controller connected.
std::vector<Controle> listar() {
    auto& e = estado();
    std::lock_guard g(e.trava);
    try {
        if (!iniciar()) return {};
        atualizar();
        std::vector<Controle> r;
        const int n = dispositivos();
        for (int i = 0; i < n; ++i) r.push_back(descrever_dispositivo(i));
        return r;
    } catch (const std::exception& ex) {
        log(std::string("falha ao listar: ") + ex.what());
    } catch (...) {
        log("falha ao listar: erro desconhecido");
    }
    return {};
}

// Holds the lock around the real work and turns exceptions into a log line and an empty result, so
// a polling loop survives a failed round.
std::vector<Estado> ler_estados() {
    auto& e = estado();
    std::lock_guard g(e.trava);
    try {
        return ler_estados_sob_trava();
    } catch (const std::exception& ex) {
        log(std::string("falha na leitura: ") + ex.what());
    } catch (...) {
        log("falha na leitura: erro desconhecido");
    }
    return {};
}

// Reads all buttons, axes and hats of one device by raw number, mapping ignored. Empty when SDL
// cannot start or the instance is not connected.
std::optional<Cru> ler_cru(std::int32_t instancia) {
    auto& e = estado();
    std::lock_guard g(e.trava);
    if (!iniciar()) return std::nullopt;
    if (!e.abertos.count(instancia)) {
        // The device may be connected but not opened yet; a full read opens newcomers, after which
        // the map is asked once more.
        ler_estados();
        if (!e.abertos.count(instancia)) return std::nullopt;
    }
    auto& f = e.f;
    const Aberto& a = e.abertos.at(instancia);
    // A recognised pad is held as a game controller; the joystick beneath it gives the physical
    // numbering that mapping strings refer to.
    SDL_Joystick* j = a.controle_de_jogo
                          ? f.SDL_GameControllerGetJoystick(static_cast<SDL_GameController*>(a.handle))
                          : static_cast<SDL_Joystick*>(a.handle);
    if (!j) return std::nullopt;
    // Only pumps, which is enough to refresh the values; the queued events are dropped by the next
    // `atualizar`.
    f.SDL_PumpEvents();
    const Controle& c = a.descricao;
    Cru r;
    // The position in the vector is the button number, so released buttons are stored too; the
    // axes and hats below follow the same rule.
    for (int b = 0; b < c.botoes; ++b) r.botoes.push_back(f.SDL_JoystickGetButton(j, b) != 0);
    for (int x = 0; x < c.eixos; ++x) r.eixos.push_back(f.SDL_JoystickGetAxis(j, x) / ESCALA);
    for (int h = 0; h < c.direcionais; ++h) r.direcionais.push_back(f.SDL_JoystickGetHat(j, h));
    return r;
}

bool adicionar_mapeamento(const std::string& linha) {
    auto& e = estado();
    std::lock_guard g(e.trava);
    try {
        if (!iniciar()) return false;
        const int r = e.f.SDL_GameControllerAddMapping(linha.c_str());
        // A device opened as a plain joystick may be a recognised game controller under the new
        // mapping. Closing everything makes the next read open and describe the devices afresh.
        fechar_todos();
        // SDL answers 1 for a new mapping, 0 for an updated one and -1 for an error.
        return r == 0 || r == 1;
    } catch (...) {
        return false;
    }
}

// Closes the handles first, since they belong to the subsystems released after them. The library
// stays loaded, so a later call can start SDL again through `iniciar`.
void encerrar() {
    auto& e = estado();
    std::lock_guard g(e.trava);
    fechar_todos();
    if (e.ativo) {
        try {
            e.f.SDL_QuitSubSystem(SUBSISTEMAS);
        } catch (...) {
        }
    }
    // True when the two-part start stopped after its first part; a completed start has already
    // given this hold back.
    if (e.eventos) {
        try {
            e.f.SDL_QuitSubSystem(SDL_INIT_EVENTS);
        } catch (...) {
        }
    }
    e.ativo = false;
    e.eventos = false;
}

namespace {

// Something stands at `p` that a reader must not open: not a regular file once links are
// followed (a dangling link is nothing yet: a write goes where it points).
bool outra_coisa(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    // A status that cannot be read counts as nothing there, the same answer as for a missing file.
    if (ec || !fs::exists(st)) return false;
    return !fs::is_regular_file(st);
}

}  // namespace

// Rebuilds the merged mapping list, the shipped list followed by the user's, and returns its path,
// or nothing when there is none to use. If the rebuild fails, an older merged file is still
// returned when present.
std::optional<fs::path> arquivo_db() {
    std::optional<fs::path> destino;
    try {
        const Locais& l = locais();
        if (l.DB_DESTINO.empty()) return std::nullopt;
        if (outra_coisa(l.DB_DESTINO)) {
            // SDL and every child would block on it, or read without end: never pointed at.
            log("lista mesclada " + l.DB_DESTINO.string() + " não é um arquivo comum — não a uso nem a substituo");
            return std::nullopt;
        }
        // Set only after the check above, so the fallback at the end cannot return a path that was
        // refused.
        destino = l.DB_DESTINO;
        std::optional<fs::path> r;
        gravar_com_trava(l.DB_DESTINO, [&] {
            // Without the shipped list there is nothing to merge; a merged file from before is
            // left as it is and still used.
            if (!paths::existe(l.DB_ORIGEM)) {
                if (paths::e_arquivo(l.DB_DESTINO)) r = l.DB_DESTINO;
                return;
            }
            std::string conteudo = ler_tudo(l.DB_ORIGEM);
            // The user's lines go last: SDL lets a later line for the same GUID and platform
            // replace an earlier one. The added line break keeps them apart from a shipped list
            // that does not end in one.
            if (paths::existe(l.DB_USUARIO)) {
                conteudo += "\n";
                conteudo += COMENTARIO_DO_USUARIO;
                conteudo += "\n";
                conteudo += ler_tudo(l.DB_USUARIO);
            }
            bool igual = false;
            if (paths::e_arquivo(l.DB_DESTINO)) {
                try {
                    // An existing file that cannot be read counts as different and is replaced
                    // below; one with the same content is not written again.
                    igual = ler_tudo(l.DB_DESTINO) == conteudo;
                } catch (...) {
                }
            }
            if (!igual) {
                fs::create_directories(l.DB_DESTINO.parent_path());
                gamelist::substituir(l.DB_DESTINO, conteudo);
            }
            r = l.DB_DESTINO;
        });
        return r;
    } catch (const std::exception& ex) {
        log(std::string("db indisponível: ") + ex.what());
    } catch (...) {
        log("db indisponível: erro desconhecido");
    }
    if (destino && paths::e_arquivo(*destino)) return destino;
    return std::nullopt;
}

// Without a usable list the variable is left as it was in `env`, neither cleared nor set to an
// empty path.
paths::Ambiente& aplicar_ambiente(paths::Ambiente& env) {
    if (const auto p = arquivo_db()) env[VARIAVEL_DB] = p->string();
    return env;
}

// Digits 4 to 7 hold SDL's checksum of the device name, which EmulationStation's form has as
// zeros: "0300abcd4c05…" becomes "030000004c05…". Text that is not 32 characters long is only
// lower-cased.
std::string guid_es(const std::string& guid) {
    std::string g = texto::minusculas(guid);
    if (g.size() != 32) return g;
    g.replace(4, 4, "0000");
    return g;
}

namespace detail {

// Turns a device interface path into the instance form that the lookup `pai` expects, and returns
// the parent's id. Without a parent the input comes back unchanged. For example
// "\\?\HID#VID_1234&COL02#7&1#{x}" is looked up as "HID\VID_1234&COL02\7&1", and the result is the
// parent's id followed by "#COL02".
std::string caminho_pai_windows(const std::string& caminho,
                                const std::function<std::optional<std::string>(const std::string&)>& pai) {
    if (caminho.empty()) return caminho;
    std::string s = caminho;
    // Upper-casing byte by byte keeps the length, so an offset found in this copy is also valid in
    // the text as it came in.
    std::string maiusculo = s;
    for (auto& ch : maiusculo) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (const auto vid = maiusculo.find("VID_"); vid != std::string::npos) {
        // Cuts the interface class at the end. This must come before the prefix is erased, because
        // `vid` is an offset into the uncut text.
        if (const auto corte = s.find("#{", vid); corte != std::string::npos) s.resize(corte);
    }
    for (std::size_t p; (p = s.find("\\\\?\\")) != std::string::npos;) s.erase(p, 4);
    std::replace(s.begin(), s.end(), '#', '\\');
    const auto id = pai(s);
    if (!id) return caminho;
    // "&COL<n>" in the input names one collection of a composite device.
    for (std::size_t p = maiusculo.find("&COL"); p != std::string::npos; p = maiusculo.find("&COL", p + 1)) {
        std::size_t fim = p + 4;
        while (fim < maiusculo.size() && std::isdigit(static_cast<unsigned char>(maiusculo[fim]))) ++fim;
        // The suffix keeps sibling collections apart, since they share one parent. Its digits are
        // taken as written, zeros included; a "&COL" without digits is passed over.
        if (fim > p + 4) return *id + "#COL" + caminho.substr(p + 4, fim - p - 4);
    }
    return *id;
}

}  // namespace detail

std::string caminho_pai(const std::string& caminho) {
    if (caminho.empty()) return caminho;
    if constexpr (!plataforma::E_WINDOWS) {
        return caminho;
    } else {
        return detail::caminho_pai_windows(caminho, [](const std::string& s) { return plataforma::dispositivo_pai(s); });
    }
}

namespace detail {

// Sorts a controller into a family. `tipo` is SDL's controller type and decides when it is one of
// the listed values; 0 and the other types fall through to words in the name.
std::string familia(int tipo, const std::string& nome) {
    switch (tipo) {
        case 1:
        case 2:
            return "xbox";
        case 3:
        case 4:
        case 7:
            return "playstation";
        case 5:
        case 11:
        case 12:
        case 13:
            return "nintendo";
        default:
            break;
    }
    const std::string n = texto::minusculas(nome);
    auto tem = [&n](std::initializer_list<const char*> palavras) {
        return std::any_of(palavras.begin(), palavras.end(),
                           [&n](const char* p) { return n.find(p) != std::string::npos; });
    };
    // The first match wins, so the order matters: a name with both "ps4" and "switch" in it gives
    // "playstation".
    if (tem({"xbox", "xinput", "x-box"})) return "xbox";
    if (tem({"ps4", "ps5", "ps3", "dualshock", "dualsense", "playstation"})) return "playstation";
    if (tem({"switch", "joy-con", "nintendo"})) return "nintendo";
    return "generico";
}

// Replaces the stored locations, computed already or not, so `locais` returns these from now on
// even while `DATA_DIR` is empty. A library already loaded stays the one in use.
void fixar_locais(const Locais& l) {
    auto& e = estado();
    std::lock_guard g(e.trava_locais);
    e.locais = l;
}

}  // namespace detail

// ---- EmulationStation's input file ----

namespace {

// SDL field names to EmulationStation input names. X and Y trade places, and a stick axis is
// represented by a single direction, such as "joystick1left" for the whole of `leftx`. Fields
// without an entry, such as "guide", are dropped by `entradas_es`.
const std::map<std::string, std::string> SDL_PARA_ES = {
    {"a", "a"},           {"b", "b"},           {"x", "y"},
    {"y", "x"},           {"back", "select"},   {"start", "start"},
    {"leftshoulder", "pageup"}, {"rightshoulder", "pagedown"}, {"dpup", "up"},
    {"leftstick", "l3"},  {"dpright", "right"}, {"dpdown", "down"},
    {"dpleft", "left"},   {"leftx", "joystick1left"}, {"lefty", "joystick1up"},
    {"rightx", "joystick2left"}, {"righty", "joystick2up"}, {"lefttrigger", "l2"},
    {"righttrigger", "r2"}, {"rightstick", "r3"},
};
// These inputs name the negative direction of their axis, left or up, while SDL's axes grow to the
// right and down, so the sign written is the opposite one: "leftx:a0" gives axis 0 with value -1.
const std::set<std::string> EIXOS_INVERTIDOS = {"joystick1up", "joystick2up", "joystick1left",
                                                "joystick2left"};

constexpr std::string_view FECHA_LISTA = "</inputList>";
// Stands in for a missing or empty file. It has to pass `ler_lista` itself, with a separate
// closing tag before which blocks can be put.
constexpr const char* ESQUELETO = "<?xml version=\"1.0\"?>\n<inputList>\n</inputList>\n";

// Locale-free decimal text; 24 characters are enough, as the longest 64-bit value takes 20 with
// its sign.
std::string numero(long long n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

// Reads a run of decimal digits at s[i] into `n`; false when there is none or it overflows.
bool ler_numero(std::string_view s, std::size_t& i, int& n) {
    // The digit test also rejects a minus sign, which `from_chars` would accept. On failure `i`
    // stays where it was.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    const auto r = std::from_chars(s.data() + i, s.data() + s.size(), n);
    if (r.ec != std::errc()) return false;
    i = static_cast<std::size_t>(r.ptr - s.data());
    return true;
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool branco(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One recognised <inputConfig> block: [inicio, fim) with its surrounding spaces and line end.
struct Bloco {
    std::size_t inicio = 0, fim = 0;
    std::size_t fim_do_tag = 0;  // just after the opening tag's '>'
    std::string guid;            // as written
    std::string chave;           // its guid_es form
};

// The input file as the XML reader sees it: comments, processing instructions and CDATA are
// not elements, so a block inside a comment is no block.
struct Lista {
    bool ok = false;
    std::size_t fim_da_lista = 0;  // where the root's closing tag "</inputList>" starts
    std::vector<Bloco> blocos;     // the root's recognised children, in file order
};

// Just past the '>' of the tag that starts at t[p] ('<'), quoted values skipped; npos when
// the text ends first.
std::size_t fim_do_tag(std::string_view t, std::size_t p) {
    char aspas = 0;
    for (std::size_t i = p + 1; i < t.size(); ++i) {
        const char c = t[i];
        if (aspas) {
            if (c == aspas) aspas = 0;
        } else if (c == '"' || c == '\'') {
            aspas = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Just past the end of the element whose start tag begins at t[p], in a text the XML reader
// accepted; npos when the markup does not close.
std::size_t fim_do_elemento(std::string_view t, std::size_t p) {
    int profundidade = 0;
    std::size_t i = p;
    while (i < t.size()) {
        if (t[i] != '<') {
            i = t.find('<', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        std::size_t depois = std::string_view::npos;
        if (t.compare(i, 4, "<!--") == 0) {
            const std::size_t f = t.find("-->", i + 4);
            if (f != std::string_view::npos) depois = f + 3;
        } else if (t.compare(i, 9, "<![CDATA[") == 0) {
            const std::size_t f = t.find("]]>", i + 9);
            if (f != std::string_view::npos) depois = f + 3;
        } else if (t.compare(i, 2, "<?") == 0) {
            const std::size_t f = t.find("?>", i + 2);
            if (f != std::string_view::npos) depois = f + 2;
        } else if (t.compare(i, 2, "<!") == 0) {
            return std::string_view::npos;  // no declaration inside an element
        } else if (t.compare(i, 2, "</") == 0) {
            const std::size_t f = t.find('>', i + 2);
            if (f == std::string_view::npos) return f;
            if (--profundidade == 0) return f + 1;
            if (profundidade < 0) return std::string_view::npos;
            depois = f + 1;
        } else {
            depois = fim_do_tag(t, i);
            if (depois == std::string_view::npos) return depois;
            // `depois` is just past the '>', so two back is the character before it; a '/' there
            // means the element has no closing tag and the depth stays.
            if (t[depois - 2] != '/') {
                ++profundidade;
            } else if (profundidade == 0) {
                return depois;  // an element that closes itself
            }
        }
        if (depois == std::string_view::npos) break;
        i = depois;
    }
    return std::string_view::npos;
}

bool guid_valido(std::string_view g) { return g.size() == 32 && std::all_of(g.begin(), g.end(), hex); }

// Reads the text with the XML reader: a well-formed document whose root is <inputList> with a
// closing tag, and its recognised blocks (children <inputConfig> with a 32-hex-digit
// deviceGUID; the keyboard's has none). `ok` false for anything else.
Lista ler_lista(std::string_view t) {
    Lista r;
    pugi::xml_document doc;
    // UTF-8 as it stands, so the reader's offsets are the file's.
    if (!doc.load_buffer(t.data(), t.size(), pugi::parse_default, pugi::encoding_utf8)) return r;
    const pugi::xml_node raiz = doc.document_element();
    if (std::string_view(raiz.name()) != "inputList") return r;
    // `offset_debug` points at the element's name, so the '<' is one character earlier. The text
    // at that place is compared with the expected name, and a mismatch or an unknown offset gives
    // npos instead of a wrong position.
    const auto inicio_de = [&t](pugi::xml_node n, std::string_view nome) -> std::size_t {
        const std::ptrdiff_t o = n.offset_debug();
        if (o < 1 || static_cast<std::size_t>(o) + nome.size() > t.size()) return std::string_view::npos;
        const auto p = static_cast<std::size_t>(o) - 1;
        if (t[p] != '<' || t.compare(p + 1, nome.size(), nome) != 0) return std::string_view::npos;
        return p;
    };
    const std::size_t inicio_raiz = inicio_de(raiz, "inputList");
    if (inicio_raiz == std::string_view::npos) return r;
    const std::size_t fim_raiz = fim_do_elemento(t, inicio_raiz);
    if (fim_raiz == std::string_view::npos || t[fim_raiz - 2] == '/') return r;  // <inputList/> has no end tag
    // The last "</" before the root's end is the root's own closing tag; new blocks are put right
    // there.
    r.fim_da_lista = t.rfind("</", fim_raiz);
    std::size_t limite = fim_do_tag(t, inicio_raiz);  // end of the previous block
    for (pugi::xml_node n = raiz.child("inputConfig"); n; n = n.next_sibling("inputConfig")) {
        const std::string_view guid = n.attribute("deviceGUID").value();
        // Skips blocks without a usable GUID, such as the keyboard's; they are not in `blocos`, so
        // the editing code does not alter them.
        if (!guid_valido(guid)) continue;
        Bloco b;
        b.guid = std::string(guid);
        // guid_es of 32 hex digits: ASCII lower case, the name CRC zeroed.
        b.chave = b.guid;
        for (char& ch : b.chave) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        b.chave.replace(4, 4, "0000");
        const std::size_t p = inicio_de(n, "inputConfig");
        // The blocks must come in file order without overlap. Otherwise the positions cannot be
        // relied on for cutting, and a fresh `Lista`, with `ok` false, is returned.
        if (p == std::string_view::npos || p < limite) return {};
        b.fim_do_tag = fim_do_tag(t, p);
        const std::size_t fim = fim_do_elemento(t, p);
        if (b.fim_do_tag == std::string_view::npos || fim == std::string_view::npos || fim > r.fim_da_lista) return {};
        // Takes the indentation before the block and the line end after it, so that removing the
        // span takes whole lines and leaves no blank one.
        b.inicio = p;
        while (b.inicio > limite && (t[b.inicio - 1] == ' ' || t[b.inicio - 1] == '\t')) --b.inicio;
        b.fim = fim;
        while (b.fim < r.fim_da_lista && (t[b.fim] == ' ' || t[b.fim] == '\t')) ++b.fim;
        if (t.compare(b.fim, 2, "\r\n") == 0) {
            b.fim += 2;
        } else if (b.fim < r.fim_da_lista && t[b.fim] == '\n') {
            ++b.fim;
        }
        // One block's end never reaches into the next one's start.
        limite = b.fim;
        r.blocos.push_back(std::move(b));
    }
    r.ok = true;
    return r;
}

// The guid_es forms of the recognised blocks, sorted (one entry per block).
using Guids = std::vector<std::string>;
// Keeps duplicates: a controller with two blocks is counted twice, so losing one of them shows in
// the comparison.
Guids contagem(const Lista& l) {
    Guids r;
    r.reserve(l.blocos.size());
    for (const auto& b : l.blocos) r.push_back(b.chave);
    std::sort(r.begin(), r.end());
    return r;
}

// `g` among the sorted forms, in its place.
void pos(Guids& guids, const std::string& g) { guids.insert(std::upper_bound(guids.begin(), guids.end(), g), g); }

// The new text reads as an input list whose blocks are exactly `esperado` (sorted guid_es
// forms): checked before it replaces the file.
bool confere(std::string_view novo, const Guids& esperado) {
    const Lista l = ler_lista(novo);
    return l.ok && contagem(l) == esperado;
}

// guid_es forms of every deviceGUID in the file, keyboard-free blocks or not.
std::set<std::string> guids_configurados(std::string_view t) {
    std::set<std::string> r;
    constexpr std::string_view ATRIBUTO = "deviceGUID=\"";
    for (std::size_t p = t.find(ATRIBUTO); p != std::string_view::npos; p = t.find(ATRIBUTO, p + 1)) {
        const std::size_t i = p + ATRIBUTO.size();
        // Needs 32 characters and the closing quote right after them, so longer and shorter values
        // are passed over.
        if (i + 33 > t.size() || t[i + 32] != '"') continue;
        const std::string_view valor = t.substr(i, 32);
        if (std::all_of(valor.begin(), valor.end(), hex)) r.insert(guid_es(std::string(valor)));
    }
    return r;
}

// XML attribute text of a device name. Control characters other than tab, and the
// non-characters U+FFFE and U+FFFF (outside XML's characters), cannot travel in XML and
// would make the whole file unreadable for EmulationStation: they become spaces. The text
// is valid UTF-8 by then, so no surrogate or code point past U+10FFFF is left.
std::string nome_para_xml(const std::string& nome) {
    const std::string s = texto::utf8_substituindo(nome);
    std::string r;
    r.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '&') {
            r += "&amp;";
        } else if (c == '<') {
            r += "&lt;";
        } else if (c == '>') {
            r += "&gt;";
        } else if (c == '"') {
            r += "&quot;";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            r += ' ';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            r += ' ';  // C1 control characters
            ++i;
        } else if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
            r += ' ';  // U+FFFE, U+FFFF
            i += 2;
        } else {
            r += static_cast<char>(c);
        }
    }
    return r;
}

// The caller's path if given, else the default one. It throws rather than return an empty path,
// which a write could not use.
fs::path arquivo_es(const std::optional<fs::path>& arquivo) {
    fs::path p = arquivo ? *arquivo : locais().ES_INPUT;
    if (p.empty()) throw std::runtime_error("local do es_input desconhecido");
    return p;
}

fs::path caminho_do_backup(const fs::path& arquivo) {
    // The suffix has to match the one in `nomes_escritos_em`, which uses it to find leftovers of
    // the backup's own temporaries.
    fs::path p = arquivo;
    p += ".tavixbak";
    return p;
}

// The one-time copy made before the first change of an existing file; never replaced.
void backup_unico(const fs::path& arquivo) { gamelist::copia_unica(arquivo, caminho_do_backup(arquivo)); }

void gravar_es(const fs::path& arquivo, const std::string& conteudo) {
    if (arquivo.has_parent_path()) fs::create_directories(arquivo.parent_path());
    gamelist::substituir(arquivo, conteudo);
}

// The text with `novos` put right before the list's closing tag.
std::string inserir_antes_do_fim(std::string_view texto, const Lista& l, const std::string& novos) {
    std::string r;
    r.reserve(texto.size() + novos.size());
    r.append(texto.substr(0, l.fim_da_lista));
    r += novos;
    r.append(texto.substr(l.fim_da_lista));
    return r;
}

}  // namespace

namespace detail {

// Turns an SDL mapping string into EmulationStation inputs. From
// "guid,Pad,a:b0,leftx:a0,back:b6,dpup:h0.1" come button 0 for "a", axis 0 with value -1 for
// "joystick1left", button 6 for "select" and for "hotkey", and hat 0 with value 1 for "up". A
// field that does not parse whole is skipped without affecting the others.
std::vector<EntradaEs> entradas_es(const std::string& mapeamento) {
    // Keyed by the EmulationStation name, so a later field for the same input replaces the earlier
    // one.
    std::map<std::string, EntradaEs> por_nome;
    std::size_t campo_n = 0;
    std::size_t inicio = 0;
    // With `<=` a text ending in a comma gives one last empty field, skipped for lack of a colon;
    // after the last field `inicio` is the size plus one and the loop ends.
    while (inicio <= mapeamento.size()) {
        std::size_t fim = mapeamento.find(',', inicio);
        if (fim == std::string::npos) fim = mapeamento.size();
        const std::string_view campo(mapeamento.data() + inicio, fim - inicio);
        inicio = fim + 1;
        if (campo_n++ < 2) continue;  // GUID and name
        const std::size_t dois_pontos = campo.find(':');
        if (dois_pontos == std::string_view::npos) continue;
        const std::string chave = texto::aparar(campo.substr(0, dois_pontos));
        std::string valor = texto::aparar(campo.substr(dois_pontos + 1));
        const auto es = SDL_PARA_ES.find(chave);
        if (es == SDL_PARA_ES.end() || valor.empty()) continue;
        int sinal = 1;
        // A leading sign marks half an axis, as in "-a1"; only axes use it below.
        if (valor[0] == '+' || valor[0] == '-') {
            sinal = valor[0] == '-' ? -1 : 1;
            valor.erase(0, 1);
        }
        if (valor.empty()) continue;
        const char letra = valor[0];
        if (letra != 'a' && letra != 'b' && letra != 'h') continue;
        std::size_t i = 1;
        int n1 = 0, n2 = 0;
        bool tem_n2 = false;
        if (!ler_numero(valor, i, n1)) continue;
        if (i < valor.size() && valor[i] == '.') {
            ++i;
            if (!ler_numero(valor, i, n2)) continue;
            tem_n2 = true;
        }
        if (i < valor.size() && valor[i] == '~') {
            // A trailing "~" means an inverted axis and flips whatever sign was read: "righty:a3~"
            // gives -1 here and then +1, because "joystick2up" is itself reversed.
            sinal = -sinal;
            ++i;
        }
        // Leftover characters mean a form not handled here, so the field is dropped rather than
        // half understood.
        if (i != valor.size()) continue;
        const std::string& nome = es->second;
        if (letra == 'a') {
            const int v = EIXOS_INVERTIDOS.count(nome) ? -sinal : sinal;
            por_nome[nome] = {nome, "axis", n1, v};
        } else if (letra == 'b') {
            // A button's value is 1 whatever sign was written.
            por_nome[nome] = {nome, "button", n1, 1};
        } else if (tem_n2) {
            // A hat needs its direction mask, the 1 in "h0.1"; without it the field says nothing
            // usable and is dropped.
            por_nome[nome] = {nome, "hat", n1, n2};
        }
    }
    if (!por_nome.empty()) {
        // "hotkey" is a copy of "select" under another name, so a pad without a "back" button gets
        // no hotkey.
        if (auto sel = por_nome.find("select"); sel != por_nome.end()) {
            EntradaEs h = sel->second;
            h.nome = "hotkey";
            por_nome["hotkey"] = h;
        }
    }
    std::vector<EntradaEs> r;
    r.reserve(por_nome.size());
    for (auto& [nome, e] : por_nome) r.push_back(std::move(e));
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace detail

// An empty result means there is nothing to write, because the pad has no mapping or none of its
// fields is usable; both callers then leave that controller out.
std::string bloco_es_input(const Controle& c) {
    if (c.mapeamento.empty()) return {};
    const auto entradas = detail::entradas_es(c.mapeamento);
    if (entradas.empty()) return {};
    std::string r = "\t<inputConfig type=\"joystick\" deviceName=\"" + nome_para_xml(c.nome) +
                    "\" deviceGUID=\"" + c.guid_es() + "\">\n";
    for (const auto& e : entradas) {
        r += "\t\t<input name=\"" + e.nome + "\" type=\"" + e.tipo + "\" id=\"" + numero(e.id) +
             "\" value=\"" + numero(e.valor) + "\" />\n";
    }
    r += "\t</inputConfig>\n";
    return r;
}

// Adds a block for each listed controller that the file does not mention, and changes no existing
// block. Returns the names added, and an empty list on failure as well as when nothing was
// missing; failures go to the log and do not throw.
std::vector<std::string> garantir_es_input(const std::vector<Controle>& lista,
                                           const std::optional<fs::path>& arquivo_opcional) {
    fs::path arquivo;
    try {
        arquivo = arquivo_es(arquivo_opcional);
    } catch (const std::exception& ex) {
        log(std::string("es_input ilegível: ") + ex.what());
        return {};
    }
    std::vector<std::string> nomes;
    const auto trabalho = [&] {
        std::string texto;
        try {
            // A missing file leaves `texto` empty and is then handled like an empty one, through
            // the skeleton.
            if (paths::existe(arquivo)) texto = ler_tudo(arquivo);
        } catch (const std::exception& ex) {
            log(std::string("es_input ilegível: ") + ex.what());
            return;
        }
        if (!texto.empty() && texto.find(FECHA_LISTA) == std::string::npos) {
            log("es_input sem </inputList> — não mexo num arquivo que não entendo");
            return;
        }
        Lista l;
        if (!texto.empty()) {
            l = ler_lista(texto);
            if (!l.ok) {
                log("es_input não é uma lista XML válida — não mexo num arquivo que não entendo");
                return;
            }
        }
        std::set<std::string> configurados = guids_configurados(texto);
        std::string novos;
        std::vector<std::string> acrescentados;
        auto esperado = contagem(l);
        for (const auto& c : lista) {
            const std::string g = c.guid_es();
            if (configurados.count(g)) continue;
            const std::string bloco = bloco_es_input(c);
            if (bloco.empty()) continue;
            // Recorded at once, so two pads of the same model, with the same GUID, get one block
            // between them.
            configurados.insert(g);
            // `ler_lista` recognises only 32-digit GUIDs, so only those can be expected when the
            // new text is read back.
            if (guid_valido(g)) pos(esperado, g);
            novos += bloco;
            acrescentados.push_back(c.nome);
        }
        // Leaves before the backup, so a run with nothing to add does not touch the disk.
        if (acrescentados.empty()) return;
        if (texto.empty()) {
            texto = ESQUELETO;
            l = ler_lista(texto);
        } else {
            try {
                // No copy, no change: the original must be kept before the first write replaces
                // it.
                backup_unico(arquivo);
            } catch (const std::exception& ex) {
                log(std::string("sem backup do es_input (") + ex.what() + ") — não altero");
                return;
            }
        }
        const std::string novo = inserir_antes_do_fim(texto, l, novos);
        if (!confere(novo, esperado)) {
            log("es_input: o resultado não seria uma lista válida — não altero");
            return;
        }
        try {
            gravar_es(arquivo, novo);
        } catch (const std::exception& ex) {
            log(std::string("falha gravando es_input: ") + ex.what());
            return;
        }
        // Filled in only after the write went through, so each earlier return reports nothing
        // added.
        nomes = std::move(acrescentados);
    };
    try {
        gravar_com_trava(arquivo, trabalho);
    } catch (const std::exception& ex) {
        log(std::string("falha gravando es_input: ") + ex.what());
        return {};
    }
    if (nomes.empty()) return {};
    std::string juntos;
    for (const auto& n : nomes) juntos += (juntos.empty() ? "" : ", ") + n;
    log("es_input: acrescentado(s) " + juntos);
    return nomes;
}

// Replaces whatever blocks this controller has with a single new one, or adds it if there were
// none. It returns true only when the file was written. Unlike `garantir_es_input`, an unknown
// location and failures of the backup or the write reach the caller as exceptions.
bool substituir_es_input(const Controle& c, const std::optional<fs::path>& arquivo_opcional) {
    const std::string bloco = bloco_es_input(c);
    if (bloco.empty()) return false;
    const fs::path arquivo = arquivo_es(arquivo_opcional);
    const std::string g = c.guid_es();
    bool escrito = false;
    gravar_com_trava(arquivo, [&] {
        std::string texto;
        try {
            if (paths::existe(arquivo)) texto = ler_tudo(arquivo);
        } catch (const std::exception& ex) {
            log(std::string("es_input ilegível: ") + ex.what() + " — bloco de " + c.nome + " não gravado");
            return;
        }
        Lista l;
        std::string sem;
        Guids outros;  // the other controllers' blocks, which stay
        if (texto.empty()) {
            sem = ESQUELETO;
            l = ler_lista(sem);
        } else {
            l = ler_lista(texto);
            if (!l.ok) {
                log("es_input não é uma lista XML válida — bloco de " + c.nome + " não gravado");
                return;
            }
            outros = contagem(l);
            // Removes each copy, matching the cut below, which drops duplicate blocks of this
            // controller too.
            std::erase(outros, g);
            backup_unico(arquivo);
            // Every block of this controller goes; the rest of the text stays byte for byte.
            // The blocks lie before the list's closing tag, which moves back by what went.
            std::size_t desde = 0;
            sem.reserve(texto.size());
            for (const auto& b : l.blocos) {
                if (b.chave != g) continue;
                // Copies what lies between the previous cut and this block; it relies on the
                // blocks being in file order without overlap, which `ler_lista` checks.
                sem.append(texto, desde, b.inicio - desde);
                // With the closing tag at 500 and a removed block from 100 to 180, the tag sits at
                // 420 in the new text.
                l.fim_da_lista -= b.fim - b.inicio;
                desde = b.fim;
            }
            sem.append(texto, desde, std::string::npos);
        }
        auto esperado = outros;
        if (guid_valido(g)) pos(esperado, g);
        const std::string novo = inserir_antes_do_fim(sem, l, bloco);
        if (!confere(novo, esperado)) {
            log("es_input: o resultado não seria uma lista válida — não altero");
            return;
        }
        gravar_es(arquivo, novo);
        escrito = true;
    });
    if (escrito) log("es_input: mapeamento do cliente para " + c.nome + " [" + g + "]");
    return escrito;
}

// ---- launch through EmulationStation's emulator launcher ----

namespace {

struct EntradaLida {
    std::string tipo;
    int id = 0;
    int valor = 0;
    std::size_t inicio = 0, fim = 0;  // the element's span in the file
};

// `<input name="…" type="…" id="<integer>" value="<integer>" />` with free white space,
// starting at t[p]; none when the element does not have that shape.
std::optional<std::pair<std::string, EntradaLida>> ler_input(std::string_view t, std::size_t p) {
    // Six characters are "<input". An inputConfig tag starts the same way, but a letter follows
    // where white space is required, so it is refused.
    std::size_t i = p + 6;  // after "<input"
    auto espacos = [&](bool obrigatorio) {
        const std::size_t antes = i;
        while (i < t.size() && branco(t[i])) ++i;
        return !obrigatorio || i > antes;
    };
    auto atributo = [&](std::string_view nome, std::string& valor) {
        if (t.compare(i, nome.size(), nome) != 0) return false;
        i += nome.size();
        espacos(false);
        if (i >= t.size() || t[i] != '=') return false;
        ++i;
        espacos(false);
        if (i >= t.size() || t[i] != '"') return false;
        const std::size_t fecha = t.find('"', i + 1);
        if (fecha == std::string_view::npos) return false;
        valor.assign(t.substr(i + 1, fecha - i - 1));
        i = fecha + 1;
        return true;
    };
    auto inteiro = [](const std::string& s, int& n) {
        if (s.empty()) return false;
        // The whole value must be a number: "-1" passes, "1x" and an empty value do not.
        const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    std::string nome, tipo, id, valor;
    EntradaLida e;
    if (!espacos(true) || !atributo("name", nome) || !espacos(true) || !atributo("type", tipo) ||
        !espacos(true) || !atributo("id", id) || !espacos(true) || !atributo("value", valor)) {
        return std::nullopt;
    }
    espacos(false);
    if (t.compare(i, 2, "/>") != 0) return std::nullopt;
    if (!inteiro(id, e.id) || !inteiro(valor, e.valor)) return std::nullopt;
    e.tipo = tipo;
    e.inicio = p;
    e.fim = i + 2;
    return std::make_pair(nome, e);
}

// Gives the name as written in the file, XML escapes included, and "?" when the tag has none; it
// is used for the log and the returned list.
std::string nome_do_dispositivo(std::string_view tag) {
    constexpr std::string_view ATRIBUTO = "deviceName=\"";
    const std::size_t p = tag.find(ATRIBUTO);
    if (p == std::string_view::npos) return "?";
    const std::size_t fecha = tag.find('"', p + ATRIBUTO.size());
    if (fecha == std::string_view::npos) return "?";
    return std::string(tag.substr(p + ATRIBUTO.size(), fecha - p - ATRIBUTO.size()));
}

// The field of a player argument "-p<digits><field>", or empty when `a` is not one.
std::string_view campo_de_jogador(std::string_view a) {
    if (a.size() < 3 || a.substr(0, 2) != "-p") return {};
    std::size_t i = 2;
    while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) ++i;
    if (i == 2) return {};
    return a.substr(i);
}

// The field must match a word exactly, so "-p1guidx" is not a controller argument.
bool argumento_de_controle(const std::string& a) {
    static const char* const CAMPOS[] = {"index", "guid", "path", "name", "nbbuttons", "nbhats", "nbaxes"};
    const std::string_view resto = campo_de_jogador(a);
    return !resto.empty() &&
           std::any_of(std::begin(CAMPOS), std::end(CAMPOS), [&](const char* c) { return resto == c; });
}

constexpr std::string_view FABRICANTE_SONY = "4c05";  // 0x054c, little-endian in the GUID

// hotkey_no_select on a file whose folder lock is held; the names of the changed blocks.
std::vector<std::string> hotkey_no_select_sob_trava(const fs::path& arquivo);

}  // namespace

// Takes the lock, lets the helper below do the edit, and logs the outcome. Failures end in an
// empty list, the same as nothing to change.
std::vector<std::string> hotkey_no_select(const std::optional<fs::path>& arquivo_opcional) {
    fs::path arquivo;
    try {
        arquivo = arquivo_es(arquivo_opcional);
    } catch (...) {
        return {};
    }
    std::vector<std::string> nomes;
    try {
        gravar_com_trava(arquivo, [&] { nomes = hotkey_no_select_sob_trava(arquivo); });
    } catch (...) {
        return {};
    }
    if (nomes.empty()) return {};
    std::string juntos;
    for (const auto& n : nomes) juntos += (juntos.empty() ? "" : ", ") + n;
    log("hotkey no select (estava no Home): " + juntos);
    return nomes;
}

namespace {

// In each joystick block, moves "hotkey" to the button "select" uses when it sits on a button of
// its own. With hotkey on 10 and select on 8, hotkey becomes 8. If another input also uses button
// 10, the block stays unchanged. Only the hotkey elements are rewritten.
std::vector<std::string> hotkey_no_select_sob_trava(const fs::path& arquivo) {
    std::string texto;
    try {
        texto = ler_tudo(arquivo);
    } catch (...) {
        return {};
    }
    const Lista lista = ler_lista(texto);
    if (!lista.ok) return {};
    std::vector<std::pair<std::size_t, std::size_t>> trocas_pos;  // spans to replace
    std::vector<std::string> trocas_texto;
    std::vector<std::string> nomes;
    for (const auto& b : lista.blocos) {
        const std::string_view bloco(texto.data() + b.inicio, b.fim - b.inicio);
        if (bloco.find("type=\"joystick\"") == std::string_view::npos) continue;
        std::map<std::string, EntradaLida> entradas;
        // Starts after the block's opening tag and stops at its end, so the inputs of the next
        // controller are not mixed in.
        for (std::size_t p = texto.find("<input", b.fim_do_tag); p != std::string::npos && p < b.fim;
             p = texto.find("<input", p + 1)) {
            if (auto e = ler_input(texto, p)) entradas[e->first] = e->second;
        }
        const auto hk = entradas.find("hotkey");
        const auto sel = entradas.find("select");
        if (hk == entradas.end() || sel == entradas.end()) continue;
        // Both must be plain buttons, and different ones; equal ids mean the work is already done,
        // so a second run changes nothing.
        if (hk->second.tipo != "button" || sel->second.tipo != "button" || hk->second.id == sel->second.id) {
            continue;
        }
        const bool partilhado = std::any_of(entradas.begin(), entradas.end(), [&](const auto& par) {
            return par.first != "hotkey" && par.second.tipo == "button" && par.second.id == hk->second.id;
        });
        if (partilhado) continue;
        // At most one span per block, in file order, so the spans rise without overlap, which the
        // splice below needs.
        trocas_pos.emplace_back(hk->second.inicio, hk->second.fim);
        trocas_texto.push_back("<input name=\"hotkey\" type=\"button\" id=\"" + numero(sel->second.id) +
                               "\" value=\"" + numero(sel->second.valor) + "\" />");
        nomes.push_back(nome_do_dispositivo(std::string_view(texto).substr(b.inicio, b.fim_do_tag - b.inicio)));
    }
    if (nomes.empty()) return {};
    std::string novo;
    std::size_t desde = 0;
    for (std::size_t k = 0; k < trocas_pos.size(); ++k) {
        novo.append(texto, desde, trocas_pos[k].first - desde);
        novo += trocas_texto[k];
        desde = trocas_pos[k].second;
    }
    novo.append(texto, desde, std::string::npos);
    // Only input elements changed, so the new text must hold the same controller blocks as before.
    if (!confere(novo, contagem(lista))) {
        log("hotkey no select: o resultado não seria uma lista válida — não altero");
        return {};
    }
    try {
        backup_unico(arquivo);
        gravar_es(arquivo, novo);
    } catch (const std::exception& ex) {
        log(std::string("hotkey no select: não gravei o es_input (") + ex.what() + ")");
        return {};
    }
    return nomes;
}

}  // namespace

// Puts "-p<n>…" arguments for the connected controllers in front of `extra`. If `extra` already
// has one of those arguments it is returned as it is, without listing devices or shutting SDL
// down. A standard exception on the way gives `extra` alone.
std::vector<std::string> argumentos_de_lancamento(const std::vector<std::string>& extra) {
    if (std::any_of(extra.begin(), extra.end(), argumento_de_controle)) return extra;
    std::vector<std::string> r = extra;
    try {
        auto lista = listar();
        // Recognised pads come first, then device order. With an unknown device at index 0 and a
        // recognised pad at index 1, player 1 is the pad, and "-p1index" still says 1, its real
        // device index.
        std::stable_sort(lista.begin(), lista.end(), [](const Controle& a, const Controle& b) {
            if (a.reconhecido() != b.reconhecido()) return a.reconhecido();
            return a.indice < b.indice;
        });
        if (!lista.empty()) {
            // Done before the arguments are built, so a new pad has its block in the input file by
            // the time the launch starts.
            garantir_es_input(lista);
            std::vector<std::string> jogadores;
            std::string resumo;
            const std::size_t n = std::min<std::size_t>(lista.size(), MAX_JOGADORES);
            for (std::size_t k = 0; k < n; ++k) {
                const Controle& c = lista[k];
                const std::string p = "-p" + numero(static_cast<long long>(k + 1));
                jogadores.insert(jogadores.end(), {p + "index", numero(c.indice), p + "guid", c.guid_es()});
                // An empty path is left out whole; the flag alone would make the next argument
                // look like its value.
                if (!c.caminho.empty()) jogadores.insert(jogadores.end(), {p + "path", c.caminho});
                jogadores.insert(jogadores.end(), {p + "name", c.nome, p + "nbbuttons", numero(c.botoes),
                                                   p + "nbhats", numero(c.direcionais), p + "nbaxes",
                                                   numero(c.eixos)});
                resumo += (resumo.empty() ? "" : "; ") + std::string("P") + numero(static_cast<long long>(k + 1)) +
                          " " + c.nome + " [" + c.guid_es() + "] " + (c.reconhecido() ? "ok" : "sem mapa");
            }
            log("lançamento: " + resumo);
            jogadores.insert(jogadores.end(), extra.begin(), extra.end());
            r = std::move(jogadores);
        }
    } catch (const std::exception& ex) {
        log(std::string("args de controle falharam: ") + ex.what());
        r = extra;
    }
    // Closes the pads and releases SDL before the arguments are handed back, on the failure path
    // as well.
    encerrar();
    return r;
}

// Returns the two arguments that select the sdl2 input driver, or nothing. They are given only
// when a player GUID carries the vendor number above, the emulator is libretro or retroarch, and
// no driver was chosen in the arguments or the settings.
std::vector<std::string> driver_do_retroarch(const std::vector<std::string>& argumentos,
                                             const std::string& sistema, const std::string& emulador,
                                             const std::string& rom) {
    try {
        bool sony = false;
        for (std::size_t i = 0; i < argumentos.size(); ++i) {
            if (texto::minusculas(argumentos[i]) == "-input_driver") return {};
            // The GUID is the argument after the flag, so a flag in last place is ignored.
            if (i + 1 < argumentos.size() && campo_de_jogador(argumentos[i]) == "guid") {
                const std::string g = texto::minusculas(argumentos[i + 1]);
                // Digits 8 to 11 of the GUID hold the vendor number: in "030000004c05…" they read
                // "4c05".
                if (g.size() >= 12 && std::string_view(g).substr(8, 4) == FABRICANTE_SONY) sony = true;
            }
        }
        if (!sony) return {};
        std::string emu = texto::minusculas(texto::aparar(emulador));
        // An empty or "auto" choice is resolved to the system's default emulator before the
        // comparison.
        if (emu.empty() || emu == "auto") {
            emu = texto::minusculas(texto::aparar(emulators::default_emulator(sistema).first));
        }
        if (emu != "libretro" && emu != "retroarch") return {};
        // Accepts both separators; a `rom` without a folder is used whole.
        const std::size_t barra = rom.find_last_of("/\\");
        const std::string arquivo = barra == std::string::npos ? rom : rom.substr(barra + 1);
        // Looks at the setting of the system and at that of the single game. For system "snes" and
        // "/roms/jogo.sfc" the second key names "jogo.sfc" in brackets, with its quotes in escaped
        // form.
        for (const std::string& chave :
             {sistema + ".input_driver", sistema + "[&quot;" + arquivo + "&quot;].input_driver"}) {
            const auto valor = emufix::es_get(chave);
            // A value set in either place wins over the choice made here.
            if (valor && !valor->empty()) return {};
        }
        log("RetroArch com controle Sony: driver sdl2 neste jogo (" + sistema + ")");
        return {"-input_driver", "sdl2"};
    } catch (const std::exception& ex) {
        log(std::string("driver do RetroArch: ") + ex.what());
    } catch (...) {
    }
    return {};
}

}  // namespace tavix::controles
