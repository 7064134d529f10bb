// The runner's window frame, the notice and not-found windows, and posting from workers,
// on the suite's X server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/banco_travado.hpp"

namespace tavix::runner {
namespace {

using tk::comando;

std::string repetido(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(Janelas, CentredByTheFormula) {
    EXPECT_EQ(tk::centrada(1920, 1080, 480, 300).x, 720);
    EXPECT_EQ(tk::centrada(1921, 1081, 480, 300).x, 720);
    EXPECT_EQ(tk::centrada(1921, 1081, 480, 300).y, 390);
    EXPECT_EQ(tk::centrada(300, 200, 480, 300).x, -90);
    EXPECT_EQ(tk::centrada(301, 201, 480, 300).y, -50);
}

TEST(Janelas, NoticeFrameAndTextShownAsWritten) {
    const std::string titulo = "Jogo [exit] $env(HOME) {x} \"y\" ; destroy .";
    const std::string longo = repetido("ção", 250);  // 750 code points, 2-byte letters
    AvisoWindow janela(titulo, longo);
    comando({"update"});
    const std::string w = janela.caminho();
    EXPECT_EQ(comando({"wm", "title", w}), "TAVIX");
    EXPECT_EQ(comando({"wm", "resizable", w}), "0 0");
    EXPECT_EQ(comando({"wm", "attributes", w, "-topmost"}), "1");
    EXPECT_EQ(comando({"winfo", "width", w}), "480");
    EXPECT_EQ(comando({"winfo", "height", w}), "300");
    int sw = std::stoi(comando({"winfo", "screenwidth", w}));
    int sh = std::stoi(comando({"winfo", "screenheight", w}));
    EXPECT_EQ(comando({"wm", "geometry", w}), "480x300+" + std::to_string((sw - 480) / 2) + "+" +
                                                  std::to_string((sh - 300) / 2));
    EXPECT_EQ(comando({"winfo", "rootx", w}), std::to_string((sw - 480) / 2));
    EXPECT_EQ(comando({"winfo", "rooty", w}), std::to_string((sh - 300) / 2));
    EXPECT_EQ(comando({w + ".titulo", "cget", "-text"}), titulo);
    EXPECT_EQ(comando({w + ".texto", "cget", "-text"}), repetido("ção", 200));
    EXPECT_EQ(comando({"winfo", "exists", "."}), "1");  // the name's "destroy ." never ran
    EXPECT_EQ(comando({janela.botao_fechar(), "cget", "-text"}), "Fechar");

    comando({janela.botao_fechar(), "invoke"});
    EXPECT_TRUE(janela.fechada());
    EXPECT_EQ(comando({"winfo", "exists", w}), "0");
}

class EsperaDoBanco : public teste::InstalacaoTemporaria {
protected:
    void TearDown() override {
        db::observar_espera({});
        i18n::set_language("pt");
    }
    // Tcl's clock, in milliseconds: the scripts below stamp their moments with it.
    static long long agora_ms() { return std::stoll(comando({"clock", "milliseconds"})); }
    static std::string global(const std::string& nome) {
        return comando({"info", "exists", nome}) == "1" ? comando({"set", nome}) : std::string();
    }
};

// Another program holds the store's write lock while the runner's main thread writes: the
// window is on screen at once asking for a moment; past a second it says the store is
// busy, in the player's language, with Cancel; Cancel ends the wait within a second (the run
// would end there) and the window goes.
TEST_F(EsperaDoBanco, TheWindowShowsAtOnceSaysBusyAndCancelEndsTheWait) {
    struct Caso {
        const char* lingua;
        const char* abrindo;
        const char* ocupado;
    };
    for (const Caso& c : {Caso{"en", "One moment...", "Waiting for TAVIX's data"},
                          Caso{"es", "Un momento...", "Esperando los datos de TAVIX"}}) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        db::set_setting("antes", 1);  // this thread's connection is open
        bool saiu = false;
        mostrar_esperas_do_banco([&saiu] { saiu = true; });
        teste::BancoTravado travado(paths::DB_FILE);
        for (const char* g : {"::cedo_visivel", "::cedo_titulo", "::tarde_titulo", "::tarde_texto", "::cancelou"})
            comando({"unset", "-nocomplain", g});
        // Scripts of the test itself, run by the window's events while the write waits: the
        // moment the window is first on screen, with its title then.
        comando({"proc", "::olhar_cedo", "",
                 "foreach w [winfo children .] {if {[winfo exists $w.titulo] && [winfo viewable $w]} {"
                 "set ::cedo_visivel [clock milliseconds]; set ::cedo_titulo [$w.titulo cget -text]; return}}; "
                 "set ::olhar_cedo_id [after 10 ::olhar_cedo]"});
        comando({"set", "::olhar_cedo_id", comando({"after", "10", "::olhar_cedo"})});
        const long long inicio = agora_ms();
        comando({"after", "1600",
                 "foreach w [winfo children .] {if {[winfo exists $w.cancelar_caixa.cancelar]} {"
                 "set ::tarde_titulo [$w.titulo cget -text]; set ::tarde_texto [$w.texto cget -text]; "
                 "set ::cancelou [clock milliseconds]; $w.cancelar_caixa.cancelar invoke}}"});
        EXPECT_THROW(db::set_setting("durante", 2), db::EsperaAbandonada);
        const long long fim = agora_ms();
        comando({"after", "cancel", global("::olhar_cedo_id")});
        // On screen before the second after which it says the store is busy.
        ASSERT_FALSE(global("::cedo_visivel").empty()) << "the window never showed";
        EXPECT_LT(std::stoll(global("::cedo_visivel")) - inicio, 1000);
        EXPECT_EQ(global("::cedo_titulo"), c.abrindo);
        EXPECT_EQ(global("::tarde_titulo"), c.ocupado);
        EXPECT_EQ(global("::tarde_texto"), i18n::t("store_busy.text"));
        ASSERT_FALSE(global("::cancelou").empty()) << "no Cancel button after a second";
        EXPECT_LT(fim - std::stoll(global("::cancelou")), 1000);
        EXPECT_TRUE(saiu);
        EXPECT_EQ(tk::janelas_existentes(), 0);
    }
}

// The lock goes while the window is up: the write goes on, the window goes, and the next
// statement that waits shows it again.
TEST_F(EsperaDoBanco, TheWriteGoesOnOnceTheLockGoes) {
    db::set_setting("antes", 1);
    bool saiu = false;
    mostrar_esperas_do_banco([&saiu] { saiu = true; });
    {
        teste::BancoTravado travado(paths::DB_FILE, std::chrono::seconds(2));
        comando({"unset", "-nocomplain", "::visto"});
        comando({"after", "300", "foreach w [winfo children .] {if {[winfo exists $w.titulo]} {set ::visto 1}}"});
        db::set_setting("durante", 2);
        EXPECT_EQ(global("::visto"), "1");
    }
    EXPECT_EQ(db::get_setting("durante"), 2);
    EXPECT_FALSE(saiu);
    EXPECT_EQ(tk::janelas_existentes(), 0);
}

TEST(Janelas, NotFoundNameCutAt60CodePoints) {
    const std::string nome = repetido("é", 70) + ".iso";
    NotFoundWindow janela(nome);
    comando({"update"});
    const std::string w = janela.caminho();
    EXPECT_EQ(comando({"winfo", "width", w}), "400");
    // A name wider than the window wraps, and the window grows to keep its button.
    const int altura = std::stoi(comando({"winfo", "height", w}));
    EXPECT_GE(altura, 160);
    EXPECT_LE(altura, tk::ALTURA_MAX_CENTRADA);
    EXPECT_LE(std::stoi(comando({"winfo", "y", w + ".fechar_caixa"})) + std::stoi(comando({"winfo", "height", w + ".fechar_caixa"})),
              altura);
    EXPECT_EQ(comando({w + ".titulo", "cget", "-text"}), "Este jogo não está disponível no momento.");
    EXPECT_EQ(comando({w + ".arquivo", "cget", "-text"}), repetido("é", 60));
    // The window manager's close closes it as the button does.
    comando({comando({"wm", "protocol", w, "WM_DELETE_WINDOW"})});
    EXPECT_TRUE(janela.fechada());
}

TEST(Janelas, NotFoundNameWithLineBreaksKeepsTheButtonInside) {
    NotFoundWindow janela("Jogo\r\nlinha 2\nlinha 3\rlinha 4\x1b[31m.iso");
    comando({"update"});
    const std::string w = janela.caminho();
    EXPECT_EQ(comando({w + ".arquivo", "cget", "-text"}), "Jogo  linha 2 linha 3 linha 4 [31m.iso");
    const int topo = std::stoi(comando({"winfo", "rooty", w}));
    const int y = std::stoi(comando({"winfo", "rooty", janela.botao_fechar()}));
    const int h = std::stoi(comando({"winfo", "height", janela.botao_fechar()}));
    EXPECT_LE(y + h, topo + 160);
    comando({janela.botao_fechar(), "invoke"});
}

// Every line of a runner window's notice stays whole inside it, in each language: a label
// never asks for more width than the window gives it (the pixels past it, its last letters,
// would be cut at the window's edge), whether its text wraps or is one long name.
TEST(Janelas, NoNoticeLineIsCutAtTheWindowsEdge) {
    const std::string nome_longo = repetido("W", 60) + ".iso";
    for (const std::string lingua : {"en", "es"}) {
        i18n::set_language(lingua);
        std::vector<std::unique_ptr<tk::Janela>> janelas;
        janelas.push_back(std::make_unique<AvisoWindow>(i18n::t("aviso.dados_fora"),
                                                        repetido(i18n::t("download.no_connection_what") + " ", 2)));
        janelas.push_back(std::make_unique<NotFoundWindow>(nome_longo));
        janelas.push_back(std::make_unique<NotFoundWindow>(nome_longo, true));
        auto ocupado = std::make_unique<tk::Janela>(100, 100);
        montar_ocupado(*ocupado, Ocupacao::preparando);
        janelas.push_back(std::move(ocupado));
        comando({"update"});
        for (const auto& j : janelas) {
            const int largura = std::stoi(comando({"winfo", "width", j->caminho()}));
            std::istringstream filhos(comando({"winfo", "children", j->caminho()}));
            int rotulos = 0;
            const int altura = std::stoi(comando({"winfo", "height", j->caminho()}));
            for (std::string w; filhos >> w;) {
                // The close button's box, below the lines, stays inside the window.
                if (comando({"winfo", "class", w}) == "Frame") {
                    EXPECT_LE(std::stoi(comando({"winfo", "y", w})) + std::stoi(comando({"winfo", "height", w})), altura)
                        << w;
                }
                if (comando({"winfo", "class", w}) != "Label") continue;
                ++rotulos;
                SCOPED_TRACE(lingua + " " + w + ": " + comando({w, "cget", "-text"}));
                EXPECT_LE(std::stoi(comando({"winfo", "reqwidth", w})), std::stoi(comando({"winfo", "width", w})));
                EXPECT_LE(std::stoi(comando({"winfo", "x", w})) + std::stoi(comando({"winfo", "width", w})), largura);
            }
            EXPECT_GE(rotulos, 2);
            j->fechar();
        }
    }
    i18n::set_language("pt");
}

TEST(Janelas, AWindowDestroyedByAnotherProgramCountsAsClosed) {
    AvisoWindow janela("Título", "Texto");
    comando({"update"});
    const std::string w = janela.caminho();
    // Without a window manager, a program closing the window destroys it on the server:
    // the outer window Tk wraps the toplevel in, the parent of its own.
    plataforma::linux::OpcoesProcesso arvore;
    arvore.argv = {"xwininfo", "-tree", "-id", comando({"winfo", "id", w})};
    const auto info = plataforma::linux::executar(arvore, std::chrono::seconds(60));
    ASSERT_EQ(info.termino.codigo, 0) << info.saida;
    const std::string marca = "Parent window id: ";
    const auto pos = info.saida.find(marca);
    ASSERT_NE(pos, std::string::npos) << info.saida;
    const auto moldura = std::stoul(info.saida.substr(pos + marca.size()), nullptr, 16);
    plataforma::linux::OpcoesProcesso op;
    op.argv = {"xdotool", "windowclose", std::to_string(moldura)};
    const auto fim = plataforma::linux::executar(op, std::chrono::seconds(60));
    ASSERT_EQ(fim.termino.codigo, 0) << fim.saida;

    janela.rodar();  // returns once Tk has seen the window go
    EXPECT_TRUE(janela.fechada());
    EXPECT_EQ(comando({"winfo", "exists", w}), "0");
    bool executou = false;
    janela.postar([&] { executou = true; });
    comando({"update"});
    EXPECT_FALSE(executou);
    // The interpreter goes on: a new window opens and closes normally.
    AvisoWindow outra("Outra", "Texto");
    comando({"update"});
    comando({outra.botao_fechar(), "invoke"});
    EXPECT_TRUE(outra.fechada());
}

TEST(Janelas, WorkerPostsRunOnTheLoopAndLatePostsAreDropped) {
    AvisoWindow janela("Título", "Texto");
    int executados = 0;
    std::thread trabalhador([&] {
        janela.postar([&] { ++executados; });
        janela.postar([&] {
            ++executados;
            janela.fechar();
        });
    });
    janela.rodar();  // returns when the second post closes the window
    trabalhador.join();
    EXPECT_EQ(executados, 2);

    janela.postar([&] { ++executados; });
    comando({"update"});
    EXPECT_EQ(executados, 2);
}

TEST(Janelas, AnExceptionInAButtonStaysInsideTheCallback) {
    AvisoWindow janela("Título", "Texto");
    std::string cmd = janela.callback([] { throw std::runtime_error("falha"); });
    EXPECT_NO_THROW(comando({cmd}));
    EXPECT_FALSE(janela.fechada());
}

// What another live runner does with a game, from its job's state as read now: fetching
// (or about to), checking and unpacking, or open (played from TEMP, or asking about it).
TEST(Janelas, AGameInAnotherWindowIsNamedByItsJobsState) {
    const std::vector<std::pair<std::optional<std::string>, Ocupacao>> casos = {
        {std::nullopt, Ocupacao::baixando},        {"pending", Ocupacao::baixando},
        {"downloading", Ocupacao::baixando},       {"downloaded", Ocupacao::preparando},
        {"extracting", Ocupacao::preparando},      {"ready", Ocupacao::aberto},
        {"suspended", Ocupacao::baixando},         {"failed", Ocupacao::baixando}};
    for (const auto& [estado, esperada] : casos) {
        EXPECT_EQ(ocupacao_do_estado(estado), esperada) << estado.value_or("(sem linha)");
    }
    EXPECT_STREQ(chave_da_ocupacao(Ocupacao::baixando), "busy.downloading");
    EXPECT_STREQ(chave_da_ocupacao(Ocupacao::preparando), "busy.finishing");
    EXPECT_STREQ(chave_da_ocupacao(Ocupacao::aberto), "busy.open");
}

TEST(Janelas, AboveTheCentredWindowsByTheFormula) {
    EXPECT_EQ(tk::acima_das_centradas(1920, 1080, 460, 240).x, 730);
    EXPECT_EQ(tk::acima_das_centradas(1920, 1080, 460, 240).y, 138);  // 390 - 12 - 240
    EXPECT_EQ(tk::acima_das_centradas(1280, 800, 460, 240).y, 0);     // never above the top
}

// The notice of a game in another window, in each language and for each state: its sentence
// whole inside the window, the window placed above every centred runner window (where the
// other runner's window, always on top as well, cannot hide it).
TEST(Janelas, TheNoticeOfAGameInAnotherWindowIsWholeAndAboveTheCentre) {
    for (const std::string lingua : {"pt", "en", "es"}) {
        i18n::set_language(lingua);
        for (const Ocupacao o : {Ocupacao::baixando, Ocupacao::preparando, Ocupacao::aberto}) {
            SCOPED_TRACE(lingua + " " + chave_da_ocupacao(o));
            tk::Janela janela(100, 100);
            montar_ocupado(janela, o);
            comando({"update"});
            const std::string w = janela.caminho();
            EXPECT_EQ(comando({rotulo_ocupado(janela), "cget", "-text"}), i18n::t(chave_da_ocupacao(o)));
            // As tall as its words: the hint whole at the bottom, with no empty band below it.
            const int altura = std::stoi(comando({"winfo", "height", w}));
            EXPECT_LE(altura, ALTURA_OCUPADO);
            const int fim_da_dica = std::stoi(comando({"winfo", "y", w + ".dica"})) +
                                    std::stoi(comando({"winfo", "reqheight", w + ".dica"}));
            EXPECT_LE(fim_da_dica, altura);
            EXPECT_LE(altura - fim_da_dica, 2 * MARGEM_OCUPADO);
            const int sh = std::stoi(comando({"winfo", "screenheight", w}));
            const int sw = std::stoi(comando({"winfo", "screenwidth", w}));
            const auto onde = tk::acima_das_centradas(sw, sh, LARGURA_OCUPADO, altura);
            EXPECT_EQ(comando({"winfo", "rooty", w}), std::to_string(onde.y));
            EXPECT_LE(onde.y + altura, (sh - tk::ALTURA_MAX_CENTRADA) / 2);
            comando({botao_fechar_ocupado(janela), "invoke"});
            EXPECT_TRUE(janela.fechada());
        }
    }
    i18n::set_language("pt");
    tk::Janela janela(100, 100);
    montar_ocupado(janela, Ocupacao::baixando);
    EXPECT_EQ(comando({rotulo_ocupado(janela), "cget", "-text"}),
              "Este jogo está sendo baixado em outra janela do TAVIX. Espere o download terminar e abra o jogo de "
              "novo.");
    EXPECT_EQ(comando({janela.caminho() + ".titulo", "cget", "-text"}), "Jogo em outra janela");
}

}  // namespace
}  // namespace tavix::runner
