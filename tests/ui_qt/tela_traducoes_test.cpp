// qpa: offscreen
#include "ui_qt/tela_traducoes.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

#include <random>

#include "tavix_core/emufix.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/traducoes_falsas.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;
namespace tr = tavix::traducoes;
using json = nlohmann::json;
using Rota = teste::Rota;

namespace {

// The games differ in what their names say: Aventura and Dragao are base copies at v0, Corrida has
// a base and an update, and Sombra has just an update. The tests depend on the title id and [vN]
// in the names.
constexpr const char* AVENTURA = "Aventura [0100ABCD12340000][v0].nsp";
constexpr const char* CORRIDA = "Corrida [0100000000AA0000][v0].nsp";
// The 131072 here equals the versao_arquivo of Corrida's second package, which is how that package
// comes to be recommended.
constexpr const char* CORRIDA_UPD = "Corrida [0100000000AA0800][v131072].nsp";
constexpr const char* DRAGAO = "Dragao [0100000000CC0000][v0].nsp";
constexpr const char* SOMBRA_UPD = "Sombra [0100000000BB0800][v65536].nsp";

// The fixed seed gives the same bytes in each run. Noise hardly compresses, so a package padded
// with it keeps its size on the wire, which the slow download needs.
std::string ruido(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 g(11);
    for (auto& c : s) c = char(g());
    return s;
}

// Puts everything under one top folder, with the translated file and a credits text. That text,
// "Tradução por " plus the folder name, is what the card shows after applying.
std::string pacote_zip(const std::string& pasta, const std::string& conteudo, std::size_t extra = 0) {
    std::vector<std::pair<std::string, std::string>> arquivos = {
        {pasta + "/romfs/Data/texto.bin", conteudo},
        {pasta + "/Créditos.txt", "Tradução por " + pasta + "\r\n"},
    };
    // The extra file is added when asked for, and makes the package big enough to be cancelled
    // halfway.
    if (extra) arquivos.emplace_back(pasta + "/romfs/Data/grande.bin", ruido(extra));
    return teste::zip_em_memoria(arquivos);
}

// A single flat colour, so a test can recognise the cover by its centre pixel even after scaling.
std::string png(int largura, int altura, QColor cor) {
    QImage img(largura, altura, QImage::Format_RGB32);
    img.fill(cor);
    QByteArray bytes;
    QBuffer b(&bytes);
    b.open(QIODevice::WriteOnly);
    img.save(&b, "PNG");
    return bytes.toStdString();
}

// Leaves out what is not given. A package without "arquivo" is one not ready yet, and
// versao_arquivo 0 is written, because it differs from having no value.
json pacote(const std::string& versao, const std::string& arquivo, std::optional<int> versao_arquivo = std::nullopt) {
    json p = {{"versao_jogo", versao}};
    if (!arquivo.empty()) p["arquivo"] = arquivo;
    if (versao_arquivo) p["versao_arquivo"] = *versao_arquivo;
    return p;
}

json traducao(const std::string& id, const std::string& jogo, const std::string& tid, std::vector<json> pacotes,
              json extra = json::object()) {
    json t = {{"id", id}, {"jogo", jogo}, {"title_id", tid}, {"pacotes", std::move(pacotes)}};
    // The extra keys go in last, so they add to the basic fields or replace them.
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
}

// Each test gets a temporary install with games, an emulator, a fake server and one translation
// already applied. Message boxes are replaced by a recorder, so nothing waits for a person.
class TelaTraducoesTeste : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        proxy_client::detail::ajustes().fallback_padrao = "";
        proxy_client::detail::ajustes().mirror_folder_padrao = "";
        cat = std::make_unique<teste::CatalogoFalso>();
        // Uses the server owned by cat, so cat has to be created before it.
        trad = std::make_unique<teste::TraducoesFalsas>(cat->servidor());
        sw = paths::system_dir("switch");
        // The contents are mere filler of 64 bytes; what counts is which file names exist in the
        // console folder.
        for (const char* f : {AVENTURA, CORRIDA, CORRIDA_UPD, DRAGAO, SOMBRA_UPD})
            teste::escrever_arquivo(sw / f, std::string(64, 'j'));
        teste::escrever_arquivo(paths::EMULATORS_DIR / "ryujinx" / "Ryujinx.EXE", "");
        teste::escrever_arquivo(emufix::arquivo_es_settings(),
                                "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
        // Translations are installed below this folder, one subfolder for each title id in lower
        // case.
        mods = paths::EMULATORS_DIR / "ryujinx" / "portable" / "mods" / "contents";

        trad->pacote("aventura100.zip", {{Rota{.corpo = pacote_zip("Aventura PTBR", "a100")}}});
        trad->pacote("aventura120.zip", {{Rota{.corpo = pacote_zip("Aventura PTBR", "a120")}}});
        // Slow enough to cancel during the download.
        trad->pacote("corrida110.zip",
                     {{Rota{.corpo = pacote_zip("Corrida PTBR", "c110", 400 * 1024), .bloco = 8 * 1024, .bytes_por_segundo = 64 * 1024}}});
        trad->pacote("dragao.zip", {{Rota{.corpo = pacote_zip("Dragao PTBR", "d")}}});
        trad->pacote("sombra.zip", {{Rota{.corpo = pacote_zip("Sombra PTBR", "s")}}});
        cat->servidor().rota("/capas/remota.png", Rota{.corpo = png(300, 400, QColor(200, 40, 40))});

        // The order here is deliberately not the display order, so the sorting is tested. Several
        // packages are named without being served; they are there for the state of their cards and
        // no test downloads them.
        const json lista = json::array({
            traducao("aventura", "Aventura", "0100ABCD12340000",
                     {pacote("1.0.0", "aventura100.zip"), pacote("1.2.0", "aventura120.zip")},
                     {{"equipe", "Equipe A"}, {"creditos", "Revisão: Bia"}}),
            traducao("corrida", "Corrida", "0100000000AA0000",
                     {pacote("1.0.0", "corrida100.zip", 0), pacote("1.1.0", "corrida110.zip", 131072)}),
            traducao("dragao", "Dragão", "0100000000CC0000", {pacote("1.0.0", "dragao.zip")}),
            traducao("sombra", "Sombra", "0100000000BB0000", {pacote("1.0.0", "sombra.zip")}),
            traducao("breve", "Breve", "0100000000DD0000", {pacote("1.0.0", ""), pacote("2.0.0", "")}),
            traducao("partedois", "Jogo: Parte Dois", "0100000000EE0000", {pacote("1.0.0", "pd.zip")}),
            traducao("capa", "Capa Remota", "0100000000FF0000", {pacote("1.0.0", "capa.zip")},
                     {{"capa", cat->servidor().url("/capas/remota.png")}}),
            traducao("estranha", "Equipe Estranha", "0100000000110000", {pacote("1.0.0", "e.zip")},
                     {{"equipe", "<b>x</b>"}, {"site", "javascript:alert(1)"}}),
            traducao("local", "Arquivo Local", "0100000000220000", {pacote("1.0.0", "l.zip")},
                     {{"site", "file:///etc/passwd"}}),
            traducao("bom", "Site Bom", "0100000000330000", {pacote("1.0.0", "b.zip")},
                     {{"equipe", "Fãs & Cia"}, {"site", "https://fas.example/traducao/"}}),
        });
        trad->catalogo({{"traducoes", lista}});
        // One translation applied before the page opens.
        const auto cat_ = tr::catalogo();
        // Applied through the core before the page exists, so the first load already finds Dragão
        // applied. The ASSERT also guards the dereference below.
        const auto dragao = tr::por_id(cat_, "dragao");
        ASSERT_TRUE(dragao);
        tr::aplicar(*dragao, dragao->pacotes[0]);

        perguntas.clear();
        // Each box is recorded and answered with the current value of resposta, read at the moment
        // of the call. A test therefore sets resposta before the click, and the call returns at
        // once.
        ui::TelaTraducoes::caixa = [this](QWidget*, QMessageBox::Icon icone, const QString& titulo, const QString& texto,
                                          QMessageBox::StandardButtons botoes, QMessageBox::StandardButton padrao) {
            perguntas.push_back({icone, titulo, texto, botoes, padrao});
            return resposta;
        };
    }
    // The page goes first, while the fake server and the temporary install it works with still
    // exist.
    void TearDown() override { tela.reset(); }

    // Replaces any earlier page and returns after the first load, so tests can use the cards
    // straight away. Covers may still be on their way; esperar_capas() waits for those.
    ui::TelaTraducoes& abrir() {
        tela = std::make_unique<ui::TelaTraducoes>();
        tela->resize(1000, 900);
        tela->show();
        carregar();
        return *tela;
    }
    void carregar() {
        // The spy must exist before ao_entrar(), or a signal emitted during that call would be
        // missed. For the same reason the count is checked first: wait() notices just new
        // emissions.
        QSignalSpy fim(tela.get(), &ui::TelaTraducoes::carregada);
        tela->ao_entrar();
        ASSERT_TRUE(fim.count() > 0 || fim.wait(20000));
        QApplication::processEvents();
    }
    void esperar_capas() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !tela->buscando_capas(); }, 20000));
    }
    // Looks the card up again at each call. A reload replaces the cards, so a pointer kept across
    // carregar() may be dangling. An unknown id records a failure and gives null.
    ui::CartaoTraducao* cartao(const std::string& id) const {
        for (auto* c : tela->cartoes())
            if (c->traducao.id == id) return c;
        ADD_FAILURE() << "sem o cartão " << id;
        return nullptr;
    }
    // Applying and cancelling both end with the card free again, so this one wait serves success,
    // failure and cancellation.
    static void esperar_fim(ui::CartaoTraducao* c) {
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c->ocupado(); }, 30000));
    }
    static QString tom_de(const QLabel* l) { return l->property("tom").toString(); }

    struct Pergunta {
        QMessageBox::Icon icone;
        QString titulo, texto;
        QMessageBox::StandardButtons botoes;
        QMessageBox::StandardButton padrao;
    };

    // Members are destroyed in reverse order, so trad goes before cat, whose server it uses.
    std::unique_ptr<teste::CatalogoFalso> cat;
    std::unique_ptr<teste::TraducoesFalsas> trad;
    fs::path sw, mods;
    std::unique_ptr<ui::TelaTraducoes> tela;
    std::vector<Pergunta> perguntas;
    // No by default: a translation is removed in a test only when that test says Yes.
    QMessageBox::StandardButton resposta = QMessageBox::No;
};

}  // namespace

TEST(TelaTraducoesTexto, CapaDeTextoEGrupo) {
    // The text cover uses what follows the last colon, with outer spaces trimmed: "A: B:  Último
    // " gives "Último". Without a colon the whole title is used.
    EXPECT_EQ(ui::detail::capa_de_texto("Jogo: Parte Dois"), QStringLiteral("Parte Dois"));
    EXPECT_EQ(ui::detail::capa_de_texto("A: B:  Último  "), QStringLiteral("Último"));
    EXPECT_EQ(ui::detail::capa_de_texto("Sem dois pontos"), QStringLiteral("Sem dois pontos"));
    EXPECT_EQ(ui::detail::capa_de_texto("Saga: Ação é épica e não acaba nunca mais, jamais"),
              QStringLiteral("Ação é épica e não acaba nunca"));
    // Shows that the expected text above is exactly 30 characters long, the limit for a text
    // cover; its accented letters count as one each.
    EXPECT_EQ(ui::detail::capa_de_texto("Saga: Ação é épica e não acaba nunca").size(), 30);

    // A site without a value gets no link. Accepted are http and https with a host; scheme and
    // host come out in lower case, while a space in the address or a missing host rejects it.
    for (const auto& [site, endereco] : std::vector<std::pair<std::string, std::optional<QString>>>{
             {"https://fas.example/", QStringLiteral("https://fas.example/")},
             {"HTTP://Fas.Example/a", QStringLiteral("http://fas.example/a")},
             {"https://fas.example/a b", std::nullopt},
             {"javascript:alert(1)", std::nullopt},
             {"JavaScript://fas.example/%0Aalert(1)", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"data:text/html,oi", std::nullopt},
             {"ftp://fas.example/", std::nullopt},
             {"https:///sem-host", std::nullopt},
             {"fas.example", std::nullopt},
             {"", std::nullopt}}) {
        EXPECT_EQ(ui::detail::endereco_do_site(site), endereco) << site;
    }
    // The values are escaped; the shown address loses "https://" and the trailing "/".
    QTextDocument doc;
    // Rendering the line and reading it back as plain text gives what the player sees: "<b>x</b>"
    // appearing literally proves that it was escaped and not taken as markup.
    doc.setHtml(ui::detail::linha_do_grupo("<b>x</b>", "https://fas.example/?a=1&b=2/"));
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por <b>x</b> — fas.example/?a=1&b=2"));
    // Inside the attribute the "&" has to be written "&amp;", while the visible text shows it
    // plain.
    EXPECT_TRUE(ui::detail::linha_do_grupo("", "https://fas.example/?a=1&b=2")
                    .contains(QStringLiteral("href=\"https://fas.example/?a=1&amp;b=2\"")));
    doc.setHtml(ui::detail::linha_do_grupo("<b>x</b>", "https://fas.example/\"><img src=x>/"));
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por <b>x</b>")) << "endereço inválido: sem link";
    // With neither a team nor a usable site, the line falls back to "fãs" and has no link.
    doc.setHtml(ui::detail::linha_do_grupo("", "javascript:alert(1)"));
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por fãs"));
    EXPECT_FALSE(ui::detail::linha_do_grupo("", "javascript:alert(1)").contains(QStringLiteral("<a ")));
}

TEST_F(TelaTraducoesTeste, CartoesOrdenadosPorSituacaoENome) {
    abrir();
    EXPECT_TRUE(tela->aviso->isHidden());
    std::vector<std::string> ids;
    for (auto* c : tela->cartoes()) ids.push_back(c->traducao.id);
    // The applied one comes first, then the two ready to apply, then those whose game is missing
    // and last the one not ready. Inside each group the game's name decides: "Arquivo Local",
    // "Capa Remota", "Equipe Estranha", "Jogo: Parte Dois", "Site Bom", "Sombra".
    EXPECT_EQ(ids, (std::vector<std::string>{"dragao", "aventura", "corrida", "local", "capa", "estranha", "partedois",
                                             "bom", "sombra", "breve"}));

    auto* dragao = cartao("dragao");
    EXPECT_EQ(dragao->status->text(), QStringLiteral("Aplicada (versão 1.0.0 do jogo)"));
    EXPECT_EQ(tom_de(dragao->status), QStringLiteral("ok"));
    EXPECT_EQ(dragao->btn_aplicar->text(), QStringLiteral("Trocar versão"));
    EXPECT_FALSE(dragao->btn_remover->isHidden());
    // This text comes from the credits file inside the installed package, so it appears once a
    // translation is applied and stays hidden on the other cards.
    EXPECT_EQ(dragao->creditos_pacote->text(), QStringLiteral("Tradução por Dragao PTBR"));
    EXPECT_FALSE(dragao->creditos_pacote->isHidden());
    EXPECT_TRUE(dragao->linha_versao->isHidden()) << "um pacote só";

    auto* aventura = cartao("aventura");
    EXPECT_EQ(aventura->nome->text(), QStringLiteral("Aventura"));
    EXPECT_EQ(aventura->tipo->text(), QStringLiteral("Português do Brasil  ·  Legenda"));
    EXPECT_EQ(aventura->creditos->text(), QStringLiteral("Revisão: Bia"));
    EXPECT_EQ(aventura->status->text(), QStringLiteral("Pronta para aplicar no seu jogo."));
    EXPECT_EQ(tom_de(aventura->status), QStringLiteral("suave"));
    EXPECT_TRUE(aventura->btn_remover->isHidden());
    EXPECT_TRUE(aventura->creditos_pacote->isHidden());
    EXPECT_TRUE(cartao("capa")->creditos->isHidden());

    auto* breve = cartao("breve");
    // Breve has two packages, but neither names a file, so there is nothing to apply: button and
    // version row are both hidden.
    EXPECT_EQ(breve->situacao->codigo, tr::EM_BREVE);
    EXPECT_EQ(breve->status->text(), QStringLiteral("Em breve! Esta tradução ainda está sendo preparada para o TAVIX."));
    EXPECT_EQ(tom_de(breve->status), QStringLiteral("apoio"));
    EXPECT_TRUE(breve->btn_aplicar->isHidden());
    EXPECT_TRUE(breve->linha_versao->isHidden());
    EXPECT_TRUE(breve->dica->text().isEmpty());

    auto* sombra = cartao("sombra");
    EXPECT_EQ(sombra->status->text(), QStringLiteral("Instale o jogo primeiro — depois volte aqui para aplicar."));
    EXPECT_EQ(tom_de(sombra->status), QStringLiteral("aviso"));
    auto* parte = cartao("partedois");
    EXPECT_EQ(parte->situacao->codigo, tr::JOGO_AUSENTE);
    // No file of this game exists at all, so the button is disabled. Sombra has the same situation
    // code but an update on disk, and its button stays enabled.
    EXPECT_FALSE(parte->btn_aplicar->isEnabled()) << "sem cópia instalada";
}

TEST_F(TelaTraducoesTeste, JogoV0RecomendaABaseEAvisaNaVersaoNova) {
    abrir();
    auto* c = cartao("aventura");
    ASSERT_EQ(c->versao->count(), 2);
    EXPECT_EQ(c->versao->itemText(0), QStringLiteral("Versão 1.0.0  (recomendada)"));
    EXPECT_EQ(c->versao->itemText(1), QStringLiteral("Versão 1.2.0"));
    // The copy on disk is v0, so the package for 1.0.0 is recommended and selected from the start.
    EXPECT_EQ(c->versao->currentIndex(), 0);
    EXPECT_FALSE(c->linha_versao->isHidden());
    EXPECT_EQ(c->dica->text(), QStringLiteral("Esta tradução precisa do jogo na versão 1.0.0."));
    EXPECT_EQ(tom_de(c->dica), QStringLiteral("suave"));
    EXPECT_TRUE(c->btn_aplicar->isEnabled());

    // Changing the selection rewrites the hint at once, with no event loop in between.
    c->versao->setCurrentIndex(1);
    EXPECT_EQ(c->dica->text(), QStringLiteral("Esta tradução precisa do jogo na versão 1.2.0. Seu jogo parece estar na "
                                              "versão 1.0.0 — atualize o jogo no emulador, senão o texto continua em "
                                              "inglês."));
    EXPECT_EQ(tom_de(c->dica), QStringLiteral("aviso"));
    // A version mismatch warns but does not block: the player may apply now and update the game
    // later.
    EXPECT_TRUE(c->btn_aplicar->isEnabled());

    // An updated copy: the package of its [vN] is recommended and no warning is given.
    auto* corrida = cartao("corrida");
    ASSERT_EQ(corrida->versao->count(), 2);
    // Corrida's update is v131072, the versao_arquivo of the second package, so index 1 wins over
    // the base version.
    EXPECT_EQ(corrida->versao->itemText(1), QStringLiteral("Versão 1.1.0  (recomendada)"));
    EXPECT_EQ(corrida->versao->currentIndex(), 1);
    // Going back to the older package gives the plain requirement, without the advice to update.
    corrida->versao->setCurrentIndex(0);
    EXPECT_EQ(corrida->dica->text(), QStringLiteral("Esta tradução precisa do jogo na versão 1.0.0."));

    // A package not ready yet.
    auto* breve = cartao("breve");
    // The version row is hidden on this card, but the list behind it is filled and marks the
    // package as not ready.
    EXPECT_EQ(breve->versao->itemText(0), QStringLiteral("Versão 1.0.0  — em breve"));
}

TEST_F(TelaTraducoesTeste, AplicaTrocaERemove) {
    abrir();
    auto* c = cartao("aventura");
    // The click returns at once and the work goes on in the background, so the busy state can be
    // checked right after it.
    c->btn_aplicar->click();
    EXPECT_TRUE(c->ocupado());
    EXPECT_TRUE(c->btn_aplicar->isHidden());
    EXPECT_FALSE(c->btn_cancelar->isHidden());
    esperar_fim(c);
    EXPECT_EQ(c->mensagem->text(), QStringLiteral("Tradução aplicada! Abra o jogo normalmente."));
    EXPECT_EQ(tom_de(c->mensagem), QStringLiteral("ok"));
    EXPECT_TRUE(c->barra->isHidden());
    EXPECT_TRUE(c->btn_cancelar->isHidden());
    EXPECT_EQ(c->btn_aplicar->text(), QStringLiteral("Trocar versão"));
    EXPECT_FALSE(c->btn_remover->isHidden());
    EXPECT_EQ(c->status->text(), QStringLiteral("Aplicada (versão 1.0.0 do jogo)"));
    EXPECT_EQ(c->creditos_pacote->text(), QStringLiteral("Tradução por Aventura PTBR"));
    // The package's own top folder, "Aventura PTBR", is dropped: its romfs ends up under the title
    // id in lower case, inside "PTBR".
    const fs::path alvo = mods / "0100abcd12340000" / "PTBR" / "romfs" / "Data" / "texto.bin";
    EXPECT_EQ(teste::ler_arquivo(alvo), "a100");

    // Another version in place of the first.
    c->versao->setCurrentIndex(1);
    c->btn_aplicar->click();
    esperar_fim(c);
    // The same path now has the second package's contents, so the versions replace each other
    // instead of lying side by side.
    EXPECT_EQ(teste::ler_arquivo(alvo), "a120");
    EXPECT_EQ(c->status->text(), QStringLiteral("Aplicada (versão 1.2.0 do jogo)"));

    // No keeps it; the question names the game and defaults to No.
    resposta = QMessageBox::No;
    // Removal runs inside the click, after the recorded answer, so no waiting is needed before the
    // checks.
    c->btn_remover->click();
    ASSERT_EQ(perguntas.size(), 1u);
    EXPECT_EQ(perguntas[0].icone, QMessageBox::Question);
    EXPECT_EQ(perguntas[0].titulo, QStringLiteral("Remover tradução"));
    EXPECT_EQ(perguntas[0].texto, QStringLiteral("Remover a tradução de “Aventura”?\n\nO jogo volta a ficar como era "
                                                 "antes. Dá para aplicar de novo quando quiser."));
    EXPECT_EQ(perguntas[0].botoes, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(perguntas[0].padrao, QMessageBox::No);
    EXPECT_TRUE(fs::exists(alvo));

    resposta = QMessageBox::Yes;
    c->btn_remover->click();
    // One question more and no warning box after it, which means that the removal went through.
    EXPECT_EQ(perguntas.size(), 2u);
    EXPECT_FALSE(fs::exists(alvo));
    EXPECT_EQ(c->mensagem->text(), QStringLiteral("Tradução removida."));
    EXPECT_EQ(c->status->text(), QStringLiteral("Pronta para aplicar no seu jogo."));
    EXPECT_EQ(c->btn_aplicar->text(), QStringLiteral("Aplicar tradução"));
    EXPECT_TRUE(c->btn_remover->isHidden());
}

// An application stopped half-way (its record holds only the folder it had moved in, by its
// token): the card says so, as a warning, and offers applying again and "remover", which
// takes the folder away.
TEST_F(TelaTraducoesTeste, AplicacaoInterrompidaOfereceAplicarERemover) {
    // The token has to be identical in the folder's marker file and in the saved record; together
    // they identify the folder as one this application put there.
    const std::string ficha = "00112233445566778899aabbccddeeff";
    const fs::path pasta = mods / "0100abcd12340000" / "PTBR";
    teste::escrever_arquivo(pasta / "romfs" / "Data" / "texto.bin", "a100");
    teste::escrever_arquivo(pasta / ".tavix-traducao", ficha + "\naventura\n");
    // The record is read and extended, not replaced, because it already contains the entry for
    // Dragão made in SetUp.
    nlohmann::ordered_json todas = nlohmann::ordered_json::parse(teste::ler_arquivo(tr::ESTADO()));
    // The entry has pending folders and nothing else, no applied version, which is what the card
    // must recognise as an interrupted application.
    todas["aventura"] = {{"pendentes", {{{"destino", pasta.string()}, {"ficha", ficha}}}}};
    teste::escrever_arquivo(tr::ESTADO(), todas.dump(1));
    abrir();
    auto* c = cartao("aventura");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->status->text(), QStringLiteral("A aplicação foi interrompida: aplique a tradução de novo ou remova-a."));
    EXPECT_EQ(tom_de(c->status), QStringLiteral("aviso"));
    EXPECT_EQ(c->btn_aplicar->text(), QStringLiteral("Aplicar tradução"));
    EXPECT_FALSE(c->btn_aplicar->isHidden());
    EXPECT_FALSE(c->btn_remover->isHidden());

    resposta = QMessageBox::Yes;
    c->btn_remover->click();
    // The folder is gone although the application never finished: the pending entry is enough to
    // find it.
    EXPECT_FALSE(fs::exists(pasta));
    EXPECT_EQ(c->status->text(), QStringLiteral("Pronta para aplicar no seu jogo."));
    EXPECT_TRUE(c->btn_remover->isHidden());
}

TEST_F(TelaTraducoesTeste, CancelarDuranteODownloadEOutroCartaoAoMesmoTempo) {
    abrir();
    // Tall enough for the cards to fit in the captured picture without scrolling.
    tela->resize(1000, 2600);
    auto* corrida = cartao("corrida");
    const auto cartoes_antes = tela->cartoes();
    corrida->btn_aplicar->click();
    EXPECT_EQ(corrida->mensagem->text(), QStringLiteral("Preparando…"));
    // Cancelling should hit the download itself, so the test waits until the package has been
    // requested from the server.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !trad->pedidos_do_endereco("corrida110.zip", 0).empty(); }, 10000));

    // Entering the page while a card applies keeps the list and its task.
    const auto pedidos = trad->pedidos_de_catalogo();
    // Normally entering the page loads again and replaces the cards. With a card at work that
    // would destroy the running task, so no catalogue request is made and the very same card
    // objects remain.
    tela->ao_entrar();
    EXPECT_FALSE(tela->carregando());
    EXPECT_EQ(trad->pedidos_de_catalogo(), pedidos);
    EXPECT_EQ(tela->cartoes(), cartoes_antes);

    // A second card applies beside it, with its own cancel.
    auto* aventura = cartao("aventura");
    aventura->btn_aplicar->click();
    teste::salvar_captura(tela.get(), QStringLiteral("tela_traducoes_aplicando"));
    esperar_fim(aventura);
    EXPECT_EQ(aventura->mensagem->text(), QStringLiteral("Tradução aplicada! Abra o jogo normalmente."));
    // The test needs the slow package still in transit here: at least 400 KiB of noise at 64 KiB
    // per second take about 6 seconds, while the small package ends much sooner. If this fails,
    // the timing is at fault, not the cancellation.
    ASSERT_TRUE(corrida->ocupado()) << "o pacote lento terminou antes do cancelamento";

    corrida->btn_cancelar->click();
    // Cancelling is a request: the card shows this text first and becomes free when the task has
    // actually stopped.
    EXPECT_EQ(corrida->mensagem->text(), QStringLiteral("Cancelando…"));
    esperar_fim(corrida);
    EXPECT_EQ(corrida->mensagem->text(), QStringLiteral("Cancelado. Nada foi alterado no seu jogo."));
    EXPECT_EQ(tom_de(corrida->mensagem), QStringLiteral("suave"));
    EXPECT_TRUE(corrida->barra->isHidden());
    EXPECT_FALSE(corrida->btn_aplicar->isHidden());
    EXPECT_EQ(corrida->btn_aplicar->text(), QStringLiteral("Aplicar tradução"));
    // The promise that nothing was changed is checked in four places: the emulator's folder, the
    // record of applied translations, the temporary folder and the game's language setting.
    EXPECT_FALSE(fs::exists(mods / "0100000000aa0000"));
    EXPECT_FALSE(tr::aplicada("corrida"));
    EXPECT_FALSE(fs::exists(sw / "TEMP" / "_traducao-corrida"));
    EXPECT_EQ(emufix::es_get(tr::chave_idioma(CORRIDA, "switch_language")), std::nullopt);
}

TEST_F(TelaTraducoesTeste, SoAAtualizacaoSemOJogo) {
    abrir();
    auto* c = cartao("sombra");
    EXPECT_EQ(c->situacao->codigo, tr::JOGO_AUSENTE);
    EXPECT_FALSE(c->btn_aplicar->isHidden());
    // The button stays usable with just an update present, so that a click can explain what is
    // missing.
    EXPECT_TRUE(c->btn_aplicar->isEnabled());
    c->btn_aplicar->click();
    esperar_fim(c);
    EXPECT_EQ(c->mensagem->text(),
              QStringLiteral("Instale o jogo “Sombra” primeiro. Depois volte aqui para aplicar a tradução."));
    EXPECT_EQ(tom_de(c->mensagem), QStringLiteral("erro"));
    // The refusal comes before anything is written, so not even the title's folder is created.
    EXPECT_FALSE(fs::exists(mods / "0100000000bb0000"));
}

TEST_F(TelaTraducoesTeste, SituacaoEFalhaNaLinguaDoJogador) {
    // The language is global to the process; the destructor restores it even if an ASSERT ends the
    // test early.
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    // Must come before abrir(), because the cards take their texts while being built.
    i18n::set_language("en");
    abrir();
    auto* sombra = cartao("sombra");
    sombra->btn_aplicar->click();
    esperar_fim(sombra);
    // The core's error is translated too, with the game's name left inside the sentence.
    EXPECT_EQ(sombra->mensagem->text(),
              QStringLiteral("Install the game “Sombra” first. Then come back here to apply the translation."));
    auto* c = cartao("aventura");
    c->btn_aplicar->click();
    esperar_fim(c);
    EXPECT_EQ(c->mensagem->text(), QStringLiteral("Translation applied! Open the game as usual."));
    EXPECT_EQ(c->status->text(), QStringLiteral("Applied (game version 1.0.0)"));
}

TEST_F(TelaTraducoesTeste, GrupoSemMarcacaoELinkSoParaHttp) {
    const fs::path bin = raiz() / "bin";
    const fs::path registro = raiz() / "xdg-open.txt";
    // A substitute for the system's link opener: it appends each argument to a file as one line.
    // Whatever the page tries to open is then visible to the test, and no browser starts.
    teste::escrever_arquivo(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + registro.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // Kept before the change so that the end of the test can restore it. The new folder goes in
    // front, so the substitute is found ahead of any real xdg-open.
    const std::string path_antigo = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path_antigo).c_str(), 1);
    abrir();

    auto* estranha = cartao("estranha");
    EXPECT_EQ(estranha->grupo->textFormat(), Qt::RichText);
    QTextDocument doc;
    doc.setHtml(estranha->grupo->text());
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por <b>x</b>"));
    EXPECT_FALSE(estranha->grupo->text().contains(QStringLiteral("<a ")));
    doc.setHtml(cartao("local")->grupo->text());
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por fãs"));
    // Even a link the label reported would not reach the opener.
    emit estranha->grupo->linkActivated(QStringLiteral("javascript:alert(1)"));
    emit cartao("local")->grupo->linkActivated(QStringLiteral("file:///etc/passwd"));
    // That something does not happen can be checked just by waiting: half a second gives a wrongly
    // started opener time to write its file.
    QTest::qWait(500);
    EXPECT_FALSE(fs::exists(registro));

    auto* bom = cartao("bom");
    doc.setHtml(bom->grupo->text());
    EXPECT_EQ(doc.toPlainText(), QStringLiteral("Tradução por Fãs & Cia — fas.example/traducao"));
    EXPECT_TRUE(bom->grupo->text().contains(QStringLiteral("href=\"https://fas.example/traducao/\"")));
    emit bom->grupo->linkActivated(QStringLiteral("https://fas.example/traducao/"));
    // Waits for contents and not just for the file, since the shell creates it before printf
    // writes. This case also shows that the chain works, which gives the earlier absence its
    // meaning.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(registro) && !teste::ler_arquivo(registro).empty(); }, 5000));
    EXPECT_EQ(teste::ler_arquivo(registro), "https://fas.example/traducao/\n");
    ::setenv("PATH", path_antigo.c_str(), 1);

    // Game names and credits stay plain text.
    EXPECT_EQ(cartao("aventura")->nome->textFormat(), Qt::PlainText);
    EXPECT_EQ(cartao("aventura")->creditos->textFormat(), Qt::PlainText);
}

TEST_F(TelaTraducoesTeste, CapaDeTextoECapaRemotaSoParaOCartaoQueFicou) {
    // The cover answer is held until a reload has replaced the cards.
    const auto liberada = std::make_shared<evento::Evento>();
    // Replaces the ordinary cover route before the page opens; the answer stays on hold until the
    // event is set.
    cat->servidor().rota("/capas/remota.png",
                         Rota{.corpo = png(300, 400, QColor(200, 40, 40)), .segurar_ate = liberada});
    abrir();
    EXPECT_EQ(cartao("partedois")->capa->text(), QStringLiteral("Parte Dois"));
    EXPECT_FALSE(cartao("partedois")->tem_capa());
    ASSERT_TRUE(tela->buscando_capas());
    // A guarded pointer, because the reload may delete this card; it then reads as null and the
    // comparison below still holds.
    QPointer<ui::CartaoTraducao> velho = cartao("capa");
    carregar();
    ASSERT_NE(cartao("capa"), velho.data());
    liberada->set();
    esperar_capas();
    QApplication::processEvents();
    EXPECT_FALSE(cartao("capa")->tem_capa()) << "a busca da primeira carga não vale para o cartão novo";
    // The second load made no request of its own while the first was still pending.
    EXPECT_EQ(cat->servidor().contar("/capas/remota.png"), 1u);

    // The next entry takes it from the disk cache.
    carregar();
    // Now the first answer is on disk, so the new card gets its cover with the server's request
    // count still at 1.
    esperar_capas();
    auto* c = cartao("capa");
    ASSERT_TRUE(c->tem_capa());
    EXPECT_EQ(cat->servidor().contar("/capas/remota.png"), 1u);
    const QPixmap pix = c->capa->pixmap();
    // The size is compared in device-independent pixels, so the check does not depend on the
    // screen's scale factor.
    EXPECT_EQ(pix.deviceIndependentSize().toSize(), QSize(ui::CartaoTraducao::CAPA_L, ui::CartaoTraducao::CAPA_A));
    EXPECT_EQ(pix.toImage().pixelColor(pix.width() / 2, pix.height() / 2), QColor(200, 40, 40));
    // The text was a substitute for the missing picture and has to go once there is one.
    EXPECT_TRUE(c->capa->text().isEmpty());
}

TEST_F(TelaTraducoesTeste, FalhaAoCarregarMantemOsCartoes) {
    abrir();
    const auto antes = tela->cartoes();
    ASSERT_EQ(antes.size(), 10u);

    // The server failing: the last good copy is read.
    trad->falhar_catalogo(500);
    carregar();
    EXPECT_EQ(tela->cartoes().size(), 10u);
    // Falling back to the saved copy is silent: ten cards and no notice.
    EXPECT_TRUE(tela->aviso->isHidden());

    // A load that fails outright keeps the cards on show.
    const auto lido = tela->cartoes();
    // The loader is a static function shared by all pages, so the original is kept and put back
    // right after the failing load, before the checks.
    auto carregar_antes = ui::TelaTraducoes::carregar;
    ui::TelaTraducoes::carregar = []() -> ui::TelaTraducoes::Carga { throw std::runtime_error("disco sumiu"); };
    carregar();
    ui::TelaTraducoes::carregar = carregar_antes;
    // The vectors contain pointers, so equality means the same card objects, not similar new ones.
    EXPECT_EQ(tela->cartoes(), lido);
    EXPECT_FALSE(tela->aviso->isHidden());
    EXPECT_EQ(tela->aviso->text(),
              QStringLiteral("Não consegui carregar as traduções agora. Tente de novo em alguns minutos."));

    // An empty catalogue says so.
    trad->falhar_catalogo(0);
    // Unlike a failure, a valid answer with no translations does replace the cards, and the notice
    // changes to match.
    trad->catalogo({{"traducoes", json::array()}});
    carregar();
    EXPECT_TRUE(tela->cartoes().empty());
    EXPECT_EQ(tela->aviso->text(), QStringLiteral("Nenhuma tradução disponível por enquanto."));
    EXPECT_FALSE(tela->aviso->isHidden());
}

TEST_F(TelaTraducoesTeste, RemocaoQueFalhaAvisaEDeixaOCartao) {
    abrir();
    auto* c = cartao("dragao");
    // The record cannot be written: its temporary name is taken by a folder.
    teste::escrever_arquivo(paths::DATA_DIR / "traducoes_aplicadas.tmp" / "ocupado", "x");
    resposta = QMessageBox::Yes;
    c->btn_remover->click();
    // Two boxes: first the confirmation, answered Yes, then the warning about the failure.
    ASSERT_EQ(perguntas.size(), 2u);
    EXPECT_EQ(perguntas[1].icone, QMessageBox::Warning);
    EXPECT_EQ(perguntas[1].titulo, QStringLiteral("TAVIX"));
    EXPECT_TRUE(perguntas[1].texto.startsWith(QStringLiteral("Não consegui remover a tradução:\n")))
        << perguntas[1].texto.toStdString();
    // Something has to follow the fixed sentence, so the player also sees the reason.
    EXPECT_GT(perguntas[1].texto.size(), QStringLiteral("Não consegui remover a tradução:\n").size());
    EXPECT_TRUE(c->mensagem->isHidden());
    // The failed removal changes neither the card nor the record, so the player can try again.
    EXPECT_EQ(c->status->text(), QStringLiteral("Aplicada (versão 1.0.0 do jogo)"));
    EXPECT_TRUE(tr::aplicada("dragao"));
}

TEST_F(TelaTraducoesTeste, CapaLocalDaPastaDeArteDoConsole) {
    QImage img(120, 160, QImage::Format_RGB32);
    img.fill(QColor(20, 160, 60));
    fs::create_directories(sw / "images");
    // A local cover is found by name: the game's file name without its extension, plus
    // "-image.png", in the console's images folder.
    ASSERT_TRUE(img.save(QString::fromStdString((sw / "images" / "Aventura [0100ABCD12340000][v0]-image.png").string())));
    abrir();
    auto* c = cartao("aventura");
    EXPECT_TRUE(c->tem_capa());
    EXPECT_TRUE(c->capa->text().isEmpty());
    const QImage mostrada = c->capa->pixmap().toImage();
    EXPECT_EQ(mostrada.pixelColor(mostrada.width() / 2, mostrada.height() / 2), QColor(20, 160, 60));
    // The picture belongs to the one game whose name matches; the neighbouring card keeps its text
    // cover.
    EXPECT_FALSE(cartao("corrida")->tem_capa());
}

TEST_F(TelaTraducoesTeste, ListaLongaMontadaEmLotesSemSegundaCarga) {
    int leituras = 0;
    auto carregar_antes = ui::TelaTraducoes::carregar;
    // The counter is captured by reference and lives in this test, so the original loader has to
    // be put back before the test ends.
    ui::TelaTraducoes::carregar = [&leituras] {
        ++leituras;
        ui::TelaTraducoes::Carga c;
        for (int i = 0; i < 25; ++i) {
            tr::Traducao t;
            t.id = "t" + std::to_string(i);
            // The letters run backwards, "Jogo Y" for i = 0 down to "Jogo A" for i = 24, so
            // finding A first at the end proves that the page sorted them.
            t.jogo = "Jogo " + std::string(1, char('A' + (24 - i)));
            t.title_id = "0100000000" + std::to_string(10000 + i) + "0";
            t.pacotes = {tr::Pacote{}};
            // A file name makes the package count as ready; without it the card would be one "em
            // breve".
            t.pacotes[0].arquivo = "p.zip";
            c.traducoes.push_back(t);
        }
        return c;
    };
    tela = std::make_unique<ui::TelaTraducoes>();
    tela->show();
    // Both spies are attached before the page is entered, so no batch and no final signal can be
    // missed.
    QSignalSpy lotes(tela.get(), &ui::TelaTraducoes::lote_montado);
    QSignalSpy fim(tela.get(), &ui::TelaTraducoes::carregada);
    tela->ao_entrar();
    ASSERT_TRUE(lotes.wait(20000));
    // The last signal may already have arrived on a fast run; the second entry is tried just when
    // the cards are still being built.
    if (fim.count() == 0) {
        EXPECT_TRUE(tela->carregando());
        tela->ao_entrar();  // while the cards are still being built: nothing new
    }
    ASSERT_TRUE(fim.count() > 0 || fim.wait(20000));
    ui::TelaTraducoes::carregar = carregar_antes;
    // One read in all: the second ao_entrar() started no other load.
    EXPECT_EQ(leituras, 1);
    // The 25 cards arrive in more than one batch, which lets the event loop run between them.
    EXPECT_GT(lotes.count(), 1);
    const auto cartoes = tela->cartoes();
    ASSERT_EQ(cartoes.size(), 25u);
    EXPECT_EQ(cartoes.front()->traducao.jogo, "Jogo A");
    EXPECT_EQ(cartoes.back()->traducao.jogo, "Jogo Y");
    EXPECT_FALSE(tela->carregando());
}
