// The window of what a game left running, in-process, on an X server of this process's own
// (the keyboard's focus is its alone): the game is a real watched process, its leftovers real
// processes, and the keys real key presses (xdotool).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_runner/restantes.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_x.hpp"

namespace {

// Started by the tests below as one of the game's leftovers: names itself with PR_SET_NAME
// and waits to be ended. Before the X server below, so that such a copy never starts one.
const int como_restante = [] {
    if (const char* nome = std::getenv("TAVIX_NOME_PROPRIO")) {
        ::prctl(PR_SET_NAME, nome);
        while (true) ::pause();
    }
    return 0;
}();

const bool servidor_proprio = tavix::teste::servidor_x_proprio();

}  // namespace

namespace tavix::runner {
namespace {

namespace fs = std::filesystem;
namespace proc = plataforma::linux;
using tk::comando;

class Restantes : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        if (!servidor_proprio) GTEST_SKIP() << "no X server of its own";
        teste::InstalacaoTemporaria::SetUp();
    }
    void TearDown() override {
        if (jogo) {
            jogo->sinalizar_restantes(SIGKILL);
            jogo->esperar(std::chrono::seconds(30));
        }
    }
    // A game whose own process ended at once, leaving what `script` started running; its
    // window opens at once.
    void jogar(const std::string& script) {
        proc::OpcoesProcesso op;
        op.argv = {"sh", "-c", script + "\nexit 0\n"};
        op.vigiar_descendentes = true;
        jogo = std::make_unique<proc::Processo>(op);
        ASSERT_TRUE(jogo->esperar_filho().restam);
        janela = std::make_unique<RestantesWindow>();
        mostrar_restantes(*janela, *jogo, [this] { terminou = true; });
    }
    // Runs the window's events until `condicao` holds, for 30 s at most; its last answer.
    bool ate(const std::function<bool()>& condicao) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condicao() && std::chrono::steady_clock::now() < limite) {
            comando({"update"});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condicao();
    }
    void por_um_tempo(std::chrono::milliseconds quanto) {
        const auto fim = std::chrono::steady_clock::now() + quanto;
        ate([&] { return std::chrono::steady_clock::now() >= fim; });
    }
    // A real key press, to whichever window has the keyboard's focus.
    static void tecla(const std::string& nome) {
        proc::OpcoesProcesso op;
        op.argv = {"xdotool", "key", nome};
        ASSERT_EQ(proc::executar(op, std::chrono::seconds(30)).termino.codigo, 0) << nome;
    }
    int numero(const std::vector<std::string>& c) { return std::stoi(comando(c)); }
    std::string log() const { return teste::ler_arquivo(paths::LOG_FILE); }

    std::unique_ptr<proc::Processo> jogo;
    std::unique_ptr<RestantesWindow> janela;
    bool terminou = false;
};

// Leftovers that named themselves with line breaks are named on one line, and the window
// keeps the question, both buttons and the controller line whole inside it.
TEST_F(Restantes, NamesWithLineBreaksReadOnOneLineAndTheButtonsStayInside) {
    const std::string eu = fs::read_symlink("/proc/self/exe").string();
    std::string script;
    for (const char* nome : {"a\nb\nc\nd\ne\nf\ng\nh", "i\nj\nk\nl\nm\nn\no\np", "q\nr\ns\nt\nu\nv\nw\nx",
                             "1\n2\n3\n4\n5\n6\n7\n8"}) {
        script += "TAVIX_NOME_PROPRIO='" + std::string(nome) + "' '" + eu + "' &\n";
    }
    ASSERT_NO_FATAL_FAILURE(jogar(script));
    const std::string nomes = rotulo_restantes(*janela);
    ASSERT_TRUE(ate([&] {
        const std::string texto = comando({nomes, "cget", "-text"});
        return texto.find("a b c d e f g h") != std::string::npos && texto.find("1 2 3 4 5 6 7 8") != std::string::npos;
    })) << comando({nomes, "cget", "-text"});
    EXPECT_EQ(comando({nomes, "cget", "-text"}).find('\n'), std::string::npos);
    comando({"update"});

    const std::string w = janela->caminho();
    const int fundo = numero({"winfo", "rooty", w}) + numero({"winfo", "height", w});
    for (const std::string& parte :
         {janela->filho("pergunta"), botao_encerrar(*janela), botao_esperar(*janela), janela->filho("dica")}) {
        SCOPED_TRACE(parte);
        EXPECT_EQ(comando({"winfo", "ismapped", parte}), "1");
        EXPECT_LE(numero({"winfo", "rooty", parte}) + numero({"winfo", "height", parte}), fundo);
        EXPECT_GE(numero({"winfo", "height", parte}), numero({"winfo", "reqheight", parte}));
    }
    EXPECT_LE(numero({"winfo", "height", w}), numero({"winfo", "screenheight", w}));

    comando({botao_encerrar(*janela), "invoke"});
    EXPECT_TRUE(ate([&] { return terminou; })) << log();
}

// The player moves the focus to "keep waiting" the moment the window appears and waits a
// little before Enter: the window never takes the focus back, and Enter keeps the processes.
TEST_F(Restantes, TabThenEnterAsTheWindowAppearsKeepsWaiting) {
    ASSERT_NO_FATAL_FAILURE(jogar("sleep 600 &"));
    ASSERT_TRUE(ate([&] { return comando({"winfo", "viewable", janela->caminho()}) == "1"; }));
    comando({"update"});
    ASSERT_NO_FATAL_FAILURE(tecla("Tab"));
    por_um_tempo(std::chrono::milliseconds(700));  // the window's polls, every 250 ms
    EXPECT_EQ(comando({"focus"}), botao_esperar(*janela));
    ASSERT_NO_FATAL_FAILURE(tecla("Return"));
    EXPECT_TRUE(ate([&] { return log().find("o jogador escolheu continuar esperando") != std::string::npos; }))
        << log();
    por_um_tempo(std::chrono::milliseconds(700));
    EXPECT_FALSE(terminou);
    EXPECT_EQ(jogo->restantes().size(), 1u);
    EXPECT_EQ(log().find("encerrando os processos"), std::string::npos) << log();
}

}  // namespace
}  // namespace tavix::runner
