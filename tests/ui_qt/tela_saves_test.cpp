// qpa: offscreen
#include "ui_qt/tela_saves.hpp"

#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/qt/apoio_qt.hpp"
#include "ui_qt/theme/theme.hpp"

using namespace tavix;
namespace fs = std::filesystem;
namespace ui = tavix::ui;

namespace {

// Runs the page against a temporary installation and replaces the folder dialog: a test puts its
// answer in "resposta", clicks, then reads from "pedidos" what the page asked for.
class TelaSavesTeste : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        ui::theme::aplicar(*qApp);
        // The hook is static and shared by all pages. Each SetUp sets it again because the lambda
        // captures this fixture, which lasts for one test only.
        ui::TelaSaves::escolher_pasta = [this](QWidget*, const QString& titulo, const QString& inicio) {
            pedidos.emplace_back(titulo, inicio);
            return resposta;
        };
    }
    fs::path raiz_saves() const { return raiz() / "saves"; }
    // Three units of the emulators' common save root.
    void tres_unidades() {
        // The PlayStation 2 unit gets one file in a subfolder and one beside it, so its count of 2
        // shows that measuring goes down the tree.
        teste::escrever_arquivo(raiz_saves() / "snes" / "Mario.srm", std::string(2048, 'm'));
        teste::escrever_arquivo(raiz_saves() / "psx" / "cartao.mcr", std::string(131072, 'p'));
        teste::escrever_arquivo(raiz_saves() / "ps2" / "sub" / "jogo.ps2", std::string(1600000, 'x'));
        teste::escrever_arquivo(raiz_saves() / "ps2" / "outro.ps2", "1");
    }
    // Returns a copy of the unit. An unknown id records a failure and gives back an empty unit, so
    // the test goes on but is already marked as failed.
    static saves::Unidade unidade(const std::string& id) {
        for (auto& u : saves::unidades())
            if (u.id == id) return u;
        ADD_FAILURE() << "sem a unidade " << id;
        return {};
    }
    // The text must match exactly, ellipsis included. A miss is recorded before null is returned,
    // so the log names the button although callers use the pointer straight away.
    static QPushButton* botao_em(QWidget* w, const QString& texto) {
        for (QPushButton* b : w->findChildren<QPushButton*>())
            if (b->text() == texto) return b;
        ADD_FAILURE() << "sem o botão " << texto.toStdString();
        return nullptr;
    }
    // Joins the labels in the order findChildren gives them, so one comparison covers a card's
    // title and details and also catches an extra label.
    static QString texto_do_cartao(QWidget* cartao) {
        QStringList partes;
        for (QLabel* l : cartao->findChildren<QLabel*>()) partes << l->text();
        return partes.join(u'|');
    }
    // Null when nothing is open or when the open overlay is of another type.
    static ui::DialogoRestaurar* dialogo(QWidget* janela) {
        return qobject_cast<ui::DialogoRestaurar*>(ui::aberta(janela));
    }
    // The wait keeps the event loop turning, which the workers' answers need to reach the page.
    // The assertion leaves only this helper: after a timeout the calling test still continues.
    static void esperar_tarefas(ui::TelaSaves& t) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return t.tarefas_rodando() == 0; }, 20000));
    }

    std::vector<std::pair<QString, QString>> pedidos;
    // Empty stands for a cancelled dialog.
    std::optional<QString> resposta;
};

// Holds the saves module's lock: a backup of another unit whose progress callback waits.
class TravaDosSaves {
public:
    // Returns only once the backup has reported progress, so the lock is already held when the
    // caller goes on. The unit must be one whose backup reports progress, or the wait would not
    // end.
    explicit TravaDosSaves(const saves::Unidade& u) {
        // Shared with the thread because the constructor may return, and drop its own reference,
        // while set_value is still finishing.
        auto entrou = std::make_shared<std::promise<void>>();
        auto pronto = entrou->get_future();
        fio_ = std::thread([this, u, entrou] {
            bool primeira = true;
            saves::backup(u, "manual", [&](const std::string&, double) {
                // Later reports pass straight through: setting a promise twice throws, and one
                // pause is enough to hold the lock.
                if (!primeira) return;
                primeira = false;
                entrou->set_value();
                std::unique_lock l(m_);
                // The condition is checked before sleeping, so a release that comes first is not
                // lost.
                cv_.wait(l, [this] { return solto_; });
            });
        });
        pronto.wait();
    }
    // Lets the paused backup run to its end and waits for it, so the lock is free on return. A
    // second call, such as the destructor's after an explicit one, finds nothing to join.
    void soltar() {
        {
            std::lock_guard l(m_);
            solto_ = true;
        }
        cv_.notify_all();
        if (fio_.joinable()) fio_.join();
    }
    // Joining here is required: destroying a thread that is still joinable ends the program, and
    // the thread uses the members below.
    ~TravaDosSaves() { soltar(); }

private:
    // Started in the constructor's body, after the mutex, the condition and the flag exist,
    // although they are declared later.
    std::thread fio_;
    std::mutex m_;
    std::condition_variable cv_;
    bool solto_ = false;
};

}  // namespace

TEST(TelaSavesTexto, DataETamanho) {
    // The seconds are dropped and the date is turned to day first.
    EXPECT_EQ(ui::detail::data_da_copia(std::string("2024-03-05 14:07:09")), QStringLiteral("05/03/2024 às 14:07"));
    EXPECT_EQ(ui::detail::data_da_copia(std::nullopt), QStringLiteral("nunca"));
    EXPECT_EQ(ui::detail::tamanho_legivel(0), QStringLiteral("0 B"));
    // Units are steps of 1024: 48128 / 1024 = 47 exactly, and 1600000 / 1048576 = 1.53, shown with
    // one decimal and a comma.
    EXPECT_EQ(ui::detail::tamanho_legivel(48128), QStringLiteral("47 KB"));
    EXPECT_EQ(ui::detail::tamanho_legivel(1600000), QStringLiteral("1,5 MB"));
}

TEST_F(TelaSavesTeste, SemPastaDeSave) {
    ui::TelaSaves t;
    t.ao_entrar();
    ASSERT_TRUE(t.vazio);
    EXPECT_EQ(t.vazio->text(), QStringLiteral("Nenhum save encontrado ainda. Jogue um pouco e volte aqui."));
    // With no units there is nothing to measure, so the total is there at once without waiting for
    // a worker.
    EXPECT_EQ(t.status->text(), QStringLiteral("0 pastas de save  •  0 B no total"));
    EXPECT_TRUE(t.cartoes.empty());
    EXPECT_TRUE(t.destino->text().startsWith(QStringLiteral("As cópias ficam em: <b>")));
    // The test stores no setting, so this is the default.
    EXPECT_TRUE(t.automatico->isChecked());
}

TEST_F(TelaSavesTeste, CartoesDataNuncaERestaurarDesabilitado) {
    tres_unidades();
    // psx has an old copy with a known stamp; the others none.
    teste::escrever_arquivo(saves::destino() / "retrobat-psx" / "2024-03-05_14-07-09_auto.zip", "zip");
    ui::TelaSaves t;
    t.ao_entrar();
    esperar_tarefas(t);  // the sizes come from the worker's measure
    ASSERT_EQ(t.cartoes.size(), 3u);
    EXPECT_EQ(t.vazio, nullptr);
    // 2048 + 131072 + 1600001 = 1733121 bytes, and divided by 1048576 that is 1.65, shown as 1,7.
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  1,7 MB no total"));
    // Units in the core's order: ps2, psx, snes.
    EXPECT_EQ(texto_do_cartao(t.cartoes[0]),
              QStringLiteral("PlayStation 2|2 arquivos, 1,5 MB  •  última cópia: nunca"));
    // The date is read from the stamp in the archive's name; the file's content is not even a real
    // zip.
    EXPECT_EQ(texto_do_cartao(t.cartoes[1]),
              QStringLiteral("PlayStation|1 arquivo, 128 KB  •  última cópia: 05/03/2024 às 14:07"));
    // Restoring needs at least one copy, and this unit has none.
    EXPECT_FALSE(botao_em(t.cartoes[0], QStringLiteral("Restaurar…"))->isEnabled());
    EXPECT_TRUE(botao_em(t.cartoes[1], QStringLiteral("Restaurar…"))->isEnabled());
    EXPECT_TRUE(botao_em(t.cartoes[0], QStringLiteral("Abrir pasta"))->isEnabled());
}

// The first visit lists the units and their buttons at once, sizes as being measured (the
// measure's answer cannot arrive before the event loop turns), then fills the sizes in.
TEST_F(TelaSavesTeste, PrimeiraVisitaMedeNoFundo) {
    tres_unidades();
    ui::TelaSaves t;
    t.ao_entrar();
    ASSERT_EQ(t.cartoes.size(), 3u);
    // One task measures all three units, not one task for each.
    EXPECT_EQ(t.tarefas_rodando(), 1);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  medindo…"));
    EXPECT_EQ(texto_do_cartao(t.cartoes[0]), QStringLiteral("PlayStation 2|medindo…  •  última cópia: nunca"));
    // Copying and opening the folder do not have to wait for the sizes.
    EXPECT_TRUE(botao_em(t.cartoes[0], QStringLiteral("Guardar agora"))->isEnabled());
    EXPECT_TRUE(botao_em(t.cartoes[0], QStringLiteral("Abrir pasta"))->isEnabled());
    esperar_tarefas(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  1,7 MB no total"));
    EXPECT_EQ(texto_do_cartao(t.cartoes[0]),
              QStringLiteral("PlayStation 2|2 arquivos, 1,5 MB  •  última cópia: nunca"));
}

// A later visit shows the list at once with the last measure; a worker measures again and the
// sizes (and a unit that appeared) follow when it ends.
TEST_F(TelaSavesTeste, VisitaSeguinteMostraALogoEMedeNoFundo) {
    tres_unidades();
    ui::TelaSaves t;
    t.ao_entrar();
    esperar_tarefas(t);
    ASSERT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  1,7 MB no total"));
    // These add 1000001 bytes, so the total becomes 2733122, or 2,6 MB, and "gba" becomes a fourth
    // unit. Neither may show until the worker is done.
    teste::escrever_arquivo(raiz_saves() / "psx" / "outro.mcr", std::string(1000000, 'p'));
    teste::escrever_arquivo(raiz_saves() / "gba" / "z.sav", "s");
    t.ao_entrar();
    EXPECT_EQ(t.cartoes.size(), 3u);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  1,7 MB no total"))
        << "the units were measured on the GUI thread";
    EXPECT_TRUE(botao_em(t.cartoes[0], QStringLiteral("Guardar agora"))->isEnabled());
    // Waits for the fourth card itself; the check after it shows that the task is no longer
    // counted once the new list is up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.cartoes.size() == 4u; }, 10000));
    EXPECT_EQ(t.status->text(), QStringLiteral("4 pastas de save  •  2,6 MB no total"));
    EXPECT_EQ(t.tarefas_rodando(), 0);
}

// After a change (here the rebuild an action's end makes) the list comes at once with the
// sizes as being measured, a visit meanwhile too, and a worker's new measure fills them in.
TEST_F(TelaSavesTeste, DepoisDeUmaAcaoListaEMedeNoFundo) {
    tres_unidades();
    ui::TelaSaves t;
    t.ao_entrar();
    esperar_tarefas(t);
    ASSERT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  1,7 MB no total"));
    teste::escrever_arquivo(raiz_saves() / "psx" / "outro.mcr", std::string(1000000, 'p'));
    // Unlike a visit, this discards the last measure, because the files may have changed under it.
    t.montar();
    EXPECT_EQ(t.tarefas_rodando(), 1);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  medindo…"))
        << "the units were measured on the GUI thread";
    EXPECT_EQ(texto_do_cartao(t.cartoes[1]), QStringLiteral("PlayStation|medindo…  •  última cópia: nunca"));
    EXPECT_TRUE(botao_em(t.cartoes[1], QStringLiteral("Guardar agora"))->isEnabled());
    // Entering the page while the measure runs must not bring back the old 1,7 MB.
    t.ao_entrar();
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  medindo…")) << "a visit showed a stale measure";
    esperar_tarefas(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas de save  •  2,6 MB no total"));
    // 131072 + 1000000 = 1131072 bytes, which is 1.08 MB and shows as 1,1.
    EXPECT_EQ(texto_do_cartao(t.cartoes[1]), QStringLiteral("PlayStation|2 arquivos, 1,1 MB  •  última cópia: nunca"));

    // A copy of a unit listed without its measure measures it first: the copy is made.
    t.montar();
    // Clicked with no event loop turn since the rebuild, so the unit still has no measure at this
    // point.
    botao_em(t.cartoes[1], QStringLiteral("Guardar agora"))->click();
    esperar_tarefas(t);
    EXPECT_EQ(saves::versoes("retrobat-psx").size(), 1u);
}

TEST_F(TelaSavesTeste, GuardarUmEGuardarTodos) {
    tres_unidades();
    ui::TelaSaves t;
    t.ao_entrar();
    // Cards follow the core's order (ps2, psx, snes), so index 2 is Super Nintendo.
    QPushButton* b = botao_em(t.cartoes[2], QStringLiteral("Guardar agora"));
    b->click();
    // Checked before any event is processed: the button must block a second click from within the
    // first.
    EXPECT_FALSE(b->isEnabled());
    EXPECT_EQ(b->text(), QStringLiteral("Guardando…"));
    esperar_tarefas(t);
    EXPECT_EQ(saves::versoes("retrobat-snes").size(), 1u);
    // The end of a copy rebuilds the cards, so from here the buttons are looked up again instead
    // of going through the old pointer.
    EXPECT_FALSE(texto_do_cartao(t.cartoes[2]).contains(QStringLiteral("nunca")));
    EXPECT_TRUE(botao_em(t.cartoes[2], QStringLiteral("Restaurar…"))->isEnabled());
    EXPECT_EQ(botao_em(t.cartoes[2], QStringLiteral("Guardar agora"))->isEnabled(), true);

    t.btn_todos->click();
    EXPECT_FALSE(t.btn_todos->isEnabled());
    EXPECT_EQ(t.status->text(), QStringLiteral("Guardando todos os saves…"));
    // Waits for the text and not for the tasks, because a new measure may still be running when it
    // appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.status->text() == QStringLiteral("3 pastas guardadas."); }, 20000));
    EXPECT_TRUE(t.btn_todos->isEnabled());
    // The units' new measure lands after the copy's own text, which stays.
    esperar_tarefas(t);
    EXPECT_EQ(t.status->text(), QStringLiteral("3 pastas guardadas."));
    EXPECT_EQ(saves::versoes("retrobat-ps2").size(), 1u);
}

TEST_F(TelaSavesTeste, CopiaQueFalhaMostraOErroNoStatus) {
    tres_unidades();
    // A plain file stands where the destination's parent folder should be, so no folder can be
    // created under it and every copy fails.
    teste::escrever_arquivo(raiz() / "arquivo", "não é pasta");
    db::set_setting("saves_destino", (raiz() / "arquivo" / "TAVIX saves").string());
    ui::TelaSaves t;
    t.ao_entrar();
    botao_em(t.cartoes[0], QStringLiteral("Guardar agora"))->click();
    esperar_tarefas(t);
    EXPECT_TRUE(t.status->text().startsWith(QStringLiteral("Não deu certo: Não foi possível fazer o backup de "
                                                           "PlayStation 2")))
        << t.status->text().toStdString();

    // "Guardar todos" says which units were not saved, never a count of copies made.
    t.btn_todos->click();
    esperar_tarefas(t);
    const QString status = t.status->text();
    EXPECT_TRUE(
        status.startsWith(QStringLiteral("Não deu certo: Não foi possível guardar 3 de 3 pasta(s) de save — ")))
        << status.toStdString();
    // All three units fail, so each label must be in the message, not just the first.
    for (const char* rotulo : {"PlayStation 2: ", "PlayStation: ", "Super Nintendo: "})
        EXPECT_TRUE(status.contains(QString::fromUtf8(rotulo))) << rotulo << " " << status.toStdString();
    EXPECT_TRUE(t.btn_todos->isEnabled());
}

TEST_F(TelaSavesTeste, CopiaAutomaticaDesligadaGuardaZero) {
    // Off may be stored as text, number or boolean, and all three must leave the box unchecked. A
    // new page is built each time because the box takes its state at construction.
    for (const nlohmann::json& v : {nlohmann::json("0"), nlohmann::json(0), nlohmann::json(false)}) {
        db::set_setting("saves_auto", v);
        ui::TelaSaves t;
        EXPECT_FALSE(t.automatico->isChecked()) << v.dump();
    }
    db::set_setting("saves_auto", "1");
    tres_unidades();
    ui::TelaSaves t;
    ASSERT_TRUE(t.automatico->isChecked());
    // The click stores the setting right away, and the core's copy after a game obeys it: 0 copies
    // while off, 1 once it is on again.
    t.automatico->click();
    EXPECT_EQ(db::get_setting("saves_auto"), "0");
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 0);
    EXPECT_TRUE(saves::versoes("retrobat-snes").empty());
    t.automatico->click();
    EXPECT_EQ(db::get_setting("saves_auto"), "1");
    EXPECT_EQ(saves::backup_apos_jogo("snes"), 1);
}

TEST_F(TelaSavesTeste, EscolherDestinoAninhaERecusaPastasDeSave) {
    tres_unidades();
    ui::TelaSaves t;
    t.ao_entrar();
    const fs::path antes = saves::destino();
    // Answers with the folder already in use, which is accepted and gets a "TAVIX saves" folder
    // inside it. Copies therefore never land loose in the folder the player picked.
    resposta = QString::fromStdString(antes.string());
    t.btn_escolher->click();
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].first, QStringLiteral("Onde guardar as cópias dos saves"));
    EXPECT_EQ(pedidos[0].second, QString::fromStdString(antes.string()));
    EXPECT_EQ(saves::destino(), antes / "TAVIX saves");
    // The label is rich text, so the path in it is escaped and must be compared in that form.
    EXPECT_TRUE(t.destino->text().contains(QString::fromStdString((antes / "TAVIX saves").string()).toHtmlEscaped()));

    // Inside the save root, inside a unit, or inside an emulator's save folder: refused.
    const fs::path atual = saves::destino();
    // The last path lies under an emulator's own save folder, outside the common root, and this
    // test does not create it: the refusal goes by where the path lies.
    for (const fs::path& p : {raiz_saves(), raiz_saves() / "snes", raiz() / "emulators" / "ppsspp" / "memstick"
                                                                      / "PSP" / "SAVEDATA" / "x"}) {
        resposta = QString::fromStdString(p.string());
        t.btn_escolher->click();
        EXPECT_EQ(t.status->text(), QStringLiteral("Escolha uma pasta fora das pastas de save.")) << p;
        // A refused folder must leave the earlier choice in place, not just show the message.
        EXPECT_EQ(saves::destino(), atual) << p;
    }
    // Cancelling the dialog changes nothing.
    resposta.reset();
    // No answer is set, so the page gets an empty result, as from a closed dialog.
    t.btn_escolher->click();
    EXPECT_EQ(saves::destino(), atual);
}

TEST_F(TelaSavesTeste, RestaurarComErroMantemAbertoEComSucessoFecha) {
    tres_unidades();
    const saves::Unidade ps2 = unidade("retrobat-ps2");
    saves::backup(ps2, "manual");
    // A file where the copy's folder must go: the restore fails.
    fs::remove_all(raiz_saves() / "ps2" / "sub");
    teste::escrever_arquivo(raiz_saves() / "ps2" / "sub", "arquivo no lugar da pasta");

    ui::Janela janela(QStringLiteral("v1.0"));
    auto* t = new ui::TelaSaves;
    janela.registrar(QStringLiteral("saves"), t);
    janela.resize(1180, 740);
    janela.show();
    janela.mostrar(QStringLiteral("saves"));
    botao_em(t->cartoes[0], QStringLiteral("Restaurar…"))->click();
    // The overlay is deleted after it closes, so a guarded pointer is needed to notice that.
    QPointer<ui::DialogoRestaurar> d = dialogo(&janela);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->botoes_restaurar.size(), 1u);
    EXPECT_EQ(d->botoes_restaurar[0]->objectName(), QStringLiteral("primario"));
    d->botoes_restaurar[0]->click();
    // Testing the pointer first avoids reading a dialog that closed on its own; the wait then runs
    // out and the test fails.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d && !d->restaurando(); }, 20000));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isVisible());
    EXPECT_TRUE(d->status->text().startsWith(QStringLiteral("Não deu para restaurar: ")))
        << d->status->text().toStdString();
    EXPECT_EQ(d->status->property("tom").toString(), QStringLiteral("erro"));
    // After a failure each button must work again, since the player may retry or close.
    for (QPushButton* b : d->findChildren<QPushButton*>()) EXPECT_TRUE(b->isEnabled()) << b->text().toStdString();

    // The folder back in place: the restore works, closes the overlay and the page lists the
    // copy made before it.
    fs::remove(raiz_saves() / "ps2" / "sub");
    // The retry uses the same dialog, which shows that the failure left it usable.
    d->botoes_restaurar[0]->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 20000));
    EXPECT_EQ(teste::ler_arquivo(raiz_saves() / "ps2" / "sub" / "jogo.ps2"), std::string(1600000, 'x'));
    bool tem_antes = false;
    // A restore first copies the current files under this reason, so the player can go back to
    // them.
    for (const auto& v : saves::versoes("retrobat-ps2")) tem_antes = tem_antes || v.motivo == "antes de restaurar";
    EXPECT_TRUE(tem_antes);
    EXPECT_TRUE(botao_em(t->cartoes[0], QStringLiteral("Restaurar…"))->isEnabled());
    botao_em(t->cartoes[0], QStringLiteral("Restaurar…"))->click();
    QPointer<ui::DialogoRestaurar> d2 = dialogo(&janela);
    ASSERT_TRUE(d2);
    QStringList linhas;
    for (QLabel* l : d2->findChildren<QLabel*>())
        if (l->text().contains(QStringLiteral("  •  "))) linhas << l->text();
    EXPECT_TRUE(linhas.filter(QStringLiteral("antes de restaurar")).size() >= 1) << linhas.join(u'\n').toStdString();
    d2->fechar();
    // Closing does not delete the dialog at once, so its end is awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d2.isNull(); }, 3000));
}

// Each copy's reason reads in the player's language in the restore dialog.
TEST_F(TelaSavesTeste, MotivoDasCopiasNaLinguaDoJogador) {
    tres_unidades();
    const saves::Unidade snes = unidade("retrobat-snes");
    // One copy for each reason, so the dialog must list exactly three rows.
    for (const char* motivo : {"auto", "antes", "manual"}) ASSERT_TRUE(saves::backup(snes, motivo)) << motivo;
    struct Caso {
        const char* lingua;
        std::vector<QString> motivos;
    };
    const Caso casos[] = {
        {"en", {QStringLiteral("automatic"), QStringLiteral("before restoring"), QStringLiteral("manual")}},
        {"es", {QStringLiteral("automática"), QStringLiteral("antes de restaurar"), QStringLiteral("manual")}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        // The language only has to be set while the dialog is built, since its texts are made
        // then. It goes back to Portuguese before any check, so a failed assertion cannot leave it
        // changed for later tests.
        i18n::set_language(c.lingua);
        QWidget janela;
        janela.resize(1180, 740);
        auto* d = new ui::DialogoRestaurar(&janela, snes, {});
        i18n::set_language("pt");
        QStringList linhas;
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->text().contains(QStringLiteral("  •  "))) linhas << l->text();
        ASSERT_EQ(linhas.size(), 3) << linhas.join(u'\n').toStdString();
        // The separator in front ties the match to the start of the reason, and exactly one row
        // may carry each.
        for (const QString& m : c.motivos)
            EXPECT_EQ(linhas.filter(QStringLiteral("  •  ") + m).size(), 1) << m.toStdString();
        // The Portuguese word must not leak through. The Spanish "automática" ends differently and
        // does not match.
        EXPECT_TRUE(linhas.filter(QStringLiteral("automático")).isEmpty()) << linhas.join(u'\n').toStdString();
    }
}

TEST_F(TelaSavesTeste, DuranteORestauroNadaFechaOOverlay) {
    tres_unidades();
    const saves::Unidade snes = unidade("retrobat-snes");
    saves::backup(snes, "manual");
    ui::Janela janela(QStringLiteral("v1.0"));
    auto* t = new ui::TelaSaves;
    janela.registrar(QStringLiteral("saves"), t);
    janela.resize(1180, 740);
    janela.show();
    janela.mostrar(QStringLiteral("saves"));
    botao_em(t->cartoes[2], QStringLiteral("Restaurar…"))->click();
    QPointer<ui::DialogoRestaurar> d = dialogo(&janela);
    ASSERT_TRUE(d);
    // Lets the opening animation finish, so that the clicks and the capture below meet a settled
    // overlay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->findChildren<QAbstractAnimation*>().isEmpty(); }, 3000));

    {
        // Another copy holds the module's lock, so the restore waits inside its task.
        TravaDosSaves trava(unidade("retrobat-psx"));
        // The psx backup holds the lock, so this snes restore stays unfinished for as long as the
        // block lasts. Leaving the block destroys the holder, which frees the lock.
        d->botoes_restaurar[0]->click();
        ASSERT_TRUE(d->restaurando());
        EXPECT_EQ(d->status->text(), QStringLiteral("Restaurando… não abra o jogo agora."));
        for (QPushButton* b : d->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        // Three ways of closing are tried in turn: the Escape key, the controller's button and a
        // click near the overlay's corner. The controller call must still return true although
        // nothing closes.
        QTest::keyClick(d.data(), Qt::Key_Escape);
        EXPECT_TRUE(d->ao_botao_controle(QStringLiteral("b")));
        QTest::mouseClick(d.data(), Qt::LeftButton, {}, QPoint(5, 5));
        // A close could come late, through an animation or a deferred deletion, so some time
        // passes before the overlay is checked.
        QTest::qWait(300);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(d->restaurando());
        // Taken inside the block so that the picture shows the restore still running.
        const QString arquivo = teste::salvar_captura(&janela, QStringLiteral("tela_saves_restaurando"));
        EXPECT_TRUE(QFile::exists(arquivo));
    }
    // The restore ends and the overlay shows it by closing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.isNull(); }, 20000));
}

TEST_F(TelaSavesTeste, CapturaComTresUnidades) {
    tres_unidades();
    // Only this unit has a copy, so the picture shows cards with and without one.
    saves::backup(unidade("retrobat-psx"), "manual");
    ui::Janela janela(QStringLiteral("v1.0"));
    auto* t = new ui::TelaSaves;
    janela.registrar(QStringLiteral("saves"), t);
    janela.mostrar(QStringLiteral("saves"));
    janela.show();
    esperar_tarefas(*t);  // the picture shows the measured sizes
    // Gives the window time to paint the measured sizes before the capture.
    QTest::qWait(50);
    EXPECT_EQ(t->cartoes.size(), 3u);
    // Only the picture's existence is checked; its content is not compared with anything.
    EXPECT_TRUE(QFile::exists(teste::salvar_captura(&janela, QStringLiteral("tela_saves"))));
}
