/*
 * Starts installed games through the runner program, and draws the library page with the dialog
 * that imports a game file already on disk. The play half turns a row into a ROM path, may put the
 * controller overlay in between, then starts the runner and registers it under its lower-cased
 * path; timers poll it until it ends. The page half reads rows into a Leitura, on a worker at
 * first entry and on the GUI thread for reloads, and aplicar hands them to the chips and the grid.
 * Several caches are indexed by row, so they must be dropped whenever the rows are replaced.
 * Process state and widgets are used without locks and belong to the GUI thread; workers get
 * copies.
 */
#include "ui_qt/tela_jogos.hpp"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QStyle>
#include <QElapsedTimer>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include <chrono>
#include <exception>
#include <memory>

#include "tavix_core/erro.hpp"
#include "tavix_core/adocao.hpp"
#include "tavix_core/controles.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/reparos.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/manter_descartar.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

namespace {

namespace proc = plataforma::linux;

constexpr char TAG[] = "JOGAR";
// Shared by the watchers and the reaping timer, so an ending is noticed up to about a second late.
constexpr int INTERVALO_VIGIA_MS = 1000;
// How long the wait cursor stays after a start; a failed start takes it away sooner.
constexpr int CURSOR_MS = 2500;

// One runner started here: its process and, when watched, its start mark.
struct Corrida {
    proc::ProcessoSolto processo;
    // Set only when a caller wants to hear of the end. Its file tells whether the emulator itself
    // came up, so it must last until that answer has been read.
    std::optional<marca_emulador::Marca> marca;
};

// State of the play path for the whole process, reached through estado() and used on the GUI
// thread without a lock.
struct Estado {
    // A failed start removes its entry, so the player can try again at once.
    std::map<QString, double> ultimo_lancamento;                 // launch key -> seconds
    // An entry stays after its runner ends, until runner_vivo reports the end or a new start of
    // the same ROM replaces it.
    std::map<QString, std::shared_ptr<Corrida>> processos;       // launch key -> last runner
    std::vector<QPointer<QTimer>> vigias;                        // running watchers
    QPointer<QTimer> colheita;                                   // reaps registry entries
    // Empty means the steady clock; see agora().
    std::function<double()> relogio;
    // When empty, games start without the controller step.
    AbrirConecteControle conecte;
};

// The connect-the-controller overlay of the controllers page, opened over the window.
void abrir_conecte_controle(QWidget* pai, const QString& nome, const QString& console, std::function<void()> jogar) {
    auto* dialogo = new DialogoConectarControle(pai, nome, console, std::move(jogar), QStringLiteral("jogar"));
    dialogo->abrir();
}

// Built on first use with the real overlay already in place, so a caller of
// definir_conecte_controle replaces it and is never overwritten later.
Estado& estado() {
    static Estado e = [] {
        Estado novo;
        novo.conecte = abrir_conecte_controle;
        return novo;
    }();
    return e;
}

// Seconds from an arbitrary origin: only differences mean anything. The steady clock is used so
// that a change of the system time can neither stretch nor cut the debounce window.
double agora() {
    auto& e = estado();
    if (e.relogio) return e.relogio();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// The key ignores case, so "/roms/A.zip" and "/roms/a.zip" share one debounce time and one
// registry entry. Every look-up in the registry must go through here.
QString chave_de(const std::string& rom) { return q(rom).toLower(); }

void caixa_critica(QWidget* pai, const QString& texto) {
    QMessageBox caixa(QMessageBox::Critical, QStringLiteral("TAVIX"), texto, QMessageBox::Ok, pai);
    caixa.setTextFormat(Qt::PlainText);  // names and paths from outside are never markup
    caixa.exec();
}

// Whatever a callback lets out stops here: nothing around a slot or a timer catches it.
template <class F>
void sem_excecao(const char* onde, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        // Building the message or writing the log may throw too, and an exception leaving this
        // noexcept function would end the program, hence the second try.
        try {
            paths::log(TAG, std::string(onde) + ": " + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            paths::log(TAG, std::string(onde) + ": erro desconhecido");
        } catch (...) {
        }
    }
}

// Registry entries nobody asks about are still reaped once they end: one timer polls them
// while any is running, and keeps the ending for runner_vivo's one "false".
void colher_registro() {
    auto& e = estado();
    bool algum_rodando = false;
    for (auto& [chave, c] : e.processos) {
        // The loop goes on after finding a running one: each entry has to be polled, since the
        // poll is what collects an ended process.
        if (!c->processo.verificar()) algum_rodando = true;
    }
    // With nothing left to wait for the timer rests; the next start wakes it through
    // agendar_colheita.
    if (!algum_rodando && e.colheita) e.colheita->stop();
}

void agendar_colheita() {
    auto& e = estado();
    // Made on first need and owned by the application object. The QPointer turns null if that
    // object goes, so a dead timer is never reused.
    if (!e.colheita) {
        e.colheita = new QTimer(QCoreApplication::instance());
        e.colheita->setInterval(INTERVALO_VIGIA_MS);
        QObject::connect(e.colheita, &QTimer::timeout, [] { sem_excecao("colheita", colher_registro); });
    }
    // Starting an active QTimer begins its interval again, so frequent launches could keep putting
    // the poll off; a running timer is left alone.
    if (!e.colheita->isActive()) e.colheita->start();
}

// The watcher: a 1000 ms timer owned by the application object, until the tick that sees
// the end.
void quando_fechar(std::shared_ptr<Corrida> corrida, AoFechar ao_fechar) {
    auto& e = estado();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(INTERVALO_VIGIA_MS);
    e.vigias.emplace_back(timer);
    // The capture shares ownership of the run, so it can still be polled after a second start of
    // the same ROM has replaced its registry entry.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, corrida, ao_fechar] {
        sem_excecao("vigia", [&] {
            const auto termino = corrida->processo.verificar();
            if (!termino) return;
            // Stopped before the callback: ao_fechar may open a dialog with its own event loop,
            // and a timer still running there would report the same end again.
            timer->stop();
            auto& vigias = estado().vigias;
            std::erase_if(vigias, [timer](const QPointer<QTimer>& t) { return !t || t == timer; });
            // Deleted later, because this code runs inside the timer's own signal.
            timer->deleteLater();
            // The mark is read before the reset below, which takes away the folder the answer
            // comes from. Without a mark the emulator counts as not started.
            FimDoRunner fim{*termino, corrida->marca && corrida->marca->emulador_iniciou()};
            corrida->marca.reset();  // the folder goes with the answer
            // With this exit code the watcher ends without telling the caller, so ao_fechar is not
            // a promise that every run is reported.
            if (termino->codigo == emulators::RUNNER_EMULADOR_NAO_ABRIU) return;
            ao_fechar(fim);
        });
    });
    timer->start();
}

// The runner program: TAVIX Runner in the application folder, else (a development build) the
// one beside this program's executable.
std::string programa_runner() {
    const fs::path instalado = caminho_runner();
    if (paths::e_arquivo(instalado)) return instalado.string();
    // applicationDirPath needs an application object, so without one only the installed place is
    // considered.
    if (QCoreApplication::instance()) {
        const fs::path ao_lado =
            fs::path(QCoreApplication::applicationDirPath().toStdString()) / instalado.filename();
        if (paths::e_arquivo(ao_lado)) return ao_lado.string();
    }
    // When neither file exists the installed path is returned all the same; dealing with the
    // missing program is left to the start.
    return instalado.string();
}

// The start, on the GUI thread. True when a runner was started.
bool executar(QWidget* pai, const LinhaDeJogo& j, const QString& nome, const std::string& rom,
              const AoFechar& ao_fechar, const std::optional<OpcoesOnline>& online) {
    auto& e = estado();
    const QString chave = chave_de(rom);
    const double t = agora();
    // Only plain starts are held back by the window. An online start passes, yet its time is
    // stored below, so a plain start right after it is refused.
    if (!online) {
        if (auto it = e.ultimo_lancamento.find(chave);
            it != e.ultimo_lancamento.end() && t - it->second < JANELA_DEBOUNCE_S) {
            return false;
        }
    }
    // Stored before the process starts; the failure branch below takes it out again.
    e.ultimo_lancamento[chave] = t;

    // Override cursors form a stack, so this one must be restored exactly once: by the timer, or
    // by the failure branch, which removes the timer first.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QPointer<QTimer> devolver = new QTimer(QCoreApplication::instance());
    devolver->setSingleShot(true);
    QObject::connect(devolver, &QTimer::timeout, devolver, [t = devolver.data()] {
        QApplication::restoreOverrideCursor();
        t->deleteLater();
    });
    devolver->start(CURSOR_MS);

    proc::OpcoesProcesso op;
    // The command is built before the try, so an exception here goes up to the caller's
    // sem_excecao instead of opening the error box below.
    op.argv = detail::linha_de_comando(j.system(), rom, online);
    op.pasta = paths::APP_DIR;
    op.entrada = proc::Entrada::Herdar;
    op.saida = proc::Saida::Herdar;
    auto corrida = std::make_shared<Corrida>();
    // The environment, the mark and the start share one failure path: cursor back, debounce time
    // forgotten, message shown, false returned.
    try {
        op.ambiente = paths::clean_env();
        if (ao_fechar) {
            corrida->marca = marca_emulador::Marca::criar();
            // Must come after clean_env, which replaces the whole environment. If no mark could be
            // made the runner still starts, only without the variable.
            if (corrida->marca) (*op.ambiente)[marca_emulador::VARIAVEL] = corrida->marca->arquivo().string();
        }
        corrida->processo = proc::iniciar_solto(op);
    } catch (const std::exception& erro) {
        // Done before the message box: that box blocks until it is closed, and would otherwise sit
        // under a wait cursor.
        if (devolver) {
            devolver->stop();
            delete devolver.data();
            QApplication::restoreOverrideCursor();
        }
        e.ultimo_lancamento.erase(chave);
        paths::log(TAG, "runner não iniciou: " + std::string(erro.what()));
        caixa_critica(pai, tx("jogos.nao_consegui_abrir", {{"nome", nome.toStdString()}, {"erro", para_o_jogador(erro)}}));
        return false;
    }
    paths::log(TAG, "runner " + std::to_string(corrida->processo.pid()) + " system='" + j.system() + "' rom='" +
                        rom + "'" + (online ? " online" : ""));
    // Replaces an earlier run of the same ROM. That run's watcher, if it has one, holds its own
    // reference and goes on.
    e.processos[chave] = corrida;
    agendar_colheita();
    // Without a callback only the reaping timer follows the process.
    if (ao_fechar) quando_fechar(corrida, ao_fechar);
    return true;
}

}  // namespace

// ---- LinhaDeJogo ----

LinhaDeJogo LinhaDeJogo::da_biblioteca(const instalar_membros::LinhaDaBiblioteca& l) {
    // Fills the same column names a database row has, so the page treats both kinds alike. The
    // membro_id column is what later sends a row to the members' way of playing, removing and
    // badging.
    db::Linha c{{"system", l.system},       {"file", l.file},
                {"name", l.name},           {"real_path", l.real_path},
                {"disk_size", l.disk_size}, {"size", l.size},
                {"installed", std::int64_t{l.installed}}, {"membro_id", l.membro_id}};
    // The column is left out when there is no cover, and capa_de then goes on to its other
    // sources.
    if (l.capa) c["capa"] = l.capa->string();
    return LinhaDeJogo(std::move(c));
}

// A column as text, whatever number type it holds. A missing column, a null and any other type all
// give none, while an empty string is returned as it is, so callers test for both.
std::optional<std::string> LinhaDeJogo::opcional(std::string_view chave) const {
    const auto it = campos_.find(std::string(chave));
    if (it == campos_.end()) return std::nullopt;
    const db::Valor& v = it->second;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    // Seventeen significant digits are enough to read the same double back: 0.5 gives "0.5" and
    // 0.1 gives "0.10000000000000001".
    if (const auto* d = std::get_if<double>(&v)) return QString::number(*d, 'g', 17).toStdString();
    return std::nullopt;
}

std::int64_t LinhaDeJogo::disk_size() const {
    const auto it = campos_.find("disk_size");
    if (it == campos_.end()) return 0;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
    if (const auto* d = std::get_if<double>(&it->second)) return static_cast<std::int64_t>(*d);
    return 0;
}

std::string LinhaDeJogo::nome_exibido() const {
    std::string n = name();
    if (!n.empty()) return n;
    const std::string f = file();
    // Keeps what follows the last slash, or the whole text when there is none: "disc/Game A.iso"
    // gives "Game A.iso", which is then passed to paths::radical.
    const std::string base = f.substr(f.find_last_of('/') == std::string::npos ? 0 : f.find_last_of('/') + 1);
    return paths::radical(base);
}

// The callback that takes the ending wins over the plain one; with neither set the call does
// nothing.
void AoFechar::operator()(const FimDoRunner& fim) const {
    if (com_fim_) {
        com_fim_(fim);
    } else if (simples_) {
        simples_();
    }
}

// ---- the path ----

bool jogar_diretamente(QWidget* pai, const LinhaDeJogo& j, const std::optional<std::string>& rom_para_baixar,
                       AoFechar ao_fechar, const std::optional<OpcoesOnline>& online) {
    // Stays false when the overlay takes over, because the start then happens later, if at all. A
    // false result therefore doesn't always mean failure.
    bool iniciou = false;
    sem_excecao("jogar", [&] {
        const QString nome = q(j.nome_exibido());
        const std::string sistema = j.system();

        std::string rom;
        const std::string real = j.real_path();
        // Order of choice: the row's real path if it exists, then the path the caller gave, then
        // the placeholder's name in the system's folder.
        if (!real.empty() && paths::existe(real)) {
            rom = real;
        } else if (rom_para_baixar) {
            rom = *rom_para_baixar;
        } else {
            rom = (paths::system_dir(sistema) / fakeroms::fake_rom_name(sistema, j.file())).string();
        }
        // A path given by the caller may name a file that is not there yet, so only the other two
        // cases must exist.
        if (!rom_para_baixar && !paths::existe(rom)) {
            caixa_critica(pai, tx("jogos.nao_encontrei_arquivo", {{"nome", nome.toStdString()}, {"arquivo", rom}}));
            return;
        }

        // The overlay is skipped when no opener is set, for systems in WIN_LIKE, for online games,
        // and when SDL is not available.
        const auto& conecte = estado().conecte;
        if (conecte && !emulators::WIN_LIKE.count(q(sistema).toLower().toStdString()) && !online &&
            controles::sdl_disponivel()) {
            // The player may answer long after this call has returned, so the row, name, path and
            // callback are copied, and the parent is held by a pointer that turns null if the
            // widget goes.
            QPointer<QWidget> dono = pai;
            conecte(pai, nome, bonito(q(sistema)), [dono, j, nome, rom, ao_fechar] {
                // The callback runs outside the sem_excecao around this method, so it needs its
                // own.
                sem_excecao("jogar", [&] { executar(dono, j, nome, rom, ao_fechar, std::nullopt); });
            });
            return;
        }
        iniciou = executar(pai, j, nome, rom, ao_fechar, online);
    });
    return iniciou;
}

// None means no known run, true means running, and false is given once, for the end: the entry is
// erased with that answer and the next call gives none.
std::optional<bool> runner_vivo(const std::string& rom) {
    auto& e = estado();
    const auto it = e.processos.find(chave_de(rom));
    if (it == e.processos.end()) return std::nullopt;
    bool terminou = false;
    // If the poll throws, terminou stays false: the entry is kept and the run is reported as
    // alive.
    sem_excecao("runner_vivo", [&] { terminou = it->second->processo.verificar().has_value(); });
    if (!terminou) return true;
    e.processos.erase(it);
    return false;
}

// An empty function turns the overlay off; detail::conecte_controle_padrao gives back the one to
// restore.
void definir_conecte_controle(AbrirConecteControle abrir) { estado().conecte = std::move(abrir); }

AbrirConecteControle detail::conecte_controle_padrao() { return abrir_conecte_controle; }

namespace detail {

void definir_relogio(std::function<double()> relogio) { estado().relogio = std::move(relogio); }

// The system's default emulator and core are used, except online, where the core comes from the
// options and the emulator is always libretro.
std::vector<std::string> linha_de_comando(const std::string& sistema, const std::string& rom,
                                          const std::optional<OpcoesOnline>& online) {
    auto [emulador, core] = emulators::default_emulator(sistema);
    if (online) {
        emulador = "libretro";
        core = online->core;
    }
    // Option and value are separate elements, so a ROM path with spaces stays one argument and
    // needs no quotes.
    std::vector<std::string> argv{programa_runner(), "-system", sistema, "-emulator", emulador,
                                  "-core", core, "-rom", rom};
    // The online arguments go last, after the ROM.
    if (online) argv.insert(argv.end(), online->args.begin(), online->args.end());
    return argv;
}

// Drops stopped or deleted timers before counting, so the call also tidies the list.
int vigias() {
    auto& v = estado().vigias;
    std::erase_if(v, [](const QPointer<QTimer>& t) { return !t || !t->isActive(); });
    return static_cast<int>(v.size());
}

// Counts ended runs too, as long as runner_vivo has not reported them.
int registrados() { return static_cast<int>(estado().processos.size()); }

// The process id stays available after the run has ended, until its entry is erased.
std::optional<pid_t> pid_registrado(const std::string& rom) {
    const auto& p = estado().processos;
    const auto it = p.find(chave_de(rom));
    if (it == p.end()) return std::nullopt;
    return it->second->processo.pid();
}

}  // namespace detail

}  // namespace tavix::ui

// ==== "Meus jogos" ====

namespace tavix::ui {

namespace {

constexpr char TAG_PAGINA[] = "JOGOS";
// Longest error text put in a message, so that a long one can't fill the dialog.
constexpr std::size_t CORTE_ERRO = 300;

const QString FILTRO_IMPORTAR = tx("jogos.jogos_pacotes_zip_7z");

detail::Importador& importador() {
    static detail::Importador f;
    return f;
}

QString primeiros_q(const QString& s, std::size_t n) {
    return QString::fromStdString(texto::primeiros(s.toStdString(), n));
}

void caixa(QWidget* pai, QMessageBox::Icon icone, const QString& texto) {
    QMessageBox m(icone, QStringLiteral("TAVIX"), texto, QMessageBox::Ok, pai);
    m.setTextFormat(Qt::PlainText);
    m.exec();
}

}  // namespace

void detail::definir_importador(Importador f) { importador() = std::move(f); }

// ---- DialogoImportar ----

std::function<std::optional<QString>(QWidget*, const QString&, const QString&)> DialogoImportar::escolher =
    [](QWidget* pai, const QString& titulo, const QString& filtro) -> std::optional<QString> {
    // The file dialog gives an empty string when it is cancelled, which becomes none here.
    const QString r = QFileDialog::getOpenFileName(pai, titulo, QString(), filtro);
    if (r.isEmpty()) return std::nullopt;
    return r;
};

DialogoImportar::DialogoImportar(QWidget* pai) : Sobreposicao(pai, 560) {
    cabecalho(QString(), tx("jogos.adicionar_jogo_ja_baixei"),
              tx("jogos.escolha_console_arquivo_tavix"));
    QVBoxLayout* v = corpo();
    v->addWidget(rotulo(tx("jogos.console")));
    console = new QComboBox;
    console->setAccessibleName(tx("jogos.console"));
    // The first entry carries an invalid value, and that is how revisar and importar recognise
    // that no console has been chosen.
    console->addItem(tx("jogos.escolha_console"), QVariant());
    // If the list can't be read the dialog still opens, but with the first entry alone, so the add
    // button stays disabled.
    try {
        for (const auto& id : importar::consoles_disponiveis()) console->addItem(bonito(q(id)), q(id));
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("consoles ilegíveis: ") + e.what());
    }
    v->addWidget(console);
    v->addSpacing(6);
    v->addWidget(rotulo(tx("jogos.arquivo_jogo")));
    arquivo_rotulo = apoio(tx("jogos.nenhum_arquivo_escolhido"));
    arquivo_rotulo->setWordWrap(true);
    OpcoesBotao ob;
    ob.icone = QStringLiteral("pasta");
    btn_arquivo = botao(tx("jogos.escolher_arquivo"), ob);
    v->addWidget(linha({arquivo_rotulo, btn_arquivo}, 8, 0));
    status = apoio(QString());
    status->setWordWrap(true);
    v->addWidget(status);
    barra = barra_progresso();
    barra->setRange(0, 100);
    barra->hide();
    v->addWidget(barra);

    OpcoesBotao of;
    of.tipo = QStringLiteral("ghost");
    btn_fechar = botao(tx("common.close"), of);
    OpcoesBotao oc;
    oc.tipo = QStringLiteral("destrutivo");
    btn_cancelar = botao(tx("jogos.cancelar_importacao"), oc);
    // Cancel and close take turns: cancel shows only while an import runs, close only while none
    // does.
    btn_cancelar->hide();
    OpcoesBotao oa;
    oa.primario = true;
    btn_adicionar = botao(tx("jogos.adicionar"), oa);
    rodape({btn_fechar, btn_cancelar, btn_adicionar});

    // Connected after the list is filled: the first addItem changes the current index, and revisar
    // would then use the status and add button before they exist.
    connect(console, &QComboBox::currentIndexChanged, this, [this] { revisar(); });
    connect(btn_arquivo, &QPushButton::clicked, this, [this] { escolher_arquivo(); });
    connect(btn_fechar, &QPushButton::clicked, this, [this] { fechar(); });
    connect(btn_cancelar, &QPushButton::clicked, this, [this] { cancelar(); });
    connect(btn_adicionar, &QPushButton::clicked, this, [this] { importar(); });
    revisar();
}

DialogoImportar::~DialogoImportar() = default;

// Sets the text and its tone together and refits the card, so status texts should go through here.
void DialogoImportar::definir_status(const QString& texto, const QString& tom_) {
    status->setText(texto);
    tom(status, tom_);
    // The card was sized when it opened: it grows with a longer line, staying centred.
    const int antes = cartao->height();
    cartao->adjustSize();
    // Centred, but never nearer than 16 pixels to the top: in a height of 900, a card of 400 goes
    // to y 250, while one of 880 would get 10 and goes to 16.
    if (cartao->height() != antes) cartao->move(cartao->x(), std::max(16, (height() - cartao->height()) / 2));
}

// Decides whether the add button is enabled and which hint shows. It always replaces the status
// text, so a result message has to be set after calling it.
void DialogoImportar::revisar() {
    const bool tem_console = console->currentData().isValid();
    btn_adicionar->setEnabled(tem_console && arquivo.has_value() && !importando());
    if (!tem_console)
        definir_status(tx("jogos.comece_escolhendo_console"), QStringLiteral("apoio"));
    else if (!arquivo)
        definir_status(tx("jogos.agora_escolha_arquivo_jogo"), QStringLiteral("apoio"));
    else
        definir_status(QString(), QStringLiteral("apoio"));
}

void DialogoImportar::escolher_arquivo() {
    if (importando() || !escolher) return;
    const auto r = escolher(this, tx("jogos.escolha_jogo"), FILTRO_IMPORTAR);
    // Cancelling the file dialog leaves the earlier choice in place.
    if (!r || r->isEmpty()) return;
    arquivo = *r;
    arquivo_rotulo->setText(QFileInfo(*r).fileName());
    tom(arquivo_rotulo, QStringLiteral("normal"));
    revisar();
}

void DialogoImportar::importar() {
    if (importando()) return;
    if (!arquivo) {
        definir_status(tx("jogos.escolha_arquivo_jogo_primeiro"), QStringLiteral("aviso"));
        return;
    }
    if (!console->currentData().isValid()) {
        definir_status(tx("jogos.escolha_console_2"), QStringLiteral("aviso"));
        return;
    }
    // The inputs are locked for the whole import; terminou opens them again on every outcome.
    btn_adicionar->setEnabled(false);
    btn_arquivo->setEnabled(false);
    console->setEnabled(false);
    barra->setValue(0);
    barra->show();
    // A fresh event for each import, so an earlier cancel can't stop this one.
    cancel_ = std::make_shared<extractor::Evento>();
    btn_fechar->hide();
    btn_cancelar->show();
    btn_cancelar->setEnabled(true);
    definir_status(QString(), QStringLiteral("apoio"));

    const std::string sistema = console->currentData().toString().toStdString();
    // Kept for the success message, which terminou builds when the worker is done.
    console_importado_ = console->currentData().toString();
    const fs::path caminho = fs::path(arquivo->toStdString());
    tarefa_ = std::make_unique<Tarefa>();
    connect(tarefa_.get(), &Tarefa::progresso, this, [this](const QString& texto, double fracao) {
        // Progress already on its way when the player cancels is dropped, so it can't overwrite
        // the cancelling text.
        if (cancelamento_pedido()) return;
        if (status->text() != texto) definir_status(texto, QStringLiteral("apoio"));
        // Out-of-range fractions are held to the bar's ends and the rest is cut to a whole
        // percent: 0.425 shows 42, 1.7 shows 100.
        barra->setValue(static_cast<int>(std::clamp(fracao, 0.0, 1.0) * 100.0));
    });
    connect(tarefa_.get(), &Tarefa::terminou, this,
            [this](const std::any& r, const std::exception_ptr& e) { terminou(r, e); });
    // The function is copied on the GUI thread, so the worker doesn't read the shared one while it
    // may be replaced.
    detail::Importador imp = importador();
    if (!imp) imp = [](const std::string& s, const fs::path& a, const importar::OpcoesImportar& o) {
        return importar::importar(s, a, o);
    };
    // The worker gets copies and no pointer to the dialog. Its share of the event matters:
    // op.cancel is a bare pointer, and terminou drops the dialog's own share.
    tarefa_->rodar([imp, sistema, caminho, relator = tarefa_->relator(), cancel = cancel_] {
        importar::OpcoesImportar op;
        op.progress = relator;
        op.cancel = cancel.get();
        return imp(sistema, caminho, op);
    });
}

// This only asks. The dialog stays busy until terminou runs, and the import may still succeed if
// the request comes too late. A second call does nothing.
void DialogoImportar::cancelar() {
    if (!importando() || cancelamento_pedido()) return;
    cancel_->set();
    btn_cancelar->setEnabled(false);
    definir_status(tx("jogos.cancelando_apagando_arquivos_temporarios"),
                   QStringLiteral("suave"));
}

// During an import, closing means cancelling and the overlay stays open; the player closes it once
// the end has arrived.
void DialogoImportar::fechar() {
    if (importando()) {
        cancelar();
        return;
    }
    Sobreposicao::fechar();
}

void DialogoImportar::terminou(const std::any& resultado, const std::exception_ptr& erro) {
    // Read before cancel_ is dropped on the next line, which is where the request is kept.
    const bool pedido = cancelamento_pedido();
    cancel_.reset();
    // Ownership is released and the deletion put off, because this runs inside the task's own
    // signal.
    if (tarefa_) tarefa_.release()->deleteLater();
    btn_cancelar->hide();
    btn_fechar->show();
    btn_arquivo->setEnabled(true);
    console->setEnabled(true);
    // Comes before the outcome is handled, since revisar replaces the status text and would wipe
    // the message.
    revisar();
    barra->hide();

    if (erro) {
        // Rethrown only to tell a cancelled import, which gets a quiet note, from a real failure,
        // which gets the red text below.
        try {
            std::rethrow_exception(erro);
        } catch (const extractor::ExtractionCancelled&) {
            definir_status(tx("jogos.importacao_cancelada_arquivos_temporarios"),
                           QStringLiteral("suave"));
            return;
        } catch (...) {
        }
        definir_status(tx("jogos.falhou", {{"erro", primeiros_q(mensagem_erro(erro), CORTE_ERRO).toStdString()}}), QStringLiteral("erro"));
        return;
    }

    // Reached also when the player cancelled but the import had already finished; the message then
    // begins by saying so.
    QString nome;
    if (const auto* p = std::any_cast<fs::path>(&resultado)) nome = q(p->filename().string());
    QString texto;
    if (pedido)
        texto += tx("jogos.cancelamento_tarde") + QStringLiteral(" ");
    texto += tx("jogos.adicionado_em", {{"nome", nome.toStdString()}, {"console", bonito(console_importado_).toStdString()}}) +
             QStringLiteral(" ");
    texto += so_windows() ? tx("jogos.abra_emulationstation_ve_lo")
                          : tx("jogos.ele_ja_esta_meus");
    // The page is looked up in the window because the dialog may be open over something else; when
    // it isn't found the toast goes on the window instead.
    TelaJogos* pagina = nullptr;
    if (auto* j = qobject_cast<Janela*>(window())) {
        const auto it = j->telas.find(QStringLiteral("jogos"));
        if (it != j->telas.end()) pagina = qobject_cast<TelaJogos*>(it->second);
    }
    if (pagina) pagina->recarregar();
    // The toast's parent is the page or the window, not this overlay, which closes two lines
    // below.
    toast(pagina ? static_cast<QWidget*>(pagina) : window(), texto, QStringLiteral("ok"));
    emit importou(nome);
    fechar();
}

// ---- TelaJogos ----

TelaJogos::TelaJogos() : Pagina(tx("tab.games")) {
    resumo = apoio(QString());
    resumo->setWordWrap(false);
    textos->addWidget(resumo);

    OpcoesBotao op;
    op.tipo = QStringLiteral("ghost");
    op.icone = QStringLiteral("atualizar");
    btn_procurar = botao(tx("jogos.procurar_disco"), op);
    btn_procurar->setToolTip(tx("jogos.procura_pasta_jogos_jogos"));
    OpcoesBotao oi;
    oi.primario = true;
    oi.icone = QStringLiteral("mais");
    btn_importar = botao(tx("jogos.adicionar_jogo_ja_baixei"), oi);
    btn_importar->setToolTip(tx("jogos.adicionar_jogo_ja_baixei"));
    btn_importar->setAccessibleName(tx("jogos.adicionar_jogo_ja_baixei"));
    cabecalho->addWidget(btn_procurar, 0, Qt::AlignTop);
    cabecalho->addWidget(btn_importar, 0, Qt::AlignTop);

    busca = campo_busca(tx("jogos.buscar_biblioteca"));
    busca->setMaximumWidth(420);
    ordem = new QComboBox;
    ordem->setAccessibleName(tx("jogos.ordenar"));
    ordem->setMinimumWidth(190);
    const QIcon ic = icone(QStringLiteral("ordenar"), QString::fromLatin1(tokens::TEXTO_3), 16);
    // The order of these entries is the order of the cases in preencher: 1 by name, 2 largest
    // first, 3 smallest first, anything else by console and then name. Change both together.
    for (const char* o : ORDENS) ordem->addItem(ic, tx(o));
    auto* barra_busca = new QHBoxLayout;
    barra_busca->setSpacing(12);
    barra_busca->addWidget(busca, 1);
    barra_busca->addStretch(1);
    barra_busca->addWidget(ordem);
    raiz->addLayout(barra_busca);

    caixa_chips = new QWidget;
    caixa_chips->setObjectName(QStringLiteral("linha"));
    new Fluxo(caixa_chips, 8);
    caixa_chips->hide();
    raiz->addWidget(caixa_chips);
    raiz->addSpacing(8);

    auto* corpo = new QWidget;
    corpo->setObjectName(QStringLiteral("linha"));
    auto* v = new QVBoxLayout(corpo);
    v->setContentsMargins(4, 4, 8, 24);
    btn_vazio = botao(tx("jogos.abrir_catalogo"));
    vazio = new EstadoVazio(QStringLiteral("jogos"), tx("jogos.nenhum_jogo_instalado_ainda"), QString(), btn_vazio);
    vazio->hide();
    grade = new Grade(tokens::CAPA_LARGURA_MIN, tokens::GAP_GRADE, 10);
    v->addWidget(vazio);
    v->addWidget(grade);
    v->addStretch(1);
    raiz->addWidget(rolagem(corpo), 1);

    connect(btn_procurar, &QPushButton::clicked, this, [this] { procurar_no_disco(); });
    connect(btn_importar, &QPushButton::clicked, this, [this] { abrir_importar(); });
    connect(busca, &QLineEdit::textChanged, this, [this] { preencher(); });
    connect(ordem, &QComboBox::currentIndexChanged, this, [this] { preencher(); });
    // One button with two jobs. The "limpar" property, set by preencher along with the button's
    // text, says which one is on show.
    connect(btn_vazio, &QPushButton::clicked, this, [this] {
        if (btn_vazio->property("limpar").toBool()) {
            filtro.reset();
            {
                // Clearing the field would run preencher through textChanged, before the chips are
                // rebuilt; blocked, the grid is filled once, below.
                const QSignalBlocker bloqueio(busca);
                busca->clear();
            }
            montar_chips();
            preencher();
        } else {
            ir_para(QStringLiteral("catalogo"));
        }
    });
    // The list is read on entry (`ao_entrar`), which every showing of the page runs: reading
    // it here too only slowed the launcher's start.
}

TelaJogos::~TelaJogos() = default;

// Later entries reload on the spot, so changes made elsewhere show at once.
void TelaJogos::ao_entrar() {
    if (lida_) {
        recarregar();
        return;
    }
    // The first entry reads in the background and shows the list when it arrives.
    if (tarefa_leitura_) return;
    // The number tells this read from anything newer: recarregar raises it, and a background
    // result with an old number is thrown away.
    const int rodada = ++rodada_;
    tarefa_leitura_ = std::make_unique<Tarefa>();
    connect(tarefa_leitura_.get(), &Tarefa::terminou, this, [this, rodada](const std::any& r, const std::exception_ptr&) {
        if (tarefa_leitura_) tarefa_leitura_.release()->deleteLater();
        if (rodada != rodada_ || lida_) return;  // a reload already showed a newer read
        lida_ = true;
        // A result that holds no Leitura means the worker failed, and the rows are then read here
        // on the GUI thread.
        if (const auto* l = std::any_cast<Leitura>(&r))
            aplicar(*l, true);
        else
            recarregar();
        QTimer::singleShot(0, this, [this] { preparar_busca(); });
    });
    // The covers are looked up on the worker as well, so building the first cards needs no search
    // through the art folders.
    tarefa_leitura_->rodar([] { return ler(true); });
}

void TelaJogos::preparar_busca() {
    // The search field's clear button draws its icon when the first letter is typed, and the
    // style looks that icon up in the icon theme then: tens of milliseconds, once a process,
    // that would land on a keystroke's turn. The look-up runs here, in a turn of its own.
    const int tam = busca->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, busca);
    for (QAction* a : busca->findChildren<QAction*>())
        if (!a->icon().isNull()) (void)a->icon().pixmap(QSize(tam, tam), busca->devicePixelRatio());
}

// Uses no member of the page, so a worker can run it. Each source has its own try: a failure in
// one leaves out its part and the others still show.
TelaJogos::Leitura TelaJogos::ler(bool com_artes) {
    const paths::PastaDeRomsFixa mesma_pasta;  // every card's art looks in it: read it once
    Leitura r;
    try {
        const auto jogos = db::installed_games();
        // Rows and total reach the result only after both reads have succeeded, so the page never
        // shows rows beside the total of a failed read.
        std::vector<LinhaDeJogo> lidas;
        for (auto& m : extras::com_extras_no_tamanho(jogos)) lidas.emplace_back(std::move(m));
        const std::int64_t t = db::total_disk_usage();
        r.linhas = std::move(lidas);
        r.total = t;
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("jogos instalados ilegíveis: ") + e.what());
        r.linhas.clear();
        r.total = 0;
    }

    // Lower-cased like the keys used with capas_por_caminho, so the same file is recognised
    // whatever the case of its path.
    std::set<std::string> caminhos;
    for (const auto& l : r.linhas) {
        const std::string real = l.real_path();
        if (!real.empty()) caminhos.insert(texto::minusculas(real));
    }
    try {
        for (const auto& b : instalar_membros::biblioteca(caminhos)) {
            r.linhas.push_back(LinhaDeJogo::da_biblioteca(b));
            r.total += b.disk_size;
            // Kept with the rows so that selo needn't ask again for each card.
            r.provisorios[b.membro_id] = b.provisorio;
        }
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("biblioteca dos membros ilegível: ") + e.what());
    }

    try {
        r.capas_por_caminho = instalar_membros::capas_por_caminho();
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("capas dos membros ilegíveis: ") + e.what());
        r.capas_por_caminho.clear();
    }
    // A reload stops here: capa_de looks art up when a card needs it, and mostly finds the answers
    // kept from before.
    if (!com_artes) return r;
    for (const auto& l : r.linhas) {
        // The same order as capa_de: the row's own cover, then the members' cover by path, and
        // only then the art folders. Keep the two in step, or the worker looks up art that no card
        // uses.
        if (auto c = l.opcional("capa"); c && !c->empty()) continue;
        const std::string real = l.real_path();
        if (r.capas_por_caminho.count(real.empty() ? std::string() : texto::minusculas(real))) continue;
        auto chave = std::make_pair(l.system(), l.file());
        if (r.artes.count(chave)) continue;
        // The mark is taken before the look-up. If a folder changes in between, the stored mark is
        // the older one and the next reload looks again.
        if (!r.marcas.count(chave.first)) r.marcas.emplace(chave.first, marca_da_arte(chave.first));
        const auto arte = arte_do_jogo(chave.first, chave.second);
        // An empty string records that there is no art, so the miss isn't searched for again.
        r.artes.emplace(std::move(chave), arte ? q(arte->string()) : QString());
    }
    return r;
}

// Reads on the GUI thread and makes any background read still under way stale. lida_ is set first
// because preencher does nothing without it.
void TelaJogos::recarregar() {
    ++rodada_;
    lida_ = true;
    aplicar(ler(false), false);
}

void TelaJogos::aplicar(Leitura l, bool aos_poucos) {
    // Everything from here to vistas_ belongs to the old rows, most of it by index; left in place
    // it would give a new row the name, cover or badge of another.
    traducoes_.reset();
    arte_conferida_.clear();
    traducao_da_linha_.clear();
    chaves_.clear();
    nomes_sistema_.clear();
    vistas_.clear();
    provisorios_ = std::move(l.provisorios);
    linhas = std::move(l.linhas);
    total = l.total;
    capas_por_caminho_ = std::move(l.capas_por_caminho);
    // The art read with the rows: each system's answers as of its marks.
    for (auto& [sistema, marca] : l.marcas) {
        // Erases exactly one system's entries: keys sort by system, and the system's name plus a
        // zero character is the very next string. For "nes" this takes ("nes", "a.zip") and leaves
        // ("nes2", "a.zip").
        artes_.erase(artes_.lower_bound(std::make_pair(sistema, std::string())),
                     artes_.lower_bound(std::make_pair(sistema + '\0', std::string())));
        marcas_arte_[sistema] = std::move(marca);
        // Already compared by the worker, so conferir_arte won't examine these folders again for
        // this set of rows.
        arte_conferida_.insert(sistema);
    }
    for (auto& a : l.artes) artes_.insert_or_assign(a.first, std::move(a.second));

    const auto n = static_cast<std::int64_t>(linhas.size());
    if (n > 0)
        resumo->setText(tx(n == 1 ? "jogos.resumo_um" : "jogos.resumo",
                           {{"n", _milhar(n).toStdString()}, {"tamanho", _gb(total).toStdString()}}));
    else
        resumo->setText(tx("jogos.nenhum_jogo_instalado"));

    // The chips come first: montar_chips drops a filter whose system has no rows left, and
    // preencher then filters by what remains.
    montar_chips(true);
    preencher(true, aos_poucos);
    // May bring another reload when covers arrive; the ids already tried are remembered, so this
    // doesn't go round forever.
    recuperar_capas();
}

// Can be called before the first read: the filter is kept and applied when the rows arrive.
void TelaJogos::filtrar_plataforma(const QString& sistema) {
    filtro = sistema;
    {
        const QSignalBlocker bloqueio(busca);
        busca->clear();
    }
    montar_chips();
    preencher();
}

void TelaJogos::montar_chips(bool so_se_mudou) {
    std::map<QString, std::int64_t> por_sistema;
    for (const auto& l : linhas) ++por_sistema[q(l.system())];
    if (lida_ && filtro && !por_sistema.count(*filtro)) filtro.reset();  // kept until the rows are read
    VistaDosChips vista{filtro, static_cast<std::int64_t>(linhas.size()), por_sistema};
    // After a reload with the same filter, total and counts per system, the present chips are
    // kept.
    if (so_se_mudou && vista_chips_ == vista) return;
    vista_chips_ = std::move(vista);

    // Taken out of the layout and hidden now, because deleteLater acts only on a later turn and
    // the old chips would still take up room.
    for (QPushButton* c : chips) {
        caixa_chips->layout()->removeWidget(c);
        c->hide();
        c->deleteLater();
    }
    chips.clear();
    if (grupo_chips_) grupo_chips_->deleteLater();
    grupo_chips_ = nullptr;

    // With one system or none there is nothing to choose between, so the row is hidden.
    if (por_sistema.size() < 2) {
        caixa_chips->hide();
        return;
    }
    grupo_chips_ = new QButtonGroup(this);
    grupo_chips_->setExclusive(true);
    auto* fluxo = caixa_chips->layout();
    auto adicionar = [&](QPushButton* c, std::optional<QString> sistema) {
        grupo_chips_->addButton(c);
        fluxo->addWidget(c);
        chips.push_back(c);
        connect(c, &QPushButton::clicked, this, [this, sistema] {
            filtro = sistema;
            // Keeps the stored view in step with the click; otherwise the next reload would see a
            // different filter and rebuild the chips for nothing.
            if (vista_chips_) vista_chips_->filtro = filtro;
            preencher();
        });
    };
    adicionar(chip(tx("jogos.todos") + QStringLiteral("  ") + _milhar(static_cast<std::int64_t>(linhas.size())), !filtro),
              std::nullopt);
    std::vector<std::tuple<QString, QString, std::int64_t>> sistemas;  // (lower display name, id, count)
    for (const auto& [id, n] : por_sistema) sistemas.emplace_back(bonito(id).toLower(), id, n);
    // Sorted by the lower-cased display name. Equal names keep the order of their ids, which is
    // the map's order.
    std::stable_sort(sistemas.begin(), sistemas.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    for (const auto& [chave, id, n] : sistemas) {
        const QString nome = bonito(id);
        QPushButton* c = chip(nome + QStringLiteral("  ") + _milhar(n), filtro == id);
        c->setAccessibleName(tx("jogos.filtrar_por", {{"console", nome.toStdString()}}));
        adicionar(c, id);
    }
    // A widget added to a shown layout is shown only on the next turn of the event loop, and
    // the row measures hidden chips as empty: shown now, they count in the height fixed below.
    for (QPushButton* c : chips) c->show();
    caixa_chips->show();
    ajustar_chips();
}

void TelaJogos::ajustar_chips() {
    // isVisibleTo looks only at hiding below the page, so the height is also set while the page
    // itself isn't on screen yet.
    if (!caixa_chips->isVisibleTo(this) || !caixa_chips->layout()) return;
    // Before the first layout the width may be tiny; measured with less than 200 pixels, the chips
    // would wrap into a very tall column.
    const int largura = std::max(200, caixa_chips->width());
    caixa_chips->setFixedHeight(caixa_chips->layout()->heightForWidth(largura));
}

// The first source with an answer wins: the row's own cover, the members' cover for the same path,
// then the art folders, whose answers are kept in artes_.
QString TelaJogos::capa_de(const LinhaDeJogo& j) {
    if (auto c = j.opcional("capa"); c && !c->empty()) return q(*c);
    const std::string real = j.real_path();
    if (const auto it = capas_por_caminho_.find(real.empty() ? std::string() : texto::minusculas(real));
        it != capas_por_caminho_.end())
        return q(it->second.string());
    const auto chave = std::make_pair(j.system(), j.file());
    // Must run before the look-up in artes_, because it throws out answers that are no longer
    // current.
    conferir_arte(chave.first);
    if (const auto it = artes_.find(chave); it != artes_.end()) return it->second;
    const auto arte = arte_do_jogo(j.system(), j.file());
    const QString r = arte ? q(arte->string()) : QString();
    // Misses are stored too, as an empty string.
    artes_.emplace(chave, r);
    return r;
}

void TelaJogos::conferir_arte(const std::string& sistema) {
    // The insert fails when the system was already checked, so its folders are examined once per
    // set of rows; aplicar empties the set.
    if (!arte_conferida_.insert(sistema).second) return;
    MarcaDaArte marca = marca_da_arte(sistema);
    auto it = marcas_arte_.find(sistema);
    // With an equal mark the answers from earlier reloads stay good, which is what keeps a reload
    // cheap.
    if (it != marcas_arte_.end() && it->second == marca) return;
    // Something changed: forget this system's answers.
    artes_.erase(artes_.lower_bound(std::make_pair(sistema, std::string())),
                 artes_.lower_bound(std::make_pair(sistema + '\0', std::string())));
    marcas_arte_[sistema] = std::move(marca);
}

TelaJogos::MarcaDaArte TelaJogos::marca_da_arte(const std::string& sistema) {
    // What the art look-up's answers depend on: each art folder (its identity and time, as
    // the look-up keeps its listings) and the extensions the system's ROMs take.
    MarcaDaArte marca;
    const fs::path base = paths::system_dir(sistema);
    for (const char* pasta : PASTAS_ARTE) {
        // Adding or removing a file changes the folder's time, and a folder swapped for another
        // has a different inode. A missing folder gets -1, -1, 0, so its appearing or going also
        // changes the mark.
        struct stat st {};
        if (::stat((base / pasta).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            marca.pastas.emplace_back(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                                      static_cast<std::uintmax_t>(st.st_ino));
        else
            marca.pastas.emplace_back(-1, -1, 0);
    }
    try {
        // On failure the extensions stay empty and the mark rests on the folders alone.
        marca.extensoes = adocao::detail::extensoes_do_es(sistema);
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, "extensões de " + sistema + ": " + e.what());
    }
    return marca;
}

bool TelaJogos::tem_traducao(const LinhaDeJogo& j) {
    if (j.system() != "switch") return false;
    // The catalogue is read when the first Switch row asks for it and kept until aplicar drops it.
    if (!traducoes_) {
        ++leituras_traducoes_;
        try {
            traducoes_ = traducoes::catalogo(false);
        } catch (const std::exception& e) {
            paths::log(TAG_PAGINA, std::string("catálogo de traduções ilegível: ") + e.what());
            // An empty catalogue stands for the failed read, so the other rows don't each try
            // again.
            traducoes_.emplace();
        }
    }
    if (traducoes_->empty()) return false;
    try {
        const std::string real = j.real_path();
        // Matched by the real path when there is one, else by the file name.
        return traducoes::disponivel_para(j.system(), real.empty() ? j.file() : real, j.name(), *traducoes_)
            .has_value();
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("tradução de ") + j.file() + ": " + e.what());
        return false;
    }
}

// Only members' installs can carry a badge, and only while provisional; other rows have no
// membro_id.
std::optional<std::pair<QString, QString>> TelaJogos::selo(const LinhaDeJogo& j) const {
    const auto id = j.opcional("membro_id");
    if (!id) return std::nullopt;
    auto it = provisorios_.find(*id);
    // ler normally fills this map; an id missing from it is asked for once and the answer kept, a
    // failure counting as not provisional.
    if (it == provisorios_.end()) {
        bool p = false;
        try {
            p = instalar_membros::provisorio(*id);
        } catch (const std::exception& e) {
            paths::log(TAG_PAGINA, std::string("provisório de ") + *id + ": " + e.what());
        }
        it = provisorios_.emplace(*id, p).first;
    }
    if (it->second) return std::make_pair(tx("jogos.provisorio"), QStringLiteral("aviso"));
    return std::nullopt;
}

// Builds the grid from the rows, filter, search and order. so_se_mudou is for reloads: nothing is
// touched when the result is the same. aos_poucos spreads the making of cards over several turns
// of the event loop.
void TelaJogos::preencher(bool so_se_mudou, bool aos_poucos) {
    // Calls off a continuation left by an earlier call. Its timer still fires but finds false, or
    // the newer call's flag, and so never works from old state.
    continuar_ = false;
    if (!lida_) return;  // the first read is on its way
    QElapsedTimer relogio;
    relogio.start();
    const QString termo = busca->text().trimmed().toLower();
    int indice = ordem->currentIndex();
    if (indice < 0) indice = 0;

    // aplicar empties chaves_, so differing sizes mean new rows. The lower-cased texts are made
    // once here, and typing in the search field doesn't convert every name again.
    if (chaves_.size() != linhas.size()) {
        chaves_.clear();
        vistas_.clear();
        chaves_.reserve(linhas.size());
        std::map<QString, QString> minusculas;  // system id -> display name in lower case
        for (const auto& l : linhas) {
            const QString id = q(l.system());
            auto it = nomes_sistema_.find(id);
            if (it == nomes_sistema_.end()) it = nomes_sistema_.emplace(id, bonito(id)).first;
            auto m = minusculas.find(id);
            if (m == minusculas.end()) m = minusculas.emplace(id, it->second.toLower()).first;
            chaves_.push_back({q(l.nome_exibido()).toLower(), m->second, id, l.disk_size()});
        }
        vistas_.resize(linhas.size());
    }
    const std::vector<ChavesDaLinha>& chaves = chaves_;
    // Indexes are sorted and the rows stay put, because chaves_, vistas_, feitos_ and the
    // translation answers are all found by row index.
    std::vector<std::size_t> ordem_linhas(linhas.size());
    for (std::size_t i = 0; i < ordem_linhas.size(); ++i) ordem_linhas[i] = i;
    // Stable, so rows that compare equal keep the order they were read in. The comparisons must
    // stay strict, as the sort requires.
    std::stable_sort(ordem_linhas.begin(), ordem_linhas.end(), [&](std::size_t a, std::size_t b) {
        const ChavesDaLinha& x = chaves[a];
        const ChavesDaLinha& y = chaves[b];
        switch (indice) {
            case 1: return x.nome < y.nome;
            case 2: return x.tamanho > y.tamanho;
            case 3: return x.tamanho < y.tamanho;
            default:
                if (x.sistema != y.sistema) return x.sistema < y.sistema;
                return x.nome < y.nome;
        }
    });

    VistaDaGrade vista;
    std::vector<std::size_t> da_linha;  // each card's row
    for (const std::size_t i : ordem_linhas) {
        const ChavesDaLinha& c = chaves[i];
        if (filtro && c.sistema_id != *filtro) continue;
        // The term may match the game's name, the system's id or its display name; a row is left
        // out only when all three fail.
        if (!termo.isEmpty() && !c.nome.contains(termo) && !c.sistema_id.contains(termo) &&
            !c.sistema.contains(termo))
            continue;
        std::optional<VistaDoCartao>& pronta = vistas_[i];
        // A card's view is built the first time its row passes the filter and then kept, so hidden
        // rows cost no cover or translation look-up.
        if (!pronta) {
            const LinhaDeJogo& l = linhas[i];
            auto tr = traducao_da_linha_.find(i);
            if (tr == traducao_da_linha_.end()) tr = traducao_da_linha_.emplace(i, tem_traducao(l)).first;
            pronta = VistaDoCartao{q(l.nome_exibido()), nomes_sistema_.at(c.sistema_id), _gb(l.disk_size()), capa_de(l),
                                   tr->second, selo(l), std::make_shared<const db::Linha>(l.campos())};
        }
        vista.cartoes.push_back(*pronta);
        da_linha.push_back(i);
    }
    vista.procurando_algo = vista.cartoes.empty() && (!termo.isEmpty() || filtro.has_value());
    // Nothing changed since the last build: the cards, their order and the empty state stay.
    if (so_se_mudou && vista_grade_ == vista) return;

    // A reload that found a change builds every card again; a search, a filter or a sort shows
    // the cards already made for the same rows.
    if (so_se_mudou || feitos_.size() != linhas.size()) descartar_cartoes();
    // One slot per row, shown or not, so a card left out by a search can come back without being
    // made again.
    feitos_.resize(linhas.size());
    QList<QWidget*> cards;
    cards.reserve(static_cast<qsizetype>(vista.cartoes.size()));
    bool completa = true;
    int novos = 0;
    for (std::size_t k = 0; k < vista.cartoes.size(); ++k) {
        const VistaDoCartao& v = vista.cartoes[k];
        CartaoFeito& feito = feitos_[da_linha[k]];
        // The card is reused only if it still shows the same data.
        if (feito.cartao && feito.vista == v) {
            cards.push_back(feito.cartao.data());
            continue;
        }
        // Each turn makes at least 24 cards, then stops once the time spent plus the expected grid
        // cost reaches 20 ms. At 0.5 ms a card, 24 cards after 6 ms count as 18 and go on; 26
        // after 8 ms count as 21 and stop.
        if (aos_poucos && novos >= 24 && relogio.elapsed() + novos * custo_na_grade_ >= 20) {
            completa = false;  // the rest on the next turn
            break;
        }
        if (feito.cartao) {
            feito.cartao->setProperty(Grade::GUARDAR, false);
            // A card still in the grid is left for the grid to drop when it is replaced; one
            // outside it has nobody else to delete it.
            if (!grade->itens().contains(feito.cartao.data())) feito.cartao->deleteLater();
        }
        auto* card = new CartaoJogo(v.nome, v.sistema, v.tamanho, v.capa, nullptr,
                                    QVariant::fromValue(LinhaDeJogo(*v.dados)), v.traducao, v.selo);
        // Marks the card to be kept when it leaves the view, as filtering does. The mark is
        // cleared wherever a card is given up.
        card->setProperty(Grade::GUARDAR, true);
        connect(card, &CartaoJogo::jogar, this, [this](const QVariant& d) { jogar(d.value<LinhaDeJogo>()); });
        connect(card, &CartaoJogo::abrir_pasta, this,
                [this](const QVariant& d) { abrir_pasta_do_jogo(d.value<LinhaDeJogo>()); });
        connect(card, &CartaoJogo::excluir, this, [this](const QVariant& d) { excluir(d.value<LinhaDeJogo>()); });
        connect(card, &CartaoJogo::traduzir, this, [this](const QVariant&) { ir_para(QStringLiteral("traducoes")); });
        feito = {v, card};
        cards.push_back(card);
        ++novos;
    }
    const bool procurando_algo = vista.procurando_algo;
    if (completa) {
        vista_grade_ = std::move(vista);
    } else {
        // A partial view is not remembered, so a reload in the meantime can't take it for the
        // whole and skip the rest.
        vista_grade_.reset();
        continuar_ = true;
        QTimer::singleShot(0, this, [this] {
            // Called with so_se_mudou false: true would throw away the cards made so far.
            if (continuar_) preencher(false, true);
        });
    }
    // A turn that only adds cards after those on screen (the first entry's later turns) leaves
    // those in place: hiding the grid would show every one of them again, a cost that grows
    // with each turn.
    const qint64 antes_da_grade = relogio.nsecsElapsed();
    const QList<QWidget*> na_tela = grade->itens();
    // Appending is right only when what is on screen is the exact start of the new list: A, B
    // followed by A, B, C qualifies, but A, C does not and goes through definir.
    const bool so_acrescenta = aos_poucos && !na_tela.isEmpty() && na_tela.size() <= cards.size() &&
                               !grade->segurada() && std::equal(na_tela.begin(), na_tela.end(), cards.begin());
    if (so_acrescenta) {
        grade->acrescentar(cards.mid(na_tela.size()));
    } else {
        // Showing a widget inside a visible one asks the window system where the pointer is,
        // once per widget: many cards coming in are shown together with the grid, unless the
        // focus is on one of its cards (hiding the grid would move it).
        int entram = 0;
        for (QWidget* c : std::as_const(cards))
            if (c->isHidden()) ++entram;
        QWidget* foco = QApplication::focusWidget();
        const bool juntos =
            entram > 8 && grade->isVisible() && !grade->segurada() && !(foco && grade->isAncestorOf(foco));
        // Shown again further down, once the cards are in place.
        if (juntos) grade->hide();
        grade->definir(cards);
    }
    // Milliseconds the grid took per new card, used for the limit above: 12,000,000 ns for 24
    // cards gives 0.5. A hidden grid is not measured, as it shows no cards.
    if (novos > 0 && grade->isVisible())
        custo_na_grade_ = static_cast<double>(relogio.nsecsElapsed() - antes_da_grade) / 1e6 / novos;

    // resizeEvent reads this to know whether the sentence on show names the import button.
    vazio_sem_jogos_ = cards.isEmpty() && !procurando_algo;
    if (!cards.isEmpty()) {
        vazio->hide();
        grade->show();
        return;
    }
    grade->hide();
    if (procurando_algo) {
        vazio->definir(QStringLiteral("busca"), tx("jogos.nenhum_jogo_encontrado"),
                       tx("jogos.tente_outro_nome_ou"));
        definir_texto(btn_vazio, tx("jogos.limpar_busca_filtros"));
    } else {
        mostrar_sem_jogos();
        definir_texto(btn_vazio, tx("jogos.abrir_catalogo"));
    }
    // Must agree with the button text set just above, as the click handler follows the property.
    btn_vazio->setProperty("limpar", procurando_algo);
    vazio->show();
}

void TelaJogos::descartar_cartoes() {
    // The cards on screen go when the grid replaces them (after a card's menu or question, if
    // one is open); the hidden ones at once.
    const QList<QWidget*> na_tela = grade->itens();
    const QSet<QWidget*> mostrados(na_tela.begin(), na_tela.end());
    for (CartaoFeito& f : feitos_) {
        if (!f.cartao) continue;
        f.cartao->setProperty(Grade::GUARDAR, false);
        if (!mostrados.contains(f.cartao.data())) f.cartao->deleteLater();
    }
    // Left empty; preencher sizes it again for the new rows.
    feitos_.clear();
}

QList<CartaoJogo*> TelaJogos::cartoes() const {
    QList<CartaoJogo*> r;
    for (QWidget* w : grade->itens())
        if (auto* c = qobject_cast<CartaoJogo*>(w)) r.push_back(c);
    return r;
}

// Fetches missing covers of members' games on a worker, trying each id once in the page's
// lifetime.
void TelaJogos::recuperar_capas() {
    std::vector<std::pair<std::string, std::string>> faltam;
    try {
        for (auto& [id, nome] : instalar_membros::sem_capa())
            if (!capas_tentadas_.count(id)) faltam.emplace_back(id, nome);
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, std::string("jogos sem capa ilegíveis: ") + e.what());
        return;
    }
    // While a fetch runs nothing is marked as tried, so these ids get their turn at a later
    // reload.
    if (faltam.empty() || tarefa_capas_) return;
    for (const auto& [id, nome] : faltam) capas_tentadas_.insert(id);
    tarefa_capas_ = std::make_unique<Tarefa>();
    connect(tarefa_capas_.get(), &Tarefa::terminou, this, [this](const std::any& r, const std::exception_ptr&) {
        if (tarefa_capas_) tarefa_capas_.release()->deleteLater();
        const auto* n = std::any_cast<int>(&r);
        // Reloads only if a cover was really saved. The count must stay an int on both sides, or
        // this cast finds nothing.
        if (n && *n > 0) recarregar();
    });
    tarefa_capas_->rodar([faltam] {
        int guardadas = 0;
        for (const auto& [id, nome] : faltam) {
            // One failing cover is logged and the rest still get their try.
            try {
                if (instalar_membros::recuperar_capa(id, nome)) ++guardadas;
            } catch (const std::exception& e) {
                paths::log(TAG_PAGINA, "capa de " + id + ": " + e.what());
            }
        }
        return guardadas;
    });
}

// A members' game with a record goes through jogar_membro. Without one, or when it can't be read,
// the row is played like any other.
void TelaJogos::jogar(const LinhaDeJogo& j) {
    if (const auto id = j.opcional("membro_id")) {
        std::optional<instalar_membros::Registro> registro;
        try {
            registro = instalar_membros::instalado(*id);
        } catch (const std::exception& e) {
            paths::log(TAG_PAGINA, "registro de " + *id + ": " + e.what());
        }
        if (registro) {
            jogar_membro(this, *id, *registro);
            return;
        }
    }
    jogar_diretamente(this, j);
}

void TelaJogos::abrir_pasta_do_jogo(const LinhaDeJogo& j) {
    const fs::path pasta_sistema = paths::system_dir(j.system());
    try {
        const std::string real = j.real_path();
        bool ok;
        // Shows the game's own file when it exists, otherwise opens the system's folder.
        if (!real.empty() && paths::existe(real))
            ok = revelar(real);
        else
            ok = abrir_pasta(pasta_sistema);
        if (!ok) caixa(this, QMessageBox::Warning, tx("jogos.nao_abriu_pasta", {{"erro", pasta_sistema.string()}}));
    } catch (const std::exception& e) {
        caixa(this, QMessageBox::Warning, tx("jogos.nao_abriu_pasta", {{"erro", para_o_jogador(e)}}));
    }
}

void TelaJogos::excluir(const LinhaDeJogo& j) {
    const QString nome = q(j.nome_exibido());
    QMessageBox pergunta(QMessageBox::Question, tx("jogos.excluir_disco"),
                         tx("jogos.excluir_disco_pergunta",
                            {{"nome", nome.toStdString()}, {"tamanho", _gb(j.disk_size()).toStdString()}}),
                         QMessageBox::NoButton, this);
    pergunta.setTextFormat(Qt::PlainText);
    QPushButton* sim = pergunta.addButton(tx("jogos.excluir_disco"), QMessageBox::DestructiveRole);
    sim->setObjectName(QStringLiteral("destrutivo"));
    QPushButton* nao = pergunta.addButton(tx("common.cancel"), QMessageBox::RejectRole);
    // Cancel is both the default and the escape button, so neither Enter nor Esc deletes anything
    // by accident.
    pergunta.setDefaultButton(nao);
    pergunta.setEscapeButton(nao);
    pergunta.exec();
    // Anything but a click on the delete button, closing the box included, leaves the game alone.
    if (pergunta.clickedButton() != sim) return;

    std::int64_t liberados = 0;
    try {
        // The two kinds of row are removed by different modules, and each returns the bytes freed,
        // which the toast shows in place of the size in the row.
        if (const auto id = j.opcional("membro_id")) {
            liberados = instalar_membros::remover(*id);
            // The catalogue's cards and overlay read the install manager's cache: forget the
            // game there too, as the discard step does, so they offer the download again.
            gerenciador().esquecer(q(*id));
        } else {
            const std::string real = j.real_path();
            liberados = jobs::remover_instalado(j.system(), j.file(),
                                                real.empty() ? std::nullopt : std::optional<std::string>(real));
        }
    } catch (const std::exception& e) {
        paths::log(TAG_PAGINA, "exclusão de " + j.file() + " falhou: " + e.what());
        caixa(this, QMessageBox::Critical, tx("jogos.falhou_excluir", {{"erro", para_o_jogador(e)}}));
        // A failed removal leaves the list as it is, without a reload.
        return;
    }
    recarregar();
    toast(this, tx("jogos.saiu_do_disco", {{"nome", nome.toStdString()}, {"tamanho", _gb(liberados).toStdString()}}), QStringLiteral("ok"));
}

void TelaJogos::procurar_no_disco() {
    // The task doubles as the busy flag: it lives from here until fim_procurar lets it go, so two
    // searches can't overlap.
    if (tarefa_procurar_) return;
    btn_procurar->setEnabled(false);
    definir_texto(btn_procurar, tx("jogos.procurando"));
    tarefa_procurar_ = std::make_unique<Tarefa>();
    connect(tarefa_procurar_.get(), &Tarefa::terminou, this,
            [this](const std::any& r, const std::exception_ptr& e) { fim_procurar(r, e); });
    tarefa_procurar_->rodar([] { return reparos::procurar_jogos_no_disco(); });
}

void TelaJogos::fim_procurar(const std::any& resultado, const std::exception_ptr& erro) {
    // Released first, so a new search can begin whatever the outcome, and deleted later because
    // this runs inside its signal.
    if (tarefa_procurar_) tarefa_procurar_.release()->deleteLater();
    btn_procurar->setEnabled(true);
    definir_texto(btn_procurar, tx("jogos.procurar_disco"));
    if (erro) {
        caixa(this, QMessageBox::Critical,
              tx("jogos.nao_procurou", {{"erro", primeiros_q(mensagem_erro(erro), CORTE_ERRO).toStdString()}}));
        return;
    }
    recarregar();
    int n = 0;
    // A result of another type counts as nothing found.
    if (const auto* r = std::any_cast<reparos::ReparosDaLista>(&resultado)) n = r->adotados;
    QString texto;
    if (n == 1)
        texto = tx("jogos.um_jogo_encontrado_adicionado");
    else if (n > 1)
        texto = tx("jogos.jogos_encontrados_adicionados", {{"n", n}});
    else
        texto = tx("jogos.nenhum_jogo_novo_encontrado");
    // The extra sentence about EmulationStation is added only when games were added and the TV
    // menu exists.
    if (n > 0 && tem_menu_roleta())
        texto += QStringLiteral(" ") + tx("jogos.es_aberto");
    toast(this, texto, n > 0 ? QStringLiteral("ok") : QStringLiteral("info"));
}

void TelaJogos::abrir_importar() {
    // A second request while the dialog is open does nothing, so an import under way isn't covered
    // by a new dialog.
    if (importar_dialogo && importar_dialogo->isVisible()) return;
    importar_dialogo = new DialogoImportar(this);
    importar_dialogo->abrir();
}

void TelaJogos::ir_para(const QString& chave) {
    // Does nothing when the page isn't inside the main window.
    if (auto* j = qobject_cast<Janela*>(window())) j->mostrar(chave);
}

void TelaJogos::resizeEvent(QResizeEvent* e) {
    Pagina::resizeEvent(e);
    // On a narrow page the import button takes its short text, so the header's two buttons
    // fit beside the title; the whole text stays in its tooltip.
    const QString texto = width() < LARGURA_ESTREITA ? tx("jogos.adicionar_jogo")
                                                     : tx("jogos.adicionar_jogo_ja_baixei");
    // Compared first, so a resize that doesn't cross the width limit sets no text and causes no
    // further layout.
    if (btn_importar->text() != texto) {
        btn_importar->setText(texto);
        // The empty library's sentence names the button as it reads now.
        if (vazio_sem_jogos_) mostrar_sem_jogos();
    }
    ajustar_chips();
}

void TelaJogos::mostrar_sem_jogos() {
    vazio->definir(QStringLiteral("jogos"), tx("jogos.nenhum_jogo_instalado_ainda"),
                   tx("jogos.escolha_jogo_catalogo_baixar", {{"botao", btn_importar->text().toStdString()}}));
}

// The width may only be settled when the page appears, so the height of the chip row is worked out
// again here.
void TelaJogos::showEvent(QShowEvent* e) {
    Pagina::showEvent(e);
    ajustar_chips();
}

}  // namespace tavix::ui
