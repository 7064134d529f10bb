#include "ui_qt/tela_online.hpp"

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QMenu>

#include <algorithm>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/tema.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"

namespace tavix::ui {

namespace po = protocolo_online;
using Json = nlohmann::ordered_json;

const std::array<StatusAmigo, 4> STATUS{{
    {"jogando", "Jogando", tema::ACENTO},
    {"em_sala", "Numa sala", tema::AVISO},
    {"online", "Online", tema::SUCESSO},
    {"offline", "Offline", tema::TEXTO_3},
}};

const EstadoMembro* estado_por_chave(const std::string& chave) {
    for (const EstadoMembro& e : ESTADOS)
        if (chave == e.chave) return &e;
    return nullptr;
}

const StatusAmigo& status_amigo(const std::string& chave) {
    for (const StatusAmigo& s : STATUS)
        if (chave == s.chave) return s;
    return STATUS.back();
}

QString de_fora(const std::string& s) { return QString::fromStdString(texto::para_exibir(s)); }

QString texto_evento(const std::string& codigo, const QString& apelido) {
    for (const Par& p : EVENTOS_CHAT)
        if (codigo == p.chave) {
            const QString quem = apelido.isEmpty() ? QStringLiteral("?") : apelido.toHtmlEscaped();
            return QString::fromUtf8(p.texto).replace(QStringLiteral("{quem}"), quem);
        }
    return {};
}

QString avatar(const std::string& chave) {
    for (const Par& p : AVATARES)
        if (chave == p.chave) return QString::fromUtf8(p.texto);
    return QString::fromUtf8(AVATARES.front().texto);
}

QString avatar(const QString& chave) { return avatar(chave.toStdString()); }

QString avatar(const char* chave) { return avatar(std::string(chave ? chave : "")); }

QLabel* _lbl(const QString& texto, const QString& estilo, bool quebra) {
    auto* l = new QLabel(texto);
    l->setTextFormat(Qt::PlainText);
    if (!estilo.isEmpty()) l->setObjectName(estilo);
    l->setWordWrap(quebra);
    return l;
}

QLabel* _pilula(const QString& texto, const QString& estilo) {
    QLabel* l = _lbl(texto, estilo);
    l->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Styled now, so the size hint includes the stylesheet's padding.
    l->ensurePolished();
    l->setFixedSize(l->sizeHint());
    return l;
}

void _limpar(QLayout* layout) {
    if (!layout) return;
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        } else if (QLayout* filho = item->layout()) {
            _limpar(filho);
        }
        delete item;
    }
}

QString _nome_jogo(const Json& jogo) {
    po::JogoDaSala j;
    if (jogo.is_object()) {
        if (auto it = jogo.find("nome"); it != jogo.end() && it->is_string()) j.nome = it->get<std::string>();
        if (auto it = jogo.find("arquivo"); it != jogo.end() && it->is_string()) j.arquivo = it->get<std::string>();
    }
    return de_fora(j.nome_mostrado());
}

std::pair<QString, QString> _ping_texto(std::optional<std::int64_t> ms) {
    if (!ms) return {QStringLiteral("—"), QStringLiteral("selo")};
    const std::int64_t v = std::max<std::int64_t>(1, *ms);
    const QString estilo = v < 90 ? QStringLiteral("seloOk") : v < 160 ? QStringLiteral("seloAviso") : QStringLiteral("selo");
    return {QString::number(v) + QStringLiteral(" ms"), estilo};
}

std::string _estado(const po::Membro& membro) {
    // A record read by ler_membro already holds a known state or the derived one; a record
    // filled in by hand is derived here the same way.
    if (estado_por_chave(membro.estado)) return membro.estado;
    return membro.no_jogo ? "em_partida" : membro.pronto ? "pronto" : "aguardando";
}

std::string _estado(const Json& membro) { return _estado(po::ler_membro(membro.is_object() ? membro : Json::object())); }

const EstadoMembro* _estado_pessoa(const po::Membro& membro, bool e_anfitriao) {
    const std::string e = _estado(membro);
    if (e_anfitriao && (e == "pronto" || e == "aguardando")) return nullptr;
    return estado_por_chave(e);
}

const EstadoMembro* _estado_pessoa(const Json& membro, bool e_anfitriao) {
    return _estado_pessoa(po::ler_membro(membro.is_object() ? membro : Json::object()), e_anfitriao);
}

namespace {

QString juntar_apelidos(const std::vector<po::Membro>& membros) {
    QStringList nomes;
    for (const po::Membro& m : membros) nomes << de_fora(m.apelido_mostrado());
    return nomes.join(QStringLiteral(", "));
}

po::Sala ler(const Json& sala) { return po::ler_sala(sala.is_object() ? sala : Json::object()); }

}  // namespace

std::pair<int, int> _contagem_prontos(const po::Sala& s) {
    int prontos = 0;
    for (const po::Membro& m : s.jogadores) {
        const std::string e = _estado(m);
        const bool dono_presente = m.lic == s.dono.lic && e != "afk" && e != "reconectando";
        if (dono_presente || e == "pronto") ++prontos;
    }
    return {prontos, static_cast<int>(s.jogadores.size())};
}

std::pair<int, int> _contagem_prontos(const Json& sala) { return _contagem_prontos(ler(sala)); }

std::optional<QString> _motivo_nao_iniciar(const Json& sala, std::int64_t meu_lic) {
    return _motivo_nao_iniciar(ler(sala), meu_lic);
}

std::optional<QString> _motivo_nao_iniciar(const po::Sala& s, std::int64_t meu_lic) {
    std::vector<po::Membro> outros;
    for (const po::Membro& m : s.jogadores)
        if (m.lic != meu_lic) outros.push_back(m);
    if (outros.empty()) return QStringLiteral("Espere alguém entrar na sala para começar.");
    auto com_estado = [&](auto pred) {
        std::vector<po::Membro> r;
        for (const po::Membro& m : outros)
            if (pred(_estado(m))) r.push_back(m);
        return r;
    };
    if (auto r = com_estado([](const std::string& e) { return e == "reconectando"; }); !r.empty())
        return juntar_apelidos(r) + QStringLiteral(" caiu e está reconectando.");
    if (auto r = com_estado([](const std::string& e) { return e == "afk"; }); !r.empty())
        return juntar_apelidos(r) + QStringLiteral(" está AFK. AFK não conta como pronto.");
    if (auto r = com_estado([](const std::string& e) { return e != "pronto"; }); !r.empty()) {
        const auto [prontos, total] = _contagem_prontos(s);
        return QStringLiteral("%1 de %2 prontos — falta %3 marcar Pronto.")
            .arg(prontos)
            .arg(total)
            .arg(juntar_apelidos(r));
    }
    return std::nullopt;
}

QPoint _posicao_menu(const QRect& botao, const QSize& menu, const QRect& janela) {
    const int x = std::max(botao.right() + 1 - menu.width(), janela.left() + 4);
    int y = botao.bottom() + 1 + 4;
    if (y + menu.height() > janela.bottom() + 1 - 4)
        y = std::max(botao.top() - menu.height() - 4, janela.top() + 4);
    return {x, y};
}

QPoint _posicao_menu(const QWidget* botao, const QMenu* menu) {
    if (!botao || !menu) return {};
    const QRect b(botao->mapToGlobal(QPoint(0, 0)), botao->size());
    const QWidget* w = botao->window();
    const QRect j(w->mapToGlobal(QPoint(0, 0)), w->size());
    return _posicao_menu(b, menu->sizeHint(), j);
}

QString sem_atalho(const QString& texto) {
    QString r = texto;
    return r.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

// ---- BotaoMais ----

BotaoMais::BotaoMais(const QString& apelido, QWidget* parent) : QPushButton(parent) {
    setObjectName(QStringLiteral("botaoMais"));
    icones::OpcoesIcone o;
    o.tam = 18;
    setIcon(icones::icone(QStringLiteral("reticencias"), QString::fromLatin1(tokens::TEXTO), o));
    setIconSize(QSize(18, 18));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setToolTip(QStringLiteral("Mais ações"));
    setAccessibleName(QStringLiteral("Mais ações para ") + apelido);
}

void BotaoMais::menu_por_controle() { click(); }

// ---- PainelOnline ----

PainelOnline::PainelOnline(ControleOnline* controle, QWidget* parent) : QWidget(parent), controle_(controle) {}

}  // namespace tavix::ui
