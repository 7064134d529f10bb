// Fetching arcade dependencies, the download ladder, per-game BIOS and disk data beside a
// game run from TEMP, against the loopback link proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/md5_de.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

// Gives each test a temporary installation and a fake catalogue whose links, files and hashes the
// test fills in. The catalogue is built in SetUp, not as a plain member, so it comes after the
// base has prepared the installation.
class Dependencias : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        cat = std::make_unique<teste::CatalogoFalso>();
    }
    // Gives an empty string when nothing has been logged yet, so searches for text that must be
    // absent also work without a log file.
    std::string log() const { return paths::existe(paths::LOG_FILE) ? teste::ler_arquivo(paths::LOG_FILE) : ""; }
    static std::string md5(const std::string& bytes) { return teste::md5_de(bytes); }
    // Two paths with the same inode are one file under two names, which is how the tests tell a
    // hard link from a copy. A failed stat already marks the test as failed and yields 0.
    static ino_t inode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
    std::unique_ptr<teste::CatalogoFalso> cat;
};

}  // namespace

TEST_F(Dependencias, SistemaSemDependenciasNadaRegistra) {
    EXPECT_TRUE(emufix::missing_arcade_deps("snes").empty());
    EXPECT_EQ(log().find("depend"), std::string::npos);
}

TEST_F(Dependencias, FakeSubstituidoSemLinkFalhaSozinhoEArquivoRealFica) {
    const fs::path pasta = paths::system_dir("naomi2");
    fs::create_directories(pasta);
    // The three names cover the possible states: sem.zip has no link, naomi.zip is only a
    // placeholder, and naomi2.zip is the user's own file, whose bytes differ from the catalogue's.
    fakeroms::create_fake_rom(pasta / "naomi.zip");
    teste::escrever_arquivo(pasta / "naomi2.zip", "PK do usuario");
    cat->arquivo("naomi2", "naomi.zip", "PK bios naomi");
    cat->md5_do_link("naomi2", "naomi.zip", md5("PK bios naomi"));
    cat->arquivo("naomi2", "naomi2.zip", "PK do catalogo");

    // The name without a link comes first on purpose: its failure must not stop the two after it.
    const auto falhas = emufix::fetch_arcade_deps("naomi2", {"sem.zip", "naomi.zip", "naomi2.zip"});

    EXPECT_EQ(falhas, std::vector<std::string>{"sem.zip"});
    EXPECT_EQ(teste::ler_arquivo(pasta / "naomi.zip"), "PK bios naomi");
    EXPECT_EQ(teste::ler_arquivo(pasta / "naomi2.zip"), "PK do usuario");
    EXPECT_FALSE(fs::exists(pasta / "sem.zip"));
    // An installed dependency leaves nothing behind in TEMP, and neither does a failed one.
    EXPECT_TRUE(fs::is_empty(paths::temp_dir("naomi2")));
    EXPECT_NE(log().find("naomi2: sem link para dependência sem.zip: "), std::string::npos);
    EXPECT_NE(log().find("naomi2: dependência naomi.zip instalada"), std::string::npos);
}

TEST_F(Dependencias, CancelarFalhaCadaNomeRestante) {
    cat->arquivo("naomi", "naomi.zip", "PK");
    cat->arquivo("naomi", "outro.zip", "PK");
    fakeroms::create_fake_rom(paths::system_dir("naomi") / "naomi.zip");
    downloader::Evento cancel;
    cancel.set();
    // The event is set before the call, so nothing can be installed. Both names come back as
    // failed in the order given, and the placeholder stays because no replacement arrived.
    EXPECT_EQ(emufix::fetch_arcade_deps("naomi", {"naomi.zip", "outro.zip"}, {}, &cancel),
              (std::vector<std::string>{"naomi.zip", "outro.zip"}));
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("naomi") / "naomi.zip"));
    EXPECT_NE(log().find("naomi: falha ao baixar dependência outro.zip"), std::string::npos);
}

TEST_F(Dependencias, EscadaDeDownload) {
    // The flags describe how the fake catalogue misbehaves, and the two counts say how many
    // ordinary and refreshed stream requests the ladder may make.
    struct Caso {
        const char* nome;
        bool com_md5;
        bool direto_errado;
        bool direto_falha;
        bool stream_velho;
        std::size_t streams, refreshes;
        const char* esperado;  // bytes at the end; none: the ladder raises
    };
    const std::string certo = "bytes certos";
    // The ladder goes from the direct link to the stream and then to a refreshed stream, and stops
    // at the first acceptable file. In errado_stream_velho.zip the direct "outro" and the stream's
    // "velho" both fail the hash, so the refresh supplies the right bytes. Without a hash any
    // delivered file is accepted: "velho" after the direct error 500, or "outro" straight from the
    // direct link.
    const Caso casos[] = {
        {"direto_ok.zip", true, false, false, true, 0, 0, "bytes certos"},
        {"errado_stream_velho.zip", true, true, false, true, 1, 1, "bytes certos"},
        {"errado_stream_ok.zip", true, true, false, false, 1, 0, "bytes certos"},
        {"sem_md5_falha.zip", false, false, true, true, 1, 0, "velho"},
        {"sem_md5_errado.zip", false, true, false, true, 0, 0, "outro"},
        {"nunca_confere.zip", true, true, false, true, 1, 1, nullptr},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        cat->arquivo("naomi", c.nome, certo);
        if (c.direto_errado) cat->direto_errado("naomi", c.nome, "outro");
        if (c.direto_falha) cat->falhar_direto("naomi", c.nome, 500);
        if (c.stream_velho) cat->stream_velho("naomi", c.nome, "velho");
        std::optional<std::string> esperado_md5;
        // For the case that never matches, the expected hash belongs to a text no route serves, so
        // even the correct catalogue bytes are rejected after the refresh.
        if (c.com_md5) esperado_md5 = c.esperado ? md5(certo) : md5("nenhum destes");
        const auto link = proxy_client::get_link("naomi", c.nome);
        const fs::path dest = paths::temp_dir("naomi") / c.nome;
        if (c.esperado) {
            emufix::download_with_fallback("naomi", c.nome, link.urls.front(), dest, {}, nullptr, esperado_md5);
            EXPECT_EQ(teste::ler_arquivo(dest), c.esperado);
        } else {
            try {
                emufix::download_with_fallback("naomi", c.nome, link.urls.front(), dest, {}, nullptr, esperado_md5);
                ADD_FAILURE() << "sem erro";
            } catch (const downloader::DownloadError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("servidor não entregou ") + c.nome + " (hash não confere)");
            }
        }
        // Counting requests shows that no step was skipped or repeated, which the final bytes
        // alone would not reveal.
        EXPECT_EQ(cat->pedidos_de_stream("naomi", c.nome, false), c.streams);
        EXPECT_EQ(cat->pedidos_de_stream("naomi", c.nome, true), c.refreshes);
    }
    const std::string l = log();
    EXPECT_NE(l.find("naomi/sem_md5_falha.zip: download direto falhou (HTTP Error 500"), std::string::npos);
    EXPECT_NE(l.find("naomi/errado_stream_velho.zip: hash não confere (5 bytes) — arquivo errado"), std::string::npos);
    EXPECT_NE(l.find("naomi/errado_stream_velho.zip: stream devolveu outro arquivo; forçando refresh"),
              std::string::npos);
}

TEST_F(Dependencias, BiosDoJogoAoLadoDoJogoNaTemp) {
    // The lookup ignores letter case in both the system and the game, but depends on the system:
    // the same game under mame139 needs no BIOS.
    EXPECT_EQ(emufix::bios_do_jogo("MAME78PLUS", "Cotton2.zip"), std::vector<std::string>{"stvbios.zip"});
    EXPECT_TRUE(emufix::bios_do_jogo("mame139", "cotton2.zip").empty());
    // The BIOS is listed under "mame", although the game belongs to mame78plus, so the fetch has
    // to ask a different system from the one it installs into.
    cat->arquivo("mame", "stvbios.zip", "PK stv");
    cat->md5_do_link("mame", "stvbios.zip", md5("PK stv"));
    const fs::path rom = paths::temp_dir("mame78plus") / "cotton2.zip";
    teste::escrever_arquivo(rom, "PK jogo");

    EXPECT_TRUE(emufix::garantir_bios_do_jogo("mame78plus", rom).empty());
    const fs::path guardada = paths::system_dir("mame78plus") / "stvbios.zip";
    EXPECT_EQ(teste::ler_arquivo(guardada), "PK stv");
    // The BIOS is kept in the system folder and hard-linked beside the game, so both names share
    // one copy on disk.
    EXPECT_EQ(inode(guardada), inode(rom.parent_path() / "stvbios.zip"));
    EXPECT_FALSE(fs::exists(paths::temp_dir("mame78plus") / "_bios-stvbios.zip"));

    // On the second run both names are in place, so the request counts stay at one.
    EXPECT_TRUE(emufix::garantir_bios_do_jogo("mame78plus", rom).empty());
    EXPECT_EQ(cat->pedidos_de_link("mame", "stvbios.zip"), 1u);
    EXPECT_EQ(cat->pedidos_de_arquivo(), 1u);

    // No link in the source system: that name fails, nothing is left behind.
    const fs::path outra = paths::temp_dir("mame139") / "drgw2.zip";
    teste::escrever_arquivo(outra, "PK");
    // The returned list holds the BIOS names that could not be provided; an empty list means
    // success.
    EXPECT_EQ(emufix::garantir_bios_do_jogo("mame139", outra), std::vector<std::string>{"pgm.zip"});
    EXPECT_NE(log().find("mame139: BIOS pgm.zip para drgw2.zip falhou: "), std::string::npos);
    EXPECT_FALSE(fs::exists(outra.parent_path() / "pgm.zip"));
}

TEST_F(Dependencias, BiosQueEFakeRomContaComoAusenteEEBuscada) {
    // The catalogue's 16-byte placeholder in the system folder, and its hard link beside the
    // game left by an earlier run.
    cat->arquivo("mame", "stvbios.zip", "PK stv");
    const fs::path guardada = paths::system_dir("mame78plus") / "stvbios.zip";
    fakeroms::create_fake_rom(guardada);
    const fs::path rom = paths::temp_dir("mame78plus") / "cotton2.zip";
    teste::escrever_arquivo(rom, "PK jogo");
    // Both names lead to the same placeholder. Installing a new file under the system folder's
    // name alone would leave the game's side on the old inode, so the link has to be made again
    // too.
    fs::create_hard_link(guardada, rom.parent_path() / "stvbios.zip");

    EXPECT_TRUE(emufix::garantir_bios_do_jogo("mame78plus", rom).empty()) << log();
    EXPECT_EQ(teste::ler_arquivo(guardada), "PK stv");
    EXPECT_EQ(teste::ler_arquivo(rom.parent_path() / "stvbios.zip"), "PK stv");
    EXPECT_EQ(inode(guardada), inode(rom.parent_path() / "stvbios.zip"));
    // One download serves both places, since the second name is linked to the first.
    EXPECT_EQ(cat->pedidos_de_arquivo(), 1u);
}

TEST_F(Dependencias, DiscoAoLadoSoParaJogoNaTemp) {
    const fs::path pasta = paths::system_dir("mame139");
    teste::escrever_arquivo(pasta / "kinst.zip", "PK");
    teste::escrever_arquivo(pasta / "kinst" / "sub" / "kinst.chd", "CHD");
    const fs::path temp = paths::temp_dir("mame139");

    // A game started from the system folder already has its disk beside it, so nothing is linked
    // into TEMP and no nested kinst folder appears.
    emufix::garantir_disco_ao_lado("mame139", pasta / "kinst.zip");
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_FALSE(fs::exists(pasta / "kinst" / "kinst"));

    teste::escrever_arquivo(temp / "kinst.zip", "PK");
    // For a game in TEMP the disk folder is recreated beside it, with the path inside it kept
    // (kinst/sub/kinst.chd), and the file is a hard link rather than a copy.
    emufix::garantir_disco_ao_lado("mame139", temp / "kinst.zip");
    EXPECT_EQ(inode(temp / "kinst" / "sub" / "kinst.chd"), inode(pasta / "kinst" / "sub" / "kinst.chd"));

    // Other systems never get it.
    teste::escrever_arquivo(paths::system_dir("naomi") / "x" / "x.chd", "CHD");
    // Same layout as the case above, with a disk folder in the system directory and the game in
    // TEMP, so the system is what makes the difference.
    teste::escrever_arquivo(paths::temp_dir("naomi") / "x.zip", "PK");
    emufix::garantir_disco_ao_lado("naomi", paths::temp_dir("naomi") / "x.zip");
    EXPECT_FALSE(fs::exists(paths::temp_dir("naomi") / "x"));
}
