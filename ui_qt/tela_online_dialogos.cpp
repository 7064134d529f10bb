/*
 * Provides the online page's dialogs, the notices stacked in a window's lower right corner, and
 * the wiring from the controller's signals to both. A dialog builds a protocol message, hands its
 * fields to the controller and closes. Notices share state kept at file level: the open ones,
 * oldest first, a short batch of ordinary texts, and a queue of essential ones waiting for a
 * place. A full window drops ordinary notices first, and closing a notice lets the queue move on.
 * That state has no lock and belongs to the GUI thread.
 */
#include "ui_qt/tela_online_dialogos.hpp"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <string>
#include <utility>

#include "tavix_core/protocolo_online.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace po = protocolo_online;
using Json = nlohmann::ordered_json;

namespace {

// A protocol message's fields, without its type.
Json campos(Json mensagem) {
    // The controller takes the type as an argument of its own, so the one inside the message is
    // removed. The parameter is a copy, and the caller's object keeps its "t".
    mensagem.erase("t");
    return mensagem;
}

// Every text this file shows from a record is the room service's.
QString q(const std::string& s) { return de_fora(s); }

// The page is changed by method name through Qt's meta-object system, so the window must have an
// invokable `mostrar(QString)`. A null window is ignored.
void mostrar_pagina_online(QWidget* janela) {
    if (janela) QMetaObject::invokeMethod(janela, "mostrar", Q_ARG(QString, QStringLiteral("online")));
}

}  // namespace

// ---------------------------------------------------------------- DialogoCodigo

DialogoCodigo::DialogoCodigo(QWidget* pai, ControleOnline* controle) : Sobreposicao(pai, 420), controle_(controle) {
    cabecalho(tx("online.jogar_online"), tx("online.entrar_com_codigo"), tx("online.peca_o_codigo"));
    QVBoxLayout* c = corpo();
    campo = new QLineEdit;
    // At most 6 characters of code; white space around a pasted code is allowed and trimmed
    // when joining, so " k7q2rb" is not cut to " k7q2r".
    campo->setMaxLength(6 + 10);
    connect(campo, &QLineEdit::textChanged, this, [this](const QString& t) {
        const QString codigo = t.trimmed();
        // " k7q2rb" trims to 6 characters and stays as pasted, while "k7q2rbx" is cut to "k7q2rb".
        // The setText call runs this handler once more, now with 6 characters, and it stops there.
        if (codigo.size() > 6) campo->setText(codigo.left(6));
    });
    campo->setPlaceholderText(tx("online.codigo_exemplo"));
    campo->setAccessibleName(tx("online.codigo_da_sala"));
    campo->setObjectName(QStringLiteral("codigoSala"));
    c->addWidget(campo);
    connect(campo, &QLineEdit::returnPressed, this, [this] { entrar(); });
    OpcoesBotao primario;
    primario.primario = true;
    primario.ao_clicar = [this] { entrar(); };
    botao_entrar = botao(tx("online.entrar_na_sala"), primario);
    OpcoesBotao cancelar;
    cancelar.ao_clicar = [this] { fechar(); };
    rodape({botao(tx("online.cancelar"), cancelar), botao_entrar});
    // The field is the timer's context, so Qt drops the call if the field is destroyed within the
    // 250 ms.
    QTimer::singleShot(250, campo, [c = QPointer<QLineEdit>(campo)] {
        if (c) c->setFocus(Qt::OtherFocusReason);
    });
}

void DialogoCodigo::entrar() {
    const QString codigo = campo->text().trimmed().toUpper();
    // A code of another length does nothing and leaves the dialog open for more typing.
    if (codigo.size() != 6 || !controle_) return;
    // When the message does not go out, the dialog stays open with the code still in the field.
    if (!controle_->enviar("entrar_sala", campos(po::entrar_sala_por_codigo(codigo.toStdString())))) return;
    mostrar_pagina_online(window());
    fechar();
}

// ---------------------------------------------------------------- DialogoCriarSala

DialogoCriarSala::DialogoCriarSala(QWidget* pai, ControleOnline* controle,
                                   const std::optional<online::JogoOnline>& jogo)
    : Sobreposicao(pai, 620), controle_(controle) {
    cabecalho(tx("online.jogar_online"), tx("online.criar_sala"), tx("online.criar_sala_explicacao"));
    QVBoxLayout* c = corpo();
    busca = campo_busca(tx("online.procurar_jogo"));
    c->addWidget(busca);

    lista = new QListWidget;
    lista->setMinimumHeight(260);
    lista->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lista->setTextElideMode(Qt::ElideRight);
    lista->setWordWrap(false);
    // Lets Qt measure one row and reuse its height, which holds because rows neither wrap nor
    // differ in font.
    lista->setUniformItemSizes(true);
    c->addWidget(lista);

    publica = new Interruptor(tx("online.sala_publica_lista"), true);
    vagas = new QComboBox;
    // The number of seats is the item's data, and `criar` reads that, so the label can be in any
    // language. The first item, 2, is the initial choice.
    for (int n : {2, 3, 4}) vagas->addItem(tx("online.n_jogadores", {{"n", n}}), n);
    vagas->setAccessibleName(tx("online.vagas"));
    c->addWidget(linha({publica, nullptr, vagas}));
    espectadores = new Interruptor(tx("online.permitir_que_assistam"), true);
    c->addWidget(espectadores);
    info = apoio(QString());
    info->setWordWrap(true);
    c->addWidget(info);

    OpcoesBotao cancelar;
    cancelar.ao_clicar = [this] { fechar(); };
    OpcoesBotao primario;
    primario.primario = true;
    primario.ao_clicar = [this] { criar(); };
    botao_criar = botao(tx("online.criar_sala"), primario);
    rodape({botao(tx("online.cancelar"), cancelar), botao_criar});

    temporizador.setSingleShot(true);
    temporizador.setInterval(PAUSA_BUSCA_MS);
    connect(&temporizador, &QTimer::timeout, this, [this] { filtrar(); });

    // The base entries: installed first, then recommended games not installed here.
    std::vector<online::JogoOnline> instalados;
    std::vector<online::JogoOnline> recomendados;
    // Each list has a try of its own, so a failure in one still leaves the other to choose from.
    try {
        instalados = online::jogos_instalados();
    } catch (const std::exception& e) {
        online::log(std::string("jogos instalados: ") + e.what());
    }
    try {
        recomendados = online::recomendados();
    } catch (const std::exception& e) {
        online::log(std::string("recomendados: ") + e.what());
    }
    // A game is identified by its system and file together, here and in `filtrar`; the name alone
    // does not decide.
    std::set<std::pair<std::string, std::string>> vistos;
    for (auto& j : instalados) {
        // The key is copied before the entry is moved into `base`.
        vistos.insert({j.sistema, j.arquivo});
        base.emplace_back(std::move(j), true);
    }
    // An entry goes in only when its key is new, so a recommended game that is already installed
    // keeps its installed entry.
    for (auto& j : recomendados)
        if (vistos.insert({j.sistema, j.arquivo}).second) base.emplace_back(std::move(j), false);

    // With an empty search this lists the whole base and fills `listados_`, which the loop below
    // searches.
    filtrar();
    // If the requested game is not listed, the first row, selected by `filtrar`, stays.
    if (jogo) {
        for (int i = 0; i < static_cast<int>(listados_.size()); ++i)
            if (listados_[i].first.sistema == jogo->sistema && listados_[i].first.arquivo == jogo->arquivo) {
                lista->setCurrentRow(i);
                break;
            }
    }
    // The row signal is not connected yet, so the button and the text are brought up to date by
    // hand.
    escolher();

    // Starting a running timer restarts it, so the list is filtered once, after the typing pauses.
    connect(busca, &QLineEdit::textChanged, this, [this] { temporizador.start(); });
    connect(lista, &QListWidget::currentRowChanged, this, [this] { escolher(); });
}

// Row i of the widget is `listados_[i]`. No selection (-1) or a row past the end gives nothing;
// otherwise the caller gets a copy, which a later filtering does not touch.
std::optional<std::pair<online::JogoOnline, bool>> DialogoCriarSala::entrada(int linha_) const {
    if (linha_ < 0 || linha_ >= static_cast<int>(listados_.size())) return std::nullopt;
    return listados_[static_cast<std::size_t>(linha_)];
}

// Collects the base games whose name contains the term, adds search results, then drops repeated
// keys while filling the rows. Base games come first, so for a game found in both places the base
// entry and its installed flag win.
void DialogoCriarSala::filtrar() {
    const QString termo = busca->text().trimmed().toLower();
    // The rows and `listados_` are out of step until the loop ends, so row changes are not
    // reported meanwhile; `escolher` is called at the end instead.
    const QSignalBlocker bloqueio(lista);
    lista->clear();
    listados_.clear();

    std::vector<std::pair<online::JogoOnline, bool>> candidatos;
    for (const auto& e : base)
        if (termo.isEmpty() || q(e.first.nome).toLower().contains(termo)) candidatos.push_back(e);
    // A single letter filters only the base; the wider search starts at two characters.
    if (termo.size() >= 2)
        for (auto& j : online::buscar(termo.toStdString())) {
            const bool inst = j.instalado;
            candidatos.emplace_back(std::move(j), inst);
        }

    std::set<std::pair<std::string, std::string>> listados;
    for (auto& [jogo, instalado] : candidatos) {
        if (!listados.insert({jogo.sistema, jogo.arquivo}).second) continue;
        QString texto = QString::fromUtf8(instalado ? "▶" : "⬇") + QStringLiteral("   ") + q(jogo.nome) +
                        QStringLiteral("   ·   ") + bonito(q(jogo.sistema));
        if (jogo.sistema == "psx") texto += QStringLiteral("   ") + tx("online.beta");
        if (!instalado) texto += QStringLiteral("   ") + tx("online.precisa_baixar");
        auto* item = new QListWidgetItem(texto);
        // Qt guesses whether a tool tip is rich text. Converting the file name first keeps
        // characters such as "<" from being read as markup.
        item->setToolTip(Qt::convertFromPlainText(q(jogo.arquivo), Qt::WhiteSpaceNormal));
        lista->addItem(item);
        // Added in the same pass as the row, to keep both lists aligned. The game is moved only
        // now, after the label and the tool tip have read it.
        listados_.emplace_back(std::move(jogo), instalado);
    }

    // With no rows, `escolher` returns before it writes to `info`, so the text set here remains.
    if (!termo.isEmpty() && listados_.empty())
        info->setText(tx("online.nenhum_jogo_online"));
    else if (base.empty() && termo.isEmpty())
        info->setText(tx("online.sem_jogos_online"));
    // Clearing the list lost the selection, so a new filtering starts again at its first row.
    if (!listados_.empty() && lista->currentRow() < 0) lista->setCurrentRow(0);
    escolher();
}

// Matches the button and the explanation to the selected row: create for an installed game,
// download and create for another, and a disabled button when there is no row.
void DialogoCriarSala::escolher() {
    const auto e = entrada(lista->currentRow());
    if (!e) {
        botao_criar->setEnabled(false);
        return;
    }
    botao_criar->setEnabled(true);
    QString linha_info;
    if (e->second) {
        botao_criar->setText(tx("online.criar_sala"));
        aplicar_icone(botao_criar, QString(), QStringLiteral("primario"));
    } else {
        definir_texto(botao_criar, tx("online.baixar_e_criar"));
        linha_info = tx("online.baixar_e_criar_explicacao");
    }
    if (e->first.sistema == "psx")
        linha_info = tx("online.ps1_em_teste") + QLatin1Char(' ') + linha_info;
    // An installed "psx" game has no download text after its note, which would leave a trailing
    // space. For other installed games the result is empty and clears the previous text.
    info->setText(linha_info.trimmed());
}

void DialogoCriarSala::criar() {
    const auto e = entrada(lista->currentRow());
    if (!e || !controle_) return;
    const online::JogoOnline& jogo = e->first;
    const Json mensagem = po::criar_sala(jogo.para_sala(), jogo.core, online::versao(jogo.core), publica->isChecked(),
                                         vagas->currentData().toInt(), espectadores->isChecked());
    // For a game not installed, the room's fields go along with the download request, so this
    // dialog need not stay open to supply them.
    if (!e->second)
        controle_->baixar(jogo, campos(mensagem));
    else
        controle_->enviar("criar_sala", campos(mensagem));
    fechar();
}

// ---------------------------------------------------------------- DialogoResultado

std::function<double()> DialogoResultado::relogio;

// Time in seconds, from `relogio` when one is set. The steady clock is used otherwise, so a change
// of the system's time does not stretch or shorten the guards; only differences between two calls
// mean something.
double DialogoResultado::agora() {
    if (relogio) return relogio();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Offers one button per player in the match record, then the draw and the skip. The opening time
// is taken in the initializer list, since both guards count from it.
DialogoResultado::DialogoResultado(QWidget* pai, ControleOnline* controle, const Json& partida)
    : Sobreposicao(pai, 480), controle_(controle), partida_(partida), criado_em_(agora()) {
    // A missing name, or one that is not text, leaves this empty, and the heading asks who won
    // instead.
    std::string jogo;
    if (partida.is_object())
        if (auto it = partida.find("jogo"); it != partida.end() && it->is_string()) jogo = it->get<std::string>();
    cabecalho(tx("online.partida_encerrada"), jogo.empty() ? tx("online.quem_ganhou") : q(jogo),
              tx("online.resultado_explicacao"));
    QVBoxLayout* c = corpo();
    c->setSpacing(8);
    // 0 means that the player's own profile is not known.
    const std::int64_t eu = controle && controle->eu ? po::ler_perfil(*controle->eu).lic : 0;
    if (partida.is_object())
        if (auto it = partida.find("jogadores"); it != partida.end() && it->is_array())
            for (const Json& j : *it) {
                const po::Membro m = po::ler_membro(j);
                // Without the test for 0, a member whose number is 0 would be taken for the player
                // whenever the own profile is unknown.
                const bool proprio = eu != 0 && m.lic == eu;
                OpcoesBotao o;
                o.primario = proprio;
                o.ao_clicar = [this, lic = m.lic] { votar(lic); };
                QPushButton* b = botao(QString(), o);
                const QString glifo = avatar(m.avatar);
                // In a button's text Qt reads "&" as a shortcut mark, so the outside name goes
                // through `sem_atalho`; the text is set here rather than passed to `botao`.
                b->setText(glifo + QStringLiteral("  ") +
                           (proprio ? tx("online.eu_ganhei")
                                    : tx("online.ganhou", {{"apelido", sem_atalho(q(m.apelido_mostrado())).toStdString()}})));
                c->addWidget(b);
                botoes_jogadores.push_back(b);
            }
    OpcoesBotao empate;
    // A draw is sent as winner 0.
    empate.ao_clicar = [this] { votar(0); };
    botao_empate = botao(tx("online.empate"), empate);
    c->addWidget(botao_empate);
    OpcoesBotao pular;
    pular.ao_clicar = [this] { fechar(); };
    botao_pular = botao(tx("online.nao_sei_pular"), pular);
    rodape({botao_pular});
}

bool DialogoResultado::ao_botao_controle(const QString& botao_) {
    // Early presses are swallowed and not passed on, so a button still being pressed from the
    // match that just ended cannot pick a winner.
    if (agora() - criado_em_ < GUARDA_CONTROLE_S) return true;
    // Start is swallowed at any time and never reaches the base class.
    if (botao_ == u"start") return true;
    return Sobreposicao::ao_botao_controle(botao_);
}

void DialogoResultado::votar(std::int64_t vencedor) {
    // An early click is ignored and the dialog stays open, so the player can still vote.
    if (agora() - criado_em_ < GUARDA_CLIQUE_S) return;
    // The id is passed on as it came, whatever its type, and is null when the match has none. The
    // test comes first because operator[] on a mutable object would add the key.
    const Json id = partida_.is_object() && partida_.contains("id") ? partida_["id"] : Json();
    if (controle_) controle_->enviar("resultado", campos(po::resultado(id, vencedor)));
    fechar();
}

// ---------------------------------------------------------------- DialogoDenuncia

const std::vector<const char*>& DialogoDenuncia::MOTIVOS() {
    // These are text keys, in the order the combo shows them; the texts are looked up when the
    // dialog is built.
    static const std::vector<const char*> m{"online.motivo_ofensa", "online.motivo_apelido", "online.motivo_trapaca",
                                            "online.motivo_resultado_falso", "online.motivo_outro"};
    return m;
}

DialogoDenuncia::DialogoDenuncia(QWidget* pai, ControleOnline* controle, const Json& membro)
    : Sobreposicao(pai, 460), controle_(controle) {
    // A value that is not an object is read as an empty member, so the dialog still opens.
    const po::Membro m = po::ler_membro(membro.is_object() ? membro : Json::object());
    lic_ = m.lic;
    cabecalho(tx("online.denunciar"), q(m.apelido_mostrado()), tx("online.equipe_analisa"));
    QVBoxLayout* c = corpo();
    motivo = new QComboBox;
    motivo->setAccessibleName(tx("online.motivo"));
    // The team reads the reason as the Portuguese text, whatever the player's language.
    for (const char* chave : MOTIVOS()) {
        const auto& linhas = i18n::detail::tabela_launcher();
        // The visible label follows the player's language and the item's data holds the
        // Portuguese. A key that is not in the table uses the label for both, so there is still a
        // text to send.
        const auto it = linhas.find(chave);
        motivo->addItem(tx(chave), it != linhas.end() ? QString::fromUtf8(it->second.pt) : tx(chave));
    }
    c->addWidget(motivo);
    detalhes = new QLineEdit;
    detalhes->setMaxLength(200);
    detalhes->setPlaceholderText(tx("online.detalhes_opcional"));
    detalhes->setAccessibleName(tx("online.detalhes_opcional"));
    c->addWidget(detalhes);
    OpcoesBotao cancelar;
    cancelar.ao_clicar = [this] { fechar(); };
    OpcoesBotao primario;
    primario.primario = true;
    primario.ao_clicar = [this] { enviar(); };
    botao_enviar = botao(tx("online.enviar_denuncia"), primario);
    rodape({botao(tx("online.cancelar"), cancelar), botao_enviar});
}

void DialogoDenuncia::enviar() {
    QString texto = motivo->currentData().toString();
    const QString extra = detalhes->text().trimmed();
    // A reason R with the details "x" is sent as "R: x"; details made only of spaces leave just
    // "R".
    if (!extra.isEmpty()) texto += QStringLiteral(": ") + extra;
    if (controle_) controle_->enviar("denunciar", campos(po::denunciar(lic_, texto.toStdString())));
    fechar();
}

// ---------------------------------------------------------------- Aviso

namespace {
// Open notices in order of creation. The cap looks for the oldest from the front and the stacking
// starts from the back, so new ones must go at the end.
std::vector<QPointer<Aviso>>& lista_de_avisos() {
    static std::vector<QPointer<Aviso>> l;
    return l;
}

// Notices asked for while a flood lasts: shown together once the batch's pause ends.
struct Pendente {
    // Becomes null when the window is destroyed, and the batch then skips the entry.
    QPointer<QWidget> janela;
    QString texto;
    QString nivel;
    double segundos;
    // How many times the text was asked for while waiting; it becomes the count on the notice.
    int vezes;
};
std::vector<Pendente>& pendentes() {
    static std::vector<Pendente> p;
    return p;
}
// True from the moment the batch's timer is set until it fires. Meanwhile new ordinary texts join
// the batch.
bool lote_marcado = false;

// Essential notices waiting for a place on their window's screen, oldest first.
struct Esperando {
    QPointer<QWidget> janela;
    QString texto;
    QString nivel;
    std::vector<Aviso::Acao> acoes;
    double segundos;
    // The first arrival, kept through each return to the queue: it decides both the place in the
    // line and the age of an offer.
    std::chrono::steady_clock::time_point chegou;
    int vezes = 1;
};
std::deque<Esperando>& fila_de_espera() {
    static std::deque<Esperando> f;
    return f;
}
// When `Aviso::mostrar` last built a notice (steady clock).
std::chrono::steady_clock::time_point ultimo_aviso{};

// Ordinary notices dropped (never shown) since the last log line: counted, and told in one
// line a second at most, so a flood of them never floods the log.
std::size_t comuns_descartados = 0;
// True while the one-second timer for the log line is running.
bool registro_marcado = false;

// The first drop starts the timer, and those that follow only add to the count. One drop followed
// by 30 more within the second gives a single line that says 31.
void descartar_comuns(std::size_t n) {
    if (n == 0) return;
    comuns_descartados += n;
    if (registro_marcado) return;
    registro_marcado = true;
    QTimer::singleShot(1000, qApp, [] {
        registro_marcado = false;
        const std::size_t k = std::exchange(comuns_descartados, 0);
        if (k > 0) online::log(std::to_string(k) + " aviso(s) comum(ns) descartado(s) sem aparecer: a tela de avisos estava cheia");
    });
}

// The notice's label: the level's sign, the text and, for a repeated notice, its count.
QString texto_do_aviso(const QString& nivel, const QString& texto, int repeticoes) {
    // A level other than "erro" and "ok" gets the globe.
    const QString sinal = nivel == u"erro" ? QStringLiteral("⚠️") : nivel == u"ok" ? QStringLiteral("✅")
                                                                                  : QStringLiteral("🌐");
    // A text made from outside names is cut: the notice stays a few lines high.
    QString r = sinal + QStringLiteral("  ") +
                (texto.size() > Aviso::TEXTO_MAXIMO ? primeiros_pontos(texto, Aviso::TEXTO_MAXIMO) + QStringLiteral("…") : texto);
    // A count of 3 adds "  (3×)". The arg() call works on this suffix alone, so a "%1" in the
    // notice's text is left as it is.
    if (repeticoes > 1) r += QStringLiteral("  (%1×)").arg(repeticoes);
    return r;
}
}  // namespace

namespace {
// Each run without a space that no line of `largura` could hold, elided to it ("…" at its
// end): a long name or code shows up to the card's edge, and the words around it stay.
QString elidir_palavras(const QString& t, const QFontMetrics& fm, int largura) {
    QString r;
    r.reserve(t.size());
    qsizetype i = 0;
    // Each turn takes one run, either all spaces or none. The character at i belongs to its own
    // run, so j moves at least one place and the loop ends.
    while (i < t.size()) {
        const bool espaco = t[i].isSpace();
        qsizetype j = i;
        while (j < t.size() && t[j].isSpace() == espaco) ++j;
        QString parte = t.mid(i, j - i);
        if (!espaco) {
            // Past what the notice shows at all, a run is measured only as far as that.
            if (parte.size() > Aviso::TEXTO_MAXIMO) parte = primeiros_pontos(parte, Aviso::TEXTO_MAXIMO);
            if (fm.horizontalAdvance(parte) > largura) parte = fm.elidedText(parte, Qt::ElideRight, largura);
        }
        r += parte;
        i = j;
    }
    return r;
}
}  // namespace

// Starts again from the stored text each time and not from the label, so elision never piles up
// and `juntar` can still compare the full text. Long words are shortened before the whole text is
// cut.
void Aviso::escrever(int repeticoes) {
    repeticoes_ = repeticoes;
    rotulo->setText(texto_do_aviso(nivel_, elidir_palavras(texto_, rotulo->fontMetrics(), LARGURA_TEXTO), repeticoes));
}

// Drops the notices already destroyed, then returns the live list itself. A caller must not close
// or create a notice while it goes on walking this list.
const std::vector<QPointer<Aviso>>& Aviso::abertos() {
    auto& l = lista_de_avisos();
    l.erase(std::remove_if(l.begin(), l.end(), [](const QPointer<Aviso>& a) { return a.isNull(); }), l.end());
    return l;
}

Aviso::Aviso(QWidget* janela, const QString& texto, const QString& nivel, const std::vector<Acao>& acoes,
             double segundos, Classe classe)
    : QFrame(janela),
      janela_(janela),
      texto_(texto),
      nivel_(nivel),
      com_acoes_(!acoes.empty()),
      acoes_(acoes),
      segundos_(segundos),
      chegou_(std::chrono::steady_clock::now()),
      classe_(classe) {
    setObjectName(nivel == u"erro" ? QStringLiteral("avisoErro") : QStringLiteral("aviso"));
    setAttribute(Qt::WA_StyledBackground);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(16, 12, 16, 12);
    v->setSpacing(10);
    rotulo = _lbl({}, {}, true);
    rotulo->setMaximumWidth(LARGURA_TEXTO);
    // At most LINHAS_MAXIMAS lines of text: the buttons stay on screen under them.
    rotulo->ensurePolished();
    // Measured after the style has been applied, so that the height fits the font the label really
    // uses.
    rotulo->setMaximumHeight(rotulo->fontMetrics().lineSpacing() * LINHAS_MAXIMAS + 4);
    escrever(1);
    v->addWidget(rotulo);
    if (!acoes.empty()) {
        auto* h = new QHBoxLayout;
        h->setSpacing(8);
        h->addStretch(1);
        for (const Acao& a : acoes) {
            OpcoesBotao o;
            o.primario = a.primario;
            QPushButton* b = botao(QString(), o);
            b->setText(sem_atalho(a.rotulo));
            // The action runs first and the notice closes after it. An empty function makes a
            // button that only closes, as the refusal of an invitation does.
            connect(b, &QPushButton::clicked, this, [this, f = a.funcao] {
                if (f) f();
                fechar();
            });
            h->addWidget(b);
        }
        v->addLayout(h);
    }
    // The width is fixed before the height is worked out, because the wrapped text's height
    // depends on it.
    setFixedWidth(400);
    ensurePolished();  // the stylesheet's font and padding count in the height
    ajustar_altura();

    temporizador.setSingleShot(true);
    connect(&temporizador, &QTimer::timeout, this, [this] { fechar(); });
    // A notice without text or window never enters the list: it is marked closed and deletes
    // itself later, so the pointer from `new` is still valid when the constructor ends.
    if (texto.isEmpty() || !janela) {
        fechado_ = true;
        hide();
        deleteLater();
        return;
    }
    auto& l = lista_de_avisos();
    // Listed before the limit is checked, so the count below includes this notice.
    l.push_back(this);
    // Past the window's limit the oldest ordinary notices leave; essential ones stay.
    for (;;) {
        // The list runs from oldest to newest, so the first ordinary notice met is the oldest.
        Aviso* comum = nullptr;
        int n = 0;
        for (const QPointer<Aviso>& a : abertos())
            if (a && a->janela_ == janela_) {
                if (!comum && a->classe_ == Classe::Comum) comum = a;
                ++n;
            }
        // With only essential notices left there is nothing to remove, and the window may go over
        // the limit.
        if (n <= MAX_NA_TELA || !comum) break;
        if (comum == this) {
            // Every other notice on screen is essential: this one gives way at once.
            descartar_comuns(1);
            // The caller still receives the object, already closed and waiting for its deletion.
            fechar();
            return;
        }
        // This takes the notice off the list, so each turn has one fewer. The window is still at
        // its limit or above it afterwards, so the waiting queue does not fill the place.
        comum->fechar();
    }
    // Placed before it is shown, so it does not appear first somewhere else.
    posicionar_todos();
    show();
    raise();
    // Seconds become milliseconds: 5 gives 5000. The time starts here, so a notice that waited in
    // the queue still gets all of it.
    temporizador.start(static_cast<int>(segundos * 1000));
}

// Takes the height the layout needs at width 400 and limits it to the window. In a window 600 high
// the room is 600 - 40 - 48 = 512, so a need of 700 becomes 512. The layout's minimum wins over a
// smaller room. The margins 40 and 48 are those of `posicionar` and must change with them.
void Aviso::ajustar_altura() {
    QLayout* v = layout();
    int altura = std::max(v->hasHeightForWidth() ? v->heightForWidth(400) : v->sizeHint().height(), v->minimumSize().height());
    // Never taller than the room between the window's top margin and its bottom one.
    if (janela_) altura = std::min(altura, std::max(v->minimumSize().height(), janela_->height() - 40 - 48));
    setFixedHeight(altura);
}

Aviso* Aviso::juntar(QWidget* janela, const QString& texto, const QString& nivel, double segundos, int vezes,
                     bool so_essencial) {
    // Only an open notice with the same window, text and level is counted up. One with buttons is
    // never joined, since its actions belong to one event.
    for (const QPointer<Aviso>& a : abertos()) {
        if (!a || a->fechado_ || a->janela_ != janela || a->com_acoes_ || a->texto_ != texto || a->nivel_ != nivel)
            continue;
        // An essential text must not merge into an ordinary notice, which could be pushed off by
        // the limit. An ordinary text may join an essential one.
        if (so_essencial && a->classe_ != Classe::Essencial) continue;
        a->repeticoes_ += vezes;
        a->escrever(a->repeticoes_);
        // The added count can wrap the text onto another line, so the height is worked out again
        // and the stack is moved.
        a->ajustar_altura();
        // Each repeat gives the notice its full time again.
        a->temporizador.start(static_cast<int>(segundos * 1000));
        posicionar_todos();
        return a;
    }
    return nullptr;
}

Aviso* Aviso::mostrar_agora(QWidget* janela, const QString& texto, const QString& nivel, double segundos, int vezes) {
    if (!janela) return nullptr;
    // Tried again here because a text from the batch may have reached the screen while it waited.
    if (Aviso* a = juntar(janela, texto, nivel, segundos, vezes)) return a;
    // Only a new notice moves the pause forward; a repeat joined to an open one does not.
    ultimo_aviso = std::chrono::steady_clock::now();
    auto* a = new Aviso(janela, texto, nivel, {}, segundos);
    // The constructor wrote a count of 1, so a batch entry asked for several times is rewritten,
    // measured and stacked again.
    if (vezes > 1) {
        a->escrever(vezes);
        a->ajustar_altura();
        posicionar_todos();
    }
    return a;
}

// Tries three ways in order: add to an equal notice on screen, show at once if the pause has
// passed, or wait in the batch. It returns null when the text only waits, so callers cannot count
// on a notice.
Aviso* Aviso::mostrar(QWidget* janela, const QString& texto, const QString& nivel, double segundos) {
    if (!janela || texto.isEmpty()) return nullptr;
    if (Aviso* a = juntar(janela, texto, nivel, segundos, 1)) return a;
    const auto agora = std::chrono::steady_clock::now();
    // While a batch is waiting, a new text joins it even if the pause has passed, so it does not
    // overtake the earlier ones.
    if (!lote_marcado && agora - ultimo_aviso >= std::chrono::milliseconds(PAUSA_LOTE_MS))
        return mostrar_agora(janela, texto, nivel, segundos, 1);
    // A flood: the notices wait for the batch, the same text counted once, and only the last
    // MAX_NA_TELA of them (the others would leave the screen as soon as they came).
    auto& p = pendentes();
    for (Pendente& x : p)
        if (x.janela == janela && x.texto == texto && x.nivel == nivel) {
            ++x.vezes;
            // The latest request decides how long the notice will stay.
            x.segundos = segundos;
            return nullptr;
        }
    p.push_back({janela, texto, nivel, segundos, 1});
    // One text over the limit drops the oldest waiting. Its repeats count as well: an entry asked
    // for 4 times adds 4 to the number logged.
    if (p.size() > static_cast<std::size_t>(MAX_NA_TELA)) {
        descartar_comuns(static_cast<std::size_t>(p.front().vezes));
        p.erase(p.begin());
    }
    if (!lote_marcado) {
        lote_marcado = true;
        // The application is the timer's context and not this window, because the batch can hold
        // texts for several windows.
        QTimer::singleShot(PAUSA_LOTE_MS, qApp, [] {
            lote_marcado = false;
            std::vector<Pendente> lote;
            // The shared list is emptied before anything is shown, so a text asked for meanwhile
            // starts a new batch and does not disturb this loop.
            lote.swap(pendentes());
            for (const Pendente& x : lote)
                if (x.janela) mostrar_agora(x.janela, x.texto, x.nivel, x.segundos, x.vezes);
        });
    }
    return nullptr;
}

Aviso* Aviso::mostrar_essencial(QWidget* janela, const QString& texto, const QString& nivel,
                               const std::vector<Acao>& acoes, double segundos) {
    if (!janela || texto.isEmpty()) return nullptr;
    // A notice with buttons is built anew each time, since joining it would lose its own actions.
    if (acoes.empty())
        if (Aviso* a = juntar(janela, texto, nivel, segundos, 1, true)) return a;
    // It shows now, whatever waits. Past the cap the oldest ordinary notice leaves (the
    // constructor sees to it); with none on screen, the oldest offer steps back into the line.
    int n = 0;
    bool comum = false;
    Aviso* oferta = nullptr;
    for (const QPointer<Aviso>& a : abertos())
        if (a && a->janela_ == janela) {
            ++n;
            comum = comum || a->classe_ == Classe::Comum;
            if (!oferta && a->classe_ == Classe::Essencial && a->com_acoes_) oferta = a;
        }
    // The count here does not include the new notice, hence >= where the constructor, which counts
    // itself, uses >. With neither an ordinary notice nor an offer to remove, the new one goes
    // over the limit.
    if (n >= MAX_NA_TELA && !comum && oferta) oferta->voltar_para_a_fila();
    return new Aviso(janela, texto, nivel, acoes, segundos, Classe::Essencial);
}

void Aviso::voltar_para_a_fila() {
    if (fechado_) return;
    auto& f = fila_de_espera();
    // In the order of arrival, so the offers that came first come back first.
    auto pos = std::find_if(f.begin(), f.end(), [this](const Esperando& e) { return e.chegou > chegou_; });
    // Saves all that is needed to build the notice again, with its full duration and not the time
    // that was left.
    f.insert(pos, Esperando{janela_, texto_, nivel_, acoes_, segundos_, chegou_, repeticoes_});
    // Not `fechar`: that would call the queue and could bring this same notice straight back.
    sair_da_tela();
}

// Entries whose window is gone are removed first, so they are not counted.
std::size_t Aviso::esperando() {
    auto& f = fila_de_espera();
    f.erase(std::remove_if(f.begin(), f.end(), [](const Esperando& e) { return e.janela.isNull(); }), f.end());
    return f.size();
}

// Shows this window's waiting notices, oldest first, until the window is full. Entries for other
// windows keep their place, and those whose window is gone are removed on the way.
void Aviso::mostrar_esperando(QWidget* janela) {
    if (!janela) return;
    auto& f = fila_de_espera();
    for (auto it = f.begin(); it != f.end();) {
        // Counted again on each turn, because a notice built in the previous one took a place.
        int n = 0;
        for (const QPointer<Aviso>& a : abertos())
            if (a && a->janela_ == janela) ++n;
        if (n >= MAX_NA_TELA) return;
        if (it->janela.isNull()) {
            it = f.erase(it);
            continue;
        }
        if (it->janela != janela) {
            ++it;
            continue;
        }
        // Taken out of the queue before the notice is built, so the same entry cannot be shown
        // twice.
        Esperando e = std::move(*it);
        it = f.erase(it);
        // An offer (a notice with buttons: an invitation) that waited twice its own time is
        // stale and leaves, told in the log. News the player must learn (a match's result)
        // never expires: it waits its turn and then shows for its whole time.
        if (!e.acoes.empty() &&
            std::chrono::steady_clock::now() - e.chegou >= std::chrono::duration<double>(2 * e.segundos)) {
            // An offer of 30 seconds is dropped once 60 seconds have passed since its first
            // arrival, and the time it already spent on screen counts too.
            online::log("aviso com botões descartado depois de esperar vez na tela: " +
                        online::trecho(e.texto.toStdString()));
            continue;
        }
        auto* a = new Aviso(janela, e.texto, e.nivel, e.acoes, e.segundos, Classe::Essencial);
        // The constructor stamped the present moment. Putting the first arrival back keeps the
        // notice's place and age if it returns to the queue.
        a->chegou_ = e.chegou;
        if (e.vezes > 1) {
            a->escrever(e.vezes);
            a->ajustar_altura();
            posicionar_todos();
        }
        // The new notice may have changed the line (none of its steps adds to it), so start over.
        it = f.begin();
    }
}

Aviso::~Aviso() {
    // Covers a notice destroyed together with its window, without being closed. The guarded
    // pointers to it are not null yet at this point, so it is found by address.
    auto& l = lista_de_avisos();
    l.erase(std::remove_if(l.begin(), l.end(), [this](const QPointer<Aviso>& a) { return a.isNull() || a == this; }),
            l.end());
}

// Leaves the list at once, although the object lives until the event loop deletes it, so the limit
// and the stacking stop counting it right away. The others are then moved to close the gap.
void Aviso::sair_da_tela() {
    fechado_ = true;
    temporizador.stop();
    auto& l = lista_de_avisos();
    l.erase(std::remove_if(l.begin(), l.end(), [this](const QPointer<Aviso>& a) { return a.isNull() || a == this; }),
            l.end());
    hide();
    deleteLater();
    posicionar_todos();
}

void Aviso::fechar() {
    // The timer, a button and the limit can each ask for the closing; only the first request has
    // an effect.
    if (fechado_) return;
    sair_da_tela();
    // A place on the screen freed: an essential notice waiting for one takes it.
    mostrar_esperando(janela_);
}

// Walks from the newest notice up to this one, adding heights. In a window 600 high the start is
// 552: a newest notice of 60 sits at 552 - 70 = 482, and an older one of 80 above it at 482 - 90 =
// 392.
void Aviso::posicionar() {
    if (!janela_) return;
    int y = janela_->height() - 48;
    const auto& l = abertos();
    for (auto it = l.rbegin(); it != l.rend(); ++it) {
        if (!*it || (*it)->janela_ != janela_) continue;
        y -= (*it)->height() + 10;
        if (*it == this) break;
    }
    // In a window 1000 wide a notice of 400 starts at 576. A tall stack stops at 40 from the top,
    // where the oldest ones overlap.
    move(janela_->width() - width() - 24, std::max(40, y));
}

void Aviso::posicionar_todos() {
    for (const QPointer<Aviso>& a : abertos())
        if (a) a->posicionar();
}

// ---------------------------------------------------------------- ligar_avisos

namespace {

// Asks the page through its interface when it has one, and otherwise through an invokable method
// of the same name. A page with neither counts as not showing a room.
bool mostrando_sala(QWidget* pagina) {
    if (!pagina) return false;
    if (auto* p = dynamic_cast<PaginaComSala*>(pagina)) return p->mostrando_sala();
    bool sim = false;
    // Looked up first, since invoking a method that does not exist makes Qt print a warning.
    if (pagina->metaObject()->indexOfMethod("mostrando_sala()") < 0) return false;
    // The call must be direct: a queued one could not bring back a result.
    QMetaObject::invokeMethod(pagina, "mostrando_sala", Qt::DirectConnection, Q_RETURN_ARG(bool, sim));
    return sim;
}

// Follows the same two routes as `mostrando_sala`; a page that has neither is left as it is.
void mostrar_aba(QWidget* pagina, const QString& aba) {
    if (!pagina) return;
    if (auto* p = dynamic_cast<PaginaComSala*>(pagina)) {
        p->mostrar_aba(aba);
        return;
    }
    if (pagina->metaObject()->indexOfMethod("mostrar_aba(QString)") >= 0)
        QMetaObject::invokeMethod(pagina, "mostrar_aba", Qt::DirectConnection, Q_ARG(QString, aba));
}

}  // namespace

// Connects the controller to one window. The window is the context of the connections, so they end
// with it, and the guarded pointers cover what runs later, such as a notice's button.
void ligar_avisos(Janela* janela, ControleOnline* controle, QWidget* pagina_) {
    if (!janela || !controle) return;
    QPointer<Janela> jan(janela);
    QPointer<QWidget> pagina(pagina_);
    QObject::connect(controle, &ControleOnline::notificar, janela,
                     [jan](const QString& nivel, const QString& texto, bool essencial) {
                         if (!jan || texto.isEmpty()) return;
                         if (essencial)
                             Aviso::mostrar_essencial(jan, texto, nivel, {}, 5);
                         else
                             Aviso::mostrar(jan, texto, nivel, 5);
                     });
    // This function stays in the controller and is not a connection, so it can be called after the
    // window is gone; the guarded pointer then makes the answer false.
    controle->vendo_sala = [jan, pagina] {
        return jan && jan->secao_atual() == QStringLiteral("online") && mostrando_sala(pagina);
    };
    QPointer<ControleOnline> ctl(controle);
    // Only the unread topic is handled here; it sets the counter on the online section.
    QObject::connect(controle, &ControleOnline::mudou, janela, [jan, ctl](const QString& topico) {
        if (topico == u"nao_lidas" && jan && ctl) jan->definir_contador(QStringLiteral("online"), ctl->nao_lidas);
    });
    QObject::connect(controle, &ControleOnline::convite, janela, [jan, ctl, pagina](const Json& mensagem) {
        if (!jan) return;
        const po::Convite c = po::ler_convite(mensagem);
        // The names are cut, so the notice's own words and its buttons always show.
        const QString de = c.de.empty() ? tx("online.um_amigo") : de_fora_cortado(c.de);
        const QString texto = tx("online.convite", {{"quem", de.toStdString()},
                                                    {"jogo", de_fora_cortado(c.jogo.nome_mostrado(), 120).toStdString()}});
        // Runs when the button is pressed, perhaps long after the signal, so the code and the core
        // are copied. The core's version is read at that moment.
        auto aceitar = [jan, ctl, pagina, codigo = c.codigo, core = c.core] {
            if (ctl) ctl->enviar("entrar_sala", campos(po::entrar_sala_por_convite(codigo, online::versao(core))));
            if (jan) jan->mostrar(QStringLiteral("online"));
            mostrar_aba(pagina, QStringLiteral("salas"));
        };
        // Refusing has an empty action: the notice closes and nothing is sent. As an offer with
        // buttons it may step back into the queue when the window is full.
        Aviso::mostrar_essencial(jan, texto, QStringLiteral("info"),
                                 {{tx("online.recusar"), {}, false}, {tx("online.entrar_na_sala"), aceitar, true}},
                                 30);
    });
    QObject::connect(controle, &ControleOnline::resultado, janela, [jan, ctl](const Json& partida) {
        if (!jan) return;
        (new DialogoResultado(jan, ctl, partida))->abrir();
    });
}

}  // namespace tavix::ui
