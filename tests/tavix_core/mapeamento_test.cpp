#include "tavix_core/mapeamento.hpp"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"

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

constexpr const char* GUID_COM_VERSAO = "03008fe45e0400008e02000014010000";

std::size_t ocorrencias(const std::string& texto, const std::string& trecho) {
    std::size_t n = 0;
    for (auto p = texto.find(trecho); p != std::string::npos; p = texto.find(trecho, p + 1)) ++n;
    return n;
}

std::size_t linhas_com(const std::string& texto, const std::string& inicio) {
    std::size_t n = 0;
    std::size_t p = 0;
    while (p < texto.size()) {
        std::size_t fim = texto.find('\n', p);
        if (fim == std::string::npos) fim = texto.size();
        if (texto.compare(p, inicio.size(), inicio) == 0) ++n;
        p = fim + 1;
    }
    return n;
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

Mapa principais() {
    return {{"a", {"b", 0, "", 0}}, {"b", {"b", 1, "", 0}}, {"x", {"b", 2, "", 0}}, {"y", {"b", 3, "", 0}}};
}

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
        l_ = teste::fixar_locais_de_teste(raiz());
        escrever_arquivo(l_.DB_ORIGEM, "fornecida\n");
    }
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
    EXPECT_EQ(mapeamento::faltando(m), (std::vector<std::string>{"b", "y"}));
}

TEST(MapeamentoTexto, GuidsELinhas) {
    EXPECT_EQ(mapeamento::guids_da_linha(GUID_COM_VERSAO),
              (std::vector<std::string>{"030000005e0400008e02000014010000", "030000005e0400008e02000000000000"}));
    EXPECT_EQ(mapeamento::guids_da_linha("0300ABCD5E0400008E02000000000000"),
              (std::vector<std::string>{"030000005e0400008e02000000000000"}));
    EXPECT_TRUE(mapeamento::guids_da_linha("0300abcd").empty());

    Mapa m = principais();
    m.emplace_back("lefttrigger", Entrada{"a", 2, "+", 0});
    const auto l = mapeamento::linhas(controle(" Pad, USB\r\n", GUID_COM_VERSAO), m);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "030000005e0400008e02000014010000,Pad  USB,a:b0,b:b1,x:b2,y:b3,lefttrigger:a2,platform:Linux,");
    EXPECT_EQ(l[1].substr(0, 33), "030000005e0400008e02000000000000,");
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

    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_UP | SDL_HAT_RIGHT);
    EXPECT_FALSE(cap.ler("direcao").has_value());
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_UP);
    EXPECT_EQ(cap.ler("direcao"), (Entrada{"h", 0, "", 1}));
    SDL_JoystickSetVirtualHat(v.j, 0, SDL_HAT_CENTERED);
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
    ASSERT_TRUE(cap.calibrar());
    EXPECT_FALSE(cap.ler("gatilho").has_value()) << "resting at -1 is no press";

    SDL_JoystickSetVirtualAxis(v.j, 2, -16384);  // 0.5 from rest: below the threshold
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    SDL_JoystickSetVirtualAxis(v.j, 2, 32767);
    const auto apertado = cap.ler("gatilho");
    ASSERT_EQ(apertado, (Entrada{"a", 2, "+", 0}));
    EXPECT_EQ(mapeamento::token("lefttrigger", *apertado), "a2");

    SDL_JoystickSetVirtualAxis(v.j, 2, -22000);  // 0.33 from rest: not yet released
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    SDL_JoystickSetVirtualAxis(v.j, 2, -32768);
    EXPECT_FALSE(cap.ler("gatilho").has_value());
    // A trigger that rests at 0 and moves to -1.
    SDL_JoystickSetVirtualAxis(v.j, 0, -32768);
    const auto negativo = cap.ler("gatilho");
    ASSERT_EQ(negativo, (Entrada{"a", 0, "-", 0}));
    EXPECT_EQ(mapeamento::token("righttrigger", *negativo), "-a0");
}

TEST_F(Mapeamento, DispositivoAusenteNaoCalibra) {
    iniciar_sdl();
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
    escrever_arquivo(l_.DB_USUARIO, "# antigo\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n\n");

    const std::string primeira = mapeamento::salvar(c, principais());
    const auto guids = mapeamento::guids_da_linha(c.guid);
    ASSERT_EQ(guids.size(), 1u) << "a virtual device has version 0000";
    EXPECT_EQ(primeira, guids[0] + ",Pad  USB,a:b0,b:b1,x:b2,y:b3,platform:Linux,");
    EXPECT_EQ(c.mapeamento, primeira);
    EXPECT_TRUE(c.reconhecido());

    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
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
    Controle c = controle("Pad\nffff0000000000000000000000000000,Injetado,a:b9,", GUID_COM_VERSAO);
    mapeamento::salvar(c, principais());
    Mapa m = principais();
    m.emplace_back("start", Entrada{"b", 9, "", 0});
    const std::string segunda = mapeamento::salvar(c, m);

    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
    EXPECT_EQ(linhas_com(usuario, "#"), 2u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "030000005e0400008e02000014010000,"), 1u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "030000005e0400008e02000000000000,"), 1u) << usuario;
    EXPECT_EQ(linhas_com(usuario, "ffff"), 0u) << "the name put a line of its own: " << usuario;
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
    EXPECT_FALSE(paths::existe(l_.DB_USUARIO));
    EXPECT_FALSE(c.reconhecido());
}

TEST_F(Mapeamento, ApagarTrocaOArquivoPorRenomeacao) {
    Controle c = controle("Pad", GUID_COM_VERSAO);
    EXPECT_FALSE(mapeamento::apagar(c)) << "no user file";
    escrever_arquivo(l_.DB_USUARIO, "# outro\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n");
    EXPECT_FALSE(mapeamento::apagar(c)) << "nothing of this controller";

    mapeamento::salvar(c, principais());
    const ino_t antes = inode(l_.DB_USUARIO);
    ASSERT_TRUE(mapeamento::apagar(c));
    EXPECT_NE(inode(l_.DB_USUARIO), antes) << "rewritten in place";
    const std::string usuario = ler_arquivo(l_.DB_USUARIO);
    EXPECT_EQ(linhas_com(usuario, "0300"), 0u) << usuario;
    EXPECT_EQ(usuario.rfind("# outro\nffff0000000000000000000000000000,Outro,a:b0,platform:Linux,\n# Pad — mapeado em ", 0), 0u)
        << usuario;
    EXPECT_EQ(ler_arquivo(l_.DB_DESTINO).find("0300"), std::string::npos) << "merged file not rebuilt";
    EXPECT_FALSE(mapeamento::apagar(c));
}
