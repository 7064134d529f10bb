/*
 * Runs the page that lists the consoles and updates the local catalogue, the emulators and the
 * BIOS. Each action takes the same path: comecar() refuses it while another runs or the
 * configuration is missing, the action sets up the bar and the status, and rodar() runs its job as
 * a background task. The job captures no page pointer and hands its outcome over in a std::any,
 * which the end step turns into a status text. comecar() sets ocupado_ and only the end of the
 * task clears it, so an action that got true must go on to rodar(). montar() builds the list from
 * the database, and reconstruir() redoes it after a fetch.
 */
#include "ui_qt/tela_sync.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/sync.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

constexpr char TAG[] = "SYNC";
// The limit passed to detail::cortar for error messages in the status line. The emulators' action
// does not use it and shows its message whole.
constexpr int CORTE_ERRO = 160;

QString q(const std::string& s) { return QString::fromStdString(s); }
QString nome(const std::string& sistema) { return bonito(q(sistema)); }

using Relator = std::function<void(const std::string&, double)>;

// The outcome of "Buscar consoles".
struct NovosSistemas {
    // Only the names this fetch stored, in the order the server gave them; empty means nothing
    // new.
    std::vector<std::string> nomes;
};

// The outcome of one console's update.
struct AtualizacaoDoSistema {
    sync::SyncResult resultado;
    // The console's total after the sync, not the number added. It is counted inside the job, so
    // the end step needs no query.
    int jogos = 0;
};

// Game counts of every console in one query; none on a store error.
std::map<std::string, int> contagens() {
    std::map<std::string, int> r;
    try {
        for (const auto& l : db::consultar("SELECT system, COUNT(*) AS n FROM games GROUP BY system")) {
            const auto s = l.find("system");
            const auto n = l.find("n");
            // A row lacking either column, or holding another type in it, is skipped; its console
            // is then absent from the map and montar() shows it with 0.
            if (s == l.end() || n == l.end()) continue;
            const auto* texto = std::get_if<std::string>(&s->second);
            const auto* num = std::get_if<std::int64_t>(&n->second);
            if (texto && num) r[*texto] = static_cast<int>(*num);
        }
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("contagem de jogos ilegível: ") + e.what());
    }
    return r;
}

}  // namespace

namespace detail {

QString cortar(const QString& texto, int n) { return primeiros_pontos(texto, n); }

QString milhar(long long n) {
    return QString::fromStdString(i18n::numero(n));
}

// Returns 0 both for a console without games and when the query fails; only the log tells the two
// apart. The name is bound as a parameter, so quotes in it cannot alter the query.
int jogos_do_sistema(const std::string& sistema) {
    try {
        const auto linhas = db::consultar("SELECT COUNT(*) AS n FROM games WHERE system = ?", {sistema});
        if (!linhas.empty()) {
            const auto it = linhas.front().find("n");
            if (it != linhas.front().end())
                if (const auto* n = std::get_if<std::int64_t>(&it->second)) return static_cast<int>(*n);
        }
    } catch (const std::exception& e) {
        paths::log(TAG, sistema + ": contagem de jogos ilegível: " + e.what());
    }
    return 0;
}

// Joins at most six display names and marks the rest with an ellipsis: eight consoles give six
// names and "…", while exactly six give no ellipsis.
QString seis_nomes(const std::vector<std::string>& sistemas) {
    QStringList nomes;
    for (std::size_t i = 0; i < sistemas.size() && i < 6; ++i) nomes << nome(sistemas[i]);
    QString t = nomes.join(QStringLiteral(", "));
    if (sistemas.size() > 6) t += QStringLiteral("…");
    return t;
}

}  // namespace detail

TelaSync::TelaSync()
    : Pagina(tx("sync_tela.atualizar"), tx("sync_tela.busca_servidor_jogos_novos")) {
    busca = campo_busca(tx("sync_tela.procurar_console"));
    btn_consoles = botao(tx("sync_tela.buscar_consoles"));
    btn_emuladores = botao(tx("config.emuladores"));
    btn_bios = botao(tx("sync_tela.bios"));
    raiz->addWidget(linha({busca, btn_consoles, btn_emuladores, btn_bios}, 8, 0));

    status = apoio(QString());
    status->setWordWrap(true);
    raiz->addWidget(status);
    barra = barra_progresso();
    barra->hide();
    raiz->addWidget(barra);

    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("linha"));
    coluna_ = new QVBoxLayout(conteudo);
    coluna_->setContentsMargins(0, 0, 8, 0);
    coluna_->setSpacing(6);
    raiz->addWidget(rolagem(conteudo), 1);

    connect(busca, &QLineEdit::textChanged, this, [this] { filtrar(); });
    connect(btn_consoles, &QPushButton::clicked, this, [this] { buscar_consoles(); });
    connect(btn_emuladores, &QPushButton::clicked, this, [this] { atualizar_emuladores(); });
    connect(btn_bios, &QPushButton::clicked, this, [this] { atualizar_bios(); });
}

TelaSync::~TelaSync() = default;

void TelaSync::ao_entrar() {
    // The list is built on the first visit only; later visits keep the rows with their states and
    // just check the configuration again, since that may have changed in between.
    if (!montado_) montar();
    conferir_configuracao();
}

void TelaSync::conferir_configuracao() {
    // An empty text means nothing is missing. The notice exists only while the list is empty,
    // hence the null check below.
    const QString falta = falta_configuracao();
    if (aviso_configuracao) {
        aviso_configuracao->setText(falta);
        aviso_configuracao->setVisible(!falta.isEmpty());
    }
    // A status that still says the file is missing is stale once it is there.
    if (falta.isEmpty() && status->property("sem_configuracao").toBool()) {
        status->clear();
        status->setProperty("sem_configuracao", false);
    }
    emit configuracao_conferida();
}

void TelaSync::montar() {
    // Set before anything is read, so a failed read is not retried on the next visit;
    // reconstruir() is what reads the consoles again.
    montado_ = true;
    std::vector<db::Sistema> sistemas;
    try {
        sistemas = db::all_systems();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("consoles ilegíveis: ") + e.what());
    }
    // A failed read also ends here, because `sistemas` stays empty: the page then offers the first
    // fetch just as it does with an empty store.
    if (sistemas.empty()) {
        vazio = apoio(tx("sync_tela.este_tavix_ainda_nao"));
        vazio->setWordWrap(true);
        coluna_->addWidget(vazio);
        // Without the configuration file the fetch cannot start: say so before the click.
        aviso_configuracao = apoio(QString());
        aviso_configuracao->setWordWrap(true);
        tom(aviso_configuracao, QStringLiteral("aviso"));
        aviso_configuracao->hide();
        coluna_->addWidget(aviso_configuracao);
        OpcoesBotao o;
        o.primario = true;
        btn_lista = botao(tx("sync_tela.buscar_lista_jogos"), o);
        connect(btn_lista.data(), &QPushButton::clicked, this, [this] { buscar_lista(); });
        coluna_->addWidget(linha({btn_lista.data(), nullptr}));
        coluna_->addStretch(1);
        return;
    }
    const auto n = contagens();
    std::vector<std::pair<QString, std::string>> ordem;
    ordem.reserve(sistemas.size());
    for (const auto& s : sistemas) ordem.emplace_back(nome(s.name), s.name);
    // Sorted by the title the user sees, not by the stored name. Consoles with equal titles keep
    // the order the database gave them.
    std::stable_sort(ordem.begin(), ordem.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [titulo_, sistema] : ordem) {
        const auto it = n.find(sistema);
        auto* l = new LinhaSistema(q(sistema), titulo_, it == n.end() ? 0 : it->second);
        connect(l, &LinhaSistema::atualizar, this, [this](const QString& s) { atualizar_sistema(s); });
        coluna_->addWidget(l);
        // Keyed by the stored name, the same string the row is built with, so atualizar_sistema()
        // can find the row again from the signal's argument.
        linhas_[q(sistema)] = l;
    }
    coluna_->addStretch(1);
    // New rows start unfiltered, so the text still in the search field is applied again after a
    // rebuild.
    filtrar();
}

// Empties the column and builds it again from the database. Taking index 0 until null also removes
// the stretch, which has no widget; deleting a layout item does not delete its widget, so the
// widget is handled apart.
void TelaSync::reconstruir() {
    while (QLayoutItem* item = coluna_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // deleteLater() leaves the widget alive until control returns to the event loop.
            // Hiding it keeps it from showing beside the new rows, and the delay matters when the
            // rebuild was set off by one of these widgets.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The old widgets still exist at this point, so these references are dropped by hand;
    // otherwise filtrar() and conferir_configuracao() would go on working on rows and notices that
    // are about to be deleted.
    linhas_.clear();
    vazio.clear();
    btn_lista.clear();
    aviso_configuracao.clear();
    montar();
    conferir_configuracao();
}

// Matches the term, ignoring case and outer spaces, against both the stored name and the display
// name. A blank term shows every row. Rows are only hidden, so their state survives the search.
void TelaSync::filtrar() {
    const QString termo = busca->text().trimmed().toLower();
    for (const auto& [sistema, l] : linhas_) {
        const bool ve = termo.isEmpty() || sistema.toLower().contains(termo) || bonito(sistema).toLower().contains(termo);
        l->setVisible(ve);
    }
}

// Any message written here replaces the one about the missing configuration, so its mark is
// removed too; without that, conferir_configuracao() would later erase an unrelated text. An empty
// `tom_` keeps the present tone.
void TelaSync::mostrar_status(const QString& texto, const QString& tom_) {
    status->setText(texto);
    status->setProperty("sem_configuracao", false);
    if (!tom_.isEmpty()) tom(status, tom_);
}

// The gate of every action. On false nothing was started and the status line already says why; on
// true the page counts as busy until the task started by rodar() ends.
bool TelaSync::comecar() {
    if (ocupado_) {
        // Only the text is replaced: the running action keeps its bar, and its next progress
        // report or end step overwrites this message.
        status->setText(q(i18n::t("sync.busy")));
        return false;
    }
    conferir_configuracao();
    if (!proxy_client::is_configured()) {
        mostrar_status(tx("sync_tela.proxy_nao_configurado", {{"motivo", falta_configuracao().toStdString()}}), QStringLiteral("erro"));
        // Must come after mostrar_status(), which resets the mark. It lets conferir_configuracao()
        // clear this message once the configuration is there.
        status->setProperty("sem_configuracao", true);
        return false;
    }
    ocupado_ = true;
    return true;
}

// Starts `trabalho` as the page's single task, held in tarefa_. Its progress drives the status and
// the bar, and `fim` gets either the result or the exception. Call it only after comecar()
// returned true, since the assignment below destroys a task still held.
void TelaSync::rodar(std::function<std::any(const Relator&)> trabalho,
                     std::function<void(const std::any&, const std::exception_ptr&)> fim) {
    tarefa_ = std::make_unique<Tarefa>();
    Tarefa* t = tarefa_.get();
    connect(t, &Tarefa::progresso, this, [this](const QString& texto, double fracao) {
        status->setText(texto);
        // Fractions are clamped and shown as whole percentages: 0.256 gives 25, and 1.2 gives 100.
        barra->setValue(static_cast<int>(std::clamp(fracao, 0.0, 1.0) * 100.0));
    });
    connect(t, &Tarefa::terminou, this,
            [this, fim = std::move(fim)](const std::any& resultado, const std::exception_ptr& erro) {
                // The page is free again before `fim` runs, so the end step sees an idle page and
                // may start another action.
                ocupado_ = false;
                barra->hide();
                // The task is the sender of the signal being handled and its connection holds this
                // lambda with `fim`, so it cannot be deleted here. Releasing it empties tarefa_
                // for the next task, while the deletion waits for the event loop.
                if (tarefa_) tarefa_.release()->deleteLater();
                fim(resultado, erro);
            });
    t->rodar([trabalho = std::move(trabalho), relator = t->relator()] { return trabalho(relator); });
}

void TelaSync::buscar_lista() {
    if (!comecar()) return;
    barra->setValue(0);
    barra->show();
    mostrar_status(tx("sync_tela.procurando_consoles_servidor"), QStringLiteral("suave"));
    rodar(
        [](const Relator& relatar) -> std::any {
            return sync::sync_all_systems({}, [relatar](int passo, int total, const std::string& sistema) {
                // Guards the division when the total is 0. Otherwise the fraction is plain: step 3
                // of 12 reports 0.25 and the bar shows 25.
                const int n = std::max(1, total);
                const QString texto = tx("sync_tela.passo_de", {{"console", nome(sistema).toStdString()}, {"passo", passo}, {"total", total}});
                relatar(texto.toStdString(), static_cast<double>(passo) / n);
            });
        },
        [this](const std::any& resultado, const std::exception_ptr& erro) {
            if (erro) {
                mostrar_status(tx("sync_tela.nao_buscou_lista", {{"erro", detail::cortar(mensagem_erro(erro), CORTE_ERRO).toStdString()}}),
                               QStringLiteral("erro"));
                return;
            }
            const auto* r = std::any_cast<sync::SyncResult>(&resultado);
            std::size_t consoles = 0;
            try {
                // Counts every console now in the store, not just those this fetch added. If the
                // read fails the text says 0, but the result is still reported.
                consoles = db::all_systems().size();
            } catch (const std::exception& e) {
                paths::log(TAG, std::string("consoles ilegíveis: ") + e.what());
            }
            QString texto = tx("sync_tela.lista_pronta", {{"consoles", detail::milhar(static_cast<long long>(consoles)).toStdString()},
                                                          {"jogos", detail::milhar(r ? r->games_added : 0).toStdString()}});
            // Consoles that failed are named, so a partial catalogue never reads as complete.
            if (r && !r->systems_failed.empty()) {
                texto += QStringLiteral(" ") + tx("sync_tela.faltaram", {{"consoles", detail::seis_nomes(r->systems_failed).toStdString()}});
                mostrar_status(texto, QStringLiteral("aviso"));
            } else {
                mostrar_status(texto, QStringLiteral("ok"));
            }
            // Runs after the status is written, and the text survives: mostrar_status() removed
            // the mark that would make conferir_configuracao() clear it.
            reconstruir();
        });
}

void TelaSync::buscar_consoles() {
    if (!comecar()) return;
    // This job reports no progress, so the bar stays at a fixed value until the end hides it.
    barra->setValue(30);
    barra->show();
    mostrar_status(tx("sync_tela.procurando_consoles_servidor_2"), QStringLiteral("suave"));
    rodar(
        [](const Relator&) -> std::any {
            const auto do_servidor = proxy_client::fetch_system_names();
            std::set<std::string> conhecidos;
            for (const auto& s : db::all_systems()) conhecidos.insert(s.name);
            NovosSistemas r;
            for (const auto& s : do_servidor) {
                if (!sync::nome_de_sistema_valido(s)) {
                    paths::log(TAG, "console com nome inválido ignorado: \"" + s + "\"");
                    continue;
                }
                // insert() fails both for a console already stored and for a name the server
                // repeats. With "a" stored and "a", "b", "b" received, only "b" is added, once.
                if (!conhecidos.insert(s).second) continue;
                db::upsert_system(s, 0);
                r.nomes.push_back(s);
            }
            return r;
        },
        [this](const std::any& resultado, const std::exception_ptr& erro) {
            if (erro) {
                mostrar_status(tx("sync_tela.nao_buscou_consoles", {{"erro", detail::cortar(mensagem_erro(erro), CORTE_ERRO).toStdString()}}),
                               QStringLiteral("erro"));
                return;
            }
            // The pointer form of any_cast gives null instead of throwing when the type differs,
            // so the type named here must be exactly the one the job returned.
            const auto* r = std::any_cast<NovosSistemas>(&resultado);
            if (!r || r->nomes.empty()) {
                mostrar_status(tx("sync_tela.nenhum_console_novo_lista"), QStringLiteral("ok"));
                return;
            }
            mostrar_status(txn("sync_tela.consoles_a_mais", static_cast<long long>(r->nomes.size()),
                                                             {{"consoles", detail::seis_nomes(r->nomes).toStdString()}}),
                           QStringLiteral("ok"));
            reconstruir();
        });
}

void TelaSync::atualizar_sistema(const QString& sistema) {
    if (!comecar()) return;
    // count() comes first because operator[] would insert a null row for an unknown name, which
    // filtrar() would then dereference. The QPointer turns null if the row is deleted while the
    // job runs, hence the check before each use.
    const QPointer<LinhaSistema> l = linhas_.count(sistema) ? linhas_[sistema] : nullptr;
    const QString titulo_ = bonito(sistema);
    if (l) l->definir_estado(QStringLiteral("atualizando"));
    mostrar_status(tx("sync_tela.atualizando", {{"console", titulo_.toStdString()}}), QStringLiteral("suave"));
    barra->setValue(25);
    barra->show();
    rodar(
        [s = sistema.toStdString()](const Relator&) -> std::any {
            AtualizacaoDoSistema r;
            r.resultado = sync::sync_system(s, {}, true);
            // Must follow the sync, so that the number includes the games just added and leaves
            // out those removed.
            r.jogos = detail::jogos_do_sistema(s);
            return r;
        },
        [this, l, titulo_](const std::any& resultado, const std::exception_ptr& erro) {
            if (erro) {
                if (l) l->definir_estado(QStringLiteral("erro"));
                mostrar_status(titulo_ + QStringLiteral(": ") + detail::cortar(mensagem_erro(erro), CORTE_ERRO),
                               QStringLiteral("erro"));
                return;
            }
            const auto* r = std::any_cast<AtualizacaoDoSistema>(&resultado);
            const int jogos = r ? r->jogos : 0;
            // A folder that refused the games' files is a failed console, never "ok".
            if (r && !r->resultado.systems_failed.empty()) {
                if (l) l->definir_estado(QStringLiteral("erro"));
                mostrar_status(tx("sync_tela.pasta_recusou", {{"console", titulo_.toStdString()}}),
                               QStringLiteral("erro"));
                return;
            }
            if (l) l->definir_estado(QStringLiteral("ok"), jogos);
            QStringList partes{txn("sync_tela.n_jogos", jogos, {{"console", titulo_.toStdString()}})};
            if (r) {
                // Zero counts are left out of the summary. With 40 games, 3 added, 0 removed, 5
                // covers and 0 described, the line has three parts: the total, the 3 new and the 5
                // covers.
                const std::pair<int, const char*> campos[] = {{r->resultado.games_added, "sync_tela.novos"},
                                                              {r->resultado.games_removed, "sync_tela.removidos"},
                                                              {r->resultado.art, "sync_tela.capas"},
                                                              {r->resultado.described, "sync_tela.descritos"}};
                for (const auto& [n, chave] : campos)
                    if (n != 0) partes << txn(chave, n);
            }
            mostrar_status(partes.join(QStringLiteral("  ·  ")), QStringLiteral("ok"));
        });
}

void TelaSync::atualizar_emuladores() {
    if (!comecar()) return;
    barra->setValue(0);
    barra->show();
    mostrar_status(q(i18n::t("sync.checking")), QStringLiteral("suave"));
    rodar(
        [](const Relator& relatar) -> std::any {
            // The catalogue is brought up to date before the installation starts. An exception in
            // either step ends the job and reaches the end step as `erro`.
            sync::sync_emulators_catalog();
            return install::install_all_emulators([relatar](const std::string& nome_, double fracao) {
                relatar(i18n::t("sync_tela.emulador", {{"nome", install::nome_de_exibicao(nome_)}}), fracao);
            });
        },
        [this](const std::any& resultado, const std::exception_ptr& erro) {
            if (erro) {
                // Whole (the status wraps): it names each emulator that failed and what to
                // free or fix for it.
                mostrar_status(mensagem_erro(erro), QStringLiteral("erro"));
                return;
            }
            // Null unless the job's std::any holds exactly an int; the text then shows 0.
            const int* n = std::any_cast<int>(&resultado);
            mostrar_status(tx("sync_tela.pronto_n", {{"n", i18n::numero(n ? *n : 0)}}),
                           QStringLiteral("ok"));
        });
}

void TelaSync::atualizar_bios() {
    if (!comecar()) return;
    barra->setValue(0);
    barra->show();
    mostrar_status(q(i18n::t("sync.checking")), QStringLiteral("suave"));
    rodar(
        [](const Relator&) -> std::any {
            // The same order as for the emulators, catalogue first. This job sends no progress, so
            // the bar stays at 0 until it is hidden.
            sync::sync_bios_catalog();
            return install::install_missing_bios();
        },
        [this](const std::any& resultado, const std::exception_ptr& erro) {
            if (erro) {
                mostrar_status(detail::cortar(mensagem_erro(erro), CORTE_ERRO), QStringLiteral("erro"));
                return;
            }
            const int* n = std::any_cast<int>(&resultado);
            mostrar_status(tx("sync_tela.pronto_n", {{"n", i18n::numero(n ? *n : 0)}}),
                           QStringLiteral("ok"));
        });
}

}  // namespace tavix::ui
