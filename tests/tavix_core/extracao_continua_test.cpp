#include "tavix_core/extracao_continua.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <thread>

#include "tavix_core/extractor.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/disco_pequeno.hpp"
#include "tests/support/ferramentas.hpp"
#include "tests/support/md5_de.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace ec = extracao_continua;
namespace dl = downloader;
using Clock = std::chrono::steady_clock;
using teste::escrever_arquivo;
using teste::ler_arquivo;

std::string aleatorio(std::size_t n, unsigned semente) {
    std::mt19937 g(semente);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// What a tree holds: each path below the folder with "/" for a folder, "-> target" for a
// link, else its bytes' MD5.
std::map<std::string, std::string> retrato(const fs::path& raiz) {
    std::map<std::string, std::string> r;
    if (!fs::exists(raiz)) return r;
    for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), raiz).string();
        if (it->is_symlink()) {
            r[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            r[rel] = "/";
        } else {
            r[rel] = teste::md5_de(ler_arquivo(it->path()));
        }
    }
    return r;
}

bool algum_arquivo(const fs::path& pasta) {
    std::error_code e;
    for (auto it = fs::recursive_directory_iterator(pasta, e); !e && it != fs::recursive_directory_iterator(); it.increment(e))
        if (it->is_regular_file()) return true;
    return false;
}

bool ate(const std::function<bool()>& pronto, std::chrono::seconds limite = std::chrono::seconds(30)) {
    const auto fim = Clock::now() + limite;
    while (!pronto()) {
        if (Clock::now() > fim) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class ExtracaoContinua : public teste::InstalacaoTemporaria {
protected:
    teste::ServidorHttp srv;
    fs::path temp, fonte, alvo, pasta;

    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        temp = raiz() / "roms" / "ps4" / "TEMP";
        fonte = raiz() / "fonte";
        pasta = temp / "Jogo";
        fs::create_directories(temp);
    }

    // Game content: a large random file (so the archive is larger than a few blocks), text,
    // a sub-folder, an empty file and an empty folder.
    void conteudo() {
        escrever_arquivo(fonte / "Jogo" / "dados.bin", aleatorio(3 * 1024 * 1024 + 17, 7));
        std::string texto;
        for (int i = 0; i < 40000; ++i) texto += "linha " + std::to_string(i) + "\n";
        escrever_arquivo(fonte / "Jogo" / "sub" / "leia.txt", texto);
        escrever_arquivo(fonte / "Jogo" / "sub" / "vazio.cfg", "");
        fs::create_directories(fonte / "Jogo" / "saves");
    }
    // Packs the content with 7-Zip (`opcoes` chooses the format and methods).
    fs::path empacotar(const std::string& nome, const std::vector<std::string>& opcoes) {
        const fs::path arq = raiz() / "arquivos" / nome;
        fs::create_directories(arq.parent_path());
        fs::remove(arq);
        std::vector<std::string> argv = {"7zz", "a"};
        argv.insert(argv.end(), opcoes.begin(), opcoes.end());
        argv.push_back(arq.string());
        argv.push_back("Jogo");
        teste::rodar_ferramenta(argv, fonte);
        return arq;
    }
    // The tree `7zz x` makes of the archive.
    std::map<std::string, std::string> arvore_do_7zz(const fs::path& arq) {
        const fs::path saida = raiz() / "saida_7zz";
        fs::remove_all(saida);
        teste::rodar_ferramenta({"7zz", "x", "-y", "-o" + saida.string(), arq.string()}, raiz());
        return retrato(saida);
    }
    void servir(const fs::path& arq, teste::Rota r = {}) {
        r.arquivo = arq;
        r.cabecalhos = {{"Content-Type", "application/octet-stream"}};
        srv.rota("/cdn/" + arq.filename().string(), r);
        alvo = temp / arq.filename();
    }
    ec::Opcoes opcoes(const fs::path& arq) {
        ec::Opcoes op;
        op.url = srv.url("/cdn/" + arq.filename().string());
        op.total = static_cast<std::int64_t>(fs::file_size(arq));
        op.pasta = pasta;
        return op;
    }
};

TEST_F(ExtracaoContinua, A7zAndAZipAreExtractedWhileASlowCdnSendsThemIntoTheTreeSevenZipGives) {
    conteudo();
    struct Caso {
        std::string nome;
        std::vector<std::string> opcoes;
    };
    for (const Caso& c : {Caso{"Jogo.7z", {"-mx1"}}, Caso{"Jogo.zip", {"-tzip", "-mx1"}}}) {
        SCOPED_TRACE(c.nome);
        const fs::path arq = empacotar(c.nome, c.opcoes);
        const auto total = static_cast<std::int64_t>(fs::file_size(arq));
        // The CDN sends four fifths slowly, then closes: the rest comes with a resume once
        // the extraction has shown it works on what landed.
        const auto corte = static_cast<std::uint64_t>(total * 4 / 5);
        servir(arq, teste::Rota{.cortar_apos = corte, .bytes_por_segundo = 2u << 20});
        srv.limpar_pedidos();
        dl::Md5Continuo md5(alvo);
        ec::Extracao ex(md5, alvo, opcoes(arq));
        EXPECT_THROW(dl::download(srv.url("/cdn/" + c.nome), alvo, nullptr, nullptr, {}, true, total),
                     dl::DownloadInterrupted);
        // Read from what landed while the last fifth is still missing.
        EXPECT_TRUE(ate([&] { return ex.lidos() >= static_cast<std::int64_t>(corte) / 2; })) << ex.lidos();
        EXPECT_TRUE(algum_arquivo(pasta));

        servir(arq, teste::Rota{.bytes_por_segundo = 2u << 20});
        ASSERT_EQ(dl::download(srv.url("/cdn/" + c.nome), alvo, nullptr, nullptr, {}, true, total), alvo);
        ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(ler_arquivo(arq))));
        ex.concluir(alvo, nullptr);
        EXPECT_EQ(retrato(pasta), arvore_do_7zz(arq));
        // The index came by range before its bytes landed; the body was asked for twice.
        std::vector<std::string> faixas;
        for (const auto& p : srv.pedidos("/cdn/" + c.nome)) faixas.push_back(p.cabecalho("Range").value_or(""));
        EXPECT_GE(faixas.size(), 3u);
        EXPECT_NE(std::find(faixas.begin(), faixas.end(), "bytes=" + std::to_string(corte) + "-"), faixas.end());
        fs::remove(alvo);
        fs::remove_all(pasta);
    }
}

TEST_F(ExtracaoContinua, AResumedDownloadExtractsFromItsKeptPrefixFirst) {
    conteudo();
    const fs::path arq = empacotar("Jogo.7z", {"-mx1"});
    const std::string bytes = ler_arquivo(arq);
    servir(arq);
    // A run that ended with half the file: its partial file is resumed by this one.
    const std::size_t metade = bytes.size() / 2;
    escrever_arquivo(dl::caminho_parcial(alvo), bytes.substr(0, metade));
    dl::Md5Continuo md5(alvo);
    ec::Extracao ex(md5, alvo, opcoes(arq));
    // The kept prefix is read as it lies, before any byte of the rest is asked for.
    EXPECT_TRUE(ate([&] { return ex.lidos() >= static_cast<std::int64_t>(metade) / 2; })) << ex.lidos();
    dl::download(srv.url("/cdn/Jogo.7z"), alvo, nullptr, nullptr, {}, true, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
    ex.concluir(alvo, nullptr);
    EXPECT_EQ(retrato(pasta), arvore_do_7zz(arq));
    bool retomou = false;
    for (const auto& p : srv.pedidos("/cdn/Jogo.7z"))
        retomou = retomou || p.cabecalho("Range") == "bytes=" + std::to_string(metade) + "-";
    EXPECT_TRUE(retomou);
}

TEST_F(ExtracaoContinua, WhatTheLibraryCannotFollowGivesUpAndLeavesNothing) {
    conteudo();
    struct Caso {
        std::string nome;
        std::vector<std::string> opcoes;
        teste::ModoRange range;
        bool partir_antes;  // a partial file of another run, longer than the file: started over
    };
    for (const Caso& c : {Caso{"método que a biblioteca não tem", {"-m0=Deflate64"}, teste::ModoRange::Honrar, false},
                          Caso{"servidor sem Range", {"-mx1"}, teste::ModoRange::Ignorar, false},
                          Caso{"arquivo recomeçado pelo download", {"-mx1"}, teste::ModoRange::Honrar, true}}) {
        SCOPED_TRACE(c.nome);
        const fs::path arq = empacotar("Jogo.7z", c.opcoes);
        const std::string bytes = ler_arquivo(arq);
        // Paced, so the index is asked for before the whole file has landed on a busy machine.
        servir(arq, teste::Rota{.range = c.range, .bytes_por_segundo = 4u << 20});
        fs::remove(alvo);
        if (c.partir_antes) escrever_arquivo(dl::caminho_parcial(alvo), bytes + "0123456789");
        dl::Md5Continuo md5(alvo);
        ec::Extracao ex(md5, alvo, opcoes(arq));
        if (c.partir_antes) ate([&] { return ex.lidos() > 0; });
        dl::download(srv.url("/cdn/Jogo.7z"), alvo, nullptr, nullptr, {}, true, static_cast<std::int64_t>(bytes.size()));
        ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
        EXPECT_THROW(ex.concluir(alvo, nullptr), ec::NaoContinua);
        EXPECT_FALSE(fs::exists(pasta));
        fs::remove(alvo);
    }
}

TEST_F(ExtracaoContinua, AStopOrACancelEndsItAndDeletesWhatItWrote) {
    conteudo();
    const fs::path arq = empacotar("Jogo.7z", {"-mx1"});
    const auto total = static_cast<std::int64_t>(fs::file_size(arq));
    // Half the file on the disk, and nothing more comes.
    escrever_arquivo(dl::caminho_parcial(temp / "Jogo.7z"), ler_arquivo(arq).substr(0, static_cast<std::size_t>(total / 2)));
    servir(arq);
    {
        dl::Md5Continuo md5(alvo);
        ec::Extracao ex(md5, alvo, opcoes(arq));
        ASSERT_TRUE(ate([&] { return algum_arquivo(pasta); }));
    }
    EXPECT_FALSE(fs::exists(pasta));

    dl::Md5Continuo md5(alvo);
    ec::Extracao ex(md5, alvo, opcoes(arq));
    ASSERT_TRUE(ate([&] { return algum_arquivo(pasta); }));
    evento::Evento cancel;
    cancel.set();
    EXPECT_THROW(ex.concluir(alvo, &cancel), extractor::ExtractionCancelled);
}

// The archive at 1 MiB/s; every range with an end (the index asked for ahead of the
// download) answered as `faixa` says.
void servir_com_indice(teste::ServidorHttp& srv, const fs::path& arq, teste::Rota faixa) {
    faixa.arquivo = arq;
    srv.rota("/cdn/" + arq.filename().string(), [arq, faixa](const teste::PedidoRecebido& p) {
        const auto r = p.cabecalho("Range");
        if (r && !r->empty() && r->back() != '-') return faixa;
        return teste::Rota{.arquivo = arq, .bytes_por_segundo = 1u << 20};
    });
}

bool pediu_o_indice(const teste::ServidorHttp& srv, const std::string& caminho) {
    for (const auto& p : srv.pedidos(caminho)) {
        const auto r = p.cabecalho("Range");
        if (r && !r->empty() && r->back() != '-') return true;
    }
    return false;
}

// A trickle: 2 bytes a second, closed after 30 s so that a wait for it cannot hang the run.
const teste::Rota INDICE_A_CONTA_GOTAS{.cortar_apos = 60, .bytes_por_segundo = 2};

TEST_F(ExtracaoContinua, AnIndexThatTricklesOrStallsIsReadFromTheFileOnceTheDownloadHasLanded) {
    conteudo();
    const fs::path arq = empacotar("Jogo.7z", {"-mx1"});
    const std::string bytes = ler_arquivo(arq);
    struct Caso {
        std::string nome;
        teste::Rota faixa;
    };
    for (const Caso& c : {Caso{"2 bytes por segundo", INDICE_A_CONTA_GOTAS},
                          Caso{"70 s de silêncio", teste::Rota{.espera_antes_cabecalhos = std::chrono::seconds(70)}}}) {
        SCOPED_TRACE(c.nome);
        servir_com_indice(srv, arq, c.faixa);
        srv.limpar_pedidos();
        alvo = temp / "Jogo.7z";
        dl::Md5Continuo md5(alvo);
        ec::Extracao ex(md5, alvo, opcoes(arq));
        dl::download(srv.url("/cdn/Jogo.7z"), alvo, nullptr, nullptr, {}, true, static_cast<std::int64_t>(bytes.size()));
        ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
        EXPECT_TRUE(pediu_o_indice(srv, "/cdn/Jogo.7z"));
        const auto inicio = Clock::now();
        ex.concluir(alvo, nullptr);
        EXPECT_LT(Clock::now() - inicio, std::chrono::seconds(10));
        EXPECT_EQ(retrato(pasta), arvore_do_7zz(arq));
        fs::remove(alvo);
        fs::remove_all(pasta);
    }
}

TEST_F(ExtracaoContinua, AStopEndsATricklingIndexRequestAtOnceAndLeavesNothing) {
    conteudo();
    const fs::path arq = empacotar("Jogo.7z", {"-mx1"});
    // Half the file on the disk and no download running: the index can only come by range.
    escrever_arquivo(dl::caminho_parcial(temp / "Jogo.7z"), ler_arquivo(arq).substr(0, fs::file_size(arq) / 2));
    servir_com_indice(srv, arq, INDICE_A_CONTA_GOTAS);
    alvo = temp / "Jogo.7z";
    dl::Md5Continuo md5(alvo);
    auto inicio = Clock::now();
    {
        ec::Extracao ex(md5, alvo, opcoes(arq));
        ASSERT_TRUE(ate([&] { return srv.corpo_enviado("/cdn/Jogo.7z") > 0; }));
        inicio = Clock::now();
    }
    EXPECT_LT(Clock::now() - inicio, std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(pasta));
}

TEST_F(ExtracaoContinua, EntryNamesAndLinksStayInsideTheWorkFolder) {
    // A zip made by hand: names with "..", an absolute name, a link that leads out, a file
    // written through that link, and a link that stays inside.
    const fs::path fora = raiz() / "fora";
    fs::create_directories(fora);
    const fs::path arq = raiz() / "arquivos" / "Jogo.zip";
    fs::create_directories(arq.parent_path());
    const std::string script =
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "z.writestr('../../../fora/subiu.txt', 'x')\n"
        "z.writestr('/abs.txt', 'abs')\n"
        "def link(nome, destino):\n"
        "    i = zipfile.ZipInfo(nome)\n"
        "    i.create_system = 3\n"
        "    i.external_attr = (0o120777 << 16)\n"
        "    z.writestr(i, destino)\n"
        "link('Jogo/sair', '" + fora.string() + "')\n"
        "link('Jogo/sair2', '../../../../fora')\n"
        "z.writestr('Jogo/sair/dentro_do_link.txt', 'nao')\n"
        "z.writestr('Jogo/dados.bin', 'dados')\n"
        "link('Jogo/atalho', 'dados.bin')\n"
        "z.close()\n";
    teste::rodar_ferramenta({"python3", "-c", script, arq.string()}, raiz());
    servir(arq);
    dl::Md5Continuo md5(alvo);
    ec::Extracao ex(md5, alvo, opcoes(arq));
    const std::string bytes = ler_arquivo(arq);
    dl::download(srv.url("/cdn/Jogo.zip"), alvo, nullptr, nullptr, {}, true, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
    ex.concluir(alvo, nullptr);

    EXPECT_TRUE(fs::is_empty(fora));
    EXPECT_EQ(ler_arquivo(pasta / "fora" / "subiu.txt"), "x");
    EXPECT_EQ(ler_arquivo(pasta / "abs.txt"), "abs");
    EXPECT_FALSE(fs::is_symlink(pasta / "Jogo" / "sair"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(pasta / "Jogo" / "sair2")));
    EXPECT_EQ(ler_arquivo(pasta / "Jogo" / "dados.bin"), "dados");
    ASSERT_TRUE(fs::is_symlink(pasta / "Jogo" / "atalho"));
    EXPECT_EQ(fs::read_symlink(pasta / "Jogo" / "atalho"), "dados.bin");
}

TEST_F(ExtracaoContinua, AnEntryLargerThanTheFreeSpaceStopsBeforeItIsWritten) {
    // 64 MiB of zeros packs into a few kilobytes; the work folder's disk holds 8 MiB.
    fs::create_directories(fonte / "Jogo");
    escrever_arquivo(fonte / "Jogo" / "zeros.bin", std::string(64u << 20, '\0'));
    const fs::path arq = empacotar("Jogo.zip", {"-tzip"});
    teste::DiscoPequeno disco(temp, 8u << 20);
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
    servir(arq);
    dl::Md5Continuo md5(alvo);
    ec::Extracao ex(md5, alvo, opcoes(arq));
    const std::string bytes = ler_arquivo(arq);
    dl::download(srv.url("/cdn/Jogo.zip"), alvo, nullptr, nullptr, {}, true, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
    EXPECT_THROW(ex.concluir(alvo, nullptr), extractor::NotEnoughSpace);
    EXPECT_FALSE(fs::exists(pasta / "Jogo" / "zeros.bin"));
}

TEST_F(ExtracaoContinua, OutOfSpaceDuringTheDownloadStopsTheDownloadAtOnceAndKeepsItsPart) {
    // The first entry unpacks to 48 MiB from a few kilobytes; the second is 6 MiB that no
    // method packs, so the archive takes six seconds to arrive. The disk holds 16 MiB: once
    // the whole archive has landed, the first entry cannot fit beside it.
    fs::create_directories(fonte / "Jogo");
    escrever_arquivo(fonte / "Jogo" / "a_zeros.bin", std::string(48u << 20, '\0'));
    escrever_arquivo(fonte / "Jogo" / "b_dados.bin", aleatorio(6u << 20, 9));
    for (const auto& [nome, metodo] : {std::pair<std::string, std::vector<std::string>>{"Jogo.7z", {"-mx1"}},
                                       {"Jogo.zip", {"-tzip", "-mx1"}}}) {
        SCOPED_TRACE(nome);
        const fs::path arq = empacotar(nome, metodo);
        const auto total = static_cast<std::int64_t>(fs::file_size(arq));
        teste::DiscoPequeno disco(temp, 16u << 20);
        if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();
        servir(arq, teste::Rota{.bytes_por_segundo = 1u << 20});
        srv.limpar_pedidos();
        dl::Md5Continuo md5(alvo);
        {
            ec::Extracao ex(md5, alvo, opcoes(arq));
            try {
                dl::download(srv.url("/cdn/" + nome), alvo, nullptr, nullptr, {}, true, total);
                ADD_FAILURE() << "o download chegou ao fim";
            } catch (const dl::DownloadParado& e) {
                EXPECT_EQ(e.part, dl::caminho_parcial(alvo));
                EXPECT_EQ(e.done, static_cast<std::int64_t>(fs::file_size(e.part)));
            }
            // Well before its end: what the CDN sent (index ranges included) and what was kept.
            EXPECT_LT(srv.corpo_enviado("/cdn/" + nome), static_cast<std::uint64_t>(total / 2));
            EXPECT_LT(fs::file_size(dl::caminho_parcial(alvo)), static_cast<std::uintmax_t>(total / 2));
            ASSERT_TRUE(ex.sem_espaco());
            EXPECT_THROW(std::rethrow_exception(ex.sem_espaco()), extractor::NotEnoughSpace);
        }
        EXPECT_FALSE(fs::exists(pasta));
        EXPECT_FALSE(fs::exists(alvo));
        EXPECT_TRUE(fs::exists(dl::caminho_parcial(alvo)));
    }
}

}  // namespace
}  // namespace tavix
