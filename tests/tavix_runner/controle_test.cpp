// The dialogs' controller poll over a scripted XInput-shaped reader.
#include <gtest/gtest.h>

#include <mutex>

#include "tavix_runner/controle.hpp"
#include "tavix_runner/janelas.hpp"

namespace tavix::runner {
namespace {

// Answers the scripted states in order, then repeats the last one.
LeitorXInput roteiro(std::vector<std::optional<EstadoXInput>> estados) {
    auto dados = std::make_shared<std::pair<std::mutex, std::vector<std::optional<EstadoXInput>>>>();
    dados->second = std::move(estados);
    auto i = std::make_shared<std::size_t>(0);
    return [dados, i](int controle) -> std::optional<EstadoXInput> {
        EXPECT_EQ(controle, 0);
        std::lock_guard<std::mutex> trava(dados->first);
        auto e = dados->second[std::min(*i, dados->second.size() - 1)];
        ++*i;
        return e;
    };
}

TEST(Controle, NoXInputLibraryHereStartsNothing) {
    EXPECT_FALSE(carregar_xinput());
    AvisoWindow janela("t", "x");
    EXPECT_FALSE(start_gamepad(janela, [] {}, [] {}, std::make_shared<extractor::Evento>()));
}

TEST(Controle, HeldButtonIsIgnoredThenANewPressAnswers) {
    struct Caso {
        std::uint16_t botao;
        std::string esperado;
    };
    for (const Caso& c : {Caso{XINPUT_A, "manter"}, Caso{XINPUT_B, "descartar"}}) {
        SCOPED_TRACE(c.esperado);
        AvisoWindow janela("t", "x");
        std::string resposta;
        auto parar = std::make_shared<extractor::Evento>();
        // A still held from the game (both buttons), a failed read, release, then the press.
        auto leitor = roteiro({EstadoXInput{1, XINPUT_A | XINPUT_B}, std::nullopt,
                               EstadoXInput{2, 0}, EstadoXInput{3, 0}, EstadoXInput{4, c.botao}});
        ASSERT_TRUE(start_gamepad(
            janela,
            [&] {
                resposta = "manter";
                janela.fechar();
            },
            [&] {
                resposta = "descartar";
                janela.fechar();
            },
            parar, leitor));
        janela.rodar();
        EXPECT_EQ(resposta, c.esperado);
        EXPECT_TRUE(parar->is_set());
    }
}

}  // namespace
}  // namespace tavix::runner
