// The order in which the games-folder move makes its marker durable: the marker's bytes
// reach the disk before its rename, and the rename reaches the disk (the data folder is
// flushed) before the move goes on with anything else. Recorded by the kill shim in a child.
#include "tavix_core/mudanca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/parada.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

class MudancaOrdem : public teste::InstalacaoTemporaria {};

struct Chamada {
    std::string op;
    fs::path caminho;  // resolved, so that a descriptor's path and a name compare
};

// The shim's record: "<op> <path>" per line.
std::vector<Chamada> ler_registro(const fs::path& arquivo) {
    std::vector<Chamada> r;
    std::ifstream f(arquivo);
    for (std::string linha; std::getline(f, linha);) {
        const auto espaco = linha.find(' ');
        if (espaco == std::string::npos) continue;
        std::error_code ec;
        fs::path p = fs::weakly_canonical(linha.substr(espaco + 1), ec);
        if (ec) p = linha.substr(espaco + 1);
        r.push_back({linha.substr(0, espaco), p});
    }
    return r;
}

bool e_rename(const std::string& op) { return op == "rename" || op == "renameat" || op == "renameat2"; }
bool e_fsync(const std::string& op) { return op == "fsync" || op == "fdatasync"; }

}  // namespace

// The child: moves the library to the folder in its environment.
TEST(DISABLED_MudancaOrdemFilho, Move) {
    const char* raiz = std::getenv("TAVIX_ORDEM_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    install::change_roms_dir(std::getenv("TAVIX_ORDEM_PARA"));
}

TEST_F(MudancaOrdem, CadaPassoDoRegistroChegaAoDiscoAntesDoSeguinte) {
    db::set_setting("roms_dir", "");
    teste::escrever_arquivo(paths::DEFAULT_ROMS_DIR / "snes" / "a.sfc", "rom a");
    teste::escrever_arquivo(paths::DEFAULT_ROMS_DIR / "n64" / "sub" / "b.z64", "rom b");
    const fs::path para = raiz() / "disco" / "jogos";
    const fs::path registro = raiz() / "registro.txt";

    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_MudancaOrdemFilho.Move");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_ORDEM_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_ORDEM_PARA"] = para.string();
    filho.ambiente["TAVIX_PARADA_REGISTRO"] = registro.string();
    filho.ops = "fsync,fdatasync,rename,renameat,renameat2";
    ASSERT_GT(teste::parada::contar(filho), 0);
    ASSERT_EQ(teste::ler_arquivo(para / "snes" / "a.sfc"), "rom a");

    const fs::path dados = fs::canonical(paths::DATA_DIR);
    const auto chamadas = ler_registro(registro);
    int marcadores = 0;
    for (std::size_t i = 0; i < chamadas.size(); ++i) {
        const auto& c = chamadas[i];
        if (!e_rename(c.op) || c.caminho.parent_path() != dados ||
            !c.caminho.filename().string().starts_with(std::string(mudanca::ARQUIVO_MARCADOR) + "."))
            continue;
        ++marcadores;
        SCOPED_TRACE("registro gravado pela " + std::to_string(marcadores) + "ª vez");
        // Its bytes were flushed under the temporary name, after the previous step.
        bool escrito = false;
        for (std::size_t j = i; j-- > 0;) {
            if (e_rename(chamadas[j].op) && chamadas[j].caminho.parent_path() == dados) break;
            if (e_fsync(chamadas[j].op) && chamadas[j].caminho == c.caminho) escrito = true;
        }
        EXPECT_TRUE(escrito) << c.caminho;
        // The very next thing is the data folder flushed: the new name is on the disk.
        ASSERT_LT(i + 1, chamadas.size());
        EXPECT_TRUE(e_fsync(chamadas[i + 1].op) && chamadas[i + 1].caminho == dados)
            << chamadas[i + 1].op << " " << chamadas[i + 1].caminho;
    }
    EXPECT_GE(marcadores, 1);
}
