/*
 * Serves media files over HTTP on the loopback address, copying each requested file from the
 * source folder into a cache folder the first time it is asked for. One thread accepts connections
 * and reads request heads, then queues each socket with its head; a small group of responder
 * threads takes them from the queue and answers. A file that cannot be served gets a placeholder
 * image, and a first copy may start a detached thread that copies the rest of that system's
 * folder. The threads share one `Estado` through a shared pointer. Stopping ends the accepting
 * thread first, then the responders, then closes the descriptors.
 */
#include "media_proxy/media_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/sync.hpp"

namespace tavix::media_proxy {

// State of one run of the server. `start` makes a fresh one each time, and detached prefetch
// threads hold their own shared pointer, so it can outlive both the run and the server object.
struct Estado {
    // Filled before any thread starts and only read afterwards, which is why it has no lock.
    Configuracao config;
    std::mutex prefetch_mutex;
    // Systems whose folder is being copied now, guarded by `prefetch_mutex`; it keeps a second
    // prefetch of the same system from starting.
    std::set<std::string> em_prefetch;
    // Requests whose head was read, waiting for a responder (socket, head).
    std::mutex fila_mutex;
    std::condition_variable fila_cv;
    std::deque<std::pair<int, std::string>> fila;
    // Guarded by `fila_mutex`, so that a responder about to sleep cannot miss the change.
    bool parar = false;
    std::atomic<int> em_resposta{0};  // queued or being answered
};

namespace detail {
// Runs on the prefetch thread before the folder is walked; what it raises ends that prefetch.
std::function<void(const std::string&)> ao_iniciar_prefetch;
// Runs between the finished temporary copy and its rename, with `copia_mutex` held: calling the
// copy again from here would deadlock. What it raises discards the temporary.
std::function<void(const fs::path&)> apos_copia_temporaria;
}  // namespace detail

namespace {

// One copy at a time in the whole process, shared by responders and prefetches, so two requests
// for the same file do not copy it twice.
std::mutex copia_mutex;
using Relogio = std::chrono::steady_clock;
// Process-wide counts, not per server: this one only grows, the next one falls again as the
// threads finish.
std::atomic<int> n_prefetches{0};
std::atomic<int> n_prefetches_em_curso{0};

// Line breaks become spaces, so an error text or path that holds them still gives a single log
// line.
void aviso(const std::string& msg) {
    std::string linha = "media_proxy: " + msg;
    std::replace(linha.begin(), linha.end(), '\n', ' ');
    std::replace(linha.begin(), linha.end(), '\r', ' ');
    std::cerr << linha << std::endl;
}

// The folder of the running binary with its link resolved; the current folder when /proc cannot be
// read.
fs::path pasta_do_programa() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path(ec) : exe.parent_path();
}

// Decides by the suffix alone, ignoring case: "CAPA.JPG" gives image/jpeg. The content is not
// looked at.
std::string tipo_de(const fs::path& p) {
    std::string ext = paths::sufixo(p.filename().string());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".png") return "image/png";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".mp4") return "video/mp4";
    if (ext == ".pdf") return "application/pdf";
    return "application/octet-stream";
}

// Gives -1 for anything that is not a hex digit, which `decodificar` uses to tell a real escape
// from a plain '%'.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes in a single pass: "a%20b" becomes "a b", and "%2541" becomes "%41", not
// "A". A '%' without two hex digits after it stays as it is.
std::string decodificar(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            r += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            r += s[i];
        }
    }
    return r;
}

// Splits at both slash kinds and keeps empty pieces: "snes//a.png" gives "snes", "" and "a.png".
// The result has at least one piece even for an empty text, so `front()` is valid on it.
std::vector<std::string> segmentos(const std::string& rel) {
    std::vector<std::string> partes;
    std::string atual;
    for (char c : rel) {
        if (c == '/' || c == '\\') {
            partes.push_back(atual);
            atual.clear();
        } else {
            atual += c;
        }
    }
    partes.push_back(atual);
    return partes;
}

bool enviar_tudo(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a client that has gone away into an error return; without it SIGPIPE
        // would end the process. A send may take only part of the bytes, hence the loop, and a
        // send time-out also lands in the false return.
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

std::string frase_status(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 501: return "Not Implemented";
        default: return "Error";
    }
}

// `explicacao` enters the page without escaping, so pass fixed texts as the calls here do, not
// parts of the request.
void responder_erro(int fd, int status, const std::string& explicacao) {
    const std::string corpo = "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                              "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
                              "<p>Error code: " + std::to_string(status) + "</p>\n<p>Message: " +
                              frase_status(status) + ".</p>\n<p>" + explicacao + "</p>\n</body>\n</html>\n";
    const std::string cab = "HTTP/1.0 " + std::to_string(status) + " " + frase_status(status) +
                            "\r\nServer: TAVIX-media\r\nConnection: close\r\n"
                            "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
                            std::to_string(corpo.size()) + "\r\n\r\n";
    // The body is skipped when the head could not be sent.
    enviar_tudo(fd, cab.data(), cab.size()) && enviar_tudo(fd, corpo.data(), corpo.size());
}

// Sends only the head. The caller must follow it with exactly `tamanho` bytes of body.
void responder(int fd, const std::string& tipo, const std::string& cache, std::size_t tamanho) {
    const std::string cab = "HTTP/1.0 200 OK\r\nServer: TAVIX-media\r\nContent-Type: " + tipo +
                            "\r\nContent-Length: " + std::to_string(tamanho) + "\r\nCache-Control: " + cache +
                            "\r\n\r\n";
    enviar_tudo(fd, cab.data(), cab.size());
}

// Answers 200 with no-cache, so the client shows the placeholder now but checks again later
// instead of keeping it in place of the real file.
void responder_provisoria(int fd) {
    const std::string& img = detail::imagem_provisoria();
    responder(fd, "image/jpeg", "no-cache", img.size());
    enviar_tudo(fd, img.data(), img.size());
}

// Copies a file into the cache through a unique temporary name beside its target.
bool copiar_para_cache(const Configuracao& cfg, const std::string& rel) {
    try {
        // Both ends are checked again once links are resolved: a link inside either root
        // that leads out is neither read nor written through.
        const fs::path destino = paths::juntar_seguro_real(cfg.cache_dir, rel);
        // Quick answer without the lock for a file already cached; the same test is repeated under
        // the lock because another thread may have copied it while this one waited.
        if (paths::e_arquivo(destino)) return true;
        std::lock_guard<std::mutex> trava(copia_mutex);
        if (paths::e_arquivo(destino)) return true;
        const fs::path origem = paths::juntar_seguro_real(cfg.source, rel);
        if (!paths::e_arquivo(origem)) return false;
        fs::create_directories(destino.parent_path());
        // The target's folders may only just have been made, so the check is repeated now that
        // they exist on disk.
        paths::conferir_dentro_real(cfg.cache_dir, destino);
        // The temporary sits in the target's own folder so that the rename stays within one
        // filesystem. For "a.png" the template is ".a.png.XXXXXX".
        std::string modelo = (destino.parent_path() / ("." + destino.filename().string() + ".XXXXXX")).string();
        const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("não foi possível criar o temporário de " + destino.string());
        ::close(fd);
        // `mkostemp` wrote the chosen name into `modelo` itself, so the path can only be taken
        // after that call.
        const fs::path temporario(modelo);
        try {
            // Overwriting must be allowed because `mkostemp` has already created the empty file.
            fs::copy_file(origem, temporario, fs::copy_options::overwrite_existing);
            struct stat st{};
            // Carries the mode and times of the source over to the copy. This is best effort: a
            // failure here does not undo the copy.
            if (::stat(origem.c_str(), &st) == 0) {
                ::chmod(temporario.c_str(), st.st_mode & 07777);
                const struct timespec tempos[2] = {st.st_atim, st.st_mtim};
                ::utimensat(AT_FDCWD, temporario.c_str(), tempos, 0);
            }
            if (detail::apos_copia_temporaria) detail::apos_copia_temporaria(temporario);
            // The rename puts the whole file in place at once. A responder that tests the cache
            // without the lock therefore sees either no file or a complete one.
            fs::rename(temporario, destino);
        } catch (...) {
            std::error_code ec;
            // The error code overload keeps a failed removal from replacing the exception being
            // passed on.
            fs::remove(temporario, ec);
            throw;
        }
        return true;
    } catch (const std::exception& e) {
        aviso("falha ao copiar " + rel + ": " + e.what());
    } catch (...) {
        aviso("falha ao copiar " + rel);
    }
    return false;
}

// Copies a system's whole source folder into the cache on a detached thread. Nobody joins it and
// `stop` does not wait for it, so it may use only `estado` and the process-wide data, never the
// server object.
void prefetch(const std::shared_ptr<Estado>& estado, const std::string& sistema) {
    {
        std::lock_guard<std::mutex> trava(estado->prefetch_mutex);
        // The insertion is both test and claim: when the system is already there, another thread
        // is at work on it and this call does nothing.
        if (!estado->em_prefetch.insert(sistema).second) return;
    }
    ++n_prefetches;
    ++n_prefetches_em_curso;
    std::thread([estado, sistema] {
        // Linux limits a thread name to 15 characters and refuses longer ones.
        // "prefetch-megadrive" is cut to "prefetch-megadr".
        const std::string nome = ("prefetch-" + sistema).substr(0, 15);
        ::pthread_setname_np(::pthread_self(), nome.c_str());
        try {
            if (detail::ao_iniciar_prefetch) detail::ao_iniciar_prefetch(sistema);
            const Configuracao& cfg = estado->config;
            const fs::path raiz = cfg.source / sistema;
            if (paths::e_pasta(raiz)) {
                int em_cache = 0;
                paths::Varredura v(raiz, true);
                while (auto p = v.proximo()) {
                    if (!paths::e_arquivo(*p)) continue;
                    // Relative to the source root, not to the system's folder, so the system stays
                    // as first segment and the cache mirrors the source: "snes/img/a.png".
                    const std::string rel = p->lexically_relative(cfg.source).generic_string();
                    if (copiar_para_cache(cfg, rel)) ++em_cache;
                }
                (void)em_cache;
            }
        } catch (...) {
            aviso("prefetch de " + sistema + " interrompido");
        }
        {
            std::lock_guard<std::mutex> trava(estado->prefetch_mutex);
            // Releases the claim even after an error in the walk, so a later miss in this system
            // can start a new prefetch.
            estado->em_prefetch.erase(sistema);
        }
        --n_prefetches_em_curso;
    }).detach();
}

// Bare line feeds are accepted as well as CRLF as the blank line that ends the head.
bool cabeca_completa(const std::string& pedido) {
    return pedido.find("\r\n\r\n") != std::string::npos || pedido.find("\n\n") != std::string::npos;
}

// Answers one request whose head was read whole (or cut at its bound).
void atender(int fd, const std::string& pedido, const std::shared_ptr<Estado>& estado) {
    // Limits each blocked send to 5 seconds, so a client that stops reading cannot hold a
    // responder for good. It works only because the socket was made blocking again before it was
    // queued.
    timeval espera{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &espera, sizeof espera);
    const std::string linha = pedido.substr(0, pedido.find_first_of("\r\n"));
    std::istringstream partes(linha);
    std::string metodo, alvo, versao;
    partes >> metodo >> alvo >> versao;
    if (metodo.empty() || alvo.empty()) {
        // An empty first line gets no answer at all; the caller just closes the socket.
        if (!linha.empty()) responder_erro(fd, 400, "Bad request syntax.");
        return;
    }
    if (metodo != "GET") {
        responder_erro(fd, 501, "Server does not support this operation.");
        return;
    }
    const auto rel = detail::caminho_relativo(alvo);
    const Configuracao& cfg = estado->config;
    // After its own refusals, the path must also stay inside both roots once joined.
    // Links are resolved before that test: what a link in either root leads to outside it
    // is never served.
    fs::path em_cache;
    try {
        if (rel) {
            // The result is dropped on purpose: the call is there for the exception it raises when
            // the path leaves the source root.
            paths::juntar_seguro_real(cfg.source, *rel);
            em_cache = paths::juntar_seguro_real(cfg.cache_dir, *rel);
        }
    } catch (...) {
        em_cache.clear();
    }
    // An empty path is the common sign of refusal, whether the target itself was rejected or one
    // of the joins raised.
    if (em_cache.empty()) {
        responder_erro(fd, 404, "Nothing matches the given URI.");
        return;
    }
    // `rel` holds a value here, since `em_cache` is filled only when it does. For "snes/img/a.png"
    // the system is "snes".
    const std::string sistema = segmentos(*rel).front();
    bool servir = paths::e_arquivo(em_cache);
    // Only a request that had to copy its file starts a prefetch; one answered straight from the
    // cache does not.
    if (!servir && copiar_para_cache(cfg, *rel)) {
        servir = true;
        // The first segment is taken from the request and becomes a folder to walk, so it must
        // pass as a system name first.
        if (cfg.prefetch_enabled && detail::e_sistema(sistema)) prefetch(estado, sistema);
    }
    if (!servir) {
        responder_provisoria(fd);
        return;
    }
    std::ifstream f(em_cache, std::ios::binary);
    std::error_code ec;
    const auto tamanho = fs::file_size(em_cache, ec);
    // The file can vanish or be unreadable after the earlier test. This must be settled before the
    // 200 head goes out, as the answer can no longer change after that.
    if (!f || ec) {
        aviso("falha ao ler " + em_cache.string());
        responder_provisoria(fd);
        return;
    }
    responder(fd, tipo_de(em_cache), "public, max-age=86400", static_cast<std::size_t>(tamanho));
    std::vector<char> bloco(65536);
    // The last read is short and sets the stream's fail state, but `gcount` still tells how many
    // bytes it got, and they are sent before the loop ends. A file of 150000 bytes goes out as
    // 65536, 65536 and 18928.
    while (f) {
        f.read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        const auto n = f.gcount();
        if (n <= 0 || !enviar_tudo(fd, bloco.data(), static_cast<std::size_t>(n))) break;
    }
}

// A responder: answers the queued requests one after another until the server stops.
void responder_fila(const std::shared_ptr<Estado>& estado) {
    for (;;) {
        std::pair<int, std::string> pedido;
        {
            std::unique_lock<std::mutex> l(estado->fila_mutex);
            estado->fila_cv.wait(l, [&] { return estado->parar || !estado->fila.empty(); });
            // Stopping wins over pending work: requests still queued are left for
            // `parar_respondentes` to close.
            if (estado->parar) return;
            pedido = std::move(estado->fila.front());
            estado->fila.pop_front();
        }
        // An exception must not leave this block: it would end the process from a thread function,
        // and the socket below would not be closed.
        try {
            atender(pedido.first, pedido.second, estado);
        } catch (const std::exception& e) {
            aviso(std::string("pedido: ") + e.what());
        } catch (...) {
            aviso("pedido: erro desconhecido");
        }
        ::shutdown(pedido.first, SHUT_WR);
        ::close(pedido.first);
        // Counted down only after the socket is closed, so the connection cap covers it for its
        // whole life.
        --estado->em_resposta;
    }
}

std::string gerar_provisoria() {
    QImage img(400, 300, QImage::Format_RGB32);
    img.fill(QColor(20, 20, 20));
    {
        // The painter lives in its own block because it must be finished before the image is
        // encoded.
        QPainter p(&img);
        p.setPen(QPen(QColor(60, 60, 60), 2));
        // A rectangle made from two points includes both, so 389 and 289 leave the same 10 pixels
        // at the right and bottom as at the left and top.
        p.drawRect(QRect(QPoint(10, 10), QPoint(389, 289)));
        // Qt fonts need a GUI application. Without one the image has only its background and
        // frame.
        if (QGuiApplication::instance()) {
            // Sizes in pixels: the image has no screen, and points at its 96 dpi would make
            // the big line a third taller than its offsets leave room for.
            QFont grande(QStringLiteral("Arial"));
            grande.setPixelSize(48);
            const QFontMetrics fm(grande);
            const int altura = fm.height();
            p.setFont(grande);
            p.setPen(QColor(80, 80, 80));
            const QString marca = QStringLiteral("TAVIX");
            // `drawText` takes the baseline, hence the ascent added to the top edge. With a height
            // of 56 the big line's top is at 122 - 20 = 102 and the small line's at 122 + 40 =
            // 162.
            p.drawText((400 - fm.horizontalAdvance(marca)) / 2, (300 - altura) / 2 - 20 + fm.ascent(), marca);
            QFont pequena(QStringLiteral("Arial"));
            pequena.setPixelSize(16);
            const QFontMetrics fp(pequena);
            p.setFont(pequena);
            p.setPen(QColor(60, 60, 60));
            const QString texto = QStringLiteral("carregando...");
            p.drawText((400 - fp.horizontalAdvance(texto)) / 2, (300 - altura) / 2 + 40 + fp.ascent(), texto);
        }
    }
    QByteArray dados;
    QBuffer buffer(&dados);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter w(&buffer, "jpeg");
    w.setQuality(60);
    // An empty result, for instance when no JPEG writer is available, makes the caller use the
    // built-in image.
    if (!w.write(img)) return {};
    return dados.toStdString();
}

// A minimal valid 1 x 1 grey JPEG, used when the placeholder cannot be made.
const unsigned char JPEG_MINIMO[] = {
    0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x08, 0x06, 0x06, 0x07, 0x06, 0x05, 0x08, 0x07, 0x07, 0x07, 0x09,
    0x09, 0x08, 0x0A, 0x0C, 0x14, 0x0D, 0x0C, 0x0B, 0x0B, 0x0C, 0x19, 0x12, 0x13, 0x0F, 0x14, 0x1D, 0x1A, 0x1F,
    0x1E, 0x1D, 0x1A, 0x1C, 0x1C, 0x20, 0x24, 0x2E, 0x27, 0x20, 0x22, 0x2C, 0x23, 0x1C, 0x1C, 0x28, 0x37, 0x29,
    0x2C, 0x30, 0x31, 0x34, 0x34, 0x34, 0x1F, 0x27, 0x39, 0x3D, 0x38, 0x32, 0x3C, 0x2E, 0x33, 0x34, 0x32, 0xFF,
    0xC0, 0x00, 0x0B, 0x08, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09,
    0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x2A, 0x9F, 0xFF, 0xD9};

}  // namespace

namespace detail {

// Tries the program's folder, then its parent, and takes the first that holds one of the two
// marker folders. A binary in /opt/x/bin with /opt/x/emulationstation gives /opt/x. When neither
// matches the parent is returned.
fs::path pasta_aplicacao(const fs::path& pasta_programa) {
    for (const fs::path& candidata : {pasta_programa, pasta_programa.parent_path()}) {
        if (paths::e_pasta(candidata / "emulationstation") || paths::e_pasta(candidata / "tavix" / "emulationstation"))
            return candidata;
    }
    return pasta_programa.parent_path();
}

// Reads the settings key by key: one that is missing or has the wrong type falls back to its
// default without spoiling the others. The defaults file is written only when none exists, so a
// damaged one is kept for its owner to mend.
Configuracao carregar_configuracao(const fs::path& app) {
    nlohmann::ordered_json padrao;
    padrao["source"] = (app / "media").string();
    padrao["port"] = PORTA_PADRAO;
    padrao["cache_dir"] = "media_cache";
    padrao["fetch_timeout"] = 8;
    padrao["prefetch_enabled"] = true;

    const fs::path arquivo = app / "data" / "media_config.json";
    nlohmann::json lido = nlohmann::json::object();
    std::error_code ec;
    if (fs::exists(arquivo, ec)) {
        const auto j = leitura_json::ler_arquivo(arquivo);
        if (j && j->is_object())
            lido = *j;
        else
            aviso("media_config.json não é um objeto JSON; usando os valores padrão sem mudar o arquivo");
    } else {
        try {
            fs::create_directories(arquivo.parent_path());
            // Written beside the target and renamed, so a reader does not meet a half-written file
            // under the final name. The inner block closes the stream before the rename.
            const fs::path tmp = arquivo.string() + ".tmp";
            {
                std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
                o << padrao.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
                if (!o) throw std::runtime_error("escrita falhou");
            }
            fs::rename(tmp, arquivo);
        } catch (const std::exception& e) {
            // Only a warning: `lido` is still empty, so the defaults apply even in a folder that
            // cannot be written.
            aviso(std::string("não foi possível escrever media_config.json: ") + e.what());
        }
    }
    Configuracao c;
    c.source = lido.contains("source") && lido["source"].is_string() ? fs::path(lido["source"].get<std::string>())
                                                                       : fs::path(padrao["source"].get<std::string>());
    if (lido.contains("port") && lido["port"].is_number_integer()) {
        const auto p = lido["port"].get<long long>();
        // Only 1 to 65535 is taken; 0 or 70000 leaves the default. The value is read as a wide
        // integer so the range test comes before the narrowing.
        if (p > 0 && p < 65536) c.port = static_cast<int>(p);
    }
    const std::string cache = lido.contains("cache_dir") && lido["cache_dir"].is_string()
                                  ? lido["cache_dir"].get<std::string>()
                                  : std::string("media_cache");
    // A relative cache folder is placed under the application folder: "media_cache" becomes
    // app/media_cache. `source` gets no such treatment and is used as written.
    c.cache_dir = fs::path(cache).is_absolute() ? fs::path(cache) : app / cache;
    if (lido.contains("prefetch_enabled") && lido["prefetch_enabled"].is_boolean())
        c.prefetch_enabled = lido["prefetch_enabled"].get<bool>();
    return c;
}

// Turns a request target into a relative path, or nothing when it is refused. "//snes/a%20b.png"
// gives "snes/a b.png". The decoding has to come before the tests, so that "/snes/%2E%2E/x" is
// refused just like "/snes/../x".
std::optional<std::string> caminho_relativo(const std::string& alvo) {
    std::string rel = decodificar(alvo);
    const auto inicio = rel.find_first_not_of('/');
    rel = inicio == std::string::npos ? std::string() : rel.substr(inicio);
    // An embedded NUL would end the path early in the C calls, which would then open another name
    // than the one tested.
    if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
    if (rel.front() == '\\') return std::nullopt;
    // Refuses a drive prefix such as "C:"; a colon elsewhere in the name is allowed.
    if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':') return std::nullopt;
    for (const std::string& s : segmentos(rel))
        if (s == "..") return std::nullopt;
    return rel;
}

bool e_sistema(const std::string& s) { return sync::nome_de_sistema_valido(s); }

// Made once, by the first caller, while others wait. The bytes do not change afterwards, so the
// reference can be read from several threads. Whether the image has text depends on a GUI
// application existing at that first call.
const std::string& imagem_provisoria() {
    static std::once_flag feito;
    static std::string bytes;
    std::call_once(feito, [] {
        try {
            // Catching here matters: an exception leaving `call_once` would make the next caller
            // try again, whereas now the first outcome, fallback included, is final.
            bytes = gerar_provisoria();
        } catch (...) {
            bytes.clear();
        }
        if (bytes.empty()) bytes.assign(reinterpret_cast<const char*>(JPEG_MINIMO), sizeof JPEG_MINIMO);
    });
    return bytes;
}

int prefetches_iniciados() { return n_prefetches.load(); }

// Prefetch threads are detached, so this count is the way to learn that they have finished; it
// covers all servers in the process.
int prefetches_em_curso() { return n_prefetches_em_curso.load(); }

}  // namespace detail

// Without a folder, `start` works it out from the program's location.
MediaProxyServer::MediaProxyServer(std::optional<fs::path> pasta_aplicacao)
    : pasta_aplicacao_(std::move(pasta_aplicacao)) {}

// The accepting thread uses this object, so it must be joined before the members go away.
MediaProxyServer::~MediaProxyServer() { stop(); }

// Before the first `start` this is the default port. Afterwards it is the configured one, even
// when listening failed or the server was stopped, so ask `escutando` whether anything answers
// there.
int MediaProxyServer::port() const { return estado_ ? estado_->config.port : PORTA_PADRAO; }

bool MediaProxyServer::escutando() const { return rodando_.load(); }

// Raises nothing for the failures it meets: they are logged and the server is left not listening.
// The order is state, socket, wake-up pipe, responders and last the accepting thread, which needs
// all the others.
void MediaProxyServer::start() {
    try {
        const fs::path app = pasta_aplicacao_ ? *pasta_aplicacao_ : detail::pasta_aplicacao(pasta_do_programa());
        auto estado = std::make_shared<Estado>();
        estado->config = detail::carregar_configuracao(app);
        if (rodando_) return;
        std::error_code ec;
        fs::create_directories(estado->config.cache_dir, ec);
        if (ec) aviso("não foi possível criar " + estado->config.cache_dir.string() + ": " + ec.message());
        // Must be set before the threads start, since `servir` takes its copy from here. A new
        // state also means `parar` is false again after an earlier stop.
        estado_ = estado;

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            aviso(std::string("socket: ") + std::strerror(errno));
            return;
        }
        const int um = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
        sockaddr_in end{};
        end.sin_family = AF_INET;
        end.sin_port = htons(static_cast<std::uint16_t>(estado->config.port));
        // Bound to loopback only: other machines cannot connect.
        end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&end), sizeof end) != 0 || ::listen(fd, 128) != 0) {
            aviso("não foi possível escutar em 127.0.0.1:" + std::to_string(estado->config.port) + ": " +
                  std::strerror(errno));
            ::close(fd);
            return;
        }
        // `poll` can sleep without limit, so `stop` writes a byte to this pipe to wake it.
        if (::pipe2(despertar_, O_CLOEXEC) != 0) {
            ::close(fd);
            return;
        }
        escuta_ = fd;
        // Set before the threads start, because `servir` loops on it; from here on it also means
        // that the three descriptors are open and must be closed by whoever clears it.
        rodando_ = true;
        for (int i = 0; i < RESPONDENTES; ++i) {
            try {
                respondentes_.emplace_back([estado] {
                    ::pthread_setname_np(::pthread_self(), "media-resposta");
                    responder_fila(estado);
                });
            } catch (const std::system_error& e) {
                // Fewer responders than wanted is acceptable, none is not: nothing would empty the
                // queue, so the error goes on to the outer handler.
                if (respondentes_.empty()) throw;
                aviso(std::string("só ") + std::to_string(respondentes_.size()) + " respondentes: " + e.what());
                break;
            }
        }
        servidor_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "media-proxy");
            servir();
        });
    } catch (const std::exception& e) {
        aviso(std::string("start: ") + e.what());
        // Responders may already be waiting when a later thread fails to start. They are joined
        // here, as destroying a joinable thread would end the process.
        parar_respondentes();
        if (rodando_.exchange(false)) {
            ::close(escuta_);
            ::close(despertar_[0]);
            ::close(despertar_[1]);
            escuta_ = despertar_[0] = despertar_[1] = -1;
        }
    }
}

namespace {

// One connection whose request head is still being read.
struct Conexao {
    int fd = -1;
    std::string pedido;
    // Stays fixed: deadlines count from it, so sending a byte now and then does not buy more time.
    Relogio::time_point aceita;
    Relogio::time_point ultima;  // its last byte (or its accept)
};

void encerrar(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// The moment a connection's reading ends without a request: no request line by
// PRAZO_DA_LINHA, no whole head by PRAZO_DA_CABECA.
Relogio::time_point prazo(const Conexao& c) {
    // The first line feed moves the connection from the shorter wait to the wait for the whole
    // head; both are counted from the accept.
    const bool tem_linha = c.pedido.find('\n') != std::string::npos;
    return c.aceita + (tem_linha ? PRAZO_DA_CABECA : PRAZO_DA_LINHA);
}

}  // namespace

// The accepting thread's loop. Each round drops expired connections, polls, accepts what waits and
// then reads what arrived. `lendo` belongs to this thread alone; a socket leaves it either closed
// here or handed to the responders, who then own it.
void MediaProxyServer::servir() {
    const auto estado = estado_;
    std::vector<Conexao> lendo;  // in accept order
    auto entregar = [&estado](int fd, std::string pedido) {
        // The responder writes with a send time-out: the socket blocks again.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Raised before the request is queued, so the cap sees no gap and a quick responder cannot
        // count down first.
        ++estado->em_resposta;
        {
            std::lock_guard<std::mutex> l(estado->fila_mutex);
            estado->fila.emplace_back(fd, std::move(pedido));
        }
        estado->fila_cv.notify_one();
    };
    std::vector<pollfd> fds;
    while (rodando_) {
        const auto agora = Relogio::now();
        std::erase_if(lendo, [&](const Conexao& c) {
            if (agora < prazo(c)) return false;
            encerrar(c.fd);
            return true;
        });
        const auto abertas = [&] { return static_cast<int>(lendo.size()) + estado->em_resposta.load(); };
        // At the cap, a new connection still gets in when an idle one can make room for it.
        const bool aceitar = abertas() < MAX_CONEXOES || !lendo.empty();
        // With no connection being read there is no deadline, and -1 lets `poll` sleep until a
        // descriptor wakes it.
        int espera = -1;
        for (const auto& c : lendo) {
            // Rounded up, so that 0.4 ms left becomes 1; rounding down to 0 would make the loop
            // spin until the deadline passed.
            const auto ms = std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(prazo(c) - agora).count());
            espera = espera < 0 ? static_cast<int>(ms) : std::min(espera, static_cast<int>(ms));
        }
        // A responder that finishes wakes no descriptor here, so at the cap the loop looks again
        // every 50 ms.
        if (!aceitar) espera = espera < 0 ? 50 : std::min(espera, 50);  // until a responder frees a place
        // `poll` skips a negative descriptor, so the listening socket keeps its place at index 1
        // even when it is not wanted, and the connections start at index 2.
        fds.assign({{despertar_[0], POLLIN, 0}, {aceitar ? escuta_ : -1, POLLIN, 0}});
        for (const auto& c : lendo) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), espera) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        // What the poll saw, by descriptor: the accepts below change the list's order.
        std::vector<std::pair<int, short>> vistos;
        for (std::size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) vistos.emplace_back(fds[i].fd, fds[i].revents);
        // New connections are taken first, all that wait: a connection's age is counted from
        // when the server took it, so one that waited in the kernel's queue while another
        // client spoke is not older than that client.
        while (fds[1].revents & POLLIN) {
            if (abertas() >= MAX_CONEXOES) {
                // All places are held by responders, and their sockets are not this thread's to
                // close.
                if (lendo.empty()) break;
                // The idle connection that has sent nothing for the longest time goes first.
                const auto mais_velha = std::min_element(
                    lendo.begin(), lendo.end(), [](const Conexao& a, const Conexao& b) { return a.ultima < b.ultima; });
                // Unless it sent something since: that is read first, below.
                if (std::any_of(vistos.begin(), vistos.end(), [&](const auto& v) { return v.first == mais_velha->fd; }))
                    break;
                // The accept below may get this same descriptor number back. It is not in
                // `vistos`, as tested just above, so the new connection is not mistaken for one
                // with data waiting.
                encerrar(mais_velha->fd);
                lendo.erase(mais_velha);
            }
            const int c = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            const auto quando = Relogio::now();
            lendo.push_back({c, {}, quando, quando});
            // The listening socket blocks: the next accept only when one more waits.
            pollfd outra{escuta_, POLLIN, 0};
            if (::poll(&outra, 1, 0) != 1 || !(outra.revents & POLLIN)) break;
        }
        // Reads what each client sent; a whole head goes to the responders.
        for (std::size_t i = 0; i < lendo.size();) {
            Conexao& c = lendo[i];
            bool sai = false;
            // A connection accepted in this round is not in `vistos` and is read in the next one.
            if (std::any_of(vistos.begin(), vistos.end(), [&](const auto& v) { return v.first == c.fd; })) {
                char buf[4096];
                // One read per connection and round, so a client that sends a lot does not keep
                // the others waiting.
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // The client stopped sending: what it sent is its request, if anything.
                    if (n == 0 && !c.pedido.empty()) {
                        // A client may close its sending side and still wait for the answer, so
                        // even an unfinished head is passed on.
                        entregar(c.fd, std::move(c.pedido));
                    } else {
                        encerrar(c.fd);
                    }
                    sai = true;
                } else if (n > 0) {
                    c.pedido.append(buf, static_cast<std::size_t>(n));
                    c.ultima = Relogio::now();
                    // Bounds the memory per client. With reads of 4096 a head can reach 69632
                    // bytes before it is handed over cut.
                    if (cabeca_completa(c.pedido) || c.pedido.size() > 65536) {
                        entregar(c.fd, std::move(c.pedido));
                        sai = true;
                    }
                }
            }
            if (sai) {
                // The next connection slides into this index, so `i` stays. The reference `c` must
                // not be used after this.
                lendo.erase(lendo.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    // Connections still sending their request at the stop are closed without an answer.
    for (const auto& c : lendo) encerrar(c.fd);
}

// Call only when the accepting thread has ended or never started: a request queued after the final
// clearing would keep its socket open.
void MediaProxyServer::parar_respondentes() {
    if (estado_) {
        {
            std::lock_guard<std::mutex> l(estado_->fila_mutex);
            estado_->parar = true;
        }
        estado_->fila_cv.notify_all();
    }
    for (auto& t : respondentes_) {
        // Waits for the answer in progress, which is not cut short.
        if (t.joinable()) t.join();
    }
    respondentes_.clear();
    if (estado_) {
        // What no responder took is closed here, once they are all gone.
        std::lock_guard<std::mutex> l(estado_->fila_mutex);
        for (const auto& [fd, pedido] : estado_->fila) encerrar(fd);
        estado_->fila.clear();
    }
}

void MediaProxyServer::stop() {
    // The exchange lets a single caller do the closing; a second stop, or one without a successful
    // start, returns at once.
    if (!rodando_.exchange(false)) return;
    const char b = 1;
    [[maybe_unused]] const auto n = ::write(despertar_[1], &b, 1);
    // Joined before the responders, so that nothing more enters the queue, and before the
    // descriptors are closed, since the loop polls them.
    if (servidor_.joinable()) servidor_.join();
    parar_respondentes();
    ::close(escuta_);
    ::close(despertar_[0]);
    ::close(despertar_[1]);
    escuta_ = despertar_[0] = despertar_[1] = -1;
}

}  // namespace tavix::media_proxy
