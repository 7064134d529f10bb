#include "tavix_core/pacote_parceiro.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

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
    EXPECT_EQ(pacote_parceiro::alvo_do_lancador(d / "sumiu.bat"), std::nullopt);
}

TEST(Lancador, ReparaSoLancadorCujaPastaSumiu) {
    teste::PastaTemporaria t;
    const fs::path d = t.caminho() / "Corrida";
    teste::escrever_arquivo(d / "jogo" / "bin" / "Corrida.exe", std::string(2048, 'x'));
    teste::escrever_arquivo(d / "jogo" / "bin" / "unins000.exe", std::string(4096, 'x'));

    // Target exists: untouched.
    const std::string bom = "@echo off\r\ncd /d \"%~dp0jogo\\bin\"\r\nstart /wait \"\" \"Corrida.exe\"\r\n";
    teste::escrever_arquivo(d / "Corrida.bat", bom);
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
    EXPECT_EQ(novo, pacote_parceiro::detail::modelo_bat("jogo\\bin", "Corrida.exe"));
    EXPECT_NE(novo.find("\r\ncd /d \"%~dp0jogo\\bin\"\r\nstart /wait \"\" \"Corrida.exe\"\r\n"), std::string::npos);
    EXPECT_EQ(std::count(novo.begin(), novo.end(), '\n'), 13);
    EXPECT_EQ(pacote_parceiro::alvo_do_lancador(d / "Corrida.bat"), d / "jogo" / "bin");
    EXPECT_EQ(pacote_parceiro::reparar_lancador(d), std::nullopt);  // fixed now
}
