// Emulator, BIOS and ROMs-folder installs against the loopback link proxy, with real ZIPs.
#include "tavix_core/i18n.hpp"
#include "tavix_core/install.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/pastas_de_saves.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/saves.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/atualizacao_parada.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/imutavel.hpp"
#include "tests/support/instaladores_falsos.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

class Install : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        cat = std::make_unique<teste::CatalogoFalso>();
    }
    static std::string md5(const std::string& bytes) { return teste::md5_de(bytes); }
    void emulador(const std::string& nome, const std::string& pacote, const std::optional<std::string>& md5_linha) {
        cat->arquivo(proxy_client::SYSTEM_EMULATORS, nome + ".zip", pacote);
        db::EntradaEmulador e;
        e.name = nome;
        e.file = nome + ".zip";
        e.md5 = md5_linha;
        db::replace_emulators({e});
    }
    std::optional<db::Emulador> linha(const std::string& nome) const {
        for (auto& e : db::all_emulators()) if (e.name == nome) return e;
        return std::nullopt;
    }
    fs::path emus() const { return paths::EMULATORS_DIR; }
    // The dated folders where an update kept the losing versions of an emulator's data.
    std::vector<fs::path> anteriores(const std::string& pasta) const {
        std::vector<fs::path> r;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(emus() / ".download", ec))
            if (e.path().filename().string().rfind(pasta + ".anterior-", 0) == 0) r.push_back(e.path());
        return r;
    }
    // An update of "dolphin" stopped at each of its steps in turn (see its definition).
    // Stops the update at every `fatias`-th operation from the `fatia`-th (1-based), so a
    // long run can be shared among tests that each fit a sanitizer build on a busy machine.
    void atualizacao_parada_em_cada_passo(bool com_dados, long fatia = 1, long fatias = 1);
    std::unique_ptr<teste::CatalogoFalso> cat;
};

}  // namespace

TEST_F(Install, PastaSoComConfigRecebeOPacoteSemEmbrulhoEGuardaOUsuario) {
    const fs::path d = emus() / "dolphin";
    teste::escrever_arquivo(d / "user" / "config.ini", "do usuario");
    teste::escrever_arquivo(d / "user" / "keys" / "prod.keys", "chave velha");
    teste::escrever_arquivo(d / "saves" / "s1", "save");
    const std::string pacote = teste::zip_em_memoria({{"Dolphin/dolphin.exe", "MZ"},
                                                      {"Dolphin/user/config.ini", "padrao"},
                                                      {"Dolphin/user/keys/prod.keys", "chave nova"},
                                                      {"Dolphin/user/nand/system/Contents/fw", "fw novo"}});
    emulador("dolphin", pacote, md5(pacote));
    EXPECT_TRUE(install::emulator_missing("dolphin"));

    double ultimo = -1;
    EXPECT_TRUE(install::ensure_emulator("dolphin", [&](const std::string&, double f) {
        EXPECT_GE(f, ultimo);
        ultimo = f;
    }));
    EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ");
    EXPECT_EQ(teste::ler_arquivo(d / "user" / "config.ini"), "do usuario");
    EXPECT_EQ(teste::ler_arquivo(d / "user" / "keys" / "prod.keys"), "chave nova");
    EXPECT_EQ(teste::ler_arquivo(d / "user" / "nand" / "system" / "Contents" / "fw"), "fw novo");
    EXPECT_EQ(teste::ler_arquivo(d / "saves" / "s1"), "save");
    EXPECT_FALSE(fs::exists(d / "Dolphin"));
    EXPECT_FALSE(fs::exists(emus() / ".download" / "dolphin.userdata"));
    EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
    EXPECT_FALSE(install::emulator_outdated("dolphin"));
    EXPECT_FALSE(install::ensure_emulator("dolphin"));
}

TEST_F(Install, SemMd5InstaladoNuncaDesatualizado) {
    teste::escrever_arquivo(emus() / "pcsx2" / "bin" / "pcsx2.EXE", "MZ");
    emulador("pcsx2", "qualquer", "abc");
    EXPECT_FALSE(install::emulator_missing("pcsx2"));
    EXPECT_FALSE(install::emulator_outdated("pcsx2"));
    EXPECT_FALSE(install::ensure_emulator("pcsx2", {}, nullptr, true));
    EXPECT_EQ(cat->pedidos_de_link(proxy_client::SYSTEM_EMULATORS, "pcsx2.zip"), 0u);
    db::set_emulator_installed("pcsx2", "ABD ");
    EXPECT_TRUE(install::emulator_outdated("pcsx2"));
}

TEST_F(Install, HashErradoReleOCatalogo) {
    const std::string pacote = teste::zip_em_memoria({{"ppsspp.exe", "MZ"}});
    // The catalogue re-read brings the same wrong MD5: the hash failure stands.
    emulador("ppsspp", pacote, md5("outro"));
    cat->secao("emulators", nlohmann::json::array({{{"name", "ppsspp"}, {"file", "ppsspp.zip"}, {"md5", md5("outro")}}}));
    try {
        install::ensure_emulator("ppsspp");
        ADD_FAILURE() << "sem erro";
    } catch (const install::HashNaoConfere& e) {
        EXPECT_STREQ(e.what(), "emulador PPSSPP: hash não confere");
    }
    EXPECT_TRUE(install::emulator_missing("ppsspp"));
    // On the screen in the player's language.
    for (const auto& [lingua, texto] : {std::pair{"en", "emulator PPSSPP: the hash does not match"},
                                        std::pair{"es", "emulador PPSSPP: el hash no coincide"}}) {
        SCOPED_TRACE(lingua);
        i18n::set_language(lingua);
        std::string jogador, pt;
        try {
            install::ensure_emulator("ppsspp");
        } catch (const install::HashNaoConfere& e) {
            jogador = e.na_lingua();
            pt = e.what();
        }
        i18n::set_language("pt");
        EXPECT_EQ(jogador, texto);
        EXPECT_EQ(pt, "emulador PPSSPP: hash não confere");
    }
    // Now it brings the package's own MD5: installed with it.
    cat->secao("emulators", nlohmann::json::array({{{"name", "ppsspp"}, {"file", "ppsspp.zip"}, {"md5", md5(pacote)}}}));
    EXPECT_TRUE(install::ensure_emulator("ppsspp"));
    EXPECT_FALSE(install::emulator_missing("ppsspp"));
    EXPECT_EQ(linha("ppsspp")->installed_md5, md5(pacote));
}

TEST_F(Install, DadosDeUmaAtualizacaoInterrompidaVoltam) {
    const fs::path d = emus() / "cemu";
    teste::escrever_arquivo(d / "cemu.exe", "MZ velho");
    teste::escrever_arquivo(emus() / ".download" / "cemu.userdata" / "mlc01" / "save.bin", "do usuario");
    const std::string pacote = teste::zip_em_memoria({{"cemu.exe", "MZ"}, {"mlc01/save.bin", "vazio"}});
    emulador("cemu", pacote, md5(pacote));
    install::install_emulator("cemu", "cemu.zip", md5(pacote));
    EXPECT_EQ(teste::ler_arquivo(d / "mlc01" / "save.bin"), "do usuario");
    EXPECT_EQ(teste::ler_arquivo(d / "cemu.exe"), "MZ");
}

TEST_F(Install, NomesQueSaemDaArvoreSaoRecusados) {
    EXPECT_EQ(install::arquivo_linux("linux/duckstation"), "duckstation-linux.zip");
    EXPECT_EQ(install::nome_do_manifesto("duckstation-linux"), "linux/duckstation");
    EXPECT_EQ(install::pasta_destino("linux/duckstation"), raiz() / "emulators-linux" / "duckstation");
    for (const char* nome : {"linux/..", "linux/", "..", "a/b", "linux/a/b", ""}) {
        SCOPED_TRACE(nome);
        EXPECT_THROW(install::pasta_destino(nome), install::ErroInstalacao);
        EXPECT_THROW(install::install_emulator(nome, "x.zip", std::nullopt), install::ErroInstalacao);
    }
    EXPECT_TRUE(fs::exists(raiz()));
}

TEST_F(Install, BiosZipExtraidaEErradaApagada) {
    cat->arquivo(proxy_client::SYSTEM_BIOS, "pack.zip", teste::zip_em_memoria({{"ps2/scph.bin", "bios ps2"}}));
    db::EntradaBios a, b, c;
    a.file = "pack.zip";
    b.file = "dc/dc_boot.bin";
    b.md5 = md5("certo");
    c.file = "gba_bios.bin";
    c.md5 = md5("meu");
    db::replace_bios({a, b, c});
    cat->arquivo(proxy_client::SYSTEM_BIOS, "dc/dc_boot.bin", "errado");
    teste::escrever_arquivo(paths::BIOS_DIR / "gba_bios.bin", "meu");
    teste::escrever_arquivo(paths::BIOS_DIR / "dc" / "dc_boot.bin", "do usuario");

    EXPECT_EQ(install::install_missing_bios(), 3);
    EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / "ps2" / "scph.bin"), "bios ps2");
    EXPECT_FALSE(fs::exists(paths::BIOS_DIR / "pack.zip"));
    // The mismatch removed only its own download; the user's file stays, still missing.
    EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / "dc" / "dc_boot.bin"), "do usuario");
    EXPECT_EQ(std::distance(fs::directory_iterator(paths::BIOS_DIR / "dc"), fs::directory_iterator()), 1);
    std::vector<std::string> faltam;
    for (const auto& x : db::bios_missing()) faltam.push_back(x.file);
    EXPECT_EQ(faltam, std::vector<std::string>{"dc/dc_boot.bin"});
    EXPECT_EQ(cat->pedidos_de_link(proxy_client::SYSTEM_BIOS, "gba_bios.bin"), 0u);
}

// A BIOS install run by the test below in a child process, on the parent's install tree and
// link proxy (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_InstallNoFilho, Bios) {
    const char* raiz = std::getenv("TAVIX_INSTALL_RAIZ");
    const char* file = std::getenv("TAVIX_INSTALL_BIOS");
    if (!raiz || !file) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    install::install_bios(file, std::nullopt);
    db::set_bios_installed(file);
}

// Two installs of one BIOS pack at once: the second waits for the first (stopped half-way
// through moving the pack's entries in) and asks the server nothing meanwhile; both end well,
// every entry is in the BIOS folder and nothing of the work is left there.
TEST_F(Install, DuasInstalacoesDoMesmoPacoteDeBiosUmaDepoisDaOutra) {
    std::vector<std::pair<std::string, std::string>> entradas;
    for (int i = 0; i < 8; ++i) entradas.emplace_back("ps2/bios" + std::to_string(i) + ".bin", "bios " + std::to_string(i));
    cat->arquivo(proxy_client::SYSTEM_BIOS, "pack.zip", teste::zip_em_memoria(entradas));
    db::EntradaBios a;
    a.file = "pack.zip";
    db::replace_bios({a});
    fs::create_directories(paths::BIOS_DIR);

    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_InstallNoFilho.Bios");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_INSTALL_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_INSTALL_BIOS"] = "pack.zip";
    filho.pasta = paths::BIOS_DIR;
    filho.ops = "rename";
    auto primeira = teste::parada::suspender_em(filho, 4);
    ASSERT_TRUE(teste::parada::esperar_suspenso(primeira.pid()));
    ASSERT_EQ(cat->pedidos_de_link(proxy_client::SYSTEM_BIOS, "pack.zip"), 1u);

    std::exception_ptr erro;
    std::thread segunda([&] {
        try {
            install::install_bios("pack.zip", std::nullopt);
        } catch (...) {
            erro = std::current_exception();
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(cat->pedidos_de_link(proxy_client::SYSTEM_BIOS, "pack.zip"), 1u);
    ::kill(primeira.pid(), SIGCONT);
    const auto fim = primeira.esperar(std::chrono::seconds(60 * teste::LENTIDAO_SANITIZADA));
    segunda.join();
    ASSERT_TRUE(fim);
    EXPECT_TRUE(fim->sucesso());
    if (erro) {
        try {
            std::rethrow_exception(erro);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    for (const auto& [nome, bytes] : entradas) EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / nome), bytes) << nome;
    EXPECT_TRUE(db::bios_missing().empty());
    std::set<std::string> no_topo;
    for (const auto& e : fs::directory_iterator(paths::BIOS_DIR)) no_topo.insert(e.path().filename().string());
    EXPECT_EQ(no_topo, std::set<std::string>{"ps2"});
}

TEST_F(Install, TrocarAPastaDeRoms) {
    const fs::path padrao = paths::DEFAULT_ROMS_DIR;
    teste::escrever_arquivo(padrao / "snes" / "a.sfc", "rom");
    // A new folder: the library moves there and the default path leads to it.
    const fs::path nova = raiz() / "sd" / "roms";
    install::change_roms_dir(nova);
    EXPECT_EQ(teste::ler_arquivo(nova / "snes" / "a.sfc"), "rom");
    EXPECT_TRUE(fs::is_symlink(padrao));
    EXPECT_EQ(fs::read_symlink(padrao), nova);
    EXPECT_EQ(paths::roms_dir(), nova);
    // A folder that already holds files: nothing moves.
    const fs::path cheia = raiz() / "outra";
    teste::escrever_arquivo(cheia / "n64" / "b.z64", "outra rom");
    install::change_roms_dir(cheia);
    EXPECT_TRUE(fs::exists(nova / "snes" / "a.sfc"));
    EXPECT_FALSE(fs::exists(cheia / "snes"));
    EXPECT_EQ(fs::read_symlink(padrao), cheia);
    // Back to the default path while it leads to the current folder: nothing moves.
    install::change_roms_dir(padrao);
    EXPECT_EQ(paths::roms_dir(), padrao);
    EXPECT_EQ(fs::read_symlink(padrao), cheia);
    EXPECT_TRUE(fs::exists(cheia / "n64" / "b.z64"));
}

TEST_F(Install, PacoteLinuxGanhaPermissaoDeExecucao) {
    const std::string pacote = teste::zip_em_memoria({{"duckstation-qt", "#!/bin/sh\nexit 0\n"}, {"leia.txt", "x"}});
    cat->arquivo(proxy_client::SYSTEM_EMULATORS, "duckstation-linux.zip", pacote);
    db::EntradaEmulador e;
    e.name = "linux/duckstation";
    db::replace_emulators({e});
    EXPECT_TRUE(install::emulator_missing("linux/duckstation"));
    EXPECT_TRUE(install::ensure_emulator("linux/duckstation"));
    const fs::path bin = raiz() / "emulators-linux" / "duckstation" / "duckstation-qt";
    EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(install::emulator_missing("linux/duckstation"));
}

// One that fails does not stop the others; once all were tried, the failure names it.
TEST_F(Install, AtualizarTodosEsperaEntreOsEmuladoresENomeiaOQueFalhou) {
    std::vector<db::EntradaEmulador> linhas;
    for (const std::string nome : {"a", "b", "c"}) {
        teste::escrever_arquivo(emus() / nome / (nome + ".exe"), "MZ velho");
        if (nome != "b") {
            cat->arquivo(proxy_client::SYSTEM_EMULATORS, nome + ".zip", teste::zip_em_memoria({{nome + ".exe", "MZ"}}));
        }
        db::EntradaEmulador e;
        e.name = nome;
        e.file = nome + ".zip";
        linhas.push_back(e);
    }
    db::replace_emulators(linhas);
    std::vector<std::string> vistos;
    const auto inicio = std::chrono::steady_clock::now();
    try {
        install::install_all_emulators([&](const std::string& n, double) { vistos.push_back(n); });
        ADD_FAILURE() << "a falha de b não foi dita";
    } catch (const install::ErroInstalacao& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("Não foi possível atualizar: b (", 0), 0u) << m;
        EXPECT_TRUE(m.ends_with("). 2 de 3 emulador(es) atualizado(s).")) << m;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(3000));
    EXPECT_EQ(vistos, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(teste::ler_arquivo(emus() / "c" / "c.exe"), "MZ");
    EXPECT_EQ(teste::ler_arquivo(emus() / "b" / "b.exe"), "MZ velho");
}

TEST_F(Install, TrocarAPastaDeRomsParaOutroVolume) {
    char modelo[] = "/dev/shm/tavix-roms-XXXXXX";
    if (!::mkdtemp(modelo)) GTEST_SKIP() << "sem /dev/shm";
    const fs::path outro = modelo;
    struct Limpa {
        fs::path p;
        ~Limpa() { std::error_code ec; fs::remove_all(p, ec); }
    } limpa{outro};
    teste::escrever_arquivo(paths::DEFAULT_ROMS_DIR / "snes" / "a.sfc", "rom");
    install::change_roms_dir(outro / "roms");
    EXPECT_EQ(teste::ler_arquivo(outro / "roms" / "snes" / "a.sfc"), "rom");
    EXPECT_FALSE(fs::exists(outro / "roms.tavix-movendo"));
    EXPECT_EQ(fs::read_symlink(paths::DEFAULT_ROMS_DIR), outro / "roms");
}

TEST_F(Install, EmuladorDesviadoDeHttpsParaHttpNaoEntra) {
    teste::confiar_na_ca_de_teste();
    teste::ServidorHttp seguro(teste::ServidorHttp::Opcoes{.https = true});
    const std::string pacote = teste::zip_em_memoria({{"cemu.exe", "MZ"}});
    emulador("cemu", pacote, std::nullopt);
    // The link points at an https address that sends the download to plain http.
    seguro.rota("/cemu.zip", teste::redirecionar(cat->servidor().url("/simples/cemu.zip")));
    cat->servidor().rota("/simples/cemu.zip", teste::Rota{.corpo = pacote});
    cat->servidor().rota("/getlink.php", teste::json({{"url", seguro.url("/cemu.zip")}, {"size", "1"}}));
    EXPECT_THROW(install::install_emulator("cemu", "cemu.zip", std::nullopt), downloader::DownloadError);
    EXPECT_EQ(cat->servidor().contar("/simples/cemu.zip"), 0u);
    EXPECT_FALSE(fs::exists(emus() / "cemu" / "cemu.exe"));
}

TEST_F(Install, ComponenteDesviadoDeHttpsParaHttpNaoEntra) {
    teste::confiar_na_ca_de_teste();
    teste::ServidorHttp seguro(teste::ServidorHttp::Opcoes{.https = true});
    teste::ServidorHttp simples;
    teste::InstaladoresFalsos inst(seguro);
    const std::string rel = paths::ES_EXE.lexically_relative(paths::APP_DIR).generic_string();
    const std::string zip = teste::zip_em_memoria({{rel, "#!/bin/sh\n"}});
    inst.pacote("tavix_roleta.zip", zip);
    simples.rota("/tavix_roleta.zip", teste::Rota{.corpo = zip});
    seguro.rota("/desvio", teste::redirecionar(simples.url("/tavix_roleta.zip")));
    inst.endereco("tavix_roleta.zip", seguro.url("/desvio"));
    EXPECT_THROW(install::install_component("tavix_roleta.zip"), downloader::DownloadError);
    EXPECT_EQ(simples.contar("/tavix_roleta.zip"), 0u);
    EXPECT_FALSE(install::roleta_instalada());
    EXPECT_FALSE(fs::exists(paths::APP_DIR / "_tavix_download"));
}

TEST_F(Install, ComponenteExtraidoNaPastaDoAplicativo) {
    teste::ServidorHttp srv;
    teste::InstaladoresFalsos inst(srv);
    const std::string rel = paths::ES_EXE.lexically_relative(paths::APP_DIR).generic_string();
    inst.pacote("tavix_roleta.zip", teste::zip_em_memoria({{rel, "#!/bin/sh\n"}}));
    EXPECT_FALSE(install::roleta_instalada());
    install::install_component("tavix_roleta.zip");
    EXPECT_TRUE(install::roleta_instalada());
    EXPECT_FALSE(fs::exists(paths::APP_DIR / "_tavix_download"));
}

TEST_F(Install, SaveNovoVenceACopiaDeUmaAtualizacaoInterrompida) {
    // An earlier update stopped after stashing: the stash holds old saves and the user's
    // keys; the live folder has since been played and holds newer saves and configuration.
    const fs::path d = emus() / "cemu";
    const fs::path stash = emus() / ".download" / "cemu.userdata";
    teste::escrever_arquivo(d / "cemu.exe", "MZ velho");
    teste::escrever_arquivo(d / "mlc01" / "save.bin", "save novo");
    teste::escrever_arquivo(d / "settings.xml", "config nova");
    teste::escrever_arquivo(stash / "mlc01" / "save.bin", "save velho");
    teste::escrever_arquivo(stash / "mlc01" / "so_no_stash.bin", "velho");
    teste::escrever_arquivo(stash / "user" / "keys" / "prod.keys", "chaves");
    for (const auto& f : {stash / "mlc01" / "save.bin", stash / "mlc01" / "so_no_stash.bin"})
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string pacote = teste::zip_em_memoria({{"cemu.exe", "MZ"}, {"mlc01/save.bin", "vazio"}});
    emulador("cemu", pacote, md5(pacote));

    install::install_emulator("cemu", "cemu.zip", md5(pacote));
    EXPECT_EQ(teste::ler_arquivo(d / "cemu.exe"), "MZ");
    EXPECT_EQ(teste::ler_arquivo(d / "mlc01" / "save.bin"), "save novo");
    EXPECT_FALSE(fs::exists(d / "mlc01" / "so_no_stash.bin"));
    EXPECT_EQ(teste::ler_arquivo(d / "settings.xml"), "config nova");
    EXPECT_EQ(teste::ler_arquivo(d / "user" / "keys" / "prod.keys"), "chaves");
    EXPECT_FALSE(fs::exists(stash));
    // The older copy is kept aside, not deleted.
    const auto outras = anteriores("cemu");
    ASSERT_EQ(outras.size(), 1u);
    EXPECT_EQ(teste::ler_arquivo(outras[0] / "mlc01" / "save.bin"), "save velho");
    EXPECT_EQ(teste::ler_arquivo(outras[0] / "mlc01" / "so_no_stash.bin"), "velho");
}

TEST_F(Install, GuardaMarcadaVoltaSobreOPadraoDoPacoteMasNaoSobreDadosMaisNovos) {
    // An earlier update stopped after the package was placed: the stash is complete (marked)
    // and the folder holds the package's defaults, unless the emulator was used since then.
    struct Caso {
        const char* nome;
        std::chrono::seconds idade_da_pasta;  // age of the folder's config against the mark
        const char* fica;                     // the config that is live afterwards
        const char* ao_lado;                  // the config kept aside
    };
    const std::vector<Caso> casos = {
        {"padrao do pacote", std::chrono::seconds(-60), "meu config", "da pasta"},
        {"usado depois da parada", std::chrono::seconds(60), "da pasta", "meu config"},
    };
    const auto marca = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string pacote = teste::zip_em_memoria(
        {{"dolphin.exe", "MZ novo"}, {"user/config.ini", "padrao novo"}, {"memcards/card.raw", "vazio"}});
    emulador("dolphin", pacote, md5(pacote));
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path d = emus() / "dolphin";
        const fs::path stash = emus() / ".download" / "dolphin.userdata";
        fs::remove_all(d);
        fs::remove_all(emus() / ".download");
        teste::escrever_arquivo(d / "dolphin.exe", "MZ");
        teste::escrever_arquivo(d / "user" / "config.ini", "da pasta");
        fs::last_write_time(d / "user" / "config.ini", marca + c.idade_da_pasta);
        teste::escrever_arquivo(d / "memcards" / "card.raw", "vazio velho");
        fs::last_write_time(d / "memcards" / "card.raw", marca - std::chrono::hours(1));
        teste::escrever_arquivo(stash / "user" / "config.ini", "meu config");
        teste::escrever_arquivo(stash / "memcards" / "card.raw", "meu cartao");
        teste::escrever_arquivo(stash / ".completo", "");
        fs::last_write_time(stash / ".completo", marca);

        install::install_emulator("dolphin", "dolphin.zip", md5(pacote));
        EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
        EXPECT_EQ(teste::ler_arquivo(d / "user" / "config.ini"), c.fica);
        EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "card.raw"), "meu cartao");
        EXPECT_FALSE(fs::exists(stash));
        const auto outras = anteriores("dolphin");
        ASSERT_EQ(outras.size(), 1u);
        EXPECT_EQ(teste::ler_arquivo(outras[0] / "user" / "config.ini"), c.ao_lado);
        EXPECT_EQ(teste::ler_arquivo(outras[0] / "memcards" / "card.raw"), "vazio velho");
        EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(outras[0].string()), std::string::npos);
    }
}

TEST_F(Install, NomesComPontoNaFrenteSaoRecusadosEOsOutrosStashesFicam) {
    const fs::path outro = emus() / ".download" / "cemu.userdata" / "mlc01" / "save.bin";
    const fs::path outro_linux = raiz() / "emulators-linux" / ".download" / "rpcs3.userdata" / "dev_hdd0" / "x";
    teste::escrever_arquivo(outro, "do usuario");
    teste::escrever_arquivo(outro_linux, "do usuario");
    for (const char* nome : {".download", "linux/.download", ".oculto", "linux/.x"}) {
        SCOPED_TRACE(nome);
        cat->arquivo(proxy_client::SYSTEM_EMULATORS, std::string(nome) + ".zip", teste::zip_em_memoria({{"a.exe", "MZ"}}));
        EXPECT_THROW(install::pasta_destino(nome), install::ErroInstalacao);
        EXPECT_THROW(install::install_emulator(nome, "x.zip", std::nullopt), install::ErroInstalacao);
        EXPECT_TRUE(install::emulator_missing(nome));
    }
    EXPECT_EQ(teste::ler_arquivo(outro), "do usuario");
    EXPECT_EQ(teste::ler_arquivo(outro_linux), "do usuario");
}

TEST_F(Install, BiosDoUsuarioFicaComESemMd5) {
    struct Caso {
        std::string file;
        std::optional<std::string> md5;
        std::string do_usuario;
        bool instalada;  // counts as installed afterwards
    };
    const std::vector<Caso> casos = {
        {"sem_md5.bin", std::nullopt, "meu sem md5", true},
        {"md5_confere.bin", md5("certo"), "certo", true},
        {"md5_nao_confere.bin", md5("certo"), "meu diferente", false},
    };
    std::vector<db::EntradaBios> linhas;
    for (const auto& c : casos) {
        cat->arquivo(proxy_client::SYSTEM_BIOS, c.file, "do servidor");
        teste::escrever_arquivo(paths::BIOS_DIR / c.file, c.do_usuario);
        db::EntradaBios b;
        b.file = c.file;
        b.md5 = c.md5;
        linhas.push_back(b);
    }
    // A BIOS pack whose entries include a file the user already has.
    cat->arquivo(proxy_client::SYSTEM_BIOS, "pack.zip",
                 teste::zip_em_memoria({{"ps2/scph.bin", "do pacote"}, {"ps2/novo.bin", "novo"}}));
    teste::escrever_arquivo(paths::BIOS_DIR / "ps2" / "scph.bin", "scph do usuario");
    db::EntradaBios pack;
    pack.file = "pack.zip";
    linhas.push_back(pack);
    db::replace_bios(linhas);

    install::install_missing_bios();
    std::set<std::string> faltam;
    for (const auto& x : db::bios_missing()) faltam.insert(x.file);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / c.file), c.do_usuario);
        EXPECT_EQ(faltam.count(c.file) == 0, c.instalada);
    }
    EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / "ps2" / "scph.bin"), "scph do usuario");
    EXPECT_EQ(teste::ler_arquivo(paths::BIOS_DIR / "ps2" / "novo.bin"), "novo");
    EXPECT_FALSE(fs::exists(paths::BIOS_DIR / "pack.zip"));
    EXPECT_EQ(faltam.count("pack.zip"), 0u);
    const std::string l = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(l.find("BIOS pack.zip: ps2/scph.bin já existe e fica como está"), std::string::npos) << l;
    EXPECT_NE(l.find("BIOS sem_md5.bin: já existe e fica como está"), std::string::npos) << l;
    for (const auto& e : fs::directory_iterator(paths::BIOS_DIR))
        EXPECT_NE(e.path().filename().string().rfind(".tavix-", 0), 0u) << e.path();
}

TEST_F(Install, PastaDeRomsNovaDentroDaAtualOuQueAContemERecusada) {
    const fs::path roms = paths::roms_dir();
    teste::escrever_arquivo(roms / "snes" / "a.sfc", "rom");
    for (const fs::path& nova : {roms / "snes" / "novo", roms / "x" / "y", roms.parent_path(), fs::path("/")}) {
        SCOPED_TRACE(nova.string());
        try {
            install::change_roms_dir(nova);
            ADD_FAILURE() << "aceitou";
        } catch (const install::ErroInstalacao& e) {
            EXPECT_STREQ(e.what(), install::PASTA_ANINHADA);
        }
        EXPECT_EQ(teste::ler_arquivo(roms / "snes" / "a.sfc"), "rom");
        EXPECT_FALSE(fs::exists(roms / "snes" / "novo"));
        EXPECT_FALSE(fs::exists(roms / "x"));
        EXPECT_TRUE(db::get_setting("roms_dir").is_null());
    }
    // The same folder is not nested: it only stores the setting.
    install::change_roms_dir(roms);
    EXPECT_EQ(db::get_setting("roms_dir"), roms.string());
    EXPECT_EQ(teste::ler_arquivo(roms / "snes" / "a.sfc"), "rom");
}

// The update run by the kill test below in a child process, on the parent's install tree
// and link proxy (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_AtualizacaoNoFilho, Atualiza) {
    const char* raiz = std::getenv("TAVIX_ATUALIZACAO_RAIZ");
    const char* md5 = std::getenv("TAVIX_ATUALIZACAO_MD5");
    if (!raiz || !md5) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    const char* outro = std::getenv("TAVIX_ATUALIZACAO_EMULADOR");
    const std::string nome = outro ? outro : "dolphin";
    install::install_emulator(nome, nome + ".zip", std::string(md5));
}

namespace {

// A copy of the folder `de` at `para` (a new folder), its files with their modification
// times: an update's decisions compare those times, so the copy is taken for the same tree.
void copiar_com_tempos(const fs::path& de, const fs::path& para) {
    fs::create_directory(para);
    for (auto it = fs::recursive_directory_iterator(de); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path alvo = para / it->path().lexically_relative(de);
        if (it->is_symlink()) {
            fs::copy_symlink(it->path(), alvo);
        } else if (it->is_directory()) {
            fs::create_directory(alvo);
        } else {
            fs::copy_file(it->path(), alvo);
            fs::last_write_time(alvo, fs::last_write_time(it->path()));
        }
    }
}

}  // namespace

// Stopped at every rename and delete of an update, then updated again, straight away and
// after a start of the program: each stop is made once, in a child (the slow part), and what
// it left is kept aside while a copy takes the first continuation, so both begin from the
// same files and store.
void Install::atualizacao_parada_em_cada_passo(bool com_dados, long fatia, long fatias) {
    // The user's configuration, save and memory card (its folder in a case of its own), and
    // keys the package replaces.
    std::map<std::string, std::string> do_usuario = {
        {"user/config.ini", "meu config"}, {"saves/jogo.sav", "meu save"}, {"Memcards/Mcd001.ps2", "meu cartao"}};
    if (!com_dados) do_usuario.clear();
    const std::string pacote = teste::zip_em_memoria({{"Dolphin/dolphin.exe", "MZ novo"},
                                                      {"Dolphin/sys/a.dat", "a"},
                                                      {"Dolphin/user/config.ini", "padrao"},
                                                      {"Dolphin/user/keys/prod.keys", "chave nova"},
                                                      {"Dolphin/memcards/Mcd001.ps2", "cartao vazio"}});
    const std::string md5_pacote = teste::md5_de(pacote);
    const std::string md5_velho = teste::md5_de("velho");
    emulador("dolphin", pacote, md5_pacote);
    const fs::path emus = paths::EMULATORS_DIR;
    const fs::path d = emus / "dolphin";
    auto preparar = [&] {
        fs::remove_all(d);
        fs::remove_all(emus / ".download");
        db::set_emulator_installed("dolphin", md5_velho);
        teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
        teste::escrever_arquivo(d / "sys" / "b.dat", "b");
        if (com_dados) teste::escrever_arquivo(d / "user" / "keys" / "prod.keys", "chave velha");
        for (const auto& [rel, conteudo] : do_usuario) teste::escrever_arquivo(d / rel, conteudo);
    };
    // No version kept aside in the work area is the user's (the user's are all live).
    auto nada_do_usuario_em = [&](const fs::path& p) {
        for (const auto& [rel, conteudo] : do_usuario) {
            if (fs::exists(p / rel)) {
                EXPECT_NE(teste::ler_arquivo(p / rel), conteudo) << p / rel;
            }
        }
    };
    auto conferir = [&] {
        EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
        EXPECT_FALSE(fs::exists(d / "sys" / "b.dat"));
        EXPECT_EQ(teste::ler_arquivo(d / "user" / "keys" / "prod.keys"), "chave nova");
        for (const auto& [rel, conteudo] : do_usuario) EXPECT_EQ(teste::ler_arquivo(d / rel), conteudo) << rel;
        if (com_dados) {
            EXPECT_FALSE(fs::exists(d / "memcards"));  // the user's "Memcards" took its place
        }
        // Nothing left in the work area but the update's lock and versions kept aside.
        for (const auto& e : fs::directory_iterator(emus / ".download")) {
            if (e.path().filename() == "dolphin.trava") continue;
            EXPECT_EQ(e.path().filename().string().rfind("dolphin.anterior-", 0), 0u) << e.path();
            nada_do_usuario_em(e.path());
        }
    };

    // What the next start leaves, before anything can open the emulator: the user's data
    // live, one whole version of the emulator (the old one, or the new one with its keys),
    // and in the work area nothing but the lock, versions kept aside and the package
    // (whole or partial) that the next update uses again.
    auto conferir_inicio = [&] {
        for (const auto& [rel, conteudo] : do_usuario) EXPECT_EQ(teste::ler_arquivo(d / rel), conteudo) << rel;
        const bool nova = teste::ler_arquivo(d / "dolphin.exe") == "MZ novo";
        // The store names the package in place: a new one is never fetched again.
        EXPECT_EQ(linha("dolphin")->installed_md5, nova ? md5_pacote : md5_velho);
        EXPECT_EQ(fs::exists(d / "sys" / "a.dat"), nova);
        EXPECT_EQ(fs::exists(d / "sys" / "b.dat"), !nova);
        if (nova || com_dados) {
            EXPECT_EQ(teste::ler_arquivo(d / "user" / "keys" / "prod.keys"), nova ? "chave nova" : "chave velha");
        }
        for (const auto& e : fs::directory_iterator(emus)) {
            EXPECT_TRUE(e.path() == d || e.path() == emus / ".download") << e.path();
        }
        for (const auto& e : fs::directory_iterator(emus / ".download")) {
            const std::string nome = e.path().filename().string();
            if (nome == "dolphin.trava" || nome == "dolphin.zip" || nome == "dolphin.zip.part") continue;
            EXPECT_EQ(nome.rfind("dolphin.anterior-", 0), 0u) << e.path();
            nada_do_usuario_em(e.path());
        }
    };

    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_AtualizacaoNoFilho.Atualiza");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_ATUALIZACAO_RAIZ"] = raiz().string();
    filho.ambiente["TAVIX_ATUALIZACAO_MD5"] = md5_pacote;
    filho.pasta = emus;
    preparar();
    const long passos = teste::parada::contar(filho);
    // Download, stash, delete, place and restore each rename or delete something.
    ASSERT_GE(passos, 10);
    {
        SCOPED_TRACE("sem parada");
        conferir();
    }
    const fs::path foto = raiz() / "emuladores-na-parada";
    for (long n = fatia; n <= passos; n += fatias) {
        const std::string onde = "parada na operação " + std::to_string(n) + " de " + std::to_string(passos);
        SCOPED_TRACE(onde);
        preparar();
        EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
        // Once the mark is gone nothing finishes the update any more: the new package in
        // place is already recorded.
        if (!fs::exists(emus / ".download" / "dolphin.userdata" / ".completo") &&
            teste::ler_arquivo(d / "dolphin.exe") == "MZ novo") {
            EXPECT_EQ(linha("dolphin")->installed_md5, md5_pacote);
        }
        // What the stop left is set aside whole; the first continuation works on a copy.
        fs::remove_all(foto);
        fs::rename(emus, foto);
        copiar_com_tempos(foto, emus);
        const auto registrado = linha("dolphin")->installed_md5;
        {
            SCOPED_TRACE("depois a próxima atualização");
            install::install_emulator("dolphin", "dolphin.zip", md5_pacote);
            conferir();
        }
        fs::remove_all(emus);
        fs::rename(foto, emus);
        db::set_emulator_installed("dolphin", registrado);
        {
            SCOPED_TRACE("depois o início do programa e a próxima atualização");
            install::retomar_atualizacoes();
            conferir_inicio();
            install::install_emulator("dolphin", "dolphin.zip", md5_pacote);
            conferir();
        }
        if (HasFailure()) return;
    }
}

// The folder with the user's data, its stops shared among three tests.
TEST_F(Install, AtualizacaoParadaEmCadaPassoNaoPerdeDadosDoUsuario) { atualizacao_parada_em_cada_passo(true, 1, 3); }
TEST_F(Install, AtualizacaoParadaEmCadaPassoNaoPerdeDadosDoUsuarioSegundoTerco) {
    atualizacao_parada_em_cada_passo(true, 2, 3);
}
TEST_F(Install, AtualizacaoParadaEmCadaPassoNaoPerdeDadosDoUsuarioTerceiroTerco) {
    atualizacao_parada_em_cada_passo(true, 3, 3);
}

// A folder that holds none of the user's names: its swap is journaled all the same, so a
// start never leaves it half deleted.
TEST_F(Install, AtualizacaoParadaEmCadaPassoDeUmaPastaSemDadosDoUsuario) {
    atualizacao_parada_em_cada_passo(false);
}

TEST_F(Install, PacoteQueNaoCabeNoDiscoEApagadoEOAvisoDizQuantoFalta) {
    // Each package fills a 1 MiB disk: on its way down (it does not compress), or as it
    // unpacks, by the built-in reader or by 7-Zip.
    std::mt19937 gerador(7);
    std::string aleatorio(1536 * 1024, '\0');
    for (auto& c : aleatorio) c = static_cast<char>(gerador());
    const std::string zeros(4 << 20, '\0');
    teste::PastaTemporaria fonte;
    teste::escrever_arquivo(fonte.caminho() / "dolphin.exe", "MZ novo");
    teste::escrever_arquivo(fonte.caminho() / "sys" / "grande.bin", zeros);
    teste::rodar_ferramenta({"7zz", "a", "-t7z", "dolphin.7z", "dolphin.exe", "sys"}, fonte.caminho());
    struct Caso {
        const char* nome;
        std::string arquivo;
        std::string pacote;
        std::uintmax_t descompactado;  // what it unpacks to (as its index declares); 0: the need is not known
    };
    const std::vector<Caso> casos = {
        {"download", "dolphin.zip", teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}, {"lixo.bin", aleatorio}}), 0},
        {"leitor de ZIP", "dolphin.zip",
         teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}, {"sys/grande.bin", zeros}}), zeros.size() + 7},
        {"7-Zip", "dolphin.7z", teste::ler_arquivo(fonte.caminho() / "dolphin.7z"), zeros.size() + 7},
    };
    const fs::path d = emus() / "dolphin";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::DiscoPequeno disco(emus(), 1 << 20);
        if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
        teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
        teste::escrever_arquivo(d / "user" / "config.ini", "meu config");
        cat->arquivo(proxy_client::SYSTEM_EMULATORS, c.arquivo, c.pacote);
        db::EntradaEmulador e;
        e.name = "dolphin";
        e.file = c.arquivo;
        e.md5 = md5(c.pacote);
        db::replace_emulators({e});
        db::set_emulator_installed("dolphin", md5("velho"));

        // The second try meets the disk as the first one left it: as free as before.
        std::vector<std::string> mensagens;
        for (int tentativa = 0; tentativa < 2; ++tentativa) {
            try {
                install::ensure_emulator("dolphin", {}, nullptr, true);
                ADD_FAILURE() << "instalou";
            } catch (const extractor::NotEnoughSpace& erro) {
                mensagens.push_back(erro.what());
            }
            for (const auto& x : fs::directory_iterator(emus() / ".download"))
                EXPECT_EQ(x.path().filename(), "dolphin.trava") << x.path();
            EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ velho");
            EXPECT_EQ(teste::ler_arquivo(d / "user" / "config.ini"), "meu config");
        }
        ASSERT_EQ(mensagens.size(), 2u);
        EXPECT_EQ(mensagens[0], mensagens[1]);
        auto legivel = [](std::uintmax_t n) { return instalar_membros::tamanho_legivel(static_cast<double>(n)); };
        const std::uintmax_t livre = fs::space(emus()).available;
        const std::string inicio = "Não há espaço para instalar o emulador Dolphin em " + emus().string() + ": ";
        // Without the unpacked size, only the package's is known before the unpacking.
        const std::uintmax_t precisa = c.descompactado ? c.pacote.size() + c.descompactado : c.pacote.size();
        const std::string esperada = inicio + "ele precisa de " + legivel(precisa) + " e há " + legivel(livre) +
                                     " livres. Libere pelo menos " + legivel(precisa - livre) + " e tente de novo.";
        EXPECT_EQ(mensagens[0], esperada);
        EXPECT_EQ(linha("dolphin")->installed_md5, md5("velho"));
    }
}

TEST_F(Install, UmaAtualizacaoPorEmuladorEntreProcessos) {
    // Another process updates the emulator and is held in its download while this one asks
    // for the same update, as the runner does (with its cancel flag) and as "update all"
    // does: this one waits for the other's lock, then finds the emulator up to date and
    // fetches nothing; a cancel while it waits ends the wait at once.
    namespace lx = plataforma::linux;
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}, {"user/config.ini", "padrao"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    struct Caso {
        const char* nome;
        std::function<int(const evento::Evento&)> segunda;
        bool cancela;
    };
    const std::vector<Caso> casos = {
        {"a do runner", [](const evento::Evento& c) { return install::ensure_emulator("dolphin", {}, &c, true) ? 1 : 0; },
         false},
        {"atualizar todos", [](const evento::Evento&) { return install::install_all_emulators(); }, false},
        {"a do runner, cancelada na espera",
         [](const evento::Evento& c) { return install::ensure_emulator("dolphin", {}, &c, true) ? 1 : 0; }, true},
    };
    auto esperar = [](const std::function<bool()>& pronto) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!pronto() && std::chrono::steady_clock::now() < limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pronto();
    };
    const std::string espera = "esperando outra atualização do emulador dolphin terminar";
    auto esperas = [&] {
        const std::string l = teste::ler_arquivo(paths::LOG_FILE);
        std::size_t n = 0;
        for (auto p = l.find(espera); p != std::string::npos; p = l.find(espera, p + 1)) ++n;
        return n;
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(d);
        teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
        teste::escrever_arquivo(d / "user" / "config.ini", "meu config");
        db::set_emulator_installed("dolphin", md5("velho"));
        auto soltar = std::make_shared<evento::Evento>();
        cat->servidor().rota("/segurado/dolphin.zip", teste::Rota{.corpo = pacote, .segurar_ate = soltar});
        cat->servidor().rota("/getlink.php", teste::json({{"url", cat->servidor().url("/segurado/dolphin.zip")}}));
        cat->servidor().limpar_pedidos();
        const std::size_t esperas_antes = esperas();

        lx::OpcoesProcesso op;
        op.argv = teste::parada::argv_do_caso("DISABLED_AtualizacaoNoFilho.Atualiza");
        op.ambiente = paths::clean_env();
        (*op.ambiente)["TAVIX_ATUALIZACAO_RAIZ"] = raiz().string();
        (*op.ambiente)["TAVIX_ATUALIZACAO_MD5"] = md5(pacote);
        lx::Processo outro(op);
        ASSERT_TRUE(esperar([&] { return cat->servidor().contar("/segurado/dolphin.zip") == 1; }));

        evento::Evento cancelar;
        std::optional<int> resultado;
        std::exception_ptr erro;
        std::thread segunda([&] {
            try {
                resultado = c.segunda(cancelar);
            } catch (...) {
                erro = std::current_exception();
            }
        });
        EXPECT_TRUE(esperar([&] { return esperas() > esperas_antes; }));
        if (c.cancela) {
            cancelar.set();
            segunda.join();
        }
        EXPECT_EQ(cat->servidor().contar("/getlink.php"), 1u);
        soltar->set();
        if (!c.cancela) segunda.join();
        const auto fim = outro.esperar(std::chrono::seconds(60));
        ASSERT_TRUE(fim && fim->sucesso());

        if (c.cancela) {
            EXPECT_FALSE(resultado);
            try {
                if (erro) std::rethrow_exception(erro);
                ADD_FAILURE() << "sem erro";
            } catch (const evento::Cancelamento&) {
            }
        } else {
            if (erro) {
                try {
                    std::rethrow_exception(erro);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            }
            EXPECT_EQ(resultado, 0);
        }
        EXPECT_EQ(cat->servidor().contar("/segurado/dolphin.zip"), 1u);
        EXPECT_EQ(cat->servidor().contar("/getlink.php"), 1u);
        EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
        EXPECT_EQ(teste::ler_arquivo(d / "user" / "config.ini"), "meu config");
        EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
    }
}

TEST_F(Install, InicioComAPastaDosEmuladoresSoParaLeituraNaoMexeEmNadaNemFalha) {
    const fs::path d = emus() / "dolphin";
    teste::parar_atualizacao_antes_da_devolucao(d);
    {
        teste::PastaSoLeitura so_leitura(emus());
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        EXPECT_EQ(install::retomar_atualizacoes(), 0);
        EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "Mcd001.ps2"), "cartao vazio");
        EXPECT_EQ(teste::ler_arquivo(emus() / ".download" / "dolphin.userdata" / "memcards" / "Mcd001.ps2"),
                  "meu cartao");
        EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("atualização interrompida do emulador dolphin não concluída"),
                  std::string::npos);
    }
    // Writable again: the next start finishes it.
    EXPECT_EQ(install::retomar_atualizacoes(), 1);
    teste::conferir_atualizacao_concluida(d);
}

// User data that an earlier update could not give back (the emulator folder refused it)
// keeps the next update from starting: no package is fetched to wait beside that stash, so
// the next start cannot put one in place over the memory card the folder still holds.
TEST_F(Install, DadosQueNaoVoltaramImpedemANovaAtualizacaoENadaSePerde) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    const fs::path guarda = emus() / ".download" / "dolphin.userdata";
    teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
    teste::escrever_arquivo(d / "memcards" / "Mcd001.ps2", "meu cartao");
    teste::escrever_arquivo(guarda / "saves" / "s.sav", "meu save");
    teste::escrever_arquivo(guarda / ".completo", "");
    {
        teste::PastaSoLeitura so_leitura(d);
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        const std::size_t antes = cat->pedidos_de_arquivo();
        try {
            install::install_emulator("dolphin", "dolphin.zip", md5(pacote));
            ADD_FAILURE() << "a atualização começou";
        } catch (const install::ErroInstalacao& e) {
            EXPECT_EQ(std::string(e.what()),
                      "A atualização do emulador Dolphin não pode começar: dados do usuário de uma atualização "
                      "anterior não puderam voltar para " + d.string() + " e estão em " + guarda.string() +
                          ". Confira se essa pasta aceita gravação e tente de novo.");
        }
        EXPECT_EQ(cat->pedidos_de_arquivo(), antes);
        EXPECT_FALSE(fs::exists(emus() / ".download" / "dolphin"));
    }
    // The next start, with the folder writable again, gives the save back; then the update runs.
    install::retomar_atualizacoes();
    EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "Mcd001.ps2"), "meu cartao");
    EXPECT_EQ(teste::ler_arquivo(d / "saves" / "s.sav"), "meu save");
    EXPECT_FALSE(fs::exists(guarda));
    install::install_emulator("dolphin", "dolphin.zip", md5(pacote));
    EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
    EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "Mcd001.ps2"), "meu cartao");
    EXPECT_EQ(teste::ler_arquivo(d / "saves" / "s.sav"), "meu save");
}

// A start that puts in place the package a stopped update left whole records the emulator as
// up to date with the MD5 the update wrote in its mark; a mark that holds no MD5 records
// nothing, and the emulator stays due for an update.
TEST_F(Install, InicioQueTerminaAAtualizacaoRegistraOPacoteDaMarca) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    const fs::path guarda = emus() / ".download" / "dolphin.userdata";
    struct Caso {
        const char* nome;
        std::string marca;
        bool registra;
        bool no_lugar = false;  // stopped after the package took the folder's place
    };
    const Caso casos[] = {{"com o MD5", md5(pacote), true},
                          {"com o MD5, pacote já no lugar", md5(pacote), true, true},
                          {"vazia", "", false},
                          {"ilegível", "../" + std::string(29, 'f'), false}};
    for (const auto& [nome, marca, registra, no_lugar] : casos) {
        SCOPED_TRACE(nome);
        fs::remove_all(emus());
        db::set_emulator_installed("dolphin", md5("velho"));
        teste::escrever_arquivo(d / "dolphin.exe", no_lugar ? "MZ novo" : "MZ velho");
        teste::escrever_arquivo(guarda / "saves" / "s.sav", "meu save");
        teste::escrever_arquivo(guarda / ".completo", marca);
        if (!no_lugar) teste::escrever_arquivo(emus() / ".download" / "dolphin" / "dolphin.exe", "MZ novo");
        EXPECT_EQ(install::retomar_atualizacoes(), 1);
        EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
        EXPECT_EQ(teste::ler_arquivo(d / "saves" / "s.sav"), "meu save");
        EXPECT_EQ(linha("dolphin")->installed_md5, registra ? md5(pacote) : md5("velho"));
        EXPECT_EQ(install::emulator_outdated("dolphin"), !registra);
    }
}

// The emulator folder was deleted (to install it again) while an earlier update's user data
// waited in its stash: the install goes on, and the data comes back into the new folder.
TEST_F(Install, EmuladorApagadoComDadosGuardadosEInstaladoDeNovoComEles) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path guarda = emus() / ".download" / "dolphin.userdata";
    teste::escrever_arquivo(guarda / "saves" / "s.sav", "meu save");
    teste::escrever_arquivo(guarda / ".completo", "");
    EXPECT_TRUE(install::ensure_emulator("dolphin"));
    EXPECT_EQ(teste::ler_arquivo(emus() / "dolphin" / "dolphin.exe"), "MZ novo");
    EXPECT_EQ(teste::ler_arquivo(emus() / "dolphin" / "saves" / "s.sav"), "meu save");
    EXPECT_FALSE(fs::exists(guarda));
}

// An update whose package is in place but whose user data could not all come back fails,
// saying where the data waits; the next start gives it back.
TEST_F(Install, AtualizacaoQueNaoDevolveOsDadosFalhaEDizOndeEstao) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    const fs::path guarda = emus() / ".download" / "dolphin.userdata";
    teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
    teste::escrever_arquivo(d / "saves" / "s.sav", "meu save");
    teste::escrever_arquivo(d / "memcards" / "Mcd001.ps2", "meu cartao");
    std::optional<teste::ArquivoImutavel> presa;
    install::detail::depois_de_colocar() = [&] { presa.emplace(guarda / "saves"); };
    try {
        install::install_emulator("dolphin", "dolphin.zip", md5(pacote));
        ADD_FAILURE() << "a atualização disse que deu certo";
    } catch (const install::ErroInstalacao& e) {
        EXPECT_EQ(std::string(e.what()), "O emulador Dolphin foi atualizado, mas dados do usuário não puderam voltar "
                                         "para " + d.string() + " e estão em " + guarda.string() +
                                             ". Confira se essa pasta aceita gravação e abra o TAVIX de novo.");
    }
    install::detail::depois_de_colocar() = nullptr;
    ASSERT_TRUE(presa.has_value());
    if (!presa->disponivel()) GTEST_SKIP() << "sem o atributo imutável neste sistema de arquivos";
    EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
    EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "Mcd001.ps2"), "meu cartao");
    EXPECT_EQ(teste::ler_arquivo(guarda / "saves" / "s.sav"), "meu save");
    EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
    presa.reset();
    EXPECT_EQ(install::retomar_atualizacoes(), 1);
    EXPECT_EQ(teste::ler_arquivo(d / "saves" / "s.sav"), "meu save");
    EXPECT_FALSE(fs::exists(guarda));
}

TEST_F(Install, PacoteInteiroDeixadoPorUmaParadaSoEUsadoSeConfere) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    struct Caso {
        const char* nome;
        std::string deixado;  // what a stopped update left as the package
        std::size_t downloads;
    };
    const std::vector<Caso> casos = {{"confere", pacote, 0}, {"de outra versão", "PK outra versão", 1}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(emus());
        teste::escrever_arquivo(emus() / ".download" / "dolphin.zip", c.deixado);
        const std::size_t antes = cat->pedidos_de_arquivo();
        install::install_emulator("dolphin", "dolphin.zip", md5(pacote));
        EXPECT_EQ(cat->pedidos_de_arquivo() - antes, c.downloads);
        EXPECT_EQ(teste::ler_arquivo(emus() / "dolphin" / "dolphin.exe"), "MZ novo");
        EXPECT_FALSE(fs::exists(emus() / ".download" / "dolphin.zip"));
        EXPECT_FALSE(fs::exists(emus() / ".download" / "dolphin.zip.part"));
    }
}

// The start run by the kill test below in a child process (DISABLED_ keeps it out of the
// normal run).
TEST(DISABLED_RetomadaNoFilho, Retoma) {
    const char* raiz = std::getenv("TAVIX_ATUALIZACAO_RAIZ");
    if (!raiz) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    install::retomar_atualizacoes();
}

// A start that gives back the data of an update stopped after its package took the folder's
// place, itself stopped at every step: the package the mark names is recorded before the
// mark goes, so a stop after that never leaves it to be fetched again.
TEST_F(Install, InicioParadoEmCadaPassoRegistraOPacoteAntesDeTirarAMarca) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    const fs::path marca = emus() / ".download" / "dolphin.userdata" / ".completo";
    auto preparar = [&] {
        fs::remove_all(emus());
        db::set_emulator_installed("dolphin", md5("velho"));
        teste::parar_atualizacao_antes_da_devolucao(d, md5(pacote));
    };
    teste::parada::Filho filho;
    filho.argv = teste::parada::argv_do_caso("DISABLED_RetomadaNoFilho.Retoma");
    filho.ambiente = paths::clean_env();
    filho.ambiente["TAVIX_ATUALIZACAO_RAIZ"] = raiz().string();
    filho.pasta = emus();
    preparar();
    const long passos = teste::parada::contar(filho);
    // Two names go back, then the mark and the stash go.
    ASSERT_GE(passos, 4);
    teste::conferir_atualizacao_concluida(d);
    EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
    for (long n = 1; n <= passos; ++n) {
        SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
        preparar();
        EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
        if (!fs::exists(marca)) {
            EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
        }
        install::retomar_atualizacoes();
        teste::conferir_atualizacao_concluida(d);
        EXPECT_EQ(linha("dolphin")->installed_md5, md5(pacote));
        EXPECT_FALSE(install::emulator_outdated("dolphin"));
        if (HasFailure()) return;
    }
}

// An emulator folder holding one save folder under two spellings, both the player's
// ("Memcards" and "memcards" of PCSX2, "MEMSTICK" and "memstick" of PPSSPP, beside a package
// that brings its own "memcards" or "memstick"), its update stopped at every rename and
// delete, then updated again, straight away and after a start of the program: both spellings
// are live with the player's files each time, and the package's copy is gone. The start alone
// already gives every one of them back.
TEST_F(Install, AtualizacaoParadaEmCadaPassoComDuasGrafiasDeUmaPastaDeSaves) {
    struct Caso {
        const char* pasta;
        std::map<std::string, std::string> do_usuario;
        std::vector<std::pair<std::string, std::string>> pacote;  // the program first
        const char* padrao;  // the package's default, under the spelling the player also has
    };
    const std::vector<Caso> casos = {
        {"pcsx2",
         {{"Memcards/Mcd001.ps2", "meu cartao"}, {"memcards/Mcd002.ps2", "meu outro cartao"}},
         {{"pcsx2.exe", "MZ novo"}, {"memcards/Mcd001.ps2", "cartao vazio"}},
         "memcards/Mcd001.ps2"},
        {"ppsspp",
         {{"MEMSTICK/PSP/SAVEDATA/ULUS10041/DATA.BIN", "meu save"},
          {"memstick/PSP/SAVEDATA/ULES00151/DATA.BIN", "meu outro save"}},
         {{"PPSSPPWindows.exe", "MZ novo"}, {"memstick/PSP/SYSTEM/ppsspp.ini", "padrao"}},
         "memstick/PSP/SYSTEM/ppsspp.ini"},
    };
    const fs::path foto = raiz() / "emuladores-na-parada";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.pasta);
        const std::string pacote = teste::zip_em_memoria(c.pacote);
        emulador(c.pasta, pacote, md5(pacote));
        const fs::path d = emus() / c.pasta;
        auto preparar = [&] {
            fs::remove_all(emus());
            db::set_emulator_installed(c.pasta, md5("velho"));
            teste::escrever_arquivo(d / "velho.exe", "MZ velho");
            for (const auto& [rel, conteudo] : c.do_usuario) teste::escrever_arquivo(d / rel, conteudo);
        };
        auto dados_vivos = [&] {
            for (const auto& [rel, conteudo] : c.do_usuario) EXPECT_EQ(teste::ler_arquivo(d / rel), conteudo) << rel;
        };
        auto conferir = [&] {
            dados_vivos();
            EXPECT_EQ(teste::ler_arquivo(d / c.pacote.front().first), "MZ novo");
            EXPECT_FALSE(fs::exists(d / "velho.exe"));
            EXPECT_FALSE(fs::exists(d / c.padrao));
            EXPECT_FALSE(install::dados_pendentes(c.pasta));
        };
        teste::parada::Filho filho;
        filho.argv = teste::parada::argv_do_caso("DISABLED_AtualizacaoNoFilho.Atualiza");
        filho.ambiente = paths::clean_env();
        filho.ambiente["TAVIX_ATUALIZACAO_RAIZ"] = raiz().string();
        filho.ambiente["TAVIX_ATUALIZACAO_MD5"] = md5(pacote);
        filho.ambiente["TAVIX_ATUALIZACAO_EMULADOR"] = c.pasta;
        filho.pasta = emus();
        preparar();
        const long passos = teste::parada::contar(filho);
        ASSERT_GE(passos, 10);
        conferir();
        EXPECT_TRUE(anteriores(c.pasta).empty());
        for (long n = 1; n <= passos; ++n) {
            SCOPED_TRACE("parada na operação " + std::to_string(n) + " de " + std::to_string(passos));
            preparar();
            EXPECT_EQ(teste::parada::parar_em(filho, n).sinal, SIGKILL);
            fs::remove_all(foto);
            copiar_com_tempos(emus(), foto);
            const auto registrado = linha(c.pasta)->installed_md5;
            {
                SCOPED_TRACE("depois a próxima atualização");
                install::install_emulator(c.pasta, std::string(c.pasta) + ".zip", md5(pacote));
                conferir();
            }
            fs::remove_all(emus());
            fs::rename(foto, emus());
            db::set_emulator_installed(c.pasta, registrado);
            {
                SCOPED_TRACE("depois o início do programa e a próxima atualização");
                install::retomar_atualizacoes();
                dados_vivos();
                install::install_emulator(c.pasta, std::string(c.pasta) + ".zip", md5(pacote));
                conferir();
            }
            if (HasFailure()) return;
        }
    }
}

// A start whose record of the names given back cannot be written (a folder stands where the
// record goes, as a full disk would refuse it) still gives every name back: the stash's list
// of the package's names goes with the first failure, so the package's copy is told apart no
// longer, and nothing of the player's is taken for it.
TEST_F(Install, InicioQueNaoRegistraODevolvidoDevolveTudoSemApagarDoJogador) {
    const fs::path d = emus() / "dolphin";
    const fs::path guarda = emus() / ".download" / "dolphin.userdata";
    teste::parar_atualizacao_antes_da_devolucao(d);
    teste::escrever_arquivo(guarda / ".nomes_do_pacote", "memcards\n");
    fs::create_directories(guarda / ".devolvidos");
    EXPECT_EQ(install::retomar_atualizacoes(), 1);
    teste::conferir_atualizacao_concluida(d);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("deixa de valer"), std::string::npos);
}

// Every save folder that the backup units list inside the emulators folder survives an update
// of its emulator, also where the new package brings a folder of the same name: the update
// carries over the folders that the backup units know, from the same table.
TEST_F(Install, AtualizacaoLevaCadaPastaDeSavesQueOBackupConhece) {
    for (const auto& p : pastas_de_saves::DENTRO_DOS_EMULADORES)
        teste::escrever_arquivo(emus() / p.pasta / "meu.sav", p.id);
    std::map<std::string, std::vector<saves::Unidade>> por_emulador;
    std::size_t unidades = 0;
    for (const auto& u : saves::unidades()) {
        const fs::path rel = u.pasta.lexically_relative(emus());
        if (rel.empty() || *rel.begin() == "..") continue;
        por_emulador[rel.begin()->string()].push_back(u);
        ++unidades;
    }
    ASSERT_EQ(unidades, pastas_de_saves::DENTRO_DOS_EMULADORES.size());
    for (const auto& [pasta, us] : por_emulador) {
        SCOPED_TRACE(pasta);
        const fs::path d = emus() / pasta;
        teste::escrever_arquivo(d / "emulador.exe", "MZ velho");
        std::vector<std::pair<std::string, std::string>> arquivos = {{"emulador.exe", "MZ novo"}};
        for (const auto& u : us) arquivos.emplace_back(u.pasta.lexically_relative(d).generic_string() + "/meu.sav", "padrao");
        const std::string pacote = teste::zip_em_memoria(arquivos);
        emulador(pasta, pacote, md5(pacote));
        install::install_emulator(pasta, pasta + ".zip", md5(pacote));
        EXPECT_EQ(teste::ler_arquivo(d / "emulador.exe"), "MZ novo");
        for (const auto& u : us) EXPECT_EQ(teste::ler_arquivo(u.pasta / "meu.sav"), u.id) << u.pasta;
        EXPECT_FALSE(install::dados_pendentes(pasta));
    }
}

// Carried-over names are matched in any letter case, as emulators made for Windows and vfat
// cards see them: the player's folder comes back, in its own case, in place of the package's
// default of the same name, and the package's keys go inside it.
TEST_F(Install, AtualizacaoLevaOsDadosDoUsuarioEmQualquerCaixa) {
    struct Caso {
        const char* pasta;
        std::map<std::string, std::string> do_usuario;
        std::vector<std::pair<std::string, std::string>> pacote;
        std::map<std::string, std::string> depois;  // besides the user's files, unchanged
        std::vector<std::string> ausentes;
    };
    const std::vector<Caso> casos = {
        {"ppsspp",
         {{"MEMSTICK/PSP/SAVEDATA/ULUS10041/DATA.BIN", "meu save"}, {"Inis/ppsspp.ini", "meu ini"}},
         {{"PPSSPPWindows.exe", "MZ novo"}},
         {},
         {}},
        {"pcsx2",
         {{"Memcards/Mcd001.ps2", "meu cartao"}, {"Inis/PCSX2.ini", "meu ini"}},
         {{"pcsx2.exe", "MZ novo"}, {"memcards/Mcd001.ps2", "cartao vazio"}, {"inis/PCSX2.ini", "padrao"}},
         {},
         {"memcards", "inis"}},
        {"ryujinx",
         {{"USER/config.ini", "meu config"}, {"USER/keys/prod.keys", "chave velha"}},
         {{"ryujinx.exe", "MZ novo"}, {"user/config.ini", "padrao"}, {"user/keys/prod.keys", "chave nova"}},
         {{"USER/keys/prod.keys", "chave nova"}},
         {"user"}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.pasta);
        const fs::path d = emus() / c.pasta;
        teste::escrever_arquivo(d / "velho.exe", "MZ velho");
        for (const auto& [rel, conteudo] : c.do_usuario) teste::escrever_arquivo(d / rel, conteudo);
        const std::string pacote = teste::zip_em_memoria(c.pacote);
        emulador(c.pasta, pacote, md5(pacote));
        install::install_emulator(c.pasta, std::string(c.pasta) + ".zip", md5(pacote));
        EXPECT_EQ(teste::ler_arquivo(d / c.pacote.front().first), "MZ novo");
        EXPECT_FALSE(fs::exists(d / "velho.exe"));
        for (const auto& [rel, conteudo] : c.do_usuario) {
            const auto it = c.depois.find(rel);
            EXPECT_EQ(teste::ler_arquivo(d / rel), it == c.depois.end() ? conteudo : it->second) << rel;
        }
        for (const auto& nome : c.ausentes) EXPECT_FALSE(fs::exists(d / nome)) << nome;
        EXPECT_TRUE(anteriores(c.pasta).empty());
        EXPECT_FALSE(install::dados_pendentes(c.pasta));
    }
}

namespace {

// A folder bound over another (mount --bind) in the calling thread's own mount namespace, for
// as long as the object lives.
class Ligada {
public:
    Ligada(const fs::path& de, const fs::path& para) : para_(para) {
        fs::create_directories(para);
        motivo_ = teste::montagens_so_desta_thread();
        if (motivo_.empty() && ::mount(de.c_str(), para.c_str(), nullptr, MS_BIND, nullptr) != 0)
            motivo_ = std::string("mount --bind: ") + std::strerror(errno);
    }
    ~Ligada() {
        if (motivo_.empty()) ::umount2(para_.c_str(), MNT_DETACH);
    }
    const std::string& indisponivel() const { return motivo_; }

private:
    fs::path para_;
    std::string motivo_;
};

}  // namespace

// An emulator folder that is a mount point, or holds one, is refused before anything is
// fetched or moved: the player's data stays where it is and never waits in the stash.
TEST_F(Install, PastaDoEmuladorMontadaERecusadaSemMexerEmNada) {
    if (::geteuid() != 0) GTEST_SKIP() << "só o root monta";
    const std::string pacote = teste::zip_em_memoria({{"PPSSPPWindows64.exe", "MZ novo"}});
    emulador("ppsspp", pacote, md5(pacote));
    const fs::path d = emus() / "ppsspp";
    const fs::path fora = raiz() / "dados do jogador";
    struct Caso {
        const char* nome;
        const char* montada;  // below the emulator folder ("" for the folder itself)
        bool disco;           // a tmpfs of its own; else the player's folder bound there
    };
    const Caso casos[] = {{"disco próprio", "", true},
                          {"pasta do jogador ligada", "", false},
                          {"pasta ligada dentro do emulador", "memstick", false}};
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(emus());
        fs::remove_all(fora);
        db::set_emulator_installed("ppsspp", md5("velho"));
        const fs::path ponto = std::string(c.montada).empty() ? d : d / c.montada;
        std::optional<teste::DiscoPequeno> disco;
        std::optional<Ligada> ligada;
        if (c.disco) {
            disco.emplace(ponto, 8 << 20);
            if (!disco->indisponivel().empty()) GTEST_SKIP() << disco->indisponivel();
        } else {
            fs::create_directories(fora);
            ligada.emplace(fora, ponto);
            if (!ligada->indisponivel().empty()) GTEST_SKIP() << ligada->indisponivel();
        }
        teste::escrever_arquivo(d / "PPSSPPWindows64.exe", "MZ velho");
        teste::escrever_arquivo(d / "memstick" / "PSP" / "SAVEDATA" / "s.sav", "meu save");
        teste::escrever_arquivo(d / "inis" / "ppsspp.ini", "meu config");
        const std::size_t pedidos = cat->pedidos_de_arquivo();
        const fs::path real = fs::canonical(ponto);
        const std::string esperada =
            (std::string(c.montada).empty() ? "A pasta do emulador PPSSPP, " + real.string() + ","
                                            : "A pasta " + real.string() + ", dentro do emulador PPSSPP,") +
            " é um ponto de montagem (um disco próprio ou uma pasta ligada a outro lugar), e a atualização troca a "
            "pasta inteira do emulador. Nada foi mexido. Passe o conteúdo dela para uma pasta comum, sem montagem, "
            "e tente de novo.";
        try {
            install::ensure_emulator("ppsspp", {}, nullptr, true);
            ADD_FAILURE() << "atualizou";
        } catch (const install::ErroInstalacao& e) {
            EXPECT_EQ(std::string(e.what()), esperada);
        }
        EXPECT_EQ(cat->pedidos_de_arquivo(), pedidos);
        EXPECT_EQ(teste::ler_arquivo(d / "PPSSPPWindows64.exe"), "MZ velho");
        EXPECT_EQ(teste::ler_arquivo(d / "memstick" / "PSP" / "SAVEDATA" / "s.sav"), "meu save");
        EXPECT_EQ(teste::ler_arquivo(d / "inis" / "ppsspp.ini"), "meu config");
        for (const auto& e : fs::directory_iterator(emus() / ".download"))
            EXPECT_EQ(e.path().filename(), "ppsspp.trava") << e.path();
        EXPECT_FALSE(install::dados_pendentes("ppsspp"));
        EXPECT_EQ(linha("ppsspp")->installed_md5, md5("velho"));
        if (HasFailure()) return;
    }
}

// What an update left before such folders were refused (the data in the marked stash, the
// package waiting, the mounted folder emptied): a start gives the data back into the folder
// and drops the package, which cannot take the folder's place; nothing stays in the stash.
TEST_F(Install, InicioDevolveOsDadosAUmaPastaMontadaENaoPoeOPacote) {
    if (::geteuid() != 0) GTEST_SKIP() << "só o root monta";
    const std::string pacote = teste::zip_em_memoria({{"PPSSPPWindows64.exe", "MZ novo"}});
    emulador("ppsspp", pacote, md5(pacote));
    db::set_emulator_installed("ppsspp", md5("velho"));
    const fs::path d = emus() / "ppsspp";
    const fs::path fora = raiz() / "dados do jogador";
    fs::create_directories(fora);
    Ligada ligada(fora, d);
    if (!ligada.indisponivel().empty()) GTEST_SKIP() << ligada.indisponivel();
    const fs::path guarda = emus() / ".download" / "ppsspp.userdata";
    teste::escrever_arquivo(guarda / "memstick" / "PSP" / "SAVEDATA" / "s.sav", "meu save");
    teste::escrever_arquivo(guarda / "inis" / "ppsspp.ini", "meu config");
    teste::escrever_arquivo(guarda / ".completo", md5(pacote));
    teste::escrever_arquivo(emus() / ".download" / "ppsspp" / "PPSSPPWindows64.exe", "MZ novo");
    EXPECT_EQ(install::retomar_atualizacoes(), 1);
    EXPECT_EQ(teste::ler_arquivo(fora / "memstick" / "PSP" / "SAVEDATA" / "s.sav"), "meu save");
    EXPECT_EQ(teste::ler_arquivo(fora / "inis" / "ppsspp.ini"), "meu config");
    EXPECT_FALSE(fs::exists(fora / "PPSSPPWindows64.exe"));
    EXPECT_FALSE(fs::exists(guarda));
    EXPECT_FALSE(fs::exists(emus() / ".download" / "ppsspp"));
    EXPECT_FALSE(install::dados_pendentes("ppsspp"));
    EXPECT_EQ(linha("ppsspp")->installed_md5, md5("velho"));
}

// A game holds its emulator (the runner's shared hold, from its check to the emulator's
// exit): an update of that emulator is refused at once, naming it as the player knows it
// and asking to close the game, without touching its folder; "update all" goes on with the
// others. Once the game is over, the update runs.
TEST_F(Install, EmuladorAbertoEmUmJogoNaoEAtualizadoEOsOutrosSim) {
    const fs::path pcsx2 = raiz() / "emulators-linux" / "pcsx2";
    std::vector<db::EntradaEmulador> linhas;
    for (const std::string nome : {"a", "linux/pcsx2", "c"}) {
        const bool linux_ = nome == "linux/pcsx2";
        const std::string exe = linux_ ? "pcsx2-qt" : nome + ".exe";
        const fs::path pasta = linux_ ? pcsx2 : emus() / nome;
        const std::string arquivo = linux_ ? "pcsx2-linux.zip" : nome + ".zip";
        teste::escrever_arquivo(pasta / exe, "velho");
        teste::escrever_arquivo(pasta / "memcards" / "Mcd001.ps2", "meu cartao");
        const std::string zip = teste::zip_em_memoria({{exe, "novo"}});
        cat->arquivo(proxy_client::SYSTEM_EMULATORS, arquivo, zip);
        db::EntradaEmulador e;
        e.name = nome;
        e.file = arquivo;
        e.md5 = md5(zip);
        linhas.push_back(e);
    }
    db::replace_emulators(linhas);
    for (const auto& e : linhas) db::set_emulator_installed(e.name, md5("velho"));
    const auto espera = install::detail::espera_entre_atualizacoes();
    install::detail::espera_entre_atualizacoes() = std::chrono::milliseconds(10);
    const std::string recusa = "O PCSX2 está aberto em um jogo e não pode ser atualizado agora. Feche o jogo e "
                               "tente atualizar o PCSX2 de novo.";
    // Before the fix an update waited for the lock: the watchdog's cancel ends such a wait.
    evento::Evento cancelar;
    std::thread vigia([&] { cancelar.wait(std::chrono::seconds(30)); cancelar.set(); });
    {
        install::ReservaEmulador jogo("linux/pcsx2");
        ASSERT_TRUE(jogo.reservada()) << jogo.erro();
        install::ReservaEmulador outro_jogo("linux/pcsx2");  // two games at once hold it together
        EXPECT_TRUE(outro_jogo.reservada());
        EXPECT_FALSE(install::atualizacao_em_andamento("linux/pcsx2"));  // a game is no update
        const auto inicio = std::chrono::steady_clock::now();
        // The runner's update (its emulator window) and a direct install alike.
        const std::vector<std::function<void()>> atualizacoes = {
            [&] { install::ensure_emulator("linux/pcsx2", {}, &cancelar, true); },
            [&] { install::install_emulator("linux/pcsx2", "pcsx2-linux.zip", std::nullopt, {}, &cancelar); }};
        for (const auto& atualizar : atualizacoes) {
            try {
                atualizar();
                ADD_FAILURE() << "atualizou com o jogo aberto";
            } catch (const install::EmuladorEmUso& e) {
                EXPECT_EQ(std::string(e.what()), recusa);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "não recusou de pronto: " << e.what();
            }
        }
        try {
            install::install_all_emulators({}, &cancelar);
            ADD_FAILURE() << "a recusa não foi dita";
        } catch (const install::ErroInstalacao& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Não foi possível atualizar: PCSX2 (" + recusa + "). 2 de 3 emulador(es) atualizado(s).");
        }
        // The player reads the list in their language, each emulator's cause in it too.
        i18n::set_language("es");
        try {
            install::install_all_emulators({}, &cancelar);
            ADD_FAILURE() << "a recusa não foi dita";
        } catch (const install::ErroInstalacao& e) {
            const std::string jogador = para_o_jogador(e);
            EXPECT_EQ(std::string(e.what()), "Não foi possível atualizar: PCSX2 (" + recusa + "). 0 de 1 emulador(es) atualizado(s).");
            EXPECT_TRUE(jogador.starts_with("No se pudo actualizar: PCSX2 (")) << jogador;
            EXPECT_TRUE(jogador.ends_with("). 0 de 1 emulador(es) actualizado(s).")) << jogador;
            EXPECT_EQ(jogador.find("está aberto"), std::string::npos) << jogador;
        }
        i18n::set_language("pt");
        EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
        EXPECT_FALSE(cancelar.is_set());
        EXPECT_EQ(teste::ler_arquivo(emus() / "a" / "a.exe"), "novo");
        EXPECT_EQ(teste::ler_arquivo(emus() / "c" / "c.exe"), "novo");
        EXPECT_EQ(teste::ler_arquivo(pcsx2 / "pcsx2-qt"), "velho");
        EXPECT_EQ(teste::ler_arquivo(pcsx2 / "memcards" / "Mcd001.ps2"), "meu cartao");
        EXPECT_FALSE(fs::exists(raiz() / "emulators-linux" / ".download" / "pcsx2.userdata"));
    }
    cancelar.set();
    vigia.join();
    EXPECT_EQ(install::install_all_emulators(), 1);
    install::detail::espera_entre_atualizacoes() = espera;
    EXPECT_EQ(teste::ler_arquivo(pcsx2 / "pcsx2-qt"), "novo");
    EXPECT_EQ(teste::ler_arquivo(pcsx2 / "memcards" / "Mcd001.ps2"), "meu cartao");

    // While an update holds the emulator, no game can: the runner is told an update runs.
    trava::Trava atualizando(raiz() / "emulators-linux" / ".download" / "pcsx2.trava");
    ASSERT_TRUE(atualizando.tentar());
    install::ReservaEmulador tarde("linux/pcsx2");
    EXPECT_FALSE(tarde.reservada());
    EXPECT_TRUE(tarde.em_atualizacao());
    EXPECT_TRUE(install::atualizacao_em_andamento("linux/pcsx2"));
}

// A start that finds the package of a stopped update waiting whole puts it in place of the
// old folder, but what that folder holds and is not the package's is never deleted: a
// game's files outside the package (a memory stick's saves), anything under a carried-over
// name written after the stash was marked, and old files the new package lacks go aside
// with the versions that lose. Only the package's own files are replaced.
TEST_F(Install, InicioNaoApagaDaPastaDoEmuladorOQueNaoEDoPacote) {
    const std::string pacote = teste::zip_em_memoria({{"dolphin.exe", "MZ novo"}});
    emulador("dolphin", pacote, md5(pacote));
    const fs::path d = emus() / "dolphin";
    const fs::path trabalho = emus() / ".download";
    const fs::path guarda = trabalho / "dolphin.userdata";
    // The old folder as a kill after the mark left it, with what a running game wrote since.
    teste::escrever_arquivo(d / "dolphin.exe", "MZ velho");
    teste::escrever_arquivo(d / "sys" / "a.dat", "a velho");
    teste::escrever_arquivo(d / "sys" / "b.dat", "b velho");
    teste::escrever_arquivo(d / "memstick" / "PSP" / "SAVEDATA" / "JOGO01" / "DATA.BIN", "save do jogo");
    teste::escrever_arquivo(d / "memcards" / "Mcd001.ps2", "escrito depois da marca");
    fs::create_symlink("sys/a.dat", d / "atalho");
    // The marked stash, and the package waiting whole (wrapped in one folder).
    teste::escrever_arquivo(guarda / "memcards" / "Mcd001.ps2", "meu cartao");
    teste::escrever_arquivo(guarda / "user" / "config.ini", "meu config");
    teste::escrever_arquivo(guarda / ".completo", md5(pacote));
    teste::escrever_arquivo(trabalho / "dolphin" / "Dolphin" / "dolphin.exe", "MZ novo");
    teste::escrever_arquivo(trabalho / "dolphin" / "Dolphin" / "sys" / "a.dat", "a novo");
    teste::escrever_arquivo(trabalho / "dolphin" / "Dolphin" / "memcards" / "Mcd001.ps2", "cartao vazio");
    teste::escrever_arquivo(trabalho / "dolphin" / "Dolphin" / "user" / "config.ini", "padrao");

    EXPECT_EQ(install::retomar_atualizacoes(), 1);
    EXPECT_EQ(teste::ler_arquivo(d / "dolphin.exe"), "MZ novo");
    EXPECT_EQ(teste::ler_arquivo(d / "sys" / "a.dat"), "a novo");
    EXPECT_EQ(teste::ler_arquivo(d / "memcards" / "Mcd001.ps2"), "meu cartao");
    EXPECT_EQ(teste::ler_arquivo(d / "user" / "config.ini"), "meu config");
    EXPECT_FALSE(fs::exists(guarda));
    const auto outras = anteriores("dolphin");
    ASSERT_EQ(outras.size(), 1u);
    EXPECT_EQ(teste::ler_arquivo(outras[0] / "memstick" / "PSP" / "SAVEDATA" / "JOGO01" / "DATA.BIN"), "save do jogo");
    EXPECT_EQ(teste::ler_arquivo(outras[0] / "memcards" / "Mcd001.ps2"), "escrito depois da marca");
    EXPECT_EQ(teste::ler_arquivo(outras[0] / "sys" / "b.dat"), "b velho");
    EXPECT_EQ(fs::read_symlink(outras[0] / "atalho"), "sys/a.dat");
    EXPECT_FALSE(fs::exists(outras[0] / "sys" / "a.dat"));  // the package's own file is replaced
    EXPECT_FALSE(fs::exists(outras[0] / "dolphin.exe"));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find(outras[0].string()), std::string::npos);
}
