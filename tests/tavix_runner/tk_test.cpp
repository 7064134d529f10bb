// The keyboard in the runner's windows, on an X server of this process's own (the keyboard's
// focus is its alone), with real key presses (xdotool): nothing but the window gives it the
// focus.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_x.hpp"

namespace tavix::runner {
namespace {

namespace proc = plataforma::linux;
using tk::comando;

const bool servidor_proprio = teste::servidor_x_proprio();

class Teclado : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        if (!servidor_proprio) GTEST_SKIP() << "no X server of its own";
        teste::InstalacaoTemporaria::SetUp();
    }
    // Runs the events until `condicao` holds, for 10 s at most; its last answer.
    static bool ate(const std::function<bool()>& condicao) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!condicao() && std::chrono::steady_clock::now() < limite) {
            comando({"update"});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condicao();
    }
    // Real key presses, to whichever window has the keyboard's focus.
    static void teclas(const std::vector<std::string>& nomes) {
        proc::OpcoesProcesso op;
        op.argv = {"xdotool", "key"};
        op.argv.insert(op.argv.end(), nomes.begin(), nomes.end());
        ASSERT_EQ(proc::executar(op, std::chrono::seconds(30)).termino.codigo, 0);
    }
};

// Each question and notice of the runner, as it appears, has the keyboard's focus on its
// first button, and Enter (or the keypad's) presses it; Tab moves to the next one.
TEST_F(Teclado, EachQuestionAndNoticeAnswersEnterOnItsFocusedButton) {
    struct Caso {
        const char* nome;
        std::vector<std::string> teclas;
        // Builds the window; the answer goes to the string it is given.
        std::function<std::unique_ptr<tk::Janela>(std::string&)> montar;
        std::string esperada;
    };
    const auto pergunta_de_manter = [](std::string& resposta) {
        auto j = std::make_unique<tk::Janela>(420, ALTURA_MANTER);
        show_keep_discard_dialog(
            *j, "ps2", "Jogo.iso.7z", paths::temp_dir("ps2") / "Jogo.iso" / "Jogo.iso",
            [&resposta](const std::optional<i18n::Frase>&) { resposta = "manter"; },
            [&resposta] { resposta = "descartar"; });
        return j;
    };
    const std::vector<Caso> casos = {
        {"notice", {"Return"}, [](std::string&) { return std::make_unique<AvisoWindow>("Falta o Proton", "texto"); },
         "fechada"},
        {"not found", {"KP_Enter"}, [](std::string&) { return std::make_unique<NotFoundWindow>("Jogo.zip"); },
         "fechada"},
        {"game in another window", {"Return"},
         [](std::string&) {
             auto j = std::make_unique<tk::Janela>(LARGURA_OCUPADO, ALTURA_OCUPADO);
             montar_ocupado(*j, Ocupacao::aberto);
             return j;
         },
         "fechada"},
        {"keep question", {"Return"}, pergunta_de_manter, "manter"},
        {"keep question, Tab", {"Tab", "Return"}, pergunta_de_manter, "descartar"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        std::string resposta;
        auto janela = c.montar(resposta);
        ASSERT_TRUE(ate([&] { return comando({"winfo", "viewable", janela->caminho()}) == "1"; }));
        comando({"update"});
        ASSERT_NO_FATAL_FAILURE(teclas(c.teclas));
        EXPECT_TRUE(ate([&] { return janela->fechada() || !resposta.empty(); }));
        if (janela->fechada() && resposta.empty()) resposta = "fechada";
        EXPECT_EQ(resposta, c.esperada);
    }
}

// After play the keep question appears in the window that was hidden meanwhile. A Tab pressed
// the moment it is on screen (a poll of the screen that presses at once, as a player who
// knows the question does) is never lost: Enter then discards, never keeps by accident.
TEST_F(Teclado, TheKeepQuestionKeepsAFirstTabPressedAsItAppears) {
    for (int vez = 0; vez < 8; ++vez) {
        SCOPED_TRACE(vez);
        std::string resposta;
        tk::Janela janela(420, ALTURA_MANTER);
        janela.botao("abrir", "Abrir", 120, 36, tk::CARD2, tk::BORDER, 11, false, [] {});
        janela.focar(janela.filho("abrir_caixa.abrir"));
        ASSERT_TRUE(ate([&] { return comando({"winfo", "viewable", janela.caminho()}) == "1"; }));
        janela.esconder();  // the game runs
        ASSERT_TRUE(ate([&] { return comando({"winfo", "viewable", janela.caminho()}) == "0"; }));
        // Presses Tab as soon as a TAVIX window is on screen.
        proc::OpcoesProcesso op;
        op.argv = {"sh", "-c",
                   "until xdotool search --onlyvisible --name '^TAVIX$' >/dev/null 2>&1; do :; done; xdotool key Tab"};
        proc::Processo tab(op);
        show_keep_discard_dialog(
            janela, "ps2", "Jogo.iso.7z", paths::temp_dir("ps2") / "Jogo.iso" / "Jogo.iso",
            [&resposta](const std::optional<i18n::Frase>&) { resposta = "manter"; },
            [&resposta] { resposta = "descartar"; });
        ASSERT_TRUE(ate([&] { return tab.verificar().has_value(); }));
        ASSERT_NO_FATAL_FAILURE(teclas({"Return"}));
        EXPECT_TRUE(ate([&] { return !resposta.empty(); }));
        EXPECT_EQ(resposta, "descartar");
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace tavix::runner
