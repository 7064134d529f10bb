/*
 * Decides which Linux emulator opens a game and builds the command line, environment and working
 * folder for it. Fixed tables map a system to its emulators in order of preference; escolher puts
 * the player's request in front of them, selecionar takes the first one that pronto finds usable,
 * and montar turns that into a launch, through Proton for Windows programs. resolver looks for a
 * native program and nucleo_retroarch for a RetroArch core. The tables do not change once built;
 * the remembered Flatpak answers are the shared mutable state and are guarded by trava_flatpak.
 * Paths come from tavix::paths, so its roots must be initialised before a lookup or launch.
 */
#include "tavix_core/plataforma/linux/emuladores.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <set>
#include <fstream>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/plataforma/linux/gpu.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::plataforma::linux::emuladores {

namespace {

Emulador nativo(std::string chave, std::string nome, std::vector<std::string> binarios,
                std::optional<std::string> flatpak, std::vector<std::string> args) {
    Emulador e;
    // Copied before the next line moves `chave` away; the other order would leave the folder name
    // unspecified.
    e.pasta = chave;
    e.chave = std::move(chave);
    e.nome = std::move(nome);
    e.binarios = std::move(binarios);
    e.flatpak = std::move(flatpak);
    e.args = std::move(args);
    return e;
}

// Leaves `pasta`, `binarios` and `flatpak` unset: pronto finds these programs through
// pasta_windows and exe_windows below EMULATORS_DIR, not through resolver.
Emulador windows(std::string chave, std::string nome, std::string pasta, std::string exe,
                 std::vector<std::string> args) {
    Emulador e;
    e.chave = std::move(chave);
    e.nome = std::move(nome);
    e.args = std::move(args);
    e.status = PROTON;
    e.pasta_windows = std::move(pasta);
    e.exe_windows = std::move(exe);
    e.fonte = "pacote do Windows, aberto pelo Proton";
    return e;
}

// `motivo` is a message key, which Escolha::motivo and como_instalar turn into text. The entry
// stays in the table so that a system can explain why it does not open.
Emulador sem_linux(std::string chave, std::string nome, std::string motivo) {
    Emulador e;
    e.chave = std::move(chave);
    e.nome = std::move(nome);
    e.status = INDISPONIVEL;
    e.motivo = std::move(motivo);
    return e;
}

// Within an entry the order of `binarios` is the order of preference, because no_diretorio
// finishes one pattern before it tries the next. Names without a wildcard are also looked up in
// PATH. In the arguments, "{rom}" becomes the game's path and "{rom_nome}" its file name without
// extension. RetroArch has no arguments here because montar builds its command line itself.
std::map<std::string, Emulador> tabela() {
    std::vector<Emulador> linhas = {
        nativo("retroarch", "RetroArch", {"RetroArch*.AppImage", "retroarch"},
               "org.libretro.RetroArch", {}),
        nativo("pcsx2", "PCSX2", {"pcsx2*.AppImage", "pcsx2-qt", "pcsx2"}, "net.pcsx2.PCSX2",
               {"-batch", "-fullscreen", "{rom}"}),
        nativo("rpcs3", "RPCS3", {"rpcs3*.AppImage", "rpcs3"}, "net.rpcs3.RPCS3",
               {"--no-gui", "--fullscreen", "{rom}"}),
        nativo("duckstation", "DuckStation", {"DuckStation*.AppImage", "duckstation-qt"},
               std::nullopt, {"-fullscreen", "-nogui", "{rom}"}),
        nativo("ppsspp", "PPSSPP", {"PPSSPP*.AppImage", "PPSSPPSDL", "ppsspp", "PPSSPPQt"},
               "org.ppsspp.PPSSPP", {"--fullscreen", "{rom}"}),
        nativo("dolphin", "Dolphin", {"Dolphin*.AppImage", "dolphin-emu"},
               "org.DolphinEmu.dolphin-emu",
               {"-b", "-C", "Dolphin.Display.Fullscreen=True", "-e", "{rom}"}),
        nativo("cemu", "Cemu", {"Cemu*.AppImage", "cemu", "Cemu"}, "info.cemu.Cemu",
               {"-f", "-g", "{rom}"}),
        nativo("eden", "Eden", {"Eden*.AppImage", "eden"}, std::nullopt, {"-f", "-g", "{rom}"}),
        nativo("ryujinx", "Ryujinx", {"Ryujinx*.AppImage", "Ryujinx", "ryujinx", "Ryujinx.sh"},
               std::nullopt, {"--fullscreen", "{rom}"}),
        nativo("azahar", "Azahar", {"azahar*.AppImage", "azahar", "azahar-qt"},
               "org.azahar_emu.Azahar", {"-f", "{rom}"}),
        nativo("xemu", "xemu", {"xemu*.AppImage", "xemu"}, "app.xemu.xemu",
               {"-full-screen", "-dvd_path", "{rom}"}),
        nativo("melonds", "melonDS", {"melonDS*.AppImage", "melonDS"}, "net.kuribo64.melonDS",
               {"-f", "{rom}"}),
        nativo("flycast", "Flycast", {"flycast*.AppImage", "flycast"}, "org.flycast.Flycast",
               {"-config", "window:fullscreen=yes", "{rom}"}),
        nativo("vita3k", "Vita3K", {"Vita3K*.AppImage", "Vita3K"}, std::nullopt, {"-F", "{rom}"}),
        nativo("shadps4", "shadPS4",
               {"shadPS4*.AppImage", "Shadps4*.AppImage", "shadps4", "shadPS4"},
               "net.shadps4.shadPS4", {"-f", "true", "-g", "{rom}"}),
        nativo("supermodel", "Supermodel", {"Supermodel*.AppImage", "supermodel"},
               "com.supermodel3.Supermodel", {"-fullscreen", "{rom}"}),
        windows("xenia-canary", "Xenia Canary", "xenia-canary", "xenia_canary.exe",
                {"--fullscreen", "{rom}"}),
        windows("dolphin-triforce", "Dolphin Triforce", "dolphin-triforce", "Dolphin.exe",
                {"-b", "-e", "{rom}"}),
        windows("m2emulator", "Model 2 Emulator", "m2emulator", "emulator_multicpu.exe",
                {"{rom_nome}"}),
        sem_linux("cxbx-reloaded", "Cxbx-Reloaded", "linux.chihiro"),
        sem_linux("pinballfx3", "Pinball FX3", "linux.pinball"),
    };
    std::map<std::string, Emulador> m;
    for (auto& e : linhas) {
        if (e.status == NATIVO) e.fonte = "AppImage baixado pelo TAVIX, Flatpak ou distribuição";
        // The pair's key is constructed before its value, so `chave` is copied before the record
        // it belongs to is moved.
        m.emplace(e.chave, std::move(e));
    }
    return m;
}

// The order inside a group is the default preference, for emulators and for the cores of
// RetroArch. "psp", for example, tries the standalone ppsspp first and the RetroArch core of the
// same name second, while "psx" does it the other way round.
std::map<std::string, std::vector<OpcaoDef>> sistemas() {
    using V = std::vector<OpcaoDef>;
    auto ra = [](std::vector<std::string> c) { return OpcaoDef{"retroarch", std::move(c)}; };
    // An empty core list marks a standalone emulator.
    auto so = [](std::string k) { return OpcaoDef{std::move(k), {}}; };
    const std::vector<std::pair<std::vector<std::string>, V>> grupos = {
        {{"nes", "fds"}, {ra({"fceumm", "nestopia", "mesen"})}},
        {{"snes", "sfc", "snesbr", "sufami", "satellaview"}, {ra({"snes9x", "bsnes"})}},
        {{"gb", "gbc"}, {ra({"gambatte", "sameboy", "mgba"})}},
        {{"gba"}, {ra({"mgba", "vbam"})}},
        {{"n64", "n64br"}, {ra({"parallel_n64", "mupen64plus_next"})}},
        {{"nds"}, {ra({"desmume2015", "melondsds", "melonds", "desmume"}), so("melonds")}},
        {{"3ds"}, {so("azahar"), ra({"citra"})}},
        {{"virtualboy"}, {ra({"mednafen_vb"})}},
        {{"pokemini"}, {ra({"pokemini"})}},
        {{"gameandwatch"}, {ra({"gw"})}},
        {{"gc", "gamecube", "wii"}, {so("dolphin")}},
        {{"wiiu"}, {so("cemu")}},
        {{"switch"}, {so("eden"), so("ryujinx")}},
        {{"triforce"}, {so("dolphin-triforce")}},
        {{"mastersystem", "mastersystembr", "megadrive", "megadrivebr", "genesis", "gamegear",
          "sg1000", "segacd"},
         {ra({"genesis_plus_gx", "picodrive"})}},
        {{"sega32x"}, {ra({"picodrive"})}},
        {{"streetofrage"}, {ra({"picodrive", "genesis_plus_gx"})}},
        {{"saturn"}, {ra({"yabause", "mednafen_saturn", "kronos"})}},
        {{"dreamcast", "naomi", "naomi2", "atomiswave"}, {ra({"flycast"}), so("flycast")}},
        {{"model2"}, {so("m2emulator")}},
        {{"model3"}, {so("supermodel")}},
        {{"chihiro"}, {so("cxbx-reloaded")}},
        {{"psx"}, {ra({"swanstation", "pcsx_rearmed", "mednafen_psx_hw"}), so("duckstation")}},
        {{"ps2"}, {so("pcsx2")}},
        {{"ps3"}, {so("rpcs3")}},
        {{"ps4"}, {so("shadps4")}},
        {{"psp", "pspminis"}, {so("ppsspp"), ra({"ppsspp"})}},
        {{"psvita"}, {so("vita3k")}},
        {{"xbox"}, {so("xemu")}},
        {{"xbox360"}, {so("xenia-canary")}},
        {{"arcade", "neogeo"}, {ra({"fbalpha2012", "fbneo"})}},
        {{"fbneo", "fba", "cps1", "cps2", "cps3"}, {ra({"fbneo"})}},
        {{"neogeocd"}, {ra({"neocd"})}},
        {{"mame"}, {ra({"mame2016", "mame2010", "mame2003_plus", "mame"})}},
        {{"lightgun"}, {ra({"mame2003_plus"})}},
        {{"killer"}, {ra({"mame2015", "mame2016"})}},
        {{"pcengine", "pcenginecd"}, {ra({"mednafen_pce", "mednafen_pce_fast"})}},
        {{"supergrafx"}, {ra({"mednafen_supergrafx"})}},
        {{"ngp", "ngpc"}, {ra({"mednafen_ngp", "race"})}},
        {{"wswan", "wswanc"}, {ra({"mednafen_wswan"})}},
        {{"atari2600"}, {ra({"stella", "stella2014"})}},
        {{"atari5200"}, {ra({"a5200", "atari800"})}},
        {{"atari7800"}, {ra({"prosystem"})}},
        {{"jaguar"}, {ra({"virtualjaguar"})}},
        {{"lynx"}, {ra({"handy", "mednafen_lynx"})}},
        {{"3do"}, {ra({"opera", "4do"})}},
        {{"colecovision"}, {ra({"bluemsx", "gearcoleco"})}},
        {{"msx", "msx2"}, {ra({"bluemsx", "fmsx"})}},
        {{"vectrex"}, {ra({"vecx"})}},
        {{"o2em"}, {ra({"o2em"})}},
        {{"c64"}, {ra({"vice_x64"})}},
        {{"amstradcpc"}, {ra({"cap32"})}},
        {{"lutro"}, {ra({"lutro"})}},
        {{"prboom"}, {ra({"prboom"})}},
        {{"pinballfx3"}, {so("pinballfx3")}},
    };
    std::map<std::string, V> m;
    for (const auto& [nomes, opcoes] : grupos) {
        // emplace keeps the first entry, so a system named in two groups would take the options of
        // the earlier one.
        for (const auto& n : nomes) m.emplace(n, opcoes);
    }
    return m;
}

// Maps the emulator names a request may carry to keys of EMULADORES. Several names can lead to one
// program: "yuzu" and "citron" both open eden, and "citra" opens azahar. A name absent from this
// list counts as no request in escolher, and the system's defaults apply.
std::map<std::string, std::string> alias() {
    const std::vector<std::pair<std::string, std::vector<std::string>>> linhas = {
        {"retroarch", {"libretro", "retroarch"}},
        {"pcsx2", {"pcsx2"}},
        {"rpcs3", {"rpcs3"}},
        {"duckstation", {"duckstation"}},
        {"ppsspp", {"ppsspp"}},
        {"dolphin", {"dolphin", "dolphin-emu"}},
        {"dolphin-triforce", {"dolphin-triforce"}},
        {"cemu", {"cemu"}},
        {"eden", {"yuzu", "yuzu-early-access", "suyu", "sudachi", "citron", "eden"}},
        {"ryujinx", {"ryujinx"}},
        {"azahar", {"citra", "lime3ds", "azahar"}},
        {"xemu", {"xemu"}},
        {"cxbx-reloaded", {"cxbx"}},
        {"xenia-canary", {"xenia", "xenia-canary", "xenia-edge"}},
        {"melonds", {"melonds"}},
        {"flycast", {"flycast"}},
        {"vita3k", {"vita3k"}},
        {"shadps4", {"shadps4"}},
        {"supermodel", {"supermodel"}},
        {"m2emulator", {"model2", "m2emulator"}},
    };
    std::map<std::string, std::string> m;
    for (const auto& [chave, nomes] : linhas) {
        for (const auto& n : nomes) m.emplace(n, chave);
    }
    return m;
}

}  // namespace

// These tables are filled during static initialisation, so a static initialiser in another source
// file cannot rely on them being ready.
const std::map<std::string, Emulador> EMULADORES = tabela();
const std::map<std::string, std::vector<OpcaoDef>> SISTEMAS = sistemas();

namespace detail {
const std::map<std::string, std::string> ALIAS = alias();
}  // namespace detail

namespace {

// The log text in flatpak_instalado spells this limit out as "10 s"; change both together.
constexpr auto LIMITE_FLATPAK = std::chrono::seconds(10);
constexpr std::size_t MAX_FLATPAK = 64;

// An empty HOME is treated like a missing one. The user database is asked next, and "/" is the
// last resort, so the paths built on this are absolute unless HOME or the database holds a
// relative one.
fs::path home() {
    if (const char* h = ::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

// Computed on each call because ROOT_DIR is set by inicializar; a constant here would be built
// from the path as it was before that.
fs::path pasta_saves() { return paths::ROOT_DIR / "saves"; }

// Used by nucleo_retroarch after the per-user folders, and not for a Flatpak RetroArch.
const fs::path PASTAS_SISTEMA_CORES[] = {"/usr/lib/libretro", "/usr/lib/x86_64-linux-gnu/libretro",
                                         "/usr/lib64/libretro", "/usr/local/lib/libretro"};

fs::path cores_flatpak() {
    return home() / ".var" / "app" / "org.libretro.RetroArch" / "config" / "retroarch" / "cores";
}
fs::path cores_usuario() { return home() / ".config" / "retroarch" / "cores"; }
fs::path steam_local() {
    return home() / ".local" / "share" / "Steam" / "steamapps" / "common" / "RetroArch";
}
fs::path steam_link() { return home() / ".steam" / "steam" / "steamapps" / "common" / "RetroArch"; }

// The match is case-sensitive. FNM_PERIOD keeps a leading wildcard from matching a leading dot, so
// "*" leaves hidden names out; no_diretorio relies on this to pass over hidden folders.
bool casa(const std::string& padrao, const std::string& nome) {
    return ::fnmatch(padrao.c_str(), nome.c_str(), FNM_PERIOD) == 0;
}

bool tem_curinga(const std::string& p) { return p.find_first_of("*?[") != std::string::npos; }

// Follows links, so a link to a regular file passes; a missing path or an error answers false.
bool arquivo_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The order is whatever the file system gives, so callers must not depend on it. A folder that
// cannot be opened yields an empty list, and an error halfway keeps the entries read so far.
std::vector<fs::path> listar(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        r.push_back(it->path());
    }
    return r;
}

// Adds the three execute bits and keeps the rest of the mode, so 0644 becomes 0755. A file its
// owner can already execute is left as it is. A failed chmod is not reported; the launch then
// fails by itself.
void garantir_executavel(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXUSR)) return;
    ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
}

// Flatpak answers, least recently used first.
std::mutex trava_flatpak;
std::list<std::pair<std::string, bool>> memoria_flatpak;

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again. `de` must not be empty: an empty one matches everywhere and the loop would not
// end.
std::string substituir(std::string s, const std::string& de, const std::string& para) {
    for (std::size_t i = s.find(de); i != std::string::npos; i = s.find(de, i + para.size())) {
        s.replace(i, de.size(), para);
    }
    return s;
}

// `rom` is the game path as the emulator gets it; `nome` is taken from the path on the disk.
std::vector<std::string> dos_modelos(const Emulador& emu, const std::string& rom, const fs::path& no_disco) {
    const std::string nome = paths::radical(no_disco.filename().string());
    std::vector<std::string> r;
    // "{rom}" includes its closing brace, so the first pass leaves "{rom_nome}" for the second.
    // For "/roms/model2/daytona.zip" the latter becomes "daytona". A template remains a single
    // argument, so spaces in the path do not split it.
    for (const auto& t : emu.args) r.push_back(substituir(substituir(t, "{rom}", rom), "{rom_nome}", nome));
    return r;
}

std::string barras(const fs::path& p) { return p.generic_string(); }

// Writes `conteudo` to `destino` through a private temporary sibling, so the file is never
// readable by others, not even for a moment, and a link at its place is replaced, not
// followed.
void escrever_privado(const fs::path& destino, const std::string& conteudo) {
    // The temporary file sits in the destination's own folder so that rename stays on one file
    // system and swaps the content in one step. mkstemp rewrites the six X characters in place,
    // hence the modifiable string.
    std::string modelo = (destino.parent_path() / ("." + destino.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(modelo.data());
    if (fd < 0) {
        throw fs::filesystem_error("não foi possível criar o arquivo", destino,
                                   std::error_code(errno, std::generic_category()));
    }
    std::size_t feito = 0;
    int erro = 0;
    while (feito < conteudo.size()) {
        const ssize_t n = ::write(fd, conteudo.data() + feito, conteudo.size() - feito);
        // A signal can interrupt the call before anything is written; the same bytes are then
        // tried again. A short write is not an error either: `feito` advances and the loop writes
        // the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero may leave errno at zero, which would read as success
            // below, so EIO stands in.
            erro = errno ? errno : EIO;
            break;
        }
        feito += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write at close, so its result counts too, but an earlier
    // error is the one kept.
    if (::close(fd) != 0 && erro == 0) erro = errno;
    if (erro == 0 && ::rename(modelo.c_str(), destino.c_str()) != 0) erro = errno;
    // On failure the temporary file is removed and the destination still holds its old content.
    if (erro != 0) {
        ::unlink(modelo.c_str());
        throw fs::filesystem_error("não foi possível gravar o arquivo", destino,
                                   std::error_code(erro, std::generic_category()));
    }
}

// True when `p` (links resolved) lies inside or at `pasta` (links resolved).
bool dentro_de(const fs::path& p, const fs::path& pasta) {
    std::error_code ec;
    const fs::path a = fs::weakly_canonical(p, ec);
    // A path that cannot be resolved counts as outside, so prefixo_flatpak gives it a permission
    // of its own instead of dropping it.
    if (ec) return false;
    const fs::path b = fs::weakly_canonical(pasta, ec);
    if (ec) return false;
    return paths::dentro(a, b);
}

// Writes the settings that RetroArch adds to its main configuration for this launch and returns
// the file's path for --appendconfig. The file is rebuilt on each call, so netplay values from an
// earlier launch do not carry over. The system becomes a folder and a file name here; montar has
// checked it before. Folder or write failures raise filesystem_error.
std::string cfg_retroarch(const std::string& system, bool local, const std::optional<Netplay>& netplay) {
    const fs::path saves = pasta_saves() / system;
    const fs::path arquivo = arquivo_retroarch(system);
    fs::create_directories(saves);
    fs::create_directories(arquivo.parent_path());
    auto linha = [](const std::string& k, const std::string& v) { return k + " = \"" + v + "\"\n"; };
    std::string t;
    t += linha("system_directory", barras(paths::BIOS_DIR));
    t += linha("savefile_directory", barras(saves));
    t += linha("savestate_directory", barras(saves));
    t += linha("video_fullscreen", "true");
    // A RetroArch outside the install runs on the player's own configuration. Saving on exit would
    // write the values appended here into it, so that is turned off; the local copy has a
    // configuration file of its own.
    if (!local) t += linha("config_save_on_exit", "false");
    if (netplay) {
        t += linha("netplay_public_announce", "false");
        t += linha("netplay_use_mitm_server", "false");
        t += linha("netplay_nickname", detail::apelido());
        t += linha("netplay_start_as_spectator", netplay->modo == "spectator" ? "true" : "false");
        const std::string senha = detail::limpar_valor_cfg(netplay->senha);
        // A password made up entirely of characters that limpar_valor_cfg drops ends up empty and
        // is left out, as if none had been given.
        if (!senha.empty()) {
            t += linha("netplay_password", senha);
            t += linha("netplay_spectate_password", senha);
        }
    }
    escrever_privado(arquivo, t);
    return arquivo.string();
}

// Creates the xemu configuration the first time and returns its path. The file names the BIOS
// images, the EEPROM and the disk image; none of these is checked for existence here.
fs::path xemu_toml() {
    const fs::path arquivo = pasta_saves() / "linux" / "xemu" / "xemu.toml";
    std::error_code ec;
    // An existing file is kept, so settings changed later survive. symlink_status does not follow
    // links, so even a dangling link counts as existing and is not written through.
    if (fs::exists(fs::symlink_status(arquivo, ec))) return arquivo;
    fs::create_directories(pasta_saves() / "xbox");
    fs::create_directories(arquivo.parent_path());
    auto linha = [](const std::string& k, const fs::path& v) { return k + " = '" + barras(v) + "'\n"; };
    std::string t = "[sys.files]\n";
    t += linha("bootrom_path", paths::BIOS_DIR / "mcpx_1.0.bin");
    t += linha("flashrom_path", paths::BIOS_DIR / "Complex_4627.bin");
    t += linha("eeprom_path", pasta_saves() / "xbox" / "eeprom.bin");
    t += linha("hdd_path", pasta_saves() / "xbox" / "xbox_hdd.qcow2");
    std::ofstream f(arquivo, std::ios::binary);
    f << t;
    // Closing flushes the buffer, so a full disk shows up in the stream state only after this;
    // testing earlier could miss it.
    f.close();
    if (!f) {
        throw fs::filesystem_error("não foi possível gravar o arquivo", arquivo,
                                   std::make_error_code(std::errc::io_error));
    }
    return arquivo;
}

// A folder link to the install's BIOS, made only when the target exists and nothing stands
// at its place; a failure is ignored.
void ligar_bios(const fs::path& link, const fs::path& alvo) {
    std::error_code ec;
    if (!fs::is_directory(alvo, ec)) return;
    if (fs::exists(fs::symlink_status(link, ec))) return;
    if (fs::is_symlink(fs::symlink_status(link, ec))) return;
    fs::create_directories(link.parent_path(), ec);
    if (ec) return;
    plataforma::criar_juncao(link, alvo);
}

// Prefers the emulator's own BIOS folder and falls back to the common one when it does not exist.
fs::path pasta_ou_bios(const fs::path& sub) {
    std::error_code ec;
    return fs::is_directory(sub, ec) ? sub : paths::BIOS_DIR;
}

// Keeps a local emulator's settings and data below the saves folder of the install. It works in
// two ways at once: it changes `env`, and it returns options that must stand before the emulator's
// own arguments. montar calls it for local binaries alone, so a Flatpak or distribution program
// keeps the player's usual folders.
std::vector<std::string> portatil(const Emulador& emu, paths::Ambiente& env) {
    const fs::path dados = pasta_saves() / "linux" / emu.chave;
    const fs::path config = dados / "config";
    const fs::path data = dados / "data";
    if (emu.xdg) {
        fs::create_directories(config);
        fs::create_directories(data);
        env["XDG_CONFIG_HOME"] = config.string();
        env["XDG_DATA_HOME"] = data.string();
    }
    // The links go where these programs look below the XDG folders set above, so they find the
    // BIOS files without any setup.
    if (emu.chave == "pcsx2") {
        ligar_bios(config / "PCSX2" / "bios", pasta_ou_bios(paths::BIOS_DIR / "pcsx2" / "bios"));
    } else if (emu.chave == "duckstation") {
        ligar_bios(data / "duckstation" / "bios", paths::BIOS_DIR);
    } else if (emu.chave == "flycast") {
        ligar_bios(data / "flycast" / "data", pasta_ou_bios(paths::BIOS_DIR / "dc"));
    }
    // These three receive their folder or file through an option of their own.
    if (emu.chave == "dolphin") return {"-u", (pasta_saves() / "linux" / "dolphin" / "user").string()};
    if (emu.chave == "ryujinx") return {"-r", (pasta_saves() / "linux" / "ryujinx").string()};
    if (emu.chave == "xemu") return {"-config_path", xemu_toml().string()};
    return {};
}

}  // namespace

// ---- records ----

bool Escolha::indisponivel() const {
    // True for an empty list as well, since all_of holds when there is nothing to test.
    return std::all_of(opcoes.begin(), opcoes.end(),
                       [](const Opcao& o) { return o.emulador.status == INDISPONIVEL; });
}

i18n::Frase Escolha::motivo() const {
    if (opcoes.empty()) return i18n::frase("linux.sistema_desconhecido", {{"sistema", system}});
    // The first option with a reason speaks for the whole choice. When no option has one, the
    // returned phrase is empty.
    for (const auto& o : opcoes) {
        if (!o.emulador.motivo.empty()) return i18n::frase(o.emulador.motivo);
    }
    return {};
}

// ---- registry ----

fs::path pasta_local() { return paths::ROOT_DIR / "emulators-linux"; }

namespace detail {

// Finds the program in `pasta` or one folder below it. The patterns form the outer loop, so a
// match for an earlier pattern inside a subfolder beats a direct match for a later one. A missing
// folder or no match gives none.
std::optional<fs::path> no_diretorio(const fs::path& pasta, const std::vector<std::string>& padroes) {
    std::error_code ec;
    if (!fs::is_directory(pasta, ec)) return std::nullopt;
    const auto entradas = listar(pasta);
    std::vector<fs::path> subpastas;
    for (const auto& e : entradas) {
        if (casa("*", e.filename().string()) && fs::is_directory(e, ec)) subpastas.push_back(e);
    }
    for (const auto& padrao : padroes) {
        std::vector<fs::path> achados;
        for (const auto& e : entradas) {
            if (casa(padrao, e.filename().string()) && arquivo_regular(e)) achados.push_back(e);
        }
        // Subfolders count only when the folder itself has no match for this pattern.
        if (achados.empty()) {
            for (const auto& sub : subpastas) {
                for (const auto& e : listar(sub)) {
                    if (casa(padrao, e.filename().string()) && arquivo_regular(e)) achados.push_back(e);
                }
            }
        }
        // Several matches are settled by path order, compared as text: of "pcsx2-2.0.AppImage" and
        // "pcsx2-2.2.AppImage" the second is taken. This also makes the result independent of the
        // order in which the folder was listed.
        if (!achados.empty()) return *std::max_element(achados.begin(), achados.end());
    }
    return std::nullopt;
}

// Answers from memory when it can and runs "flatpak info" otherwise. The lock is released while
// the process runs, so a slow answer does not hold up other threads; two threads may therefore ask
// about the same program at once.
bool flatpak_instalado(const std::string& app_id) {
    {
        std::lock_guard<std::mutex> g(trava_flatpak);
        for (auto it = memoria_flatpak.begin(); it != memoria_flatpak.end(); ++it) {
            if (it->first == app_id) {
                // splice relinks the node at the end, marking it as most recently used. `it` stays
                // valid, which the next line needs.
                memoria_flatpak.splice(memoria_flatpak.end(), memoria_flatpak, it);
                return it->second;
            }
        }
    }
    const auto programa = procurar_no_path("flatpak");
    // This answer is not remembered, so a flatpak command installed later is noticed on the next
    // call.
    if (!programa) return false;
    bool instalado = false;
    try {
        OpcoesProcesso op;
        op.argv = {programa->string(), "info", app_id};
        const auto r = executar(op, LIMITE_FLATPAK, std::chrono::seconds(1));
        // A timeout, a non-zero exit code and an exception all mean not installed, and that answer
        // is remembered like any other until it is evicted or limpar_cache runs.
        instalado = !r.esgotado && r.termino.codigo == 0;
        if (r.esgotado) paths::log("EMU", "flatpak info " + app_id + " não respondeu em 10 s");
    } catch (const std::exception& e) {
        paths::log("EMU", std::string("flatpak info falhou: ") + e.what());
    }
    std::lock_guard<std::mutex> g(trava_flatpak);
    // Another thread may have stored an answer for the same program meanwhile; removing it first
    // keeps one entry per program.
    memoria_flatpak.remove_if([&](const auto& par) { return par.first == app_id; });
    memoria_flatpak.emplace_back(app_id, instalado);
    while (memoria_flatpak.size() > MAX_FLATPAK) memoria_flatpak.pop_front();
    return instalado;
}

// resolver searches these last, after the install, Flatpak and PATH.
std::vector<fs::path> pastas_extras() {
    return {home() / "Applications", steam_local(), steam_link()};
}

// Makes a value fit between the double quotes of a configuration line. A quote would end the value
// early and a line break would start a new setting, so quotes and control characters are dropped,
// not escaped.
std::string limpar_valor_cfg(const std::string& valor) {
    std::string r;
    // Read as unsigned so that the bytes of accented UTF-8 letters stay above 0x7f; as negative
    // values they would pass for control characters and be lost.
    for (const unsigned char c : valor) {
        if (c == '"' || c < 0x20 || c == 0x7f) continue;
        r.push_back(static_cast<char>(c));
    }
    return r;
}

// A setting that is not text, is blank, or is empty after cleaning gives the fixed name, and so
// does a failed read of the store; the nickname cannot stop a launch.
std::string apelido() {
    try {
        const auto v = db::get_setting(CHAVE_APELIDO, "");
        if (v.is_string()) {
            const std::string a = limpar_valor_cfg(texto::aparar(v.get<std::string>()));
            if (!a.empty()) return a;
        }
    } catch (...) {
    }
    return "TAVIX";
}

// Every mode other than "host" connects. A spectator gets the same arguments as a player, and the
// difference is made by netplay_start_as_spectator in the append file. A host uses the fixed port
// and ignores `ip` and `porta`.
std::vector<std::string> args_netplay(const Netplay& n) {
    if (n.modo == "host") return {"--host", "--port", std::to_string(online::PORTA_RETROARCH)};
    std::vector<std::string> r = {"--connect", n.ip};
    if (!n.porta.empty()) {
        r.push_back("--port");
        r.push_back(n.porta);
    }
    return r;
}

std::vector<std::string> prefixo_flatpak(const Binario& b, const paths::Ambiente& env,
                                         const std::vector<fs::path>& visiveis) {
    std::vector<fs::path> pastas;
    for (const auto& p : visiveis) {
        if (p.empty()) continue;
        // A folder is left out when one listed before it already contains it: with "/jogos" first,
        // "/jogos/roms/ps2" adds nothing. The test looks backwards only, so callers should put the
        // widest folder first.
        const bool coberta = std::any_of(pastas.begin(), pastas.end(),
                                         [&](const fs::path& q) { return dentro_de(p, q); });
        if (!coberta) pastas.push_back(p);
    }
    std::vector<std::string> r = {"flatpak", "run"};
    for (const auto& p : pastas) r.push_back("--filesystem=" + barras(p));
    // The controller mapping file and the graphics card selection are passed by name, when they
    // are set, so that they reach the program inside the sandbox.
    if (auto it = env.find("SDL_GAMECONTROLLERCONFIG_FILE"); it != env.end() && !it->second.empty()) {
        r.push_back("--env=SDL_GAMECONTROLLERCONFIG_FILE=" + it->second);
    }
    for (const char* v : {"DRI_PRIME", "__GLX_VENDOR_LIBRARY_NAME", "__NV_PRIME_RENDER_OFFLOAD",
                          "__VK_LAYER_NV_optimus"}) {
        if (auto it = env.find(v); it != env.end()) r.push_back(std::string("--env=") + v + "=" + it->second);
    }
    // The identifier comes last because flatpak hands whatever follows it to the program.
    r.push_back(b.flatpak.value_or(""));
    return r;
}

}  // namespace detail

// Makes the next question about a program run flatpak again. A query already running in another
// thread can still store its answer after this.
void limpar_cache() {
    std::lock_guard<std::mutex> g(trava_flatpak);
    memoria_flatpak.clear();
}

// Builds the ordered list of emulators to try, without checking what is installed. The request
// comes first and the system's defaults follow as fallbacks. An unknown system without a usable
// request gives an empty list, which montar reports as an unknown system.
Escolha escolher(const std::string& system, const std::string& emulator, const std::string& core,
                 const std::optional<fs::path>& rom) {
    const auto r = emulators::sistema_no_retrobat(system, emulator, core, rom);
    Escolha e;
    e.system = texto::minusculas(r.system);
    const std::string emu = texto::minusculas(texto::aparar(r.emulator));
    std::string nucleo = texto::aparar(r.core);
    // "auto" means no preference, so it must not be taken for the name of a core.
    if (texto::minusculas(nucleo) == "auto") nucleo.clear();

    std::vector<OpcaoDef> padrao;
    if (auto it = SISTEMAS.find(e.system); it != SISTEMAS.end()) padrao = it->second;

    std::optional<std::string> pedido;
    if (!emu.empty() && emu != "auto") {
        if (auto it = detail::ALIAS.find(emu); it != detail::ALIAS.end()) pedido = it->second;
    }
    std::vector<OpcaoDef> escolhidas;
    // The requested core leads and the system's other cores follow without repeating it. For
    // "snes" with core "bsnes" the list is bsnes, snes9x.
    if (pedido == "retroarch") {
        std::vector<std::string> nucleos;
        if (!nucleo.empty()) nucleos.push_back(nucleo);
        for (const auto& [chave, cores] : padrao) {
            if (chave != "retroarch") continue;
            for (const auto& c : cores) {
                if (c != nucleo) nucleos.push_back(c);
            }
            break;
        }
        // Without a core RetroArch has nothing to run, so for a system such as "ps3" the request
        // is dropped unless it names a core.
        if (!nucleos.empty()) escolhidas.emplace_back("retroarch", std::move(nucleos));
    } else if (pedido) {
        // The request is not compared with the system's defaults; an emulator from outside them is
        // still tried first.
        escolhidas.emplace_back(*pedido, std::vector<std::string>{});
    }
    // An emulator already requested is not added twice. For "psp" with RetroArch requested, the
    // result is RetroArch first and ppsspp second.
    for (const auto& op : padrao) {
        const bool presente = std::any_of(escolhidas.begin(), escolhidas.end(),
                                          [&](const OpcaoDef& o) { return o.first == op.first; });
        if (!presente) escolhidas.push_back(op);
    }
    for (auto& [chave, cores] : escolhidas) {
        auto it = EMULADORES.find(chave);
        if (it == EMULADORES.end()) continue;
        e.opcoes.push_back(Opcao{it->second, std::move(cores)});
    }
    return e;
}

// Looks for a native program in a fixed order: the install's own folder, Flatpak, PATH, then the
// extra folders. `origem` records where it was found, and later steps depend on it for
// configuration, libraries and sandbox permissions. A Flatpak result has no `caminho`, so callers
// must test it before use.
std::optional<Binario> resolver(const Emulador& emu) {
    if (emu.status != NATIVO) return std::nullopt;
    if (emu.pasta) {
        if (auto p = detail::no_diretorio(pasta_local() / *emu.pasta, emu.binarios)) {
            // A file without the execute bit cannot be started, so the bit is set as soon as the
            // file is chosen.
            garantir_executavel(*p);
            return Binario{{p->string()}, "local", *p, std::nullopt};
        }
    }
    if (emu.flatpak && detail::flatpak_instalado(*emu.flatpak)) {
        return Binario{{"flatpak", "run", *emu.flatpak}, "flatpak", std::nullopt, *emu.flatpak};
    }
    for (const auto& b : emu.binarios) {
        // Patterns such as "pcsx2*.AppImage" are for folder listings; a PATH lookup needs an exact
        // name.
        if (tem_curinga(b)) continue;
        if (auto p = procurar_no_path(b)) return Binario{{p->string()}, "path", *p, std::nullopt};
    }
    for (const auto& pasta : detail::pastas_extras()) {
        if (auto p = detail::no_diretorio(pasta, emu.binarios)) {
            garantir_executavel(*p);
            return Binario{{p->string()}, "extra", *p, std::nullopt};
        }
    }
    return std::nullopt;
}

// Finds the file of the first available core. The cores form the outer loop, so the preferred core
// in the last folder beats a less preferred one in the first. "snes9x" is looked for as
// "snes9x_libretro.so".
std::optional<fs::path> nucleo_retroarch(const std::vector<std::string>& nucleos, const Binario& b) {
    std::vector<fs::path> pastas;
    const fs::path da_instalacao = pasta_local() / "retroarch" / "cores";
    // The two lists differ in their first folder: the sandboxed RetroArch starts with its own
    // cores, the others with the folder beside the program.
    if (b.origem == "flatpak") {
        pastas = {cores_flatpak(), da_instalacao, cores_usuario(), steam_local() / "cores",
                  steam_link() / "cores"};
    } else {
        if (b.caminho) pastas.push_back(b.caminho->parent_path() / "cores");
        for (const auto& p : {da_instalacao, cores_usuario(), steam_local() / "cores",
                              steam_link() / "cores", cores_flatpak()}) {
            pastas.push_back(p);
        }
        for (const auto& p : PASTAS_SISTEMA_CORES) pastas.push_back(p);
    }
    for (const auto& n : nucleos) {
        // A slash would let the name lead out of the folder, so such a core is passed over.
        if (n.empty() || n.find('/') != std::string::npos) continue;
        for (const auto& pasta : pastas) {
            const fs::path f = pasta / (n + "_libretro.so");
            if (arquivo_regular(f)) return f;
        }
    }
    return std::nullopt;
}

// Answers whether an option can be opened now, with the program and core to use. Nothing is
// downloaded or started, though resolver may run flatpak and set an execute bit.
std::optional<Pronto> pronto(const Opcao& opcao) {
    const Emulador& emu = opcao.emulador;
    if (emu.status == INDISPONIVEL) return std::nullopt;
    if (emu.status == PROTON) {
        if (!emu.pasta_windows || !emu.exe_windows) return std::nullopt;
        const fs::path programa = paths::EMULATORS_DIR / *emu.pasta_windows / *emu.exe_windows;
        // A Windows program needs both its own file and a Proton runtime; como_instalar tells the
        // player which of the two is missing.
        if (!arquivo_regular(programa) || !proton::encontrar_runtime()) return std::nullopt;
        return Pronto{opcao, Binario{{programa.string()}, "windows", programa, std::nullopt}, std::nullopt};
    }
    auto b = resolver(emu);
    if (!b) return std::nullopt;
    std::optional<fs::path> nucleo;
    if (emu.chave == "retroarch") {
        nucleo = nucleo_retroarch(opcao.nucleos, *b);
        // RetroArch without one of the wanted cores is not ready, so selecionar can go on to the
        // next emulator, such as duckstation for "psx".
        if (!nucleo) return std::nullopt;
    }
    return Pronto{opcao, *b, nucleo};
}

// The first usable option wins, so an installed fallback opens the game even when the preferred
// emulator is absent.
std::optional<Pronto> selecionar(const Escolha& escolha) {
    for (const auto& o : escolha.opcoes) {
        if (auto p = pronto(o)) return p;
    }
    return std::nullopt;
}

// Names the package to download for the first option that has one, without checking whether it is
// already installed. Native packages carry the prefix "linux/", as in "linux/pcsx2"; Windows ones
// are named by their folder alone, as in "xenia-canary".
std::optional<std::pair<Opcao, std::string>> a_baixar(const Escolha& escolha) {
    for (const auto& o : escolha.opcoes) {
        if (o.emulador.status == NATIVO && o.emulador.pasta) return std::pair{o, "linux/" + *o.emulador.pasta};
        if (o.emulador.status == PROTON && o.emulador.pasta_windows) return std::pair{o, *o.emulador.pasta_windows};
    }
    return std::nullopt;
}

// Explains what is missing for an option that pronto has refused; it does not check readiness as a
// whole again.
i18n::Frase como_instalar(const Opcao& opcao) {
    const Emulador& emu = opcao.emulador;
    if (emu.status == INDISPONIVEL) return i18n::frase(emu.motivo);
    if (emu.status == PROTON) {
        // Asked first because downloading the emulator would not help without a Proton runtime.
        if (!proton::encontrar_runtime())
            return i18n::frase("linux.so_windows", {{"nome", emu.nome}, {"sem_proton", i18n::frase("linux.sem_proton")}});
        return i18n::frase("linux.windows_nao_baixado", {{"nome", emu.nome}});
    }
    // RetroArch itself was found, so what is missing is a core; the preferred one is named.
    if (emu.chave == "retroarch" && resolver(emu)) {
        const std::string n = opcao.nucleos.empty() ? "?" : opcao.nucleos.front();
        return i18n::frase("linux.falta_nucleo", {{"nucleo", n}});
    }
    const std::string onde = emu.flatpak ? " (Flatpak " + *emu.flatpak + ")" : "";
    const fs::path pasta = pasta_local() / emu.pasta.value_or(emu.chave);
    return i18n::frase("linux.nao_instalado", {{"nome", emu.nome}, {"onde", onde}, {"pasta", pasta.string()}});
}

// With a key, only that emulator's patterns count, and a key that is unknown or has no patterns
// answers false. Without one, any known emulator or any AppImage is enough.
bool tem_binario(const fs::path& pasta, const std::optional<std::string>& chave) {
    if (chave) {
        auto it = EMULADORES.find(*chave);
        return it != EMULADORES.end() && !it->second.binarios.empty() &&
               detail::no_diretorio(pasta, it->second.binarios).has_value();
    }
    for (const auto& [k, emu] : EMULADORES) {
        if (!emu.binarios.empty() && detail::no_diretorio(pasta, emu.binarios)) return true;
    }
    return detail::no_diretorio(pasta, {"*.AppImage"}).has_value();
}

// Sets the execute bits on known program names and AppImages in the folder and one level below,
// the same depth that no_diretorio searches.
void marcar_executaveis(const fs::path& pasta) {
    std::vector<std::string> padroes = {"*.AppImage"};
    for (const auto& [k, emu] : EMULADORES) padroes.insert(padroes.end(), emu.binarios.begin(), emu.binarios.end());
    auto marcar_em = [&](const fs::path& p) {
        for (const auto& e : listar(p)) {
            const std::string nome = e.filename().string();
            if (!arquivo_regular(e)) continue;
            if (std::any_of(padroes.begin(), padroes.end(), [&](const std::string& q) { return casa(q, nome); })) {
                garantir_executavel(e);
            }
        }
    };
    marcar_em(pasta);
    std::error_code ec;
    for (const auto& e : listar(pasta)) {
        // Linked folders are not entered, so the modes of files elsewhere are not changed by way
        // of a link.
        if (fs::is_directory(e, ec) && !fs::is_symlink(e, ec)) marcar_em(e);
    }
}

// ---- command line ----

fs::path arquivo_retroarch(const std::string& system) {
    return pasta_saves() / "linux" / "retroarch" / ("tavix-" + system + ".cfg");
}

// Removes the netplay passwords that cfg_retroarch wrote and keeps the other lines. A missing file
// is nothing to do. A failure is logged and not raised.
void esquecer_senha_netplay(const std::string& system) {
    const fs::path arquivo = arquivo_retroarch(system);
    try {
        std::ifstream f(arquivo, std::ios::binary);
        if (!f) return;
        std::string linha, resto;
        bool tinha = false;
        while (std::getline(f, linha)) {
            // The key is the trimmed text before the first equals sign; a line without one is
            // compared whole and kept unless it is exactly a password key.
            const std::string chave = texto::aparar_ascii(linha.substr(0, linha.find('=')));
            if (chave == "netplay_password" || chave == "netplay_spectate_password") {
                tinha = true;
                continue;
            }
            resto += linha + "\n";
        }
        f.close();
        // Rewritten only when a password was found, through the same private replacement as the
        // first write.
        if (tinha) escrever_privado(arquivo, resto);
    } catch (const std::exception& e) {
        paths::log("EMU", std::string("não foi possível limpar a senha do netplay: ") + e.what());
    }
}

// Lets a program from the install's own folder find the libraries delivered beside it. Programs
// from Flatpak, PATH or the extra folders keep their environment unchanged.
void bibliotecas_do_pacote(const Emulador& emu, const Binario& b, paths::Ambiente& env) {
    if (b.origem != "local" || !emu.pasta) return;
    const fs::path libs = pasta_local() / *emu.pasta / PASTA_LIBS;
    std::error_code ec;
    if (!fs::is_directory(libs, ec)) return;
    const auto it = env.find("LD_LIBRARY_PATH");
    const std::string antes = it == env.end() ? "" : it->second;
    // The package's folder goes first so that its libraries win. With no earlier value the colon
    // is left out, because the loader reads an empty entry as the current folder.
    env["LD_LIBRARY_PATH"] = antes.empty() ? libs.string() : libs.string() + ":" + antes;
}

// Turns a request into a complete launch without starting it: choose the options, check the
// system's name, select a usable emulator, prepare the environment, then build the command.
// Anything the player can act on is raised as NaoAbre with a phrase to show; a folder or
// configuration file that cannot be written raises filesystem_error.
proton::Lancamento montar(const std::string& system, const std::string& emulator,
                          const std::string& core, const fs::path& rom,
                          const std::optional<paths::Ambiente>& env,
                          const std::optional<Netplay>& netplay) {
    const Escolha escolha = escolher(system, emulator, core, rom);
    if (escolha.opcoes.empty() || escolha.indisponivel()) throw proton::NaoAbre(escolha.motivo());
    // The system names folders and the append file: one that would not stay a single name
    // inside the saves folder (RetroArch with a given core accepts any system) opens nothing.
    if (escolha.system.find('/') != std::string::npos) throw proton::NaoAbre(Escolha{escolha.system, {}}.motivo());
    try {
        // The joined path is not needed; the call is made for its refusal of names such as "..".
        paths::juntar_seguro(pasta_saves(), escolha.system);
    } catch (const paths::CaminhoInseguro&) {
        throw proton::NaoAbre(Escolha{escolha.system, {}}.motivo());
    }
    const auto p = selecionar(escolha);
    if (!p) {
        // The advice concerns the most preferred option that can work on Linux, even if others
        // could be installed too.
        for (const auto& o : escolha.opcoes) {
            if (o.emulador.status != INDISPONIVEL) throw proton::NaoAbre(como_instalar(o));
        }
        throw proton::NaoAbre(escolha.motivo());
    }
    const Emulador& emu = p->opcao.emulador;
    const Binario& b = p->binario;

    // A caller's environment replaces the clean one entirely; the steps below add to a copy.
    paths::Ambiente ambiente = env ? *env : paths::clean_env();
    plataforma::ambiente_para_filho(ambiente);
    gpu::aplicar(ambiente);

    if (emu.status == PROTON) {
        const fs::path programa = *b.caminho;
        proton::OpcoesMontar op;
        op.jogo = "emulador-" + emu.chave;
        // The program receives the path in its Windows form, while "{rom_nome}" still comes from
        // the path on the disk.
        op.args = dos_modelos(emu, proton::caminho_windows(rom.string()), rom);
        op.env = ambiente;
        op.cwd = programa.parent_path();
        return proton::montar(programa, op);
    }

    // Placed after the Proton branch, so native libraries are not added to the environment of a
    // Windows program.
    bibliotecas_do_pacote(emu, b, ambiente);

    if (netplay && emu.chave != "retroarch") {
        throw proton::NaoAbre(i18n::frase("linux.online_retroarch", {{"nome", emu.nome}}));
    }

    const bool local = b.origem == "local";
    std::vector<std::string> args;
    if (emu.chave == "retroarch") {
        if (local) {
            // The local copy uses the configuration beside its program instead of the player's
            // own, which keeps the two apart.
            args.push_back("--config");
            args.push_back((b.caminho->parent_path() / "retroarch.cfg").string());
        }
        args.push_back("--appendconfig");
        args.push_back(cfg_retroarch(escolha.system, local, netplay));
        args.push_back("-L");
        // Set whenever RetroArch is selected, because pronto refuses it without a core.
        args.push_back(p->nucleo->string());
        args.push_back("-f");
        if (netplay) {
            args.push_back("--nick");
            args.push_back(detail::apelido());
            for (auto& a : detail::args_netplay(*netplay)) args.push_back(std::move(a));
        }
        args.push_back(rom.string());
    } else {
        // portatil also changes `ambiente`, so it has to run before the environment is moved into
        // the result.
        if (local) args = portatil(emu, ambiente);
        for (auto& a : dos_modelos(emu, rom.string(), rom)) args.push_back(std::move(a));
    }

    proton::Lancamento l;
    if (b.origem == "flatpak") {
        // The sandbox must be able to reach the append file and saves, the game and the core.
        // APP_DIR comes first because it is the root folder or its parent, so a game kept inside
        // the install needs no further permission.
        std::vector<fs::path> visiveis = {paths::APP_DIR, rom.parent_path()};
        if (p->nucleo) visiveis.push_back(p->nucleo->parent_path());
        l.cmd = detail::prefixo_flatpak(b, ambiente, visiveis);
    } else {
        l.cmd = b.prefixo;
    }
    l.cmd.insert(l.cmd.end(), args.begin(), args.end());
    // A Flatpak program has no path of its own, so it starts in the game's folder.
    l.cwd = b.caminho ? b.caminho->parent_path() : rom.parent_path();
    // Moved last, because prefixo_flatpak above still reads it.
    l.env = std::move(ambiente);
    return l;
}

}  // namespace tavix::plataforma::linux::emuladores
