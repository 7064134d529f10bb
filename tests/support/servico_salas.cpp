/*
 * Drives a Python room service in a child process, and provides a clock that a test moves by hand.
 * Commands go to the child's stdin as JSON lines; a reader thread turns its stdout lines into
 * events appended to one list under m_, and the waiting methods scan that list, woken by cv_.
 * Events are not removed, so a position taken from quantos() stays a valid starting point for a
 * later wait. The clock has its own lock and lets a test see a wait being asked for before it
 * moves the time.
 */
#include "tests/support/servico_salas.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/servidor_http.hpp"

namespace tavix::teste {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";

std::string script() { return std::string(TAVIX_TESTS_DIR) + "/support/servico_salas.py"; }

}  // namespace

// Returns once the child has sent "pronto", whose "porta" field becomes porta(); this is how a
// request for port 0 ends with a usable number.
ServicoSalas::ServicoSalas(Opcoes opcoes) : op_(std::move(opcoes)) {
    std::vector<std::string> argv{PYTHON, "-u", script(), "--host", op_.host, "--porta", std::to_string(op_.porta)};
    switch (op_.modo) {
        case Modo::Ws: argv.insert(argv.end(), {"--modo", "ws"}); break;
        case Modo::Wss:
            argv.insert(argv.end(), {"--modo", "wss", "--cert", certificados().servidor.string(), "--chave",
                                     certificados().chave_servidor.string()});
            break;
        case Modo::Cru: argv.insert(argv.end(), {"--modo", "cru"}); break;
    }
    if (op_.eco) argv.emplace_back("--eco");
    if (op_.rcvbuf > 0) argv.insert(argv.end(), {"--rcvbuf", std::to_string(op_.rcvbuf)});

    // Close-on-exec keeps these ends out of other programs the test starts; a stray copy of a
    // write end would hold back end of file. The copies dup2 makes on 0 and 1 do not carry the
    // flag.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The pointers lead into the strings of argv, which must not change from here on. The array is
    // built before fork so that the child has nothing to allocate before execv, which needs the
    // closing null.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    // An ignored signal stays ignored across exec, so the child puts SIGPIPE back to its default
    // first.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(PYTHON, args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    entrada_ = in[1];
    saida_ = out[0];
    // The reader must run before the wait below, since events reach the list through it alone.
    leitor_ = std::thread([this] { ler_saida(); });
    auto pronto = esperar_evento("pronto", std::chrono::seconds(20));
    if (!pronto) throw std::runtime_error("o serviço de salas de teste não iniciou (python3-websockets instalado?)");
    porta_ = (*pronto)["porta"].get<int>();
}

ServicoSalas::~ServicoSalas() {
    const std::string sair = "{\"cmd\":\"sair\"}\n";
    (void)!::write(entrada_, sair.data(), sair.size());
    ::close(entrada_);
    bool terminou = false;
    // Gives the child about 2 seconds (100 checks, 20 ms apart) to leave by itself before it is
    // killed.
    for (int i = 0; i < 100 && !terminou; ++i) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            terminou = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!terminou) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Joined after the child is gone: the reader leaves its loop when the pipe's write end closes.
    // saida_ is closed last because the reader still uses it until then.
    if (leitor_.joinable()) leitor_.join();
    ::close(saida_);
}

std::string ServicoSalas::url(const std::string& caminho, const std::string& host) const {
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(op_.modo == Modo::Wss ? "wss://" : "ws://") + h + ":" + std::to_string(porta_) + caminho;
}

void ServicoSalas::ler_saida() {
    std::string buf;
    char bloco[65536];
    for (;;) {
        const ssize_t r = ::read(saida_, bloco, sizeof bloco);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        buf.append(bloco, static_cast<std::size_t>(r));
        std::size_t nl;
        // One read may bring several lines or part of one. Whole lines are taken out here and an
        // unfinished tail stays in buf for the next read.
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string linha = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            // Parsing without exceptions: a line that is not JSON is dropped, where a throw would
            // end the process from this thread.
            auto j = nlohmann::json::parse(linha, nullptr, false);
            if (j.is_discarded()) continue;
            std::lock_guard<std::mutex> g(m_);
            eventos_.push_back(std::move(j));
            cv_.notify_all();
        }
    }
    std::lock_guard<std::mutex> g(m_);
    // Lets waiters give up at once when the output ends, without using up their limit.
    acabou_ = true;
    cv_.notify_all();
}

bool ServicoSalas::comando(nlohmann::json cmd, std::chrono::milliseconds limite) {
    int id;
    std::size_t desde;
    {
        std::lock_guard<std::mutex> g(m_);
        id = proximo_id_++;
        // Taken before the command is written, so the reply cannot land ahead of the position
        // where the search begins.
        desde = eventos_.size();
    }
    cmd["id"] = id;
    const std::string linha = cmd.dump() + "\n";
    const char* p = linha.data();
    std::size_t n = linha.size();
    // A pipe may take just part of the line, so p and n advance by what was written.
    while (n > 0) {
        const ssize_t w = ::write(entrada_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "serviço de salas: escrita falhou";
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    auto r = esperar(
        [id](const nlohmann::json& e) {
            // An event without an id yields null here and does not match, so events the service
            // sends on its own are passed over.
            return e.value("id", nlohmann::json()) == id && (e["evento"] == "ok" || e["evento"] == "erro");
        },
        limite, desde);
    if (!r) {
        ADD_FAILURE() << "serviço de salas: sem resposta a " << linha;
        return false;
    }
    if ((*r)["evento"] == "erro") {
        ADD_FAILURE() << "serviço de salas: " << (*r)["erro"].get<std::string>() << " em " << linha;
        return false;
    }
    return true;
}

std::optional<nlohmann::json> ServicoSalas::esperar(const std::function<bool(const nlohmann::json&)>& filtro,
                                                    std::chrono::milliseconds limite, std::size_t desde) {
    // filtro runs with m_ held, so it must not call methods of this object that lock it. The scan
    // keeps an index because the list may be reallocated while the wait releases the lock.
    std::unique_lock<std::mutex> l(m_);
    const auto fim = std::chrono::steady_clock::now() + limite;
    std::size_t i = desde;
    for (;;) {
        for (; i < eventos_.size(); ++i)
            if (filtro(eventos_[i])) return eventos_[i];
        if (acabou_) return std::nullopt;
        if (cv_.wait_until(l, fim) == std::cv_status::timeout) {
            // An event may arrive between the timeout and the lock being taken again, so the new
            // part of the list gets a last look.
            for (; i < eventos_.size(); ++i)
                if (filtro(eventos_[i])) return eventos_[i];
            return std::nullopt;
        }
    }
}

std::optional<nlohmann::json> ServicoSalas::esperar_evento(const std::string& nome, std::chrono::milliseconds limite,
                                                           std::optional<int> n, std::size_t desde) {
    return esperar(
        [&](const nlohmann::json& e) {
            // An event without "n" counts as -1, so it does not match a connection number of 0 or
            // more.
            return e.value("evento", "") == nome && (!n || e.value("n", -1) == *n);
        },
        limite, desde);
}

bool ServicoSalas::esperar_contagem(const std::string& nome, std::size_t n, std::chrono::milliseconds limite) {
    std::unique_lock<std::mutex> l(m_);
    // Counts from the start of the list, not from this call. The end of the child's output wakes
    // the wait too and makes the result false.
    return cv_.wait_for(l, limite, [&] {
        std::size_t k = 0;
        for (const auto& e : eventos_)
            if (e.value("evento", "") == nome) ++k;
        return k >= n || acabou_;
    }) && !acabou_;
}

std::vector<nlohmann::json> ServicoSalas::eventos() const {
    std::lock_guard<std::mutex> g(m_);
    return eventos_;
}

std::vector<nlohmann::json> ServicoSalas::eventos(const std::string& nome) const {
    std::vector<nlohmann::json> r;
    std::lock_guard<std::mutex> g(m_);
    for (const auto& e : eventos_)
        if (e.value("evento", "") == nome) r.push_back(e);
    return r;
}

std::size_t ServicoSalas::quantos() const {
    std::lock_guard<std::mutex> g(m_);
    return eventos_.size();
}

// ---------------------------------------------------------------- manual clock

bool RelogioManual::esperar(const evento::Evento& parada, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    // The end is fixed in manual time: asked for 1000 ms at 5000, the wait ends once avancar() has
    // brought agora_ to 6000.
    const auto fim = agora_ + d;
    // Recorded under the same lock that fixed the end, so a test that sees this request can call
    // avancar() knowing it counts towards this wait.
    pedidos_.push_back(d);
    cv_.notify_all();
    for (;;) {
        if (parada.is_set()) return true;
        if (agora_ >= fim) return false;
        // Setting parada does not notify cv_, so the wait is cut into 2 ms slices that look at it
        // again.
        cv_.wait_for(l, std::chrono::milliseconds(2));
    }
}

void RelogioManual::avancar(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> g(m_);
    agora_ += d;
    cv_.notify_all();
}

bool RelogioManual::esperar_pedidos(std::size_t n, std::chrono::milliseconds limite) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limite, [&] { return pedidos_.size() >= n; });
}

bool RelogioManual::esperar_pedido(std::chrono::milliseconds d, std::size_t vezes, std::chrono::milliseconds limite) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limite, [&] {
        return static_cast<std::size_t>(std::count(pedidos_.begin(), pedidos_.end(), d)) >= vezes;
    });
}

std::vector<std::chrono::milliseconds> RelogioManual::pedidos() const {
    std::lock_guard<std::mutex> g(m_);
    return pedidos_;
}

}  // namespace tavix::teste
