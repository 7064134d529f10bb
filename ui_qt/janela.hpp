#pragma once
// The launcher's one main window: a frameless window with its own title bar, a 232 px sidebar
// (logo, one item per section, a footer with the server state and the version) and the page
// stack where every page lives. The window is also the page registry: pages are registered
// under their section keys, and every other part switches pages (`mostrar`), finds a page
// (`telas`) or sets the unread counter (`definir_contador`) through it. `Pagina` is the base of
// every page; `PontoStatus` is the footer's dot.
//
// The controller navigation reaches `botao_da_secao_atual` and `secao_vizinha` through Qt's
// meta-object system (they are Q_INVOKABLE), so neither module includes the other.
//
// GUI thread only; nothing here raises.
#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui_qt/theme/tokens.hpp"

class QButtonGroup;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tavix::ui {

class ItemNavegacao;

// One row of the section table: key, icon alias and the text key of its sidebar label.
struct Secao {
    const char* chave;
    const char* icone;
    const char* rotulo;
};

// Sidebar order, and the order of LB/RB section switching.
inline constexpr std::array<Secao, 12> SECOES{{
    {"inicio", "inicio", "secao.inicio"},
    {"jogos", "jogos", "secao.jogos"},
    {"catalogo", "download", "secao.catalogo"},
    {"traducoes", "traducao", "secao.traducoes"},
    {"emuladores", "emuladores", "secao.emuladores"},
    {"controles", "controle", "secao.controles"},
    {"online", "online", "secao.online"},
    {"saves", "save", "secao.saves"},
    {"sync", "atualizar", "secao.sync"},
    {"colecoes", "colecoes", "secao.colecoes"},
    {"graficos", "placa", "secao.graficos"},
    {"config", "config", "secao.config"},
}};

// Badge of a section ("BETA" for `online`), empty for the others.
QString selo_da_secao(const QString& chave);
// Whether a section carries the unread counter (`online` only).
bool tem_contador(const QString& chave);

// The icon of an alias, as the rest of the interface draws them.
QIcon icone(const QString& nome, const QString& cor = QString::fromLatin1(tokens::TEXTO_3), int tam = 20);

// While one of these lives, the pages that have a heavy part (a reading of the machine or of
// the controllers, panels that are not shown at first) leave it for their first show or entry,
// or for the window's idle turns after its first paint (`Janela::depois_da_primeira_pintura`).
// The launcher's start-up makes its pages under one; a page made without one is whole at once.
class ConstrucaoAdiada {
public:
    ConstrucaoAdiada();
    ~ConstrucaoAdiada();
    ConstrucaoAdiada(const ConstrucaoAdiada&) = delete;
    ConstrucaoAdiada& operator=(const ConstrucaoAdiada&) = delete;
    static bool ativa();
};

// Base of every page: a column (`raiz`) with the page margins, an optional header row
// (`cabecalho`) holding the title and subtitle column (`textos`).
class Pagina : public QWidget {
    Q_OBJECT
public:
    explicit Pagina(const QString& titulo_txt = {}, const QString& subtitulo_txt = {},
                    QWidget* parent = nullptr);
    ~Pagina() override;
    // Called every time the page becomes current, also when its current sidebar item is
    // clicked again; repeating it must be harmless. The base does nothing.
    virtual void ao_entrar() {}
    // Reads the page's content again after a change made elsewhere (a members' game kept or
    // discarded). The base does nothing.
    virtual void recarregar() {}

    QVBoxLayout* raiz;
    QHBoxLayout* cabecalho;
    QVBoxLayout* textos;
    QLabel* titulo = nullptr;

    // Side margin while narrower than LARGURA_ESTREITA, and otherwise.
    static constexpr int MARGEM_ESTREITA = 24;
    static constexpr int LARGURA_ESTREITA = 760;

protected:
    void resizeEvent(QResizeEvent* e) override;
};

// The footer's status dot: an 8 x 8 px filled circle of one colour.
class PontoStatus : public QWidget {
    Q_OBJECT
public:
    explicit PontoStatus(const QColor& cor, QWidget* parent = nullptr);
    void definir(const QColor& cor);
    QColor cor() const { return cor_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor cor_;
};

// The window's own title bar: title, minimise, maximise and close; drags the window and
// switches maximised on a double-click (not in full screen).
class BarraTitulo : public QWidget {
    Q_OBJECT
public:
    explicit BarraTitulo(QWidget* janela);
    // Full screen: only close stays, as the one way to close the window without a keyboard.
    void tela_cheia();
    bool em_tela_cheia() const { return tela_cheia_; }

    QLabel* titulo;
    QPushButton* btn_min;
    QPushButton* btn_max;
    QPushButton* btn_fechar;

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    void alternar_maximizada();
    QWidget* janela_;
    std::optional<QPoint> deslocamento_;
    bool tela_cheia_ = false;
};

class Janela : public QWidget {
    Q_OBJECT
public:
    static constexpr int LARGURA = 1180;
    static constexpr int ALTURA = 740;
    static constexpr int LARGURA_MINIMA = 880;
    static constexpr int ALTURA_MINIMA = 560;
    static constexpr int ALTURA_BARRA = 36;

    // `versao`: "v" and the version, or empty (no version line in the footer).
    explicit Janela(const QString& versao, QWidget* parent = nullptr);

    // Remembers the page under the key and appends it to the stack; does not show it.
    void registrar(const QString& chave, Pagina* tela);
    // Shows the page of the key; an unregistered key changes nothing.
    Q_INVOKABLE void mostrar(const QString& chave);
    // The first registered key whose page is current, or none.
    std::optional<QString> secao_atual() const;
    // The previous (-1) or next (+1) registered section, wrapping.
    Q_INVOKABLE void secao_vizinha(int passo);
    // The sidebar item of the current page, or null.
    Q_INVOKABLE QAbstractButton* botao_da_secao_atual() const;
    // Unread counter of a key that has one: "n" below 100, else "99+"; hidden at 0.
    void definir_contador(const QString& chave, int n);
    // Footer: server text, dot colour from the text, usage text as the label's tooltip.
    void atualizar_rodape(const QString& servidor, const QString& uso = {});
    // Steam Deck: hides minimise and maximise and shows the window full screen.
    void mostrar_tela_cheia();
    // TV-menu item (where it exists): refreshed when its installed state changed.
    void atualizar_botao_roleta();
    // Work that need not hold up the first paint: each step runs in a turn of the event loop
    // of its own, in the order given, once the window has been painted (from the next turn
    // when it already has been). A step that raises is dropped; the next ones still run.
    void depois_da_primeira_pintura(std::function<void()> passo);
    bool pintada() const { return pintada_; }

    // Sidebar rows: ALTURA_NAV high while they all fit, down to this on a short window; only
    // below it does the list scroll.
    static constexpr int ALTURA_ITEM_COMPACTO = 30;
    // The height the sidebar rows have now.
    int altura_dos_itens() const;

    QStackedWidget* paginas;
    std::map<QString, Pagina*> telas;
    QButtonGroup* grupo;
    std::map<QString, ItemNavegacao*> botoes;
    std::map<QString, QLabel*> contadores;
    // Set after construction: the online controller and the controller navigation.
    QPointer<QObject> online;
    QPointer<QObject> navegacao;

    BarraTitulo* barra;
    QWidget* lateral;
    QLabel* logo;
    ItemNavegacao* item_roleta;
    PontoStatus* ponto;
    QLabel* rodape_texto;
    QLabel* versao_rodape;

signals:
    void abrir_es();

protected:
    void showEvent(QShowEvent* e) override;
    void changeEvent(QEvent* e) override;
    // Refused, with a toast, while the games folder is being moved.
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* objeto, QEvent* evento) override;
    bool event(QEvent* evento) override;

private:
    void proximo_passo();
    bool pintada_ = false;
    bool passo_marcado_ = false;
    std::deque<std::function<void()>> passos_;
    QWidget* montar_lateral(const QString& versao);
    // Fits the rows into the list's visible height (see ALTURA_ITEM_COMPACTO).
    void compactar_lateral();
    QWidget* lista_lateral_ = nullptr;  // the list's viewport
    void restaurar_item_ativo();
    std::optional<QString> item_ativo_;  // the item the last successful `mostrar` ticked
    std::optional<bool> roleta_mostrada_;
    std::vector<QString> ordem_;  // registered keys, in registration order
};

}  // namespace tavix::ui
