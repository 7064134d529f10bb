// Install of a members' game: resolve, size, download with resume, import, gamelist entry,
// cover and provisional registry record (see instalar_membros.hpp).
#include <cxxabi.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "tavix_core/i18n.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/download_paralelo.hpp"
#include "tavix_core/downloader.hpp"
#include "tavix_core/emulators.hpp"
#include "tavix_core/gamelist.hpp"
#include "tavix_core/importar.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/tamanho_zip.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::instalar_membros {

namespace fs = std::filesystem;

namespace {

inline constexpr int MAX_CHAMADAS = 3;

// A download may grow past the size announced for it (the file server's length, else the
// catalogue's label, which is rounded) by this factor and this many bytes, no more.
inline constexpr double FOLGA_DO_ANUNCIADO = 1.10;
inline constexpr std::int64_t FOLGA_FIXA = std::int64_t{64} << 20;
// A download whose server gives no length stops before the free space of its disk falls
// under a twentieth of the disk's size, or under this on a disk larger than 10 GiB.
inline constexpr std::int64_t RESERVA_MAXIMA = std::int64_t{512} << 20;
inline constexpr std::chrono::milliseconds PASSO_DA_VIGIA{100};

// Games being installed by this process (other processes are kept out by the work folder's
// owner file).
std::mutex trava_em_instalacao;
std::set<std::string> em_instalacao;

struct Disco {
    std::int64_t livre = -1;
    std::int64_t total = 0;
};
Disco disco_de(const fs::path& p) {
    struct statvfs v {};
    if (::statvfs(p.c_str(), &v) != 0) return {};
    return {static_cast<std::int64_t>(v.f_bavail) * static_cast<std::int64_t>(v.f_frsize),
            static_cast<std::int64_t>(v.f_blocks) * static_cast<std::int64_t>(v.f_frsize)};
}

std::int64_t tamanho_no_disco(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Why the watch of a download stopped it.
enum class Excesso { nenhum, passou_do_anunciado, encheria_o_disco };

// Watches a download on a thread of its own: it raises `parar` when the player cancels, when
// the download grows past `teto` bytes (when > 0), or, `com_reserva`, when the free space of
// its disk falls under the reserve. Stopped and joined by its destructor.
class Vigia {
public:
    Vigia(const fs::path& parcial, std::int64_t teto, bool com_reserva, const evento::Evento* cancel,
          const std::atomic<std::int64_t>& feito)
        : parcial_(parcial), teto_(teto), com_reserva_(com_reserva), cancel_(cancel), feito_(feito) {
        if (com_reserva_) {
            const Disco d = disco_de(parcial_.parent_path());
            reserva_ = std::min(RESERVA_MAXIMA, d.total / 20);
        }
        linha_ = std::thread([this] { vigiar(); });
    }
    ~Vigia() {
        fim_ = true;
        acordar_.set();
        if (linha_.joinable()) linha_.join();
    }
    Vigia(const Vigia&) = delete;
    Vigia& operator=(const Vigia&) = delete;

    const evento::Evento* parar() const { return &parar_; }
    Excesso excesso() const { return excesso_.load(); }

private:
    void vigiar() {
        try {
            while (!fim_) {
                if (cancel_ && cancel_->is_set()) {
                    parar_.set();
                } else if (const std::int64_t n = std::max(feito_.load(), tamanho_no_disco(parcial_));
                           teto_ > 0 && n > teto_) {
                    excesso_ = Excesso::passou_do_anunciado;
                    parar_.set();
                } else if (com_reserva_) {
                    const Disco d = disco_de(parcial_.parent_path());
                    if (d.livre >= 0 && d.livre < reserva_) {
                        excesso_ = Excesso::encheria_o_disco;
                        parar_.set();
                    }
                }
                acordar_.wait(PASSO_DA_VIGIA);
            }
        } catch (...) {
        }
    }

    fs::path parcial_;
    std::int64_t teto_;
    bool com_reserva_;
    std::int64_t reserva_ = 0;
    const evento::Evento* cancel_;
    const std::atomic<std::int64_t>& feito_;
    evento::Evento parar_;
    evento::Evento acordar_;
    std::atomic<bool> fim_{false};
    std::atomic<Excesso> excesso_{Excesso::nenhum};
    std::thread linha_;
};

void apagar(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// On Windows the antivirus module decides whether it removed what was being written; this
// build has no such module, so the caller raises its own failure.
void talvez_antivirus(const std::exception&, const std::vector<fs::path>&) {}

bool e_png(const std::string& b) { return b.size() >= 4 && b.compare(0, 4, "\x89PNG") == 0; }

// Adds an entry with the game's name (and its cover, when given) to the system gamelist.
void entrada_no_gamelist(const fs::path& system_dir, const fs::path& caminho, const std::string& nome,
                         const std::optional<std::string>& capa) {
    std::error_code ec;
    const fs::path rel = fs::relative(caminho, system_dir, ec);
    if (ec || rel.empty() || *rel.begin() == "..") return;
    const std::string texto_caminho = "./" + rel.generic_string();
    const fs::path arquivo = gamelist::caminho(system_dir);
    auto lista = paths::existe(arquivo) ? gamelist::ler(arquivo) : gamelist::nova();
    if (!lista.ok()) return;
    auto raiz = lista.raiz();
    pugi::xml_node game;
    for (auto g : raiz.children(gamelist::ENTRADA)) {
        if (gamelist::aparar(gamelist::texto_do_filho(g, "path")) == texto_caminho) {
            game = g;
            break;
        }
    }
    if (game && !gamelist::aparar(gamelist::texto_do_filho(game, "image")).empty()) return;
    if (!game) {
        game = raiz.append_child(gamelist::ENTRADA);
        game.append_child("path").text().set(texto_caminho.c_str());
        game.append_child("name").text().set(nome.c_str());
    } else if (!capa) {
        return;
    }
    if (capa) {
        const std::string imagem = nome_de_arquivo(nome) + "-image" + (e_png(*capa) ? ".png" : ".jpg");
        try {
            const fs::path destino = system_dir / "images" / imagem;
            fs::create_directories(destino.parent_path());
            gamelist::substituir(destino, *capa);
            auto no = game.child("image") ? game.child("image") : game.append_child("image");
            no.text().set(("./images/" + imagem).c_str());
        } catch (...) {
        }
    }
    gamelist::reindentar(raiz);
    gamelist::gravar(arquivo, raiz, gamelist::Escritor::reapontar);
}

bool registrado_na_loja(const std::string& system, const fs::path& alvo) {
    try {
        for (const auto& j : db::games_for_system(system)) {
            if (j.installed && j.real_path && *j.real_path == alvo.string()) return true;
        }
    } catch (...) {
    }
    return false;
}

std::string nome_do_tipo(const std::exception& e) {
    const char* bruto = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> nome(abi::__cxa_demangle(bruto, nullptr, nullptr, &status), std::free);
    std::string r = status == 0 && nome ? nome.get() : bruto;
    const auto p = r.rfind("::");
    return p == std::string::npos ? r : r.substr(p + 2);
}

// The network location of an address, lower-cased, without any user information.
std::string local_de_rede(const std::string& url) {
    const auto p = url.find("://");
    if (p == std::string::npos) return "";
    std::string autoridade = url.substr(p + 3, url.find_first_of("/?#", p + 3) - (p + 3));
    const auto arroba = autoridade.rfind('@');
    if (arroba != std::string::npos) autoridade = autoridade.substr(arroba + 1);
    return texto::minusculas(autoridade);
}

}  // namespace

namespace detail {

fs::path pasta_de_trabalho(const std::string& system, const std::string& jogo_id) {
    return paths::temp_dir(system) / ("_membros-" + nome_de_arquivo(jogo_id));
}

std::string texto_do_download(std::int64_t feito, std::int64_t total, double velocidade, bool pausado) {
    const i18n::Valores valores{{"feito", i18n::tamanho(static_cast<double>(feito))},
                                {"total", i18n::tamanho(static_cast<double>(total))}};
    if (pausado) return i18n::t(total > 0 ? "membros.pausado_baixando_de" : "membros.pausado_baixando", valores);
    std::string t = i18n::t(total > 0 ? "membros.baixando_de" : "membros.baixando", valores);
    if (velocidade > 0) t += "  \u2022  " + i18n::tamanho(velocidade) + "/s";
    return t;
}

// The sizes in each form as that language writes them; the disk's name as it is.
i18n::Frase frase_de_espaco(const Estimativa& e) {
    const auto valores = [&](const auto& tamanho) {
        return i18n::Valores{{"disco", e.disco},
                             {"precisa", tamanho(static_cast<double>(e.necessario))},
                             {"livre", tamanho(static_cast<double>(e.livre))},
                             {"falta", tamanho(static_cast<double>(e.falta()))}};
    };
    return i18n::frase(e.disco.empty() ? "membros.sem_espaco" : "membros.sem_espaco_no_disco",
                       valores([](double n) { return tamanho_legivel(n); }),
                       valores([](double n) { return i18n::tamanho(n); }));
}

std::string mensagem_de_espaco(const Estimativa& e) { return frase_de_espaco(e).pt; }

}  // namespace detail

fs::path instalar(const JogoMembro& jogo, const std::optional<Link>& link, const Progress& progress_dado,
                  const evento::Evento* cancel, const evento::Evento* pause) {
    mudanca::exigir_parado();
    const Progress progress = progress_dado ? progress_dado : [](const std::string&, double) {};
    const auto cancelado = [&] { return cancel && cancel->is_set(); };

    const auto sistema = sistema_do_jogo(jogo);
    if (!sistema) {
        throw ErroInstalacao(i18n::frase("membros.sem_console", {{"categoria", jogo.categoria.value_or("")}}));
    }
    const std::string system = *sistema;
    const fs::path system_dir = paths::system_dir(system);
    try {
        fs::create_directories(system_dir);
    } catch (const std::exception& e) {
        throw ErroInstalacao(i18n::frase("membros.sem_pasta_do_console", {{"erro", i18n::Frase{e.what(), para_o_jogador(e)}}}));
    }
    if (ja_no_disco(jogo)) throw ErroInstalacao(i18n::frase("membros.ja_instalado"));
    const std::vector<Link> candidatos = link ? std::vector<Link>{*link} : links_baixaveis(jogo);
    if (candidatos.empty()) {
        throw ErroInstalacao(i18n::frase("membros.so_pagina"));
    }
    const Link escolhido = candidatos.front();

    progress(i18n::t("membros.preparando"), 0);
    const std::string endereco = resolver(escolhido.url);
    const std::int64_t tamanho = detail::tamanho_remoto(endereco);
    std::string ext = detail::extensao(endereco);
    std::optional<std::int64_t> extraido;
    if (tamanho > 0 && ext == ".zip") {
        if (auto t = tamanho_zip::tamanho_descompactado(endereco, tamanho)) extraido = static_cast<std::int64_t>(*t);
    }
    if (const auto e = estimar(jogo, tamanho, escolhido, extraido); e && !e->cabe()) {
        throw ErroInstalacao(detail::frase_de_espaco(*e));
    }
    std::string nome = nome_do_romset(system, endereco).value_or(nome_de_arquivo(jogo.nome));

    const fs::path trabalho = detail::pasta_de_trabalho(system, jogo.id);
    // An extension that would reach into another folder once decoded is no extension.
    if (ext.find_first_of("/\\") != std::string::npos) ext.clear();
    fs::path baixado;
    try {
        fs::create_directories(trabalho);
        baixado = paths::juntar_seguro(trabalho, nome + (ext.empty() ? ".bin" : ext));
    } catch (const std::exception& e) {
        throw ErroInstalacao(i18n::frase("membros.download_falhou", {{"erro", i18n::Frase{e.what(), para_o_jogador(e)}}}));
    }
    // One install of a game at a time: a second one (in this process, or in another one that
    // owns the work folder) is refused in words before it touches the folder.
    {
        std::lock_guard trancado(trava_em_instalacao);
        if (!em_instalacao.insert(jogo.id).second) throw ErroInstalacao(i18n::frase("membros.em_instalacao"));
    }
    struct Liberar {
        const std::string& id;
        ~Liberar() {
            std::lock_guard trancado(trava_em_instalacao);
            em_instalacao.erase(id);
        }
    } liberar{jogo.id};
    try {
        jobs::marcar_dono(trabalho);
    } catch (const fs::filesystem_error& e) {
        if (e.code() == std::errc::device_or_resource_busy) {
            paths::log("CATALOGO", jogo.id + ": já está sendo instalado por outro processo");
            throw ErroInstalacao(i18n::frase("membros.em_instalacao"));
        }
        paths::log("CATALOGO", trabalho.string() + ": dono não marcado: " + e.what());
    } catch (const std::exception& e) {
        paths::log("CATALOGO", trabalho.string() + ": dono não marcado: " + e.what());
    }

    // The PC-like consoles' packages (the partner's) hold programs.
    const auto conteudo = emulators::WIN_LIKE.count(system) ? downloader::Conteudo::Programa
                                                             : downloader::Conteudo::Dados;
    // A download that never ends (no length, or more than announced) is stopped at its
    // announced size with a margin, or before it fills the disk, and deleted.
    const std::int64_t anunciado = tamanho > 0 ? tamanho : bytes_do_rotulo(jogo.tamanho);
    const std::int64_t teto =
        anunciado > 0 ? static_cast<std::int64_t>(static_cast<double>(anunciado) * FOLGA_DO_ANUNCIADO) + FOLGA_FIXA : 0;
    std::atomic<std::int64_t> recebido{0};
    std::optional<Vigia> vigia;
    vigia.emplace(downloader::caminho_parcial(baixado), teto, tamanho <= 0, cancel, recebido);
    const auto excedeu = [&]() -> std::optional<i18n::Frase> {
        switch (vigia->excesso()) {
            case Excesso::nenhum:
                return std::nullopt;
            case Excesso::passou_do_anunciado:
                paths::log("CATALOGO", jogo.id + ": o servidor mandou mais do que anunciou (" +
                                           std::to_string(anunciado) + " bytes); download interrompido e apagado");
                return i18n::frase("membros.passou_do_anunciado",
                                   i18n::Valores{{"tamanho", tamanho_legivel(static_cast<double>(anunciado))}},
                                   i18n::Valores{{"tamanho", i18n::tamanho(static_cast<double>(anunciado))}});
            case Excesso::encheria_o_disco:
                paths::log("CATALOGO", jogo.id + ": download sem tamanho encheria o disco; interrompido e apagado");
                return i18n::frase("membros.sem_fim_no_disco");
        }
        return std::nullopt;
    };
    const auto adaptador = [&](std::int64_t feito, std::int64_t total, double velocidade) {
        recebido = feito;
        const std::int64_t t = total > 0 ? total : tamanho;
        double fracao = t > 0 ? static_cast<double>(feito) / static_cast<double>(t) : 0.0;
        fracao = std::min(fracao, 1.0);
        progress(detail::texto_do_download(feito, t, velocidade, pause && pause->is_set()), 0.02 + 0.6 * fracao);
    };
    try {
        for (int chamada = 1;; ++chamada) {
            try {
                download_paralelo::download(endereco, baixado, vigia->parar(), pause, adaptador,
                                            download_paralelo::CONEXOES, conteudo);
                break;
            } catch (const downloader::DownloadInterrupted&) {
                if (chamada >= MAX_CHAMADAS || cancelado() || vigia->excesso() != Excesso::nenhum) throw;
                progress(i18n::t("membros.retomando"), 0.02);
            }
        }
    } catch (const downloader::DownloadCancelled&) {
        apagar(trabalho);
        if (auto motivo = excedeu()) throw ErroInstalacao(*motivo);
        throw InstalacaoCancelada();
    } catch (const std::exception& e) {
        // A broken transfer (DownloadError, which includes DownloadInterrupted) or a
        // file-system failure; anything else is not a download failure.
        if (!dynamic_cast<const downloader::DownloadError*>(&e) && !dynamic_cast<const fs::filesystem_error*>(&e)) {
            throw;
        }
        if (auto motivo = excedeu()) {
            apagar(trabalho);
            throw ErroInstalacao(*motivo);
        }
        // A download whose server gave no length that filled the disk before the watch saw
        // it: its partial file could only grow again, so it goes.
        if (tamanho <= 0 && dynamic_cast<const downloader::DownloadSemEspaco*>(&e)) {
            apagar(trabalho);
            paths::log("CATALOGO", jogo.id + ": download sem tamanho encheu o disco; apagado");
            throw ErroInstalacao(i18n::frase("membros.sem_fim_no_disco"));
        }
        if (cancelado()) {
            apagar(trabalho);
            throw InstalacaoCancelada();
        }
        talvez_antivirus(e, {downloader::caminho_parcial(baixado), baixado});
        throw ErroInstalacao(i18n::frase("membros.download_falhou", {{"erro", i18n::Frase{e.what(), para_o_jogador(e)}}}));
    }
    vigia.reset();

    if (const auto certo = romset_corrigido(baixado)) {
        const fs::path novo = baixado.parent_path() / (*certo + paths::sufixo(baixado.filename().string()));
        std::error_code ec;
        fs::rename(baixado, novo, ec);
        if (!ec) {
            baixado = novo;
            nome = *certo;
        }
    }
    const std::optional<std::string> capa = jogo.capa ? catalogo_membros::capa(jogo.capa) : std::nullopt;

    // The provisional record is written just before the game lands in the console folder, so
    // a process killed right after the move leaves a game the registry knows (kept or
    // discarded like any other). Any failure after that takes the record back out.
    struct RegistroProvisorio {
        std::string id;
        std::optional<fs::path> caminho;
        bool concluido = false;
        ~RegistroProvisorio() {
            if (!caminho || concluido) return;
            try {
                atualizar_registro([&](Registro& reg) {
                    const auto it = reg.find(id);
                    if (it == reg.end() || !it->is_object()) return false;
                    const auto p = it->find("path");
                    if (p == it->end() || !p->is_string() || p->get<std::string>() != caminho->string()) return false;
                    reg.erase(id);
                    return true;
                });
            } catch (const std::exception& e) {
                paths::log("CATALOGO", id + ": registro provisório não desfeito: " + e.what());
            } catch (...) {
                paths::log("CATALOGO", id + ": registro provisório não desfeito");
            }
        }
    } provisorio_gravado{jogo.id, std::nullopt, false};
    const auto gravar_provisorio = [&](const fs::path& caminho) {
        atualizar_registro([&](Registro& reg) {
            Registro rec = Registro::object();
            rec["system"] = system;
            rec["path"] = caminho.string();
            rec["name"] = jogo.nome;
            rec["category"] = jogo.categoria ? Registro(*jogo.categoria) : Registro(nullptr);
            rec["capa_url"] = jogo.capa ? Registro(*jogo.capa) : Registro(nullptr);
            rec["provisorio"] = true;
            reg[jogo.id] = std::move(rec);
            return true;
        });
    };

    fs::path alvo;
    try {
        importar::OpcoesImportar op;
        op.antes_de_colocar = [&](const fs::path& destino) {
            gravar_provisorio(destino);
            provisorio_gravado.caminho = destino;
        };
        op.progress = [&](const std::string& mensagem, double f) { progress(mensagem, 0.62 + 0.36 * f); };
        op.cancel = cancel;
        op.senha = escolhido.senha;
        op.nome = nome;
        op.mover = true;
        alvo = importar::importar(system, baixado, op);
    } catch (const extractor::ExtractionCancelled&) {
        apagar(trabalho);
        throw InstalacaoCancelada();
    } catch (const importar::JaExiste&) {
        apagar(trabalho);
        throw ErroInstalacao(i18n::frase("membros.nome_existe"));
    } catch (const extractor::NotEnoughSpace& e) {
        // An archive that fills the disk as it extracts (7-Zip's, whose content is not
        // measured before the download) reads as the room checked before the download.
        apagar(trabalho);
        Estimativa falta;
        falta.necessario = static_cast<std::int64_t>(std::min<std::uintmax_t>(e.need, INT64_MAX));
        falta.livre = static_cast<std::int64_t>(std::min<std::uintmax_t>(e.free, INT64_MAX));
        falta.disco = rotulo_do_disco(paths::roms_dir());
        throw ErroInstalacao(detail::frase_de_espaco(falta));
    } catch (const std::exception& e) {
        apagar(trabalho);
        talvez_antivirus(e, {baixado, paths::temp_dir(system)});
        throw ErroInstalacao(i18n::frase("membros.instalacao_falhou", {{"erro", i18n::Frase{e.what(), para_o_jogador(e)}}}));
    }
    // The game is on the disk: from here on its record stays, whatever happens.
    provisorio_gravado.concluido = true;
    apagar(trabalho);

    try {
        const fs::path lanca = paths::e_pasta(alvo) ? emulators::resolve_rom_path(system, alvo) : alvo;
        if (!registrado_na_loja(system, alvo)) {
            entrada_no_gamelist(system_dir, paths::e_arquivo(lanca) ? lanca : alvo, jogo.nome, capa);
        }
    } catch (...) {
    }
    guardar_capa(jogo.id, capa);

    if (!provisorio_gravado.caminho || *provisorio_gravado.caminho != alvo) gravar_provisorio(alvo);
    progress(i18n::t("membros.pronto_para_jogar"), 1);
    return alvo;
}

void registrar_falha(const JogoMembro& jogo, const std::optional<Link>& link, const std::exception& erro) {
    if (dynamic_cast<const InstalacaoCancelada*>(&erro)) return;
    std::string host;
    if (link) {
        host = local_de_rede(link->url);
    } else if (!jogo.links.empty()) {
        host = local_de_rede(jogo.links.front().url);
    }
    if (host.empty()) host = "?";
    paths::log("CATALOGO", "falhou " + jogo.categoria.value_or("") + "/" + jogo.nome + " (" + host +
                               "): " + nome_do_tipo(erro) + ": " + erro.what());
}

void registrar_cancelamento(const std::optional<JogoMembro>& jogo, const std::string& origem, double pct) {
    const std::string quem = jogo ? jogo->categoria.value_or("") + "/" + jogo->nome : "?/?";
    const auto porcento = static_cast<long long>(std::nearbyint(pct * 100.0));
    paths::log("CATALOGO", "cancelado " + quem + " em " + std::to_string(porcento) + "% — origem: " + origem);
}

}  // namespace tavix::instalar_membros
