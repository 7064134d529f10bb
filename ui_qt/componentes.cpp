#include "ui_qt/componentes.hpp"

#include <QFileInfo>
#include <QFontMetrics>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <list>
#include <unordered_map>

#include "tavix_core/paths.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;

struct Cache {
    std::list<std::pair<QString, std::optional<QPixmap>>> ordem;  // least recently used first
    std::unordered_map<QString, decltype(ordem)::iterator> mapa;
};
Cache cache;
QSize tamanho_pedido;
int n_decodificacoes = 0;
std::optional<QPixmap> marca;
bool marca_lida = false;

int arredondar(double v) { return static_cast<int>(std::nearbyint(v)); }

QColor cor(const char* t) { return qcor(QString::fromLatin1(t)); }

}  // namespace

QString elidir(const QString& texto, const QFont& fonte, int largura) {
    if (texto.isEmpty()) return {};
    return QFontMetrics(fonte).elidedText(texto, Qt::ElideRight, std::max(40, largura));
}

std::pair<QStringList, bool> quebrar(const QString& texto, const QFont& fonte, int largura, int linhas) {
    QStringList saida;
    if (texto.isEmpty() || linhas <= 0) return {saida, false};
    QTextLayout layout(texto, fonte);
    QTextOption op;
    op.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(op);
    layout.beginLayout();
    bool cortado = false;
    while (true) {
        QTextLine linha = layout.createLine();
        if (!linha.isValid()) break;
        linha.setLineWidth(largura);
        if (saida.size() == linhas - 1) {
            const QString resto = texto.mid(linha.textStart());
            const QString cortada = elidir(resto, fonte, largura);
            cortado = cortada != resto;
            saida.append(cortada);
            break;
        }
        QString t = texto.mid(linha.textStart(), linha.textLength());
        while (!t.isEmpty() && t.back().isSpace()) t.chop(1);
        saida.append(t);
    }
    layout.endLayout();
    return {saida, cortado};
}

QPixmap cobrir(const QPixmap& pix, const QSize& alvo) {
    if (pix.isNull() || alvo.isEmpty()) return pix;
    const QPixmap escalada = pix.scaled(alvo, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = std::max(0, (escalada.width() - alvo.width()) / 2);
    const int y = std::max(0, static_cast<int>((escalada.height() - alvo.height()) * 0.35));
    return escalada.copy(x, y, alvo.width(), alvo.height());
}

std::optional<QPixmap> capa(const QString& caminho, int largura, int altura, double dpr) {
    if (caminho.isEmpty() || largura <= 0 || altura <= 0) return std::nullopt;
    const QFileInfo info(caminho);
    if (!info.exists()) return std::nullopt;
    const QString chave = caminho + u'\x1f' + QString::number(info.lastModified().toMSecsSinceEpoch()) + u'\x1f' +
                          QString::number(largura) + u'x' + QString::number(altura) + u'@' +
                          QString::number(dpr, 'f', 2);
    if (auto it = cache.mapa.find(chave); it != cache.mapa.end()) {
        cache.ordem.splice(cache.ordem.end(), cache.ordem, it->second);
        return it->second->second;
    }
    const int pw = std::max(1, arredondar(largura * dpr)), ph = std::max(1, arredondar(altura * dpr));
    QImageReader leitor(caminho);
    leitor.setAutoTransform(true);
    tamanho_pedido = QSize();
    const QSize original = leitor.size();
    if (original.width() > 0 && original.height() > 0) {
        const double s = std::max(static_cast<double>(pw) / original.width(), static_cast<double>(ph) / original.height());
        if (s < 1) {
            tamanho_pedido = QSize(std::max(pw, arredondar(original.width() * s)), std::max(ph, arredondar(original.height() * s)));
            leitor.setScaledSize(tamanho_pedido);
        }
    }
    ++n_decodificacoes;
    const QImage img = leitor.read();
    std::optional<QPixmap> valor;
    if (!img.isNull()) {
        QPixmap pm = cobrir(QPixmap::fromImage(img), QSize(pw, ph));
        pm.setDevicePixelRatio(dpr);
        valor = pm;
    }
    cache.ordem.emplace_back(chave, valor);
    cache.mapa[chave] = std::prev(cache.ordem.end());
    while (cache.ordem.size() > static_cast<std::size_t>(LIMITE_CAPAS)) {
        cache.mapa.erase(cache.ordem.front().first);
        cache.ordem.pop_front();
    }
    return valor;
}

std::optional<QPixmap> marca_da_capa_padrao() {
    if (!marca_lida) {
        marca_lida = true;
        QPixmap pm;
        for (const char* nome : {"marca_lateral.png", "marca.png"}) {
            const fs::path p = paths::ASSETS_DIR / nome;
            if (paths::e_arquivo(p)) {
                pm.load(QString::fromStdString(p.string()));
                break;
            }
        }
        if (!pm.isNull()) marca = pm;
    }
    return marca;
}

void desenhar_capa_padrao(QPainter& p, const QRect& alvo) {
    p.save();
    p.fillRect(alvo, cor(tokens::SUPERFICIE_3));
    const auto m = marca_da_capa_padrao();
    if (!m) {
        p.setFont(fontes::fonte("subtitulo"));
        p.setPen(cor(tokens::DESABILITADO));
        p.drawText(alvo, Qt::AlignCenter, QStringLiteral("TAVIX"));
    } else {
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

bool desenhar_capa(QPainter& p, const QRect& alvo, const QString& caminho, int raio, bool scrim, double dpr) {
    p.save();
    p.setClipPath(arred(alvo, raio), Qt::IntersectClip);
    std::optional<QPixmap> pm;
    if (!caminho.isEmpty()) pm = capa(caminho, alvo.width(), alvo.height(), dpr);
    if (pm)
        p.drawPixmap(alvo.topLeft(), *pm);
    else
        desenhar_capa_padrao(p, alvo);
    if (scrim) {
        QLinearGradient g(0, alvo.top() + alvo.height() * 0.55, 0, alvo.bottom() + 1);
        g.setColorAt(0, QColor(0, 0, 0, 0));
        g.setColorAt(1, cor(tokens::SCRIM_CAPA));
        p.fillRect(alvo, g);
    }
    p.restore();
    return pm.has_value();
}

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
    const int conteudo = (com_icone ? 18 + 8 : 0) + largura_texto;
    int x = r.left() + (r.width() - conteudo) / 2;
    if (com_icone) {
        const int centro = r.top() + (r.height() - 1) / 2;
        p.drawPixmap(x, centro - 8, icones::pixmap(icone, QStringLiteral("#FFFFFF"), 18));
        x += 18 + 8;
    }
    p.setPen(Qt::white);
    p.drawText(QRect(x, r.top(), largura_texto + 4, r.height()), Qt::AlignLeft | Qt::AlignVCenter, texto);
    p.restore();
}

QRect desenhar_badge(QPainter& p, int x, int y, const QString& texto, const QString& tipo, bool esquerda) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QFont f = fontes::fonte("badge");
    p.setFont(f);
    const int largura = QFontMetrics(f).horizontalAdvance(texto) + 14;
    const QRect r(esquerda ? x : x - largura, y, largura, 20);
    QBrush fundo;
    const char* tinta = tokens::VIOLETA_TEXTO;
    const QColor escuro(10, 10, 10, static_cast<int>(std::nearbyint(0.78 * 255)));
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

namespace detail {
QSize ultimo_tamanho_pedido() { return tamanho_pedido; }
int decodificacoes() { return n_decodificacoes; }
int capas_em_cache() { return static_cast<int>(cache.ordem.size()); }
}  // namespace detail

}  // namespace tavix::ui
