// qpa: offscreen
// The home page: its shared helpers (local art, size and count texts, the greeting) and the
// page itself on a temporary install with a real store.
#include "ui_qt/tela_inicio.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include <QSignalSpy>
#include <QStackedWidget>

#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servidor_http.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;

namespace {

using teste::escrever_arquivo;

db::EntradaJogo entrada(const std::string& file, std::int64_t tamanho = 10) {
    db::EntradaJogo e;
    e.file = file;
    e.size = tamanho;
    return e;
}

class Inicio : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        ui::definir_conecte_controle({});
        registro_ = raiz() / "registro";
        fs::create_directories(registro_);
        ::setenv("TAVIX_TESTE_REGISTRO", registro_.c_str(), 1);
    }
    void TearDown() override {
        ui::GerenciadorInstalacoes& g = ui::gerenciador();
        for (const auto& [id, j] : g.ativos()) g.cancelar(id, QStringLiteral("teste"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return g.ativos().empty(); }, 20000));
        janela_.reset();
        ui::detail::definir_relogio_inicio({});
    }

    // The window with the home page, "Meus jogos" and a stand-in catalogue page, home shown.
    ui::TelaInicio* abrir() {
        janela_ = std::make_unique<ui::Janela>(QString());
        janela_->resize(ui::Janela::LARGURA, ui::Janela::ALTURA);
        auto* inicio = new ui::TelaInicio();
        janela_->registrar(QStringLiteral("inicio"), inicio);
        janela_->registrar(QStringLiteral("jogos"), new ui::TelaJogos());
        janela_->registrar(QStringLiteral("catalogo"), new ui::Pagina(QStringLiteral("Catálogo")));
        janela_->registrar(QStringLiteral("sync"), new ui::Pagina(QStringLiteral("Atualizar")));
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        return inicio;
    }
    QString atual() const { return janela_->secao_atual().value_or(QString()); }

    // A stand-in runner that records its arguments, one folder per start.
    void runner_substituto() {
        escrever_arquivo(ui::caminho_runner(),
                         "#!/bin/sh\nd=\"$TAVIX_TESTE_REGISTRO/$$\"\nmkdir -p \"$d.tmp\"\n"
                         "printf '%s\\0' \"$@\" > \"$d.tmp/argv\"\nmv \"$d.tmp\" \"$d\"\n");
        fs::permissions(ui::caminho_runner(), fs::perms::owner_all);
    }
    // The "-rom" argument of every start so far.
    std::vector<std::string> roms_iniciadas() const {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(registro_)) {
            if (e.path().extension() == ".tmp") continue;
            const std::string argv = teste::ler_arquivo(e.path() / "argv");
            std::vector<std::string> partes;
            for (std::size_t i = 0; i < argv.size();) {
                const auto fim = argv.find('\0', i);
                partes.push_back(argv.substr(i, fim - i));
                i = fim + 1;
            }
            for (std::size_t i = 0; i + 1 < partes.size(); ++i)
                if (partes[i] == "-rom") r.push_back(partes[i + 1]);
        }
        return r;
    }

    // Installed games: a real file per game in the system folder.
    static void instalar(const std::string& sistema, const std::vector<std::string>& arquivos,
                         std::int64_t tamanho = 1610612736) {
        std::vector<db::EntradaJogo> e;
        for (const auto& a : arquivos) e.push_back(entrada(a, tamanho));
        db::replace_games(sistema, e);
        db::upsert_system(sistema, static_cast<std::int64_t>(arquivos.size()));
        for (const auto& a : arquivos) {
            const fs::path p = paths::system_dir(sistema) / a;
            escrever_arquivo(p, "rom");
            db::set_game_installed(sistema, a, true, tamanho, p.string());
        }
    }

    // Widgets added to a shown layout appear once the queued show has run.
    template <class T>
    static std::vector<T*> visiveis(QWidget* w) {
        QApplication::processEvents();
        std::vector<T*> r;
        for (T* x : w->findChildren<T*>())
            if (x->isVisibleTo(w)) r.push_back(x);
        return r;
    }
    static bool tem_rotulo(QWidget* w, const QString& texto) {
        for (QLabel* l : visiveis<QLabel>(w))
            if (l->text() == texto) return true;
        return false;
    }

    std::unique_ptr<ui::Janela> janela_;
    fs::path registro_;
};

TEST(InicioTextos, TamanhoContagemSaudacaoENome) {
    EXPECT_EQ(ui::_gb(1610612736), "1,5 GB");
    // The catalogue's writer: a game of 256 KB is not "1 MB", nor a small one "0,0 GB".
    const std::pair<std::optional<std::int64_t>, const char*> pequenos[] = {
        {std::nullopt, "0 B"},       {0, "0 B"},            {1, "1 B"},
        {256 * 1024LL, "256 KB"},    {9 * 1048576LL, "9,0 MB"}, {9961472, "9,5 MB"},
        {700 * 1048576LL, "700 MB"}, {1073741824LL, "1,0 GB"},
    };
    for (const auto& [n, esperado] : pequenos) EXPECT_EQ(ui::_gb(n), QString::fromUtf8(esperado)) << n.value_or(-1);
    EXPECT_EQ(ui::_gb(1073741824LL * 12), "12,0 GB");
    i18n::set_language("en");
    EXPECT_EQ(ui::_gb(256 * 1024LL), "256 KB");
    EXPECT_EQ(ui::_gb(9961472), "9.5 MB");
    i18n::set_language("es");
    EXPECT_EQ(ui::_gb(9961472), "9,5 MB");
    i18n::set_language("pt");
    EXPECT_EQ(ui::_milhar(0), "0");
    EXPECT_EQ(ui::_milhar(999), "999");
    EXPECT_EQ(ui::_milhar(1234), "1.234");
    EXPECT_EQ(ui::_milhar(1234567), "1.234.567");

    const std::pair<QTime, const char*> horas[] = {
        {QTime(0, 0), "Bom dia"},     {QTime(11, 59), "Bom dia"},   {QTime(12, 0), "Boa tarde"},
        {QTime(17, 59), "Boa tarde"}, {QTime(18, 0), "Boa noite"}, {QTime(23, 59), "Boa noite"}};
    for (const auto& [h, esperado] : horas) {
        EXPECT_EQ(ui::_saudacao(h), QString::fromUtf8(esperado)) << h.toString().toStdString();
        ui::detail::definir_relogio_inicio([h = h] { return h; });
        EXPECT_EQ(ui::_saudacao(), QString::fromUtf8(esperado));
    }
    ui::detail::definir_relogio_inicio({});

    const std::pair<std::optional<std::string>, const char*> emails[] = {
        {"joao.silva@x.com", "Joao"}, {"MARIA_clara@x.com", "Maria"}, {"ana@x.com", "Ana"},
        {"", "jogador"},              {"@x.com", "jogador"},          {std::nullopt, "jogador"},
        {"._@x", "jogador"},          {"élio.x@y", "Élio"},           {"semarroba", "Semarroba"}};
    for (const auto& [email, esperado] : emails)
        EXPECT_EQ(ui::_primeiro_nome(email), QString::fromUtf8(esperado)) << email.value_or("(none)");
}

TEST_F(Inicio, ArteDoJogoPorPrefixoNaOrdemDaPastaEPulandoPastasQueFaltam) {
    const fs::path snes = paths::system_dir("snes");
    // "images" does not exist; "media/images" holds the pictures.
    const fs::path pasta = snes / "media" / "images";
    fs::create_directories(pasta);
    escrever_arquivo(pasta / "Sonic 2-image.png", "x");
    escrever_arquivo(pasta / "sonic-image.png", "x");
    escrever_arquivo(pasta / "Mario.txt", "x");
    escrever_arquivo(pasta / "mario-thumb.JPEG", "x");

    // The directory's own order decides between a sequel and the game itself.
    std::vector<std::string> ordem;
    for (const auto& e : fs::directory_iterator(pasta)) ordem.push_back(e.path().filename().string());
    std::string primeira_sonic;
    for (const auto& n : ordem)
        if (n.rfind("Sonic 2", 0) == 0 || n.rfind("sonic-", 0) == 0) {
            primeira_sonic = n;
            break;
        }
    const auto sonic = ui::arte_do_jogo("snes", "Sonic.sfc");
    ASSERT_TRUE(sonic);
    EXPECT_EQ(sonic->filename().string(), primeira_sonic);
    EXPECT_EQ(*ui::arte_do_jogo("snes", "MARIO.zip"), pasta / "mario-thumb.JPEG");
    EXPECT_FALSE(ui::arte_do_jogo("snes", "Zelda.sfc"));
    EXPECT_FALSE(ui::arte_do_jogo("nes", "Sonic.nes"));  // no art folders at all

    // An earlier folder wins; the stem is cut to 24 characters before the prefix test.
    escrever_arquivo(snes / "images" / "sonic.jpg", "x");
    EXPECT_EQ(*ui::arte_do_jogo("snes", "Sonic.sfc"), snes / "images" / "sonic.jpg");
    escrever_arquivo(snes / "marquees" / "abcdefghijklmnopqrstuvwx-outro.png", "x");
    EXPECT_EQ(*ui::arte_do_jogo("snes", "abcdefghijklmnopqrstuvwxyz (Europe).sfc"),
              snes / "marquees" / "abcdefghijklmnopqrstuvwx-outro.png");

    // Repeated calls reuse the listing; a change of the folder is seen.
    const int antes = ui::detail::listagens_de_arte();
    for (int i = 0; i < 50; ++i) ui::arte_do_jogo("snes", "Sonic.sfc");
    EXPECT_EQ(ui::detail::listagens_de_arte(), antes);
    fs::remove(snes / "images" / "sonic.jpg");
    EXPECT_EQ(ui::arte_do_jogo("snes", "Sonic.sfc")->parent_path(), pasta);
}

// Storage names with a container behind the ROM extension find the scraper's art by the
// name without them; the plain stem still comes first.
TEST_F(Inicio, ArteDoJogoSemCadaExtensaoDePacoteEDeRom) {
    struct Caso {
        const char* arquivo;
        std::vector<std::string> alvos;
    };
    for (const auto& c : std::vector<Caso>{
             {"Aventura (USA).gba.7z", {"aventura (usa).gba", "aventura (usa)"}},
             {"Corrida.nes.7z.001", {"corrida.nes.7z", "corrida.nes", "corrida"}},
             {"Luta.ZIP", {"luta"}},
             {"Sem extensao", {"sem extensao"}},
             {"Dr. Bola.gba", {"dr. bola"}},  // ". bola" is no extension
         }) {
        EXPECT_EQ(ui::detail::alvos_de_arte("gba", c.arquivo), c.alvos) << c.arquivo;
    }

    const fs::path imagens = paths::system_dir("gba") / "images";
    escrever_arquivo(imagens / "Aventura (USA)-image.png", "x");
    escrever_arquivo(imagens / "Corrida-image.jpg", "x");
    EXPECT_EQ(ui::arte_do_jogo("gba", "Aventura (USA).gba.7z"), imagens / "Aventura (USA)-image.png");
    EXPECT_EQ(ui::arte_do_jogo("gba", "Corrida.nes.7z.001"), imagens / "Corrida-image.jpg");
    // A picture named after the whole stem wins over the shorter name.
    escrever_arquivo(paths::system_dir("gba") / "marquees" / "Aventura (USA).gba-marquee.png", "x");
    ui::detail::esquecer_arte();
    EXPECT_EQ(ui::arte_do_jogo("gba", "Aventura (USA).gba.7z"),
              paths::system_dir("gba") / "marquees" / "Aventura (USA).gba-marquee.png");

    // With EmulationStation's list of the console, only its extensions count as ROM ones.
    escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg",
                     "<systemList><system><name>gba</name><extension>.gba .GBA .zip .7z</extension></system>"
                     "</systemList>\n");
    EXPECT_EQ(ui::detail::alvos_de_arte("gba", "Doutor.Mario.7z"), (std::vector<std::string>{"doutor.mario"}));
    EXPECT_EQ(ui::detail::alvos_de_arte("gba", "Aventura (USA).GBA.7z"),
              (std::vector<std::string>{"aventura (usa).gba", "aventura (usa)"}));
    EXPECT_FALSE(ui::arte_do_jogo("gba", "Outro.sfc.7z"));
}

TEST_F(Inicio, BibliotecaVaziaLevaAoCatalogo) {
    ui::TelaInicio* t = abrir();
    ASSERT_TRUE(t->hero);
    // A fresh install: no list of games and no server configuration file. The hero says what
    // is missing and leads to "Atualizar", where the next step is.
    EXPECT_EQ(t->hero->titulo(), "Sua biblioteca ainda está vazia");
    EXPECT_EQ(t->hero->meta(), "Falta o arquivo de configuração do servidor: veja em “Atualizar”");
    EXPECT_EQ(t->hero->texto_botao(), "Abrir Atualizar");
    EXPECT_EQ(t->hero->marca(), "Comece por aqui");
    EXPECT_FALSE(t->hero->arte());
    EXPECT_TRUE(tem_rotulo(t, QStringLiteral("Use “Atualizar” para trazer a lista de consoles.")));
    EXPECT_TRUE(t->botoes_sistemas.empty());
    const auto vazios = visiveis<ui::EstadoVazio>(t);
    ASSERT_EQ(vazios.size(), 1u);
    EXPECT_EQ(vazios[0]->titulo_rotulo->text(), "Nada baixado ainda");
    EXPECT_EQ(vazios[0]->texto_rotulo->text(), "Os jogos que você baixar aparecem aqui.");
    teste::salvar_captura(janela_.get(), QStringLiteral("inicio_vazio"));

    t->hero->acionar();
    EXPECT_EQ(atual(), "sync");
    janela_->mostrar(QStringLiteral("inicio"));
    // With the configuration file in place, the step left is fetching the list.
    teste::escrever_arquivo(paths::DATA_DIR / paths::BOOTSTRAP_NAME,
                            R"({"proxy_base": "http://127.0.0.1:9", "proxy_key": "k"})");
    t->ao_entrar();
    EXPECT_EQ(t->hero->meta(), "Busque a lista de jogos em “Atualizar” para começar");
    QPushButton* abrir_catalogo = nullptr;
    for (QPushButton* b : visiveis<QPushButton>(t))
        if (b->text() == "Abrir o Catálogo") abrir_catalogo = b;
    ASSERT_TRUE(abrir_catalogo);
    abrir_catalogo->click();
    EXPECT_EQ(atual(), "catalogo");
}

// At the window's smallest size the hero's next step is longer than its column: it wraps,
// whole, instead of ending in "…".
TEST_F(Inicio, ProximoPassoDoHeroQuebraNoTamanhoMinimo) {
    ui::TelaInicio* t = abrir();
    janela_->resize(janela_->minimumSize());
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->width() == 648; }, 5000)) << t->width();
    QApplication::processEvents();
    const QString passo = QStringLiteral("Falta o arquivo de configuração do servidor: veja em “Atualizar”");
    ASSERT_EQ(t->hero->meta(), passo);
    const QStringList linhas = t->hero->linhas_meta();
    EXPECT_GE(linhas.size(), 2) << "the case guarded: one line does not hold it at this width";
    EXPECT_EQ(linhas.join(u' ').toStdString(), passo.toStdString());
    teste::salvar_captura(janela_.get(), QStringLiteral("inicio_vazio_880"));
    // At the first size it still takes one line.
    janela_->resize(ui::Janela::LARGURA, ui::Janela::ALTURA);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t->width() == 948; }, 5000)) << t->width();
    QApplication::processEvents();
    EXPECT_EQ(t->hero->linhas_meta(), QStringList{passo});
}

TEST_F(Inicio, SemInstaladosContaOCatalogoEAbreOCatalogo) {
    db::replace_games("snes", {entrada("A.sfc"), entrada("B.sfc"), entrada("C.sfc")});
    db::upsert_system("snes", 3);
    db::replace_games("nes", {entrada("A.nes")});
    db::upsert_system("nes", 1);
    db::upsert_system("gba", 0);
    ui::TelaInicio* t = abrir();
    ASSERT_EQ(t->botoes_sistemas.size(), 2u);
    EXPECT_EQ(t->botoes_sistemas[0]->text(), ui::bonito(QStringLiteral("snes")) + QStringLiteral("  ·  3"));
    EXPECT_EQ(t->botoes_sistemas[1]->text(), ui::bonito(QStringLiteral("nes")) + QStringLiteral("  ·  1"));
    EXPECT_EQ(t->botoes_sistemas[0]->accessibleName(), QStringLiteral("Abrir ") + ui::bonito(QStringLiteral("snes")));
    // A list of games but nothing installed: the library is ready to choose from.
    EXPECT_EQ(t->hero->titulo(), "Sua biblioteca está pronta");
    EXPECT_EQ(t->hero->texto_botao(), "Abrir catálogo");
    t->botoes_sistemas[0]->click();
    EXPECT_EQ(atual(), "catalogo");
}

// Twelve systems installed: the ten largest, ties in display-name order; a button leads to
// "Meus jogos" filtered on its system.
TEST_F(Inicio, DezSistemasComMaisJogosEFiltroEmMeusJogos) {
    const std::vector<std::pair<std::string, int>> sistemas = {
        {"ps2", 1234}, {"snes", 5}, {"nes", 5}, {"gba", 4}, {"n64", 4}, {"psx", 3},
        {"megadrive", 3}, {"gb", 2}, {"gbc", 2}, {"mastersystem", 2}, {"atari2600", 1}, {"psp", 1}};
    for (const auto& [s, n] : sistemas) {
        std::vector<db::EntradaJogo> e;
        for (int i = 0; i < n; ++i) e.push_back(entrada("J" + std::to_string(i) + ".bin"));
        db::replace_games(s, e);
    }
    db::executar("UPDATE games SET installed = 1, disk_size = 10");
    ui::TelaInicio* t = abrir();
    ASSERT_EQ(t->botoes_sistemas.size(), 10u);
    EXPECT_EQ(t->botoes_sistemas[0]->text(), "PlayStation 2  ·  1.234");
    // Ties: the display names in plain character order.
    auto nome = [](const char* s) { return ui::bonito(QString::fromLatin1(s)); };
    std::vector<std::pair<int, QString>> esperado;
    for (const auto& [s, n] : sistemas) esperado.emplace_back(n, nome(s.c_str()));
    std::stable_sort(esperado.begin(), esperado.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : QString::compare(a.second, b.second) < 0;
    });
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(t->botoes_sistemas[i]->text().startsWith(esperado[i].second + QStringLiteral("  ·  "))) << i;
    EXPECT_GT(t->caixa_sistemas->height(), 0);

    t->botoes_sistemas[0]->click();
    EXPECT_EQ(atual(), "jogos");
    auto* jogos = qobject_cast<ui::TelaJogos*>(janela_->telas.at(QStringLiteral("jogos")));
    ASSERT_TRUE(jogos->filtro);
    EXPECT_EQ(*jogos->filtro, "ps2");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !jogos->carregando(); }, 10000));  // its first entry reads in the background
    EXPECT_EQ(*jogos->filtro, "ps2");
    EXPECT_EQ(jogos->cartoes().size(), 1234);
}

TEST_F(Inicio, SaudacaoHeroERecentesJogam) {
    db::set_setting(catalogo_membros::CHAVE_EMAIL, "joao.silva@x.com");
    ui::detail::definir_relogio_inicio([] { return QTime(12, 0); });
    instalar("snes", {"Zelda.sfc", "Alfa.sfc", "Beta.sfc"});
    instalar("nes", {"Mario.nes", "Contra.nes"});
    escrever_arquivo(paths::system_dir("nes") / "images" / "contra-image.png", "x");
    runner_substituto();
    ui::TelaInicio* t = abrir();
    EXPECT_EQ(t->saudacao->text(), "Boa tarde, Joao");
    EXPECT_EQ(t->saudacao->objectName(), "saudacao");
    EXPECT_TRUE(tem_rotulo(t, QStringLiteral("O que vamos jogar hoje?")));
    // The first row by system id and file name.
    EXPECT_EQ(t->hero->titulo(), "Contra");
    EXPECT_EQ(t->hero->marca(), "Continue jogando");
    EXPECT_EQ(t->hero->texto_botao(), "Jogar");
    EXPECT_EQ(t->hero->arte(), QString::fromStdString((paths::system_dir("nes") / "images" / "contra-image.png").string()));
    ASSERT_EQ(t->recentes.size(), 4u);
    EXPECT_EQ(t->recentes[0]->status(), "Instalado");
    EXPECT_TRUE(visiveis<ui::EstadoVazio>(t).empty());
    {
        // One members' install under way, above the installed rows.
        teste::ServidorHttp srv;
        srv.rota("/a.iso", teste::Rota{.tamanho_sintetico = 3000000, .bloco = 16384, .bytes_por_segundo = 150000});
        catalogo_membros::JogoMembro j;
        j.id = "a";
        j.nome = "Alfa";
        j.categoria = "PlayStation 1";
        j.links.push_back({srv.url("/a.iso"), std::nullopt, std::nullopt});
        ui::gerenciador().iniciar(j);
        ASSERT_EQ(t->ativos.size(), 1u);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui::gerenciador().andamento(QStringLiteral("a"))->fracao > 0.01; },
                                    10000));
        teste::salvar_captura(janela_.get(), QStringLiteral("inicio_biblioteca"));
        ui::gerenciador().cancelar(QStringLiteral("a"), QStringLiteral("teste"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return ui::gerenciador().ativos().empty(); }, 20000));
    }

    t->hero->acionar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return roms_iniciadas().size() == 1; }, 5000));
    EXPECT_EQ(roms_iniciadas()[0], (paths::system_dir("nes") / "Contra.nes").string());
    ui::LinhaDownload* alfa = t->recentes[2];
    QTest::mouseClick(alfa, Qt::LeftButton, {}, QPoint(20, alfa->height() / 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return roms_iniciadas().size() == 2; }, 5000));

    // A failed store read gives the no-games page.
    db::executar("DROP TABLE games");
    t->ao_entrar();
    EXPECT_EQ(t->hero->titulo(), "Sua biblioteca está pronta");
    EXPECT_EQ(visiveis<ui::EstadoVazio>(t).size(), 1u);
}

// A members' install running with nothing installed: only its row, with real pause and
// cancel; cancelling a queued job from its row ends it inside the click.
TEST_F(Inicio, DownloadsDeMembrosPausaECancelamento) {
    teste::ServidorHttp srv;
    for (const char* n : {"a", "b", "c"})
        srv.rota(std::string("/") + n + ".iso",
                 teste::Rota{.tamanho_sintetico = 3000000, .bloco = 16384, .bytes_por_segundo = 150000});
    auto membro = [&](const char* id, const char* nome) {
        catalogo_membros::JogoMembro j;
        j.id = id;
        j.nome = nome;
        j.categoria = "PlayStation 1";
        j.links.push_back({srv.url(std::string("/") + id + ".iso"), std::nullopt, std::nullopt});
        return j;
    };
    ui::TelaInicio* t = abrir();
    ui::GerenciadorInstalacoes& g = ui::gerenciador();
    g.iniciar(membro("a", "Alfa"));
    ASSERT_EQ(t->ativos.size(), 1u);
    EXPECT_TRUE(visiveis<ui::EstadoVazio>(t).empty()) << "the job's row replaces the empty state";
    ui::LinhaDownload* linha = t->ativos.at("a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.andamento(QStringLiteral("a"))->fracao > 0.01; }, 10000))
        << g.andamento(QStringLiteral("a"))->texto.toStdString() << " pedidos=" << [&] { std::string r; for (auto& p : srv.pedidos()) r += p.metodo + " " + p.alvo + "; "; return r; }();
    ASSERT_TRUE(QTest::qWaitFor([&] { return linha->status().endsWith(u'%') && linha->status() != "0%"; }, 5000))
        << linha->status().toStdString();
    teste::salvar_captura(janela_.get(), QStringLiteral("inicio_download_membro"));

    QTest::mouseClick(linha, Qt::LeftButton, {}, linha->botao_pausa().center());
    EXPECT_TRUE(g.pausado(QStringLiteral("a")));
    EXPECT_EQ(linha->status(), "Pausado");
    EXPECT_TRUE(linha->pausado());
    QTest::mouseClick(linha, Qt::LeftButton, {}, linha->botao_pausa().center());
    EXPECT_FALSE(linha->pausado());

    // Two run at once: the third waits, and cancelling it from its row ends it in the click.
    g.iniciar(membro("b", "Beta"));
    g.iniciar(membro("c", "Gama"));
    ASSERT_EQ(t->ativos.size(), 3u);
    QPointer<ui::LinhaDownload> fila = t->ativos.at("c");
    EXPECT_EQ(fila->status(), "Na fila");
    QTest::mouseClick(fila, Qt::LeftButton, {}, fila->botao_cancelar().center());
    EXPECT_FALSE(t->ativos.count("c"));
    QTest::qWait(50);
    EXPECT_FALSE(fila);

    // A running job shows "Cancelando" until it leaves the manager, then the page is rebuilt.
    QPointer<ui::LinhaDownload> alfa = t->ativos.at("a");
    QTest::mouseClick(alfa, Qt::LeftButton, {}, alfa->botao_cancelar().center());
    if (t->ativos.count("a")) {
        EXPECT_EQ(t->ativos.at("a")->status(), "Cancelando");
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->ativos.count("a"); }, 20000));
    g.cancelar(QStringLiteral("b"), QStringLiteral("teste"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.ativos().empty() && t->ativos.empty(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return visiveis<ui::EstadoVazio>(t).size() == 1; }, 5000));
}

}  // namespace
