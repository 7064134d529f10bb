// Keep or discard after play: provisional members' games in the test install's registry, played
// through the real runner with a fake RetroArch, the keep modes in the store, and the overlay
// driven by keys and by virtual SDL2 controllers through the navigation.
// qpa: offscreen
#include "ui_qt/manter_descartar.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/legenda_controle.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/theme.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
namespace im = instalar_membros;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Closes the next message boxes and keeps their texts.
class Caixas : public QObject {
public:
    Caixas() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                textos.push_back(m->text());
                puro = puro && m->textFormat() == Qt::PlainText;
                m->done(QMessageBox::Ok);
            }
        });
        timer_.start(20);
    }
    QStringList textos;
    bool puro = true;

private:
    QTimer timer_;
};

// The installed-games page stand-in: counts the reloads.
class PaginaJogos : public Pagina {
public:
    void recarregar() override { ++recargas; }
    int recargas = 0;
};

class ManterDescartar : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        theme::aplicar(*qApp);
        detail::definir_relogio([this] { return agora_; });
        definir_conecte_controle({});
        fs::create_symlink(TAVIX_RUNNER_EXE, caminho_runner());
        ::setenv("PATH", ((raiz() / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("HOME", raiz().c_str(), 1);
        ::unsetenv("DISPLAY");  // the runner's notices go to its log only
        escrever_arquivo(raiz() / ".config" / "retroarch" / "cores" / "fceumm_libretro.so", "");
        escrever_arquivo(emufix::arquivo_es_settings(), "<?xml version=\"1.0\"?>\n<config>\n</config>\n");
        ASSERT_TRUE(emufix::es_set("nes.emulator", "libretro"));
        ASSERT_TRUE(emufix::es_set("nes.core", "fceumm"));
        retroarch("sleep 1\nexit 0\n");

        janela_ = std::make_unique<Janela>(QString());
        pagina_ = new PaginaJogos;
        janela_->registrar(QStringLiteral("inicio"), new Pagina);
        janela_->registrar(QStringLiteral("jogos"), pagina_);
        janela_->mostrar(QStringLiteral("jogos"));
        janela_->resize(Janela::LARGURA, Janela::ALTURA);
        janela_->show();
    }
    void TearDown() override { detail::definir_relogio({}); }

    void retroarch(const std::string& corpo) {
        escrever_arquivo(raiz() / "bin" / "retroarch", "#!/bin/sh\n" + corpo);
        fs::permissions(raiz() / "bin" / "retroarch", fs::perms::owner_all);
    }

    // A members' game in the registry: a file in the NES folder of `tamanho` bytes (sparse).
    im::Registro membro(const std::string& id, const std::string& nome, std::uintmax_t tamanho = 16,
                        bool provisorio = true) {
        const fs::path p = paths::system_dir("nes") / (nome + ".nes");
        escrever_arquivo(p, "NES\x1a");
        fs::resize_file(p, tamanho);
        im::Registro rec{{"system", "nes"}, {"path", p.string()}, {"name", nome}, {"category", "NES"}};
        if (provisorio) rec["provisorio"] = true;
        im::atualizar_registro([&](im::Registro& r) {
            r[id] = rec;
            return true;
        });
        return rec;
    }

    // Plays the game and waits for the runner to end and the step to run.
    void jogar(const std::string& id, const im::Registro& rec) {
        agora_ += 10;
        ASSERT_TRUE(jogar_membro(janela_.get(), id, rec));
        ASSERT_TRUE(QTest::qWaitFor([] { return detail::vigias() == 0; }, 30000)) << ler_arquivo(paths::LOG_FILE);
        QTest::qWait(300);
    }

    DialogoManterDescartar* overlay() const {
        return qobject_cast<DialogoManterDescartar*>(aberta(janela_.get()));
    }
    bool overlay_fechou() const {
        return QTest::qWaitFor([this] { return overlay() == nullptr; }, 3000);
    }
    static QStringList textos(QWidget* w) {
        QStringList r;
        for (QLabel* l : w->findChildren<QLabel*>())
            if (!l->text().isEmpty()) r << l->text();
        return r;
    }

    double agora_ = 100.0;
    std::unique_ptr<Janela> janela_;
    PaginaJogos* pagina_ = nullptr;
};

TEST_F(ManterDescartar, ForeverTempEJogoQueNaoAbriuSemJanela) {
    // forever: kept without a window, the mark gone, the current page reloaded.
    db::set_keep_mode("nes", db::KEEP_FOREVER);
    const auto a = membro("a", "Para Sempre");
    jogar("a", a);
    EXPECT_FALSE(overlay());
    EXPECT_TRUE(im::instalado("a"));
    EXPECT_FALSE(im::provisorio("a"));
    EXPECT_TRUE(fs::exists(a["path"].get<std::string>()));
    EXPECT_EQ(pagina_->recargas, 1);

    // temp: deleted right after the close, without a window.
    db::set_keep_mode("nes", db::KEEP_TEMP);
    const auto b = membro("b", "Temporario");
    jogar("b", b);
    EXPECT_FALSE(overlay());
    EXPECT_FALSE(im::instalado("b"));
    EXPECT_FALSE(fs::exists(b["path"].get<std::string>()));
    EXPECT_EQ(pagina_->recargas, 2);

    // A game kept earlier gets no step, even in temp.
    jogar("a", a);
    EXPECT_TRUE(im::instalado("a"));
    EXPECT_TRUE(fs::exists(a["path"].get<std::string>()));

    // The emulator is missing: the runner ends without starting it; the game stays provisional.
    fs::remove(raiz() / "bin" / "retroarch");
    ::setenv("PATH", (raiz() / "bin").c_str(), 1);  // nor the system's
    const auto c = membro("c", "Sem Emulador");
    jogar("c", c);
    EXPECT_TRUE(im::provisorio("c"));
    EXPECT_TRUE(fs::exists(c["path"].get<std::string>()));
    EXPECT_FALSE(overlay());
    EXPECT_EQ(pagina_->recargas, 2);
}

TEST_F(ManterDescartar, EmuladorQueNaoAbreCodigoTresNaoPerguntaNada) {
    // The emulator fails at once: the runner ends with code 3 and nothing runs after it, even
    // in temp and even with no mode at all.
    retroarch("echo 'falhou' >&2\nexit 127\n");
    for (const char* modo : {db::KEEP_TEMP, db::KEEP_ASK}) {
        SCOPED_TRACE(modo);
        db::set_keep_mode("nes", modo);
        const auto rec = membro("t", "Nao Abre");
        jogar("t", rec);
        EXPECT_FALSE(overlay());
        EXPECT_TRUE(im::provisorio("t"));
        EXPECT_TRUE(fs::exists(rec["path"].get<std::string>()));
    }
    EXPECT_EQ(pagina_->recargas, 0);
}

TEST_F(ManterDescartar, SemModoPerguntaEscapeDeixaProvisorioManterTiraAMarca) {
    const auto rec = membro("m", "Aventura <b>Grande</b>", 1610612736);  // 1.5 GiB
    jogar("m", rec);
    DialogoManterDescartar* d = overlay();
    ASSERT_TRUE(d);
    const QStringList t = textos(d);
    EXPECT_TRUE(t.contains(QStringLiteral("Jogo encerrado"))) << t.join(u'|').toStdString();
    EXPECT_TRUE(t.contains(QStringLiteral("Aventura <b>Grande</b>")));
    EXPECT_TRUE(t.contains(bonito(QStringLiteral("nes"))));
    const QString corpo = QStringLiteral(
        "Quer manter este jogo instalado? Descartar apaga do disco e libera 1,5 GB. Dá para baixar de novo pelo "
        "Catálogo quando quiser.");
    EXPECT_EQ(d->texto(), corpo);
    EXPECT_TRUE(t.contains(corpo));
    for (QLabel* l : d->findChildren<QLabel*>()) {
        if (l->text().contains(u"<b>")) {
            EXPECT_EQ(l->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_EQ(d->legenda()->itens(), (ItensLegenda{{QStringLiteral("a"), QStringLiteral("Manter")},
                                                   {QStringLiteral("b"), QStringLiteral("Descartar")}}));
    EXPECT_EQ(d->botao_manter()->text(), QStringLiteral("Manter"));
    EXPECT_EQ(d->botao_descartar()->text(), QStringLiteral("Descartar"));
    EXPECT_EQ(d->botao_principal(), d->botao_manter());
    QTest::qWait(400);
    teste::salvar_captura(janela_.get(), QStringLiteral("manter_descartar_overlay"));

    // Escape keeps it provisional; the next play asks again.
    QTest::keyClick(d, Qt::Key_Escape);
    ASSERT_TRUE(overlay_fechou());
    EXPECT_TRUE(im::provisorio("m"));
    EXPECT_EQ(pagina_->recargas, 0);
    jogar("m", rec);
    d = overlay();
    ASSERT_TRUE(d);
    QTest::mouseClick(d->botao_manter(), Qt::LeftButton);
    ASSERT_TRUE(overlay_fechou());
    EXPECT_FALSE(im::provisorio("m"));
    EXPECT_TRUE(fs::exists(rec["path"].get<std::string>()));
    EXPECT_EQ(pagina_->recargas, 1);

    // The short body without a size.
    EXPECT_EQ(manter_descartar::texto_do_corpo(0),
              QStringLiteral("Quer manter este jogo instalado? Descartar apaga do disco. Dá para baixar de novo pelo "
                             "Catálogo quando quiser."));
}

TEST_F(ManterDescartar, FalhaAoApagarApagadoEnquantoRodavaEPs3) {
    Caixas caixas;
    // A record whose path left the console folder cannot be deleted: the box, and it stays.
    db::set_keep_mode("nes", db::KEEP_TEMP);
    auto rec = membro("f", "Fora");
    const fs::path fora = raiz() / "fora.nes";
    escrever_arquivo(fora, "x");
    im::atualizar_registro([&](im::Registro& r) {
        r["f"]["path"] = fora.string();
        return true;
    });
    depois_de_jogar(janela_.get(), "f");
    ASSERT_EQ(caixas.textos.size(), 1);
    EXPECT_TRUE(caixas.textos[0].startsWith(QStringLiteral("Não consegui apagar o jogo:\n"))) << caixas.textos[0].toStdString();
    EXPECT_GT(caixas.textos[0].size(), QStringLiteral("Não consegui apagar o jogo:\n").size());
    EXPECT_TRUE(caixas.puro);
    EXPECT_TRUE(im::provisorio("f"));
    EXPECT_TRUE(fs::exists(fora));

    // Deleted elsewhere while it ran: no question, no error.
    db::set_keep_mode("nes", db::KEEP_ASK);
    membro("g", "Sumiu");
    im::remover("g");
    depois_de_jogar(janela_.get(), "g");
    QTest::qWait(100);
    EXPECT_FALSE(overlay());
    EXPECT_EQ(caixas.textos.size(), 1);

    // A PS3 folder plays through its .m3u anchor; discarding deletes both.
    const fs::path pasta = paths::system_dir("ps3") / "Jogo Tres.ps3";
    escrever_arquivo(pasta / "PS3_GAME" / "PARAM.SFO", std::string(4096, 's'));
    const im::Registro ps3{{"system", "ps3"}, {"path", pasta.string()}, {"name", "Jogo Tres"}, {"provisorio", true}};
    im::atualizar_registro([&](im::Registro& r) {
        r["p"] = ps3;
        return true;
    });
    const fs::path ancora = paths::system_dir("ps3") / "Jogo Tres.ps3.m3u";
    escrever_arquivo(ancora, pasta.filename().string() + "\n");
    EXPECT_EQ(im::lancavel(ps3), ancora);
    const LinhaDeJogo linha = manter_descartar::linha_do_registro(ps3);
    EXPECT_EQ(linha.real_path(), ancora.string());
    EXPECT_EQ(ancora.extension(), ".m3u");
    EXPECT_EQ(linha.file(), "Jogo Tres.ps3");
    EXPECT_EQ(linha.name(), "Jogo Tres");
    depois_de_jogar(janela_.get(), "p");
    DialogoManterDescartar* d = overlay();
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->texto().contains(QStringLiteral("libera 4 KB."))) << d->texto().toStdString();
    QTest::mouseClick(d->botao_descartar(), Qt::LeftButton);
    ASSERT_TRUE(overlay_fechou());
    EXPECT_FALSE(fs::exists(pasta));
    EXPECT_FALSE(fs::exists(ancora));
    EXPECT_FALSE(im::instalado("p"));
}

// The controller: A and START keep, B discards, and a B still held when the overlay opens (as
// when the launcher becomes active again) discards nothing until released and pressed again.
TEST_F(ManterDescartar, ControleABotaoSeguradoSoContaDepoisDeSolto) {
    teste::fixar_locais_de_teste(raiz());
    ASSERT_TRUE(controles::sdl_disponivel());
    controles::listar();
    const teste::ControleVirtual v = teste::ligar("Pad Virtual", 15, 6, 0, true, 0x045e, 0x028e);
    ASSERT_NE(v.j, nullptr);
    enum { A = 0, B = 1, START = 6 };
    db::set_keep_mode("nes", db::KEEP_ASK);

    auto* nav = new NavegacaoControle(janela_.get(), janela_.get());
    // A and START keep, once the overlay has seen nothing held.
    for (const auto& [id, botao] : {std::pair{"k1", int(A)}, std::pair{"k2", int(START)}}) {
        SCOPED_TRACE(id);
        const auto rec = membro(id, std::string("Jogo ") + id);
        depois_de_jogar(janela_.get(), id);
        ASSERT_TRUE(overlay());
        EXPECT_FALSE(overlay()->armado());
        nav->sondar();
        EXPECT_TRUE(overlay()->armado());
        SDL_JoystickSetVirtualButton(v.j, botao, 1);
        nav->sondar();
        SDL_JoystickSetVirtualButton(v.j, botao, 0);
        nav->sondar();
        ASSERT_TRUE(overlay_fechou());
        EXPECT_FALSE(im::provisorio(id));
        EXPECT_TRUE(fs::exists(rec["path"].get<std::string>()));
    }

    // B held before the overlay opens, never polled: the navigator sees it as a new press, as
    // after the launcher becomes active again.
    const auto rec = membro("d", "Descartavel");
    SDL_JoystickSetVirtualButton(v.j, B, 1);
    depois_de_jogar(janela_.get(), "d");
    QPointer<DialogoManterDescartar> d = overlay();
    ASSERT_TRUE(d);
    for (int i = 0; i < 3; ++i) nav->sondar();
    EXPECT_FALSE(d->armado());
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(im::provisorio("d"));
    EXPECT_TRUE(fs::exists(rec["path"].get<std::string>()));
    SDL_JoystickSetVirtualButton(v.j, B, 0);
    nav->sondar();
    EXPECT_TRUE(d->armado());
    EXPECT_TRUE(im::instalado("d"));
    SDL_JoystickSetVirtualButton(v.j, B, 1);
    nav->sondar();
    ASSERT_TRUE(overlay_fechou());
    EXPECT_FALSE(im::instalado("d"));
    EXPECT_FALSE(fs::exists(rec["path"].get<std::string>()));
    SDL_JoystickSetVirtualButton(v.j, B, 0);
}

}  // namespace
}  // namespace tavix::ui
