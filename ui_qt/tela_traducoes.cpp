/*
 * Shows a page of game translations as cards and lets the player apply or remove each one.
 * Entering the page starts a background task that reads the catalogue and the installed games and
 * sorts the translations. The cards are then built in small batches on the GUI thread, and a
 * second task fetches covers that have no local picture. A card redraws itself from the
 * translation's current situation in atualizar(), which has to run after anything that changes
 * that situation or the card's own task. Tasks report back through the signal terminou, and the
 * list is not replaced while a card is working.
 */
#include "ui_qt/tela_traducoes.hpp"

#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <cmath>
#include <exception>
#include <string>

#include "tavix_core/erro.hpp"
#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;
namespace tr = traducoes;

constexpr char TAG[] = "TRADUCOES";

QString q(const std::string& s) { return QString::fromStdString(s); }

QString cor(const char* token) { return QString::fromLatin1(token); }

// Callers log from catch blocks and from handlers of finished tasks, so a failure to write the log
// is swallowed here instead of replacing the error being reported.
void registrar(const std::string& texto) {
    try {
        paths::log(TAG, texto::linha_unica(texto));
    } catch (...) {
    }
}

// True for the three spellings of the first release, compared as text after trimming: " 1.0 "
// matches, while "1.0.1" and "1.00" do not.
bool versao_base(const std::string& versao) {
    const std::string v = texto::aparar(versao);
    return v == "1.0.0" || v == "1.0" || v == "1";
}

// Same package: the catalogue gives no identifier, so every field that tells two apart.
bool mesmo_pacote(const tr::Pacote& a, const tr::Pacote& b) {
    return a.versao_jogo == b.versao_jogo && a.arquivo == b.arquivo && a.url == b.url && a.md5 == b.md5 &&
           a.tamanho == b.tamanho && a.versao_arquivo == b.versao_arquivo;
}

std::string texto_do_registro(const std::optional<nlohmann::ordered_json>& reg, const char* chave) {
    // Each check guards the next step: a missing record, a record that is not an object, an absent
    // key and a value that is not a string all give an empty text. Without the is_string() test,
    // get() would throw on a value of another type.
    if (!reg || !reg->is_object()) return {};
    const auto it = reg->find(chave);
    if (it == reg->end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Scale that makes a picture of `tamanho` just fill the cover box at `dpr`.
QSize tamanho_para_capa(const QSize& tamanho, double dpr) {
    // The box is in logical pixels and the picture in device pixels, hence the factor. Rounding up
    // keeps a fractional ratio from leaving the picture one pixel short.
    const QSize alvo(static_cast<int>(std::ceil(CartaoTraducao::CAPA_L * dpr)),
                     static_cast<int>(std::ceil(CartaoTraducao::CAPA_A * dpr)));
    // An invalid size means "decode as it is". That covers a format that does not tell its size
    // beforehand and a picture with either side already within the box, so decoding never
    // enlarges.
    if (!tamanho.isValid() || tamanho.width() <= alvo.width() || tamanho.height() <= alvo.height()) return {};
    // The larger of the two ratios wins, so both sides cover the box: with a box of 100x150, a
    // picture of 1000x3000 becomes 100x300, and the excess height is cropped later in
    // definir_capa().
    return tamanho.scaled(alvo, Qt::KeepAspectRatioByExpanding);
}

// Shared by both ler_capa() overloads. The reduced size has to be set before read(), so that a
// large picture is not kept in memory at full resolution. A picture that cannot be decoded comes
// back as a null image, which callers test for.
QImage decodificar(QImageReader& leitor, double dpr) {
    leitor.setAutoTransform(true);
    const QSize reduzido = tamanho_para_capa(leitor.size(), dpr);
    if (reduzido.isValid()) leitor.setScaledSize(reduzido);
    QImage img;
    if (!leitor.read(&img)) return {};
    return img;
}

}  // namespace

// Sort key of the list, lowest first. An unknown code gives 4, the same value ao_entrar() uses
// when the situation cannot be read, so both kinds go to the end.
int ordem_da_situacao(const std::string& codigo) {
    if (codigo == tr::APLICADA) return 0;
    if (codigo == tr::NAO_INSTALADA) return 1;
    if (codigo == tr::JOGO_AUSENTE) return 2;
    if (codigo == tr::EM_BREVE) return 3;
    return 4;
}

namespace detail {

// Text shown in place of a missing cover: what follows the last colon, trimmed and cut to 30.
// "Saga: Part Two" gives "Part Two", a name without a colon is used whole, and a name ending in a
// colon gives an empty text.
QString capa_de_texto(const std::string& jogo) {
    const auto dois_pontos = jogo.rfind(':');
    const std::string resto = dois_pontos == std::string::npos ? jogo : jogo.substr(dois_pontos + 1);
    return q(texto::primeiros(texto::aparar(resto), 30));
}

// Gives the address in encoded form only when it is absolute, http or https, and has a host;
// otherwise nothing. Text without a scheme counts as relative and is refused, so it never becomes
// a link.
std::optional<QString> endereco_do_site(const std::string& site) {
    const QString bruto = q(texto::aparar(site));
    if (bruto.isEmpty()) return std::nullopt;
    const QUrl url(bruto, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return std::nullopt;
    const QString esquema = url.scheme().toLower();
    if (esquema != u"http" && esquema != u"https") return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url.toString(QUrl::FullyEncoded);
}

// Builds rich text, so the team name and the address are escaped before they are inserted. The
// link part is added only when endereco_do_site() accepts the site; otherwise the name stands
// alone.
QString linha_do_grupo(const std::string& equipe, const std::string& site) {
    const QString nome_equipe = equipe.empty() ? tx("traducoes.fas") : q(equipe);
    QString html = tx("traducoes.span_style_color_traducao", {{"cor_texto", cor(tokens::TEXTO_2).toStdString()},
                                                             {"cor_nome", cor(tokens::TEXTO).toStdString()},
                                                             {"nome", nome_equipe.toHtmlEscaped().toStdString()}});
    if (const auto endereco = endereco_do_site(site)) {
        // Only the visible text is shortened, by the 8 characters of the https prefix and one
        // final slash; an http prefix stays visible. The link target remains the full checked
        // address.
        QString mostrado = q(texto::aparar(site));
        if (mostrado.startsWith(QStringLiteral("https://"))) mostrado = mostrado.mid(8);
        if (mostrado.endsWith(u'/')) mostrado.chop(1);
        // The four values go into a single arg() call on purpose: it replaces all markers in one
        // pass. With chained calls, a percent sequence such as "%20" in the encoded address could
        // be taken for a marker.
        html += QStringLiteral("<span style=\"color:%1\"> — </span><a href=\"%2\" style=\"color:%3; "
                               "text-decoration:none\">%4</a>")
                    .arg(cor(tokens::TEXTO_2), endereco->toHtmlEscaped(), cor(tokens::INFO), mostrado.toHtmlEscaped());
    }
    return html;
}

// The data is set before the buffer is opened, as QBuffer requires, and the buffer is declared
// before the reader because the reader keeps a pointer to it.
QImage ler_capa(const QByteArray& bytes, double dpr) {
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader leitor(&buffer);
    return decodificar(leitor, dpr);
}

QImage ler_capa(const fs::path& arquivo, double dpr) {
    QImageReader leitor(QString::fromStdString(arquivo.string()));
    return decodificar(leitor, dpr);
}

}  // namespace detail

// ---- CartaoTraducao ----

CartaoTraducao::CartaoTraducao(TelaTraducoes* pagina, tr::Traducao traducao_, std::vector<tr::JogoInstalado> instalados_)
    : traducao(std::move(traducao_)), instalados(std::move(instalados_)), pagina_(pagina) {
    setObjectName(QStringLiteral("cartao"));
    // A custom QWidget subclass paints the background from its style sheet only with this
    // attribute set.
    setAttribute(Qt::WA_StyledBackground);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(16, 14, 16, 14);
    h->setSpacing(14);

    capa = new QLabel;
    capa->setObjectName(QStringLiteral("capaVazia"));
    capa->setTextFormat(Qt::PlainText);
    capa->setFixedSize(CAPA_L, CAPA_A);
    capa->setAlignment(Qt::AlignCenter);
    capa->setWordWrap(true);
    h->addWidget(capa, 0, Qt::AlignTop);

    auto* col = new QVBoxLayout;
    col->setSpacing(4);
    h->addLayout(col, 1);

    nome = new QLabel(q(traducao.jogo));
    nome->setObjectName(QStringLiteral("secao"));
    // The name comes from the catalogue; plain text keeps markup characters in it from being
    // interpreted.
    nome->setTextFormat(Qt::PlainText);
    nome->setWordWrap(true);
    col->addWidget(nome);
    tipo = rotulo(tx("traducoes.portugues_tipo", {{"tipo", traducao.tipo}}));
    col->addWidget(tipo);

    grupo = new QLabel(detail::linha_do_grupo(traducao.equipe, traducao.site));
    grupo->setTextFormat(Qt::RichText);
    grupo->setWordWrap(true);
    // With this off, a click emits linkActivated instead of making the label open the link itself,
    // so the handler below decides what is opened.
    grupo->setOpenExternalLinks(false);
    grupo->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    endereco_ = detail::endereco_do_site(traducao.site);
    // Only the address checked here is ever handed to the opener, whatever the label reports.
    connect(grupo, &QLabel::linkActivated, this, [this](const QString&) {
        if (!endereco_) return;
        try {
            if (!plataforma::abrir_no_sistema(endereco_->toStdString())) registrar("site não abriu: " + endereco_->toStdString());
        } catch (const std::exception& e) {
            registrar(std::string("site não abriu: ") + e.what());
        }
    });
    col->addWidget(grupo);

    creditos = apoio(q(traducao.creditos));
    creditos->setVisible(!traducao.creditos.empty());
    col->addWidget(creditos);
    // Credits carried by the record of an application; atualizar() fills this label and shows it
    // only when there is text.
    creditos_pacote = apoio(QString());
    creditos_pacote->hide();
    col->addWidget(creditos_pacote);

    status = apoio(QString());
    col->addWidget(status);

    versao = new QComboBox;
    versao->setMinimumWidth(220);
    linha_versao = linha({apoio(tx("traducoes.versao_seu_jogo")), versao, nullptr});
    col->addWidget(linha_versao);
    dica = apoio(QString());
    col->addWidget(dica);

    barra = barra_progresso();
    barra->hide();
    col->addWidget(barra);
    mensagem = apoio(QString());
    mensagem->hide();
    col->addWidget(mensagem);

    OpcoesBotao primario;
    primario.primario = true;
    btn_aplicar = botao(tx("traducoes.aplicar_traducao"), primario);
    btn_remover = botao(tx("traducoes.remover_traducao"));
    btn_cancelar = botao(tx("common.cancel"));
    btn_cancelar->hide();
    col->addWidget(linha({btn_aplicar, btn_remover, btn_cancelar, nullptr}));

    // The cover: the copy's own picture, else the local art of the console's folder.
    try {
        // Goes through the matching copies until one yields a decodable picture. For each copy its
        // own file is tried first, and the folder's art also serves when that file exists but
        // cannot be decoded.
        for (const auto& j : tr::jogos_da_traducao(traducao, instalados)) {
            QImage img;
            std::error_code ec;
            if (j.capa && fs::is_regular_file(*j.capa, ec)) img = detail::ler_capa(*j.capa, devicePixelRatioF());
            if (img.isNull()) {
                if (const auto arte = arte_do_jogo(traducao.system, j.arquivo_es))
                    img = detail::ler_capa(*arte, devicePixelRatioF());
            }
            if (!img.isNull()) {
                definir_capa(img);
                break;
            }
        }
    } catch (const std::exception& e) {
        registrar(traducao.id + ": capa local: " + e.what());
    }
    // Without a local picture the box shows text for now. The card then still counts as having no
    // cover, which is what makes buscar_capas() pick it.
    if (!tem_capa_) capa->setText(detail::capa_de_texto(traducao.jogo));

    // Runs after all the labels, the version box and the buttons exist, since it writes to them.
    // The signals are connected afterwards.
    atualizar();
    connect(versao, &QComboBox::currentIndexChanged, this, [this](int) { mostrar_dica(); });
    connect(btn_aplicar, &QPushButton::clicked, this, [this] { aplicar(); });
    connect(btn_remover, &QPushButton::clicked, this, [this] { remover(); });
    connect(btn_cancelar, &QPushButton::clicked, this, [this] { cancelar(); });
}

CartaoTraducao::~CartaoTraducao() = default;

// Scales the picture to cover the box, crops the centre and replaces any text cover. With a box of
// 100x150, a picture scaled to 100x300 loses 75 rows at the top and 75 at the bottom. A null image
// changes nothing.
void CartaoTraducao::definir_capa(const QImage& imagem) {
    if (imagem.isNull()) return;
    const double dpr = devicePixelRatioF();
    const QSize alvo(static_cast<int>(std::ceil(CAPA_L * dpr)), static_cast<int>(std::ceil(CAPA_A * dpr)));
    const QImage cheia = imagem.scaled(alvo, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QImage recorte =
        cheia.copy((cheia.width() - alvo.width()) / 2, (cheia.height() - alvo.height()) / 2, alvo.width(), alvo.height());
    // Marks the pixels as device pixels, so the label draws the picture at the box's logical size
    // instead of enlarging it on a high-density screen.
    recorte.setDevicePixelRatio(dpr);
    capa->setText(QString());
    capa->setPixmap(QPixmap::fromImage(recorte));
    tem_capa_ = true;
}

// Reads the situation again and redraws everything that depends on it: status, package credits,
// version box, hint and buttons. It refills the version box, so a choice made by the player goes
// back to the recommended package.
void CartaoTraducao::atualizar() {
    try {
        situacao = tr::situacao(traducao, instalados);
    } catch (const std::exception& e) {
        registrar(traducao.id + ": situação: " + e.what());
        // No situation gives an empty code, which matches none of the cases below: the status is
        // cleared and mostrar_dica() disables the apply button.
        situacao.reset();
    }
    const std::string codigo = situacao ? situacao->codigo : std::string();
    // An application stopped half-way: applied, to be applied again or removed.
    const bool interrompida = codigo == tr::APLICADA && situacao->registro && situacao->registro->contains("pendentes");
    if (codigo == tr::APLICADA) {
        status->setText(q(situacao->na_lingua));
        // The good tone needs both an application without a version warning in its record and one
        // that was not interrupted; either condition turns it into a warning.
        tom(status, texto_do_registro(situacao->registro, "aviso_versao").empty() && !interrompida
                        ? QStringLiteral("ok")
                        : QStringLiteral("aviso"));
    } else if (codigo == tr::NAO_INSTALADA) {
        status->setText(tx("traducoes.pronta_aplicar_seu_jogo"));
        tom(status, QStringLiteral("suave"));
    } else if (codigo == tr::JOGO_AUSENTE) {
        status->setText(tx("traducoes.instale_jogo_primeiro_depois"));
        tom(status, QStringLiteral("aviso"));
    } else if (codigo == tr::EM_BREVE) {
        status->setText(tx("traducoes.breve_esta_traducao_ainda"));
        tom(status, QStringLiteral("apoio"));
    } else {
        status->clear();
    }

    const std::string do_pacote = texto_do_registro(situacao ? situacao->registro : std::nullopt, "creditos_pacote");
    creditos_pacote->setText(q(do_pacote));
    creditos_pacote->setVisible(!do_pacote.empty());

    {
        // Clearing and refilling the box would emit currentIndexChanged and run mostrar_dica() on
        // a half-filled list. The signals are held back for this block and the hint is refreshed
        // once after it.
        const QSignalBlocker bloqueio(versao);
        versao->clear();
        const std::vector<tr::JogoInstalado> jogos = situacao ? situacao->jogos : std::vector<tr::JogoInstalado>{};
        std::optional<tr::Pacote> recomendado;
        try {
            recomendado = tr::pacote_recomendado(traducao, jogos);
        } catch (const std::exception& e) {
            registrar(traducao.id + ": pacote recomendado: " + e.what());
        }
        // Stays -1 until a package equals the recommended one, so among identical entries only the
        // first is marked. If none matches, the box keeps its first entry, which QComboBox selects
        // by itself when it is filled from empty.
        int escolhido = -1;
        for (std::size_t i = 0; i < traducao.pacotes.size(); ++i) {
            const tr::Pacote& p = traducao.pacotes[i];
            QString item = tx("traducoes.versao", {{"versao", p.versao_jogo}});
            const bool e_recomendado = escolhido < 0 && recomendado && mesmo_pacote(p, *recomendado);
            if (e_recomendado) {
                escolhido = static_cast<int>(i);
                // The "recommended" mark needs an installed copy; without one the package is still
                // preselected, only unmarked.
                if (!jogos.empty()) item += QStringLiteral("  ") + tx("traducoes.recomendada");
            }
            if (!p.disponivel()) item += QStringLiteral("  ") + tx("traducoes.em_breve");
            versao->addItem(item);
        }
        if (escolhido >= 0) versao->setCurrentIndex(escolhido);
    }
    // With a single package there is nothing to choose, so the row is hidden, but the box still
    // holds its index 0 and aplicar() reads it from there.
    linha_versao->setVisible(traducao.pacotes.size() > 1 && codigo != tr::EM_BREVE);
    mostrar_dica();

    const bool livre = !ocupado();
    btn_aplicar->setVisible(livre && codigo != tr::EM_BREVE);
    // An interrupted application offers "apply" again instead of "change version", while the
    // remove button below stays available because the code is still APLICADA.
    btn_aplicar->setText(codigo == tr::APLICADA && !interrompida ? tx("traducoes.trocar_versao")
                                                                 : tx("traducoes.aplicar_traducao"));
    btn_remover->setVisible(livre && codigo == tr::APLICADA);
    btn_cancelar->setVisible(!livre);
}

// Explains what the selected package needs and decides whether it can be applied. It relies on the
// box having the same order as traducao.pacotes, because the index is used directly on that
// vector.
void CartaoTraducao::mostrar_dica() {
    const int i = versao->currentIndex();
    if (i < 0 || static_cast<std::size_t>(i) >= traducao.pacotes.size() || !situacao ||
        situacao->codigo == tr::EM_BREVE) {
        dica->clear();
        btn_aplicar->setEnabled(false);
        return;
    }
    const tr::Pacote& p = traducao.pacotes[static_cast<std::size_t>(i)];
    const auto& jogos = situacao->jogos;
    // True only if every copy reports file version 0. The empty test is needed because all_of() is
    // true for an empty list, and a copy whose version is unknown makes the result false, since an
    // empty optional differs from 0.
    const bool sem_atualizacao = !jogos.empty() && std::all_of(jogos.begin(), jogos.end(), [](const tr::JogoInstalado& j) {
        return tr::versao_arquivo_de(j.arquivo_es) == std::optional<std::int64_t>(0);
    });
    if (!p.disponivel()) {
        dica->setText(tx("traducoes.versao_em_breve", {{"versao", p.versao_jogo}}));
        // The cases go by priority: a package not available yet, then an update that no copy has,
        // then the plain requirement. With all copies at 0, a package for "1.2.0" gives the
        // warning and one for "1.0" does not.
        tom(dica, QStringLiteral("suave"));
    } else if (sem_atualizacao && !versao_base(p.versao_jogo)) {
        dica->setText(tx("traducoes.precisa_versao_100", {{"versao", p.versao_jogo}}));
        tom(dica, QStringLiteral("aviso"));
    } else {
        dica->setText(tx("traducoes.precisa_versao", {{"versao", p.versao_jogo}}));
        tom(dica, QStringLiteral("suave"));
    }
    // The version warning does not block: an available package and at least one installed copy are
    // enough.
    btn_aplicar->setEnabled(p.disponivel() && !jogos.empty());
}

void CartaoTraducao::mostrar_mensagem(const QString& texto, const QString& tom_) {
    mensagem->setText(texto);
    tom(mensagem, tom_);
    mensagem->show();
}

void CartaoTraducao::aplicar() {
    if (ocupado()) return;
    const int i = versao->currentIndex();
    if (i < 0 || static_cast<std::size_t>(i) >= traducao.pacotes.size()) return;
    // Copied before atualizar() is called below, because that call refills the version box and may
    // select another package.
    const tr::Pacote pacote = traducao.pacotes[static_cast<std::size_t>(i)];
    cancel_ = std::make_shared<evento::Evento>();
    tarefa_ = std::make_unique<Tarefa>();
    barra->setValue(0);
    barra->show();
    mostrar_mensagem(tx("traducoes.preparando"), QStringLiteral("suave"));
    atualizar();

    connect(tarefa_.get(), &Tarefa::progresso, this, [this](const QString& texto, double fracao) {
        // Updates that were already on their way when the player cancelled are dropped.
        if (cancel_ && cancel_->is_set()) return;  // "Cancelando…" stays until the end
        mensagem->setText(texto);
        // The fraction is clamped before it becomes a percentage: 0.375 gives 37 and 1.2 gives
        // 100.
        barra->setValue(static_cast<int>(std::clamp(fracao, 0.0, 1.0) * 100.0));
    });
    connect(tarefa_.get(), &Tarefa::terminou, this,
            [this](const std::any&, const std::exception_ptr& erro) { fim(erro); });
    // The job gets its own copies of the translation, package and installed games, so it does not
    // read the card's fields from another thread. Capturing the shared pointer keeps the cancel
    // event alive, since the options hold only a raw pointer to it.
    tarefa_->rodar([t = traducao, pacote, inst = instalados, cancel = cancel_, relatar = tarefa_->relator()] {
        tr::OpcoesAplicar opcoes;
        opcoes.progresso = relatar;
        opcoes.cancel = cancel.get();
        opcoes.instalados = inst;
        tr::aplicar(t, pacote, opcoes);
    });
}

// Only asks the job to stop; the card stays as it is until fim() runs. The outcome is decided
// there, so a job that completes before noticing the request is still reported as applied.
void CartaoTraducao::cancelar() {
    if (!cancel_) return;
    cancel_->set();
    mostrar_mensagem(tx("traducoes.cancelando"), QStringLiteral("suave"));
}

void CartaoTraducao::fim(const std::exception_ptr& erro) {
    // This runs inside a signal emitted by the task itself, so the task is released from the
    // pointer and deleted later by the event loop; deleting it here would destroy the sender in
    // the middle of its signal.
    if (tarefa_) tarefa_.release()->deleteLater();
    cancel_.reset();
    barra->hide();
    if (!erro) {
        mostrar_mensagem(tx("traducoes.traducao_aplicada_abra_jogo"), QStringLiteral("ok"));
    } else {
        try {
            // Rethrown to tell the outcomes apart by type: cancelling is not an error, a
            // translation error is shown in its own words, and anything else is also logged.
            std::rethrow_exception(erro);
        } catch (const evento::Cancelamento&) {
            mostrar_mensagem(tx("traducoes.cancelado_nada_foi_alterado"), QStringLiteral("suave"));
        } catch (const tr::ErroTraducao& e) {
            mostrar_mensagem(QString::fromStdString(para_o_jogador(e)), QStringLiteral("erro"));
        } catch (...) {
            const QString texto = mensagem_erro(erro);
            registrar(traducao.id + ": " + texto.toStdString());
            mostrar_mensagem(tx("traducoes.algo_errado", {{"erro", texto.toStdString()}}), QStringLiteral("erro"));
        }
    }
    atualizar();
    // Emitted last, on success, failure and cancelling alike, so that listeners find the card
    // already refreshed.
    emit aplicacao_terminou();
}

void CartaoTraducao::remover() {
    if (ocupado()) return;
    const QString pergunta = tx("traducoes.remover_pergunta", {{"jogo", traducao.jogo}});
    // An empty caixa counts as a refusal, so nothing is removed without an explicit yes; "No" is
    // the default button.
    if (!TelaTraducoes::caixa ||
        TelaTraducoes::caixa(this, QMessageBox::Question, tx("traducoes.remover_traducao"), pergunta,
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        // Runs directly on the GUI thread, not as a task. On failure the method returns after the
        // warning, leaving the card's message and state as they were.
        tr::remover(traducao.id);
    } catch (const std::exception& e) {
        registrar(traducao.id + ": remover: " + e.what());
        TelaTraducoes::caixa(this, QMessageBox::Warning, QStringLiteral("TAVIX"),
                             tx("traducoes.nao_removeu", {{"erro", para_o_jogador(e)}}),
                             QMessageBox::Ok, QMessageBox::Ok);
        return;
    }
    mostrar_mensagem(tx("traducoes.traducao_removida"), QStringLiteral("suave"));
    atualizar();
}

// ---- TelaTraducoes ----

std::function<TelaTraducoes::Carga()> TelaTraducoes::carregar = [] {
    return Carga{tr::catalogo(), tr::jogos_instalados()};
};

std::function<QMessageBox::StandardButton(QWidget*, QMessageBox::Icon, const QString&, const QString&,
                                          QMessageBox::StandardButtons, QMessageBox::StandardButton)>
    TelaTraducoes::caixa = [](QWidget* pai, QMessageBox::Icon icone, const QString& titulo, const QString& texto,
                              QMessageBox::StandardButtons botoes, QMessageBox::StandardButton padrao) {
        QMessageBox caixa_(icone, titulo, texto, botoes, pai);
        caixa_.setTextFormat(Qt::PlainText);  // the game's name and errors are never markup
        caixa_.setDefaultButton(padrao);
        return static_cast<QMessageBox::StandardButton>(caixa_.exec());
    };

TelaTraducoes::TelaTraducoes()
    : Pagina(tx("traducoes.traducoes"),
             tx("traducoes.jogos_switch_portugues_feitos")) {
    aviso = apoio(tx("traducoes.carregando_traducoes"));
    raiz->addWidget(aviso);
    auto* conteudo = new QWidget;
    conteudo->setObjectName(QStringLiteral("linha"));
    coluna_ = new QVBoxLayout(conteudo);
    coluna_->setContentsMargins(0, 0, 8, 0);
    coluna_->setSpacing(12);
    // The stretch stays the last item of the column and keeps the cards at the top; montar_lote()
    // inserts before it.
    coluna_->addStretch(1);
    raiz->addWidget(rolagem(conteudo), 1);
}

TelaTraducoes::~TelaTraducoes() = default;

std::vector<CartaoTraducao*> TelaTraducoes::cartoes() const {
    std::vector<CartaoTraducao*> r;
    for (const auto& c : cartoes_)
        if (c) r.push_back(c.data());
    return r;
}

bool TelaTraducoes::algum_ocupado() const {
    return std::any_of(cartoes_.begin(), cartoes_.end(), [](const QPointer<CartaoTraducao>& c) { return c && c->ocupado(); });
}

// Every entry reloads the list unless a load is running or a card is working. Existing cards stay
// on screen until the new list arrives, and also if the load fails.
void TelaTraducoes::ao_entrar() {
    if (carregando() || algum_ocupado()) return;
    carga_ = std::make_unique<Tarefa>();
    connect(carga_.get(), &Tarefa::terminou, this, [this](const std::any& r, const std::exception_ptr& erro) {
        if (carga_) carga_.release()->deleteLater();
        // The pointer form of any_cast gives null instead of throwing when the task ended without
        // a Carga, so that case joins the error branch.
        const auto* carga = std::any_cast<Carga>(&r);
        if (erro || !carga) {
            registrar("catálogo de traduções: " + mensagem_erro(erro).toStdString());
            aviso->setText(tx("traducoes.nao_consegui_carregar_traducoes"));
            aviso->show();
        } else if (algum_ocupado()) {
            // A card began applying while the list loaded: it and its task stay; the next
            // entry reloads.
            if (!cartoes_.empty()) aviso->hide();
        } else {
            montar(*carga);  // emits carregada once every card is built
            return;
        }
        emit carregada();
    });
    // Copied on the GUI thread, so the task does not read the static function while it may be
    // replaced.
    auto ler = carregar;
    carga_->rodar([ler]() -> Carga {
        Carga c = ler ? ler() : Carga{};
        // Status order, then name: the statuses are read here, off the GUI thread.
        std::vector<std::pair<std::pair<int, std::string>, std::size_t>> chaves;
        for (std::size_t i = 0; i < c.traducoes.size(); ++i) {
            int ordem = 4;
            try {
                // A translation whose situation cannot be read keeps order 4 and goes last instead
                // of failing the whole load.
                ordem = ordem_da_situacao(tr::situacao(c.traducoes[i], c.instalados).codigo);
            } catch (...) {
            }
            chaves.push_back({{ordem, texto::minusculas(c.traducoes[i].jogo)}, i});
        }
        // Compares only the order and the lower-case name: an applied "Zeta" (0) comes before a
        // not installed "Alfa" (1). Equal keys keep the catalogue's order. The index travels
        // along, so each translation is moved just once, below.
        std::stable_sort(chaves.begin(), chaves.end(), [&](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<tr::Traducao> ordenadas;
        ordenadas.reserve(chaves.size());
        for (const auto& [chave, i] : chaves) ordenadas.push_back(std::move(c.traducoes[i]));
        c.traducoes = std::move(ordenadas);
        return c;
    });
}

// Replaces all the cards. The caller has checked that none is working, because a card owns its
// task. Old cards leave the layout and are hidden at once, as deleteLater() acts only when control
// returns to the event loop.
void TelaTraducoes::montar(Carga carga) {
    for (const auto& c : cartoes_) {
        if (!c) continue;
        coluna_->removeWidget(c);
        c->hide();
        c->deleteLater();
    }
    cartoes_.clear();
    pendente_ = std::move(carga);
    proximo_ = 0;
    montar_lote();
}

void TelaTraducoes::montar_lote() {
    // With no list pending there is nothing to build, so a call that arrives late does nothing.
    if (!pendente_) return;
    // Cards built per turn of the event loop, so the window keeps responding. For 20 translations
    // the calls build 8, 8 and 4, and lote_montado reports 8, 16 and 20.
    constexpr std::size_t LOTE = 8;
    auto& lista = pendente_->traducoes;
    const std::size_t fim = std::min(lista.size(), proximo_ + LOTE);
    for (; proximo_ < fim; ++proximo_) {
        auto* c = new CartaoTraducao(this, std::move(lista[proximo_]), pendente_->instalados);
        coluna_->insertWidget(coluna_->count() - 1, c);
        cartoes_.emplace_back(c);
    }
    if (proximo_ < lista.size()) {
        emit lote_montado(static_cast<int>(cartoes_.size()));
        QTimer::singleShot(0, this, [this] { montar_lote(); });
        return;
    }
    // Ends the load; the reference to the list above is invalid from here on.
    pendente_.reset();
    if (cartoes_.empty()) {
        aviso->setText(tx("traducoes.nenhuma_traducao_disponivel_enquanto"));
        aviso->show();
    } else {
        aviso->hide();
    }
    emit lote_montado(static_cast<int>(cartoes_.size()));
    buscar_capas();
    emit carregada();
}

// Fetches covers only for cards that have an address and no picture. When there are none it
// returns without starting a task, and capas_buscadas is not emitted.
void TelaTraducoes::buscar_capas() {
    if (buscando_capas()) return;
    // The two lists run in parallel: position i is the card and the address of the same cover.
    // Cards are held by QPointer because they may be destroyed while the download runs.
    std::vector<QPointer<CartaoTraducao>> alvos;
    std::vector<std::string> enderecos;
    for (const auto& c : cartoes_) {
        if (!c || c->tem_capa() || c->traducao.capa.empty()) continue;
        alvos.emplace_back(c);
        enderecos.push_back(c->traducao.capa);
    }
    if (alvos.empty()) return;
    capas_ = std::make_unique<Tarefa>();
    connect(capas_.get(), &Tarefa::terminou, this,
            [this, alvos](const std::any& r, const std::exception_ptr& erro) {
                if (capas_) capas_.release()->deleteLater();
                if (erro) registrar("capas: " + mensagem_erro(erro).toStdString());
                if (const auto* imagens = std::any_cast<std::vector<QImage>>(&r)) {
                    for (std::size_t i = 0; i < imagens->size() && i < alvos.size(); ++i) {
                        const QPointer<CartaoTraducao>& c = alvos[i];
                        if (!c || (*imagens)[i].isNull()) continue;
                        // A card replaced by a later load is no longer on the page.
                        if (std::none_of(cartoes_.begin(), cartoes_.end(),
                                         [&](const QPointer<CartaoTraducao>& x) { return x.data() == c.data(); }))
                            continue;
                        c->definir_capa((*imagens)[i]);
                    }
                }
                emit capas_buscadas();
            });
    // The pixel ratio is read here on the GUI thread. The task produces QImage objects, and
    // definir_capa() turns them into pixmaps back on the GUI thread, where QPixmap belongs.
    capas_->rodar([enderecos, dpr = devicePixelRatioF()] {
        std::vector<QImage> imagens;
        imagens.reserve(enderecos.size());
        for (const auto& url : enderecos) {
            QImage img;
            try {
                if (const auto bytes = catalogo_membros::capa(url))
                    img = detail::ler_capa(QByteArray::fromStdString(*bytes), dpr);
            } catch (...) {
            }
            // Added even when the download or decoding failed, as a null image that the handler
            // skips; leaving it out would shift the later covers to the wrong cards.
            imagens.push_back(std::move(img));
        }
        return imagens;
    });
}

}  // namespace tavix::ui
