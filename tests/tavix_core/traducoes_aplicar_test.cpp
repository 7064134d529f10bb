/*
 * Runs the whole application and removal of a game translation against a temporary install tree
 * and a local HTTP server, then inspects what is left on disk. The fixture lays out one game, two
 * emulators and a settings file. Packages are registered on a fake proxy, `tr::aplicar` downloads,
 * unpacks and copies them, and the tests compare mod folders, the record file `tr::ESTADO()`, the
 * language keys, the log and the progress steps. `tr::remover` must then undo what the record
 * claims. Some tests replay an application in a child process stopped at a chosen operation, so a
 * package has to be registered before that child starts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/core.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/servidor_http.hpp"
#include "tests/support/traducoes_falsas.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace tr = traducoes;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Rota = teste::Rota;

// Upper case on purpose: the yuzu folder uses the id as written here, while the ryujinx path in
// the fixture is spelled in lower case.
constexpr const char* BASE = "0100ABCD12340000";
// The ampersand makes the settings key need XML escaping, and the id in brackets is what ties the
// file to `BASE`.
constexpr const char* JOGO = "Aventura & Cia [0100ABCD12340000][v0].nsp";
// Expected whole, quotes and accents included, so a change in the message text must be made here
// too.
constexpr const char* INSTALE =
    "Instale o jogo “Aventura” primeiro. Depois volte aqui para aplicar a tradução.";
constexpr const char* SEM_LINK =
    "Não consegui o link desta tradução agora. Confira a internet e tente de novo em alguns minutos.";

// Plain substring search over the log file as it stands now. A match shows that the text was
// written at some point in this install tree, not which call wrote it, so expected texts should be
// specific to their case.
bool no_log(const std::string& trecho) {
    return teste::ler_arquivo(paths::LOG_FILE).find(trecho) != std::string::npos;
}

// A package with a top folder holding the mod, a file that is not copied and credits in
// Windows-1252.
std::string pacote_zip(const std::string& conteudo = "v1") {
    // `conteudo` is the one part that differs between packages, so reading texto.bin back tells
    // which application a mod folder came from. The credits file mixes lines to keep with lines to
    // drop: "Importante:" and the one about the console language go, leaving "Tradução por Equipe
    // X\nObrigado!". The bytes \xe7 and \xe3 are ç and ã in Windows-1252 and are not valid UTF-8
    // there.
    return teste::zip_em_memoria({
        {"Aventura PTBR/romfs/Data/texto.bin", conteudo},
        {"Aventura PTBR/exefs/main.npdm", "npdm"},
        {"Aventura PTBR/previa.png", "png"},
        {"Aventura PTBR/notas.txt", "não são créditos"},
        {"Aventura PTBR/Créditos.txt",
         "Importante:\r\n\r\nTradu\xe7\xe3o por Equipe X\r\nMude o idioma do console para ingl\xeas\r\nObrigado!\r\n"},
    });
}

// Both keys are built from the game's file name, not from its title id, so a test that renames the
// game would need other keys.
std::string chave_yuzu() { return tr::chave_idioma(JOGO, "yuzu_language"); }
std::string chave_ryujinx() { return tr::chave_idioma(JOGO, "switch_language"); }

// Gives each test a fresh install with the game present, both emulators in place and no mod folder
// yet. The helpers build the arguments of `tr::aplicar` and collect the steps it reports.
class Aplicar : public teste::InstalacaoTemporaria {
protected:
    // Declared before `trad`, which is built on this object's server. Members are destroyed in
    // reverse order, so the server outlives `trad`.
    std::unique_ptr<teste::CatalogoFalso> cat;
    std::unique_ptr<teste::TraducoesFalsas> trad;
    fs::path sw;
    fs::path load;
    fs::path yuzu_alvo;
    fs::path ryujinx_alvo;
    // Step text and fraction in the order reported. It grows across applications within a test, so
    // tests that judge a later application clear it first.
    std::vector<std::pair<std::string, double>> passos;

    // The base SetUp comes first because the paths used below lie in the temporary tree it
    // prepares. The fake servers come next, then the files on disk.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        proxy_client::detail::ajustes().fallback_padrao = "";
        proxy_client::detail::ajustes().mirror_folder_padrao = "";
        cat = std::make_unique<teste::CatalogoFalso>();
        trad = std::make_unique<teste::TraducoesFalsas>(cat->servidor());
        sw = paths::system_dir("switch");
        // The content is filler: the game counts as installed through its name and place.
        teste::escrever_arquivo(sw / JOGO, std::string(64, 'j'));
        fs::create_directories(sw / "TEMP");
        // An empty file is enough for an emulator to count as installed. The second name ends in
        // .EXE, so the extension has to be matched without regard to case.
        teste::escrever_arquivo(paths::EMULATORS_DIR / "yuzu" / "yuzu.exe", "");
        teste::escrever_arquivo(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.EXE", "");
        // Creates the parent but not `load` itself. A configured load folder is accepted when its
        // parent exists, and tests can later check that a refused application did not create
        // `load`.
        fs::create_directories(raiz() / "cartao");
        load = raiz() / "cartao" / "load";
        // The real value is surrounded by decoys: the same key under [UI] with another path, and a
        // `load_directory\default` entry in the right section. The line that counts has spaces
        // around the equals sign and quotes around the path, so the parser must handle both.
        teste::escrever_arquivo(paths::EMULATORS_DIR / "yuzu" / "user" / "config" / "qt-config.ini",
                                "[UI]\nload_directory=/nao/esta\n[Data%20Storage]\nload_directory\\default=false\n"
                                "load_directory = \"" + load.string() + "\"\n[Outro]\n");
        // Holds one unrelated setting, which lets a test check that removing language keys leaves
        // the rest of the file alone.
        teste::escrever_arquivo(emufix::arquivo_es_settings(),
                                "<?xml version=\"1.0\"?>\n<config>\n\t<string name=\"Idioma\" value=\"pt_BR\" />\n"
                                "</config>\n");
        // The last component is the mod folder's default name, since `traducao()` sets none. Its
        // parent is the per-game folder, which holds other mods of the same game too.
        yuzu_alvo = load / BASE / "PTBR";
        ryujinx_alvo = paths::EMULATORS_DIR / "ryujinx" / "portable" / "mods" / "contents" / "0100abcd12340000" / "PTBR";
    }

    // Returned by value, so a test can change the id or title of its copy without affecting later
    // calls.
    tr::Traducao traducao() {
        tr::Traducao t;
        t.id = "aventura";
        t.jogo = "Aventura";
        t.title_id = BASE;
        return t;
    }

    // Leaves `url` unset, so the download goes through the proxy under the name `arquivo`. With no
    // `md5` given the downloaded bytes are accepted without a comparison, as most tests here need.
    static tr::Pacote por_arquivo(const std::string& arquivo, const std::string& versao = "1.0.0",
                                  const std::string& md5 = "") {
        tr::Pacote p;
        p.versao_jogo = versao;
        p.arquivo = arquivo;
        p.md5 = md5;
        return p;
    }

    // The callback captures `this` and appends to `passos`, so the options must not outlive the
    // fixture. The cancel event is held by pointer and stays owned by the caller.
    tr::OpcoesAplicar opcoes(const evento::Evento* cancel = nullptr) {
        tr::OpcoesAplicar op;
        op.progresso = [this](const std::string& texto, double f) { passos.emplace_back(texto, f); };
        op.cancel = cancel;
        return op;
    }

    // `rfind(inicio, 0)` can match at position 0 alone, which makes this a prefix test. That lets
    // callers leave out the variable end of a step, such as a list of warnings.
    bool passou_por(const std::string& inicio) const {
        for (const auto& [texto, f] : passos) {
            if (texto.rfind(inicio, 0) == 0) return true;
        }
        return false;
    }

    // The name is made from the translation's id: "aventura" gives "_traducao-aventura". Tests
    // check that it is gone after success, failure and cancellation alike.
    fs::path trabalho() const { return sw / "TEMP" / "_traducao-aventura"; }

    // Applies a package served by the proxy under `nome`.
    ojson aplicar_servido(const std::string& nome, const std::string& bytes, const std::string& versao = "1.0.0") {
        // The outer list has one entry per download address and the inner list the answers of that
        // address. Here one address answers with the package, and since no MD5 is passed any bytes
        // are taken.
        trad->pacote(nome, {{Rota{.corpo = bytes}}});
        return tr::aplicar(traducao(), por_arquivo(nome, versao), opcoes());
    }
};

// The full successful path: wrong bytes at the first address, copy to both emulators, record,
// language keys, final state and the steps shown.
TEST_F(Aplicar, CopiaOModEmCadaEmuladorForcaOIdiomaERegistra) {
    const std::string zip = pacote_zip();
    // The first address serves another file: its MD5 sends the download to the mirror.
    trad->pacote("aventura.zip", {{Rota{.corpo = "outro arquivo"}}, {Rota{.corpo = zip}}});
    // The key already holds the value the application writes. It is therefore not saved as a
    // player's choice: the record below has null for it, just as for the yuzu key that did not
    // exist.
    emufix::es_set(chave_ryujinx(), "AmericanEnglish");

    const ojson reg = tr::aplicar(traducao(), por_arquivo("aventura.zip", "1.0.0", teste::md5_de(zip)), opcoes());

    // One request at each address: a wrong MD5 moves on at once instead of asking the same address
    // again.
    EXPECT_EQ(trad->pedidos_do_endereco("aventura.zip", 0).size(), 1u);
    EXPECT_EQ(trad->pedidos_do_endereco("aventura.zip", 1).size(), 1u);
    for (const fs::path& alvo : {yuzu_alvo, ryujinx_alvo}) {
        EXPECT_EQ(teste::ler_arquivo(alvo / "romfs" / "Data" / "texto.bin"), "v1") << alvo;
        EXPECT_EQ(teste::ler_arquivo(alvo / "exefs" / "main.npdm"), "npdm") << alvo;
        // Files beside romfs and exefs in the package's top folder stay out of the emulator, and
        // no staging folder may remain next to the target.
        EXPECT_FALSE(fs::exists(alvo / "previa.png"));
        EXPECT_FALSE(fs::exists(alvo.string() + ".tavix-novo"));
    }
    EXPECT_FALSE(fs::exists(trabalho()));

    EXPECT_EQ(reg["versao_jogo"], "1.0.0");
    EXPECT_EQ(reg["pasta_mod"], "PTBR");
    EXPECT_EQ(reg["title_id"], BASE);
    // The order is the fixed order of the emulators, yuzu before ryujinx, and the comparison
    // depends on it.
    EXPECT_EQ(reg["destinos"], (ojson{yuzu_alvo.string(), ryujinx_alvo.string()}));
    EXPECT_EQ(reg["jogos"], ojson{JOGO});
    EXPECT_EQ(reg["creditos_pacote"], "Tradução por Equipe X\nObrigado!");
    EXPECT_EQ(reg["chaves_idioma"], (ojson{{chave_yuzu(), nullptr}, {chave_ryujinx(), nullptr}}));
    // The value changes from run to run, so its length is what can be compared.
    EXPECT_EQ(reg["quando"].get<std::string>().size(), 19u);
    // These two keys appear in special states alone: a warning about the game's version, and an
    // application that did not finish.
    EXPECT_FALSE(reg.contains("aviso_versao"));
    EXPECT_FALSE(reg.contains("pendentes"));
    // What the call returns must equal what a later read of the record file gives, so callers may
    // use either.
    EXPECT_EQ(tr::aplicada("aventura"), reg);
    // Each folder carries a token of its own, which the record holds for it.
    std::set<std::string> fichas;
    for (const fs::path& alvo : {yuzu_alvo, ryujinx_alvo}) {
        const std::string marca = teste::ler_arquivo(alvo / ".tavix-traducao");
        // The mark is two lines, the token and then the translation's id. `ficha` is the part
        // before the first line break.
        const std::string ficha = marca.substr(0, marca.find('\n'));
        EXPECT_EQ(ficha.find_first_not_of("0123456789abcdef"), std::string::npos) << marca;
        // Needed beside the character check, because an empty token would pass that one:
        // `find_first_not_of` on an empty string also returns npos.
        EXPECT_EQ(ficha.size(), 32u) << marca;
        EXPECT_EQ(marca.substr(ficha.size()), "\naventura\n");
        EXPECT_EQ(reg["fichas"][alvo.string()], ficha);
        fichas.insert(ficha);
    }
    // A set drops duplicates, so two entries prove that the folders did not share one token.
    EXPECT_EQ(fichas.size(), 2u);

    // The per-game keys carry the file name as EmulationStation escapes it.
    const std::string settings = teste::ler_arquivo(emufix::arquivo_es_settings());
    // Searches the raw file instead of using `es_get`, which would hide a wrong escape. The & of
    // the name becomes &amp; and the quotes around it &quot;.
    EXPECT_NE(settings.find("switch[&quot;Aventura &amp; Cia [0100ABCD12340000][v0].nsp&quot;].yuzu_language\" "
                            "value=\"1\""),
              std::string::npos);
    EXPECT_EQ(emufix::es_get(chave_ryujinx()), "AmericanEnglish");

    EXPECT_EQ(tr::situacao(traducao()).texto, "Aplicada (versão 1.0.0 do jogo)");
    EXPECT_TRUE(passou_por("Preparando…"));
    // The package is far smaller than a megabyte, so both figures of the step show as 0.
    EXPECT_TRUE(passou_por("Baixando a tradução… 0 de 0 MB"));
    EXPECT_TRUE(passou_por("Abrindo o pacote…"));
    EXPECT_TRUE(passou_por("Instalando no Yuzu…"));
    EXPECT_TRUE(passou_por("Instalando no Ryujinx…"));
    ASSERT_FALSE(passos.empty());
    // The closing step must be the last one and carry fraction 1.0, so that a progress bar ends
    // full.
    EXPECT_EQ(passos.back(), std::make_pair(std::string("Tradução aplicada! Abra o jogo normalmente."), 1.0));
    EXPECT_TRUE(no_log("aventura 1.0.0 aplicada em " + yuzu_alvo.string() + ", " + ryujinx_alvo.string()));
}

// Covers a package given by a direct address, with a space in its name, whose first transfer
// breaks off midway. The MD5 of the whole file shows that the resumed bytes join up correctly.
TEST_F(Aplicar, Pacote7zPorEnderecoDiretoRetomaATransferenciaCortada) {
    teste::PastaTemporaria fonte;
    teste::escrever_arquivo(fonte.caminho() / "mod" / "romfs" / "a.bin", std::string(3000, 'r'));
    teste::escrever_arquivo(fonte.caminho() / "mod" / "cheats" / "c.txt", "cheat");
    // Starts with a UTF-8 byte order mark, which must not end up in the credits stored in the
    // record.
    teste::escrever_arquivo(fonte.caminho() / "Sobre.txt", "\xEF\xBB\xBFVers\xC3\xA3o brasileira");
    // -mx=0 stores without compressing. The 3000 equal bytes would otherwise shrink to almost
    // nothing, and the cut after 500 bytes could fall beyond the end of the archive.
    teste::rodar_ferramenta({"7zz", "a", "-mx=0", "pacote.7z", "mod", "Sobre.txt"}, fonte.caminho());
    const std::string bytes = teste::ler_arquivo(fonte.caminho() / "pacote.7z");
    cat->servidor().rota("/direto/Pacote%20PT.7z",
                         std::vector<Rota>{Rota{.corpo = bytes, .cortar_apos = 500}, Rota{.corpo = bytes}});
    tr::Pacote p;
    p.url = cat->servidor().url("/direto/Pacote%20PT.7z");
    p.md5 = teste::md5_de(bytes);

    const ojson reg = tr::aplicar(traducao(), p, opcoes());

    const auto pedidos = cat->servidor().pedidos("/direto/Pacote%20PT.7z");
    ASSERT_EQ(pedidos.size(), 2u);
    // 500 bytes were kept from the first answer and offsets start at 0, so the next one wanted is
    // 500.
    EXPECT_EQ(pedidos[1].cabecalho("Range"), "bytes=500-");
    EXPECT_TRUE(passou_por("A conexão caiu — retomando…"));
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "a.bin"), std::string(3000, 'r'));
    // The package has romfs and cheats but no exefs; whatever mod folders it holds are copied to
    // each emulator.
    EXPECT_EQ(teste::ler_arquivo(ryujinx_alvo / "cheats" / "c.txt"), "cheat");
    EXPECT_EQ(reg["creditos_pacote"], "Versão brasileira");
    EXPECT_FALSE(fs::exists(trabalho()));
}

// Each refusal must come before the first change to the disk, so the checks at the end apply to
// all of them together. The order of the cases also fixes which refusal wins when several apply.
TEST_F(Aplicar, RecusasAntesDeMexerNoDisco) {
    // No address: refused first, even for a game that is not on the disk.
    tr::Traducao outra = traducao();
    outra.title_id = "0100FFFF00000000";
    outra.jogo = "Outro";
    // This game is neither installed nor given an address. Getting the message about the address
    // shows that it is checked before the installation.
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(outra, tr::Pacote{}); }),
              "Esta tradução ainda não está disponível. Volte em breve!");

    // Only an update of the game on the disk.
    const std::vector<tr::JogoInstalado> so_update = {
        {.nome = "Aventura", .arquivo_es = "Aventura [0100ABCD12340800][v65536].nsp", .caminho = "/x", .capa = {},
         .extra = true}};
    // The list in `instalados` is used instead of a scan: the base game does lie on the disk, yet
    // the call refuses. The listed file has the update's id, ending in 0800, and is marked
    // `extra`, which does not count as the game itself.
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] {
                  tr::aplicar(traducao(), por_arquivo("a.zip"), {.progresso = {}, .cancel = nullptr, .instalados = so_update});
              }),
              INSTALE);

    // A GoFile folder page is no download address; neither is a package the proxy lacks.
    tr::Pacote gofile;
    // The mixed case in the host name shows that the page is recognised without regard to case.
    gofile.url = "https://GoFile.io/d/AbCd";
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), gofile); }), SEM_LINK);
    EXPECT_TRUE(no_log("url de página do GoFile não baixa direto: https://GoFile.io/d/AbCd (use 'arquivo')"));
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("nada.zip")); }),
              SEM_LINK);
    EXPECT_TRUE(no_log("sem link para nada.zip: "));

    // Every address fails.
    trad->pacote("quebrado.zip", {{Rota{.status = 404}}, {Rota{.status = 500}}});
    // The first address answers 404 and the second 500. The player gets one general message, and
    // the log line checked below carries the last failure.
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("quebrado.zip")); }),
              "O download da tradução falhou. Confira a internet e tente de novo.");
    EXPECT_TRUE(no_log("download falhou: HTTP Error 500"));

    // No Switch emulator with a Windows build.
    fs::remove(paths::EMULATORS_DIR / "yuzu" / "yuzu.exe");
    fs::remove(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.EXE");
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("a.zip")); }),
              "Nenhum emulador de Switch instalado. Abra “Emuladores” e instale o Yuzu antes de aplicar a tradução.");

    // `load` was never created by the fixture, so its absence shows that no refused call got as
    // far as the mod folders.
    EXPECT_FALSE(fs::exists(trabalho()));
    EXPECT_FALSE(fs::exists(load));
    EXPECT_FALSE(fs::exists(tr::ESTADO()));
    EXPECT_FALSE(emufix::es_get(chave_yuzu()).has_value());
}

// The page shows the steps, the state and the refusals in the player's language; what() and
// the state's Portuguese text stay as they were.
TEST_F(Aplicar, PassosEFalhasNaLinguaDoJogador) {
    // Restores the language in its destructor, so a failed ASSERT, which returns early, cannot
    // leave the following tests in another language.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    // Returns the exception's own text and the text for the player, taken while the language is
    // still the one under test. If nothing is thrown it returns "<sem erro>", which equals none of
    // the expected messages, so a missing refusal fails the comparison.
    const auto falha = [](const std::function<void()>& f) -> std::pair<std::string, std::string> {
        try {
            f();
        } catch (const tr::ErroTraducao& e) {
            return {e.what(), para_o_jogador(e)};
        }
        return {"<sem erro>", ""};
    };
    const std::vector<tr::JogoInstalado> so_update = {
        {.nome = "Aventura", .arquivo_es = "Aventura [0100ABCD12340800][v65536].nsp", .caminho = "/x", .capa = {},
         .extra = true}};
    tr::Pacote gofile;
    gofile.url = "https://GoFile.io/d/AbCd";
    trad->pacote("lixo.7z", {{Rota{.corpo = "isto não é um arquivo 7z"}}});
    // One refusal with its text in three languages. `inicio` asks for a prefix comparison in place
    // of full equality.
    struct Caso {
        const char* nome;
        std::function<void()> f;
        std::string pt, en, es;  // whole, or the start of the message when it ends in the tool's own text
        bool inicio = false;
    };
    const Caso casos[] = {
        {"instale", [&] { tr::aplicar(traducao(), por_arquivo("a.zip"), {.progresso = {}, .cancel = nullptr, .instalados = so_update}); },
         INSTALE, "Install the game “Aventura” first. Then come back here to apply the translation.",
         "Instale el juego “Aventura” primero. Después vuelva aquí para aplicar la traducción."},
        {"sem link", [&] { tr::aplicar(traducao(), gofile); }, SEM_LINK,
         "I couldn't get this translation's link right now. Check the internet and try again in a few minutes.",
         "No pude obtener el enlace de esta traducción ahora. Revise internet e intente de nuevo en unos minutos."},
        {"lixo", [&] { tr::aplicar(traducao(), por_arquivo("lixo.7z")); }, "Não consegui abrir o pacote da tradução: ",
         "I couldn't open the translation package: ", "No pude abrir el paquete de la traducción: ", true},
    };
    // Every refusal runs once in English and once in Spanish. The first text must be Portuguese
    // both times, and the second must follow the language set just before the call.
    for (const auto& c : casos) {
        for (const auto& [lingua, jogador] : {std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            SCOPED_TRACE(std::string(c.nome) + " " + lingua);
            i18n::set_language(lingua);
            const auto [pt, tela] = falha(c.f);
            if (c.inicio) {
                EXPECT_EQ(pt.rfind(c.pt, 0), 0u) << pt;
                EXPECT_EQ(tela.rfind(jogador, 0), 0u) << tela;
            } else {
                EXPECT_EQ(pt, c.pt);
                EXPECT_EQ(tela, jogador);
            }
        }
    }

    // The refusals above were called without `opcoes()`, so `passos` is still empty here and holds
    // the steps of this application alone.
    i18n::set_language("en");
    aplicar_servido("v1.zip", pacote_zip("v1"));
    EXPECT_TRUE(passou_por("Getting ready…"));
    EXPECT_TRUE(passou_por("Downloading the translation… 0 of 0 MB"));
    EXPECT_TRUE(passou_por("Opening the package…"));
    EXPECT_TRUE(passou_por("Installing in Yuzu…"));
    ASSERT_FALSE(passos.empty());
    EXPECT_EQ(passos.back().first, "Translation applied! Open the game as usual.");
    // One state carries both texts: `texto` stays in Portuguese and `na_lingua` follows the
    // player's language.
    const tr::Situacao aplicada = tr::situacao(traducao());
    EXPECT_EQ(aplicada.texto, "Aplicada (versão 1.0.0 do jogo)");
    EXPECT_EQ(aplicada.na_lingua, "Applied (game version 1.0.0)");
    // The same record now reads in Spanish without a new application, so the translated text is
    // made when the state is read, not stored with the record.
    i18n::set_language("es");
    EXPECT_EQ(tr::situacao(traducao()).na_lingua, "Aplicada (versión 1.0.0 del juego)");
}

// A package that cannot be used must leave neither a work folder, a mod folder nor a record. The
// second half tests the search for the mod's root on plain folders.
TEST_F(Aplicar, PacoteComDefeitoOuSemRaizDoMod) {
    // One entry climbing out with "../" condemns the whole package, even though romfs/a beside it
    // is fine.
    trad->pacote("fuga.zip", {{Rota{.corpo = teste::zip_em_memoria({{"romfs/a", "a"}, {"../x", "fora"}})}}});
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("fuga.zip")); }),
              "O pacote da tradução está com defeito.");
    EXPECT_FALSE(fs::exists(sw / "TEMP" / "x"));

    // Here romfs sits on the fifth level, one deeper than the search goes, so the archive opens
    // but no mod is found in it.
    trad->pacote("fundo.zip", {{Rota{.corpo = teste::zip_em_memoria({{"a/b/c/d/romfs/f", "f"}})}}});
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("fundo.zip")); }),
              "O pacote da tradução está com defeito (não achei os arquivos do jogo dentro dele). Avise o suporte.");

    trad->pacote("lixo.7z", {{Rota{.corpo = "isto não é um arquivo 7z"}}});
    // Compared by prefix because the rest of the message is the archive tool's own text.
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), por_arquivo("lixo.7z")); })
                  .rfind("Não consegui abrir o pacote da tradução: ", 0),
              0u);
    EXPECT_FALSE(fs::exists(trabalho()));
    EXPECT_FALSE(fs::exists(load));
    EXPECT_FALSE(fs::exists(tr::ESTADO()));

    // Mod roots: the shallowest of romfs, exefs, cheats at most four levels down.
    teste::PastaTemporaria p;
    teste::escrever_arquivo(p.caminho() / "a" / "b" / "c" / "d" / "romfs" / "f", "");
    // a/b/c/d/romfs is five levels down, so there is no result yet. Each folder added below is
    // shallower than the one before, and the answer must move up with it. The order of these steps
    // matters, because a shallow root added early would hide the deeper ones.
    EXPECT_FALSE(tr::raiz_do_mod(p.caminho()).has_value());
    teste::escrever_arquivo(p.caminho() / "x" / "y" / "z" / "ExeFS" / "f", "");
    // ExeFS is on the fourth level, the deepest accepted, and is found despite its capitals. The
    // result is the folder that contains it, not ExeFS itself.
    EXPECT_EQ(tr::raiz_do_mod(p.caminho()), p.caminho() / "x" / "y" / "z");
    teste::escrever_arquivo(p.caminho() / "w" / "cheats" / "f", "");
    EXPECT_EQ(tr::raiz_do_mod(p.caminho()), p.caminho() / "w");
    teste::escrever_arquivo(p.caminho() / "romfs" / "f", "");
    EXPECT_EQ(tr::raiz_do_mod(p.caminho()), p.caminho());
}

// Checks that a second application keeps the language saved by the first one, and that removal
// puts it back.
TEST_F(Aplicar, ReaplicarGuardaOsIdiomasDeAntesERemoverDevolve) {
    emufix::es_set(chave_yuzu(), "2");
    emufix::es_set(chave_ryujinx(), "AmericanEnglish");
    aplicar_servido("v1.zip", pacote_zip("v1"));
    const ojson reg = aplicar_servido("v2.zip", pacote_zip("v2"), "1.1.0");
    EXPECT_EQ(reg["versao_jogo"], "1.1.0");
    // After the first application the key holds "1". Had the second one saved the current value,
    // the player's "2" would be lost; the record must still say "2". AmericanEnglish equals the
    // applied value and so is saved as null.
    EXPECT_EQ(reg["chaves_idioma"], (ojson{{chave_yuzu(), "2"}, {chave_ryujinx(), nullptr}}));
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v2");
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");

    // Unknown id: false, nothing written.
    const std::string antes = teste::ler_arquivo(tr::ESTADO());
    const std::string settings_antes = teste::ler_arquivo(emufix::arquivo_es_settings());
    EXPECT_FALSE(tr::remover("outra"));
    EXPECT_EQ(teste::ler_arquivo(tr::ESTADO()), antes);
    EXPECT_EQ(teste::ler_arquivo(emufix::arquivo_es_settings()), settings_antes);

    EXPECT_TRUE(tr::remover("aventura"));
    // A saved value is written back, while a null means that the key is deleted.
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "2");
    EXPECT_FALSE(emufix::es_get(chave_ryujinx()).has_value());
    EXPECT_EQ(emufix::es_get("Idioma"), "pt_BR");
    // The per-game folder goes as well once it is empty, but the emulator's load folder above it
    // stays.
    EXPECT_FALSE(fs::exists(yuzu_alvo.parent_path()));
    EXPECT_FALSE(fs::exists(ryujinx_alvo.parent_path()));
    EXPECT_TRUE(fs::exists(load));
    // With no translation left the file remains and holds an empty object.
    EXPECT_EQ(json::parse(teste::ler_arquivo(tr::ESTADO())), json::object());
    EXPECT_TRUE(no_log("aventura removida"));
    // The record is gone, so a repeated removal reports that there was nothing to do.
    EXPECT_FALSE(tr::remover("aventura"));
}

// A mod folder that cannot be deleted: the removal fails, the record and the language keys
// stay, and once the folder can go a second removal finishes the job.
// The player's own mod folder of the translation's name, held by no record, is set aside
// out of the emulator's way, and the player is told; it is never deleted, not by a second
// application nor by "remover". A mark file in it proves nothing unless a record holds its
// token: one copied from another machine, one an earlier version wrote (the id alone), one
// that is a FIFO (read without waiting) or a link.
TEST_F(Aplicar, PastaDoJogadorComONomeDoModEGuardadaEAvisada) {
    // Directly under `load` and with a leading underscore, so it is outside the per-game folder
    // from which the emulator picks up mods.
    const fs::path guardada = load / (std::string("_") + BASE + " PTBR (guardada)");
    const std::string aviso = "Sua pasta de mod “" + yuzu_alvo.string() + "” foi guardada como “" + guardada.string() + "”.";
    // Has the right form and even the right id, so a check of the format alone would take the
    // folder for the translation's. What is missing is a record with this token.
    const std::string outra_ficha = "0123456789abcdef0123456789abcdef\naventura\n";
    struct Caso {
        const char* nome;
        std::function<void(const fs::path&)> marcar;
    };
    const std::vector<Caso> casos = {
        {"sem marca", [](const fs::path&) {}},
        {"marca de outra máquina",
         [&](const fs::path& p) { teste::escrever_arquivo(p / ".tavix-traducao", outra_ficha); }},
        {"marca de uma versão anterior",
         [](const fs::path& p) { teste::escrever_arquivo(p / ".tavix-traducao", "aventura"); }},
        {"marca que é um FIFO",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / ".tavix-traducao").c_str(), 0644), 0); }},
        {"marca que é um link",
         [&](const fs::path& p) {
             // The link leads to a well-formed mark outside the mod folder, so following it would
             // read a file that is not part of that folder.
             teste::escrever_arquivo(raiz() / "fora" / "marca", outra_ficha);
             fs::create_symlink(raiz() / "fora" / "marca", p / ".tavix-traducao");
         }},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        passos.clear();
        teste::escrever_arquivo(yuzu_alvo / "romfs" / "meu.bin", "do jogador");
        caso.marcar(yuzu_alvo);
        aplicar_servido("v1.zip", pacote_zip("v1"));
        EXPECT_EQ(teste::ler_arquivo(guardada / "romfs" / "meu.bin"), "do jogador");
        // Looks at the entry itself without following it, so the FIFO and the link count as
        // present. It proves that the mark moved along with the player's folder.
        EXPECT_TRUE(paths::existe_sem_seguir(guardada / ".tavix-traducao") || std::string(caso.nome) == "sem marca");
        EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v1");
        // The player's files must not be mixed into the new mod folder: the old one is moved away
        // whole before the new one takes its name.
        EXPECT_FALSE(fs::exists(yuzu_alvo / "romfs" / "meu.bin"));
        ASSERT_FALSE(passos.empty());
        EXPECT_EQ(passos.back().first, "Tradução aplicada! Abra o jogo normalmente. " + aviso);
        // The state is read after the application has ended, so the warning has to come from the
        // record and not from the progress steps.
        EXPECT_EQ(tr::situacao(traducao()).texto, "Aplicada (versão 1.0.0 do jogo) — " + aviso);
        EXPECT_TRUE(no_log("pasta de mod do jogador guardada: " + yuzu_alvo.string()));

        // Applied again: the folder is the translation's now, and nothing more is set aside.
        aplicar_servido("v2.zip", pacote_zip("v2"), "1.1.0");
        EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v2");
        // " 2" is the ending a second folder set aside would get, if the translation's own folder
        // were mistaken for the player's.
        EXPECT_FALSE(fs::exists(guardada.string() + " 2"));
        EXPECT_TRUE(tr::remover("aventura"));
        EXPECT_FALSE(fs::exists(yuzu_alvo));
        EXPECT_EQ(teste::ler_arquivo(guardada / "romfs" / "meu.bin"), "do jogador");
        // Frees the name for the next case. Otherwise its folder would be set aside under another
        // name and the expected warning would not match.
        fs::remove_all(guardada);
    }
}

// A record written before mod folders carried tokens (no "fichas", each mark holding the id
// alone): the folders it lists are still the translation's, replaced and removed as before.
TEST_F(Aplicar, RegistroSemFichasDeUmaVersaoAnterior) {
    // Rewrites record and marks to the form without tokens. The ASSERT first confirms that the
    // last application did write "fichas", so the erase is a real change.
    auto como_antes = [&] {
        ojson todas = ojson::parse(teste::ler_arquivo(tr::ESTADO()));
        ASSERT_TRUE(todas["aventura"].contains("fichas"));
        todas["aventura"].erase("fichas");
        teste::escrever_arquivo(tr::ESTADO(), todas.dump(1));
        for (const fs::path& alvo : {yuzu_alvo, ryujinx_alvo}) {
            teste::escrever_arquivo(alvo / ".tavix-traducao", "aventura");
        }
    };
    aplicar_servido("v1.zip", pacote_zip("v1"));
    como_antes();
    aplicar_servido("v2.zip", pacote_zip("v2"), "1.1.0");
    for (const fs::path& alvo : {yuzu_alvo, ryujinx_alvo}) {
        EXPECT_EQ(teste::ler_arquivo(alvo / "romfs" / "Data" / "texto.bin"), "v2") << alvo;
    }
    // Ownership came from the folders listed in the record, so the existing folder was replaced
    // and not set aside as the player's.
    EXPECT_FALSE(fs::exists(load / (std::string("_") + BASE + " PTBR (guardada)")));
    // Needed again: the second application has just written tokens, and removal is to be tried
    // without them.
    como_antes();
    EXPECT_TRUE(tr::remover("aventura"));
    EXPECT_FALSE(fs::exists(yuzu_alvo));
    EXPECT_FALSE(fs::exists(ryujinx_alvo));
}

// An application (the first, or again) run by the tests below in a child process, on the parent's install tree and
// link proxy (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_TraducoesNoFilho, Reaplica) {
    const char* raiz = std::getenv("TAVIX_TRADUCOES_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    // Comes after TAVIX_RAIZ is set, so that the program starts up on the parent's tree.
    core::inicializar();
    // Repeats the settings made in the fixture's SetUp, because this test runs in its own process
    // and without the fixture.
    proxy_client::detail::ajustes().fallback_padrao = "";
    proxy_client::detail::ajustes().mirror_folder_padrao = "";
    tr::Traducao t;
    t.id = "aventura";
    t.jogo = "Aventura";
    t.title_id = BASE;
    tr::Pacote p;
    p.versao_jogo = "2.0.0";
    p.arquivo = "v2.zip";
    // No options are passed, so no steps are collected. The parent judges the outcome by the files
    // left in the tree.
    tr::aplicar(t, p);
}

// A re-application killed before each rename and deletion in the emulator's load folder
// never leaves a staged folder where the emulator loads mods, and "remover" afterwards takes
// away everything the program put there.
TEST_F(Aplicar, ReaplicacaoMortaEmCadaPassoERemoverLevaTudo) {
    // With one emulator left, the mod goes into `load` alone, which is the folder watched for
    // stops.
    fs::remove(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.EXE");
    trad->pacote("v2.zip", {{Rota{.corpo = pacote_zip("v2")}}});
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_TraducoesNoFilho.Reaplica");
    filho.ambiente = paths::clean_env();
    // The child reads TAVIX_TRADUCOES_RAIZ and copies it to TAVIX_RAIZ; both name the tree of this
    // fixture.
    filho.ambiente["TAVIX_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_TRADUCOES_RAIZ"] = raiz().string();
    // Limits the operations that count as stopping points to those inside the load folder.
    filho.pasta = load;
    // Checks that the per-game folder holds nothing but PTBR, and returns the names found directly
    // in `load`. The error code makes a missing `load` give an empty list instead of an exception.
    auto so_o_jogo = [&](long n) {
        std::vector<std::string> r;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(load, ec)) r.push_back(e.path().filename().string());
        if (fs::exists(yuzu_alvo.parent_path())) {
            for (const auto& e : fs::directory_iterator(yuzu_alvo.parent_path())) {
                EXPECT_EQ(e.path().filename(), "PTBR") << "parada " << n;
            }
        }
        return r;
    };
    aplicar_servido("v1.zip", pacote_zip("v1"));
    // Runs the child to its end, which the "v2" read below confirms, and returns how many stopping
    // points it passed. Version v1 is applied first so that the child replaces a mod instead of
    // installing the first one.
    const long total = teste::parada::contar(filho);
    // Guards the loop below: with a count of zero it would test nothing and still pass.
    ASSERT_GE(total, 2);
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v2");
    ASSERT_TRUE(tr::remover("aventura"));
    for (long n = 1; n <= total; ++n) {
        // Each round starts from a complete v1, since the removal at the end of the previous round
        // left nothing.
        aplicar_servido("v1.zip", pacote_zip("v1"));
        teste::parada::parar_em(filho, n);
        // Called for its checks alone. A staged folder directly in `load` is allowed at this
        // point, but not within the per-game folder.
        so_o_jogo(n);
        EXPECT_TRUE(tr::remover("aventura")) << "parada " << n;
        // After removal even the staged folders must be gone, so the list has to be empty.
        EXPECT_TRUE(so_o_jogo(n).empty()) << "parada " << n;
        EXPECT_FALSE(fs::exists(yuzu_alvo.parent_path())) << "parada " << n;
    }
}

// A first application killed before each rename and deletion (in the whole install tree:
// the record's writes count too), and before each folder made and each file written in the
// emulators' folders: whatever it left, the page offers "remover" while anything of the
// program's is there, "remover" then leaves nothing of the program's and everything of the
// player's (their own folder at the mod's name, with a mark whose token no record holds, and
// another mod of theirs), and an application instead finishes the job.
TEST_F(Aplicar, PrimeiraAplicacaoMortaEmCadaPassoERemoverOuReaplicar) {
    const fs::path contents = paths::EMULATORS_DIR / "ryujinx" / "portable" / "mods" / "contents";
    const fs::path guardada = load / (std::string("_") + BASE + " PTBR (guardada)");
    const std::string marca_alheia = "0123456789abcdef0123456789abcdef\naventura\n";
    // Names relative to `load`, in the form `arvore` returns them, so they can serve as keys in
    // its maps.
    const std::string meu = std::string(BASE) + "/PTBR";
    const std::string guardado = guardada.filename().string();
    trad->pacote("v2.zip", {{Rota{.corpo = pacote_zip("v2")}}});
    trad->pacote("v1.zip", {{Rota{.corpo = pacote_zip("v1")}}});
    // Resets to the player's starting point: no record, no mods of the program, and two folders of
    // the player's. The language keys are not reset here, so each round depends on the removal
    // before it having cleared them.
    auto do_jogador = [&] {
        fs::remove_all(load);
        fs::remove_all(contents);
        fs::remove(tr::ESTADO());
        teste::escrever_arquivo(yuzu_alvo / "romfs" / "meu.bin", "do jogador");
        teste::escrever_arquivo(yuzu_alvo / ".tavix-traducao", marca_alheia);
        teste::escrever_arquivo(load / BASE / "Outro" / "romfs" / "x.bin", "outro");
    };
    // Every file below `pasta` with its bytes, and every empty folder ("<name>/").
    auto arvore = [](const fs::path& pasta) {
        std::map<std::string, std::string> r;
        std::error_code ec;
        // Uses the error code forms throughout, so a folder that does not exist gives an empty map
        // and needs no special case.
        for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
            const std::string rel = it->path().lexically_relative(pasta).string();
            // Empty folders are listed too, because otherwise a forgotten directory without files
            // would go unnoticed.
            if (it->is_directory() && fs::is_empty(it->path())) r[rel + "/"] = "";
            if (it->is_regular_file()) r[rel] = teste::ler_arquivo(it->path());
        }
        return r;
    };
    // Only the player's things, their folder at its place or set aside.
    auto so_do_jogador = [&](long n, const std::string& como) {
        const auto tem = arvore(load);
        const std::string onde = tem.count(meu + "/romfs/meu.bin") ? meu : guardado;
        const std::map<std::string, std::string> esperado = {
            {std::string(BASE) + "/Outro/romfs/x.bin", "outro"},
            {onde + "/romfs/meu.bin", "do jogador"},
            {onde + "/.tavix-traducao", marca_alheia},
        };
        EXPECT_EQ(tem, esperado) << como << ", parada " << n;
        EXPECT_EQ(arvore(contents), (std::map<std::string, std::string>{})) << como << ", parada " << n;
        EXPECT_FALSE(tr::aplicada("aventura").has_value()) << como << ", parada " << n;
        EXPECT_FALSE(emufix::es_get(chave_yuzu()).has_value()) << como << ", parada " << n;
        EXPECT_FALSE(emufix::es_get(chave_ryujinx()).has_value()) << como << ", parada " << n;
    };
    // Nothing staged where the emulator loads mods; "remover" offered while anything of the
    // program's is there.
    auto depois_da_parada = [&](long n) {
        for (const auto& [nome, bytes] : arvore(load)) {
            if (!nome.starts_with(std::string(BASE) + "/")) continue;
            // Cuts out the second path component: "0100ABCD12340000/PTBR/romfs/meu.bin" gives
            // "PTBR/romfs/meu.bin" and then "PTBR". Names outside the per-game folder were skipped
            // above.
            const std::string resto = nome.substr(std::string(BASE).size() + 1);
            const std::string segundo = resto.substr(0, resto.find('/'));
            EXPECT_TRUE(segundo == "PTBR" || segundo == "Outro") << nome << ", parada " << n;
        }
        const auto tem = arvore(load);
        // True when the ryujinx folder holds anything, when a staged folder lies in `load`, or
        // when PTBR contains something besides the player's file and mark. The mark is recognised
        // by its bytes, since the program's own mark has the same name.
        const bool do_programa = !arvore(contents).empty() ||
                                 std::any_of(tem.begin(), tem.end(), [&](const auto& e) {
                                     return e.first.starts_with(".tavix-novo") ||
                                            (e.first.starts_with(meu + "/") && e.first != meu + "/romfs/meu.bin" &&
                                             e.second != marca_alheia);
                                 });
        const tr::Situacao s = tr::situacao(traducao());
        // Checked in one direction: the program's files demand the applied state, but that state
        // may also appear when the stop came before the first file was placed.
        if (do_programa) {
            EXPECT_EQ(s.codigo, tr::APLICADA) << "parada " << n;
        }
        // A record with "pendentes" belongs to an application that has not finished, and its text
        // must tell the player about both ways out.
        if (s.registro && s.registro->contains("pendentes")) {
            EXPECT_EQ(s.texto, "A aplicação foi interrompida: aplique a tradução de novo ou remova-a.")
                << "parada " << n;
        }
    };

    // `pasta` is where operations count as stopping points and `ops` names which ones; an empty
    // `ops` leaves the choice to the helper.
    struct Modo {
        fs::path pasta;
        std::string ops;
    };
    // The first mode watches the whole tree, so writes of the record are included. The second
    // watches the folder above `load` and stops at creating and writing, which reaches
    // half-written mod folders.
    const std::vector<Modo> modos = {{raiz(), ""}, {load.parent_path(), "mkdir,open,write,sendfile,copy_file_range"}};
    for (const auto& modo : modos) {
        SCOPED_TRACE(modo.ops.empty() ? "renomear e apagar" : modo.ops);
        teste::parada::Filho filho;
        filho.argv = teste::parada::argv_do_caso("DISABLED_TraducoesNoFilho.Reaplica");
        filho.ambiente = paths::clean_env();
        filho.ambiente["TAVIX_RAIZ"] = raiz().string();
        filho.ambiente["TAVIX_TRADUCOES_RAIZ"] = raiz().string();
        filho.pasta = modo.pasta;
        filho.ops = modo.ops;
        do_jogador();
        // A complete run over the player's folder. It gives the number of stops and, in the checks
        // after it, the normal result that interrupted runs are measured against.
        const long total = teste::parada::contar(filho);
        ASSERT_GE(total, 4);
        EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v2");
        EXPECT_EQ(teste::ler_arquivo(guardada / "romfs" / "meu.bin"), "do jogador");
        ASSERT_TRUE(tr::remover("aventura"));
        // Stop number 0 stands for the run that was not interrupted.
        so_do_jogador(0, "remover");
        // Every stopping point is produced twice from a fresh start, once followed by removal and
        // once by a new application.
        for (long n = 1; n <= total; ++n) {
            do_jogador();
            teste::parada::parar_em(filho, n);
            depois_da_parada(n);
            // The result is ignored because it depends on the stop: before the record is written
            // there is nothing to remove. What counts is the state afterwards.
            tr::remover("aventura");
            so_do_jogador(n, "remover");

            do_jogador();
            teste::parada::parar_em(filho, n);
            passos.clear();
            // The child was installing v2 and this call installs v1, so finding "v1" in both
            // folders shows that nothing of the interrupted run was kept.
            tr::aplicar(traducao(), por_arquivo("v1.zip"), opcoes());
            for (const fs::path& alvo : {yuzu_alvo, ryujinx_alvo}) {
                EXPECT_EQ(teste::ler_arquivo(alvo / "romfs" / "Data" / "texto.bin"), "v1") << "parada " << n;
            }
            EXPECT_EQ(teste::ler_arquivo(guardada / "romfs" / "meu.bin"), "do jogador") << "parada " << n;
            // The player's folder may already have been set aside by the stopped run. It must not
            // be moved a second time under a new name.
            EXPECT_FALSE(fs::exists(guardada.string() + " 2")) << "parada " << n;
            // Compared by its start, since the warning about the folder set aside may follow.
            EXPECT_TRUE(tr::situacao(traducao()).texto.starts_with("Aplicada (versão 1.0.0 do jogo)"))
                << "parada " << n;
            EXPECT_EQ(emufix::es_get(chave_yuzu()), "1") << "parada " << n;
            EXPECT_TRUE(tr::remover("aventura")) << "parada " << n;
            so_do_jogador(n, "reaplicar e remover");
        }
    }
}

// When a mod folder cannot be deleted, removal must fail without giving up the record or the
// language keys, so that it can be repeated later.
TEST_F(Aplicar, RemocaoQueNaoApagaAPastaFalhaEGuardaORegistro) {
    emufix::es_set(chave_yuzu(), "2");
    aplicar_servido("v1.zip", pacote_zip("v1"));
    const std::string estado = teste::ler_arquivo(tr::ESTADO());
    {
        // Lives for this block alone. Its end gives the folder back its permissions, which the
        // second removal needs.
        teste::PastaSoLeitura so_leitura(yuzu_alvo);
        // Where the restriction cannot be imposed the deletion would succeed and the checks would
        // be meaningless, so the test is skipped with the reason given.
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        const std::string msg = teste::mensagem_de_erro<tr::ErroTraducao>([] { tr::remover("aventura"); });
        EXPECT_EQ(msg, "A tradução não foi removida: feche o emulador e tente de novo. A pasta do mod continua em " +
                           yuzu_alvo.string());
        // Compared byte for byte: a failed removal does not even rewrite the record.
        EXPECT_EQ(teste::ler_arquivo(tr::ESTADO()), estado);
        // The language stays as the translation needs it while the mod is still in place; the
        // player's "2" returns with the successful removal.
        EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");
        EXPECT_TRUE(fs::exists(yuzu_alvo / "romfs" / "Data" / "texto.bin"));
        EXPECT_TRUE(no_log("aventura não removida: a pasta do mod continua em " + yuzu_alvo.string()));
    }
    EXPECT_TRUE(tr::remover("aventura"));
    EXPECT_FALSE(fs::exists(yuzu_alvo));
    EXPECT_FALSE(fs::exists(ryujinx_alvo));
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "2");
    EXPECT_EQ(json::parse(teste::ler_arquivo(tr::ESTADO())), json::object());
}

// A new application replaces the old one only when it can be completed. Both a write failure in
// the second emulator and a cancellation must leave v1, its record and the settings file
// unchanged.
TEST_F(Aplicar, ReaplicacaoQueFalhaOuECanceladaMantemOAnterior) {
    // First application with yuzu only.
    fs::remove(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.EXE");
    emufix::es_set(chave_yuzu(), "3");
    aplicar_servido("v1.zip", pacote_zip("v1"));
    const std::string registro = teste::ler_arquivo(tr::ESTADO());
    const std::string settings = teste::ler_arquivo(emufix::arquivo_es_settings());
    // Compares record and settings with the bytes read after the first application, so it can be
    // used after each failed attempt.
    auto tudo_como_antes = [&] {
        EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v1");
        EXPECT_EQ(teste::ler_arquivo(tr::ESTADO()), registro);
        EXPECT_EQ(teste::ler_arquivo(emufix::arquivo_es_settings()), settings);
        EXPECT_FALSE(fs::exists(yuzu_alvo.string() + ".tavix-novo"));
        EXPECT_FALSE(fs::exists(trabalho()));
        EXPECT_EQ(tr::situacao(traducao()).texto, "Aplicada (versão 1.0.0 do jogo)");
    };

    // Ryujinx appears, with a file where its mod folders must go: the copy fails there.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.exe", "");
    // A plain file with the name of a folder makes creating the path below it fail. yuzu comes
    // first in the order, so its new folder is already staged when ryujinx fails.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "ryujinx" / "portable" / "mods" / "contents", "arquivo");
    trad->pacote("v2.zip", {{Rota{.corpo = pacote_zip("v2")}}});
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] {
                  tr::aplicar(traducao(), por_arquivo("v2.zip", "2.0.0"), opcoes());
              }).rfind("Não consegui gravar a tradução na pasta do ryujinx: ", 0),
              0u);
    tudo_como_antes();

    // A cancel once the first new folder is staged.
    fs::remove(paths::EMULATORS_DIR / "ryujinx" / "portable" / "mods" / "contents");
    evento::Evento cancel;
    tr::OpcoesAplicar op = opcoes(&cancel);
    // Replaces the callback of `opcoes`, so these steps are not collected. Setting the event from
    // within the step places the cancellation at a known point without threads or waiting.
    op.progresso = [&](const std::string& texto, double) {
        if (texto == "Instalando no Yuzu…") cancel.set();
    };
    // A cancellation has its own exception type, which lets callers tell it from a failure.
    EXPECT_EQ(teste::mensagem_de_erro<tr::TraducaoCancelada>([&] {
                  tr::aplicar(traducao(), por_arquivo("v2.zip", "2.0.0"), op);
              }),
              "Cancelado.");
    tudo_como_antes();
    // The per-game folder of the second emulator must not remain either, not even empty.
    EXPECT_FALSE(fs::exists(ryujinx_alvo.parent_path()));
}

TEST_F(Aplicar, UmaPastaDeModTemUmDonoSo) {
    // Two translations of one game, both with the default mod folder "PTBR".
    tr::Traducao b = traducao();
    b.id = "aventura-b";
    emufix::es_set(chave_yuzu(), "2");
    aplicar_servido("a.zip", pacote_zip("A"));
    trad->pacote("b.zip", {{Rota{.corpo = pacote_zip("B")}}});
    const ojson reg_b = tr::aplicar(b, por_arquivo("b.zip"), opcoes());

    // Applying B took A's folders over, and A's record with them (as remover would).
    EXPECT_FALSE(tr::aplicada("aventura").has_value());
    EXPECT_EQ(reg_b["destinos"], (ojson{yuzu_alvo.string(), ryujinx_alvo.string()}));
    // B records the player's "2" and not the "1" that A had set; otherwise removing B would leave
    // A's language behind.
    EXPECT_EQ(reg_b["chaves_idioma"], (ojson{{chave_yuzu(), "2"}, {chave_ryujinx(), nullptr}}));
    EXPECT_TRUE(no_log("aventura removida: aventura-b usa as mesmas pastas"));
    // A's record went when B was applied. Removing A now must do nothing, since the folders hold
    // B's files.
    EXPECT_FALSE(tr::remover("aventura"));
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "B");
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");
    EXPECT_EQ(tr::situacao(b).texto, "Aplicada (versão 1.0.0 do jogo)");
    EXPECT_NE(tr::situacao(traducao()).codigo, tr::APLICADA);

    // A record file written before a folder had one owner: A and B both claim the folders
    // and the keys. Removing A leaves what B still holds.
    ojson todas = json::parse(teste::ler_arquivo(tr::ESTADO()));
    // Gives A a copy of B's record, so both list the same folders, tokens and saved languages.
    todas["aventura"] = todas["aventura-b"];
    teste::escrever_arquivo(tr::ESTADO(), todas.dump(1));
    EXPECT_TRUE(tr::remover("aventura"));
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "B");
    EXPECT_EQ(teste::ler_arquivo(ryujinx_alvo / "exefs" / "main.npdm"), "npdm");
    // The saved "2" is not restored yet, because B still needs the key.
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");
    EXPECT_EQ(emufix::es_get(chave_ryujinx()), "AmericanEnglish");
    EXPECT_EQ(tr::situacao(b).texto, "Aplicada (versão 1.0.0 do jogo)");

    // "Aplicada" only while the folders are there.
    fs::remove_all(ryujinx_alvo);
    EXPECT_NE(tr::situacao(b).codigo, tr::APLICADA);
    EXPECT_TRUE(tr::remover("aventura-b"));
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "2");
    EXPECT_FALSE(fs::exists(yuzu_alvo));
}

// A language that cannot be set makes the application fail even though the files were copied,
// because the translation may not show without it.
TEST_F(Aplicar, IdiomaQueNaoSeGravaEFalhaDoPasso) {
    // A folder where EmulationStation's settings file goes: no key can be written.
    fs::remove(emufix::arquivo_es_settings());
    fs::create_directories(emufix::arquivo_es_settings());
    trad->pacote("v1.zip", {{Rota{.corpo = pacote_zip("v1")}}});
    const std::string msg = teste::mensagem_de_erro<tr::ErroTraducao>(
        [&] { tr::aplicar(traducao(), por_arquivo("v1.zip"), opcoes()); });
    EXPECT_EQ(msg,
              "A tradução foi copiada, mas não consegui mudar o idioma do console para inglês (EUA), e sem isso ela "
              "pode não aparecer no jogo. Tente aplicar de novo.");
    EXPECT_FALSE(passou_por("Tradução aplicada!"));
    // The mod stays and the record claims no key it did not write.
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v1");
    const auto reg = tr::aplicada("aventura");
    ASSERT_TRUE(reg.has_value());
    // An empty object, so a later removal will not touch keys that this application never set.
    EXPECT_EQ((*reg)["chaves_idioma"], ojson::object());
    EXPECT_TRUE(no_log("idioma não gravado: " + chave_yuzu()));
    EXPECT_FALSE(fs::exists(trabalho()));

    // With the settings file back, applying again sets the language and ends in success.
    fs::remove(emufix::arquivo_es_settings());
    teste::escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
    passos.clear();
    const ojson de_novo = tr::aplicar(traducao(), por_arquivo("v1.zip"), opcoes());
    // The keys are null because they did not exist before, and the failed attempt left nothing
    // that could be mistaken for a player's choice.
    EXPECT_EQ(de_novo["chaves_idioma"], (ojson{{chave_yuzu(), nullptr}, {chave_ryujinx(), nullptr}}));
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");
    ASSERT_FALSE(passos.empty());
    EXPECT_EQ(passos.back().first, "Tradução aplicada! Abra o jogo normalmente.");
}

// A download that starts on https must not continue on plain http, even when the redirect leads to
// a valid package.
TEST_F(Aplicar, InstaladorRedirecionadoDeHttpsParaHttpNaoBaixa) {
    // Makes the https connection itself succeed, so the redirect is what stops the download and
    // not the certificate.
    teste::confiar_na_ca_de_teste();
    teste::ServidorHttp seguro{teste::ServidorHttp::Opcoes{.https = true}};
    teste::ServidorHttp simples;
    simples.rota("/aventura.zip", Rota{.corpo = pacote_zip()});
    seguro.rota("/aventura.zip", teste::redirecionar(simples.url("/aventura.zip")));
    tr::Pacote p;
    p.versao_jogo = "1.0.0";
    p.url = seguro.url("/aventura.zip");
    EXPECT_EQ(teste::mensagem_de_erro<tr::ErroTraducao>([&] { tr::aplicar(traducao(), p, opcoes()); }),
              "O download da tradução falhou. Confira a internet e tente de novo.");
    // The refusal comes before the plain server is contacted, not after the package has been
    // fetched.
    EXPECT_EQ(simples.contar("/aventura.zip"), 0u);
    EXPECT_TRUE(no_log("redirecionamento de https para http recusado"));
    EXPECT_FALSE(fs::exists(yuzu_alvo));
    EXPECT_FALSE(fs::exists(trabalho()));
    EXPECT_FALSE(tr::aplicada("aventura").has_value());
}

// Follows the game through two updates and back, checking when the package is exchanged, when a
// warning is set and when it is cleared.
TEST_F(Aplicar, AtualizacaoDoJogoTrocaOPacoteOuAvisa) {
    // `versao_arquivo` is the number that stands as [v…] in the update's file name: 393216 chooses
    // v121.zip, and 0 is the game without an update.
    const json catalogo = {{"traducoes",
                            json::array({json{{"id", "aventura"},
                                              {"jogo", "Aventura"},
                                              {"title_id", BASE},
                                              {"pacotes", json::array({json{{"versao_jogo", "1.0.0"},
                                                                            {"versao_arquivo", 0},
                                                                            {"arquivo", "v1.zip"}},
                                                                       json{{"versao_jogo", "1.2.1"},
                                                                            {"versao_arquivo", 393216},
                                                                            {"arquivo", "v121.zip"}}})}}})}};
    trad->catalogo(catalogo);
    trad->pacote("v121.zip", {{Rota{.corpo = pacote_zip("v121")}}});
    aplicar_servido("v1.zip", pacote_zip("v1"));

    // Another title: nothing to do, the catalogue is not even read.
    EXPECT_EQ(tr::ajustar_a_atualizacao("0100AAAA00000800"), "");
    EXPECT_EQ(trad->pedidos_de_catalogo(), 0u);

    teste::escrever_arquivo(sw / "Aventura [0100ABCD12340800][v393216].nsp", std::string(32, 'u'));
    // The update's id ends in 0800 and the translation's in 0000; the two are matched as one game.
    // The file's v393216 equals the second package's number, so v1.zip gives way to v121.zip.
    EXPECT_EQ(tr::ajustar_a_atualizacao("0100ABCD12340800"), "aventura: 1.0.0 -> 1.2.1");
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v121");
    EXPECT_EQ(tr::aplicada("aventura")->at("versao_jogo"), "1.2.1");
    EXPECT_TRUE(no_log("ajuste pela atualização do jogo — aventura: 1.0.0 -> 1.2.1"));

    // A newer update without a package: the package stays, with the warning.
    fs::remove(sw / "Aventura [0100ABCD12340800][v393216].nsp");
    teste::escrever_arquivo(sw / "Aventura [0100ABCD12340800][v458752].nsp", std::string(32, 'u'));
    EXPECT_EQ(tr::ajustar_a_atualizacao("0100ABCD12340800"),
              "aventura: sem pacote para a versão nova, mantida a 1.2.1");
    EXPECT_EQ(teste::ler_arquivo(yuzu_alvo / "romfs" / "Data" / "texto.bin"), "v121");
    // The warning is kept in the record, so it shows on later reads of the state as well.
    EXPECT_EQ(tr::situacao(traducao()).texto,
              std::string("Aplicada (versão 1.2.1 do jogo) — ") + tr::AVISO_VERSAO_NOVA);

    // Back on the version of the applied package: the warning goes.
    fs::remove(sw / "Aventura [0100ABCD12340800][v458752].nsp");
    teste::escrever_arquivo(sw / "Aventura [0100ABCD12340800][v393216].nsp", std::string(32, 'u'));
    // No package is exchanged and the text is empty, yet the record is rewritten: the next check
    // finds the warning gone.
    EXPECT_EQ(tr::ajustar_a_atualizacao("0100ABCD12340800"), "");
    EXPECT_FALSE(tr::aplicada("aventura")->contains("aviso_versao"));
}

// The return value counts the keys that had to be written again, so 0 means the settings were
// already right.
TEST_F(Aplicar, ReafirmarIdiomasDepoisQueOEmulationStationReescreve) {
    aplicar_servido("v1.zip", pacote_zip());
    EXPECT_EQ(tr::reafirmar_idiomas(), 0);
    // EmulationStation closed and wrote its settings without one key and with another value.
    emufix::es_remover(chave_yuzu());
    emufix::es_set(chave_ryujinx(), "Japanese");
    EXPECT_EQ(tr::reafirmar_idiomas(), 2);
    EXPECT_EQ(emufix::es_get(chave_yuzu()), "1");
    EXPECT_EQ(emufix::es_get(chave_ryujinx()), "AmericanEnglish");
}

// Determines where mods go for an emulator whose load folder can be configured, and which
// emulators are considered at all.
TEST_F(Aplicar, PastaDeCargaDoYuzu) {
    const fs::path emu = raiz() / "emu";
    const fs::path ini = emu / "user" / "config" / "qt-config.ini";
    const fs::path padrao = emu / "user" / "load";
    // No configuration file exists yet, so the folder inside the emulator's own directory is used.
    EXPECT_EQ(tr::detail::load_dir_yuzu(emu), padrao);
    // This folder does not exist, but its parent was made in SetUp, which is enough. In contrast
    // /nao/existe/load has no parent and falls back to the default.
    const std::string absoluto = (raiz() / "cartao" / "mods").string();
    const std::vector<std::pair<std::string, fs::path>> casos = {
        {"[Data%20Storage]\r\nload_directory=" + absoluto + "\r\n", raiz() / "cartao" / "mods"},
        {"[Data%20Storage]\nload_directory  =  \"" + absoluto + "\"\n", raiz() / "cartao" / "mods"},
        {"[Data%20Storage]\nload_directory=relativo/load\n", padrao},
        {"[Data%20Storage]\nload_directory=/nao/existe/load\n", padrao},
        {"[Data%20Storage]\nload_directory=\n", padrao},
        {"[Data%20Storage]\n[UI]\nload_directory=" + absoluto + "\n", padrao},
        {"[Outra]\nload_directory=" + absoluto + "\n", padrao},
    };
    // The same file is overwritten for each case, so the value must be read anew on each call.
    for (const auto& [conteudo, esperado] : casos) {
        teste::escrever_arquivo(ini, conteudo);
        EXPECT_EQ(tr::detail::load_dir_yuzu(emu), esperado) << conteudo;
    }
    // Only emulators with a Windows build count, in the fixed order.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "eden" / "Eden.Exe", "");
    // Without the .exe ending this is no Windows build, so the folder does not count and the
    // result has three entries, not four.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "citron" / "citron", "");
    // The id is passed in lower case, but the first two paths use it in upper case and the last
    // one in lower case: each emulator's own spelling is applied here.
    const auto pastas = tr::pastas_de_mods("0100abcd12340000");
    ASSERT_EQ(pastas.size(), 3u);
    EXPECT_EQ(pastas[0], std::make_pair(std::string("yuzu"), load / BASE));
    EXPECT_EQ(pastas[1], std::make_pair(std::string("eden"), paths::EMULATORS_DIR / "eden" / "user" / "load" / BASE));
    EXPECT_EQ(pastas[2].first, "ryujinx");
    EXPECT_EQ(pastas[2].second, ryujinx_alvo.parent_path());
}

TEST(TraducoesTextos, CreditosEChaveDeIdioma) {
    // Heading lines such as "ATENÇÃO:" and "Importante" go when they stand alone. The line about
    // the language of the console goes despite its capitals, double space and tab. Blank lines and
    // the carriage return disappear too.
    EXPECT_EQ(tr::detail::limpar_creditos("\n  ATENÇÃO:  \nImportante\n\nFeito por nós.\n"
                                          "Deixe o IDIOMA  do\tCONSOLE em inglês.\r\nfim\n\n"),
              "Feito por nós.\nfim");
    // Near misses that must survive: "docs" is not the word "do", and "importante: leia" has text
    // after the heading.
    EXPECT_EQ(tr::detail::limpar_creditos("idioma docs console\nimportante: leia"), "idioma docs console\nimportante: leia");
    EXPECT_EQ(tr::chave_idioma("A&B <x> \"y\".nsp", "yuzu_language"),
              "switch[&quot;A&amp;B &lt;x&gt; &quot;y&quot;.nsp&quot;].yuzu_language");

    teste::PastaTemporaria p;
    // Shallowest credit file first; a name that is not a credit name is skipped; text
    // that is neither UTF-8 nor Windows-1252 moves on to the next file.
    teste::escrever_arquivo(p.caminho() / "notas.txt", "não");
    teste::escrever_arquivo(p.caminho() / "a" / "Readme.TXT", "fundo");
    // At the top level, so it is tried before a/Readme.TXT, and the spaces around its name do not
    // disqualify it. The bytes 0x81 and 0x8d have no character in Windows-1252 and are not valid
    // UTF-8, so it gives no text.
    teste::escrever_arquivo(p.caminho() / " Sobre .txt", "\x81\x8d");
    EXPECT_EQ(tr::creditos_do_pacote(p.caminho()), "fundo");
    teste::escrever_arquivo(p.caminho() / "leia-me.txt", std::string(5000, 'c'));
    // 5000 characters are cut to 4000, which bounds what an oversized credits file can put into
    // the record.
    EXPECT_EQ(tr::creditos_do_pacote(p.caminho()).size(), 4000u);
    // A credit name that is a link is never read, wherever it points.
    teste::PastaTemporaria q;
    teste::escrever_arquivo(q.caminho() / "fora.txt", "segredo");
    teste::escrever_arquivo(q.caminho() / "pacote" / "sub" / "creditos.txt", "de dentro");
    // Lies higher than sub/creditos.txt and would win by depth. Getting "de dentro" shows that the
    // link was passed over and the search went on.
    fs::create_symlink(q.caminho() / "fora.txt", q.caminho() / "pacote" / "readme.txt");
    EXPECT_EQ(tr::creditos_do_pacote(q.caminho() / "pacote"), "de dentro");
}

}  // namespace
}  // namespace tavix
