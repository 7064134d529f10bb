#pragma once
// A real main window holding the online page with a real online controller, connected to the
// loopback room service (tests/support/servico_salas.hpp): the fixture of the online tabs'
// tests. `conectar` shows the page and answers the greeting; `recebidas` reads back what the
// service got; `enviar_e_esperar` sends as the service and waits until the controller took it;
// `falhar_passe` makes the token step fail; `passe_da_instalacao_` keeps the built-in step.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QObject>
#include <QSize>
#include <QTest>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavix_core/online.hpp"
#include "tests/support/casa_falsa.hpp"
#include "tests/support/servico_salas.hpp"
#include "ui_qt/janela.hpp"
#include "ui_qt/online_controle.hpp"
#include "ui_qt/tela_online_dialogos.hpp"
#include "ui_qt/tela_online_pagina.hpp"
#include "ui_qt/tela_online_sala.hpp"
#include "ui_qt/theme/theme.hpp"

namespace tavix::teste {

class PaginaOnlineConectada : public InstalacaoComCasa {
protected:
    using Json = nlohmann::ordered_json;

    void SetUp() override {
        InstalacaoComCasa::SetUp();
        ::setenv("XDG_RUNTIME_DIR", base().c_str(), 1);
        ui::theme::aplicar(*qApp);
        srv_ = std::make_unique<ServicoSalas>();
        ::setenv(online::VARIAVEL_URL, srv_->url("/online/ws").c_str(), 1);
        ::unsetenv(online::VARIAVEL_TOKEN);
        // The token step answers `passe_`, or fails with what `falhar_passe` queued; with
        // `passe_da_instalacao_` it is the built-in one (environment, then bootstrap file).
        if (passe_da_instalacao_) {
            ui::ControleOnline::definir_obter_passe(nullptr);
        } else {
            ui::ControleOnline::definir_obter_passe([this]() -> Json {
                std::lock_guard<std::mutex> g(trava_passe_);
                if (!falha_passe_.empty()) throw std::runtime_error(falha_passe_);
                return Json{{"ok", true}, {"token", passe_}};
            });
        }

        janela_ = std::make_unique<ui::Janela>(QStringLiteral("v1"));
        janela_->registrar(QStringLiteral("inicio"), new ui::Pagina(QStringLiteral("Início")));
        janela_->mostrar(QStringLiteral("inicio"));
        janela_->resize(tamanho_);
        janela_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(janela_.get()));
        ctl_ = new ui::ControleOnline(janela_.get(), "1.0");
        janela_->online = ctl_;
        tela_ = new ui::TelaOnline(ctl_);
        janela_->registrar(QStringLiteral("online"), tela_);
        ui::ligar_avisos(janela_.get(), ctl_, tela_);
    }

    void TearDown() override {
        if (ctl_) ctl_->parar();
        janela_.reset();
        ui::ControleOnline::definir_obter_passe(nullptr);
        ::unsetenv(online::VARIAVEL_TOKEN);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        InstalacaoComCasa::TearDown();
    }

    // Every message of type t the service received so far, in order.
    std::vector<Json> recebidas(const std::string& t) const {
        std::vector<Json> r;
        for (const auto& e : srv_->eventos("mensagem")) {
            if (!e.contains("texto")) continue;
            EXPECT_FALSE(e.contains("invalida")) << e.dump();
            const Json m = Json::parse(e["texto"].get<std::string>(), nullptr, false);
            if (m.is_object() && m.value("t", "") == t) r.push_back(m);
        }
        return r;
    }
    bool esperar(const std::string& t, std::size_t n, int ms = 10000) {
        return QTest::qWaitFor([&] { return recebidas(t).size() >= n; }, ms);
    }
    void enviar_do_servico(const Json& m) { ASSERT_TRUE(srv_->comando({{"cmd", "enviar_json"}, {"json", m}})); }
    // A room on screen is drawn a few times a second at most: a `sala` that came right after
    // another is drawn a moment later, which this waits for too.
    void enviar_e_esperar(const Json& m, const QString& topico) {
        bool chegou = false;
        auto c = QObject::connect(ctl_, &ui::ControleOnline::mudou, [&](const QString& t) { chegou |= t == topico; });
        enviar_do_servico(m);
        EXPECT_TRUE(QTest::qWaitFor([&] { return chegou; }, 10000)) << m.dump();
        QObject::disconnect(c);
        auto* sala = dynamic_cast<ui::PainelSala*>(tela_->painel_sala);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sala || !sala->desenho_pendente(); }, 10000));
    }
    void conectar(const Json& eu) {
        janela_->mostrar(QStringLiteral("online"));
        ASSERT_TRUE(esperar("ola", 1));
        enviar_do_servico({{"t", "bem_vindo"}, {"eu", eu}, {"precisa_apelido", false}});
        ASSERT_TRUE(QTest::qWaitFor([&] { return ctl_->conectado(); }, 10000));
    }

    // The token step fails with `texto` from now on (an empty text: it answers again).
    void falhar_passe(const std::string& texto) {
        std::lock_guard<std::mutex> g(trava_passe_);
        falha_passe_ = texto;
    }

    // Set before SetUp runs: the window's size, the token the step hands out, and whether
    // the installation's own token step runs instead.
    QSize tamanho_{1180, 740};
    std::string passe_ = "passe-de-teste";
    bool passe_da_instalacao_ = false;
    std::unique_ptr<ServicoSalas> srv_;
    std::unique_ptr<ui::Janela> janela_;
    ui::ControleOnline* ctl_ = nullptr;
    ui::TelaOnline* tela_ = nullptr;

private:
    std::mutex trava_passe_;  // the token step runs on the token task's worker
    std::string falha_passe_;
};

}  // namespace tavix::teste
