/*
 * Checks how a user's choice of emulator and core per system is read and stored, and how one-time
 * corrections of old choices are applied. The catalogue in `es_systems.cfg` says what may be
 * chosen, the ES settings file holds the choice, and the store keeps the list of corrections done.
 * An empty string stands for automatic in both directions: a stored value equal to the recommended
 * one reads as empty, and setting empty writes the recommended one. A correction is marked as done
 * only once the settings file could be read and, where needed, written.
 */
#include "tavix_core/emulator_prefs.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/limite_de_arquivo.hpp"

using namespace tavix;
namespace fs = std::filesystem;

namespace {

constexpr const char* CABECA = "<?xml version=\"1.0\"?>\n<config>\n";
constexpr const char* PE = "</config>\n";

// snes declares libretro (snes9x, bsnes) and snes9x (no cores); gc declares only libretro;
// "atari" has no recommended row.
constexpr const char* SISTEMAS = R"(<?xml version="1.0"?>
<systemList>
  <system>
    <name> SNES </name>
    <emulators>
      <emulator name="libretro"><cores><core>snes9x</core><core> bsnes </core><core> </core></cores></emulator>
      <emulator name="snes9x" />
    </emulators>
  </system>
  <system>
    <name>gc</name>
    <emulators><emulator name="libretro"><cores><core>dolphin</core></cores></emulator></emulators>
  </system>
  <system>
    <name>atari</name>
    <emulators><emulator name="libretro"><cores><core>stella</core></cores></emulator><emulator name="hatari" /></emulators>
  </system>
  <system><name>vazio</name><emulators><emulator name="" /></emulators></system>
</systemList>
)";

// Gives each test the catalogue above but no settings file. A test that needs one calls
// `settings`, which replaces the whole file.
class Preferencias : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        teste::escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg",
                                SISTEMAS);
    }
    fs::path cfg() const { return emufix::arquivo_es_settings(); }
    void settings(const std::string& corpo) { teste::escrever_arquivo(cfg(), CABECA + corpo + PE); }
    std::string conteudo() const { return teste::ler_arquivo(cfg()); }
    // The corrections marked as done in the store; with nothing stored yet the list is empty.
    static std::vector<std::string> feitas() {
        return db::get_setting(emulator_prefs::MARCA, nlohmann::json::array()).get<std::vector<std::string>>();
    }
};

using Par = std::pair<std::string, std::string>;

}  // namespace

TEST_F(Preferencias, CatalogoERecomendado) {
    // Names are trimmed and compared without case, so "Snes" finds " SNES ". The blank core and,
    // in "vazio", the emulator with an empty name are dropped.
    EXPECT_EQ(emulator_prefs::opcoes_emulador("Snes"), (std::vector<std::string>{"libretro", "snes9x"}));
    EXPECT_EQ(emulator_prefs::opcoes_nucleo("snes", "libretro"), (std::vector<std::string>{"snes9x", "bsnes"}));
    EXPECT_TRUE(emulator_prefs::opcoes_nucleo("snes", "snes9x").empty());
    EXPECT_TRUE(emulator_prefs::opcoes_emulador("vazio").empty());
    EXPECT_TRUE(emulator_prefs::opcoes_emulador("psx").empty());
    EXPECT_EQ(emulator_prefs::recomendado("snes"), (Par{"libretro", "snes9x"}));
    EXPECT_EQ(emulator_prefs::recomendado("gc"), (Par{"libretro", ""}));  // dolphin not declared
    // Without a recommended row the first declared emulator is taken, with no core.
    EXPECT_EQ(emulator_prefs::recomendado("atari"), (Par{"libretro", ""}));
    EXPECT_EQ(emulator_prefs::recomendado("psx"), (Par{"", ""}));
    EXPECT_EQ(emulator_prefs::emulador_efetivo("snes"), "libretro");
    // An emulator given by the caller goes before the recommended one.
    EXPECT_EQ(emulator_prefs::emulador_efetivo("snes", "snes9x"), "snes9x");
}

TEST_F(Preferencias, LerEGravarEscolhasDoSnes) {
    settings("\t<string name=\"snes.emulator\" value=\"libretro\" />\n");
    // libretro is what automatic would pick for snes, so it is not shown as a choice of the
    // user's.
    EXPECT_EQ(emulator_prefs::get_emulador("snes"), "");
    emufix::es_set("snes.emulator", "snes9x");
    EXPECT_EQ(emulator_prefs::get_emulador("snes"), "snes9x");
    emufix::es_set("snes.emulator", "zsnes");  // not declared
    EXPECT_EQ(emulator_prefs::get_emulador("snes"), "");

    // Automatic is stored as the recommended pair, not as absent keys, and the system name is
    // written in lower case.
    emulator_prefs::set_emulador("SNES", "");
    EXPECT_EQ(conteudo(), std::string(CABECA) +
                              "\t<string name=\"snes.emulator\" value=\"libretro\" />\n"
                              "\t<string name=\"snes.core\" value=\"snes9x\" />\n" + PE);
    EXPECT_EQ(emulator_prefs::get_nucleo("snes"), "");

    emulator_prefs::set_nucleo("snes", "bsnes");
    EXPECT_EQ(emufix::es_get("snes.core"), "bsnes");
    EXPECT_EQ(emulator_prefs::get_nucleo("snes"), "bsnes");
    // An empty core becomes the recommended one, snes9x, because the emulator in force is
    // libretro.
    emulator_prefs::set_nucleo("snes", "");
    EXPECT_EQ(emufix::es_get("snes.core"), "snes9x");

    // The name is trimmed before it is stored. snes9x declares no cores, so the core key is
    // removed; left in place, it would pair this emulator with a core of libretro.
    emulator_prefs::set_emulador("snes", " snes9x ");
    EXPECT_EQ(emufix::es_get("snes.emulator"), "snes9x");
    EXPECT_EQ(emufix::es_get("snes.core"), std::nullopt);
    EXPECT_EQ(conteudo(), std::string(CABECA) + "\t<string name=\"snes.emulator\" value=\"snes9x\" />\n" + PE);
    emufix::es_set("snes.core", "snes9x");
    EXPECT_EQ(emulator_prefs::get_nucleo("snes"), "");  // not a core of snes9x
    // There is no core to recommend for this emulator, so automatic removes the key instead of
    // writing an empty value.
    emulator_prefs::set_nucleo("snes", "");
    EXPECT_EQ(emufix::es_get("snes.core"), std::nullopt);

    // No recommended row: automatic removes both keys.
    emufix::es_set("atari.emulator", "hatari");
    emufix::es_set("atari.core", "stella");
    emulator_prefs::set_emulador("atari", "");
    EXPECT_EQ(emufix::es_get("atari.emulator"), std::nullopt);
    EXPECT_EQ(emufix::es_get("atari.core"), std::nullopt);
}

TEST_F(Preferencias, MigracoesUmaVez) {
    // The ThemeSet line has no part in the corrections, but the file has to exist for any of them
    // to run.
    settings("\t<string name=\"ThemeSet\" value=\"es-theme-tavix\" />\n");
    const std::vector<std::string> cps = {"2026-10-08-cps1-emu",   "2026-10-08-cps1-fbneo",
                                          "2026-10-08-cps2-emu",   "2026-10-08-cps2-fbneo",
                                          "2026-10-08-cps3-emu",   "2026-10-08-cps3-fbneo"};
    // Only corrections that changed a value are returned. The xbox one finds nothing to correct
    // here, so it is missing from this list and yet marked as done below.
    EXPECT_EQ(emulator_prefs::aplicar_migracoes(), cps);
    EXPECT_EQ(conteudo(), std::string(CABECA) +
                              "\t<string name=\"ThemeSet\" value=\"es-theme-tavix\" />\n"
                              "\t<string name=\"cps1.emulator\" value=\"libretro\" />\n"
                              "\t<string name=\"cps1.core\" value=\"fbneo\" />\n"
                              "\t<string name=\"cps2.emulator\" value=\"libretro\" />\n"
                              "\t<string name=\"cps2.core\" value=\"fbneo\" />\n"
                              "\t<string name=\"cps3.emulator\" value=\"libretro\" />\n"
                              "\t<string name=\"cps3.core\" value=\"fbneo\" />\n" + PE);
    auto todas = cps;
    todas.push_back("2026-09-22-xbox-xemu");
    // The stored list is sorted, and its names begin with the date, so the xbox entry comes first.
    std::sort(todas.begin(), todas.end());
    EXPECT_EQ(feitas(), todas);
    // The two blanks before the arrow are where the old value would be: the key was absent, so it
    // is logged as empty.
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("migracao 2026-10-08-cps1-emu: cps1.emulator  -> libretro"),
              std::string::npos);

    // Done once: setting an old value back is not corrected again.
    emufix::es_set("xbox.emulator", "cxbx");
    EXPECT_TRUE(emulator_prefs::aplicar_migracoes().empty());
    EXPECT_EQ(emufix::es_get("xbox.emulator"), "cxbx");
}

TEST_F(Preferencias, SemSettingsNadaEMarcado) {
    EXPECT_TRUE(emulator_prefs::aplicar_migracoes().empty());
    // Marking nothing lets the corrections run on a later start, once the settings file exists.
    EXPECT_TRUE(feitas().empty());
    EXPECT_FALSE(fs::exists(cfg()));

    settings("\t<string name=\"xbox.emulator\" value=\"cxbx\" />\n");
    const auto r = emulator_prefs::aplicar_migracoes();
    // Six cps corrections and the xbox one, which has an old value to replace this time. The
    // assertion stops the test before `front` is called on an empty list.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r.front(), "2026-09-22-xbox-xemu");
    EXPECT_EQ(emufix::es_get("xbox.emulator"), "xemu");
}

TEST_F(Preferencias, EscritaQueFalhaNaoMarcaAMigracao) {
    // A settings file larger than the size limit set below, which binds root too; the
    // store's own file stays far below it.
    std::string corpo;
    // Each line takes 57 bytes plus the digits of `i`, so 20,000 lines exceed 1,140,000 bytes,
    // over the limit of 1024 * 1024 = 1,048,576.
    for (int i = 0; i < 20000; ++i) {
        corpo += "\t<string name=\"outra.chave" + std::to_string(i) + "\" value=\"valor valor valor\" />\n";
    }
    settings(corpo);
    const std::string antes = conteudo();
    ASSERT_GT(antes.size(), 1024u * 1024u);
    db::set_setting(emulator_prefs::MARCA, nlohmann::json::array());

    std::vector<std::string> r;
    {
        teste::LimiteDeArquivo limite(1024 * 1024);
        r = emulator_prefs::aplicar_migracoes();
    }

    EXPECT_TRUE(r.empty());
    EXPECT_EQ(conteudo(), antes);
    // Only the migration that had nothing to do is done.
    EXPECT_EQ(feitas(), std::vector<std::string>{"2026-09-22-xbox-xemu"});
    // With the limit gone, the six that failed are still unmarked and run now.
    EXPECT_EQ(emulator_prefs::aplicar_migracoes().size(), 6u);
}

TEST_F(Preferencias, SettingsQueNaoSeLeNaoMarcaNada) {
    // A settings file whose every read fails (EIO): the reading process's own memory at
    // offset 0, which is never mapped.
    fs::create_directories(cfg().parent_path());
    fs::create_symlink("/proc/self/mem", cfg());
    // The link must pass as a file, or the test would only repeat the case of absent settings.
    ASSERT_TRUE(paths::e_arquivo(cfg()));
    EXPECT_TRUE(emulator_prefs::aplicar_migracoes().empty());
    // A file that cannot be read is not taken for an empty one. If it were, the xbox correction
    // would be marked as having nothing to do and would never run.
    EXPECT_TRUE(feitas().empty());

    // Readable again: the next start runs them, the xbox one included.
    fs::remove(cfg());
    // The link has to be gone by now, since writing through it would aim at the process's own
    // memory.
    settings("\t<string name=\"xbox.emulator\" value=\"cxbx\" />\n");
    EXPECT_EQ(emulator_prefs::aplicar_migracoes().size(), 7u);
    EXPECT_EQ(emufix::es_get("xbox.emulator"), "xemu");
}
