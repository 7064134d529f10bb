/*
 * Drives the shelf functions against a temporary installation: matching a name and size to a
 * console's catalogue rows, moving gamelist entries to an installed launcher, registering installs
 * and handling PS3 folders and images. The matching tests first fill the console's rows, then
 * check answers against tables or against casar_varrendo, a linear scan that states the same rules
 * without an index. The install tests lay down fake ROMs, real files and a gamelist before the
 * call, then read disk, XML and database back. Threads appear where per-thread connections or
 * index state matter, and are joined before their results are read.
 */
#include "tavix_core/prateleira.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;

namespace {

// Adds nothing to the base fixture except the suite name. The key tests use plain TEST instead,
// since they work on strings alone and need no installation.
class Prateleira : public teste::InstalacaoTemporaria {};

// The default size is 1 and not 0, because the match treats a size of 0 as unknown.
db::EntradaJogo jogo(const std::string& file, std::int64_t size = 1) {
    return db::EntradaJogo{file, std::nullopt, size, false, std::nullopt};
}

// The nodes returned are handles into the document held by l, so the list has to outlive them.
std::vector<pugi::xml_node> entradas(const gamelist::Lista& l) {
    std::vector<pugi::xml_node> r;
    for (auto g : l.raiz().children("game")) r.push_back(g);
    return r;
}

}  // namespace

TEST(PrateleiraChaves, ChaveToleranteEEspremida) {
    struct {
        const char *nome, *norm;
    } casos[] = {
        {"Mega-Man X (Europe) [!]", "mega man x"},
        {"  Jogo: O Retorno!! ", "jogo o retorno"},
        {"Ação (Brasil) (Rev 1)", "a o"},  // an accented letter becomes a space
        {"(USA)[b]", ""},
        {"Sonic & Knuckles (v1.1)", "sonic knuckles"},
        {"abre (sem fecha", "abre sem fecha"},
    };
    // Closed tags are dropped, other punctuation turns into spaces, runs of spaces collapse and
    // the ends are trimmed: "Mega-Man X (Europe) [!]" gives "mega man x". An unclosed parenthesis
    // counts as punctuation, so the words after it stay in the key. A name made of tags alone
    // gives an empty key.
    for (const auto& c : casos) EXPECT_EQ(prateleira::norm_key(c.nome), c.norm) << c.nome;
    EXPECT_EQ(prateleira::squash_key("Star Quest"), "starquest");
    // Unlike norm_key, this key keeps accented letters and the text inside tags, so "(USA)"
    // contributes "usa" here.
    EXPECT_EQ(prateleira::squash_key("Ação 2 (USA)"), "ação2usa");
    EXPECT_EQ(prateleira::squash_key("!!"), "");
}

TEST_F(Prateleira, CasarNoCatalogoDaProvaMaisForteAMaisFraca) {
    db::replace_games("psx", {jogo("Corrida (USA).7z", 100), jogo("Corrida Turbo (USA).7z", 200),
                              jogo("Mega-Man X (Europe) [!].7z", 300), jogo("Star Quest.7z", 400),
                              jogo("Jogo X.bin.7z", 500), jogo("Par A.7z", 600), jogo("Par B.7z", 600),
                              jogo("Capa.png", 700)});
    using O = std::optional<std::string>;
    // Each row is aimed at one step of the match. The stored sizes are distinct except for the two
    // rows of 600, which is what makes size alone ambiguous there.
    struct {
        const char* nome;
        std::optional<std::int64_t> tamanho;
        O esperado;
    } casos[] = {
        // 1. exactly one row of that size, whatever the name
        {"nome qualquer", 200, O("Corrida Turbo (USA).7z")},
        // two rows of that size: the name decides
        {"Par B", 600, O("Par B.7z")},
        {"sem nome parecido", 600, std::nullopt},
        // 2. file name or stem, in lower case
        {"corrida (usa).7z", std::nullopt, O("Corrida (USA).7z")},
        {"CORRIDA TURBO (USA)", 0, O("Corrida Turbo (USA).7z")},
        // 3. the fake ROM's stem
        {"jogo x", std::nullopt, O("Jogo X.bin.7z")},
        // 4. tolerant key: punctuation and tags
        {"Mega Man X", std::nullopt, O("Mega-Man X (Europe) [!].7z")},
        // 5. squashed key: written together
        {"StarQuest", std::nullopt, O("Star Quest.7z")},
        // containment never matches
        {"Corrida Turbo Deluxe", std::nullopt, std::nullopt},
        {"Mega Man", std::nullopt, std::nullopt},
        // art beside a ROM is never a game
        {"Capa", std::nullopt, std::nullopt},
        {"Capa", 700, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    // "Capa" with 700 would be the single row of that size, so its empty answer shows that art is
    // removed before sizes are counted. "Mega Man" fails because keys are compared whole: "mega
    // man" is not "mega man x".
    for (const auto& c : casos) {
        EXPECT_EQ(prateleira::casar_no_catalogo("psx", c.nome, c.tamanho), c.esperado) << c.nome;
    }

    // Switch extras and the data piece of a two-piece arcade game are not candidates.
    db::replace_games("switch", {jogo("Jogo [01002B00111A2800][v1].nsp", 9)});
    // Both the size and the tolerant key "jogo" fit this row, so the empty answer can come only
    // from its exclusion as a candidate.
    EXPECT_EQ(prateleira::casar_no_catalogo("switch", "Jogo", 9), std::nullopt);
    db::replace_games("naomi2", {jogo("X.rar", 5), jogo("X.zip", 6), jogo("Y.rar", 7)});
    // X.rar gives way because X.zip is present under the same stem. Y.rar has no such partner and
    // stays a candidate, as the last check shows.
    EXPECT_EQ(prateleira::casar_no_catalogo("naomi2", "x"), O("X.zip"));
    // Size 5 belongs to the excluded X.rar, and "?" yields no usable key to fall back on.
    EXPECT_EQ(prateleira::casar_no_catalogo("naomi2", "?", 5), std::nullopt);
    EXPECT_EQ(prateleira::casar_no_catalogo("naomi2", "y"), O("Y.rar"));

    EXPECT_EQ(prateleira::chave_do_catalogo("psx", "Star Quest.7z"), O("Star Quest.7z"));
    // The answer is the catalogue's own spelling, not the one asked for. The extensions differ, so
    // the stems match through the tolerant key "star quest".
    EXPECT_EQ(prateleira::chave_do_catalogo("psx", "star-quest.zip"), O("Star Quest.7z"));
    EXPECT_EQ(prateleira::chave_do_catalogo("psx", "Outro.zip"), std::nullopt);
}

// The match as a plain scan of the console's rows in file order, to hold the indexed one to.
std::optional<std::string> casar_varrendo(const std::string& sistema, const std::string& chave,
                                          std::optional<std::int64_t> tamanho) {
    auto radical = [](const std::string& f) { return f.substr(0, f.size() - paths::sufixo(f).size()); };
    std::vector<db::Jogo> c;
    for (auto& j : db::games_for_system(sistema)) {
        // Art goes first, so it can neither win a step nor make a size ambiguous. No other
        // exclusion is applied, so this scan is a fair reference for a console such as psx but not
        // for the Switch or naomi2 cases above.
        if (!fakeroms::e_arte(j.file)) c.push_back(j);
    }
    // Zero is handled like a missing size and goes straight to the names.
    if (tamanho && *tamanho != 0) {
        std::vector<std::string> mesmos;
        for (const auto& j : c) {
            if (j.size == *tamanho) mesmos.push_back(j.file);
        }
        // With several rows of the size, the later steps search all of c again, not just those
        // rows. Asking for "JOGO.zip" with size 10, shared by two other rows, still gives
        // JOGO.zip, whose size is 30.
        if (mesmos.size() == 1) return mesmos[0];
    }
    const std::string nome = texto::minusculas(chave);
    // Each step runs over all the rows before a weaker one starts. For "jogo", a row whose stem is
    // exactly that beats "Jogo (Europe).7z", which shares just the tolerant key, wherever the two
    // stand in file order.
    for (const auto& j : c) {
        if (texto::minusculas(j.file) == nome || texto::minusculas(radical(j.file)) == nome) return j.file;
    }
    for (const auto& j : c) {
        // Needed for names with two extensions: "Jogo X.bin.7z" has the stem "Jogo X.bin", while
        // its fake ROM's stem is "Jogo X".
        if (texto::minusculas(radical(fakeroms::fake_rom_name(sistema, j.file))) == nome) return j.file;
    }
    for (const auto& j : c) {
        const std::string k = prateleira::norm_key(chave);
        // Without the check for an empty key, a name such as "(USA)" would match any row whose own
        // key is also empty.
        if (!k.empty() && prateleira::norm_key(radical(j.file)) == k) return j.file;
    }
    for (const auto& j : c) {
        const std::string k = prateleira::squash_key(chave);
        if (!k.empty() && prateleira::squash_key(radical(j.file)) == k) return j.file;
    }
    return std::nullopt;
}

TEST_F(Prateleira, CasarComOuSemIndiceDaOMesmoQueAVarredura) {
    // Rows sharing a key at every step, so the first one in file order must win each time.
    db::replace_games("psx", {jogo("Jogo (USA).7z", 10), jogo("Jogo (Europe).7z", 10),
                              jogo("jogo.7z", 20), jogo("JOGO.zip", 30), jogo("Jogo!.7z", 40),
                              jogo("Jogo X.bin.7z", 50), jogo("jogo x.bin", 60),
                              jogo("Star-Quest (Japan).7z", 70), jogo("StarQuest.iso", 70),
                              jogo("Ação 2.7z", 80), jogo("Acao 2.7z", 90), jogo("Capa.png", 100)});
    const char* nomes[] = {"jogo",  "Jogo (USA)", "JOGO.zip",  "jogo x",   "jogo x.bin", "Jogo!!",
                           "starquest", "Star Quest", "ação 2", "AÇÃO 2", "ACAO 2", "capa", "", "nada"};
    // Covers no size (absent and 0), sizes shared by two rows (10 and 70), a size of one row (30),
    // a size that only art has (100) and one that no row has (999).
    const std::optional<std::int64_t> tamanhos[] = {std::nullopt, 0, 10, 30, 70, 100, 999};
    for (const char* nome : nomes) {
        for (const auto& t : tamanhos) {
            const auto esperado = casar_varrendo("psx", nome, t);
            // A thread's first match of a console scans the rows; later ones use the index.
            std::optional<std::string> primeira;
            // A fresh thread per case keeps this on the first-match path. It is joined at once
            // because the lambda writes primeira by reference and the next line reads it.
            std::thread([&] { primeira = prateleira::casar_no_catalogo("psx", nome, t); }).join();
            EXPECT_EQ(primeira, esperado) << "first match: " << nome << " / " << t.value_or(-1);
            // The main thread lives through the whole loop, so after its first case these calls
            // take the indexed path.
            EXPECT_EQ(prateleira::casar_no_catalogo("psx", nome, t), esperado)
                << nome << " / " << t.value_or(-1);
        }
    }
}

TEST_F(Prateleira, CasarVeAsMudancasDaLojaDepoisDaPrimeiraChamada) {
    using O = std::optional<std::string>;
    db::replace_games("psx", {jogo("Antigo.7z", 1)});
    // This miss has to come before the insert: it gives the thread a chance to keep an outdated
    // view of the rows, which the next match must not answer from.
    EXPECT_EQ(prateleira::casar_no_catalogo("psx", "Novo"), std::nullopt);

    // A row added through another connection (another thread has its own).
    std::thread([] { db::executar("INSERT INTO games(system, file, size) VALUES('psx', 'Novo.7z', 2)"); }).join();
    EXPECT_EQ(prateleira::casar_no_catalogo("psx", "Novo"), O("Novo.7z"));

    // The same connection's own writes.
    db::delete_game("psx", "Novo.7z");
    EXPECT_EQ(prateleira::casar_no_catalogo("psx", "Novo"), std::nullopt);
    db::replace_games("psx", {jogo("Antigo.7z", 1), jogo("Novo (USA).7z", 3)});
    EXPECT_EQ(prateleira::casar_no_catalogo("psx", "novo"), O("Novo (USA).7z"));

    // A thread that built its index before another thread's write sees the write.
    std::thread outra([] {
        // The same sequence inside a thread of its own: a miss, a write from a nested thread, then
        // a hit. The nested join makes sure the row is written before the second match.
        EXPECT_EQ(prateleira::casar_no_catalogo("psx", "Terceiro"), std::nullopt);
        std::thread([] { db::executar("INSERT INTO games(system, file, size) VALUES('psx', 'Terceiro.7z', 4)"); })
            .join();
        EXPECT_EQ(prateleira::casar_no_catalogo("psx", "Terceiro"), O("Terceiro.7z"));
    });
    outra.join();
    // The main thread last matched before "Terceiro.7z" was inserted, so it too has to notice a
    // write it did not make.
    EXPECT_EQ(prateleira::casar_no_catalogo("psx", "terceiro"), O("Terceiro.7z"));
}

TEST_F(Prateleira, FakeRomEEsqueleto) {
    const fs::path win = paths::system_dir("windows");
    teste::escrever_arquivo(win / "Jogo Bom" / "Jogo.exe", std::string(5000, 'x'));  // real game
    fakeroms::create_fake_rom(win / "Jogo: Bom (USA)" / "b" / "Jogo.exe");
    fakeroms::create_fake_rom(win / "Jogo: Bom (USA)" / "a" / "z.exe");
    // Shares the key "jogo bom" with the skeleton but holds ordinary content. At 40 bytes it also
    // shows that being small does not make a file a fake ROM.
    teste::escrever_arquivo(win / "Jogo Bom!" / "Jogo.exe", std::string(40, 'r'));
    fakeroms::create_fake_rom(win / "Outro" / "Outro.exe");

    // Two fake ROMs exist and the first by path is chosen: "a/z.exe" comes before "b/Jogo.exe",
    // although b was created first and "Jogo.exe" sorts before "z.exe" by file name.
    EXPECT_EQ(prateleira::fake_rom_em(win / "Jogo: Bom (USA)"), win / "Jogo: Bom (USA)" / "a" / "z.exe");
    EXPECT_EQ(prateleira::fake_rom_em(win / "Jogo Bom"), std::nullopt);
    EXPECT_EQ(prateleira::fake_rom_em(win / "nao existe"), std::nullopt);

    // "Jogo: Bom (USA)" and "Jogo Bom" meet in the tolerant key "jogo bom". The folder must also
    // contain a fake ROM, which rules out "Jogo Bom!".
    const auto esq = prateleira::pasta_do_esqueleto(win, "Jogo Bom");
    ASSERT_TRUE(esq.has_value());
    EXPECT_EQ(esq->pasta, win / "Jogo: Bom (USA)");
    EXPECT_EQ(esq->fake_rom, win / "Jogo: Bom (USA)" / "a" / "z.exe");
    // A folder of exactly the asked name is never its own skeleton.
    EXPECT_EQ(prateleira::pasta_do_esqueleto(win, "Outro"), std::nullopt);
    // The key of "(USA)" is empty, and an empty key matches no folder.
    EXPECT_EQ(prateleira::pasta_do_esqueleto(win, "(USA)"), std::nullopt);
}

TEST_F(Prateleira, ReapontarJuntaAEntradaCruaDoLancavel) {
    const fs::path win = paths::system_dir("windows");
    const fs::path gl = win / "gamelist.xml";
    // Three entries with different roles: the old one, with a backslash path, a tagged name and
    // the hidden flag; the raw one, already at the launcher and holding play data; and a bystander
    // that must survive.
    teste::escrever_arquivo(gl,
                            "<?xml version=\"1.0\"?>\n<gameList>\n"
                            "\t<game>\n\t\t<path>.\\Jogo.exe</path>\n\t\t<name>Jogo (stub)</name>\n"
                            "\t\t<image>./images/jogo.png</image>\n\t\t<hidden>true</hidden>\n\t</game>\n"
                            "\t<game>\n\t\t<path>./Jogo/bin/jogo.exe</path>\n\t\t<name>jogo</name>\n"
                            "\t\t<playcount>3</playcount>\n\t\t<favorite> </favorite>\n\t</game>\n"
                            "\t<game>\n\t\t<path>./Outro.exe</path>\n\t\t<name>Outro</name>\n\t</game>\n"
                            "</gameList>\n");
    const fs::path alvo = win / "Jogo" / "bin" / "jogo.exe";
    // The launcher has to exist on disk, or the re-pointing is refused.
    teste::escrever_arquivo(alvo, std::string(100, 'x'));

    // The old path need not exist; case does not matter.
    ASSERT_TRUE(prateleira::reapontar_gamelist(win, win / "JOGO.exe", alvo));
    auto lista = gamelist::ler(gl);
    ASSERT_TRUE(lista.ok());
    const auto es = entradas(lista);
    // Three entries become two: the raw one is folded into the re-pointed one, so the launcher is
    // not listed twice.
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(gamelist::texto_do_filho(es[0], "path"), "./Jogo/bin/jogo.exe");
    // The "(stub)" tag is removed from the name, while the image is kept and the play count comes
    // from the raw entry.
    EXPECT_EQ(gamelist::texto_do_filho(es[0], "name"), "Jogo");
    EXPECT_EQ(gamelist::texto_do_filho(es[0], "image"), "./images/jogo.png");
    EXPECT_EQ(gamelist::texto_do_filho(es[0], "playcount"), "3");
    EXPECT_FALSE(es[0].child("favorite"));  // blank: not carried over
    EXPECT_FALSE(gamelist::oculta(es[0]));
    EXPECT_EQ(gamelist::texto_do_filho(es[1], "path"), "./Outro.exe");
    const std::string escrito = teste::ler_arquivo(gl);
    // rfind with position 0 tests for a prefix, so the declaration must be the very start of the
    // file.
    EXPECT_EQ(escrito.rfind("<?xml version='1.0' encoding='utf-8'?>", 0), 0u);
    // The backup holds the text from before the change, recognised by the "(stub)" that the new
    // file no longer has.
    EXPECT_EQ(teste::ler_arquivo(win / "gamelist.xml.tavix-bak").find("(stub)") != std::string::npos, true);

    // The re-pointed entry's own play count wins over the raw entry's.
    teste::escrever_arquivo(gl,
                            "<gameList><game><path>./A.exe</path><playcount>7</playcount></game>"
                            "<game><path>./Jogo/bin/jogo.exe</path><playcount>3</playcount>"
                            "<lastplayed>20240101T000000</lastplayed></game></gameList>");
    ASSERT_TRUE(prateleira::reapontar_gamelist(win, win / "A.exe", alvo));
    // Read again after the second write. The nodes in es came from the earlier list and are not
    // used past this point.
    lista = gamelist::ler(gl);
    ASSERT_EQ(entradas(lista).size(), 1u);
    EXPECT_EQ(gamelist::texto_do_filho(entradas(lista)[0], "playcount"), "7");
    // The old entry had no lastplayed, so the raw entry's value fills the gap. Its playcount of 3
    // did not replace the 7 already there.
    EXPECT_EQ(gamelist::texto_do_filho(entradas(lista)[0], "lastplayed"), "20240101T000000");
}

TEST_F(Prateleira, ReapontarRecusaSemMudarNada) {
    const fs::path win = paths::system_dir("windows");
    const fs::path gl = win / "gamelist.xml";
    const fs::path alvo = win / "Jogo" / "jogo.exe";
    teste::escrever_arquivo(alvo, "x");
    // No gamelist.
    EXPECT_FALSE(prateleira::reapontar_gamelist(win, win / "Jogo.exe", alvo));
    // A refusal must not create a gamelist where there was none.
    EXPECT_FALSE(fs::exists(gl));
    const std::string texto = "<gameList><game><path>./Jogo.exe</path></game></gameList>";
    teste::escrever_arquivo(gl, texto);
    // No entry of the old path; launcher missing; launcher outside the folder.
    EXPECT_FALSE(prateleira::reapontar_gamelist(win, win / "Outro.exe", alvo));
    EXPECT_FALSE(prateleira::reapontar_gamelist(win, win / "Jogo.exe", win / "falta.exe"));
    // The file is created so that the launcher does exist; being outside the console's folder is
    // then the sole reason for the refusal.
    teste::escrever_arquivo(paths::system_dir("psx") / "x.exe", "x");
    EXPECT_FALSE(prateleira::reapontar_gamelist(win, win / "Jogo.exe", paths::system_dir("psx") / "x.exe"));
    // Compared byte for byte, so even a rewrite with the same meaning would fail. The missing
    // backup shows that the refusals come before anything is written.
    EXPECT_EQ(teste::ler_arquivo(gl), texto);
    EXPECT_FALSE(fs::exists(win / "gamelist.xml.tavix-bak"));
    // Unparsable.
    teste::escrever_arquivo(gl, "<gameList><game>");
    EXPECT_FALSE(prateleira::reapontar_gamelist(win, win / "Jogo.exe", alvo));
    EXPECT_EQ(teste::ler_arquivo(gl), "<gameList><game>");
}

TEST_F(Prateleira, RegistrarJogoDePastaSemEsqueleto) {
    db::replace_games("windows", {jogo("Jogo.zip", 10)});
    const fs::path win = paths::system_dir("windows");
    const fs::path pasta = win / "Jogo";
    teste::escrever_arquivo(pasta / "jogo.exe", std::string(300, 'x'));
    teste::escrever_arquivo(pasta / "dados" / "a.pak", std::string(700, 'y'));
    // Set beforehand so that the later check on has_fake sees the registration clear it.
    db::set_game_fake("windows", "Jogo.zip", true);

    // False reports that no gamelist entry was re-pointed; the database row is updated all the
    // same.
    EXPECT_FALSE(prateleira::registrar_instalado("windows", "Jogo.zip", win, pasta, pasta / "jogo.exe"));
    const auto j = db::get_game("windows", "Jogo.zip");
    EXPECT_TRUE(j->installed);
    // The size covers the whole folder, subfolders included: 300 + 700 = 1000. It is independent
    // of the catalogue size of 10.
    EXPECT_EQ(j->disk_size, 1000);
    EXPECT_EQ(j->real_path, pasta.string());
    EXPECT_FALSE(j->has_fake);
    EXPECT_EQ(prateleira::tamanho_em_disco(pasta), 1000);
    EXPECT_EQ(prateleira::tamanho_em_disco(pasta / "jogo.exe"), 300);
    EXPECT_EQ(prateleira::tamanho_em_disco(win / "falta"), 0);
    // On Linux hiding tool files changes nothing.
    EXPECT_EQ(prateleira::esconder_lixo_do_jogo(pasta, pasta / "jogo.exe"), 0);
}

TEST_F(Prateleira, RegistrarSegueOEsqueletoEApagaOsFakes) {
    db::replace_games("windows", {jogo("Jogo (USA).zip", 10)});
    const fs::path win = paths::system_dir("windows");
    const fs::path esqueleto_fake = win / "Jogo (USA)" / "Jogo.exe";
    fakeroms::create_fake_rom(esqueleto_fake);
    // An ordinary file beside the fake ROM. Cleaning up the skeleton removes fakes, so this file
    // and its folder have to remain.
    teste::escrever_arquivo(win / "Jogo (USA)" / "leia.txt", "fica");
    teste::escrever_arquivo(win / "gamelist.xml",
                            "<gameList><game><path>./Jogo (USA)/Jogo.exe</path><name>Jogo</name>"
                            "<image>./images/j.png</image></game></gameList>");
    const fs::path pasta = win / "Jogo";
    teste::escrever_arquivo(pasta / "Jogo.exe", std::string(64, 'x'));

    // The skeleton "Jogo (USA)" is found from the folder name "Jogo", and the fake ROM in it
    // supplies the old path whose gamelist entry moves to the new launcher. The fake has to be
    // located before it is deleted.
    EXPECT_TRUE(prateleira::registrar_instalado("windows", "Jogo (USA).zip", win, pasta, pasta / "Jogo.exe"));
    EXPECT_FALSE(fs::exists(esqueleto_fake));
    EXPECT_TRUE(fs::exists(win / "Jogo (USA)" / "leia.txt"));
    auto lista = gamelist::ler(win / "gamelist.xml");
    EXPECT_EQ(gamelist::texto_do_filho(lista.raiz().child("game"), "path"), "./Jogo/Jogo.exe");
    EXPECT_EQ(gamelist::texto_do_filho(lista.raiz().child("game"), "name"), "Jogo");

    // A root fake ROM is the old path when it is there; a real file under its name stays.
    db::replace_games("psx", {jogo("Corrida.bin.7z", 10)});
    const fs::path psx = paths::system_dir("psx");
    // "Corrida.bin" is the catalogue name without its archive extension. There is no skeleton
    // folder here, so this file in the console's root gives the old path.
    fakeroms::create_fake_rom(psx / "Corrida.bin");
    teste::escrever_arquivo(psx / "gamelist.xml", "<gameList><game><path>./Corrida.bin</path></game></gameList>");
    teste::escrever_arquivo(psx / "Corrida" / "Corrida.cue", std::string(20, 'c'));
    EXPECT_TRUE(prateleira::registrar_instalado("psx", "Corrida.bin.7z", psx, psx / "Corrida",
                                                psx / "Corrida" / "Corrida.cue"));
    EXPECT_FALSE(fs::exists(psx / "Corrida.bin"));
    EXPECT_TRUE(db::get_game("psx", "Corrida.bin.7z")->installed);
}

TEST_F(Prateleira, AncoraEImagemDoPs3) {
    const fs::path ps3 = paths::system_dir("ps3");
    const fs::path pasta = ps3 / "Jogo [BLUS1]";
    teste::escrever_arquivo(pasta / "a.iso", "iso");
    teste::escrever_arquivo(pasta / "PS3_GAME" / "USRDIR" / "EBOOT.BIN", "eboot");
    // The folder holds both a loose image and an EBOOT.BIN, and the anchor must name the
    // EBOOT.BIN. The anchor sits in the console's root and takes its file name from the name
    // passed in.
    const auto ancora = prateleira::ancora_ps3(ps3, "Jogo", pasta);
    ASSERT_TRUE(ancora.has_value());
    EXPECT_EQ(*ancora, ps3 / "Jogo.m3u");
    EXPECT_EQ(teste::ler_arquivo(*ancora), (pasta / "PS3_GAME" / "USRDIR" / "EBOOT.BIN").string() + "\n");
    // Without an EBOOT.BIN the image; a file is pointed at directly; an older anchor is replaced.
    fs::remove_all(pasta / "PS3_GAME");
    prateleira::ancora_ps3(ps3, "Jogo", pasta);
    EXPECT_EQ(teste::ler_arquivo(ps3 / "Jogo.m3u"), (pasta / "a.iso").string() + "\n");
    // The anchor stores the path with "x/.." resolved. Neither x nor Solto.iso is on disk, so this
    // works on the path's text alone.
    prateleira::ancora_ps3(ps3, "Jogo", ps3 / "x" / ".." / "Solto.iso");
    EXPECT_EQ(teste::ler_arquivo(ps3 / "Jogo.m3u"), (ps3 / "Solto.iso").string() + "\n");
    // A name that would lead out of the console's folder is refused.
    EXPECT_EQ(prateleira::ancora_ps3(ps3, "../fora", pasta), std::nullopt);

    const fs::path img = ps3 / "img";
    teste::escrever_arquivo(img / "Jogo.ISO", "i");
    teste::escrever_arquivo(img / "leia.txt", "t");
    teste::escrever_arquivo(img / "capa" / "frente.jpg", "j");
    // The extension is matched whatever its case, and the text file and the art subfolder do not
    // count as rivals.
    EXPECT_EQ(prateleira::imagem_solta(img), img / "Jogo.ISO");
    teste::escrever_arquivo(img / "Jogo2.pkg", "p");
    // Two images leave no single answer, so none is given.
    EXPECT_EQ(prateleira::imagem_solta(img), std::nullopt);
    fs::remove(img / "Jogo2.pkg");
    teste::escrever_arquivo(img / "faixa.bin", "b");
    // A .bin beside the ISO also withholds the answer, unlike the text file.
    EXPECT_EQ(prateleira::imagem_solta(img), std::nullopt);
    EXPECT_EQ(prateleira::imagem_solta(ps3 / "nada"), std::nullopt);
}

TEST_F(Prateleira, AbrirImagemDoPs3) {
    teste::PastaTemporaria t;
    // Builds a real ISO from a list of relative paths, so xorriso must be installed where the
    // tests run. The process result is checked with EXPECT because ASSERT macros need a function
    // returning void, and this lambda returns the path.
    auto iso_de = [&](const std::string& nome, const std::vector<std::string>& arquivos) {
        const fs::path arvore = t.caminho() / (nome + "-arvore");
        for (const auto& a : arquivos) teste::escrever_arquivo(arvore / a, "conteudo de " + a);
        const fs::path iso = t.caminho() / (nome + ".iso");
        lx::OpcoesProcesso op;
        // -R and -J add the Rock Ridge and Joliet extensions, which keep names that plain ISO 9660
        // would shorten or change in case.
        op.argv = {"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso.string(), arvore.string()};
        const auto r = lx::executar(op);
        EXPECT_TRUE(r.termino.sucesso()) << r.saida;
        return iso;
    };
    const fs::path ps3 = paths::system_dir("ps3");

    const auto disco = iso_de("disco", {"PS3_DISC.SFB", "PS3_GAME/USRDIR/EBOOT.BIN"});
    EXPECT_EQ(prateleira::extrair_iso_ps3(disco, ps3 / "Disco"), ps3 / "Disco");
    EXPECT_TRUE(fs::exists(ps3 / "Disco" / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"));

    // An image that is not a PS3 disc leaves no folder behind.
    const auto outro = iso_de("outro", {"LEIAME.TXT", "dados/a.bin"});
    // This image is readable, so the refusal rests on its content, and whatever was extracted has
    // to be cleared away.
    EXPECT_EQ(prateleira::extrair_iso_ps3(outro, ps3 / "Outro"), std::nullopt);
    EXPECT_FALSE(fs::exists(ps3 / "Outro"));
    // Nor does a file that is no image at all.
    teste::escrever_arquivo(t.caminho() / "quebrado.iso", std::string(5000, 'z'));
    EXPECT_EQ(prateleira::extrair_iso_ps3(t.caminho() / "quebrado.iso", ps3 / "Quebrado"), std::nullopt);
    EXPECT_FALSE(fs::exists(ps3 / "Quebrado"));

    // A cancellation removes the destination and is raised again.
    extractor::Evento cancel;
    // Set before the call, and used with the valid disc, so cancellation is the one thing that can
    // stop the extraction.
    cancel.set();
    EXPECT_THROW(prateleira::extrair_iso_ps3(disco, ps3 / "Cancelado", {}, &cancel),
                 extractor::ExtractionCancelled);
    EXPECT_FALSE(fs::exists(ps3 / "Cancelado"));
}

// A catalogue large enough that the index's keys are worked out in several runs: keys shared
// by rows far apart in file order still answer with the first one, as the scan does, whether
// the index was asked for at once or built on the second match.
TEST_F(Prateleira, IndicePreparadoDeCatalogoGrandeDaOMesmoQueAVarredura) {
    std::vector<db::EntradaJogo> linhas;
    char nome[32];
    for (int i = 0; i < 5000; ++i) {
        // Four padded digits make file order equal numeric order, and the size 1000 + i ties each
        // row to its number.
        std::snprintf(nome, sizeof nome, "Jogo %04d.7z", i);
        linhas.push_back(jogo(nome, 1000 + i));
    }
    // Sorted after every "Jogo NNNN": the same squashed and tolerant keys as an early row.
    linhas.push_back(jogo("Jogo-0100.7z", 1100));
    // Size 777 belongs to this row alone, so it wins for any name asked with that size.
    // "Jogo-0100.7z" instead repeats the 1100 of "Jogo 0100.7z", which leaves that size ambiguous.
    linhas.push_back(jogo("Jogo-4900.7z", 777));
    // Art with the stem of row 7 and a size of its own: "jogo 0007" must still give the .7z, and
    // size 5 must decide nothing.
    linhas.push_back(jogo("Jogo 0007.png", 5));
    db::replace_games("psx", linhas);

    // Spellings chosen to end at different steps: "jogo-0100" is the exact stem of the late row
    // and beats the early one, "Jogo (USA) 0100" needs the tolerant key, and "JOGO0100" needs the
    // squashed one.
    const char* nomes[] = {"jogo 0100", "jogo-0100", "JOGO0100", "Jogo (USA) 0100", "jogo4900",
                           "jogo 4999", "jogo 0007", "nada"};
    const std::optional<std::int64_t> tamanhos[] = {std::nullopt, 1100, 777, 5999, 5};
    for (const bool preparado : {true, false}) {
        // A new thread for each pass, so the second does not inherit the index that the first one
        // prepared.
        std::thread([&] {
            if (preparado) prateleira::preparar_casamento("psx");
            for (const char* n : nomes) {
                for (const auto& t : tamanhos) {
                    EXPECT_EQ(prateleira::casar_no_catalogo("psx", n, t), casar_varrendo("psx", n, t))
                        << (preparado ? "prepared: " : "") << n << " / " << t.value_or(-1);
                }
            }
        }).join();
    }
}
