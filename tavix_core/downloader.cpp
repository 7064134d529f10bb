#include "tavix_core/downloader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "tavix_core/paths.hpp"
#include "tavix_core/reserva.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::downloader {

namespace {

bool cancelado(const Evento* e) { return e && e->is_set(); }

// The partial file while it is being written.
class ArquivoParcial {
public:
    ArquivoParcial(const fs::path& p, bool anexar) : caminho_(p) {
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (anexar ? O_APPEND : O_TRUNC), 0644);
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "não foi possível abrir " + p.string());
    }
    ~ArquivoParcial() { fechar(); }
    ArquivoParcial(const ArquivoParcial&) = delete;
    ArquivoParcial& operator=(const ArquivoParcial&) = delete;

    void escrever(const char* d, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, d, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "erro ao gravar " + caminho_.string());
            }
            d += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    void fechar() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    fs::path caminho_;
    int fd_ = -1;
};

void apagar(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Outcome of one open-and-read attempt.
struct Tentativa {
    bool cabecalhos = false;  // the answer was accepted and the loop began
    bool html = false;
    std::optional<std::string> erro_tamanho;
    std::int64_t done = 0;
    std::int64_t total = 0;
};

std::string texto_de(const std::exception& e) {
    std::string t = e.what();
    return t.empty() ? "erro de rede" : t;
}

}  // namespace

fs::path caminho_parcial(const fs::path& dest) {
    fs::path p = dest;
    p += ".part";
    return p;
}

http::Cabecalhos HEADERS() { return {{"User-Agent", USER_AGENT}}; }

http::Pedido pedido_base(const std::string& url) {
    http::Pedido p;
    p.url = url;
    p.cabecalhos = HEADERS();
    p.por_destino = [](const std::string& destino) { return reserva::cabecalhos_sessao(destino); };
    p.timeout = READ_TIMEOUT;
    return p;
}

bool erro_de_rede(const http::ErroRede& e) { return e.tipo() != http::Falha::Abortada; }

std::int64_t total_do_response(const http::Resposta& answer, std::int64_t offset) {
    if (auto cr = answer.cabecalho("Content-Range")) {
        // "bytes <first>-<last>/<total>", case-insensitive, one or more blanks after "bytes".
        std::string v = texto::minusculas_ascii(*cr);
        std::size_t i = 0;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        if (v.compare(i, 5, "bytes") == 0) {
            std::size_t j = i + 5;
            std::size_t brancos = 0;
            while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j, ++brancos;
            auto numero = [&](std::size_t& k, std::int64_t& out) {
                std::size_t ini = k;
                while (k < v.size() && std::isdigit(static_cast<unsigned char>(v[k]))) ++k;
                if (k == ini) return false;
                return std::from_chars(v.data() + ini, v.data() + k, out).ec == std::errc();
            };
            std::int64_t a = 0, b = 0, t = 0;
            std::size_t k = j;
            if (brancos > 0 && numero(k, a) && k < v.size() && v[k] == '-' && numero(++k, b) && k < v.size() &&
                v[k] == '/' && numero(++k, t))
                return t;
        }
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

fs::path download(const std::string& url, const fs::path& dest, const Evento* cancel, const Evento* pause,
                  const ProgressCb& progress_cb, bool resume, std::int64_t expected_total) {
    // 1-3: what is already on the disk.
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

    Tentativa t;
    std::unique_ptr<ArquivoParcial> arquivo;
    std::vector<char> buffer;
    buffer.reserve(CHUNK);
    std::chrono::steady_clock::time_point inicio;
    std::int64_t offset_loop = 0;

    auto despejar = [&] {
        if (!arquivo || buffer.empty()) return;
        arquivo->escrever(buffer.data(), buffer.size());
        t.done += static_cast<std::int64_t>(buffer.size());
        buffer.clear();
        if (progress_cb) {
            double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
            progress_cb(t.done, t.total, static_cast<double>(t.done - offset_loop) / std::max(s, 0.001));
        }
    };

    auto tentar = [&](std::int64_t desde) {
        t = Tentativa{};
        http::Pedido p = pedido_base(url);
        if (desde > 0) p.range_inicio = static_cast<std::uint64_t>(desde);
        http::transmitir(
            p,
            [&](const http::Resposta& r) {
                std::int64_t off = desde;
                // 5. The server ignored the range: the body is the whole file.
                if (off > 0 && r.status == 200) {
                    apagar(part);
                    off = 0;
                }
                // 6. A page instead of the file.
                auto ct = r.cabecalho("Content-Type");
                if (ct && texto::minusculas_ascii(*ct).find("text/html") != std::string::npos) {
                    t.html = true;
                    return false;
                }
                // 7. Another file than the catalogue's.
                t.total = total_do_response(r, off);
                if (expected_total > 0 && t.total > 0 && t.total != expected_total) {
                    t.erro_tamanho = "arquivo do servidor tem " + std::to_string(t.total) + " bytes, o catálogo diz " +
                                     std::to_string(expected_total) + " (o jogo foi trocado no storage)";
                    return false;
                }
                // 8. The loop.
                arquivo = std::make_unique<ArquivoParcial>(part, off > 0);
                t.done = off;
                offset_loop = off;
                inicio = std::chrono::steady_clock::now();
                t.cabecalhos = true;
                return true;
            },
            [&](std::string_view bloco) {
                if (cancelado(cancel)) throw DownloadCancelled();
                // Paused: the connection stays open and nothing is read.
                while (pause && pause->is_set()) {
                    if (cancel) {
                        if (cancel->wait(ESPERA_PAUSA)) throw DownloadCancelled();
                    } else {
                        std::this_thread::sleep_for(ESPERA_PAUSA);
                    }
                }
                while (!bloco.empty()) {
                    std::size_t k = std::min(bloco.size(), CHUNK - buffer.size());
                    buffer.insert(buffer.end(), bloco.data(), bloco.data() + k);
                    bloco.remove_prefix(k);
                    if (buffer.size() >= CHUNK) despejar();
                }
                return true;
            });
        despejar();
    };

    try {
        try {
            try {
                tentar(offset);
            } catch (const http::ErroStatus& e) {
                int st = e.status();
                if (offset > 0 && (st == 400 || st == 416 || st == 501)) {
                    // The range was refused: start over from the beginning.
                    apagar(part);
                    offset = 0;
                    tentar(0);
                } else {
                    throw;
                }
            }
        } catch (const http::ErroStatus& e) {
            throw DownloadError(e.what(), e.status());
        } catch (const http::ErroRede& e) {
            if (t.html || t.erro_tamanho) throw;  // handled below
            if (!t.cabecalhos) throw DownloadError(texto_de(e));
            try {
                despejar();
            } catch (...) {
            }
            throw DownloadInterrupted(texto_de(e) + " (em " + std::to_string(t.done) + "/" + std::to_string(t.total) +
                                          " bytes)",
                                      t.done, t.total, part);
        }
    } catch (const DownloadCancelled&) {
        arquivo.reset();
        apagar(part);
        throw;
    } catch (const http::ErroRede&) {
        arquivo.reset();
        apagar(part);
        if (t.html) throw DownloadError("servidor retornou HTML em vez do arquivo (link expirado/bloqueado)");
        throw DownloadError(*t.erro_tamanho);
    } catch (const DownloadError&) {
        throw;
    } catch (const std::exception& e) {
        // Any other failure (a full disk...): the partial file stays.
        throw DownloadError(texto_de(e));
    }
    arquivo.reset();

    // 9. The body ended early without an error.
    if (t.total > 0 && t.done < t.total)
        throw DownloadInterrupted("conexão encerrada com " + std::to_string(t.done) + " de " + std::to_string(t.total) +
                                      " bytes",
                                  t.done, t.total, part);
    // 10.
    fs::rename(part, dest);
    return dest;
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
    static const char* HEX = "0123456789abcdef";
    std::string r;
    for (unsigned int i = 0; i < len; ++i) {
        r += HEX[md[i] >> 4];
        r += HEX[md[i] & 15];
    }
    return r;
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
