/*
 * Runs the small windows that fetch what a game still lacks and reports how each one ended. A
 * window builds its widgets on the main thread, then starts a detached worker that does the slow
 * work and sends bar moves, texts and the final close back through `postador()`. Worker and window
 * hold the cancel flag through a shared pointer, so the flag outlives whichever ends first.
 * Outcomes are stored before the close is posted, so they can be read once the loop returns. The
 * dependency window goes on to launch the game and stays hidden, its loop still running, until the
 * emulator wait ends.
 */
#include "tavix_runner/janelas_laterais.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "tavix_core/downloader.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/marca_emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/entrega.hpp"
#include "tavix_runner/restantes.hpp"

namespace tavix::runner {

namespace {

// Runs `corpo` on a daemon thread 150 ms after the window is built, unless the window was
// cancelled first; nothing escapes it. The pause lives in the thread, so a window closed
// and destroyed before it ends leaves nothing behind in Tcl.
void iniciar_trabalhador(std::shared_ptr<const evento::Evento> cancelar, std::function<void()> corpo) {
    // The thread owns both captures, so the flag and the work stay valid after this function
    // returns and the thread is detached. The two handlers are needed because an exception leaving
    // a thread's function ends the whole process.
    std::thread([cancelar = std::move(cancelar), corpo = std::move(corpo)] {
        try {
            // The wait doubles as the start delay and the cancel check: a flag set within the 150
            // ms ends the thread before `corpo` has touched anything.
            if (cancelar->wait(std::chrono::milliseconds(150))) return;
            corpo();
        } catch (const std::exception& e) {
            log(std::string("erro no trabalho da janela: ") + e.what());
        } catch (...) {
            log("erro no trabalho da janela");
        }
    }).detach();
}

// `std::to_chars` ignores the locale, so the decimal mark is a point, as Tcl numbers need, even
// where the player's language uses a comma. One third gives "0.3333".
std::string texto_de_fracao(double f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, 4);
    return std::string(buf, r.ptr);
}

}  // namespace

// The fill's path is built from `trilho_`, so `trilho_` must stay declared before
// `preenchimento_`: members are initialised in declaration order.
Barra::Barra(tk::Janela& janela, const std::string& nome)
    : trilho_(janela.filho(nome)), preenchimento_(trilho_ + ".cheio") {
    tk::comando({"frame", trilho_, "-height", "12", "-background", tk::CARD2});
    tk::comando({"pack", trilho_, "-fill", "x", "-padx", "20", "-pady", "6"});
    tk::comando({"frame", preenchimento_, "-background", tk::ACCENT});
    // `place` leaves the parent's size alone, so the track keeps its 12 px; packing the fill would
    // let it resize the track. The width is relative, so the bar needs no pixel count, and 0
    // starts it empty.
    tk::comando({"place", preenchimento_, "-x", "0", "-y", "0", "-relheight", "1", "-relwidth", "0"});
}

// The clamped value is stored before Tcl is called, so `fracao()` reports it even when the command
// fails, which is only logged. An input of 1.3 is kept as 1 and sent as "1.0000".
void Barra::definir(double fracao) {
    fracao_ = std::clamp(fracao, 0.0, 1.0);
    try {
        tk::comando({"place", "configure", preenchimento_, "-relwidth", texto_de_fracao(fracao_)});
    } catch (const std::exception& e) {
        log(std::string("barra: ") + e.what());
    }
}

// ---- dependency window ----

DepsWindow::DepsWindow(const std::string& sistema, const std::vector<std::string>& dependencias,
                       Lancamento lancamento, const std::optional<std::string>& parte_de_dados)
    : tk::Janela(460, 190),
      sistema_(sistema),
      lancamento_(std::move(lancamento)) {
    rotulo("titulo", i18n::t("download.deps_title"), 14, true, tk::WHITE);
    const auto n = static_cast<long long>(dependencias.size());
    rotulo("linha", i18n::contagem("download.deps", n, {{"count", i18n::numero(n)}}), 10, false, tk::GRAY);
    barra_.emplace(*this, "barra");
    botao("cancelar", i18n::t("download.cancel"), 150, 34, tk::ACCENT, "#C12D38", 12, true,
          [this] { cancelar(); });

    // The worker gets its own reference to the state and a copy of the label's path, so it needs
    // neither from the window object while it downloads.
    auto estado = estado_;
    auto postar = postador();
    const std::string linha_w = linha();
    auto progresso = [postar, this](std::int64_t feito, std::int64_t total, double) {
        // A total of zero or less gives no fraction, so the bar stays where it was; this also
        // avoids dividing by zero. With 50 of 200 bytes the bar goes to 0.25.
        if (total > 0) {
            double f = static_cast<double>(feito) / static_cast<double>(total);
            postar([this, f] { barra_->definir(f); });
        }
    };
    // This shared pointer points at the flag inside the state but shares ownership of the whole
    // state, so the flag cannot be freed while the worker waits on it.
    iniciar_trabalhador(std::shared_ptr<const evento::Evento>(estado, &estado->cancelar),
                        [estado, postar, progresso, linha_w, sistema, dependencias,
                                parte_de_dados, this] {
        if (!dependencias.empty()) {
            baixar_dependencias(sistema, dependencias, progresso, &estado->cancelar);
        }
        // The flag is asked again here because the dependencies may have ended through a cancel;
        // the data part must not start after that.
        if (parte_de_dados && !estado->cancelar.is_set()) {
            const std::string texto =
                i18n::t("download.data_part", {{"name", paths::radical(*parte_de_dados)}});
            postar([linha_w, texto] { tk::comando({linha_w, "configure", "-text", texto}); });
            // A data part that fails, by returning false or by raising, is logged and does not
            // stop the launch that follows.
            try {
                if (!gdrom::fetch_data_part(sistema, *parte_de_dados, progresso, &estado->cancelar))
                    log("parte de dados não instalada: " + *parte_de_dados);
            } catch (const std::exception& e) {
                log("parte de dados não instalada: " + *parte_de_dados + ": " + e.what());
            }
        }
        if (estado->cancelar.is_set()) {
            postar([this] { fechar(); });
            return;
        }
        // The launch is posted rather than called, because `lancar` closes or hides the window and
        // that belongs to the main thread.
        postar([this] { lancar(); });
    });
}

// The flag is set before the window closes, so `cancelado()` is already true when the loop
// returns.
void DepsWindow::cancelar() {
    estado_->cancelar.set();
    fechar();
}

// Each way out without a running emulator records its own result before closing: a refused check,
// an exception's text, or `sem_processo`. The caller tells them apart after the loop.
void DepsWindow::lancar() {
    // The downloads took their time: what was checked before them is asked again.
    estado_->impedimento = impedimento_para_abrir(lancamento_.es_system, lancamento_.emulator,
                                                  lancamento_.core, lancamento_.lancavel);
    if (estado_->impedimento) {
        fechar();
        return;
    }
    std::optional<plataforma::linux::Processo> processo;
    try {
        processo = emulators::launch(lancamento_.gameinfo, lancamento_.es_system,
                                     lancamento_.emulator, lancamento_.core, lancamento_.lancavel,
                                     lancamento_.repasse, descritores_da_reserva());
    } catch (const std::exception& e) {
        // Both launch outcomes that leave no process, this one and the empty result below, call
        // `soltar_emulador` here, since the waiting thread that otherwise does it is never
        // started.
        soltar_emulador();
        log(std::string("lançamento falhou: ") + e.what());
        estado_->erro_ao_abrir = frase_do_erro(e);
        fechar();
        return;
    }
    if (!processo) {
        soltar_emulador();
        estado_->sem_processo = true;
        fechar();
        return;
    }
    marca_emulador::anotar_inicio();
    // Hidden, not closed: the loop has to keep running to serve what the waiting thread posts, and
    // its end is what tells the caller that the game is over.
    esconder();
    auto p = std::make_shared<plataforma::linux::Processo>(std::move(*processo));
    auto estado = estado_;
    auto postar = postador();
    std::string es = lancamento_.es_system;
    // The wait blocks for as long as the emulator runs, so it gets its own thread. The shared
    // pointer keeps the process object alive after `lancar` returns.
    std::thread([p, estado, postar, es, this] {
        try {
            estado->motivo = espera_emulador(*p, es, pergunta_por(postar, *this));
            // Comes after the wait has returned, so the emulator's run is over when the saves are
            // handled.
            backup_saves(es);
        } catch (const std::exception& e) {
            log(std::string("espera do emulador falhou: ") + e.what());
        } catch (...) {
            log("espera do emulador falhou");
        }
        // Stands outside the `try` so that a failed wait also releases the emulator and closes the
        // window; without the post the hidden window's loop would go on.
        soltar_emulador();
        postar([this] { fechar(); });
    }).detach();
}

// ---- Switch extras ----

ExtrasWindow::ExtrasWindow(const std::string& sistema, const std::string& base)
    : tk::Janela(460, 200) {
    rotulo("titulo", i18n::t("extras.title"), 14, true, tk::WHITE);
    rotulo("linha", i18n::t("download.connecting"), 10, false, tk::GRAY, 420);
    barra_.emplace(*this, "barra");
    botao("pular", i18n::t("extras.skip"), 150, 34, tk::CARD2, tk::BORDER, 12, true,
          [this] { pular(); });
    auto cancelar = cancelar_;
    auto postar = postador();
    const std::string linha_w = linha();
    iniciar_trabalhador(cancelar, [cancelar, postar, linha_w, sistema, base, this] {
        extras::OpcoesBaixar op;
        op.aviso = [postar, linha_w, this](const std::string& texto) {
            postar([linha_w, texto, this] {
                tk::comando({linha_w, "configure", "-text", texto});
                // A new text means a new step, so the bar goes back to empty instead of keeping
                // the previous step's fraction.
                barra_->definir(0);
            });
        };
        op.progresso = [postar, this](std::int64_t feito, std::int64_t total, double) {
            if (total > 0) {
                double f = static_cast<double>(feito) / static_cast<double>(total);
                postar([this, f] { barra_->definir(f); });
            }
        };
        // A raw pointer is enough here: the lambda's own `cancelar` keeps the flag alive for the
        // whole call.
        op.cancel = cancelar.get();
        op.cdn = entrega::baixa_da_cdn;
        op.log = [](const std::string& l) { log(l); };
        baixar_extras(sistema, base, op, "extras pulados pelo cliente");
        // After a skip, `pular` has already closed the window, so only an uncancelled end posts
        // the close.
        if (!cancelar->is_set()) postar([this] { fechar(); });
    });
}

void ExtrasWindow::pular() {
    cancelar_->set();
    fechar();
}

// The check and the window have separate handlers: a failed check returns before any window is
// built, and a failed window is logged. Either way control goes back to the caller and the game
// can start.
void garante_extras(const std::string& sistema, const std::vector<std::string>& nomes) {
    if (!extras::SISTEMAS.count(texto::minusculas(sistema))) return;
    std::string base;
    try {
        for (const auto& n : nomes) {
            // The search stops at the first name that gives a base ID, so the order of `nomes` is
            // its order of preference. Empty names are passed over.
            if (!n.empty() && extras::base_tid_do_jogo(sistema, n)) {
                base = n;
                break;
            }
        }
        if (base.empty()) return;
        extras::talvez_atualizar_catalogo(sistema);
        auto faltam = extras::faltando(sistema, base);
        // With nothing missing, `extras::baixar` still runs, but without a window: the options
        // carry only a log, with no progress and no cancel flag.
        if (faltam.empty()) {
            extras::OpcoesBaixar op;
            op.log = [](const std::string& l) { log(l); };
            extras::baixar(sistema, base, op);
            return;
        }
        std::string nomes_faltam;
        for (const auto& f : faltam) nomes_faltam += (nomes_faltam.empty() ? "" : ", ") + f.file;
        log("extras faltando para " + sistema + "/" + base + ": " + nomes_faltam);
    } catch (const std::exception& e) {
        log("extras de " + sistema + ": a checagem falhou: " + e.what());
        return;
    }
    try {
        ExtrasWindow janela(sistema, base);
        janela.rodar();
    } catch (const std::exception& e) {
        log(std::string("janela de extras não abriu: ") + e.what());
    }
}

// ---- emulator window ----

std::string falha_do_emulador(const std::exception& e, const std::string& pasta) {
    // The tests below run from particular causes to general ones, and the first match wins. The
    // closing test for any download or proxy error must stay after those that look at the status,
    // or it would take their cases too.
    const i18n::Valores v{{"name", install::nome_de_exibicao(pasta)}};
    // A disk without room and an emulator in use say what they are, with their sizes or name.
    if (dynamic_cast<const install::SemEspaco*>(&e) || dynamic_cast<const install::EmuladorEmUso*>(&e) ||
        dynamic_cast<const downloader::DownloadSemEspaco*>(&e))
        return para_o_jogador(e);
    const auto* zip = dynamic_cast<const extractor::ErroZip*>(&e);
    if (dynamic_cast<const extractor::SenhaIncorreta*>(&e) ||
        (zip && zip->motivo == extractor::ErroZip::Motivo::SenhaIncorreta))
        return i18n::t("download.emulator_protected", v);
    if (dynamic_cast<const extractor::ArquivoDanificado*>(&e) || dynamic_cast<const install::HashNaoConfere*>(&e) ||
        (zip && zip->motivo == extractor::ErroZip::Motivo::Danificado))
        return i18n::t("download.emulator_damaged", v);
    // The server answered, without the package: an HTTP status, or the link service's refusal.
    if (const auto* d = dynamic_cast<const downloader::DownloadError*>(&e); d && d->status() > 0)
        return i18n::t("download.emulator_not_found", v);
    // A timeout always counts as a connection failure. Other proxy errors count as "not found"
    // with a status above 0 or when `trocavel()` is false; status 0 with `trocavel()` true falls
    // through to the connection text.
    if (const auto* p = dynamic_cast<const proxy_client::ProxyError*>(&e);
        p && !dynamic_cast<const proxy_client::ProxyTimeout*>(&e) && (p->status() > 0 || !p->trocavel()))
        return i18n::t("download.emulator_not_found", v);
    // No answer, or an answer that broke off: the connection.
    if (dynamic_cast<const downloader::DownloadError*>(&e) || dynamic_cast<const proxy_client::ProxyError*>(&e))
        return i18n::t("download.emulator_failed", v);
    return i18n::t("download.emulator_other", {{"name", install::nome_de_exibicao(pasta)}, {"erro", para_o_jogador(e)}});
}

EmulatorWindow::EmulatorWindow(const std::string& pasta, bool obrigatorio)
    : tk::Janela(460, 210),
      pasta_(pasta),
      obrigatorio_(obrigatorio) {
    // The size only feeds the text, so a failure to read it must not stop the window: it stays 0
    // and is shown as "?".
    std::int64_t bytes = 0;
    try {
        bytes = install::emulator_download_size(pasta);
    } catch (const std::exception& e) {
        log(std::string("tamanho do emulador não lido: ") + e.what());
    }
    const i18n::Valores v{{"name", install::nome_de_exibicao(pasta)}, {"size", bytes > 0 ? fmt_size(bytes) : "?"}};
    rotulo("titulo", i18n::t(obrigatorio ? "download.deps_title" : "download.emulator_update_title"),
           14, true, tk::WHITE);
    rotulo("texto", i18n::t(obrigatorio ? "download.emulator" : "download.emulator_update", v), 10,
           false, tk::GRAY, 420);
    rotulo("rodape",
           i18n::t(obrigatorio ? "download.emulator_once" : "download.emulator_update_why"), 9,
           false, tk::GRAY, 420);
    barra_.emplace(*this, "barra");
    botao("cancelar", i18n::t("download.cancel"), 150, 34, tk::ACCENT, "#C12D38", 12, true,
          [this] { cancelar(); });
    auto estado = estado_;
    auto postar = postador();
    iniciar_trabalhador(std::shared_ptr<const evento::Evento>(estado, &estado->cancelar),
                        [estado, postar, pasta, obrigatorio, this] {
        auto progresso = [postar, this](const std::string&, double f) {
            postar([this, f] { barra_->definir(f); });
        };
        try {
            // With updates on: a package whose MD5 differs from the manifest's is fetched again.
            install::ensure_emulator(pasta, progresso, &estado->cancelar, true);
            // The call can return normally after a cancel, so returning is not taken as success by
            // itself. `resultado()` asks the flag once more, for a cancel that comes after this
            // line.
            estado->ok = !estado->cancelar.is_set();
            postar([this] { fechar(); });
        } catch (const std::exception& e) {
            log("instalação falhou: " + pasta + ": " + e.what());
            // The text is made while the exception still exists and is then copied into the post,
            // which may run after this handler has ended.
            const std::string motivo = falha_do_emulador(e, pasta);
            // Only a mandatory fetch that was not cancelled keeps the window open to explain
            // itself. A cancelled fetch or a failed update just closes, with `ok` still false.
            if (!estado->cancelar.is_set() && obrigatorio) {
                postar([this, motivo] { falhou(motivo); });
            } else {
                postar([this] { fechar(); });
            }
        }
    });
}

void EmulatorWindow::cancelar() {
    // The cancel button and the window manager's close. After a failure the button turns into
    // "Fechar", which only closes (the check then tells what is missing); closing the window
    // itself still cancels.
    estado_->cancelar.set();
    fechar();
}

void EmulatorWindow::falhou(const std::string& motivo) {
    tk::comando({texto(), "configure", "-text", motivo, "-foreground", tk::ACCENT});
    // No longer "the next games open right away": the game waits for the emulator.
    tk::comando({rodape(), "configure", "-text", i18n::t("download.emulator_failed_footer")});
    // The new command closes without setting the cancel flag, so `resultado()` then gives neither
    // success nor cancel, which is how the caller recognises a failure.
    tk::comando({botao_cancelar(), "configure", "-text", i18n::t("common.close"), "-background", tk::CARD2,
                 "-activebackground", tk::BORDER, "-command", callback([this] { fechar(); })});
    focar(botao_cancelar());  // a notice now: Enter closes it
}

ResultadoEmulador rodar_janela_emulador(const std::string& pasta) {
    try {
        EmulatorWindow janela(pasta, true);
        janela.rodar();
        return janela.resultado();
    } catch (const tk::SemJanela&) {
        // This handler stands before the general one so that a missing window reaches the caller
        // instead of turning into the default result returned below.
        throw;  // the emulator must be fetched before the game: without a window the run ends
    } catch (const std::exception& e) {
        log(std::string("janela do emulador não abriu: ") + e.what());
        return {};
    }
}

}  // namespace tavix::runner
