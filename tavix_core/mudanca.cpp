#include "tavix_core/mudanca.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::mudanca {

namespace {

void log(const std::string& m) { paths::log(TAG, m); }

void etapa(std::string_view nome) {
    if (auto& g = detail::gancho_etapa()) g(nome);
}

// Moves running in this process (the launcher's task, or a recovery at start).
std::atomic<int>& ativas() {
    static std::atomic<int> n{0};
    return n;
}

struct Ativa {
    Ativa() { ++ativas(); }
    ~Ativa() { --ativas(); }
    Ativa(const Ativa&) = delete;
    Ativa& operator=(const Ativa&) = delete;
};

fs::path caminho_marcador() { return paths::DATA_DIR / ARQUIVO_MARCADOR; }
fs::path copia_de(const fs::path& para) { return para.parent_path() / (para.filename().string() + SUFIXO_COPIA); }
fs::path velha_de(const fs::path& de) { return de.parent_path() / (de.filename().string() + SUFIXO_VELHA); }

bool existe(const fs::path& p) { return paths::existe_sem_seguir(p); }

bool mesma(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool r = fs::equivalent(a, b, ec);
    return !ec && r;
}

std::string legivel(std::uintmax_t n) { return instalar_membros::tamanho_legivel(static_cast<double>(n)); }

bool sem_espaco(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

// One process at a time moves or recovers: an exclusive lock on a file of the data folder,
// released by the kernel when the holder dies.
class Trava {
public:
    Trava() {
        fd_ = ::open((paths::DATA_DIR / ARQUIVO_TRAVA).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Trava() {
        if (fd_ >= 0) ::close(fd_);
    }
    Trava(const Trava&) = delete;
    Trava& operator=(const Trava&) = delete;
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Written to a unique temporary name beside it, flushed, then renamed over the marker.
void gravar_marcador(const Marcador& m) {
    nlohmann::ordered_json j;
    j["de"] = m.de.string();
    j["para"] = m.para.string();
    j["etapa"] = m.etapa;
    j["pid"] = m.pid;
    const std::string texto = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string modelo = (paths::DATA_DIR / (std::string(ARQUIVO_MARCADOR) + ".XXXXXX")).string();
    const int fd = ::mkstemp(modelo.data());
    if (fd < 0) throw ErroMudanca("Não foi possível gravar o registro da mudança: " + std::string(std::strerror(errno)));
    bool ok = true;
    std::size_t feito = 0;
    while (ok && feito < texto.size()) {
        const auto n = ::write(fd, texto.data() + feito, texto.size() - feito);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else feito += static_cast<std::size_t>(n);
    }
    const int erro = ok ? 0 : errno;
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(modelo.c_str(), caminho_marcador().c_str()) != 0) {
        const int e = erro ? erro : errno;
        ::unlink(modelo.c_str());
        throw ErroMudanca("Não foi possível gravar o registro da mudança: " + std::string(std::strerror(e)));
    }
}

void apagar_marcador() {
    std::error_code ec;
    fs::remove(caminho_marcador(), ec);
    if (ec) log("registro da mudança não apagado: " + ec.message());
}

// Makes `b` hold what `a` holds: entries missing or different in `b` are copied (files with
// their times, links as links), entries `a` lacks are removed. Returns the changes made; a
// pass that changes nothing has compared the whole tree and found both equal.
std::size_t espelhar(const fs::path& a, const fs::path& b) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(b)) {
        if (!existe(a / e.path().filename())) {
            fs::remove_all(e.path());
            ++n;
        }
    }
    for (const auto& e : fs::directory_iterator(a)) {
        const fs::path alvo = b / e.path().filename();
        const auto st = e.symlink_status();
        const auto st_alvo = fs::symlink_status(alvo);
        if (fs::is_symlink(st)) {
            const fs::path destino = fs::read_symlink(e.path());
            if (fs::is_symlink(st_alvo) && fs::read_symlink(alvo) == destino) continue;
            if (fs::exists(st_alvo)) fs::remove_all(alvo);
            fs::create_symlink(destino, alvo);
            ++n;
        } else if (fs::is_directory(st)) {
            if (!fs::is_directory(st_alvo)) {
                if (fs::exists(st_alvo)) fs::remove_all(alvo);
                fs::create_directory(alvo);
                ++n;
            }
            n += espelhar(e.path(), alvo);
        } else if (fs::is_regular_file(st)) {
            const auto hora = fs::last_write_time(e.path());
            // Cards formatted FAT keep times in steps of up to two seconds.
            if (fs::is_regular_file(st_alvo) && fs::file_size(alvo) == fs::file_size(e.path())) {
                const auto dif = fs::last_write_time(alvo) - hora;
                if (dif <= std::chrono::seconds(2) && dif >= -std::chrono::seconds(2)) continue;
            }
            if (fs::exists(st_alvo)) fs::remove_all(alvo);
            fs::copy_file(e.path(), alvo);
            fs::last_write_time(alvo, hora);
            ++n;
            etapa("copia");
        } else {
            log("ignorado na cópia (não é arquivo, pasta nem atalho): " + e.path().string());
        }
    }
    return n;
}

std::uintmax_t bytes_de(const fs::path& pasta) {
    std::uintmax_t total = 0;
    for (auto it = fs::recursive_directory_iterator(pasta); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) total += it->file_size(ec);
    }
    return total;
}

std::uintmax_t livre_em(fs::path p) {
    while (!p.empty() && !paths::e_pasta(p) && p.has_relative_path()) p = p.parent_path();
    return fs::space(p).available;
}

// The copy to another disk, checked against the free space first and compared again until
// a pass finds nothing to change (a file that changed meanwhile is copied again).
void copiar_verificado(const fs::path& de, const fs::path& copia) {
    const std::uintmax_t need = bytes_de(de);
    const std::uintmax_t free = livre_em(copia.parent_path());
    if (need > free) throw SemEspaco(copia.parent_path(), need, free);
    std::error_code ec;
    fs::remove_all(copia, ec);
    try {
        fs::create_directory(copia);
        for (int passo = 0; passo < 4; ++passo) {
            if (espelhar(de, copia) == 0) return;
        }
    } catch (const fs::filesystem_error& e) {
        fs::remove_all(copia, ec);
        if (sem_espaco(e.code())) throw SemEspaco(copia.parent_path(), need, free);
        if (e.code() == std::errc::read_only_file_system || e.code() == std::errc::permission_denied)
            throw ErroMudanca("A pasta " + copia.parent_path().string() +
                              " não aceita gravação (somente leitura). Nada foi movido.");
        throw ErroMudanca("A cópia da pasta dos jogos falhou (" + e.code().message() + "): " + e.path1().string());
    } catch (...) {
        fs::remove_all(copia, ec);
        throw;
    }
    fs::remove_all(copia, ec);
    throw ErroMudanca("A pasta dos jogos continuou mudando durante a cópia; nada foi movido. Tente de novo.");
}

// Entry by entry, so what a kill leaves is still the old folder under its aside name.
void apagar_velha(const fs::path& velha) {
    if (!paths::e_pasta_real(velha)) return;
    std::vector<fs::path> itens;
    for (const auto& e : fs::directory_iterator(velha)) itens.push_back(e.path());
    for (const auto& p : itens) {
        fs::remove_all(p);
        etapa("apagando");
    }
    fs::remove(velha);
}

// From a verified copy on: the copy takes its name, the old folder steps aside, the setting
// and the link name the new folder, then the old folder goes. Each step can be repeated.
void concluir(const Marcador& m) {
    const fs::path copia = copia_de(m.para);
    const fs::path velha = velha_de(m.de);
    if (existe(copia)) {
        fs::rename(copia, m.para);
        etapa("renomeado");
    }
    if (!paths::e_pasta_real(m.para)) {
        throw ErroMudanca("A pasta nova sumiu antes do fim da mudança: " + m.para.string() +
                          ". A pasta antiga fica onde está.");
    }
    if (paths::e_pasta_real(m.de) && !mesma(m.de, m.para)) {
        if (existe(velha)) fs::remove_all(velha);
        fs::rename(m.de, velha);
        etapa("afastada");
    }
    db::set_setting("roms_dir", m.para.string());
    ligar_padrao(m.para);
    etapa("configurado");
    apagar_velha(velha);
    etapa("apagado");
    apagar_marcador();
    log("pasta dos jogos em " + m.para.string());
}

void retomar_travado(const Marcador& m) {
    if (m.etapa != ETAPA_COPIADO) {
        // The new place was absent or an empty folder when the move began: holding something
        // now, it got the library by a rename within one disk.
        std::error_code ec_vazia;
        const bool para_cheia = paths::e_pasta_real(m.para) && !fs::is_empty(m.para, ec_vazia) && !ec_vazia;
        if (paths::e_pasta_real(m.de) && !para_cheia) {
            std::error_code ec;
            fs::remove_all(copia_de(m.para), ec);
            if (ec) throw fs::filesystem_error("cópia parcial", copia_de(m.para), ec);
            apagar_marcador();
            log("mudança interrompida desfeita; a pasta dos jogos continua em " + m.de.string());
            return;
        }
        if (!paths::e_pasta_real(m.para)) {
            throw ErroMudanca("Mudança interrompida sem a pasta antiga nem a nova: " + m.de.string() + " -> " +
                              m.para.string());
        }
        // Renamed within one disk before the marker could say so.
    }
    concluir(m);
    log("mudança interrompida concluída");
}

void exigir_sem_downloads() {
    for (const auto& d : db::active_downloads()) {
        if (d.pid && jobs::detail::pid_alive(*d.pid)) {
            log("mudança recusada: download de " + d.system + "/" + d.file + " pelo processo " +
                std::to_string(*d.pid));
            throw ErroMudanca(MSG_DOWNLOAD_VIVO);
        }
    }
}

}  // namespace

SemEspaco::SemEspaco(const fs::path& destino, std::uintmax_t need, std::uintmax_t free)
    : ErroMudanca("Sem espaço em " + destino.string() + ": a pasta dos jogos ocupa " + legivel(need) +
                  " e lá há " + legivel(free) + " livres. Nada foi movido."),
      need(need),
      free(free) {}

std::optional<Marcador> ler_marcador() {
    try {
        std::ifstream f(caminho_marcador(), std::ios::binary);
        if (!f) return std::nullopt;
        const auto j = nlohmann::json::parse(f);
        Marcador m;
        m.de = j.at("de").get<std::string>();
        m.para = j.at("para").get<std::string>();
        m.etapa = j.at("etapa").get<std::string>();
        m.pid = j.value("pid", std::int64_t{0});
        if (m.de.empty() || m.para.empty()) return std::nullopt;
        return m;
    } catch (const std::exception& e) {
        log(std::string("registro da mudança ilegível: ") + e.what());
        return std::nullopt;
    }
}

bool em_andamento() {
    if (ativas().load() > 0) return true;
    if (paths::DATA_DIR.empty()) return false;
    const auto m = ler_marcador();
    return m && m->pid != static_cast<std::int64_t>(::getpid()) && jobs::detail::pid_alive(m->pid);
}

void exigir_parado() {
    if (em_andamento()) throw MudancaEmAndamento();
}

void ligar_padrao(const fs::path& para) {
    const fs::path padrao = paths::DEFAULT_ROMS_DIR;
    if (mesma(para, padrao)) return;
    try {
        if (paths::e_pasta_real(padrao)) {
            std::error_code ec;
            if (!fs::is_empty(padrao, ec)) return;
            fs::remove(padrao);
        } else if (existe(padrao)) {
            fs::remove(padrao);
        }
        plataforma::criar_juncao(padrao, para);
    } catch (const std::exception& e) {
        log("link da pasta de ROMs: " + std::string(e.what()));
    }
}

namespace {

void mover_travado(const fs::path& de, const fs::path& para) {
    if (const auto velho = ler_marcador()) {
        {
            Ativa ativa;
            retomar_travado(*velho);
        }
        throw ErroMudanca(
            "Uma mudança interrompida da pasta dos jogos acabou de ser retomada. Confira a pasta e tente de novo.");
    }
    exigir_sem_downloads();
    Ativa ativa;
    Marcador m{de, para, ETAPA_COPIA, static_cast<std::int64_t>(::getpid())};
    fs::create_directories(para.parent_path());
    if (fs::is_symlink(fs::symlink_status(para)) && !paths::existe(para)) fs::remove(para);
    gravar_marcador(m);
    etapa("marcador");
    log("movendo a pasta dos jogos: " + de.string() + " -> " + para.string());
    std::error_code ec;
    fs::rename(de, para, ec);
    if (ec && ec != std::errc::cross_device_link) {
        apagar_marcador();
        throw ErroMudanca("Não foi possível mover a pasta dos jogos para " + para.string() + ": " + ec.message());
    }
    if (ec) {
        try {
            copiar_verificado(de, copia_de(para));
        } catch (...) {
            apagar_marcador();
            throw;
        }
    } else {
        etapa("renomeado");
    }
    m.etapa = ETAPA_COPIADO;
    gravar_marcador(m);
    etapa("copiado");
    concluir(m);
}

}  // namespace

void mover(const fs::path& de, const fs::path& para) {
    Trava trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        mover_travado(de, para);
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca("A mudança da pasta dos jogos falhou (" + e.code().message() + "): " + e.path1().string());
    }
}

bool retomar() {
    try {
        Trava trava;
        if (!trava) return false;
        // A marker being written when the process died.
        const std::string prefixo = std::string(ARQUIVO_MARCADOR) + ".";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths::DATA_DIR, ec)) {
            if (e.path().filename().string().rfind(prefixo, 0) == 0) fs::remove(e.path(), ec);
        }
        const auto m = ler_marcador();
        if (!m) return false;
        // Holding the lock means no move runs anywhere, whatever process the id names now.
        Ativa ativa;
        retomar_travado(*m);
        return true;
    } catch (const std::exception& e) {
        log(std::string("mudança interrompida não retomada: ") + e.what());
        return false;
    }
}

namespace detail {
std::function<void(std::string_view)>& gancho_etapa() {
    static std::function<void(std::string_view)> g;
    return g;
}
}  // namespace detail

}  // namespace tavix::mudanca
