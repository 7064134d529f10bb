#include "launcher_qt/registro.hpp"

#include <QMessageBox>
#include <QPointer>

#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "launcher_qt/launcher.hpp"
#include "tavix_core/i18n.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_colecoes.hpp"
#include "ui_qt/tela_config.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/tela_emuladores.hpp"
#include "ui_qt/tela_graficos.hpp"
#include "ui_qt/tela_inicio.hpp"
#include "ui_qt/tela_jogos.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"  // completes the catalogue page's dialog pointer
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_saves.hpp"
#include "ui_qt/tela_sync.hpp"
#include "ui_qt/tela_traducoes.hpp"

namespace tavix::launcher {

namespace {

std::string texto_do_erro(std::exception_ptr erro) {
    try {
        std::rethrow_exception(std::move(erro));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return i18n::t("widgets.erro_desconhecido");
    }
}

// Runs one step of the page of `chave`; any error on the way is logged, shown in a critical
// box and raised again as PaginaFalhou.
template <typename Passo>
decltype(auto) guardar(const char* chave, Passo&& passo) {
    try {
        return passo();
    } catch (...) {
        const std::string erro = texto_do_erro(std::current_exception());
        detail::log_biblioteca(std::string("a página ") + chave + " não pôde ser montada: " + erro);
        QMessageBox::critical(nullptr, QString::fromLatin1(TITULO_FALHA), QString::fromStdString(erro));
        throw PaginaFalhou(chave, erro);
    }
}

// Makes the page of `chave` with `fazer` and registers it under that key.
template <typename Fazer>
auto* registrar(ui::Janela& janela, const char* chave, Fazer&& fazer) {
    return guardar(chave, [&] {
        const QString k = QString::fromLatin1(chave);
        if (const auto& antes = detail::antes_de_fazer_pagina()) antes(k);
        std::unique_ptr<std::remove_pointer_t<decltype(fazer())>> tela(fazer());
        auto* feita = tela.get();
        janela.registrar(k, tela.release());
        return feita;
    });
}

}  // namespace

namespace detail {

std::function<void(const QString& chave)>& antes_de_fazer_pagina() {
    static std::function<void(const QString&)> f;
    return f;
}

void registrar_paginas(ui::Janela& janela, media_proxy::MediaProxyServer* proxy) {
    // The pages' heavy parts wait for their first show or for the idle turns after the first
    // paint (below), so the window comes up first.
    const ui::ConstrucaoAdiada adiada;
    // The home page's leave action closes the main window, which ends the launcher. The
    // media proxy only serves the TV-menu opener, which this platform does not have.
    QPointer<ui::Janela> guarda(&janela);
    registrar(janela, "inicio", [&] {
        return new ui::TelaInicio(
            [guarda] {
                if (guarda) guarda->close();
            },
            proxy);
    });
    registrar(janela, "colecoes", [] { return new ui::TelaColecoes(); });
    registrar(janela, "jogos", [] { return new ui::TelaJogos(); });
    registrar(janela, "catalogo", [] { return new ui::TelaCatalogo(); });
    registrar(janela, "traducoes", [] { return new ui::TelaTraducoes(); });
    registrar(janela, "emuladores", [] { return new ui::TelaEmuladores(); });
    // The TV-menu action exists on Windows only: here the page is made without it.
    auto* controles = registrar(janela, "controles", [] { return new ui::TelaControles(); });

    // The online controller lives as long as the window (its parent) and is started by the
    // start-up's timer, never here. It belongs to the online page's step: an error making it
    // ends the start-up as that page's.
    ui::ControleOnline* controle = nullptr;
    auto* pagina_online = registrar(janela, "online", [&] {
        controle = new ui::ControleOnline(&janela, versao());
        janela.online = controle;
        return new ui::TelaOnline(controle);
    });
    guardar("online", [&] { ui::ligar_avisos(&janela, controle, pagina_online); });

    registrar(janela, "saves", [] { return new ui::TelaSaves(); });
    registrar(janela, "sync", [] { return new ui::TelaSync(); });
    auto* graficos = registrar(janela, "graficos", [] { return new ui::TelaGraficos(); });
    registrar(janela, "config", [] { return new ui::TelaConfig(); });

    // After the first paint, one piece per turn of the event loop: the controllers' listing
    // (which adds the recognised ones to es_input.cfg), the online page's panels, the reading
    // of the machine. A page shown before its turn has made its part already.
    QPointer<ui::TelaControles> c(controles);
    janela.depois_da_primeira_pintura([c] {
        if (c) c->montar();
    });
    QPointer<ui::TelaOnline> o(pagina_online);
    for (int i = 0; i < 7; ++i) {
        janela.depois_da_primeira_pintura([o] {
            if (o) o->montar_proximo_painel();
        });
    }
    QPointer<ui::TelaGraficos> g(graficos);
    janela.depois_da_primeira_pintura([g] {
        if (g) g->montar();
    });
}

void entregar_navegacao(ui::Janela& janela) {
    const auto it = janela.telas.find(QStringLiteral("controles"));
    if (it == janela.telas.end()) return;
    auto* pagina = qobject_cast<ui::TelaControles*>(it->second);
    auto* navegacao = qobject_cast<ui::NavegacaoControle*>(janela.navegacao.data());
    if (pagina && navegacao) pagina->conectar(navegacao);
}

void iniciar_online(ui::Janela& janela) {
    if (auto* controle = qobject_cast<ui::ControleOnline*>(janela.online.data())) controle->iniciar();
}

}  // namespace detail

void registrar_tudo() {
    Ganchos& g = ganchos();
    g.registrar_paginas = detail::registrar_paginas;
    g.entregar_navegacao = detail::entregar_navegacao;
    g.iniciar_online = detail::iniciar_online;
}

}  // namespace tavix::launcher
