#pragma once
// Fixtures shared by the tests: a temporary install tree with the core initialised on it,
// and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tavix::teste {

namespace fs = std::filesystem;

// How many times longer a time limit that a test gives the code under test must be in an
// AddressSanitizer build, where every process starts and runs several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int LENTIDAO_SANITIZADA = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int LENTIDAO_SANITIZADA = 8;
#else
inline constexpr int LENTIDAO_SANITIZADA = 1;
#endif
#else
inline constexpr int LENTIDAO_SANITIZADA = 1;
#endif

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
