#pragma once
// Start-up of TAVIX Launcher: decides what this run is for (the install wizard, the
// controller-enumeration child, a headless disk scan or the windowed launcher), runs the
// start-up repairs, starts the background library check, builds the application and the main
// window and runs the event loop.
//
// The unit keeps no state of its own. It reads "version.json" in the data folder, writes the
// disk-scan report "procurar_jogos.txt", and logs with the tags BIBLIOTECA and CONFERENCIA.
//
// Failures: an install folder that cannot be used (TAVIX_RAIZ) ends the start with code 1, its
// cause on standard error and, for a windowed start, in a dialog; the guarded start-up block and
// the background check end at their first error with one log line; the footer falls back to
// "Servidores: —"; nothing here raises to the caller except what the Qt application itself
// raises.
//
// Threads: everything runs on the GUI (main) thread except the background check, one detached
// thread per launch that touches the store and the gamelists and never a widget, and the two
// start-up threads that run while the QApplication is made (the guarded block, and the loading
// of the system's font configuration); the window is built once both have ended. One more
// connects to the session bus meanwhile, for the accessibility bridge.
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QApplication;
class QObject;
class QWidget;

namespace tavix::ui {
class Janela;
}
namespace tavix::media_proxy {
class MediaProxyServer;
}

namespace tavix::launcher {

namespace fs = std::filesystem;

inline constexpr char FLAG_INSTALAR[] = "--instalar";
inline constexpr char FLAG_PROCURAR[] = "--procurar-jogos";
inline constexpr char RELATORIO_PADRAO[] = "procurar_jogos.txt";
inline constexpr char SEM_JOGOS_NOVOS[] = "Nenhum jogo novo encontrado";
// The footer's server texts, by their keys in the text table.
inline constexpr char SERVIDOR_ONLINE[] = "rodape.servidores_online";  // "Servidores online"
// The proxy is set up and online play is not connected: nothing claims that online servers
// are reachable.
inline constexpr char SERVIDOR_SEM_ONLINE[] = "rodape.downloads_configurados";  // "Downloads configurados"
inline constexpr char SERVIDOR_NAO_CONFIGURADO[] = "rodape.nao_configurado";  // "Servidor não configurado"
// Online play is connected and the download proxy is not set up: the footer agrees with the
// online page without calling the download servers online.
inline constexpr char SERVIDOR_SO_ONLINE[] = "rodape.online_conectado";  // "Online conectado"
inline constexpr char SERVIDOR_DESCONHECIDO[] = "rodape.desconhecido";  // "Servidores: —"
inline constexpr int ESPERA_ONLINE_MS = 3000;

// Raised by the page registration once the log and the user have been told that a page
// could not be made or registered; the start-up ends with exit code 1.
class PaginaFalhou : public std::runtime_error {
public:
    PaginaFalhou(std::string chave_, const std::string& erro)
        : std::runtime_error(erro), chave(std::move(chave_)) {}
    std::string chave;
};

// The window's controller navigation (a NavegacaoControle owned by the window).
QObject* navegacao_do_controle(QWidget* janela);

// Places later pieces of the launcher fill in. Every one may be left empty.
struct Ganchos {
    // `--instalar`: the Linux install wizard's entry and its exit code. Empty: one line on
    // standard error and exit code 2.
    std::function<int(int argc, char** argv)> instalador;
    // Page registration and online wiring, run once the window exists (before the first
    // page is shown). The media proxy may be null.
    std::function<void(ui::Janela&, media_proxy::MediaProxyServer*)> registrar_paginas;
    // Run once the controller navigation is stored in the window: hands it to the pages.
    std::function<void(ui::Janela&)> entregar_navegacao;
    // Run by the single-shot timer ESPERA_ONLINE_MS after the event loop starts.
    std::function<void(ui::Janela&)> iniciar_online;
    // Makes the controller navigation of the window, owned by it.
    QObject* (*criar_navegacao)(QWidget* janela) = navegacao_do_controle;
    // Measurement only (the start-up benchmark): called with "aplicacao" once the QApplication
    // exists, "bloco" once the guarded block and the font configuration (run meanwhile) have
    // ended too, "aplicar" after the design system and "janela" once the window is built.
    std::function<void(std::string_view etapa)> marco;
};

// The process-wide hooks; set them before `executar`.
Ganchos& ganchos();

// The whole start of the program over its command line; the exit code.
int executar(int argc, char** argv);

// The headless disk scan; `saida` is the report path, or none for the data folder's
// "procurar_jogos.txt". 0, 1 after a failed scan (a game found that could not be added
// fails it too), 2 when the report could not be written.
int procurar_jogos_sem_janela(const std::optional<fs::path>& saida);

namespace detail {

// What the command line asks for.
struct Pedido {
    bool instalar = false;
    bool filho = false;  // controller-enumeration child mode (first argument, two values)
    bool procurar = false;
    std::optional<fs::path> relatorio;
};
Pedido ler_argumentos(const std::vector<std::string>& argv);

// "v" + the `version` of data/version.json ("v?" without the key); empty when the file is
// missing, unreadable or not a JSON object.
std::string versao();

// The guarded block: language, stale jobs, the start-up repairs, the background check,
// telemetry (started on a thread of its own). Stops at the first error with one BIBLIOTECA
// line naming the step.
void bloco_protegido();
// The background library check's body (runs on its own thread).
void conferir_em_segundo_plano();
// Rebuilds the fake ROMs of a store catalogue whose system folders are all empty.
void materializar_biblioteca();

// What the start did with an interrupted games-folder move (mudanca::retomar), kept until the
// window is shown; empty when there is nothing to tell.
std::string& relato_da_mudanca();
// Shows that text over the window in a message box that does not hold the start; nothing
// when it is empty. The box belongs to the window.
void mostrar_relato_da_mudanca(QWidget* janela);

void log_biblioteca(std::string_view msg);
void log_conferencia(std::string_view msg);

// The footer's server text: while the online controller is connected, SERVIDOR_ONLINE with
// the link proxy and SERVIDOR_SO_ONLINE without it; otherwise SERVIDOR_SEM_ONLINE with the
// proxy and SERVIDOR_NAO_CONFIGURADO without it. The footer never says that nothing is set
// up while the online page is connected.
QString texto_servidor(bool proxy_configurado, bool online_conectado);
// The footer's usage text from the store: the installed games and their size on disk; empty
// without any.
QString texto_uso();
// Fills the window's footer: the usage text once, the server text now and again at every
// change of the state of the window's online controller (when `online` is one), so the
// footer never calls the servers online while the online page cannot reach them, and does
// once it can. Any error reading the bootstrap file or the store gives SERVIDOR_DESCONHECIDO
// without usage, which then stays.
void atualizar_rodape(ui::Janela& janela);

// Steps 5 to 14 on an existing application: design system, window, pages, first page,
// navigation, footer, keyboard hint, show, the online timer, all at once. The caller owns the
// window.
ui::Janela* montar_janela(QApplication& app, media_proxy::MediaProxyServer* proxy);

// Steps 5 to 15 as the launcher runs them: the event loop runs from the start, and the steps
// of `montar_janela` come one per turn of it, once `pronto` (when given) answers true, so the
// loop never stalls for the whole start. The loop's exit code; 1 when a page could not be made
// (PaginaFalhou), with no window shown. Another error of a step ends the loop and is raised
// again here.
int rodar_janela(QApplication& app, media_proxy::MediaProxyServer* proxy, std::function<bool()> pronto = {});

// A failure that ends the start before anything else (an unusable TAVIX_RAIZ), shown as
// plain text in a dialog until the player closes it. Needs the QApplication.
void mostrar_erro_de_inicio(const QString& mensagem);
// The Qt platforms (a value for QT_QPA_PLATFORM) on which that dialog can be shown: those of
// QT_QPA_PLATFORM, or Qt's own choice when it is unset, that have a display to draw on (X11
// needs DISPLAY, Wayland WAYLAND_DISPLAY; "offscreen" and "minimal" have none), then
// "offscreen", which Qt takes when no display named can be reached. None when no display is
// named: no application is made, standard error carries the message.
std::optional<std::string> plataforma_do_aviso();
// Whether the Qt platform `plataforma` ("name[:arguments]") shows windows to a player.
bool e_tela(const QString& plataforma);

// The first page's key: TAVIX_TELA_INICIAL when set and not empty, else "inicio".
QString tela_inicial();

}  // namespace detail

}  // namespace tavix::launcher
