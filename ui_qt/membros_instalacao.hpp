#pragma once
// The launcher's single queue of members' installs. At most SIMULTANEOS installs run at once,
// each on a daemon thread of its own named "membros-<id>" that calls the members' installer
// (instalar_membros::instalar) with a progress callback, a cancel flag and a pause flag; the
// rest wait first in, first out. The queue lives apart from any overlay: closing a page or an
// overlay cancels nothing. The manager also caches, per game, whether it is installed, so that
// painting a card reads the members' registry only on a cache miss.
//
// Threads: every member is called on the GUI thread, where the manager lives; it has no lock.
// The workers touch none of its fields: they only emit the two private signals, which Qt
// delivers queued on the GUI thread. A worker that outlives its manager (tests) emits nothing.
// The launcher's exit does not wait for an install.
//
// Nothing here raises: every failure of an install ends its job, is kept as the game's error
// (`erro`) and is delivered by `terminou`; failures other than cancellations also get the
// "CATALOGO falhou" log line.
//
// Also `jogar_instalado`, the one way the catalogue side plays an installed members' game.
#include <QObject>
#include <QString>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/evento.hpp"
#include "tavix_core/instalar_membros.hpp"

class QWidget;

namespace tavix::ui {

// A job's state as the cards and lists show it.
struct Andamento {
    QString texto;
    double fracao = 0.0;
    bool operator==(const Andamento&) const = default;
};

class GerenciadorInstalacoes : public QObject {
    Q_OBJECT
public:
    // Installs running at once.
    static constexpr int SIMULTANEOS = 2;
    static constexpr const char* TEXTO_NA_FILA = "membros.na_fila";  // key of "Na fila — começa quando..."
    static constexpr const char* TEXTO_PREPARANDO = "membros.preparando";  // key of "Preparando o download…"
    static constexpr const char* TEXTO_CANCELANDO = "membros.cancelando";  // key of "Cancelando… apagando..."
    static constexpr const char* TEXTO_CANCELADO_NA_FILA = "membros.cancelado_na_fila";  // key of "Cancelado antes de começar."
    // Stage threshold of the installer's fractions: downloading below, installing from here on.
    static constexpr double INICIO_INSTALACAO = 0.62;

    explicit GerenciadorInstalacoes(QObject* parent = nullptr);
    ~GerenciadorInstalacoes() override;

    // (text, fraction) of a queued or running job, else none.
    std::optional<Andamento> andamento(const QString& id) const;
    // The failure of the game's last ended attempt (null when none). A new request clears it.
    std::exception_ptr erro(const QString& id) const;
    // Whether the job's pause flag is set.
    bool pausado(const QString& id) const;
    // Whether the job waits in the queue.
    bool na_fila(const QString& id) const;
    // Whether the job's cancel flag is set.
    bool cancelando(const QString& id) const;
    // (id, game) of every job queued or running, in request order.
    std::vector<std::pair<QString, catalogo_membros::JogoMembro>> ativos() const;
    // The installed record or none; on a cache miss asks the members' registry and caches its
    // answer, none included.
    std::optional<instalar_membros::Registro> instalado(const QString& id);
    // Drops the cache entry and emits mudou(id) (the game was kept or discarded).
    void esquecer(const QString& id);
    // For every id that is neither queued nor running, caches the given record or none.
    void lembrar_instalados(const std::map<QString, std::optional<instalar_membros::Registro>>& registros);

    // Requests an install with the chosen link (none: the game's first downloadable link).
    // Nothing happens when the game is already queued or running.
    void iniciar(const catalogo_membros::JogoMembro& jogo,
                 const std::optional<catalogo_membros::Link>& link = std::nullopt);
    // Cancels a queued or running job; `origem` goes to the log line ("?" when empty). The line
    // is written whatever the job's state.
    void cancelar(const QString& id, const QString& origem = QStringLiteral("?"));
    // Pauses or resumes a running job; a queued one cannot be paused.
    void alternar_pausa(const QString& id);

signals:
    // Something about that game's job or installed state changed.
    void mudou(const QString& id);
    // A job ended: the installed path on success, the failure otherwise.
    void terminou(const QString& id, const std::optional<QString>& caminho, const std::exception_ptr& erro);

    // The workers' events, delivered to the handlers below (queued from a worker, direct on
    // the GUI thread). Not for outside use.
    void progresso_interno(const QString& id, const QString& texto, double fracao);
    void fim_interno(const QString& id, const std::optional<QString>& caminho, const std::exception_ptr& erro);

private:
    struct Espera {
        QString id;
        catalogo_membros::JogoMembro jogo;
        std::optional<catalogo_membros::Link> link;
    };
    struct Canal;

    void ao_progresso(const QString& id, const QString& texto, double fracao);
    void ao_fim(const QString& id, const std::optional<QString>& caminho, const std::exception_ptr& erro);
    void proximo();
    void disparar(const Espera& e);
    bool ativo(const QString& id) const { return andamento_.contains(id); }

    // Request order: ids in the order they were requested, present while queued or running.
    std::vector<QString> ordem_;
    std::map<QString, Andamento> andamento_;
    std::map<QString, std::shared_ptr<evento::Evento>> cancelar_;
    std::map<QString, std::shared_ptr<evento::Evento>> pausa_;
    std::deque<Espera> fila_;
    std::set<QString> rodando_;
    std::map<QString, std::exception_ptr> erros_;
    std::map<QString, std::optional<instalar_membros::Registro>> instalados_;
    std::map<QString, catalogo_membros::JogoMembro> jogos_;
    std::shared_ptr<Canal> canal_;
};

// The single manager, made on the first call (GUI thread); it lives until the launcher ends.
GerenciadorInstalacoes& gerenciador();

// The message of a failure as shown to the user (empty for null).
QString texto_do_erro(const std::exception_ptr& erro);
// Whether the failure is a cancellation of the user (InstalacaoCancelada).
bool e_cancelamento(const std::exception_ptr& erro);

// Plays an installed members' game through jogar_membro (manter_descartar) with the widget,
// the id (empty when none) and the record; with an id, a game still provisional gets the
// keep-or-discard step when it closes.
void jogar_instalado(QWidget* pai, const instalar_membros::Registro& registro,
                     const std::optional<QString>& id = std::nullopt);

}  // namespace tavix::ui
