#include "tavix_core/reparos.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

class Reparos : public teste::InstalacaoTemporaria {
protected:
    void instalar(const std::string& s, const std::string& file, const fs::path& real) {
        db::EntradaJogo e;
        e.file = file;
        auto atuais = db::games_for_system(s);
        std::vector<db::EntradaJogo> todas;
        for (const auto& j : atuais) {
            db::EntradaJogo x;
            x.file = j.file;
            todas.push_back(x);
        }
        todas.push_back(e);
        db::replace_games(s, todas);
        db::set_game_installed(s, file, true, 10, real.string());
    }
};

std::map<std::string, std::string> entrada(const fs::path& sd, const std::string& caminho) {
    std::map<std::string, std::string> r;
    auto l = gamelist::ler(gamelist::caminho(sd));
    for (auto g : l.raiz().children("game")) {
        if (gamelist::caminho_da_entrada(g) != caminho) continue;
        for (auto c : g.children()) r[c.name()] = gamelist::texto(c);
    }
    return r;
}

}  // namespace

TEST_F(Reparos, EsqueceSoOQueSumiuComOConsoleNoDisco) {
    const fs::path sd = paths::system_dir("gba");
    instalar("gba", "Fica.gba", sd / "Fica.gba");
    instalar("gba", "Sumiu.gba", sd / "Sumiu.gba");
    teste::escrever_arquivo(sd / "Fica.gba", "rom");

    fs::rename(sd, sd.parent_path() / "fora");  // the console folder is gone: an unplugged disk
    EXPECT_EQ(reparos::esquecer_instalados_sumidos("gba"), 0);
    EXPECT_TRUE(db::get_game("gba", "Sumiu.gba")->installed);

    fs::rename(sd.parent_path() / "fora", sd);
    EXPECT_EQ(reparos::esquecer_instalados_sumidos("gba"), 1);
    const auto sumiu = db::get_game("gba", "Sumiu.gba");
    EXPECT_FALSE(sumiu->installed);
    EXPECT_EQ(sumiu->real_path, std::nullopt);
    EXPECT_TRUE(db::get_game("gba", "Fica.gba")->installed);
}

TEST_F(Reparos, ArteDevolvidaEEntradaDoLancadorReaparece) {
    const fs::path sd = paths::system_dir("ps5");
    teste::escrever_arquivo(sd / "Corrida" / "Corrida.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Corrida" / "jogo" / "Corrida.exe", std::string(100, 'x'));
    teste::escrever_arquivo(sd / "Luta" / "Luta.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Luta" / "jogo" / "Luta.exe", std::string(100, 'x'));
    teste::escrever_arquivo(sd / "Luta" / "unins000.bat", "x");
    instalar("ps5", "Corrida.zip", sd / "Corrida");
    instalar("ps5", "Luta.zip", sd / "Luta");
    // Corrida's entry still names the fake ROM that is gone; Luta's entries are all hidden.
    teste::escrever_arquivo(
        sd / "gamelist.xml",
        "<gameList>"
        "<game><path>./Corrida.exe</path><name>Corrida</name><image>./images/c.png</image></game>"
        "<game><path>./Luta/Luta.bat</path><name>Luta (stub)</name><hidden>true</hidden></game>"
        "<game><path>./Luta/unins000.bat</path><name>unins</name><hidden>true</hidden></game>"
        "</gameList>");

    EXPECT_EQ(reparos::reparar_arte_orfa("ps5"), 1);
    const auto c = entrada(sd, "./Corrida/Corrida.bat");
    EXPECT_EQ(c.at("name"), "Corrida");
    EXPECT_EQ(c.at("image"), "./images/c.png");

    EXPECT_EQ(reparos::reviver_entradas_dos_instalados("ps5"), 1);
    const auto l = entrada(sd, "./Luta/Luta.bat");
    EXPECT_EQ(l.at("name"), "Luta");
    EXPECT_EQ(l.count("hidden"), 0u);
    EXPECT_EQ(entrada(sd, "./Luta/unins000.bat").at("hidden"), "true");

    EXPECT_EQ(reparos::reparar_arte_orfa("ps5"), 0);
    EXPECT_EQ(reparos::reviver_entradas_dos_instalados("ps5"), 0);
    EXPECT_EQ(reparos::esconder_lixo_dos_instalados("ps5"), 0);  // nothing can be hidden here
}

TEST_F(Reparos, LancadorQuebradoReescrito) {
    const fs::path sd = paths::system_dir("windows");
    teste::escrever_arquivo(sd / "Nave" / "Nave.bat", "cd /d \"%~dp0antigo\"\r\nstart Nave.exe\r\n");
    teste::escrever_arquivo(sd / "Nave" / "jogo" / "Nave.exe", std::string(100, 'x'));
    teste::escrever_arquivo(sd / "Ok" / "Ok.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Ok" / "jogo" / "Ok.exe", std::string(100, 'x'));
    EXPECT_EQ(reparos::reparar_lancadores("windows"), 1);
    EXPECT_NE(teste::ler_arquivo(sd / "Nave" / "Nave.bat").find("cd /d \"%~dp0jogo\""), std::string::npos);
    EXPECT_EQ(reparos::reparar_lancadores("windows"), 0);
    EXPECT_EQ(reparos::reparar_lancadores("gba"), 0);  // file consoles have no launchers
}
