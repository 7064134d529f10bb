#include "tavix_core/paths.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <vector>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/pasta_so_leitura.hpp"

using namespace tavix;
namespace fs = std::filesystem;
using teste::PastaTemporaria;

namespace {

void pasta(const fs::path& p) { fs::create_directories(p); }
void arquivo(const fs::path& p) { teste::escrever_arquivo(p, "{}"); }

}  // namespace

// The root search, case by case: E is the start folder, G its grandparent, P its parent.
TEST(DescobrirRaizes, TabelaDeCasos) {
    struct Caso {
        const char* nome;
        std::vector<std::string> pastas, arquivos;  // relative to the top folder T
        std::string esperado_root, esperado_app;     // relative to T
    };
    // Layout: T/g/p/e is the start folder.
    const std::vector<Caso> casos = {
        {"emulationstation em E", {"g/p/e/emulationstation"}, {}, "g/p/e", "g/p/e"},
        {"tavix/emulationstation em E", {"g/p/e/tavix/emulationstation"}, {}, "g/p/e/tavix", "g/p/e"},
        {"primeira passada olha os tres antes da segunda",
         {"g/emulationstation"}, {"g/p/e/data/tavix_bootstrap.json"}, "g", "g"},
        {"bootstrap com pasta tavix", {"g/p/e/tavix"}, {"g/p/e/data/tavix_bootstrap.json"},
         "g/p/e/tavix", "g/p/e"},
        {"bootstrap sem pasta tavix", {}, {"g/p/e/data/tavix_bootstrap.json"}, "g/p/e", "g/p/e"},
        {"nada, pai com tavix", {"g/p/tavix", "g/p/e"}, {}, "g/p/tavix", "g/p"},
        {"nada, pai sem tavix", {"g/p/e"}, {}, "g/p", "g/p"},
    };
    for (const auto& c : casos) {
        PastaTemporaria t;
        pasta(t.caminho() / "g/p/e");
        for (auto& p : c.pastas) pasta(t.caminho() / p);
        for (auto& a : c.arquivos) arquivo(t.caminho() / a);
        const auto r = paths::descobrir_raizes(t.caminho() / "g/p/e");
        EXPECT_EQ(r.root, (t.caminho() / c.esperado_root).lexically_normal()) << c.nome;
        EXPECT_EQ(r.app, (t.caminho() / c.esperado_app).lexically_normal()) << c.nome;
    }
}

// A set TAVIX_RAIZ never falls back to the executable's folder: a folder that is not an
// install yet becomes one (created when missing), and one that cannot be made is refused.
TEST(Inicializar, TavixRaizQueAindaNaoEInstalacaoEUsadaOuRecusada) {
    PastaTemporaria exe, t;
    pasta(exe.caminho() / "emulationstation");
    for (const fs::path& raiz : {t.caminho() / "vazia", t.caminho() / "nova/funda"}) {
        if (raiz.filename() == "vazia") pasta(raiz);
        ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
        core::inicializar(exe.caminho());
        EXPECT_EQ(paths::ROOT_DIR, raiz);
        EXPECT_EQ(paths::APP_DIR, raiz);
        EXPECT_EQ(paths::DB_FILE, raiz / "data/tavix.db");
        EXPECT_EQ(paths::DEFAULT_ROMS_DIR, raiz / "roms");
        EXPECT_TRUE(fs::is_directory(raiz / "data")) << raiz;
    }
    EXPECT_FALSE(fs::exists(exe.caminho() / "data"));

    arquivo(t.caminho() / "arquivo");
    arquivo(t.caminho() / "sem-data/data");
    for (const fs::path& raiz : {t.caminho() / "arquivo", t.caminho() / "arquivo/raiz", t.caminho() / "sem-data"}) {
        ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
        try {
            core::inicializar(exe.caminho());
            ADD_FAILURE() << "aceitou " << raiz;
        } catch (const paths::RaizInvalida& e) {
            const std::string msg = e.what();
            EXPECT_TRUE(msg.starts_with("Não dá para usar a pasta do TAVIX “" + raiz.string() +
                                        "” (indicada pela variável TAVIX_RAIZ): "))
                << msg;
        }
    }
    EXPECT_FALSE(fs::exists(exe.caminho() / "data"));
    ::unsetenv("TAVIX_RAIZ");
}

TEST(Inicializar, TavixRaizValidoVence) {
    PastaTemporaria exe, raiz;
    pasta(exe.caminho() / "emulationstation");
    pasta(raiz.caminho() / "tavix/emulationstation");
    ::setenv("TAVIX_RAIZ", raiz.caminho().c_str(), 1);
    core::inicializar(exe.caminho());
    EXPECT_EQ(paths::ROOT_DIR, raiz.caminho() / "tavix");
    EXPECT_EQ(paths::APP_DIR, raiz.caminho());
    EXPECT_EQ(paths::DB_FILE, raiz.caminho() / "data/tavix.db");
    EXPECT_EQ(paths::UTILITARIOS_DIR, raiz.caminho() / "utilitarios");
    EXPECT_EQ(paths::DEFAULT_ROMS_DIR, raiz.caminho() / "tavix/roms");
}

// TAVIX_RAIZ is the install as it stands: a folder above it that holds an install of its own
// (a test install beside a clone's main one, a wizard install in a home folder that holds
// "emulationstation") is never looked at, and nothing is written there.
TEST(Inicializar, TavixRaizEAInstalacaoComoEla) {
    struct Caso {
        const char* nome;
        std::vector<std::string> pastas, arquivos;  // below the top folder T; TAVIX_RAIZ is T/g/p/e
        std::string root;                            // expected, below T (the app root is T/g/p/e)
    };
    const std::vector<Caso> casos = {
        {"só a configuração, o pai com emulationstation", {"g/p/emulationstation"},
         {"g/p/e/data/tavix_bootstrap.json"}, "g/p/e"},
        {"configuração e pasta tavix, o avô com tavix/emulationstation", {"g/tavix/emulationstation", "g/p/e/tavix"},
         {"g/p/e/data/tavix_bootstrap.json"}, "g/p/e/tavix"},
        {"tavix/emulationstation, o pai com emulationstation", {"g/p/e/tavix/emulationstation", "g/p/emulationstation"},
         {}, "g/p/e/tavix"},
        {"nada ainda, o pai com emulationstation", {"g/p/e", "g/p/emulationstation"}, {}, "g/p/e"},
    };
    PastaTemporaria exe;
    pasta(exe.caminho() / "emulationstation");
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        PastaTemporaria t;
        for (auto& p : c.pastas) pasta(t.caminho() / p);
        for (auto& a : c.arquivos) arquivo(t.caminho() / a);
        const fs::path raiz = t.caminho() / "g/p/e";
        EXPECT_EQ(paths::raizes_da_instalacao(raiz), (paths::Raizes{t.caminho() / c.root, raiz}));
        ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
        core::inicializar(exe.caminho());
        EXPECT_EQ(paths::ROOT_DIR, t.caminho() / c.root);
        EXPECT_EQ(paths::APP_DIR, raiz);
        EXPECT_TRUE(fs::is_directory(raiz / "data"));
        EXPECT_FALSE(fs::exists(t.caminho() / "g/p/data"));
        EXPECT_FALSE(fs::exists(t.caminho() / "g/data"));
    }
    ::unsetenv("TAVIX_RAIZ");
}

// A TAVIX_RAIZ whose data folder takes no writes (or cannot be made) is refused at once,
// naming the folder and the cause and saying what to check, rather than failing later at the
// store without either. The variable is named only when the player set it: the install the
// wizard recorded (which the start script and the menu entry pass on) is the program's own.
TEST(Inicializar, TavixRaizSemGravacaoNosDadosERecusado) {
    const std::string recusa = ::geteuid() == 0 ? "somente leitura" : "sem permissão";
    const std::string conferir =
        "Confira se essa pasta aceita gravação e se o disco não está cheio nem montado como somente leitura";
    struct Caso {
        const char* nome;
        std::vector<std::string> pastas, arquivos;
        std::string so_leitura;  // below TAVIX_RAIZ; "" is the folder itself
        std::string causa;       // after "…pasta do TAVIX “<raiz>”[ (…TAVIX_RAIZ)]: "
        std::string registro;    // the install record's text; "{raiz}" is the folder
    };
    const std::vector<Caso> casos = {
        {"instalação com dados só de leitura", {"emulationstation"}, {"data/tavix.db"}, "data",
         "não é possível gravar em {raiz}/data ({recusa})", ""},
        {"a instalação registrada, aberta pelo menu", {"emulationstation"}, {"data/tavix.db"}, "data",
         "não é possível gravar em {raiz}/data ({recusa})", "  {raiz}/\nlixo\n"},
        {"outra instalação registrada", {"emulationstation"}, {"data/tavix.db"}, "data",
         "não é possível gravar em {raiz}/data ({recusa})", "{raiz}-outra\n"},
        {"pasta nova com dados só de leitura", {}, {"data/tavix.log"}, "data",
         "não é possível gravar em {raiz}/data ({recusa})", ""},
        {"instalação sem dados numa pasta só de leitura", {"emulationstation"}, {}, "",
         "não foi possível criar {raiz}/data ({recusa})", "{raiz}"},
    };
    auto trocar = [](std::string s, const std::string& de, const std::string& para) {
        for (std::size_t i = s.find(de); i != std::string::npos; i = s.find(de, i + para.size()))
            s.replace(i, de.size(), para);
        return s;
    };
    PastaTemporaria exe, conf;
    pasta(exe.caminho() / "emulationstation");
    ::setenv("XDG_CONFIG_HOME", conf.caminho().c_str(), 1);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        PastaTemporaria t;
        const fs::path raiz = t.caminho() / "raiz";
        pasta(raiz);
        for (auto& p : c.pastas) pasta(raiz / p);
        for (auto& a : c.arquivos) arquivo(raiz / a);
        fs::remove_all(conf.caminho() / "tavix");
        if (!c.registro.empty()) {
            pasta(conf.caminho() / "tavix");
            std::ofstream(conf.caminho() / "tavix/raiz") << trocar(c.registro, "{raiz}", raiz.string());
        }
        const bool do_jogador = c.registro.empty() || c.registro.find("-outra") != std::string::npos;
        teste::PastaSoLeitura so_leitura(c.so_leitura.empty() ? raiz : raiz / c.so_leitura);
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        const std::string esperada =
            "Não dá para usar a pasta do TAVIX “" + raiz.string() + "”" +
            (do_jogador ? " (indicada pela variável TAVIX_RAIZ)" : "") + ": " +
            trocar(trocar(c.causa, "{raiz}", raiz.string()), "{recusa}", recusa) + ". " + conferir +
            (do_jogador ? ", ou indique outra pasta em TAVIX_RAIZ" : "") + ". Depois, abra o TAVIX de novo.";
        ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
        EXPECT_EQ(teste::mensagem_de_erro<paths::RaizInvalida>([&] { core::inicializar(exe.caminho()); }), esperada);
        EXPECT_FALSE(fs::exists(exe.caminho() / "data"));
    }
    ::unsetenv("TAVIX_RAIZ");
    ::unsetenv("XDG_CONFIG_HOME");
}

// The refusal of an install folder, a name that would leave its folder and a path through a
// link read in the player's language on the screen, the folder, the name and the system's
// cause inside; what() keeps the Portuguese.
TEST(Inicializar, RecusasNaLinguaDoJogador) {
    PastaTemporaria exe, t;
    pasta(exe.caminho() / "emulationstation");
    const fs::path raiz = t.caminho() / "raiz";
    pasta(raiz / "emulationstation");
    arquivo(raiz / "data/tavix.db");
    pasta(t.caminho() / "fora");
    fs::create_symlink(t.caminho() / "fora", t.caminho() / "link");
    teste::PastaSoLeitura so_leitura(raiz / "data");
    if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
    const bool root = ::geteuid() == 0;
    struct Caso {
        const char* lingua;
        std::string raiz, nome, link;
    };
    const std::vector<Caso> casos = {
        {"en",
         "The TAVIX folder “" + raiz.string() + "” (named by the TAVIX_RAIZ variable) cannot be used: " +
             raiz.string() + "/data takes no writes (" + (root ? "read-only" : "no permission") +
             "). Check that this folder takes writes",
         "File name not valid: \"../x\".", "Path through a symbolic link: \"" + (t.caminho() / "link").string() + "\"."},
        {"es",
         "No se puede usar la carpeta de TAVIX “" + raiz.string() + "” (indicada por la variable TAVIX_RAIZ): "
         "no se puede escribir en " + raiz.string() + "/data (" + (root ? "solo lectura" : "sin permiso") +
             "). Comprueba que esa carpeta admite escritura",
         "Nombre de archivo no válido: \"../x\".",
         "Ruta a través de un enlace simbólico: \"" + (t.caminho() / "link").string() + "\"."},
    };
    ::setenv("TAVIX_RAIZ", raiz.c_str(), 1);
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        std::string pt, jogador;
        try {
            core::inicializar(exe.caminho());
        } catch (const paths::RaizInvalida& e) {
            pt = e.what();
            jogador = para_o_jogador(e);
        }
        std::string nome_pt, nome, link_pt, link;
        try {
            paths::juntar_seguro(t.caminho(), "../x");
        } catch (const paths::CaminhoInseguro& e) {
            nome_pt = e.what();
            nome = para_o_jogador(e);
        }
        try {
            paths::conferir_dentro_real(t.caminho(), t.caminho() / "link");
        } catch (const paths::CaminhoInseguro& e) {
            link_pt = e.what();
            link = para_o_jogador(e);
        }
        i18n::set_language("pt");
        EXPECT_TRUE(jogador.starts_with(c.raiz)) << jogador;
        EXPECT_TRUE(jogador.ends_with(", or name another folder in TAVIX_RAIZ. Then open TAVIX again.") ||
                    jogador.ends_with(", o indica otra carpeta en TAVIX_RAIZ. Después, abre TAVIX de nuevo."))
            << jogador;
        EXPECT_TRUE(pt.starts_with("Não dá para usar a pasta do TAVIX “" + raiz.string() +
                                   "” (indicada pela variável TAVIX_RAIZ): não é possível gravar em "))
            << pt;
        EXPECT_EQ(nome, c.nome);
        EXPECT_EQ(nome_pt, "Nome de arquivo inválido: \"../x\".");
        EXPECT_EQ(link, c.link);
        EXPECT_EQ(link_pt, "Caminho por link simbólico: \"" + (t.caminho() / "link").string() + "\".");
    }
    ::unsetenv("TAVIX_RAIZ");
}

class PathsInstalado : public teste::InstalacaoTemporaria {};

TEST_F(PathsInstalado, RomsDirSegueAConfiguracaoSoQuandoAPastaExiste) {
    EXPECT_EQ(paths::roms_dir(), paths::DEFAULT_ROMS_DIR);
    PastaTemporaria disco;
    db::set_setting("roms_dir", (disco.caminho() / "roms").string());
    EXPECT_EQ(paths::roms_dir(), paths::DEFAULT_ROMS_DIR);  // disk "unplugged"
    pasta(disco.caminho() / "roms");
    EXPECT_EQ(paths::roms_dir(), disco.caminho() / "roms");
    EXPECT_EQ(paths::system_dir("PSX"), disco.caminho() / "roms/PSX");
    db::set_setting("roms_dir", "");
    EXPECT_EQ(paths::roms_dir(), paths::DEFAULT_ROMS_DIR);
}

TEST_F(PathsInstalado, TempDirCriaAPasta) {
    const auto t = paths::temp_dir("psx");
    EXPECT_EQ(t, raiz() / "roms/psx/TEMP");
    EXPECT_TRUE(fs::is_directory(t));
    EXPECT_FALSE(fs::exists(paths::system_dir("snes")));
}

TEST_F(PathsInstalado, LinhaDeLogTemOFormatoExato) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    paths::log("RUNNER", "Começou: jogo.iso");
    paths::log("EXTRAS", "segunda");
    const std::string texto = teste::ler_arquivo(paths::LOG_FILE);
    const std::regex linha(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] RUNNER Começou: jogo\.iso\n)"
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] EXTRAS segunda\n)");
    EXPECT_TRUE(std::regex_match(texto, linha)) << texto;
}

TEST_F(PathsInstalado, LogNuncaFalha) {
    fs::remove_all(paths::DATA_DIR);
    teste::escrever_arquivo(paths::DATA_DIR, "arquivo no lugar da pasta");
    EXPECT_NO_THROW(paths::log("RUNNER", "perdida"));
}

TEST(CleanEnv, PastaPrivadaSaiDoPathEQtSai) {
    paths::Ambiente env = {{"PATH", "/opt/tavix/lib:/usr/bin:/opt/tavix/lib"},
                           {"QT_PLUGIN_PATH", "x"},
                           {"QT_QPA_PLATFORM_PLUGIN_PATH", "x"},
                           {"QML2_IMPORT_PATH", "x"},
                           {"QML_IMPORT_PATH", "x"},
                           {"HOME", "/home/deck"}};
    paths::limpar_empacotado(env, "/opt/tavix/lib");
    EXPECT_EQ(env, (paths::Ambiente{{"PATH", "/usr/bin"}, {"HOME", "/home/deck"}}));

    paths::Ambiente sem_path;
    paths::limpar_empacotado(sem_path, "/opt/tavix/lib");
    EXPECT_EQ(sem_path, (paths::Ambiente{{"PATH", ""}}));
}

TEST(CleanEnv, CopiaOAmbienteSemMudarOProcesso) {
    ::setenv("TAVIX_TESTE_VAR", "valor com espaço", 1);
    auto env = paths::clean_env();
    EXPECT_EQ(env.at("TAVIX_TESTE_VAR"), "valor com espaço");
    env["TAVIX_TESTE_VAR"] = "outro";
    EXPECT_STREQ(::getenv("TAVIX_TESTE_VAR"), "valor com espaço");
}

TEST(CaminhoCurto, PrefixosDoWindows) {
    EXPECT_EQ(paths::caminho_curto(R"(\\?\UNC\servidor\share\jogo.iso)").string(),
              R"(\\servidor\share\jogo.iso)");
    EXPECT_EQ(paths::caminho_curto(R"(\\?\C:\Jogos\a.iso)").string(), R"(C:\Jogos\a.iso)");
    EXPECT_EQ(paths::caminho_curto("/home/deck/roms").string(), "/home/deck/roms");
}

TEST(Varrer, OrdemDeCimaParaBaixoELinksNaoEntram) {
    PastaTemporaria t;
    const fs::path r = t.caminho();
    teste::escrever_arquivo(r / "a/dentro.txt", "x");
    teste::escrever_arquivo(r / "a/b/fundo.txt", "x");
    teste::escrever_arquivo(r / "solto.txt", "x");
    fs::create_directory_symlink(r / "a", r / "link");

    std::vector<fs::path> tudo;
    for (const auto& p : paths::varrer(r)) tudo.push_back(p);
    auto pos = [&](const fs::path& p) {
        return std::find(tudo.begin(), tudo.end(), p) - tudo.begin();
    };
    ASSERT_EQ(tudo.size(), 6u);  // a, link, solto.txt, a/b, a/dentro.txt, a/b/fundo.txt
    for (const auto& p : tudo) EXPECT_TRUE(p.is_absolute());
    EXPECT_LT(pos(r / "a"), pos(r / "solto.txt"));      // folders before files
    EXPECT_LT(pos(r / "link"), pos(r / "solto.txt"));
    EXPECT_LT(pos(r / "a"), pos(r / "a/dentro.txt"));   // a folder before its contents
    EXPECT_LT(pos(r / "a/b"), pos(r / "a/b/fundo.txt"));
    EXPECT_EQ(pos(r / "link/dentro.txt"), static_cast<long>(tudo.size()));

    std::vector<fs::path> arquivos;
    for (const auto& p : paths::varrer(r, true)) arquivos.push_back(p);
    EXPECT_EQ(arquivos.size(), 3u);
    for (const auto& p : arquivos) EXPECT_TRUE(fs::is_regular_file(p)) << p;

    EXPECT_FALSE(paths::varrer(r / "nao-existe").proximo().has_value());
}

TEST(Tamanho, ZeroQuandoNaoLe) {
    PastaTemporaria t;
    teste::escrever_arquivo(t.caminho() / "f.bin", std::string(1234, 'x'));
    EXPECT_EQ(paths::tamanho(t.caminho() / "f.bin"), 1234u);
    EXPECT_EQ(paths::tamanho(t.caminho() / "falta.bin"), 0u);
}

TEST(JuntarSeguro, RecusaNomesQueSaemDaPasta) {
    const fs::path base = "/srv/roms/psx";
    EXPECT_EQ(paths::juntar_seguro(base, "Jogo (Brazil).iso"), "/srv/roms/psx/Jogo (Brazil).iso");
    EXPECT_EQ(paths::juntar_seguro(base, "a/b.iso"), "/srv/roms/psx/a/b.iso");
    EXPECT_EQ(paths::juntar_seguro(base, "..bin"), "/srv/roms/psx/..bin");
    EXPECT_EQ(paths::juntar_seguro("/srv/roms/psx/", "x"), "/srv/roms/psx/x");
    for (std::string ruim : {std::string(""), std::string(".."), std::string("."), std::string("./"),
                             std::string("../psx2/x"), std::string("a/../../x"),
                             std::string("/etc/passwd"), std::string("a/.."),
                             std::string("x\0y", 3)}) {
        EXPECT_THROW(paths::juntar_seguro(base, ruim), paths::CaminhoInseguro) << ruim;
        EXPECT_FALSE(paths::relativo_seguro(ruim)) << ruim;
    }
    for (const char* bom : {"Jogo (Brazil).iso", "a/b.iso", "..bin", "./a", "a//b", "a/./b", "a/"}) {
        EXPECT_TRUE(paths::relativo_seguro(bom)) << bom;
        EXPECT_NO_THROW(paths::juntar_seguro(base, bom)) << bom;
    }
}

TEST(SufixoRadical, PontoInicialNaoEExtensao) {
    struct {
        const char *nome, *sufixo, *radical;
    } casos[] = {{".bashrc", "", ".bashrc"},   {"Jogo.", "", "Jogo."},
                 {"a.tar.gz", ".gz", "a.tar"}, {"Jogo (1.1).zip", ".zip", "Jogo (1.1)"},
                 {"sem", "", "sem"},           {"pasta.d/arquivo", "", "arquivo"}};
    for (auto& c : casos) {
        EXPECT_EQ(paths::sufixo(c.nome), c.sufixo) << c.nome;
        EXPECT_EQ(paths::radical(c.nome), c.radical) << c.nome;
    }
}

// CR and LF inside a message (a name from the server) never start a line of their own.
TEST_F(PathsInstalado, LogTrocaQuebrasDeLinhaPorEspaco) {
    paths::log(paths::tag::SYNC, "jogo \"A\r\n[2020-01-01 00:00:00] RUNNER forjado\"\n");
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find("SYNC jogo \"A  [2020-01-01 00:00:00] RUNNER forjado\" \n"), std::string::npos);
}

// A name holding terminal escapes, other controls and bytes that are not UTF-8 gives a
// line that is valid UTF-8 with no control character.
TEST_F(PathsInstalado, LogSoTemUtf8ValidoSemControles) {
    paths::log(paths::tag::RUNNER, "jogo \x1b[2J\x1b]0;t\x07 A\tB\x7f\xC2\x85 caf\xE9 \xFF\xFE ok ç");
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    ASSERT_TRUE(log.ends_with("\n"));
    const std::string linha = log.substr(0, log.size() - 1);
    EXPECT_TRUE(texto::utf8_valido(linha)) << linha;
    for (const char c : linha) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << linha;
    EXPECT_EQ(linha.find("\xC2\x85"), std::string::npos) << "a C1 control";
    EXPECT_TRUE(linha.ends_with("RUNNER jogo  [2J ]0;t  A B   caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok ç")) << linha;
}

// The Unicode line separators do not break the line either, and no direction control
// reaches the file: an unclosed U+202E in a name would show the rest of the line reversed
// in any viewer.
TEST_F(PathsInstalado, LogSemSeparadoresNemControlesDeDirecao) {
    paths::log(paths::tag::ONLINE, "sala \u202Eetirovaf\u2028[2020-01-01 00:00:00] RUNNER x\u2029"
                                   "\u2066a\u2067b\u2068c\u2069\u202A\u202B\u202C\u202D\u200E\u200F\u061C fim");
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_TRUE(log.ends_with("] ONLINE sala etirovaf [2020-01-01 00:00:00] RUNNER x abc fim\n")) << log;
}

// A message from outside of megabytes (a name a service sent) leaves one short line: cut at
// a code point, never inside a UTF-8 sequence, and marked as cut.
TEST_F(PathsInstalado, LogCortaMensagensLongas) {
    struct Caso {
        const char* nome;
        std::string mensagem;
        std::string comeco;  // what the kept part is made of
    };
    const Caso casos[] = {
        {"letras", std::string(4'000'000, 'a'), "a"},
        {"dois bytes", [] {
             std::string s;
             for (int i = 0; i < 100'000; ++i) s += "ç";
             return s;
         }(), "ç"},
        {"quatro bytes", [] {
             std::string s;
             for (int i = 0; i < 100'000; ++i) s += "\xF0\x9F\x8E\xAE";
             return s;
         }(), "\xF0\x9F\x8E\xAE"},
        {"bytes soltos", std::string(1'000'000, '\x80'), "\xEF\xBF\xBD"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove(paths::LOG_FILE);
        paths::log(paths::tag::ONLINE, c.mensagem);
        const std::string log = teste::ler_arquivo(paths::LOG_FILE);
        ASSERT_TRUE(log.ends_with("…\n")) << log.substr(log.size() > 80 ? log.size() - 80 : 0);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        EXPECT_TRUE(texto::utf8_valido(log));
        const auto inicio = log.find("] ONLINE ");
        ASSERT_NE(inicio, std::string::npos);
        const std::string corpo = log.substr(inicio + 2, log.size() - inicio - 2 - std::string("…\n").size());
        // The tag, its space and the message's first code points: LOG_MAX_PONTOS in all.
        std::string esperado = "ONLINE ";
        for (std::size_t i = esperado.size(); i < paths::LOG_MAX_PONTOS; ++i) esperado += c.comeco;
        EXPECT_EQ(corpo, esperado);
    }
    // A message at the cap is whole.
    fs::remove(paths::LOG_FILE);
    paths::log("RUNNER", std::string(paths::LOG_MAX_PONTOS - 7, 'b'));
    EXPECT_TRUE(teste::ler_arquivo(paths::LOG_FILE).ends_with("RUNNER " + std::string(paths::LOG_MAX_PONTOS - 7, 'b') + "\n"));
}

namespace {
fs::path log_antigo() { return fs::path(paths::LOG_FILE.string() + ".1"); }
// A log file of `tamanho` bytes of whole lines.
std::string encher_log(std::size_t tamanho) {
    std::string s;
    s.reserve(tamanho);
    while (s.size() + 32 <= tamanho) s += "[2020-01-01 00:00:00] RUNNER x\n";
    s += std::string(tamanho - s.size() - 1, 'y') + "\n";
    teste::escrever_arquivo(paths::LOG_FILE, s);
    return s;
}
}  // namespace

// A log file that reached its size becomes tavix.log.1 (an older one replaced) and the line
// begins a new file.
TEST_F(PathsInstalado, LogCheioVaiParaOArquivoAntigo) {
    const std::string pequeno = encher_log(paths::LOG_MAX_BYTES - 100);
    paths::log("RUNNER", "ainda cabe");
    EXPECT_FALSE(fs::exists(log_antigo()));
    EXPECT_TRUE(teste::ler_arquivo(paths::LOG_FILE).starts_with(pequeno));

    for (int vez = 0; vez < 2; ++vez) {
        SCOPED_TRACE(vez);
        const std::string cheio = encher_log(paths::LOG_MAX_BYTES);
        paths::log("RUNNER", "depois da troca");
        EXPECT_EQ(teste::ler_arquivo(log_antigo()), cheio);
        const std::string novo = teste::ler_arquivo(paths::LOG_FILE);
        EXPECT_EQ(std::count(novo.begin(), novo.end(), '\n'), 1) << novo;
        EXPECT_TRUE(novo.ends_with("] RUNNER depois da troca\n")) << novo;
    }
}

// A rotation that cannot be made (the old file's name is taken by a folder) loses no line
// and raises nothing: the line goes to the full file.
TEST_F(PathsInstalado, LogSemTrocaContinuaNoMesmoArquivo) {
    fs::create_directories(log_antigo() / "ocupado");
    const std::string cheio = encher_log(paths::LOG_MAX_BYTES);
    EXPECT_NO_THROW(paths::log("RUNNER", "sem troca"));
    EXPECT_NO_THROW(paths::log("RUNNER", "de novo"));
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    ASSERT_TRUE(log.starts_with(cheio));
    EXPECT_EQ(log.substr(cheio.size()).find("] RUNNER sem troca\n"), 20u);
    EXPECT_NE(log.find("] RUNNER de novo\n"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(log_antigo() / "ocupado"));
}

// Two processes appending to a log that fills up rotate it once: every line of both is in
// one of the two files, whole, and the lines from before are all in the old one.
TEST_F(PathsInstalado, DoisProcessosTrocamOLogUmaVezSo) {
    const std::string antes = encher_log(paths::LOG_MAX_BYTES - 2000);
    constexpr int LINHAS = 400;
    std::vector<pid_t> filhos;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < LINHAS; ++i)
                paths::log("RUNNER", "processo " + std::to_string(p) + " linha " + std::to_string(i) + " fim");
            ::_exit(0);
        }
        filhos.push_back(pid);
    }
    for (const pid_t pid : filhos) {
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    const std::string velho = teste::ler_arquivo(log_antigo());
    const std::string novo = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_TRUE(velho.starts_with(antes));
    EXPECT_LT(novo.size(), paths::LOG_MAX_BYTES);
    const std::string tudo = velho.substr(antes.size()) + novo;
    const std::regex forma(R"(\[[0-9: -]{19}\] RUNNER processo [01] linha [0-9]+ fim)");
    std::map<std::string, int> vistas;
    std::size_t i = 0;
    while (i < tudo.size()) {
        const auto fim = tudo.find('\n', i);
        ASSERT_NE(fim, std::string::npos);
        const std::string linha = tudo.substr(i, fim - i);
        ASSERT_TRUE(std::regex_match(linha, forma)) << linha;
        ++vistas[linha.substr(linha.find("processo"))];
        i = fim + 1;
    }
    EXPECT_EQ(vistas.size(), 2u * LINHAS);
    for (const auto& [l, n] : vistas) EXPECT_EQ(n, 1) << l;
}

// Containment once links are resolved: the base may be a link; a link inside it may not
// lead out, and a link (even dangling) at the target is refused.
TEST(DentroReal, LinksSaoResolvidosAntesDaComparacao) {
    const teste::PastaTemporaria raiz("tavix-real");
    const fs::path cartao = raiz.caminho() / "cartao";
    const fs::path fora = raiz.caminho() / "fora";
    fs::create_directories(cartao / "sub");
    fs::create_directories(fora);
    const fs::path base = raiz.caminho() / "console";  // a link to the card
    fs::create_directory_symlink(cartao, base);
    fs::create_directory_symlink(fora, cartao / "saida");
    fs::create_symlink(fora / "nada", cartao / "pendurado.iso");
    fs::create_symlink(cartao / "sub", cartao / "volta");

    struct Caso {
        fs::path alvo;
        bool dentro;
    };
    const std::vector<Caso> casos = {
        {base / "novo.iso", true},          {base / "sub" / "x.iso", true},
        {base / "ainda" / "nao" / "x.iso", true}, {base / "volta" / "x.iso", true},
        {base / "saida" / "x.iso", false},  {base / "pendurado.iso", false},
        {base / "saida", false},            {raiz.caminho() / "x.iso", false},
    };
    for (const auto& c : casos) {
        EXPECT_EQ(paths::dentro_real(base, c.alvo), c.dentro) << c.alvo;
    }
    EXPECT_THROW(paths::juntar_seguro_real(base, "saida/x.iso"), paths::CaminhoInseguro);
    EXPECT_EQ(paths::juntar_seguro_real(base, "sub/x.iso"), base / "sub" / "x.iso");
}
