#pragma once
// Shared pieces of the launcher's screens: painting helpers (token colours, the CTA gradient,
// the focus ring, the hover transition), factories of cards, labels, buttons and containers,
// the background task and the toast (widgets_tarefa.hpp) and the composite widgets
// (widgets_compostos.hpp). No visual value lives here: everything comes from the tokens or the
// stylesheet's object names. Labels made here show plain text (names and messages from outside
// must never be read as markup). GUI thread only, except Tarefa::relatar. Nothing raises.
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QLinearGradient>
#include <QObject>
#include <QString>

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "ui_qt/theme/tokens.hpp"

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPainter;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;
class QWidget;
class QFocusEvent;

namespace tavix::ui {

// ---- Painting ----

// A token colour ("#RRGGBB" or "rgba(r,g,b,a)") as a QColor.
QColor qcor(const QString& valor);

// A linear gradient from (x0, y0) to (x1, y1), the i-th of n colours at i / (n - 1).
QLinearGradient gradiente_cta(qreal x0, qreal y0, qreal x1, qreal y1,
                              std::span<const char* const> cores = tokens::CTA);

// The 3 px focus ring, wholly inside `rect`; the painter's state is left as it was.
void desenhar_anel_foco(QPainter& p, const QRectF& rect, qreal raio);

// The hover transition of one painted widget (a child of it): an intensity from 0 to 1 that
// eases over 150 ms and repaints the widget at each step.
class Hover : public QObject {
    Q_OBJECT
public:
    explicit Hover(QWidget* widget);
    void ir(bool ligado);
    bool rodando() const;
    double valor() const { return valor_; }
    QVariantAnimation* animacao() const { return anim_; }

private:
    QWidget* widget_;
    double valor_ = 0.0;
    QVariantAnimation* anim_;
};

// Fields every painted widget carries. The controller navigation sets `hover` (without the
// animation) on the widget it selects.
class Pintavel {
public:
    virtual ~Pintavel() = default;
    bool hover = false;          // pointer over it, or selected by the controller
    Hover* hv = nullptr;         // its hover transition, when it has one
    bool foco_teclado = false;   // focus gained other than by a mouse click

protected:
    // Call from focusInEvent / focusOutEvent.
    void anotar_foco(const QFocusEvent* e, bool entrou);
};

// 0.0 to 1.0: how much of the hover look to paint. A widget that is not Pintavel reads 0.
double intensidade_hover(const QWidget* w);
// Whether to show the focus ring: keyboard or program focus, or the controller's selection
// while the pointer is elsewhere; never for focus taken by a click.
bool foco_visivel(const QWidget* w);

// Makes a painted item a Tab stop: Enter and Space run its acionar(), Delete and the Menu key
// its menu_por_controle() when it has one, and focus from the keyboard sets foco_teclado.
// With `anel`, a focus ring of radius `raio` shows over the item while it has that focus, for
// items that do not paint one themselves.
void alcance_por_teclado(QWidget* w, bool anel, qreal raio = 12);

// ---- Cards and labels ----

// A card: object name cartaoDestaque, cartaoGrande or cartao; content goes into `col`.
class Cartao : public QFrame {
    Q_OBJECT
public:
    explicit Cartao(bool destaque = false, QWidget* parent = nullptr, bool grande = false);
    QVBoxLayout* col;
};

QLabel* titulo(const QString& texto);
QLabel* titulo_secao(const QString& texto);
QLabel* subtitulo(const QString& texto);
QLabel* rotulo(const QString& texto);
QLabel* apoio(const QString& texto);
// Sets the label's `tom` ("apoio", "normal", "suave", "ok", "aviso", "erro", "destaque") and
// re-polishes it so the colour applies at once.
void tom(QLabel* lb, const QString& nome);
QLabel* simbolo(const QString& nome, const QString& cor = tokens::TEXTO_3, int tam = 20);
QFrame* separador();
// Sentence case for headings written in capitals: "DOWNLOAD E INSTALAÇÃO" -> "Download e
// instalação". Only when the text has letters, none lower case, and more than 3 code points.
QString frase(const QString& texto);
// A section heading block: title, optional description, a hairline.
QWidget* secao(const QString& texto, const QString& descricao = {});
// The first `n` code points of a text (a pair of UTF-16 surrogates counts once).
QString primeiros_pontos(const QString& texto, qsizetype n);

// ---- Buttons and fields ----

struct OpcoesBotao {
    bool primario = false;
    std::function<void()> ao_clicar;
    std::optional<int> largura;
    std::optional<QString> icone;
    std::optional<QString> tipo;  // primario, secundario (default), ghost, destrutivo
};

// Options of a button that only does something on click: primary or not, an optional icon.
OpcoesBotao opcoes_de_botao(std::function<void()> ao_clicar, bool primario = false, const QString& icone = {});

// A push button; a leading glyph of the text ("⬇  Baixar") becomes a Lucide icon.
QPushButton* botao(const QString& texto, const OpcoesBotao& opcoes = {});
// Puts a two-state icon of the kind's colours on a button; an empty name removes the icon.
void aplicar_icone(QAbstractButton* b, const QString& nome, const QString& tipo = QStringLiteral("secundario"),
                   int tam = tokens::ICONE_BOTAO);
// Changes a button's text, turning a leading glyph into an icon.
void definir_texto(QAbstractButton* b, const QString& texto);
QPushButton* botao_icone(const QString& nome, const QString& dica, std::function<void()> ao_clicar = {},
                         int tam = 18);
QPushButton* chip(const QString& texto, bool marcado = false);
QLineEdit* campo_busca(const QString& dica = {});  // empty: "Buscar"

// ---- Containers ----

// A row: a null entry adds a stretch, a widget is added; the entry at position `estica` gets
// stretch 1.
QWidget* linha(std::initializer_list<QWidget*> itens, int espaco = 8, int estica = -1);
QScrollArea* rolagem(QWidget* conteudo);
QProgressBar* barra_progresso();

// ---- Choices ----

// A combo box whose popup list is made when first opened. Under the application's style sheet
// every re-parenting and every polish sends style, font and palette changes, and QComboBox
// answers each one by making its popup list (a list view with scroll bars, polished in turn):
// most of the cost of a page with many combos. Until the popup is first opened these changes
// only refresh the size hint; showPopup hands them to the list it makes.
class ComboListaTardia : public QComboBox {
public:
    explicit ComboListaTardia(QWidget* parent = nullptr) : QComboBox(parent) {}
    void showPopup() override;
    // The popup list was made.
    bool tem_popup() const;

protected:
    void changeEvent(QEvent* e) override;
};

namespace detail {
// The leading glyph's icon alias (empty when none) and the rest of the text.
std::pair<QString, QString> separar_glifo(const QString& texto);
}  // namespace detail

}  // namespace tavix::ui

#include "ui_qt/widgets_compostos.hpp"
#include "ui_qt/widgets_tarefa.hpp"
