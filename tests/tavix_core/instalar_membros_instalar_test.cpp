#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/trava.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace im = instalar_membros;
namespace fs = std::filesystem;
using catalogo_membros::JogoMembro;
using catalogo_membros::Link;
using teste::escrever_arquivo;
using teste::ler_arquivo;
using teste::PedidoRecebido;
using teste::Rota;
using teste::ServidorHttp;

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "capa";

JogoMembro membro(const std::string& id, const std::string& nome, const std::string& categoria,
                  const std::string& url) {
    JogoMembro j;
    j.id = id;
    j.nome = nome;
    j.categoria = categoria;
    j.links.push_back(Link{url, std::nullopt, std::nullopt});
    return j;
}

struct Passos {
    std::mutex m;
    std::vector<std::pair<std::string, double>> v;
    im::Progress cb() {
        return [this](const std::string& t, double f) {
            std::lock_guard g(m);
            v.emplace_back(t, f);
        };
    }
};

class Instalar : public teste::InstalacaoTemporaria {
protected:
    ServidorHttp srv;
    static std::string erro_de(const std::function<void()>& f) {
        return teste::mensagem_de_erro<im::ErroInstalacao>(f);
    }
};

TEST_F(Instalar, PlainFileLandsWithEntryCoverAndProvisionalRecord) {
    srv.rota("/d/Jogo%20Bom.iso", Rota{.tamanho_sintetico = 300000});
    srv.rota("/capa.png", Rota{.corpo = PNG});
    auto j = membro("42", "Jogo: Bom", "PlayStation 1", srv.url("/d/Jogo%20Bom.iso"));
    j.capa = srv.url("/capa.png");
    Passos p;
    const fs::path alvo = im::instalar(j, std::nullopt, p.cb());

    ASSERT_TRUE(fs::is_regular_file(alvo));
    EXPECT_EQ(alvo.parent_path(), paths::system_dir("psx"));
    EXPECT_EQ(ler_arquivo(alvo), teste::corpo_sintetico(0, 300000));
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "42")));

    ASSERT_GE(p.v.size(), 3u);
    EXPECT_EQ(p.v.front(), (std::pair<std::string, double>{"Preparando o download…", 0}));
    EXPECT_EQ(p.v.back(), (std::pair<std::string, double>{"Pronto para jogar!", 1}));
    bool baixou = false;
    double anterior = 0;
    for (const auto& [t, f] : p.v) {
        EXPECT_GE(f, anterior) << t;
        anterior = f;
        if (t.starts_with("Baixando… ")) {
            baixou = true;
            EXPECT_GE(f, 0.02);
            EXPECT_LE(f, 0.62);
        }
    }
    EXPECT_TRUE(baixou);

    const auto rec = im::ler_registro()["42"];
    EXPECT_EQ(rec["system"], "psx");
    EXPECT_EQ(rec["path"], alvo.string());
    EXPECT_EQ(rec["name"], "Jogo: Bom");
    EXPECT_EQ(rec["category"], "PlayStation 1");
    EXPECT_EQ(rec["capa_url"], srv.url("/capa.png"));
    EXPECT_EQ(rec["provisorio"], true);
    EXPECT_TRUE(im::provisorio("42"));
    EXPECT_EQ(ler_arquivo(*im::capa_do_jogo("42")), PNG);

    const std::string gl = ler_arquivo(paths::system_dir("psx") / "gamelist.xml");
    EXPECT_NE(gl.find("<path>./" + alvo.filename().string() + "</path>"), std::string::npos) << gl;
    EXPECT_NE(gl.find("<name>Jogo: Bom</name>"), std::string::npos);
    EXPECT_NE(gl.find("<image>./images/Jogo Bom-image.png</image>"), std::string::npos);
    EXPECT_EQ(ler_arquivo(paths::system_dir("psx") / "images" / "Jogo Bom-image.png"), PNG);

    // The game is now on the disk: a second install is refused before any request.
    srv.limpar_pedidos();
    EXPECT_EQ(erro_de([&] { im::instalar(j); }), "Este jogo já está instalado nesta máquina — use “Jogar”.");
    EXPECT_TRUE(srv.pedidos().empty());
}

// The install the test below kills, run in a process of its own on the parent's install
// tree: it ends at once (code 9) as the game lands in the console folder (DISABLED_ keeps it
// out of the normal run).
TEST(DISABLED_InstalarNoFilho, AteOJogoNoLugar) {
    const char* raiz = std::getenv("TAVIX_INSTALAR_RAIZ");
    const char* url = std::getenv("TAVIX_INSTALAR_URL");
    if (!raiz || !url) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    try {
        im::instalar(membro("42", "Jogo", "PlayStation 1", url), std::nullopt, [](const std::string& t, double) {
            if (t.ends_with(" pronto")) ::_exit(9);  // the import's last step: the game is in place
        });
    } catch (...) {
    }
    ::_exit(0);
}

// A process killed right after the game lands in the console folder (before the gamelist,
// the cover and the end of the install) leaves a game the registry knows as provisional:
// listed, and offered to keep or discard like any other.
TEST_F(Instalar, KilledRightAfterTheGameIsPlacedLeavesAProvisionalRecord) {
    srv.rota("/d/Jogo.iso", Rota{.tamanho_sintetico = 5000});
    // A new process, not a fork of this one: the server's thread may hold a lock of the
    // allocator as the fork is made, and a forked child would wait on it for ever.
    plataforma::linux::OpcoesProcesso op;
    op.argv = teste::parada::argv_do_caso("DISABLED_InstalarNoFilho.AteOJogoNoLugar");
    op.ambiente = paths::clean_env();
    (*op.ambiente)["TAVIX_INSTALAR_RAIZ"] = raiz().string();
    (*op.ambiente)["TAVIX_INSTALAR_URL"] = srv.url("/d/Jogo.iso");
    plataforma::linux::Processo filho(op);
    const auto fim = filho.esperar(std::chrono::seconds(90));
    ASSERT_TRUE(fim) << "the install did not end";
    ASSERT_EQ(fim->codigo, 9);

    const fs::path alvo = paths::system_dir("psx") / "Jogo.iso";
    ASSERT_TRUE(fs::is_regular_file(alvo));
    const auto rec = im::ler_registro()["42"];
    EXPECT_EQ(rec["path"], alvo.string());
    EXPECT_EQ(rec["system"], "psx");
    EXPECT_TRUE(im::provisorio("42"));
    const auto linhas = im::biblioteca();
    ASSERT_EQ(linhas.size(), 1u);
    EXPECT_EQ(linhas[0].membro_id, "42");
    EXPECT_EQ(linhas[0].real_path, alvo.string());
}

// A move into the console folder that fails after the record was written takes the record
// back out: no record names a game that is not there.
TEST_F(Instalar, PlacementThatFailsDropsTheProvisionalRecord) {
    srv.rota("/d/Jogo.iso", Rota{.tamanho_sintetico = 5000});
    const fs::path psx = paths::system_dir("psx");
    fs::create_directories(psx);
    std::unique_ptr<teste::PastaSoLeitura> so_leitura;
    const std::string msg = erro_de([&] {
        im::instalar(membro("42", "Jogo", "PlayStation 1", srv.url("/d/Jogo.iso")), std::nullopt,
                     [&](const std::string& t, double) {
                         if (t == "Guardando na pasta do console…" && !so_leitura) {
                             so_leitura = std::make_unique<teste::PastaSoLeitura>(psx);
                         }
                     });
    });
    ASSERT_TRUE(so_leitura);
    if (!so_leitura->indisponivel().empty()) GTEST_SKIP() << so_leitura->indisponivel();
    so_leitura.reset();
    EXPECT_TRUE(msg.starts_with("A instalação falhou: ")) << msg;
    EXPECT_FALSE(fs::exists(psx / "Jogo.iso"));
    EXPECT_FALSE(im::ler_registro().contains("42"));
}

TEST_F(Instalar, RefusalsBeforeAnyDownload) {
    escrever_arquivo(paths::system_dir("psx") / "Antigo.chd", "real");
    EXPECT_EQ(erro_de([&] { im::instalar(membro("1", "Antigo", "PlayStation 1", srv.url("/a.chd"))); }),
              "Este jogo já está instalado nesta máquina — use “Jogar”.");
    EXPECT_EQ(erro_de([&] { im::instalar(membro("2", "Novo", "PlayStation 1", srv.url("/pagina"))); }),
              "Este jogo só tem link de página, sem arquivo para baixar. Use o download pelo navegador.");
    EXPECT_EQ(erro_de([&] { im::instalar(membro("3", "Novo", "Nintendo 65", srv.url("/a.bin"))); }),
              "Ainda não há console no TAVIX para “Nintendo 65”. Use o download pelo navegador.");
    EXPECT_TRUE(srv.pedidos().empty());

    srv.rota("/enorme.iso", [](const PedidoRecebido& r) {
        if (r.metodo == "HEAD") return Rota{.cabecalhos = {{"Content-Length", "1152921504606846976"}}};
        return Rota{.status = 500};
    });
    const std::string msg =
        erro_de([&] { im::instalar(membro("4", "Enorme", "PlayStation 1", srv.url("/enorme.iso"))); });
    EXPECT_TRUE(msg.starts_with("Falta espaço no disco")) << msg;
    EXPECT_TRUE(msg.ends_with(" e tente de novo.")) << msg;
    for (const auto& pedido : srv.pedidos()) EXPECT_EQ(pedido.metodo, "HEAD");
    EXPECT_TRUE(im::ler_registro().empty());
}

// The refusals read in the player's language on the screen, names and sizes written the
// language's way; what() stays the Portuguese the log and the tests above read.
TEST_F(Instalar, RefusalsReadInThePlayersLanguage) {
    escrever_arquivo(paths::system_dir("psx") / "Antigo.chd", "real");
    struct Caso {
        const char* lingua;
        const char* ja_instalado;
        const char* sem_console;
        const char* espaco;
    };
    const Caso casos[] = {
        {"en", "This game is already installed on this machine — use “Play”.",
         "TAVIX has no console for “Nintendo 65” yet. Use the download in the browser.", "Not enough disk space"},
        {"es", "Este juego ya está instalado en esta máquina — use “Jugar”.",
         "TAVIX aún no tiene consola para “Nintendo 65”. Use la descarga en el navegador.", "Falta espacio en el disco"},
    };
    auto falha = [](const std::function<void()>& f) -> std::pair<std::string, std::string> {
        try {
            f();
        } catch (const im::ErroInstalacao& e) {
            return {e.what(), para_o_jogador(e)};
        }
        return {};
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        const auto ja = falha([&] { im::instalar(membro("1", "Antigo", "PlayStation 1", srv.url("/a.chd"))); });
        const auto sem = falha([&] { im::instalar(membro("3", "Novo", "Nintendo 65", srv.url("/a.bin"))); });
        im::Estimativa e;
        e.download = 1;
        e.necessario = 3 * 1073741824LL;
        e.livre = 1610612736LL;
        const tavix::Erro espaco(im::detail::frase_de_espaco(e));
        i18n::set_language("pt");
        EXPECT_EQ(ja.first, "Este jogo já está instalado nesta máquina — use “Jogar”.");
        EXPECT_EQ(ja.second, c.ja_instalado);
        EXPECT_EQ(sem.first, "Ainda não há console no TAVIX para “Nintendo 65”. Use o download pelo navegador.");
        EXPECT_EQ(sem.second, c.sem_console);
        EXPECT_STREQ(espaco.what(), im::detail::mensagem_de_espaco(e).c_str());
        const std::string jogador = espaco.na_lingua();
        EXPECT_TRUE(jogador.starts_with(c.espaco)) << jogador;
        EXPECT_NE(jogador.find(std::string(c.lingua) == "en" ? "1.5 GB" : "1,5 GB"), std::string::npos) << jogador;
    }
}

TEST(MensagemDeEspaco, NamesTheDiskOnlyWhenItHasALabel) {
    im::Estimativa e;
    e.download = 1;
    e.necessario = 3 * 1073741824LL;
    e.livre = 1073741824LL;
    EXPECT_EQ(im::detail::mensagem_de_espaco(e),
              "Falta espaço no disco: o jogo precisa de cerca de 3,0 GB livres para baixar e instalar, e há 1,0 GB. "
              "Libere uns 2,0 GB e tente de novo.");
    e.disco = "/media/sd";
    EXPECT_EQ(im::detail::mensagem_de_espaco(e),
              "Falta espaço no disco /media/sd: o jogo precisa de cerca de 3,0 GB livres para baixar e instalar, "
              "e há 1,0 GB. Libere uns 2,0 GB e tente de novo.");
}

TEST(TextoDoDownload, PauseAndSpeed) {
    EXPECT_EQ(im::detail::texto_do_download(1048576, 2097152, 0, false), "Baixando… 1,0 MB de 2,0 MB");
    EXPECT_EQ(im::detail::texto_do_download(1048576, 2097152, 1048576, false),
              "Baixando… 1,0 MB de 2,0 MB  \u2022  1,0 MB/s");
    EXPECT_EQ(im::detail::texto_do_download(1048576, 2097152, 1048576, true), "Pausado — baixando… 1,0 MB de 2,0 MB");
    EXPECT_EQ(im::detail::texto_do_download(1048576, 0, 0, false), "Baixando… 1,0 MB");
}

// The activity rows and the install dialog show it: the words and the sizes the player's way.
TEST(TextoDoDownload, InThePlayersLanguage) {
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    struct Caso {
        const char* lingua;
        const char* andando;
        const char* pausado;
        const char* sem_total;
    };
    const Caso casos[] = {
        {"en", "Downloading… 1.5 MB of 2.5 GB  \u2022  512 KB/s", "Paused — downloading… 1.5 MB of 2.5 GB",
         "Downloading… 1.5 MB"},
        {"es", "Descargando… 1,5 MB de 2,5 GB  \u2022  512 KB/s", "En pausa — descargando… 1,5 MB de 2,5 GB",
         "Descargando… 1,5 MB"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.lingua);
        i18n::set_language(c.lingua);
        EXPECT_EQ(im::detail::texto_do_download(1572864, 2684354560LL, 524288, false), c.andando);
        EXPECT_EQ(im::detail::texto_do_download(1572864, 2684354560LL, 524288, true), c.pausado);
        EXPECT_EQ(im::detail::texto_do_download(1572864, 0, 0, false), c.sem_total);
    }
}

TEST_F(Instalar, StepsReadInThePlayersLanguage) {
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    i18n::set_language("es");
    srv.rota("/d/Jogo.iso", Rota{.tamanho_sintetico = 300000});
    Passos p;
    im::instalar(membro("42", "Jogo", "PlayStation 1", srv.url("/d/Jogo.iso")), std::nullopt, p.cb());
    ASSERT_GE(p.v.size(), 3u);
    EXPECT_EQ(p.v.front().first, "Preparando la descarga…");
    EXPECT_EQ(p.v.back().first, "¡Listo para jugar!");
    EXPECT_TRUE(std::any_of(p.v.begin(), p.v.end(), [](const auto& x) { return x.first.starts_with("Descargando… "); }));

    // Cancelled while downloading: the dialog says so in Spanish.
    srv.rota("/lento.iso", Rota{.tamanho_sintetico = 4000000, .bloco = 16384, .bytes_por_segundo = 400000});
    evento::Evento cancel;
    const auto progress = [&](const std::string& t, double) {
        if (t.starts_with("Descargando… ")) cancel.set();
    };
    try {
        im::instalar(membro("8", "Lento", "PlayStation 1", srv.url("/lento.iso")), std::nullopt, progress, &cancel);
        ADD_FAILURE() << "no cancel";
    } catch (const im::InstalacaoCancelada& e) {
        EXPECT_STREQ(e.what(), "Cancelado. Os arquivos temporários deste jogo foram apagados.");
        EXPECT_EQ(para_o_jogador(e), "Cancelado. Se borraron los archivos temporales de este juego.");
    }
}

TEST_F(Instalar, ThreeCutsFailKeepingThePartialAndTheNextInstallResumes) {
    constexpr std::uint64_t TOTAL = 400000;
    std::atomic<bool> cortar{true};
    srv.rota("/corte.iso", [&](const PedidoRecebido& r) {
        if (r.metodo == "HEAD" || !cortar) return Rota{.tamanho_sintetico = TOTAL};
        return Rota{.tamanho_sintetico = TOTAL, .cortar_apos = 50000};
    });
    const auto j = membro("7", "Corte", "PlayStation 1", srv.url("/corte.iso"));
    Passos p;
    const std::string msg = erro_de([&] { im::instalar(j, std::nullopt, p.cb()); });
    EXPECT_TRUE(msg.starts_with("O download falhou: ")) << msg;
    int retomadas = 0;
    for (const auto& [t, f] : p.v) {
        if (t == "Conexão caiu — retomando…") {
            ++retomadas;
            EXPECT_EQ(f, 0.02);
        }
    }
    EXPECT_EQ(retomadas, 2);
    const fs::path trabalho = im::detail::pasta_de_trabalho("psx", "7");
    std::uintmax_t parcial = 0;
    for (const auto& e : fs::recursive_directory_iterator(trabalho)) {
        if (e.is_regular_file()) parcial += e.file_size();
    }
    EXPECT_GT(parcial, 0u);
    EXPECT_TRUE(im::ler_registro().empty());

    cortar = false;
    srv.limpar_pedidos();
    const fs::path alvo = im::instalar(j);
    EXPECT_EQ(ler_arquivo(alvo), teste::corpo_sintetico(0, TOTAL));
    bool retomou = false;
    for (const auto& pedido : srv.pedidos("/corte.iso")) {
        const auto range = pedido.cabecalho("Range");
        if (pedido.metodo == "GET" && range && *range != "bytes=0-") retomou = true;
    }
    EXPECT_TRUE(retomou) << "the second install asks only for the missing bytes";
}

TEST_F(Instalar, CancelDuringDownloadDeletesTheWorkFolder) {
    srv.rota("/lento.iso", Rota{.tamanho_sintetico = 4000000, .bloco = 16384, .bytes_por_segundo = 400000});
    evento::Evento cancel;
    const auto progress = [&](const std::string& t, double) {
        if (t.starts_with("Baixando… ")) cancel.set();
    };
    try {
        im::instalar(membro("8", "Lento", "PlayStation 1", srv.url("/lento.iso")), std::nullopt, progress, &cancel);
        ADD_FAILURE() << "no cancel";
    } catch (const im::InstalacaoCancelada& e) {
        EXPECT_STREQ(e.what(), "Cancelado. Os arquivos temporários deste jogo foram apagados.");
    }
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "8")));
    EXPECT_TRUE(im::ler_registro().empty());
}

TEST_F(Instalar, ArcadeRomsetIsStoredUnderItsRightName) {
    const teste::PastaTemporaria fonte("tavix-zip");
    escrever_arquivo(fonte.caminho() / "jojoba_japan.29f400.u2", std::string(5000, 'r'));
    teste::rodar_ferramenta({"/usr/bin/zip", "-q", "jojoba.zip", "jojoba_japan.29f400.u2"}, fonte.caminho());
    srv.rota("/arcade/jojoba.zip", Rota{.arquivo = fonte.caminho() / "jojoba.zip"});
    const fs::path alvo = im::instalar(membro("9", "JoJo's Bizarre Adventure", "CPS-1", srv.url("/arcade/jojoba.zip")));
    EXPECT_EQ(alvo, paths::system_dir("cps1") / "jojobaj.zip");
    EXPECT_TRUE(fs::is_regular_file(alvo));
    EXPECT_TRUE(im::instalado("9"));
}

TEST_F(Instalar, SevenZipArchiveIsExtracted) {
    const teste::PastaTemporaria fonte("tavix-7z");
    escrever_arquivo(fonte.caminho() / "Aventura.iso", std::string(70000, 'i'));
    teste::rodar_ferramenta({"/usr/bin/7zz", "a", "-bd", "Aventura.7z", "Aventura.iso"}, fonte.caminho());
    srv.rota("/Aventura.7z", Rota{.arquivo = fonte.caminho() / "Aventura.7z"});
    Passos p;
    const fs::path alvo = im::instalar(membro("10", "Aventura", "PlayStation 2", srv.url("/Aventura.7z")),
                                       std::nullopt, p.cb());
    EXPECT_EQ(ler_arquivo(alvo.extension() == ".iso" ? alvo : alvo / "Aventura.iso"), std::string(70000, 'i'));
    bool importou = false;
    for (const auto& [t, f] : p.v) {
        if (f > 0.62 && f < 1) importou = importou || f <= 0.98;
    }
    EXPECT_TRUE(importou);
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("ps2", "10")));
}

// A members' link to the player's kind of ZIP (Deflate64) is installed by 7-Zip; 7-Zip's
// failures read as the ZIP's: a protected 7z without or with a wrong password, a 7z that
// fills the disk.
TEST_F(Instalar, SevenZipReadsTheZipsTheReaderLacksAndFailsInTheZipsWords) {
    const teste::PastaTemporaria fonte("tavix-7z");
    const fs::path f = fonte.caminho();
    escrever_arquivo(f / "Aventura.iso", std::string(70000, 'i'));
    teste::rodar_ferramenta({"/usr/bin/7zz", "a", "-bd", "-tzip", "-mm=Deflate64", "Deflate.zip", "Aventura.iso"}, f);
    teste::rodar_ferramenta({"/usr/bin/7zz", "a", "-bd", "-psegredo", "Protegido.7z", "Aventura.iso"}, f);
    teste::rodar_ferramenta({"zip", "-q", "-P", "segredo", "Protegido.zip", "Aventura.iso"}, f);
    for (const char* nome : {"Deflate.zip", "Protegido.7z", "Protegido.zip"})
        srv.rota(std::string("/") + nome, Rota{.arquivo = f / nome});

    const fs::path alvo = im::instalar(membro("10", "Aventura", "PlayStation 2", srv.url("/Deflate.zip")));
    EXPECT_EQ(ler_arquivo(alvo.extension() == ".iso" ? alvo : alvo / "Aventura.iso"), std::string(70000, 'i'));

    for (const std::optional<std::string>& senha : {std::optional<std::string>{}, std::optional<std::string>{"errada"}}) {
        SCOPED_TRACE(senha ? "senha errada" : "sem senha");
        for (const char* nome : {"Protegido.zip", "Protegido.7z"}) {
            auto j = membro("11", "Protegido", "PlayStation 2", srv.url(std::string("/") + nome));
            j.links.front().senha = senha;
            const std::string erro = erro_de([&] { im::instalar(j); });
            EXPECT_TRUE(erro.starts_with("A instalação falhou: Senha incorreta ou ausente para o arquivo ")) << erro;
            EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("ps2", "11")));
        }
    }

    // 64 MiB of zeros in a few kilobytes, on a disk of 8 MiB: the zip's room is read before
    // the download, the 7z's when 7-Zip fills the disk; both in the same words.
    escrever_arquivo(f / "Bomba.iso", std::string(64u << 20, '\0'));
    teste::rodar_ferramenta({"/usr/bin/7zz", "a", "-bd", "-mx1", "Bomba.7z", "Bomba.iso"}, f);
    teste::rodar_ferramenta({"zip", "-q", "Bomba.zip", "Bomba.iso"}, f);
    for (const char* nome : {"Bomba.7z", "Bomba.zip"}) srv.rota(std::string("/") + nome, Rota{.arquivo = f / nome});
    teste::DiscoPequeno disco(paths::roms_dir(), 8u << 20);
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    for (const char* nome : {"Bomba.zip", "Bomba.7z"}) {
        SCOPED_TRACE(nome);
        std::string erro;
        try {
            im::instalar(membro("12", "Bomba", "PlayStation 2", srv.url(std::string("/") + nome)));
        } catch (const im::ErroInstalacao& e) {
            erro = e.na_lingua();
        }
        EXPECT_TRUE(erro.starts_with("Falta espaço no disco")) << erro;
        EXPECT_NE(erro.find(" livres para baixar e instalar, e há "), std::string::npos) << erro;
        EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("ps2", "12")));
    }
}

// A members' game that matches a row of the own catalogue is closed by the import: no second
// gamelist entry, but the registry still gets its provisional record. A cancel is honoured
// until the import starts moving into the console folder.
TEST_F(Instalar, CatalogueMatchAndCancelDuringTheImport) {
    const fs::path psx = paths::system_dir("psx");
    srv.rota("/Corrida.chd", Rota{.corpo = "imagem do jogo"});
    const struct {
        const char* cancelar_em;
        bool cancelado;
    } casos[] = {
        {"Guardando na pasta do console…", true},
        {"Registrando na lista…", false},
    };
    for (const auto& c : casos) {
        db::replace_games("psx", {db::EntradaJogo{"Corrida.chd", std::nullopt, 14, false, std::nullopt}});
        fakeroms::create_fake_rom(psx / "Corrida.chd");
        escrever_arquivo(psx / "gamelist.xml",
                         "<?xml version=\"1.0\"?>\n<gameList>\n\t<game>\n\t\t<path>./Corrida.chd</path>\n"
                         "\t\t<name>Corrida (catálogo)</name>\n\t</game>\n</gameList>\n");
        evento::Evento cancel;
        bool visto = false;
        const auto progress = [&](const std::string& m, double f) {
            if (m == c.cancelar_em) {
                visto = true;
                EXPECT_GE(f, 0.62);
                EXPECT_LE(f, 0.98);
                cancel.set();
            }
        };
        const auto j = membro("c", "Corrida", "PlayStation 1", srv.url("/Corrida.chd"));
        if (c.cancelado) {
            EXPECT_THROW(im::instalar(j, std::nullopt, progress, &cancel), im::InstalacaoCancelada);
            EXPECT_TRUE(fakeroms::is_fake(psx / "Corrida.chd"));
            EXPECT_TRUE(im::ler_registro().empty());
        } else {
            EXPECT_EQ(im::instalar(j, std::nullopt, progress, &cancel), psx / "Corrida.chd");
            EXPECT_EQ(ler_arquivo(psx / "Corrida.chd"), "imagem do jogo");
            EXPECT_TRUE(im::provisorio("c"));
            const std::string gl = ler_arquivo(psx / "gamelist.xml");
            EXPECT_EQ(gl.find("<game>"), gl.rfind("<game>")) << gl;
            EXPECT_EQ(gl.find("<name>Corrida</name>"), std::string::npos) << gl;
            // Another members' id of the same game is found through the own catalogue.
            const auto r = im::ja_no_disco(membro("outro", "Corrida", "PlayStation 1", srv.url("/x.chd")));
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)["origem"], "tavix");
            EXPECT_EQ((*r)["path"], (psx / "Corrida.chd").string());
        }
        EXPECT_TRUE(visto) << c.cancelar_em;
        EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "c")));
    }
}

TEST_F(Instalar, MediaFirePageIsResolvedToItsFile) {
    ServidorHttp mf{ServidorHttp::Opcoes{.https = true, .nomes = {"www.mediafire.com", "download1.mediafire.com"}}};
    teste::confiar_na_ca_de_teste();
    mf.atender_nome("www.mediafire.com");
    mf.atender_nome("download1.mediafire.com");
    mf.rota("/file/a1/Mf.iso/file",
            Rota{.cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}},
                 .corpo = "<a aria-label=\"Download\" href=\"" + mf.url("/ab/Mf.iso", "download1.mediafire.com") +
                          "\">baixar</a>"});
    mf.rota("/ab/Mf.iso", Rota{.tamanho_sintetico = 70000});
    const fs::path alvo =
        im::instalar(membro("mf", "Mf", "PlayStation 1", mf.url("/file/a1/Mf.iso/file", "www.mediafire.com")));
    EXPECT_EQ(alvo, paths::system_dir("psx") / "Mf.iso");
    EXPECT_EQ(ler_arquivo(alvo), teste::corpo_sintetico(0, 70000));
}

TEST_F(Instalar, ExtensionThatDecodesToASlashIsNone) {
    srv.rota("/dl/jogo.x%2Fy", Rota{.tamanho_sintetico = 1000});
    const auto j = membro("11", "Barra", "PlayStation 1", srv.url("/dl/jogo.x%2Fy"));
    const fs::path alvo = im::instalar(j, j.links.front());
    EXPECT_EQ(alvo, paths::system_dir("psx") / "Barra.bin");
}

TEST_F(Instalar, TwoInstallsAtOnceBothReachTheRegistry) {
    srv.rota("/a.iso", Rota{.tamanho_sintetico = 200000, .bytes_por_segundo = 1000000});
    srv.rota("/b.iso", Rota{.tamanho_sintetico = 200000, .bytes_por_segundo = 1000000});
    std::vector<std::string> erros(2);
    std::thread a([&] {
        try {
            im::instalar(membro("a", "Alfa", "PlayStation 1", srv.url("/a.iso")));
        } catch (const std::exception& e) {
            erros[0] = e.what();
        }
    });
    std::thread b([&] {
        try {
            im::instalar(membro("b", "Beta", "PlayStation 1", srv.url("/b.iso")));
        } catch (const std::exception& e) {
            erros[1] = e.what();
        }
    });
    a.join();
    b.join();
    EXPECT_EQ(erros, (std::vector<std::string>{"", ""}));
    EXPECT_TRUE(im::instalado("a"));
    EXPECT_TRUE(im::instalado("b"));
}

// Two installs of one game at once: one installs it, the other is refused in words (the
// player's language) before it touches the first one's work folder.
TEST_F(Instalar, TwoInstallsOfOneGameAtOnceOneInstallsTheOtherIsToldItIsBeingInstalled) {
    srv.rota("/mesmo.iso", Rota{.tamanho_sintetico = 400000, .bloco = 16384, .bytes_por_segundo = 200000});
    i18n::set_language("en");
    std::vector<std::pair<std::string, std::string>> erros(2);
    std::vector<std::thread> linhas;
    for (std::size_t i = 0; i < 2; ++i) {
        linhas.emplace_back([&, i] {
            try {
                im::instalar(membro("7", "Mesmo", "PlayStation 1", srv.url("/mesmo.iso")));
            } catch (const im::ErroInstalacao& e) {
                erros[i] = {e.what(), para_o_jogador(e)};
            } catch (const std::exception& e) {
                erros[i] = {e.what(), e.what()};
            }
        });
    }
    for (auto& l : linhas) l.join();
    i18n::set_language("pt");
    std::sort(erros.begin(), erros.end());
    EXPECT_EQ(erros[0], (std::pair<std::string, std::string>{}));
    EXPECT_EQ(erros[1], (std::pair<std::string, std::string>{
                            "Este jogo já está sendo instalado. Espere essa instalação terminar.",
                            "This game is already being installed. Wait for that install to finish."}));
    const auto rec = im::instalado("7");
    ASSERT_TRUE(rec);
    EXPECT_EQ(ler_arquivo(im::lancavel(*rec)), teste::corpo_sintetico(0, 400000));
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "7")));

    // Another process owns the work folder of a game (its owner file's lock is held apart
    // from this process's own holds): the install is refused the same way and leaves the
    // other one's download alone.
    const fs::path outra = im::detail::pasta_de_trabalho("psx", "11");
    escrever_arquivo(outra / "Outro.iso.part", "metade");
    trava::Trava dono(outra / importar::ARQUIVO_DONO);
    ASSERT_TRUE(dono.tentar());
    EXPECT_EQ(erro_de([&] { im::instalar(membro("11", "Outro", "PlayStation 1", srv.url("/mesmo.iso"))); }),
              "Este jogo já está sendo instalado. Espere essa instalação terminar.");
    EXPECT_EQ(ler_arquivo(outra / "Outro.iso.part"), "metade");
    EXPECT_FALSE(im::instalado("11"));
}

// A download that never ends is stopped and deleted, and the player is told why: with no
// length and no label, before it fills a small disk; with a label and no length, past the
// label's size with its margin.
TEST_F(Instalar, ADownloadWithoutAnEndStopsDeletesItsPartialAndSaysWhy) {
    const fs::path temp = paths::temp_dir("psx");
    {
        teste::DiscoPequeno disco(temp, 24u << 20);
        if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
        srv.rota("/sem_fim.iso", Rota{.tamanho_sintetico = std::uint64_t{1} << 30,
                                      .range = teste::ModoRange::Ignorar,
                                      .sem_content_length = true});
        const std::string erro =
            erro_de([&] { im::instalar(membro("9", "Sem Fim", "PlayStation 1", srv.url("/sem_fim.iso"))); });
        EXPECT_EQ(erro,
                  "O servidor não informou o tamanho do arquivo e o download ia encher o disco. O download foi "
                  "interrompido e apagado; libere espaço ou tente outro servidor.");
        EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "9")));
        struct statvfs v {};
        ASSERT_EQ(::statvfs(temp.c_str(), &v), 0);
        EXPECT_GT(static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize, 20u << 20);
    }
    srv.rota("/rotulo.iso", Rota{.tamanho_sintetico = std::uint64_t{1} << 30,
                                 .range = teste::ModoRange::Ignorar,
                                 .sem_content_length = true});
    auto j = membro("10", "Rotulado", "PlayStation 1", srv.url("/rotulo.iso"));
    j.tamanho = "2 MB";
    EXPECT_EQ(erro_de([&] { im::instalar(j); }),
              "O servidor mandou mais do que anunciou (2,0 MB). O download foi interrompido e apagado; tente outro "
              "servidor.");
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "10")));
    EXPECT_TRUE(im::ler_registro().empty());
}

TEST_F(Instalar, FailureAndCancelLogLines) {
    const auto j = membro("1", "Jogo", "PlayStation 1", "https://User:Segredo@CDN.Exemplo.com:8443/a.iso");
    im::registrar_falha(j, std::nullopt, im::ErroInstalacao("O download falhou: x"));
    im::registrar_falha(j, Link{"http://Outro.org/b.iso", std::nullopt, std::nullopt}, std::runtime_error("y"));
    im::registrar_falha(j, std::nullopt, im::InstalacaoCancelada());
    JogoMembro sem_link = j;
    sem_link.links.clear();
    im::registrar_falha(sem_link, std::nullopt, im::ErroInstalacao("z"));
    im::registrar_cancelamento(j, "usuário", 0.425);
    im::registrar_cancelamento(std::nullopt, "fila", 0.5);

    std::vector<std::string> linhas;
    std::istringstream in(ler_arquivo(paths::LOG_FILE));
    for (std::string l; std::getline(in, l);) {
        if (l.find("] CATALOGO ") != std::string::npos) linhas.push_back(l.substr(l.find("] ") + 2));
    }
    EXPECT_EQ(linhas, (std::vector<std::string>{
                          "CATALOGO falhou PlayStation 1/Jogo (cdn.exemplo.com:8443): ErroInstalacao: O download falhou: x",
                          "CATALOGO falhou PlayStation 1/Jogo (outro.org): runtime_error: y",
                          "CATALOGO falhou PlayStation 1/Jogo (?): ErroInstalacao: z",
                          "CATALOGO cancelado PlayStation 1/Jogo em 42% — origem: usuário",
                          "CATALOGO cancelado ?/? em 50% — origem: fila",
                      }));
}

}  // namespace
}  // namespace tavix
