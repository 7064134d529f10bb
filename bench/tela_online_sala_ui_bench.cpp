// The room's chat: one line arrives in a room that holds `lines` lines (appended to the view,
// the oldest beyond 100 leaving it, as the controller hands lines over), the whole view drawn
// again (another read-at-open mark: the last 100 lines), then topics that leave the chat as it
// is ("amigos", which rebuilds the member rows, and "ping", which the room ignores).
//
//   tela_online_sala_ui_bench [lines=100] [rounds=30]
//
// Goals: a new line under 2 ms; a whole drawing under 16 ms; no render at all for the
// unchanged topics.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "bench/sala_online.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
using Relogio = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

Json linha(int id) {
    if (id % 10 == 0)
        return {{"sala", 7}, {"id", id}, {"de", 20}, {"apelido", "Bia & <i>Cia</i>"}, {"sis", "pronto"}, {"ts", 1'700'000'000 + id}};
    return {{"sala", 7},
            {"id", id},
            {"de", id % 2 ? 20 : 10},
            {"apelido", id % 2 ? "Bia & <i>Cia</i>" : "Ana"},
            {"texto", "mensagem número " + std::to_string(id) + " com <b>marcação</b> & acentos: ação, é, ü"},
            {"ts", 1'700'000'000 + id}};
}

double ms(Relogio::time_point t0) { return std::chrono::duration<double, std::milli>(Relogio::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int linhas = bench::numero(argc > 1 ? argv[1] : nullptr, 100);
    const int rodadas = bench::numero(argc > 2 ? argv[2] : nullptr, 30);
    bench::InstalacaoTemporaria inst;
    QApplication app(argc, argv);
    ui::theme::aplicar(app);

    ui::ControleOnline ctl(nullptr, "1.0");
    ctl.eu = Json{{"lic", 10}, {"apelido", "Ana"}};
    Json sala = bench::sala_de_bench({{"lic", 10}, {"apelido", "Ana"}},
                                     Json::array({{{"lic", 10}, {"apelido", "Ana"}},
                                                  {{"lic", 20}, {"apelido", "Bia & <i>Cia</i>"}, {"pronto", true}}}));
    for (int i = 1; i <= linhas; ++i) sala["chat"].push_back(linha(i));
    ctl.sala = sala;
    ui::PainelSala p(&ctl);
    p.resize(1100, 700);
    p.show();
    QCoreApplication::processEvents();

    std::vector<double> render;
    int proximo = linhas + 1;
    for (int i = 0; i < rodadas; ++i) {
        Json& chat = (*ctl.sala)["chat"];
        chat.erase(chat.begin());
        chat.push_back(linha(proximo++));
        ++ctl.linhas_anexadas;
        const auto t0 = Relogio::now();
        p.ao_mudar(QStringLiteral("chat"));
        render.push_back(ms(t0));
        QCoreApplication::processEvents();
    }
    std::vector<double> inteiro;
    for (int i = 0; i < rodadas; ++i) {
        p.tomar_marca();  // forgets the last rendering: the next one draws everything
        const auto t0 = Relogio::now();
        p.renderizar_chat();
        inteiro.push_back(ms(t0));
        QCoreApplication::processEvents();
    }
    const int antes = p.renderizacoes();
    std::vector<double> amigos;
    std::vector<double> ping;
    for (int i = 0; i < rodadas; ++i) {
        auto t0 = Relogio::now();
        p.ao_mudar(QStringLiteral("amigos"));
        amigos.push_back(ms(t0));
        t0 = Relogio::now();
        p.ao_mudar(QStringLiteral("ping"));
        ping.push_back(ms(t0));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    std::printf("chat da sala, %d linhas: linha nova mediana %s ms (máx %s ms) (meta < 2); desenho inteiro das últimas "
                "100 mediana %s ms (máx %s ms) (meta < 16)\n",
                linhas, bench::fixo(bench::mediana(render), 2).c_str(),
                bench::fixo(*std::max_element(render.begin(), render.end()), 2).c_str(),
                bench::fixo(bench::mediana(inteiro), 2).c_str(),
                bench::fixo(*std::max_element(inteiro.begin(), inteiro.end()), 2).c_str());
    std::printf("tópicos sem mudança no chat: %d renders em %d rodadas (meta 0); \"amigos\" (refaz membros) mediana %s ms, "
                "\"ping\" mediana %s ms\n",
                p.renderizacoes() - antes, rodadas * 2, bench::fixo(bench::mediana(amigos), 3).c_str(),
                bench::fixo(bench::mediana(ping), 3).c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
