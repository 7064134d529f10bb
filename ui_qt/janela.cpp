/*
 * Builds the launcher's frameless main window: a title bar that moves and resizes it, a side bar
 * with navigation items, and a stack of pages. The constructor lays out the empty frame; pages
 * come later through `registrar`, and `mostrar` switches between them for side-bar clicks and
 * `secao_vizinha` alike. Section keys tie pages, items and counters together across the maps. Work
 * that can wait for the first paint is queued and run one step per turn of the event loop. The
 * window also refuses to close while the games folder is being moved.
 */
#include "ui_qt/janela.hpp"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "tavix_core/install.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace tavix::ui {

namespace {

constexpr int LARGURA_LOGO = 184;
constexpr int ICONE_BARRA = 14;

QString de_caminho(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// The button comes back without a parent; the layout it is added to gives it one. It takes no
// keyboard focus, so a click on it leaves the focus in the page.
QPushButton* botao_janela(const char* nome_objeto, const char* icone_nome, const QString& acessivel) {
    auto* b = new QPushButton;
    b->setObjectName(QString::fromLatin1(nome_objeto));
    icones::OpcoesIcone o;
    o.tam = ICONE_BARRA;
    o.cor_ativa = QString::fromLatin1(tokens::TEXTO);
    b->setIcon(icones::icone(QString::fromLatin1(icone_nome), QString::fromLatin1(tokens::TEXTO_3), o));
    b->setIconSize(QSize(ICONE_BARRA, ICONE_BARRA));
    b->setAccessibleName(acessivel);
    b->setFocusPolicy(Qt::NoFocus);
    b->setCursor(Qt::ArrowCursor);
    return b;
}

// The brand mark 184 px wide, drawn for the screen's pixel ratio so that it stays sharp:
// the vector wordmark `marca.svg` when it is there, else `marca.png` scaled smoothly.
QImage imagem_da_marca(qreal razao) {
    // Device pixels: at a ratio of 1.5 the 184 become 276. `montar_logo` puts the same ratio on
    // the pixmap, which brings it back to 184 in the layout.
    const int largura = qRound(LARGURA_LOGO * razao);
    const QString vetor = de_caminho(paths::ASSETS_DIR / "marca.svg");
    if (QFile::exists(vetor)) {
        QSvgRenderer desenho(vetor);
        const QSize natural = desenho.defaultSize();
        // A file that does not parse or has no natural size falls through to the PNG instead of
        // leaving a blank logo.
        if (desenho.isValid() && natural.width() > 0 && natural.height() > 0) {
            // Keeps the proportions: a 400 x 100 drawing at width 276 gets height 69. The minimum
            // of 1 keeps a very flat drawing from giving an empty image.
            const QSize tamanho(largura, qMax(1, qRound(qreal(natural.height()) * largura / natural.width())));
            QImage imagem(tamanho, QImage::Format_ARGB32_Premultiplied);
            // A new QImage holds undefined pixels, so it is cleared before the drawing is blended
            // over it.
            imagem.fill(Qt::transparent);
            QPainter p(&imagem);
            p.setRenderHint(QPainter::Antialiasing);
            desenho.render(&p);
            return imagem;
        }
    }
    const QString arquivo = de_caminho(paths::ASSETS_DIR / "marca.png");
    // A null image tells `montar_logo` to write the name as text.
    if (!QFile::exists(arquivo)) return {};
    QImageReader leitor(arquivo);
    leitor.setAutoTransform(true);
    const QSize original = leitor.size();
    if (original.isValid() && original.width() > 0) {
        // Set before `read`, so the reader itself delivers the picture at the final size.
        leitor.setScaledSize(QSize(largura, qMax(1, original.height() * largura / original.width())));
    }
    QImage imagem = leitor.read();
    // Catches what the scaled read could not settle: a size unknown before reading, or a rotation
    // from the file's orientation data that swapped width and height.
    if (!imagem.isNull() && imagem.width() != largura) imagem = imagem.scaledToWidth(largura, Qt::SmoothTransformation);
    return imagem;
}

// The logo: the brand mark, or the text.
QLabel* montar_logo(QWidget* janela) {
    auto* logo = new QLabel;
    logo->setObjectName(QStringLiteral("logo"));
    logo->setAccessibleName(QStringLiteral("TAVIX"));
    logo->setAlignment(Qt::AlignCenter);
    const qreal razao = janela->devicePixelRatioF();
    const QImage imagem = imagem_da_marca(razao);
    if (!imagem.isNull()) {
        QPixmap pm = QPixmap::fromImage(imagem);
        // Without the ratio, a 276-pixel image would take 276 layout units instead of 184.
        pm.setDevicePixelRatio(razao);
        logo->setPixmap(pm);
    } else {
        logo->setText(QStringLiteral("TAVIX"));
        logo->setFont(fontes::fonte("pagina"));
    }
    return logo;
}

}  // namespace

// An empty text means no pill: `montar_lateral` then creates no label for it.
QString selo_da_secao(const QString& chave) {
    return chave == QLatin1String("online") ? QStringLiteral("BETA") : QString();
}

// Decides which items get a counter label; `definir_contador` ignores the keys that have none.
bool tem_contador(const QString& chave) { return chave == QLatin1String("online"); }

QIcon icone(const QString& nome, const QString& cor, int tam) {
    icones::OpcoesIcone o;
    o.tam = tam;
    return icones::icone(nome, cor, o);
}

// ---- ConstrucaoAdiada ----

namespace {
// A count rather than a flag, so that lifetimes can overlap: with two objects alive, destroying
// one leaves 1 and `ativa` stays true. It has no lock, so the objects belong on one thread.
int adiadas = 0;
}  // namespace

ConstrucaoAdiada::ConstrucaoAdiada() { ++adiadas; }
ConstrucaoAdiada::~ConstrucaoAdiada() { --adiadas; }
bool ConstrucaoAdiada::ativa() { return adiadas > 0; }

// ---- Pagina ----

Pagina::Pagina(const QString& titulo_txt, const QString& subtitulo_txt, QWidget* parent) : QWidget(parent) {
    raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(tokens::MARGEM_PAGINA, 24, tokens::MARGEM_PAGINA, 20);
    raiz->setSpacing(12);
    cabecalho = new QHBoxLayout;
    cabecalho->setSpacing(12);
    textos = new QVBoxLayout;
    textos->setSpacing(4);
    // With both texts empty the header row stays out of the page, and whoever builds the page may
    // place it.
    if (!titulo_txt.isEmpty() || !subtitulo_txt.isEmpty()) {
        if (!titulo_txt.isEmpty()) {
            // Qualified because the member `titulo` hides the function of the same name.
            titulo = ui::titulo(titulo_txt);
            textos->addWidget(titulo);
        }
        if (!subtitulo_txt.isEmpty()) {
            QLabel* sub = subtitulo(subtitulo_txt);
            sub->setWordWrap(true);
            textos->addWidget(sub);
        }
        cabecalho->addLayout(textos, 1);
        raiz->addLayout(cabecalho);
        raiz->addSpacing(8);
    }
}

// A page without a title that never placed its header row keeps the two layouts unowned.
Pagina::~Pagina() {
    // The texts go first: when they sit inside the header row they have a parent and are deleted
    // with it, so neither layout is deleted twice.
    if (!textos->parent()) delete textos;
    if (!cabecalho->parent()) delete cabecalho;
}

void Pagina::resizeEvent(QResizeEvent* e) {
    const int lado = width() < LARGURA_ESTREITA ? MARGEM_ESTREITA : tokens::MARGEM_PAGINA;
    const QMargins m = raiz->contentsMargins();
    // Changes only the sides, so top and bottom margins set elsewhere survive. The comparison
    // avoids a new layout pass on each resize that stays on the same side of the limit.
    if (m.left() != lado) raiz->setContentsMargins(lado, m.top(), lado, m.bottom());
    QWidget::resizeEvent(e);
}

// ---- PontoStatus ----

PontoStatus::PontoStatus(const QColor& cor, QWidget* parent) : QWidget(parent), cor_(cor) {
    setFixedSize(8, 8);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PontoStatus::definir(const QColor& cor) {
    cor_ = cor;
    update();
}

void PontoStatus::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // An outline would add its own width at the edge of the 8 x 8 box.
    p.setPen(Qt::NoPen);
    p.setBrush(cor_);
    p.drawEllipse(rect());
}

// ---- BarraTitulo ----

BarraTitulo::BarraTitulo(QWidget* janela) : QWidget(janela), janela_(janela) {
    setObjectName(QStringLiteral("barraTitulo"));
    // A plain QWidget subclass does not paint its style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(Janela::ALTURA_BARRA);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(16, 0, 0, 0);
    h->setSpacing(0);
    titulo = new QLabel(QStringLiteral("TAVIX Cloud"));
    titulo->setObjectName(QStringLiteral("tituloJanela"));
    h->addWidget(titulo);
    h->addStretch(1);
    btn_min = botao_janela("btnJanela", "min", tx("janela.minimizar"));
    btn_max = botao_janela("btnJanela", "max", tx("janela.maximizar"));
    btn_fechar = botao_janela("btnFechar", "x", tx("common.close"));
    h->addWidget(btn_min);
    h->addWidget(btn_max);
    h->addWidget(btn_fechar);
    connect(btn_min, &QPushButton::clicked, this, [this] { janela_->showMinimized(); });
    connect(btn_max, &QPushButton::clicked, this, [this] { alternar_maximizada(); });
    // Goes through `Janela::closeEvent`, so this button is refused like any other way of closing
    // while a move is under way.
    connect(btn_fechar, &QPushButton::clicked, this, [this] { janela_->close(); });
}

// Leaves only the close button and sets the flag that makes a double click on the bar do nothing.
void BarraTitulo::tela_cheia() {
    tela_cheia_ = true;
    btn_min->hide();
    btn_max->hide();
}

void BarraTitulo::alternar_maximizada() {
    if (janela_->isMaximized()) janela_->showNormal();
    else janela_->showMaximized();
}

void BarraTitulo::mousePressEvent(QMouseEvent* e) {
    // Remembers where inside the window the press fell. With the window at (400, 100), a press at
    // (500, 110) stores (100, 10); moving the pointer to (520, 130) then puts the window at (420,
    // 120).
    if (e->button() == Qt::LeftButton)
        deslocamento_ = e->globalPosition().toPoint() - janela_->frameGeometry().topLeft();
    QWidget::mousePressEvent(e);
}

void BarraTitulo::mouseMoveEvent(QMouseEvent* e) {
    // Needs a press that began on the bar and a left button still held; a maximized window stays
    // where it is.
    if (deslocamento_ && (e->buttons() & Qt::LeftButton) && !janela_->isMaximized())
        janela_->move(e->globalPosition().toPoint() - *deslocamento_);
    QWidget::mouseMoveEvent(e);
}

void BarraTitulo::mouseReleaseEvent(QMouseEvent* e) {
    deslocamento_.reset();
    QWidget::mouseReleaseEvent(e);
}

void BarraTitulo::mouseDoubleClickEvent(QMouseEvent* e) {
    // In full screen, maximizing would take the window out of that mode.
    if (!tela_cheia_ && e->button() == Qt::LeftButton) alternar_maximizada();
    QWidget::mouseDoubleClickEvent(e);
}

// ---- Janela ----

Janela::Janela(const QString& versao, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("TAVIX Cloud"));
    setWindowFlags(Qt::FramelessWindowHint);
    resize(LARGURA, ALTURA);
    setMinimumSize(LARGURA_MINIMA, ALTURA_MINIMA);
    const QString arquivo_icone = de_caminho(paths::ASSETS_DIR / "icon.ico");
    if (QFile::exists(arquivo_icone)) setWindowIcon(QIcon(arquivo_icone));

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    barra = new BarraTitulo(this);
    col->addWidget(barra);
    auto* corpo = new QHBoxLayout;
    corpo->setContentsMargins(0, 0, 0, 0);
    corpo->setSpacing(0);
    // Must exist before `montar_lateral`, which adds the section items to it. Being exclusive, it
    // keeps at most one of them ticked.
    grupo = new QButtonGroup(this);
    grupo->setExclusive(true);
    lateral = montar_lateral(versao);
    corpo->addWidget(lateral);
    paginas = new QStackedWidget;
    corpo->addWidget(paginas, 1);
    col->addLayout(corpo, 1);
    // Comes after `montar_lateral`, since it writes to the item created there.
    atualizar_botao_roleta();
}

QWidget* Janela::montar_lateral(const QString& versao) {
    auto* lado = new QFrame;
    lado->setObjectName(QStringLiteral("sidebar"));
    lado->setAttribute(Qt::WA_StyledBackground);
    lado->setFixedWidth(tokens::LARGURA_LATERAL);
    auto* col = new QVBoxLayout(lado);
    col->setContentsMargins(0, 8, 0, 0);
    col->setSpacing(0);

    logo = montar_logo(this);
    auto* caixa_logo = new QHBoxLayout;
    caixa_logo->setContentsMargins(24, 0, 24, 8);
    caixa_logo->addWidget(logo, 0, Qt::AlignCenter);
    col->addLayout(caixa_logo);

    auto* lista = new QWidget;
    lista->setObjectName(QStringLiteral("linha"));
    auto* itens = new QVBoxLayout(lista);
    itens->setContentsMargins(0, 0, 0, 12);
    itens->setSpacing(0);

    item_roleta = new ItemNavegacao(tx("janela.baixar_menu_roleta"), QStringLiteral("download"));
    // This item starts an action and is no section: it stays out of `grupo`, so clicking it leaves
    // the ticked section as it was.
    item_roleta->setCheckable(false);
    item_roleta->destaque = true;
    connect(item_roleta, &QAbstractButton::clicked, this, &Janela::abrir_es);
    itens->addWidget(item_roleta);
    // `compactar_lateral` counts the same 8 pixels when this item shows; the two numbers must
    // change together.
    if (tem_menu_roleta()) itens->addSpacing(8);
    else item_roleta->hide();

    // Each entry gets an item whether or not its page is ever registered; `mostrar` handles a
    // click on one without a page.
    for (const Secao& s : SECOES) {
        const QString chave = QString::fromLatin1(s.chave);
        auto* item = new ItemNavegacao(tx(s.rotulo), QString::fromLatin1(s.icone));
        grupo->addButton(item);
        botoes[chave] = item;
        connect(item, &QAbstractButton::clicked, this, [this, chave] { mostrar(chave); });
        const QString selo = selo_da_secao(chave);
        if (tem_contador(chave) || !selo.isEmpty()) {
            // A layout inside the button itself; the stretch pushes counter and pill to the right
            // end, over the item's own drawing.
            auto* dentro = new QHBoxLayout(item);
            dentro->setContentsMargins(0, 0, 20, 0);
            dentro->setSpacing(6);
            dentro->addStretch(1);
            if (tem_contador(chave)) {
                auto* contador = new QLabel;
                contador->setObjectName(QStringLiteral("contadorNaoLidas"));
                contador->setAlignment(Qt::AlignCenter);
                // The pointer passes through the label, so a click on the counter still reaches
                // the item below.
                contador->setAttribute(Qt::WA_TransparentForMouseEvents);
                contador->hide();
                contadores[chave] = contador;
                dentro->addWidget(contador, 0, Qt::AlignVCenter);
            }
            if (!selo.isEmpty()) {
                auto* rotulo_selo = new QLabel(selo);
                rotulo_selo->setObjectName(QStringLiteral("seloBeta"));
                rotulo_selo->setAttribute(Qt::WA_TransparentForMouseEvents);
                dentro->addWidget(rotulo_selo, 0, Qt::AlignVCenter);
            }
        }
        itens->addWidget(item);
    }
    itens->addStretch(1);
    QScrollArea* rolar = rolagem(lista);
    col->addWidget(rolar, 1);
    // The viewport is watched rather than the list, because its height is the room available,
    // while the list's height depends on the items being resized.
    lista_lateral_ = rolar->viewport();
    lista_lateral_->installEventFilter(this);

    auto* rodape = new QFrame;
    rodape->setObjectName(QStringLiteral("rodapeLateral"));
    rodape->setAttribute(Qt::WA_StyledBackground);
    auto* rc = new QVBoxLayout(rodape);
    rc->setContentsMargins(24, 12, 24, 12);
    rc->setSpacing(6);
    auto* linha_estado = new QHBoxLayout;
    linha_estado->setSpacing(8);
    ponto = new PontoStatus(qcor(QString::fromLatin1(tokens::TEXTO_3)));
    rodape_texto = new QLabel(tx("janela.verificando_servidores"));
    rodape_texto->setObjectName(QStringLiteral("rodapeTexto"));
    // Plain text, so that characters such as "<" in a status show as written instead of being read
    // as markup.
    rodape_texto->setTextFormat(Qt::PlainText);
    linha_estado->addWidget(ponto, 0, Qt::AlignVCenter);
    linha_estado->addWidget(rodape_texto, 1);
    rc->addLayout(linha_estado);
    // Every leading "v" is dropped before the number goes into the text: "v1.4.0" is passed on as
    // "1.4.0".
    QString numero = versao;
    while (numero.startsWith(u'v')) numero.remove(0, 1);
    versao_rodape = new QLabel(tx("launcher.version", {{"v", numero.toStdString()}}));
    versao_rodape->setObjectName(QStringLiteral("versaoRodape"));
    versao_rodape->setTextFormat(Qt::PlainText);
    versao_rodape->setVisible(!versao.isEmpty());
    rc->addWidget(versao_rodape);
    col->addWidget(rodape);
    return lado;
}

// One item answers for all, since `compactar_lateral` gives them the same height; without items it
// is the normal height.
int Janela::altura_dos_itens() const {
    return botoes.empty() ? tokens::ALTURA_NAV : botoes.begin()->second->height();
}

bool Janela::event(QEvent* evento) {
    if (evento->type() == QEvent::Paint && !pintada_) {
        pintada_ = true;
        // The paint itself has not been handled yet at this point. The zero timer puts the first
        // step after it, and `passo_marcado_` keeps a second timer from being started.
        if (!passos_.empty() && !passo_marcado_) {
            passo_marcado_ = true;
            QTimer::singleShot(0, this, &Janela::proximo_passo);
        }
    }
    return QWidget::event(evento);
}

// Before the first paint a step is only queued and `event` starts the chain; afterwards the timer
// is started here, unless one is already pending, which will reach this step too. Empty functions
// are dropped.
void Janela::depois_da_primeira_pintura(std::function<void()> passo) {
    if (!passo) return;
    passos_.push_back(std::move(passo));
    if (pintada_ && !passo_marcado_) {
        passo_marcado_ = true;
        QTimer::singleShot(0, this, &Janela::proximo_passo);
    }
}

void Janela::proximo_passo() {
    // Cleared before the step runs: a step that queues another one may start the timer itself, and
    // the check at the end then sees the mark and starts no second one.
    passo_marcado_ = false;
    if (passos_.empty()) return;
    // Taken out of the queue before it is called, so the step may add others while it runs, and
    // one that fails is not tried again.
    std::function<void()> passo = std::move(passos_.front());
    passos_.pop_front();
    // An exception must not travel through Qt's event loop. It is logged, and the steps behind it
    // still run.
    try {
        passo();
    } catch (const std::exception& e) {
        paths::log("LAUNCHER", std::string("tarefa depois da primeira pintura: ") + e.what());
    } catch (...) {
        paths::log("LAUNCHER", "tarefa depois da primeira pintura: erro desconhecido");
    }
    // One step per turn: the loop paints and takes input between them. The next step waits
    // on a timer rather than a posted call, so that a timer that fell due during this step (a
    // poll, an animation) runs before it: posted calls chained one after another would all run
    // before any timer.
    if (!passos_.empty() && !passo_marcado_) {
        passo_marcado_ = true;
        QTimer::singleShot(1, this, &Janela::proximo_passo);
    }
}

bool Janela::eventFilter(QObject* objeto, QEvent* evento) {
    // Only observes: the event goes on to the viewport as usual.
    if (objeto == lista_lateral_ && evento->type() == QEvent::Resize) compactar_lateral();
    return QWidget::eventFilter(objeto, evento);
}

void Janela::compactar_lateral() {
    // Without items the division below could be by zero.
    if (!lista_lateral_ || botoes.empty()) return;
    int linhas = static_cast<int>(botoes.size());
    int fixo = 12;  // the list's bottom margin
    // `isHidden` and not `isVisible`, which is also false for every child while the window itself
    // has not been shown.
    if (!item_roleta->isHidden()) {
        ++linhas;
        fixo += 8;
    }
    // Shares the room equally, rounded down so the items fit: 412 pixels for 9 sections give (412
    // - 12) / 9 = 44, and with the extra item (412 - 20) / 10 = 39. The result is then held
    // between the two limits; when even the lower one does not fit, the list scrolls.
    const int alto = std::clamp((lista_lateral_->height() - fixo) / linhas, static_cast<int>(ALTURA_ITEM_COMPACTO),
                                static_cast<int>(tokens::ALTURA_NAV));
    for (auto& [chave, item] : botoes)
        if (item->height() != alto) item->setFixedHeight(alto);
    if (item_roleta->height() != alto) item_roleta->setFixedHeight(alto);
}

void Janela::registrar(const QString& chave, Pagina* tela) {
    if (!tela) return;
    // A key registered again keeps its first place in the order. The first page added becomes the
    // stack's current one by itself, without `mostrar` and so without its `ao_entrar`.
    if (!telas.count(chave)) ordem_.push_back(chave);
    telas[chave] = tela;
    paginas->addWidget(tela);
}

void Janela::mostrar(const QString& chave) {
    const auto it = telas.find(chave);
    if (it == telas.end()) {
        // A click has already ticked the item of a page that is not there: tick back the
        // item that was active (or none), so nothing changes.
        restaurar_item_ativo();
        return;
    }
    Pagina* tela = it->second;
    paginas->setCurrentWidget(tela);
    const auto b = botoes.find(chave);
    // Needed when the change did not come from a click. `setChecked` does not emit `clicked`, so
    // this does not call `mostrar` again.
    if (b != botoes.end() && !b->second->isChecked()) b->second->setChecked(true);
    item_ativo_ = chave;
    // Runs once the stack, the tick and `item_ativo_` already agree, so the page finds itself
    // current. The focus rule follows, when widgets created on entry exist.
    tela->ao_entrar();
    theme::foco_so_por_teclado(tela);
}

void Janela::restaurar_item_ativo() {
    const auto b = item_ativo_ ? botoes.find(*item_ativo_) : botoes.end();
    if (b != botoes.end()) {
        if (!b->second->isChecked()) b->second->setChecked(true);
        return;
    }
    QAbstractButton* marcado = grupo->checkedButton();
    if (!marcado) return;
    // An exclusive group refuses to untick its ticked button, so exclusivity is lifted for that
    // one change.
    grupo->setExclusive(false);
    marcado->setChecked(false);
    grupo->setExclusive(true);
}

// Reads the section from the stack rather than from `item_ativo_`; none when the stack is empty or
// shows a widget that was not registered.
std::optional<QString> Janela::secao_atual() const {
    QWidget* atual = paginas->currentWidget();
    if (!atual) return std::nullopt;
    for (const QString& chave : ordem_)
        if (telas.at(chave) == atual) return chave;
    return std::nullopt;
}

void Janela::secao_vizinha(int passo) {
    std::vector<QString> chaves;
    // Follows the side bar's order, not the order of registration, and skips sections without a
    // page.
    for (const Secao& s : SECOES) {
        const QString chave = QString::fromLatin1(s.chave);
        if (telas.count(chave)) chaves.push_back(chave);
    }
    if (chaves.empty()) return;
    const int n = static_cast<int>(chaves.size());
    int pos = 0;
    QWidget* atual = paginas->currentWidget();
    for (int i = 0; i < n; ++i)
        if (telas.at(chaves[static_cast<std::size_t>(i)]) == atual) {
            pos = i;
            break;
        }
    // Wraps at both ends. The remainder of a negative number is negative in C++, hence the added
    // n: with 5 sections, position 0 and step -1, -1 becomes 4; position 4 and step 1 gives 0.
    const int alvo = ((pos + passo) % n + n) % n;
    mostrar(chaves[static_cast<std::size_t>(alvo)]);
}

QAbstractButton* Janela::botao_da_secao_atual() const {
    const auto chave = secao_atual();
    if (!chave) return nullptr;
    const auto it = botoes.find(*chave);
    return it == botoes.end() ? nullptr : it->second;
}

void Janela::definir_contador(const QString& chave, int n) {
    const auto it = contadores.find(chave);
    if (it == contadores.end()) return;
    QLabel* c = it->second;
    // 99 shows as "99" and 100 as "99+"; the tooltip receives the full number.
    c->setText(n < 100 ? QString::number(n) : QStringLiteral("99+"));
    c->setVisible(n > 0);
    // The counter takes the pill's place while it shows: both beside the label would cover
    // its end.
    if (QWidget* item = c->parentWidget())
        for (QLabel* selo : item->findChildren<QLabel*>(QStringLiteral("seloBeta"), Qt::FindDirectChildrenOnly))
            selo->setVisible(n <= 0);
    c->setToolTip(n != 0 ? txn("janela.mensagens_novas", n) : QString());
}

void Janela::atualizar_rodape(const QString& servidor, const QString& uso) {
    rodape_texto->setText(servidor);
    // Lower case for the word tests below. "offline" does not contain "online", so it passes the
    // first test and gets the error colour; a text that matches nothing keeps the neutral one.
    const QString baixo = servidor.toLower();
    const char* cor = tokens::TEXTO_3;
    // The launcher's own texts are known in every language; any other text is read for words.
    if (servidor == tx("rodape.servidores_online") || servidor == tx("rodape.online_conectado") ||
        baixo.contains(QLatin1String("online")))
        cor = tokens::SUCESSO;
    else if (servidor == tx("rodape.nao_configurado") || baixo.contains(QStringLiteral("não")) ||
             baixo.contains(QLatin1String("offline")) || baixo.contains(QLatin1String("fora")))
        cor = tokens::ERRO;
    ponto->definir(qcor(QString::fromLatin1(cor)));
    QString dica = uso;
    dica.replace(QStringLiteral("  •  "), QStringLiteral(" · "));
    rodape_texto->setToolTip(dica);
}

void Janela::mostrar_tela_cheia() {
    barra->tela_cheia();
    showFullScreen();
}

void Janela::atualizar_botao_roleta() {
    // Where this menu does not exist the item stays hidden, and the install is not looked up.
    if (!tem_menu_roleta()) return;
    bool instalada = false;
    try {
        // A check that fails counts as not installed, so the item offers the download.
        instalada = install::roleta_instalada();
    } catch (...) {
        instalada = false;
    }
    // This runs at each activation of the window; an unchanged state ends here without touching
    // the item.
    if (roleta_mostrada_ == instalada) return;
    roleta_mostrada_ = instalada;
    const QString texto = instalada ? QStringLiteral("Vuza Rivuvi") : tx("janela.baixar_menu_roleta");
    item_roleta->setText(texto);
    item_roleta->setAccessibleName(texto);
    item_roleta->definir_icone(instalada ? QStringLiteral("roleta") : QStringLiteral("download"));
    item_roleta->setToolTip(instalada
                                ? tx("janela.abre_menu_tv_emulationstation")
                                : tx("janela.vuza_rivuvi_nao_esta"));
}

void Janela::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    theme::foco_so_por_teclado(this);
}

void Janela::closeEvent(QCloseEvent* e) {
    bool movendo = false;
    // If the check itself fails, `movendo` stays false and the window closes: an error here must
    // not trap the user in it.
    try {
        movendo = mudanca::em_andamento();
    } catch (...) {
    }
    if (movendo) {
        // Ignoring the event keeps the window open; the toast tells the user why.
        e->ignore();
        paths::log("LAUNCHER", "fechar recusado: a pasta dos jogos está sendo movida");
        toast(this, tx("mudanca.em_andamento"), QStringLiteral("aviso"));
        return;
    }
    QWidget::closeEvent(e);
}

void Janela::changeEvent(QEvent* e) {
    // The install may have changed while another window was in front, so the item is checked again
    // on return, not when the window loses activation.
    if (e->type() == QEvent::ActivationChange && isActiveWindow()) atualizar_botao_roleta();
    QWidget::changeEvent(e);
}

}  // namespace tavix::ui
