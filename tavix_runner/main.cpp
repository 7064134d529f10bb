// TAVIX Runner's entry: one game per run; the process ends with std::_Exit so no static
// destructor races a thread that is still running.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tavix_runner/janela_download.hpp"
#include "tavix_runner/runner.hpp"

int main(int argc, char** argv) {
    int codigo = 1;
    try {
        std::vector<std::string> args(argv, argv + argc);
        tavix::runner::ganchos().janela_download = tavix::runner::abrir_janela_download;
        codigo = tavix::runner::executar(args);
    } catch (const std::exception& e) {
        std::cerr << "TAVIX Runner: " << e.what() << std::endl;
        tavix::runner::log(std::string("erro: ") + e.what());
        codigo = 1;
    } catch (...) {
        std::cerr << "TAVIX Runner: erro desconhecido" << std::endl;
        codigo = 1;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(codigo);
}
