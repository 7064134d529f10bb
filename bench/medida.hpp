#pragma once
// Measuring with proof, for the benchmarks: the loopback server in a process of its own (its
// serving time is not counted as the project's), runs of the two sides taken in turn, the
// ratio printed as the median of the pairs with the minimum and maximum, and the checks
// that both sides produced the same result before any ratio is printed.
//
// Single-threaded use from main(); ServidorSeparado must be made before any thread starts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/comum.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix::bench {

namespace fs = std::filesystem;
using Relogio = std::chrono::steady_clock;

inline constexpr int PARES_MINIMOS = 5;

inline double desde(Relogio::time_point t0) {
    return std::chrono::duration<double>(Relogio::now() - t0).count();
}


// Times of the reference tool and of the project, one pair per round.
struct Pares {
    std::vector<double> referencia, nosso;

    // Ratio reference / project of each pair: 1 or more means as fast as the tool.
    std::vector<double> razoes() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < nosso.size(); ++i) r.push_back(referencia[i] / nosso[i]);
        return r;
    }
    void imprimir(const std::string& nome, const std::string& ferramenta) const {
        const auto r = razoes();
        std::printf("%s: %s %s s, tavix %s s (medianas de %zu pares); razão %s/tavix mediana %s, mín %s, máx %s\n",
                    nome.c_str(), ferramenta.c_str(), fixo(mediana(referencia), 3).c_str(),
                    fixo(mediana(nosso), 3).c_str(), r.size(), ferramenta.c_str(), fixo(mediana(r), 2).c_str(),
                    fixo(*std::min_element(r.begin(), r.end()), 2).c_str(),
                    fixo(*std::max_element(r.begin(), r.end()), 2).c_str());
        std::fflush(stdout);
    }
};

// Runs the two sides `pares` times (at least PARES_MINIMOS), alternating which goes first.
// Each side returns its own time in seconds (so it can leave setup and checks out) and
// throws when its result is wrong.
inline Pares alternar(int pares, const std::function<double()>& referencia, const std::function<double()>& nosso) {
    Pares p;
    pares = std::max(pares, PARES_MINIMOS);
    for (int i = 0; i < pares; ++i) {
        if (i % 2 == 0) {
            p.referencia.push_back(referencia());
            p.nosso.push_back(nosso());
        } else {
            p.nosso.push_back(nosso());
            p.referencia.push_back(referencia());
        }
    }
    return p;
}

// Runs a tool to its end; its output when asked. Throws when it fails.
inline void rodar(const std::vector<std::string>& argv, std::string* saida = nullptr,
                  const std::optional<fs::path>& pasta = std::nullopt) {
    plataforma::linux::OpcoesProcesso op;
    op.argv = argv;
    op.pasta = pasta;
    const auto r = plataforma::linux::executar(op);
    if (saida) *saida = r.saida;
    if (!r.termino.sucesso()) throw std::runtime_error(argv.front() + " falhou: " + r.saida);
}

inline std::string md5(const fs::path& p) { return downloader::compute_md5(p); }

// Throws unless the file has the expected MD5; then deletes it for the next run.
inline void conferir_e_apagar(const fs::path& p, const std::string& md5_esperado, const std::string& quem) {
    if (md5(p) != md5_esperado) throw std::runtime_error(quem + ": MD5 diferente do original");
    fs::remove(p);
}

// `curl` (one connection) of `url` into `destino`, its MD5 checked; the transfer's seconds.
inline double baixar_com_curl(const std::string& url, const fs::path& destino, const std::string& md5_esperado) {
    const auto t0 = Relogio::now();
    rodar({"curl", "--silent", "--show-error", "--fail", "--output", destino.string(), url});
    const double t = desde(t0);
    conferir_e_apagar(destino, md5_esperado, "curl");
    return t;
}

// Every file below `raiz` (relative path → size and MD5); links as "-> target".
inline std::map<std::string, std::string> retrato_da_arvore(const fs::path& raiz) {
    std::map<std::string, std::string> r;
    for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), raiz).string();
        if (it->is_symlink()) {
            r[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            r[rel] = "/";
        } else {
            r[rel] = std::to_string(fs::file_size(it->path())) + " " + md5(it->path());
        }
    }
    return r;
}

// Throws with the first difference when the two trees differ.
inline void arvores_iguais(const fs::path& a, const fs::path& b) {
    const auto ra = retrato_da_arvore(a), rb = retrato_da_arvore(b);
    if (ra == rb) return;
    for (const auto& [k, v] : ra) {
        const auto it = rb.find(k);
        if (it == rb.end()) throw std::runtime_error("árvores diferentes: " + k + " só em " + a.string());
        if (it->second != v) throw std::runtime_error("árvores diferentes: " + k);
    }
    throw std::runtime_error("árvores diferentes: " + b.string() + " tem entradas a mais");
}

// The loopback test server running in a child process: `configurar` sets its routes there.
class ServidorSeparado {
public:
    explicit ServidorSeparado(const std::function<void(teste::ServidorHttp&)>& configurar) {
        int porta_fd[2], vida_fd[2];
        if (::pipe(porta_fd) != 0 || ::pipe(vida_fd) != 0) throw std::runtime_error("pipe falhou");
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork falhou");
        if (pid_ == 0) {
            ::close(porta_fd[0]);
            ::close(vida_fd[1]);
            int codigo = 0;
            try {
                teste::ServidorHttp srv;
                configurar(srv);
                const int porta = srv.porta();
                if (::write(porta_fd[1], &porta, sizeof porta) != sizeof porta) std::_Exit(1);
                ::close(porta_fd[1]);
                char c;
                // Serves until the parent closes its end (or dies).
                while (::read(vida_fd[0], &c, 1) > 0) {
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "servidor: %s\n", e.what());
                codigo = 1;
            }
            std::_Exit(codigo);
        }
        ::close(porta_fd[1]);
        ::close(vida_fd[0]);
        vida_ = vida_fd[1];
        if (::read(porta_fd[0], &porta_, sizeof porta_) != sizeof porta_) {
            ::close(porta_fd[0]);
            throw std::runtime_error("o servidor não subiu");
        }
        ::close(porta_fd[0]);
    }
    ~ServidorSeparado() {
        ::close(vida_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ServidorSeparado(const ServidorSeparado&) = delete;
    ServidorSeparado& operator=(const ServidorSeparado&) = delete;

    std::string url(const std::string& caminho) const {
        return "http://127.0.0.1:" + std::to_string(porta_) + caminho;
    }

private:
    pid_t pid_ = -1;
    int vida_ = -1;
    int porta_ = 0;
};

}  // namespace tavix::bench
