// A player for the end-to-end match test: one ControleOnline under a bare main window, in a
// process of its own with its own install (TAVIX_RAIZ) and HOME.
//
//   tavix_teste_jogador <token>
//
// At start it installs the test's NES game (file "Vermelho (Teste).nes") in its store, puts
// the real runner (TAVIX_RUNNER_EXE) where the play path looks for it, and starts the
// controller with a token step that answers <token>; the room service's address comes from
// TAVIX_ONLINE_URL. Each line written to its stdin is a message {"t": ..., fields...} handed
// to `enviar`; end of input quits. What the controller reports goes to stdout as lines
// "@@ " followed by a JSON object ("estado", "aviso", "resultado"), so they stand apart from
// whatever the runner and RetroArch print there.
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rom_nes.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/sistema_ui.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace tavix;

namespace {

const char* const ARQUIVO = "Vermelho (Teste).nes";

void relatar(Json evento) {
    const std::string linha = "@@ " + evento.dump() + "\n";
    std::fwrite(linha.data(), 1, linha.size(), stdout);
    std::fflush(stdout);
}

void instalar_jogo() {
    const std::string rom = teste::rom_vermelha();
    db::EntradaJogo e;
    e.file = ARQUIVO;
    e.name = "Vermelho";
    e.size = static_cast<std::int64_t>(rom.size());
    e.md5 = "md5-vermelho";
    db::replace_games("nes", {e});
    const fs::path p = paths::system_dir("nes") / ARQUIVO;
    teste::escrever_arquivo(p, rom);
    db::set_game_installed("nes", ARQUIVO, true, static_cast<std::int64_t>(rom.size()), p.string());
    std::error_code ec;
    fs::remove(ui::caminho_runner(), ec);
    fs::create_directories(ui::caminho_runner().parent_path());
    fs::create_symlink(TAVIX_RUNNER_EXE, ui::caminho_runner());
}

}  // namespace

int main(int argc, char** argv) {
    // Without a token argument the built-in token step runs (TAVIX_ONLINE_TOKEN, then the
    // bootstrap file).
    if (argc > 2) {
        std::fprintf(stderr, "uso: tavix_teste_jogador [token]\n");
        return 2;
    }
    const std::optional<std::string> token = argc == 2 ? std::optional<std::string>(argv[1]) : std::nullopt;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    core::inicializar();
    instalar_jogo();

    if (token) ui::ControleOnline::definir_obter_passe([t = *token] { return Json{{"ok", true}, {"token", t}}; });
    QMainWindow janela;
    ui::ControleOnline c(&janela, "teste");
    QObject::connect(&c, &ui::ControleOnline::mudou, [&c](const QString& topico) {
        if (topico == "estado") relatar(Json{{"evento", "estado"}, {"estado", c.estado}});
    });
    QObject::connect(&c, &ui::ControleOnline::notificar, [](const QString& nivel, const QString& texto) {
        relatar(Json{{"evento", "aviso"}, {"nivel", nivel.toStdString()}, {"texto", texto.toStdString()}});
    });
    QObject::connect(&c, &ui::ControleOnline::resultado,
                     [](const Json& partida) { relatar(Json{{"evento", "resultado"}, {"partida", partida}}); });

    std::string pendente;
    QSocketNotifier entrada(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&entrada, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            entrada.setEnabled(false);
            QApplication::quit();
            return;
        }
        pendente.append(buf, static_cast<std::size_t>(n));
        for (auto fim = pendente.find('\n'); fim != std::string::npos; fim = pendente.find('\n')) {
            const Json m = Json::parse(pendente.substr(0, fim), nullptr, false);
            pendente.erase(0, fim + 1);
            if (!m.is_object() || !m.contains("t") || !m["t"].is_string()) {
                relatar(Json{{"evento", "linha_invalida"}});
                continue;
            }
            Json campos = m;
            campos.erase("t");
            relatar(Json{{"evento", "enviado"}, {"t", m["t"]}, {"ok", c.enviar(m["t"].get<std::string>(), campos)}});
        }
    });
    QTimer::singleShot(0, &c, [&c] { c.iniciar(); });
    const int r = QApplication::exec();
    c.parar();
    return r;
}
