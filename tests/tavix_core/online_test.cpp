// Online eligibility, game search and netplay arguments on a real store, a features file
// written by the test, and a fake RetroArch on PATH.
#include "tavix_core/online.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/nucleos_netplay.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/casa_falsa.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using online::JogoOnline;

// Fixture on a temporary installation with its own home folder. Its helpers fill the game store
// and write the features file, so each test decides which games exist and which cores have
// netplay.
class Online : public teste::InstalacaoComCasa {
protected:
    void SetUp() override {
        // The service address variable is removed after the base setup because a value exported in
        // the shell that runs the tests would win over the bootstrap file and the built-in
        // address.
        InstalacaoComCasa::SetUp();
        ::unsetenv(online::VARIAVEL_URL);
    }

    // Each md5 is made from the file name, so a test can tell which record came back: "Tekken
    // 3.chd" gets "md5-Tekken 3.chd".
    static void jogos(const std::string& sistema, const std::vector<std::pair<std::string, std::string>>& lista) {
        std::vector<db::EntradaJogo> e;
        for (const auto& [arquivo, nome] : lista) e.push_back({arquivo, nome, 1000, false, "md5-" + arquivo});
        db::replace_games(sistema, e);
    }

    // Call this before the first question about netplay cores. The set is read once and kept, so a
    // file written later has no effect on the running test.
    void features(const std::string& xml) const {
        teste::escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_features.cfg", xml);
    }

    // Keeps the order of the results, so comparing the returned names also checks the sorting.
    static std::vector<std::string> nomes(const std::vector<JogoOnline>& js) {
        std::vector<std::string> r;
        for (const auto& j : js) r.push_back(j.nome);
        return r;
    }

    // A store with search matches on online and offline systems.
    static void catalogo() {
        jogos("nes", {{"Contra (USA).nes", "Contra"}, {"Super Contra.nes", "Super Contra"},
                      {"Contra Force.nes", "Contra Force"}, {"Zelda.nes", "Zelda"}});
        jogos("snes", {{"Contra III.zip", "Contra III"}});
        jogos("psx", {{"Tekken 3.chd", "Tekken 3"}, {"Tekken 2.chd", "Tekken 2"}, {"Crash Bash.chd", "Crash Bash"}});
        jogos("n64", {{"Contra 64.z64", "Contra 64"}});
        jogos("fbneo", {{"kof98.zip", "King of Fighters 98"}, {"mslug.zip", "Metal Slug"}});
        // This is the installed game of the catalogue. It lets the search tests see a longer name
        // come before the shorter "Contra".
        db::set_game_installed("nes", "Contra Force.nes", true, 10, "/x/Contra Force.nes");
    }
};

TEST_F(Online, SearchCollapsesSpacesAndListsInstalledThenShorterNames) {
    catalogo();
    // The length is counted after trimming, so "  c " is still one character and finds nothing.
    // Two characters are the least these cases leave open.
    for (const char* curto : {"c", "  c ", "", "   "}) EXPECT_TRUE(online::buscar(curto).empty()) << curto;
    // "Contra Force" leads because it is installed. The others follow by length: "Contra" has 6
    // characters, "Contra III" 10 and "Super Contra" 12. "Contra 64" matches the text too, but its
    // system has no online core.
    EXPECT_EQ(nomes(online::buscar("contra")),
              (std::vector<std::string>{"Contra Force", "Contra", "Contra III", "Super Contra"}));
    // The limit is applied after sorting: the installed game keeps its place, and the two longest
    // of the remaining names are cut. Case does not matter in the term.
    EXPECT_EQ(nomes(online::buscar("CONTRA", 2)), (std::vector<std::string>{"Contra Force", "Contra"}));
    EXPECT_EQ(nomes(online::buscar("  tekken   3 ")), (std::vector<std::string>{"Tekken 3"}));
    // The term's own % and _ stay wildcards.
    EXPECT_EQ(nomes(online::buscar("c_ntra f")), (std::vector<std::string>{"Contra Force"}));
    EXPECT_EQ(nomes(online::buscar("ze%a")), (std::vector<std::string>{"Zelda"}));
    // A quote in the term is only text.
    EXPECT_TRUE(online::buscar("a' OR '1'='1").empty());

    // "Tekken 2" also contains the term, but its file is not allowed online. This leaves one
    // result, and the assertion on the size protects the indexing below.
    const auto tekken = online::buscar("tekken");
    ASSERT_EQ(tekken.size(), 1u);
    EXPECT_EQ(tekken[0].core, "pcsx_rearmed");
    EXPECT_EQ(tekken[0].sistema, "psx");
    EXPECT_EQ(tekken[0].md5, "md5-Tekken 3.chd");
    EXPECT_FALSE(tekken[0].instalado);
    EXPECT_EQ(tekken[0].linha.file, "Tekken 3.chd");
    const auto force = online::buscar("force");
    ASSERT_EQ(force.size(), 1u);
    EXPECT_TRUE(force[0].instalado);
    EXPECT_EQ(force[0].core, "fceumm");
}

TEST_F(Online, PlayStationGoesOnlineOnlyWithAllowedFiles) {
    catalogo();
    EXPECT_EQ(online::nucleo_online("psx", "Tekken 3.chd"), "pcsx_rearmed");
    // The system name is compared without regard to case, but the file name must match exactly, as
    // the next check shows.
    EXPECT_EQ(online::nucleo_online("PSX", "Tekken 3.chd"), "pcsx_rearmed");
    EXPECT_EQ(online::nucleo_online("psx", "tekken 3.chd"), std::nullopt) << "case counts";
    EXPECT_EQ(online::nucleo_online("psx", "Tekken 2.chd"), std::nullopt);
    // For psx the answer depends on the file, so asking about the system alone gives no core.
    EXPECT_EQ(online::nucleo_online("psx"), std::nullopt);
    EXPECT_EQ(online::nucleo_online("n64", "Contra 64.z64"), std::nullopt);
    EXPECT_TRUE(online::buscar("tekken 2").empty());

    const auto sistemas = online::sistemas_online();
    // The list comes sorted by name, not in the order the games were stored. psx is missing
    // although "Tekken 3.chd" can go online, because a system counts only when it has a core
    // without naming a file.
    EXPECT_EQ(sistemas, (std::vector<std::string>{"fbneo", "nes", "snes"}));

    auto aceito = online::achar("psx", "Tekken 3.chd");
    ASSERT_TRUE(aceito);
    EXPECT_EQ(aceito->core, "pcsx_rearmed");
    // achar separates two cases that callers must not mix up: a stored game that cannot go online
    // comes back with an empty core, while a file that is not in the store gives nullopt.
    auto recusado = online::achar("psx", "Tekken 2.chd");
    ASSERT_TRUE(recusado) << "the record exists even when the game cannot go online";
    EXPECT_EQ(recusado->core, "");
    EXPECT_EQ(recusado->nome, "Tekken 2");
    EXPECT_EQ(online::achar("psx", "Ausente.chd"), std::nullopt);
}

TEST_F(Online, CoreOfEachSystemWithTheBuiltInSet) {
    // Each row groups systems that share one expected core. The last row holds systems that must
    // give nullopt, with known ones such as n64 and gba next to a name that does not exist.
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> tabela = {
        {{"nes", "fds", "NES"}, "fceumm"},
        {{"snes", "sfc", "snesbr", "sufami", "satellaview"}, "snes9x"},
        {{"megadrive", "genesis", "mastersystem", "gamegear", "sg1000", "segacd"}, "genesis_plus_gx"},
        {{"sega32x"}, "picodrive"},
        {{"arcade", "neogeo"}, "fbalpha2012"},
        {{"fbneo", "cps1", "cps2", "cps3"}, "fbneo"},
        {{"mame"}, "mame2016"},
        {{"pcengine"}, "mednafen_pce"},
        {{"atari2600"}, "stella"},
        {{"ps2", "switch", "gc", "msx", "atari5200", "n64", "gba", "dreamcast", "windows", "ps4", "xboxone",
          "sistema-inexistente"},
         std::nullopt},
    };
    for (const auto& [sistemas, core] : tabela)
        for (const auto& s : sistemas) EXPECT_EQ(online::nucleo_online(s), core) << s;
    // This test writes no features file, so the set in use must be exactly the built-in one. The
    // count makes an accidental change to that table fail here.
    EXPECT_EQ(online::nucleos_com_netplay(), plataforma::linux::nucleos_netplay::NUCLEOS);
    EXPECT_EQ(online::nucleos_com_netplay().size(), 90u);
}

// A match order may name another core than this machine's choice, as long as it runs the
// game's system online: a netplay core listed under RetroArch for it (psx: pcsx_rearmed).
TEST_F(Online, MatchCoresAreTheNetplayCoresOfTheGamesSystem) {
    // Several pairs differ from the default that nucleo_online gives: nes defaults to fceumm but
    // also accepts nestopia and mesen, and arcade defaults to fbalpha2012 but accepts fbneo.
    const std::pair<const char*, const char*> aceitos[] = {
        {"nes", "fceumm"}, {"nes", "nestopia"}, {"NES", "mesen"}, {"snes", "bsnes"},
        {"arcade", "fbneo"}, {"streetofrage", "genesis_plus_gx"}, {"psx", "pcsx_rearmed"},
    };
    for (const auto& [sistema, core] : aceitos) EXPECT_TRUE(online::nucleo_aceito(sistema, core)) << sistema << " " << core;
    // Having netplay is not enough, since the core must also belong to the system: snes9x is fine
    // for snes but not for megadrive. Core names are case-sensitive, so "FCEUmm" is refused even
    // though the system name "NES" is accepted above.
    const std::pair<const char*, const char*> recusados[] = {
        {"nes", "mupen64plus_next"},   // a Nintendo 64 core with netplay
        {"psx", "mednafen_psx_hw"},    // listed for psx and with netplay, but not allowed
        {"psx", "swanstation"},        // listed, without netplay
        {"snes", "fceumm"},
        {"megadrive", "snes9x"},
        {"ps2", "pcsx_rearmed"},       // a standalone emulator's system
        {"sistema-inexistente", "fceumm"},
        {"nes", ""},
        {"nes", "FCEUmm"},
    };
    for (const auto& [sistema, core] : recusados)
        EXPECT_FALSE(online::nucleo_aceito(sistema, core)) << sistema << " " << core;
}

TEST_F(Online, FeaturesFileListsTrimmedCoresAndIsReadOnce) {
    // One name attribute may hold several cores separated by commas. " fceumm , nestopia ,, " must
    // give two trimmed names, with the empty pieces dropped.
    features(R"(<?xml version="1.0"?>
<features>
  <emulator name="libretro">
    <cores>
      <core name=" fceumm , nestopia ,, " features="rewind, netplay"/>
      <core name="snes9x" features="rewind"/>
      <core name="pcsx_rearmed" features="netplay"/>
    </cores>
  </emulator>
  <emulator name="dolphin">
    <cores><core name="dolphin_core" features="netplay"/></cores>
  </emulator>
</features>)");
    // snes9x is left out because its features lack netplay, and dolphin_core because it is listed
    // under an emulator other than libretro.
    const std::set<std::string> esperado{"fceumm", "nestopia", "pcsx_rearmed"};
    EXPECT_EQ(online::nucleos_com_netplay(), esperado);
    EXPECT_EQ(online::nucleo_online("nes"), "fceumm");
    // A readable file replaces the built-in set and is not merged with it. snes therefore loses
    // its online core here, although the built-in set gives it snes9x.
    EXPECT_EQ(online::nucleo_online("snes"), std::nullopt);
    // A change during the run is seen only at the next start.
    features("<features><emulator name=\"libretro\"><cores><core name=\"snes9x\" features=\"netplay\"/></cores>"
             "</emulator></features>");
    EXPECT_EQ(online::nucleos_com_netplay(), esperado);
}

TEST_F(Online, BrokenFeaturesFileGivesTheBuiltInSet) {
    // The text stops in the middle of a tag. The result must be the whole built-in set, because an
    // empty one would leave every system without online play.
    features("<features><emulator name=\"libretro\"><cores><core");
    EXPECT_EQ(online::nucleos_com_netplay(), plataforma::linux::nucleos_netplay::NUCLEOS);
}

// A damaged file that a lenient reader would still walk (an unescaped "&" in a description)
// is not well-formed: the built-in set, not the one core it names.
TEST_F(Online, DamagedFeaturesFileGivesTheBuiltInSet) {
    features(R"(<?xml version="1.0"?>
<features>
  <emulator name="libretro" description="A & B">
    <cores><core name="fceumm" features="netplay"/></cores>
  </emulator>
</features>)");
    EXPECT_EQ(online::nucleos_com_netplay(), plataforma::linux::nucleos_netplay::NUCLEOS);
}

TEST_F(Online, RecommendedGamesKeepTheTableOrder) {
    catalogo();
    // Gives nes a second recommended title, so the expected list can also show the order of two
    // games within one system.
    jogos("nes", {{"Contra (USA).nes", "Contra"}, {"Bomberman II.zip", "Bomberman II"}});
    const auto r = online::recomendados();
    std::vector<std::pair<std::string, std::string>> pares;
    for (const auto& j : r) pares.emplace_back(j.sistema, j.arquivo);
    // The order is neither alphabetical nor by system name: fbneo comes first, then snes, nes and
    // psx. Only recommended games found in the store are returned, seven here. "Tekken 3" and
    // "Crash Bash" show that allowed psx files are included.
    EXPECT_EQ(pares, (std::vector<std::pair<std::string, std::string>>{{"fbneo", "kof98.zip"},
                                                                       {"fbneo", "mslug.zip"},
                                                                       {"snes", "Contra III.zip"},
                                                                       {"nes", "Contra (USA).nes"},
                                                                       {"nes", "Bomberman II.zip"},
                                                                       {"psx", "Tekken 3.chd"},
                                                                       {"psx", "Crash Bash.chd"}}));
    // The sizes of the three tables are fixed here, so adding or removing an entry also means
    // updating these numbers.
    EXPECT_EQ(online::RECOMENDADOS.size(), 47u);
    EXPECT_EQ(online::PS1_LIBERADOS.size(), 20u);
    EXPECT_EQ(online::FORA.size(), 17u);
}

TEST_F(Online, InstalledGamesSortedByNameThenSystem) {
    // "x.nes" has an empty name, so its shown name must come from the file name without the
    // extension, which gives "x".
    jogos("nes", {{"b.nes", "bravo"}, {"a.nes", "Alfa"}, {"x.nes", ""}});
    jogos("snes", {{"a.zip", "alfa"}});
    jogos("n64", {{"a.z64", "Aaa"}});
    // None of these paths exists on disk. The games are still listed, so being installed is taken
    // from the store and not from a look at the files.
    for (auto [s, f] : std::vector<std::pair<const char*, const char*>>{
             {"nes", "b.nes"}, {"nes", "a.nes"}, {"nes", "x.nes"}, {"snes", "a.zip"}, {"n64", "a.z64"}})
        db::set_game_installed(s, f, true, 1, std::string("/nao/existe/") + f);
    const auto r = online::jogos_instalados();
    std::vector<std::pair<std::string, std::string>> pares;
    for (const auto& j : r) pares.emplace_back(j.sistema, j.nome);
    // Names sort without regard to case, so "Alfa" and "alfa" tie and the system decides, nes
    // before snes. "Aaa" would come first, but n64 has no online core and the game is left out.
    EXPECT_EQ(pares, (std::vector<std::pair<std::string, std::string>>{
                         {"nes", "Alfa"}, {"snes", "alfa"}, {"nes", "bravo"}, {"nes", "x"}}));
    EXPECT_TRUE(r[0].instalado);
}

TEST_F(Online, RoomDescriptorAndEquality) {
    jogos("nes", {{"Contra (USA).nes", "Contra"}});
    // This record has neither name nor md5. In the descriptor the name falls back to the file name
    // without extension, and the md5 becomes an empty string instead of null.
    db::replace_games("snes", {{"Sem Md5.zip", std::nullopt, 5, false, std::nullopt}});
    auto a = online::achar("nes", "Contra (USA).nes");
    ASSERT_TRUE(a);
    // Comparing the dumped text also fixes the order of the keys: sistema, arquivo, md5, nome.
    EXPECT_EQ(a->para_sala().dump(),
              R"({"sistema":"nes","arquivo":"Contra (USA).nes","md5":"md5-Contra (USA).nes","nome":"Contra"})");
    auto b = online::achar("snes", "Sem Md5.zip");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->para_sala().dump(), R"({"sistema":"snes","arquivo":"Sem Md5.zip","md5":"","nome":"Sem Md5"})");
    // The two sides come from separate lookups, so equality has to compare contents.
    EXPECT_EQ(*a, *online::achar("nes", "Contra (USA).nes"));
    EXPECT_FALSE(*a == *b);
    // The copy differs from the original only in the size held in its store row, a field that the
    // room descriptor does not carry.
    JogoOnline c = *a;
    c.linha.size = 1;
    EXPECT_FALSE(*a == c) << "the row takes part in equality";
}

TEST(OnlineArgs, RunnerArgumentsForEachMode) {
    using V = std::vector<std::string>;
    // The password option appears only when a password is given.
    EXPECT_EQ(online::argumentos("host", "", "", "segredo"), (V{"-netplaymode", "host", "-netplaypass", "segredo"}));
    // A host receives no address or port options, even when the caller passes both values.
    EXPECT_EQ(online::argumentos("host", "1.2.3.4", 7000), (V{"-netplaymode", "host"}));
    EXPECT_EQ(online::argumentos("client", "10.0.0.2", 55435),
              (V{"-netplaymode", "client", "-netplayip", "10.0.0.2", "-netplayport", "55435"}));
    // Outside host mode the address and port options are written even without values, as empty
    // strings. Leaving out just the value would make the next option be read as the address.
    EXPECT_EQ(online::argumentos("spectator"), (V{"-netplaymode", "spectator", "-netplayip", "", "-netplayport", ""}));
    // The port can be given as text as well as a number, and a password with a space stays one
    // argument.
    EXPECT_EQ(online::argumentos("client", "relay.exemplo", "9000", "x y"),
              (V{"-netplaymode", "client", "-netplayip", "relay.exemplo", "-netplayport", "9000", "-netplaypass", "x y"}));
    // The mode must match exactly. Different case or a trailing space throws instead of being
    // corrected.
    for (const char* ruim : {"", "HOST", "servidor", "host "}) EXPECT_THROW(online::argumentos(ruim), std::invalid_argument);
}

TEST_F(Online, NicknameKeepsOnlyTheAllowedCharacters) {
    // Letters, digits, dot, hyphen and underscore are kept. The accented letter and the spaces in
    // "João da Silva!" go, which leaves "JoodaSilva". If nothing remains the name becomes "TAVIX",
    // and 20 letters are cut to the first 16.
    const std::vector<std::pair<std::string, std::string>> casos = {
        {"João da Silva!", "JoodaSilva"},
        {"!!! ***", "TAVIX"},
        {"", "TAVIX"},
        {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"a.b-c_d 9", "a.b-c_d9"},
    };
    for (const auto& [entrada, guardado] : casos) {
        // The cleaned name is checked through the setting that preparar stores.
        online::preparar(entrada);
        EXPECT_EQ(db::get_setting("netplay_apelido"), guardado) << entrada;
    }
}

TEST_F(Online, ServiceAddressFromTheEnvironmentTheBootstrapOrTheBuiltIn) {
    const std::string padrao = online::url_servico();
    EXPECT_EQ(padrao, online::URL_PADRAO);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(padrao.rfind("wss://", 0), 0u);
    EXPECT_EQ(padrao.substr(padrao.size() - 10), "/online/ws");

    // The bootstrap file is used because the variable set next is empty, and an empty variable
    // counts as not set. Once the variable has a value, it wins over the file.
    teste::escrever_arquivo(paths::BOOTSTRAP_FILE, R"({"online_url": "wss://salas.exemplo/online/ws"})");
    ::setenv(online::VARIAVEL_URL, "", 1);
    EXPECT_EQ(online::url_servico(), "wss://salas.exemplo/online/ws");
    ::setenv(online::VARIAVEL_URL, "ws://127.0.0.1:9/x", 1);
    EXPECT_EQ(online::url_servico(), "ws://127.0.0.1:9/x");
    ::unsetenv(online::VARIAVEL_URL);
    // An empty address, a missing key, a root that is not an object, broken JSON and a value that
    // is not text all fall back to the built-in address without an error.
    for (const char* ruim : {R"({"online_url": ""})", R"({"outra": 1})", "[1, 2]", "{quebrado", R"({"online_url": 5})"}) {
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE, ruim);
        EXPECT_EQ(online::url_servico(), online::URL_PADRAO) << ruim;
    }
}

TEST_F(Online, VersionFingerprintMeasuresRetroArchAndTheCore) {
    EXPECT_EQ(online::versao("fceumm"), "fceumm:0/ra:0") << "no RetroArch";

    // The fingerprint uses the size in bytes of the program found on PATH, so the size of this
    // small script is the expected "ra" number.
    script(bin() / "retroarch", "#!/bin/sh\nexit 0\n");
    const auto tamanho_ra = std::to_string(fs::file_size(bin() / "retroarch"));
    fs::create_directories(bin() / "cores");
    // The core is measured by size as well: 1234 bytes give "fceumm:1234".
    teste::escrever_arquivo(bin() / "cores" / "fceumm_libretro.so", std::string(1234, 'x'));
    // This file and the next are traps. If names were not checked first, "Fceumm" would report 77,
    // and "../x" would climb out of the cores folder and report 55. Both must report 0.
    teste::escrever_arquivo(bin() / "cores" / "Fceumm_libretro.so", std::string(77, 'x'));
    teste::escrever_arquivo(bin() / "x_libretro.so", std::string(55, 'x'));
    EXPECT_EQ(online::versao("fceumm"), "fceumm:1234/ra:" + tamanho_ra);
    EXPECT_EQ(online::versao("snes9x"), "snes9x:0/ra:" + tamanho_ra) << "core not found";
    // Names from the room service that are not plain core names touch no file.
    EXPECT_EQ(online::versao("Fceumm"), "Fceumm:0/ra:" + tamanho_ra);
    EXPECT_EQ(online::versao("../x"), "../x:0/ra:" + tamanho_ra);
    EXPECT_EQ(online::versao(""), ":0/ra:" + tamanho_ra);
}

TEST_F(Online, VersionFingerprintOfAFlatpakRetroArch) {
    script(bin() / "flatpak", "#!/bin/sh\n[ \"$1\" = info ] && [ \"$2\" = org.libretro.RetroArch ]\n");
    const fs::path cores = home() / ".var/app/org.libretro.RetroArch/config/retroarch/cores";
    fs::create_directories(cores);
    teste::escrever_arquivo(cores / "fceumm_libretro.so", std::string(321, 'x'));
    // With the flatpak the "ra" part is the application id instead of a file size. The core is
    // still measured, 321 bytes, in the cores folder under the application's own data.
    EXPECT_EQ(online::versao("fceumm"), "fceumm:321/ra:org.libretro.RetroArch");
}

// Opens a listening socket on the loopback address and returns its descriptor, which the caller
// must close, or -1 on failure. It is non-blocking so that accept on an empty queue returns at
// once instead of hanging the test.
int ouvir(int familia, bool so_v6) {
    const int s = ::socket(familia, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    int um = 1;
    // Without this option an IPv6 socket may also take IPv4 traffic, depending on the system's
    // default. Setting it makes the second case a listener on IPv6 alone.
    if (familia == AF_INET6 && so_v6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
    sockaddr_storage a{};
    socklen_t n;
    if (familia == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        n = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        n = sizeof *v6;
    }
    // The port was left at zero by the cleared structure, so the kernel picks a free one and
    // parallel runs do not collide.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(s, 4) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Returns the port the kernel chose, so the socket must already be bound. The port is stored in
// network byte order and is converted before use.
int porta_de(int s) {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

TEST_F(Online, ListeningPortIsReadWithoutConnecting) {
    for (auto [familia, nome] : std::vector<std::pair<int, const char*>>{{AF_INET, "IPv4"}, {AF_INET6, "IPv6 only"}}) {
        SCOPED_TRACE(nome);
        const int s = ouvir(familia, true);
        // The skip ends the whole test, which is acceptable because IPv6 comes last and IPv4 has
        // already been checked. A failure to listen on IPv4 is a real failure and reaches the
        // assertion.
        if (s < 0 && familia == AF_INET6) GTEST_SKIP() << "sem IPv6 neste computador";
        ASSERT_GE(s, 0);
        const int porta = porta_de(s);
        EXPECT_TRUE(online::porta_escutando(porta));
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        // A connection attempt would have been queued by the kernel and accept would return it.
        // Failing with EAGAIN proves the queue is empty, so the port was detected without touching
        // the listener.
        EXPECT_LT(::accept(s, reinterpret_cast<sockaddr*>(&a), &n), 0) << "the listener saw a connection";
        EXPECT_EQ(errno, EAGAIN);
        ::close(s);
        // Once the socket is closed the same port must no longer be reported, so the answer
        // follows the current state.
        EXPECT_FALSE(online::porta_escutando(porta));
    }
}

TEST_F(Online, StoreErrorsGiveEmptySearchResults) {
    catalogo();
    // Shows that the search works before the table is dropped, so the empty result below can come
    // only from the store error.
    ASSERT_FALSE(online::buscar("contra").empty());
    db::executar("DROP TABLE games");
    EXPECT_TRUE(online::buscar("contra").empty());
    // The two calls treat a store error differently: buscar hides it behind an empty list, while
    // achar lets it reach the caller.
    EXPECT_THROW(online::achar("nes", "Contra (USA).nes"), db::ErroBanco);
}

TEST_F(Online, NoOnlineSystemMeansNoSearch) {
    jogos("n64", {{"Contra 64.z64", "Contra 64"}});
    // "Tekken 3.chd" is an allowed file and is found when other systems are online. Here psx and
    // n64 are the only systems stored, and neither counts as an online system by itself.
    jogos("psx", {{"Tekken 3.chd", "Tekken 3"}});
    EXPECT_TRUE(online::sistemas_online().empty());
    EXPECT_TRUE(online::buscar("tekken").empty()) << "an empty set of online systems stops the search";
}

}  // namespace
}  // namespace tavix
