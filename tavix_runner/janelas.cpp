#include "tavix_runner/janelas.hpp"

#include "tavix_core/i18n.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/controle.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/runner.hpp"

namespace tavix::runner {

std::string cortar(std::string_view texto, std::size_t n) {
    return texto::primeiros(texto::utf8_substituindo(texto), n);
}

AvisoWindow::AvisoWindow(const std::string& titulo, const std::string& texto)
    : tk::Janela(480, 300) {
    rotulo("titulo", titulo, 14, true, tk::ACCENT, 440);
    rotulo("texto", cortar(texto, 600), 11, false, tk::WHITE, 440, "left");
    botao("fechar", i18n::t("common.close"), 160, 40, tk::CARD2, tk::BORDER, 11, false,
          [this] { fechar(); });
    crescer_ate_caber(480, 300);
    focar(botao_fechar());
}

NotFoundWindow::NotFoundWindow(const std::string& nome_arquivo, bool sem_conexao)
    : tk::Janela(400, sem_conexao ? 230 : 160) {
    rotulo("titulo", i18n::t(sem_conexao ? "download.no_connection" : "download.unavailable"), 14, true, tk::ACCENT,
           360);
    // One line whatever the name holds: a CR or LF in it must not push the button out.
    rotulo("arquivo", texto::primeiros(texto::linha_unica(nome_arquivo), 60), 10, false, tk::GRAY);
    if (sem_conexao) rotulo("texto", i18n::t("download.no_connection_what"), 11, false, tk::WHITE, 360);
    botao("fechar", i18n::t("common.close"), 120, 36, tk::CARD2, tk::BORDER, 11, false,
          [this] { fechar(); });
    crescer_ate_caber(400, sem_conexao ? 230 : 160);
    focar(botao_fechar());
}

void avisar(const i18n::Frase& titulo, const i18n::Frase& texto) {
    log("aviso: " + titulo.pt + ": " + texto.pt);
    try {
        AvisoWindow janela(titulo.na_lingua, texto.na_lingua);
        auto parar = std::make_shared<extractor::Evento>();
        start_gamepad(janela, [&janela] { janela.botao_do_controle(); },
                      [&janela] { janela.botao_do_controle(); }, parar);
        janela.rodar();
        parar->set();
    } catch (const std::exception& e) {
        log(std::string("aviso sem janela: ") + e.what());
    } catch (...) {
        log("aviso sem janela");
    }
}

void montar_ocupado(tk::Janela& janela, Ocupacao o) {
    const i18n::Frase titulo_ = i18n::frase("busy.title");
    const i18n::Frase texto_ = i18n::frase(chave_da_ocupacao(o));
    log("aviso: " + titulo_.pt + ": " + texto_.pt);
    const std::string& titulo = titulo_.na_lingua;
    const std::string& texto = texto_.na_lingua;
    janela.mostrar();
    janela.limpar();
    janela.acima_do_centro();
    janela.redimensionar(LARGURA_OCUPADO, ALTURA_OCUPADO);
    janela.rotulo("titulo", titulo, 14, true, tk::ACCENT, LARGURA_OCUPADO - 40);
    janela.rotulo("texto", texto, 11, false, tk::WHITE, LARGURA_OCUPADO - 40);
    janela.botao("fechar", i18n::t("common.close"), 160, 40, tk::CARD2, tk::BORDER, 11, false,
                 [&janela] { janela.fechar(); });
    janela.rotulo("dica", i18n::t("common.gamepad_ok"), 10, false, tk::GRAY);
    // As tall as its words need (the sentence's lines differ by state and language), never
    // taller than the room it has above the centred windows.
    janela.redimensionar(LARGURA_OCUPADO, std::min(janela.altura_pedida() + MARGEM_OCUPADO, ALTURA_OCUPADO));
    janela.focar(botao_fechar_ocupado(janela));
}

void avisar_ocupado(Ocupacao o) {
    try {
        tk::Janela janela(LARGURA_OCUPADO, ALTURA_OCUPADO);
        montar_ocupado(janela, o);
        auto parar = std::make_shared<extractor::Evento>();
        start_gamepad(janela, [&janela] { janela.fechar(); }, [&janela] { janela.fechar(); }, parar,
                      leitor_do_controle());
        janela.rodar();
        parar->set();
    } catch (const std::exception& e) {
        log(std::string("aviso sem janela: ") + e.what());
    } catch (...) {
        log("aviso sem janela");
    }
}

}  // namespace tavix::runner
