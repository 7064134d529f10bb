// main: modo filho
#include "tavix_core/seeder_controles.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/filho_contido.hpp"
#include "tests/support/limite_de_arquivo.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace sc = tavix::seeder_controles;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using Json = nlohmann::ordered_json;

namespace {

// The shim's devices: a plain joystick first, then a game controller with a non-ASCII name.
constexpr const char* DOIS = "j:Joystick Simples;g:Controle Pró";

// The text opens with a UTF-8 byte order mark and holds a non-ASCII folder, so a parser has to
// skip the first and a rewrite has to keep the second. "input_config" sits mid-object and
// "use_input_global_config" is absent, which lets a test tell replacing a key in place from adding
// one at the end.
const std::string CONFIG_RYUJINX =
    "\xEF\xBB\xBF{\n"
    "  \"version\": 57,\n"
    "  \"language_code\": \"pt_BR\",\n"
    "  \"game_dirs\": [\n"
    "    \"/jogos/Ação\"\n"
    "  ],\n"
    "  \"input_config\": [],\n"
    "  \"volume\": 1.0,\n"
    "  \"hotkeys\": {\n"
    "    \"toggle_vsync\": \"F1\"\n"
    "  }\n"
    "}";

// The keys go in as index, guid, name, gc, and ordered_json keeps that order, the same one the
// child's answer uses.
Json dispositivo(int indice, const std::string& guid, const std::string& nome, bool gc) {
    return Json{{"index", indice}, {"guid", guid}, {"name", nome}, {"gc", gc}};
}

// Gives 32 hex digits for n from 0 to 0xffff, with "abcd" in the CRC digits: n = 1 yields
// 0300abcd5e0400000001000014010000. The CRC is non-zero on purpose, since the ids built from these
// GUIDs must come out without it.
std::string guid_n(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "0300%04x5e040000%04x000014010000", 0xabcd, n);
    return buf;
}

// Shared fixture. Tests steer the code through process-wide environment variables that the child
// processes inherit, then look at what is left on disk: the record of started children, the answer
// files, the log, the configuration and the settings.
class Seeder : public teste::InstalacaoTemporaria {
protected:
    // The record of children is placed beside tmp_, not inside it: for /tmp/abc it is
    // /tmp/abc.filhos. The two shim variables are cleared because an earlier test in the same
    // process may have set them.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // A private temporary folder: the answer files can be counted there.
        ::setenv("TMPDIR", tmp_.caminho().c_str(), 1);
        ::setenv("TAVIX_TESTE_FILHOS", (tmp_.caminho().parent_path() / (tmp_.caminho().filename().string() + ".filhos")).c_str(), 1);
        ::unsetenv("TAVIX_SHIM_CONTROLES");
        ::unsetenv("TAVIX_SHIM_SAIDA");
    }
    // The record lies outside tmp_, so it does not go away with that folder. A test that started
    // no child has no record; remove then just returns false, and the error_code overload keeps
    // other failures from throwing.
    void TearDown() override {
        std::error_code ec;
        fs::remove(filhos_arquivo(), ec);
    }
    // Valid after SetUp has set the variable: getenv gives null for an unset one, and a path
    // cannot be built from null.
    fs::path filhos_arquivo() const { return ::getenv("TAVIX_TESTE_FILHOS"); }
    // Children started so far: their arguments after the program, one list each.
    std::vector<std::vector<std::string>> filhos() const {
        std::vector<std::vector<std::string>> r;
        // No record means that no child has started, so the answer is an empty list and not a
        // failure.
        if (!paths::existe(filhos_arquivo())) return r;
        const std::string t = ler_arquivo(filhos_arquivo());
        std::size_t p = 0;
        while (p < t.size()) {
            std::size_t fim = t.find('\n', p);
            std::string linha = t.substr(p, fim - p);
            p = fim + 1;
            std::vector<std::string> args;
            std::size_t q = 0;
            for (;;) {
                std::size_t tab = linha.find('\t', q);
                // On the last field tab is npos, so the count is huge and substr clips it to the
                // end of the line. The field is stored before the break, so "a\tb" gives {"a",
                // "b"}, and two tabs in a row give an empty argument.
                args.push_back(linha.substr(q, tab - q));
                if (tab == std::string::npos) break;
                q = tab + 1;
            }
            r.push_back(args);
        }
        return r;
    }
    // Counts answer files still in the private TMPDIR, adding each bool as 0 or 1. Zero after an
    // enumeration means its file was removed, whether the child answered, died or was killed.
    std::size_t sobras() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp_.caminho())) n += e.path().filename().string().starts_with("tavix_sdl_");
        return n;
    }
    // The log gathers lines over a whole test, so a search may match an earlier step's line.
    // Without a file the result is empty and such a search fails with a readable message.
    std::string log() const {
        const fs::path p = paths::DATA_DIR / "controles.log";
        return paths::existe(p) ? ler_arquivo(p) : "";
    }
    fs::path pasta_ryujinx() const { return paths::EMULATORS_DIR / "ryujinx"; }
    fs::path config() const { return pasta_ryujinx() / "portable" / "Config.json"; }
    // Call once per test: create_symlink throws if the link is already there, and it makes no
    // folders, so the configuration is written first. Linking SDL2.dll to the virtual library is
    // what lets seeding without an explicit device list find the devices named here.
    void instalar_ryujinx(const char* dispositivos) {
        escrever_arquivo(config(), CONFIG_RYUJINX);
        fs::create_symlink(TAVIX_SDL_VIRTUAL, pasta_ryujinx() / "SDL2.dll");
        ::setenv("TAVIX_SHIM_CONTROLES", dispositivos, 1);
    }
    // Replaces the whole settings file and leaves out switch.disableautocontrollers, so chave()
    // reads "(nenhum)" until the code under test writes the key.
    void criar_es_settings(const std::string& emulador_switch) {
        escrever_arquivo(emufix::arquivo_es_settings(),
                         "<?xml version=\"1.0\"?>\n<config>\n\t<string name=\"switch.emulator\" value=\"" +
                             emulador_switch + "\" />\n</config>\n");
    }
    // The fallback text tells a key that was never written from one set to "0" or to an empty
    // value.
    std::string chave() const { return emufix::es_get("switch.disableautocontrollers").value_or("(nenhum)"); }
    // An empty string means the mark was cleared, while "(nenhum)" means it was never stored; the
    // tests rely on that difference. A value that is not a string is shown as its JSON text.
    std::string forcado() const {
        auto v = db::get_setting("seeder_autoctrl_forcado", "(nenhum)");
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    // Built together with the fixture, before SetUp runs, so its path is ready to go into TMPDIR.
    teste::PastaTemporaria tmp_{"tavix-tmp"};
};

}  // namespace

// ---- the child mode ----

TEST_F(Seeder, ModoFilhoPelaLinhaDeComando) {
    const fs::path dicas = tmp_.caminho() / "dicas.txt";
    const fs::path saida = tmp_.caminho() / "saida.json";
    ::setenv("TAVIX_SHIM_DICAS", dicas.c_str(), 1);
    // One call below passes "--eden" as a relative output path, so the working folder must be the
    // temporary one for that file to land there.
    ASSERT_EQ(::chdir(tmp_.caminho().c_str()), 0);

    // Both calls must be declined: the first lacks the output path, the second carries another
    // flag. Neither may create the file.
    EXPECT_FALSE(sc::atender_flag({"prog", sc::FLAG_ENUM, TAVIX_SDL_FALSO}));
    EXPECT_FALSE(sc::atender_flag({"prog", "--outra", TAVIX_SDL_FALSO, saida.string()}));
    EXPECT_FALSE(paths::existe(saida));

    ASSERT_TRUE(sc::atender_flag({"prog", sc::FLAG_ENUM, TAVIX_SDL_FALSO, saida.string()}));
    // The quotes and brackets in the first name check the JSON escaping. The second device shows
    // that an empty name and a plain joystick are still reported; choosing among devices happens
    // later, in montar_input_config.
    EXPECT_EQ(Json::parse(ler_arquivo(saida)), Json::parse(R"([
        {"index":0,"guid":"000102030405060708090a0b0c0d0e0f","name":"Controle \"Falso\" [1]","gc":true},
        {"index":1,"guid":"101112131415161718191a1b1c1d1e1f","name":"","gc":false}])"));

    // "--eden" before the output path is the output path, not the mode.
    ASSERT_TRUE(sc::atender_flag({"prog", sc::FLAG_ENUM, TAVIX_SDL_VIRTUAL, sc::MODO_EDEN, saida.string()}));
    // SetUp cleared the device list, so the virtual library reports nothing and the answer is an
    // empty array, not an empty file.
    EXPECT_EQ(ler_arquivo(tmp_.caminho() / sc::MODO_EDEN), "[]");
    EXPECT_EQ(ler_arquivo(dicas), "SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS=1\n");
    ASSERT_TRUE(sc::atender_flag({"prog", sc::FLAG_ENUM, TAVIX_SDL_VIRTUAL, saida.string(), "x", sc::MODO_EDEN}));
    // The hints file is appended to: its first line is left from the call before, and the other
    // four come from this one. The mode is recognised after the output path even with an unknown
    // "x" in between, and it adds three hints to the usual one.
    EXPECT_EQ(ler_arquivo(dicas),
              "SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS=1\nSDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS=1\n"
              "SDL_JOYSTICK_RAWINPUT=0\nSDL_JOYSTICK_HIDAPI_XBOX=0\nSDL_JOYSTICK_HIDAPI_JOY_CONS=0\n");
}

TEST_F(Seeder, EnumerarPeloFilhoComABibliotecaDoEmulador) {
    ::setenv("TAVIX_SHIM_CONTROLES", DOIS, 1);
    // The last argument asks for the Eden mode, which reaches the child as a fourth argument,
    // checked below. The long limit keeps a slow machine from failing the test.
    const auto l = sc::enumerar_com_dll(TAVIX_SDL_VIRTUAL, std::chrono::seconds(60), true);
    ASSERT_EQ(l.size(), 2u) << log();
    const std::vector<std::pair<std::string, bool>> esperado = {{"Joystick Simples", false}, {"Controle Pró", true}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Json& d = l[static_cast<std::size_t>(i)];
        EXPECT_EQ(std::vector<std::string>({d.begin().key(), std::next(d.begin()).key()}),
                  (std::vector<std::string>{"index", "guid"}));
        EXPECT_EQ(d["index"], i);
        EXPECT_EQ(d["name"], esperado[static_cast<std::size_t>(i)].first);
        EXPECT_EQ(d["gc"], esperado[static_cast<std::size_t>(i)].second);
        const std::string g = d["guid"];
        // The substr calls below need the full length. Digits 4 to 7 hold the CRC, 8 to 11 the
        // vendor and 16 to 19 the product, low byte first, so 0x1234 reads "3412" and 0x5601 reads
        // "0156".
        ASSERT_EQ(g.size(), 32u);
        EXPECT_NE(g.substr(4, 4), "0000") << "the name CRC is kept: " << g;
        EXPECT_EQ(g.substr(8, 4), "3412") << g;                     // vendor 0x1234
        EXPECT_EQ(g.substr(16, 4), i == 0 ? "0056" : "0156") << g;  // product 0x5600 + n
    }
    const auto f = filhos();
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].size(), 4u);
    EXPECT_EQ(f[0][0], sc::FLAG_ENUM);
    EXPECT_EQ(f[0][1], TAVIX_SDL_VIRTUAL);
    // The child is told to answer inside TMPDIR, which is the reason sobras() can count leftovers
    // there.
    EXPECT_EQ(fs::path(f[0][2]).parent_path(), tmp_.caminho());
    EXPECT_TRUE(fs::path(f[0][2]).filename().string().starts_with("tavix_sdl_"));
    EXPECT_TRUE(f[0][2].ends_with(".json"));
    EXPECT_EQ(f[0][3], sc::MODO_EDEN);
    EXPECT_EQ(sobras(), 0u);
}

TEST_F(Seeder, EnumerarSemRespostaOuSemBiblioteca) {
    // An absolute path that does not exist starts nothing.
    EXPECT_TRUE(sc::enumerar_com_dll((tmp_.caminho() / "nao-existe.dll").string()).empty());
    EXPECT_TRUE(filhos().empty());
    // A bare name is left to the child's library search.
    EXPECT_TRUE(sc::enumerar_com_dll("libtavix-nao-existe.so").empty());
    // One child in total: the absolute path above was turned down before a process was started,
    // while the bare name had to be tried.
    ASSERT_EQ(filhos().size(), 1u);
    EXPECT_EQ(filhos()[0][1], "libtavix-nao-existe.so");

    // A library that ends the child before it answers leaves a blank file.
    ::setenv("TAVIX_SHIM_SAIDA", "7", 1);
    EXPECT_TRUE(sc::enumerar_com_dll(TAVIX_SDL_VIRTUAL).empty());
    // The child's exit code reaches the log, and the caller still gets an empty list instead of an
    // exception.
    EXPECT_NE(log().find("[seeder] enumerar sem resposta (rc=7)\n"), std::string::npos) << log();
    EXPECT_EQ(sobras(), 0u);
}

TEST_F(Seeder, FilhoTravadoEMortoNoTempoLimite) {
    const auto inicio = std::chrono::steady_clock::now();
    // The limit leaves the child time to start and note its arguments before it hangs.
    EXPECT_TRUE(
        sc::enumerar_com_dll(TAVIX_SDL_TRAVA, std::chrono::milliseconds(500) * teste::LENTIDAO_SANITIZADA).empty());
    // The bound is far above the limit given, so it fails if the parent waits for the hung child
    // but not on a merely slow run.
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(30));
    EXPECT_EQ(filhos().size(), 1u);
    // A timeout is logged as a failure, with other words than a child that ended without an
    // answer.
    EXPECT_NE(log().find("[seeder] enumerar falhou: "), std::string::npos) << log();
    EXPECT_EQ(sobras(), 0u);
}

// ---- GUID forms ----

TEST(SeederGuid, Formas) {
    const std::string g = "03000000c82d00000a31000014017801";
    // The .NET form reverses the first 4 bytes and the next two pairs, and keeps the rest in
    // order: 03000000 becomes 00000003, c82d becomes 2dc8, but 0a31 stays 0a31.
    EXPECT_EQ(sc::guid_dotnet(*sc::guid_sem_crc(g)), "00000003-2dc8-0000-0a31-000014017801");
    EXPECT_EQ(sc::ryujinx_id(2, g), "2-00000003-2dc8-0000-0a31-000014017801");
    // Separators are dropped, letters lowered and the CRC digits 81b4 zeroed before the length
    // counts.
    EXPECT_EQ(sc::guid_sem_crc("0300-81B4-5E04..0000 8E02000014010000"), "030000005e0400008e02000014010000");
    EXPECT_EQ(sc::guid_dotnet("00112233445566778899aabbccddeeff"), "33221100-5544-7766-8899-aabbccddeeff");
    // Rejected inputs: empty, too short, 33 digits, and 32 characters that are not all hex.
    for (const char* ruim : {"", "0300", "03000000c82d00000a310000140178011", "zz000000c82d00000a31000014017801"}) {
        SCOPED_TRACE(ruim);
        EXPECT_FALSE(sc::guid_sem_crc(ruim).has_value());
        EXPECT_FALSE(sc::ryujinx_id(0, ruim).has_value());
    }
    // The version goes into digits 24 to 27, low byte first, so 0x0114 is written as "1401".
    // Version 0 changes nothing, and a GUID of the wrong length comes back as it was.
    EXPECT_EQ(sc::guid_com_versao("030000005e0400008e02000000000000", 0x0114), "030000005e0400008e02000014010000");
    EXPECT_EQ(sc::guid_com_versao("030000005e0400008e02000000000000", 0), "030000005e0400008e02000000000000");
    EXPECT_EQ(sc::guid_com_versao("0300", 5), "0300");
    // Joins digits 8 to 11 and 16 to 19 in lower case, without swapping bytes: 5e04 and 8e02 give
    // "5e048e02".
    EXPECT_EQ(sc::detail::vendor_produto("030000005E0400008E02000014010000"), "5e048e02");
    EXPECT_EQ(sc::detail::vendor_produto("0300"), "");
}

// ---- Ryujinx ----

TEST(SeederRyujinx, EntradasDosJogadores) {
    // Only the second device is a game controller: it alone becomes Player1.
    auto e = sc::montar_input_config({dispositivo(0, guid_n(0), "Teclado", false),
                                      dispositivo(1, "03000000c82d00000a31000014017801", "", true)});
    ASSERT_EQ(e.size(), 1u);
    // The id and the name carry the device's own index, 1, while player_index counts the chosen
    // devices, so device 1 is Player1. An empty name turns into "Controle", and the GUID appears
    // without its CRC in the .NET form.
    const Json esperado = Json::parse(R"J({
      "left_joycon_stick": {"joystick": "Left", "invert_stick_x": false, "invert_stick_y": false,
                            "rotate90_cw": false, "stick_button": "LeftStick"},
      "right_joycon_stick": {"joystick": "Right", "invert_stick_x": false, "invert_stick_y": false,
                             "rotate90_cw": false, "stick_button": "RightStick"},
      "deadzone_left": 0.1, "deadzone_right": 0.1, "range_left": 1, "range_right": 1,
      "trigger_threshold": 0.5,
      "motion": {"motion_backend": "GamepadDriver", "sensitivity": 100, "gyro_deadzone": 1, "enable_motion": true},
      "rumble": {"strong_rumble": 1, "weak_rumble": 1, "enable_rumble": false},
      "led": {"enable_led": false, "turn_off_led": false, "use_rainbow": false, "led_color": 0},
      "left_joycon": {"button_minus": "Back", "button_l": "LeftShoulder", "button_zl": "LeftTrigger",
                      "button_sl": "SingleLeftTrigger0", "button_sr": "SingleRightTrigger0", "dpad_up": "DpadUp",
                      "dpad_down": "DpadDown", "dpad_left": "DpadLeft", "dpad_right": "DpadRight"},
      "right_joycon": {"button_plus": "Start", "button_r": "RightShoulder", "button_zr": "RightTrigger",
                       "button_sl": "SingleLeftTrigger1", "button_sr": "SingleRightTrigger1", "button_x": "Y",
                       "button_b": "A", "button_y": "X", "button_a": "B"},
      "version": 1, "backend": "GamepadSDL2", "id": "1-00000003-2dc8-0000-0a31-000014017801",
      "name": "Controle (1)", "controller_type": "ProController", "player_index": "Player1"})J");
    // Comparing the text is stricter than comparing values: it also tells 1 from 1.0, which ==
    // treats as equal.
    EXPECT_EQ(e[0].dump(), esperado.dump());  // key for key, in order

    // Nine game controllers: eight players.
    std::vector<sc::Dispositivo> nove;
    for (int i = 0; i < 9; ++i) nove.push_back(dispositivo(i, guid_n(i), "Pad " + std::to_string(i), true));
    e = sc::montar_input_config(nove);
    // The ninth pad is dropped. The eighth keeps its index in its name, so pads of the same model
    // can be told apart.
    ASSERT_EQ(e.size(), 8u);
    EXPECT_EQ(e[7]["player_index"], "Player8");
    EXPECT_EQ(e[7]["name"], "Pad 7 (7)");

    // No game controller: every device; one without a usable GUID keeps its player number.
    e = sc::montar_input_config({dispositivo(0, "curto", "A", false), dispositivo(1, guid_n(1), "B", false)});
    ASSERT_EQ(e.size(), 1u);
    // Device 0 used up Player1 although its GUID "curto" gave no entry, so device 1 is still
    // Player2.
    EXPECT_EQ(e[0]["player_index"], "Player2");
    EXPECT_TRUE(sc::montar_input_config({}).empty());
}

TEST_F(Seeder, SemearRyujinxPreservaOArquivo) {
    instalar_ryujinx(DOIS);
    ASSERT_TRUE(sc::semear_ryujinx());  // devices from the emulator's own SDL2.dll

    const std::string texto = ler_arquivo(config());
    const Json c = Json::parse(texto);
    std::vector<std::string> chaves;
    for (auto it = c.begin(); it != c.end(); ++it) chaves.push_back(it.key());
    // input_config keeps its place between its neighbours, and the one new key goes to the end.
    EXPECT_EQ(chaves, (std::vector<std::string>{"version", "language_code", "game_dirs", "input_config", "volume",
                                                "hotkeys", "use_input_global_config"}));
    EXPECT_EQ(texto.rfind("{\n  \"version\": 57,\n  \"language_code\": \"pt_BR\",\n  \"game_dirs\": [\n    \"/jogos/Ação\"\n  ],", 0),
              0u)
        << texto;
    EXPECT_EQ(c["use_input_global_config"], true);
    ASSERT_EQ(c["input_config"].size(), 1u);
    const Json& jogador = c["input_config"][0];
    EXPECT_EQ(jogador["name"], "Controle Pró (1)");
    EXPECT_EQ(jogador["player_index"], "Player1");
    // Index 1, then the CRC-less GUID in .NET order: bus 0x00ff (virtual), vendor 0x1234,
    // product 0x5601.
    EXPECT_TRUE(jogador["id"].get<std::string>().starts_with("1-000000ff-1234-0000-0156-")) << jogador["id"];
    EXPECT_NE(log().find("[seeder] ryujinx: " + jogador["id"].get<std::string>() + "\n"), std::string::npos) << log();

    // The backup is the file as it was before the first seeding, and it stays so.
    const fs::path bak = config().string() + ".tavixbak";
    EXPECT_EQ(ler_arquivo(bak), CONFIG_RYUJINX);
    // This second seeding passes the folder and the devices itself, and replaces the player entry
    // instead of adding to it. Were the backup renewed here, the user's original file would be
    // lost.
    ASSERT_TRUE(sc::semear_ryujinx(pasta_ryujinx(), std::vector<sc::Dispositivo>{
                                                        dispositivo(0, guid_n(0), "Outro", true)}));
    EXPECT_EQ(ler_arquivo(bak), CONFIG_RYUJINX);
    EXPECT_EQ(Json::parse(ler_arquivo(config()))["input_config"][0]["name"], "Outro (0)");
}

TEST_F(Seeder, SemearRyujinxSemConfigOuSemControleNaoMexe) {
    escrever_arquivo(config(), "{ quebrado");
    // A valid device is supplied, so the unreadable file is what stops the seeding.
    EXPECT_FALSE(sc::semear_ryujinx(std::nullopt, std::vector<sc::Dispositivo>{dispositivo(0, guid_n(0), "P", true)}));
    EXPECT_EQ(ler_arquivo(config()), "{ quebrado");
    EXPECT_NE(log().find("[seeder] ryujinx: Config.json ilegível (" + config().string() + "): "), std::string::npos);

    escrever_arquivo(config(), CONFIG_RYUJINX);
    EXPECT_FALSE(sc::semear_ryujinx(std::nullopt, std::vector<sc::Dispositivo>{}));
    EXPECT_EQ(ler_arquivo(config()), CONFIG_RYUJINX);
    // No backup appears for a seeding that stops before it has anything to write.
    EXPECT_FALSE(paths::existe(config().string() + ".tavixbak"));
    EXPECT_NE(log().find("[seeder] ryujinx: nenhum controle — config mantida\n"), std::string::npos);
}

// A FIFO or a link to /dev/zero at Config.json is read as no file: the seeding stops at once,
// logs it and leaves it there.
TEST_F(Seeder, ConfigQueNaoEArquivoNaoPrendeOSeeder) {
    for (const teste::Estranho e : {teste::Estranho::fifo, teste::Estranho::link_para_zero}) {
        teste::plantar(config(), e);
        // Run in a contained child because a careless read would block on a FIFO with no writer,
        // or go on without end on /dev/zero. The lambda returns 0 when the seeding reports false,
        // the expected outcome.
        EXPECT_TRUE(teste::em_filho_contido([&] {
            return sc::semear_ryujinx(std::nullopt, std::vector<sc::Dispositivo>{dispositivo(0, guid_n(0), "P", true)})
                       ? 1
                       : 0;
        }));
        EXPECT_TRUE(teste::ainda_la(config(), e));
        EXPECT_FALSE(paths::existe(config().string() + ".tavixbak"));
    }
    EXPECT_NE(log().find("não é um arquivo comum"), std::string::npos) << log();
}

// ---- before a launch, and the manual switch ----

TEST_F(Seeder, PrepararRyujinxEDevolveComOutroEmulador) {
    instalar_ryujinx(DOIS);
    criar_es_settings("ryujinx");
    EXPECT_NO_THROW(sc::preparar("Switch", "auto"));
    // preparar resolves "auto" through the settings file and lowers the system name. After seeding
    // it sets the key to "1" and records "switch" as the console whose key it changed.
    EXPECT_EQ(chave(), "1");
    EXPECT_EQ(forcado(), "switch");
    EXPECT_EQ(Json::parse(ler_arquivo(config()))["input_config"].size(), 1u);

    EXPECT_NO_THROW(sc::preparar("switch", "yuzu"));
    // Launching with another emulator undoes that: the key goes to "0", not away, and the mark is
    // cleared so that this happens once.
    EXPECT_EQ(chave(), "0");
    EXPECT_EQ(forcado(), "");
}

TEST_F(Seeder, MarcaDeForcadoSoComAChaveGravada) {
    instalar_ryujinx(DOIS);
    // No settings file: the key cannot be written, so the console is not marked as ours.
    EXPECT_NO_THROW(sc::preparar("switch", "ryujinx"));
    // The seeding itself does not depend on the settings file, so the player entry is there
    // although the key could not be written.
    EXPECT_EQ(Json::parse(ler_arquivo(config()))["input_config"].size(), 1u);
    EXPECT_EQ(forcado(), "(nenhum)");
    EXPECT_NE(log().find("[seeder] preparar(switch): switch.disableautocontrollers não gravado"), std::string::npos)
        << log();

    // Marked, then the key's line shares its line with another setting: giving it back
    // fails, and the mark stays for the next launch.
    db::set_setting("seeder_autoctrl_forcado", "switch");
    escrever_arquivo(emufix::arquivo_es_settings(),
                     "<?xml version=\"1.0\"?>\n<config>\n\t<string name=\"switch.disableautocontrollers\" "
                     "value=\"1\" /><string name=\"x\" value=\"y\" />\n</config>\n");
    EXPECT_NO_THROW(sc::preparar("switch", "yuzu"));
    // The key can still be read from the shared line; it is the write that is refused. Clearing
    // the mark now would leave the key at "1" with nothing to say who has to give it back.
    EXPECT_EQ(chave(), "1");
    EXPECT_EQ(forcado(), "switch");
    criar_es_settings("yuzu");
    // criar_es_settings has just rewritten the file without the key, so it is added again here in
    // a form that can be changed, and the next launch can finish the release.
    emufix::es_set("switch.disableautocontrollers", "1");
    EXPECT_NO_THROW(sc::preparar("switch", "yuzu"));
    EXPECT_EQ(chave(), "0");
    EXPECT_EQ(forcado(), "");
}

TEST_F(Seeder, BackupDoConfigCortadoNaoViraBackup) {
    instalar_ryujinx(DOIS);
    std::string grande = CONFIG_RYUJINX;
    // Inserting before the outermost closing brace keeps the JSON valid while taking the file past
    // 20000 bytes, well over the 8192 allowed below.
    grande.insert(grande.rfind('}'), ", \"sobra\": \"" + std::string(20000, 'x') + "\"\n");
    escrever_arquivo(config(), grande);
    const fs::path bak = config().string() + ".tavixbak";
    const std::vector<sc::Dispositivo> um{dispositivo(0, guid_n(0), "P", true)};
    {
        // The limit lasts for this block, so the checks and the second seeding after it run
        // without it.
        teste::LimiteDeArquivo limite(8192);
        EXPECT_ANY_THROW(sc::semear_ryujinx(pasta_ryujinx(), um));
    }
    // A backup is not renewed once it exists, so a cut copy left here would stand in for the
    // original for good. The next seeding has to find none and make a complete one.
    EXPECT_FALSE(paths::existe(bak));
    EXPECT_EQ(ler_arquivo(config()), grande);
    ASSERT_TRUE(sc::semear_ryujinx(pasta_ryujinx(), um));
    EXPECT_EQ(ler_arquivo(bak), grande);
}

TEST_F(Seeder, PrepararComConfigIlegivelNaoMudaNada) {
    instalar_ryujinx(DOIS);
    escrever_arquivo(config(), "não é JSON");
    criar_es_settings("ryujinx");
    const std::string es_antes = ler_arquivo(emufix::arquivo_es_settings());
    EXPECT_NO_THROW(sc::preparar("switch", ""));
    EXPECT_EQ(ler_arquivo(config()), "não é JSON");
    // The settings file must match byte for byte: the key and the mark follow a successful
    // seeding, and this one stopped at the unreadable configuration.
    EXPECT_EQ(ler_arquivo(emufix::arquivo_es_settings()), es_antes);
    EXPECT_EQ(forcado(), "(nenhum)");
}

TEST_F(Seeder, PrepararEngoleFalhaAoGravar) {
    // Config.json is a link that leads out of Ryujinx's folder: it is read, never written.
    instalar_ryujinx(DOIS);
    const fs::path fora = tmp_.caminho() / "fora.json";
    // The target is valid JSON, so reading succeeds and the refusal comes at the write.
    escrever_arquivo(fora, "{\"version\": 1}");
    fs::remove(config());
    fs::create_symlink(fora, config());
    criar_es_settings("ryujinx");
    EXPECT_NO_THROW(sc::preparar("switch", "ryujinx"));
    EXPECT_EQ(ler_arquivo(fora), "{\"version\": 1}");
    // The exception leaves the seeding before the key and the mark are touched; preparar catches
    // it and logs it, so the launch can go on.
    EXPECT_EQ(chave(), "(nenhum)");
    EXPECT_EQ(forcado(), "(nenhum)");
    EXPECT_NE(log().find("[seeder] preparar(switch, ryujinx) falhou: "), std::string::npos) << log();
}

TEST_F(Seeder, ChaveManualVenceOSeeder) {
    instalar_ryujinx(DOIS);
    criar_es_settings("ryujinx");
    sc::preparar("switch", "ryujinx");
    ASSERT_EQ(forcado(), "switch");

    sc::set_controle_manual("Switch", true);
    EXPECT_TRUE(sc::controle_manual("SWITCH"));
    // Turning the manual switch on clears the seeder's mark but leaves the key at "1": from here
    // the setting belongs to the user, and later launches have nothing of theirs to give back.
    EXPECT_EQ(forcado(), "");
    EXPECT_EQ(chave(), "1");
    // Without the manual switch, "yuzu" would put the key back to "0" and "ryujinx" would mark the
    // console again; both must now leave things alone.
    for (const char* emu : {"yuzu", "default", "ryujinx"}) {
        SCOPED_TRACE(emu);
        EXPECT_NO_THROW(sc::preparar("switch", emu));
        EXPECT_EQ(chave(), "1");
        EXPECT_EQ(forcado(), "");
    }
    // While manual the seeding is skipped: the Ryujinx file is as the first launch left it.
    EXPECT_EQ(Json::parse(ler_arquivo(config()))["input_config"].size(), 1u);

    sc::set_controle_manual("switch", false);
    EXPECT_FALSE(sc::controle_manual("switch"));
    // Turning it off resets the key at once, without waiting for a launch.
    EXPECT_EQ(chave(), "0");
}

// ---- Eden GUID versions ----

TEST_F(Seeder, VersoesDeGuidParaEden) {
    // The program's SDL here is the scripted one: device 0 is vendor 0405, product 0809 with
    // version 0x0d0c; device 1 is vendor 1415, product 1819 with version 0x1d1c.
    controles::Locais l;
    l.SDL_DLL = TAVIX_SDL_FALSO;
    controles::detail::fixar_locais(l);
    criar_es_settings("eden");
    // Player 1's GUID has vendor digits 0405 and product digits 0809, as device 0 does, but
    // another CRC and no version. Player 2's 7777 and 8888 match neither device.
    const std::vector<std::string> comando = {"eden.exe", "-p1index", "0", "-p1guid", "0001abcd040500000809000000000e0f",
                                              "-p2guid", "0001abcd777700008888000000000e0f", "-g", "jogo.nsp"};

    auto r = sc::versionar_guids_para_eden(comando, "Switch", "auto");
    // The match is by vendor and product, not by the whole GUID. Version 0x0d0c goes in as "0c0d"
    // at digits 24 to 27, and the command's own CRC "abcd" stays.
    EXPECT_EQ(r[4], "0001abcd04050000080900000c0d0e0f");
    // Putting the old GUID back lets a single comparison cover the other arguments, including
    // player 2's unmatched GUID.
    r[4] = comando[4];
    EXPECT_EQ(r, comando);  // nothing else moved
    EXPECT_NE(log().find("[seeder] eden: GUID com versão 0001abcd04050000080900000c0d0e0f, "
                         "0001abcd777700008888000000000e0f\n"),
              std::string::npos)
        << log();
    const auto f = filhos();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].back(), sc::MODO_EDEN);

    // Not a yuzu-family emulator, not Switch, no player GUIDs: unchanged, no child.
    EXPECT_EQ(sc::versionar_guids_para_eden(comando, "switch", "ryujinx"), comando);
    EXPECT_EQ(sc::versionar_guids_para_eden(comando, "nes", "eden"), comando);
    EXPECT_EQ(sc::versionar_guids_para_eden({"eden.exe", "-g", "x"}, "switch", "eden"),
              (std::vector<std::string>{"eden.exe", "-g", "x"}));
    // Still the one child from the first call: the checks on emulator, system and arguments come
    // before any enumeration.
    EXPECT_EQ(filhos().size(), 1u);
}
