// qpa: offscreen
#include <gtest/gtest.h>

#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QImage>
#include <QPainter>

#include <filesystem>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/theme/fontes.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = tavix::ui;
using tavix::teste::PastaTemporaria;

// A picture in horizontal bands of 10 px, each of its own grey, so a crop shows in the pixels.
QString faixas(const fs::path& pasta, const QString& nome, int w, int h) {
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        const int g = (y / 10) % 2 ? 240 : 20;
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(g, (y * 255) / h, 0));
    }
    const QString caminho = QString::fromStdString((pasta / nome.toStdString()).string());
    img.save(caminho, "PNG");
    return caminho;
}

class Capas : public ::testing::Test {
protected:
    PastaTemporaria pasta_{"tavix-capas"};
};

TEST_F(Capas, DecodificaNoTamanhoECortaDoTopo) {
    const QString grande = faixas(pasta_.caminho(), QStringLiteral("g.png"), 1000, 1500);
    const auto pm = ui::capa(grande, 160, 213, 1.0);
    ASSERT_TRUE(pm);
    EXPECT_EQ(ui::detail::ultimo_tamanho_pedido(), QSize(160, 240));
    EXPECT_EQ(pm->size(), QSize(160, 213));
    // Cropped from y = 9 of the 240 px decode: the green channel tells the source row.
    const QImage via_capa = pm->toImage();
    QImageReader leitor(grande);
    leitor.setScaledSize(QSize(160, 240));
    const QImage esperado = leitor.read().copy(0, 9, 160, 213);
    EXPECT_EQ(via_capa.convertToFormat(QImage::Format_RGB32), esperado.convertToFormat(QImage::Format_RGB32));

    const QString pequena = faixas(pasta_.caminho(), QStringLiteral("p.png"), 80, 100);
    const auto up = ui::capa(pequena, 160, 213, 1.0);
    ASSERT_TRUE(up);
    EXPECT_TRUE(ui::detail::ultimo_tamanho_pedido().isEmpty()) << "decoded whole";
    EXPECT_EQ(up->size(), QSize(160, 213));

    const auto dois = ui::capa(grande, 160, 213, 2.0);
    ASSERT_TRUE(dois);
    EXPECT_EQ(dois->size(), QSize(320, 426));
    EXPECT_DOUBLE_EQ(dois->devicePixelRatio(), 2.0);
}

TEST_F(Capas, CacheToqueQuebradoELimite) {
    const QString c = faixas(pasta_.caminho(), QStringLiteral("c.png"), 300, 400);
    ASSERT_TRUE(ui::capa(c, 160, 213));
    const int n = ui::detail::decodificacoes();
    ASSERT_TRUE(ui::capa(c, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), n);
    fs::last_write_time(c.toStdString(), fs::last_write_time(c.toStdString()) + std::chrono::seconds(5));
    ASSERT_TRUE(ui::capa(c, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), n + 1) << "a touched file is a new entry";

    const fs::path quebrado = pasta_.caminho() / "quebrado.jpg";
    tavix::teste::escrever_arquivo(quebrado, "isto não é uma imagem");
    const QString q = QString::fromStdString(quebrado.string());
    EXPECT_FALSE(ui::capa(q, 160, 213));
    const int m = ui::detail::decodificacoes();
    EXPECT_FALSE(ui::capa(q, 160, 213));
    EXPECT_EQ(ui::detail::decodificacoes(), m) << "remembered without decoding";
    EXPECT_FALSE(ui::capa(QString(), 160, 213));
    EXPECT_FALSE(ui::capa(c, 0, 213));
    EXPECT_FALSE(ui::capa(QStringLiteral("/nao/existe.png"), 160, 213));

    // Sizes as keys: entry 361 drops the least recently used one.
    for (int w = 1; w <= 361; ++w) ui::capa(c, w, 10);
    EXPECT_EQ(ui::detail::capas_em_cache(), ui::LIMITE_CAPAS);
    const int antes = ui::detail::decodificacoes();
    ui::capa(c, 361, 10);
    EXPECT_EQ(ui::detail::decodificacoes(), antes) << "recent entry kept";
    ui::capa(c, 1, 10);
    EXPECT_EQ(ui::detail::decodificacoes(), antes + 1) << "oldest entry dropped";
}

TEST_F(Capas, TextoCortadoEQuebrado) {
    const QFont f = tavix::ui::fontes::fonte("corpo");
    const QString longo = QStringLiteral("The Legend of Zelda: Breath of the Wild");
    const QString e = ui::elidir(longo, f, 20);
    EXPECT_LE(QFontMetrics(f).horizontalAdvance(e), 40);
    EXPECT_GT(QFontMetrics(f).horizontalAdvance(e), 20);
    EXPECT_TRUE(e.endsWith(QChar(0x2026)));
    EXPECT_EQ(ui::elidir(QString(), f, 100), QString());
    const auto [uma, cortada] = ui::quebrar(longo, f, 120, 1);
    ASSERT_EQ(uma.size(), 1);
    EXPECT_TRUE(cortada);
    EXPECT_EQ(uma[0], ui::elidir(longo, f, 120));
    const auto [duas, corte2] = ui::quebrar(QStringLiteral("Super Mario"), f, 400, 2);
    EXPECT_EQ(duas, QStringList{QStringLiteral("Super Mario")});
    EXPECT_FALSE(corte2);
    const auto [tres, corte3] = ui::quebrar(longo, f, 90, 2);
    EXPECT_EQ(tres.size(), 2);
    EXPECT_TRUE(corte3);
    EXPECT_FALSE(tres[0].endsWith(u' '));
}

TEST_F(Capas, PinturaSemArteBadgeCtaEEstado) {
    QImage img(400, 300, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setPen(QColor(1, 2, 3));
    p.setBrush(QColor(4, 5, 6));
    p.setOpacity(0.9);
    const QPen caneta = p.pen();

    // No mark file: "TAVIX" on #151515.
    tavix::paths::ASSETS_DIR = pasta_.caminho();
    EXPECT_FALSE(ui::desenhar_capa(p, QRect(0, 0, 160, 213), QStringLiteral("/nao/existe.png"), 12, false));
    const QRect badge = ui::desenhar_badge(p, 100, 250, QStringLiteral("NOVO"), QStringLiteral("desconhecido"));
    EXPECT_EQ(badge.right() + 1, 100);
    EXPECT_EQ(badge.height(), 20);
    const QRect esq = ui::desenhar_badge(p, 200, 250, QStringLiteral("NOVO"), QStringLiteral("tag"), true);
    EXPECT_EQ(esq.left(), 200);
    EXPECT_EQ(esq.width(), badge.width());
    ui::desenhar_cta(p, QRect(200, 20, 180, 48), QStringLiteral("Jogar"), QString());
    EXPECT_EQ(p.pen(), caneta);
    EXPECT_EQ(p.brush().color(), QColor(4, 5, 6));
    EXPECT_DOUBLE_EQ(p.opacity(), 0.9);
    EXPECT_FALSE(p.hasClipping());
    p.end();
    const QColor fundo = QColor::fromRgba(img.pixel(5, 5));
    EXPECT_NEAR(fundo.red(), 0x15 * 0.9, 2);
    bool texto = false;
    for (int y = 90; y < 120; ++y)
        for (int x = 40; x < 120; ++x)
            if (QColor::fromRgba(img.pixel(x, y)).red() > 40) texto = true;
    EXPECT_TRUE(texto) << "\"TAVIX\" drawn";
    // Same kind look: an unknown kind paints like "tag".
    EXPECT_EQ(img.copy(badge), img.copy(esq));
    // Text alone is centred: white pixels spread evenly around the pill's centre.
    int min_x = 1000, max_x = 0;
    for (int y = 20; y < 68; ++y)
        for (int x = 200; x < 380; ++x) {
            const QColor c = QColor::fromRgba(img.pixel(x, y));
            if (c.red() > 235 && c.green() > 235 && c.blue() > 235) min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        }
    ASSERT_LT(min_x, max_x);
    EXPECT_NEAR((min_x + max_x) / 2.0, 290, 4);
}

TEST_F(Capas, MarcaA18PorCento) {
    tavix::paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    ASSERT_TRUE(ui::marca_da_capa_padrao());
    QImage img(160, 213, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::black);
    QPainter p(&img);
    ui::desenhar_capa_padrao(p, img.rect());
    p.end();
    int maior = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) maior = std::max(maior, QColor::fromRgba(img.pixel(x, y)).red());
    // White at 0.18 over #151515: 21 + 0.18 * (255 - 21) = 63.
    EXPECT_NEAR(maior, 63, 3);
    EXPECT_EQ(QColor::fromRgba(img.pixel(2, 2)), QColor(0x15, 0x15, 0x15));
}

}  // namespace
