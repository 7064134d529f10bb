/*
 * Runs members' installs as jobs that move from a waiting queue to a small set of running worker
 * threads and end in one handler on the GUI thread. `iniciar` registers a job and `proximo` starts
 * it when a slot is free. The worker reports back through the two private signals, and `ao_fim`
 * clears the job's state, publishes the result and calls `proximo` again. A job counts as active
 * exactly while it has an entry in `andamento_`, so the maps of flags and progress must be filled
 * and emptied together. Workers share only the channel and their two flags with the manager.
 */
#include "ui_qt/membros_instalacao.hpp"

#include <pthread.h>

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tavix_core/erro.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/manter_descartar.hpp"

namespace tavix::ui {

namespace im = instalar_membros;
using catalogo_membros::JogoMembro;
using catalogo_membros::Link;

// What a worker may reach of its manager: the manager itself while it exists. The worker
// emits under the lock, so the manager cannot go away in the middle of an emission.
struct GerenciadorInstalacoes::Canal {
    std::mutex trava;
    GerenciadorInstalacoes* dono = nullptr;
};

namespace {

void nomear_thread(const std::string& nome) {
    // Linux keeps at most 15 bytes of a thread's name; cut on a character boundary.
    std::string n = nome;
    if (n.size() > 15) {
        // `n[corte]` is the first byte to be dropped. If it is a UTF-8 continuation byte the cut
        // moves back to the start of that character: a two-byte letter at positions 14 and 15
        // gives a cut at 14, so the whole letter goes. A name left too long would make the call
        // below fail and the thread would keep its old name.
        std::size_t corte = 15;
        while (corte > 0 && (static_cast<unsigned char>(n[corte]) & 0xC0) == 0x80) --corte;
        n.resize(corte);
    }
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace

GerenciadorInstalacoes::GerenciadorInstalacoes(QObject* parent)
    : QObject(parent), canal_(std::make_shared<Canal>()) {
    canal_->dono = this;
    // The connection type stays automatic on purpose: an emission from a worker is queued, while
    // one made on the GUI thread by `cancelar` or `disparar` runs `ao_fim` before `emit` returns.
    connect(this, &GerenciadorInstalacoes::progresso_interno, this, &GerenciadorInstalacoes::ao_progresso);
    connect(this, &GerenciadorInstalacoes::fim_interno, this, &GerenciadorInstalacoes::ao_fim);
}

GerenciadorInstalacoes::~GerenciadorInstalacoes() {
    // Running workers stop emitting; their flags are shared with them and stay alive. Ask them
    // to stop, so a test's manager does not leave downloads running.
    std::lock_guard g(canal_->trava);
    canal_->dono = nullptr;
    // The cancel flags are set before the pauses are lifted, so a paused worker that wakes up
    // finds its cancellation already there.
    for (auto& [id, c] : cancelar_) c->set();
    for (auto& [id, p] : pausa_) p->clear();
}

std::optional<Andamento> GerenciadorInstalacoes::andamento(const QString& id) const {
    const auto it = andamento_.find(id);
    if (it == andamento_.end()) return std::nullopt;
    return it->second;
}

std::exception_ptr GerenciadorInstalacoes::erro(const QString& id) const {
    const auto it = erros_.find(id);
    return it == erros_.end() ? nullptr : it->second;
}

bool GerenciadorInstalacoes::pausado(const QString& id) const {
    const auto it = pausa_.find(id);
    return it != pausa_.end() && it->second->is_set();
}

bool GerenciadorInstalacoes::na_fila(const QString& id) const {
    return std::any_of(fila_.begin(), fila_.end(), [&](const Espera& e) { return e.id == id; });
}

bool GerenciadorInstalacoes::cancelando(const QString& id) const {
    const auto it = cancelar_.find(id);
    return it != cancelar_.end() && it->second->is_set();
}

std::vector<std::pair<QString, JogoMembro>> GerenciadorInstalacoes::ativos() const {
    std::vector<std::pair<QString, JogoMembro>> r;
    for (const QString& id : ordem_) {
        const auto it = jogos_.find(id);
        if (it != jogos_.end()) r.emplace_back(id, it->second);
    }
    return r;
}

std::optional<im::Registro> GerenciadorInstalacoes::instalado(const QString& id) {
    if (const auto it = instalados_.find(id); it != instalados_.end()) return it->second;
    std::optional<im::Registro> r;
    // A registry that can't be read is cached as "not installed", so the failure is logged once
    // and not at every repaint. The entry is asked for again after `esquecer` or after the job's
    // end erases it.
    try {
        r = im::instalado(id.toStdString());
    } catch (const std::exception& e) {
        paths::log("CATALOGO", std::string("registro de membros ilegível: ") + e.what());
    } catch (...) {
    }
    instalados_[id] = r;
    return r;
}

void GerenciadorInstalacoes::esquecer(const QString& id) {
    instalados_.erase(id);
    emit mudou(id);
}

void GerenciadorInstalacoes::lembrar_instalados(const std::map<QString, std::optional<im::Registro>>& registros) {
    for (const auto& [id, rec] : registros)
        if (!ativo(id)) instalados_[id] = rec;
}

void GerenciadorInstalacoes::iniciar(const JogoMembro& jogo, const std::optional<Link>& link) {
    const QString id = QString::fromStdString(jogo.id);
    if (ativo(id)) return;
    erros_.erase(id);
    // This entry stays after the job ends, so that a later `cancelar` can still name the game in
    // its log line. `ativos` goes by `ordem_`, so the leftover isn't listed.
    jogos_[id] = jogo;
    cancelar_[id] = std::make_shared<evento::Evento>();
    pausa_[id] = std::make_shared<evento::Evento>();
    andamento_[id] = Andamento{tx(TEXTO_NA_FILA), 0.0};
    ordem_.push_back(id);
    fila_.push_back(Espera{id, jogo, link});
    emit mudou(id);
    proximo();
}

void GerenciadorInstalacoes::proximo() {
    // With two slots and requests a, b and c, the first two start at once and c stays in `fila_`;
    // when a ends, `ao_fim` frees its slot and calls this again, which starts c.
    while (!fila_.empty() && static_cast<int>(rodando_.size()) < SIMULTANEOS) {
        Espera e = std::move(fila_.front());
        fila_.pop_front();
        // The id enters `rodando_` before anything is emitted, so a listener that cancels from
        // inside `mudou` takes the running branch of `cancelar` and sets the flag the worker is
        // about to receive.
        rodando_.insert(e.id);
        andamento_[e.id] = Andamento{tx(TEXTO_PREPARANDO), 0.0};
        emit mudou(e.id);
        disparar(e);
    }
}

void GerenciadorInstalacoes::disparar(const Espera& e) {
    // The thread gets copies and shared pointers only. The manager's maps may drop this job, or
    // the manager itself may go, while the worker is still using its flags.
    std::shared_ptr<Canal> canal = canal_;
    std::shared_ptr<evento::Evento> cancel = cancelar_.at(e.id);
    std::shared_ptr<evento::Evento> pausa = pausa_.at(e.id);
    const QString id = e.id;
    const JogoMembro jogo = e.jogo;
    const std::optional<Link> link = e.link;
    try {
        std::thread([canal, cancel, pausa, id, jogo, link] {
            nomear_thread("membros-" + id.toStdString());
            const auto progresso = [&](const std::string& texto, double fracao) {
                std::lock_guard g(canal->trava);
                if (canal->dono) emit canal->dono->progresso_interno(id, QString::fromStdString(texto), fracao);
            };
            std::optional<QString> caminho;
            std::exception_ptr falha;
            try {
                caminho = QString::fromStdString(im::instalar(jogo, link, progresso, cancel.get(), pausa.get()).string());
            } catch (const std::exception& ex) {
                falha = std::current_exception();
                try {
                    // Logging the failure has its own guard, because an exception leaving this
                    // thread would end the process, and `fim_interno` must still be emitted to
                    // free the slot.
                    im::registrar_falha(jogo, link, ex);
                } catch (...) {
                }
            } catch (...) {
                falha = std::current_exception();
                try {
                    im::registrar_falha(jogo, link, std::runtime_error("erro desconhecido"));
                } catch (...) {
                }
            }
            std::lock_guard g(canal->trava);
            if (canal->dono) emit canal->dono->fim_interno(id, caminho, falha);
        }).detach();
    } catch (const std::exception& ex) {
        // No thread could be made: the job ends at once with that failure.
        paths::log("CATALOGO", std::string("não consegui iniciar a instalação: ") + ex.what());
        emit fim_interno(id, std::nullopt, std::make_exception_ptr(im::ErroInstalacao(
                                               i18n::frase("membros.nao_consegui_iniciar_instalacao"))));
    }
}

void GerenciadorInstalacoes::ao_progresso(const QString& id, const QString& texto, double fracao) {
    // Progress is queued, so it may arrive after the job ended or was cancelled. Without this test
    // it would bring an ended job back to `andamento_` or overwrite the cancelling text.
    if (!ativo(id) || cancelando(id)) return;
    andamento_[id] = Andamento{texto, fracao};
    emit mudou(id);
}

void GerenciadorInstalacoes::ao_fim(const QString& id, const std::optional<QString>& caminho,
                                    const std::exception_ptr& erro) {
    // Everything about the job is removed before the signals go out, so a listener of `terminou`
    // already sees it as inactive and may request the same game again.
    andamento_.erase(id);
    cancelar_.erase(id);
    pausa_.erase(id);
    rodando_.erase(id);
    std::erase(ordem_, id);
    if (erro) erros_[id] = erro;
    instalados_.erase(id);
    emit mudou(id);
    emit terminou(id, caminho, erro);
    // Comes last, after the slot was freed and the result was told.
    proximo();
}

void GerenciadorInstalacoes::cancelar(const QString& id, const QString& origem) {
    std::optional<JogoMembro> jogo;
    if (const auto it = jogos_.find(id); it != jogos_.end()) jogo = it->second;
    const auto estado = andamento(id);
    // A log line that can't be written must not stop the cancellation.
    try {
        im::registrar_cancelamento(jogo, origem.isEmpty() ? std::string("?") : origem.toStdString(),
                                   estado ? estado->fracao : 0.0);
    } catch (...) {
    }
    if (const auto it = std::find_if(fila_.begin(), fila_.end(), [&](const Espera& e) { return e.id == id; });
        it != fila_.end()) {
        // A queued job has no worker to report its end, so it leaves the queue here and the end is
        // emitted by hand. `ao_fim` then runs directly and removes the rest.
        fila_.erase(it);
        emit fim_interno(id, std::nullopt,
                         std::make_exception_ptr(im::InstalacaoCancelada(i18n::frase(TEXTO_CANCELADO_NA_FILA))));
        return;
    }
    if (rodando_.contains(id) && !cancelando(id)) {
        // The job stays in `rodando_` until its worker reports the end, so the slot isn't given
        // away while the installer is still stopping.
        cancelar_.at(id)->set();
        pausa_.at(id)->clear();
        andamento_[id] = Andamento{tx(TEXTO_CANCELANDO), estado ? estado->fracao : 0.0};
        emit mudou(id);
    }
}

void GerenciadorInstalacoes::alternar_pausa(const QString& id) {
    if (!rodando_.contains(id)) return;
    const auto it = pausa_.find(id);
    if (it == pausa_.end()) return;
    if (it->second->is_set())
        it->second->clear();
    else
        it->second->set();
    emit mudou(id);
}

GerenciadorInstalacoes& gerenciador() {
    // Never destroyed: the launcher ends with std::_Exit, and a worker may still emit.
    static GerenciadorInstalacoes* unico = new GerenciadorInstalacoes;
    return *unico;
}

QString texto_do_erro(const std::exception_ptr& erro) {
    if (!erro) return {};
    // An `exception_ptr` can't be inspected in place; throwing it again is the way to reach its
    // type and message.
    try {
        std::rethrow_exception(erro);
    } catch (const std::exception& e) {
        return QString::fromStdString(para_o_jogador(e));
    } catch (...) {
        return tx("membros.erro_desconhecido");
    }
}

bool e_cancelamento(const std::exception_ptr& erro) {
    if (!erro) return false;
    try {
        std::rethrow_exception(erro);
    } catch (const im::InstalacaoCancelada&) {
        return true;
    } catch (...) {
        return false;
    }
}

void jogar_instalado(QWidget* pai, const im::Registro& registro, const std::optional<QString>& id) {
    jogar_membro(pai, id ? id->toStdString() : std::string(), registro);
}

}  // namespace tavix::ui
