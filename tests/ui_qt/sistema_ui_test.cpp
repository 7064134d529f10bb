/*
 * Checks Steam Deck detection, the keyboard hint for text fields, opening folders through
 * xdg-open, and the runner's path. Detection reads environment variables and a replaceable
 * os-release path, both shared by the whole process, so those tests first clear the variables and
 * then point the path at a temporary folder. calcular_steam_deck works the answer out on each
 * call, while e_steam_deck keeps its first one. The hint tests send focus events by hand and count
 * the resulting toasts, and the folder tests put a recording script in place of xdg-open.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/widgets.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = tavix::ui;
using tavix::teste::escrever_arquivo;
using tavix::teste::ler_arquivo;
using tavix::teste::PastaTemporaria;

// Any of these may be set on the machine running the tests, and a value of 1 would decide the
// answer before os-release counts.
void sem_variaveis_steam() {
    for (const char* v : {"TAVIX_STEAM_DECK", "SteamDeck", "SteamOS"}) ::unsetenv(v);
}

TEST(SteamDeck, ArquivoOsRelease) {
    sem_variaveis_steam();
    PastaTemporaria p("tavix-os");
    ui::detail::arquivo_os_release = p.caminho() / "os-release";
    // The accepted rows cover quotes, spaces around the equals sign, CRLF endings, mixed case and
    // invalid UTF-8 bytes. The rejected ones show that "archlinux" is not enough and that
    // PRETTY_NAME does not count, even when it contains the word steamos.
    const std::pair<const char*, bool> casos[] = {
        {"NAME=\"SteamOS\"\nID=steamos\n", true},
        {"ID=holo\nID_LIKE=\"arch steamos\"\n", true},
        {"ID=holo\r\nID_LIKE=arch SteamOS\r\n", true},
        {"ID = \"steamos\"\n", true},
        {"ID=arch\nID_LIKE=archlinux\nPRETTY_NAME=\"not steamos\"\n", false},
        {"ID=debian\n", false},
        {"ID=\xff\xfe steamos\n", true},
    };
    for (const auto& [texto, deck] : casos) {
        escrever_arquivo(ui::detail::arquivo_os_release, texto);
        EXPECT_EQ(ui::detail::calcular_steam_deck(), deck) << texto;
    }
    fs::remove(ui::detail::arquivo_os_release);
    EXPECT_FALSE(ui::detail::calcular_steam_deck()) << "unreadable";
    ::setenv("SteamOS", "1", 1);
    // The file is gone by now, so the variable alone gives the answer. Next SteamOS goes back to
    // 0, which leaves SteamDeck as the only possible reason for true.
    EXPECT_TRUE(ui::detail::calcular_steam_deck());
    ::setenv("SteamOS", "0", 1);
    ::setenv("SteamDeck", "1", 1);
    EXPECT_TRUE(ui::detail::calcular_steam_deck());
}

TEST(SteamDeck, VariavelForcaEOutroValorNada) {
    sem_variaveis_steam();
    PastaTemporaria p("tavix-os");
    ui::detail::arquivo_os_release = p.caminho() / "os-release";
    escrever_arquivo(ui::detail::arquivo_os_release, "ID=debian\n");
    // Only the exact text "1" forces the answer. " 1" with its leading space and the empty string
    // leave the decision to the file, which says debian.
    for (const char* v : {"0", "true", "yes", " 1", ""}) {
        ::setenv("TAVIX_STEAM_DECK", v, 1);
        EXPECT_FALSE(ui::detail::calcular_steam_deck()) << "'" << v << "'";
    }
    ::setenv("TAVIX_STEAM_DECK", "1", 1);
    // This must be the first call of e_steam_deck in the process, made while the variable is set,
    // because its answer is kept.
    EXPECT_TRUE(ui::e_steam_deck());
    ::unsetenv("TAVIX_STEAM_DECK");
    EXPECT_TRUE(ui::e_steam_deck()) << "kept for the process";
    EXPECT_FALSE(ui::so_windows());
    EXPECT_FALSE(ui::tem_menu_roleta());
}

TEST(SteamDeck, ForaDoDeckSemDica) {
    sem_variaveis_steam();
    PastaTemporaria p("tavix-os");
    // No such file exists, so detection finds no Deck.
    ui::detail::arquivo_os_release = p.caminho() / "nada";
    ui::instalar_dica_teclado(*qApp);
    QWidget janela;
    auto* campo = new QLineEdit(&janela);
    janela.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
    QFocusEvent e(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(campo, &e);
    // The hint is shown from the event loop, not inside the focus event. Without this turn the
    // check below would pass even if a hint were pending.
    QApplication::processEvents();
    EXPECT_TRUE(janela.findChildren<ui::Toast*>().isEmpty());
}

class DicaTeclado : public ::testing::Test {
protected:
    // Runs before each test, so the double installation is covered throughout: a second active
    // filter would show two hints where the tests expect one.
    void SetUp() override {
        ::setenv("TAVIX_STEAM_DECK", "1", 1);
        ui::instalar_dica_teclado(*qApp);
        ui::instalar_dica_teclado(*qApp);  // once per application
        janela_.resize(900, 600);
        new QVBoxLayout(&janela_);
        janela_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela_));
    }
    // Runs the pending hints first, then counts the toasts in the window that carry this exact
    // text. The number is cumulative while toasts remain, hence 1 and then 2 for two fields.
    int dicas() {
        QApplication::processEvents();
        int n = 0;
        for (ui::Toast* t : janela_.findChildren<ui::Toast*>())
            for (QLabel* l : t->findChildren<QLabel*>())
                if (l->text() == QStringLiteral("Steam + X abre o teclado.")) ++n;
        return n;
    }
    // The focus event itself, as the window system would deliver it (window activation under
    // a bare X server is not dependable).
    static void focar(QWidget* w) {
        QFocusEvent e(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(w, &e);
    }
    QWidget janela_;
};

TEST_F(DicaTeclado, UmaVezPorCampo) {
    auto* a = new QLineEdit;
    auto* b = new QPlainTextEdit;
    auto* so_leitura = new QLineEdit;
    so_leitura->setReadOnly(true);
    // Adding a widget to the layout makes it a child of janela_, which deletes it.
    for (QWidget* w : std::initializer_list<QWidget*>{a, b, so_leitura}) janela_.layout()->addWidget(w);
    focar(a);
    EXPECT_EQ(dicas(), 1);
    focar(b);
    EXPECT_EQ(dicas(), 2);
    // Neither a field already hinted nor a read-only one may add a toast, so one count after both
    // is enough.
    focar(a);
    focar(so_leitura);
    EXPECT_EQ(dicas(), 2);
}

// The count reaches vez because each toast belongs to the window and outlives the deleted panel.
TEST_F(DicaTeclado, CampoDeNovaSobreposicaoEAvisadoDeNovo) {
    for (int vez = 1; vez <= 3; ++vez) {
        auto* painel = new QWidget(&janela_);
        auto* campo = new QLineEdit(painel);
        painel->show();
        focar(campo);
        EXPECT_EQ(dicas(), vez);
        delete painel;  // the next overlay's field may take the same address
    }
}

TEST_F(DicaTeclado, CampoApagadoAntesDaDica) {
    auto* campo = new QLineEdit;
    janela_.layout()->addWidget(campo);
    focar(campo);  // the hint is due on the next turn of the loop
    delete campo;
    EXPECT_EQ(dicas(), 0);
}

class AbrirNoSistema : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = pasta_.caminho() / "bin";
        fs::create_directories(bin);
        registro_ = pasta_.caminho() / "chamadas.txt";
        // The script appends its arguments as one line per call, so counting line breaks counts
        // launches. Its folder comes first in PATH and hides any installed xdg-open.
        escrever_arquivo(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + registro_.string() + "'\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }
    // The launched script writes on its own time, so the file is polled. After ten seconds
    // whatever is there is returned, and the caller's comparison shows what is lacking.
    std::string esperar_registro(std::size_t linhas) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string s;
        while (std::chrono::steady_clock::now() < limite) {
            s = fs::exists(registro_) ? ler_arquivo(registro_) : std::string();
            if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= linhas) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return s;
    }
    PastaTemporaria pasta_{"tavix-xdg"};
    fs::path registro_;
};

TEST_F(AbrirNoSistema, PastaRevelarECriar) {
    const fs::path arquivo = pasta_.caminho() / "saves" / "jogo.srm";
    escrever_arquivo(arquivo, "x");
    escrever_arquivo(pasta_.caminho() / "arquivo", "x");
    // The parent is a regular file, so no folder can be created beneath it.
    EXPECT_FALSE(ui::abrir_pasta(pasta_.caminho() / "arquivo" / "dentro", true)) << "cannot be made";
    const fs::path nova = pasta_.caminho() / "nova" / "sub";
    EXPECT_TRUE(ui::abrir_pasta(nova, true));
    EXPECT_TRUE(fs::is_directory(nova));
    EXPECT_EQ(esperar_registro(1), nova.string() + "\n") << "the refused call started nothing";
    EXPECT_TRUE(ui::revelar(arquivo));
    // Waits for the second line before the third launch; separate processes could otherwise write
    // in either order.
    esperar_registro(2);
    EXPECT_TRUE(ui::revelar(arquivo.parent_path()));
    const std::string tudo = esperar_registro(3);
    // Revealing a file opens its parent folder and revealing a folder opens that folder, so the
    // last two lines are equal.
    EXPECT_EQ(tudo, nova.string() + "\n" + arquivo.parent_path().string() + "\n" + arquivo.parent_path().string() + "\n");
}

TEST_F(AbrirNoSistema, SemXdgOpen) {
    ::setenv("PATH", (pasta_.caminho() / "vazio").c_str(), 1);
    // The folder to open exists; the failure comes only from a PATH where no xdg-open can be
    // found.
    EXPECT_FALSE(ui::abrir_pasta(pasta_.caminho()));
    EXPECT_FALSE(ui::revelar(pasta_.caminho()));
}

TEST(Runner, CaminhoNaPastaDaAplicacao) {
    // Changes the value for the whole process and does not restore it.
    tavix::paths::APP_DIR = "/opt/tavix/app";
    EXPECT_EQ(ui::caminho_runner(), fs::path("/opt/tavix/app/TAVIX Runner"));
}

}  // namespace
