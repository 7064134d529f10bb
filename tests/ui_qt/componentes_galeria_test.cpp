// The library widgets together on a page of the real main window at its default size, for
// reviewers to look at (a PNG under the build folder), with the states that matter on screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <filesystem>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = tavix::ui;

// Paints two gradient covers to disk, fills one page with library widgets in contrasting states
// and mounts it in the main window. The cover paths go into the widgets, two layouts place those
// side by side, and the page is then registered, shown and exposed. Window size, column count and
// cut names are checked after that, because they come from a real layout and a real paint.
QString capa_gradiente(const fs::path& pasta, const QString& nome, QColor a, QColor b) {
    QImage img(600, 900, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y) {
        // Runs from 0 at the top to 899/900 on the last row, so the picture starts at `a` and ends
        // just short of `b`.
        const double t = static_cast<double>(y) / img.height();
        const QColor c = QColor::fromRgbF(static_cast<float>(a.redF() * (1 - t) + b.redF() * t),
                                          static_cast<float>(a.greenF() * (1 - t) + b.greenF() * t),
                                          static_cast<float>(a.blueF() * (1 - t) + b.blueF() * t));
        for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, c.rgb());
    }
    const QString caminho = QString::fromStdString((pasta / nome.toStdString()).string());
    img.save(caminho, "JPG");
    return caminho;
}

class Galeria : public tavix::teste::InstalacaoTemporaria {};

TEST_F(Galeria, PaginaComTodosOsWidgetsNaJanela) {
    ui::theme::aplicar(*qApp);
    const fs::path pasta = raiz() / "capas";
    // QImage::save does not create folders, so this has to come before the covers are written.
    fs::create_directories(pasta);
    const QString c1 = capa_gradiente(pasta, "a.jpg", QColor(40, 90, 200), QColor(200, 40, 120));
    const QString c2 = capa_gradiente(pasta, "b.jpg", QColor(20, 160, 90), QColor(10, 30, 60));

    ui::Janela janela{QStringLiteral("v1.0")};
    auto* pagina = new ui::Pagina(QStringLiteral("Galeria"), QStringLiteral("Os widgets da biblioteca"));
    auto* conteudo = new QWidget;
    auto* colunas = new QHBoxLayout(conteudo);
    colunas->setContentsMargins(0, 0, 0, 0);
    colunas->setSpacing(24);
    auto* esq = new QVBoxLayout;
    auto* dir = new QVBoxLayout;
    // Stretch 3 to 2: the left column gets about three fifths of the width left after the 24 px
    // gap. Both layouts hang from `conteudo` before they are filled, so widgets added to them
    // become its children.
    colunas->addLayout(esq, 3);
    colunas->addLayout(dir, 2);

    auto* hero = new ui::Hero;
    hero->definir(QStringLiteral("The Legend of Something: A Very Long Adventure Title"), QStringLiteral("Super Nintendo · 4 MB"), c1);
    esq->addWidget(hero);
    esq->addWidget(new ui::TituloSecao(QStringLiteral("DOWNLOADS")));
    auto* jogavel = new ui::LinhaDownload("Jogo Instalado", "NES", "512 KB", "Instalado", c2, std::nullopt, nullptr, 1);
    jogavel->hover = true;  // selected: "Jogar" instead of the status, and the ring
    esq->addWidget(jogavel);
    esq->addWidget(new ui::LinhaDownload("Jogo na fila", "PlayStation 2", "4,2 GB", "Na fila", {}, 0.0));
    // The first trailing flag gives the row its pause and cancel buttons; the second is false here
    // and true in the paused row below.
    esq->addWidget(new ui::LinhaDownload("Baixando agora", "GameCube", "1,4 GB", "Baixando", c1, 42.0, nullptr, {},
                                         QStringLiteral("12 MB/s"), true, false));
    esq->addWidget(new ui::LinhaDownload("Em pausa", "Dreamcast", "900 MB", "Pausado", c2, 70.0, nullptr, {}, {}, true, true));
    esq->addWidget(new ui::TituloSecao(QStringLiteral("Sistemas")));
    const char* estados[] = {"", "atualizando", "ok", "erro"};
    for (int i = 0; i < 4; ++i) {
        // The counts run from 1234 to 4936, so each row has a thousands separator to show.
        auto* l = new ui::LinhaSistema(QStringLiteral("s%1").arg(i), QStringLiteral("Sistema %1").arg(i + 1), 1234 * (i + 1));
        l->definir_estado(QString::fromLatin1(estados[i]));
        esq->addWidget(l);
    }
    esq->addStretch(1);

    dir->addWidget(new ui::TituloSecao(QStringLiteral("Coleções")));
    auto* colecoes = new ui::Grade(250, 16, 2);
    colecoes->definir({new ui::CartaoColecao("a", "Clássicos 8 bits", "NES, Master System", "3 GB", true),
                       new ui::CartaoColecao("b", "Corrida", "PS2, GameCube", "40 GB", false)});
    dir->addWidget(colecoes);
    dir->addWidget(new ui::TituloSecao(QStringLiteral("Meus jogos")));
    // At least 120 px per card, 16 px between them, at most 3 columns.
    auto* jogos = new ui::Grade(120, 16, 3);
    auto* com_badge = new ui::CartaoJogo("Jogo Traduzido", "SNES", "4 MB", c1, nullptr, 1, true);
    auto* focado = new ui::CartaoJogo("Selecionado", "NES", "512 KB", c2, nullptr, 2);
    focado->hover = true;  // the controller's selection: ring and menu corner
    auto* cortado = new ui::CartaoJogo("Um nome de jogo tão comprido que precisa ser cortado no fim", "PS2", "4 GB", {}, nullptr, 3,
                                       false, std::make_pair(QStringLiteral("Novo"), QStringLiteral("novo")));
    jogos->definir({com_badge, focado, cortado});
    dir->addWidget(jogos);
    dir->addStretch(1);

    auto* area = ui::rolagem(conteudo);
    pagina->raiz->addWidget(area, 1);
    janela.registrar(QStringLiteral("inicio"), pagina);
    janela.mostrar(QStringLiteral("inicio"));
    janela.resize(ui::Janela::LARGURA, ui::Janela::ALTURA);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    // Keeps the event loop running so that pending layout and paint events are handled before the
    // picture is taken.
    QTest::qWait(300);
    // Fails if the minimum size of the content pushes the window past the size asked for.
    EXPECT_EQ(janela.size(), QSize(1180, 740));
    // Two columns need 2 * 120 + 16 = 256 px in the narrower right column.
    EXPECT_GE(jogos->colunas(), 2);
    const QString png = tavix::teste::salvar_captura(&janela, QStringLiteral("biblioteca_galeria"));
    EXPECT_TRUE(QFileInfo::exists(png));
    // Captures the content widget itself, so what is scrolled out of the window's view is in the
    // picture too.
    tavix::teste::salvar_captura(conteudo, QStringLiteral("biblioteca_galeria_inteira"));
    (void)conteudo->grab();
    // Asked after the grab above, which has painted both cards at their final width.
    EXPECT_TRUE(cortado->nome_cortado());
    EXPECT_FALSE(focado->nome_cortado());
}

}  // namespace
