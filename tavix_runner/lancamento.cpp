#include "tavix_runner/lancamento.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_runner/colocacao.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/restantes.hpp"

namespace tavix::runner {

namespace {

// What the launch keeps of the hand-over: the window outlives every post that reaches it,
// the rest is copied.
struct Jogada {
    PedidoDownload pedido;
    fs::path lancavel;
    bool ja_guardado = false;
    std::function<void(const i18n::Frase&)> erro;
    tk::Janela* janela = nullptr;

    const std::string& sistema() const { return pedido.sistema; }
    const std::string& file() const { return pedido.storage_file; }
    std::string es_system() const {
        return pedido.es_system.empty() ? pedido.sistema : pedido.es_system;
    }
};
using JogadaPtr = std::shared_ptr<Jogada>;

void mostrar_erro(const JogadaPtr& j, const i18n::Frase& mensagem) {
    j->janela->mostrar();
    if (j->erro) {
        j->erro(mensagem);
    } else {
        log("erro ao usuário (sem tela de erro): " + mensagem.pt);
        j->janela->fechar();
    }
}

void descartar(const JogadaPtr& j) {
    try {
        colocacao::discard_game(j->sistema(), j->file());
    } catch (const std::exception& e) {
        log("descarte falhou: " + j->sistema() + "/" + j->file() + ": " + e.what());
    }
    j->janela->fechar();
}

// After a keep: the window closes, or, when the game could not be kept, says so and why; the
// run then ends with a failure.
void depois_de_manter(const JogadaPtr& j, const std::optional<i18n::Frase>& falha) {
    if (!falha) {
        j->janela->fechar();
        return;
    }
    codigo_de_saida() = 1;
    // Where the game is now: still in TEMP, from where the next run opens it, unless the copy
    // itself went (the cause says so).
    if (paths::existe(j->lancavel)) {
        mostrar_erro(j, i18n::frase("keep.failed_still_in_temp", {{"cause", falha->pt}, {"path", j->lancavel.string()}},
                                    {{"cause", falha->na_lingua}, {"path", j->lancavel.string()}}));
        return;
    }
    mostrar_erro(j, i18n::frase("keep.failed", {{"cause", falha->pt}}, {{"cause", falha->na_lingua}}));
}

void keep_discard(const JogadaPtr& j) {
    if (j->ja_guardado) {
        j->janela->fechar();
        return;
    }
    std::string modo = db::KEEP_ASK;
    try {
        modo = db::get_keep_mode(j->sistema());
    } catch (const std::exception& e) {
        log(std::string("modo de guarda não lido: ") + e.what());
    }
    const std::string jogo = j->sistema() + "/" + j->file();
    if (modo == db::KEEP_FOREVER) {
        log("keep_mode=forever: mantendo " + jogo);
        i18n::Frase motivo;
        const bool guardado = colocacao::keep_game(j->sistema(), j->file(), j->lancavel, &motivo).has_value();
        depois_de_manter(j, guardado ? std::nullopt : std::optional<i18n::Frase>(motivo));
    } else if (modo == db::KEEP_TEMP) {
        log("keep_mode=temp: descartando " + jogo);
        descartar(j);
    } else {
        show_keep_discard_dialog(
            *j->janela, j->sistema(), j->file(), j->lancavel,
            [j](const std::optional<i18n::Frase>& falha) { depois_de_manter(j, falha); }, [j] { descartar(j); });
    }
}

}  // namespace

std::function<std::optional<LeitorXInput>()>& fonte_do_controle() {
    static std::function<std::optional<LeitorXInput>()> fonte = [] { return carregar_xinput(); };
    return fonte;
}

std::optional<LeitorXInput> leitor_do_controle() {
    try {
        return fonte_do_controle()();
    } catch (const std::exception& e) {
        log(std::string("controle: ") + e.what());
    }
    return std::nullopt;
}

void show_keep_discard_dialog(tk::Janela& janela, const std::string& sistema,
                              const std::string& storage_file, const fs::path& lancavel,
                              std::function<void(const std::optional<i18n::Frase>&)> on_keep,
                              std::function<void()> on_discard) {
    // Built and focused while hidden (as after play), shown last: a key the player presses
    // the moment it appears already finds its focused button.
    janela.limpar();
    janela.redimensionar(420, ALTURA_MANTER);
    janela.rotulo("fim", i18n::t("keep.finished"), 16, true, tk::WHITE);
    janela.rotulo("nome", cortar(paths::radical(lancavel.filename().string()), 60), 10, false,
                  tk::GRAY);
    janela.rotulo("pergunta", i18n::t("keep.question"), 13, false, tk::WHITE);

    auto respondido = std::make_shared<std::atomic<bool>>(false);
    auto parar = std::make_shared<extractor::Evento>();
    auto manter = [respondido, parar, sistema, storage_file, lancavel, on_keep] {
        if (respondido->exchange(true)) return;
        parar->set();
        i18n::Frase motivo;
        if (colocacao::keep_game(sistema, storage_file, lancavel, &motivo)) {
            on_keep(std::nullopt);
        } else {
            on_keep(motivo);
        }
    };
    auto descartar_ = [respondido, parar, on_discard] {
        if (respondido->exchange(true)) return;
        parar->set();
        on_discard();
    };

    // The two buttons side by side in one row.
    const std::string linha = janela.filho("botoes");
    tk::comando({"frame", linha, "-background", tk::BG});
    tk::comando({"pack", linha, "-pady", "4"});
    janela.botao("manter", i18n::t("keep.keep"), 156, 44, tk::GREEN, "#27AE60", 13, true, manter);
    tk::comando({"pack", janela.filho("manter_caixa"), "-in", linha, "-side", "left", "-padx", "6"});
    janela.botao("descartar", i18n::t("keep.discard"), 156, 44, tk::ACCENT, "#C12D38", 13, true,
                 descartar_);
    tk::comando(
        {"pack", janela.filho("descartar_caixa"), "-in", linha, "-side", "left", "-padx", "6"});
    janela.rotulo("dica", i18n::t("keep.gamepad"), 10, false, tk::GRAY);
    janela.focar(botao_manter(janela));
    janela.mostrar();

    start_gamepad(janela, manter, descartar_, parar, leitor_do_controle());
}

void lancar(Entrega& entrega) {
    if (!entrega.resolvido) {
        entrega.janela.fechar();
        return;
    }
    auto j = std::make_shared<Jogada>(
        Jogada{entrega.pedido, *entrega.resolvido, entrega.ja_guardado, entrega.erro, &entrega.janela});

    if (j->pedido.so_baixar) {
        const bool guardado =
            j->ja_guardado || colocacao::keep_game(j->sistema(), j->file(), j->lancavel);
        if (guardado) {
            log("so baixar: " + j->sistema() + "/" + j->file() + ": jogo guardado, não aberto");
        } else {
            log("so baixar: " + j->sistema() + "/" + j->file() +
                ": não deu para guardar o jogo; a cópia fica em TEMP, não aberto");
        }
        j->janela->fechar();
        return;
    }

    const std::string es = j->es_system();
    // The download took its time: what was checked before it is asked again, right before
    // the launch. A refusal decides nothing: the game stays in TEMP, ready.
    if (const auto imp = impedimento_para_abrir(es, j->pedido.emulator, j->pedido.core, j->lancavel)) {
        mostrar_erro(j, imp->texto);
        return;
    }
    std::optional<plataforma::linux::Processo> processo;
    try {
        // The game's watcher keeps the emulator's hold and the game's claim (while it is
        // played from TEMP) until the game's last process has ended, even when this runner
        // is killed first: nothing clears, shelves or discards the copy the game reads. It is
        // recorded as a holder of the claim before the game starts, so the claim stays its
        // own while it runs even when the lockfile loses its name and this runner is killed
        // at any moment of the launch.
        std::vector<int> manter = descritores_da_reserva();
        const int claim = jobs::descritor_da_reivindicacao(j->sistema(), j->file());
        std::function<void(pid_t)> antes_do_jogo;
        if (claim >= 0) {
            manter.push_back(claim);
            antes_do_jogo = [j](pid_t vigia) { jobs::reivindicacao_tambem_de(j->sistema(), j->file(), vigia); };
        }
        processo = emulators::launch(j->pedido.gameinfo, es, j->pedido.emulator, j->pedido.core,
                                     j->lancavel, j->pedido.repasse, manter, antes_do_jogo);
    } catch (const std::exception& e) {
        soltar_emulador();
        log(std::string("lançamento falhou: ") + e.what());
        mostrar_erro(j, frase_do_erro(e));
        return;
    }
    if (!processo) {
        soltar_emulador();
        mostrar_erro(j, emulators::motivo_da_falha().value_or(i18n::frase("aviso.sem_emulador_para", {{"sistema", es}})));
        return;
    }

    marca_emulador::anotar_inicio();
    j->janela->esconder();
    auto p = std::make_shared<plataforma::linux::Processo>(std::move(*processo));
    auto postar = j->janela->postador();
    std::thread([j, p, postar, es] {
        std::optional<i18n::Frase> motivo;
        try {
            motivo = espera_emulador(*p, es, pergunta_por(postar, *j->janela));
        } catch (const std::exception& e) {
            log(std::string("espera do emulador falhou: ") + e.what());
        } catch (...) {
            log("espera do emulador falhou");
        }
        backup_saves(es);
        soltar_emulador();
        if (motivo) {
            postar([j, m = *motivo] { mostrar_erro(j, m); });
        } else {
            postar([j] { keep_discard(j); });
        }
    }).detach();
}

}  // namespace tavix::runner
