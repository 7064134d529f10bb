/*
 * Exercises the functions that read, change and remove settings in the ES settings file, then the
 * repairs built on them: switch backend, hidden extensions, RPCS3 folders and arcade dependencies.
 * A test writes a whole file with `escrever`, calls the functions and compares bytes, results or
 * log text. `es_set` returns true only when it rewrote the file, so false covers unchanged,
 * refused, failed and absent alike. Tests that need to tell these apart also look at the file or
 * the log. Writing works on lines with one element each, while reading finds elements anywhere,
 * and several cases rest on that difference.
 */
#include "tavix_core/emufix.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/limite_de_arquivo.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

// Opening lines with LF ends, the form a rewrite produces. Expected texts are built from this, the
// elements and PE, and compared byte for byte.
constexpr const char* CABECA = "<?xml version=\"1.0\"?>\n<config>\n";
// The closing tag has a line to itself because a new key is inserted just before that line. With
// no such line, `es_set` refuses to add the key.
constexpr const char* PE = "</config>\n";

// Asks emufix for the path on each use, so the tests read and write the same file that `es_get`
// and `es_set` work on. No settings file exists until a test calls `escrever`.
class Emufix : public teste::InstalacaoTemporaria {
protected:
    fs::path cfg() const { return emufix::arquivo_es_settings(); }
    void escrever(const std::string& corpo) { teste::escrever_arquivo(cfg(), corpo); }
    std::string conteudo() const { return teste::ler_arquivo(cfg()); }
    std::string log() const { return teste::ler_arquivo(paths::LOG_FILE); }
};

}  // namespace

// The call compares the key's whole line with the form it would write, not just the value. Indent
// and kind therefore count, while blanks after the element do not.
TEST_F(Emufix, MesmoValorGuardaOsBytesOutraFormaEReescrita) {
    const struct {
        std::string linha;
        bool reescreve;
    } casos[] = {
        {"\t<string name=\"ps2.renderer\" value=\"vulkan\" />", false},
        {"\t<string name=\"ps2.renderer\" value=\"vulkan\" />  ", false},  // trailing blanks
        {"    <string name=\"ps2.renderer\" value=\"vulkan\" />", true},   // spaces for indent
        {"\t<bool name=\"ps2.renderer\" value=\"vulkan\" />", true},       // another kind
        {"\t<string name=\"ps2.renderer\" value=\"gl\" />", true},
    };
    for (const auto& c : casos) {
        // CR LF line ends survive an unchanged call and become LF on a rewrite.
        const std::string antes = std::string("<?xml version=\"1.0\"?>\r\n<config>\r\n") + c.linha +
                                  "\r\n\t<string name=\"x\" value=\"1\" />\r\n</config>\r\n";
        escrever(antes);
        // The result reports a rewrite, not a new value: with spaces for indent the value is
        // already vulkan, yet the call returns true.
        EXPECT_EQ(emufix::es_set("ps2.renderer", "vulkan"), c.reescreve) << c.linha;
        if (c.reescreve) {
            // One expected text serves all three rewriting cases, as a wrong indent, kind or value
            // ends in the same line: a tab, then `string`, the kind used when the caller names
            // none. The neighbour x keeps its place and value.
            EXPECT_EQ(conteudo(), std::string(CABECA) +
                                      "\t<string name=\"ps2.renderer\" value=\"vulkan\" />\n"
                                      "\t<string name=\"x\" value=\"1\" />\n" + PE);
        } else {
            EXPECT_EQ(conteudo(), antes) << c.linha;
        }
    }
}

TEST_F(Emufix, DuplicadasVaziaChaveNovaEMarcadorExato) {
    // Sets up three traps at once: a key listed twice, a key whose name begins with another key's
    // name, and a last line with no line break.
    escrever(std::string(CABECA) +
             "\t<string name=\"global.netplay.nickname\" value=\"ana\" />\n"
             "\t<string name=\"snes.core\" value=\"snes9x\" />\n"
             "\t<string name=\"snes.core\" value=\"bsnes\" />\n"
             "</config>");  // no final line break
    // With two lines for one key the first answers, so snes9x and not bsnes.
    EXPECT_EQ(emufix::es_get("snes.core"), "snes9x");
    // The name must match up to its closing quote. A match on the beginning alone would find the
    // nickname line here.
    EXPECT_EQ(emufix::es_get("global.netplay"), std::nullopt);
    EXPECT_EQ(emufix::es_get("global.netplay.nickname"), "ana");

    // The key is new, so it goes in before `</config>`, with the kind taken from the third
    // argument.
    EXPECT_TRUE(emufix::es_set("global.netplay", "true", "bool"));
    // Sets both duplicate lines. Changing only the first would leave bsnes in the second, for a
    // reader that takes the last one.
    EXPECT_TRUE(emufix::es_set("snes.core", ""));
    // An empty value is a stored value, distinct from the nullopt of an absent key.
    EXPECT_EQ(emufix::es_get("snes.core"), "");
    EXPECT_EQ(emufix::es_get("global.netplay.nickname"), "ana");
    // The text ends with a line break that the input lacked: a rewrite ends the last line too.
    EXPECT_EQ(conteudo(), std::string(CABECA) +
                              "\t<string name=\"global.netplay.nickname\" value=\"ana\" />\n"
                              "\t<string name=\"snes.core\" value=\"\" />\n"
                              "\t<string name=\"snes.core\" value=\"\" />\n"
                              "\t<bool name=\"global.netplay\" value=\"true\" />\n" + PE);

    // One call takes out both duplicates, so the second call finds nothing and returns false.
    EXPECT_TRUE(emufix::es_remover("snes.core"));
    EXPECT_FALSE(emufix::es_remover("snes.core"));
    EXPECT_EQ(emufix::es_get("snes.core"), std::nullopt);
    EXPECT_EQ(conteudo(), std::string(CABECA) +
                              "\t<string name=\"global.netplay.nickname\" value=\"ana\" />\n"
                              "\t<bool name=\"global.netplay\" value=\"true\" />\n" + PE);
}

TEST_F(Emufix, SemArquivoNadaECriado) {
    EXPECT_EQ(emufix::es_get("a"), std::nullopt);
    // Without a settings file there is nothing to insert into: the call returns false and does not
    // start a new file.
    EXPECT_FALSE(emufix::es_set("a", "1"));
    EXPECT_FALSE(emufix::es_remover("a"));
    EXPECT_TRUE(emufix::es_game_overrides("switch", "backend").empty());
    EXPECT_TRUE(emufix::mostrar_lancador_bat().empty());
    // Checked last, so that it covers the calls above, the two writing ones included.
    EXPECT_FALSE(fs::exists(cfg()));
}

TEST_F(Emufix, ValorComEntidadesVoltaIgual) {
    // The existing key has entities in its name, as per-game keys do: the ROM's file name sits
    // between `&quot;` marks.
    escrever(std::string(CABECA) +
             "\t<string name=\"switch[&quot;A &amp; B.nsp&quot;].backend\" value=\"1\" />\n" + PE);
    const std::string valor = "Tom & Jerry <\"2\">";
    // Values are passed in plain form. `es_set` escapes them and `es_get` undoes it, so `&` is
    // stored as `&amp;` and comes back as `&`.
    EXPECT_TRUE(emufix::es_set("global.netplay.nickname", valor));
    EXPECT_NE(conteudo().find("value=\"Tom &amp; Jerry &lt;&quot;2&quot;&gt;\""), std::string::npos);
    const auto lido = emufix::es_get("global.netplay.nickname");
    EXPECT_EQ(lido, valor);
    // Written back as read: nothing changes.
    EXPECT_FALSE(emufix::es_set("global.netplay.nickname", *lido));
    // A per-game key arrives in its stored form and is matched as stored.
    EXPECT_EQ(emufix::es_get("switch[&quot;A &amp; B.nsp&quot;].backend"), "1");
    // Names, unlike values, are not escaped by the call. If they were, `&quot;` would become
    // `&amp;quot;`, the line would not be found, and the call would add a second key and return
    // true.
    EXPECT_FALSE(emufix::es_set("switch[&quot;A &amp; B.nsp&quot;].backend", "1"));
}

TEST_F(Emufix, NomeOuValorQueQuebrariaOArquivoERecusado) {
    const std::string antes = std::string(CABECA) + "\t<string name=\"a\" value=\"1\" />\n" + PE;
    escrever(antes);
    // The first name and the last value would each smuggle in a second element on a new line.
    // Quotes and angle brackets are refused in a name because names are written as they come,
    // whereas a value has them escaped. An empty name is refused as well.
    const std::pair<std::string, std::string> casos[] = {
        {"a\n\t<string name=\"b", "1"}, {"x\"y", "1"}, {"x<y", "1"}, {"x>y", "1"},
        {"", "1"},                      {"a", "1\r\n\t<string name=\"b\" value=\"2\" />"},
    };
    for (const auto& [nome, valor] : casos) {
        EXPECT_FALSE(emufix::es_set(nome, valor)) << nome;
    }
    // Compared after all six calls, so a single accepted case would show here even if its result
    // were false.
    EXPECT_EQ(conteudo(), antes);
    EXPECT_NE(log().find("recusado"), std::string::npos);
}

// Only setting elements count: the same words written as text, or in an element of
// another kind, are no setting.
TEST_F(Emufix, SoElementosDeSettingContamNoGet) {
    // DrawClock appears only as loose text, Comentada only inside a comment, and Outra first in a
    // `config` element and then in a `bool` one.
    escrever(std::string(CABECA) + "name=\"DrawClock\" value=\"\"\n"
             "\t<config name=\"Outra\" value=\"x\" />\n"
             "\t<!-- <string name=\"Comentada\" value=\"c\" -->\n"
             "\t<bool name=\"Outra\" value=\"true\" />\n"
             "\t<int  name=\"Volume\"\tvalue=\"80\"/>\n" + PE);
    EXPECT_EQ(emufix::es_get("DrawClock"), std::nullopt);
    // The `config` element comes first but is passed over, so the answer is "true" and not "x".
    EXPECT_EQ(emufix::es_get("Outra"), "true");
    // Reading accepts two blanks after `int`, a tab between the attributes and no blank before the
    // closing slash.
    EXPECT_EQ(emufix::es_get("Volume"), "80");
    EXPECT_EQ(emufix::es_get("Comentada"), std::nullopt);
}

// What is not UTF-8 would not read back as written: refused, the file untouched.
TEST_F(Emufix, TextoQueNaoEUtf8ERecusado) {
    const std::string antes = std::string(CABECA) + "\t<string name=\"a\" value=\"1\" />\n" + PE;
    escrever(antes);
    // The byte E9 opens a three-byte sequence in UTF-8, and here nothing follows it.
    EXPECT_FALSE(emufix::es_set("a", "caf\xE9"));
    // The name is checked like the value. The byte FF occurs nowhere in UTF-8.
    EXPECT_FALSE(emufix::es_set("nome\xFF", "1"));
    EXPECT_FALSE(emufix::es_set("a", "\xED\xA0\x80"));  // a lone surrogate
    EXPECT_EQ(conteudo(), antes);
    EXPECT_NE(log().find("não é UTF-8"), std::string::npos);
    // The same word in proper UTF-8 is accepted, which shows that the refusals above are about the
    // encoding and not about accents.
    EXPECT_TRUE(emufix::es_set("a", "café"));
    EXPECT_EQ(emufix::es_get("a"), "café");
}

TEST_F(Emufix, LinhaComOutrosElementosFicaIntacta) {
    // A valid document with no line breaks at all. Replacing a line to change one key would wipe
    // out the other elements on it.
    const std::string uma_linha =
        "<?xml version=\"1.0\"?><config><string name=\"a\" value=\"1\" /><string name=\"b\" "
        "value=\"2\" /></config>";
    escrever(uma_linha);
    EXPECT_FALSE(emufix::es_set("a", "9"));  // the key's line holds everything
    EXPECT_FALSE(emufix::es_set("c", "3"));  // no </config> line of its own
    EXPECT_EQ(conteudo(), uma_linha);
    // Reading goes by element, so b is found although it shares its line with everything else.
    EXPECT_EQ(emufix::es_get("b"), "2");
    // The log line sets a refusal apart from an unchanged value, since both return false.
    EXPECT_NE(log().find("es_set(a) recusado"), std::string::npos);
    EXPECT_NE(log().find("es_set(c) recusado"), std::string::npos);
}

TEST_F(Emufix, EscritaQueFalhaDeixaOArquivoInteiroEOModoSegue) {
    // A file larger than the size limit set below: a rewrite in place would be cut short,
    // even for root.
    std::string corpo = CABECA;
    // Each line takes 40 to 43 bytes, so 4000 of them come to about 170,000 bytes, well over the
    // limit of 64 * 1024 = 65,536.
    for (int i = 0; i < 4000; ++i) {
        corpo += "\t<string name=\"chave" + std::to_string(i) + "\" value=\"valor\" />\n";
    }
    corpo += PE;
    escrever(corpo);
    ::chmod(cfg().c_str(), 0640);

    {
        // The limit lasts until the end of this block. The last `es_set` of the test writes a file
        // of about the same size and has to succeed.
        teste::LimiteDeArquivo limite(64 * 1024);
        EXPECT_FALSE(emufix::es_set("chave1", "outro"));
        EXPECT_FALSE(emufix::es_remover("chave2"));
    }

    EXPECT_EQ(conteudo(), corpo);
    // A write that fails is logged as "falhou", a change that is turned down as "recusado".
    EXPECT_NE(log().find("es_set(chave1) falhou"), std::string::npos);
    EXPECT_NE(log().find("es_remover(chave2) falhou"), std::string::npos);
    // The settings file must be alone in its folder; a leftover from either failed write would
    // raise the count.
    int arquivos = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cfg().parent_path())) ++arquivos;
    EXPECT_EQ(arquivos, 1);  // no temporary file left behind

    EXPECT_TRUE(emufix::es_set("chave1", "outro"));
    // Owner read and write plus group read is the 0640 set above. A rewrite that puts a new file
    // in place of the old one has to carry the mode over.
    EXPECT_EQ(fs::status(cfg()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Emufix, SobreposicoesPorJogo) {
    // One entry for the whole system and five per-game ones, of which two are near misses: another
    // option that merely begins with `backend`, and a system name with a capital.
    escrever(std::string(CABECA) +
             "\t<string name=\"switch.backend\" value=\"0\" />\n"
             "\t<string name=\"switch[&quot;Zelda &amp; Co.nsp&quot;].backend\" value=\"0\" />\n"
             "\t<string name=\"switch[&quot;Mario.nsp&quot;].backend\" value=\"1\" />\n"
             "\t<string name=\"switch[&quot;Mario.nsp&quot;].backend\" value=\"opengl\" />\n"
             "\t<string name=\"switch[&quot;Mario.nsp&quot;].backend_extra\" value=\"x\" />\n"
             "\t<string name=\"Switch[&quot;Kirby.nsp&quot;].backend\" value=\"0\" />\n" + PE);
    // Game names stay in stored form, so `&amp;` is not decoded. For the repeated Mario entry the
    // last value wins, "opengl" over "1", the reverse of `es_get`. Kirby is left out because the
    // system name is matched with its case.
    const std::map<std::string, std::string> esperado = {{"Zelda &amp; Co.nsp", "0"},
                                                         {"Mario.nsp", "opengl"}};
    EXPECT_EQ(emufix::es_game_overrides("switch", "backend"), esperado);

    // "1" is logged as vulkan and "0" as opengl. Applying the setting copies it into the ES file
    // and returns the value.
    db::set_setting("switch_backend", "1");
    EXPECT_EQ(emufix::apply_switch_backend(), "1");
    EXPECT_EQ(emufix::es_get("switch.backend"), "1");
    const std::string l = log();
    EXPECT_NE(l.find("switch.backend → vulkan (era 0 no ES)"), std::string::npos);
    // A warning comes for each game whose own entry disagrees with the choice. The stored "0" and
    // the stored word "opengl" are both reported as opengl.
    EXPECT_NE(l.find("AVISO: switch[Zelda &amp; Co.nsp].backend=opengl ignora"), std::string::npos);
    EXPECT_NE(l.find("AVISO: switch[Mario.nsp].backend=opengl ignora"), std::string::npos);

    // Blanks and case are ignored and the word is turned into its number, so " OpenGL " reads back
    // as "0".
    emufix::set_switch_backend(" OpenGL ");
    EXPECT_EQ(emufix::get_switch_backend(), "0");
    // An unknown word leaves no choice rather than the previous one. Applying then does nothing,
    // and the ES file keeps the "1" written earlier.
    emufix::set_switch_backend("talvez");
    EXPECT_EQ(emufix::get_switch_backend(), "");
    EXPECT_EQ(emufix::apply_switch_backend(), std::nullopt);
    EXPECT_EQ(emufix::es_get("switch.backend"), "1");
}

TEST_F(Emufix, ExtensoesOcultasDosSistemasDePasta) {
    const struct {
        std::string chave, valor;
        // The value expected afterwards; nullopt means it stays exactly as written. In the Ps3 row
        // the pieces of "iso;; BAT ;cmd" are trimmed and compared without case, and both bat and
        // cmd go. The empty piece goes too, leaving "iso", while the xbox row keeps its empty
        // piece because nothing there calls for a rewrite.
        std::optional<std::string> depois;
    } casos[] = {
        {"windows.HiddenExt", "iso;bat", "iso"},
        {"Ps3.HiddenExt", "iso;; BAT ;cmd", "iso"},
        {"ps4.HiddenExt", "bat;cmd", ""},
        {"xbox.HiddenExt", "iso;;chd", std::nullopt},  // no bat or cmd: not rewritten
        {"snes.HiddenExt", "bat", std::nullopt},       // not a folder system
    };
    std::string corpo = CABECA;
    for (const auto& c : casos) corpo += "\t<string name=\"" + c.chave + "\" value=\"" + c.valor + "\" />\n";
    escrever(corpo + PE);

    // The names come back in lower case and sorted, not in file order, and only for systems whose
    // value changed.
    EXPECT_EQ(emufix::mostrar_lancador_bat(), (std::vector<std::string>{"ps3", "ps4", "windows"}));
    for (const auto& c : casos) EXPECT_EQ(emufix::es_get(c.chave), c.depois.value_or(c.valor)) << c.chave;
    EXPECT_NE(log().find("windows.HiddenExt: iso;bat -> iso"), std::string::npos);
    // Nothing is left to take out, so a second run reports no system.
    EXPECT_TRUE(emufix::mostrar_lancador_bat().empty());
}

TEST_F(Emufix, Rpcs3UmaVezQuandoOsDoisAlvosSaoUmSo) {
    EXPECT_TRUE(emufix::repair_rpcs3().empty());  // RPCS3 not installed
    const fs::path pasta = paths::EMULATORS_DIR / "rpcs3";
    // The config moves the emulated disk out of the emulator's folder. The two `..` steps lead
    // from emulators/rpcs3 up to the root, which gives the `alvo` path below.
    teste::escrever_arquivo(pasta / "config.yml",
                            "VFS:\n  /dev_hdd0/: \"$(EmulatorDir)../../saves/ps3/rpcs3/dev_hdd0/\"\n");
    const fs::path alvo = paths::ROOT_DIR / "saves" / "ps3" / "rpcs3" / "dev_hdd0";
    // Neither folder exists yet and one path may still hold `..` steps, hence `weakly_canonical`,
    // which accepts missing parts, on both sides.
    EXPECT_EQ(fs::weakly_canonical(emufix::rpcs3_dev_hdd0()), fs::weakly_canonical(alvo));

    const auto criados = emufix::repair_rpcs3();
    EXPECT_EQ(criados.size(), 7u + 3u + 1u);
    EXPECT_EQ(teste::ler_arquivo(alvo / "home" / "00000001" / "localusername"), "User");
    EXPECT_TRUE(fs::is_directory(alvo / "home" / "00000001" / "trophy"));
    // Since the config points elsewhere, the emulator's own folder gets no `dev_hdd0`.
    EXPECT_FALSE(fs::exists(pasta / "dev_hdd0"));
    // What exists already is not reported again, so the repair can run on each start.
    EXPECT_TRUE(emufix::repair_rpcs3().empty());

    // The user name as a folder stops that target's repair with a warning.
    fs::remove(alvo / "home" / "00000001" / "localusername");
    fs::create_directories(alvo / "home" / "00000001" / "localusername");
    EXPECT_TRUE(emufix::repair_rpcs3().empty());
    EXPECT_NE(log().find("é pasta, deveria ser arquivo"), std::string::npos);
}

TEST_F(Emufix, DependenciasDeArcadeEReparoCompleto) {
    const fs::path naomi2 = paths::system_dir("naomi2");
    fs::create_directories(naomi2);
    // Both files exist and both are in the catalogue, but only naomi2.zip has real content;
    // naomi.zip is a placeholder made by `fakeroms`.
    teste::escrever_arquivo(naomi2 / "naomi2.zip", "PK real");
    fakeroms::create_fake_rom(naomi2 / "naomi.zip");
    db::EntradaJogo a, b;
    a.file = "naomi.zip";
    b.file = "NAOMI2.zip";
    db::replace_games("naomi2", {a, b});

    // A placeholder counts as missing, so naomi.zip is listed. NAOMI2.zip in the catalogue still
    // matches naomi2.zip on disk, as case is ignored.
    EXPECT_EQ(emufix::missing_arcade_deps("naomi2"), std::vector<std::string>{"naomi.zip"});
    // The file named in the second argument is left out of the answer, again whatever its case.
    EXPECT_TRUE(emufix::missing_arcade_deps("naomi2", "NAOMI.ZIP").empty());
    EXPECT_TRUE(emufix::missing_arcade_deps("snes").empty());
    // Absent from the catalogue: never answered, only logged.
    fs::create_directories(paths::system_dir("model2"));
    EXPECT_TRUE(emufix::missing_arcade_deps("model2").empty());
    EXPECT_NE(log().find("model2: dependências fora do catálogo, ignoradas: model2.zip"),
              std::string::npos);
    // A setting's entry replaces the built-in row.
    db::set_setting("arcade_deps", {{"naomi2", {"naomi2.zip"}}, {"outro", {"x.zip"}}});
    // The system name is looked up without regard to case, and the new row takes the place of the
    // built-in one instead of adding to it.
    EXPECT_EQ(emufix::arcade_deps("NAOMI2"), std::vector<std::string>{"naomi2.zip"});
    EXPECT_TRUE(emufix::missing_arcade_deps("naomi2").empty());
    // An empty object brings the built-in row back, which the arcade result of `repair_all` below
    // depends on.
    db::set_setting("arcade_deps", nlohmann::json::object());

    escrever(std::string(CABECA) + "\t<string name=\"windows.HiddenExt\" value=\"bat\" />\n" + PE);
    const auto r = emufix::repair_all();
    ASSERT_TRUE(r.lancador_visivel.has_value());
    EXPECT_EQ(*r.lancador_visivel, std::vector<std::string>{"windows"});
    EXPECT_TRUE(r.rpcs3.empty());
    EXPECT_EQ(r.switch_backend, std::nullopt);
    using Faltas = std::vector<std::pair<std::string, std::vector<std::string>>>;
    // Only systems with something missing are listed: model2 has its folder, but its dependency is
    // not in the catalogue.
    EXPECT_EQ(r.arcade_missing, (Faltas{{"naomi2", {"naomi.zip"}}}));
}

TEST_F(Emufix, RenderizadorNoConfigDoYuzu) {
    EXPECT_EQ(emufix::read_yuzu_backend(), std::nullopt);
    const auto ini = [](const std::string& fork) {
        return paths::EMULATORS_DIR / fork / "user" / "config" / "qt-config.ini";
    };
    // Two lines that must not answer: `backend\default` is a different key, and the word vulkan is
    // not taken as a value.
    teste::escrever_arquivo(ini("yuzu"), "[Renderer]\nbackend\\default=true\nbackend = vulkan\n");
    teste::escrever_arquivo(ini("citron"), "[Renderer]\r\nbackend =  1 \r\n");
    teste::escrever_arquivo(ini("eden"), "backend=0\n");
    EXPECT_EQ(emufix::yuzu_config_files(), (std::vector<fs::path>{ini("yuzu"), ini("citron"), ini("eden")}));
    // Files are tried in the order listed above. yuzu gives no usable value, so citron answers
    // with "1", its blanks and CR dropped, before eden's "0" is reached.
    EXPECT_EQ(emufix::read_yuzu_backend(), "1");
}
