// The side windows on the suite's X server, fed by the fake link proxy: a Naomi GD-ROM data
// part, a Switch DLC and a Linux emulator package; emulators are fake scripts on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_runner/janelas_laterais.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/rar_armazenado.hpp"

namespace tavix::runner {
namespace {

using teste::escrever_arquivo;
using teste::ler_arquivo;
using tk::comando;

// Points HOME and PATH into the temporary root, so that the programs and settings found are the
// ones the test writes. The window helpers below drive Tk from the test's own thread.
class Laterais : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        // Goes first because raiz(), used on the next lines, belongs to the base fixture.
        teste::InstalacaoTemporaria::SetUp();
        ::setenv("HOME", raiz().c_str(), 1);
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        fs::create_directories(bin());
    }
    fs::path bin() const { return raiz() / "bin"; }
    // The file is read afresh on each call and holds what was logged so far, so the tests look for
    // substrings and not for the whole text.
    std::string log() const { return ler_arquivo(paths::LOG_FILE); }
    // bin() comes first on PATH, so a script given the name of a real program hides it. Writing
    // the same name again replaces the earlier fake.
    void script(const std::string& nome, const std::string& corpo) {
        escrever_arquivo(bin() / nome, "#!/bin/sh\n" + corpo);
        fs::permissions(bin() / nome, fs::perms::owner_all);
    }
    // In Tk the widget's path is itself a command that goes away with the widget, so the text must
    // be read while the window is still open.
    static std::string texto(const std::string& w) { return comando({w, "cget", "-text"}); }
    // Runs `janela`'s loop by hand, calling `olhar` between events until it closes.
    template <class J, class F>
    static void rodar_olhando(J& janela, F olhar) {
        // The steady clock keeps the 60 second limit right even if the system time is changed
        // while the test runs.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!janela.fechada() && std::chrono::steady_clock::now() < limite) {
            comando({"update"});
            // The update just above may have closed the window; olhar would then ask about widgets
            // that no longer exist.
            if (!janela.fechada()) olhar();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // ASSERT returns from this helper only. The calling test goes on, but is already marked as
        // failed.
        ASSERT_TRUE(janela.fechada()) << "the window never closed";
    }
};

// A Naomi cartridge on the shelf whose GD-ROM data is missing; RetroArch with Flycast.
class DadosNaomi : public Laterais {
protected:
    fs::path sd() const { return paths::system_dir("naomi"); }
    fs::path iniciado() const { return raiz() / "iniciado.txt"; }
    void SetUp() override {
        Laterais::SetUp();
        // Two entries share the stem "Jogo": the cartridge the player starts and the .rar that
        // holds its GD-ROM data.
        db::EntradaJogo cartucho, dados;
        cartucho.file = "Jogo.zip";
        dados.file = "Jogo.rar";
        db::replace_games("naomi", {cartucho, dados});
        escrever_arquivo(sd() / "Jogo.zip", "PK cartucho");
        // A placeholder stands where the data belongs, so the file is present but counts as
        // missing. The first test checks that real bytes have taken its place.
        fakeroms::create_fake_rom(sd() / "Jogo" / "jogo.chd");
        // Empty is enough: the core has to be found, but the fake retroarch below never loads it.
        escrever_arquivo(raiz() / ".config/retroarch/cores/flycast_libretro.so", "");
        // The fake emulator writes its arguments one to a line and ends with 0. That the file
        // exists therefore proves the launch, and its lines show what was asked for.
        script("retroarch", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                iniciado().string() + "'\n");
    }
    // The launch names the cartridge's zip, not the data part, which travels separately as the
    // window's last argument.
    Lancamento lancamento() {
        return {"", "naomi", "libretro", "flycast", sd() / "Jogo.zip", {}};
    }
};

TEST_F(DadosNaomi, LineTurnsToTheDataPartThenTheGameLaunches) {
    teste::CatalogoFalso cat;
    // The archive carries a folder entry, which has no content, and the file inside it, with the
    // backslash as separator. Unpacked next to the cartridge it lands on Jogo/jogo.chd, right over
    // the placeholder.
    cat.arquivo("naomi", "Jogo.rar",
                teste::rar_armazenado({{"Jogo", std::nullopt}, {"Jogo\\jogo.chd", "MComprHD dados"}}));
    // The list of system files is empty, which is why the first text counts 0 of them before the
    // line turns to the data part.
    DepsWindow janela("naomi", {}, lancamento(), "Jogo.rar");
    const std::string linha = janela.linha();
    // The first text is read before the loop turns: the fetch may be past it by the turn's end.
    EXPECT_EQ(texto(linha), "Baixando 0 arquivos de sistema...");
    comando({"update"});
    EXPECT_EQ(comando({"winfo", "width", janela.caminho()}), "460");
    EXPECT_EQ(comando({"winfo", "height", janela.caminho()}), "190");
    std::string ultima;
    // Each look overwrites the previous text, so what remains is the last one shown before the
    // window closed.
    rodar_olhando(janela, [&] { ultima = texto(linha); });
    EXPECT_EQ(ultima, "Baixando dados do jogo: Jogo");
    EXPECT_FALSE(janela.cancelado());
    EXPECT_FALSE(janela.motivo());
    EXPECT_EQ(ler_arquivo(sd() / "Jogo" / "jogo.chd"), "MComprHD dados");
    // Stops here if the launch never happened, as the next lines read what it left behind; the log
    // is printed to tell why.
    ASSERT_TRUE(fs::exists(iniciado())) << log();
    EXPECT_NE(ler_arquivo(iniciado()).find((sd() / "Jogo.zip").string()), std::string::npos);
    EXPECT_NE(log().find("FIM naomi rc=0"), std::string::npos) << log();
}

TEST_F(DadosNaomi, CancelClosesAndLaunchesNothing) {
    teste::CatalogoFalso cat;
    // These 1 MiB are no valid archive, which does not matter here: the cancel comes before the
    // window's loop has turned even once.
    cat.arquivo("naomi", "Jogo.rar", std::string(1 << 20, 'r'));
    DepsWindow janela("naomi", {"naomi.zip"}, lancamento(), "Jogo.rar");
    // invoke runs the button's command directly, so no mouse event and no turn of the loop is
    // needed.
    comando({janela.botao_cancelar(), "invoke"});
    EXPECT_TRUE(janela.fechada());
    EXPECT_TRUE(janela.cancelado());
    janela.rodar();  // returns at once: the launch could only come through the closed loop
    EXPECT_FALSE(janela.sem_processo());
    EXPECT_FALSE(fs::exists(iniciado()));
}

TEST_F(DadosNaomi, FailedExecIsRecordedForTheNoticeAndClosesTheWindow) {
    // RetroArch is found, but its interpreter does not exist: the exec itself fails.
    escrever_arquivo(bin() / "retroarch", "#!/nao/existe/sh\n");
    fs::permissions(bin() / "retroarch", fs::perms::owner_all);
    // With no system files and no data part there is nothing to fetch, and the window goes
    // straight to the launch.
    DepsWindow janela("naomi", {}, lancamento(), std::nullopt);
    janela.rodar();
    // An ASSERT, because the next line dereferences the value.
    ASSERT_TRUE(janela.erro_ao_abrir()) << log();
    EXPECT_FALSE(janela.erro_ao_abrir()->pt.empty());
    EXPECT_FALSE(janela.cancelado());
    EXPECT_FALSE(janela.motivo());
}

// The two ids belong together: the DLC's is the game's plus 0x1000 plus its number, here ...2000 +
// 1000 + 1 = ...3001. The base_tid in the fixture below repeats the game's id and must change
// along with this name.
const std::string JOGO = "Jogo [01002B00111A2000][v0].nsp";
const std::string DLC = "Jogo DLC [01002B00111A3001].nsp";

class ExtrasSwitch : public Laterais {
protected:
    void SetUp() override {
        Laterais::SetUp();
        // The key is the prefix plus the system's name and the value is the present time in
        // seconds, as if the extras had been listed just now.
        db::set_setting(std::string(extras::CHAVE_LISTADOS) + "switch",
                        static_cast<std::int64_t>(std::time(nullptr)));
        db::EntradaExtra e;
        e.file = DLC;
        e.base_tid = "01002B00111A2000";
        e.tipo = extras::DLC;
        // The same 900 bytes that the test later serves for this file.
        e.size = 900;
        e.origem = "switch";
        db::replace_extras("switch", {e});
        // Only the base game goes on the shelf, so the registered DLC is the one thing missing.
        escrever_arquivo(paths::system_dir("switch") / JOGO, "NSP base");
    }
};

TEST_F(ExtrasSwitch, MissingDlcIsFetchedInItsWindowAndSkipClosesAtOnce) {
    {
        // The inner scope destroys this window before garante_extras opens its own further down.
        // Nothing is served yet, as this part only looks at the first texts and at the skip.
        ExtrasWindow janela("switch", JOGO);
        EXPECT_EQ(texto(janela.linha()), "Conectando...");
        EXPECT_EQ(texto(janela.botao_pular()), "Pular e jogar");
        comando({"update"});
        comando({janela.botao_pular(), "invoke"});
        EXPECT_TRUE(janela.fechada());
        EXPECT_TRUE(janela.pulado());
    }
    teste::CatalogoFalso cat;
    cat.arquivo("switch", DLC, std::string(900, 'D'));
    // The empty name and the text file must be passed over without harm; the log line checked
    // below names the game alone.
    garante_extras("switch", {"", "nao e switch.txt", JOGO});
    EXPECT_EQ(ler_arquivo(paths::system_dir("switch") / DLC), std::string(900, 'D'));
    EXPECT_NE(log().find("extras faltando para switch/" + JOGO + ": " + DLC), std::string::npos)
        << log();
    // Nothing missing now: no window (none could be answered here) and no link asked.
    const auto pedidos = cat.pedidos_de_link("switch", DLC);
    // The DLC is now on disk, so the count of link requests taken before this call must stay the
    // same.
    garante_extras("switch", {JOGO});
    EXPECT_EQ(cat.pedidos_de_link("switch", DLC), pedidos);
    // Other systems are never looked at.
    garante_extras("ps2", {JOGO});
}

class EmuladorLinux : public Laterais {
protected:
    // Registers the emulator in the database and serves its package under the emulators' system
    // name. The size registered is independent of the bytes served: it is what the window
    // announces, not what arrives.
    void pacote(teste::CatalogoFalso& cat, const std::string& conteudo_zip) {
        db::EntradaEmulador e;
        e.name = "linux/pcsx2";
        e.size = 2 * 1048576;
        db::replace_emulators({e});
        cat.arquivo(proxy_client::SYSTEM_EMULATORS, "pcsx2-linux.zip", conteudo_zip);
    }
    // Closes every notice window as soon as it shows.
    static void fechar_avisos() {
        // The procedure presses the close button of each child of the main window that has one at
        // that path, then schedules itself again in 20 ms. Without it a notice would wait for an
        // answer nobody gives.
        comando({"proc", "fechar_avisos", "",
                 "foreach w [winfo children .] { if {[winfo exists $w.fechar_caixa.fechar]} "
                 "{ $w.fechar_caixa.fechar invoke } }; after 20 fechar_avisos"});
        // Only starts the timer. It fires while some Tk loop is running, such as the notice's own,
        // so this must be called before the check that raises the notice.
        comando({"after", "20", "fechar_avisos"});
    }
};

TEST_F(EmuladorLinux, FetchableNativeEmulatorIsDownloadedInItsWindowThenThePs2CheckPasses) {
    teste::CatalogoFalso cat;
    pacote(cat, teste::zip_em_memoria({{"pcsx2-qt", "#!/bin/sh\nexit 0\n"}}));
    std::string titulo, corpo, rodape;
    // The hook takes the place of the window the check would open, so the test can hold the window
    // object, read its widgets and still hand back its real result.
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        // The three texts are copied before rodar, since the widgets are gone once it returns.
        titulo = texto(janela.titulo());
        corpo = texto(janela.texto());
        rodape = texto(janela.rodape());
        janela.rodar();
        return janela.resultado();
    };
    EXPECT_TRUE(garante_emulador_linux("ps2", "", ""));
    EXPECT_EQ(titulo, "Preparando o emulador");
    // 2 * 1048576 bytes divided by 1048576 gives 2.0, written with a decimal comma in Portuguese.
    EXPECT_EQ(corpo, "Baixando o emulador PCSX2 (2,0 MB)...");
    EXPECT_EQ(rodape, "Só na primeira vez: os próximos jogos deste console abrem direto.");
    EXPECT_TRUE(fs::exists(raiz() / "emulators-linux/pcsx2/pcsx2-qt"));
    EXPECT_EQ(log().find("aviso:"), std::string::npos) << log();
}

// An emulator of its own folder that another process is updating, or whose user data an
// update could not give back, is not started: the player is told why, and the game opens
// once the update is over.
TEST_F(EmuladorLinux, AnEmulatorBeingUpdatedOrMissingItsDataIsNotStarted) {
    const fs::path pasta = raiz() / "emulators-linux" / "pcsx2";
    escrever_arquivo(pasta / "pcsx2-qt", "#!/bin/sh\nexit 0\n");
    fs::permissions(pasta / "pcsx2-qt", fs::perms::owner_all);
    fs::create_directories(pasta.parent_path() / ".download");
    {
        // Holding the lock here plays the part of the other process that is updating. It is let go
        // at the end of this block, which is why the same check passes right after it.
        trava::Trava atualizando(pasta.parent_path() / ".download" / "pcsx2.trava");
        ASSERT_TRUE(atualizando.tentar());
        // Makes sure the lock is seen as an update in progress, so that the refusal below has the
        // cause the test means.
        ASSERT_TRUE(install::atualizacao_em_andamento("linux/pcsx2"));
        fechar_avisos();
        EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
        EXPECT_NE(log().find("aviso: Emulador em atualização: O PCSX2 está sendo atualizado agora. Espere a "
                             "atualização terminar e abra o jogo de novo."),
                  std::string::npos)
            << log();
    }
    EXPECT_FALSE(install::atualizacao_em_andamento("linux/pcsx2"));
    EXPECT_TRUE(garante_emulador_linux("ps2", "", ""));

    // User data that an update could not give back waits in its stash: not started either.
    const fs::path guarda = pasta.parent_path() / ".download" / "pcsx2.userdata";
    // A file in the stash is enough to block the start, although the emulator itself is in place
    // and no lock is held.
    escrever_arquivo(guarda / "memcards" / "Mcd001.ps2", "meu cartao");
    fechar_avisos();
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    EXPECT_NE(log().find("aviso: Dados do emulador fora do lugar: Os saves e as configurações do PCSX2 de uma "
                         "atualização ainda não voltaram para a pasta dele: estão em " + guarda.string() +
                         ". Confira se a pasta " + pasta.string() + " aceita gravação e abra o jogo de novo."),
              std::string::npos)
        << log();
    // The refusal must leave the player's save where it was, with its content intact.
    EXPECT_EQ(teste::ler_arquivo(guarda / "memcards" / "Mcd001.ps2"), "meu cartao");
}

// An emulator fetched in the emulator window for this game is asked what every launch asks:
// with the player's data still waiting in an update's stash, the game does not start on an
// empty memory card.
TEST_F(EmuladorLinux, AFetchedEmulatorIsAskedWhetherItsDataWaitsInAStash) {
    const fs::path pasta = raiz() / "emulators-linux" / "pcsx2";
    const fs::path guarda = pasta.parent_path() / ".download" / "pcsx2.userdata";
    escrever_arquivo(guarda / "memcards" / "Mcd001.ps2", "meu cartao");
    bool baixou = false;
    // No window and no download here: the hook writes the executable itself and reports a result,
    // which leaves the stash as the one obstacle.
    ganchos().janela_emulador = [&](const std::string& nome) {
        EXPECT_EQ(nome, "linux/pcsx2");
        escrever_arquivo(pasta / "pcsx2-qt", "#!/bin/sh\nexit 0\n");
        fs::permissions(pasta / "pcsx2-qt", fs::perms::owner_all);
        baixou = true;
        return ResultadoEmulador{true, false};
    };
    fechar_avisos();
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    // Shows that the emulator did arrive, so the refusal came from the check made after the fetch
    // and not from a missing emulator.
    EXPECT_TRUE(baixou);
    EXPECT_NE(log().find("aviso: Dados do emulador fora do lugar: Os saves e as configurações do PCSX2 de uma "
                         "atualização ainda não voltaram para a pasta dele: estão em " + guarda.string()),
              std::string::npos)
        << log();
    EXPECT_EQ(ler_arquivo(guarda / "memcards" / "Mcd001.ps2"), "meu cartao");
}

// The check that lets a game start holds its emulator until the game is over: an update of
// it meanwhile is refused at once, and goes through once the hold is let go.
TEST_F(EmuladorLinux, TheCheckHoldsTheEmulatorAndAnUpdateIsRefusedUntilItIsLetGo) {
    const fs::path pasta = raiz() / "emulators-linux" / "pcsx2";
    const fs::path da_trava = pasta.parent_path() / ".download" / "pcsx2.trava";
    escrever_arquivo(pasta / "pcsx2-qt", "#!/bin/sh\nexit 0\n");
    fs::permissions(pasta / "pcsx2-qt", fs::perms::owner_all);
    ASSERT_TRUE(garante_emulador_linux("ps2", "", ""));
    // The hold is shared, unlike the update, which has to have the emulator to itself.
    EXPECT_EQ(trava::ocupada_como(da_trava), trava::Modo::compartilhada);
    // A second check of the same run (right before the launch) keeps one hold.
    EXPECT_FALSE(impedimento_para_abrir("ps2", "", ""));
    EXPECT_EQ(trava::ocupada_como(da_trava), trava::Modo::compartilhada);
    try {
        // The fake catalogue is created only further down, so the refusal has to come without any
        // package being served.
        install::install_emulator("linux/pcsx2", "pcsx2-linux.zip", std::nullopt);
        // Reached only if nothing was thrown. An exception of another type is not caught here and
        // fails the test as well.
        ADD_FAILURE() << "atualizou com o jogo aberto";
    } catch (const install::EmuladorEmUso& e) {
        EXPECT_EQ(std::string(e.what()), "O PCSX2 está aberto em um jogo e não pode ser atualizado agora. Feche o "
                                         "jogo e tente atualizar o PCSX2 de novo.");
    }
    // The old script is untouched, so the refused update replaced nothing.
    EXPECT_EQ(ler_arquivo(pasta / "pcsx2-qt"), "#!/bin/sh\nexit 0\n");
    soltar_emulador();
    EXPECT_EQ(trava::ocupada_como(da_trava), std::nullopt);
    teste::CatalogoFalso cat;
    // The new script ends in 1 instead of 0, merely so that its content can be told apart from the
    // installed one.
    pacote(cat, teste::zip_em_memoria({{"pcsx2-qt", "#!/bin/sh\nexit 1\n"}}));
    install::install_emulator("linux/pcsx2", "pcsx2-linux.zip", std::nullopt);
    EXPECT_EQ(ler_arquivo(pasta / "pcsx2-qt"), "#!/bin/sh\nexit 1\n");
}

TEST_F(EmuladorLinux, PackageThatLeavesItNotReadyEndsInMissingEmulator) {
    teste::CatalogoFalso cat;
    // A sound zip with no executable in it: the download and the unpacking succeed, and the
    // failure comes from what was found inside.
    pacote(cat, teste::zip_em_memoria({{"leia.txt", "sem executável"}}));
    std::string falha, botao;
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        const std::string esperado = i18n::t("download.emulator_other", {{"name", install::nome_de_exibicao(pasta)},
                                                                         {"erro", "emulador PCSX2: o pacote baixado não tem executável"}});
        rodar_olhando(janela, [&] {
            // Other texts pass by until the failure shows. The window then stays open with its
            // message, so the test has to press the button or the loop would run to its limit.
            if (texto(janela.texto()) != esperado) return;
            falha = esperado;
            botao = texto(janela.botao_cancelar());
            comando({janela.botao_cancelar(), "invoke"});
        });
        return janela.resultado();
    };
    fechar_avisos();
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    // The expected text above comes from the same translation key the window uses; this literal
    // also pins the wording the player reads.
    EXPECT_EQ(falha, "O emulador PCSX2 não foi instalado: emulador PCSX2: o pacote baixado não tem executável\n\nAbra o "
                     "jogo de novo para tentar outra vez; se continuar, avise o suporte.");
    EXPECT_EQ(botao, "Fechar");
    EXPECT_NE(log().find("instalação falhou: linux/pcsx2"), std::string::npos) << log();
    EXPECT_NE(log().find("aviso: Falta o emulador: "), std::string::npos) << log();
}

// A failed fetch says what happened and what to do, in the player's language: a damaged
// package, a protected one, one the server does not have; the footer no longer promises that
// the next games open right away.
TEST_F(EmuladorLinux, AFailedFetchSaysItsCauseAndTheNextStepInThePlayersLanguage) {
    const fs::path fonte = raiz() / "pacote";
    escrever_arquivo(fonte / "pcsx2-qt", "#!/bin/sh\nexit 0\n" + std::string(50000, '#'));
    // Both archives hold the same script. They differ only in the password, which encrypts the
    // content of the second.
    teste::rodar_ferramenta({"7zz", "a", "-bd", "bom.7z", "pcsx2-qt"}, fonte);
    teste::rodar_ferramenta({"7zz", "a", "-bd", "-psegredo", "protegido.7z", "pcsx2-qt"}, fonte);
    const std::string bom = ler_arquivo(fonte / "bom.7z");
    // One way for the fetch to fail: the label for the trace, the bytes served, the answer of the
    // link and the key of the message expected.
    struct Caso {
        std::string nome;
        std::string bytes;
        int status;  // the direct link's answer, 0: the bytes
        std::string chave;
    };
    // A 7z archive keeps its index at the end, so losing the last 40 bytes leaves a file that
    // starts well and cannot be opened. The 404 case carries the good bytes, so that only the
    // status can make it fail.
    const std::vector<Caso> casos = {
        {"danificado", bom.substr(0, bom.size() - 40), 0, "download.emulator_damaged"},
        {"protegido", ler_arquivo(fonte / "protegido.7z"), 0, "download.emulator_protected"},
        {"não encontrado", bom, 404, "download.emulator_not_found"},
    };
    for (const char* lingua : {"pt", "en", "es"}) {
        for (const auto& c : casos) {
            SCOPED_TRACE(std::string(lingua) + ", " + c.nome);
            i18n::set_language(lingua);
            // Made anew for each of the nine rounds (three languages, three cases), so a 404 set
            // up for one does not carry over to the next.
            teste::CatalogoFalso cat;
            db::EntradaEmulador e;
            e.name = "linux/pcsx2";
            e.file = "pcsx2-linux.7z";
            db::replace_emulators({e});
            cat.arquivo(proxy_client::SYSTEM_EMULATORS, "pcsx2-linux.7z", c.bytes);
            if (c.status) cat.falhar_direto(proxy_client::SYSTEM_EMULATORS, "pcsx2-linux.7z", c.status);
            // Translated while the round's language is still set, because the language goes back
            // to Portuguese before the comparison.
            const std::string esperado = i18n::t(c.chave, {{"name", "PCSX2"}});
            const std::string rodape_esperado = i18n::t("download.emulator_failed_footer");
            std::string visto, rodape;
            EmulatorWindow janela("linux/pcsx2");
            // Read before the loop turns, to have the footer from before the failure and show that
            // it changes.
            const std::string antes = texto(janela.rodape());
            rodar_olhando(janela, [&] {
                // The failure shows in the accent colour.
                if (comando({janela.texto(), "cget", "-foreground"}) != tk::ACCENT) return;
                visto = texto(janela.texto());
                rodape = texto(janela.rodape());
                comando({janela.botao_cancelar(), "invoke"});
            });
            // Has to come before the language is reset on the next line, as the translation is
            // looked up at this moment.
            EXPECT_EQ(antes, i18n::t("download.emulator_once"));
            i18n::set_language("pt");
            EXPECT_EQ(visto, esperado);
            EXPECT_EQ(rodape, rodape_esperado);
            // Nothing was installed, so the next round starts from the same state.
            EXPECT_TRUE(install::emulator_missing("linux/pcsx2"));
        }
    }
    EXPECT_EQ(i18n::t("download.emulator_damaged", {{"name", "PCSX2"}}),
              "O pacote do emulador PCSX2 chegou danificado e não foi instalado. Abra o jogo de novo para baixá-lo "
              "outra vez; se continuar, avise o suporte.");

    // A transfer that breaks off, or a link service out of reach, is the connection's.
    for (const auto& falha : std::vector<std::function<void()>>{
             [] { throw downloader::DownloadInterrupted("a conexão caiu", 1, 2, "pcsx2-linux.7z.part"); },
             [] { throw proxy_client::ProxyError("sem conexão", true); },
             [] { throw proxy_client::ProxyTimeout(); }}) {
        try {
            // Each function throws a different type, but the catch hands it on as a plain
            // std::exception. The message must therefore be chosen from the object's real type.
            falha();
        } catch (const std::exception& ex) {
            EXPECT_EQ(falha_do_emulador(ex, "linux/pcsx2"), "Não foi possível baixar o emulador PCSX2. Verifique a internet e tente de novo.");
        }
    }
}

TEST_F(EmuladorLinux, PackageWithoutRoomOnTheDiskSaysSoWithItsSizes) {
    teste::CatalogoFalso cat;
    // The package holds a file of 4 MiB (4 << 20 bytes) and the disk below has 1 MiB (1 << 20), so
    // the content cannot fit whatever the size of the zip.
    pacote(cat, teste::zip_em_memoria({{"pcsx2-qt", "#!/bin/sh\nexit 0\n"}, {"grande.bin", std::string(4 << 20, '\0')}}));
    teste::DiscoPequeno disco(raiz() / "emulators-linux", 1 << 20);
    // Where the small disk cannot be set up the test is skipped with the reason, instead of
    // failing for something that is not the installer's doing.
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    // Only the start of the message is fixed: the sizes that follow depend on the disk.
    const std::string inicio =
        "Não há espaço para instalar o emulador PCSX2 em " + (raiz() / "emulators-linux").string() + ": ";
    std::string falha;
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        rodar_olhando(janela, [&] {
            const std::string t = texto(janela.texto());
            // rfind with position 0 can match only at the very start, so this asks whether the
            // text begins with inicio.
            if (t.rfind(inicio, 0) != 0) return;
            falha = t;
            comando({janela.botao_cancelar(), "invoke"});
        });
        return janela.resultado();
    };
    fechar_avisos();
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    // The words between the two sizes; finding them shows that the message gives both the free
    // space and the space to be freed. If the failure never showed, falha is empty and this fails.
    EXPECT_NE(falha.find(" livres. Libere pelo menos "), std::string::npos) << falha;
}

TEST_F(EmuladorLinux, ClosingTheWindowAfterAFailureCancelsWithoutANotice) {
    teste::CatalogoFalso cat;
    pacote(cat, teste::zip_em_memoria({{"leia.txt", "sem executável"}}));
    bool falhou = false;
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        const std::string esperado = i18n::t("download.emulator_other", {{"name", install::nome_de_exibicao(pasta)},
                                                                         {"erro", "emulador PCSX2: o pacote baixado não tem executável"}});
        rodar_olhando(janela, [&] {
            // falhou keeps the close request from being sent a second time.
            if (falhou || texto(janela.texto()) != esperado) return;
            falhou = true;
            // The inner command asks Tk which handler is registered for closing the window and the
            // outer one runs it, just as the window manager's close button would.
            comando({comando({"wm", "protocol", janela.caminho(), "WM_DELETE_WINDOW"})});
        });
        return janela.resultado();
    };
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    EXPECT_TRUE(falhou);
    // The player has already read the failure in the window and closed it, so no second notice
    // about a missing emulator may follow. fechar_avisos is not called here: a notice would have
    // nobody to close it.
    EXPECT_EQ(log().find("aviso:"), std::string::npos) << log();
}

TEST_F(EmuladorLinux, CancelledFetchFailsTheCheckWithoutANotice) {
    teste::CatalogoFalso cat;
    pacote(cat, std::string(4 << 20, 'z'));
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        // Closes the window before its loop starts. The 4 MiB served are no valid zip, but the
        // fetch is given up before that could matter.
        comando({comando({"wm", "protocol", janela.caminho(), "WM_DELETE_WINDOW"})});
        janela.rodar();
        return janela.resultado();
    };
    // A cancelled fetch still means the game must not start, even though nothing is announced.
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    EXPECT_EQ(log().find("aviso:"), std::string::npos) << log();
}

}  // namespace
}  // namespace tavix::runner
