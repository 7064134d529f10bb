#include "ui_qt/tela_controles.hpp"

#include <QApplication>
#include <QEasingCurve>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QShowEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "tavix_core/erro.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tema.hpp"

namespace tavix::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
QColor cor(const char* hex) { return QColor(QString::fromLatin1(hex)); }

void repolir(QWidget* w) {
    w->style()->unpolish(w);
    w->style()->polish(w);
    w->update();
}

OpcoesBotao ao_clicar(std::function<void()> f, bool primario = false) {
    OpcoesBotao o;
    o.primario = primario;
    o.ao_clicar = std::move(f);
    return o;
}

double segundos_monotonicos() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::map<std::string, std::map<std::string, const char*>>& cores_por_familia() {
    static const std::map<std::string, std::map<std::string, const char*>> c = {
        {"xbox", {{"a", tema::SUCESSO}, {"b", tema::ERRO}, {"x", tema::INFO}, {"y", tema::AVISO}}},
        {"playstation", {{"a", "#7FA7FF"}, {"b", tema::ERRO}, {"x", "#E47BD4"}, {"y", "#3CCFA4"}}},
    };
    return c;
}

// The painted controller's measures that depend on a state (design units and axis values),
// shared by the paint and by the comparison that decides whether to paint.
constexpr double ALTURA_GATILHO = 18;
constexpr double NIVEL_MINIMO_BARRA = 0.02;  // a trigger at or below it draws no bar
constexpr double NIVEL_ROTULO_CLARO = 0.5;   // above it the trigger's label is bright
constexpr double CURSO_CHAPEU = 2.6;         // a stick's cap moves this far at full tilt
constexpr double ZONA_MOVIDO = 0.15;         // beyond it a stick's cap is outlined ACENTO
// Axis positions are compared in sixteenths of a device pixel: finer than antialiasing shows.
constexpr double SUBPIXELS = 16;

double valor_do_eixo(const std::map<std::string, double>& eixos, const char* nome) {
    const auto it = eixos.find(nome);
    return it == eixos.end() ? 0.0 : it->second;
}

}  // namespace

// ---- labels and keycaps ----

const std::map<std::string, std::map<std::string, std::string>> ROTULOS = {
    {"xbox", {{"a", "A"}, {"b", "B"}, {"x", "X"}, {"y", "Y"}, {"lb", "LB"}, {"rb", "RB"}, {"lt", "LT"}, {"rt", "RT"}}},
    {"playstation",
     {{"a", "\u2715"}, {"b", "\u25CB"}, {"x", "\u25A1"}, {"y", "\u25B3"}, {"lb", "L1"}, {"rb", "R1"}, {"lt", "L2"},
      {"rt", "R2"}}},
    {"nintendo", {{"a", "B"}, {"b", "A"}, {"x", "Y"}, {"y", "X"}, {"lb", "L"}, {"rb", "R"}, {"lt", "ZL"}, {"rt", "ZR"}}},
};

const std::map<std::string, std::string>& rotulos_da_familia(const std::string& familia) {
    const auto it = ROTULOS.find(familia);
    return it != ROTULOS.end() ? it->second : ROTULOS.at("xbox");
}

QString rotulo_do_botao(const std::string& familia, const std::string& posicao) {
    const auto& t = rotulos_da_familia(familia);
    const auto it = t.find(posicao);
    return it == t.end() ? QString() : q(it->second);
}

QString rotulo_start(const std::string& familia) {
    return familia == "nintendo" ? QStringLiteral("+") : QStringLiteral("START");
}

QString cor_do_botao(const std::string& familia, const std::string& posicao) {
    const auto& todas = cores_por_familia();
    if (const auto f = todas.find(familia); f != todas.end())
        if (const auto c = f->second.find(posicao); c != f->second.end()) return QString::fromLatin1(c->second);
    return QString::fromLatin1(tema::TEXTO_2);
}

QLabel* tecla(const QString& texto) {
    auto* l = new QLabel(texto);
    l->setTextFormat(Qt::PlainText);
    l->setObjectName(QStringLiteral("tecla"));
    l->setAlignment(Qt::AlignCenter);
    l->setMinimumWidth(26);
    return l;
}

namespace detail {

QString prompt_do_passo(const mapeamento::Passo& passo) {
    const std::string chave = "controles.passo_" + passo.alvo;
    const std::string texto = i18n::t(chave);
    return texto == chave ? q(passo.prompt) : q(texto);
}

NavegacaoControle* navegacao() { return NavegacaoControle::atual(); }

std::function<double()>& relogio_conectar() {
    static std::function<double()> r = segundos_monotonicos;
    return r;
}

}  // namespace detail

// ---- DesenhoControle ----

DesenhoControle::DesenhoControle(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(240);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void DesenhoControle::definir(const controles::Estado* estado, const std::optional<std::string>& familia) {
    if (estado) {
        familia_ = estado->familia;
        botoes_ = estado->botoes;
        eixos_ = estado->eixos;
        ativo_ = true;
    } else {
        botoes_.clear();
        eixos_.clear();
        ativo_ = false;
        if (familia) familia_ = *familia;
    }
    repintar_se_mudou();
}

void DesenhoControle::definir_opacidade(double valor) {
    opacidade_ = valor;
    repintar_se_mudou();
}

DesenhoControle::Desenhado DesenhoControle::desenhado() const {
    Desenhado d;
    d.familia = familia_;
    d.botoes = botoes_;
    d.ativo = ativo_;
    d.opacidade = std::clamp(opacidade_, 0.0, 1.0);
    const double px = escala() * devicePixelRatioF() * SUBPIXELS;
    const char* gatilhos[] = {"lefttrigger", "righttrigger"};
    for (std::size_t i = 0; i < 2; ++i) {
        const double nivel = std::clamp(valor_do_eixo(eixos_, gatilhos[i]), 0.0, 1.0);
        d.barras[i] = nivel > NIVEL_MINIMO_BARRA ? 1 + std::lround(nivel * ALTURA_GATILHO * px) : 0;
        d.rotulos_claros[i] = nivel > NIVEL_ROTULO_CLARO;
    }
    const char* alavancas[] = {"leftx", "lefty", "rightx", "righty"};
    for (std::size_t i = 0; i < 4; ++i) {
        const double v = valor_do_eixo(eixos_, alavancas[i]);
        d.chapeus[i] = std::lround(CURSO_CHAPEU * v * px);
        if (std::abs(v) > ZONA_MOVIDO) d.movidos[i / 2] = true;
    }
    return d;
}

void DesenhoControle::repintar_se_mudou() {
    if (!pintado_ || desenhado() != *pintado_) update();
}

double DesenhoControle::escala() const {
    return std::min(width() / LARGURA_DESENHO, height() / ALTURA_DESENHO) * 0.94;
}

QPointF DesenhoControle::origem() const {
    const double s = escala();
    return {(width() - LARGURA_DESENHO * s) / 2.0, (height() - ALTURA_DESENHO * s) / 2.0};
}

void DesenhoControle::paintEvent(QPaintEvent*) {
    pintado_ = desenhado();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setOpacity(std::clamp(opacidade_, 0.0, 1.0));
    const double s = escala();
    if (s <= 0) return;
    p.translate(origem());
    p.scale(s, s);

    const std::string familia = familia_;
    const auto apertado = [&](const char* nome) { return botoes_.contains(nome); };
    const auto eixo = [&](const char* nome) { return valor_do_eixo(eixos_, nome); };
    const QColor borda = cor(tema::BORDA);
    const QColor acento = cor(tema::ACENTO);
    const QColor cartao = cor(tema::CARTAO);
    const QColor fundo = cor(tema::FUNDO);
    const QColor texto = cor(tema::TEXTO);
    const QColor texto2 = cor(tema::TEXTO_2);

    QFont base(QString::fromLatin1(tokens::FONTE));
    base.setWeight(QFont::DemiBold);
    const auto escrever = [&](const QRectF& caixa, const QString& t, double tam, const QColor& c) {
        if (t.isEmpty()) return;
        QFont f = base;
        f.setPointSizeF(tam);
        p.setFont(f);
        p.setPen(c);
        p.setBrush(Qt::NoBrush);
        p.drawText(caixa, Qt::AlignCenter, t);
    };
    const auto forma = [&](const QColor& contorno, double largura, const QBrush& preenchimento) {
        if (largura > 0)
            p.setPen(QPen(contorno, largura));
        else
            p.setPen(Qt::NoPen);
        p.setBrush(preenchimento);
    };

    // Triggers.
    const auto gatilho = [&](const QRectF& r, const char* nome_eixo, const char* posicao) {
        const double nivel = std::clamp(eixo(nome_eixo), 0.0, 1.0);
        forma(borda, 0.4, cartao);
        p.drawRoundedRect(r, 1.5, 1.5);
        if (nivel > NIVEL_MINIMO_BARRA) {
            forma(QColor(), 0, acento);
            const double h = nivel * r.height();
            p.drawRoundedRect(QRectF(r.x(), r.bottom() - h, r.width(), h), 1.5, 1.5);
        }
        escrever(QRectF(r.x() - 3, r.bottom() + 0.5, r.width() + 6, 4), rotulo_do_botao(familia, posicao), 2.2,
                 nivel > NIVEL_ROTULO_CLARO ? texto : texto2);
    };
    gatilho(QRectF(3, 6, 4, ALTURA_GATILHO), "lefttrigger", "lt");
    gatilho(QRectF(93, 6, 4, ALTURA_GATILHO), "righttrigger", "rt");

    // Body.
    // The body and its two grips as one outline, in design units: the same for every paint.
    static const QPainterPath corpo = [] {
        QPainterPath meio;
        meio.addRoundedRect(QRectF(12, 11, 76, 34), 14, 14);
        QPainterPath pega_esquerda;
        pega_esquerda.addEllipse(QRectF(9, 20, 28, 40));
        QPainterPath pega_direita;
        pega_direita.addEllipse(QRectF(63, 20, 28, 40));
        return meio.united(pega_esquerda).united(pega_direita);
    }();
    forma(ativo_ ? acento : borda, 0.6, cor(tema::CARTAO_ALT));
    p.drawPath(corpo);

    // Shoulders.
    const auto ombro = [&](const QRectF& r, const char* botao, const char* posicao) {
        const bool on = apertado(botao);
        forma(borda, 0.4, on ? acento : cartao);
        p.drawRoundedRect(r, 2.5, 2.5);
        escrever(r, rotulo_do_botao(familia, posicao), 2.2, on ? texto : texto2);
    };
    ombro(QRectF(15, 6.5, 20, 5), "leftshoulder", "lb");
    ombro(QRectF(65, 6.5, 20, 5), "rightshoulder", "rb");

    // Sticks and d-pad.
    const auto analogico = [&](QPointF c, const char* ex, const char* ey, const char* clique) {
        forma(borda, 0.5, fundo);
        p.drawEllipse(c, 6.2, 6.2);
        const double x = eixo(ex);
        const double y = eixo(ey);
        const bool movido = std::abs(x) > ZONA_MOVIDO || std::abs(y) > ZONA_MOVIDO;
        forma(movido ? acento : borda, 0.5, apertado(clique) ? acento : cartao);
        p.drawEllipse(c + QPointF(CURSO_CHAPEU * x, CURSO_CHAPEU * y), 3.8, 3.8);
    };
    const auto direcional = [&](QPointF c) {
        constexpr double lado = 3.4;
        const std::pair<const char*, QPointF> bracos[] = {
            {"dpup", {0, -lado}}, {"dpdown", {0, lado}}, {"dpleft", {-lado, 0}}, {"dpright", {lado, 0}}};
        for (const auto& [nome, d] : bracos) {
            forma(borda, 0.4, apertado(nome) ? acento : cartao);
            const QPointF m = c + d;
            p.drawRoundedRect(QRectF(m.x() - lado / 2, m.y() - lado / 2, lado, lado), 0.6, 0.6);
        }
        forma(QColor(), 0, cartao);
        p.drawRect(QRectF(c.x() - lado / 2, c.y() - lado / 2, lado, lado));
    };
    const QPointF cima(27, 23);
    const QPointF baixo(39, 37);
    if (familia == "playstation") {
        direcional(cima);
        analogico(baixo, "leftx", "lefty", "leftstick");
    } else {
        analogico(cima, "leftx", "lefty", "leftstick");
        direcional(baixo);
    }
    analogico(QPointF(61, 37), "rightx", "righty", "rightstick");

    // Face buttons.
    const QPointF centro_face(73, 23);
    const std::pair<const char*, QPointF> faces[] = {
        {"y", {0, -5.6}}, {"a", {0, 5.6}}, {"x", {-5.6, 0}}, {"b", {5.6, 0}}};
    for (const auto& [pos, d] : faces) {
        const bool on = apertado(pos);
        const QColor c = cor(cor_do_botao(familia, pos).toLatin1().constData());
        forma(on ? c : borda, 0.4, on ? c : cartao);
        const QPointF m = centro_face + d;
        p.drawEllipse(m, 2.6, 2.6);
        escrever(QRectF(m.x() - 2.6, m.y() - 2.6, 5.2, 5.2), rotulo_do_botao(familia, pos), 2.3, on ? fundo : c);
    }

    // Back, start and guide.
    forma(borda, 0.4, apertado("back") ? acento : cartao);
    p.drawRoundedRect(QRectF(42, 21, 5, 2.6), 1.3, 1.3);
    forma(borda, 0.4, apertado("start") ? acento : cartao);
    p.drawRoundedRect(QRectF(53, 21, 5, 2.6), 1.3, 1.3);
    forma(borda, 0.4, apertado("guide") ? acento : cartao);
    p.drawEllipse(QPointF(50, 30), 2.4, 2.4);
}

// ---- ChipControle ----

ChipControle::ChipControle(const controles::Controle& controle, std::function<void(std::int32_t)> ao_escolher,
                           QWidget* parent)
    : QWidget(parent), controle_(controle), ao_escolher_(std::move(ao_escolher)) {
    setFixedHeight(58);
    setMinimumWidth(210);
    setMaximumWidth(320);
    setCursor(Qt::PointingHandCursor);
    // A tool tip is read as rich text when it looks like markup: the device's name stays text.
    setToolTip(Qt::convertFromPlainText(q(controle_.nome), Qt::WhiteSpaceNormal));
    setAttribute(Qt::WA_Hover);
    alcance_por_teclado(this, true, 12);
}

QString ChipControle::linha() const {
    return q(controle_.rotulo()) + QStringLiteral("  \u2022  ") +
           (controle_.reconhecido() ? tx("controles.pronto_jogar") : tx("controles.precisa_mapear"));
}

void ChipControle::acionar() {
    if (ao_escolher_) ao_escolher_(controle_.instancia);
}

void ChipControle::definir_selecionado(bool sim) {
    selecionado_ = sim;
    update();
}

void ChipControle::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        e->accept();
        acionar();
        return;
    }
    QWidget::mousePressEvent(e);
}

void ChipControle::enterEvent(QEnterEvent* e) {
    hover = true;
    update();
    QWidget::enterEvent(e);
}

void ChipControle::leaveEvent(QEvent* e) {
    hover = false;
    update();
    QWidget::leaveEvent(e);
}

void ChipControle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const bool destaque = hover || selecionado_;
    p.setPen(QPen(cor(destaque ? tema::BORDA_FORTE : tema::BORDA), 1));
    p.setBrush(cor(destaque ? tema::CARTAO_ALT : tema::CARTAO));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);

    QFont nome_fonte(QString::fromLatin1(tokens::FONTE));
    nome_fonte.setPointSizeF(10);
    nome_fonte.setWeight(QFont::DemiBold);
    p.setFont(nome_fonte);
    p.setPen(cor(tema::TEXTO));
    const int largura_nome = std::max(0, width() - 28);
    const QString nome = QFontMetrics(nome_fonte).elidedText(q(controle_.nome), Qt::ElideRight, largura_nome);
    p.drawText(QRect(14, 9, largura_nome, 20), Qt::AlignLeft | Qt::AlignVCenter, nome);

    QFont linha_fonte(QString::fromLatin1(tokens::FONTE));
    linha_fonte.setPointSizeF(9);
    linha_fonte.setWeight(QFont::Normal);
    p.setFont(linha_fonte);
    const bool pronto = controle_.reconhecido();
    p.setPen(cor(pronto ? tema::SUCESSO : tema::AVISO));
    p.drawText(QRect(14, 31, 12, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("\u25CF"));
    p.setPen(cor(tema::TEXTO_2));
    p.drawText(QRect(28, 31, std::max(0, width() - 40), 16), Qt::AlignLeft | Qt::AlignVCenter, linha());
}

// ---- TelaControles ----

TelaControles::TelaControles(std::function<void()> abrir_menu_roleta, QWidget* parent)
    : Pagina(tx("controles.controles"),
             tem_menu_roleta()
                 ? tx("controles.conecte_controle_aperte_botoes")
                 : tx("controles.conecte_controle_aperte_botoes_2"),
             parent),
      abrir_menu_roleta_(std::move(abrir_menu_roleta)) {
    // Below the header everything scrolls together, so a short window never squeezes the
    // drawing under the card.
    auto* corpo = new QWidget;
    corpo->setObjectName(QStringLiteral("linha"));
    auto* col = new QVBoxLayout(corpo);
    col->setContentsMargins(0, 0, 8, 0);
    col->setSpacing(raiz->spacing());
    raiz->addWidget(rolagem(corpo), 1);

    faixa = new QWidget;
    faixa->setObjectName(QStringLiteral("linha"));
    faixa_layout = new QHBoxLayout(faixa);
    faixa_layout->setContentsMargins(0, 0, 0, 0);
    faixa_layout->setSpacing(10);
    col->addWidget(faixa);

    nota = apoio(so_windows() ? tx("controles.nenhum_controle_conectado_ligue")
                              : tx("controles.nenhum_controle_conectado_ligue_2"));
    col->addWidget(nota);

    desenho = new DesenhoControle;
    col->addWidget(desenho, 1);

    dica = apoio(QString());
    dica->setAlignment(Qt::AlignCenter);
    col->addWidget(dica);

    cartao = new Cartao;
    mensagem = rotulo(QString());
    mensagem->setWordWrap(true);
    botao_mapear = botao(tx("controles.mapear_botoes"), ao_clicar([this] { abrir_mapeamento(); }, true));
    auto* linha_msg = new QHBoxLayout;
    linha_msg->setSpacing(12);
    linha_msg->addWidget(mensagem, 1);
    linha_msg->addWidget(botao_mapear);
    cartao->col->addLayout(linha_msg);
    tecnico = apoio(QString());
    tecnico->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cartao->col->addWidget(tecnico);
    col->addWidget(cartao);

    // Listing starts SDL's controller layer and may write es_input.cfg: at start-up it waits
    // for the first paint (the registration asks for it then) or for the page's first show.
    if (ConstrucaoAdiada::ativa()) {
        nota->hide();
        cartao->hide();
    } else {
        reconstruir();
    }
}

void TelaControles::montar() {
    if (listada_) return;
    if (!controles::sdl_em_carga() && controles::iniciar_aos_passos()) {
        reconstruir();
        return;
    }
    // Opening the library (and the many it pulls in) and starting SDL would hold this turn for
    // tens of milliseconds: the library loads on a worker, SDL starts on this thread (as every
    // SDL call) in two parts on the turns after, and the listing comes on the turn after that.
    if (!espera_carga_) {
        espera_carga_ = new QTimer(this);
        espera_carga_->setInterval(5);
        connect(espera_carga_, &QTimer::timeout, this, [this] {
            try {
                if (!listada_ && (controles::sdl_em_carga() || !controles::iniciar_aos_passos())) return;
                espera_carga_->stop();
                if (!listada_) reconstruir();
            } catch (const std::exception& erro) {
                espera_carga_->stop();
                paths::log(controles::TAG, std::string("lista de controles: ") + erro.what());
            } catch (...) {
                espera_carga_->stop();
                paths::log(controles::TAG, "lista de controles: erro desconhecido");
            }
        });
    }
    espera_carga_->start();
}

void TelaControles::showEvent(QShowEvent* e) {
    try {
        montar();
    } catch (const std::exception& erro) {
        paths::log(controles::TAG, std::string("lista de controles: ") + erro.what());
    } catch (...) {
        paths::log(controles::TAG, "lista de controles: erro desconhecido");
    }
    Pagina::showEvent(e);
}

void TelaControles::conectar(NavegacaoControle* navegacao) {
    if (!navegacao) return;
    connect(navegacao, &NavegacaoControle::estados, this, &TelaControles::ao_estados, Qt::UniqueConnection);
}

const controles::Controle* TelaControles::controle_escolhido() const {
    if (!escolhido_) return nullptr;
    for (const controles::Controle& c : controles_)
        if (c.instancia == *escolhido_) return &c;
    return nullptr;
}

void TelaControles::reconstruir() {
    listada_ = true;
    controles_ = controles::listar();
    listados_.clear();
    for (const controles::Controle& c : controles_) listados_.insert(c.instancia);

    std::vector<controles::Controle> reconhecidos;
    for (const controles::Controle& c : controles_)
        if (c.reconhecido()) reconhecidos.push_back(c);
    if (!reconhecidos.empty()) {
        try {
            controles::garantir_es_input(reconhecidos);
        } catch (const std::exception& e) {
            paths::log(controles::TAG, std::string("es_input na tela de controles: ") + e.what());
        } catch (...) {
            paths::log(controles::TAG, "es_input na tela de controles: erro desconhecido");
        }
    }

    for (ChipControle* chip : chips_) {
        faixa_layout->removeWidget(chip);
        chip->hide();
        chip->deleteLater();
    }
    chips_.clear();
    while (QLayoutItem* item = faixa_layout->takeAt(0)) delete item;
    for (const controles::Controle& c : controles_) {
        auto* chip = new ChipControle(c, [this](std::int32_t i) { escolher(i); });
        faixa_layout->addWidget(chip);
        chips_.push_back(chip);
    }
    faixa_layout->addStretch(1);

    const bool vazio = controles_.empty();
    nota->setVisible(vazio);
    faixa->setVisible(!vazio);
    cartao->setVisible(!vazio);
    dica->setText(vazio ? QString() : tx("controles.aperte_botoes_desenho_acende"));

    if (!controle_escolhido()) {
        if (vazio)
            escolhido_.reset();
        else
            escolhido_ = controles_.front().instancia;
    }
    atualizar_escolha();
}

void TelaControles::atualizar_escolha() {
    for (ChipControle* chip : chips_) chip->definir_selecionado(escolhido_ && chip->controle().instancia == *escolhido_);
    const controles::Controle* c = controle_escolhido();
    desenho->definir(nullptr, c ? std::optional<std::string>(c->familia) : std::nullopt);
    if (!c) return;

    if (c->reconhecido()) {
        mensagem->setText(tx("controles.conhecido", {{"nome", c->nome}}));
        botao_mapear->setText(tx("controles.mapear_novo"));
        botao_mapear->setObjectName(QString());
        botao_mapear->setProperty("tipo", QStringLiteral("secundario"));
    } else {
        mensagem->setText(
            tem_menu_roleta()
                ? tx("controles.este_controle_nao_esta")
                : tx("controles.este_controle_nao_esta_2"));
        botao_mapear->setText(tx("controles.mapear_botoes"));
        botao_mapear->setObjectName(QStringLiteral("primario"));
        botao_mapear->setProperty("tipo", QStringLiteral("primario"));
    }
    repolir(botao_mapear);
    botao_mapear->show();

    int jogador = 1;
    for (const controles::Controle& x : controles_) {
        if (x.instancia == c->instancia) break;
        ++jogador;
    }
    tecnico->setText(tx("controles.guid_botoes_eixos", {{"guid", c->guid_es()},
                                                         {"botoes", c->botoes},
                                                         {"eixos", c->eixos},
                                                         {"direcionais", c->direcionais},
                                                         {"jogador", jogador}}));
}

void TelaControles::escolher(std::int32_t instancia) {
    if (escolhido_ && *escolhido_ == instancia) return;
    escolhido_ = instancia;
    atualizar_escolha();
}

void TelaControles::abrir_mapeamento() {
    const controles::Controle* c = controle_escolhido();
    if (!c) return;
    auto* d = new DialogoMapear(this, *c, [pagina = QPointer<TelaControles>(this)] {
        if (pagina) pagina->reconstruir();
    });
    d->abrir();
}

void TelaControles::ao_estados(const std::vector<controles::Estado>& lista) {
    if (!isVisible()) return;
    std::set<std::int32_t> presentes;
    for (const controles::Estado& e : lista) presentes.insert(e.instancia);
    if (presentes != listados_) {
        reconstruir();
        return;
    }

    std::optional<std::int32_t> tocado;
    for (const controles::Estado& e : lista) {
        bool mexeu = !e.botoes.empty() || !e.brutos.empty();
        for (const auto& [nome, valor] : e.eixos) mexeu = mexeu || std::abs(valor) > 0.5;
        if (mexeu) tocado = e.instancia;
    }
    if (tocado && tocado != escolhido_) {
        escolhido_ = tocado;
        atualizar_escolha();
    }

    const controles::Estado* estado = nullptr;
    for (const controles::Estado& e : lista)
        if (escolhido_ && e.instancia == *escolhido_) estado = &e;
    desenho->definir(estado);

    QString texto = controles_.empty() ? QString() : tx("controles.aperte_botoes_desenho_acende");
    if (estado && !estado->brutos.empty()) {
        QStringList indices;
        for (int b : estado->brutos) indices << QString::number(b);
        texto = tx("controles.botoes_lidos", {{"lista", indices.join(QStringLiteral(", ")).toStdString()}});
    }
    if (dica->text() != texto) dica->setText(texto);
}

// ---- DialogoMapear ----

DialogoMapear::DialogoMapear(QWidget* pai, const controles::Controle& controle, std::function<void()> ao_salvar)
    : Sobreposicao(pai, 520), controle_(controle), ao_salvar_(std::move(ao_salvar)) {
    cabecalho(tx("controles.mapear_controle"), q(controle_.nome), tx("controles.aperte_cada_botao_quando"));
    QVBoxLayout* v = corpo();
    contador = apoio(QString());
    contador->setAlignment(Qt::AlignCenter);
    prompt = titulo_secao(QString());
    prompt->setAlignment(Qt::AlignCenter);
    prompt->setWordWrap(true);
    barra = barra_progresso();
    barra->setRange(0, static_cast<int>(mapeamento::PASSOS.size()));
    retorno = apoio(QString());
    retorno->setAlignment(Qt::AlignCenter);
    v->addWidget(contador);
    v->addWidget(prompt);
    v->addWidget(barra);
    v->addWidget(retorno);

    btn_cancelar = botao(tx("common.cancel"), ao_clicar([this] { fechar(); }));
    btn_voltar = botao(tx("controles.voltar_passo"), ao_clicar([this] { voltar_passo(); }));
    btn_nao_tenho = botao(tx("controles.nao_tenho_esse"), ao_clicar([this] { nao_tenho(); }));
    btn_salvar = botao(tx("controles.salvar"), ao_clicar([this] { salvar(); }, true));
    rodape({btn_cancelar, btn_voltar, btn_nao_tenho, btn_salvar});
    // Four buttons in a 520 px card: a little less air between them, so that no text is cut.
    if (QLayoutItem* ultimo = col->itemAt(col->count() - 1); ultimo && ultimo->widget() && ultimo->widget()->layout()) {
        ultimo->widget()->layout()->setSpacing(4);
        ultimo->widget()->layout()->setContentsMargins(16, 14, 16, 14);
    }

    leitura = [this](const std::string& tipo) -> std::optional<mapeamento::Entrada> {
        if (!captura_) return std::nullopt;
        return captura_->ler(tipo);
    };

    timer_.setInterval(INTERVALO_MS);
    connect(&timer_, &QTimer::timeout, this, &DialogoMapear::ler_uma_vez);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &DialogoMapear::mudou_estado_da_aplicacao);
    connect(this, &Sobreposicao::fechada, this, [this] { timer_.stop(); });

    captura_.emplace(controle_.instancia);
    try {
        captura_->calibrar();
    } catch (const std::exception& e) {
        paths::log(controles::TAG, std::string("mapeamento: calibragem falhou: ") + e.what());
    } catch (...) {
        paths::log(controles::TAG, "mapeamento: calibragem falhou");
    }
    timer_.start();
    mostrar_passo();
}

void DialogoMapear::mostrar_passo() {
    const int total = static_cast<int>(mapeamento::PASSOS.size());
    barra->setValue(passo_);
    btn_salvar->setEnabled(mapeamento::faltando(mapa_).empty());
    btn_voltar->setEnabled(passo_ > 0);
    if (passo_ >= total) {
        timer_.stop();
        contador->setText(tx("controles.mapeados", {{"feitos", mapa_.size()}, {"total", total}}));
        prompt->setText(mapeamento::faltando(mapa_).empty()
                            ? tx("controles.pronto_salve_usar_controle")
                            : tx("controles.faltam_botoes_principais_volte"));
        btn_nao_tenho->hide();
        return;
    }
    const mapeamento::Passo& p = mapeamento::PASSOS[static_cast<std::size_t>(passo_)];
    QString c = tx("controles.passo", {{"passo", passo_ + 1}, {"total", total}});
    if (!p.obrigatorio) c += QStringLiteral("  \u2022  ") + tx("controles.opcional");
    contador->setText(c);
    prompt->setText(tx("controles.aperte", {{"alvo", detail::prompt_do_passo(p).toStdString()}}));
    btn_nao_tenho->setVisible(!p.obrigatorio);
    const bool ativo = QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (!timer_.isActive() && ativo) timer_.start();
}

void DialogoMapear::avancar() {
    ++passo_;
    mostrar_passo();
}

bool DialogoMapear::reencontrar_controle() {
    try {
        if (controles::ler_cru(controle_.instancia)) return true;
    } catch (...) {
    }
    // Not present under its old id: look the device up again, about twice a second.
    if (espera_procura_ > 0) {
        --espera_procura_;
        return false;
    }
    espera_procura_ = 15;
    for (const controles::Controle& c : controles::listar()) {
        if (c.guid == controle_.guid && c.nome == controle_.nome) {
            controle_ = c;
            // A device just opened reads its axes at zero until SDL updates it: the rest
            // position is taken a few ticks later.
            captura_.emplace(c.instancia);
            calibrar_em_ = 4;
            return true;
        }
    }
    return false;
}

void DialogoMapear::ler_uma_vez() {
    if (!capturando()) {
        timer_.stop();
        return;
    }
    if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
    if (procurar_) {
        if (!reencontrar_controle()) return;
        procurar_ = false;
    }
    if (calibrar_em_ > 0) {
        if (--calibrar_em_ > 0) return;
        try {
            if (captura_) captura_->calibrar();
        } catch (...) {
        }
        return;
    }
    const mapeamento::Passo& p = mapeamento::PASSOS[static_cast<std::size_t>(passo_)];
    std::optional<mapeamento::Entrada> entrada;
    try {
        entrada = leitura ? leitura(p.tipo) : std::nullopt;
        falhas_ = 0;
    } catch (...) {
        ++falhas_;
    }
    if (falhas_ > FALHAS_AVISO) {
        retorno->setText(tx("controles.nao_estou_lendo_controle"));
        return;
    }
    if (!entrada) return;

    if (p.tipo != "eixo") {
        for (const auto& [alvo, outra] : mapa_) {
            if (alvo != p.alvo && outra == *entrada) {
                retorno->setText(tx("controles.esse_ja_ficou", {{"entrada", entrada->descrever()}, {"alvo", alvo}}));
                return;
            }
        }
    }
    const auto it = std::find_if(mapa_.begin(), mapa_.end(), [&](const auto& par) { return par.first == p.alvo; });
    if (it != mapa_.end())
        it->second = *entrada;
    else
        mapa_.emplace_back(p.alvo, *entrada);
    retorno->setText(q(p.alvo) + QStringLiteral(": ") + q(entrada->descrever()));
    avancar();
}

void DialogoMapear::nao_tenho() {
    if (!capturando()) return;
    const mapeamento::Passo& p = mapeamento::PASSOS[static_cast<std::size_t>(passo_)];
    if (p.obrigatorio) return;
    std::erase_if(mapa_, [&](const auto& par) { return par.first == p.alvo; });
    retorno->setText(tx("controles.ficou_sem_mapear", {{"alvo", p.alvo}}));
    avancar();
}

void DialogoMapear::voltar_passo() {
    if (passo_ <= 0) return;
    --passo_;
    const std::string& alvo = mapeamento::PASSOS[static_cast<std::size_t>(passo_)].alvo;
    std::erase_if(mapa_, [&](const auto& par) { return par.first == alvo; });
    retorno->clear();
    btn_nao_tenho->show();
    mostrar_passo();
}

void DialogoMapear::salvar() {
    try {
        mapeamento::salvar(controle_, mapa_);
    } catch (const std::exception& e) {
        retorno->setText(tx("controles.nao_salvou", {{"erro", para_o_jogador(e)}}));
        return;
    } catch (...) {
        retorno->setText(tx("controles.nao_deu_salvar_erro"));
        return;
    }
    std::function<void()> depois = std::move(ao_salvar_);
    ao_salvar_ = nullptr;
    timer_.stop();
    fechar();
    if (depois) depois();
}

bool DialogoMapear::ao_botao_controle(const QString& botao) {
    if (capturando()) return true;
    return Sobreposicao::ao_botao_controle(botao);
}

void DialogoMapear::mudou_estado_da_aplicacao(Qt::ApplicationState estado) {
    if (estado != Qt::ApplicationActive) {
        // The navigation lets go of the controllers now; reading here would start SDL again
        // behind the program in front.
        timer_.stop();
        return;
    }
    if (!capturando() || !isVisible()) return;
    procurar_ = true;
    espera_procura_ = 0;
    if (!timer_.isActive()) timer_.start();
}

// ---- Girando ----

Girando::Girando(const QColor& cor_, int tam, QWidget* parent) : QWidget(parent), cor_(cor_) {
    setFixedSize(tam, tam);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angulo_ = ((angulo_ - 8) % 360 + 360) % 360;
        update();
    });
    timer_.start();
}

void Girando::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen caneta(cor_, 2);
    caneta.setCapStyle(Qt::RoundCap);
    p.setPen(caneta);
    p.setBrush(Qt::NoBrush);
    const int lado = std::min(width(), height());
    const QRectF r(2, 2, lado - 4, lado - 4);
    p.drawArc(r, angulo_ * 16, 270 * 16);
}

// ---- DialogoConectarControle ----

DialogoConectarControle::DialogoConectarControle(QWidget* pai, const QString& nome_jogo, const QString& sub,
                                                 std::function<void()> ao_jogar, const QString& verbo)
    : Sobreposicao(pai, 520), ao_jogar_(std::move(ao_jogar)), baixar_(verbo == u"baixar") {
    cabecalho(tx("controles.conecte_controle"), nome_jogo, sub);
    QVBoxLayout* v = corpo();

    // The badge: a pill that the stylesheet draws by its name (seloAviso / seloOk).
    selo = new QLabel;
    selo->setObjectName(QStringLiteral("seloAviso"));
    auto* selo_layout = new QHBoxLayout(selo);
    selo_layout->setContentsMargins(12, 6, 12, 6);
    selo_layout->setSpacing(8);
    selo_layout->setSizeConstraint(QLayout::SetFixedSize);
    girando = new Girando(cor(tema::AVISO), 14);
    marca_ok = new QLabel(QStringLiteral("\u2713"));
    marca_ok->setTextFormat(Qt::PlainText);
    texto_selo = new QLabel;
    texto_selo->setTextFormat(Qt::PlainText);
    selo_layout->addWidget(girando);
    selo_layout->addWidget(marca_ok);
    selo_layout->addWidget(texto_selo);
    auto* linha_selo = new QHBoxLayout;
    linha_selo->addStretch(1);
    linha_selo->addWidget(selo);
    linha_selo->addStretch(1);
    v->addLayout(linha_selo);

    desenho = new DesenhoControle;
    desenho->setMinimumHeight(220);
    desenho->definir_opacidade(OPACIDADE_ESPERANDO);
    v->addWidget(desenho);

    titulo_linha = new QLabel(tx("controles.conecte_seu_controle_aperte"));
    titulo_linha->setTextFormat(Qt::PlainText);
    titulo_linha->setObjectName(QStringLiteral("secao"));
    titulo_linha->setAlignment(Qt::AlignCenter);
    titulo_linha->setWordWrap(true);
    v->addWidget(titulo_linha);

    explicacao = apoio(QString());
    explicacao->setAlignment(Qt::AlignCenter);
    v->addWidget(explicacao);

    dicas = new QWidget;
    dicas->setObjectName(QStringLiteral("linha"));
    auto* h = new QHBoxLayout(dicas);
    h->setContentsMargins(0, 4, 0, 0);
    h->setSpacing(6);
    const auto texto_apoio = [](const QString& t) {
        QLabel* l = apoio(t);
        l->setWordWrap(false);
        return l;
    };
    tecla_start = tecla(QStringLiteral("START"));
    tecla_confirmar = tecla(QStringLiteral("A"));
    tecla_voltar = tecla(QStringLiteral("B"));
    texto_para = texto_apoio(baixar_ ? tx("controles.baixar") : tx("controles.jogar"));
    h->addStretch(1);
    h->addWidget(tecla_start);
    h->addWidget(texto_apoio(QStringLiteral("ou")));
    h->addWidget(tecla_confirmar);
    h->addWidget(texto_para);
    h->addWidget(texto_apoio(QStringLiteral("   \u2022   ")));
    h->addWidget(tecla_voltar);
    h->addWidget(texto_apoio(tx("controles.voltar")));
    h->addStretch(1);
    v->addWidget(dicas);

    btn_cancelar = botao(tx("common.cancel"), ao_clicar([this] { fechar(); }));
    btn_sem_controle = botao(baixar_ ? tx("controles.baixar_sem_controle") : tx("controles.jogar_sem_controle"),
                             ao_clicar([this] { continuar(); }));
    btn_principal = botao(baixar_ ? tx("controles.botao_baixar") : tx("controles.botao_jogar"),
                          ao_clicar([this] { continuar(); }, true));
    rodape({btn_cancelar, btn_sem_controle, btn_principal});

    definir_conectado(false, std::nullopt);
    aplicar_estados(controles::ler_estados());
    if (NavegacaoControle* nav = detail::navegacao())
        ligacao_ = connect(nav, &NavegacaoControle::estados, this, &DialogoConectarControle::aplicar_estados);
    connect(this, &Sobreposicao::fechada, this, &DialogoConectarControle::desligar);
}

void DialogoConectarControle::desligar() {
    if (ligacao_) QObject::disconnect(ligacao_);
    ligacao_ = {};
}

void DialogoConectarControle::aplicar_estados(const std::vector<controles::Estado>& lista) {
    const controles::Estado* primeiro = lista.empty() ? nullptr : &lista.front();
    definir_conectado(primeiro != nullptr,
                      primeiro ? std::optional<std::string>(primeiro->familia) : std::nullopt);
    desenho->definir(primeiro, familia_);
}

void DialogoConectarControle::definir_conectado(bool sim, const std::optional<std::string>& familia) {
    if (conectado_ && *conectado_ == sim && (!familia || *familia == familia_)) return;
    if (sim && conectado_ != true) conectado_em_ = detail::relogio_conectar()();
    conectado_ = sim;
    if (familia) familia_ = *familia;

    tecla_confirmar->setText(rotulo_do_botao(familia_, "a"));
    tecla_voltar->setText(rotulo_do_botao(familia_, "b"));
    tecla_start->setText(rotulo_start(familia_));
    dicas->setVisible(sim);

    selo->setObjectName(sim ? QStringLiteral("seloOk") : QStringLiteral("seloAviso"));
    repolir(selo);
    tom(marca_ok, sim ? QStringLiteral("ok") : QStringLiteral("aviso"));
    tom(texto_selo, sim ? QStringLiteral("ok") : QStringLiteral("aviso"));
    girando->setVisible(!sim);
    marca_ok->setVisible(sim);
    if (sim) {
        QString nome = tx("controles.controle");
        if (familia_ == "xbox") nome = tx("controles.controle_xbox");
        if (familia_ == "playstation") nome = tx("controles.controle_playstation");
        if (familia_ == "nintendo") nome = tx("controles.controle_nintendo");
        texto_selo->setText(tx("controles.conectado", {{"nome", nome.toStdString()}}));
    } else {
        texto_selo->setText(tx("controles.aguardando_controle"));
    }

    titulo_linha->setVisible(!sim);
    if (sim) {
        explicacao->setText(baixar_ ? tx("controles.tudo_certo_durante_download")
                                    : tx("controles.tudo_certo_aperte_botoes"));
    } else {
        explicacao->setText(tx("controles.ligue_o_controle",
                               {{"sistema", i18n::t(so_windows() ? "controles.sistema_windows" : "controles.sistema_outro")}}));
    }

    btn_principal->setEnabled(sim);
    btn_sem_controle->setVisible(!sim);

    if (animacao_) animacao_->stop();
    auto* anim = new QPropertyAnimation(desenho, "opacidade", this);
    anim->setDuration(tokens::DURACAO_LENTA);
    anim->setStartValue(desenho->opacidade());
    anim->setEndValue(sim ? 1.0 : OPACIDADE_ESPERANDO);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    animacao_ = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
}

bool DialogoConectarControle::ao_botao_controle(const QString& botao) {
    if (botao != u"start" && botao != u"a") return false;
    if (conectado_ == true && detail::relogio_conectar()() - conectado_em_ >= ESPERA_APOS_CONECTAR) continuar();
    return true;
}

void DialogoConectarControle::continuar() {
    std::function<void()> f = std::move(ao_jogar_);
    ao_jogar_ = nullptr;
    fechar();
    if (f) f();
}

}  // namespace tavix::ui
