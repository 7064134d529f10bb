// The settings tab of the online page on a real store: the sound switches and the volume are
// read once and saved as they change (the volume on release and on key steps, not while
// dragging), the volume and categories follow the main switch, "Testar" plays the chat cue
// through a stand-in player on PATH whatever the switches say, and the away delay is shown
// and stored, a value outside the list added to it.
#include "ui_qt/tela_online_ajustes.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/sons.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/qt/pagina_online.hpp"
#include "tests/support/wav.hpp"
#include "ui_qt/widgets_compostos.hpp"

namespace {

using namespace tavix;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const Json ANA = {{"lic", 10}, {"apelido", "Ana"}, {"avatar", "controle"}, {"uf", "SP"}};

// The first sample of a WAV written as above.
int primeira_amostra(const std::string& w) {
    if (w.size() < 46) return -999999;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(w[44]) |
                                                                (static_cast<unsigned char>(w[45]) << 8)));
}

class AbaAjustes : public teste::PaginaOnlineConectada {
protected:
    std::string path_depois() const override { return "/usr/bin:/bin"; }
    void SetUp() override {
        PaginaOnlineConectada::SetUp();
        // The cues, and a stand-in player that keeps a copy of each file it is handed.
        paths::ASSETS_DIR = base() / "assets";
        teste::escrever_arquivo(paths::ASSETS_DIR / "sons" / "chat.wav", teste::wav({10000, -10000}));
        fs::create_directories(copias());
        script(bin() / "pw-play", "#!/bin/sh\n/bin/cp \"$1\" \"" + copias().string() + "/$$.wav\"\n");
        sons::detail::esquecer();
    }

    fs::path copias() const { return base() / "copias"; }
    std::vector<std::string> tocados() const {
        std::vector<std::string> r;
        for (const auto& e : fs::directory_iterator(copias())) r.push_back(teste::ler_arquivo(e.path()));
        return r;
    }
    static nlohmann::json guardado() { return db::get_setting(sons::CHAVE); }
};

TEST_F(AbaAjustes, SonsLidosUmaVezESalvosACadaMudanca) {
    db::set_setting(sons::CHAVE, nlohmann::json{{"ligado", false}, {"volume", 40}, {"chat", false}, {"extra", 1}});
    ui::PainelAjustes p(ctl_);
    p.resize(900, 700);
    p.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));

    // Read from the store; building saved nothing.
    EXPECT_FALSE(p.sons_ligados->isChecked());
    EXPECT_EQ(p.volume->value(), 40);
    EXPECT_EQ(p.rotulo_volume->text(), QStringLiteral("40%"));
    EXPECT_TRUE(p.som_sala->isChecked());
    EXPECT_FALSE(p.som_chat->isChecked());
    EXPECT_TRUE(p.som_convites->isChecked());
    EXPECT_EQ(guardado().value("extra", 0), 1);
    EXPECT_EQ(p.volume->minimum(), 0);
    EXPECT_EQ(p.volume->maximum(), 100);
    EXPECT_EQ(p.volume->singleStep(), 5);
    EXPECT_EQ(p.volume->pageStep(), 10);
    EXPECT_EQ(p.volume->width(), 260);
    EXPECT_EQ(p.volume->accessibleName(), QStringLiteral("Volume dos avisos"));

    // Sounds off: the volume and the categories are disabled; "Testar" still plays, at the
    // stored volume (10000 × 0.4² = 1600).
    for (QWidget* w : {static_cast<QWidget*>(p.volume), static_cast<QWidget*>(p.som_sala),
                       static_cast<QWidget*>(p.som_chat), static_cast<QWidget*>(p.som_convites)})
        EXPECT_FALSE(w->isEnabled());
    ASSERT_TRUE(p.botao_testar->isEnabled());
    QTest::mouseClick(p.botao_testar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tocados().size() == 1; }, 10000));
    EXPECT_EQ(primeira_amostra(tocados()[0]), 1600);

    // The main switch saves at once, all five keys and nothing else, and enables the rest.
    QTest::mouseClick(p.sons_ligados, Qt::LeftButton);
    EXPECT_EQ(guardado(), nlohmann::json({{"ligado", true}, {"volume", 40}, {"chat", false}, {"sala", true}, {"convites", true}}));
    for (QWidget* w : {static_cast<QWidget*>(p.volume), static_cast<QWidget*>(p.som_sala),
                       static_cast<QWidget*>(p.som_chat), static_cast<QWidget*>(p.som_convites)})
        EXPECT_TRUE(w->isEnabled());

    // Dragging: the label follows, nothing is saved until the release.
    p.volume->setSliderDown(true);
    p.volume->setValue(70);
    p.volume->setValue(72);
    EXPECT_EQ(p.rotulo_volume->text(), QStringLiteral("72%"));
    EXPECT_EQ(guardado().value("volume", 0), 40);
    p.volume->setSliderDown(false);
    EXPECT_EQ(guardado().value("volume", 0), 72);
    // Key steps save each change.
    p.volume->setFocus();
    QTest::keyClick(p.volume, Qt::Key_Right);
    EXPECT_EQ(p.volume->value(), 77);
    EXPECT_EQ(guardado().value("volume", 0), 77);
    QTest::keyClick(p.volume, Qt::Key_PageDown);
    EXPECT_EQ(guardado().value("volume", 0), 67);
    EXPECT_EQ(p.rotulo_volume->text(), QStringLiteral("67%"));

    // Each category switch saves its own key.
    QTest::mouseClick(p.som_chat, Qt::LeftButton);
    QTest::mouseClick(p.som_sala, Qt::LeftButton);
    EXPECT_EQ(guardado(), nlohmann::json({{"ligado", true}, {"volume", 67}, {"chat", true}, {"sala", false}, {"convites", true}}));

    // Off again: disabled again, and the test button plays at the new volume.
    QTest::mouseClick(p.sons_ligados, Qt::LeftButton);
    EXPECT_FALSE(guardado().value("ligado", true));
    EXPECT_FALSE(p.volume->isEnabled());
    EXPECT_FALSE(p.som_convites->isEnabled());
    QTest::mouseClick(p.botao_testar, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tocados().size() == 2; }, 10000));
    std::vector<int> amostras;
    for (const auto& w : tocados()) amostras.push_back(primeira_amostra(w));
    std::sort(amostras.begin(), amostras.end());
    EXPECT_EQ(amostras, (std::vector<int>{1600, 4489}));  // 10000 × 0.67² = 4489
}

TEST_F(AbaAjustes, TempoDeAfkMostradoEGuardado) {
    conectar(ANA);
    auto* p = dynamic_cast<ui::PainelAjustes*>(tela_->painel_ajustes);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(guardado().is_null()) << "building the panel stores nothing";

    // Nothing stored: the default, 5 minutes, among the offered delays; showing writes nothing.
    QTest::mouseClick(tela_->abas.at(QStringLiteral("ajustes")), Qt::LeftButton);
    ASSERT_EQ(tela_->pilha->currentWidget(), p);
    QStringList rotulos;
    for (int i = 0; i < p->escolha_afk->count(); ++i) rotulos << p->escolha_afk->itemText(i);
    EXPECT_EQ(rotulos, (QStringList{QStringLiteral("Desligado"), QStringLiteral("2 minutos"), QStringLiteral("5 minutos"),
                                    QStringLiteral("10 minutos"), QStringLiteral("15 minutos"), QStringLiteral("30 minutos")}));
    EXPECT_EQ(p->escolha_afk->currentText(), QStringLiteral("5 minutos"));
    EXPECT_EQ(p->escolha_afk->width(), 200);
    EXPECT_TRUE(db::get_setting(ui::ControleOnline::CHAVE_AFK).is_null());
    EXPECT_TRUE(guardado().is_null());
    QTest::qWait(100);
    teste::salvar_captura(janela_.get(), QStringLiteral("online_ajustes"));

    // A delay stored elsewhere that the list lacks: added as "7 minutos" and chosen.
    db::set_setting(ui::ControleOnline::CHAVE_AFK, 7);
    tela_->mostrar_aba(QStringLiteral("ranking"));
    tela_->mostrar_aba(QStringLiteral("ajustes"));
    ASSERT_EQ(p->escolha_afk->count(), 7);
    EXPECT_EQ(p->escolha_afk->itemText(6), QStringLiteral("7 minutos"));
    EXPECT_EQ(p->escolha_afk->currentIndex(), 6);
    EXPECT_EQ(p->escolha_afk->currentData().toInt(), 7);
    tela_->mostrar_aba(QStringLiteral("ajustes"));
    EXPECT_EQ(p->escolha_afk->count(), 7) << "the entry is added once";

    // Picking a delay stores it; the controller reads it back. Off stores 0.
    p->escolha_afk->setCurrentIndex(3);
    EXPECT_EQ(db::get_setting(ui::ControleOnline::CHAVE_AFK), nlohmann::json(10));
    EXPECT_EQ(ctl_->minutos_afk(), 10);
    p->escolha_afk->setCurrentIndex(0);
    EXPECT_EQ(ctl_->minutos_afk(), 0);
    tela_->mostrar_aba(QStringLiteral("ajustes"));
    EXPECT_EQ(p->escolha_afk->currentText(), QStringLiteral("Desligado"));
}

}  // namespace
