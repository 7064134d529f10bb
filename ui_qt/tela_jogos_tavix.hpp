#pragma once
// The catalogue page's pieces for games of the system's own catalogue (the store's `games`
// table, listed by jogos_tavix): the painted card, its overlay with the large art, the loader
// of the art the consoles' gamelists name, and the one road by which such a game is played or
// downloaded.
//
// The launcher never downloads these games itself: an installed game is played with its real
// path, and one that is not is handed to TAVIX Runner with the ROM path EmulationStation would
// pass (`JogoTAVIX::rom`); the runner downloads, installs and opens it in its own window. The
// page learns of the download only through the store's live jobs (`baixando`), which it
// re-reads every 3000 ms. Between the request and the job showing up, a request made here
// counts as "opening" for 8.0 s, or while the runner started here for it still runs.
//
// Threads: everything runs on the GUI thread, except the art reads: four detached threads
// named "capa-local-N" decode the files and hand the images over under a lock, then a queued
// signal turns them into pixmaps on the GUI thread. The launcher's exit never waits for them.
// Nothing here raises: a missing or unreadable art file paints the default cover.
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/jogos_tavix.hpp"
#include "ui_qt/legenda_controle.hpp"
#include "ui_qt/sobreposicao.hpp"
#include "ui_qt/widgets.hpp"

class QPainter;
class QVBoxLayout;

namespace tavix::ui {

using jogos_tavix::JogoTAVIX;

// Seconds a download request made here counts as under way when no runner was started here.
inline constexpr double CARENCIA_SEM_RUNNER_S = 8.0;

// ---- Local art loader ----

class CapasLocais : public QObject {
    Q_OBJECT
public:
    static constexpr int LIMITE = 400;        // pixmaps held
    static constexpr int LARGURA_MAX = 480;   // wider art is scaled down to this width
    static constexpr int TRABALHADORES = 4;

    explicit CapasLocais(QObject* parent = nullptr);
    ~CapasLocais() override;

    // The cached pixmap (empty = the art failed) or none while it loads; none for no path.
    // The widget, when given, is repainted once the art arrives.
    std::optional<QPixmap> pixmap(const std::optional<std::string>& caminho, QWidget* widget = nullptr);

    // Paths held in the cache, and paths asked and not evicted (tests).
    int em_cache() const { return static_cast<int>(ordem_.size()); }
    bool pedida(const QString& caminho) const { return pedidas_.contains(caminho); }

    // The queue and the decoded images, shared with the detached workers.
    struct Compartilhado;

signals:
    // Emitted by a worker; delivered queued on the GUI thread.
    void pronta(const QString& caminho);

private:
    void converter(const QString& caminho);
    void guardar(const QString& caminho, const QPixmap& pix);

    std::shared_ptr<Compartilhado> comp_;
    // Least recently used first.
    std::list<QString> ordem_;
    QHash<QString, std::pair<QPixmap, std::list<QString>::iterator>> pixmaps_;
    std::set<QString> pedidas_;
    QHash<QString, std::vector<QPointer<QWidget>>> esperando_;
};

// The single local art loader, made on the first call (GUI thread).
CapasLocais& capas();

// Draws art in a rectangle: art no wider than 1.15 times its height is cropped as a cover
// (with the zoom); wider art (logos) is drawn whole at 86 % of the width, centred on the cover
// colour.
void desenhar_arte(QPainter& p, const QRectF& alvo, const QPixmap& pix, double zoom);

// ---- Busy rule and the one action ----

// Whether a download request made here for the game still counts as being opened. Drops the
// request once the game downloads or is installed, its runner ended, or no runner was started
// here and the grace passed.
bool abrindo(const JogoTAVIX& jogo);
// Downloading (a live job in the store) or being opened from here.
bool ocupado(const JogoTAVIX& jogo);
// Plays an installed game, or hands one not installed to the runner. False, doing nothing,
// when the game is not installed and already busy.
bool acionar_jogo(QWidget* widget, const JogoTAVIX& jogo);

// ---- Card ----

class CartaoTAVIX : public QWidget, public Pintavel {
    Q_OBJECT
public:
    explicit CartaoTAVIX(const JogoTAVIX& jogo, QWidget* parent = nullptr);
    // Replaces the game shown and repaints.
    void definir(const JogoTAVIX& jogo);
    Q_INVOKABLE void acionar();

    const JogoTAVIX& jogo() const { return jogo_; }
    // The busy state of the last paint (the refresh repaints when it went stale).
    bool ocupado_pintado() const { return ocupado_pintado_; }

signals:
    void escolhido(const tavix::jogos_tavix::JogoTAVIX& jogo);

protected:
    // Painted whole, like the members' card: the polish skips the style sheet's rules.
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    void pintar(QPainter& p, const std::optional<QPixmap>& pix, bool ocup);

    JogoTAVIX jogo_;
    bool ocupado_pintado_ = false;
    // The look at rest (no hover, not busy), painted once per size, state and art: scrolling
    // then draws one pixmap per card.
    QPixmap pronto_;
    qint64 pronto_arte_ = 0;
};

// ---- Overlay ----

// The overlay's large art, 180 x 240 px.
class CapaDetalhe : public QWidget {
    Q_OBJECT
public:
    explicit CapaDetalhe(const std::optional<std::string>& caminho, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::optional<std::string> caminho_;
};

class DialogoJogoTAVIX : public Sobreposicao {
    Q_OBJECT
public:
    static constexpr int LARGURA = 600;

    // `tela`: the page that opened it; it is asked to refresh (Q_INVOKABLE atualizar_estados)
    // right after the action.
    DialogoJogoTAVIX(QWidget* tela, const JogoTAVIX& jogo);

    // New state from the page's refresh; the actions are rebuilt only when (installed, busy)
    // changed.
    void atualizar(const JogoTAVIX& jogo);
    bool ao_botao_controle(const QString& botao) override;

    const JogoTAVIX& jogo() const { return jogo_; }
    LegendaControle* legenda() const { return legenda_; }
    QWidget* acoes() const { return acoes_; }
    // The primary button of the actions, or null.
    QPushButton* primario() const { return primario_; }
    // How many times the actions were built.
    int montagens() const { return montagens_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void montar();
    void acionar_acao();
    void abrir_pasta();

    QPointer<QWidget> tela_;
    JogoTAVIX jogo_;
    QWidget* acoes_;
    QVBoxLayout* acoes_lay_;
    LegendaControle* legenda_;
    QPushButton* primario_ = nullptr;
    std::pair<bool, bool> montado_{false, false};
    int montagens_ = 0;
};

namespace detail {
// The size text of the own-catalogue pieces: "" for 0, else i18n::tamanho ("1,5 GB", "700 MB",
// "5 KB").
QString tamanho_tavix(std::int64_t bytes);
// Monotonic seconds read by the busy rule; replaceable for tests (null restores the clock).
void definir_relogio_tavix(std::function<double()> relogio);
// Requests on record (tests).
int pedidos_abrindo();
// Art files read by the loader since start.
int leituras_capas_locais();
}  // namespace detail

}  // namespace tavix::ui
