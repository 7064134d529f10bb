// The members' install manager running the real installer against a loopback file server:
// slow (rate-limited) routes keep two installs running so a third waits.
// qpa: offscreen
#include "ui_qt/membros_instalacao.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <sstream>

#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/paths.hpp"
#include "tests/support/ambiente.hpp"
#include "tests/support/servidor_http.hpp"

namespace tavix::ui {
namespace {

namespace fs = std::filesystem;
namespace im = instalar_membros;
using catalogo_membros::JogoMembro;
using catalogo_membros::Link;
using teste::Rota;

// Runs the shared install manager from gerenciador() through real downloads and checks what it
// reports. A test builds a catalogue entry with one link, passes it to iniciar, then follows the
// job through andamento, the signal spies, the worker thread names, the partial file on disk and
// the CATALOGO lines in the log. The manager is not owned by the fixture, so jobs left by one test
// would still be there for the next; TearDown drains them. Spies have to exist before iniciar,
// because they record only what is emitted after they connect.
JogoMembro membro(const std::string& id, const std::string& nome, const std::string& url) {
    JogoMembro j;
    j.id = id;
    j.nome = nome;
    j.categoria = "PlayStation 1";
    j.links.push_back(Link{url, std::nullopt, std::nullopt});
    return j;
}

// Searches for "] CATALOGO " and cuts two characters after the match, so the prefix up to the
// bracket and space is dropped and each returned line begins with "CATALOGO". Callers can then
// match with starts_with.
std::vector<std::string> linhas_catalogo() {
    std::vector<std::string> r;
    std::istringstream in(teste::ler_arquivo(paths::LOG_FILE));
    for (std::string l; std::getline(in, l);)
        if (const auto p = l.find("] CATALOGO "); p != std::string::npos) r.push_back(l.substr(p + 2));
    return r;
}

// Matches by prefix because the percentage and the origin come late in a line and depend on timing
// or on the caller.
bool tem_linha(const std::string& comeco) {
    for (const auto& l : linhas_catalogo())
        if (l.starts_with(comeco)) return true;
    return false;
}

// The bytes of the partial download in the game's work folder, or -1 when there is none.
std::int64_t bytes_parciais(const std::string& id) {
    // With the error_code overloads a missing folder ends the search instead of throwing, which
    // gives -1. A file that vanishes before its size is read also gives -1, since file_size
    // reports failure as the largest unsigned value.
    std::error_code ec;
    const fs::path pasta = im::detail::pasta_de_trabalho("psx", id);
    for (auto it = fs::recursive_directory_iterator(pasta, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().string().ends_with(".part")) return static_cast<std::int64_t>(fs::file_size(it->path(), ec));
    return -1;
}

// Linux lists one directory per thread of this process, and its comm file holds the name followed
// by a newline, removed here before comparing. The kernel keeps at most 15 characters of a name,
// so a longer id would need a shortened argument.
bool thread_chamada(const std::string& nome) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        std::string comm = teste::ler_arquivo(t.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == nome) return true;
    }
    return false;
}

class Gerenciador : public teste::InstalacaoTemporaria {
protected:
    void SetUp() override {
        InstalacaoTemporaria::SetUp();
        // At 150000 bytes per second, 3000000 bytes take about 20 seconds, long enough for the
        // pause and cancel checks to find the job still running.
        for (const char* n : {"a", "b", "c"})
            srv.rota(std::string("/") + n + ".iso",
                     Rota{.tamanho_sintetico = 3000000, .bloco = 16384, .bytes_por_segundo = 150000});
    }
    // Cancels whatever still runs and waits for every job to end.
    void TearDown() override {
        GerenciadorInstalacoes& g = gerenciador();
        for (const auto& [id, j] : g.ativos()) g.cancelar(id, QStringLiteral("teste"));
        // Waiting here, before the fixture's server is destroyed, keeps downloads from outliving
        // the server they read from. qWaitFor goes on processing events meanwhile.
        EXPECT_TRUE(QTest::qWaitFor([&] { return g.ativos().empty(); }, 20000));
    }
    // Scans every emission recorded so far, so it also succeeds when the job ended before the
    // call. Tests can therefore wait for several ids in any order.
    bool terminou_com(QSignalSpy& spy, const QString& id) {
        return QTest::qWaitFor([&] {
            for (const auto& s : spy)
                if (s.at(0).toString() == id) return true;
            return false;
        }, 20000);
    }

    teste::ServidorHttp srv;
};

TEST_F(Gerenciador, DoisDeCadaVezFilaEmOrdemPausaECancelamento) {
    GerenciadorInstalacoes& g = gerenciador();
    QSignalSpy mudou(&g, &GerenciadorInstalacoes::mudou);
    QSignalSpy terminou(&g, &GerenciadorInstalacoes::terminou);
    const QString a = QStringLiteral("a"), b = QStringLiteral("b"), c = QStringLiteral("c");
    g.iniciar(membro("a", "Alfa", srv.url("/a.iso")));
    g.iniciar(membro("b", "Beta", srv.url("/b.iso")));
    g.iniciar(membro("c", "Gama", srv.url("/c.iso")));

    // Read straight after the three calls: a and b hold the two slots, so c has the queue text.
    EXPECT_EQ(g.andamento(a), (Andamento{QStringLiteral("Preparando o download…"), 0.0}));
    EXPECT_EQ(g.andamento(c), (Andamento{QStringLiteral("Na fila — começa quando outro download terminar…"), 0.0}));
    EXPECT_TRUE(g.na_fila(c));
    EXPECT_FALSE(g.na_fila(a));
    std::vector<QString> ordem;
    for (const auto& [id, j] : g.ativos()) ordem.push_back(id);
    EXPECT_EQ(ordem, (std::vector<QString>{a, b, c}));

    // Asking again for a queued or running game starts nothing new; a queued job cannot pause.
    const auto antes = mudou.count();
    g.iniciar(membro("a", "Alfa", srv.url("/a.iso")));
    g.iniciar(membro("c", "Gama", srv.url("/c.iso")));
    g.alternar_pausa(c);
    EXPECT_EQ(mudou.count(), antes);
    EXPECT_FALSE(g.pausado(c));
    EXPECT_EQ(g.ativos().size(), 3u);

    // Dereferencing andamento(a) needs the job to be active, as a finished one has no progress.
    // The 10-second limit is well under the download's 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.andamento(a)->texto.startsWith(QStringLiteral("Baixando… ")); }, 10000));
    EXPECT_TRUE(thread_chamada("membros-a"));
    EXPECT_TRUE(thread_chamada("membros-b"));
    // A queued job has no worker thread yet.
    EXPECT_FALSE(thread_chamada("membros-c"));

    // A paused download's partial file stops growing.
    g.alternar_pausa(a);
    EXPECT_TRUE(g.pausado(a));
    QTest::qWait(800);  // the block in flight lands
    const std::int64_t parado = bytes_parciais("a");
    // Without this check, a missing partial file would give -1 both times and the comparison below
    // would pass with nothing downloaded.
    ASSERT_GT(parado, 0);
    // An unpaused download would add about 180000 bytes in this time, far more than one 16384-byte
    // block.
    QTest::qWait(1200);
    EXPECT_EQ(bytes_parciais("a"), parado);

    // Cancelling a running job: the cancelling text stays until the end, then the queue moves.
    ASSERT_TRUE(QTest::qWaitFor([&] { return g.andamento(b)->texto.startsWith(QStringLiteral("Baixando… ")); }, 10000));
    // Taken just before the cancel, because the cancelling text keeps the fraction the job had
    // reached.
    const double fracao_b = g.andamento(b)->fracao;
    g.cancelar(b, QStringLiteral("botão Cancelar"));
    EXPECT_TRUE(g.cancelando(b));
    const Andamento cancelando{QStringLiteral("Cancelando… apagando os arquivos temporários deste jogo."), fracao_b};
    EXPECT_EQ(g.andamento(b), cancelando);
    g.cancelar(b, QStringLiteral("de novo"));  // logged, nothing else
    // Stops at the first change of any kind; the next line then requires that the progress
    // vanished, so a late download update replacing the cancelling text would fail the test.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !g.andamento(b) || g.andamento(b) != cancelando; }, 20000));
    EXPECT_FALSE(g.andamento(b)) << g.andamento(b)->texto.toStdString();
    ASSERT_TRUE(terminou_com(terminou, b));
    EXPECT_TRUE(e_cancelamento(g.erro(b)));
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "b")));
    // The freed slot goes to the job that waited.
    EXPECT_FALSE(g.na_fila(c));
    ASSERT_TRUE(g.andamento(c));
    EXPECT_NE(g.andamento(c)->texto, QStringLiteral("Na fila — começa quando outro download terminar…"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return thread_chamada("membros-c"); }, 5000));

    // Cancelling a paused job lifts the pause, so the installer sees the cancel.
    g.cancelar(a, QStringLiteral("Cancelar no Início"));
    EXPECT_FALSE(g.pausado(a));
    ASSERT_TRUE(terminou_com(terminou, a));
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "a")));

    const auto linhas = linhas_catalogo();
    bool linha_b = false;
    // The percentage must be the real one, not zero. While a was paused, b kept downloading for at
    // least 2 seconds, about 300000 of 3000000 bytes, so a line with "em 10%" fits and one with
    // "em 0%" does not. The origin must be that of the first cancel, not "de novo".
    for (const auto& l : linhas)
        linha_b = linha_b || (l.starts_with("CATALOGO cancelado PlayStation 1/Beta em ") &&
                              l.ends_with("% — origem: botão Cancelar") && !l.ends_with(" em 0% — origem: botão Cancelar"));
    EXPECT_TRUE(linha_b) << ::testing::PrintToString(linhas);
    EXPECT_TRUE(tem_linha("CATALOGO cancelado PlayStation 1/Beta em ")) << ::testing::PrintToString(linhas);
    EXPECT_TRUE(tem_linha("CATALOGO cancelado PlayStation 1/Alfa em ")) << ::testing::PrintToString(linhas);
    EXPECT_FALSE(tem_linha("CATALOGO falhou")) << ::testing::PrintToString(linhas);
}

TEST_F(Gerenciador, CancelarNaFilaTerminaNaHoraSemTrabalhoEComLinhaNoLog) {
    GerenciadorInstalacoes& g = gerenciador();
    QSignalSpy terminou(&g, &GerenciadorInstalacoes::terminou);
    g.iniciar(membro("a", "Alfa", srv.url("/a.iso")));
    g.iniciar(membro("b", "Beta", srv.url("/b.iso")));
    g.iniciar(membro("c", "Gama", srv.url("/c.iso")));
    g.cancelar(QStringLiteral("c"), QStringLiteral("Cancelar no Início"));
    // Handled inside the call, like any end.
    ASSERT_EQ(terminou.count(), 1);
    // The signal carries the id, the optional path of the installed game and the exception; a
    // cancelled job has no path.
    EXPECT_EQ(terminou.at(0).at(0).toString(), QStringLiteral("c"));
    EXPECT_FALSE(terminou.at(0).at(1).value<std::optional<QString>>().has_value());
    const auto erro = terminou.at(0).at(2).value<std::exception_ptr>();
    EXPECT_TRUE(e_cancelamento(erro));
    EXPECT_EQ(texto_do_erro(erro), QStringLiteral("Cancelado antes de começar."));
    // The error can still be read by id after the job has left ativos().
    EXPECT_EQ(texto_do_erro(g.erro(QStringLiteral("c"))), QStringLiteral("Cancelado antes de começar."));
    EXPECT_FALSE(g.andamento(QStringLiteral("c")));
    EXPECT_EQ(g.ativos().size(), 2u);
    // An unknown id ends no job but is still logged, with question marks for the category, the
    // name and the empty origin, as checked below.
    g.cancelar(QStringLiteral("nada"), QString());
    // Gives a wrongly started job time to reach the server before the requests are counted.
    QTest::qWait(500);
    EXPECT_EQ(srv.contar("/c.iso"), 0u);
    EXPECT_FALSE(fs::exists(im::detail::pasta_de_trabalho("psx", "c")));
    EXPECT_TRUE(tem_linha("CATALOGO cancelado PlayStation 1/Gama em 0% — origem: Cancelar no Início"))
        << ::testing::PrintToString(linhas_catalogo());
    EXPECT_TRUE(tem_linha("CATALOGO cancelado ?/? em 0% — origem: ?")) << ::testing::PrintToString(linhas_catalogo());
    EXPECT_FALSE(tem_linha("CATALOGO falhou"));
    // A new request clears the error.
    g.iniciar(membro("c", "Gama", srv.url("/c.iso")));
    EXPECT_FALSE(g.erro(QStringLiteral("c")));
    // It queues again because a and b still hold both slots.
    EXPECT_TRUE(g.na_fila(QStringLiteral("c")));
}

TEST_F(Gerenciador, FalhaGuardaOErroEOFimReleORegistro) {
    GerenciadorInstalacoes& g = gerenciador();
    QSignalSpy terminou(&g, &GerenciadorInstalacoes::terminou);
    srv.rota("/ruim.iso", Rota{.status = 500});
    srv.rota("/bom.iso", Rota{.tamanho_sintetico = 5000});
    const QString ruim = QStringLiteral("ruim"), bom = QStringLiteral("bom");

    // The cache answers none before the install, and is read again after its end.
    EXPECT_FALSE(g.instalado(bom));
    g.lembrar_instalados({{bom, im::Registro{{"system", "psx"}, {"path", "/x"}, {"name", "X"}}}});
    EXPECT_TRUE(g.instalado(bom));
    g.esquecer(bom);
    EXPECT_FALSE(g.instalado(bom));

    g.iniciar(membro("ruim", "Ruim", srv.url("/ruim.iso")));
    g.iniciar(membro("bom", "Bom", srv.url("/bom.iso")));
    // An id that runs keeps its cache entry away from the page's on-disk check.
    g.lembrar_instalados({{bom, im::Registro{{"system", "psx"}, {"path", "/x"}, {"name", "X"}}}});
    // Had the entry been accepted, the false record with path /x could be returned at the end in
    // place of the one the install wrote.
    EXPECT_FALSE(g.instalado(bom));
    ASSERT_TRUE(terminou_com(terminou, ruim));
    ASSERT_TRUE(terminou_com(terminou, bom));
    EXPECT_TRUE(g.erro(ruim));
    EXPECT_FALSE(e_cancelamento(g.erro(ruim)));
    EXPECT_FALSE(texto_do_erro(g.erro(ruim)).isEmpty());
    EXPECT_TRUE(tem_linha("CATALOGO falhou PlayStation 1/Ruim (127.0.0.1")) << ::testing::PrintToString(linhas_catalogo());
    EXPECT_FALSE(g.erro(bom));
    // The wait above guarantees an emission for this id, so the checks inside the loop do run.
    for (const auto& s : terminou)
        if (s.at(0).toString() == bom) {
            const auto caminho = s.at(1).value<std::optional<QString>>();
            ASSERT_TRUE(caminho);
            EXPECT_TRUE(fs::is_regular_file(caminho->toStdString()));
        }
    const auto rec = g.instalado(bom);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["system"], "psx");
    // A fresh install is recorded as provisional, the mark that the keep or discard step acts on.
    EXPECT_EQ((*rec)["provisorio"], true);
}

}  // namespace
}  // namespace tavix::ui
