#include "tavix_core/download_paralelo.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "tavix_core/http.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/paths.hpp"

namespace tavix::download_paralelo {

namespace {

namespace dl = downloader;
using Relogio = std::chrono::steady_clock;

std::atomic<std::int64_t> segundo_ns{1'000'000'000};

// Closes a descriptor on scope exit.
struct Descritor {
    int fd = -1;
    explicit Descritor(int f) : fd(f) {}
    ~Descritor() {
        if (fd >= 0) ::close(fd);
    }
    Descritor(const Descritor&) = delete;
    Descritor& operator=(const Descritor&) = delete;
};

// A file of the download that could not be made, opened, read, sized or written. what() reads
// as a std::system_error's ("falha ao gravar <file>: <system text>"); the player reads the
// same in their language, the cause in its short form and the file's name as it is.
class FalhaDeArquivo : public Erro {
public:
    using Erro::Erro;
};

// `chave` is the row of "<o_que> {caminho}: {causa}".
[[noreturn]] void falha_de_arquivo(const char* chave, const fs::path& p) {
    const std::error_code ec(errno, std::generic_category());
    throw FalhaDeArquivo(i18n::frase(chave, {{"caminho", p.string()}, {"causa", ec.message()}},
                                     {{"caminho", p.string()}, {"causa", paths::causa(ec)}}));
}

void escrever_em(int fd, const char* dados, std::size_t n, std::int64_t pos, const fs::path& p) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, dados, n, static_cast<off_t>(pos));
        if (w < 0) {
            if (errno == EINTR) continue;
            falha_de_arquivo("download.falha_ao_gravar", p);
        }
        dados += w;
        n -= static_cast<std::size_t>(w);
        pos += w;
    }
}

void apagar(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// What the workers share with the supervisor.
struct Comum {
    Comum(detail::Estado& e, std::string u, fs::path p, const Evento* pa, dl::Conteudo ct)
        : estado(e), url(std::move(u)), parcial(std::move(p)), pause(pa), conteudo(ct) {}

    detail::Estado& estado;
    const std::string url;
    const fs::path parcial;
    const Evento* pause;
    const dl::Conteudo conteudo;
    Evento parar;  // the shared stop flag

    std::mutex m_falha;
    std::exception_ptr falha;  // the first failure a worker recorded

    std::mutex m_vivos;
    std::condition_variable cv_vivos;
    int vivos = 0;  // workers still running

    void registrar(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> g(m_falha);
            if (!falha) falha = std::move(e);
        }
        parar.set();
    }
};

// One failed attempt: its text, for the message of the interruption.
class Tentativa : public Erro {
public:
    using Erro::Erro;
};

void trabalhar(Comum& c, std::size_t i) {
    int falhas = 0;
    while (!c.parar.is_set() && c.estado.inacabado(i)) {
        i18n::Frase motivo;
        bool escreveu = false;
        bool ignorou = false;
        int status = 0;
        try {
            Descritor fd(::open(c.parcial.c_str(), O_WRONLY | O_CLOEXEC));
            if (fd.fd < 0) falha_de_arquivo("download.falha_ao_abrir", c.parcial);
            const std::int64_t fim = c.estado.ultimo(i);
            std::int64_t pos = c.estado.proximo(i);

            http::Pedido pedido = dl::pedido_base(c.url, c.conteudo);
            pedido.range_inicio = static_cast<std::uint64_t>(pos);
            pedido.range_fim = static_cast<std::uint64_t>(fim);
            // Every status reaches the check below: a segment answered with anything but
            // its range (an error status included) ends the download, it is not retried.
            pedido.aceitar_erro_http = true;
            std::optional<dl::Sondagem> faixa_errada;
            try {
                http::transmitir(
                    pedido,
                    [&](const http::Resposta& r) {
                        status = r.status;
                        ignorou = status != 206;
                        if (ignorou) return false;
                        // The bytes must be the ones asked for, or they land in the wrong place.
                        auto s = dl::sondar(r, pos, 0);
                        if (s.veredito == dl::Veredito::FaixaErrada) {
                            faixa_errada = std::move(s);
                            return false;
                        }
                        return true;
                    },
                    [&](std::string_view bloco) {
                        while (c.pause && c.pause->is_set() && !c.parar.is_set()) {
                            std::this_thread::sleep_for(dl::ESPERA_PAUSA);
                        }
                        if (c.parar.is_set()) return false;
                        // Never past the segment's last byte, whatever the server sends.
                        const std::int64_t resta = fim + 1 - pos;
                        const auto n = static_cast<std::size_t>(
                            std::min<std::int64_t>(resta, static_cast<std::int64_t>(bloco.size())));
                        escrever_em(fd.fd, bloco.data(), n, pos, c.parcial);
                        pos += static_cast<std::int64_t>(n);
                        c.estado.adicionar(i, static_cast<std::int64_t>(n));
                        escreveu = escreveu || n > 0;
                        return pos <= fim;
                    });
            } catch (const http::ErroRede& e) {
                // A stop asked by the callbacks above is not a failure of the transfer.
                if (e.tipo() != http::Falha::Abortada) {
                    // The connection closed before the end of the body: an early end.
                    if (e.codigo_curl() != CURLE_PARTIAL_FILE) throw;
                }
            }
            if (ignorou) {
                c.registrar(std::make_exception_ptr(
                    dl::DownloadError(i18n::frase("download.ignorou_range", {{"status", status}}), status)));
                return;
            }
            if (faixa_errada) {
                c.registrar(std::make_exception_ptr(dl::DownloadError(faixa_errada->motivo, status)));
                return;
            }
            if (c.parar.is_set() || !c.estado.inacabado(i)) continue;
            // The body ended early with the segment unfinished.
            if (escreveu) falhas = 0;
            motivo = i18n::frase("download.segmento_incompleto");
        } catch (const std::exception& e) {
            motivo = {e.what(), para_o_jogador(e)};
        }
        ++falhas;
        if (falhas >= TENTATIVAS) {
            c.registrar(std::make_exception_ptr(Tentativa(motivo)));
            return;
        }
        const std::int64_t espera = std::min<std::int64_t>(std::int64_t{1} << falhas, 10);
        c.parar.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(segundo_ns.load() * espera)));
    }
}

void dar_nome(const std::string& nome) { pthread_setname_np(pthread_self(), nome.substr(0, 15).c_str()); }

}  // namespace

namespace detail {

std::vector<Segmento> novos_segmentos(std::int64_t total, int conexoes) {
    std::vector<Segmento> r;
    if (total <= 0) return r;
    const std::int64_t n = std::max(conexoes, 1);
    const std::int64_t passo = (total + n - 1) / n;
    for (std::int64_t ini = 0; ini < total; ini += passo) {
        r.push_back({ini, std::min(ini + passo, total) - 1, 0});
    }
    return r;
}

fs::path caminho_estado(const fs::path& dest) { return downloader::estado_do_parcial(downloader::caminho_parcial(dest)); }

fs::path caminho_temporario(const fs::path& estado) {
    fs::path p = estado;
    p.replace_extension(".tmp");
    return p;
}

std::optional<std::vector<Segmento>> ler_estado(const fs::path& arquivo, std::int64_t total) {
    try {
        const auto lido = leitura_json::ler_arquivo(arquivo);
        if (!lido || !lido->is_object()) return std::nullopt;
        const auto& j = *lido;
        const auto t = j.find("total");
        if (t == j.end() || !t->is_number_integer() || t->get<std::int64_t>() != total) {
            return std::nullopt;
        }
        const auto s = j.find("segmentos");
        if (s == j.end() || !s->is_array() || s->empty()) return std::nullopt;
        std::vector<Segmento> segs;
        std::int64_t esperado = 0;
        for (const auto& item : *s) {
            if (!item.is_array() || item.size() != 3) return std::nullopt;
            for (const auto& v : item) {
                if (!v.is_number_integer()) return std::nullopt;
            }
            const Segmento seg{item[0].get<std::int64_t>(), item[1].get<std::int64_t>(),
                               item[2].get<std::int64_t>()};
            // Contiguous, in file order, and never more done than the segment holds: a
            // state that leaves a hole or overstates its bytes would pass zeros as data.
            if (seg.inicio != esperado || seg.fim < seg.inicio || seg.fim >= total ||
                seg.feito < 0 || seg.feito > seg.fim - seg.inicio + 1) {
                return std::nullopt;
            }
            esperado = seg.fim + 1;
            segs.push_back(seg);
        }
        if (esperado != total) return std::nullopt;
        return segs;
    } catch (...) {
        return std::nullopt;
    }
}

Estado::Estado(fs::path arquivo, fs::path parcial, std::vector<Segmento> segmentos,
               std::int64_t total, std::string url)
    : arquivo_(std::move(arquivo)),
      parcial_(std::move(parcial)),
      limites_(std::move(segmentos)),
      feito_(new std::atomic<std::int64_t>[limites_.size()]),
      total_(total),
      url_(std::move(url)) {
    for (std::size_t i = 0; i < limites_.size(); ++i) feito_[i] = limites_[i].feito;
}

std::int64_t Estado::feito() const {
    std::int64_t soma = 0;
    for (std::size_t i = 0; i < limites_.size(); ++i) soma += feito_[i].load();
    return soma;
}

bool Estado::inacabado(std::size_t i) const {
    return limites_[i].inicio + feito_[i].load() <= limites_[i].fim;
}

bool Estado::completo() const {
    for (std::size_t i = 0; i < limites_.size(); ++i) {
        if (inacabado(i)) return false;
    }
    return true;
}

std::int64_t Estado::proximo(std::size_t i) const { return limites_[i].inicio + feito_[i].load(); }

void Estado::adicionar(std::size_t i, std::int64_t n) {
    std::lock_guard<std::mutex> g(trava_);
    feito_[i] += n;
    if (!aviso_) return;
    // Only the first unfinished segment moves the prefix; it is told once a block's worth
    // of it is final, or when the whole file is.
    const std::int64_t p = prefixo();
    if (p - avisado_ >= static_cast<std::int64_t>(dl::CHUNK) || (p == total_ && p > avisado_)) {
        avisado_ = p;
        aviso_->prefixo(p);
    }
}

std::int64_t Estado::prefixo() const {
    for (std::size_t i = 0; i < limites_.size(); ++i) {
        if (inacabado(i)) return proximo(i);
    }
    return total_;
}

void Estado::seguir(dl::AvisoSegmentado* aviso) {
    std::lock_guard<std::mutex> g(trava_);
    aviso_ = aviso;
    avisado_ = prefixo();
    if (aviso_) aviso_->prefixo(avisado_);
}

std::vector<Segmento> Estado::segmentos() const {
    std::lock_guard<std::mutex> g(trava_);
    std::vector<Segmento> r = limites_;
    for (std::size_t i = 0; i < r.size(); ++i) r[i].feito = feito_[i].load();
    return r;
}

void Estado::gravar(bool forcar) {
    const auto agora = Relogio::now();
    if (!forcar && ultima_gravacao_ && agora - *ultima_gravacao_ < INTERVALO_ESTADO) return;
    const std::vector<Segmento> foto = segmentos();

    // The bytes this snapshot counts reach the disk before the state that counts them, so
    // a crash can never leave a state that takes zeros for received bytes.
    {
        Descritor fd(::open(parcial_.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd >= 0) ::fdatasync(fd.fd);
    }

    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["total"] = total_;
    j["url"] = url_;
    j["segmentos"] = nlohmann::ordered_json::array();
    for (const auto& s : foto) j["segmentos"].push_back({s.inicio, s.fim, s.feito});
    const std::string conteudo = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    const fs::path tmp = caminho_temporario(arquivo_);
    {
        Descritor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.fd < 0) falha_de_arquivo("download.falha_ao_criar", tmp);
        escrever_em(fd.fd, conteudo.data(), conteudo.size(), 0, tmp);
        ::fsync(fd.fd);
    }
    fs::rename(tmp, arquivo_);
    ultima_gravacao_ = agora;
}

Sonda sondar(const std::string& url, dl::Conteudo conteudo) {
    http::Pedido pedido = dl::pedido_base(url, conteudo);
    pedido.range_inicio = 0;
    pedido.range_fim = 0;
    pedido.timeout = TIMEOUT_SONDA;
    std::optional<http::Resposta> resposta;
    try {
        // Only the status and headers matter: the transfer stops before the body.
        http::transmitir(
            pedido,
            [&](const http::Resposta& r) {
                resposta = r;
                return false;
            },
            [](std::string_view) { return false; });
    } catch (const http::ErroStatus& e) {
        const int s = e.status();
        if (s == 403 || s == 404 || s == 410) {
            throw dl::DownloadError(i18n::frase("download.respondeu", {{"status", s}}), s);
        }
        return {};
    } catch (const http::ErroRede& e) {
        if (e.tipo() != http::Falha::Abortada || !resposta) return {};
    }
    if (!resposta) return {};
    const auto tipo = resposta->cabecalho("Content-Type");
    if (tipo && tipo->find("text/html") != std::string::npos) {
        throw dl::DownloadError(i18n::frase("download.html_curto"));
    }
    if (resposta->status == 206) {
        // "bytes 0-0/*" gives no size; the Content-Length of a one-byte answer is not the
        // file's size, so the size stays unknown and the single stream does the work.
        const auto faixa = resposta->cabecalho("Content-Range").value_or("");
        const auto barra = faixa.rfind('/');
        const bool com_total = barra != std::string::npos && barra + 1 < faixa.size() &&
                               std::all_of(faixa.begin() + static_cast<std::ptrdiff_t>(barra) + 1,
                                           faixa.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        if (!com_total) return {0, false};
        return {dl::total_do_response(*resposta, 0), true};
    }
    std::int64_t tamanho = 0;
    if (const auto cl = resposta->cabecalho("Content-Length")) {
        try {
            std::size_t usados = 0;
            const long long v = std::stoll(*cl, &usados);
            if (usados == cl->size() && v > 0) tamanho = v;
        } catch (...) {
        }
    }
    return {tamanho, false};
}

void definir_segundo(std::chrono::nanoseconds duracao) {
    segundo_ns = std::max<std::int64_t>(duracao.count(), 1);
}

}  // namespace detail

namespace {

// Outcome of the segmented transfer (the stream step).
struct Corrida {
    bool cancelado = false;
    std::exception_ptr falha;  // the first failure a worker recorded
};

// Runs one worker per unfinished segment and supervises them to their end. A failure of
// the supervision itself (the progress callback included) stops the workers and
// propagates, leaving both files.
Corrida correr(detail::Estado& estado, const std::string& url, const fs::path& parcial, const Evento* cancel,
               const Evento* pause, const ProgressCb& progress_cb, dl::Conteudo conteudo) {
    Comum comum(estado, url, parcial, pause, conteudo);
    std::vector<std::thread> trabalhadores;
    const auto juntar = [&] {
        for (auto& t : trabalhadores) {
            if (t.joinable()) t.join();
        }
    };

    try {
        for (std::size_t i = 0; i < estado.quantos(); ++i) {
            if (!estado.inacabado(i)) continue;
            {
                std::lock_guard<std::mutex> g(comum.m_vivos);
                ++comum.vivos;
            }
            trabalhadores.emplace_back([&comum, i] {
                dar_nome("segmento-" + std::to_string(i));
                try {
                    trabalhar(comum, i);
                } catch (...) {
                    comum.registrar(std::current_exception());
                }
                {
                    std::lock_guard<std::mutex> g(comum.m_vivos);
                    --comum.vivos;
                }
                comum.cv_vivos.notify_all();
            });
        }

        const std::int64_t feito_inicial = estado.feito();
        const auto inicio = Relogio::now();
        for (;;) {
            {
                std::unique_lock<std::mutex> g(comum.m_vivos);
                comum.cv_vivos.wait_for(g, INTERVALO_PROGRESSO, [&] { return comum.vivos == 0; });
                if (comum.vivos == 0) break;
            }
            if (cancel && cancel->is_set()) comum.parar.set();
            estado.gravar(false);
            if (progress_cb) {
                double velocidade = 0.0;
                if (!(pause && pause->is_set())) {
                    const double s = std::max(
                        std::chrono::duration<double>(Relogio::now() - inicio).count(), 0.001);
                    velocidade = static_cast<double>(estado.feito() - feito_inicial) / s;
                }
                progress_cb(estado.feito(), estado.total(), velocidade);
            }
        }
        juntar();
        estado.gravar(true);
    } catch (...) {
        // Both files stay; the workers stop at their next block.
        comum.parar.set();
        juntar();
        throw;
    }
    Corrida r;
    r.cancelado = cancel && cancel->is_set();
    r.falha = comum.falha;
    return r;
}

// Turns the transfer's outcome into the target file or the delivery error (the finish step).
fs::path concluir(const Corrida& corrida, const detail::Estado& estado, const fs::path& parcial,
                  const fs::path& arquivo_estado, const fs::path& dest, const ProgressCb& progress_cb) {
    const std::int64_t total = estado.total();
    if (corrida.cancelado) {
        apagar(parcial);
        apagar(arquivo_estado);
        throw dl::DownloadCancelled();
    }
    if (corrida.falha) {
        try {
            std::rethrow_exception(corrida.falha);
        } catch (const dl::DownloadError&) {
            throw;
        } catch (const std::exception& e) {
            throw dl::DownloadInterrupted(
                i18n::frase("download.cortado_em_total",
                            {{"erro", i18n::Frase{e.what(), para_o_jogador(e)}}, {"feito", estado.feito()}, {"total", total}}),
                estado.feito(), total, parcial);
        } catch (...) {
            throw dl::DownloadInterrupted(
                i18n::frase("download.cortado_em_total",
                            {{"erro", i18n::frase("download.falha_desconhecida")}, {"feito", estado.feito()}, {"total", total}}),
                estado.feito(), total, parcial);
        }
    }
    if (!estado.completo()) {
        throw dl::DownloadInterrupted(
            i18n::frase("download.faltaram_bytes", {{"feito", estado.feito()}, {"total", total}}), estado.feito(), total,
            parcial);
    }
    if (progress_cb) progress_cb(total, total, 0.0);
    fs::rename(parcial, dest);
    apagar(arquivo_estado);
    return dest;
}

}  // namespace

fs::path download(const std::string& url, const fs::path& dest, const Evento* cancel,
                  const Evento* pause, const ProgressCb& progress_cb, int conexoes, Conteudo conteudo) {
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    const detail::Sonda sonda = detail::sondar(url, conteudo);
    const fs::path parcial = dl::caminho_parcial(dest);
    const fs::path arquivo_estado = detail::caminho_estado(dest);

    if (!sonda.aceita_range || sonda.total < MINIMO_PARALELO || conexoes <= 1) {
        // A pre-sized segmented partial file is not a prefix of the file: never resume it.
        if (fs::exists(arquivo_estado)) {
            apagar(parcial);
            apagar(arquivo_estado);
        }
        return dl::download(url, dest, cancel, pause, progress_cb, true, sonda.total, conteudo);
    }

    const std::int64_t total = sonda.total;
    // The state is trusted only beside a partial file of the full size: anything else
    // would count ranges that hold only zeros as received.
    std::optional<std::vector<detail::Segmento>> segmentos;
    std::error_code ec;
    const bool parcial_existe = fs::exists(parcial);
    if (parcial_existe && static_cast<std::int64_t>(fs::file_size(parcial, ec)) == total && !ec) {
        segmentos = detail::ler_estado(arquivo_estado, total);
    }
    if (parcial_existe && !fs::exists(arquivo_estado)) apagar(parcial);
    if (!segmentos) segmentos = detail::novos_segmentos(total, conexoes);

    // Open for the whole run: an MD5 computed while the file arrives reads through it.
    Descritor fd(::open(parcial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.fd < 0) falha_de_arquivo("download.falha_ao_criar", parcial);
    {
        struct stat st{};
        if (::fstat(fd.fd, &st) != 0) falha_de_arquivo("download.falha_ao_ler", parcial);
        if (st.st_size != total && ::ftruncate(fd.fd, static_cast<off_t>(total)) != 0) {
            falha_de_arquivo("download.falha_ao_dimensionar", parcial);
        }
    }

    detail::Estado estado(arquivo_estado, parcial, std::move(*segmentos), total, url);
    dl::AvisoSegmentado aviso(parcial);
    if (aviso.ativo()) {
        aviso.inicio(fd.fd);
        estado.seguir(&aviso);
    }
    estado.gravar(true);
    Corrida corrida;
    try {
        corrida = correr(estado, url, parcial, cancel, pause, progress_cb, conteudo);
    } catch (...) {
        aviso.fim(fd.fd, estado.prefixo());
        throw;
    }
    // The workers are done: the file as it stands is what the prefix describes.
    aviso.fim(fd.fd, estado.prefixo());
    return concluir(corrida, estado, parcial, arquivo_estado, dest, progress_cb);
}

}  // namespace tavix::download_paralelo
