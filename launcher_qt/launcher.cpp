#include "launcher_qt/launcher.hpp"

#include <cxxabi.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QLayout>
#include <QMessageBox>
#include <QSaveFile>
#include <QStackedWidget>
#include <QTimer>

#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "media_proxy/media_proxy.hpp"
#include "ui_qt/componentes.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/idioma.hpp"
#include "tavix_core/adocao.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/erro.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulator_prefs.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/reparos.hpp"
#include "tavix_core/saves.hpp"
#include "tavix_core/seeder_controles.hpp"
#include "tavix_core/sync.hpp"
#include "tavix_core/telemetria.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_sync.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/traducao_qt.hpp"

namespace tavix::launcher {

namespace {

// The counts of a repair result that are not zero, as "name=n" joined by ", ".
std::string contagens(const reparos::ReparosDaLista& r, std::string_view pular = {}) {
    std::string texto;
    for (const auto& [nome, n] : r.itens()) {
        if (n == 0 || nome == pular) continue;
        if (!texto.empty()) texto += ", ";
        texto += std::string(nome) + "=" + std::to_string(n);
    }
    return texto;
}

std::string nome_do_tipo(const std::type_info& tipo) {
    int estado = 0;
    std::unique_ptr<char, void (*)(void*)> nome(abi::__cxa_demangle(tipo.name(), nullptr, nullptr, &estado),
                                                std::free);
    return estado == 0 && nome ? std::string(nome.get()) : std::string(tipo.name());
}

std::string data_hora_local() {
    return QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")).toStdString();
}

}  // namespace

QObject* navegacao_do_controle(QWidget* janela) {
    return new ui::NavegacaoControle(janela, janela);
}

Ganchos& ganchos() {
    static Ganchos g;
    return g;
}

namespace detail {

Pedido ler_argumentos(const std::vector<std::string>& argv) {
    Pedido p;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == FLAG_INSTALAR) p.instalar = true;
        if (argv[i] == FLAG_PROCURAR && !p.procurar) {
            p.procurar = true;
            if (i + 1 < argv.size()) p.relatorio = fs::path(argv[i + 1]);
        }
    }
    p.filho = seeder_controles::e_modo_filho(argv);
    return p;
}

void log_biblioteca(std::string_view msg) { paths::log(paths::tag::BIBLIOTECA, msg); }
void log_conferencia(std::string_view msg) { paths::log(paths::tag::CONFERENCIA, msg); }

std::string versao() {
    try {
        const auto lido = leitura_json::ler_arquivo(paths::DATA_DIR / "version.json");
        if (!lido || !lido->is_object()) return {};
        const nlohmann::json& j = *lido;
        const auto it = j.find("version");
        if (it == j.end()) return "v?";
        return "v" + (it->is_string() ? it->get<std::string>() : it->dump());
    } catch (...) {
        return {};
    }
}

void materializar_biblioteca() {
    if (!sync::biblioteca_vazia()) return;
    log_biblioteca("catálogo no banco e nenhum jogo no disco — recriando a lista");
    const sync::SyncResult r = sync::reconciliar_local();
    log_biblioteca("pronto: " + std::to_string(r.fakes_created) + " jogo(s) de volta na lista");
}

void conferir_em_segundo_plano() {
    try {
        extras::migrar_do_catalogo();
    } catch (...) {
        // an old catalogue's extras stay where they are; the check goes on
    }
    try {
        materializar_biblioteca();
        const auto achados = reparos::conferir_lista();
        if (achados.empty()) return;
        for (const auto& a : achados) log_conferencia(a);
        const reparos::ReparosDaLista r = reparos::reparar_lista();
        if (r.total() != 0) log_conferencia("reparo automático: " + contagens(r));
        for (const auto& a : reparos::conferir_lista()) log_conferencia("continua após o reparo — " + a);
    } catch (const std::exception& e) {
        log_conferencia(std::string("conferência interrompida: ") + e.what());
    } catch (...) {
        log_conferencia("conferência interrompida: erro desconhecido");
    }
}

void bloco_protegido() {
    const char* etapa = "idioma";
    try {
        i18n::carregar_ou_gravar_lingua();
        // The texts' index is built here, off the window's thread, before the first page asks.
        i18n::detail::tabela();
        i18n::detail::tabela_launcher();
        etapa = "limpeza de downloads abandonados";
        jobs::cleanup_stale();
        etapa = "temporários de saves";
        // Walks every save folder: off the window's way (it never raises).
        std::thread([] { saves::limpar_temporarios(); }).detach();
        etapa = "lançadores .bat";
        emufix::mostrar_lancador_bat();
        etapa = "migrações de emulador";
        emulator_prefs::aplicar_migracoes();
        etapa = "romsets quebrados";
        instalar_membros::reparar_romsets_quebrados();
        etapa = "conferência da biblioteca";
        std::thread([] {
            try {
                conferir_em_segundo_plano();
            } catch (...) {
            }
        }).detach();
        etapa = "telemetria";
        // A write to the store that nothing on the window waits for (neither raises).
        std::thread([] {
            telemetria::iniciar();
            telemetria::registrar("launcher_started");
        }).detach();
    } catch (const std::exception& e) {
        log_biblioteca(std::string("início interrompido na etapa ") + etapa + ": " + e.what());
    } catch (...) {
        log_biblioteca(std::string("início interrompido na etapa ") + etapa + ": erro desconhecido");
    }
}

QString texto_servidor(bool proxy_configurado, bool online_conectado) {
    if (online_conectado) return QString::fromStdString(i18n::t(proxy_configurado ? SERVIDOR_ONLINE : SERVIDOR_SO_ONLINE));
    return QString::fromStdString(i18n::t(proxy_configurado ? SERVIDOR_SEM_ONLINE : SERVIDOR_NAO_CONFIGURADO));
}

QString texto_uso() {
    const auto instalados = db::installed_games();
    if (instalados.empty()) return {};
    std::int64_t total = 0;
    for (const auto& j : instalados) total += j.disk_size;
    return QString::fromStdString(
        i18n::contagem("rodape.uso", static_cast<long long>(instalados.size()), {{"tamanho", i18n::tamanho(static_cast<double>(total))}}));
}

void atualizar_rodape(ui::Janela& janela) {
    const QPointer<ui::ControleOnline> controle = qobject_cast<ui::ControleOnline*>(janela.online.data());
    // The configuration file is read on every use: each time the footer is filled, it is
    // read again (a file copied meanwhile counts at once).
    auto mostrar = [&janela, controle] {
        bool proxy = false;
        QString uso;
        try {
            proxy = proxy_client::is_configured();
            uso = texto_uso();
        } catch (...) {
            janela.atualizar_rodape(QString::fromStdString(i18n::t(SERVIDOR_DESCONHECIDO)));
            return;
        }
        janela.atualizar_rodape(texto_servidor(proxy, controle && controle->conectado()), uso);
    };
    mostrar();
    // The controller is the window's child: the connection ends with either of them.
    if (controle)
        QObject::connect(controle, &ui::ControleOnline::mudou, &janela, [mostrar](const QString& topico) {
            if (topico == QLatin1String("estado")) mostrar();
        });
    // Read again whenever another page is shown, and when the Update page reads the file.
    QObject::connect(janela.paginas, &QStackedWidget::currentChanged, &janela, mostrar);
    if (const auto it = janela.telas.find(QStringLiteral("sync")); it != janela.telas.end())
        if (auto* sync = qobject_cast<ui::TelaSync*>(it->second))
            QObject::connect(sync, &ui::TelaSync::configuracao_conferida, &janela, mostrar);
}

QString tela_inicial() {
    const char* valor = std::getenv("TAVIX_TELA_INICIAL");
    if (!valor || !*valor) return QStringLiteral("inicio");
    return QString::fromUtf8(valor);
}

namespace {
// What the window's steps hand on to one another.
struct Montagem {
    QApplication& app;
    media_proxy::MediaProxyServer* proxy;
    // Owned here until it is handed over, so a failed step leaves no window behind.
    std::unique_ptr<ui::Janela> dona;
};

// Steps 5 to 14, in order, cut where the event loop may run between them: each is one turn
// of the loop when the start runs them there.
const std::vector<void (*)(Montagem&)>& passos_da_janela() {
    static const std::vector<void (*)(Montagem&)> passos = {
        // Qt's own texts (file dialogs, standard buttons) in the language the guarded block
        // read from the store.
        [](Montagem&) { ui::traducao_qt::instalar(i18n::get_language()); },
        // The design system's font files, the system's families, then the rest of it.
        [](Montagem&) { ui::fontes::registrar_arquivos(); },
        [](Montagem&) { ui::fontes::registrar(); },
        [](Montagem& m) {
            ui::theme::aplicar(m.app);
            if (const auto& marco = ganchos().marco) marco("aplicar");
        },
        [](Montagem& m) { m.dona = std::make_unique<ui::Janela>(QString::fromStdString(versao())); },
        [](Montagem& m) {
            if (const auto& registrar = ganchos().registrar_paginas) registrar(*m.dona, m.proxy);
        },
        [](Montagem& m) {
            Ganchos& g = ganchos();
            ui::Janela* janela = m.dona.get();
            janela->mostrar(tela_inicial());
            if (g.criar_navegacao) janela->navegacao = g.criar_navegacao(janela);
            if (g.entregar_navegacao) g.entregar_navegacao(*janela);
            atualizar_rodape(*janela);
            ui::instalar_dica_teclado(m.app);
            if (g.marco) g.marco("janela");
        },
        // What showing the window would otherwise do in the turn of its first paint: the
        // style's polish and the layout of every widget, then the first image read (the
        // default cover's mark, drawn wherever a game has no cover). Each takes a turn of its
        // own: run in one, they held the loop for about 70 ms in the start-up benchmark.
        [](Montagem& m) {
            m.dona->ensurePolished();
            if (QLayout* layout = m.dona->layout()) layout->activate();
        },
        [](Montagem&) { ui::marca_da_capa_padrao(); },
        [](Montagem& m) {
            ui::Janela* janela = m.dona.get();
            if (ui::e_steam_deck()) janela->mostrar_tela_cheia();
            else janela->show();
            // Showing posts layout requests (the pages' show events, and the ones those
            // layouts post in turn): settled here, the first paint has the final layout, and
            // no second paint of the whole window follows it.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            mostrar_relato_da_mudanca(janela);
            // A precise timer: a coarse one may fire up to 5 % early, before the 3 s are up.
            QTimer::singleShot(ESPERA_ONLINE_MS, Qt::PreciseTimer, janela, [janela] {
                if (ganchos().iniciar_online) ganchos().iniciar_online(*janela);
            });
        },
    };
    return passos;
}

// The start's turns: waits on the loop until `pronto` answers true, then runs one step of the
// window per turn. A page that could not be made ends the loop with code 1 and no window;
// any other error ends it too and is raised again once the loop has returned.
class Partida : public QObject {
public:
    Partida(QApplication& app, media_proxy::MediaProxyServer* proxy, std::function<bool()> pronto)
        : QObject(&app), m_{app, proxy, nullptr}, pronto_(std::move(pronto)) {}

    void comecar() {
        // A zero timer, not a posted call: a timer that fell due during a step (a poll, an
        // animation) runs before the next one, and so do the window system's events.
        vez_.setSingleShot(true);
        vez_.setTimerType(Qt::PreciseTimer);
        vez_.setInterval(0);
        connect(&vez_, &QTimer::timeout, this, &Partida::turno);
        vez_.start();
    }
    std::exception_ptr erro() const { return erro_; }

private:
    void turno() {
        // Not ready: asked again a little later, not on every turn, so the wait does not keep
        // a core busy beside the threads it waits for.
        if (pronto_ && !pronto_()) return vez_.start(ESPERA_PRONTO_MS);
        pronto_ = nullptr;
        const auto& passos = passos_da_janela();
        try {
            passos[feitos_](m_);
        } catch (const PaginaFalhou&) {
            // logged and shown by the registration
            return falhar(nullptr);
        } catch (...) {
            return falhar(std::current_exception());
        }
        if (++feitos_ < passos.size()) return vez_.start(0);
        // The window lives until the process ends.
        m_.dona.release();
    }
    static constexpr int ESPERA_PRONTO_MS = 2;
    void falhar(std::exception_ptr erro) {
        erro_ = std::move(erro);
        m_.dona.reset();
        QCoreApplication::exit(1);
    }

    Montagem m_;
    QTimer vez_;
    std::function<bool()> pronto_;
    std::size_t feitos_ = 0;
    std::exception_ptr erro_;
};

}  // namespace

ui::Janela* montar_janela(QApplication& app, media_proxy::MediaProxyServer* proxy) {
    Montagem m{app, proxy, nullptr};
    for (const auto passo : passos_da_janela()) passo(m);
    return m.dona.release();
}

std::string& relato_da_mudanca() {
    static std::string texto;
    return texto;
}

void mostrar_relato_da_mudanca(QWidget* janela) {
    if (relato_da_mudanca().empty()) return;
    auto* caixa = new QMessageBox(QMessageBox::Information, ui::tx("config.pasta_jogos"),
                                  QString::fromStdString(relato_da_mudanca()), QMessageBox::Ok, janela);
    caixa->setTextFormat(Qt::PlainText);
    caixa->setAttribute(Qt::WA_DeleteOnClose);
    caixa->open();
    relato_da_mudanca().clear();
}

void mostrar_erro_de_inicio(const QString& mensagem) {
    QMessageBox caixa(QMessageBox::Critical, QStringLiteral("TAVIX Cloud"), mensagem, QMessageBox::Ok);
    caixa.setTextFormat(Qt::PlainText);
    caixa.exec();
}

bool e_tela(const QString& plataforma) {
    // Platforms that draw where no one sees them, or nowhere.
    static const QStringList SEM_TELA = {QStringLiteral("offscreen"), QStringLiteral("minimal"),
                                         QStringLiteral("minimalegl")};
    const QString nome = plataforma.section(u':', 0, 0).trimmed().toLower();
    return !nome.isEmpty() && !SEM_TELA.contains(nome);
}

std::optional<std::string> plataforma_do_aviso() {
    auto definida = [](const char* nome) {
        const char* v = std::getenv(nome);
        return v && *v;
    };
    QStringList nomes;
    const char* pedida = std::getenv("QT_QPA_PLATFORM");
    if (pedida && *pedida) {
        for (const QString& p : QString::fromLocal8Bit(pedida).split(u';', Qt::SkipEmptyParts)) {
            const QString nome = p.section(u':', 0, 0).trimmed().toLower();
            if (!e_tela(nome)) continue;
            if (nome == QLatin1String("xcb") && !definida("DISPLAY")) continue;
            if (nome.startsWith(QLatin1String("wayland")) && !definida("WAYLAND_DISPLAY")) continue;
            nomes << p;
        }
    } else {
        // Qt's own order: Wayland first in a Wayland session, X11 first otherwise.
        if (definida("DISPLAY")) nomes << QStringLiteral("xcb");
        if (definida("WAYLAND_DISPLAY")) {
            const char* sessao = std::getenv("XDG_SESSION_TYPE");
            if (sessao && std::string_view(sessao) == "wayland") nomes.prepend(QStringLiteral("wayland"));
            else nomes << QStringLiteral("wayland");
        }
    }
    if (nomes.isEmpty()) return std::nullopt;
    // A display named but not reachable (no server there) makes Qt try the next platform:
    // the last one draws nowhere and the start ends with its message alone.
    nomes << QStringLiteral("offscreen");
    return nomes.join(u';').toStdString();
}

int rodar_janela(QApplication& app, media_proxy::MediaProxyServer* proxy, std::function<bool()> pronto) {
    auto* partida = new Partida(app, proxy, std::move(pronto));
    partida->comecar();
    const int codigo = app.exec();
    const std::exception_ptr erro = partida->erro();
    delete partida;
    if (erro) std::rethrow_exception(erro);
    return codigo;
}

}  // namespace detail

int procurar_jogos_sem_janela(const std::optional<fs::path>& saida) {
    using i18n::t;
    // In the player's language; the step names and the error's type stay as the code has them.
    std::vector<std::string> linhas = {"=== " + t("procurar.titulo") + " ===",
                                       t("procurar.data", {{"data", data_hora_local()}})};
    int codigo = 0;
    std::string etapa = "pasta dos jogos";
    try {
        // Another process moving the games folder: nothing is adopted into it meanwhile.
        mudanca::exigir_parado();
        linhas.push_back(t("procurar.pasta", {{"pasta", paths::roms_dir().string()}}));
        linhas.emplace_back();
        etapa = "lista de sistemas";
        for (const auto& sistema : db::systems_with_games()) {
            etapa = "arquivos soltos de " + sistema;
            for (const auto& [arquivo, _] : adocao::arquivos_soltos_para_adotar(sistema))
                linhas.push_back("  " + t("procurar.encontrado_em", {{"sistema", sistema}, {"arquivo", arquivo.filename().string()}}));
        }
        etapa = "adoção dos jogos do disco";
        std::vector<std::string> por_sistema;
        const reparos::ReparosDaLista r =
            reparos::procurar_jogos_no_disco([&](const std::string& sistema, const reparos::ReparosDaLista& c) {
                if (c.adotados != 0)
                    por_sistema.push_back("  " + i18n::contagem("procurar.por_sistema", c.adotados, {{"sistema", sistema}}));
            });
        linhas.emplace_back();
        // A search whose finds could not be added did find games: it is never "nothing new".
        linhas.push_back(r.adotados != 0  ? i18n::contagem("procurar.adicionados", r.adotados)
                         : r.falhas.empty() ? t("procurar.sem_novos")
                                            : t("procurar.nenhum_adicionado"));
        linhas.insert(linhas.end(), por_sistema.begin(), por_sistema.end());
        const std::string outros = contagens(r, "adotados");
        if (!outros.empty()) linhas.push_back(t("procurar.outros_reparos", {{"lista", outros}}));
        // Games found that could not be added (a read-only or full console folder) are a
        // failed search, never "nothing new".
        if (!r.falhas.empty()) {
            linhas.push_back(t("procurar.falhou"));
            linhas.push_back("  " + t("procurar.mensagem", {{"texto", i18n::contagem("procurar.nao_adicionados", static_cast<long long>(r.falhas.size()))}}));
            linhas.push_back("  " + t("procurar.etapa", {{"etapa", etapa}}));
            for (const auto& f : r.falhas) linhas.push_back("  " + f);
            codigo = 1;
        }
        etapa = "registro no log";
        detail::log_conferencia("procurar jogos (sem janela): " + std::to_string(r.adotados) + " adotado(s)" +
                                (r.falhas.empty() ? std::string()
                                                  : ", " + std::to_string(r.falhas.size()) + " não adicionado(s)"));
    } catch (const std::exception& e) {
        linhas.push_back(t("procurar.falhou"));
        linhas.push_back("  " + t("procurar.tipo", {{"tipo", nome_do_tipo(typeid(e))}}));
        linhas.push_back("  " + t("procurar.mensagem", {{"texto", para_o_jogador(e)}}));
        linhas.push_back("  " + t("procurar.etapa", {{"etapa", etapa}}));
        codigo = 1;
    } catch (...) {
        linhas.push_back(t("procurar.falhou"));
        linhas.push_back("  " + t("procurar.tipo", {{"tipo", t("procurar.desconhecido")}}));
        linhas.push_back("  " + t("procurar.etapa", {{"etapa", etapa}}));
        codigo = 1;
    }
    linhas.emplace_back();
    linhas.push_back("=== " + t("procurar.fim") + " ===");

    std::string texto;
    for (const auto& l : linhas) texto += l + "\n";
    const fs::path destino = saida.value_or(paths::DATA_DIR / RELATORIO_PADRAO);
    bool escrito = false;
    try {
        if (destino.has_parent_path()) fs::create_directories(destino.parent_path());
        // The report replaces a regular file only: a device, a FIFO, a folder or a link at
        // the path is left as it is and the write counts as failed.
        const auto antes = fs::symlink_status(destino);
        const bool livre = !fs::exists(antes) || fs::is_regular_file(antes);
        QSaveFile arquivo(QString::fromStdString(destino.string()));
        if (livre && arquivo.open(QIODevice::WriteOnly)) {
            arquivo.write(texto.data(), static_cast<qint64>(texto.size()));
            const auto agora = fs::symlink_status(destino);
            if (!fs::exists(agora) || fs::is_regular_file(agora)) {
                escrito = arquivo.commit();
            } else {
                arquivo.cancelWriting();
                arquivo.commit();
            }
        }
    } catch (...) {
        escrito = false;
    }
    if (!escrito) {
        std::cerr << "TAVIX Launcher: não foi possível escrever o relatório em " << destino.string() << "\n";
        if (codigo == 0) codigo = 2;
    }
    return codigo;
}

int executar(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const detail::Pedido pedido = detail::ler_argumentos(args);
    Ganchos& g = ganchos();
    if (pedido.instalar) {
        if (g.instalador) return g.instalador(argc, argv);
        std::cerr << "TAVIX Launcher: o instalador para Linux não está disponível nesta versão.\n";
        return 2;
    }
    try {
        // No store can be read before the roots are known: a refusal of the install folder
        // speaks the system's language, as the install wizard does before a language is stored.
        i18n::set_language(i18n::lingua_do_sistema());
        core::inicializar();
        i18n::set_language(i18n::DEFAULT_LANGUAGE);
    } catch (const paths::RaizInvalida& e) {
        std::cerr << "TAVIX Launcher: " << e.what() << std::endl;
        // Started from the menu entry, the player reads no terminal: a windowed start shows
        // the cause before it ends. Without a display (a terminal, a service) standard error
        // is all there is: the application is made only when a display can take the dialog,
        // and a display that cannot be reached falls back to no window at all.
        const auto plataforma = detail::plataforma_do_aviso();
        if (!pedido.filho && !pedido.procurar && plataforma) {
            ::setenv("QT_QPA_PLATFORM", plataforma->c_str(), 1);
            QApplication app(argc, argv);
            if (detail::e_tela(QGuiApplication::platformName())) {
                QApplication::setApplicationName(QStringLiteral("TAVIX Cloud"));
                ui::traducao_qt::instalar(i18n::get_language());
                ui::theme::aplicar(app);
                detail::mostrar_erro_de_inicio(QString::fromStdString(para_o_jogador(e)));
            }
        }
        return 1;
    }
    if (pedido.filho) {
        try {
            if (seeder_controles::atender_flag(args)) return 0;
        } catch (const std::exception& e) {
            std::cerr << "TAVIX Launcher: " << e.what() << "\n";
            return 1;
        }
    }
    // A games-folder move that a kill interrupted is finished or undone before anything
    // reads the library, and an emulator update before anything can run the emulator. What
    // the move reports is in the player's language: read first when there is a move to report.
    if (mudanca::ha_registro()) i18n::carregar_ou_gravar_lingua();
    detail::relato_da_mudanca() = mudanca::retomar().texto;
    install::retomar_atualizacoes();
    if (pedido.procurar) {
        i18n::carregar_ou_gravar_lingua();
        return procurar_jogos_sem_janela(pedido.relatorio);
    }

    // Made but not started: on Linux nothing starts it.
    std::unique_ptr<media_proxy::MediaProxyServer> proxy;
    try {
        proxy = std::make_unique<media_proxy::MediaProxyServer>();
    } catch (...) {
        proxy.reset();
    }

    // The guarded block and the loading of the system's font configuration touch neither Qt
    // nor a widget: they run while the application starts, and the window waits for both.
    // The QApplication sets the user's locale as it starts; set here first, before the
    // threads, its own call installs the same locale and changes nothing they may be reading.
    std::setlocale(LC_ALL, "");
    // Outlives the start-up threads, which are joined first however the start ends.
    std::optional<QApplication> app;
    // Each is set by its thread as its last act, or at once when the thread could not start.
    std::atomic<bool> fontes_prontas{false};
    std::atomic<bool> bloco_pronto{false};
    // Joined however the start ends, before the flags they set and the application go away.
    std::thread fontes;
    std::thread bloco;
    std::thread barramento;
    struct Juntar {
        std::thread* t[3];
        ~Juntar() {
            for (std::thread* x : t)
                if (x->joinable()) x->join();
        }
    } juntar{{&fontes, &bloco, &barramento}};
    try {
        fontes = std::thread([&fontes_prontas] {
            ui::fontes::preparar_configuracao();
            fontes_prontas = true;
        });
    } catch (...) {
        // Qt loads the configuration itself, when it first needs it.
        fontes_prontas = true;
    }
    try {
        bloco = std::thread([&bloco_pronto] {
            detail::bloco_protegido();
            bloco_pronto = true;
        });
    } catch (...) {
        detail::bloco_protegido();
        bloco_pronto = true;
    }
    app.emplace(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TAVIX Cloud"));
    if (g.marco) g.marco("aplicacao");
    // The first label of the window starts the accessibility bridge, which waits for the
    // connection to the session bus (or for the failed attempt to start one): made here, on a
    // thread, while the design system is installed, the bridge finds it ready.
    try {
        barramento = std::thread([] { QDBusConnection::sessionBus(); });
    } catch (...) {
        // the bridge connects when it starts
    }
    // The event loop runs from here: the window's steps come once both threads have ended.
    return detail::rodar_janela(*app, proxy.get(), [&] {
        if (!fontes_prontas || !bloco_pronto) return false;
        if (bloco.joinable()) bloco.join();
        if (fontes.joinable()) fontes.join();
        if (g.marco) g.marco("bloco");
        return true;
    });
}

}  // namespace tavix::launcher
