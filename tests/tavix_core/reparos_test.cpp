/*
 * Exercises the checks and repairs that reconcile three records of a game: its files on disk, its
 * database row and its gamelist.xml entry. Each test builds a mismatch, or a healthy state, in a
 * temporary installation, calls the functions and then reads disk, list and database back. Repairs
 * return counts, and several are run a second time expecting zero, which shows that the first run
 * settled the matter. Checks return messages and must change nothing.
 */
#include "tavix_core/reparos.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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
    // Adds one game to a console and marks it installed at the given path. replace_games takes the
    // whole list, so the games already there are listed again, by file name only, before the new
    // one is appended. The tests rely on replace_games keeping the installed state of games listed
    // again: they install several in a row and expect the earlier ones to be installed still.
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

// Reads the gamelist.xml from disk again and returns the entry's child elements as tag and text.
// The path must be spelled as in the list, "./" included. With no match the map is empty, so a
// later at() throws and fails the test.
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

// A game is forgotten only if its console folder is present and its own file is missing. An absent
// folder or an unmounted card says nothing about the game.
TEST_F(Reparos, EsqueceSoOQueSumiuComOConsoleNoDisco) {
    const fs::path sd = paths::system_dir("gba");
    instalar("gba", "Fica.gba", sd / "Fica.gba");
    instalar("gba", "Sumiu.gba", sd / "Sumiu.gba");
    // Only this file is written, so Sumiu.gba is registered as installed but has never existed on
    // disk. The write also creates the console folder that is renamed below.
    teste::escrever_arquivo(sd / "Fica.gba", "rom");

    // A card under a mount root that is not mounted: its disk does not answer.
    instalar("gba", "Cartao.gba", "/run/media/tavix-cartao-ausente/gba/Cartao.gba");

    fs::rename(sd, sd.parent_path() / "fora");  // the console folder is gone: an unplugged disk
    EXPECT_EQ(reparos::esquecer_instalados_sumidos("gba"), 0);
    EXPECT_TRUE(db::get_game("gba", "Sumiu.gba")->installed);

    // With the folder back, three games are registered and two have no file, yet the count is 1:
    // Sumiu.gba is forgotten and the card's game is kept.
    fs::rename(sd.parent_path() / "fora", sd);
    EXPECT_EQ(reparos::esquecer_instalados_sumidos("gba"), 1);
    EXPECT_TRUE(db::get_game("gba", "Cartao.gba")->installed);
    // Forgetting clears the recorded path along with the installed flag, while the row itself
    // stays in the database.
    const auto sumiu = db::get_game("gba", "Sumiu.gba");
    EXPECT_FALSE(sumiu->installed);
    EXPECT_EQ(sumiu->real_path, std::nullopt);
    EXPECT_TRUE(db::get_game("gba", "Fica.gba")->installed);
}

TEST_F(Reparos, ArteDevolvidaEEntradaDoLancadorReaparece) {
    const fs::path sd = paths::system_dir("ps5");
    // In a batch file %~dp0 expands to the script's own folder, so this launcher enters the "jogo"
    // folder beside it, which the next line creates.
    teste::escrever_arquivo(sd / "Corrida" / "Corrida.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Corrida" / "jogo" / "Corrida.exe", std::string(100, 'x'));
    teste::escrever_arquivo(sd / "Luta" / "Luta.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Luta" / "jogo" / "Luta.exe", std::string(100, 'x'));
    // A second script in the same folder: reviving Luta must pick Luta.bat and leave this one
    // hidden.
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

    // Corrida's name and image now have to be found under its launcher's path,
    // ./Corrida/Corrida.bat, instead of the vanished ./Corrida.exe.
    EXPECT_EQ(reparos::reparar_arte_orfa("ps5"), 1);
    const auto c = entrada(sd, "./Corrida/Corrida.bat");
    EXPECT_EQ(c.at("name"), "Corrida");
    EXPECT_EQ(c.at("image"), "./images/c.png");

    // One entry is revived, the launcher's. It loses its hidden mark, and its name changes from
    // "Luta (stub)" to "Luta".
    EXPECT_EQ(reparos::reviver_entradas_dos_instalados("ps5"), 1);
    const auto l = entrada(sd, "./Luta/Luta.bat");
    EXPECT_EQ(l.at("name"), "Luta");
    EXPECT_EQ(l.count("hidden"), 0u);
    EXPECT_EQ(entrada(sd, "./Luta/unins000.bat").at("hidden"), "true");

    // Second passes find nothing left to do, so the repairs can run repeatedly without counting
    // the same game again.
    EXPECT_EQ(reparos::reparar_arte_orfa("ps5"), 0);
    EXPECT_EQ(reparos::reviver_entradas_dos_instalados("ps5"), 0);
    EXPECT_EQ(reparos::esconder_lixo_dos_instalados("ps5"), 0);  // nothing can be hidden here
}

TEST_F(Reparos, LancadorQuebradoReescrito) {
    const fs::path sd = paths::system_dir("windows");
    // The launcher enters "antigo", which does not exist, while the game sits in "jogo". The
    // repair has to find the real folder and rewrite the cd line.
    teste::escrever_arquivo(sd / "Nave" / "Nave.bat", "cd /d \"%~dp0antigo\"\r\nstart Nave.exe\r\n");
    teste::escrever_arquivo(sd / "Nave" / "jogo" / "Nave.exe", std::string(100, 'x'));
    teste::escrever_arquivo(sd / "Ok" / "Ok.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Ok" / "jogo" / "Ok.exe", std::string(100, 'x'));
    // Only Nave counts; Ok's launcher already enters an existing folder.
    EXPECT_EQ(reparos::reparar_lancadores("windows"), 1);
    EXPECT_NE(teste::ler_arquivo(sd / "Nave" / "Nave.bat").find("cd /d \"%~dp0jogo\""), std::string::npos);
    EXPECT_EQ(reparos::reparar_lancadores("windows"), 0);
    EXPECT_EQ(reparos::reparar_lancadores("gba"), 0);  // file consoles have no launchers
}

// One console holds many defects at once, so the test pins down the wording and order of the
// findings as well as what must stay unreported.
TEST_F(Reparos, ConferirDaNomeACadaDefeitoSemMudarNada) {
    const fs::path sd = paths::system_dir("windows");
    teste::escrever_arquivo(sd / "Solta" / "Solta.exe", std::string(100, 's'));  // not registered
    // No expected message names Esqueleto: a skeleton on disk is not taken for an unregistered
    // game.
    fakeroms::create_fake_rom(sd / "Esqueleto" / "Esqueleto.exe");             // a skeleton
    teste::escrever_arquivo(sd / "Quebrado" / "Quebrado.bat", "cd /d \"%~dp0antigo\"\r\nstart q.exe\r\n");
    teste::escrever_arquivo(sd / "Quebrado" / "a.cmd", "echo\r\n");  // after "Quebrado.bat" in name order
    teste::escrever_arquivo(sd / "Escondido" / "Escondido.exe", std::string(100, 'e'));
    instalar("windows", "Quebrado.zip", sd / "Quebrado");
    instalar("windows", "Escondido.zip", sd / "Escondido");
    // Registered as installed, but no folder is ever created for it, which leads to the "não está
    // mais no disco" finding.
    instalar("windows", "Sumido.zip", sd / "Sumido");
    // Four of these entries name files that are not on disk: Morto.exe, velho.exe, SemCapa.exe and
    // Nunca.exe. The dead-entry finding still counts only one, so a missing file alone is not
    // enough to be counted.
    const std::string lista =
        "<gameList>"
        "<game><path>./Quebrado/Quebrado.bat</path><name>Quebrado</name></game>"
        "<game><path>./Escondido/Escondido.exe</path><name>Escondido</name><hidden>true</hidden></game>"
        "<game><path>./Morto/Morto.exe</path><name>Morto</name></game>"
        "<game><path>./Escondido/velho.exe</path><name>Velho</name><hidden>true</hidden></game>"
        "<game><path>./SemCapa.exe</path><name>Sem capa</name><marquee>./m.png</marquee></game>"
        "<game><path>./Nunca.exe</path><name>Nunca baixado</name></game>"
        "</gameList>";
    teste::escrever_arquivo(sd / "gamelist.xml", lista);
    // Of the five items in TEMP, only the finished archive and the folder with content are
    // reported. The partial download, its job file and the empty folder are not, and the
    // upper-case .PART shows that the suffix is matched regardless of case.
    teste::escrever_arquivo(sd / "TEMP" / "Baixado.7z", "x");
    teste::escrever_arquivo(sd / "TEMP" / "Meio.7z.PART", "x");
    teste::escrever_arquivo(sd / "TEMP" / "Meio.7z.tavixjob", "{}");
    teste::escrever_arquivo(sd / "TEMP" / "Extraido" / "jogo.exe", "x");
    fs::create_directories(sd / "TEMP" / "Vazia");

    auto achados = reparos::conferir_lista();
    // An ASSERT because the slices below take begin() + 6, which is only valid if the vector is
    // long enough. The eight are six findings in fixed order plus two from TEMP.
    ASSERT_EQ(achados.size(), 8u);
    const std::vector<std::string> fixos(achados.begin(), achados.begin() + 6);
    EXPECT_EQ(fixos, (std::vector<std::string>{
                         "windows: o atalho de “Quebrado” aponta para uma pasta que não existe — o jogo não abre",
                         "windows: “Solta” está no disco e não aparece na sua lista de jogos",
                         "windows: 1 item(ns) da lista não abrem (apontam para arquivo que não existe)",
                         "windows: 1 jogo(s) instalado(s) perderam a capa",
                         "windows: “Escondido” está instalado e não aparece no EmulationStation",
                         "windows: “Sumido” aparece como instalado e não está mais no disco",
                     }));
    // TEMP's lines come in its listing order.
    std::vector<std::string> resto(achados.begin() + 6, achados.end());
    // Directory listing order is unspecified, so these two are sorted before the comparison.
    std::sort(resto.begin(), resto.end());
    EXPECT_EQ(resto, (std::vector<std::string>{
                         "windows: “Baixado.7z” está baixado em TEMP e não foi guardado — clicar no jogo baixaria de novo",
                         "windows: “Extraido” está baixado em TEMP e não foi guardado — clicar no jogo baixaria de novo",
                     }));
    // The check only reports: the list is the same byte for byte, and Sumido is still marked
    // installed below.
    EXPECT_EQ(teste::ler_arquivo(sd / "gamelist.xml"), lista);
    // Windows is the only console with anything to report, so checking it alone gives the same
    // findings as checking them all.
    EXPECT_EQ(reparos::conferir_lista("windows"), achados);
    EXPECT_TRUE(db::get_game("windows", "Sumido.zip")->installed);
}

TEST_F(Reparos, GamelistIlegivelEApontadoENuncaReescrito) {
    const fs::path sd = paths::system_dir("ps4");
    teste::escrever_arquivo(sd / "Corrida" / "Corrida.exe", std::string(100, 'c'));
    teste::escrever_arquivo(sd / "Luta" / "Luta.exe", std::string(100, 'l'));
    instalar("ps4", "Corrida.zip", sd / "Corrida");
    instalar("ps4", "Luta.zip", sd / "Luta");
    // Not well-formed XML: <hidden> is never closed before </game>, and </gameList> is missing.
    const std::string quebrada = "<gameList><game><path>./Corrida/Corrida.exe</path><hidden>true</game>";
    teste::escrever_arquivo(sd / "gamelist.xml", quebrada);

    // The unreadable list is reported first, then each installed game as not showing. That
    // includes Corrida, whose path does appear in the broken text.
    EXPECT_EQ(reparos::conferir_lista("ps4"),
              (std::vector<std::string>{"ps4: a lista do console (gamelist.xml) está ilegível",
                                        "ps4: “Corrida” está instalado e não aparece no EmulationStation",
                                        "ps4: “Luta” está instalado e não aparece no EmulationStation"}));
    const auto r = reparos::reparar_lista();
    // Equal to a default-constructed result, so no repair of any kind was counted; the file's text
    // is unchanged too.
    EXPECT_EQ(r, reparos::ReparosDaLista{});
    EXPECT_EQ(teste::ler_arquivo(sd / "gamelist.xml"), quebrada);
}

// The counterpart of the defect tests: a sound installation yields no finding, no repair and no
// write to the list.
TEST_F(Reparos, InstalacaoSaudavelNaoTemAchadoNemEscrita) {
    const fs::path sd = paths::system_dir("ps5");
    teste::escrever_arquivo(sd / "Corrida" / "Corrida.bat", "cd /d \"%~dp0jogo\"\r\n");
    teste::escrever_arquivo(sd / "Corrida" / "jogo" / "Corrida.exe", std::string(100, 'x'));
    instalar("ps5", "Corrida.zip", sd / "Corrida");
    instalar("ps5", "Nave.zip", sd / "Nave");
    // instalar() always marks the game installed, so the flag is taken back here. With the
    // skeleton and list entry below, Nave is a known game that has not been downloaded, which is a
    // healthy state.
    db::set_game_installed("ps5", "Nave.zip", false);
    fakeroms::create_fake_rom(sd / "Nave" / "Nave.exe");
    teste::escrever_arquivo(sd / "gamelist.xml",
                            "<gameList>"
                            "<game><path>./Corrida/Corrida.bat</path><name>Corrida</name></game>"
                            "<game><path>./Nave/Nave.exe</path><name>Nave</name></game>"
                            "</gameList>");
    teste::escrever_arquivo(sd / "TEMP" / "Nave.7z.part", "x");
    // Comparing the text would miss a rewrite with identical content; the modification time
    // reveals it.
    const auto antes = fs::last_write_time(sd / "gamelist.xml");

    EXPECT_EQ(reparos::conferir_lista(), std::vector<std::string>{});
    std::vector<std::string> chamados;
    // The callback receives the console and its own counts. It runs for ps5 even though nothing
    // was repaired there.
    const auto r = reparos::reparar_lista([&](const std::string& s, const reparos::ReparosDaLista& c) {
        chamados.push_back(s);
        EXPECT_EQ(c.total(), 0) << s;
    });
    EXPECT_EQ(r.total(), 0);
    EXPECT_EQ(chamados, std::vector<std::string>{"ps5"});
    EXPECT_EQ(fs::last_write_time(sd / "gamelist.xml"), antes);
}

// Only the installed-games search walks the file consoles; the check and the ordinary
// repair keep to the folder consoles, in name order.
TEST_F(Reparos, ConsolesDeArquivoSoNaProcura) {
    const fs::path gba = paths::system_dir("gba");
    // The two gba cases: Sumiu is marked installed without a file, and Achado is marked not
    // installed although Achado.gba is on disk. Its recorded path, outro.gba, does not exist, so
    // the game has to be found by name.
    instalar("gba", "Sumiu.zip", gba / "Sumiu.gba");
    instalar("gba", "Achado.zip", gba / "outro.gba");
    db::set_game_installed("gba", "Achado.zip", false);
    teste::escrever_arquivo(gba / "Achado.gba", std::string(100, 'a'));

    const fs::path win = paths::system_dir("windows");
    teste::escrever_arquivo(win / "Nave" / "Nave.bat", "cd /d \"%~dp0antigo\"\r\n");
    teste::escrever_arquivo(win / "Nave" / "jogo" / "Nave.exe", std::string(100, 'x'));
    // leiame.exe is never written, so its entry is the dead one that the repair counts.
    teste::escrever_arquivo(win / "gamelist.xml",
                            "<gameList><game><path>./Nave/Nave.bat</path><name>Nave</name></game>"
                            "<game><path>./Nave/leiame.exe</path><name>Leia</name></game></gameList>");
    instalar("windows", "Nave.zip", win / "Nave");
    const fs::path ps4 = paths::system_dir("ps4");
    // The registered name has a space and the folder does not, so adoption must match "Luta
    // Final.zip" to "LutaFinal". The row starts as not installed.
    db::replace_games("ps4", {db::EntradaJogo{"Luta Final.zip", {}, {}, false, {}}});
    teste::escrever_arquivo(ps4 / "LutaFinal" / "LutaFinal.exe", std::string(100, 'l'));

    // ps4 comes before windows, and neither of the gba mismatches appears.
    EXPECT_EQ(reparos::conferir_lista(),
              (std::vector<std::string>{"ps4: “LutaFinal” está no disco e não aparece na sua lista de jogos",
                                        "windows: o atalho de “Nave” aponta para uma pasta que não existe — o jogo não abre",
                                        "windows: 1 item(ns) da lista não abrem (apontam para arquivo que não existe)"}));

    std::vector<std::pair<std::string, reparos::ReparosDaLista>> chamados;
    auto anotar = [&](const std::string& s, const reparos::ReparosDaLista& c) { chamados.emplace_back(s, c); };
    // The result sums the consoles: the adoption comes from ps4, the launcher and the dead entry
    // from windows. Nothing is forgotten because gba is not visited, as its two unchanged rows
    // confirm below.
    auto r = reparos::reparar_lista(anotar);
    EXPECT_EQ(r.adotados, 1);
    EXPECT_EQ(r.lancadores, 1);
    EXPECT_EQ(r.entradas_mortas, 1);
    EXPECT_EQ(r.esquecidos, 0);
    ASSERT_EQ(chamados.size(), 2u);
    EXPECT_EQ(chamados[0].first, "ps4");
    EXPECT_EQ(chamados[0].second.adotados, 1);
    EXPECT_EQ(chamados[1].first, "windows");
    EXPECT_EQ(chamados[1].second.lancadores, 1);
    EXPECT_TRUE(db::get_game("gba", "Sumiu.zip")->installed);
    EXPECT_FALSE(db::get_game("gba", "Achado.zip")->installed);
    // One repair pass clears every finding listed above, and the adopted game does not turn into a
    // new one.
    EXPECT_EQ(reparos::conferir_lista(), std::vector<std::string>{});

    chamados.clear();
    // The search reports ps4 and windows again and then gba, hence index 2. Both counts belong to
    // gba, since the folder consoles were settled by the previous pass.
    r = reparos::procurar_jogos_no_disco(anotar);
    EXPECT_EQ(r.esquecidos, 1);
    EXPECT_EQ(r.adotados, 1);
    ASSERT_EQ(chamados.size(), 3u);
    EXPECT_EQ(chamados[2].first, "gba");
    EXPECT_EQ(chamados[2].second.esquecidos, 1);
    EXPECT_EQ(chamados[2].second.adotados, 1);
    EXPECT_FALSE(db::get_game("gba", "Sumiu.zip")->installed);
    const auto achado = db::get_game("gba", "Achado.zip");
    EXPECT_TRUE(achado->installed);
    // Adoption replaces the stale outro.gba path with the file actually found.
    EXPECT_EQ(achado->real_path, (gba / "Achado.gba").string());
}

// Games installed on a card named in the "roms_dir" setting stay installed while the card
// is not mounted, even though the default ROMs folder holds console folders meanwhile.
TEST_F(Reparos, CartaoDesmontadoNaoEsqueceNada) {
    teste::PastaTemporaria cartao("tavix-cartao");
    // A subfolder stands for the card's content, so it can be removed without touching the
    // temporary folder that owns it.
    const fs::path roms = cartao.caminho() / "roms";
    fs::create_directories(roms);
    db::set_setting("roms_dir", roms.string());
    // While the configured folder exists, roms_dir() returns it; the fallback checked further down
    // depends on it being gone.
    ASSERT_EQ(paths::roms_dir(), roms);
    teste::escrever_arquivo(roms / "gba" / "Jogo.gba", std::string(100, 'j'));
    teste::escrever_arquivo(roms / "ps4" / "Luta" / "Luta.exe", std::string(100, 'l'));
    instalar("gba", "Jogo.zip", roms / "gba" / "Jogo.gba");
    instalar("ps4", "Luta.zip", roms / "ps4" / "Luta");

    // Removing the folder plays the part of unmounting. The setting still names it, but roms_dir()
    // now answers with the default folder.
    fs::remove_all(roms);
    ASSERT_EQ(paths::roms_dir(), paths::DEFAULT_ROMS_DIR);
    // These skeletons create gba and ps4 folders under the default root. A test for "the console
    // folder exists" would therefore pass, although the installed games live elsewhere.
    fakeroms::create_fake_rom(paths::DEFAULT_ROMS_DIR / "gba" / "Jogo.zip");
    fakeroms::create_fake_rom(paths::DEFAULT_ROMS_DIR / "ps4" / "Luta" / "Luta.exe");

    const auto r = reparos::procurar_jogos_no_disco();
    EXPECT_EQ(r.esquecidos, 0);
    EXPECT_TRUE(db::get_game("gba", "Jogo.zip")->installed);
    EXPECT_TRUE(db::get_game("ps4", "Luta.zip")->installed);

    db::set_setting("roms_dir", "");  // no card configured: what left the default folder goes
    // Both recorded paths still point into the removed folder. The same two games that were kept
    // above are now forgotten, which shows that the setting was what held them.
    EXPECT_EQ(reparos::procurar_jogos_no_disco().esquecidos, 2);
}
