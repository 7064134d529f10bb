#include "tavix_core/telemetria.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace tel = telemetria;
using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// How the loopback telemetry service answers a POST.
enum class Modo { Ok, Recusa400, Erro500, FechaSemResposta, Cala };

struct Post {
    std::string corpo;
    teste::PedidoRecebido pedido;
    Relogio::time_point quando;
};

// Loopback telemetry service: records every POST body with its arrival time and answers
// as the test says.
class Telemetria : public teste::InstalacaoTemporaria {
protected:
    teste::ServidorHttp srv;
    mutable std::mutex m;
    std::vector<Post> posts;
    // Answer of the n-th POST (0-based); the last entry repeats.
    std::vector<Modo> roteiro{Modo::Ok};

    void responder(std::vector<Modo> r) {
        std::lock_guard<std::mutex> g(m);
        roteiro = std::move(r);
    }

    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        srv.rota(tel::CAMINHO_EVENTOS, teste::Gerador([this](const teste::PedidoRecebido& p) {
                     Modo modo;
                     {
                         std::lock_guard<std::mutex> g(m);
                         posts.push_back({p.corpo, p, Relogio::now()});
                         modo = roteiro[std::min(posts.size(), roteiro.size()) - 1];
                     }
                     switch (modo) {
                         case Modo::Ok: return teste::Rota{.status = 200, .corpo = "{}"};
                         case Modo::Recusa400: return teste::Rota{.status = 400, .corpo = "ruim"};
                         case Modo::Erro500: return teste::Rota{.status = 500};
                         case Modo::FechaSemResposta:
                             return teste::Rota{.fechar_sem_resposta = true};
                         case Modo::Cala: return teste::Rota{.espera_antes_cabecalhos = 30s};
                     }
                     return teste::Rota{};
                 }));
        // One second of the sender's schedule lasts one millisecond here.
        tel::detail::definir_segundo(1ms);
    }

    void TearDown() override {
        tel::desligar();
        EXPECT_TRUE(tel::detail::aguardar_fim(10s));
    }

    void configurar_servico() {
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE,
                                nlohmann::json{{"telemetry_base", srv.base() + "/"}}.dump());
    }

    std::vector<Post> recebidos() const {
        std::lock_guard<std::mutex> g(m);
        return posts;
    }

    // Waits until `cond` holds, for at most `limite`.
    template <class F>
    bool esperar(F cond, std::chrono::milliseconds limite = 10s) {
        const auto fim = Relogio::now() + limite;
        while (Relogio::now() < fim) {
            if (cond()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return cond();
    }

    static std::vector<std::string> linhas_do_log(const std::string& trecho) {
        std::vector<std::string> r;
        std::istringstream s(teste::ler_arquivo(paths::LOG_FILE));
        for (std::string l; std::getline(s, l);) {
            if (l.find(std::string("TELEMETRIA ") + trecho) != std::string::npos) r.push_back(l);
        }
        return r;
    }

    static std::vector<nlohmann::ordered_json> fila() {
        std::vector<nlohmann::ordered_json> r;
        for (const auto& l : db::consultar("SELECT payload FROM telemetry_queue ORDER BY id")) {
            r.push_back(nlohmann::ordered_json::parse(std::get<std::string>(l.at("payload"))));
        }
        return r;
    }

    static std::vector<std::string> chaves(const nlohmann::ordered_json& o) {
        std::vector<std::string> r;
        for (auto it = o.begin(); it != o.end(); ++it) r.push_back(it.key());
        return r;
    }
};

TEST_F(Telemetria, LoteEEventoSaemComChavesNaOrdemFixa) {
    teste::escrever_arquivo(paths::DATA_DIR / "version.json", R"({"version": "2.7.1"})");
    configurar_servico();
    tel::registrar("download_started", {{"download_type", "game"},
                                       {"server", "cdn"},
                                       {"system", "snes"},
                                       {"game_key", "Ação (BR).zip"},
                                       {"t", 123},
                                       {"size_total", 4096}});
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0 && recebidos().size() == 1; }));

    const Post post = recebidos().at(0);
    EXPECT_EQ(post.pedido.metodo, "POST");
    EXPECT_EQ(post.pedido.cabecalho("User-Agent").value_or(""), "TAVIX-Telemetria/1.0");
    EXPECT_EQ(post.pedido.cabecalho("Content-Type").value_or(""), "application/json");
    // Non-ASCII characters travel as themselves.
    EXPECT_NE(post.corpo.find("Ação (BR).zip"), std::string::npos);

    const auto lote = nlohmann::ordered_json::parse(post.corpo);
    EXPECT_EQ(chaves(lote),
              (std::vector<std::string>{"installation_id", "launcher_ver", "os_version", "events"}));
    const std::string id = lote["installation_id"];
    EXPECT_TRUE(std::regex_match(id, UUID4)) << id;
    EXPECT_EQ(db::get_setting("installation_id"), id);
    EXPECT_EQ(tel::installation_id(), id);
    EXPECT_EQ(lote["launcher_ver"], "2.7.1");
    EXPECT_FALSE(lote["os_version"].get<std::string>().empty());

    ASSERT_EQ(lote["events"].size(), 1u);
    const auto& ev = lote["events"][0];
    // The caller's "t" replaces the standard value where it stands.
    EXPECT_EQ(chaves(ev), (std::vector<std::string>{"eid", "event", "t", "download_type", "server",
                                                    "system", "game_key", "size_total"}));
    EXPECT_TRUE(std::regex_match(ev["eid"].get<std::string>(), UUID4));
    EXPECT_EQ(ev["event"], "download_started");
    EXPECT_EQ(ev["t"], 123);
}

TEST_F(Telemetria, DownloadLevaTipoEOrigemAtual) {
    // No service configured: the events stay in the queue, where the test reads them.
    tel::registrar_download("started", {{"system", "psx"}});
    tel::origem_atual("");  // ignored
    tel::registrar_download("completed", {{"server", "proprio"}, {"download_type", "collection"}});
    tel::origem_atual(std::string(40, 'm'));
    tel::registrar_download("cancelled");
    tel::origem_atual("gofile");
    tel::registrar("");  // empty name: nothing

    const auto f = fila();
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0]["event"], "download_started");
    EXPECT_EQ(chaves(f[0]),
              (std::vector<std::string>{"eid", "event", "t", "system", "download_type", "server"}));
    EXPECT_EQ(f[0]["server"], "cdn");
    EXPECT_EQ(f[0]["download_type"], "game");
    EXPECT_EQ(f[1]["server"], "proprio");
    EXPECT_EQ(f[1]["download_type"], "collection");
    EXPECT_EQ(f[2]["event"], "download_cancelled");
    EXPECT_EQ(f[2]["server"], std::string(32, 'm'));
    EXPECT_EQ(tel::detail::origem(), "gofile");
    EXPECT_NE(f[0]["eid"], f[1]["eid"]);
}

TEST_F(Telemetria, SemEnderecoNadaESaiENadaSePerde) {
    for (int i = 0; i < 5; ++i) tel::registrar("launcher_started", {{"n", i}});
    // The sender sees no address: it tries nothing and says once that telemetry is off.
    ASSERT_TRUE(esperar([] { return !linhas_do_log("desligada: sem telemetry_base").empty(); }));
    // Idle wake-ups (60 ms here) and new events wake it again and again meanwhile.
    for (int i = 5; i < 8; ++i) {
        tel::registrar("launcher_started", {{"n", i}});
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(srv.pedidos().size(), 0u);
    EXPECT_EQ(tel::pendentes(), 8);
    EXPECT_TRUE(linhas_do_log("envio falhou").empty());
    EXPECT_EQ(linhas_do_log("desligada").size(), 1u);
    // An address added to the file while the program runs counts at the next wake-up, and
    // nothing was lost meanwhile.
    configurar_servico();
    tel::registrar("launcher_started", {{"n", 8}});
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    std::vector<int> enviados;
    for (const auto& p : recebidos()) {
        const auto lote = nlohmann::json::parse(p.corpo);
        for (const auto& ev : lote["events"]) enviados.push_back(ev["n"]);
    }
    EXPECT_EQ(enviados, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(linhas_do_log("desligada").size(), 1u);
    EXPECT_TRUE(linhas_do_log("envio falhou").empty());
}

TEST_F(Telemetria, ServicoForaGuardaOs500MaisNovos) {
    configurar_servico();
    responder({Modo::Erro500});
    for (int i = 0; i < 501; ++i) tel::registrar("download_started", {{"n", i}});
    EXPECT_EQ(tel::pendentes(), 500);
    const auto f = fila();
    ASSERT_EQ(f.size(), 500u);
    EXPECT_EQ(f.front()["n"], 1);  // the first event is gone
    EXPECT_EQ(f.back()["n"], 500);
    EXPECT_TRUE(esperar([&] { return !recebidos().empty(); }));
    EXPECT_EQ(tel::pendentes(), 500);
}

TEST_F(Telemetria, DuzentosECinquentaSaemEmTresLotesDoMaisAntigo) {
    // Queued while no address is set, then the service appears and the sender is woken.
    for (int i = 0; i < 250; ++i) tel::registrar("download_completed", {{"n", i}});
    ASSERT_EQ(tel::pendentes(), 250);
    tel::desligar();
    ASSERT_TRUE(tel::detail::aguardar_fim(5s));
    // A fresh sender whose idle wake-up (6 s here) is far longer than the three POSTs take.
    tel::detail::definir_segundo(100ms);
    configurar_servico();
    tel::iniciar();
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    const auto ps = recebidos();
    ASSERT_EQ(ps.size(), 3u);
    int proximo = 0;
    const std::size_t tamanhos[] = {100, 100, 50};
    for (std::size_t i = 0; i < ps.size(); ++i) {
        const auto lote = nlohmann::ordered_json::parse(ps[i].corpo);
        ASSERT_EQ(lote["events"].size(), tamanhos[i]);
        for (const auto& ev : lote["events"]) EXPECT_EQ(ev["n"], proximo++);
    }
    // Back to back: the full batches wake the sender at once instead of waiting idle.
    EXPECT_LT(ps[2].quando - ps[0].quando, 3s);
}

TEST_F(Telemetria, Resposta400ApagaOLoteSemReenviar) {
    configurar_servico();
    responder({Modo::Recusa400});
    for (int i = 0; i < 3; ++i) tel::registrar("game_removed", {{"n", i}});
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    // A later event goes out on its own: the refused batch was not sent again meanwhile.
    tel::registrar("game_removed", {{"n", 3}});
    ASSERT_TRUE(esperar([&] {
        for (const auto& p : recebidos())
            if (nlohmann::json::parse(p.corpo)["events"].dump().find("\"n\":3") != std::string::npos) return true;
        return false;
    }));
    const auto ps = recebidos();
    std::size_t eventos = 0;
    for (const auto& p : ps) eventos += nlohmann::json::parse(p.corpo)["events"].size();
    EXPECT_EQ(eventos, 4u);
    EXPECT_EQ(nlohmann::json::parse(ps.back().corpo)["events"].size(), 1u);
    EXPECT_TRUE(linhas_do_log("envio falhou").empty());
}

TEST_F(Telemetria, RecuoDe30120E600SegundosEZeraAoEntregar) {
    configurar_servico();
    responder({Modo::Erro500, Modo::Erro500, Modo::Erro500, Modo::Erro500, Modo::Ok, Modo::Erro500});
    tel::registrar("download_started", {{"n", 1}});
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    const auto ps = recebidos();
    ASSERT_EQ(ps.size(), 5u);
    // Each retry comes no sooner than its back-off (one schedule second = 1 ms here).
    EXPECT_GE(ps[1].quando - ps[0].quando, 30ms);
    EXPECT_GE(ps[2].quando - ps[1].quando, 120ms);
    EXPECT_GE(ps[3].quando - ps[2].quando, 600ms);
    EXPECT_GE(ps[4].quando - ps[3].quando, 600ms);
    const auto log = linhas_do_log("envio falhou");
    ASSERT_EQ(log.size(), 4u);
    const char* esperas[] = {"30s", "120s", "600s", "600s"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(log[i].find(std::string("nova tentativa em ") + esperas[i] + " (1 eventos)"),
                  std::string::npos)
            << log[i];
    }

    // The delivery set the counter back: the next failure waits 30 s again.
    tel::registrar("download_started", {{"n", 2}});
    ASSERT_TRUE(esperar([&] { return linhas_do_log("envio falhou").size() == 5; }));
    EXPECT_NE(linhas_do_log("envio falhou").at(4).find("nova tentativa em 30s (1 eventos)"),
              std::string::npos);
}

TEST_F(Telemetria, EventoNovoEncerraORecuo) {
    tel::detail::definir_segundo(100ms);  // back-off 3 s, idle wake-up 6 s
    configurar_servico();
    responder({Modo::Erro500, Modo::Ok});
    tel::registrar("download_started", {{"n", 0}});
    ASSERT_TRUE(esperar([&] { return recebidos().size() == 1; }));
    std::this_thread::sleep_for(100ms);
    tel::registrar("download_started", {{"n", 1}});  // ends the back-off wait
    std::this_thread::sleep_for(100ms);
    tel::registrar("download_started", {{"n", 2}});  // wakes the idle wait
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }, 5s));
    const auto ps = recebidos();
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_LT(ps[1].quando - ps[0].quando, 2500ms);
    EXPECT_EQ(nlohmann::json::parse(ps[1].corpo)["events"].size(), 3u);
}

TEST_F(Telemetria, ConexaoFechadaOuSemRespostaNaoEntrega) {
    configurar_servico();
    responder({Modo::FechaSemResposta, Modo::Cala, Modo::Ok});
    tel::registrar("download_started");
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }, 20s));
    const auto ps = recebidos();
    ASSERT_EQ(ps.size(), 3u);
    const auto log = linhas_do_log("envio falhou");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("nova tentativa em 120s"), std::string::npos) << log[1];
    // The silent service cost the 5 s time-out before the 120 s back-off began.
    EXPECT_GE(ps[2].quando - ps[1].quando, 5000ms + 120ms);
}

TEST_F(Telemetria, LinhaQueNaoEJsonEApagadaSemIr) {
    configurar_servico();
    tel::desligar();
    ASSERT_TRUE(tel::detail::aguardar_fim(5s));
    tel::registrar("download_started");  // switched off: nothing
    EXPECT_EQ(tel::pendentes(), 0);
    db::executar("INSERT INTO telemetry_queue (payload, criado) VALUES ('{nao e json', 1)");
    db::executar(R"(INSERT INTO telemetry_queue (payload, criado) VALUES ('{"event":"ok"}', 1))");
    db::executar("INSERT INTO telemetry_queue (payload, criado) VALUES ('[1,', 1)");
    tel::iniciar();
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    const auto ps = recebidos();
    ASSERT_EQ(ps.size(), 1u);
    const auto lote = nlohmann::json::parse(ps[0].corpo);
    ASSERT_EQ(lote["events"].size(), 1u);
    EXPECT_EQ(lote["events"][0]["event"], "ok");

    // A batch of rows that are all undecodable is deleted without any POST.
    db::executar("INSERT INTO telemetry_queue (payload, criado) VALUES ('x', 1)");
    tel::iniciar();
    ASSERT_TRUE(esperar([&] { return tel::pendentes() == 0; }));
    EXPECT_EQ(recebidos().size(), 1u);
}

}  // namespace
}  // namespace tavix
