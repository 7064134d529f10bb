// qpa: offscreen
// The sync page against the loopback link proxy: real listings, the store and the disk of a
// temporary install.
#include "ui_qt/tela_sync.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/sync.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;
using namespace std::chrono_literals;

namespace {

// Compared word for word after a second action is tried during a running job: such an action must
// replace the status with this text and start nothing.
const QString OCUPADO = QStringLiteral("Aguarde a sincronização em andamento terminar.");
// What is missing and what to do: the file that comes with the install, and its folder.
QString sem_proxy() {
    // DATA_DIR is read at each call, after the fixture's SetUp has run. A namespace constant like
    // OCUPADO would read it during static initialisation, before any test has started.
    return QStringLiteral("Proxy não configurado. Falta o arquivo de configuração do servidor, o tavix_bootstrap.json "
                          "que vem com o seu TAVIX. Copie-o para a pasta %1 e tente de novo.")
        .arg(QString::fromStdString(tavix::paths::DATA_DIR.string()));
}

// Builds a listing of n games numbered from 1000 + inicio: jogos("Ps2", 117, 1) gives "Ps2 1001"
// to "Ps2 1117". The offset lets a test drop the first game of an earlier listing or append new
// ones without repeating a name.
nlohmann::json jogos(const std::string& prefixo, int n, int inicio = 0) {
    nlohmann::json l = nlohmann::json::array();
    for (int i = inicio; i < inicio + n; ++i) {
        const std::string nome = prefixo + " " + std::to_string(1000 + i);
        l.push_back(teste::jogo(nome + ".zip", nome, 100 + i));
    }
    return l;
}

// Tests start without a server or configuration file; those that need them call com_catalogo()
// first. The rest must leave cat alone, since it is null until then.
class TelaSyncTeste : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        // gtest calls the most derived SetUp, so the base one has to be called by hand, or the
        // temporary install would not be prepared.
        InstalacaoTemporaria::SetUp();
        // The theme goes on the whole application, so the tests see themed colours; the search for
        // red pixels in the status label depends on it.
        ui::theme::aplicar(*qApp);
    }
    // Creating the fake catalogue also puts the bootstrap file in place, so from here on the page
    // counts as configured. Calling it halfway through a test plays the part of the player copying
    // the file.
    void com_catalogo() { cat = std::make_unique<teste::CatalogoFalso>(); }
    // The tone is a dynamic property on the label. A label without one gives an empty string,
    // which fails a comparison with "ok" or "erro" instead of crashing.
    static QString tom(QLabel* l) { return l->property("tom").toString(); }
    // Runs the event loop until the page's job ends, for at most 30 seconds. The ASSERT returns
    // from this helper alone: after a timeout the calling test goes on, with a failure recorded
    // and the last status text printed.
    static void esperar_livre(ui::TelaSync& t) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !t.ocupado(); }, 30000)) << t.status->text().toStdString();
    }
    // Gives null when the page has no row for the id, so tests assert the result before using it
    // where the row's presence is in question. The ids passed in are plain ASCII, which fromLatin1
    // converts unchanged.
    static ui::LinhaSistema* linha(ui::TelaSync& t, const char* s) {
        const auto it = t.linhas().find(QString::fromLatin1(s));
        return it == t.linhas().end() ? nullptr : it->second;
    }
    // Looks for the folders that the bad names would create if joined to the games folder: "../x"
    // would land beside it, "a/b" would make "a" inside it, and "..x" is what "../x" becomes if
    // just the slash is dropped.
    static bool fora_da_pasta_de_roms_nada() {
        const fs::path roms = paths::roms_dir();
        return !fs::exists(roms.parent_path() / "x") && !fs::exists(roms / "a") && !fs::exists(roms / "..x");
    }
    // Reads the names from the store and not from the page, so a test can tell what was saved
    // apart from what is displayed. The set makes the comparison independent of order.
    static std::set<std::string> sistemas_da_loja() {
        std::set<std::string> r;
        for (const auto& s : db::all_systems()) r.insert(s.name);
        return r;
    }
    std::unique_ptr<teste::CatalogoFalso> cat;
};

}  // namespace

TEST(TelaSyncTexto, CorteContagemENomes) {
    // The cut counts characters, not UTF-8 bytes: two characters of "ação" are "aç", which take
    // three bytes. A byte limit of 2 would split the "ç".
    EXPECT_EQ(ui::detail::cortar(QStringLiteral("ação"), 2), QStringLiteral("aç"));
    // A character outside the basic plane is one code point.
    EXPECT_EQ(ui::detail::cortar(QString::fromUtf8("a\U0001F3AEb"), 2), QString::fromUtf8("a\U0001F3AE"));
    // A limit longer than the text returns it whole, with no padding or ellipsis.
    EXPECT_EQ(ui::detail::cortar(QStringLiteral("abc"), 160), QStringLiteral("abc"));
    // Digits are grouped in threes from the right with a dot, so 1234567 becomes 1.234.567, and a
    // number below a thousand gets no separator.
    EXPECT_EQ(ui::detail::milhar(1234567), QStringLiteral("1.234.567"));
    EXPECT_EQ(ui::detail::milhar(120), QStringLiteral("120"));
    // Eight names exceed the limit of six, so the expected text is the first six display names
    // joined by commas, in the order given, with an ellipsis right after the last.
    const std::vector<std::string> oito = {"ps2", "snes", "gba", "n64", "psx", "nes", "gb", "gbc"};
    QStringList seis;
    for (int i = 0; i < 6; ++i) seis << ui::bonito(QString::fromStdString(oito[static_cast<std::size_t>(i)]));
    EXPECT_EQ(ui::detail::seis_nomes(oito), seis.join(QStringLiteral(", ")) + QStringLiteral("…"));
    // With a single name there is neither comma nor ellipsis; the ellipsis marks names left out.
    EXPECT_EQ(ui::detail::seis_nomes({"ps2"}), ui::bonito(QStringLiteral("ps2")));
}

TEST(TelaSyncNomes, SoLetrasMinusculasDigitosESinais) {
    // Digits may come first, and the signs accepted here are underscore, plus and hyphen.
    for (const char* bom : {"ps2", "snes", "3do", "atari_2600", "c++", "neo-geo"}) EXPECT_TRUE(sync::nome_de_sistema_valido(bom)) << bom;
    // A system name becomes a folder name, so the empty string, both slashes and dots are refused.
    // Upper case, spaces and accented letters are refused as well.
    for (const char* ruim : {"", "../x", "a/b", "PS2", "..", "a b", "a\\b", "ção", "a.b"})
        EXPECT_FALSE(sync::nome_de_sistema_valido(ruim)) << ruim;
}

TEST_F(TelaSyncTeste, SemBootstrapCadaAcaoMostraOProxyEmErro) {
    // A precondition: with a configuration present, the actions below would start real jobs and
    // the checks right after each call would mean nothing.
    ASSERT_FALSE(proxy_client::is_configured());
    // The row goes into the store before ao_entrar() so that the page has something to update; the
    // fifth action needs it.
    db::upsert_system("snes", 0);
    ui::TelaSync t;
    t.ao_entrar();
    ASSERT_TRUE(linha(t, "snes"));
    // The five ways to start a job: the full list, the three buttons and a row of its own. Each
    // has to meet the same missing configuration notice.
    const std::vector<std::function<void()>> acoes = {
        [&] { t.buscar_lista(); },      [&] { t.btn_consoles->click(); }, [&] { t.btn_emuladores->click(); },
        [&] { t.btn_bios->click(); },   [&] { linha(t, "snes")->acionar(); }};
    for (std::size_t i = 0; i < acoes.size(); ++i) {
        SCOPED_TRACE(i);
        // Text and tone are reset to something else on each pass; otherwise the error left by the
        // previous action would satisfy the checks for this one.
        t.status->clear();
        ui::tom(t.status, QStringLiteral("ok"));
        acoes[i]();
        EXPECT_EQ(t.status->text(), sem_proxy());
        EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
        // The refusal comes before any job starts, so the page is already free and the bar hidden
        // with no wait here.
        EXPECT_FALSE(t.ocupado());
        EXPECT_TRUE(t.barra->isHidden());
    }
    // The row stays in its neutral state: a missing configuration is the page's problem and must
    // not mark the console as failed.
    EXPECT_EQ(linha(t, "snes")->estado(), QString());
}

TEST_F(TelaSyncTeste, InstalacaoNovaSemBootstrapDizOQueFaltaEmVermelho) {
    ui::TelaSync t;
    // The page is given a size and really shown, because the second half of the test looks at
    // painted pixels.
    t.resize(900, 600);
    t.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&t));
    t.ao_entrar();
    ASSERT_TRUE(t.vazio);
    // Before any click, the empty state already says which file is missing and where it goes.
    QLabel* dica = nullptr;
    // The hint is found by its text among all the page's labels, so the check holds wherever the
    // label sits. If none mentions the file, dica stays null and the assertion below stops the
    // test.
    for (QLabel* l : t.findChildren<QLabel*>())
        if (l->text().contains(QStringLiteral("tavix_bootstrap.json"))) dica = l;
    ASSERT_TRUE(dica);
    EXPECT_TRUE(dica->text().contains(QString::fromStdString(tavix::paths::DATA_DIR.string())));
    // Before any click the hint is a warning; the status turns to the error colour once an action
    // has actually been refused.
    EXPECT_EQ(tom(dica), QStringLiteral("aviso"));
    t.btn_lista->click();
    EXPECT_EQ(t.status->text(), sem_proxy());
    // The status is painted in the error colour, not in the grey of secondary text.
    QApplication::processEvents();
    const QImage img = t.status->grab().toImage();
    // Text edges are blended with the background, so no exact colour is expected. One pixel with
    // red above 200 and both other channels below 140 is enough; a grey has three equal channels
    // and cannot pass.
    bool vermelho = false;
    for (int y = 0; y < img.height() && !vermelho; ++y)
        for (int x = 0; x < img.width() && !vermelho; ++x) {
            const QColor c = teste::pixel(img, x, y);
            vermelho = c.red() > 200 && c.green() < 140 && c.blue() < 140;
        }
    EXPECT_TRUE(vermelho);
    teste::salvar_captura(&t, QStringLiteral("sync_sem_bootstrap"));
}

// The player copies the configuration file where the page asked: the next visit, and a fetch
// started without leaving the page, read it again; the page no longer says it is missing.
TEST_F(TelaSyncTeste, ArquivoCopiadoDepoisDoAvisoELidoNaVisitaENaBusca) {
    // The notice may not exist at all or may exist hidden; both count as "not missing". The null
    // check has to come first.
    auto falta = [](ui::TelaSync& t) { return t.aviso_configuracao && !t.aviso_configuracao->isHidden(); };
    {
        // This page lives in its own block, so it is destroyed before the second scenario builds a
        // fresh one.
        ui::TelaSync t;
        t.ao_entrar();
        ASSERT_TRUE(falta(t));
        EXPECT_TRUE(t.aviso_configuracao->text().contains(QStringLiteral("tavix_bootstrap.json")));
        t.btn_lista->click();
        EXPECT_EQ(t.status->text(), sem_proxy());
        com_catalogo();  // the file, where the page asked for it
        cat->console("snes", jogos("Snes", 2));
        t.ao_entrar();   // the player comes back to the page
        EXPECT_FALSE(falta(t));
        EXPECT_EQ(t.status->text(), QString()) << "the stale notice stays beside nothing new";
    }
    // Takes the file away while the fake server keeps running, which brings back the unconfigured
    // state for the new page.
    std::filesystem::remove(paths::BOOTSTRAP_FILE);
    ui::TelaSync t;
    t.ao_entrar();
    ASSERT_TRUE(falta(t));
    // Writes the file back with no new ao_entrar(), so the click alone has to notice it.
    cat->escrever_bootstrap();
    t.btn_lista->click();  // still on the page: the fetch reads the file
    EXPECT_FALSE(falta(t));
    EXPECT_TRUE(t.ocupado());
    esperar_livre(t);
    EXPECT_EQ(tom(t.status), QStringLiteral("ok")) << t.status->text().toStdString();
    EXPECT_EQ(sistemas_da_loja(), (std::set<std::string>{"snes"}));
}

// Seven consoles are offered and two are refused for their names, which leaves five. Their games
// add up to 3 + 4 + 2 + 1 + 2 = 12, the total in the final status.
TEST_F(TelaSyncTeste, InstalacaoNovaBuscaAListaInteiraConsoleAConsole) {
    com_catalogo();
    cat->console("snes", jogos("Snes", 3));
    cat->console("ps2", jogos("Ps2", 4));
    // Names that would become folders outside the games folder are never synced.
    cat->console("../x", jogos("Fuga", 1));
    cat->console("a/b", jogos("Fuga", 1));
    cat->console("gba", jogos("Gba", 2));
    cat->console("n64", jogos("N64", 1));
    cat->console("psx", jogos("Psx", 2));
    // The delay keeps the run on its second console long enough for the polling below to catch the
    // step text and to try other actions meanwhile.
    cat->demorar_console("ps2", 1500ms);

    ui::TelaSync t;
    t.ao_entrar();
    ASSERT_TRUE(t.vazio);
    EXPECT_EQ(t.vazio->text(), QStringLiteral("Este TAVIX ainda não tem a lista de jogos. Ela é buscada no servidor uma "
                                              "vez, console a console — leva alguns minutos e só precisa ser feita agora."));
    ASSERT_TRUE(t.btn_lista);
    EXPECT_EQ(t.btn_lista->text(), QStringLiteral("Buscar a lista de jogos"));
    EXPECT_TRUE(t.linhas().empty());

    t.btn_lista->click();
    EXPECT_TRUE(t.ocupado());
    EXPECT_FALSE(t.barra->isHidden());
    // Consoles are taken in the server's order, so ps2 is second, and the total is 5 because the
    // two bad names are removed before counting.
    const QString passo = QStringLiteral("PlayStation 2  (2 de 5)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.status->text() == passo; }, 10000)) << t.status->text().toStdString();
    // Progress is the step over the total as a percentage: 2 of 5 is 40.
    EXPECT_EQ(t.barra->value(), 40);
    // A second action while the list is built starts nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cat->pedidos_de_listagem("ps2") == 1; }, 10000));
    // Counted once the ps2 request has arrived and while its answer is still held back, so the
    // running job adds no request of its own before the second count.
    const auto pedidos_antes = cat->servidor().pedidos().size();
    t.btn_consoles->click();
    EXPECT_EQ(t.status->text(), OCUPADO);
    t.btn_bios->click();
    EXPECT_EQ(t.status->text(), OCUPADO);
    EXPECT_EQ(cat->servidor().pedidos().size(), pedidos_antes);

    esperar_livre(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("Lista pronta: 5 consoles, 12 jogos."));
    EXPECT_EQ(tom(t.status), QStringLiteral("ok"));
    EXPECT_TRUE(t.barra->isHidden());
    // The change from the empty state to the rows is completed by pending events, so the loop must
    // turn once before vazio and btn_lista are checked for null.
    QApplication::processEvents();
    EXPECT_FALSE(t.vazio);
    EXPECT_FALSE(t.btn_lista);
    ASSERT_EQ(t.linhas().size(), 5u);
    EXPECT_EQ(sistemas_da_loja(), (std::set<std::string>{"gba", "n64", "ps2", "psx", "snes"}));
    EXPECT_TRUE(fora_da_pasta_de_roms_nada());
    // Refusing the name after the download would not be enough: the server must not even be asked
    // for these listings.
    EXPECT_EQ(cat->pedidos_de_listagem("../x"), 0u);
    EXPECT_EQ(cat->pedidos_de_listagem("a/b"), 0u);
}

// A console whose listing never ends: the player leaves the page while the list is built
// and uses another one; the listing fails at its deadline, the other consoles are synced,
// and coming back shows the outcome with the console that failed.
TEST_F(TelaSyncTeste, ListagemSemFimDeixaSairDaPaginaETerminaNoPrazo) {
    // The deadline is a process-wide setting. The destructor puts the old value back even when an
    // ASSERT leaves the test early, so later tests do not inherit the short one.
    struct Restaurar {
        std::chrono::milliseconds prazo = proxy_client::detail::ajustes().prazo_da_listagem;
        ~Restaurar() { proxy_client::detail::ajustes().prazo_da_listagem = prazo; }
    } restaurar;
    // Three seconds is far below the 30 that esperar_livre() allows, so the endless listing ends
    // by its own deadline and not by the test's timeout.
    proxy_client::detail::ajustes().prazo_da_listagem = 3s;
    com_catalogo();
    cat->console("snes", jogos("Snes", 2));
    cat->console("gba", jogos("Gba", 2));
    cat->gotejar_console("gba");
    ::setenv("XDG_RUNTIME_DIR", raiz().c_str(), 1);
    ui::Janela j{QString()};
    auto* sync = new ui::TelaSync();
    auto* inicio = new ui::Pagina(QStringLiteral("Início"));
    j.registrar(QStringLiteral("sync"), sync);
    j.registrar(QStringLiteral("inicio"), inicio);
    j.mostrar(QStringLiteral("sync"));
    ASSERT_TRUE(sync->btn_lista);
    sync->btn_lista->click();
    // Waits until the endless listing has really been requested; leaving the page earlier would
    // not exercise the case.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cat->pedidos_de_listagem("gba") == 1; }, 10000));
    EXPECT_TRUE(sync->ocupado());

    j.mostrar(QStringLiteral("inicio"));
    EXPECT_EQ(j.secao_atual(), QStringLiteral("inicio"));
    // Changing section hides the page but does not stop its job, which goes on while another page
    // is on show.
    EXPECT_TRUE(sync->ocupado());
    esperar_livre(*sync);
    j.mostrar(QStringLiteral("sync"));
    EXPECT_EQ(j.secao_atual(), QStringLiteral("sync"));
    // The outcome survives re-entering the page. The noun keeps its plural even for one, so "1
    // consoles" is the expected text.
    EXPECT_EQ(sync->status->text(), QStringLiteral("Lista pronta: 1 consoles, 2 jogos. Faltaram: ") + ui::bonito(QStringLiteral("gba")));
    EXPECT_EQ(sistemas_da_loja(), (std::set<std::string>{"snes"}));
}

TEST_F(TelaSyncTeste, ListaComConsoleQueFalhouNomeiaOQueFaltou) {
    com_catalogo();
    cat->console("snes", jogos("Snes", 2));
    cat->console("n64", jogos("N64", 2));
    cat->console("gba", jogos("Gba", 1));
    // One failure in the middle does not end the run: snes and gba are still synced, 2 + 1 = 3
    // games, and n64 is left out of the count.
    cat->falhar_console("n64", 500);
    ui::TelaSync t;
    t.ao_entrar();
    t.buscar_lista();
    esperar_livre(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("Lista pronta: 2 consoles, 3 jogos. Faltaram: ") + ui::bonito(QStringLiteral("n64")));
    // A partial result has the warning tone; the error tone is for a run that brought nothing.
    EXPECT_EQ(tom(t.status), QStringLiteral("aviso"));
}

// A console whose folder takes no writes is named as failed by the full run and marks its
// row as failed when updated alone.
TEST_F(TelaSyncTeste, ConsoleComPastaSoLeituraFalhaNaListaENaSuaLinha) {
    com_catalogo();
    cat->console("snes", jogos("Snes", 2));
    cat->console("gba", jogos("Gba", 1));
    // The folder is closed to writing before the run. Where the environment cannot enforce that,
    // indisponivel() gives the reason and the test is skipped, not failed.
    teste::PastaSoLeitura so_leitura(paths::system_dir("snes"));
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    ui::TelaSync t;
    t.ao_entrar();
    t.buscar_lista();
    esperar_livre(t);
    // Here snes is named as missing and yet counted, 2 consoles and 2 + 1 games: its listing
    // reached the store and just the files in its folder failed. A listing that fails, as in the
    // test above, is not counted.
    EXPECT_EQ(t.status->text(), QStringLiteral("Lista pronta: 2 consoles, 3 jogos. Faltaram: ") + ui::bonito(QStringLiteral("snes")));
    EXPECT_EQ(tom(t.status), QStringLiteral("aviso"));

    ASSERT_TRUE(linha(t, "snes"));
    linha(t, "snes")->acionar();
    esperar_livre(t);
    EXPECT_EQ(linha(t, "snes")->estado(), QStringLiteral("erro"));
    EXPECT_EQ(t.status->text(), ui::bonito(QStringLiteral("snes")) +
                                    QStringLiteral(": a pasta do console não aceitou os arquivos dos jogos "
                                                   "(só leitura ou cheia?)"));
    EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
}

TEST_F(TelaSyncTeste, ErroDaListaInteiraNoPrimeiroConsole) {
    com_catalogo();
    cat->console("snes", jogos("Snes", 2));
    // The sole console fails, so nothing was obtained and the status is an error sentence instead
    // of "Lista pronta".
    cat->falhar_console("snes", 500);
    ui::TelaSync t;
    t.ao_entrar();
    t.buscar_lista();
    esperar_livre(t);
    EXPECT_TRUE(t.status->text().startsWith(QStringLiteral("Não deu para buscar a lista: "))) << t.status->text().toStdString();
    // The limit of 160 applies to the detail alone; the fixed beginning of the sentence is added
    // outside it.
    EXPECT_LE(t.status->text().size(), QStringLiteral("Não deu para buscar a lista: ").size() + 160);
    EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
    QApplication::processEvents();
    // With nothing stored, the empty state has to remain.
    EXPECT_TRUE(t.vazio);
}

TEST_F(TelaSyncTeste, BuscarConsolesAcrescentaOsNovosENadaDeNomeRuim) {
    com_catalogo();
    // The two known consoles carry counts that differ from what the server offers, so an overwrite
    // would show up in the check near the end.
    db::upsert_system("snes", 10);
    db::upsert_system("ps2", 20);
    // The order matters: the status names the first six new consoles in the order the server lists
    // them, and this same vector builds the expected text.
    const std::vector<std::string> novos = {"gba", "n64", "psx", "nes", "gb", "gbc", "megadrive", "dreamcast"};
    cat->console("snes", jogos("Snes", 1));
    cat->console("../x", jogos("Fuga", 1));
    for (const auto& s : novos) cat->console(s, jogos(s, 1));
    cat->console("a/b", jogos("Fuga", 1));
    cat->console("ps2", jogos("Ps2", 1));

    ui::TelaSync t;
    t.ao_entrar();
    ASSERT_EQ(t.linhas().size(), 2u);
    t.btn_consoles->click();
    // Bar and text are read right after the click, before the event loop runs again, so they have
    // to be set by the click itself.
    EXPECT_EQ(t.barra->value(), 30);
    EXPECT_EQ(t.status->text(), QStringLiteral("Procurando consoles no servidor…"));
    esperar_livre(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("8 consoles a mais na lista: ") + ui::detail::seis_nomes(novos) +
                                    QStringLiteral(".  Clique em Atualizar no que você quer."));
    // Eight new names are more than six, so the ellipsis is followed directly by the sentence's
    // own full stop.
    EXPECT_TRUE(t.status->text().contains(QStringLiteral("….  Clique")));
    EXPECT_EQ(tom(t.status), QStringLiteral("ok"));
    QApplication::processEvents();
    // The 2 rows already there plus the 8 new ones; "../x" and "a/b" add none.
    EXPECT_EQ(t.linhas().size(), 10u);
    auto loja = sistemas_da_loja();
    EXPECT_EQ(loja.size(), 10u);
    EXPECT_FALSE(loja.count("../x"));
    EXPECT_FALSE(loja.count("a/b"));
    EXPECT_TRUE(fora_da_pasta_de_roms_nada());
    // The search adds missing consoles and leaves known ones as they were: snes keeps its 10,
    // although the server now lists a single game for it.
    for (const auto& s : db::all_systems())
        if (s.name == "snes") {
            EXPECT_EQ(s.game_count, 10);
        }

    t.btn_consoles->click();
    esperar_livre(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("Nenhum console novo — a lista já está completa."));
}

TEST_F(TelaSyncTeste, UmConsoleContaOQueMudouEFalhaMarcaSoASuaLinha) {
    com_catalogo();
    cat->console("ps2", jogos("Ps2", 118));
    cat->console("snes", jogos("Snes", 2));
    // Syncs through the core, without the page, to give the store a starting point of 118 and 2
    // games.
    sync::sync_system("ps2");
    sync::sync_system("snes");
    // Four new games, one gone: three more, 121 in all (the sync counts the difference).
    nlohmann::json lista = jogos("Ps2", 117, 1);
    // Adds "Ps2 1200" to "Ps2 1203" to the 117 games kept, 1001 to 1117. The total is 121, and
    // against the former 118 the message reports 3 new, the net difference and not the 4 added.
    for (auto& j : jogos("Ps2", 4, 200)) lista.push_back(j);
    cat->console("ps2", lista);
    cat->demorar_console("ps2", 1200ms);

    ui::TelaSync t;
    t.resize(900, 600);
    t.ao_entrar();
    ASSERT_TRUE(linha(t, "ps2"));
    ASSERT_TRUE(linha(t, "snes"));
    linha(t, "ps2")->acionar();
    // Row state, text, tone and bar are all set when the row is triggered; the delayed answer
    // keeps them in place for the checks that follow.
    EXPECT_EQ(linha(t, "ps2")->estado(), QStringLiteral("atualizando"));
    EXPECT_EQ(t.status->text(), QStringLiteral("Atualizando PlayStation 2…"));
    EXPECT_EQ(tom(t.status), QStringLiteral("suave"));
    EXPECT_EQ(t.barra->value(), 25);
    // Another row's button during the job: the busy text, and that row does not move.
    linha(t, "snes")->acionar();
    EXPECT_EQ(t.status->text(), OCUPADO);
    EXPECT_EQ(linha(t, "snes")->estado(), QString());
    t.show();
    teste::salvar_captura(&t, QStringLiteral("tela_sync_atualizando"));
    t.hide();

    esperar_livre(t);
    EXPECT_EQ(t.status->text().toStdString(), "PlayStation 2: 121 jogos  ·  3 novos");
    EXPECT_EQ(tom(t.status), QStringLiteral("ok"));
    EXPECT_EQ(linha(t, "ps2")->estado(), QStringLiteral("ok"));

    // Nothing new: only the count.
    cat->demorar_console("ps2", 0ms);
    linha(t, "ps2")->acionar();
    esperar_livre(t);
    EXPECT_EQ(t.status->text().toStdString(), "PlayStation 2: 121 jogos");

    // One fewer.
    lista.erase(lista.begin());
    // Without its first game the listing has 120 entries, and a difference of minus one is worded
    // in the singular, "1 removido".
    cat->console("ps2", lista);
    linha(t, "ps2")->acionar();
    esperar_livre(t);
    EXPECT_EQ(t.status->text().toStdString(), "PlayStation 2: 120 jogos  ·  1 removido");

    // A failed update marks its row only.
    cat->falhar_console("snes", 500);
    linha(t, "snes")->acionar();
    esperar_livre(t);
    EXPECT_EQ(linha(t, "snes")->estado(), QStringLiteral("erro"));
    // The ps2 row keeps the result of its own last update; a failure elsewhere does not clear it.
    EXPECT_EQ(linha(t, "ps2")->estado(), QStringLiteral("ok"));
    EXPECT_TRUE(t.status->text().startsWith(ui::bonito(QStringLiteral("snes")) + QStringLiteral(": ")));
    EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
}

// A server that answers a console with no games leaves the catalogue as it was and says so in
// the player's language, the count written that language's way; what() keeps the Portuguese.
TEST_F(TelaSyncTeste, ListagemSemJogosNaLinguaDoJogador) {
    com_catalogo();
    // More than a thousand games, so that the message has a thousands separator to write in each
    // language.
    cat->console("ps2", jogos("Ps2", 1200));
    sync::sync_system("ps2");
    // The listing is not empty, but its one entry is a text file and does not count as a game.
    // This is the case that must keep the stored catalogue.
    cat->console("ps2", nlohmann::json::array({teste::jogo("leia-me.txt")}));
    struct Caso {
        const char* lingua;
        std::string status;
    };
    const Caso casos[] = {
        {"en", ": the server answered with no games for ps2; the local catalogue (1,200) was kept"},
        {"es", ": el servidor respondió sin ningún juego en ps2; se conservó el catálogo local (1.200)"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        // The language is set before the page is built and stays set until the job has ended, so
        // the error is worded in it.
        i18n::set_language(c.lingua);
        ui::TelaSync t;
        t.resize(900, 600);
        t.ao_entrar();
        ASSERT_TRUE(linha(t, "ps2"));
        linha(t, "ps2")->acionar();
        esperar_livre(t);
        // The status text is already written and does not change with the language, so Portuguese
        // can be restored before the comparison.
        i18n::set_language("pt");
        EXPECT_EQ(t.status->text(), ui::bonito(QStringLiteral("ps2")) + QString::fromStdString(c.status));
        EXPECT_EQ(linha(t, "ps2")->estado(), QStringLiteral("erro"));
    }
    // The exception's own text writes 1200 without a separator, unlike the status shown to the
    // player.
    EXPECT_EQ(teste::mensagem_de_erro<proxy_client::ProxyError>([] { sync::sync_system("ps2"); }),
              "o servidor respondeu sem nenhum jogo em ps2; o catálogo local (1200) foi preservado");
    // After three refused syncs, two from the page and one direct, the games are still there.
    EXPECT_EQ(db::games_for_system("ps2").size(), 1200u);
}

TEST_F(TelaSyncTeste, EmuladoresEBiosTerminamComProntoOuNomeiamOQueFalhou) {
    com_catalogo();
    const std::string pacote = teste::zip_em_memoria({{"ppsspp.exe", "MZ novo"}});
    // An old executable in the emulator's folder gives the update something to replace; its
    // contents tell old from new at the end.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "ppsspp" / "ppsspp.exe", "MZ velho");
    cat->secao("emulators", nlohmann::json::array({{{"name", "ppsspp"}, {"file", "ppsspp.zip"}, {"md5", teste::md5_de(pacote)}}}));
    cat->arquivo(proxy_client::SYSTEM_EMULATORS, "ppsspp.zip", pacote);
    // Two files are listed, but just scph.bin is served, so falta.bin will fail to download.
    cat->secao("bios", nlohmann::json::array({{{"file", "scph.bin"}}, {{"file", "falta.bin"}}}));
    cat->arquivo(proxy_client::SYSTEM_BIOS, "scph.bin", "bios");

    ui::TelaSync t;
    t.ao_entrar();
    t.btn_emuladores->click();
    EXPECT_EQ(t.status->text(), QStringLiteral("Verificando servidor..."));
    EXPECT_EQ(tom(t.status), QStringLiteral("suave"));
    EXPECT_FALSE(t.barra->isHidden());
    esperar_livre(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("Pronto (1)"));
    EXPECT_EQ(tom(t.status), QStringLiteral("ok"));
    EXPECT_EQ(teste::ler_arquivo(paths::EMULATORS_DIR / "ppsspp" / "ppsspp.exe"), "MZ novo");

    t.btn_bios->click();
    esperar_livre(t);
    // Both files were attempted; the one the server lacks is skipped.
    EXPECT_EQ(t.status->text(), QStringLiteral("Pronto (2)"));
    EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / "scph.bin"), "bios");

    // An emulator whose package the server lacks is named as failed; the others are updated
    // all the same.
    const std::string mais_novo = teste::zip_em_memoria({{"ppsspp.exe", "MZ mais novo"}});
    // The server lists cemu but has no package for it, while ppsspp has a newer one: one failure
    // and one success in the same run.
    teste::escrever_arquivo(paths::EMULATORS_DIR / "cemu" / "cemu.exe", "MZ velho");
    cat->secao("emulators",
               nlohmann::json::array({{{"name", "ppsspp"}, {"file", "ppsspp.zip"}, {"md5", teste::md5_de(mais_novo)}},
                                      {{"name", "cemu"}, {"file", "cemu.zip"}, {"md5", teste::md5_de("outro")}}}));
    cat->arquivo(proxy_client::SYSTEM_EMULATORS, "ppsspp.zip", mais_novo);
    t.btn_emuladores->click();
    esperar_livre(t);
    EXPECT_TRUE(t.status->text().startsWith(QStringLiteral("Não foi possível atualizar: Cemu ("))) << t.status->text().toStdString();
    EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
    EXPECT_EQ(teste::ler_arquivo(paths::EMULATORS_DIR / "ppsspp" / "ppsspp.exe"), "MZ mais novo");
    // The failed update leaves the old executable untouched.
    EXPECT_EQ(teste::ler_arquivo(paths::EMULATORS_DIR / "cemu" / "cemu.exe"), "MZ velho");
}

// A failed emulator update is shown whole, wrapped in the page, and names the emulator as the
// player knows it ("PCSX2", not its folder): the part that says how much to free is never cut.
TEST_F(TelaSyncTeste, FalhaDeEmuladorApareceInteiraComONomeDoEmulador) {
    com_catalogo();
    // The disk holds 1 << 20 bytes, 1 MiB, while grande.bin alone unpacks to 4 MiB, so the
    // installation cannot fit. Where such a disk cannot be made, the test is skipped.
    teste::DiscoPequeno disco(paths::EMULATORS_DIR, 1 << 20);
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    const std::string pacote =
        teste::zip_em_memoria({{"pcsx2.exe", "MZ novo"}, {"grande.bin", std::string(4 << 20, '\0')}});
    teste::escrever_arquivo(paths::EMULATORS_DIR / "pcsx2" / "pcsx2.exe", "MZ velho");
    cat->secao("emulators",
               nlohmann::json::array({{{"name", "pcsx2"}, {"file", "pcsx2.zip"}, {"md5", teste::md5_de(pacote)}}}));
    cat->arquivo(proxy_client::SYSTEM_EMULATORS, "pcsx2.zip", pacote);

    ui::TelaSync t;
    t.ao_entrar();
    // Size and visibility matter: without them there is no real layout, and the wrapping checks at
    // the end would measure nothing.
    t.resize(880, 600);
    t.show();
    t.btn_emuladores->click();
    esperar_livre(t);
    const QString texto = t.status->text();
    // The amounts of space vary, so the sentence is checked in three pieces around them:
    // beginning, middle and end.
    const QString inicio = QStringLiteral("Não foi possível atualizar: PCSX2 (Não há espaço para instalar o emulador "
                                          "PCSX2 em %1: ele precisa de ")
                               .arg(QString::fromStdString(paths::EMULATORS_DIR.string()));
    EXPECT_TRUE(texto.startsWith(inicio)) << texto.toStdString();
    EXPECT_TRUE(texto.contains(QStringLiteral(" livres. Libere pelo menos "))) << texto.toStdString();
    EXPECT_TRUE(texto.endsWith(QStringLiteral(" e tente de novo.). 0 de 1 emulador(es) atualizado(s).")))
        << texto.toStdString();
    // Longer than the 160 characters at which other errors are cut, which shows that this one is
    // not.
    EXPECT_GT(texto.size(), 160);
    EXPECT_EQ(tom(t.status), QStringLiteral("erro"));
    // Wrapped on several lines inside the page, not run past its edge.
    EXPECT_TRUE(t.status->wordWrap());
    const int linha_ = t.status->fontMetrics().lineSpacing();
    // The label grows when the layout is redone, some time after the text is set, so its height is
    // polled. Two line heights mean that the text really wrapped.
    EXPECT_TRUE(QTest::qWaitFor([&] { return t.status->height() >= 2 * linha_; }, 5000)) << t.status->height();
    EXPECT_LE(t.status->geometry().right(), t.width());
    EXPECT_EQ(teste::ler_arquivo(paths::EMULATORS_DIR / "pcsx2" / "pcsx2.exe"), "MZ velho");
}

TEST_F(TelaSyncTeste, BuscaPorIdOuNomeEVoltarGuardaTudo) {
    for (const char* s : {"snes", "ps2", "pokemini", "gba"}) db::upsert_system(s, 0);
    ui::TelaSync t;
    t.ao_entrar();
    ASSERT_EQ(t.linhas().size(), 4u);
    // Uses isHidden() because the page is not shown in this test: isVisible() would be false for
    // all rows, filtered or not.
    auto visiveis = [&] {
        std::set<std::string> r;
        for (const auto& [s, l] : t.linhas())
            if (!l->isHidden()) r.insert(s.toStdString());
        return r;
    };
    // Spaces around the search text and letter case are ignored.
    t.busca->setText(QStringLiteral("  SNES "));
    EXPECT_EQ(visiveis(), std::set<std::string>{"snes"});
    t.busca->setText(QStringLiteral("playstation"));
    EXPECT_EQ(visiveis(), std::set<std::string>{"ps2"});
    // Accents are kept: "pokémon" finds Pokémon Mini, "pokemon" finds nothing by name.
    t.busca->setText(QStringLiteral("pokémon"));
    EXPECT_EQ(visiveis(), std::set<std::string>{"pokemini"});
    t.busca->setText(QStringLiteral("pokemon"));
    EXPECT_EQ(visiveis(), std::set<std::string>{});

    t.busca->setText(QStringLiteral("a"));
    // The visible set under a wide filter is kept to compare after re-entering the page.
    const auto antes = visiveis();
    linha(t, "gba")->definir_estado(QStringLiteral("erro"));
    ui::LinhaSistema* gba = linha(t, "gba");
    // Entering again must reuse the rows: same pointer, same error state, same search text and
    // same filter. Rebuilding the list would lose the result of the last update.
    t.ao_entrar();
    t.ao_entrar();
    EXPECT_EQ(linha(t, "gba"), gba);
    EXPECT_EQ(gba->estado(), QStringLiteral("erro"));
    EXPECT_EQ(t.busca->text(), QStringLiteral("a"));
    EXPECT_EQ(visiveis(), antes);
}

TEST_F(TelaSyncTeste, ListaOrdenadaPeloNomeComAContagemDaLoja) {
    com_catalogo();
    cat->console("snes", jogos("Snes", 3));
    sync::sync_system("snes");
    db::upsert_system("ps2", 0);
    db::upsert_system("gba", 0);
    ui::TelaSync t;
    t.ao_entrar();
    std::vector<QString> ordem;
    // The rows come back in their order as children of the page, which is taken as the display
    // order. They are compared by display name, not by id.
    for (ui::LinhaSistema* l : t.findChildren<ui::LinhaSistema*>()) ordem.push_back(ui::bonito(l->sistema));
    std::vector<QString> esperado = ordem;
    std::sort(esperado.begin(), esperado.end());
    EXPECT_EQ(ordem, esperado);
    EXPECT_EQ(ordem.size(), 3u);
    // Three games come from the sync; ps2 was stored with none and gives 0.
    EXPECT_EQ(ui::detail::jogos_do_sistema("snes"), 3);
    EXPECT_EQ(ui::detail::jogos_do_sistema("ps2"), 0);
}

TEST_F(TelaSyncTeste, ErroLongoCortadoEm160CaracteresSemQuebrarLetra) {
    com_catalogo();
    db::upsert_system("snes", 0);
    // 170 letters of two bytes each, 340 bytes in all. Cutting by characters leaves 160 letters;
    // cutting by bytes would leave 80.
    std::string longo;
    for (int i = 0; i < 170; ++i) longo += "é";
    // Replaces the listing answer with a JSON error, so that the long text reaches the page as the
    // server's own message.
    cat->servidor().rota("/manifest.php", teste::Rota{.corpo = nlohmann::json{{"error", longo}}.dump()});
    ui::TelaSync t;
    t.ao_entrar();
    linha(t, "snes")->acionar();
    esperar_livre(t);
    // The console name and colon stand outside the limit; after them come exactly 160 whole
    // letters.
    EXPECT_EQ(t.status->text(), ui::bonito(QStringLiteral("snes")) + QStringLiteral(": ") + QString(160, QChar(0xE9)));
    EXPECT_EQ(linha(t, "snes")->estado(), QStringLiteral("erro"));
}
