// Own-catalogue pieces: the size text, the art fit, the local art loader, the busy rule around
// a stand-in "TAVIX Runner" script, the card and the overlay.
// qpa: offscreen
#include "ui_qt/tela_jogos_tavix.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <cstdint>
#include <filesystem>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_core/emufix.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/rom_nes.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/theme.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::pixel;

const QColor COR_CAPA(QStringLiteral("#151515"));

TEST(TamanhoTavix, TabelaDeTamanhos) {
    struct Caso {
        std::int64_t bytes;
        const char* texto;
    };
    // The program's one size writer (i18n::tamanho), as the catalogue and "Meus jogos" write.
    for (const Caso& c : {Caso{0, ""}, Caso{1536LL * 1048576, "1,5 GB"}, Caso{5000, "5 KB"}, Caso{100, "100 B"},
                          Caso{2560, "2 KB"}, Caso{3584, "4 KB"}, Caso{700LL * 1048576, "700 MB"},
                          Caso{1048576, "1,0 MB"}, Caso{1073741824, "1,0 GB"}, Caso{-5, ""},
                          // 2.25 GiB: a half goes to the even tenth.
                          Caso{2415919104LL, "2,2 GB"}}) {
        EXPECT_EQ(detail::tamanho_tavix(c.bytes), QString::fromUtf8(c.texto)) << c.bytes;
    }
}

QPixmap cheio(int w, int h, const QColor& cor = Qt::red) {
    QPixmap p(w, h);
    p.fill(cor);
    return p;
}

bool vermelho(const QColor& c) { return c.red() > 200 && c.green() < 40 && c.blue() < 40; }

TEST(DesenharArte, ArteLargaInteiraA86PorCentoECapaAte115) {
    QImage img(100, 133, QImage::Format_RGB32);
    img.fill(Qt::black);
    {
        QPainter p(&img);
        desenhar_arte(p, QRectF(0, 0, 100, 133), cheio(200, 100), 1.0);
    }
    // Drawn whole, 86 px wide and 43 high, centred on the cover colour.
    EXPECT_EQ(pixel(img, 3, 66), COR_CAPA);
    EXPECT_EQ(pixel(img, 50, 20), COR_CAPA);
    EXPECT_TRUE(vermelho(pixel(img, 9, 66)));
    EXPECT_TRUE(vermelho(pixel(img, 90, 66)));
    EXPECT_EQ(pixel(img, 5, 66), COR_CAPA);
    EXPECT_EQ(pixel(img, 95, 66), COR_CAPA);
    EXPECT_TRUE(vermelho(pixel(img, 50, 47)));
    EXPECT_EQ(pixel(img, 50, 42), COR_CAPA);

    // Exactly 1.15 times as wide: cropped as a cover, the whole rectangle filled.
    img.fill(Qt::black);
    {
        QPainter p(&img);
        desenhar_arte(p, QRectF(0, 0, 100, 133), cheio(115, 100), 1.0);
    }
    EXPECT_TRUE(vermelho(pixel(img, 1, 1)));
    EXPECT_TRUE(vermelho(pixel(img, 98, 131)));

    // Very wide art is capped at 80 % of the height.
    img.fill(Qt::black);
    {
        QPainter p(&img);
        desenhar_arte(p, QRectF(0, 0, 100, 50), cheio(120, 100), 1.0);
    }
    EXPECT_EQ(pixel(img, 50, 3), COR_CAPA);  // 40 px high, from 5 to 45
    EXPECT_TRUE(vermelho(pixel(img, 50, 7)));
    EXPECT_EQ(pixel(img, 20, 25), COR_CAPA);  // 48 px wide, from 26 to 74
    EXPECT_TRUE(vermelho(pixel(img, 30, 25)));
}

db::EntradaJogo entrada(const std::string& file, const std::string& name, std::int64_t size) {
    db::EntradaJogo e;
    e.file = file;
    e.name = name;
    e.size = size;
    return e;
}

class JogosTavixUi : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        theme::aplicar(*qApp);
        registro_ = raiz() / "registro";
        fs::create_directories(registro_);
        ::setenv("TAVIX_TESTE_REGISTRO", registro_.c_str(), 1);
        detail::definir_relogio_tavix([this] { return agora_; });
        definir_conecte_controle({});
    }
    void TearDown() override { detail::definir_relogio_tavix({}); }

    // A stand-in runner: records each start (the record appears whole), then sleeps
    // $TAVIX_TESTE_DORMIR seconds.
    void substituto() {
        escrever_arquivo(caminho_runner(),
                         "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > \"$TAVIX_TESTE_REGISTRO.$$\"\n"
                         "mv \"$TAVIX_TESTE_REGISTRO.$$\" \"$TAVIX_TESTE_REGISTRO/$$\"\n"
                         "[ -n \"$TAVIX_TESTE_DORMIR\" ] && exec sleep \"$TAVIX_TESTE_DORMIR\"\n"
                         "exit 0\n");
        fs::permissions(caminho_runner(), fs::perms::owner_all);
    }
    std::vector<std::string> chamadas() const {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(registro_)) r.push_back(teste::ler_arquivo(e.path()));
        return r;
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> r;
        for (const auto& e : fs::directory_iterator(registro_)) r.push_back(std::stoi(e.path().filename().string()));
        return r;
    }

    // A catalogue game of `sistema`, read back from the store.
    JogoTAVIX jogo(const std::string& sistema, const std::string& file, const std::string& nome,
                   std::int64_t tamanho = 0) {
        db::replace_games(sistema, {entrada(file, nome, tamanho)});
        auto j = jogos_tavix::atual(sistema, file);
        EXPECT_TRUE(j);
        return *j;
    }
    // Art named by the console's gamelist for one game.
    void arte(const std::string& sistema, const std::string& file, const std::string& nome, const QImage& img) {
        const fs::path pasta = paths::system_dir(sistema);
        fs::create_directories(pasta / "images");
        ASSERT_TRUE(img.save(QString::fromStdString((pasta / "images" / "arte.png").string())));
        escrever_arquivo(pasta / "gamelist.xml",
                         "<?xml version=\"1.0\"?>\n<gameList>\n<game><path>./" + fakeroms::fake_rom_name(sistema, file) + "</path><name>" + nome +
                             "</name><image>./images/arte.png</image></game>\n</gameList>\n");
    }

    double agora_ = 1000.0;
    fs::path registro_;
};

TEST_F(JogosTavixUi, CartaoPintaArteECapaPadraoQuandoOArquivoSome) {
    QImage img(300, 400, QImage::Format_RGB32);
    img.fill(Qt::red);
    arte("snes", "Jogo.zip", "Jogo", img);
    const JogoTAVIX j = jogo("snes", "Jogo.zip", "Jogo", 1536LL * 1048576);
    ASSERT_TRUE(j.capa);

    CartaoTAVIX cartao(j);
    cartao.resize(150, 230);
    cartao.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return capas().pixmap(j.capa).has_value(); }, 5000));
    ASSERT_FALSE(capas().pixmap(j.capa)->isNull()) << *j.capa;
    QImage foto = cartao.grab().toImage();
    EXPECT_TRUE(vermelho(pixel(foto, 75, 20)));  // near the top: no hover gradient there
    teste::salvar_captura(&cartao, QStringLiteral("cartao_tavix"));
    const int leituras = detail::leituras_capas_locais();
    cartao.repaint();
    cartao.repaint();
    EXPECT_EQ(detail::leituras_capas_locais(), leituras) << "cached art is never read again";

    // The art file deleted: a new path (new game) paints the default cover, not red.
    fs::remove(*j.capa);
    JogoTAVIX outro = j;
    outro.file = "Outro.zip";
    outro.capa = (paths::system_dir("snes") / "images" / "sumiu.png").string();
    CartaoTAVIX sem_arte(outro);
    sem_arte.resize(150, 230);
    sem_arte.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return capas().pixmap(outro.capa).has_value(); }, 5000));
    EXPECT_TRUE(capas().pixmap(outro.capa)->isNull());
    foto = sem_arte.grab().toImage();
    EXPECT_FALSE(vermelho(pixel(foto, 75, 20)));
    EXPECT_NEAR(pixel(foto, 75, 5).red(), COR_CAPA.red(), 2) << "the default cover's ground";
}

TEST_F(JogosTavixUi, ArteLargaChegaCom480Px) {
    QImage img(1200, 300, QImage::Format_RGB32);
    img.fill(Qt::blue);
    arte("windows", "Jogo.zip", "Jogo", img);
    const JogoTAVIX j = jogo("windows", "Jogo.zip", "Jogo");
    QWidget w;
    ASSERT_FALSE(capas().pixmap(j.capa, &w).has_value());
    ASSERT_TRUE(QTest::qWaitFor([&] { return capas().pixmap(j.capa).has_value(); }, 5000));
    EXPECT_EQ(capas().pixmap(j.capa)->width(), 480);
    EXPECT_EQ(capas().pixmap(j.capa)->height(), 120);
    EXPECT_FALSE(capas().pixmap(std::nullopt).has_value());
    EXPECT_EQ(detail::leituras_capas_locais(), 1);
}

TEST_F(JogosTavixUi, BaixarDuasVezesRapidoIniciaORunnerUmaVez) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    const JogoTAVIX j = jogo("windows", "Jogo.zip", "Jogo");  // a PC system: no controller step
    ASSERT_FALSE(j.instalado);
    QWidget pai;
    EXPECT_TRUE(acionar_jogo(&pai, j));
    EXPECT_TRUE(abrindo(j));
    EXPECT_TRUE(ocupado(j));
    agora_ += 0.2;
    EXPECT_FALSE(acionar_jogo(&pai, j));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chamadas().empty(); }, 5000));
    QTest::qWait(300);
    ASSERT_EQ(chamadas().size(), 1u);
    EXPECT_NE(chamadas()[0].find(j.rom), std::string::npos) << chamadas()[0];
    // The runner lives on past the grace: still opening.
    agora_ += 60;
    EXPECT_TRUE(abrindo(j));
    // Once the store shows the download, the request is dropped.
    JogoTAVIX baixando = j;
    baixando.baixando = true;
    EXPECT_FALSE(abrindo(baixando));
    EXPECT_TRUE(ocupado(baixando));
    EXPECT_EQ(detail::pedidos_abrindo(), 0);
    for (pid_t p : pids()) ::kill(p, SIGKILL);
}

TEST_F(JogosTavixUi, PassoDoControleAbertoMaisDeOitoSegundosEDepoisConfirmado) {
    substituto();
    std::function<void()> jogar;
    definir_conecte_controle([&](QWidget*, const QString&, const QString&, std::function<void()> f) { jogar = std::move(f); });
    const JogoTAVIX j = jogo("snes", "Jogo.zip", "Jogo");
    QWidget pai;
    EXPECT_TRUE(acionar_jogo(&pai, j));
    ASSERT_TRUE(jogar) << "the connect step was asked for";
    EXPECT_TRUE(ocupado(j));
    agora_ += 7.9;
    EXPECT_TRUE(ocupado(j));
    agora_ += 0.2;
    EXPECT_FALSE(ocupado(j)) << "no runner after 8 s: back to the offer";
    // Confirming the first step later still starts the runner.
    jogar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chamadas().empty(); }, 5000));
}

TEST_F(JogosTavixUi, RunnerQueTerminaSemInstalarDevolveAOferta) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);  // ends after 1 s, installing nothing
    const JogoTAVIX j = jogo("windows", "Jogo.zip", "Jogo");
    EXPECT_TRUE(acionar_jogo(nullptr, j));
    EXPECT_TRUE(ocupado(j));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ocupado(j); }, 5000)) << "the runner ended: no longer busy";
    EXPECT_LT(agora_ - 1000.0, CARENCIA_SEM_RUNNER_S) << "not the grace: the runner's end";
    // An installed game is played at once and never counts as busy.
    escrever_arquivo(paths::system_dir("windows") / "Jogo.bat", "x");
    db::set_game_installed("windows", "Jogo.zip", true, 1, (paths::system_dir("windows") / "Jogo.bat").string());
    const JogoTAVIX instalado = *jogos_tavix::atual("windows", "Jogo.zip");
    ASSERT_TRUE(instalado.instalado);
    agora_ += 10;
    EXPECT_TRUE(acionar_jogo(nullptr, instalado));
    EXPECT_EQ(detail::pedidos_abrindo(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chamadas().size() == 2; }, 5000));
}

QStringList textos(QWidget* w) {
    QStringList r;
    for (QLabel* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty()) r << l->text();
    return r;
}
QStringList botoes(QWidget* w) {
    QStringList r;
    for (QPushButton* b : w->findChildren<QPushButton*>()) r << b->text();
    return r;
}

TEST_F(JogosTavixUi, OverlayDeCadaEstado) {
    substituto();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    QWidget janela;
    janela.resize(1180, 740);
    janela.show();

    // Available, with a size.
    JogoTAVIX j = jogo("windows", "Jogo.zip", "Jogo", 1536LL * 1048576);
    auto* d = new DialogoJogoTAVIX(&janela, j);
    d->abrir();
    EXPECT_TRUE(textos(d->acoes()).contains(QStringLiteral("O download é feito pela janela do TAVIX.")));
    ASSERT_TRUE(d->primario());
    EXPECT_EQ(d->primario()->text(), QStringLiteral("Baixar e jogar  (1,5 GB)"));
    EXPECT_EQ(d->legenda()->itens(), (ItensLegenda{{"a", "Baixar e jogar"}, {"b", "Fechar"}}));
    teste::salvar_captura(&janela, QStringLiteral("overlay_tavix_disponivel"));
    QPointer<DialogoJogoTAVIX> vivo = d;
    // A (no navigation) presses the primary button: the overlay closes and the runner starts.
    EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("a")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chamadas().empty(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vivo.isNull(); }, 5000));

    // Busy: a note, no button, only B.
    auto* ocupado_d = new DialogoJogoTAVIX(&janela, j);
    EXPECT_EQ(ocupado_d->primario(), nullptr);
    EXPECT_TRUE(textos(ocupado_d->acoes()).contains(QStringLiteral("Abrindo a janela de download…")));
    EXPECT_EQ(ocupado_d->legenda()->itens(), (ItensLegenda{{"b", "Fechar"}}));
    EXPECT_FALSE(ocupado_d->ao_botao_controle(QStringLiteral("a")));
    // The store shows the download: the note changes; the same state again rebuilds nothing.
    // The store shows the download: still busy, nothing is rebuilt; a fresh overlay says so.
    j.baixando = true;
    const int montagens = ocupado_d->montagens();
    ocupado_d->atualizar(j);
    EXPECT_EQ(ocupado_d->montagens(), montagens);
    ocupado_d->close();
    auto* baixando_d = new DialogoJogoTAVIX(&janela, j);
    EXPECT_TRUE(textos(baixando_d->acoes()).join(u'|').contains(QStringLiteral("em andamento na janela do TAVIX")));
    EXPECT_EQ(baixando_d->primario(), nullptr);
    baixando_d->close();

    // Size 0: the button without a size.
    const JogoTAVIX sem = jogo("psx", "Sem.zip", "Sem");
    auto* d0 = new DialogoJogoTAVIX(&janela, sem);
    ASSERT_TRUE(d0->primario());
    EXPECT_EQ(d0->primario()->text(), QStringLiteral("Baixar e jogar"));
    d0->close();

    // Installed: play and open the folder.
    const fs::path rom = paths::system_dir("psx") / "Sem.cue";
    escrever_arquivo(rom, "x");
    db::set_game_installed("psx", "Sem.zip", true, 1, rom.string());
    auto* di = new DialogoJogoTAVIX(&janela, *jogos_tavix::atual("psx", "Sem.zip"));
    di->abrir();
    EXPECT_TRUE(textos(di->acoes()).contains(
        QStringLiteral("Instalado e pronto para jogar. Ele também está em “Meus jogos”.")));
    EXPECT_EQ(botoes(di->acoes()), (QStringList{QStringLiteral("Jogar"), QStringLiteral("Abrir pasta do jogo")}));
    EXPECT_EQ(di->legenda()->itens(), (ItensLegenda{{"a", "Jogar"}, {"b", "Fechar"}}));
    QTest::qWait(300);
    teste::salvar_captura(&janela, QStringLiteral("overlay_tavix_instalado"));
    di->close();
    for (pid_t p : pids()) ::kill(p, SIGKILL);
}


// "Baixar e jogar" on an own card of the catalogue page: the real runner downloads the game from
// the loopback link proxy and CDN, installs it and opens it in a fake RetroArch that ends after
// 2 s; the card follows the store from "opening" to the live job to installed.
TEST_F(JogosTavixUi, RunnerRealBaixaInstalaEAbre) {
    fs::create_symlink(TAVIX_RUNNER_EXE, caminho_runner());
    ::setenv("PATH", ((raiz() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", raiz().c_str(), 1);
    escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "fceumm_libretro.so", "");
    escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
    ASSERT_TRUE(emufix::es_set("nes.emulator", "libretro"));
    ASSERT_TRUE(emufix::es_set("nes.core", "fceumm"));
    const fs::path marca = raiz() / "argv-emulador";
    escrever_arquivo(raiz() / "bin" / "retroarch",
                     "#!/bin/sh\nsed -n 's/^PPid:[[:space:]]*//p' /proc/$PPID/status > '" + marca.string() +
                         ".runner'\nprintf '%s\\n' \"$@\" > '" + marca.string() + ".tmp' && mv '" + marca.string() +
                         ".tmp' '" + marca.string() + "'\nsleep 2\nexit 0\n");
    fs::permissions(raiz() / "bin" / "retroarch", fs::perms::owner_all);
    db::set_keep_mode("nes", db::KEEP_FOREVER);

    teste::CatalogoFalso cat;
    cat.links_com_nome();
    // Bytes that do not compress, so the slow CDN keeps the download (and the store's live job)
    // running for a few seconds however loaded the machine is.
    std::string enchimento(300000, '\0');
    std::uint32_t semente = 12345;
    for (char& c : enchimento) {
        semente = semente * 1664525u + 1013904223u;
        c = static_cast<char>(semente >> 24);
    }
    const std::string zip = teste::zip_em_memoria({{"Jogo.nes", teste::rom_vermelha() + enchimento}});
    db::replace_games("nes", {entrada("Jogo.zip", "Jogo", static_cast<std::int64_t>(zip.size()))});
    cat.arquivo("nes", "Jogo.zip", zip);
    cat.cdn_lenta("nes", "Jogo.zip", 100000);

    QWidget janela;
    janela.resize(1180, 740);
    auto* tela = new TelaCatalogo;
    tela->setParent(&janela);
    tela->resize(1180, 740);
    janela.show();
    tela->ao_entrar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tela->carregando() && tela->cards_tavix().size() == 1; }, 10000));
    QPointer<CartaoTAVIX> cartao = tela->cards_tavix().begin()->second;
    cartao->acionar();
    ASSERT_TRUE(tela->dialogo_tavix());
    ASSERT_TRUE(tela->dialogo_tavix()->primario());
    QTest::mouseClick(tela->dialogo_tavix()->primario(), Qt::LeftButton);

    // Opening: busy before the store shows anything.
    EXPECT_TRUE(ocupado(cartao->jogo()));
    EXPECT_FALSE(cartao->jogo().baixando);
    bool viu_baixando = false;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        tela->atualizar_estados();
        if (!cartao) return false;
        viu_baixando = viu_baixando || cartao->jogo().baixando;
        return cartao->jogo().instalado;
    }, 60000)) << teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_TRUE(viu_baixando) << "the store's live job showed on the card";
    EXPECT_FALSE(ocupado(cartao->jogo()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(marca); }, 30000)) << teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(teste::ler_arquivo(marca).find(*cartao->jogo().real_path), std::string::npos) << teste::ler_arquivo(marca);
    QTest::qWait(300);
    teste::salvar_captura(&janela, QStringLiteral("pagina_catalogo_instalado"));

    // The game ends, the keep mode says keep it: the runner shelves the game and ends by
    // itself, with no window left waiting for the player. (The emulator's parent is the
    // game's watcher; the runner started the watcher.)
    const auto runner =
        trava::identidade_de(std::stoll(teste::ler_arquivo(fs::path(marca.string() + ".runner"))));
    ASSERT_TRUE(runner) << "the runner runs while its game does";
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(runner->pid) + "/exe", ec),
              fs::canonical(TAVIX_RUNNER_EXE));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !trava::viva(*runner); }, 30000)) << teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_TRUE(fs::is_regular_file(raiz() / "roms" / "nes" / "Jogo.zip")) << teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_FALSE(fs::exists(raiz() / "roms" / "nes" / "TEMP" / "Jogo.zip"));
    EXPECT_EQ(teste::ler_arquivo(paths::LOG_FILE).find("keep erro"), std::string::npos)
        << teste::ler_arquivo(paths::LOG_FILE);
}

}  // namespace
}  // namespace tavix::ui
