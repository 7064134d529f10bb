// Cost of the translations and collections pages, in milliseconds (medians).
//   paginas_conteudo_ui_bench [rodadas]
// - Translations page with 150 translations and 60 installed Switch games (half of them with a
//   picture in the console's art folder): from the end of the load's reading
//   (catalogue and installed games, off the GUI thread) to the first batch of cards shown (the
//   sorting and the GUI-thread building of the cards in view), and to the last card built (the
//   later batches run one per turn of the event loop); then, with the 150 remote covers in the disk cache,
//   the cover task's GUI part (the pictures handed to their cards) and the repaint.
// - Collections page construction while the proxy's package list does not answer.
// Goals: the translations figures under 100 ms each, the collections page under 20 ms.
// Runs on the offscreen platform (see paginas_conteudo_ui_bench.sh).
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QSignalSpy>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/catalogo_membros.hpp"
#include "tavix_core/coletaneas.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/traducoes.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/instaladores_falsos.hpp"
#include "tests/support/servidor_http.hpp"
#include "ui_qt/tela_colecoes.hpp"
#include "ui_qt/tela_traducoes.hpp"
#include "ui_qt/theme/theme.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavix;
using Relogio = std::chrono::steady_clock;

double ms_desde(Relogio::time_point t0) {
    return std::chrono::duration<double, std::milli>(Relogio::now() - t0).count();
}

std::string png(int l, int a, int semente) {
    QImage img(l, a, QImage::Format_RGB32);
    for (int y = 0; y < a; ++y)
        for (int x = 0; x < l; ++x) img.setPixel(x, y, qRgb((x * 7 + semente) & 255, (y * 3) & 255, semente & 255));
    QByteArray b;
    QBuffer buf(&b);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return b.toStdString();
}

std::string hex16(int i) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "0100%08X0000", i);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int rodadas = bench::numero(argc >= 2 ? argv[1] : nullptr, 7);
    paths::ASSETS_DIR = fs::path(TAVIX_TESTS_DIR).parent_path() / "assets";
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    // 150 translations, 60 of them for installed games (30 with local art), every one with a
    // remote cover already in the disk cache.
    const fs::path sw = paths::system_dir("switch");
    std::vector<traducoes::Traducao> lista;
    for (int i = 0; i < 150; ++i) {
        traducoes::Traducao t;
        t.id = "t" + std::to_string(i);
        t.jogo = "Jogo número " + std::to_string(i) + ": Edição";
        t.title_id = hex16(i);
        t.equipe = "Equipe " + std::to_string(i % 7);
        t.site = "https://equipe" + std::to_string(i % 7) + ".example/";
        t.creditos = "Tradução e revisão: fãs";
        t.capa = "http://127.0.0.1:1/capa/" + std::to_string(i) + ".png";
        traducoes::Pacote p1;
        p1.versao_jogo = "1.0.0";
        p1.arquivo = t.id + "-100.zip";
        traducoes::Pacote p2;
        p2.versao_jogo = "1.2.0";
        p2.arquivo = t.id + "-120.zip";
        t.pacotes = {p1, p2};
        if (i < 60) {
            const std::string arquivo = "Jogo " + std::to_string(i) + " [" + t.title_id + "][v0].nsp";
            teste::escrever_arquivo(sw / arquivo, "j");
            if (i % 2 == 0)
                teste::escrever_arquivo(sw / "images" / ("Jogo " + std::to_string(i) + " [" + t.title_id + "][v0]-image.png"),
                                        png(300, 400, i));
        }
        teste::escrever_arquivo(catalogo_membros::arquivo_da_capa(t.capa), png(300, 400, i + 1));
        lista.push_back(std::move(t));
    }
    const auto instalados = traducoes::jogos_instalados();
    if (instalados.size() != 60) std::fprintf(stderr, "esperava 60 jogos, vieram %zu\n", instalados.size());

    Relogio::time_point fim_da_leitura;
    ui::TelaTraducoes::carregar = [&] {
        ui::TelaTraducoes::Carga c{lista, instalados};
        fim_da_leitura = Relogio::now();
        return c;
    };
    ui::TelaTraducoes tela;
    tela.resize(1100, 800);
    tela.show();
    QApplication::processEvents();

    double capas_gui = 0;
    std::vector<double> primeiros;
    Relogio::time_point primeiro_lote;
    QObject::connect(&tela, &ui::TelaTraducoes::lote_montado, [&](int n) {
        if (n <= 8) primeiro_lote = Relogio::now();
    });
    const double carga = bench::mediana_de(rodadas, [&] {
        QSignalSpy fim(&tela, &ui::TelaTraducoes::carregada);
        tela.ao_entrar();
        fim.wait(30000);
        const double ms = ms_desde(fim_da_leitura);
        primeiros.push_back(std::chrono::duration<double, std::milli>(primeiro_lote - fim_da_leitura).count());
        if (tela.cartoes().size() != 150) std::fprintf(stderr, "esperava 150 cartões, vieram %zu\n", tela.cartoes().size());
        // The covers: the task's reading is off the GUI thread; its end hands them over.
        QSignalSpy capas(&tela, &ui::TelaTraducoes::capas_buscadas);
        if (tela.buscando_capas()) capas.wait(30000);
        QApplication::processEvents();  // the old cards leave through deleteLater
        return ms;
    });
    bench::imprimir("traduções, fim da leitura até o primeiro lote de cartões à vista (150 traduções, 60 jogos)",
             bench::mediana(primeiros));
    bench::imprimir("traduções, fim da leitura até o último cartão (lotes de 8 por volta do laço de eventos)", carga);

    // The GUI part of the cover task's end: each picture given to its card, then a repaint.
    std::vector<QImage> imagens;
    for (const auto& t : lista)
        imagens.push_back(ui::detail::ler_capa(catalogo_membros::arquivo_da_capa(t.capa), tela.devicePixelRatioF()));
    capas_gui = bench::mediana_de(rodadas, [&] {
        const auto cartoes = tela.cartoes();
        QElapsedTimer t;
        t.start();
        for (std::size_t i = 0; i < cartoes.size(); ++i) cartoes[i]->definir_capa(imagens[i % imagens.size()]);
        tela.repaint();
        return double(t.nsecsElapsed()) / 1e6;
    });
    bench::imprimir("traduções, capas do cache de disco entregues aos cartões e repintura", capas_gui);
    const double repintura = bench::mediana_de(rodadas, [&] {
        QElapsedTimer t;
        t.start();
        tela.repaint();
        return double(t.nsecsElapsed()) / 1e6;
    });
    bench::imprimir("traduções, só a repintura com as capas", repintura);

    // Collections: the proxy's list holds its answer for a minute.
    teste::ServidorHttp srv;
    teste::InstaladoresFalsos inst_falsos(srv);
    inst_falsos.demorar_lista(std::chrono::milliseconds(60000));
    const double colecoes = bench::mediana_de(rodadas, [] {
        QElapsedTimer t;
        t.start();
        { ui::TelaColecoes c; }
        const double ms = double(t.nsecsElapsed()) / 1e6;
        QApplication::processEvents();
        return ms;
    });
    bench::imprimir("coleções, construção com o servidor sem responder", colecoes);
    std::fflush(stdout);
    std::_Exit(0);  // the collections' readings still wait on the server
}
