// qpa: offscreen
#include "ui_qt/tela_colecoes.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <random>

#include "tavix_core/coletaneas.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/instaladores_falsos.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;

namespace {

// Both units are 64-bit because the sizes below pass what an int holds: 8 * GiB is 8,589,934,592
// bytes.
constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

// Bytes deflate cannot shrink, so a package takes real time on a rate-limited answer.
std::string ruido(std::size_t n) {
    // The generator starts from a fixed seed, so each run builds the same bytes and the same
    // package size; char(g()) keeps the low eight bits of each draw.
    std::string s(n, '\0');
    std::mt19937 g(7);
    for (auto& c : s) c = char(g());
    return s;
}

// Each case gets a temporary install, an HTTPS server playing the installers' side and a page made
// on request by abrir(). The cases act on the page, pump the event loop until carregando() or
// ocupado() turns false, and then read the cards, the labels and the server's request counters.
class TelaColecoesTeste : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        // The server below speaks HTTPS with a test certificate, so its authority has to be
        // trusted before the page makes its first request.
        teste::confiar_na_ca_de_teste();
        // The package sizes are remembered for the whole process. Without forgetting them here, a
        // case would see the list of the case before it and the counts of list requests would be
        // wrong.
        coletaneas::detail::esquecer_tamanhos();
        inst = std::make_unique<teste::InstaladoresFalsos>(srv);
        // The hook is a static member, so it is set again for each fixture object: it captures
        // this one's caixas, where the cases read the title and text of a failed install.
        ui::TelaColecoes::caixa_critica = [this](QWidget*, const QString& titulo, const QString& texto) {
            caixas.emplace_back(titulo, texto);
        };
    }
    void TearDown() override {
        // The page goes before the base class takes down the temporary install, so no page is left
        // working on folders and settings that are being removed.
        tela.reset();
        InstalacaoTemporaria::TearDown();
    }

    // The page, shown, with its first reading landed.
    ui::TelaColecoes& abrir() {
        // A second call replaces the page: the new one is built first and the old one is destroyed
        // at the assignment. The case of the languages relies on this to get texts made in the
        // language just set.
        tela = std::make_unique<ui::TelaColecoes>();
        tela->resize(1100, 700);
        tela->show();
        esperar_leitura();
        return *tela;
    }
    void esperar_leitura() {
        // A fatal assertion leaves only this helper, not the case that called it. After a timeout
        // the failure is recorded and the case goes on to its own checks.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tela->carregando(); }, 20000));
        QApplication::processEvents();
    }
    // Waits twice on purpose: the end of an install is followed by a new reading of the cards, and
    // a check made between the two could still see the state from before the install.
    void esperar_fim() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tela->ocupado(); }, 30000));
        esperar_leitura();
    }
    std::vector<ui::CartaoColecao*> cartoes() const {
        std::vector<ui::CartaoColecao*> r;
        // An item that is not a collection card becomes a null entry instead of being dropped, so
        // the count stays that of the grid and the loops in the cases check each pointer first.
        for (QWidget* w : tela->grade->itens()) r.push_back(qobject_cast<ui::CartaoColecao*>(w));
        return r;
    }
    // Cards are looked up by brand at each use. No case keeps a card pointer across a reading, so
    // a reading is free to replace the cards.
    ui::CartaoColecao* cartao(const QString& marca) const {
        for (auto* c : cartoes())
            if (c && c->marca_id == marca) return c;
        // This failure does not stop the case; the caller receives null, which clicar() checks
        // before it uses the card.
        ADD_FAILURE() << "sem o cartão " << marca.toStdString();
        return nullptr;
    }
    // A click on the card's install button, as the user makes it.
    static void clicar(ui::CartaoColecao* c) {
        ASSERT_NE(c, nullptr);
        // The event is sent to the card itself, at the centre of the rectangle botao() gives, so
        // the card's own hit test decides whether the click counts.
        QTest::mouseClick(c, Qt::LeftButton, {}, c->botao().center());
    }

    // Declared before inst and tela because members are destroyed in reverse order: the server
    // must outlive the fake installers built on it.
    teste::ServidorHttp srv{teste::ServidorHttp::Opcoes{.https = true}};
    std::unique_ptr<teste::InstaladoresFalsos> inst;
    std::unique_ptr<ui::TelaColecoes> tela;
    std::vector<std::pair<QString, QString>> caixas;
};

}  // namespace

TEST_F(TelaColecoesTeste, TodasInstaladasNaoOferecemInstalar) {
    // A stored "colecao.<id>" value is what marks a collection as installed here; no emulator file
    // is put on the disk.
    for (const auto& m : coletaneas::MARCAS) db::set_setting(std::string("colecao.") + m.id, "novideo");
    abrir();
    EXPECT_EQ(tela->titulo->text(), QStringLiteral("Coleções"));
    EXPECT_EQ(tela->resumo->text(), QStringLiteral("Todas as coleções instaladas"));
    ASSERT_EQ(cartoes().size(), 6u);
    for (auto* c : cartoes()) {
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->instalada()) << c->marca_id.toStdString();
        // The spy covers both ways in, the direct acionar() and the real click. Neither may emit
        // instalar on an installed card, and the byte counter below confirms that no package was
        // asked for.
        QSignalSpy pedidos(c, &ui::CartaoColecao::instalar);
        c->acionar();
        clicar(c);
        EXPECT_EQ(pedidos.count(), 0) << c->marca_id.toStdString();
    }
    EXPECT_FALSE(tela->ocupado());
    EXPECT_EQ(inst->pedidos_de_bytes(), 0u);
}

TEST_F(TelaColecoesTeste, SemServidorNadaParaInstalarEDizOQueFalta) {
    fs::remove(paths::DATA_DIR / paths::BOOTSTRAP_NAME);  // a fresh install without its file
    abrir();
    ASSERT_EQ(cartoes().size(), 6u);
    EXPECT_EQ(tela->resumo->text(), QStringLiteral("Sem servidor: nada para instalar agora"));
    EXPECT_TRUE(tela->status->text().contains(QStringLiteral("tavix_bootstrap.json"))) << tela->status->text().toStdString();
    EXPECT_EQ(tela->status->property("tom").toString(), QStringLiteral("aviso"));
    for (auto* c : cartoes()) {
        ASSERT_NE(c, nullptr);
        // indisponivel() carries the reason a card cannot be installed, and is empty when it can,
        // as the last check of this case expects once the file is back.
        EXPECT_EQ(c->indisponivel(), QStringLiteral("Sem servidor configurado"));
        QSignalSpy pedidos(c, &ui::CartaoColecao::instalar);
        c->acionar();
        clicar(c);
        EXPECT_EQ(pedidos.count(), 0) << c->marca_id.toStdString();
    }
    EXPECT_FALSE(tela->ocupado());
    teste::salvar_captura(tela.get(), QStringLiteral("colecoes_sem_servidor"));
    // The file arrives: the next visit offers the installs again.
    inst->escrever_bootstrap();
    // Entering the page starts a new reading, which finds the bootstrap file again; the page is
    // not rebuilt for it.
    tela->ao_entrar();
    esperar_leitura();
    EXPECT_NE(tela->resumo->text(), QStringLiteral("Sem servidor: nada para instalar agora"));
    EXPECT_EQ(tela->status->text(), QString());
    EXPECT_EQ(cartoes().front()->indisponivel(), QString());
}

// The brand cards in the player's language: the brand of the other consoles and the words of
// the consoles' lists; makers' names as they are.
TEST_F(TelaColecoesTeste, CartoesDasMarcasNaLinguaDoJogador) {
    struct Caso {
        const char* lingua;
        QString outros, outros_consoles, playstation, arcade, xbox;
    };
    const Caso casos[] = {
        {"en", "Others", "Atari  •  PC Engine  •  Jaguar  •  Lynx  •  3DO  •  MSX  •  PC games",
         "PlayStation 1  •  2  •  3  •  4  •  5 and PSP", "MAME  •  Neo Geo  •  FBNeo  •  TeknoParrot  •  pinball and light gun",
         "Original Xbox  •  Xbox 360 and Xbox One"},
        {"es", "Otros", "Atari  •  PC Engine  •  Jaguar  •  Lynx  •  3DO  •  MSX  •  juegos de PC",
         "PlayStation 1  •  2  •  3  •  4  •  5 y PSP", "MAME  •  Neo Geo  •  FBNeo  •  TeknoParrot  •  pinball y pistola de luz",
         "Xbox clásica  •  Xbox 360 y Xbox One"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        // The language is set before abrir() because the page takes its texts while it is built
        // and read. It belongs to the process, so the case puts "pt" back at the end.
        i18n::set_language(c.lingua);
        abrir();
        ASSERT_EQ(cartoes().size(), 6u);
        EXPECT_EQ(cartao("outros")->titulo(), c.outros);
        EXPECT_EQ(cartao("outros")->consoles(), c.outros_consoles);
        EXPECT_EQ(cartao("playstation")->consoles(), c.playstation);
        EXPECT_EQ(cartao("arcade")->consoles(), c.arcade);
        EXPECT_EQ(cartao("xbox")->consoles(), c.xbox);
        EXPECT_EQ(cartao("nintendo")->titulo(), QStringLiteral("Nintendo"));
    }
    i18n::set_language("pt");
}

TEST_F(TelaColecoesTeste, VideosMudamOsTamanhosEOTotal) {
    // Both variants of each brand are listed with different sizes, so a card that kept the wrong
    // variant after the box is ticked would show it.
    inst->listagem({{"colecao_nintendo_sem_videos.zip", GiB},     {"colecao_nintendo_com_videos.zip", 4 * GiB},
                    {"colecao_playstation_sem_videos.zip", 2 * GiB}, {"colecao_playstation_com_videos.zip", 5 * GiB},
                    {"colecao_sega_sem_videos.zip", 512 * MiB},   {"colecao_sega_com_videos.zip", GiB},
                    {"colecao_arcade_sem_videos.zip", 3 * GiB},   {"colecao_arcade_com_videos.zip", 8 * GiB},
                    {"colecao_xbox_sem_videos.zip", GiB},         {"colecao_xbox_com_videos.zip", 2 * GiB},
                    {"colecao_outros_sem_videos.zip", 100 * MiB}, {"colecao_outros_com_videos.zip", GiB}});
    // An emulator's program on the disk is enough for the card to count as installed, with no
    // setting stored. Xbox then keeps its size on the card but leaves the total.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "xenia" / "xenia.exe", "x");  // Xbox is there already
    abrir();
    ASSERT_EQ(cartoes().size(), 6u);
    EXPECT_FALSE(tela->com_video->isChecked());
    EXPECT_EQ(cartao("nintendo")->titulo(), QStringLiteral("Nintendo"));
    EXPECT_EQ(cartao("playstation")->consoles(), QStringLiteral("PlayStation 1  •  2  •  3  •  4  •  5 e PSP"));
    // Sizes from 1 GiB up are shown in GB with one decimal and a comma, smaller ones in whole MB:
    // 512 MiB gives "512 MB" and 2 * GiB gives "2,0 GB".
    const std::vector<std::pair<QString, QString>> sem = {{"nintendo", "1,0 GB"}, {"playstation", "2,0 GB"},
                                                           {"sega", "512 MB"},    {"arcade", "3,0 GB"},
                                                           {"xbox", "1,0 GB"},    {"outros", "100 MB"}};
    for (const auto& [marca, tamanho] : sem) EXPECT_EQ(cartao(marca)->tamanho(), tamanho) << marca.toStdString();
    EXPECT_TRUE(cartao("xbox")->instalada());
    // Five missing: 1 + 2 + 0,5 + 3 GiB + 100 MiB.
    EXPECT_EQ(tela->resumo->text(), QStringLiteral("5 disponíveis · 6,6 GB para instalar todas"));

    // Created after the first reading, so it counts only the reload caused by the tick.
    QSignalSpy recarregada(tela.get(), &ui::TelaColecoes::recarregada);
    tela->com_video->setChecked(true);
    esperar_leitura();
    EXPECT_EQ(recarregada.count(), 1);
    const std::vector<std::pair<QString, QString>> com = {{"nintendo", "4,0 GB"}, {"playstation", "5,0 GB"},
                                                           {"sega", "1,0 GB"},    {"arcade", "8,0 GB"},
                                                           {"xbox", "2,0 GB"},    {"outros", "1,0 GB"}};
    for (const auto& [marca, tamanho] : com) EXPECT_EQ(cartao(marca)->tamanho(), tamanho) << marca.toStdString();
    // The same five brands without Xbox: 4 + 5 + 1 + 8 + 1 GiB make 19,0 GB.
    EXPECT_EQ(tela->resumo->text(), QStringLiteral("5 disponíveis · 19,0 GB para instalar todas"));
    EXPECT_EQ(inst->pedidos_de_lista(), 1u) << "os tamanhos vêm do servidor uma vez por execução";
}

TEST_F(TelaColecoesTeste, InstalaUmaDeCadaVezComAVarianteDoInicio) {
    // The noise is 2560 * 1024 bytes, or 2,5 MiB, which at 1 MiB/s keeps the download running for
    // more than two seconds. The steps below need that time to act on a page that is still busy.
    const std::string zip = teste::zip_em_memoria(
        {{"tavix/emulators/xenia/xenia.exe", "exe"}, {"tavix/videos/xbox360/halo.mp4", ruido(2560 * 1024)}});
    inst->pacote("colecao_xbox_sem_videos.zip", zip, teste::Rota{.bloco = 64 * 1024, .bytes_por_segundo = 1024 * 1024});
    abrir();
    ASSERT_FALSE(cartao("xbox")->instalada());

    clicar(cartao("xbox"));
    // Checked with no wait after the click: the page has to be busy at once, or a second click
    // could start another install.
    ASSERT_TRUE(tela->ocupado());
    EXPECT_TRUE(tela->barra->isVisibleTo(tela.get()));
    EXPECT_EQ(tela->barra->value(), 0);
    esperar_leitura();  // the reload the install asked for
    // The download reports once per mebibyte: a package of 2,5 MiB at 1 MiB/s.
    // A second card's click, and entering the page, change nothing while the install runs.
    clicar(cartao("sega"));
    tela->ao_entrar();
    EXPECT_FALSE(tela->carregando());
    // Ticking the box reloads the cards; the running install keeps the package it started with.
    tela->com_video->setChecked(true);
    esperar_leitura();
    // The card already shows the size of the variant with videos, about 10,1 GiB, while the
    // running install goes on with the one without. The text comes from fmt_tamanho so that the
    // check is about the bytes.
    EXPECT_EQ(cartao("sega")->tamanho(), QString::fromStdString(coletaneas::fmt_tamanho(10811715885)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tela->status->text().startsWith(QStringLiteral("Baixando Xbox")); },
                                10000))
        << tela->status->text().toStdString();
    EXPECT_EQ(tela->status->property("tom").toString(), QStringLiteral("suave"));
    teste::salvar_captura(tela.get(), QStringLiteral("tela_colecoes_instalando"));
    // If the package had ended by now, the clicks above would not have shown that a busy page
    // ignores them, so the case stops here.
    ASSERT_TRUE(tela->ocupado()) << "o pacote terminou rápido demais para o teste";

    esperar_fim();
    EXPECT_TRUE(caixas.empty());
    EXPECT_EQ(tela->status->text(), QStringLiteral("Xbox instalado. Use “Atualizar” para as capas aparecerem."));
    EXPECT_EQ(tela->status->property("tom").toString(), QStringLiteral("ok"));
    EXPECT_FALSE(tela->barra->isVisibleTo(tela.get()));
    EXPECT_TRUE(cartao("xbox")->instalada());
    EXPECT_EQ(teste::ler_arquivo(paths::APP_DIR / "tavix/emulators/xenia/xenia.exe"), "exe");
    // "novideo" is stored although the box is ticked by now: the variant was fixed at the click.
    // The zero requests for the link with videos say the same from the server's side.
    EXPECT_EQ(db::get_setting("colecao.xbox"), "novideo");
    EXPECT_EQ(inst->pedidos_de_link("colecao_xbox_com_videos.zip"), 0u);
    EXPECT_EQ(inst->pedidos_de_link("colecao_sega_sem_videos.zip"), 0u);
    EXPECT_EQ(inst->pedidos_de_link("colecao_sega_com_videos.zip"), 0u);
    // The first 13 characters are exactly "5 disponíveis"; the total after them is left out of
    // this check.
    EXPECT_EQ(tela->resumo->text().left(13), QStringLiteral("5 disponíveis"));

    // The cards react again: the next click starts an install.
    clicar(cartao("sega"));
    EXPECT_TRUE(tela->ocupado());
    esperar_fim();
    // With the box still ticked, this install asks for the package with videos. No package was set
    // up for it, so it ends in the failure line and Sega stays not installed.
    EXPECT_EQ(inst->pedidos_de_link("colecao_sega_com_videos.zip"), 1u);
    EXPECT_TRUE(tela->status->text().startsWith(QStringLiteral("Falhou: "))) << tela->status->text().toStdString();
    EXPECT_FALSE(cartao("sega")->instalada());
}

TEST_F(TelaColecoesTeste, ErroLongoCortadoNaLinhaEInteiroNaCaixa) {
    abrir();
    // The prefix "coleção desconhecida: " has 22 characters, so 278 more make an error of exactly
    // 300, well past the 200 the status line shows.
    const QString marca(278, u'x');
    // Called directly because no card has this id. The failure still takes the usual path: status
    // line, box, hidden bar and cards read again.
    tela->instalar(marca);
    esperar_fim();
    const QString erro = QStringLiteral("coleção desconhecida: ") + marca;
    ASSERT_EQ(erro.size(), 300);
    EXPECT_EQ(tela->status->text(), QStringLiteral("Falhou: ") + erro.left(200));
    EXPECT_EQ(tela->status->property("tom").toString(), QStringLiteral("erro"));
    ASSERT_EQ(caixas.size(), 1u);
    EXPECT_EQ(caixas[0].first, QStringLiteral("TAVIX"));
    EXPECT_EQ(caixas[0].second, QStringLiteral("Não deu para instalar ") + marca + QStringLiteral(":\n\n") + erro);
    EXPECT_FALSE(tela->barra->isVisibleTo(tela.get()));
    EXPECT_EQ(cartoes().size(), 6u);
}

TEST_F(TelaColecoesTeste, ListaDemoradaNaoAtrasaAPaginaESoAUltimaLeituraVale) {
    inst->listagem({{"colecao_sega_sem_videos.zip", 512 * MiB}, {"colecao_sega_com_videos.zip", 3 * GiB}});
    inst->demorar_lista(std::chrono::milliseconds(5000));
    QElapsedTimer relogio;
    relogio.start();
    // Built here and not through abrir(), which would wait for the reading and hide whether the
    // page appears before the server has answered.
    tela = std::make_unique<ui::TelaColecoes>();
    tela->show();
    QApplication::processEvents();
    EXPECT_LT(relogio.elapsed(), 1000) << "a página esperou o servidor";
    EXPECT_TRUE(tela->carregando());
    EXPECT_TRUE(cartoes().empty());
    QSignalSpy recarregada(tela.get(), &ui::TelaColecoes::recarregada);
    tela->com_video->setChecked(true);  // a second reading while the first one waits
    tela->ao_entrar();                  // and a third
    esperar_leitura();
    // The list is held for 5000 ms, so a time under 4000 would mean the cards came without waiting
    // for it. The second of difference is slack for the clock.
    EXPECT_GE(relogio.elapsed(), 4000);
    QTest::qWait(300);  // any older answer would have landed by now
    // Three readings were asked for and one reload is announced. The size checked below tells
    // which one landed: 3,0 GB is the variant with videos, while the first reading would have
    // given 512 MB.
    EXPECT_EQ(recarregada.count(), 1);
    ASSERT_EQ(cartoes().size(), 6u);
    EXPECT_EQ(cartao("sega")->tamanho(), QStringLiteral("3,0 GB"));
}

TEST_F(TelaColecoesTeste, ListaQueFalhaMostraOsTamanhosDaTabela) {
    inst->falhar_lista(500);
    abrir();
    ASSERT_EQ(cartoes().size(), 6u);
    EXPECT_EQ(cartao("nintendo")->tamanho(), QStringLiteral("4,0 GB"));
    EXPECT_EQ(cartao("xbox")->tamanho(), QStringLiteral("402 MB"));
    // At least one request shows that the server was asked before the table was used. The count is
    // not fixed because a failed list may be asked for again.
    EXPECT_GE(inst->pedidos_de_lista(), 1u);
}
