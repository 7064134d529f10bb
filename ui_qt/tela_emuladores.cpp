/*
 * Lets the player choose the emulator, core, video option and controller handling for each
 * installed console that has something to choose. A snapshot of the stored preferences (`Dados`)
 * is read first, then turned into rows in small timed batches so the window keeps answering. Each
 * row keeps the saved values beside its combos, so pending changes are found by comparing the two.
 * An edit goes from the combo to its row and then to the page, which refreshes the warning and the
 * buttons. Preferences are written only when the save button is pressed, and the row then reads
 * back what the store holds.
 */
#include "ui_qt/tela_emuladores.hpp"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QEvent>
#include <QScrollBar>
#include <QStyleOptionComboBox>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <set>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tavix_core/video_prefs.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/theme/icones.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace fs = std::filesystem;

// Folder name used when the theme setting is missing, empty, unreadable or not a plain folder
// name.
constexpr char TEMA_PADRAO[] = "es-theme-tavix";
// Shared by the rows and the table header; changing it in one place only would put the columns out
// of line.
constexpr int MARGEM_LINHA = 16;
constexpr int ESPACO_COLUNAS = 12;

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// The value is the item's data, not its text, so translated labels never reach the preferences. A
// combo without a current item gives an empty string.
std::string valor_de(const QComboBox* cb) { return s(cb->currentData().toString()); }

// Puts the combo on the item whose value is `valor`, else on the first item.
void escolher(QComboBox* cb, const std::string& valor) {
    // An empty value stands for automatic and skips the search. `findData` returns -1 for a value
    // that is not offered, which also ends on item 0.
    const int i = valor.empty() ? -1 : cb->findData(q(valor));
    cb->setCurrentIndex(i >= 0 ? i : 0);
}

// The mark is a dynamic property meant for style sheet selectors, which Qt does not evaluate again
// by itself when the property changes.
void definir_personalizado(QComboBox* cb, bool ligado) {
    // An unset property also reads as false, so validity is checked too: the first call with false
    // still stores the property, and later equal calls skip the costly polish.
    if (cb->property("personalizado").toBool() == ligado && cb->property("personalizado").isValid()) return;
    cb->setProperty("personalizado", ligado);
    // A combo not polished yet (a row being built) takes the property at its first polish.
    if (!cb->testAttribute(Qt::WA_WState_Polished)) return;
    // Unpolish followed by polish makes the style apply its rules again with the new property
    // value; without the pair the combo would keep its old look.
    cb->style()->unpolish(cb);
    cb->style()->polish(cb);
    cb->update();
}

// A choice combo whose text ends in "…" when its column is narrow, the whole text in its
// tooltip, so a shrunken column never shows a cut word. Its popup list is made when first
// opened (40 consoles would otherwise make 160 lists).
class ComboElidido : public ComboListaTardia {
public:
    ComboElidido() {
        connect(this, &QComboBox::currentTextChanged, this, [this](const QString& t) { setToolTip(t); });
    }

protected:
    // Only the option handed to the style is shortened. The item's text stays whole, so
    // `currentText` and the searches by data are unaffected.
    void initStyleOption(QStyleOptionComboBox* o) const override {
        QComboBox::initStyleOption(o);
        const QRect campo = style()->subControlRect(QStyle::CC_ComboBox, o, QStyle::SC_ComboBoxEditField, this);
        // An icon takes its width plus 4 px from the text: a field 100 px wide with a 16 px icon
        // leaves 80 px for the words.
        const int icone = o->currentIcon.isNull() ? 0 : o->iconSize.width() + 4;
        o->currentText = fontMetrics().elidedText(o->currentText, Qt::ElideRight, std::max(0, campo.width() - icone));
    }
};

// The combo starts at the widest column; `ajustar_colunas` and `construir_aos_poucos` narrow it
// when the window asks for it. It has no parent until a layout takes it.
QComboBox* novo_combo() {
    auto* cb = new ComboElidido;
    cb->setFixedWidth(TelaEmuladores::COL_EMU);
    return cb;
}

// The canvas twice the logo box, the picture fitted inside at the left edge, centred vertically.
std::optional<QPixmap> desenhar_logo(const fs::path& arquivo) {
    // Twice the box in pixels, paired with the device pixel ratio of 2 set at the end, so the logo
    // takes LOGO_W x LOGO_H on screen and stays sharp on dense displays.
    const QSize tela(TelaEmuladores::LOGO_W * 2, TelaEmuladores::LOGO_H * 2);
    const QString nome = QString::fromStdString(arquivo.string());
    QImage quadro(tela, QImage::Format_ARGB32_Premultiplied);
    quadro.fill(Qt::transparent);
    // A vector logo is rendered straight at its final size, so it is never enlarged from a smaller
    // bitmap.
    if (arquivo.extension() == ".svg") {
        QSvgRenderer svg(nome);
        if (!svg.isValid()) return std::nullopt;
        const QSizeF original = svg.defaultSize();
        // Without a default size there are no proportions to keep, so the file counts as unusable
        // and the caller tries its next candidate.
        if (original.isEmpty()) return std::nullopt;
        // Example with a 200 x 80 canvas: a 400 x 80 drawing becomes 200 x 40 and starts at y =
        // (80 - 40) / 2 = 20; a 100 x 100 one becomes 80 x 80 at y = 0.
        const QSizeF cabe = original.scaled(QSizeF(tela), Qt::KeepAspectRatio);
        QPainter p(&quadro);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&p, QRectF(0, (tela.height() - cabe.height()) / 2.0, cabe.width(), cabe.height()));
    } else {
        QImageReader leitor(nome);
        // Applies the orientation stored in the picture. `size()` still reports the size before
        // that rotation, which is one reason the result is measured again after reading.
        leitor.setAutoTransform(true);
        const QSize original = leitor.size();
        // Asking for the scaled size before reading avoids holding a huge picture at full size.
        // The minimum of 1 x 1 protects very thin pictures, whose short side could round to 0.
        // Formats that cannot tell their size beforehand are read whole.
        if (original.isValid() && !original.isEmpty())
            leitor.setScaledSize(original.scaled(tela, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
        QImage imagem = leitor.read();
        if (imagem.isNull() || imagem.size().isEmpty()) return std::nullopt;
        // Scales again when the picture overflows the canvas or touches neither limit. On a 200 x
        // 80 canvas, 200 x 40 is left alone, 100 x 40 grows to 200 x 80, and a rotated 80 x 200
        // shrinks to 32 x 80.
        if (imagem.width() > tela.width() || imagem.height() > tela.height() ||
            (imagem.width() != tela.width() && imagem.height() != tela.height()))
            imagem = imagem.scaled(tela, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter p(&quadro);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QPointF(0, (tela.height() - imagem.height()) / 2.0), imagem);
    }
    QPixmap pm = QPixmap::fromImage(quadro);
    pm.setDevicePixelRatio(2.0);
    return pm;
}

// An entry holding no logo records a search that failed, so a console without artwork does not go
// back to the disk for every new row.
std::map<std::string, std::optional<detail::LogoConsole>>& cache_logos() {
    static std::map<std::string, std::optional<detail::LogoConsole>> cache;
    return cache;
}
// Counts the searches that missed the cache. Clearing the cache does not reset it.
int procurados = 0;

}  // namespace

namespace detail {

// Canonical decomposition splits an accented letter into the base letter and its marks, and the
// marks are then dropped: "é" becomes "e" plus a combining accent, and only "e" is kept.
QString sem_acentos(const QString& texto) {
    const QString d = texto.normalized(QString::NormalizationForm_D);
    QString r;
    r.reserve(d.size());
    for (const QChar c : d) {
        const auto cat = c.category();
        if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing)
            continue;
        r.append(c);
    }
    return r;
}

// Both sides of a comparison must pass through here: "Média" and "media" meet only because each
// becomes "media".
QString forma_de_busca(const QString& texto) { return sem_acentos(texto.toLower()); }

// Gives the systems that deserve a row, ordered by the name the player reads. The set reduces many
// games of one system to a single entry.
std::vector<std::string> sistemas_com_escolhas() {
    std::set<std::string> instalados;
    try {
        for (const auto& j : db::installed_games()) instalados.insert(j.system);
    } catch (const std::exception& e) {
        // An unreadable game list is logged and treated as having no consoles, so the page shows
        // its empty message instead of failing.
        paths::log("EMULADORES", std::string("jogos instalados ilegíveis: ") + e.what());
        return {};
    }
    std::vector<std::pair<QString, std::string>> lista;
    for (const auto& sis : instalados) {
        const auto opcoes = emulator_prefs::opcoes_emulador(sis);
        // Two or more emulators are already a choice. With just one, the loop looks for cores,
        // video options or controller support in it; a system with no emulator never enters the
        // loop and is left out.
        bool escolhe = opcoes.size() > 1;
        for (std::size_t i = 0; !escolhe && i < opcoes.size(); ++i) {
            const std::string& e = opcoes[i];
            escolhe = !emulator_prefs::opcoes_nucleo(sis, e).empty() ||
                      !video_prefs::opcoes(sis, e).second.empty() || video_prefs::tem_controle(sis, e);
        }
        // The sort key is the displayed name in search form, so case and accents do not affect the
        // order.
        if (escolhe) lista.emplace_back(forma_de_busca(bonito(q(sis))), sis);
    }
    // Systems with equal display names keep the order of the set, which is by system code, so the
    // list comes out the same on each read.
    std::stable_sort(lista.begin(), lista.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> r;
    r.reserve(lista.size());
    for (auto& [chave, sis] : lista) r.push_back(std::move(sis));
    return r;
}

// Finds a console's logo in the configured theme and remembers the answer, including a failure. A
// logo added to the disk later is seen only after `limpar_logos`.
std::optional<LogoConsole> logo_console(const std::string& sistema) {
    auto& cache = cache_logos();
    if (const auto it = cache.find(sistema); it != cache.end()) return it->second;
    ++procurados;
    std::optional<LogoConsole> achado;
    std::string tema = TEMA_PADRAO;
    // A failure to read the setting is not worth losing the logos for: the default theme stays in
    // place.
    try {
        if (const auto t = emufix::es_get("ThemeSet"); t && !t->empty()) tema = *t;
    } catch (...) {
    }
    // The theme name comes from a file another program writes: it must stay one folder name.
    if (tema.find('/') != std::string::npos || tema == "." || tema == "..") tema = TEMA_PADRAO;
    const fs::path es = paths::EMULATIONSTATION_DIR;
    // The user's theme folder comes before the installed one, so a theme present in both is
    // searched first in the user's copy.
    for (const fs::path& base : {es / ".emulationstation" / "themes" / tema / "_inc", es / "themes" / tema / "_inc"}) {
        // The error code overloads turn a missing or unreadable folder into a plain "no" instead
        // of an exception.
        std::error_code ec;
        if (!fs::is_directory(base, ec)) continue;
        for (const fs::path& arquivo : {base / "logosClassic" / (sistema + ".svg"),
                                        base / "logosClassic" / (sistema + ".png"), base / "logos" / (sistema + ".png")}) {
            if (!fs::is_regular_file(arquivo, ec)) continue;
            // A file that exists but cannot be drawn does not end the search; the next candidate
            // in order is tried.
            if (auto pm = desenhar_logo(arquivo)) {
                achado = LogoConsole{*pm, arquivo};
                break;
            }
        }
        // The inner break leaves only the list of files; this one keeps the second folder from
        // replacing a logo already found.
        if (achado) break;
    }
    cache[sistema] = achado;
    return achado;
}

void limpar_logos() { cache_logos().clear(); }
int logos_procurados() { return procurados; }

}  // namespace detail

// ---- Linha ----

std::vector<TelaEmuladores::Dados> TelaEmuladores::ler_dados() {
    // Reads everything the rows need without making a widget, which lets `ao_entrar` compare the
    // snapshot with the one on screen before deciding to rebuild.
    std::vector<Dados> r;
    for (const std::string& sis : detail::sistemas_com_escolhas()) {
        Dados d;
        d.sistema = sis;
        d.opcoes = emulator_prefs::opcoes_emulador(sis);
        d.recomendado = emulator_prefs::recomendado(sis);
        d.emu_salvo = emulator_prefs::get_emulador(sis);
        d.nucleo_salvo = emulator_prefs::get_nucleo(sis);
        // Unreadable video or controller preferences leave those fields on automatic; the console
        // still gets its row.
        try {
            // Video choices are stored per system and emulator, so the saved emulator is first
            // resolved to the one really in effect.
            d.video_salvo = video_prefs::get_video(sis, emulator_prefs::emulador_efetivo(sis, d.emu_salvo));
            // "1" is the data of the second item in the controller combo, so the saved value can
            // be selected and compared directly.
            d.ctrl_salvo = seeder_controles::controle_manual(sis) ? "1" : "";
        } catch (const std::exception& e) {
            paths::log("EMULADORES", sis + ": escolhas ilegíveis: " + e.what());
        }
        r.push_back(std::move(d));
    }
    return r;
}

TelaEmuladores::Linha::Linha(const Dados& dados, TelaEmuladores* pagina)
    : sistema(dados.sistema),
      opcoes(dados.opcoes),
      emu_salvo(dados.emu_salvo),
      nucleo_salvo(dados.nucleo_salvo),
      video_salvo(dados.video_salvo),
      ctrl_salvo(dados.ctrl_salvo),
      recomendado(dados.recomendado),
      pagina_(pagina) {
    setObjectName(QStringLiteral("tabelaLinha"));
    // A plain QWidget subclass paints no style sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground);
    // A row is as tall as its lines: hiding the second line shrinks it at once.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    nome = bonito(q(sistema));
    // Computed once per row because the filter tests it on each keystroke.
    nome_busca_ = detail::forma_de_busca(nome);

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(MARGEM_LINHA, 12, MARGEM_LINHA, 12);
    col->setSpacing(8);

    auto* primeira = new QHBoxLayout;
    primeira->setSpacing(ESPACO_COLUNAS);
    logo = new QLabel;
    logo->setFixedSize(LOGO_W, LOGO_H);
    if (const auto l = detail::logo_console(sistema)) {
        logo->setPixmap(l->imagem);
        logo->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    } else {
        logo->setPixmap(icones::pixmap(QStringLiteral("emuladores"), QString::fromLatin1(tokens::TEXTO_3), 22));
        logo->setAlignment(Qt::AlignCenter);
    }
    primeira->addWidget(logo);
    rotulo_nome = new QLabel(nome);
    rotulo_nome->setObjectName(QStringLiteral("tabelaNome"));
    rotulo_nome->setTextFormat(Qt::PlainText);
    rotulo_nome->setWordWrap(true);  // a long name takes two lines on a narrow window
    primeira->addWidget(rotulo_nome, 1);

    cb_emu = novo_combo();
    // The automatic item carries an empty value and must stay at index 0: `escolher` and
    // `restaurar` both fall back to that index.
    cb_emu->addItem(tx(AUTO), QString());
    cb_emu->setItemData(0, tx("emuladores.configuracao_tavix", {{"nome", recomendado.first}}), Qt::ToolTipRole);
    for (const auto& e : opcoes) cb_emu->addItem(q(e), q(e));
    escolher(cb_emu, emu_salvo);
    primeira->addWidget(cb_emu);
    cb_nucleo = novo_combo();
    primeira->addWidget(cb_nucleo);
    col->addLayout(primeira);

    segunda = new QWidget;
    segunda->setObjectName(QStringLiteral("linha"));
    auto* h2 = new QHBoxLayout(segunda);
    // Indents the second line past the logo, so it reads as a continuation of the same console.
    h2->setContentsMargins(LOGO_W + 16, 0, 0, 0);
    h2->setSpacing(ESPACO_COLUNAS);
    h2->addStretch(1);
    rotulo_video = apoio(tx("emuladores.video"));
    h2->addWidget(rotulo_video);
    cb_video = novo_combo();
    h2->addWidget(cb_video);
    cb_ctrl = novo_combo();
    cb_ctrl->addItem(tx("emuladores.controle_tavix_configura"), QString());
    cb_ctrl->addItem(tx("emuladores.controle_manter_eu_configurei"), QStringLiteral("1"));
    cb_ctrl->setItemData(1, tx("emuladores.configure_controle_vez_dentro"),
                         Qt::ToolTipRole);
    // A hidden controller combo keeps its space, so the video combo stays under the same column
    // whether or not the controller choice is offered.
    QSizePolicy politica = cb_ctrl->sizePolicy();
    politica.setRetainSizeWhenHidden(true);
    cb_ctrl->setSizePolicy(politica);
    escolher(cb_ctrl, ctrl_salvo);
    h2->addWidget(cb_ctrl);
    col->addWidget(segunda);

    // The order matters: the lists depend on the emulator already selected, `ajustar_controle`
    // reads the `tem_video` set by `encher_video`, and `marcar` reads the results of all three.
    encher_nucleo(nucleo_salvo);
    encher_video(video_salvo);
    ajustar_controle();
    marcar();

    // Connected only after the combos are filled, so building a row neither marks it as touched
    // nor calls back into the page.
    connect(cb_emu, &QComboBox::currentIndexChanged, this, [this] { trocou_emulador(); });
    for (QComboBox* cb : {cb_nucleo, cb_video, cb_ctrl})
        connect(cb, &QComboBox::currentIndexChanged, this, [this] {
            mexida = true;
            marcar();
            pagina_->atualizar_estado();
        });
}

// The emulator that would actually run: the explicit choice, or the recommended one on automatic.
// The core, video and controller options are all looked up by it.
std::string TelaEmuladores::Linha::efetivo() const {
    const std::string e = emulador();
    return e.empty() ? recomendado.first : e;
}

// Picking the recommended emulator by name counts as automatic. If "retroarch" is recommended,
// choosing "retroarch" returns an empty string, so the row is not marked as customised.
std::string TelaEmuladores::Linha::emulador() const {
    const std::string v = valor_de(cb_emu);
    return v == recomendado.first ? std::string() : v;
}

std::string TelaEmuladores::Linha::nucleo() const {
    const std::string v = valor_de(cb_nucleo);
    // The recommended core belongs to the recommended emulator. The same core name under another
    // emulator stays an explicit choice.
    if (v == recomendado.second && efetivo() == recomendado.first) return {};
    return v;
}

// The flag decides, not the widget's visibility: a row hidden by the filter, or not shown yet,
// must still report its choice.
std::string TelaEmuladores::Linha::video() const { return tem_video ? valor_de(cb_video) : std::string(); }

std::string TelaEmuladores::Linha::controle() const { return tem_controle ? valor_de(cb_ctrl) : std::string(); }

// Compares values, not history: changing a combo and putting it back leaves the row unaltered,
// even though `mexida` stays true.
bool TelaEmuladores::Linha::alterada() const {
    return emulador() != emu_salvo || nucleo() != nucleo_salvo || video() != video_salvo || controle() != ctrl_salvo;
}

// Measured against automatic rather than against the saved values, so a row saved with a custom
// emulator is personalised without being altered.
bool TelaEmuladores::Linha::personalizada() const {
    return !emulador().empty() || !nucleo().empty() || !video().empty() || !controle().empty();
}

void TelaEmuladores::Linha::encher_nucleo(const std::string& nucleo_) {
    // Clearing and refilling change the current index several times; unblocked, each change would
    // run the edit handler on a half-filled combo.
    const QSignalBlocker bloqueio(cb_nucleo);
    cb_nucleo->clear();
    const std::string emu = efetivo();
    const auto nucleos = emulator_prefs::opcoes_nucleo(sistema, emu);
    // An emulator without cores gets one disabled item with an empty value, so `nucleo()` reads as
    // automatic.
    if (nucleos.empty()) {
        cb_nucleo->addItem(QStringLiteral("—"), QString());
        cb_nucleo->setEnabled(false);
        cb_nucleo->setToolTip(tx("emuladores.este_emulador_nao_usa"));
        return;
    }
    cb_nucleo->setToolTip({});
    cb_nucleo->addItem(tx(AUTO), QString());
    // The recommended core can be named only when the recommended emulator is in effect and a core
    // is recommended with it; otherwise the tooltip names the RetroArch default.
    const bool do_tavix = emu == recomendado.first && !recomendado.second.empty();
    cb_nucleo->setItemData(0, tx("emuladores.configuracao_tavix",
                                     {{"nome", (do_tavix ? q(recomendado.second) : tx("emuladores.padrao_retroarch")).toStdString()}}),
                           Qt::ToolTipRole);
    for (const auto& n : nucleos) cb_nucleo->addItem(q(n), q(n));
    cb_nucleo->setEnabled(true);
    // A core that the current emulator does not offer falls back to automatic.
    escolher(cb_nucleo, nucleo_);
}

void TelaEmuladores::Linha::encher_video(const std::string& valor) {
    const QSignalBlocker bloqueio(cb_video);
    cb_video->clear();
    cb_video->addItem(tx(AUTO), QString());
    cb_video->setItemData(0, tx("emuladores.configuracao_video_tavix_este"), Qt::ToolTipRole);
    std::vector<video_prefs::Opcao> ops;
    // A failure leaves the list empty, which the lines below treat like an emulator without video
    // options: the label and the combo are hidden.
    try {
        ops = video_prefs::opcoes(sistema, efetivo()).second;
    } catch (const std::exception& e) {
        paths::log("EMULADORES", sistema + ": opções de vídeo ilegíveis: " + e.what());
    }
    for (const auto& o : ops) {
        cb_video->addItem(q(o.rotulo), q(o.valor));
        if (!o.dica.empty()) cb_video->setItemData(cb_video->count() - 1, q(o.dica), Qt::ToolTipRole);
    }
    // Set before `ajustar_controle` runs, because that method uses it to decide whether the second
    // line is needed.
    tem_video = !ops.empty();
    escolher(cb_video, valor);
    rotulo_video->setVisible(tem_video);
    cb_video->setVisible(tem_video);
}

void TelaEmuladores::Linha::ajustar_controle() {
    bool declara = false;
    try {
        declara = video_prefs::tem_controle(sistema, efetivo());
    } catch (...) {
    }
    // A saved manual choice keeps the combo on offer even when the emulator declares no controller
    // support, so the player can still see it and undo it.
    tem_controle = declara || ctrl_salvo == "1";
    cb_ctrl->setVisible(tem_controle);
    const bool mostrar = tem_video || tem_controle;
    // `isHidden` tells whether the line itself was hidden, while `isVisible` would also be false
    // for a row not shown yet. Equality here means the current state is the opposite of the wanted
    // one.
    if (segunda->isHidden() == mostrar) {
        segunda->setVisible(mostrar);
        // The row's own size limits follow its lines at once, so it never keeps a lost line's height.
        if (layout()) layout()->activate();
        updateGeometry();
    }
}

void TelaEmuladores::Linha::marcar() {
    definir_personalizado(cb_emu, !emulador().empty());
    definir_personalizado(cb_nucleo, !nucleo().empty());
    definir_personalizado(cb_video, !video().empty());
    definir_personalizado(cb_ctrl, !controle().empty());
}

void TelaEmuladores::Linha::trocou_emulador() {
    mexida = true;
    // Cores and video options belong to one emulator, so both go back to automatic when it
    // changes. The controller choice is kept.
    encher_nucleo({});
    encher_video({});
    ajustar_controle();
    marcar();
    pagina_->atualizar_estado();
}

// Returns the row to automatic on screen only; nothing is written until `salvar`. The page's state
// is left to the caller, which refreshes it once after all the rows.
void TelaEmuladores::Linha::restaurar() {
    mexida = true;
    // The emulator combo must be back on automatic before the lists are refilled, since
    // `efetivo()` reads it.
    for (QComboBox* cb : {cb_emu, cb_nucleo, cb_video, cb_ctrl}) {
        const QSignalBlocker bloqueio(cb);
        cb->setCurrentIndex(0);
    }
    encher_nucleo({});
    encher_video({});
    ajustar_controle();
    marcar();
}

// Writes the choices, then replaces the saved values with what the store returns. A write that did
// not take effect therefore still differs from the combos and keeps the row pending.
void TelaEmuladores::Linha::salvar() {
    emulator_prefs::set_emulador(sistema, emulador());
    if (const std::string n = nucleo(); !n.empty()) emulator_prefs::set_nucleo(sistema, n);
    emu_salvo = emulator_prefs::get_emulador(sistema);
    nucleo_salvo = emulator_prefs::get_nucleo(sistema);
    // Resolved after the new emulator is stored, so the video choice is filed under the emulator
    // that will now be used.
    const std::string emu = emulator_prefs::emulador_efetivo(sistema, emu_salvo);
    video_prefs::set_video(sistema, emu, video());
    // A controller failure is only logged, so the video and controller values are still read back
    // below.
    try {
        seeder_controles::set_controle_manual(sistema, controle() == "1");
    } catch (const std::exception& e) {
        paths::log("EMULADORES", sistema + ": controle não gravado: " + e.what());
    }
    video_salvo = video_prefs::get_video(sistema, emu);
    ctrl_salvo = seeder_controles::controle_manual(sistema) ? "1" : "";
}

// Expects a term already in the form given by `forma_de_busca`. An empty term matches every row,
// and the system code is compared as it is stored.
bool TelaEmuladores::Linha::casa(const QString& termo) const {
    return termo.isEmpty() || nome_busca_.contains(termo) || q(sistema).contains(termo);
}

// ---- TelaEmuladores ----

TelaEmuladores::TelaEmuladores()
    : Pagina(tx("config.emuladores"),
             tx("emuladores.escolha_emulador_video_controle")) {
    btn_restaurar = botao(tx("emuladores.restaurar_padroes"));
    btn_restaurar->setIcon(icone(QStringLiteral("restaurar"), QString::fromLatin1(tokens::TEXTO_2), 16));
    btn_restaurar->setIconSize(QSize(16, 16));
    btn_restaurar->setToolTip(tx("emuladores.volta_todos_consoles_automatico"));
    cabecalho->addWidget(btn_restaurar, 0, Qt::AlignTop);

    busca = campo_busca(tx("emuladores.buscar_console"));
    contagem = apoio(QString());
    contagem->setWordWrap(false);
    auto* linha_busca = new QHBoxLayout;
    linha_busca->setSpacing(12);
    linha_busca->addWidget(busca, 1);
    linha_busca->addWidget(contagem);
    raiz->addLayout(linha_busca);

    auto* tabela = new QFrame;
    tabela->setObjectName(QStringLiteral("tabela"));
    tabela->setAttribute(Qt::WA_StyledBackground);
    auto* ct = new QVBoxLayout(tabela);
    ct->setContentsMargins(0, 0, 0, 0);
    ct->setSpacing(0);
    cabecalho_tabela = new QWidget;
    cabecalho_tabela->setObjectName(QStringLiteral("tabelaCabecalho"));
    cabecalho_tabela->setAttribute(Qt::WA_StyledBackground);
    auto* hc = new QHBoxLayout(cabecalho_tabela);
    hc->setContentsMargins(MARGEM_LINHA, 12, MARGEM_LINHA, 12);
    hc->setSpacing(ESPACO_COLUNAS);
    // A width of 0 leaves the label free to stretch, as the console name column does.
    auto coluna = [](const QString& texto, int largura) {
        auto* l = new QLabel(texto);
        l->setObjectName(QStringLiteral("tabelaColuna"));
        if (largura > 0) l->setFixedWidth(largura);
        return l;
    };
    hc->addWidget(coluna(tx("jogos.console"), 0), 1);
    colunas_cabecalho_ = {coluna(tx("emuladores.emulador"), COL_EMU), coluna(tx("emuladores.nucleo"), COL_NUCLEO)};
    for (QLabel* l : colunas_cabecalho_) hc->addWidget(l);
    ct->addWidget(cabecalho_tabela);

    conteudo_ = new QWidget;
    conteudo_->setObjectName(QStringLiteral("linha"));
    auto* cc = new QVBoxLayout(conteudo_);
    cc->setContentsMargins(0, 0, 0, 0);
    cc->setSpacing(0);
    vazio = apoio(QString());
    vazio->setAlignment(Qt::AlignCenter);
    vazio->setContentsMargins(16, 32, 16, 32);
    vazio->hide();
    cc->addWidget(vazio);
    // Rows have a layout of their own between the empty message and the final stretch, so adding
    // or removing them never disturbs either.
    coluna_linhas_ = new QVBoxLayout;
    coluna_linhas_->setContentsMargins(0, 0, 0, 0);
    coluna_linhas_->setSpacing(0);
    cc->addLayout(coluna_linhas_);
    cc->addStretch(1);
    area = rolagem(conteudo_);
    // Watches the viewport rather than the page because a scroll bar appearing also narrows the
    // space left for the rows.
    area->viewport()->installEventFilter(this);
    ct->addWidget(area, 1);
    raiz->addWidget(tabela, 1);
    // While the rows can scroll, the header leaves room for the scroll bar so columns line up.
    connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximo) {
        // A maximum of 0 means that all the content fits and no room has to be reserved.
        const int extra = maximo > 0 ? area->verticalScrollBar()->sizeHint().width() : 0;
        cabecalho_tabela->layout()->setContentsMargins(MARGEM_LINHA, 12, MARGEM_LINHA + extra, 12);
    });

    aviso_simbolo = simbolo(QStringLiteral("alerta"), QString::fromLatin1(tokens::AVISO), 18);
    aviso = new QLabel(tx("emuladores.alteracoes_nao_salvas"));
    aviso->setObjectName(QStringLiteral("pendente"));
    btn_salvar = botao(tx("emuladores.salvar_alteracoes"));
    btn_salvar->setObjectName(QStringLiteral("confirmar"));
    btn_salvar->setIcon(icone(QStringLiteral("save"), QString::fromLatin1(tokens::FUNDO), 16));
    btn_salvar->setIconSize(QSize(16, 16));
    auto* rodape = new QHBoxLayout;
    rodape->setSpacing(8);
    rodape->addWidget(aviso_simbolo);
    rodape->addWidget(aviso);
    rodape->addStretch(1);
    rodape->addWidget(btn_salvar);
    raiz->addLayout(rodape);

    connect(busca, &QLineEdit::textChanged, this, [this] { filtrar(); });
    connect(btn_restaurar, &QPushButton::clicked, this, [this] { restaurar_padroes(); });
    connect(btn_salvar, &QPushButton::clicked, this, [this] { salvar_alteracoes(); });
}

void TelaEmuladores::ao_entrar() {
    // Unsaved edits survive leaving the page and coming back, even if the stored data changed in
    // the meantime.
    if (pendente()) return;
    std::vector<Dados> dados = ler_dados();
    // A touched row forces a rebuild even after its changes were saved, because nothing here
    // clears `mexida`.
    const bool mexidas = std::any_of(linhas.begin(), linhas.end(), [](const Linha* l) { return l->mexida; });
    // Rows made (or being made) from the same data and untouched show what a rebuild would.
    if (montada_ && !mexidas && dados == dados_) return;
    montar(std::move(dados));
}

void TelaEmuladores::showEvent(QShowEvent* e) {
    // Covers a page that is shown before `ao_entrar` has built anything.
    if (!montada_) montar();
    Pagina::showEvent(e);
}

bool TelaEmuladores::pendente() const {
    return std::any_of(linhas.begin(), linhas.end(), [](const Linha* l) { return l->alterada(); });
}

void TelaEmuladores::montar() { montar(ler_dados()); }

void TelaEmuladores::montar(std::vector<Dados> dados) {
    // Old rows leave the layout and the screen at once but are destroyed later in small groups.
    // Clearing `linhas` keeps them out of the pending check, the filter and the save.
    for (Linha* l : linhas) {
        coluna_linhas_->removeWidget(l);
        l->hide();
        descartadas_.emplace_back(l);
    }
    linhas.clear();
    descartar_aos_poucos();
    montada_ = true;
    // Timers already queued by an earlier build carry the old number and do nothing when they
    // fire. Without it, rebuilding halfway would leave two chains adding rows to the same list.
    ++geracao_;
    dados_ = std::move(dados);
    proxima_ = 0;
    linhas.reserve(dados_.size());
    coluna_ = 0;  // the new rows take the current width
    ajustar_colunas();
    // Runs with no rows yet, so the counter shows the full number of consoles from the start.
    filtrar();
    atualizar_estado();
    // The first rows too wait for the next turn: a page shown for the first time is polished,
    // laid out and painted in this one.
    continuar();
}

void TelaEmuladores::continuar() {
    if (!montando()) return;
    // The first rows wait a frame: the page just shown is polished, laid out and painted first.
    const int espera = proxima_ == 0 && isVisible() ? 16 : 0;
    // With the page as context, Qt drops the call if the page is destroyed first. The generation
    // is captured by value to be compared with the current one.
    QTimer::singleShot(espera, this, [this, g = geracao_] {
        if (g == geracao_ && montando()) construir_aos_poucos();
    });
}

void TelaEmuladores::construir_aos_poucos() {
    // A row is a dozen styled widgets: made, polished and shown, one costs a millisecond or
    // two. Half a frame's worth per turn, with room left for the layout and the paint that
    // follow, keeps the window answering with many consoles.
    QElapsedTimer relogio;
    relogio.start();
    // Read again for each batch, so text typed while rows are still being made applies to the next
    // ones.
    const QString termo = detail::forma_de_busca(busca->text().trimmed());
    // The time is checked after a row is made, so each turn adds at least one and the build
    // advances even on a slow machine.
    do {
        auto* l = new Linha(dados_[proxima_++], this);
        // `novo_combo` has already fixed the width at COL_EMU, so only a narrower column needs the
        // extra pass.
        if (coluna_ != COL_EMU)
            for (QComboBox* cb : {l->cb_emu, l->cb_nucleo, l->cb_video, l->cb_ctrl}) cb->setFixedWidth(coluna_);
        coluna_linhas_->addWidget(l);
        l->setVisible(l->casa(termo));
        linhas.push_back(l);
    } while (montando() && relogio.elapsed() < orcamento_ms);
    // The new rows may bring the first match, so the empty message and the count are worked out
    // again after each batch.
    filtrar();
    atualizar_estado();
    continuar();
}

void TelaEmuladores::descartar_aos_poucos() {
    // A row holds a dozen styled widgets whose teardown is not free: a few rows per turn of the
    // event loop keep a rebuild of many consoles from freezing the window.
    constexpr int POR_VEZ = 4;
    // One timer at a time: a rebuild during the teardown only adds rows to the queue that is
    // already being emptied.
    if (descartadas_.empty() || descarte_marcado_) return;
    descarte_marcado_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call at the end, which would otherwise return at once and leave the
        // rest of the queue undeleted. Ten rows go in turns of 4, 4 and 2.
        descarte_marcado_ = false;
        for (int i = 0; i < POR_VEZ && !descartadas_.empty(); ++i) {
            delete descartadas_.front().data();
            descartadas_.pop_front();
        }
        descartar_aos_poucos();
    });
}

bool TelaEmuladores::eventFilter(QObject* objeto, QEvent* evento) {
    if (objeto == area->viewport() && evento->type() == QEvent::Resize) ajustar_colunas();
    // The resize is only observed; passing it on lets the scroll area handle it as usual.
    return Pagina::eventFilter(objeto, evento);
}

void TelaEmuladores::ajustar_colunas() {
    // A row's first line: logo, name (at least NOME_MINIMO), two choice columns.
    constexpr int NOME_MINIMO = 110;
    // Takes off both margins, the logo, the three gaps between the four items and the minimum
    // name. With margins of 16 and gaps of 12, a viewport 578 px wider than the logo leaves 578 -
    // 32 - 36 - 110 = 400, or 200 per choice column.
    const int livre = area->viewport()->width() - 2 * MARGEM_LINHA - LOGO_W - 3 * ESPACO_COLUNAS - NOME_MINIMO;
    // Below COL_MINIMA the columns stop shrinking and the name gives up space instead; above
    // COL_EMU the extra room goes to the name.
    const int largura = std::clamp(livre / 2, static_cast<int>(COL_MINIMA), static_cast<int>(COL_EMU));
    // Skips needless layout work during a resize. `montar` sets `coluna_` to 0 so that this test
    // cannot stop the first adjustment.
    if (largura == coluna_) return;
    coluna_ = largura;
    for (QLabel* l : colunas_cabecalho_) l->setFixedWidth(largura);
    for (Linha* l : linhas)
        for (QComboBox* cb : {l->cb_emu, l->cb_nucleo, l->cb_video, l->cb_ctrl}) cb->setFixedWidth(largura);
}

void TelaEmuladores::atualizar_estado() {
    const bool p = pendente();
    aviso_simbolo->setVisible(p);
    aviso->setVisible(p);
    btn_salvar->setEnabled(p);
    // Restoring depends on customised rows, not on pending ones, so the button is also available
    // for choices saved earlier.
    btn_restaurar->setEnabled(
        std::any_of(linhas.begin(), linhas.end(), [](const Linha* l) { return l->personalizada(); }));
}

void TelaEmuladores::filtrar() {
    const QString texto = busca->text().trimmed();
    const QString termo = detail::forma_de_busca(texto);
    int visiveis = 0;
    // Filtering only hides rows. They stay in `linhas`, so hidden ones still count as pending and
    // are still saved or restored.
    for (Linha* l : linhas) {
        const bool ve = l->casa(termo);
        l->setVisible(ve);
        if (ve) ++visiveis;
    }
    // While rows are being made the count already gives them all.
    const int total = static_cast<int>(dados_.size());
    // Before the first build, or while more rows are coming, having none visible proves nothing
    // yet, so no empty message is shown.
    if (!montada_ || (visiveis == 0 && montando())) {
        vazio->hide();
    } else if (total == 0) {
        vazio->setText(tx("emuladores.nenhum_console_instalado_tem"));
        vazio->show();
    } else if (visiveis == 0) {
        vazio->setText(tx("emuladores.nenhum_console_para", {{"busca", texto.toStdString()}}));
        vazio->show();
    } else {
        vazio->hide();
    }
    // Without a search the number comes from the data, not from the rows made so far: with 40
    // consoles and 5 rows ready it already says 40.
    const i18n::Valores valores = {{"n", i18n::numero(termo.isEmpty() ? total : visiveis)}, {"total", i18n::numero(total)}};
    // Singular or plural follows the total, not the matches: 1 match out of 40 still uses the
    // plural text.
    if (termo.isEmpty()) contagem->setText(tx(total == 1 ? "emuladores.n_console" : "emuladores.n_consoles", valores));
    else contagem->setText(tx(total == 1 ? "emuladores.n_de_total_console" : "emuladores.n_de_total_consoles", valores));
}

void TelaEmuladores::restaurar_padroes() {
    // Applies to the rows hidden by the search as well. The result stays pending until the player
    // saves it.
    for (Linha* l : linhas) l->restaurar();
    atualizar_estado();
}

void TelaEmuladores::salvar_alteracoes() {
    for (Linha* l : linhas) {
        if (!l->alterada()) continue;
        // Each row has its own guard, so one console that cannot be saved does not stop the
        // others.
        try {
            l->salvar();
        } catch (const std::exception& e) {
            // The preference writers log their own failures; a store error leaves the row pending.
            paths::log("EMULADORES", l->sistema + ": não foi possível salvar: " + e.what());
        }
    }
    atualizar_estado();
}

}  // namespace tavix::ui
