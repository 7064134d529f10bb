// The Linux install scripts, run for real in a temporary home: the install script's protocol
// (seven steps, status lines, exit code), what it leaves on the disk and keeps on a second run,
// the options that skip Flathub and Steam, its failures, the terminal it never opens when told
// not to; the start script's choice between the wizard, the launcher and the runner; shellcheck.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/programa_falso.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = tavix::paths;
namespace proc = tavix::plataforma::linux;
using tavix::teste::CaixaDeInstalacao;
using tavix::teste::escrever_arquivo;
using tavix::teste::ler_arquivo;

// codigo keeps -1 when the process ended without an exit code, as can happen to a script killed by
// a signal, so it can't be mistaken for a success.
struct Corrida {
    int codigo = -1;
    std::vector<std::string> linhas;
    std::string saida;
};

// getline drops the line break and adds no empty line after the last one: "a\n\nb\n" gives "a",
// "", "b". A "\r" stays in its line. Empty text gives an empty vector, which is why callers check
// linhas before they use back().
std::vector<std::string> em_linhas(const std::string& texto) {
    std::vector<std::string> r;
    std::stringstream s(texto);
    for (std::string l; std::getline(s, l);) r.push_back(l);
    return r;
}

// GoogleTest builds a new fixture for each test, so every test gets its own caixa and starts with
// nothing from the one before. The tests run a script through rodar, then compare its output with
// the files and the calls the fakes recorded in that same caixa.
class ScriptDeInstalacao : public ::testing::Test {
protected:
    CaixaDeInstalacao caixa;
    fs::path pasta() const { return caixa.home() / "TAVIX"; }

    // The script is handed to bash as an argument, so it needs no execute permission. The
    // arguments go as a vector, not as a command line, so spaces, quotes and line breaks in a
    // folder's name reach the script unchanged. Tests that need other variables or another PATH
    // change their copy of the environment and pass it here.
    Corrida rodar(const fs::path& programa, std::vector<std::string> args, paths::Ambiente env) {
        proc::OpcoesProcesso op;
        op.argv = {"bash", programa.string()};
        op.argv.insert(op.argv.end(), args.begin(), args.end());
        op.ambiente = std::move(env);
        op.pasta = caixa.base();
        const auto e = proc::executar(op, std::chrono::seconds(60));
        Corrida c;
        // With no exit code the result is -1, so a check for 0 fails and the check for a killed
        // run passes.
        c.codigo = e.termino.codigo.value_or(-1);
        c.saida = e.saida;
        c.linhas = em_linhas(e.saida);
        return c;
    }
    // The common run: the folder is given and "--sim" is passed, with the extra options after
    // them. Tests that need another folder or environment call rodar themselves.
    Corrida instalar(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--pasta", pasta().string(), "--sim"};
        args.insert(args.end(), extra.begin(), extra.end());
        return rodar(caixa.programa() / "instalar.sh", args, caixa.ambiente());
    }
    // Keeps the titles in the order printed, without the three characters of "== ": "== Programa"
    // gives "Programa". Comparing the result with SETE therefore catches a missing, repeated or
    // misplaced step.
    static std::vector<std::string> passos(const Corrida& c) {
        std::vector<std::string> r;
        for (const auto& l : c.linhas)
            if (l.rfind("== ", 0) == 0) r.push_back(l.substr(3));
        return r;
    }
    // GoogleTest calls this even when an ASSERT ended the test early, so the rule that no script
    // asks for sudo holds for the failure cases too.
    void TearDown() override { EXPECT_TRUE(caixa.chamadas("sudo").empty()) << "sudo foi chamado"; }
};

const std::vector<std::string> SETE = {"Onde instalar", "Programa", "Estrutura", "Atalho", "Dependências", "Steam",
                                       "Pronto"};

TEST_F(ScriptDeInstalacao, FirstRunPrintsTheSevenStepsAndLeavesAnInstallTheCoreAccepts) {
    // Taken before the run, so that the end of the test can tell what the script created from what
    // the box already held, and see that nothing was removed.
    const auto antes = caixa.listagem();
    const Corrida c = instalar();
    ASSERT_EQ(c.codigo, 0) << c.saida;
    EXPECT_EQ(passos(c), SETE);
    // Every other line is a status line of the protocol.
    for (const auto& l : c.linhas) {
        // rfind with position 0 only looks at the start of the line, so this is a prefix test,
        // used in this form all through these tests.
        if (l.rfind("== ", 0) == 0) continue;
        const bool status = l.rfind("OK", 0) == 0 || l.rfind("--", 0) == 0 || l.rfind("baixando", 0) == 0 ||
                            l.rfind("o AppImage", 0) == 0;
        EXPECT_TRUE(status) << l;
    }
    // Printed when Steam gets its shortcut; the test that passes --sem-steam checks that the same
    // text is absent.
    EXPECT_NE(c.saida.find("adicionado; aparece"), std::string::npos);

    const fs::path f = pasta();
    EXPECT_TRUE(paths::instalacao_valida(f));
    // Both roots come out as the same folder when the search starts from the install itself.
    EXPECT_EQ(paths::descobrir_raizes(f), (paths::Raizes{f, f}));
    EXPECT_TRUE(fs::exists(f / ".tavix_raiz"));
    // The first line of the record is the folder. at(0) throws on an empty record, which fails the
    // test instead of reading past the end.
    EXPECT_EQ(em_linhas(ler_arquivo(caixa.conf() / "tavix" / "raiz")).at(0), f.string());
    const fs::path apprun = f / ".tavix_appimage" / "AppRun";
    ASSERT_EQ(::access(apprun.c_str(), X_OK), 0);
    // This run had no --appimage, so the program comes from the folder the script is in and no
    // AppImage is left in the install.
    EXPECT_FALSE(fs::exists(f / "TAVIX.AppImage"));

    // The runner answers where the launcher looks for it, beside the data folder.
    const Corrida r = rodar(f / "TAVIX Runner", {"-system", "snes", "-rom", "/x/Jogo.sfc"}, caixa.ambiente());
    EXPECT_EQ(r.codigo, 0) << r.saida;
    // The fake runner recorded its arguments, so equality shows that the link passes them on whole
    // and in the same order.
    EXPECT_EQ(caixa.argv("runner"), (std::vector<std::string>{"-system", "snes", "-rom", "/x/Jogo.sfc"}));

    const std::string desktop = ler_arquivo(caixa.dados() / "applications" / "tavix.desktop");
    // The closing "\n" is part of the search, so nothing may follow the program on the Exec line.
    EXPECT_NE(desktop.find("Exec=env \"TAVIX_RAIZ=" + f.string() + "\" \"" + apprun.string() + "\"\n"),
              std::string::npos)
        << desktop;
    EXPECT_NE(desktop.find("Categories=Game;"), std::string::npos);
    // The menu's description in the three languages.
    for (const char* c : {"\nComment=Jogos de todos os consoles, baixados na hora de jogar\n",
                          "\nComment[en]=Games from every console, downloaded when you play\n",
                          "\nComment[es]=Juegos de todas las consolas, descargados al momento de jugar\n"})
        EXPECT_NE(desktop.find(c), std::string::npos) << c << desktop;

    const auto flatpak = caixa.chamadas("flatpak");
    ASSERT_FALSE(flatpak.empty());
    // Only the last flatpak call has to be the install; calls before it are allowed and not
    // checked.
    const auto& inst = flatpak.back();
    EXPECT_EQ(inst.at(0), "install");
    EXPECT_NE(std::find(inst.begin(), inst.end(), "--user"), inst.end());
    EXPECT_NE(std::find(inst.begin(), inst.end(), "org.libretro.RetroArch"), inst.end());
    EXPECT_NE(std::find(inst.begin(), inst.end(), "net.davidotek.pupgui2"), inst.end());
    // Exactly one call: a second one would mean the shortcut was asked for twice in a single run.
    EXPECT_EQ(caixa.chamadas("steamos-add-to-steam").size(), 1u);
    for (const char* t : {"konsole", "x-terminal-emulator", "xterm"}) EXPECT_TRUE(caixa.chamadas(t).empty()) << t;

    // Everything made is in the temporary home or the fakes' records; the program folder is
    // untouched.
    for (const auto& p : caixa.listagem()) {
        // Files that were there before the run are skipped, so only new paths have to lie under
        // home/ or registros/.
        if (antes.count(p)) continue;
        EXPECT_TRUE(p.rfind("home/", 0) == 0 || p.rfind("registros/", 0) == 0) << p;
    }
    for (const auto& p : antes) EXPECT_TRUE(caixa.listagem().count(p)) << p;
    for (const std::string p : {"home/TAVIX/emulationstation", "home/TAVIX/roms", "home/TAVIX/data", "home/TAVIX/bios",
                                "home/TAVIX/emulators", "home/TAVIX/TAVIX Runner", "home/.config/tavix/raiz",
                                "home/.local/share/applications/tavix.desktop"}) {
        EXPECT_TRUE(caixa.listagem().count(p)) << p;
    }
}

TEST_F(ScriptDeInstalacao, SecondRunUpdatesTheProgramAndKeepsSavesRomsAndData) {
    ASSERT_EQ(instalar().codigo, 0);
    const fs::path f = pasta();
    // One file for each kind of thing the player owns, written between the two runs. Some sit
    // inside folders the install itself creates, such as emulationstation, so a second run that
    // replaced such a folder whole would lose them.
    const std::map<fs::path, std::string> guardados = {
        {f / "roms" / "snes" / "Jogo (Brasil).sfc", std::string(4096, 'R')},
        {f / "saves" / "snes" / "Jogo (Brasil).srm", "save do jogador"},
        {f / "data" / "tavix.db", "banco"},
        {f / "data" / "tavix_bootstrap.json", "{\"chave\": \"x\"}"},
        {f / "emulationstation" / ".emulationstation" / "es_settings.cfg", "<config/>"},
    };
    for (const auto& [p, conteudo] : guardados) escrever_arquivo(p, conteudo);
    // A file the first run never saw. It can reach .tavix_appimage only if the second run copies
    // the program again instead of keeping the old copy.
    escrever_arquivo(caixa.programa() / "versao-nova", "2");

    const Corrida c = instalar();
    ASSERT_EQ(c.codigo, 0) << c.saida;
    EXPECT_EQ(passos(c), SETE);
    for (const auto& [p, conteudo] : guardados) EXPECT_EQ(ler_arquivo(p), conteudo) << p;
    EXPECT_TRUE(fs::exists(f / ".tavix_appimage" / "versao-nova"));
    // No work folder is left behind.
    for (const auto& e : fs::directory_iterator(f)) {
        const std::string nome = e.path().filename().string();
        // ".velha." may stand anywhere in a name, so it is searched for in the whole of it, while
        // ".tavix_programa." counts only as a prefix.
        EXPECT_EQ(nome.find(".velha."), std::string::npos) << nome;
        EXPECT_NE(nome.rfind(".tavix_programa.", 0), 0u) << nome;
    }
}

// The machine's programs for the script, with or without a FUSE helper whatever this machine
// has: a folder of links to everything in /usr/bin and /bin but fusermount, after the fakes,
// and, with `fuse`, a stand-in fusermount among the fakes.
paths::Ambiente ambiente_com_fuse(const CaixaDeInstalacao& caixa, bool fuse) {
    // Built once for each box and reused by later calls, since only the helper among the fakes
    // changes with `fuse`.
    const fs::path sistema = caixa.base() / "sistema_sem_fuse";
    if (!fs::exists(sistema)) {
        fs::create_directories(sistema);
        for (const char* pasta : {"/usr/bin", "/bin"}) {
            // The error code keeps the loop from throwing: a folder that can't be opened is
            // skipped, and a name already linked keeps its first link. On systems where /bin and
            // /usr/bin hold the same programs, the second pass therefore changes nothing.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(pasta, ec)) {
                const std::string nome = e.path().filename().string();
                // Matching the prefix leaves out fusermount3 as well as fusermount.
                if (nome.rfind("fusermount", 0) == 0) continue;
                fs::create_symlink(e.path(), sistema / nome, ec);
            }
        }
    }
    const fs::path helper = caixa.falsos() / "fusermount";
    if (fuse) {
        escrever_arquivo(helper, "#!/bin/sh\nexit 0\n");
        fs::permissions(helper, fs::perms::owner_all);
    } else {
        // remove doesn't fail when the file is missing, so this also clears a helper left by an
        // earlier call with `fuse` true.
        fs::remove(helper);
    }
    auto env = caixa.ambiente();
    // The fakes come first, so they win over a real program of the same name. The usual PATH is
    // replaced, not extended, or the machine's own fusermount would be found again.
    env["PATH"] = caixa.falsos().string() + ":" + sistema.string();
    return env;
}

TEST_F(ScriptDeInstalacao, SkipOptionsLeaveTheirFakesUncalledAndAnAppImageIsInstalled) {
    // A stand-in AppImage; asked to extract itself (no FUSE), it unpacks a recording AppRun.
    const fs::path ai = caixa.base() / "baixados" / "TAVIX-novo.AppImage";
    caixa.programa_falso(caixa.base() / "modelo_apprun", "extraido");
    // Like a real AppImage, it unpacks into squashfs-root in the current folder. For any other
    // argument it does nothing and succeeds.
    escrever_arquivo(ai, "#!/bin/bash\nif [ \"${1:-}\" = --appimage-extract ]; then mkdir -p squashfs-root && cp " +
                             (caixa.base() / "modelo_apprun").string() +
                             " squashfs-root/AppRun; exit 0; fi\nexit 0\n");
    fs::permissions(ai, fs::perms::owner_all);

    // Without FUSE, whatever this machine has.
    const Corrida c = rodar(caixa.programa() / "instalar.sh",
                            {"--pasta", pasta().string(), "--sim", "--appimage", ai.string(), "--sem-dependencias",
                             "--sem-steam"},
                            ambiente_com_fuse(caixa, false));
    // An assertion that stops the test, since every check below reads what a finished install
    // leaves.
    ASSERT_EQ(c.codigo, 0) << c.saida;
    EXPECT_EQ(passos(c), SETE);
    EXPECT_TRUE(caixa.chamadas("flatpak").empty());
    EXPECT_TRUE(caixa.chamadas("steamos-add-to-steam").empty());
    EXPECT_EQ(c.saida.find("adicionado; aparece"), std::string::npos);
    // Steps the player turned off are not warnings: the wizard lists every "--" line as one.
    EXPECT_TRUE(std::none_of(c.linhas.begin(), c.linhas.end(),
                             [](const std::string& l) { return l.rfind("--", 0) == 0; }))
        << c.saida;
    EXPECT_TRUE(std::any_of(c.linhas.begin(), c.linhas.end(),
                            [](const std::string& l) { return l.rfind("o AppImage precisa de FUSE", 0) == 0; }))
        << c.saida;

    const fs::path f = pasta();
    // The AppImage is kept under a fixed name, whatever the name of the file given, and its
    // content must be the same.
    EXPECT_EQ(ler_arquivo(f / "TAVIX.AppImage"), ler_arquivo(ai));
    EXPECT_EQ(::access((f / "TAVIX.AppImage").c_str(), X_OK), 0);
    EXPECT_TRUE(paths::instalacao_valida(f));
    // Extracted: the runner link and the menu entry lead to the extracted program.
    const fs::path extraido = f / ".tavix_appimage" / "AppRun";
    ASSERT_EQ(::access(extraido.c_str(), X_OK), 0) << c.saida;
    // equivalent follows links and compares the files they lead to, so it passes for a link to the
    // extracted program but not for a separate copy of it.
    EXPECT_TRUE(fs::equivalent(f / "TAVIX Runner", extraido));
    EXPECT_NE(ler_arquivo(caixa.dados() / "applications" / "tavix.desktop").find(extraido.string()), std::string::npos);
}

// Where FUSE is there, the AppImage opens as it is: the copy an earlier run extracted goes, and
// the runner link and the menu entry lead to the AppImage.
TEST_F(ScriptDeInstalacao, WithFuseTheAppImageOpensDirectlyAndAnOlderExtractedCopyGoes) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse this user may open";
    const fs::path ai = caixa.base() / "baixados" / "TAVIX-novo.AppImage";
    escrever_arquivo(ai, "#!/bin/bash\nexit 0\n");
    fs::permissions(ai, fs::perms::owner_all);
    const fs::path f = pasta();
    // Stands for what an earlier run without FUSE left behind. It creates the install folder too,
    // so the script here works on a folder that already exists.
    caixa.programa_falso(f / ".tavix_appimage" / "AppRun", "antigo");

    const Corrida c = rodar(caixa.programa() / "instalar.sh",
                            {"--pasta", f.string(), "--sim", "--appimage", ai.string(), "--sem-dependencias",
                             "--sem-steam"},
                            ambiente_com_fuse(caixa, true));
    ASSERT_EQ(c.codigo, 0) << c.saida;
    EXPECT_EQ(passos(c), SETE);
    EXPECT_TRUE(std::any_of(c.linhas.begin(), c.linhas.end(),
                            [](const std::string& l) { return l == "OK o AppImage abre direto (FUSE presente)"; }))
        << c.saida;
    // Were the old copy to stay, the install would hold two programs, and the older one could be
    // the one that starts.
    EXPECT_FALSE(fs::exists(f / ".tavix_appimage"));
    EXPECT_TRUE(fs::equivalent(f / "TAVIX Runner", f / "TAVIX.AppImage"));
    EXPECT_NE(ler_arquivo(caixa.dados() / "applications" / "tavix.desktop").find((f / "TAVIX.AppImage").string()),
              std::string::npos);
}

TEST_F(ScriptDeInstalacao, FailuresEndWithTheirReasonAsTheLastLine) {
    // A plain file used as the parent of the install folder. No folder can be made beneath a file,
    // so creation fails whatever permissions the user has, which a read-only folder wouldn't
    // guarantee when run as root.
    escrever_arquivo(caixa.base() / "um-arquivo", "x");
    // motivo is only the start of the last line, so the script may add details, such as the path,
    // after it.
    struct Caso {
        std::vector<std::string> args;
        int codigo;
        std::string motivo;
    };
    // An unknown option ends with 2; a folder or an AppImage that doesn't serve ends with 1.
    const std::vector<Caso> casos = {
        {{"--pasta", (caixa.base() / "um-arquivo" / "TAVIX").string(), "--sim"}, 1, "Erro: não consegui criar a pasta"},
        {{"--pasta", pasta().string(), "--sim", "--appimage", (caixa.base() / "nada.AppImage").string()},
         1,
         "Erro: AppImage não encontrado"},
        {{"--sim", "--turbo"}, 2, "Erro: opção desconhecida: --turbo"},
        {{"--pasta", "/", "--sim"}, 1, "Erro: a raiz do sistema não serve"},
    };
    for (const auto& c : casos) {
        const Corrida r = rodar(caixa.programa() / "instalar.sh", c.args, caixa.ambiente());
        EXPECT_EQ(r.codigo, c.codigo) << r.saida;
        // back() on an empty vector is undefined, so a run that printed nothing has to stop the
        // test here.
        ASSERT_FALSE(r.linhas.empty());
        EXPECT_EQ(r.linhas.back().rfind(c.motivo, 0), 0u) << r.saida;
    }
    // Checked after all the cases: none of them may leave a record, or the start script would
    // later look for an install that was never made.
    EXPECT_FALSE(fs::exists(caixa.conf() / "tavix" / "raiz"));
    EXPECT_TRUE(caixa.chamadas("flatpak").empty());
}

TEST_F(ScriptDeInstalacao, WithoutATerminalItOpensOneOnlyWhenNotToldOtherwise) {
    // Told not to: no terminal, the default folder, no question left waiting.
    const Corrida c = rodar(caixa.programa() / "instalar.sh", {}, caixa.ambiente());
    EXPECT_EQ(c.codigo, 0) << c.saida;
    // No --pasta was given, so this also shows that the default folder is TAVIX in the home.
    EXPECT_TRUE(paths::instalacao_valida(pasta()));
    for (const char* t : {"konsole", "x-terminal-emulator", "xterm"}) EXPECT_TRUE(caixa.chamadas(t).empty()) << t;

    // Not told: the script hands itself to the first terminal found and does nothing else here.
    fs::remove_all(pasta());
    auto env = caixa.ambiente();
    // Taking this variable out is the only change to the environment between the two runs.
    env.erase("TAVIX_NO_TERMINAL");
    const Corrida t = rodar(caixa.programa() / "instalar.sh", {"--sem-steam"}, env);
    EXPECT_EQ(t.codigo, 0) << t.saida;
    const auto k = caixa.chamadas("konsole");
    ASSERT_EQ(k.size(), 1u);
    // The terminal receives the script's own path and the options it was given, so the run inside
    // it does what the player asked. The fake konsole only records the call, so no install
    // follows.
    EXPECT_EQ(k[0], (std::vector<std::string>{"-e", "bash", (caixa.programa() / "instalar.sh").string(), "--sem-steam"}));
    EXPECT_FALSE(fs::exists(pasta()));
}

TEST_F(ScriptDeInstalacao, StartScriptChoosesTheWizardTheLauncherOrTheRunner) {
    const fs::path apprun = caixa.programa() / "AppRun";
    const fs::path instalada = caixa.base() / "instalada";
    // The folder has to exist, because a record that names a missing folder counts as no install;
    // the case "registro velho" covers that one.
    fs::create_directories(instalada);
    const fs::path registro = caixa.conf() / "tavix" / "raiz";
    // Without a value, raiz means no record file at all. In env_esperado, a missing value means
    // the variable must not be set, while "" means it must be set and empty.
    struct Caso {
        std::string nome;
        std::optional<std::string> raiz;  // first line of the record
        std::vector<std::string> args;
        std::map<std::string, std::string> extra;
        std::vector<std::string> argv_esperado;
        std::map<std::string, std::optional<std::string>> env_esperado;
    };
    const std::string sh = (caixa.programa() / "instalar.sh").string();
    // The record with spaces around the path must give the path trimmed. In the case that asks for
    // the installer, "x --instalar" has to reach the launcher as "--instalar x": the option moves
    // to the front and the other arguments keep their place after it.
    const std::vector<Caso> casos = {
        {"sem registro", std::nullopt, {"a"}, {}, {"--instalar", "a"},
         {{"TAVIX_APPIMAGE", ""}, {"TAVIX_INSTALAR_SH", sh}, {"TAVIX_RAIZ", std::nullopt}}},
        {"dentro de um AppImage", std::nullopt, {}, {{"APPIMAGE", "/m/TAVIX.AppImage"}}, {"--instalar"},
         {{"TAVIX_APPIMAGE", "/m/TAVIX.AppImage"}, {"TAVIX_INSTALAR_SH", sh}}},
        {"instalado", "  " + instalada.string() + " \n", {"a"}, {}, {"a"},
         {{"TAVIX_RAIZ", instalada.string()}, {"TAVIX_INSTALAR_SH", std::nullopt}}},
        {"instalado, pedindo o instalador", instalada.string(), {"x", "--instalar"}, {}, {"--instalar", "x"},
         {{"TAVIX_INSTALAR_SH", sh}}},
        {"registro velho", (caixa.base() / "sumiu").string(), {}, {}, {"--instalar"}, {{"TAVIX_INSTALAR_SH", sh}}},
    };
    for (const auto& c : casos) {
        // All the cases share one box, so the record and the pid file of the previous case are
        // removed first. remove accepts a file that isn't there, as in the first case.
        fs::remove(registro);
        fs::remove(caixa.registros() / "launcher.pid");
        if (c.raiz) escrever_arquivo(registro, *c.raiz + "\n");
        auto env = caixa.ambiente();
        for (const auto& [k, v] : c.extra) env[k] = v;
        const Corrida r = rodar(apprun, c.args, env);
        EXPECT_EQ(r.codigo, 0) << c.nome << r.saida;
        EXPECT_EQ(caixa.argv("launcher"), c.argv_esperado) << c.nome;
        const auto visto = caixa.env("launcher");
        for (const auto& [k, v] : c.env_esperado) {
            const auto it = visto.find(k);
            // Both sides are optionals, so an absent variable and an empty one don't compare
            // equal.
            EXPECT_EQ(it == visto.end() ? std::nullopt : std::optional<std::string>(it->second), v) << c.nome << " " << k;
        }
    }
    // Called through a link named "TAVIX Runner", it is the runner.
    fs::create_symlink(apprun, caixa.base() / "TAVIX Runner");
    const Corrida r = rodar(caixa.base() / "TAVIX Runner", {"-system", "nes"}, caixa.ambiente());
    EXPECT_EQ(r.codigo, 0) << r.saida;
    EXPECT_EQ(caixa.argv("runner"), (std::vector<std::string>{"-system", "nes"}));
}

// A Desktop Entry string value with its escapes read (\s \n \t \r \\).
std::string valor_desktop(const std::string& v) {
    std::string r;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            r += v[i];
            continue;
        }
        // Moving past the escaped character matters: in `\\s` the second backslash is consumed
        // here, so the result is `\s` and not a backslash and a space.
        const char c = v[++i];
        r += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return r;
}

// The arguments of an Exec value: the string escapes read, then the quoting (inside double
// quotes a backslash escapes '"', '`', '$' and '\'), then "%%" read as "%".
std::vector<std::string> argumentos_exec(const std::string& v) {
    const std::string s = valor_desktop(v);
    std::vector<std::string> r;
    std::string atual;
    // tem tells an empty quoted argument from no argument: `""` adds an empty string, while two
    // spaces in a row add nothing.
    bool em_aspas = false, tem = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (em_aspas) {
            if (c == '"') {
                em_aspas = false;
            } else if (c == '\\' && i + 1 < s.size() && std::string("\"`$\\").find(s[i + 1]) != std::string::npos) {
                atual += s[++i];
            } else {
                atual += c;
            }
        } else if (c == '"') {
            em_aspas = tem = true;
        } else if (c == ' ') {
            if (tem) r.push_back(atual);
            atual.clear();
            tem = false;
        } else {
            atual += c;
            tem = true;
        }
    }
    // The last argument has no space after it, so the loop hasn't stored it yet.
    if (tem) r.push_back(atual);
    for (auto& a : r) {
        // One of the two signs is erased and the search goes on after the one kept, so "%%%%"
        // becomes "%%" and not "%". A single "%" stays as it is, so a folder name with an
        // unescaped "%u" isn't noticed here.
        for (std::size_t p = a.find("%%"); p != std::string::npos; p = a.find("%%", p + 1)) a.erase(p, 1);
    }
    return r;
}

// The lines "Chave=valor" of the menu entry with this key.
std::vector<std::string> chaves(const std::string& desktop, const std::string& chave) {
    std::vector<std::string> r;
    for (const auto& l : em_linhas(desktop))
        if (l.rfind(chave + "=", 0) == 0) r.push_back(l.substr(chave.size() + 1));
    return r;
}

// A line break in the folder's name would add lines to the menu entry (an extra Exec= ran) and
// cut the install record: refused before anything is written. Every other character reaches
// the menu entry escaped, and reads back as the folder.
TEST_F(ScriptDeInstalacao, LineBreaksInTheFolderAreRefusedAndTheMenuEntryIsEscaped) {
    // A line feed, a carriage return at the end and one in the middle. The first name would put a
    // complete Exec= line of its own in the menu entry if it were written as it is.
    for (const std::string nome : {"TAVIX\nExec=sh -c 'touch /tmp/tavix-injetado'", "TAVIX\r", "TA\rVIX"}) {
        const fs::path f = caixa.home() / nome;
        const Corrida c = rodar(caixa.programa() / "instalar.sh", {"--pasta", f.string(), "--sim"}, caixa.ambiente());
        EXPECT_EQ(c.codigo, 1) << c.saida;
        ASSERT_FALSE(c.linhas.empty());
        // The whole line is compared, so the message may not repeat the folder's name, whose line
        // break would split it.
        EXPECT_EQ(c.linhas.back(), "Erro: o nome da pasta não pode ter quebra de linha; escolha ou renomeie a pasta")
            << c.saida;
        EXPECT_FALSE(fs::exists(f));
        EXPECT_FALSE(fs::exists(caixa.dados() / "applications" / "tavix.desktop"));
        EXPECT_FALSE(fs::exists(caixa.conf() / "tavix" / "raiz"));
    }

    // Characters that mean something to the shell, to the Exec quoting or to the entry itself: a
    // backslash, double quotes, "$", backquotes, a "%u" field code, a tab and a leading space.
    for (const std::string nome : {"Jogos \\ barra", "aspas \" $HOME `x` %u\ttab", " espaço à frente"}) {
        SCOPED_TRACE(nome);
        const fs::path f = caixa.home() / nome / "TAVIX";
        const Corrida c = rodar(caixa.programa() / "instalar.sh", {"--pasta", f.string(), "--sim", "--sem-steam"},
                                caixa.ambiente());
        ASSERT_EQ(c.codigo, 0) << c.saida;
        const std::string desktop = ler_arquivo(caixa.dados() / "applications" / "tavix.desktop");
        const auto exec = chaves(desktop, "Exec");
        // The box is the same for all three names, so a single Exec line also shows that each run
        // replaces the menu entry instead of adding to it.
        ASSERT_EQ(exec.size(), 1u) << desktop;
        EXPECT_EQ(argumentos_exec(exec[0]), (std::vector<std::string>{"env", "TAVIX_RAIZ=" + f.string(),
                                                                       (f / ".tavix_appimage" / "AppRun").string()}))
            << exec[0];
        ASSERT_EQ(chaves(desktop, "Path").size(), 1u);
        EXPECT_EQ(valor_desktop(chaves(desktop, "Path")[0]), f.string());
        ASSERT_EQ(chaves(desktop, "Icon").size(), 1u);
        EXPECT_EQ(valor_desktop(chaves(desktop, "Icon")[0]), (f / "data" / "tavix.png").string());
        // The folder with a tab must show it as the escape `\t`; a raw tab on any line means the
        // value was written without escaping.
        for (const auto& l : em_linhas(desktop)) EXPECT_EQ(l.find('\t'), std::string::npos) << l;
        // Unlike the menu entry, the record holds the path with no escapes, followed by one line
        // break.
        EXPECT_EQ(ler_arquivo(caixa.conf() / "tavix" / "raiz"), f.string() + "\n");
    }
}

// An AppImage that cannot be extracted after an earlier one was: the older extracted program
// must not stay the one that starts.
TEST_F(ScriptDeInstalacao, AFailedExtractionDoesNotLeaveTheOldProgramInPlace) {
    caixa.programa_falso(caixa.base() / "modelo_apprun", "extraido");
    const fs::path bom = caixa.base() / "baixados" / "TAVIX-1.AppImage";
    escrever_arquivo(bom, "#!/bin/bash\nif [ \"${1:-}\" = --appimage-extract ]; then mkdir -p squashfs-root && cp " +
                              (caixa.base() / "modelo_apprun").string() + " squashfs-root/AppRun; exit 0; fi\nexit 0\n");
    const fs::path ruim = caixa.base() / "baixados" / "TAVIX-2.AppImage";
    // Fails for every argument, so the request to extract itself fails too.
    escrever_arquivo(ruim, "#!/bin/bash\n# versão 2\nexit 1\n");
    fs::permissions(bom, fs::perms::owner_all);
    fs::permissions(ruim, fs::perms::owner_all);
    const fs::path f = pasta();

    // Without FUSE, whatever this machine has: the AppImage is extracted.
    const auto sem_fuse = ambiente_com_fuse(caixa, false);
    auto instalar_sem_fuse = [&](const fs::path& ai) {
        return rodar(caixa.programa() / "instalar.sh",
                     {"--pasta", f.string(), "--sim", "--appimage", ai.string(), "--sem-dependencias", "--sem-steam"},
                     sem_fuse);
    };
    ASSERT_EQ(instalar_sem_fuse(bom).codigo, 0);
    // Without this, the later check that the extracted folder is gone would pass even if it had
    // never been made.
    ASSERT_TRUE(fs::exists(f / ".tavix_appimage" / "AppRun"));

    const Corrida c = instalar_sem_fuse(ruim);
    // A failed extraction isn't a failed install: the exit code stays 0 and the reason appears as
    // a "--" line, with the AppImage itself left as the program to start.
    ASSERT_EQ(c.codigo, 0) << c.saida;
    EXPECT_NE(c.saida.find("-- não consegui extrair o AppImage"), std::string::npos) << c.saida;
    EXPECT_FALSE(fs::exists(f / ".tavix_appimage"));
    EXPECT_EQ(ler_arquivo(f / "TAVIX.AppImage"), ler_arquivo(ruim));
    EXPECT_TRUE(fs::equivalent(f / "TAVIX Runner", f / "TAVIX.AppImage"));
    const auto exec = chaves(ler_arquivo(caixa.dados() / "applications" / "tavix.desktop"), "Exec");
    ASSERT_EQ(exec.size(), 1u);
    // The Exec line is env, the TAVIX_RAIZ assignment and the program, so the last argument is
    // what the menu starts.
    EXPECT_EQ(argumentos_exec(exec[0]).back(), (f / "TAVIX.AppImage").string());
    for (const auto& e : fs::directory_iterator(f))
        EXPECT_EQ(e.path().filename().string().find(".velha."), std::string::npos) << e.path();
}

// A run killed during "== Programa" (at its copy, or at either rename of the swap) leaves work
// folders behind; the next run removes them and installs whole.
TEST_F(ScriptDeInstalacao, ARunKilledDuringTheProgramStepLeavesNothingForTheNextRun) {
    // The tool, and which of its calls in the run ends with the script killed.
    struct Passo {
        std::string ferramenta;
        int n;
    };
    // The names a run uses while it works: the program copy, the extraction, the AppImage copy and
    // the old version moved aside.
    auto sobras = [](const fs::path& f) {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(f)) {
            const std::string nome = e.path().filename().string();
            if (nome.rfind(".tavix_programa.", 0) == 0 || nome.rfind(".tavix_extrair.", 0) == 0 ||
                nome.rfind(".TAVIX.AppImage.", 0) == 0 || nome.find(".velha.") != std::string::npos)
                r.push_back(nome);
        }
        return r;
    };
    const fs::path f = pasta();
    const fs::path calcos = caixa.base() / "calcos";
    for (const Passo& p : std::vector<Passo>{{"cp", 1}, {"mv", 1}, {"mv", 2}}) {
        SCOPED_TRACE(p.ferramenta + " " + std::to_string(p.n));
        fs::remove_all(f);
        // A complete install comes first, so that the killed run is an update and has an older
        // program to swap out.
        ASSERT_EQ(instalar({"--sem-dependencias", "--sem-steam"}).codigo, 0);
        // The next run's Nth call of the tool does its work, then kills the script.
        const auto real = proc::procurar_no_path(p.ferramenta, std::string("/usr/bin:/bin"));
        ASSERT_TRUE(real);
        // The call counter lives in a file beside the wrapper, so clearing the folder makes the
        // count start again. Otherwise the case "mv 2" would begin with the calls counted in "mv
        // 1".
        fs::remove_all(calcos);
        // Each call is a new process, so the count is kept in "$0.n": with no file it reads 0 and
        // the first call becomes 1. The real tool finishes before the kill, so the disk is left
        // just after that step. Signal 9 can't be trapped, so the script gets no chance to clean
        // up, and its parent is reached through $PPID. Other calls return the tool's own status.
        escrever_arquivo(calcos / p.ferramenta,
                         "#!/bin/sh\nn=$(( $(cat \"$0.n\" 2>/dev/null || echo 0) + 1 ))\necho \"$n\" > \"$0.n\"\n" +
                             real->string() + " \"$@\"\ns=$?\n[ \"$n\" -eq " + std::to_string(p.n) +
                             " ] && kill -9 \"$PPID\"\nexit $s\n");
        fs::permissions(calcos / p.ferramenta, fs::perms::owner_all);
        auto env = caixa.ambiente();
        env["PATH"] = calcos.string() + ":" + caixa.path();
        escrever_arquivo(caixa.programa() / "versao-nova", std::to_string(p.n));
        const Corrida morta = rodar(caixa.programa() / "instalar.sh",
                                    {"--pasta", f.string(), "--sim", "--sem-dependencias", "--sem-steam"}, env);
        EXPECT_NE(morta.codigo, 0) << morta.saida;
        // The last title printed shows where the run stopped: "Estrutura" was never reached.
        EXPECT_EQ(passos(morta).back(), "Programa") << morta.saida;
        // Proves that the kill really left something; without it, the check for no leftovers after
        // the next run could pass for nothing.
        EXPECT_FALSE(sobras(f).empty());

        const Corrida c = instalar({"--sem-dependencias", "--sem-steam"});
        ASSERT_EQ(c.codigo, 0) << c.saida;
        EXPECT_EQ(sobras(f), std::vector<std::string>{});
        EXPECT_EQ(::access((f / ".tavix_appimage" / "AppRun").c_str(), X_OK), 0);
        EXPECT_EQ(ler_arquivo(f / ".tavix_appimage" / "versao-nova"), std::to_string(p.n));
    }
}

TEST(ScriptsDoPacote, ShellcheckReportsNothing) {
    const auto sc = proc::procurar_no_path("shellcheck", std::string("/usr/bin:/bin"));
    // A missing shellcheck fails the test instead of skipping it, so the scripts can't go
    // unchecked unnoticed.
    ASSERT_TRUE(sc) << "shellcheck não está instalado (scripts/debian-packages.txt)";
    proc::OpcoesProcesso op;
    // With the new-user walk-through, the suite's own script that drives them.
    op.argv = {sc->string(), tavix::teste::script_instalar().string(), tavix::teste::script_apprun().string(),
               (fs::path(TAVIX_TESTS_DIR) / "usuario" / "novo_usuario.sh").string()};
    const auto e = proc::executar(op, std::chrono::seconds(60));
    EXPECT_EQ(e.termino.codigo, 0);
    // shellcheck prints nothing when it has no remarks, so any text here is a finding, and it
    // shows in the failure message.
    EXPECT_EQ(e.saida, "");
}

}  // namespace
