#pragma once
// Painting functions of the library's painted cards: covers in 3:4 with a radius and a bottom
// scrim, decoded once at display size and cached; the no-art cover with the brand mark; the
// gradient call-to-action pill; small badges; text cut or wrapped to a width. Every painting
// function leaves the painter's state as it found it. GUI thread only (the cache has no lock);
// nothing raises: a missing or broken cover paints the no-art cover.
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

class QPainter;

namespace tavix::ui {

inline constexpr int LIMITE_CAPAS = 360;

QString elidir(const QString& texto, const QFont& fonte, int largura);
// (lines, cut): at most `linhas` lines of `largura` px, the last one cut with "…".
std::pair<QStringList, bool> quebrar(const QString& texto, const QFont& fonte, int largura, int linhas = 2);
// A pixmap of exactly the target's size, filled by the picture without distortion.
QPixmap cobrir(const QPixmap& pix, const QSize& alvo);
// The cover ready to draw at that logical size and pixel ratio, or none.
std::optional<QPixmap> capa(const QString& caminho, int largura, int altura, double dpr = 1.0);
std::optional<QPixmap> marca_da_capa_padrao();
void desenhar_capa_padrao(QPainter& p, const QRect& alvo);
// Whether art was drawn.
bool desenhar_capa(QPainter& p, const QRect& alvo, const QString& caminho, int raio = 12, bool scrim = true,
                   double dpr = 1.0);
QPainterPath arred(const QRectF& r, qreal raio);
void desenhar_cta(QPainter& p, const QRect& r, const QString& texto, const QString& icone = QStringLiteral("play"),
                  double hover = 0.0, int altura_fonte = 15);
// The rectangle painted; its top-right corner at (x, y), or top-left with `esquerda`.
QRect desenhar_badge(QPainter& p, int x, int y, const QString& texto, const QString& tipo = QStringLiteral("tag"),
                     bool esquerda = false);

namespace detail {
// The size last asked of the image reader (empty when decoded whole) and the decode count.
QSize ultimo_tamanho_pedido();
int decodificacoes();
int capas_em_cache();
}  // namespace detail

}  // namespace tavix::ui
