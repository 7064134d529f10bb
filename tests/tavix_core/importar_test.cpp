/*
 * Checks the import of a player's file or folder into a console's ROM folder, first through the
 * helper steps on bare folders and then through whole imports in a temporary installation. Each
 * import test builds its source with montar and, for archives and images, a real command-line
 * tool. It then compares what reached the disk, and in some cases the gamelist, the database row
 * and the progress reports. The fixture's opcoes() collects those reports in passos_, and areas()
 * shows whether a work folder was left in TEMP. The current language is shared by the whole
 * process, so a test that changes it sets "pt" again before it compares results.
 */
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/telemetria.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

using Arvore = std::vector<std::pair<std::string, std::string>>;

// Builds a tree from relative names: a name ending in "/" becomes a folder, any other a file with
// the given content. Names must not be empty, because back() on an empty string is undefined.
// Parents are not made here for files; callers even pass a base that does not exist yet and rely
// on escrever_arquivo for it.
void montar(const fs::path& base, const Arvore& arquivos) {
    for (const auto& [nome, conteudo] : arquivos) {
        if (nome.back() == '/') {
            fs::create_directories(base / nome);
        } else {
            teste::escrever_arquivo(base / nome, conteudo);
        }
    }
}

// Every path below a folder, relative, sorted ("a/", "a/b.txt").
std::vector<std::string> arvore(const fs::path& pasta) {
    std::vector<std::string> r;
    for (const auto& e : fs::recursive_directory_iterator(pasta)) {
        // The trailing "/" tells an empty folder from an empty file, which would otherwise read
        // the same in the list.
        r.push_back(e.path().lexically_relative(pasta).generic_string() + (e.is_directory() ? "/" : ""));
    }
    // Directory iteration has no defined order. Expected lists must follow byte order: upper case
    // before lower case, and "g/" before "g/x".
    std::sort(r.begin(), r.end());
    return r;
}

using teste::rodar_ferramenta;

// Content for a program that must count as a real game file, unlike the ones create_fake_rom
// writes.
const std::string EXE(4096, 'x');

}  // namespace

// The result of achatar is the number of wrapper levels lifted, at most three. "a/b/c/d/x.bin"
// gives 3 and leaves "d/x.bin", while a folder that is no wrapper gives 0 and keeps its tree.
TEST(Achatar, LevantaEmbrulhosAteTresNiveis) {
    const struct {
        const char* caso;
        const char* pasta;  // name of the folder flattened
        Arvore antes;
        // Expected return value: how many levels went away, not how many files moved.
        int niveis;
        std::vector<std::string> depois;
    } casos[] = {
        {"Game dentro de Game", "Game", {{"Game/a.bin", "a"}}, 1, {"a.bin"}},
        {"embrulho com o nome do próprio filho",
         "W",
         {{"Jogo/Jogo/a.bin", "a"}},
         2,
         {"a.bin"}},
        {"três embrulhos", "W", {{"a/b/c/x.bin", "x"}}, 3, {"x.bin"}},
        {"o quarto fica", "W", {{"a/b/c/d/x.bin", "x"}}, 3, {"d/", "d/x.bin"}},
        {"game sob outro nome não é embrulho", "W", {{"game/x", "x"}}, 0, {"game/", "game/x"}},
        {"PS3_GAME não é embrulho", "W", {{"PS3_GAME/x", "x"}}, 0, {"PS3_GAME/", "PS3_GAME/x"}},
        {"pasta .ps3 não é embrulho", "W", {{"Jogo.PS3/x", "x"}}, 0, {"Jogo.PS3/", "Jogo.PS3/x"}},
        {"content dentro de content", "content", {{"content/x", "x"}}, 1, {"x"}},
        {"aviso de fora dá lugar ao de dentro",
         "W",
         {{"readme.txt", "fora"}, {"readme (aviso).txt", "velho"}, {"g/readme.txt", "dentro"}, {"g/x", "x"}},
         1,
         {"readme (aviso).txt", "readme.txt", "x"}},
        {"arquivo de jogo ao lado", "W", {{"g/x", "x"}, {"y.bin", "y"}}, 0, {"g/", "g/x", "y.bin"}},
        {"duas pastas", "W", {{"g/x", "x"}, {"h/y", "y"}}, 0, {"g/", "g/x", "h/", "h/y"}},
        {"filho que colide: o embrulho mantém o nome",
         "W",
         {{"g/g.__flatten__", "x"}, {"g/y", "y"}},
         0,
         {"g/", "g/g.__flatten__", "g/y"}},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria t;
        // The folder's own name is part of the case: "content/x" is lifted inside a folder called
        // "content", and "game/x" stays put inside "W".
        const fs::path w = t.caminho() / c.pasta;
        fs::create_directories(w);
        montar(w, c.antes);
        EXPECT_EQ(importar::achatar(w), c.niveis) << c.caso;
        EXPECT_EQ(arvore(w), c.depois) << c.caso;
    }
    teste::PastaTemporaria t;
    // A missing folder is no error: there is nothing to lift, so the count is 0.
    EXPECT_EQ(importar::achatar(t.caminho() / "nao-existe"), 0);
    // The outer notice file keeps its text under the new name.
    const fs::path w = t.caminho() / "W";
    montar(w, {{"readme.txt", "fora"}, {"g/readme.txt", "dentro"}, {"g/x", "x"}});
    // Stops here on failure, since the two reads below only make sense once the inner notice has
    // taken the outer one's place.
    ASSERT_EQ(importar::achatar(w), 1);
    EXPECT_EQ(teste::ler_arquivo(w / "readme.txt"), "dentro");
    EXPECT_EQ(teste::ler_arquivo(w / "readme (aviso).txt"), "fora");
}

// Leftovers are removed only when something else remains. In the first case the redistributables
// and the note are all there is, so nothing goes. In the second Jogo.exe stays, and so do
// notas.txt and the Redist folder. Names match in any letter case (README.TXT, site.URL), and a
// removed folder is reported once, by its own name, without its contents.
TEST(LimparRepack, SobrasSaemSoQuandoFicaAlgo) {
    const struct {
        const char* caso;
        Arvore antes;
        std::vector<std::string> removidos;
    } casos[] = {
        {"só sobras: nada sai", {{"_Redist/vc.exe", "v"}, {"leia-me.txt", "l"}}, {}},
        {"sobras ao lado do jogo",
         {{"_CommonRedist/DirectX/dx.exe", "d"},
          {"_Prereqs/x", "x"},
          {"Redist/x", "x"},  // no leading "_": stays
          {"Jogo.exe", EXE},
          {"README.TXT", "r"},
          {"notas.txt", "n"},
          {"site.URL", "u"},
          {"steamrip.txt", "s"},
          {"Instrucoes.txt", "i"},
          {"creditos.html", "h"}},
         {"Instrucoes.txt", "README.TXT", "_CommonRedist", "_Prereqs", "creditos.html", "site.URL",
          "steamrip.txt"}},
    };
    for (const auto& c : casos) {
        teste::PastaTemporaria t;
        montar(t.caminho(), c.antes);
        // Taken before the call, so that the case that removes nothing can be compared with the
        // whole original tree.
        const auto antes = arvore(t.caminho());
        auto removidos = importar::limpar_repack(t.caminho());
        // The order in which the names come back is not part of what is checked.
        std::sort(removidos.begin(), removidos.end());
        EXPECT_EQ(removidos, c.removidos) << c.caso;
        for (const auto& n : c.removidos) EXPECT_FALSE(fs::exists(t.caminho() / n)) << n;
        // An empty result alone would not show that the files are still there, so the tree is
        // compared as well.
        if (c.removidos.empty()) {
            EXPECT_EQ(arvore(t.caminho()), antes) << c.caso;
        }
    }
    EXPECT_TRUE(importar::limpar_repack("/nao/existe").empty());
}

// A folder is a skeleton when it holds only fake ROMs and text files at any depth, and also when
// it holds no files. One other file is enough to make it a real folder: save.dat beside a fake
// Jogo.exe gives false. A path that is a file, or does not exist, is not a skeleton either.
TEST(Esqueleto, SoFakesETextos) {
    teste::PastaTemporaria t;
    const fs::path d = t.caminho();
    // The inner folder shows that subfolders do not count as content: "vazia" still passes as
    // empty.
    fs::create_directories(d / "vazia" / "sub");
    fakeroms::create_fake_rom(d / "esqueleto" / "Jogo.exe");
    montar(d / "esqueleto", {{"leia.TXT", "t"}, {"info/a.nfo", "n"}});
    fakeroms::create_fake_rom(d / "jogo" / "bin" / "Jogo.exe");
    montar(d / "jogo", {{"save.dat", "dados"}});
    montar(d, {{"arquivo.txt", "t"}});
    EXPECT_TRUE(importar::so_esqueleto(d / "vazia"));
    EXPECT_TRUE(importar::so_esqueleto(d / "esqueleto"));
    EXPECT_FALSE(importar::so_esqueleto(d / "jogo"));
    EXPECT_FALSE(importar::so_esqueleto(d / "arquivo.txt"));
    EXPECT_FALSE(importar::so_esqueleto(d / "nao-existe"));
}

namespace {

// One progress report as the import made it. Equality compares the fractions exactly, without
// tolerance, so expected lists must use the very values that the import computes.
struct Passo {
    std::string mensagem;
    double fracao;
    bool operator==(const Passo&) const = default;
};

// Lets the test library print a readable step when two lists differ. It must sit in the namespace
// of Passo to be found by argument lookup.
std::ostream& operator<<(std::ostream& o, const Passo& p) { return o << "(" << p.mensagem << ", " << p.fracao << ")"; }

class Importar : public teste::InstalacaoTemporaria {
protected:
    // Telemetry is switched off and given up to five seconds to end while the fixture still
    // exists, so that its work does not run on into the next test.
    void TearDown() override {
        telemetria::desligar();
        telemetria::detail::aguardar_fim(std::chrono::seconds(5));
    }

    // The callback keeps a pointer to the fixture, so the options must not outlive the test. Each
    // call returns fresh options, but all of them append to the same passos_; a test that compares
    // the steps of a second import clears the list first.
    importar::OpcoesImportar opcoes() {
        importar::OpcoesImportar op;
        op.progress = [this](const std::string& m, double f) { passos_.push_back({m, f}); };
        return op;
    }

    // Import areas left in the system's TEMP folder.
    static std::vector<fs::path> areas(const std::string& sistema) {
        std::vector<fs::path> r;
        const fs::path temp = paths::system_dir(sistema) / "TEMP";
        // TEMP may not exist when no import got far enough to need it; iterating over it would
        // throw, and no folder means no areas.
        if (!fs::exists(temp)) return r;
        for (const auto& e : fs::directory_iterator(temp)) {
            // A result of 0 from rfind with start 0 means that the name begins with the prefix;
            // the prefix elsewhere in the name does not count.
            if (e.path().filename().string().rfind(importar::PREFIXO_AREA, 0) == 0) r.push_back(e.path());
        }
        return r;
    }

    std::vector<std::string> mensagens() const {
        std::vector<std::string> r;
        for (const auto& p : passos_) r.push_back(p.mensagem);
        return r;
    }

    fs::path fontes() const { return fontes_.caminho(); }

    std::vector<Passo> passos_;

private:
    // Sources live in a temporary folder of their own, so a test can tell a source that was moved
    // from one that was copied.
    teste::PastaTemporaria fontes_{"tavix-fontes"};
};

// A catalogue row with just a file name and a size. The values are positional, so they must follow
// the field order of EntradaJogo.
db::EntradaJogo jogo(const std::string& file, std::int64_t size) {
    return db::EntradaJogo{file, std::nullopt, size, false, std::nullopt};
}

}  // namespace

// The list holds folders only, so leia.txt is left out, and "SFC" is skipped although it is
// written in upper case. The order is by bytes, which puts "Windows" before "ps2".
TEST_F(Importar, ConsolesDisponiveisSemSfc) {
    EXPECT_TRUE(importar::consoles_disponiveis().empty());  // no ROM folder yet
    for (const char* s : {"psx", "SFC", "ps2", "Windows"}) fs::create_directories(paths::DEFAULT_ROMS_DIR / s);
    teste::escrever_arquivo(paths::DEFAULT_ROMS_DIR / "leia.txt", "x");
    EXPECT_EQ(importar::consoles_disponiveis(), (std::vector<std::string>{"Windows", "ps2", "psx"}));
}

TEST_F(Importar, FonteQueNaoExiste) {
    const fs::path falta = fontes() / "Sumiu.7z";
    try {
        importar::importar("psx", falta);
        FAIL() << "no error";
    } catch (const importar::NaoAchei& e) {
        EXPECT_EQ(std::string(e.what()), "não achei " + falta.string());
    }
    // The source is checked before anything is created: a failed import does not even leave the
    // console's folder behind.
    EXPECT_FALSE(fs::exists(paths::system_dir("psx")));
    // On the screen in the player's language, the file's name as it is.
    for (const auto& [lingua, esperada] : {std::pair{"en", falta.string() + " was not found"},
                                           std::pair{"es", "no se encontró " + falta.string()}}) {
        SCOPED_TRACE(lingua);
        i18n::set_language(lingua);
        // If nothing is thrown both strings stay empty, and the comparisons after the language is
        // set back fail.
        std::string jogador, pt;
        try {
            importar::importar("psx", falta);
        } catch (const importar::NaoAchei& e) {
            jogador = e.na_lingua();
            pt = e.what();
        }
        i18n::set_language("pt");
        EXPECT_EQ(jogador, esperada);
        EXPECT_EQ(pt, "não achei " + falta.string());
    }
}

namespace {

// A catalogue game of a folder console whose skeleton folder is on the disk, and the
// user's archive of it (the game's files inside one wrapper folder).
struct JogoDePasta {
    // Members are initialized in the order they are declared, and esqueleto is built from win, so
    // win has to stay first.
    fs::path win = paths::system_dir("windows");
    fs::path esqueleto = win / "Corrida Turbo (USA)";
    fs::path arquivo;
};

// Sets up a match that is not literal: the archive is "Corrida Turbo.7z" and the catalogue row
// "Corrida Turbo (USA).7z". The gamelist entry points at the fake program in the skeleton, which
// the real game does not contain, so the import has to write a new path there.
JogoDePasta preparar_jogo_de_pasta(const fs::path& fontes) {
    JogoDePasta j;
    fakeroms::create_fake_rom(j.esqueleto / "Corrida Turbo (USA).exe");
    teste::escrever_arquivo(j.esqueleto / "descricao.txt", "texto");
    teste::escrever_arquivo(j.win / "gamelist.xml",
                            "<gameList><game><path>./Corrida Turbo (USA)/Corrida Turbo (USA).exe</path>"
                            "<name>Corrida Turbo</name><image>./images/corrida.png</image></game></gameList>");
    montar(fontes / "arvore", {{"Corrida Turbo/bin/Corrida.exe", EXE}, {"Corrida Turbo/dados/pista.pak", "pak"}});
    j.arquivo = fontes / "Corrida Turbo.7z";
    // Packing "." from inside "arvore" makes "Corrida Turbo" the archive's top folder, the one
    // wrapper that the import has to lift.
    rodar_ferramenta({"7zz", "a", "-bd", "-y", j.arquivo.string(), "."}, fontes / "arvore");
    // The listed size is far from that of the small archive, so the match cannot depend on it.
    db::replace_games("windows", {jogo("Corrida Turbo (USA).7z", 123456789)});
    return j;
}

}  // namespace

TEST_F(Importar, JogoDePastaCasadoTomaOLugarDoEsqueleto) {
    const auto j = preparar_jogo_de_pasta(fontes());
    const fs::path alvo = importar::importar("windows", j.arquivo, opcoes());
    // The target keeps the catalogue's name, with "(USA)", rather than the archive's.
    EXPECT_EQ(alvo, j.esqueleto);
    // An exact tree: the wrapper is gone, and so are the skeleton's fake program and
    // descricao.txt. The new files replace the old folder and are not merged into it.
    EXPECT_EQ(arvore(alvo), (std::vector<std::string>{"bin/", "bin/Corrida.exe", "dados/", "dados/pista.pak"}));

    auto lista = gamelist::ler(j.win / "gamelist.xml");
    const auto entrada = lista.raiz().child("game");
    // Only the path changes, from the fake program to the real one in "bin"; the name the list
    // already had is kept.
    EXPECT_EQ(gamelist::texto_do_filho(entrada, "path"), "./Corrida Turbo (USA)/bin/Corrida.exe");
    EXPECT_EQ(gamelist::texto_do_filho(entrada, "name"), "Corrida Turbo");
    const auto row = db::get_game("windows", "Corrida Turbo (USA).7z");
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->installed);
    EXPECT_EQ(row->real_path, alvo.string());
    EXPECT_TRUE(areas("windows").empty());
    EXPECT_TRUE(fs::exists(j.arquivo));  // the source stays

    EXPECT_EQ(passos_.front(), (Passo{"Extraindo Corrida Turbo.7z…", 0.1}));
    const std::vector<Passo> fim = {{"Organizando…", 0.75},
                                    {"Guardando na pasta do console…", 0.9},
                                    {"Registrando na lista…", 0.95},
                                    {"Corrida Turbo (USA) pronto", 1.0}};
    // Without four steps, the iterator arithmetic below would start before the beginning of the
    // vector.
    ASSERT_GE(passos_.size(), fim.size());
    // Only the first step and the last four are fixed. Extraction may report any number of steps
    // in between, for which the range check below is enough.
    EXPECT_TRUE(std::equal(fim.begin(), fim.end(), passos_.end() - static_cast<std::ptrdiff_t>(fim.size())));
    for (const auto& p : passos_) {
        EXPECT_GE(p.fracao, 0.0);
        EXPECT_LE(p.fracao, 1.0);
    }
}

// The fake program alone does not make a folder replaceable. saves/slot1.dat is a real file, so
// the folder is no skeleton and the import has to fail with JaExiste and leave all of it in place.
TEST_F(Importar, PastaComFakeAoLadoDeArquivosReaisNaoESubstituida) {
    const auto j = preparar_jogo_de_pasta(fontes());
    teste::escrever_arquivo(j.esqueleto / "saves" / "slot1.dat", "progresso do jogador");
    const auto antes = arvore(j.esqueleto);
    try {
        importar::importar("windows", j.arquivo, opcoes());
        FAIL() << "the folder was replaced";
    } catch (const importar::JaExiste& e) {
        EXPECT_EQ(std::string(e.what()), "já existe em roms/windows: Corrida Turbo (USA)");
    }
    // The player reads it in their language, the game's name as it is.
    for (const auto& [lingua, esperado] : {std::pair{"en", "already in roms/windows: Corrida Turbo (USA)"},
                                           std::pair{"es", "ya existe en roms/windows: Corrida Turbo (USA)"}}) {
        i18n::set_language(lingua);
        std::string jogador;
        try {
            // The same import can be repeated because a refusal changes nothing; the tree is
            // compared after all three attempts.
            importar::importar("windows", j.arquivo, opcoes());
        } catch (const importar::JaExiste& e) {
            jogador = para_o_jogador(e);
        }
        i18n::set_language("pt");
        EXPECT_EQ(jogador, esperado);
    }
    EXPECT_EQ(arvore(j.esqueleto), antes);
    EXPECT_EQ(teste::ler_arquivo(j.esqueleto / "saves" / "slot1.dat"), "progresso do jogador");
    EXPECT_FALSE(db::get_game("windows", "Corrida Turbo (USA).7z")->installed);
    EXPECT_TRUE(areas("windows").empty());
}

TEST_F(Importar, CancelarNaCopiaApagaAAreaEPoupaAFonte) {
    const fs::path fonte = fontes() / "Grande.bin";
    // Larger than the 8 MiB reported by the first step, so the copy is still unfinished when the
    // cancel arrives.
    std::string dados(20 * 1024 * 1024 + 1, '\0');
    // The second term shifts the pattern by one for each 4096 bytes. Without it every such page
    // would be the same, as 4096 * 7 is a multiple of 256.
    for (std::size_t i = 0; i < dados.size(); ++i) dados[i] = static_cast<char>(i * 7 + i / 4096);
    teste::escrever_arquivo(fonte, dados);

    extractor::Evento cancel;
    auto op = opcoes();
    op.cancel = &cancel;
    bool area_poupada = false;
    op.progress = [&](const std::string& m, double f) {
        passos_.push_back({m, f});
        // The step is recorded before this return, so a report made after the cancel would still
        // show up in the count of passos_ below.
        if (cancel.is_set()) return;
        // Another program sweeps TEMP while the copy runs: the area's owner is alive.
        const auto antes = areas("psx");
        // In a lambda this leaves only the callback. The cancel is then never set, and the import
        // running to its end is caught by the FAIL below.
        ASSERT_EQ(antes.size(), 1u);
        // The area names its owner by process id. That is how cleanup_stale can tell that this one
        // is in use and leave it alone.
        EXPECT_EQ(teste::ler_arquivo(antes.front() / importar::ARQUIVO_DONO), std::to_string(::getpid()));
        jobs::cleanup_stale();
        area_poupada = areas("psx") == antes;
        cancel.set();
    };
    try {
        importar::importar("psx", fonte, op);
        FAIL() << "the cancel was ignored";
    } catch (const importar::ImportacaoCancelada& e) {
        EXPECT_EQ(std::string(e.what()), "cancelado");
    }
    EXPECT_TRUE(area_poupada);
    ASSERT_EQ(passos_.size(), 1u);
    EXPECT_EQ(passos_[0].mensagem, "Copiando Grande.bin…");
    // Copying covers the range from 0.3 to 0.7 in proportion to the bytes done. After 8 MiB of 20
    // MiB and one byte this is about 0.3 + 0.4 * 0.4 = 0.46.
    EXPECT_DOUBLE_EQ(passos_[0].fracao, 0.3 + 0.4 * (8.0 * 1024 * 1024) / static_cast<double>(dados.size()));
    EXPECT_TRUE(areas("psx").empty());
    EXPECT_EQ(teste::ler_arquivo(fonte), dados);
    EXPECT_FALSE(fs::exists(paths::system_dir("psx") / "Grande.bin"));
}

// The import's steps, shown by the launcher's import dialog, read in the player's language;
// the file's and the game's names as they are.
TEST_F(Importar, PassosNaLinguaDoJogador) {
    montar(fontes() / "arvore", {{"a.01", "um"}});
    struct Caso {
        const char* lingua;
        // The braces in "kof{x}.zip" check that a file name put into a message is not read as a
        // placeholder itself.
        const char* romset;
        std::vector<Passo> passos;
    };
    const Caso casos[] = {
        {"en", "kof{x}.zip",
         {{"Copying kof{x}.zip…", 0.7}, {"Organizing…", 0.75}, {"Storing in the console's folder…", 0.9}, {"kof{x} ready", 1.0}}},
        {"es", "mslug.zip",
         {{"Copiando mslug.zip…", 0.7},
          {"Organizando…", 0.75},
          {"Guardando en la carpeta de la consola…", 0.9},
          {"mslug listo", 1.0}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        const fs::path romset = fontes() / c.romset;
        rodar_ferramenta({"zip", "-q", "-X", romset.string(), "a.01"}, fontes() / "arvore");
        // The cases share one fixture, so the steps of the previous case have to go before the
        // exact comparison.
        passos_.clear();
        i18n::set_language(c.lingua);
        try {
            importar::importar("mame", romset, opcoes());
        } catch (...) {
            // An unexpected exception must not leave the process in another language for the tests
            // that follow; it is passed on once "pt" is back.
            i18n::set_language("pt");
            throw;
        }
        i18n::set_language("pt");
        EXPECT_EQ(passos_, c.passos);
    }
}

TEST_F(Importar, ArquivoSimplesCopiadoOuMovido) {
    // A romset of a console that keeps archives whole: copied unchanged under its own name.
    const fs::path romset = fontes() / "sf2.zip";
    montar(fontes() / "arvore", {{"sf2.01", "um"}, {"sf2.02", "dois"}});
    rodar_ferramenta({"zip", "-q", "-X", romset.string(), "sf2.01", "sf2.02"}, fontes() / "arvore");
    // Two days back, so that a kept time cannot be confused with the time at which the copy was
    // made.
    fs::last_write_time(romset, fs::file_time_type::clock::now() - std::chrono::hours(48));
    // Read back from the disk, because the file system may store the time less finely than it was
    // set.
    const auto quando = fs::last_write_time(romset);
    EXPECT_EQ(importar::importar("mame", romset, opcoes()), paths::system_dir("mame") / "sf2.zip");
    EXPECT_EQ(teste::ler_arquivo(paths::system_dir("mame") / "sf2.zip"), teste::ler_arquivo(romset));
    EXPECT_EQ(fs::last_write_time(paths::system_dir("mame") / "sf2.zip"), quando);
    // A small file is copied in one go, so the only copy step is already at 0.3 + 0.4 = 0.7.
    EXPECT_EQ(passos_, (std::vector<Passo>{{"Copiando sf2.zip…", 0.7},
                                           {"Organizando…", 0.75},
                                           {"Guardando na pasta do console…", 0.9},
                                           {"sf2 pronto", 1.0}}));

    // A plain file moved in: the source goes with the import; the name given names the game
    // but a file console keeps the file's own name.
    passos_.clear();
    teste::escrever_arquivo(fontes() / "baixado.tmp.bin", "rom");
    auto op = opcoes();
    op.mover = true;
    op.nome = "Jogo dos Membros";
    const fs::path alvo = importar::importar("psx", fontes() / "baixado.tmp.bin", op);
    EXPECT_EQ(alvo, paths::system_dir("psx") / "baixado.tmp.bin");
    EXPECT_EQ(teste::ler_arquivo(alvo), "rom");
    EXPECT_FALSE(fs::exists(fontes() / "baixado.tmp.bin"));
    EXPECT_EQ(passos_.front(), (Passo{"Movendo baixado.tmp.bin…", 0.3}));
    // The given name appears in the closing message even though the file on the disk is still
    // called baixado.tmp.bin.
    EXPECT_EQ(passos_.back(), (Passo{"Jogo dos Membros pronto", 1.0}));

    // A fake ROM of the same name gives way; a real file does not.
    teste::escrever_arquivo(fontes() / "Outro.bin", "rom 2");
    fakeroms::create_fake_rom(paths::system_dir("psx") / "Outro.bin");
    EXPECT_EQ(teste::ler_arquivo(importar::importar("psx", fontes() / "Outro.bin")), "rom 2");
    // The import just above copied the file and left its source, so this call finds a real file
    // under the same name, no longer a fake one.
    EXPECT_THROW(importar::importar("psx", fontes() / "Outro.bin"), importar::JaExiste);
    EXPECT_TRUE(areas("psx").empty());
}

// A disc image is opened into a folder named after it, and an .m3u beside that folder holds the
// full path of EBOOT.BIN and a line break. When the image cannot be opened, the import still
// succeeds: the file is stored whole and the .m3u points at the image itself.
TEST_F(Importar, ImagemDoPs3GanhaAncora) {
    montar(fontes() / "disco", {{"PS3_DISC.SFB", "sfb"}, {"PS3_GAME/USRDIR/EBOOT.BIN", "eboot"}});
    const fs::path iso = fontes() / "Aventura.iso";
    rodar_ferramenta({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso.string(), "."}, fontes() / "disco");
    const fs::path ps3 = paths::system_dir("ps3");

    const fs::path alvo = importar::importar("ps3", iso, opcoes());
    EXPECT_EQ(alvo, ps3 / "Aventura");
    EXPECT_EQ(teste::ler_arquivo(alvo / "PS3_GAME" / "USRDIR" / "EBOOT.BIN"), "eboot");
    EXPECT_EQ(teste::ler_arquivo(ps3 / "Aventura.m3u"), (alvo / "PS3_GAME" / "USRDIR" / "EBOOT.BIN").string() + "\n");
    EXPECT_EQ(passos_.front(), (Passo{"Abrindo Aventura.iso…", 0.1}));

    // An image that cannot be opened stays an image, and is anchored.
    teste::escrever_arquivo(fontes() / "Quebrado.iso", std::string(5000, 'z'));
    EXPECT_EQ(importar::importar("ps3", fontes() / "Quebrado.iso"), ps3 / "Quebrado.iso");
    EXPECT_EQ(teste::ler_arquivo(ps3 / "Quebrado.iso"), std::string(5000, 'z'));
    EXPECT_EQ(teste::ler_arquivo(ps3 / "Quebrado.m3u"), (ps3 / "Quebrado.iso").string() + "\n");
    EXPECT_TRUE(areas("ps3").empty());
}

TEST_F(Importar, PacoteDoParceiroComSenha) {
    montar(fontes() / "arvore",
           {{"Sistema/roms/xboxone/gamelist.xml", "<gameList/>"},
            {"Sistema/roms/xboxone/images/Nave.png", "png"},
            {"Sistema/roms/xboxone/Nave.bat", "@echo off\r\ncd /d \"..\\Installars\\Nave\"\r\nstart Nave.exe\r\n"},
            {"Sistema/roms/Installars/Nave/Nave.exe", EXE}});
    const fs::path z = fontes() / "Nave Estelar.zip";
    rodar_ferramenta({"zip", "-q", "-r", "-P", "segredo", z.string(), "Sistema"}, fontes() / "arvore");

    auto op = opcoes();
    op.senha = "errada";
    // Any exception will do here; what matters is that the work area is gone and that the same
    // options work once the password is right.
    EXPECT_ANY_THROW(importar::importar("xboxone", z, op));
    EXPECT_TRUE(areas("xboxone").empty());

    op.senha = "segredo";
    const fs::path alvo = importar::importar("xboxone", z, op);
    EXPECT_EQ(alvo, paths::system_dir("xboxone") / "Nave Estelar");
    // The target takes the archive's name, and the script is renamed to match. The files from
    // Installars/Nave end up in "jogo" beside it, so the game is whole in one folder.
    EXPECT_EQ(arvore(alvo), (std::vector<std::string>{"Nave Estelar.bat", "jogo/", "jogo/Nave.exe"}));
    // The script's "..\Installars\Nave" no longer exists after the import, so the line now leads
    // to "jogo" from the script's own folder (%~dp0). Line ends go from CRLF to LF.
    EXPECT_EQ(teste::ler_arquivo(alvo / "Nave Estelar.bat"), "@echo off\ncd /d \"%~dp0jogo\"\nstart Nave.exe\n");
    EXPECT_FALSE(fs::exists(paths::system_dir("xboxone") / "images" / "Nave.png"));
}

// The player's own ZIP in Deflate64 (as a desktop's compressed folders make large files):
// the built-in reader lacks the method, 7-Zip extracts it.
TEST_F(Importar, ZipEmDeflate64EExtraidoPeloSeteZip) {
    // The different ending shows that the file was extracted to its last byte and not cut short.
    const std::string dados = std::string(200000, 'c') + "fim";
    montar(fontes() / "arvore", {{"Corrida/Corrida.chd", dados}, {"Corrida/leia.txt", "notas"}});
    const fs::path z = fontes() / "Corrida.zip";
    rodar_ferramenta({"7zz", "a", "-bd", "-tzip", "-mm=Deflate64", z.string(), "."}, fontes() / "arvore");
    const fs::path alvo = importar::importar("psx", z, opcoes());
    // The text note beside it does not turn this into a folder game: the single disc file goes
    // straight into the console's folder.
    EXPECT_EQ(alvo, paths::system_dir("psx") / "Corrida.chd");
    EXPECT_EQ(teste::ler_arquivo(alvo), dados);
    EXPECT_TRUE(areas("psx").empty());
}

// 7-Zip's failures read as the built-in ZIP reader's: a protected 7z (its index open or
// protected too) without or with a wrong password, and a 7z that fills the disk.
TEST_F(Importar, FalhasDoSeteZipComAsPalavrasDoZip) {
    montar(fontes() / "arvore", {{"Nave/Nave.chd", std::string(100000, 'n')}});
    rodar_ferramenta({"zip", "-q", "-r", "-P", "segredo", (fontes() / "Nave.zip").string(), "Nave"}, fontes() / "arvore");
    for (const bool indice_protegido : {false, true}) {
        // The "a" command of 7-Zip adds to an archive that exists, so the one from the previous
        // round has to go for the new header setting to apply to a fresh file.
        fs::remove(fontes() / "Nave.7z");
        rodar_ferramenta({"7zz", "a", "-bd", "-psegredo", indice_protegido ? "-mhe=on" : "-mhe=off",
                          (fontes() / "Nave.7z").string(), "Nave"},
                         fontes() / "arvore");
        // No password and a wrong one are separate cases: an empty optional, then "errada".
        for (const std::optional<std::string>& senha : {std::optional<std::string>{}, std::optional<std::string>{"errada"}}) {
            SCOPED_TRACE(std::string(indice_protegido ? "índice protegido" : "índice aberto") +
                         (senha ? ", senha errada" : ", sem senha"));
            auto op = opcoes();
            op.senha = senha;
            // Returns the message of either exception type, so the two readers can be compared by
            // their words. An import that succeeds gives "<importou>", which matches no expected
            // text; an exception of another type fails the test.
            auto erro = [&](const fs::path& arquivo) -> std::string {
                try {
                    importar::importar("psx", arquivo, op);
                } catch (const extractor::ErroZip& e) {
                    return e.what();
                } catch (const extractor::SenhaIncorreta& e) {
                    return e.what();
                }
                return "<importou>";
            };
            // The built-in reader names the ZIP as such; 7-Zip reads the zip with a password.
            const std::string do_zip = erro(fontes() / "Nave.zip");
            EXPECT_EQ(do_zip, senha ? "Senha incorreta ou ausente para o arquivo Nave.zip."
                                    : "Senha incorreta ou ausente para o arquivo ZIP Nave.zip.");
            EXPECT_EQ(erro(fontes() / "Nave.7z"), "Senha incorreta ou ausente para o arquivo Nave.7z.");
            EXPECT_TRUE(areas("psx").empty());
        }
    }

    // 64 MiB of zeros in a few kilobytes, on a disk of 8 MiB: the zip's case and the 7z's.
    const fs::path grande = fontes() / "grande" / "Bomba";
    teste::escrever_arquivo(grande / "Bomba.chd", std::string(64u << 20, '\0'));
    rodar_ferramenta({"7zz", "a", "-bd", "-mx1", (fontes() / "Bomba.7z").string(), "Bomba"}, grande.parent_path());
    rodar_ferramenta({"zip", "-q", "-r", (fontes() / "Bomba.zip").string(), "Bomba"}, grande.parent_path());
    // The small disk is set up on this folder, so it must exist first.
    fs::create_directories(paths::system_dir("psx") / "TEMP");
    teste::DiscoPequeno disco(paths::system_dir("psx") / "TEMP", 8u << 20);
    // Where a small disk cannot be set up the rest is skipped; the password checks above have
    // already run by then.
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    for (const char* nome : {"Bomba.zip", "Bomba.7z"}) {
        SCOPED_TRACE(nome);
        try {
            importar::importar("psx", fontes() / nome, opcoes());
            ADD_FAILURE() << "importou";
        } catch (const extractor::NotEnoughSpace& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("need ")) << e.what();
            EXPECT_TRUE(std::string(e.na_lingua()).starts_with("Não há espaço no disco para extrair: são precisos "))
                << e.na_lingua();
            // The space asked for covers the extracted 64 MiB (67108864 bytes), not the few
            // kilobytes of the archive.
            EXPECT_GE(e.need, 64u << 20);
        }
        EXPECT_TRUE(areas("psx").empty());
    }
}

TEST_F(Importar, ImagemWsquashfsComLinks) {
    const fs::path pasta = fontes() / "imagem";
    montar(pasta, {{"Nave/Nave.exe", EXE}});
    // A relative link inside the image: the import has to get through an image that holds links as
    // well as files.
    fs::create_symlink("Nave.exe", pasta / "Nave" / "atalho");
    const fs::path imagem = fontes() / "nave-1.0.wsquashfs";
    rodar_ferramenta({"mksquashfs", pasta.string(), imagem.string(), "-quiet", "-noappend"}, fontes());

    auto op = opcoes();
    // Without it the name would have to come from "nave-1.0.wsquashfs"; the given one decides the
    // target folder.
    op.nome = "Nave";
    const fs::path alvo = importar::importar("windows", imagem, op);
    EXPECT_EQ(alvo, paths::system_dir("windows") / "Nave");
    EXPECT_EQ(teste::ler_arquivo(alvo / "Nave.exe"), EXE);
}

// Sets the cancel at a chosen step to find the point of no return. At "Guardando na pasta do
// console…" it still stops the import, with the fake ROM and the row as they were. At "Registrando
// na lista…" the file is already in place, so the import finishes and ignores the cancel.
TEST_F(Importar, CancelarSoValeAteAMudancaParaAPastaDoConsole) {
    const fs::path psx = paths::system_dir("psx");
    teste::escrever_arquivo(fontes() / "Corrida.chd", "imagem do jogo");
    const struct {
        const char* cancelar_em;
        bool cancelado;
    } casos[] = {
        {"Guardando na pasta do console…", true},  // before the last check: nothing changes
        {"Registrando na lista…", false},          // after it: the import runs to its end
    };
    for (const auto& c : casos) {
        // The row and the fake ROM are made again for each case, so both start from a game that is
        // listed but not installed. 14 is the length of "imagem do jogo".
        db::replace_games("psx", {jogo("Corrida.chd", 14)});
        fakeroms::create_fake_rom(psx / "Corrida.chd");
        extractor::Evento cancel;
        auto op = opcoes();
        op.cancel = &cancel;
        op.progress = [&](const std::string& m, double) {
            // The step is recognised by its exact Portuguese text, so a change to that message in
            // the language table has to be made here too.
            if (m == c.cancelar_em) cancel.set();
        };
        if (c.cancelado) {
            EXPECT_THROW(importar::importar("psx", fontes() / "Corrida.chd", op), importar::ImportacaoCancelada);
            EXPECT_TRUE(fakeroms::is_fake(psx / "Corrida.chd"));
            EXPECT_FALSE(db::get_game("psx", "Corrida.chd")->installed);
        } else {
            EXPECT_EQ(importar::importar("psx", fontes() / "Corrida.chd", op), psx / "Corrida.chd");
            EXPECT_EQ(teste::ler_arquivo(psx / "Corrida.chd"), "imagem do jogo");
            EXPECT_TRUE(db::get_game("psx", "Corrida.chd")->installed);
        }
        EXPECT_TRUE(areas("psx").empty()) << c.cancelar_em;
    }
}

// A disc game of a file console stored as an index and its tracks keeps them: the index
// alone would not play.
TEST_F(Importar, IndiceDeDiscoLevaAsFaixas) {
    // The index names only track 1, yet track 2 and the note must arrive too: the whole folder is
    // kept, not just the files listed in the index.
    montar(fontes() / "arvore", {{"Corrida/Corrida.cue", "FILE \"Corrida (Track 1).bin\" BINARY"},
                                 {"Corrida/Corrida (Track 1).bin", std::string(3000, 'a')},
                                 {"Corrida/Corrida (Track 2).bin", std::string(2000, 'b')},
                                 {"Corrida/leia.txt", "notas"}});
    const fs::path arquivo = fontes() / "Corrida.7z";
    rodar_ferramenta({"7zz", "a", "-bd", "-y", arquivo.string(), "."}, fontes() / "arvore");
    const fs::path alvo = importar::importar("psx", arquivo);
    EXPECT_EQ(alvo, paths::system_dir("psx") / "Corrida");
    // A space sorts before a dot, so both tracks come before "Corrida.cue".
    EXPECT_EQ(arvore(alvo), (std::vector<std::string>{"Corrida (Track 1).bin", "Corrida (Track 2).bin",
                                                      "Corrida.cue", "leia.txt"}));

    // A single-file game still lands loose in the console folder.
    montar(fontes() / "solto", {{"Nave/Nave.chd", "chd"}, {"Nave/leia.txt", "notas"}});
    rodar_ferramenta({"7zz", "a", "-bd", "-y", (fontes() / "Nave.7z").string(), "."}, fontes() / "solto");
    EXPECT_EQ(importar::importar("psx", fontes() / "Nave.7z"), paths::system_dir("psx") / "Nave.chd");
}

// A folder can be imported only by moving it. Without op.mover the import fails with
// ErroImportacao, and both the source and TEMP stay as they were; with it the source folder itself
// is gone afterwards.
TEST_F(Importar, PastaComoFonteSoMovida) {
    montar(fontes() / "Nave", {{"Nave.exe", EXE}, {"dados/pista.pak", "pak"}});
    // The block copy takes files only.
    EXPECT_THROW(importar::importar("windows", fontes() / "Nave"), importar::ErroImportacao);
    EXPECT_TRUE(fs::exists(fontes() / "Nave" / "Nave.exe"));
    EXPECT_TRUE(areas("windows").empty());

    auto op = opcoes();
    op.mover = true;
    const fs::path alvo = importar::importar("windows", fontes() / "Nave", op);
    EXPECT_EQ(alvo, paths::system_dir("windows") / "Nave");
    EXPECT_EQ(arvore(alvo), (std::vector<std::string>{"Nave.exe", "dados/", "dados/pista.pak"}));
    EXPECT_FALSE(fs::exists(fontes() / "Nave"));
}
