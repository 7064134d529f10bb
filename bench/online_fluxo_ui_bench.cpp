// A room service that floods the online page: the launcher's main window with the online page
// and its notices wired, a real online controller connected to the service's stand-in (a
// WebSocket peer in its own process), and two floods from the service:
//
// - notices: `erro` messages at 200 a second, every other one with the same unknown code and
//   the rest each with a code of its own;
// - chat: lines of 64 KiB of text (one to four bytes a character) at 20 a second, from another
//   player, in the room on screen.
//
//   online_fluxo_ui_bench [notices=4000] [lines=200]
//
// Measured while each flood lasts: the longest turn of the window's event loop (a 10 ms timer's
// worst lateness) and how far the process's resident memory rose.
// Goals for both floods: no turn over 250 ms; memory grown by at most 256 MiB.
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/comum.hpp"
#include "bench/sala_online.hpp"
#include "tavix_core/online.hpp"
#include "tests/support/qt/vigia_fluxo.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
using Json = nlohmann::ordered_json;

namespace {

constexpr double META_TURNO_MS = 250.0;
constexpr double META_MEMORIA_MIB = 256.0;

int falhar(const char* o_que) {
    std::fprintf(stderr, "%s\n", o_que);
    std::fflush(stderr);
    std::_Exit(2);
}

void imprimir(const char* o_que, const teste::VigiaFluxo& v, double segundos) {
    const double turno = v.pior_turno_ms();
    const double memoria = v.crescimento_mib();
    std::printf("%s em %s s: maior turno %s ms (meta <= %s)%s, memória +%s MiB (meta <= %s)%s\n", o_que,
                bench::fixo(segundos, 1).c_str(), bench::fixo(turno, 1).c_str(), bench::fixo(META_TURNO_MS, 0).c_str(),
                turno > META_TURNO_MS ? " FORA DA META" : "", bench::fixo(memoria, 1).c_str(),
                bench::fixo(META_MEMORIA_MIB, 0).c_str(), memoria > META_MEMORIA_MIB ? " FORA DA META" : "");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int avisos = bench::numero(argc > 1 ? argv[1] : nullptr, 4000);
    const int linhas = bench::numero(argc > 2 ? argv[2] : nullptr, 200);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto inst = std::make_unique<bench::InstalacaoTemporaria>();
    ::setenv("XDG_RUNTIME_DIR", inst->raiz().c_str(), 1);
    QApplication app(argc, argv);
    ui::theme::aplicar(app);
    auto servico = std::make_unique<teste::ServicoSalas>();
    teste::ServicoSalas& srv = *servico;
    ::setenv(online::VARIAVEL_URL, srv.url("/online/ws").c_str(), 1);
    const Json eu{{"lic", 10}, {"apelido", "Ana"}};
    if (!srv.comando({{"cmd", "responder"}, {"a", "ola"}, {"com", {{"t", "bem_vindo"}, {"eu", eu}}}}))
        return falhar("o serviço não aceitou o roteiro");
    ui::ControleOnline::definir_obter_passe([] { return Json{{"ok", true}, {"token", "t"}}; });

    auto janela = std::make_unique<ui::Janela>(QStringLiteral("v1"));
    janela->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
    janela->resize(1280, 800);
    janela->show();
    auto* ctl = new ui::ControleOnline(janela.get(), "1.0");
    janela->online = ctl;
    auto* tela = new ui::TelaOnline(ctl);
    janela->registrar(QStringLiteral("online"), tela);
    ui::ligar_avisos(janela.get(), ctl, tela);
    janela->mostrar(QStringLiteral("online"));
    if (!QTest::qWaitFor([&] { return ctl->conectado(); }, 20000)) return falhar("não conectou");

    // The flood runs on the service's clock; the page's loop runs here until it is all taken.
    const auto rajada = [&](Json cmd, const std::function<bool()>& tudo_chegou) {
        const std::size_t antes = srv.eventos("rajada_fim").size();
        cmd["cmd"] = "rajada";
        if (!srv.comando(cmd)) falhar("o serviço não aceitou a rajada");
        if (!QTest::qWaitFor([&] { return srv.eventos("rajada_fim").size() > antes; }, 600000))
            falhar("a rajada não terminou");
        if (!QTest::qWaitFor(tudo_chegou, 600000)) falhar("a página não recebeu tudo");
        return srv.eventos("rajada_fim").back().value("segundos", 0.0);
    };

    std::size_t mais_abertos = 0;
    {
        teste::VigiaFluxo vigia([&] { mais_abertos = std::max(mais_abertos, ui::Aviso::abertos().size()); });
        const double s = rajada(
            {{"modelos", {{{"t", "erro"}, {"codigo", "codigo_estranho"}}, {{"t", "erro"}, {"codigo", "outro_{i}"}}}},
             {"quantas", avisos},
             {"por_segundo", 200}},
            [&] {
                // A marker after the flood: once the controller took it, it took every notice
                // before it; the notices' last batch follows within its pause.
                static bool enviado = false;
                static const Json marca = Json::array({{{"id", "fim"}}});
                if (!enviado) enviado = srv.comando({{"cmd", "enviar_json"}, {"json", {{"t", "salas"}, {"lista", marca}}}});
                return ctl->salas == marca;
            });
        QTest::qWait(2 * ui::Aviso::PAUSA_LOTE_MS);
        imprimir((std::to_string(avisos) + " avisos a 200/s").c_str(), vigia, s);
        std::printf("  avisos abertos ao mesmo tempo: no máximo %zu (limite %d)\n", mais_abertos, ui::Aviso::MAX_NA_TELA);
    }

    // The room on screen, then the chat flood.
    const Json sala = bench::sala_de_bench(eu, Json::array({eu, {{"lic", 20}, {"apelido", "Bia"}}}));
    if (!srv.comando({{"cmd", "enviar_json"}, {"json", {{"t", "sala"}, {"sala", sala}}}}))
        return falhar("a sala não foi enviada");
    if (!QTest::qWaitFor([&] { return ctl->sala.has_value() && tela->mostrando_sala(); }, 20000))
        return falhar("a sala não apareceu");
    QTest::qWait(200);
    {
        const std::uint64_t antes = ctl->linhas_anexadas;
        teste::VigiaFluxo vigia;
        const double s = rajada({{"modelos",
                                  {{{"t", "chat"},
                                    {"sala", 7},
                                    {"id", "{i}"},
                                    {"de", 20},
                                    {"apelido", "Bia"},
                                    {"texto", "{grande}"},
                                    {"ts", 1'700'000'000}}}},
                                 {"quantas", linhas},
                                 {"por_segundo", 20},
                                 {"base", 1},
                                 {"grande", 65536 / 2},
                                 {"enchimento", "aé😀 "}},
                                [&] { return ctl->linhas_anexadas >= antes + static_cast<std::uint64_t>(linhas); });
        imprimir((std::to_string(linhas) + " linhas de 64 KiB a 20/s na sala aberta").c_str(), vigia, s);
    }

    ctl->parar();
    servico.reset();
    ui::ControleOnline::definir_obter_passe({});
    std::error_code ec;
    std::filesystem::remove_all(inst->raiz(), ec);
    std::fflush(stdout);
    std::_Exit(0);
}
