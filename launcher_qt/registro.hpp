#pragma once
// The one place that knows every page of TAVIX Launcher: it makes the twelve pages and
// registers them with the main window under their section keys, makes the online controller
// and wires its notices, hands the controller navigation to the controllers page and starts
// online play from the start-up's timer. The pages never register each other.
//
// `registrar_tudo` fills the start-up's hooks (`ganchos()`); `main` calls it before
// `executar`, and the tests call it before `detail::montar_janela`.
//
// Registration order (the page stack keeps it; the sidebar and LB/RB follow `ui::SECOES`):
// inicio, colecoes, jogos, catalogo, traducoes, emuladores, controles, online, saves, sync,
// graficos, config.
//
// Failures: an error while making or registering a page ends the start-up. Before it does,
// one BIBLIOTECA line names the page and the error and a critical box "TAVIX" shows the
// error's text; then `PaginaFalhou` is raised, which the start-up turns into exit code 1.
//
// Threads: GUI thread only, once per windowed launch.
#include <QString>

#include <array>
#include <functional>

namespace tavix::ui {
class Janela;
}
namespace tavix::media_proxy {
class MediaProxyServer;
}

namespace tavix::launcher {

// The section keys in registration order.
inline constexpr std::array<const char*, 12> ORDEM_DE_REGISTRO{
    "inicio", "colecoes", "jogos", "catalogo", "traducoes", "emuladores",
    "controles", "online", "saves", "sync", "graficos", "config"};

// Title of the box that tells why the launcher could not open.
inline constexpr char TITULO_FALHA[] = "TAVIX";

// Sets `registrar_paginas`, `entregar_navegacao` and `iniciar_online` of `ganchos()`.
void registrar_tudo();

namespace detail {

// Step 7 of the start-up: the twelve pages in registration order, the online controller
// (stored in `janela.online`) and its notices. `proxy` may be null.
void registrar_paginas(ui::Janela& janela, media_proxy::MediaProxyServer* proxy);
// Step 10: the window's controller navigation to the controllers page.
void entregar_navegacao(ui::Janela& janela);
// The online start: `iniciar` of the window's online controller.
void iniciar_online(ui::Janela& janela);

// Test seam: when set, called with each page's key right before that page is made; what it
// raises counts as that page's construction failing.
std::function<void(const QString& chave)>& antes_de_fazer_pagina();

}  // namespace detail

}  // namespace tavix::launcher
