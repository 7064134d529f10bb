/*
 * Draws the friend list from the controller's array and turns the buttons into messages. A rebuild
 * sorts the array's indexes into three sections and queues one function per title, card or note;
 * each card, once made, is kept in a map under its index. Status and room changes then touch only
 * the cards in that map, which works while the indexes still match the array, so both are skipped
 * while a rebuild is pending. That flag is cleared only by a rebuild that runs with the panel
 * visible.
 */
#include "ui_qt/tela_online_amigos.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/texto.hpp"

#include "ui_qt/idioma.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

// The panel shows no more than the controller keeps.
static_assert(PainelAmigos::CARTOES_MAXIMOS <= ControleOnline::MAX_AMIGOS);

namespace po = protocolo_online;

namespace {

QString esc(const std::string& s) { return de_fora(s).toHtmlEscaped(); }
// A value written into a label's model: escaped, and its "%" kept from reading as the
// model's place.
QString no_modelo(const std::string& s) { return esc(s).replace(QLatin1Char('%'), QStringLiteral("&#37;")); }
// Short codes (a state) shown whole: cut to a few code points first.
std::string curto(const std::string& s) { return texto::primeiros(s, 8); }

// `html` goes in as it is, so the caller escapes outside text first. Both places are filled by one
// arg() call, so a "%1" inside `html` is not read as a place again.
QString cor(const char* token, const QString& html) {
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QLatin1String(token), html);
}

// The name's model: glyph, two spaces, the nickname's place in bold, the state code.
QString modelo_nome(const po::Amigo& a) {
    // "%1" is left open on purpose: a card hands the nickname and this model to its label
    // separately, while `_nome_amigo` fills the place itself.
    QString m = avatar(a.avatar) + QStringLiteral("  <b>%1</b>");
    if (!a.uf.empty()) m += QStringLiteral("  ") + cor(tokens::TEXTO_3, no_modelo(curto(a.uf)));
    return m;
}

// The status's model and its outside part (the game's name, or nothing).
std::pair<QString, QString> modelo_status(const po::Amigo& a) {
    const StatusAmigo& s = status_amigo(a.status);
    const char* tom = s.cor;
    QString rotulo;
    QString jogo;
    // Whatever pending value is not "recebido" counts as a request sent, the same split that the
    // sections and the card's buttons use.
    if (a.pendente) {
        rotulo = *a.pendente == "recebido" ? tx("online.quer_ser_seu_amigo") : tx("online.aguardando_resposta");
        tom = tokens::TEXTO_3;
    } else {
        rotulo = tx(s.rotulo);
        // The game is named only for these two statuses, so a name that comes with another status
        // is not shown.
        if (!a.jogo.empty() && (a.status == "jogando" || a.status == "em_sala")) jogo = de_fora(a.jogo);
    }
    QString m = cor(tom, QStringLiteral("●")) + QStringLiteral(" ") + rotulo.toHtmlEscaped();
    // The place exists only when there is a game: "● label: %1" with one, "● label" without.
    if (!jogo.isEmpty()) m += QStringLiteral(": %1");
    return {m, jogo};
}

}  // namespace

// The nickname goes in last, and replace() does not scan what it has just inserted, so a nickname
// that contains "%1" shows as typed.
QString _nome_amigo(const po::Amigo& a) {
    return QString(modelo_nome(a)).replace(QStringLiteral("%1"), a.apelido.empty() ? QStringLiteral("?") : esc(a.apelido));
}

// Without a game the model has no place to fill and comes back unchanged.
QString _status_amigo(const po::Amigo& a) {
    const auto [m, jogo] = modelo_status(a);
    return QString(m).replace(QStringLiteral("%1"), jogo.toHtmlEscaped());
}

PainelAmigos::PainelAmigos(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelAmigos"));
    auto* raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(0, 0, 0, 0);
    raiz->setSpacing(8);

    auto* topo = new QHBoxLayout;
    topo->setSpacing(8);
    campo = new QLineEdit;
    campo->setPlaceholderText(tx("online.apelido_do_amigo"));
    connect(campo, &QLineEdit::returnPressed, this, &PainelAmigos::adicionar);
    topo->addWidget(campo, 1);
    botao_adicionar = botao(tx("online.adicionar_amigo"), opcoes_de_botao([this] { adicionar(); }, true));
    topo->addWidget(botao_adicionar);
    raiz->addLayout(topo);

    auto* conteudo = new QWidget;
    lista = new QVBoxLayout(conteudo);
    lista->setContentsMargins(0, 0, 8, 0);
    lista->setSpacing(6);
    raiz->addWidget(rolagem(conteudo), 1);
    montagem_ = new MontagemAosPoucos(lista, this, ITENS_POR_TURNO);
}

void PainelAmigos::ao_mudar(const QString& topico) {
    try {
        if (topico == QLatin1String("amigos")) {
            pendente_ = true;
            reconstruir();
        } else if (topico == QLatin1String("mostrar")) {
            // What came while the panel was hidden is drawn now; otherwise what shows stays.
            if (pendente_) reconstruir();
            else mostrar_convites();
        } else if (topico == QLatin1String("amigo_status")) {
            // While a rebuild is pending, a card's index may already belong to another friend in
            // the new array. The rebuild will read the current status anyway.
            if (!pendente_) atualizar_status();
        } else if (topico == QLatin1String("sala")) {
            if (!pendente_) mostrar_convites();
        }
    } catch (...) {
    }
}

// Covers a panel that becomes visible after "mostrar" was handled, when the rebuild had to be put
// off. If the list is already drawn, the flag is clear and nothing happens.
void PainelAmigos::showEvent(QShowEvent* e) {
    PainelOnline::showEvent(e);
    try {
        if (pendente_) reconstruir();
    } catch (...) {
    }
}

void PainelAmigos::adicionar() {
    const QString apelido = campo->text().trimmed();
    if (apelido.isEmpty()) return;
    if (controle_->enviar("amigo_adicionar", {{"apelido", apelido.toStdString()}})) campo->clear();
}

bool PainelAmigos::montando() const { return montagem_->montando(); }

// The numbers come from the controller's counts and not from the array, which may hold fewer
// records. Both the rebuild and a status change take the title from here.
QString PainelAmigos::titulo_amigos() const {
    const ControleOnline::ContagemAmigos& c = controle_->contagem_amigos;
    return tx("online.titulo_amigos", {{"online", i18n::numero(static_cast<long long>(c.online))},
                                       {"n", i18n::numero(static_cast<long long>(c.amigos))}});
}

// Serves a card just made and one already on screen, so a status change gives the same result as a
// rebuild.
void PainelAmigos::redesenhar(Card& c, const po::Amigo& a) {
    c.nome->definir(a.apelido.empty() ? QStringLiteral("?") : de_fora(a.apelido), modelo_nome(a), true);
    const auto [m, jogo] = modelo_status(a);
    c.status->definir(jogo, m);
    // Request cards have no invite button, so the pointer is null there. A friend's button needs
    // both a room to invite to and a friend who is not offline.
    if (c.convidar) c.convidar->setVisible(em_sala_ && a.status != "offline");
}

QWidget* PainelAmigos::fazer_cartao(std::size_t indice) {
    // Runs in a later turn than the rebuild that queued it, so the index is checked against the
    // array as it is now. An index past the end makes no card.
    if (!controle_->amigos.is_array() || indice >= controle_->amigos.size()) return nullptr;
    const ControleOnline::Json& j = controle_->amigos[indice];
    // A record that is not an object is read as an empty one, so the reader gets an object in
    // every case.
    const po::Amigo a = po::ler_amigo(j.is_object() ? j : ControleOnline::Json::object());
    Card c;
    c.w = new Cartao;
    auto* h = new QHBoxLayout;
    h->setSpacing(12);
    c.nome = new RotuloElidido;
    c.status = new RotuloElidido(QStringLiteral("apoio"));
    // The name takes what the buttons leave; the status what the name leaves.
    h->addWidget(c.nome, 2);
    h->addWidget(c.status, 1);
    h->addStretch(0);
    auto acao = [this, h](const QString& texto, bool primario, const char* t, const ControleOnline::Json& campos) {
        const std::string tipo = t;
        // The handler owns copies of the type and the fields, because the record may have been
        // replaced by the time of the click.
        QPushButton* b = botao(texto, opcoes_de_botao([this, tipo, campos] { controle_->enviar(tipo, campos); }, primario));
        // A button keeps its words whatever the names beside it.
        b->setMinimumWidth(b->sizeHint().width());
        h->addWidget(b);
        return b;
    };
    if (!a.pendente) {
        c.convidar = acao(tx("online.convidar"), true, "convidar", {{"lic", a.lic}});
        acao(tx("online.remover"), false, "amigo_remover", {{"lic", a.lic}});
    } else if (*a.pendente == "recebido") {
        acao(tx("online.recusar"), false, "amigo_responder", {{"lic", a.lic}, {"aceitar", false}});
        acao(tx("online.aceitar"), true, "amigo_responder", {{"lic", a.lic}, {"aceitar", true}});
    } else {
        // Withdrawing a request sent uses the same message as removing a friend.
        acao(tx("online.cancelar"), false, "amigo_remover", {{"lic", a.lic}});
    }
    c.w->col->addLayout(h);
    redesenhar(c, a);
    // From here on, status and room changes can reach this card.
    cartoes_[indice] = c;
    return c.w;
}

void PainelAmigos::reconstruir() {
    if (!isVisible()) {
        // Drawn when the panel is shown ("mostrar").
        pendente_ = true;
        // The items still queued belong to the list being replaced, so no more of them are made.
        montagem_->parar();
        return;
    }
    pendente_ = false;
    em_sala_ = controle_->sala.has_value();
    // The cards and the title are forgotten before the builder starts again, so no later change
    // writes to a widget of the previous list.
    cartoes_.clear();
    titulo_amigos_ = nullptr;

    // The friends' indexes by section, in the list's order.
    std::vector<std::size_t> recebidos;
    std::vector<std::size_t> enviados;
    std::vector<std::size_t> amigos;
    // The controller keeps at most CARTOES_MAXIMOS records of each section; the sections'
    // counts are of the whole list.
    if (controle_->amigos.is_array())
        for (std::size_t i = 0; i < controle_->amigos.size(); ++i) {
            const ControleOnline::Json& j = controle_->amigos[i];
            const po::Amigo a = po::ler_amigo(j.is_object() ? j : ControleOnline::Json::object());
            if (!a.pendente)
                amigos.push_back(i);
            else if (*a.pendente == "recebido")
                recebidos.push_back(i);
            else
                enviados.push_back(i);
        }
    const ControleOnline::ContagemAmigos& contagem = controle_->contagem_amigos;

    std::vector<MontagemAosPoucos::Fazer> itens;
    auto cartoes = [&](const std::vector<std::size_t>& indices, std::size_t todos, const char* nota_chave) {
        const std::size_t n = std::min(indices.size(), CARTOES_MAXIMOS);
        // The items run after this function has returned, so each one takes its index by value.
        for (std::size_t k = 0; k < n; ++k) itens.push_back([this, i = indices[k]] { return fazer_cartao(i); });
        // The count may lag behind the records: a count of 3 with 5 records becomes 5, and no note
        // is added. With 100 records and a count of 250, the note tells 100 of 250.
        todos = std::max(todos, indices.size());
        if (todos > n) {
            const QString nota = nota_de_corte(n, todos, nota_chave);
            itens.push_back([nota] { return _lbl(nota, QStringLiteral("apoio"), true); });
        }
    };
    if (!recebidos.empty()) {
        const std::size_t n = std::max(contagem.recebidos, recebidos.size());
        const QString t = tx("online.titulo_pedidos", {{"n", i18n::numero(static_cast<long long>(n))}});
        itens.push_back([t] { return secao(t); });
        cartoes(recebidos, contagem.recebidos, "online.corte_pedidos");
    }
    // The friends' section has its title even when it is empty, with a text in place of cards; the
    // two request sections are left out instead.
    const QString t = titulo_amigos();
    // The title's label is known only once this item has run. Until then `titulo_amigos_` is null
    // and status changes skip it.
    itens.push_back([this, t] {
        QWidget* s = secao(t);
        titulo_amigos_ = s->findChild<QLabel*>(QStringLiteral("secao"));
        return s;
    });
    if (amigos.empty())
        itens.push_back([] {
            return apoio(tx("online.sem_amigos"));
        });
    cartoes(amigos, contagem.amigos, "online.corte_amigos");
    if (!enviados.empty()) {
        itens.push_back([] { return secao(tx("online.titulo_pedidos_enviados")); });
        cartoes(enviados, contagem.enviados, "online.corte_pedidos_enviados");
    }
    montagem_->comecar(std::move(itens));
}

void PainelAmigos::atualizar_status() {
    // The friend that changed is the controller's last `amigo_status`; its card (when shown)
    // and the section's count are all that change.
    const ControleOnline::Json lic = controle_->amigo_mudado;
    if (controle_->amigos.is_array())
        for (auto& [i, c] : cartoes_) {
            // The array can be shorter than when the card was made.
            if (i >= controle_->amigos.size()) continue;
            const ControleOnline::Json& j = controle_->amigos[i];
            // The index alone does not prove whose card it is; the record's `lic` must match the
            // friend that changed.
            if (!j.is_object() || j.value("lic", ControleOnline::Json()) != lic) continue;
            redesenhar(c, po::ler_amigo(j));
        }
    if (titulo_amigos_) titulo_amigos_->setText(frase(titulo_amigos()));
}

void PainelAmigos::mostrar_convites() {
    const bool em_sala = controle_->sala.has_value();
    if (em_sala == em_sala_) return;
    // Stored even when no card is touched: cards still to be made read it when their turn comes.
    em_sala_ = em_sala;
    if (!controle_->amigos.is_array()) return;
    for (auto& [i, c] : cartoes_) {
        if (!c.convidar || i >= controle_->amigos.size()) continue;
        const ControleOnline::Json& j = controle_->amigos[i];
        // The same rule as in `redesenhar`; the two must change together.
        c.convidar->setVisible(em_sala_ && j.is_object() && po::ler_amigo(j).status != "offline");
    }
}

}  // namespace tavix::ui
