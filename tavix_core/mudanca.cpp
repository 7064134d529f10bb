#include "tavix_core/mudanca.hpp"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sys/random.h>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/jobs.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/numeros.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::mudanca {

namespace {

void log(const std::string& m) { paths::log(TAG, m); }

void etapa(std::string_view nome) {
    if (auto& g = detail::gancho_etapa()) g(nome);
}

fs::path caminho_marcador() { return paths::DATA_DIR / ARQUIVO_MARCADOR; }
fs::path caminho_trava() { return paths::DATA_DIR / ARQUIVO_TRAVA; }
fs::path copia_de(const fs::path& para) { return para.parent_path() / (para.filename().string() + SUFIXO_COPIA); }
fs::path velha_de(const fs::path& de) { return de.parent_path() / (de.filename().string() + SUFIXO_VELHA); }

bool existe(const fs::path& p) { return paths::existe_sem_seguir(p); }

bool mesma(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool r = fs::equivalent(a, b, ec);
    return !ec && r;
}

// "/a/b/" and "/a/./b" are "/a/b".
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
    return n;
}

std::string legivel(std::uintmax_t n) { return instalar_membros::tamanho_legivel(static_cast<double>(n)); }

bool sem_espaco(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device || ec.value() == EDQUOT;
}

// All of `texto` into `fd`; false (errno set) when a write fails.
bool escrever_tudo(int fd, const std::string& texto) {
    std::size_t feito = 0;
    while (feito < texto.size()) {
        const auto n = ::write(fd, texto.data() + feito, texto.size() - feito);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        feito += static_cast<std::size_t>(n);
    }
    return true;
}

// A random token: 32 hexadecimal digits.
std::string nova_ficha() {
    unsigned char b[16];
    // The kernel's generator; it never blocks once the system has booted.
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    static const char* digitos = "0123456789abcdef";
    std::string r;
    for (const unsigned char c : b) {
        r += digitos[c >> 4];
        r += digitos[c & 0x0f];
    }
    return r;
}

bool ficha_valida(const std::string& t) {
    return t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The token the folder `p` carries (not followed when it is a link); none when it carries
// none that can be read.
std::optional<std::string> ficha_da_pasta(const fs::path& p) {
    if (!paths::e_pasta_real(p)) return std::nullopt;
    const int fd = ::open((p / ARQUIVO_FICHA).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char b[64];
    ssize_t n = 0;
    do {
        n = ::read(fd, b, sizeof b);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string t(b, static_cast<std::size_t>(n));
    if (!ficha_valida(t)) return std::nullopt;
    return t;
}

// The folder `p` itself carries the token `ficha`.
bool tem_ficha(const fs::path& p, const std::optional<std::string>& ficha) {
    if (!ficha) return false;
    const auto f = ficha_da_pasta(p);
    return f && *f == *ficha;
}

// Writes a new token into the folder `pasta` (replacing the one it carried: the records
// that named that one no longer name this folder) and answers it. A stop halfway leaves a
// token nothing recorded yet.
std::string escrever_ficha(const fs::path& pasta) {
    const std::string ficha = nova_ficha();
    const fs::path arquivo = pasta / ARQUIVO_FICHA;
    auto falha = [&] { throw fs::filesystem_error("ficha da pasta", arquivo, std::error_code(errno, std::generic_category())); };
    if (::unlink(arquivo.c_str()) != 0 && errno != ENOENT) falha();
    const int fd = ::open(arquivo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) falha();
    const bool ok = escrever_tudo(fd, ficha) && ::fsync(fd) == 0;
    const int erro = errno;
    ::close(fd);
    if (!ok) {
        errno = erro;
        falha();
    }
    if (!paths::sincronizar_pasta(pasta)) log("pasta " + pasta.string() + " não sincronizada: " + std::strerror(errno));
    return ficha;
}

// The token file at the top of `raiz` (never one deeper, which is the player's).
bool e_a_ficha(const fs::path& entrada, const fs::path& raiz) {
    return entrada.filename() == ARQUIVO_FICHA && entrada.parent_path() == raiz;
}

// The token goes once nothing names the folder by it any more. Errors are logged.
void tirar_ficha(const fs::path& pasta) {
    if (!paths::e_pasta_real(pasta)) return;
    std::error_code ec;
    fs::remove(pasta / ARQUIVO_FICHA, ec);
    if (ec) log("ficha da pasta " + pasta.string() + " não apagada: " + ec.message());
}

// Written to a unique temporary name beside it, flushed, then renamed over the marker.
void gravar_marcador(const Marcador& m) {
    nlohmann::ordered_json j;
    j["de"] = m.de.string();
    j["para"] = m.para.string();
    j["etapa"] = m.etapa;
    j["velha"] = m.velha.string();
    j["pid"] = m.pid;
    if (m.conteudo) {
        j["arquivos"] = m.conteudo->arquivos;
        j["bytes"] = m.conteudo->bytes;
    }
    if (m.ficha_de) j["ficha_de"] = *m.ficha_de;
    if (m.ficha_copia) j["ficha_copia"] = *m.ficha_copia;
    if (m.hora) j["hora"] = *m.hora;
    const std::string texto = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string modelo = (paths::DATA_DIR / (std::string(ARQUIVO_MARCADOR) + ".XXXXXX")).string();
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) throw ErroMudanca(i18n::frase("mudanca.registro_nao_gravado", {{"erro", std::strerror(errno)}}));
    bool ok = escrever_tudo(fd, texto);
    const int erro = ok ? 0 : errno;
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(modelo.c_str(), caminho_marcador().c_str()) != 0) {
        const int e = erro ? erro : errno;
        ::unlink(modelo.c_str());
        throw ErroMudanca(i18n::frase("mudanca.registro_nao_gravado", {{"erro", std::strerror(e)}}));
    }
    // The rename itself reaches the disk before any folder is touched for this step, so after
    // a power cut the marker is never a step behind the folders.
    if (!paths::sincronizar_pasta(paths::DATA_DIR))
        log("pasta do registro da mudança não sincronizada: " + std::string(std::strerror(errno)));
}

void apagar_marcador() {
    std::error_code ec;
    fs::remove(caminho_marcador(), ec);
    if (ec) log("registro da mudança não apagado: " + ec.message());
}

// A marker that may not be acted on: both folders and the setting stay as they are, and the
// marker is kept for whoever wants to see it, out of the way of the next move, under a name
// of its own: "mudanca_pasta.recusado.json", else "mudanca_pasta.recusado-2.json"... (an
// earlier one is never written over). Where it went; none when it could not be moved.
std::optional<fs::path> recusar_marcador(const std::string& motivo) {
    log("registro da mudança posto de lado, nada foi movido nem apagado: " + motivo);
    const std::string nome = ARQUIVO_RECUSADO;
    const std::string base = nome.substr(0, nome.size() - std::strlen(".json"));
    const fs::path de = caminho_marcador();
    for (int n = 1; n < 1000; ++n) {
        const fs::path alvo = paths::DATA_DIR / (n == 1 ? nome : base + "-" + std::to_string(n) + ".json");
        bool feito = ::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, alvo.c_str(), RENAME_NOREPLACE) == 0;
        if (!feito && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a second name, then the first one goes.
            feito = ::link(de.c_str(), alvo.c_str()) == 0;
            if (feito) ::unlink(de.c_str());
        }
        if (feito) {
            if (!paths::sincronizar_pasta(paths::DATA_DIR))
                log("pasta do registro da mudança não sincronizada: " + std::string(std::strerror(errno)));
            return alvo;
        }
        if (errno != EEXIST) break;
    }
    log("registro da mudança não posto de lado: " + std::string(std::strerror(errno)));
    return std::nullopt;
}

// Far larger than two paths and a few words.
constexpr std::uintmax_t MAIOR_MARCADOR = 64 * 1024;

struct Leitura {
    std::optional<Marcador> marcador;
    i18n::Frase defeito;  // a file is there that is no marker of ours (why), in both forms
};

Leitura ler(const fs::path& arquivo = caminho_marcador()) {
    Leitura r;
    std::error_code ec;
    const auto st = fs::symlink_status(arquivo, ec);
    if (!fs::exists(st)) return r;
    if (!fs::is_regular_file(st)) {
        r.defeito = i18n::frase("mudanca.motivo_nao_arquivo");
        return r;
    }
    const auto tamanho = fs::file_size(arquivo, ec);
    if (ec || tamanho > MAIOR_MARCADOR) {
        r.defeito = ec ? i18n::Frase{ec.message(), ec.message()} : i18n::frase("mudanca.motivo_grande");
        return r;
    }
    const auto j = leitura_json::ler_arquivo(arquivo);
    if (!j || !j->is_object()) {
        r.defeito = i18n::frase("mudanca.motivo_nao_json");
        return r;
    }
    // An absolute path with a name, no NUL.
    auto pasta = [&](const char* chave) -> std::optional<fs::path> {
        const auto it = j->find(chave);
        if (it == j->end() || !it->is_string()) return std::nullopt;
        const auto& t = it->get_ref<const std::string&>();
        if (t.find('\0') != std::string::npos) return std::nullopt;
        const fs::path p = normal(t);
        if (!p.is_absolute() || !p.has_filename()) return std::nullopt;
        return p;
    };
    Marcador m;
    const auto de = pasta("de");
    const auto para = pasta("para");
    const auto et = j->find("etapa");
    if (!de || !para || et == j->end() || !et->is_string() ||
        (*et != ETAPA_COPIA && *et != ETAPA_COPIADO && *et != ETAPA_DESFEITO)) {
        r.defeito = i18n::frase("mudanca.motivo_campos");
        return r;
    }
    m.de = *de;
    m.para = *para;
    m.etapa = et->get<std::string>();
    m.velha = velha_de(m.de);
    if (j->contains("velha")) {
        // The old folder's aside name, with "-<n>" when an earlier leftover held it.
        const auto v = pasta("velha");
        const std::string base = m.velha.filename().string();
        const std::string nome = v ? v->filename().string() : std::string();
        const std::string resto = nome.size() >= base.size() ? nome.substr(base.size()) : std::string();
        const bool numerado = resto.size() >= 2 && resto.size() <= 10 && resto[0] == '-' && resto[1] != '0' &&
                              resto.find_first_not_of("0123456789", 1) == std::string::npos;
        if (!v || v->parent_path() != m.de.parent_path() || nome.compare(0, base.size(), base) != 0 ||
            !(resto.empty() || numerado)) {
            r.defeito = i18n::frase("mudanca.motivo_velha");
            return r;
        }
        m.velha = *v;
    }
    if (const auto it = j->find("pid"); it != j->end()) {
        const auto pid = numeros::inteiro(*it, {.nao_negativo = true});
        if (!pid || *pid > std::numeric_limits<pid_t>::max()) {
            r.defeito = i18n::frase("mudanca.motivo_pid");
            return r;
        }
        m.pid = *pid;
    }
    // What the new place held when the copy was done: both counts or neither.
    const auto arquivos = j->find("arquivos");
    const auto bytes = j->find("bytes");
    if (arquivos != j->end() || bytes != j->end()) {
        const auto a = arquivos != j->end() ? numeros::inteiro(*arquivos, {.nao_negativo = true}) : std::nullopt;
        const auto b = bytes != j->end() ? numeros::inteiro(*bytes, {.nao_negativo = true}) : std::nullopt;
        if (!a || !b) {
            r.defeito = i18n::frase("mudanca.motivo_tamanhos");
            return r;
        }
        m.conteudo = Conteudo{*a, *b};
    }
    // The tokens of the old folder and of the copy, and the time of an undone move's record.
    auto ficha = [&](const char* chave, std::optional<std::string>& destino) {
        const auto it = j->find(chave);
        if (it == j->end()) return true;
        if (!it->is_string() || !ficha_valida(it->get<std::string>())) return false;
        destino = it->get<std::string>();
        return true;
    };
    bool hora_ok = true;
    if (const auto it = j->find("hora"); it != j->end()) {
        const auto h = numeros::inteiro(*it, {.nao_negativo = true});
        hora_ok = h.has_value();
        if (h) m.hora = *h;
    }
    if (!ficha("ficha_de", m.ficha_de) || !ficha("ficha_copia", m.ficha_copia) || !hora_ok) {
        r.defeito = i18n::frase("mudanca.motivo_fichas");
        return r;
    }
    r.marcador = m;
    return r;
}

// Where a name sits: its parent folders' links resolved, not a link at the name itself.
fs::path sitio(const fs::path& p) {
    std::error_code ec;
    const fs::path a = normal(fs::absolute(p, ec));
    fs::path pai = fs::weakly_canonical(a.parent_path(), ec);
    if (ec) pai = a.parent_path();
    return normal(pai / a.filename());
}

// Where a name leads: a link followed to its end, or one step when its end is gone.
fs::path destino(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return sitio(p);
    const fs::path fim = fs::canonical(p, ec);
    if (!ec) return fim;
    const fs::path alvo = fs::read_symlink(p, ec);
    if (ec) return sitio(p);
    return sitio(alvo.is_absolute() ? alvo : p.parent_path() / alvo);
}

// `p` is `base` or lies inside it, component by component.
bool dentro_ou_igual(const fs::path& p, const fs::path& base) {
    auto ip = p.begin();
    for (auto ib = base.begin(); ib != base.end(); ++ib, ++ip) {
        if (ip == p.end() || *ip != *ib) return false;
    }
    return true;
}

// A name the move gives its own folders: "<x>.tavix-movendo", "<x>.tavix-apagando" and
// "<x>.tavix-apagando-<n>".
bool nome_da_mudanca(const std::string& nome) {
    if (nome.ends_with(SUFIXO_COPIA) || nome.ends_with(SUFIXO_VELHA)) return true;
    const auto i = nome.rfind(SUFIXO_VELHA);
    if (i == std::string::npos) return false;
    const std::string resto = nome.substr(i + std::strlen(SUFIXO_VELHA));
    return resto.size() >= 2 && resto[0] == '-' && resto.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Why the marker may not be acted on; none when it may. Its old folder must be the games
// folder the store names (the setting, else the default place), or, once the setting names
// the new folder, be gone (its aside name is all that is left to delete); neither folder
// may hold the other; and the new folder may not bear a name the move gives its own.
std::optional<i18n::Frase> motivo_para_recusar(const Marcador& m) {
    const fs::path de = sitio(m.de);
    const fs::path para = sitio(m.para);
    if (dentro_ou_igual(de, para) || dentro_ou_igual(para, de))
        return i18n::frase("mudanca.motivo_uma_na_outra", {{"de", m.de.string()}, {"para", m.para.string()}});
    for (const auto& parte : para)
        if (nome_da_mudanca(parte.string())) return i18n::frase("mudanca.motivo_nome_da_mudanca", {{"para", m.para.string()}});
    std::vector<fs::path> da_loja;
    const auto valor = db::get_setting("roms_dir", nullptr);
    if (valor.is_string() && !valor.get<std::string>().empty()) da_loja.emplace_back(valor.get<std::string>());
    da_loja.push_back(paths::roms_dir());
    auto nomeada = [&](const fs::path& p) {
        const fs::path s = sitio(p);
        for (const auto& l : da_loja)
            if (s == sitio(l) || s == destino(l)) return true;
        return false;
    };
    // Without its tokens nothing it names can be told from a folder of the player's.
    if (!m.ficha_de) return i18n::frase("mudanca.motivo_versao_anterior");
    // An undone move's record only ever deletes its own copy, whatever the games folder is now.
    if (m.etapa == ETAPA_DESFEITO || nomeada(m.de)) return std::nullopt;
    if (m.etapa == ETAPA_COPIADO && nomeada(m.para) && !paths::e_pasta_real(m.de)) return std::nullopt;
    return i18n::frase("mudanca.motivo_origem", {{"de", m.de.string()}, {"loja", da_loja.front().string()}});
}

// Makes `b` hold what `a` holds: entries missing or different in `b` are copied (files with
// their times, links as links), entries `a` lacks are removed; the tokens at the top of both
// stay their own. Returns the changes made; a pass that changes nothing has compared the
// whole tree and found both equal.
std::size_t espelhar(const fs::path& a, const fs::path& b, bool topo = true) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(b)) {
        if (topo && e_a_ficha(e.path(), b)) continue;
        if (!existe(a / e.path().filename())) {
            fs::remove_all(e.path());
            ++n;
        }
    }
    for (const auto& e : fs::directory_iterator(a)) {
        if (topo && e_a_ficha(e.path(), a)) continue;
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
            n += espelhar(e.path(), alvo, false);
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

// What `pasta` holds (the files, folders and links the copy carries), walked without
// following links; none when it is not a folder or a part of it cannot be read.
std::optional<Conteudo> conteudo_de(const fs::path& pasta) {
    if (!paths::e_pasta_real(pasta)) return std::nullopt;
    Conteudo c;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), pasta)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return std::nullopt;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        ++c.arquivos;
        if (!S_ISREG(st.st_mode)) continue;
        const auto soma = numeros::somar(c.bytes, static_cast<std::int64_t>(st.st_size));
        if (!soma) return std::nullopt;
        c.bytes = *soma;
    }
    if (ec) return std::nullopt;
    return c;
}

// Every entry of the folder `antiga` is in the folder `nova` as well, at the same place: a
// file of the same size and time (within the two seconds a card formatted FAT keeps), a
// folder, a link to the same name. What the copy leaves out (sockets, pipes) does not count.
// False when a part of either cannot be read.
bool cobre(const fs::path& nova, const fs::path& antiga) {
    if (!paths::e_pasta_real(antiga) || !paths::e_pasta_real(nova)) return false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(antiga, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), antiga)) continue;
        const fs::path la = nova / it->path().lexically_relative(antiga);
        struct stat a {}, b {};
        if (::lstat(it->path().c_str(), &a) != 0) return false;
        if (!S_ISLNK(a.st_mode) && !S_ISDIR(a.st_mode) && !S_ISREG(a.st_mode)) continue;
        if (::lstat(la.c_str(), &b) != 0 || (a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
        if (S_ISLNK(a.st_mode)) {
            std::error_code e1, e2;
            if (fs::read_symlink(it->path(), e1) != fs::read_symlink(la, e2) || e1 || e2) return false;
        } else if (S_ISREG(a.st_mode)) {
            const auto dif = a.st_mtim.tv_sec - b.st_mtim.tv_sec;
            if (a.st_size != b.st_size || dif > 2 || dif < -2) return false;
        }
    }
    return !ec;
}

// The old folder itself at `p` (under any of its names); the copy itself at `p`; one of the
// two (what a move to `p` put there). Known by their tokens alone.
bool antiga_em(const Marcador& m, const fs::path& p) { return tem_ficha(p, m.ficha_de); }
bool copia_em(const Marcador& m, const fs::path& p) { return tem_ficha(p, m.ficha_copia); }
bool da_mudanca(const Marcador& m, const fs::path& p) { return copia_em(m, p) || antiga_em(m, p); }

std::uintmax_t livre_em(fs::path p) {
    while (!p.empty() && !paths::e_pasta(p) && p.has_relative_path()) p = p.parent_path();
    return fs::space(p).available;
}

// The copy to another disk, checked against the free space first and compared again until
// a pass finds nothing to change (a file that changed meanwhile is copied again).
// The copy's token is written into it and reaches the marker before anything is copied
// into it: a copy is never there without its token recorded, but for an empty folder (at
// most its token inside) a kill may leave.
void copiar_verificado(const fs::path& de, const fs::path& copia, Marcador& m) {
    const std::uintmax_t need = bytes_de(de);
    const std::uintmax_t free = livre_em(copia.parent_path());
    if (need > free) throw SemEspaco(copia.parent_path(), need, free);
    std::error_code ec;
    // Made by this call: the clean-ups below delete nothing else.
    bool feita = false;
    try {
        if (!fs::create_directory(copia)) throw ErroMudanca(i18n::frase("mudanca.copia_existe", {{"pasta", copia.string()}}));
        feita = true;
        m.ficha_copia = escrever_ficha(copia);
        gravar_marcador(m);
        for (int passo = 0; passo < 4; ++passo) {
            if (espelhar(de, copia) == 0) return;
        }
    } catch (const fs::filesystem_error& e) {
        // A copy cut short by a disk that filled up meanwhile may only say "Input/output
        // error": the room ran out when what is free now cannot take what was left to copy.
        bool cheio = sem_espaco(e.code());
        try {
            cheio = cheio || livre_em(copia.parent_path()) + bytes_de(copia) < need;
        } catch (const std::exception&) {
        }
        if (feita) fs::remove_all(copia, ec);
        if (cheio) {
            std::uintmax_t livre = free;
            try {
                livre = livre_em(copia.parent_path());
            } catch (const std::exception&) {
            }
            throw SemEspaco(copia.parent_path(), need, livre);
        }
        if (e.code() == std::errc::read_only_file_system || e.code() == std::errc::permission_denied)
            throw ErroMudanca(i18n::frase("mudanca.somente_leitura", {{"pasta", copia.parent_path().string()}}));
        throw ErroMudanca(i18n::frase("mudanca.copia_falhou",
                                      {{"causa", paths::causa(e.code())}, {"pasta", e.path1().string()}}));
    } catch (...) {
        if (feita) fs::remove_all(copia, ec);
        throw;
    }
    fs::remove_all(copia, ec);
    throw ErroMudanca(i18n::frase("mudanca.continuou_mudando"));
}

// Deletes `p` and what it holds, going on past what will not go (a file the player may not
// delete). True when nothing is left.
bool apagar_o_que_der(const fs::path& p) {
    std::error_code ec;
    bool tudo = true;
    if (paths::e_pasta_real(p)) {
        std::vector<fs::path> itens;
        for (fs::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec)) itens.push_back(it->path());
        tudo = !ec;
        for (const auto& i : itens) tudo = apagar_o_que_der(i) && tudo;
    }
    fs::remove(p, ec);
    return tudo && !ec;
}

// Entry by entry, its token last, so that what a kill leaves is still the folder, known by
// its token, under its name (`passo` is reported after each entry). True when nothing is
// left of it.
bool apagar_marcada(const fs::path& pasta, const char* passo = nullptr) {
    if (!paths::e_pasta_real(pasta)) return !existe(pasta);
    std::error_code ec;
    std::vector<fs::path> itens;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) itens.push_back(it->path());
    bool tudo = !ec;
    for (const auto& p : itens) {
        if (e_a_ficha(p, pasta)) continue;
        tudo = apagar_o_que_der(p) && tudo;
        if (passo) etapa(passo);
    }
    fs::remove(pasta / ARQUIVO_FICHA, ec);
    fs::remove(pasta, ec);
    return tudo && !ec;
}

// A folder at `p` that holds nothing but a token (what a kill can leave of a copy before
// its token is recorded, or of a folder whose deletion had reached its token) goes.
void tirar_se_vazia(const fs::path& p) {
    if (!paths::e_pasta_real(p)) return;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec))
        if (!e_a_ficha(it->path(), p)) return;
    if (ec) return;
    fs::remove(p / ARQUIVO_FICHA, ec);
    fs::remove(p, ec);
}

// Something below `p` (its top token aside) was changed after `hora` (nanoseconds since the
// epoch): a file the player wrote there once the record was made. Unreadable counts as new.
bool mudou_desde(const fs::path& p, std::int64_t hora) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), p)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return true;
        const std::int64_t t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        if (t > hora) return true;
    }
    return static_cast<bool>(ec);
}

std::int64_t agora_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first "<velha>-<n>" that nothing holds.
fs::path nome_livre(const fs::path& velha) {
    for (int n = 2; n < 1000; ++n) {
        fs::path p = velha;
        p += "-" + std::to_string(n);
        if (!existe(p)) return p;
    }
    throw ErroMudanca(i18n::frase("mudanca.velhas_demais", {{"pasta", velha.parent_path().string()}}));
}

bool e_padrao(const fs::path& p) { return sitio(p) == sitio(paths::DEFAULT_ROMS_DIR); }

// The setting `roms_dir` names `p`.
bool ajuste_nomeia(const fs::path& p) {
    const auto valor = db::get_setting("roms_dir", nullptr);
    return valor.is_string() && !valor.get<std::string>().empty() && sitio(valor.get<std::string>()) == sitio(p);
}

// The copy at `p` (already known by its proof) still holds what the marker recorded when it
// was done; a marker that recorded nothing (before the copy was done, or while the copy is
// deleted) asks nothing of it.
bool intacta(const Marcador& m, const fs::path& p) { return !m.conteudo || conteudo_de(p) == m.conteudo; }

// The message of a move that waits for a folder to be back.
i18n::Frase esperando(const fs::path& pasta) {
    return i18n::frase("mudanca.esperando", {{"pasta", pasta.string()}}) + " " + i18n::frase("mudanca.esperando_outra");
}

// The message of an undone move whose copy waits for its disk to be deleted.
i18n::Frase esperando_copia(const Marcador& m) {
    return i18n::frase("mudanca.esperando_copia", {{"pasta", m.para.parent_path().string()}, {"de", m.de.string()}});
}

// A move that ended without being finished: undone, or its marker kept aside. Nothing of
// the old folder was deleted.
class Encerrada : public ErroMudanca {
public:
    using ErroMudanca::ErroMudanca;
};
// Undone, with the copy recorded until its disk is back.
class Pendente : public Encerrada {
public:
    using Encerrada::Encerrada;
};
// Its marker kept aside: nothing was renamed or deleted.
class Recusada : public Encerrada {
public:
    using Encerrada::Encerrada;
};

fs::path caminho_pendente(int n) { return paths::DATA_DIR / (PREFIXO_PENDENTE + std::to_string(n) + ".json"); }

// The records of undone moves' copies that wait for their disks, oldest first.
std::vector<fs::path> pendentes() {
    std::vector<fs::path> r;
    for (int n = 1; n < 1000; ++n)
        if (existe(caminho_pendente(n))) r.push_back(caminho_pendente(n));
    return r;
}

// The marker of an undone move whose copy cannot be found (its disk out) becomes a record of
// its own, with the time it was made, so that it refuses no new games folder; once the copy
// is back, a start makes it the marker again and deletes the copy.
void guardar_pendente(Marcador m) {
    m.etapa = ETAPA_DESFEITO;
    if (!m.hora) m.hora = agora_ns();
    gravar_marcador(m);
    for (int n = 1; n < 1000; ++n) {
        const fs::path p = caminho_pendente(n);
        if (existe(p)) continue;
        std::error_code ec;
        fs::rename(caminho_marcador(), p, ec);
        if (ec) throw fs::filesystem_error("registro da cópia", p, ec);
        if (!paths::sincronizar_pasta(paths::DATA_DIR))
            log("pasta do registro da mudança não sincronizada: " + std::string(std::strerror(errno)));
        return;
    }
    throw ErroMudanca(i18n::frase("mudanca.registros_demais_passos",
                                  {{"pasta", paths::DATA_DIR.string()}, {"prefixo", PREFIXO_PENDENTE}}));
}

// The folder `p` is the player's now, whatever token it carries: the games folder, or (for a
// record that waited) one holding something written after the record was made.
bool do_jogador(const Marcador& m, const fs::path& p) {
    return mesma(p, paths::roms_dir()) || ajuste_nomeia(p) || (m.hora && mudou_desde(p, *m.hora));
}

// What became of an undone move's copy.
enum class Copia {
    apagada,  // deleted
    nenhuma,  // the move made none (or only an empty folder, which went)
    mantida,  // found, but the player's now, or changed under the new name: left alone
    fora,     // recorded, not found: its disk is out, or it is gone
};

// Deletes the copy, known by its token, under its own name: first the marker says what the
// deletion leaves behind may be deleted (back at the copy's stage, or an undone move's record
// without the counts), so that a stop while it is deleted leaves a copy the next start deletes
// (never a partial copy recorded as whole); its token goes last. A copy that had taken the
// new folder's name, still as it was made, goes back to the copy's name before that. A folder
// without the token is left alone, unless it holds nothing (a kill can leave the copy's folder
// before its token is recorded); so is the games folder, and a copy holding anything newer
// than the record that waited for it.
Copia apagar_copia(Marcador m) {
    const fs::path copia = copia_de(m.para);
    if (!m.ficha_copia) {
        tirar_se_vazia(copia);
        return Copia::nenhuma;
    }
    if (!copia_em(m, copia) && copia_em(m, m.para)) {
        if (!intacta(m, m.para) || do_jogador(m, m.para)) {
            log("a cópia " + m.para.string() + " mudou ou é a pasta dos jogos; nada foi apagado nela");
            return Copia::mantida;
        }
        fs::rename(m.para, copia);
    }
    if (!copia_em(m, copia)) {
        tirar_se_vazia(copia);
        if (existe(copia)) log("a pasta " + copia.string() + " não é a cópia desta mudança; nada foi apagado nela");
        return Copia::fora;
    }
    if (do_jogador(m, copia)) {
        log("a cópia " + copia.string() + " tem arquivos mais novos que o registro; nada foi apagado nela");
        return Copia::mantida;
    }
    if (m.etapa != ETAPA_DESFEITO) m.etapa = ETAPA_COPIA;
    m.conteudo.reset();
    gravar_marcador(m);
    etapa("desfazendo");
    if (!apagar_marcada(copia))
        throw fs::filesystem_error("cópia da mudança", copia, std::make_error_code(std::errc::directory_not_empty));
    return Copia::apagada;
}

// Gives the library back to the old folder, nothing of it deleted. An old folder that
// stepped aside (known by its token) gets its name back: the setting names it again first (a
// stop from here on leaves a marker that the next start undoes again), then a link the move
// left at its name goes and the folder takes it. The link at the default place leads to it
// again. Then the copy is thrown away (`apagar_copia`). A copy that cannot be found is
// recorded until it is back (`guardar_pendente`).
[[noreturn]] void desfazer(Marcador m, const i18n::Frase& msg) {
    if (!antiga_em(m, m.de)) {
        if (!antiga_em(m, m.velha)) {
            recusar_marcador("a pasta antiga não está em " + m.de.string() + " nem em " + m.velha.string());
            throw Recusada(msg + " " +
                           i18n::frase("mudanca.antiga_sumiu", {{"de", m.de.string()}, {"velha", m.velha.string()}}));
        }
        if (ajuste_nomeia(m.para)) db::set_setting("roms_dir", e_padrao(m.de) ? std::string() : m.de.string());
        if (fs::is_symlink(fs::symlink_status(m.de))) fs::remove(m.de);
        fs::rename(m.velha, m.de);
        log("a pasta dos jogos voltou ao nome " + m.de.string());
    }
    const fs::path padrao = paths::DEFAULT_ROMS_DIR;
    if (!e_padrao(m.de) && fs::is_symlink(fs::symlink_status(padrao)) && destino(padrao) == sitio(m.para))
        ligar_padrao(m.de);
    if (apagar_copia(m) == Copia::fora) {
        guardar_pendente(m);
        log("mudança desfeita: " + msg.pt + " " + esperando_copia(m).pt);
        throw Pendente(msg + " " + i18n::frase("mudanca.nada_movido") + " " + esperando_copia(m));
    }
    apagar_marcador();
    tirar_ficha(m.de);
    log("mudança desfeita: " + msg.pt);
    throw Encerrada(msg + " " + i18n::frase("mudanca.nada_movido"));
}

// What a start (or the move itself, once the copy is verified) does with a marker at
// "copiado": the rows of the table in mudanca.hpp, in its order.
enum class Rumo { concluir, desfazer, esperar_nova, esperar_antiga };

Rumo rumo_de(const Marcador& m, const fs::path& nova) {
    const bool da_nova = da_mudanca(m, nova);
    const bool contagem = da_nova && intacta(m, nova);
    // The old folder under its name: the new place holds it, or anything else.
    if (antiga_em(m, m.de)) return contagem && cobre(nova, m.de) ? Rumo::concluir : Rumo::desfazer;
    if (antiga_em(m, m.velha)) {
        // The old folder aside; the new place holds it.
        if (contagem && cobre(nova, m.velha)) return Rumo::concluir;
        // Nothing of the old folder is deleted before the setting names the new one; an
        // aside folder that still holds what was recorded (something) lost nothing yet.
        if (!ajuste_nomeia(m.para) ||
            (m.conteudo && m.conteudo->arquivos > 0 && conteudo_de(m.velha) == m.conteudo))
            return Rumo::desfazer;
        // Part of it deleted; the new folder there.
        if (da_nova && nova == m.para) return Rumo::concluir;
        // The new folder not found: its disk is out, or it was renamed.
        return Rumo::esperar_nova;
    }
    // The old folder under neither name: the new place not found.
    if (!da_nova) return Rumo::esperar_nova;
    // The new folder is the old one, renamed within one disk; or the setting names the new
    // folder, which it does only once the new folder held the whole library: the move itself
    // renamed or deleted the old folder, and what the player changed since is the library's.
    if (antiga_em(m, nova) || (nova == m.para && ajuste_nomeia(m.para))) return Rumo::concluir;
    // Nothing of the old folder was deleted: it is on a disk that is out (or was renamed), and
    // may hold saves newer than the copy.
    return Rumo::esperar_antiga;
}

// A free name beside `p` for the version a newer file replaces: "<name>.anterior", then
// "<name>.anterior-2"...
fs::path anterior_de(const fs::path& p) {
    const fs::path base = p.parent_path() / (p.filename().string() + SUFIXO_ANTERIOR);
    if (!existe(base)) return base;
    for (int n = 2; n < 1000; ++n) {
        fs::path q = base;
        q += "-" + std::to_string(n);
        if (!existe(q)) return q;
    }
    throw ErroMudanca(i18n::frase("mudanca.anteriores_demais", {{"arquivo", p.string()}}));
}

// A file of the aside folder into the library at `la`: renamed when both lie on one disk,
// else copied with its time to "<name>.tavix-movendo-<marca>" beside `la` (`marca` comes from
// the move's token: no file of the player's bears it, and the next pass of the same move, after
// a stop, writes the same name again) and renamed there, so that a stop never leaves part of it
// under its name.
void trazer(const fs::path& de, const fs::path& la, const std::string& marca) {
    std::error_code ec;
    fs::rename(de, la, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("arquivo da pasta antiga", de, la, ec);
    const fs::path temp = la.parent_path() / (la.filename().string() + SUFIXO_COPIA + "-" + marca);
    fs::copy_file(de, temp, fs::copy_options::overwrite_existing);
    fs::last_write_time(temp, fs::last_write_time(de));
    fs::rename(temp, la);
}

// What reached the aside folder after the copy goes into the library: a file the new folder
// lacks, or holds in an older version (by more than the two seconds a card formatted FAT
// keeps), with the version it replaces kept beside it (`anterior_de`); a folder or a link the
// new folder lacks. What the new folder holds as new or newer stays in the aside folder. The
// number of files brought in.
std::size_t trazer_mais_novos(const fs::path& velha, const fs::path& nova, const std::string& marca) {
    struct Item {
        fs::path caminho;
        struct stat st;
    };
    std::vector<Item> itens;
    std::error_code ec;
    // Listed first: what is brought in leaves the folder being walked.
    for (fs::recursive_directory_iterator it(velha, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), velha)) continue;
        Item i{it->path(), {}};
        if (::lstat(i.caminho.c_str(), &i.st) == 0) itens.push_back(std::move(i));
    }
    std::size_t trazidos = 0;
    for (const auto& i : itens) {
        const fs::path la = nova / i.caminho.lexically_relative(velha);
        try {
            struct stat b {};
            const bool ha = ::lstat(la.c_str(), &b) == 0;
            if (S_ISDIR(i.st.st_mode)) {
                if (!ha) fs::create_directory(la);
                continue;
            }
            if (S_ISLNK(i.st.st_mode)) {
                if (!ha) fs::create_symlink(fs::read_symlink(i.caminho), la);
                continue;
            }
            if (!S_ISREG(i.st.st_mode)) continue;
            if (ha) {
                if (!S_ISREG(b.st_mode) || i.st.st_mtim.tv_sec - b.st_mtim.tv_sec <= 2) continue;
                const fs::path anterior = anterior_de(la);
                fs::rename(la, anterior);
                log("versão anterior guardada ao lado: " + anterior.string());
            }
            trazer(i.caminho, la, marca);
            ++trazidos;
            log("arquivo mais novo da pasta antiga levado para a pasta dos jogos: " + la.string());
        } catch (const std::exception& e) {
            log("arquivo da pasta antiga não levado para a pasta dos jogos (" + i.caminho.string() + "): " + e.what());
        }
    }
    return trazidos;
}

// How a move ended: what is left of the old folder, whether it was kept because the new
// folder lacks some of it (rather than would not go), and how many newer files went in.
struct Fim {
    std::optional<fs::path> sobra;
    bool guardada = false;
    std::size_t trazidos = 0;
};

// From a verified copy on: the old folder steps aside, the copy takes its name, the setting
// and the link name the new folder, then the old folder goes. Each step can be repeated.
Fim concluir(Marcador m) {
    const fs::path copia = copia_de(m.para);
    const bool com_copia = copia_em(m, copia);
    const fs::path nova = com_copia ? copia : m.para;
    switch (rumo_de(m, nova)) {
    case Rumo::concluir: break;
    case Rumo::desfazer:
        desfazer(m, i18n::frase("mudanca.nova_incompleta", {{"para", m.para.string()}, {"de", m.de.string()}}));
    case Rumo::esperar_nova: throw ErroMudanca(esperando(m.para));
    case Rumo::esperar_antiga: throw ErroMudanca(esperando(m.de));
    }
    // The old folder steps aside before the copy takes its name: an old folder that may not
    // be renamed (a mount point, a folder whose parent takes no changes) is found while the
    // copy can still be thrown away with nothing moved.
    if (antiga_em(m, m.de) && !mesma(m.de, m.para)) {
        if (existe(m.velha)) {
            // What an earlier move could not delete, left for the player: this folder steps
            // aside under a free name, recorded before the rename.
            m.velha = nome_livre(velha_de(m.de));
            gravar_marcador(m);
        }
        std::error_code ec;
        fs::rename(m.de, m.velha, ec);
        if (ec) {
            const i18n::Frase msg = i18n::frase(
                "mudanca.nao_renomeia", {{"pasta", m.de.string()}, {"causa", paths::causa(ec)}});
            if (!com_copia) throw ErroMudanca(msg);
            desfazer(m, msg);
        }
        etapa("afastada");
    }
    if (com_copia) {
        std::error_code ec;
        fs::rename(copia, m.para, ec);
        if (ec) {
            // Something took the new place meanwhile: the old folder comes back to its name
            // and the copy goes.
            const i18n::Frase msg = i18n::frase(
                "mudanca.copia_sem_nome", {{"pasta", m.para.string()}, {"causa", paths::causa(ec)}});
            if (!paths::e_pasta_real(m.de) && antiga_em(m, m.velha)) fs::rename(m.velha, m.de);
            if (!antiga_em(m, m.de)) throw ErroMudanca(msg);
            desfazer(m, msg);
        }
        etapa("renomeado");
    }
    db::set_setting("roms_dir", m.para.string());
    ligar_padrao(m.para);
    etapa("configurado");
    // Only the old folder itself is deleted, and only once the new folder holds every entry
    // of it; what reached it after the copy goes into the new folder first.
    Fim fim;
    bool apagada = true;
    if (antiga_em(m, m.velha)) {
        if (!cobre(m.para, m.velha)) fim.trazidos = trazer_mais_novos(m.velha, m.para, m.ficha_de->substr(0, 12));
        if (cobre(m.para, m.velha)) {
            apagada = apagar_marcada(m.velha, "apagando");
        } else {
            // Kept whole, and named to the player.
            log("a pasta " + m.velha.string() + " não foi apagada: nem tudo o que ela tem está em " + m.para.string());
            apagada = false;
            fim.guardada = true;
        }
    } else {
        // A stop between the old folder's token and the folder itself leaves it empty.
        tirar_se_vazia(m.velha);
        if (existe(m.velha))
            log("a pasta " + m.velha.string() + " não é a pasta antiga desta mudança; nada foi apagado nela");
    }
    etapa("apagado");
    apagar_marcador();
    tirar_ficha(m.para);
    log("pasta dos jogos em " + m.para.string());
    if (apagada) return fim;
    log("a pasta antiga não pôde ser apagada por inteiro; fica para o jogador apagar: " + m.velha.string());
    fim.sobra = m.velha;
    return fim;
}

Relato relato(Relato::Desfecho desfecho, const i18n::Frase& texto, std::optional<fs::path> guardada = {}) {
    return {desfecho, texto.na_lingua, std::move(guardada), texto.pt};
}

// A failure in both of its forms.
i18n::Frase frase_de(const Erro& e) { return {e.what(), e.na_lingua()}; }

// An undone move's record: once the copy's disk is back the copy goes (under the copy's
// name; under the new one only as it was made); a copy the player changed, or a folder
// without the proof, is left alone. While the disk is out the record moves aside.
Relato apagar_copia_desfeita(const Marcador& m) {
    const fs::path copia = copia_de(m.para);
    Relato r;
    switch (apagar_copia(m)) {
    case Copia::fora:
        guardar_pendente(m);
        log("mudança desfeita; " + esperando_copia(m).pt);
        return relato(Relato::Desfecho::pendente, i18n::frase("mudanca.desfeita_pendente") + " " + esperando_copia(m));
    case Copia::apagada:
        log("cópia de uma mudança desfeita apagada: " + copia.string());
        r = relato(Relato::Desfecho::copia_apagada, i18n::frase("mudanca.copia_apagada", {{"pasta", copia.string()}}));
        break;
    case Copia::mantida:
        r = relato(Relato::Desfecho::copia_mantida,
                   i18n::frase("mudanca.copia_mantida", {{"pasta", m.para.parent_path().string()}}));
        break;
    case Copia::nenhuma: break;
    }
    apagar_marcador();
    return r;
}

Relato relato_de_fim(const Marcador& m, const Fim& f) {
    i18n::Frase t = i18n::frase("mudanca.concluida", {{"pasta", m.para.string()}});
    if (f.trazidos > 0) t = t + " " + i18n::frase("mudanca.trazidos", {{"n", f.trazidos}, {"sufixo", SUFIXO_ANTERIOR}});
    if (f.sobra) t = t + "\n" + i18n::frase(f.guardada ? "mudanca.guardada" : "mudanca.sobra") + "\n" + f.sobra->string();
    return relato(Relato::Desfecho::concluida, t, f.sobra);
}

// With the lock held, the marker of a move whose owner is gone. A move that waits for a
// folder raises ErroMudanca with the folder it waits for.
Relato retomar_travado(const Marcador& m) {
    if (m.etapa == ETAPA_DESFEITO) return apagar_copia_desfeita(m);
    const i18n::Frase desfeita = i18n::frase("mudanca.desfeita") + " ";
    try {
        if (m.etapa == ETAPA_COPIA) {
            // The old folder under its name is the library, whatever the new place holds.
            if (antiga_em(m, m.de)) {
                desfazer(m, i18n::frase("mudanca.copia_nao_terminou", {{"para", m.para.string()}, {"de", m.de.string()}}));
            }
            // Not renamed within one disk: the old folder is on a disk that is out (with the new
            // folder, when both lie on one disk), or the player renamed or deleted it. A copy
            // of this move may hold the only copy of what the player deleted, and one disk that
            // is out may hold the library renamed or not: the marker stays for a start with the
            // folder back.
            if (!antiga_em(m, m.para)) throw ErroMudanca(esperando(m.de));
            // Renamed within one disk before the marker could say so.
        }
        const Fim f = concluir(m);
        log("mudança interrompida concluída");
        return relato_de_fim(m, f);
    } catch (const Pendente& e) {
        log(std::string("mudança interrompida desfeita: ") + e.what());
        return relato(Relato::Desfecho::pendente, desfeita + frase_de(e));
    } catch (const Recusada& e) {
        log(std::string("mudança interrompida não concluída: ") + e.what());
        return relato(Relato::Desfecho::de_lado, frase_de(e));
    } catch (const Encerrada& e) {
        log(std::string("mudança interrompida não concluída: ") + e.what());
        return relato(Relato::Desfecho::desfeita, desfeita + frase_de(e));
    }
}

// What a marker kept aside tells the player: nothing was touched, and which folders it named
// are there to look at.
i18n::Frase texto_de_lado(const i18n::Frase& motivo, const std::optional<Marcador>& m,
                          const std::optional<fs::path>& guardado) {
    const fs::path arquivo = guardado ? *guardado : caminho_marcador();
    i18n::Frase t = i18n::frase("mudanca.de_lado", {{"motivo", motivo}, {"arquivo", arquivo.string()}});
    if (!m) return t;
    std::string pastas;
    for (const fs::path& p : {m->de, m->velha, m->para, copia_de(m->para)})
        if (existe(p)) pastas += "\n" + p.string();
    if (!pastas.empty()) t = t + " " + i18n::frase("mudanca.confira_pastas") + pastas;
    return t;
}

// With the lock held: the marker left by a move whose owner is gone is finished or undone,
// or kept aside when it may not be acted on.
Relato tratar_marcador() {
    const Leitura l = ler();
    if (!l.marcador) {
        if (l.defeito.pt.empty()) return {};
        const auto guardado = recusar_marcador(l.defeito.pt);
        return relato(Relato::Desfecho::de_lado, texto_de_lado(l.defeito, std::nullopt, guardado));
    }
    if (const auto motivo = motivo_para_recusar(*l.marcador)) {
        const auto guardado = recusar_marcador(motivo->pt);
        return relato(Relato::Desfecho::de_lado, texto_de_lado(*motivo, l.marcador, guardado));
    }
    return retomar_travado(*l.marcador);
}

void exigir_sem_downloads() {
    // Any game's claim held (a download, or a game just downloaded and played from TEMP).
    if (const auto job = jobs::reivindicacao_viva()) {
        log("mudança recusada: o job " + job->job + " tem dono vivo" + (job->jogo_aberto ? " (jogo aberto)" : ""));
        throw ErroMudanca(i18n::frase(job->jogo_aberto ? "mudanca.jogo_aberto" : "mudanca.download_vivo"));
    }
}

}  // namespace

SemEspaco::SemEspaco(const fs::path& destino, std::uintmax_t need, std::uintmax_t free)
    : ErroMudanca(i18n::frase("mudanca.sem_espaco",
                              {{"pasta", destino.string()}, {"ocupa", legivel(need)}, {"livre", legivel(free)}},
                              {{"pasta", destino.string()},
                               {"ocupa", i18n::tamanho(static_cast<double>(need))},
                               {"livre", i18n::tamanho(static_cast<double>(free))}})),
      need(need),
      free(free) {}

std::optional<Marcador> ler_marcador() {
    const Leitura l = ler();
    if (!l.defeito.pt.empty()) log("registro da mudança ilegível: " + l.defeito.pt);
    return l.marcador;
}

bool em_andamento() {
    return !paths::DATA_DIR.empty() && trava::ocupada(caminho_trava());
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

// A folder that is the root of a mounted disk: it cannot be renamed, nor take another
// folder's place.
bool raiz_de_disco(const fs::path& p) {
    struct stat a {}, b {};
    return ::lstat(p.c_str(), &a) == 0 && S_ISDIR(a.st_mode) && ::stat(p.parent_path().c_str(), &b) == 0 &&
           a.st_dev != b.st_dev;
}

// The undone move's copy is at its name or the new one, with its token.
bool copia_achada(const Marcador& m) { return copia_em(m, copia_de(m.para)) || copia_em(m, m.para); }

// The records of undone moves whose copies are back: each becomes the marker again and its
// copy goes (or is left to the player, when it is the player's now); one whose copy is not
// found stays as it is. A record that cannot be read, or is no undone move's, is set aside
// like a marker and reported. What was done is added to `r`.
Relato tratar_pendentes(Relato r) {
    for (const auto& p : pendentes()) {
        if (existe(caminho_marcador())) break;
        const Leitura l = ler(p);
        const bool desfeito = l.marcador && l.marcador->etapa == ETAPA_DESFEITO;
        if (desfeito && l.marcador->ficha_de && l.marcador->ficha_copia && !copia_achada(*l.marcador)) {
            log("a cópia de uma mudança desfeita espera pelo disco de " + l.marcador->para.parent_path().string());
            continue;
        }
        fs::rename(p, caminho_marcador());
        Relato c;
        if (l.marcador && !desfeito) {
            const i18n::Frase motivo = i18n::frase("mudanca.motivo_etapa_registro");
            const auto guardado = recusar_marcador(motivo.pt);
            c = relato(Relato::Desfecho::de_lado, texto_de_lado(motivo, l.marcador, guardado));
        } else {
            c = tratar_marcador();
        }
        if (c.texto.empty()) continue;
        if (r.texto.empty()) {
            r = c;
        } else {
            r.texto += "\n" + c.texto;
            r.registro += "\n" + c.registro;
        }
    }
    return r;
}

// The player points the games folder at a folder that carries a token: the records of
// undone moves that name it as their copy are dropped, so that none of them deletes it.
void esquecer_registros_de(const fs::path& pasta) {
    const auto ficha = ficha_da_pasta(pasta);
    if (!ficha) return;
    for (const auto& p : pendentes()) {
        const Leitura l = ler(p);
        if (!l.marcador || l.marcador->ficha_copia != ficha) continue;
        std::error_code ec;
        fs::remove(p, ec);
        log("registro de cópia esquecido: a pasta " + pasta.string() + " é a pasta dos jogos agora (" + p.string() + ")");
    }
}

// A marker left by a move whose owner is gone is finished or undone first. One that waits for
// a folder blocks nothing: it stays as it is (a new move sets it aside just before it writes
// its own).
void tratar_marcador_antes() {
    Relato::Desfecho d = Relato::Desfecho::nenhum;
    try {
        d = tratar_marcador().desfecho;
    } catch (const ErroMudanca& e) {
        log(std::string("mudança interrompida ainda esperando: ") + e.what());
        return;
    }
    // A copy recorded until its disk is back, or a marker kept aside, is no reason to refuse.
    if (d == Relato::Desfecho::concluida || d == Relato::Desfecho::desfeita || d == Relato::Desfecho::copia_apagada) {
        throw ErroMudanca(i18n::frase("mudanca.acabou_de_ser_retomada"));
    }
}

std::optional<fs::path> mover_travado(fs::path de, const fs::path& para) {
    exigir_nome_livre(para);
    tratar_marcador_antes();
    exigir_sem_downloads();
    // The library itself moves, not a link that leads to it.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(de, ec))) {
        const fs::path fim = fs::canonical(de, ec);
        if (ec) {
            const fs::path alvo = fs::read_symlink(de, ec);
            const i18n::Frase para_onde = ec ? i18n::frase("mudanca.uma_pasta") : i18n::Frase{alvo.string(), alvo.string()};
            throw ErroMudanca(i18n::frase("mudanca.atalho", {{"pasta", de.string()}, {"alvo", para_onde.pt}},
                                          {{"pasta", de.string()}, {"alvo", para_onde.na_lingua}}));
        }
        de = normal(fim);
    }
    if (raiz_de_disco(de)) {
        throw ErroMudanca(i18n::frase("mudanca.raiz_de", {{"pasta", de.string()}}));
    }
    if (raiz_de_disco(para)) {
        throw ErroMudanca(
            i18n::frase("mudanca.raiz_para", {{"pasta", para.string()}, {"exemplo", (para / "roms").string()}}));
    }
    // The aside name is one nothing holds (a leftover of an earlier move keeps its own).
    Marcador m;
    m.de = de;
    m.para = para;
    m.etapa = ETAPA_COPIA;
    m.velha = existe(velha_de(de)) ? nome_livre(velha_de(de)) : velha_de(de);
    m.pid = static_cast<std::int64_t>(::getpid());
    fs::create_directories(para.parent_path());
    if (fs::is_symlink(fs::symlink_status(para)) && !paths::existe(para)) fs::remove(para);
    // The copies of undone moves that are back go first (a move to the same place finds the
    // copy's name free); each is known by its own token, so no record ever deletes the copy
    // this move makes.
    try {
        const Relato r = tratar_pendentes({});
        if (!r.registro.empty()) log("antes da mudança: " + r.registro);
    } catch (const std::exception& e) {
        log(std::string("registros de cópias não tratados: ") + e.what());
    }
    // The copy's name is free: an empty folder there goes, anything else is not this move's.
    const fs::path copia = copia_de(para);
    tirar_se_vazia(copia);
    if (existe(copia)) {
        throw ErroMudanca(i18n::frase("mudanca.copia_existe", {{"pasta", copia.string()}}));
    }
    // A marker that waits for its folder keeps its record, under a name of its own.
    if (existe(caminho_marcador())) recusar_marcador("uma mudança nova começou enquanto esta esperava");
    // The old folder's token, in it before the marker records it: a folder without it is
    // never renamed or deleted by this move.
    try {
        m.ficha_de = escrever_ficha(de);
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca(i18n::frase("mudanca.ficha_nao_gravada", {{"pasta", de.string()}, {"causa", paths::causa(e.code())}}));
    }
    gravar_marcador(m);
    etapa("marcador");
    log("movendo a pasta dos jogos: " + de.string() + " -> " + para.string());
    fs::rename(de, para, ec);
    if (ec && ec != std::errc::cross_device_link) {
        apagar_marcador();
        tirar_ficha(de);
        throw ErroMudanca(
            i18n::frase("mudanca.nao_moveu", {{"pasta", para.string()}, {"causa", paths::causa(ec)}}));
    }
    if (ec) {
        try {
            copiar_verificado(de, copia, m);
        } catch (...) {
            apagar_marcador();
            tirar_ficha(de);
            throw;
        }
    } else {
        etapa("renomeado");
    }
    m.etapa = ETAPA_COPIADO;
    // What the new place holds, for whoever finishes the move to check it against.
    m.conteudo = conteudo_de(ec ? copia : para);
    gravar_marcador(m);
    etapa("copiado");
    const Fim f = concluir(m);
    if (f.trazidos > 0) log(std::to_string(f.trazidos) + " arquivo(s) mais novo(s) da pasta antiga levados para a nova");
    return f.sobra;
}

}  // namespace

void exigir_nome_livre(const fs::path& para) {
    for (const fs::path& p : {normal(para), sitio(para), destino(para)}) {
        for (const auto& parte : p) {
            if (!nome_da_mudanca(parte.string())) continue;
            throw ErroMudanca(
                i18n::frase("mudanca.nome_reservado", {{"pasta", para.string()}, {"nome", parte.string()}}));
        }
    }
}

void apontar(const fs::path& entrada) {
    const fs::path para = normal(entrada);
    detail::TravaDaMudanca trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        exigir_nome_livre(para);
        tratar_marcador_antes();
        // The setting never names a folder that is not there: it is made (also when the
        // current games folder's disk is out), or the choice is refused.
        std::error_code ec;
        fs::create_directories(para, ec);
        if (!paths::e_pasta(para)) {
            throw ErroMudanca(i18n::frase(
                "mudanca.pasta_nao_criada",
                {{"pasta", para.string()}, {"causa", paths::causa(ec ? ec : std::make_error_code(std::errc::not_a_directory))}}));
        }
        esquecer_registros_de(para);
        db::set_setting("roms_dir", para.string());
        ligar_padrao(para);
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca(
            i18n::frase("mudanca.falhou", {{"causa", paths::causa(e.code())}, {"pasta", e.path1().string()}}));
    }
}

std::optional<fs::path> mover(const fs::path& de, const fs::path& para) {
    detail::TravaDaMudanca trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        return mover_travado(normal(de), normal(para));
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca(
            i18n::frase("mudanca.falhou", {{"causa", paths::causa(e.code())}, {"pasta", e.path1().string()}}));
    }
}

namespace {

// The marker, markers being written and the undone moves' records in the data folder.
std::vector<fs::path> marcadores() {
    const std::string prefixo = std::string(ARQUIVO_MARCADOR) + ".";
    std::vector<fs::path> r;
    std::error_code ec;
    for (fs::directory_iterator it(paths::DATA_DIR, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (nome == ARQUIVO_MARCADOR || nome.rfind(prefixo, 0) == 0 || nome.rfind(PREFIXO_PENDENTE, 0) == 0)
            r.push_back(it->path());
    }
    return r;
}

}  // namespace

bool ha_registro() {
    try {
        return !paths::DATA_DIR.empty() && !marcadores().empty();
    } catch (...) {
        return false;
    }
}

Relato retomar() {
    try {
        // Every start of either program passes here: the lock is only taken when a marker
        // (or one being written when its process died) or a copy's record is there, so that a
        // start never looks like a move to a process that asks meanwhile.
        const std::string prefixo = std::string(ARQUIVO_MARCADOR) + ".";
        if (marcadores().empty()) return {};
        detail::TravaDaMudanca trava;
        if (!trava) return {};
        std::error_code ec;
        for (const auto& p : marcadores()) {
            if (p.filename().string().rfind(prefixo, 0) == 0) fs::remove(p, ec);
        }
        // Holding the lock means no move runs anywhere, whatever process the marker names.
        Relato r;
        try {
            r = tratar_marcador();
        } catch (const ErroMudanca& e) {
            log(std::string("mudança interrompida não retomada: ") + e.what());
            return relato(Relato::Desfecho::esperando, frase_de(e));
        }
        // The copies of undone moves that are back: each record becomes the marker again and
        // its copy goes; one whose copy is still not found stays as it is.
        r = tratar_pendentes(r);
        return r;
    } catch (const std::exception& e) {
        log(std::string("mudança interrompida não retomada: ") + e.what());
        return {Relato::Desfecho::esperando, i18n::t("mudanca.nao_retomada") + " " + para_o_jogador(e), {},
                i18n::frase("mudanca.nao_retomada").pt + " " + e.what()};
    }
}

namespace detail {

TravaDaMudanca::TravaDaMudanca() : trava_(caminho_trava()) { trava_.tentar(); }

std::function<void(std::string_view)>& gancho_etapa() {
    static std::function<void(std::string_view)> g;
    return g;
}

}  // namespace detail

}  // namespace tavix::mudanca
