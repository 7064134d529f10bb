/*
 * Checks how a controller's buttons, hats and axes are turned into an SDL mapping line and stored.
 * The pure cases feed hand-made values to the text functions; the others attach virtual joysticks,
 * set their state and read it through Captura, or pass a Controle and a Mapa to salvar and apagar
 * and then read the files left on disk. A save touches the user's list, the merged list,
 * EmulationStation's input file and the log, all redirected to a temporary folder held in l_.
 * Capture depends on order: SDL is started, the device attached, the rest position calibrated, and
 * only then are inputs read.
 */
#include "tavix_core/mapeamento.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/filho_contido.hpp"
#include "tests/support/pasta_so_leitura.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using controles::Controle;
using mapeamento::Captura;
using mapeamento::Entrada;
using mapeamento::ErroMapeamento;
using mapeamento::Mapa;
using teste::escrever_arquivo;
using teste::ler_arquivo;

namespace {

// Both the second group of four digits (8fe4) and the version digits (1401) are non-zero, so
// guids_da_linha has to clear each of them and gives two different identifiers. Saves made with
// this GUID therefore write two device lines.
constexpr const char* GUID_COM_VERSAO = "03008fe45e0400008e02000014010000";

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t ocorrencias(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
    return n;
}

// Counts the lines that begin with the given text. A hit in the middle of a line does not count,
// which lets the tests tell a device line from a GUID that merely appears inside a name.
std::size_t linhas_com(const std::string& texto, const std::string& inicio) {
    std::size_t n = 0;
    std::size_t p = 0;
    while (p < texto.size()) {
        std::size_t fim = texto.find('\n', p);
        // A last line without a newline is still compared; the next start then lies past the end
        // and the loop stops.
        if (fim == std::string::npos) fim = texto.size();
        if (texto.compare(p, inicio.size(), inicio) == 0) ++n;
        p = fim + 1;
    }
    return n;
}

// Tells a file that was replaced from one rewritten in place: a rename over the old name brings
// another inode number. Gives 0 when the file cannot be examined.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The four inputs without which salvar refuses a map. Their order matters to the callers: the
// second is erased as "b" and the last is popped as "y".
Mapa principais() {
    return {{"a", {"b", 0, "", 0}}, {"b", {"b", 1, "", 0}}, {"x", {"b", 2, "", 0}}, {"y", {"b", 3, "", 0}}};
}

// A controller with only a name and a GUID, for saves that need no attached device. Its mapping
// stays unset, so reconhecido() is false until a save succeeds.
Controle controle(const std::string& nome, const std::string& guid) {
    Controle c;
    c.nome = nome;
    c.guid = guid;
    return c;
}

class Mapeamento : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // The locations lie below raiz(), so the base class has to set up its folder first. The
        // supplied list is then written because the merged list is built during a save.
        l_ = teste::fixar_locais_de_teste(raiz());
        escrever_arquivo(l_.DB_ORIGEM, "fornecida\n");
    }
    void TearDown() override { teste::desligar_virtuais(); }
    // Virtual devices can be attached only once the joystick subsystem runs, and listing the
    // controllers is what starts it here. A failed ASSERT leaves only this helper, not the test
    // that called it.
    void iniciar_sdl() {
        ASSERT_TRUE(controles::sdl_disponivel());
        controles::listar();
        ASSERT_NE(SDL_WasInit(SDL_INIT_JOYSTICK), 0u);
    }
    controles::Locais l_;
};

}  // namespace

// ---- pure parts ----

TEST(MapeamentoTexto, TokensPorEntradaEAlvo) {
    struct Caso {
        const char* alvo;
        Entrada e;
        const char* token;
        const char* descricao;
    };
    // The same movement is written differently depending on the target. A stick moved the negative
    // way keeps the whole axis and inverts it (a1~), while a trigger or a d-pad direction takes
    // just the negative half (-a4, -a6). An axis without a sign on a button target becomes the
    // positive half (+a2).
    const std::vector<Caso> casos = {
        {"a", {"b", 7, "", 0}, "b7", "botão 7"},
        {"dpup", {"h", 0, "", 1}, "h0.1", "direcional 0.1"},
        {"leftx", {"a", 0, "+", 0}, "a0", "eixo 0+"},
        {"lefty", {"a", 1, "-", 0}, "a1~", "eixo 1-"},
        {"lefttrigger", {"a", 5, "+", 0}, "a5", "eixo 5+"},
        {"righttrigger", {"a", 4, "-", 0}, "-a4", "eixo 4-"},
        {"dpleft", {"a", 6, "-", 0}, "-a6", "eixo 6-"},
        {"start", {"a", 2, "", 0}, "+a2", "eixo 2"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.alvo);
        EXPECT_EQ(mapeamento::token(c.alvo, c.e), c.token);
        EXPECT_EQ(c.e.descrever(), c.descricao);
    }
}

TEST(MapeamentoTexto, PassosEFaltando) {
    ASSERT_EQ(mapeamento::PASSOS.size(), 21u);
    EXPECT_EQ(mapeamento::PASSOS[10].alvo, "lefttrigger");
    EXPECT_EQ(mapeamento::PASSOS[15].tipo, "eixo");
    EXPECT_TRUE(mapeamento::faltando(principais()).empty());
    Mapa m = principais();
    m.erase(m.begin() + 1);  // b
    m.pop_back();            // y
    // The missing names come back in step order, whatever is left in the map: with a and x present
    // the answer is b, then y.
    EXPECT_EQ(mapeamento::faltando(m), (std::vector<std::string>{"b", "y"}));
}

TEST(MapeamentoTexto, GuidsELinhas) {
    // The first result clears only 8fe4; the second clears the version 1401 as well, so it also
    // matches the same pad under another version.
    EXPECT_EQ(mapeamento::guids_da_linha(GUID_COM_VERSAO),
              (std::vector<std::string>{"030000005e0400008e02000014010000", "030000005e0400008e02000000000000"}));
    // Letters are lowered and ABCD is cleared. The version is already zero here, so both forms are
    // equal and only one is returned.
    EXPECT_EQ(mapeamento::guids_da_linha("0300ABCD5E0400008E02000000000000"),
              (std::vector<std::string>{"030000005e0400008e02000000000000"}));
    EXPECT_TRUE(mapeamento::guids_da_linha("0300abcd").empty());

    Mapa m = principais();
    m.emplace_back("lefttrigger", Entrada{"a", 2, "+", 0});
    // The name has to fit in one comma-separated field: the comma becomes a space, which leaves
    // two spaces in "Pad  USB", and the outer space and line ending are trimmed.
    const auto l = mapeamento::linhas(controle(" Pad, USB\r\n", GUID_COM_VERSAO), m);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "030000005e0400008e02000014010000,Pad  USB,a:b0,b:b1,x:b2,y:b3,lefttrigger:a2,platform:Linux,");
    EXPECT_EQ(l[1].substr(0, 33), "030000005e0400008e02000000000000,");
    // Nothing is left of this name after cleaning, so the fallback "Controle" fills the field. An
    // empty map still gives a line with its platform.
    EXPECT_EQ(mapeamento::linhas(controle(", \n", GUID_COM_VERSAO), {})[0],
              "030000005e0400008e02000014010000,Controle,platform:Linux,");
}

// ---- capture on virtual devices ----

TEST_F(Mapeamento, BotaoSeguradoSoValeDepoisDeSoltar) {
    iniciar_sdl();
    const auto v = teste::ligar("Pad Cru", 4, 2, 1);
    Captura cap(v.instancia);
    ASSERT_TRUE(cap.calibrar());

    EXPECT_FALSE(cap.ler("botao").has_value());
    SDL_JoystickSetVirtualButton(v.j, 2, 1);
    SDL_JoystickSetVirtualButton(v.j, 3, 1);
    EXPECT_EQ(cap.ler("botao"), (Entrada{"b", 2, "", 0}));  // the lowest pressed button
    SDL_JoystickSetVirtualButton(v.j, 2, 0);
    // Letting go of the captured button is not enough: the wait lasts while any button is down,
    // otherwise b3 would be taken as the answer to the next step without a new press.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(cap.ler("botao").has_value()) << "b3 still held";
    SDL_JoystickSetVirtualButton(v.j, 3, 0);
    EXPECT_FALSE(cap.ler("botao").has_value());  // this reading only ends the wait
    SDL_JoystickSetVirtualButton(v.j, 3, 1);
    EXPECT_EQ(cap.ler("botao"), (Entrada{"b", 3, "", 0}));
}

TEST_F(Mapeamento, DirecionalDiagonalEPassoDeEixo) {
    iniciar_sdl();
    const auto v = teste::ligar("Pad Hat", 2, 2, 1);
    Captura cap(v.instancia);
    ASSERT_TRUE(cap.calibrar());

    // Up and right together give 1 + 2 = 3, which is no single direction, so nothing is captured
    // until the hat shows one bit alone.
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_UP | SDL_HAT_RIGHT);
    EXPECT_FALSE(cap.ler("direcao").has_value());
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_UP);
    EXPECT_EQ(cap.ler("direcao"), (Entrada{"h", 0, "", 1}));
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_CENTERED);
    // The captured direction has to be let go before another input counts. The hat is centred now,
    // so this reading gives nothing and leaves the axis step free to capture.
    EXPECT_FALSE(cap.ler("eixo").has_value());

    // On an axis step a button is ignored and sets no wait: the axis that follows counts.
    SDL_JoystickSetVirtualButton(v.j, 0, 1);
    EXPECT_FALSE(cap.ler("eixo").has_value());
    SDL_JoystickSetVirtualButton(v.j, 0, 0);
    SDL_JoystickSetVirtualAxis(v.j, 1, 30000);
    EXPECT_EQ(cap.ler("eixo"), (Entrada{"a", 1, "+", 0}));
}

TEST_F(Mapeamento, GatilhosPeloRepouso) {
    iniciar_sdl();
    const auto v = teste::ligar("Pad Gatilho", 2, 3, 0);
    SDL_JoystickSetVirtualAxis(v.j, 2, -32768);  // a trigger that rests at -1
    Captura cap(v.instancia);
    // Calibration has to come after the axis is put at -1, because presses are measured as
    // distance from the position seen here. Measured from zero, the idle trigger would look fully
    // pressed.
    ASSERT_TRUE(cap.calibrar());
    EXPECT_FALSE(cap.ler("gatilho").has_value()) << "resting at -1 is no press";

    SDL_JoystickSetVirtualAxis(v.j, 2, -16384);  // 0.5 from rest: below the threshold
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    SDL_JoystickSetVirtualAxis(v.j, 2, 32767);
    // Full travel is about 2.0 from rest and upward, hence the sign "+". The token is then the
    // whole axis, a2, since this trigger uses its full range.
    const auto apertado = cap.ler("gatilho");
    ASSERT_EQ(apertado, (Entrada{"a", 2, "+", 0}));
    EXPECT_EQ(mapeamento::token("lefttrigger", *apertado), "a2");

    SDL_JoystickSetVirtualAxis(v.j, 2, -22000);  // 0.33 from rest: not yet released
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    SDL_JoystickSetVirtualAxis(v.j, 2, -32768);
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    // A trigger that rests at 0 and moves to -1.
    SDL_JoystickSetVirtualAxis(v.j, 0, -32768);
    // Axis 0 was at 0 during calibration, so -1 is a press in the negative direction, and the
    // token covers only that half: -a0.
    const auto negativo = cap.ler("gatilho");
    ASSERT_EQ(negativo, (Entrada{"a", 0, "-", 0}));
    EXPECT_EQ(mapeamento::token("righttrigger", *negativo), "-a0");
}

TEST_F(Mapeamento, DispositivoAusenteNaoCalibra) {
    iniciar_sdl();
    // An instance number that belongs to no attached device. Calibration reports failure, and a
    // reading made all the same gives nothing.
    Captura cap(987654);
    EXPECT_FALSE(cap.calibrar());
    EXPECT_FALSE(cap.ler("botao").has_value());
}

// ---- saving ----

TEST_F(Mapeamento, SalvarEnsinaOSdlEGravaTudo) {
    iniciar_sdl();
    const auto v = teste::ligar("Pad, USB", 4, 2, 1, false, 0x1234, 0x5678);
    auto lista = controles::listar();
    ASSERT_EQ(lista.size(), 1u);
    Controle c = lista[0];
    ASSERT_FALSE(c.reconhecido());
    // An existing comment, another controller's line and a spare blank line: the save has to keep
    // the first two and put its own block right after them.
    escrever_arquivo(l_.DB_USUARIO, "# antigo\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n\n");

    // The controller is changed along with the files: its mapping becomes the returned line, so
    // the caller sees it as recognised without listing again.
    const std::string primeira = mapeamento::salvar(c, principais());
    const auto guids = mapeamento::guids_da_linha(c.guid);
    ASSERT_EQ(guids.size(), 1u) << "a virtual device has version 0000";
    EXPECT_EQ(primeira, guids[0] + ",Pad  USB,a:b0,b:b1,x:b2,y:b3,platform:Linux,");
    EXPECT_EQ(c.mapeamento, primeira);
    EXPECT_TRUE(c.reconhecido());

    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
    // Searching backwards from position 0 matches only at the very start, so this checks the
    // beginning of the file. The spare blank line is gone, and the heading keeps the name with its
    // comma, unlike the mapping line.
    EXPECT_EQ(usuario.rfind("# antigo\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n# Pad, USB — mapeado em ", 0), 0u)
        << usuario;
    EXPECT_TRUE(usuario.ends_with("\n" + primeira + "\n")) << usuario;
    EXPECT_NE(ler_arquivo(l_.DB_DESTINO).find(primeira), std::string::npos) << "merged file not rebuilt";
    EXPECT_NE(ler_arquivo(l_.ES_INPUT).find("deviceName=\"Pad, USB\""), std::string::npos);

    // The running SDL knows the device now.
    lista = controles::listar();
    ASSERT_EQ(lista.size(), 1u);
    EXPECT_TRUE(lista[0].reconhecido());
    EXPECT_NE(ler_arquivo(paths::LOG_FILE).find("CONTROLE mapeamento salvo: Pad, USB [" + c.guid + "] → " + primeira),
              std::string::npos);
    (void)v;
}

TEST_F(Mapeamento, SalvarDuasVezesDeixaUmJogoDeLinhas) {
    // A name with a line break followed by what looks like a complete mapping line. Unless the
    // break is removed, the list would gain an entry for another device.
    Controle c = controle("Pad\nffff0000000000000000000000000000,Injetado,a:b9,", GUID_COM_VERSAO);
    mapeamento::salvar(c, principais());
    Mapa m = principais();
    m.emplace_back("start", Entrada{"b", 9, "", 0});
    const std::string segunda = mapeamento::salvar(c, m);

    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
    // One heading for each save: the second save replaces the device lines of the first but leaves
    // its heading.
    EXPECT_EQ(linhas_com(usuario, "#"), 2u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "030000005e0400008e02000014010000,"), 1u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "030000005e0400008e02000000000000,"), 1u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "ffff"), 0u) << "the name put a line of its own: " << usuario;
    // The second map is written once for each of the two GUID forms. The first map had no start
    // button, so exactly two hits also show that both old lines were replaced.
    EXPECT_EQ(ocorrencias(usuario, "start:b9"), 2u);
    EXPECT_EQ(segunda, "030000005e0400008e02000014010000,Pad ffff0000000000000000000000000000 Injetado a:b9,"
                       "a:b0,b:b1,x:b2,y:b3,start:b9,platform:Linux,");
}

TEST_F(Mapeamento, SalvarRecusaMapaIncompletoEGuidCurto) {
    Controle c = controle("Pad", GUID_COM_VERSAO);
    Mapa m = principais();
    m.pop_back();
    try {
        mapeamento::salvar(c, m);
        FAIL() << "salvou sem y";
    } catch (const ErroMapeamento& e) {
        EXPECT_STREQ(e.what(), "faltam os botões principais: y");
    }
    Controle curto = controle("Pad", "0300abcd");
    try {
        mapeamento::salvar(curto, principais());
        FAIL() << "salvou sem GUID";
    } catch (const ErroMapeamento& e) {
        EXPECT_STREQ(e.what(), "este controle não informou um identificador válido");
    }
    // Both refusals came before any write, so the user's list was not even created.
    EXPECT_FALSE(paths::existe(l_.DB_USUARIO));
    EXPECT_FALSE(c.reconhecido());
}

// The wizard shows a refused save in the player's language; what() keeps the Portuguese.
TEST_F(Mapeamento, RecusasNaLinguaDoJogador) {
    // The language is shared by the whole process. Restoring it in a destructor also covers the
    // early returns of a failed ASSERT or a skip, so later tests still find Portuguese.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    Mapa sem_y = principais();
    sem_y.pop_back();
    const fs::path pasta_es = l_.ES_INPUT.parent_path();
    struct Caso {
        Controle c;
        Mapa mapa;
        bool es_so_leitura;
        std::string pt, en, es;
    };
    // The same locked folder gives a different cause depending on who runs the tests: root is told
    // it is read-only, other users that they lack permission.
    const std::string causa_en = ::geteuid() == 0 ? "read-only" : "no permission";
    const std::string causa_es = ::geteuid() == 0 ? "solo lectura" : "sin permiso";
    const Caso casos[] = {
        {controle("Pad", GUID_COM_VERSAO), sem_y, false, "faltam os botões principais: y", "main buttons missing: y",
         "faltan los botones principales: y"},
        {controle("Pad", "0300abcd"), principais(), false, "este controle não informou um identificador válido",
         "this controller did not report a valid identifier", "este control no informó un identificador válido"},
        {controle("Pad", GUID_COM_VERSAO), principais(), true,
         "O mapeamento foi salvo, mas não foi possível gravar a configuração do EmulationStation: ",
         "The mapping was saved, but EmulationStation's settings could not be written: " + causa_en,
         "La asignación se guardó, pero no se pudo escribir la configuración de EmulationStation: " + causa_es},
    };
    for (const auto& c : casos) {
        std::optional<teste::PastaSoLeitura> so_leitura;
        if (c.es_so_leitura) {
            so_leitura.emplace(pasta_es);
            if (!so_leitura->indisponivel().empty()) GTEST_SKIP() << so_leitura->indisponivel();
        }
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            SCOPED_TRACE(c.pt + " / " + lingua);
            i18n::set_language(lingua);
            // Each language starts from a fresh copy, because in the third case salvar stores the
            // mapping before it fails on EmulationStation's file and may have changed the
            // controller.
            Controle controle = c.c;
            try {
                mapeamento::salvar(controle, c.mapa);
                ADD_FAILURE() << "saved";
            } catch (const ErroMapeamento& e) {
                // A cause from the system stays whole in what(), as before.
                if (c.es_so_leitura)
                    EXPECT_TRUE(std::string(e.what()).starts_with(c.pt + "filesystem error: ")) << e.what();
                else
                    EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(para_o_jogador(e), esperado);
            }
        }
    }

    // Each captured input is named the player's way.
    i18n::set_language("es");
    EXPECT_EQ(Entrada({"b", 7, "", 0}).descrever(), "botón 7");
    EXPECT_EQ(Entrada({"h", 0, "", 4}).descrever(), "cruceta 0.4");
    EXPECT_EQ(Entrada({"a", 2, "-", 0}).descrever(), "eje 2-");
}

TEST_F(Mapeamento, ApagarTrocaOArquivoPorRenomeacao) {
    Controle c = controle("Pad", GUID_COM_VERSAO);
    EXPECT_FALSE(mapeamento::apagar(c)) << "no user file";
    escrever_arquivo(l_.DB_USUARIO, "# outro\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n");
    EXPECT_FALSE(mapeamento::apagar(c)) << "nothing of this controller";

    mapeamento::salvar(c, principais());
    const ino_t antes = inode(l_.DB_USUARIO);
    ASSERT_TRUE(mapeamento::apagar(c));
    // The replacement file exists before the old one is given up, so the two cannot share an inode
    // number; an equal number would mean the list was overwritten in place.
    EXPECT_NE(inode(l_.DB_USUARIO), antes) << "rewritten in place";
    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
    // Both GUID forms begin with 0300, so this covers the two lines the save had written. The
    // heading above them stays, as the next check shows.
    EXPECT_EQ(linhas_com(usuario, "0300"), 0u) << usuario;
    EXPECT_EQ(usuario.rfind("# outro\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n# Pad — mapeado em ", 0), 0u)
        << usuario;
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO).find("0300"), std::string::npos) << "merged file not rebuilt";
    EXPECT_FALSE(mapeamento::apagar(c));
}

// The wizard's steps and the SDL-to-EmulationStation table, row by row: what each step asks
// and whether it is required, the input pressed for it on a virtual pad, and the entry that
// pad then has in es_input.cfg (none for guide, which EmulationStation does not use).
TEST_F(Mapeamento, TabelaDosPassosAteOEsInput) {
    struct Linha {
        const char* alvo;
        const char* tipo;
        const char* prompt;
        bool obrigatorio;
        Entrada pressionada;
        const char* es;  // nullptr: no entry
        const char* es_tipo;
        int id;
        int valor;
    };
    // Two things are easy to break here. SDL's x and y swap names in EmulationStation. The sticks
    // are captured to the right or down but stored as left or up, so a "+" on axis 0 becomes
    // joystick1left with value -1.
    const std::vector<Linha> tabela = {
        {"a", "botao", "o botão de BAIXO do lado direito (✕ / A)", true, {"b", 0, "", 0}, "a", "button", 0, 1},
        {"b", "botao", "o botão da DIREITA do lado direito (○ / B)", true, {"b", 1, "", 0}, "b", "button", 1, 1},
        {"x", "botao", "o botão da ESQUERDA do lado direito (□ / X)", true, {"b", 2, "", 0}, "y", "button", 2, 1},
        {"y", "botao", "o botão de CIMA do lado direito (△ / Y)", true, {"b", 3, "", 0}, "x", "button", 3, 1},
        {"dpup", "direcao", "o direcional para CIMA", false, {"h", 0, "", 1}, "up", "hat", 0, 1},
        {"dpdown", "direcao", "o direcional para BAIXO", false, {"h", 0, "", 4}, "down", "hat", 0, 4},
        {"dpleft", "direcao", "o direcional para a ESQUERDA", false, {"h", 0, "", 8}, "left", "hat", 0, 8},
        {"dpright", "direcao", "o direcional para a DIREITA", false, {"h", 0, "", 2}, "right", "hat", 0, 2},
        {"leftshoulder", "botao", "o botão de ombro ESQUERDO (L1 / LB)", false, {"b", 4, "", 0}, "pageup", "button",
         4, 1},
        {"rightshoulder", "botao", "o botão de ombro DIREITO (R1 / RB)", false, {"b", 5, "", 0}, "pagedown", "button",
         5, 1},
        {"lefttrigger", "gatilho", "o gatilho ESQUERDO (L2 / LT)", false, {"a", 4, "+", 0}, "l2", "axis", 4, 1},
        {"righttrigger", "gatilho", "o gatilho DIREITO (R2 / RT)", false, {"a", 5, "+", 0}, "r2", "axis", 5, 1},
        {"back", "botao", "SELECT / BACK", false, {"b", 6, "", 0}, "select", "button", 6, 1},
        {"start", "botao", "START", false, {"b", 7, "", 0}, "start", "button", 7, 1},
        {"guide", "botao", "o botão central (HOME / PS / Xbox), se tiver", false, {"b", 8, "", 0}, nullptr, "", 0, 0},
        {"leftx", "eixo", "o analógico ESQUERDO para a DIREITA", false, {"a", 0, "+", 0}, "joystick1left", "axis", 0,
         -1},
        {"lefty", "eixo", "o analógico ESQUERDO para BAIXO", false, {"a", 1, "+", 0}, "joystick1up", "axis", 1, -1},
        {"rightx", "eixo", "o analógico DIREITO para a DIREITA", false, {"a", 2, "+", 0}, "joystick2left", "axis", 2,
         -1},
        {"righty", "eixo", "o analógico DIREITO para BAIXO", false, {"a", 3, "+", 0}, "joystick2up", "axis", 3, -1},
        {"leftstick", "botao", "o analógico ESQUERDO pressionado (L3)", false, {"b", 9, "", 0}, "l3", "button", 9, 1},
        {"rightstick", "botao", "o analógico DIREITO pressionado (R3)", false, {"b", 10, "", 0}, "r3", "button", 10,
         1},
    };

    // Asserted before the loop, which uses one index for both tables.
    ASSERT_EQ(mapeamento::PASSOS.size(), tabela.size());
    for (std::size_t i = 0; i < tabela.size(); ++i) {
        SCOPED_TRACE(tabela[i].alvo);
        EXPECT_EQ(mapeamento::PASSOS[i].alvo, tabela[i].alvo);
        EXPECT_EQ(mapeamento::PASSOS[i].tipo, tabela[i].tipo);
        EXPECT_EQ(mapeamento::PASSOS[i].prompt, tabela[i].prompt);
        EXPECT_EQ(mapeamento::PASSOS[i].obrigatorio, tabela[i].obrigatorio);
    }

    iniciar_sdl();
    // Eleven buttons, six axes and one hat: just enough for the highest indexes in the table,
    // button 10 and axis 5.
    const auto v = teste::ligar("Pad Tabela", 11, 6, 1, false, 0x1234, 0x5679);
    auto lista = controles::listar();
    ASSERT_EQ(lista.size(), 1u);
    Controle c = lista[0];
    Mapa mapa;
    std::map<std::string, std::tuple<std::string, int, int>> esperado;
    for (const auto& l : tabela) {
        mapa.emplace_back(l.alvo, l.pressionada);
        if (l.es) esperado[l.es] = {l.es_tipo, l.id, l.valor};
    }
    // EmulationStation's hotkey has no step of its own; the save gives it the same input as
    // select.
    esperado["hotkey"] = esperado.at("select");
    mapeamento::salvar(c, mapa);

    // The pad's block in the file EmulationStation reads.
    const std::string texto = ler_arquivo(l_.ES_INPUT);
    const std::size_t inicio = texto.find("deviceGUID=\"" + c.guid_es() + "\"");
    ASSERT_NE(inicio, std::string::npos) << texto;
    const std::size_t fim = texto.find("</inputConfig>", inicio);
    std::map<std::string, std::tuple<std::string, int, int>> lido;
    // The space in the searched text keeps "<inputConfig" from matching. The search stops at the
    // end of this pad's block, so other devices in the file are not read.
    for (std::size_t p = texto.find("<input ", inicio); p < fim; p = texto.find("<input ", p + 1)) {
        auto atributo = [&](const std::string& nome) {
            // The leading space keeps a short name such as id from matching the tail of a longer
            // attribute. The three characters added are that space, the equals sign and the
            // opening quote.
            const std::size_t a = texto.find(" " + nome + "=\"", p) + nome.size() + 3;
            return texto.substr(a, texto.find('"', a) - a);
        };
        lido[atributo("name")] = {atributo("type"), std::stoi(atributo("id")), std::stoi(atributo("value"))};
    }
    // The 21 steps less guide give 20 entries, and hotkey makes 21.
    EXPECT_EQ(lido.size(), 21u);
    EXPECT_EQ(lido, esperado);
    (void)v;
}

// A FIFO or a link to /dev/zero at the player's mapping list: the save and the removal stop at
// once with what to do, in the player's language, and leave it where it is.
TEST_F(Mapeamento, ListaQueNaoEArquivoEDitaENaoLida) {
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    for (const teste::Estranho e : {teste::Estranho::fifo, teste::Estranho::link_para_zero}) {
        SCOPED_TRACE(e == teste::Estranho::fifo ? "FIFO" : "link para /dev/zero");
        teste::plantar(l_.DB_USUARIO, e);
        // Run in a contained child because a mistake here would not simply fail: opening a FIFO
        // with no writer blocks, and /dev/zero never ends. The child answers through its return
        // value, with details on stderr.
        EXPECT_TRUE(teste::em_filho_contido([&] {
            i18n::set_language("en");
            const std::string esperado =
                l_.DB_USUARIO.string() + " is not a regular file and was not read. Delete or rename what is there and try again.";
            int r = 0;
            Controle c = controle("Pad", GUID_COM_VERSAO);
            try {
                mapeamento::salvar(c, principais());
                std::fprintf(stderr, "salvar gravou\n");
                r = 1;
            } catch (const ErroMapeamento& erro) {
                if (para_o_jogador(erro) != esperado) std::fprintf(stderr, "salvar: %s\n", para_o_jogador(erro).c_str()), r = 1;
            }
            try {
                mapeamento::apagar(c);
                std::fprintf(stderr, "apagar não recusou\n");
                r = 1;
            } catch (const ErroMapeamento& erro) {
                if (para_o_jogador(erro) != esperado) std::fprintf(stderr, "apagar: %s\n", para_o_jogador(erro).c_str()), r = 1;
            }
            // A refused save must not leave the controller looking mapped.
            if (c.reconhecido()) r = 1;
            return r;
        }));
        EXPECT_TRUE(teste::ainda_la(l_.DB_USUARIO, e));
        EXPECT_FALSE(paths::existe(l_.ES_INPUT)) << "nothing after the refused list was written";
    }
}
