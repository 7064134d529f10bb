#pragma once
// TAVIX Runner: one game per run. The command line, the mapping from the shelf's path to
// a catalogue game, the road up to the download window, the launch of an installed game
// and the exit code.
//
// Everything here runs on the main thread. `parse_args` raises ErroUso on a malformed
// command line; the road's own failures are logged or shown, and whatever escapes it is
// shown in the notice window with its cause and ends the program with exit code 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/downloader.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/proxy_client.hpp"

namespace tavix::runner {

namespace fs = std::filesystem;

namespace tk {
class Janela;
}

// Exit-code holder: 0 at start; the emulator wait sets it to 3.
std::atomic<int>& codigo_de_saida();

// A command line the runner cannot read (exit code 2).
class ErroUso : public Erro {
public:
    explicit ErroUso(const std::string& mensagem) : Erro(mensagem) {}
};

inline constexpr const char* USO =
    "uso: TAVIX Runner [home] [-system [S]] [-emulator [E]] [-core [C]] [-rom [ROM]] "
    "[-gameinfo [ARQ]] [-netplaymode M] [-netplayip IP] [-netplayport P] [-netplaypass S] "
    "[-sobaixar 1] [argumentos do emulador...]";

struct Argumentos {
    std::string home;
    std::string system;
    std::string emulator;
    std::string core;
    std::string rom;
    std::string gameinfo;
    std::string netplaymode;
    std::string netplayip;
    std::string netplayport;
    std::string netplaypass;
    std::string sobaixar;
    std::vector<std::string> repasse;  // pass-through list, online pairs last
};

// `args` without the program name.
Argumentos parse_args(const std::vector<std::string>& args);

// One line "[time] RUNNER message" in tavix.log; never raises.
void log(std::string_view mensagem);

// A size as every runner window writes it, the launcher's way in the player's language
// ("5,0 GB" / "5.0 GB"; i18n::tamanho), whatever the locale.
std::string fmt_size(std::int64_t bytes);

// The component after the first "roms" (any case) that has one after it; else `fallback`.
std::string storage_system(const fs::path& rom, const std::string& fallback);
// A storage system usable as a folder name: not empty, ".", "..", no separator.
bool sistema_utilizavel(const std::string& sistema);
// The game's name for matching against the catalogue.
std::string game_key(const std::string& sistema, const fs::path& rom);
// The catalogue's storage file for the path; never uses the network.
std::optional<std::string> match_storage_file(const std::string& sistema, const fs::path& rom);

struct LinkResolvido {
    std::string storage_file;
    proxy_client::Link link;
    bool reserva = false;  // built from the backup source only
};
// Asks the link proxy; on its failure, the backup source. None when neither has the game;
// `sem_conexao` (when given) then says whether the proxy could not be reached at all
// (proxy_client::falha_de_conexao), rather than answering that it lacks the game.
std::optional<LinkResolvido> resolve_storage_file(const std::string& sistema, const fs::path& rom,
                                                  bool* sem_conexao = nullptr);

// PS3 image stored without its extension by older versions: gives it back `.iso` and
// rewrites the anchor. Acts only with proof; answers whether it repaired.
bool repara_ps3_iso_sem_extensao(const fs::path& ancora);

// Asks the player about the processes a game left running once its emulator ended, and
// returns only once the game's last process has ended (restantes.hpp).
using PerguntaDosRestantes = std::function<void(plataforma::linux::Processo&)>;

// Waits for the emulator until the game's last process has ended (an emulator that handed
// the game to other processes and exited is logged, and they are waited for; when some still
// run `detail::graca_dos_restantes()` after the emulator's exit, `perguntar` is asked, and
// without it the wait goes on unseen); logs "FIM" with the emulator's own exit code and the
// seconds until that last end. Returns the quick-exit reason, and then sets the exit-code
// holder to 3. A process ended by a signal counts as the negative signal number.
std::optional<i18n::Frase> espera_emulador(plataforma::linux::Processo& processo,
                                           const std::string& es_system,
                                           const PerguntaDosRestantes& perguntar = {});
// The after-play save backup; never raises.
void backup_saves(const std::string& es_system);

namespace detail {
// The clock the emulator wait measures with (tests move it forward).
std::function<std::chrono::steady_clock::time_point()>& relogio();
// How long the game's processes may outlive its emulator before the player is asked (8 s:
// a Wine prefix takes a few seconds to close). Tests shorten it.
std::chrono::milliseconds& graca_dos_restantes();
}  // namespace detail

// What another live runner is doing with a game, as a second runner tells the player.
enum class Ocupacao {
    baixando,    // fetching it (or about to)
    preparando,  // downloaded: checking and unpacking it
    aberto,      // ready: the game is open from there, or its window asks about it
};
// From the state of the game's job row as read now (none: no row yet, the claim just taken).
Ocupacao ocupacao_do_estado(const std::optional<std::string>& state);
// The i18n key of the sentence that names it ("busy.downloading", "busy.finishing", "busy.open").
const char* chave_da_ocupacao(Ocupacao o);
// Another live process (no process but this one holds nothing yet) has the game's job, read
// from the store now: what it is doing; none when the game is free.
std::optional<Ocupacao> ocupado_por_outro(const std::string& sistema, const std::string& storage_file);

// What the download window receives from the road.
struct PedidoDownload {
    std::string sistema;
    std::string emulator;
    std::string core;
    fs::path rom;
    std::string storage_file;
    LinkResolvido link;
    std::string gameinfo;
    std::vector<std::string> repasse;
    std::string es_system;
    bool so_baixar = false;
};

// What the emulator window answers after its loop.
struct ResultadoEmulador {
    bool ok = false;
    bool cancelado = false;
};

// A complete copy of the game left in TEMP by an earlier run, found by the download
// worker's first step: the launchable path, and whether it was already moved to the shelf.
struct CopiaPronta {
    fs::path caminho;
    bool ja_guardado = false;
};

// What the download window hands over once the game is ready (or reused from TEMP). The
// receiver runs on the main thread, inside the window's loop, and owns the window until it
// closes.
struct Entrega {
    const PedidoDownload& pedido;
    tk::Janela& janela;                         // the download window
    std::optional<fs::path> resolvido;          // the launchable path
    std::string origem;                         // "cdn", "stream" or "archive"
    std::optional<std::string> md5_esperado;    // cleared for a backup copy
    bool ja_guardado = false;                   // kept on the shelf before the launch
    std::function<void(const i18n::Frase&)> erro;  // the window's error view
};

// Pieces of the road that other units provide. Each empty member is logged and the road
// goes on as its failure rules allow.
struct Ganchos {
    // Runs the download window until it closes.
    std::function<void(const PedidoDownload&)> janela_download;
    // Fetches one emulator (install folder), mandatory for the launch.
    std::function<ResultadoEmulador(const std::string& pasta)> janela_emulador;
    // The download worker's first step (runs on the worker thread). None: download.
    std::function<std::optional<CopiaPronta>(const std::string& sistema,
                                             const std::string& storage_file)>
        copia_em_temp;
    // The hand-over after the download. Empty: the window closes with the job ready.
    std::function<void(Entrega&)> lancar;
};
Ganchos& ganchos();

// Downloads a Switch game's missing extras with `op` and logs the files left for later; a
// cancel is logged as `se_cancelado`, any other error as a failure. Never raises.
void baixar_extras(const std::string& sistema, const std::string& jogo,
                   const extras::OpcoesBaixar& op, const std::string& se_cancelado);

// Fetches the arcade dependencies `faltam` of `sistema` and logs the names whose install
// failed ("dependências não instaladas: …"); an error is logged the same way. Never raises.
void baixar_dependencias(const std::string& sistema, const std::vector<std::string>& faltam,
                         const downloader::ProgressCb& progresso = {},
                         const downloader::Evento* cancel = nullptr);

// What keeps a game from starting now: in Portuguese for the log, as the player reads it.
struct Impedimento {
    i18n::Frase titulo;
    i18n::Frase texto;
};

// The checks made before a game starts, the same on every path to a launch (right before
// it, and by the Linux emulator check): the emulator the launch picks for (`es_system`,
// `emulator`, `core`, `rom`), when it lives in the system's own emulator folders, is held
// for this game (install::ReservaEmulador, kept until `soltar_emulador`) and, under that
// hold, must be neither in an update nor missing data an update left in its stash. None
// when the game may start (also when no emulator is ready, which the launch tells, or the
// check itself fails); otherwise the reason, logged. Main thread.
std::optional<Impedimento> impedimento_para_abrir(const std::string& es_system, const std::string& emulator,
                                                  const std::string& core,
                                                  const std::optional<fs::path>& rom = std::nullopt);
// Lets go of the emulator held for the game once the game's last process has ended (and
// its saves were backed up), or when the launch failed. Any thread.
void soltar_emulador();
// The descriptor of the hold on the game's emulator, for the launch to hand to the game's
// watcher (emulators::launch's `manter_com_o_jogo`): none when nothing is held.
std::vector<int> descritores_da_reserva();

// The Linux emulator check: true when an option of the system is ready (or the check
// itself fails) and passes the checks before a launch (`impedimento_para_abrir`, the
// emulator then held); otherwise tells the user what is missing or what stops the game
// and answers false. An emulator it fetches in the emulator window is checked the same
// way.
bool garante_emulador_linux(const std::string& es_system, const std::string& emulator,
                            const std::string& core);

// The Proton check: true when umu, Proton or Wine is there (or the search fails); else
// shows "Falta o Proton" and answers false.
bool garante_proton();

// The whole program from its argument vector (program path first); returns the exit code.
int executar(const std::vector<std::string>& argv);

}  // namespace tavix::runner
