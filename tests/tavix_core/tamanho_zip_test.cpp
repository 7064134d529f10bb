/*
 * Tests the sizing of a remote ZIP, which adds up its uncompressed sizes from a few HTTP range
 * requests instead of a full download. Some tests build real archives with the zip tool or libzip,
 * serve them from a local server, and compare the answer with the known or unzip-reported total
 * and the server's log of requested ranges. The others skip the network: they hand-build directory
 * bytes and pass them to the parser, or to the calculation through a reader lambda. Failures of
 * the public call show up as an empty optional, while the lower-level range fetch throws.
 */
#include "tavix_core/tamanho_zip.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
namespace tz = tamanho_zip;
using teste::escrever_arquivo;

// Runs a tool (argv, no shell) in `pasta` and returns what it printed; fails the test when
// the tool fails.
std::string rodar(const std::vector<std::string>& argv, const fs::path& pasta) {
    plataforma::linux::OpcoesProcesso op;
    op.argv = argv;
    op.pasta = pasta;
    const auto r = plataforma::linux::executar(op, std::chrono::seconds(60));
    // A non-fatal EXPECT, because fatal gtest assertions compile only in functions returning void.
    // The caller therefore still receives the output of a failed tool.
    EXPECT_TRUE(r.termino.sucesso()) << argv[0] << ": " << r.saida;
    return r.saida;
}

// The uncompressed total that unzip reports ("N files, X bytes uncompressed, ...").
std::uint64_t total_do_unzip(const fs::path& zip) {
    const std::string saida = rodar({"unzip", "-Zt", zip.string()}, zip.parent_path());
    std::smatch m;
    const std::regex re(R"((\d+) bytes uncompressed)");
    if (!std::regex_search(saida, m, re)) {
        ADD_FAILURE() << "saída inesperada do unzip: " << saida;
        // Zero doubles as the failure value, which is why ZipReal asserts a total above zero
        // before comparing anything with it.
        return 0;
    }
    std::uint64_t n = 0;
    const std::string s = m[1].str();
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

// An archive written by libzip from memory: `n` stored entries, entry i holding
// tamanho(i) bytes, and an optional archive comment.
void criar_com_libzip(const fs::path& destino, int n, const std::function<std::size_t(int)>& tamanho,
                      const std::string& comentario = {}) {
    int erro = 0;
    zip_t* z = zip_open(destino.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &erro);
    // A failed ASSERT leaves only this helper, not the calling test, so ZipReal checks for itself
    // that the archive exists.
    ASSERT_NE(z, nullptr);
    // libzip keeps a pointer to this buffer and reads it in zip_close, so it must outlive the
    // loop; static storage ensures that. tamanho(i) may not exceed these 4096 bytes; the callers
    // here stay at or below 100.
    static const std::string dados(4096, 'x');
    for (int i = 0; i < n; ++i) {
        zip_source_t* s = zip_source_buffer(z, dados.data(), tamanho(i), 0);
        // The index keeps names unique, since zip_file_add without the overwrite flag rejects a
        // name already in the archive.
        const std::string nome = "f" + std::to_string(i);
        const zip_int64_t idx = zip_file_add(z, nome.c_str(), s, 0);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (!comentario.empty()) {
        // The length field has 16 bits, so a comment can hold at most 65,535 bytes; a longer one
        // would be cut by the cast.
        ASSERT_EQ(zip_set_archive_comment(z, comentario.data(),
                                          static_cast<zip_uint16_t>(comentario.size())),
                  0);
    }
    // Nothing reaches the disk before zip_close, so most write errors surface here. On failure z
    // stays valid, which lets zip_strerror read the reason.
    ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// Sets the archive comment of an existing archive (libzip rewrites it).
void comentar(const fs::path& arquivo, const std::string& comentario) {
    int erro = 0;
    zip_t* z = zip_open(arquivo.c_str(), 0, &erro);
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_set_archive_comment(z, comentario.data(),
                                      static_cast<zip_uint16_t>(comentario.size())),
              0);
    ASSERT_EQ(zip_close(z), 0);
}

// A linear congruential generator that relies on unsigned wraparound and keeps the top byte of
// each state. The same seed gives the same bytes: seed 1 yields state 1103527590, whose top byte
// is 65. Such data barely compresses, so archives built from it stay about as large as their
// input.
std::string bytes_pseudoaleatorios(std::size_t n, unsigned semente) {
    std::string s(n, '\0');
    unsigned x = semente;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Requested ranges of the recorded requests as (first, last).
std::vector<std::pair<std::int64_t, std::int64_t>> faixas(const std::vector<teste::PedidoRecebido>& ps) {
    std::vector<std::pair<std::int64_t, std::int64_t>> r;
    const std::regex re(R"(bytes=(\d+)-(\d+))");
    for (const auto& p : ps) {
        const std::string v = p.cabecalho("Range").value_or("");
        std::smatch m;
        if (std::regex_match(v, m, re)) {
            r.emplace_back(std::stoll(m[1].str()), std::stoll(m[2].str()));
        } else {
            // A missing or differently shaped Range header becomes (-1, -1) instead of being
            // dropped, so result i still belongs to request i and the range checks fail on it.
            r.emplace_back(-1, -1);
        }
    }
    return r;
}

// Each test gets its own folder and server. Members are destroyed in reverse order, so the server
// goes away before the folder holding the files it serves.
class TamanhoZip : public ::testing::Test {
protected:
    teste::PastaTemporaria pasta{"tavix-zip"};
    teste::ServidorHttp srv;

    std::optional<std::uint64_t> medir(const std::string& rota, const fs::path& arquivo) {
        // The route must exist before the call. The exact file size goes along because the
        // position of the tail request is computed from it.
        srv.rota(rota, teste::Rota{.arquivo = arquivo});
        return tz::tamanho_descompactado(srv.url(rota),
                                         static_cast<std::int64_t>(fs::file_size(arquivo)));
    }
};

// One archive layout: criar must leave a finished archive at `zip` and may use `pasta` for its
// input files.
struct Caso {
    std::string nome;
    std::function<void(const fs::path& pasta, const fs::path& zip)> criar;
    std::size_t pedidos;  // range requests the sizing makes for this layout
};

const std::vector<Caso>& casos_reais() {
    static const std::vector<Caso> casos = {
        {"zip_com_pastas",
         [](const fs::path& p, const fs::path& zip) {
             // Incompressible data keeps the archive larger than the 65,557-byte tail, so the
             // first range starts past byte 0. The directory of these few entries fits in the
             // tail, hence one request.
             escrever_arquivo(p / "src/jogo.bin", bytes_pseudoaleatorios(300000, 1));
             escrever_arquivo(p / "src/leia-me.txt", std::string(50000, 'a'));
             escrever_arquivo(p / "src/sub/vazio.dat", "");
             escrever_arquivo(p / "src/sub/nome com espaço.txt", "olá");
             rodar({"zip", "-q", "-r", zip.string(), "src"}, p);
         },
         1},
        {"zip_com_senha",
         [](const fs::path& p, const fs::path& zip) {
             escrever_arquivo(p / "s/a.bin", bytes_pseudoaleatorios(200000, 2));
             escrever_arquivo(p / "s/b.txt", std::string(123456, 'b'));
             // Encryption covers the file data but leaves the sizes in the central directory
             // readable, so the total is still 200,000 + 123,456 = 323,456.
             rodar({"zip", "-q", "-r", "-P", "segredo", zip.string(), "s"}, p);
         },
         1},
        {"comentario_de_65535_bytes",
         [](const fs::path& p, const fs::path& zip) {
             escrever_arquivo(p / "c/a.bin", bytes_pseudoaleatorios(150000, 3));
             escrever_arquivo(p / "c/b.txt", "conteúdo");
             rodar({"zip", "-q", "-r", zip.string(), "c"}, p);
             // The longest possible comment plus the 22-byte end record fills the 65,557-byte tail
             // exactly. The directory lies just before it and takes a second request.
             comentar(zip, std::string(65535, 'c'));
         },
         2},
        {"zip64_com_70000_entradas",
         [](const fs::path&, const fs::path& zip) {
             // More than 65,535 entries overflow the 16-bit count and force ZIP64 records. At 46
             // bytes or more per header the directory exceeds 3 MB, so it needs a request of its
             // own after the tail.
             criar_com_libzip(zip, 70000, [](int i) { return static_cast<std::size_t>(i % 37); });
         },
         2},
        {"zip64_com_registro_fora_da_cauda",
         [](const fs::path&, const fs::path& zip) {
             // A 65,500-byte comment leaves the locator in the tail but not the record.
             criar_com_libzip(
                 zip, 66000, [](int i) { return static_cast<std::size_t>((i * 7) % 101); },
                 std::string(65500, 'k'));
         },
         3},
    };
    return casos;
}

// The parameter is an index into casos_reais(), which also supplies the readable test name.
class ZipReal : public TamanhoZip, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ZipReal, TotalIgualAoDoUnzip) {
    const Caso& caso = casos_reais().at(GetParam());
    const fs::path zip = pasta.caminho() / "pacote.zip";
    caso.criar(pasta.caminho(), zip);
    ASSERT_TRUE(fs::exists(zip));
    const auto tamanho = static_cast<std::int64_t>(fs::file_size(zip));
    const std::uint64_t esperado = total_do_unzip(zip);
    ASSERT_GT(esperado, 0u);

    // An empty optional never equals a plain number, so a failed measurement fails here too.
    EXPECT_EQ(medir("/pacote.zip", zip), esperado);

    const auto pedidos = srv.pedidos("/pacote.zip");
    EXPECT_EQ(pedidos.size(), caso.pedidos);
    for (const auto& p : pedidos) {
        EXPECT_EQ(p.cabecalho("User-Agent").value_or(""), tz::USER_AGENT);
    }
    const auto fx = faixas(pedidos);
    ASSERT_FALSE(fx.empty());
    // The first request is the tail: the last 65,557 bytes.
    EXPECT_EQ(fx[0], std::make_pair(tamanho - tz::EOCD_MAX, tamanho - 1));
    for (std::size_t i = 1; i < fx.size(); ++i) {
        EXPECT_GE(fx[i].first, 0);
        EXPECT_LE(fx[i].second, tamanho - 1);
        // Only the first byte is checked: a later range must start before the tail, though it may
        // run on into it.
        EXPECT_LT(fx[i].first, tamanho - tz::EOCD_MAX) << "pediu de novo bytes da cauda";
    }
    // A ZIP64 record outside the tail is asked alone: 56 bytes.
    if (caso.pedidos == 3) {
        // With a 65,500-byte comment the end record starts 65,522 bytes from the end, the 20-byte
        // locator 65,542 and the 56-byte record 65,598, which is 41 bytes before the tail. The
        // order is then tail, record, directory, so the record is fx[1].
        EXPECT_EQ(fx[1].second - fx[1].first + 1, 56);
    }
}

// The upper bound is exclusive: 0 to 4 cover the five cases. A case added to casos_reais() runs
// only if this bound grows with it.
INSTANTIATE_TEST_SUITE_P(Arquivos, ZipReal, ::testing::Range<std::size_t>(0, 5),
                         [](const ::testing::TestParamInfo<std::size_t>& i) {
                             return casos_reais().at(i.param).nome;
                         });

TEST_F(TamanhoZip, ArquivoMenorQueACaudaELidoDoPrimeiroByteNumPedido) {
    escrever_arquivo(pasta.caminho() / "p/a.txt", std::string(3000, 'a'));
    escrever_arquivo(pasta.caminho() / "p/b.txt", "bb");
    const fs::path zip = pasta.caminho() / "p.zip";
    rodar({"zip", "-q", "-r", zip.string(), "p"}, pasta.caminho());
    const auto tamanho = static_cast<std::int64_t>(fs::file_size(zip));
    ASSERT_LT(tamanho, tz::EOCD_MAX);

    // 3000 + 2 bytes. A tail of 65,557 bytes would start before the file does, so the range is
    // clamped to begin at byte 0.
    EXPECT_EQ(medir("/p.zip", zip), std::optional<std::uint64_t>(3002));
    const auto fx = faixas(srv.pedidos("/p.zip"));
    ASSERT_EQ(fx.size(), 1u);
    EXPECT_EQ(fx[0], std::make_pair(std::int64_t{0}, tamanho - 1));
}

TEST_F(TamanhoZip, FalhasDaoNenhum) {
    // A real archive behind a server that ignores ranges.
    escrever_arquivo(pasta.caminho() / "r/a.bin", bytes_pseudoaleatorios(90000, 4));
    const fs::path zip = pasta.caminho() / "r.zip";
    rodar({"zip", "-q", "-r", zip.string(), "r"}, pasta.caminho());
    srv.rota("/ignora.zip", teste::Rota{.arquivo = zip, .range = teste::ModoRange::Ignorar});
    EXPECT_EQ(tz::tamanho_descompactado(srv.url("/ignora.zip"),
                                        static_cast<std::int64_t>(fs::file_size(zip))),
              std::nullopt);

    // Not a ZIP: no end record in the tail.
    const fs::path lixo = pasta.caminho() / "lixo.zip";
    escrever_arquivo(lixo, bytes_pseudoaleatorios(200000, 5));
    EXPECT_EQ(medir("/lixo.zip", lixo), std::nullopt);

    // Every entry is an empty file: the sum is 0.
    escrever_arquivo(pasta.caminho() / "v/a", "");
    escrever_arquivo(pasta.caminho() / "v/b", "");
    const fs::path vazios = pasta.caminho() / "v.zip";
    rodar({"zip", "-q", "-r", vazios.string(), "v"}, pasta.caminho());
    // A zero sum is reported as unknown, not as a size of 0; an optional holding 0 would fail this
    // check.
    EXPECT_EQ(medir("/v.zip", vazios), std::nullopt);

    // Unknown, tiny or absent sizes ask nothing.
    srv.limpar_pedidos();
    EXPECT_EQ(tz::tamanho_descompactado(srv.url("/r.zip"), std::nullopt), std::nullopt);
    EXPECT_EQ(tz::tamanho_descompactado(srv.url("/r.zip"), 0), std::nullopt);
    EXPECT_EQ(tz::tamanho_descompactado(srv.url("/r.zip"), 99), std::nullopt);
    EXPECT_TRUE(srv.pedidos().empty());

    // Missing file and refused connection.
    EXPECT_EQ(tz::tamanho_descompactado(srv.url("/nao-existe.zip"), 5000), std::nullopt);
    EXPECT_EQ(tz::tamanho_descompactado("http://127.0.0.1:1/x.zip", 5000), std::nullopt);
}

TEST_F(TamanhoZip, RespostaMaiorQueOLimiteFalha) {
    // A server that answers 206 but sends more than 24 MiB.
    srv.rota("/grande", teste::Rota{.status = 206,
                                    .cabecalhos = {{"Content-Range", "bytes 0-0/1"}},
                                    .tamanho_sintetico = static_cast<std::uint64_t>(tz::CD_MAX) + 4096});
    try {
        // Only one byte is asked for and the status is a valid 206, so it is the size of the body,
        // 4096 bytes over the limit, that triggers the error.
        tz::detail::faixa(srv.url("/grande"), 0, 0);
        FAIL() << "esperava ErroFaixa";
    } catch (const tz::ErroFaixa& e) {
        EXPECT_STREQ(e.what(), "faixa grande demais");
    }
    srv.rota("/inteiro", teste::Rota{.corpo = "abc", .range = teste::ModoRange::Ignorar});
    try {
        // A 200 answer is refused even though its body is short, because its bytes need not start
        // at the requested offset.
        tz::detail::faixa(srv.url("/inteiro"), 0, 1);
        FAIL() << "esperava ErroFaixa";
    } catch (const tz::ErroFaixa& e) {
        EXPECT_STREQ(e.what(), "servidor sem Range (200)");
    }
}

// --- Central-directory parsing over hand-built bytes -------------------------------------

void por16(std::string& b, std::uint16_t v) {
    // Low byte first, as ZIP stores its integers: 0x1234 becomes 34 12. The wider helpers build on
    // this one and also write the low half first.
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
}
void por32(std::string& b, std::uint32_t v) {
    por16(b, static_cast<std::uint16_t>(v & 0xFFFF));
    por16(b, static_cast<std::uint16_t>(v >> 16));
}
void por64(std::string& b, std::uint64_t v) {
    por32(b, static_cast<std::uint32_t>(v & 0xFFFFFFFFu));
    por32(b, static_cast<std::uint32_t>(v >> 32));
}

// One central-directory header with the given 32-bit size, name and extra field.
std::string cabecalho(std::uint32_t tamanho, const std::string& nome, const std::string& extra = {},
                      const std::string& comentario = {}) {
    // The fixed part adds up to 46 bytes (4 + 20 + 4 + 2 + 2 + 2 + 12), followed by name, extra
    // field and comment in that order. The three lengths must match those strings, since the
    // parser uses them to find the next header; cabecalho(10, "a") is 47 bytes.
    std::string b;
    por32(b, tz::ENTRADA);
    b.append(20, '\0');  // versions, flags, method, time, date, crc, compressed size
    por32(b, tamanho);
    por16(b, static_cast<std::uint16_t>(nome.size()));
    por16(b, static_cast<std::uint16_t>(extra.size()));
    por16(b, static_cast<std::uint16_t>(comentario.size()));
    b.append(12, '\0');  // disk, attributes, local header offset
    return b + nome + extra + comentario;
}

std::string registro_extra(std::uint16_t id, const std::string& dados) {
    // Id, data length, data: a ZIP64 record (id 1) holding one 64-bit size takes 4 + 8 = 12 bytes.
    std::string b;
    por16(b, id);
    por16(b, static_cast<std::uint16_t>(dados.size()));
    return b + dados;
}

std::string u64(std::uint64_t v) {
    std::string b;
    por64(b, v);
    return b;
}

TEST(SomarEntradas, TamanhosDe32E64Bits) {
    // Above the 32-bit maximum of 4,294,967,295, so the sum is right only if the size is read and
    // added in 64 bits.
    const std::uint64_t grande = 5'000'000'000ULL;
    struct C {
        std::string nome;
        std::string cd;
        std::uint64_t limite;
        tz::Soma esperado;
    };
    const std::string duas = cabecalho(10, "a", "", "coment") + cabecalho(32, "b/c.bin");
    // Expected values are {sum, headers counted}. A size of 0xFFFFFFFF means the real one is in
    // the ZIP64 extra record; if that is absent or shorter than 8 bytes, the entry adds 0 but
    // still counts, as in 0 + 3 with two headers. A wrong signature or a header cut to 40 bytes
    // ends the walk and keeps what was summed before it.
    const std::vector<C> casos = {
        {"dois cabeçalhos simples", duas, 100, {42, 2}},
        {"limite de cabeçalhos", duas, 1, {10, 1}},
        {"assinatura errada encerra",
         cabecalho(7, "x") + std::string(46, 'Z') + cabecalho(9, "y"), 100, {7, 1}},
        {"tamanho ZIP64 no campo extra, depois de outro registro",
         cabecalho(0xFFFFFFFFu, "g.iso",
                   registro_extra(0x5455, std::string(5, '\1')) + registro_extra(1, u64(grande))) +
             cabecalho(1, "z"),
         100, {grande + 1, 2}},
        {"registro ZIP64 cortado conta zero",
         cabecalho(0xFFFFFFFFu, "g.iso", registro_extra(1, std::string(4, '\0'))) + cabecalho(3, "z"),
         100, {3, 2}},
        {"sem registro ZIP64 conta zero", cabecalho(0xFFFFFFFFu, "g.iso") + cabecalho(5, "z"), 100,
         {5, 2}},
        {"cabeçalho incompleto é ignorado", cabecalho(8, "a") + cabecalho(9, "b").substr(0, 40), 100,
         {8, 1}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        const auto s = tz::somar_entradas(c.cd, c.limite);
        EXPECT_EQ(s.bytes, c.esperado.bytes);
        EXPECT_EQ(s.cabecalhos, c.esperado.cabecalhos);
    }
}

// End record for a directory of `tam` bytes at `off` with `n` entries.
std::string fim_de_diretorio(std::uint16_t n, std::uint32_t tam, std::uint32_t off) {
    // Exactly 22 bytes: signature, two zero disk numbers, the entry count for this disk and in
    // total, directory size and offset, and a zero comment length.
    std::string b;
    por32(b, tz::EOCD);
    por16(b, 0);
    por16(b, 0);
    por16(b, n);
    por16(b, n);
    por32(b, tam);
    por32(b, off);
    por16(b, 0);
    return b;
}

TEST(CalcularTamanho, DiretorioAcimaDe24MiBNaoEPedido) {
    // A file of 40 MB whose end record claims a 24 MiB + 1 directory.
    const std::int64_t tamanho = 40'000'000;
    const std::uint32_t tam_cd = static_cast<std::uint32_t>(tz::CD_MAX) + 1;
    // The offset makes the claimed directory end exactly where the end record begins (14,834,153 +
    // 25,165,825 = 39,999,978). It is consistent with the file size, which leaves the 24 MiB limit
    // as the reason for refusal.
    const std::string cauda = std::string(1000, '\0') +
                              fim_de_diretorio(3, tam_cd, static_cast<std::uint32_t>(tamanho - 22 - tam_cd));
    int pedidos = 0;
    const auto ler = [&](std::int64_t a, std::int64_t b) {
        ++pedidos;
        EXPECT_EQ(b, tamanho - 1);
        EXPECT_EQ(a, tamanho - tz::EOCD_MAX);
        // Both ends of a range are inclusive, hence the + 1. Zeros pad the front so the end record
        // lands on the last bytes of the file.
        return std::string(static_cast<std::size_t>(b - a + 1) - cauda.size(), '\0') + cauda;
    };
    EXPECT_EQ(tz::detail::calcular(tamanho, ler), std::nullopt);
    EXPECT_EQ(pedidos, 1);
}

TEST(CalcularTamanho, DiretorioAlemDoFimDoArquivoDaNenhum) {
    const std::string cd = cabecalho(50, "a");
    // Offset + size runs past the end of the 200-byte file.
    std::string arquivo(200, '\0');
    // The header takes 47 bytes, so offset 190 puts its end at 237, past the 200 bytes.
    const std::string fim = fim_de_diretorio(1, static_cast<std::uint32_t>(cd.size()), 190);
    arquivo.replace(arquivo.size() - fim.size(), fim.size(), fim);
    // Captures the archive by reference, so the second half of the test reads the bytes patched in
    // below.
    const auto ler = [&](std::int64_t a, std::int64_t b) {
        return arquivo.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1));
    };
    EXPECT_EQ(tz::detail::calcular(200, ler), std::nullopt);
    // The same directory placed where the record says sums to 50.
    arquivo.replace(100, cd.size(), cd);
    const std::string certo = fim_de_diretorio(1, static_cast<std::uint32_t>(cd.size()), 100);
    arquivo.replace(arquivo.size() - certo.size(), certo.size(), certo);
    EXPECT_EQ(tz::detail::calcular(200, ler), std::optional<std::uint64_t>(50));
}

}  // namespace
}  // namespace tavix
