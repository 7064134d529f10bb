// The room list's pure rules: the quick-create short name and the choice of quick-create
// games; and the rows kept across refills (a room keeps its row, updated in place). What the
// list shows is exercised inside the online page (tela_online_pagina_test).
#include "ui_qt/tela_online_salas.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "ui_qt/online_controle.hpp"

namespace {

using namespace tavix;

TEST(NomeCurto, CortesEmPontosDeCodigo) {
    struct Caso {
        const char* nome;
        const char* curto;
    };
    for (const Caso& c : {
             Caso{"The King of Fighters '98", "KOF '98"},
             Caso{"Street Fighter II - Champion Edition", "Street Fighter II"},
             Caso{"Metal Slug X - Super Vehicle-001", "Metal Slug X"},
             Caso{"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQR…"},  // 25 characters
             Caso{"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},       // exactly 20 stay
             Caso{"Super Mario World 2 Yoshi", "Super Mario World…"},     // trailing space dropped
             Caso{"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀…"},
             Caso{"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
         })
        EXPECT_EQ(ui::_nome_curto(QString::fromUtf8(c.nome)), QString::fromUtf8(c.curto)) << c.nome;
}

online::JogoOnline jogo(const std::string& sistema, const std::string& arquivo, bool instalado = false) {
    online::JogoOnline j;
    j.sistema = sistema;
    j.arquivo = arquivo;
    j.nome = arquivo;
    j.core = "core";
    j.instalado = instalado;
    return j;
}

std::vector<std::string> arquivos(const std::vector<online::JogoOnline>& v) {
    std::vector<std::string> r;
    for (const auto& j : v) r.push_back(j.arquivo);
    return r;
}

TEST(RapidasEscolha, CincoInstaladosDepoisUmPorConsoleLivre) {
    // Seven installed recommended games on two consoles, and games to download on those
    // consoles and on a third: the first five installed, then one from the free console.
    std::vector<online::JogoOnline> rec = {
        jogo("snes", "d1"), jogo("snes", "a1", true), jogo("megadrive", "a2", true), jogo("snes", "a3", true),
        jogo("megadrive", "a4", true), jogo("snes", "a5", true), jogo("snes", "a6", true), jogo("megadrive", "a7", true),
        jogo("gba", "d2"), jogo("gba", "d3"),
    };
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, rec)),
              (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5", "d2"}));

    // Without a free console there is no sixth.
    rec.pop_back();
    rec.pop_back();
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, rec)).size(), 5u);

    // Installed is also known from the installed list; nothing installed: one per console.
    std::vector<online::JogoOnline> nada = {jogo("snes", "x1"), jogo("snes", "x2"), jogo("nes", "x3"), jogo("gba", "x4")};
    EXPECT_EQ(arquivos(ui::_escolher_rapidas({}, nada)), (std::vector<std::string>{"x1", "x3", "x4"}));
    const auto r = ui::_escolher_rapidas({jogo("snes", "x2", true)}, nada);
    EXPECT_EQ(arquivos(r), (std::vector<std::string>{"x2", "x3", "x4"}));
    EXPECT_TRUE(r[0].instalado);
    EXPECT_FALSE(r[1].instalado);
}

// The latency estimate: the sum saturates, and a ping that makes no sense gives none ("—").
TEST(EstimativaDePing, SomaSaturadaESemSentido) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    struct Caso {
        std::optional<std::int64_t> meu;
        std::optional<std::int64_t> dono;
        std::optional<std::int64_t> estimativa;
    };
    for (const Caso& c : {
             Caso{40, 60, 100},
             Caso{std::nullopt, 60, 60},
             Caso{0, ui::PING_MAXIMO_MS - 1, ui::PING_MAXIMO_MS - 1},
             Caso{40, std::nullopt, std::nullopt},
             Caso{40, 0, std::nullopt},
             Caso{40, -5, std::nullopt},
             Caso{-3, 60, std::nullopt},
             Caso{1, ui::PING_MAXIMO_MS - 1, std::nullopt},
             Caso{40, MAX, std::nullopt},
             Caso{MAX, 1, std::nullopt},
             Caso{MAX, MAX, std::nullopt},
         })
        EXPECT_EQ(ui::_estimativa_ping(c.meu, c.dono), c.estimativa)
            << c.meu.value_or(-1) << " + " << c.dono.value_or(-1);
}

class ListaDeSalasReusada : public teste::PaginaOnlineConectada {
protected:
    static Json sala(int id, const std::string& nome, Json extra = Json::object()) {
        Json s = {{"id", id},
                  {"jogo", {{"sistema", "snes"}, {"arquivo", nome + ".sfc"}, {"nome", nome}}},
                  {"core", "snes9x"},
                  {"estado", "aberta"},
                  {"dono", {{"lic", 100 + id}, {"apelido", "Dono" + std::to_string(id)}, {"ping", 60}}},
                  {"jogadores", 1},
                  {"vagas", 2},
                  {"espectadores", 0},
                  {"aceita_espectadores", false}};
        for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
        return s;
    }
    // The rows in the list, in order.
    static std::vector<QWidget*> filas(ui::PainelSalas* p) {
        std::vector<QWidget*> r;
        for (int i = 0; i < p->linhas->count(); ++i)
            if (QWidget* w = p->linhas->itemAt(i)->widget(); w && w->objectName() == QStringLiteral("tabelaLinha"))
                r.push_back(w);
        return r;
    }
    static bool mostra(QWidget* fila, const QString& texto) {
        for (auto* l : fila->findChildren<QLabel*>())
            if (l->text() == texto) return true;
        return false;
    }
};

TEST_F(ListaDeSalasReusada, SalaMantemSuaLinhaAtualizadaNoLugar) {
    conectar({{"lic", 10}, {"apelido", "Ana"}});
    ui::PainelSalas* p = tela_->painel_salas;
    ctl_->ping = 20;
    enviar_e_esperar({{"t", "salas"}, {"lista", Json::array({sala(1, "Alfa"), sala(2, "Beta")})}}, QStringLiteral("salas"));
    const auto antes = filas(p);
    ASSERT_EQ(antes.size(), 2u);
    EXPECT_TRUE(mostra(antes[1], QStringLiteral("~80 ms")));

    // Keystrokes show and hide the same rows.
    p->busca->setText(QStringLiteral("beta"));
    EXPECT_EQ(filas(p), std::vector<QWidget*>{antes[1]});
    EXPECT_FALSE(antes[0]->isVisible());
    p->busca->clear();
    EXPECT_EQ(filas(p), antes);
    EXPECT_TRUE(antes[0]->isVisible());

    // A new list: the room still listed keeps its row with the new values, in the list's
    // order; the room gone loses its row; a new room gets one.
    const Json beta = sala(2, "Beta", {{"core", "mgba"}, {"jogadores", 2}, {"espectadores", 1}, {"aceita_espectadores", true},
                                       {"dono", {{"apelido", "Dona"}, {"ping", 200}}}});
    enviar_e_esperar({{"t", "salas"}, {"lista", Json::array({sala(3, "Gama"), beta})}}, QStringLiteral("salas"));
    const auto depois = filas(p);
    ASSERT_EQ(depois.size(), 2u);
    EXPECT_EQ(depois[1], antes[1]);
    EXPECT_NE(depois[0], antes[0]);
    EXPECT_TRUE(mostra(depois[0], QStringLiteral("Gama")));
    EXPECT_TRUE(mostra(depois[1], QStringLiteral("2/2  +1👁")));
    EXPECT_TRUE(mostra(depois[1], QStringLiteral("🎮  Dona")));
    EXPECT_TRUE(mostra(depois[1], QStringLiteral("~220 ms")));
    // The matching follows the new values too.
    p->busca->setText(QStringLiteral("dona"));
    EXPECT_EQ(filas(p), std::vector<QWidget*>{antes[1]});
    p->busca->clear();

    // The action follows the new state and joins with the new values.
    QPushButton* acao = depois[1]->findChild<QPushButton*>();
    ASSERT_NE(acao, nullptr);
    EXPECT_EQ(acao->text().trimmed(), QStringLiteral("Assistir"));
    QTest::mouseClick(acao, Qt::LeftButton);
    ASSERT_TRUE(esperar("entrar_sala", 1));
    EXPECT_EQ(recebidas("entrar_sala")[0].dump(),
              Json({{"t", "entrar_sala"}, {"id", 2}, {"espectador", true}, {"versao", online::versao("mgba")}}).dump());

    // A new own ping changes the estimates in place.
    ctl_->ping = 100;
    p->ao_mudar(QStringLiteral("ping"));
    EXPECT_EQ(filas(p), depois);
    EXPECT_TRUE(mostra(depois[0], QStringLiteral("~160 ms")));
    for (auto* l : depois[0]->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("~160 ms")) {
            EXPECT_EQ(l->objectName(), QStringLiteral("selo"));
        }
}

// An owner's ping of 2^63-1 added to the player's own does not wrap round to a good ping.
TEST_F(ListaDeSalasReusada, PingDoDonoSemSentidoMostraTraco) {
    conectar({{"lic", 10}, {"apelido", "Ana"}});
    ui::PainelSalas* p = tela_->painel_salas;
    ctl_->ping = 40;
    const Json lista = Json::array({sala(1, "Alfa", {{"dono", {{"apelido", "A"}, {"ping", std::numeric_limits<std::int64_t>::max()}}}}),
                                    sala(2, "Beta")});
    enviar_e_esperar({{"t", "salas"}, {"lista", lista}}, QStringLiteral("salas"));
    const auto f = filas(p);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(mostra(f[0], QStringLiteral("—")));
    EXPECT_FALSE(mostra(f[0], QStringLiteral("~1 ms")));
    for (auto* l : f[0]->findChildren<QLabel*>())
        if (l->text() == QStringLiteral("—")) {
            EXPECT_EQ(l->objectName(), QStringLiteral("selo"));
        }
    EXPECT_TRUE(mostra(f[1], QStringLiteral("~100 ms")));
}

// Texts of the service are cut to what a row can show: a room whose name, owner or console
// runs to thousands of characters does not make its turn long.
TEST_F(ListaDeSalasReusada, TextosLongosDaSalaSaoCortados) {
    conectar({{"lic", 10}, {"apelido", "Ana"}});
    ui::PainelSalas* p = tela_->painel_salas;
    const std::string longo(5000, 'W');
    const Json lista = Json::array(
        {sala(1, longo, {{"jogo", {{"sistema", longo}, {"arquivo", "x.sfc"}, {"nome", longo}}},
                         {"dono", {{"apelido", longo}, {"uf", longo}, {"ping", 60}}}}),
         sala(2, "Beta")});
    enviar_e_esperar({{"t", "salas"}, {"lista", lista}}, QStringLiteral("salas"));
    const auto f = filas(p);
    ASSERT_EQ(f.size(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f[0]->isVisible() && f[1]->isVisible(); }, 5000));
    for (auto* l : f[0]->findChildren<QLabel*>()) {
        EXPECT_LE(l->text().size(), 200) << l->objectName().toStdString();
        if (l->objectName() == QStringLiteral("tabelaNome")) {
            // Cut to 120 code points, and elided to the column as shown.
            auto* e = qobject_cast<ui::RotuloElidido*>(l);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->completo(), QString(120, u'W') + QStringLiteral("…"));
            EXPECT_TRUE(e->text().endsWith(QStringLiteral("…")));
        }
    }
    for (int i = 0; i < p->filtro->count(); ++i) EXPECT_LE(p->filtro->itemText(i).size(), 40);
}

// A long list from the service is cut with a log line, and the panel makes rows only for the
// first page of the rooms its filter keeps, a few per turn of the event loop; the others are
// found through the search, and the note says how many rooms the service listed and that the
// search cannot find those past the cut.
TEST_F(ListaDeSalasReusada, ListaLongaMostraUmaPaginaEAchaAsOutrasPelaBusca) {
    conectar({{"lic", 10}, {"apelido", "Ana"}});
    ui::PainelSalas* p = tela_->painel_salas;
    const std::size_t total = ui::ControleOnline::MAX_SALAS + 500;
    Json lista = Json::array();
    for (std::size_t i = 0; i < total; ++i) {
        char nome[16];
        std::snprintf(nome, sizeof nome, "Jogo %04zu", i);
        lista.push_back(sala(static_cast<int>(i), nome));
    }
    enviar_e_esperar({{"t", "salas"}, {"lista", lista}}, QStringLiteral("salas"));
    EXPECT_EQ(ctl_->salas.size(), ui::ControleOnline::MAX_SALAS);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("lista de salas com " + std::to_string(total) +
                                                        " salas; ficam as primeiras " +
                                                        std::to_string(ui::ControleOnline::MAX_SALAS)),
              std::string::npos);

    auto feitas = [p] {
        std::size_t n = 0;
        for (QWidget* w : p->findChildren<QWidget*>())
            if (w->objectName() == QStringLiteral("tabelaLinha")) ++n;
        return n;
    };
    auto ultima_nota = [p]() -> QString {
        for (int i = p->linhas->count() - 1; i >= 0; --i)
            if (auto* l = qobject_cast<QLabel*>(p->linhas->itemAt(i)->widget())) return l->text();
        return {};
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    auto f = filas(p);
    ASSERT_EQ(f.size(), ui::PainelSalas::LINHAS_MAXIMAS);
    EXPECT_EQ(feitas(), ui::PainelSalas::LINHAS_MAXIMAS);
    EXPECT_TRUE(mostra(f.front(), QStringLiteral("Jogo 0000")));
    EXPECT_TRUE(mostra(f.back(), QStringLiteral("Jogo 0049")));
    EXPECT_EQ(ultima_nota(), QStringLiteral("Mostrando as primeiras 50 de 1.500 salas. A lista do servidor veio cortada: "
                                            "a busca e o filtro de console só acham as primeiras 1.000."));
    teste::salvar_captura(janela_.get(), QStringLiteral("online_salas_lista_cortada"));
    const QString cortada = QStringLiteral(
        "A lista do servidor veio cortada: a busca e o filtro de console só acham as primeiras 1.000 das 1.500 salas.");

    // A room past the page is found by the search; one past the cut is not there.
    p->busca->setText(QStringLiteral("jogo 0917"));
    f = filas(p);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(mostra(f[0], QStringLiteral("Jogo 0917")));
    EXPECT_EQ(feitas(), ui::PainelSalas::LINHAS_MAXIMAS + 1);
    EXPECT_EQ(ultima_nota(), cortada);
    p->busca->setText(QStringLiteral("jogo 12"));
    EXPECT_TRUE(filas(p).empty());
    EXPECT_EQ(ultima_nota(), cortada);
    bool nenhuma = false;
    for (int i = 0; i < p->linhas->count(); ++i)
        if (auto* l = qobject_cast<QLabel*>(p->linhas->itemAt(i)->widget()))
            nenhuma |= l->text() == QStringLiteral("Nenhuma sala com esse filtro.");
    EXPECT_TRUE(nenhuma);
    // Fewer kept than a page: only the note of the cut under the rows.
    p->busca->setText(QStringLiteral("jogo 091"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    EXPECT_EQ(filas(p).size(), 10u);
    EXPECT_EQ(ultima_nota(), cortada);
    // More kept than a page under the filter: the count of the kept ones, then the cut.
    p->busca->setText(QStringLiteral("jogo 0"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    EXPECT_EQ(ultima_nota(), QStringLiteral("Mostrando as primeiras 50 de 1.000 salas. ") + cortada);
    p->busca->clear();
    EXPECT_EQ(filas(p).size(), ui::PainelSalas::LINHAS_MAXIMAS);

    // A list whose first rooms have no rows yet: the turn that takes it makes only its share,
    // the rows before the missing ones show, and the next turns make the rest.
    Json outra = Json::array();
    for (std::size_t i = 500; i < total; ++i) outra.push_back(lista[i]);
    ctl_->tratar({{"t", "salas"}, {"lista", outra}});
    f = filas(p);
    ASSERT_EQ(f.size(), ui::PainelSalas::LINHAS_POR_TURNO);
    EXPECT_TRUE(mostra(f.front(), QStringLiteral("Jogo 0500")));
    EXPECT_TRUE(p->montando());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    f = filas(p);
    ASSERT_EQ(f.size(), ui::PainelSalas::LINHAS_MAXIMAS);
    EXPECT_TRUE(mostra(f.back(), QStringLiteral("Jogo 0549")));

    // The same rooms again with new values: every row stays on screen while the rows are
    // brought up to date in turns, the last one with the rest.
    outra[49]["dono"]["apelido"] = "Renomeado";
    ctl_->tratar({{"t", "salas"}, {"lista", outra}});
    EXPECT_EQ(filas(p), f);
    EXPECT_TRUE(p->montando());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    EXPECT_EQ(filas(p), f);
    EXPECT_TRUE(mostra(f.back(), QStringLiteral("🎮  Renomeado")));
}


// How many rooms the service sent is the controller's own count: a list of exactly the
// cut's size that carries an "_enviadas" of its own is not taken for a cut one, and a longer
// list says how many rooms really came, whatever "_enviadas" the service wrote beside it.
TEST_F(ListaDeSalasReusada, ContagemDeSalasEnviadasEDoLeitorNaoDoServico) {
    conectar({{"lic", 10}, {"apelido", "Ana"}});
    ui::PainelSalas* p = tela_->painel_salas;
    const std::size_t max = ui::ControleOnline::MAX_SALAS;
    Json lista = Json::array();
    for (std::size_t i = 0; i <= max; ++i) lista.push_back(sala(static_cast<int>(i), "Jogo " + std::to_string(i)));
    Json cheia = lista;
    cheia.erase(max);
    auto notas_de_corte = [p] {
        int n = 0;
        for (auto* l : p->findChildren<QLabel*>())
            if (l->isVisible() && l->text().contains(QStringLiteral("cortada"))) ++n;
        return n;
    };

    enviar_e_esperar({{"t", "salas"}, {"lista", cheia}, {"_enviadas", 123456789}}, QStringLiteral("salas"));
    EXPECT_EQ(ctl_->salas.size(), max);
    EXPECT_EQ(ctl_->salas_enviadas, max);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    EXPECT_EQ(notas_de_corte(), 0);

    enviar_e_esperar({{"t", "salas"}, {"lista", lista}, {"_enviadas", 5}}, QStringLiteral("salas"));
    EXPECT_EQ(ctl_->salas.size(), max);
    EXPECT_EQ(ctl_->salas_enviadas, max + 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p->montando(); }, 10000));
    EXPECT_EQ(notas_de_corte(), 1);

    // A message handed straight to the controller is read the same way.
    ctl_->tratar({{"t", "salas"}, {"lista", cheia}, {"_enviadas", 123456789}});
    EXPECT_EQ(ctl_->salas_enviadas, max);
}

}  // namespace
