#include "tests/support/servidor_x.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::teste {

namespace {

namespace pl = plataforma::linux;

bool so_listando() {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    const std::string linha((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return linha.find("--gtest_list_tests") != std::string::npos;
}

bool so_digitos(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The display number Xvfb -displayfd 1 writes: its standard error shares the pipe, so it is
// the line of digits alone. None when the server ends or says nothing in time.
std::optional<std::string> numero_do_display(pl::Processo& servidor, std::chrono::seconds espera) {
    const auto limite = std::chrono::steady_clock::now() + espera;
    while (std::chrono::steady_clock::now() < limite) {
        const pl::Pedaco linha = servidor.ler_linha(std::chrono::seconds(1));
        if (linha.estado == pl::Leitura::Fim) return std::nullopt;
        if (linha.estado == pl::Leitura::Dados && so_digitos(linha.dados)) return linha.dados;
    }
    return std::nullopt;
}

}  // namespace

bool servidor_x_proprio() {
    static bool pronto = false;
    if (pronto) return true;
    if (so_listando()) return false;
    try {
        pl::OpcoesProcesso op;
        op.argv = {"Xvfb", "-displayfd", "1", "-terminate", "-nolisten", "tcp", "-screen", "0", "1280x800x24"};
        op.saida = pl::Saida::Capturar;
        auto processo = std::make_unique<pl::Processo>(op);
        const auto numero = numero_do_display(*processo, std::chrono::seconds(30));
        if (!numero) return false;
        ::setenv("DISPLAY", (":" + *numero).c_str(), 1);
        // Held to the end of the process and never destroyed: destroying it would kill the
        // server under the running tests. The server ends by itself with the process
        // (-terminate).
        static pl::Processo* servidor = nullptr;
        servidor = processo.release();
        // Keep reading what the server writes, so a full pipe never blocks it.
        std::thread([] {
            try {
                while (servidor->ler(std::chrono::seconds(60)).estado != pl::Leitura::Fim) {
                }
            } catch (...) {
            }
        }).detach();
        pronto = true;
        return true;
    } catch (...) {
    }
    return false;
}

TelaPropria::TelaPropria(const std::string& tela) {
    pl::OpcoesProcesso op;
    // -noreset: the programs come and go, and one connecting while the server resets after
    // the last one left would be refused.
    op.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", tela};
    op.saida = pl::Saida::Capturar;
    servidor_ = std::make_unique<pl::Processo>(op);
    const auto numero = numero_do_display(*servidor_, std::chrono::seconds(60));
    if (!numero) throw std::runtime_error("Xvfb gave no display number");
    display_ = ":" + *numero;
}

// The helper's process object kills the server when it is destroyed.
TelaPropria::~TelaPropria() = default;

}  // namespace tavix::teste
