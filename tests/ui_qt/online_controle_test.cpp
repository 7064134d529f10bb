// The online controller against the room service's loopback stand-in (a real WebSocket
// server in its own process), with a scripted token step, a stand-in "TAVIX Runner" that
// records its argument vector, and a stand-in sound player on PATH that counts the cues.
// Cases on RetroArch's port 55435 (the host's port wait and the tunnels) re-run this binary
// in a network namespace of its own with only loopback up.
// qpa: offscreen
// main: _Exit
#include <SDL.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "tavix_core/atividade.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jogos_tavix.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/ponte_cliente.hpp"
#include "tavix_core/sons.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rede_isolada.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/controle_virtual.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/wav.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
using teste::le16;
using teste::le32;
using teste::wav;
namespace lx = tavix::plataforma::linux;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Name of the environment variable that marks the isolated re-run. ControladorOnlineNamespace
// hands it to rodar_em_rede_isolada, and ControladorOnlinePorta::SetUp skips its cases when getenv
// does not find it, so an ordinary run of this binary does not touch RetroArch's port.
const char* const MARCA = "TAVIX_TESTE_ONLINE_NO_NAMESPACE";
// Common start of the tokens the scripted step hands out; Passes::proximo adds "-1", "-2" and so
// on. A leak check can therefore search for this piece alone and catch whichever numbered token
// slipped into a log line, a notice or a refusal.
const char* const TOKEN = "segredo-do-passe-123";


// Answers message boxes (the play path's failures) and records their text.
class Caixas : public QObject {
public:
    // A modal box holds its caller in a nested event loop. The timer keeps firing inside that
    // loop, so within about 20 ms the box is found as the active modal widget, its text is copied,
    // and done() lets the blocked call return. Without an instance alive, a test that provokes a
    // play failure would hang on the box.
    Caixas() {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* m = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                textos.push_back(m->text());
                m->done(QMessageBox::Ok);
            }
        });
        timer_.start(20);
    }
    // Texts in the order the boxes appeared, each taken just before its box is closed. A test
    // reads it to prove that a failure was shown to the player.
    QStringList textos;

private:
    QTimer timer_;
};

// The scripted token step: each start takes the next answer (a token when the queue is empty).
struct Passes {
    // Guards `fila` while proximo takes from it. The tests push their answers before the start
    // that is going to consume them.
    std::mutex m;
    std::deque<std::function<Json()>> fila;
    // Calls made to the token step, scripted answers included. Tests compare it with the number of
    // greetings to show that a start or a transport reconnect asked for no extra token.
    std::atomic<int> pedidos{0};
    // The count goes up before the answer is chosen, so the first default token ends in "-1", and
    // a scripted answer uses up a number too: after two queued failures the next token ends in
    // "-3". The answer is moved out under the lock but called after it is released, so one that
    // throws passes its exception to the controller with nothing held.
    Json proximo() {
        ++pedidos;
        std::function<Json()> f;
        {
            std::lock_guard<std::mutex> g(m);
            if (!fila.empty()) {
                f = std::move(fila.front());
                fila.pop_front();
            }
        }
        if (f) return f();
        return Json{{"ok", true}, {"token", std::string(TOKEN) + "-" + std::to_string(pedidos.load())}};
    }
};

// Fixture for the controller tests. Commands go in through the room service (`mandar`), and
// results are read from four places: what the service received, the signals recorded from the
// controller, the argument vectors the runner left on disk, and the log. Work crosses threads and
// processes, so a test waits for an expected effect and lets a short time pass before claiming
// that something did not happen.
class ControladorOnline : public teste::InstalacaoComCasa {
protected:
    // The runner script written in SetUp calls mkdir, mv and sleep by bare name, and these
    // directories are where they are found.
    std::string path_depois() const override { return "/usr/bin:/bin"; }
    // The service address, token step, idle source, sound player and runner are put in place first
    // and the controller is built last, so it finds the test's versions of them from its
    // construction on.
    void SetUp() override {
        InstalacaoComCasa::SetUp();
        srv_ = std::make_unique<teste::ServicoSalas>();
        ::setenv(online::VARIAVEL_URL, srv_->url("/online/ws").c_str(), 1);
        // The lambda holds its own shared_ptr to the script, so a token request still in progress
        // keeps Passes alive even if the fixture is already going away.
        ControleOnline::definir_obter_passe([p = passes_] { return p->proximo(); });
        // Clears an idle source left by another test. The away tests install their own, often a
        // lambda over local variables.
        atividade::detail::definir_ocioso({});
        definir_conecte_controle({});
        // Cues: a stand-in player that keeps a copy of each file it is handed.
        paths::ASSETS_DIR = base() / "assets";
        for (const char* c : {"chat", "entrou", "pronto", "convite"})
            escrever_arquivo(paths::ASSETS_DIR / "sons" / (std::string(c) + ".wav"), wav({1000, -1000}));
        fs::create_directories(copias());
        // `$$` is the shell's process id, so two plays of the same cue leave two files. That is
        // what lets cues() count plays and not just distinct sounds.
        script(bin() / "pw-play", "#!/bin/sh\n/bin/cp \"$1\" \"" + copias().string() + "/$$.wav\"\n");
        sons::detail::esquecer();
        // The stand-in runner.
        registro_ = raiz() / "registro";
        fs::create_directories(registro_);
        ::setenv("TAVIX_TESTE_REGISTRO", registro_.c_str(), 1);
        ::unsetenv("TAVIX_TESTE_DORMIR");
        ::unsetenv("TAVIX_TESTE_CODIGO");
        // Each run leaves a directory named after its process id, holding its arguments separated
        // by NUL so that spaces as in "Contra (USA).nes" survive. It is filled under a ".tmp" name
        // and then renamed, so a reader that skips ".tmp" does not see a half-written record.
        // TAVIX_TESTE_DORMIR keeps the process, and with it the match or download, alive for that
        // many seconds; TAVIX_TESTE_CODIGO sets its exit code, 0 by default.
        escrever_arquivo(caminho_runner(),
                         "#!/bin/sh\n"
                         "d=\"$TAVIX_TESTE_REGISTRO/$$\"\n"
                         "mkdir -p \"$d.tmp\"\n"
                         "printf '%s\\0' \"$0\" \"$@\" > \"$d.tmp/argv\"\n"
                         "mv \"$d.tmp\" \"$d\"\n"
                         "[ -n \"$TAVIX_TESTE_DORMIR\" ] && sleep \"$TAVIX_TESTE_DORMIR\"\n"
                         "exit \"${TAVIX_TESTE_CODIGO:-0}\"\n");
        // The execute bit is needed for the script to be started at all; removing the file later
        // is how tests provoke a failed start.
        fs::permissions(caminho_runner(), fs::perms::owner_all);

        // The version text given here must come back in the `versao` field of the greeting, which
        // the first test compares.
        c_ = std::make_unique<ControleOnline>(&janela_, "v1.2.3");
        QObject::connect(c_.get(), &ControleOnline::mudou, [this](const QString& t) { topicos_.push_back(t.toStdString()); });
        // The signal also carries a third argument, `essencial`. Qt lets a slot take fewer
        // arguments than the signal has, so it is left out here; the test of queued room updates
        // connects with all three.
        QObject::connect(c_.get(), &ControleOnline::notificar, [this](const QString& n, const QString& m) {
            avisos_.push_back({n.toStdString(), m.toStdString()});
        });
        QObject::connect(c_.get(), &ControleOnline::resultado, [this](const Json& p) { resultados_.push_back(p); });
    }
    // The controller is destroyed while the token step and idle source it may call are still set.
    // Only then are those cleared, so that no lambda of this test is reached from the next one.
    void TearDown() override {
        c_.reset();
        ControleOnline::definir_obter_passe({});
        atividade::detail::definir_ocioso({});
    }

    fs::path copias() const { return base() / "copias"; }
    // Total since SetUp; nothing empties the directory, so tests compare against a running total
    // (1, still 1, then 2). The copy is made by a separate process and shows up a little after the
    // cue starts, which is why an expected cue is waited for and an expected silence is checked
    // after a pause.
    std::size_t cues() const {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(copias())) ++n;
        return n;
    }

    // The messages of type `t` (every one when empty) the service received so far.
    std::vector<Json> recebidas(const std::string& t = {}) const {
        // The list is rebuilt from the service's events on each call, in the order they arrived. A
        // message the service marked as invalid fails the test here, even when the caller asked
        // for another type.
        std::vector<Json> r;
        for (const auto& e : srv_->eventos("mensagem")) {
            if (!e.contains("texto")) continue;
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            auto m = Json::parse(e["texto"].get<std::string>(), nullptr, false);
            if (t.empty() || m.value("t", "") == t) r.push_back(m);
        }
        return r;
    }
    // `n` is a total since the service started, not a number of new messages, so a second wait
    // must ask for the earlier count plus one. qWaitFor runs the event loop while it waits, which
    // is what lets the controller on this thread make progress.
    bool espera_recebidas(const std::string& t, std::size_t n, int ms = 5000) {
        return QTest::qWaitFor([&] { return recebidas(t).size() >= n; }, ms);
    }
    // In a helper, ASSERT_TRUE leaves only the helper: a failed command is recorded as a failure,
    // but the calling test runs on.
    void mandar(const Json& m) { ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"}, {"json", m}})); }
    // Sends a message and waits until the controller has handled it (the `mudou` count or a
    // short settle for messages that announce nothing).
    void mandar_e_esperar(const Json& m, int ms = 300) {
        mandar(m);
        // The whole of `ms` passes each time, with the event loop running; the wait does not end
        // early when the controller announces something. A message that needs longer must be given
        // more time or be waited for by its effect.
        QTest::qWait(ms);
    }

    // Player 10, "Ana", is the identity these tests give the controller. Rooms, chat lines and
    // winners are the player's own or someone else's by comparison with this number; other people
    // use 11, 12 and so on.
    Json eu_json(std::int64_t lic = 10, const std::string& apelido = "Ana", bool adm = false) {
        return Json{{"lic", lic}, {"apelido", apelido}, {"adm", adm}};
    }
    // Starts, greets and waits for `conectado`.
    void conectar(bool precisa_apelido = false) {
        // The count taken before the start makes this usable several times in one test: with one
        // greeting already received it waits for the second, so an old `ola` cannot pass for the
        // new one. The welcome must come after the greeting, since it is sent over the connection
        // that greeting opened.
        const std::size_t antes = recebidas("ola").size();
        c_->iniciar();
        ASSERT_TRUE(espera_recebidas("ola", antes + 1));
        mandar(Json{{"t", "bem_vindo"}, {"eu", eu_json()}, {"precisa_apelido", precisa_apelido}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return c_->conectado(); }, 5000));
    }
    // Counts from the start of the test, because topicos_ is not cleared between steps.
    std::size_t conta(const std::string& topico) const {
        return static_cast<std::size_t>(std::count(topicos_.begin(), topicos_.end(), topico));
    }
    // Both the level and the full text must match exactly, so a change of wording in the
    // controller shows up here.
    bool aviso(const std::string& nivel, const std::string& texto) const {
        return std::find(avisos_.begin(), avisos_.end(), std::make_pair(nivel, texto)) != avisos_.end();
    }

    // A NES game of the catalogue, installed or not.
    online::JogoOnline jogo_nes(bool instalado, const std::string& arquivo = "Contra (USA).nes") {
        // The catalogue for "nes" is replaced by this single game, and its display name is
        // "Contra" whatever the file is called. That is why the download test expects notices
        // about Contra while fetching "Zelda.nes" or "Metroid.nes".
        db::replace_games("nes", {{arquivo, "Contra", 1000, false, "md5-contra"}});
        // An installed game needs both halves: the file on disk and the database row pointing to
        // it. The lookup comes afterwards, so the returned record reflects them, with real_path
        // filled for the argument checks.
        if (instalado) {
            const fs::path p = paths::system_dir("nes") / arquivo;
            escrever_arquivo(p, "rom");
            db::set_game_installed("nes", arquivo, true, 3, p.string());
        }
        auto j = online::achar("nes", arquivo);
        EXPECT_TRUE(j);
        return *j;
    }

    // Argument vectors the stand-in runner recorded, in start order.
    std::vector<std::vector<std::string>> runners() const {
        // Directory iteration has no useful order, so each record is paired with its modification
        // time and sorted by it. The time is dropped again at the end, and runners()[0] is then
        // the first process started.
        std::vector<std::pair<long, std::vector<std::string>>> r;
        for (const auto& e : fs::directory_iterator(registro_)) {
            if (e.path().extension() == ".tmp") continue;
            std::vector<std::string> argv;
            const std::string bruto = ler_arquivo(e.path() / "argv");
            // Splits on NUL, which ends each argument. For "a\0b\0" the loop takes "a" with i at
            // 0, moves i to 2, takes "b", and stops at 4, the size; an empty argument would be
            // kept as an empty string. Element 0 is the script's own path, so comparisons start at
            // begin() + 1.
            for (std::size_t i = 0; i < bruto.size();) {
                const auto fim = bruto.find('\0', i);
                argv.push_back(bruto.substr(i, fim - i));
                i = fim + 1;
            }
            r.push_back({static_cast<long>(fs::last_write_time(e.path()).time_since_epoch().count()), argv});
        }
        std::sort(r.begin(), r.end());
        std::vector<std::vector<std::string>> so;
        for (auto& [t, a] : r) so.push_back(a);
        return so;
    }
    // An absent log reads as empty text, so a test can search it, or take its size as a starting
    // point, before anything has been logged.
    std::string log() const { return fs::exists(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : std::string(); }
    // Ends the stand-in runners still running (each records itself under its process id).
    void fechar_runners() const {
        for (const auto& e : fs::directory_iterator(registro_)) {
            if (e.path().extension() == ".tmp") continue;
            // The directory name is the process id. Values of 1 or less are refused before kill,
            // where 0 and negative numbers address groups of processes and 1 is init.
            const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
            // Only a process that still is the stand-in (a finished one's id may be reused).
            std::error_code ec;
            if (pid <= 1 || !fs::exists("/proc/" + std::to_string(pid), ec)) continue;
            // The script runs under /bin/sh, so its path is among the arguments the kernel lists
            // for the process. An id that now belongs to another program does not carry that path
            // and is left alone.
            if (ler_arquivo("/proc/" + std::to_string(pid) + "/cmdline").find(caminho_runner().string()) ==
                std::string::npos)
                continue;
            ::kill(pid, SIGTERM);
        }
    }

    // A room that lists this player (lic 10) unless `jogadores` says otherwise.
    Json sala_com(const Json& id, Json chat, Json jogadores = Json::array({{{"lic", 10}, {"apelido", "Ana"}}}),
                  std::int64_t dono = 10) {
        // `id` is any JSON value because rooms are identified both by numbers and by texts such as
        // "s1". Being in the room and owning it are separate: `jogadores` without lic 10 makes it
        // a room the player is not in, while `dono` alone decides who owns it.
        return Json{{"id", id},
                    {"jogo", {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}, {"nome", "Contra"}}},
                    {"core", "nestopia"},
                    {"dono", {{"lic", dono}, {"apelido", "Dono"}}},
                    {"lista_jogadores", jogadores},
                    {"lista_espectadores", Json::array()},
                    {"chat", chat}};
    }

    // Declared before c_, which holds its address, so it is destroyed after the controller.
    QWidget janela_;
    std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
    std::unique_ptr<teste::ServicoSalas> srv_;
    std::unique_ptr<ControleOnline> c_;
    // Topics of the `mudou` signal in the order they were emitted; the download test relies on
    // that order as well as on the counts.
    std::vector<std::string> topicos_;
    // Pairs of level ("erro", "info", "ok") and text. Tests clear it before a step whose notices
    // must be exactly the ones listed.
    std::vector<std::pair<std::string, std::string>> avisos_;
    // Match records the controller hands over for voting when a match closes; it stays empty for a
    // spectator.
    std::vector<Json> resultados_;
    fs::path registro_;
};

// ---------------------------------------------------------------- connection states

TEST_F(ControladorOnline, GreetingStatesAndIdempotentStart) {
    EXPECT_EQ(c_->estado, ControleOnline::PARADO);
    conectar();
    const auto ola = recebidas("ola");
    ASSERT_EQ(ola.size(), 1u);
    // Json keeps keys in insertion order, so comparing the dumps checks the order t, token, versao
    // as well as the values.
    EXPECT_EQ(ola[0].dump(), Json({{"t", "ola"}, {"token", std::string(TOKEN) + "-1"}, {"versao", "v1.2.3"}}).dump());
    EXPECT_EQ(srv_->eventos("conexao").front()["caminho"], "/online/ws");
    EXPECT_TRUE(c_->pingando());
    EXPECT_TRUE(c_->vigiando_afk());
    EXPECT_EQ(c_->eu->value("apelido", ""), "Ana");

    // Already connected: nothing new.
    c_->iniciar();
    // Time for a wrong second connection or token request to appear; the two counts that follow
    // must still be 1.
    QTest::qWait(300);
    EXPECT_EQ(srv_->eventos("conexao").size(), 1u);
    EXPECT_EQ(passes_->pedidos.load(), 1);
    // The states went through parado -> pedindo_passe -> conectando -> conectado, each announced.
    EXPECT_GE(conta("estado"), 3u);
}

// A service that accepts the connection and never greets: past the welcome deadline the
// connection is a failed attempt (closed, reported like a refusal), the transport tries
// again by itself, and a greeting in time on the next one brings the player online.
TEST_F(ControladorOnline, AConnectionWithoutWelcomeFailsAtTheDeadlineAndIsTriedAgain) {
    EXPECT_EQ(c_->relogios.prazo_bem_vindo_ms, 10000) << "the transport's connect deadline";
    // Shortened so the test does not sit through the real deadline. The 300 ms must expire with
    // the service silent, so no welcome is sent for the first greeting.
    c_->relogios.prazo_bem_vindo_ms = 300;
    c_->iniciar();
    ASSERT_TRUE(espera_recebidas("ola", 1));
    EXPECT_EQ(c_->estado, ControleOnline::CONECTANDO);
    // True while the transport waits before its next attempt. The state remains CONECTANDO in the
    // meantime, because a missed welcome is retried and is not a final failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->entre_tentativas; }, 5000));
    EXPECT_EQ(c_->falha_rede, "ErroWS: o servidor online não respondeu a tempo");
    EXPECT_EQ(c_->estado, ControleOnline::CONECTANDO);
    EXPECT_TRUE(srv_->esperar_evento("fechado", std::chrono::seconds(5), 1)) << "the silent connection is closed";
    EXPECT_NE(log().find("não mandou bem_vindo a tempo"), std::string::npos);

    // The next attempt (after the transport's 2 s wait) is greeted in time.
    ASSERT_TRUE(espera_recebidas("ola", 2, 8000));
    mandar(Json{{"t", "bem_vindo"}, {"eu", eu_json()}, {"precisa_apelido", false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->conectado(); }, 5000));
    EXPECT_TRUE(c_->falha_rede.empty());
    // Twice the 300 ms deadline: a timer still running from the greeting would have fired by now
    // and closed the second connection.
    QTest::qWait(600);
    EXPECT_TRUE(c_->conectado()) << "no deadline runs once greeted";
    EXPECT_EQ(srv_->eventos("conexao").size(), 2u);
    EXPECT_EQ(srv_->eventos("fechado").size(), 1u);
}

// In English: a client that cannot be made (no descriptor left) is a failed start that says
// why, never a page left connecting; a service that never greets is a failed attempt. The
// player reads both in their language, the log in Portuguese.
TEST_F(ControladorOnline, TransportFailuresReadInThePlayersLanguageAndLogInPortuguese) {
    // Restores Portuguese in the destructor, so a test left early through an ASSERT does not leave
    // English set for the tests that follow.
    struct Lingua {
        Lingua() { i18n::set_language("en"); }
        ~Lingua() { i18n::set_language("pt"); }
    } em_ingles;
    // Taken from the C library rather than written out, because the refusal must carry the
    // system's own text for this error.
    const std::string sem_descritor = std::strerror(EMFILE);
    rlimit antes{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &antes), 0);
    // No new descriptor at all (those open stay usable), whatever other threads close meanwhile.
    rlimit pouco = antes;
    // Only the soft limit is lowered, and the hard one stays, so the process may raise it again
    // without privileges. From here until it is restored nothing in this test can open a file or
    // socket.
    pouco.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &pouco), 0);
    c_->iniciar();
    // The result is kept in a variable so the limit is put back before any assertion can leave the
    // test. Otherwise the rest of the process would run without the ability to open descriptors.
    const bool falhou = QTest::qWaitFor([&] { return c_->estado == ControleOnline::FALHOU; }, 5000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &antes), 0);
    ASSERT_TRUE(falhou) << c_->estado;
    EXPECT_EQ(c_->recusa.dump(), Json({{"reason", "rede"}, {"message", "eventfd failed: " + sem_descritor}}).dump());

    // The second half starts again from FALHOU, this time with descriptors available, and gets a
    // connection that is not welcomed.
    c_->relogios.prazo_bem_vindo_ms = 300;
    c_->iniciar();
    ASSERT_TRUE(espera_recebidas("ola", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->entre_tentativas; }, 5000));
    // Two versions of one failure are kept: falha_rede in Portuguese with the error's class in
    // front, as the log line shows it, and falha_rede_na_lingua translated and without the class,
    // for the player.
    EXPECT_EQ(c_->falha_rede, "ErroWS: o servidor online não respondeu a tempo");
    EXPECT_EQ(c_->falha_rede_na_lingua, "the online server did not answer in time");
    EXPECT_NE(log().find("conexão caiu: ErroWS: o servidor online não respondeu a tempo"), std::string::npos);
}

// A `passe_invalido` makes the controller fetch a new token and greet again, at most twice in a
// row. Here greeting 1 is refused and followed by token "-2", greeting 2 by token "-3", and the
// third refusal ends in FALHOU with three greetings and three token requests.
TEST_F(ControladorOnline, TokenRenewedTwiceThenRefusedAndTheTokenNeverShows) {
    conectar();
    mandar(Json{{"t", "erro"}, {"codigo", "passe_invalido"}});
    ASSERT_TRUE(espera_recebidas("ola", 2));
    EXPECT_EQ(recebidas("ola")[1].value("token", ""), std::string(TOKEN) + "-2");
    mandar(Json{{"t", "erro"}, {"codigo", "passe_invalido"}});
    ASSERT_TRUE(espera_recebidas("ola", 3));
    mandar(Json{{"t", "erro"}, {"codigo", "passe_invalido"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->estado == ControleOnline::FALHOU; }, 5000));
    EXPECT_EQ(c_->recusa.dump(), Json({{"reason", "passe"}, {"message", "O servidor recusou seu acesso."}}).dump());
    // Room for a fourth greeting to appear, which would mean that the limit was not kept.
    QTest::qWait(300);
    EXPECT_EQ(recebidas("ola").size(), 3u);
    EXPECT_EQ(passes_->pedidos.load(), 3);

    // A bem_vindo between refusals resets the count.
    c_->iniciar();
    ASSERT_TRUE(espera_recebidas("ola", 4));
    mandar(Json{{"t", "bem_vindo"}, {"eu", eu_json()}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->conectado(); }, 5000));
    mandar(Json{{"t", "erro"}, {"codigo", "passe_invalido"}});
    ASSERT_TRUE(espera_recebidas("ola", 5));
    // One refusal after a welcome leads to a fifth greeting and CONECTANDO. Had the earlier
    // refusals still counted, it would have ended in FALHOU.
    EXPECT_EQ(c_->estado, ControleOnline::CONECTANDO);

    // The search is for the common start of the tokens, so it covers each of the five used in this
    // test.
    EXPECT_EQ(log().find(TOKEN), std::string::npos);
    for (const auto& [n, m] : avisos_) EXPECT_EQ(m.find(TOKEN), std::string::npos);
    EXPECT_EQ(c_->recusa.dump().find(TOKEN), std::string::npos);
}

TEST_F(ControladorOnline, TokenStepFailuresLeaveFalhouWithTheirMessage) {
    // The first answer is a refusal that also carries a token. The controller must pass on its
    // reason and message and leave the token out of `recusa`. The second answer throws, which has
    // to become reason "rede" with the exception's text as the message.
    passes_->fila.push_back([] {
        return Json{{"ok", false}, {"reason", "assinatura"}, {"message", "Sua assinatura venceu."}, {"token", TOKEN}};
    });
    passes_->fila.push_back([]() -> Json { throw std::runtime_error("rede fora do ar"); });
    c_->iniciar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->estado == ControleOnline::FALHOU; }, 5000));
    EXPECT_EQ(c_->recusa.value("reason", ""), "assinatura");
    EXPECT_EQ(c_->recusa.value("message", ""), "Sua assinatura venceu.");
    EXPECT_EQ(c_->recusa.dump().find(TOKEN), std::string::npos);
    c_->iniciar();
    // Waits for the reason and not for the state, because FALHOU was already reached by the first
    // attempt and could be seen again too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->recusa.value("reason", "") == "rede"; }, 5000));
    EXPECT_EQ(c_->estado, ControleOnline::FALHOU);
    EXPECT_EQ(c_->recusa.value("message", ""), "rede fora do ar");
    // Neither attempt got a token, so no connection may have been opened.
    EXPECT_TRUE(srv_->eventos("conexao").empty());
    // After falhou a start tries again.
    conectar();
}

// A ban and a login elsewhere are final for the current client: it closes its connection and does
// not reconnect by itself. Either state can still be left through a new start, which conectar()
// does twice here.
TEST_F(ControladorOnline, BannedAndElsewhereStopAndRestartOnTheNextStart) {
    conectar();
    mandar(Json{{"t", "erro"}, {"codigo", "banido"}, {"motivo", "Trapaça"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->estado == ControleOnline::BANIDO; }, 5000));
    EXPECT_EQ(c_->recusa.dump(), Json({{"reason", "banido"}, {"message", "Trapaça"}}).dump());
    EXPECT_FALSE(c_->pingando());
    // Waits for the connection to close on the service's side first, so that the client's last
    // state change has happened before the pause in which it could overwrite BANIDO.
    ASSERT_TRUE(srv_->esperar_evento("fechado", 5s, 1));
    QTest::qWait(300);
    EXPECT_EQ(c_->estado, ControleOnline::BANIDO) << "the stopped client's last state is ignored";

    conectar();
    mandar(Json{{"t", "erro"}, {"codigo", "conectado_em_outro_lugar"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->estado == ControleOnline::OUTRO_LUGAR; }, 5000));
    ASSERT_TRUE(srv_->esperar_evento("fechado", 5s, 2));
    QTest::qWait(300);
    EXPECT_EQ(c_->estado, ControleOnline::OUTRO_LUGAR);
    conectar();
    // One connection for each of the three starts; an automatic reconnect after the ban or the
    // second login would add a fourth.
    EXPECT_EQ(srv_->eventos("conexao").size(), 3u);
}

TEST_F(ControladorOnline, TransportLossStopsThePingsAndTheNextWelcomePingsAfterHalfASecond) {
    // The interval is kept well above the 500 ms delay of the first ping, so the two can be told
    // apart. With these numbers pings come at about 0.5 s and 2.5 s after the welcome, inside the
    // 4 s allowed below.
    c_->relogios.intervalo_ping_ms = 2000;
    conectar();
    ASSERT_TRUE(espera_recebidas("ping", 2, 4000)) << "the first ping, then every interval";
    ASSERT_TRUE(srv_->comando({{"cmd", "derrubar"}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->estado == ControleOnline::CONECTANDO; }, 5000));
    EXPECT_FALSE(c_->pingando());
    // Taken after the loss was noticed and the pings stopped, so any further ping before the next
    // welcome changes the count.
    const std::size_t pings = recebidas("ping").size();
    // The transport reconnects by itself (2 s) and greets again with the same token.
    ASSERT_TRUE(espera_recebidas("ola", 2, 8000));
    // A reconnect made by the transport repeats the greeting it already has; the token step is not
    // run again for it.
    EXPECT_EQ(recebidas("ola")[1].value("token", ""), recebidas("ola")[0].value("token", ""));
    EXPECT_EQ(recebidas("ping").size(), pings) << "no ping before bem_vindo";
    EXPECT_EQ(c_->estado, ControleOnline::CONECTANDO);
    // Number of service events so far, used as the index where the search below begins, so that
    // earlier pings and replies are passed over.
    const std::size_t desde = srv_->quantos();
    mandar(Json{{"t", "bem_vindo"}, {"eu", eu_json()}});
    ASSERT_TRUE(espera_recebidas("ping", pings + 1, 3000));
    std::optional<double> enviado, ping;
    const auto evs = srv_->eventos();
    for (std::size_t i = desde; i < evs.size(); ++i) {
        // The first "ok" after `desde` is the service's reply to the welcome command, and the
        // first ping is looked for in the same list. Both times come from the service's own clock,
        // so delays in this process between sending and reading do not enter the difference.
        if (!enviado && evs[i].value("evento", "") == "ok") enviado = evs[i]["t"].get<double>();
        if (!ping && evs[i].value("evento", "") == "mensagem" &&
            evs[i].value("texto", "").find("\"ping\"") != std::string::npos)
            ping = evs[i]["t"].get<double>();
    }
    ASSERT_TRUE(enviado && ping);
    // The lower bound leaves 50 ms of slack under the 500 ms delay, and the upper one stays under
    // the 2 s interval, so a ping that waited for a whole interval would fail.
    EXPECT_GE(*ping - *enviado, 0.45);
    EXPECT_LT(*ping - *enviado, 1.5) << "the first ping comes after 500 ms, not after the interval";
}

TEST_F(ControladorOnline, ReplacedClientNewsIsDropped) {
    conectar();
    // Each replacement of the client raises the generation by one. News is stamped with the
    // generation it came from, which is how the old client's messages are told from the new one's.
    const auto g = c_->geracao();
    c_->tentar_de_novo();
    ASSERT_TRUE(espera_recebidas("ola", 2));
    EXPECT_EQ(c_->geracao(), g + 1);
    // The first connection closed; its late "parado" does not turn conectando into falhou.
    ASSERT_TRUE(srv_->esperar_evento("fechado", 5s, 1));
    // The second greeting is left unanswered on purpose, so the correct state is still CONECTANDO
    // when the old client's last report has had time to arrive.
    QTest::qWait(400);
    EXPECT_EQ(c_->estado, ControleOnline::CONECTANDO);
}

// What a stopped client had already queued is dropped: a late welcome or a late drop must
// not turn a new start into "conectado" or "conectando" and swallow its token result.
TEST_F(ControladorOnline, NewsQueuedByAStoppedClientIsDropped) {
    for (const char* caso : {"bem_vindo", "derrubar"}) {
        SCOPED_TRACE(caso);
        // In the second round this starts from the FALHOU the first round ended in, so both cases
        // begin connected.
        conectar();
        if (std::string(caso) == "bem_vindo")
            mandar(Json{{"t", "bem_vindo"}, {"eu", eu_json()}, {"precisa_apelido", false}});
        else
            ASSERT_TRUE(srv_->comando({{"cmd", "derrubar"}}));
        // sleep_for and not qWait: the event loop must stand still, or the news would be handled
        // before the restart and there would be nothing stale left in the queue.
        std::this_thread::sleep_for(400ms);  // read and queued by the client, not yet handled
        // With this answer the new start can only end as a "rede" failure. If the stale welcome or
        // drop were accepted, the state would have moved on and this failure would not be shown.
        passes_->fila.push_back([]() -> Json { throw std::runtime_error("rede fora do ar"); });
        c_->tentar_de_novo();
        ASSERT_TRUE(QTest::qWaitFor([&] { return c_->recusa.value("reason", "") == "rede"; }, 5000))
            << c_->estado << " " << c_->recusa.dump();
        QTest::qWait(300);
        EXPECT_EQ(c_->estado, ControleOnline::FALHOU);
        EXPECT_EQ(c_->recusa.value("message", ""), "rede fora do ar");
        EXPECT_FALSE(c_->pingando());
    }
}

// ---------------------------------------------------------------- messages

TEST_F(ControladorOnline, SendingWithoutAConnectionAndGreetingsWithoutNotice) {
    // A send without a connection returns false and tells the player once. medir_ping, which a
    // timer may call, stays silent in the same situation, so the notice count does not move.
    EXPECT_FALSE(c_->enviar("listar_salas"));
    ASSERT_EQ(avisos_.size(), 1u);
    EXPECT_EQ(avisos_[0], std::make_pair(std::string("erro"), std::string("Sem conexão com o servidor online. Tentando reconectar…")));
    c_->medir_ping();
    EXPECT_EQ(avisos_.size(), 1u);
    conectar();
    EXPECT_EQ(avisos_.size(), 1u) << "ola shows nothing";
    EXPECT_TRUE(c_->enviar("entrar_sala", Json{{"codigo", "ABC123"}}));
    ASSERT_TRUE(espera_recebidas("entrar_sala", 1));
    // `t` is placed first and the given fields follow in their own order, as the exact text shows.
    EXPECT_EQ(recebidas("entrar_sala")[0].dump(), R"({"t":"entrar_sala","codigo":"ABC123"})");
}

TEST_F(ControladorOnline, ErrorsPongsDecisionsRoomExitsAndFriendRequests) {
    conectar();
    struct Caso {
        Json msg;
        // Empty when the message must show nothing; otherwise the level and text of the one notice
        // expected.
        std::optional<std::pair<std::string, std::string>> aviso;
    };
    // For a confirmed match the text depends on `vencedor`: 0 is a draw, 10 is this player and 11
    // is somebody else. The entries with an unknown type and with a number as type check that such
    // messages are passed over without a notice and without ending the connection.
    const Caso casos[] = {
        {{{"t", "erro"}, {"codigo", "sala_cheia"}}, {{"erro", "A sala está cheia."}}},
        {{{"t", "erro"}, {"codigo", "precisa_apelido"}}, std::nullopt},
        {{{"t", "erro"}, {"codigo", "mensagem_desconhecida"}}, std::nullopt},
        {{{"t", "erro"}, {"codigo", "xyz"}}, {{"erro", "Erro: xyz"}}},
        {{{"t", "partida_decidida"}, {"status", "confirmada"}, {"vencedor", 0}}, {{"ok", "Resultado confirmado: empate."}}},
        {{{"t", "partida_decidida"}, {"status", "confirmada"}, {"vencedor", 10}},
         {{"ok", "Vitória confirmada! Ela já conta no ranking."}}},
        {{{"t", "partida_decidida"}, {"status", "confirmada"}, {"vencedor", 11}},
         {{"ok", "Resultado confirmado. Na próxima você pega ele!"}}},
        {{{"t", "partida_decidida"}, {"status", "contestada"}},
         {{"info", "Os jogadores marcaram vencedores diferentes: a partida ficou contestada e não conta no ranking."}}},
        {{{"t", "pedido_amizade"}, {"de", {{"apelido", "Bia"}}}}, {{"info", "Bia quer ser seu amigo. Veja na aba Amigos."}}},
        {{{"t", "pedido_amizade"}}, {{"info", "Alguém quer ser seu amigo. Veja na aba Amigos."}}},
        {{{"t", "convite_enviado"}}, {{"ok", "Convite enviado."}}},
        {{{"t", "denuncia_recebida"}}, {{"ok", "Denúncia enviada. A equipe TAVIX vai analisar."}}},
        {{{"t", "partida_iniciando"}}, {{"info", "Partida começando! Esperando o anfitrião abrir o jogo…"}}},
        {{{"t", "partida_encerrada"}}, std::nullopt},
        {{{"t", "tipo_que_nao_existe"}}, std::nullopt},
        {{{"t", 5}}, std::nullopt},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.msg.dump());
        avisos_.clear();
        mandar_e_esperar(c.msg, 150);
        if (c.aviso) {
            ASSERT_EQ(avisos_.size(), 1u);
            EXPECT_EQ(avisos_[0], *c.aviso);
        } else {
            // The streamed text is evaluated only when the expectation fails, so reading element 0
            // is not reached with an empty list.
            EXPECT_TRUE(avisos_.empty()) << avisos_[0].second;
        }
    }
    EXPECT_EQ(c_->estado, ControleOnline::CONECTADO);

    // pong: a number or numeric text measures; anything else changes nothing.
    mandar_e_esperar(Json{{"t", "pong"}, {"ts", 1.5}}, 150);
    mandar_e_esperar(Json{{"t", "pong"}, {"ts", "2.5"}}, 150);
    for (const Json& ruim : {Json("abc"), Json("1e999"), Json("nan"), Json(1e300), Json(-1e300), Json(true), Json(nullptr),
                            Json("12abc")})
        mandar_e_esperar(Json{{"t", "pong"}, {"ts", ruim}}, 100);
    ASSERT_TRUE(espera_recebidas("meu_ping", 2));
    // Lets a wrong third report arrive before the list is read and its size fixed at two.
    QTest::qWait(200);
    const auto meus = recebidas("meu_ping");
    ASSERT_EQ(meus.size(), 2u);
    EXPECT_TRUE(meus[0]["ms"].is_number_integer());
    EXPECT_EQ(conta("ping"), 2u);
    ASSERT_TRUE(c_->ping);
    // The value shown to the player is the one last reported to the service, not an average of the
    // two.
    EXPECT_EQ(*c_->ping, meus[1]["ms"].get<std::int64_t>());

    // Leaving a room: notices by reason.
    const std::pair<Json, std::string> saidas[] = {{Json("expulso"), "Você foi tirado da sala."},
                                                   {Json("sala_fechada"), "A sala foi fechada."},
                                                   {Json("outro"), ""},
                                                   {Json(), "-"}};
    // The text "-" means that no notice at all is expected, while an empty text means one "info"
    // notice with empty content. A null reason leaves the key out of the message. Each round joins
    // the room again first, because a leave needs a room to leave.
    for (const auto& [motivo, texto] : saidas) {
        SCOPED_TRACE(motivo.dump());
        mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array())}}, 150);
        ASSERT_TRUE(c_->sala);
        avisos_.clear();
        Json m{{"t", "sala"}, {"sala", nullptr}};
        if (!motivo.is_null()) m["motivo"] = motivo;
        mandar_e_esperar(m, 150);
        EXPECT_FALSE(c_->sala);
        if (texto == "-") {
            EXPECT_TRUE(avisos_.empty());
        } else {
            ASSERT_EQ(avisos_.size(), 1u);
            EXPECT_EQ(avisos_[0], std::make_pair(std::string("info"), texto));
        }
    }
}

TEST_F(ControladorOnline, MirrorRecordsAndFriendStatus) {
    conectar();
    mandar(Json{{"t", "salas"}, {"lista", {{{"id", 1}}}}});
    mandar(Json{{"t", "amigos"}, {"lista", {{{"lic", 7}, {"status", "online"}}, {{"lic", 8}, {"status", "offline"}}}}});
    mandar(Json{{"t", "amigo_status"}, {"lic", 7}, {"status", "jogando"}, {"jogo", "Contra"}, {"sala", 3}});
    mandar(Json{{"t", "amigo_status"}, {"lic", 99}, {"status", "online"}});
    mandar(Json{{"t", "ranking"}, {"jogos", Json::array()}, {"lista", Json::array()}});
    mandar(Json{{"t", "historico"}});
    mandar(Json{{"t", "perfil_de"}, {"jogador", {{"lic", 5}}}});
    mandar(Json{{"t", "perfil"}, {"eu", {{"lic", 10}, {"apelido", nullptr}}}});
    mandar(Json{{"t", "afk"}, {"valor", true}, {"auto", true}});
    // The messages are handled in the order they were sent, so once the last one, `afk`, has been
    // announced the others have been handled too and one wait is enough for the whole batch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return conta("afk") == 1; }, 5000));
    EXPECT_EQ(c_->salas.size(), 1u);
    // The status message is merged into the friend's record in place: `status` changes, `jogo` and
    // `sala` are added, and the other friend stays as it was. The list as a whole is not announced
    // again, only the change.
    EXPECT_EQ(c_->amigos[0].dump(), R"({"lic":7,"status":"jogando","jogo":"Contra","sala":3})");
    EXPECT_EQ(c_->amigos[1].value("status", ""), "offline");
    EXPECT_EQ(conta("amigos"), 1u);
    EXPECT_EQ(conta("amigo_status"), 2u) << "announced even when no friend matched";
    // Holds the lic of the last status message, even when nobody in the list has that number.
    EXPECT_EQ(c_->amigo_mudado, Json(99));
    EXPECT_TRUE(c_->ranking);
    // A `historico` message without its list leaves an empty array, so a page can walk through it
    // without checking first.
    EXPECT_TRUE(c_->historico.is_array() && c_->historico.empty());
    EXPECT_EQ(c_->perfil_de->value("lic", 0), 5);
    // A profile whose nickname is null sets the flag again, although the welcome had said a
    // nickname was not needed.
    EXPECT_TRUE(c_->precisa_apelido);
    EXPECT_TRUE(c_->afk && c_->afk_auto);
    for (const char* t : {"salas", "ranking", "historico", "perfil_de", "eu"}) EXPECT_GE(conta(t), 1u) << t;
}

// ---------------------------------------------------------------- room lines

TEST_F(ControladorOnline, UnreadLinesRepeatsOtherRoomsAndCues) {
    conectar();
    bool vendo = false;
    // The controller asks this callback whether the room is on screen; the test switches the
    // answer through the local variable.
    c_->vendo_sala = [&] { return vendo; };
    Json historia = Json::array();
    // Thirty lines by another player arrive with the room on the first visit. History counts as
    // read and silent: unread 0, the read mark at the last id, 30, and no cue.
    for (int i = 1; i <= 30; ++i) historia.push_back({{"id", i}, {"de", 11}, {"apelido", "Bia"}, {"texto", "oi"}});
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com("s1", historia)}});
    EXPECT_EQ(c_->nao_lidas, 0);
    EXPECT_EQ(c_->ultimo_lido(), 30);
    EXPECT_EQ(cues(), 0u);

    // Another player's line while the room is not shown: 1 unread and the chat cue.
    mandar_e_esperar(Json{{"t", "chat"}, {"sala", "s1"}, {"id", 31}, {"de", 11}, {"texto", "olá"}});
    EXPECT_EQ(c_->nao_lidas, 1);
    EXPECT_EQ(conta("nao_lidas"), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return cues() == 1; }, 3000));
    vendo = true;
    // Moves the read mark to the newest line, 31, and sets the unread count to zero.
    c_->marcar_lido();
    EXPECT_EQ(c_->nao_lidas, 0);
    EXPECT_EQ(c_->ultimo_lido(), 31);
    vendo = false;

    // An own line: no sound, no unread.
    QTest::qWait(1600);  // past the cue's repeat limit
    // The pause before this matters: within the repeat limit a wrong cue would have been held back
    // anyway, and the silence would prove nothing about own lines.
    mandar_e_esperar(Json{{"t", "chat"}, {"sala", "s1"}, {"id", 32}, {"de", 10}, {"texto", "meu"}});
    EXPECT_EQ(c_->nao_lidas, 0);
    QTest::qWait(300);
    EXPECT_EQ(cues(), 1u);

    // The room resent after a reconnection with lines already seen: no sound, no count.
    Json reenvio = historia;
    reenvio.push_back({{"id", 31}, {"de", 11}, {"texto", "olá"}});
    reenvio.push_back({{"id", 32}, {"de", 10}, {"texto", "meu"}});
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com("s1", reenvio)}});
    mandar_e_esperar(Json{{"t", "chat"}, {"sala", "s1"}, {"id", 31}, {"de", 11}, {"texto", "olá"}});
    EXPECT_EQ(c_->sala->at("chat").size(), 32u);
    EXPECT_EQ(c_->nao_lidas, 0);
    EXPECT_EQ(cues(), 1u);

    // A line without an integer id is appended every time; another room's line is dropped.
    for (int k = 0; k < 2; ++k)
        mandar_e_esperar(Json{{"t", "evento"}, {"sala", "s1"}, {"id", "x"}, {"de", 11}, {"sis", "saiu"}}, 150);
    mandar_e_esperar(Json{{"t", "chat"}, {"sala", "s2"}, {"id", 50}, {"de", 11}, {"texto", "outra"}}, 150);
    // Thirty-two lines plus the two with id "x", which cannot be compared with earlier ids and are
    // therefore both kept. The line for room "s2" adds nothing.
    EXPECT_EQ(c_->sala->at("chat").size(), 34u);
    EXPECT_EQ(c_->sala->at("chat").back().value("sis", ""), "saiu");
    // The message type is removed before a line is stored.
    EXPECT_FALSE(c_->sala->at("chat").back().contains("t"));
    EXPECT_EQ(cues(), 1u) << "saiu plays nothing";

    // "entrou" from another player plays its cue; from this player nothing.
    mandar_e_esperar(Json{{"t", "evento"}, {"sala", "s1"}, {"id", 40}, {"de", 10}, {"sis", "entrou"}}, 150);
    QTest::qWait(300);
    EXPECT_EQ(cues(), 1u);
    mandar_e_esperar(Json{{"t", "evento"}, {"sala", "s1"}, {"id", 41}, {"de", 12}, {"sis", "entrou"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return cues() == 2; }, 3000));
    EXPECT_EQ(c_->nao_lidas, 0) << "event lines never count";

    // Leaving and coming back keeps the read marks.
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", nullptr}});
    EXPECT_EQ(c_->ultimo_lido(), 0);
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com("s1", reenvio)}});
    // The first visit put the mark on the last line of the history. The last id here is 32, so a
    // mark of 31 shows that the earlier one was remembered through the leave, when ultimo_lido()
    // gave 0 for want of a room.
    EXPECT_EQ(c_->ultimo_lido(), 31);
}

// Lines from the service are kept as a player could have typed them, and the room keeps a
// bounded history, however long the lines and the flood.
TEST_F(ControladorOnline, RoomLinesAreCutAndTheHistoryIsBounded) {
    conectar();
    std::string acentos;
    // 300 characters but 600 bytes in UTF-8. A limit of 200 applied to bytes would keep only 100
    // of them, so comparing with primeiros() shows that characters are what is counted.
    for (int i = 0; i < 300; ++i) acentos += "é";
    Json historia = Json::array();
    for (int i = 1; i <= 500; ++i)
        historia.push_back({{"id", i}, {"de", 11}, {"apelido", acentos}, {"texto", acentos}, {"lixo", {{"x", acentos}}}});
    mandar(Json{{"t", "sala"}, {"sala", sala_com("s1", historia)}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->sala.has_value(); }, 5000));
    const std::string duzentos = texto::primeiros(acentos, 200);
    Json& chat = c_->sala->at("chat");
    ASSERT_EQ(chat.size(), ControleOnline::MAX_LINHAS_SALA);
    // The oldest lines go first: of ids 1 to 500 the last 200 are kept, which start at 301.
    EXPECT_EQ(chat.front().at("id"), 301);
    EXPECT_EQ(chat.front().at("texto"), duzentos);
    EXPECT_EQ(chat.front().at("apelido"), duzentos);
    // Unknown fields are not stored, so extra content in a line cannot take up memory.
    EXPECT_FALSE(chat.front().contains("lixo"));

    // 250 lines of up to four bytes a character, as fast as the service sends them.
    const std::string enchimento = "aé😀 ";
    // The history is already full and its size no longer changes, so progress is followed by this
    // counter of appended lines.
    const std::uint64_t antes = c_->linhas_anexadas;
    // The service fills in the model itself: "{i}" becomes 501, 502 and so on up to 750, and
    // "{grande}" becomes a long text made of the filler. Sending 250 lines replaces the whole of
    // the 200 that were kept.
    ASSERT_TRUE(srv_->comando({{"cmd", "rajada"},
                               {"modelos", {{{"t", "chat"}, {"sala", "s1"}, {"id", "{i}"}, {"de", 11}, {"apelido", "Bia"},
                                             {"texto", "{grande}"}, {"lixo", "{grande}"}}}},
                               {"quantas", 250},
                               {"base", 501},
                               {"grande", 70000},
                               {"enchimento", enchimento}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->linhas_anexadas >= antes + 250; }, 60000));
    std::string cheio;
    while (cheio.size() < 4 * 70000) cheio += enchimento;
    // Only the first 200 characters matter for the comparison, so the text built here just has to
    // be longer than that.
    const std::string cortado = texto::primeiros(cheio, 200);
    const Json& depois = c_->sala->at("chat");
    ASSERT_EQ(depois.size(), ControleOnline::MAX_LINHAS_SALA);
    // With ids 501 to 750 received and 200 kept, the first one left is 750 - 200 + 1 = 551.
    EXPECT_EQ(depois.front().at("id"), 551);
    EXPECT_EQ(depois.back().at("id"), 750);
    for (const Json& l : depois) {
        ASSERT_EQ(l.at("texto"), cortado);
        EXPECT_FALSE(l.contains("lixo"));
    }
    EXPECT_TRUE(texto::utf8_valido(cortado));
    // 250 lines arrived unseen, yet the unread count stops at the number of lines the room still
    // holds.
    EXPECT_EQ(c_->nao_lidas, static_cast<int>(ControleOnline::MAX_LINHAS_SALA));
}

// A message of each type the service sends, nested 100,000 deep (about 200 KB, far under the
// frame cap), and messages holding a number no double holds: each is dropped with one log line
// saying why, the reader thread lives on over the same connection, and what follows is handled.
TEST_F(ControladorOnline, DeepNestingAndOutOfRangeNumbersAreDroppedWithALogLine) {
    conectar();
    // As many closing as opening brackets, so the text is well-formed JSON and its depth is the
    // only reason to refuse it.
    const std::string fundo = std::string(100000, '[') + std::string(100000, ']');
    // Each type with the nest under a field it reads.
    const std::pair<const char*, const char*> tipos[] = {
        {"bem_vindo", "eu"},        {"perfil", "eu"},
        {"salas", "lista"},         {"sala", "sala"},
        {"chat", "texto"},          {"evento", "sis"},
        {"afk", "valor"},           {"amigos", "lista"},
        {"amigo_status", "status"}, {"pedido_amizade", "de"},
        {"convite", "sala"},        {"convite_enviado", "d"},
        {"ranking", "lista"},       {"historico", "lista"},
        {"perfil_de", "jogador"},   {"denuncia_recebida", "d"},
        {"pong", "ts"},             {"partida_iniciando", "d"},
        {"partida_encerrada", "d"}, {"partida_decidida", "status"},
        {"erro", "codigo"},         {"abrir_como_anfitriao", "jogo"},
        {"conectar", "jogo"},       {"abrir_tunel", "porta"},
    };
    for (const auto& [t, campo] : tipos) {
        // Put together as text and sent raw, so the field order is known and the log check below
        // can look for the exact beginning of each message.
        const std::string texto = std::string("{\"t\":\"") + t + "\",\"" + campo + "\":" + fundo + "}";
        ASSERT_GT(texto.size(), 200000u);
        ASSERT_TRUE(srv_->comando({{"cmd", "enviar"}, {"texto", texto}}));
    }
    // 1e400 is valid JSON syntax but lies beyond the largest double, about 1.8e308. The numbers
    // are placed in a room id, a pong and a list entry, to cover both nested and top-level fields.
    const std::string numeros[] = {
        R"({"t":"sala","sala":{"id":1e400,"lista_jogadores":[{"lic":10}]}})",
        R"({"t":"pong","ts":1e400})",
        R"({"t":"salas","lista":[{"id":7,"jogadores":-1e400}]})",
    };
    for (const std::string& texto : numeros) ASSERT_TRUE(srv_->comando({{"cmd", "enviar"}, {"texto", texto}}));
    // A harmless message sent last. When its flag appears, the refused ones before it have been
    // read, and the reader is shown to be still working.
    mandar(Json{{"t", "afk"}, {"valor", true}, {"auto", false}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->afk; }, 10000)) << "the message after them was not handled";

    const std::string registro = log();
    // The log line names the reason and then quotes the start of the message, type and field
    // included, so each of the types can be checked on its own.
    for (const auto& [t, campo] : tipos)
        EXPECT_NE(registro.find(std::string("mensagem recusada (aninhado além de 64 níveis): {\"t\":\"") + t + "\",\"" +
                                campo + "\":[[["),
                  std::string::npos)
            << t;
    for (const char* t : {"sala", "pong", "salas"})
        EXPECT_NE(registro.find(std::string("number overflow parsing '") + (t == std::string("salas") ? "-1e400" : "1e400") +
                                "'): {\"t\":\"" + t + "\""),
                  std::string::npos)
            << t << "\n" << registro;
    // Nothing of them reached the mirror, and the connection never dropped.
    EXPECT_FALSE(c_->sala);
    // An empty mirror shows that the messages were refused whole; none of their parts was stored.
    EXPECT_TRUE(c_->salas.empty());
    EXPECT_FALSE(c_->ping);
    EXPECT_EQ(srv_->eventos("conexao").size(), 1u);
    EXPECT_EQ(c_->estado, ControleOnline::CONECTADO);
}

// Updates waiting in the hand-off queue merge per room, never across rooms: the player's own
// room update, and a kick, each followed in the same write by another room's `sala` (which
// does not list the player), still act once the window's thread takes them.
TEST_F(ControladorOnline, AnotherRoomsUpdateNeverTakesThePlaceOfThePlayersOwn) {
    conectar();
    std::vector<std::tuple<std::string, bool, std::string>> avisos;
    // Takes the third argument too, because a kick has to be marked as essential and not only
    // shown.
    QObject::connect(c_.get(), &ControleOnline::notificar, [&](const QString& n, const QString& m, bool essencial) {
        avisos.emplace_back(n.toStdString(), essencial, m.toStdString());
    });
    const Json ana = {{"lic", 10}, {"apelido", "Ana"}};
    const Json bia = {{"lic", 11}, {"apelido", "Bia"}};
    // A room that lists only player 30. If rooms shared a single place in the queue, this one
    // would replace the update sent just before it.
    const Json outra = {{"t", "sala"}, {"sala", sala_com(2, Json::array(), Json::array({{{"lic", 30}, {"apelido", "Caio"}}}), 30)}};
    // Sent while the window's thread is held, so both wait in the queue before it takes one.
    auto juntos = [&](const Json& primeira) {
        // One write with both messages, and then a sleep that keeps this thread from taking
        // either, so both are in the queue together when the event loop runs again.
        ASSERT_TRUE(srv_->comando({{"cmd", "enviar_juntos"}, {"jsons", Json::array({primeira, outra})}}));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    struct Caso {
        const char* nome;
        Json primeira;
        bool na_sala;        // the player still holds room 1 afterwards
        const char* aviso;   // the essential notice shown, if any
    };
    const Caso casos[] = {
        {"own update", Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), Json::array({ana, bia}))}}, true, ""},
        {"kick as the room without the player",
         Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), Json::array({bia}), 11)}}, false, ""},
        {"kick as null", Json{{"t", "sala"}, {"sala", nullptr}, {"motivo", "expulso"}}, false,
         "Você foi tirado da sala."},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Each case begins inside room 1 with one player, so that both an update to two players
        // and a removal are visible changes.
        mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array())}}, 150);
        ASSERT_TRUE(c_->sala);
        ASSERT_EQ((*c_->sala)["lista_jogadores"].size(), 1u);
        avisos.clear();
        // A counter of room updates taken, read before sending; the wait below ends as soon as it
        // moves, and the extra pause lets the other update be handled as well.
        const auto recebidas_antes = c_->salas_recebidas;
        juntos(c.primeira);
        ASSERT_TRUE(QTest::qWaitFor([&] { return c_->salas_recebidas > recebidas_antes; }, 5000));
        QTest::qWait(200);
        if (c.na_sala) {
            ASSERT_TRUE(c_->sala);
            EXPECT_EQ((*c_->sala)["id"], 1);
            EXPECT_EQ((*c_->sala)["lista_jogadores"].size(), 2u) << "the room panel stays on the old version";
            EXPECT_TRUE(avisos.empty());
        } else {
            EXPECT_FALSE(c_->sala) << "the kick was lost";
            std::vector<std::tuple<std::string, bool, std::string>> esperados;
            if (*c.aviso) esperados.emplace_back("info", true, c.aviso);
            // Notices without text show the player nothing and are removed before the comparison;
            // what is left must be exactly the expected essential notice, or none.
            avisos.erase(std::remove_if(avisos.begin(), avisos.end(), [](const auto& a) { return std::get<2>(a).empty(); }),
                         avisos.end());
            EXPECT_EQ(avisos, esperados);
        }
    }
}

// The hand-off queue between the reader thread and the GUI thread.
TEST(FilaOnline, MergesNoticesReplacesWholeStateAndKeepsTheRestInOrder) {
    detail::FilaOnline f;
    // Only messages stamped with client number 1 are accepted from here on.
    f.aceitar(1);
    const Json erro{{"t", "erro"}, {"codigo", "codigo_estranho"}};
    EXPECT_TRUE(f.por_mensagem(erro, 1)) << "the first item wakes the GUI thread";
    // The same notice put again while the first one still waits is merged into it, and since the
    // queue is not empty no new wake-up is asked for.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(f.por_mensagem(erro, 1));
    // With the first one this makes 51 different codes, more than may wait, so the surplus is
    // dropped. The count at the end must be exactly MAX_AVISOS_NA_FILA.
    for (int i = 0; i < 50; ++i) f.por_mensagem({{"t", "erro"}, {"codigo", "outro_" + std::to_string(i)}}, 1);
    f.por_mensagem({{"t", "salas"}, {"lista", {1}}}, 1);
    f.por_mensagem({{"t", "chat"}, {"id", 1}}, 1);
    f.por_mensagem({{"t", "erro"}, {"codigo", "banido"}}, 1);  // changes the connection: kept
    // The newer room list removes the older one and goes to the end of the queue, as the expected
    // order shows: [2] comes after the chat line and the ban, and [1] does not come out at all.
    f.por_mensagem({{"t", "salas"}, {"lista", {2}}}, 1);
    f.por_mensagem({{"t", "chat"}, {"id", 2}}, 2);  // another client's: dropped
    // Stamped with client 2 like the chat line before it, but kept: the number filters messages,
    // not connection states.
    f.por_estado("caiu", 2);                       // states always reach the controller
    std::vector<std::string> ordem;
    int avisos = 0;
    while (auto i = f.tirar()) {
        if (i->e_estado) {
            ordem.push_back("estado " + i->estado);
        } else if (i->mensagem.value("t", "") == "erro" && i->mensagem.value("codigo", "") != "banido") {
            // Ordinary notices are only counted, since which of them survive is not the point;
            // `banido` is an error too but changes the connection, so it belongs to the ordered
            // list.
            ++avisos;
        } else {
            ordem.push_back(i->mensagem.dump());
        }
    }
    EXPECT_EQ(avisos, static_cast<int>(ControleOnline::MAX_AVISOS_NA_FILA));
    EXPECT_EQ(ordem, (std::vector<std::string>{R"({"t":"chat","id":1})", R"({"t":"erro","codigo":"banido"})",
                                               R"({"t":"salas","lista":[2]})", "estado caiu"}));
    EXPECT_GT(f.descartadas(), 0u);
    EXPECT_TRUE(f.por_mensagem({{"t", "chat"}, {"id", 3}}, 1)) << "empty again: the next item wakes";
}

// Waiting rooms merge per room: the player's own update takes the place of the last one of
// that room, passing only other rooms that do not list the player; a leave, a kick, another
// room of the player's and a new greeting are never merged away nor passed.
TEST(FilaOnline, RoomsMergePerRoomAndNeverAcrossALeaveOrAKick) {
    const Json ana = {{"lic", 10}};
    const Json bia = {{"lic", 11}};
    // `v` is a version number added by the test so that two updates of the same room can be told
    // apart when they come out.
    auto sala = [](int id, const Json& membros, int v) {
        return Json{{"t", "sala"}, {"sala", {{"id", id}, {"v", v}, {"lista_jogadores", membros}}}};
    };
    const Json nula = {{"t", "sala"}, {"sala", nullptr}};
    struct Caso {
        const char* nome;
        std::vector<Json> postas;
        std::vector<std::string> tomadas;  // "<room id>:<v>", or "null", or the type
    };
    // In the first case the queue holds 1:1 and 2:1 when 1:2 arrives. It takes the place of 1:1,
    // ahead of room 2, which gives "1:2", "2:1". In the cases with a leave, a kick, a second own
    // room or a greeting in between, the later 1:2 or 1:3 stays behind it, since moving it forward
    // would change what the player sees happen.
    const Caso casos[] = {
        {"own updates merge past other rooms",
         {sala(1, Json::array({ana}), 1), sala(2, Json::array({bia}), 1), sala(1, Json::array({ana, bia}), 2)},
         {"1:2", "2:1"}},
        {"another room never replaces the player's",
         {sala(1, Json::array({ana}), 1), sala(2, Json::array({bia}), 1)},
         {"1:1", "2:1"}},
        {"nothing passes a leave", {sala(1, Json::array({ana}), 1), nula, sala(1, Json::array({ana}), 2)}, {"1:1", "null", "1:2"}},
        {"nothing passes a kick", {sala(1, Json::array({ana}), 1), sala(1, Json::array({bia}), 2), sala(1, Json::array({ana}), 3)}, {"1:1", "1:2", "1:3"}},
        {"nor another room of the player's",
         {sala(1, Json::array({ana}), 1), sala(2, Json::array({ana}), 1), sala(1, Json::array({ana}), 2)},
         {"1:1", "2:1", "1:2"}},
        {"nor a greeting", {sala(1, Json::array({ana}), 1), Json{{"t", "perfil"}, {"eu", ana}}, sala(1, Json::array({ana}), 2)},
         {"1:1", "perfil", "1:2"}},
        {"a room without the player after the same one changes nothing",
         {sala(2, Json::array({bia}), 1), nula, sala(2, Json::array({bia}), 2), sala(3, Json::array({bia}), 1)},
         {"2:1", "null", "3:1"}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        detail::FilaOnline f;
        // Reads each message on behalf of player 10, in the order given, before it is queued.
        // Whether a room lists the player depends on this number.
        detail::LeituraOnline leitura(10);
        f.aceitar(1);
        for (const Json& m : c.postas) f.por_mensagem(leitura.ler(m), 1);
        std::vector<std::string> tomadas;
        while (auto i = f.tirar()) {
            const Json& m = i->mensagem;
            if (m.value("t", "") != "sala") tomadas.push_back(m.value("t", ""));
            else if (m["sala"].is_null()) tomadas.push_back("null");
            else tomadas.push_back(m["sala"]["id"].dump() + ":" + m["sala"]["v"].dump());
        }
        EXPECT_EQ(tomadas, c.tomadas);
    }
}

// What the player must act on is never dropped, however many notices wait before it, nor
// taken for a repeat.
TEST(FilaOnline, InvitationsAndResultsAreNeverDropped) {
    detail::FilaOnline f;
    f.aceitar(1);
    // Three times the number of notices that may wait, each with its own code, so the limit is
    // already reached when the important messages arrive.
    for (int i = 0; i < 3 * static_cast<int>(ControleOnline::MAX_AVISOS_NA_FILA); ++i)
        f.por_mensagem({{"t", "erro"}, {"codigo", "outro_" + std::to_string(i)}}, 1);
    const Json convite{{"t", "convite"}, {"codigo", "K7Q2RB"}};
    const Json decidida{{"t", "partida_decidida"}, {"partida", 4}, {"status", "confirmada"}, {"vencedor", 0}};
    // Each message is put twice. All four must come out in this order, because two equal
    // invitations or results may be two separate events.
    for (const Json& m : {convite, decidida, convite, decidida}) f.por_mensagem(m, 1);
    std::vector<Json> essenciais;
    while (auto i = f.tirar())
        if (ControleOnline::aviso_essencial(i->mensagem.value("t", ""))) essenciais.push_back(i->mensagem);
    EXPECT_EQ(essenciais, (std::vector<Json>{convite, decidida, convite, decidida}));
}

TEST(FilaOnline, TheReaderWaitsWhileTheQueueIsFullAndAStopWakesIt) {
    // Three times the capacity, so the writing thread cannot finish unless the queue is being
    // emptied; the wait for a full queue below shows that it really reached the limit.
    constexpr int N = static_cast<int>(ControleOnline::MAX_NA_FILA) * 3;
    auto f = std::make_shared<detail::FilaOnline>();
    f->aceitar(1);
    std::atomic<int> postas{0};
    std::thread leitor([&] {
        for (int i = 0; i < N; ++i) {
            f->por_mensagem({{"t", "chat"}, {"id", i}}, 1);
            ++postas;
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return f->tamanho() == ControleOnline::MAX_NA_FILA; }, 10000));
    std::vector<int> ids;
    // Takes items while the other thread is still adding them. An empty queue only means the
    // writer is behind, so the loop yields and tries again until all N have come out.
    while (static_cast<int>(ids.size()) < N) {
        EXPECT_LE(f->tamanho(), ControleOnline::MAX_NA_FILA);
        if (auto i = f->tirar()) ids.push_back(i->mensagem.at("id").get<int>());
        else std::this_thread::yield();
    }
    leitor.join();
    // The ids must be 0, 1, 2 and so on without a gap: waiting for space neither loses nor
    // reorders a line.
    for (int i = 0; i < N; ++i) ASSERT_EQ(ids[static_cast<std::size_t>(i)], i);

    // A reader waiting on a full queue goes on once the controller stops taking its client's
    // messages, and once the queue is closed.
    for (const bool fechar : {false, true}) {
        // Accepts client 1 again, which the previous round had switched off. Closing the queue is
        // tried in the last round, after which it is not used again.
        f->aceitar(1);
        std::thread outro([&] {
            for (int i = 0; i < N; ++i) f->por_mensagem({{"t", "chat"}, {"id", i}}, 1);
        });
        // Nobody takes items in this part, so once the queue is full the writer cannot go on by
        // itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return f->tamanho() == ControleOnline::MAX_NA_FILA; }, 10000));
        if (fechar)
            f->fechar();
        else
            f->aceitar(0);
        // join() returns only if the waiting writer was woken and let through its remaining
        // messages; otherwise the test would hang here.
        outro.join();
        // Empties what is left, so that the next round again starts with room for a full queue.
        while (f->tirar()) {
        }
    }
}

TEST_F(ControladorOnline, OwnAwayFlagFromTheRoomWhenTheKeyIsThere) {
    conectar();
    // The player's own record in the room carries the away flag, and the controller takes its
    // value from there.
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), {{{"lic", 10}, {"afk", true}}})}});
    EXPECT_TRUE(c_->afk);
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), {{{"lic", 10}}})}});
    EXPECT_TRUE(c_->afk) << "a record without the key keeps the flag";
    // Sends the opposite of the current flag. There is no `auto` key in the message, which is what
    // sets a manual change apart from one made by the idle check.
    c_->alternar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 1));
    EXPECT_EQ(recebidas("afk")[0].dump(), R"({"t":"afk","valor":false})");
}

// ---------------------------------------------------------------- away check

TEST_F(ControladorOnline, AwayCheckOnlyWithAReportedIdleTime) {
    conectar();
    // Linux reports no idle time: the check never sends anything.
    c_->checar_afk();
    QTest::qWait(200);
    EXPECT_TRUE(recebidas("afk").empty());

    double ocioso = 0;
    // Idle time and clock are read through lambdas over local variables, so the test moves them by
    // assignment, without waiting.
    atividade::detail::definir_ocioso([&]() -> std::optional<double> { return ocioso; });
    double agora = 1e6;
    c_->relogios.agora_s = [&] { return agora; };
    db::set_setting(ControleOnline::CHAVE_AFK, 2);
    // The setting is 2 minutes, so the limit is 120 s: the check at 119 sends nothing and the one
    // at exactly 120 sends the single message expected.
    ocioso = 119;
    c_->checar_afk();
    ocioso = 120;
    c_->checar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 1));
    EXPECT_EQ(recebidas("afk")[0].dump(), R"({"t":"afk","valor":true,"auto":true})");
    // The service's answer is what sets the flag, and `auto` marks it as one the check may undo.
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", true}, {"auto", true}});
    // Coming back needs less than 10 s of idle time: 10 itself still sends nothing, 9 does.
    ocioso = 10;
    c_->checar_afk();
    QTest::qWait(200);
    EXPECT_EQ(recebidas("afk").size(), 1u);
    ocioso = 9;
    c_->checar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 2));
    EXPECT_EQ(recebidas("afk")[1].dump(), R"({"t":"afk","valor":false,"auto":true})");

    // A manual away state is never cleared by the check.
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", true}, {"auto", false}});
    ocioso = 0;
    c_->checar_afk();
    QTest::qWait(200);
    EXPECT_EQ(recebidas("afk").size(), 2u);

    // Off at 0 minutes.
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", false}, {"auto", false}});
    // With the check off even an enormous idle time has no effect.
    db::set_setting(ControleOnline::CHAVE_AFK, 0);
    ocioso = 1e6;
    c_->checar_afk();
    QTest::qWait(200);
    EXPECT_EQ(recebidas("afk").size(), 2u);
}

TEST_F(ControladorOnline, AwayDelaySetting) {
    // A number is used as minutes and a numeric text is read as one. 2.9 becomes 2 and -3 is
    // raised to 0, which switches the check off. Values that are not numbers (null, "abc", true,
    // an empty text, an array) give the default of 5.
    const std::pair<nlohmann::json, int> casos[] = {{nullptr, 5}, {"abc", 5}, {7, 7}, {"8", 8}, {-3, 0},
                                                    {2.9, 2},     {true, 5},  {"", 5}, {nlohmann::json::array(), 5}};
    for (const auto& [v, esperado] : casos) {
        SCOPED_TRACE(v.dump());
        if (v.is_null())
            db::set_setting(ControleOnline::CHAVE_AFK, nullptr);
        else
            db::set_setting(ControleOnline::CHAVE_AFK, v);
        EXPECT_EQ(c_->minutos_afk(), esperado);
    }
}

TEST_F(ControladorOnline, ControllerActivityHoldsTheAwayMarkOff) {
    teste::fixar_locais_de_teste(raiz());
    ASSERT_TRUE(controles::sdl_disponivel());
    NavegacaoControle nav(&janela_);
    conectar();
    // Starts 1000 s ahead of the real clock, far beyond the one-minute limit, so the activity
    // recorded when the controller was built does not hold the mark off.
    double agora = c_->relogios.agora_s() + 1000;
    c_->relogios.agora_s = [&] { return agora; };
    // The system reports an enormous idle time throughout, so the pad is the only thing that can
    // count as activity in this test.
    atividade::detail::definir_ocioso([]() -> std::optional<double> { return 1e6; });
    db::set_setting(ControleOnline::CHAVE_AFK, 1);
    c_->checar_afk();  // connects to the navigation's polls; the construction time is long past
    ASSERT_TRUE(espera_recebidas("afk", 1));
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", true}, {"auto", true}});

    // A virtual pad: a pressed button is activity, and an automatic away mark ends.
    const auto v = teste::ligar("Pad de teste", 15, 6, 0, true, 0x045e, 0x028e);
    // The button has to be down when sondar() polls; it is released right after, as a short press
    // would be.
    SDL_JoystickSetVirtualButton(v.j, 0, 1);
    nav.sondar();
    SDL_JoystickSetVirtualButton(v.j, 0, 0);
    // Five seconds after the press. The shorter of the system's and the pad's idle times counts, 5
    // s, which is under the 10 s needed to come back.
    agora += 5;
    c_->checar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 2));
    EXPECT_EQ(recebidas("afk")[1].dump(), R"({"t":"afk","valor":false,"auto":true})");
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", false}, {"auto", true}});

    // A stick barely moved is not activity: 60 s later the mark comes back.
    agora += 40;
    // A quarter of the axis range, below the 0.3 threshold. By the next check 5 + 40 + 20 = 65 s
    // have passed since the press, over the 60 s limit, so the mark returns. If this movement had
    // counted, only 20 s would have passed and no message would be sent.
    SDL_JoystickSetVirtualAxis(v.j, 0, static_cast<Sint16>(0.25 * 32767));
    nav.sondar();
    agora += 20;
    c_->checar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 3));
    EXPECT_EQ(recebidas("afk")[2].dump(), R"({"t":"afk","valor":true,"auto":true})");
    mandar_e_esperar(Json{{"t", "afk"}, {"valor", true}, {"auto", true}});
    // A stick pushed past 0.3 is.
    SDL_JoystickSetVirtualAxis(v.j, 0, static_cast<Sint16>(0.5 * 32767));
    nav.sondar();
    // No time has passed since the poll that saw the stick at half its range, so the check sees
    // recent activity and ends the automatic mark.
    c_->checar_afk();
    ASSERT_TRUE(espera_recebidas("afk", 4));
    EXPECT_EQ(recebidas("afk")[3].value("valor", true), false);
}

// ---------------------------------------------------------------- predicates

TEST_F(ControladorOnline, WhoMayRemoveWhom) {
    conectar();
    const Json eu = {{"lic", 10}};
    const Json outro = {{"lic", 11}};
    const Json adm = {{"lic", 12}, {"adm", true}};
    // Nobody can be removed without a room. The owner may remove anyone except themselves, an
    // administrator included. A player who is neither owner nor administrator may remove nobody.
    // An administrator who does not own the room may remove others, but not another administrator
    // and not themselves.
    EXPECT_FALSE(c_->pode_expulsar(outro)) << "no room";
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), Json::array({eu}), 10)}});
    EXPECT_TRUE(c_->sou_dono());
    EXPECT_FALSE(c_->pode_expulsar(eu));
    EXPECT_TRUE(c_->pode_expulsar(outro));
    EXPECT_TRUE(c_->pode_expulsar(adm));
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com(1, Json::array(), Json::array({eu}), 99)}});
    EXPECT_FALSE(c_->sou_dono());
    EXPECT_FALSE(c_->pode_expulsar(outro));
    // The rights follow the profile at once: the room, owned by 99, is not sent again after this
    // change.
    mandar_e_esperar(Json{{"t", "perfil"}, {"eu", {{"lic", 10}, {"apelido", "Ana"}, {"adm", true}}}});
    EXPECT_TRUE(c_->sou_adm());
    EXPECT_TRUE(c_->pode_expulsar(outro));
    EXPECT_FALSE(c_->pode_expulsar(adm));
    EXPECT_FALSE(c_->pode_expulsar(eu));
}

// ---------------------------------------------------------------- matches

TEST_F(ControladorOnline, SpectatorAndClientOrdersStartTheRunnerAndOnlyPlayersVote) {
    const auto jogo = jogo_nes(true);
    conectar();
    const Json jogadores = {{{"lic", 10}, {"apelido", "Ana"}}, {{"lic", 11}, {"apelido", "Bia"}}};
    mandar_e_esperar(Json{{"t", "sala"}, {"sala", sala_com("s1", Json::array(), jogadores)}});
    const Json jogo_ordem = {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}};

    mandar(Json{{"t", "conectar"}, {"modo", "spectator"}, {"partida", 6}, {"sala", "s1"}, {"jogo", jogo_ordem},
                {"core", "nestopia"}, {"ip", "127.0.0.1"}, {"porta", 4000}});
    // Two messages mean the match is over: `true` when the runner started and `false` when it
    // ended, which is at once here because no sleep is set.
    ASSERT_TRUE(espera_recebidas("no_jogo", 2));
    const auto rs = runners();
    ASSERT_EQ(rs.size(), 1u);
    // Skips the script's path. The order named a core, so that one is passed on, and the remaining
    // arguments come from the order's mode, address and port.
    EXPECT_EQ(std::vector<std::string>(rs[0].begin() + 1, rs[0].end()),
              (std::vector<std::string>{"-system", "nes", "-emulator", "libretro", "-core", "nestopia", "-rom",
                                        jogo.linha.real_path.value(), "-netplaymode", "spectator", "-netplayip",
                                        "127.0.0.1", "-netplayport", "4000"}));
    EXPECT_EQ(recebidas("no_jogo")[0].dump(), R"({"t":"no_jogo","valor":true})");
    EXPECT_EQ(recebidas("no_jogo")[1].dump(), R"({"t":"no_jogo","valor":false})");
    EXPECT_FALSE(c_->partida);
    EXPECT_TRUE(resultados_.empty()) << "spectators do not vote";
    // This order has no `via`, and the log then describes the connection as going to the host
    // directly; the one below says "relay".
    EXPECT_NE(log().find("abrindo nes/Contra (USA).nes como spectator (anfitrião)"), std::string::npos);

    // A client with a password, the room's players copied, a vote asked when it closes.
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);
    // This order leaves out `modo`, which makes the player a client, and `core`, which leaves the
    // choice to the game's own. The port is a text here and must be accepted like a number.
    mandar(Json{{"t", "conectar"}, {"partida", 7}, {"sala", "s1"}, {"jogo", jogo_ordem}, {"ip", "127.0.0.1"},
                {"porta", "55435"}, {"senha", "s3nha"}, {"via", "relay"}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return c_->partida.has_value(); }, 5000));
    // (the service stand-in passes objects through with their keys sorted)
    EXPECT_EQ(nlohmann::json(*c_->partida), nlohmann::json(Json{{"id", 7}, {"papel", "client"}, {"jogadores", jogadores},
                                                                {"sala", "s1"}, {"jogo", "Contra"}}));
    EXPECT_EQ(c_->partida->begin().key(), "id") << "the record's keys in their order";
    // During a match no cue plays and the away check sees no idle time.
    atividade::detail::definir_ocioso([]() -> std::optional<double> { return 1e6; });
    db::set_setting(ControleOnline::CHAVE_AFK, 1);
    // The idle time is far over the one-minute limit, but a match is open, so no away message may
    // go out; nor may the chat line that follows play its cue.
    c_->checar_afk();
    mandar_e_esperar(Json{{"t", "chat"}, {"sala", "s1"}, {"id", 5}, {"de", 11}, {"texto", "vai"}});
    // Messages three and four belong to this second match; the fourth is sent when the runner ends
    // after its one second of sleep.
    ASSERT_TRUE(espera_recebidas("no_jogo", 4, 8000));
    ASSERT_EQ(resultados_.size(), 1u);
    EXPECT_EQ(resultados_[0].value("id", 0), 7);
    EXPECT_EQ(resultados_[0].value("papel", ""), "client");
    EXPECT_TRUE(recebidas("afk").empty());
    EXPECT_EQ(cues(), 0u);
    const auto r2 = runners();
    ASSERT_EQ(r2.size(), 2u);
    // Starts after the script's path and the four arguments for system and emulator, which the
    // first match has already checked.
    EXPECT_EQ(std::vector<std::string>(r2[1].begin() + 5, r2[1].end()),
              (std::vector<std::string>{"-core", jogo.core, "-rom", jogo.linha.real_path.value(), "-netplaymode",
                                        "client", "-netplayip", "127.0.0.1", "-netplayport", "55435", "-netplaypass",
                                        "s3nha"}));
    EXPECT_NE(log().find("como client (relay)"), std::string::npos);
    EXPECT_EQ(db::get_setting("netplay_apelido"), "Ana");
}

TEST_F(ControladorOnline, OrdersForMissingGamesAndBadOrdersStartNothing) {
    // In the catalogue but not on disk. A host order then shows a notice and reports `no_jogo`
    // false, while a client order shows only the notice.
    jogo_nes(false);
    conectar();
    const Json jogo_ordem = {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}};
    mandar_e_esperar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 1}, {"sala", "s1"}, {"jogo", jogo_ordem}});
    EXPECT_TRUE(aviso("erro", "Você ainda não tem este jogo instalado. Use o botão Baixar jogo na sala."));
    ASSERT_TRUE(espera_recebidas("no_jogo", 1));
    EXPECT_EQ(recebidas("no_jogo")[0].dump(), R"({"t":"no_jogo","valor":false})");
    avisos_.clear();
    mandar_e_esperar(Json{{"t", "conectar"}, {"partida", 2}, {"jogo", jogo_ordem}, {"ip", "127.0.0.1"}, {"porta", 1}});
    EXPECT_EQ(avisos_.size(), 1u);
    QTest::qWait(200);
    EXPECT_EQ(recebidas("no_jogo").size(), 1u) << "a client without the game sends nothing";

    jogo_nes(true);
    // Each order has one thing wrong: a mode that is not allowed or not a text, a port out of
    // range or not numeric, or a core name with forbidden characters or capitals. The game is
    // installed by now, so that is not what stops them.
    const Json ruins[] = {
        {{"t", "conectar"}, {"modo", "host"}, {"partida", 3}, {"jogo", jogo_ordem}},
        {{"t", "conectar"}, {"modo", 1}, {"partida", 3}, {"jogo", jogo_ordem}},
        {{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_ordem}, {"porta", 70000}},
        {{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_ordem}, {"porta", "12x"}},
        {{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_ordem}, {"porta", 0}},
        {{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_ordem}, {"core", "../../x"}},
        {{"t", "abrir_como_anfitriao"}, {"partida", 3}, {"jogo", jogo_ordem}, {"core", "Nestopia"}},
    };
    for (const auto& m : ruins) mandar_e_esperar(m, 150);
    QTest::qWait(300);
    EXPECT_TRUE(runners().empty());
    EXPECT_FALSE(c_->partida);
    // Only the host order refused for its core (a name in capitals) tells the service.
    ASSERT_TRUE(espera_recebidas("no_jogo", 2));
    EXPECT_EQ(recebidas("no_jogo")[1].dump(), R"({"t":"no_jogo","valor":false})");
    EXPECT_NE(log().find("ordem de partida recusada"), std::string::npos);

    // A play path that starts nothing clears the record; a host says it is not in the game.
    fs::remove(caminho_runner());
    Caixas caixas;
    mandar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 4}, {"jogo", jogo_ordem}});
    ASSERT_TRUE(espera_recebidas("no_jogo", 3));
    EXPECT_EQ(recebidas("no_jogo")[2].dump(), R"({"t":"no_jogo","valor":false})");
    // The record made for the match is removed again when the start fails, so it cannot block the
    // next order.
    EXPECT_FALSE(c_->partida);
    EXPECT_FALSE(caixas.textos.isEmpty());

    // Tunnels need a host match.
    mandar_e_esperar(Json{{"t", "abrir_tunel"}, {"host", "127.0.0.1"}, {"porta", 9}, {"id", "abcdef"}});
    EXPECT_NE(log().find("pedido de túnel sem partida"), std::string::npos);
}

// Orders the service may not give: a game of a system that never goes online, a core
// without netplay or with netplay but for another system (or, for psx, any core but
// pcsx_rearmed), a core named in capitals, a port out of range, and a second match while
// the first one's runner is alive. A refusal for the game, its core or its port tells the player why, and a host
// tells the service that it is not in the game, as for a game that is not installed.
TEST_F(ControladorOnline, OrdersOutsideOnlinePlayAndSecondMatchesAreRefused) {
    jogo_nes(true);
    // Both games are fully installed, so a refusal has to come from the online rules and not from
    // a missing file.
    for (const auto& [sistema, arquivo] : {std::pair<std::string, std::string>{"n64", "Mario Kart 64.z64"},
                                           {"psx", "Tekken 3.chd"}}) {
        db::replace_games(sistema, {{arquivo, arquivo, 1000, false, "md5-" + arquivo}});
        const fs::path rom = paths::system_dir(sistema) / arquivo;
        escrever_arquivo(rom, "rom");
        db::set_game_installed(sistema, arquivo, true, 3, rom.string());
    }
    conectar();
    const Json jogo_nes_ordem = {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}};
    const Json jogo_n64_ordem = {{"sistema", "n64"}, {"arquivo", "Mario Kart 64.z64"}};
    const Json jogo_psx_ordem = {{"sistema", "psx"}, {"arquivo", "Tekken 3.chd"}};
    const std::string sem_online = "A partida não abriu: este jogo não pode ser jogado online.";
    const std::string nucleo = "A partida não abriu: o servidor pediu um núcleo de emulador que não joga este jogo online.";
    const std::string porta = "A partida não abriu: o servidor mandou uma porta de conexão inválida.";
    struct Caso {
        Json ordem;
        // The text expected in the log, looked for right after the "] ONLINE " tag so that a match
        // elsewhere in a line does not count.
        const char* linha;
        std::string aviso;
    };
    const Caso recusadas[] = {
        {{{"t", "abrir_como_anfitriao"}, {"partida", 1}, {"jogo", jogo_n64_ordem}, {"core", "mupen64plus_next"}},
         "ordem de partida recusada: n64/Mario Kart 64.z64 não joga online", sem_online},
        {{{"t", "conectar"}, {"partida", 2}, {"jogo", jogo_n64_ordem}, {"ip", "127.0.0.1"}, {"porta", 4000}},
         "ordem de partida recusada: n64/Mario Kart 64.z64 não joga online", sem_online},
        {{{"t", "abrir_como_anfitriao"}, {"partida", 3}, {"jogo", jogo_nes_ordem}, {"core", "nucleo_sem_rede"}},
         "ordem de partida recusada: core nucleo_sem_rede não joga nes online", nucleo},
        {{{"t", "abrir_como_anfitriao"}, {"partida", 3}, {"jogo", jogo_nes_ordem}, {"core", "mupen64plus_next"}},
         "ordem de partida recusada: core mupen64plus_next não joga nes online", nucleo},
        {{{"t", "abrir_como_anfitriao"}, {"partida", 3}, {"jogo", jogo_nes_ordem}, {"core", "NESTOPIA"}},
         "ordem de partida recusada: core inválido \"NESTOPIA\"", nucleo},
        {{{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_psx_ordem}, {"core", "mednafen_psx_hw"}, {"ip", "127.0.0.1"},
          {"porta", 4000}},
         "ordem de partida recusada: core mednafen_psx_hw não joga psx online", nucleo},
        {{{"t", "abrir_como_anfitriao"}, {"partida", 3}, {"jogo", jogo_nes_ordem}, {"porta", 70000}},
         "ordem de partida recusada: porta inválida 70000", porta},
        {{{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_nes_ordem}, {"ip", "127.0.0.1"}, {"porta", "0"}},
         "ordem de partida recusada: porta inválida \"0\"", porta},
    };
    // Host orders so far, which is also the number of `no_jogo` messages the service should have
    // received: it grows by one for a refused host and stays the same for a refused client.
    std::size_t anfitrioes = 0;
    for (const auto& c : recusadas) {
        SCOPED_TRACE(c.ordem.dump());
        avisos_.clear();
        const bool host = c.ordem["t"] == "abrir_como_anfitriao";
        anfitrioes += host ? 1 : 0;
        mandar_e_esperar(c.ordem, 300);
        EXPECT_NE(log().find(std::string("] ONLINE ") + c.linha), std::string::npos) << log();
        EXPECT_EQ(avisos_, (std::vector<std::pair<std::string, std::string>>{{"erro", c.aviso}}));
        // The service hears a host's refusal (and only a host's).
        ASSERT_TRUE(espera_recebidas("no_jogo", anfitrioes));
        // After the minimum has been reached, a pause lets a surplus message arrive, and then the
        // count must be exact.
        QTest::qWait(100);
        EXPECT_EQ(recebidas("no_jogo").size(), anfitrioes);
    }
    QTest::qWait(200);
    EXPECT_TRUE(runners().empty());
    EXPECT_FALSE(c_->partida);
    for (const auto& m : recebidas("no_jogo")) EXPECT_EQ(m.dump(), R"({"t":"no_jogo","valor":false})");
    // Messages already received; the waits below add to it, two for each match that opens and
    // closes.
    const std::size_t base = recebidas("no_jogo").size();

    // A netplay core named by the order is used; a second order while it runs starts nothing.
    ::setenv("TAVIX_TESTE_DORMIR", "2", 1);
    mandar(Json{{"t", "conectar"}, {"partida", 4}, {"jogo", jogo_nes_ordem}, {"core", "nestopia"}, {"ip", "127.0.0.1"},
                {"porta", 4000}});
    // Match 4 stays open for two seconds, which leaves time for orders 5 and 6 to arrive while its
    // runner is alive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 1; }, 5000));
    mandar_e_esperar(Json{{"t", "conectar"}, {"partida", 5}, {"jogo", jogo_nes_ordem}, {"ip", "127.0.0.1"}, {"porta", 4001}});
    mandar_e_esperar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 6}, {"jogo", jogo_nes_ordem}});
    EXPECT_NE(log().find("ordem de partida recusada: a partida anterior ainda está aberta"), std::string::npos);
    // Match 4's own pair, `true` and `false`. There is still a single runner afterwards, so
    // neither of the two later orders started one or was kept for later.
    ASSERT_TRUE(espera_recebidas("no_jogo", base + 2, 8000)) << "the first match ends";
    EXPECT_EQ(runners().size(), 1u);
    // Index 6 is the core: the script's path, "-system", "nes", "-emulator", "libretro" and
    // "-core" come before it.
    EXPECT_EQ(runners()[0][6], "nestopia");
    EXPECT_EQ(c_->partida, std::nullopt);

    // Once it closed, the next order is obeyed.
    ::unsetenv("TAVIX_TESTE_DORMIR");
    mandar(Json{{"t", "conectar"}, {"partida", 7}, {"jogo", jogo_nes_ordem}, {"ip", "127.0.0.1"}, {"porta", 4002}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 2; }, 5000));
    // A PlayStation game goes online with pcsx_rearmed.
    ASSERT_TRUE(espera_recebidas("no_jogo", base + 4, 8000)) << "the second match ends";
    mandar(Json{{"t", "conectar"}, {"partida", 8}, {"jogo", jogo_psx_ordem}, {"core", "pcsx_rearmed"},
                {"ip", "127.0.0.1"}, {"porta", 4003}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 3; }, 5000));
    const auto psx = runners()[2];
    EXPECT_EQ(std::vector<std::string>(psx.begin() + 1, psx.begin() + 7),
              (std::vector<std::string>{"-system", "psx", "-emulator", "libretro", "-core", "pcsx_rearmed"}));
}

// A service cannot fill the disk through the log: every value of a refused order is cut to
// a short text before it is logged, whatever its size.
TEST_F(ControladorOnline, RefusedOrdersLogOnlyAShortPieceOfWhatTheServiceSent) {
    jogo_nes(true);
    conectar();
    // The log may already have lines from the connection, so only what is added after this point
    // is measured.
    const std::size_t antes = log().size();
    // Four million characters in each of five orders: logging even one of them whole would go far
    // past the 3000 bytes allowed below.
    const std::string enorme(4'000'000, 'a');
    const Json jogo_ordem = {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}};
    const Json ordens[] = {
        {{"t", "abrir_como_anfitriao"}, {"partida", 1}, {"jogo", jogo_ordem}, {"core", enorme}},
        {{"t", "abrir_como_anfitriao"}, {"partida", 2}, {"jogo", {{"sistema", enorme}, {"arquivo", "x"}}}, {"core", "nestopia"}},
        {{"t", "conectar"}, {"partida", 3}, {"jogo", jogo_ordem}, {"modo", enorme}},
        {{"t", "conectar"}, {"partida", 4}, {"jogo", jogo_ordem}, {"porta", enorme}},
        {{"t", "conectar"}, {"partida", 5}, {"jogo", jogo_ordem}, {"core", "A" + enorme}},
    };
    for (const auto& m : ordens) mandar_e_esperar(m, 600);
    // "core inválido" comes from the last order, whose name begins with a capital, so its
    // appearance means the ones before it have been handled.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().find("core inválido") != std::string::npos; }, 5000));
    const std::string novo = log().substr(antes);
    EXPECT_LT(novo.size(), 3000u) << novo.substr(0, 3000);
    const std::string trecho = std::string(online::TRECHO_LOG, 'a') + "…";
    EXPECT_NE(novo.find("ordem de partida recusada: core " + trecho + " não joga nes online"), std::string::npos) << novo;
    EXPECT_NE(novo.find("ordem de partida recusada: core nestopia não joga " + trecho + " online"), std::string::npos)
        << novo;
    // For a quoted value the opening quote counts towards the cut, so one letter less fits, and
    // the closing quote is cut away with the rest.
    EXPECT_NE(novo.find("ordem de partida recusada: modo inválido \"" + std::string(online::TRECHO_LOG - 1, 'a') + "…"),
              std::string::npos)
        << novo;
    EXPECT_NE(novo.find("ordem de partida recusada: porta inválida \""), std::string::npos) << novo;
    EXPECT_TRUE(runners().empty());
}

// ---------------------------------------------------------------- downloads

TEST_F(ControladorOnline, DownloadOnlyRunsAndTheRoomCreatedAfterwards) {
    auto jogo = jogo_nes(false);
    conectar();
    ::setenv("TAVIX_TESTE_DORMIR", "1", 1);
    // The request for a room to be created once the game is there. It is held during the download
    // and sent with exactly these fields.
    const Json campos = {{"jogo", jogo.para_sala()}, {"core", "nestopia"}, {"versao", "x"}, {"publica", true},
                         {"vagas", 2}, {"espectadores", false}};
    c_->baixar(jogo, campos);
    EXPECT_EQ(c_->baixando, "Contra");
    EXPECT_TRUE(aviso("info", "Baixando Contra… O jogo não vai abrir agora: a sala é criada quando terminar."));
    // Only one download runs at a time; a second request is answered with a notice naming the
    // current one and starts nothing, as the single runner below shows.
    c_->baixar(jogo);
    EXPECT_TRUE(aviso("info", "Espere terminar o download de Contra."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 1; }, 5000));
    const auto argv = runners()[0];
    // "-sobaixar 1" asks the runner to download without opening the game. The game has no local
    // path yet, so "-rom" gets a path built from the system, file and name.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              (std::vector<std::string>{"-system", "nes", "-emulator", "libretro", "-core", jogo.core, "-rom",
                                        jogos_tavix::caminho_para_o_runner("nes", "Contra (USA).nes", "Contra"),
                                        "-sobaixar", "1"}));
    jogo_nes(true);  // what the runner would have installed
    ASSERT_TRUE(espera_recebidas("criar_sala", 1, 8000));
    Json esperado{{"t", "criar_sala"}};
    for (auto it = campos.begin(); it != campos.end(); ++it) esperado[it.key()] = it.value();
    EXPECT_EQ(recebidas("criar_sala")[0].dump(), esperado.dump());
    EXPECT_FALSE(c_->baixando);
    // Searching backwards finds the last "baixando", the one that announces the end of the
    // download. With a reverse iterator `i - 1` is the element after it in time, so the room topic
    // must follow directly.
    const auto i = std::find(topicos_.rbegin(), topicos_.rend(), "baixando");
    ASSERT_NE(i, topicos_.rend());
    EXPECT_EQ(*(i - 1), "sala") << "baixando, then sala";

    // Not installed afterwards.
    auto outro = jogo_nes(false, "Zelda.nes");
    ::unsetenv("TAVIX_TESTE_DORMIR");
    c_->baixar(outro);
    EXPECT_TRUE(aviso("info", "Baixando Contra… O jogo não vai abrir agora."));
    // Here nothing marks the game as installed, so the end of the runner is judged a failed
    // download, whatever its exit code of 0 says.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c_->baixando; }, 8000));
    EXPECT_TRUE(aviso("erro", "O download de Contra não terminou. Tente de novo."));

    // Installed without a room: the ready notice.
    auto terceiro = jogo_nes(false, "Metroid.nes");
    c_->baixar(terceiro);
    // Marked as installed right after the start, before the event loop runs again. No room was
    // asked for this time, so the result is the notice to mark "Pronto".
    jogo_nes(true, "Metroid.nes");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c_->baixando; }, 8000));
    EXPECT_TRUE(aviso("ok", "Contra instalado! Agora é só marcar Pronto."));

    // A start that fails clears the download at once.
    fs::remove(caminho_runner());
    Caixas caixas;
    c_->baixar(terceiro);
    // Checked without any wait: a start that fails must free the download slot before baixar()
    // returns, or later downloads would be turned away.
    EXPECT_FALSE(c_->baixando);
}

// ---------------------------------------------------------------- RetroArch's port, in a namespace

TEST(ControladorOnlineNamespace, PortCasesRunInALoopbackOnlyNetworkNamespace) {
    // The port is fixed, so on a normal network a real RetroArch or a parallel run could hold it.
    // The child process runs only the cases matching this filter, with MARCA set so that they do
    // not skip.
    teste::rodar_em_rede_isolada(MARCA, "ControladorOnlinePorta.*", 2, std::chrono::seconds(100));
}

// Listens on RetroArch's port until destroyed.
struct Escuta {
    int fd = -1;
    Escuta() {
        // SOCK_CLOEXEC keeps runner processes started meanwhile from inheriting the socket; an
        // inherited copy would hold the port open after this object is gone.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int um = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(online::PORTA_RETROARCH);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Nobody calls accept. The kernel completes connections into the backlog by itself, which
        // is enough for a check that the port is open and for the tunnels that connect to it.
        EXPECT_EQ(::listen(fd, 64), 0);
    }
    // From here connections to the port are refused again; the last match of the long test depends
    // on that.
    ~Escuta() { ::close(fd); }
};

class ControladorOnlinePorta : public ControladorOnline {
protected:
    void SetUp() override {
        // Skips before the base SetUp has built anything. TearDown still runs after a skip, with
        // c_ null, and resetting a null pointer does nothing.
        if (!::getenv(MARCA)) GTEST_SKIP() << "runs only inside its own network namespace";
        ControladorOnline::SetUp();
        // The port wait's clock: each pause moves it one step at once.
        c_->relogios.agora_s = [t = tempo_] { return t->load(); };
        // A pause costs 5 ms of real time but moves the clock by the full `s`, so a long deadline
        // passes quickly. The exchange loop is the addition: if another thread changed the value,
        // `v` is reloaded and the step is added to the new one, so no step is lost.
        c_->relogios.dormir_s = [t = tempo_](double s) {
            std::this_thread::sleep_for(5ms);
            double v = t->load();
            while (!t->compare_exchange_weak(v, v + s)) {
            }
        };
    }
    // Shared with both lambdas, so a port wait still running on another thread has a valid clock
    // even while the fixture is being destroyed.
    std::shared_ptr<std::atomic<double>> tempo_ = std::make_shared<std::atomic<double>>(1000.0);
};

TEST_F(ControladorOnlinePorta, PortWaitEndsWithItsMatchReportsOnceAndGivesUpAtTheDeadline) {
    jogo_nes(true);
    conectar();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    const Json jogo_ordem = {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}};
    mandar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 7}, {"sala", "s1"}, {"jogo", jogo_ordem}, {"senha", "pw"}});
    ASSERT_TRUE(espera_recebidas("no_jogo", 1));
    // Nobody listens on the port yet. The clock moving on by more than 3 s shows that match 7's
    // wait keeps polling, with `no_jogo` number one already sent.
    const double t7 = tempo_->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tempo_->load() > t7 + 3; }, 5000)) << "polls once a step";
    // One match at a time: match 7's game closes, which ends its port wait, before match 8.
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 1; }, 5000));
    // Ends the runner early, which would otherwise sleep for 30 s. The `no_jogo` messages then
    // count up as match 7 open, 7 closed, 8 open and 8 closed, which are the numbers 1 to 4 waited
    // for in this test.
    fechar_runners();
    ASSERT_TRUE(espera_recebidas("no_jogo", 2, 8000));
    mandar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 8}, {"sala", "s1"}, {"jogo", jogo_ordem}});
    ASSERT_TRUE(espera_recebidas("no_jogo", 3));
    ASSERT_TRUE(QTest::qWaitFor([&] { return runners().size() == 2; }, 5000));
    const auto primeiro = runners()[0];
    // Skips the script's path and the eight arguments for system, emulator, core and rom. A host
    // gets a mode and a password but no address.
    EXPECT_EQ(std::vector<std::string>(primeiro.begin() + 9, primeiro.end()),
              (std::vector<std::string>{"-netplaymode", "host", "-netplaypass", "pw"}));
    {
        // Opens the port while match 8 is waiting. If match 7's wait were still alive it would see
        // the port too and send a second `anfitriao_pronto`.
        Escuta escuta;
        ASSERT_TRUE(espera_recebidas("anfitriao_pronto", 1));
        QTest::qWait(500);
        EXPECT_EQ(recebidas("anfitriao_pronto").size(), 1u) << "match 7's wait ended quietly";

        // Tunnels: only a valid port, and at most 16 alive.
        ASSERT_TRUE(srv_->comando({{"cmd", "relay"}}));
        const auto relay = srv_->esperar_evento("relay");
        ASSERT_TRUE(relay);
        // The port on which the service's relay takes tunnel connections. The requests below give
        // it as text, which must be accepted, while "abc" must be refused and logged.
        const int porta_tunel = (*relay)["porta_tunel"].get<int>();
        mandar_e_esperar(Json{{"t", "abrir_tunel"}, {"host", "127.0.0.1"}, {"porta", "abc"}, {"id", "t0"}});
        EXPECT_NE(log().find("porta inválida"), std::string::npos);
        // Seventeen requests against a limit of sixteen: the last is refused and only logged. The
        // wait for sixteen is followed by a pause, so that a seventeenth would be seen before the
        // exact counts.
        for (int i = 1; i <= 17; ++i)
            mandar(Json{{"t", "abrir_tunel"}, {"host", "127.0.0.1"}, {"porta", std::to_string(porta_tunel)},
                        {"id", "tunel" + std::to_string(i)}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return srv_->eventos("tunel").size() >= 16; }, 10000));
        QTest::qWait(500);
        EXPECT_EQ(srv_->eventos("tunel").size(), 16u);
        EXPECT_EQ(ponte_cliente::tuneis_vivos(), 16);
        EXPECT_NE(log().find("túneis demais"), std::string::npos);
    }
    // A third match nobody opens the port for: the deadline is only logged.
    fechar_runners();
    ASSERT_TRUE(espera_recebidas("no_jogo", 4, 8000));
    mandar(Json{{"t", "abrir_como_anfitriao"}, {"partida", 9}, {"sala", "s1"}, {"jogo", jogo_ordem}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return log().find("o RetroArch do anfitrião não abriu a porta a tempo") !=
                                             std::string::npos; },
                                20000));
    // Still only match 8's message: giving up at the deadline writes a log line and does not
    // report the host as ready.
    EXPECT_EQ(recebidas("anfitriao_pronto").size(), 1u);
}

TEST_F(ControladorOnlinePorta, PortAlreadyOpenReportsReadyAtOnce) {
    jogo_nes(true);
    conectar();
    ::setenv("TAVIX_TESTE_DORMIR", "30", 1);
    Escuta escuta;
    // The match id is a text here and not a number, and must serve just as well.
    mandar(Json{{"t", "abrir_como_anfitriao"}, {"partida", "p1"}, {"jogo", {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}}}});
    ASSERT_TRUE(espera_recebidas("anfitriao_pronto", 1));
    // Without a type this returns the messages of all types in the order the service received
    // them, which the comparison below needs.
    const auto todas = recebidas();
    // no_jogo true comes before anfitriao_pronto.
    std::vector<std::string> tipos;
    for (const auto& m : todas) tipos.push_back(m.value("t", ""));
    const auto a = std::find(tipos.begin(), tipos.end(), "no_jogo");
    const auto b = std::find(tipos.begin(), tipos.end(), "anfitriao_pronto");
    // Both iterators point to first occurrences, and a missing `no_jogo` would give the end and
    // fail. Even with the port open from the start, the host is reported as in the game before it
    // is reported as ready.
    EXPECT_LT(a, b);
}

}  // namespace
}  // namespace tavix::ui
