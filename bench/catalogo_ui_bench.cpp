// The catalogue page at 1180 x 740 on a real window (run it under Xvfb), with the members'
// service and its covers on a loopback server in a process of its own and an own catalogue of
// 30,000 games with their gamelists and art. The page's construction with the window; its
// first show and entry (the GUI thread's part). Times, from that entry: the first painted cards and
// the last cover of the first page; the next page appended by scrolling, to its painted cards;
// the frame time while scrolling over 210 cards (cold and warm). Then the 3000 ms refresh with
// 40 own cards in view on a console of 20,000 games: GUI-thread time per tick, with the
// gamelists unchanged and right after one is rewritten.
//
//   catalogo_ui_bench [own games=30000]
#include <signal.h>
#include <time.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/vigia.hpp"
#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"
#include "ui_qt/catalogo_cartoes.hpp"
#include "ui_qt/tela_catalogo.hpp"
#include "ui_qt/tela_jogos_tavix.hpp"
#include "ui_qt/theme/fontes.hpp"
#include "ui_qt/theme/theme.hpp"

namespace fs = std::filesystem;
using namespace tavix;
using nlohmann::json;

namespace {

double ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// CPU time of the calling (GUI) thread, ms.
double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Resumo {
    double mediana = 0, p95 = 0, maximo = 0;
};
Resumo resumir(std::vector<double> v) {
    Resumo r;
    if (v.empty()) return r;
    std::sort(v.begin(), v.end());
    r.mediana = v[v.size() / 2];
    r.p95 = v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.95))];
    r.maximo = v.back();
    return r;
}

// The members' service in a child process: 30 pages of 42 games, each with its own cover
// address (JPEG 600 x 800). Writes its base address to `fd` and serves until killed.
[[noreturn]] void servico(int fd) {
    teste::ServidorHttp srv;
    QImage img(600, 800, QImage::Format_RGB32);
    img.fill(QColor(40, 90, 160));
    QByteArray jpeg;
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "JPG", 85);
    const std::string corpo(jpeg.constData(), static_cast<std::size_t>(jpeg.size()));
    for (int i = 0; i < 30 * 42; ++i) srv.rota("/capa/" + std::to_string(i) + ".jpg", teste::Rota{.corpo = corpo});
    srv.rota("/membros/jogos/categorias", teste::json({{"categories", json::array()}}));
    const std::string base = srv.base();
    srv.rota("/membros/jogos", teste::Gerador([base](const teste::PedidoRecebido& p) {
                 const int n = std::max(1, std::stoi(p.parametro("page").value_or("1")));
                 json jogos = json::array();
                 for (int i = 0; i < 42; ++i) {
                     const int id = (n - 1) * 42 + i;
                     jogos.push_back({{"id", id},
                                      {"name", "Membro " + std::to_string(100000 + id)},
                                      {"category", "PlayStation 2"},
                                      {"size_label", "4,2 GB"},
                                      {"cover_url", base + "/capa/" + std::to_string(id % (30 * 42)) + ".jpg"},
                                      {"links", json::array({{{"url", base + "/x.iso"}}})}});
                 }
                 return teste::json({{"games", jogos}, {"page", n}, {"pages", 30}, {"total", 30 * 42}});
             }));
    const std::string linha = base + "\n";
    if (::write(fd, linha.data(), linha.size()) < 0) std::_Exit(1);
    ::close(fd);
    for (;;) ::pause();
}

void montar_console(const std::string& sistema, int jogos, int primeiro, const fs::path& arte) {
    std::vector<db::EntradaJogo> entradas;
    std::string gl = "<?xml version=\"1.0\"?>\n<gameList>\n";
    const fs::path pasta = paths::system_dir(sistema);
    fs::create_directories(pasta / "images");
    for (int i = 0; i < jogos; ++i) {
        const std::string n = std::to_string(primeiro + i);
        const std::string file = "Jogo " + n + ".zip";
        db::EntradaJogo e;
        e.file = file;
        e.name = "Aventura " + n;
        e.size = 1000000 + i;
        entradas.push_back(e);
        const std::string capa = "images/" + n + ".png";
        fs::create_symlink(arte, pasta / capa);
        gl += "<game><path>./" + fakeroms::fake_rom_name(sistema, file) + "</path><name>Aventura " + n +
              "</name><image>./" + capa + "</image></game>\n";
    }
    gl += "</gameList>\n";
    db::replace_games(sistema, entradas);
    std::ofstream(pasta / "gamelist.xml", std::ios::binary) << gl;
}

// CPU time of the whole process (every thread), ms.
double cpu_processo_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Waits until every card of the grid from `de` on has painted (covers asked) and returns ms.
bool esperar(const std::function<bool()>& f, int limite_ms = 30000) { return QTest::qWaitFor(f, limite_ms); }

std::vector<double> rolar(QScrollArea* area, int passos, bench::Vigia& vigia, double& pior) {
    std::vector<double> t;
    QScrollBar* barra = area->verticalScrollBar();
    for (int i = 0; i < passos && barra->value() < barra->maximum(); ++i) {
        QElapsedTimer r;
        vigia.inicio();
        r.start();
        barra->setValue(barra->value() + 120);
        area->viewport()->repaint();
        t.push_back(ms(r));
        pior = std::max(pior, vigia.fim());
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int proprios = argc > 1 ? std::max(40, std::atoi(argv[1])) : 30000;
    int canal[2];
    if (::pipe(canal) != 0) return 1;
    const pid_t filho = ::fork();
    if (filho == 0) {
        ::close(canal[0]);
        int argc_f = 1;
        char nome[] = "servico";
        char* argv_f[] = {nome, nullptr};
        QCoreApplication app(argc_f, argv_f);  // QImage's JPEG writer
        servico(canal[1]);
    }
    ::close(canal[1]);
    std::string base;
    char c;
    while (::read(canal[0], &c, 1) == 1 && c != '\n') base += c;
    ::close(canal[0]);

    QApplication app(argc, argv);
    teste::PastaTemporaria raiz("tavix-catalogo-bench");
    fs::create_directories(raiz.caminho() / "emulationstation");
    fs::create_directories(raiz.caminho() / "data");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    core::inicializar();
    paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    ui::theme::aplicar(app);
    db::set_setting(catalogo_membros::CHAVE_SERVICO, base);
    db::set_setting(catalogo_membros::CHAVE_EMAIL, "bench@exemplo.com");

    const fs::path arte = raiz.caminho() / "arte.png";
    QImage img(400, 560, QImage::Format_RGB32);
    img.fill(QColor(160, 60, 60));
    img.save(QString::fromStdString(arte.string()));
    montar_console("snes", proprios - std::min(proprios, 20000), 0, arte);
    montar_console("ps2", std::min(proprios, 20000), 100000, arte);

    QWidget janela;
    janela.resize(1180, 740);
    // Made with the window, hidden like a page not yet current; shown and entered when measured.
    QElapsedTimer feitura;
    feitura.start();
    auto* tela = new ui::TelaCatalogo;
    const double construcao = ms(feitura);
    tela->setParent(&janela);
    tela->resize(1180, 740);
    tela->hide();
    janela.show();
    if (!QTest::qWaitForWindowExposed(&janela)) {
        std::fprintf(stderr, "a janela não apareceu (rode sob Xvfb)\n");
        ::kill(filho, SIGKILL);
        return 1;
    }

    bench::Vigia vigia;
    double v_entrada = 0, v_proxima = 0, v_frio = 0, v_quente = 0, v_ticks = 0, v_reescrita = 0;
    QElapsedTimer t;
    vigia.inicio();
    const double cpu_entrada = cpu_ms();
    const double cpu_processo_entrada = cpu_processo_ms();
    t.start();
    tela->show();
    tela->ao_entrar();
    const double entrada = ms(t);
    esperar([&] { return !tela->carregando() && !tela->grade->itens().isEmpty(); });
    janela.repaint();
    const double primeiros = ms(t);
    const double cpu_primeiros = cpu_ms() - cpu_entrada;
    // The workers' share: the process's CPU less the interface's.
    const double cpu_trabalhadores = cpu_processo_ms() - cpu_processo_entrada - cpu_primeiros;
    const auto primeira = tela->grade->itens();
    esperar([&] {
        for (QWidget* w : primeira) {
            if (auto* m = qobject_cast<ui::CartaoCatalogo*>(w)) {
                if (w->visibleRegion().isEmpty()) continue;
                if (!ui::carregador().pixmap(m->jogo.capa ? std::optional<QString>(QString::fromStdString(*m->jogo.capa))
                                                           : std::nullopt))
                    return false;
            }
        }
        return true;
    });
    const double ultima_capa = ms(t);
    v_entrada = vigia.fim();
    // The next page, asked by scrolling near the end.
    const int antes = static_cast<int>(tela->grade->itens().size());
    QScrollBar* barra = tela->area->verticalScrollBar();
    esperar([&] { return barra->maximum() > 0; });  // laid out
    vigia.inicio();
    const double cpu_antes = cpu_ms();
    t.restart();
    barra->setValue(barra->maximum());
    esperar([&] { return !tela->carregando() && tela->grade->itens().size() > antes; });
    tela->area->viewport()->repaint();
    const double proxima = ms(t);
    const double cpu_proxima = cpu_ms() - cpu_antes;
    v_proxima = vigia.fim();

    // Up to 210 cards, then frames while scrolling over them.
    while (tela->grade->itens().size() < 210) {
        tela->proxima_pagina();
        if (!esperar([&] { return !tela->carregando(); })) break;
    }
    const int rolados = static_cast<int>(tela->grade->itens().size());
    barra->setValue(0);
    QApplication::processEvents();
    const Resumo frio = resumir(rolar(tela->area, 200, vigia, v_frio));
    QTest::qWait(2000);  // covers arrive
    barra->setValue(0);
    QApplication::processEvents();
    const Resumo quente = resumir(rolar(tela->area, 200, vigia, v_quente));

    // The refresh with 40 own cards in view on the 20,000-game console.
    tela->combo->setCurrentIndex(tela->combo->findData(QStringLiteral("console:ps2")));
    esperar([&] { return !tela->carregando(); });
    barra->setValue(0);
    QApplication::processEvents();
    int visiveis = 0;
    for (const auto& [k, w] : tela->cards_tavix())
        if (w && !w->visibleRegion().isEmpty()) ++visiveis;
    std::vector<double> ticks;
    for (int i = 0; i < 15; ++i) {
        QElapsedTimer r;
        vigia.inicio();
        r.start();
        tela->atualizar_estados();
        ticks.push_back(ms(r));
        v_ticks = std::max(v_ticks, vigia.fim());
    }
    // A rewritten gamelist: the next tick parses it again.
    {
        const fs::path gl = paths::system_dir("ps2") / "gamelist.xml";
        std::ofstream(gl, std::ios::app) << "<!-- -->\n";
    }
    QElapsedTimer r;
    vigia.inicio();
    r.start();
    tela->atualizar_estados();
    const double apos_reescrita = ms(r);
    v_reescrita = vigia.fim();

    std::printf("jogos próprios: %d (console de 20.000: ps2); serviço de membros em outro processo\n", proprios);
    using V = bench::Vigia;
    std::printf("construção da página (com a janela)         %9.1f ms\n", construcao);
    std::printf("primeira exibição + ao_entrar, na interface %9.1f ms\n", entrada);
    std::printf("ao_entrar -> primeiros cartões pintados     %9.1f ms%s (CPU da interface %.1f ms, das outras threads %.1f ms)\n",
                primeiros, V::texto(v_entrada).c_str(), cpu_primeiros, cpu_trabalhadores);
    std::printf("ao_entrar -> última capa da 1ª página       %9.1f ms%s\n", ultima_capa, V::texto(v_entrada).c_str());
    std::printf("próxima página pela rolagem, pintada        %9.1f ms%s (CPU da interface %.1f ms)\n", proxima,
                V::texto(v_proxima).c_str(), cpu_proxima);
    std::printf("quadro rolando %d cartões, frio   mediana %.2f  p95 %.2f  máx %.2f ms%s\n",
                rolados, frio.mediana, frio.p95, frio.maximo, V::texto(v_frio).c_str());
    std::printf("quadro rolando, quente               mediana %.2f  p95 %.2f  máx %.2f ms%s\n", quente.mediana,
                quente.p95, quente.maximo, V::texto(v_quente).c_str());
    const Resumo tk = resumir(ticks);
    std::printf("atualização (%d cartões próprios à vista)   mediana %.2f  máx %.2f ms%s\n", visiveis, tk.mediana,
                tk.maximo, V::texto(v_ticks).c_str());
    std::printf("atualização logo após reescrever a gamelist  %9.2f ms%s\n", apos_reescrita, V::texto(v_reescrita).c_str());
    std::printf("vigia: pior atraso do relógio de 10 ms em todas as ações medidas: %.1f ms%s\n", vigia.pior_de_todos(),
                vigia.pior_de_todos() > V::LIMITE_MS ? " (TRAVOU acima de 50 ms)" : "");
    ::kill(filho, SIGKILL);
    ::waitpid(filho, nullptr, 0);
    std::fflush(stdout);
    std::_Exit(0);  // the loaders' threads are detached
}
