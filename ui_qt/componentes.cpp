/*
 * Paints the library's cards, rows, covers, badges and buttons by hand with QPainter, and lays the
 * cards out in a keyboard-driven grid. The drawing functions at the top are shared by the widgets
 * below: a paintEvent draws a surface, then a cover through desenhar_capa, then text that elidir
 * or quebrar has fitted to the width. Covers come from one process-wide cache, so a repaint does
 * not decode the file again. Mouse, keyboard and acionar paths end in the same signals, emitted
 * inside a wrapper that stops exceptions from reaching Qt. Grade owns the placing of its items,
 * and SeguraGrade postpones a change of its list while an item is still running a handler.
 */
#include "ui_qt/componentes.hpp"

#include <QAction>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImageReader>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>
#include <list>
#include <memory>
#include <unordered_map>

#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;

// Cover cache in least-recently-used order. The list holds the order and the values, and the map
// finds a list node by key; the two must gain and lose entries together. An empty optional is a
// remembered failure, so an unreadable image is not decoded on each repaint. There is no lock, and
// QPixmap belongs to the GUI thread, so use it only from there.
struct Cache {
    std::list<std::pair<QString, std::optional<QPixmap>>> ordem;  // least recently used first
    // Storing iterators works because std::list keeps them valid when other nodes are added,
    // removed or moved.
    std::unordered_map<QString, decltype(ordem)::iterator> mapa;
};
Cache cache;
// The reduced size last asked of the image reader. It is reset on each cache miss and stays
// invalid when the image was read at its own size.
QSize tamanho_pedido;
int n_decodificacoes = 0;
std::optional<QPixmap> marca;
// Tells "not tried yet" from "tried and found nothing", which an empty marca alone cannot.
bool marca_lida = false;

// Under the default rounding mode a half goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
int arredondar(double v) { return static_cast<int>(std::nearbyint(v)); }

QColor cor(const char* t) { return qcor(QString::fromLatin1(t)); }

}  // namespace

// A width below 40 is raised to 40, so a very narrow column still gets some text instead of a lone
// ellipsis, and that text can be wider than the column.
QString elidir(const QString& texto, const QFont& fonte, int largura) {
    if (texto.isEmpty()) return {};
    return QFontMetrics(fonte).elidedText(texto, Qt::ElideRight, std::max(40, largura));
}

// Breaks the text into at most `linhas` lines and tells whether the end was lost. Lines before the
// last allowed one are taken as QTextLayout breaks them; the last one receives the whole remaining
// text and is elided. Empty text or a limit of zero or less gives no lines and false.
std::pair<QStringList, bool> quebrar(const QString& texto, const QFont& fonte, int largura, int linhas) {
    QStringList saida;
    if (texto.isEmpty() || linhas <= 0) return {saida, false};
    QTextLayout layout(texto, fonte);
    QTextOption op;
    // Breaks at word boundaries when it can, and inside a word when a single word is wider than
    // the line.
    op.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(op);
    layout.beginLayout();
    bool cortado = false;
    while (true) {
        QTextLine linha = layout.createLine();
        if (!linha.isValid()) break;
        // The width must be set before textLength is read, because it decides where this line
        // ends.
        linha.setLineWidth(largura);
        // With a limit of 2 this is reached at the second line: everything from its start to the
        // end of the text is elided as one piece, so a text that just fits comes back unchanged
        // and counts as not cut.
        if (saida.size() == linhas - 1) {
            const QString resto = texto.mid(linha.textStart());
            const QString cortada = elidir(resto, fonte, largura);
            cortado = cortada != resto;
            saida.append(cortada);
            break;
        }
        // The layout leaves the space at the break on the line before it; it is trimmed so that it
        // adds nothing to the drawn line.
        QString t = texto.mid(linha.textStart(), linha.textLength());
        while (!t.isEmpty() && t.back().isSpace()) t.chop(1);
        saida.append(t);
    }
    layout.endLayout();
    return {saida, cortado};
}

// Scales the picture until it covers the target, then crops the excess. A null picture or an empty
// target returns the input unchanged.
QPixmap cobrir(const QPixmap& pix, const QSize& alvo) {
    if (pix.isNull() || alvo.isEmpty()) return pix;
    const QPixmap escalada = pix.scaled(alvo, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = std::max(0, (escalada.width() - alvo.width()) / 2);
    // The crop favours the top: 35% of the excess height goes from above and the rest from below.
    // A 100x200 picture on a 100x150 target has 50 rows too many, so y is 17 and 33 rows go at the
    // bottom.
    const int y = std::max(0, static_cast<int>((escalada.height() - alvo.height()) * 0.35));
    return escalada.copy(x, y, alvo.width(), alvo.height());
}

// Returns the cover cropped to the given logical size, at the screen's pixel density. It returns
// nothing for an empty path, a size that is not positive, a missing file or an image that cannot
// be read. The first three are checked again on each call; only the result of a decode is cached.
std::optional<QPixmap> capa(const QString& caminho, int largura, int altura, double dpr) {
    if (caminho.isEmpty() || largura <= 0 || altura <= 0) return std::nullopt;
    const QFileInfo info(caminho);
    if (!info.exists()) return std::nullopt;
    // The modification time is part of the key, so a replaced file is decoded anew and its old
    // entry ages out. Size and density are in it too, because the stored pixmap is already cropped
    // for them.
    const QString chave = caminho + u'\x1f' + QString::number(info.lastModified().toMSecsSinceEpoch()) + u'\x1f' +
                          QString::number(largura) + u'x' + QString::number(altura) + u'@' +
                          QString::number(dpr, 'f', 2);
    if (auto it = cache.mapa.find(chave); it != cache.mapa.end()) {
        // Moves the node to the recently used end without copying the pixmap. splice keeps the
        // iterator valid, so the map needs no update and the next line can still read through it.
        cache.ordem.splice(cache.ordem.end(), cache.ordem, it->second);
        return it->second->second;
    }
    // Physical pixels, never below 1: a 150x200 cover at density 2 is decoded for 300x400.
    const int pw = std::max(1, arredondar(largura * dpr)), ph = std::max(1, arredondar(altura * dpr));
    QImageReader leitor(caminho);
    leitor.setAutoTransform(true);
    tamanho_pedido = QSize();
    const QSize original = leitor.size();
    if (original.width() > 0 && original.height() > 0) {
        // The larger ratio makes both sides cover the target. A 1600x800 image for 300x400 has
        // ratios 0.1875 and 0.5, so 0.5 is used and the reader is asked for 800x400; cobrir then
        // crops 250 columns from each side.
        const double s = std::max(static_cast<double>(pw) / original.width(), static_cast<double>(ph) / original.height());
        // Only a reduction is asked of the reader, which lets formats that support it decode less.
        // An image smaller than the target is read as it is and enlarged by cobrir.
        if (s < 1) {
            // The max with pw and ph keeps rounding from leaving a side one pixel short of the
            // target.
            tamanho_pedido = QSize(std::max(pw, arredondar(original.width() * s)), std::max(ph, arredondar(original.height() * s)));
            leitor.setScaledSize(tamanho_pedido);
        }
    }
    ++n_decodificacoes;
    const QImage img = leitor.read();
    std::optional<QPixmap> valor;
    if (!img.isNull()) {
        QPixmap pm = cobrir(QPixmap::fromImage(img), QSize(pw, ph));
        // Marks the pixmap as dense, so that drawing it at a point covers the logical size and not
        // pw by ph logical pixels.
        pm.setDevicePixelRatio(dpr);
        valor = pm;
    }
    // A failed read is stored as well, with an empty value. The list node is added first because
    // the map entry is an iterator to it.
    cache.ordem.emplace_back(chave, valor);
    cache.mapa[chave] = std::prev(cache.ordem.end());
    while (cache.ordem.size() > static_cast<std::size_t>(LIMITE_CAPAS)) {
        // The key lives in the list node, so the map entry has to go before pop_front destroys
        // that node.
        cache.mapa.erase(cache.ordem.front().first);
        cache.ordem.pop_front();
    }
    return valor;
}

// Loads the placeholder's picture on the first call and keeps the result for the life of the
// process.
std::optional<QPixmap> marca_da_capa_padrao() {
    if (!marca_lida) {
        // Set before the read, so a missing or unreadable file is not looked for again on each
        // paint.
        marca_lida = true;
        QImage imagem;
        for (const char* nome : {"marca_lateral.png", "marca.png"}) {
            const fs::path p = paths::ASSETS_DIR / nome;
            if (paths::e_arquivo(p)) {
                // Read as the PNG it is: left to guess, the reader loads and asks every image
                // plugin first, which costs more than the read, on the way to the first paint.
                QImageReader leitor(QString::fromStdString(p.string()), "png");
                leitor.setAutoDetectImageFormat(false);
                imagem = leitor.read();
                // The first file that exists decides: the second name is not tried even when the
                // first fails to decode.
                break;
            }
        }
        if (!imagem.isNull()) marca = QPixmap::fromImage(imagem);
    }
    return marca;
}

// Fills the area and centres the faint mark on it, or writes the name when there is no mark. The
// painter is restored at the end, so the opacity and font set here do not leak into the caller's
// drawing.
void desenhar_capa_padrao(QPainter& p, const QRect& alvo) {
    p.save();
    p.fillRect(alvo, cor(tokens::SUPERFICIE_3));
    const auto m = marca_da_capa_padrao();
    if (!m) {
        p.setFont(fontes::fonte("subtitulo"));
        p.setPen(cor(tokens::DESABILITADO));
        p.drawText(alvo, Qt::AlignCenter, QStringLiteral("TAVIX"));
    } else {
        // The mark takes 46% of the width, with a floor of 8 pixels. On a cover 200 wide it is 92
        // wide and starts 54 from the left.
        const QPixmap e = m->scaledToWidth(std::max(8, static_cast<int>(alvo.width() * 0.46)), Qt::SmoothTransformation);
        p.setOpacity(0.18);
        p.drawPixmap(alvo.left() + (alvo.width() - e.width()) / 2, alvo.top() + (alvo.height() - e.height()) / 2, e);
    }
    p.restore();
}

QPainterPath arred(const QRectF& r, qreal raio) {
    QPainterPath c;
    c.addRoundedRect(r, raio, raio);
    return c;
}

// Draws the cover, or the placeholder when capa gives nothing, clipped to rounded corners. The
// result says whether the real cover was drawn. The optional scrim goes over either of them.
bool desenhar_capa(QPainter& p, const QRect& alvo, const QString& caminho, int raio, bool scrim, double dpr) {
    p.save();
    // Intersecting keeps a clip already set by the caller in force, such as one limiting a partial
    // repaint.
    p.setClipPath(arred(alvo, raio), Qt::IntersectClip);
    std::optional<QPixmap> pm;
    if (!caminho.isEmpty()) pm = capa(caminho, alvo.width(), alvo.height(), dpr);
    if (pm)
        p.drawPixmap(alvo.topLeft(), *pm);
    else
        desenhar_capa_padrao(p, alvo);
    if (scrim) {
        // The darkening starts at 55% of the height and reaches full strength at the lower edge.
        // The +1 is there because QRect::bottom is the last row inside the rectangle, not its
        // edge.
        QLinearGradient g(0, alvo.top() + alvo.height() * 0.55, 0, alvo.bottom() + 1);
        g.setColorAt(0, QColor(0, 0, 0, 0));
        g.setColorAt(1, cor(tokens::SCRIM_CAPA));
        p.fillRect(alvo, g);
    }
    p.restore();
    return pm.has_value();
}

// Draws the pill-shaped action button with icon and text centred as one group. `hover` only
// chooses between two gradients, switching above 0.5; the colours are not blended.
void desenhar_cta(QPainter& p, const QRect& r, const QString& texto, const QString& icone, double hover,
                  int altura_fonte) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(gradiente_cta(r.left(), 0, r.right() + 1, 0, hover > 0.5 ? tokens::CTA_HOVER : tokens::CTA));
    const qreal raio = r.height() / 2.0;
    p.drawRoundedRect(r, raio, raio);
    fontes::OpcoesFonte o;
    o.peso = 600;
    o.tamanho = altura_fonte;
    const QFont f = fontes::fonte("corpo", o);
    p.setFont(f);
    const int largura_texto = QFontMetrics(f).horizontalAdvance(texto);
    const bool com_icone = !icone.isEmpty();
    // An 18-pixel icon and an 8-pixel gap come before the text. In a button 148 wide with text 60
    // wide the content is 86, so the icon starts 31 from the left and the text 57. Without an icon
    // the text alone is centred.
    const int conteudo = (com_icone ? 18 + 8 : 0) + largura_texto;
    int x = r.left() + (r.width() - conteudo) / 2;
    if (com_icone) {
        const int centro = r.top() + (r.height() - 1) / 2;
        p.drawPixmap(x, centro - 8, icones::pixmap(icone, QStringLiteral("#FFFFFF"), 18));
        x += 18 + 8;
    }
    p.setPen(Qt::white);
    // The rectangle is 4 pixels wider than the measured advance, as slack for glyphs that reach
    // past it.
    p.drawText(QRect(x, r.top(), largura_texto + 4, r.height()), Qt::AlignLeft | Qt::AlignVCenter, texto);
    p.restore();
}

// Draws a small label and returns the rectangle it took, whose width depends on the text. `x` is
// the left edge when `esquerda` is true and the right edge otherwise, so a badge can be anchored
// to either side.
QRect desenhar_badge(QPainter& p, int x, int y, const QString& texto, const QString& tipo, bool esquerda) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QFont f = fontes::fonte("badge");
    p.setFont(f);
    // Leaves 7 pixels on each side of the text.
    const int largura = QFontMetrics(f).horizontalAdvance(texto) + 14;
    const QRect r(esquerda ? x : x - largura, y, largura, 20);
    QBrush fundo;
    const char* tinta = tokens::VIOLETA_TEXTO;
    const QColor escuro(10, 10, 10, static_cast<int>(std::nearbyint(0.78 * 255)));
    // The four status kinds share one dark translucent background and differ in ink only; "novo"
    // gets the gradient. Other values, such as the "tag" passed by CartaoJogo, keep the violet
    // pair.
    if (tipo == u"ok" || tipo == u"aviso" || tipo == u"erro" || tipo == u"neutro") {
        fundo = escuro;
        tinta = tipo == u"ok" ? tokens::SUCESSO_TEXTO : tipo == u"aviso" ? tokens::AVISO
                : tipo == u"erro" ? tokens::ERRO_TEXTO : tokens::TEXTO_2;
    } else if (tipo == u"novo") {
        fundo = QBrush(gradiente_cta(r.left(), 0, r.right() + 1, 0, tokens::BADGE));
        tinta = "#FFFFFF";
    } else {
        fundo = cor(tokens::VIOLETA_FUNDO);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(fundo);
    p.drawRoundedRect(r, tokens::RAIO_TAG, tokens::RAIO_TAG);
    p.setPen(cor(tinta));
    p.drawText(r, Qt::AlignCenter, texto);
    p.restore();
    return r;
}

// ---- Library widgets ----

namespace {

QFont papel(const char* nome, int peso = 0, int tamanho = 0) {
    fontes::OpcoesFonte o;
    o.peso = peso;
    o.tamanho = tamanho;
    return fontes::fonte(nome, o);
}

QColor corq(const QString& t) { return qcor(t); }

// The surface of cards and rows: a rounded rectangle inset by `recuo`, SUPERFICIE_1, outlined
// with BORDA_FORTE above half hover and BORDA otherwise.
QRectF superficie(QPainter& p, const QRect& area, qreal recuo, qreal raio, double h) {
    // An inset of 0.5 centres the 1-pixel outline on a row of pixels, which keeps it sharp and
    // inside the widget. The rectangle is returned so that a hover layer can be laid on exactly
    // the same shape.
    const QRectF r = QRectF(area).adjusted(recuo, recuo, -recuo, -recuo);
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(cor(tokens::SUPERFICIE_1));
    p.setPen(QPen(cor(h > 0.5 ? tokens::BORDA_FORTE : tokens::BORDA), 1));
    p.drawRoundedRect(r, raio, raio);
    p.restore();
    return r;
}

// Lightens a surface with white whose opacity grows with `h`, up to 5% at full hover. It draws
// nothing at zero.
void camada_hover(QPainter& p, const QRectF& r, qreal raio, double h) {
    if (h <= 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor branco(Qt::white);
    branco.setAlphaF(static_cast<float>(std::clamp(0.05 * h, 0.0, 1.0)));
    p.setBrush(branco);
    p.drawRoundedRect(r, raio, raio);
    p.restore();
}

// The art path kept only when it exists on the disk.
std::optional<QString> arte_existente(const QString& arte) {
    // An empty result leads to the placeholder. A file that disappears after this test ends there
    // too, because capa tests for it again.
    if (arte.isEmpty() || !QFileInfo::exists(arte)) return std::nullopt;
    return arte;
}

// Records the state in the widget and passes it to its hover object, when there is one, so that
// both change together.
void hover_ligado(Pintavel& w, bool ligado) {
    w.hover = ligado;
    if (w.hv) w.hv->ir(ligado);
}

// Runs an event handler's body; nothing it raises leaves the handler.
template <class F>
void protegido(F&& f) noexcept {
    // Qt does not support exceptions passing through its event dispatch. Slots run directly inside
    // the emit, so what they throw is dropped here and the handler goes on with the code after the
    // call.
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

// ---- Hero ----

Hero::Hero(QWidget* parent) : QWidget(parent), marca_(tx("inicio.continue_jogando")), texto_botao_(tx("games.play")) {
    setFixedHeight(212);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    // Tab can reach the widget, but a click does not give it the focus.
    setFocusPolicy(Qt::TabFocus);
    hv = new Hover(this);
}

// Replaces the content. An empty `marca` or `texto_botao` falls back to the translated default,
// and an empty `meta` leaves its lines out.
void Hero::definir(const QString& titulo, const QString& meta, const QString& arte, const QString& marca,
                   const QString& texto_botao) {
    titulo_ = titulo;
    meta_ = meta;
    marca_ = frase(marca.isEmpty() ? tx("inicio.continue_jogando") : marca);
    texto_botao_ = frase(texto_botao.isEmpty() ? tx("games.play") : texto_botao);
    arte_ = arte_existente(arte);
    // Built after the fields are settled, so a screen reader hears the same texts that are
    // painted, defaults included.
    setAccessibleName(marca_ + QStringLiteral(": ") + titulo_ + QStringLiteral(". ") + texto_botao_);
    update();
}

void Hero::acionar() { emit clicado(); }

// Both dispor and paintEvent take the size from here; different sizes would break lines at one
// width and draw them at another.
int Hero::tamanho_titulo() const { return width() > 760 ? 24 : 20; }

// The whole card acts as the button: a left press anywhere on it emits clicado.
void Hero::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        protegido([&] { emit clicado(); });
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

void Hero::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
        protegido([&] { emit clicado(); });
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void Hero::enterEvent(QEnterEvent* e) {
    hover_ligado(*this, true);
    QWidget::enterEvent(e);
}

void Hero::leaveEvent(QEvent* e) {
    hover_ligado(*this, false);
    QWidget::leaveEvent(e);
}

void Hero::focusInEvent(QFocusEvent* e) {
    anotar_foco(e, true);
    update();
    QWidget::focusInEvent(e);
}

void Hero::focusOutEvent(QFocusEvent* e) {
    anotar_foco(e, false);
    update();
    QWidget::focusOutEvent(e);
}

// The surface's inset from the widget's edge. The meta line's first baseline lies this far
// below the title; the lines after it keep this much clear of the button.
constexpr qreal RECUO_HERO = 1.5;
constexpr int META_ABAIXO_DO_TITULO = 22;
constexpr int META_FOLGA_DO_BOTAO = 4;

// Works out every position from the current width and texts, without painting, so that paintEvent
// and linhas_meta agree. At the fixed height of 212 the surface is 209 high, the cover is 126x169
// at (21, 21), and the text column starts at x 171. The button's lower edge is level with the
// cover's.
Hero::Disposicao Hero::dispor() const {
    Disposicao d;
    const QRectF s = QRectF(rect()).adjusted(RECUO_HERO, RECUO_HERO, -RECUO_HERO, -RECUO_HERO);
    const int m = 20;
    const int ch = static_cast<int>(s.height() - 2 * m);
    const int cw = static_cast<int>(ch * 0.75);
    d.capa = QRect(static_cast<int>(s.left() + m), static_cast<int>(s.top() + m), cw, ch);
    d.x = d.capa.right() + 1 + 24;
    // What remains up to the right margin: 607 at a width of 800. The floor of 120 keeps the line
    // breaking workable on a very narrow widget, where text may then run past the margin.
    d.largura = std::max(120, static_cast<int>(s.right()) - d.x - m);
    d.botao = QRect(d.x, d.capa.bottom() + 1 - tokens::ALTURA_CTA, 148, tokens::ALTURA_CTA);

    const QFont f_titulo = papel("secao", 0, tamanho_titulo());
    const QFontMetrics fm(f_titulo);
    d.titulo = quebrar(titulo_, f_titulo, d.largura, 2).first;
    // The title may take 0, 1 or 2 lines, and the meta text moves with it instead of having a
    // fixed place.
    d.fim_titulo = d.capa.top() + 30 + static_cast<int>(d.titulo.size()) * fm.height();
    if (!meta_.isEmpty()) {
        // A next step longer than the column wraps instead of losing its end; the first line
        // is always drawn, further ones while they stay clear of the button.
        const QFont f_meta = papel("meta");
        const QFontMetrics fmm(f_meta);
        const int primeira = d.fim_titulo + META_ABAIXO_DO_TITULO;
        // The distance the baseline may still move down after the first line. The descent is taken
        // off so that letters with tails also stay clear of the button.
        const int livre = d.botao.top() - META_FOLGA_DO_BOTAO - fmm.descent() - primeira;
        const int linhas = 1 + std::max(0, livre / std::max(1, fmm.height()));
        d.meta = quebrar(meta_, f_meta, d.largura, linhas).first;
    }
    return d;
}

// Runs the layout again, so the answer fits the widget's present width even when it has not been
// painted yet.
QStringList Hero::linhas_meta() const { return dispor().meta; }

void Hero::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double h = intensidade_hover(this);
    superficie(p, rect(), RECUO_HERO, tokens::RAIO_CARD_GRANDE, h);
    const Disposicao d = dispor();
    desenhar_capa(p, d.capa, arte_.value_or(QString()), tokens::RAIO_CAMPO, false, devicePixelRatioF());

    const QFont f_marca = papel("legenda");
    p.setFont(f_marca);
    p.setPen(cor(tokens::TEXTO_3));
    p.drawText(d.x, d.capa.top() + 18, elidir(marca_, f_marca, d.largura));

    const QFont f_titulo = papel("secao", 0, tamanho_titulo());
    const QFontMetrics fm(f_titulo);
    p.setFont(f_titulo);
    p.setPen(cor(tokens::TEXTO));
    // This start and the step of one line height repeat the sum behind fim_titulo in dispor.
    // Change both together, or the meta text will no longer sit at the right distance.
    int y = d.capa.top() + 30;
    for (const QString& l : d.titulo) {
        y += fm.height();
        // drawText expects a baseline; y is the bottom of the line, so the descent is subtracted.
        p.drawText(d.x, y - fm.descent(), l);
    }
    if (!d.meta.isEmpty()) {
        const QFont f_meta = papel("meta");
        const QFontMetrics fmm(f_meta);
        p.setFont(f_meta);
        p.setPen(cor(tokens::TEXTO_3));
        int base = d.fim_titulo + META_ABAIXO_DO_TITULO;
        for (const QString& l : d.meta) {
            p.drawText(d.x, base, l);
            base += fmm.height();
        }
    }
    desenhar_cta(p, d.botao, texto_botao_, QStringLiteral("play"), h);
    if (foco_visivel(this)) desenhar_anel_foco(p, rect(), 22);
}

// ---- LinhaDownload ----

LinhaDownload::LinhaDownload(const QString& nome, const QString& sistema, const QString& tamanho,
                             const QString& status, const QString& arte, std::optional<double> progresso,
                             QWidget* parent, const QVariant& dados, const QString& detalhe, bool acoes,
                             bool pausado)
    : QWidget(parent),
      nome_(nome),
      sistema_(sistema),
      tamanho_(tamanho),
      status_(status),
      detalhe_(detalhe),
      arte_(arte_existente(arte)),
      progresso_(progresso),
      dados_(dados),
      acoes_(acoes),
      pausado_(pausado) {
    setFixedHeight(72);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without tracking, move events come only while a button is held, and the highlight of the
    // pause and cancel buttons would not follow the pointer.
    setMouseTracking(true);
    setAccessibleName(nome + QStringLiteral(", ") + sistema + QStringLiteral(". ") + status);
    if (acoes_) setAccessibleDescription(tx("componentes.enter_pausa_ou_continua"));
    hv = new Hover(this);
    if (jogavel()) setCursor(Qt::PointingHandCursor);
    // A row that has nothing to activate is left out of the Tab order.
    setFocusPolicy(navegavel() ? Qt::TabFocus : Qt::NoFocus);
}

// A row can be played when it carries data and its status contains "instal" in any letter case.
// The test reads the displayed text, so a change in the wording of the status also changes what a
// click does.
bool LinhaDownload::jogavel() const { return dados_.isValid() && status_.toLower().contains(QStringLiteral("instal")); }

// Refreshes the row in place. A new status can turn jogavel on or off, so the accessible name, the
// focus policy and the cursor are worked out again after the fields are assigned.
void LinhaDownload::atualizar(const QString& status, std::optional<double> progresso, const QString& detalhe,
                              bool pausado) {
    status_ = status;
    progresso_ = progresso;
    detalhe_ = detalhe;
    pausado_ = pausado;
    setAccessibleName(nome_ + QStringLiteral(", ") + sistema_ + QStringLiteral(". ") + status_);
    setFocusPolicy(navegavel() ? Qt::TabFocus : Qt::NoFocus);
    atualizar_cursor();
    update();
}

// Starting the game takes precedence over pausing. A row that allows neither does nothing.
void LinhaDownload::acionar() {
    if (jogavel()) emit jogar(dados_);
    else if (acoes_) emit pausar();
}

// Opens no menu: on this row the secondary action is to cancel. Delete and Backspace come through
// here too.
void LinhaDownload::menu_por_controle() {
    if (acoes_) emit cancelar();
}

void LinhaDownload::keyPressEvent(QKeyEvent* e) {
    const int k = e->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Space) {
        protegido([&] { acionar(); });
        e->accept();
        return;
    }
    if (acoes_ && (k == Qt::Key_Delete || k == Qt::Key_Backspace)) {
        protegido([&] { menu_por_controle(); });
        e->accept();
        return;
    }
    QWidget::keyPressEvent(e);
}

void LinhaDownload::focusInEvent(QFocusEvent* e) {
    anotar_foco(e, true);
    update();
    QWidget::focusInEvent(e);
}

void LinhaDownload::focusOutEvent(QFocusEvent* e) {
    anotar_foco(e, false);
    update();
    QWidget::focusOutEvent(e);
}

// Shared by painting and hit testing. Without actions the rectangle is empty and contains no
// point.
QRect LinhaDownload::botao_cancelar() const {
    if (!acoes_) return {};
    return {width() - 16 - 32, (height() - 32) / 2, 32, 32};
}

QRect LinhaDownload::botao_pausa() const {
    if (!acoes_) return {};
    const QRect c = botao_cancelar();
    // Placed from the cancel button, 6 pixels to its left. In a row 600 wide, cancel starts at x
    // 552 and pause at 514.
    return {c.left() - 6 - 32, c.top(), 32, 32};
}

// Looks for word stems in the lower-case status, in order, and the first group that matches wins.
// A status with none of them, such as a running download, is violet.
QString LinhaDownload::cor_do_status(const QString& status) {
    const QString s = status.toLower();
    auto tem = [&s](const char* t) { return s.contains(QLatin1String(t)); };
    if (tem("instal") || tem("conclu")) return QString::fromLatin1(tokens::SUCESSO_TEXTO);
    if (tem("erro") || tem("falh")) return QString::fromLatin1(tokens::ERRO_TEXTO);
    if (tem("pausad") || tem("fila")) return QString::fromLatin1(tokens::TEXTO_3);
    return QString::fromLatin1(tokens::VIOLETA_TEXTO);
}

// A hand over the two buttons, or anywhere on a playable row. ponteiro_ is empty while the pointer
// is outside, which leaves the decision to jogavel.
void LinhaDownload::atualizar_cursor() {
    const bool sobre_botao =
        ponteiro_ && acoes_ && (botao_pausa().contains(*ponteiro_) || botao_cancelar().contains(*ponteiro_));
    setCursor(sobre_botao || jogavel() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void LinhaDownload::mouseMoveEvent(QMouseEvent* e) {
    ponteiro_ = e->position().toPoint();
    atualizar_cursor();
    // Repaints on each move because paintEvent picks the highlighted button from ponteiro_.
    update();
    QWidget::mouseMoveEvent(e);
}

void LinhaDownload::enterEvent(QEnterEvent* e) {
    hover_ligado(*this, true);
    QWidget::enterEvent(e);
}

void LinhaDownload::leaveEvent(QEvent* e) {
    hover_ligado(*this, false);
    // Cleared before the cursor is chosen; otherwise the last position would still count as being
    // over a button.
    ponteiro_.reset();
    atualizar_cursor();
    update();
    QWidget::leaveEvent(e);
}

void LinhaDownload::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    const QPoint pt = e->position().toPoint();
    protegido([&] {
        // The buttons are tested before the row, so pressing pause on a row that is also playable
        // does not start the game.
        if (acoes_ && botao_pausa().contains(pt)) {
            emit pausar();
        } else if (acoes_ && botao_cancelar().contains(pt)) {
            emit cancelar();
        } else if (jogavel()) {
            emit jogar(dados_);
        }
    });
    e->accept();
}

void LinhaDownload::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Only rows that respond to something light up under the pointer.
    const double h = jogavel() || acoes_ ? intensidade_hover(this) : 0.0;
    const QRectF s = superficie(p, rect(), 0.5, 12, h);
    camada_hover(p, s, 12, h);
    desenhar_capa(p, QRect(12, 10, 39, 52), arte_.value_or(QString()), 8, false, devicePixelRatioF());

    // Width kept free on the right. The two buttons reach 86 pixels in from the edge, so 92 is
    // enough for them; the status text gets 132.
    const int direita = acoes_ ? 92 : 132;
    const int x = 64;
    // In a row 600 wide with buttons this is 428, so the text ends at 492, before the pause button
    // at 514.
    const int disponivel = width() - x - direita - 16;
    const QFont f_nome = papel("corpo", 600);
    p.setFont(f_nome);
    p.setPen(cor(tokens::TEXTO));
    p.drawText(x, 30, elidir(nome_, f_nome, disponivel));

    QStringList partes;
    for (const QString& t : {sistema_, tamanho_})
        if (!t.isEmpty()) partes << t;
    QString meta = partes.join(QStringLiteral(" · "));
    if (!detalhe_.isEmpty()) meta = meta.isEmpty() ? detalhe_ : meta + QStringLiteral(" · ") + detalhe_;
    const QFont f_meta = papel("meta");
    p.setFont(f_meta);
    p.setPen(cor(tokens::TEXTO_3));
    p.drawText(x, 50, elidir(meta, f_meta, disponivel));

    // No value means no bar at all, while a value of 0 shows an empty track.
    if (progresso_) {
        const int largura = std::max(60, disponivel);
        const QRectF trilho(x, 58, largura, 4);
        p.setPen(Qt::NoPen);
        p.setBrush(cor(tokens::CAMADA_ATIVA));
        p.drawRoundedRect(trilho, 2, 2);
        // The percentage is limited to 0 through 100, so the fill cannot leave the track. With 428
        // of width, 25 fills 107.
        const double cheio = largura * std::clamp(*progresso_, 0.0, 100.0) / 100.0;
        if (cheio > 0) {
            // The gradient is given the ends of the whole track, so the fill uncovers more of it
            // as it grows instead of squeezing it.
            p.setBrush(gradiente_cta(trilho.left(), 0, trilho.right(), 0));
            p.drawRoundedRect(QRectF(x, 58, cheio, 4), 2, 2);
        }
    }

    if (acoes_) {
        const QRect botoes[2] = {botao_pausa(), botao_cancelar()};
        const QString icones_b[2] = {pausado_ ? QStringLiteral("play") : QStringLiteral("pausa"), QStringLiteral("x")};
        for (int i = 0; i < 2; ++i) {
            const bool sobre = ponteiro_ && botoes[i].contains(*ponteiro_);
            if (sobre) {
                p.setPen(Qt::NoPen);
                p.setBrush(cor(tokens::CAMADA_ATIVA));
                p.drawEllipse(botoes[i]);
            }
            p.drawPixmap(botoes[i].left() + 8, botoes[i].top() + 8,
                         icones::pixmap(icones_b[i], QString::fromLatin1(sobre ? tokens::TEXTO : tokens::TEXTO_3), 16));
        }
    } else {
        // Past half hover the play label takes the place of the status on a playable row. Rows
        // with buttons have no status text here.
        const bool jogar_txt = jogavel() && h > 0.5;
        p.setFont(papel("meta", 600));
        p.setPen(jogar_txt ? cor(tokens::TEXTO) : corq(cor_do_status(status_)));
        p.drawText(QRect(width() - 16 - direita, 0, direita, height()), Qt::AlignRight | Qt::AlignVCenter,
                   jogar_txt ? tx("games.play") : status_);
    }
    if (foco_visivel(this)) desenhar_anel_foco(p, rect(), 13);
}

// ---- TituloSecao ----

TituloSecao::TituloSecao(const QString& texto, QWidget* parent) : QWidget(parent), texto_(frase(texto)) {
    setFixedHeight(30);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(texto_);
}

void TituloSecao::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(papel("secao"));
    p.setPen(cor(tokens::TEXTO));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, texto_);
}

// ---- CartaoColecao ----

CartaoColecao::CartaoColecao(const QString& marca_id_, const QString& titulo, const QString& consoles,
                             const QString& tamanho, bool instalada, QWidget* parent)
    : QWidget(parent), marca_id(marca_id_), titulo_(titulo), consoles_(consoles), tamanho_(tamanho), instalada_(instalada) {
    setMinimumSize(250, 148);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMouseTracking(true);
    setAccessibleName(tx("componentes.colecao", {{"nome", titulo.toStdString()}}));
    hv = new Hover(this);
    alcance_por_teclado(this, false);
}

// The only part of the card that reacts to a click. Painting and hit testing both use it, so they
// cannot drift apart.
QRect CartaoColecao::botao() const { return {width() - 24 - 116, height() - 20 - tokens::ALTURA_BOTAO, 116, tokens::ALTURA_BOTAO}; }

// Emits only while the collection is neither installed nor blocked by a reason; the mouse handlers
// repeat the same two conditions.
void CartaoColecao::acionar() {
    if (!instalada_ && indisponivel_.isEmpty()) emit instalar(marca_id);
}

// A non-empty reason blocks installing and is painted in place of the size and the button. An
// empty one lifts the block.
void CartaoColecao::definir_indisponivel(const QString& motivo) {
    indisponivel_ = motivo;
    update();
}

void CartaoColecao::mouseMoveEvent(QMouseEvent* e) {
    const bool sobre = !instalada_ && indisponivel_.isEmpty() && botao().contains(e->position().toPoint());
    // The cursor and the picture are touched only when the pointer crosses the button's edge, not
    // on each move.
    if (sobre != sobre_botao_) {
        sobre_botao_ = sobre;
        setCursor(sobre ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::mouseMoveEvent(e);
}

void CartaoColecao::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && !instalada_ && indisponivel_.isEmpty() &&
        botao().contains(e->position().toPoint())) {
        protegido([&] { emit instalar(marca_id); });
        e->accept();
        return;
    }
    QWidget::mousePressEvent(e);
}

void CartaoColecao::enterEvent(QEnterEvent* e) {
    hover_ligado(*this, true);
    QWidget::enterEvent(e);
}

void CartaoColecao::leaveEvent(QEvent* e) {
    hover_ligado(*this, false);
    if (sobre_botao_) {
        sobre_botao_ = false;
        setCursor(Qt::ArrowCursor);
        update();
    }
    QWidget::leaveEvent(e);
}

void CartaoColecao::focusInEvent(QFocusEvent* e) {
    anotar_foco(e, true);
    update();
    QWidget::focusInEvent(e);
}

void CartaoColecao::focusOutEvent(QFocusEvent* e) {
    anotar_foco(e, false);
    update();
    QWidget::focusOutEvent(e);
}

void CartaoColecao::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double h = intensidade_hover(this);
    superficie(p, rect(), 0.5, tokens::RAIO_CARD_GRANDE, h);
    const int x = 24;
    const QFont f_titulo = papel("subtitulo", 700, 18);
    p.setFont(f_titulo);
    p.setPen(cor(tokens::TEXTO));
    p.drawText(x, 42, elidir(titulo_, f_titulo, width() - 24 - 120));
    const QFont f_meta = papel("meta");
    p.setFont(f_meta);
    p.setPen(cor(tokens::TEXTO_3));
    p.drawText(x, 66, elidir(consoles_, f_meta, width() - 24 - 24));
    p.setFont(papel("secao"));
    p.setPen(cor(tokens::TEXTO));
    // The size is left out when there is a reason, because the reason is drawn over the same lower
    // strip.
    if (indisponivel_.isEmpty()) p.drawText(x, height() - 30, tamanho_);
    // Three exclusive endings: a reason on a card not installed, the installed mark, or the
    // install button. An installed card keeps its mark even when a reason is set.
    if (!instalada_ && !indisponivel_.isEmpty()) {
        const QFont f_motivo = papel("meta", 600);
        p.setFont(f_motivo);
        p.setPen(cor(tokens::AVISO));
        p.drawText(QRect(x, height() - 54, width() - x - 24, 32), Qt::AlignLeft | Qt::AlignVCenter,
                   elidir(indisponivel_, f_motivo, width() - x - 24));
    } else if (instalada_) {
        p.drawPixmap(width() - 24 - 104, height() - 46,
                     icones::pixmap(QStringLiteral("ok"), QString::fromLatin1(tokens::SUCESSO_TEXTO), 16));
        p.setFont(papel("meta", 600));
        p.setPen(cor(tokens::SUCESSO_TEXTO));
        p.drawText(QRect(width() - 24 - 84, height() - 54, 84, 32), Qt::AlignRight | Qt::AlignVCenter,
                   tx("componentes.instalada"));
    } else {
        desenhar_cta(p, botao(), tx("instalador.instalar"), QStringLiteral("download"), sobre_botao_ ? 1.0 : 0.0, 14);
    }
    if (foco_visivel(this)) desenhar_anel_foco(p, rect(), 21);
}

// ---- CartaoJogo ----

CartaoJogo::CartaoJogo(const QString& nome, const QString& sistema, const QString& tamanho, const QString& arte,
                       QWidget* parent, const QVariant& dados, bool traducao,
                       const std::optional<std::pair<QString, QString>>& estado)
    : QWidget(parent),
      nome_(nome),
      sistema_(sistema),
      tamanho_(tamanho),
      arte_(arte_existente(arte)),
      dados_(dados),
      traducao_(traducao),
      estado_(estado) {
    // A state given by the caller wins. Without one, a translated game gets the translation label,
    // with the kind that desenhar_badge paints in violet.
    if (!estado_ && traducao_) estado_ = std::make_pair(tx("componentes.traducao_pt_br"), QStringLiteral("tag"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumSize(tokens::CAPA_LARGURA_MIN, altura(tokens::CAPA_LARGURA_MIN));
    setCursor(Qt::PointingHandCursor);
    // Clicks give focus as well as Tab, so a single click selects the card and a double click
    // plays it.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAccessibleName(nome + QStringLiteral(", ") + sistema + QStringLiteral(", ") + tamanho);
    setAccessibleDescription(tx("componentes.enter_jogar_tecla_menu"));
    hv = new Hover(this);
}

// The full card height for a width: the cover and a fixed band for the texts. paintEvent takes its
// cover height from the same function.
int CartaoJogo::altura(int largura) { return tokens::altura_capa(largura) + ALTURA_TEXTO; }

// A 32-pixel square, 8 pixels from the top and from the right edge.
QRect CartaoJogo::canto_menu() const { return {width() - 40, 8, 32, 32}; }

void CartaoJogo::acionar() {
    if (!tem_dados()) return;
    // The slots of jogar can cause the grid to be refilled. The hold delays that until this
    // function ends, so the card is not replaced during its own signal.
    const SeguraGrade segura(this);
    emit jogar(dados_);
}

// Opens the menu just under the corner button, where a click on that button also opens it.
void CartaoJogo::menu_por_controle() { abrir_menu(mapToGlobal(canto_menu().bottomLeft())); }

void CartaoJogo::abrir_menu(const QPoint& global) {
    if (!tem_dados()) return;
    // The menu and what its action opens run nested event loops; a grid refill during them
    // waits until they end, so this card outlives them.
    const SeguraGrade segura(this);
    // The menu is nobody's child: whatever happens to the card, it is deleted here, once.
    const std::unique_ptr<QMenu> menu = std::make_unique<QMenu>();
    const QString c2 = QString::fromLatin1(tokens::TEXTO_2);
    QAction* jogar_a = menu->addAction(icones::icone(QStringLiteral("play"), c2), tx("games.play"));
    QAction* traduzir_a = nullptr;
    // The translation entry exists only for such games; its null pointer is tested below before it
    // is compared.
    if (traducao_) {
        traduzir_a = menu->addAction(icones::icone(QStringLiteral("traducao"), c2),
                                     tx("componentes.traducao_portugues_disponivel"));
    }
    menu->addSeparator();
    QAction* pasta_a = menu->addAction(icones::icone(QStringLiteral("pasta"), c2), tx("catalogo.abrir_pasta_jogo"));
    menu->addSeparator();
    QAction* excluir_a = menu->addAction(icones::icone(QStringLiteral("lixeira"), QString::fromLatin1(tokens::ERRO_TEXTO)),
                                         tx("jogos.excluir_disco"));
    // The hold covers the grid's own refills only. If something else destroys the card while the
    // menu is open, this pointer turns null and no member is touched.
    QPointer<CartaoJogo> eu(this);
    QAction* escolhida = menu->exec(global);
    // exec returns null when the menu is dismissed without a choice.
    if (!eu || !escolhida) return;
    // Slots receive this local copy, which stays valid whatever happens to the card's member while
    // they run.
    const QVariant d = dados_;
    if (escolhida == jogar_a) emit jogar(d);
    else if (traduzir_a && escolhida == traduzir_a) emit traduzir(d);
    else if (escolhida == pasta_a) emit abrir_pasta(d);
    else if (escolhida == excluir_a) emit excluir(d);
}

bool CartaoJogo::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        // The tooltip is shown only when the last paint had to shorten the name; a name shown
        // whole needs none.
        if (cortado_) {
            QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(),
                               Qt::convertFromPlainText(nome_, Qt::WhiteSpaceNormal), this);
        } else {
            QToolTip::hideText();
            e->ignore();
        }
        return true;
    }
    return QWidget::event(e);
}

void CartaoJogo::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && tem_dados() && canto_menu().contains(e->position().toPoint())) {
        // Accepted before the menu opens, because the menu runs an event loop of its own and
        // nothing should be left to do when it returns.
        e->accept();
        protegido([&] { abrir_menu(mapToGlobal(canto_menu().bottomLeft())); });
        return;
    }
    QWidget::mousePressEvent(e);
}

void CartaoJogo::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && tem_dados()) {
        e->accept();
        protegido([&] { acionar(); });
        return;
    }
    QWidget::mouseDoubleClickEvent(e);
}

void CartaoJogo::mouseMoveEvent(QMouseEvent* e) {
    const bool sobre = canto_menu().contains(e->position().toPoint());
    if (sobre != sobre_canto_) {
        sobre_canto_ = sobre;
        update();
    }
    QWidget::mouseMoveEvent(e);
}

void CartaoJogo::keyPressEvent(QKeyEvent* e) {
    const int k = e->key();
    if (k == Qt::Key_Return || k == Qt::Key_Enter) {
        e->accept();
        protegido([&] { acionar(); });
        return;
    }
    // Shift+F10 is the usual equivalent for keyboards without a menu key.
    if (k == Qt::Key_Menu || (k == Qt::Key_F10 && (e->modifiers() & Qt::ShiftModifier))) {
        e->accept();
        protegido([&] { menu_por_controle(); });
        return;
    }
    QWidget::keyPressEvent(e);
}

void CartaoJogo::contextMenuEvent(QContextMenuEvent* e) {
    e->accept();
    // A context menu request opens at the event's own position, not under the corner button.
    protegido([&] { abrir_menu(e->globalPos()); });
}

void CartaoJogo::enterEvent(QEnterEvent* e) {
    hover_ligado(*this, true);
    QWidget::enterEvent(e);
}

void CartaoJogo::leaveEvent(QEvent* e) {
    hover_ligado(*this, false);
    sobre_canto_ = false;
    update();
    QWidget::leaveEvent(e);
}

void CartaoJogo::focusInEvent(QFocusEvent* e) {
    anotar_foco(e, true);
    update();
    QWidget::focusInEvent(e);
}

void CartaoJogo::focusOutEvent(QFocusEvent* e) {
    anotar_foco(e, false);
    update();
    QWidget::focusOutEvent(e);
}

void CartaoJogo::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double h = intensidade_hover(this);
    const bool focado = foco_visivel(this) || (hasFocus() && foco_teclado);
    const QRect capa_r(0, 0, width(), tokens::altura_capa(width()));
    desenhar_capa(p, capa_r, arte_.value_or(QString()), 12, true, devicePixelRatioF());
    const QRectF contorno = QRectF(capa_r).adjusted(0.5, 0.5, -0.5, -0.5);
    camada_hover(p, contorno, 12, h);
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(cor(h > 0.5 || focado ? tokens::BORDA_FORTE : tokens::BORDA), 1));
    p.drawRoundedRect(contorno, 12, 12);
    p.restore();
    if (estado_) desenhar_badge(p, capa_r.left() + 10, capa_r.top() + 10, estado_->first, estado_->second, true);
    // Keyboard focus reveals the menu button just as hover does. Without data it stays hidden,
    // since abrir_menu would do nothing.
    if ((h > 0.5 || focado) && tem_dados()) {
        const QRect c = canto_menu();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(10, 10, 10, sobre_canto_ ? 220 : 170));
        p.drawEllipse(c);
        p.drawPixmap(c.center().x() - 9 + 1, c.center().y() - 8 + 1,
                     icones::pixmap(QStringLiteral("reticencias"), QString::fromLatin1(tokens::TEXTO), 18));
    }
    if (focado) desenhar_anel_foco(p, capa_r, 12);

    const QFont f_nome = papel("jogo");
    const QFontMetrics fm(f_nome);
    p.setFont(f_nome);
    p.setPen(cor(tokens::TEXTO));
    const auto [linhas, cortado] = quebrar(nome_, f_nome, width() - 4, 2);
    // Whether the name fits depends on the width, so the answer is stored while painting and read
    // later by event. A tooltip left open is closed once the name fits.
    if (cortado != cortado_) {
        cortado_ = cortado;
        if (!cortado_ && QToolTip::isVisible()) QToolTip::hideText();
    }
    int y = capa_r.bottom() + 1 + 10;
    for (const QString& l : linhas) {
        y += fm.height();
        p.drawText(2, y - fm.descent(), l);
    }
    QStringList partes;
    for (const QString& t : {sistema_, tamanho_})
        if (!t.isEmpty()) partes << t;
    const QFont f_meta = papel("meta");
    p.setFont(f_meta);
    p.setPen(cor(tokens::TEXTO_3));
    // Follows the last line of the name, so the meta text sits higher under a one-line name than
    // under two lines.
    p.drawText(2, y + 19, elidir(partes.join(QStringLiteral(" · ")), f_meta, width() - 4));
}

// ---- LinhaSistema ----

namespace {

struct EstadoSistema {
    const char* texto;
    const char* cor;
};

// Maps a state to a translation key and a colour. The fallback is the idle state, which invites an
// update.
EstadoSistema estado_sistema(const QString& chave) {
    if (chave == u"atualizando") return {"componentes.atualizando", tokens::VIOLETA_TEXTO};
    if (chave == u"ok") return {"componentes.atualizado", tokens::SUCESSO_TEXTO};
    if (chave == u"erro") return {"common.error", tokens::ERRO_TEXTO};
    return {"sync_tela.atualizar", tokens::TEXTO_2};
}

// Reduces an unknown state to the empty one, so the comparisons in LinhaSistema have only four
// cases to cover.
QString chave_valida(const QString& chave) {
    return chave == u"atualizando" || chave == u"ok" || chave == u"erro" ? chave : QString();
}

}  // namespace

LinhaSistema::LinhaSistema(const QString& sistema_, const QString& titulo, int jogos, QWidget* parent)
    : QWidget(parent), sistema(sistema_), titulo_(titulo), jogos_(jogos) {
    setFixedHeight(60);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMouseTracking(true);
    setAccessibleName(titulo);
    hv = new Hover(this);
    alcance_por_teclado(this, false);
}

QString LinhaSistema::texto_contagem(int jogos) {
    return txn("componentes.n_jogos", jogos);
}

// A missing count keeps the one already shown, so a change of state alone does not erase it.
void LinhaSistema::definir_estado(const QString& estado, std::optional<int> jogos) {
    estado_ = chave_valida(estado);
    if (jogos) jogos_ = *jogos;
    update();
}

QRect LinhaSistema::botao() const { return {width() - 14 - 132, (height() - 36) / 2, 132, 36}; }

// Does nothing while an update is running, so repeated clicks do not ask for a second one. Other
// states, "ok" included, allow a new request.
void LinhaSistema::acionar() {
    if (estado_ != u"atualizando") emit atualizar(sistema);
}

void LinhaSistema::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && botao().contains(e->position().toPoint())) {
        e->accept();
        protegido([&] { acionar(); });
        return;
    }
    QWidget::mousePressEvent(e);
}

void LinhaSistema::mouseMoveEvent(QMouseEvent* e) {
    const bool sobre = botao().contains(e->position().toPoint());
    if (sobre != sobre_botao_) {
        sobre_botao_ = sobre;
        // The hand appears only where a click would have an effect, so it is withheld during an
        // update.
        setCursor(sobre && estado_ != u"atualizando" ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
    QWidget::mouseMoveEvent(e);
}

void LinhaSistema::enterEvent(QEnterEvent* e) {
    hover_ligado(*this, true);
    QWidget::enterEvent(e);
}

void LinhaSistema::leaveEvent(QEvent* e) {
    hover_ligado(*this, false);
    sobre_botao_ = false;
    setCursor(Qt::ArrowCursor);
    update();
    QWidget::leaveEvent(e);
}

void LinhaSistema::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    superficie(p, rect(), 0.5, 12, intensidade_hover(this));
    const QFont f_titulo = papel("corpo", 600);
    p.setFont(f_titulo);
    p.setPen(cor(tokens::TEXTO));
    p.drawText(18, 26, elidir(titulo_, f_titulo, width() - 250));
    p.setFont(papel("meta"));
    p.setPen(cor(tokens::TEXTO_3));
    p.drawText(18, 45, texto_contagem(jogos_));

    const QRect b = botao();
    const EstadoSistema est = estado_sistema(estado_);
    p.setFont(papel("meta", 600));
    // Idle and error are drawn as a button, with different captions. Updating and updated are
    // plain text aligned to the right of the same area.
    if (estado_.isEmpty() || estado_ == u"erro") {
        QColor fundo(Qt::white);
        fundo.setAlphaF(sobre_botao_ ? 0.10f : 0.05f);
        p.setBrush(fundo);
        p.setPen(QPen(cor(sobre_botao_ ? tokens::BORDA_FORTE : tokens::BORDA), 1));
        p.drawRoundedRect(QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
        p.setPen(cor(sobre_botao_ ? tokens::TEXTO : est.cor));
        p.drawText(b, Qt::AlignCenter,
                   estado_.isEmpty() ? tx("sync_tela.atualizar") : tx("catalogo.tentar_novo"));
    } else {
        p.setPen(cor(est.cor));
        p.drawText(b, Qt::AlignRight | Qt::AlignVCenter, tx(est.texto));
    }
    if (foco_visivel(this)) desenhar_anel_foco(p, rect(), 13);
}

// ---- Grade ----

Grade::Grade(int largura_min, int espaco, int max_colunas, QWidget* parent)
    : QWidget(parent), largura_min_(std::max(1, largura_min)), espaco_(espaco), max_colunas_(std::max(1, max_colunas)) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

Grade::~Grade() { descartar_pendentes(); }

// Frees widgets that were queued but never shown. Those without a parent have no Qt owner to
// delete them; those with one are left to it, and they may be items on display. The weak pointers
// skip widgets already destroyed.
void Grade::descartar_pendentes() {
    if (!pendentes_) return;
    for (const QPointer<QWidget>& w : std::as_const(*pendentes_))
        if (w && !w->parent()) w->deleteLater();
    pendentes_.reset();
}

// Ends one hold. Holds can nest, so the queued list is applied only when the last one ends, and
// widgets deleted in the meantime are dropped from it.
void Grade::soltar() {
    if (seguras_ > 0) --seguras_;
    if (seguras_ > 0 || !pendentes_) return;
    QList<QWidget*> novos;
    for (const QPointer<QWidget>& w : std::as_const(*pendentes_))
        if (w) novos.push_back(w.data());
    // Cleared before definir runs, so the list is not left marked as pending while it is being
    // applied.
    pendentes_.reset();
    definir(novos);
}

// Holds the grid only if it is the item's direct parent. With a null item or another kind of
// parent the object does nothing.
SeguraGrade::SeguraGrade(QWidget* item) : grade_(item ? qobject_cast<Grade*>(item->parentWidget()) : nullptr) {
    if (grade_) grade_->segurar();
}

SeguraGrade::~SeguraGrade() {
    // A destructor is noexcept by default, so an exception from applying the queued list would end
    // the program if it got out.
    try {
        if (grade_) grade_->soltar();
    } catch (...) {
    }
}

namespace {

// Makes `w` one of the grid's shown items: its child, watched once by the grid's filter.
void adotar(Grade* grade, QWidget* w) {
    // Skipped for an item already in place, because setParent hides the widget it moves.
    if (w->parentWidget() != grade) w->setParent(grade);
    w->removeEventFilter(grade);
    w->installEventFilter(grade);
    // Covers both an item hidden by setParent and one that had been set aside hidden by an earlier
    // list.
    if (w->isHidden()) w->show();
}

}  // namespace

// Makes `itens` the grid's list in this order. Items in both lists are kept as they are, and those
// that left are removed. During a hold the list is only queued.
void Grade::definir(const QList<QWidget*>& itens) {
    if (seguras_ > 0) {
        // A list that never reached the screen is dropped for the newer one.
        QList<QPointer<QWidget>> novos;
        for (QWidget* w : itens) novos.push_back(w);
        if (pendentes_) {
            // If A and B were queued and B and C arrive, A is deleted and B is kept. Widgets with
            // a parent are not touched, since they may be on the screen now.
            for (const QPointer<QWidget>& w : std::as_const(*pendentes_))
                if (w && !w->parent() && !itens.contains(w.data())) w->deleteLater();
        }
        pendentes_ = std::move(novos);
        return;
    }
    const QSet<QWidget*> ficam(itens.begin(), itens.end());
    for (QWidget* w : std::as_const(itens_)) {
        if (!w || ficam.contains(w)) continue;
        w->removeEventFilter(this);
        w->hide();
        // An item with this property is only hidden and remains a child, so a later list can bring
        // it back.
        if (w->property(GUARDAR).toBool()) continue;
        w->setParent(nullptr);
        // Deletion waits for the event loop, so an item that is still inside one of its handlers
        // can finish.
        w->deleteLater();
    }
    itens_ = itens;
    for (QWidget* w : std::as_const(itens_)) {
        if (w) adotar(this, w);
    }
    // An empty list makes reposicionar return early, and this 0 then stands for "nothing laid
    // out".
    colunas_ = 0;
    reposicionar();
}

// Adds items after the present ones without passing through the removal step. During a hold it
// builds the complete list and queues it through definir: with A shown and B queued, adding C
// leaves B and C queued.
void Grade::acrescentar(const QList<QWidget*>& novos) {
    if (seguras_ > 0) {
        // The list waiting for the hold to end is the one the new items follow.
        QList<QWidget*> todos;
        if (pendentes_) {
            for (const QPointer<QWidget>& w : std::as_const(*pendentes_))
                if (w) todos.push_back(w.data());
        } else {
            todos = itens_;
        }
        todos += novos;
        definir(todos);
        return;
    }
    if (novos.isEmpty()) return;
    itens_ += novos;
    for (QWidget* w : novos) {
        if (w) adotar(this, w);
    }
    // The items in place keep their geometry: setting it again is a no-op for them.
    colunas_ = 0;
    reposicionar();
}

int Grade::quantas_colunas(int largura) const {
    // One gap is added to the width because n columns have only n - 1 gaps. For 1000 wide, a
    // minimum of 180 and gaps of 16, 1016 / 196 gives 5 columns; these need 964, while six would
    // need 1160.
    const int n = std::max(1, (std::max(1, largura) + espaco_) / (largura_min_ + espaco_));
    return std::min(n, max_colunas_);
}

// Gives every cell the same size, in rows from left to right, and sets the minimum height so that
// a surrounding scroll area can reach the last row.
void Grade::reposicionar() {
    if (itens_.isEmpty()) {
        setMinimumHeight(0);
        return;
    }
    const int c = quantas_colunas(width());
    // Shares out what the gaps leave: 1000 wide with 5 columns and gaps of 16 gives 187, and the
    // division's remainder stays unused at the right.
    const int largura = (width() - espaco_ * (c - 1)) / c;
    int altura = 200;
    QWidget* primeiro = itens_.front();
    if (primeiro) {
        int valor = 0;
        // The first item sets the height for the whole grid: its invokable altura_para if it has
        // one, else its minimum height, else 200. The lookup comes first because invoking a
        // missing method makes Qt print a warning.
        if (primeiro->metaObject()->indexOfMethod("altura_para(int)") >= 0 &&
            QMetaObject::invokeMethod(primeiro, "altura_para", Qt::DirectConnection, Q_RETURN_ARG(int, valor), Q_ARG(int, largura))) {
            altura = valor;
        } else if (primeiro->minimumHeight() > 0) {
            altura = primeiro->minimumHeight();
        }
    }
    const int vertical = espaco_ + 8;
    for (qsizetype i = 0; i < itens_.size(); ++i) {
        QWidget* w = itens_[i];
        // A null entry keeps its cell, which stays empty, so the positions of the others still
        // match their index.
        if (!w) continue;
        const int linha = static_cast<int>(i / c), coluna = static_cast<int>(i % c);
        w->setGeometry(coluna * (largura + espaco_), linha * (altura + vertical), largura, altura);
    }
    // Rounds up: 12 items in 5 columns need 3 rows. With cells 250 high and 24 between rows the
    // height is 798.
    const int linhas = static_cast<int>((itens_.size() + c - 1) / c);
    setMinimumHeight(linhas * altura + (linhas - 1) * vertical);
    colunas_ = c;
}

void Grade::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    protegido([&] { reposicionar(); });
}

// Receives the key presses of the items before they do and moves the focus through the grid. Other
// keys, and objects that are not in the list, take the normal path.
bool Grade::eventFilter(QObject* o, QEvent* e) {
    if (e->type() != QEvent::KeyPress) return QWidget::eventFilter(o, e);
    auto* w = qobject_cast<QWidget*>(o);
    const qsizetype i = w ? itens_.indexOf(w) : -1;
    if (i < 0) return QWidget::eventFilter(o, e);
    // Uses the columns of the last layout, so up and down match what is on the screen; the floor
    // of 1 covers the reset value 0.
    const int c = std::max(1, colunas_);
    const qsizetype n = itens_.size();
    qsizetype alvo;
    switch (static_cast<QKeyEvent*>(e)->key()) {
        // Left and right follow the list, so they pass from the end of one row to the start of the
        // next.
        case Qt::Key_Left: alvo = i - 1; break;
        case Qt::Key_Right: alvo = i + 1; break;
        case Qt::Key_Up: alvo = i - c; break;
        case Qt::Key_Down: alvo = i + c; break;
        case Qt::Key_Home: alvo = 0; break;
        case Qt::Key_End: alvo = n - 1; break;
        default: return QWidget::eventFilter(o, e);
    }
    if (alvo >= 0 && alvo < n && itens_[alvo]) {
        QWidget* destino = itens_[alvo];
        // The Tab reason makes an arrow move look like a Tab move to the item's focusInEvent.
        destino->setFocus(Qt::TabFocusReason);
        for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
            // Only the nearest enclosing scroll area is moved, keeping 24 pixels of margin around
            // the item.
            if (auto* area = qobject_cast<QScrollArea*>(p)) {
                area->ensureWidgetVisible(destino, 24, 24);
                break;
            }
        }
    }
    // The key is consumed even when there is no target. With 12 items in 5 columns, Down from
    // index 8 points to 13 and the focus stays, instead of the key travelling on to the item and
    // its parents.
    return true;
}

namespace detail {
// An invalid size means that the last decode asked for no reduction.
QSize ultimo_tamanho_pedido() { return tamanho_pedido; }
// Counts attempts, failed reads included; a cache hit does not raise it.
int decodificacoes() { return n_decodificacoes; }
// Remembered failures are counted too, since they take a place in the cache like any cover.
int capas_em_cache() { return static_cast<int>(cache.ordem.size()); }
}  // namespace detail

}  // namespace tavix::ui
