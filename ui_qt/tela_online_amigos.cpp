#include "ui_qt/tela_online_amigos.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "ui_qt/online_controle.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;

namespace {

QString esc(const std::string& s) { return de_fora(s).toHtmlEscaped(); }

QString cor(const char* token, const QString& html) {
    return QStringLiteral("<span style=\"color:%1\">%2</span>").arg(QLatin1String(token), html);
}

QLabel* rico(const QString& html, const QString& estilo = {}) {
    auto* l = new QLabel(html);
    l->setTextFormat(Qt::RichText);
    if (!estilo.isEmpty()) l->setObjectName(estilo);
    return l;
}

}  // namespace

QString _nome_amigo(const po::Amigo& a) {
    QString html = avatar(a.avatar) + QStringLiteral("  <b>") +
                   (a.apelido.empty() ? QStringLiteral("?") : esc(a.apelido)) + QStringLiteral("</b>");
    if (!a.uf.empty()) html += QStringLiteral("  ") + cor(tokens::TEXTO_3, esc(a.uf));
    return html;
}

QString _status_amigo(const po::Amigo& a) {
    const StatusAmigo& s = status_amigo(a.status);
    const char* tom = s.cor;
    QString rotulo;
    if (a.pendente) {
        rotulo = *a.pendente == "recebido" ? QStringLiteral("Quer ser seu amigo") : QStringLiteral("Aguardando resposta");
        tom = tokens::TEXTO_3;
    } else {
        rotulo = QString::fromUtf8(s.rotulo);
        if (!a.jogo.empty() && (a.status == "jogando" || a.status == "em_sala"))
            rotulo += QStringLiteral(": ") + de_fora(a.jogo);
    }
    return cor(tom, QStringLiteral("●")) + QStringLiteral(" ") + rotulo.toHtmlEscaped();
}

PainelAmigos::PainelAmigos(ControleOnline* controle, QWidget* parent) : PainelOnline(controle, parent) {
    setObjectName(QStringLiteral("painelAmigos"));
    auto* raiz = new QVBoxLayout(this);
    raiz->setContentsMargins(0, 0, 0, 0);
    raiz->setSpacing(8);

    auto* topo = new QHBoxLayout;
    topo->setSpacing(8);
    campo = new QLineEdit;
    campo->setPlaceholderText(QStringLiteral("Apelido do amigo"));
    connect(campo, &QLineEdit::returnPressed, this, &PainelAmigos::adicionar);
    topo->addWidget(campo, 1);
    botao_adicionar = botao(QStringLiteral("＋  Adicionar amigo"), opcoes_de_botao([this] { adicionar(); }, true));
    topo->addWidget(botao_adicionar);
    raiz->addLayout(topo);

    auto* conteudo = new QWidget;
    lista = new QVBoxLayout(conteudo);
    lista->setContentsMargins(0, 0, 8, 0);
    lista->setSpacing(6);
    raiz->addWidget(rolagem(conteudo), 1);
}

void PainelAmigos::ao_mudar(const QString& topico) {
    if (topico == QLatin1String("amigos") || topico == QLatin1String("mostrar") || topico == QLatin1String("sala"))
        reconstruir();
}

void PainelAmigos::adicionar() {
    const QString apelido = campo->text().trimmed();
    if (apelido.isEmpty()) return;
    if (controle_->enviar("amigo_adicionar", {{"apelido", apelido.toStdString()}})) campo->clear();
}

void PainelAmigos::reconstruir() {
    _limpar(lista);
    std::vector<po::Amigo> recebidos;
    std::vector<po::Amigo> enviados;
    std::vector<po::Amigo> amigos;
    if (controle_->amigos.is_array())
        for (const auto& j : controle_->amigos) {
            po::Amigo a = po::ler_amigo(j.is_object() ? j : ControleOnline::Json::object());
            if (!a.pendente) amigos.push_back(std::move(a));
            else if (*a.pendente == "recebido") recebidos.push_back(std::move(a));
            else enviados.push_back(std::move(a));
        }

    // A card: the name, the status, a stretch and the buttons (text, primary, message, fields).
    struct Acao {
        QString texto;
        bool primario;
        const char* t;
        ControleOnline::Json campos;
    };
    auto cartao = [this](const po::Amigo& a, const std::vector<Acao>& acoes) {
        auto* c = new Cartao;
        auto* h = new QHBoxLayout;
        h->setSpacing(12);
        h->addWidget(rico(_nome_amigo(a)));
        h->addWidget(rico(_status_amigo(a), QStringLiteral("apoio")));
        h->addStretch(1);
        for (const Acao& acao : acoes) {
            const std::string t = acao.t;
            const ControleOnline::Json campos = acao.campos;
            h->addWidget(botao(acao.texto, opcoes_de_botao([this, t, campos] { controle_->enviar(t, campos); }, acao.primario)));
        }
        c->col->addLayout(h);
        lista->addWidget(c);
    };

    if (!recebidos.empty()) {
        lista->addWidget(secao(QStringLiteral("PEDIDOS DE AMIZADE (") + QString::number(recebidos.size()) + QStringLiteral(")")));
        for (const po::Amigo& a : recebidos)
            cartao(a, {{QStringLiteral("Recusar"), false, "amigo_responder", {{"lic", a.lic}, {"aceitar", false}}},
                       {QStringLiteral("Aceitar"), true, "amigo_responder", {{"lic", a.lic}, {"aceitar", true}}}});
    }

    qsizetype online = 0;
    for (const po::Amigo& a : amigos)
        if (a.status != "offline") ++online;
    lista->addWidget(secao(QStringLiteral("AMIGOS (") + QString::number(online) + QStringLiteral(" online de ") +
                           QString::number(amigos.size()) + QStringLiteral(")")));
    if (amigos.empty())
        lista->addWidget(apoio(QStringLiteral("Você ainda não tem amigos no TAVIX Online. Adicione pelo apelido — ou pelo "
                                              "menu ⋯ de quem jogou com você.")));
    const bool em_sala = controle_->sala.has_value();
    for (const po::Amigo& a : amigos) {
        std::vector<Acao> acoes;
        if (em_sala && a.status != "offline")
            acoes.push_back({QStringLiteral("Convidar"), true, "convidar", {{"lic", a.lic}}});
        acoes.push_back({QStringLiteral("Remover"), false, "amigo_remover", {{"lic", a.lic}}});
        cartao(a, acoes);
    }

    if (!enviados.empty()) {
        lista->addWidget(secao(QStringLiteral("PEDIDOS ENVIADOS")));
        for (const po::Amigo& a : enviados)
            cartao(a, {{QStringLiteral("Cancelar"), false, "amigo_remover", {{"lic", a.lic}}}});
    }
    lista->addStretch(1);
}

}  // namespace tavix::ui
