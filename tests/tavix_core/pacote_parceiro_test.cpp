/*
 * Checks how a game package is turned into one batch launcher beside a "jogo" folder, and how a
 * launcher whose folder is gone gets rewritten. The tests build small file trees in temporary
 * folders, call normalizar or reparar_lancador, then compare the folder names left and the
 * launcher's exact text. alvo_do_lancador is tested by itself first and later serves to confirm
 * that a written launcher leads to the right folder. The helpers between the tests build the input
 * trees and the expected texts.
 */
#include "tavix_core/pacote_parceiro.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

// The target is worked out from the text alone: the folders named here are never created. Command
// and anchor match in either case, both kinds of slash are accepted, and stray spaces or a
// trailing slash are trimmed, so "%~dp0 \jogo/ " gives d/jogo.
TEST(Lancador, AlvoDaMudancaDePastaAncorada) {
    teste::PastaTemporaria t;
    const fs::path d = t.caminho() / "Jogo";
    const struct {
        const char* texto;
        std::optional<fs::path> alvo;
    } casos[] = {
        {"@echo off\r\ncd /d \"%~dp0jogo\\bin\"\r\nstart x.exe\r\n", d / "jogo" / "bin"},
        {"CD   /D  \"%~DP0\"\r\n", d},
        {"cd /d \"%~dp0 \\jogo/ \"\n", d / "jogo"},
        {"cd /d \"..\\instalar\\jogo\"\r\n", std::nullopt},  // not anchored at the batch file
        {"start jogo.exe\r\n", std::nullopt},
    };
    for (const auto& c : casos) {
        teste::escrever_arquivo(d / "Jogo.bat", c.texto);
        EXPECT_EQ(pacote_parceiro::alvo_do_lancador(d / "Jogo.bat"), c.alvo) << c.texto;
    }
    // A launcher that cannot be read gives no target instead of an exception.
    EXPECT_EQ(pacote_parceiro::alvo_do_lancador(d / "sumiu.bat"), std::nullopt);
}

TEST(Lancador, ReparaSoLancadorCujaPastaSumiu) {
    teste::PastaTemporaria t;
    const fs::path d = t.caminho() / "Corrida";
    teste::escrever_arquivo(d / "jogo" / "bin" / "Corrida.exe", std::string(2048, 'x'));
    // Twice the size of the game's own executable, so choosing by size alone would pick the
    // uninstaller. The rewritten launcher below must name Corrida.exe.
    teste::escrever_arquivo(d / "jogo" / "bin" / "unins000.exe", std::string(4096, 'x'));

    // Target exists: untouched.
    const std::string bom = "@echo off\r\ncd /d \"%~dp0jogo\\bin\"\r\nstart /wait \"\" \"Corrida.exe\"\r\n";
    teste::escrever_arquivo(d / "Corrida.bat", bom);
    // An empty result means nothing was rewritten; comparing the text afterwards confirms it.
    EXPECT_EQ(pacote_parceiro::reparar_lancador(d), std::nullopt);
    EXPECT_EQ(teste::ler_arquivo(d / "Corrida.bat"), bom);

    // The game's own script without an anchored line: never rewritten.
    const std::string proprio = "@echo off\r\nset X=1\r\nCorrida.exe\r\n";
    teste::escrever_arquivo(d / "Corrida.bat", proprio);
    EXPECT_EQ(pacote_parceiro::reparar_lancador(d), std::nullopt);
    EXPECT_EQ(teste::ler_arquivo(d / "Corrida.bat"), proprio);

    // Target moved away: rewritten from the template towards the executable.
    teste::escrever_arquivo(d / "Corrida.bat", "@echo off\r\ncd /d \"%~dp0antigo\\game\"\r\nstart x.exe\r\n");
    EXPECT_EQ(pacote_parceiro::reparar_lancador(d), d / "Corrida.bat");
    const std::string novo = teste::ler_arquivo(d / "Corrida.bat");
    // The folder is given relative to the launcher and with backslashes, as the batch file will
    // use it.
    EXPECT_EQ(novo, pacote_parceiro::detail::modelo_bat("jogo\\bin", "Corrida.exe"));
    EXPECT_NE(novo.find("\r\ncd /d \"%~dp0jogo\\bin\"\r\nstart /wait \"\" \"Corrida.exe\"\r\n"), std::string::npos);
    EXPECT_EQ(std::count(novo.begin(), novo.end(), '\n'), 13);
    // Closes the loop: the new text is read back by the same parser and leads to the folder
    // holding the executable, which is why a second repair finds nothing to do.
    EXPECT_EQ(pacote_parceiro::alvo_do_lancador(d / "Corrida.bat"), d / "jogo" / "bin");
    EXPECT_EQ(pacote_parceiro::reparar_lancador(d), std::nullopt);  // fixed now
}

namespace {

using Arvore = std::vector<std::pair<std::string, std::string>>;

void montar(const fs::path& base, const Arvore& arquivos) {
    for (const auto& [nome, conteudo] : arquivos) teste::escrever_arquivo(base / nome, conteudo);
}

// Names directly in a folder, sorted.
std::vector<std::string> nomes(const fs::path& pasta) {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
    // directory_iterator promises no order. Sorting goes by byte, so uppercase names come before
    // lowercase ones in the expected lists.
    std::sort(r.begin(), r.end());
    return r;
}

// Filler with no executable header, which is enough for the code under test to take a .exe file as
// the game.
const std::string EXE(4096, 'x');

// The partner's console folder: gamelist, art, a leftover launcher of another game (its
// folder is gone) and the launcher of this game, in the partner's relative form.
Arvore pacote_do_parceiro(const std::string& raiz) {
    // raiz is glued straight onto the paths, so it must be empty or end with a slash, as in
    // "jogo/".
    return {
        {raiz + "Sistema/roms/xboxone/gamelist.xml", "<gameList/>"},
        {raiz + "Sistema/roms/xboxone/images/Corrida.png", "png"},
        {raiz + "Sistema/roms/xboxone/Antigo.bat", "@echo off\r\ncd /d \"..\\Installars\\Sumiu\"\r\nstart a.exe\r\n"},
        {raiz + "Sistema/roms/xboxone/Corrida.bat",
         "@echo off\r\nCD /D \"..\\Installars\\Corrida\"\r\nstart /wait \"\" \"Corrida.exe\"\r\n"},
        {raiz + "Sistema/roms/Installars/Corrida/Corrida.exe", EXE},
        {raiz + "Sistema/roms/Installars/Corrida/dados/pista.pak", "pak"},
    };
}

}  // namespace

TEST(Parceiro, LancadorDoParceiroAncoradoNaPropriaPasta) {
    const struct {
        const char* caso;
        Arvore extra;
        const char* linha;
        // Names expected directly inside "jogo" afterwards.
        std::vector<std::string> em_jogo;
    } casos[] = {
        // The installation folder's single game folder is lifted into "jogo".
        {"um jogo", {}, "CD /D \"%~dp0jogo\"", {"Corrida.exe", "dados"}},
        // A second game folder: nothing is lifted and the line names the game folder.
        {"dois jogos",
         {{"Sistema/roms/Installars/Outro/Outro.exe", EXE}},
         "CD /D \"%~dp0jogo\\Corrida\"",
         {"Corrida", "Outro"}},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria t;
        // Named differently from the game inside, to show that the launcher takes the name of the
        // package folder and not that of Corrida.bat.
        const fs::path d = t.caminho() / "Corrida Turbo";
        montar(d, pacote_do_parceiro(""));
        montar(d, c.extra);
        ASSERT_TRUE(pacote_parceiro::e_pacote(d)) << c.caso;

        const auto bat = pacote_parceiro::normalizar(d);
        ASSERT_EQ(bat, d / "Corrida Turbo.bat") << c.caso;
        // The gamelist, the art, the leftover launcher and the rest of the partner's tree are
        // gone.
        EXPECT_EQ(nomes(d), (std::vector<std::string>{"Corrida Turbo.bat", "jogo"})) << c.caso;
        EXPECT_EQ(nomes(d / "jogo"), c.em_jogo) << c.caso;
        // The partner's text stays; only the change of folder is anchored, with LF line ends.
        EXPECT_EQ(teste::ler_arquivo(*bat),
                  std::string("@echo off\n") + c.linha + "\nstart /wait \"\" \"Corrida.exe\"\n")
            << c.caso;
        // In the first case the line leads to d/jogo; in the second, Installars itself became
        // "jogo", so it leads to d/jogo/Corrida.
        EXPECT_TRUE(fs::is_directory(*pacote_parceiro::alvo_do_lancador(*bat))) << c.caso;
    }
}

TEST(Parceiro, PacoteSemLancadorDesceAtePastaDoJogo) {
    const struct {
        const char* caso;
        Arvore jogo;
        const char* pasta;
    } casos[] = {
        {"executável na pasta do jogo", {{"Nave.exe", EXE}, {"dados/pista.pak", "pak"}}, "jogo"},
        {"executável numa subpasta", {{"bin/Nave.exe", EXE}, {"dados/pista.pak", "pak"}}, "jogo\\bin"},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Nave";
        // Only a leftover launcher whose folder is gone: the package has no usable launcher.
        montar(d, {
                      {"pacote/Sistema/roms/ps5/gamelist.xml", "<gameList/>"},
                      {"pacote/Sistema/roms/ps5/Velho.bat", "cd /d \"..\\Installars\\Velho\"\r\n"},
                  });
        // The game lies two folders below the installation folder, and both levels are dropped.
        // The descent ends at Nave: in the second case it holds bin and dados, so bin is kept and
        // the launcher enters jogo\bin.
        montar(d / "pacote/Sistema/roms/PS5 Installars/ps5/Nave", c.jogo);
        const auto bat = pacote_parceiro::normalizar(d);
        ASSERT_EQ(bat, d / "Nave.bat") << c.caso;
        EXPECT_EQ(nomes(d), (std::vector<std::string>{"Nave.bat", "jogo"})) << c.caso;
        // Paths relative to the game folder must survive the move, along with the contents.
        for (const auto& [nome, conteudo] : c.jogo) EXPECT_EQ(teste::ler_arquivo(d / "jogo" / nome), conteudo);
        EXPECT_EQ(teste::ler_arquivo(*bat), pacote_parceiro::detail::modelo_bat(c.pasta, "Nave.exe")) << c.caso;
    }
}

// The cases are two installation folders, none, and one without an executable. None gives a single
// game to launch, so no launcher is written and the game files are not gathered into "jogo".
TEST(Parceiro, SemPastaDeJogoUnicaSoDescartaOsMetadados) {
    const struct {
        const char* caso;
        Arvore instalacoes;
    } casos[] = {
        {"duas", {{"Sistema/roms/A Installars/Nave/Nave.exe", EXE}, {"Sistema/roms/B installars/x.exe", EXE}}},
        {"nenhuma", {{"Sistema/roms/Jogos/Nave/Nave.exe", EXE}}},
        {"sem executável", {{"Sistema/roms/Installars/Nave/leia.txt", "t"}}},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Nave";
        montar(d, {{"Sistema/roms/xboxone/gamelist.xml", "<gameList/>"},
                   {"Sistema/roms/xboxone/Media/a.png", "png"},
                   {"Sistema/roms/xboxone/downloaded_images/b.png", "png"},
                   {"Sistema/roms/xboxone/nota.txt", "fica"}});
        montar(d, c.instalacoes);
        EXPECT_EQ(pacote_parceiro::normalizar(d), std::nullopt) << c.caso;
        // The gamelist and both art folders are removed even when no launcher results, while a
        // file that is not known metadata stays.
        EXPECT_EQ(nomes(d / "Sistema" / "roms" / "xboxone"), std::vector<std::string>{"nota.txt"}) << c.caso;
        EXPECT_FALSE(fs::exists(d / "Nave.bat")) << c.caso;
    }
}

TEST(Parceiro, LocalizarRoms) {
    teste::PastaTemporaria t;
    const fs::path d = t.caminho() / "d";
    montar(d, {{"a/b/SISTEMA/Roms/x/y.bin", "y"}, {"roms/z.bin", "z"}, {"outro/sistema/nada/x", "x"}});
    // The names match in either case, and the path comes back as spelled on disk. The "roms" at
    // the top of d does not count, since it has no "sistema" folder above it.
    EXPECT_EQ(pacote_parceiro::localizar_roms(d), d / "a" / "b" / "SISTEMA" / "Roms");
    // "roms" one level deeper than asked for is not found.
    EXPECT_EQ(pacote_parceiro::localizar_roms(d, 1), std::nullopt);
    // A "sistema" folder without "roms" inside does not make a package.
    EXPECT_FALSE(pacote_parceiro::e_pacote(d / "outro"));
    EXPECT_EQ(pacote_parceiro::normalizar(d / "outro"), std::nullopt);
    EXPECT_TRUE(fs::exists(d / "outro" / "sistema" / "nada" / "x"));  // not a package: untouched
}

namespace {

// The launcher of a PS4 game, as the shadPS4 emulator of the install opens it.
std::string bat_do_shadps4(const std::string& eboot) {
    // The loop in the batch text keeps the first folder that holds the emulator, so the install's
    // copy wins over one beside the launcher. The literal is split where the EBOOT path goes;
    // %~dp0 already ends with a backslash, so the path follows it directly.
    std::string t = R"BAT(@echo off
:: Jogo de PS4 (EBOOT.BIN): abre no shadPS4 da instalacao do TAVIX
set "EMU="
for %%D in ("%~dp0..\..\..\emulators\shadps4" "%~dp0..\..\..\..\emulators\shadps4" "%~dp0shadps4") do if not defined EMU if exist "%%~D\shadPS4.exe" set "EMU=%%~fD"
if not defined EMU (
  echo shadPS4 nao encontrado em tavix\emulators\shadps4.
  echo Reinstale o pacote de emuladores pelo TAVIX Launcher.
  pause
  exit /b 1
)
powershell -command "(New-Object -ComObject Shell.Application).MinimizeAll()"
timeout /t 2 /nobreak >nul
cd /d "%EMU%"
start /wait "" "%EMU%\shadPS4.exe" -f true -g "%~dp0)BAT" + eboot + R"BAT("
powershell -command "(New-Object -ComObject Shell.Application).UndoMinimizeAll()"
)BAT";
    std::string r;
    // The literal has LF line ends and the launcher has CRLF, so a CR is put before each LF to
    // allow an exact comparison.
    for (char c : t) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

}  // namespace

TEST(Parceiro, JogoDePs4AbreNoShadPs4) {
    {
        // EBOOT.BIN at the top: everything goes into "jogo".
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Aventura";
        // param.sfo is in uppercase here and in lowercase in the next case: both must be
        // recognised.
        montar(d, {{"EBOOT.BIN", "elf"}, {"sce_sys/PARAM.SFO", "sfo"}, {"sce_module/libc.prx", "prx"}});
        const auto bat = pacote_parceiro::normalizar(d);
        ASSERT_EQ(bat, d / "Aventura.bat");
        EXPECT_EQ(nomes(d), (std::vector<std::string>{"Aventura.bat", "jogo"}));
        EXPECT_EQ(nomes(d / "jogo"), (std::vector<std::string>{"EBOOT.BIN", "sce_module", "sce_sys"}));
        EXPECT_EQ(teste::ler_arquivo(*bat), bat_do_shadps4("jogo\\EBOOT.BIN"));
    }
    {
        // Deeper, with the emulator the package carries and the partner's tree beside it.
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Aventura";
        // The game is two folders down and the emulator sits in a folder of its own. An empty
        // shadPS4.exe will do, as it is known by its name.
        montar(d, {{"CUSA0001/app/eboot.bin", "elf"},
                   {"CUSA0001/app/sce_sys/param.sfo", "sfo"},
                   {"ferramentas/emu/shadPS4.exe", ""},
                   {"ferramentas/emu/user/config.toml", "c"},
                   {"Sistema/roms/ps4/gamelist.xml", "<gameList/>"}});
        const auto bat = pacote_parceiro::normalizar(d);
        ASSERT_EQ(bat, d / "Aventura.bat");
        EXPECT_EQ(nomes(d), (std::vector<std::string>{"Aventura.bat", "jogo", "shadps4"}));
        EXPECT_TRUE(fs::exists(d / "jogo" / "sce_sys" / "param.sfo"));
        // The emulator's whole folder moves, including its user data, to the place the launcher
        // tries last.
        EXPECT_EQ(nomes(d / "shadps4"), (std::vector<std::string>{"shadPS4.exe", "user"}));
        // The file name keeps its case from disk, here lowercase.
        EXPECT_EQ(teste::ler_arquivo(*bat), bat_do_shadps4("jogo\\eboot.bin"));
    }
    // Without sce_sys/param.sfo an EBOOT.BIN is no PS4 game.
    teste::PastaTemporaria t;
    montar(t.caminho() / "x", {{"EBOOT.BIN", "elf"}, {"sce_sys/outro", "o"}});
    EXPECT_EQ(pacote_parceiro::normalizar(t.caminho() / "x"), std::nullopt);
    // With nothing recognised, the files stay where they were.
    EXPECT_TRUE(fs::exists(t.caminho() / "x" / "EBOOT.BIN"));
}

// A package whose own top folder is named "jogo" keeps its game: the folder about to move
// into "jogo" lies inside the old one and is moved aside before the old one goes.
TEST(Parceiro, PastaDoPacoteChamadaJogoNaoApagaOJogo) {
    {
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Aventura";
        montar(d, {{"jogo/Aventura/EBOOT.BIN", "elf"}, {"jogo/Aventura/sce_sys/param.sfo", "sfo"}});
        ASSERT_EQ(pacote_parceiro::normalizar(d), d / "Aventura.bat");
        // Reading the content, and not just the launcher's path, proves that the game outlived the
        // replacement of the old "jogo".
        EXPECT_EQ(teste::ler_arquivo(d / "jogo" / "EBOOT.BIN"), "elf");
    }
    {
        teste::PastaTemporaria t;
        const fs::path d = t.caminho() / "Corrida";
        // The same partner tree one level down, so the game starts at
        // jogo/Sistema/roms/Installars/Corrida and must end directly in "jogo".
        montar(d, pacote_do_parceiro("jogo/"));
        const auto bat = pacote_parceiro::normalizar(d);
        ASSERT_EQ(bat, d / "Corrida.bat");
        EXPECT_EQ(nomes(d), (std::vector<std::string>{"Corrida.bat", "jogo"}));
        EXPECT_EQ(teste::ler_arquivo(d / "jogo" / "Corrida.exe"), EXE);
        EXPECT_EQ(pacote_parceiro::alvo_do_lancador(*bat), d / "jogo");
    }
}
