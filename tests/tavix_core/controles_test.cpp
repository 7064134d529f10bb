/*
 * Drives the controller code end to end: virtual joysticks are attached to a running SDL and read
 * back through the public calls, and mapping lists and EmulationStation's input file are edited
 * inside a temporary installation. The shared fixture points the module at paths under that
 * temporary root, and the tests that need a device first start SDL through the module itself,
 * because a virtual joystick can be attached only while the joystick subsystem is up. Results are
 * judged from outside: returned values, exact file bytes, log text, backups and SDL_WasInit. SDL,
 * its hints and the module's paths are process-wide, so the order of start, attach, close and
 * shutdown inside a test matters.
 */
#include "tavix_core/controles.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/filho_contido.hpp"
#include "tests/support/limite_de_arquivo.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using controles::Controle;
using controles::EntradaEs;
using teste::escrever_arquivo;
using teste::ler_arquivo;

namespace {

using Virtual = teste::ControleVirtual;
using teste::ligar;

// Device index of an attached instance now (indices shift when a device goes away).
int indice_de(SDL_JoystickID inst) {
    // SDL_JoystickDetachVirtual wants a device index while the tests hold on to instance ids, so
    // the index is looked up right before use; -1 means the device is no longer attached.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == inst) return i;
    }
    return -1;
}

// The result points into the vector passed in, so it is valid only while that vector lives. Given
// a temporary, such as the return value of listar, it may only be compared with null in the same
// expression.
const Controle* por_instancia(const std::vector<Controle>& l, SDL_JoystickID inst) {
    for (const auto& c : l) {
        if (c.instancia == inst) return &c;
    }
    return nullptr;
}

// Same lifetime rule as por_instancia. The null result is itself used as an assertion, to show
// that a device was left out of a reading.
const controles::Estado* estado_de(const std::vector<controles::Estado>& l, SDL_JoystickID inst) {
    for (const auto& e : l) {
        if (e.instancia == inst) return &e;
    }
    return nullptr;
}

std::size_t ocorrencias(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    // The search resumes one character after the previous hit, so overlapping matches are counted:
    // "aa" in "aaa" gives 2. The tests use it to prove that a log line was written exactly once.
    for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
    return n;
}

// A file replaced by renaming a new one over it gets a different inode, even when the bytes are
// equal, so comparing inodes reveals a rewrite that comparing contents would miss. A failed stat
// gives 0.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Mapping of a plain virtual joystick with four buttons, a hat and two axes.
std::string mapa_simples(const std::string& guid, const std::string& nome) {
    // An SDL mapping line is the GUID, the name and then the bindings. The number after the dot in
    // h0.N is the hat's direction bit: 1 up, 2 right, 4 down, 8 left. SDL skips a line whose
    // platform field names another system.
    return guid + "," + nome + ",a:b0,b:b1,back:b2,start:b3,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8,"
                               "leftx:a0,lefty:a1,platform:Linux,";
}

// Gives each test its own temporary root and its own set of controller paths, so the lists, the
// input file and the log are not those of a real installation.
class Controles : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        // The base set-up has to come first, since raiz() is used on the next line.
        InstalacaoTemporaria::SetUp();
        l_ = teste::fixar_locais_de_teste(raiz());
    }
    // Starts the core's SDL so virtual devices can be attached.
    void iniciar_sdl() {
        // A failing ASSERT leaves only this helper, not the test that called it, so the caller
        // goes on to its next statement with the failure already recorded.
        ASSERT_TRUE(controles::sdl_disponivel());
        // The returned list is thrown away: the call is made because it brings up the joystick
        // subsystem, which the next line confirms.
        controles::listar();
        ASSERT_NE(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    }
    // A missing log reads as empty text, so a test that looks for a message fails on its own
    // assertion instead of on an unreadable file.
    std::string log() const { return paths::existe(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : ""; }

    // Holds the paths in force. A test that needs another library changes a field here and hands
    // the whole set to fixar_locais; changing the field alone does not reach the module.
    controles::Locais l_;
};

}  // namespace

// ---- SDL2 access ----

TEST(ControlesLocais, PadraoSegueAInstalacao) {
    // Uses plain TEST rather than the fixture, because the fixture replaces the very defaults
    // being checked here.
    teste::PastaTemporaria raiz("tavix-raiz");
    fs::create_directories(raiz.caminho() / "emulationstation");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    // The root variable must be set before this call: the paths compared below are the ones in
    // force after it.
    core::inicializar();
    const auto& l = controles::locais();
    EXPECT_EQ(l.DB_ORIGEM, paths::ASSETS_DIR / "controles" / "gamecontrollerdb.txt");
    EXPECT_EQ(l.DB_USUARIO, paths::DATA_DIR / "controles" / "gamecontrollerdb_usuario.txt");
    EXPECT_EQ(l.DB_DESTINO, paths::DATA_DIR / "controles" / "gamecontrollerdb.txt");
    EXPECT_EQ(l.ES_INPUT, raiz.caminho() / "emulationstation" / ".emulationstation" / "es_input.cfg");
    EXPECT_EQ(l.SDL_DLL.filename(), "libSDL2-2.0.so.0");
}

// Loads a library that lacks SDL_JoystickPathForIndex. One missing function makes SDL unavailable
// as a whole, and each query then answers with its empty value (an empty list, nullopt or false)
// instead of failing.
TEST_F(Controles, SdlSemCaminhoDoDispositivoFicaIndisponivel) {
    l_.SDL_DLL = TAVIX_SDL2_ANTIGO;
    controles::detail::fixar_locais(l_);
    EXPECT_FALSE(controles::sdl_disponivel());
    EXPECT_TRUE(controles::listar().empty());
    EXPECT_TRUE(controles::ler_estados().empty());
    EXPECT_FALSE(controles::ler_cru(0).has_value());
    EXPECT_FALSE(controles::adicionar_mapeamento(mapa_simples(std::string(32, '0'), "x")));
    // Shutting down does not turn the failed load into a usable one: the next question still gets
    // false, and the count of 1 below shows that the reason was not logged a second time.
    controles::encerrar();
    EXPECT_FALSE(controles::sdl_disponivel());
    const std::string l = log();
    EXPECT_EQ(ocorrencias(l, "SDL2 indisponível (" + std::string(TAVIX_SDL2_ANTIGO) + "): "), 1u) << l;
    EXPECT_NE(l.find("SDL_JoystickPathForIndex"), std::string::npos) << l;
}

TEST_F(Controles, BibliotecaAusenteFicaIndisponivel) {
    // Neither the folder nor the file exists, so the load itself fails, unlike the previous test,
    // where the library is there but incomplete. The caller sees the same outcome.
    l_.SDL_DLL = raiz() / "nao-existe" / "libSDL2-2.0.so.0";
    controles::detail::fixar_locais(l_);
    EXPECT_FALSE(controles::sdl_disponivel());
    EXPECT_TRUE(controles::ler_estados().empty());
    EXPECT_EQ(ocorrencias(log(), "SDL2 indisponível (" + l_.SDL_DLL.string() + "): "), 1u);
}

// SDL can install its own SIGINT and SIGTERM handlers, which turn the signal into a quit event. A
// program that does not act on that event would keep running, so both signals must still have
// their default action after the start.
TEST_F(Controles, SdlDeixaOsSinaisDeTerminoComOPrograma) {
    iniciar_sdl();
    for (const int sinal : {SIGTERM, SIGINT}) {
        struct sigaction atual {};
        // With a null new action, sigaction only reports the current one and changes nothing.
        ASSERT_EQ(::sigaction(sinal, nullptr, &atual), 0);
        EXPECT_EQ(atual.sa_handler, SIG_DFL) << "signal " << sinal << " taken by SDL: the program would not end";
    }
}

TEST_F(Controles, ListarDescreveCadaDispositivo) {
    iniciar_sdl();
    const int antes = SDL_NumJoysticks();
    // The positions and indices asserted below (0, 1 and 2) hold only if no device was attached
    // before these three.
    ASSERT_EQ(antes, 0) << "a máquina de teste não deve ter controles reais";
    // With no name to show, the list is expected to number the device from one: index 0 becomes
    // "Controle 1".
    const Virtual sem_nome = ligar("", 3, 1, 0);
    const Virtual xbox = ligar("Xbox Virtual", 15, 6, 0, true);
    // The byte 0xff cannot occur in UTF-8, so this name checks that the list hands out valid text
    // while still finding the family from the readable part.
    const Virtual ps = ligar("Wireless DualSense\xff", 10, 2, 1);

    const auto l = controles::listar();
    ASSERT_EQ(l.size(), 3u);

    const Controle& a = l[0];
    EXPECT_EQ(a.indice, 0);
    EXPECT_EQ(a.instancia, sem_nome.instancia);
    EXPECT_EQ(a.nome, "Controle 1");
    EXPECT_EQ(a.botoes, 3);
    EXPECT_EQ(a.eixos, 1);
    EXPECT_EQ(a.direcionais, 0);
    EXPECT_TRUE(a.mapeamento.empty());
    EXPECT_FALSE(a.reconhecido());
    EXPECT_EQ(a.familia, "generico");
    EXPECT_EQ(a.rotulo(), "Genérico");
    EXPECT_EQ(a.caminho, "");

    const Controle& b = l[1];
    EXPECT_EQ(b.indice, 1);
    EXPECT_EQ(b.nome, "Xbox Virtual");
    EXPECT_EQ(b.familia, "xbox");
    EXPECT_EQ(b.rotulo(), "Xbox / XInput");
    EXPECT_TRUE(b.reconhecido());
    // A GUID is written as 32 hexadecimal digits, and the 33rd place is for the terminator.
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(1), guid, sizeof guid);
    EXPECT_EQ(b.guid, guid);
    EXPECT_EQ(b.guid.size(), 32u);
    // rfind with position 0 tests only the start of the text, so this checks that the mapping line
    // begins with the device's own GUID and a comma.
    EXPECT_EQ(b.mapeamento.rfind(b.guid + ",", 0), 0u) << b.mapeamento;
    // Digits 4 to 7 are replaced by zeros and the rest stays: 0300abcd5e04... becomes
    // 030000005e04... SDL keeps a checksum of the name there, so the same pad could otherwise show
    // up under different GUIDs.
    EXPECT_EQ(b.guid_es(), b.guid.substr(0, 4) + "0000" + b.guid.substr(8));
    EXPECT_EQ(std::make_tuple(b.botoes, b.eixos, b.direcionais), std::make_tuple(15, 6, 0));

    const Controle& c = l[2];
    EXPECT_EQ(c.nome, "Wireless DualSense\xEF\xBF\xBD");  // undecodable byte replaced
    EXPECT_EQ(c.familia, "playstation");
    EXPECT_EQ(std::make_tuple(c.botoes, c.eixos, c.direcionais), std::make_tuple(10, 2, 1));
    EXPECT_EQ(c.guid, [] {
        char g[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(2), g, sizeof g);
        std::string s = g;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    }());
    (void)xbox;
    (void)ps;
}

TEST_F(Controles, NoMaximoDezesseisDispositivos) {
    iniciar_sdl();
    std::vector<Virtual> v;
    // One device more than the limit. The list and the readings both keep the first sixteen, so
    // v[15] is the last one reported and v[16] is absent from both results.
    for (int i = 0; i < 17; ++i) v.push_back(ligar("Pad", 2, 0, 0));
    ASSERT_EQ(SDL_NumJoysticks(), 17);
    const auto l = controles::listar();
    ASSERT_EQ(l.size(), 16u);
    EXPECT_EQ(l.back().instancia, v[15].instancia);
    const auto e = controles::ler_estados();
    ASSERT_EQ(e.size(), 16u);
    EXPECT_EQ(estado_de(e, v[16].instancia), nullptr);
}

TEST_F(Controles, EstadoDeControleDeJogo) {
    iniciar_sdl();
    const Virtual g = ligar("Pad Virtual", 15, 6, 0, true);
    // The first reading matters even though its content is not examined: it makes the module open
    // the device before the inputs change.
    ASSERT_EQ(controles::ler_estados().size(), 1u);  // opened; now the player moves it
    SDL_JoystickSetVirtualButton(g.j, 0, 1);   // a
    SDL_JoystickSetVirtualButton(g.j, 11, 1);  // dpup
    // Axis values are divided by 32767 with no clamping, so the lowest value gives -32768/32767,
    // about -1.00003. Code that takes these readings must accept numbers slightly below -1.
    SDL_JoystickSetVirtualAxis(g.j, 0, -32768);
    SDL_JoystickSetVirtualAxis(g.j, 5, 32767);
    const auto e = controles::ler_estados();
    ASSERT_EQ(e.size(), 1u);
    const auto& s = e[0];
    EXPECT_EQ(s.instancia, g.instancia);
    EXPECT_EQ(s.nome, "Pad Virtual");
    EXPECT_TRUE(s.reconhecido);
    // A recognised controller reports button names, and brutos stays empty, so one press is not
    // delivered in two forms.
    EXPECT_EQ(s.botoes, (std::set<std::string>{"a", "dpup"}));
    ASSERT_EQ(s.eixos.size(), 6u);
    EXPECT_DOUBLE_EQ(s.eixos.at("leftx"), -32768.0 / 32767.0);
    EXPECT_LT(s.eixos.at("leftx"), -1.0);
    EXPECT_DOUBLE_EQ(s.eixos.at("righttrigger"), 1.0);
    EXPECT_DOUBLE_EQ(s.eixos.at("lefty"), 0.0);
    EXPECT_TRUE(s.brutos.empty());

    // The raw view of the same device reads its joystick underneath.
    const auto cru = controles::ler_cru(g.instancia);
    ASSERT_TRUE(cru.has_value());
    ASSERT_EQ(cru->botoes.size(), 15u);
    EXPECT_TRUE(cru->botoes[0]);
    EXPECT_FALSE(cru->botoes[1]);
    ASSERT_EQ(cru->eixos.size(), 6u);
    EXPECT_DOUBLE_EQ(cru->eixos[0], -32768.0 / 32767.0);
    EXPECT_TRUE(cru->direcionais.empty());
}

// Without a mapping, button numbers go to brutos, hat 0 supplies the dpad names, and the first two
// axes become leftx and lefty. The second device shows the lower limit: with a single axis no
// stick is reported, even when that axis is at its end.
TEST_F(Controles, EstadoDeJoystickSimples) {
    iniciar_sdl();
    const Virtual completo = ligar("Arcade Stick", 6, 3, 2);
    const Virtual minimo = ligar("Pedal", 4, 1, 0);
    ASSERT_EQ(controles::ler_estados().size(), 2u);
    SDL_JoystickSetVirtualButton(completo.j, 1, 1);
    SDL_JoystickSetVirtualButton(completo.j, 5, 1);
    // Hat directions are bits, so a diagonal is a sum: right 2 plus down 4 gives 6, which must
    // come out as both dpright and dpdown.
    SDL_JoystickSetVirtualHat(completo.j, 0, SDL_HAT_RIGHT | SDL_HAT_DOWN);
    SDL_JoystickSetVirtualHat(completo.j, 1, SDL_HAT_UP);
    // Half way on axis 1 gives 16384/32767, just over 0.5. Axis 2 is moved as well to show that it
    // is left out of the named axes and appears only in the raw reading.
    SDL_JoystickSetVirtualAxis(completo.j, 1, 16384);
    SDL_JoystickSetVirtualAxis(completo.j, 2, 32767);
    SDL_JoystickSetVirtualButton(minimo.j, 3, 1);
    SDL_JoystickSetVirtualAxis(minimo.j, 0, 32767);

    const auto e = controles::ler_estados();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].instancia, completo.instancia);
    EXPECT_FALSE(e[0].reconhecido);
    EXPECT_EQ(e[0].brutos, (std::vector<int>{1, 5}));
    EXPECT_EQ(e[0].botoes, (std::set<std::string>{"dpright", "dpdown"}));  // hat 0 only
    ASSERT_EQ(e[0].eixos.size(), 2u);
    EXPECT_DOUBLE_EQ(e[0].eixos.at("leftx"), 0.0);
    EXPECT_DOUBLE_EQ(e[0].eixos.at("lefty"), 16384.0 / 32767.0);

    EXPECT_EQ(e[1].instancia, minimo.instancia);
    EXPECT_EQ(e[1].brutos, (std::vector<int>{3}));
    EXPECT_TRUE(e[1].botoes.empty());
    EXPECT_TRUE(e[1].eixos.empty());

    const auto cru = controles::ler_cru(completo.instancia);
    ASSERT_TRUE(cru.has_value());
    EXPECT_EQ(cru->botoes, (std::vector<bool>{false, true, false, false, false, true}));
    EXPECT_EQ(cru->direcionais, (std::vector<int>{SDL_HAT_RIGHT | SDL_HAT_DOWN, SDL_HAT_UP}));
    ASSERT_EQ(cru->eixos.size(), 3u);
    EXPECT_DOUBLE_EQ(cru->eixos[2], 1.0);
    // An instance id that belongs to no attached device gives nullopt, not an empty reading.
    EXPECT_FALSE(controles::ler_cru(9999).has_value());
}

TEST_F(Controles, DispositivoDesligadoSomeEVoltaComOutraInstancia) {
    iniciar_sdl();
    const Virtual fica = ligar("Fica", 2, 0, 0);
    Virtual sai = ligar("Sai", 2, 0, 0);
    ASSERT_EQ(controles::ler_estados().size(), 2u);

    // SDL counts the opens of a joystick. The test gives up its own handle first so that the later
    // check on SDL_JoystickFromInstanceID depends on the module having released its handle too.
    SDL_JoystickClose(sai.j);
    ASSERT_EQ(SDL_JoystickDetachVirtual(indice_de(sai.instancia)), 0);
    const auto depois = controles::ler_estados();
    ASSERT_EQ(depois.size(), 1u);
    EXPECT_EQ(depois[0].instancia, fica.instancia);
    // Our handle was the last one: the device is really closed.
    EXPECT_EQ(SDL_JoystickFromInstanceID(sai.instancia), nullptr);

    const Virtual volta = ligar("Sai", 2, 0, 0);
    // SDL gives a fresh instance id to each attachment, so state kept under the old id cannot
    // serve the returning device, even with the same name and shape.
    EXPECT_NE(volta.instancia, sai.instancia);
    SDL_JoystickSetVirtualButton(volta.j, 1, 1);
    const auto de_novo = controles::ler_estados();
    ASSERT_EQ(de_novo.size(), 2u);
    const auto* s = estado_de(de_novo, volta.instancia);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->brutos, (std::vector<int>{1}));
    EXPECT_NE(por_instancia(controles::listar(), volta.instancia), nullptr);
}

// The mapping arrives while the module already has the device open as a plain joystick. The next
// reading must switch it to a controller without detaching it, so the same press moves from brutos
// {0} to botoes {"a"}.
TEST_F(Controles, AdicionarMapeamentoReconheceJoystickSimples) {
    iniciar_sdl();
    const Virtual v = ligar("Pad Sem Mapa", 4, 2, 1, false, 0x1234, 0x5678);
    SDL_JoystickSetVirtualButton(v.j, 0, 1);
    auto e = controles::ler_estados();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_FALSE(e[0].reconhecido);
    EXPECT_EQ(e[0].brutos, (std::vector<int>{0}));

    // The mapping has to carry the GUID that SDL computed for this device, so it is read from the
    // list instead of being written by hand.
    const std::string guid = controles::listar().at(0).guid;
    EXPECT_FALSE(controles::adicionar_mapeamento("isto não é um mapeamento"));
    ASSERT_TRUE(controles::adicionar_mapeamento(mapa_simples(guid, "Pad Sem Mapa")));
    e = controles::ler_estados();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].reconhecido);
    EXPECT_EQ(e[0].botoes, std::set<std::string>{"a"});
    EXPECT_TRUE(e[0].brutos.empty());
    // The mapping binds only leftx and lefty, yet six axes are reported: a recognised controller
    // has the full set of names, whatever is bound.
    EXPECT_EQ(e[0].eixos.size(), 6u);
}

// The start in two parts (one per turn of the launcher's loop) ends as the start in one: the
// same devices listed, and `encerrar` takes SDL all the way down, also between the parts.
TEST_F(Controles, InicioAosPassosEEncerrar) {
    // SDL_WasInit returns the bits that are up among those asked for, so 0 means that none of the
    // three layers is left. The controller layer brings up joysticks, which bring up events, and
    // SDL counts the starts of each one.
    constexpr Uint32 TUDO = SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
    iniciar_sdl();
    controles::encerrar();
    ASSERT_EQ(SDL_WasInit(TUDO), 0u);

    // False means that there is more to do. After this first part the joystick layer is still
    // down, and encerrar must be able to undo that half-finished state.
    EXPECT_FALSE(controles::iniciar_aos_passos());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    controles::encerrar();
    EXPECT_EQ(SDL_WasInit(TUDO), 0u) << "a primeira parte ficou de pé";

    EXPECT_FALSE(controles::iniciar_aos_passos());
    EXPECT_TRUE(controles::iniciar_aos_passos());
    EXPECT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
    // A call after the start is complete must answer true without starting anything again. An
    // extra start would raise SDL's count, and one encerrar would then leave a layer up, which the
    // last check of this test would catch.
    EXPECT_TRUE(controles::iniciar_aos_passos());
    Virtual v = ligar("Pad Aos Passos", 4, 2, 1, false, 0x1234, 0x5678);
    const auto lista = controles::listar();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_EQ(lista[0].nome, "Pad Aos Passos");
    // SDL releases joysticks that are still open when the subsystem goes down, so a handle kept
    // past encerrar would dangle. It is closed first.
    SDL_JoystickClose(v.j);
    controles::encerrar();
    EXPECT_EQ(SDL_WasInit(TUDO), 0u) << "o início em partes deixou uma camada de pé";
}

TEST_F(Controles, EncerrarEDepoisTudoVoltaDoComeco) {
    iniciar_sdl();
    Virtual v = ligar("Pad Reiniciado", 4, 2, 1, false, 0x1234, 0x5678);
    ASSERT_EQ(controles::ler_estados().size(), 1u);
    // Kept from before the shutdown so that the mapping line written below matches the device when
    // it is attached again.
    const std::string guid = controles::listar().at(0).guid;
    SDL_JoystickClose(v.j);

    controles::encerrar();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0u);
    // Between the two runs: a hint changed by someone else, and a new mapping in the lists.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "0");
    // The lists are written while SDL is down, so the mapping can reach the device only if the
    // next start merges and loads them again.
    escrever_arquivo(l_.DB_ORIGEM, "# lista fornecida\n");
    escrever_arquivo(l_.DB_USUARIO, mapa_simples(guid, "Pad Reiniciado") + "\n");

    // No explicit start is made: this reading alone has to bring SDL back. It is empty because the
    // virtual device went away with the old subsystem.
    EXPECT_TRUE(controles::ler_estados().empty());
    EXPECT_NE(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    EXPECT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u);
    // The hint was set to "0" during the pause, so reading "1" shows that hints are applied at
    // each start and not just at the first one.
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"), "1");
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE"), "0");
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE"), "0");
    EXPECT_STREQ(SDL_GetHint("SDL_GAMECONTROLLER_USE_BUTTON_LABELS"), "0");

    // Same name, vendor, product and shape as before, which gives the same GUID and lets the
    // stored mapping apply.
    v = ligar("Pad Reiniciado", 4, 2, 1, false, 0x1234, 0x5678);
    const auto e = controles::ler_estados();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e[0].reconhecido) << "a lista mesclada não foi recarregada";
}

TEST_F(Controles, ListaMescladaNaOrdemEGravadaSoQuandoMuda) {
    escrever_arquivo(l_.DB_ORIGEM, "fornecida1\nfornecida2\n");
    ASSERT_EQ(controles::arquivo_db(), l_.DB_DESTINO);
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO), "fornecida1\nfornecida2\n");

    escrever_arquivo(l_.DB_USUARIO, "minha\n");
    ASSERT_EQ(controles::arquivo_db(), l_.DB_DESTINO);
    // The user's lines follow the supplied ones, after a blank line and a heading. With no user
    // list, as in the first step, neither the blank line nor the heading is written.
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO), "fornecida1\nfornecida2\n\n# Mapeamentos feitos no TAVIX\nminha\n");

    // Nothing changed between the two calls, so the merged file must be the same one, not an
    // identical replacement.
    const ino_t antes = inode(l_.DB_DESTINO);
    ASSERT_EQ(controles::arquivo_db(), l_.DB_DESTINO);
    EXPECT_EQ(inode(l_.DB_DESTINO), antes) << "regravado sem mudança";
    // No temporary file is left beside it.
    std::size_t arquivos = 0;
    for (const auto& e : fs::directory_iterator(l_.DB_DESTINO.parent_path())) {
        // The user's list and the lock file are expected neighbours, so leaving them out of the
        // count makes 1 stand for the merged list alone.
        if (e.path() != l_.DB_USUARIO && e.path().filename() != controles::ARQUIVO_DA_TRAVA) ++arquivos;
    }
    EXPECT_EQ(arquivos, 1u);

    auto env = paths::clean_env();
    EXPECT_EQ(env.at("SDL_GAMECONTROLLERCONFIG_FILE"), l_.DB_DESTINO.string());
}

TEST_F(Controles, SemListaFornecidaUsaAMescladaComoEsta) {
    // With neither a supplied list nor an earlier merged one there is nothing to offer: no path,
    // no environment variable and no empty file created on the way.
    EXPECT_FALSE(controles::arquivo_db().has_value());
    ::unsetenv("SDL_GAMECONTROLLERCONFIG_FILE");
    EXPECT_EQ(paths::clean_env().count("SDL_GAMECONTROLLERCONFIG_FILE"), 0u);
    EXPECT_FALSE(paths::existe(l_.DB_DESTINO));

    // With the supplied list missing, the old merged file is used exactly as it stands. The user's
    // newer lines are not merged in, since the result would lack the supplied part.
    escrever_arquivo(l_.DB_DESTINO, "de uma execução anterior\n");
    escrever_arquivo(l_.DB_USUARIO, "mudou depois\n");
    EXPECT_EQ(controles::arquivo_db(), l_.DB_DESTINO);
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO), "de uma execução anterior\n");
    // Starting from an empty environment shows that aplicar_ambiente adds the variable itself and
    // that the value was not inherited.
    paths::Ambiente env;
    EXPECT_EQ(controles::aplicar_ambiente(env).at("SDL_GAMECONTROLLERCONFIG_FILE"), l_.DB_DESTINO.string());
}

// A source that exists but cannot be read must not wipe out a good result. Without an earlier
// merged list the answer is nullopt plus a log line; with one, that list is returned unchanged.
TEST_F(Controles, ListaFornecidaIlegivelDeixaAMescladaAnterior) {
    fs::create_directories(l_.DB_ORIGEM);  // present, but not a file that can be read
    EXPECT_FALSE(controles::arquivo_db().has_value());
    EXPECT_NE(log().find("CONTROLE db indisponível: "), std::string::npos) << log();

    escrever_arquivo(l_.DB_DESTINO, "anterior\n");
    EXPECT_EQ(controles::arquivo_db(), l_.DB_DESTINO);
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO), "anterior\n");
}

TEST(ControlesGuid, FormaDoEmulationStationEFamilia) {
    // The result is in lower case with digits 4 to 7 set to zero: 030081B4 at the start becomes
    // 03000000. The next line shows that a text too short to be a GUID is only lower-cased.
    EXPECT_EQ(controles::guid_es("030081B45E0400008E02000014010000"), "030000005e0400008e02000014010000");
    EXPECT_EQ(controles::guid_es("ABC"), "abc");
    // The numeric type is looked at first and the name second, so a row with an informative type
    // may have an empty or misleading name.
    struct Caso {
        int tipo;
        const char* nome;
        const char* familia;
    };
    // Type 7 named "Xbox" still gives playstation, because the type wins. Types 0 and 6 fall back
    // to the name, ignoring case. "Switch switch xbox" gives xbox, so that word is tried before
    // the nintendo ones, and a name with no known word gives generico.
    const Caso casos[] = {
        {1, "qualquer", "xbox"},         {2, "", "xbox"},
        {3, "", "playstation"},          {4, "", "playstation"},
        {7, "Xbox", "playstation"},      {5, "", "nintendo"},
        {11, "", "nintendo"},            {12, "", "nintendo"},
        {13, "", "nintendo"},            {0, "X-Box pad", "xbox"},
        {6, "XInput Controller", "xbox"}, {0, "Sony PLAYSTATION(R)3", "playstation"},
        {0, "DualShock 4", "playstation"}, {0, "Joy-Con (L)", "nintendo"},
        {0, "Switch switch xbox", "xbox"}, {0, "8BitDo SN30", "generico"},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(controles::detail::familia(c.tipo, c.nome), c.familia) << c.tipo << " " << c.nome;
    }
}

TEST(ControlesGuid, CaminhoDoDispositivoPai) {
    EXPECT_EQ(controles::caminho_pai("/dev/input/event7"), "/dev/input/event7");
    EXPECT_EQ(controles::caminho_pai(""), "");
    // Records what the lookup was asked for, so the test checks both the question sent and the
    // answer built from it.
    std::string pedido;
    auto pai = [&pedido](const std::string& s) -> std::optional<std::string> {
        pedido = s;
        return std::string("USB\\VID_054C&PID_0CE6\\5&1");
    };
    EXPECT_EQ(controles::detail::caminho_pai_windows(
                  "\\\\?\\HID#VID_054C&PID_0CE6&MI_03&Col01#8&2&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", pai),
              "USB\\VID_054C&PID_0CE6\\5&1#COL01");
    EXPECT_EQ(pedido, "HID\\VID_054C&PID_0CE6&MI_03&Col01\\8&2&0");
    auto sem_pai = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // When the lookup finds no parent, the path comes back untouched, so the caller still has a
    // usable key.
    EXPECT_EQ(controles::detail::caminho_pai_windows("\\\\?\\HID#VID_1#{x}", sem_pai), "\\\\?\\HID#VID_1#{x}");
}

// ---- EmulationStation's input file ----

namespace {

// Builds a controller without any device, for the file tests. An empty map leaves mapeamento
// empty, which is how an unrecognised controller looks; otherwise the GUID and the name are put in
// front, as in a real mapping line.
Controle controle(const std::string& nome, const std::string& guid, const std::string& mapa) {
    Controle c;
    c.nome = nome;
    c.guid = guid;
    c.mapeamento = mapa.empty() ? "" : guid + "," + nome + "," + mapa;
    return c;
}

// Digits 4 to 7 are deliberately not zero, so a test passes only if the code normalises the GUID
// before comparing or writing it.
const std::string GUID_A = "0300abcd5e0400008e02000014010000";
// In normalised form this is the GUID of the "Outro" block in the sample file below, which writes
// it in upper case, so a match between them also needs case to be ignored.
const std::string GUID_B = "03001111d4040000ff00000001000000";
const std::string MAPA = "a:b0,b:b1,x:b2,y:b3,back:b6,guide:b8,start:b7,leftx:a0,lefty:a1,lefttrigger:a2,dpup:h0.1";

// A file EmulationStation wrote: keyboard block, another controller, CR LF line ends.
const std::string ARQUIVO_DO_ES =
    "<?xml version=\"1.0\"?>\r\n"
    "<inputList>\r\n"
    "\t<inputConfig type=\"keyboard\" deviceName=\"Keyboard\" deviceGUID=\"-1\">\r\n"
    "\t\t<input name=\"a\" type=\"key\" id=\"13\" value=\"1\" />\r\n"
    "\t</inputConfig>\r\n"
    "\t<inputConfig type=\"joystick\" deviceName=\"Outro\" deviceGUID=\"03001111D4040000FF00000001000000\">\r\n"
    "\t\t<input name=\"a\" type=\"button\" id=\"1\" value=\"1\" />\r\n"
    "\t</inputConfig>\r\n"
    "</inputList>\r\n";

}  // namespace

TEST(ControlesEsInput, EntradasDoMapeamento) {
    using V = std::vector<EntradaEs>;
    // Pairs a mapping line with the exact entries expected from it. Entries are compared as a
    // vector, so their order counts too: they come out sorted by name.
    struct Caso {
        const char* mapa;
        V esperado;
    };
    // The back button yields both select and hotkey. A stick entry is named after its left or up
    // direction, so leftx gives -1, and a ~ or a leading minus flips the sign. SDL's x and y swap
    // names. Malformed bindings such as b1x, c4, an empty value or a hat without a direction are
    // dropped, b10.5 is read as button 10, and for a repeated key the last binding wins.
    const Caso casos[] = {
        {"g,n,a:b0,b:b1,back:b6,leftx:a0,lefttrigger:a2,dpup:h0.1",
         V{{"a", "button", 0, 1}, {"b", "button", 1, 1}, {"hotkey", "button", 6, 1},
           {"joystick1left", "axis", 0, -1}, {"l2", "axis", 2, 1}, {"select", "button", 6, 1},
           {"up", "hat", 0, 1}}},
        {"g,n,righty:a3~", V{{"joystick2up", "axis", 3, 1}}},
        {"g,n,righty:-a3", V{{"joystick2up", "axis", 3, 1}}},
        {"g,n,lefttrigger:+a5~", V{{"l2", "axis", 5, -1}}},
        {"g,n,dpleft:h0,dpright:h0.2", V{{"right", "hat", 0, 2}}},
        {"g,n,a:b0,start:b7", V{{"a", "button", 0, 1}, {"start", "button", 7, 1}}},  // no back, no hotkey
        {"g,n, x : b2 ,y:b3,guide:b8,misc1:b9,a:,b:b1x,leftshoulder:c4,rightshoulder:b10.5",
         V{{"pagedown", "button", 10, 1}, {"x", "button", 3, 1}, {"y", "button", 2, 1}}},
        {"g,n,a:b0,a:b5", V{{"a", "button", 5, 1}}},
        {"a:b0,b:b1", V{}},  // the first two fields are never entries
        {"g,n,guide:b5", V{}},
    };
    for (const auto& c : casos) EXPECT_EQ(controles::detail::entradas_es(c.mapa), c.esperado) << c.mapa;
}

TEST(ControlesEsInput, TextoDoBloco) {
    // The name holds the characters that would end or break an XML attribute, and the GUID must be
    // written in its normalised form.
    const Controle c = controle("Pad \"Pro\" & <Co>", GUID_A, "a:b0,back:b6,leftx:a0");
    EXPECT_EQ(controles::bloco_es_input(c),
              "\t<inputConfig type=\"joystick\" deviceName=\"Pad &quot;Pro&quot; &amp; &lt;Co&gt;\" "
              "deviceGUID=\"030000005e0400008e02000014010000\">\n"
              "\t\t<input name=\"a\" type=\"button\" id=\"0\" value=\"1\" />\n"
              "\t\t<input name=\"hotkey\" type=\"button\" id=\"6\" value=\"1\" />\n"
              "\t\t<input name=\"joystick1left\" type=\"axis\" id=\"0\" value=\"-1\" />\n"
              "\t\t<input name=\"select\" type=\"button\" id=\"6\" value=\"1\" />\n"
              "\t</inputConfig>\n");
    // No block is produced when it would have no entries, either because there is no mapping or
    // because the only binding, guide, has no counterpart in this file.
    EXPECT_EQ(controles::bloco_es_input(controle("Sem mapa", GUID_A, "")), "");
    EXPECT_EQ(controles::bloco_es_input(controle("Só guide", GUID_A, "guide:b8")), "");
}

class ControlesEsInputArquivo : public Controles {
protected:
    fs::path arquivo() const { return l_.ES_INPUT; }
    // The suffix is appended to the full name, giving es_input.cfg.tavixbak, rather than replacing
    // the .cfg extension.
    fs::path backup() const { return fs::path(l_.ES_INPUT.string() + ".tavixbak"); }
};

TEST_F(ControlesEsInputArquivo, ArquivoAusenteGanhaEsqueletoSemBackup) {
    const Controle c = controle("Pad", GUID_A, MAPA);
    // The controller without a mapping is passed over and missing from the returned names, and it
    // does not hold back the one that can be written.
    const auto nomes = controles::garantir_es_input({c, controle("Sem mapa", GUID_B, "")});
    EXPECT_EQ(nomes, std::vector<std::string>{"Pad"});
    EXPECT_EQ(ler_arquivo(arquivo()),
              "<?xml version=\"1.0\"?>\n<inputList>\n" + controles::bloco_es_input(c) + "</inputList>\n");
    // There was no earlier file, so there is no original to keep. The second run below changes
    // nothing and therefore makes no backup either.
    EXPECT_FALSE(paths::existe(backup()));
    EXPECT_NE(log().find("es_input: acrescentado(s) Pad"), std::string::npos);

    // Second run with the same controllers, and one whose GUID differs only in the name CRC.
    Controle outro_crc = c;
    // Only digits 4 to 7 differ from GUID_A. Both normalise to 030000005e04..., so this counts as
    // a controller that is already present.
    outro_crc.guid = "0300ffff5e0400008e02000014010000";
    const std::string antes = ler_arquivo(arquivo());
    EXPECT_TRUE(controles::garantir_es_input({c, outro_crc}).empty());
    EXPECT_EQ(ler_arquivo(arquivo()), antes);
    EXPECT_FALSE(paths::existe(backup()));
}

TEST_F(ControlesEsInputArquivo, AcrescentaSemTocarNoResto) {
    escrever_arquivo(arquivo(), ARQUIVO_DO_ES);
    const Controle novo = controle("Novo", GUID_A, MAPA);
    Controle repetido = controle("Repetido", GUID_A, MAPA);  // same GUID in the same call
    // 03009999d404... and the file's 03001111D404... are both 03000000d404... once normalised, so
    // this controller already has its block.
    const Controle ja_tem = controle("Outro", "03009999d4040000ff00000001000000", MAPA);
    const auto nomes = controles::garantir_es_input({ja_tem, novo, repetido});
    EXPECT_EQ(nomes, std::vector<std::string>{"Novo"});
    const std::size_t fim = ARQUIVO_DO_ES.rfind("</inputList>");
    // The insertion point is the closing tag, and the bytes on either side are kept as they were.
    // The new block has plain line feeds while the rest keeps CR LF, so the file ends up with
    // mixed line ends.
    EXPECT_EQ(ler_arquivo(arquivo()),
              ARQUIVO_DO_ES.substr(0, fim) + controles::bloco_es_input(novo) + ARQUIVO_DO_ES.substr(fim));
    EXPECT_EQ(ler_arquivo(backup()), ARQUIVO_DO_ES);

    // The backup is made once: a later change leaves it as the original.
    const Controle terceiro = controle("Terceiro", "05000000c82d00000161000000010000", MAPA);
    EXPECT_EQ(controles::garantir_es_input({terceiro}), std::vector<std::string>{"Terceiro"});
    EXPECT_EQ(ler_arquivo(backup()), ARQUIVO_DO_ES);
    // Replacing a block goes through the same backup rule as adding one, so the backup made by the
    // first change must survive here too.
    EXPECT_TRUE(controles::substituir_es_input(terceiro));
    EXPECT_EQ(ler_arquivo(backup()), ARQUIVO_DO_ES);
}

TEST_F(ControlesEsInputArquivo, ArquivoSemFimDaListaNuncaMuda) {
    const std::string truncado =
        "<?xml version=\"1.0\"?>\n<inputList>\n\t<inputConfig type=\"joystick\" deviceName=\"X\" "
        "deviceGUID=\"0300abcd5e0400008e02000014010000\">\n";
    escrever_arquivo(arquivo(), truncado);
    // This GUID differs from the one in the file outside digits 4 to 7, so the controller is
    // really new. The refusal below therefore comes from the missing end of the list, not from a
    // block already found.
    const Controle c = controle("Pad", "03000000aaaa00008e02000014010000", MAPA);
    EXPECT_TRUE(controles::garantir_es_input({c}).empty());
    EXPECT_FALSE(controles::substituir_es_input(c));
    EXPECT_EQ(ler_arquivo(arquivo()), truncado);
    EXPECT_FALSE(paths::existe(backup()));
    EXPECT_NE(log().find("es_input sem </inputList> — não mexo num arquivo que não entendo"), std::string::npos);
}

TEST_F(ControlesEsInputArquivo, SubstituirTrocaOBlocoDeOutroCrc) {
    // The old block has a different checksum part, upper-case digits, and stray spaces before and
    // after it. The replacement has to match it all the same and take its whole lines, leaving no
    // blank remains.
    const std::string velho =
        "  \t<inputConfig type=\"joystick\" deviceName=\"Pad\" deviceGUID=\"0300AAAA5E0400008E02000014010000\">\r\n"
        "\t\t<input name=\"a\" type=\"button\" id=\"9\" value=\"1\" />\r\n"
        "\t</inputConfig>  \r\n";
    const std::string antes = "<?xml version=\"1.0\"?>\r\n<inputList>\r\n";
    const std::string teclado =
        "\t<inputConfig type=\"keyboard\" deviceName=\"Keyboard\" deviceGUID=\"-1\">\r\n\t</inputConfig>\r\n";
    const std::string outro =
        "\t<inputConfig type=\"joystick\" deviceName=\"Outro\" deviceGUID=\"03001111d4040000ff00000001000000\">\r\n"
        "\t</inputConfig>\r\n";
    escrever_arquivo(arquivo(), antes + teclado + velho + outro + "</inputList>\r\n");

    const Controle c = controle("Pad", GUID_A, MAPA);
    ASSERT_TRUE(controles::substituir_es_input(c));
    // The new block does not take the old one's place: the old one is cut out, and the new one is
    // put last, just before the closing tag.
    EXPECT_EQ(ler_arquivo(arquivo()),
              antes + teclado + outro + controles::bloco_es_input(c) + "</inputList>\r\n");
    EXPECT_EQ(ler_arquivo(backup()), antes + teclado + velho + outro + "</inputList>\r\n");
    EXPECT_NE(log().find("es_input: mapeamento do cliente para Pad [030000005e0400008e02000014010000]"),
              std::string::npos);

    EXPECT_FALSE(controles::substituir_es_input(controle("Sem mapa", GUID_B, "")));
    // Absent file: skeleton, no backup.
    const fs::path novo = raiz() / "outro" / "es_input.cfg";
    // The target folder does not exist either, so this also shows that the function creates it.
    ASSERT_TRUE(controles::substituir_es_input(c, novo));
    EXPECT_EQ(ler_arquivo(novo), "<?xml version=\"1.0\"?>\n<inputList>\n" + controles::bloco_es_input(c) +
                                     "</inputList>\n");
    EXPECT_FALSE(paths::existe(fs::path(novo.string() + ".tavixbak")));
}

TEST_F(ControlesEsInputArquivo, NomeComCaractereDeControleDaXmlValido) {
    iniciar_sdl();
    // Control characters, and the non-characters U+FFFE and U+FFFF, which XML refuses too.
    const Virtual v = ligar("Pad\x01Virtual\x1f\x7f\xC2\x85!\tfim\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD", 15, 6, 0, true);
    const auto l = controles::listar();
    ASSERT_EQ(l.size(), 1u);
    ASSERT_TRUE(l[0].reconhecido());
    EXPECT_EQ(controles::garantir_es_input(l).size(), 1u);
    const std::string texto = ler_arquivo(arquivo());
    // Each refused character becomes one space: one after Pad, then three for 0x1f, 0x7f and
    // U+0085, and two for U+FFFE and U+FFFF. Tab and U+FFFD are legal in XML and stay.
    EXPECT_NE(texto.find("deviceName=\"Pad Virtual   !\tfim  \xEF\xBF\xBD\""), std::string::npos) << texto;

    plataforma::linux::OpcoesProcesso op;
    // An independent XML reader decides whether the file is well formed. The program must be on
    // the test machine; --noout makes it parse without printing the document.
    op.argv = {"xmllint", "--noout", arquivo().string()};
    op.saida = plataforma::linux::Saida::Capturar;
    plataforma::linux::Processo p(op);
    std::string saida;
    // The output is read to its end before waiting for the process. A child whose pipe is full
    // would block, and the collected text serves as the failure message.
    for (plataforma::linux::Pedaco pd;
         (pd = p.ler_linha(std::chrono::seconds(30))).estado != plataforma::linux::Leitura::Fim;) {
        saida += pd.dados;
    }
    const auto fim = p.esperar();
    ASSERT_TRUE(fim.has_value());
    EXPECT_TRUE(fim->sucesso()) << saida;
    (void)v;
}

TEST_F(ControlesEsInputArquivo, BlocoQueSeFechaSozinhoEUmBlocoInteiro) {
    const std::string antes = "<?xml version=\"1.0\"?>\n<inputList>\n";
    // This element has no closing tag of its own. Code that looked for the next </inputConfig>
    // would run on into the keyboard's block and remove it as well.
    const std::string vazio = "\t<inputConfig type=\"joystick\" deviceGUID=\"" + GUID_A + "\" />\n";
    const std::string teclado =
        "\t<inputConfig type=\"keyboard\" deviceName=\"Keyboard\" deviceGUID=\"-1\">\n"
        "\t\t<input name=\"a\" type=\"key\" id=\"13\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    const std::string outro =
        "\t<inputConfig type=\"joystick\" deviceName=\"Outro\" deviceGUID=\"" + GUID_B + "\">\n"
        "\t</inputConfig>\n";
    escrever_arquivo(arquivo(), antes + vazio + teclado + outro + "</inputList>\n");

    // The empty block counts as the controller's: nothing is added for it.
    const Controle c = controle("Pad", GUID_A, MAPA);
    EXPECT_TRUE(controles::garantir_es_input({c}).empty());
    // Replacing it takes that element alone; the keyboard's block stays byte for byte.
    ASSERT_TRUE(controles::substituir_es_input(c));
    EXPECT_EQ(ler_arquivo(arquivo()), antes + teclado + outro + controles::bloco_es_input(c) + "</inputList>\n");
    // The block after a self-closing one is found as its own.
    escrever_arquivo(arquivo(), antes + vazio + outro + "</inputList>\n");
    // Here the self-closing block belongs to another controller. It must stay, and the search must
    // start afresh at the block after it.
    const Controle b = controle("Outro novo", GUID_B, MAPA);
    ASSERT_TRUE(controles::substituir_es_input(b));
    EXPECT_EQ(ler_arquivo(arquivo()), antes + vazio + controles::bloco_es_input(b) + "</inputList>\n");
}

TEST_F(ControlesEsInputArquivo, BackupCortadoNaoViraBackup) {
    // A file larger than the size limit: the first copy fails half-way.
    std::string grande = ARQUIVO_DO_ES;
    // The padding goes inside an XML comment, so the file stays a valid input list and the size
    // limit is the only reason for the failure.
    grande.insert(grande.find("</inputList>"), "<!--" + std::string(20000, 'x') + "-->\r\n");
    escrever_arquivo(arquivo(), grande);
    const Controle c = controle("Pad", GUID_A, MAPA);
    {
        // The limit lasts until the end of this scope, so the run further down works without it.
        teste::LimiteDeArquivo limite(8192);
        EXPECT_TRUE(controles::garantir_es_input({c}).empty());
        // The two writers report the same failed backup differently: garantir_es_input logs it and
        // returns no names, while substituir_es_input throws. In both cases the input file must
        // not be touched without a whole backup.
        EXPECT_THROW(controles::substituir_es_input(c), std::filesystem::filesystem_error);
    }
    EXPECT_FALSE(paths::existe(backup()));
    EXPECT_EQ(ler_arquivo(arquivo()), grande);
    // A half-written copy would be dangerous under any name containing tavixbak, above all the
    // final one, because an existing backup is not made again.
    for (const auto& e : fs::directory_iterator(arquivo().parent_path())) {
        EXPECT_EQ(e.path().filename().string().find("tavixbak"), std::string::npos) << "sobrou " << e.path();
    }
    EXPECT_NE(log().find("sem backup do es_input ("), std::string::npos);

    // The next run makes a whole backup, then changes the file.
    EXPECT_EQ(controles::garantir_es_input({c}), std::vector<std::string>{"Pad"});
    EXPECT_EQ(ler_arquivo(backup()), grande);
}

TEST_F(ControlesEsInputArquivo, HotkeySaiDoHomeParaOSelect) {
    const std::string inicio = "<?xml version=\"1.0\"?>\n<inputList>\n";
    // There are two hotkey lines here, and the later one, on button 8, is the one that moves. Its
    // uneven spacing checks that attributes are recognised whatever the blanks between them.
    const std::string no_home =
        "\t<inputConfig type=\"joystick\" deviceName=\"No Home\" deviceGUID=\"0300abcd5e0400008e02000014010000\">\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"1\" value=\"1\" />\n"
        "\t\t<input   name=\"hotkey\"  type=\"button\" id=\"8\" value=\"1\"/>\n"
        "\t\t<input name=\"select\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    // Button 8 becomes 6, the number in the select line, and the altered line comes back in plain
    // spacing. The earlier hotkey on button 1 is unchanged.
    const std::string ajustado =
        "\t<inputConfig type=\"joystick\" deviceName=\"No Home\" deviceGUID=\"0300abcd5e0400008e02000014010000\">\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"1\" value=\"1\" />\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t\t<input name=\"select\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    // Cases left alone: hotkey shares its button, already on select, a hat, a keyboard.
    const std::string partilhado =
        "\t<inputConfig type=\"joystick\" deviceGUID=\"03001111d4040000ff00000001000000\">\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"8\" value=\"1\" />\n"
        "\t\t<input name=\"a\" type=\"button\" id=\"8\" value=\"1\" />\n"
        "\t\t<input name=\"select\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    const std::string ja_no_select =
        "\t<inputConfig type=\"joystick\" deviceName=\"Ok\" deviceGUID=\"03002222d4040000ff00000001000000\">\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t\t<input name=\"select\" type=\"button\" id=\"6\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    // The select input is a direction of a hat, so there is no button number that the hotkey could
    // take over.
    const std::string select_hat =
        "\t<inputConfig type=\"joystick\" deviceName=\"Hat\" deviceGUID=\"03003333d4040000ff00000001000000\">\n"
        "\t\t<input name=\"hotkey\" type=\"button\" id=\"8\" value=\"1\" />\n"
        "\t\t<input name=\"select\" type=\"hat\" id=\"0\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    const std::string teclado =
        "\t<inputConfig type=\"keyboard\" deviceName=\"Keyboard\" deviceGUID=\"-1\">\n"
        "\t\t<input name=\"hotkey\" type=\"key\" id=\"8\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    const std::string resto = partilhado + ja_no_select + select_hat + teclado + "</inputList>\n";
    escrever_arquivo(arquivo(), inicio + no_home + resto);

    // Only the changed controller is named, although four other blocks were read. The byte
    // comparison that follows shows that those blocks were not even reformatted.
    EXPECT_EQ(controles::hotkey_no_select(), std::vector<std::string>{"No Home"});
    EXPECT_EQ(ler_arquivo(arquivo()), inicio + ajustado + resto);
    EXPECT_EQ(ler_arquivo(backup()), inicio + no_home + resto);
    EXPECT_NE(log().find("hotkey no select (estava no Home): No Home"), std::string::npos);
    EXPECT_TRUE(controles::hotkey_no_select().empty());  // nothing left to adjust
    EXPECT_TRUE(controles::hotkey_no_select(raiz() / "nao-existe.cfg").empty());
}

TEST_F(ControlesEsInputArquivo, ArgumentosDeLancamentoDosControles) {
    // Controller arguments already given: SDL is never started.
    const std::vector<std::string> prontos = {"-p1guid", "x", "-rom", "jogo.iso"};
    EXPECT_EQ(controles::argumentos_de_lancamento(prontos), prontos);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);

    iniciar_sdl();
    const Virtual simples = ligar("Simples", 4, 2, 1);
    const Virtual pad = ligar("Pad Virtual", 15, 6, 0, true);
    const auto l = controles::listar();
    ASSERT_EQ(l.size(), 2u);
    // The GUIDs are read now because the call below shuts SDL down.
    const std::string guid_simples = l[0].guid_es(), guid_pad = l[1].guid_es();

    // -p1x looks similar but is not one of the controller arguments, so detection must still run
    // and -p1x must stay among the caller's own arguments.
    const auto args = controles::argumentos_de_lancamento({"-p1x", "-rom", "jogo.iso"});
    // The recognised controller becomes player 1 although it was attached second. The index
    // arguments keep the device numbers, so p1 has index 1 and p2 has index 0, and the caller's
    // arguments follow at the end.
    const std::vector<std::string> esperado = {
        "-p1index", "1", "-p1guid", guid_pad, "-p1name", "Pad Virtual", "-p1nbbuttons", "15", "-p1nbhats", "0",
        "-p1nbaxes", "6",
        "-p2index", "0", "-p2guid", guid_simples, "-p2name", "Simples", "-p2nbbuttons", "4", "-p2nbhats", "1",
        "-p2nbaxes", "2",
        "-p1x", "-rom", "jogo.iso"};
    EXPECT_EQ(args, esperado);
    // SDL let go of the devices, and the recognised controller got its block.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    EXPECT_NE(ler_arquivo(arquivo()).find("deviceGUID=\"" + guid_pad + "\""), std::string::npos);
    EXPECT_NE(log().find("lançamento: P1 Pad Virtual [" + guid_pad + "] ok; P2 Simples [" + guid_simples +
                         "] sem mapa"),
              std::string::npos)
        << log();
    (void)simples;
    (void)pad;
}

TEST_F(ControlesEsInputArquivo, DriverSdl2ParaControleSonyNoRetroArch) {
    // Digits 8 to 11 hold the USB vendor id with its low byte first: 054c is written as 4c05.
    // Those four digits are what set this GUID apart from the next one.
    const std::string sony = "030000004c050000e60c000000010000";
    const std::string xbox = "030000005e0400008e02000014010000";
    const std::string rom = "/roms/snes/Jogo (Brasil).sfc";
    // Rewrites the settings file for each case, so a value set by one row cannot carry over into
    // the next.
    auto configurar = [](const std::string& linhas) {
        escrever_arquivo(emufix::arquivo_es_settings(),
                         "<?xml version=\"1.0\"?>\n<config>\n" + linhas + "</config>\n");
    };
    const std::vector<std::string> sdl2 = {"-input_driver", "sdl2"};
    const std::vector<std::string> nada;
    struct Caso {
        const char* nome;
        std::string settings;
        std::vector<std::string> args;
        std::string emulador;
        std::vector<std::string> esperado;
    };
    // The system's own emulator choice, which matters only when the launch asks for "auto".
    const std::string escolha = "\t<string name=\"snes.emulator\" value=\"RetroArch\" />\n";
    // One matching GUID for any player is enough, and the emulator name is compared without case
    // or outer blanks. The digits 4c05 at the start of a GUID do not count. A driver already on
    // the command line, or a non-empty one set for this system or this game, means nothing is
    // added; an empty value or another game's setting does not prevent it.
    const std::vector<Caso> casos = {
        {"sony no libretro", "", {"-p1guid", xbox, "-p2guid", sony}, " LibRetro ", sdl2},
        {"sem sony", "", {"-p1guid", xbox}, "libretro", nada},
        {"guid sony fora do lugar", "", {"-p1guid", "4c05" + xbox.substr(4)}, "libretro", nada},
        {"driver já pedido", "", {"-p1guid", sony, "-INPUT_DRIVER", "udev"}, "libretro", nada},
        {"outro emulador", "", {"-p1guid", sony}, "snes9x", nada},
        {"auto segue o emulador do sistema", escolha, {"-p1guid", sony}, "auto", sdl2},
        {"vazio sem emulador do sistema", "", {"-p1guid", sony}, "", nada},
        {"driver do sistema", "\t<string name=\"snes.input_driver\" value=\"udev\" />\n",
         {"-p1guid", sony}, "libretro", nada},
        {"driver do sistema vazio", "\t<string name=\"snes.input_driver\" value=\"\" />\n",
         {"-p1guid", sony}, "libretro", sdl2},
        {"driver do jogo",
         "\t<string name=\"snes[&quot;Jogo (Brasil).sfc&quot;].input_driver\" value=\"x\" />\n",
         {"-p1guid", sony}, "libretro", nada},
        {"driver de outro jogo",
         "\t<string name=\"snes[&quot;Outro.sfc&quot;].input_driver\" value=\"x\" />\n",
         {"-p1guid", sony}, "libretro", sdl2},
    };
    for (const auto& c : casos) {
        configurar(c.settings);
        EXPECT_EQ(controles::driver_do_retroarch(c.args, "snes", c.emulador, rom), c.esperado) << c.nome;
    }
    EXPECT_NE(log().find("RetroArch com controle Sony: driver sdl2 neste jogo (snes)"), std::string::npos);
}

// ---- the player's controller files, as they may stand ----

// A block of the mapped pad that the player commented out is a comment like any other: the
// replace keeps it, and the next pad's block, byte for byte; a file that does not read as an
// input list is left as it was.
TEST_F(ControlesEsInputArquivo, BlocoComentadoNaoLevaOOutroControle) {
    const std::string inicio = "<?xml version=\"1.0\"?>\n<inputList>\n";
    const std::string outro =
        "\t<inputConfig type=\"joystick\" deviceName=\"Outro\" deviceGUID=\"" + GUID_B + "\">\n"
        "\t\t<input name=\"a\" type=\"button\" id=\"1\" value=\"1\" />\n"
        "\t</inputConfig>\n";
    const std::string tag_a = "<inputConfig type=\"joystick\" deviceName=\"Pad\" deviceGUID=\"" + GUID_A + "\">";
    const Controle c = controle("Pad", GUID_A, MAPA);
    // A row with empty antes stands for the last case, where the comment comes after the list and
    // not before the other pad's block.
    struct Caso {
        const char* nome;
        std::string antes;  // what stands before the other pad's block
    };
    // In the first row the commented tag has no end inside its comment, so a plain text search
    // would run from it to the </inputConfig> of the other pad and delete that pad's block.
    const Caso casos[] = {
        {"comentário sem o fim do bloco", "\t<!-- antigo:\n\t" + tag_a + "\n\t\t<input name=\"a\" type=\"button\" "
                                          "id=\"9\" value=\"1\" />\n\t-->\n"},
        {"só o tag comentado", "\t<!-- " + tag_a + " -->\n"},
        {"bloco inteiro comentado", "\t<!--\n\t" + tag_a + "\n\t</inputConfig>\n\t-->\n"},
        {"fim da lista num comentário depois", ""},
    };
    for (const auto& caso : casos) {
        SCOPED_TRACE(caso.nome);
        // Puts a second </inputList> inside a comment after the real one. Inserting before the
        // last occurrence in the text would place the new block inside that comment, where it
        // would have no effect.
        const std::string depois = std::string(caso.antes.empty() ? "<!-- </inputList> -->\n" : "");
        const std::string original = inicio + caso.antes + outro + "</inputList>\n" + depois;
        escrever_arquivo(arquivo(), original);
        // A backup is made just once per file, so the previous round's copy is removed; otherwise
        // the check below would compare against an older text.
        fs::remove(backup());
        ASSERT_TRUE(controles::substituir_es_input(c));
        EXPECT_EQ(ler_arquivo(arquivo()),
                  inicio + caso.antes + outro + controles::bloco_es_input(c) + "</inputList>\n" + depois);
        EXPECT_EQ(ler_arquivo(backup()), original);
    }

    // Not an input list the reader accepts: nothing changes, not even the backup.
    const std::string quebrados[] = {
        inicio + "\t" + tag_a + "\n" + outro + "</inputList>\n",  // a block that never closes
        inicio + "\t<!-- " + tag_a + "\n" + outro + "</inputList>\n",   // a comment that never closes
        "<?xml version=\"1.0\"?>\n<outraCoisa>\n" + outro + "</outraCoisa>\n<!-- </inputList> -->\n",
    };
    for (const auto& q : quebrados) {
        escrever_arquivo(arquivo(), q);
        fs::remove(backup());
        EXPECT_FALSE(controles::substituir_es_input(c)) << q;
        // The second controller is not in these texts, so there would be something to add. The
        // empty answer therefore means a refusal, not that nothing was needed.
        EXPECT_TRUE(controles::garantir_es_input({c, controle("Terceiro", "05000000c82d00000161000000010000", MAPA)})
                        .empty())
            << q;
        EXPECT_EQ(ler_arquivo(arquivo()), q);
        EXPECT_FALSE(paths::existe(backup())) << q;
    }
}

// A FIFO or a link to /dev/zero at es_input.cfg or at a mapping list: every reader answers at
// once without reading it, reports it, and leaves it where it is; SDL starts without it.
TEST_F(ControlesEsInputArquivo, ArquivoQueNaoEArquivoNaoPrendeNinguem) {
    const Controle c = controle("Pad", GUID_A, MAPA);
    // The two kinds go wrong differently: opening a FIFO for reading waits until a writer appears,
    // and reading /dev/zero does not end.
    for (const teste::Estranho e : {teste::Estranho::fifo, teste::Estranho::link_para_zero}) {
        const char* const como = e == teste::Estranho::fifo ? "FIFO" : "link para /dev/zero";
        SCOPED_TRACE(como);
        // es_input.cfg: both writers and the launch's hotkey step.
        teste::plantar(arquivo(), e);
        // The calls run in a child process, so a reader that hangs or keeps allocating cannot take
        // the test program with it. Inside the child the gtest macros are of no use to the parent,
        // so a failure is reported through the return value and stderr.
        EXPECT_TRUE(teste::em_filho_contido([&] {
            int r = 0;
            if (!controles::garantir_es_input({c}).empty()) r = 1, std::fprintf(stderr, "garantir escreveu\n");
            if (controles::substituir_es_input(c)) r = 1, std::fprintf(stderr, "substituir escreveu\n");
            if (!controles::hotkey_no_select().empty()) r = 1, std::fprintf(stderr, "hotkey escreveu\n");
            return r;
        }));
        EXPECT_TRUE(teste::ainda_la(arquivo(), e));
        EXPECT_FALSE(paths::existe(backup()));
        EXPECT_NE(log().find("não é um arquivo comum"), std::string::npos) << log();
        fs::remove(arquivo());

        // The mapping lists: the merged one is never handed to SDL or to a child.
        escrever_arquivo(l_.DB_ORIGEM, "fornecida\n");
        // The odd entry takes the place of one list at a time while the supplied list is otherwise
        // present. The merged list may then be built or refused, and both are accepted as long as
        // the path handed out is a regular file.
        for (const fs::path& lista : {l_.DB_USUARIO, l_.DB_DESTINO, l_.DB_ORIGEM}) {
            SCOPED_TRACE(lista.filename().string());
            teste::plantar(lista, e);
            EXPECT_TRUE(teste::em_filho_contido([&] {
                const auto db = controles::arquivo_db();
                if (db && !fs::is_regular_file(*db)) {
                    std::fprintf(stderr, "arquivo_db deu %s\n", db->c_str());
                    return 1;
                }
                const auto env = paths::clean_env();
                const auto v = env.find(controles::VARIAVEL_DB);
                if (v != env.end() && !fs::is_regular_file(v->second)) return 1;
                // SDL's start reads the merged list.
                if (!controles::sdl_disponivel()) return 1;
                controles::encerrar();
                controles::listar();
                controles::encerrar();
                return 0;
            }));
            EXPECT_TRUE(teste::ainda_la(lista, e));
            // The odd entry is removed and the supplied list written again, so the next round
            // starts with a single odd file even when the supplied list was the one replaced.
            fs::remove(lista);
            escrever_arquivo(l_.DB_ORIGEM, "fornecida\n");
        }
    }
}

// A write killed before its rename leaves a hidden whole copy beside the file: the next write
// or reading of that folder deletes it, and only what is surely such a copy of its own.
TEST_F(ControlesEsInputArquivo, TemporarioDeGravacaoMortaEVarrido) {
    escrever_arquivo(arquivo(), ARQUIVO_DO_ES);
    escrever_arquivo(l_.DB_ORIGEM, "fornecida\n");
    const fs::path pasta_es = arquivo().parent_path();
    const fs::path pasta_db = l_.DB_DESTINO.parent_path();
    // A temporary of this code is a dot, the target's full name, a dot, six letters or digits, and
    // .xml. The suffix is the same for the text lists and for the backup.
    const fs::path velhos[] = {
        pasta_es / ".es_input.cfg.Ab3xY9.xml",
        pasta_es / ".es_input.cfg.tavixbak.Qw12Er.xml",
        pasta_db / ".gamecontrollerdb.txt.a1B2c3.xml",
        pasta_db / ".gamecontrollerdb_usuario.txt.ZZZZZZ.xml",
    };
    const fs::path alheios[] = {
        pasta_es / ".es_input.cfg.Ab3xY.xml",      // five characters: not a name of ours
        pasta_es / ".es_input.cfg.Ab3xY9.tmp",
        pasta_es / ".es_settings.cfg.Ab3xY9.xml",  // another program's file
        pasta_es / "es_input.cfg.Ab3xY9.xml",
        pasta_es / ".es_input.cfg.Ab-xY9.xml",
    };
    for (const auto& p : velhos) escrever_arquivo(p, ARQUIVO_DO_ES);
    for (const auto& p : alheios) escrever_arquivo(p, "do jogador");
    const fs::path fora = raiz() / "fora.txt";
    escrever_arquivo(fora, "fora");
    const fs::path link = pasta_es / ".es_input.cfg.L1nk00.xml";  // a link is never one of ours
    // The name fits the pattern exactly, so only its being a link can save it. The file it points
    // to is checked as well, to show that the sweep did not act through the link.
    fs::create_symlink(fora, link);

    // A live writer of the folder keeps its temporary: the sweep waits for its lock.
    {
        // Takes the folder's lock as another running writer would. With the lock held, the call
        // must still return, but without sweeping: a matching name could be that writer's
        // unfinished file.
        trava::Trava viva(pasta_es / controles::ARQUIVO_DA_TRAVA);
        ASSERT_TRUE(viva.tentar());
        EXPECT_TRUE(controles::garantir_es_input({}).empty());
        EXPECT_TRUE(paths::existe(velhos[0]));
    }
    EXPECT_TRUE(controles::garantir_es_input({}).empty());  // nothing to add: the sweep alone
    // Each folder is swept by the calls that work in it: the call above cleaned the one with the
    // input file, and this one cleans the one with the mapping lists.
    ASSERT_TRUE(controles::arquivo_db().has_value());
    // symlink_status looks at the entry itself and does not follow it, so a link left dangling
    // would still count as present.
    for (const auto& p : velhos) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : alheios) EXPECT_EQ(ler_arquivo(p), "do jogador") << p;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ler_arquivo(fora), "fora");
    EXPECT_EQ(ler_arquivo(arquivo()), ARQUIVO_DO_ES);
    EXPECT_NE(log().find("temporário abandonado apagado: " + velhos[0].string()), std::string::npos);
}
