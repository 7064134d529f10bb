/*
 * Points HOME and PATH at temporary folders, on top of the temporary install.
 */
#include "tests/support/casa_falsa.hpp"

#include <stdlib.h>

namespace tavix::teste {

void InstalacaoComCasa::SetUp() {
    InstalacaoTemporaria::SetUp();
    fs::create_directories(home());
    fs::create_directories(bin());
    ::setenv("HOME", home().c_str(), 1);
    const std::string depois = path_depois();
    // The colon is added only before a real list: an empty PATH entry means the current folder.
    const std::string path = bin().string() + (depois.empty() ? "" : ":" + depois);
    ::setenv("PATH", path.c_str(), 1);
}

void InstalacaoComCasa::script(const fs::path& p, const std::string& corpo) {
    escrever_arquivo(p, corpo);
    fs::permissions(p, fs::perms::owner_all);
}

}  // namespace tavix::teste
