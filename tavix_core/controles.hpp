#pragma once
// Game controllers through SDL2, and EmulationStation's input file.
//
// SDL2 is opened at run time from the platform's library path and bound by name; nothing
// links it. Without the library (or with one older than 2.24) every reading is empty and
// sdl_disponivel() is false for the rest of the process; the reason is logged once under
// "CONTROLE". Controllers are a comfort: no operation here raises, except ler_cru (an
// exception from inside the reading reaches the caller) and substituir_es_input (backup
// and write errors reach the mapping wizard, which shows them).
//
// Threads: listar, ler_estados, ler_cru, adicionar_mapeamento and encerrar hold one
// re-entrant process lock for their whole run; in the launcher they are called from the
// GUI thread (navigation every 33 ms). ler_estados costs one pump and flush plus readings
// of already open devices; the full listing runs only when a new device shows up.
// arquivo_db and aplicar_ambiente take no lock: the merged mapping file is replaced by a
// rename, so any reader sees a whole file.
//
// The EmulationStation writers read the file, change it in memory and replace it by
// rename; every byte outside the blocks they add or replace stays as it was, and the
// first change of an existing file is preceded by a one-time copy "es_input.cfg.tavixbak".
// They find the blocks with the XML reader, so a block the player commented out is text
// like any other comment, and they only replace a file whose new text reads as a whole
// input list holding the blocks it should; anything else leaves the file as it was.
//
// Files: every controller file (the mapping lists, es_input.cfg, Ryujinx's Config.json) is
// read only when it is a regular file (a link to one is followed), opened without blocking
// and no larger than LIMITE_ARQUIVO: a FIFO, a device or a link to one at its name is
// reported and left alone. Each write of a controller file holds the lock file
// ".tavix-trava" of its folder, so a temporary file a killed writer left beside it
// (".<name>.XXXXXX.xml", a regular file of this user) is known to have no live writer and goes
// at the next write or reading of that folder's files (`gravar_com_trava`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tavix_core/paths.hpp"

namespace tavix::controles {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "CONTROLE";
inline constexpr int MAX_DISPOSITIVOS = 16;
inline constexpr int MAX_JOGADORES = 8;
inline constexpr const char* COMENTARIO_DO_USUARIO = "# Mapeamentos feitos no TAVIX";
inline constexpr const char* VARIAVEL_DB = "SDL_GAMECONTROLLERCONFIG_FILE";
// Largest controller file read: EmulationStation's input file with tens of thousands of
// blocks, or a mapping list many times the community's, still fits.
inline constexpr std::uintmax_t LIMITE_ARQUIVO = std::uintmax_t{128} << 20;
// The lock file of a folder of controller files, beside them.
inline constexpr const char* ARQUIVO_DA_TRAVA = ".tavix-trava";

// Fixed locations, computed from the install on first use.
struct Locais {
    fs::path SDL_DLL;     // the SDL2 library to load
    fs::path DB_ORIGEM;   // supplied community mapping list (read only)
    fs::path DB_USUARIO;  // the user's own mappings
    fs::path DB_DESTINO;  // merged list read by SDL here and by every child
    fs::path ES_INPUT;    // EmulationStation's input file
};
const Locais& locais();

// Names of SDL's game-controller buttons (0..14) and axes (0..5).
extern const std::vector<std::string> BOTOES;
extern const std::vector<std::string> EIXOS;

// One connected device.
struct Controle {
    int indice = 0;
    std::int32_t instancia = -1;
    std::string guid;        // 32 lower-case hex digits, SDL's form
    std::string nome;        // UTF-8; "Controle <indice + 1>" when SDL gives none
    std::string caminho;
    int botoes = 0;
    int direcionais = 0;
    int eixos = 0;
    std::string mapeamento;  // SDL's game-controller mapping line, empty when none
    std::string familia;     // "xbox", "playstation", "nintendo" or "generico"

    std::string guid_es() const;
    bool reconhecido() const { return !mapeamento.empty(); }
    // The family's name for the screen, in the player's language.
    std::string rotulo() const;
};

// One polled snapshot of an open device.
struct Estado {
    std::int32_t instancia = -1;
    std::string nome;
    std::string familia;
    bool reconhecido = false;
    std::set<std::string> botoes;          // names of BOTOES
    std::map<std::string, double> eixos;   // value / 32767
    std::vector<int> brutos;               // pressed raw buttons (plain joysticks only)
};

// Uninterpreted reading, for the mapping wizard.
struct Cru {
    std::vector<bool> botoes;
    std::vector<double> eixos;        // value / 32767
    std::vector<int> direcionais;     // hat masks: 1 up, 2 right, 4 down, 8 left
};

// Loads the library on first call (never starts SDL); false for the rest of the process
// once loading failed.
bool sdl_disponivel();
// Never waits: true while the library is being loaded, false once that has ended (loaded or
// not) or when there is nothing to load. The first call starts the load on a worker thread
// (opening the library and its dependencies can take tens of milliseconds). Only the loading
// moves: every SDL call stays on the thread that makes it.
bool sdl_em_carga();
// Starts SDL's controller layer in two parts, one per call, on the calling thread (the one
// that makes every SDL call): true once it runs, or when there is no SDL to start (the next
// listing or reading then answers as without this call). For a caller that must not hold one
// turn of its event loop for the whole start.
bool iniciar_aos_passos();
// Connected devices in SDL order, at most 16; empty without SDL or on any failure.
std::vector<Controle> listar();
// One snapshot per connected device in device order; opens new devices and closes
// vanished ones. Empty without SDL or on any failure.
std::vector<Estado> ler_estados();
// Raw reading of an open (or openable) device; none when it is not connected.
std::optional<Cru> ler_cru(std::int32_t instancia);
// Teaches the running SDL one mapping line; true when SDL took it. Open devices are
// closed so the next ler_estados reopens them with the new mapping.
bool adicionar_mapeamento(const std::string& linha);
// Closes every open device and shuts SDL's controller subsystems down; the library stays.
void encerrar();
// Path of the merged mapping file, rebuilt when its bytes would change; none when there is
// neither a supplied list nor an earlier merged file.
std::optional<fs::path> arquivo_db();
// Points SDL_GAMECONTROLLERCONFIG_FILE at the merged file when there is one.
paths::Ambiente& aplicar_ambiente(paths::Ambiente& env);
// EmulationStation's GUID form: hex digits 4-7 (the name CRC) become "0000".
std::string guid_es(const std::string& guid);
// The device path as other programs name the device (unchanged off Windows).
std::string caminho_pai(const std::string& caminho);

// ---- the controller files ----

// The whole of a controller file. Raises std::filesystem::filesystem_error when it cannot be
// opened or read, when it is not a regular file once links are followed (EINVAL, "não é um
// arquivo comum": a FIFO, a socket, a device, a folder) or when it is larger than `limite`
// (EFBIG); never blocks on what stands at the name.
std::string ler_arquivo(const fs::path& p, std::uintmax_t limite = LIMITE_ARQUIVO);
// Runs `escrever` holding the lock of the folder of `arquivo` (its ARQUIVO_DA_TRAVA),
// after deleting the temporaries that killed writers left there for the controller files
// this system writes in that folder. Another process's write of that folder is waited for
// (at most a few seconds, then the write goes ahead without the lock and without the
// sweep); a lock file that cannot be made (a read-only folder) skips the lock and the
// sweep. What `escrever` raises reaches the caller.
void gravar_com_trava(const fs::path& arquivo, const std::function<void()>& escrever);

// ---- EmulationStation's input file ----

// One entry of an <inputConfig> block.
struct EntradaEs {
    std::string nome;
    std::string tipo;  // "axis", "button" or "hat"
    int id = 0;
    int valor = 0;
    bool operator==(const EntradaEs&) const = default;
    auto operator<=>(const EntradaEs& o) const {
        return std::tie(nome, tipo, id, valor) <=> std::tie(o.nome, o.tipo, o.id, o.valor);
    }
};

// The block text of a controller; empty when its mapping yields no entry.
std::string bloco_es_input(const Controle& c);
// Adds blocks for controllers the file does not list yet; never changes an existing block.
// Names of the controllers added, in list order; empty when nothing was written.
std::vector<std::string> garantir_es_input(const std::vector<Controle>& controles,
                                           const std::optional<fs::path>& arquivo = {});
// Writes one controller's block in place of any block with the same GUID (mapping
// wizard). False, with a log line and the file as it was, when there is nothing to write,
// the file cannot be read (not a regular file included), it is not a well-formed input list,
// or the new text would not read as one holding the other blocks and this one; raises
// std::filesystem::filesystem_error when the backup or the write fails (the file then stays
// as it was).
bool substituir_es_input(const Controle& c, const std::optional<fs::path>& arquivo = {});

// Launch through EmulationStation's emulator launcher (Windows only): moves each
// controller's "hotkey" onto its "select" button when it sits alone on another button.
std::vector<std::string> hotkey_no_select(const std::optional<fs::path>& arquivo = {});
// Player arguments of the connected controllers ("-p1index", "-p1guid", ...) in front of
// `extra`, unless `extra` already carries them. Lets go of SDL before returning.
std::vector<std::string> argumentos_de_lancamento(const std::vector<std::string>& extra);
// {"-input_driver", "sdl2"} when a Sony controller is among the player arguments, the game
// runs in RetroArch and neither the system nor the game sets its own input driver in
// EmulationStation's settings; else empty. Never raises.
std::vector<std::string> driver_do_retroarch(const std::vector<std::string>& argumentos,
                                             const std::string& sistema, const std::string& emulador,
                                             const std::string& rom);

namespace detail {
// SDL mapping line -> EmulationStation entries, sorted.
std::vector<EntradaEs> entradas_es(const std::string& mapeamento);
// Family from SDL's controller type, else from the name.
std::string familia(int tipo, const std::string& nome);
// The Windows form of caminho_pai, with the platform's parent-device lookup passed in.
std::string caminho_pai_windows(const std::string& caminho,
                                const std::function<std::optional<std::string>(const std::string&)>& pai);
// Replaces the fixed locations (tests and benchmarks), before the first SDL call.
void fixar_locais(const Locais& l);
}  // namespace detail

}  // namespace tavix::controles
