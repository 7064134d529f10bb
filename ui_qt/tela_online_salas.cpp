#include "ui_qt/tela_online_salas.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <set>
#include <functional>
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

PainelSalas::PainelSalas(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelSalas"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(10);

    auto* topo = new QHBoxLayout;
    topo->setSpacing(10);
    busca = campo_busca(QStringLiteral("Procurar sala por jogo ou jogador…"));
    connect(busca, &QLineEdit::textChanged, this, [this] { preencher(); });
    topo->addWidget(busca, 1);
    filtro = new QComboBox;
    filtro->addItem(QStringLiteral("Todos os consoles"), QString());
    connect(filtro, &QComboBox::currentIndexChanged, this, [this] { preencher(); });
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
    auto* conteudo = new QWidget;
    linhas = new QVBoxLayout(conteudo);
    linhas->setContentsMargins(0, 0, 0, 0);
    linhas->setSpacing(0);
    tv->addWidget(rolagem(conteudo), 1);
    v->addWidget(tabela, 1);

    v->addWidget(secao(QStringLiteral("CRIAR SALA RÁPIDA")));
    rapidas = new QHBoxLayout;
    rapidas->setSpacing(8);
    v->addLayout(rapidas);
}

void PainelSalas::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("salas") || topico == QLatin1String("mostrar") || topico == QLatin1String("ping")) preencher();
    if (topico == QLatin1String("mostrar")) preencher_rapidas();
}

void PainelSalas::preencher() {
    _limpar(linhas);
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

    const QString termo = busca->text().trimmed().toLower();
    const QString sistema = filtro->currentData().toString();
    int mostradas = 0;
    for (const auto& s : salas) {
        if (!sistema.isEmpty() && q(s.jogo.sistema) != sistema) continue;
        if (!termo.isEmpty() && !q(s.jogo.nome_mostrado()).toLower().contains(termo) &&
            !q(s.dono.apelido).toLower().contains(termo))
            continue;
        ++mostradas;

        auto* linha_w = new QWidget;
        linha_w->setObjectName(QStringLiteral("tabelaLinha"));
        auto* h = new QHBoxLayout(linha_w);
        h->setContentsMargins(16, 10, 16, 10);
        h->setSpacing(12);

        auto* jogo = new QVBoxLayout;
        jogo->setSpacing(2);
        jogo->addWidget(_lbl(q(s.jogo.nome_mostrado()), QStringLiteral("tabelaNome")));
        jogo->addWidget(_lbl(bonito(q(s.jogo.sistema)) + QStringLiteral("  ·  ") +
                                 (s.estado == "jogando" ? QStringLiteral("Em jogo") : QStringLiteral("Esperando jogadores")),
                             QStringLiteral("apoio")));
        h->addLayout(jogo, 1);

        QString dono = avatar(s.dono.avatar) + QStringLiteral("  ") +
                       (s.dono.apelido.empty() ? QStringLiteral("?") : q(s.dono.apelido));
        if (!s.dono.uf.empty()) dono += QStringLiteral("  (") + q(s.dono.uf) + QStringLiteral(")");
        h->addWidget(coluna(dono, {}, 190));

        QString jogadores = QString::number(s.jogadores) + QStringLiteral("/") + QString::number(s.vagas);
        if (s.espectadores > 0) jogadores += QStringLiteral("  +") + QString::number(s.espectadores) + QStringLiteral("👁");
        h->addWidget(coluna(jogadores, {}, 90));

        QString ping_txt = QStringLiteral("—");
        QString ping_estilo = QStringLiteral("selo");
        if (s.dono.ping && *s.dono.ping > 0) {
            const auto [t, e] = _ping_texto(controle_->ping.value_or(0) + *s.dono.ping);
            ping_txt = QStringLiteral("~") + t;
            ping_estilo = e;
        }
        QLabel* ping = coluna(ping_txt, ping_estilo, 80);
        ping->setAlignment(Qt::AlignCenter);
        ping->setToolTip(QStringLiteral("Estimativa: seu ping ao servidor + o do dono da sala."));
        h->addWidget(ping);

        const bool cheia = s.jogadores >= s.vagas || s.estado == "jogando";
        const ControleOnline::Json id = s.id;
        const std::string versao = online::versao(s.core);
        auto entrar = [this, id, versao](bool espectador) {
            controle_->enviar("entrar_sala", {{"id", id}, {"espectador", espectador}, {"versao", versao}});
        };
        QPushButton* acao = nullptr;
        if (cheia && s.aceita_espectadores) {
            acao = botao(QStringLiteral("👁  Assistir"), opcoes_de_botao([entrar] { entrar(true); }));
        } else {
            acao = botao(QStringLiteral("Entrar"), opcoes_de_botao([entrar] { entrar(false); }, !cheia));
            acao->setEnabled(!cheia);
        }
        acao->setFixedWidth(110);
        h->addWidget(acao);
        linhas->addWidget(linha_w);
    }
    if (mostradas == 0) {
        QLabel* nota = _lbl(salas.empty() ? QStringLiteral("Nenhuma sala aberta agora.") : QStringLiteral("Nenhuma sala com esse filtro."),
                            QStringLiteral("apoio"), true);
        nota->setAlignment(Qt::AlignCenter);
        nota->setContentsMargins(16, 30, 16, 6);
        linhas->addWidget(nota);
        if (salas.empty()) {
            QLabel* segunda = _lbl(QStringLiteral("Crie a primeira e chame um amigo com o código — ou escolha um clássico logo abaixo."),
                                   QStringLiteral("apoio"), true);
            segunda->setAlignment(Qt::AlignCenter);
            linhas->addWidget(segunda);
        }
    }
    linhas->addStretch(1);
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
