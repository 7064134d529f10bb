/*
 * Launches a members' game and, once it has ended, settles whether a provisional one stays
 * installed. `jogar_membro` attaches a follow-up only to provisional games; that leads to
 * `depois_de_jogar`, which applies the automatic choice or opens the overlay to ask. Either way
 * the outcome is `im::manter` or `im::remover`, and then `avisar_telas` brings the interface up to
 * date. Windows are held through QPointer, since one can be destroyed while a game runs or a
 * message box is open.
 */
#include "ui_qt/manter_descartar.hpp"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <filesystem>

#include "tavix_core/erro.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/legenda_controle.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace im = instalar_membros;
namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// A missing key and a value that is not a string both give an empty string, so a malformed record
// does not raise here.
std::string campo(const im::Registro& r, const char* chave) {
    const auto it = r.find(chave);
    if (it == r.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The record's name, or the stem of its path.
std::string nome_de(const im::Registro& r) {
    std::string nome = campo(r, "name");
    if (nome.empty()) nome = fs::path(campo(r, "path")).stem().string();
    return nome;
}

// A missing or non-boolean flag counts as not provisional, so such a game is neither asked about
// nor removed after play.
bool provisorio_no_registro(const im::Registro& r) {
    const auto it = r.find("provisorio");
    return it != r.end() && it->is_boolean() && it->get<bool>();
}

// Called from catch blocks, so a failure of the log itself is swallowed instead of replacing the
// error being handled.
void log_erro(const std::string& onde, const std::exception& e) {
    try {
        paths::log("CATALOGO", onde + ": " + e.what());
    } catch (...) {
    }
}

}  // namespace

namespace manter_descartar {

// Builds the row the launcher expects from a member record. If the launchable path cannot be
// worked out, the record's own path stands in for it; "file" is only the last part of that path,
// so "jogos/a.iso" gives "a.iso".
LinhaDeJogo linha_do_registro(const im::Registro& info) {
    std::string real_path;
    try {
        real_path = im::lancavel(info).string();
    } catch (const std::exception& e) {
        log_erro("caminho do jogo de membro", e);
        real_path = campo(info, "path");
    }
    const fs::path caminho(campo(info, "path"));
    return LinhaDeJogo(db::Linha{{"system", campo(info, "system")},
                                 {"file", caminho.filename().string()},
                                 {"name", nome_de(info)},
                                 {"real_path", real_path}});
}

}  // namespace manter_descartar

// The game starts even when its record cannot be read: an empty id or a failed reading counts as
// not provisional, and then no decision follows the game.
bool jogar_membro(QWidget* pai, const std::string& jogo_id, const im::Registro& info) {
    const LinhaDeJogo linha = manter_descartar::linha_do_registro(info);
    bool provisorio = false;
    if (!jogo_id.empty()) {
        try {
            provisorio = im::provisorio(jogo_id);
        } catch (const std::exception& e) {
            log_erro("registro de membros", e);
        }
    }
    AoFechar depois;
    if (provisorio) {
        // Becomes null by itself if the window is destroyed during the game. The follow-up then
        // still applies an automatic choice, but cannot ask.
        QPointer<QWidget> janela = pai ? pai->window() : nullptr;
        const bool tinha_janela = pai != nullptr;
        depois = [janela, tinha_janela, jogo_id](const FimDoRunner& fim) {
            // Only a game that really ran and closed normally is decided: a missing emulator, a
            // refused dependency window, a failed start or a crash leave it provisional.
            if (!fim.termino.sucesso() || !fim.emulador_iniciou) return;
            if (tinha_janela && !janela) {
                depois_de_jogar(nullptr, jogo_id);
                return;
            }
            depois_de_jogar(janela.data(), jogo_id);
        };
    }
    return jogar_diretamente(pai, linha, std::nullopt, std::move(depois));
}

void depois_de_jogar(QWidget* janela_crua, const std::string& jogo_id) {
    QPointer<QWidget> janela = janela_crua;
    std::optional<im::Registro> rec;
    try {
        // The record is read again because it may have changed while the game ran. One that is
        // gone or no longer provisional ends here, so a settled game is not decided twice.
        rec = im::instalado(jogo_id);
    } catch (const std::exception& e) {
        log_erro("registro de membros", e);
        return;
    }
    if (!rec || !provisorio_no_registro(*rec)) return;

    std::optional<std::string> modo;
    try {
        // A failure here counts as no automatic choice, which leads to the question and never to a
        // silent removal.
        modo = im::decisao_automatica(campo(*rec, "system"));
    } catch (...) {
        modo.reset();
    }
    if (modo == "forever") {
        try {
            im::manter(jogo_id);
        } catch (const std::exception& e) {
            log_erro("manter jogo de membro", e);
            return;
        }
        manter_descartar::avisar_telas(janela, jogo_id);
        return;
    }
    if (modo == "temp") {
        manter_descartar::descartar(janela, jogo_id);
        return;
    }
    // Without a window there is nowhere to ask, and the game stays provisional. A minimised window
    // is restored first, because raising it would not bring it back.
    if (!janela) return;
    if (janela->isMinimized()) janela->showNormal();
    janela->raise();
    janela->activateWindow();
    auto* d = new DialogoManterDescartar(janela, jogo_id, *rec);
    d->abrir();
}

namespace manter_descartar {

// A size of zero or less means it is unknown or nothing would be freed, so the text without a
// figure is used.
QString texto_do_corpo(std::int64_t tamanho) {
    if (tamanho > 0) return tx("manter.corpo_libera", {{"tamanho", i18n::tamanho(static_cast<double>(tamanho))}});
    return tx("manter.corpo");
}

// The pages are told only after the removal succeeded. On failure the player gets a warning and
// the result is false.
bool descartar(QWidget* janela_crua, const std::string& jogo_id) {
    QPointer<QWidget> janela = janela_crua;
    try {
        im::remover(jogo_id);
    } catch (const std::exception& e) {
        log_erro("descartar jogo de membro", e);
        QMessageBox caixa(QMessageBox::Warning, QStringLiteral("TAVIX"),
                          tx("manter.nao_apagou", {{"erro", para_o_jogador(e)}}),
                          QMessageBox::Ok, janela.data());
        // The error text may hold characters such as "<", which automatic format detection could
        // take for markup.
        caixa.setTextFormat(Qt::PlainText);
        caixa.exec();
        return false;
    }
    avisar_telas(janela, jogo_id);
    return true;
}

// The two steps have separate try blocks, so a failure to forget the game in the manager does not
// stop the page from being reloaded.
void avisar_telas(QWidget* janela_crua, const std::string& jogo_id) {
    QPointer<QWidget> janela = janela_crua;
    try {
        gerenciador().esquecer(q(jogo_id));
    } catch (...) {
    }
    try {
        if (!janela) return;
        auto* j = qobject_cast<Janela*>(janela->window());
        if (!j || !j->paginas) return;
        const auto it = j->telas.find(QStringLiteral("jogos"));
        // Only a games page that is on screen is reloaded; with another page current nothing is
        // read.
        if (it == j->telas.end() || !it->second || j->paginas->currentWidget() != it->second) return;
        it->second->recarregar();
    } catch (...) {
    }
}

}  // namespace manter_descartar

// ---- the overlay ----

DialogoManterDescartar::DialogoManterDescartar(QWidget* janela, const std::string& jogo_id,
                                               const im::Registro& info)
    : Sobreposicao(janela, LARGURA), jogo_id_(jogo_id) {
    const std::string nome = nome_de(info);
    std::int64_t tamanho = 0;
    // A size that cannot be measured becomes 0, which selects the body text without a figure, and
    // the overlay still opens.
    try {
        tamanho = im::em_disco(fs::path(campo(info, "path")));
    } catch (...) {
        tamanho = 0;
    }
    cabecalho(tx("manter.jogo_encerrado"), q(nome), bonito(q(campo(info, "system"))));
    QVBoxLayout* v = corpo();
    texto_ = manter_descartar::texto_do_corpo(tamanho);
    QLabel* texto = apoio(texto_);
    texto->setWordWrap(true);
    v->addWidget(texto);
    legenda_ = new LegendaControle({{QStringLiteral("a"), tx("manter.manter")},
                                    {QStringLiteral("b"), tx("manter.descartar")}});
    v->addWidget(legenda_);
    OpcoesBotao o_descartar;
    o_descartar.ao_clicar = [this] { descartar(); };
    descartar_ = botao(tx("manter.descartar_2"), o_descartar);
    OpcoesBotao o_manter;
    o_manter.primario = true;
    o_manter.ao_clicar = [this] { manter(); };
    o_manter.icone = QStringLiteral("save");
    manter_ = botao(tx("manter.manter_2"), o_manter);
    rodape({descartar_, manter_});

    // A button still held from the game must not answer: wait for a poll with none held.
    if (NavegacaoControle* nav = NavegacaoControle::atual()) {
        armado_ = false;
        estados_ = connect(nav, &NavegacaoControle::estados, this,
                           [this](const std::vector<controles::Estado>& lista) {
                               // One held button on any controller keeps the overlay unarmed. With
                               // A still down in the first emission and nothing down in the
                               // second, the second arms it; an empty list arms it too. The
                               // connection is then dropped, so later presses cannot disarm it.
                               for (const controles::Estado& e : lista)
                                   if (!e.botoes.empty()) return;
                               armado_ = true;
                               disconnect(estados_);
                           });
    }
}

QWidget* DialogoManterDescartar::janela_pai() const { return parentWidget(); }

// While unarmed, these buttons still return true but decide nothing; the on-screen buttons do not
// depend on arming.
bool DialogoManterDescartar::ao_botao_controle(const QString& botao) {
    if (botao == u"a" || botao == u"start") {
        if (armado_) manter();
        return true;
    }
    if (botao == u"b") {
        if (armado_) descartar();
        return true;
    }
    return false;
}

// `decidido_` is shared with `descartar`, so the first choice wins and a second click or press
// does nothing. A failed keep is only logged, and the overlay closes all the same.
void DialogoManterDescartar::manter() {
    if (decidido_) return;
    decidido_ = true;
    try {
        im::manter(jogo_id_);
    } catch (const std::exception& e) {
        log_erro("manter jogo de membro", e);
    }
    manter_descartar::avisar_telas(janela_pai(), jogo_id_);
    fechar();
}

void DialogoManterDescartar::descartar() {
    if (decidido_) return;
    decidido_ = true;
    // The window and the id are copied before `fechar`, so nothing after it reads a member of a
    // dialog that may be going away. Closing first also means a failed removal shows its warning
    // after the overlay was told to close.
    QPointer<QWidget> janela = janela_pai();
    const std::string id = jogo_id_;
    fechar();
    manter_descartar::descartar(janela, id);
}

// Drops both subscriptions to the navigator, the legend's and the wait for released buttons.
// Disconnecting one that has already ended, or was never made, does nothing.
void DialogoManterDescartar::closeEvent(QCloseEvent* e) {
    if (legenda_) legenda_->desligar();
    disconnect(estados_);
    Sobreposicao::closeEvent(e);
}

}  // namespace tavix::ui
