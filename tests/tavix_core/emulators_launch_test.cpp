/*
 * Starts fake emulators, shell scripts that record how they were called, and checks the command,
 * folder, environment and log of each launch. `launch` returns a process to wait on, returns
 * nothing and leaves a reason in `motivo_da_falha` when it refuses, or throws when the program
 * cannot be executed. It empties the stderr file first, since `explicar_saida_rapida` later reads
 * that file to explain an emulator that closed at once. Other tests cover the choices made before
 * a start: system and core remapping, netplay arguments, default emulator and game name. The last
 * one checks that a running game blocks the move of the games folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/partidas.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tests/support/casa_falsa.hpp"

using namespace tavix;
using namespace tavix::emulators;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;

namespace {

// Expected when the exit code is 127 and stderr names no library. When it does name one, the
// library text is given instead.
const std::string TEXTO_127 =
    "O emulador não chegou a abrir (código 127: programa ou biblioteca não encontrada). "
    "Detalhes em data/emulador_stderr.log.";
// The dynamic loader's own wording. The library's name stands between "shared libraries: " and the
// next colon.
const std::string MSG_JACK =
    "/x/duckstation-qt: error while loading shared libraries: libjack.so.0: cannot open shared "
    "object file: No such file or directory\n";

// Fake programs go either into the local emulators folder or into `bin()`, depending on which way
// of finding them a test is about.
class Lancamento : public teste::InstalacaoComCasa {
protected:
    void SetUp() override {
        teste::InstalacaoComCasa::SetUp();
        // The cache outlives a single test, and its entries could name programs that an earlier
        // test had put in place.
        lx::emuladores::limpar_cache();
    }
    std::string path_depois() const override { return "/usr/bin:/bin"; }
    // One file for all fakes, overwritten at each start, so it describes the last one started.
    fs::path registro() const { return base() / "registro.txt"; }

    // A fake emulator: records its working folder, arguments and environment, writes
    // `erro` to stderr and a line to stdout, and exits with `codigo`.
    void falso(const fs::path& p, const std::string& erro, int codigo) {
        // Arguments are written one per line and in order, which lets a test match a run of them
        // and see that a path with blanks arrived whole. `erro` is placed between single quotes in
        // the script, so it must not contain one. It is printed through `%s` with nothing added,
        // so the stderr file can be compared with it exactly.
        script(
            p, "#!/bin/sh\n{ printf 'cwd=%s\\n' \"$(/bin/pwd)\"; for a in \"$@\"; do printf 'arg=%s\\n' "
               "\"$a\"; done; /usr/bin/env; } > '" + registro().string() + "'\n"
               "printf '%s' '" + erro + "' >&2\necho saida-padrao\nexit " + std::to_string(codigo) + "\n");
    }
    std::string gravado() const { return teste::ler_arquivo(registro()); }
};

double segundos(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

// The Portuguese form of a reason, as the log reads it.
std::optional<std::string> em_portugues(const std::optional<i18n::Frase>& f) {
    return f ? std::optional<std::string>(f->pt) : std::nullopt;
}

TEST_F(Lancamento, DiagnosticoDaSaidaRapida) {
    struct Caso {
        std::optional<int> codigo;
        // In seconds. An exit counts as quick below 15: the same message is explained at 14.9 and
        // ignored at 15.0.
        double duracao;
        std::string stderr_;
        // No code at all and code 0 never get an explanation, whatever stderr says. Other codes
        // get one when a library is named, and 127 gets one even with an empty stderr.
        std::optional<std::string> esperado;
    };
    const std::string jack = como_instalar_biblioteca("libjack.so.0").pt;
    const std::vector<Caso> casos = {
        {std::nullopt, 1, MSG_JACK, std::nullopt},
        {0, 1, MSG_JACK, std::nullopt},
        {1, 15.0, MSG_JACK, std::nullopt},
        {1, 14.9, "linha antes\n" + MSG_JACK, jack},
        {127, 0, "", TEXTO_127},
        {127, 0, "qualquer coisa\n", TEXTO_127},
        {-11, 2, "", std::nullopt},
        {-11, 2, MSG_JACK, jack},
        // The library message lies only in the first 10,000 of 20,000 bytes: out of reach.
        {1, 1, MSG_JACK + std::string(10000 - MSG_JACK.size(), 'x') + std::string(10000, 'y'), std::nullopt},
        // Bytes that are not UTF-8 around the message do not hide it.
        {1, 1, "\xff\xfe" + MSG_JACK + "\xc3", jack},
    };
    for (const auto& c : casos) {
        // The function takes no text but reads this file itself, so each case has to write it
        // first.
        teste::escrever_arquivo(arquivo_stderr(), c.stderr_);
        EXPECT_EQ(em_portugues(explicar_saida_rapida(c.codigo, c.duracao)), c.esperado)
            << (c.codigo ? std::to_string(*c.codigo) : "-") << " " << c.duracao;
    }
    // A library with known packages gets one install command per family of distributions.
    EXPECT_EQ(jack,
              "Falta no sistema a biblioteca libjack.so.0, que o emulador precisa para abrir.\n\n"
              "Ubuntu, Mint, Debian, Pop!_OS:  sudo apt install libjack-jackd2-0\n"
              "Fedora:  sudo dnf install jack-audio-connection-kit\n"
              "Arch, Manjaro:  sudo pacman -S pipewire-jack\n\n"
              "Depois é só abrir o jogo de novo.");
    // For a library with no known package the text gives its name and leaves the search to the
    // user.
    EXPECT_EQ(como_instalar_biblioteca("libfoo.so.3").pt,
              "Falta no sistema a biblioteca libfoo.so.3, que o emulador precisa para abrir. Procure o "
              "pacote que traz \u201clibfoo.so.3\u201d na loja de aplicativos ou no gerenciador de pacotes "
              "da sua distribuição e instale.");
    // A missing file behaves like an empty one: 127 still gets its general text and code 1 gets
    // none.
    fs::remove(arquivo_stderr());
    EXPECT_EQ(em_portugues(explicar_saida_rapida(127, 1)), TEXTO_127);
    EXPECT_EQ(explicar_saida_rapida(1, 1), std::nullopt);
    EXPECT_EQ(biblioteca_que_falta(""), std::nullopt);
}

// No fixture is needed: these functions work from their arguments, and the ROM paths used here are
// never created.
TEST(Remapeamento, SistemasDeArcadeEArgumentos) {
    // The system becomes `mame` and the ROM's name picks the core, without regard to case: astorm
    // goes to mame2010, while a name with no entry, such as xyz, falls back to mame2003_plus.
    EXPECT_EQ(sistema_no_retrobat("mame139", "", "", fs::path("/r/ASTORM.zip")),
              (Remapeado{"mame", "libretro", "mame2010"}));
    EXPECT_EQ(sistema_no_retrobat("mame139", "", "", fs::path("/r/xyz.zip")),
              (Remapeado{"mame", "libretro", "mame2003_plus"}));
    EXPECT_EQ(sistema_no_retrobat("MAME139", "", "", fs::path("/r/happy6.zip")),
              (Remapeado{"mame", "libretro", "fbneo"}));
    EXPECT_EQ(sistema_no_retrobat("mame78plus", "", "", fs::path("/r/f1lap.zip")),
              (Remapeado{"mame", "libretro", "mame2010"}));
    // An emulator and core chosen by the caller are kept; only the system name changes.
    EXPECT_EQ(sistema_no_retrobat("mame139", "mame", "c", fs::path("/r/astorm.zip")),
              (Remapeado{"mame", "mame", "c"}));
    EXPECT_EQ(sistema_no_retrobat("snes", "", "auto"), (Remapeado{"snes", "", "auto"}));
    // Feeding a result back in must give the same result, so that remapping twice along the way
    // does no harm.
    const auto uma = sistema_no_retrobat("mame139", "", "", fs::path("/r/astorm.zip"));
    EXPECT_EQ(sistema_no_retrobat(uma.system, uma.emulator, uma.core, fs::path("/r/astorm.zip")), uma);

    struct Caso {
        std::vector<std::string> args;
        std::optional<Netplay> esperado;
    };
    // An unknown mode such as "watch", or none, means no netplay. An option at the end without its
    // value is read as empty, a repeated option takes its last value, so port "2", and the
    // unrelated `-x` is skipped.
    const std::vector<Caso> casos = {
        {{"-netplaymode", "client", "-netplayip", "192.0.2.10"}, Netplay{"client", "192.0.2.10", "", ""}},
        {{"-netplaymode", "watch"}, std::nullopt},
        {{"-netplaymode", "host", "-netplaypass"}, Netplay{"host", "", "", ""}},
        {{"-x", "-netplaymode", "spectator", "-netplayport", "1", "-netplayport", "2", "-netplaypass", "s"},
         Netplay{"spectator", "", "2", "s"}},
        {{}, std::nullopt},
    };
    for (const auto& c : casos) EXPECT_EQ(netplay_dos_argumentos(c.args), c.esperado);

    // The game is named by the folder right below the system's, not by the one that holds the
    // program: Game, not bin. A file loose in the system folder yields that folder's name, and a
    // bare file name yields the name without its extension.
    EXPECT_EQ(detail::nome_do_jogo_pc("windows", "/i/roms/windows/Game/bin/start.bat"), "Game");
    EXPECT_EQ(detail::nome_do_jogo_pc("Windows", "/i/roms/WINDOWS/Game/x.exe"), "Game");
    EXPECT_EQ(detail::nome_do_jogo_pc("windows", "/i/roms/windows/solto.exe"), "windows");
    EXPECT_EQ(detail::nome_do_jogo_pc("windows", "jogo.exe"), "jogo");
}

TEST_F(Lancamento, EmuladorPadrao) {
    const fs::path es = paths::EMULATIONSTATION_DIR / ".emulationstation";
    teste::escrever_arquivo(
        es / "es_systems.cfg",
        "<systemList><system><name> SNES </name><emulators><emulator name=\"libretro\"><cores>"
        "<core> snes9x </core><core>bsnes</core></cores></emulator><emulator name=\"x\"/>"
        "</emulators></system><system><name>gc</name><emulators><emulator name=\"dolphin\"/>"
        "</emulators></system></systemList>");
    // Names are trimmed, and libretro comes with its first core.
    EXPECT_EQ(default_emulator("snes"), (std::pair<std::string, std::string>{"libretro", "snes9x"}));
    // An emulator without cores is given the core "auto", not an empty one.
    EXPECT_EQ(default_emulator("gc"), (std::pair<std::string, std::string>{"dolphin", "auto"}));
    EXPECT_EQ(default_emulator("psx"), (std::pair<std::string, std::string>{"", "auto"}));
    teste::escrever_arquivo(es / "es_settings.cfg",
                            "<?xml version=\"1.0\"?>\n<config>\n\t<string name=\"snes.core\" value=\"bsnes\" />\n"
                            "\t<string name=\"gc.emulator\" value=\"snes9x\" />\n</config>\n");
    // The two settings apply separately: only the core is set, so the emulator still comes from
    // the catalogue.
    EXPECT_EQ(default_emulator("snes"), (std::pair<std::string, std::string>{"libretro", "bsnes"}));
    // The stored emulator is taken as it is, even though the catalogue lists only dolphin for gc.
    EXPECT_EQ(default_emulator("GC"), (std::pair<std::string, std::string>{"snes9x", "auto"}));

    // The folder's name can differ from the emulator's, and "auto" leads to a concrete one.
    // Windows games and an empty emulator have none.
    EXPECT_EQ(emulator_folder("gc", "Dolphin"), "dolphin-emu");
    EXPECT_EQ(emulator_folder("snes", "auto"), "retroarch");
    EXPECT_EQ(emulator_folder("windows", "windows"), std::nullopt);
    EXPECT_EQ(emulator_folder("psx", ""), std::nullopt);
    EXPECT_EQ(emulator_folder("ps2", "pcsx2"), "pcsx2");

    fs::remove(es / "es_systems.cfg");
    fs::remove(es / "es_settings.cfg");
    // The catalogue is kept in memory. Without this call the deleted file would go on answering.
    emulator_prefs::limpar_cache();
    EXPECT_EQ(default_emulator("snes"), (std::pair<std::string, std::string>{"", "auto"}));
}

TEST_F(Lancamento, ImagemDeDiscoEmWindowsRecusada) {
    // Text left by an earlier emulator. It must be gone even though the launch below is refused
    // and starts nothing.
    teste::escrever_arquivo(arquivo_stderr(), "velho");
    const auto p = launch("", "windows", "", "", paths::ROOT_DIR / "roms" / "windows" / "Jogo" / "disco.iso");
    EXPECT_FALSE(p.has_value());
    EXPECT_EQ(em_portugues(motivo_da_falha()),
              "O TAVIX ainda não sabe abrir jogos de 'windows' no Linux. Avise o suporte com o nome do "
              "console.");
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("não abre no Linux: O TAVIX ainda não sabe"),
              std::string::npos);
    EXPECT_EQ(teste::ler_arquivo(arquivo_stderr()), "");

    // The next launch clears the reason.
    falso(lx::emuladores::pasta_local() / "pcsx2" / "pcsx2-qt", "", 0);
    // No emulator is named, so the one for ps2 is chosen by the launch itself and found in the
    // local folder.
    auto ok = launch("", "ps2", "", "", base() / "jogo.iso");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->esperar(std::chrono::seconds(60)).value().codigo, 0);
    EXPECT_EQ(motivo_da_falha(), std::nullopt);
}

TEST_F(Lancamento, EmuladorQueFaltaBibliotecaEExplicado) {
    // A loose binary one folder down in its own download folder.
    const fs::path emu = lx::emuladores::pasta_local() / "duckstation" / "bin" / "duckstation-qt";
    // The loader's message together with code 127 reproduces what a real binary does when a
    // library is missing.
    falso(emu, MSG_JACK, 127);
    teste::escrever_arquivo(arquivo_stderr(), "de outro emulador");
    const fs::path rom = base() / "jogos" / "Jogo (Disco).cue";
    teste::escrever_arquivo(rom, "FILE");
    const auto inicio = std::chrono::steady_clock::now();
    auto p = launch("", "psx", "duckstation", "", rom, {"-p1index", "0"});
    ASSERT_TRUE(p);
    const auto fim = p->esperar(std::chrono::seconds(60));
    ASSERT_TRUE(fim);
    // Equality also proves that the text left by the other emulator was cleared before the start.
    EXPECT_EQ(fim->codigo, 127);
    // stderr went to the file, stdout did not.
    EXPECT_EQ(teste::ler_arquivo(arquivo_stderr()), MSG_JACK);
    // The time since before the launch has to stay under 15 seconds, or no explanation would be
    // given. The library text wins over the general one for 127.
    const auto texto = explicar_saida_rapida(fim->codigo, segundos(std::chrono::steady_clock::now() - inicio));
    EXPECT_EQ(texto, como_instalar_biblioteca("libjack.so.0"));

    const std::string g = gravado();
    // The working folder is the one that holds the program, one level below the emulator's
    // download folder.
    EXPECT_NE(g.find("cwd=" + emu.parent_path().string() + "\n"), std::string::npos) << g;
    // The ROM's path has blanks and parentheses and must reach the emulator as a single argument,
    // after the options.
    EXPECT_NE(g.find("arg=-fullscreen\narg=-nogui\narg=" + rom.string() + "\n"), std::string::npos) << g;
    // The emulator's settings are sent to the saves folder of the installation instead of the
    // user's home.
    EXPECT_NE(g.find("XDG_CONFIG_HOME=" + (paths::ROOT_DIR / "saves/linux/duckstation/config").string()),
              std::string::npos);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("LAUNCH system='psx' emulator='duckstation' core='' rom='" +
                                                       rom.string() + "'"),
              std::string::npos);
}

TEST_F(Lancamento, ProgramaQueNaoExecutaSobeAoChamador) {
    // An interpreter that does not exist: the exec fails, never a child that exits 127.
    const fs::path emu = lx::emuladores::pasta_local() / "ppsspp" / "PPSSPPSDL";
    script(emu, "#!/nao/existe/interpretador\n");
    // Unlike a refusal, which returns nothing and leaves a reason, this error reaches the caller
    // as an exception.
    EXPECT_THROW(launch("", "psp", "", "", base() / "j.iso"), lx::ErroProcesso);
}

TEST_F(Lancamento, JogoDePcZeraOStderrEUsaOPrefixoDoJogo) {
    // Only `wine` is installed: the PC game runs in it.
    falso(bin() / "wine", "", 0);
    // A message from an earlier emulator. If it stayed, the quick exit asked about below would be
    // blamed on that library.
    teste::escrever_arquivo(arquivo_stderr(), MSG_JACK);
    const fs::path bat = paths::ROOT_DIR / "roms" / "windows" / "Game" / "bin" / "start.bat";
    teste::escrever_arquivo(bat, "@echo off\r\n");
    auto p = launch("", "windows", "", "", bat);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->esperar(std::chrono::seconds(60)).value().codigo, 0);
    EXPECT_EQ(teste::ler_arquivo(arquivo_stderr()), "");
    EXPECT_EQ(explicar_saida_rapida(1, 2), std::nullopt);
    const std::string g = gravado();
    // The prefix is named after the game's folder below roms/windows, so Game and not bin.
    EXPECT_NE(g.find("WINEPREFIX=" + (paths::ROOT_DIR / "prefixos" / "Game").string() + "\n"), std::string::npos)
        << g;
    EXPECT_NE(g.find("arg=" + bat.string() + "\n"), std::string::npos);
}

TEST_F(Lancamento, NetplaySemArquivoDeStderr) {
    // The stderr file cannot be opened (a folder stands at its place): the game starts all
    // the same, without capture.
    fs::remove(arquivo_stderr());
    // Opening a folder for writing fails, root or not, which makes this dependable where removing
    // permissions would not be.
    fs::create_directories(arquivo_stderr());
    falso(bin() / "retroarch", "", 0);
    const fs::path rom = base() / "j.nes";
    teste::escrever_arquivo(rom, "NES");
    auto p = launch("", "nes", "libretro", "", rom, {"-netplaymode", "host", "-netplaypass", "x"});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->esperar(std::chrono::seconds(60)).value().codigo, 0);
    const std::string g = gravado();
    // No port was given, so 55435 is passed. The ROM comes after the netplay options.
    EXPECT_NE(g.find("arg=--nick\narg=TAVIX\narg=--host\narg=--port\narg=55435\narg=" + rom.string() + "\n"),
              std::string::npos)
        << g;
    EXPECT_EQ(g.find("arg=x\n"), std::string::npos);  // the password never goes on the command line
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    // The log shows the options as received, with "-" for an absent one, so the port reads "-"
    // although a default was used.
    EXPECT_NE(log.find("online modo=host ip=- porta=-"), std::string::npos);
    EXPECT_NE(log.find("stderr do emulador sem arquivo ("), std::string::npos);
    EXPECT_NE(log.find("cmd=['" + (bin() / "retroarch").string() + "', '--appendconfig'"), std::string::npos);
}

// An installed game (its files in the games folder, not in TEMP) is open from its launch until
// its last process has ended: the games-folder move is refused meanwhile, naming it.
TEST_F(Lancamento, JogoInstaladoAbertoRecusaAMudancaDaPasta) {
    const fs::path emu = lx::emuladores::pasta_local() / "duckstation" / "bin" / "duckstation-qt";
    // `exec` puts sleep in the shell's place, so the game is one process. Its 60 seconds outlast
    // the checks below.
    script(emu, "#!/bin/sh\nexec /bin/sleep 60\n");
    const fs::path rom = paths::roms_dir() / "psx" / "Jogo Instalado.cue";
    teste::escrever_arquivo(rom, "FILE");
    auto p = launch("", "psx", "duckstation", "", rom);
    ASSERT_TRUE(p);
    // The open game is known by its ROM's name without the extension, which the refusal message
    // repeats.
    EXPECT_EQ(partidas::aberta(), "Jogo Instalado");
    try {
        // This must throw. Reaching the next line means that the move was accepted with a game
        // still running.
        install::change_roms_dir(base() / "outro" / "jogos");
        ADD_FAILURE() << "a pasta dos jogos mudou com um jogo instalado aberto";
    } catch (const mudanca::ErroMudanca& e) {
        EXPECT_STREQ(e.what(), "Há um jogo aberto (Jogo Instalado). Feche o jogo para mudar a pasta dos jogos.");
    }
    // The refusal comes before anything is moved, so the ROM is still in its old place.
    EXPECT_TRUE(fs::exists(rom));
    p.reset();  // the game ends (its group killed)
    // The end of the game is noticed a little after the kill, so the test looks every 50 ms for up
    // to 20 seconds. That is shorter than the 60-second sleep, so a game that was not killed would
    // fail the check below instead of ending by itself in time.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (partidas::aberta() && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(partidas::aberta().has_value());
}
