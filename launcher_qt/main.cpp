// TAVIX Launcher's entry. The process ends with std::_Exit and the start-up's code, so no
// static destructor races the background check, telemetry or task threads still running.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "launcher_qt/launcher.hpp"
#include "launcher_qt/registro.hpp"
#include "ui_qt/instalador_linux.hpp"

int main(int argc, char** argv) {
    int codigo = 1;
    tavix::launcher::ganchos().instalador = tavix::ui::instalador_linux::main;
    tavix::launcher::registrar_tudo();
    try {
        codigo = tavix::launcher::executar(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "TAVIX Launcher: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "TAVIX Launcher: erro desconhecido" << std::endl;
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(codigo);
}
