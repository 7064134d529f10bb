/*
 * Checks which path resolve_rom_path picks for a system name and a game path, and how the
 * playlist, autorun.cmd and Windows program searches behind it decide. Apart from the test of bare
 * file names, each test builds a small tree in a temporary folder, asks for a path and compares it
 * with the expected one. Most files hold only filler, so their name, place and size decide;
 * playlists and autorun.cmd files get real text. Rules are told apart by decoys: a tree also holds
 * the file that a later rule would have picked.
 */
#include "tavix_core/emulators.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavix_core/fakeroms.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using emulators::resolve_rom_path;
using teste::escrever_arquivo;
using teste::PastaTemporaria;

namespace {

// Creates every file (relative to `raiz`) with `tamanho` bytes.
void arquivos(const fs::path& raiz, const std::vector<std::string>& nomes, std::size_t tamanho = 1) {
    // Nothing here creates folders, so names such as "GAME/PS3_GAME/USRDIR/EBOOT.BIN" rely on
    // escrever_arquivo making the missing parents.
    for (const auto& n : nomes) escrever_arquivo(raiz / n, std::string(tamanho, 'x'));
}

// Copying by iterators takes the length from the marker itself, not from a terminating zero.
std::string fake_rom() {
    return std::string(fakeroms::FAKE_ROM_MARKER.begin(), fakeroms::FAKE_ROM_MARKER.end());
}

}  // namespace

TEST(ResolveRomPath, Ps3PlaylistApontaParaAPastaDoJogo) {
    PastaTemporaria t;
    const fs::path ps3 = t.caminho() / "ps3";
    arquivos(ps3, {"GAME/PS3_DISC.SFB", "GAME/PS3_GAME/USRDIR/EBOOT.BIN"});
    // canonical() throws for a path that does not exist, so the tree has to be written first.
    // Playlist targets come back canonical, which matters if the temporary folder is reached
    // through a link.
    const fs::path jogo = fs::canonical(ps3 / "GAME");

    // The spaces and the line end are trimmed. From EBOOT.BIN the result climbs through USRDIR and
    // PS3_GAME to GAME, the folder holding PS3_DISC.SFB.
    escrever_arquivo(ps3 / "Absoluto.m3u", "  " + (ps3 / "GAME/PS3_GAME/USRDIR/EBOOT.BIN").string() + "\n");
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Absoluto.m3u"), jogo);
    // A relative target counts from the playlist's own folder. The same lines pin the CRLF ending
    // and the upper-case extension and system name.
    escrever_arquivo(ps3 / "Relativo.M3U", "GAME/PS3_GAME/USRDIR/EBOOT.BIN\r\n");
    EXPECT_EQ(resolve_rom_path("PS3", ps3 / "Relativo.M3U"), jogo);

    // A folder named ".ps3" is the game folder too; a target without either is itself.
    arquivos(ps3, {"Outro.ps3/USRDIR/EBOOT.BIN"});
    escrever_arquivo(ps3 / "Outro.m3u", "Outro.ps3/USRDIR/EBOOT.BIN");
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Outro.m3u"), fs::canonical(ps3 / "Outro.ps3"));
    arquivos(t.caminho() / "solto", {"jogo.iso"});
    // The target lies outside the playlist's folder and is still accepted.
    escrever_arquivo(ps3 / "Solto.m3u", (t.caminho() / "solto/jogo.iso").string());
    EXPECT_EQ(emulators::detail::read_m3u(ps3 / "Solto.m3u"), fs::canonical(t.caminho() / "solto/jogo.iso"));

    // Empty, blank, missing target, a byte that is never valid UTF-8, and the fake ROM marker:
    // each must give no value rather than throw.
    for (const std::string& conteudo : {std::string(), std::string(" \n"), std::string("nao/existe"),
                                       std::string("GAME/\xFF"), fake_rom()}) {
        escrever_arquivo(ps3 / "Ruim.m3u", conteudo);
        EXPECT_FALSE(emulators::detail::read_m3u(ps3 / "Ruim.m3u").has_value()) << conteudo;
    }
}

TEST(ResolveRomPath, Ps3PlaylistFalsaUsaAPastaDeMesmoNome) {
    PastaTemporaria t;
    const fs::path ps3 = t.caminho() / "ps3";
    // "Outro" also has a PS3_DISC.SFB, so picking just any disc folder beside the playlist would
    // fail the test.
    arquivos(ps3, {"Jogo/Disco/PS3_DISC.SFB", "Jogo/Disco/PS3_GAME/USRDIR/EBOOT.BIN",
                   "Outro/PS3_DISC.SFB"});
    // The marker is no target, so the playlist's name without its extension leads to the folder
    // "Jogo", and the search inside it finds "Disco".
    escrever_arquivo(ps3 / "Jogo.m3u", fake_rom());
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Jogo.m3u"), ps3 / "Jogo" / "Disco");

    // Folders: the PS3_DISC.SFB folder, else the EBOOT.BIN, else the folder itself.
    arquivos(ps3, {"SoEboot/USRDIR/EBOOT.BIN", "Vazio/leia.txt"});
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Jogo"), ps3 / "Jogo" / "Disco");
    // The file was created in upper case; the name is matched without regard to case and gives its
    // folder.
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Jogo" / "Disco" / "ps3_disc.sfb"), ps3 / "Jogo" / "Disco");
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "SoEboot"), ps3 / "SoEboot" / "USRDIR" / "EBOOT.BIN");
    EXPECT_EQ(resolve_rom_path("ps3", ps3 / "Vazio"), ps3 / "Vazio");
}

TEST(ResolveRomPath, XboxEWiiU) {
    PastaTemporaria t;
    const fs::path xbox = t.caminho() / "xbox";
    arquivos(xbox, {"Jogo/Game.ISO", "Jogo/default.xbe", "Outro/sub/outro.iso", "Outro/default.xbe"});
    // The search for "*.iso" keeps the case; the file given directly does not.
    EXPECT_EQ(resolve_rom_path("xbox", xbox / "Jogo"), xbox / "Jogo" / "default.xbe");
    EXPECT_EQ(resolve_rom_path("xbox", xbox / "Jogo" / "Game.ISO"), xbox / "Jogo" / "Game.ISO");
    // The ISO one level down beats default.xbe at the top, so the whole tree is searched for
    // images before the .xbe counts.
    EXPECT_EQ(resolve_rom_path("xbox", xbox / "Outro"), xbox / "Outro" / "sub" / "outro.iso");

    const fs::path x360 = t.caminho() / "xbox360";
    arquivos(x360, {"Jogo/default.xex", "Jogo/media/a.bin"});
    EXPECT_EQ(resolve_rom_path("x360", x360 / "Jogo"), x360 / "Jogo" / "default.xex");
    EXPECT_EQ(resolve_rom_path("xbox360", x360 / "Jogo"), x360 / "Jogo" / "default.xex");

    const fs::path wiiu = t.caminho() / "wiiu";
    arquivos(wiiu, {"Jogo/extra.rpx", "Jogo/code/game.rpx", "Solto/x/y.rpx"});
    // The program in "code" goes before the one at the top; only without it does the search take
    // an .rpx at any depth, as in "Solto".
    EXPECT_EQ(resolve_rom_path("wiiu", wiiu / "Jogo"), wiiu / "Jogo" / "code" / "game.rpx");
    EXPECT_EQ(resolve_rom_path("wiiu", wiiu / "Jogo" / "extra.rpx"), wiiu / "Jogo" / "extra.rpx");
    EXPECT_EQ(resolve_rom_path("wiiu", wiiu / "Solto"), wiiu / "Solto" / "x" / "y.rpx");
}

TEST(ResolveRomPath, JogosDePcEscolhemOArquivoDeLote) {
    struct Caso {
        const char* nome;
        std::vector<std::string> arquivos;  // inside the folder "Game"
        std::string esperado;               // relative to the folder, "" = the folder
    };
    // A batch file named after the folder comes first, then the first one by code point that is
    // not an installer ("Z" is 0x5A, before "b" at 0x62), then the programs. In the last row the
    // folder's name inside "Game-Win64.exe" beats Run.exe at the top.
    const std::vector<Caso> casos = {
        {"nome da pasta", {"setup.bat", "Game.bat", "aaa.bat"}, "Game.bat"},
        {"nome da pasta sem caixa", {"GAME.CMD", "abc.bat"}, "GAME.CMD"},
        {"primeiro que parece jogo", {"setup.bat", "play.bat", "zeta.cmd"}, "play.bat"},
        {"ordem por ponto de codigo", {"b.bat", "Z.bat"}, "Z.bat"},
        {"so instaladores vai ao executavel", {"setup.bat", "Jogo.exe", "unins000.exe"}, "Jogo.exe"},
        {"sem lote", {"bin/Game-Win64.exe", "Run.exe"}, "bin/Game-Win64.exe"},
    };
    for (const auto& c : casos) {
        PastaTemporaria t;
        const fs::path jogo = t.caminho() / "Game";
        arquivos(jogo, c.arquivos);
        const fs::path esperado = c.esperado.empty() ? jogo : jogo / c.esperado;
        EXPECT_EQ(resolve_rom_path("windows", jogo), esperado) << c.nome;
    }

    PastaTemporaria t;
    arquivos(t.caminho() / "Game", {"Game.bat", "Game.exe"});
    // A program or batch file given directly stays; another file of the folder leads to it.
    EXPECT_EQ(resolve_rom_path("xboxone", t.caminho() / "Game" / "Game.exe"), t.caminho() / "Game" / "Game.exe");
    // x.dat is never created: its parent folder is enough to start the search, where the batch
    // file goes before the program.
    EXPECT_EQ(resolve_rom_path("ps4", t.caminho() / "Game" / "x.dat"), t.caminho() / "Game" / "Game.bat");
}

TEST(ResolveRomPath, DiscosEMaiorArquivo) {
    struct Caso {
        const char* nome;
        std::vector<std::string> arquivos;
        std::string esperado;  // "" = the folder itself
    };
    // The kind goes before the length: disc.m3u wins although a.cue is shorter. Between a .gdi and
    // a .cue the shorter name wins, 5 characters against 9.
    const std::vector<Caso> casos = {
        {"m3u antes de cue", {"a.cue", "a (Track 1).bin", "disc.m3u"}, "disc.m3u"},
        {"indice de nome mais curto", {"track.gdi", "a.cue"}, "a.cue"},
        {"indice com extensao maiuscula", {"Jogo.CUE", "Jogo.bin"}, "Jogo.CUE"},
        {"indice em subpasta", {"cd/Jogo (Disc 1).ccd", "cd/Jogo.img"}, "cd/Jogo (Disc 1).ccd"},
        {"so texto e imagem", {"leia.txt", "capa.jpg"}, ""},
    };
    for (const auto& c : casos) {
        PastaTemporaria t;
        arquivos(t, c.arquivos);
        // Appending an empty path would add a trailing separator, and "dir/" does not compare
        // equal to "dir".
        const fs::path esperado = c.esperado.empty() ? t.caminho() : t.caminho() / c.esperado;
        EXPECT_EQ(resolve_rom_path("psx", t), esperado) << c.nome;
    }

    PastaTemporaria t;
    arquivos(t, {"pequeno.bin"}, 10);
    arquivos(t, {"sub/grande.iso"}, 100);
    // The archives and the picture are the largest files but do not count, so the 100-byte image
    // in the subfolder wins over the 10-byte one.
    arquivos(t, {"enorme.zip", "sub/enorme.7z", "video.png"}, 1000);
    EXPECT_EQ(resolve_rom_path("ps2", t), t.caminho() / "sub" / "grande.iso");

    PastaTemporaria vazio;
    // The text file is larger but is no candidate, which leaves the empty Jogo.bin.
    arquivos(vazio, {"leia.txt"}, 50);
    arquivos(vazio, {"Jogo.bin"}, 0);  // a 0-byte file can win
    EXPECT_EQ(resolve_rom_path("snes", vazio), vazio.caminho() / "Jogo.bin");

    // A file, or something that is not there, is returned as it is.
    EXPECT_EQ(resolve_rom_path("snes", vazio.caminho() / "leia.txt"), vazio.caminho() / "leia.txt");
    EXPECT_EQ(resolve_rom_path("xbox", "/nao/existe/Jogo.iso"), fs::path("/nao/existe/Jogo.iso"));
    EXPECT_EQ(resolve_rom_path("ps3", "/nao/existe"), fs::path("/nao/existe"));
}

TEST(FindWindowsExe, AutorunVemAntesDeTudo) {
    PastaTemporaria t;
    const fs::path jogo = t.caminho() / "Jogo";
    // Jogo.exe matches the name hint and Maior.exe is the largest, so only the autorun.cmd can
    // lead to Run.exe.
    arquivos(jogo, {"game/Run.exe", "Jogo.exe"});
    arquivos(jogo, {"Maior.exe"}, 5000);
    escrever_arquivo(jogo / "autorun.cmd", "\xEF\xBB\xBFREM empacotado\r\ncmd = Run.exe\r\n");
    EXPECT_EQ(emulators::parse_autorun(jogo), std::nullopt);  // "cmd = x" is not "CMD="
    // Outro.exe does not exist. The second line has a lower-case key and two layers of quotes, and
    // its program is found in "game" without a DIR line.
    escrever_arquivo(jogo / "autorun.cmd", "CMD=Outro.exe\r\ncmd=\"'Run.exe'\"\r\n");
    EXPECT_EQ(emulators::parse_autorun(jogo), jogo / "game" / "Run.exe");
    EXPECT_EQ(emulators::find_windows_exe(jogo, "Jogo"), jogo / "game" / "Run.exe");
    EXPECT_EQ(resolve_rom_path("windows", jogo), jogo / "game" / "Run.exe");

    // DIR= changes the folder; the folder itself is the second place looked at.
    escrever_arquivo(jogo / "autorun.cmd", "DIR=bin\nCMD=Jogo.exe\n");
    EXPECT_EQ(emulators::parse_autorun(jogo), jogo / "Jogo.exe");
    // A program that is not found gives no value, even with Run.exe in the folder that DIR names.
    escrever_arquivo(jogo / "autorun.cmd", "DIR=game\nCMD=Nada.exe\n");
    EXPECT_EQ(emulators::parse_autorun(jogo), std::nullopt);
    escrever_arquivo(jogo / "autorun.cmd", "DIR=game\n");
    EXPECT_EQ(emulators::parse_autorun(jogo), std::nullopt);
}

// The start file comes with the package: it cannot name a program outside the game folder.
TEST(FindWindowsExe, AutorunNaoSaiDaPastaDoJogo) {
    PastaTemporaria t;
    const fs::path jogo = t.caminho() / "Jogo";
    // fora.exe really exists beside the game folder, so it is refused for its place and not for
    // being absent.
    arquivos(t, {"fora.exe", "Jogo/x.txt"});
    for (const char* conteudo : {"CMD=../fora.exe", "DIR=..\nCMD=fora.exe", "CMD=/bin/sh", "DIR=/bin\nCMD=sh"}) {
        escrever_arquivo(jogo / "autorun.cmd", conteudo);
        EXPECT_EQ(emulators::parse_autorun(jogo), std::nullopt) << conteudo;
    }
}

TEST(FindWindowsExe, OrdemDasRegras) {
    {  // the "game" subfolder, skipping tools
        PastaTemporaria t;
        // The hint "Outro" matches nothing here, and all files have the same size, so only the
        // subfolder's precedence explains the result.
        arquivos(t, {"game/UnityCrashHandler64.exe", "game/Aventura.exe", "Grande.exe"});
        EXPECT_EQ(emulators::find_windows_exe(t, "Outro"), t.caminho() / "game" / "Aventura.exe");
    }
    {  // the name hint, at any depth, extension in any case
        PastaTemporaria t;
        arquivos(t, {"Engine/Tool.exe", "Bin/Win64/MinhaAventura-Win64-Shipping.EXE"});
        // Enorme.exe would win by size; the hint, found inside a longer name in any case, is tried
        // first.
        arquivos(t, {"Enorme.exe"}, 100);
        EXPECT_EQ(emulators::find_windows_exe(t, "minhaaventura"),
                  t.caminho() / "Bin" / "Win64" / "MinhaAventura-Win64-Shipping.EXE");
    }
    {  // the largest program at the top
        PastaTemporaria t;
        arquivos(t, {"pequeno.exe"}, 10);
        arquivos(t, {"grande.exe"}, 100);
        // setup.exe is the largest of the three but is left out as an installer, so 100 bytes win
        // over 10.
        arquivos(t, {"setup.exe"}, 1000);
        EXPECT_EQ(emulators::find_windows_exe(t, "zzz"), t.caminho() / "grande.exe");
    }
    {  // deeper, outside a Wine prefix
        PastaTemporaria t;
        arquivos(t, {"pfx/drive_c/windows/notepad.exe", "pfx/drive_c/x/redist.exe"});
        EXPECT_EQ(emulators::find_windows_exe(t, "zzz"), std::nullopt);
        // "zbin" sorts after "pfx": leaving out the prefix must not end the search of the other
        // folders.
        arquivos(t, {"zbin/Jogo.exe"});
        EXPECT_EQ(emulators::find_windows_exe(t, "zzz"), t.caminho() / "zbin" / "Jogo.exe");
    }
}

TEST(FindWindowsExe, PareceJogo) {
    struct Caso {
        const char* nome;
        bool jogo;
    };
    // Case does not matter, and a refused word may sit inside a longer name, as in DXSETUP.exe.
    // INSTALAR.exe passes, so the Portuguese word is not refused.
    const std::vector<Caso> casos = {
        {"Jogo.exe", true},          {"unins000.exe", false},       {"Setup.EXE", false},
        {"vc_redist.x64.exe", false}, {"UnityCrashHandler64.exe", false}, {"DXSETUP.exe", false},
        {"EasyAntiCheat_Setup.exe", false}, {"Reporter.exe", false}, {"Runtime.exe", false},
        {"INSTALAR.exe", true},      {"sdk.dll.exe", false},          {"Prelaunch.exe", false},
    };
    for (const auto& c : casos) EXPECT_EQ(emulators::detail::parece_jogo(c.nome), c.jogo) << c.nome;
}
