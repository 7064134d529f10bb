#include "ui_qt/tela_online_salas.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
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
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }


qsizetype pontos(const QString& s) { return static_cast<qsizetype>(s.toUcs4().size()); }

QLabel* coluna(const QString& texto, const QString& estilo, int largura) {
    QLabel* l = _lbl(texto, estilo);
    if (largura > 0) l->setFixedWidth(largura);
    return l;
}

bool mesmo_jogo(const online::JogoOnline& a, const online::JogoOnline& b) {
    return a.sistema == b.sistema && a.arquivo == b.arquivo;
}

}  // namespace

QString _nome_curto(const QString& nome) {
    QString s = nome;
    s.replace(QStringLiteral("The King of Fighters"), QStringLiteral("KOF"));
    const qsizetype traco = s.indexOf(QStringLiteral(" - "));
    if (traco >= 0) s = s.left(traco);
    if (pontos(s) > 20) {
        s = primeiros_pontos(s, 18);
        while (s.endsWith(QLatin1Char(' '))) s.chop(1);
        s += QStringLiteral("…");
    }
    return s;
}

std::vector<online::JogoOnline> _escolher_rapidas(const std::vector<online::JogoOnline>& instalados,
                                                  std::vector<online::JogoOnline> recomendados) {
    for (auto& r : recomendados)
        if (!r.instalado)
            r.instalado = std::any_of(instalados.begin(), instalados.end(), [&](const auto& i) { return mesmo_jogo(i, r); });
    std::stable_sort(recomendados.begin(), recomendados.end(),
                     [](const auto& a, const auto& b) { return a.instalado && !b.instalado; });
    std::vector<online::JogoOnline> escolhidos;
    std::set<std::string> consoles;
    for (const auto& r : recomendados) {
        if (escolhidos.size() >= 5 || !r.instalado) break;
        escolhidos.push_back(r);
        consoles.insert(r.sistema);
    }
    for (const auto& r : recomendados) {
        if (escolhidos.size() >= 6) break;
        if (consoles.count(r.sistema)) continue;
        if (std::any_of(escolhidos.begin(), escolhidos.end(), [&](const auto& e) { return mesmo_jogo(e, r); })) continue;
        escolhidos.push_back(r);
        consoles.insert(r.sistema);
    }
    return escolhidos;
}

std::optional<std::int64_t> _estimativa_ping(std::optional<std::int64_t> meu, std::optional<std::int64_t> dono) {
    if (!dono || *dono <= 0) return std::nullopt;
    const std::int64_t proprio = meu.value_or(0);
    if (proprio < 0) return std::nullopt;
    std::int64_t soma = 0;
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
    busca = campo_busca(QStringLiteral("Procurar sala por jogo ou jogador…"));
    connect(busca, &QLineEdit::textChanged, this, [this] { filtrar(); });
    topo->addWidget(busca, 1);
    filtro = new QComboBox;
    filtro->addItem(QStringLiteral("Todos os consoles"), QString());
    connect(filtro, &QComboBox::currentIndexChanged, this, [this] { filtrar(); });
    topo->addWidget(filtro);
    botao_criar = botao(QStringLiteral("＋  Criar sala"),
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
    ch->addWidget(coluna(QStringLiteral("Jogo"), QStringLiteral("tabelaColuna"), 0), 1);
    ch->addWidget(coluna(QStringLiteral("Dono da sala"), QStringLiteral("tabelaColuna"), 190));
    ch->addWidget(coluna(QStringLiteral("Jogadores"), QStringLiteral("tabelaColuna"), 90));
    ch->addWidget(coluna(QStringLiteral("Ping"), QStringLiteral("tabelaColuna"), 80));
    ch->addWidget(coluna(QString(), QStringLiteral("tabelaColuna"), 110));
    tv->addWidget(cab);
    conteudo_ = new QWidget;
    linhas = new QVBoxLayout(conteudo_);
    linhas->setContentsMargins(0, 0, 0, 0);
    linhas->setSpacing(0);
    // The notes for an empty list or a filter that keeps nothing; shown by `filtrar`.
    nota_ = _lbl(QStringLiteral("Nenhuma sala aberta agora."), QStringLiteral("apoio"), true);
    nota_->setAlignment(Qt::AlignCenter);
    nota_->setContentsMargins(16, 30, 16, 6);
    segunda_ = _lbl(QStringLiteral("Crie a primeira e chame um amigo com o código — ou escolha um clássico logo abaixo."),
                    QStringLiteral("apoio"), true);
    segunda_->setAlignment(Qt::AlignCenter);
    for (QLabel* l : {nota_, segunda_}) {
        l->setParent(conteudo_);
        l->hide();
    }
    tv->addWidget(rolagem(conteudo_), 1);
    v->addWidget(tabela, 1);

    v->addWidget(secao(QStringLiteral("CRIAR SALA RÁPIDA")));
    rapidas = new QHBoxLayout;
    rapidas->setSpacing(8);
    v->addLayout(rapidas);
}

void PainelSalas::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("salas") || topico == QLatin1String("mostrar")) preencher();
    if (topico == QLatin1String("ping"))
        for (const auto& f : filas_) atualizar_ping(*f);
    if (topico == QLatin1String("mostrar")) preencher_rapidas();
}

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
    f->nome = _lbl({}, QStringLiteral("tabelaNome"));
    f->sub = _lbl({}, QStringLiteral("apoio"));
    jogo->addWidget(f->nome);
    jogo->addWidget(f->sub);
    f->h->addLayout(jogo, 1);
    f->dono = coluna({}, {}, 190);
    f->h->addWidget(f->dono);
    f->jogadores = coluna({}, {}, 90);
    f->h->addWidget(f->jogadores);
    f->ping = coluna({}, QStringLiteral("selo"), 80);
    f->ping->setAlignment(Qt::AlignCenter);
    f->ping->setToolTip(QStringLiteral("Estimativa: seu ping ao servidor + o do dono da sala."));
    f->h->addWidget(f->ping);
    return f;
}

void PainelSalas::atualizar_ping(Fila& f) {
    QString texto = QStringLiteral("—");
    QString estilo = QStringLiteral("selo");
    if (const auto estimativa = _estimativa_ping(controle_->ping, f.ping_dono)) {
        const auto [t, e] = _ping_texto(*estimativa);
        texto = QStringLiteral("~") + t;
        estilo = e;
    }
    f.ping->setText(texto);
    if (f.ping->objectName() != estilo) {
        f.ping->setObjectName(estilo);
        if (f.ping->testAttribute(Qt::WA_WState_Polished)) {
            f.ping->style()->unpolish(f.ping);
            f.ping->style()->polish(f.ping);
        }
    }
}

void PainelSalas::atualizar(const std::shared_ptr<Fila>& fila, const po::LinhaDeSalas& s) {
    Fila& f = *fila;
    const QString nome = q(s.jogo.nome_mostrado());
    f.nome->setText(nome);
    f.sub->setText(bonito(q(s.jogo.sistema)) + QStringLiteral("  ·  ") +
                   (s.estado == "jogando" ? QStringLiteral("Em jogo") : QStringLiteral("Esperando jogadores")));
    QString dono = avatar(s.dono.avatar) + QStringLiteral("  ") + (s.dono.apelido.empty() ? QStringLiteral("?") : q(s.dono.apelido));
    if (!s.dono.uf.empty()) dono += QStringLiteral("  (") + q(s.dono.uf) + QStringLiteral(")");
    f.dono->setText(dono);
    QString jogadores = QString::number(s.jogadores) + QStringLiteral("/") + QString::number(s.vagas);
    if (s.espectadores > 0) jogadores += QStringLiteral("  +") + QString::number(s.espectadores) + QStringLiteral("👁");
    f.jogadores->setText(jogadores);
    f.ping_dono = s.dono.ping;
    atualizar_ping(f);

    f.sistema = q(s.jogo.sistema);
    f.nome_min = nome.toLower();
    f.dono_min = q(s.dono.apelido).toLower();
    f.id = s.id;
    f.versao = online::versao(s.core);

    // The action: watch a full or running room that takes spectators, else join (disabled
    // when full or running). The button is made again only when its kind changes.
    const bool cheia = s.jogadores >= s.vagas || s.estado == "jogando";
    const int modo = cheia && s.aceita_espectadores ? 0 : cheia ? 2 : 1;
    if (modo == f.modo) return;
    f.modo = modo;
    auto entrar = [this, fraca = std::weak_ptr<Fila>(fila)](bool espectador) {
        if (auto x = fraca.lock())
            controle_->enviar("entrar_sala", {{"id", x->id}, {"espectador", espectador}, {"versao", x->versao}});
    };
    QPushButton* acao = modo == 0 ? botao(QStringLiteral("👁  Assistir"), opcoes_de_botao([entrar] { entrar(true); }))
                                  : botao(QStringLiteral("Entrar"), opcoes_de_botao([entrar] { entrar(false); }, modo == 1));
    acao->setEnabled(modo != 2);
    acao->setFixedWidth(110);
    if (f.acao) {
        delete f.h->replaceWidget(f.acao, acao);
        f.acao->hide();
        f.acao->deleteLater();
    } else {
        f.h->addWidget(acao);
    }
    f.acao = acao;
}

void PainelSalas::preencher() {
    const ControleOnline::Json lista = controle_->salas.is_array() ? controle_->salas : ControleOnline::Json::array();
    std::vector<po::LinhaDeSalas> salas;
    for (const auto& s : lista) salas.push_back(po::ler_linha_de_salas(s));

    // The console filter, rebuilt without announcing it.
    {
        const QSignalBlocker bloqueio(filtro);
        const QString antes = filtro->currentData().toString();
        std::set<std::string> sistemas;
        for (const auto& s : salas)
            if (!s.jogo.sistema.empty()) sistemas.insert(s.jogo.sistema);
        filtro->clear();
        filtro->addItem(QStringLiteral("Todos os consoles"), QString());
        for (const auto& s : sistemas) filtro->addItem(bonito(q(s)), q(s));
        const int i = filtro->findData(antes);
        filtro->setCurrentIndex(i >= 0 ? i : 0);
    }

    // A room still listed keeps its row; the rows follow the list's order.
    std::multimap<std::string, std::shared_ptr<Fila>> antigas;
    for (auto& f : filas_) antigas.emplace(f->chave, std::move(f));
    filas_.clear();
    for (const auto& s : salas) {
        const std::string chave = s.id.dump();
        std::shared_ptr<Fila> f;
        if (auto it = antigas.find(chave); it != antigas.end()) {
            f = std::move(it->second);
            antigas.erase(it);
        } else {
            f = nova_fila();
            f->chave = chave;
        }
        filas_.push_back(f);
        atualizar(f, s);
    }
    for (auto& [chave, f] : antigas) {
        linhas->removeWidget(f->w);
        f->w->hide();
        f->w->deleteLater();
    }
    nota_->setText(salas.empty() ? QStringLiteral("Nenhuma sala aberta agora.") : QStringLiteral("Nenhuma sala com esse filtro."));
    filtrar();
}

void PainelSalas::filtrar() {
    const QString termo = busca->text().trimmed().toLower();
    const QString sistema = filtro->currentData().toString();
    std::vector<QWidget*> mostrar;
    for (const auto& f : filas_) {
        if (!sistema.isEmpty() && f->sistema != sistema) continue;
        if (!termo.isEmpty() && !f->nome_min.contains(termo) && !f->dono_min.contains(termo)) continue;
        mostrar.push_back(f->w);
    }
    if (mostrar.empty()) {
        mostrar.push_back(nota_);
        if (filas_.empty()) mostrar.push_back(segunda_);
    }

    // Nothing to do when the layout already holds these widgets in this order.
    std::vector<QWidget*> atuais;
    for (int i = 0; i < linhas->count(); ++i)
        if (QWidget* w = linhas->itemAt(i)->widget()) atuais.push_back(w);
    if (atuais == mostrar) return;

    const std::set<QWidget*> ficam(mostrar.begin(), mostrar.end());
    while (QLayoutItem* item = linhas->takeAt(linhas->count() - 1)) {
        if (QWidget* w = item->widget(); w && !ficam.count(w)) w->hide();
        delete item;
    }
    for (QWidget* w : mostrar) linhas->addWidget(w);
    linhas->addStretch(1);
    for (QWidget* w : mostrar) w->show();
}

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
        QPushButton* b = botao((j.instalado ? QStringLiteral("▶  ") : QStringLiteral("⬇  ")) + sem_atalho(_nome_curto(nome)),
                               opcoes_de_botao([this, j] { (new DialogoCriarSala(window(), controle_, j))->abrir(); }));
        b->setToolTip(nome + (j.instalado ? QStringLiteral("  —  criar sala com este jogo")
                                          : QStringLiteral("  —  baixar e depois criar a sala")));
        b->setProperty("jogo", q(j.sistema + "/" + j.arquivo));
        rapidas->addWidget(b);
    }
    rapidas->addStretch(1);
}

}  // namespace tavix::ui
