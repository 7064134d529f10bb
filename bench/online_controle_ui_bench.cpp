// The online controller against the room service's stand-in (a WebSocket peer in its own
// process that answers `ola` with `bem_vindo` at once), the token step answering at once:
//
//   online_controle_ui_bench [starts=30] [matches=10]
//
// - start: from `iniciar` to the state `conectado` (a fresh controller each time);
//   goal: under 150 ms.
// - host ready: a host match order runs a stand-in runner; the bench then opens RetroArch's
//   port 55435 and measures until the stand-in received `anfitriao_pronto` (both clocks are
//   the monotonic clock); goal: the 1 s poll plus 50 ms at most. Port 55435 must be free:
//   the .sh runs this in a network namespace of its own when it can.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/online.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/tela_jogos.hpp"

using namespace tavix;
using Json = nlohmann::ordered_json;
using Relogio = std::chrono::steady_clock;

namespace {

double segundos_monotonicos() {
    return std::chrono::duration<double>(Relogio::now().time_since_epoch()).count();
}

int escutar_55435() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int um = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(online::PORTA_RETROARCH);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t contar(const teste::ServicoSalas& srv, const std::string& t) {
    std::size_t n = 0;
    for (const auto& e : srv.eventos("mensagem"))
        if (e.value("texto", "").find("\"t\":\"" + t + "\"") != std::string::npos) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const int partidas_inicio = bench::numero(argc > 1 ? argv[1] : nullptr, 30);
    const int partidas = bench::numero(argc > 2 ? argv[2] : nullptr, 10);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    bench::InstalacaoTemporaria instalacao;
    auto servico = std::make_unique<teste::ServicoSalas>();
    teste::ServicoSalas& srv = *servico;
    ::setenv(online::VARIAVEL_URL, srv.url("/online/ws").c_str(), 1);
    if (!srv.comando({{"cmd", "responder"},
                      {"a", "ola"},
                      {"com", {{"t", "bem_vindo"}, {"eu", {{"lic", 1}, {"apelido", "Bench"}}}}}}))
        return 2;
    ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "t"}}; });
    QWidget janela;

    std::vector<double> inicios;
    for (int i = 0; i < partidas_inicio; ++i) {
        ui::ControleOnline c(&janela, "v1");
        const auto t0 = Relogio::now();
        c.iniciar();
        if (!QTest::qWaitFor([&] { return c.conectado(); }, 5000)) {
            std::fprintf(stderr, "não conectou\n");
            return 2;
        }
        inicios.push_back(std::chrono::duration<double, std::milli>(Relogio::now() - t0).count());
    }
    std::printf("iniciar -> conectado (%d vezes): mediana %s ms, máximo %s ms (meta: < 150 ms)\n", partidas_inicio,
                bench::fixo(bench::mediana(inicios), 1).c_str(),
                bench::fixo(*std::max_element(inicios.begin(), inicios.end()), 1).c_str());

    // Host readiness: a stand-in runner that stays up, an installed NES game.
    const auto runner = ui::caminho_runner();
    std::filesystem::create_directories(runner.parent_path());
    {
        std::ofstream f(runner);
        f << "#!/bin/sh\nexec sleep 60\n";
    }
    std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
    db::replace_games("nes", {{"Jogo.nes", "Jogo", 10, false, "md5"}});
    const auto rom = paths::system_dir("nes") / "Jogo.nes";
    std::filesystem::create_directories(rom.parent_path());
    std::ofstream(rom) << "rom";
    db::set_game_installed("nes", "Jogo.nes", true, 3, rom.string());
    ui::definir_conecte_controle({});

    ui::ControleOnline c(&janela, "v1");
    c.iniciar();
    if (!QTest::qWaitFor([&] { return c.conectado(); }, 5000)) return 2;
    std::vector<double> prontos;
    for (int i = 0; i < partidas; ++i) {
        const std::size_t antes = contar(srv, "no_jogo");
        srv.comando({{"cmd", "enviar_json"},
                     {"json",
                      {{"t", "abrir_como_anfitriao"}, {"partida", i + 1}, {"jogo", {{"sistema", "nes"}, {"arquivo", "Jogo.nes"}}}}}});
        if (!QTest::qWaitFor([&] { return contar(srv, "no_jogo") > antes; }, 5000)) {
            std::fprintf(stderr, "o jogo não abriu\n");
            return 2;
        }
        // Open the port at a random point of the poll's second.
        QTest::qWait(137 * (i % 7) + 50);
        const std::size_t desde = srv.quantos();
        const int fd = escutar_55435();
        const double t0 = segundos_monotonicos();
        if (fd < 0) {
            std::fprintf(stderr, "a porta 55435 está ocupada\n");
            return 2;
        }
        std::optional<double> t1;
        (void)QTest::qWaitFor(
            [&] {
                const auto evs = srv.eventos();
                for (std::size_t k = desde; k < evs.size(); ++k)
                    if (evs[k].value("texto", "").find("anfitriao_pronto") != std::string::npos)
                        t1 = evs[k]["t"].get<double>();
                return t1.has_value();
            },
            5000);
        ::close(fd);
        if (!t1) {
            std::fprintf(stderr, "anfitriao_pronto não chegou\n");
            return 2;
        }
        prontos.push_back((*t1 - t0) * 1000.0);
    }
    std::printf("porta aberta -> anfitriao_pronto (%d partidas): mediana %s ms, máximo %s ms (meta: <= 1050 ms)\n",
                partidas, bench::fixo(bench::mediana(prontos), 1).c_str(),
                bench::fixo(*std::max_element(prontos.begin(), prontos.end()), 1).c_str());
    ui::ControleOnline::definir_obter_passe({});
    c.parar();
    servico.reset();
    std::fflush(stdout);
    std::_Exit(0);
}
