/*
 * Finds the file an emulator has to open for a game and starts that emulator. resolve_rom_path
 * searches by system and falls back to the path it was given. launch replaces systems that need
 * another id, has the command built either for Proton or for a native emulator, and passes it to
 * spawn, which returns the watched process. The stderr file is emptied at each launch and read by
 * explicar_saida_rapida after a quick failure, so that call must come before the next launch.
 * motivo_atual holds why the last launch was refused.
 */
#include "tavix_core/emulators.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <system_error>
#include <tuple>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/padrao.hpp"
#include "tavix_core/partidas.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::emulators {

// Lower-case ids. Membership selects the script and program search in resolve_rom_path and,
// together with an executable extension, the Proton branch in launch.
const std::set<std::string> WIN_LIKE = {"ps4", "ps5", "windows", "xboxone"};
const std::set<std::string> WIN_EXECUTAVEIS = {".bat", ".cmd", ".exe"};
// Skipped when best_playable_file looks for the largest file. Archives are in the list, so a
// folder holding only a .zip yields no file and resolve_rom_path answers the folder itself.
const std::set<std::string> NON_ROM_EXTS = {".7z",  ".md",  ".dat", ".diz", ".ini", ".jpg",
                                            ".log", ".nfo", ".png", ".rar", ".sbi", ".sfv",
                                            ".txt", ".url", ".xml", ".zip"};
// Index files are preferred over data because they name the tracks or discs: a .cue is tiny beside
// its .bin, so a choice by size alone would take the wrong one.
const std::set<std::string> PLAYLIST_EXTS = {".ccd", ".cue", ".gdi", ".m3u"};

namespace detail {

// Matched anywhere in the lower-cased name without extension, so entries must be lower case, and a
// short one such as "sdk" rejects every name containing it.
const std::vector<std::string> NAO_ABRE_O_JOGO = {
    "unins",     "setup",         "install",  "vc_",      "dxsetup",         "redist",
    "dotnet",    "crash",         "report",   "launcher_helper", "uplay",     "easyanticheat",
    "battleye",  "iexplore",      "wmplayer", "rundll",   "wordpad",         "crs-handler",
    "prelaunch", "runtime",       "sdk"};

}  // namespace detail

namespace {

using texto::minusculas;

// utf8proc_iterate answers the length of the next character, or a negative number for an invalid
// sequence. Empty text is valid.
bool utf8_valido(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

using texto::utf8_substituindo;


using texto::aparar;

std::string nome_de(const fs::path& p) { return p.filename().string(); }

// Lower-cased extension of a file name ("a leading dot is not an extension").
std::string ext_de(const fs::path& p) { return texto::minusculas_ascii(paths::sufixo(nome_de(p))); }


using paths::e_pasta;
using paths::existe;
// An empty file gives an empty string; none means it could not be read.
std::optional<std::string> ler_texto(const fs::path& p) {
    std::ifstream f(paths::caminho_longo(p), std::ios::binary);
    if (!f) return std::nullopt;
    std::string dados((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return dados;
}

// First file below `raiz` (the folder first, then its subfolders depth-first, in listing
// order) that passes `aceita`.
template <typename Pred>
std::optional<fs::path> primeiro_abaixo(const fs::path& raiz, Pred aceita) {
    for (const fs::path& f : paths::varrer(raiz, true)) {
        if (aceita(f)) return f;
    }
    return std::nullopt;
}

// Files (not folders) directly in `pasta`, in listing order.
std::vector<fs::path> arquivos_em(const fs::path& pasta) {
    // A missing or unreadable folder gives an empty list, and an error midway keeps what was
    // listed so far.
    std::vector<fs::path> r;
    std::error_code ec;
    fs::directory_iterator it(pasta, ec), fim;
    for (; !ec && it != fim; it.increment(ec)) {
        // A separate error code, so an entry whose type cannot be read does not end the loop; it
        // is kept as a file.
        std::error_code ec2;
        if (!it->is_directory(ec2)) r.push_back(it->path());
    }
    return r;
}

// Quotes around the program name: double quotes first, then single ones.
std::string sem_aspas(std::string s) {
    // The order peels nested quotes: "'run.exe'" becomes 'run.exe' and then run.exe. Text made
    // only of quotes gives an empty string, which parse_autorun treats as no program.
    for (char q : {'"', '\''}) {
        const auto ini = s.find_first_not_of(q);
        if (ini == std::string::npos) return {};
        const auto fim = s.find_last_not_of(q);
        s = s.substr(ini, fim - ini + 1);
    }
    return s;
}


}  // namespace

namespace detail {

// Looks at the file name only, not at its folders: vc_redist.x64.exe is refused because of "vc_".
bool parece_jogo(const fs::path& arquivo) {
    const std::string radical = minusculas(paths::radical(nome_de(arquivo)));
    for (const auto& fragmento : NAO_ABRE_O_JOGO) {
        if (radical.find(fragmento) != std::string::npos) return false;
    }
    return true;
}

// Two passes over one listing: first the index files, then, when there are none, the largest file
// whose extension is not excluded. None when the folder holds neither.
std::optional<fs::path> best_playable_file(const fs::path& pasta) {
    std::vector<fs::path> arquivos;
    for (const fs::path& f : paths::varrer(pasta, true)) arquivos.push_back(f);

    std::optional<fs::path> indice;
    std::size_t menor = 0;
    for (const auto& f : arquivos) {
        const std::string ext = ext_de(f);
        if (!PLAYLIST_EXTS.count(ext)) continue;
        // A playlist can cover several discs, so it wins at once, even over a .cue already found.
        if (ext == ".m3u") return f;
        const std::string nome = nome_de(f);
        // Counts characters, not bytes, by skipping UTF-8 continuation bytes: "é" is C3 A9, and A9
        // & C0 is 80, so it counts once.
        const auto tamanho_nome = static_cast<std::size_t>(std::count_if(
            nome.begin(), nome.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        // The shortest name is normally the whole disc: "Game.cue" (8) beats "Game (Track 1).cue"
        // (18). On a tie the first listed stays.
        if (!indice || tamanho_nome < menor) {
            indice = f;
            menor = tamanho_nome;
        }
    }
    if (indice) return indice;

    std::optional<fs::path> maior;
    std::uintmax_t tamanho_maior = 0;
    for (const auto& f : arquivos) {
        if (NON_ROM_EXTS.count(ext_de(f))) continue;
        const std::uintmax_t t = paths::tamanho(f);
        // Testing `maior` first lets an empty file be chosen when nothing larger exists.
        if (!maior || t > tamanho_maior) {
            maior = f;
            tamanho_maior = t;
        }
    }
    return maior;
}

// Treats the whole trimmed content as one path, so a list of several lines names no existing file
// and gives none. The answer is the game's root folder when one is recognised above the target,
// else the target itself.
std::optional<fs::path> read_m3u(const fs::path& m3u) {
    try {
        const auto dados = ler_texto(m3u);
        if (!dados || !utf8_valido(*dados)) return std::nullopt;
        const std::string texto = aparar(*dados);
        // A placeholder ROM holds a fixed text in place of a path; rfind at position 0 is a prefix
        // test.
        if (texto.empty() || texto.rfind(fakeroms::FAKE_ROM_TEXT, 0) == 0) return std::nullopt;
        // A NUL would cut the path short when it is handed to the system as a C string.
        if (texto.find('\0') != std::string::npos) return std::nullopt;
        fs::path p(texto);
        // Relative entries count from the playlist's folder, not from the process's working
        // folder.
        if (p.is_relative()) p = m3u.parent_path() / p;
        std::error_code ec;
        p = fs::canonical(p, ec);  // absolute, links resolved; fails when it does not exist
        if (ec) return std::nullopt;
        // Climbs from the target to the root: Game/PS3_GAME/USRDIR/EBOOT.BIN gives Game when
        // PS3_DISC.SFB lies there. A folder or file with the extension .ps3 also ends the climb.
        for (fs::path q = p;; q = q.parent_path()) {
            if (existe(q / "PS3_DISC.SFB") || ext_de(q) == ".ps3") return q;
            // The root is its own parent; without this check the loop would not end.
            if (q == q.parent_path()) break;
        }
        return p;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace detail

// Reads the DIR= and CMD= lines of the start file and answers the program they name, only if it
// exists inside the game folder. Without a CMD= line the answer is none, and find_windows_exe goes
// on with its own search.
std::optional<fs::path> parse_autorun(const fs::path& game_root) {
    try {
        const fs::path arquivo = game_root / "autorun.cmd";
        if (!existe(arquivo)) return std::nullopt;
        const auto dados = ler_texto(arquivo);
        if (!dados) return std::nullopt;
        const std::string texto = utf8_substituindo(*dados);

        // Folder used when no DIR= line is present.
        std::string pasta = "game";
        std::string programa;
        std::size_t ini = 0;
        // With `<=` the pass at the very end reads one empty line and then moves past the size,
        // which ends the loop. A CR LF pair likewise adds an empty line, which matches neither
        // key. A repeated key keeps its last value.
        while (ini <= texto.size()) {
            std::size_t fim = texto.find_first_of("\r\n", ini);
            if (fim == std::string::npos) fim = texto.size();
            const std::string linha = aparar(std::string_view(texto).substr(ini, fim - ini));
            if (texto::comeca_com_ascii(linha, "DIR=")) {
                pasta = aparar(std::string_view(linha).substr(4));
            } else if (texto::comeca_com_ascii(linha, "CMD=")) {
                programa = sem_aspas(aparar(std::string_view(linha).substr(4)));
            }
            ini = fim + 1;
        }
        if (programa.empty()) return std::nullopt;

        // The names come from the game's package: they must stay inside its folder.
        std::vector<std::string> candidatos;
        // DIR=bin with CMD=run.exe tries bin/run.exe and then run.exe in the game folder.
        if (!pasta.empty()) candidatos.push_back(pasta + "/" + programa);
        candidatos.push_back(programa);
        for (const auto& nome : candidatos) {
            try {
                // juntar_seguro raises for a name that leaves the folder; catching it per
                // candidate lets the next one still be tried.
                const fs::path p = paths::juntar_seguro(game_root, nome);
                if (existe(p)) return p;
            } catch (const paths::CaminhoInseguro&) {
                paths::log(paths::tag::EMULADORES, "autorun.cmd de " + game_root.string() +
                                            " aponta para fora da pasta do jogo: " + nome);
            }
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Tries sources from the most explicit to the vaguest: the start file, the "game" subfolder, a
// program named like the game, the largest program directly in the folder, and last any program
// below it. Apart from the start file's choice, each must pass parece_jogo.
std::optional<fs::path> find_windows_exe(const fs::path& game_dir, const std::string& game_name) {
    try {
        if (auto a = parse_autorun(game_dir)) return a;

        const fs::path sub = game_dir / "game";
        if (e_pasta(sub)) {
            for (const auto& f : arquivos_em(sub)) {
                if (std::string_view(nome_de(f)).ends_with(".exe") && detail::parece_jogo(f)) return f;
            }
        }

        std::vector<fs::path> programas;
        for (const fs::path& f : paths::varrer(game_dir, true)) {
            if (ext_de(f) == ".exe") programas.push_back(f);
        }
        // The hint may sit anywhere in the program's name: "doom" matches Doom64.exe. An empty
        // hint matches the first plausible program.
        const std::string dica = minusculas(game_name);
        for (const auto& f : programas) {
            if (detail::parece_jogo(f) &&
                minusculas(paths::radical(nome_de(f))).find(dica) != std::string::npos) {
                return f;
            }
        }

        // Only the top folder is compared by size, so a big tool deep in a subfolder cannot win
        // here.
        std::optional<fs::path> maior;
        std::uintmax_t tamanho_maior = 0;
        for (const auto& f : arquivos_em(game_dir)) {
            if (!std::string_view(nome_de(f)).ends_with(".exe") || !detail::parece_jogo(f)) continue;
            const std::uintmax_t t = paths::tamanho(f);
            if (!maior || t > tamanho_maior) {
                maior = f;
                tamanho_maior = t;
            }
        }
        if (maior) return maior;

        // drive_c is the C: drive of a Wine prefix and holds Windows' own programs, which are not
        // the game.
        for (const auto& f : programas) {
            if (detail::parece_jogo(f) && f.string().find("drive_c") == std::string::npos) return f;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Maps what the user picked, a file or a folder, to what the emulator opens. The system's own
// rules come first, then the script and program search for Windows-like systems, then the general
// choice for folders. When nothing fits or an error occurs, the path comes back exactly as given.
fs::path resolve_rom_path(const std::string& system, const fs::path& rom_path) {
    try {
        const std::string sistema = texto::minusculas_ascii(system);
        // A path ending in a slash has an empty file name. The loop below turns roms/ps3/Game/
        // into roms/ps3/Game, so that the name and extension can be read.
        fs::path p = rom_path;
        while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
        const bool pasta = e_pasta(p);
        // For a file the search root is its folder, so the game's data lying beside it is found
        // too.
        fs::path raiz = pasta ? p : p.parent_path();
        const std::string nome = nome_de(p);
        const std::string ext = ext_de(p);
        // Both helpers compare with exact case. They keep only the pointer, so pass them string
        // literals.
        auto chamado = [](const char* alvo) {
            return [alvo](const fs::path& f) { return nome_de(f) == alvo; };
        };
        auto termina = [](const char* fim) {
            return [fim](const fs::path& f) { return std::string_view(nome_de(f)).ends_with(fim); };
        };

        if (sistema == "ps3") {
            if (!pasta && ext == ".m3u") {
                if (auto r = detail::read_m3u(p)) return *r;
                // An unreadable or placeholder playlist still leads to its game when a folder of
                // the same name lies beside it: Game.m3u searches Game/.
                const fs::path irma = p.parent_path() / paths::radical(nome);
                if (e_pasta(irma)) raiz = irma;
            }
            if (!pasta && texto::minusculas_ascii(nome) == "ps3_disc.sfb") return p.parent_path();
            // A disc dump is opened by its root folder, the one holding PS3_DISC.SFB; only without
            // that marker is EBOOT.BIN answered as a file.
            if (auto f = primeiro_abaixo(raiz, chamado("PS3_DISC.SFB"))) return f->parent_path();
            if (auto f = primeiro_abaixo(raiz, chamado("EBOOT.BIN"))) return *f;
            // Returning here keeps the general choice below from picking some large data file
            // inside the folder.
            if (pasta) return rom_path;
        } else if (sistema == "xbox") {
            // A disc image given directly is kept; otherwise any .iso below wins over default.xbe,
            // the start program of an extracted disc.
            if (!pasta && ext == ".iso") return rom_path;
            if (auto f = primeiro_abaixo(raiz, termina(".iso"))) return *f;
            if (auto f = primeiro_abaixo(raiz, chamado("default.xbe"))) return *f;
        } else if (sistema == "xbox360" || sistema == "x360") {
            if (!pasta && ext == ".iso") return rom_path;
            if (auto f = primeiro_abaixo(raiz, termina(".iso"))) return *f;
            if (auto f = primeiro_abaixo(raiz, chamado("default.xex"))) return *f;
        } else if (sistema == "wiiu") {
            if (!pasta && ext == ".rpx") return rom_path;
            // The main program of an extracted Wii U game lies in its "code" folder, so that place
            // is tried before any other .rpx.
            if (auto f = primeiro_abaixo(raiz, [](const fs::path& f) {
                    return std::string_view(nome_de(f)).ends_with(".rpx") && nome_de(f.parent_path()) == "code";
                })) {
                return *f;
            }
            if (auto f = primeiro_abaixo(raiz, termina(".rpx"))) return *f;
        }

        if (WIN_LIKE.count(sistema)) {
            if (!pasta && WIN_EXECUTAVEIS.count(ext)) return rom_path;
            const fs::path jogo = pasta ? p : p.parent_path();
            std::vector<fs::path> lotes;
            for (const auto& f : arquivos_em(jogo)) {
                const std::string e = ext_de(f);
                // "autorun.cmd" is the start file of a packed game, read by parse_autorun;
                // it is not a script that opens the game.
                if ((e == ".bat" || e == ".cmd") && minusculas(nome_de(f)) != "autorun.cmd") {
                    lotes.push_back(f);
                }
            }
            // Folder listings come in no fixed order; sorting makes the same script win on each
            // start.
            std::sort(lotes.begin(), lotes.end(),
                      [](const fs::path& a, const fs::path& b) { return nome_de(a) < nome_de(b); });
            // A script named like its folder, such as Game/Game.bat, is the strongest sign. After
            // it comes the first script by name that passes parece_jogo, and programs only when no
            // script fits.
            const std::string nome_jogo = minusculas(nome_de(jogo));
            for (const auto& f : lotes) {
                if (minusculas(paths::radical(nome_de(f))) == nome_jogo) return f;
            }
            for (const auto& f : lotes) {
                if (detail::parece_jogo(f)) return f;
            }
            if (auto exe = find_windows_exe(jogo, nome_de(jogo))) return *exe;
        }

        // Also reached by console systems whose own search found nothing. A file is not replaced
        // here: it goes back as given.
        if (pasta) {
            if (auto f = detail::best_playable_file(p)) return *f;
        }
        return rom_path;
    } catch (...) {
        return rom_path;
    }
}

}  // namespace tavix::emulators

// ---- launch ----

namespace tavix::emulators {

namespace linuxp = plataforma::linux;

// Emulator name to its folder. None means the emulator has no folder of its own; a name without a
// row uses itself, so ppsspp stays ppsspp.
const std::vector<std::pair<std::string, std::optional<std::string>>> EMULATOR_ALIASES = {
    {"libretro", "retroarch"},
    {"mame64", "mame"},
    {"dolphin", "dolphin-emu"},
    {"cxbx", "cxbx-reloaded"},
    {"windows", std::nullopt},
    {"amigaforever", std::nullopt},
    {"mugen", std::nullopt},
    {"openbor-specific-version", std::nullopt},
    {"", std::nullopt},
};

// Package names in the order apt, dnf, pacman. The key must equal the library name the loader
// prints, since the lookup is exact.
const std::vector<std::pair<std::string, Pacotes>> PACOTES_DA_BIBLIOTECA = {
    {"libjack.so.0", {"libjack-jackd2-0", "jack-audio-connection-kit", "pipewire-jack"}},
    {"libasound.so.2", {"libasound2", "alsa-lib", "alsa-lib"}},
    {"libSDL2-2.0.so.0", {"libsdl2-2.0-0", "SDL2", "sdl2"}},
    {"libpulse.so.0", {"libpulse0", "pulseaudio-libs", "libpulse"}},
    {"libvulkan.so.1", {"libvulkan1", "vulkan-loader", "vulkan-icd-loader"}},
    {"libfuse.so.2", {"libfuse2t64", "fuse-libs", "fuse2"}},
    {"libGL.so.1", {"libgl1", "mesa-libGL", "libglvnd"}},
    {"libEGL.so.1", {"libegl1", "mesa-libEGL", "libglvnd"}},
};

namespace {

// System -> (replacement system, emulator, console core).
const std::map<std::string, Remapeado> FORA_DO_RETROBAT = {
    {"mame78plus", {"mame", "libretro", "mame2003_plus"}},
    {"mame139", {"mame", "libretro", "mame2003_plus"}},
};

// Flattens the groups into a map keyed by system and lower-cased ROM name. The system is part of
// the key because a game can appear under both: goldenc is listed for mame139 and for mame78plus.
std::map<std::pair<std::string, std::string>, std::string> nucleo_por_jogo() {
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> grupos = {
        {"mame139", "fbneo", {"dangar", "happy6", "pgemeni", "pgmfrog", "wcvol95", "wlstar"}},
        {"mame139",
         "mame2010",
         {"aladbl",   "astorm",   "botanic",  "cashquiz", "crazywar", "drgw2",    "finalapr",
          "fishfren", "fruitbun", "gekisou",  "gloc",     "goldenc",  "grmatch",  "hgokou",
          "hvnsgate", "imolagp",  "ironfort", "jngolady", "kdynastg", "keroppi",  "lazarian",
          "leader",   "legendoh", "mastboy",  "multigm3", "ngtbunny", "nightgal", "onna34ro",
          "pairsnb",  "panicr",   "photoy2k", "puyo",     "rdft",     "rfjet",    "rungun",
          "ryukyu",   "smgp",     "sonicbom", "spclords", "superbon", "swa",      "sws",
          "sxyreac2", "taxidrvr", "viprp1",   "wizzquiz", "wondl96",  "wwallyj"}},
        {"mame78plus", "mame2010", {"acpsx", "f1lap", "goldenc", "megaman2", "mmatrix"}},
    };
    std::map<std::pair<std::string, std::string>, std::string> m;
    for (const auto& [sistema, nucleo, jogos] : grupos) {
        for (const auto& j : jogos) m.emplace(std::pair{sistema, j}, nucleo);
    }
    return m;
}

// Only the end of the file is read, so a chatty emulator's log is not loaded whole.
constexpr std::size_t CAUDA_STDERR = 8192;
// A failing exit after this many seconds counts as the end of a session, not as a failed start.
constexpr double SEGUNDOS_SAIDA_RAPIDA = 15.0;

// One value per process: a process runs one launch at a time.
std::optional<i18n::Frase> motivo_atual;

std::string entre_aspas(const std::string& v) { return "'" + v + "'"; }

// For the log only: quotes inside an argument are not escaped, so the text cannot be pasted into a
// shell as it is.
std::string lista(const std::vector<std::string>& cmd) {
    std::string r = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (i) r += ", ";
        r += entre_aspas(cmd[i]);
    }
    return r + "]";
}

// Truncates the stderr file (creating it and its folder); failures are logged.
void zerar_stderr() {
    try {
        const fs::path f = arquivo_stderr();
        fs::create_directories(f.parent_path());
        // O_NOFOLLOW refuses a symbolic link at this path, so the truncation cannot empty the file
        // a link points to.
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw fs::filesystem_error("open", f, std::error_code(errno, std::generic_category()));
        ::close(fd);
    } catch (const std::exception& e) {
        paths::log("LAUNCH", std::string("não foi possível zerar o stderr do emulador: ") + e.what());
    }
}

std::string cauda_do_stderr() {
    std::ifstream f(arquivo_stderr(), std::ios::binary);
    if (!f) return {};
    f.seekg(0, std::ios::end);
    const std::streamoff tamanho = f.tellg();
    if (tamanho < 0) return {};
    // A file of 10000 bytes is read from offset 1808; one of 8192 or fewer from the start.
    const std::streamoff inicio = tamanho > static_cast<std::streamoff>(CAUDA_STDERR)
                                      ? tamanho - static_cast<std::streamoff>(CAUDA_STDERR)
                                      : 0;
    f.seekg(inicio);
    std::string bytes(static_cast<std::size_t>(tamanho - inicio), '\0');
    f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since its size was taken; keep only what was read.
    bytes.resize(static_cast<std::size_t>(f.gcount()));
    // The cut can fall inside a character, and emulators may print any bytes, so invalid ones are
    // replaced.
    return texto::utf8_substituindo(bytes);
}

}  // namespace

namespace detail {

const std::map<std::pair<std::string, std::string>, std::string> NUCLEO_POR_JOGO = nucleo_por_jogo();

// Climbs until the parent folder is named like the system: roms/windows/Game/bin/run.exe gives
// Game. Without such a folder it answers the program's own folder, or the program's name without
// extension when there is none.
std::string nome_do_jogo_pc(const std::string& system, const fs::path& rom_path) {
    const std::string alvo = texto::minusculas(system);
    for (fs::path p = rom_path.parent_path(); p.has_relative_path(); p = p.parent_path()) {
        if (texto::minusculas(p.parent_path().filename().string()) == alvo) return p.filename().string();
        if (p == p.parent_path()) break;
    }
    const std::string pasta = rom_path.parent_path().filename().string();
    return pasta.empty() ? paths::radical(rom_path.filename().string()) : pasta;
}

// Starts the command and returns its handle. Trouble with the stderr file is only logged and the
// game starts without it; a failure to start the process is raised to the caller.
linuxp::Processo spawn(const std::vector<std::string>& cmd, const fs::path& cwd, bool minimizado,
                       const std::optional<paths::Ambiente>& env,
                       const std::optional<fs::path>& stderr_em,
                       const std::vector<int>& manter_com_o_jogo,
                       const std::function<void(pid_t)>& antes_do_jogo) {
    paths::log("LAUNCH", "cmd=" + lista(cmd) + " cwd=" + cwd.string());
    // Minimised starts exist only on Windows; nothing to add here.
    (void)minimizado;
    linuxp::OpcoesProcesso op;
    op.argv = cmd;
    op.pasta = cwd;
    // Without an environment from the caller, the child gets the one clean_env prepares.
    op.ambiente = env ? *env : paths::clean_env();
    op.entrada = linuxp::Entrada::Herdar;
    op.saida = linuxp::Saida::Herdar;
    // A launcher script may run the game in the background and exit: the game has ended
    // only when its last process has.
    op.vigiar_descendentes = true;
    // The watcher holds these descriptors until the game's last process ends, so whatever they
    // keep held lasts as long as the game.
    op.manter_no_vigia = manter_com_o_jogo;
    op.antes_de_comecar = antes_do_jogo;
    int fd = -1;
    if (stderr_em) {
        // A file, never a pipe: nobody reads the output while the game runs.
        try {
            fs::create_directories(stderr_em->parent_path());
            fd = ::open(stderr_em->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) throw std::system_error(errno, std::generic_category(), stderr_em->string());
            op.saida = linuxp::Saida::ErroEmArquivo;
            op.fd_erro = fd;
        } catch (const std::exception& e) {
            paths::log("LAUNCH", std::string("stderr do emulador sem arquivo (") + e.what() + "); segue sem");
        }
    }
    // This function owns `fd` and closes it on both paths, so Processo must be done with that
    // number once its constructor returns.
    try {
        linuxp::Processo p(op);
        if (fd >= 0) ::close(fd);
        return p;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        throw;
    }
}

}  // namespace detail

fs::path arquivo_stderr() { return paths::DATA_DIR / "emulador_stderr.log"; }

std::optional<i18n::Frase> motivo_da_falha() { return motivo_atual; }

// Recognises the dynamic loader's message: "error while loading shared libraries: libfuse.so.2:
// cannot open shared object file" gives libfuse.so.2. None for any other text.
std::optional<std::string> biblioteca_que_falta(std::string_view texto) {
    if (texto.empty()) return std::nullopt;
    static const padrao::Padrao re(
        R"(error while loading shared libraries:\s*([^\s:]+):\s*cannot open shared object file)",
        padrao::UTF_INVALIDO);
    const auto m = re.procurar(texto);
    if (!m || m->size() < 2) return std::nullopt;
    return (*m)[1];
}

i18n::Frase como_instalar_biblioteca(const std::string& lib) {
    for (const auto& [nome, p] : PACOTES_DA_BIBLIOTECA) {
        if (nome != lib) continue;
        return i18n::frase("emulador.biblioteca_pacotes",
                           {{"lib", lib}, {"apt", p.apt}, {"dnf", p.dnf}, {"pacman", p.pacman}});
    }
    // A library without a row still gets a message, just without package names.
    return i18n::frase("emulador.biblioteca", {{"lib", lib}});
}

// Explains only a non-zero exit within the first seconds on Linux-like platforms; an unknown code
// gives none.
std::optional<i18n::Frase> explicar_saida_rapida(std::optional<int> codigo, double duracao) {
    if (!codigo || *codigo == 0 || duracao >= SEGUNDOS_SAIDA_RAPIDA || plataforma::E_WINDOWS) {
        return std::nullopt;
    }
    // Must come before the test for 127: the loader also exits with 127 when a library is missing,
    // and the library's name is the more useful answer.
    if (auto lib = biblioteca_que_falta(cauda_do_stderr())) return como_instalar_biblioteca(*lib);
    if (*codigo == 127) return i18n::frase("emulador.nao_chegou_a_abrir");
    return std::nullopt;
}

// With no emulator chosen, mame139 and dangar.zip give mame, libretro and fbneo, while a game
// without its own row gets mame2003_plus.
Remapeado sistema_no_retrobat(const std::string& system, const std::string& emulator,
                              const std::string& core, const std::optional<fs::path>& rom_path) {
    const std::string s = texto::minusculas(system);
    const auto it = FORA_DO_RETROBAT.find(s);
    if (it == FORA_DO_RETROBAT.end()) return {system, emulator, core};
    // An emulator chosen by the caller is respected with its core, even an empty one; only the
    // system id changes.
    if (!emulator.empty()) return {it->second.system, emulator, core};
    std::string nucleo = it->second.core;
    if (rom_path) {
        const std::string jogo = texto::minusculas(paths::radical(rom_path->filename().string()));
        if (auto j = detail::NUCLEO_POR_JOGO.find({s, jogo}); j != detail::NUCLEO_POR_JOGO.end()) {
            nucleo = j->second;
        }
    }
    return {it->second.system, "libretro", nucleo};
}

std::optional<Netplay> netplay_dos_argumentos(const std::vector<std::string>& extra_args) {
    Netplay n;
    // Stopping one short means a flag at the very end, with no value after it, is ignored. A
    // repeated flag keeps its last value.
    for (std::size_t i = 0; i + 1 < extra_args.size(); ++i) {
        const std::string& a = extra_args[i];
        const std::string& v = extra_args[i + 1];
        if (a == "-netplaymode") n.modo = v;
        else if (a == "-netplayip") n.ip = v;
        else if (a == "-netplayport") n.porta = v;
        else if (a == "-netplaypass") n.senha = v;
    }
    // The mode decides whether this is an online game at all; without a known one the address and
    // port are dropped too.
    if (n.modo != "host" && n.modo != "client" && n.modo != "spectator") return std::nullopt;
    return n;
}

// Mirrors what the settings file means without the recommended table: the stored emulator, else
// the first declared one. "auto" stands for a core left to the emulator.
std::pair<std::string, std::string> default_emulator(const std::string& system) {
    const std::string s = texto::minusculas(system);
    const std::string emu = emufix::es_get(s + ".emulator").value_or("");
    const std::string core = emufix::es_get(s + ".core").value_or("");
    if (!emu.empty()) return {emu, core.empty() ? "auto" : core};
    const auto declarados = emulator_prefs::opcoes_emulador(s);
    if (declarados.empty()) return {"", "auto"};
    const auto cores = emulator_prefs::opcoes_nucleo(s, declarados.front());
    // A stored core without a stored emulator counts only if the first declared emulator has it;
    // otherwise that emulator's first core is taken.
    if (!core.empty() && std::find(cores.begin(), cores.end(), core) != cores.end()) {
        return {declarados.front(), core};
    }
    return {declarados.front(), cores.empty() ? "auto" : cores.front()};
}

// "libretro" gives retroarch and "windows" gives none; an empty name or "auto" is first replaced
// by the system's default emulator.
std::optional<std::string> emulator_folder(const std::string& system, const std::string& emulator) {
    std::string e = texto::minusculas(texto::aparar(emulator));
    if (e.empty() || e == "auto") e = texto::minusculas(texto::aparar(default_emulator(system).first));
    for (const auto& [nome, pasta] : EMULATOR_ALIASES) {
        if (nome == e) return pasta;
    }
    if (e.empty()) return std::nullopt;
    return e;
}

// None means the platform is not Linux or the game cannot be opened there; only in the second case
// does motivo_da_falha have a reason. Errors other than NaoAbre reach the caller.
std::optional<linuxp::Processo> launch(const std::string& gameinfo, const std::string& system,
                                       const std::string& emulator, const std::string& core,
                                       const fs::path& rom_path,
                                       const std::vector<std::string>& extra_args,
                                       const std::vector<int>& manter_com_o_jogo,
                                       const std::function<void(pid_t)>& antes_do_jogo) {
    (void)gameinfo;  // read only by the Windows launcher tool
    // Cleared before anything can return, so an earlier launch's reason is not shown for this one.
    motivo_atual.reset();
    const Remapeado r = sistema_no_retrobat(system, emulator, core, rom_path);
    paths::log("LAUNCH", "system=" + entre_aspas(r.system) + " emulator=" + entre_aspas(r.emulator) +
                             " core=" + entre_aspas(r.core) + " rom=" + entre_aspas(rom_path.string()));
    if (!plataforma::E_LINUX) return std::nullopt;

    // Every launch starts with an empty stderr file, so a PC game that quits early is never
    // diagnosed from the previous emulator's messages.
    zerar_stderr();
    // Both conditions are needed: a disc image under a Windows-like system still goes to the
    // emulator branch.
    const bool jogo_pc = WIN_LIKE.count(texto::minusculas(r.system)) &&
                         WIN_EXECUTAVEIS.count(ext_de(rom_path));
    linuxp::proton::Lancamento l;
    try {
        if (jogo_pc) {
            linuxp::proton::OpcoesMontar op;
            op.jogo = detail::nome_do_jogo_pc(r.system, rom_path);
            l = linuxp::proton::montar(rom_path, op);
        } else {
            const auto netplay = netplay_dos_argumentos(extra_args);
            if (netplay) {
                // The password is left out of the log line.
                paths::log("LAUNCH", "online modo=" + netplay->modo +
                                         " ip=" + (netplay->ip.empty() ? "-" : netplay->ip) +
                                         " porta=" + (netplay->porta.empty() ? "-" : netplay->porta));
            }
            l = linuxp::emuladores::montar(r.system, r.emulator, r.core, rom_path, std::nullopt, netplay);
        }
    } catch (const linuxp::proton::NaoAbre& e) {
        motivo_atual = i18n::Frase{e.what(), e.na_lingua()};
        paths::log("LAUNCH", std::string("não abre no Linux: ") + e.what());
        return std::nullopt;
    }
    // The game is open until its last process has ended: its watcher keeps the play's record
    // held (this process lets its own hold go when the launch returns).
    partidas::Partida partida(partidas::nome_do_jogo(rom_path));
    std::vector<int> manter = manter_com_o_jogo;
    // A negative descriptor means there is no record to hold, so it is not passed on.
    if (partida.descritor() >= 0) manter.push_back(partida.descritor());
    // A PC game gets no stderr file and inherits this process's output, so the emptied file has
    // nothing to say about it.
    return detail::spawn(l.cmd, l.cwd, false, l.env,
                         jogo_pc ? std::nullopt : std::optional<fs::path>(arquivo_stderr()), manter,
                         antes_do_jogo);
}

}  // namespace tavix::emulators
