/*
 * Shows the game catalogue as one grid fed by two sources, the members' list and the player's own
 * games, plus the overlay that installs, pauses, cancels or starts a members' game. A filter
 * change or a scroll near the end leads to a page request, which a worker pair answers; the answer
 * comes back by signal, and the page places the cards and has the following page read ahead. A run
 * number travels with each request, so answers from an earlier filter are dropped on arrival.
 * Widgets, page counters and card maps are touched on the page's own thread, while the workers get
 * copies of what they need. The widgets are built on first entry or show, so slots connected
 * earlier test for null.
 */
#include "ui_qt/tela_catalogo.hpp"

#include <pthread.h>

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "tavix_core/erro.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"
#include "ui_qt/widgets.hpp"
#include "ui_qt/widgets_tarefa.hpp"

namespace tavix::ui {

namespace {

namespace cm = catalogo_membros;
namespace im = instalar_membros;

// A platform tab's label: the brands as they are, "Todos" and "Retrô" in the player's language.
QString rotulo_do_grupo(const cm::Grupo& g) {
    const std::string id = g.id;
    if (id == "all") return tx("brand.todos");
    if (id == "retro") return tx("catalogo.grupo_retro");
    return QString::fromUtf8(g.rotulo);
}

QString q(const std::string& s) { return QString::fromStdString(s); }


// A category id as the combo's item data: a number or a text, as text.
QString texto_do_id(const nlohmann::json& id) {
    // A text id goes out without the quotes that dump() would add, so "rpg" gives rpg, while the
    // number 12 gives 12. The same conversion is used when filling the combo and when looking a
    // category up again, so both sides compare equal.
    if (id.is_string()) return q(id.get<std::string>());
    return q(id.dump());
}

QLabel* nota(const QString& texto) {
    QLabel* l = apoio(texto);
    l->setWordWrap(true);
    return l;
}

// Empties a layout, deleting its widgets.
void esvaziar(QLayout* lay) {
    while (QLayoutItem* item = lay->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The widget disappears at once but is destroyed later, because this can run inside
            // the click of a button that is itself being removed.
            w->hide();
            w->deleteLater();
        }
        // A nested layout is its own item, so it is emptied first and then destroyed by the delete
        // below.
        if (QLayout* sub = item->layout()) esvaziar(sub);
        delete item;
    }
}

}  // namespace

// ---- Members' game overlay ----

DialogoJogoMembro::DialogoJogoMembro(QWidget* pai, const cm::JogoMembro& jogo)
    : Sobreposicao(pai, LARGURA), id_(q(jogo.id)), pai_(pai), jogo_(jogo) {
    // The subtitle joins whichever of category and size is present and not empty; with neither it
    // stays an empty text.
    QStringList partes;
    if (jogo_.categoria && !jogo_.categoria->empty()) partes << q(*jogo_.categoria);
    if (jogo_.tamanho && !jogo_.tamanho->empty()) partes << q(*jogo_.tamanho);
    cabecalho(tx("catalogo.area_membros"), q(jogo_.nome), partes.join(QStringLiteral("  •  ")));

    QVBoxLayout* v = corpo();
    auto* fila = new QHBoxLayout;
    fila->setSpacing(20);
    fila->addWidget(new CapaGrande(jogo_), 0, Qt::AlignTop);
    auto* coluna = new QVBoxLayout;
    coluna->setSpacing(10);
    // This container is what montar_acoes() empties and refills; the cover beside it and the
    // footer are built once and stay.
    acoes_ = new QWidget;
    acoes_->setObjectName(QStringLiteral("linha"));
    acoes_lay_ = new QVBoxLayout(acoes_);
    acoes_lay_->setContentsMargins(0, 0, 0, 0);
    acoes_lay_->setSpacing(10);
    coluna->addWidget(acoes_);
    coluna->addStretch(1);
    fila->addLayout(coluna, 1);
    v->addLayout(fila);
    // Starts empty and is filled by montar_acoes(), which writes to it on each way out, so it has
    // to exist before that first call.
    legenda_ = new LegendaControle({}, this);
    v->addWidget(legenda_);
    rodape({botao(tx("common.close"), opcoes_de_botao([this] { fechar(); }))});

    connect(&gerenciador(), &GerenciadorInstalacoes::mudou, this, &DialogoJogoMembro::ao_mudar);
    montar_acoes();
}

DialogoJogoMembro::~DialogoJogoMembro() = default;

// Builds the controller hints for a job that exists, in step with ao_botao_controle(): a
// cancelling job offers no more than closing, a queued one can be cancelled but not paused, and a
// running or paused one has both.
ItensLegenda DialogoJogoMembro::legenda_do_download() const {
    auto& g = gerenciador();
    if (g.cancelando(id_)) return {{QStringLiteral("b"), tx("common.close")}};
    ItensLegenda itens{{QStringLiteral("y"), tx("common.cancel")}};
    if (!g.na_fila(id_))
        itens.emplace_back(QStringLiteral("x"), g.pausado(id_) ? tx("catalogo.continuar") : tx("catalogo.pausar"));
    itens.emplace_back(QStringLiteral("b"), tx("common.close"));
    return itens;
}

// Rebuilds the action column from the manager's current state. The cases are tried in order and
// the first match returns, except the error of case 3, which adds its text and lets the later
// cases offer the install again.
void DialogoJogoMembro::montar_acoes() {
    auto& g = gerenciador();
    itens_legenda_ = {{QStringLiteral("b"), tx("common.close")}};
    esvaziar(acoes_lay_);
    // These pointed at widgets that esvaziar() has just scheduled for deletion. ao_mudar() takes a
    // null here to mean that the widget is not on screen, so they are cleared before any case
    // runs.
    barra_ = nullptr;
    status_ = nullptr;
    btn_pausa_ = nullptr;
    botoes_download_.clear();
    const auto fim = [this] { legenda_->definir(itens_legenda_); };

    // 1. Coming soon.
    if (jogo_.em_breve()) {
        acoes_lay_->addWidget(nota(tx("catalogo.este_jogo_chega_breve")));
        return fim();
    }

    // 2. A job queued or running.
    if (const auto a = g.andamento(id_)) {
        status_ = rotulo(a->texto);
        status_->setWordWrap(true);
        acoes_lay_->addWidget(status_);
        barra_ = barra_progresso();
        // The fraction from 0 to 1 becomes a whole percentage, cut and not rounded: 0.429 shows
        // 42.
        barra_->setValue(static_cast<int>(a->fracao * 100));
        acoes_lay_->addWidget(barra_);
        acoes_lay_->addWidget(nota(tx("catalogo.pode_fechar_esta_janela")));
        itens_legenda_ = legenda_do_download();
        if (!g.cancelando(id_)) {
            if (!g.na_fila(id_)) {
                // The action holds a copy of the id and goes straight to the manager, so it needs
                // nothing from the dialog.
                btn_pausa_ = botao(g.pausado(id_) ? tx("catalogo.continuar") : tx("catalogo.pausar"),
                                   opcoes_de_botao([id = id_] { gerenciador().alternar_pausa(id); }));
                acoes_lay_->addWidget(btn_pausa_);
            }
            acoes_lay_->addWidget(botao(tx("common.cancel"), opcoes_de_botao([id = id_] {
                                            gerenciador().cancelar(id, tx("catalogo.botao_cancelar"));
                                        })));
        }
        return fim();
    }

    // 3. The last attempt's error, above the usual offer.
    if (const std::exception_ptr erro = g.erro(id_)) {
        // A cancel the player asked for is stored like an error but shown in the soft tone, not as
        // a failure.
        QLabel* l = rotulo(texto_do_erro(erro));
        l->setWordWrap(true);
        tom(l, e_cancelamento(erro) ? QStringLiteral("suave") : QStringLiteral("erro"));
        acoes_lay_->addWidget(l);
    }

    // 4. Installed.
    if (const auto rec = g.instalado(id_)) {
        acoes_lay_->addWidget(nota(tx("catalogo.instalado_pronto_jogar")));
        acoes_lay_->addWidget(botao(tx("catalogo.jogar"), opcoes_de_botao([this] { jogar(); }, true)));
        itens_legenda_ = {{QStringLiteral("a"), tx("games.play")}, {QStringLiteral("b"), tx("common.close")}};
        // The record is JSON, so the path is taken just when it is a text. Otherwise it stays
        // empty and the folder button does nothing.
        std::string caminho;
        if (rec->contains("path") && (*rec)["path"].is_string()) caminho = (*rec)["path"].get<std::string>();
        acoes_lay_->addWidget(botao(tx("catalogo.abrir_pasta_jogo"), opcoes_de_botao([caminho] {
                                        if (!caminho.empty()) revelar(fs::path(caminho));
                                    })));
        return fim();
    }

    // 5. Installable.
    if (im::pode_instalar(jogo_)) {
        const std::vector<cm::Link> links = im::links_baixaveis(jogo_);
        // With one link the button and the note leave servers out. With several, each button
        // carries the link's own label or, lacking one, its position counted from 1: the second of
        // three unnamed links gets n = 2.
        const bool varios = links.size() > 1;
        QString texto = tx(so_windows() ? "catalogo.baixa_instala_roleta" : "catalogo.baixa_instala");
        if (varios) texto += QStringLiteral(" ") + tx("catalogo.escolha_servidor");
        acoes_lay_->addWidget(nota(texto));
        // Called before the buttons are made because it adds its panel to the same column, which
        // puts the sizes above them. Its result then enables or disables every download button.
        const bool cabe = painel_espaco();
        for (std::size_t i = 0; i < links.size(); ++i) {
            QString t = tx("catalogo.baixar_instalar");
            if (varios)
                t += QStringLiteral(" — ") + (links[i].rotulo && !links[i].rotulo->empty()
                                                  ? q(*links[i].rotulo)
                                                  : tx("catalogo.servidor", {{"n", i + 1}}));
            // The link is copied into the action, so the button does not depend on the local
            // vector. The first link alone gets the highlighted style.
            QPushButton* b = botao(t, opcoes_de_botao([this, link = links[i]] { baixar(link); }, i == 0));
            b->setEnabled(cabe);
            acoes_lay_->addWidget(b);
            botoes_download_.emplace_back(b);
        }
        if (cabe)
            itens_legenda_ = {{QStringLiteral("a"), tx("cartoes.baixar_instalar")},
                              {QStringLiteral("b"), tx("common.close")}};
        return fim();
    }

    // 6-7. Nothing to install.
    if (jogo_.links.empty()) {
        acoes_lay_->addWidget(nota(tx("catalogo.nenhum_link_download_cadastrado")));
    } else {
        // Two reasons can block an install: a console is known but the link cannot be used, or no
        // console is recognised for the game.
        const QString motivo = im::sistema_do_jogo(jogo_) ? tx("catalogo.este_link_pagina_site")
                                                          : tx("catalogo.este_console_ainda_nao");
        acoes_lay_->addWidget(nota(tx("catalogo.nao_instalavel", {{"motivo", motivo.toStdString()}})));
    }
    fim();
}

// Adds the size and free-space table to the action column and tells whether the game fits. With no
// estimate at all it adds nothing and answers true, so a missing figure does not block the
// download.
bool DialogoJogoMembro::painel_espaco() {
    // The server is asked once per dialog. The answer calls montar_acoes(), which comes back here,
    // so without this flag every answer would start another measurement.
    if (!perguntado_) {
        perguntado_ = true;
        tamanho_servidor_.reset();
        tarefa_tamanho_ = std::make_unique<Tarefa>();
        connect(tarefa_tamanho_.get(), &Tarefa::terminou, this, &DialogoJogoMembro::tamanho_chegou);
        // The task works on its own copy of the game and so reads nothing from the dialog while it
        // runs. The returned pair type must stay the same as the one tamanho_chegou() casts to.
        tarefa_tamanho_->rodar([jogo = jogo_]() -> std::pair<std::int64_t, std::optional<std::int64_t>> {
            return im::medir(jogo);
        });
    }
    std::optional<std::int64_t> tam;
    // tamanho_servidor_ has three states: empty while the question is open, 0 when the answer
    // brought no size, and above 0 for a real size. The last is the one handed to the estimate.
    if (tamanho_servidor_ && *tamanho_servidor_ > 0) tam = tamanho_servidor_;
    const std::optional<im::Estimativa> est = im::estimar(jogo_, tam, std::nullopt, extraido_);
    if (!est) return true;

    auto* quadro = new QFrame;
    quadro->setObjectName(QStringLiteral("gradeChaveValor"));
    auto* grade = new QGridLayout(quadro);
    grade->setContentsMargins(14, 10, 14, 10);
    grade->setHorizontalSpacing(16);
    grade->setVerticalSpacing(5);
    grade->setColumnStretch(1, 1);
    int linha_atual = 0;
    // Adds one row of key and value and returns the value's label, so that the caller can colour
    // it. Both labels are plain text, so characters such as < in a value are shown and not read as
    // markup.
    const auto par = [&](const QString& chave, const QString& valor) {
        auto* k = new QLabel(chave);
        k->setTextFormat(Qt::PlainText);
        k->setObjectName(QStringLiteral("chave"));
        auto* v = new QLabel(valor);
        v->setTextFormat(Qt::PlainText);
        v->setObjectName(QStringLiteral("valor"));
        v->setWordWrap(true);
        grade->addWidget(k, linha_atual, 0);
        grade->addWidget(v, linha_atual, 1);
        ++linha_atual;
        return v;
    };
    const auto t = [](std::int64_t n) { return q(i18n::tamanho(static_cast<double>(n))); };
    const auto s = [](const QString& texto) { return texto.toStdString(); };
    QString formato = q(est->formato);
    // The format may come as an extension: ".zip" is shown as ZIP.
    if (formato.startsWith(u'.')) formato.remove(0, 1);
    formato = formato.toUpper();
    if (!est->conhecido()) {
        // Without a usable size the row tells apart a server that has answered without one from a
        // question still under way.
        par(tx("catalogo.download"), tamanho_servidor_ ? tx("catalogo.servidor_nao_informou")
                                                          : tx("catalogo.consultando_servidor"));
    } else {
        if (est->compactado) {
            par(tx("catalogo.download"), tx("catalogo.compactado", {{"tamanho", s(t(est->download))}, {"formato", s(formato)}}));
            // A measured extracted size is shown as such; an estimated one gets the ≈ sign.
            par(tx("catalogo.depois_extrair"), est->exato ? tx("catalogo.medido", {{"tamanho", s(t(est->instalado))}})
                                                                : QStringLiteral("≈ ") + t(est->instalado));
            par(tx("catalogo.espaco_necessario"), tx("catalogo.pacote_extracao", {{"tamanho", s(t(est->necessario))}}));
        } else {
            par(tx("catalogo.download"),
                formato.isEmpty() ? t(est->download) : t(est->download) + QStringLiteral("  •  ") + formato);
            par(tx("catalogo.espaco_necessario"), QStringLiteral("≈ ") + t(est->necessario));
        }
        // Blanks at the end of the label are cut, as an empty disk name could leave the translated
        // text ending in one.
        QString chave = tx("catalogo.livre_no_disco", {{"disco", est->disco}});
        while (chave.endsWith(u' ')) chave.chop(1);
        QLabel* v = par(chave, tx(est->cabe() ? "catalogo.cabe" : "catalogo.nao_cabe", {{"tamanho", s(t(est->livre))}}));
        tom(v, est->cabe() ? QStringLiteral("ok") : QStringLiteral("erro"));
    }
    acoes_lay_->addWidget(quadro);
    const std::optional<std::string> sistema = im::sistema_do_jogo(jogo_);
    // The extra note needs both conditions, a compressed package and a console on the heavy list;
    // a game with no recognised console gets none.
    if (est->compactado && sistema &&
        std::find(im::CONSOLES_PESADOS.begin(), im::CONSOLES_PESADOS.end(), *sistema) != im::CONSOLES_PESADOS.end())
        acoes_lay_->addWidget(nota(tx("catalogo.este_jogo_vem_compactado")));
    // Stated apart from the table because it gives the missing amount, and it explains why the
    // buttons below are disabled. With the size unknown there is no such amount to show.
    if (est->conhecido() && !est->cabe()) {
        QLabel* falta = rotulo(tx("catalogo.falta_espaco", {{"tamanho", s(t(est->falta()))}, {"disco", est->disco}}));
        falta->setWordWrap(true);
        tom(falta, QStringLiteral("erro"));
        acoes_lay_->addWidget(falta);
    }
    return est->cabe();
}

// Stores the measurement and redraws the offer. An error, or a result of another type, leaves the
// pair at 0 and no value, which painel_espaco() reads as answered without a size.
void DialogoJogoMembro::tamanho_chegou(const std::any& resultado, const std::exception_ptr& erro) {
    std::pair<std::int64_t, std::optional<std::int64_t>> r{0, std::nullopt};
    // The pointer form of any_cast gives null on a type mismatch and does not throw, so r keeps
    // its default.
    if (!erro)
        if (const auto* p = std::any_cast<std::pair<std::int64_t, std::optional<std::int64_t>>>(&resultado)) r = *p;
    tamanho_servidor_ = r.first;
    extraido_ = r.second;
    // While a job exists the column shows progress and has no size table, so a rebuild would just
    // replace its buttons. The stored size is used at the next rebuild.
    if (isVisible() && !gerenciador().andamento(id_)) {
        montar_acoes();
        recentrar();
    }
}

void DialogoJogoMembro::recentrar() {
    // Waits for the next turn of the event loop, when the layout has taken in the rebuilt widgets
    // and adjustSize() can measure them. Being tied to this, the call is dropped if the dialog is
    // destroyed first.
    QTimer::singleShot(0, this, [this] {
        cartao->adjustSize();
        // Centred, but at least 16 pixels from the top: a card 590 high in a 600 high overlay
        // would get 5 and is put at 16 instead.
        cartao->move((width() - cartao->width()) / 2, std::max(16, (height() - cartao->height()) / 2));
    });
}

// Follows the manager's signal for this game. During a download it changes text, bar and hints in
// place; it rebuilds the column when the set of possible actions changes, so that a button is not
// replaced under the pointer at each progress step.
void DialogoJogoMembro::ao_mudar(const QString& id) {
    if (id != id_ || !isVisible()) return;
    auto& g = gerenciador();
    const auto a = g.andamento(id_);
    if (a && barra_ && status_) {
        // A cancel request changes what can be done: the buttons go.
        const bool cancelando = g.cancelando(id_);
        // Tells whether the cancel has been drawn yet. The rebuild for a cancelling job adds no
        // buttons, so once the old ones are gone later signals fall through to the plain text
        // update.
        const bool tem_botoes = !acoes_->findChildren<QPushButton*>().isEmpty();
        if (cancelando && tem_botoes) {
            montar_acoes();
            return;
        }
        status_->setText(a->texto);
        barra_->setValue(static_cast<int>(a->fracao * 100));
        if (btn_pausa_) {
            // The same button serves to pause and to resume, so its label follows the state.
            definir_texto(btn_pausa_, g.pausado(id_) ? tx("catalogo.continuar") : tx("catalogo.pausar"));
        } else if (!g.na_fila(id_) && !cancelando) {
            // There is no pause button because the job was drawn while queued. It has left the
            // queue now, and the rebuild adds the button.
            montar_acoes();
            return;
        }
        itens_legenda_ = legenda_do_download();
        legenda_->definir(itens_legenda_);
        return;
    }
    // Reached when the kind of state changed: a job has just begun and has no bar yet, or it ended
    // and the column must show an error, the installed game or the offer. The height can differ,
    // hence the recentring.
    montar_acoes();
    recentrar();
}

// Starts the install from the chosen link. When no controller has to be asked for, the dialog
// stays open and ao_mudar() shows the job; otherwise it closes, the controller dialog takes its
// place, and the install starts from that dialog's callback.
void DialogoJogoMembro::baixar(const std::optional<cm::Link>& link) {
    if (!legenda_controle::pedir_controle()) {
        gerenciador().iniciar(jogo_, link);
        return;
    }
    // Copied out before fechar(), so that the rest of the method and the later callback work
    // without this dialog. The guarded pointer turns null if the parent is destroyed in the
    // meantime.
    const QPointer<QWidget> pai = pai_;
    const cm::JogoMembro jogo = jogo_;
    fechar();
    if (!pai) return;
    auto* conecte = new DialogoConectarControle(
        pai, q(jogo.nome), jogo.categoria ? q(*jogo.categoria) : QString(),
        [pai, jogo, link] {
            // The install starts even when the parent is gone; the parent is needed just to open a
            // new dialog that shows the progress.
            gerenciador().iniciar(jogo, link);
            if (pai) (new DialogoJogoMembro(pai, jogo))->abrir();
        },
        QStringLiteral("baixar"));
    conecte->abrir();
}

void DialogoJogoMembro::jogar() {
    const auto rec = gerenciador().instalado(id_);
    // The record is read again at the click, since the game may have been removed after the button
    // was drawn. In that case the column is rebuilt to show what is possible now.
    if (!rec) {
        montar_acoes();
        return;
    }
    const QPointer<QWidget> pai = pai_;
    fechar();
    jogar_instalado(pai, *rec, id_);
}

// Handles controller buttons and returns true when the press was used up. With a job present, Y
// cancels and X pauses or resumes; without one, A and Start press the main button.
bool DialogoJogoMembro::ao_botao_controle(const QString& botao) {
    auto& g = gerenciador();
    if (g.andamento(id_)) {
        if (botao == u"y") {
            if (!g.cancelando(id_)) g.cancelar(id_, tx("catalogo.botao_y_controle"));
            return true;
        }
        if (botao == u"x") {
            // X is still reported as used when the job is queued or cancelling, so a press that
            // can do nothing here is not passed on to another handler.
            if (!g.na_fila(id_) && !g.cancelando(id_)) g.alternar_pausa(id_);
            return true;
        }
        return false;
    }
    if (botao != u"a" && botao != u"start") return false;
    if (NavegacaoControle* nav = NavegacaoControle::atual()) {
        // When the controller navigation already has a target inside this overlay, the press is
        // left to it. Otherwise A would trigger the main button instead of the one the player has
        // selected.
        if (QWidget* alvo = nav->alvo; alvo && (alvo == this || isAncestorOf(alvo))) return false;
    }
    QPushButton* b = botao_principal();
    if (!b) return false;
    b->animateClick();
    return true;
}

void DialogoJogoMembro::closeEvent(QCloseEvent* e) {
    legenda_->desligar();
    // A closed dialog can exist for a while before it is destroyed. Cutting the manager's signals
    // here keeps later progress from reaching it.
    disconnect(&gerenciador(), nullptr, this, nullptr);
    Sobreposicao::closeEvent(e);
}

// ---- Catalogue page ----

struct TelaCatalogo::Resposta {
    // At most one of membros and erro_membros is set: the members' job drops a page it had already
    // read when a later step fails.
    std::optional<cm::Pagina> membros;
    std::optional<QString> erro_membros;
    std::optional<jogos_tavix::Pagina> locais;
    // These two flags tell a side that was not asked from one that was asked and failed. aplicar()
    // treats the first as finished and silent, and the second as finished with a notice.
    bool membros_nao_pedido = false;
    bool locais_nao_pedido = false;
    // Keyed by game id. A game that was checked without result keeps an entry with no record,
    // which differs from a game that was not checked.
    std::map<QString, std::optional<im::Registro>> no_disco;
    // The own consoles, read with the first page of an unfiltered run (none: not asked, or
    // the read failed).
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> sistemas;
};

// One page request as asked: the run, the filters and the page of each side (none: not asked).
struct TelaCatalogo::Pedido {
    // The run number taken from pedido_; chegou() compares it with the current one to drop late
    // answers.
    int pedido = 0;
    std::optional<QString> dado;
    std::string grupo;
    std::string busca;
    std::optional<std::string> sistema;
    std::optional<nlohmann::json> categoria;
    std::optional<int> pag_api;
    std::optional<std::int64_t> pag_local;
    // Compares every field. A page read ahead is used when run, filters, search text and both page
    // numbers are all equal, so a letter typed since then already makes it a mismatch.
    bool operator==(const Pedido&) const = default;
};

// A page read by the workers. `normal`: asked to be placed; otherwise read ahead. `seguira`: a
// page read ahead follows from the same job.
struct TelaCatalogo::Chegada {
    Pedido chave;
    bool normal = true;
    bool seguira = false;
    // The worker fills either this or erro, depending on whether the read finished or threw.
    std::optional<Resposta> resposta;
    std::exception_ptr erro;
};

namespace {

// Runs jobs one after another on a detached thread of its own. Stopping drops the queue; a job
// already running ends on its own and nothing waits for it.
class Fila {
public:
    explicit Fila(std::string nome) : e_(std::make_shared<Estado>()) {
        // The thread holds the shared state and not this object, so a Fila can be destroyed while
        // one of its jobs is still running on the detached thread.
        std::thread([e = e_, nome = std::move(nome)] {
            ::pthread_setname_np(::pthread_self(), nome.c_str());
            std::unique_lock trava(e->m);
            for (;;) {
                e->cv.wait(trava, [&] { return e->parar || !e->fila.empty(); });
                // Tested before the queue is read, so a stop wins over jobs that are still
                // waiting.
                if (e->parar) return;
                std::function<void()> job = std::move(e->fila.front());
                e->fila.pop_front();
                e->rodando = true;
                // The lock is released while the job runs. Otherwise pedir() and ocupada(), called
                // from the page's thread, would wait for a whole network or disk read.
                trava.unlock();
                try {
                    // An exception leaving the thread function would end the program, so it is
                    // swallowed here. Jobs that need to report an error carry it in their own
                    // result.
                    job();
                } catch (...) {
                }
                // Destroys what the job captured before the lock is taken again, because those
                // destructors may run code of their own, including that of another Fila. The queue
                // still counts as busy at this point.
                job = nullptr;
                trava.lock();
                e->rodando = false;
            }
        }).detach();
    }
    Fila(const Fila&) = delete;
    Fila& operator=(const Fila&) = delete;
    ~Fila() { parar(); }

    void pedir(std::function<void()> job) {
        std::lock_guard g(e_->m);
        e_->fila.push_back(std::move(job));
        e_->cv.notify_one();
    }
    bool ocupada() const {
        std::lock_guard g(e_->m);
        // Both parts are needed: a running job has already left the queue, and a waiting one has
        // not set the flag yet.
        return e_->rodando || !e_->fila.empty();
    }
    void parar() {
        std::lock_guard g(e_->m);
        e_->parar = true;
        e_->fila.clear();
        e_->cv.notify_one();
    }

private:
    struct Estado {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::function<void()>> fila;
        bool parar = false;
        bool rodando = false;
    };
    // Shared with the worker thread, which keeps mutex and queue alive until it returns.
    std::shared_ptr<Estado> e_;
};

}  // namespace

// The page's two readers: the members' side (list and on-disk checks) and the own side, which
// asks the members' side, lists its own page meanwhile and answers the two together. Their
// threads keep their store connection and per-thread indexes from page to page.
class TelaCatalogo::Leitor {
public:
    Leitor()
        : membros(std::make_shared<Fila>("catalogo-membros")),
          locais(std::make_shared<Fila>("catalogo-locais")),
          emissor(detail::novo_emissor()),
          pedido_atual(std::make_shared<std::atomic<int>>(0)) {}
    ~Leitor() {
        membros->parar();
        locais->parar();
    }
    bool ocupado() const { return membros->ocupada() || locais->ocupada(); }

    // Shared pointers, because the jobs keep copies: a job on the own side holds the members'
    // queue, the emitter and the counter even after this object is gone.
    std::shared_ptr<Fila> membros, locais;
    std::shared_ptr<detail::EmissorTarefa> emissor;
    std::shared_ptr<std::atomic<int>> pedido_atual;
};

namespace {

// The members' half of an answer, handed from one worker to the other through a future.
struct ParteMembros {
    std::optional<cm::Pagina> pagina;
    std::optional<QString> erro;
    std::map<QString, std::optional<im::Registro>> no_disco;
};

}  // namespace

// Sends a page request to the reader, creating the reader at first use. With normal the answer is
// to be placed at once, otherwise it is a page read ahead; with adiantar the same job goes on to
// the following page after the first answer.
void TelaCatalogo::enviar(const Pedido& p, bool normal, bool adiantar) {
    if (!leitor_) {
        leitor_ = std::make_shared<Leitor>();
        // The signal is emitted on a worker thread while the page lives on its own, so Qt queues
        // the call and chegou() runs on the page's thread.
        connect(leitor_->emissor.get(), &detail::EmissorTarefa::terminou, this,
                [this](const std::any& r, const std::exception_ptr&) {
                    if (const auto* c = std::any_cast<std::shared_ptr<Chegada>>(&r)) chegou(*c);
                });
    }
    leitor_->pedido_atual->store(pedido_);
    // Reads both halves of a page and runs on the own side's thread. The members' half is posted
    // to the other thread first, so the two overlap and the wait is about that of the slower one.
    // Running it on the members' thread would make that thread wait for itself.
    auto ler = [membros = leitor_->membros](const Pedido& p) -> Resposta {
        Resposta r;
        r.membros_nao_pedido = !p.pag_api;
        r.locais_nao_pedido = !p.pag_local;
        std::future<ParteMembros> parte;
        if (p.pag_api) {
            // Held through a shared pointer because std::function needs a copyable callable and a
            // packaged_task can just be moved.
            auto job = std::make_shared<std::packaged_task<ParteMembros()>>([p] {
                ParteMembros m;
                // Failures become a message inside the job and do not pass through the future, so
                // a members' side that is down still leaves the player's own games to show.
                try {
                    cm::Consulta c;
                    c.grupo = p.grupo;
                    c.categoria = p.categoria;
                    c.busca = p.busca;
                    c.pagina = *p.pag_api;
                    c.limite = POR_PAGINA;
                    m.pagina = cm::jogos(c);
                    // The page's games are matched against their consoles' catalogues: each
                    // console's match index is built at once, not after a first scan.
                    std::set<std::string> consoles;
                    for (const auto& j : m.pagina->jogos) {
                        if (j.em_breve()) continue;
                        // insert() reports true the first time a console is seen, so a page with
                        // ten games of one console prepares its index once. A failure there is
                        // ignored, since this is just a preparation for the checks below.
                        if (const auto s = im::sistema_do_jogo(j); s && consoles.insert(*s).second) {
                            try {
                                prateleira::preparar_casamento(*s);
                            } catch (...) {
                            }
                        }
                    }
                    for (const auto& j : m.pagina->jogos)
                        if (!j.em_breve()) m.no_disco[q(j.id)] = im::ja_no_disco(j);
                } catch (const cm::ErroCatalogo& e) {
                    // The disk checks can fail after the page was read. Page and partial checks
                    // are then dropped together, so that an error does not travel with half a
                    // result.
                    m.pagina.reset();
                    m.no_disco.clear();
                    m.erro = QString::fromStdString(para_o_jogador(e));
                } catch (const std::exception& e) {
                    m.pagina.reset();
                    m.no_disco.clear();
                    m.erro = tx("catalogo.membros_indisponivel", {{"erro", para_o_jogador(e)}});
                }
                return m;
            });
            parte = job->get_future();
            membros->pedir([job] { (*job)(); });
        }
        // The own list is narrowed by console when one is known and by platform group otherwise,
        // not by both. If this throws, the future is dropped without blocking, as one from a
        // packaged_task does not wait on destruction, and the whole page counts as failed.
        if (p.pag_local)
            r.locais = jogos_tavix::listar(p.busca, p.sistema, *p.pag_local, POR_PAGINA,
                                           p.sistema ? std::nullopt : std::optional<std::string>(p.grupo));
        if (parte.valid()) {
            ParteMembros m = parte.get();
            r.membros = std::move(m.pagina);
            r.erro_membros = std::move(m.erro);
            r.no_disco = std::move(m.no_disco);
        }
        return r;
    };
    // The request that follows an answer, as the page computes it once the answer is placed.
    auto seguinte = [](const Pedido& p, const Resposta& r) -> std::optional<Pedido> {
        // Must give the same request as pedido_atual() after aplicar(), or the page read ahead
        // would not be recognised. With the members at page 1 of 3 and the own side at 1 of 1, it
        // asks for members' page 2 and leaves the own page empty.
        Pedido s = p;
        s.pag_api.reset();
        s.pag_local.reset();
        if (p.pag_api && r.membros && !r.erro_membros && r.membros->pagina < r.membros->paginas)
            s.pag_api = static_cast<int>(r.membros->pagina + 1);
        if (p.pag_local && r.locais && r.locais->pagina < r.locais->paginas) s.pag_local = r.locais->pagina + 1;
        if (!s.pag_api && !s.pag_local) return std::nullopt;
        return s;
    };
    // Takes the mark and clears it in one step. The cleared mark is also how
    // sistemas_com_a_primeira_pagina() learns that a request really went out.
    const bool com_sistemas = std::exchange(sistemas_com_a_pagina_, false);
    leitor_->locais->pedir([ler, seguinte, p, normal, adiantar, com_sistemas, em = leitor_->emissor,
                            atual = leitor_->pedido_atual] {
        Pedido pedido = p;
        bool e_normal = normal;
        bool sistemas = com_sistemas;
        for (;;) {
            if (atual->load() != pedido.pedido) return;  // a newer run began
            auto c = std::make_shared<Chegada>();
            c->chave = pedido;
            c->normal = e_normal;
            try {
                // An exception from the read is carried in the same Chegada, so the page gets an
                // answer for a failed request too and can leave its loading state.
                c->resposta = ler(pedido);
            } catch (...) {
                c->erro = std::current_exception();
            }
            // Counted from the listing just read on this thread: the consoles cost next to
            // nothing here, while a read of their own would race the first page.
            if (std::exchange(sistemas, false) && c->resposta) {
                // When the count fails the field stays empty, and chegou() then reads the consoles
                // with a task of their own.
                try {
                    c->resposta->sistemas = jogos_tavix::sistemas();
                } catch (...) {
                }
            }
            std::optional<Pedido> prox;
            // The second pass has e_normal false, so prox stays empty there and the loop reads at
            // most one page ahead.
            if (e_normal && adiantar && c->resposta) prox = seguinte(pedido, *c->resposta);
            c->seguira = prox.has_value();
            // All of c is filled in before this line, because the page reads the same object on
            // its own thread. The next pass creates a new one.
            emit em->terminou(std::any(c), nullptr);
            if (!prox) return;
            pedido = *prox;
            e_normal = false;
        }
    });
}

TelaCatalogo::TelaCatalogo()
    : Pagina(tx("catalogo.catalogo"),
             tx("catalogo.alguns_nossos_jogos_ja")) {
    // Only timers and manager signals are set up here; the widgets wait for montar(). A signal can
    // therefore arrive while contagem is still null and the card maps are empty.
    timer_busca = new QTimer(this);
    timer_busca->setSingleShot(true);
    timer_busca->setInterval(DEBOUNCE_MS);
    timer_estados = new QTimer(this);
    timer_estados->setInterval(ATUALIZACAO_MS);
    timer_aviso_ = new QTimer(this);
    timer_aviso_->setSingleShot(true);
    timer_aviso_->setInterval(AVISO_MS);
    connect(timer_busca, &QTimer::timeout, this, [this] { recarregar(); });
    connect(timer_estados, &QTimer::timeout, this, &TelaCatalogo::atualizar_estados);
    // Puts the game count back after jogo_terminou() has used its label for a passing message.
    connect(timer_aviso_, &QTimer::timeout, this, [this] {
        if (contagem) contagem->setText(total_texto_);
    });
    connect(&gerenciador(), &GerenciadorInstalacoes::mudou, this, &TelaCatalogo::jogo_mudou);
    connect(&gerenciador(), &GerenciadorInstalacoes::terminou, this, &TelaCatalogo::jogo_terminou);
}

void TelaCatalogo::montar() {
    // grade doubles as the mark that the page is built. It is assigned on the last line, so a
    // signal during the construction finds it null and proxima_pagina() returns.
    if (grade) return;
    // Platform tabs.
    auto* linha_abas = new QWidget;
    linha_abas->setObjectName(QStringLiteral("linha"));
    auto* h = new QHBoxLayout(linha_abas);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    grupo_abas_ = new QButtonGroup(this);
    grupo_abas_->setExclusive(true);
    for (const auto& g : cm::GRUPOS) {
        auto* b = new QPushButton(rotulo_do_grupo(g));
        b->setCheckable(true);
        b->setObjectName(QStringLiteral("abaCatalogo"));
        b->setCursor(Qt::PointingHandCursor);
        // The group id travels on the button, where the wiring below and trocar_grupo() read it
        // back.
        b->setProperty("grupo", QString::fromUtf8(g.id));
        if (QString::fromUtf8(g.id) == grupo_) b->setChecked(true);
        grupo_abas_->addButton(b);
        h->addWidget(b);
        abas.push_back(b);
    }
    h->addStretch(1);
    raiz->addWidget(linha_abas);

    // Filters.
    busca = campo_busca(tx("catalogo.buscar_jogo"));
    combo = new QComboBox;
    combo->setFixedWidth(230);
    contagem = apoio(QString());
    contagem->setObjectName(QStringLiteral("apoio"));
    raiz->addWidget(linha({busca, combo, contagem}, 8, 0));

    // The grid and what follows it.
    auto* conteudo = new QWidget;
    auto* col = new QVBoxLayout(conteudo);
    col->setContentsMargins(0, 4, 8, 8);
    col->setSpacing(14);
    auto* g = new GradeCatalogo(150, 16, 9);
    col->addWidget(g);
    aviso = apoio(QString());
    aviso->setAlignment(Qt::AlignCenter);
    aviso->hide();
    col->addWidget(aviso);
    btn_mais = botao(tx("catalogo.carregar_mais"), opcoes_de_botao([this] { proxima_pagina(); }));
    btn_mais->hide();
    col->addWidget(btn_mais, 0, Qt::AlignHCenter);
    col->addStretch(1);
    area = rolagem(conteudo);
    raiz->addWidget(area, 1);

    // Wiring, last.
    for (QPushButton* b : abas) {
        const QString id = b->property("grupo").toString();
        connect(b, &QPushButton::clicked, this, [this, id] { trocar_grupo(id); });
    }
    // Each keystroke restarts the timer, so typing a word leads to one reload after the pause.
    // Enter stops the timer first, otherwise the same search would run twice.
    connect(busca, &QLineEdit::textChanged, this, [this] { timer_busca->start(); });
    connect(busca, &QLineEdit::returnPressed, this, [this] {
        timer_busca->stop();
        recarregar();
    });
    // This reloads on any index change, which is why preencher_combo() blocks the signals while it
    // refills the list.
    connect(combo, &QComboBox::currentIndexChanged, this, [this] { recarregar(); });
    connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &TelaCatalogo::ao_rolar);
    grade = g;
}

TelaCatalogo::~TelaCatalogo() = default;

// Builds the key by which a game is recognised on both sides: its console and its normalised name.
// A game without a console gets an empty first part, so it matches others without one and not the
// same name on a known console.
std::pair<std::string, std::string> TelaCatalogo::chave(const std::optional<std::string>& sistema,
                                                        const std::string& nome) {
    return {sistema.value_or(std::string()), prateleira::squash_key(prateleira::norm_key(nome))};
}

// Returns the stored version as text, or nothing when it is missing or cannot be read.
// recarregar() remembers the value, and a difference on a later entry makes the page load again.
std::optional<std::string> TelaCatalogo::versao_catalogo() const {
    try {
        const nlohmann::json v = db::get_setting("catalog_version");
        if (v.is_null()) return std::nullopt;
        if (v.is_string()) return v.get<std::string>();
        return v.dump();
    } catch (...) {
        return std::nullopt;
    }
}

// The first entry loads everything, a later one reloads if the catalogue version has changed, and
// otherwise the own cards are just refreshed. The grid and its scroll position thus survive a
// visit to another page.
void TelaCatalogo::ao_entrar() {
    montar();
    if (!montado_) {
        // Set before the first load, because recarregar() returns at once while it is false.
        montado_ = true;
        preencher_combo();
        carregar_categorias();
        sistemas_com_a_primeira_pagina();
    } else if (versao_catalogo() != versao_local_) {
        sistemas_com_a_primeira_pagina();
    } else {
        atualizar_estados();
    }
    timer_estados->start();
}

void TelaCatalogo::showEvent(QShowEvent* e) {
    montar();
    Pagina::showEvent(e);
}

void TelaCatalogo::hideEvent(QHideEvent* e) {
    // The refresh stops while the page is hidden; ao_entrar() starts it again.
    timer_estados->stop();
    Pagina::hideEvent(e);
}

// The list owns the task until esquecer_tarefa() takes it out, so several reads can be under way
// together.
Tarefa* TelaCatalogo::nova_tarefa() {
    tarefas_.push_back(std::make_unique<Tarefa>());
    return tarefas_.back().get();
}

void TelaCatalogo::esquecer_tarefa(Tarefa* t) {
    for (auto it = tarefas_.begin(); it != tarefas_.end(); ++it) {
        if (it->get() == t) {
            // Called from the task's own terminou signal, so the object is released and deleted
            // later; erasing it directly would destroy the sender while it is still emitting.
            it->release()->deleteLater();
            tarefas_.erase(it);
            return;
        }
    }
}

void TelaCatalogo::sistemas_com_a_primeira_pagina() {
    // A run over the whole catalogue lists every own game: its worker counts the consoles from
    // that listing and hands them over with the first page. Any other run reads them apart.
    const bool completa = !combo->currentData().isValid() && grupo_ == u"all" &&
                          texto::aparar(busca->text().toStdString()).empty();
    if (!completa) {
        carregar_sistemas();
        recarregar();
        return;
    }
    // Set before recarregar(), since enviar() picks it up during that call.
    sistemas_com_a_pagina_ = true;
    recarregar();
    if (sistemas_com_a_pagina_) {
        // Nothing was sent (no page to ask for).
        sistemas_com_a_pagina_ = false;
        carregar_sistemas();
        return;
    }
    // Set after recarregar(), which would otherwise take it for a pending request of the replaced
    // run and read the consoles apart. The answer itself comes later through the event loop, so
    // chegou() finds it set.
    sistemas_pendentes_ = true;
}

void TelaCatalogo::carregar_sistemas() {
    Tarefa* t = nova_tarefa();
    connect(t, &Tarefa::terminou, this, [this, t](const std::any& r, const std::exception_ptr& erro) {
        esquecer_tarefa(t);
        // On failure the former list and the combo stay as they were.
        if (erro) return;
        if (const auto* lista = std::any_cast<std::vector<std::pair<std::string, std::int64_t>>>(&r)) {
            consoles_locais_ = *lista;
            preencher_combo();
        }
    });
    t->rodar([] { return jogos_tavix::sistemas(); });
}

void TelaCatalogo::carregar_categorias() {
    Tarefa* t = nova_tarefa();
    connect(t, &Tarefa::terminou, this, [this, t](const std::any& r, const std::exception_ptr& erro) {
        esquecer_tarefa(t);
        if (erro) return;
        const auto* lista = std::any_cast<std::vector<cm::Categoria>>(&r);
        categorias_ = lista ? *lista : std::vector<cm::Categoria>{};
        preencher_combo();
    });
    t->rodar([] { return cm::categorias(); });
}

// Refills the category list for the current group and tries to keep the selection. Signals are
// blocked, so it does not reload the grid by itself; trocar_grupo() does that after calling it.
void TelaCatalogo::preencher_combo() {
    if (!combo) return;
    const QVariant antes = combo->currentData();
    const QSignalBlocker bloqueio(combo);
    combo->clear();
    combo->addItem(tx("catalogo.todas_categorias"));
    std::set<std::string> cobertos;
    const auto& tabela = im::por_nome();
    for (const auto& c : categorias_) {
        // Noted before the group filter, so a console that a members' category stands for is left
        // out of the own entries below even when that category belongs to another group.
        if (const auto it = tabela.find(im::norm(c.nome)); it != tabela.end()) cobertos.insert(it->second);
        if (grupo_ != u"all" && q(c.grupo) != grupo_) continue;
        combo->addItem(q(c.nome) + QStringLiteral("  (") + QString::fromStdString(i18n::numero(c.total)) + u')', texto_do_id(c.id));
    }
    std::vector<std::pair<QString, std::pair<std::string, std::int64_t>>> locais;
    for (const auto& [sistema, n] : consoles_locais_) {
        if (cobertos.contains(sistema)) continue;
        if (grupo_ != u"all" && q(jogos_tavix::grupo_do_sistema(sistema)) != grupo_) continue;
        locais.push_back({bonito(q(sistema)), {sistema, n}});
    }
    // Sorted by the displayed name without regard to case, as the stored console ids can order
    // differently.
    std::stable_sort(locais.begin(), locais.end(),
                     [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
    for (const auto& [nome, par] : locais)
        combo->addItem(nome + QStringLiteral("  (") + QString::fromStdString(i18n::numero(par.second)) + u')',
                       QString::fromLatin1(catalogo_cartoes::PREFIXO_CONSOLE) + q(par.first));
    // The first entry has no data, so an invalid former value means index 0. findData() gives -1
    // when the former entry is gone, and that also falls back to the first.
    int i = antes.isValid() ? combo->findData(antes) : 0;
    combo->setCurrentIndex(i >= 0 ? i : 0);
}

// Finds the console behind a combo entry. An own entry carries it after the prefix, and a members'
// category is looked up by its normalised name. No result means either no filter or a category
// that is not a console, which pedido_atual() tells apart by the data itself.
std::optional<std::string> TelaCatalogo::sistema_da_categoria(const QVariant& dado) const {
    if (!dado.isValid()) return std::nullopt;
    const QString texto = dado.toString();
    const QString prefixo = QString::fromLatin1(catalogo_cartoes::PREFIXO_CONSOLE);
    if (texto.startsWith(prefixo)) return texto.mid(prefixo.size()).toStdString();
    for (const auto& c : categorias_) {
        if (texto_do_id(c.id) != texto) continue;
        const auto& tabela = im::por_nome();
        if (const auto it = tabela.find(im::norm(c.nome)); it != tabela.end()) return it->second;
        return std::nullopt;
    }
    return std::nullopt;
}

void TelaCatalogo::trocar_grupo(const QString& id) {
    // Done before the early return, so the tab shows the group even when this is not called by a
    // click on it. setChecked() does not emit clicked, so it does not come back here.
    for (QPushButton* b : abas)
        if (b->property("grupo").toString() == id) b->setChecked(true);
    if (id == grupo_) return;
    grupo_ = id;
    preencher_combo();
    recarregar();
}

void TelaCatalogo::recarregar() {
    // Nothing to show before the first entry, which loads the first page.
    if (!montado_) return;
    if (sistemas_pendentes_) {
        // The run that was to bring the consoles is replaced: they are read apart.
        sistemas_pendentes_ = false;
        carregar_sistemas();
    }
    // From here on answers of the former run no longer match, and chegou() drops them.
    ++pedido_;
    pagina_ = 0;
    // Page 0 of 1 means that one page is still to be asked. The real count replaces it with the
    // first answer.
    paginas_ = 1;
    pagina_local_ = 0;
    paginas_local_ = 1;
    total_api_ = 0;
    total_local_ = 0;
    aviso_api_.clear();
    vistos_.clear();
    duplicados_ = 0;
    versao_local_ = versao_catalogo();
    grade->definir({});
    cards_.clear();
    cards_tavix_.clear();
    area->verticalScrollBar()->setValue(0);
    // A former request may have left this true, and proxima_pagina() at the end would then return
    // without asking for anything.
    carregando_ = false;
    adiantada_.reset();
    adiantando_.reset();
    esperando_adiantada_ = false;
    // A reader still busy with the last run is left to end on its own: the new run does not
    // wait behind it.
    if (leitor_ && leitor_->ocupado()) {
        disconnect(leitor_->emissor.get(), nullptr, this, nullptr);
        leitor_.reset();
    }
    proxima_pagina();
}

// Turns filters and counters into the next request. The whole catalogue asks both sides, an own
// console asks the own side, and a members' category asks the members and also the own side when
// it maps to a console.
TelaCatalogo::Pedido TelaCatalogo::pedido_atual() const {
    Pedido p;
    p.pedido = pedido_;
    const QVariant dado = combo->currentData();
    if (dado.isValid()) p.dado = dado.toString();
    p.grupo = grupo_.toStdString();
    p.busca = busca->text().toStdString();
    const bool console = dado.isValid() && dado.toString().startsWith(QString::fromLatin1(catalogo_cartoes::PREFIXO_CONSOLE));
    p.sistema = sistema_da_categoria(dado);
    if (dado.isValid() && !console) {
        for (const auto& c : categorias_)
            if (texto_do_id(c.id) == dado.toString()) p.categoria = c.id;
        // The combo holds the id as text, while the loop above gives back the JSON value with its
        // type, so a number is sent as a number. The text itself is the fallback for a category no
        // longer in the list.
        if (!p.categoria) p.categoria = dado.toString().toStdString();
    }
    if (!console && pagina_ < paginas_) p.pag_api = static_cast<int>(pagina_ + 1);
    if (pagina_local_ < paginas_local_ && (!dado.isValid() || p.sistema)) p.pag_local = pagina_local_ + 1;
    return p;
}

// Gets the next page in one of three ways: placed from the page read ahead, awaited when that read
// is still under way, or requested now.
void TelaCatalogo::proxima_pagina() {
    if (!grade) return;
    const bool resta_api = pagina_ < paginas_;
    const bool resta_local = pagina_local_ < paginas_local_;
    // Scrolling can call this many times near the end, and carregando_ lets one request through
    // until its page is placed or fails.
    if (carregando_ || (!resta_api && !resta_local)) return;
    const Pedido p = pedido_atual();
    // Read ahead already: placed at once.
    if (adiantada_ && adiantada_->chave == p) {
        // Moved out first, because aplicar() checks adiantada_ and would not have another page
        // read ahead while it is still set.
        const std::shared_ptr<Chegada> c = std::move(adiantada_);
        adiantada_.reset();
        aplicar(*c);
        return;
    }
    carregando_ = true;
    btn_mais->hide();
    aviso->setText(tx("catalogo.carregando_jogos"));
    aviso->show();
    // Being read ahead: placed when it comes.
    if (adiantando_ && *adiantando_ == p) {
        // No second request is sent; chegou() sees this mark and places the page as soon as it
        // arrives.
        esperando_adiantada_ = true;
        return;
    }
    adiantada_.reset();
    adiantando_.reset();
    esperando_adiantada_ = false;
    // Reading on to the following page is asked for just while the page is shown.
    enviar(p, true, isVisible());
}

// Receives every answer on the page's thread. It settles the console list first, drops answers of
// former runs, then places the page or keeps it for later.
void TelaCatalogo::chegou(const std::shared_ptr<Chegada>& c) {
    if (c->chave.pedido == pedido_ && sistemas_pendentes_) {
        sistemas_pendentes_ = false;
        if (c->resposta && c->resposta->sistemas) {
            consoles_locais_ = *c->resposta->sistemas;
            preencher_combo();
        } else {
            carregar_sistemas();
        }
    }
    if (c->chave.pedido != pedido_) return;
    if (c->normal) {
        aplicar(*c);
        return;
    }
    // A page read ahead: kept until asked for, or placed now when asked already. One that
    // failed is dropped, and the page is asked again when wanted.
    const bool esperado = adiantando_ && *adiantando_ == c->chave;
    const bool esperando = esperando_adiantada_;
    adiantando_.reset();
    esperando_adiantada_ = false;
    // A members' error also disqualifies the page. aplicar() would take it as the end of the
    // members' list, while a dropped page is asked for again when it is wanted.
    const bool serve = esperado && !c->erro && c->resposta && !c->resposta->erro_membros;
    if (esperando) {
        if (serve) {
            aplicar(*c);
        } else {
            // Cleared so that proxima_pagina() does not return at once. With adiantando_ already
            // empty, it sends the same page again as a normal request.
            carregando_ = false;
            proxima_pagina();
        }
        return;
    }
    if (serve) adiantada_ = c;
}

// Places an answer: updates both counters, adds the cards, refreshes count and notice, then
// arranges the next read ahead.
void TelaCatalogo::aplicar(Chegada& c) {
    carregando_ = false;
    const Resposta* r = c.erro ? nullptr : (c.resposta ? &*c.resposta : nullptr);
    if (!r) {
        // The counters are untouched on failure, so the button, renamed to try again, asks for the
        // same page.
        aviso->setText(tx("catalogo.erro_carregar", {{"erro", (c.erro ? mensagem_erro(c.erro) : tx("catalogo.resposta_invalida")).toStdString()}}));
        aviso->show();
        definir_texto(btn_mais, tx("catalogo.tentar_novo"));
        btn_mais->show();
        return;
    }
    gerenciador().lembrar_instalados(r->no_disco);

    // Setting the page count equal to the current page closes a side, and proxima_pagina() no
    // longer counts it as having more. That happens when the side was not asked or when it failed.
    if (r->membros_nao_pedido) {
        paginas_ = pagina_;
    } else if (r->erro_membros) {
        aviso_api_ = *r->erro_membros;
        paginas_ = pagina_;
    } else if (r->membros) {
        pagina_ = r->membros->pagina;
        paginas_ = r->membros->paginas;
        total_api_ = r->membros->total;
    }
    if (r->locais_nao_pedido || !r->locais) {
        paginas_local_ = pagina_local_;
    } else {
        pagina_local_ = r->locais->pagina;
        paginas_local_ = r->locais->paginas;
        total_local_ = r->locais->total;
    }

    std::vector<std::pair<QString, QWidget*>> novos;
    // Members' games go first so that their keys are in vistos_ before the own games are compared.
    // An own game with the same key on this page or a later one is then left out.
    if (r->membros) {
        for (const auto& j : r->membros->jogos) {
            vistos_.insert(chave(im::sistema_do_jogo(j), j.nome));
            auto* card = new CartaoCatalogo(j, grade);
            connect(card, &CartaoCatalogo::escolhido, this, &TelaCatalogo::abrir_jogo);
            cards_[q(j.id)] = card;
            novos.emplace_back(q(j.nome).toCaseFolded(), card);
        }
    }
    if (r->locais) {
        for (const auto& j : r->locais->jogos) {
            const auto k = chave(j.system, j.nome);
            // A name with nothing left once squashed (other scripts, symbols) keys nothing:
            // every such game of a system would share the key.
            if (!k.second.empty()) {
                if (vistos_.contains(k)) {
                    // Counted so that the total does not include the game twice.
                    ++duplicados_;
                    continue;
                }
                vistos_.insert(k);
            }
            auto* card = new CartaoTAVIX(j, grade);
            connect(card, &CartaoTAVIX::escolhido, this, &TelaCatalogo::abrir_tavix);
            cards_tavix_[{j.system, j.file}] = card;
            novos.emplace_back(q(j.nome).toCaseFolded(), card);
        }
    }
    // Orders the games of this page alone, mixing both sides by name without regard to case. The
    // cards are appended, so those of earlier pages keep their places.
    std::stable_sort(novos.begin(), novos.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QList<QWidget*> itens;
    for (const auto& [nome, w] : novos) itens.push_back(w);
    grade->acrescentar(itens);

    // With 120 members' games, 80 own ones and 5 duplicates found so far, the count shows 195.
    // Duplicates turn up page by page, so the number can go down while scrolling.
    const std::int64_t total = std::max<std::int64_t>(0, total_api_ + total_local_ - duplicados_);
    total_texto_ = LinhaSistema::texto_contagem(static_cast<int>(std::min<std::int64_t>(total, std::numeric_limits<int>::max())));
    contagem->setText(total_texto_);
    // A members' error takes precedence over the empty-result text, because with one side down an
    // empty grid does not prove that nothing matches.
    if (!aviso_api_.isEmpty()) {
        aviso->setText(aviso_api_);
        aviso->show();
    } else if (total == 0) {
        aviso->setText(tx("catalogo.nenhum_jogo_encontrado_esses"));
        aviso->show();
    } else {
        aviso->hide();
    }
    const bool resta = pagina_ < paginas_ || pagina_local_ < paginas_local_;
    definir_texto(btn_mais, tx("catalogo.carregar_mais"));
    btn_mais->setVisible(resta);

    // While shown, the next page is read ahead: the worker goes on with it after a page asked
    // with that in mind; otherwise it is asked here.
    if (!resta || adiantando_ || adiantada_) return;
    // The worker is already reading the next page, so just the expected request is noted here. It
    // is computed after the counters were updated, which makes it equal to the one the worker
    // derived.
    if (c.normal && c.seguira) {
        adiantando_ = std::make_unique<Pedido>(pedido_atual());
    } else if (isVisible()) {
        adiantando_ = std::make_unique<Pedido>(pedido_atual());
        // Sent with both flags false: the answer is kept and not placed, and the worker stops
        // after it.
        enviar(*adiantando_, false, false);
    }
}

void TelaCatalogo::ao_rolar(int valor) {
    const QScrollBar* barra = area->verticalScrollBar();
    // A maximum of 0 means there is nothing to scroll, as right after the grid is emptied; without
    // this test such an event would count as being at the end.
    if (barra->maximum() != 0 && valor >= barra->maximum() - MARGEM_ROLAGEM) proxima_pagina();
}

// Compares the own games on screen with their current records and repaints those that changed.
// Members' cards are not covered here, as they follow the manager's signals.
void TelaCatalogo::atualizar_estados() {
    if (cards_tavix_.empty()) return;
    // A console whose gamelist was rewritten is parsed on a worker; its cards follow at the
    // refresh that the worker's end runs.
    std::set<std::string> sistemas, atrasados;
    for (const auto& [k, card] : cards_tavix_) {
        // insert() lets each console be checked once, however many of its games are shown.
        if (card && sistemas.insert(k.first).second && !jogos_tavix::indice_em_dia(k.first)) atrasados.insert(k.first);
    }
    if (!atrasados.empty() && !tarefa_indices_) {
        tarefa_indices_ = std::make_unique<Tarefa>();
        connect(tarefa_indices_.get(), &Tarefa::terminou, this, [this](const std::any&, const std::exception_ptr&) {
            // Released inside the task's own signal, hence the later deletion. The empty pointer
            // lets the refresh below start a new task if a console has fallen behind again.
            if (tarefa_indices_) tarefa_indices_.release()->deleteLater();
            atualizar_estados();
        });
        tarefa_indices_->rodar([atrasados] {
            for (const auto& s : atrasados) {
                try {
                    jogos_tavix::aquecer_indice(s);
                } catch (...) {
                }
            }
            return 0;
        });
    }
    // Walks a copy because recarregar(), called from inside the loop, empties the map.
    const auto copia = cards_tavix_;
    for (const auto& [k, card] : copia) {
        if (!card || atrasados.count(k.first)) continue;
        const bool do_dialogo =
            dialogo_tavix_ && dialogo_tavix_->jogo().system == k.first && dialogo_tavix_->jogo().file == k.second;
        // Cards out of view are skipped to keep the periodic refresh cheap. The one whose dialog
        // is open is still updated, because the dialog shows the same game.
        if (card->visibleRegion().isEmpty() && !do_dialogo) continue;
        std::optional<jogos_tavix::JogoTAVIX> novo;
        try {
            novo = jogos_tavix::atual(k.first, k.second);
        } catch (...) {
            continue;
        }
        if (!novo) {
            // The game is gone from its console's list, so counts and pages no longer hold and the
            // run starts over. The return matters, as the cards of this loop have been cleared.
            recarregar();
            return;
        }
        const jogos_tavix::JogoTAVIX velho = card->jogo();
        // Both busy states are worked out now, so one that ended by time alone looks equal in the
        // two records. The comparison with the painted state further down catches that case.
        const bool ocupado_velho = ocupado(velho);
        const bool ocupado_novo = ocupado(*novo);
        if (std::tuple(velho.instalado, velho.baixando, ocupado_velho, velho.capa) !=
            std::tuple(novo->instalado, novo->baixando, ocupado_novo, novo->capa))
            card->definir(*novo);
        else if (card->ocupado_pintado() != ocupado_novo)
            card->update();  // a busy state that ran out: the idle look at once
        if (do_dialogo) {
            if (dialogo_tavix_)
                dialogo_tavix_->atualizar(*novo);
            else
                dialogo_tavix_ = nullptr;
        }
    }
}

void TelaCatalogo::abrir_jogo(const cm::JogoMembro& jogo) {
    auto* d = new DialogoJogoMembro(this, jogo);
    d->abrir();
}

void TelaCatalogo::abrir_tavix(const jogos_tavix::JogoTAVIX& jogo) {
    std::optional<jogos_tavix::JogoTAVIX> fresco;
    try {
        // Reads the record again, because the card's copy can be as old as the last refresh. If
        // the read fails or finds nothing, the card's copy is used.
        fresco = jogos_tavix::atual(jogo.system, jogo.file);
    } catch (...) {
    }
    auto* d = new DialogoJogoTAVIX(this, fresco.value_or(jogo));
    dialogo_tavix_ = d;
    connect(d, &Sobreposicao::fechada, this, [this, d] {
        // Cleared just when it still points at this dialog, so a late close does not erase the
        // pointer to one opened afterwards.
        if (dialogo_tavix_.data() == d) dialogo_tavix_ = nullptr;
    });
    d->abrir();
}

void TelaCatalogo::jogo_mudou(const QString& id) {
    const auto it = cards_.find(id);
    if (it == cards_.end()) return;
    // The entry remains but its card is gone, so it is removed instead of being repainted.
    if (!it->second) {
        cards_.erase(it);
        return;
    }
    it->second->update();
}

void TelaCatalogo::jogo_terminou(const QString& id, const std::optional<QString>& caminho, const std::exception_ptr& erro) {
    (void)caminho;
    if (!contagem || aberta(window())) return;
    QString nome = tx("catalogo.jogo");
    // A download can end for a game whose card is not in the current grid; the message then uses
    // the general word for a game.
    if (const auto it = cards_.find(id); it != cards_.end() && it->second) nome = q(it->second->jogo.nome);
    QString texto;
    if (!erro)
        texto = tx("catalogo.instalado_capa", {{"nome", nome.toStdString()}});
    else if (e_cancelamento(erro))
        texto = tx("catalogo.cancelamento_concluido", {{"nome", nome.toStdString()}});
    else
        texto = nome + QStringLiteral(": ") + texto_do_erro(erro);
    contagem->setText(texto);
    // Starting again resets the interval, so when two games end close together the second message
    // gets its full time before the count returns.
    timer_aviso_->start();
}

}  // namespace tavix::ui
