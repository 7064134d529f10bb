/*
 * Builds the settings page, four tabs of rows whose changes go straight to the settings store. The
 * constructor makes the tab chips and empty scrolling columns; the rows are built later, when the
 * page is entered or a tab is shown, and the row per console arrives in small timed batches.
 * Moving the library, repairing the list and reading the hardware run on Tarefa objects that
 * report back through terminou, and their buttons and texts are refreshed there. The hardware
 * reading is kept once per run behind a mutex, whichever page asks. Static function members hold
 * the dialogs and the folder move.
 */
#include "ui_qt/tela_config.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <mutex>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/gpu.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_graficos.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace fs = std::filesystem;
namespace gpu = plataforma::linux::gpu;

namespace {

constexpr char TAG[] = "CONFIG";

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// The stored language when it is one of the three (the next start's), else the running one.
std::string lingua_guardada() {
    try {
        // The null default makes an unset language fail the is_string test, so it ends on the
        // running language just like a stored code that is no longer offered.
        const auto valor = db::get_setting("language", nullptr);
        if (valor.is_string())
            for (const auto& l : i18n::available_languages())
                if (valor.get<std::string>() == l) return l;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("idioma guardado ilegível: ") + e.what());
    }
    return i18n::get_language();
}

// "Language chosen: English. Reopen the Launcher to use it.", in the language chosen.
QString aviso_de_idioma(const std::string& codigo) {
    const i18n::Valores valores = {{"idioma", i18n::language_label(codigo)}};
    // The table is read directly because the sentence must come out in the language of codigo, and
    // tx takes no language argument.
    const auto& linhas = i18n::detail::tabela_launcher();
    const auto it = linhas.find("config.idioma_ao_reabrir");
    std::string saida;
    // Any code other than "en" or "es" takes the pt text. A missing row, or a false result from
    // preencher, falls through to tx below.
    if (it != linhas.end() &&
        i18n::detail::preencher(codigo == "en" ? it->second.en : codigo == "es" ? it->second.es : it->second.pt,
                                valores, saida, codigo == "pt"))
        return QString::fromStdString(saida);
    return tx("config.idioma_ao_reabrir", valores);
}

// A choice of fixed width whose rows carry their keys; shows the row of `atual`, else the
// first row. Its popup list is made when first opened: the downloads tab has two choices
// per console.
QComboBox* escolha(const std::vector<std::pair<QString, QString>>& linhas, const QString& atual, int largura,
                   const QString& nome_acessivel) {
    auto* c = new ComboListaTardia;
    c->setFixedWidth(largura);
    c->setAccessibleName(nome_acessivel);
    // Each row carries its key as item data. The change handlers store that key and not the label,
    // which varies with the language.
    for (const auto& [chave, rotulo_] : linhas) c->addItem(rotulo_, chave);
    // findData gives -1 for a key that has no row, and row 0 is shown instead. The index is set
    // here, before the callers connect currentIndexChanged, so showing a stored value does not
    // write it back.
    const int i = c->findData(atual);
    c->setCurrentIndex(i >= 0 ? i : 0);
    return c;
}

// The `decompress` map; an empty, missing or unreadable value is an empty map.
nlohmann::json ler_decompress() {
    try {
        nlohmann::json j = db::get_setting("decompress", nlohmann::json::object());
        // A stored value of another JSON type, such as an array, is not returned; the caller can
        // rely on getting an object to search and edit.
        if (j.is_object()) return j;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("decompress ilegível: ") + e.what());
    }
    return nlohmann::json::object();
}

// The machine reading of this run, shared by every page instance.
struct LeituraDaMaquina {
    // Guards feita and hw, which ler_a_maquina touches from a task while esquecer_maquina may
    // reset them.
    std::mutex m;
    // True once a reading was attempted, even if it failed; hw tells whether it gave anything.
    bool feita = false;
    std::optional<hardware::Hardware> hw;  // none: unreadable
    // Counts attempts since the start or the last esquecer_maquina. It is atomic because
    // leituras_da_maquina reads it without taking the mutex.
    std::atomic<int> leituras{0};
};
LeituraDaMaquina& maquina() {
    // A function-local static is built on the first call, and the language makes that safe when
    // two threads arrive together.
    static LeituraDaMaquina l;
    return l;
}

// Runs on the page's task. The lock is held through the whole reading, so a second page asking
// meanwhile waits and then gets the kept result. The leitura argument matters just to the call
// that does the reading.
std::optional<std::vector<std::pair<QString, QString>>> ler_a_maquina(const hardware::Leitura& leitura) {
    LeituraDaMaquina& l = maquina();
    std::lock_guard trava(l.m);
    // The labels are made on each call, in the language of the moment; the reading is kept.
    const auto pares = [&l]() -> std::optional<std::vector<std::pair<QString, QString>>> {
        if (!l.hw) return std::nullopt;
        return detail::pares_da_maquina(*l.hw);
    };
    if (l.feita) return pares();
    // Set before the reading, so a failure is kept as the answer too and later pages do not repeat
    // it until esquecer_maquina is called.
    l.feita = true;
    ++l.leituras;
    try {
        const hardware::Hardware hw = hardware::atual(false, leitura);
        // Nothing but the thread count (which never fails) is no reading at all.
        hardware::Hardware nada;
        // Copying the thread count into a blank Hardware takes it out of the comparison. With 8
        // threads and all other fields at their defaults, hw equals nada and the machine counts as
        // unreadable.
        nada.threads = hw.threads;
        if (hw == nada) {
            l.hw.reset();
        } else {
            l.hw = hw;
        }
    } catch (const std::exception& e) {
        // A throw ends as an empty hw, the same state as a blank reading, so the page shows one
        // message for both.
        paths::log(TAG, std::string("máquina ilegível: ") + e.what());
        l.hw.reset();
    }
    return pares();
}

}  // namespace

namespace detail {

QString gb(double valor) { return uma_casa(valor) + QStringLiteral(" GB"); }

// Turns a reading into label and value pairs in the current language. The caller holds the lock
// when the reading is the shared one.
std::vector<std::pair<QString, QString>> pares_da_maquina(const hardware::Hardware& hw) {
    const QString traco = QStringLiteral("—");
    QString tela = detail::texto_tela(hw);
    // The refresh rate is added just when it is positive and the screen text is known, so 144
    // gives " · 144 Hz" after the size and a dash stays a bare dash.
    if (hw.hz > 0 && tela != traco) tela += QStringLiteral(" · ") + QString::number(hw.hz) + QStringLiteral(" Hz");
    // Video memory of zero bytes shows as a dash. Threads and RAM have no such test and are
    // printed as read.
    return {
        {tx("config.placa_video"), detail::lido_ou_traco(hw.gpu_nome)},
        {tx("config.memoria_video"), hw.vram_bytes ? gb(hw.vram_gb()) : traco},
        {tx("config.processador"), detail::lido_ou_traco(hw.cpu_nome)},
        {tx("config.threads"), QString::number(hw.threads)},
        {tx("config.memoria_ram"), gb(hw.ram_gb())},
        {tx("config.tela"), tela},
    };
}

// Gives one bullet line per repair that changed something. An empty result is what
// TelaConfig::reparar_lista takes to mean there was nothing to repair.
QStringList linhas_do_reparo(const reparos::ReparosDaLista& contagem) {
    // Maps the count names given by itens() to text keys. A new count needs a row here, because
    // at() throws for a name that is missing.
    static const std::map<std::string_view, const char*> TEXTOS = {
        {"adotados", "config.reparo_adotados"},      {"capas", "config.reparo_capas"},
        {"escondidos", "config.reparo_escondidos"},  {"lancadores", "config.reparo_lancadores"},
        {"entradas_mortas", "config.reparo_mortas"}, {"reaparecidos", "config.reparo_reaparecidos"},
        {"esquecidos", "config.reparo_esquecidos"},
    };
    QStringList linhas;
    for (const auto& [chave, n] : contagem.itens()) {
        if (n == 0) continue;
        // On Windows the reappeared games have their own wording, chosen before the table is
        // consulted.
        const char* texto = chave == "reaparecidos" && so_windows() ? "config.reparo_reaparecidos_es" : TEXTOS.at(chave);
        linhas << QStringLiteral("• ") + txn(texto, n);
    }
    return linhas;
}

int leituras_da_maquina() { return maquina().leituras.load(); }

// Puts the shared state back to its starting values under the lock, so the next ler_a_maquina
// reads the hardware again. A page already showing its grid is not touched.
void esquecer_maquina() {
    LeituraDaMaquina& l = maquina();
    std::lock_guard trava(l.m);
    l.feita = false;
    l.hw.reset();
    l.leituras = 0;
}

}  // namespace detail

// The keys tie everything together: abas, paginas_abas and colunas_ are indexed by them, and the
// code compares them as literals. Renaming one means changing those literals too. The order here
// is the order of the chips and of the stacked pages.
const std::vector<std::pair<QString, const char*>> TelaConfig::ABAS = {
    {QStringLiteral("geral"), "config.aba_geral"},
    {QStringLiteral("armazenamento"), "config.aba_armazenamento"},
    {QStringLiteral("downloads"), "config.aba_downloads"},
    {QStringLiteral("desempenho"), "config.aba_desempenho"},
};

// The first row is also what escolha shows for a console whose stored mode matches none of these
// keys.
const std::vector<std::pair<QString, const char*>> TelaConfig::MODOS_MANTER = {
    {QString::fromLatin1(db::KEEP_ASK), "config.manter_perguntar"},
    {QString::fromLatin1(db::KEEP_FOREVER), "config.manter_sempre"},
    {QString::fromLatin1(db::KEEP_TEMP), "config.manter_apagar"},
};

// These keys are not what is stored: in the decompress map "zip" is false, "extract" is true and
// "auto" is the absence of an entry.
const std::vector<std::pair<QString, const char*>> TelaConfig::MODOS_ZIP = {
    {QStringLiteral("auto"), "config.zip_auto"},
    {QStringLiteral("zip"), "config.zip_rodar"},
    {QStringLiteral("extract"), "config.zip_extrair"},
};

// The tables hold text keys, and the translation happens here at call time. They are static
// objects built before main, when the language may not be set yet.
std::vector<std::pair<QString, QString>> TelaConfig::rotulados(const std::vector<std::pair<QString, const char*>>& tabela) {
    std::vector<std::pair<QString, QString>> saida;
    saida.reserve(tabela.size());
    for (const auto& [chave, texto] : tabela) saida.emplace_back(chave, tx(texto));
    return saida;
}

// Qt returns an empty string when the dialog is cancelled, turned here into nullopt. mudar_pasta
// treats an empty function the same way.
std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> TelaConfig::escolher_pasta =
    [](QWidget* pai, const QString& titulo_, const QString& inicio) -> std::optional<QString> {
    const QString r = QFileDialog::getExistingDirectory(pai, titulo_, inicio);
    if (r.isEmpty()) return std::nullopt;
    return r;
};

// Icons other than Critical and Warning give an information box. These Qt calls block until the
// player closes the box, and callers test that the function is set before using it.
std::function<void(QWidget*, QMessageBox::Icon, const QString&, const QString&)> TelaConfig::caixa =
    [](QWidget* pai, QMessageBox::Icon icone_, const QString& titulo_, const QString& texto) {
        if (icone_ == QMessageBox::Critical)
            QMessageBox::critical(pai, titulo_, texto);
        else if (icone_ == QMessageBox::Warning)
            QMessageBox::warning(pai, titulo_, texto);
        else
            QMessageBox::information(pai, titulo_, texto);
    };

fs::path TelaConfig::pasta_drm = gpu::DRM;

// Passed to hardware::atual for the reading. ler_maquina copies it on the interface thread, so the
// task does not read this static.
hardware::Leitura TelaConfig::leitura_hardware;

// The optional path returned is what remains of the old folder, which mudar_pasta then reports;
// nullopt means there is nothing to mention.
std::function<std::optional<fs::path>(const fs::path&)> TelaConfig::mover_pasta = [](const fs::path& p) {
    return install::change_roms_dir(p);
};

// The members' installs queued or running in this launcher: each works in a folder of its
// console's TEMP.
std::function<std::vector<fs::path>()> TelaConfig::pastas_em_uso = [] {
    std::vector<fs::path> r;
    for (const auto& [id, jogo] : gerenciador().ativos()) {
        const auto sistema = instalar_membros::sistema_do_jogo(jogo);
        if (!sistema) continue;
        // Caught for each install, so one folder that cannot be worked out does not lose the
        // folders of the others.
        try {
            r.push_back(instalar_membros::detail::pasta_de_trabalho(*sistema, id.toStdString()));
        } catch (const std::exception& e) {
            paths::log(TAG, id.toStdString() + ": pasta de trabalho ilegível: " + e.what());
        }
    }
    return r;
};

TelaConfig::TelaConfig() : Pagina(tx("tab.settings")) {
    grupo_abas = new QButtonGroup(this);
    grupo_abas->setExclusive(true);
    auto* linha_abas = new QHBoxLayout;
    linha_abas->setContentsMargins(0, 0, 0, 0);
    linha_abas->setSpacing(8);
    for (const auto& [chave, rotulo_] : ABAS) {
        // The chip checked at the start must match the page chosen by setCurrentWidget below,
        // since nothing else lines them up until mostrar_aba runs.
        QPushButton* c = chip(tx(rotulo_), chave == u"geral");
        c->setObjectName(QStringLiteral("aba"));
        grupo_abas->addButton(c);
        linha_abas->addWidget(c);
        abas[chave] = c;
    }
    linha_abas->addStretch(1);
    raiz->addLayout(linha_abas);
    raiz->addSpacing(12);
    pilha = new QStackedWidget;
    raiz->addWidget(pilha, 1);
    // nova_aba also fills paginas_abas and colunas_, which the code below depends on. The loop
    // that follows gives a closing stretch to the performance column alone: its builder inserts
    // above an existing stretch, while the other three get theirs after their rows.
    for (const auto& [chave, rotulo_] : ABAS) pilha->addWidget(nova_aba(chave));

    // The tabs' rows wait for the first entry (or the first tab shown): the launcher makes every
    // page before its first paint, and the downloads tab has a row per console.
    for (const auto& [chave, coluna] : colunas_)
        if (chave != u"downloads" && chave != u"geral" && chave != u"armazenamento") coluna->addStretch(1);
    pilha->setCurrentWidget(paginas_abas[QStringLiteral("geral")]);

    // The key is copied into each lambda, because the lambdas outlive the loop variable.
    for (const auto& [chave, c] : abas)
        connect(c, &QPushButton::clicked, this, [this, chave = chave] { mostrar_aba(chave); });
}

TelaConfig::~TelaConfig() = default;

// Prepares the downloads tab as well, so its console rows can be filling while the player is still
// on the first tab. The performance tab waits for mostrar_aba.
void TelaConfig::ao_entrar() {
    montar_basico_se_preciso();
    montar_downloads_se_preciso();
}

// Covers a page shown without ao_entrar. The rows are added before the base handler runs, and the
// downloads tab is left to ao_entrar or to its own chip.
void TelaConfig::showEvent(QShowEvent* e) {
    montar_basico_se_preciso();
    Pagina::showEvent(e);
}

void TelaConfig::montar_basico_se_preciso() {
    if (basico_montado_) return;
    // Raised before building, so a nested call returns at once. The actions mudar_pasta,
    // reparar_lista and limpar_cache call this method first because the buttons they change are
    // created here.
    basico_montado_ = true;
    montar_geral();
    montar_armazenamento();
    // The stretch comes after the rows and takes up the spare height, which keeps them packed at
    // the top.
    colunas_[QStringLiteral("geral")]->addStretch(1);
    colunas_[QStringLiteral("armazenamento")]->addStretch(1);
}

void TelaConfig::montar_downloads_se_preciso() {
    if (downloads_montado_) return;
    downloads_montado_ = true;
    montar_downloads();
    // This must come before the first batch: montar_sistemas_aos_poucos inserts at count() - 1 and
    // expects the last item to be the stretch.
    colunas_[QStringLiteral("downloads")]->addStretch(1);
    // The first rows wait a frame when the page is on screen: it is polished, laid out and
    // painted first.
    if (montando_downloads())
        QTimer::singleShot(isVisible() ? 16 : 0, this, [this] { montar_sistemas_aos_poucos(); });
}

// Makes an empty tab and registers it twice under its key: the scroll area as the page of the
// stack, and the inner layout as the column that receives rows.
QWidget* TelaConfig::nova_aba(const QString& chave) {
    auto* coluna_w = new QWidget;
    coluna_w->setObjectName(QStringLiteral("linha"));
    coluna_w->setMaximumWidth(960);
    auto* coluna = new QVBoxLayout(coluna_w);
    coluna->setSpacing(0);
    coluna->setContentsMargins(0, 0, 12, 24);
    QScrollArea* r = rolagem(coluna_w);
    paginas_abas[chave] = r;
    colunas_[chave] = coluna;
    return r;
}

// Compares against the scroll areas, which are what the stack holds. The result is an empty string
// if the current widget is none of them.
QString TelaConfig::aba_atual() const {
    for (const auto& [chave, w] : paginas_abas)
        if (pilha->currentWidget() == w) return chave;
    return {};
}

// The rows are built before the page is switched, so a tab does not appear empty first. An unknown
// key changes nothing.
void TelaConfig::mostrar_aba(const QString& chave) {
    const auto it = paginas_abas.find(chave);
    if (it == paginas_abas.end()) return;
    montar_basico_se_preciso();
    // Building this tab looks for graphics cards and starts the hardware reading, so that cost is
    // paid just when the tab is first opened.
    if (chave == u"desempenho" && !desempenho_montado_) montar_desempenho();
    if (chave == u"downloads") montar_downloads_se_preciso();
    pilha->setCurrentWidget(it->second);
    // Needed when the call comes from code and not from a click. The exclusive group unchecks the
    // other chips, and setChecked does not emit clicked, so this does not call itself again.
    abas[chave]->setChecked(true);
}

// ---- Geral ----

void TelaConfig::montar_geral() {
    QVBoxLayout* col = colunas_[QStringLiteral("geral")];
    col->addWidget(secao(tx("config.idioma_regiao")));
    std::vector<std::pair<QString, QString>> idiomas;
    for (const auto& codigo : i18n::available_languages()) idiomas.emplace_back(q(codigo), q(i18n::language_label(codigo)));
    // The choice shown is the one stored: after a change it is the next start's language,
    // while every text of this run keeps the language it started with.
    idioma = escolha(idiomas, q(lingua_guardada()), LARGURA_CONTROLE, tx("settings.language"));
    col->addWidget(new LinhaConfig(tx("settings.language"), tx("config.idioma_textos_launcher"), {idioma}));
    connect(idioma, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i < 0) return;
        // Stored for the next start; the running launcher keeps its language, so no page
        // ever shows half of its texts in each.
        const std::string codigo = idioma->itemData(i).toString().toStdString();
        try {
            db::set_setting("language", codigo);
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("idioma não gravado: ") + e.what());
        }
        // Said in the language chosen, the one the player reads.
        toast(this, aviso_de_idioma(codigo), QStringLiteral("info"));
    });
}

// ---- Armazenamento ----

void TelaConfig::montar_armazenamento() {
    QVBoxLayout* col = colunas_[QStringLiteral("armazenamento")];
    col->addWidget(secao(tx("config.pasta_jogos")));
    OpcoesBotao o_mudar;
    o_mudar.icone = QStringLiteral("pasta");
    btn_mudar = botao(tx("config.mudar_pasta"), o_mudar);
    linha_pasta = new LinhaConfig(tx("config.pasta_jogos"), q(paths::roms_dir()), {btn_mudar});
    // Lets the player select and copy the folder path with the mouse.
    linha_pasta->descricao->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(linha_pasta);
    auto* nota = apoio(tx("config.mover_outro_disco_mantem"));
    nota->setWordWrap(true);
    col->addWidget(nota);

    col->addWidget(secao(tx("config.manutencao")));
    btn_reparar = botao(tx("config.reparar_lista"));
    col->addWidget(new LinhaConfig(
        tx("config.reparar_lista_jogos"),
        tx("config.arruma_ja_esta_disco"),
        {btn_reparar}));
    btn_limpar = botao(tx("settings.clear_cache"));
    col->addWidget(new LinhaConfig(tx("settings.clear_cache"),
                                   tx("config.apaga_downloads_interrompidos_pastas"),
                                   {btn_limpar}, false));

    connect(btn_mudar, &QPushButton::clicked, this, [this] { mudar_pasta(); });
    connect(btn_reparar, &QPushButton::clicked, this, [this] { reparar_lista(); });
    connect(btn_limpar, &QPushButton::clicked, this, [this] { limpar_cache(); });
}

// Works out the three buttons from the current state instead of toggling them. A move disables all
// three; a repair disables just its own button. Callers run it after setting or releasing their
// task pointer.
void TelaConfig::habilitar_armazenamento() {
    btn_mudar->setEnabled(!movendo());
    btn_limpar->setEnabled(!movendo());
    btn_reparar->setEnabled(!movendo() && !reparando());
}

// Asks for a folder, then hands the move to a task. An unset chooser, an exception and a cancelled
// dialog all end at the same early return, with nothing changed.
void TelaConfig::mudar_pasta() {
    montar_basico_se_preciso();
    if (movendo()) return;
    std::optional<QString> escolhida;
    try {
        escolhida = escolher_pasta ? escolher_pasta(this, tx("config.pasta_jogos"), q(paths::roms_dir()))
                                   : std::nullopt;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("escolher pasta: ") + e.what());
    }
    if (!escolhida || escolhida->isEmpty()) return;
    const fs::path nova(escolhida->toStdString());

    // A move to another disk copies the whole library: it runs on a task, the window keeps
    // answering, and nothing else of this tab starts until it ends.
    tarefa_pasta_ = std::make_unique<Tarefa>();
    habilitar_armazenamento();
    linha_pasta->descricao->setText(tx("config.movendo"));
    btn_mudar->setText(tx("config.movendo"));
    // Connected before rodar is called, so a move that ends quickly is not missed.
    connect(tarefa_pasta_.get(), &Tarefa::terminou, this,
            [this](const std::any& resultado, const std::exception_ptr& erro) {
        // The signal comes from the task itself, so deleting it here directly would destroy an
        // object still in use. release empties the pointer now, before habilitar_armazenamento
        // runs, and deleteLater frees the object back in the event loop.
        if (tarefa_pasta_) tarefa_pasta_.release()->deleteLater();
        btn_mudar->setText(tx("config.mudar_pasta"));
        // Asked again instead of using the chosen folder, so the row shows the folder in force
        // whether the move worked or failed.
        linha_pasta->descricao->setText(q(paths::roms_dir()));
        habilitar_armazenamento();
        if (erro) {
            if (caixa) caixa(this, QMessageBox::Critical, q(i18n::t("common.error")), mensagem_erro(erro));
            return;
        }
        toast(this, tx("config.pasta_jogos_alterada"), QStringLiteral("ok"));
        // The library moved; what is left of the old folder is the player's to delete.
        const auto* sobra = std::any_cast<std::optional<fs::path>>(&resultado);
        if (sobra && *sobra && caixa)
            caixa(this, QMessageBox::Warning, QStringLiteral("TAVIX"),
                  QString::fromStdString(mudanca::texto_da_sobra(**sobra).na_lingua));
    });
    // The function and the folder are copied into the task. The explicit return type must stay the
    // same as the one named in the any_cast above.
    tarefa_pasta_->rodar([mover = mover_pasta, nova]() -> std::optional<fs::path> {
        if (!mover) return std::nullopt;
        return mover(nova);
    });
}

// Runs the repair on a task, with the same hand-over as mudar_pasta: pointer set, button disabled,
// signal connected, then rodar.
void TelaConfig::reparar_lista() {
    montar_basico_se_preciso();
    if (reparando()) return;
    tarefa_reparo_ = std::make_unique<Tarefa>();
    habilitar_armazenamento();
    btn_reparar->setText(tx("config.reparando"));
    connect(tarefa_reparo_.get(), &Tarefa::terminou, this, [this](const std::any& resultado, const std::exception_ptr& erro) {
        if (tarefa_reparo_) tarefa_reparo_.release()->deleteLater();
        btn_reparar->setText(tx("config.reparar_lista"));
        habilitar_armazenamento();
        if (erro) {
            if (caixa)
                caixa(this, QMessageBox::Critical, QStringLiteral("TAVIX"),
                      tx("config.falhou", {{"erro", primeiros_pontos(mensagem_erro(erro), 300).toStdString()}}));
            return;
        }
        const auto* r = std::any_cast<reparos::ReparosDaLista>(&resultado);
        const QStringList linhas = r ? detail::linhas_do_reparo(*r) : QStringList{};
        // Counts that are all zero leave no lines, and a short toast takes the place of the box.
        if (linhas.isEmpty()) {
            toast(this, tx("config.nada_reparar_sua_lista"), QStringLiteral("ok"));
            return;
        }
        QString texto = linhas.join(u'\n');
        if (so_windows()) texto += tx("config.feche_abra_emulationstation_ver");
        if (caixa) caixa(this, QMessageBox::Information, tx("config.reparar_lista"), texto);
    });
    tarefa_reparo_->rodar([] { return reparos::reparar_lista({}, true); });
}

void TelaConfig::limpar_cache() {
    montar_basico_se_preciso();
    // Repeats the rule of the disabled button, for calls that do not come from a click.
    if (movendo()) return;
    int n = 0;
    try {
        // The number in the final toast comes from this call alone; what limpar_temp does is not
        // counted.
        n = jobs::cleanup_stale();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("varredura dos downloads parados falhou: ") + e.what());
    }
    std::vector<fs::path> em_uso;
    try {
        if (pastas_em_uso) em_uso = pastas_em_uso();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("instalações em curso ilegíveis: ") + e.what());
    }
    jobs::limpar_temp(em_uso);
    toast(this, txn("config.cache_limpo", n),
          QStringLiteral("ok"));
}

// ---- Downloads ----

void TelaConfig::montar_downloads() {
    QVBoxLayout* col = colunas_[QStringLiteral("downloads")];
    col->addWidget(secao(tx("config.download_instalacao")));
    std::vector<std::pair<QString, QString>> ferramentas = {{QStringLiteral("auto"), tx("settings.zip.auto")},
                                                            {QStringLiteral("7zip"), QStringLiteral("7-Zip")}};
    // If "winrar" is stored and this is not Windows, no row matches and "auto" is shown. The
    // stored value stays until the player picks another row.
    if (so_windows()) ferramentas.emplace_back(QStringLiteral("winrar"), QStringLiteral("WinRAR"));
    QString atual = QStringLiteral("auto");
    try {
        const auto v = db::get_setting("extractor_tool", "auto");
        if (v.is_string()) atual = q(v.get<std::string>());
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("extractor_tool ilegível: ") + e.what());
    }
    ferramenta = escolha(ferramentas, atual, LARGURA_CONTROLE, tx("config.ferramenta_extracao"));
    col->addWidget(new LinhaConfig(
        tx("config.ferramenta_extracao"),
        tx("config.qual_programa_abre_arquivos"),
        {ferramenta}));
    connect(ferramenta, &QComboBox::currentIndexChanged, this, [this](int i) {
        if (i < 0) return;
        try {
            db::set_setting("extractor_tool", ferramenta->itemData(i).toString().toStdString());
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("extractor_tool não gravado: ") + e.what());
        }
    });

    col->addWidget(secao(tx("config.comportamento_console"),
                         tx("config.fazer_jogo_depois_baixado")));
    std::vector<db::Sistema> sistemas;
    try {
        sistemas = db::all_systems();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("consoles ilegíveis: ") + e.what());
    }
    if (sistemas.empty()) {
        sem_sistemas = apoio(tx("config.nenhum_console_catalogo_ainda"));
        col->addWidget(sem_sistemas);
        return;
    }
    // One copy of the map serves the starting choice of all the console rows. Later changes go
    // through escolher_zip, which reads the store again.
    decompress_ = ler_decompress();
    // Just queues the consoles. montar_sistemas_aos_poucos takes them from the front, so the rows
    // keep the order of all_systems.
    sistemas_pendentes_.assign(sistemas.begin(), sistemas.end());
}

void TelaConfig::montar_sistemas_aos_poucos() {
    // A console's row is five styled widgets, polished here so its cost falls in this turn and
    // not in the next one's polish requests: about half a frame's worth of rows per turn keeps
    // the window answering with many consoles.
    QVBoxLayout* col = colunas_[QStringLiteral("downloads")];
    QElapsedTimer relogio;
    relogio.start();
    while (!sistemas_pendentes_.empty()) {
        // Taken out of the queue before its row is built, so a console gets one row even though
        // the work is split over several turns.
        const db::Sistema s = std::move(sistemas_pendentes_.front());
        sistemas_pendentes_.pop_front();
        const QString sistema = q(s.name);
        const QString nome = bonito(sistema);
        QComboBox* manter = escolha(rotulados(MODOS_MANTER), q(s.keep_mode), LARGURA_SISTEMA, tx("config.depois_de_jogar", {{"console", nome.toStdString()}}));
        QString zip = QStringLiteral("auto");
        // Three cases: true shows "extract", false shows "zip", and a missing or non-boolean entry
        // shows "auto".
        if (const auto it = decompress_.find(s.name); it != decompress_.end() && it->is_boolean())
            zip = it->get<bool>() ? QStringLiteral("extract") : QStringLiteral("zip");
        QComboBox* modo_zip = escolha(rotulados(MODOS_ZIP), zip, LARGURA_SISTEMA, tx("config.arquivo_compactado", {{"console", nome.toStdString()}}));
        auto* linha_ = new LinhaConfig(nome, {}, {manter, modo_zip});
        // With four items in the column the stretch is at index 3: the first console goes in at 3
        // and pushes it to 4, and the next goes in at 4. The rows therefore stay in queue order.
        col->insertWidget(col->count() - 1, linha_);  // before the closing stretch
        linha_->ensurePolished();
        por_sistema[sistema] = {manter, modo_zip};
        // The name is captured by copy, because s is gone when this loop pass ends.
        connect(manter, &QComboBox::currentIndexChanged, this, [manter, s = s.name](int i) {
            if (i < 0) return;
            try {
                db::set_keep_mode(s, manter->itemData(i).toString().toStdString());
            } catch (const std::exception& e) {
                paths::log(TAG, s + ": modo de manter não gravado: " + e.what());
            }
        });
        // escolher_zip lets a failed write throw, and it is caught here so that no exception
        // escapes into Qt's event loop.
        connect(modo_zip, &QComboBox::currentIndexChanged, this, [this, modo_zip, sistema](int i) {
            if (i < 0) return;
            try {
                escolher_zip(sistema, modo_zip->itemData(i).toString());
            } catch (const std::exception& e) {
                paths::log(TAG, sistema.toStdString() + ": decompress não gravado: " + e.what());
            }
        });
        // Tested after a row is finished, so each turn makes progress even if one row exceeds the
        // budget. With a budget of 8 ms and rows of 3 ms, the checks see 3, 6 and 9, and the turn
        // ends after three rows.
        if (relogio.elapsed() >= orcamento_ms) break;
    }
    // A zero timer lets pending events run before the next batch. With this as its context, the
    // call is dropped if the page is destroyed first.
    if (montando_downloads()) QTimer::singleShot(0, this, [this] { montar_sistemas_aos_poucos(); });
}

// Changes one console by reading the whole map, editing its entry and writing the map back. The
// map is read fresh, so choices made since the tab was built are kept. A failed write throws to
// the caller.
void TelaConfig::escolher_zip(const QString& sistema, const QString& modo) {
    nlohmann::json mapa = ler_decompress();
    const std::string s = sistema.toStdString();
    // Automatic drops the entry, so the console follows the automatic rule again instead of
    // freezing today's default.
    if (modo == u"auto")
        mapa.erase(s);
    else
        mapa[s] = modo == u"extract";
    db::set_setting("decompress", mapa);
}

// ---- Desempenho ----

void TelaConfig::montar_desempenho() {
    // There is no guard inside this method; mostrar_aba tests the flag before calling, and a
    // second call would add all the rows again.
    desempenho_montado_ = true;
    QVBoxLayout* col = colunas_[QStringLiteral("desempenho")];
    // Everything goes before the stretch, which stays last.
    int pos = col->count() - 1;
    // pos starts at the index of the stretch and grows with each widget. In a column holding just
    // the stretch it is 0, so the widgets land at 0, 1, 2 and the stretch moves down.
    auto por = [&](QWidget* w) { col->insertWidget(pos++, w); };

    por(secao(tx("graficos.sua_maquina")));
    auto* caixa_w = new QWidget;
    caixa_w->setObjectName(QStringLiteral("linha"));
    auto* caixa_col = new QVBoxLayout(caixa_w);
    caixa_col->setContentsMargins(0, 0, 0, 0);
    caixa_col->setSpacing(0);
    // Placeholder shown until the reading ends; ler_maquina then replaces it with the grid or with
    // a failure note.
    nota_maquina = apoio(tx("config.lendo_informacoes_maquina"));
    caixa_col->addWidget(nota_maquina);
    caixa_maquina_ = caixa_w;
    por(caixa_w);

    OpcoesBotao o_graficos;
    o_graficos.tipo = QStringLiteral("ghost");
    o_graficos.icone = QStringLiteral("seta_direita");
    btn_graficos = botao(tx("config.abrir_graficos"), o_graficos);
    const bool win = so_windows();
    por(new LinhaConfig(win ? tx("config.otimizacao_grafica_dlss") : tx("config.otimizacao_grafica"),
                        win ? tx("config.otimizacao_automatica_console_app")
                            : tx("config.otimizacao_automatica_console_fica"),
                        {btn_graficos.data()}, false));
    // The window is looked up at the click, not when the row is built. The slot is called by name,
    // so a top-level window without it leaves the click with no effect.
    connect(btn_graficos.data(), &QPushButton::clicked, this, [this] {
        // Only a main window offers the graphics page.
        QMetaObject::invokeMethod(window(), "mostrar", Q_ARG(QString, QStringLiteral("graficos")));
    });

    // The dedicated card switch exists outside Windows, and just when gpu::dedicada finds a card.
    // An error in the search is logged and counts as no card.
    if (!win) {
        std::optional<gpu::Placa> placa;
        try {
            placa = gpu::dedicada(pasta_drm);
        } catch (const std::exception& e) {
            paths::log(TAG, std::string("placas de vídeo ilegíveis: ") + e.what());
        }
        if (placa) {
            // The starting state is given to the constructor before toggled is connected, so
            // showing it writes nothing to the store.
            placa_dedicada = new Interruptor(tx("config.jogar_placa_dedicada"), gpu::ligado());
            por(new LinhaConfig(tx("config.placa_video_jogos"),
                                tx("config.placa_dedicada_ajuda", {{"fabricante", placa->fabricante}}),
                                {placa_dedicada.data()}));
            connect(placa_dedicada.data(), &QAbstractButton::toggled, this, [](bool ligado) {
                try {
                    db::set_setting(gpu::CHAVE_LIGADO, ligado ? "auto" : "nao");
                } catch (const std::exception& e) {
                    paths::log(TAG, std::string("linux_gpu_dedicada não gravado: ") + e.what());
                }
            });
        }
    }
    // The Windows health panel is not part of this build.

    por(secao(tx("config.emuladores")));
    btn_reparar_emuladores = botao(tx("config.reparar_emuladores"));
    por(new LinhaConfig(tx("config.reparar_emuladores"),
                        tx("config.confere_emuladores_instalados_corrige"),
                        {btn_reparar_emuladores.data()}, false));
    connect(btn_reparar_emuladores.data(), &QPushButton::clicked, this, [this] { reparar_emuladores(); });

    // Comes last, once the box and its placeholder that the result will change are in place.
    ler_maquina();
}

// Starts the reading on a task, which may be answered at once by the result kept from an earlier
// page. The grid is built back in the page, when terminou arrives.
void TelaConfig::ler_maquina() {
    tarefa_maquina_ = std::make_unique<Tarefa>();
    connect(tarefa_maquina_.get(), &Tarefa::terminou, this, [this](const std::any& resultado, const std::exception_ptr& erro) {
        if (tarefa_maquina_) tarefa_maquina_.release()->deleteLater();
        // The box may be gone by the time the reading ends, and then there is nowhere to show it.
        if (!caixa_maquina_) return;
        // The cast relies on montar_desempenho having given this box a QVBoxLayout; another layout
        // type there would break it.
        auto* col = static_cast<QVBoxLayout*>(caixa_maquina_->layout());
        if (nota_maquina) {
            col->removeWidget(nota_maquina);
            nota_maquina->deleteLater();
            // deleteLater leaves the label alive until the event loop runs, so the pointer is
            // cleared by hand to stop anything reaching it meanwhile.
            nota_maquina.clear();
        }
        using Pares = std::optional<std::vector<std::pair<QString, QString>>>;
        // Pares must match the return type of ler_a_maquina exactly, otherwise the cast gives null
        // and the result is shown as a failure.
        const auto* pares = std::any_cast<Pares>(&resultado);
        // An error, a result of another type, an unreadable machine and an empty list all lead to
        // the same note.
        if (erro || !pares || !*pares || (*pares)->empty()) {
            nota_maquina = apoio(tx("config.nao_consegui_ler_informacoes"));
            col->addWidget(nota_maquina);
            return;
        }
        col->addSpacing(12);
        grade_maquina = new GradeChaveValor(**pares, 2);
        col->addWidget(grade_maquina);
        col->addSpacing(8);
    });
    tarefa_maquina_->rodar([leitura = leitura_hardware] { return ler_a_maquina(leitura); });
}

// Repairs and reports in one go, directly on the calling thread and not on a task, so the window
// waits for repair_all to return.
void TelaConfig::reparar_emuladores() {
    emufix::RelatorioReparo rel;
    try {
        rel = emufix::repair_all();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("reparo dos emuladores: ") + e.what());
    }
    // What was checked: the emulators the store records as installed.
    int n = 0;
    try {
        for (const auto& e : db::all_emulators())
            if (e.installed) ++n;
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("emuladores ilegíveis: ") + e.what());
    }
    QString texto = txn("config.emuladores_verificados", n);
    // The missing arcade files decide the form of the answer: none gives a passing toast, and any
    // gives a box the player has to close.
    if (rel.arcade_missing.empty()) {
        toast(this, texto, QStringLiteral("ok"));
        return;
    }
    QStringList sistemas;
    // Builds one entry per system: a system x lacking files a and b becomes "x: a, b".
    for (const auto& [sistema, arquivos] : rel.arcade_missing) {
        QStringList nomes;
        for (const auto& a : arquivos) nomes << q(a);
        sistemas << q(sistema) + QStringLiteral(": ") + nomes.join(QStringLiteral(", "));
    }
    texto += tx("config.bios_em_falta") +
             sistemas.join(QStringLiteral(", "));
    if (caixa) caixa(this, QMessageBox::Information, tx("config.reparar_emuladores"), texto);
}

}  // namespace tavix::ui
