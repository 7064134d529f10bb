/*
 * Tests how a console name becomes a command line that opens a game on Linux. escolher() turns
 * system, emulator and core into an ordered list of options, resolver() finds an emulator's
 * program, nucleo_retroarch() finds a core, and selecionar() and a_baixar() pick what can run or
 * be downloaded. montar() joins these steps into command, folder and environment, writes
 * configuration files on the way, and throws proton::NaoAbre when it has to refuse. The fixtures
 * work on a fake home and PATH, and clear the remembered Flatpak answers before a test begins.
 */
#include "tavix_core/plataforma/linux/emuladores.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "tests/support/casa_falsa.hpp"

using namespace tavix;
using namespace tavix::plataforma::linux;
using namespace tavix::plataforma::linux::emuladores;
namespace fs = std::filesystem;

namespace {

// A fake home, a PATH holding only the programs a test puts there, and a fake `flatpak`
// whose `info` answers from a list file (and hangs for one id).
class Emuladores : public teste::InstalacaoComCasa {
protected:
    // The Flatpak answers are remembered for the whole process, so without limpar_cache() a test
    // could get the answer that an earlier one caused for the same id.
    void SetUp() override {
        teste::InstalacaoComCasa::SetUp();
        limpar_cache();
    }
    fs::path local(const std::string& pasta) const { return pasta_local() / pasta; }

    // Writes a stub that does nothing and succeeds. With executavel false it has mode 600, so a
    // test can tell that the code under test added the execute bit.
    static void arquivo(const fs::path& p, bool executavel = true) {
        teste::escrever_arquivo(p, "#!/bin/sh\nexit 0\n");
        fs::permissions(p, executavel ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    void programa(const std::string& nome) { arquivo(bin() / nome); }
    // instalados holds one id per line, since grep -x matches whole lines only. The script calls
    // sleep and grep by full path because PATH has just the test's own programs, and exec makes
    // the sleep take over the shell's process, so ending that process ends the wait too. A second
    // call replaces both the list and the script, which also drops an earlier trava.
    void flatpak(const std::string& instalados, const std::string& trava = "nenhum") {
        teste::escrever_arquivo(base() / "flatpaks", instalados);
        script(
            bin() / "flatpak",
            "#!/bin/sh\nif [ \"$1\" = info ]; then\n"
            "  [ \"$2\" = '" + trava + "' ] && exec /bin/sleep 60\n"
            "  /bin/grep -qx \"$2\" '" + (base() / "flatpaks").string() + "' && exit 0\n"
            "  exit 1\nfi\nexit 0\n");
    }
    static Opcao opcao(const std::string& chave, std::vector<std::string> nucleos = {}) {
        return Opcao{EMULADORES.at(chave), std::move(nucleos)};
    }
};

using Lista = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reduces a choice to keys and cores, in order, so that one EXPECT_EQ covers both the content and
// the priority of the options.
Lista resumo(const Escolha& e) {
    Lista r;
    for (const auto& o : e.opcoes) r.emplace_back(o.emulador.chave, o.nucleos);
    return r;
}

}  // namespace

TEST(Registro, OpcoesDoSistema) {
    // An empty rom stands for no file at all; the loop below turns it into nullopt.
    struct Caso {
        std::string system, emulator, core, rom;
        std::string system_esperado;
        Lista esperado;
    };
    // The rows show how a request reorders the defaults. Case and outer blanks are ignored, so "
    // Ryujinx " moves ryujinx ahead of eden. An emulator that is not known, like yuzu, leaves the
    // default order alone, and a core name given as the emulator, like snes9x, puts that core
    // first in RetroArch. A known emulator from another console still goes first: cemu comes
    // before xemu for xbox. For gc, RetroArch appears only when a real core is named, as "AUTO"
    // counts as none.
    const std::vector<Caso> casos = {
        {"snes", "libretro", "bsnes", "", "snes", {{"retroarch", {"bsnes", "snes9x"}}}},
        {"SNES", "snes9x", "", "", "snes", {{"retroarch", {"snes9x", "bsnes"}}}},
        {"switch", "yuzu", "auto", "", "switch", {{"eden", {}}, {"ryujinx", {}}}},
        {"switch", " Ryujinx ", "", "", "switch", {{"ryujinx", {}}, {"eden", {}}}},
        {"psp", "libretro", "", "", "psp", {{"retroarch", {"ppsspp"}}, {"ppsspp", {}}}},
        {"gc", "libretro", "x", "", "gc", {{"retroarch", {"x"}}, {"dolphin", {}}}},
        {"gc", "libretro", "AUTO", "", "gc", {{"dolphin", {}}}},
        {"mame139", "", "", "/r/astorm.zip", "mame",
         {{"retroarch", {"mame2010", "mame2016", "mame2003_plus", "mame"}}}},
        {"nds", "melonds", "", "", "nds",
         {{"melonds", {}}, {"retroarch", {"desmume2015", "melondsds", "melonds", "desmume"}}}},
        {"xbox", "cemu", "", "", "xbox", {{"cemu", {}}, {"xemu", {}}}},
    };
    for (const auto& c : casos) {
        const auto e = escolher(c.system, c.emulator, c.core,
                                c.rom.empty() ? std::nullopt : std::optional<fs::path>(c.rom));
        EXPECT_EQ(e.system, c.system_esperado) << c.system << "/" << c.emulator;
        EXPECT_EQ(resumo(e), c.esperado) << c.system << "/" << c.emulator << "/" << c.core;
    }
}

TEST(Registro, SistemasSemOpcaoOuIndisponiveis) {
    // The name is put in lower case before it is looked up, which is why the message says
    // 'windows'.
    const auto win = escolher("Windows");
    EXPECT_TRUE(win.opcoes.empty());
    EXPECT_TRUE(win.indisponivel());
    EXPECT_EQ(win.motivo().pt,
              "O TAVIX ainda não sabe abrir jogos de 'windows' no Linux. Avise o suporte com o "
              "nome do console.");

    // An option can exist just to carry the reason why the console cannot be opened. Such an
    // option is neither ready nor downloadable, and its reason becomes the message of the whole
    // choice.
    const auto chihiro = escolher("chihiro");
    ASSERT_EQ(chihiro.opcoes.size(), 1u);
    EXPECT_TRUE(chihiro.indisponivel());
    EXPECT_EQ(chihiro.motivo(), i18n::frase(EMULADORES.at("cxbx-reloaded").motivo));
    EXPECT_NE(chihiro.motivo().pt.find("Cxbx-Reloaded"), std::string::npos);
    EXPECT_EQ(pronto(chihiro.opcoes[0]), std::nullopt);
    EXPECT_EQ(a_baixar(chihiro), std::nullopt);

    // Available says that there is something to offer, not that it is installed: this test sets up
    // no emulator at all.
    EXPECT_FALSE(escolher("psx").indisponivel());
    EXPECT_EQ(escolher("psx").motivo(), i18n::Frase{});
}

TEST(Registro, TabelasCompletas) {
    // The exact sizes make a lost or added entry show up here; a change to the tables has to
    // change these numbers too.
    EXPECT_EQ(EMULADORES.size(), 21u);
    EXPECT_EQ(SISTEMAS.size(), 84u);
    EXPECT_EQ(detail::ALIAS.size(), 32u);
    // The tables are tied together by text keys alone, which the compiler cannot check. A key
    // missing from EMULADORES would make at() throw std::out_of_range.
    for (const auto& [sistema, opcoes] : SISTEMAS) {
        for (const auto& [chave, nucleos] : opcoes) {
            EXPECT_TRUE(EMULADORES.count(chave)) << sistema << " -> " << chave;
        }
    }
}

TEST_F(Emuladores, BinarioLocalMaisNovoEExecutavel) {
    // Both files start without the execute bit, so the access() check below proves that resolver()
    // sets it on the file it picks.
    arquivo(local("retroarch") / "RetroArch-1.18.AppImage", false);
    arquivo(local("retroarch") / "RetroArch-1.19.AppImage", false);
    const auto b = resolver(EMULADORES.at("retroarch"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->origem, "local");
    EXPECT_EQ(b->caminho, local("retroarch") / "RetroArch-1.19.AppImage");
    EXPECT_EQ(b->prefixo, std::vector<std::string>{b->caminho->string()});
    EXPECT_EQ(::access(b->caminho->c_str(), X_OK), 0);

    // The AppImage pattern comes before pcsx2-qt, even when the AppImage lies a folder down.
    arquivo(local("pcsx2") / "pcsx2-qt");
    arquivo(local("pcsx2") / "v2" / "pcsx2-v2.0.AppImage");
    EXPECT_EQ(resolver(EMULADORES.at("pcsx2"))->caminho, local("pcsx2") / "v2" / "pcsx2-v2.0.AppImage");
    // Patterns match with exact case.
    arquivo(local("duckstation") / "duckstation-x64.appimage");
    EXPECT_EQ(resolver(EMULADORES.at("duckstation")), std::nullopt);
}

// Sources are added from the weakest to the strongest and none is removed, so a changed answer
// proves which one wins: local, then flatpak, then path, then extra.
TEST_F(Emuladores, OrdemDasOrigens) {
    const Emulador& ppsspp = EMULADORES.at("ppsspp");
    EXPECT_EQ(resolver(ppsspp), std::nullopt);

    arquivo(home() / "Applications" / "PPSSPP-1.17.AppImage", false);
    auto b = resolver(ppsspp);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->origem, "extra");
    EXPECT_EQ(::access(b->caminho->c_str(), X_OK), 0);

    programa("ppsspp");
    EXPECT_EQ(resolver(ppsspp)->origem, "path");
    EXPECT_EQ(resolver(ppsspp)->caminho, bin() / "ppsspp");

    // No limpar_cache() is needed before this step: the lookups made while PATH had no flatpak
    // program did not leave a remembered "no".
    flatpak("org.ppsspp.PPSSPP\n");
    b = resolver(ppsspp);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->origem, "flatpak");
    EXPECT_EQ(b->prefixo, (std::vector<std::string>{"flatpak", "run", "org.ppsspp.PPSSPP"}));
    // A Flatpak has no program file to point at. The command is the three words of prefixo, and
    // the id is kept apart in flatpak.
    EXPECT_EQ(b->caminho, std::nullopt);
    EXPECT_EQ(b->flatpak, "org.ppsspp.PPSSPP");

    arquivo(local("ppsspp") / "PPSSPPSDL");
    EXPECT_EQ(resolver(ppsspp)->origem, "local");
}

TEST_F(Emuladores, FlatpakQueTravaELembrado) {
    // The fake info call sleeps for 60 seconds, so an answer in under 30 proves that the wait is
    // cut short, and a timeout counts as not installed. This test therefore takes at least ten
    // seconds.
    flatpak("", "net.pcsx2.PCSX2");
    const auto inicio = std::chrono::steady_clock::now();
    EXPECT_FALSE(detail::flatpak_instalado("net.pcsx2.PCSX2"));
    const auto gasto = std::chrono::steady_clock::now() - inicio;
    EXPECT_GE(gasto, std::chrono::seconds(10));
    EXPECT_LT(gasto, std::chrono::seconds(30));

    // Remembered: now listed as installed, but the answer stays until the memory is cleared.
    flatpak("net.pcsx2.PCSX2\n");
    const auto de_novo = std::chrono::steady_clock::now();
    EXPECT_FALSE(detail::flatpak_instalado("net.pcsx2.PCSX2"));
    EXPECT_LT(std::chrono::steady_clock::now() - de_novo, std::chrono::seconds(5));
    limpar_cache();
    EXPECT_TRUE(detail::flatpak_instalado("net.pcsx2.PCSX2"));

    // The remembered answer is now true, so it has to be cleared before the missing program can be
    // noticed.
    fs::remove(bin() / "flatpak");
    limpar_cache();
    EXPECT_FALSE(detail::flatpak_instalado("net.pcsx2.PCSX2"));
}

TEST_F(Emuladores, OrdemDosNucleos) {
    programa("retroarch");
    // This RetroArch comes from PATH, yet the cores folder under local() is searched for it as
    // well.
    const auto b = resolver(EMULADORES.at("retroarch"));
    ASSERT_TRUE(b);
    // b only in the install's folder, a only in the user's (searched later): a wins.
    arquivo(local("retroarch") / "cores" / "b_libretro.so");
    arquivo(home() / ".config" / "retroarch" / "cores" / "a_libretro.so");
    // The order of the core names outranks the order of the folders: a folder is not searched for
    // b until a has been looked for in all of them.
    EXPECT_EQ(nucleo_retroarch({"a", "b"}, *b), home() / ".config" / "retroarch" / "cores" / "a_libretro.so");
    EXPECT_EQ(nucleo_retroarch({"zz", "b"}, *b), local("retroarch") / "cores" / "b_libretro.so");
    EXPECT_EQ(nucleo_retroarch({"zz"}, *b), std::nullopt);

    // The Flatpak looks in its own folder first and never in the system folders.
    const Binario fp{{"flatpak", "run", "org.libretro.RetroArch"}, "flatpak", std::nullopt,
                     "org.libretro.RetroArch"};
    const fs::path seu = home() / ".var/app/org.libretro.RetroArch/config/retroarch/cores";
    arquivo(seu / "b_libretro.so");
    EXPECT_EQ(nucleo_retroarch({"b"}, fp), seu / "b_libretro.so");
}

TEST_F(Emuladores, ProntoEDownload) {
    const auto nes = escolher("nes");
    // With nothing installed there is no ready option, but a_baixar() still names the option to
    // fetch and its package. The Linux build sits under "linux/", while m2emulator, a Windows
    // program, has no such prefix.
    EXPECT_EQ(selecionar(nes), std::nullopt);
    const auto baixar = a_baixar(nes);
    ASSERT_TRUE(baixar);
    EXPECT_EQ(baixar->first.emulador.chave, "retroarch");
    EXPECT_EQ(baixar->second, "linux/retroarch");
    EXPECT_EQ(a_baixar(escolher("model2"))->second, "m2emulator");

    arquivo(local("retroarch") / "RetroArch-1.19.AppImage");
    const auto snes = escolher("snes");
    // The system's core folders are real here, so this also needs a machine without snes9x or
    // bsnes installed in them.
    EXPECT_EQ(selecionar(snes), std::nullopt);  // no snes core anywhere
    // snes asks for snes9x first; having only bsnes is enough to make the option ready.
    arquivo(local("retroarch") / "cores" / "bsnes_libretro.so");
    const auto p = selecionar(snes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->binario.origem, "local");
    EXPECT_EQ(p->nucleo, local("retroarch") / "cores" / "bsnes_libretro.so");

    // Real cores: nes asks for fceumm first, which Debian lacks, and gets its nestopia even
    // though the install's own folder (searched earlier) holds mesen; gba gets mgba.
    arquivo(local("retroarch") / "cores" / "mesen_libretro.so");
    // The fake home does not hide this folder. The machine that runs the test must have the
    // nestopia and mgba cores in it, or selecionar() comes back empty and the -> below has nothing
    // to read.
    const fs::path debian = "/usr/lib/x86_64-linux-gnu/libretro";
    EXPECT_EQ(selecionar(nes)->nucleo, debian / "nestopia_libretro.so");
    EXPECT_EQ(selecionar(escolher("gba"))->nucleo, debian / "mgba_libretro.so");

    // A Proton emulator needs its Windows program and a compatibility layer.
    const auto m2 = opcao("m2emulator");
    // The program alone is not enough. The option becomes ready once wine is on PATH, and a
    // two-byte file will do because nothing is started.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "m2emulator" / "emulator_multicpu.exe", "MZ");
    EXPECT_EQ(pronto(m2), std::nullopt);
    programa("wine");
    const auto pm2 = pronto(m2);
    ASSERT_TRUE(pm2);
    EXPECT_EQ(pm2->binario.origem, "windows");
    EXPECT_EQ(pm2->binario.caminho, paths::EMULATORS_DIR / "m2emulator" / "emulator_multicpu.exe");
}

// The order of the steps matters, because the advice names the first obstacle found. m2emulator
// first lacks a compatibility layer; after wine is added the same call complains about the missing
// emulator instead.
TEST_F(Emuladores, ComoInstalar) {
    EXPECT_EQ(como_instalar(opcao("pinballfx3")), i18n::frase(EMULADORES.at("pinballfx3").motivo));
    EXPECT_EQ(como_instalar(opcao("m2emulator")).pt,
              "O Model 2 Emulator só existe para Windows. " + i18n::frase(proton::SEM_PROTON).pt);
    EXPECT_EQ(como_instalar(opcao("ppsspp")).pt,
              "O emulador PPSSPP não está instalado. No Steam Deck, instale pela Central de "
              "Programas (Discover) no modo Desktop: procure 'PPSSPP' (Flatpak org.ppsspp.PPSSPP)."
              " Ou coloque o AppImage dele em " + (pasta_local() / "ppsspp").string() + ".");
    // Eden's text has no Flatpak id in brackets, unlike the one for PPSSPP.
    EXPECT_EQ(como_instalar(opcao("eden")).pt,
              "O emulador Eden não está instalado. No Steam Deck, instale pela Central de "
              "Programas (Discover) no modo Desktop: procure 'Eden'. Ou coloque o AppImage dele em " +
                  (pasta_local() / "eden").string() + ".");
    // Once RetroArch itself is found the advice turns to the core and names the first one wanted,
    // snes9x, not the whole list.
    programa("retroarch");
    EXPECT_EQ(como_instalar(opcao("retroarch", {"snes9x", "bsnes"})).pt,
              "Falta o núcleo 'snes9x' do RetroArch. Abra o RetroArch, vá em Atualizador on-line > "
              "Baixar núcleo, instale o 'snes9x' e abra o jogo de novo.");
    programa("wine");
    EXPECT_EQ(como_instalar(opcao("m2emulator")).pt,
              "O Model 2 Emulator (versão Windows, aberta pelo Proton) não está instalado e não foi "
              "possível baixá-lo agora. Tente de novo mais tarde.");
}

TEST_F(Emuladores, TemBinarioEMarcarExecutaveis) {
    const fs::path p = base() / "pacote";
    EXPECT_FALSE(tem_binario(p));
    arquivo(p / "LEIAME.txt", false);
    EXPECT_FALSE(tem_binario(p));
    arquivo(p / "usr" / "bin" / "pcsx2-qt", false);  // two folders down: not found
    EXPECT_FALSE(tem_binario(p));
    // One folder down is within reach. The files have no execute bit yet, so tem_binario() judges
    // by name and place alone.
    arquivo(p / "bin" / "pcsx2-qt", false);
    arquivo(p / "Jogo-x86_64.AppImage", false);
    EXPECT_TRUE(tem_binario(p));
    EXPECT_TRUE(tem_binario(p, "pcsx2"));
    // With a key, only that emulator's own file names count, so the generic AppImage does not pass
    // for dolphin. An unknown key gives false and does not throw.
    EXPECT_FALSE(tem_binario(p, "dolphin"));
    EXPECT_FALSE(tem_binario(p, "xenia-canary"));
    EXPECT_FALSE(tem_binario(p, "nao-existe"));

    // Marks just the files that tem_binario() would find; the text file and the program two
    // folders down keep their mode.
    marcar_executaveis(p);
    EXPECT_EQ(::access((p / "bin" / "pcsx2-qt").c_str(), X_OK), 0);
    EXPECT_EQ(::access((p / "Jogo-x86_64.AppImage").c_str(), X_OK), 0);
    EXPECT_NE(::access((p / "LEIAME.txt").c_str(), X_OK), 0);
    EXPECT_NE(::access((p / "usr" / "bin" / "pcsx2-qt").c_str(), X_OK), 0);
    struct stat st {};
    ASSERT_EQ(::stat((p / "bin" / "pcsx2-qt").c_str(), &st), 0);
    // access() speaks for the current user only, so the mode is read to see that owner, group and
    // others all got the execute bit.
    EXPECT_EQ(st.st_mode & 0111, 0111u);
}

// ---- command line ----

namespace {

class Montar : public Emuladores {
protected:
    // The parent's SetUp comes first because it prepares the fake home and clears the remembered
    // Flatpak answers that montar() relies on.
    void SetUp() override {
        Emuladores::SetUp();
        fs::create_directories(jogos());
        teste::escrever_arquivo(jogos() / "Jogo.sfc", "rom");
    }
    // Lies outside paths::APP_DIR, so a Flatpak launch has to open this folder with an option of
    // its own.
    fs::path jogos() const { return base() / "jogos"; }
    fs::path rom() const { return jogos() / "Jogo.sfc"; }
    fs::path cores_usuario() const { return home() / ".config" / "retroarch" / "cores"; }
    // Gives the permission bits in octal, "600" for read and write by the owner. The 0777 mask
    // keeps it to three digits, which fit in t, and a missing file gives a word that matches no
    // mode.
    static std::string modo(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return "ausente";
        char t[8];
        std::snprintf(t, sizeof t, "%o", st.st_mode & 0777);
        return t;
    }
};

}  // namespace

TEST_F(Montar, RetroArchDoPathHostEConvidado) {
    programa("retroarch");
    arquivo(cores_usuario() / "snes9x_libretro.so");
    const fs::path cfg = arquivo_retroarch("snes");

    // The password holds a quote and a line break on purpose. Either could end the quoted value in
    // the configuration file and start another setting, so both are dropped and "abc" is written.
    // The empty port makes the host use PORTA_RETROARCH.
    const auto host = montar("snes", "", "", rom(), std::nullopt, Netplay{"host", "", "", "a\"b\nc"});
    EXPECT_EQ(host.cmd, (std::vector<std::string>{
                            (bin() / "retroarch").string(), "--appendconfig", cfg.string(), "-L",
                            (cores_usuario() / "snes9x_libretro.so").string(), "-f", "--nick", "TAVIX",
                            "--host", "--port", std::to_string(online::PORTA_RETROARCH), rom().string()}));
    EXPECT_EQ(host.cwd, bin());
    const std::string saves = (paths::ROOT_DIR / "saves" / "snes").generic_string();
    // The whole file is compared, so a new, lost or moved setting fails here. config_save_on_exit
    // is off because this RetroArch uses the user's own configuration, and saving on exit would
    // carry these values into it.
    EXPECT_EQ(teste::ler_arquivo(cfg),
              "system_directory = \"" + paths::BIOS_DIR.generic_string() + "\"\n"
              "savefile_directory = \"" + saves + "\"\n"
              "savestate_directory = \"" + saves + "\"\n"
              "video_fullscreen = \"true\"\n"
              "config_save_on_exit = \"false\"\n"
              "netplay_public_announce = \"false\"\n"
              "netplay_use_mitm_server = \"false\"\n"
              "netplay_nickname = \"TAVIX\"\n"
              "netplay_start_as_spectator = \"false\"\n"
              "netplay_password = \"abc\"\n"
              "netplay_spectate_password = \"abc\"\n");
    // The file holds the password as plain text, so only its owner may read it.
    EXPECT_EQ(modo(cfg), "600");
    EXPECT_TRUE(fs::is_directory(paths::ROOT_DIR / "saves" / "snes"));

    // Takes out both password lines and leaves the other settings and the file mode as they were.
    esquecer_senha_netplay("snes");
    const std::string depois = teste::ler_arquivo(cfg);
    EXPECT_EQ(depois.find("password"), std::string::npos);
    EXPECT_NE(depois.find("netplay_nickname = \"TAVIX\"\n"), std::string::npos);
    EXPECT_EQ(modo(cfg), "600");

    // The nickname goes through the same cleaning and loses its outer blanks too, which leaves
    // "Ana".
    db::set_setting(CHAVE_APELIDO, "  Ana\"\r\n ");
    // A spectator connects with the same arguments as a client; the role shows only in the file.
    // An empty password writes no password line, and an empty port adds no --port when joining.
    const auto cliente = montar("snes", "", "", rom(), std::nullopt, Netplay{"spectator", "192.0.2.10", "", ""});
    const std::vector<std::string> fim(cliente.cmd.end() - 6, cliente.cmd.end());
    EXPECT_EQ(fim, (std::vector<std::string>{"-f", "--nick", "Ana", "--connect", "192.0.2.10", rom().string()}));
    const std::string t = teste::ler_arquivo(cfg);
    EXPECT_NE(t.find("netplay_start_as_spectator = \"true\"\n"), std::string::npos);
    EXPECT_EQ(t.find("password"), std::string::npos);

    const auto com_porta = montar("snes", "", "", rom(), std::nullopt, Netplay{"client", "h", "7000", ""});
    EXPECT_EQ(std::vector<std::string>(com_porta.cmd.end() - 5, com_porta.cmd.end()),
              (std::vector<std::string>{"--connect", "h", "--port", "7000", rom().string()}));
}

TEST_F(Montar, RetroArchProprio) {
    arquivo(local("retroarch") / "RetroArch-1.19.AppImage");
    arquivo(local("retroarch") / "cores" / "bsnes_libretro.so");
    fs::create_directories(local("retroarch") / PASTA_LIBS);
    // A RetroArch in the local folder gets its own retroarch.cfg through --config. Its libraries
    // go in front of the caller's "/x", so they are found first and the old value is kept.
    const auto l = montar("snes", "libretro", "bsnes", rom(), paths::Ambiente{{"LD_LIBRARY_PATH", "/x"}});
    const fs::path ra = local("retroarch");
    EXPECT_EQ(l.cmd, (std::vector<std::string>{
                         (ra / "RetroArch-1.19.AppImage").string(), "--config", (ra / "retroarch.cfg").string(),
                         "--appendconfig", arquivo_retroarch("snes").string(), "-L",
                         (ra / "cores" / "bsnes_libretro.so").string(), "-f", rom().string()}));
    EXPECT_EQ(l.cwd, ra);
    EXPECT_EQ(l.env.at("LD_LIBRARY_PATH"), (ra / PASTA_LIBS).string() + ":/x");
    // The configuration is this install's own, so saving on exit is not turned off as it is for a
    // RetroArch from PATH.
    EXPECT_EQ(teste::ler_arquivo(arquivo_retroarch("snes")).find("config_save_on_exit"), std::string::npos);
}

TEST_F(Montar, RetroArchDoFlatpak) {
    flatpak("org.libretro.RetroArch\n");
    const fs::path cores = home() / ".var/app/org.libretro.RetroArch/config/retroarch/cores";
    arquivo(cores / "snes9x_libretro.so");
    const auto l = montar("snes", "", "", rom(),
                          paths::Ambiente{{"SDL_GAMECONTROLLERCONFIG_FILE", "/m.txt"}, {"DRI_PRIME", "1"}});
    // The sandbox sees only the folders opened for it, hence one option each for the application,
    // the game and the cores. These options and the --env ones must stand before the id, since
    // what follows the id goes to RetroArch itself.
    EXPECT_EQ(l.cmd, (std::vector<std::string>{
                         "flatpak", "run", "--filesystem=" + paths::APP_DIR.generic_string(),
                         "--filesystem=" + jogos().generic_string(), "--filesystem=" + cores.generic_string(),
                         "--env=SDL_GAMECONTROLLERCONFIG_FILE=/m.txt", "--env=DRI_PRIME=1",
                         "org.libretro.RetroArch", "--appendconfig", arquivo_retroarch("snes").string(), "-L",
                         (cores / "snes9x_libretro.so").string(), "-f", rom().string()}));
    // With no program file to take a folder from, the game's folder becomes the working folder.
    EXPECT_EQ(l.cwd, jogos());
    EXPECT_NE(teste::ler_arquivo(arquivo_retroarch("snes")).find("config_save_on_exit = \"false\"\n"),
              std::string::npos);

    // A game inside the application folder is covered by that folder's option.
    const fs::path dentro = paths::APP_DIR / "roms" / "snes" / "J.sfc";
    teste::escrever_arquivo(dentro, "rom");
    // The two options left are the application folder and the cores folder.
    const auto l2 = montar("snes", "", "", dentro);
    EXPECT_EQ(std::count_if(l2.cmd.begin(), l2.cmd.end(),
                            [](const std::string& a) { return a.rfind("--filesystem=", 0) == 0; }),
              2);
}

TEST_F(Montar, Recusas) {
    // Online with psx opening in DuckStation.
    programa("duckstation-qt");
    try {
        montar("psx", "", "", rom(), std::nullopt, Netplay{"host", "", "", ""});
        FAIL() << "deveria recusar";
    } catch (const proton::NaoAbre& e) {
        EXPECT_STREQ(e.what(),
                     "O Jogar Online usa o RetroArch, e este console está para abrir no DuckStation. "
                     "Volte o emulador para Automático em Emuladores.");
    }
    // RetroArch found, no core for snes.
    programa("retroarch");
    try {
        montar("snes", "", "", rom());
        FAIL() << "deveria recusar";
    } catch (const proton::NaoAbre& e) {
        EXPECT_NE(std::string(e.what()).find("Falta o núcleo 'snes9x'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(montar("windows", "", "", rom()), proton::NaoAbre);
    // A requested core opens RetroArch for any system name, but never one that leaves the
    // saves folder.
    arquivo(cores_usuario() / "x_libretro.so");
    EXPECT_NO_THROW(montar("novo", "libretro", "x", rom()));
    // The system name becomes a folder under saves, so "../../fora" would end up beside ROOT_DIR.
    // The check after the loop looks at that very place: the refusal must come before a folder is
    // created.
    for (const std::string s : {"../../fora", "a/b", ".."}) {
        EXPECT_THROW(montar(s, "libretro", "x", rom()), proton::NaoAbre) << s;
    }
    EXPECT_FALSE(fs::exists(paths::ROOT_DIR.parent_path() / "fora"));
    try {
        montar("chihiro", "", "", rom());
        FAIL();
    } catch (const proton::NaoAbre& e) {
        EXPECT_EQ(e.what(), i18n::frase(EMULADORES.at("cxbx-reloaded").motivo).pt);
    }
}

TEST_F(Montar, Pcsx2ProprioEDoFlatpak) {
    const fs::path appimage = local("pcsx2") / "pcsx2-v2.2.AppImage";
    arquivo(appimage);
    // The BIOS folder has to exist before montar(), which links the emulator's bios entry to it.
    fs::create_directories(paths::BIOS_DIR / "pcsx2" / "bios");
    const auto l = montar("ps2", "", "", rom());
    EXPECT_EQ(l.cmd, (std::vector<std::string>{appimage.string(), "-batch", "-fullscreen", rom().string()}));
    EXPECT_EQ(l.cwd, local("pcsx2"));
    // A local PCSX2 is made portable: the XDG variables move its settings and data under saves,
    // away from the user's home.
    const fs::path dados = paths::ROOT_DIR / "saves" / "linux" / "pcsx2";
    EXPECT_EQ(l.env.at("XDG_CONFIG_HOME"), (dados / "config").string());
    EXPECT_EQ(l.env.at("XDG_DATA_HOME"), (dados / "data").string());
    EXPECT_EQ(fs::read_symlink(dados / "config" / "PCSX2" / "bios"), paths::BIOS_DIR / "pcsx2" / "bios");

    // The AppImage has to go first, since a local program wins over the Flatpak.
    fs::remove(appimage);
    flatpak("net.pcsx2.PCSX2\n");
    const auto f = montar("ps2", "", "", rom(), paths::Ambiente{{"XDG_CONFIG_HOME", "/meu"}});
    EXPECT_EQ(f.cmd, (std::vector<std::string>{"flatpak", "run", "--filesystem=" + paths::APP_DIR.generic_string(),
                                               "--filesystem=" + jogos().generic_string(), "net.pcsx2.PCSX2",
                                               "-batch", "-fullscreen", rom().string()}));
    EXPECT_EQ(f.cwd, jogos());
    // The Flatpak gets no portable setup, so the caller's own value passes through untouched.
    EXPECT_EQ(f.env.at("XDG_CONFIG_HOME"), "/meu");
}

TEST_F(Montar, PortatilDeOutrosEmuladores) {
    // Flycast: its data folder links to bios/dc; an existing entry is never replaced.
    arquivo(local("flycast") / "flycast-x86_64.AppImage");
    fs::create_directories(paths::BIOS_DIR / "dc");
    // Called only for what it leaves on disk; the returned command is not looked at.
    montar("dreamcast", "flycast", "", rom());
    const fs::path fly = paths::ROOT_DIR / "saves" / "linux" / "flycast" / "data" / "flycast" / "data";
    EXPECT_EQ(fs::read_symlink(fly), paths::BIOS_DIR / "dc");

    // xemu: its configuration is written once, then belongs to the user.
    arquivo(local("xemu") / "xemu-v0.8.AppImage");
    const auto x = montar("xbox", "", "", rom());
    const fs::path toml = paths::ROOT_DIR / "saves" / "linux" / "xemu" / "xemu.toml";
    // Skips the first word, the AppImage's path, and compares the arguments alone.
    EXPECT_EQ(std::vector<std::string>(x.cmd.begin() + 1, x.cmd.end()),
              (std::vector<std::string>{"-config_path", toml.string(), "-full-screen", "-dvd_path", rom().string()}));
    const std::string r = paths::ROOT_DIR.generic_string();
    EXPECT_EQ(teste::ler_arquivo(toml), "[sys.files]\nbootrom_path = '" + r + "/bios/mcpx_1.0.bin'\n"
                                        "flashrom_path = '" + r + "/bios/Complex_4627.bin'\n"
                                        "eeprom_path = '" + r + "/saves/xbox/eeprom.bin'\n"
                                        "hdd_path = '" + r + "/saves/xbox/xbox_hdd.qcow2'\n");
    // The written settings put the eeprom and disk images in this folder, so it is created along
    // with them.
    EXPECT_TRUE(fs::is_directory(paths::ROOT_DIR / "saves" / "xbox"));
    // Stands in for a change by the user; the second montar() must find the file and leave it
    // alone.
    teste::escrever_arquivo(toml, "do usuario");
    montar("xbox", "", "", rom());
    EXPECT_EQ(teste::ler_arquivo(toml), "do usuario");

    // A distribution emulator gets no portable setup.
    programa("dolphin-emu");
    const auto d = montar("gc", "", "", rom());
    EXPECT_EQ(d.cmd, (std::vector<std::string>{(bin() / "dolphin-emu").string(), "-b", "-C",
                                               "Dolphin.Display.Fullscreen=True", "-e", rom().string()}));
}

TEST_F(Montar, EmuladorPeloProton) {
    programa("wine");
    const fs::path exe = paths::EMULATORS_DIR / "m2emulator" / "emulator_multicpu.exe";
    teste::escrever_arquivo(exe, "MZ");
    // The zip is never created: this emulator is given the bare name "daytona", taken from the
    // path without folder or extension.
    const fs::path jogo = jogos() / "daytona.zip";
    const auto l = montar("model2", "", "", jogo);
    EXPECT_EQ(l.cmd, (std::vector<std::string>{(bin() / "wine").string(), exe.string(), "daytona"}));
    EXPECT_EQ(l.cwd, exe.parent_path());
    // The prefix is named after the emulator's key, which keeps its Wine files in a folder of its
    // own.
    EXPECT_EQ(l.env.at("WINEPREFIX"), proton::pasta_prefixo("emulador-m2emulator").string());
}
