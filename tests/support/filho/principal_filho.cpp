// Main of the test programs that serve as their own controller-enumeration child, as both
// programs do: the child mode is answered before anything else. When TAVIX_TESTE_FILHOS
// names a file, every start with the child flag appends its arguments to it (one line,
// separated by tabs), so a test can see whether and how a child was started.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavix_core/seeder_controles.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> argumentos(argv, argv + argc);
    if (argumentos.size() > 1 && argumentos[1] == tavix::seeder_controles::FLAG_ENUM) {
        if (const char* marca = std::getenv("TAVIX_TESTE_FILHOS")) {
            std::ofstream f(marca, std::ios::app);
            for (std::size_t i = 1; i < argumentos.size(); ++i) f << (i > 1 ? "\t" : "") << argumentos[i];
            f << '\n';
        }
    }
    try {
        if (tavix::seeder_controles::atender_flag(argumentos)) return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
