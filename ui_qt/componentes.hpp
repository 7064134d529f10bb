#pragma once
// Painting functions of the library's painted cards: covers in 3:4 with a radius and a bottom
// scrim, decoded once at display size and cached; the no-art cover with the brand mark; the
// gradient call-to-action pill; small badges; text cut or wrapped to a width. Every painting
// function leaves the painter's state as it found it. GUI thread only (the cache has no lock);
// nothing raises: a missing or broken cover paints the no-art cover.
//
// Also the library's widgets: six painted ones (Hero, LinhaDownload, TituloSecao,
// CartaoColecao, CartaoJogo, LinhaSistema), each drawn in one pass with no child widgets, and
// Grade, the grid whose column count follows its width. The painted items follow the
// controller navigation's contract (Q_INVOKABLE acionar, navegavel, menu_por_controle; the
// selection through Pintavel::hover). Outside texts are painted, or shown as plain text in
// tooltips. GUI thread only; no slot or event handler raises.
#include <QFont>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <optional>
#include <utility>

#include "ui_qt/widgets.hpp"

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

// ---- Library widgets ----

// The 212 px "continue playing" card with a big play button. Focus by Tab only.
class Hero : public QWidget, public Pintavel {
    Q_OBJECT
public:
    explicit Hero(QWidget* parent = nullptr);
    void definir(const QString& titulo, const QString& meta, const QString& arte,
                 const QString& marca = {}, const QString& texto_botao = {});  // empty: "Continue jogando", "Jogar"
    Q_INVOKABLE void acionar();

    QString titulo() const { return titulo_; }
    QString meta() const { return meta_; }
    QString marca() const { return marca_; }
    QString texto_botao() const { return texto_botao_; }
    std::optional<QString> arte() const { return arte_; }
    // The title's pixel size as painted at the current width.
    int tamanho_titulo() const;
    // The meta line as painted at the current width: wrapped over the room left above the
    // button, the last line elided only when even that room is too small.
    QStringList linhas_meta() const;

signals:
    void clicado();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    // Where the text goes at the current size: the column, the title's lines and the meta's.
    struct Disposicao {
        QRect capa, botao;
        int x = 0, largura = 0;
        QStringList titulo;
        int fim_titulo = 0;  // y below the title's last line
        QStringList meta;
    };
    Disposicao dispor() const;

    QString titulo_, meta_, marca_, texto_botao_;
    std::optional<QString> arte_;
};

// A 72 px row of the downloads list: cover, name, meta line, thin progress bar, and either
// the status or the pause and cancel icons. `dados` (invalid for none) comes back in jogar.
class LinhaDownload : public QWidget, public Pintavel {
    Q_OBJECT
public:
    LinhaDownload(const QString& nome, const QString& sistema, const QString& tamanho, const QString& status,
                  const QString& arte = {}, std::optional<double> progresso = std::nullopt,
                  QWidget* parent = nullptr, const QVariant& dados = {}, const QString& detalhe = {},
                  bool acoes = false, bool pausado = false);
    void atualizar(const QString& status, std::optional<double> progresso, const QString& detalhe = {},
                   bool pausado = false);
    // Reachable by Tab and the controller when it can be played or has its two actions.
    Q_INVOKABLE bool navegavel() const { return jogavel() || acoes_; }
    // Plays a playable row; on a row with actions, pauses or resumes (Enter, Space, A).
    Q_INVOKABLE void acionar();
    // Cancels on a row with actions (Delete, the controller's X).
    Q_INVOKABLE void menu_por_controle();

    bool jogavel() const;
    QString status() const { return status_; }
    bool pausado() const { return pausado_; }
    // The icon buttons' rectangles (empty without actions).
    QRect botao_pausa() const;
    QRect botao_cancelar() const;
    // The status colour (a token value) for a status text.
    static QString cor_do_status(const QString& status);

signals:
    void jogar(const QVariant& dados);
    void pausar();
    void cancelar();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    void atualizar_cursor();
    QString nome_, sistema_, tamanho_, status_, detalhe_;
    std::optional<QString> arte_;
    std::optional<double> progresso_;
    QVariant dados_;
    bool acoes_, pausado_;
    std::optional<QPoint> ponteiro_;
};

// A 30 px section title.
class TituloSecao : public QWidget {
    Q_OBJECT
public:
    explicit TituloSecao(const QString& texto, QWidget* parent = nullptr);
    QString texto() const { return texto_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString texto_;
};

// A collection card with an install button (or "Instalada").
class CartaoColecao : public QWidget, public Pintavel {
    Q_OBJECT
public:
    CartaoColecao(const QString& marca_id, const QString& titulo, const QString& consoles, const QString& tamanho,
                  bool instalada, QWidget* parent = nullptr);
    Q_INVOKABLE void acionar();
    QRect botao() const;
    bool instalada() const { return instalada_; }
    QString titulo() const { return titulo_; }
    QString consoles() const { return consoles_; }
    QString tamanho() const { return tamanho_; }
    // No install can start (no server): `motivo` replaces the install button and the size,
    // and neither a click nor the controller asks for the install.
    void definir_indisponivel(const QString& motivo);
    QString indisponivel() const { return indisponivel_; }

    QString marca_id;

signals:
    void instalar(const QString& marca_id);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    QString titulo_, consoles_, tamanho_;
    bool instalada_;
    bool sobre_botao_ = false;
    QString indisponivel_;
};

// The library's cover card with its item menu. A card without data neither plays nor has a
// menu. `estado` is a badge (text, kind of desenhar_badge).
class CartaoJogo : public QWidget, public Pintavel {
    Q_OBJECT
public:
    static constexpr int ALTURA_TEXTO = 74;

    CartaoJogo(const QString& nome, const QString& sistema, const QString& tamanho, const QString& arte = {},
               QWidget* parent = nullptr, const QVariant& dados = {}, bool traducao = false,
               const std::optional<std::pair<QString, QString>>& estado = std::nullopt);
    // The card's height for a width: the 3:4 cover plus the text under it.
    static int altura(int largura);
    Q_INVOKABLE int altura_para(int largura) const { return altura(largura); }
    QString nome() const { return nome_; }
    Q_INVOKABLE void acionar();
    Q_INVOKABLE void menu_por_controle();

    bool tem_dados() const { return dados_.isValid(); }
    // The menu corner's 32 x 32 square.
    QRect canto_menu() const;
    // Whether the last painting cut the name.
    bool nome_cortado() const { return cortado_; }
    // Opens the item menu at a global point (nothing without data).
    void abrir_menu(const QPoint& global);

signals:
    void jogar(const QVariant& dados);
    void abrir_pasta(const QVariant& dados);
    void excluir(const QVariant& dados);
    void traduzir(const QVariant& dados);

protected:
    void paintEvent(QPaintEvent*) override;
    bool event(QEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    QString nome_, sistema_, tamanho_;
    std::optional<QString> arte_;
    QVariant dados_;
    bool traducao_;
    std::optional<std::pair<QString, QString>> estado_;
    bool cortado_ = false;
    bool sobre_canto_ = false;
};

// A 60 px system row with an update button. States: "" (Atualizar), "atualizando", "ok",
// "erro"; any other key reads as "".
class LinhaSistema : public QWidget, public Pintavel {
    Q_OBJECT
public:
    LinhaSistema(const QString& sistema, const QString& titulo, int jogos, QWidget* parent = nullptr);
    void definir_estado(const QString& estado, std::optional<int> jogos = std::nullopt);
    Q_INVOKABLE void acionar();
    QRect botao() const;
    QString estado() const { return estado_; }
    // "1.234 jogos".
    static QString texto_contagem(int jogos);

    QString sistema;

signals:
    void atualizar(const QString& sistema);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    QString titulo_;
    int jogos_;
    QString estado_;
    bool sobre_botao_ = false;
};

// A grid whose column count follows its width; arrow keys, Home and End move the focus between
// its items. Items are deleted with deleteLater (an item's own signal may refill the grid).
class Grade : public QWidget {
    Q_OBJECT
public:
    explicit Grade(int largura_min = tokens::CAPA_LARGURA_MIN, int espaco = tokens::GAP_GRADE, int max_colunas = 8,
                   QWidget* parent = nullptr);
    ~Grade() override;
    // Replaces the items (the old ones left out are deleted later; one given again stays as it
    // is). While the grid is held, the new
    // list waits and the items on screen stay: the last list given is put in place when the
    // last hold ends.
    void definir(const QList<QWidget*>& itens);
    // Puts `novos` after the items in place, as definir(itens() + novos) would, but sets up and
    // shows only the new ones: the items already there are not shown again.
    void acrescentar(const QList<QWidget*>& novos);
    QList<QWidget*> itens() const { return itens_; }
    int colunas() const { return colunas_; }

    // Held while an item runs a nested event loop (its menu, or a box its action opened): a
    // refill then must not delete that item under its own feet.
    void segurar() { ++seguras_; }
    void soltar();
    bool segurada() const { return seguras_ > 0; }
    bool tem_pendente() const { return pendentes_.has_value(); }
    // An item whose property of this name is true is only hidden when a new list leaves it
    // out: it stays the grid's child, and its owner reuses it or deletes it.
    static constexpr const char* GUARDAR = "grade_guardar";

protected:
    int quantas_colunas(int largura) const;
    virtual void reposicionar();
    void resizeEvent(QResizeEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

    QList<QWidget*> itens_;
    int largura_min_;
    int espaco_;
    int max_colunas_;
    int colunas_ = 0;

private:
    void descartar_pendentes();
    int seguras_ = 0;
    std::optional<QList<QPointer<QWidget>>> pendentes_;  // parentless until put in place
};

// Holds the grid that is `item`'s parent (if any) for its lifetime.
class SeguraGrade {
public:
    explicit SeguraGrade(QWidget* item);
    ~SeguraGrade();
    SeguraGrade(const SeguraGrade&) = delete;
    SeguraGrade& operator=(const SeguraGrade&) = delete;

private:
    QPointer<Grade> grade_;
};

namespace detail {
// The size last asked of the image reader (empty when decoded whole) and the decode count.
QSize ultimo_tamanho_pedido();
int decodificacoes();
int capas_em_cache();
}  // namespace detail

}  // namespace tavix::ui
