// Where scripts/run says the install lives, for the layouts a clone can be in: the folder the
// launcher's own root discovery picks, and the line it prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = tavix::paths;
namespace proc = tavix::plataforma::linux;
using tavix::teste::escrever_arquivo;
using tavix::teste::PastaTemporaria;

// parent_path() drops the last component, so TAVIX_TESTS_DIR must not end in a slash: "a/tests"
// gives "a", but "a/tests/" gives "a/tests".
const fs::path SCRIPT = fs::path(TAVIX_TESTS_DIR).parent_path() / "scripts" / "pasta-instalacao.sh";

// Runs one function of the script with the checkout `clone` and, when given, TAVIX_RAIZ.
std::string chamar(const std::string& funcao, const fs::path& clone, const std::string& raiz = {}) {
    proc::OpcoesProcesso op;
    // After -c and its command, bash takes the next word as $0, so the script's path is $1 and the
    // checkout $2. Passed as arguments and quoted, they may hold spaces; `funcao` becomes part of
    // the command itself.
    op.argv = {"bash", "-c", "source \"$1\" && " + funcao + " \"$2\"", "bash", SCRIPT.string(), clone.string()};
    paths::Ambiente env{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    // The map is built from nothing, so without `raiz` the variable is absent from it, not empty,
    // whatever the test run itself has set.
    if (!raiz.empty()) env["TAVIX_RAIZ"] = raiz;
    op.ambiente = env;
    const auto e = proc::executar(op, std::chrono::seconds(30));
    // ASSERT_EQ needs a function returning void, so a failure here is recorded and the output
    // still goes back to the caller's comparison.
    EXPECT_EQ(e.termino.codigo, 0) << e.saida;
    return e.saida;
}

// Each layout is built on disk and the script's two lines are compared twice: with the table, then
// with what the C++ discovery finds for the same tree. A change of the rule in one of the two
// places fails here.
TEST(PastaDaInstalacao, TheSameFolderTheLauncherFindsForEachLayout) {
    struct Caso {
        const char* nome;
        std::vector<std::string> pastas;  // made below the case's folder
        std::vector<std::string> arquivos;
        std::string raiz;                 // TAVIX_RAIZ below the case's folder ("" : unset)
        std::string instalacao, jogos;    // expected, below the case's folder
    };
    // The checkout is at x/clone in every case, so "x" is the folder that holds it and "" is two
    // levels above it. For "jogos em tavix/", x/tavix/emulationstation exists: the install stays
    // "x" and the games move to "x/tavix".
    const std::vector<Caso> casos = {
        {"clone novo", {}, {}, "", "x", "x"},
        {"instalação ao lado", {"x/emulationstation"}, {}, "", "x", "x"},
        {"jogos em tavix/", {"x/tavix/emulationstation"}, {}, "", "x", "x/tavix"},
        {"configuração dois acima", {}, {"data/tavix_bootstrap.json"}, "", "", ""},
        {"TAVIX_RAIZ com instalação", {"outra/emulationstation"}, {}, "outra", "outra", "outra"},
        {"TAVIX_RAIZ só com a configuração", {}, {"outra/data/tavix_bootstrap.json"}, "outra", "outra", "outra"},
        {"TAVIX_RAIZ ao lado de outra instalação", {"emulationstation"}, {"outra/data/tavix_bootstrap.json"}, "outra",
         "outra", "outra"},
        {"TAVIX_RAIZ com tavix/emulationstation", {"outra/tavix/emulationstation", "emulationstation"}, {}, "outra",
         "outra", "outra/tavix"},
        {"TAVIX_RAIZ com a configuração e a pasta tavix", {"outra/tavix"}, {"outra/data/tavix_bootstrap.json"},
         "outra", "outra", "outra/tavix"},
        {"TAVIX_RAIZ sem instalação é uma instalação nova", {"vazia"}, {}, "vazia", "vazia", "vazia"},
        {"TAVIX_RAIZ que ainda não existe", {}, {}, "nova", "nova", "nova"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nome);
        // Made anew for each case, so the marker folders of one layout cannot be found in the
        // next.
        const PastaTemporaria t("tavix-clone");
        // Paths are compared as text below, so symbolic links in the temporary folder's path are
        // resolved before anything is derived from it.
        const fs::path base = fs::canonical(t.caminho());
        const fs::path clone = base / "x" / "clone";
        fs::create_directories(clone / "scripts");
        for (const auto& p : c.pastas) fs::create_directories(base / p);
        for (const auto& a : c.arquivos) escrever_arquivo(base / a, "{}");
        const fs::path instalacao = (base / c.instalacao).lexically_normal();
        const fs::path jogos = (base / c.jogos).lexically_normal();
        // base / "" ends in a slash, as "/tmp/t/", and has no filename; parent_path() then gives
        // "/tmp/t", the form the script prints.
        auto sem_barra = [](fs::path p) { return p.has_filename() ? p : p.parent_path(); };

        const std::string saida = chamar("tavix_pasta_da_instalacao", clone, c.raiz.empty() ? "" : (base / c.raiz).string());
        EXPECT_EQ(saida, sem_barra(instalacao).string() + "\n" + sem_barra(jogos).string() + "\n");
        // The launcher's own discovery, from the checkout or from TAVIX_RAIZ alone, agrees.
        const paths::Raizes r =
            c.raiz.empty() ? paths::descobrir_raizes(clone) : paths::raizes_da_instalacao(base / c.raiz);
        // `app` is the install folder and `root` the games folder, in the order of the script's
        // two lines.
        EXPECT_EQ(saida, r.app.string() + "\n" + r.root.string() + "\n");
    }
}

// The same checkout is announced twice. At first both folders are the same and one line is
// expected; once tavix/emulationstation exists beside the checkout, the games folder differs and
// gets a second line.
TEST(PastaDaInstalacao, ScriptsRunPrintsTheFolderItUses) {
    const PastaTemporaria t("tavix-clone");
    const fs::path base = fs::canonical(t.caminho());
    const fs::path clone = base / "clone";
    fs::create_directories(clone);
    EXPECT_EQ(chamar("tavix_anunciar_instalacao", clone),
              "TAVIX install folder: " + base.string() + " (TAVIX_RAIZ chooses another; see README.md)\n");
    fs::create_directories(base / "tavix" / "emulationstation");
    EXPECT_EQ(chamar("tavix_anunciar_instalacao", clone),
              "TAVIX install folder: " + base.string() +
                  " (TAVIX_RAIZ chooses another; see README.md)\nGames and EmulationStation: " +
                  (base / "tavix").string() + "\n");

    // scripts/run prints it before starting the launcher.
    const std::string run = tavix::teste::ler_arquivo(fs::path(TAVIX_TESTS_DIR).parent_path() / "scripts" / "run");
    const auto anuncio = run.find("tavix_anunciar_instalacao \"$TAVIX_TOP\"");
    ASSERT_NE(anuncio, std::string::npos);
    // The script is read, not started: the position of the two calls in its text stands for their
    // order.
    EXPECT_LT(anuncio, run.find("exec \"$TAVIX_BUILD/TAVIX Launcher\""));
}

TEST(PastaDaInstalacao, ShellcheckReportsNothing) {
    // Looked for in the system folders, not in the PATH of the test run; when it is missing the
    // test fails instead of being skipped.
    const auto sc = proc::procurar_no_path("shellcheck", std::string("/usr/bin:/bin"));
    ASSERT_TRUE(sc) << "shellcheck não está instalado (scripts/debian-packages.txt)";
    proc::OpcoesProcesso op;
    op.argv = {sc->string(), SCRIPT.string()};
    const auto e = proc::executar(op, std::chrono::seconds(60));
    EXPECT_EQ(e.termino.codigo, 0);
    EXPECT_EQ(e.saida, "");
}

}  // namespace
