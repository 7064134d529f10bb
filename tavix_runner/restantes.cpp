#include "tavix_runner/restantes.hpp"

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

#include "tavix_core/evento.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/controle.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/runner.hpp"

namespace tavix::runner {

namespace {

using Relogio = std::chrono::steady_clock;
constexpr auto PASSO = std::chrono::milliseconds(250);

// The view's state, shared by its callbacks; main thread only.
struct Vista {
    tk::Janela* janela = nullptr;
    plataforma::linux::Processo* processo = nullptr;
    std::function<void()> ao_terminar;
    std::string tique;  // the poll's command
    std::string nomes;  // as shown
    bool terminou = false;
    std::optional<Relogio::time_point> matar_em;  // set once the player asked to end them
    std::shared_ptr<evento::Evento> parar_controle = std::make_shared<evento::Evento>();
};
using VistaPtr = std::shared_ptr<Vista>;

// Keeps waiting with the window out of the way but still on screen: no longer above every
// other window, and lowered below them, so what the player wants to use (the browser the
// game opened) comes first, while the wait stays where the player can find it.
void esperar(tk::Janela& janela) {
    if (janela.fechada()) return;
    log("processos do jogo: o jogador escolheu continuar esperando");
    try {
        tk::comando({"wm", "attributes", janela.caminho(), "-topmost", "0"});
        tk::comando({"lower", janela.caminho()});
    } catch (const std::exception& e) {
        log(std::string("janela dos processos restantes: ") + e.what());
    }
}

void encerrar(const VistaPtr& v) {
    if (v->terminou || v->matar_em) return;
    v->parar_controle->set();
    v->matar_em = Relogio::now() + GRACA_DO_TERM;
    const auto restantes = v->processo->restantes();
    const std::size_t n = v->processo->sinalizar_restantes(SIGTERM);
    log("encerrando os processos que o jogo deixou (" + std::to_string(n) + ", SIGTERM): " +
        nomes_dos_restantes(restantes));
    tk::Janela& j = *v->janela;
    tk::comando({j.filho("pergunta"), "configure", "-text", i18n::t("leftover.ending")});
    tk::comando({botao_encerrar(j), "configure", "-state", "disabled"});
    tk::comando({botao_esperar(j), "configure", "-state", "disabled"});
}

// As tall as the content needs (the names may take more lines in some languages), never
// shorter than the usual height nor taller than the screen.
void ajustar_altura(tk::Janela& j) {
    const int tela = std::stoi(tk::comando({"winfo", "screenheight", j.caminho()}));
    const int altura = std::min(std::max(ALTURA_RESTANTES, j.altura_pedida()), tela);
    const std::string tamanho = std::to_string(LARGURA_RESTANTES) + "x" + std::to_string(altura) + "+";
    if (tk::comando({"wm", "geometry", j.caminho()}).rfind(tamanho, 0) != 0) j.redimensionar(LARGURA_RESTANTES, altura);
}

void agendar(const VistaPtr& v) {
    // Guarded by the window's existence: a window destroyed meanwhile takes its command along.
    tk::comando({"after", std::to_string(PASSO.count()), "if", "[winfo exists " + v->janela->caminho() + "]", v->tique});
}

void olhar(const VistaPtr& v) {
    tk::Janela& j = *v->janela;
    if (v->processo->verificar()) {
        v->terminou = true;
        v->parar_controle->set();
        log("processos do jogo: o último terminou");
        try {
            // What follows in this window (the keep question) shows above everything again.
            tk::comando({"wm", "attributes", j.caminho(), "-topmost", "1"});
        } catch (const std::exception& e) {
            log(std::string("janela dos processos restantes: ") + e.what());
        }
        // The thread that waits for the game goes on only from here.
        if (v->ao_terminar) v->ao_terminar();
        return;
    }
    if (v->matar_em && Relogio::now() >= *v->matar_em) {
        // What did not end on SIGTERM (and what it started meanwhile) goes now.
        if (const std::size_t n = v->processo->sinalizar_restantes(SIGKILL))
            log("processos do jogo que não terminaram com SIGTERM: " + std::to_string(n) + " (SIGKILL)");
    }
    const std::string nomes = nomes_dos_restantes(v->processo->restantes());
    if (!nomes.empty() && nomes != v->nomes) {
        v->nomes = nomes;
        tk::comando({rotulo_restantes(j), "configure", "-text", i18n::t("leftover.names", {{"names", nomes}})});
        ajustar_altura(j);
    }
}

void tique(const VistaPtr& v) {
    if (v->terminou || v->janela->fechada()) return;
    try {
        olhar(v);
    } catch (const std::exception& e) {
        log(std::string("janela dos processos restantes: ") + e.what());
    }
    // The poll goes on until the end was seen: the thread that waits for the game waits for it.
    if (!v->terminou && !v->janela->fechada()) agendar(v);
}

}  // namespace

std::string nomes_dos_restantes(const std::vector<plataforma::linux::ProcessoRestante>& restantes) {
    std::vector<std::string> nomes;
    std::size_t outros = 0;
    for (const auto& r : restantes) {
        // A process names itself: one line whatever it holds.
        const std::string nome = cortar(texto::linha_unica(r.nome), 40);
        if (nome.empty()) continue;
        bool visto = false;
        for (const auto& n : nomes) visto = visto || n == nome;
        if (visto) continue;
        if (nomes.size() < NOMES_MOSTRADOS) {
            nomes.push_back(nome);
        } else {
            ++outros;
        }
    }
    std::string lista;
    for (const auto& n : nomes) lista += (lista.empty() ? "" : ", ") + n;
    if (outros == 0) return lista;
    return i18n::t("leftover.more", {{"names", lista}, {"count", static_cast<long long>(outros)}});
}

void mostrar_restantes(tk::Janela& janela, plataforma::linux::Processo& processo,
                       std::function<void()> ao_terminar) {
    auto v = std::make_shared<Vista>();
    v->janela = &janela;
    v->processo = &processo;
    v->ao_terminar = std::move(ao_terminar);
    v->nomes = nomes_dos_restantes(processo.restantes());
    log("processos do jogo ainda abertos depois do emulador: " + v->nomes);

    janela.mostrar();
    janela.limpar();
    janela.redimensionar(LARGURA_RESTANTES, ALTURA_RESTANTES);
    janela.rotulo("titulo", i18n::t("leftover.title"), 14, true, tk::ACCENT, LARGURA_RESTANTES - 40);
    janela.rotulo("restantes", i18n::t("leftover.names", {{"names", v->nomes}}), 10, false, tk::GRAY,
                  LARGURA_RESTANTES - 40);
    janela.rotulo("pergunta", i18n::t("leftover.question"), 11, false, tk::WHITE, LARGURA_RESTANTES - 40);

    auto acao_encerrar = [v] { encerrar(v); };
    auto acao_esperar = [v] {
        if (v->terminou || v->matar_em) return;
        esperar(*v->janela);
    };
    const std::string linha = janela.filho("botoes");
    tk::comando({"frame", linha, "-background", tk::BG});
    tk::comando({"pack", linha, "-pady", "2"});
    janela.botao("encerrar", i18n::t("leftover.end"), 210, 44, tk::ACCENT, "#C12D38", 11, true, acao_encerrar);
    janela.botao("esperar", i18n::t("leftover.wait"), 210, 44, tk::CARD2, tk::BORDER, 11, true, acao_esperar);
    for (const char* nome : {"encerrar", "esperar"}) {
        tk::comando({"pack", janela.filho(std::string(nome) + "_caixa"), "-in", linha, "-side", "left", "-padx", "6"});
    }
    janela.rotulo("dica", i18n::t("leftover.gamepad"), 10, false, tk::GRAY);
    ajustar_altura(janela);
    // Enter presses the focused button: the first one, unless the player moves the focus.
    janela.focar(botao_encerrar(janela));

    start_gamepad(janela, acao_encerrar, acao_esperar, v->parar_controle, leitor_do_controle());

    v->tique = janela.callback([v] { tique(v); });
    agendar(v);
}

void RestantesWindow::ao_fechar_pelo_gerenciador() { esperar(*this); }

bool perguntar_em_janela_propria(plataforma::linux::Processo& processo) {
    try {
        RestantesWindow janela;
        mostrar_restantes(janela, processo, [&janela] { janela.fechar(); });
        janela.rodar();
        return true;
    } catch (const std::exception& e) {
        log(std::string("janela dos processos restantes não abriu: ") + e.what());
        return false;
    }
}

std::function<void(plataforma::linux::Processo&)> pergunta_por(
    std::function<void(std::function<void()>)> postar, tk::Janela& janela) {
    return [postar = std::move(postar), j = &janela](plataforma::linux::Processo& processo) {
        auto fim = std::make_shared<evento::Evento>();
        postar([j, &processo, fim] {
            try {
                mostrar_restantes(*j, processo, [j, fim] {
                    try {
                        j->esconder();
                    } catch (const std::exception& e) {
                        log(std::string("janela dos processos restantes: ") + e.what());
                    }
                    fim->set();
                });
            } catch (const std::exception& e) {
                log(std::string("janela dos processos restantes não montou: ") + e.what());
                fim->set();
            }
        });
        while (!fim->wait(std::chrono::hours(1))) {
        }
    };
}

}  // namespace tavix::runner
