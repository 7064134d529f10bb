/*
 * Checks how a member catalogue entry becomes an installable download: its category names a
 * system, its links are filtered, its size becomes a disk estimate and its page address becomes a
 * file address. The first tests are pure tables of inputs and expected results. The later ones use
 * fixtures, because the estimate reads the disk behind paths::roms_dir() and the resolving and
 * measuring tests talk to local HTTP servers. Those servers answer for the real host names, so the
 * code under test takes its MediaFire or partner branch, and their request logs show what was
 * asked and what was not.
 */
#include "tavix_core/instalar_membros.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/catalogo_falso.hpp"
#include "tests/support/mensagem_de_erro.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace im = instalar_membros;
namespace fs = std::filesystem;
using catalogo_membros::JogoMembro;
using catalogo_membros::Link;
using nlohmann::json;
using teste::Rota;
using teste::ServidorHttp;

// Sizes here are binary: the labels "GB" and "MB" are read and written in powers of 1024, so 1 GB
// means 1073741824 bytes.
constexpr std::int64_t GiB = 1073741824;
constexpr std::int64_t MiB = 1048576;

// Builds the smallest entry the functions need. Without arguments for them it has no links and no
// size label, so a test that passes only a category exercises the category alone.
JogoMembro jogo(std::optional<std::string> categoria, std::vector<std::string> urls = {},
                std::optional<std::string> tamanho = std::nullopt) {
    JogoMembro j;
    j.id = "1";
    j.nome = "Jogo";
    j.categoria = std::move(categoria);
    j.tamanho = std::move(tamanho);
    for (auto& u : urls) j.links.push_back(Link{u, std::nullopt, std::nullopt});
    return j;
}

std::string base64(const std::string& s) {
    // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, and then a NUL. The
    // buffer needs that extra byte: 18 input bytes give 24 characters, so 25 are reserved.
    std::string r(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    // The returned count leaves out the NUL, so this cuts it off; otherwise it would end up inside
    // the HTML attribute built from the result.
    r.resize(static_cast<std::size_t>(n));
    return r;
}

// Fixes the expected exception type to im::ErroInstalacao, so the callers only pass the action and
// compare the text.
template <typename F>
std::string mensagem_de_erro(F&& f) {
    return teste::mensagem_de_erro<im::ErroInstalacao>(std::forward<F>(f));
}

TEST(CategoriaParaSistema, NamesMapThroughTheNormalisedKey) {
    // Case, outer blanks and accents do not matter, but the rest of the name must match: "Nintendo
    // 65" gets no system rather than the nearest one. Different names may share a system, as "Xbox
    // Series" does with "xboxone". An empty and an absent category both give no system.
    const std::pair<std::optional<std::string>, std::optional<std::string>> casos[] = {
        {"PlayStation 2 - BR", "ps2"},
        {"  playstation 2 - br \t", "ps2"},
        {"PLAYSTATION 2 - BR", "ps2"},
        {"Game & Watch", "gameandwatch"},
        {"Famícom Disk Sýstem", "fds"},
        {"Famicom Disk System", "fds"},
        {"Xbox Series", "xboxone"},
        {"Sega Saturn", "saturn"},
        {"SG-1000", "sg1000"},
        {"Atari 2600", "atari2600"},
        {"Nintendo 65", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [categoria, sistema] : casos) {
        EXPECT_EQ(im::sistema_do_jogo(jogo(categoria)), sistema) << categoria.value_or("<none>");
    }
    // Pins the size of the name table, so adding or dropping a category name has to be matched
    // here.
    EXPECT_EQ(im::por_nome().size(), 62u);
    EXPECT_EQ(im::norm("  Ação  "), "acao");
    EXPECT_EQ(im::norm(std::nullopt), "");
}

TEST(LinkBaixavel, FilesAndMediaFirePagesPass) {
    const std::pair<const char*, bool> casos[] = {
        {"HTTPS://host.com/Jogos/Jogo.ZIP", true},
        {"http://host.com/set.7z.001", true},
        {"https://host.com/site/index.html", true},
        {"https://host.com/a/game.rar/", true},
        {"https://host.com/a/game.rar?dl=1", true},
        {"https://host.com/d/abc", false},
        {"https://host.com", false},
        {"https://host.com/", false},
        {"https://host.com/pasta/jogo/", false},
        {"https://host.com/a.b", false},
        {"https://host.com/a.toolong", false},
        {"https://host.com/a.b-c", false},
        {"magnet:?xt=urn:btih:abc&dn=jogo.zip", false},
        {"ftp://host.com/jogo.zip", false},
        {"https://www.mediafire.com/file/abc123/jogo/file", true},
        {"https://MediaFire.com/?abc", true},
    };
    for (const auto& [url, esperado] : casos) EXPECT_EQ(im::link_baixavel(url), esperado) << url;

    auto j = jogo("PSP", {"https://a/d/abc", "https://a/x.iso", "magnet:?x", "https://www.mediafire.com/file/q"});
    const auto links = im::links_baixaveis(j);
    // Two of the four links survive, in their original order. The order matters because callers
    // may take the first one.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].url, "https://a/x.iso");
    EXPECT_EQ(links[1].url, "https://www.mediafire.com/file/q");
    // Installing needs both a known category and at least one downloadable link; the next two
    // checks remove one condition at a time.
    EXPECT_TRUE(im::pode_instalar(j));
    EXPECT_FALSE(im::pode_instalar(jogo("Desconhecida", {"https://a/x.iso"})));
    EXPECT_FALSE(im::pode_instalar(jogo("PSP", {"https://a/d/abc"})));
}

TEST(Extensao, LastSegmentDecodedAndLowered) {
    // The segment is percent-decoded before its dot is looked for, so "Jogo%2EISO?x=1.rar" gives
    // ".iso" and the query's ".rar" is ignored. A tar pair stays together as ".tar.gz". A leading
    // dot or a final dot gives no extension, and the MediaFire address gives none because its last
    // segment is "file".
    const std::pair<const char*, const char*> casos[] = {
        {"https://h/a/Jogo.ZIP", ".zip"},       {"https://h/a/pacote.TAR.GZ", ".tar.gz"},
        {"https://h/a/x.tar.xz/", ".tar.xz"},   {"https://h/a/Jogo%2EISO?x=1.rar", ".iso"},
        {"https://h/a/.oculto", ""},            {"https://h/a/nome.", ""},
        {"https://www.mediafire.com/file/k/jogo.zip/file", ""},
        {"https://h", ""},
    };
    for (const auto& [url, ext] : casos) EXPECT_EQ(im::detail::extensao(url), ext) << url;
}

TEST(TamanhoLegivel, UnitsDecimalsAndRounding) {
    // Bytes and KB have no decimals, and from MB up one decimal is shown below 100. That choice is
    // made before rounding: 99.96 MB prints as "100,0 MB" while exactly 100 prints as "100 MB".
    // The comma marks decimals and the dot thousands, as in "1.023 B".
    const std::pair<double, const char*> casos[] = {
        {0, "0 B"},
        {1023, "1.023 B"},
        {1024, "1 KB"},
        {48000, "47 KB"},
        {1048576, "1,0 MB"},
        {1600000, "1,5 MB"},
        {157286400, "150 MB"},
        {5905580032, "5,5 GB"},
        {2.0 * 1099511627776, "2,0 TB"},
        {99.96 * MiB, "100,0 MB"},
        {100 * MiB, "100 MB"},
    };
    for (const auto& [n, texto] : casos) EXPECT_EQ(im::tamanho_legivel(n), texto) << n;
}

TEST(BytesDoRotulo, ReadsBothDecimalStyles) {
    // With both marks present the dot groups thousands: "1.024,5 MB" is 1024.5 * 1048576 =
    // 1074266112. A lone dot is a decimal point, so "1.5 GB" is 1610612736. Fractions of a byte
    // are dropped: 10.8 GB is 11596411699.2 and gives 11596411699. Text that does not parse as a
    // whole label gives 0, which the estimate treats as unknown.
    const std::pair<std::optional<std::string>, std::int64_t> casos[] = {
        {"10,8 GB", 11596411699},
        {"1.024,5 MB", 1074266112},
        {"1.5 GB", 1610612736},
        {"512 KB", 524288},
        {"1.2.3 GB", 0},
        {"GB 10", 0},
        {"  7gb", 7 * GiB},
        {"3 TB", 3 * 1099511627776},
        {"12 B", 12},
        {"10 GBs", 0},
        {"10 Bytes", 0},
        {"1,2,3 MB", 0},
        {"", 0},
        {std::nullopt, 0},
    };
    for (const auto& [rotulo, bytes] : casos) EXPECT_EQ(im::bytes_do_rotulo(rotulo), bytes) << rotulo.value_or("<none>");
}

// The estimate measures the disk that will hold paths::roms_dir(), so it needs an installation
// folder of its own.
class Estimar : public teste::InstalacaoTemporaria {};

TEST_F(Estimar, WorkedExamplesToTheByte) {
    struct Caso {
        const char* categoria;
        const char* url;
        std::int64_t tamanho;
        // Whether the download is unpacked, which can depend on the system as well as the
        // extension: the same .iso counts as packed for PlayStation 3 and as plain for PlayStation
        // 2.
        bool compactado;
        std::int64_t instalado;
        // The space needed, with a 5% margin and the fraction dropped. An unpacked download needs
        // room for the package and its contents together: for 10 GiB of .zip, 10737418240 * 1.15 =
        // 12348030976 installed, and the sum of both * 1.05 = 24239721676.8. A plain file is
        // counted once, so 2 GiB needs 2254857830.
        std::int64_t necessario;
    };
    // The growth factor is 2.2 below 4 GiB and 1.15 from there on, so one byte less nearly doubles
    // the installed size: 4294967295 * 2.2 = 9448928049. The PlayStation 3 .iso is the exception
    // with a factor of 1, although it still needs room for two copies.
    const Caso casos[] = {
        {"Playstation 2", "https://h/jogo.zip", 10 * GiB, true, 12348030976, 24239721676},
        {"Playstation 2", "https://h/jogo.7z", 700 * MiB, true, 1614807040, 2466250752},
        {"PlayStation 3", "https://h/jogo.iso", 2 * GiB, true, 2 * GiB, 4509715660},
        {"PlayStation 2", "https://h/jogo.iso", 2 * GiB, false, 2 * GiB, 2254857830},
        // The factor turns at exactly 4 GiB.
        {"Switch", "https://h/jogo.rar", 4 * GiB, true, 4939212390, 9695888670},
        {"Switch", "https://h/jogo.rar", 4 * GiB - 1, true, 9448928049, 14431090111},
        // A MediaFire page has no extension: a plain download.
        {"Switch", "https://www.mediafire.com/file/k/jogo.zip/file", 3 * GiB, false, 3 * GiB, 3382286745},
    };
    for (const auto& c : casos) {
        const auto e = im::estimar(jogo(c.categoria, {c.url}), c.tamanho);
        ASSERT_TRUE(e) << c.url;
        EXPECT_EQ(e->download, c.tamanho) << c.url;
        EXPECT_EQ(e->compactado, c.compactado) << c.url;
        EXPECT_EQ(e->instalado, c.instalado) << c.url;
        EXPECT_EQ(e->necessario, c.necessario) << c.url;
        // No measured size was passed, so the installed figure is an estimate even where the
        // factor is 1.
        EXPECT_FALSE(e->exato);
        EXPECT_EQ(e->disco, im::rotulo_do_disco(paths::roms_dir()));
        EXPECT_GT(e->livre, 0);
    }
    // The ".zip" inside the MediaFire path belongs to a middle segment and must not be taken for
    // the format.
    EXPECT_EQ(im::estimar(jogo("Switch", {"https://www.mediafire.com/file/k/jogo.zip/file"}), 3 * GiB)->formato, "");
}

TEST_F(Estimar, SizeSourcesMeasurementAndVerdict) {
    // No system: no estimate.
    EXPECT_EQ(im::estimar(jogo("Nenhuma", {"https://h/a.zip"}), GiB), std::nullopt);

    // Size 0 falls back to the label.
    auto e = im::estimar(jogo("Wii", {"https://h/a.7z"}, "1,5 GB"), 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->download, 1610612736);
    EXPECT_EQ(e->formato, ".7z");

    // Neither size nor label: unknown, and it never blocks.
    e = im::estimar(jogo("Wii", {"https://h/a.7z"}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->download, 0);
    // An unknown size counts as fitting with no shortfall, so callers that need a real verdict
    // must look at conhecido() first.
    EXPECT_FALSE(e->conhecido());
    EXPECT_TRUE(e->cabe());
    EXPECT_EQ(e->falta(), 0);

    // An exact extracted size replaces the factor; the given link decides the format.
    e = im::estimar(jogo("Wii", {"https://h/a.iso"}), GiB, Link{"https://h/b.ZIP", std::nullopt, std::nullopt},
                    5 * GiB);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->formato, ".zip");
    EXPECT_TRUE(e->exato);
    EXPECT_EQ(e->instalado, 5 * GiB);
    // The measured size still gets the margin and the package beside it: (1 GiB + 5 GiB) * 1.05 =
    // 6764573491.2, cut to whole bytes.
    EXPECT_EQ(e->necessario, 6764573491);
    // A measurement is only used for an archive.
    e = im::estimar(jogo("Wii", {"https://h/a.iso"}), GiB, std::nullopt, 5 * GiB);
    EXPECT_FALSE(e->exato);
    EXPECT_EQ(e->instalado, GiB);

    // Far larger than any disk: it does not fit, and the shortfall is exact. The ROM
    // folder does not exist yet: the disk it will be made on is the one measured.
    ASSERT_FALSE(fs::exists(paths::roms_dir()));
    e = im::estimar(jogo("Wii", {"https://h/a.iso"}, "900 TB"));
    ASSERT_TRUE(e);
    // The free space must be a believable measurement; a huge filler value would make the
    // shortfall checks below meaningless.
    EXPECT_LT(e->livre, std::int64_t{1} << 60);
    EXPECT_FALSE(e->cabe());
    EXPECT_EQ(e->falta(), e->necessario - e->livre);
    EXPECT_GT(e->falta(), 0);
}

// The first tmpfs mount point of the mount table that is a real folder.
std::optional<fs::path> ponto_tmpfs() {
    std::ifstream f("/proc/self/mounts");
    std::string linha;
    while (std::getline(f, linha)) {
        std::istringstream s(linha);
        std::string origem, ponto, tipo;
        s >> origem >> ponto >> tipo;
        // The mount table writes blanks in a path as backslash escapes, so such an entry is not
        // the literal folder name and is passed over. The root is skipped because its label is
        // empty by rule.
        if (tipo != "tmpfs" || ponto == "/" || ponto.find('\\') != std::string::npos) continue;
        std::error_code ec;
        // The error code keeps an unreadable mount point from throwing, so the search moves on.
        // The path must equal its canonical form, since the label is compared with this very text
        // and links are resolved on the way to it.
        if (fs::is_directory(ponto, ec) && fs::canonical(ponto, ec) == fs::path(ponto)) return fs::path(ponto);
    }
    return std::nullopt;
}

TEST(RotuloDoDisco, MountPointOfTheDiskOrEmptyForTheRoot) {
    EXPECT_EQ(im::rotulo_do_disco("/"), "");
    // A path with no existing part below the root belongs to the root's disk, so it has no label
    // either.
    EXPECT_EQ(im::rotulo_do_disco("/nao/existe/em/lugar/algum"), "");
    const auto ponto = ponto_tmpfs();
    if (!ponto) GTEST_SKIP() << "nenhum tmpfs montado";
    // Two missing levels under the mount point: the label comes from the nearest folder that
    // exists, which lets a caller ask before creating the ROM folder.
    EXPECT_EQ(im::rotulo_do_disco(*ponto / "nao-existe-tavix" / "roms"), ponto->string());
    EXPECT_EQ(im::rotulo_do_disco(*ponto), ponto->string());
    // Links are followed to the disk they lead to.
    teste::PastaTemporaria pasta;
    fs::create_directory_symlink(*ponto, pasta.caminho() / "cartao");
    EXPECT_EQ(im::rotulo_do_disco(pasta.caminho() / "cartao" / "roms"), ponto->string());
}

class MediaFire : public teste::InstalacaoTemporaria {
protected:
    // The certificate has to carry the real host name, because the pages are requested over https
    // under that name.
    ServidorHttp mf{ServidorHttp::Opcoes{.https = true, .nomes = {"www.mediafire.com"}}};

    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        teste::confiar_na_ca_de_teste();
        mf.atender_nome("www.mediafire.com");
    }
    // Addresses use the MediaFire host name rather than the server's own, as the resolver
    // recognises these pages by host; an unrelated address is returned untouched.
    std::string pagina(const std::string& caminho) const { return mf.url(caminho, "www.mediafire.com"); }
    void html(const std::string& caminho, const std::string& corpo, int status = 200) {
        mf.rota(caminho, Rota{.status = status,
                              .cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}},
                              .corpo = corpo});
    }
};

TEST_F(MediaFire, PagesBecomeTheirFileAddresses) {
    // The page holds decoys: a help link, a .zip on the www host, and a second download host after
    // the right one. The first address on a numbered download host wins, and its "&amp;" comes
    // back as "&".
    html("/file/a1/jogo.zip/file",
         R"(<a href="/help">ajuda</a><a href="https://www.mediafire.com/x.zip">x</a>)"
         R"(<a aria-label="Download" href="https://download2390.mediafire.com/ab/jogo.zip?t=1&amp;u=2">baixar</a>)"
         R"(<a href="https://download1.mediafire.com/outro.zip">depois</a>)");
    EXPECT_EQ(im::resolver(pagina("/file/a1/jogo.zip/file")), "https://download2390.mediafire.com/ab/jogo.zip?t=1&u=2");
    EXPECT_EQ(mf.pedidos("/file/a1/jogo.zip/file").at(0).cabecalho("User-Agent"), im::detail::USER_AGENT);

    // Premium addresses are asked as plain file pages.
    html("/file/p2/jogo.7z/file", R"(<a href="http://download9.mediafire.com/p/jogo.7z">x</a>)");
    // Only /file/p2 has the page with the link, so getting the address shows that the
    // "file_premium" path was rewritten before the request.
    EXPECT_EQ(im::resolver(pagina("/file_premium/p2/jogo.7z/file")), "http://download9.mediafire.com/p/jogo.7z");

    // Only the scrambled address.
    const std::string alvo = "https://download77.mediafire.com/s/Jogo Ação.rar";
    html("/file/s3/file", "<div><a class=\"x\" data-scrambled-url=\"" + base64(alvo) + "\" href=\"#\">b</a></div>");
    // The decoded text is returned as it is, with its blank and accented letters not
    // percent-encoded.
    EXPECT_EQ(im::resolver(pagina("/file/s3/file")), alvo);

    // A page that is not HTML is the file itself, reached after redirects.
    mf.rota("/file/r4/jogo.zip/file", teste::redirecionar(pagina("/cdn/jogo.zip")));
    mf.rota("/cdn/jogo.zip", Rota{.cabecalhos = {{"Content-Type", "application/zip"}}, .tamanho_sintetico = 4 * MiB});
    // The result is the address after the redirect, not the one that was asked for.
    EXPECT_EQ(im::resolver(pagina("/file/r4/jogo.zip/file")), pagina("/cdn/jogo.zip"));
}

TEST_F(MediaFire, FailuresSpeakTheUsersLanguage) {
    html("/file/n1/file", "<html><body>Este arquivo exige conta premium</body></html>");
    html("/file/404/file", "sumiu", 404);
    html("/file/500/file", "erro", 500);
    mf.rota("/file/fechada/file", Rota{.fechar_sem_resposta = true});
    // A scrambled address that is not a web address never reaches the downloader.
    html("/file/local/file", "<a data-scrambled-url=\"" + base64("file:///etc/passwd") + "\">x</a>");
    html("/file/js/file", "<a data-scrambled-url=\"" + base64("javascript:alert(1)") + "\">x</a>");
    html("/file/lixo/file", "<a data-scrambled-url=\"@@não é base64@@\">x</a>");

    // A page with no link, a decoded address with a scheme other than the web's, and text that is
    // not Base64 end in the same refusal. A 404 has a sentence of its own, other error statuses
    // are named by number, and a connection closed without a reply is reported as a page that
    // could not be opened.
    const std::pair<const char*, const char*> casos[] = {
        {"/file/n1/file", im::MEDIAFIRE_NAO_LIBEROU},
        {"/file/404/file", "O arquivo não existe mais no MediaFire. Tente outro servidor ou avise o suporte."},
        {"/file/500/file", "O MediaFire respondeu com erro 500."},
        {"/file/fechada/file", "Não consegui abrir a página do MediaFire."},
        {"/file/local/file", "O MediaFire não liberou o download deste arquivo (pode exigir conta premium)."},
        {"/file/js/file", im::MEDIAFIRE_NAO_LIBEROU},
        {"/file/lixo/file", im::MEDIAFIRE_NAO_LIBEROU},
    };
    for (const auto& [caminho, mensagem] : casos) {
        // The capture names caminho explicitly because it is a structured binding, which not every
        // compiler lets a lambda capture by default.
        EXPECT_EQ(mensagem_de_erro([&, caminho = caminho] { im::resolver(pagina(caminho)); }), mensagem) << caminho;
    }
}

class Parceiro : public teste::InstalacaoTemporaria {
protected:
    ServidorHttp proxy;
    ServidorHttp arquivos;

    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // The fallback and the bootstrap file both name the local proxy, so whichever the client
        // uses, its request lands on this test's routes.
        proxy_client::detail::ajustes().fallback_padrao = proxy.base();
        teste::escrever_arquivo(paths::BOOTSTRAP_FILE,
                                json({{"proxy_base", proxy.base()},
                                      {"proxy_key", "0b7c1a2e-5d4f-4e3a-9c8b-7a6f5e4d3c2b"}})
                                    .dump());
        arquivos.atender_nome("arquivos.quelda.net");
    }
    std::string endereco(const std::string& caminho) const { return arquivos.url(caminho, "arquivos.quelda.net"); }
};

TEST_F(Parceiro, UnsignedAddressesGetAFreshSignature) {
    // An address counts as signed when "e" and "s" both carry values; the proxy route hands out
    // this one for whatever it is asked.
    const std::string assinado = endereco("/j/a.zip") + "?e=1800000000&s=f00";
    proxy.rota("/link_parceiro.php", teste::json({{"url", assinado}}));

    EXPECT_EQ(im::resolver(assinado), assinado);
    // A signed address is used without asking the proxy, so resolving it twice costs no request.
    EXPECT_EQ(proxy.contar("/link_parceiro.php"), 0u);

    // No query, empty signature fields and an unrelated parameter all count as unsigned.
    for (const std::string& url : {endereco("/j/a.zip"), endereco("/j/a.zip") + "?e=&s=", endereco("/j/a.zip?x=1")}) {
        // Clears the log so that the count of 1 below holds for each address rather than growing
        // over the loop.
        proxy.limpar_pedidos();
        EXPECT_EQ(im::resolver(url), assinado) << url;
        ASSERT_EQ(proxy.contar("/link_parceiro.php"), 1u) << url;
        // The proxy receives the stored address whole, its query included.
        EXPECT_EQ(proxy.pedidos("/link_parceiro.php")[0].parametro("url"), url);
    }
    // The browser gets the signed address too; other pages go as they are.
    EXPECT_EQ(im::link_para_navegador(endereco("/j/a.zip")), assinado);
    EXPECT_EQ(im::link_para_navegador("https://www.mediafire.com/file/x/file"), "https://www.mediafire.com/file/x/file");
    EXPECT_EQ(im::resolver("https://cdn.exemplo/jogo.zip"), "https://cdn.exemplo/jogo.zip");
}

TEST_F(Parceiro, AProxyFailureKeepsTheStoredAddressAndIsLogged) {
    proxy.rota("/link_parceiro.php", teste::json({{"error", "assinatura indisponível"}}));
    const std::string url = endereco("/j/b.7z");
    // Signing is best effort: the error leaves the stored address in use, and the reason goes to
    // the log instead of an exception.
    EXPECT_EQ(im::resolver(url), url);
    const std::string log = teste::ler_arquivo(paths::LOG_FILE);
    EXPECT_NE(log.find("] CATALOGO link do parceiro sem assinatura (assinatura indisponível): " + url + "\n"),
              std::string::npos)
        << log;
}

TEST_F(Parceiro, MeasuringAsksTheFilesServer) {
    // The repeated letter compresses well, so the package size and the extracted size differ
    // clearly: 300000 bytes plus the 2 of "oi" make the 300002 expected below.
    const std::string zip = teste::zip_em_memoria({{"jogo.iso", std::string(300000, 'j')}, {"leia.txt", "oi"}});
    arquivos.rota("/j/pacote.zip", Rota{.corpo = zip});
    arquivos.rota("/j/pacote.7z", Rota{.tamanho_sintetico = 12345});
    // The extracted size comes from the archive's index, read with range requests. A server that
    // refuses ranges therefore still yields the package size but no extracted one.
    arquivos.rota("/j/sem-faixa.zip", Rota{.corpo = zip, .range = teste::ModoRange::Recusar});

    auto j = jogo("Wii", {endereco("/j/pacote.zip")});
    auto [tamanho, extraido] = im::medir(j);
    EXPECT_EQ(tamanho, static_cast<std::int64_t>(zip.size()));
    EXPECT_EQ(extraido, 300002);
    EXPECT_EQ(arquivos.pedidos("/j/pacote.zip").at(0).metodo, "HEAD");
    EXPECT_EQ(arquivos.pedidos("/j/pacote.zip").at(0).cabecalho("User-Agent"), im::detail::USER_AGENT);

    const std::pair<std::int64_t, std::optional<std::int64_t>> sete{12345, std::nullopt};
    // An explicit link takes the place of the entry's own. For a .7z only the download size is
    // reported, so the estimate falls back to its factor.
    EXPECT_EQ(im::medir(j, Link{endereco("/j/pacote.7z"), std::nullopt, std::nullopt}), sete);
    const std::pair<std::int64_t, std::optional<std::int64_t>> sem_faixa{static_cast<std::int64_t>(zip.size()),
                                                                         std::nullopt};
    EXPECT_EQ(im::medir(jogo("Wii", {endereco("/j/sem-faixa.zip")})), sem_faixa);

    // A missing file and an entry without links both give size 0 and no extracted size, without
    // throwing; size 0 in turn lets the estimate use the label.
    const std::pair<std::int64_t, std::optional<std::int64_t>> nada{0, std::nullopt};
    EXPECT_EQ(im::medir(jogo("Wii", {endereco("/j/sumiu.zip")})), nada);
    EXPECT_EQ(im::medir(jogo("Wii")), nada);
    // A MediaFire page is not asked: its HEAD would describe the page.
    const auto antes = arquivos.pedidos().size();
    EXPECT_EQ(im::tamanho_do_servidor(jogo("Wii", {"https://www.mediafire.com/file/k/a.zip/file"})), 0);
    EXPECT_EQ(arquivos.pedidos().size(), antes);
}

}  // namespace
}  // namespace tavix
