/*
 * Builds the ranking panel, with the table and the player's latest matches, and the profile panel,
 * with the figures, the edit form and the connection test. Both read the controller's records when
 * a topic arrives and send nothing except on a click or a choice. The ranking panel rebuilds only
 * while visible: pendente_ remembers a change that came while it was hidden, and the rows are
 * handed as small functions to montagem_, which makes them in turns. The profile is redrawn at
 * once, being small. Texts from the service are cut, elided or escaped before they reach a label.
 */
#include "ui_qt/tela_online_paineis.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

// The panel shows no more than the controller keeps.
static_assert(PainelRanking::LINHAS_MAXIMAS <= ControleOnline::MAX_RANKING);
static_assert(PainelRanking::HISTORICO_MAXIMO <= ControleOnline::MAX_HISTORICO);
static_assert(PainelRanking::JOGOS_MAXIMOS <= ControleOnline::MAX_JOGOS_RANKING);

namespace po = protocolo_online;

namespace {

// Every text this file shows from a record is the room service's.
QString q(const std::string& s) { return de_fora(s); }
// For text placed inside markup: the label that receives it is rich text, so angle brackets and
// ampersands must arrive as entities.
QString esc(const std::string& s) { return q(s).toHtmlEscaped(); }
// Inserts the text as it is, so the caller must pass markup or text already escaped. Both places
// are filled in one arg() call, so a "%1" inside the text is not taken for a place to fill.
QString cor(const char* token, const QString& texto) {
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QLatin1String(token), texto);
}
// The HTML is used as given; anything in it that came from the service must have been through
// esc().
QLabel* rico(const QString& html, const QString& estilo = {}) {
    auto* l = new QLabel(html);
    l->setTextFormat(Qt::RichText);
    if (!estilo.isEmpty()) l->setObjectName(estilo);
    return l;
}
QString ou_interrogacao(const std::string& s) { return s.empty() ? QStringLiteral("?") : q(s); }

// A scroll area around a column with a right margin of 8 px.
QVBoxLayout* coluna_rolavel(QVBoxLayout* raiz, int espaco) {
    auto* conteudo = new QWidget;
    auto* col = new QVBoxLayout(conteudo);
    col->setContentsMargins(0, 0, 8, 0);
    col->setSpacing(espaco);
    raiz->addWidget(rolagem(conteudo), 1);
    return col;
}

// Returns 0 when there is no record of the player. The rows must therefore never take 0 for a
// match with a player.
std::int64_t meu_lic(const ControleOnline* c) { return c->eu ? po::ler_perfil(*c->eu).lic : 0; }

}  // namespace

// The share of matches won as a whole percentage from 0 to 100, with exact halves going to the
// even number. For 2 of 3 the loop leaves n = 66 and r = 2; r exceeds 3 − 2, so the result is 67.
// For 1 of 8 it leaves 12 and r = 4, an exact half, and 12 stays because it is even; 3 of 8 leaves
// 37 and becomes 38.
std::int64_t _aproveitamento(std::int64_t vitorias, std::int64_t jogos) {
    // Keeps the division away from zero and negative counts out of the remainders below.
    if (jogos <= 0 || vitorias <= 0) return 0;
    // More wins than matches is not a count: read it as every match won (and 100 × a huge
    // quotient would not fit).
    vitorias = std::min(vitorias, jogos);
    // 100 × vitorias ÷ jogos without forming 100 × vitorias: the whole part, then the
    // rest added a hundred times, keeping quotient and remainder below jogos.
    std::int64_t n = vitorias / jogos * 100;
    // With wins no greater than matches, n starts at 100 with nothing left over when all were won,
    // and at 0 otherwise.
    const std::int64_t resto = vitorias % jogos;
    std::int64_t r = 0;
    for (int i = 0; i < 100; ++i) {
        // The same test as r + resto >= jogos, written so that the sum, which might not fit, is
        // never formed. It keeps r from 0 to jogos − 1 at each step.
        if (r >= jogos - resto) {
            r -= jogos - resto;
            ++n;
        } else {
            r += resto;
        }
    }
    // Half to the even neighbour: compare r with jogos − r.
    if (r > jogos - r || (r == jogos - r && n % 2 != 0)) ++n;
    return n;
}

// Converting a double that does not fit the integer is undefined, so the ends are clamped first.
// The fraction is dropped towards zero: 12.9 gives 12 and −2.7 gives −2.
std::int64_t _pontos(double pontos) {
    // Must come before the limits: each comparison with NaN is false, so it would pass both and
    // reach the conversion.
    if (std::isnan(pontos)) return 0;
    constexpr double LIMITE = 9223372036854775808.0;  // 2^63
    // Equality counts on this side only: 2^63 is one more than the largest value, while −2^63 is
    // itself the smallest and converts exactly.
    if (pontos >= LIMITE) return std::numeric_limits<std::int64_t>::max();
    if (pontos < -LIMITE) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(pontos));
}

// ------------------------------------------------------------------ ranking

PainelRanking::PainelRanking(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelRanking"));
    auto* raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(0, 0, 0, 0);
    raiz->setSpacing(8);

    auto* topo = new QHBoxLayout;
    topo->setSpacing(10);
    topo->addWidget(_lbl(tx("online.ranking_de")));
    escolha = new QComboBox;
    // As wide as 22 characters, whatever the games' names: a longer one is elided.
    escolha->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    escolha->setMinimumContentsLength(22);
    // Each entry carries a pair, system and file, which is what the request sends; two asterisks
    // stand for the general ranking. reconstruir() clears the box and must add this entry again
    // with the same pair, or the selection could not be found afterwards.
    escolha->addItem(tx("online.ranking_geral"), QStringList{QStringLiteral("*"), QStringLiteral("*")});
    topo->addWidget(escolha);
    topo->addStretch(1);
    raiz->addLayout(topo);
    raiz->addWidget(apoio(tx("online.ranking_explicacao")));
    lista = coluna_rolavel(raiz, 4);
    // Places the rows in the list's column, ITENS_POR_TURNO per turn, so a long table does not
    // hold the interface in one go.
    montagem_ = new MontagemAosPoucos(lista, this, ITENS_POR_TURNO);

    // The activated signal comes from the player's choice and not from setCurrentIndex(), so
    // refilling the box cannot send a request that would bring another refill.
    connect(escolha, &QComboBox::activated, this, [this](int i) {
        const QStringList d = escolha->itemData(i).toStringList();
        // An entry without its pair gives an empty list, and no request is sent.
        if (d.size() != 2) return;
        controle_->enviar("ranking", {{"sistema", d[0].toStdString()}, {"arquivo", d[1].toStdString()}});
    });
}

// New data marks the panel and tries to rebuild; when it is hidden the mark simply stays.
// "mostrar" and showEvent() then do the waiting work, so several changes while hidden cost one
// rebuild.
void PainelRanking::ao_mudar(const QString& topico) {
    // Nothing may escape from here, since the call comes from a signal and exceptions must not
    // pass through Qt's delivery.
    try {
        if (topico == QLatin1String("ranking") || topico == QLatin1String("historico")) {
            pendente_ = true;
            reconstruir();
        } else if (topico == QLatin1String("mostrar") && pendente_) {
            reconstruir();
        }
    } catch (...) {
    }
}

void PainelRanking::showEvent(QShowEvent* e) {
    PainelOnline::showEvent(e);
    try {
        // The widget already counts as visible when this event arrives, so reconstruir() goes
        // ahead. This covers the panel becoming visible without a "mostrar" from the page, as when
        // the whole page is shown again.
        if (pendente_) reconstruir();
    } catch (...) {
    }
}

bool PainelRanking::montando() const { return montagem_->montando(); }

namespace {

// The place counts from 1 and must not be 0, because the medal is read at lugar − 1: place 1 takes
// the first, and from place 4 on a number is written.
QWidget* linha_ranking(const po::LinhaDeRanking& l, std::size_t lugar, std::int64_t eu) {
    auto* quadro = new QFrame;
    // An eu of 0 means that the player's record is not known; without the second test a row whose
    // own number is 0 would be highlighted as the player's.
    quadro->setObjectName(l.lic == eu && eu != 0 ? QStringLiteral("cartaoDestaque") : QStringLiteral("cartao"));
    auto* h = new QHBoxLayout(quadro);
    h->setContentsMargins(14, 8, 14, 8);
    h->setSpacing(12);
    static const char* const MEDALHAS[] = {"🥇", "🥈", "🥉"};
    const QString posicao = lugar <= 3 ? QString::fromUtf8(MEDALHAS[lugar - 1])
                                       : tx("online.lugar", {{"n", i18n::numero(static_cast<long long>(lugar))}});
    h->addWidget(_lbl(posicao, QStringLiteral("lugar")));
    QString nome = avatar(l.avatar) + QStringLiteral("  ") + ou_interrogacao(l.apelido);
    if (!l.uf.empty()) nome += QStringLiteral("  (") + q(texto::primeiros(l.uf, 8)) + QStringLiteral(")");
    // The name takes the space that is left and is elided to fit, while the figures after it keep
    // at least their full width.
    auto* rotulo_nome = new RotuloElidido(QStringLiteral("tabelaNome"));
    rotulo_nome->definir(nome);
    h->addWidget(rotulo_nome, 1);
    QLabel* numeros = apoio(tx("online.ranking_numeros", {{"vitorias", i18n::numero(l.vitorias)},
                                                         {"jogos", i18n::numero(l.jogos)},
                                                         {"pct", _aproveitamento(l.vitorias, l.jogos)}}));
    numeros->setMinimumWidth(numeros->sizeHint().width());
    h->addWidget(numeros);
    QLabel* pontos = _lbl(QString::fromStdString(i18n::numero(_pontos(l.pontos))), QStringLiteral("valor"));
    // The style, and with it the font, is applied when the label is polished. Without this the
    // width could be measured with the default font and cut the number.
    pontos->ensurePolished();
    pontos->setMinimumWidth(pontos->sizeHint().width());
    h->addWidget(pontos);
    return quadro;
}

// One match as a row. The time, the game and the opponents give way when space is short; the
// result does not.
QWidget* linha_historico(const po::LinhaDeHistorico& p, std::int64_t eu) {
    QStringList outros;
    for (const auto& [chave, apelido] : p.apelidos) {
        bool ok = false;
        const qlonglong id = q(chave).trimmed().toLongLong(&ok);
        // The player is left out of the opponents only when the key reads as a number equal to
        // their own. A key that is not a number stays in the list, so an odd record still shows
        // its names.
        if (ok && id == eu) continue;
        outros << (apelido.empty() ? QStringLiteral("?") : q(texto::primeiros(apelido, RotuloElidido::TEXTO_MAXIMO)));
        // Eight names at most, counted after the player has been skipped.
        if (outros.size() >= 8) break;
    }
    QString quando;
    if (p.inicio) {
        // The start is in seconds, with fractions allowed, and Qt wants milliseconds: 1.5 becomes
        // 1500. It is shown in the computer's local time; a match without a start shows none.
        const QDateTime d = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*p.inicio * 1000.0)).toLocalTime();
        quando = QString::fromStdString(i18n::data_curta(d.date().year(), d.date().month(), d.date().day())) +
                 QLatin1Char(' ') + d.toString(QStringLiteral("HH:mm"));
    }
    QString texto;
    const char* tom_resultado = tokens::TEXTO_3;
    // Only a confirmed match is read for its winner; the other states keep the neutral colour set
    // above.
    if (p.status == "confirmada") {
        // The draw must be tested before the player's own number: that number is 0 when no record
        // is known, and a draw would then be shown as a win.
        if (p.vencedor == 0) {
            texto = tx("online.resultado_empate");
            tom_resultado = tokens::TEXTO_2;
        } else if (p.vencedor == eu) {
            texto = tx("online.resultado_vitoria");
            tom_resultado = tokens::SUCESSO;
        } else {
            texto = tx("online.resultado_derrota");
            tom_resultado = tokens::ERRO_TEXTO;
        }
    } else if (p.status == "contestada") {
        texto = tx("online.resultado_contestada");
    } else if (p.status == "sem_confirmacao") {
        texto = tx("online.resultado_sem_confirmacao");
    } else if (p.status == "jogando") {
        texto = tx("online.resultado_em_andamento");
    } else if (p.status == "aguardando") {
        texto = tx("online.resultado_esperando");
    } else {
        // A status not known here is shown as received. It is cut before it is escaped, so the cut
        // cannot fall in the middle of an entity.
        texto = esc(texto::primeiros(p.status, 24));
    }
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    // The time and the game's name in bold, then "vs" and the others: each elided to its part
    // of the row, the result always whole.
    auto* desc = new RotuloElidido(QStringLiteral("historicoDescricao"));
    // The "%1" is appended after cor() has filled its own places, so it survives for the label,
    // which puts the game's name there.
    desc->definir(q(p.nome.empty() ? std::string("?") : p.nome), cor(tokens::TEXTO_3, quando) + QStringLiteral("  <b>%1</b>"));
    h->addWidget(desc, 2);
    auto* contra = new RotuloElidido(QStringLiteral("historicoContra"));
    // The label fills its model's "%1" with the names, elided to the room it has.
    contra->definir(outros.join(QStringLiteral(", ")), tx("online.contra", {{"nomes", "%1"}}));
    h->addWidget(contra, 1);
    h->addStretch(0);
    QLabel* resultado = rico(QStringLiteral("<b>") + cor(tom_resultado, texto) + QStringLiteral("</b>"),
                             QStringLiteral("historicoResultado"));
    resultado->setMinimumWidth(resultado->sizeHint().width());
    h->addWidget(resultado);
    return w;
}

}  // namespace

void PainelRanking::reconstruir() {
    // Rows are not made for a panel nobody sees. A build under way is stopped too, as its data is
    // out of date and the next showing starts over.
    if (!isVisible()) {
        pendente_ = true;
        montagem_->parar();
        return;
    }
    pendente_ = false;
    // Shared because the functions that make the rows run after this one has returned. Each holds
    // the same snapshot, so a change in the controller between turns cannot mix two tables.
    auto r = std::make_shared<po::Ranking>(controle_->ranking ? po::ler_ranking(*controle_->ranking) : po::Ranking{});
    const std::int64_t eu = meu_lic(controle_);

    {
        // Clearing and refilling move the box's current index; with its signals blocked that does
        // not look like a choice.
        const QSignalBlocker bloqueio(escolha);
        // Taken before the box is cleared, so the player's choice can be found again by its pair
        // and not by its position. A game no longer in the list falls back to the first entry, the
        // general ranking.
        const QVariant antes = escolha->currentData();
        escolha->clear();
        escolha->addItem(tx("online.ranking_geral"), QStringList{QStringLiteral("*"), QStringLiteral("*")});
        std::size_t n = 0;
        for (const auto& j : r->jogos) {
            if (++n > JOGOS_MAXIMOS) break;
            // Only the visible label is cut. The pair keeps the system and file whole, because it
            // goes back to the service in the request.
            escolha->addItem(q(texto::primeiros(j.nome, 80)) + QStringLiteral("  (") +
                                 bonito(q(texto::primeiros(j.sistema, 32))) + QStringLiteral(")"),
                             QStringList{QString::fromStdString(j.sistema), QString::fromStdString(j.arquivo)});
        }
        const int i = escolha->findData(antes);
        escolha->setCurrentIndex(i >= 0 ? i : 0);
    }

    // These are functions that make widgets, not widgets, listed from top to bottom; the order of
    // the push_back calls is the order on screen.
    std::vector<MontagemAosPoucos::Fazer> itens;
    if (r->lista.empty())
        itens.push_back([] {
            return apoio(tx("online.ranking_vazio"));
        });
    const std::size_t linhas = std::min(r->lista.size(), LINHAS_MAXIMAS);
    for (std::size_t i = 0; i < linhas; ++i)
        itens.push_back([r, i, eu] { return linha_ranking(r->lista[i], i + 1, eu); });
    // The controller keeps the rows shown; it counted them all.
    const std::size_t todas = std::max(r->lista.size(), controle_->ranking_linhas);
    // The note appears when more rows are known than shown. With a limit of 100 and 250 counted,
    // it would be given 100 and 250.
    if (todas > linhas) {
        const QString nota = nota_de_corte(linhas, todas, "online.corte_jogadores");
        itens.push_back([nota] { return _lbl(nota, QStringLiteral("apoio"), true); });
    }

    itens.push_back([] { return secao(tx("online.minhas_ultimas_partidas")); });
    // Only the matches shown are read.
    auto hist = std::make_shared<std::vector<po::LinhaDeHistorico>>();
    // A history that is not an array counts as empty, so the loop below never indexes it.
    const std::size_t mantidas = controle_->historico.is_array() ? controle_->historico.size() : 0;
    // The controller may have counted more matches than it keeps; taking the larger number means
    // the total is never below what is actually held.
    const std::size_t total = std::max(mantidas, controle_->historico_total);
    {
        // Copies the first entries into an object with a "lista" key, the form in which
        // ler_historico() is given them.
        ControleOnline::Json parte = ControleOnline::Json::array();
        for (std::size_t i = 0; i < mantidas && i < HISTORICO_MAXIMO; ++i) parte.push_back(controle_->historico[i]);
        *hist = po::ler_historico(ControleOnline::Json{{"lista", std::move(parte)}});
    }
    if (hist->empty()) itens.push_back([] { return apoio(tx("online.nenhuma_partida")); });
    for (std::size_t i = 0; i < hist->size(); ++i) itens.push_back([hist, i, eu] { return linha_historico((*hist)[i], eu); });
    // Compares with the total and not with the rows kept, so the note also appears when the
    // controller dropped matches beyond its own limit.
    if (total > HISTORICO_MAXIMO) {
        const QString nota = nota_de_corte(HISTORICO_MAXIMO, total, "online.corte_partidas");
        itens.push_back([nota] { return _lbl(nota, QStringLiteral("apoio"), true); });
    }
    montagem_->comecar(std::move(itens));
}

// ------------------------------------------------------------------ profile

PainelPerfil::PainelPerfil(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelPerfil"));
    auto* raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* col = coluna_rolavel(raiz, 10);

    auto* cab = new QHBoxLayout;
    cab->setSpacing(14);
    avatar_grande = _lbl(QString(), QStringLiteral("avatarGrande"));
    cab->addWidget(avatar_grande);
    auto* dados = new QVBoxLayout;
    auto* linha_nome = new QHBoxLayout;
    linha_nome->setSpacing(10);
    nome = _lbl(QString(), QStringLiteral("tituloTela"));
    selo_adm = _pilula(QStringLiteral("ADM"), QStringLiteral("seloAdm"));
    selo_adm->setToolTip(tx("online.voce_adm"));
    linha_nome->addWidget(nome);
    linha_nome->addWidget(selo_adm);
    linha_nome->addStretch(1);
    dados->addLayout(linha_nome);
    local = apoio(QString());
    // Can show the region as the service sent it, so it must not be read as markup.
    local->setTextFormat(Qt::PlainText);
    dados->addWidget(local);
    cab->addLayout(dados, 1);
    col->addLayout(cab);

    // Left empty here; redesenhar() fills it with cards each time the record changes.
    numeros = new QHBoxLayout;
    numeros->setSpacing(10);
    col->addLayout(numeros);

    col->addWidget(secao(tx("online.editar_perfil")));
    form = new FormPerfil(controle_, tx("online.salvar_perfil"));
    col->addWidget(form);

    col->addWidget(secao(tx("online.conexao")));
    auto* conexao = new QHBoxLayout;
    linha_ping = apoio(QString());
    conexao->addWidget(linha_ping);
    conexao->addStretch(1);
    OpcoesBotao testar;
    // The measuring text stays until the controller announces "ping", when atualizar_ping()
    // replaces it with the result.
    testar.ao_clicar = [this] {
        controle_->medir_ping();
        linha_ping->setText(tx("online.medindo"));
    };
    botao_testar = botao(tx("online.testar_agora"), testar);
    conexao->addWidget(botao_testar);
    col->addLayout(conexao);

    col->addWidget(secao(tx("online.como_funciona")));
    auto* guia = apoio(tx("online.guia"));
    guia->setWordWrap(true);
    col->addWidget(guia);
    col->addStretch(1);
}

// "mostrar" refreshes both parts, while "eu" and "ping" touch only their own, so a new ping does
// not reload the form.
void PainelPerfil::ao_mudar(const QString& topico) {
    const bool mostrar = topico == QLatin1String("mostrar");
    if (mostrar || topico == QLatin1String("eu")) redesenhar();
    if (mostrar || topico == QLatin1String("ping")) atualizar_ping();
}

void PainelPerfil::redesenhar() {
    // Without a record a default profile is drawn, so the panel never keeps the figures of an
    // earlier one.
    const po::Perfil p = controle_->eu ? po::ler_perfil(*controle_->eu) : po::Perfil{};
    avatar_grande->setText(avatar(p.avatar));
    nome->setText(q(p.apelido));
    selo_adm->setVisible(p.adm);
    // Three cases: no region gives the "not informed" text, "EX" the one for outside Brazil, and
    // anything else, such as "SP", is shown as it came.
    local->setText(p.uf.empty() ? tx("online.estado_nao_informado") : p.uf == "EX" ? tx("online.fora_do_brasil") : q(p.uf));

    // The old cards must go first, or each change of the record would add four more beside them.
    _limpar(numeros);
    const auto& e = p.estatisticas;
    const std::pair<QString, QString> cartoes[] = {
        {tx("online.pontos"), QString::fromStdString(i18n::numero(_pontos(e.pontos)))},
        {tx("online.partidas"), QString::fromStdString(i18n::numero(e.jogos))},
        {tx("online.vitorias"), QString::fromStdString(i18n::numero(e.vitorias))},
        {tx("online.aproveitamento"), QString::number(_aproveitamento(e.vitorias, e.jogos)) + QStringLiteral("%")},
    };
    for (const auto& [titulo_cartao, valor] : cartoes) {
        auto* c = new Cartao;
        c->col->addWidget(apoio(titulo_cartao));
        c->col->addWidget(_lbl(valor, QStringLiteral("numeroGrande")));
        numeros->addWidget(c);
    }
    // The form reads the same record, so it is reloaded together with the figures above it.
    form->carregar();
}

void PainelPerfil::atualizar_ping() {
    // Only the text of the pair is used here; the style that comes with it serves the page's
    // badge.
    linha_ping->setText(tx("online.ping_ate_servidor", {{"ping", _ping_texto(controle_->ping).first.toStdString()}}));
}

}  // namespace tavix::ui
