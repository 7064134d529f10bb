#pragma once
// The room service's loopback stand-in: servico_salas.py in its own process on Debian's
// python3-websockets (always /usr/bin/python3: another Python may come first on PATH),
// scripted over its stdin and stdout, one JSON object per line.
//
// Modes: Ws and Wss are a conforming WebSocket server (Wss with the test CA's server
// certificate: call confiar_na_ca_de_teste() in the client); Cru plays scripted raw bytes on
// plain sockets and parses the client's frames. servico_salas.py documents every command
// and event.
//
//   teste::ServicoSalas srv({.eco = true});
//   srv.comando({{"cmd", "ping"}, {"dados", "abc"}});
//   auto pong = srv.esperar_evento("pong");
//
// A room service started inside a test that unshared its network namespace lives in that
// namespace (it is a child of the test process).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "tavix_core/evento.hpp"
#include "tavix_core/ws_cliente.hpp"

namespace tavix::teste {

class ServicoSalas {
public:
    enum class Modo { Ws, Wss, Cru };
    struct Opcoes {
        Modo modo = Modo::Ws;
        std::string host = "127.0.0.1";
        int porta = 0;  // 0: any free port
        bool eco = false;
        int rcvbuf = 0;  // SO_RCVBUF of the service's connections (Ws, Wss); 0: the system's
    };

    explicit ServicoSalas(Opcoes opcoes);
    ServicoSalas() : ServicoSalas(Opcoes{}) {}
    ~ServicoSalas();
    ServicoSalas(const ServicoSalas&) = delete;
    ServicoSalas& operator=(const ServicoSalas&) = delete;

    int porta() const { return porta_; }
    // "ws(s)://<host>:<porta><caminho>"
    std::string url(const std::string& caminho = "/", const std::string& host = "127.0.0.1") const;

    // Sends a command and waits for its "ok"; a failed command fails the test (ADD_FAILURE)
    // and returns false.
    bool comando(nlohmann::json cmd, std::chrono::milliseconds limite = std::chrono::seconds(20));

    // The first event from position `desde` on that satisfies `filtro`, waiting up to
    // `limite`; none when none came.
    std::optional<nlohmann::json> esperar(const std::function<bool(const nlohmann::json&)>& filtro,
                                          std::chrono::milliseconds limite = std::chrono::seconds(10),
                                          std::size_t desde = 0);
    // The first event named `nome` (and of connection `n`, when given).
    std::optional<nlohmann::json> esperar_evento(const std::string& nome,
                                                 std::chrono::milliseconds limite = std::chrono::seconds(10),
                                                 std::optional<int> n = std::nullopt, std::size_t desde = 0);
    // Waits until `n` events named `nome` came; false when the time ran out.
    bool esperar_contagem(const std::string& nome, std::size_t n,
                          std::chrono::milliseconds limite = std::chrono::seconds(10));
    // Every event so far (all, or those named `nome`).
    std::vector<nlohmann::json> eventos() const;
    std::vector<nlohmann::json> eventos(const std::string& nome) const;
    std::size_t quantos() const;

private:
    void ler_saida();

    Opcoes op_;
    pid_t pid_ = -1;
    int entrada_ = -1;
    int saida_ = -1;
    int porta_ = 0;
    int proximo_id_ = 1;
    std::thread leitor_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> eventos_;
    bool acabou_ = false;
};

// A clock for ClienteWS whose time moves only when the test says: each wait is recorded,
// and ends when the stop event is set or when avancar() has moved the time past its end.
class RelogioManual : public ws_cliente::Relogio {
public:
    bool esperar(const evento::Evento& parada, std::chrono::milliseconds d) override;
    void avancar(std::chrono::milliseconds d);
    // Waits (in real time, up to `limite`) until `n` waits have been asked in total.
    bool esperar_pedidos(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(15));
    // Waits until a wait of exactly `d` has been asked `vezes` times in total.
    bool esperar_pedido(std::chrono::milliseconds d, std::size_t vezes = 1,
                        std::chrono::milliseconds limite = std::chrono::seconds(15));
    std::vector<std::chrono::milliseconds> pedidos() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::chrono::milliseconds agora_{0};
    std::vector<std::chrono::milliseconds> pedidos_;
};

}  // namespace tavix::teste
