#include "tavix_runner/janela_download.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/emufix.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/extracao_continua.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/extras.hpp"
#include "tavix_core/fakeroms.hpp"
#include "tavix_core/gdrom.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/pacote_parceiro.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/prateleira.hpp"
#include "tavix_core/telemetria.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_runner/colocacao.hpp"
#include "tavix_runner/controle.hpp"
#include "tavix_runner/entrega.hpp"
#include "tavix_runner/janelas.hpp"

namespace tavix::runner {

namespace {

using Relogio = std::chrono::steady_clock;

constexpr const char* HOVER_CANCELAR = "#C12D38";
constexpr const char* HOVER_PAUSA = "#CA6F1E";
constexpr const char* HOVER_RETOMAR = "#27AE60";
constexpr int LARGURA_BARRA = DownloadWindow::LARGURA - 40;
constexpr int ALTURA_BARRA = 12;
constexpr double MIB = 1048576.0;

std::string duracao(std::int64_t segundos) {
    if (segundos < 60) return std::to_string(segundos) + "s";
    return std::to_string(segundos / 60) + "m" + std::to_string(segundos % 60) + "s";
}

std::string minusc(const std::string& s) { return texto::minusculas(s); }

// A size in both forms: Portuguese for the log, the player's language for the window.
template <typename N>
i18n::Frase tamanho(N bytes) {
    return i18n::tamanho_frase(static_cast<double>(bytes));
}

// A failure the worker raises itself (a wrong MD5); its text is ready to show.
class ErroDaEntrega : public Erro {
public:
    using Erro::Erro;
};

// Marks an extraction as running for as long as it lives.
class Extraindo {
public:
    explicit Extraindo(std::atomic<bool>& f) : f_(f) { f_ = true; }
    ~Extraindo() { f_ = false; }
    Extraindo(const Extraindo&) = delete;
    Extraindo& operator=(const Extraindo&) = delete;

private:
    std::atomic<bool>& f_;
};

// Runs `f` and logs whatever it raises: the comfort steps of the failure paths.
template <typename F>
void sem_falhar(const char* o_que, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        log(std::string(o_que) + ": " + e.what());
    } catch (...) {
        log(o_que);
    }
}

}  // namespace

namespace detail {

std::function<void()>& antes_de_conferir_md5() {
    static std::function<void()> f;
    return f;
}

}  // namespace detail

// ---- rules of the TEMP folder ----

std::string nome_do_jogo(const std::string& storage_file, const fs::path& archive) {
    std::string nome = paths::radical(storage_file.empty() ? archive.filename().string() : storage_file);
    if (texto::termina_com_ascii(nome, ".7z")) nome = paths::radical(nome);
    return nome;
}

bool extracts(const std::string& sistema, const std::string& storage_file) {
    try {
        const auto mapa = db::get_setting("decompress");
        if (mapa.is_object()) {
            const auto it = mapa.find(sistema);
            if (it != mapa.end() && it->is_boolean()) return it->get<bool>();
        }
    } catch (const std::exception& e) {
        log(std::string("configuração decompress ilegível: ") + e.what());
    }
    const std::string ext = minusc(paths::sufixo(fakeroms::fake_rom_name(sistema, storage_file)));
    return ext != ".7z" && ext != ".rar" && ext != ".zip";
}

fs::path temp_item(const fs::path& lancavel, const fs::path& temp) {
    const fs::path rel = lancavel.lexically_normal().lexically_relative(temp.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return lancavel;
    return temp / *rel.begin();
}

std::int64_t dir_size(const fs::path& caminho) {
    if (!paths::e_pasta(caminho)) return static_cast<std::int64_t>(paths::tamanho(caminho));
    std::int64_t total = 0;
    for (const auto& p : paths::varrer(caminho, true)) total += static_cast<std::int64_t>(paths::tamanho(p));
    return total;
}

std::int64_t espaco_necessario(std::int64_t expected_bytes, bool extrai, std::int64_t extras,
                               std::int64_t ja_baixado) {
    const double fator =
        extrai ? 1.0 + extractor::expansion_factor(static_cast<std::uintmax_t>(std::max<std::int64_t>(expected_bytes, 0)))
               : 1.1;
    const auto base = static_cast<std::int64_t>(std::floor(static_cast<double>(expected_bytes) * fator));
    return std::max<std::int64_t>(base + extras - ja_baixado, 0);
}

std::string texto_de_progresso(std::int64_t done, std::int64_t total, double speed) {
    // The speed in MB, one decimal, whatever its size: a line that keeps its unit reads steadily.
    const std::string velocidade = i18n::decimal(std::max(speed, 0.0) / MIB, 1) + " MB";
    if (total <= 0)
        return i18n::t("download.progresso_sem_total",
                       {{"feito", fmt_size(done)}, {"velocidade", velocidade}});
    const double pct = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    std::int64_t eta = 0;
    if (speed > 0) eta = static_cast<std::int64_t>(static_cast<double>(std::max<std::int64_t>(total - done, 0)) / speed);
    return i18n::t("download.progresso",
                   {{"pct", i18n::decimal(pct, 1)}, {"velocidade", velocidade}, {"eta", duracao(eta)}});
}

// ---- the worker ----

struct DownloadWindow::Estado {
    PedidoDownload pedido;
    downloader::Evento cancel;
    downloader::Evento pause;
    entrega::Contexto ctx;
    // Runs `f` on the window's loop; until the window takes the worker (one started before
    // its window), the posts wait here, in order.
    void postar(std::function<void()> f) {
        std::lock_guard<std::mutex> l(m_postagens);
        if (destino) {
            destino(std::move(f));
        } else {
            pendentes.push_back(std::move(f));
        }
    }
    void ligar(std::function<void(std::function<void()>)> d) {
        std::lock_guard<std::mutex> l(m_postagens);
        for (auto& f : pendentes) d(std::move(f));
        pendentes.clear();
        destino = std::move(d);
    }
    std::mutex m_postagens;
    std::vector<std::function<void()>> pendentes;
    std::function<void(std::function<void()>)> destino;
    DownloadWindow* janela = nullptr;  // used only inside posted actions

    // Written by the worker before it posts the hand-over.
    std::optional<fs::path> resolvido;
    bool ja_guardado = false;

    std::atomic<bool> extraindo{false};
    evento::Evento terminou;

    // The latest progress report and whether a redraw of it is on its way (guarded by `m`).
    struct Progresso {
        std::int64_t done = 0;
        std::int64_t total = 0;
        double speed = 0;
        bool junto = false;
    };
    std::mutex m;
    Progresso ultimo_progresso;
    bool redesenho_pendente = false;
    bool houve_progresso = false;
    Relogio::time_point ultima_gravacao{};

    const std::string& sistema() const { return pedido.sistema; }
    const std::string& file() const { return pedido.storage_file; }

    // Runs `f` on the window's thread while the window is open.
    void na_janela(std::function<void(DownloadWindow&)> f) {
        postar([this, f = std::move(f)] {
            if (janela) f(*janela);
        });
    }
    void status(const std::string& texto) {
        na_janela([texto](DownloadWindow& w) { tk::comando({w.rotulo_status(), "configure", "-text", texto}); });
    }
    void linha_do_jogo(const std::string& texto, bool zerar_barra = false) {
        na_janela([texto, zerar_barra](DownloadWindow& w) {
            tk::comando({w.rotulo_jogo(), "configure", "-text", texto});
            if (zerar_barra) w.barra(0.0);
        });
    }

    // The window always ends up drawing the latest report: each one is kept, and one redraw
    // at a time is posted, which draws whatever is latest when it runs. None is ever dropped
    // for coming too soon after another, so a transfer that stalls shows what has arrived.
    downloader::ProgressCb progresso(bool gravar_no_job) {
        return [this, gravar_no_job](std::int64_t done, std::int64_t total, double speed) {
            const auto agora = Relogio::now();
            const bool junto = gravar_no_job && continua_ativa && continua_ativa->perto(done);
            bool postar_agora = false, gravar = false;
            {
                std::lock_guard<std::mutex> l(m);
                const bool fim = total > 0 && done >= total;
                ultimo_progresso = Progresso{done, total, speed, junto};
                if (done > 0) houve_progresso = true;
                if (!redesenho_pendente) {
                    redesenho_pendente = true;
                    postar_agora = true;
                }
                if (gravar_no_job && (fim || agora - ultima_gravacao >= std::chrono::seconds(1))) {
                    ultima_gravacao = agora;
                    gravar = true;
                }
            }
            if (postar_agora) {
                na_janela([this](DownloadWindow& w) {
                    Progresso p;
                    {
                        std::lock_guard<std::mutex> l(m);
                        p = ultimo_progresso;
                        redesenho_pendente = false;
                    }
                    w.update_progress(p.done, p.total, p.speed, p.junto);
                });
            }
            if (gravar) sem_falhar("progresso do job", [&] { jobs::progress(sistema(), file(), done, total); });
        };
    }
    // A status line of the delivery ("Connecting…" to another source): once bytes have been
    // drawn, the line keeps the progress instead, which stays true.
    void status_da_entrega(const std::string& texto) {
        {
            std::lock_guard<std::mutex> l(m);
            if (houve_progresso) return;
        }
        status(texto);
    }

    void executar();
    void passos();
    // The extraction of an archive whose MD5 is still being checked, on a thread of its
    // own, into the game's work folder in TEMP (a job discard deletes it too, so a kill
    // leaves nothing behind once the next run sweeps the dead job). Its progress stays off
    // the window until the check passes; nothing after the raw extraction (the package's
    // arrangement, the art, the shelf) runs before that. Unless `concluir` was reached, the
    // destructor stops the tool, waits for it and deletes what it wrote.
    class ExtracaoAntecipada {
    public:
        ExtracaoAntecipada(Estado& e, const fs::path& archive, const fs::path& pasta);
        ~ExtracaoAntecipada();
        ExtracaoAntecipada(const ExtracaoAntecipada&) = delete;
        ExtracaoAntecipada& operator=(const ExtracaoAntecipada&) = delete;
        // The MD5 matched: waits for the extraction (the user's cancel stops it) and raises
        // what it raised.
        void concluir(const downloader::Evento& cancel);

    private:
        fs::path pasta_;
        downloader::Evento parar_;
        evento::Evento acabou_;
        std::exception_ptr erro_;
        bool aceita_ = false;
        std::thread trabalho_;
    };

    // True when the archive goes through the plain extraction (not a PS3 disc image, and
    // extracted at all).
    bool extracao_comum(const fs::path& archive) const;
    extractor::OpcoesExtracao opcoes_de_extracao(const fs::path& archive);
    void progresso_da_extracao(double fracao);
    // From now on the extraction's progress reaches the window, starting with its latest.
    void mostrar_progresso_da_extracao();
    fs::path extract_and_resolve(const fs::path& archive, const fs::path& temp, const std::vector<fs::path>& partes,
                                 ExtracaoAntecipada* antecipada = nullptr,
                                 extracao_continua::Extracao* continua = nullptr);
    // The extraction that runs while the archive downloads, when this download can have
    // one (a single ".7z" or ".zip" of known size and MD5, to be extracted); none otherwise.
    std::optional<extracao_continua::Extracao> extracao_durante_o_download(downloader::Md5Continuo* md5,
                                                                            const fs::path& temp);
    void fetch_data_part();
    void fetch_extras();
    void extras_e_lancar();
    void entregar();
    void apagar_partes(const std::vector<fs::path>& partes, const fs::path& temp);

    bool na_checagem_de_espaco = false;
    // The download stopped for lack of room: its partial file, kept for a resume.
    std::optional<fs::path> parcial_sem_espaco;
    // The extraction running during the download, for the status line (worker thread only).
    const extracao_continua::Extracao* continua_ativa = nullptr;
    // Guarded by `m`: whether extraction progress is shown, and the latest fraction.
    bool mostrar_extracao = true;
    double ultima_fracao = 0.0;
    std::vector<fs::path> baixados;
};

void DownloadWindow::Estado::apagar_partes(const std::vector<fs::path>& partes, const fs::path& temp) {
    for (const auto& p : partes) {
        if (!paths::dentro_real(temp, p)) continue;
        std::error_code ec;
        fs::remove(p, ec);
    }
}

bool DownloadWindow::Estado::extracao_comum(const fs::path& archive) const {
    const bool iso_de_ps3 =
        minusc(sistema()) == "ps3" && minusc(paths::sufixo(archive.filename().string())) == ".iso";
    return !iso_de_ps3 && extractor::is_archive(archive) && extracts(sistema(), file());
}

extractor::OpcoesExtracao DownloadWindow::Estado::opcoes_de_extracao(const fs::path& archive) {
    extractor::OpcoesExtracao op;
    op.progress_cb = [this](double f, const std::string&) { progresso_da_extracao(f); };
    op.tolerate_symlink_errors = minusc(paths::sufixo(archive.filename().string())) == ".wsquashfs";
    op.um_fio_se_armazenado = true;
    // The game is the tree 7-Zip gives, whichever path extracted it.
    op.como_o_7zip = true;
    return op;
}

void DownloadWindow::Estado::progresso_da_extracao(double f) {
    {
        std::lock_guard<std::mutex> l(m);
        ultima_fracao = f;
        if (!mostrar_extracao) return;
    }
    na_janela([f](DownloadWindow& w) { w.extract_progress(f); });
}

void DownloadWindow::Estado::mostrar_progresso_da_extracao() {
    double f = 0.0;
    {
        std::lock_guard<std::mutex> l(m);
        mostrar_extracao = true;
        f = ultima_fracao;
    }
    na_janela([f](DownloadWindow& w) { w.extract_progress(f); });
}

// ---- the extraction that runs while the MD5 is checked ----

DownloadWindow::Estado::ExtracaoAntecipada::ExtracaoAntecipada(Estado& e, const fs::path& archive,
                                                              const fs::path& pasta)
    : pasta_(pasta) {
    extractor::OpcoesExtracao op = e.opcoes_de_extracao(archive);
    op.cancel = &parar_;
    {
        std::lock_guard<std::mutex> l(e.m);
        e.mostrar_extracao = false;
        e.ultima_fracao = 0.0;
    }
    // The thread that starts the tool lives until the tool ends: a tool started with
    // "die with the parent" goes with it.
    trabalho_ = std::thread([this, &e, archive, op] {
        try {
            Extraindo marca(e.extraindo);
            extractor::extract(archive, pasta_, op);
        } catch (...) {
            erro_ = std::current_exception();
        }
        acabou_.set();
    });
}

DownloadWindow::Estado::ExtracaoAntecipada::~ExtracaoAntecipada() {
    parar_.set();
    if (trabalho_.joinable()) trabalho_.join();
    // What was extracted from an archive that was not confirmed never stays behind.
    if (!aceita_) {
        std::error_code ec;
        fs::remove_all(pasta_, ec);
    }
}

void DownloadWindow::Estado::ExtracaoAntecipada::concluir(const downloader::Evento& cancel) {
    aceita_ = true;
    while (!acabou_.wait(std::chrono::milliseconds(50))) {
        if (cancel.is_set()) parar_.set();
    }
    trabalho_.join();
    if (erro_) std::rethrow_exception(erro_);
}

std::optional<extracao_continua::Extracao> DownloadWindow::Estado::extracao_durante_o_download(
    downloader::Md5Continuo* md5, const fs::path& temp) {
    const auto& urls = pedido.link.link.urls;
    if (!md5 || ctx.so_reserva || urls.size() != 1 || ctx.expected_bytes < extracao_continua::MINIMO)
        return std::nullopt;
    const fs::path destino = entrega::destino_do_arquivo(ctx, urls, temp);
    if (!extracao_comum(destino) || !extracao_continua::suportado(destino)) return std::nullopt;
    extracao_continua::Opcoes op;
    op.url = urls.front();
    op.total = ctx.expected_bytes;
    op.pasta = paths::juntar_seguro(temp, nome_do_jogo(file(), destino));
    op.progresso = [this](double f) { progresso_da_extracao(f); };
    {
        std::lock_guard<std::mutex> l(m);
        mostrar_extracao = false;
        ultima_fracao = 0.0;
    }
    try {
        return std::optional<extracao_continua::Extracao>(std::in_place, *md5, destino, op);
    } catch (const std::exception& e) {
        log(std::string("extração durante o download não começou: ") + e.what());
        return std::nullopt;
    }
}

fs::path DownloadWindow::Estado::extract_and_resolve(const fs::path& archive, const fs::path& temp,
                                                     const std::vector<fs::path>& partes,
                                                     ExtracaoAntecipada* antecipada,
                                                     extracao_continua::Extracao* continua) {
    const std::string& sis = sistema();
    const std::string nome = nome_do_jogo(file(), archive);
    auto progresso_extracao = [this](double f, const std::string&) {
        na_janela([f](DownloadWindow& w) { w.extract_progress(f); });
    };

    if (minusc(sis) == "ps3" && minusc(paths::sufixo(archive.filename().string())) == ".iso") {
        jobs::set_state(sis, file(), db::STATE_EXTRACTING);
        std::optional<fs::path> aberta;
        {
            Extraindo marca(extraindo);
            aberta = prateleira::extrair_iso_ps3(archive, paths::juntar_seguro(temp, nome), progresso_extracao,
                                                 &cancel);
        }
        if (aberta) {
            std::error_code ec;
            fs::remove(archive, ec);
            log("imagem de PS3 aberta: " + aberta->filename().string());
            return emulators::resolve_rom_path(sis, *aberta);
        }
        log("a imagem de PS3 não abriu; o .iso fica como veio: " + archive.string());
    }
    if (!extracao_comum(archive)) return emulators::resolve_rom_path(sis, archive);

    jobs::set_state(sis, file(), db::STATE_EXTRACTING);
    const fs::path pasta = paths::juntar_seguro(temp, nome);
    bool extraido = false;
    if (continua) {
        // What the download brought is extracted already, or nearly: its last entries.
        mostrar_progresso_da_extracao();
        try {
            Extraindo marca(extraindo);
            continua->concluir(archive, &cancel);
            extraido = true;
            log("extraído durante o download: " + archive.filename().string());
        } catch (const extracao_continua::NaoContinua& e) {
            log(std::string("extração durante o download desistiu: ") + e.what());
        }
    }
    if (extraido) {
    } else if (antecipada) {
        mostrar_progresso_da_extracao();
        antecipada->concluir(cancel);
    } else {
        extractor::OpcoesExtracao op = opcoes_de_extracao(archive);
        // The window's close stops the tool (see depois_de_fechar).
        op.cancel = &cancel;
        {
            std::lock_guard<std::mutex> l(m);
            mostrar_extracao = true;
        }
        Extraindo marca(extraindo);
        extractor::extract(archive, pasta, op);
    }
    // Every part of a multi-part archive goes, not only the first.
    apagar_partes(partes, temp);

    if (auto lancador = pacote_parceiro::normalizar(pasta)) {
        log("pacote do parceiro normalizado: " + lancador->filename().string());
        return *lancador;
    }
    if (int n = extractor::harvest_media(pasta, paths::system_dir(sis)); n > 0) {
        log("arte do pacote movida: " + std::to_string(n) + " arquivo(s)");
    }
    importar::achatar(pasta, 3);
    if (minusc(sis) == "ps3") {
        const auto imagem = prateleira::imagem_solta(pasta);
        if (imagem && minusc(paths::sufixo(imagem->filename().string())) == ".iso") {
            const fs::path destino = jobs::detail::ao_lado(paths::juntar_seguro(temp, pasta.filename().string()), " (disco)");
            std::optional<fs::path> aberta;
            {
                Extraindo marca(extraindo);
                aberta = prateleira::extrair_iso_ps3(*imagem, destino, progresso_extracao, &cancel);
            }
            if (aberta) {
                std::error_code ec;
                fs::remove_all(pasta, ec);
                log("imagem de PS3 do pacote aberta: " + aberta->filename().string());
                return emulators::resolve_rom_path(sis, *aberta);
            }
        }
    }
    return emulators::resolve_rom_path(sis, pasta);
}

void DownloadWindow::Estado::fetch_data_part() {
    std::optional<std::string> parte;
    sem_falhar("parte de dados", [&] { parte = gdrom::missing_data_part(sistema(), file()); });
    if (!parte) return;
    linha_do_jogo(i18n::t("download.data_part", {{"name", paths::radical(*parte)}}), true);
    bool ok = false;
    sem_falhar("parte de dados", [&] { ok = gdrom::fetch_data_part(sistema(), *parte, progresso(false), &cancel); });
    if (!ok) log("parte de dados não instalada: " + *parte);
}

void DownloadWindow::Estado::fetch_extras() {
    const std::string& sis = sistema();
    if (!extras::tem_extras(minusc(sis))) return;
    try {
        extras::talvez_atualizar_catalogo(sis);
        extras::OpcoesBaixar op;
        op.log = [](const std::string& s) { log(s); };
        if (extras::faltando(sis, file()).empty()) {
            extras::baixar(sis, file(), op);
            return;
        }
        op.aviso = [this](const std::string& texto) { linha_do_jogo(texto, true); };
        op.progresso = progresso(false);
        op.cancel = &cancel;
        op.pause = &pause;
        op.cdn = entrega::baixa_da_cdn;
        baixar_extras(sis, file(), op, "extras cancelados pelo usuário");
    } catch (const std::exception& e) {
        log(std::string("extras falharam: ") + e.what());
    }
}

void DownloadWindow::Estado::entregar() {
    na_janela([this](DownloadWindow& w) {
        if (!ganchos().lancar) {
            w.fechar();
            return;
        }
        Entrega e{pedido, w, resolvido, ctx.origem, ctx.expected_md5, ja_guardado,
                  [&w](const i18n::Frase& m) { w.error(m); }};
        ganchos().lancar(e);
    });
}

void DownloadWindow::Estado::extras_e_lancar() {
    fetch_extras();
    if (resolvido) {
        emufix::garantir_bios_do_jogo(sistema(), *resolvido, &cancel);
        emufix::garantir_disco_ao_lado(sistema(), *resolvido);
    }
    if (!cancel.is_set()) entregar();
}

void DownloadWindow::Estado::passos() {
    const std::string& sis = sistema();
    const fs::path temp = colocacao::criar_temp(sis);

    // 1. The job's claim, held until the game is shelved or discarded (or this runner ends):
    // from here no other runner fetches, finishes or discards this game, and nothing clears
    // its files from TEMP while it is played. Under it, the game is looked for again: a
    // complete copy an earlier run left in TEMP, or one another runner finished or shelved
    // since this one started, is opened instead of fetched again.
    jobs::reivindicar(sis, file());
    if (ganchos().copia_em_temp) {
        if (auto copia = ganchos().copia_em_temp(sis, file())) {
            resolvido = copia->caminho;
            ja_guardado = copia->ja_guardado;
            if (ja_guardado) jobs::largar(sis, file());
            log((ja_guardado ? "copia em TEMP guardada antes de lancar: " : "copia completa em TEMP: lanca de la: ") +
                copia->caminho.string());
            if (!ja_guardado) status(i18n::t("download.ready_local"));
            extras_e_lancar();
            return;
        }
    }

    // 2-4. Extras to come and the free space.
    std::int64_t extra = 0;
    try {
        extras::talvez_atualizar_catalogo(sis);
        extra = extras::tamanho_faltando(sis, file());
    } catch (...) {
        extra = 0;
    }
    if (ctx.expected_bytes == 0) log("tamanho desconhecido: não dá para testar o espaço antes do download");
    if (ctx.expected_bytes != 0 || extra != 0) {
        std::int64_t ja_baixado = 0;
        if (auto job = db::get_download(sis, file());
            job && job->state == db::STATE_SUSPENDED && job->temp_path && !job->temp_path->empty()) {
            ja_baixado = static_cast<std::int64_t>(paths::tamanho(downloader::caminho_parcial(fs::path(*job->temp_path))));
        }
        const auto need = espaco_necessario(ctx.expected_bytes, extracts(sis, file()), extra, ja_baixado);
        const auto livre = extractor::detail::free_bytes(temp);
        if (livre < static_cast<std::uintmax_t>(need)) {
            na_checagem_de_espaco = true;
            throw extractor::NotEnoughSpace(static_cast<std::uintmax_t>(need), livre);
        }
    }

    // 5. The job. A move of the games folder refuses to start while a download is alive,
    // and the runner's start found none running; one that began since then is seen here,
    // after the claim, so that of the two one always sees the other. The job is given back
    // as it was (a suspended one keeps its partial file) and nothing is fetched.
    const auto antes = db::get_download(sis, file());
    jobs::begin(sis, file(), 0, ctx.expected_md5);
    if (mudanca::em_andamento()) {
        if (antes && antes->state == db::STATE_SUSPENDED) {
            db::upsert_download(sis, file(), {{"bytes_done", antes->bytes_done}, {"bytes_total", antes->bytes_total}});
            jobs::suspend(sis, file());
        } else {
            jobs::cancel(sis, file());
        }
        throw mudanca::MudancaEmAndamento();
    }
    log("download iniciado: " + sis + "/" + file() + " (" + tamanho(ctx.expected_bytes).pt + ")");
    // Only a job its own owner suspended resumes its partial file; one a dead owner left (or
    // none at all) starts from byte 0, whatever partial file lies at the download's name.
    {
        std::optional<fs::path> retomavel;
        if (antes && antes->state == db::STATE_SUSPENDED && antes->temp_path && !antes->temp_path->empty())
            retomavel = fs::path(*antes->temp_path);
        entrega::descartar_parciais(ctx, pedido.link.link.urls, temp, retomavel);
    }

    // 6. Arcade dependencies.
    try {
        const auto faltam = emufix::missing_arcade_deps(sis, file());
        if (!faltam.empty()) {
            status(i18n::contagem("download.deps", static_cast<long long>(faltam.size()),
                                  {{"count", i18n::numero(static_cast<long long>(faltam.size()))}}));
            baixar_dependencias(sis, faltam, {}, &cancel);
        }
    } catch (const std::exception& e) {
        log(std::string("dependências não instaladas: ") + e.what());
    }

    // 7-8. The download.
    jobs::set_state(sis, file(), db::STATE_DOWNLOADING);
    telemetria::origem_atual(entrega::ORIGEM_CDN);
    // The archive's MD5 is computed while it arrives, so the check below only waits for
    // the last blocks instead of reading the whole file again.
    std::optional<downloader::Md5Continuo> md5_em_curso;
    if (ctx.expected_md5 && !ctx.expected_md5->empty()) {
        sem_falhar("md5 durante o download",
                   [&] { md5_em_curso.emplace(entrega::destino_do_arquivo(ctx, pedido.link.link.urls, temp)); });
    }
    // The entries are extracted into the game's work folder as the bytes land; nothing of it
    // counts until the whole file's MD5 matched. Made after the MD5 it follows, so it ends
    // first; its destructor stops it and deletes what it wrote.
    std::optional<extracao_continua::Extracao> continua =
        extracao_durante_o_download(md5_em_curso ? &*md5_em_curso : nullptr, temp);
    {
        std::optional<Extraindo> marca;
        if (continua) {
            marca.emplace(extraindo);
            continua_ativa = &*continua;
        }
        struct Limpa {
            const extracao_continua::Extracao*& p;
            ~Limpa() { p = nullptr; }
        } limpa{continua_ativa};
        try {
            baixados = entrega::download_urls(ctx, pedido.link.link.urls, temp, progresso(true));
        } catch (const downloader::DownloadParado& e) {
            // The extraction stopped the download: the rest of the archive has no room.
            const std::exception_ptr sem_espaco = continua ? continua->sem_espaco() : nullptr;
            if (!sem_espaco) throw;
            log(std::string("download parado pela extração: ") + tamanho(e.done).pt + " de " + tamanho(e.total).pt);
            parcial_sem_espaco = e.part;
            // The extraction's own figures are its budget (what it wrote against the room left
            // beside the rest of the archive): the player reads what the game needs and what the
            // disk has, once what the extraction wrote is gone.
            continua_ativa = nullptr;
            continua.reset();
            const auto ja_baixado = static_cast<std::int64_t>(paths::tamanho(e.part));
            const auto need = espaco_necessario(ctx.expected_bytes, extracts(sis, file()), extra, ja_baixado);
            throw extractor::NotEnoughSpace(static_cast<std::uintmax_t>(need), extractor::detail::free_bytes(temp));
        } catch (const downloader::DownloadSemEspaco& e) {
            // The disk filled under the download itself. What the extraction wrote goes
            // first, so the free space shown is what the player really has.
            log(std::string("download sem espaço: ") + e.what());
            parcial_sem_espaco = e.part;
            continua_ativa = nullptr;
            continua.reset();
            const auto ja_baixado = static_cast<std::int64_t>(paths::tamanho(e.part));
            const auto need = espaco_necessario(ctx.expected_bytes, extracts(sis, file()), extra, ja_baixado);
            throw extractor::NotEnoughSpace(static_cast<std::uintmax_t>(need), extractor::detail::free_bytes(temp));
        }
    }
    if (baixados.empty()) throw ErroDaEntrega(i18n::frase("entrega.sem_enderecos"));
    const fs::path archive = baixados.front();
    if (continua && (!ctx.expected_md5 || ctx.expected_md5->empty() ||
                     archive != entrega::destino_do_arquivo(ctx, pedido.link.link.urls, temp))) {
        // Another source (the backup copy) brought another file: nothing read so far counts.
        log("extração durante o download descartada: o arquivo veio de outra fonte");
        continua.reset();
    }

    // 9-10. Downloaded; its MD5. The extraction starts meanwhile (see ExtracaoAntecipada):
    // the check rarely keeps pace with a fast link, and what is left of it overlaps the
    // tool's work instead of coming before it.
    jobs::set_state(sis, file(), db::STATE_DOWNLOADED, {{"temp_path", archive.string()}});
    std::optional<ExtracaoAntecipada> antecipada;
    if (ctx.expected_md5 && !ctx.expected_md5->empty()) {
        status(i18n::t("download.verifying"));
        if (!continua && extracao_comum(archive))
            antecipada.emplace(*this, archive, paths::juntar_seguro(temp, nome_do_jogo(file(), archive)));
        if (detail::antes_de_conferir_md5()) detail::antes_de_conferir_md5()();
        const bool confere = md5_em_curso ? downloader::verify_md5(*md5_em_curso, archive, ctx.expected_md5, &cancel)
                                          : downloader::verify_md5(archive, ctx.expected_md5, &cancel);
        if (!confere) throw ErroDaEntrega(i18n::frase("download.corrupt"));
    }

    // 11-13. Extraction, the data part, ready.
    const fs::path lancavel = extract_and_resolve(archive, temp, baixados, antecipada ? &*antecipada : nullptr,
                                                  continua ? &*continua : nullptr);
    continua.reset();
    md5_em_curso.reset();
    // A playlist or disc index that leads out of the game's own folder fails the job here,
    // before anything is recorded, kept or deleted by its paths.
    colocacao::conferir_caminhos_do_jogo(sis, file(), archive, lancavel);
    fetch_data_part();
    const auto tamanho = dir_size(temp_item(lancavel, temp));
    jobs::finish_ready(sis, file(), lancavel, tamanho);
    log("download concluído: " + sis + "/" + file() + " -> " + lancavel.string());
    resolvido = lancavel;

    // 14.
    extras_e_lancar();
}

void DownloadWindow::Estado::executar() {
    const std::string& sis = sistema();
    auto mostrar_erro = [this](const i18n::Frase& m) {
        na_janela([m](DownloadWindow& w) { w.error(m); });
    };
    try {
        passos();
    } catch (const evento::Cancelamento&) {
        log("download cancelado: " + sis + "/" + file());
        sem_falhar("cancelamento do job", [&] { jobs::cancel(sis, file()); });
        sem_falhar("limpeza das partes", [&] { apagar_partes(baixados, paths::temp_dir(sis)); });
        na_janela([](DownloadWindow& w) { w.fechar(); });
    } catch (const downloader::DownloadInterrupted& e) {
        sem_falhar("suspensão do job", [&] { jobs::suspend(sis, file(), e.part); });
        log(std::string("download interrompido: ") + e.what());
        mostrar_erro(i18n::frase("download.interrupted",
                                 {{"done", tamanho(e.done)}, {"total", tamanho(e.total)}}));
    } catch (const extractor::NotEnoughSpace& e) {
        bool suspenso = false;
        if (parcial_sem_espaco) {
            // The download stopped when the disk filled: its `.part` stays, as a cut one's
            // does, and the next run resumes it once room is made.
            sem_falhar("suspensão do job", [&] { jobs::suspend(sis, file(), *parcial_sem_espaco); });
            suspenso = true;
        } else if (na_checagem_de_espaco) {
            sem_falhar("leitura do job", [&] {
                auto job = db::get_download(sis, file());
                suspenso = job && job->state == db::STATE_SUSPENDED;
            });
        }
        // A suspended job keeps its `.part`: hours of download are not thrown away because
        // the disk is full today.
        if (!suspenso) {
            sem_falhar("cancelamento do job", [&] { jobs::cancel(sis, file()); });
            sem_falhar("limpeza das partes", [&] { apagar_partes(baixados, paths::temp_dir(sis)); });
        }
        log("espaco insuficiente: precisa " + std::to_string(e.need) + " bytes, livres " + std::to_string(e.free));
        const auto faltam = e.need > e.free ? e.need - e.free : 0;
        // A free space that could not be read is no figure to show.
        if (e.free >= extractor::detail::LIVRE_DESCONHECIDO)
            mostrar_erro(i18n::frase("download.no_space_sem_livre", {{"need", tamanho(e.need)}}));
        else
            mostrar_erro(i18n::frase("download.no_space", {{"need", tamanho(e.need)},
                                                           {"free", tamanho(e.free)},
                                                           {"faltam", tamanho(faltam)}}));
    } catch (const mudanca::MudancaEmAndamento& e) {
        log("pasta dos jogos em mudança; o jogo não é baixado");
        mostrar_erro(frase_do_erro(e));
    } catch (const jobs::JobOcupado& e) {
        // Another runner is fetching this game: its job and files are left as they are.
        log("download em andamento pelo processo " + std::to_string(e.dono) + "; o jogo não é baixado de novo");
        std::optional<std::string> state;
        sem_falhar("leitura do job", [&] {
            if (const auto row = db::get_download(sis, file())) state = row->state;
        });
        const Ocupacao o = ocupacao_do_estado(state);
        na_janela([o](DownloadWindow& w) { w.ocupado(o); });
    } catch (const jobs::JobSemTrava& e) {
        // The job was not begun: a suspended one keeps its partial file for a later try.
        log(std::string("job não começado: ") + e.what());
        mostrar_erro(frase_do_erro(e));
    } catch (const std::exception& e) {
        sem_falhar("cancelamento do job", [&] { jobs::cancel(sis, file()); });
        sem_falhar("limpeza das partes", [&] { apagar_partes(baixados, paths::temp_dir(sis)); });
        log(std::string("worker erro: ") + e.what());
        mostrar_erro(frase_do_erro(e));
    } catch (...) {
        sem_falhar("cancelamento do job", [&] { jobs::cancel(sis, file()); });
        sem_falhar("limpeza das partes", [&] { apagar_partes(baixados, paths::temp_dir(sis)); });
        log("worker erro: desconhecido");
        mostrar_erro(i18n::frase("common.error"));
    }
}

// ---- the window ----

std::shared_ptr<DownloadWindow::Estado> DownloadWindow::novo_estado(const PedidoDownload& pedido) {
    auto estado = std::make_shared<Estado>();
    auto& e = *estado;
    e.pedido = pedido;
    const auto& link = pedido.link.link;
    e.ctx.sistema = pedido.sistema;
    e.ctx.storage_file = pedido.storage_file;
    e.ctx.cancel = &e.cancel;
    e.ctx.pause = &e.pause;
    e.ctx.expected_bytes = link.bytes.value_or(0);
    e.ctx.expected_md5 = link.md5;
    e.ctx.so_reserva = pedido.link.reserva;
    Estado* bruto = &e;
    e.ctx.status = [bruto](const std::string& texto) { bruto->status_da_entrega(texto); };
    return estado;
}

void DownloadWindow::comecar_trabalho(const std::shared_ptr<Estado>& estado) {
    std::thread([estado] {
        estado->executar();
        estado->terminou.set();
    }).detach();
}

DownloadWindow::DownloadWindow(const PedidoDownload& pedido)
    : tk::Janela(LARGURA, ALTURA), estado_(novo_estado(pedido)) {
    estado_->janela = this;
    estado_->ligar(postador());
    construir();

    // The worker starts on the loop's first turn: the timer fires before the idle handlers
    // that map the window, so the download's first steps run while the window comes up. A
    // window closed before that turn never starts it (nao_comecar).
    inicio_ = tk::comando({"after", "0", callback([this] {
                               inicio_.clear();
                               if (fechada()) {
                                   estado_->terminou.set();
                                   return;
                               }
                               comecar_trabalho(estado_);
                           })});
}

DownloadWindow::DownloadWindow(std::shared_ptr<Estado> iniciado)
    : tk::Janela(LARGURA, ALTURA), estado_(std::move(iniciado)) {
    estado_->janela = this;
    construir();
    // What the worker posted while the window was being made comes first.
    estado_->ligar(postador());
}

void DownloadWindow::nao_comecar() {
    if (inicio_.empty()) return;
    try {
        tk::comando({"after", "cancel", inicio_});
    } catch (...) {
    }
    inicio_.clear();
    estado_->terminou.set();
}

DownloadWindow::~DownloadWindow() {
    nao_comecar();
    // Posts still queued find the token dead; the worker keeps its own state alive.
    estado_->janela = nullptr;
    parar_controle_->set();
}

void DownloadWindow::construir() {
    const auto& p = estado_->pedido;
    const std::string cab = filho("cabecalho");
    tk::comando({"frame", cab, "-background", tk::CARD, "-height", "40", "-width", std::to_string(LARGURA)});
    tk::comando({"pack", "propagate", cab, "0"});
    tk::comando({"label", cab + ".marca", "-text", "TAVIX", "-font", "Roboto 13 bold", "-foreground", tk::ACCENT,
                 "-background", tk::CARD});
    tk::comando({"pack", cab + ".marca", "-side", "left", "-padx", "12"});
    tk::comando({"label", cab + ".sistema", "-text", texto::maiusculas_ascii(p.sistema), "-font", "Roboto 10",
                 "-foreground", tk::GRAY, "-background", tk::CARD});
    tk::comando({"pack", cab + ".sistema", "-side", "left"});
    tk::comando({"pack", cab, "-fill", "x"});

    const std::string nome = cortar(paths::radical(p.rom.filename().string()), 50);
    rotulo("jogo", i18n::t("download.game", {{"name", nome}}), 12, true, tk::WHITE, 420);
    rotulo("tamanho", i18n::t("download.size", {{"size", p.link.link.size.empty() ? "?" : p.link.link.size}}), 10,
           false, tk::GRAY);

    const std::string barra_w = filho("barra");
    tk::comando({"canvas", barra_w, "-width", std::to_string(LARGURA_BARRA), "-height", std::to_string(ALTURA_BARRA),
                 "-background", tk::CARD2, "-highlightthickness", "0", "-borderwidth", "0"});
    tk::comando({barra_w, "create", "rectangle", "0", "0", "0", std::to_string(ALTURA_BARRA), "-fill", tk::ACCENT,
                 "-width", "0", "-tags", "preenchimento"});
    tk::comando({"pack", barra_w, "-padx", "20", "-pady", "4"});

    rotulo("status", i18n::t("download.connecting"), 10, false, tk::GRAY);

    const std::string botoes = filho("botoes");
    tk::comando({"frame", botoes, "-background", tk::BG});
    struct Botao {
        const char* nome;
        std::string texto;
        const char* cor;
        const char* hover;
        std::function<void()> acao;
    };
    const Botao lista[] = {
        {"pausa", i18n::t("download.pause"), tk::ORANGE, HOVER_PAUSA, [this] { toggle_pause(); }},
        {"cancelar", i18n::t("download.cancel"), tk::ACCENT, HOVER_CANCELAR, [this] { on_cancel(); }},
    };
    for (const auto& b : lista) {
        const std::string caixa = botoes + "." + b.nome;
        tk::comando({"frame", caixa, "-width", "150", "-height", "38", "-background", tk::BG});
        tk::comando({"pack", "propagate", caixa, "0"});
        tk::comando({"button", caixa + ".b", "-text", b.texto, "-font", "Roboto 12 bold", "-foreground", tk::WHITE,
                     "-background", b.cor, "-activebackground", b.hover, "-activeforeground", tk::WHITE, "-relief",
                     "flat", "-borderwidth", "0", "-highlightthickness", "0", "-cursor", "hand2", "-command",
                     callback(b.acao)});
        tk::comando({"pack", caixa + ".b", "-fill", "both", "-expand", "1"});
        tk::comando({"pack", caixa, "-side", "left", "-padx", "8"});
    }
    tk::comando({"pack", botoes, "-pady", "6"});
}

void DownloadWindow::barra(double fracao) {
    fracao_ = std::clamp(fracao, 0.0, 1.0);
    if (fechada() || erro_mostrado_) return;
    const int largura = static_cast<int>(fracao_ * LARGURA_BARRA);
    tk::comando({filho("barra"), "coords", "preenchimento", "0", "0", std::to_string(largura),
                 std::to_string(ALTURA_BARRA)});
}

void DownloadWindow::toggle_pause() {
    if (fechada() || erro_mostrado_) return;
    auto& e = *estado_;
    if (e.pause.is_set()) {
        e.pause.clear();
        tk::comando({botao_pausa(), "configure", "-text", i18n::t("download.pause"), "-background", tk::ORANGE,
                     "-activebackground", HOVER_PAUSA});
    } else {
        e.pause.set();
        tk::comando({botao_pausa(), "configure", "-text", i18n::t("download.resume"), "-background", tk::GREEN,
                     "-activebackground", HOVER_RETOMAR});
    }
}

void DownloadWindow::on_cancel() {
    log("janela de download fechada pelo usuário: " + estado_->sistema() + "/" + estado_->file());
    extraindo_ao_fechar_ = estado_->extraindo.load();
    cancelada_ = true;
    estado_->cancel.set();
    nao_comecar();
    fechar();
}

void DownloadWindow::update_progress(std::int64_t done, std::int64_t total, double speed, bool extraindo_junto) {
    if (fechada() || erro_mostrado_) return;
    if (total > 0) barra(static_cast<double>(done) / static_cast<double>(total));
    std::string texto = texto_de_progresso(done, total, speed);
    if (extraindo_junto) texto += "   " + i18n::t("download.extracting_along");
    tk::comando({rotulo_status(), "configure", "-text", texto});
}

void DownloadWindow::extract_progress(double fracao) {
    if (fechada() || erro_mostrado_) return;
    const int pct = static_cast<int>(std::clamp(fracao, 0.0, 1.0) * 100.0);
    const std::string texto = i18n::t("download.extracting", {{"pct", pct}});
    tk::comando({rotulo_jogo(), "configure", "-text", texto});
    tk::comando({rotulo_status(), "configure", "-text", texto});
    barra(fracao);
}

void DownloadWindow::error(const i18n::Frase& frase) {
    log("erro ao usuário: " + frase.pt);
    const std::string& mensagem = frase.na_lingua;
    if (fechada() || erro_mostrado_) return;
    try {
        erro_mostrado_ = true;
        mostrar();
        limpar();
        redimensionar(LARGURA, ALTURA_ERRO);
        rotulo("erro_titulo", i18n::t("common.error"), 16, true, tk::ACCENT);
        rotulo("erro_texto", cortar(mensagem, 300), 12, false, tk::WHITE, 400);
        botao("ok", i18n::t("common.ok"), 160, 44, tk::ACCENT, HOVER_CANCELAR, 13, true, [this] { fechar(); });
        rotulo("erro_dica", i18n::t("common.gamepad_ok"), 10, false, tk::GRAY);
        focar(filho("ok_caixa.ok"));
        start_gamepad(*this, [this] { fechar(); }, [this] { fechar(); }, parar_controle_);
    } catch (const std::exception& e) {
        log(std::string("tela de erro não montou: ") + e.what());
        fechar();
    }
}

void DownloadWindow::ocupado(Ocupacao o) {
    if (fechada() || erro_mostrado_) return;
    try {
        erro_mostrado_ = true;
        montar_ocupado(*this, o);
        start_gamepad(*this, [this] { fechar(); }, [this] { fechar(); }, parar_controle_);
    } catch (const std::exception& e) {
        log(std::string("aviso de jogo em outra janela não montou: ") + e.what());
        fechar();
    }
}

void DownloadWindow::depois_de_fechar(std::chrono::milliseconds limite) {
    const bool extraindo = extraindo_ao_fechar_ || estado_->extraindo.load();
    if (!cancelada_ && !extraindo) return;
    if (extraindo) log("extração em andamento: cancelando antes de sair");
    estado_->cancel.set();
    // After a cancel the worker discards the job and its files (the partial file, the game's
    // folder, the lockfile, the row): the run ends after that, not before.
    if (!estado_->terminou.wait(limite) && cancelada_)
        log("o cancelamento não terminou a tempo; a próxima varredura limpa o job");
}

bool DownloadWindow::esperar_trabalho(std::chrono::milliseconds limite) const {
    return estado_->terminou.wait(limite);
}

void abrir_janela_download(const PedidoDownload& pedido) {
    if (tk::interpretador_existe()) {
        DownloadWindow janela(pedido);
        janela.rodar();
        janela.depois_de_fechar();
        return;
    }
    // The run's first window: making the toolkit (libraries, the X connection, its scripts,
    // the fonts) is most of the runner's start, and the delivery does not need it. The
    // worker starts first; its posts wait for the window, which takes them in order.
    auto estado = DownloadWindow::novo_estado(pedido);
    DownloadWindow::comecar_trabalho(estado);
    std::unique_ptr<DownloadWindow> janela;
    try {
        janela.reset(new DownloadWindow(estado));
    } catch (...) {
        // No window to follow it: the delivery is cancelled (job and files gone) before the
        // run ends.
        log("janela de download não abriu: cancelando o download de " + pedido.sistema + "/" +
            pedido.storage_file);
        estado->cancel.set();
        estado->terminou.wait(std::chrono::seconds(60));
        throw;
    }
    janela->rodar();
    janela->depois_de_fechar();
}

}  // namespace tavix::runner
