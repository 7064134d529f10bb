#pragma once
// Fixtures shared by the tests: a temporary install tree with the core initialised on it,
// and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavix::teste {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class PastaTemporaria {
public:
    explicit PastaTemporaria(const std::string& prefixo = "tavix-teste");
    ~PastaTemporaria();
    PastaTemporaria(const PastaTemporaria&) = delete;
    PastaTemporaria& operator=(const PastaTemporaria&) = delete;
    const fs::path& caminho() const { return caminho_; }
    operator const fs::path&() const { return caminho_; }

private:
    fs::path caminho_;
};

// A temporary install (root with "emulationstation" and "data"), TAVIX_RAIZ pointing at it,
// and the core initialised on it. Roots are fixed once per process, and every test case
// runs in its own process, so each test gets its own tree and its own store file.
class InstalacaoTemporaria : public ::testing::Test {
protected:
    void SetUp() override;
    fs::path raiz() const { return pasta_.caminho(); }

private:
    PastaTemporaria pasta_{"tavix-raiz"};
};

// Same tree; named for tests that are about the store file.
using BancoTemporario = InstalacaoTemporaria;

void escrever_arquivo(const fs::path& p, const std::string& conteudo);
std::string ler_arquivo(const fs::path& p);

}  // namespace tavix::teste
