#include "tavix_core/extracao_continua.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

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

// What a tree holds: each path below the folder with its kind, permission bits and
// modification time (to the nanosecond; "agora" for a folder made by the extraction itself,
// which no archive dates), then "-> target" for a link, else its bytes' MD5.
std::map<std::string, std::string> retrato(const fs::path& raiz) {
    static const auto inicio = std::chrono::system_clock::now() - std::chrono::seconds(5);
    const auto desde = std::chrono::duration_cast<std::chrono::seconds>(inicio.time_since_epoch()).count();
    std::map<std::string, std::string> r;
    if (!fs::exists(raiz)) return r;
    for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(raiz).string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        char modo[8];
        std::snprintf(modo, sizeof modo, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const bool pasta_nova = S_ISDIR(st.st_mode) && st.st_mtim.tv_sec >= desde;
        std::string v = std::string(modo) + " " +
                        (pasta_nova ? std::string("agora")
                                    : std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec)) + " ";
        if (it->is_symlink()) {
            v += "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            v += "/";
        } else {
            v += teste::md5_de(ler_arquivo(it->path()));
        }
        r[rel] = v;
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
    // The tree `7zz x` makes of the archive (what it wrote, whatever its exit code).
    std::map<std::string, std::string> arvore_do_7zz(const fs::path& arq) {
        const fs::path saida = raiz() / "saida_7zz";
        fs::remove_all(saida);
        try {
            teste::rodar_ferramenta({"7zz", "x", "-y", "-o" + saida.string(), arq.string()}, raiz());
        } catch (const std::runtime_error&) {
        }
        return retrato(saida);
    }
    // Packs into `nome` what a Python script writes with zipfile (entries made by hand).
    fs::path zip_a_mao(const std::string& nome, const std::string& entradas) {
        const fs::path arq = raiz() / "arquivos" / nome;
        fs::create_directories(arq.parent_path());
        fs::remove(arq);
        const std::string script =
            "import zipfile, struct, sys, warnings\n"
            "warnings.simplefilter('ignore')\n"
            "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
            "def e(nome, dados, modo=None, dt=(2001, 2, 3, 4, 5, 6), dos=0, extra=b'', sistema=3):\n"
            "    i = zipfile.ZipInfo(nome, date_time=dt)\n"
            "    i.create_system = sistema\n"
            "    i.external_attr = ((modo << 16) if modo is not None else 0) | dos\n"
            "    i.extra = extra\n"
            "    z.writestr(i, dados)\n"
            "def link(nome, destino):\n"
            "    e(nome, destino, 0o120777)\n"
            "def ntfs(t, ns):\n"
            "    ft = (t + 11644473600) * 10**7 + ns // 100\n"
            "    return struct.pack('<HHIHHQQQ', 0x000a, 32, 0, 1, 24, ft, ft, ft)\n"
            "def ut(t):\n"
            "    return struct.pack('<HHBi', 0x5455, 5, 1, t)\n" +
            entradas + "z.close()\n";
        teste::rodar_ferramenta({"python3", "-c", script, arq.string()}, raiz());
        return arq;
    }
    // What the runner gets of the archive: extracted while it downloads, or, when that gives
    // up, by the tools after the download. The failure's text, or empty.
    struct Caminho {
        bool desistiu = false;
        std::string erro;
    };
    Caminho baixando(const fs::path& arq, teste::ModoRange range = teste::ModoRange::Honrar) {
        servir(arq, teste::Rota{.range = range});
        fs::remove(alvo);
        const std::string bytes = ler_arquivo(arq);
        Caminho c;
        {
            dl::Md5Continuo md5(alvo);
            ec::Extracao ex(md5, alvo, opcoes(arq));
            dl::download(srv.url("/cdn/" + arq.filename().string()), alvo, nullptr, nullptr, {}, true,
                         static_cast<std::int64_t>(bytes.size()));
            EXPECT_TRUE(dl::verify_md5(md5, alvo, teste::md5_de(bytes)));
            try {
                ex.concluir(alvo, nullptr);
            } catch (const ec::NaoContinua&) {
                c.desistiu = true;
            } catch (const std::exception& e) {
                c.erro = e.what();
            }
        }
        if (c.desistiu) c.erro = depois(alvo);
        return c;
    }
    // The extraction after the download, as the runner asks for it.
    std::string depois(const fs::path& arq) {
        extractor::OpcoesExtracao op;
        op.como_o_7zip = true;
        op.um_fio_se_armazenado = true;
        try {
            extractor::extract(arq, pasta, op);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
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
    // written through that link, and a link that stays inside (the names alone are in the
    // table of trees below).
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
    // The first link that leads out is refused, in the words of the extraction after the
    // download; nothing was written outside, and nothing of the game stays.
    try {
        ex.concluir(alvo, nullptr);
        ADD_FAILURE() << "aceitou";
    } catch (const extractor::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), extractor::detail::link_perigoso(arq, "Jogo/sair", fora.string()).what());
    }
    EXPECT_TRUE(fs::is_empty(fora));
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

void datar(const fs::path& p, time_t segundos, long nanos) {
    const struct timespec t[2] = {{segundos, nanos}, {segundos, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Game content with what 7-Zip keeps of it: modes, an empty file and folder, a link inside,
// a name with "\" (optional), and old times on all of it, to the nanosecond.
void conteudo_7zip(const fs::path& fonte, bool barra_invertida) {
    const fs::path j = fonte / "Jogo";
    std::string texto;
    for (int i = 0; i < 3000; ++i) texto += "linha " + std::to_string(i) + "\n";
    escrever_arquivo(j / "sub" / "leia.txt", texto);
    escrever_arquivo(j / "so_leitura.txt", texto.substr(0, 5000));
    fs::permissions(j / "so_leitura.txt", fs::perms(0444));
    escrever_arquivo(j / "roda.sh", "#!/bin/sh\n" + texto.substr(0, 9000));
    fs::permissions(j / "roda.sh", fs::perms(0755));
    escrever_arquivo(j / "vazio.bin", "");
    fs::create_directories(j / "saves");
    if (barra_invertida) escrever_arquivo(j / "pasta\\com\\barra.txt", "barra");
    fs::create_symlink("sub/leia.txt", j / "atalho");
    time_t t = 1104635045;
    for (const auto& p : {j / "sub" / "leia.txt", j / "so_leitura.txt", j / "roda.sh", j / "vazio.bin", j / "atalho",
                          j / "saves", j / "sub", j}) {
        datar(p, t, 123456700);
        t += 86400;
    }
    if (barra_invertida) datar(j / "pasta\\com\\barra.txt", t, 0);
    datar(j, t, 500);
}

TEST_F(ExtracaoContinua, WhileDownloadingAndAfterAGiveUpTheGameIsTheTreeSevenZipGives) {
    // Names, bytes, links, modes (a read-only file, an executable, set-id bits dropped, a
    // DOS read-only flag) and times (folders too; a ZIP's NTFS time first, then its UT one);
    // a file after a link of its name replaces it, a link after a file replaces the file.
    const std::string a_mao =
        "e('Jogo/', '', 0o40755, dt=(2002, 1, 1, 0, 0, 0))\n"
        "e('Jogo/so_leitura.txt', 'ro', 0o100444)\n"
        "e('Jogo/roda.sh', '#!/bin/sh\\n', 0o104755)\n"
        "e('Jogo/todos.txt', 'x', 0o100777)\n"
        "e('Jogo/dos_so_leitura.txt', 'dos', sistema=0, dos=0x01)\n"
        "e('Jogo/ntfs.txt', 'n', 0o100644, extra=ntfs(1273129689, 123456700) + ut(1273129789))\n"
        "e('Jogo/ut.txt', 'u', 0o100644, extra=ut(1273129689))\n"
        "e('Jogo/pasta/', '', 0o40755, extra=ntfs(1104635045, 300))\n"
        "e('Jogo/pasta/f.txt', 'f', 0o100644)\n"
        "link('Jogo/atalho', 'pasta/f.txt')\n"
        "link('Jogo/troca', 'ut.txt')\n"
        "e('Jogo/troca', 'o arquivo ficou', 0o100644)\n"
        "e('Jogo/vira', 'antes', 0o100644)\n"
        "link('Jogo/vira', 'ut.txt')\n"
        "e('../../fora/subiu.txt', 'x', 0o100644)\n"
        "e('/abs.txt', 'a', 0o100644)\n"
        "e('C:/win/y.txt', 'c', 0o100644)\n"
        "e('Jogo/a/../b/./c.txt', 'c', 0o100644)\n";
    struct Caso {
        std::string nome;
        std::function<fs::path()> fazer;
        std::optional<bool> desiste;  // whether the extraction while downloading gives up
    };
    auto sete = [&](const std::string& nome, std::vector<std::string> op, bool barra) {
        op.insert(op.begin(), "-snl");
        return [=, this] {
            fs::remove_all(fonte);
            conteudo_7zip(fonte, barra);
            return empacotar(nome, op);
        };
    };
    const std::vector<Caso> casos = {
        {"7z LZMA2, nome com barra invertida", sete("Jogo.7z", {"-mx1"}, true), false},
        {"7z PPMd, não sólido", sete("Jogo.7z", {"-m0=PPMd", "-ms=off"}, false), false},
        {"7z BZip2 com Delta", sete("Jogo.7z", {"-m0=Delta:4", "-m1=BZip2"}, false), std::nullopt},
        {"zip do 7-Zip", sete("Jogo.zip", {"-tzip"}, false), false},
        {"zip Deflate64", sete("Jogo.zip", {"-tzip", "-mm=Deflate64"}, false), true},
        {"zip PPMd", sete("Jogo.zip", {"-tzip", "-mm=PPMd"}, false), std::nullopt},
        {"zip LZMA", sete("Jogo.zip", {"-tzip", "-mm=LZMA"}, false), std::nullopt},
        {"zip XZ", sete("Jogo.zip", {"-tzip", "-mm=XZ"}, false), std::nullopt},
        {"zip BZip2", sete("Jogo.zip", {"-tzip", "-mm=BZip2"}, false), std::nullopt},
        {"zip feito à mão", [&] { return zip_a_mao("Jogo.zip", a_mao); }, false},
        {"zip com barra invertida", [&] { return zip_a_mao("Jogo.zip", "e('Jogo\\\\sub\\\\x.txt', 'x', 0o100644)\n"); },
         true},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path arq = c.fazer();
        const auto esperado = arvore_do_7zz(arq);
        ASSERT_FALSE(esperado.empty());
        fs::remove_all(pasta);
        const Caminho baixado = baixando(arq);
        if (c.desiste) {
            EXPECT_EQ(baixado.desistiu, *c.desiste);
        }
        EXPECT_EQ(baixado.erro, "");
        EXPECT_EQ(retrato(pasta), esperado);
        fs::remove_all(pasta);
        // A CDN that refuses ranges: the index cannot come ahead of the download.
        EXPECT_EQ(baixando(arq, teste::ModoRange::Ignorar).erro, "");
        EXPECT_EQ(retrato(pasta), esperado);
        fs::remove_all(pasta);
        EXPECT_EQ(depois(arq), "");
        EXPECT_EQ(retrato(pasta), esperado);
        fs::remove_all(pasta);
    }
}

// Names' bytes as stored, an entry stored from a pipe, and the permission bits, as `7zz x`
// writes them, while downloading and after a give-up; the modes under two umasks.
TEST_F(ExtracaoContinua, NamesPipesAndModesAreTheOnesSevenZipWritesOnBothPaths) {
    const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
    auto nomes = [&](const std::string& nome, std::vector<std::string> op, bool os_dois) {
        return [=, this] {
            fs::remove_all(fonte);
            escrever_arquivo(fonte / "Jogo" / nfd, "decomposto");
            if (os_dois) escrever_arquivo(fonte / "Jogo" / nfc, "composto");
            escrever_arquivo(fonte / "Jogo" / "dados.bin", aleatorio(300000, 3));
            return empacotar(nome, op);
        };
    };
    auto modos = [&](const std::string& nome, std::vector<std::string> op) {
        return [=, this] {
            fs::remove_all(fonte);
            const fs::path j = fonte / "Jogo";
            for (const auto& [arq, modo] : std::vector<std::pair<fs::path, unsigned>>{
                     {j / "zero.bin", 0}, {j / "dono.bin", 0600}, {j / "roda.sh", 0755}, {j / "leitura.txt", 0444}}) {
                escrever_arquivo(arq, aleatorio(5000, modo));
                fs::permissions(arq, fs::perms(modo));
            }
            for (const auto& [pasta_, modo] : std::vector<std::pair<std::string, unsigned>>{
                     {"privada", 0700}, {"grupo", 0750}, {"fechada", 0500}, {"aberta", 0777}}) {
                escrever_arquivo(j / pasta_ / "f.txt", pasta_);
                fs::permissions(j / pasta_, fs::perms(modo));
            }
            return empacotar(nome, op);
        };
    };
    const std::string zip_modos =
        "e('Jogo/sem_tipo_600', 'a', 0o600)\n"
        "e('Jogo/sem_modo', 'a', 0)\n"
        "e('Jogo/modo_zero', 'a', 0o100000)\n"
        "e('Jogo/setuid', 'a', 0o104755)\n"
        "e('Jogo/fifo', 'a', 0o010600)\n"
        "e('Jogo/p700/', '', 0o040700)\ne('Jogo/p700/f', 'x', 0o100644)\n"
        "e('Jogo/p000/', '', 0o040000)\ne('Jogo/p000/f', 'x', 0o100644)\n"
        "e('Jogo/p_sem_tipo/', '', 0o700)\ne('Jogo/p_sem_tipo/f', 'x', 0o100644)\n"
        "e('Jogo/dos_so_leitura', 'a', sistema=0, dos=0x01)\n"
        "e('Jogo/dos_pasta/', '', sistema=0, dos=0x10)\n"
        "e('Jogo/unix_com_dos_so_leitura', 'a', 0o100666, dos=0x01)\n";
    // A pipe's bytes as `7zz a -si` stores them (mode prw-------).
    auto do_pipe = [&] {
        const fs::path arq = raiz() / "arquivos" / "Pipe.7z";
        fs::create_directories(arq.parent_path());
        fs::remove(arq);
        teste::rodar_ferramenta({"python3", "-c",
                                 "import subprocess, sys, random\n"
                                 "r = random.Random(5)\n"
                                 "dados = bytes(r.getrandbits(8) for _ in range(400000))\n"
                                 "subprocess.run(['7zz', 'a', '-bd', '-sidados.bin', sys.argv[1]], input=dados, check=True,"
                                 " stdout=subprocess.DEVNULL)\n",
                                 arq.string()},
                                raiz());
        return arq;
    };
    struct Caso {
        std::string nome;
        std::function<fs::path()> fazer;
        bool desiste;  // whether the extraction while downloading gives up
        bool dois_umasks = false;
    };
    const std::vector<Caso> casos = {
        {"7z com um nome decomposto", nomes("Jogo.7z", {"-mx1"}, false), true},
        {"7z com um nome nas duas formas", nomes("Jogo.7z", {"-mx1"}, true), true},
        {"zip com um nome nas duas formas", nomes("Jogo.zip", {"-tzip"}, true), true},
        {"7z de um pipe", do_pipe, false},
        {"modos no 7z", modos("Jogo.7z", {"-mx1"}), false, true},
        {"modos no zip do 7-Zip", modos("Jogo.zip", {"-tzip"}), false, true},
        {"modos num zip feito à mão", [&] { return zip_a_mao("Jogo.zip", zip_modos); }, false, true},
        // A device's bytes: what the library reads of them is not what 7-Zip writes.
        {"zip com um dispositivo", [&] { return zip_a_mao("Jogo.zip", "e('Jogo/dispositivo', 'a', 0o020644)\n"); }, true},
    };
    for (const auto& c : casos) {
        for (const mode_t umask_ : c.dois_umasks ? std::vector<mode_t>{022, 027} : std::vector<mode_t>{022}) {
            SCOPED_TRACE(c.nome + ", umask " + std::to_string(umask_));
            const mode_t antes = ::umask(umask_);
            const fs::path arq = c.fazer();
            const auto esperado = arvore_do_7zz(arq);
            ASSERT_FALSE(esperado.empty());
            fs::remove_all(pasta);
            const Caminho baixado = baixando(arq);
            EXPECT_EQ(baixado.desistiu, c.desiste);
            EXPECT_EQ(baixado.erro, "");
            EXPECT_EQ(retrato(pasta), esperado);
            fs::remove_all(pasta);
            EXPECT_EQ(depois(arq), "");
            EXPECT_EQ(retrato(pasta), esperado);
            fs::remove_all(pasta);
            ::umask(antes);
        }
    }
}

// A 7z whose index declares 10^12 files: 7-Zip cannot open it, and neither path says more
// than that it is damaged.
TEST_F(ExtracaoContinua, ASevenZipThatDeclaresATrillionFilesReadsAsDamagedOnBothPaths) {
    escrever_arquivo(fonte / "vazio.txt", "");
    const fs::path um = raiz() / "arquivos" / "Um.7z";
    fs::create_directories(um.parent_path());
    teste::rodar_ferramenta({"7zz", "a", "-bd", "-mhc=off", um.string(), "vazio.txt"}, fonte);
    const fs::path tera = raiz() / "arquivos" / "Tera.7z";
    // The index (kHeader, kFilesInfo, then the count) gets 10^12 as its count, its CRCs redone.
    teste::rodar_ferramenta({"python3", "-c",
                             "import struct, sys, zlib\n"
                             "b = open(sys.argv[1], 'rb').read()\n"
                             "inicio, tamanho, _ = struct.unpack_from('<QQI', b, 12)\n"
                             "h = b[32 + inicio:32 + inicio + tamanho]\n"
                             "assert h[:3] == b'\\x01\\x05\\x01'\n"
                             "h = h[:2] + b'\\xff' + struct.pack('<Q', 10**12) + h[3:]\n"
                             "s = bytearray(b[:32 + inicio] + h)\n"
                             "struct.pack_into('<QQI', s, 12, inicio, len(h), zlib.crc32(h))\n"
                             "struct.pack_into('<I', s, 8, zlib.crc32(bytes(s[12:32])))\n"
                             "open(sys.argv[2], 'wb').write(bytes(s))\n",
                             um.string(), tera.string()},
                            raiz());
    const std::string danificado = "O arquivo Tera.7z está danificado.";
    const Caminho baixado = baixando(tera);
    EXPECT_TRUE(baixado.desistiu);
    EXPECT_EQ(baixado.erro, danificado);
    fs::remove_all(pasta);
    EXPECT_EQ(depois(tera), danificado);
}

TEST_F(ExtracaoContinua, ALinkThatLeadsOutAloneOrWithAnotherIsRefusedAndSaidTheSameWayOnBothPaths) {
    escrever_arquivo(raiz() / "data" / "tavix.db", "a loja do jogador");
    struct Caso {
        std::string nome;
        std::string entradas;
        std::string link, destino;  // the refused one, as the message names it
    };
    const std::vector<Caso> casos = {
        {"dois links que só juntos saem",
         "e('a/b/c/d/e/f.txt', 'f', 0o100644)\n"
         "link('a/b/c/d/e/X', '../../../..')\n"
         "link('a/b/c/d/e/P', 'X/../../../../../data/tavix.db')\n",
         "a/b/c/d/e/X", "../../../.."},
        {"sobe acima da própria pasta sem sair",
         "e('game.sfc', 'g', 0o100644)\nlink('dir/up', '../game.sfc')\n", "dir/up", "../game.sfc"},
        {"passa por um link anterior",
         "e('sub/f.txt', 'f', 0o100644)\nlink('l', 'sub')\nlink('m', 'l/f.txt')\n", "m", "l/f.txt"},
        {"absoluto", "e('f.txt', 'f', 0o100644)\nlink('abs', '" + (raiz() / "data" / "tavix.db").string() + "')\n",
         "abs", (raiz() / "data" / "tavix.db").string()},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const fs::path arq = zip_a_mao("Jogo.zip", c.entradas);
        const std::string recusa = extractor::detail::link_perigoso(arq, c.link, c.destino).what();
        fs::remove_all(pasta);
        const Caminho baixado = baixando(arq);
        EXPECT_FALSE(baixado.desistiu);
        EXPECT_EQ(baixado.erro, recusa);
        EXPECT_FALSE(fs::exists(pasta));
        EXPECT_EQ(depois(arq), recusa);
        EXPECT_EQ(ler_arquivo(raiz() / "data" / "tavix.db"), "a loja do jogador");
        fs::remove_all(pasta);
    }

    // A later entry never writes through a link: 7-Zip fails that entry, and so the game.
    const fs::path arq = zip_a_mao("Jogo.zip", "e('realdir/a', 'a', 0o100644)\nlink('lnkdir', 'realdir')\n"
                                               "e('lnkdir/x', 'x', 0o100644)\n");
    const Caminho baixado = baixando(arq);
    EXPECT_TRUE(baixado.desistiu);
    EXPECT_NE(baixado.erro, "");
    EXPECT_FALSE(fs::exists(pasta / "realdir" / "x"));
}

TEST_F(ExtracaoContinua, ABombReadsAsADamagedArchiveOrAsTheRoomItDeclares) {
    // A deflate stream of 64 MiB whose header says 1,000 bytes, and a 7z that honestly
    // unpacks 64 MiB of zeros from a few kilobytes; the work folder's disk holds 8 MiB.
    const fs::path mentira = raiz() / "arquivos" / "Mentira.zip";
    fs::create_directories(mentira.parent_path());
    teste::rodar_ferramenta(
        {"python3", "-c",
         "import zipfile, struct, sys\n"
         "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
         "z.writestr('grande.bin', b'\\0' * (64 << 20))\n"
         "z.close()\n"
         "b = bytearray(open(sys.argv[1], 'rb').read())\n"
         "struct.pack_into('<I', b, 22, 1000)\n"
         "c = b.find(b'PK\\x01\\x02')\n"
         "struct.pack_into('<I', b, c + 24, 1000)\n"
         "open(sys.argv[1], 'wb').write(bytes(b))\n",
         mentira.string()},
        raiz());
    escrever_arquivo(fonte / "Jogo" / "zeros.bin", std::string(64u << 20, '\0'));
    const fs::path bomba = empacotar("Bomba.7z", {"-mx1"});
    teste::DiscoPequeno disco(temp, 8u << 20);
    if (!disco.indisponivel().empty()) GTEST_SKIP() << disco.indisponivel();

    const std::string danificado = "O arquivo Mentira.zip está danificado.";
    const Caminho baixado = baixando(mentira);
    EXPECT_TRUE(baixado.desistiu);
    EXPECT_EQ(baixado.erro, danificado);
    fs::remove_all(pasta);
    EXPECT_EQ(depois(mentira), danificado);
    fs::remove_all(pasta);

    extractor::OpcoesExtracao op;
    op.como_o_7zip = true;
    try {
        extractor::extract(bomba, pasta, op);
        ADD_FAILURE() << "extraiu";
    } catch (const extractor::NotEnoughSpace& e) {
        EXPECT_EQ(e.need, 64u << 20);
        EXPECT_LT(e.free, 8u << 20);
    }
    EXPECT_FALSE(algum_arquivo(pasta));
}

}  // namespace
}  // namespace tavix
