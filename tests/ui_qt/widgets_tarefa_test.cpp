// qpa: offscreen
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include "tavix_core/extractor.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "ui_qt/widgets.hpp"

namespace {

using tavix::ui::Tarefa;

// A gate the worker waits on, so the test decides when work ends (no sleeps).
using Portao = tavix::extractor::Evento;
// Upper bound on each gate wait, so a worker whose gate is not opened gives up after 30 seconds
// instead of blocking for good. It is longer than the 10000 ms the tests wait for a result.
constexpr std::chrono::seconds ESPERA_MAXIMA{30};

// What the slots connected by ligar saw. eventos and na_gui grow together, one entry per signal,
// so the same index in both describes the same delivery; fins counts the terminou signals.
struct Registro {
    std::vector<QString> eventos;
    std::vector<bool> na_gui;
    std::any resultado;
    std::exception_ptr erro;
    int fins = 0;
};

// The task is also the context object of both connections, so a signal emitted in a worker is
// queued and the slot runs in the task's own thread. That is why Registro needs no lock. r is
// captured by reference and must outlive the deliveries.
void ligar(Tarefa& t, Registro& r) {
    QObject::connect(&t, &Tarefa::progresso, &t, [&r](const QString& texto, double f) {
        r.eventos.push_back(QStringLiteral("p:%1:%2").arg(texto).arg(f));
        r.na_gui.push_back(QThread::currentThread() == qApp->thread());
    });
    QObject::connect(&t, &Tarefa::terminou, &t, [&r](const std::any& res, const std::exception_ptr& e) {
        r.eventos.push_back(QStringLiteral("fim"));
        r.na_gui.push_back(QThread::currentThread() == qApp->thread());
        r.resultado = res;
        r.erro = e;
        ++r.fins;
    });
}

TEST(Tarefa, FalhaNaPrimeiraLinha) {
    Tarefa t;
    Registro r;
    ligar(t, r);
    // The return type is spelled out because a body that only throws would deduce void; the test
    // wants a run that should have given an int and still ends with an empty std::any.
    t.rodar([]() -> int { throw std::runtime_error("Falha ao ler o catálogo"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.fins == 1; }, 10000));
    // One more pass over the event queue lets a stray progress report or a second terminou arrive
    // before the list is compared with a single "fim".
    QCoreApplication::processEvents();
    EXPECT_EQ(r.eventos, std::vector<QString>{QStringLiteral("fim")});
    EXPECT_FALSE(r.resultado.has_value());
    EXPECT_EQ(tavix::ui::mensagem_erro(r.erro), QStringLiteral("Falha ao ler o catálogo"));
    EXPECT_TRUE(r.na_gui.at(0));

    // Errors that are not std::exception are caught too.
    Registro r2;
    Tarefa t2;
    ligar(t2, r2);
    t2.rodar([] { throw 42; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return r2.fins == 1; }, 10000));
    EXPECT_TRUE(r2.erro);
    EXPECT_EQ(tavix::ui::mensagem_erro(r2.erro), QStringLiteral("erro desconhecido"));
}

// A file-system failure of the core (a fake ROM in a read-only folder) reads in the player's
// language as its cause and its path; in Portuguese it stays as the library tells it.
TEST(Tarefa, FalhaDeDiscoNaLinguaDoJogador) {
    tavix::teste::PastaTemporaria t;
    const std::filesystem::path pasta = t.caminho() / "snes";
    tavix::teste::PastaSoLeitura so_leitura(pasta);
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    if (!std::filesystem::is_directory(pasta)) GTEST_SKIP() << "no read-only folder here";
    const std::filesystem::path rom = pasta / "Jogo.sfc";
    // Root is not stopped by permission bits, so the failure has another cause there: the expected
    // text says read-only for user id 0 and no permission for anyone else.
    const bool root = ::geteuid() == 0;
    struct Caso {
        const char* lingua;
        std::string texto;
    };
    // An empty texto marks the language whose message is only searched for a known fragment; the
    // others must match in full, path included.
    const Caso casos[] = {
        {"en", std::string("disk failure: ") + (root ? "read-only" : "no permission") + " (" + rom.string() + ")"},
        {"es", std::string("fallo del disco: ") + (root ? "solo lectura" : "sin permiso") + " (" + rom.string() + ")"},
        {"pt", ""},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        Tarefa tarefa;
        Registro r;
        ligar(tarefa, r);
        tarefa.rodar([rom] {
            tavix::fakeroms::create_fake_rom(rom);
            return 0;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return r.fins == 1; }, 10000));
        // The language changes only after the task has failed, which shows that the message is
        // translated when mensagem_erro builds it and not when the exception is thrown.
        tavix::i18n::set_language(c.lingua);
        const QString texto = tavix::ui::mensagem_erro(r.erro);
        // Portuguese comes back before the checks, so the next round and later tests do not
        // inherit this case's language.
        tavix::i18n::set_language("pt");
        if (c.texto.empty()) {
            EXPECT_TRUE(texto.contains(QStringLiteral("não foi possível criar o fake ROM"))) << texto.toStdString();
        } else {
            EXPECT_EQ(texto.toStdString(), c.texto);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(rom));
}

TEST(Tarefa, ProgressoEmOrdemNaThreadDaInterface) {
    Tarefa t;
    Registro r;
    ligar(t, r);
    std::atomic<bool> fora_da_gui{false};
    const QThread* gui = qApp->thread();
    // The reporter is taken in the test's thread and copied into the work, which then calls it
    // from the worker.
    auto relator = t.relator();
    // Arguments after the callable are handed on to it: base is 21 and nome is "passo ", so the
    // result is 42 and the first report reads "passo 1".
    t.rodar(
        [&fora_da_gui, gui, relator](int base, const std::string& nome) {
            fora_da_gui = QThread::currentThread() != gui;
            // Quarters are exact in binary, so 1 / 4.0 prints as 0.25 and the texts can be
            // compared without rounding.
            for (int i = 1; i <= 3; ++i) relator(nome + std::to_string(i), i / 4.0);
            return base * 2;
        },
        21, std::string("passo "));
    ASSERT_TRUE(QTest::qWaitFor([&] { return r.fins == 1; }, 10000));
    EXPECT_TRUE(fora_da_gui);
    const std::vector<QString> esperado{QStringLiteral("p:passo 1:0.25"), QStringLiteral("p:passo 2:0.5"),
                                        QStringLiteral("p:passo 3:0.75"), QStringLiteral("fim")};
    EXPECT_EQ(r.eventos, esperado);
    for (bool g : r.na_gui) EXPECT_TRUE(g);
    ASSERT_TRUE(r.resultado.has_value());
    // any_cast needs the exact stored type, so this also checks that the result keeps the
    // callable's int.
    EXPECT_EQ(std::any_cast<int>(r.resultado), 42);
    EXPECT_FALSE(r.erro);
}

TEST(Tarefa, DuasExecucoesEmOrdemDeTermino) {
    Tarefa t;
    std::vector<int> ordem;
    // Both workers append here, hence the mutex; ordem is touched only by the slot and the test
    // body, which share one thread.
    std::vector<std::thread::id> threads;
    std::mutex m;
    QObject::connect(&t, &Tarefa::terminou, &t, [&](const std::any& res, const std::exception_ptr&) {
        ordem.push_back(std::any_cast<int>(res));
    });
    Portao primeiro, segundo;
    auto trabalho = [&](int id, Portao* p) {
        {
            // The inner block releases the mutex before the gate. Held during the wait, it would
            // let the first worker keep the second from ever reaching its own gate.
            std::lock_guard<std::mutex> l(m);
            threads.push_back(std::this_thread::get_id());
        }
        p->wait(ESPERA_MAXIMA);
        return id;
    };
    t.rodar(trabalho, 1, &primeiro);
    t.rodar(trabalho, 2, &segundo);
    // Run 2 is released while run 1 is still held, so the finish order must be 2, 1. With one
    // worker taking runs in turn, run 2 could not end and the wait below would time out.
    segundo.set();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ordem.size() == 1; }, 10000));
    primeiro.set();
    ASSERT_TRUE(QTest::qWaitFor([&] { return ordem.size() == 2; }, 10000));
    EXPECT_EQ(ordem, (std::vector<int>{2, 1}));
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_NE(threads[0], threads[1]);
}

TEST(Tarefa, PaginaLargaATarefaNoMeio) {
    // The gate and the flag are shared and captured by value because the worker goes on using them
    // after the task's owner has let it go.
    auto portao = std::make_shared<Portao>();
    auto terminou = std::make_shared<std::atomic<bool>>(false);
    bool handler = false;
    {
        auto t = std::make_unique<Tarefa>();
        QObject::connect(t.get(), &Tarefa::terminou, t.get(), [&handler] { handler = true; });
        auto relator = t->relator();
        t->rodar([portao, terminou, relator] {
            portao->wait(ESPERA_MAXIMA);
            // This report is made after the owner dropped the task, so the reporter must cope with
            // a receiver that is gone.
            relator("depois", 0.5);
            *terminou = true;
            return std::string("x");
        });
    }  // the page drops its task while the worker runs
    portao->set();
    // The flag is set just before the work returns, so the end of the run is still to be delivered
    // at this point; the pauses below give it time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return terminou->load(); }, 10000));
    // Let the queued deliveries and the deferred delete run: nothing reaches a dead receiver.
    for (int i = 0; i < 20; ++i) QTest::qWait(5);
    // Deferred deletes normally wait until control returns to an event loop, so any still pending
    // are flushed here by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(handler);
}

}  // namespace
