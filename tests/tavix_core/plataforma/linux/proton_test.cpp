/*
 * Checks how a Windows game gets launched on Linux: which runtime the search picks, where Proton
 * folders are found, and which command, environment and working folder montar builds for each
 * runtime. The fixture points HOME and PATH at a temporary tree, and the tests add or remove fake
 * programs and Proton folders there, asking again after each change. Steps therefore build on each
 * other, and settings stored through db stay in force for the rest of a test. The last test runs a
 * batch file under the installed Wine instead of fakes.
 */
#include "tavix_core/plataforma/linux/proton.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tavix_core/db.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
using namespace tavix::plataforma::linux;
namespace fs = std::filesystem;

namespace {

// A fake home with Steam installed under ~/.local/share/Steam, reached through the two
// links Steam makes, a second library on another drive, and a PATH of fake programs.
class Proton : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        // The real folder is made first, then two links to it, so one installation is reachable by
        // three paths and the search has duplicates to drop.
        fs::create_directories(steam());
        fs::create_directories(home() / ".steam");
        fs::create_directory_symlink(steam(), home() / ".steam" / "steam");
        fs::create_directory_symlink(steam(), home() / ".steam" / "root");
        // PATH becomes this empty folder alone, so a wine or umu-run installed on the machine
        // cannot change which runtime is chosen.
        fs::create_directories(bin());
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("PATH", bin().c_str(), 1);
    }
    fs::path home() const { return base_.caminho() / "home"; }
    fs::path steam() const { return home() / ".local" / "share" / "Steam"; }
    // The root that the search keeps: the first candidate, a link to steam().
    fs::path raiz() const { return home() / ".steam" / "steam"; }
    fs::path bin() const { return base_.caminho() / "bin"; }
    // Passed to the search as the system-wide compatibility folder, which keeps tools installed on
    // the machine out of the results. SetUp does not create it.
    fs::path compat() const { return base_.caminho() / "compat-sistema"; }
    fs::path biblioteca2() const { return base_.caminho() / "cartao" / "SteamLibrary"; }

    // The presence of a file named proton marks the folder as a Proton. Nothing here runs it, so
    // unlike programa() no execute permission is added.
    static void proton_em(const fs::path& pasta) {
        teste::escrever_arquivo(pasta / "proton", "#!/usr/bin/env python3\n");
    }
    void programa(const std::string& nome) {
        teste::escrever_arquivo(bin() / nome, "#!/bin/sh\nexit 0\n");
        fs::permissions(bin() / nome, fs::perms::owner_all);
    }
    // As plain text "GE-Proton9-27" sorts above "GE-Proton10-3", so this pair tells numeric
    // version order from alphabetical order.
    void ge() {
        proton_em(steam() / "compatibilitytools.d" / "GE-Proton9-27");
        proton_em(steam() / "compatibilitytools.d" / "GE-Proton10-3");
    }
    void steam_protons() {
        proton_em(steam() / "steamapps" / "common" / "Proton 9.0 (Beta)");
        proton_em(steam() / "steamapps" / "common" / "Proton - Experimental");
    }
    // Entry 0 names the main library by its real path while the search knows it through
    // ~/.steam/steam, so the two must be recognised as one folder. Entry 1 is the library that
    // adds something new.
    void segunda_biblioteca() {
        proton_em(biblioteca2() / "steamapps" / "common" / "Proton 8.0");
        // Windows-style doubled backslashes are collapsed; here there are none to collapse.
        teste::escrever_arquivo(steam() / "steamapps" / "libraryfolders.vdf",
                                "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
                                    steam().string() + "\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                                    biblioteca2().string() + "\"\n\t}\n}\n");
    }
    std::optional<proton::Runtime> achar(std::optional<std::string> pref = std::nullopt) {
        return proton::encontrar_runtime(pref, compat());
    }

    teste::PastaTemporaria base_{"tavix-proton"};
};

}  // namespace

namespace tavix::plataforma::linux::proton {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// Runtime to be used in failure messages.
void PrintTo(const Runtime& r, std::ostream* os) {
    *os << "Runtime{" << r.tipo << ", " << r.executavel << ", "
        << (r.proton_dir ? r.proton_dir->string() : "-") << "}";
}
}  // namespace tavix::plataforma::linux::proton

TEST_F(Proton, EscolhaDoRuntime) {
    EXPECT_EQ(achar(), std::nullopt);

    ge();
    steam_protons();
    const fs::path ge10 = raiz() / "compatibilitytools.d" / "GE-Proton10-3";
    // The newest GE-Proton wins over the older one and over both Protons from Steam. The path is
    // expected through the link because the search keeps the root it found first.
    EXPECT_EQ(achar(), (proton::Runtime{"proton", ge10 / "proton", ge10}));

    programa("umu-run");
    // umu-run comes before a direct Proton, yet the result still carries the GE folder, which
    // montar turns into PROTONPATH.
    EXPECT_EQ(achar(), (proton::Runtime{"umu", bin() / "umu-run", ge10}));

    // "wine" first only when wine exists; otherwise the default order.
    db::set_setting(proton::CHAVE_RUNTIME, " Wine ");
    EXPECT_EQ(achar()->tipo, "umu");
    programa("wine");
    // umu-run is still on PATH and would win by default, so this also shows that the stored " Wine
    // " is trimmed and matched without regard to case.
    EXPECT_EQ(achar(), (proton::Runtime{"wine", bin() / "wine", std::nullopt}));
    EXPECT_EQ(achar("proton")->tipo, "proton");  // the argument overrides the setting
    fs::remove(bin() / "wine");
    fs::remove(bin() / "umu-run");
    EXPECT_EQ(achar()->tipo, "proton");
}

TEST_F(Proton, ProtonsDaSteamEBibliotecas) {
    steam_protons();
    const fs::path common = raiz() / "steamapps" / "common";
    EXPECT_EQ(proton::protons_steam(),
              (std::vector<fs::path>{common / "Proton - Experimental", common / "Proton 9.0 (Beta)"}));
    EXPECT_EQ(achar()->proton_dir, common / "Proton - Experimental");

    // Two links and the folder itself: one installation.
    EXPECT_EQ(proton::detail::raizes_steam(), std::vector<fs::path>{home() / ".steam" / "steam"});

    // A Proton that only the second library holds.
    fs::remove_all(common);
    EXPECT_EQ(achar(), std::nullopt);
    segunda_biblioteca();
    EXPECT_EQ(proton::bibliotecas_steam(), (std::vector<fs::path>{home() / ".steam" / "steam", biblioteca2()}));
    const fs::path p8 = biblioteca2() / "steamapps" / "common" / "Proton 8.0";
    EXPECT_EQ(achar(), (proton::Runtime{"proton", p8 / "proton", p8}));

    // GE-Proton folders: system-wide ones too, first name wins, a folder without `proton`
    // does not count.
    proton_em(compat() / "Proton-GE-7-1");
    proton_em(compat() / "GE-Proton10-3");
    fs::create_directories(steam() / "compatibilitytools.d" / "GE-Proton11-1");
    ge();
    // The order is by version across both folders, newest first: 10-3, 9-27, 7-1, whichever way
    // the name is spelled. GE-Proton11-1 would lead the list if its missing proton file were
    // ignored.
    EXPECT_EQ(proton::protons_ge(compat()),
              (std::vector<fs::path>{raiz() / "compatibilitytools.d" / "GE-Proton10-3",
                                     raiz() / "compatibilitytools.d" / "GE-Proton9-27",
                                     compat() / "Proton-GE-7-1"}));
}

TEST_F(Proton, ComandoPorRuntime) {
    ge();
    const fs::path ge10 = steam() / "compatibilitytools.d" / "GE-Proton10-3";
    const fs::path exe = base_.caminho() / "jogos" / "Meu Jogo" / "start.BAT";
    const paths::Ambiente base = {{"PATH", "/usr/bin"}, {"GAMEID", "umu-123"}};
    proton::OpcoesMontar op;
    // With a fixed starting environment the result can be compared whole, so an unexpected extra
    // variable fails the test too.
    op.env = base;
    op.drm = base_.caminho() / "sem-drm";
    op.args = {"-w", "Z:\\x"};

    op.runtime = proton::Runtime{"umu", "/opt/umu-run", std::nullopt};
    auto l = proton::montar(exe, op);
    // No game name is given, so the prefix is named after the folder that holds the executable,
    // not after start.BAT.
    const fs::path prefixo = paths::ROOT_DIR / "prefixos" / "Meu Jogo";
    EXPECT_EQ(l.cmd, (std::vector<std::string>{"/opt/umu-run", exe.string(), "-w", "Z:\\x"}));
    EXPECT_EQ(l.cwd, exe.parent_path());
    // A GAMEID already present is kept. With no Proton folder in the runtime, PROTONPATH falls
    // back to the name GE-Proton.
    EXPECT_EQ(l.env, (paths::Ambiente{{"PATH", "/usr/bin"}, {"GAMEID", "umu-123"},
                                      {"WINEPREFIX", prefixo.string()}, {"PROTONPATH", "GE-Proton"}}));
    EXPECT_TRUE(fs::is_directory(prefixo));

    op.env = paths::Ambiente{};
    op.runtime = proton::Runtime{"umu", "/opt/umu-run", ge10};
    EXPECT_EQ(proton::montar(exe, op).env.at("PROTONPATH"), ge10.string());
    EXPECT_EQ(proton::montar(exe, op).env.at("GAMEID"), "0");

    op.runtime = proton::Runtime{"proton", ge10 / "proton", ge10};
    op.jogo = "Jogo: Edição/Especial?";
    op.cwd = "/tmp";
    op.args = {};
    l = proton::montar(exe, op);
    // The colon, slash and question mark each become an underscore, and the one left at the end is
    // then trimmed.
    const fs::path especial = paths::ROOT_DIR / "prefixos" / "Jogo_ Edição_Especial";
    EXPECT_EQ(l.cmd, (std::vector<std::string>{(ge10 / "proton").string(), "run", exe.string()}));
    EXPECT_EQ(l.env, (paths::Ambiente{{"STEAM_COMPAT_DATA_PATH", especial.string()},
                                      {"STEAM_COMPAT_CLIENT_INSTALL_PATH",
                                       (home() / ".steam" / "steam").string()}}));
    EXPECT_EQ(l.cwd, "/tmp");
    EXPECT_TRUE(fs::is_directory(especial));

    // The prefixes folder can be moved by a setting.
    db::set_setting(proton::CHAVE_PREFIXOS, (base_.caminho() / "pfx").string());
    op.runtime = proton::Runtime{"wine", "/usr/bin/wine", std::nullopt};
    op.jogo = "...";
    l = proton::montar(exe, op);
    // "..." leaves nothing usable as a folder name, so "jogo" is used. Plain Wine gets its prefix
    // and no Proton variables.
    EXPECT_EQ(l.env, (paths::Ambiente{{"WINEPREFIX", (base_.caminho() / "pfx" / "jogo").string()}}));
}

TEST_F(Proton, SemCamadaNaoAbre) {
    try {
        // op.runtime stays unset, so montar has to search by itself and finds nothing. Catching
        // the exception by hand lets the message be compared as well.
        proton::OpcoesMontar op;
        op.compat_sistema = compat();
        proton::montar(base_.caminho() / "Jogo" / "jogo.exe", op);
        FAIL() << "montou sem camada";
    } catch (const proton::NaoAbre& e) {
        EXPECT_EQ(e.what(), i18n::frase(proton::SEM_PROTON).pt);
    }
    // The failure must come before the prefix is created, or a failed launch would leave folders
    // behind.
    EXPECT_FALSE(fs::exists(paths::ROOT_DIR / "prefixos"));
}

TEST(ProtonNomes, NomeSeguroVersaoECaminhoWindows) {
    // Unusable characters and invalid UTF-8 bytes become underscores, then spaces and underscores
    // are trimmed from both ends: "Jogo & Cia (v1)" turns into "Jogo _ Cia _v1_" and loses the
    // last one. Letters outside ASCII stay. The "a\xff" literal is split because the hex escape
    // would otherwise swallow the b.
    const std::pair<std::string, std::string> nomes[] = {
        {"Jogo: Edição/Especial?", "Jogo_ Edição_Especial"},
        {"...", "jogo"},
        {"", "jogo"},
        {"Jogo & Cia (v1)", "Jogo _ Cia _v1"},
        {"  _Ōkami HD_ ", "Ōkami HD"},
        {"ゼルダ 2", "ゼルダ 2"},
        {std::string("a\xff" "b"), "a_b"},
    };
    for (const auto& [de, para] : nomes) EXPECT_EQ(proton::detail::nome_seguro(de), para) << de;

    using proton::detail::versao;
    using proton::detail::versao_menor;
    EXPECT_TRUE(versao_menor(versao("GE-Proton9-27"), versao("GE-Proton10-3")));
    EXPECT_FALSE(versao_menor(versao("GE-Proton10-3"), versao("GE-Proton9-27")));
    EXPECT_TRUE(versao_menor(versao("Proton 9.0"), versao("Proton 9.0.1")));
    // Both numbers are beyond the 64-bit range, so versions cannot be compared by converting their
    // digits to an ordinary integer.
    EXPECT_TRUE(versao_menor(versao("x99999999999999999999"), versao("x100000000000000000000")));

    EXPECT_EQ(proton::caminho_windows("/home/user/Game/start.BAT"), "Z:\\home\\user\\Game\\start.BAT");
    EXPECT_EQ(proton::caminho_windows("Game/start.bat"), "Game/start.bat");
    EXPECT_EQ(proton::caminho_windows("C:\\x"), "C:\\x");
}

// Debian's real Wine runs a batch file whose folder name holds "&" and parentheses; the
// first run builds the prefix, which takes a while.
TEST_F(Proton, WineDeVerdadeRodaUmBat) {
    // The system folders are named here because the fixture's PATH holds nothing but bin().
    const auto wine = procurar_no_path("wine", "/usr/bin:/bin");
    ASSERT_TRUE(wine.has_value()) << "wine não instalado (pacotes wine e wine64)";
    const fs::path pasta = base_.caminho() / "roms" / "Jogo & Cia (v1)";
    const fs::path bat = pasta / "iniciar.bat";
    // The relative marca.txt shows that the working folder is right, and exit code 7 shows that
    // the batch file's own status comes back through Wine.
    teste::escrever_arquivo(bat, "@echo off\r\necho ok> marca.txt\r\nexit /b 7\r\n");

    paths::Ambiente env = paths::clean_env();
    env.erase("DISPLAY");
    env["PATH"] = "/usr/bin:/bin";
    // Silences Wine's debug output. The overrides below disable mscoree and mshtml, so building
    // the prefix does not stop to offer Mono or Gecko.
    env["WINEDEBUG"] = "-all";
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
    proton::OpcoesMontar op;
    op.env = env;
    op.drm = base_.caminho() / "sem-drm";
    op.runtime = proton::Runtime{"wine", *wine, std::nullopt};
    const auto l = proton::montar(bat, op);
    const fs::path prefixo = paths::ROOT_DIR / "prefixos" / "Jogo _ Cia _v1";
    EXPECT_EQ(l.env.at("WINEPREFIX"), prefixo.string());

    OpcoesProcesso p;
    p.argv = l.cmd;
    p.ambiente = l.env;
    p.pasta = l.cwd;
    const auto r = executar(p, std::chrono::seconds(110));
    // Checked before the exit code, which says nothing about the batch file if the time ran out.
    ASSERT_FALSE(r.esgotado) << "wine não terminou";
    EXPECT_EQ(r.termino.codigo, 7) << r.saida;
    EXPECT_EQ(teste::ler_arquivo(pasta / "marca.txt"), "ok\r\n");
    EXPECT_TRUE(fs::is_directory(prefixo / "drive_c"));

    // Stop this prefix's server and wait for it to go, so no later prefix that happens to
    // reuse the folder's inode meets a server on its way out.
    OpcoesProcesso parar;
    parar.argv = {"wineserver", "-k"};
    // WINEPREFIX in this environment tells wineserver which server is meant; without it the
    // default prefix would be addressed.
    parar.ambiente = l.env;
    executar(parar, std::chrono::seconds(20));
    parar.argv = {"wineserver", "-w"};
    executar(parar, std::chrono::seconds(20));
}
