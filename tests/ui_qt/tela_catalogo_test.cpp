// main: _Exit
// The catalogue page against the loopback members' service and a test install's own catalogue,
// and the members' game overlay with the real install manager.
#include "ui_qt/tela_catalogo.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <atomic>
#include <filesystem>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/membros_falso.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using teste::escrever_arquivo;
using cm_jogo_t = catalogo_membros::JogoMembro;
// A short name for the page's own scroll margin, so the read-ahead test follows that constant if
// it changes.
constexpr int MARGEM_ROLAGEM_TESTE = TelaCatalogo::MARGEM_ROLAGEM;

// The default link uses a host under the reserved .invalid domain, which never resolves; tests
// that really download pass links of the loopback server instead.
json jogo_membro(const std::string& id, const std::string& nome, const std::string& categoria = "PlayStation 2",
                 const json& links = json::array({{{"url", "https://exemplo.invalid/a.zip"}}})) {
    return {{"id", id}, {"name", nome}, {"category", categoria}, {"size_label", "1,0 GB"}, {"links", links}};
}

// The totals are free of the number of games passed in. Tests use this to announce 1234 games
// while sending one, which shows that the label trusts the total and does not count cards.
json pagina(const json& jogos, int page, int pages, int total) {
    return {{"games", jogos}, {"page", page}, {"pages", pages}, {"total", total}};
}

db::EntradaJogo entrada(const std::string& file, const std::string& name) {
    db::EntradaJogo e;
    e.file = file;
    e.name = name;
    e.size = 1048576;
    return e;
}

// Names in display order, own games marked with an asterisk, so one list comparison checks order,
// origin and which duplicates were dropped. Widgets of other types are skipped.
QStringList nomes(const TelaCatalogo& t) {
    QStringList r;
    for (QWidget* w : t.grade->itens()) {
        if (auto* c = qobject_cast<CartaoCatalogo*>(w))
            r << QString::fromStdString(c->jogo.nome);
        else if (auto* o = qobject_cast<CartaoTAVIX*>(w))
            r << QStringLiteral("*") + QString::fromStdString(o->jogo().nome);
    }
    return r;
}

// Each test first sets what the two sources answer, with svc for the members' list and
// db::replace_games() for the own catalogue, and then creates the page. The page loads
// asynchronously, so results are read after espera() or entrar().
class PaginaCatalogo : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        theme::aplicar(*qApp);
        svc.configurar();
        // Of the two default categories the first belongs to a known system and the second to
        // none, which is what the duplicate and combo tests build on. The default list is empty; a
        // test replaces it as needed.
        svc.categorias({{"categories",
                         {{{"id", 7}, {"name", "PlayStation 2"}, {"platform_group", "playstation"}, {"total", 5}},
                          {{"id", "esq"}, {"name", "Coisas Estranhas"}, {"platform_group", "retro"}, {"total", 3}}}}});
        svc.jogos(pagina(json::array(), 1, 1, 0));
    }
    // Answers page n of the members' list with paginas[n - 1].
    void paginas_membros(std::vector<json> paginas) {
        // The handler keeps its own copy of the pages, because it answers requests after this
        // method has returned. A request without a page number counts as page 1, and one past the
        // end gets the last page again.
        svc.servidor().rota("/membros/jogos", teste::Gerador([paginas](const teste::PedidoRecebido& p) {
                                const int n = std::stoi(p.parametro("page").value_or("1"));
                                return teste::json(paginas.at(std::min<std::size_t>(n, paginas.size()) - 1));
                            }));
    }
    // Returns the result instead of asserting, so that the caller's ASSERT_TRUE stops the test
    // itself and not just a helper.
    static bool espera(TelaCatalogo& t) {
        return QTest::qWaitFor([&] { return !t.carregando(); }, 10000);
    }
    // Entered, with categories and systems in the combo and the first page in.
    static void entrar(TelaCatalogo& t) {
        t.ao_entrar();
        ASSERT_TRUE(espera(t));
        // The combo has the "Todas as categorias" entry first, so more than one item means that
        // categories or consoles have come in. They may arrive after the first page, hence the
        // separate wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return t.combo->count() > 1; }, 5000));
    }
    // Gives -1 when no item carries this data; the fixed first entry makes any real category or
    // console greater than 0.
    int indice(const TelaCatalogo& t, const QString& dado) { return t.combo->findData(dado); }

    teste::MembrosFalso svc;
};

TEST_F(PaginaCatalogo, MisturaRepetidosEContagem) {
    paginas_membros({pagina(json::array({jogo_membro("1", "Star Racer - Turbo"), jogo_membro("2", "Zeta"),
                             jogo_membro("3", "Sem Console", "Coisas Estranhas")}),
                            1, 2, 5),
                     pagina(json::array({jogo_membro("4", "Alpha"), jogo_membro("5", "Beta Jogo")}), 2, 2, 5)});
    // The names differ only in spaces and punctuation: "Star Racer - Turbo" and "StarRacerTurbo"
    // must count as the same game. "Alpha" is on the members' second page, so the first page
    // cannot know it as a repeat.
    db::replace_games("ps2", {entrada("StarRacerTurbo.iso", "StarRacerTurbo"), entrada("Alpha.iso", "Alpha"),
                              entrada("Sem Console.iso", "Sem Console")});
    db::replace_games("snes", {entrada("a.zip", "日本語のゲーム"), entrada("b.zip", "ドラゴン"),
                               entrada("MegaMan.zip", "Mega Man"), entrada("MegaMan2.zip", "MegaMan")});
    TelaCatalogo t;
    t.resize(1180, 700);
    entrar(t);
    // StarRacerTurbo repeats a members' game of the same answer; MegaMan repeats Mega Man. A
    // members' game without a system keys nothing an own game can match; names of other
    // scripts both stay.
    EXPECT_EQ(t.duplicados(), 2);
    // Both sources are merged into one alphabetical list, the asterisk playing no part in it. On
    // equal names the members' card comes first, and of two equal own games the one listed first,
    // "Mega Man", stays.
    EXPECT_EQ(nomes(t), (QStringList{"*Alpha", "*Mega Man", "Sem Console", "*Sem Console", "Star Racer - Turbo", "Zeta",
                                     "*ドラゴン", "*日本語のゲーム"}));
    EXPECT_EQ(t.contagem->text(), QStringLiteral("10 jogos"));  // 5 + 7 - 2
    EXPECT_TRUE(t.btn_mais->isVisibleTo(&t));

    // Page 2 brings a members' Alpha: the own card already shown stays.
    t.proxima_pagina();
    ASSERT_TRUE(espera(t));
    EXPECT_TRUE(nomes(t).contains(QStringLiteral("*Alpha")));
    EXPECT_TRUE(nomes(t).contains(QStringLiteral("Alpha")));
    // The total stays at 10 although Alpha is now shown twice: a repeat is subtracted when its own
    // card is left out, and here that card was already placed.
    EXPECT_EQ(t.contagem->text(), QStringLiteral("10 jogos"));
    EXPECT_FALSE(t.btn_mais->isVisibleTo(&t));
    EXPECT_FALSE(t.aviso->isVisibleTo(&t));
}

TEST_F(PaginaCatalogo, JogoProprioDePaginaPosteriorRepeteJogoDeMembrosAnterior) {
    paginas_membros({pagina(json::array({jogo_membro("1", "Zzz Final")}), 1, 1, 1)});
    std::vector<db::EntradaJogo> lista;
    // Forty-two names that sort before "ZZZ: Final!" keep that game off the first page, so its
    // repeat is still unknown when the first total is read.
    for (int i = 0; i < 42; ++i) lista.push_back(entrada("a" + std::to_string(100 + i) + ".iso", "Aaa " + std::to_string(100 + i)));
    lista.push_back(entrada("zzz.iso", "ZZZ: Final!"));
    db::replace_games("ps2", lista);
    TelaCatalogo t;
    entrar(t);
    // 43 own games plus 1 members' game. The next page reaches "ZZZ: Final!", which matches "Zzz
    // Final" from the page before once case and punctuation are ignored, and the total drops to
    // 43.
    EXPECT_EQ(t.contagem->text(), QStringLiteral("44 jogos"));
    t.proxima_pagina();
    ASSERT_TRUE(espera(t));
    EXPECT_EQ(t.duplicados(), 1);
    EXPECT_EQ(t.contagem->text(), QStringLiteral("43 jogos"));
    EXPECT_FALSE(nomes(t).contains(QStringLiteral("*ZZZ: Final!")));
}

TEST_F(PaginaCatalogo, ItemDeConsoleECategoriaSemSistema) {
    // One game sent, 3 pages and 100 games announced: this separates what the label and the button
    // take from the server from what is on screen.
    paginas_membros({pagina(json::array({jogo_membro("1", "Estranho", "Coisas Estranhas")}), 1, 3, 100)});
    db::replace_games("snes", {entrada("Um.zip", "Um"), entrada("Dois.zip", "Dois")});
    db::replace_games("ps2", {entrada("Tres.iso", "Tres")});
    TelaCatalogo t;
    entrar(t);
    // ps2 is covered by a members' category; snes is offered as a console item. The console
    // items can show before the members' categories arrive: wait for both.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return indice(t, QStringLiteral("console:snes")) > 0 && indice(t, QStringLiteral("7")) > 0; }, 10000));
    EXPECT_EQ(indice(t, QStringLiteral("console:ps2")), -1);
    EXPECT_EQ(t.combo->itemText(1), QStringLiteral("PlayStation 2  (5)"));
    EXPECT_EQ(t.combo->itemData(1).toString(), QStringLiteral("7"));

    // Counted before the selection and again after it: an unchanged sum proves that the console
    // item sent no request to the members' service. Changing the combo's index is enough to start
    // the load.
    const auto pedidos = svc.pedidos_de_jogos().size() + svc.servidor().pedidos("/membros/jogos").size();
    t.combo->setCurrentIndex(indice(t, QStringLiteral("console:snes")));
    ASSERT_TRUE(espera(t));
    EXPECT_EQ(svc.servidor().pedidos("/membros/jogos").size() + svc.pedidos_de_jogos().size(), pedidos)
        << "a console item asks only the own catalogue";
    EXPECT_EQ(nomes(t), (QStringList{"*Dois", "*Um"}));
    EXPECT_EQ(t.contagem->text(), QStringLiteral("2 jogos"));
    EXPECT_FALSE(t.btn_mais->isVisibleTo(&t));

    // A members' category that maps to no system asks only the members' list.
    t.combo->setCurrentIndex(t.combo->findData(QStringLiteral("esq")));
    ASSERT_TRUE(espera(t));
    const auto ultimo = svc.servidor().pedidos("/membros/jogos").back();
    // The request carries the category's own id, here a string, while the other default category
    // has a number; both serve as item data in text form.
    EXPECT_EQ(ultimo.parametro("category"), "esq");
    EXPECT_EQ(nomes(t), (QStringList{"Estranho"}));
    EXPECT_EQ(t.contagem->text(), QStringLiteral("100 jogos"));
    EXPECT_TRUE(t.btn_mais->isVisibleTo(&t)) << "members' pages left";
}

TEST_F(PaginaCatalogo, ConsolesPropriosChegamComAPrimeiraPaginaOuAParte) {
    db::replace_games("snes", {entrada("Um.zip", "Um"), entrada("Dois.zip", "Dois")});
    db::replace_games("amiga", {entrada("Tres.zip", "Tres")});
    {
        // The whole catalogue: its consoles are in the combo once the first page is placed.
        TelaCatalogo t;
        // Each block has its own page, destroyed at the end of the block, so consoles already read
        // by one page cannot help the next. This first block does not wait for the combo: once
        // loading is over the consoles must be there.
        t.ao_entrar();
        ASSERT_TRUE(espera(t));
        EXPECT_GT(indice(t, QStringLiteral("console:snes")), 0);
        EXPECT_GT(indice(t, QStringLiteral("console:amiga")), 0);
    }
    {
        // The run that was to bring them is replaced before its first page.
        TelaCatalogo t;
        t.ao_entrar();
        t.busca->setText(QStringLiteral("Um"));
        // Nothing is awaited between entering and reloading, so the second run replaces the first
        // while it is under way. The consoles must still arrive, even though the search for "Um"
        // lists one game only.
        t.recarregar();
        ASSERT_TRUE(QTest::qWaitFor([&] { return indice(t, QStringLiteral("console:amiga")) > 0; }, 10000));
        ASSERT_TRUE(espera(t));
        EXPECT_EQ(nomes(t), (QStringList{"*Um"}));
    }
    {
        // A first run of one group lists only some games: the consoles are read apart.
        TelaCatalogo t;
        // The group is chosen before the first entry, so the page never has an unfiltered run.
        // Amiga must be missing from the combo because it is outside the group, while the SNES
        // item shows its count of 2.
        t.trocar_grupo(QStringLiteral("nintendo"));
        t.ao_entrar();
        ASSERT_TRUE(QTest::qWaitFor([&] { return indice(t, QStringLiteral("console:snes")) > 0; }, 10000));
        ASSERT_TRUE(espera(t));
        EXPECT_EQ(indice(t, QStringLiteral("console:amiga")), -1);
        EXPECT_TRUE(t.combo->itemText(indice(t, QStringLiteral("console:snes"))).endsWith(QStringLiteral("  (2)")));
        EXPECT_EQ(nomes(t), (QStringList{"*Dois", "*Um"}));
    }
}

TEST_F(PaginaCatalogo, TrocaDeAbaMantemACategoriaQueContinua) {
    TelaCatalogo t;
    entrar(t);
    t.combo->setCurrentIndex(t.combo->findData(QStringLiteral("7")));
    ASSERT_TRUE(espera(t));
    // Category 7 was announced with the playstation group, so it is still offered under this tab
    // and stays selected. Under the Xbox tab it no longer exists, and the combo falls back to its
    // first entry.
    t.abas[1]->click();  // PlayStation
    EXPECT_EQ(t.grupo(), QStringLiteral("playstation"));
    EXPECT_EQ(t.combo->currentData().toString(), QStringLiteral("7"));
    ASSERT_TRUE(espera(t));
    EXPECT_EQ(svc.servidor().pedidos("/membros/jogos").back().parametro("group"), "playstation");
    t.abas[2]->click();  // Xbox
    EXPECT_EQ(t.combo->currentIndex(), 0);
    EXPECT_EQ(t.combo->currentText(), QStringLiteral("Todas as categorias"));
    EXPECT_EQ(t.combo->findData(QStringLiteral("7")), -1);
}

TEST_F(PaginaCatalogo, ServicoForaDoArOuRespostaQueNaoEJson) {
    db::replace_games("snes", {entrada("Um.zip", "Um")});
    // Each failure must leave the own games on the page with the notice above them. A 503 is
    // recognised as a service error and its text stands alone; a page of HTML fails as JSON, and
    // that error gets the introductory sentence.
    svc.responder(teste::Rota{.status = 503, .corpo = "fora"});
    {
        TelaCatalogo t;
        t.ao_entrar();
        ASSERT_TRUE(espera(t));
        EXPECT_EQ(nomes(t), (QStringList{"*Um"}));
        EXPECT_TRUE(t.aviso->isVisibleTo(&t));
        EXPECT_FALSE(t.aviso->text().isEmpty());
        EXPECT_FALSE(t.aviso->text().startsWith(QStringLiteral("Lista da área"))) << "an ErroCatalogo shows as it is";
        EXPECT_EQ(t.contagem->text(), QStringLiteral("1 jogo"));
    }
    svc.responder(teste::Rota{.corpo = "<html>nada</html>"});
    TelaCatalogo t;
    t.ao_entrar();
    ASSERT_TRUE(espera(t));
    EXPECT_TRUE(t.aviso->text().startsWith(QStringLiteral("Lista da área de membros indisponível: "))) << t.aviso->text().toStdString();
    EXPECT_EQ(nomes(t), (QStringList{"*Um"}));
}

TEST_F(PaginaCatalogo, FalhaDoServicoNaLinguaDoJogador) {
    struct Volta {
        // The language is global to the process, so it is put back by a destructor: a failed
        // ASSERT returns early, and later tests compare Portuguese texts. Declared first, it runs
        // after the page of this scope is gone.
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    i18n::set_language("en");
    svc.responder(teste::Rota{.status = 503, .corpo = "fora"});
    {
        TelaCatalogo t;
        t.ao_entrar();
        ASSERT_TRUE(espera(t));
        EXPECT_EQ(t.aviso->text(), QStringLiteral("The server answered with error 503. Try again in a few minutes."));
    }
    // This is valid JSON with the wrong type in one field, so it fails after parsing; both the
    // introduction and the detail must come out translated.
    svc.responder(teste::json({{"games", nullptr}}));
    TelaCatalogo t;
    t.ao_entrar();
    ASSERT_TRUE(espera(t));
    EXPECT_EQ(t.aviso->text(), QStringLiteral("Members' area list unavailable: the answer's field games is not a list"));
}

TEST_F(PaginaCatalogo, ContagemComMilharENenhumJogo) {
    svc.jogos(pagina(json::array({jogo_membro("1", "Um")}), 1, 30, 1234));
    TelaCatalogo t;
    t.ao_entrar();
    ASSERT_TRUE(espera(t));
    // The total of 1234 is written with a dot for thousands, although a single card is shown.
    EXPECT_EQ(t.contagem->text(), QStringLiteral("1.234 jogos"));
    svc.jogos(pagina(json::array(), 1, 1, 0));
    t.busca->setText(QStringLiteral("nada"));
    // Setting the text alone is not what the test relies on: Return in the search field starts the
    // new run, and the last request must carry the text as q.
    QTest::keyClick(t.busca, Qt::Key_Return);
    ASSERT_TRUE(espera(t));
    EXPECT_EQ(t.contagem->text(), QStringLiteral("0 jogos"));
    EXPECT_EQ(t.aviso->text(), QStringLiteral("Nenhum jogo encontrado com esses filtros."));
    EXPECT_EQ(svc.servidor().pedidos("/membros/jogos").back().parametro("q"), "nada");
}

TEST_F(PaginaCatalogo, RespostaDeRodadaAntigaNaoMudaNada) {
    // Atomic because the handler counts requests while the test reads the number in its own
    // waiting loop.
    std::atomic<int> n{0};
    svc.servidor().rota("/membros/jogos", teste::Gerador([&n](const teste::PedidoRecebido&) {
                            auto r = teste::json(++n == 1 ? pagina(json::array({jogo_membro("1", "Velho")}), 1, 1, 1)
                                                           : pagina(json::array({jogo_membro("2", "Novo")}), 1, 1, 1));
                            // Only the first answer is held back, by 800 ms, so the reload's
                            // answer overtakes it and the old one comes in last.
                            if (n == 1) r.espera_antes_cabecalhos = std::chrono::milliseconds(800);
                            return r;
                        }));
    TelaCatalogo t;
    t.ao_entrar();
    // The reload goes out once the first run's request is at the server (and held there), so
    // the two requests reach it in this order however slow the machine is.
    ASSERT_TRUE(QTest::qWaitFor([&n] { return n.load() >= 1; }, 10000));
    t.recarregar();
    ASSERT_TRUE(espera(t));
    // Longer than the 800 ms of the delay. Without this wait the test would end before the late
    // answer had a chance to replace "Novo" with "Velho".
    QTest::qWait(1200);  // the old answer arrives meanwhile
    EXPECT_EQ(nomes(t), (QStringList{"Novo"}));
    EXPECT_FALSE(t.carregando());
}

TEST_F(PaginaCatalogo, FimDeInstalacaoNoRotuloSoSemOverlay) {
    svc.jogos(pagina(json::array({jogo_membro("9", "Meu Jogo")}), 1, 1, 1));
    QWidget janela;
    janela.resize(1180, 740);
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    t->resize(1180, 740);
    janela.show();
    t->ao_entrar();
    ASSERT_TRUE(espera(*t));
    // The manager's signal is emitted by hand, with no download behind it, and the label is read
    // on the next line: the page has to react within the emit itself. Id 9 is on the page, so the
    // message can use its name.
    emit gerenciador().terminou(QStringLiteral("9"), QStringLiteral("/x"), nullptr);
    EXPECT_EQ(t->contagem->text(), QStringLiteral("Meu Jogo foi instalado. Clique na capa para jogar."));
    // No card has this id, so the message falls back to "O jogo", followed by the exception's own
    // text.
    emit gerenciador().terminou(QStringLiteral("404"), std::nullopt,
                                std::make_exception_ptr(std::runtime_error("Falhou o disco")));
    EXPECT_EQ(t->contagem->text(), QStringLiteral("O jogo: Falhou o disco"));
    // The message is temporary: the label returns to the game count by itself.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->contagem->text() == QStringLiteral("1 jogo"); }, 9000));

    // With an overlay open over the page the same signal must leave the label alone.
    auto* s = new Sobreposicao(t);
    s->abrir();
    emit gerenciador().terminou(QStringLiteral("9"), QStringLiteral("/x"), nullptr);
    EXPECT_EQ(t->contagem->text(), QStringLiteral("1 jogo"));
}

// A gamelist rewritten while the page shows its console is parsed on a worker: the refresh
// returns before the new cover is known, and the card takes it when the worker ends.
TEST_F(PaginaCatalogo, GamelistReescritaLidaForaDaInterface) {
    db::replace_games("windows", {entrada("Um.zip", "Um")});
    QWidget janela;
    janela.resize(1180, 740);
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    t->resize(1180, 740);
    janela.show();
    t->ao_entrar();
    ASSERT_TRUE(espera(*t));
    // Own cards are found by system and file name, not by title. The QPointer turns null should a
    // refresh delete the card, and the wait further down checks that before each read.
    QPointer<CartaoTAVIX> um = t->cards_tavix().at({"windows", "Um.zip"});
    ASSERT_TRUE(um);
    ASSERT_FALSE(um->jogo().capa);

    const fs::path pasta = paths::system_dir("windows");
    // Not a real image: the test follows the path into the card's data and never needs the picture
    // to decode.
    teste::escrever_arquivo(pasta / "capa-um.png", "png");
    // The entry has to name the file as it lies in the system's folder, hence fake_rom_name()
    // instead of the catalogue's own file name. The image path is relative to that folder, and the
    // card must receive it as a full path.
    teste::escrever_arquivo(pasta / "gamelist.xml",
                            "<?xml version=\"1.0\"?>\n<gameList>\n <game>\n  <path>./" +
                                fakeroms::fake_rom_name("windows", "Um.zip") +
                                "</path>\n  <name>Um</name>\n  <image>./capa-um.png</image>\n </game>\n</gameList>\n");
    t->atualizar_estados();
    EXPECT_FALSE(um->jogo().capa) << "the gamelist was parsed on the GUI thread";
    ASSERT_TRUE(QTest::qWaitFor([&] { return um && um->jogo().capa; }, 5000));
    EXPECT_EQ(*um->jogo().capa, (pasta / "capa-um.png").string());
}

TEST_F(PaginaCatalogo, AtualizacaoDosCartoesProprios) {
    db::replace_games("windows", {entrada("Um.zip", "Um"), entrada("Dois.zip", "Dois")});
    // The page needs a visible window here, since its state timer is active only while it is
    // shown. The test calls atualizar_estados() itself and so does not wait for a tick.
    QWidget janela;
    janela.resize(1180, 740);
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    t->resize(1180, 740);
    janela.show();
    t->ao_entrar();
    ASSERT_TRUE(espera(*t));
    ASSERT_EQ(t->cards_tavix().size(), 2u);
    EXPECT_TRUE(t->timer_estados->isActive());
    QPointer<CartaoTAVIX> um = t->cards_tavix().at({"windows", "Um.zip"});
    ASSERT_TRUE(um);

    // A live job in the store: the card turns to "Baixando…".
    jobs::begin("windows", "Um.zip", 100);
    t->atualizar_estados();
    EXPECT_TRUE(um->jogo().baixando);

    // An open overlay follows its game's state.
    um->acionar();
    ASSERT_TRUE(t->dialogo_tavix());
    EXPECT_TRUE(t->dialogo_tavix()->jogo().baixando);
    jobs::cancel("windows", "Um.zip");
    t->atualizar_estados();
    EXPECT_FALSE(um->jogo().baixando);
    EXPECT_FALSE(t->dialogo_tavix()->jogo().baixando);
    ASSERT_TRUE(t->dialogo_tavix()->primario());
    t->dialogo_tavix()->fechar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->dialogo_tavix() == nullptr; }, 3000));

    // A game a sync removed: the page reloads at the next tick.
    const int pedido = t->pedido();
    db::replace_games("windows", {entrada("Dois.zip", "Dois")});
    t->atualizar_estados();
    EXPECT_EQ(t->pedido(), pedido + 1);
    ASSERT_TRUE(espera(*t));
    EXPECT_EQ(nomes(*t), (QStringList{"*Dois"}));

    // Hidden: the timer stops.
    t->hide();
    // Checked right after hide(), so the timer has to stop in the hide itself and not at its next
    // tick.
    EXPECT_FALSE(t->timer_estados->isActive());
}


TEST_F(PaginaCatalogo, CapturaDaPaginaNaJanela) {
    std::vector<json> jogos;
    for (int i = 0; i < 12; ++i) jogos.push_back(jogo_membro(std::to_string(i), "Membro " + std::to_string(i)));
    paginas_membros({pagina(jogos, 1, 3, 120)});
    db::replace_games("snes", {entrada("Um.zip", "Aventura"), entrada("Dois.zip", "Corrida"),
                               entrada("Tres.zip", "Luta")});
    Janela janela(QStringLiteral("v0"));
    janela.resize(Janela::LARGURA, Janela::ALTURA);
    auto* t = new TelaCatalogo;
    janela.registrar(QStringLiteral("catalogo"), t);
    janela.show();
    janela.mostrar(QStringLiteral("catalogo"));
    ASSERT_TRUE(espera(*t));
    // 120 announced by the members' service plus 3 own games. The grid holds 15 cards, the 12
    // members' games of the first page and the same 3 own ones.
    EXPECT_EQ(t->contagem->text(), QStringLiteral("123 jogos"));
    EXPECT_EQ(t->grade->itens().size(), 15);
    QTest::qWait(600);
    teste::salvar_captura(&janela, QStringLiteral("pagina_catalogo"));
}

// Only the header and the timers exist until the first entry or the first show; before it,
// neither a reload nor an install's end touches anything.
TEST_F(PaginaCatalogo, PartePesadaSoNaPrimeiraEntradaOuExibicao) {
    {
        TelaCatalogo t;
        EXPECT_FALSE(t.montada());
        EXPECT_EQ(t.grade, nullptr);
        EXPECT_TRUE(t.findChildren<QScrollArea*>().isEmpty());
        EXPECT_TRUE(t.findChildren<QComboBox*>().isEmpty());
        EXPECT_TRUE(t.abas.empty());
        ASSERT_NE(t.timer_estados, nullptr);
        // Neither call may build the page or reach the server. The wait that follows gives a stray
        // request time to arrive before the empty list is checked.
        t.recarregar();
        emit gerenciador().terminou(QStringLiteral("9"), std::nullopt, nullptr);
        QTest::qWait(200);
        EXPECT_TRUE(svc.servidor().pedidos("/membros/jogos").empty()) << "nothing asked before the first entry";

        t.ao_entrar();
        EXPECT_TRUE(t.montada());
        EXPECT_EQ(t.findChildren<GradeCatalogo*>().size(), 1);
        // One tab for each entry in the group table, with the first one checked from the start.
        EXPECT_EQ(t.abas.size(), std::size(catalogo_membros::GRUPOS));
        EXPECT_TRUE(t.abas.front()->isChecked());
        ASSERT_TRUE(espera(t));
        t.ao_entrar();  // a later entry makes nothing again
        EXPECT_EQ(t.findChildren<GradeCatalogo*>().size(), 1);
    }
    // Shown without an entry hook (a test window, a direct show): made then, nothing loaded.
    QWidget janela;
    // No ao_entrar() in this part: showing the parent window is what builds the page, and that
    // alone must not start a run.
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    janela.show();
    EXPECT_TRUE(t->montada());
    EXPECT_FALSE(t->carregando());
}

// A page of 42 members' games per request, `paginas` pages; page n answers games n*100+i.
void membros_paginados(teste::MembrosFalso& svc, int paginas, std::atomic<int>* falhas_pagina_2 = nullptr) {
    // The handler keeps the pointer and not the number, so the counter passed in has to stay alive
    // for as long as requests may come.
    svc.servidor().rota("/membros/jogos", teste::Gerador([paginas, falhas_pagina_2](const teste::PedidoRecebido& p) {
                            const int n = std::stoi(p.parametro("page").value_or("1"));
                            // The order of the conditions matters: only requests for page 2 lower
                            // the counter. Starting from 1, the first one sees 1 and fails, the
                            // second sees 0 and is served; the value then goes on below zero with
                            // no effect.
                            if (n == 2 && falhas_pagina_2 && falhas_pagina_2->fetch_sub(1) > 0)
                                return teste::Rota{.status = 503, .corpo = "fora"};
                            json jogos = json::array();
                            // Page 1 gives "Jogo 100" to "Jogo 141" and page 2 "Jogo 200" to "Jogo
                            // 241". All names have three digits, so alphabetical order and page
                            // order agree and the expected lists are easy to build.
                            for (int i = 0; i < 42; ++i)
                                jogos.push_back(jogo_membro(std::to_string(n * 100 + i), "Jogo " + std::to_string(n * 100 + i)));
                            return teste::json(pagina(jogos, n, paginas, 42 * paginas));
                        }));
}

// Counts what reached the server, which is how the tests tell a page placed from memory from one
// asked for again. A request without a page parameter matches no number.
std::size_t pedidos_da_pagina(teste::MembrosFalso& svc, int n) {
    std::size_t r = 0;
    for (const auto& p : svc.servidor().pedidos("/membros/jogos"))
        if (p.parametro("page") == std::to_string(n)) ++r;
    return r;
}

// Shown, the page reads the next page ahead before the end of the scroll range is reached;
// reaching it places that page at once, with the same cards in the same order, and the page
// after is read ahead in turn.
TEST_F(PaginaCatalogo, PaginaSeguinteLidaAntesDoFimDaRolagem) {
    membros_paginados(svc, 3);
    QWidget janela;
    janela.resize(1180, 740);
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    t->resize(1180, 740);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    t->ao_entrar();
    ASSERT_TRUE(espera(*t));
    // adiantada() turns true when the next page has been received and is being held; adiantando(),
    // used further down, is true while its request is under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->adiantada(); }, 10000));
    QScrollBar* barra = t->area->verticalScrollBar();
    EXPECT_EQ(barra->value(), 0);
    EXPECT_EQ(pedidos_da_pagina(svc, 2), 1u) << "asked with the first page still at the top";
    EXPECT_EQ(t->grade->itens().size(), 42) << "kept, not placed";
    EXPECT_TRUE(t->btn_mais->isVisibleTo(t));

    // The layout may still be growing. The range has to exceed the margin, otherwise the top of
    // the page would already count as near the end and the jump would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return barra->maximum() > MARGEM_ROLAGEM_TESTE; }, 5000));
    // The scroll bar reports its new value within this call, and the held page must be placed in
    // that same step: 84 cards with no event loop in between.
    barra->setValue(barra->maximum());
    EXPECT_EQ(t->grade->itens().size(), 84) << "placed at once";
    EXPECT_FALSE(t->carregando());
    QStringList esperado;
    for (int n : {1, 2})
        for (int i = 0; i < 42; ++i) esperado << QStringLiteral("Jogo %1").arg(n * 100 + i);
    EXPECT_EQ(nomes(*t), esperado);
    EXPECT_EQ(t->contagem->text(), QStringLiteral("126 jogos"));
    // Still one request for page 2: the cards came from the held answer. Placing it frees the
    // slot, and page 3 is then asked for in turn.
    EXPECT_EQ(pedidos_da_pagina(svc, 2), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->adiantada(); }, 10000));
    EXPECT_EQ(pedidos_da_pagina(svc, 3), 1u);

    // "Carregar mais" takes the page read ahead too; nothing is left to read after the last.
    t->btn_mais->click();
    // 3 pages of 42 games. The held third page is placed during the click, and with no page left
    // the button goes away.
    EXPECT_EQ(t->grade->itens().size(), 126);
    EXPECT_FALSE(t->btn_mais->isVisibleTo(t));
    QTest::qWait(200);
    EXPECT_FALSE(t->adiantando());
    // The server would answer a fourth page if asked, so zero requests show that the page itself
    // respects the announced number of pages.
    EXPECT_EQ(pedidos_da_pagina(svc, 4), 0u);

    // A new run forgets what the old one read ahead.
    t->recarregar();
    ASSERT_TRUE(espera(*t));
    EXPECT_EQ(t->grade->itens().size(), 42);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->adiantada(); }, 10000));
    // Two over the whole test, one for each run: the reload threw away the earlier answers and
    // read page 2 again.
    EXPECT_EQ(pedidos_da_pagina(svc, 2), 2u);
}

// A page read ahead that failed is not kept: asked for, it is asked again and placed; the
// members' side stays open.
TEST_F(PaginaCatalogo, PaginaAdiantadaQueFalhouEPedidaDeNovo) {
    // One failure: the read-ahead gets the 503, and the later request for the same page succeeds.
    std::atomic<int> falhas{1};
    membros_paginados(svc, 3, &falhas);
    QWidget janela;
    janela.resize(1180, 740);
    auto* t = new TelaCatalogo;
    t->setParent(&janela);
    t->resize(1180, 740);
    janela.show();
    t->ao_entrar();
    ASSERT_TRUE(espera(*t));
    // Both conditions are needed: the request must have reached the server, and the page must have
    // dealt with its failure. Before the request goes out, adiantando() may be false as well.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pedidos_da_pagina(svc, 2) == 1 && !t->adiantando(); }, 10000));
    EXPECT_FALSE(t->adiantada());
    t->proxima_pagina();
    ASSERT_TRUE(espera(*t));
    EXPECT_EQ(pedidos_da_pagina(svc, 2), 2u);
    EXPECT_EQ(t->grade->itens().size(), 84);
    // A failed read-ahead stays silent, because the player had not asked for that page yet.
    EXPECT_FALSE(t->aviso->isVisibleTo(t)) << t->aviso->text().toStdString();
    EXPECT_TRUE(t->btn_mais->isVisibleTo(t));
}

// ---- Members' game overlay ----

cm_jogo_t membro(const std::string& id, const std::string& nome, std::vector<std::string> urls,
               std::optional<std::string> tamanho = "1,0 GB") {
    // Each address becomes one link, and each link one server button in the overlay. Passing no
    // size makes the overlay ask the server for it, while the default label lets it fill the space
    // panel at once.
    cm_jogo_t j;
    j.id = id;
    j.nome = nome;
    j.categoria = "PlayStation 1";
    j.tamanho = tamanho;
    for (auto& u : urls) j.links.push_back({u, std::nullopt, std::nullopt});
    return j;
}

// Widgets taken out of the actions are hidden before their deletion: skip them.
bool saiu(const QWidget* w) { return w->testAttribute(Qt::WA_WState_ExplicitShowHide) && w->isHidden(); }
// Works on overlays that were never opened as well. A new widget counts as hidden until it is
// shown, so isHidden() alone would drop everything; saiu() also demands that the hiding was
// explicit.
QStringList textos(QWidget* w) {
    QStringList r;
    for (QLabel* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty() && !saiu(l)) r << l->text();
    return r;
}
// Button texts in the order in which findChildren() meets them. Comparing the whole list also
// proves that no other button is left.
QStringList botoes(QWidget* w) {
    QStringList r;
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (!saiu(b)) r << b->text();
    return r;
}

// Adds a visible window for the overlays to the page fixture's service and temporary install. The
// tests construct DialogoJogoMembro directly, with no catalogue page involved.
class OverlayMembros : public PaginaCatalogo {
protected:
    void SetUp() override {
        PaginaCatalogo::SetUp();
        janela.resize(1180, 740);
        janela.show();
    }
    // Without SDL nobody is asked for a controller: downloads start at once.
    void sem_sdl() {
        // Copies the current locations and changes just the library path to a file that does not
        // exist, so loading SDL fails and the rest stays as the fixture set it. It has to be
        // called before the overlay's button is pressed.
        controles::Locais l = controles::locais();
        l.SDL_DLL = raiz() / "nao-existe" / "libSDL2.so";
        controles::detail::fixar_locais(l);
    }
    std::string url(const std::string& caminho) { return svc.servidor().url(caminho); }
    QWidget janela;
};

TEST_F(OverlayMembros, UmLinkDoisLinksEPainelDeEspaco) {
    sem_sdl();
    svc.servidor().rota("/a.iso", teste::Rota{.tamanho_sintetico = 3000});
    auto* d = new DialogoJogoMembro(&janela, membro("1", "Um", {url("/a.iso")}));
    d->abrir();
    // The size label parses: the whole panel before the server answers.
    EXPECT_TRUE(textos(d->acoes()).contains(QStringLiteral("O TAVIX baixa, instala e deixa o jogo pronto.")));
    EXPECT_TRUE(textos(d->acoes()).contains(QStringLiteral("Espaço necessário")));
    ASSERT_EQ(d->botoes_download().size(), 1u);
    EXPECT_EQ(d->botoes_download()[0]->text(), QStringLiteral("Baixar e instalar"));
    EXPECT_EQ(d->botoes_download()[0]->objectName(), QStringLiteral("primario"));
    EXPECT_TRUE(d->botoes_download()[0]->isEnabled());
    EXPECT_EQ(d->itens_legenda(), (ItensLegenda{{"a", "Baixar e instalar"}, {"b", "Fechar"}}));
    QTest::qWait(400);
    teste::salvar_captura(&janela, QStringLiteral("overlay_membros_instalavel"));
    d->close();

    // This one is never opened: texts and buttons are there from construction on. Two links mean a
    // choice, so each button names its server and only the first is styled as primary.
    auto* d2 = new DialogoJogoMembro(&janela, membro("2", "Dois", {url("/a.iso"), url("/b.iso")}));
    ASSERT_EQ(d2->botoes_download().size(), 2u);
    EXPECT_EQ(d2->botoes_download()[0]->text(), QStringLiteral("Baixar e instalar — Servidor 1"));
    EXPECT_EQ(d2->botoes_download()[1]->text(), QStringLiteral("Baixar e instalar — Servidor 2"));
    EXPECT_EQ(d2->botoes_download()[0]->objectName(), QStringLiteral("primario"));
    EXPECT_NE(d2->botoes_download()[1]->objectName(), QStringLiteral("primario"));
    EXPECT_TRUE(textos(d2->acoes()).join(u'|').contains(QStringLiteral("Escolha o servidor: é o mesmo arquivo em lugares diferentes.")));
    d2->close();

    // No size label: asking, then the server's size or nothing.
    auto* d3 = new DialogoJogoMembro(&janela, membro("3", "Tres", {url("/a.iso")}, std::nullopt));
    // Without a size label the overlay first says that it is asking. The route for /a.iso exists,
    // so the answer brings a size and the space panel replaces that text.
    d3->abrir();
    EXPECT_TRUE(textos(d3->acoes()).contains(QStringLiteral("consultando o servidor…")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return textos(d3->acoes()).contains(QStringLiteral("Espaço necessário")); }, 10000))
        << textos(d3->acoes()).join(u'|').toStdString();
    d3->close();
    // No route was set for this path, so the server gives no size. The overlay must say so and
    // still let the player download.
    auto* d4 = new DialogoJogoMembro(&janela, membro("4", "Quatro", {url("/sumiu.iso")}, std::nullopt));
    d4->abrir();
    ASSERT_TRUE(QTest::qWaitFor([&] { return textos(d4->acoes()).contains(QStringLiteral("o servidor não informou")); }, 10000))
        << textos(d4->acoes()).join(u'|').toStdString();
    EXPECT_TRUE(d4->botoes_download()[0]->isEnabled()) << "an unknown size never blocks";
    d4->close();
}

TEST_F(OverlayMembros, SemEspacoNaoCabe) {
    sem_sdl();
    // A size far beyond an ordinary disk, so the result does not depend on the machine. It comes
    // from the label alone, and the panel is complete without asking the server or opening the
    // overlay.
    auto* d = new DialogoJogoMembro(&janela, membro("1", "Enorme", {url("/a.iso")}, "900000 GB"));
    const QStringList t = textos(d->acoes());
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const QString& s) { return s.endsWith(QStringLiteral(" · não cabe")); }))
        << t.join(u'|').toStdString();
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const QString& s) {
        return s.startsWith(QStringLiteral("Falta espaço: libere cerca de ")) && s.endsWith(QStringLiteral(" antes de baixar."));
    })) << t.join(u'|').toStdString();
    ASSERT_EQ(d->botoes_download().size(), 1u);
    // The button stays visible but disabled, and the controller follows it: the legend drops A,
    // and pressing it is reported as unhandled.
    EXPECT_FALSE(d->botoes_download()[0]->isEnabled());
    EXPECT_EQ(d->itens_legenda(), (ItensLegenda{{"b", "Fechar"}}));
    EXPECT_FALSE(d->ao_botao_controle(QStringLiteral("a")));
    d->close();
}

TEST_F(OverlayMembros, FilaPausaCancelamentoEErroComOfertaDeNovo) {
    sem_sdl();
    for (const char* c : {"/a.iso", "/b.iso", "/c.iso"})
        svc.servidor().rota(c, teste::Rota{.tamanho_sintetico = 8000000, .bloco = 16384, .bytes_por_segundo = 200000});
    const auto a = membro("10", "A", {url("/a.iso")});
    const auto b = membro("11", "B", {url("/b.iso")});
    const auto c = membro("12", "C", {url("/c.iso")});
    auto& g = gerenciador();
    g.iniciar(a);
    g.iniciar(b);
    auto* dc = new DialogoJogoMembro(&janela, c);
    dc->abrir();
    QTest::mouseClick(dc->botoes_download()[0], Qt::LeftButton);
    // The two running downloads leave no free place, so the third game has to queue. It can be
    // cancelled there but not paused, hence the single button and the shorter legend.
    ASSERT_TRUE(g.na_fila(QStringLiteral("12")));
    EXPECT_EQ(botoes(dc->acoes()), (QStringList{QStringLiteral("Cancelar")}));
    EXPECT_EQ(dc->itens_legenda(), (ItensLegenda{{"y", "Cancelar"}, {"b", "Fechar"}}));
    // X is taken as handled although it changes nothing: a queued job is neither paused nor moved.
    EXPECT_TRUE(dc->ao_botao_controle(QStringLiteral("x")));
    EXPECT_FALSE(g.pausado(QStringLiteral("12")));
    EXPECT_TRUE(g.na_fila(QStringLiteral("12")));

    // A running job: X pauses, Y cancels (logged with its origin); then no button, only B.
    auto* da = new DialogoJogoMembro(&janela, a);
    da->abrir();
    // The job was started before this overlay existed, so the overlay picks up its state from the
    // manager; the pause button shows up once the download is really running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return botoes(da->acoes()).contains(QStringLiteral("Pausar")); }, 5000));
    QTest::qWait(800);  // past the rebuilt card's fade
    teste::salvar_captura(&janela, QStringLiteral("overlay_membros_progresso"));
    EXPECT_TRUE(da->ao_botao_controle(QStringLiteral("x")));
    EXPECT_TRUE(g.pausado(QStringLiteral("10")));
    EXPECT_EQ(botoes(da->acoes()), (QStringList{QStringLiteral("Continuar"), QStringLiteral("Cancelar")}));
    EXPECT_EQ(da->itens_legenda(), (ItensLegenda{{"y", "Cancelar"}, {"x", "Continuar"}, {"b", "Fechar"}}));
    EXPECT_TRUE(da->ao_botao_controle(QStringLiteral("y")));
    // The request is registered at once, but the job is still winding down. In that gap neither
    // pausing nor a second cancel makes sense, so all buttons disappear until it ends.
    EXPECT_TRUE(g.cancelando(QStringLiteral("10")));
    EXPECT_TRUE(botoes(da->acoes()).isEmpty());
    EXPECT_EQ(da->itens_legenda(), (ItensLegenda{{"b", "Fechar"}}));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("origem: botão △ (Y) do controle"), std::string::npos);

    // The cancellation ends the job: its message, and the offer again below it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !g.andamento(QStringLiteral("10")); }, 15000));
    // The manager and the overlay are awaited separately, since the overlay rebuilds its actions
    // only after it hears that the job is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !da->botoes_download().empty(); }, 5000));
    EXPECT_TRUE(textos(da->acoes()).contains(QString::fromUtf8(texto_do_erro(g.erro(QStringLiteral("10"))).toUtf8())));
    EXPECT_EQ(da->botoes_download()[0]->text(), QStringLiteral("Baixar e instalar"));

    // An error and an installed record: the error, then the play view.
    std::map<QString, std::optional<instalar_membros::Registro>> registro;
    // Job 10 still has its cancellation error, and this record now marks the same game as
    // installed. Both must be shown, the error first, and the play buttons must take the place of
    // the download offer.
    registro[QStringLiteral("10")] = instalar_membros::Registro{{"system", "psx"}, {"path", "/x/A.iso"}, {"name", "A"}};
    g.lembrar_instalados(registro);
    auto* di = new DialogoJogoMembro(&janela, a);
    const QStringList t = textos(di->acoes());
    ASSERT_GE(t.size(), 2);
    EXPECT_EQ(t[0], texto_do_erro(g.erro(QStringLiteral("10"))));
    EXPECT_EQ(t[1], QStringLiteral("Instalado e pronto para jogar."));
    EXPECT_EQ(botoes(di->acoes()), (QStringList{QStringLiteral("Jogar"), QStringLiteral("Abrir pasta do jogo")}));
    di->close();
    // The manager is shared by the tests of the process, so the two slow downloads are cancelled
    // here instead of running on into the next one.
    g.cancelar(QStringLiteral("11"));
    g.cancelar(QStringLiteral("12"));
}

TEST_F(OverlayMembros, ControlePedidoAntesDoDownload) {
    // A precondition, not the subject: the connect step appears only while a controller is to be
    // asked for, so sem_sdl() must not be called in this test.
    ASSERT_TRUE(legenda_controle::pedir_controle());
    svc.servidor().rota("/a.iso", teste::Rota{.tamanho_sintetico = 8000000, .bytes_por_segundo = 200000});
    const auto j = membro("20", "Vinte", {url("/a.iso")});
    QPointer<DialogoJogoMembro> d = new DialogoJogoMembro(&janela, j);
    d->abrir();
    // The click leads to the connect step instead of a download. The overlay closes itself and is
    // deleted, which is why it is held in a QPointer.
    QTest::mouseClick(d->botoes_download()[0], Qt::LeftButton);
    EXPECT_FALSE(gerenciador().andamento(QStringLiteral("20"))) << "nothing starts before the connect step";
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 3000));
    QPointer<DialogoConectarControle> conecte = janela.findChild<DialogoConectarControle*>();
    ASSERT_TRUE(conecte);
    EXPECT_TRUE(conecte->baixar());
    // Going on without a controller must start the download chosen before; the player does not
    // press the download button a second time.
    QTest::mouseClick(conecte->btn_sem_controle, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return gerenciador().andamento(QStringLiteral("20")).has_value(); }, 3000));
    // A new overlay for the game has to come back after the connect step. Visibility is checked,
    // since an overlay that is merely a child of the window proves nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* n : janela.findChildren<DialogoJogoMembro*>())
            if (n->isVisible()) return true;
        return false;
    }, 3000));
    // The download would last about 40 s and belongs to the shared manager, so it is cancelled
    // before the next test.
    gerenciador().cancelar(QStringLiteral("20"));
}

}  // namespace
}  // namespace tavix::ui
