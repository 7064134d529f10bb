/*
 * Drives the per-system video choice end to end inside a temporary installation. A features file
 * and a settings file are written to disk, calls choose, read back or reapply a renderer, and the
 * results are read from three places: the settings file, the stored record named after the system,
 * and the log. The record keeps the key, the chosen value and the value from before the first
 * choice, and most cases here turn on that last one surviving a second choice, a failed write or a
 * change of emulator.
 */
#include "tavix_core/video_prefs.hpp"

#include <gtest/gtest.h>

#include "tavix_core/db.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/otimizador/emulador.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

using namespace tavix;
using nlohmann::json;
namespace vp = tavix::video_prefs;
namespace fs = std::filesystem;

namespace {

// The names are uneven on purpose: " video " has spaces and lower case, and a longer "Video
// Driver" with three choices stands before it. The duckstation entry has a VIDEO feature with a
// single choice, then a renderer list where two names differ in case alone.
constexpr const char* FEATURES = R"X(<?xml version="1.0"?>
<features>
  <emulator name="pcsx2">
    <feature name="Video Driver" value="driver_antigo">
      <choice name="A" value="a"/><choice name="B" value="b"/><choice name="C" value="c"/>
    </feature>
    <feature name=" video " value="gfxbackend">
      <choice name="Vulkan" value="vulkan"/><choice name="Direct3D11" value="d3d11"/>
    </feature>
    <feature name="Controls" value="disableautocontrollers"><choice value="1"/></feature>
  </emulator>
  <emulator name="duckstation">
    <feature name="VIDEO" value="so_um"><choice name="Vulkan" value="vk"/></feature>
    <feature name="Video Renderer" value="renderer">
      <choice name="OpenGL" value="gl"/><choice name="opengl" value="glcore"/><choice name="Vulkan" value="vk"/>
      <choice name="Software" value="sw"/>
    </feature>
  </emulator>
  <emulator name="ryujinx">
    <feature name="VIDEO" value="ryu_renderer"><choice name="OpenGL" value="opengl"/><choice name="Vulkan" value="vulkan"/></feature>
  </emulator>
</features>
)X";

class Video : public teste::InstalacaoTemporaria {
protected:
    // The cache is cleared after the features file is written, so that a list held from an earlier
    // test cannot answer for this one.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        teste::escrever_arquivo(otimizador::emulador::arquivo_features(), FEATURES);
        otimizador::emulador::limpar_cache();
        settings("\t<string name=\"ps2.gfxbackend\" value=\"opengl\" />\n");
    }
    // Replaces the whole file, so a test that calls it again must repeat the lines it wants to
    // keep. Each line brings its own tab and newline, because some tests compare the file's full
    // text.
    void settings(const std::string& linhas) {
        teste::escrever_arquivo(emufix::arquivo_es_settings(),
                                "<?xml version=\"1.0\"?>\n<config>\n" + linhas + "</config>\n");
    }
    std::string arquivo() const { return teste::ler_arquivo(emufix::arquivo_es_settings()); }
};

}  // namespace

TEST(VideoNomes, NomesAmigaveis) {
    // Surrounding spaces and case do not matter for known names. A name without a friendly form,
    // such as glcore, comes out in capitals, while "d3d" and "Direct3D" lead to different labels.
    const std::pair<const char*, const char*> casos[] = {
        {" opengl ", "OpenGL"},         {"OpenGL Core", "OpenGL Core"},
        {"d3d", "DirectX 11"},          {"Direct3D", "DirectX"},
        {"Direct3D11", "DirectX 11"},   {"directx 12", "DirectX 12"},
        {"OpenGL ES 3", "OpenGL ES 3"}, {"glcore", "GLCORE"},
        {"Vulkan (hardware)", "Vulkan (Hardware)"},
        {"software", "Software (lento, último recurso)"},
    };
    for (const auto& [nome, esperado] : casos) EXPECT_EQ(vp::detail::amigavel(nome), esperado) << nome;
}

TEST_F(Video, OpcoesPelaOrdemDosRotulos) {
    // "VIDEO" beats an earlier "Video Driver"; a single-choice VIDEO feature is skipped.
    EXPECT_EQ(vp::opcoes("PS2", "pcsx2"),
              (std::pair<std::string, std::vector<vp::Opcao>>{
                  "gfxbackend",
                  {{"Vulkan", "vulkan", "Costuma ser o mais rápido em placa de vídeo dedicada."},
                   {"DirectX 11", "d3d11", ""}}}));
    const auto [chave, ops] = vp::opcoes("psx", "duckstation");
    EXPECT_EQ(chave, "renderer");
    ASSERT_EQ(ops.size(), 4u);
    EXPECT_EQ(ops[0], (vp::Opcao{"OpenGL", "gl", "Tente este se o jogo fechar sozinho ou abrir com tela preta."}));
    // Both "OpenGL" and "opengl" get the friendly label OpenGL, so the second one carries its
    // value in brackets to stay distinguishable in the list.
    EXPECT_EQ(ops[1], (vp::Opcao{"OpenGL (glcore)", "glcore", ""}));
    EXPECT_EQ(ops[3].rotulo, "Software (lento, último recurso)");
    EXPECT_EQ(vp::opcoes("ps2", ""), (std::pair<std::string, std::vector<vp::Opcao>>{}));
    EXPECT_TRUE(vp::opcoes("ps2", "sem_features").second.empty());
    // Only the pcsx2 entry has the disableautocontrollers feature, and that is what separates the
    // first answer from the other two.
    EXPECT_TRUE(vp::tem_controle("ps2", "pcsx2"));
    EXPECT_FALSE(vp::tem_controle("psx", "duckstation"));
    EXPECT_FALSE(vp::tem_controle("ps2", ""));
}

TEST_F(Video, EscolherDeNovoEAutomaticoVoltaAoValorDeAntes) {
    const std::string antes = arquivo();
    vp::set_video("ps2", "pcsx2", "vulkan");
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "vulkan");
    vp::set_video("ps2", "pcsx2", "d3d11");
    EXPECT_EQ(vp::get_video("ps2", "pcsx2"), "d3d11");
    // After vulkan and then d3d11, "anterior" is still opengl. Had the second choice recorded the
    // value it replaced, Automatic would return to vulkan instead of the user's own setting.
    EXPECT_EQ(db::get_setting("video_ps2"), json({{"chave", "gfxbackend"}, {"valor", "d3d11"}, {"anterior", "opengl"}}));
    vp::set_video("ps2", "pcsx2", "");
    // Comparing the full text also shows that the other lines and the layout came through both
    // writes unchanged.
    EXPECT_EQ(arquivo(), antes);
    EXPECT_EQ(vp::get_video("ps2", "pcsx2"), "");
    EXPECT_EQ(db::get_setting("video_ps2"), json::object());

    // A key that did not exist is removed again; a value not offered counts as Automatic.
    vp::set_video("psx", "duckstation", "glcore");
    EXPECT_EQ(emufix::es_get("psx.renderer"), "glcore");
    vp::set_video("psx", "duckstation", "nao_oferecido");
    EXPECT_EQ(emufix::es_get("psx.renderer"), std::nullopt);
    EXPECT_EQ(arquivo(), antes);
    // The log line ends in "antes )" because psx.renderer had no value before the choice.
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("psx.renderer → glcore (escolha do cliente; antes )"),
              std::string::npos);
}

TEST_F(Video, EscritaQueFalhaNaoApagaOValorDeAntes) {
    vp::set_video("ps2", "pcsx2", "vulkan");
    const json registro = db::get_setting("video_ps2");
    const std::string escolhido = arquivo();

    // A folder where the settings file goes: neither a new choice nor Automatic can write.
    fs::remove(emufix::arquivo_es_settings());
    fs::create_directory(emufix::arquivo_es_settings());
    vp::set_video("ps2", "pcsx2", "d3d11");
    // The record must outlive the failed write: it is what still holds opengl, since the saved
    // file text already says vulkan.
    EXPECT_EQ(db::get_setting("video_ps2"), registro);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("ps2.gfxbackend → d3d11 não gravado"), std::string::npos);
    EXPECT_EQ(teste::ler_arquivo(paths::LOG_FILE).find("ps2.gfxbackend → d3d11 (escolha"), std::string::npos);
    vp::set_video("ps2", "pcsx2", "");
    EXPECT_EQ(db::get_setting("video_ps2"), registro);
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE).find("ps2.gfxbackend não restaurado para opengl"),
              std::string::npos);

    // With the file back, Automatic still gives the value from before the first choice.
    fs::remove(emufix::arquivo_es_settings());
    teste::escrever_arquivo(emufix::arquivo_es_settings(), escolhido);
    vp::set_video("ps2", "pcsx2", "");
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "opengl");
    EXPECT_EQ(db::get_setting("video_ps2"), json::object());

    // A first choice that cannot be written records nothing.
    fs::remove(emufix::arquivo_es_settings());
    fs::create_directory(emufix::arquivo_es_settings());
    vp::set_video("ps2", "pcsx2", "vulkan");
    EXPECT_EQ(db::get_setting("video_ps2"), json::object());
}

TEST_F(Video, TrocaDeEmuladorDesfazAChaveAntiga) {
    vp::set_video("ps2", "pcsx2", "vulkan");
    EXPECT_EQ(vp::get_video("ps2", "duckstation"), "");  // recorded for another feature key
    vp::set_video("ps2", "duckstation", "vk");
    // The recorded key belongs to pcsx2, so choosing for duckstation first gives ps2.gfxbackend
    // its earlier value back and then writes ps2.renderer. The new record has an empty "anterior"
    // because that key did not exist.
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "opengl");
    EXPECT_EQ(emufix::es_get("ps2.renderer"), "vk");
    EXPECT_EQ(db::get_setting("video_ps2")["anterior"], "");
}

TEST_F(Video, SwitchComEdenUsaORenderizadorDoSwitch) {
    settings("\t<string name=\"switch.backend\" value=\"0\" />\n");
    vp::set_video("Switch", "eden", "vulkan");
    // For eden the choice "vulkan" lands in switch.backend as "1", replacing "0". No record is
    // stored, so the database gives null here, unlike the empty object left after Automatic.
    EXPECT_EQ(emufix::get_switch_backend(), "1");
    EXPECT_EQ(emufix::es_get("switch.backend"), "1");
    EXPECT_EQ(vp::get_video("switch", "Eden"), "1");
    EXPECT_TRUE(db::get_setting("video_switch").is_null());
    // Ryujinx is not the legacy case: its own renderer key.
    vp::set_video("switch", "ryujinx", "opengl");
    EXPECT_EQ(emufix::es_get("switch.ryu_renderer"), "opengl");
    EXPECT_EQ(emufix::es_get("switch.backend"), "1");
}

TEST_F(Video, ReafirmarAntesDoLancamento) {
    teste::escrever_arquivo(paths::EMULATIONSTATION_DIR / ".emulationstation" / "es_systems.cfg",
                            "<systemList><system><name>ps2</name><emulators>"
                            "<emulator name=\"pcsx2\"/><emulator name=\"duckstation\"/>"
                            "</emulators></system></systemList>");
    settings("\t<string name=\"ps2.emulator\" value=\"pcsx2\" />\n"
             "\t<string name=\"ps2.gfxbackend\" value=\"opengl\" />\n");
    EXPECT_EQ(vp::reafirmar("ps2"), std::nullopt);  // no choice
    vp::set_video("ps2", "pcsx2", "vulkan");
    // EmulationStation wrote its file back with another value and a per-game override.
    settings("\t<string name=\"ps2.emulator\" value=\"pcsx2\" />\n"
             "\t<string name=\"ps2.gfxbackend\" value=\"opengl\" />\n"
             "\t<string name=\"ps2[&quot;Jogo.iso&quot;].gfxbackend\" value=\"d3d11\" />\n");
    // The stored choice is written again over the opengl that replaced it, and the value is
    // returned. The per-game line is left as it was and gets a log warning, since it wins over the
    // system's value.
    EXPECT_EQ(vp::reafirmar("PS2"), "vulkan");
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "vulkan");
    EXPECT_EQ(emufix::es_game_overrides("ps2", "gfxbackend").begin()->second, "d3d11");
    EXPECT_NE(teste::ler_arquivo(paths::LOG_FILE)
                  .find("AVISO: ps2[Jogo.iso].gfxbackend=d3d11 ignora a escolha do console"),
              std::string::npos);
    // The user moved the system to another emulator: the old choice has no effect.
    emufix::es_set("ps2.emulator", "duckstation");
    emufix::es_set("ps2.gfxbackend", "opengl");
    // The record names gfxbackend, which is not the key duckstation uses, so nothing is returned
    // and the opengl just written stays in place.
    EXPECT_EQ(vp::reafirmar("ps2"), std::nullopt);
    EXPECT_EQ(emufix::es_get("ps2.gfxbackend"), "opengl");
}
