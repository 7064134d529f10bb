/*
 * Builds a page of cards from the collections' state and installs one collection at a time,
 * keeping the slow calls on background tasks. Data flows from recarregar(), which starts a
 * reading, to mostrar(), which rebuilds the cards, the summary and the status line from the
 * answer. A click on a card goes to instalar(), whose task reports to andamento() and ends in
 * fim(), which reloads. The flag ocupado_ ties the two paths together: it is set before the reload
 * that starts an install and cleared before the one that ends it, because mostrar() reads it to
 * decide whether cards react.
 */
#include "ui_qt/tela_colecoes.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include <any>
#include <string>
#include <utility>

#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

constexpr char TAG[] = "COLECOES";

QString q(const std::string& s) { return QString::fromStdString(s); }

// A brand's name on its card: the maker's own, except the brand of the other consoles, which
// is a word of the player's language.
QString nome_na_lingua(const std::string& id, const std::string& nome) {
    return id == "outros" ? tx("brand.outros") : q(nome);
}

// Looks the id up in the core's table so that messages show the same name as the card; an id the
// table lacks is returned unchanged.
QString nome_da_marca(const QString& marca) {
    const std::string id = marca.toStdString();
    for (const auto& m : coletaneas::MARCAS)
        if (id == m.id) return nome_na_lingua(id, m.nome);
    return marca;
}

// The consoles a collection brings, in the player's language ("e PSP", "jogos de PC"); the
// core's list for a brand the table does not know.
QString consoles_na_lingua(const std::string& id, const std::string& consoles) {
    // A text equal to its own key counts as untranslated: for an id "x" the key is
    // "colecoes.consoles_x", and getting that same string back selects the core's list.
    const std::string chave = "colecoes.consoles_" + id;
    const QString t = tx(chave.c_str());
    return t == QString::fromStdString(chave) ? q(consoles) : t;
}

}  // namespace

// Replaceable at run time and may be left empty: fim() tests it before calling.
std::function<void(QWidget*, const QString&, const QString&)> TelaColecoes::caixa_critica =
    [](QWidget* pai, const QString& titulo, const QString& texto) {
        QMessageBox caixa(QMessageBox::Critical, titulo, texto, QMessageBox::Ok, pai);
        caixa.setTextFormat(Qt::PlainText);  // the error may carry a server's text
        caixa.exec();
    };

TelaColecoes::TelaColecoes()
    : Pagina(tx("colecoes.colecoes"),
             tx("colecoes.cada_colecao_traz_capas")) {
    com_video = new QCheckBox(tx("colecoes.incluir_videos_jogos"));
    resumo = apoio(QString());
    resumo->setWordWrap(false);
    raiz->addWidget(linha({com_video, nullptr, resumo}));
    raiz->addSpacing(4);

    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("linha"));
    auto* coluna = new QVBoxLayout(conteudo);
    coluna->setContentsMargins(0, 0, 8, 0);
    coluna->setSpacing(0);
    grade = new Grade(300, 14, 3);
    coluna->addWidget(grade);
    coluna->addStretch(1);
    raiz->addWidget(rolagem(conteudo), 1);

    status = apoio(QString());
    raiz->addWidget(status);
    barra = barra_progresso();
    barra->hide();
    raiz->addWidget(barra);

    connect(com_video, &QCheckBox::toggled, this, [this](bool) { recarregar(); });
    recarregar();
}

// Defined here because the header only forward-declares Tarefa, and destroying the unique_ptr
// members needs the complete type.
TelaColecoes::~TelaColecoes() = default;

void TelaColecoes::ao_entrar() {
    if (!ocupado_) recarregar();
}

void TelaColecoes::recarregar() {
    const bool video = com_video->isChecked();
    // Each reading carries its own number; with readings 4 and 5 started, pedido_ is 5 and an
    // answer from 4 is dropped.
    const std::uint64_t pedido = ++pedido_;
    // Dropping the previous reading's task discards its answer: only the newest is shown.
    if (leitura_) leitura_.release()->deleteLater();
    leitura_ = std::make_unique<Tarefa>();
    Tarefa* t = leitura_.get();
    connect(t, &Tarefa::terminou, this, [this, t, pedido, video](const std::any& r, const std::exception_ptr& erro) {
        // A replaced task can still answer before its deferred deletion, so leitura_ is released
        // only if it still holds this task. deleteLater() is used because the task is the sender
        // of the signal being handled.
        if (leitura_.get() == t) leitura_.release()->deleteLater();
        if (pedido != pedido_) return;
        std::vector<coletaneas::EstadoDaColecao> estados;
        if (erro) {
            paths::log(TAG, "estado das coleções ilegível: " + mensagem_erro(erro).toStdString());
        } else if (const auto* e = std::any_cast<std::vector<coletaneas::EstadoDaColecao>>(&r)) {
            estados = *e;
        }
        mostrar(std::move(estados), video);
    });
    t->rodar([]() -> std::vector<coletaneas::EstadoDaColecao> { return coletaneas::estado(); });
}

void TelaColecoes::mostrar(std::vector<coletaneas::EstadoDaColecao> estados, bool video) {
    estados_ = std::move(estados);
    // Without the server configuration nothing can be installed: no sizes, no install
    // buttons, and the status line says what is missing.
    const QString falta = falta_configuracao();
    QList<QWidget*> cartoes;
    int faltam = 0;
    std::int64_t total = 0;
    for (const auto& e : estados_) {
        // The video flag is the one captured when the reading started, so the sizes match that
        // request.
        const std::int64_t bytes = video ? e.bytes_com : e.bytes_sem;
        auto* c = new CartaoColecao(q(e.id), nome_na_lingua(e.id, e.nome), consoles_na_lingua(e.id, e.consoles).replace(QStringLiteral(", "), QStringLiteral("  •  ")),
                                    q(coletaneas::fmt_tamanho(bytes)), e.instalada);
        if (!falta.isEmpty()) c->definir_indisponivel(tx("colecoes.sem_servidor_configurado"));
        else if (!ocupado_) connect(c, &CartaoColecao::instalar, this, [this](const QString& marca) { instalar(marca); });
        cartoes.append(c);
        // Only missing collections count: with sizes 100, 250 and 400 and the last one installed,
        // the summary gets 2 collections and a total of 350.
        if (!e.instalada) {
            ++faltam;
            total += bytes;
        }
    }
    grade->definir(cartoes);
    resumo->setText(!falta.isEmpty() ? tx("colecoes.sem_servidor_nada_instalar")
                    : faltam > 0     ? txn("colecoes.disponiveis", faltam, {{"tamanho", coletaneas::fmt_tamanho(total)}})
                                     : tx("colecoes.todas_colecoes_instaladas"));
    // The property remembers whether the previous reading found the configuration missing. The
    // line is cleared only when that changes to present, so the result written by fim() survives
    // the reload that follows it.
    if (!falta.isEmpty() && !ocupado_) {
        tom(status, QStringLiteral("aviso"));
        status->setText(falta);
    } else if (falta.isEmpty() && status->property("sem_servidor").toBool()) {
        status->clear();
    }
    status->setProperty("sem_servidor", !falta.isEmpty());
    emit recarregada();
}

void TelaColecoes::instalar(const QString& marca) {
    if (ocupado_) return;
    // Set before recarregar(), so that cards built during the install are left unconnected too.
    ocupado_ = true;
    // The cards on show stop reacting at once; the reload below replaces them.
    for (QWidget* w : grade->itens())
        if (auto* c = qobject_cast<CartaoColecao*>(w)) disconnect(c, &CartaoColecao::instalar, this, nullptr);
    barra->setValue(0);
    barra->show();
    recarregar();

    tarefa_ = std::make_unique<Tarefa>();
    connect(tarefa_.get(), &Tarefa::progresso, this,
            [this](const QString& texto, double fracao) { andamento(texto, fracao); });
    connect(tarefa_.get(), &Tarefa::terminou, this,
            [this, marca](const std::any&, const std::exception_ptr& erro) { fim(marca, erro); });
    // The id, the variant and the reporter are captured by value, so the worker reads neither the
    // page nor its check box.
    tarefa_->rodar([id = marca.toStdString(), video = com_video->isChecked(), relatar = tarefa_->relator()] {
        coletaneas::instalar(id, video, relatar);
    });
}

void TelaColecoes::andamento(const QString& texto, double fracao) {
    tom(status, QStringLiteral("suave"));
    status->setText(texto);
    // The fraction becomes a truncated percentage: 0.425 gives 42.
    barra->setValue(static_cast<int>(fracao * 100.0));
}

void TelaColecoes::fim(const QString& marca, const std::exception_ptr& erro) {
    if (tarefa_) tarefa_.release()->deleteLater();
    // Cleared before the final reload, otherwise the rebuilt cards would stay unconnected.
    ocupado_ = false;
    barra->hide();
    const QString nome = nome_da_marca(marca);
    if (erro) {
        const QString texto = mensagem_erro(erro);
        tom(status, QStringLiteral("erro"));
        // The status line gets at most the first 200 of the error text, the log gets it on a
        // single line and the box gets it whole.
        status->setText(tx("colecoes.falhou", {{"erro", texto::primeiros(texto.toStdString(), 200)}}));
        paths::log(TAG, marca.toStdString() + ": " + texto::linha_unica(texto.toStdString()));
        // An exception from the box is logged here so that the reload below still runs.
        try {
            if (caixa_critica)
                caixa_critica(this, QStringLiteral("TAVIX"),
                              tx("colecoes.nao_deu", {{"nome", nome.toStdString()}, {"erro", texto.toStdString()}}));
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("caixa de erro: ") + e.what());
        }
    } else {
        tom(status, QStringLiteral("ok"));
        status->setText(tx("colecoes.instalada", {{"nome", nome.toStdString()}}));
    }
    recarregar();
}

}  // namespace tavix::ui
