/*
 * Paints the cards and the large cover of the members' catalogue, lays the cards out in a grid and
 * loads the covers in the background. A paint asks the loader for its cover; on a miss the URL is
 * queued, a worker downloads and decodes it, and a queued signal brings the image back to the GUI
 * thread, which caches it as a pixmap and repaints the widgets that asked. Workers and GUI thread
 * share only Estado, under its lock. Hover, zoom and job progress are read afresh at each paint,
 * so changing them takes no more than an update().
 */
#include "ui_qt/catalogo_cartoes.hpp"

#include <pthread.h>

#include <QBuffer>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextDocument>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"

namespace tavix::ui {

namespace cc = catalogo_cartoes;
using catalogo_membros::JogoMembro;

namespace catalogo_cartoes {

// Takes the larger of the two ratios, so the target is covered both ways. A 600 x 900 cover on a
// 150 x 200 target at zoom 1.08 gives max(0.25, 0.222) x 1.08 = 0.27, so 162 x 243 px: 6 px spill
// over left and right and 21.5 px at top and bottom. The clip is the caller's job; without one the
// spill is painted.
void desenhar_capa(QPainter& p, const QRectF& alvo, const QPixmap& pix, double zoom) {
    // An empty pixmap would make the ratios below divide by zero.
    if (pix.isNull() || pix.width() <= 0 || pix.height() <= 0) return;
    const double escala = std::max(alvo.width() / pix.width(), alvo.height() / pix.height()) * zoom;
    const QSizeF tam(pix.width() * escala, pix.height() * escala);
    const QRectF destino(alvo.center().x() - tam.width() / 2, alvo.center().y() - tam.height() / 2, tam.width(),
                         tam.height());
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(destino, pix, QRectF(pix.rect()));
    p.restore();
}

QRectF selo(QPainter& p, double x, double y, const QString& texto, const QColor& cor, const QColor& fundo, bool direita,
            double largura_max, const std::optional<QColor>& borda, bool embaixo) {
    p.save();
    const QFont f = fontes::fonte("badge");
    p.setFont(f);
    const QFontMetricsF fm(f);
    // The 14 px are the side padding, 7 px each. The max keeps the elision width from going
    // negative when largura_max is under 14.
    const QString t = fm.elidedText(texto, Qt::ElideRight, std::max(0.0, largura_max - 14));
    const double largura = fm.horizontalAdvance(t) + 14;
    const double altura = 20;
    // x and y name a corner chosen by the two flags, so a caller can pin a badge to any corner of
    // the cover without knowing its text width first.
    const QRectF r(direita ? x - largura : x, embaixo ? y - altura : y, largura, altura);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath caminho;
    caminho.addRoundedRect(r, tokens::RAIO_TAG, tokens::RAIO_TAG);
    p.fillPath(caminho, fundo);
    if (borda) {
        p.setPen(QPen(*borda, 1));
        p.drawPath(caminho);
    }
    p.setPen(cor);
    p.drawText(r, Qt::AlignCenter, t);
    p.restore();
    return r;
}

QColor cor_alfa(const QColor& cor, int alfa) {
    QColor c = cor;
    // An alpha out of range goes to the nearest end: 300 becomes 255 and -5 becomes 0.
    c.setAlpha(std::clamp(alfa, 0, 255));
    return c;
}

QPixmap desfocar(const QPixmap& pix) {
    if (pix.isNull()) return pix;
    const int w = pix.width(), h = pix.height();
    // A 600 x 800 cover goes through 60 x 80: the detail lost on the way down is what blurs it on
    // the way back. Without the minimum of 1, a pixmap under 10 px on a side would shrink to
    // nothing.
    const QPixmap pequeno =
        pix.scaled(std::max(1, w / 10), std::max(1, h / 10), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pequeno.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

}  // namespace catalogo_cartoes

// ---- the remote cover loader ----

namespace {

// Fetches and decodes one cover; an empty image when there were no bytes or they are no image.
QImage baixar_capa(const QString& url) {
    std::optional<std::string> bytes;
    try {
        bytes = catalogo_membros::capa(url.toStdString());
    } catch (...) {
        bytes.reset();
    }
    if (!bytes || bytes->empty()) return {};
    // The buffer reads from this array through a pointer, so the array has to be declared first
    // and outlive both buffer and reader.
    QByteArray dados = QByteArray::fromStdString(*bytes);
    QBuffer buffer(&dados);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader leitor(&buffer);
    leitor.setAutoTransform(true);
    // The size comes from the image header, before any decoding, so a large cover can be reduced
    // while it is decoded and never exists at full size for formats that support this.
    const QSize tam = leitor.size();
    if (tam.isValid() && tam.width() > cc::LARGURA_MAX_CAPA) {
        // The height follows the width cap: 1200 x 1600 gives 1600 x 600 / 1200 = 800. The product
        // is taken in 64 bits so a huge declared height can't overflow, and a very flat image
        // still keeps 1 px.
        const int altura = std::max(1, static_cast<int>(static_cast<qint64>(tam.height()) * cc::LARGURA_MAX_CAPA /
                                                         tam.width()));
        leitor.setScaledSize(QSize(cc::LARGURA_MAX_CAPA, altura));
    }
    QImage img = leitor.read();
    // Catches what the header check can't: a format that reports no size, or a picture turned by
    // its orientation tag. One stored as 500 x 900 passes the check above, comes out as 900 x 500
    // and is reduced here.
    if (!img.isNull() && img.width() > cc::LARGURA_MAX_CAPA)
        img = img.scaledToWidth(cc::LARGURA_MAX_CAPA, Qt::SmoothTransformation);
    return img;
}

}  // namespace

// Shared by the loader and its workers; the workers outlive a loader that is never destroyed.
struct CarregadorCapas::Estado {
    // Guards every other field of this struct once the workers have started.
    std::mutex trava;
    std::condition_variable tem_trabalho;
    std::condition_variable acabou;
    std::deque<QString> fila;
    // Decoded covers wait here between the worker that stores them and converter, which takes them
    // out.
    QHash<QString, QImage> imagens;
    // Jobs taken from the queue and not finished yet; the destructor waits for this to reach zero.
    int em_andamento = 0;
    bool parar = false;
    // Cleared under the lock by the destructor. A worker reads it and emits under that same lock,
    // so it can't signal a loader that is already gone.
    CarregadorCapas* dono = nullptr;
};

CarregadorCapas::CarregadorCapas(QObject* parent) : QObject(parent), estado_(std::make_shared<Estado>()) {
    // Set before any thread starts, since workers need it to report a cover.
    estado_->dono = this;
    // The connection has to be queued: the worker emits while holding the lock that converter
    // takes, so a direct call would deadlock, and pixmaps have to be made on the GUI thread.
    connect(this, &CarregadorCapas::pronta, this, &CarregadorCapas::converter, Qt::QueuedConnection);
    for (int i = 0; i < cc::THREADS; ++i) {
        // Each thread holds its own reference to the shared state, so a detached worker that is
        // still leaving its loop after the loader is destroyed has a valid lock to release.
        std::thread([e = estado_, i] {
            ::pthread_setname_np(::pthread_self(), ("capa-" + std::to_string(i)).c_str());
            std::unique_lock trava(e->trava);
            for (;;) {
                // The condition is tested again at each wake-up, since a wake-up may be spurious
                // or another worker may have taken the job first.
                e->tem_trabalho.wait(trava, [&] { return e->parar || !e->fila.empty(); });
                if (e->parar) return;
                const QString url = e->fila.front();
                e->fila.pop_front();
                // Counted under the same lock as the removal from the queue, so the destructor
                // can't see an empty queue and a zero count while a job is starting.
                ++e->em_andamento;
                // The lock is released for the download and decoding; otherwise the workers would
                // run one at a time and a paint asking for a cover would wait for the network.
                trava.unlock();
                QImage img;
                try {
                    img = baixar_capa(url);
                } catch (...) {
                    // An exception leaving a thread would end the process. The empty image is
                    // stored like a result and becomes a failed cover.
                    img = QImage();
                }
                trava.lock();
                --e->em_andamento;
                // A result that arrives after the loader began closing is dropped.
                if (!e->parar && e->dono) {
                    e->imagens.insert(url, img);
                    emit e->dono->pronta(url);
                }
                // Sent even when the result was dropped, because the destructor is then the one
                // waiting for the count to fall.
                e->acabou.notify_all();
            }
        }).detach();
    }
}

// Stops the workers in one locked stretch: idle ones wake and leave, busy ones finish their job
// first. The wait releases the lock, which those need to lower the count.
CarregadorCapas::~CarregadorCapas() {
    std::unique_lock trava(estado_->trava);
    estado_->parar = true;
    estado_->dono = nullptr;
    estado_->fila.clear();
    estado_->tem_trabalho.notify_all();
    estado_->acabou.wait(trava, [&] { return estado_->em_andamento == 0; });
}

int CarregadorCapas::na_fila() const {
    std::lock_guard g(estado_->trava);
    return static_cast<int>(estado_->fila.size());
}

qint64 CarregadorCapas::bytes_em_cache() const {
    qint64 n = 0;
    // Widened before multiplying. A 600 x 800 cover counts as 1,920,000 bytes.
    for (const auto& [url, pix] : ordem_) n += static_cast<qint64>(pix.width()) * pix.height() * 4;
    return n;
}

// Never blocks on a download: it returns what is cached, or queues the URL and returns nothing. It
// touches the cache without a lock, so it has to be called on the GUI thread.
std::optional<QPixmap> CarregadorCapas::pixmap(const std::optional<QString>& url, QWidget* widget) {
    if (!url || url->isEmpty()) return std::nullopt;
    if (const auto it = pixmaps_.find(*url); it != pixmaps_.end()) {
        // Moves the entry to the most recently used end. Splicing relinks the node without copying
        // it, so the iterators kept in pixmaps_ stay valid.
        ordem_.splice(ordem_.end(), ordem_, it.value());
        return it.value()->second;
    }
    if (widget) {
        // A widget asks again at every repaint while it waits, hence the check for duplicates. The
        // guarded pointers turn null if a card is deleted before its cover arrives.
        QList<QPointer<QWidget>>& lista = esperando_[*url];
        if (!lista.contains(widget)) lista.append(widget);
    }
    // A URL stays in this set during the download and for as long as its pixmap is cached, so many
    // cards or repaints asking for the same cover produce one job.
    if (!pedidas_.contains(*url)) {
        pedidas_.insert(*url);
        std::lock_guard g(estado_->trava);
        estado_->fila.push_back(*url);
        estado_->tem_trabalho.notify_one();
    }
    return std::nullopt;
}

// Runs on the GUI thread for each finished URL. The pixmap is cached before the waiting widgets
// are updated, so their next paint finds it.
void CarregadorCapas::converter(const QString& url) {
    QImage img;
    {
        // Held only to take the image out; the conversion to a pixmap happens after the workers
        // have the lock back.
        std::lock_guard g(estado_->trava);
        img = estado_->imagens.take(url);
    }
    // Handed over, not copied: the pixmap takes the decoded buffer as it is.
    guardar(url, img.isNull() ? QPixmap() : QPixmap::fromImage(std::move(img)));
    const QList<QPointer<QWidget>> lista = esperando_.take(url);
    for (const QPointer<QWidget>& w : lista)
        if (w) w->update();
}

// The list holds the entries in order of use and the hash points into it, so both have to change
// together.
void CarregadorCapas::guardar(const QString& url, const QPixmap& pix) {
    if (const auto it = pixmaps_.find(url); it != pixmaps_.end()) {
        ordem_.erase(it.value());
        pixmaps_.erase(it);
    }
    ordem_.emplace_back(url, pix);
    pixmaps_.insert(url, std::prev(ordem_.end()));
    while (static_cast<int>(ordem_.size()) > cc::MAX_PIXMAPS) {
        // Copied, because pop_front destroys the string it comes from and the two removals below
        // still need it.
        const QString velho = ordem_.front().first;
        ordem_.pop_front();
        pixmaps_.remove(velho);
        // Forgetting the request lets an evicted cover be fetched again, and gives a failed one
        // another try. Without this, pixmap() would return nothing for that URL from then on.
        pedidas_.erase(velho);
    }
}

CarregadorCapas& carregador() {
    static CarregadorCapas* unico = new CarregadorCapas;
    return *unico;
}

// ---- the members' card ----

namespace {

QColor cor(const char* token) { return qcor(QString::fromLatin1(token)); }

// Escapes the text to HTML, because tooltips detect rich text by themselves: a name containing
// "<b>" shows those characters instead of turning bold.
QString texto_puro(const QString& t) { return Qt::convertFromPlainText(t, Qt::WhiteSpaceNormal); }

void icone_em(QPainter& p, const QString& nome, const QColor& c, const QRectF& r) {
    const QPixmap pix = icones::pixmap(nome, c.name(QColor::HexRgb), static_cast<int>(r.width()));
    if (!pix.isNull()) p.drawPixmap(r, pix, QRectF(pix.rect()));
}

}  // namespace

CartaoCatalogo::CartaoCatalogo(const JogoMembro& jogo_, QWidget* parent, CarregadorCapas* capas,
                               GerenciadorInstalacoes* instalacoes)
    : QWidget(parent), jogo(jogo_), capas_(capas), instalacoes_(instalacoes) {
    setMinimumSize(LARGURA_MIN, ALTURA_MIN);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    const QString nome = QString::fromStdString(jogo.nome);
    setToolTip(texto_puro(tx(jogo.em_breve() ? "cartoes.dica_em_breve" : "cartoes.dica_baixar", {{"nome", jogo.nome}})));
    alcance_por_teclado(this, true, 12);
    const QString id = QString::fromStdString(jogo.id);
    // The manager reports changes for every game, so the card filters by its own id. Passing this
    // as context ends the connection when the card is destroyed.
    connect(&this->instalacoes(), &GerenciadorInstalacoes::mudou, this, [this, id](const QString& quem) {
        if (quem == id) update();
    });
}

// Integer arithmetic, the same as in GradeCatalogo::reposicionar: a width of 150 gives 200 + 30 =
// 230.
int CartaoCatalogo::altura(int largura) { return largura * 4 / 3 + cc::ALTURA_NOME; }

// The pointer is null both when no loader was passed and when the one passed has been destroyed;
// either way the shared loader takes over.
CarregadorCapas* CartaoCatalogo::capas() const { return capas_ ? capas_.data() : &carregador(); }

GerenciadorInstalacoes& CartaoCatalogo::instalacoes() const {
    return instalacoes_ ? *instalacoes_ : gerenciador();
}

// The order of the tests matters: a queued or paused job is named as such whatever its fraction,
// and only a running one is split into downloading and installing by INICIO_INSTALACAO.
QString CartaoCatalogo::etapa() const {
    if (jogo.em_breve()) return {};
    const GerenciadorInstalacoes& g = instalacoes();
    const QString id = QString::fromStdString(jogo.id);
    const std::optional<Andamento> job = g.andamento(id);
    if (!job) return {};
    if (g.na_fila(id)) return tx("cartoes.fila");
    if (g.pausado(id)) return tx("cartoes.pausado");
    if (job->fracao >= GerenciadorInstalacoes::INICIO_INSTALACAO) return tx("cartoes.instalando");
    return tx("cartoes.baixando");
}

void CartaoCatalogo::acionar() { emit escolhido(jogo); }

void CartaoCatalogo::definir_zoom(double z) {
    zoom_ = z;
    update();
}

bool CartaoCatalogo::instalavel() {
    if (!instalavel_) {
        try {
            instalavel_ = instalar_membros::pode_instalar(jogo);
        } catch (...) {
            // A failed check counts as not installable, and that answer is kept for the card's
            // lifetime like any other.
            instalavel_ = false;
        }
    }
    return *instalavel_;
}

void CartaoCatalogo::definir_hover(bool valor) {
    // Both flags are compared because hover can be changed from outside without going through
    // here; hover_animado_ records the state last animated.
    if (valor == hover && valor == hover_animado_) return;
    hover = valor;
    hover_animado_ = valor;
    // A game coming soon is drawn at a fixed zoom, so there is nothing to animate.
    if (!jogo.em_breve()) {
        if (anim_) anim_->stop();
        auto* a = new QPropertyAnimation(this, "zoom", this);
        a->setDuration(tokens::DURACAO_LENTA);
        // Starts from the current zoom, not from an end point, so leaving a card halfway through
        // its animation reverses it without a jump.
        a->setStartValue(zoom_);
        a->setEndValue(valor ? cc::ZOOM_HOVER : cc::ZOOM);
        a->setEasingCurve(QEasingCurve::OutCubic);
        anim_ = a;
        a->start(QAbstractAnimation::DeleteWhenStopped);
    }
    update();
}

// Returns the cover already cropped and cut to the rounded frame, rebuilding it only when the
// cover, zoom, size or screen scale differs from the kept copy.
QPixmap CartaoCatalogo::capa_pronta(const QPixmap& pix, const QSizeF& tam) {
    const double dpr = devicePixelRatioF();
    // Measured in device pixels and rounded up: a 149 x 199 area at a ratio of 1.5 needs 224 x
    // 299.
    const QSize px(qCeil(tam.width() * dpr), qCeil(tam.height() * dpr));
    if (pronta_chave_ == pix.cacheKey() && pronta_zoom_ == zoom_ && capa_pronta_.size() == px &&
        capa_pronta_.devicePixelRatio() == dpr)
        return capa_pronta_;
    QPixmap r(px);
    r.setDevicePixelRatio(dpr);
    // The corners outside the rounded frame have to stay transparent, since the copy is drawn
    // without a clip.
    r.fill(Qt::transparent);
    {
        // The block ends the painter before the finished pixmap is stored and shared.
        QPainter q(&r);
        q.setRenderHint(QPainter::Antialiasing);
        q.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF alvo(0, 0, tam.width(), tam.height());
        const QPainterPath moldura = arred(alvo, tokens::RAIO_CAMPO);
        q.fillPath(moldura, cor(tokens::SUPERFICIE_3));
        q.setClipPath(moldura);
        cc::desenhar_capa(q, alvo, pix, zoom_);
    }
    capa_pronta_ = r;
    pronta_chave_ = pix.cacheKey();
    pronta_zoom_ = zoom_;
    return capa_pronta_;
}

QPixmap CartaoCatalogo::escalada(const QPixmap& pix, const QSizeF& alvo) {
    // While the zoom animates the full cover is drawn; at rest a copy at the drawn size is
    // kept, so scrolling never scales 600 px covers down again.
    if (anim_ && anim_->state() == QAbstractAnimation::Running) return pix;
    const double dpr = devicePixelRatioF();
    // Same rule as desenhar_capa, in device pixels. A 600 x 800 cover on 149 x 199 at zoom 1.12
    // and ratio 1 gives 0.24875 x 1.12 = 0.2786, so the copy is 167 x 223. desenhar_capa works out
    // its scale from the pixmap it receives, so the smaller copy lands in nearly the same place.
    const double escala = std::max(alvo.width() / pix.width(), alvo.height() / pix.height()) * zoom_ * dpr;
    const QSize tam(std::max(1, qRound(pix.width() * escala)), std::max(1, qRound(pix.height() * escala)));
    // A copy as large as the cover or larger would cost memory and gain no detail.
    if (tam.width() >= pix.width()) return pix;
    if (escalada_chave_ != pix.cacheKey() || escalada_.size() != tam) {
        escalada_ = pix.scaled(tam, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        escalada_chave_ = pix.cacheKey();
    }
    return escalada_;
}

bool CartaoCatalogo::event(QEvent* e) {
    if (e->type() == QEvent::Polish) {
        // The base handler would set this flag and also run the style's polish; only the flag is
        // kept, marking the card as polished.
        setAttribute(Qt::WA_WState_Polished);
        return true;
    }
    return QWidget::event(e);
}

void CartaoCatalogo::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        acionar();
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

void CartaoCatalogo::enterEvent(QEnterEvent* e) {
    QWidget::enterEvent(e);
    definir_hover(true);
}

void CartaoCatalogo::leaveEvent(QEvent* e) {
    QWidget::leaveEvent(e);
    definir_hover(false);
}

void CartaoCatalogo::paintEvent(QPaintEvent*) {
    // The controller navigation sets `hover` directly: follow it with the animation.
    if (hover != hover_animado_) {
        // Puts both flags back to the old state so that definir_hover sees a change. With hover
        // set to true from outside and hover_animado_ false, both become false and
        // definir_hover(true) starts the animation. The update() it requests finds the flags
        // equal, so this doesn't repeat.
        const bool alvo = hover;
        hover = !alvo;
        hover_animado_ = !alvo;
        definir_hover(alvo);
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const double w = width(), h = height();
    // The half pixel puts the 1 px frame line on whole pixels. A 150 x 230 card gets a cover area
    // of 149 x 199.
    const QRectF capa(0.5, 0.5, w - 1, h - cc::ALTURA_NOME - 1);
    const QPainterPath moldura = arred(capa, tokens::RAIO_CAMPO);
    const bool breve = jogo.em_breve();
    const QString id = QString::fromStdString(jogo.id);
    GerenciadorInstalacoes& g = instalacoes();
    const std::optional<Andamento> job = g.andamento(id);
    const bool instalado = !breve && g.instalado(id).has_value();

    // 1-2. Surface and cover.
    std::optional<QString> url;
    if (jogo.capa && !jogo.capa->empty()) url = QString::fromStdString(*jogo.capa);
    // Three outcomes: no value (still loading, or no cover given) leaves the plain surface, an
    // empty pixmap draws the default cover, and any other is the cover itself. Passing the card
    // gets it repainted when a pending cover arrives.
    const std::optional<QPixmap> pix = capas()->pixmap(url, this);
    const bool animando = anim_ && anim_->state() == QAbstractAnimation::Running;
    const QColor branco = cor(tokens::TEXTO);
    const QColor em_breve = qcor(QString::fromLatin1(catalogo_membros::COR_EM_BREVE));
    p.save();
    // A running animation is excluded because the zoom is part of the kept copy's key, so each
    // frame would rebuild it. The other exclusions have overlays or a blur that the copy doesn't
    // contain.
    if (!breve && !job && !hover && !animando && pix && !pix->isNull()) {
        // The look at rest, painted once into a copy already cut to the frame: scrolling
        // then draws one pixmap per card, with no clip and no scaling.
        p.drawPixmap(capa.topLeft(), capa_pronta(*pix, capa.size()));
    } else {
    p.fillPath(moldura, cor(tokens::SUPERFICIE_3));
    p.setClipPath(moldura);
    if (pix) {
        if (pix->isNull()) {
            desenhar_capa_padrao(p, capa.toAlignedRect());
        } else if (breve) {
            // Blurred on the first paint that has the cover, then reused by this card.
            if (!desfocada_) desfocada_ = cc::desfocar(*pix);
            p.setOpacity(0.5);
            cc::desenhar_capa(p, capa, *desfocada_, cc::ZOOM_HOVER);
            p.setOpacity(1.0);
        } else {
            cc::desenhar_capa(p, capa, escalada(*pix, capa.size()), zoom_);
        }
    }

    if (breve) {
        // 3. Coming soon.
        p.fillRect(capa, QColor(0, 0, 0, 115));
        const QRectF caixa(capa.center().x() - 20, capa.center().y() - 30, 40, 40);
        QPainterPath c;
        c.addRoundedRect(caixa, 14, 14);
        p.fillPath(c, cc::cor_alfa(em_breve, 40));
        icone_em(p, QStringLiteral("relogio"), em_breve, QRectF(caixa.center().x() - 10, caixa.center().y() - 10, 20, 20));
        p.setFont(fontes::fonte("legenda"));
        p.setPen(cor(tokens::TEXTO_2));
        p.drawText(QRectF(capa.left() + 6, capa.center().y() + 16, capa.width() - 12, 16), Qt::AlignCenter,
                   tx("cartoes.breve"));
    } else if (hover && !job) {
        // 4. Hover: the name and the action.
        QLinearGradient grad(0, capa.bottom(), 0, capa.top());
        // The gradient runs upwards: position 0 is the bottom edge, darkest behind the text, and
        // it fades out at the top.
        grad.setColorAt(0.0, QColor(0, 0, 0, 255));
        grad.setColorAt(0.45, QColor(0, 0, 0, 150));
        grad.setColorAt(1.0, QColor(0, 0, 0, 0));
        p.fillRect(capa, grad);
        p.setFont(fontes::fonte("jogo"));
        p.setPen(branco);
        p.drawText(QRectF(capa.left() + 12, capa.bottom() - 78, capa.width() - 24, 40),
                   Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, QString::fromStdString(jogo.nome));
        QString acao, icone;
        QColor cor_acao;
        // instalavel() is reached only by a hovered card whose game is not installed, so the check
        // isn't run while a page of cards is being filled.
        if (instalado) {
            acao = tx("games.play");
            icone = QStringLiteral("play");
            cor_acao = cor(tokens::SUCESSO_TEXTO);
        } else if (instalavel()) {
            acao = tx("cartoes.baixar_instalar");
            icone = QStringLiteral("download");
            cor_acao = branco;
        } else {
            acao = tx("cartoes.indisponivel");
            cor_acao = cor(tokens::TEXTO_3);
        }
        if (!icone.isEmpty()) icone_em(p, icone, cor_acao, QRectF(capa.left() + 12, capa.bottom() - 32, 16, 16));
        // The 22 px are the 16 px icon and a 6 px gap; with no icon the text starts at the margin.
        const double x = capa.left() + 12 + (icone.isEmpty() ? 0 : 22);
        p.setFont(fontes::fonte("meta", {.familia = std::nullopt, .peso = 600, .tamanho = 0}));
        p.setPen(cor_acao);
        p.drawText(QRectF(x, capa.bottom() - 34, capa.right() - 12 - x, 20), Qt::AlignLeft | Qt::AlignVCenter, acao);
    }
    if (job && !breve) {
        // 5. The job's progress.
        p.fillRect(capa, QColor(0, 0, 0, 170));
        const double f = std::clamp(job->fracao, 0.0, 1.0);
        p.setFont(fontes::fonte("secao", {.familia = std::nullopt, .peso = 0, .tamanho = 24}));
        p.setPen(branco);
        // Truncated, not rounded, so 0.999 shows 99% and 100% appears only when the fraction
        // reaches 1.
        p.drawText(capa.adjusted(0, 0, 0, -18), Qt::AlignCenter,
                   QString::number(static_cast<int>(f * 100)) + QStringLiteral("%"));
        p.setFont(fontes::fonte("legenda"));
        p.setPen(cor(tokens::TEXTO_2));
        p.drawText(capa.translated(0, 26), Qt::AlignCenter, etapa());
        const QRectF trilho(capa.left() + 12, capa.bottom() - 16, capa.width() - 24, 4);
        QPainterPath t;
        t.addRoundedRect(trilho, 2, 2);
        p.fillPath(t, QColor(255, 255, 255, 26));
        // At least 2% is filled, so a job at zero still shows a mark: 2.5 px on a 125 px track.
        const QRectF cheio(trilho.left(), trilho.top(), trilho.width() * std::max(0.02, f), trilho.height());
        QPainterPath c;
        c.addRoundedRect(cheio, 2, 2);
        p.fillPath(c, gradiente_cta(cheio.left(), 0, cheio.right(), 0));
    }
    }
    // 6. Badges, outside the clip.
    p.restore();
    if (breve)
        cc::selo(p, capa.left() + 8, capa.top() + 8, tx("cartoes.breve_2"), em_breve, QColor(0x2A, 0x21, 0x40), false,
                 999, cc::cor_alfa(em_breve, 90));
    if (instalado)
        cc::selo(p, capa.right() - 8, capa.top() + 8, tx("cartoes.instalado"), cor(tokens::SUCESSO_TEXTO),
                 QColor::fromRgba(0xD90A0A0A), true);
    // The bottom badges give way to the hover text and the progress bar, which use the same area.
    // A game coming soon has neither, so it keeps its category badge.
    if (breve || (!job && !hover)) {
        if (jogo.categoria && !jogo.categoria->empty())
            cc::selo(p, capa.left() + 8, capa.bottom() - 8, QString::fromStdString(*jogo.categoria).toUpper(),
                     QColor::fromRgba(0x99FFFFFF), QColor::fromRgba(0xB3000000), false, capa.width() * 0.62,
                     std::nullopt, true);
        if (!breve && jogo.tamanho && !jogo.tamanho->empty())
            cc::selo(p, capa.right() - 8, capa.bottom() - 8, QString::fromStdString(*jogo.tamanho),
                     QColor::fromRgba(0x80FFFFFF), QColor::fromRgba(0xB3000000), true, 999, std::nullopt, true);
    }
    // 7. The frame.
    const QColor traco = hover ? cor(tokens::BORDA_FORTE) : breve ? cc::cor_alfa(em_breve, 60) : cor(tokens::BORDA);
    p.setPen(QPen(traco, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(moldura);
    // 8. The name strip.
    const QFont fn = fontes::fonte("jogo");
    p.setFont(fn);
    p.setPen(breve ? cor(tokens::TEXTO_3) : branco);
    const QString nome = QFontMetricsF(fn).elidedText(QString::fromStdString(jogo.nome), Qt::ElideRight, w - 4);
    p.drawText(QRectF(2, h - cc::ALTURA_NOME + 6, w - 4, 24), Qt::AlignLeft | Qt::AlignTop, nome);
}

// ---- the grid ----

GradeCatalogo::GradeCatalogo(int largura_min, int espaco, int max_colunas, QWidget* parent)
    : Grade(largura_min, espaco, max_colunas, parent) {}

void GradeCatalogo::acrescentar(const QList<QWidget*>& itens) {
    // Each card is placed before it is shown, so showing it moves and resizes nothing; a card
    // made as the grid's child is not re-parented.
    for (QWidget* w : itens) {
        if (!w) continue;
        if (w->parentWidget() != this) w->setParent(this);
        itens_.append(w);
    }
    reposicionar();
    // The visible part and a row either side; off screen (a hidden page) everything at once.
    const QRect vista = visibleRegion().boundingRect();
    // tamanho_ was just set by reposicionar, so the margin is one real row: 246 px for 230 px
    // cards with a 16 px gap.
    const QRect perto = vista.adjusted(0, -tamanho_.height() - espaco_, 0, tamanho_.height() + espaco_);
    for (QWidget* w : itens) {
        if (!w) continue;
        if (vista.isEmpty() || w->geometry().intersects(perto))
            w->show();
        else
            adiados_.append(w);
    }
    // One pending timer is enough: cards added before it fires join the same list.
    if (!adiados_.isEmpty() && !agendado_) {
        agendado_ = true;
        QTimer::singleShot(0, this, &GradeCatalogo::mostrar_adiados);
    }
}

// Shows one batch and rearms itself while cards remain, so input and paints are handled in
// between. With 12 per turn, 60 waiting cards take five turns; skipped cards don't count towards
// the batch.
void GradeCatalogo::mostrar_adiados() {
    agendado_ = false;
    int mostrados = 0;
    while (!adiados_.isEmpty() && mostrados < MOSTRAR_POR_VEZ) {
        const QPointer<QWidget> w = adiados_.takeFirst();
        // A card replaced meanwhile (a new run) stays hidden until it is deleted.
        if (!w || !itens_.contains(w.data())) continue;
        w->show();
        ++mostrados;
    }
    if (!adiados_.isEmpty()) {
        agendado_ = true;
        QTimer::singleShot(0, this, &GradeCatalogo::mostrar_adiados);
    }
}

// Sizes every card from the grid's width alone and sets the minimum height to fit all rows. It
// divides by the column count, so quantas_colunas has to return at least 1.
void GradeCatalogo::reposicionar() {
    if (itens_.isEmpty()) {
        setMinimumHeight(0);
        return;
    }
    const int c = quantas_colunas(width());
    colunas_ = c;
    // Only the gaps between columns are subtracted. A width of 1000 with 6 columns and 16 px gaps
    // gives (1000 - 80) / 6 = 153, cards 234 high, and the 2 px left over stay at the right.
    const int largura = (width() - espaco_ * (c - 1)) / c;
    const int altura = largura * 4 / 3 + cc::ALTURA_NOME;
    tamanho_ = QSize(largura, altura);
    for (qsizetype i = 0; i < itens_.size(); ++i) {
        QWidget* w = itens_[i];
        // A null entry keeps its index, so its cell stays blank and the cards after it don't move.
        if (!w) continue;
        const int linha = static_cast<int>(i / c), coluna = static_cast<int>(i % c);
        w->setGeometry(coluna * (largura + espaco_), linha * (altura + espaco_), largura, altura);
    }
    // Rounds up, so a partly filled last row counts: 13 cards in 6 columns make 3 rows, and at 234
    // px each the height is 702 + 32 = 734.
    const int linhas = static_cast<int>((itens_.size() + c - 1) / c);
    setMinimumHeight(linhas * altura + (linhas - 1) * espaco_);
}

// ---- the large cover ----

CapaGrande::CapaGrande(const JogoMembro& jogo, QWidget* parent, CarregadorCapas* capas)
    : QWidget(parent), jogo_(jogo), capas_(capas) {
    // The same 3:4 shape as the cards' covers, so the art is cropped much as it is there.
    setFixedSize(180, 240);
}

void CapaGrande::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath moldura = arred(r, tokens::RAIO_CAMPO);
    p.fillPath(moldura, cor(tokens::SUPERFICIE_3));
    CarregadorCapas* c = capas_ ? capas_.data() : &carregador();
    std::optional<QString> url;
    if (jogo_.capa && !jogo_.capa->empty()) url = QString::fromStdString(*jogo_.capa);
    // With no value yet, only the surface and frame are drawn; the loader repaints this widget
    // once the cover arrives.
    if (const std::optional<QPixmap> pix = c->pixmap(url, this)) {
        p.save();
        p.setClipPath(moldura);
        if (pix->isNull())
            desenhar_capa_padrao(p, r.toAlignedRect());
        else
            cc::desenhar_capa(p, r, jogo_.em_breve() ? cc::desfocar(*pix) : *pix, cc::ZOOM);
        p.restore();
    }
    p.setPen(QPen(cor(tokens::BORDA), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(moldura);
}

}  // namespace tavix::ui
