#include "tavix_core/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/reserva.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::downloader {

namespace {

bool cancelado(const Evento* e) { return e && e->is_set(); }

std::string hex_de(const unsigned char* md, unsigned int len) {
    static const char* HEX = "0123456789abcdef";
    std::string r;
    for (unsigned int i = 0; i < len; ++i) {
        r += HEX[md[i] >> 4];
        r += HEX[md[i] & 15];
    }
    return r;
}

using Md5Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// What identifies the file's content as the worker saw it: a write the worker was not told
// of changes the modification time or the size.
struct Identidade {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t tamanho = -1;
    struct timespec mtime {};

    static std::optional<Identidade> de(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return std::nullopt;
        return Identidade{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), st.st_mtim};
    }
    static std::optional<Identidade> de(const fs::path& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        return Identidade{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), st.st_mtim};
    }
    bool mesmo_arquivo(const Identidade& o) const { return dev == o.dev && ino == o.ino; }
    bool igual(const Identidade& o) const {
        return mesmo_arquivo(o) && tamanho == o.tamanho && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::string chave_do_parcial(const fs::path& part) { return part.lexically_normal().string(); }

}  // namespace

// The worker of an Md5Continuo and what the download tells it. `disponivel` bytes of the
// file are final; the worker hashes them in order. A start-over bumps `geracao`, and the
// worker drops a block read under an older one.
struct Md5Continuo::Estado {
    fs::path part;
    std::mutex m;
    std::condition_variable cv;
    int fd = -1;           // the worker's (only the worker closes it)
    int fd_novo = -1;      // the file the download opened last, for the worker to take
    std::optional<Identidade> identidade;  // the file as the download last left it
    std::int64_t disponivel = 0;
    std::int64_t feito = 0;
    std::uint64_t geracao = 0;
    bool falhou = false;  // a read failed: the digest comes from the file
    bool parar = false;
    // The second reader asked the download to stop (read by the writer at each block).
    std::atomic<bool> download_parado{false};
    Md5Ctx ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    std::thread worker;

    void trabalhar();

    // Called by the partial file's writer, before it opens the file.
    void antes_de_abrir(bool anexar) {
        if (anexar) return;  // the bytes there stay as they are
        std::lock_guard lk(m);
        ++geracao;
        feito = disponivel = 0;
        falhou = false;
        identidade.reset();
    }
    // Opened: `fd_escrita` can be read (the file is opened for reading and writing).
    void aberto(int fd_escrita) {
        const auto id = Identidade::de(fd_escrita);
        const int copia = ::fcntl(fd_escrita, F_DUPFD_CLOEXEC, 0);
        std::lock_guard lk(m);
        const bool mesmo = id && identidade && identidade->mesmo_arquivo(*id) && id->tamanho >= disponivel;
        if (!mesmo) {
            // Another file under the same name (or a first open): the hash starts over.
            ++geracao;
            feito = 0;
            falhou = false;
        }
        if (fd_novo >= 0) ::close(fd_novo);
        fd_novo = copia;
        if (!id || copia < 0) falhou = true;
        identidade = id;
        disponivel = id ? id->tamanho : 0;
        cv.notify_all();
    }
    // A segmented run opened the file (readable through `fd_leitura`) at its full size:
    // nothing in it is known to be final yet.
    void inicio_segmentado(int fd_leitura) {
        const auto id = Identidade::de(fd_leitura);
        const int copia = ::fcntl(fd_leitura, F_DUPFD_CLOEXEC, 0);
        std::lock_guard lk(m);
        ++geracao;
        feito = disponivel = 0;
        falhou = !id || copia < 0;
        if (fd_novo >= 0) ::close(fd_novo);
        fd_novo = copia;
        identidade = id;
        cv.notify_all();
    }
    // Bytes [0, n) are final (a segmented run's finished stretch).
    void prefixo(std::int64_t n) {
        std::lock_guard lk(m);
        if (n <= disponivel) return;
        disponivel = n;
        cv.notify_all();
    }
    // The segmented run's writes have all returned: the file as it stands is the one the
    // digest will describe, and [0, n) of it is final.
    void fim_segmentado(int fd_leitura, std::int64_t n) {
        const auto id = Identidade::de(fd_leitura);
        std::lock_guard lk(m);
        if (!id) falhou = true;
        identidade = id;
        disponivel = std::max(disponivel, n);
        cv.notify_all();
    }
    // `tamanho` bytes of the file are written.
    void escrito(int fd_escrita) {
        const auto id = Identidade::de(fd_escrita);
        std::lock_guard lk(m);
        if (!id) {
            falhou = true;
        } else {
            identidade = id;
            disponivel = id->tamanho;
        }
        cv.notify_all();
    }
};

namespace {

// Partial files being followed by an Md5Continuo of this process.
std::mutex& mutex_dos_seguidos() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<Md5Continuo::Estado>>& seguidos() {
    static std::map<std::string, std::weak_ptr<Md5Continuo::Estado>> m;
    return m;
}

std::shared_ptr<Md5Continuo::Estado> seguidor_de(const fs::path& part) {
    std::lock_guard lk(mutex_dos_seguidos());
    auto it = seguidos().find(chave_do_parcial(part));
    return it == seguidos().end() ? nullptr : it->second.lock();
}

// The largest single write() into the partial file; a block goes out in pieces of this size.
// The page cache sizes a file's pages by the write that creates them: a 1 MiB write takes a
// 1 MiB run of free memory, a 64 KiB one fits in the small runs that are free anyway. The
// extraction that follows writes big pieces and needs big runs. On a virtual machine that
// hands whole free blocks of memory back to its host, a download that used up the big runs
// the machine still held leaves the extraction the blocks the host took back, each page a
// fault in the host: `7zz x` right after an archive written in 1 MiB writes spent 1.2-2.0 s
// in the kernel, against 0.4-0.6 s after 64 KiB writes or after `curl -o` (16 KiB writes).
constexpr std::size_t ESCRITA_MAXIMA = 64 * 1024;

// A file failure on the partial file. what() stays the system's form ("erro ao gravar
// <file>: <system text>"); `frase` tells the player the same in their language, the cause
// in its short form.
class FalhaDoParcial : public std::system_error {
public:
    FalhaDoParcial(int erro, const char* verbo, const char* chave, const fs::path& caminho)
        : std::system_error(erro, std::generic_category(), verbo + caminho.string()) {
        const std::error_code ec(erro, std::generic_category());
        frase = i18n::frase(chave, {{"caminho", caminho.string()}, {"causa", ec.message()}},
                            {{"caminho", caminho.string()}, {"causa", paths::causa(ec)}});
        frase.pt = what();
    }
    i18n::Frase frase;
};

// The partial file while it is being written.
class ArquivoParcial {
public:
    ArquivoParcial(const fs::path& p, bool anexar) : caminho_(p), seguidor_(seguidor_de(p)) {
        if (seguidor_) seguidor_->antes_de_abrir(anexar);
        // Readable too when followed, so the hash reads the very file being written.
        const int modo = seguidor_ ? O_RDWR : O_WRONLY;
        fd_ = ::open(p.c_str(), modo | O_CREAT | O_CLOEXEC | (anexar ? O_APPEND : O_TRUNC), 0644);
        if (fd_ < 0) throw FalhaDoParcial(errno, "não foi possível abrir ", "download.nao_abriu", p);
        if (seguidor_) seguidor_->aberto(fd_);
    }
    ~ArquivoParcial() { fechar(); }
    // The follower of this file asked the download to stop.
    bool parado() const { return seguidor_ && seguidor_->download_parado.load(); }
    ArquivoParcial(const ArquivoParcial&) = delete;
    ArquivoParcial& operator=(const ArquivoParcial&) = delete;

    void escrever(const char* d, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, d, std::min(n, ESCRITA_MAXIMA));
            if (w < 0) {
                const int erro = errno;
                if (erro == EINTR) continue;
                if (seguidor_) seguidor_->escrito(fd_);
                throw FalhaDoParcial(erro, "erro ao gravar ", "download.nao_gravou", caminho_);
            }
            d += w;
            n -= static_cast<std::size_t>(w);
        }
        if (seguidor_) seguidor_->escrito(fd_);
    }
    void fechar() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    fs::path caminho_;
    std::shared_ptr<Md5Continuo::Estado> seguidor_;
    int fd_ = -1;
};

void apagar(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

fs::path caminho_parcial(const fs::path& dest) {
    return dest.parent_path() / trava::nome_de_trava(dest.filename().string(), ".part");
}

fs::path estado_do_parcial(const fs::path& part) {
    return part.parent_path() / trava::nome_de_trava(part.filename().string(), ".json");
}

http::Cabecalhos HEADERS() { return {{"User-Agent", USER_AGENT}}; }

http::Pedido pedido_base(const std::string& url, Conteudo conteudo) {
    http::Pedido p;
    p.url = url;
    p.recusar_https_para_http = conteudo == Conteudo::Programa;
    p.cabecalhos = HEADERS();
    p.por_destino = [](const std::string& destino) { return reserva::cabecalhos_sessao(destino); };
    p.timeout = READ_TIMEOUT;
    return p;
}

bool erro_de_rede(const http::ErroRede& e) { return e.tipo() != http::Falha::Abortada; }

namespace {

// "bytes <first>-<last>/<total or *>", case-insensitive, one or more blanks after "bytes".
struct FaixaDeConteudo {
    std::int64_t primeiro = 0;
    std::int64_t ultimo = 0;
    std::optional<std::int64_t> total;  // none for "*"
};

std::optional<FaixaDeConteudo> ler_content_range(const std::string& valor) {
    const std::string v = texto::minusculas_ascii(valor);
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (v.compare(i, 5, "bytes") != 0) return std::nullopt;
    std::size_t k = i + 5;
    std::size_t brancos = 0;
    while (k < v.size() && (v[k] == ' ' || v[k] == '\t')) ++k, ++brancos;
    auto numero = [&](std::int64_t& out) {
        const std::size_t ini = k;
        while (k < v.size() && std::isdigit(static_cast<unsigned char>(v[k]))) ++k;
        if (k == ini) return false;
        return std::from_chars(v.data() + ini, v.data() + k, out).ec == std::errc();
    };
    FaixaDeConteudo f;
    if (brancos == 0 || !numero(f.primeiro) || k >= v.size() || v[k] != '-') return std::nullopt;
    ++k;
    if (!numero(f.ultimo) || k >= v.size() || v[k] != '/') return std::nullopt;
    ++k;
    if (k < v.size() && v[k] == '*') return f;
    std::int64_t t = 0;
    if (!numero(t)) return std::nullopt;
    f.total = t;
    return f;
}

// A failure's text in both forms: the core's own in the player's language, any other as it
// comes.
i18n::Frase texto_de(const std::exception& e) {
    std::string t = e.what();
    if (t.empty()) return i18n::frase("download.erro_de_rede");
    if (const auto* f = dynamic_cast<const FalhaDoParcial*>(&e)) return f->frase;
    return {t, para_o_jogador(e)};
}

i18n::Frase conexao_encerrada(std::int64_t done, std::int64_t total) {
    return i18n::frase("download.conexao_encerrada", {{"feito", done}, {"total", total}});
}

i18n::Frase outro_tamanho(std::int64_t servidor, std::int64_t catalogo) {
    return i18n::frase("download.outro_tamanho", {{"servidor", servidor}, {"catalogo", catalogo}});
}

}  // namespace

std::int64_t total_do_response(const http::Resposta& answer, std::int64_t offset) {
    if (auto cr = answer.cabecalho("Content-Range")) {
        if (auto f = ler_content_range(*cr); f && f->total) return *f->total;
    }
    auto cl = answer.cabecalho("Content-Length");
    if (!cl) return offset;
    std::string s = *cl;
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0) return 0;
    return n + offset;
}

Sondagem sondar(const http::Resposta& r, std::int64_t pedido_desde, std::int64_t expected_total) {
    Sondagem s;
    s.offset = pedido_desde;
    if (r.status == 206) {
        // A partial answer must continue exactly where the file stands: bytes from anywhere
        // else appended to it would make another file.
        const auto cr = r.cabecalho("Content-Range");
        const auto faixa = cr ? ler_content_range(*cr) : std::nullopt;
        if (!faixa || faixa->primeiro != pedido_desde) {
            s.veredito = Veredito::FaixaErrada;
            s.motivo = faixa ? i18n::frase("download.outra_faixa", {{"pedido", pedido_desde}, {"recebido", faixa->primeiro}})
                             : i18n::frase("download.outra_faixa_sem_range", {{"pedido", pedido_desde}});
            return s;
        }
    } else if (pedido_desde > 0 && r.status == 200) {
        // The server ignored the range: the body is the whole file.
        s.offset = 0;
    }
    if (const auto ct = r.cabecalho("Content-Type"); ct && texto::minusculas_ascii(*ct).find("text/html") != std::string::npos) {
        s.veredito = Veredito::Html;
        s.motivo = i18n::frase("download.html");
        return s;
    }
    s.total = total_do_response(r, s.offset);
    if (expected_total > 0 && s.total > 0 && s.total != expected_total) {
        s.veredito = Veredito::OutroTamanho;
        s.motivo = outro_tamanho(s.total, expected_total);
        return s;
    }
    // No total from the server: the catalogue's size is the one the body must reach.
    if (s.total <= 0) s.total = expected_total;
    return s;
}

Transferencia transmitir(const std::string& url, const fs::path& part, std::int64_t desde,
                         std::int64_t expected_total, const Evento* cancel, const Evento* pause,
                         const ProgressCb& progress_cb, Conteudo conteudo) {
    Transferencia t;
    bool aceito = false;
    std::unique_ptr<ArquivoParcial> arquivo;
    std::vector<char> buffer;
    buffer.reserve(CHUNK);
    std::chrono::steady_clock::time_point inicio;
    std::chrono::steady_clock::time_point ultimo_despejo;
    // A write that failed while the transfer waited for the server: raised once it stops.
    std::exception_ptr falha_parado;

    auto despejar = [&] {
        ultimo_despejo = std::chrono::steady_clock::now();
        if (!arquivo || buffer.empty()) return;
        arquivo->escrever(buffer.data(), buffer.size());
        t.done += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        if (progress_cb) {
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
            progress_cb(t.done, t.sondagem.total,
                        static_cast<double>(t.done - t.sondagem.offset) / std::max(s, 0.001));
        }
    };

    http::Pedido p = pedido_base(url, conteudo);
    if (desde > 0) p.range_inicio = static_cast<std::uint64_t>(desde);
    // A cancel ends the transfer at once, also while the server sends nothing (a stalled
    // transfer would otherwise hold it until the time-out).
    if (cancel) p.interromper = [cancel] { return cancel->is_set(); };
    // Bytes that arrived wait in memory no longer than DESPEJO_MAXIMO while the server sends
    // nothing more: they are written and reported, so a transfer that stalls shows what it
    // has (a small game may arrive in one block and then wait).
    p.interromper = [&, antes = p.interromper] {
        if (antes && antes()) return true;
        if (buffer.empty() || std::chrono::steady_clock::now() - ultimo_despejo < DESPEJO_MAXIMO) return false;
        try {
            despejar();
        } catch (...) {
            falha_parado = std::current_exception();
            return true;
        }
        return false;
    };
    try {
        try {
            http::transmitir(
                p,
                [&](const http::Resposta& r) {
                    t.sondagem = sondar(r, desde, expected_total);
                    if (t.sondagem.veredito != Veredito::Aceito) return false;
                    arquivo = std::make_unique<ArquivoParcial>(part, t.sondagem.offset > 0);
                    t.done = t.sondagem.offset;
                    inicio = std::chrono::steady_clock::now();
                    ultimo_despejo = inicio;
                    aceito = true;
                    return true;
                },
                [&](std::string_view bloco) {
                    if (cancelado(cancel)) throw DownloadCancelled();
                    if (arquivo->parado()) {
                        // What arrived is kept when it can be (the disk may be full).
                        try {
                            despejar();
                        } catch (...) {
                        }
                        throw DownloadParado(t.done, t.sondagem.total, part);
                    }
                    // Paused: the connection stays open and nothing is read; what arrived is
                    // written and reported first.
                    if (pause && pause->is_set()) despejar();
                    while (pause && pause->is_set()) {
                        if (cancel) {
                            if (cancel->wait(ESPERA_PAUSA)) throw DownloadCancelled();
                        } else {
                            std::this_thread::sleep_for(ESPERA_PAUSA);
                        }
                    }
                    const std::int64_t total = t.sondagem.total;
                    if (total > 0) {
                        // Never past the total: what a lying server sends beyond it is not kept.
                        const std::int64_t cabe = total - t.done - static_cast<std::int64_t>(buffer.size());
                        if (static_cast<std::int64_t>(bloco.size()) > cabe) {
                            bloco = bloco.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(cabe, 0)));
                            t.excedeu = true;
                        }
                    }
                    while (!bloco.empty()) {
                        std::size_t k = std::min(bloco.size(), CHUNK - buffer.size());
                        buffer.insert(buffer.end(), bloco.data(), bloco.data() + k);
                        bloco.remove_prefix(k);
                        if (buffer.size() >= CHUNK) despejar();
                    }
                    return !t.excedeu;
                });
        } catch (const http::ErroRede&) {
            if (falha_parado) std::rethrow_exception(falha_parado);
            throw;
        }
        despejar();
    } catch (const DownloadCancelled&) {
        arquivo.reset();
        apagar(part);
        throw;
    } catch (const http::ErroStatus& e) {
        throw DownloadError(e.what(), e.status());
    } catch (const http::ErroRede& e) {
        if (e.tipo() == http::Falha::Abortada && cancelado(cancel) && !t.excedeu) {
            arquivo.reset();
            apagar(part);
            throw DownloadCancelled();
        }
        if (e.tipo() == http::Falha::Abortada && (t.excedeu || t.sondagem.veredito != Veredito::Aceito)) {
            // Stopped here, on purpose: the result says why.
            despejar();
        } else if (!aceito && e.codigo_curl() == CURLE_PARTIAL_FILE) {
            // The server answered and closed before the first byte of the body it announced:
            // a cut like any other, the partial file as it was.
            throw DownloadInterrupted(i18n::frase("download.cortado_em", {{"erro", texto_de(e)}, {"feito", desde}}),
                                      desde, expected_total, part);
        } else if (!aceito) {
            throw DownloadError(texto_de(e));
        } else {
            // Cut during the body: keep what arrived.
            try {
                despejar();
            } catch (...) {
            }
            t.corte = texto_de(e);
            t.fechou_cedo = e.codigo_curl() == CURLE_PARTIAL_FILE;
        }
    } catch (const DownloadError&) {
        throw;
    } catch (const DownloadParado&) {
        throw;
    } catch (const std::system_error& e) {
        // A file error while writing: the partial file stays.
        if (e.code() == std::errc::no_space_on_device || e.code().value() == EDQUOT)
            throw DownloadSemEspaco(texto_de(e), t.done, t.sondagem.total, part);
        throw DownloadError(texto_de(e));
    } catch (const std::exception& e) {
        // Any other failure: the partial file stays.
        throw DownloadError(texto_de(e));
    }
    return t;
}

fs::path concluir(const Transferencia& t, const fs::path& part, const fs::path& dest,
                  std::int64_t expected_total) {
    const Sondagem& s = t.sondagem;
    switch (s.veredito) {
        case Veredito::Html:
        case Veredito::OutroTamanho:
            apagar(part);
            throw DownloadError(s.motivo);
        case Veredito::FaixaErrada:
            // Nothing was written: the partial file is as it was.
            throw DownloadError(s.motivo);
        case Veredito::Aceito:
            break;
    }
    if (t.excedeu) {
        // The body is longer than the file it claims to be: another file.
        apagar(part);
        if (expected_total > 0)
            throw DownloadError(
                i18n::frase("download.maior_que_catalogo", {{"servidor", s.total}, {"catalogo", expected_total}}));
        throw DownloadError(i18n::frase("download.mais_que_anunciado", {{"bytes", s.total}}));
    }
    if (t.corte) {
        if (t.fechou_cedo && s.total > 0 && t.done < s.total)
            throw DownloadInterrupted(conexao_encerrada(t.done, s.total), t.done, s.total, part);
        throw DownloadInterrupted(
            i18n::frase("download.cortado_em_total", {{"erro", *t.corte}, {"feito", t.done}, {"total", s.total}}), t.done,
            s.total, part);
    }
    // The body ended early without an error.
    if (s.total > 0 && t.done < s.total)
        throw DownloadInterrupted(conexao_encerrada(t.done, s.total), t.done, s.total, part);
    fs::rename(part, dest);
    return dest;
}

fs::path download(const std::string& url, const fs::path& dest, const Evento* cancel, const Evento* pause,
                  const ProgressCb& progress_cb, bool resume, std::int64_t expected_total, Conteudo conteudo) {
    // What is already on the disk.
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    const fs::path part = caminho_parcial(dest);
    std::int64_t offset = 0;
    if (resume && fs::exists(part)) offset = static_cast<std::int64_t>(fs::file_size(part));
    if (expected_total > 0 && offset > expected_total) {
        fs::remove(part);
        offset = 0;
    }
    if (expected_total > 0 && offset == expected_total) {
        fs::rename(part, dest);
        return dest;
    }

    Transferencia t;
    try {
        t = transmitir(url, part, offset, expected_total, cancel, pause, progress_cb, conteudo);
    } catch (const DownloadInterrupted&) {
        throw;
    } catch (const DownloadError& e) {
        const int st = e.status();
        if (offset == 0 || (st != 400 && st != 416 && st != 501)) throw;
        // The range was refused: start over from the beginning.
        apagar(part);
        t = transmitir(url, part, 0, expected_total, cancel, pause, progress_cb, conteudo);
    }
    return concluir(t, part, dest, expected_total);
}

std::optional<std::string> nome_da_url(const std::string& url) {
    std::string s = url;
    s = s.substr(0, s.find_first_of("?#"));
    auto esquema = s.find("://");
    if (esquema != std::string::npos) {
        auto barra = s.find('/', esquema + 3);
        s = barra == std::string::npos ? "" : s.substr(barra);
    }
    auto ultima = s.rfind('/');
    std::string segmento = http::decodificar_url(ultima == std::string::npos ? s : s.substr(ultima + 1));
    auto sep = segmento.find_last_of("/\\");
    if (sep != std::string::npos) segmento = segmento.substr(sep + 1);
    if (segmento.empty() || segmento == "." || segmento == ".." || segmento.find('\0') != std::string::npos)
        return std::nullopt;
    return segmento;
}

std::vector<fs::path> download_all(const std::vector<std::string>& urls, const fs::path& dest_dir,
                                   const std::optional<std::vector<std::string>>& names, const Evento* cancel,
                                   const Evento* pause, const ProgressCb& progress_cb) {
    std::vector<fs::path> feitos;
    try {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            std::string nome;
            if (names && i < names->size() && !(*names)[i].empty()) {
                nome = (*names)[i];
            } else if (auto n = nome_da_url(urls[i])) {
                nome = *n;
            } else {
                std::string pos = std::to_string(i + 1);
                nome = "part" + std::string(pos.size() < 3 ? 3 - pos.size() : 0, '0') + pos;
            }
            fs::path destino = paths::juntar_seguro(dest_dir, nome);
            feitos.push_back(download(urls[i], destino, cancel, pause, progress_cb));
        }
    } catch (const DownloadCancelled&) {
        for (const auto& f : feitos) apagar(f);
        throw;
    }
    return feitos;
}

void Md5Continuo::Estado::trabalhar() {
    std::vector<char> buf(CHUNK);
    std::uint64_t geracao_do_ctx = ~std::uint64_t{0};
    std::unique_lock lk(m);
    while (!parar) {
        if (fd_novo >= 0) {
            if (fd >= 0) ::close(fd);
            fd = fd_novo;
            fd_novo = -1;
        }
        if (geracao_do_ctx != geracao) {
            EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
            geracao_do_ctx = geracao;
        }
        if (fd < 0 || falhou || feito >= disponivel) {
            cv.wait(lk);
            continue;
        }
        const std::uint64_t g = geracao;
        const std::int64_t desde = feito;
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK, disponivel - feito));
        const int f = fd;
        lk.unlock();
        std::size_t lidos = 0;
        bool erro = false;
        while (lidos < n) {
            const ssize_t r = ::pread(f, buf.data() + lidos, n - lidos, static_cast<off_t>(desde + static_cast<std::int64_t>(lidos)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                erro = true;
                break;
            }
            lidos += static_cast<std::size_t>(r);
        }
        // Only the worker touches the digest; a start-over found afterwards starts it again.
        if (!erro) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        lk.lock();
        if (g != geracao) continue;
        if (erro) {
            falhou = true;
        } else {
            feito = desde + static_cast<std::int64_t>(n);
        }
        cv.notify_all();
    }
}

Md5Continuo::Md5Continuo(const fs::path& dest) : estado_(std::make_shared<Estado>()) {
    auto& e = *estado_;
    e.part = caminho_parcial(dest);
    {
        std::lock_guard lk(mutex_dos_seguidos());
        seguidos()[chave_do_parcial(e.part)] = estado_;
    }
    // A resumed download's kept bytes are hashed while the rest arrives. A segmented
    // download's partial file ("<part>.json" beside it) is not a prefix of the file: its
    // own run says what of it is final.
    std::error_code ec;
    const bool segmentado = fs::exists(estado_do_parcial(e.part), ec);
    const int fd = segmentado ? -1 : ::open(e.part.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::lock_guard lk(e.m);
        e.identidade = Identidade::de(fd);
        e.disponivel = e.identidade ? e.identidade->tamanho : 0;
        e.fd_novo = fd;
        e.geracao = 1;
    }
    e.worker = std::thread([&e] { e.trabalhar(); });
}

Md5Continuo::~Md5Continuo() {
    auto& e = *estado_;
    {
        std::lock_guard lk(mutex_dos_seguidos());
        auto it = seguidos().find(chave_do_parcial(e.part));
        if (it != seguidos().end() && it->second.lock() == estado_) seguidos().erase(it);
    }
    {
        std::lock_guard lk(e.m);
        e.parar = true;
        e.cv.notify_all();
    }
    e.worker.join();
    if (e.fd >= 0) ::close(e.fd);
    if (e.fd_novo >= 0) ::close(e.fd_novo);
}

std::int64_t Md5Continuo::hasheados() const {
    std::lock_guard lk(estado_->m);
    return estado_->feito;
}

std::string Md5Continuo::md5(const fs::path& arquivo, const Evento* cancel) {
    acompanhou_ = false;
    auto& e = *estado_;
    {
        std::unique_lock lk(e.m);
        while (!e.falhou && e.identidade && (e.feito < e.disponivel || e.fd_novo >= 0)) {
            if (cancelado(cancel)) throw DownloadCancelled();
            e.cv.wait_for(lk, ESPERA_PAUSA);
        }
        const auto agora = Identidade::de(arquivo);
        if (!e.falhou && e.identidade && agora && agora->igual(*e.identidade) && e.feito == agora->tamanho) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            // A copy: the worker's digest stays as it is.
            Md5Ctx final(EVP_MD_CTX_new(), EVP_MD_CTX_free);
            EVP_MD_CTX_copy_ex(final.get(), e.ctx.get());
            EVP_DigestFinal_ex(final.get(), md, &len);
            acompanhou_ = true;
            return hex_de(md, len);
        }
    }
    return compute_md5(arquivo, cancel);
}

void Md5Continuo::parar_download() { estado_->download_parado = true; }

std::optional<Md5Continuo::Leitor> Md5Continuo::leitor(const Evento* parar) {
    auto& e = *estado_;
    std::unique_lock lk(e.m);
    while (!cancelado(parar)) {
        const int fd = e.fd_novo >= 0 ? e.fd_novo : e.fd;
        if (e.identidade && fd >= 0) {
            const int copia = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copia < 0) return std::nullopt;
            return Leitor{copia, e.geracao};
        }
        e.cv.wait_for(lk, ESPERA_PAUSA);
    }
    return std::nullopt;
}

std::int64_t Md5Continuo::esperar(std::uint64_t geracao, std::int64_t ate, const Evento* parar) {
    auto& e = *estado_;
    std::unique_lock lk(e.m);
    while (true) {
        if (e.geracao != geracao || cancelado(parar)) return -1;
        if (e.disponivel >= ate) return e.disponivel;
        e.cv.wait_for(lk, ESPERA_PAUSA);
    }
}

AvisoSegmentado::AvisoSegmentado(const fs::path& part) : seguidor_(seguidor_de(part)) {}

void AvisoSegmentado::inicio(int fd) {
    if (seguidor_) seguidor_->inicio_segmentado(fd);
}

void AvisoSegmentado::prefixo(std::int64_t n) {
    if (seguidor_) seguidor_->prefixo(n);
}

void AvisoSegmentado::fim(int fd, std::int64_t n) {
    if (seguidor_) seguidor_->fim_segmentado(fd, n);
}

bool verify_md5(Md5Continuo& em_curso, const fs::path& path, const std::optional<std::string>& expected,
                const Evento* cancel) {
    if (!expected || expected->empty()) return true;
    std::string atual;
    try {
        atual = em_curso.md5(path, cancel);
    } catch (const DownloadCancelled&) {
        throw;
    } catch (...) {
        return false;
    }
    return atual == texto::minusculas_ascii(*expected);
}

std::string compute_md5(const fs::path& path, const Evento* cancel) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("não foi possível ler", path, std::error_code(errno, std::generic_category()));
    struct Fecha {
        int fd;
        ~Fecha() { ::close(fd); }
    } fecha{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    std::vector<char> buf(CHUNK);
    while (true) {
        if (cancelado(cancel)) throw DownloadCancelled();
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw fs::filesystem_error("erro ao ler", path, std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex_de(md, len);
}

bool verify_md5(const fs::path& path, const std::optional<std::string>& expected, const Evento* cancel) {
    if (!expected || expected->empty()) return true;
    std::string atual;
    try {
        atual = compute_md5(path, cancel);
    } catch (const DownloadCancelled&) {
        throw;
    } catch (...) {
        return false;
    }
    return atual == texto::minusculas_ascii(*expected);
}

}  // namespace tavix::downloader
