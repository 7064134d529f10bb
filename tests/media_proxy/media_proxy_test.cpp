// qpa: offscreen
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "media_proxy/media_proxy.hpp"
#include "tests/support/ambiente.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = tavix::media_proxy;
using tavix::teste::escrever_arquivo;
using tavix::teste::ler_arquivo;

// Runs a real media proxy server on a loopback port and checks its answers byte by byte through
// plain sockets, then checks the helpers for configuration, folders and names directly. The
// fixture gives each test a temporary application folder holding a configuration, a source tree
// and a cache. A request is answered from the cache, else copied from the source, else met with a
// placeholder image, and paths that leave those roots get 404. A copied file also starts a
// background prefetch of its system. The prefetch counter and the two hooks belong to the whole
// process, so tests compare against a baseline and put hooks back to null.
int porta_livre() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 in the zeroed address, so bind lets the kernel pick an unused one and
    // getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Resposta {
    // Stays empty when the connection fails or no complete head arrives; status() then throws,
    // because substr(9) starts past the end.
    std::string status_linha;
    std::map<std::string, std::string> cabecalhos;
    std::string corpo;
    // The code sits after the nine characters of "HTTP/1.0 ", so "HTTP/1.0 404 ..." gives 404.
    int status() const { return std::stoi(status_linha.substr(9, 3)); }
};

// Raw request: the target goes out exactly as written (no client tidying of "..").
Resposta pedir(int porta, const std::string& metodo, const std::string& alvo) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return {};
    }
    const std::string req = metodo + " " + alvo + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Reads until the server closes the connection, which is what marks the end of the answer
    // here; Content-Length is not consulted.
    std::string tudo;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) tudo.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    Resposta r;
    // The first blank line parts head from body, so a body that itself contains blank lines is
    // kept whole.
    const auto fim = tudo.find("\r\n\r\n");
    if (fim == std::string::npos) return r;
    std::istringstream cab(tudo.substr(0, fim));
    std::getline(cab, r.status_linha);
    // getline cuts at the line feed only and leaves the carriage return, which would otherwise end
    // up in the compared strings.
    if (!r.status_linha.empty() && r.status_linha.back() == '\r') r.status_linha.pop_back();
    std::string l;
    while (std::getline(cab, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        const auto dp = l.find(": ");
        // Names keep the case the server sent, so lookups must match it exactly. A repeated header
        // keeps its last value.
        if (dp != std::string::npos) r.cabecalhos[l.substr(0, dp)] = l.substr(dp + 2);
    }
    r.corpo = tudo.substr(fim + 4);
    return r;
}

// Tests place their files with cache() and fonte_, call iniciar(), then send requests. Hooks and
// files that the first request depends on must be in place before that request goes out.
class Proxy : public ::testing::Test {
protected:
    void SetUp() override {
        porta_ = porta_livre();
        fonte_ = app() / "fonte";
        // The server object already exists when this is written. It still listens on this port
        // because the configuration is read by start(), not by the constructor.
        escrever_arquivo(app() / "data" / "media_config.json",
                         "{\"source\": \"" + fonte_.string() + "\", \"port\": " + std::to_string(porta_) + "}");
        fs::create_directories(fonte_);
        prefetches_antes_ = mp::detail::prefetches_iniciados();
    }
    // Prefetches started by this test: the count is the process's, and earlier tests of
    // this program started theirs.
    int prefetches() const { return mp::detail::prefetches_iniciados() - prefetches_antes_; }
    fs::path app() const { return pasta_.caminho(); }
    fs::path cache() const { return app() / "media_cache"; }
    // Returns void because the ASSERT macros need it; a failure here leaves this helper only, and
    // the calling test carries on.
    void iniciar() {
        servidor_.start();
        ASSERT_TRUE(servidor_.escutando());
        ASSERT_EQ(servidor_.port(), porta_);
    }
    // Must be declared before servidor_, whose initialiser uses its path. Destruction runs in
    // reverse, so the server goes before its folder does.
    tavix::teste::PastaTemporaria pasta_{"tavix-media"};
    fs::path fonte_;
    int porta_ = 0;
    // Value of the process-wide counter at SetUp, subtracted by prefetches().
    int prefetches_antes_ = 0;
    mp::MediaProxyServer servidor_{pasta_.caminho()};
};

TEST_F(Proxy, RaizMetodoECache) {
    iniciar();
    const Resposta raiz = pedir(porta_, "GET", "/");
    // The request says HTTP/1.1 but the status line answers HTTP/1.0. A target with nothing after
    // the slash names no file, hence 404 and not the placeholder.
    EXPECT_EQ(raiz.status_linha.substr(0, 12), "HTTP/1.0 404");
    // Methods other than GET are refused before any file is looked up: a HEAD for a picture gets
    // 501 too.
    EXPECT_EQ(pedir(porta_, "POST", "/ps2/images/a.png").status(), 501);
    EXPECT_EQ(pedir(porta_, "HEAD", "/ps2/images/a.png").status(), 501);

    // Written while the server is already running, so the cache has to be consulted on each
    // request and not listed once at the start.
    escrever_arquivo(cache() / "ps2" / "images" / "a.png", "PNGDATA");
    escrever_arquivo(cache() / "ps2" / "images" / "b.BMP", "BMPDATA");
    const Resposta png = pedir(porta_, "GET", "/ps2/images/a.png");
    EXPECT_EQ(png.status(), 200);
    EXPECT_EQ(png.cabecalhos.at("Content-Type"), "image/png");
    EXPECT_EQ(png.cabecalhos.at("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(png.cabecalhos.at("Content-Length"), "7");
    EXPECT_EQ(png.corpo, "PNGDATA");
    // An extension without a known picture type is still served, under the generic binary type.
    EXPECT_EQ(pedir(porta_, "GET", "/ps2/images/b.BMP").cabecalhos.at("Content-Type"), "application/octet-stream");

    escrever_arquivo(cache() / "snes" / "images" / "Super Mario World (USA).jpg", "JPG");
    // The escapes must be decoded before the file is looked up, while the parentheses travel as
    // they are.
    const Resposta espaco = pedir(porta_, "GET", "/snes/images/Super%20Mario%20World%20(USA).jpg");
    EXPECT_EQ(espaco.corpo, "JPG");
    EXPECT_EQ(espaco.cabecalhos.at("Content-Type"), "image/jpeg");
}

TEST_F(Proxy, PlaceholderQuandoNaoHaArquivo) {
    iniciar();
    const Resposta r = pedir(porta_, "GET", "/ps2/images/nada.png");
    // A missing picture is a success for the client, but no-cache keeps it from holding on to the
    // placeholder once the real file turns up.
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.cabecalhos.at("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.cabecalhos.at("Cache-Control"), "no-cache");
    QImage img;
    ASSERT_TRUE(img.loadFromData(reinterpret_cast<const uchar*>(r.corpo.data()), static_cast<int>(r.corpo.size()), "JPEG"));
    EXPECT_EQ(img.size(), QSize(400, 300));
    // JPEG is lossy, so the background is compared with a tolerance of 4 around 20.
    EXPECT_NEAR(qRed(img.pixel(200, 5)), 20, 4);
    // Both calls must return the same object: the image is kept, not drawn again for each miss.
    EXPECT_EQ(&mp::detail::imagem_provisoria(), &mp::detail::imagem_provisoria());

    // Inside the outline: two bands of text, "TAVIX" (48 px) and "carregando..." (16 px),
    // with the room their offsets leave between them.
    std::vector<std::pair<int, int>> faixas;
    // Starts 20 pixels in from every edge of the 400 by 300 image, so the outline is not counted
    // as text.
    for (int y = 20; y < 280; ++y) {
        bool tinta = false;
        for (int x = 20; x < 380 && !tinta; ++x) tinta = qGray(img.pixel(x, y)) > 40;
        if (!tinta) continue;
        // A row with ink directly under the last band extends it; a gap opens a new one. Ink on
        // rows 100, 101 and 150 gives the bands (100, 101) and (150, 150).
        if (!faixas.empty() && faixas.back().second == y - 1) faixas.back().second = y;
        else faixas.emplace_back(y, y);
    }
    ASSERT_EQ(faixas.size(), 2u);
    EXPECT_LT(faixas[0].second - faixas[0].first, 48) << "the big line is 48 px, not 48 pt";
    EXPECT_GE(faixas[1].first - faixas[0].second, 10) << "the two lines almost touch";
}

TEST_F(Proxy, CaminhosQueEscapamDao404) {
    escrever_arquivo(app() / "segredo.txt", "segredo");
    escrever_arquivo(fonte_ / "ps2" / "a.png", "A");
    iniciar();
    // The same escape in several spellings: plain dots, encoded slashes, encoded dots,
    // backslashes, a drive letter. The last one has an encoded NUL: ps2/a.png exists in the
    // source, so a name cut at that byte would be served with 200.
    for (const std::string& alvo : std::vector<std::string>{"/ps2/../../segredo.txt", "/..%2f..%2fsegredo.txt", "/%2e%2e/segredo.txt",
                             "/ps2/..\\..\\segredo.txt", "/C:/segredo.txt", "/%5csegredo.txt", "/ps2/a.png%00.jpg"}) {
        const Resposta r = pedir(porta_, "GET", alvo);
        EXPECT_EQ(r.status(), 404) << alvo;
        EXPECT_EQ(r.corpo.find("segredo\n"), std::string::npos);
    }
    // An absolute path loses its leading slashes and stays inside the roots: the placeholder.
    const Resposta absoluto = pedir(porta_, "GET", "/" + (app() / "segredo.txt").string());
    // no-cache is the mark that tells the placeholder from a served file, since both answer 200.
    EXPECT_EQ(absoluto.cabecalhos.at("Cache-Control"), "no-cache");
    EXPECT_FALSE(fs::exists(cache() / "segredo.txt"));
    EXPECT_EQ(prefetches(), 0);
}

TEST_F(Proxy, LinksQueSaemDasRaizesDao404ENadaECopiado) {
    // A second temporary folder, outside both the source and the cache, for the links to point at.
    tavix::teste::PastaTemporaria fora("tavix-fora");
    escrever_arquivo(fora.caminho() / "passwd", "root:x:0:0\n");
    escrever_arquivo(fonte_ / "ps2" / "images" / "a.png", "A");
    // Three ways out: a linked folder in the source, a linked file in the source and a linked
    // folder in the cache. The loop below asks for one path through each.
    fs::create_directory_symlink(fora.caminho(), fonte_ / "ps2" / "evil");
    fs::create_symlink(fora.caminho() / "passwd", fonte_ / "ps2" / "images" / "b.png");
    fs::create_directories(cache() / "snes");
    fs::create_directory_symlink(fora.caminho(), cache() / "snes" / "evil");
    iniciar();
    for (const std::string alvo : {"/ps2/evil/passwd", "/ps2/images/b.png", "/snes/evil/passwd"}) {
        const Resposta r = pedir(porta_, "GET", alvo);
        EXPECT_EQ(r.status(), 404) << alvo;
        EXPECT_EQ(r.corpo.find("root:x"), std::string::npos) << alvo;
    }
    // A real miss of the system starts its prefetch: the walk copies what lies inside and
    // nothing a link leads to.
    EXPECT_EQ(pedir(porta_, "GET", "/ps2/images/a.png").corpo, "A");
    // The prefetch runs in the background, so its end is polled for, with a limit that turns a
    // hang into a failed expectation.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mp::detail::prefetches_em_curso() > 0 && std::chrono::steady_clock::now() < limite)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mp::detail::prefetches_em_curso(), 0);
    servidor_.stop();
    // These checks mean something only after the prefetch has ended; earlier, the links might
    // simply not have been reached yet.
    EXPECT_FALSE(fs::exists(cache() / "ps2" / "evil"));
    EXPECT_FALSE(fs::exists(cache() / "ps2" / "images" / "b.png"));
    EXPECT_EQ(ler_arquivo(fora.caminho() / "passwd"), "root:x:0:0\n");
}

// Opens a connection and sends nothing. The caller owns the descriptor and must close it; -1 means
// the connection failed.
int conectar(int porta) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(Proxy, ClienteQueGoteja5SNaoSeguraOsOutros) {
    escrever_arquivo(cache() / "ps2" / "a.png", "A");
    iniciar();
    const auto inicio = std::chrono::steady_clock::now();
    const int lento = conectar(porta_);
    ASSERT_GE(lento, 0);
    // One byte of the head every 300 ms: each read is quick, the head never ends.
    std::atomic<bool> parar{false};
    // Stays -1 until the sending thread ends, then holds the milliseconds since inicio at which
    // the server cut the connection.
    std::atomic<long long> cortado_ms{-1};
    std::thread gotejar([&] {
        // The request line alone is 25 bytes, so its last byte would leave after 24 pauses of 300
        // ms, about 7.2 s. The long header keeps the sender busy for over a minute if nobody cuts
        // it.
        const std::string cabeca = "GET /ps2/a.png HTTP/1.0\r\nX-Lento: " + std::string(200, 'a');
        for (std::size_t i = 0; i < cabeca.size() && !parar; ++i) {
            if (::send(lento, &cabeca[i], 1, MSG_NOSIGNAL) != 1) break;
            pollfd p{lento, POLLIN, 0};
            // The poll is both the pause between bytes and the detector: it runs out after 300 ms
            // while the server is silent and returns at once when the server closes, which recv
            // then reports as 0 or an error.
            if (::poll(&p, 1, 300) > 0) {
                char c;
                if (::recv(lento, &c, 1, MSG_DONTWAIT) <= 0) break;
            }
        }
        cortado_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    });
    // Gives the slow client time to be taken up by the server before the second one asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Resposta outro = pedir(porta_, "GET", "/ps2/a.png");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    EXPECT_EQ(outro.corpo, "A");
    EXPECT_LT(ms, 8000) << "the other GET waited past the head deadline";
    // Joined before the descriptor is closed, since the thread still sends and polls on it.
    gotejar.join();
    parar = true;
    ::close(lento);
    // Its request line never came whole within its deadline.
    EXPECT_GE(cortado_ms.load(), std::chrono::duration_cast<std::chrono::milliseconds>(mp::PRAZO_DA_LINHA).count() - 500);
    EXPECT_LT(cortado_ms.load(), 8000) << "the trickling client was not cut";
    servidor_.stop();
}

// Still open: nothing came and the server did not close it.
bool aberta(int fd) {
    pollfd p{fd, POLLIN, 0};
    // With a zero timeout, poll returns 0 only if nothing is pending. A closed peer makes the
    // socket readable, and so would answer bytes, so both count as not open.
    return ::poll(&p, 1, 0) == 0;
}

// Connections that send nothing do not hold a cover up: it is answered while all twelve are
// still waiting for their request line (one at a time, each would have had its deadline first).
TEST_F(Proxy, CapaAtrasDeDozeConexoesOciosas) {
    escrever_arquivo(cache() / "snes" / "covers" / "jogo.png", "CAPA");
    iniciar();
    std::vector<int> ociosas;
    for (int i = 0; i < 12; ++i) {
        const int fd = conectar(porta_);
        ASSERT_GE(fd, 0);
        ociosas.push_back(fd);
    }
    // The clock starts once all twelve are connected, so it times only the cover's request.
    const auto inicio = std::chrono::steady_clock::now();
    const Resposta capa = pedir(porta_, "GET", "/snes/covers/jogo.png");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio);
    EXPECT_EQ(capa.corpo, "CAPA");
    EXPECT_LT(ms, mp::PRAZO_DA_LINHA) << "the cover waited for the idle connections' deadline";
    int ainda = 0;
    for (const int fd : ociosas) ainda += aberta(fd);
    EXPECT_EQ(ainda, 12) << "idle connections were dropped to answer";
    // Each idle one is closed at its request line's deadline.
    for (const int fd : ociosas) {
        pollfd p{fd, POLLIN, 0};
        // The connections were opened almost together, so after the first wait the others should
        // be due at nearly the same moment.
        EXPECT_EQ(::poll(&p, 1, 8000), 1);
        char c;
        // A result of 0 is an orderly close with no bytes before it: an idle client gets no error
        // answer.
        EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), 0);
        ::close(fd);
    }
    servidor_.stop();
}

// At the cap of open connections, a new client takes the place of the idle connection that
// has sent nothing for the longest time; a client halfway through its head stays.
TEST_F(Proxy, NoLimiteSaiAOciosaMaisAntiga) {
    escrever_arquivo(cache() / "snes" / "covers" / "jogo.png", "CAPA");
    iniciar();
    std::vector<int> ociosas;
    // Fills the server exactly to its cap; the cover's request further down is the connection that
    // goes over it.
    for (int i = 0; i < mp::MAX_CONEXOES; ++i) {
        const int fd = conectar(porta_);
        ASSERT_GE(fd, 0);
        ociosas.push_back(fd);
        // The pause makes connection 0 clearly the oldest one opened. If age alone decided, it
        // would be the one to go.
        if (i == 0) {
            // The first one sent part of its request: it is the most recent to speak.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Only the request line, without the blank line that ends the head, so the server has to keep
    // waiting for the rest.
    const std::string parte = "GET /snes/covers/jogo.png HTTP/1.0\r\n";
    ASSERT_EQ(::send(ociosas[0], parte.data(), parte.size(), MSG_NOSIGNAL), static_cast<ssize_t>(parte.size()));
    // Lets the server read those bytes before the extra client arrives; otherwise connection 0
    // might still look silent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Resposta capa = pedir(porta_, "GET", "/snes/covers/jogo.png");
    EXPECT_EQ(capa.corpo, "CAPA");
    EXPECT_TRUE(aberta(ociosas[0])) << "the client that spoke last was dropped";
    EXPECT_FALSE(aberta(ociosas[1])) << "the oldest idle connection was kept";
    int abertas = 0;
    for (std::size_t i = 2; i < ociosas.size(); ++i) abertas += aberta(ociosas[i]);
    // Index 0 spoke and index 1 was dropped, so every other connection must have survived: one
    // newcomer costs exactly one place.
    EXPECT_EQ(abertas, mp::MAX_CONEXOES - 2);
    // The one that spoke still gets its answer once its head is whole.
    ASSERT_EQ(::send(ociosas[0], "\r\n", 2, MSG_NOSIGNAL), 2);
    std::string tudo;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(ociosas[0], buf, sizeof buf, 0)) > 0) tudo.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(tudo.ends_with("\r\n\r\nCAPA")) << tudo;
    for (const int fd : ociosas) ::close(fd);
    servidor_.stop();
}

// A gate the prefetch thread waits on, so the test holds it mid-run without sleeping.
struct Portao {
    // Guards aberto and sistemas, which the server's thread and the test both touch.
    std::mutex m;
    // Used in both directions: the hook signals that a prefetch has arrived, and the test signals
    // that it may go on.
    std::condition_variable cv;
    bool aberto = false;
    // Systems in the order their prefetches started, so a repeated or unwanted prefetch shows up
    // as an extra entry.
    std::vector<std::string> sistemas;
};

TEST_F(Proxy, PrimeiraFaltaCopiaEPrefetchUmaVez) {
    escrever_arquivo(fonte_ / "ps2" / "images" / "a.png", "A");
    escrever_arquivo(fonte_ / "ps2" / "images" / "b.png", "B");
    escrever_arquivo(fonte_ / "ps2" / "videos" / "c.mp4", "C");
    // Lies at the root of the source, outside any system folder, for the "/./x.png" request.
    escrever_arquivo(fonte_ / "x.png", "X");
    // Shared with the hook, which holds its own copy: the gate outlives the test body even if an
    // ASSERT returns early while the prefetch thread is waiting.
    auto portao = std::make_shared<Portao>();
    mp::detail::ao_iniciar_prefetch = [portao](const std::string& s) {
        std::unique_lock<std::mutex> l(portao->m);
        portao->sistemas.push_back(s);
        portao->cv.notify_all();
        // Waiting releases the mutex, so the test can inspect sistemas while the prefetch is held.
        portao->cv.wait(l, [&] { return portao->aberto; });
    };
    iniciar();
    const Resposta a = pedir(porta_, "GET", "/ps2/images/a.png");
    // Answered although the prefetch is stuck at the gate: the requested file is copied on its own
    // and does not depend on the walk.
    EXPECT_EQ(a.corpo, "A");
    EXPECT_EQ(a.cabecalhos.at("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(ler_arquivo(cache() / "ps2" / "images" / "a.png"), "A");
    {
        std::unique_lock<std::mutex> l(portao->m);
        // The predicate is checked before sleeping, so an arrival signalled earlier is not missed.
        ASSERT_TRUE(portao->cv.wait_for(l, std::chrono::seconds(10), [&] { return !portao->sistemas.empty(); }));
    }
    EXPECT_EQ(prefetches(), 1);
    // A second miss while the prefetch of ps2 runs copies its own file and starts none.
    EXPECT_EQ(pedir(porta_, "GET", "/ps2/images/b.png").corpo, "B");
    EXPECT_EQ(prefetches(), 1);
    // "/./x" is served, but "." is no system: no prefetch walks the source tree.
    EXPECT_EQ(pedir(porta_, "GET", "/./x.png").corpo, "X");
    EXPECT_EQ(prefetches(), 1);
    {
        std::lock_guard<std::mutex> l(portao->m);
        portao->aberto = true;
        portao->cv.notify_all();
    }
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // No request ever names this video, so only the prefetch can bring it into the cache.
    while (!fs::exists(cache() / "ps2" / "videos" / "c.mp4") && std::chrono::steady_clock::now() < limite)
        std::this_thread::yield();
    EXPECT_EQ(ler_arquivo(cache() / "ps2" / "videos" / "c.mp4"), "C");
    EXPECT_EQ(portao->sistemas, std::vector<std::string>{"ps2"});
    servidor_.stop();
    // The hook is process-wide; left in place it would also run for prefetches of later tests.
    mp::detail::ao_iniciar_prefetch = nullptr;
}

TEST_F(Proxy, CopiaInterrompidaNaoDeixaNadaNoNome) {
    escrever_arquivo(fonte_ / "ps2" / "a.png", "A");
    // Fails the copy at the point where the temporary file exists but the final name does not.
    mp::detail::apos_copia_temporaria = [](const fs::path&) { throw std::runtime_error("disco cheio"); };
    testing::internal::CaptureStderr();
    iniciar();
    const Resposta r = pedir(porta_, "GET", "/ps2/a.png");
    // Stopped before the captured text is collected, so what the server printed while answering is
    // included.
    servidor_.stop();
    const std::string erros = testing::internal::GetCapturedStderr();
    mp::detail::apos_copia_temporaria = nullptr;
    EXPECT_EQ(r.cabecalhos.at("Cache-Control"), "no-cache") << "the placeholder";
    EXPECT_FALSE(fs::exists(cache() / "ps2" / "a.png"));
    // is_empty throws if the folder is missing, so this also shows that the cache folder was
    // created before the copy failed.
    EXPECT_TRUE(fs::is_empty(cache() / "ps2")) << "no temporary left behind";
    EXPECT_NE(erros.find("disco cheio"), std::string::npos);
}

TEST_F(Proxy, PortaOcupada) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The port is held by a live listener before start() is called, so the server's own bind has
    // to fail.
    ASSERT_EQ(::listen(fd, 1), 0);
    testing::internal::CaptureStderr();
    servidor_.start();
    const std::string erros = testing::internal::GetCapturedStderr();
    // start() reports the failure through escutando() and one line on stderr that names the port;
    // it does not throw.
    EXPECT_FALSE(servidor_.escutando());
    EXPECT_NE(erros.find(std::to_string(porta_)), std::string::npos);
    EXPECT_EQ(std::count(erros.begin(), erros.end(), '\n'), 1);
    ::close(fd);
}

TEST(ConfiguracaoProxy, SoAPortaFicaComoEsta) {
    tavix::teste::PastaTemporaria app("tavix-media");
    const std::string texto = "{\"port\": " + std::to_string(porta_livre()) + "}";
    escrever_arquivo(app.caminho() / "data" / "media_config.json", texto);
    mp::MediaProxyServer s(app.caminho());
    s.start();
    EXPECT_TRUE(s.escutando());
    // Cuts the number out of the text: nine characters come before it and one brace after. For
    // {"port": 40000}, 15 characters long, that is substr(9, 5), "40000".
    EXPECT_EQ(std::to_string(s.port()), texto.substr(9, texto.size() - 10));
    EXPECT_EQ(pedir(s.port(), "GET", "/").status(), 404);
    s.stop();
    // Keys that are absent take their defaults in memory only; an existing file is not completed
    // or rewritten.
    EXPECT_EQ(ler_arquivo(app.caminho() / "data" / "media_config.json"), texto);
    EXPECT_TRUE(fs::is_directory(app.caminho() / "media_cache"));
}

TEST(ConfiguracaoProxy, AusenteEscritaDanificadaIntacta) {
    tavix::teste::PastaTemporaria app("tavix-media");
    // With no file present, loading returns the defaults and also writes them out, which the
    // checks below read back.
    const mp::Configuracao c = mp::detail::carregar_configuracao(app.caminho());
    EXPECT_EQ(c.port, 8765);
    EXPECT_TRUE(c.prefetch_enabled);
    EXPECT_EQ(c.cache_dir, app.caminho() / "media_cache");
    const std::string escrito = ler_arquivo(app.caminho() / "data" / "media_config.json");
    // Searches for the key with its quotes, so a value or a longer key containing the same word
    // does not match.
    const auto pos = [&](const char* k) { return escrito.find(std::string("\"") + k + "\""); };
    EXPECT_LT(pos("source"), pos("port"));
    EXPECT_LT(pos("port"), pos("cache_dir"));
    EXPECT_LT(pos("cache_dir"), pos("fetch_timeout"));
    EXPECT_LT(pos("fetch_timeout"), pos("prefetch_enabled"));
    EXPECT_NE(escrito.find("\n    \"port\": 8765"), std::string::npos) << "4-space indent";

    // Nested far deeper than any configuration: refused as damaged, never built.
    const std::string aninhado = "{\"port\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
    // Valid JSON that is not an object, an object cut short, a bare string and the deep nesting
    // all count as damaged.
    for (const std::string& danificado : {std::string("[1, 2]"), std::string("{\"port\": 9000,"),
                                          std::string("\"texto\""), aninhado}) {
        escrever_arquivo(app.caminho() / "data" / "media_config.json", danificado);
        testing::internal::CaptureStderr();
        const mp::Configuracao d = mp::detail::carregar_configuracao(app.caminho());
        const std::string erros = testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.port, 8765);
        // A damaged file stays on disk as the user left it; the defaults apply to this run only.
        EXPECT_EQ(ler_arquivo(app.caminho() / "data" / "media_config.json"), danificado);
        EXPECT_EQ(std::count(erros.begin(), erros.end(), '\n'), 1) << danificado;
    }

    escrever_arquivo(app.caminho() / "data" / "media_config.json",
                     "{\"cache_dir\": \"/var/tmp/m\", \"prefetch_enabled\": false, \"port\": \"x\"}");
    // Each key is judged alone: the port of the wrong type falls back to 8765 while the two valid
    // keys beside it are kept.
    const mp::Configuracao e = mp::detail::carregar_configuracao(app.caminho());
    EXPECT_EQ(e.cache_dir, fs::path("/var/tmp/m"));
    EXPECT_FALSE(e.prefetch_enabled);
    EXPECT_EQ(e.port, 8765);
}

TEST(ConfiguracaoProxy, PastaDaAplicacaoESistemas) {
    tavix::teste::PastaTemporaria raiz("tavix-media");
    fs::create_directories(raiz.caminho() / "app" / "bin");
    // Without an emulationstation folder beside the program, the application folder is the parent
    // of bin.
    EXPECT_EQ(mp::detail::pasta_aplicacao(raiz.caminho() / "app" / "bin"), raiz.caminho() / "app");
    fs::create_directories(raiz.caminho() / "app" / "tavix" / "emulationstation");
    // A copy under app/tavix does not change the answer; only one directly inside the program's
    // own folder does, as the next step shows.
    EXPECT_EQ(mp::detail::pasta_aplicacao(raiz.caminho() / "app" / "bin"), raiz.caminho() / "app");
    fs::create_directories(raiz.caminho() / "app" / "bin" / "emulationstation");
    EXPECT_EQ(mp::detail::pasta_aplicacao(raiz.caminho() / "app" / "bin"), raiz.caminho() / "app" / "bin");
    // Lower-case letters, digits, underscore, hyphen and plus are accepted. Refusing dots is what
    // keeps "/./x.png" from starting a prefetch of the whole source.
    for (const char* s : {"ps2", "n64", "sega_cd", "3do", "mame-plus", "c++"}) EXPECT_TRUE(mp::detail::e_sistema(s)) << s;
    for (const char* s : {"", ".", "PS2", "ps 2", "ps2.", "..."}) EXPECT_FALSE(mp::detail::e_sistema(s)) << s;
    EXPECT_EQ(mp::detail::caminho_relativo("///ps2/a%20b.png"), "ps2/a b.png");
    // An escape that is not valid hexadecimal is kept literally instead of failing the request.
    EXPECT_EQ(mp::detail::caminho_relativo("/ps2/%zz"), "ps2/%zz");
    // Nothing is left once the slashes are removed, so there is no value at all, as opposed to an
    // empty path.
    EXPECT_FALSE(mp::detail::caminho_relativo("//"));
}

}  // namespace
