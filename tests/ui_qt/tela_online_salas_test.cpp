// The room list's pure rules: the quick-create short name and the choice of quick-create
// games. The list itself is exercised inside the online page (tela_online_pagina_test).
#include "ui_qt/tela_online_salas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tavix;

TEST(NomeCurto, CortesEmPontosDeCodigo) {
    struct Caso {
        const char* nome;
        const char* curto;
    };
    for (const Caso& c : {
             Caso{"The King of Fighters '98", "KOF '98"},
             Caso{"Street Fighter II - Champion Edition", "Street Fighter II"},
             Caso{"Metal Slug X - Super Vehicle-001", "Metal Slug X"},
             Caso{"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQR…"},  // 25 characters
             Caso{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},       // exactly 20 stay
             Caso{"Super Mario World 2 Yoshi", "Super Mario World…"},     // trailing space dropped
             Caso{"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀…"},
             Caso{"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
         })
        EXPECT_EQ(ui::_nome_curto(QString::fromUtf8(c.nome)), QString::fromUtf8(c.curto)) << c.nome;
}

online::JogoOnline jogo(const std::string& sistema, const std::string& arquivo, bool instalado = false) {
    online::JogoOnline j;
    j.sistema = sistema;
    j.arquivo = arquivo;
    j.nome = arquivo;
    j.core = "core";
    j.instalado = instalado;
    return j;
}

std::vector<std::string> arquivos(const std::vector<online::JogoOnline>& v) {
    std::vector<std::string> r;
    for (const auto& j : v) r.push_back(j.arquivo);
    return r;
}

TEST(RapidasEscolha, CincoInstaladosDepoisUmPorConsoleLivre) {
    // Seven installed recommended games on two consoles, and games to download on those
    // consoles and on a third: the first five installed, then one from the free console.
    std::vector<online::JogoOnline> rec = {
        jogo("snes", "d1"), jogo("snes", "a1", true), jogo("megadrive", "a2", true), jogo("snes", "a3", true),
        jogo("megadrive", "a4", true), jogo("snes", "a5", true), jogo("snes", "a6", true), jogo("megadrive", "a7", true),
        jogo("gba", "d2"), jogo("gba", "d3"),
    };
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, rec)),
              (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "d2"}));

    // Without a free console there is no sixth.
    rec.pop_back();
    rec.pop_back();
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, rec)).size(), 5u);

    // Installed is also known from the installed list; nothing installed: one per console.
    std::vector<online::JogoOnline> nada = {jogo("snes", "x1"), jogo("snes", "x2"), jogo("nes", "x3"), jogo("gba", "x4")};
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, nada)), (std::vector<std::string>{"x1", "x3", "x4"}));
    const auto r = ui::_escolher_rapidas({jogo("snes", "x2", true)}, nada);
    EXPECT_EQ(arquivos(r), (std::vector<std::string>{"x2", "x3", "x4"}));
    EXPECT_TRUE(r[0].instalado);
    EXPECT_FALSE(r[1].instalado);
}

}  // namespace
