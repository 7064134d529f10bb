#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/core.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/telemetria.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tavix_core/texto.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/parada.hpp"
#include "tests/support/pasta_so_leitura.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace dp = download_paralelo;
namespace dl = downloader;
using dp::detail::Segmento;
using namespace std::chrono_literals;

constexpr std::int64_t MIB = 1024 * 1024;
constexpr std::int64_t LIMIAR = dp::MINIMO_PARALELO;

// True when the file holds exactly the first `n` bytes of the server's synthetic body.
::testing::AssertionResult igual_ao_sintetico(const fs::path& p, std::int64_t n) {
    std::error_code ec;
    const auto tam = fs::file_size(p, ec);
    if (ec) return ::testing::AssertionFailure() << p << " não existe";
    if (static_cast<std::int64_t>(tam) != n) {
        return ::testing::AssertionFailure() << p << " tem " << tam << " bytes, esperava " << n;
    }
    std::ifstream f(p, std::ios::binary);
    std::string bloco(4 * MIB, '\0');
    for (std::int64_t pos = 0; pos < n;) {
        const auto k = static_cast<std::size_t>(std::min<std::int64_t>(4 * MIB, n - pos));
        f.read(bloco.data(), static_cast<std::streamsize>(k));
        if (bloco.compare(0, k, teste::corpo_sintetico(static_cast<std::uint64_t>(pos), k)) != 0) {
            return ::testing::AssertionFailure() << "conteúdo errado no bloco em " << pos;
        }
        pos += static_cast<std::int64_t>(k);
    }
    return ::testing::AssertionSuccess();
}

// (first, last) of "bytes=a-b" or (first, -1) of "bytes=a-"; none without Range.
std::optional<std::pair<std::int64_t, std::int64_t>> faixa(const teste::PedidoRecebido& p) {
    const auto v = p.cabecalho("Range");
    if (!v) return std::nullopt;
    std::smatch m;
    static const std::regex re(R"(bytes=(\d+)-(\d*))");
    if (!std::regex_match(*v, m, re)) return std::make_pair(std::int64_t{-2}, std::int64_t{-2});
    return std::make_pair(std::stoll(m[1].str()), m[2].str().empty() ? -1 : std::stoll(m[2].str()));
}

bool e_sonda(const teste::PedidoRecebido& p) { return p.cabecalho("Range") == "bytes=0-0"; }

// Ranges asked by the segment workers (every request but the probe), sorted.
std::vector<std::pair<std::int64_t, std::int64_t>> faixas_dos_segmentos(
    const std::vector<teste::PedidoRecebido>& ps) {
    std::vector<std::pair<std::int64_t, std::int64_t>> r;
    for (const auto& p : ps) {
        if (!e_sonda(p)) r.push_back(faixa(p).value_or(std::make_pair(std::int64_t{-3}, std::int64_t{-3})));
    }
    std::sort(r.begin(), r.end());
    return r;
}

void gravar_estado(const fs::path& arquivo, std::int64_t total, const std::vector<Segmento>& segs) {
    nlohmann::ordered_json j{{"total", total}, {"url", "http://antigo/x"}, {"segmentos", nlohmann::json::array()}};
    for (const auto& s : segs) j["segmentos"].push_back({s.inicio, s.fim, s.feito});
    teste::escrever_arquivo(arquivo, j.dump());
}

// A partial file of `total` bytes holding the synthetic body where the segments say they
// are done, and zeros elsewhere.
void gravar_parcial(const fs::path& p, std::int64_t total, const std::vector<Segmento>& segs) {
    { std::ofstream(p, std::ios::binary | std::ios::trunc); }
    fs::resize_file(p, static_cast<std::uintmax_t>(total));
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& s : segs) {
        f.seekp(s.inicio);
        const std::string b = teste::corpo_sintetico(static_cast<std::uint64_t>(s.inicio),
                                                     static_cast<std::size_t>(s.feito));
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
}

class DownloadParalelo : public teste::InstalacaoTemporaria {
protected:
    teste::ServidorHttp srv;
    fs::path pasta;
    fs::path dest;
    fs::path parcial;
    fs::path estado;

    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        pasta = raiz() / "roms" / "ps2" / "TEMP";
        dest = pasta / "Jogo (BR).zip";
        parcial = dl::caminho_parcial(dest);
        estado = dp::detail::caminho_estado(dest);
        // Back-off sleeps of 2, 4 and 8 "seconds" last milliseconds here.
        dp::detail::definir_segundo(1ms);
    }

    void servir(const std::string& rota, std::int64_t n, std::uint64_t bps = 0) {
        srv.rota(rota, teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(n), .bytes_por_segundo = bps});
    }
};

// --- Planning and the state file ----------------------------------------------------------

TEST(SegmentosNovos, PassoArredondadoParaCima) {
    const std::int64_t q = 16 * MIB;
    EXPECT_EQ(dp::detail::novos_segmentos(64 * MIB, 4),
              (std::vector<Segmento>{{0, q - 1, 0}, {q, 2 * q - 1, 0}, {2 * q, 3 * q - 1, 0}, {3 * q, 4 * q - 1, 0}}));
    EXPECT_EQ(dp::detail::novos_segmentos(10, 4),
              (std::vector<Segmento>{{0, 2, 0}, {3, 5, 0}, {6, 8, 0}, {9, 9, 0}}));
    EXPECT_EQ(dp::detail::novos_segmentos(9, 4), (std::vector<Segmento>{{0, 2, 0}, {3, 5, 0}, {6, 8, 0}}));
}

TEST(ArquivoDeEstado, SoValeComTotalIgualESegmentosQueCobremOArquivo) {
    teste::PastaTemporaria tmp;
    const fs::path arq = tmp.caminho() / "x.zip.part.json";
    const std::string bom = R"("segmentos":[[0,4,5],[5,9,2]])";
    struct Caso {
        const char* nome;
        std::string json;
        bool valido;
    };
    const std::vector<Caso> casos = {
        {"válido", R"({"total":10,"url":"u",)" + bom + "}", true},
        {"sem url também vale", R"({"total":10,)" + bom + "}", true},
        {"outro total", R"({"total":11,"url":"u",)" + bom + "}", false},
        {"sem segmentos", R"({"total":10,"url":"u","segmentos":[]})", false},
        {"buraco entre segmentos", R"({"total":10,"segmentos":[[0,3,0],[5,9,0]]})", false},
        {"sobreposição", R"({"total":10,"segmentos":[[0,5,0],[5,9,0]]})", false},
        {"não cobre o fim", R"({"total":10,"segmentos":[[0,4,0],[5,8,0]]})", false},
        {"feito maior que o segmento", R"({"total":10,"segmentos":[[0,4,6],[5,9,0]]})", false},
        {"feito negativo", R"({"total":10,"segmentos":[[0,4,-1],[5,9,0]]})", false},
        {"número não inteiro", R"({"total":10,"segmentos":[[0,4,1.5],[5,9,0]]})", false},
        {"segmento com dois números", R"({"total":10,"segmentos":[[0,9]]})", false},
        {"não é JSON", "{total", false},
        {"lista no topo", "[1,2]", false},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        teste::escrever_arquivo(arq, c.json);
        const auto r = dp::detail::ler_estado(arq, 10);
        EXPECT_EQ(r.has_value(), c.valido);
        if (c.valido && r) {
            EXPECT_EQ(*r, (std::vector<Segmento>{{0, 4, 5}, {5, 9, 2}}));
        }
    }
    EXPECT_FALSE(dp::detail::ler_estado(tmp.caminho() / "falta.json", 10));
}

TEST(ArquivoDeEstado, GravaEmOrdemPeloTmpERespeitaOIntervalo) {
    teste::PastaTemporaria tmp;
    const fs::path dest = tmp.caminho() / "a.iso";
    const fs::path arq = dp::detail::caminho_estado(dest);
    EXPECT_EQ(arq.filename(), "a.iso.part.json");
    EXPECT_EQ(dp::detail::caminho_temporario(arq).filename(), "a.iso.part.tmp");

    teste::escrever_arquivo(dl::caminho_parcial(dest), std::string(10, '\0'));
    dp::detail::Estado e(arq, dl::caminho_parcial(dest), dp::detail::novos_segmentos(10, 2), 10, "http://h/ç");
    e.gravar(true);
    EXPECT_EQ(teste::ler_arquivo(arq), R"({"total":10,"url":"http://h/ç","segmentos":[[0,4,0],[5,9,0]]})");
    EXPECT_FALSE(fs::exists(dp::detail::caminho_temporario(arq)));

    e.adicionar(0, 5);
    e.adicionar(1, 2);
    EXPECT_EQ(e.feito(), 7);
    EXPECT_TRUE(e.inacabado(1));
    EXPECT_FALSE(e.inacabado(0));
    EXPECT_EQ(e.proximo(1), 7);
    e.gravar(false);  // within 1.5 s of the last write: skipped
    EXPECT_NE(teste::ler_arquivo(arq).find("[0,4,0]"), std::string::npos);
    e.gravar(true);
    EXPECT_NE(teste::ler_arquivo(arq).find("[[0,4,5],[5,9,2]]"), std::string::npos);
    e.adicionar(1, 3);
    EXPECT_TRUE(e.completo());
}

// --- Downloads over the loopback server ---------------------------------------------------

TEST_F(DownloadParalelo, LimiarDe64MiB) {
    // One byte short of 64 MiB: single stream (the probe, then one plain GET).
    servir("/menor", LIMIAR - 1);
    EXPECT_EQ(dp::download(srv.url("/menor"), dest), dest);
    EXPECT_TRUE(igual_ao_sintetico(dest, LIMIAR - 1));
    auto ps = srv.pedidos("/menor");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_TRUE(e_sonda(ps[0]));
    EXPECT_FALSE(ps[1].cabecalho("Range"));
    fs::remove(dest);

    // Exactly 64 MiB: four segments of 16 MiB, each on its own connection.
    servir("/exato", LIMIAR);
    std::vector<std::tuple<std::int64_t, std::int64_t, double>> progresso;
    std::mutex m;
    const dl::ProgressCb cb = [&](std::int64_t d, std::int64_t t, double v) {
        std::lock_guard<std::mutex> g(m);
        progresso.emplace_back(d, t, v);
    };
    EXPECT_EQ(dp::download(srv.url("/exato"), dest, nullptr, nullptr, cb), dest);
    EXPECT_TRUE(igual_ao_sintetico(dest, LIMIAR));
    EXPECT_FALSE(fs::exists(parcial));
    EXPECT_FALSE(fs::exists(estado));
    ps = srv.pedidos("/exato");
    ASSERT_EQ(ps.size(), 5u);
    EXPECT_TRUE(e_sonda(ps[0]));
    const std::int64_t q = 16 * MIB;
    EXPECT_EQ(faixas_dos_segmentos(ps), (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                            {0, q - 1}, {q, 2 * q - 1}, {2 * q, 3 * q - 1}, {3 * q, 4 * q - 1}}));
    std::set<int> conexoes;
    for (const auto& p : ps) {
        if (!e_sonda(p)) conexoes.insert(p.conexao);
        EXPECT_EQ(p.cabecalho("User-Agent").value_or(""), dl::USER_AGENT);
    }
    EXPECT_EQ(conexoes.size(), 4u);
    ASSERT_FALSE(progresso.empty());
    EXPECT_EQ(progresso.back(), std::make_tuple(LIMIAR, LIMIAR, 0.0));
}

TEST_F(DownloadParalelo, SondaComRangeIgnoradoVaiInteiroEApagaParcialSegmentado) {
    // Left by an earlier segmented call: a pre-sized partial file and its state.
    const auto segs = dp::detail::novos_segmentos(LIMIAR, 4);
    std::vector<Segmento> meio = segs;
    for (auto& s : meio) s.feito = MIB;
    fs::create_directories(pasta);
    gravar_parcial(parcial, LIMIAR, meio);
    gravar_estado(estado, LIMIAR, meio);

    srv.rota("/f", teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(LIMIAR),
                               .range = teste::ModoRange::Ignorar});
    EXPECT_EQ(dp::download(srv.url("/f"), dest), dest);
    EXPECT_TRUE(igual_ao_sintetico(dest, LIMIAR));
    EXPECT_FALSE(fs::exists(estado));
    const auto ps = srv.pedidos("/f");
    ASSERT_EQ(ps.size(), 2u);
    // The single-stream download started from zero instead of resuming the pre-sized file.
    EXPECT_FALSE(ps[1].cabecalho("Range"));
}

TEST_F(DownloadParalelo, SondaSemTamanhoTotalVaiInteiroSemTamanhoEsperado) {
    // "bytes 0-0/*": the server does not tell the size.
    const std::int64_t total = LIMIAR + 10;
    srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 if (e_sonda(p)) {
                     return teste::Rota{.status = 206, .cabecalhos = {{"Content-Range", "bytes 0-0/*"}}, .corpo = "x"};
                 }
                 return teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
             }));
    EXPECT_EQ(dp::download(srv.url("/f"), dest), dest);
    EXPECT_TRUE(igual_ao_sintetico(dest, total));
    EXPECT_EQ(srv.contar("/f"), 2u);
}

TEST_F(DownloadParalelo, SondaRecusadaOuHtmlFalhaSemTocarNoDisco) {
    struct Caso {
        const char* nome;
        teste::Rota rota;
        std::string mensagem;
        std::string en, es;  // what the player reads in English and in Spanish
    };
    const std::vector<Caso> casos = {
        {"404", teste::Rota{.status = 404}, "o servidor respondeu 404", "the server answered 404", "el servidor respondió 404"},
        {"410", teste::Rota{.status = 410}, "o servidor respondeu 410", "the server answered 410", "el servidor respondió 410"},
        {"html", teste::Rota{.cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}}, .corpo = "<html>"},
         "servidor retornou HTML em vez do arquivo", "the server sent a web page instead of the file",
         "el servidor devolvió una página web en vez del archivo"},
    };
    for (const auto& c : casos) {
        for (const auto& [lingua, jogador] : {std::pair{"pt", c.mensagem}, std::pair{"en", c.en}, std::pair{"es", c.es}}) {
            SCOPED_TRACE(std::string(c.nome) + " " + lingua);
            srv.rota("/r", c.rota);
            i18n::set_language(lingua);
            try {
                dp::download(srv.url("/r"), dest);
                ADD_FAILURE() << "esperava DownloadError";
            } catch (const dl::DownloadInterrupted&) {
                ADD_FAILURE() << "não é uma interrupção";
            } catch (const dl::DownloadError& e) {
                EXPECT_EQ(e.what(), c.mensagem);
                EXPECT_EQ(para_o_jogador(e), jogador);
            }
            i18n::set_language("pt");
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_FALSE(fs::exists(parcial));
            EXPECT_FALSE(fs::exists(estado));
        }
    }
}

// What an existing state file and partial file lead to: which ranges are asked.
// A partial file that cannot be made, or a disk that fills during the segments: the player
// reads it in their language, the file's name as it is; what() stays as the system's error reads.
TEST_F(DownloadParalelo, FalhasDoArquivoNaLinguaDoJogador) {
    struct Volta {
        ~Volta() { i18n::set_language("pt"); }
    } volta;
    servir("/f", LIMIAR);
    const std::set<std::string> causas_en = {"read-only", "no permission", "not a folder"};
    const std::set<std::string> causas_es = {"solo lectura", "sin permiso", "no es una carpeta"};
    {
        teste::PastaSoLeitura so_leitura(pasta);
        if (!so_leitura.indisponivel().empty()) GTEST_SKIP() << so_leitura.indisponivel();
        for (const auto& [lingua, inicio, causas] :
             {std::tuple{"en", "could not create ", &causas_en}, std::tuple{"es", "no se pudo crear ", &causas_es}}) {
            SCOPED_TRACE(lingua);
            i18n::set_language(lingua);
            try {
                dp::download(srv.url("/f"), dest);
                ADD_FAILURE() << "esperava a falha";
            } catch (const Erro& e) {
                const std::string pt = std::string("falha ao criar ") + parcial.string() + ": ";
                EXPECT_EQ(std::string(e.what()).rfind(pt, 0), 0u) << e.what();
                const std::string tela = para_o_jogador(e);
                const std::string prefixo = inicio + parcial.string() + ": ";
                ASSERT_EQ(tela.rfind(prefixo, 0), 0u) << tela;
                EXPECT_TRUE(causas->count(tela.substr(prefixo.size()))) << tela;
            }
        }
    }
    i18n::set_language("en");
    teste::DiscoPequeno pequeno(pasta, 8 * MIB);
    if (!pequeno.indisponivel().empty()) GTEST_SKIP() << pequeno.indisponivel();
    try {
        dp::download(srv.url("/f"), dest);
        ADD_FAILURE() << "esperava a falha";
    } catch (const Erro& e) {
        // A segment's write, inside the "(at X/Y bytes)" sentence, or the state file's.
        const std::string pt = e.what();
        const std::string tela = para_o_jogador(e);
        EXPECT_NE(pt.find("falha ao gravar "), std::string::npos) << pt;
        EXPECT_NE(tela.find("could not write "), std::string::npos) << tela;
        EXPECT_NE(tela.find(": disk full"), std::string::npos) << tela;
        EXPECT_EQ(tela.find("falha"), std::string::npos) << tela;
    }
}

TEST_F(DownloadParalelo, EstadoSoContinuaAoLadoDeParcialDoTamanhoCerto) {
    const std::int64_t total = LIMIAR + 4096;
    servir("/novo", total);
    const auto segs = dp::detail::novos_segmentos(total, 4);
    std::vector<Segmento> meio = segs;
    for (std::size_t i = 0; i < meio.size(); ++i) meio[i].feito = static_cast<std::int64_t>(i + 1) * MIB;

    std::vector<std::pair<std::int64_t, std::int64_t>> do_zero;
    for (const auto& s : segs) do_zero.emplace_back(s.inicio, s.fim);
    std::vector<std::pair<std::int64_t, std::int64_t>> continuando;
    for (const auto& s : meio) continuando.emplace_back(s.inicio + s.feito, s.fim);

    struct Caso {
        const char* nome;
        std::function<void()> preparar;
        std::vector<std::pair<std::int64_t, std::int64_t>> faixas;
    };
    const std::vector<Caso> casos = {
        {"estado válido continua cada segmento",
         [&] {
             gravar_parcial(parcial, total, meio);
             gravar_estado(estado, total, meio);
         },
         continuando},
        {"estado de outro total recomeça e redimensiona",
         [&] {
             gravar_parcial(parcial, total + 5 * MIB, {});
             gravar_estado(estado, total + 5 * MIB, dp::detail::novos_segmentos(total + 5 * MIB, 4));
         },
         do_zero},
        {"estado sem arquivo parcial recomeça",
         [&] { gravar_estado(estado, total, meio); },
         do_zero},
        {"estado com parcial curto recomeça",
         [&] {
             gravar_parcial(parcial, total - 1, {});
             gravar_estado(estado, total, meio);
         },
         do_zero},
        {"parcial sem estado é apagado",
         [&] { teste::escrever_arquivo(parcial, std::string(1000, 'X')); },
         do_zero},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        fs::remove_all(pasta);
        fs::create_directories(pasta);
        c.preparar();
        srv.limpar_pedidos();
        ASSERT_NO_THROW(dp::download(srv.url("/novo"), dest));
        EXPECT_TRUE(igual_ao_sintetico(dest, total));
        EXPECT_EQ(faixas_dos_segmentos(srv.pedidos("/novo")), c.faixas);
        EXPECT_FALSE(fs::exists(estado));
        EXPECT_FALSE(fs::exists(parcial));
    }
}

// The probe is honoured, the segment requests are not: any status but 206 ends the whole
// download at once, without retries, and is never reported as resumable.
TEST_F(DownloadParalelo, SegmentoSemO206FalhaNaHoraSemRepetir) {
    const std::int64_t total = LIMIAR;
    for (const int status : {200, 403, 410, 500}) {
        SCOPED_TRACE(status);
        srv.limpar_pedidos();
        fs::remove(parcial);
        fs::remove(estado);
        srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                     if (e_sonda(p)) return teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                     if (status == 200) {
                         return teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total),
                                            .range = teste::ModoRange::Ignorar};
                     }
                     return teste::Rota{.status = status, .corpo = "não"};
                 }));
        try {
            dp::download(srv.url("/f"), dest);
            ADD_FAILURE() << "esperava DownloadError";
        } catch (const dl::DownloadInterrupted& e) {
            ADD_FAILURE() << "não devia ser interrupção: " << e.what();
        } catch (const dl::DownloadError& e) {
            EXPECT_EQ(std::string(e.what()), "o servidor ignorou o Range (" + std::to_string(status) + ")");
            EXPECT_EQ(e.status(), status);
        }
        // No retries: the probe and at most one request per segment.
        EXPECT_LE(srv.contar("/f"), 5u);
        EXPECT_TRUE(fs::exists(parcial));
        EXPECT_TRUE(fs::exists(estado));
    }
}

// A 206 that does not start at the segment's next byte would land its bytes in the wrong
// place of the file: the download ends at once.
TEST_F(DownloadParalelo, SegmentoComOutraFaixaFalhaNaHora) {
    const std::int64_t total = LIMIAR;
    srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 if (e_sonda(p)) return teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                 // Always the file's first bytes, whatever was asked.
                 const std::int64_t fim = faixa(p)->second;
                 return teste::Rota{.status = 206,
                                    .cabecalhos = {{"Content-Range", "bytes 0-" + std::to_string(fim) + "/" +
                                                                         std::to_string(total)}},
                                    .tamanho_sintetico = static_cast<std::uint64_t>(fim + 1)};
             }));
    try {
        dp::download(srv.url("/f"), dest);
        FAIL() << "esperava DownloadError";
    } catch (const dl::DownloadInterrupted& e) {
        FAIL() << "não devia ser interrupção: " << e.what();
    } catch (const dl::DownloadError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("o servidor enviou outra faixa do arquivo (pedida a partir do byte ", 0),
                  0u)
            << e.what();
    }
    EXPECT_LE(srv.contar("/f"), 5u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadParalelo, ConexaoFechadaSemBytesDesisteNaQuartaTentativa) {
    const std::int64_t total = LIMIAR;
    srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 teste::Rota r{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                 if (!e_sonda(p)) r.cortar_apos = 0;
                 return r;
             }));
    // In English: what() stays Portuguese, the player reads it in their language.
    i18n::set_language("en");
    try {
        dp::download(srv.url("/f"), dest);
        i18n::set_language("pt");
        FAIL() << "esperava DownloadInterrupted";
    } catch (const dl::DownloadInterrupted& e) {
        i18n::set_language("pt");
        EXPECT_EQ(std::string(e.what()),
                  "o servidor fechou a conexão antes do fim do segmento (em 0/" + std::to_string(total) + " bytes)");
        EXPECT_EQ(para_o_jogador(e), "the server closed the connection before the end of the segment (at 0/" +
                                         std::to_string(total) + " bytes)");
        EXPECT_EQ(e.done, 0);
        EXPECT_EQ(e.total, total);
        EXPECT_EQ(e.part, parcial);
    }
    // The first worker to give up stops the others; none makes more than four attempts.
    const auto faixas = faixas_dos_segmentos(srv.pedidos("/f"));
    std::map<std::int64_t, int> por_segmento;
    for (const auto& f : faixas) ++por_segmento[f.first];
    ASSERT_FALSE(por_segmento.empty());
    int quatro = 0;
    for (const auto& [ini, n] : por_segmento) {
        EXPECT_LE(n, dp::TENTATIVAS) << ini;
        quatro += n == dp::TENTATIVAS;
    }
    EXPECT_GE(quatro, 1);
    EXPECT_TRUE(fs::exists(parcial));
    EXPECT_TRUE(fs::exists(estado));
}

TEST_F(DownloadParalelo, ConexaoQueCaiDepoisDeAlgunsBytesEContinuada) {
    const std::int64_t total = LIMIAR;
    // Every segment answer stops after 3 MiB: each 16 MiB segment needs six attempts.
    srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 teste::Rota r{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                 if (!e_sonda(p)) r.cortar_apos = 3 * MIB;
                 return r;
             }));
    ASSERT_NO_THROW(dp::download(srv.url("/f"), dest));
    EXPECT_TRUE(igual_ao_sintetico(dest, total));
    EXPECT_EQ(faixas_dos_segmentos(srv.pedidos("/f")).size(), 24u);
}

TEST_F(DownloadParalelo, PausaSeguraOsBytesECancelarApagaOsArquivos) {
    // Slow enough (about 8 s for the whole file) that the download cannot end between the
    // resume and the cancel, even on a loaded machine.
    servir("/f", LIMIAR, 2 * MIB);
    dl::Evento cancel;
    dl::Evento pause;
    std::atomic<std::int64_t> feito{0};
    std::atomic<double> velocidade{-1};
    std::atomic<int> chamadas{0};
    const dl::ProgressCb cb = [&](std::int64_t d, std::int64_t, double v) {
        feito = d;
        velocidade = v;
        ++chamadas;
    };
    std::exception_ptr erro;
    std::thread t([&] {
        try {
            dp::download(srv.url("/f"), dest, &cancel, &pause, cb);
        } catch (...) {
            erro = std::current_exception();
        }
    });
    const auto esperar = [](auto cond) {
        for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(10ms);
        return cond();
    };
    ASSERT_TRUE(esperar([&] { return feito > 0; }));
    // Time is measured in the supervisor's own progress reports (one every 0.25 s), which
    // go on while paused: a loaded machine slows both sides alike.
    const auto relatos = [&](int n) {
        const int alvo = chamadas + n;
        return esperar([&] { return chamadas >= alvo; });
    };
    pause.set();
    ASSERT_TRUE(relatos(2));  // blocks already in flight land
    const std::int64_t pausado = feito;
    ASSERT_TRUE(relatos(3));
    EXPECT_EQ(feito, pausado);
    EXPECT_EQ(velocidade, 0.0);
    EXPECT_TRUE(fs::exists(estado));

    pause.clear();
    ASSERT_TRUE(esperar([&] { return feito > pausado; }));
    cancel.set();
    t.join();
    ASSERT_TRUE(erro);
    EXPECT_THROW(std::rethrow_exception(erro), dl::DownloadCancelled);
    EXPECT_FALSE(fs::exists(parcial));
    EXPECT_FALSE(fs::exists(estado));
    EXPECT_FALSE(fs::exists(dest));
}

// A game's job downloading over several connections beside "Limpar cache": the map of the
// parts that arrived stays with the partial file (the job's own files), so a download that
// stops before its next write continues where it stood, not from byte 0.
TEST_F(DownloadParalelo, LimparCacheGuardaOMapaDeUmDownloadVivo) {
    servir("/f", LIMIAR, 2 * MIB);
    jobs::begin("ps2", "Jogo (BR).zip");
    jobs::set_state("ps2", "Jogo (BR).zip", db::STATE_DOWNLOADING, {{"temp_path", dest.string()}});
    dl::Evento cancel;
    dl::Evento pause;
    pause.set();
    std::exception_ptr erro;
    std::thread t([&] {
        try {
            dp::download(srv.url("/f"), dest, &cancel, &pause);
        } catch (...) {
            erro = std::current_exception();
        }
    });
    for (int i = 0; i < 1000 && !fs::exists(estado); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(estado));
    jobs::limpar_temp();
    EXPECT_TRUE(fs::exists(parcial));
    EXPECT_TRUE(fs::exists(estado));
    EXPECT_TRUE(dp::detail::ler_estado(estado, LIMIAR).has_value());
    cancel.set();
    t.join();
    EXPECT_TRUE(jobs::cancel("ps2", "Jogo (BR).zip"));
    // The job's events started this process's telemetry sender: it ends before the test.
    telemetria::desligar();
    telemetria::detail::aguardar_fim(std::chrono::seconds(5));
}

// The download the test below kills, in a process of its own on the parent's install tree
// (DISABLED_ keeps it out of the normal run).
TEST(DISABLED_DownloadNoFilho, Baixa) {
    const char* raiz = std::getenv("TAVIX_DOWNLOAD_RAIZ");
    const char* url = std::getenv("TAVIX_DOWNLOAD_URL");
    const char* destino = std::getenv("TAVIX_DOWNLOAD_DESTINO");
    if (!raiz || !url || !destino) GTEST_SKIP();
    ::setenv("TAVIX_RAIZ", raiz, 1);
    core::inicializar();
    dp::detail::definir_segundo(1ms);
    try {
        dp::download(url, destino);
    } catch (...) {
    }
    ::_exit(0);
}

TEST_F(DownloadParalelo, EstadoSobreviveAoKillDoProcessoEODownloadContinua) {
    const std::int64_t total = LIMIAR + 12345;
    servir("/lento", total, 6 * MIB);
    const std::string url = srv.url("/lento");

    // A new process, not a fork of this one: the server's thread may hold a lock of the
    // allocator as the fork is made, and a forked child would wait on it for ever.
    plataforma::linux::OpcoesProcesso op;
    op.argv = teste::parada::argv_do_caso("DISABLED_DownloadNoFilho.Baixa");
    op.ambiente = paths::clean_env();
    (*op.ambiente)["TAVIX_DOWNLOAD_RAIZ"] = raiz().string();
    (*op.ambiente)["TAVIX_DOWNLOAD_URL"] = url;
    (*op.ambiente)["TAVIX_DOWNLOAD_DESTINO"] = dest.string();
    plataforma::linux::Processo filho(op);
    // Killed once the child has saved some progress of its segments.
    std::int64_t salvo = 0;
    for (int i = 0; i < 1000 && salvo == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        if (const auto segs = dp::detail::ler_estado(estado, total)) {
            for (const auto& s : *segs) salvo += s.feito;
        }
    }
    const auto fim = filho.matar();
    ASSERT_EQ(fim.sinal, SIGKILL);
    ASSERT_GT(salvo, 0) << "o filho não gravou progresso";

    const auto segs = dp::detail::ler_estado(estado, total);
    ASSERT_TRUE(segs);
    ASSERT_EQ(fs::file_size(parcial), static_cast<std::uintmax_t>(total));
    std::vector<std::pair<std::int64_t, std::int64_t>> esperadas;
    for (const auto& s : *segs) {
        if (s.inicio + s.feito <= s.fim) esperadas.emplace_back(s.inicio + s.feito, s.fim);
    }

    // A fresh link of the same file, at full speed.
    servir("/rapido", total);
    srv.limpar_pedidos();
    ASSERT_NO_THROW(dp::download(srv.url("/rapido"), dest));
    EXPECT_TRUE(igual_ao_sintetico(dest, total));
    EXPECT_EQ(faixas_dos_segmentos(srv.pedidos("/rapido")), esperadas);
    EXPECT_FALSE(fs::exists(estado));
}

// The MD5 computed while the segments land: the digest of the very file, from its hash
// worker, without reading the file again.
TEST_F(DownloadParalelo, Md5DuranteOsSegmentos) {
    // The stretch final in order: up to the first byte not yet received.
    {
        dp::detail::Estado e(estado, parcial, {{0, 9, 10}, {10, 19, 3}, {20, 29, 10}}, 30, "u");
        EXPECT_EQ(e.prefixo(), 13);
        e.adicionar(1, 7);
        EXPECT_EQ(e.prefixo(), 30);
    }
    const std::int64_t total = LIMIAR + 12345;
    teste::escrever_arquivo(pasta / "referencia", teste::corpo_sintetico(0, static_cast<std::size_t>(total)));
    const std::string esperado = dl::compute_md5(pasta / "referencia");
    fs::remove(pasta / "referencia");
    const auto conferir = [&](dl::Md5Continuo& m, const char* caso) {
        EXPECT_TRUE(igual_ao_sintetico(dest, total)) << caso;
        EXPECT_EQ(m.md5(dest), esperado) << caso;
        EXPECT_TRUE(m.acompanhou()) << caso;
        EXPECT_TRUE(dl::verify_md5(m, dest, texto::maiusculas_ascii(esperado))) << caso;
        EXPECT_FALSE(dl::verify_md5(m, dest, "00000000000000000000000000000000")) << caso;
        EXPECT_FALSE(fs::exists(estado)) << caso;
        fs::remove(dest);
    };
    const std::int64_t q = (total + 3) / 4;
    std::atomic<bool> quebrar{false};
    std::atomic<std::uint64_t> cortar{0};
    srv.rota("/f", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 teste::Rota r{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                 if (e_sonda(p)) return r;
                 // The last two segments' connections close before any byte while `quebrar`.
                 if (quebrar && faixa(p).value_or(std::make_pair(std::int64_t{0}, std::int64_t{0})).first >= 2 * q)
                     r.cortar_apos = 0;
                 else if (cortar)
                     r.cortar_apos = cortar.load();
                 return r;
             }));
    {
        dl::Md5Continuo m(dest);
        dp::download(srv.url("/f"), dest);
        conferir(m, "direto");
    }
    {
        // At 24 MiB/s per connection: the first segment is hashed while the others land.
        srv.rota("/lento", teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total),
                                       .bytes_por_segundo = static_cast<std::uint64_t>(24 * MIB)});
        dl::Md5Continuo m(dest);
        std::atomic<std::int64_t> durante{0};
        dp::download(srv.url("/lento"), dest, nullptr, nullptr, [&](std::int64_t d, std::int64_t t, double) {
            if (d < t) durante = std::max(durante.load(), m.hasheados());
        });
        EXPECT_GE(durante.load(), 4 * MIB);
        conferir(m, "lento");
    }
    {
        // Every answer stops after 3 MiB: each segment is retried from where it stood.
        cortar = 3 * MIB;
        dl::Md5Continuo m(dest);
        dp::download(srv.url("/f"), dest);
        conferir(m, "segmentos repetidos");
        cortar = 0;
    }
    for (const bool novo : {false, true}) {
        // Cut (two segments give up), then resumed: with the same follower, or with a new
        // one made beside the kept segmented partial file (which is no prefix of the file).
        quebrar = true;
        std::optional<dl::Md5Continuo> m(std::in_place, dest);
        EXPECT_THROW(dp::download(srv.url("/f"), dest), dl::DownloadInterrupted);
        ASSERT_TRUE(fs::exists(estado));
        quebrar = false;
        if (novo) m.emplace(dest);
        dp::download(srv.url("/f"), dest);
        conferir(*m, novo ? "retomado, seguidor novo" : "retomado, mesmo seguidor");
    }
    {
        // A kept segmented partial file, then a server that ignores ranges: the single
        // stream fetches the file whole, and the hash follows it.
        quebrar = true;
        dl::Md5Continuo m(dest);
        EXPECT_THROW(dp::download(srv.url("/f"), dest), dl::DownloadInterrupted);
        quebrar = false;
        srv.rota("/inteiro", teste::Rota{.tamanho_sintetico = static_cast<std::uint64_t>(total),
                                         .range = teste::ModoRange::Ignorar});
        dp::download(srv.url("/inteiro"), dest);
        conferir(m, "sem range depois de segmentado");
    }
    // Wrong bytes fail the check, followed or not: a server that sends one segment's range
    // with other bytes under a valid Content-Range, and a kept partial file whose finished
    // segment holds other bytes than the server's (hashed once, when the run resumes).
    const std::string outro(static_cast<std::size_t>(q), '\x5a');
    srv.rota("/errado", teste::Gerador([&](const teste::PedidoRecebido& p) {
                 teste::Rota r{.tamanho_sintetico = static_cast<std::uint64_t>(total)};
                 const auto f = faixa(p);
                 if (e_sonda(p) || !f || f->first != q) return r;
                 const auto fim = std::min(f->second, 2 * q - 1);
                 return teste::Rota{.status = 206,
                                    .cabecalhos = {{"Content-Range", "bytes " + std::to_string(q) + "-" +
                                                                         std::to_string(fim) + "/" +
                                                                         std::to_string(total)}},
                                    .corpo = outro.substr(0, static_cast<std::size_t>(fim - q + 1))};
             }));
    for (const bool guardado : {false, true}) {
        const char* caso = guardado ? "segmento guardado errado" : "segmento enviado errado";
        if (guardado) {
            const std::vector<Segmento> segs{{0, q - 1, q}, {q, 2 * q - 1, q}, {2 * q, 3 * q - 1, 0},
                                             {3 * q, total - 1, 0}};
            gravar_parcial(parcial, total, segs);
            {
                std::fstream f(parcial, std::ios::binary | std::ios::in | std::ios::out);
                f.seekp(q + 77);
                f.put('\x01');
            }
            gravar_estado(estado, total, segs);
        }
        dl::Md5Continuo m(dest);
        dp::download(srv.url(guardado ? "/f" : "/errado"), dest);
        const std::string lido = dl::compute_md5(dest);
        EXPECT_NE(lido, esperado) << caso;
        EXPECT_EQ(m.md5(dest), lido) << caso;
        EXPECT_TRUE(m.acompanhou()) << caso;
        EXPECT_FALSE(dl::verify_md5(m, dest, esperado)) << caso;
        fs::remove(dest);
    }
    {
        // Changed in place after the download, at the same size: read again.
        dl::Md5Continuo m(dest);
        dp::download(srv.url("/f"), dest);
        std::this_thread::sleep_for(20ms);
        {
            std::fstream f(dest, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(q + 5);
            f.put('\x7f');
        }
        const std::string lido = dl::compute_md5(dest);
        EXPECT_NE(lido, esperado);
        EXPECT_EQ(m.md5(dest), lido);
        EXPECT_FALSE(m.acompanhou());
        EXPECT_FALSE(dl::verify_md5(m, dest, esperado));
    }
}

}  // namespace
}  // namespace tavix
