// The hand-over's end in-process: a window standing in for the download window, a ps2 game
// complete in TEMP with its job `ready`, and a fake PCSX2 in the emulators folder. The keep
// dialog is answered with Tk's `invoke` or a scripted controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/restantes.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/pasta_so_leitura.hpp"

namespace tavix::runner {
namespace {

using teste::escrever_arquivo;
using teste::ler_arquivo;
using tk::comando;

const std::string FILE_ = "Jogo.iso.7z";

class Lancar : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        ::setenv("HOME", raiz().c_str(), 1);
        ::setenv("PATH", "/usr/bin:/bin", 1);
        db::EntradaJogo e;
        e.file = FILE_;
        e.name = "Jogo";
        e.size = 100;
        db::replace_games("ps2", {e});
        db::upsert_system("ps2", 1);
        emulador("exit 0\n");
        preparar();
    }
    // The game complete in TEMP, its fake ROM on the shelf, keep mode `ask`.
    void preparar() {
        fs::remove(sd() / "Jogo.iso");
        fs::remove(iniciado());
        fakeroms::ensure_fake_rom(sd(), "ps2", FILE_);
        escrever_arquivo(copia(), "imagem do jogo");
        db::upsert_download("ps2", FILE_, {{"state", std::string(db::STATE_READY)}});
        db::set_game_installed("ps2", FILE_, false);
        modo(db::KEEP_ASK);
        dialogo_visto = false;
        erros.clear();
    }
    fs::path sd() const { return paths::system_dir("ps2"); }
    fs::path copia() const { return paths::temp_dir("ps2") / "Jogo.iso" / "Jogo.iso"; }
    fs::path iniciado() const { return raiz() / "iniciado.txt"; }
    std::string log() const { return ler_arquivo(paths::LOG_FILE); }
    void emulador(const std::string& corpo) {
        const fs::path p = raiz() / "emulators-linux/pcsx2/pcsx2-qt";
        escrever_arquivo(p, "#!/bin/sh\necho \"$@\" > '" + iniciado().string() + "'\n" + corpo);
        fs::permissions(p, fs::perms::owner_all);
    }
    void modo(const std::string& m) { db::set_keep_mode("ps2", m); }
    fs::path trava_do_emulador() const { return raiz() / "emulators-linux" / ".download" / "pcsx2.trava"; }
    // Tries an update of the emulator: the refusal, or "" when it went ahead.
    static std::string atualizar_emulador() {
        try {
            install::install_emulator("linux/pcsx2", "pcsx2-linux.zip", std::nullopt);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    static constexpr const char* EMULADOR_EM_USO =
        "O PCSX2 está aberto em um jogo e não pode ser atualizado agora. Feche o jogo e tente atualizar o "
        "PCSX2 de novo.";

    // Hands the game over inside the stand-in window's loop and runs it by hand, calling
    // `olhar` between events until the window closes.
    void entregar(bool so_baixar, const std::function<void()>& olhar = [] {},
                  bool ja_guardado = false) {
        PedidoDownload pedido;
        pedido.sistema = "ps2";
        pedido.es_system = "ps2";
        pedido.storage_file = FILE_;
        pedido.rom = sd() / "Jogo.iso";
        pedido.so_baixar = so_baixar;
        janela = std::make_unique<tk::Janela>(460, 230);
        Entrega e{pedido, *janela, copia(), "cdn", std::nullopt, ja_guardado,
                  [this](const i18n::Frase& m) {
                      erros.push_back(m.na_lingua);
                      visivel_no_erro = comando({"wm", "state", janela->caminho()});
                      janela->fechar();
                  }};
        janela->postar([&e] { lancar(e); });
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!janela->fechada() && std::chrono::steady_clock::now() < limite) {
            comando({"update"});
            if (!janela->fechada()) olhar();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(janela->fechada()) << "the window never closed\n" << log();
    }
    // Presses a dialog button once it shows.
    std::function<void()> apertar(std::string (*botao)(const tk::Janela&)) {
        return [this, botao] {
            const std::string b = botao(*janela);
            if (comando({"winfo", "exists", b}) == "1") {
                dialogo_visto = true;
                comando({b, "invoke"});
            }
        };
    }
    bool colocado() const {
        return fs::is_regular_file(sd() / "Jogo.iso") && !fakeroms::is_fake(sd() / "Jogo.iso");
    }

    std::unique_ptr<tk::Janela> janela;
    std::vector<std::string> erros;
    std::string visivel_no_erro;
    bool dialogo_visto = false;
};

TEST_F(Lancar, AskModeDialogKeepsOrDiscardsByTheButtonPressed) {
    struct Caso {
        std::string nome;
        std::string (*botao)(const tk::Janela&);
        bool mantido;
    };
    for (const Caso& c : {Caso{"keep", botao_manter, true}, Caso{"discard", botao_descartar, false}}) {
        SCOPED_TRACE(c.nome);
        preparar();
        entregar(false, apertar(c.botao));
        EXPECT_TRUE(dialogo_visto);
        EXPECT_TRUE(fs::exists(iniciado()));
        EXPECT_EQ(colocado(), c.mantido);
        EXPECT_EQ(fakeroms::is_fake(sd() / "Jogo.iso"), !c.mantido);
        EXPECT_FALSE(fs::exists(copia()));
        EXPECT_EQ(db::get_game("ps2", FILE_)->installed, c.mantido);
        EXPECT_EQ(db::get_download("ps2", FILE_).has_value(), c.mantido);
    }
}

TEST_F(Lancar, SystemWithoutARowAsks) {
    db::delete_system("ps2");
    entregar(false, apertar(botao_manter));
    EXPECT_TRUE(dialogo_visto);
    EXPECT_TRUE(colocado());
}

TEST_F(Lancar, DialogTextsAndSize) {
    std::string fim, nome, pergunta, manter, descartar, dica, largura, altura;
    int fim_da_dica = 0;
    entregar(false, [&] {
        const std::string b = botao_manter(*janela);
        if (comando({"winfo", "exists", b}) != "1") return;
        const std::string w = janela->caminho();
        comando({"update"});
        fim = comando({w + ".fim", "cget", "-text"});
        nome = comando({w + ".nome", "cget", "-text"});
        pergunta = comando({w + ".pergunta", "cget", "-text"});
        manter = comando({b, "cget", "-text"});
        descartar = comando({botao_descartar(*janela), "cget", "-text"});
        dica = comando({w + ".dica", "cget", "-text"});
        largura = comando({"winfo", "width", w});
        altura = comando({"winfo", "height", w});
        // The controller line as laid out: where its text ends, at its natural height.
        fim_da_dica = std::stoi(comando({"winfo", "y", w + ".dica"})) +
                      std::stoi(comando({"winfo", "reqheight", w + ".dica"}));
        janela->fechar();  // closed with no answer
    });
    EXPECT_EQ(fim, "Jogo encerrado!");
    EXPECT_EQ(nome, "Jogo");
    EXPECT_EQ(pergunta, "Deseja manter a ROM?");
    EXPECT_EQ(manter, "💾  MANTER");
    EXPECT_EQ(descartar, "🗑  DESCARTAR");
    EXPECT_EQ(dica, "🎮  A = Manter   |   B = Descartar");
    EXPECT_EQ(largura, "420");
    EXPECT_EQ(altura, std::to_string(ALTURA_MANTER));
    // The controller line is whole inside the window, not cut at its bottom.
    EXPECT_GT(fim_da_dica, 0);
    EXPECT_LE(fim_da_dica, ALTURA_MANTER);
    // No answer: the copy and its ready job stay for the next run.
    EXPECT_TRUE(fs::exists(copia()));
    EXPECT_EQ(db::get_download("ps2", FILE_)->state, db::STATE_READY);
    EXPECT_TRUE(fakeroms::is_fake(sd() / "Jogo.iso"));
}

TEST_F(Lancar, ButtonStillHeldFromTheGameDoesNotAnswerReleaseThenAKeeps) {
    auto leituras = std::make_shared<std::pair<std::mutex, std::vector<std::uint16_t>>>();
    const std::vector<std::uint16_t> roteiro = {XINPUT_A, XINPUT_A, XINPUT_A, 0, 0, XINPUT_A};
    fonte_do_controle() = [leituras, roteiro]() -> std::optional<LeitorXInput> {
        return LeitorXInput([leituras, roteiro](int) -> std::optional<EstadoXInput> {
            std::lock_guard<std::mutex> t(leituras->first);
            auto& lidas = leituras->second;
            std::uint16_t b = roteiro[std::min(lidas.size(), roteiro.size() - 1)];
            lidas.push_back(b);
            return EstadoXInput{static_cast<std::uint32_t>(lidas.size()), b};
        });
    };
    entregar(false);
    EXPECT_TRUE(colocado()) << log();
    std::lock_guard<std::mutex> t(leituras->first);
    // The answer came from the press after the release, not from the held button.
    EXPECT_GE(leituras->second.size(), 6u);
    EXPECT_EQ(leituras->second.back(), XINPUT_A);
}

TEST_F(Lancar, EmulatorEndingWithOneAfterTwentySecondsIsAPlayAndTheQuestionFollows) {
    // The wait's clock moves 20 s between its two readings.
    auto leituras = std::make_shared<int>(0);
    const auto base = std::chrono::steady_clock::now();
    detail::relogio() = [leituras, base] {
        return base + std::chrono::seconds((*leituras)++ == 0 ? 0 : 20);
    };
    emulador("exit 1\n");
    entregar(false, apertar(botao_descartar));
    EXPECT_TRUE(dialogo_visto);
    EXPECT_TRUE(erros.empty());
    EXPECT_EQ(codigo_de_saida().load(), 0);
    EXPECT_NE(log().find("FIM ps2 rc=1 20s\n"), std::string::npos) << log();
}

TEST_F(Lancar, QuickExitShowsTheReasonAndDecidesNothing) {
    emulador("exit 127\n");
    entregar(false);
    ASSERT_EQ(erros.size(), 1u) << log();
    EXPECT_NE(erros[0].find("127"), std::string::npos) << erros[0];
    EXPECT_EQ(visivel_no_erro, "normal");
    EXPECT_EQ(codigo_de_saida().load(), 3);
    EXPECT_TRUE(fs::exists(copia()));
    EXPECT_EQ(db::get_download("ps2", FILE_)->state, db::STATE_READY);
    EXPECT_TRUE(fakeroms::is_fake(sd() / "Jogo.iso"));
}

TEST_F(Lancar, FailedExecShowsTheErrorViewWithItsText) {
    const fs::path p = raiz() / "emulators-linux/pcsx2/pcsx2-qt";
    escrever_arquivo(p, "#!/nao/existe/sh\n");
    fs::permissions(p, fs::perms::owner_all);
    entregar(false);
    ASSERT_EQ(erros.size(), 1u) << log();
    EXPECT_FALSE(erros[0].empty());
    EXPECT_EQ(visivel_no_erro, "normal");
    EXPECT_NE(log().find("lançamento falhou: "), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(copia()));
}

TEST_F(Lancar, ModesForeverAndTempAndDownloadOnlyDecideWithoutAsking) {
    struct Caso {
        std::string nome;
        std::string modo;
        bool so_baixar;
        bool mantido;
        bool abriu;
    };
    for (const Caso& c : {Caso{"forever", db::KEEP_FOREVER, false, true, true},
                          Caso{"temp", db::KEEP_TEMP, false, false, true},
                          Caso{"download-only with temp", db::KEEP_TEMP, true, true, false}}) {
        SCOPED_TRACE(c.nome);
        preparar();
        modo(c.modo);
        entregar(c.so_baixar, apertar(botao_descartar));
        EXPECT_FALSE(dialogo_visto);
        EXPECT_EQ(fs::exists(iniciado()), c.abriu);
        EXPECT_EQ(colocado(), c.mantido);
        EXPECT_FALSE(fs::exists(copia()));
        auto row = db::get_game("ps2", FILE_);
        EXPECT_EQ(row->installed, c.mantido);
        if (c.mantido) {
            EXPECT_EQ(row->real_path, (sd() / "Jogo.iso").string());
        }
    }
}

// A keep after play that fails tells the player in the window that the game was not kept,
// and why, and the run ends with exit code 1: a copy gone during play (a clearing of TEMP),
// asked or kept by the mode, and a shelf that refuses the move, the copy then left in TEMP.
TEST_F(Lancar, AKeepThatFailsSaysSoAndWhyAndTheRunEndsWithOne) {
    struct Caso {
        std::string nome;
        std::string modo;
        bool copia_some;
        std::string erro;  // its start
    };
    const std::string sumiu = "O jogo não foi mantido: a cópia do jogo não está mais em " + copia().string() + ".";
    const std::vector<Caso> casos = {
        {"asked, the copy gone", db::KEEP_ASK, true, sumiu},
        {"kept by the mode, the copy gone", db::KEEP_FOREVER, true, sumiu},
        {"asked, the shelf refuses", db::KEEP_ASK, false, "O jogo não foi mantido: "},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        preparar();
        modo(c.modo);
        emulador(c.copia_some ? "rm -rf '" + copia().parent_path().string() + "'\nexit 0\n" : "exit 0\n");
        codigo_de_saida() = 0;
        std::unique_ptr<teste::PastaSoLeitura> so_leitura;
        entregar(false, [&] {
            if (dialogo_visto || comando({"winfo", "exists", botao_manter(*janela)}) != "1") return;
            if (!c.copia_some) so_leitura = std::make_unique<teste::PastaSoLeitura>(sd());
            apertar(botao_manter)();
        });
        if (so_leitura && !so_leitura->indisponivel().empty()) GTEST_SKIP() << so_leitura->indisponivel();
        so_leitura.reset();
        ASSERT_EQ(erros.size(), 1u) << log();
        EXPECT_EQ(erros[0].rfind(c.erro, 0), 0u) << erros[0];
        EXPECT_GT(erros[0].size(), std::string("O jogo não foi mantido: ").size()) << erros[0];
        EXPECT_EQ(visivel_no_erro, "normal");
        EXPECT_EQ(codigo_de_saida().load(), 1);
        EXPECT_FALSE(colocado());
        EXPECT_EQ(fs::exists(copia()), !c.copia_some);
    }
    codigo_de_saida() = 0;
}

// A keep that fails says, in the player's language, what stood in the way and what to do, and
// where the game is now (still in TEMP, opened from there next time): never the library's own
// words nor a Portuguese cause inside an English or Spanish sentence.
TEST_F(Lancar, AFailedKeepSaysTheCauseAndWhereTheGameIsInThePlayersLanguage) {
    struct Lingua {
        const char* codigo;
        std::string inicio, ja_existe, so_leitura, onde;
    };
    const fs::path jogo = sd() / "Jogo.iso";
    const std::vector<Lingua> linguas = {
        {"en", "The game was not kept: ",
         "there is already a game at " + jogo.string() + ", and nothing was replaced. Move or rename that item.",
         "is read-only. Make that disk writable or choose another games folder.",
         " It is still in " + copia().string() +
             " and opens from there next time; when you finish playing, it can be kept again."},
        {"es", "El juego no se mantuvo: ",
         "ya hay un juego en " + jogo.string() + ", y no se reemplazó nada. Mueva o cambie el nombre de ese elemento.",
         "es de solo lectura. Permita la escritura en ese disco o elija otra carpeta de juegos.",
         " Sigue en " + copia().string() +
             " y se abre desde allí la próxima vez; al terminar de jugar, se puede mantener de nuevo."},
    };
    for (const auto& l : linguas) {
        for (const bool so_leitura : {false, true}) {
            SCOPED_TRACE(std::string(l.codigo) + (so_leitura ? " read-only shelf" : " a game in the way"));
            i18n::set_language(l.codigo);
            preparar();
            modo(db::KEEP_FOREVER);
            if (!so_leitura) escrever_arquivo(jogo, "outro jogo, de verdade");
            std::unique_ptr<teste::PastaSoLeitura> trava;
            if (so_leitura) {
                trava = std::make_unique<teste::PastaSoLeitura>(sd());
                if (!trava->indisponivel().empty()) {
                    trava.reset();
                    continue;
                }
            }
            codigo_de_saida() = 0;
            entregar(false);
            trava.reset();
            ASSERT_EQ(erros.size(), 1u) << log();
            const std::string& m = erros[0];
            if (so_leitura) {
                EXPECT_EQ(m.rfind(l.inicio, 0), 0u) << m;
                EXPECT_NE(m.find(l.so_leitura + l.onde), std::string::npos) << m;
            } else {
                EXPECT_EQ(m, l.inicio + l.ja_existe + l.onde);
            }
            for (const char* cru : {"filesystem error", "file system", "já existe", "Permission denied"})
                EXPECT_EQ(m.find(cru), std::string::npos) << cru << ": " << m;
            EXPECT_EQ(codigo_de_saida().load(), 1);
            EXPECT_TRUE(fs::exists(copia()));
            fs::remove(jogo);
        }
    }
    i18n::set_language("pt");
    codigo_de_saida() = 0;
}

TEST_F(Lancar, AlreadyKeptBeforeTheLaunchClosesAfterPlay) {
    entregar(false, apertar(botao_descartar), true);
    EXPECT_FALSE(dialogo_visto);
    EXPECT_TRUE(fs::exists(iniciado()));
    EXPECT_TRUE(fs::exists(copia()));  // nothing placed or discarded here
}

// The download took its time: right before the launch the runner asks again whether the
// emulator is being updated or misses data an update left in its stash. Either stops the
// launch with its reason in the error view and decides nothing: the game stays in TEMP.
TEST_F(Lancar, TheChecksBeforeTheLaunchAreAskedAgainAfterTheDownload) {
    const fs::path trabalho = raiz() / "emulators-linux" / ".download";
    const fs::path guarda = trabalho / "pcsx2.userdata";
    struct Caso {
        std::string nome;
        std::function<std::shared_ptr<void>()> preparar;  // the state; released at the end
        std::string erro;
    };
    const std::vector<Caso> casos = {
        {"update running",
         [&]() -> std::shared_ptr<void> {
             fs::create_directories(trabalho);
             auto t = std::make_shared<trava::Trava>(trabalho / "pcsx2.trava");
             EXPECT_TRUE(t->tentar());
             return t;
         },
         "O PCSX2 está sendo atualizado agora. Espere a atualização terminar e abra o jogo de novo."},
        {"data in a stash",
         [&]() -> std::shared_ptr<void> {
             escrever_arquivo(guarda / "memcards" / "Mcd001.ps2", "meu cartao");
             return nullptr;
         },
         "Os saves e as configurações do PCSX2 de uma atualização ainda não voltaram para a pasta dele: estão em " +
             guarda.string() + ". Confira se a pasta " + (raiz() / "emulators-linux" / "pcsx2").string() +
             " aceita gravação e abra o jogo de novo."},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        preparar();
        fs::remove_all(guarda);
        const auto estado = c.preparar();
        entregar(false);
        ASSERT_EQ(erros.size(), 1u) << log();
        EXPECT_EQ(erros[0], c.erro);
        EXPECT_FALSE(fs::exists(iniciado()));
        EXPECT_TRUE(fs::exists(copia()));
        EXPECT_EQ(db::get_download("ps2", FILE_)->state, db::STATE_READY);
    }
}

// From the launch to the emulator's exit the game holds its emulator: an update tried while
// it plays is refused at once; once it has exited the hold is gone.
TEST_F(Lancar, AnUpdateWhileTheGamePlaysIsRefusedAtOnce) {
    const fs::path solta = raiz() / "solta";
    const fs::path da_trava = trava_do_emulador();
    emulador("while [ ! -e '" + solta.string() + "' ]; do sleep 0.02; done\nexit 0\n");
    preparar();
    std::optional<std::string> recusa;
    std::optional<trava::Modo> durante;
    entregar(false, [&] {
        if (fs::exists(iniciado()) && !recusa) {
            durante = trava::ocupada_como(da_trava);
            recusa = atualizar_emulador();
            escrever_arquivo(solta, "");
        }
        apertar(botao_manter)();
    });
    EXPECT_EQ(durante, trava::Modo::compartilhada);
    EXPECT_EQ(recusa, EMULADOR_EM_USO);
    EXPECT_TRUE(dialogo_visto);
    EXPECT_EQ(trava::ocupada_como(da_trava), std::nullopt);
    EXPECT_TRUE(colocado());
}

// A launcher that starts the game in the background and exits at once, with or without
// leaving the session: the game holds its emulator (an update is refused), and the post-play
// steps (the FIM line, the saves' backup, the keep question) wait until its last process has
// ended.
TEST_F(Lancar, AGameThatOutlivesItsLauncherHoldsTheEmulatorUntilItsLastProcessEnds) {
    const fs::path libera = raiz() / "libera";
    const fs::path save = raiz() / "save";
    const fs::path jogo = raiz() / "jogo";
    const fs::path da_trava = trava_do_emulador();
    ASSERT_EQ(::mkfifo(libera.c_str(), 0600), 0);
    escrever_arquivo(jogo, "#!/bin/sh\nread x < '" + libera.string() + "'\necho salvo > '" + save.string() + "'\n");
    fs::permissions(jogo, fs::perms::owner_all);
    for (const std::string lancar : {"", "setsid "}) {
        SCOPED_TRACE(lancar.empty() ? "in the background" : "with setsid");
        emulador(lancar + "'" + jogo.string() + "' &\nexit 0\n");
        preparar();
        fs::remove(save);
        const std::size_t antes = log().size();
        auto novo_no_log = [&](const std::string& texto) {
            return log().find(texto, antes) != std::string::npos;
        };
        bool liberado = false;
        bool pergunta_cedo = false;
        bool fim_cedo = true;
        std::optional<trava::Modo> durante;
        std::optional<std::string> recusa;
        // The game ends once it reads a line from its pipe.
        auto liberar = [&] {
            const int fd = ::open(libera.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::write(fd, "x\n", 2), 2);
            ::close(fd);
            liberado = true;
        };
        entregar(false, [&] {
            if (liberado) {
                apertar(botao_manter)();
            } else if (comando({"winfo", "exists", botao_manter(*janela)}) == "1") {
                pergunta_cedo = true;
                liberar();
            } else if (novo_no_log("o emulador saiu (rc=0) e o jogo segue em outros processos")) {
                fim_cedo = novo_no_log("FIM ps2");
                durante = trava::ocupada_como(da_trava);
                recusa = atualizar_emulador();
                liberar();
            }
        });
        EXPECT_FALSE(pergunta_cedo) << "the keep question came while the game still ran";
        EXPECT_FALSE(fim_cedo);
        EXPECT_EQ(durante, trava::Modo::compartilhada);
        EXPECT_EQ(recusa, EMULADOR_EM_USO);
        EXPECT_EQ(ler_arquivo(save), "salvo\n");
        EXPECT_TRUE(novo_no_log("FIM ps2 rc=0 ")) << log();
        EXPECT_TRUE(dialogo_visto);
        EXPECT_EQ(trava::ocupada_como(da_trava), std::nullopt);
        EXPECT_TRUE(colocado());
    }
}

// Processes a game leaves running past its emulator's exit (a helper started with setsid
// that ignores SIGTERM, a reporter that obeys it) are put to the player after the grace, in
// the window: named, with "end them" first and focused. Nothing ends before the answer;
// Enter ends them all (SIGKILL for what ignored SIGTERM), and the keep question follows.
TEST_F(Lancar, WhatTheGameLeftRunningIsPutToThePlayerAndEnterEndsIt) {
    detail::graca_dos_restantes() = std::chrono::milliseconds(300);
    const fs::path ajudante = raiz() / "ajudante";
    const fs::path pid_ajudante = raiz() / "ajudante.pid";
    escrever_arquivo(ajudante, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pid_ajudante.string() +
                                   "'\nwhile :; do sleep 0.05; done\n");
    fs::permissions(ajudante, fs::perms::owner_all);
    const fs::path relatorio = raiz() / "relatorio";
    const fs::path pid_relatorio = raiz() / "relatorio.pid";
    fs::copy_file("/bin/sleep", relatorio);
    emulador("setsid '" + ajudante.string() + "' &\n'" + relatorio.string() + "' 600 &\necho $! > '" +
             pid_relatorio.string() + "'\nexit 0\n");
    // Whatever the outcome, nothing the game left outlives the test (a leftover holding the
    // test's output open would hold the whole run): each is known by its identity, taken
    // while it runs, so an id the kernel gave to another process since is never signalled.
    struct Recolhe {
        std::vector<trava::Identidade> restantes;
        ~Recolhe() {
            for (const auto& r : restantes)
                if (trava::viva(r)) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
        }
    } recolhe;

    std::string nomes, foco, estado_ao_perguntar;
    bool vivo_ao_perguntar = false;
    bool pressionado = false;
    std::optional<std::chrono::steady_clock::time_point> quando;
    entregar(false, [&] {
        if (comando({"winfo", "exists", botao_manter(*janela)}) == "1") {
            apertar(botao_manter)();
            return;
        }
        if (pressionado || comando({"winfo", "exists", botao_encerrar(*janela)}) != "1") return;
        const std::string n = comando({rotulo_restantes(*janela), "cget", "-text"});
        if (n.find("ajudante") == std::string::npos || n.find("relatorio") == std::string::npos) return;
        if (recolhe.restantes.size() < 2) {
            recolhe.restantes.clear();
            for (const fs::path& p : {pid_ajudante, pid_relatorio}) {
                std::error_code ec;
                const std::string id = fs::exists(p, ec) ? ler_arquivo(p) : std::string();
                if (id.empty() || id.back() != '\n') continue;  // not written whole yet
                if (const auto r = trava::identidade_de(std::stoll(id))) recolhe.restantes.push_back(*r);
            }
        }
        if (!quando) quando = std::chrono::steady_clock::now();
        // Left alone for a while, the window ends nothing.
        if (std::chrono::steady_clock::now() - *quando < std::chrono::milliseconds(1500)) return;
        nomes = n;
        foco = comando({"focus", "-lastfor", janela->caminho()});
        estado_ao_perguntar = comando({"wm", "state", janela->caminho()});
        vivo_ao_perguntar = fs::exists(pid_ajudante) &&
                            ::kill(std::stoi(ler_arquivo(pid_ajudante)), 0) == 0;
        pressionado = true;
        // The key goes where the keyboard is: without a window manager, wherever the pointer
        // happens to be, so the display's focus is put on the window first (the window's own
        // focus, read above, stays as the runner set it).
        const std::string alvo = foco.empty() ? janela->caminho() : foco;
        comando({"focus", "-force", alvo});
        comando({"event", "generate", alvo, "<Return>"});
    });
    // The helper's own short naps ("sleep") may be named too.
    EXPECT_EQ(nomes.rfind("Ainda abertos: ajudante, relatorio", 0), 0u) << nomes;
    EXPECT_EQ(foco, botao_encerrar(*janela));
    EXPECT_EQ(estado_ao_perguntar, "normal");
    EXPECT_TRUE(vivo_ao_perguntar);
    EXPECT_TRUE(dialogo_visto) << log();
    EXPECT_TRUE(colocado());
    EXPECT_NE(log().find("encerrando os processos que o jogo deixou"), std::string::npos) << log();
    EXPECT_NE(log().find("(SIGKILL)"), std::string::npos) << log();
    EXPECT_NE(log().find("FIM ps2 rc=0 "), std::string::npos) << log();
    EXPECT_EQ(codigo_de_saida().load(), 0);
    detail::graca_dos_restantes() = std::chrono::milliseconds(8000);
}

// "Keep waiting" puts the window out of the way and ends nothing; once the game's last
// process ends by itself, the keep question follows in the same window.
TEST_F(Lancar, KeepWaitingEndsNothingAndTheQuestionFollowsTheLastEnd) {
    detail::graca_dos_restantes() = std::chrono::milliseconds(300);
    const fs::path ajudante = raiz() / "ajudante";
    const fs::path solta = raiz() / "solta";
    const fs::path fim = raiz() / "fim";
    escrever_arquivo(ajudante, "#!/bin/sh\nwhile [ ! -e '" + solta.string() + "' ]; do sleep 0.05; done\necho > '" +
                                   fim.string() + "'\n");
    fs::permissions(ajudante, fs::perms::owner_all);
    emulador("setsid '" + ajudante.string() + "' &\nexit 0\n");

    std::string estado_depois;
    bool esperou = false;
    entregar(false, [&] {
        if (comando({"winfo", "exists", botao_manter(*janela)}) == "1") {
            apertar(botao_manter)();
            return;
        }
        if (!esperou && comando({"winfo", "exists", botao_esperar(*janela)}) == "1") {
            esperou = true;
            comando({botao_esperar(*janela), "invoke"});
            comando({"update"});
            estado_depois = comando({"wm", "state", janela->caminho()});
            escrever_arquivo(solta, "");
        }
    });
    EXPECT_TRUE(esperou) << log();
    EXPECT_EQ(estado_depois, "normal");  // still on screen, lowered out of the way
    EXPECT_NE(log().find("o jogador escolheu continuar esperando"), std::string::npos) << log();
    EXPECT_TRUE(fs::exists(fim)) << "the helper was ended";
    EXPECT_TRUE(dialogo_visto) << log();
    EXPECT_TRUE(colocado());
    EXPECT_EQ(log().find("encerrando os processos"), std::string::npos) << log();
    detail::graca_dos_restantes() = std::chrono::milliseconds(8000);
}

}  // namespace
}  // namespace tavix::runner
