/*
 * Lists the folders of saved games, backs them up and restores them, with the slow work done in
 * Tarefa jobs whose results come back through a signal. ao_entrar shows the units at once, from
 * the last measure or unmeasured, and medir_em_segundo_plano fills in the sizes later. Backups go
 * through rodar and restores through DialogoRestaurar; both finish in montar, which discards the
 * old measure, rebuilds the cards with construir and measures again. sem_medida_ decides whether
 * sizes or a measuring text are shown, and status_da_acao_ carries an action's message across the
 * rebuild that the new measure causes.
 */
#include "ui_qt/tela_saves.hpp"

#include <charconv>

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "tavix_core/erro.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;

constexpr char TAG[] = "SAVES";

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// `saves_auto` is on unless it holds "0", 0 or false; an absent key counts as "1".
bool automatico_ligado() {
    try {
        const auto j = db::get_setting("saves_auto", "1");
        // Strings are compared exactly, so "0" alone turns it off; the text "false" would still
        // count as on.
        if (j.is_string()) return j.get<std::string>() != "0";
        if (j.is_boolean()) return j.get<bool>();
        if (j.is_number()) return j != 0;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("saves_auto ilegível: ") + e.what());
    }
    // Reached for null, arrays and objects, and after a failed read: in doubt, automatic copies
    // stay on.
    return true;
}

}  // namespace

namespace detail {

QString data_da_copia(const std::optional<std::string>& quando) {
    // Sixteen characters reach exactly to the end of the minutes, the last field read below;
    // anything shorter reads as no copy, and the later accesses stay in range.
    if (!quando || quando->size() < 16) return tx("saves.nunca");
    const std::string& w = *quando;  // YYYY-MM-DD HH:MM:SS
    // Reads n digits at a fixed offset: "09" at offset 8 gives day 9. Text that is not a number
    // leaves 0, since from_chars does not write on failure. The seconds are not read.
    const auto campo = [&w](std::size_t de, std::size_t n) {
        int v = 0;
        std::from_chars(w.data() + de, w.data() + de + n, v);
        return v;
    };
    return q(i18n::data_hora(campo(0, 4), campo(5, 2), campo(8, 2), campo(11, 2), campo(14, 2)));
}

QString tamanho_legivel(std::int64_t bytes) {
    return q(i18n::tamanho(static_cast<double>(bytes)));
}

}  // namespace detail

// ---- DialogoRestaurar ----

DialogoRestaurar::DialogoRestaurar(QWidget* pai, const saves::Unidade& unidade_, std::function<void()> ao_terminar)
    : Sobreposicao(pai, 560), unidade(unidade_), ao_terminar_(std::move(ao_terminar)) {
    cabecalho(tx("saves.restaurar_saves"), q(unidade.rotulo), q(unidade.pasta));
    QVBoxLayout* v = corpo();
    v->addWidget(apoio(tx("saves.escolha_copia_voltar_antes")));
    auto* lista = new QVBoxLayout;
    lista->setSpacing(6);
    // If the copies cannot be read, the list stays empty and the dialog still opens, with the same
    // text as for a unit without copies.
    try {
        versoes = saves::versoes(unidade.id);
    } catch (const std::exception& e) {
        paths::log(TAG, unidade.id + ": cópias ilegíveis: " + e.what());
    }
    for (std::size_t i = 0; i < versoes.size(); ++i) {
        const saves::Versao& ver = versoes[i];
        auto* texto = apoio(detail::data_da_copia(ver.quando) + QStringLiteral("  •  ") +
                            detail::tamanho_legivel(ver.tamanho) + QStringLiteral("  •  ") + q(ver.motivo));
        OpcoesBotao o;
        // The first copy gets the highlighted button; construir likewise takes the front of this
        // list as the latest copy.
        o.primario = i == 0;
        QPushButton* b = botao(tx("saves.restaurar"), o);
        // The handler keeps the index and looks the copy up on click, so versoes must keep its
        // order and contents while the dialog is open.
        connect(b, &QPushButton::clicked, this, [this, i] { restaurar(versoes[i]); });
        botoes_restaurar.push_back(b);
        lista->addWidget(linha({texto, b}, 8, 0));
    }
    if (versoes.empty()) lista->addWidget(apoio(tx("saves.ainda_nao_ha_copia")));
    v->addLayout(lista);
    status = apoio(QString());
    v->addWidget(status);
    OpcoesBotao fechar_;
    fechar_.ao_clicar = [this] { fechar(); };
    rodape({botao(tx("common.close"), fechar_)});
}

DialogoRestaurar::~DialogoRestaurar() = default;

// Searches the whole tree below the dialog, so the close button is switched off along with the
// restore buttons.
void DialogoRestaurar::habilitar(bool sim) {
    for (QPushButton* b : findChildren<QPushButton*>()) b->setEnabled(sim);
}

void DialogoRestaurar::restaurar(const saves::Versao& versao) {
    // One restore at a time: a second request is dropped while tarefa_ is set.
    if (tarefa_) return;
    status->setText(tx("saves.restaurando_nao_abra_jogo"));
    tom(status, QStringLiteral("apoio"));
    habilitar(false);
    tarefa_ = std::make_unique<Tarefa>();
    connect(tarefa_.get(), &Tarefa::terminou, this, [this](const std::any&, const std::exception_ptr& erro) {
        // The job is still emitting this signal, so it must not be destroyed here. Ownership is
        // released and deletion left to the event loop, and the empty tarefa_ lets a new restore
        // start.
        if (tarefa_) tarefa_.release()->deleteLater();
        // On failure the dialog stays open with the reason and its buttons back on, so the same or
        // another copy can be tried.
        if (erro) {
            status->setText(tx("saves.nao_restaurou", {{"erro", mensagem_erro(erro).toStdString()}}));
            tom(status, QStringLiteral("erro"));
            habilitar(true);
            return;
        }
        // The callback runs first and fechar last, so nothing of the dialog is used after it has
        // been told to close.
        if (ao_terminar_) ao_terminar_();
        fechar();
    });
    // The job works on its own copies of unit and version, independent of the dialog's members. It
    // is mutable because measuring fills in the unit's fields. Starting it after the connection
    // means its end cannot be missed.
    tarefa_->rodar([u = unidade, versao]() mutable {
        // A unit listed on the page's first visit is not measured yet (a listed unit has files).
        if (u.arquivos == 0) saves::medir_unidade(u);
        saves::restaurar(u, versao);
    });
}

// During a restore other buttons are reported as not handled, and none of them reaches the base
// class.
bool DialogoRestaurar::ao_botao_controle(const QString& botao) {
    // While restoring, B is taken here so the navigation does not close the overlay.
    if (restaurando()) return botao == u"b" || botao == u"start";
    return Sobreposicao::ao_botao_controle(botao);
}

// Escape is swallowed during a restore for the same reason as B on the controller; other keys
// still go to the base.
void DialogoRestaurar::keyPressEvent(QKeyEvent* e) {
    if (restaurando() && e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    Sobreposicao::keyPressEvent(e);
}

// Every press that reaches the dialog itself is swallowed during a restore, so the base class
// cannot act on it.
void DialogoRestaurar::mousePressEvent(QMouseEvent* e) {
    if (restaurando()) {
        e->accept();
        return;
    }
    Sobreposicao::mousePressEvent(e);
}

// ---- TelaSaves ----

std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> TelaSaves::escolher_pasta =
    [](QWidget* pai, const QString& titulo, const QString& inicio) -> std::optional<QString> {
    const QString r = QFileDialog::getExistingDirectory(pai, titulo, inicio);
    // A cancelled dialog returns an empty string, which becomes nullopt. The function sits in a
    // static variable that can be replaced, so callers check that it is set.
    if (r.isEmpty()) return std::nullopt;
    return r;
};

// Builds the fixed part of the page and the empty column for the cards; no unit is read until
// ao_entrar.
TelaSaves::TelaSaves()
    : Pagina(tx("saves.saves"),
             tx("saves.copias_seus_jogos_salvos")) {
    auto* topo = new Cartao;
    destino = apoio(QString());
    // Rich text lets construir show the folder in bold, which is why the path has to be escaped
    // there.
    destino->setTextFormat(Qt::RichText);
    destino->setWordWrap(true);
    topo->col->addWidget(destino);
    btn_escolher = botao(tx("saves.escolher_onde_guardar"));
    btn_abrir = botao(tx("saves.abrir_pasta_copias"));
    topo->col->addWidget(linha({btn_escolher, btn_abrir, nullptr}));
    automatico = new QCheckBox(tx("saves.guardar_automaticamente_quando_jogo"));
    // Set before toggled is connected below, so showing the stored choice does not write it back.
    automatico->setChecked(automatico_ligado());
    topo->col->addWidget(automatico);
    OpcoesBotao primario;
    primario.primario = true;
    btn_todos = botao(tx("saves.guardar_todos_agora"), primario);
    topo->col->addWidget(linha({btn_todos, nullptr}));
    status = apoio(QString());
    topo->col->addWidget(status);
    raiz->addWidget(topo);

    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("linha"));
    coluna_ = new QVBoxLayout(conteudo);
    coluna_->setContentsMargins(0, 0, 8, 0);
    coluna_->setSpacing(8);
    raiz->addWidget(rolagem(conteudo), 1);

    connect(btn_escolher, &QPushButton::clicked, this, [this] { escolher_destino(); });
    connect(btn_abrir, &QPushButton::clicked, this, [] {
        try {
            abrir_pasta(saves::destino(), true);
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("abrir destino: ") + e.what());
        }
    });
    connect(automatico, &QCheckBox::toggled, this, [](bool ligado) {
        try {
            // Stored as the strings that automatico_ligado compares with.
            db::set_setting("saves_auto", ligado ? "1" : "0");
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("saves_auto não gravado: ") + e.what());
        }
    });
    connect(btn_todos, &QPushButton::clicked, this, [this] { guardar_todos(); });
}

TelaSaves::~TelaSaves() = default;

void TelaSaves::ao_entrar() {
    status_da_acao_.clear();
    // A measure from an earlier visit is shown straight away, and the one started below replaces
    // it if something has changed since.
    if (medidas_) {
        unidades = *medidas_;
    } else {
        // First visit: the units are listed at once (each walk stops at its first file) and
        // their sizes read "medindo…" until the worker's measure arrives.
        try {
            unidades = saves::unidades_sem_medir();
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("unidades ilegíveis: ") + e.what());
            unidades.clear();
        }
        // With no units there is nothing to wait for, so the measuring text is not used.
        sem_medida_ = !unidades.empty();
    }
    construir();
    medir_em_segundo_plano();
}

// At most one measure runs at a time. A plain request during a run simply shares its result; with
// de_novo the run is marked stale, because it may have read the files before the change that
// prompted the request.
void TelaSaves::medir_em_segundo_plano(bool de_novo) {
    if (tarefa_medida_) {
        medida_velha_ = medida_velha_ || de_novo;
        return;
    }
    tarefa_medida_ = std::make_unique<Tarefa>();
    connect(tarefa_medida_.get(), &Tarefa::terminou, this, [this](const std::any& r, const std::exception_ptr& erro) {
        if (tarefa_medida_) tarefa_medida_.release()->deleteLater();
        // Checked before the error and the result, since neither matters for a stale run.
        // tarefa_medida_ was released just above; if it were still set, the new call would return
        // at once without measuring.
        if (medida_velha_) {
            medida_velha_ = false;
            medir_em_segundo_plano();
            return;
        }
        // A failed measure leaves the list on screen and the previous medidas_ as they were.
        if (erro) {
            paths::log(TAG, "unidades ilegíveis: " + mensagem_erro(erro).toStdString());
            return;
        }
        // The pointer form of any_cast returns null on an unexpected type instead of throwing.
        const auto* novas = std::any_cast<std::vector<saves::Unidade>>(&r);
        if (!novas) return;
        // One string per unit, its id and signature, kept in list order, so a unit added, removed,
        // altered or moved makes the two lists differ.
        auto assinaturas = [](const std::vector<saves::Unidade>& us) {
            std::vector<std::string> a;
            for (const auto& u : us) a.push_back(u.id + "|" + u.assinatura());
            return a;
        };
        // An unmeasured list is rebuilt even if the signatures agree, because its cards still show
        // the measuring text.
        const bool mudou = sem_medida_ || assinaturas(*novas) != assinaturas(unidades);
        // Kept even when the page is not rebuilt, so the next visit can start from it.
        medidas_ = *novas;
        // A running backup rebuilds the list at its end, with its own measure.
        if (mudou && tarefas_.empty()) {
            unidades = *novas;
            sem_medida_ = false;
            // construir overwrites the status line with the totals, so the message of the last
            // action is taken out first and put back afterwards. The exchange also empties it, so
            // it survives one such rebuild and no more.
            const QString da_acao = std::exchange(status_da_acao_, QString());
            construir();
            if (!da_acao.isEmpty()) status->setText(da_acao);
        }
    });
    tarefa_medida_->rodar([] { return saves::unidades(); });
}

// The full refresh after an action. The units are listed again unmeasured so the page answers at
// once, and the measure is requested as new so that a run already under way cannot bring back
// sizes from before the action.
void TelaSaves::montar() {
    status_da_acao_.clear();
    try {
        unidades = saves::unidades_sem_medir();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("unidades ilegíveis: ") + e.what());
        unidades.clear();
    }
    // The last measure no longer holds: a visit before the new one lands shows MEDINDO too.
    medidas_.reset();
    sem_medida_ = !unidades.empty();
    construir();
    medir_em_segundo_plano(true);
}

void TelaSaves::construir() {
    // The path is escaped because the label reads rich text: a folder named "A&B" or containing
    // "<" would otherwise be taken as markup.
    destino->setText(tx("saves.copias_ficam_em", {{"pasta", QStringLiteral("<b>%1</b>").arg(q(saves::destino()).toHtmlEscaped()).toStdString()}}));
    // takeAt(0) empties the column until it returns null. Deleting an item does not delete its
    // widget, so each card is hidden at once and deleted when the event loop gets to it.
    while (QLayoutItem* item = coluna_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // These point to widgets just scheduled for deletion, so they are dropped before the new ones
    // are made.
    cartoes.clear();
    vazio = nullptr;
    if (unidades.empty()) {
        vazio = apoio(tx("saves.nenhum_save_encontrado_ainda"));
        coluna_->addWidget(vazio);
    }
    std::int64_t total = 0;
    for (const auto& u : unidades) total += u.tamanho;
    status->setText(txn("saves.pastas_de_save", static_cast<long long>(unidades.size())) +
                    QStringLiteral("  •  ") +
                    (sem_medida_ ? tx(MEDINDO) : tx("saves.no_total", {{"tamanho", detail::tamanho_legivel(total).toStdString()}})));

    for (const auto& u : unidades) {
        std::vector<saves::Versao> vs;
        try {
            // Read per unit inside its own try: if one unit's copies cannot be read, its card says
            // it has no copy and its restore button is off, while the other cards are unaffected.
            vs = saves::versoes(u.id);
        } catch (const std::exception& e) {
            paths::log(TAG, u.id + ": cópias ilegíveis: " + e.what());
        }
        auto* cartao = new QFrame;
        cartao->setObjectName(QStringLiteral("cartao"));
        cartao->setAttribute(Qt::WA_StyledBackground);
        auto* h = new QHBoxLayout(cartao);
        h->setContentsMargins(14, 10, 14, 10);
        h->setSpacing(8);
        auto* textos_ = new QVBoxLayout;
        textos_->setSpacing(2);
        textos_->addWidget(rotulo(q(u.rotulo)));
        textos_->addWidget(apoio((sem_medida_ ? tx(MEDINDO)
                                              : txn("saves.arquivos", u.arquivos,
                                                                      {{"tamanho", detail::tamanho_legivel(u.tamanho).toStdString()}})) +
                                 QStringLiteral("  •  ") +
                                 tx("saves.ultima_copia",
                                    {{"data", detail::data_da_copia(vs.empty() ? std::nullopt
                                                                               : std::optional<std::string>(vs.front().quando))
                                                  .toStdString()}})));
        h->addLayout(textos_, 1);
        QPushButton* b_guardar = botao(tx("saves.guardar_agora"));
        QPushButton* b_restaurar = botao(tx("saves.restaurar_2"));
        b_restaurar->setEnabled(!vs.empty());
        QPushButton* b_abrir = botao(tx("saves.abrir_pasta"));
        h->addWidget(b_guardar, 0, Qt::AlignVCenter);
        h->addWidget(b_restaurar, 0, Qt::AlignVCenter);
        h->addWidget(b_abrir, 0, Qt::AlignVCenter);
        // The handlers copy the unit: u refers into unidades, which montar and a new measure
        // replace while the cards are still on screen.
        connect(b_guardar, &QPushButton::clicked, this, [this, u, b_guardar] { guardar(u, b_guardar); });
        connect(b_restaurar, &QPushButton::clicked, this, [this, u] { abrir_restaurar(u); });
        connect(b_abrir, &QPushButton::clicked, this, [pasta = u.pasta] { abrir_pasta(pasta, true); });
        coluna_->addWidget(cartao);
        cartoes.push_back(cartao);
    }
    coluna_->addStretch(1);
}

// Runs a job and, when it ends, rebuilds the page before calling fim, so that what fim writes to
// the status line is not overwritten. Several jobs may run at once, each with its own entry in
// tarefas_.
void TelaSaves::rodar(std::function<std::any()> trabalho,
                      std::function<void(const std::any&, const std::exception_ptr&)> fim) {
    tarefas_.push_back(std::make_unique<Tarefa>());
    // The plain pointer stays valid when the vector grows, since that moves the owning pointers
    // and not the jobs.
    Tarefa* t = tarefas_.back().get();
    connect(t, &Tarefa::terminou, this,
            [this, t, fim = std::move(fim)](const std::any& resultado, const std::exception_ptr& erro) {
                // The job leaves tarefas_ before montar runs, so the measure that follows finds
                // the list empty unless another job is still going, and may then rebuild the page.
                for (auto it = tarefas_.begin(); it != tarefas_.end(); ++it) {
                    if (it->get() == t) {
                        it->release()->deleteLater();
                        tarefas_.erase(it);
                        break;
                    }
                }
                montar();
                // construir has just written the summary. If the text differs after the error
                // message and fim, an action message took its place and is saved, so that the
                // coming measure's rebuild can restore it.
                const QString listada = status->text();
                if (erro) status->setText(tx("saves.nao_deu_certo", {{"erro", mensagem_erro(erro).toStdString()}}));
                if (fim) fim(resultado, erro);
                if (status->text() != listada) status_da_acao_ = status->text();
            });
    t->rodar(std::move(trabalho));
}

void TelaSaves::guardar(const saves::Unidade& u, QPushButton* b) {
    // The button is not restored anywhere: montar replaces all the cards when the job ends,
    // whether it worked or failed.
    if (b) {
        b->setEnabled(false);
        b->setText(tx("saves.guardando"));
    }
    // The job takes its own copy, because the unit passed in belongs to the card's click handler,
    // which goes away when the list is rebuilt.
    rodar([u = saves::Unidade(u)]() mutable -> std::any {
        if (u.arquivos == 0) saves::medir_unidade(u);  // listed on the first visit, not measured yet
        saves::backup(u, "manual");
        return {};
    });
}

void TelaSaves::guardar_todos() {
    // This button sits outside the cards, so the rebuild does not renew it; the closing function
    // switches it back on before looking at the error.
    btn_todos->setEnabled(false);
    status->setText(tx("saves.guardando_todos_saves"));
    rodar([]() -> std::any { return saves::backup_de_tudo(); },
          [this](const std::any& resultado, const std::exception_ptr& erro) {
              btn_todos->setEnabled(true);
              // rodar has already put the error in the status line, and the count below would
              // overwrite it.
              if (erro) return;
              const int* n = std::any_cast<int>(&resultado);
              status->setText(txn("saves.pastas_guardadas", n ? *n : 0));
          });
}

void TelaSaves::abrir_restaurar(const saves::Unidade& u) {
    // The guarded pointer becomes null if the page is destroyed first, and the dialog's ending
    // then refreshes nothing.
    auto* d = new DialogoRestaurar(this, u, [pagina = QPointer<TelaSaves>(this)] {
        if (pagina) pagina->montar();
    });
    d->abrir();
}

void TelaSaves::escolher_destino() {
    std::optional<QString> escolhida;
    try {
        // An unset chooser counts as a cancelled one, and both leave the destination as it was.
        escolhida = escolher_pasta ? escolher_pasta(this, tx("saves.onde_guardar_copias_saves"),
                                                    q(saves::destino()))
                                   : std::nullopt;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("escolher pasta: ") + e.what());
    }
    if (!escolhida || escolhida->isEmpty()) return;
    try {
        // Copies go into a subfolder of the chosen place: picking "/media/disk" sets
        // "/media/disk/TAVIX saves". A false result means the place was refused, which is reported
        // apart from an exception.
        if (!saves::definir_destino(fs::path(escolhida->toStdString()) / "TAVIX saves")) {
            status->setText(tx("saves.escolha_pasta_fora_pastas"));
            return;
        }
    } catch (const std::exception& e) {
        status->setText(tx("saves.nao_deu_certo", {{"erro", para_o_jogador(e)}}));
        return;
    }
    // Reached after a successful change alone: the path shown and the copies listed on each card
    // both depend on the destination, so the whole page is refreshed.
    montar();
}

}  // namespace tavix::ui
