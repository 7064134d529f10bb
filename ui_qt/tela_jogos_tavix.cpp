/*
 * Draws a game's card and its overlay, fetches their cover art in the background, and passes the
 * chosen game on to be played or downloaded. A paint asks the shared loader for a pixmap; on a
 * miss the path goes to a queue, a worker decodes the file, and a queued signal brings the result
 * back to the GUI thread, which caches it and repaints the widgets that were waiting. Acting on a
 * game that is not installed records a timed request first, and card and overlay both derive their
 * busy look from that record plus the game's own download flag. The request record has no lock and
 * belongs to the GUI thread; only the queue and the decoded images are shared with the workers,
 * under one mutex.
 */
#include "ui_qt/tela_jogos_tavix.hpp"

#include <pthread.h>

#include <QCloseEvent>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QtMath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"

namespace tavix::ui {

namespace {

namespace cc = catalogo_cartoes;

QString q(const std::string& s) { return QString::fromStdString(s); }


// Atomic because the workers increment it at the same time, outside the loader's lock.
std::atomic<int> g_leituras{0};

// ---- Busy rule state (GUI thread) ----

struct Abrindo {
    std::map<std::pair<std::string, std::string>, double> pedidos;  // (system, file) -> seconds
    // An empty function means the steady clock is used.
    std::function<double()> relogio;
};

Abrindo& abrindo_estado() {
    static Abrindo a;
    return a;
}

// The steady clock is monotonic, so a change of the system's time neither ends nor prolongs a
// request's grace. Only differences between two readings have a meaning.
double agora() {
    auto& a = abrindo_estado();
    if (a.relogio) return a.relogio();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QFont fonte_meta_forte() {
    fontes::OpcoesFonte o;
    o.peso = 600;
    return fontes::fonte("meta", o);
}

}  // namespace

// ---- Local art loader ----

// The queue and the decoded images, shared with the detached workers.
struct CapasLocais::Compartilhado {
    std::mutex trava;
    std::condition_variable cv;
    std::deque<QString> fila;
    QHash<QString, QImage> imagens;
    QPointer<CapasLocais> dono;
    bool fim = false;
};

namespace {

// Decodes one file on a worker thread, as a QImage because pixmaps belong to the GUI thread. A
// file that can't be read gives a null image, which is passed on as the sign of failure.
QImage ler_imagem(const QString& caminho) {
    ++g_leituras;
    QImageReader leitor(caminho);
    leitor.setAutoTransform(true);
    const QSize tam = leitor.size();
    // Scaling while decoding avoids holding the full-size image. A 1000 x 500 file is read as 480
    // x 240. For a very flat one, 2000 x 1, the height rounds to 0, so it is raised to 1 to keep
    // the size valid.
    if (tam.isValid() && tam.width() > CapasLocais::LARGURA_MAX) {
        const int altura = std::max(1, static_cast<int>(std::lround(static_cast<double>(tam.height()) *
                                                                    CapasLocais::LARGURA_MAX / tam.width())));
        leitor.setScaledSize(QSize(CapasLocais::LARGURA_MAX, altura));
    }
    QImage img = leitor.read();
    // Catches what the first check can't: a format that doesn't tell its size beforehand, or a
    // rotation applied on reading. A 400 x 1000 file turned by its orientation tag comes out 1000
    // wide and is scaled here.
    if (!img.isNull() && img.width() > CapasLocais::LARGURA_MAX)
        img = img.scaledToWidth(CapasLocais::LARGURA_MAX, Qt::SmoothTransformation);
    return img;
}

// Declared ahead because the constructor starts threads on it.
void trabalhar(std::shared_ptr<CapasLocais::Compartilhado> c, int n);

}  // namespace

CapasLocais::CapasLocais(QObject* parent) : QObject(parent), comp_(std::make_shared<Compartilhado>()) {
    // Set before the threads exist, so this write needs no lock.
    comp_->dono = this;
    // The signal comes from a worker, so the connection must be queued for converter to run on the
    // loader's own thread, where pixmaps and widgets may be touched.
    connect(this, &CapasLocais::pronta, this, &CapasLocais::converter, Qt::QueuedConnection);
    // Each thread holds its own shared_ptr copy, so the mutex, queue and images outlive the loader
    // for as long as a detached worker still uses them.
    for (int i = 0; i < TRABALHADORES; ++i) std::thread([c = comp_, i] { trabalhar(c, i); }).detach();
}

CapasLocais::~CapasLocais() {
    // The workers are detached: they drop the queue and stop after the read in progress.
    std::lock_guard lk(comp_->trava);
    comp_->fim = true;
    comp_->fila.clear();
    comp_->cv.notify_all();
}

namespace {

// A worker's loop: wait for a path, decode it with the lock released, store the image, then
// signal. The flag fim is checked after waiting and again after decoding, so a read that finishes
// late is thrown away.
void trabalhar(std::shared_ptr<CapasLocais::Compartilhado> c, int n) {
    const std::string nome = "capa-local-" + std::to_string(n);
    ::pthread_setname_np(::pthread_self(), nome.c_str());
    for (;;) {
        QString caminho;
        {
            std::unique_lock lk(c->trava);
            // The predicate covers spurious wake-ups and a path queued before this thread began to
            // wait.
            c->cv.wait(lk, [&] { return c->fim || !c->fila.empty(); });
            if (c->fim) return;
            caminho = c->fila.front();
            c->fila.pop_front();
        }
        QImage img;
        // An exception that left a detached thread would end the whole process, so a throwing
        // decode becomes a null image, like any other failed read.
        try {
            img = ler_imagem(caminho);
        } catch (...) {
            img = QImage();
        }
        QPointer<CapasLocais> dono;
        {
            std::lock_guard lk(c->trava);
            if (c->fim) return;
            // Stored before the signal is sent, so converter finds the image when it runs. A null
            // image is stored too, which lets the waiting widgets learn of the failure.
            c->imagens.insert(caminho, img);
            dono = c->dono;
        }
        // The loader lives on the GUI thread: the signal is delivered queued there.
        if (dono) emit dono->pronta(caminho);
    }
}

}  // namespace

// Never blocks on a read: it returns what the cache holds or files a request. The three results
// differ: a filled pixmap is the art, an empty one is a failed read, and nullopt means still
// loading or no path at all.
std::optional<QPixmap> CapasLocais::pixmap(const std::optional<std::string>& caminho, QWidget* widget) {
    if (!caminho || caminho->empty()) return std::nullopt;
    const QString chave = q(*caminho);
    const auto it = pixmaps_.find(chave);
    if (it != pixmaps_.end()) {
        // Moves the entry to the most recently used end. splice relinks the node without copying
        // it, so the iterator kept in the hash stays valid.
        ordem_.splice(ordem_.end(), ordem_, it->second);
        return it->first;
    }
    // Done even when the path is already on its way, so a second widget showing the same art is
    // repainted too. Repeated paints of one widget add it only once.
    if (widget) {
        auto& lista = esperando_[chave];
        if (std::none_of(lista.begin(), lista.end(), [&](const QPointer<QWidget>& w) { return w == widget; }))
            lista.push_back(widget);
    }
    // Keeps a path from being queued twice: a card painted three times while its art loads causes
    // one read. The mark stays after the read and goes only on eviction.
    if (!pedidas_.contains(chave)) {
        pedidas_.insert(chave);
        std::lock_guard lk(comp_->trava);
        comp_->fila.push_back(chave);
        comp_->cv.notify_one();
    }
    return std::nullopt;
}

// Runs on the GUI thread for each finished read. A failure is cached as an empty pixmap, so the
// file isn't tried again on every paint.
void CapasLocais::converter(const QString& caminho) {
    QImage img;
    {
        std::lock_guard lk(comp_->trava);
        img = comp_->imagens.take(caminho);
    }
    guardar(caminho, img.isNull() ? QPixmap() : QPixmap::fromImage(img));
    // The list is taken out before the repaints, so each waiting widget is updated once per
    // arrival. The guarded pointers turn null for widgets deleted meanwhile.
    const auto lista = esperando_.take(caminho);
    for (const auto& w : lista)
        if (w) w->update();
}

// Stores a pixmap as the most recently used and evicts from the front while over LIMITE.
void CapasLocais::guardar(const QString& caminho, const QPixmap& pix) {
    const auto it = pixmaps_.find(caminho);
    if (it != pixmaps_.end()) {
        // The list node goes first, since its iterator is kept in the hash entry erased next.
        ordem_.erase(it->second);
        pixmaps_.erase(it);
    }
    ordem_.push_back(caminho);
    pixmaps_.insert(caminho, {pix, std::prev(ordem_.end())});
    // When the 401st pixmap comes in, the one unused for longest leaves. Clearing its mark in
    // pedidas_ is what allows that path to be read again later; without it, pixmap would return
    // nullopt for it from then on.
    while (static_cast<int>(ordem_.size()) > LIMITE) {
        const QString velha = ordem_.front();
        ordem_.pop_front();
        pixmaps_.remove(velha);
        pedidas_.erase(velha);
    }
}

CapasLocais& capas() {
    // Allocated and not deleted here, so its pixmaps aren't destroyed during static destruction,
    // after the Qt application object is gone.
    static CapasLocais* c = new CapasLocais;  // lives until the launcher ends
    return *c;
}

// An empty pixmap draws nothing, so the caller has to paint the default cover itself.
void desenhar_arte(QPainter& p, const QRectF& alvo, const QPixmap& pix, double zoom) {
    if (pix.isNull()) return;
    // No wider than 1.15 x its height (compared in whole numbers): a cover.
    if (static_cast<qint64>(pix.width()) * 100 <= static_cast<qint64>(pix.height()) * 115) {
        cc::desenhar_capa(p, alvo, pix, zoom);
        return;
    }
    p.fillRect(alvo, qcor(tokens::SUPERFICIE_3));
    double largura = alvo.width() * 0.86 * (zoom > 1.0 ? zoom : 1.0);
    double altura = largura * pix.height() / pix.width();
    // Fits by width first, then by height. In a 400 x 200 target, art of ratio 2:1 starts at 344 x
    // 172, exceeds the limit of 160 and becomes 320 x 160. A zoomed logo is held by the same
    // limit.
    if (altura > alvo.height() * 0.8) {
        altura = alvo.height() * 0.8;
        largura = altura * pix.width() / pix.height();
    }
    const QRectF r(alvo.center().x() - largura / 2, alvo.center().y() - altura / 2, largura, altura);
    p.save();
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(r, pix, QRectF(pix.rect()));
    p.restore();
}

// ---- Busy rule ----

bool abrindo(const JogoTAVIX& jogo) {
    auto& a = abrindo_estado();
    const auto it = a.pedidos.find({jogo.system, jogo.file});
    if (it == a.pedidos.end()) return false;
    const std::optional<bool> vivo = runner_vivo(jogo.rom);
    // The grace applies only when there is no runner to ask about. A request made at 100.0 s still
    // counts at 108.0 and is dropped just after; with a live runner there is no time limit.
    const bool vencido = !vivo.has_value() && agora() - it->second > CARENCIA_SEM_RUNNER_S;
    if (jogo.baixando || jogo.instalado || vivo == std::optional<bool>(false) || vencido) {
        a.pedidos.erase(it);
        return false;
    }
    return true;
}

bool ocupado(const JogoTAVIX& jogo) { return jogo.baixando || abrindo(jogo); }

// An installed game is not held back by the busy rule. True means the game was handed over, not
// that it started.
bool acionar_jogo(QWidget* widget, const JogoTAVIX& jogo) {
    if (!jogo.instalado && ocupado(jogo)) return false;
    // Recorded before the handover, so a paint or refresh that comes during the call already sees
    // the game as busy.
    if (!jogo.instalado) abrindo_estado().pedidos[{jogo.system, jogo.file}] = agora();
    // The ROM path goes along only for a game that is not installed; nullopt marks a plain launch.
    jogar_diretamente(widget, LinhaDeJogo(jogo.como_linha()),
                      jogo.instalado ? std::nullopt : std::optional<std::string>(jogo.rom));
    return true;
}

namespace detail {

QString tamanho_tavix(std::int64_t bytes) {
    if (bytes <= 0) return {};
    return QString::fromStdString(i18n::tamanho(static_cast<double>(bytes)));
}

void definir_relogio_tavix(std::function<double()> relogio) { abrindo_estado().relogio = std::move(relogio); }

int pedidos_abrindo() { return static_cast<int>(abrindo_estado().pedidos.size()); }

int leituras_capas_locais() { return g_leituras.load(); }

}  // namespace detail

// ---- Card ----

CartaoTAVIX::CartaoTAVIX(const JogoTAVIX& jogo, QWidget* parent) : QWidget(parent), jogo_(jogo) {
    setMinimumSize(140, 216);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // Converted from plain text so that a name with characters such as < or & is shown as written
    // instead of being read as markup.
    setToolTip(Qt::convertFromPlainText(q(jogo_.nome), Qt::WhiteSpaceNormal));
    setAttribute(Qt::WA_Hover);
    alcance_por_teclado(this, true, 12);
}

void CartaoTAVIX::definir(const JogoTAVIX& jogo) {
    jogo_ = jogo;
    // The cached look is keyed by size, pixel ratio and art only, so a new name, file size or
    // installed state would not be noticed unless it is dropped here.
    pronto_ = QPixmap();
    setToolTip(Qt::convertFromPlainText(q(jogo_.nome), Qt::WhiteSpaceNormal));
    update();
}

// The card launches nothing itself; it only announces the game, and whoever is connected decides
// what follows.
void CartaoTAVIX::acionar() { emit escolhido(jogo_); }

bool CartaoTAVIX::event(QEvent* e) {
    if (e->type() == QEvent::Polish) {
        // QWidget's own handler would set this flag after polishing; as that handler is skipped,
        // it is set by hand.
        setAttribute(Qt::WA_WState_Polished);
        return true;
    }
    return QWidget::event(e);
}

// Acts on the press, not on the release. Other buttons go to the base class.
void CartaoTAVIX::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        acionar();
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

void CartaoTAVIX::enterEvent(QEnterEvent* e) {
    hover = true;
    update();
    QWidget::enterEvent(e);
}

void CartaoTAVIX::leaveEvent(QEvent* e) {
    hover = false;
    update();
    QWidget::leaveEvent(e);
}

void CartaoTAVIX::paintEvent(QPaintEvent*) {
    const bool ocup = ocupado(jogo_);
    ocupado_pintado_ = ocup;
    // Asked on every paint, even when the cached look will be used: this keeps the art recent in
    // the loader's cache and signs the card up for a repaint while it loads.
    const std::optional<QPixmap> pix = capas().pixmap(jogo_.capa, this);
    QPainter p(this);
    // Hover and busy looks are painted directly and leave the resting look untouched, ready for
    // when the pointer goes.
    if (hover || ocup) {
        pintar(p, pix, ocup);
        return;
    }
    const double dpr = devicePixelRatioF();
    // Size in device pixels, rounded up so no edge is left uncovered: a width of 141 at a ratio of
    // 1.5 gives 212.
    const QSize px(qCeil(width() * dpr), qCeil(height() * dpr));
    // Art still loading is -1, while an empty pixmap has the key 0. The arrival of art and the
    // failure to read it therefore both change the key and force a new painting.
    const qint64 arte = pix ? pix->cacheKey() : -1;
    if (pronto_.isNull() || pronto_.size() != px || pronto_.devicePixelRatio() != dpr || pronto_arte_ != arte) {
        QPixmap novo(px);
        novo.setDevicePixelRatio(dpr);
        novo.fill(Qt::transparent);
        QPainter q(&novo);
        pintar(q, pix, false);
        // The painter must be finished with the pixmap before it is copied and drawn.
        q.end();
        pronto_ = novo;
        pronto_arte_ = arte;
    }
    p.drawPixmap(0, 0, pronto_);
}

// Paints the whole card in layers, each over the last: cover, state, badges, frame line, name. It
// serves both the direct painting and the cached look.
void CartaoTAVIX::pintar(QPainter& p, const std::optional<QPixmap>& pix, bool ocup) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The half-pixel inset puts the 1 px frame line on pixel centres, which keeps it sharp. The
    // strip below the cover is left for the name.
    const QRectF capa(0.5, 0.5, width() - 1.0, height() - cc::ALTURA_NOME - 1.0);
    const QPainterPath moldura = arred(capa, tokens::RAIO_CAMPO);

    // 1-2: the frame, the art or the default cover.
    p.fillPath(moldura, qcor(tokens::SUPERFICIE_3));
    p.save();
    // Holds the art, the dimming and the gradient inside the rounded corners. It is lifted before
    // the badges and the frame line, so those aren't cut.
    p.setClipPath(moldura);
    // The default cover is for a missing path or a failed read. While art is loading neither
    // branch runs and only the frame colour shows, so the default cover doesn't flash before the
    // real one.
    if (!jogo_.capa || jogo_.capa->empty() || (pix && pix->isNull()))
        desenhar_capa_padrao(p, capa.toAlignedRect());
    else if (pix)
        desenhar_arte(p, capa, *pix, hover ? 1.08 : 1.0);

    // Busy wins over hover, so a game already on its way offers no action. An installed game skips
    // this branch even if busy.
    if (ocup && !jogo_.instalado) {
        // 3: busy.
        p.fillRect(capa, QColor(0, 0, 0, 160));
        p.setFont(fonte_meta_forte());
        p.setPen(qcor(tokens::TEXTO));
        p.drawText(capa, Qt::AlignCenter,
                   jogo_.baixando ? tx("tavix.baixando") : tx("tavix.abrindo_download"));
    } else if (hover) {
        // 4: the action under the pointer or the selection.
        QLinearGradient g(0, capa.bottom(), 0, capa.top());
        g.setColorAt(0.0, QColor(0, 0, 0, 255));
        g.setColorAt(0.45, QColor(0, 0, 0, 150));
        g.setColorAt(1.0, QColor(0, 0, 0, 0));
        p.fillRect(capa, g);
        const QString cor = jogo_.instalado ? QString::fromLatin1(tokens::SUCESSO_TEXTO) : QString::fromLatin1(tokens::TEXTO);
        const QPixmap icone = icones::pixmap(jogo_.instalado ? QStringLiteral("play") : QStringLiteral("download"), cor, 16);
        // The icon takes 12 to 28 px from the left and the text starts at 34, a gap of 6. Both are
        // centred 24 px above the bottom edge.
        p.drawPixmap(QRectF(capa.left() + 12, capa.bottom() - 32, 16, 16), icone, QRectF(icone.rect()));
        p.setFont(fonte_meta_forte());
        p.setPen(qcor(cor));
        p.drawText(QRectF(capa.left() + 34, capa.bottom() - 34, capa.width() - 46, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   jogo_.instalado ? tx("games.play") : tx("tavix.baixar_jogar"));
    }
    p.restore();

    // 5-6: badges.
    if (jogo_.instalado)
        cc::selo(p, capa.right() - 8, capa.top() + 8, tx("cartoes.instalado"), qcor(tokens::SUCESSO_TEXTO),
                 QColor::fromString(QStringLiteral("#D90A0A0A")), true);
    // The lower badges sit where the hover action is drawn, so they show only at rest.
    if (!hover && !ocup) {
        cc::selo(p, capa.left() + 8, capa.bottom() - 8, bonito(q(jogo_.system)).toUpper(),
                 QColor::fromString(QStringLiteral("#99FFFFFF")), QColor::fromString(QStringLiteral("#B3000000")), false,
                 capa.width() * 0.62, std::nullopt, true);
        const QString tam = detail::tamanho_tavix(jogo_.tamanho);
        if (!tam.isEmpty())
            cc::selo(p, capa.right() - 8, capa.bottom() - 8, tam, QColor::fromString(QStringLiteral("#80FFFFFF")),
                     QColor::fromString(QStringLiteral("#B3000000")), true, 999, std::nullopt, true);
    }

    // 7: the frame's line.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(qcor(hover ? tokens::BORDA_FORTE : tokens::BORDA), 1));
    p.drawPath(moldura);

    // 8: the name strip.
    const QFont f = fontes::fonte("jogo");
    p.setFont(f);
    p.setPen(qcor(tokens::TEXTO));
    p.drawText(QRect(2, height() - cc::ALTURA_NOME + 6, width() - 4, 24), Qt::AlignLeft | Qt::AlignTop,
               QFontMetrics(f).elidedText(q(jogo_.nome), Qt::ElideRight, width() - 4));
}

// ---- Large art ----

CapaDetalhe::CapaDetalhe(const std::optional<std::string>& caminho, QWidget* parent)
    : QWidget(parent), caminho_(caminho) {
    setFixedSize(180, 240);
}

void CapaDetalhe::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath moldura = arred(r, tokens::RAIO_CAMPO);
    p.fillPath(moldura, qcor(tokens::SUPERFICIE_3));
    p.save();
    p.setClipPath(moldura);
    // The path is fixed at construction, so a later update of the dialog's game does not change
    // this art.
    const std::optional<QPixmap> pix = capas().pixmap(caminho_, this);
    if (!caminho_ || caminho_->empty() || (pix && pix->isNull()))
        desenhar_capa_padrao(p, r.toAlignedRect());
    else if (pix)
        desenhar_arte(p, r, *pix, 1.0);
    p.restore();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(qcor(tokens::BORDA_SOLIDA), 1));
    p.drawPath(moldura);
}

// ---- Overlay ----

DialogoJogoTAVIX::DialogoJogoTAVIX(QWidget* tela, const JogoTAVIX& jogo)
    : Sobreposicao(tela, LARGURA), tela_(tela), jogo_(jogo) {
    QStringList partes;
    const QString sistema = bonito(q(jogo_.system));
    if (!sistema.isEmpty()) partes << sistema;
    const QString tam = detail::tamanho_tavix(jogo_.tamanho);
    if (!tam.isEmpty()) partes << tam;
    cabecalho(tx("tavix.catalogo_tavix"), q(jogo_.nome), partes.join(QStringLiteral("  •  ")));

    QVBoxLayout* v = corpo();
    auto* fila = new QHBoxLayout;
    fila->setSpacing(20);
    fila->addWidget(new CapaDetalhe(jogo_.capa), 0, Qt::AlignTop);
    acoes_ = new QWidget;
    acoes_->setObjectName(QStringLiteral("linha"));
    acoes_lay_ = new QVBoxLayout(acoes_);
    acoes_lay_->setContentsMargins(0, 0, 0, 0);
    acoes_lay_->setSpacing(10);
    fila->addWidget(acoes_, 1);
    v->addLayout(fila);
    // Created before montar runs, since montar writes the legend's items as well as the actions.
    legenda_ = new LegendaControle({}, this);
    v->addWidget(legenda_);
    rodape({botao(tx("common.close"), opcoes_de_botao([this] { fechar(); }))});
    montar();
}

// Rebuilds the actions from jogo_ and records the state they were built for. There are three
// forms: installed, busy, and ready to download; the busy one has no primary button.
void DialogoJogoTAVIX::montar() {
    ++montagens_;
    // Cleared first because the button it points to is about to be discarded.
    primario_ = nullptr;
    // takeAt hands over the layout item, which must be deleted here. The trailing stretch is an
    // item with no widget.
    while (QLayoutItem* item = acoes_lay_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            // Deferred because acionar_acao calls the page's refresh directly, so a rebuild may
            // happen while the click of one of these buttons is still being handled. Hiding it
            // takes it off the screen at once.
            w->deleteLater();
        }
        delete item;
    }
    const bool ocup = ocupado(jogo_);
    montado_ = {jogo_.instalado, ocup};
    ItensLegenda itens;
    const auto nota = [this](const QString& texto) {
        QLabel* l = apoio(texto);
        l->setWordWrap(true);
        acoes_lay_->addWidget(l);
    };
    if (jogo_.instalado) {
        nota(tx(so_windows() ? "tavix.instalado_pronto_roleta" : "tavix.instalado_pronto"));
        primario_ = botao(tx("games.play"),
                          opcoes_de_botao([this] { acionar_acao(); }, true, QStringLiteral("play")));
        acoes_lay_->addWidget(primario_);
        acoes_lay_->addWidget(botao(tx("catalogo.abrir_pasta_jogo"), opcoes_de_botao([this] { abrir_pasta(); })));
        itens = {{QStringLiteral("a"), tx("games.play")}, {QStringLiteral("b"), tx("common.close")}};
    } else if (ocup) {
        nota(jogo_.baixando ? tx("tavix.download_deste_jogo_esta")
                            : tx("tavix.abrindo_janela_download"));
        itens = {{QStringLiteral("b"), tx("common.close")}};
    } else {
        nota(tx(so_windows() ? "tavix.download_janela_roleta" : "tavix.download_janela"));
        QString texto = tx("tavix.baixar_jogar_2");
        const QString tam = detail::tamanho_tavix(jogo_.tamanho);
        if (!tam.isEmpty()) texto += QStringLiteral("  (") + tam + u')';
        primario_ = botao(texto, opcoes_de_botao([this] { acionar_acao(); }, true));
        acoes_lay_->addWidget(primario_);
        itens = {{QStringLiteral("a"), tx("tavix.baixar_jogar")}, {QStringLiteral("b"), tx("common.close")}};
    }
    acoes_lay_->addStretch(1);
    legenda_->definir(itens);
}

void DialogoJogoTAVIX::atualizar(const JogoTAVIX& jogo) {
    // Replaced even when nothing is rebuilt: the buttons read jogo_ when clicked, so they act on
    // the newest data.
    jogo_ = jogo;
    const std::pair<bool, bool> novo{jogo_.instalado, ocupado(jogo_)};
    if (novo != montado_) montar();
}

// The order matters: the overlay closes, the game is handed over, and the refresh comes last so
// that the page sees the request just recorded.
void DialogoJogoTAVIX::acionar_acao() {
    const QPointer<QWidget> tela = tela_;
    const JogoTAVIX jogo = jogo_;
    fechar();
    acionar_jogo(tela ? tela.data() : parentWidget(), jogo);
    // Looked up by name, so this class needs no knowledge of the page's type; a page without the
    // method is simply not refreshed. The direct call finishes before this returns.
    if (tela && tela->metaObject()->indexOfMethod("atualizar_estados()") >= 0)
        QMetaObject::invokeMethod(tela, "atualizar_estados", Qt::DirectConnection);
}

void DialogoJogoTAVIX::abrir_pasta() {
    if (jogo_.real_path && !jogo_.real_path->empty()) revelar(fs::path(*jogo_.real_path));
}

// Makes A and Start a shortcut to the primary button. False leaves the press to the caller.
bool DialogoJogoTAVIX::ao_botao_controle(const QString& botao) {
    if (botao != u"a" && botao != u"start") return false;
    if (NavegacaoControle* nav = NavegacaoControle::atual()) {
        // A control selected inside the overlay takes precedence, so A acts on that one and not on
        // the primary button.
        if (QWidget* alvo = nav->alvo; alvo && (alvo == this || isAncestorOf(alvo))) return false;
    }
    if (!primario_ || !primario_->isVisible() || !primario_->isEnabled()) return false;
    // Shows the button pressed and emits the click a moment later, so the action has not run yet
    // when this returns true.
    primario_->animateClick();
    return true;
}

void DialogoJogoTAVIX::closeEvent(QCloseEvent* e) {
    legenda_->desligar();
    Sobreposicao::closeEvent(e);
}

}  // namespace tavix::ui
