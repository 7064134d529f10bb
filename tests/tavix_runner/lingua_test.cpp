// Every runner window built in English and in Spanish, through the paths that show it: none
// shows the runner's own Portuguese (the text table's and its sources'); game names and
// paths are outside text. The log keeps Portuguese.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_runner/janela_download.hpp"
#include "tavix_runner/janelas.hpp"
#include "tavix_runner/janelas_laterais.hpp"
#include "tavix_runner/lancamento.hpp"
#include "tavix_runner/restantes.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix::runner {
namespace {

namespace proc = plataforma::linux;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using tk::comando;

// The pieces of a text around its placeholders: "{a} de {b}" gives "", " de ", "".
std::vector<std::string> pedacos(const std::string& texto) {
    static const std::regex marca("\\{[a-z_]+\\}");
    std::vector<std::string> r;
    std::size_t de = 0;
    for (auto it = std::sregex_iterator(texto.begin(), texto.end(), marca); it != std::sregex_iterator(); ++it) {
        r.push_back(texto.substr(de, static_cast<std::size_t>(it->position()) - de));
        de = static_cast<std::size_t>(it->position() + it->length());
    }
    r.push_back(texto.substr(de));
    return r;
}

// Whether `texto` is the text whose pieces are `p`, any value in each placeholder.
bool casa(const std::vector<std::string>& p, const std::string& texto) {
    if (p.size() == 1) return texto == p[0];
    if (!texto.starts_with(p.front()) || !texto.ends_with(p.back()) ||
        texto.size() < p.front().size() + p.back().size())
        return false;
    std::size_t pos = p.front().size();
    const std::size_t fim = texto.size() - p.back().size();
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        pos = texto.find(p[i], pos);
        if (pos == std::string::npos || pos + p[i].size() > fim) return false;
        pos += p[i].size();
    }
    return true;
}

std::string aparado(const std::string& s) {
    const auto a = s.find_first_not_of(" \n\t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \n\t") - a + 1);
}

// The runner's own Portuguese: the text table's rows that read otherwise in `lingua`, the
// long literals of the sources whose texts the runner shows, and the letters Portuguese
// has and English and Spanish never write.
struct Portugues {
    std::vector<std::pair<std::vector<std::string>, std::string>> textos;
    std::vector<std::string> trechos;

    explicit Portugues(const std::string& lingua) {
        std::set<std::string> traduzidos;
        const auto tabelas = {&i18n::detail::tabela(), &i18n::detail::tabela_launcher()};
        for (const auto* tabela : tabelas)
            for (const auto& [k, l] : *tabela) traduzidos.insert(lingua == "en" ? l.en : l.es);
        // A row counts when its words tell it apart: "{n}º" or "{a} ({b})" would match anything.
        static const std::regex letras("[A-Za-z]{3,}");
        for (const auto* tabela : tabelas) {
            for (const auto& [k, l] : *tabela) {
                const std::string pt = l.pt, outro = lingua == "en" ? l.en : l.es;
                if (pt == outro || traduzidos.count(pt)) continue;
                auto p = pedacos(aparado(pt));
                std::string juntos;
                for (const auto& x : p) juntos += x + " ";
                if (std::regex_search(juntos, letras)) textos.emplace_back(std::move(p), pt);
            }
        }
        static const std::regex literal("\"((?:[^\"\\\\\\n]|\\\\.)*)\"");
        static const std::regex palavra("[a-z\\xC3]{3,} [a-z\\xC3]");
        const fs::path raiz = fs::path(TAVIX_TESTS_DIR).parent_path();
        std::vector<fs::path> fontes = {raiz / "tavix_core/emulators.cpp",
                                        raiz / "tavix_core/plataforma/linux/emuladores.cpp",
                                        raiz / "tavix_core/plataforma/linux/proton.hpp",
                                        raiz / "tavix_core/mudanca.hpp", raiz / "tavix_core/install.cpp"};
        for (const auto& e : fs::directory_iterator(raiz / "tavix_runner")) fontes.push_back(e.path());
        for (const auto& f : fontes) {
            const std::string codigo = ler_arquivo(f);
            for (auto it = std::sregex_iterator(codigo.begin(), codigo.end(), literal); it != std::sregex_iterator();
                 ++it) {
                const std::string t = aparado((*it)[1].str());
                if (t.size() >= 16 && std::regex_search(t, palavra) && !traduzidos.count(t)) trechos.push_back(t);
            }
        }
    }

    // The Portuguese `texto` is or holds; empty when none.
    std::string em(const std::string& texto) const {
        const std::string t = aparado(texto);
        if (t.empty()) return {};
        for (const auto& [p, pt] : textos)
            if (casa(p, t)) return pt;
        for (const auto& pt : trechos)
            if (t.find(pt) != std::string::npos) return pt;
        for (const char* letra : {"ã", "õ", "ç", "ê", "ô", "â", "Ã", "Ç"})
            if (t.find(letra) != std::string::npos) return letra;
        return {};
    }
};

// Collects the title and every label and button text of each window on screen, every
// 20 ms, and closes the notices (their close button) once read.
void recolher_sempre() {
    comando({"proc", "tavix_textos", "w",
             "if {![winfo exists $w]} return\n"
             "if {[winfo toplevel $w] eq $w} { set k \"$w\\x01[wm title $w]\"; set ::tavix_vistos($k) 1 }\n"
             "if {[winfo class $w] in {Label Button}} { set k \"$w\\x01[$w cget -text]\"; set ::tavix_vistos($k) 1 }\n"
             "foreach c [winfo children $w] { tavix_textos $c }"});
    comando({"proc", "tavix_recolher", "",
             "foreach w [winfo children .] { tavix_textos $w }\n"
             "foreach w [winfo children .] { if {[winfo exists $w.fechar_caixa.fechar]} "
             "{ $w.fechar_caixa.fechar invoke } }\n"
             "after 20 tavix_recolher"});
    comando({"array", "unset", "::tavix_vistos"});
    comando({"array", "set", "::tavix_vistos", ""});
    comando({"after", "20", "tavix_recolher"});
}

// Reads the windows on screen now.
void recolher_agora() { comando({"eval", "foreach w [winfo children .] { tavix_textos $w }"}); }

// (widget, text) of everything read so far.
std::vector<std::pair<std::string, std::string>> vistos() {
    std::vector<std::pair<std::string, std::string>> r;
    const std::string todos = comando({"eval", "join [array names ::tavix_vistos] \\x02"});
    std::size_t de = 0;
    while (de < todos.size()) {
        auto ate = todos.find('\x02', de);
        if (ate == std::string::npos) ate = todos.size();
        const std::string item = todos.substr(de, ate - de);
        const auto sep = item.find('\x01');
        r.emplace_back(item.substr(0, sep), sep == std::string::npos ? "" : item.substr(sep + 1));
        de = ate + 1;
    }
    return r;
}

class RunnerNaLingua : public teste::InstalacaoTemporaria, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        teste::InstalacaoTemporaria::SetUp();
        ::setenv("HOME", raiz().c_str(), 1);
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        fs::create_directories(bin());
        // The road reads the stored language, as both programs do.
        db::set_setting("language", GetParam());
        i18n::load_language_from_db();
        ganchos() = {};
        recolher_sempre();
    }
    void TearDown() override {
        comando({"after", "cancel", "tavix_recolher"});
        ganchos() = {};
        i18n::set_language("pt");
    }
    fs::path bin() const { return raiz() / "bin"; }
    std::string log() const { return fs::exists(paths::LOG_FILE) ? ler_arquivo(paths::LOG_FILE) : ""; }
    void pcsx2(const std::string& corpo) {
        const fs::path p = raiz() / "emulators-linux/pcsx2/pcsx2-qt";
        escrever_arquivo(p, corpo);
        fs::permissions(p, fs::perms::owner_all);
    }
    // The road in this process, as EmulationStation starts it, for an image on the shelf.
    void estrada() {
        const fs::path rom = paths::system_dir("ps2") / "Zelda.iso";
        if (!fs::exists(rom)) escrever_arquivo(rom, "imagem");
        executar({"tavix-runner", "-system", "ps2", "-rom", rom.string()});
    }
    static void rodar_ate(tk::Janela& janela, const std::function<bool()>& pronto) {
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!janela.fechada() && !pronto() && std::chrono::steady_clock::now() < limite) {
            comando({"update"});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_P(RunnerNaLingua, NoRunnerWindowShowsTheRunnersPortuguese) {
    const Portugues portugues(GetParam());
    ASSERT_GT(portugues.textos.size(), 500u);
    ASSERT_GT(portugues.trechos.size(), 20u);
    // What the windows showed before in every language is caught.
    for (const char* antigo : {"Pasta dos jogos", "O jogo não abriu", "Falta o Proton", "Emulador em atualização",
                               "Este console não abre no Linux"})
        EXPECT_FALSE(portugues.em(antigo).empty()) << antigo;

    // The notices of the checks before a game: a console Linux cannot open, no Proton, an
    // emulator missing after its window failed, one in an update, one whose data is aside.
    EXPECT_FALSE(garante_emulador_linux("chihiro", "", ""));
    ::setenv("PATH", bin().c_str(), 1);  // no Wine of the machine's
    EXPECT_FALSE(garante_proton());
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    ganchos().janela_emulador = [&](const std::string& pasta) {
        EmulatorWindow janela(pasta);
        recolher_agora();
        rodar_ate(janela, [&] { return comando({janela.texto(), "cget", "-foreground"}) == tk::ACCENT; });
        recolher_agora();
        janela.fechar();
        return janela.resultado();
    };
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    ganchos().janela_emulador = {};
    pcsx2("#!/bin/sh\nexit 0\n");
    const fs::path downloads = raiz() / "emulators-linux" / ".download";
    fs::create_directories(downloads);
    {
        trava::Trava atualizando(downloads / "pcsx2.trava");
        ASSERT_TRUE(atualizando.tentar());
        EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    }
    escrever_arquivo(downloads / "pcsx2.userdata" / "memcards" / "Mcd001.ps2", "cartao");
    EXPECT_FALSE(garante_emulador_linux("ps2", "", ""));
    fs::remove_all(downloads / "pcsx2.userdata");

    // The road's notices: an emulator that closed at once (code 127), one that could not be
    // started, a games folder being moved, and what the start did with a damaged move marker.
    pcsx2("#!/bin/sh\nexit 127\n");
    estrada();
    pcsx2("#!/nao/existe/sh\n");
    estrada();
    {
        mudanca::detail::TravaDaMudanca mudando;
        ASSERT_TRUE(mudando);
        estrada();
    }
    escrever_arquivo(paths::DATA_DIR / mudanca::ARQUIVO_MARCADOR, "{ danificado");
    pcsx2("#!/bin/sh\nexit 0\n");
    estrada();

    // The windows of a download, and those around a game.
    PedidoDownload pedido;
    pedido.sistema = pedido.es_system = "snes";
    pedido.rom = paths::system_dir("snes") / "Zelda.zip";
    pedido.storage_file = "Zelda.zip";
    pedido.link.storage_file = "Zelda.zip";
    pedido.link.link.urls = {"http://127.0.0.1:9/Zelda.zip"};
    pedido.link.link.size = "1 PB";
    pedido.link.link.bytes = std::int64_t{1} << 50;
    {
        DownloadWindow w(pedido);
        recolher_agora();
        w.update_progress(1500 * 1048576LL, 3000 * 1048576LL, 2.5 * 1048576, true);
        recolher_agora();
        w.update_progress(1500 * 1048576LL, 0, 2.5 * 1048576);
        recolher_agora();
        rodar_ate(w, [&] { return w.esperar_trabalho(std::chrono::milliseconds(0)); });
        comando({"update"});
        recolher_agora();  // the error view: not enough space
        w.fechar();
    }
    NotFoundWindow nao_achado("Zelda.zip");
    recolher_agora();
    nao_achado.fechar();
    avisar_ocupado(Ocupacao::preparando);
    {
        DepsWindow deps("naomi", {"naomi.zip"}, Lancamento{"", "naomi", "", "", raiz() / "Zelda.zip", {}},
                        std::nullopt);
        recolher_agora();
        comando({deps.botao_cancelar(), "invoke"});
        ExtrasWindow extras("switch", "Zelda");
        recolher_agora();
        comando({extras.botao_pular(), "invoke"});
    }
    {
        tk::Janela jogo(420, 300);
        show_keep_discard_dialog(jogo, "snes", "Zelda.zip", raiz() / "Zelda.zip", [](const std::optional<i18n::Frase>&) {}, [] {});
        recolher_agora();
        comando({jogo.filho("descartar_caixa.descartar"), "invoke"});
        jogo.fechar();
    }
    {
        proc::OpcoesProcesso op;
        op.argv = {"/bin/sh", "-c", "sleep 30 & exit 0"};
        op.vigiar_descendentes = true;
        proc::Processo p(op);
        ASSERT_TRUE(p.esperar_filho().restam);
        tk::Janela restantes(LARGURA_RESTANTES, ALTURA_RESTANTES);
        mostrar_restantes(restantes, p, [] {});
        recolher_agora();
        restantes.fechar();
    }

    const auto textos = vistos();
    std::set<std::string> mostrados;
    for (const auto& [w, t] : textos) {
        mostrados.insert(t);
        const std::string pt = portugues.em(t);
        EXPECT_TRUE(pt.empty()) << w << " shows \"" << t << "\" (Portuguese: \"" << pt << "\")";
    }
    // Each notice was seen, in this language, with a title of its own.
    for (const char* chave :
         {"aviso.sem_linux", "linux.chihiro", "aviso.falta_proton", "linux.sem_proton", "aviso.falta_emulador",
          "download.deps_title", "aviso.emulador_em_atualizacao", "aviso.dados_fora", "aviso.nao_abriu",
          "emulador.nao_chegou_a_abrir", "aviso.nao_deu_para_abrir", "aviso.pasta_em_mudanca", "mudanca.em_andamento",
          "aviso.pasta_dos_jogos", "download.no_space", "busy.finishing", "keep.question", "leftover.title",
          "extras.title", "download.unavailable"}) {
        const std::string t = i18n::t(chave);
        const auto p = pedacos(aparado(t));
        EXPECT_TRUE(std::any_of(mostrados.begin(), mostrados.end(),
                                [&](const std::string& m) { return casa(p, aparado(m)) || m.find(p[0]) == 0; }))
            << chave << ": " << t;
    }
    // Sizes and the time left the player's way; no absurd figure for a 1 PiB record.
    const std::string mil_e_quinhentos = GetParam() == std::string("en") ? "1.5 GB" : "1,5 GB";
    EXPECT_TRUE(std::any_of(mostrados.begin(), mostrados.end(),
                            [&](const std::string& m) { return m.find(mil_e_quinhentos + "   2") == 0; }));
    for (const auto& m : mostrados) {
        EXPECT_EQ(m.find("ETA"), std::string::npos) << m;
        EXPECT_EQ(m.find("GB GB"), std::string::npos) << m;
        EXPECT_EQ(m.find("1153433"), std::string::npos) << m;
    }
    // The log reads Portuguese whatever the player's language.
    const std::string l = log();
    for (const char* linha : {"aviso: Este console não abre no Linux: O Chihiro só abre no Cxbx-Reloaded",
                              "aviso: Falta o Proton: Para abrir jogos de PC no Linux",
                              "aviso: O jogo não abriu: O emulador não chegou a abrir (código 127",
                              "aviso: A pasta dos jogos está sendo movida: A pasta dos jogos está sendo movida.",
                              "aviso: Pasta dos jogos: ", "erro ao usuário: Não há espaço para instalar este jogo."})
        EXPECT_NE(l.find(linha), std::string::npos) << linha << "\n" << l;
}

INSTANTIATE_TEST_SUITE_P(Linguas, RunnerNaLingua, ::testing::Values("en", "es"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tavix::runner
