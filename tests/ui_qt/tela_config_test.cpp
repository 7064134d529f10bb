// The settings page on a temporary install: the real store, real console folders and TEMP
// trees, DRM trees for the graphics cards, and the page's seams for pickers and boxes.
#include "ui_qt/tela_config.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <future>

#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/install.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/trava.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "tests/support/servidor_http.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "ui_qt/membros_instalacao.hpp"
#include "ui_qt/nomes.hpp"
#include "ui_qt/theme/theme.hpp"
#include "ui_qt/widgets.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;

namespace {

// One message box the page wanted to show, kept by the caixa seam so that a case can compare its
// icon, title and text.
struct Caixa {
    QMessageBox::Icon icone;
    QString titulo, texto;
};

// A process id that belonged to a child that has ended.
std::int64_t pid_morto() {
    // The child leaves through _exit, which skips the exit handlers and buffers copied from this
    // process. The parent then reaps it with waitpid, since an ended child that nobody waited for
    // would still hold its process id.
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

// A DRM tree: cardN/device/{vendor,boot_vga} and the driver link.
void placa(const fs::path& drm, const std::string& card, const std::string& vendor, const std::string& driver,
           bool boot_vga) {
    // Lays out one card the way sysfs does, with a newline after each value, so the reader under
    // test has to cope with it.
    const fs::path dev = drm / card / "device";
    teste::escrever_arquivo(dev / "vendor", vendor + "\n");
    teste::escrever_arquivo(dev / "boot_vga", boot_vga ? "1\n" : "0\n");
    fs::create_directories(drm / "drivers" / driver);
    // The link is relative to the folder that holds it: from drm/card0/device,
    // "../../drivers/i915" leads to drm/drivers/i915. The driver is known by the name of that
    // folder, which is created first so the link does not dangle.
    fs::create_symlink("../../drivers/" + driver, dev / "driver");
}

// The page's static seams and the process's language as the program sets them; each case
// puts them back, so a case never meets what the one before it replaced (the binary also
// runs whole).
struct SeamsDaPagina {
    // The initialisers copy whatever the page holds when the struct is built, so an object made
    // before any replacement is a record of the program's own functions and paths.
    decltype(ui::TelaConfig::escolher_pasta) escolher_pasta = ui::TelaConfig::escolher_pasta;
    decltype(ui::TelaConfig::caixa) caixa = ui::TelaConfig::caixa;
    decltype(ui::TelaConfig::pasta_drm) pasta_drm = ui::TelaConfig::pasta_drm;
    decltype(ui::TelaConfig::leitura_hardware) leitura_hardware = ui::TelaConfig::leitura_hardware;
    decltype(ui::TelaConfig::mover_pasta) mover_pasta = ui::TelaConfig::mover_pasta;
    decltype(ui::TelaConfig::pastas_em_uso) pastas_em_uso = ui::TelaConfig::pastas_em_uso;
    std::string idioma = i18n::get_language();  // the language choice changes it for the process

    // A seam added to the struct has to be added here too, otherwise the value one case set would
    // reach the next.
    void restaurar() const {
        i18n::set_language(idioma);
        ui::TelaConfig::escolher_pasta = escolher_pasta;
        ui::TelaConfig::caixa = caixa;
        ui::TelaConfig::pasta_drm = pasta_drm;
        ui::TelaConfig::leitura_hardware = leitura_hardware;
        ui::TelaConfig::mover_pasta = mover_pasta;
        ui::TelaConfig::pastas_em_uso = pastas_em_uso;
    }
};

// Each case runs on a temporary install with its own window, an empty DRM folder and recorders in
// place of the pickers, boxes and hardware reading. A case prepares the store and the disk first,
// then calls pagina(), because the page reads them when it is first entered.
class TelaConfigTeste : public teste::InstalacaoTemporaria {
protected:
    static const SeamsDaPagina& seams_originais() {
        // A function-local static is built once, at the first call. SetUp makes that call before
        // it replaces anything, so the copy holds the originals for the whole run.
        static const SeamsDaPagina s;
        return s;
    }
    void SetUp() override {
        seams_originais().restaurar();
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        // The machine's reading is shared by the pages of one process. It is forgotten here so
        // that leituras and leituras_da_maquina() count from zero in each case.
        ui::detail::esquecer_maquina();
        // The time a turn of the event loop may spend on console rows. It is not among the seams
        // that get restored, so it is set for each case; one case lowers it to 0.
        ui::TelaConfig::orcamento_ms = 8;
        ui::TelaConfig::escolher_pasta = [this](QWidget*, const QString& titulo, const QString& inicio) {
            pedidos.emplace_back(titulo, inicio);
            // An empty resposta plays a cancelled picker, and it is empty until a case gives it a
            // folder.
            return resposta;
        };
        ui::TelaConfig::caixa = [this](QWidget*, QMessageBox::Icon i, const QString& titulo, const QString& texto) {
            caixas.push_back({i, titulo, texto});
        };
        drm = raiz() / "drm";
        fs::create_directories(drm);
        // The folder starts empty, so the page finds no graphics card until a case calls placa().
        ui::TelaConfig::pasta_drm = drm;
        // Gives fixed values and counts its calls. 8053063680 bytes are 7,5 GiB and 16LL << 30 are
        // 16 GiB, which the performance tab must show as "7,5 GB" and "16 GB".
        ui::TelaConfig::leitura_hardware = [this] {
            ++leituras;
            return std::map<std::string, nlohmann::json>{{"gpu_nome", "GeForce RTX 3060"},
                                                         {"vram_bytes", 8053063680LL},
                                                         {"cpu_nome", "Ryzen 5 5600"},
                                                         {"ram_bytes", 16LL << 30},
                                                         {"largura", 1920},
                                                         {"altura", 1080}};
        };
        janela = std::make_unique<ui::Janela>(QString());
        janela->resize(1180, 740);
    }
    void TearDown() override {
        // The window and its pages go while the replaced seams are still in place, so nothing in
        // their destruction reaches the program's real ones.
        janela.reset();
        seams_originais().restaurar();
    }

    // The window takes the page over at registrar, so the cases never delete it. Showing the
    // section is the page's first entry, which fills the tabs.
    ui::TelaConfig* pagina() {
        auto* t = new ui::TelaConfig;
        janela->registrar(QStringLiteral("config"), t);
        janela->mostrar(QStringLiteral("config"));
        // The consoles' rows of the downloads tab come over the next turns of the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !t->montando_downloads(); }, 20000));
        return t;
    }
    // (text, kind) of the toasts on the window.
    std::vector<std::pair<QString, QString>> toasts() {
        QApplication::processEvents();
        std::vector<std::pair<QString, QString>> r;
        for (ui::Toast* t : janela->findChildren<ui::Toast*>())
            for (QLabel* l : t->findChildren<QLabel*>())
                if (!l->text().isEmpty()) r.emplace_back(l->text(), t->property("tipo").toString());
        return r;
    }
    // Every setting and every console row, as stored; the machine copy that the hardware
    // reading keeps for support is not the page's.
    static std::vector<std::string> loja() {
        std::vector<std::string> r;
        for (const auto& l : db::consultar("SELECT key, value FROM settings WHERE key <> 'hardware' ORDER BY key"))
            r.push_back(std::get<std::string>(l.at("key")) + "=" + std::get<std::string>(l.at("value")));
        for (const auto& s : db::all_systems()) r.push_back(s.name + ":" + s.keep_mode);
        return r;
    }
    static void escolher(QComboBox* c, const QString& chave) {
        // findData gives -1 for a key the box does not offer, and setting that index would clear
        // the box, so the helper stops first. Choosing the key already selected changes no index
        // and sends no signal.
        const int i = c->findData(chave);
        ASSERT_GE(i, 0) << chave.toStdString();
        c->setCurrentIndex(i);
    }
    static std::vector<QString> chaves(QComboBox* c) {
        std::vector<QString> r;
        for (int i = 0; i < c->count(); ++i) r.push_back(c->itemData(i).toString());
        return r;
    }
    // The failure after 20 seconds ends only this helper; the case carries on with its next line.
    static void esperar(const std::function<bool()>& f) { ASSERT_TRUE(QTest::qWaitFor(f, 20000)); }
    // Adds the first n ids, with n at most the 20 in the array. They are in alphabetical order, so
    // a case knows the order its rows should have: sistemas(3) gives 3do, amiga and arcade.
    static void sistemas(int n) {
        const char* ids[] = {"3do", "amiga", "arcade", "atari2600", "dreamcast", "gamecube", "gb", "gba", "gbc", "mastersystem",
                             "megadrive", "n64", "nds", "nes", "ps2", "ps3", "psp", "psx", "snes", "switch"};
        for (int i = 0; i < n; ++i) db::upsert_system(ids[i], 0);
    }

    fs::path drm;
    // Calls of the replaced hardware reading, to prove that the machine is read late and only
    // once.
    int leituras = 0;
    std::vector<std::pair<QString, QString>> pedidos;
    // What the folder picker answers next; it stays set until the case changes it.
    std::optional<QString> resposta;
    std::vector<Caixa> caixas;
    std::unique_ptr<ui::Janela> janela;
};

}  // namespace

// Works on the text helpers alone, with no page or window. The unset memory shows "0 GB", while an
// empty processor name shows a dash.
TEST(TelaConfigTexto, MaquinaELinhasDoReparo) {
    hardware::Hardware hw;
    hw.gpu_nome = "Radeon";
    hw.vram_bytes = 8053063680;  // 7.5 GiB
    hw.cpu_nome = "";
    hw.threads = 12;
    hw.largura = 1280;
    hw.altura = 800;
    hw.hz = 60;
    const auto pares = ui::detail::pares_da_maquina(hw);
    const std::vector<std::pair<QString, QString>> esperado = {
        {QStringLiteral("Placa de vídeo"), QStringLiteral("Radeon")},
        {QStringLiteral("Memória de vídeo"), QStringLiteral("7,5 GB")},
        {QStringLiteral("Processador"), QStringLiteral("—")},
        {QStringLiteral("Threads"), QStringLiteral("12")},
        {QStringLiteral("Memória RAM"), QStringLiteral("0 GB")},
        {QStringLiteral("Tela"), QStringLiteral("1280 × 800 · 60 Hz")}};
    EXPECT_EQ(pares, esperado);
    // The same machine with other gaps: a video memory that is absent shows a dash, where RAM at
    // zero showed "0 GB", and a rate of zero drops the "· 60 Hz" part and keeps the size.
    hw.vram_bytes.reset();
    hw.ram_bytes = 8LL << 30;
    hw.hz = 0;
    const auto outros = ui::detail::pares_da_maquina(hw);
    EXPECT_EQ(outros[1].second, QStringLiteral("—"));
    EXPECT_EQ(outros[4].second, QStringLiteral("8 GB"));
    EXPECT_EQ(outros[5].second, QStringLiteral("1280 × 800"));
    // Nothing read: the unknown GPU and the unread screen show "—", a known rate alone is
    // no screen.
    hardware::Hardware nada;
    nada.hz = 60;
    const auto vazios = ui::detail::pares_da_maquina(nada);
    EXPECT_EQ(vazios[0].second, QStringLiteral("—"));
    EXPECT_EQ(vazios[2].second, QStringLiteral("—"));
    EXPECT_EQ(vazios[5].second, QStringLiteral("—"));

    reparos::ReparosDaLista r;
    EXPECT_TRUE(ui::detail::linhas_do_reparo(r).isEmpty());
    // One count of two and one of one, so both the plural and the singular sentence are checked; a
    // count of zero gives no line at all.
    r.adotados = 2;
    r.esquecidos = 1;
    EXPECT_EQ(ui::detail::linhas_do_reparo(r),
              (QStringList{QStringLiteral("• 2 jogos que estavam no disco entraram na sua lista"),
                           QStringLiteral("• 1 jogo que não está mais no disco saiu de “Meus jogos”")}));
}

TEST_F(TelaConfigTeste, AbrirEVisitarAsAbasNaoGravaNada) {
    db::upsert_system("snes", 0);
    db::upsert_system("ps2", 0);
    db::upsert_system("gba", 0);
    db::set_keep_mode("ps2", db::KEEP_FOREVER);
    // Written by SQL, past set_keep_mode, to store a mode the page does not offer. The box falls
    // back to "Perguntar", and the comparison at the end proves that showing the fallback does not
    // overwrite the stored word.
    db::executar("UPDATE systems SET keep_mode = 'sempre' WHERE name = 'gba'");
    // The map has three outcomes on the page: true is "extract", false is "zip", and a console
    // absent from it, like gba here, is "auto".
    db::set_setting("decompress", {{"snes", true}, {"ps2", false}});
    db::set_setting("extractor_tool", "winrar");
    // Two cards, the integrated one as boot VGA, so that the performance tab also builds its
    // graphics switch and the case covers that control too.
    placa(drm, "card0", "0x8086", "i915", true);
    placa(drm, "card1", "0x10de", "nvidia", false);
    // Taken before the page exists, so a write made while the page is built and its boxes get
    // their first values would also be caught.
    const auto antes = loja();

    ui::TelaConfig* t = pagina();
    EXPECT_EQ(t->aba_atual(), QStringLiteral("geral"));
    EXPECT_TRUE(t->abas[QStringLiteral("geral")]->isChecked());
    EXPECT_EQ(t->abas[QStringLiteral("geral")]->objectName(), QStringLiteral("aba"));
    EXPECT_FALSE(t->desempenho_montado());
    EXPECT_EQ(t->idioma->currentData().toString(), QStringLiteral("pt"));
    EXPECT_EQ(t->idioma->itemText(1), QStringLiteral("English"));
    // On Linux: Automático and 7-Zip only; the stored WinRAR shows the first row.
    EXPECT_EQ(chaves(t->ferramenta), (std::vector<QString>{QStringLiteral("auto"), QStringLiteral("7zip")}));
    EXPECT_EQ(t->ferramenta->currentText(), QStringLiteral("Automático"));
    ASSERT_EQ(t->por_sistema.size(), 3u);
    EXPECT_EQ(t->por_sistema[QStringLiteral("snes")].second->currentData().toString(), QStringLiteral("extract"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("ps2")].second->currentData().toString(), QStringLiteral("zip"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("gba")].second->currentData().toString(), QStringLiteral("auto"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("ps2")].first->currentData().toString(), QStringLiteral("forever"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("gba")].first->currentText(), QStringLiteral("Perguntar"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("snes")].first->accessibleName(),
              ui::bonito(QStringLiteral("snes")) + QStringLiteral(": depois de jogar"));

    // The performance tab comes twice: its first visit builds it and the second finds it ready.
    // Neither may write to the store.
    for (const char* aba : {"armazenamento", "downloads", "desempenho", "geral", "desempenho"}) {
        t->abas[QString::fromLatin1(aba)]->click();
        EXPECT_EQ(t->aba_atual(), QString::fromLatin1(aba));
        EXPECT_TRUE(t->abas[QString::fromLatin1(aba)]->isChecked());
    }
    // The machine's reading ends off this call, so the snapshot is compared only after it has
    // landed.
    esperar([&] { return !t->lendo_maquina(); });
    ASSERT_TRUE(t->placa_dedicada);
    t->ao_entrar();
    // This covers the building, the visits to the tabs, the machine's reading and a second entry:
    // none of them counts as a choice by the player.
    EXPECT_EQ(loja(), antes);
    EXPECT_TRUE(toasts().empty());
}

TEST_F(TelaConfigTeste, EscolhasGravamSoOQueMudou) {
    db::upsert_system("snes", 0);
    db::upsert_system("ps2", 0);
    db::set_setting("decompress", {{"snes", true}, {"ps2", false}});
    ui::TelaConfig* t = pagina();
    QComboBox* zip_snes = t->por_sistema[QStringLiteral("snes")].second;
    QComboBox* zip_ps2 = t->por_sistema[QStringLiteral("ps2")].second;

    escolher(zip_snes, QStringLiteral("auto"));
    // "auto" is stored as the absence of the console: its key leaves the map and the other
    // consoles' values stay.
    EXPECT_EQ(db::get_setting("decompress"), (nlohmann::json{{"ps2", false}}));
    escolher(zip_snes, QStringLiteral("zip"));
    EXPECT_EQ(db::get_setting("decompress"), (nlohmann::json{{"ps2", false}, {"snes", false}}));
    escolher(zip_ps2, QStringLiteral("extract"));
    EXPECT_EQ(db::get_setting("decompress"), (nlohmann::json{{"ps2", true}, {"snes", false}}));
    // A value someone else wrote meanwhile is kept: the map is read again at each choice.
    db::set_setting("decompress", {{"gba", true}, {"ps2", true}, {"snes", false}});
    escolher(zip_ps2, QStringLiteral("auto"));
    EXPECT_EQ(db::get_setting("decompress"), (nlohmann::json{{"gba", true}, {"snes", false}}));

    escolher(t->por_sistema[QStringLiteral("ps2")].first, QStringLiteral("temp"));
    EXPECT_EQ(db::get_keep_mode("ps2"), "temp");
    // Only the console whose box changed gets a new mode; snes still answers with the default.
    EXPECT_EQ(db::get_keep_mode("snes"), "ask");
    escolher(t->ferramenta, QStringLiteral("7zip"));
    EXPECT_EQ(db::get_setting("extractor_tool"), "7zip");

    escolher(t->idioma, QStringLiteral("en"));
    EXPECT_EQ(db::get_setting("language"), "en");
    // The running launcher keeps its language whole; the choice is the next start's.
    EXPECT_EQ(i18n::get_language(), "pt");
    // The notice speaks the language just chosen.
    auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].first, QStringLiteral("Language chosen: English. Reopen the Launcher to use it."));
    EXPECT_EQ(ts[0].second, QStringLiteral("info"));
    EXPECT_EQ(t->abas[QStringLiteral("geral")]->text(), QStringLiteral("Geral"));
    escolher(t->idioma, QStringLiteral("es"));
    EXPECT_EQ(db::get_setting("language"), "es");
    ts = toasts();
    // Searched for and not compared by position, because the English notice may still be on the
    // window.
    EXPECT_TRUE(std::any_of(ts.begin(), ts.end(), [](const auto& t) {
        return t.first == QStringLiteral("Idioma elegido: Español. Vuelva a abrir el Launcher para usarlo.");
    }));
}

// Made with the window, the page holds only its tabs: the rows of every tab come with the
// first entry, each tab then ending with its stretch as before.
TEST_F(TelaConfigTeste, AbasMontadasNaPrimeiraEntrada) {
    db::upsert_system("snes", 0);
    auto* t = new ui::TelaConfig;
    janela->registrar(QStringLiteral("config"), t);
    // Gives the column inside a tab's scroll area, or null when the tab is not built that way,
    // which the assertions below turn into a failure before the column is used.
    auto coluna = [&](const char* aba) {
        auto* area = qobject_cast<QScrollArea*>(t->paginas_abas[QString::fromLatin1(aba)]);
        return area ? qobject_cast<QVBoxLayout*>(area->widget()->layout()) : nullptr;
    };
    // The page exists and is registered but has not been entered, so the pointers to its controls
    // are still null.
    EXPECT_EQ(t->idioma, nullptr);
    EXPECT_EQ(t->linha_pasta, nullptr);
    for (const char* aba : {"geral", "armazenamento", "downloads"}) {
        ASSERT_TRUE(coluna(aba)) << aba;
        EXPECT_EQ(coluna(aba)->count(), 0) << aba;
    }

    janela->mostrar(QStringLiteral("config"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->montando_downloads(); }, 20000));
    ASSERT_TRUE(t->idioma);
    EXPECT_EQ(t->idioma->currentData().toString(), QStringLiteral("pt"));
    ASSERT_TRUE(t->linha_pasta);
    EXPECT_EQ(t->linha_pasta->descricao->text(), QString::fromStdString(paths::roms_dir().string()));
    EXPECT_EQ(t->por_sistema.size(), 1u);
    for (const char* aba : {"geral", "armazenamento", "downloads"}) {
        QVBoxLayout* c = coluna(aba);
        ASSERT_GE(c->count(), 2) << aba;
        // Together the two checks say that a tab ends with exactly one stretch. A row added after
        // it would be pushed to the bottom, and a second one would show as another spacer before
        // the last.
        EXPECT_TRUE(c->itemAt(c->count() - 1)->spacerItem()) << aba;
        EXPECT_EQ(c->itemAt(c->count() - 2)->spacerItem(), nullptr) << aba;
    }
    // The number of items is kept to show that another entry does not append the same rows again.
    const int itens = coluna("geral")->count();
    janela->mostrar(QStringLiteral("config"));
    EXPECT_EQ(coluna("geral")->count(), itens) << "a second entry builds nothing again";
}

// The consoles' rows of the downloads tab come after the first entry, one turn of the event
// loop at a time when the turn's time is up, each before the tab's closing stretch; the tab
// shown meanwhile shows those made and gets the rest, and a choice works at once.
TEST_F(TelaConfigTeste, ConsolesDeDownloadsAosPoucosDepoisDaPrimeiraEntrada) {
    sistemas(3);
    db::set_setting("decompress", {{"arcade", true}});
    // With no time to spend, a turn of the event loop makes one row and leaves the rest to the
    // next. That is why a single processEvents below gives exactly one console out of three.
    ui::TelaConfig::orcamento_ms = 0;
    auto* t = new ui::TelaConfig;
    janela->registrar(QStringLiteral("config"), t);
    janela->mostrar(QStringLiteral("config"));
    // The rows that do not depend on the consoles are there as soon as the section is shown; only
    // the consoles' rows wait for the event loop.
    ASSERT_TRUE(t->ferramenta);
    EXPECT_TRUE(t->por_sistema.empty());
    EXPECT_TRUE(t->montando_downloads());
    QApplication::processEvents();
    ASSERT_EQ(t->por_sistema.size(), 1u);
    // The tab is opened on purpose while two of the three rows are still to come.
    t->mostrar_aba(QStringLiteral("downloads"));
    EXPECT_EQ(t->aba_atual(), QStringLiteral("downloads"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !t->montando_downloads(); }, 20000));
    ASSERT_EQ(t->por_sistema.size(), 3u);
    EXPECT_EQ(t->por_sistema[QStringLiteral("arcade")].second->currentData().toString(), QStringLiteral("extract"));
    EXPECT_EQ(t->por_sistema[QStringLiteral("amiga")].second->currentData().toString(), QStringLiteral("auto"));

    auto* area = qobject_cast<QScrollArea*>(t->paginas_abas[QStringLiteral("downloads")]);
    ASSERT_TRUE(area);
    auto* col = qobject_cast<QVBoxLayout*>(area->widget()->layout());
    ASSERT_TRUE(col);
    EXPECT_TRUE(col->itemAt(col->count() - 1)->spacerItem());
    QStringList ordem;
    // The rows of the consoles are the ones with two controls, the keep mode and the zip choice;
    // the filter leaves out the tab's other rows, so the list holds only consoles in the order
    // they lie on the screen.
    for (int i = 0; i < col->count(); ++i)
        if (auto* l = qobject_cast<ui::LinhaConfig*>(col->itemAt(i)->widget()); l && l->controles->count() == 2)
            ordem << l->rotulo->text();
    EXPECT_EQ(ordem, (QStringList{ui::bonito(QStringLiteral("3do")), ui::bonito(QStringLiteral("amiga")),
                                  ui::bonito(QStringLiteral("arcade"))}));

    escolher(t->por_sistema[QStringLiteral("arcade")].first, QStringLiteral("temp"));
    // A row made after the first entry must be connected to the store like the others, which this
    // choice proves.
    EXPECT_EQ(db::get_keep_mode("arcade"), "temp");
}

TEST_F(TelaConfigTeste, SemConsoleADownloadsTerminaComANota) {
    ui::TelaConfig* t = pagina();
    // With an empty catalogue the note takes the place of the consoles' rows, so por_sistema stays
    // empty and there is nothing left to build.
    ASSERT_TRUE(t->sem_sistemas);
    EXPECT_EQ(t->sem_sistemas->text(), QStringLiteral("Nenhum console no catálogo ainda."));
    EXPECT_TRUE(t->por_sistema.empty());
    auto* area = qobject_cast<QScrollArea*>(t->paginas_abas[QStringLiteral("downloads")]);
    ASSERT_TRUE(area);
    auto* col = qobject_cast<QVBoxLayout*>(area->widget()->layout());
    ASSERT_TRUE(col);
    // The note, then only the closing stretch.
    ASSERT_GE(col->count(), 2);
    EXPECT_EQ(col->itemAt(col->count() - 2)->widget(), t->sem_sistemas.data());
    EXPECT_TRUE(col->itemAt(col->count() - 1)->spacerItem());
}

TEST_F(TelaConfigTeste, ReparoSemNadaDaToastEComAdocaoDaUmaCaixa) {
    ui::TelaConfig* t = pagina();
    t->btn_reparar->click();
    // The repair runs while the event loop goes on, so the button is disabled and changes its text
    // at the click; it cannot be started a second time before the first ends.
    EXPECT_FALSE(t->btn_reparar->isEnabled());
    EXPECT_EQ(t->btn_reparar->text(), QStringLiteral("Reparando…"));
    esperar([&] { return !t->reparando(); });
    EXPECT_TRUE(t->btn_reparar->isEnabled());
    EXPECT_EQ(t->btn_reparar->text(), QStringLiteral("Reparar lista"));
    auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], std::make_pair(QStringLiteral("Nada a reparar: sua lista já está em ordem."), QStringLiteral("ok")));
    EXPECT_TRUE(caixas.empty());

    // Two games lying on the disk that the list does not know.
    db::replace_games("gba", {db::EntradaJogo{"Um.zip", {}, {}, false, {}}, db::EntradaJogo{"Dois.zip", {}, {}, false, {}}});
    teste::escrever_arquivo(paths::system_dir("gba") / "Um.gba", std::string(100, 'u'));
    teste::escrever_arquivo(paths::system_dir("gba") / "Dois.gba", std::string(100, 'd'));
    t->btn_reparar->click();
    esperar([&] { return !t->reparando(); });
    // Two games found still give a single box, with the count in its text.
    ASSERT_EQ(caixas.size(), 1u);
    EXPECT_EQ(caixas[0].icone, QMessageBox::Information);
    EXPECT_EQ(caixas[0].titulo, QStringLiteral("Reparar lista"));
    EXPECT_EQ(caixas[0].texto, QStringLiteral("• 2 jogos que estavam no disco entraram na sua lista"));
    EXPECT_TRUE(db::get_game("gba", "Um.zip")->installed);
}

TEST_F(TelaConfigTeste, LimparCacheGuardaOTrabalhoVivoELevaOResto) {
    // The id of an ended process plays a runner that died, while this process's own id plays one
    // still at work. The sweep has to tell the two apart.
    const std::int64_t morto = pid_morto();
    const std::string eu = std::to_string(::getpid());
    const fs::path snes = paths::system_dir("snes");
    const fs::path temp = snes / "TEMP";
    db::upsert_system("snes", 0);
    // A live runner's download: row, lockfile, partial file and extraction folder.
    db::upsert_download("snes", "Vivo.zip", {{"state", std::string(db::STATE_EXTRACTING)},
                                             {"pid", static_cast<std::int64_t>(::getpid())},
                                             {"temp_path", (temp / "Vivo.zip").string()}});
    teste::escrever_arquivo(temp / "Vivo.zip.tavixjob", eu);
    // This process is that runner: it holds the job's lockfile.
    trava::Trava job_vivo(temp / "Vivo.zip.tavixjob");
    ASSERT_TRUE(job_vivo.tentar());
    teste::escrever_arquivo(temp / "Vivo.zip", "baixado");
    teste::escrever_arquivo(temp / "Vivo" / "jogo.sfc", "extraindo");
    // A suspended download: its partial file goes, and its row with it.
    db::upsert_download("snes", "Parado.zip", {{"state", std::string(db::STATE_SUSPENDED)},
                                               {"pid", morto},
                                               {"temp_path", (temp / "Parado.zip").string()}});
    teste::escrever_arquivo(temp / "Parado.zip.part", std::string(1000, 'p'));
    // Two jobs of dead processes: the stale sweep's count.
    for (const char* f : {"Morto1.zip", "Morto2.zip"}) {
        // These rows still say "downloading", but their process has ended and nobody holds their
        // lockfiles, so both the rows and the lockfiles must go.
        db::upsert_download("snes", f, {{"state", std::string(db::STATE_DOWNLOADING)}, {"pid", morto}});
        teste::escrever_arquivo(temp / (std::string(f) + ".tavixjob"), std::to_string(morto));
    }
    // A loose file and a folder that belong to no job: leftovers the cleaning removes although no
    // row mentions them.
    teste::escrever_arquivo(temp / "sobra.bin", "lixo");
    teste::escrever_arquivo(temp / "velha" / "x.txt", "lixo");
    // A members' install this launcher runs.
    teste::escrever_arquivo(temp / "_membros-42" / "jogo.7z.part", "membro");
    // Folders listed here are in use by the launcher itself, so the cleaning has to go round them
    // even though no download row or lockfile covers them.
    ui::TelaConfig::pastas_em_uso = [temp] { return std::vector<fs::path>{temp / "_membros-42"}; };

    // ps2: an import with a live owner stays, one with a dead owner goes.
    const fs::path temp_ps2 = paths::system_dir("ps2") / "TEMP";
    teste::escrever_arquivo(temp_ps2 / "_importar-vivo" / importar::ARQUIVO_DONO, eu);
    // The held lock on the owner file protects the whole import folder, the half-copied game
    // included. The dead import below has an owner file too, but it names an ended process and is
    // not locked.
    trava::Trava importacao_viva(temp_ps2 / "_importar-vivo" / importar::ARQUIVO_DONO);
    ASSERT_TRUE(importacao_viva.tentar());
    teste::escrever_arquivo(temp_ps2 / "_importar-vivo" / "jogo.iso", "iso");
    teste::escrever_arquivo(temp_ps2 / "_importar-morto" / importar::ARQUIVO_DONO, std::to_string(morto));
    // gba: only leftovers, and a game kept undecided in TEMP: the folder goes.
    const fs::path temp_gba = paths::system_dir("gba") / "TEMP";
    db::replace_games("gba", {db::EntradaJogo{"Jogo.zip", {}, {}, false, {}}});
    teste::escrever_arquivo(temp_gba / "Jogo" / "Jogo.gba", std::string(100, 'g'));
    // Marked installed with its real path inside TEMP. Cleaning removes that file, so the row has
    // to be corrected as well, or the list would offer a game that is gone.
    db::set_game_installed("gba", "Jogo.zip", true, 100, (temp_gba / "Jogo" / "Jogo.gba").string());

    ui::TelaConfig* t = pagina();
    t->btn_limpar->click();
    // Read with no wait: this cleaning is over when the click returns, unlike the repair of the
    // list.
    const auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    // Two are the dead jobs. The suspended download, the loose leftovers and the dead import are
    // removed as well but do not enter this number.
    EXPECT_EQ(ts[0], std::make_pair(QStringLiteral("Cache limpo (2 pendências)."), QStringLiteral("ok")));

    EXPECT_TRUE(fs::exists(temp / "Vivo.zip.tavixjob"));
    EXPECT_TRUE(fs::exists(temp / "Vivo.zip"));
    EXPECT_TRUE(fs::exists(temp / "Vivo" / "jogo.sfc"));
    EXPECT_TRUE(db::get_download("snes", "Vivo.zip").has_value());
    EXPECT_TRUE(fs::exists(temp / "_membros-42" / "jogo.7z.part"));
    EXPECT_FALSE(fs::exists(temp / "Parado.zip.part"));
    EXPECT_FALSE(db::get_download("snes", "Parado.zip").has_value());
    EXPECT_FALSE(db::get_download("snes", "Morto1.zip").has_value());
    EXPECT_FALSE(fs::exists(temp / "Morto1.zip.tavixjob"));
    EXPECT_FALSE(fs::exists(temp / "sobra.bin"));
    EXPECT_FALSE(fs::exists(temp / "velha"));
    EXPECT_TRUE(fs::exists(temp_ps2 / "_importar-vivo" / "jogo.iso"));
    EXPECT_FALSE(fs::exists(temp_ps2 / "_importar-morto"));
    // Nothing in this TEMP had a live owner, so the folder itself is gone. In snes and ps2 the
    // folder has to stay, because work in progress lies in it.
    EXPECT_FALSE(fs::exists(temp_gba));
    const auto jogo = db::get_game("gba", "Jogo.zip");
    ASSERT_TRUE(jogo);
    EXPECT_FALSE(jogo->installed);
    // Both an absent path and an empty one mean that no real file is recorded.
    EXPECT_FALSE(jogo->real_path.has_value() && !jogo->real_path->empty());
    // With its real file gone, the game gets its placeholder in the console's folder back, so it
    // is still listed as one that can be downloaded.
    EXPECT_TRUE(fakeroms::is_fake(paths::system_dir("gba") / fakeroms::fake_rom_name("gba", "Jogo.zip")));
}

// Here pastas_em_uso keeps the program's own function and a real install runs, so the case checks
// that the manager's working folder is among those the cleaning spares.
TEST_F(TelaConfigTeste, LimparCacheNaoTocaNaInstalacaoDeMembroEmCurso) {
    teste::ServidorHttp srv;
    // 3,000,000 bytes at 150,000 a second take about 20 seconds, so the download is still running
    // when the cache is cleaned.
    srv.rota("/a.iso", teste::Rota{.tamanho_sintetico = 3000000, .bloco = 16384, .bytes_por_segundo = 150000});
    catalogo_membros::JogoMembro jogo;
    jogo.id = "a";
    jogo.nome = "Alfa";
    jogo.categoria = "PlayStation 1";
    jogo.links.push_back(catalogo_membros::Link{srv.url("/a.iso"), std::nullopt, std::nullopt});
    ui::GerenciadorInstalacoes& g = ui::gerenciador();
    g.iniciar(jogo);
    const fs::path trabalho = instalar_membros::detail::pasta_de_trabalho("psx", "a");
    // Looks for a .part file at any depth. The error code keeps the walk from throwing while the
    // folder does not exist yet or changes under it; an error simply reads as "not there".
    auto parcial = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(trabalho, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().string().ends_with(".part")) return true;
        return false;
    };
    // The cleaning must meet a download that has already written something, so the case waits for
    // the partial file before it opens the page.
    esperar(parcial);
    // Put beside the working folder, in the same TEMP. Its removal shows that the cleaning really
    // ran and did not just skip the whole folder.
    teste::escrever_arquivo(trabalho.parent_path() / "sobra.bin", "lixo");

    ui::TelaConfig* t = pagina();
    t->btn_limpar->click();
    EXPECT_TRUE(parcial());
    EXPECT_FALSE(fs::exists(trabalho.parent_path() / "sobra.bin"));
    EXPECT_FALSE(g.ativos().empty());

    // The manager outlives this case, while the server is a local variable. The install is
    // cancelled and waited for, so that no download is left talking to a server that has gone.
    g.cancelar(QStringLiteral("a"), QStringLiteral("teste"));
    esperar([&] { return g.ativos().empty(); });
}

TEST_F(TelaConfigTeste, MudarPastaRecusaPastaAninhadaEMoveParaOutroDisco) {
    const fs::path roms = paths::roms_dir();
    teste::escrever_arquivo(roms / "snes" / "Jogo.sfc", "rom");
    ui::TelaConfig* t = pagina();
    EXPECT_EQ(t->linha_pasta->descricao->text(), QString::fromStdString(roms.string()));

    // Cancelled: nothing.
    t->btn_mudar->click();
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].first, QStringLiteral("Pasta dos jogos"));
    EXPECT_FALSE(t->movendo());

    // The two refused shapes: a folder inside the games folder, which the move would copy into
    // itself, and the folder that contains it.
    for (const fs::path& ruim : {roms / "snes" / "novo", roms.parent_path()}) {
        SCOPED_TRACE(ruim.string());
        caixas.clear();
        resposta = QString::fromStdString(ruim.string());
        t->btn_mudar->click();
        esperar([&] { return !t->movendo(); });
        ASSERT_EQ(caixas.size(), 1u);
        EXPECT_EQ(caixas[0].icone, QMessageBox::Critical);
        EXPECT_EQ(caixas[0].titulo, QStringLiteral("Erro"));
        EXPECT_EQ(caixas[0].texto, QString::fromUtf8(install::PASTA_ANINHADA));
        EXPECT_EQ(teste::ler_arquivo(roms / "snes" / "Jogo.sfc"), "rom");
        EXPECT_FALSE(fs::exists(roms / "snes" / "novo"));
        // No setting was stored before, so null shows that the refused folder was not written. The
        // game's file and the text on the row are unchanged too.
        EXPECT_EQ(db::get_setting("roms_dir"), nullptr);
        EXPECT_EQ(t->linha_pasta->descricao->text(), QString::fromStdString(roms.string()));
        EXPECT_TRUE(t->btn_mudar->isEnabled());
        EXPECT_EQ(t->btn_mudar->text(), QStringLiteral("Mudar pasta"));
    }
    // The same refusal in the player's language.
    for (const auto& [lingua, texto] :
         {std::pair{"en", "The new folder cannot lie inside the games folder, nor hold it."},
          std::pair{"es", "La carpeta nueva no puede estar dentro de la carpeta de los juegos, ni contenerla."}}) {
        SCOPED_TRACE(lingua);
        i18n::set_language(lingua);
        caixas.clear();
        resposta = QString::fromStdString((roms / "snes" / "novo").string());
        t->btn_mudar->click();
        esperar([&] { return !t->movendo(); });
        // Put back before the assertions, since a fatal one would leave the case with the language
        // still changed. It comes after the wait because the refusal's text is made while the move
        // runs.
        i18n::set_language("pt");
        ASSERT_EQ(caixas.size(), 1u);
        EXPECT_EQ(caixas[0].texto, QString::fromUtf8(texto));
        EXPECT_FALSE(fs::exists(roms / "snes" / "novo"));
    }

    // Another disk, played by a second folder; the move holds on a gate while the window paints.
    teste::PastaTemporaria outro("tavix-outro-disco");
    const fs::path nova = outro.caminho() / "Jogos";
    std::promise<void> solta;
    // A shared future can be copied, as the std::function that holds this lambda requires; a plain
    // future cannot.
    std::shared_future<void> portao = solta.get_future().share();
    // The real move still takes place, only later: the gate holds it at its start, so the page can
    // be examined in the middle of a move for as long as needed.
    ui::TelaConfig::mover_pasta = [portao](const fs::path& p) {
        portao.wait();
        return install::change_roms_dir(p);
    };
    caixas.clear();
    resposta = QString::fromStdString(nova.string());
    janela->show();
    t->btn_mudar->click();
    ASSERT_TRUE(t->movendo());
    // The other two buttons are blocked too, because a repair or a cleaning would work on the same
    // folders that are being moved.
    EXPECT_FALSE(t->btn_mudar->isEnabled());
    EXPECT_FALSE(t->btn_reparar->isEnabled());
    EXPECT_FALSE(t->btn_limpar->isEnabled());
    EXPECT_EQ(t->linha_pasta->descricao->text(), QStringLiteral("Movendo…"));
    bool disparou = false;
    // The timer fires only if the window's event loop keeps turning. With the move held at the
    // gate, its firing and the grab below prove that the move does not block the interface.
    QTimer::singleShot(30, t, [&] { disparou = true; });
    esperar([&] { return disparou; });
    const QImage img = janela->grab().toImage();
    EXPECT_FALSE(img.isNull());
    EXPECT_TRUE(t->movendo());
    // Opens the gate. Until here movendo() cannot have turned false, so the checks above do not
    // depend on how fast the disk is.
    solta.set_value();
    esperar([&] { return !t->movendo(); });

    EXPECT_TRUE(caixas.empty());
    EXPECT_EQ(teste::ler_arquivo(nova / "snes" / "Jogo.sfc"), "rom");
    EXPECT_EQ(db::get_setting("roms_dir"), nova.string());
    EXPECT_EQ(t->linha_pasta->descricao->text(), QString::fromStdString(nova.string()));
    EXPECT_TRUE(t->btn_reparar->isEnabled());
    const auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], std::make_pair(QStringLiteral("Pasta dos jogos alterada."), QStringLiteral("ok")));
}

// A move whose old folder could not be deleted to the end is a move done: the toast says so,
// and a warning box names the folder left and what it still holds.
TEST_F(TelaConfigTeste, MudancaComSobraDaPastaAntigaAvisaOQueApagar) {
    const fs::path sobra = raiz() / "roms.tavix-apagando";
    teste::escrever_arquivo(sobra / "snes" / "Jogo.srm", "save");
    // No folder is moved here: the seam only answers as a move that left something behind does. An
    // answer with no path means that nothing was left, as in the plain move of the case before.
    ui::TelaConfig::mover_pasta = [sobra](const fs::path&) -> std::optional<fs::path> { return sobra; };
    ui::TelaConfig* t = pagina();
    resposta = QString::fromStdString((raiz() / "Jogos").string());
    t->btn_mudar->click();
    esperar([&] { return !t->movendo(); });
    ASSERT_EQ(caixas.size(), 1u);
    EXPECT_EQ(caixas[0].icone, QMessageBox::Warning);
    EXPECT_EQ(caixas[0].titulo, QStringLiteral("TAVIX"));
    // The text is the general message, the folder left over and then its remaining files, two
    // spaces in and relative to that folder.
    EXPECT_EQ(caixas[0].texto, QString::fromUtf8(mudanca::MSG_SOBRA) + u'\n' + QString::fromStdString(sobra.string()) +
                                   QStringLiteral("\n  snes/Jogo.srm"));
    const auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], std::make_pair(QStringLiteral("Pasta dos jogos alterada."), QStringLiteral("ok")));
}

TEST_F(TelaConfigTeste, DesempenhoSoNaPrimeiraVisitaELeAMaquinaUmaVez) {
    placa(drm, "card0", "0x1002", "amdgpu", true);  // one card: a Steam Deck
    ui::TelaConfig* t = pagina();
    auto* area = qobject_cast<QScrollArea*>(t->paginas_abas[QStringLiteral("desempenho")]);
    ASSERT_TRUE(area);
    // The tab has its scroll area but not a single widget inside until its first visit, so opening
    // the settings does not cost a hardware reading.
    EXPECT_EQ(area->widget()->findChildren<QWidget*>().size(), 0);
    EXPECT_FALSE(t->nota_maquina);
    EXPECT_EQ(leituras, 0);

    t->mostrar_aba(QStringLiteral("desempenho"));
    EXPECT_TRUE(t->desempenho_montado());
    esperar([&] { return !t->lendo_maquina(); });
    // With one card there is nothing to choose between, so the switch is not made.
    EXPECT_FALSE(t->placa_dedicada);
    ASSERT_TRUE(t->grade_maquina);
    QStringList textos;
    for (QLabel* l : t->grade_maquina->findChildren<QLabel*>()) textos << l->text();
    // The values are the ones of the replaced reading, formatted. They are searched for among the
    // labels, so their position in the grid is not part of this check.
    for (const char* esperado : {"GeForce RTX 3060", "7,5 GB", "Ryzen 5 5600", "16 GB", "1920 × 1080"})
        EXPECT_TRUE(textos.contains(QString::fromUtf8(esperado))) << esperado << " em " << textos.join(u'|').toStdString();
    EXPECT_FALSE(t->nota_maquina);
    auto* col = qobject_cast<QVBoxLayout*>(area->widget()->layout());
    EXPECT_TRUE(col->itemAt(col->count() - 1)->spacerItem());

    // "Abrir Gráficos" asks the main window for the graphics page.
    janela->registrar(QStringLiteral("graficos"), new ui::Pagina(QStringLiteral("Gráficos")));
    ASSERT_TRUE(t->btn_graficos);
    t->btn_graficos->click();
    EXPECT_EQ(janela->secao_atual(), QStringLiteral("graficos"));
    janela->mostrar(QStringLiteral("config"));

    // The number of widgets must be the same after leaving and coming back, which shows that the
    // tab was not built a second time.
    const int widgets = area->widget()->findChildren<QWidget*>().size();
    t->mostrar_aba(QStringLiteral("geral"));
    t->mostrar_aba(QStringLiteral("desempenho"));
    EXPECT_EQ(area->widget()->findChildren<QWidget*>().size(), widgets);
    // Another page of the same run reuses the reading.
    ui::TelaConfig outra;
    outra.mostrar_aba(QStringLiteral("desempenho"));
    esperar([&] { return !outra.lendo_maquina(); });
    EXPECT_TRUE(outra.grade_maquina);
    EXPECT_EQ(leituras, 1);
    EXPECT_EQ(ui::detail::leituras_da_maquina(), 1);
}

TEST_F(TelaConfigTeste, LeituraVaziaDaANota) {
    ui::TelaConfig::leitura_hardware = [] { return std::map<std::string, nlohmann::json>{}; };
    ui::TelaConfig* t = pagina();
    t->mostrar_aba(QStringLiteral("desempenho"));
    // Checked before any event is processed, while the reading is still on its way; the same note
    // then changes to say that nothing could be read.
    EXPECT_EQ(t->nota_maquina->text(), QStringLiteral("Lendo as informações da máquina…"));
    esperar([&] { return !t->lendo_maquina(); });
    ASSERT_TRUE(t->nota_maquina);
    EXPECT_EQ(t->nota_maquina->text(), QStringLiteral("Não consegui ler as informações da máquina."));
    EXPECT_FALSE(t->grade_maquina);
}

TEST_F(TelaConfigTeste, DuasPlacasDaoOInterruptorQueGravaNaoEAuto) {
    placa(drm, "card0", "0x8086", "i915", true);
    placa(drm, "card1", "0x10de", "nvidia", false);
    ui::TelaConfig* t = pagina();
    t->mostrar_aba(QStringLiteral("desempenho"));
    ASSERT_TRUE(t->placa_dedicada);
    // Nothing is stored yet, as the null setting below confirms, and the switch shows on: with two
    // cards, the dedicated one is the default.
    EXPECT_TRUE(t->placa_dedicada->isChecked());
    bool achou = false;
    for (auto* l : t->findChildren<ui::LinhaConfig*>())
        if (l->rotulo->text() == QStringLiteral("Placa de vídeo dos jogos")) {
            achou = true;
            EXPECT_TRUE(l->descricao->text().startsWith(QStringLiteral("Abre os emuladores e os jogos de PC na placa NVIDIA, ")));
        }
    EXPECT_TRUE(achou);
    EXPECT_EQ(db::get_setting("linux_gpu_dedicada"), nullptr);
    t->placa_dedicada->click();
    // Off is stored as "nao" and on as "auto", so turning it back on returns to the automatic
    // choice and does not force a card.
    EXPECT_EQ(db::get_setting("linux_gpu_dedicada"), "nao");
    t->placa_dedicada->click();
    EXPECT_EQ(db::get_setting("linux_gpu_dedicada"), "auto");

    // Stored off: the switch shows off.
    db::set_setting("linux_gpu_dedicada", "off");
    ui::TelaConfig outra;
    outra.mostrar_aba(QStringLiteral("desempenho"));
    ASSERT_TRUE(outra.placa_dedicada);
    EXPECT_FALSE(outra.placa_dedicada->isChecked());
    // Both readings have to end before outra is destroyed at the end of the case and the fixture's
    // counter goes with it.
    esperar([&] { return !outra.lendo_maquina() && !t->lendo_maquina(); });
}

TEST_F(TelaConfigTeste, RepararEmuladoresCaixaComArcadeEmFaltaSenaoToast) {
    ui::TelaConfig* t = pagina();
    t->mostrar_aba(QStringLiteral("desempenho"));
    db::EntradaEmulador e;
    e.name = "ppsspp";
    db::replace_emulators({e});
    // The emulator is marked as installed, so the repair has one to check and the count in the
    // toast is 1.
    db::set_emulator_installed("ppsspp", std::nullopt);
    t->btn_reparar_emuladores->click();
    auto ts = toasts();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0], std::make_pair(QStringLiteral("1 emulador verificado."), QStringLiteral("ok")));
    EXPECT_TRUE(caixas.empty());

    const fs::path naomi2 = paths::system_dir("naomi2");
    fs::create_directories(naomi2);
    // The game has a real file, while naomi.zip, the set it depends on, is only a placeholder. The
    // repair must therefore tell a placeholder from a real file and not just look for the name.
    teste::escrever_arquivo(naomi2 / "naomi2.zip", "PK real");
    fakeroms::create_fake_rom(naomi2 / "naomi.zip");
    db::EntradaJogo a, b;
    a.file = "naomi.zip";
    b.file = "naomi2.zip";
    db::replace_games("naomi2", {a, b});
    t->btn_reparar_emuladores->click();
    // With something missing, the same count of emulators comes in a box and no longer as a toast,
    // because the player has to be able to read the list.
    ASSERT_EQ(caixas.size(), 1u);
    EXPECT_EQ(caixas[0].icone, QMessageBox::Information);
    EXPECT_EQ(caixas[0].titulo, QStringLiteral("Reparar emuladores"));
    EXPECT_EQ(caixas[0].texto, QStringLiteral("1 emulador verificado.\n\nBIOS/set pai ainda em falta (baixa sozinho ao "
                                              "abrir o jogo):\nnaomi2: naomi.zip"));
    // Opening the performance tab also started the machine's reading, which is waited for so that
    // it does not run on into the teardown.
    esperar([&] { return !t->lendo_maquina(); });
}

TEST_F(TelaConfigTeste, CapturaDasQuatroAbasCom20Consoles) {
    sistemas(20);
    ui::TelaConfig* t = pagina();
    janela->show();
    // The window must really be exposed before it is captured, or the first image could be taken
    // before anything was painted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(janela.get()));
    EXPECT_EQ(t->por_sistema.size(), 20u);
    for (const auto& [chave, rotulo] : ui::TelaConfig::ABAS) {
        t->abas[chave]->click();
        // The performance tab shows a waiting note until its reading lands; waiting for it makes
        // the capture show the machine's grid.
        if (chave == u"desempenho") esperar([&] { return !t->lendo_maquina(); });
        // Lets the layout and painting caused by the change of tab run, so each image shows its
        // own tab.
        QApplication::processEvents();
        const QString png = teste::salvar_captura(janela.get(), QStringLiteral("tela_config_") + chave);
        EXPECT_TRUE(QFileInfo::exists(png));
    }
}
