// qpa: offscreen
#include "ui_qt/tela_graficos.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/otimizador/otimizador.hpp"
#include "tavix_core/perfil.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/arvore_hardware.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;
using nlohmann::json;

namespace {

// Fixture for the graphics page tests. Each test fills a fake hardware tree under `base_`, calls
// `ler_de` to point the page's reading hook at it, and only then builds a page, because an
// ordinary page reads the hardware while it is being constructed.
class TelaGraficosTeste : public teste::InstalacaoTemporaria {
protected:
    // The base set-up runs first so the temporary install exists before anything else. PATH is
    // replaced, not extended, so a program looked up by name can only be found in an empty folder.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        // No nvidia-smi: the NVIDIA card's memory comes from the tree.
        fs::create_directories(vazia_.caminho() / "bin");
        ::setenv("PATH", (vazia_.caminho() / "bin").c_str(), 1);
    }
    // The hook is a global that outlives the test. Left set, it would make a later page read a
    // tree whose temporary folder is already gone.
    void TearDown() override { ui::detail::leitura_hardware_graficos = {}; }
    // The page reads the tree; `extra` values are merged over the reading.
    void ler_de(const teste::ArvoreHardware& arvore, const plataforma::ValoresHardware& extra = {}) {
        // Both captures are copies, because callers pass `extra` as a temporary and the hook runs
        // after this function has returned. The tree's files are read at each call, not here.
        ui::detail::leitura_hardware_graficos = [raizes = arvore.raizes, extra] {
            auto v = plataforma::linux::hardware::ler(raizes);
            // Assignment by key replaces a value the tree already gave and adds one it lacks, so a
            // test can pin "threads" or supply "hz".
            for (const auto& [k, valor] : extra) v[k] = valor;
            return v;
        };
    }
    // Kept apart from `base_` so that nothing written for the fake tree can end up on PATH.
    teste::PastaTemporaria vazia_{"tavix-path"};
    teste::PastaTemporaria base_{"tavix-hw"};
};

}  // namespace

TEST(TelaGraficosTexto, MemoriaEDetalhe) {
    EXPECT_EQ(ui::detail::texto_memoria(8 * teste::GIB, 8.0), QStringLiteral("8 GB"));
    // A single byte paired with 7.8 still gives "7,8 GB": the figure shown comes from the second
    // argument. A missing first argument gives an empty text, not a dash.
    EXPECT_EQ(ui::detail::texto_memoria(1, 7.8), QStringLiteral("7,8 GB"));
    EXPECT_EQ(ui::detail::texto_memoria(std::nullopt, 0), QString());
    hardware::Hardware hw;
    hw.cpu_nome = "Ryzen 5.5";
    hw.threads = 12;
    hw.ram_bytes = 32 * teste::GIB;
    hw.largura = 2560;
    hw.altura = 1440;
    // The measured name stays as the machine gives it; only the launcher's own numbers follow
    // the language.
    hw.ram_bytes = 31 * teste::GIB + teste::GIB / 2;
    // 31 GiB plus half a GiB is exactly 31.5, so the decimal comma is tested without rounding. The
    // dot in "Ryzen 5.5" must survive beside it. With no refresh rate set, the line ends at the
    // screen size.
    EXPECT_EQ(ui::detail::linha_detalhe(hw), QStringLiteral("Ryzen 5.5 · 12 núcleos lógicos · 31,5 GB · 2560 × 1440"));
    hw.hz = 144;
    EXPECT_EQ(ui::detail::linha_detalhe(hw), QStringLiteral("Ryzen 5.5 · 12 núcleos lógicos · 31,5 GB · 2560 × 1440 · 144 Hz"));
    i18n::set_language("en");
    EXPECT_EQ(ui::detail::linha_detalhe(hw), QStringLiteral("Ryzen 5.5 · 12 threads · 31.5 GB · 2560 × 1440 · 144 Hz"));
    EXPECT_EQ(ui::detail::texto_memoria(1, 7.8), QStringLiteral("7.8 GB"));
    i18n::set_language("es");
    EXPECT_EQ(ui::detail::linha_detalhe(hw), QStringLiteral("Ryzen 5.5 · 12 hilos · 31,5 GB · 2560 × 1440 · 144 Hz"));
    // The language is global state, so it goes back to Portuguese for the checks below and for the
    // tests that follow.
    i18n::set_language("pt");
    // What was not measured reads "—", never the reader's "desconhecido" or a 0 × 0 screen.
    const hardware::Hardware nada;
    // Only the name and the screen turn into dashes; zero threads and zero memory are still
    // printed as numbers.
    EXPECT_EQ(ui::detail::linha_detalhe(nada), QStringLiteral("— · 0 núcleos lógicos · 0 GB · —"));
    EXPECT_EQ(ui::detail::lido_ou_traco(nada.gpu_nome), QStringLiteral("—"));
    EXPECT_EQ(ui::detail::lido_ou_traco(""), QStringLiteral("—"));
    EXPECT_EQ(ui::detail::lido_ou_traco("Radeon 780M"), QStringLiteral("Radeon 780M"));
    hardware::Hardware meia_tela = nada;
    meia_tela.largura = 1920;  // a width without a height is no screen either
    EXPECT_EQ(ui::detail::texto_tela(meia_tela), QStringLiteral("—"));
    EXPECT_EQ(ui::detail::nome_da_faixa(std::string("medio")), QStringLiteral("Intermediária"));
    // An unknown tier id and an absent one share the same label.
    EXPECT_EQ(ui::detail::nome_da_faixa(std::string("mega")), QStringLiteral("Não identificada"));
    EXPECT_EQ(ui::detail::nome_da_faixa(std::nullopt), QStringLiteral("Não identificada"));
}

TEST_F(TelaGraficosTeste, NotebookNvidiaMemoriaComVirgulaESemHz) {
    teste::ArvoreHardware arvore(base_.caminho());
    arvore.notebook_nvidia();
    ler_de(arvore, {{"threads", 12}});
    ui::TelaGraficos t;
    EXPECT_EQ(t.gpu->text(), QStringLiteral("NVIDIA GeForce RTX 3060 Mobile / Max-Q"));
    EXPECT_EQ(t.vram->text(), QStringLiteral("8 GB"));
    EXPECT_EQ(t.detalhe->text(),
              QStringLiteral("Intel(R) Core(TM) i7-10750H CPU @ 2.60GHz · 12 núcleos lógicos · 15,6 GB · 1920 × 1080"));
    // The expected label is worked out from the page's own reading, so this checks that page and
    // profile agree. The next check keeps it from passing merely because both found no tier.
    EXPECT_EQ(t.tag->text(), ui::detail::nome_da_faixa(perfil::faixa(t.hw)));
    EXPECT_NE(t.tag->text(), QStringLiteral("Não identificada"));
    EXPECT_EQ(t.descricao->text(), QString::fromStdString(perfil::descrever(t.hw)));
    // The reading refreshed the stored copy.
    EXPECT_EQ(db::get_setting("hardware")["gpu_pci"], "ven_10de&dev_2520");

    // A known refresh rate closes the line.
    ler_de(arvore, {{"threads", 12}, {"hz", 144}});
    // A second page is needed: swapping the hook does not alter the text `t` has already built.
    ui::TelaGraficos com_hz;
    EXPECT_TRUE(com_hz.detalhe->text().endsWith(QStringLiteral("1920 × 1080 · 144 Hz")));
}

TEST_F(TelaGraficosTeste, GpuNaoIdentificadaENadaDoWindows) {
    teste::ArvoreHardware arvore(base_.caminho());
    arvore.gpu_desconhecida();
    ler_de(arvore);
    ui::TelaGraficos t;
    EXPECT_EQ(t.gpu->text(), QStringLiteral("AMD Radeon RX Vega 56/64"));
    // Having a name is not enough to have a tier: the card above is named, yet the profile returns
    // nothing for it.
    EXPECT_FALSE(perfil::faixa(t.hw));
    EXPECT_EQ(t.vram->text(), QString());
    EXPECT_EQ(t.tag->text(), QStringLiteral("Não identificada"));
    EXPECT_EQ(t.descricao->text(), QStringLiteral("Placa de vídeo não identificada. A otimização fica desligada."));
    EXPECT_EQ(t.explicacao->text(),
              QStringLiteral("Ajusta resolução interna e filtragem de cada console conforme a sua máquina, na hora de "
                             "abrir o jogo. Tudo é reversível: desligar aqui devolve o comportamento padrão."));
    EXPECT_TRUE(t.findChildren<QPushButton*>().isEmpty());
    EXPECT_TRUE(t.findChildren<QProgressBar*>().isEmpty());
    // Looks at the direct parent, so a wrapper placed between the switch and its card would fail
    // here.
    EXPECT_EQ(t.interruptor->parentWidget()->objectName(), QStringLiteral("cartaoVerde"));
}

TEST_F(TelaGraficosTeste, NadaLidoMostraTracos) {
    // A machine seen through a plain X server: no DRM card and no connected connector.
    ui::detail::leitura_hardware_graficos = [] { return std::map<std::string, nlohmann::json>{}; };
    ui::TelaGraficos t;
    EXPECT_EQ(t.gpu->text(), QStringLiteral("—"));
    // Only the end of the line is compared, which leaves the processor, thread and memory figures
    // open.
    EXPECT_TRUE(t.detalhe->text().endsWith(QStringLiteral(" GB · —"))) << t.detalhe->text().toStdString();
    EXPECT_FALSE(t.detalhe->text().contains(QStringLiteral("desconhecido")));
}

TEST_F(TelaGraficosTeste, DesligarRestauraOsTresSistemasELigarNadaAplica) {
    teste::escrever_arquivo(emufix::arquivo_es_settings(),
                            "<?xml version=\"1.0\"?>\n<config>\n"
                            "\t<string name=\"psx.internal_resolution\" value=\"4\" />\n"
                            "\t<string name=\"n64.smooth\" value=\"1\" />\n"
                            "\t<string name=\"snes.shader\" value=\"crt\" />\n"
                            "\t<string name=\"ThemeSet\" value=\"x\" />\n"
                            "</config>\n");
    // For each system, the record holds the value every changed key had before, with null for a
    // key that did not exist. Switching off should thus take psx from 4 back to 1, remove
    // n64.smooth and turn the snes shader from crt to none.
    db::set_setting(otimizador::CHAVE_APLICADO,
                    json{{"psx", {{"psx.internal_resolution", "1"}}},
                         {"n64", {{"n64.smooth", nullptr}}},
                         {"snes", {{"snes.shader", "none"}}}});
    teste::ArvoreHardware arvore(base_.caminho());
    arvore.steam_deck();
    ler_de(arvore);
    ui::TelaGraficos t;
    EXPECT_TRUE(t.interruptor->isChecked());  // the optimiser had applied presets here

    t.interruptor->click();
    EXPECT_EQ(db::get_setting(otimizador::CHAVE_ATIVO), false);
    EXPECT_EQ(emufix::es_get("psx.internal_resolution"), "1");
    EXPECT_EQ(emufix::es_get("n64.smooth"), std::nullopt);
    EXPECT_EQ(emufix::es_get("snes.shader"), "none");
    // The emptied record means a second switch-off would have nothing left to put back.
    EXPECT_EQ(db::get_setting(otimizador::CHAVE_APLICADO), json::object());

    // Taken after the restore, so comparing the whole file shows that switching on writes no
    // setting at all.
    const std::string antes = teste::ler_arquivo(emufix::arquivo_es_settings());
    t.interruptor->click();
    EXPECT_EQ(db::get_setting(otimizador::CHAVE_ATIVO), true);
    EXPECT_EQ(teste::ler_arquivo(emufix::arquivo_es_settings()), antes);
    EXPECT_EQ(db::get_setting(otimizador::CHAVE_APLICADO), json::object());
}

// Made by the start-up, the page reads the machine only when first shown (or asked), and then
// shows what a page made at once shows.
TEST_F(TelaGraficosTeste, LeituraAdiadaAtePrimeiraExibicao) {
    teste::ArvoreHardware arvore(base_.caminho());
    arvore.notebook_nvidia();
    ler_de(arvore, {{"threads", 12}});
    std::unique_ptr<ui::TelaGraficos> t;
    {
        // Construction is deferred only while this object lives. It needs a name and its own
        // block: the page must be made inside, and `inteira` below outside, where it is built at
        // once.
        const ui::ConstrucaoAdiada adiada;
        t = std::make_unique<ui::TelaGraficos>();
    }
    EXPECT_FALSE(t->montada());
    // The widget pointers stay null until the page is mounted, so code using them must check
    // `montada()` first.
    EXPECT_EQ(t->gpu, nullptr);
    EXPECT_TRUE(db::get_setting("hardware").is_null()) << "nothing read yet";
    t->show();
    ASSERT_TRUE(t->montada());
    ASSERT_NE(t->gpu, nullptr);
    ui::TelaGraficos inteira;
    EXPECT_EQ(t->gpu->text(), inteira.gpu->text());
    EXPECT_EQ(t->detalhe->text(), inteira.detalhe->text());
    EXPECT_EQ(t->tag->text(), inteira.tag->text());
    EXPECT_EQ(t->descricao->text(), inteira.descricao->text());
    EXPECT_EQ(db::get_setting("hardware")["gpu_pci"], "ven_10de&dev_2520");
    // Once only.
    const QLabel* gpu = t->gpu;
    t->montar();
    EXPECT_EQ(t->gpu, gpu);
}

TEST_F(TelaGraficosTeste, CapturaDoSteamDeck) {
    teste::ArvoreHardware arvore(base_.caminho());
    arvore.steam_deck();
    ler_de(arvore, {{"threads", 8}});
    ui::Janela janela(QStringLiteral("v1.0"));
    auto* t = new ui::TelaGraficos;
    janela.registrar(QStringLiteral("graficos"), t);
    janela.mostrar(QStringLiteral("graficos"));
    janela.show();
    EXPECT_EQ(t->gpu->text(), QStringLiteral("AMD Custom GPU 0405 Radeon Graphics (Steam Deck)"));
    EXPECT_EQ(t->vram->text(), QString());  // the APU's reserved block is not its own memory
    EXPECT_EQ(t->tag->text(), QStringLiteral("Vídeo integrado"));
    EXPECT_EQ(t->detalhe->text(), QStringLiteral("AMD Custom APU 0405 · 8 núcleos lógicos · 15,4 GB · 1280 × 800"));
    // Runs the event loop briefly so the window can lay itself out and paint before the capture.
    QTest::qWait(50);
    EXPECT_TRUE(QFile::exists(teste::salvar_captura(&janela, QStringLiteral("tela_graficos_deck"))));
}
