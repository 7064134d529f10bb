#include "tavix_core/mudanca.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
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
#include "tavix_core/partidas.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::mudanca {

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

// The token the folder `p` carries (not followed when it is a link); none when it carries
// none that can be read. The token is a small regular file, or there is none: the open never
// blocks and follows no link, and a FIFO, a device, a folder or a file larger than a token
// there is no token.
std::optional<std::string> ficha_da_pasta(const fs::path& p) {
    if (!paths::e_pasta_real(p)) return std::nullopt;
    auto t = paths::ler_pequeno(p / ARQUIVO_FICHA, 64);
    if (!t || !ficha_valida(*t)) return std::nullopt;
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
    if (m.ficha_de) j["ficha_de"] = *m.ficha_de;
    if (m.ficha_copia) j["ficha_copia"] = *m.ficha_copia;
    if (m.vazia) j["vazia"] = true;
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
        (*et != ETAPA_COPIA && *et != ETAPA_COPIADO && *et != ETAPA_DESFEITO && *et != ETAPA_CONCLUIDO)) {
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
    // Fields earlier versions wrote and nothing reads any more ("pid", the counts "arquivos"
    // and "bytes", the time "hora"): still checked, so a marker that holds nonsense there is
    // kept aside as before, but they decide nothing.
    if (const auto it = j->find("pid"); it != j->end()) {
        const auto pid = numeros::inteiro(*it, {.nao_negativo = true});
        if (!pid || *pid > std::numeric_limits<pid_t>::max()) {
            r.defeito = i18n::frase("mudanca.motivo_pid");
            return r;
        }
    }
    const auto arquivos = j->find("arquivos");
    const auto bytes = j->find("bytes");
    if (arquivos != j->end() || bytes != j->end()) {
        const auto a = arquivos != j->end() ? numeros::inteiro(*arquivos, {.nao_negativo = true}) : std::nullopt;
        const auto b = bytes != j->end() ? numeros::inteiro(*bytes, {.nao_negativo = true}) : std::nullopt;
        if (!a || !b) {
            r.defeito = i18n::frase("mudanca.motivo_tamanhos");
            return r;
        }
    }
    if (const auto it = j->find("vazia"); it != j->end()) {
        if (!it->is_boolean()) {
            r.defeito = i18n::frase("mudanca.motivo_fichas");
            return r;
        }
        m.vazia = it->get<bool>();
    }
    // The tokens of the old folder and of the copy.
    auto ficha = [&](const char* chave, std::optional<std::string>& destino) {
        const auto it = j->find(chave);
        if (it == j->end()) return true;
        if (!it->is_string() || !ficha_valida(it->get<std::string>())) return false;
        destino = it->get<std::string>();
        return true;
    };
    bool hora_ok = true;
    if (const auto it = j->find("hora"); it != j->end()) hora_ok = numeros::inteiro(*it, {.nao_negativo = true}).has_value();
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
// the new folder, the move goes on forward wherever the old folder is; neither folder may
// hold the other; and the new folder may not bear a name the move gives its own. Records of
// a folder that waits to be deleted ("desfeito", "concluido") delete by the rule alone, and
// may always be acted on.
std::optional<i18n::Frase> motivo_para_recusar(const Marcador& m) {
    const fs::path de = sitio(m.de);
    const fs::path para = sitio(m.para);
    if (paths::dentro(de, para) || paths::dentro(para, de))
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
    if (m.etapa == ETAPA_DESFEITO || m.etapa == ETAPA_CONCLUIDO || nomeada(m.de)) return std::nullopt;
    if (m.etapa == ETAPA_COPIADO && nomeada(m.para)) return std::nullopt;
    return i18n::frase("mudanca.motivo_origem", {{"de", m.de.string()}, {"loja", da_loja.front().string()}});
}

// Makes `b` hold what `a` holds: entries missing or different in `b` are copied (files with
// their times, links as links), entries `a` lacks are removed; the tokens at the top of both
// stay their own. `b` is the copy this move is making, which nobody else writes in. Returns
// the changes made; a pass that changes nothing found both alike by size and time (what it
// left out is never deleted for it: the old folder is deleted by `apagar_o_que_fica` alone,
// which compares contents).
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

// The file `vai` is wholly in the file `fica`: both regular files (no link followed), not one
// file under two names, and every byte of `vai` at the same offset of `fica` (a copy cut short
// by a stop holds the first bytes of its file). Read without blocking; false on any doubt.
bool bytes_ficam(const fs::path& vai, const fs::path& fica) {
    const int a = ::open(vai.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (a < 0) return false;
    const int b = ::open(fica.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (b < 0) {
        ::close(a);
        return false;
    }
    struct stat sa {}, sb {};
    bool igual = ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
                 !(sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) && sa.st_size <= sb.st_size;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    off_t lido = 0;
    while (igual && lido < sa.st_size) {
        const ssize_t n = ::pread(a, ba.data(), ba.size(), lido);
        if (n <= 0) {
            igual = n == 0 && lido == sa.st_size;
            break;
        }
        ssize_t m = 0;
        while (m < n) {
            const ssize_t k = ::pread(b, bb.data() + m, static_cast<std::size_t>(n - m), lido + m);
            if (k <= 0) break;
            m += k;
        }
        igual = m == n && std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(n)) == 0;
        lido += n;
    }
    // The file that goes did not grow meanwhile.
    struct stat depois {};
    igual = igual && ::fstat(a, &depois) == 0 && depois.st_size == lido;
    ::close(a);
    ::close(b);
    return igual;
}

// What a folder that went (or was to go) still holds.
struct Resto {
    std::int64_t itens = 0;
    std::vector<std::string> exemplos;  // a few of them, by their path inside the folder
    bool vazio() const { return itens == 0; }
};

Resto resto_de(const fs::path& pasta) {
    Resto r;
    if (!paths::e_pasta_real(pasta)) return r;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), pasta)) continue;
        std::error_code e2;
        if (it->is_directory(e2) && !it->is_symlink(e2)) continue;
        ++r.itens;
        if (r.exemplos.size() < 5) r.exemplos.push_back(it->path().lexically_relative(pasta).string());
    }
    return r;
}

// The one rule by which the move deletes anything of the player's. An entry of the folder
// `vai` (the one that goes: the old folder after a finished move, the copy after an undone
// one) is deleted only where the folder `fica` (the one that stays) holds the same at the same
// place: a file whose bytes are all there (`bytes_ficam`, compared by content), a link to the
// same name, a folder once it is empty and `fica` has one there too. Times, sizes, counts and
// names decide nothing, and what does not pass stays. Then, with nothing else left, `vai`'s
// own token goes (the marker first records that the folder is empty, `m.vazia`, so that a
// start after a stop there knows it went) and the folder itself. `vai` and `fica` one folder
// (under two names), or one inside the other, deletes nothing. `passo` is reported after each
// entry deleted. Answers what `vai` still holds.
Resto apagar_o_que_fica(const fs::path& vai, const fs::path& fica, Marcador& m, const char* passo) {
    if (!paths::e_pasta_real(vai) || !paths::e_pasta(fica) || mesma(vai, fica)) return resto_de(vai);
    // One inside the other: a file could be compared with itself under another name.
    const fs::path vai_real = destino(vai), fica_real = destino(fica);
    if (paths::dentro(vai_real, fica_real) || paths::dentro(fica_real, vai_real)) return resto_de(vai);
    // Deepest first: a folder is looked at once what it held was.
    std::vector<fs::path> itens;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(vai, ec), fim; !ec && it != fim; it.increment(ec)) {
        if (it.depth() == 0 && e_a_ficha(it->path(), vai)) continue;
        itens.push_back(it->path());
    }
    for (auto i = itens.rbegin(); i != itens.rend(); ++i) {
        const fs::path la = fica / i->lexically_relative(vai);
        struct stat a {}, b {};
        if (::lstat(i->c_str(), &a) != 0 || ::lstat(la.c_str(), &b) != 0) continue;
        bool vai_embora = false;
        if (S_ISREG(a.st_mode)) {
            vai_embora = bytes_ficam(*i, la);
        } else if (S_ISLNK(a.st_mode)) {
            std::error_code e1, e2;
            vai_embora = S_ISLNK(b.st_mode) && fs::read_symlink(*i, e1) == fs::read_symlink(la, e2) && !e1 && !e2;
        } else if (S_ISDIR(a.st_mode)) {
            vai_embora = S_ISDIR(b.st_mode) && !(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
        }
        if (!vai_embora) continue;
        // A folder that still holds something stays (rmdir refuses it).
        if (::remove(i->c_str()) == 0 && passo) etapa(passo);
    }
    Resto r = resto_de(vai);
    if (!r.vazio() || ec) {
        if (ec) ++r.itens;
        return r;
    }
    if (!m.vazia) {
        m.vazia = true;
        gravar_marcador(m);
    }
    std::error_code e2;
    fs::remove(vai / ARQUIVO_FICHA, e2);
    fs::remove(vai, e2);
    return r;
}

// Every entry of the folder `antiga` is in `nova` as well, at the same place and compared by
// content: a file with the same bytes, a link to the same name, a folder. What the copy leaves
// out (sockets, pipes) does not count. False when a part of either cannot be read.
bool cobre(const fs::path& nova, const fs::path& antiga) {
    if (!paths::e_pasta_real(antiga) || !paths::e_pasta(nova)) return false;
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
        } else if (S_ISREG(a.st_mode) && (a.st_size != b.st_size || !bytes_ficam(it->path(), la))) {
            return false;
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

// A folder at `p` that holds nothing but a token (what a kill can leave of a copy before
// its token is recorded, or of a folder whose deletion had reached its token) goes: it holds
// no byte of the player's.
void tirar_se_vazia(const fs::path& p) {
    if (!paths::e_pasta_real(p)) return;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), fim; !ec && it != fim; it.increment(ec))
        if (!e_a_ficha(it->path(), p)) return;
    if (ec) return;
    fs::remove(p / ARQUIVO_FICHA, ec);
    fs::remove(p, ec);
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

// The games folder the store names is `p`: the setting, or the default place without one.
bool e_a_pasta_dos_jogos(const fs::path& p) {
    const auto valor = db::get_setting("roms_dir", nullptr);
    if (valor.is_string() && !valor.get<std::string>().empty()) return ajuste_nomeia(p);
    return e_padrao(p);
}

// How a wait reads: the folder waited for "não foi encontrada" (with what to do), and each
// other folder of the marker that is there, with or without this move's token: a folder that
// is there is never said to be missing.
i18n::Frase esperando(const Marcador& m, const fs::path& pasta) {
    i18n::Frase t = i18n::frase("mudanca.esperando", {{"pasta", pasta.string()}}) + " " +
                    i18n::frase("mudanca.esperando_outra");
    for (const fs::path& p : {m.de, m.velha, m.para, copia_de(m.para)}) {
        if (p == pasta || !paths::e_pasta_real(p)) continue;
        t = t + " " + i18n::frase(da_mudanca(m, p) ? "mudanca.esta_la" : "mudanca.sem_marca", {{"pasta", p.string()}});
    }
    return t;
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

// The records of folders that wait for their disks to be deleted, oldest first.
std::vector<fs::path> pendentes() {
    std::vector<fs::path> r;
    for (int n = 1; n < 1000; ++n)
        if (existe(caminho_pendente(n))) r.push_back(caminho_pendente(n));
    return r;
}

// The marker becomes a record of its own at `etapa` ("desfeito": the copy of an undone move
// goes; "concluido": the old folder of a finished one goes), so that it refuses no new games
// folder; once that folder and the one that stays are both found, a start makes it the marker
// again and deletes by the rule.
void guardar_pendente(Marcador m, const char* etapa_nova) {
    m.etapa = etapa_nova;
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

// What a folder left holds, for the player: the folder, then some of what it still holds.
i18n::Frase o_que_ficou(const fs::path& pasta, const Resto& r) {
    std::string lista = "\n" + pasta.string();
    for (const auto& e : r.exemplos) lista += "\n  " + e;
    if (r.itens > static_cast<std::int64_t>(r.exemplos.size()))
        lista += "\n  " + i18n::frase("mudanca.e_mais", {{"n", r.itens - static_cast<std::int64_t>(r.exemplos.size())}}).na_lingua;
    return {lista, lista};
}

// The message of an undone move whose copy waits for its disk to be deleted; a folder at the
// copy's name or the new one that is there without the copy's token is named as such, never
// as on a disk that is out.
i18n::Frase esperando_copia(const Marcador& m) {
    i18n::Frase t = i18n::frase("mudanca.esperando_copia", {{"pasta", m.para.parent_path().string()}, {"de", m.de.string()}});
    for (const fs::path& p : {copia_de(m.para), m.para})
        if (paths::e_pasta_real(p) && !copia_em(m, p)) t = t + " " + i18n::frase("mudanca.sem_marca", {{"pasta", p.string()}});
    return t;
}

// The copy of an undone move, at the copy's name or at the new one: deleted by the rule
// against the old folder (the library), unless it is the games folder now. None when the
// copy was not found (its disk is out); else what it still holds (nothing when it went).
struct FimDaCopia {
    bool achada = false;
    fs::path onde;
    Resto resto;
};
FimDaCopia apagar_copia(Marcador& m) {
    FimDaCopia f;
    const fs::path copia = copia_de(m.para);
    if (!m.ficha_copia) {
        tirar_se_vazia(copia);
        f.achada = true;
        return f;
    }
    for (const fs::path& p : {copia, m.para}) {
        if (!copia_em(m, p)) continue;
        f.achada = true;
        f.onde = p;
        if (e_a_pasta_dos_jogos(p) || mesma(p, paths::roms_dir())) {
            log("a cópia " + p.string() + " é a pasta dos jogos agora; nada foi apagado nela");
            f.resto = resto_de(p);
            ++f.resto.itens;
            return f;
        }
        // Compared with the library wherever it is now (the old folder, or a games folder
        // chosen since): when it is not there, nothing can be proved, so the copy waits.
        const fs::path biblioteca = destino(paths::roms_dir());
        if (!paths::e_pasta(biblioteca)) {
            f.achada = false;
            return f;
        }
        etapa("desfazendo");
        f.resto = apagar_o_que_fica(p, biblioteca, m, "desfazendo");
        if (!f.resto.vazio()) tirar_ficha(p);
        return f;
    }
    // Not found: gone (its deletion reached its end) or on a disk that is out.
    tirar_se_vazia(copia);
    f.achada = m.vazia;
    return f;
}

// Gives the library back to the old folder: only while the setting does not name the new
// folder (from there on a move only goes forward). An old folder that stepped aside (known
// by its token) gets its name back, a link the move left at its name going first. The link
// at the default place leads to it again. Then the copy goes by the rule (`apagar_copia`);
// one that cannot be found is recorded until it is back.
[[noreturn]] void desfazer(Marcador m, const i18n::Frase& msg) {
    if (ajuste_nomeia(m.para)) throw ErroMudanca(esperando(m, m.para));
    if (!antiga_em(m, m.de)) {
        if (!antiga_em(m, m.velha)) {
            recusar_marcador("a pasta antiga não está em " + m.de.string() + " nem em " + m.velha.string());
            throw Recusada(msg + " " +
                           i18n::frase("mudanca.antiga_sumiu", {{"de", m.de.string()}, {"velha", m.velha.string()}}));
        }
        if (fs::is_symlink(fs::symlink_status(m.de))) fs::remove(m.de);
        fs::rename(m.velha, m.de);
        log("a pasta dos jogos voltou ao nome " + m.de.string());
    }
    const fs::path padrao = paths::DEFAULT_ROMS_DIR;
    if (!e_padrao(m.de) && fs::is_symlink(fs::symlink_status(padrao)) && destino(padrao) == sitio(m.para))
        ligar_padrao(m.de);
    // The marker says the copy may go before any of it does: a stop while it is deleted
    // leaves a move that the next start undoes again, never a part of a copy taken for the
    // library.
    if (m.etapa != ETAPA_COPIA) {
        m.etapa = ETAPA_COPIA;
        gravar_marcador(m);
    }
    const FimDaCopia f = apagar_copia(m);
    if (!f.achada) {
        m.vazia = false;
        guardar_pendente(m, ETAPA_DESFEITO);
        log("mudança desfeita: " + msg.pt + " " + esperando_copia(m).pt);
        throw Pendente(msg + " " + i18n::frase("mudanca.nada_movido") + " " + esperando_copia(m));
    }
    apagar_marcador();
    tirar_ficha(m.de);
    log("mudança desfeita: " + msg.pt);
    i18n::Frase t = msg + " " + i18n::frase("mudanca.nada_movido");
    if (!f.resto.vazio()) t = t + "\n" + i18n::frase("mudanca.copia_ficou", {{"de", m.de.string()}}) + o_que_ficou(f.onde, f.resto);
    throw Encerrada(t);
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
// under its name. The aside folder's file then goes by the rule, as any other.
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

// What reached the aside folder after the copy goes into the library, nothing deleted: a
// file the new folder lacks; one it holds in another version, when the aside folder's was
// written later by more than two seconds, the version it
// replaces kept beside it (`anterior_de`); a folder or a link the new folder lacks. What the
// new folder holds as well, or in a version written later, stays where it is. The number of
// files brought in.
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
                if (!S_ISREG(b.st_mode) || bytes_ficam(i.caminho, la)) continue;
                // Written later by more than the two seconds a card formatted FAT keeps times in
                // (seconds compared as they stand: a time past the year 2262 is no overflow).
                if (i.st.st_mtim.tv_sec <= b.st_mtim.tv_sec || i.st.st_mtim.tv_sec - b.st_mtim.tv_sec <= 2) continue;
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

// A game open now: a play recorded by the launch, or a game played from TEMP under its
// job's claim. Its name; none when no game is open. Never raises.
std::optional<std::string> jogo_aberto() {
    try {
        if (auto j = partidas::aberta()) return j;
        if (const auto job = jobs::reivindicacao_viva(); job && job->jogo_aberto) {
            const auto barra = job->job.find('/');
            return paths::radical(barra == std::string::npos ? job->job : job->job.substr(barra + 1));
        }
    } catch (const std::exception& e) {
        log(std::string("jogos abertos não lidos: ") + e.what());
    }
    return std::nullopt;
}

// How a move ended: what is left of the old folder (`sobra`, with what it holds), and how
// many newer files went in; `adiada` when the old folder waits for its deletion (a game open,
// or its disk out), the marker or a record kept for it.
struct Fim {
    std::optional<fs::path> sobra;
    Resto resto;
    std::size_t trazidos = 0;
    std::optional<i18n::Frase> adiada;
};

// From a verified copy on: the old folder steps aside, the copy takes its name, the setting
// and the link name the new folder, then the old folder goes by the rule. Each step can be
// repeated. `nova` is where the new place is now (the copy, or the new folder).
Fim concluir(Marcador m, const fs::path& nova) {
    const fs::path copia = copia_de(m.para);
    const bool com_copia = nova == copia;
    // The old folder steps aside before the copy takes its name: an old folder that may not
    // be renamed (a mount point, a folder whose parent takes no changes) is found while the
    // copy can still be thrown away with nothing moved.
    if (antiga_em(m, m.de) && !mesma(m.de, nova)) {
        if (existe(m.velha)) {
            // What an earlier move left for the player: this folder steps aside under a free
            // name, recorded before the rename.
            m.velha = nome_livre(velha_de(m.de));
            gravar_marcador(m);
        }
        std::error_code ec;
        fs::rename(m.de, m.velha, ec);
        if (ec) desfazer(m, i18n::frase("mudanca.nao_renomeia", {{"pasta", m.de.string()}, {"causa", paths::causa(ec)}}));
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
            desfazer(m, msg);
        }
        etapa("renomeado");
    }
    db::set_setting("roms_dir", m.para.string());
    ligar_padrao(m.para);
    etapa("configurado");
    Fim fim;
    // Nothing is deleted while a game is open: it may write its saves by the old path at any
    // moment. The marker stays; a start once the game is closed goes on from here.
    if (const auto jogo = jogo_aberto()) {
        log("mudança concluída; a pasta antiga espera o jogo aberto (" + *jogo + ") ser fechado");
        fim.adiada = i18n::frase("mudanca.apagar_depois_do_jogo", {{"pasta", m.velha.string()}, {"jogo", *jogo}});
        fim.sobra = m.velha;
        return fim;
    }
    // The old folder, known by its token: what reached it after the copy goes into the new
    // folder first, then it goes by the rule.
    fs::path antiga;
    for (const fs::path& p : {m.velha, m.de})
        if (!mesma(p, m.para) && antiga_em(m, p)) antiga = p;
    if (antiga.empty()) {
        // A stop between the old folder's token and the folder itself leaves it empty: no
        // byte in it, and the old folder found (emptied).
        const bool havia = paths::e_pasta_real(m.velha);
        tirar_se_vazia(m.velha);
        if (havia && !existe(m.velha)) m.vazia = true;
        if (!m.vazia && m.de != m.para && !antiga_em(m, m.para)) {
            // Not found: on a disk that is out, or renamed. A record of its own waits for it,
            // and refuses nothing.
            guardar_pendente(m, ETAPA_CONCLUIDO);
            tirar_ficha(m.para);
            log("mudança concluída; a pasta antiga " + m.velha.string() + " não foi encontrada e espera o disco dela");
            fim.adiada = i18n::frase("mudanca.antiga_espera", {{"pasta", m.velha.string()}, {"de", m.de.string()}});
            fim.sobra = m.velha;
            return fim;
        }
    } else {
        fim.trazidos = trazer_mais_novos(antiga, m.para, m.ficha_de->substr(0, 12));
        fim.resto = apagar_o_que_fica(antiga, m.para, m, "apagando");
        if (!fim.resto.vazio()) {
            log("a pasta " + antiga.string() + " não foi apagada inteira: " + std::to_string(fim.resto.itens) +
                " item(ns) que " + m.para.string() + " não tem iguais");
            fim.sobra = antiga;
        }
    }
    etapa("apagado");
    apagar_marcador();
    tirar_ficha(m.para);
    if (fim.sobra) tirar_ficha(*fim.sobra);
    log("pasta dos jogos em " + m.para.string());
    return fim;
}

Relato relato(Relato::Desfecho desfecho, const i18n::Frase& texto, std::optional<fs::path> guardada = {}) {
    return {desfecho, texto.na_lingua, std::move(guardada), texto.pt};
}

// A failure in both of its forms.
i18n::Frase frase_de(const Erro& e) { return {e.what(), e.na_lingua()}; }

// What is left of a finished move's old folder, for the player.
i18n::Frase texto_do_fim(const Fim& f) {
    if (f.adiada) return *f.adiada;
    if (!f.sobra) return {};
    return i18n::frase("mudanca.sobra") + o_que_ficou(*f.sobra, f.resto);
}

Relato relato_de_fim(const Marcador& m, const Fim& f) {
    i18n::Frase t = i18n::frase("mudanca.concluida", {{"pasta", m.para.string()}});
    if (f.trazidos > 0) t = t + " " + i18n::frase("mudanca.trazidos", {{"n", f.trazidos}, {"sufixo", SUFIXO_ANTERIOR}});
    if (f.sobra) t = t + "\n" + texto_do_fim(f);
    return relato(Relato::Desfecho::concluida, t, f.sobra);
}

// The new place of a move at "copiado" (or renamed within one disk at "copia"): the copy
// under its own name or the new one, or the old folder renamed to the new name. Empty when
// it is not found.
fs::path nova_de(const Marcador& m) {
    const fs::path copia = copia_de(m.para);
    if (copia_em(m, copia)) return copia;
    if (da_mudanca(m, m.para)) return m.para;
    return {};
}

// A record of a folder that waits to be deleted by the rule: the copy of an undone move
// (compared with the old folder), or the old folder of a finished one (compared with the new
// folder). Done when the folder is found (or went), else kept as a record.
Relato apagar_registrada(Marcador m) {
    if (m.etapa == ETAPA_DESFEITO) {
        const FimDaCopia f = apagar_copia(m);
        if (!f.achada) {
            guardar_pendente(m, ETAPA_DESFEITO);
            log("a cópia de uma mudança desfeita espera pelo disco: " + esperando_copia(m).pt);
            return relato(Relato::Desfecho::pendente, i18n::frase("mudanca.desfeita_pendente") + " " + esperando_copia(m));
        }
        apagar_marcador();
        if (f.onde.empty() || f.resto.vazio()) {
            if (f.onde.empty()) return {};
            log("cópia de uma mudança desfeita apagada: " + f.onde.string());
            return relato(Relato::Desfecho::copia_apagada, i18n::frase("mudanca.copia_apagada", {{"pasta", f.onde.string()}}));
        }
        tirar_ficha(f.onde);
        return relato(Relato::Desfecho::copia_mantida,
                      i18n::frase("mudanca.copia_ficou", {{"de", m.de.string()}}) + o_que_ficou(f.onde, f.resto), f.onde);
    }
    // "concluido": the old folder of a finished move.
    fs::path antiga;
    for (const fs::path& p : {m.velha, m.de})
        if (antiga_em(m, p)) antiga = p;
    if (antiga.empty() || !paths::e_pasta_real(m.para)) {
        tirar_se_vazia(m.velha);
        if (m.vazia && antiga.empty()) {
            apagar_marcador();
            return {};
        }
        guardar_pendente(m, ETAPA_CONCLUIDO);
        return relato(Relato::Desfecho::esperando,
                      i18n::frase("mudanca.antiga_espera", {{"pasta", m.velha.string()}, {"de", m.de.string()}}));
    }
    if (e_a_pasta_dos_jogos(antiga)) {
        // The player made it the games folder again: it is the library, nothing goes.
        apagar_marcador();
        tirar_ficha(antiga);
        return {};
    }
    Fim f;
    f.trazidos = trazer_mais_novos(antiga, m.para, m.ficha_de->substr(0, 12));
    f.resto = apagar_o_que_fica(antiga, m.para, m, "apagando");
    if (!f.resto.vazio()) {
        f.sobra = antiga;
        tirar_ficha(antiga);
    }
    apagar_marcador();
    log("pasta antiga de uma mudança concluída tratada: " + antiga.string());
    return relato_de_fim(m, f);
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

// With the lock held, the marker of a move whose owner is gone: the table in mudanca.hpp.
// A move that waits for a folder raises ErroMudanca with what it waits for.
Relato retomar_travado(const Marcador& m) {
    if (m.etapa == ETAPA_DESFEITO || m.etapa == ETAPA_CONCLUIDO) return apagar_registrada(m);
    const i18n::Frase desfeita = i18n::frase("mudanca.desfeita") + " ";
    // The folder the setting names, at its own name, is the library, with or without a token:
    // when it is not the move's, the marker goes aside with nothing deleted.
    auto sem_marca = [&](const fs::path& p) { return paths::e_pasta_real(p) && e_a_pasta_dos_jogos(p) && !da_mudanca(m, p); };
    auto de_lado = [&]() -> Relato {
        const i18n::Frase motivo = i18n::frase("mudanca.motivo_sem_marca");
        const auto guardado = recusar_marcador(motivo.pt);
        return relato(Relato::Desfecho::de_lado, texto_de_lado(motivo, m, guardado));
    };
    try {
        fs::path nova;
        if (m.etapa == ETAPA_COPIA) {
            // The old folder under its name is the library, whatever the new place holds.
            if (antiga_em(m, m.de)) {
                desfazer(m, i18n::frase("mudanca.copia_nao_terminou", {{"para", m.para.string()}, {"de", m.de.string()}}));
            }
            // Renamed within one disk before the marker could say so.
            if (antiga_em(m, m.para)) nova = m.para;
            if (nova.empty() && sem_marca(m.de)) return de_lado();
            // Not renamed: the old folder is on a disk that is out, or was renamed.
            if (nova.empty()) throw ErroMudanca(esperando(m, m.de));
        } else {
            nova = nova_de(m);
            // Before the setting names the new folder, the old folder is the library: the move
            // goes on only when the new place holds all of it, compared by content (a save
            // written into it after the copy undoes the move, and stays the library's).
            if (!nova.empty() && !ajuste_nomeia(m.para)) {
                for (const fs::path& p : {m.de, m.velha}) {
                    if (!antiga_em(m, p) || mesma(p, nova) || cobre(nova, p)) continue;
                    desfazer(m, i18n::frase("mudanca.nova_incompleta", {{"para", m.para.string()}, {"de", m.de.string()}}));
                }
            }
            if (nova.empty()) {
                if (ajuste_nomeia(m.para)) {
                    // Only forward from here: the new folder is waited for.
                    if (sem_marca(m.para)) return de_lado();
                    throw ErroMudanca(esperando(m, m.para));
                }
                if (antiga_em(m, m.de) || antiga_em(m, m.velha))
                    desfazer(m, i18n::frase("mudanca.nova_incompleta", {{"para", m.para.string()}, {"de", m.de.string()}}));
                if (sem_marca(m.de)) return de_lado();
                throw ErroMudanca(esperando(m, m.de));
            }
        }
        const Fim f = concluir(m, nova);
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

// With the lock held: the marker left by a move whose owner is gone is finished or undone,
// or kept aside when it may not be acted on. Nothing at all while a game is open (ErroMudanca
// says which).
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
    if (const auto jogo = jogo_aberto()) throw ErroMudanca(i18n::frase("mudanca.espera_jogo", {{"jogo", *jogo}}));
    return retomar_travado(*l.marcador);
}

void exigir_sem_downloads() {
    // A game open (installed, from TEMP, a members' game): named.
    if (const auto jogo = jogo_aberto()) {
        log("mudança recusada: jogo aberto (" + *jogo + ")");
        throw ErroMudanca(i18n::frase("mudanca.jogo_aberto", {{"jogo", *jogo}}));
    }
    // Any game's claim held (a download).
    if (const auto job = jobs::reivindicacao_viva()) {
        log("mudança recusada: o job " + job->job + " tem dono vivo");
        throw ErroMudanca(i18n::frase("mudanca.download_vivo"));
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

// The folder a record waits for, and the one it is compared with, are both there: the copy
// of an undone move (by its token) and the old folder; or the old folder of a finished move
// (by its token) and the new folder.
bool registro_pronto(const Marcador& m) {
    if (m.etapa == ETAPA_DESFEITO) {
        if (!m.ficha_copia) return true;
        return (copia_em(m, copia_de(m.para)) || copia_em(m, m.para)) && paths::e_pasta(destino(paths::roms_dir()));
    }
    return (antiga_em(m, m.velha) || antiga_em(m, m.de)) && paths::e_pasta_real(m.para);
}

// The records of folders that wait to be deleted whose disks are back: each becomes the
// marker again and its folder goes by the rule (what stays is named); one that still waits
// stays as it is, and so does every record while a game is open. A record that cannot be
// read, or is of no such folder, is set aside like a marker and reported. What was done is
// added to `r`.
Relato tratar_pendentes(Relato r) {
    if (jogo_aberto()) return r;
    for (const auto& p : pendentes()) {
        if (existe(caminho_marcador())) break;
        const Leitura l = ler(p);
        const bool desfeito = l.marcador && (l.marcador->etapa == ETAPA_DESFEITO || l.marcador->etapa == ETAPA_CONCLUIDO);
        if (desfeito && l.marcador->ficha_de && !registro_pronto(*l.marcador)) {
            log("uma pasta de uma mudança espera pelo disco dela para ser apagada: " + p.string());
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

// The texts of what finished moves left, by the folder left, for `texto_da_sobra`.
std::map<std::string, i18n::Frase>& sobras() {
    static std::map<std::string, i18n::Frase> s;
    return s;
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
    exigir_fora_do_disco_ausente(para);
    exigir_sem_downloads();
    tratar_marcador_antes();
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
    gravar_marcador(m);
    etapa("copiado");
    const Fim f = concluir(m, ec ? copia : para);
    if (f.trazidos > 0) log(std::to_string(f.trazidos) + " arquivo(s) mais novo(s) da pasta antiga levados para a nova");
    if (f.sobra) sobras()[f.sobra->string()] = texto_do_fim(f);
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

void exigir_fora_do_disco_ausente(const fs::path& para) {
    // The folder the setting names (else the default place), a link there followed.
    const auto valor = db::get_setting("roms_dir", nullptr);
    const bool com_ajuste = valor.is_string() && !valor.get<std::string>().empty();
    // The default place itself lies in the install, on no disk of its own: only a link there
    // leads to one.
    std::error_code ec_padrao;
    if (!com_ajuste && !fs::is_symlink(fs::symlink_status(paths::DEFAULT_ROMS_DIR, ec_padrao))) return;
    const fs::path atual = destino(com_ajuste ? fs::path(valor.get<std::string>()) : paths::DEFAULT_ROMS_DIR);
    if (paths::existe(atual) || paths::existe(para)) return;
    fs::path montagem = atual.parent_path();
    while (montagem.has_relative_path() && !paths::existe(montagem)) montagem = montagem.parent_path();
    const fs::path alvo = sitio(para);
    if (!paths::dentro(alvo, montagem, true)) return;
    // The first missing folder of the games folder's path, and the one `para` would be made as.
    const fs::path falta_atual = montagem / atual.lexically_relative(montagem).begin()->string();
    const fs::path falta_para = montagem / alvo.lexically_relative(montagem).begin()->string();
    std::error_code ec;
    const bool vazia = paths::e_pasta(montagem) && fs::is_empty(montagem, ec) && !ec;
    if (!vazia && falta_atual != falta_para) return;
    const fs::path disco = vazia ? montagem : falta_atual;
    log("pasta nova recusada: " + para.string() + " ficaria no lugar do disco de " + atual.string() + " (" + disco.string() + ")");
    throw ErroMudanca(i18n::frase("mudanca.disco_fora", {{"atual", atual.string()}, {"pasta", para.string()}, {"disco", disco.string()}}));
}

void apontar(const fs::path& entrada) {
    const fs::path para = normal(entrada);
    detail::TravaDaMudanca trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        exigir_nome_livre(para);
        tratar_marcador_antes();
        exigir_fora_do_disco_ausente(para);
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

i18n::Frase texto_da_sobra(const fs::path& sobra) {
    const auto it = sobras().find(sobra.string());
    if (it != sobras().end()) return it->second;
    return i18n::frase("mudanca.sobra") + o_que_ficou(sobra, resto_de(sobra));
}

namespace detail {

TravaDaMudanca::TravaDaMudanca() : trava_(caminho_trava()) { trava_.tentar(); }

std::function<void(std::string_view)>& gancho_etapa() {
    static std::function<void(std::string_view)> g;
    return g;
}

}  // namespace detail

}  // namespace tavix::mudanca
