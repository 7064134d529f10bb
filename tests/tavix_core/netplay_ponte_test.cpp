// Netplay between two real RetroArch processes (Debian's, with its nestopia core) through the
// tunnel bridge: the guest connects to the room service stand-in's relay, the host's side of
// the tunnel reaches the host RetroArch on loopback. RetroArch reaches for the internet as it
// starts, so the test runs in a network namespace of its own with only loopback up: the
// outer run re-executes this binary under `unshare -n` and checks how it ended.
// ctest: sozinho
// main: _Exit
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/ponte_cliente.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rede_isolada.hpp"
#include "tests/support/rom_nes.hpp"
#include "tests/support/servico_salas.hpp"
#include "tests/support/servidor_x.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace lx = tavix::plataforma::linux;
using namespace std::chrono_literals;

namespace {

// Links the two runs: the outer test passes this name to the isolated re-execution, and the
// netplay test skips itself unless a variable with this name is in its environment.
const char* const MARCA = "TAVIX_TESTE_NETPLAY_NO_NAMESPACE";
const fs::path PASTA_NUCLEOS = "/usr/lib/x86_64-linux-gnu/libretro";
const fs::path NUCLEO = PASTA_NUCLEOS / "nestopia_libretro.so";
// Only read: the test patches a copy in its temporary folder, so the installed core description
// stays as it is.
const fs::path INFO_NUCLEO = "/usr/share/libretro/info/nestopia_libretro.info";

// Lets the kernel pick a loopback port, reads the number back and closes the socket so that
// RetroArch can bind it. The port is not reserved after the return, so it should be used soon.
int porta_livre() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The zeroed struct leaves sin_port at 0, which is what asks bind for any free port.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A log is missing until its process first writes it; returning an empty string lets the polling
// below treat that as "not yet".
std::string ler_se_existe(const fs::path& p) { return fs::exists(p) ? teste::ler_arquivo(p) : std::string(); }

// Rereads the whole file every 50 ms, so text written before the call counts too. With a limit of
// zero it returns false without reading once.
bool esperar_texto(const fs::path& arquivo, const std::string& trecho, std::chrono::milliseconds limite) {
    for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;) {
        if (ler_se_existe(arquivo).find(trecho) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// One player: a HOME of its own whose retroarch.cfg logs everything to a file.
struct Jogador {
    fs::path home;
    std::string apelido;
    // Must agree with log_dir in preparar; the fixed file name depends on log_to_file_timestamp
    // being off there.
    fs::path log() const { return home / "logs" / "retroarch.log"; }
};

// The nickname doubles as folder name, so two players under the same base need different ones or
// they would share a configuration and a log.
Jogador preparar(const fs::path& base, const std::string& apelido, const fs::path& pasta_info) {
    Jogador j{base / apelido, apelido};
    fs::create_directories(j.home / "logs");
    teste::escrever_arquivo(j.home / ".config" / "retroarch" / "retroarch.cfg",
                            "audio_driver = \"null\"\n"
                            "config_save_on_exit = \"false\"\n"
                            "libretro_directory = \"" + PASTA_NUCLEOS.string() + "\"\n"
                            "libretro_info_path = \"" + pasta_info.string() + "\"\n"
                            "netplay_nat_traversal = \"false\"\n"
                            "netplay_nickname = \"" + apelido + "\"\n"
                            "log_verbosity = \"true\"\n"
                            "log_to_file = \"true\"\n"
                            "log_to_file_timestamp = \"false\"\n"
                            "log_dir = \"" + (j.home / "logs").string() + "\"\n");
    return j;
}

std::unique_ptr<lx::Processo> iniciar(const Jogador& j, const std::string& display, std::vector<std::string> args) {
    lx::OpcoesProcesso op;
    op.argv = {"/usr/bin/retroarch", "-L", NUCLEO.string()};
    op.argv.insert(op.argv.end(), args.begin(), args.end());
    op.argv.push_back("--nick=" + j.apelido);
    // HOME is what makes each process find its own retroarch.cfg, keeping the players apart
    // although they run the same binary.
    op.ambiente = paths::Ambiente{{"HOME", j.home.string()},
                                  {"DISPLAY", display},
                                  {"PATH", "/usr/bin:/bin"},
                                  {"LC_ALL", "C.UTF-8"}};
    return std::make_unique<lx::Processo>(op);
}

// The relay listens on loopback, which a tunnel accepts from a room service on loopback.
class NetplayPonte : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ::setenv(online::VARIAVEL_URL, "ws://127.0.0.1:9/online/ws", 1);
    }
};

}  // namespace

TEST(NetplayPonteNamespace, RunsInALoopbackOnlyNetworkNamespace) {
    // The dot in the filter matters: "NetplayPonte.*" matches the fixture's test but not
    // NetplayPonteNamespace, so the inner run does not launch itself again.
    teste::rodar_em_rede_isolada(MARCA, "NetplayPonte.*", 1, std::chrono::seconds(100));
}

TEST_F(NetplayPonte, TwoRetroArchesPlayThroughTheTunnel) {
    if (!::getenv(MARCA)) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(fs::exists("/usr/bin/retroarch") && fs::exists(NUCLEO) && fs::exists(INFO_NUCLEO))
        << "RetroArch and the nestopia core must be installed";

    teste::PastaTemporaria base("tavix-netplay");
    const fs::path rom = base.caminho() / "jogos" / "vermelho.nes";
    teste::escrever_arquivo(rom, teste::rom_vermelha());
    // Netplay needs a core that declares deterministic save states.
    std::string info = teste::ler_arquivo(INFO_NUCLEO);
    // Replaces from the key up to, but not including, its newline: with the key at 400 and the
    // newline at 440, 40 characters go. On a last line without a newline the count becomes huge
    // and replace stops at the end of the string.
    const auto i = info.find("savestate_features");
    ASSERT_NE(i, std::string::npos);
    info.replace(i, info.find('\n', i) - i, "savestate_features = \"deterministic\"");
    // The file name is kept because RetroArch pairs a core with its info file by base name.
    teste::escrever_arquivo(base.caminho() / "info" / INFO_NUCLEO.filename(), info);

    const Jogador anfitriao = preparar(base.caminho(), "anfitriao", base.caminho() / "info");
    const Jogador convidado = preparar(base.caminho(), "convidado", base.caminho() / "info");

    teste::ServicoSalas srv;
    // The relay comes first because its event supplies both ports used below: porta_convidado for
    // the guest and porta_tunel for the tunnel.
    ASSERT_TRUE(srv.comando({{"cmd", "relay"}}));
    const auto relay = srv.esperar_evento("relay");
    ASSERT_TRUE(relay);

    teste::TelaPropria tela("640x480x24");
    // Only the host and the local end of the tunnel get this port; the guest is never given it.
    const int porta = porta_livre();
    auto host = iniciar(anfitriao, tela.display(), {rom.string(), "--host", "--port=" + std::to_string(porta)});
    // The host has to be in its session before the tunnel is opened towards its port.
    ASSERT_TRUE(esperar_texto(anfitriao.log(), "You have joined as player 1", 20s))
        << "the host never started netplay:\n" << ler_se_existe(anfitriao.log());

    // Connects to the relay's port, not the host's. Both are on loopback, so a direct connection
    // would also satisfy the log checks below without crossing the bridge.
    auto guest = iniciar(convidado, tela.display(),
                         {rom.string(), "--connect=127.0.0.1",
                          "--port=" + std::to_string((*relay)["porta_convidado"].get<int>())});
    ASSERT_TRUE(srv.esperar_evento("convidado", 20s)) << "the guest never reached the relay:\n"
                                                      << ler_se_existe(convidado.log());
    ASSERT_TRUE(ponte_cliente::abrir_tunel("127.0.0.1", (*relay)["porta_tunel"].get<int>(), "sala42-netplay", porta));
    const auto tunel = srv.esperar_evento("tunel", 10s);
    ASSERT_TRUE(tunel);
    // The tunnel introduces itself with one line: the prefix, a space, the full room identifier
    // passed to abrir_tunel and a newline.
    EXPECT_EQ((*tunel)["saudacao"], "TAVIX1 sala42-netplay\n");

    // Each side must log the other's nickname, which shows that the handshake crossed the bridge
    // in both directions.
    EXPECT_TRUE(esperar_texto(anfitriao.log(), "Got connection from: \"convidado\"", 20s))
        << ler_se_existe(anfitriao.log());
    EXPECT_TRUE(esperar_texto(convidado.log(), "Connected to: \"anfitriao\"", 20s)) << ler_se_existe(convidado.log());
    // An empty result means the process is still running, so the host has survived the connection.
    EXPECT_FALSE(host->verificar().has_value()) << "the host RetroArch closed on its own";

    // The guest goes away: the host sees it leave and the tunnel closes.
    guest->matar();
    // The host is still alive here, so the tunnel closing below follows from the guest's departure
    // and not from the host's exit.
    EXPECT_TRUE(esperar_texto(anfitriao.log(), "\"convidado\" has disconnected", 20s))
        << ler_se_existe(anfitriao.log());
    // The log shortens the identifier: "sala42-netplay" appears as its first six characters and an
    // ellipsis, so searching for the full one would time out.
    EXPECT_TRUE(esperar_texto(paths::LOG_FILE, "ponte: túnel sala42… fechado", 10s)) << ler_se_existe(paths::LOG_FILE);
    host->encerrar(5s);
}
