// The controllers' share of the launcher's GUI thread, beside the navigation's 33 ms poll.
//
//   controles_ui_bench [calls=2000] [entries=50]
//
// Four virtual controllers are attached to the real SDL2 (a PlayStation, an Xbox and a
// Nintendo pad, and a plain joystick). The states are read once; then, in the real main
// window: the controllers page's handling of one `estados` emission, the connect overlay's
// handling of one emission, one paint of the painted controller at the window's default size,
// and the page's entry (listing, es_input.cfg check, chips). Medians per call in ms, with the
// goals (2 ms for the first three, 50 ms for the entry). Needs a display (see the .sh).
#include <SDL.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/controles.hpp"
#include "tavix_core/paths.hpp"
#include "ui_qt/controle_nav.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/tela_controles.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;

namespace {

int ligar(const char* nome, bool controle_de_jogo, Uint16 fabricante, Uint16 produto) {
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = controle_de_jogo ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.nbuttons = controle_de_jogo ? 15 : 12;
    d.naxes = 6;
    d.nhats = controle_de_jogo ? 0 : 1;
    d.name = nome;
    d.vendor_id = fabricante;
    d.product_id = produto;
    return SDL_JoystickAttachVirtualEx(&d);
}

// Median time of one call of `f` in ms, over `n` calls timed one by one.
double medir(int n, const std::function<void()>& f) {
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(n));
    QElapsedTimer r;
    for (int i = 0; i < n; ++i) {
        r.start();
        f();
        t.push_back(r.nsecsElapsed() / 1e6);
    }
    return bench::mediana(t);
}

void imprimir(const char* nome, double ms, double meta) {
    std::printf("%s: mediana %s ms (meta < %s ms) %s\n", nome, bench::fixo(ms, 4).c_str(), bench::fixo(meta, 0).c_str(),
                ms < meta ? "ok" : "ACIMA");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int chamadas = bench::numero(argc > 1 ? argv[1] : nullptr, 2000);
    const int entradas = bench::numero(argc > 2 ? argv[2] : nullptr, 50);
    QApplication app(argc, argv);
    paths::ASSETS_DIR = std::filesystem::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    bench::InstalacaoTemporaria instalacao;
    ui::theme::aplicar(app);
    if (!controles::sdl_disponivel()) {
        std::fprintf(stderr, "SDL2 indisponível\n");
        return 2;
    }
    controles::listar();
    if (ligar("DualSense Virtual", true, 0x054c, 0x0ce6) < 0 || ligar("Xbox Virtual", true, 0x045e, 0x028e) < 0 ||
        ligar("Pro Controller Virtual", true, 0x057e, 0x2009) < 0 || ligar("Stick Virtual", false, 0x1234, 0x5678) < 0) {
        std::fprintf(stderr, "não liguei os controles virtuais: %s\n", SDL_GetError());
        return 2;
    }
    std::vector<controles::Estado> estados = controles::ler_estados();
    if (estados.size() != 4) {
        std::fprintf(stderr, "esperava 4 controles, li %zu\n", estados.size());
        return 2;
    }
    // A press and a trigger on the first pad, as while someone tests the controller.
    estados[0].botoes.insert("a");
    estados[0].eixos["lefttrigger"] = 0.6;

    ui::Janela janela{QString()};
    auto* tela = new ui::TelaControles();
    janela.registrar(QStringLiteral("controles"), tela);
    janela.show();
    if (!QTest::qWaitForWindowExposed(&janela)) return 2;
    janela.mostrar(QStringLiteral("controles"));
    QApplication::processEvents();

    if (!tela->isVisible() || tela->lista().size() != 4) {
        std::fprintf(stderr, "a tela não está à vista com os 4 controles (%zu)\n", tela->lista().size());
        return 2;
    }
    imprimir("tela: uma emissão de estados", medir(chamadas, [&] { tela->ao_estados(estados); }), 2);

    auto* dialogo = new ui::DialogoConectarControle(&janela, QStringLiteral("Jogo"), QStringLiteral("Sistema"), [] {});
    dialogo->abrir();
    QApplication::processEvents();
    imprimir("sobreposição: uma emissão de estados", medir(chamadas, [&] { dialogo->aplicar_estados(estados); }), 2);

    ui::DesenhoControle desenho;
    desenho.resize(janela.size());
    desenho.definir(&estados[0]);
    QImage imagem(desenho.size(), QImage::Format_ARGB32_Premultiplied);
    imprimir("desenho: uma pintura em 1180 x 740",
             medir(chamadas / 10 + 1, [&] { desenho.render(&imagem, QPoint(), QRegion(), QWidget::DrawChildren); }), 2);

    // The drawing as the page lays it out inside the window at its default size.
    tela->desenho->definir(&estados[0]);
    QImage na_tela(tela->desenho->size(), QImage::Format_ARGB32_Premultiplied);
    std::printf("(desenho da tela: %d x %d)\n", tela->desenho->width(), tela->desenho->height());
    imprimir("desenho: uma pintura no tamanho que a tela lhe dá",
             medir(chamadas / 10 + 1, [&] { tela->desenho->render(&na_tela, QPoint(), QRegion(), QWidget::DrawChildren); }),
             2);

    imprimir("tela: entrada com 4 controles",
             medir(entradas, [&] { janela.mostrar(QStringLiteral("controles")); }), 50);
    return 0;
}
