/*
 * Builds the runner's small notice windows and runs the loops they need. A notice logs its
 * Portuguese text, shows the player's language, and blocks in its own event loop until closed,
 * with a controller poll that shares a stop flag with it. The wait for a busy store has no loop of
 * its own: the database calls an observer while it waits, and that observer creates the window,
 * pumps its events and answers whether to go on waiting. The notice for a game held by another
 * runner is laid out in a window passed in, so a window already open can turn into it.
 */
#include "tavix_runner/janelas.hpp"

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/controle.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/runner.hpp"

namespace tavix::runner {

std::string cortar(std::string_view texto, std::size_t n) {
    return texto::primeiros(texto::utf8_substituindo(texto), n);
}

AvisoWindow::AvisoWindow(const std::string& titulo, const std::string& texto)
    : tk::Janela(480, 300) {
    rotulo("titulo", titulo, 14, true, tk::ACCENT, 440);
    rotulo("texto", cortar(texto, 600), 11, false, tk::WHITE, 440, "left");
    botao("fechar", i18n::t("common.close"), 160, 40, tk::CARD2, tk::BORDER, 11, false,
          [this] { fechar(); });
    crescer_ate_caber(480, 300);
    focar(botao_fechar());
}

// One window serves two cases: without a connection it gets its own title, an extra explanatory
// paragraph and a starting height of 230 instead of 160.
NotFoundWindow::NotFoundWindow(const std::string& nome_arquivo, bool sem_conexao)
    : tk::Janela(400, sem_conexao ? 230 : 160) {
    rotulo("titulo", i18n::t(sem_conexao ? "download.no_connection" : "download.unavailable"), 14, true, tk::ACCENT,
           360);
    // One line whatever the name holds: a CR or LF in it must not push the button out.
    rotulo("arquivo", texto::primeiros(texto::linha_unica(nome_arquivo), 60), 10, false, tk::GRAY);
    if (sem_conexao) rotulo("texto", i18n::t("download.no_connection_what"), 11, false, tk::WHITE, 360);
    botao("fechar", i18n::t("common.close"), 120, 36, tk::CARD2, tk::BORDER, 11, false,
          [this] { fechar(); });
    crescer_ate_caber(400, sem_conexao ? 230 : 160);
    focar(botao_fechar());
}

// Starts with only the title, and no button; the explanation and Cancel come with dizer_ocupado,
// so a short wait shows just this line.
BancoOcupadoWindow::BancoOcupadoWindow(std::function<void()> sair)
    : tk::Janela(LARGURA_BANCO_OCUPADO, ALTURA_BANCO_OCUPADO), sair_(std::move(sair)) {
    rotulo("titulo", i18n::t("store_busy.wait"), 14, true, tk::WHITE, LARGURA_BANCO_OCUPADO - 40);
}

// The observer calls this on every turn past the threshold, so the flag lets only the first call
// add widgets, and a closed window is left alone. The existing title is reconfigured rather than
// created again.
void BancoOcupadoWindow::dizer_ocupado() {
    if (ocupado_dito_ || fechada()) return;
    ocupado_dito_ = true;
    const i18n::Frase titulo = i18n::frase("store_busy.title");
    const i18n::Frase texto = i18n::frase("store_busy.text");
    tk::comando({rotulo_titulo(), "configure", "-text", titulo.na_lingua, "-foreground", tk::ACCENT});
    rotulo("texto", texto.na_lingua, 11, false, tk::WHITE, LARGURA_BANCO_OCUPADO - 40);
    botao("cancelar", i18n::t("common.cancel"), 160, 40, tk::CARD2, tk::BORDER, 11, false, [this] {
        log("o jogador cancelou a espera pelos dados do TAVIX");
        fechar();
        if (sair_) sair_();
    });
    focar(botao_cancelar());
    // Logged once Cancel is there and holds the focus: a key read after this line reaches it.
    log("aviso: " + titulo.pt + ": " + texto.pt);
}

void BancoOcupadoWindow::ao_fechar_pelo_gerenciador() {
    log("janela de espera pelos dados do TAVIX fechada pelo jogador");
    fechar();
    if (sair_) sair_();
}

void mostrar_esperas_do_banco(std::function<void()> sair) {
    struct Vigia {
        std::function<void()> sair;
        std::unique_ptr<BancoOcupadoWindow> janela;
        bool sem_janela = false;
        bool desistiu = false;
    };
    auto v = std::make_shared<Vigia>();
    // The window receives a copy of this function and Vigia stores it too, so it holds Vigia
    // weakly; a shared pointer here would make Vigia own itself and never be freed.
    v->sair = [fraco = std::weak_ptr<Vigia>(v), sair = std::move(sair)] {
        if (const auto forte = fraco.lock()) forte->desistiu = true;
        if (sair) sair();
    };
    db::ObservadorDeEspera o;
    // Returning false gives up the wait, true continues it. Since desistiu is never cleared, once
    // the player cancels, later waits are refused at once as well.
    o.esperando = [v](std::chrono::milliseconds passou) {
        if (v->desistiu) return false;
        if (!v->janela) {
            // Another window of the run answers for it (its own loop may be what waits), and
            // without a display nothing can be shown: the store's own wait.
            if (v->sem_janela || (tk::interpretador_existe() && tk::janelas_existentes() > 0))
                return passou < db::ESPERA_PADRAO;
            try {
                v->janela = std::make_unique<BancoOcupadoWindow>(v->sair);
                log("dados do TAVIX ocupados por outro programa; esperando com a janela aberta");
            } catch (const std::exception& e) {
                // Remembered so that a failed creation is not tried again on each turn; from here
                // on the wait is bounded by ESPERA_PADRAO alone.
                v->sem_janela = true;
                log(std::string("espera pelos dados sem janela: ") + e.what());
                return passou < db::ESPERA_PADRAO;
            }
        }
        if (passou >= BANCO_OCUPADO_APOS) v->janela->dizer_ocupado();
        // Cancel and close handlers run inside this call and may set desistiu, which is why the
        // flag is read after it. They only close the window; the object itself lives until
        // terminou resets it.
        tk::processar_eventos();
        return !v->desistiu;
    };
    o.terminou = [v] {
        if (v->janela && !v->desistiu) log("dados do TAVIX livres de novo");
        v->janela.reset();
    };
    db::observar_espera(std::move(o));
}

void avisar(const i18n::Frase& titulo, const i18n::Frase& texto) {
    log("aviso: " + titulo.pt + ": " + texto.pt);
    try {
        AvisoWindow janela(titulo.na_lingua, texto.na_lingua);
        auto parar = std::make_shared<extractor::Evento>();
        start_gamepad(janela, [&janela] { janela.botao_do_controle(); },
                      [&janela] { janela.botao_do_controle(); }, parar);
        janela.rodar();
        // Set once the loop has ended and while janela still exists, because the controller
        // callbacks hold a reference to it.
        parar->set();
    } catch (const std::exception& e) {
        log(std::string("aviso sem janela: ") + e.what());
    } catch (...) {
        log("aviso sem janela");
    }
}

// Replaces whatever the window showed: the old widgets are cleared before the new ones are made.
// The caller keeps ownership and runs the loop, and the window must outlive its button, which
// captures it by reference.
void montar_ocupado(tk::Janela& janela, Ocupacao o) {
    const i18n::Frase titulo_ = i18n::frase("busy.title");
    const i18n::Frase texto_ = i18n::frase(chave_da_ocupacao(o));
    log("aviso: " + titulo_.pt + ": " + texto_.pt);
    const std::string& titulo = titulo_.na_lingua;
    const std::string& texto = texto_.na_lingua;
    janela.mostrar();
    janela.limpar();
    janela.acima_do_centro();
    janela.redimensionar(LARGURA_OCUPADO, ALTURA_OCUPADO);
    janela.rotulo("titulo", titulo, 14, true, tk::ACCENT, LARGURA_OCUPADO - 40);
    janela.rotulo("texto", texto, 11, false, tk::WHITE, LARGURA_OCUPADO - 40);
    janela.botao("fechar", i18n::t("common.close"), 160, 40, tk::CARD2, tk::BORDER, 11, false,
                 [&janela] { janela.fechar(); });
    janela.rotulo("dica", i18n::t("common.gamepad_ok"), 10, false, tk::GRAY);
    // As tall as its words need (the sentence's lines differ by state and language), never
    // taller than the room it has above the centred windows.
    janela.redimensionar(LARGURA_OCUPADO, std::min(janela.altura_pedida() + MARGEM_OCUPADO, ALTURA_OCUPADO));
    janela.focar(botao_fechar_ocupado(janela));
}

// Opens a plain window for the busy notice when there is none to reuse. Both controller actions
// close it, and a failure to create it is logged rather than passed to the caller.
void avisar_ocupado(Ocupacao o) {
    try {
        tk::Janela janela(LARGURA_OCUPADO, ALTURA_OCUPADO);
        montar_ocupado(janela, o);
        auto parar = std::make_shared<extractor::Evento>();
        start_gamepad(janela, [&janela] { janela.fechar(); }, [&janela] { janela.fechar(); }, parar,
                      leitor_do_controle());
        janela.rodar();
        parar->set();
    } catch (const std::exception& e) {
        log(std::string("aviso sem janela: ") + e.what());
    } catch (...) {
        log("aviso sem janela");
    }
}

}  // namespace tavix::runner
