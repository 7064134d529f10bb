/*
 * Checks how the TLS layer picks its root certificates and how it reports on them. The first test
 * covers the choice of bundle path alone. The next two install a bundle through usar_bundle and
 * look at the result, first in the shared context and its description, then in real HTTPS requests
 * to a loopback server. The last two cover the self-test: diagnosticar probes each host and closes
 * with the sentence that conclusao picks, whose order of precedence is then checked directly. The
 * bundle is process-wide state, so each test that depends on it sets its own before using the
 * context.
 */
#include "tavix_core/tls.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "tavix_core/http.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using teste::ServidorHttp;

TEST(Tls, BundlePlaces) {
    teste::PastaTemporaria t;
    fs::path assets = t.caminho() / "assets";
    fs::path dev = t.caminho() / "dev.pem";
    // The content is no certificate: the choice goes by which files exist, and each removal below
    // uncovers the next candidate.
    teste::escrever_arquivo(dev, "x");
    // Not packaged: the development bundle, whatever the assets hold.
    teste::escrever_arquivo(assets / "ca" / "cacert.pem", "x");
    EXPECT_EQ(tls::detail::escolher_bundle(false, assets, dev), dev);
    // Packaged: the CA subfolder first, then the top of the assets, then the development one.
    EXPECT_EQ(tls::detail::escolher_bundle(true, assets, dev), assets / "ca" / "cacert.pem");
    fs::remove(assets / "ca" / "cacert.pem");
    teste::escrever_arquivo(assets / "cacert.pem", "x");
    EXPECT_EQ(tls::detail::escolher_bundle(true, assets, dev), assets / "cacert.pem");
    fs::remove(assets / "cacert.pem");
    EXPECT_EQ(tls::detail::escolher_bundle(true, assets, dev), dev);
    fs::remove(dev);
    EXPECT_EQ(tls::detail::escolher_bundle(true, assets, dev), std::nullopt);
}

TEST(Tls, ContextIsBuiltOnceAndDescribed) {
    teste::PastaTemporaria t;
    fs::path duas = t.caminho() / "duas.pem";
    // Two authorities joined in one PEM file give the count of 2 in the description below.
    teste::escrever_arquivo(duas, teste::ler_arquivo(teste::certificados().ca) +
                                      teste::ler_arquivo(teste::certificados().ca_estranha));
    tls::detail::usar_bundle(duas);
    SSL_CTX* a = tls::context();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(tls::context(), a);
    // The mode is a set of flags, so only the peer bit is compared.
    EXPECT_EQ(SSL_CTX_get_verify_mode(a) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(tls::describe(), "2 raízes de " + duas.string());

    tls::detail::usar_bundle(std::nullopt);
    EXPECT_NE(tls::context(), nullptr);
    EXPECT_NE(tls::describe().find(" raízes de armazenamento do Windows"), std::string::npos);
}

// The bundle alone decides; with no bundle, the operating system's store (OpenSSL's default
// paths, here pointed at the test CA through SSL_CERT_FILE) decides.
TEST(Tls, TheBundleReplacesTheSystemStore) {
    ::setenv("SSL_CERT_FILE", teste::certificados().ca.c_str(), 1);
    ServidorHttp srv(ServidorHttp::Opcoes{.https = true});
    srv.rota("/f", teste::Rota{.corpo = "ok"});

    // The system store holds the right root here and the bundle a wrong one, so a certificate
    // failure proves that the two are not merged.
    tls::detail::usar_bundle(teste::certificados().ca_estranha);
    try {
        http::get(srv.url("/f"));
        ADD_FAILURE() << "a raiz só do sistema não devia valer";
    } catch (const http::ErroRede& e) {
        EXPECT_EQ(e.tipo(), http::Falha::Certificado);
    }
    tls::detail::usar_bundle(std::nullopt);
    EXPECT_EQ(http::get(srv.url("/f")).corpo, "ok");
    tls::detail::usar_bundle(teste::certificados().ca);
    EXPECT_EQ(http::get(srv.url("/f")).corpo, "ok");
}

TEST(Tls, SelfTestLinesAndConclusion) {
    teste::confiar_na_ca_de_teste();
    ServidorHttp bom(ServidorHttp::Opcoes{.https = true});
    ServidorHttp estranho(ServidorHttp::Opcoes{.https = true, .ca_estranha = true});
    int fechada;
    {
        ServidorHttp t;
        // The server closes at the end of this block, which leaves a port number where nothing
        // listens.
        fechada = t.porta();
    }
    auto linhas = tls::detail::diagnosticar({
        {"localhost", "Boa", bom.porta(), "127.0.0.1"},
        {"localhost", "Estranha", estranho.porta(), "127.0.0.1"},
        {"localhost", "Muda", fechada, "127.0.0.1"},
    }, 2);
    // Two header lines, one line for each of the three hosts, and the conclusion.
    ASSERT_EQ(linhas.size(), 6u);
    EXPECT_EQ(linhas[0], "SSL: " + tls::describe());
    EXPECT_EQ(linhas[1].rfind("SSL: relógio local ", 0), 0u);
    // The time changes from run to run, so only the width of the line is compared with a sample.
    EXPECT_EQ(linhas[1].size(), std::string("SSL: relógio local 01/02/2024 10:20").size());
    EXPECT_EQ(linhas[2], "SSL: localhost (Boa) OK");
    EXPECT_EQ(linhas[3].rfind("SSL: localhost (Estranha) CERTIFICADO REJEITADO — ", 0), 0u) << linhas[3];
    EXPECT_EQ(linhas[4].rfind("SSL: localhost (Muda) SEM RESPOSTA — ", 0), 0u) << linhas[4];
    // The rejected certificate outranks the silent host, which the conclusion leaves out.
    EXPECT_EQ(linhas[5],
              "SSL => raiz de Estranha ausente. Instale as atualizações do Windows (ou atualize o TAVIX, que já traz "
              "as raízes embutidas).");
    // An authority passes only when all its hosts pass.
    auto mesma = tls::detail::diagnosticar({
        {"localhost", "Boa", bom.porta(), "127.0.0.1"},
        {"localhost", "Boa", estranho.porta(), "127.0.0.1"},
        {"localhost", "Boa", bom.porta(), "127.0.0.1"},
    }, 2);
    // Two of the three hosts pass, yet the one rejection fails "Boa", and with no other authority
    // left nothing counts as validated.
    EXPECT_EQ(mesma.back(),
              "SSL => nenhum certificado validou: confira a data/hora do Windows e se algum antivírus está "
              "interceptando HTTPS.");
}

TEST(Tls, ConclusionOrder) {
    using tls::detail::conclusao;
    // Authorities come out in alphabetical order, not as passed, and the unanswered "h" is not
    // mentioned.
    EXPECT_EQ(conclusao({"Z", "A"}, true, {"h"}),
              "SSL => raiz de A e Z ausente. Instale as atualizações do Windows (ou atualize o TAVIX, que já traz as "
              "raízes embutidas).");
    // With the flag false, the same kind of rejection points to the clock or an antivirus instead
    // of a missing root.
    EXPECT_EQ(conclusao({"A"}, false, {}),
              "SSL => nenhum certificado validou: confira a data/hora do Windows e se algum antivírus está "
              "interceptando HTTPS.");
    // Unanswered hosts are named only when no authority was rejected.
    EXPECT_EQ(conclusao({}, true, {"a.com", "b.com"}),
              "SSL => não é certificado: a.com, b.com não respondeu. Olhe DNS, firewall ou se o servidor está fora do "
              "ar.");
    EXPECT_EQ(conclusao({}, true, {}), "SSL => TLS saudável; a falha foi outra coisa.");
}

}  // namespace
}  // namespace tavix
