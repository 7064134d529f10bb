/*
 * Exercises archive extraction from choosing a tool to placing the extracted art, with real 7-Zip,
 * unrar and a scripted tool as well as the built-in ZIP reader. The fixture gives a test its own
 * installation folder and a PATH that holds nothing but its `bin_`, so a tool exists for `extract`
 * only when the test installs it. Fixtures are packed by system programs through `rodar`, or byte
 * by byte where no program can make them. A test then calls `extract` and checks the files
 * written, the exact error text, the progress reports or the argument log left by the scripted
 * tool. Helpers in `ex::detail` are also called directly for boundaries that a whole extraction
 * would not isolate.
 */
#include "tavix_core/extractor.hpp"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/rar_armazenado.hpp"

using namespace tavix;
namespace ex = tavix::extractor;
namespace pl = tavix::plataforma::linux;
namespace fs = std::filesystem;
using teste::escrever_arquivo;
using teste::ler_arquivo;

namespace {

using Relogio = std::chrono::steady_clock;

// The wrappers written by `ferramenta_falsa` exec this one script by its path in the test source
// tree, so the script has to stay at this place for the fixture to work.
const fs::path STUB = fs::path(TAVIX_TESTS_DIR) / "tavix_core" / "extractor" / "ferramenta_falsa.sh";
// Compared as a whole with `what()`, which stays in Portuguese whatever language is selected. A
// change of wording in the extractor must be made here too.
constexpr const char* SEM_FERRAMENTA =
    "Nenhuma ferramenta de extração encontrada em utilitarios/ (7-Zip ou WinRAR).";

// Runs a Debian tool that makes a fixture; fails the test with its output when it fails.
void rodar(const std::vector<std::string>& argv, const fs::path& pasta) {
    // Failure is thrown instead of asserted because an ASSERT would leave only this helper and let
    // the caller go on with a missing fixture. The exception crosses the helpers and ends the
    // test.
    pl::OpcoesProcesso op;
    op.argv = argv;
    op.pasta = pasta;
    // The fixture has already pointed the process's own PATH at `bin_`, so the system folders are
    // named here. The fixed locale keeps accented names and messages in UTF-8 on whatever machine
    // runs the tests.
    op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    const auto r = pl::executar(op, std::chrono::seconds(60));
    if (!r.termino.sucesso()) {
        throw std::runtime_error(argv.front() + " falhou: " + r.saida);
    }
}

// Searches the system folders directly, not the process PATH, which the fixture has reduced to
// `bin_`. A program that is not installed fails the test instead of skipping it.
fs::path programa_real(const std::string& nome) {
    const auto p = pl::procurar_no_path(nome, std::string("/usr/bin:/bin"));
    if (!p) throw std::runtime_error(nome + " não instalado");
    return *p;
}

// Replaces every occurrence of `de` by `para` (same length) in a file: entry names in a
// ZIP's local and central headers are not covered by any checksum.
void trocar_bytes(const fs::path& arquivo, const std::string& de, const std::string& para) {
    // Equal lengths keep the name-length fields and the recorded offsets true, so the archive
    // remains readable after the change.
    ASSERT_EQ(de.size(), para.size());
    std::string dados = ler_arquivo(arquivo);
    std::size_t pos = 0;
    int trocas = 0;
    // The search resumes after the text just written, so a replacement is not matched again. One
    // entry name normally counts twice, once in its local header and once in the central
    // directory.
    while ((pos = dados.find(de, pos)) != std::string::npos) {
        dados.replace(pos, de.size(), para);
        pos += para.size();
        ++trocas;
    }
    // Without a match the archive would keep its harmless names and a test of escaping paths would
    // pass without testing anything.
    ASSERT_GT(trocas, 0);
    escrever_arquivo(arquivo, dados);
}

// The same length and seed give the same bytes on each call, so a test can regenerate the expected
// content instead of keeping it. Bytes like these hardly compress.
std::string aleatorio(std::size_t n, unsigned semente) {
    std::mt19937 gerador(semente);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gerador() & 0xFF);
    return s;
}

using teste::bloco_rar;
using teste::crc32;
using teste::entrada_rar;
using teste::le16;
using teste::le32;

// Writes a small real RAR archive (no RAR encoder exists in Debian, so it is made here).
void criar_rar(const fs::path& destino) {
    // The entry without content is the folder that holds rom.bin. Names use the backslash as
    // separator, and the extracted file is later expected at jogo/rom.bin.
    escrever_arquivo(destino, teste::rar_armazenado({{"jogo", std::nullopt},
                                                     {"jogo\\rom.bin", std::string("conteudo da rom\n")}}));
}

// Lowest byte first, as ZIP stores its integers: 0x0102 becomes 02 01 followed by six zero bytes.
void le64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A ZIP with one stored entry whose central directory declares `declarado` bytes (ZIP64
// sizes): the archive is tiny whatever it claims.
void criar_zip_declarando(const fs::path& destino, const std::string& nome, const std::string& dados,
                          std::uint64_t declarado) {
    // The same ZIP64 extra field goes into both headers. It takes 20 bytes: 2 for the identifier,
    // 2 for the payload length of 16, and 8 for each size. That total is the 20 written as extra
    // length in each header.
    auto extra = [&] {
        std::string e;
        le16(e, 0x0001);
        le16(e, 16);
        le64(e, declarado);    // uncompressed
        le64(e, dados.size()); // compressed
        return e;
    };
    std::string z;
    // Local header of the only entry, 30 bytes before the name. The fields have no separators, so
    // the order and width of these writes are the format itself.
    le32(z, 0x04034b50);
    le16(z, 45);
    le16(z, 0);
    le16(z, 0);  // stored
    le16(z, 0);
    // Packed date whose month and day are both 1, since zero would name no valid day or month.
    le16(z, 0x21);
    // Checksum of the bytes really stored, which leaves the declared uncompressed size as the one
    // untrue value in the archive.
    le32(z, crc32(dados));
    // All bits set in a 32-bit size sends the reader to the ZIP64 extra field, where the real
    // 64-bit values are.
    le32(z, 0xFFFFFFFFu);
    le32(z, 0xFFFFFFFFu);
    le16(z, static_cast<std::uint16_t>(nome.size()));
    le16(z, 20);
    z += nome + extra() + dados;
    // Taken before the central header is appended, because the end record needs the offset where
    // the directory begins. With the name jogo.iso and 1000 data bytes it is 30 + 8 + 20 + 1000 =
    // 1058.
    const std::size_t inicio_central = z.size();
    // Central header, 46 bytes before the name. It repeats the checksum, the marked sizes and the
    // extra field of the local header, so both places declare the same size.
    le32(z, 0x02014b50);
    le16(z, 45);
    le16(z, 45);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0x21);
    le32(z, crc32(dados));
    le32(z, 0xFFFFFFFFu);
    le32(z, 0xFFFFFFFFu);
    le16(z, static_cast<std::uint16_t>(nome.size()));
    le16(z, 20);
    le16(z, 0);
    le16(z, 0);
    le16(z, 0);
    le32(z, 0);
    // Offset of the local header: zero, as the only entry starts the file.
    le32(z, 0);
    z += nome + extra();
    // Measured before the end record is added, otherwise that record would count as part of the
    // directory. For jogo.iso it is 46 + 8 + 20 = 74 bytes, and the whole file comes to 1058 + 74
    // + 22 = 1154.
    const std::size_t tamanho_central = z.size() - inicio_central;
    // The classic end record is enough: one entry, a small directory and a small offset all fit
    // its fields. Only the entry's sizes need ZIP64.
    le32(z, 0x06054b50);
    le16(z, 0);
    le16(z, 0);
    le16(z, 1);
    le16(z, 1);
    le32(z, static_cast<std::uint32_t>(tamanho_central));
    le32(z, static_cast<std::uint32_t>(inicio_central));
    le16(z, 0);
    escrever_arquivo(destino, z);
}

// One call of the progress callback, with fraction and text kept together so that a test can check
// that they agree.
struct Relato {
    double fracao;
    std::string texto;
};

// Isolates a test by giving it its own folders and changing the process environment, which
// `extract` and the tools it starts then see. Tests add tools and archives after SetUp, and
// nothing is installed by default.
class Extracao : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        // Comes first because the paths below hang from `raiz()`, which belongs to the base
        // fixture.
        InstalacaoTemporaria::SetUp();
        bin_ = raiz() / "bin";
        fs::create_directories(bin_);
        // Only what a test puts in `bin` or in utilitarios/ is found.
        ::setenv("PATH", bin_.c_str(), 1);
        // Only the path is set. The file appears when the scripted tool first runs, so its absence
        // proves that this tool was not called.
        log_ = raiz() / "stub.log";
        ::setenv("TAVIX_STUB_LOG", log_.c_str(), 1);
        fontes_ = raiz() / "fontes";
        // Left uncreated on purpose, unlike `fontes_`: tests check that the extractor makes the
        // destination, parents included.
        destino_ = raiz() / "saida" / "jogo";
        fs::create_directories(fontes_);
    }

    // Links the real program under its own name, which is the name the extractor searches for. A
    // second call for the same name throws because the link already exists.
    void com_no_path(const std::string& nome) {
        fs::create_symlink(programa_real(nome), bin_ / nome);
    }

    // Puts the stand-in tool at utilitarios/<pasta>/<nome>, running in `modo`.
    fs::path ferramenta_falsa(const std::string& pasta, const std::string& nome,
                              const std::string& modo) {
        // The wrapper sets the mode for its own run and passes its arguments on unchanged, so two
        // tools in one test can behave differently. The file name matters, since the extractor
        // finds the tool by it and quotes it in its messages.
        const fs::path alvo = paths::UTILITARIOS_DIR / pasta / nome;
        escrever_arquivo(alvo, "#!/bin/sh\nTAVIX_STUB_MODO=" + modo + " exec '" + STUB.string() +
                                   "' \"$@\"\n");
        // The extractor starts the file as a program, so it needs the execute bit. Adding leaves
        // the other permission bits as they were.
        fs::permissions(alvo, fs::perms::owner_all, fs::perm_options::add);
        return alvo;
    }

    // Arguments each stand-in call received, one list per call.
    std::vector<std::vector<std::string>> chamadas() const {
        // Begins with one open list. A line "--" ends a call and opens the next list, so after the
        // last call an empty one is left over and popped below. For example, the lines x, -y, --
        // give a single call {x, -y}, and an empty log gives no calls.
        std::vector<std::vector<std::string>> todas(1);
        const std::string texto = ler_arquivo(log_);
        std::size_t inicio = 0;
        while (inicio < texto.size()) {
            const auto fim = texto.find('\n', inicio);
            // When the last line has no newline, `fim` is npos and the length reaches past the
            // end, which substr cuts to the rest of the text. The break below then ends the loop.
            const std::string linha = texto.substr(inicio, fim - inicio);
            if (linha == "--") {
                todas.emplace_back();
            } else {
                todas.back().push_back(linha);
            }
            if (fim == std::string::npos) break;
            inicio = fim + 1;
        }
        todas.pop_back();
        return todas;
    }

    // A folder of files to pack: jogo/rom.bin and jogo/sub/extra.txt.
    fs::path arvore_de_jogo(const std::string& nome = "conteudo") {
        // The content is fixed so that `confere_arvore` can check it after any kind of packing.
        // The two files also cover a hardly compressible file and a nested folder.
        const fs::path p = fontes_ / nome;
        escrever_arquivo(p / "jogo" / "rom.bin", aleatorio(3000, 7));
        escrever_arquivo(p / "jogo" / "sub" / "extra.txt", "texto extra\n");
        return p;
    }

    void confere_arvore(const fs::path& saida) {
        // Regenerates rom.bin from the same length and seed as `arvore_de_jogo`, so the two
        // helpers must be changed together. EXPECT reports both files even when the first differs.
        EXPECT_EQ(ler_arquivo(saida / "jogo" / "rom.bin"), aleatorio(3000, 7));
        EXPECT_EQ(ler_arquivo(saida / "jogo" / "sub" / "extra.txt"), "texto extra\n");
    }

    fs::path zip_de(const fs::path& pasta, const std::string& nome,
                    const std::optional<std::string>& senha = std::nullopt) {
        // Packs "." from inside the folder, which makes the entry names relative to it. The zip
        // program updates an archive that already exists, so a test reusing a name has to remove
        // the old file first.
        const fs::path z = fontes_ / nome;
        std::vector<std::string> argv = {"zip", "-q", "-r", "-X"};
        if (senha) {
            argv.push_back("-P");
            argv.push_back(*senha);
        }
        argv.push_back(z.string());
        argv.push_back(".");
        rodar(argv, pasta);
        return z;
    }

    // A ZIP whose entries are "../../a" and "/abs/b" (made from safe names, then renamed).
    fs::path zip_escapando(const std::optional<std::string>& senha) {
        // The placeholder names are as long as the names that replace them: xx/xx/a and ../../a
        // have 7 characters, zabs/b and /abs/b have 6. They are packed as ordinary paths because
        // the zip program would not store the escaping ones as written.
        const fs::path pasta = fontes_ / "fuga";
        escrever_arquivo(pasta / "xx" / "xx" / "a", "escapou?\n");
        escrever_arquivo(pasta / "zabs" / "b", "raiz?\n");
        const fs::path z = fontes_ / "fuga.zip";
        std::vector<std::string> argv = {"zip", "-q", "-X", "-0"};
        if (senha) {
            argv.push_back("-P");
            argv.push_back(*senha);
        }
        argv.insert(argv.end(), {z.string(), "xx/xx/a", "zabs/b"});
        rodar(argv, pasta);
        // Works with a password too, as ZIP's traditional encryption covers the entry data and not
        // the names.
        trocar_bytes(z, "xx/xx/a", "../../a");
        trocar_bytes(z, "zabs/b", "/abs/b");
        return z;
    }

    fs::path bin_, log_, fontes_, destino_;
};

// ---- names, factor and space ----

TEST(ExtratorNomes, ReconheceArquivosEPrimeiroVolume) {
    // Pins the rules on names: case does not matter, the last suffix decides, a bare ".zip" has no
    // name before it, and a folder ending in .zip does not make its files archives. Among numbered
    // volumes only .7z.001 is accepted, neither .001 alone nor .zip.001.
    const std::vector<std::pair<std::string, bool>> casos = {
        {"Jogo.zip", true},        {"JOGO.ZIP", true},       {"jogo.7z", true},
        {"jogo.RaR", true},        {"Jogo.wsquashfs", true}, {"Jogo.iso.7z.001", true},
        {"Jogo.7Z.001", true},     {"Jogo.r00", false},      {"Jogo.iso", false},
        {"Jogo.zip.001", false},   {".zip", false},          {"Jogo.001", false},
        {"pasta.zip/jogo.bin", false},
    };
    for (const auto& [nome, esperado] : casos) {
        EXPECT_EQ(ex::is_archive(nome), esperado) << nome;
    }
}

TEST(ExtratorNomes, FatorDeExpansaoNaFronteiraDe4GiB) {
    // The limit itself belongs to the large side: exactly 4294967296 bytes use 1.15, and one byte
    // less uses 2.2.
    const std::uintmax_t g = ex::detail::GRANDE;
    EXPECT_EQ(g, 4294967296ULL);
    EXPECT_EQ(ex::expansion_factor(g), 1.15);
    EXPECT_EQ(ex::expansion_factor(g + 1), 1.15);
    EXPECT_EQ(ex::expansion_factor(g - 1), 2.2);
    EXPECT_EQ(ex::expansion_factor(0), 2.2);
    // Whole part of size × factor, as the check computes it.
    EXPECT_EQ(ex::detail::bytes_necessarios(1073741824ULL, ex::expansion_factor(1073741824ULL)),
              2362232012ULL);
    EXPECT_EQ(ex::detail::bytes_necessarios(g, ex::expansion_factor(g)), 4939212390ULL);
    // The need is not monotonic across the limit. One byte below it, 4294967295 × 2.2 gives
    // 9448928049 bytes, almost twice the 4939212390 needed by a file one byte larger.
    EXPECT_EQ(ex::detail::bytes_necessarios(g - 1, ex::expansion_factor(g - 1)), 9448928049ULL);
}

TEST_F(Extracao, EspacoInsuficienteNoDiscoReal) {
    const std::uintmax_t livre = ex::detail::free_bytes(raiz());
    // Stops here if the reading is implausibly large, since the file size below is built from it.
    ASSERT_LT(livre, std::uintmax_t{1} << 60) << "free bytes unreadable here";
    // A sparse archive a little larger than the free space: its need cannot fit.
    const fs::path arquivo = fontes_ / "enorme.7z";
    escrever_arquivo(arquivo, "");
    // Setting the length allocates no data blocks, so the file can be larger than the disk has
    // room for. With 10 GiB free it is 11 GiB long and needs at least 11 × 1.15 = 12.65 GiB, so
    // the check fails with either factor.
    fs::resize_file(arquivo, livre + (std::uintmax_t{1} << 30));
    const std::uintmax_t tamanho = fs::file_size(arquivo);
    const std::uintmax_t need =
        ex::detail::bytes_necessarios(tamanho, ex::expansion_factor(tamanho));

    try {
        ex::check_space(arquivo, destino_);
        FAIL() << "no NotEnoughSpace";
    } catch (const ex::NotEnoughSpace& e) {
        EXPECT_EQ(e.need, need);
        // Free space is read again inside the check and other programs may have changed it since,
        // so it is compared with the need and not with `livre`.
        EXPECT_LT(e.free, need);
        EXPECT_EQ(std::string(e.what()), "need " + std::to_string(need) + " bytes, " +
                                             std::to_string(e.free) + " free");
    }
    // The destination is made even though the check then fails, since SetUp did not create it.
    EXPECT_TRUE(fs::is_directory(destino_));

    // extract checks before it looks for a tool (none exists here), and the error is an
    // ExtractionError.
    EXPECT_THROW(ex::extract(arquivo, destino_), ex::NotEnoughSpace);
    try {
        ex::extract(arquivo, destino_);
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("need ", 0), 0U);
    }
    // Without the check the tool choice is what fails.
    ex::OpcoesExtracao sem;
    sem.check_disk = false;
    try {
        ex::extract(arquivo, destino_, sem);
        FAIL();
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), SEM_FERRAMENTA);
    }
}

TEST_F(Extracao, EspacoSuficienteFatorDadoEArquivoIlegivel) {
    const fs::path pequeno = fontes_ / "pequeno.zip";
    escrever_arquivo(pequeno, std::string(1000, 'x'));
    // At factor 2.2 these 1000 bytes need only 2200, which any disk running the tests should have.
    EXPECT_NO_THROW(ex::check_space(pequeno, destino_));
    EXPECT_TRUE(fs::is_directory(destino_));
    // A factor given by the caller replaces the expansion factor.
    try {
        ex::check_space(pequeno, destino_, 1e12);
        FAIL();
    } catch (const ex::NotEnoughSpace& e) {
        // 1000 bytes × 1e12 is 1000000000000000, which shows that the given factor is used alone
        // and not multiplied by 2.2.
        EXPECT_EQ(e.need, 1000000000000000ULL);
    }
    // No size, no check.
    EXPECT_NO_THROW(ex::check_space(fontes_ / "nao-existe.7z", raiz() / "outro", 1e30));
}

// ---- built-in ZIP reader ----

TEST_F(Extracao, ZipSemSenhaPeloLeitorEmbutidoComProgresso) {
    com_no_path("7zz");  // present, yet a ZIP without password never goes to it
    ferramenta_falsa("7-ZIP", "7z", "repassa");
    // Entries in a known order: rom.bin (3000 bytes) first, then extra.txt (12).
    const fs::path z = fontes_ / "jogo.zip";
    // Naming the files one by one fixes their order and leaves out folder entries. Packing "."
    // recursively would promise neither, and the exact count of two reports depends on both.
    rodar({"zip", "-q", "-X", z.string(), "jogo/rom.bin", "jogo/sub/extra.txt"},
          arvore_de_jogo());
    std::vector<Relato> relatos;
    ex::OpcoesExtracao op;
    op.progress_cb = [&](double f, const std::string& t) { relatos.push_back({f, t}); };
    EXPECT_EQ(ex::extract(z, destino_, op), destino_);
    confere_arvore(destino_);
    // The scripted 7z stands in utilitarios/ and would have written the log had it been started.
    EXPECT_FALSE(fs::exists(log_)) << "a tool was run";
    // One report per entry; the percent is truncated (3000 of 3012 bytes is 99%).
    ASSERT_EQ(relatos.size(), 2U);
    EXPECT_EQ(relatos[0].texto, "99%");
    EXPECT_DOUBLE_EQ(relatos[0].fracao, 3000.0 / 3012.0);
    EXPECT_EQ(relatos[1].texto, "100%");
    EXPECT_DOUBLE_EQ(relatos[1].fracao, 1.0);
}

TEST_F(Extracao, EntradasComPontoPontoOuBarraFicamNoDestino) {
    // Built-in reader (no password) and 7-Zip (password) alike.
    for (const bool com_senha : {false, true}) {
        SCOPED_TRACE(com_senha ? "7-Zip" : "leitor embutido");
        // Leftovers of the first round would be packed again or updated in place by the zip
        // program, mixing renamed entries with fresh ones.
        fs::remove_all(fontes_ / "fuga");
        fs::remove(fontes_ / "fuga.zip");
        // Two folders deep below `raiz()`, so an entry ../../a that escaped would land at
        // raiz()/a/a, inside the temporary tree where the test can look for it.
        const fs::path destino = raiz() / "a" / "b" / (com_senha ? "sete" : "embutido");
        // The first round runs with no tool at all, so only the built-in reader can have done its
        // work.
        if (com_senha && !fs::exists(bin_ / "7zz")) com_no_path("7zz");
        const auto senha = com_senha ? std::optional<std::string>("segredo") : std::nullopt;
        const fs::path z = zip_escapando(senha);
        ex::OpcoesExtracao op;
        op.senha = senha;
        ex::extract(z, destino, op);
        // The ".." parts and the leading slash are dropped and the rest of the path is kept below
        // the destination.
        EXPECT_EQ(ler_arquivo(destino / "a"), "escapou?\n");
        EXPECT_EQ(ler_arquivo(destino / "abs" / "b"), "raiz?\n");
        EXPECT_FALSE(fs::exists(raiz() / "a" / "a"));
        EXPECT_FALSE(fs::exists(raiz() / "a" / "b" / "a"));
        EXPECT_FALSE(fs::exists("/abs/b"));
    }
}

TEST_F(Extracao, ZipComSenhaSemFerramentaUsaOLeitorEmbutido) {
    // The accented password checks that the reader uses the same UTF-8 bytes that the zip program
    // received on its command line.
    const fs::path z = zip_de(arvore_de_jogo(), "protegido.zip", "s3nh@ção");
    ex::OpcoesExtracao op;
    op.senha = "s3nh@ção";
    ex::extract(z, destino_, op);
    confere_arvore(destino_);

    op.senha = "errada";
    try {
        ex::extract(z, raiz() / "errada", op);
        FAIL() << "wrong password accepted";
    } catch (const ex::ExtractionError&) {
        // Handlers are tried from top to bottom. If ErroZip derived from ExtractionError it would
        // be caught here, and the test would fail before looking at `motivo`.
        FAIL() << "the reader's own errors are not ExtractionError";
    } catch (const ex::ErroZip& e) {
        EXPECT_EQ(e.motivo, ex::ErroZip::Motivo::SenhaIncorreta);
    }

    const fs::path estragado = fontes_ / "estragado.zip";
    // Opens with a local header signature but has no central directory, so the failure comes from
    // reading the ZIP and not from its name or type.
    escrever_arquivo(estragado, "PK\x03\x04 isto nao e um zip de verdade");
    try {
        ex::extract(estragado, raiz() / "estragado");
        FAIL();
    } catch (const ex::ErroZip& e) {
        EXPECT_EQ(e.motivo, ex::ErroZip::Motivo::Danificado);
    }
}

TEST_F(Extracao, CancelamentoDoLeitorEmbutidoEntreEntradas) {
    const fs::path z = zip_de(arvore_de_jogo(), "jogo.zip");
    ex::Evento cancel;
    ex::OpcoesExtracao op;
    op.cancel = &cancel;
    int relatos = 0;
    op.progress_cb = [&](double, const std::string&) {
        ++relatos;
        // Set from inside the first report, so the reader has to notice the flag before it reports
        // another entry. That is why the count below stays at 1.
        cancel.set();
    };
    EXPECT_THROW(ex::extract(z, destino_, op), ex::ExtractionCancelled);
    EXPECT_EQ(relatos, 1);
    // The order in which a recursive zip stores the entries is not fixed, so the test cannot say
    // which file exists, only that the two are not both there.
    EXPECT_FALSE(fs::exists(destino_ / "jogo" / "sub" / "extra.txt") &&
                 fs::exists(destino_ / "jogo" / "rom.bin"));
}

// ---- 7-Zip ----

TEST_F(Extracao, ZipComSenhaVaiPara7ZipQuandoExiste) {
    com_no_path("7zz");
    // A 7-Zip in utilitarios/ is preferred to the one on the path: the single call found in the
    // log below went through this wrapper, which hands the work to the real program.
    const fs::path sete = ferramenta_falsa("7-ZIP", "7z", "repassa");
    const fs::path z = zip_de(arvore_de_jogo(), "protegido.zip", "segredo");
    ex::OpcoesExtracao op;
    op.senha = "segredo";
    ex::extract(z, destino_, op);
    confere_arvore(destino_);
    // The password reached the real 7-Zip on its stdin, not on the command line.
    const auto c = chamadas();
    // Comparing the complete list proves that no argument carries the password, in whatever form.
    ASSERT_EQ(c.size(), 1U);
    EXPECT_EQ(c[0], (std::vector<std::string>{"x", z.string(), "-o" + destino_.string(), "-y",
                                              "-bsp1"}));
}

// An archive whose content 7-Zip mostly stored is decoded on one thread when the caller
// asks; a compressible one keeps the tool's own choice, and so does every archive of a
// caller that does not ask. Same files either way.
TEST_F(Extracao, ArquivoQuaseArmazenadoExtraiComUmFio) {
    com_no_path("7zz");
    ferramenta_falsa("7-ZIP", "7z", "repassa");
    // 3 << 20 is 3145728 bytes. This local string hides the function `aleatorio` until the end of
    // the test.
    std::string aleatorio(3 << 20, '\0');
    std::uint64_t x = 88172645463325252ULL;
    for (char& c : aleatorio) {
        // A xorshift step: each shift folds the state into itself and the low byte becomes the
        // content. The starting value must not be zero, because zero would yield zeros for ever.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    // `pede` is what the caller asks for and `um_fio` is whether -mmt1 must appear. The third case
    // has the same bytes as the first, so only the request can make the difference.
    struct Caso {
        const char* nome;
        std::string conteudo;
        bool pede;
        bool um_fio;
    };
    const Caso casos[] = {{"armazenado", aleatorio, true, true},
                          {"comprimivel", std::string(3 << 20, 'a'), true, false},
                          {"sem pedir", aleatorio, false, false}};
    for (const auto& c : casos) {
        const fs::path pasta = fontes_ / c.nome;
        escrever_arquivo(pasta / "jogo" / "dados.bin", c.conteudo);
        const fs::path sete = fontes_ / (std::string(c.nome) + ".7z");
        rodar({"7zz", "a", "-bd", "-y", "-mx1", sete.string(), "jogo"}, pasta);
        const auto t = ex::detail::tamanhos_7z("7zz", sete);
        ASSERT_TRUE(t) << c.nome;
        EXPECT_EQ(t->desempacotado, c.conteudo.size()) << c.nome;
        EXPECT_GT(t->empacotado, 0U) << c.nome;
        // Depends on the content alone. It holds for the third case as well, where the extraction
        // still keeps the tool's own number of threads.
        EXPECT_EQ(ex::detail::quase_armazenado(*t), c.conteudo == aleatorio) << c.nome;

        // The log grows from call to call, so it is cleared for the counts below to cover this
        // round alone. Removing a file that does not exist is no error.
        fs::remove(log_);
        ex::OpcoesExtracao op;
        op.um_fio_se_armazenado = c.pede;
        const fs::path destino = destino_ / c.nome;
        ex::extract(sete, destino, op);
        EXPECT_EQ(ler_arquivo(destino / "jogo" / "dados.bin"), c.conteudo) << c.nome;
        // The listing only when asked, then the extraction.
        auto x7 = chamadas();
        // Lists without arguments are dropped because `front()` below needs a first element.
        std::erase_if(x7, [](const auto& chamada) { return chamada.empty(); });
        ASSERT_EQ(x7.size(), c.pede ? 2U : 1U) << c.nome;
        if (c.pede) {
            EXPECT_EQ(x7.front().front(), "l") << c.nome;
        }
        EXPECT_EQ(x7.back().front(), "x") << c.nome;
        // Checks the extraction call and not the listing, and counts the option so that a repeated
        // one would fail too.
        EXPECT_EQ(std::count(x7.back().begin(), x7.back().end(), "-mmt1"), c.um_fio ? 1 : 0) << c.nome;
    }
    // A listing that fails (not an archive) says nothing.
    escrever_arquivo(fontes_ / "falso.7z", "nada");
    EXPECT_FALSE(ex::detail::tamanhos_7z("7zz", fontes_ / "falso.7z"));
}

TEST_F(Extracao, SenhaNuncaNaLinhaDeComandoDo7ZipReal) {
    com_no_path("7zz");
    // Names encrypted too: nothing is listed without the password.
    const fs::path sete = fontes_ / "protegido.7z";
    rodar({"7zz", "a", "-bd", "-y", "-psegredo", "-mhe=on", sete.string(), "."}, arvore_de_jogo());
    ex::OpcoesExtracao op;
    op.senha = "segredo";
    // No scripted tool is involved here, so success shows that the real 7-Zip accepts the password
    // in the way `extract` hands it over.
    ex::extract(sete, destino_, op);
    confere_arvore(destino_);
    // A wrong password fails at once, said as the built-in ZIP reader says it, instead of
    // waiting for someone to type.
    op.senha = "errada";
    try {
        ex::extract(sete, raiz() / "errada", op);
        FAIL();
    } catch (const ex::SenhaIncorreta& e) {
        EXPECT_EQ(std::string(e.what()), "Senha incorreta ou ausente para o arquivo protegido.7z.");
    }
}

TEST_F(Extracao, SeteZipVolumesEImagemIsoComAsFerramentasReais) {
    const fs::path arvore = arvore_de_jogo();
    const fs::path simples = fontes_ / "jogo.7z";
    rodar({"7zz", "a", "-bd", "-y", simples.string(), "."}, arvore);
    const fs::path volumes = fontes_ / "volumes" / "Jogo.iso.7z";
    fs::create_directories(volumes.parent_path());
    // Stored without compression in volumes of 1024 bytes. The 3012 bytes of content alone exceed
    // two volumes (2048), which guarantees the .003 checked below.
    rodar({"7zz", "a", "-bd", "-y", "-mx0", "-v1k", volumes.string(), "."}, arvore);
    // Only the first volume is handed to `extract`, and the tool finds the following ones beside
    // it.
    const fs::path primeiro = volumes.string() + ".001";
    ASSERT_TRUE(fs::exists(volumes.string() + ".003"));
    const fs::path iso = fontes_ / "disco.iso";
    rodar({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", iso.string(), "."}, arvore);

    // Debian's 7zip (7zz), then p7zip-full (7z) alone on the path.
    for (const std::string ferramenta : {"7zz", "7z"}) {
        SCOPED_TRACE(ferramenta);
        // Emptying the folder leaves one program to be found, so the 7z round cannot quietly use
        // 7zz.
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        com_no_path(ferramenta);
        ASSERT_EQ(paths::seven_zip(), bin_ / ferramenta);
        for (const auto& arquivo : {simples, primeiro, iso}) {
            // A separate folder for each tool and archive, otherwise files from an earlier
            // extraction would satisfy `confere_arvore`.
            const fs::path saida = raiz() / ferramenta / arquivo.filename();
            ex::extract(arquivo, saida);
            confere_arvore(saida);
        }
    }
}

TEST_F(Extracao, ImagemWsquashfsComLinksToleradaOuNao) {
    com_no_path("7zz");
    const fs::path pasta = fontes_ / "imagem";
    escrever_arquivo(pasta / "jogo" / "bin" / "game.exe", "MZ executavel");
    fs::create_symlink("bin/game.exe", pasta / "jogo" / "atalho");
    // This link climbs out of the folder being extracted. The strict run below ends with code 2,
    // while the tolerant one accepts the result because game.exe was written.
    fs::create_symlink("../../../../etc", pasta / "jogo" / "fora");
    const fs::path imagem = fontes_ / "jogo.wsquashfs";
    // -noappend makes mksquashfs write a new image instead of adding to a file already there.
    rodar({"mksquashfs", pasta.string(), imagem.string(), "-quiet", "-noappend"}, fontes_);

    ex::OpcoesExtracao tolerante;
    tolerante.tolerate_symlink_errors = true;
    ex::extract(imagem, raiz() / "tolerado", tolerante);
    EXPECT_EQ(ler_arquivo(raiz() / "tolerado" / "jogo" / "bin" / "game.exe"), "MZ executavel");
    EXPECT_FALSE(fs::exists(raiz() / "etc"));

    try {
        ex::extract(imagem, raiz() / "estrito");
        FAIL() << "the link error was ignored";
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), "7zz retornou código 2 ao extrair jogo.wsquashfs");
    }
}

TEST_F(Extracao, NadaExtraidoDeUmZipSoComPasta) {
    com_no_path("7zz");
    // The only entry will be a folder, so the tool or reader has work to do and yet delivers no
    // file. That counts as a failure, not as an empty success.
    fs::create_directories(fontes_ / "vazio" / "pasta");
    // Through 7-Zip (password) and through the built-in reader alike.
    for (const bool com_senha : {true, false}) {
        SCOPED_TRACE(com_senha ? "7-Zip" : "leitor embutido");
        fs::remove(fontes_ / "X.zip");
        const auto senha = com_senha ? std::optional<std::string>("segredo") : std::nullopt;
        const fs::path z = zip_de(fontes_ / "vazio", "X.zip", senha);
        ex::OpcoesExtracao op;
        op.senha = senha;
        try {
            ex::extract(z, raiz() / (com_senha ? "sete" : "embutido"), op);
            // ADD_FAILURE records the problem and lets the second round run, whereas FAIL would
            // return from the test.
            ADD_FAILURE();
        } catch (const ex::ExtractionError& e) {
            EXPECT_EQ(std::string(e.what()), "Nada foi extraído de X.zip");
        }
    }
}

// A small ZIP may declare far more than the disk holds: the built-in reader compares the
// declared total with the free space before it writes anything, with or without the
// caller's own space check.
TEST_F(Extracao, ZipQueDeclaraMaisQueODiscoNaoEscreveNada) {
    const std::uint64_t declarado = std::uint64_t{1} << 50;  // 1 PiB
    const fs::path z = fontes_ / "bomba.zip";
    criar_zip_declarando(z, "jogo.iso", std::string(1000, 'x'), declarado);
    // The caller's check passes in the first round, since the archive has 1154 bytes and needs
    // only 2538 at factor 2.2. Both rounds therefore reach the reader's own check, as the `need`
    // equal to the declared size confirms.
    for (const bool check_disk : {true, false}) {
        SCOPED_TRACE(check_disk);
        ex::OpcoesExtracao op;
        op.check_disk = check_disk;
        try {
            ex::extract(z, destino_, op);
            ADD_FAILURE() << "no NotEnoughSpace";
        } catch (const ex::NotEnoughSpace& e) {
            EXPECT_EQ(e.need, declarado);
            EXPECT_LT(e.free, declarado);
        }
        EXPECT_TRUE(fs::is_empty(destino_));
    }
}

// No std::filesystem error leaves extract: each file failure is the module's own error and
// names the archive.
TEST_F(Extracao, FalhasDeArquivoViramErrosDaExtracao) {
    const fs::path z = zip_de(arvore_de_jogo(), "jogo.zip");
    // A plain file where a parent folder of the destination is needed, so creating the destination
    // fails.
    escrever_arquivo(raiz() / "um-arquivo", "x");
    // Here the destination itself is fine and the failure comes later, when the reader needs a
    // folder jogo for the entries.
    escrever_arquivo(raiz() / "ocupado" / "jogo", "um arquivo onde vai a pasta");
    struct Caso {
        std::string nome;
        fs::path arquivo, destino;
    };
    const std::vector<Caso> casos = {
        {"destination below a file", z, raiz() / "um-arquivo" / "sub"},
        {"entry folder taken by a file", z, raiz() / "ocupado"},
        {"archive missing", fontes_ / "sumiu.zip", raiz() / "sumiu"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nome);
        try {
            ex::extract(c.arquivo, c.destino);
            ADD_FAILURE() << "no failure";
        } catch (const ex::NotEnoughSpace& e) {
            // This handler must precede the one for ExtractionError, its base class, which would
            // otherwise take the space failure as well.
            ADD_FAILURE() << "not a space failure: " << e.what();
        } catch (const ex::ExtractionError& e) {
            // Only the beginning is compared because the rest is the system's own description of
            // the error.
            const std::string esperado = "Falha de arquivo ao extrair " + c.arquivo.filename().string() + ": ";
            EXPECT_EQ(std::string(e.what()).rfind(esperado, 0), 0U) << e.what();
        }
    }
    // A full disk or quota is a space failure.
    for (const int codigo : {ENOSPC, EDQUOT}) {
        // The errors are built by hand since filling a disk or a quota is not practical in a test.
        // The last argument of the call below, 1234, must come back as `need`.
        const fs::filesystem_error cheio("gravar", raiz() / "x", std::error_code(codigo, std::generic_category()));
        try {
            ex::detail::falha_de_arquivo(cheio, z, raiz(), 1234);
        } catch (const ex::NotEnoughSpace& e) {
            EXPECT_EQ(e.need, 1234U);
        }
    }
}

// The extraction's failures reach the launcher's screen in the player's language, what()
// in Portuguese: a broken archive for the real 7-Zip, a damaged ZIP for the built-in reader,
// a destination the disk refuses and no tool at all.
TEST_F(Extracao, FalhasNaLinguaDoJogador) {
    // The language is shared by the whole process. The destructor puts Portuguese back however the
    // scope is left, so a failing round does not change the language of later tests.
    struct Lingua {
        Lingua(const char* l) { i18n::set_language(l); }
        ~Lingua() { i18n::set_language("pt"); }
    };
    // The content is never read: the suffix is enough to look for a tool, and none is installed
    // yet.
    escrever_arquivo(fontes_ / "jogo.rar", "Rar!");
    for (const auto& [lingua, esperado] :
         {std::pair{"en", "No extraction tool found in utilitarios/ (7-Zip or WinRAR)."},
          std::pair{"es", "No se encontró ninguna herramienta de extracción en utilitarios/ (7-Zip o WinRAR)."}}) {
        const Lingua em(lingua);
        try {
            ex::extract(fontes_ / "jogo.rar", raiz() / "c");
            ADD_FAILURE() << "no failure";
        } catch (const ex::ExtractionError& e) {
            EXPECT_EQ(e.what(), std::string(SEM_FERRAMENTA));
            EXPECT_EQ(para_o_jogador(e), esperado);
        }
    }

    // Installed only now, because with it the loop above would have found a tool for the .rar
    // file.
    com_no_path("7zz");
    // The correct 7z signature followed by junk, so the tool recognises the format and then finds
    // its header damaged.
    escrever_arquivo(fontes_ / "quebrado.7z", std::string("7z\xBC\xAF\x27\x1C") + std::string(200, 'x'));
    escrever_arquivo(fontes_ / "quebrado.zip", "PK\x03\x04 isto não é um ZIP inteiro");
    escrever_arquivo(raiz() / "um-arquivo", "x");
    const fs::path zip = zip_de(arvore_de_jogo(), "jogo.zip");
    // Asked of the system at run time, as its text varies. Portuguese messages carry it as it is,
    // while the other languages use their own wording for the same error.
    const std::string nao_pasta = std::error_code(ENOTDIR, std::generic_category()).message();
    struct Caso {
        fs::path arquivo, destino;
        std::string pt, en, es;
    };
    const std::vector<Caso> casos = {
        {fontes_ / "quebrado.7z", raiz() / "a", "O arquivo quebrado.7z está danificado.",
         "The archive quebrado.7z is damaged.", "El archivo quebrado.7z está dañado."},
        {fontes_ / "quebrado.zip", raiz() / "b", "O arquivo ZIP quebrado.zip está danificado.",
         "The ZIP file quebrado.zip is damaged.", "El archivo ZIP quebrado.zip está dañado."},
        {zip, raiz() / "um-arquivo" / "sub", "Falha de arquivo ao extrair jogo.zip: " + nao_pasta,
         "File failure while extracting jogo.zip: not a folder", "Fallo de archivo al extraer jogo.zip: no es una carpeta"},
    };
    for (const auto& c : casos) {
        for (const auto& [lingua, esperado] : {std::pair{"en", c.en}, std::pair{"es", c.es}, std::pair{"pt", c.pt}}) {
            SCOPED_TRACE(c.arquivo.filename().string() + " " + lingua);
            const Lingua em(lingua);
            try {
                ex::extract(c.arquivo, c.destino);
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                // `what()` must be the same in all three rounds, and only the text for the player
                // follows the language.
                EXPECT_EQ(e.what(), c.pt);
                EXPECT_EQ(para_o_jogador(e), esperado);
            }
        }
    }
}

// A tool that cannot start and a disk without room read in the player's language on the
// screen; what() keeps its text.
TEST_F(Extracao, FerramentaQueNaoIniciaESemEspacoNaLinguaDoJogador) {
    struct Lingua {
        explicit Lingua(const char* l) { i18n::set_language(l); }
        ~Lingua() { i18n::set_language("pt"); }
    };
    // Written without `ferramenta_falsa`, which would add the execute bit that this test needs to
    // be missing.
    const fs::path ferramenta = paths::UTILITARIOS_DIR / "7-ZIP" / "7z";
    escrever_arquivo(ferramenta, "#!/bin/sh\nexit 0\n");
    // Replaces the whole set of permissions, leaving read and write. The tool is still chosen,
    // since the error below concerns starting it and not the lack of a tool.
    fs::permissions(ferramenta, fs::perms::owner_read | fs::perms::owner_write);
    escrever_arquivo(fontes_ / "jogo.7z", "7z");
    const std::string t = ferramenta.string();
    for (const auto& [lingua, esperado] :
         {std::pair{"en", "The program \"" + t + "\" could not be started: no permission to run it."},
          std::pair{"es", "No se pudo iniciar el programa \"" + t + "\": sin permiso para ejecutarlo."}}) {
        const Lingua em(lingua);
        try {
            ex::extract(fontes_ / "jogo.7z", raiz() / "a");
            ADD_FAILURE() << "no failure";
        } catch (const ex::ExtractionError& e) {
            EXPECT_EQ(e.what(), "Não foi possível iniciar o programa \"" + t + "\": sem permissão para executar.");
            EXPECT_EQ(para_o_jogador(e), esperado);
        }
    }

    const std::uintmax_t livre = ex::detail::free_bytes(raiz());
    ASSERT_LT(livre, std::uintmax_t{1} << 60) << "free bytes unreadable here";
    const fs::path enorme = fontes_ / "enorme.7z";
    escrever_arquivo(enorme, "");
    fs::resize_file(enorme, livre + (std::uintmax_t{1} << 30));
    for (const std::string lingua : {"pt", "en", "es"}) {
        const Lingua em(lingua.c_str());
        try {
            ex::extract(enorme, destino_);
            ADD_FAILURE() << "no NotEnoughSpace";
        } catch (const ex::NotEnoughSpace& e) {
            EXPECT_EQ(std::string(e.what()), "need " + std::to_string(e.need) + " bytes, " + std::to_string(e.free) + " free");
            // The expected sentence is made from the numbers in the caught error, because the free
            // space may change between rounds. The player sees formatted sizes and `what()` keeps
            // plain byte counts.
            const std::string precisa = i18n::tamanho(static_cast<double>(e.need));
            const std::string livres = i18n::tamanho(static_cast<double>(e.free));
            const std::string esperado =
                lingua == "pt" ? "Não há espaço no disco para extrair: são precisos " + precisa + " e há " + livres + " livres."
                : lingua == "en" ? "Not enough disk space to extract: " + precisa + " needed and " + livres + " free."
                                 : "No hay espacio en el disco para extraer: se necesitan " + precisa + " y hay " + livres + " libres.";
            EXPECT_EQ(para_o_jogador(e), esperado);
        }
    }
}

TEST_F(Extracao, SemFerramentaAlguma) {
    const fs::path arquivo = fontes_ / "jogo.7z";
    escrever_arquivo(arquivo, "7z");
    try {
        ex::extract(arquivo, destino_);
        FAIL();
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), SEM_FERRAMENTA);
    }
    // Disc images are opened by 7-Zip only.
    com_no_path("unrar");
    const fs::path iso = fontes_ / "disco.iso";
    // The content does not matter, as the refusal comes from the suffix although unrar is
    // installed.
    escrever_arquivo(iso, "iso");
    try {
        ex::extract(iso, destino_);
        FAIL();
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), SEM_FERRAMENTA);
    }
}

TEST_F(Extracao, EscolhaDaFerramenta) {
    using T = ex::detail::TipoFerramenta;
    // `sete` and `rar` say which tools are installed for the round, and an empty `esperado` means
    // that no tool may be chosen.
    struct Caso {
        std::string pref;
        bool sete, rar;
        std::string sufixo;
        std::optional<T> esperado;
    };
    // Images (.iso, .wsquashfs) go to 7-Zip whatever the setting and never fall back to the RAR
    // tool. Otherwise an explicit preference wins if that tool exists, and "auto" takes the RAR
    // tool for .rar and 7-Zip for the rest. A missing first choice gives way to the other tool:
    // "7zip" with only unrar opens a .7z through unrar.
    const std::vector<Caso> casos = {
        {"auto", true, true, ".iso", T::SevenZip},     {"winrar", true, true, ".iso", T::SevenZip},
        {"auto", false, true, ".iso", std::nullopt},   {"winrar", true, true, ".7z", T::WinRar},
        {"winrar", true, false, ".7z", T::SevenZip},   {"7zip", true, true, ".rar", T::SevenZip},
        {"7zip", false, true, ".7z", T::WinRar},       {"auto", true, true, ".rar", T::WinRar},
        {"auto", true, false, ".rar", T::SevenZip},    {"auto", true, true, ".7z", T::SevenZip},
        {"auto", false, true, ".zip", T::WinRar},      {"auto", false, false, ".7z", std::nullopt},
        {"lixo", true, true, ".wsquashfs", T::SevenZip},
    };
    const fs::path sete = paths::UTILITARIOS_DIR / "7-ZIP" / "7z";
    const fs::path rar = paths::UTILITARIOS_DIR / "WinRAR" / "unrar";
    for (const auto& c : casos) {
        SCOPED_TRACE(c.pref + " " + c.sufixo + (c.sete ? " 7z" : "") + (c.rar ? " rar" : ""));
        // Tools from the previous case must go, or a case with `sete` false would still find one.
        // The PATH offers none either, as `bin_` is empty.
        fs::remove_all(paths::UTILITARIOS_DIR);
        if (c.sete) ferramenta_falsa("7-ZIP", "7z", "cem");
        if (c.rar) ferramenta_falsa("WinRAR", "unrar", "cem");
        db::set_setting("extractor_tool", c.pref);
        const auto f = ex::detail::choose_tool(c.sufixo);
        // Fatal on purpose, since the lines below read both optionals.
        ASSERT_EQ(f.has_value(), c.esperado.has_value());
        if (f) {
            EXPECT_EQ(f->tipo, *c.esperado);
            EXPECT_EQ(f->caminho, *c.esperado == T::SevenZip ? sete : rar);
        }
    }
}

// ---- RAR tool ----

TEST_F(Extracao, RarPeloUnrarReal) {
    com_no_path("unrar");
    com_no_path("7zz");  // present, yet a ".rar" goes to the RAR tool
    // The upper-case suffix checks that the choice of tool ignores case.
    const fs::path rar = fontes_ / "Jogo.RAR";
    criar_rar(rar);
    ex::extract(rar, destino_);
    EXPECT_EQ(ler_arquivo(destino_ / "jogo" / "rom.bin"), "conteudo da rom\n");
}

TEST_F(Extracao, RarCodigo9PassaPara7Zip) {
    com_no_path("7zz");
    ferramenta_falsa("WinRAR", "unrar", "codigo9");
    // 7-Zip opens it by its content; protected, so 7-Zip too must get the password.
    const fs::path rar = fontes_ / "jogo.rar";
    // -t7z fixes the format in spite of the .rar name, so the RAR tool is tried first because of
    // the suffix and 7-Zip can still open the content.
    rodar({"7zz", "a", "-bd", "-y", "-t7z", "-psegredo", "-mhe=on", rar.string(), "."}, arvore_de_jogo());
    ex::OpcoesExtracao op;
    op.senha = "segredo";
    ex::extract(rar, destino_, op);
    confere_arvore(destino_);
    // "-p" alone: the RAR tool asks, and reads the password from stdin.
    const auto c = chamadas();
    ASSERT_EQ(c.size(), 1U);
    // The slash at the end tells unrar that the last argument is a destination folder and not a
    // file to pick from the archive.
    EXPECT_EQ(c[0], (std::vector<std::string>{"x", "-p", "-y", rar.string(), destino_.string() + "/"}));
    // The scripted tool saves its stdin beside the log. The newline is part of the protocol, as it
    // ends the answer to the tool's password prompt.
    EXPECT_EQ(ler_arquivo(log_.string() + ".entrada"), "segredo\n");
}

TEST_F(Extracao, RarCodigo9E7ZipFalhaRelataO7Zip) {
    com_no_path("7zz");
    ferramenta_falsa("WinRAR", "unrar", "codigo9");
    const fs::path rar = fontes_ / "jogo.rar";
    // Random bytes that 7-Zip cannot open either, so both attempts fail and the test can tell
    // whose error is reported.
    escrever_arquivo(rar, aleatorio(5000, 3));
    try {
        ex::extract(rar, destino_);
        FAIL();
    } catch (const ex::ArquivoDanificado& e) {
        EXPECT_EQ(std::string(e.what()), "O arquivo jogo.rar está danificado.");
    }
    // Without 7-Zip the RAR tool's own code is reported.
    fs::remove(bin_ / "7zz");
    try {
        ex::extract(rar, raiz() / "outro");
        FAIL();
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), "unrar retornou código 9 ao extrair jogo.rar");
    }
}

// ---- running a tool: progress, cancel, signals ----

TEST(ExtratorSaida, LinhaDaFerramentaAlemDoLimiteEhUmErro) {
    int relatos = 0;
    ex::detail::LeitorProgresso leitor([&](double, const std::string&) { ++relatos; });
    // The limit applies to one line and not to the whole feed: the first line has exactly the
    // permitted length, the backspace ends it, and the 42% after it is still read.
    leitor.alimentar(std::string(ex::detail::LIMITE_LINHA_FERRAMENTA, 'x') + "\b 42%\n");
    EXPECT_EQ(relatos, 1);
    EXPECT_THROW(leitor.alimentar(std::string(ex::detail::LIMITE_LINHA_FERRAMENTA + 1, 'x')),
                 ex::ExtractionError);
}

TEST_F(Extracao, ProgressoDasLinhasDaFerramenta) {
    ferramenta_falsa("7-ZIP", "7z", "progresso");
    const fs::path arquivo = fontes_ / "jogo.7z";
    escrever_arquivo(arquivo, "7z");
    std::vector<std::string> textos;
    std::vector<double> fracoes;
    ex::OpcoesExtracao op;
    op.progress_cb = [&](double f, const std::string& t) {
        // Both lists are filled in the same call, so equal positions belong to the same report.
        fracoes.push_back(f);
        textos.push_back(t);
    };
    ex::extract(arquivo, destino_, op);
    EXPECT_EQ(textos, (std::vector<std::string>{"5%", "42%", "77%", "100%"}));
    ASSERT_EQ(fracoes.size(), 4U);
    EXPECT_DOUBLE_EQ(fracoes[1], 0.42);
    EXPECT_DOUBLE_EQ(fracoes[3], 1.0);
}

TEST(ExtratorProgresso, LinhasCortadasEmQualquerPonto) {
    std::vector<std::string> textos;
    ex::detail::LeitorProgresso leitor(
        [&](double, const std::string& t) { textos.push_back(t); });
    // Carriage return, newline and backspace each end a line. A line reports its first percentage
    // at most: " 1 - 0%x 56% 9%" gives 0%, while "Scanning 12 files" and "7" give nothing.
    const std::string saida = "Scanning 12 files\r\n  3%\b\b\b\b 1 - 0%x 56% 9%\r\n7\n8%";
    for (const char c : saida) leitor.alimentar(std::string_view(&c, 1));
    // The final 8% has no line end, so it is reported only when the reader is told that the output
    // is over.
    leitor.terminar();
    EXPECT_EQ(textos, (std::vector<std::string>{"3%", "0%", "8%"}));
}

TEST_F(Extracao, CancelarMataAFerramentaEmAte300ms) {
    ferramenta_falsa("7-ZIP", "7z", "trava");
    // The scripted tool leaves the process id of its own child here, which serves both as a sign
    // that it is running and as the process to look for afterwards.
    const fs::path pid_arquivo = raiz() / "neto.pid";
    ::setenv("TAVIX_STUB_PID", pid_arquivo.c_str(), 1);
    const fs::path arquivo = fontes_ / "grande.7z";
    escrever_arquivo(arquivo, "7z");
    ex::Evento cancel;
    ex::OpcoesExtracao op;
    op.cancel = &cancel;

    // Written by the cancelling thread and read by this one. The clock's raw count is stored
    // because it is a plain number that fits an atomic.
    std::atomic<Relogio::rep> marcado{0};
    std::thread quem_cancela([&] {
        // Cancel once the tool is well under way (its own child started), at least 0.3 s in.
        const auto desde = Relogio::now();
        // Gives up after ten seconds, so a tool that never starts its child cannot hang the test.
        while (ler_arquivo(pid_arquivo).empty() && Relogio::now() - desde < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_until(desde + std::chrono::milliseconds(300));
        // Taken just before the flag is set, so the measured delay covers the whole reaction to
        // it.
        marcado = Relogio::now().time_since_epoch().count();
        cancel.set();
    });
    const auto inicio = Relogio::now();
    // EXPECT and not ASSERT: returning early would destroy a thread not yet joined, which ends the
    // whole program.
    EXPECT_THROW(ex::extract(arquivo, destino_, op), ex::ExtractionCancelled);
    const auto fim = Relogio::now();
    quem_cancela.join();
    const auto cancelado_em = Relogio::time_point(Relogio::duration(marcado.load()));
    EXPECT_GE(fim - inicio, std::chrono::milliseconds(300));
    EXPECT_LT(fim - cancelado_em, std::chrono::milliseconds(300));

    // The tool's own child went with it (the whole group is killed).
    const std::string pid_texto = ler_arquivo(pid_arquivo);
    ASSERT_FALSE(pid_texto.empty());
    const pid_t neto = static_cast<pid_t>(std::stol(pid_texto));
    bool morto = false;
    for (int i = 0; i < 100 && !morto; ++i) {
        const std::string stat = ler_arquivo("/proc/" + std::to_string(neto) + "/stat");
        // The state letter follows the last closing parenthesis, searched from the end because a
        // process name may contain one. In "123 (sh) Z 1" it is the Z two characters further on.
        const auto p = stat.rfind(')');
        // An empty text means that the process is gone. Z and X mean that it is dead although its
        // entry remains until its parent collects it. The loop waits about one second for this, as
        // a kill does not take effect at once.
        morto = stat.empty() || (p != std::string::npos && p + 2 < stat.size() &&
                                 (stat[p + 2] == 'Z' || stat[p + 2] == 'X'));
        if (!morto) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(morto);
}

TEST_F(Extracao, CancelarValeMesmoQuandoAFerramentaTerminaComZero) {
    ferramenta_falsa("7-ZIP", "7z", "cem");
    const fs::path arquivo = fontes_ / "jogo.7z";
    escrever_arquivo(arquivo, "7z");
    ex::Evento cancel;
    ex::OpcoesExtracao op;
    op.cancel = &cancel;
    // The flag is set while the tool is finishing, so `extract` has to look at it again after a
    // successful exit and not only while waiting.
    op.progress_cb = [&](double, const std::string&) { cancel.set(); };
    EXPECT_THROW(ex::extract(arquivo, destino_, op), ex::ExtractionCancelled);
    // With the flag left alone the same tool succeeds.
    ex::Evento parado;
    ex::OpcoesExtracao sem_cancel;
    sem_cancel.cancel = &parado;
    EXPECT_NO_THROW(ex::extract(arquivo, raiz() / "sem", sem_cancel));
    EXPECT_TRUE(fs::exists(raiz() / "sem" / "jogo.bin"));
}

TEST_F(Extracao, FerramentaMortaPorSinalNuncaEhSucesso) {
    ferramenta_falsa("7-ZIP", "7z", "sinal");
    const fs::path imagem = fontes_ / "jogo.wsquashfs";
    escrever_arquivo(imagem, "hsqs");
    ex::OpcoesExtracao op;
    op.tolerate_symlink_errors = true;  // files were written, yet a signal is no exit code
    try {
        ex::extract(imagem, destino_, op);
        FAIL();
    } catch (const ex::ExtractionError& e) {
        EXPECT_EQ(std::string(e.what()), "7z foi encerrado pelo sinal 9 ao extrair jogo.wsquashfs");
    }
    // What the tool wrote before it died stays in the destination; the failure does not remove it.
    EXPECT_TRUE(fs::exists(destino_ / "parte.bin"));
    // A tool that cannot be started is an extraction error too.
    fs::permissions(paths::UTILITARIOS_DIR / "7-ZIP" / "7z", fs::perms::owner_exec,
                    fs::perm_options::remove);
    EXPECT_THROW(ex::extract(imagem, raiz() / "outro", op), ex::ExtractionError);
}

// ---- art of packages ----

TEST(ExtratorArte, PacoteDeUmJogoMoveAArte) {
    teste::PastaTemporaria tmp;
    const fs::path pacote = tmp.caminho() / "pacote";
    const fs::path sistema = tmp.caminho() / "roms" / "snes";
    // Apart from the art folders the package holds just this one entry, which is the condition for
    // moving the art.
    escrever_arquivo(pacote / "Jogo" / "jogo.sfc", "rom");
    escrever_arquivo(pacote / "Imagens" / "jogo.png", "capa");
    escrever_arquivo(pacote / "vídeos" / "jogo.mp4", "video");
    // "vídeos" and "videos" both lead to media/videos, and the subfolder is kept below it.
    escrever_arquivo(pacote / "videos" / "sub" / "b.mp4", "b");
    // Already there with the same size: not moved, the package's copy goes away.
    escrever_arquivo(sistema / "images" / "velha.png", "1234");
    escrever_arquivo(pacote / "Imagens" / "velha.png", "abcd");
    // Already there with another size: replaced.
    escrever_arquivo(sistema / "media" / "videos" / "jogo.mp4", "antigo e maior");

    // Counts jogo.png, jogo.mp4 and sub/b.mp4. velha.png is not counted: both copies have 4 bytes,
    // and equal size alone is taken as equal, although the contents differ here.
    EXPECT_EQ(ex::harvest_media(pacote, sistema), 3);
    EXPECT_EQ(ler_arquivo(sistema / "images" / "jogo.png"), "capa");
    EXPECT_EQ(ler_arquivo(sistema / "images" / "velha.png"), "1234");
    EXPECT_EQ(ler_arquivo(sistema / "media" / "videos" / "jogo.mp4"), "video");
    EXPECT_EQ(ler_arquivo(sistema / "media" / "videos" / "sub" / "b.mp4"), "b");
    EXPECT_FALSE(fs::exists(pacote / "Imagens"));
    EXPECT_FALSE(fs::exists(pacote / "vídeos"));
    EXPECT_TRUE(fs::exists(pacote / "Jogo" / "jogo.sfc"));
}

TEST(ExtratorArte, PacoteComMaisDeUmaEntradaNaoMoveNada) {
    teste::PastaTemporaria tmp;
    const fs::path pacote = tmp.caminho() / "pacote";
    const fs::path sistema = tmp.caminho() / "roms" / "windows";
    escrever_arquivo(pacote / "jogo.exe", "exe");
    // A second entry beside the executable makes the images folder count as part of the game, so
    // it has to stay where the game expects it.
    escrever_arquivo(pacote / "dados.pak", "pak");
    escrever_arquivo(pacote / "images" / "menu.png", "parte do jogo");
    EXPECT_EQ(ex::harvest_media(pacote, sistema), 0);
    EXPECT_TRUE(fs::exists(pacote / "images" / "menu.png"));
    EXPECT_FALSE(fs::exists(sistema));
    // No art folder at all: nothing either.
    fs::remove_all(pacote / "images");
    // Leaves one entry, which alone would allow the move, so the zero below comes from the missing
    // art folder.
    fs::remove(pacote / "dados.pak");
    EXPECT_EQ(ex::harvest_media(pacote, sistema), 0);
}

TEST(ExtratorArte, PacoteDeArteDoConsoleEmAteDuasCamadas) {
    for (int camadas = 0; camadas <= 3; ++camadas) {
        SCOPED_TRACE(camadas);
        teste::PastaTemporaria tmp;
        fs::path atual = tmp.caminho() / "extraido";
        // Adds one wrapping folder per layer, each the only entry of its parent. With two layers
        // the art sits in extraido/embrulho0/embrulho1.
        for (int i = 0; i < camadas; ++i) atual /= "embrulho" + std::to_string(i);
        const fs::path sistema = tmp.caminho() / "roms" / "psx";
        escrever_arquivo(atual / "Capas" / "a.jpg", "a");
        escrever_arquivo(atual / "Manuais" / "a.pdf", "manual");
        escrever_arquivo(atual / "logos" / "a.png", "logo");
        escrever_arquivo(atual / "solto.WEBM", "v");
        escrever_arquivo(atual / "solto.jpeg", "i");
        escrever_arquivo(atual / "leia-me.txt", "x");
        escrever_arquivo(atual / "outra" / "c.png", "fica");
        // Called with the outer folder, so the function has to walk down the wrappers itself.
        const int colocados = ex::place_media_pack(tmp.caminho() / "extraido", sistema);
        if (camadas <= 2) {
            // Three files in known art folders and two loose ones, sorted by suffix without regard
            // to case. The text file and the image in the unknown folder are left out.
            EXPECT_EQ(colocados, 5);
            EXPECT_EQ(ler_arquivo(sistema / "images" / "a.jpg"), "a");
            EXPECT_EQ(ler_arquivo(sistema / "manuals" / "a.pdf"), "manual");
            EXPECT_EQ(ler_arquivo(sistema / "media" / "wheel" / "a.png"), "logo");
            EXPECT_EQ(ler_arquivo(sistema / "media" / "videos" / "solto.WEBM"), "v");
            EXPECT_EQ(ler_arquivo(sistema / "images" / "solto.jpeg"), "i");
            EXPECT_FALSE(fs::exists(sistema / "leia-me.txt"));
            EXPECT_FALSE(fs::exists(sistema / "images" / "c.png"));
        } else {
            // The third layer is beyond the search, and then not even the system folder is
            // created.
            EXPECT_EQ(colocados, 0);
            EXPECT_FALSE(fs::exists(sistema));
        }
    }
}

TEST(ExtratorArte, ArquivoSoltoIgualNaoEMovido) {
    teste::PastaTemporaria tmp;
    const fs::path pack = tmp.caminho() / "pack";
    const fs::path sistema = tmp.caminho() / "roms" / "gba";
    escrever_arquivo(pack / "a.png", "nova");
    escrever_arquivo(pack / "b.png", "maior que a antiga");
    escrever_arquivo(sistema / "images" / "a.png", "1234");
    escrever_arquivo(sistema / "images" / "b.png", "antiga");
    // a.png has 4 bytes on both sides and is left alone. b.png differs in size, so it replaces the
    // old file and is the only one counted.
    EXPECT_EQ(ex::place_media_pack(pack, sistema), 1);
    EXPECT_EQ(ler_arquivo(sistema / "images" / "a.png"), "1234");
    EXPECT_EQ(ler_arquivo(sistema / "images" / "b.png"), "maior que a antiga");
}

TEST(ExtratorArte, PrimeiroJogavel) {
    teste::PastaTemporaria tmp;
    const fs::path d = tmp.caminho();
    EXPECT_EQ(ex::first_playable(d), std::nullopt);
    escrever_arquivo(d / "a" / "pacote.ZIP", "z");
    escrever_arquivo(d / "a-b" / "jogo.iso", "i");
    escrever_arquivo(d / "b.7z", "z");
    // The .ZIP and .7z files are passed over because archives are not playable, whatever the case
    // of the suffix.
    EXPECT_EQ(ex::first_playable(d), d / "a-b" / "jogo.iso");
    escrever_arquivo(d / "a" / "z.bin", "z");
    // Paths are ordered folder by folder, where "a" comes before "a-b". Comparing them as plain
    // text would pick the .iso, since "-" sorts before "/".
    EXPECT_EQ(ex::first_playable(d), d / "a" / "z.bin");
}

}  // namespace
