#pragma once
// The painted pieces of the catalogue for members' games, and what the own-catalogue pieces
// borrow from them:
// - CartaoCatalogo: the 3:4 card of a members' game: cover cropped and zoomed, a zoom animation
//   on hover or controller selection, badges, the install progress of the game's job (from the
//   install manager) and the coming-soon look;
// - GradeCatalogo: the catalogue page's grid, to which cards are appended page after page;
// - CapaGrande: the large cover of the members' game overlay;
// - CarregadorCapas: the loader of remote covers: a pool of six daemon threads named "capa-<n>"
//   that fetch through the members' catalogue's disk cache (catalogo_membros::capa), decode
//   with QImageReader capped at 600 px wide, and a least-recently-used cache of 500 pixmaps
//   made on the GUI thread. One job per URL; a failed cover is kept as an empty pixmap (the
//   default cover) until it is evicted.
// - the painting functions of namespace catalogo_cartoes (cover crop with zoom, badge, cheap
//   blur, colour with alpha). Its `desenhar_capa` is not componentes' function of that name.
//
// Threads: the loader's workers touch only the decoded images, under the loader's lock, and
// emit `pronta`; everything else is GUI-thread only. The launcher's exit never waits for a
// cover job: queued jobs are dropped and running ones abandoned; a loader destroyed earlier
// (tests) empties its queue and waits only for the jobs in progress.
//
// Nothing here raises; names and categories are painted, and shown as plain text in tooltips.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <list>
#include <memory>
#include <optional>
#include <set>

#include "tavix_core/catalogo_membros.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/widgets.hpp"

class QPainter;
class QPropertyAnimation;

namespace tavix::ui {

class GerenciadorInstalacoes;

namespace catalogo_cartoes {

// Cover zoom at rest (crops the edge of the art) and while hovered or selected.
inline constexpr double ZOOM = 1.08;
inline constexpr double ZOOM_HOVER = 1.12;
// The strip under the cover that holds the name (px).
inline constexpr int ALTURA_NOME = 30;
// Prefix of own-catalogue system items in the catalogue page's category combo.
inline constexpr const char* PREFIXO_CONSOLE = "console:";
// Cover width cap of the loader, and its cache size.
inline constexpr int LARGURA_MAX_CAPA = 600;
inline constexpr int MAX_PIXMAPS = 500;
inline constexpr int THREADS = 6;

// Draws the whole pixmap scaled by max(w / pw, h / ph) x zoom, centred on the target: with the
// painter clipped to the frame this fills it and cuts the overflow evenly.
void desenhar_capa(QPainter& p, const QRectF& alvo, const QPixmap& pix, double zoom);
// A badge: role `badge`, text elided to `largura_max` - 14, 20 px high and text width + 14
// wide; `direita`: x is the right edge; `embaixo`: y is the bottom edge. Returns its rectangle.
QRectF selo(QPainter& p, double x, double y, const QString& texto, const QColor& cor, const QColor& fundo,
            bool direita = false, double largura_max = 999, const std::optional<QColor>& borda = std::nullopt,
            bool embaixo = false);
// The colour with that alpha (0-255).
QColor cor_alfa(const QColor& cor, int alfa);
// Down to a tenth (at least 1 px each way) and back, both smooth.
QPixmap desfocar(const QPixmap& pix);

}  // namespace catalogo_cartoes

// The loader of remote covers. Use `carregador()`; tests may make their own.
class CarregadorCapas : public QObject {
    Q_OBJECT
public:
    explicit CarregadorCapas(QObject* parent = nullptr);
    // Empties the queue and waits for the jobs in progress only.
    ~CarregadorCapas() override;

    // The cached pixmap (an empty one means the cover failed), or none while it is not loaded
    // or when there is no URL. `widget`, when given, is repainted once the cover arrives.
    std::optional<QPixmap> pixmap(const std::optional<QString>& url, QWidget* widget = nullptr);

    // Pixmaps held, URLs requested and not evicted, and jobs waiting in the pool.
    int em_cache() const { return static_cast<int>(ordem_.size()); }
    bool pedida(const QString& url) const { return pedidas_.contains(url); }
    int na_fila() const;
    // Bytes of the pixmaps held (an estimate: width x height x 4).
    qint64 bytes_em_cache() const;

signals:
    // Emitted by a worker once a URL's image is stored; delivered queued to `converter`.
    void pronta(const QString& url);

private:
    struct Estado;
    void converter(const QString& url);
    void guardar(const QString& url, const QPixmap& pix);

    std::shared_ptr<Estado> estado_;
    // Least recently used first.
    std::list<std::pair<QString, QPixmap>> ordem_;
    QHash<QString, std::list<std::pair<QString, QPixmap>>::iterator> pixmaps_;
    std::set<QString> pedidas_;
    QHash<QString, QList<QPointer<QWidget>>> esperando_;
};

// The single cover loader, made on first call (GUI thread); never destroyed.
CarregadorCapas& carregador();

// The card of a members' game.
class CartaoCatalogo : public QWidget, public Pintavel {
    Q_OBJECT
    Q_PROPERTY(double zoom READ zoom WRITE definir_zoom)
    Q_PROPERTY(bool _hover READ hover_ WRITE definir_hover)
public:
    static constexpr int LARGURA_MIN = 140;
    static constexpr int ALTURA_MIN = 216;

    // `capas` and `instalacoes` default to the single loader and the single install manager.
    explicit CartaoCatalogo(const catalogo_membros::JogoMembro& jogo, QWidget* parent = nullptr,
                            CarregadorCapas* capas = nullptr, GerenciadorInstalacoes* instalacoes = nullptr);

    Q_INVOKABLE void acionar();
    // The card's height for a width: the 3:4 cover plus the name strip.
    static int altura(int largura);
    Q_INVOKABLE int altura_para(int largura) const { return altura(largura); }

    double zoom() const { return zoom_; }
    void definir_zoom(double z);
    bool hover_() const { return hover; }
    // Hover or selection: animates the zoom (not for a game coming soon) and repaints.
    void definir_hover(bool valor);
    // Whether the game can be installed (asked once).
    bool instalavel();
    // The stage text painted over a job ("Na fila", "Pausado", "Instalando", "Baixando"), or
    // empty when the game has no job.
    QString etapa() const;

    catalogo_membros::JogoMembro jogo;

signals:
    void escolhido(const tavix::catalogo_membros::JogoMembro& jogo);

protected:
    // The card paints itself whole, so the application's style sheet has nothing for it: the
    // polish skips matching its rules, most of the cost of placing a page of cards.
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    CarregadorCapas* capas() const;
    GerenciadorInstalacoes& instalacoes() const;
    QPixmap escalada(const QPixmap& pix, const QSizeF& alvo);
    QPixmap capa_pronta(const QPixmap& pix, const QSizeF& tam);
    QPointer<CarregadorCapas> capas_;
    QPointer<GerenciadorInstalacoes> instalacoes_;
    double zoom_ = catalogo_cartoes::ZOOM;
    bool hover_animado_ = false;
    std::optional<QPixmap> desfocada_;
    QPixmap escalada_;
    qint64 escalada_chave_ = 0;
    QPixmap capa_pronta_;
    qint64 pronta_chave_ = 0;
    double pronta_zoom_ = 0;
    QPointer<QPropertyAnimation> anim_;
    std::optional<bool> instalavel_;
};

// The catalogue page's grid: cards appended page after page, laid out by width alone (card
// height = width x 4 / 3 + 30, same gap both ways). No arrow-key handling: the controller
// navigation reaches the cards by geometry.
class GradeCatalogo : public Grade {
    Q_OBJECT
public:
    explicit GradeCatalogo(int largura_min = 150, int espaco = 16, int max_colunas = 9, QWidget* parent = nullptr);
    // Appends and lays out the cards at once. On screen, those in or near the visible part
    // are shown now and the others a few per event-loop turn, so a long page does not hold
    // the window.
    void acrescentar(const QList<QWidget*>& itens);
    // The card size of the last layout.
    QSize tamanho_cartao() const { return tamanho_; }
    // Cards appended and not shown yet.
    int por_mostrar() const { return static_cast<int>(adiados_.size()); }

    static constexpr int MOSTRAR_POR_VEZ = 12;

protected:
    void reposicionar() override;

private:
    void mostrar_adiados();

    QSize tamanho_;
    QList<QPointer<QWidget>> adiados_;
    bool agendado_ = false;
};

// The overlay's large cover, fixed 180 x 240 px.
class CapaGrande : public QWidget {
    Q_OBJECT
public:
    explicit CapaGrande(const catalogo_membros::JogoMembro& jogo, QWidget* parent = nullptr,
                        CarregadorCapas* capas = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    catalogo_membros::JogoMembro jogo_;
    QPointer<CarregadorCapas> capas_;
};

}  // namespace tavix::ui
