/*
 * Keeps the on-screen list of open rooms in step with the controller's copy. Control enters
 * through ao_mudar: preencher copies the list into salas_, rebuilds the console filter and drops
 * the rows of departed rooms, filtrar picks the indexes for pagina_, and montar_vez builds and
 * lays out the widgets a few at a time. Rows live in filas_ under a key made from the room's id,
 * and their atual flag tells whether they still need new values. Because pagina_ indexes salas_, a
 * change to salas_ must be followed by filtrar before the event loop runs again.
 */
#include "ui_qt/tela_online_salas.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;

namespace {

// Every text this file shows from a record is the room service's.
QString q(const std::string& s) { return de_fora(s); }

// A text of the service as a row shows it: at most `n` code points, so that one room's
// thousands of characters cannot make its turn long.
QString mostrado(const std::string& s, std::size_t n) {
    // The cut text is a prefix of the whole, so being shorter in bytes is enough to know that
    // something was dropped and the ellipsis is due.
    const std::string c = texto::primeiros(s, n);
    return c.size() < s.size() ? q(c) + QStringLiteral("…") : q(c);
}
constexpr std::size_t NOME_MOSTRADO = 120;
constexpr std::size_t APELIDO_MOSTRADO = 40;
constexpr std::size_t CODIGO_MOSTRADO = 32;  // a system id, a region

// Counts code points, not UTF-16 units: an emoji stored as a surrogate pair has size 2 in the
// QString but counts as 1 here.
qsizetype pontos(const QString& s) { return static_cast<qsizetype>(s.toUcs4().size()); }

// A width of 0 leaves the label free to stretch; any other value pins it, which is how cells line
// up under the header.
QLabel* coluna(const QString& texto, const QString& estilo, int largura) {
    QLabel* l = _lbl(texto, estilo);
    if (largura > 0) l->setFixedWidth(largura);
    return l;
}

// Two records are the same game when system and file agree; a differing name or installed flag
// does not matter.
bool mesmo_jogo(const online::JogoOnline& a, const online::JogoOnline& b) {
    return a.sistema == b.sistema && a.arquivo == b.arquivo;
}

}  // namespace

// The series name is shortened first, so the length test sees the final text: "The King of
// Fighters 2002 - Extra" becomes "KOF 2002 - Extra", then "KOF 2002", which is short enough to
// stay whole.
QString _nome_curto(const QString& nome) {
    QString s = nome;
    s.replace(QStringLiteral("The King of Fighters"), QStringLiteral("KOF"));
    const qsizetype traco = s.indexOf(QStringLiteral(" - "));
    if (traco >= 0) s = s.left(traco);
    // Names of 19 or 20 code points stay whole; from 21 up the result is at most 18 plus the
    // ellipsis, so 19.
    if (pontos(s) > 20) {
        s = primeiros_pontos(s, 18);
        while (s.endsWith(QLatin1Char(' '))) s.chop(1);
        s += QStringLiteral("…");
    }
    return s;
}

// The recommendations come by value because they are marked and reordered here. With two installed
// games of console A and two missing ones of console B, the result is both A games and the first B
// game; the second is skipped because B is already taken.
std::vector<online::JogoOnline> _escolher_rapidas(const std::vector<online::JogoOnline>& instalados,
                                                  std::vector<online::JogoOnline> recomendados) {
    for (auto& r : recomendados)
        if (!r.instalado)
            r.instalado = std::any_of(instalados.begin(), instalados.end(), [&](const auto& i) { return mesmo_jogo(i, r); });
    // A stable sort keeps the recommended order inside each group, and putting the installed games
    // in front is what lets the first loop stop at the first one not installed.
    std::stable_sort(recomendados.begin(), recomendados.end(),
                     [](const auto& a, const auto& b) { return a.instalado && !b.instalado; });
    std::vector<online::JogoOnline> escolhidos;
    std::set<std::string> consoles;
    for (const auto& r : recomendados) {
        if (escolhidos.size() >= 5 || !r.instalado) break;
        escolhidos.push_back(r);
        consoles.insert(r.sistema);
    }
    // This pass starts again from the top, so an installed game left out by the limit of five can
    // still take the sixth place if its console is new, ahead of games yet to be downloaded.
    for (const auto& r : recomendados) {
        if (escolhidos.size() >= 6) break;
        if (consoles.count(r.sistema)) continue;
        if (std::any_of(escolhidos.begin(), escolhidos.end(), [&](const auto& e) { return mesmo_jogo(e, r); })) continue;
        escolhidos.push_back(r);
        consoles.insert(r.sistema);
    }
    return escolhidos;
}

// With 30 and 45 the estimate is 75; with no own ping it is 45. An own ping of -1 gives none, and
// so does 59990 plus 10, because the limit itself is excluded.
std::optional<std::int64_t> _estimativa_ping(std::optional<std::int64_t> meu, std::optional<std::int64_t> dono) {
    if (!dono || *dono <= 0) return std::nullopt;
    const std::int64_t proprio = meu.value_or(0);
    if (proprio < 0) return std::nullopt;
    std::int64_t soma = 0;
    // Both terms are non-negative here, so an overflow can only be upwards; the saturated value
    // then fails the limit test below and yields no estimate.
    if (__builtin_add_overflow(proprio, *dono, &soma)) soma = std::numeric_limits<std::int64_t>::max();
    if (soma >= PING_MAXIMO_MS) return std::nullopt;
    return soma;
}

PainelSalas::PainelSalas(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelSalas"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    auto* topo = new QHBoxLayout;
    topo->setSpacing(10);
    busca = campo_busca(tx("online.procurar_sala"));
    connect(busca, &QLineEdit::textChanged, this, [this] { filtrar(); });
    topo->addWidget(busca, 1);
    filtro = new QComboBox;
    // The empty data is what filtrar reads as no console filter; the entry is added again with the
    // same data each time preencher rebuilds the box.
    filtro->addItem(tx("online.todos_os_consoles"), QString());
    // Connected after the first addItem, which moves the index from -1 to 0: the signal would
    // otherwise run filtrar while the row layout and the timer do not exist yet.
    connect(filtro, &QComboBox::currentIndexChanged, this, [this] { filtrar(); });
    topo->addWidget(filtro);
    botao_criar = botao(tx("online.criar_sala_mais"),
                        opcoes_de_botao([this] { (new DialogoCriarSala(window(), controle_))->abrir(); }, true));
    topo->addWidget(botao_criar);
    v->addLayout(topo);

    tabela = new QWidget;
    tabela->setObjectName(QStringLiteral("tabela"));
    auto* tv = new QVBoxLayout(tabela);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(0);
    auto* cab = new QWidget;
    cab->setObjectName(QStringLiteral("tabelaCabecalho"));
    auto* ch = new QHBoxLayout(cab);
    ch->setContentsMargins(16, 10, 16, 10);
    ch->setSpacing(12);
    // The first column takes the spare width and the others are fixed. The same 190, 90 and 80 are
    // repeated in nova_fila and the 110 in atualizar, so a width changed here must change there
    // too.
    ch->addWidget(coluna(tx("online.coluna_jogo"), QStringLiteral("tabelaColuna"), 0), 1);
    ch->addWidget(coluna(tx("online.coluna_dono"), QStringLiteral("tabelaColuna"), 190));
    ch->addWidget(coluna(tx("online.coluna_jogadores"), QStringLiteral("tabelaColuna"), 90));
    ch->addWidget(coluna(tx("online.coluna_ping"), QStringLiteral("tabelaColuna"), 80));
    ch->addWidget(coluna(QString(), QStringLiteral("tabelaColuna"), 110));
    tv->addWidget(cab);
    conteudo_ = new QWidget;
    linhas = new QVBoxLayout(conteudo_);
    linhas->setContentsMargins(0, 0, 0, 0);
    linhas->setSpacing(0);
    // The notes for an empty list or a filter that keeps nothing; shown by `filtrar`.
    nota_ = _lbl(tx("online.nenhuma_sala"), QStringLiteral("apoio"), true);
    nota_->setAlignment(Qt::AlignCenter);
    nota_->setContentsMargins(16, 30, 16, 6);
    segunda_ = _lbl(tx("online.crie_a_primeira"), QStringLiteral("apoio"), true);
    segunda_->setAlignment(Qt::AlignCenter);
    mais_ = _lbl({}, QStringLiteral("apoio"), true);
    mais_->setAlignment(Qt::AlignCenter);
    mais_->setContentsMargins(16, 12, 16, 6);
    // The next turn's rows: a zero timer, so what fell due meanwhile (input, paint) runs first.
    vez_ = new QTimer(this);
    // Each timeout runs one turn; montar_vez has to start the timer again if rows are still
    // missing.
    vez_->setSingleShot(true);
    vez_->setTimerType(Qt::PreciseTimer);
    vez_->setInterval(0);
    connect(vez_, &QTimer::timeout, this, [this] { montar_vez(); });
    // The notes belong to conteudo_ from the start, so taking them out of the layout merely hides
    // them and they can be reused for the life of the panel.
    for (QLabel* l : {nota_, segunda_, mais_}) {
        l->setParent(conteudo_);
        l->hide();
    }
    tv->addWidget(rolagem(conteudo_), 1);
    v->addWidget(tabela, 1);

    v->addWidget(secao(tx("online.criar_sala_rapida")));
    rapidas = new QHBoxLayout;
    rapidas->setSpacing(8);
    v->addLayout(rapidas);
}

void PainelSalas::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("salas") || topico == QLatin1String("mostrar")) preencher();
    // Hidden rows take the new estimate when they are shown again.
    if (topico == QLatin1String("ping"))
        for (const auto& f : na_tela_) atualizar_ping(*f);
    if (topico == QLatin1String("mostrar")) preencher_rapidas();
}

// Builds the row's empty frame; atualizar fills in the texts. The button is missing on purpose:
// modo starts at -1, which matches no kind, so the first atualizar creates it and appends it as
// the last column. Fila holds plain pointers, and the widgets belong to conteudo_ until preencher
// discards them.
std::shared_ptr<PainelSalas::Fila> PainelSalas::nova_fila() {
    auto f = std::make_shared<Fila>();
    f->w = new QWidget(conteudo_);
    f->w->hide();
    f->w->setObjectName(QStringLiteral("tabelaLinha"));
    f->h = new QHBoxLayout(f->w);
    f->h->setContentsMargins(16, 10, 16, 10);
    f->h->setSpacing(12);

    auto* jogo = new QVBoxLayout;
    jogo->setSpacing(2);
    // The game's name and the owner are elided to their columns: however long, the row's
    // other columns and its button stay where the header puts them.
    f->nome = new RotuloElidido(QStringLiteral("tabelaNome"));
    f->sub = new RotuloElidido(QStringLiteral("apoio"));
    jogo->addWidget(f->nome);
    jogo->addWidget(f->sub);
    f->h->addLayout(jogo, 1);
    f->dono = new RotuloElidido;
    f->dono->setFixedWidth(190);
    f->h->addWidget(f->dono);
    f->jogadores = coluna({}, {}, 90);
    f->h->addWidget(f->jogadores);
    f->ping = coluna({}, QStringLiteral("selo"), 80);
    f->ping->setAlignment(Qt::AlignCenter);
    f->ping->setToolTip(tx("online.estimativa_ping"));
    f->h->addWidget(f->ping);
    return f;
}

// Reads the owner's ping from the row and the own ping from the controller, so it can run alone
// when just the latency changed. A dash stands for no estimate, and the tilde marks a number as
// approximate.
void PainelSalas::atualizar_ping(Fila& f) {
    QString texto = QStringLiteral("—");
    QString estilo = QStringLiteral("selo");
    if (const auto estimativa = _estimativa_ping(controle_->ping, f.ping_dono)) {
        const auto [t, e] = _ping_texto(*estimativa);
        texto = QStringLiteral("~") + t;
        estilo = e;
    }
    f.ping->setText(texto);
    // The object name selects the style sheet rule, and Qt does not reapply the sheet when it
    // changes. A label already polished is therefore polished again; one not yet polished picks up
    // the name when it is first styled.
    if (f.ping->objectName() != estilo) {
        f.ping->setObjectName(estilo);
        if (f.ping->testAttribute(Qt::WA_WState_Polished)) {
            f.ping->style()->unpolish(f.ping);
            f.ping->style()->polish(f.ping);
        }
    }
}

// Takes the shared pointer instead of a reference so that the button's handler can hold a weak one
// to the same row.
void PainelSalas::atualizar(const std::shared_ptr<Fila>& fila, const po::LinhaDeSalas& s) {
    Fila& f = *fila;
    const QString nome = mostrado(s.jogo.nome_mostrado(), NOME_MOSTRADO);
    f.nome->definir(nome);
    f.sub->definir(bonito(mostrado(s.jogo.sistema, CODIGO_MOSTRADO)) + QStringLiteral("  ·  ") +
                   (s.estado == "jogando" ? tx("online.sala_em_jogo") : tx("online.sala_esperando")));
    QString dono = avatar(s.dono.avatar) + QStringLiteral("  ") + (s.dono.apelido.empty() ? QStringLiteral("?") : mostrado(s.dono.apelido, APELIDO_MOSTRADO));
    if (!s.dono.uf.empty()) dono += QStringLiteral("  (") + mostrado(s.dono.uf, CODIGO_MOSTRADO) + QStringLiteral(")");
    f.dono->definir(dono);
    // Two players of four with three spectators reads "2/4  +3👁"; the last part is left out when
    // nobody watches.
    QString jogadores = QString::number(s.jogadores) + QStringLiteral("/") + QString::number(s.vagas);
    if (s.espectadores > 0) jogadores += QStringLiteral("  +") + QString::number(s.espectadores) + QStringLiteral("👁");
    f.jogadores->setText(jogadores);
    // Stored before the call below, which reads it from the row.
    f.ping_dono = s.dono.ping;
    atualizar_ping(f);
    // Stored before the early return further down: a button that is kept reads these at the moment
    // of the click, so it sends the newest id and core without being remade.
    f.id = s.id;
    f.core = s.core;

    // The action: watch a full or running room that takes spectators, else join (disabled
    // when full or running). The button is made again only when its kind changes.
    const bool cheia = s.jogadores >= s.vagas || s.estado == "jogando";
    // A 4/4 room that takes spectators gives 0, a 1/2 room already playing that refuses them gives
    // 2, and a 1/2 room still waiting gives 1.
    const int modo = cheia && s.aceita_espectadores ? 0 : cheia ? 2 : 1;
    if (modo == f.modo) return;
    f.modo = modo;
    // The weak pointer keeps a button from prolonging its row's life: once the room has left
    // filas_ and na_tela_, a late click finds nothing and sends nothing.
    auto entrar = [this, fraca = std::weak_ptr<Fila>(fila)](bool espectador) {
        if (auto x = fraca.lock())
            controle_->enviar("entrar_sala",
                              {{"id", x->id}, {"espectador", espectador}, {"versao", online::versao(x->core)}});
    };
    QPushButton* acao = modo == 0 ? botao(tx("online.assistir"), opcoes_de_botao([entrar] { entrar(true); }))
                                  : botao(tx("online.entrar"), opcoes_de_botao([entrar] { entrar(false); }, modo == 1));
    acao->setEnabled(modo != 2);
    acao->setFixedWidth(110);
    if (f.acao) {
        // replaceWidget keeps the column's place and hands back the old layout item, which the
        // caller must delete. The old button itself survives that, so it is hidden now and deleted
        // later, once control is back in the event loop.
        delete f.h->replaceWidget(f.acao, acao);
        f.acao->hide();
        f.acao->deleteLater();
    } else {
        f.h->addWidget(acao);
    }
    f.acao = acao;
}

// Looking up the key inserts an empty pointer for a new room, filled at once. A stale row gets all
// its values; a current one gets just its estimate, since the own ping may have moved while the
// row was off screen and ao_mudar updates the rows in na_tela_ alone.
std::shared_ptr<PainelSalas::Fila> PainelSalas::fila_de(const Sala& sala) {
    std::shared_ptr<Fila>& f = filas_[sala.chave];
    if (!f) f = nova_fila();
    if (!f->atual) {
        atualizar(f, sala.dados);
        f->atual = true;
    } else {
        atualizar_ping(*f);
    }
    return f;
}

void PainelSalas::preencher() {
    const ControleOnline::Json& lista = controle_->salas;
    // From here until filtrar at the end, pagina_ may point past the list. That does no harm
    // because turns come from the event loop, which does not run in between.
    salas_.clear();
    enviadas_ = controle_->salas_enviadas;
    std::map<std::string, int> vistas;  // rooms with the same id get a row each
    if (lista.is_array()) {
        salas_.reserve(lista.size());
        for (const auto& s : lista) {
            Sala sala;
            sala.dados = po::ler_linha_de_salas(s);
            // An id may be any JSON value, and dumping it keeps the number 7 apart from the string
            // "7". Invalid UTF-8 is replaced, where the default handler would throw.
            const std::string id = sala.dados.id.dump(-1, ' ', false, ControleOnline::Json::error_handler_t::replace);
            // Two rooms with id 7 get the keys "7#0" and "7#1", so they do not share a row.
            sala.chave = id + '#' + std::to_string(vistas[id]++);
            sala.sistema = q(sala.dados.jogo.sistema);
            // Lowercased once per list, so a keystroke costs comparisons alone. The full text is
            // kept, not the shortened one a row shows, so a search also finds words beyond the
            // cut.
            sala.nome_min = q(sala.dados.jogo.nome_mostrado()).toLower();
            sala.dono_min = q(sala.dados.dono.apelido).toLower();
            salas_.push_back(std::move(sala));
        }
    }

    // The console filter, rebuilt without announcing it.
    {
        // clear and the first addItem both move the current index, and each would run filtrar
        // before the rows of departed rooms are gone.
        const QSignalBlocker bloqueio(filtro);
        const QString antes = filtro->currentData().toString();
        std::set<std::string> sistemas;
        for (const auto& s : salas_)
            if (!s.dados.jogo.sistema.empty()) sistemas.insert(s.dados.jogo.sistema);
        filtro->clear();
        filtro->addItem(tx("online.todos_os_consoles"), QString());
        // The label is shortened and prettified, but the data keeps the whole system id, which
        // filtrar compares with Sala::sistema.
        for (const auto& s : sistemas) filtro->addItem(bonito(mostrado(s, CODIGO_MOSTRADO)), q(s));
        // The earlier choice is looked up by its data, since positions shift as consoles come and
        // go. If its last room has closed, findData gives -1 and the box falls back to all
        // consoles.
        const int i = filtro->findData(antes);
        filtro->setCurrentIndex(i >= 0 ? i : 0);
    }

    // A room still listed keeps its row, brought up to the new values when it is shown; the
    // rows of rooms gone go.
    std::set<std::string> listadas;
    for (const auto& s : salas_) listadas.insert(s.chave);
    for (auto it = filas_.begin(); it != filas_.end();) {
        if (listadas.count(it->first)) {
            // Marked, not refreshed: montar_vez spends time on a row when the page needs it.
            it->second->atual = false;
            ++it;
            continue;
        }
        linhas->removeWidget(it->second->w);
        it->second->w->hide();
        it->second->w->deleteLater();
        it = filas_.erase(it);
    }
    // Drops the remaining shared references to the discarded rows, so that a later ping does not
    // touch widgets about to be deleted.
    na_tela_.clear();
    nota_->setText(salas_.empty() ? tx("online.nenhuma_sala") : tx("online.nenhuma_sala_filtro"));
    filtrar();
}

void PainelSalas::filtrar() {
    const QString termo = busca->text().trimmed().toLower();
    const QString sistema = filtro->currentData().toString();
    pagina_.clear();
    mantidas_ = 0;
    for (std::size_t i = 0; i < salas_.size(); ++i) {
        const Sala& s = salas_[i];
        if (!sistema.isEmpty() && s.sistema != sistema) continue;
        if (!termo.isEmpty() && !s.nome_min.contains(termo) && !s.dono_min.contains(termo)) continue;
        // The count goes on past the page's limit: with 70 matches pagina_ holds 50 indexes and
        // mantidas_ reads 70, from which the note is worked out.
        if (++mantidas_ <= LINHAS_MAXIMAS) pagina_.push_back(i);
    }
    // A turn left over from the previous filter is cancelled, and the first one runs directly, so
    // the first rows appear without waiting for the event loop.
    vez_->stop();
    montar_vez();
}

// The timer is started in montar_vez alone, and there only when rows are left over, so an active
// timer means unfinished work.
bool PainelSalas::montando() const { return vez_->isActive(); }

// Each turn walks the page from the top, and rows already current do not use up the quota. With
// ten new rooms the first turn shows 4, the second 8 and the third all 10, without asking for
// another.
void PainelSalas::montar_vez() {
    std::vector<QWidget*> mostrar;
    std::vector<std::shared_ptr<Fila>> na_tela;
    std::size_t feitas = 0;
    // A row still to make ends what shows for now (the rows keep the list's order); a row to
    // refresh shows with its old values until its turn.
    bool cortada = false;
    bool falta = false;
    for (const std::size_t i : pagina_) {
        const Sala& s = salas_[i];
        const auto it = filas_.find(s.chave);
        const bool fazer = it == filas_.end() || !it->second->atual;
        if (fazer && feitas == LINHAS_POR_TURNO) {
            falta = true;
            // A missing row ends the walk so that no later room appears ahead of it; an existing
            // stale row can hold its place, so the walk goes on.
            if (it == filas_.end()) {
                cortada = true;
                break;
            }
            na_tela.push_back(it->second);
        } else {
            if (fazer) ++feitas;
            na_tela.push_back(fila_de(s));
        }
        mostrar.push_back(na_tela.back()->w);
    }
    na_tela_ = std::move(na_tela);
    if (falta) vez_->start();
    // The service listed more rooms than the controller keeps: the search and the filter see
    // only the kept ones, and the note says so.
    const bool lista_cortada = enviadas_ > salas_.size();
    const bool sem_filtro = busca->text().trimmed().isEmpty() && filtro->currentData().toString().isEmpty();
    QString nota_de_mais;
    if (!cortada && !mostrar.empty() && mantidas_ > mostrar.size()) {
        // Suppose the service listed 500 rooms, 300 were kept and 50 are shown: without a filter
        // the note counts 50 of 500, while a filter that keeps 80 makes it 50 of 80.
        const std::size_t de = lista_cortada && sem_filtro ? enviadas_ : mantidas_;
        nota_de_mais = nota_de_corte(mostrar.size(), de, "online.corte_salas");
        if (!lista_cortada) nota_de_mais += QLatin1Char(' ') + tx("online.salas_use_busca");
    }
    if (!cortada && lista_cortada) {
        // The number the service listed is said once: in the count above when it gives it.
        const bool total_dito = !nota_de_mais.isEmpty() && sem_filtro;
        if (!nota_de_mais.isEmpty()) nota_de_mais += QLatin1Char(' ');
        const std::string achadas = _milhar(static_cast<std::int64_t>(salas_.size())).toStdString();
        nota_de_mais += total_dito ? tx("online.salas_lista_cortada", {{"n", achadas}})
                                   : tx("online.salas_lista_cortada_de",
                                        {{"n", achadas}, {"total", _milhar(static_cast<std::int64_t>(enviadas_)).toStdString()}});
    }
    // Comes after the counting above, which relies on mostrar holding room rows and nothing else.
    // The invitation to create the first room is added when the list itself is empty, not when the
    // filter hides everything.
    if (!cortada && mostrar.empty()) {
        mostrar.push_back(nota_);
        if (salas_.empty()) mostrar.push_back(segunda_);
    }
    if (!nota_de_mais.isEmpty()) {
        mais_->setText(nota_de_mais);
        mostrar.push_back(mais_);
    }

    // Nothing to do when the layout already holds these widgets in this order.
    std::vector<QWidget*> atuais;
    // The stretch at the end has no widget and is skipped, so it does not spoil the comparison.
    for (int i = 0; i < linhas->count(); ++i)
        if (QWidget* w = linhas->itemAt(i)->widget()) atuais.push_back(w);
    if (atuais == mostrar) return;

    const std::set<QWidget*> ficam(mostrar.begin(), mostrar.end());
    // Emptied from the end; takeAt(-1) on an empty layout returns null and ends the loop. Deleting
    // an item leaves its widget alive, and those that stay are not hidden, which avoids flicker.
    while (QLayoutItem* item = linhas->takeAt(linhas->count() - 1)) {
        if (QWidget* w = item->widget(); w && !ficam.count(w)) w->hide();
        delete item;
    }
    for (QWidget* w : mostrar) linhas->addWidget(w);
    // The stretch takes the spare height, so a short list stays at the top.
    linhas->addStretch(1);
    for (QWidget* w : mostrar) w->show();
}

// Rebuilds the row from nothing each time, so a game installed since the last showing changes its
// icon and its place.
void PainelSalas::preencher_rapidas() {
    _limpar(rapidas);
    std::vector<online::JogoOnline> escolhidos;
    try {
        escolhidos = _escolher_rapidas(online::jogos_instalados(), online::recomendados());
    } catch (const std::exception&) {
        // An unreadable store leaves the row empty; the create button still works.
    }
    for (const online::JogoOnline& j : escolhidos) {
        const QString nome = q(j.nome.empty() ? j.arquivo : j.nome);
        // The handler copies the game, because escolhidos is gone by the time the button is
        // clicked.
        QPushButton* b = botao((j.instalado ? QStringLiteral("▶  ") : QStringLiteral("⬇  ")) + sem_atalho(_nome_curto(nome)),
                               opcoes_de_botao([this, j] { (new DialogoCriarSala(window(), controle_, j))->abrir(); }));
        b->setToolTip(tx(j.instalado ? "online.rapida_criar" : "online.rapida_baixar", {{"nome", nome.toStdString()}}));
        b->setProperty("jogo", q(j.sistema + "/" + j.arquivo));
        rapidas->addWidget(b);
    }
    rapidas->addStretch(1);
}

}  // namespace tavix::ui
