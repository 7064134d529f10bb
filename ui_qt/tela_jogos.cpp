#include "ui_qt/tela_jogos.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>

#include "tavix_core/controles.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_controles.hpp"

namespace tavix::ui {

namespace {

namespace proc = plataforma::linux;

constexpr char TAG[] = "JOGAR";
constexpr int INTERVALO_VIGIA_MS = 1000;
constexpr int CURSOR_MS = 2500;

// One runner started here: its process and, when watched, its start mark.
struct Corrida {
    proc::ProcessoSolto processo;
    std::optional<marca_emulador::Marca> marca;
};

struct Estado {
    std::map<QString, double> ultimo_lancamento;                 // launch key -> seconds
    std::map<QString, std::shared_ptr<Corrida>> processos;       // launch key -> last runner
    std::vector<QPointer<QTimer>> vigias;                        // running watchers
    QPointer<QTimer> colheita;                                   // reaps registry entries
    std::function<double()> relogio;
    AbrirConecteControle conecte;
};

// The connect-the-controller overlay of the controllers page, opened over the window.
void abrir_conecte_controle(QWidget* pai, const QString& nome, const QString& console, std::function<void()> jogar) {
    auto* dialogo = new DialogoConectarControle(pai, nome, console, std::move(jogar), QStringLiteral("jogar"));
    dialogo->abrir();
}

Estado& estado() {
    static Estado e = [] {
        Estado novo;
        novo.conecte = abrir_conecte_controle;
        return novo;
    }();
    return e;
}

double agora() {
    auto& e = estado();
    if (e.relogio) return e.relogio();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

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
        if (!c->processo.verificar()) algum_rodando = true;
    }
    if (!algum_rodando && e.colheita) e.colheita->stop();
}

void agendar_colheita() {
    auto& e = estado();
    if (!e.colheita) {
        e.colheita = new QTimer(QCoreApplication::instance());
        e.colheita->setInterval(INTERVALO_VIGIA_MS);
        QObject::connect(e.colheita, &QTimer::timeout, [] { sem_excecao("colheita", colher_registro); });
    }
    if (!e.colheita->isActive()) e.colheita->start();
}

// The watcher: a 1000 ms timer owned by the application object, until the tick that sees
// the end.
void quando_fechar(std::shared_ptr<Corrida> corrida, AoFechar ao_fechar) {
    auto& e = estado();
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(INTERVALO_VIGIA_MS);
    e.vigias.emplace_back(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, corrida, ao_fechar] {
        sem_excecao("vigia", [&] {
            const auto termino = corrida->processo.verificar();
            if (!termino) return;
            timer->stop();
            auto& vigias = estado().vigias;
            std::erase_if(vigias, [timer](const QPointer<QTimer>& t) { return !t || t == timer; });
            timer->deleteLater();
            FimDoRunner fim{*termino, corrida->marca && corrida->marca->emulador_iniciou()};
            corrida->marca.reset();  // the folder goes with the answer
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
    if (QCoreApplication::instance()) {
        const fs::path ao_lado =
            fs::path(QCoreApplication::applicationDirPath().toStdString()) / instalado.filename();
        if (paths::e_arquivo(ao_lado)) return ao_lado.string();
    }
    return instalado.string();
}

// The start, on the GUI thread. True when a runner was started.
bool executar(QWidget* pai, const LinhaDeJogo& j, const QString& nome, const std::string& rom,
              const AoFechar& ao_fechar, const std::optional<OpcoesOnline>& online) {
    auto& e = estado();
    const QString chave = chave_de(rom);
    const double t = agora();
    if (!online) {
        if (auto it = e.ultimo_lancamento.find(chave);
            it != e.ultimo_lancamento.end() && t - it->second < JANELA_DEBOUNCE_S) {
            return false;
        }
    }
    e.ultimo_lancamento[chave] = t;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    QPointer<QTimer> devolver = new QTimer(QCoreApplication::instance());
    devolver->setSingleShot(true);
    QObject::connect(devolver, &QTimer::timeout, devolver, [t = devolver.data()] {
        QApplication::restoreOverrideCursor();
        t->deleteLater();
    });
    devolver->start(CURSOR_MS);

    proc::OpcoesProcesso op;
    op.argv = detail::linha_de_comando(j.system(), rom, online);
    op.pasta = paths::APP_DIR;
    op.entrada = proc::Entrada::Herdar;
    op.saida = proc::Saida::Herdar;
    auto corrida = std::make_shared<Corrida>();
    try {
        op.ambiente = paths::clean_env();
        if (ao_fechar) {
            corrida->marca = marca_emulador::Marca::criar();
            if (corrida->marca) (*op.ambiente)[marca_emulador::VARIAVEL] = corrida->marca->arquivo().string();
        }
        corrida->processo = proc::iniciar_solto(op);
    } catch (const std::exception& erro) {
        if (devolver) {
            devolver->stop();
            delete devolver.data();
            QApplication::restoreOverrideCursor();
        }
        e.ultimo_lancamento.erase(chave);
        paths::log(TAG, "runner não iniciou: " + std::string(erro.what()));
        caixa_critica(pai, QStringLiteral("Não consegui abrir “%1”:\n%2").arg(nome, QString::fromUtf8(erro.what())));
        return false;
    }
    paths::log(TAG, "runner " + std::to_string(corrida->processo.pid()) + " system='" + j.system() + "' rom='" +
                        rom + "'" + (online ? " online" : ""));
    e.processos[chave] = corrida;
    agendar_colheita();
    if (ao_fechar) quando_fechar(corrida, ao_fechar);
    return true;
}

}  // namespace

// ---- LinhaDeJogo ----

LinhaDeJogo LinhaDeJogo::da_biblioteca(const instalar_membros::LinhaDaBiblioteca& l) {
    db::Linha c{{"system", l.system},       {"file", l.file},
                {"name", l.name},           {"real_path", l.real_path},
                {"disk_size", l.disk_size}, {"size", l.size},
                {"installed", std::int64_t{l.installed}}, {"membro_id", l.membro_id}};
    if (l.capa) c["capa"] = l.capa->string();
    return LinhaDeJogo(std::move(c));
}

std::optional<std::string> LinhaDeJogo::opcional(std::string_view chave) const {
    const auto it = campos_.find(std::string(chave));
    if (it == campos_.end()) return std::nullopt;
    const db::Valor& v = it->second;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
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
    const std::string base = f.substr(f.find_last_of('/') == std::string::npos ? 0 : f.find_last_of('/') + 1);
    return paths::radical(base);
}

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
    bool iniciou = false;
    sem_excecao("jogar", [&] {
        const QString nome = q(j.nome_exibido());
        const std::string sistema = j.system();

        std::string rom;
        const std::string real = j.real_path();
        if (!real.empty() && paths::existe(real)) {
            rom = real;
        } else if (rom_para_baixar) {
            rom = *rom_para_baixar;
        } else {
            rom = (paths::system_dir(sistema) / fakeroms::fake_rom_name(sistema, j.file())).string();
        }
        if (!rom_para_baixar && !paths::existe(rom)) {
            caixa_critica(pai, QStringLiteral("Não encontrei o arquivo de “%1”:\n%2").arg(nome, q(rom)));
            return;
        }

        const auto& conecte = estado().conecte;
        if (conecte && !emulators::WIN_LIKE.count(q(sistema).toLower().toStdString()) && !online &&
            controles::sdl_disponivel()) {
            QPointer<QWidget> dono = pai;
            conecte(pai, nome, bonito(q(sistema)), [dono, j, nome, rom, ao_fechar] {
                sem_excecao("jogar", [&] { executar(dono, j, nome, rom, ao_fechar, std::nullopt); });
            });
            return;
        }
        iniciou = executar(pai, j, nome, rom, ao_fechar, online);
    });
    return iniciou;
}

std::optional<bool> runner_vivo(const std::string& rom) {
    auto& e = estado();
    const auto it = e.processos.find(chave_de(rom));
    if (it == e.processos.end()) return std::nullopt;
    bool terminou = false;
    sem_excecao("runner_vivo", [&] { terminou = it->second->processo.verificar().has_value(); });
    if (!terminou) return true;
    e.processos.erase(it);
    return false;
}

void definir_conecte_controle(AbrirConecteControle abrir) { estado().conecte = std::move(abrir); }

AbrirConecteControle detail::conecte_controle_padrao() { return abrir_conecte_controle; }

namespace detail {

void definir_relogio(std::function<double()> relogio) { estado().relogio = std::move(relogio); }

std::vector<std::string> linha_de_comando(const std::string& sistema, const std::string& rom,
                                          const std::optional<OpcoesOnline>& online) {
    auto [emulador, core] = emulators::default_emulator(sistema);
    if (online) {
        emulador = "libretro";
        core = online->core;
    }
    std::vector<std::string> argv{programa_runner(), "-system", sistema, "-emulator", emulador,
                                  "-core", core, "-rom", rom};
    if (online) argv.insert(argv.end(), online->args.begin(), online->args.end());
    return argv;
}

int vigias() {
    auto& v = estado().vigias;
    std::erase_if(v, [](const QPointer<QTimer>& t) { return !t || !t->isActive(); });
    return static_cast<int>(v.size());
}

int registrados() { return static_cast<int>(estado().processos.size()); }

std::optional<pid_t> pid_registrado(const std::string& rom) {
    const auto& p = estado().processos;
    const auto it = p.find(chave_de(rom));
    if (it == p.end()) return std::nullopt;
    return it->second->processo.pid();
}

}  // namespace detail

}  // namespace tavix::ui
