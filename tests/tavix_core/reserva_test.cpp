/*
 * Checks the lookup of backup download addresses and the handling of the archive.org session. The
 * tests write three files below the data folder (an address index, a plain session file and a
 * scrambled one), call the reserva functions and read the files back. Seeds and caches belong to
 * the process, so the set-up gives each test known ones. A test that rewrites a file the code has
 * already read also moves its modification time, because that is how an edit is noticed. The plain
 * and scrambled files stand in for each other, and their order of use is part of what is checked.
 */
#include "tavix_core/reserva.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"

namespace tavix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Reserva : public teste::InstalacaoTemporaria {
protected:
    // The base set-up runs first, then the seeds are fixed so that scrambled bytes come out the
    // same on any machine. Clearing the cache stops an index or session read by an earlier test
    // from answering here.
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        reserva::detail::definir_sementes("maquina-1", "112233445566");
        reserva::detail::limpar_cache();
    }
    fs::path indice() const { return paths::DATA_DIR / "reserva_archive.json"; }
    fs::path plano() const { return paths::DATA_DIR / "archive_org_sessao.json"; }
    fs::path protegido() const { return paths::DATA_DIR / ".ga_state.dat"; }
    // The structure starts zeroed, so a file that cannot be examined gives mode 0 and fails a
    // comparison with 0600.
    static unsigned modo(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
};

// The console is found as typed or in lower case: "PS2" reaches the key "ps2", but "psx" does not
// reach "PSX". File names must match exactly. From the five values of Jogo.iso only the two
// http(s) strings remain, in their order.
TEST_F(Reserva, BackupUrlsFromTheIndex) {
    teste::escrever_arquivo(indice(), R"({
        "ps2": {"Jogo.iso": ["https://archive.org/download/a/Jogo.iso", 7, "ftp://x/Jogo.iso", null,
                             "http://archive.org/download/b/Jogo.iso"]},
        "PSX": {"Outro.chd": ["https://archive.org/download/c/Outro.chd"]}
    })");
    EXPECT_EQ(reserva::urls_reserva("PS2", "Jogo.iso"),
              (std::vector<std::string>{"https://archive.org/download/a/Jogo.iso",
                                        "http://archive.org/download/b/Jogo.iso"}));
    EXPECT_EQ(reserva::urls_reserva("PSX", "Outro.chd").size(), 1u);
    EXPECT_TRUE(reserva::urls_reserva("psx", "Outro.chd").empty());
    EXPECT_TRUE(reserva::urls_reserva("ps2", "jogo.iso").empty());
    EXPECT_TRUE(reserva::urls_reserva("gba", "Jogo.iso").empty());

    // An edit with the same size is seen through the modification time.
    std::string novo = teste::ler_arquivo(indice());
    novo.replace(novo.find("download/a/"), 11, "download/z/");
    teste::escrever_arquivo(indice(), novo);
    fs::last_write_time(indice(), fs::last_write_time(indice()) + std::chrono::seconds(2));
    EXPECT_EQ(reserva::urls_reserva("ps2", "Jogo.iso").at(0), "https://archive.org/download/z/Jogo.iso");

    // Valid JSON of the wrong shape must give an empty list, not an exception.
    teste::escrever_arquivo(indice(), "[1, 2]");
    EXPECT_TRUE(reserva::urls_reserva("ps2", "Jogo.iso").empty());
    fs::remove(indice());
    EXPECT_TRUE(reserva::urls_reserva("ps2", "Jogo.iso").empty());
}

// The host must be archive.org or end in ".archive.org", in any letter case and with any port. The
// false rows cover a missing dot, a longer domain, the name appearing only in the path, and an
// address without a scheme.
TEST_F(Reserva, InternetArchiveHosts) {
    struct {
        const char* url;
        bool sim;
    } casos[] = {
        {"https://archive.org/download/x", true},
        {"https://ia800.us.archive.org/7/items/x", true},
        {"http://ARCHIVE.ORG:8080/x", true},
        {"https://notarchive.org/x", false},
        {"https://archive.org.exemplo.com/x", false},
        {"https://gofile.io/archive.org", false},
        {"archive.org/x", false},
    };
    for (auto& c : casos) EXPECT_EQ(reserva::e_archive(c.url), c.sim) << c.url;
}

TEST_F(Reserva, SessionHeaders) {
    EXPECT_FALSE(reserva::tem_sessao());
    // The blanks around the user name are there to be trimmed: the expected cookie has none.
    teste::escrever_arquivo(plano(), R"({"_leia":"x","logged_in_user":" eu@x.com ","logged_in_sig":"sig",
                                        "s3_access_key":"AK","s3_secret_key":"SK"})");
    http::Cabecalhos ambos{{"Cookie", "logged-in-user=eu@x.com; logged-in-sig=sig"}, {"Authorization", "LOW AK:SK"}};
    EXPECT_EQ(reserva::cabecalhos_sessao("https://ia601.us.archive.org/x"), ambos);
    EXPECT_TRUE(reserva::cabecalhos_sessao("https://gofile.io/x").empty());
    EXPECT_TRUE(reserva::tem_sessao());

    // Each header needs both of its halves. Here the signature is only blanks and the secret key
    // is absent, so neither header is built and no session is reported.
    teste::escrever_arquivo(plano(), R"({"logged_in_user":"eu","logged_in_sig":"  ","s3_access_key":"AK"})");
    fs::last_write_time(plano(), fs::last_write_time(plano()) + std::chrono::seconds(2));
    EXPECT_TRUE(reserva::cabecalhos_sessao("https://archive.org/x").empty());
    EXPECT_FALSE(reserva::tem_sessao());
}

// Applying the scrambler twice with one seed gives the text back. The stored form is pinned as
// base64: the 43 bytes of input become 60 characters.
TEST_F(Reserva, ScramblerMatchesItsDefinition) {
    const std::string dados = R"({"logged_in_sig":"s","logged_in_user":"eu"})";
    std::string e = reserva::detail::embaralhar(dados, "maquina-1");
    // Two keystream blocks: the block counter is a big-endian 64-bit number.
    reserva::detail::gravar_protegida(json::parse(dados), "maquina-1");
    EXPECT_EQ(teste::ler_arquivo(protegido()), "qGJu0OGvZSmUDolVfoyXVAAcSkOkmWN5HP/h4403GtsuF7lghIsRjpVf5w==");
    EXPECT_EQ(reserva::detail::embaralhar(e, "maquina-1"), dados);
    EXPECT_NE(reserva::detail::embaralhar(e, "maquina-2"), dados);
    EXPECT_EQ(modo(protegido()), 0600u);
}

// The file is written with the second seed. Reading the session must open it with that seed and
// store it again under the first, which the later read without the second seed proves.
TEST_F(Reserva, OldSeedFileIsReadAndRewrittenWithTheCurrentSeed) {
    json s = {{"logged_in_user", "eu"}, {"logged_in_sig", "sig"}, {"s3_access_key", ""}, {"s3_secret_key", ""}};
    reserva::detail::gravar_protegida(s, "112233445566");
    const std::string antes = teste::ler_arquivo(protegido());
    EXPECT_EQ(reserva::detail::sessao(), s);
    EXPECT_NE(teste::ler_arquivo(protegido()), antes);
    reserva::detail::definir_sementes("maquina-1", std::nullopt);  // the old seed is gone
    EXPECT_EQ(reserva::detail::ler_sessao_protegida(), s);
    EXPECT_EQ(reserva::cabecalhos_sessao("https://archive.org/"),
              (http::Cabecalhos{{"Cookie", "logged-in-user=eu; logged-in-sig=sig"}}));

    // Written on another machine: no seed opens it, and the plain file is used.
    reserva::detail::gravar_protegida(s, "outra-maquina");
    EXPECT_EQ(reserva::detail::ler_sessao_protegida(), json::object());
    teste::escrever_arquivo(protegido(), "!!! não é base64 !!!");
    EXPECT_EQ(reserva::detail::ler_sessao_protegida(), json::object());
}

// A scrambled file that opens but holds nothing must not hide the keys in the plain file.
TEST_F(Reserva, EmptyScrambledSessionFallsBackToThePlainFile) {
    reserva::detail::gravar_protegida(json::object());
    teste::escrever_arquivo(plano(), R"({"s3_access_key":"AK","s3_secret_key":"SK"})");
    EXPECT_EQ(reserva::cabecalhos_sessao("https://archive.org/x"),
              (http::Cabecalhos{{"Authorization", "LOW AK:SK"}}));
}

TEST_F(Reserva, ProtectRevealAndTemplate) {
    EXPECT_EQ(reserva::garantir_modelo_sessao(), plano());
    EXPECT_EQ(modo(plano()), 0600u);
    std::string modelo = teste::ler_arquivo(plano());
    EXPECT_EQ(modelo.find("{\n  \"_leia\": "), 0u);
    EXPECT_LT(modelo.find("\"logged_in_user\""), modelo.find("\"s3_secret_key\""));
    EXPECT_FALSE(reserva::proteger());  // nothing filled in yet

    // Protecting moves the session: the scrambled file appears with mode 0600 and the plain one
    // goes away. The accented name checks that UTF-8 survives both directions.
    teste::escrever_arquivo(plano(), R"({"_leia":"x","logged_in_user":"usuário","logged_in_sig":"sig"})");
    EXPECT_TRUE(reserva::proteger());
    EXPECT_FALSE(fs::exists(plano()));
    EXPECT_EQ(modo(protegido()), 0600u);
    EXPECT_EQ(reserva::detail::sessao()["logged_in_user"], "usuário");
    EXPECT_TRUE(reserva::tem_sessao());

    EXPECT_EQ(reserva::garantir_modelo_sessao(), plano());
    EXPECT_FALSE(fs::exists(plano()));  // the scrambled file exists: no template

    EXPECT_EQ(reserva::revelar_para_edicao(), plano());
    EXPECT_EQ(modo(plano()), 0600u);
    json revelado = json::parse(teste::ler_arquivo(plano()));
    EXPECT_EQ(revelado["logged_in_user"], "usuário");
    // The keys were absent from the protected session, yet the file for editing shows them empty,
    // ready to be filled in.
    EXPECT_EQ(revelado["s3_access_key"], "");
    EXPECT_NE(teste::ler_arquivo(plano()).find("usuário"), std::string::npos);  // written as it is
}

}  // namespace
}  // namespace tavix
