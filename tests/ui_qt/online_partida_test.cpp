// A whole online match, end to end: the room service stand-in runs the room and its match,
// two player processes (tavix_teste_jogador, one ControleOnline each, with installs and HOMEs
// of their own) take the orders, the real runner starts Debian's RetroArch with nestopia for
// each, the guest reaches the host through the relay and the host's tunnel, and the votes
// decide the match. RetroArch reaches for the internet as it starts, so the test runs in a
// network namespace of its own with only loopback up: the outer run re-executes this binary
// under `unshare -n` and checks how it ended.
// ctest: sozinho
// main: _Exit
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/online.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rede_isolada.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_x.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using teste::escrever_arquivo;
using teste::ler_arquivo;

// Environment variable that marks the inner run. Its name goes to rodar_em_rede_isolada, and the
// match test skips when getenv does not find it, so running the binary directly starts no
// RetroArch outside the namespace.
const char* const MARCA = "TAVIX_TESTE_PARTIDA_NO_NAMESPACE";
const fs::path PASTA_NUCLEOS = "/usr/lib/x86_64-linux-gnu/libretro";
const fs::path NUCLEO = PASTA_NUCLEOS / "nestopia_libretro.so";
const fs::path INFO_NUCLEO = "/usr/share/libretro/info/nestopia_libretro.info";
const char* const ARQUIVO = "Vermelho (Teste).nes";
// The expected tunnel greeting further down spells this number out as a literal 7, so the two
// change together.
constexpr int PARTIDA = 7;

// A missing file reads as empty text, which lets the polling lambdas search a log before the
// process that writes it has created it.
std::string ler_se_existe(const fs::path& p) { return fs::exists(p) ? ler_arquivo(p) : std::string(); }

// One player: its install, its HOME (RetroArch logging everything to a file) and its driver.
struct Jogador {
    Jogador(std::string a, std::string t, std::int64_t l) : apelido(std::move(a)), token(std::move(t)), lic(l) {}
    std::string apelido;
    std::string token;
    std::int64_t lic;
    fs::path raiz, home;
    std::unique_ptr<QProcess> processo;
    // Output not yet split into lines. Between calls of ler() it holds at most the start of an
    // unfinished line.
    std::string saida;
    std::vector<Json> eventos;

    // Must agree with log_dir in the retroarch.cfg that preparar writes.
    fs::path log_retroarch() const { return home / "logs" / "retroarch.log"; }
    fs::path log_tavix() const { return raiz / "data" / "tavix.log"; }

    // Takes what the player has printed so far and keeps the complete lines that start with "@@ "
    // as events. If the pipe delivers one whole line and then `@@ {"ev`, one event is stored and
    // the fragment stays in saida until a later call brings its line break.
    void ler() {
        saida += processo->readAllStandardOutput().toStdString();
        for (auto fim = saida.find('\n'); fim != std::string::npos; fim = saida.find('\n')) {
            const std::string linha = saida.substr(0, fim);
            saida.erase(0, fim + 1);
            if (linha.rfind("@@ ", 0) == 0) eventos.push_back(Json::parse(linha.substr(3), nullptr, false));
        }
    }
    // Partial match: each key in parcial must be present with an equal value, and other keys of
    // the event are ignored. {"evento": "estado"} alone would match an event that also carries
    // "estado": "conectado".
    bool tem(const Json& parcial) {
        ler();
        for (const auto& e : eventos) {
            bool ok = e.is_object();
            for (auto it = parcial.begin(); ok && it != parcial.end(); ++it)
                ok = e.contains(it.key()) && e[it.key()] == it.value();
            if (ok) return true;
        }
        return false;
    }
    // Copies in order of arrival, so index 0 is the first such event. Callers check for an empty
    // result before indexing.
    std::vector<Json> todos(const std::string& evento) {
        ler();
        std::vector<Json> r;
        for (const auto& e : eventos)
            if (e.is_object() && e.value("evento", "") == evento) r.push_back(e);
        return r;
    }
    // One JSON document per line. dump() escapes line breaks inside strings, so the added one can
    // only mean the end of the message. QProcess buffers writes, and the wait pushes them out
    // without relying on the event loop.
    void escrever(const Json& m) {
        const std::string l = m.dump() + "\n";
        processo->write(l.data(), static_cast<qint64>(l.size()));
        processo->waitForBytesWritten(5000);
    }
    // Needs a started process. Reading stderr drains it, so a second report shows only what was
    // printed there since the first, while events and both logs are repeated in full.
    std::string relato() {
        ler();
        std::string r = "--- " + apelido + " events:\n";
        for (const auto& e : eventos) r += e.dump() + "\n";
        r += "--- tavix.log:\n" + ler_se_existe(log_tavix()) + "--- retroarch.log:\n" +
             ler_se_existe(log_retroarch()) + "--- stderr:\n" + processo->readAllStandardError().toStdString();
        return r;
    }
};

// Must run before iniciar, which passes raiz and home to the process. The folder names come from
// apelido, so two players need different nicknames to stay apart.
void preparar(Jogador& j, const fs::path& base, const fs::path& pasta_info) {
    j.raiz = base / (j.apelido + "-raiz");
    j.home = base / (j.apelido + "-home");
    fs::create_directories(j.raiz / "emulationstation");
    fs::create_directories(j.raiz / "data");
    fs::create_directories(j.home / "logs");
    // The null audio driver avoids needing a sound device. Logging to a file without a timestamp
    // gives the fixed name retroarch.log, which log_retroarch() looks for and the netplay checks
    // read. The info folder is a parameter because the test supplies an edited core description.
    escrever_arquivo(j.home / ".config" / "retroarch" / "retroarch.cfg",
                     "audio_driver = \"null\"\n"
                     "config_save_on_exit = \"false\"\n"
                     "libretro_directory = \"" + PASTA_NUCLEOS.string() + "\"\n"
                     "libretro_info_path = \"" + pasta_info.string() + "\"\n"
                     "netplay_nat_traversal = \"false\"\n"
                     "log_verbosity = \"true\"\n"
                     "log_to_file = \"true\"\n"
                     "log_to_file_timestamp = \"false\"\n"
                     "log_dir = \"" + (j.home / "logs").string() + "\"\n");
}

// The environment is built from nothing, so no variable of the test run leaks into the player.
// start() does not wait for the program to be up; the test waits for the "conectado" event
// instead.
void iniciar(Jogador& j, const std::string& display, const std::string& url) {
    QProcessEnvironment amb;
    amb.insert("TAVIX_RAIZ", QString::fromStdString(j.raiz.string()));
    amb.insert("HOME", QString::fromStdString(j.home.string()));
    amb.insert("DISPLAY", QString::fromStdString(display));
    amb.insert("PATH", "/usr/bin:/bin");
    amb.insert("LC_ALL", "C.UTF-8");
    amb.insert("TZ", "UTC");
    amb.insert(online::VARIAVEL_URL, QString::fromStdString(url));
    j.processo = std::make_unique<QProcess>();
    j.processo->setProcessEnvironment(amb);
    j.processo->start(TAVIX_JOGADOR_EXE, {QString::fromStdString(j.token)});
}

// The RetroArch processes started with this HOME.
std::vector<pid_t> retroarch_de(const fs::path& home) {
    std::vector<pid_t> r;
    // Compared with whole environment entries, so a HOME that merely begins with the same path
    // does not count.
    const std::string marca = std::string("HOME=") + home.string();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string nome = e.path().filename().string();
        if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may exit during the scan or belong to another user. Its exe link then cannot
        // be read, and the error code turns that into a skip instead of an exception.
        std::error_code ec;
        const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
        if (ec || exe.filename() != "retroarch") continue;
        const std::string amb = ler_se_existe(e.path() / "environ");
        // environ separates entries with NUL bytes. For "A=1\0HOME=/h\0" the loop compares
        // positions 0 to 3, then moves i to 4 and compares up to 11. The step must set i before
        // searching for the next NUL, since the search starts from it.
        std::size_t i = 0;
        for (auto fim = amb.find('\0'); fim != std::string::npos; i = fim + 1, fim = amb.find('\0', i)) {
            if (amb.compare(i, fim - i, marca) == 0) {
                r.push_back(static_cast<pid_t>(std::stol(nome)));
                break;
            }
        }
    }
    return r;
}

}  // namespace

// As a gtest filter, "PartidaOnline.*" needs the dot right after the suite name, so it does not
// select PartidaOnlineNamespace and the inner run cannot start another one.
TEST(PartidaOnlineNamespace, RunsInALoopbackOnlyNetworkNamespace) {
    teste::rodar_em_rede_isolada(MARCA, "PartidaOnline.*", 1, std::chrono::seconds(110));
}

// The phases depend on each other: connect, refused start, accepted start, netplay, guest leaves,
// host leaves, votes. Each waits for evidence in service events, player events or logs before the
// next begins. ASSERT guards what later lines index or rely on.
TEST(PartidaOnline, HostAndGuestPlayThroughTheRelayAndTheVotesDecide) {
    if (!::getenv(MARCA)) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(fs::exists("/usr/bin/retroarch") && fs::exists(NUCLEO) && fs::exists(INFO_NUCLEO))
        << "RetroArch and the nestopia core must be installed";

    teste::PastaTemporaria base("tavix-partida");
    // Netplay needs a core that declares deterministic save states.
    std::string info = ler_arquivo(INFO_NUCLEO);
    // Replaces the text from this key to the end of its line in a copy under the temporary folder;
    // the installed file stays untouched. The assertion matters because replace() throws when
    // given npos as its position.
    const auto i = info.find("savestate_features");
    ASSERT_NE(i, std::string::npos);
    info.replace(i, info.find('\n', i) - i, "savestate_features = \"deterministic\"");
    escrever_arquivo(base.caminho() / "info" / INFO_NUCLEO.filename(), info);

    // The token ties a process to its seat in the room, and lic is the number the votes name as
    // winner.
    Jogador anfitriao{"anfitriao", "passe-anfitriao", 10};
    Jogador convidado{"convidado", "passe-convidado", 20};
    preparar(anfitriao, base.caminho(), base.caminho() / "info");
    preparar(convidado, base.caminho(), base.caminho() / "info");

    teste::ServicoSalas srv;
    Json jogadores = Json::array();
    for (const Jogador* j : {&anfitriao, &convidado})
        jogadores.push_back({{"token", j->token}, {"lic", j->lic}, {"apelido", j->apelido}});
    ASSERT_TRUE(srv.comando({{"cmd", "mesa"},
                             {"sala", "sala42"},
                             {"partida", PARTIDA},
                             {"jogo", {{"sistema", "nes"}, {"arquivo", ARQUIVO}, {"nome", "Vermelho"}}},
                             {"core", "nestopia"},
                             {"jogadores", jogadores}}));

    // The messages the service received from one player's connection.
    auto conexao_de = [&](const Jogador& j) -> std::optional<int> {
        // A connection is recognised by the "ola" message that carried the player's token. Until
        // that arrives the result is nullopt and recebidas returns an empty list, which is why
        // both can be polled. The first match is the one used.
        for (const auto& e : srv.eventos("mensagem")) {
            const Json m = Json::parse(e.value("texto", ""), nullptr, false);
            if (m.is_object() && m.value("t", "") == "ola" && m.value("token", "") == j.token)
                return e["n"].get<int>();
        }
        return std::nullopt;
    };
    // Pairs each message of type t with the time the service recorded for it. The outer event's
    // "t" is that time, whereas the "t" inside the message text is its type.
    auto recebidas = [&](const Jogador& j, const std::string& t) {
        std::vector<std::pair<Json, double>> r;
        const auto n = conexao_de(j);
        if (!n) return r;
        for (const auto& e : srv.eventos("mensagem")) {
            if (e["n"] != *n) continue;
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            const Json m = Json::parse(e.value("texto", ""), nullptr, false);
            if (m.is_object() && m.value("t", "") == t) r.push_back({m, e["t"].get<double>()});
        }
        return r;
    };

    teste::TelaPropria tela("640x480x24");
    iniciar(anfitriao, tela.display(), srv.url("/online/ws"));
    iniciar(convidado, tela.display(), srv.url("/online/ws"));
    // A lambda because gtest evaluates the streamed text only when a check fails, so stderr is not
    // drained by checks that pass.
    const auto relatos = [&] { return anfitriao.relato() + convidado.relato(); };
    for (Jogador* j : {&anfitriao, &convidado}) {
        // qWaitFor keeps the Qt event loop running between polls, so QProcess can go on collecting
        // the player's output.
        ASSERT_TRUE(QTest::qWaitFor([&] { return j->tem({{"evento", "estado"}, {"estado", "conectado"}}); }, 20000))
            << relatos();
    }

    // The start rule: the owner cannot start before the guest is ready.
    anfitriao.escrever({{"t", "iniciar"}});
    const auto recusa = srv.esperar_evento("partida_recusada", 10s);
    ASSERT_TRUE(recusa) << relatos();
    EXPECT_EQ((*recusa)["codigo"], "nem_todos_prontos");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return anfitriao.tem({{"evento", "aviso"}, {"nivel", "erro"}, {"texto", "Ainda tem jogador que não marcou Pronto."}}); },
        5000))
        << relatos();

    // The guest marks ready, then the owner starts: the start rule lets it through.
    convidado.escrever({{"t", "pronto"}, {"valor", true}});
    // The two orders travel on different connections, so nothing else orders them: a start that
    // overtook "pronto" would be refused again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recebidas(convidado, "pronto").empty(); }, 5000)) << relatos();
    // The wait above proves only that the message was received. This pause leaves time for it to
    // take effect.
    QTest::qWait(200);
    anfitriao.escrever({{"t", "iniciar"}});
    ASSERT_TRUE(srv.esperar_evento("partida_iniciada", 10s)) << relatos();

    // The host's RetroArch opens its port; the host reports ready once, after that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recebidas(anfitriao, "anfitriao_pronto").empty(); }, 40000))
        << relatos();
    EXPECT_TRUE(online::porta_escutando()) << relatos();
    // Service time of the first report, compared below with the time of the guest's order.
    const double pronto_em = recebidas(anfitriao, "anfitriao_pronto")[0].second;

    // The guest connects to the relay; the host's tunnel joins it to the host's RetroArch.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ler_se_existe(anfitriao.log_retroarch()).find("Got connection from: \"convidado\"") !=
                     std::string::npos; },
        30000))
        << relatos();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ler_se_existe(convidado.log_retroarch()).find("Connected to: \"anfitriao\"") !=
                     std::string::npos; },
        10000))
        << relatos();
    EXPECT_NE(ler_se_existe(anfitriao.log_tavix()).find("ponte: túnel sala42… aberto"), std::string::npos)
        << relatos();
    const auto tunel = srv.esperar_evento("tunel", 1s);
    ASSERT_TRUE(tunel) << relatos();
    // The greeting contains the room and the match number, sala42 and 7.
    EXPECT_EQ((*tunel)["saudacao"], "TAVIX1 sala42-7-1\n");
    for (const Jogador* j : {&anfitriao, &convidado}) {
        const auto no_jogo = recebidas(*j, "no_jogo");
        ASSERT_FALSE(no_jogo.empty()) << relatos();
        EXPECT_EQ(no_jogo[0].first["valor"], true) << relatos();
    }
    EXPECT_EQ(recebidas(anfitriao, "anfitriao_pronto").size(), 1u);
    // The service sent the guest its order only after the ready message.
    const auto conectar = srv.esperar_evento("conectar_enviado", 1s);
    ASSERT_TRUE(conectar);
    EXPECT_GE((*conectar)["t"].get<double>(), pronto_em);

    // The guest's RetroArch closes: its tunnel ends, and its player votes.
    const auto guest = retroarch_de(convidado.home);
    ASSERT_EQ(guest.size(), 1u) << relatos();
    ASSERT_EQ(::kill(guest[0], SIGTERM), 0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return ler_se_existe(anfitriao.log_tavix()).find("ponte: túnel sala42… fechado") != std::string::npos; },
        20000))
        << relatos();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !convidado.todos("resultado").empty(); }, 20000)) << relatos();
    const Json registro = convidado.todos("resultado")[0]["partida"];
    EXPECT_EQ(registro["id"], PARTIDA);
    EXPECT_EQ(registro["papel"], "client");
    EXPECT_EQ(registro["sala"], "sala42");
    EXPECT_EQ(registro["jogadores"].size(), 2u) << registro.dump();
    // Waits for at least two reports, then requires exactly two: true on entering the game and
    // false on leaving it. A repeated report fails the size check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recebidas(convidado, "no_jogo").size() >= 2; }, 5000)) << relatos();
    const auto no_jogo = recebidas(convidado, "no_jogo");
    ASSERT_EQ(no_jogo.size(), 2u) << relatos();
    EXPECT_EQ(no_jogo[1].first["valor"], false);

    // The host's game closes too; both vote for the host and the match is confirmed.
    for (pid_t p : retroarch_de(anfitriao.home)) ::kill(p, SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !anfitriao.todos("resultado").empty(); }, 20000)) << relatos();
    EXPECT_EQ(anfitriao.todos("resultado")[0]["partida"]["papel"], "host");
    // Both votes name the host's lic, 10, and the agreement gives "confirmada".
    for (Jogador* j : {&anfitriao, &convidado})
        j->escrever({{"t", "resultado"}, {"partida", PARTIDA}, {"vencedor", anfitriao.lic}});
    const auto decidida = srv.esperar_evento("partida_decidida", 10s);
    ASSERT_TRUE(decidida) << relatos();
    EXPECT_EQ((*decidida)["status"], "confirmada");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return anfitriao.tem({{"evento", "aviso"}, {"nivel", "ok"}, {"texto", "Vitória confirmada! Ela já conta no ranking."}}) &&
                   convidado.tem({{"evento", "aviso"}, {"nivel", "ok"}, {"texto", "Resultado confirmado. Na próxima você pega ele!"}});
        },
        5000))
        << relatos();
    // Can be checked this late because eventos keeps the notices from the start of the match.
    EXPECT_TRUE(anfitriao.tem({{"evento", "aviso"}, {"nivel", "info"}, {"texto", "Partida começando! Esperando o anfitrião abrir o jogo…"}}));

    // Any game still running is killed first. Closing stdin then gives the player an end of input
    // and ten seconds to exit before it is killed too.
    for (Jogador* j : {&anfitriao, &convidado}) {
        for (pid_t p : retroarch_de(j->home)) ::kill(p, SIGKILL);
        j->processo->closeWriteChannel();
        if (!j->processo->waitForFinished(10000)) {
            j->processo->kill();
            j->processo->waitForFinished(5000);
        }
    }
}

}  // namespace tavix
