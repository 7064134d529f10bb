/*
 * Checks how emulator presets are previewed, applied to the settings file and undone again, inside
 * a temporary install. Presets reach the tests by two paths: previa reads a catalogue stored under
 * CHAVE_SERVIDOR and filters it, while aplicar is handed a hand-built preset. aplicar changes the
 * settings file and keeps the earlier values under CHAVE_APLICADO; restaurar reads that record to
 * put them back. The two must stay in step, so most checks look at the file and the record
 * together.
 */
#include "tavix_core/otimizador/otimizador.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
using nlohmann::json;
namespace ot = tavix::otimizador;
namespace fs = std::filesystem;

namespace {

// What previa may let through for pcsx2. Resolution accepts 1 to 4 and anisotropic filtering only
// 0 or 16, so a preset asking for 8 is dropped. "notes" points at a shared feature that has no
// definition above, yet still counts as declared.
constexpr const char* FEATURES = R"X(<?xml version="1.0"?>
<features>
  <sharedFeatures>
    <feature name="Internal resolution" value="internal_resolution">
      <choice name="1x" value="1"/><choice name="2x" value="2"/><choice name="3x" value="3"/><choice name="4x" value="4"/>
    </feature>
  </sharedFeatures>
  <emulator name="pcsx2">
    <sharedFeature value="internal_resolution"/>
    <sharedFeature value="notes"/>
    <feature name="Extra" value="extra"/>
    <feature name="Anisotropic" value="anisotropic_filtering"><choice value="0"/><choice value="16"/></feature>
  </emulator>
</features>
)X";

class Otimizador : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        teste::escrever_arquivo(ot::emulador::arquivo_features(), FEATURES);
        // Features parsed in an earlier test of the same process would otherwise hide the file
        // just written.
        ot::emulador::limpar_cache();
        // The starting values cover three cases the undo must tell apart: a real value (2), a key
        // present but empty (extra), and a key absent at system level (notes, set only for one
        // game). The game's name carries XML escapes, so finding it requires unescaping.
        settings("\t<string name=\"ps2.emulator\" value=\"pcsx2\" />\n"
                 "\t<string name=\"ps2.internal_resolution\" value=\"2\" />\n"
                 "\t<string name=\"ps2.extra\" value=\"\" />\n"
                 "\t<string name=\"ps2[&quot;Jogo &amp; Cia.iso&quot;].notes\" value=\"mine\" />\n");
    }
    void settings(const std::string& linhas) {
        teste::escrever_arquivo(emufix::arquivo_es_settings(),
                                "<?xml version=\"1.0\"?>\n<config>\n" + linhas + "</config>\n");
    }
    // Raw text rather than parsed values, so comparing before and after also catches changes in
    // spacing, order or escaping.
    std::string arquivo() const { return teste::ler_arquivo(emufix::arquivo_es_settings()); }
    // The same preset for every tier, so the answer does not hang on this machine's GPU.
    static void catalogo(const json& preset) {
        json por_faixa;
        for (const char* f : {"integrada", "baixo", "medio", "alto", "ultra"}) por_faixa[f] = preset;
        // Nesting is emulator, then tier, then setting and value.
        db::set_setting(ot::CHAVE_SERVIDOR, {{"pcsx2", por_faixa}});
    }
    // Skips previa and therefore its filter: a value such as extra = "x" reaches aplicar as given.
    static ot::Preset preset(std::vector<std::pair<std::string, std::string>> chaves) {
        ot::Preset p;
        p.system = "ps2";
        p.emulador = "pcsx2";
        p.faixa = "alto";
        p.chaves = std::move(chaves);
        return p;
    }
};

}  // namespace

TEST_F(Otimizador, PreviaMotivos) {
    EXPECT_EQ(ot::previa("").motivo, "Console não informado.");
    const auto sem_emulador = ot::previa("snes");
    // The tier depends on the graphics card of the machine running the test. Without one, that
    // reason is reported ahead of the missing emulator, so both outcomes are accepted.
    if (sem_emulador.faixa) {
        EXPECT_EQ(sem_emulador.motivo, "Emulador deste console ainda não definido.");
        // A catalogue that knows only another emulator leaves pcsx2 without a preset. The
        // uppercase "PS2" below also shows that the system name is lowered.
        db::set_setting(ot::CHAVE_SERVIDOR, {{"dolphin", {{"alto", {{"x", "1"}}}}}});
        const auto sem_preset = ot::previa("PS2");
        EXPECT_EQ(sem_preset.system, "ps2");
        EXPECT_EQ(sem_preset.emulador, "pcsx2");
        EXPECT_EQ(sem_preset.motivo, "Sem preset para pcsx2 na faixa " + *sem_preset.faixa + ".");
        EXPECT_FALSE(sem_preset);
        EXPECT_EQ(sem_preset.resumo(), sem_preset.motivo);
    } else {
        EXPECT_EQ(sem_emulador.motivo, "Placa de vídeo não identificada — nada será alterado.");
    }
}

TEST_F(Otimizador, PreviaFiltraPeloArquivoDeRecursosEAjusteDoJogo) {
    // One key per outcome: 3 is a valid choice and differs from the current 2, 8 is not among the
    // choices, extra is empty, notes has a value of the player's for this game, and the last is
    // not declared.
    catalogo({{"internal_resolution", "3"},
              {"anisotropic_filtering", "8"},
              {"extra", ""},
              {"notes", "fast"},
              {"nao_declarada", "1"}});
    const auto p = ot::previa("ps2", "Jogo & Cia.iso");
    ASSERT_TRUE(p.faixa) << p.motivo;
    EXPECT_EQ(p.motivo, "");
    EXPECT_EQ(p.chaves, (std::vector<std::pair<std::string, std::string>>{{"internal_resolution", "3"}}));
    // The store keeps a map's keys sorted: catalogue order is alphabetical here.
    EXPECT_EQ(p.descartadas, (std::vector<std::string>{"anisotropic_filtering=8 (não declarado)",
                                                       "extra= (não declarado)",
                                                       "nao_declarada=1 (não declarado)",
                                                       "notes (ajuste do cliente neste jogo)"}));
    EXPECT_EQ(p.resumo(), "pcsx2 · internal_resolution = 3");
    // Another game: the user's per-game value does not apply.
    EXPECT_EQ(ot::previa("ps2", "Outro.iso").chaves.size(), 2u);

    catalogo({{"anisotropic_filtering", "8"}});
    // The only key is discarded, and a preset left with nothing to change gives this same reason.
    EXPECT_EQ(ot::previa("ps2").motivo, "Tudo já está do jeito certo.");

    // A broken preset file and no setting: an empty catalogue, logged.
    db::set_setting(ot::CHAVE_SERVIDOR, json::object());
    EXPECT_TRUE(ot::catalogo().contains("pcsx2"));  // the shipped file
}

TEST_F(Otimizador, AplicarDuasVezesERestaurarVoltaAoValorDeAntes) {
    const std::string antes = arquivo();
    // Names come back in the preset's order, with the system as prefix. The keys cover a changed
    // value, a new key and an empty value being filled.
    EXPECT_EQ(ot::aplicar(preset({{"internal_resolution", "3"}, {"notes", "fast"}, {"extra", "x"}})),
              (std::vector<std::string>{"ps2.internal_resolution", "ps2.notes", "ps2.extra"}));
    EXPECT_EQ(emufix::es_get("ps2.internal_resolution"), "3");
    // Applying the same preset again writes nothing.
    EXPECT_TRUE(ot::aplicar(preset({{"internal_resolution", "3"}})).empty());
    EXPECT_EQ(ot::aplicar(preset({{"internal_resolution", "4"}})),
              std::vector<std::string>{"ps2.internal_resolution"});
    // Resolution went 2, 3, 4, and the record still says 2: a second apply must not replace the
    // first saved value, or the undo would stop at 3. null means the key did not exist, while ""
    // means it existed empty.
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO),
              json({{"ps2", {{"ps2.internal_resolution", "2"}, {"ps2.notes", nullptr}, {"ps2.extra", ""}}}}));
    EXPECT_EQ(ot::aplicado_em("PS2"),
              (std::vector<std::string>{"ps2.extra", "ps2.internal_resolution", "ps2.notes"}));

    EXPECT_EQ(ot::restaurar("ps2").size(), 3u);
    EXPECT_EQ(arquivo(), antes);  // 2 again, the new key gone, the empty value back
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json::object());
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("EMUFIX OTIMIZADOR ps2 restaurado: "), std::string::npos);
}

TEST_F(Otimizador, DesligarDesfazTodosOsSistemasDoRegistro) {
    settings("\t<string name=\"ps2.a\" value=\"1\" />\n\t<string name=\"gc.b\" value=\"2\" />\n");
    const std::string antes = arquivo();
    // Nothing recorded: nothing written.
    EXPECT_TRUE(ot::restaurar("ps2").empty());
    EXPECT_EQ(arquivo(), antes);
    EXPECT_TRUE(db::get_setting(ot::CHAVE_APLICADO).is_null());

    emufix::es_set("ps2.a", "9");
    emufix::es_set("gc.b", "9");
    emufix::es_set("gc.c", "9");
    // Three shapes of record: old values by key, a plain list of names, and text that is neither.
    // The last must not stop the undo of the others.
    db::set_setting(ot::CHAVE_APLICADO,
                    {{"ps2", {{"ps2.a", "1"}}}, {"gc", json::array({"gc.c"})}, {"gc2", "lixo"}});
    EXPECT_TRUE(ot::ativo());  // a record and no switch: on, and stored
    EXPECT_EQ(db::get_setting(ot::CHAVE_ATIVO), true);
    ot::definir_ativo(false);
    // Worked from a local copy, because restaurar rewrites the stored record while the loop walks
    // the systems.
    const json registro = db::get_setting(ot::CHAVE_APLICADO);
    for (const auto& [sistema, e] : registro.items()) ot::restaurar(sistema);
    EXPECT_FALSE(ot::ativo());
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json::object());
    EXPECT_EQ(emufix::es_get("ps2.a"), "1");
    EXPECT_EQ(emufix::es_get("gc.c"), std::nullopt);  // older list form: the key is removed
    EXPECT_EQ(emufix::es_get("gc.b"), "9");          // never recorded: left alone
}

TEST_F(Otimizador, InstalacaoNovaComecaDesligada) {
    EXPECT_FALSE(ot::ativo());
    EXPECT_TRUE(db::get_setting(ot::CHAVE_ATIVO).is_null());
    // A system with an empty entry has nothing applied, so it does not turn the switch on as a
    // filled record does.
    db::set_setting(ot::CHAVE_APLICADO, {{"ps2", json::object()}});
    EXPECT_FALSE(ot::ativo());
    ot::definir_ativo(true);
    EXPECT_TRUE(ot::ativo());
    EXPECT_TRUE(ot::aplicar_antes_do_lancamento("ps2").empty());  // never on Linux
}

TEST_F(Otimizador, SemRegistroNadaEEscrito) {
    const std::string antes = arquivo();
    // The store becomes unusable: a folder in place of its file, seen from a fresh thread.
    fs::remove(paths::DB_FILE);
    // SQLite keeps recent writes in these side files, so they go along with the database.
    fs::remove(paths::DB_FILE.string() + "-wal");
    fs::remove(paths::DB_FILE.string() + "-shm");
    fs::create_directory(paths::DB_FILE);
    // Starts non-empty, so the empty result below proves that the thread ran and assigned it.
    std::vector<std::string> escritas{"não rodou"};
    std::thread([&] { escritas = ot::aplicar(preset({{"internal_resolution", "3"}})); }).join();
    EXPECT_TRUE(escritas.empty());
    // With no place to record the old value, aplicar must leave the file alone: a change made
    // anyway could not be undone.
    EXPECT_EQ(arquivo(), antes);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("OTIMIZADOR "), std::string::npos);
}

TEST_F(Otimizador, EscritaQueFalhaNaoEntraNoRegistroENaoSaiDele) {
    // ps2.extra shares its line with another setting: that write is refused, the other goes.
    settings("\t<string name=\"ps2.emulator\" value=\"pcsx2\" />\n"
             "\t<string name=\"ps2.internal_resolution\" value=\"2\" />\n"
             "\t<string name=\"ps2.extra\" value=\"\" /><string name=\"outro\" value=\"1\" />\n");
    EXPECT_EQ(ot::aplicar(preset({{"internal_resolution", "3"}, {"extra", "x"}})),
              std::vector<std::string>{"ps2.internal_resolution"});
    // Only the key that was written is recorded; the refused one has nothing to undo.
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json({{"ps2", {{"ps2.internal_resolution", "2"}}}}));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("ps2 não gravado: ps2.extra"), std::string::npos);

    // A folder where the settings file goes: the undo cannot write, and its entry stays.
    const std::string aplicado = arquivo();
    fs::remove(emufix::arquivo_es_settings());
    // A folder under the file's name makes the write fail even for root, which permission bits
    // would not.
    fs::create_directory(emufix::arquivo_es_settings());
    EXPECT_TRUE(ot::restaurar("ps2").empty());
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json({{"ps2", {{"ps2.internal_resolution", "2"}}}}));
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("ps2 não restaurado (fica para a próxima vez): "
                                                       "ps2.internal_resolution"),
              std::string::npos);
    // Nothing can be applied either, and nothing new is recorded.
    EXPECT_TRUE(ot::aplicar(preset({{"anisotropic_filtering", "16"}})).empty());
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json({{"ps2", {{"ps2.internal_resolution", "2"}}}}));

    // The file back: the kept entry puts the old value back.
    fs::remove(emufix::arquivo_es_settings());
    teste::escrever_arquivo(emufix::arquivo_es_settings(), aplicado);
    EXPECT_EQ(ot::restaurar("ps2"), std::vector<std::string>{"ps2.internal_resolution"});
    EXPECT_EQ(emufix::es_get("ps2.internal_resolution"), "2");
    EXPECT_EQ(db::get_setting(ot::CHAVE_APLICADO), json::object());
}
