#include "tavix_core/mudanca.hpp"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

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

nlohmann::ordered_json json_de(const Identidade& id) {
    return {{"dispositivo", id.dispositivo}, {"inode", id.inode}};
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
    if (m.id_de) j["id_de"] = json_de(*m.id_de);
    if (m.id_copia) j["id_copia"] = json_de(*m.id_copia);
    if (m.disco_de) j["disco_de"] = *m.disco_de;
    if (m.disco_para) j["disco_para"] = *m.disco_para;
    const std::string texto = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string modelo = (paths::DATA_DIR / (std::string(ARQUIVO_MARCADOR) + ".XXXXXX")).string();
    const int fd = ::mkstemp(modelo.data());
    if (fd < 0) throw ErroMudanca(i18n::frase("mudanca.registro_nao_gravado", {{"erro", std::strerror(errno)}}));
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
// marker is kept for whoever wants to see it, out of the way of the next move.
void recusar_marcador(const std::string& motivo) {
    log("registro da mudança posto de lado, nada foi movido nem apagado: " + motivo);
    std::error_code ec;
    fs::rename(caminho_marcador(), paths::DATA_DIR / ARQUIVO_RECUSADO, ec);
    if (ec) log("registro da mudança não posto de lado: " + ec.message());
}

// Far larger than two paths and a few words.
constexpr std::uintmax_t MAIOR_MARCADOR = 64 * 1024;

struct Leitura {
    std::optional<Marcador> marcador;
    i18n::Frase defeito;  // a file is there that is no marker of ours (why), in both forms
};

// A whole number from 0 up to the largest unsigned 64-bit one, written as an integer.
std::optional<std::uint64_t> natural(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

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
    // The proofs: a device and an inode for a folder, a device for a side.
    auto identidade = [&](const char* chave, std::optional<Identidade>& destino) {
        const auto it = j->find(chave);
        if (it == j->end()) return true;
        if (!it->is_object() || !it->contains("dispositivo") || !it->contains("inode")) return false;
        const auto d = natural((*it)["dispositivo"]);
        const auto i = natural((*it)["inode"]);
        if (!d || !i) return false;
        destino = Identidade{*d, *i};
        return true;
    };
    auto disco = [&](const char* chave, std::optional<std::uint64_t>& destino) {
        const auto it = j->find(chave);
        if (it == j->end()) return true;
        destino = natural(*it);
        return destino.has_value();
    };
    if (!identidade("id_de", m.id_de) || !identidade("id_copia", m.id_copia) || !disco("disco_de", m.disco_de) ||
        !disco("disco_para", m.disco_para)) {
        r.defeito = i18n::frase("mudanca.motivo_provas");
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
    // Without its proofs nothing it names can be told from a folder of the player's.
    if (!m.id_de || !m.disco_de || !m.disco_para)
        return i18n::frase("mudanca.motivo_versao_anterior");
    // An undone move's record only ever deletes its own copy, whatever the games folder is now.
    if (m.etapa == ETAPA_DESFEITO || nomeada(m.de)) return std::nullopt;
    if (m.etapa == ETAPA_COPIADO && nomeada(m.para) && !paths::e_pasta_real(m.de)) return std::nullopt;
    return i18n::frase("mudanca.motivo_origem", {{"de", m.de.string()}, {"loja", da_loja.front().string()}});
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

// What `pasta` holds (the files, folders and links the copy carries), walked without
// following links; none when it is not a folder or a part of it cannot be read.
std::optional<Conteudo> conteudo_de(const fs::path& pasta) {
    if (!paths::e_pasta_real(pasta)) return std::nullopt;
    Conteudo c;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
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

// The device and inode of a folder itself (not a link's end); none when it is not one.
std::optional<Identidade> identidade_de(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identidade{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The device of the folder at `p`, links followed; none when there is no folder there.
std::optional<std::uint64_t> dispositivo_de(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
}

// `p` is the folder of that proof.
bool e_a(const fs::path& p, const std::optional<Identidade>& prova) {
    const auto id = identidade_de(p);
    return id && prova && *id == *prova;
}

// The folder a side lies in is there, on the device recorded: a folder on another device
// is the empty mount folder of a disk that is out.
bool disco_ali(const fs::path& pasta, const std::optional<std::uint64_t>& disco) {
    const auto d = dispositivo_de(pasta.parent_path());
    return d && disco && *d == *disco;
}
bool disco_antigo(const Marcador& m) { return disco_ali(m.de, m.disco_de); }
bool disco_novo(const Marcador& m) { return disco_ali(m.para, m.disco_para); }

// The old folder itself at `p`; the copy itself at `p`; one of the two (what a move to `p`
// put there).
bool antiga_em(const Marcador& m, const fs::path& p) { return e_a(p, m.id_de); }
bool copia_em(const Marcador& m, const fs::path& p) { return e_a(p, m.id_copia); }
bool da_mudanca(const Marcador& m, const fs::path& p) { return copia_em(m, p) || antiga_em(m, p); }

std::uintmax_t livre_em(fs::path p) {
    while (!p.empty() && !paths::e_pasta(p) && p.has_relative_path()) p = p.parent_path();
    return fs::space(p).available;
}

// The copy to another disk, checked against the free space first and compared again until
// a pass finds nothing to change (a file that changed meanwhile is copied again).
// The copy's device and inode reach the marker before anything is copied into it: a copy
// is never there without its proof, but for an empty folder a kill may leave.
void copiar_verificado(const fs::path& de, const fs::path& copia, Marcador& m) {
    const std::uintmax_t need = bytes_de(de);
    const std::uintmax_t free = livre_em(copia.parent_path());
    if (need > free) throw SemEspaco(copia.parent_path(), need, free);
    std::error_code ec;
    // Made by this call: the clean-ups below delete nothing else.
    bool feita = false;
    try {
        fs::create_directory(copia);
        feita = true;
        m.id_copia = identidade_de(copia);
        if (!m.id_copia) throw ErroMudanca(i18n::frase("mudanca.copia_nao_criada", {{"pasta", copia.string()}}));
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

// Entry by entry, so what a kill leaves is still the old folder under its aside name. True
// when nothing is left of it.
bool apagar_velha(const fs::path& velha) {
    if (!paths::e_pasta_real(velha)) return !existe(velha);
    std::error_code ec;
    std::vector<fs::path> itens;
    for (fs::directory_iterator it(velha, ec), fim; !ec && it != fim; it.increment(ec)) itens.push_back(it->path());
    bool tudo = !ec;
    for (const auto& p : itens) {
        tudo = apagar_o_que_der(p) && tudo;
        etapa("apagando");
    }
    fs::remove(velha, ec);
    return tudo && !ec;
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
    return i18n::frase("mudanca.esperando", {{"pasta", pasta.string()}});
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

// The marker of an undone move whose copy's disk is out becomes a record of its own, so that
// it refuses no new games folder; once that disk is back, a start makes it the marker again
// and deletes the copy.
void guardar_pendente(Marcador m) {
    m.etapa = ETAPA_DESFEITO;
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
    throw ErroMudanca(i18n::frase("mudanca.registros_demais", {{"pasta", paths::DATA_DIR.string()}}));
}

// Deletes the copy, known by its proof, under its own name: first the marker says what the
// deletion leaves behind may be deleted (back at the copy's stage, or an undone move's record
// without the counts), so that a stop while it is deleted leaves a copy the next start deletes
// (never a partial copy recorded as whole). A copy that had taken the new folder's name, still
// as it was made, goes back to the copy's name before that. A folder at the copy's name
// without the proof is left alone, unless it is empty (a kill can leave the copy's folder
// before its proof is recorded). Nothing is done while the copy's disk is out.
void apagar_copia(Marcador m) {
    if (!disco_novo(m)) return;
    const fs::path copia = copia_de(m.para);
    if (!copia_em(m, copia) && copia_em(m, m.para) && intacta(m, m.para)) fs::rename(m.para, copia);
    std::error_code ec;
    if (!copia_em(m, copia)) {
        if (paths::e_pasta_real(copia) && fs::is_empty(copia, ec)) fs::remove(copia, ec);
        if (existe(copia)) log("a pasta " + copia.string() + " não é a cópia desta mudança; nada foi apagado nela");
        return;
    }
    if (m.etapa != ETAPA_DESFEITO) m.etapa = ETAPA_COPIA;
    m.conteudo.reset();
    gravar_marcador(m);
    etapa("desfazendo");
    fs::remove_all(copia, ec);
    if (ec) throw fs::filesystem_error("cópia da mudança", copia, ec);
}

// Gives the library back to the old folder, nothing of it deleted. An old folder that
// stepped aside (known by its proof) gets its name back: the setting names it again first (a
// stop from here on leaves a marker that the next start undoes again), then a link the move
// left at its name goes and the folder takes it. The link at the default place leads to it
// again. Then the copy is thrown away (`apagar_copia`). A copy whose disk is out is recorded
// until that disk is back (`guardar_pendente`).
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
    apagar_copia(m);
    // A copy there may be (one without its proof yet is an empty folder): recorded.
    if (!disco_novo(m)) {
        guardar_pendente(m);
        log("mudança desfeita: " + msg.pt + " " + esperando_copia(m).pt);
        throw Pendente(msg + " " + i18n::frase("mudanca.nada_movido") + " " + esperando_copia(m));
    }
    apagar_marcador();
    log("mudança desfeita: " + msg.pt);
    throw Encerrada(msg + " " + i18n::frase("mudanca.nada_movido"));
}

// What a start (or the move itself, once the copy is verified) does with a marker at
// "copiado": the rows of the table in mudanca.hpp, in its order.
enum class Rumo { concluir, desfazer, esperar_nova, esperar_antiga, recusar };

Rumo rumo_de(const Marcador& m, const fs::path& nova) {
    const bool nova_ali = disco_novo(m) && paths::e_pasta_real(nova);
    const bool da_nova = nova_ali && da_mudanca(m, nova);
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
        // The new place not found; anything else.
        return nova_ali ? Rumo::recusar : Rumo::esperar_nova;
    }
    // The old folder under neither name: the new place not found; the old folder's disk out.
    if (!nova_ali) return Rumo::esperar_nova;
    if (!disco_antigo(m)) return Rumo::esperar_antiga;
    // The new place holds what was recorded.
    if (contagem) return Rumo::concluir;
    // The move itself renamed or deleted the old folder: the new folder is the library, with
    // whatever the player added or deleted there since.
    if (da_nova && nova == m.para) return Rumo::concluir;
    return Rumo::recusar;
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
// else copied with its time to "<name>.tavix-movendo" beside `la` and renamed there, so that
// a stop never leaves part of it under its name (the next pass copies it again).
void trazer(const fs::path& de, const fs::path& la) {
    std::error_code ec;
    fs::rename(de, la, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("arquivo da pasta antiga", de, la, ec);
    const fs::path temp = la.parent_path() / (la.filename().string() + SUFIXO_COPIA);
    fs::copy_file(de, temp, fs::copy_options::overwrite_existing);
    fs::last_write_time(temp, fs::last_write_time(de));
    fs::rename(temp, la);
}

// What reached the aside folder after the copy goes into the library: a file the new folder
// lacks, or holds in an older version (by more than the two seconds a card formatted FAT
// keeps), with the version it replaces kept beside it (`anterior_de`); a folder or a link the
// new folder lacks. What the new folder holds as new or newer stays in the aside folder. The
// number of files brought in.
std::size_t trazer_mais_novos(const fs::path& velha, const fs::path& nova) {
    struct Item {
        fs::path caminho;
        struct stat st;
    };
    std::vector<Item> itens;
    std::error_code ec;
    // Listed first: what is brought in leaves the folder being walked.
    for (fs::recursive_directory_iterator it(velha, ec), fim; !ec && it != fim; it.increment(ec)) {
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
            trazer(i.caminho, la);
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
    const bool com_copia = disco_novo(m) && copia_em(m, copia);
    const fs::path nova = com_copia ? copia : m.para;
    switch (rumo_de(m, nova)) {
    case Rumo::concluir: break;
    case Rumo::desfazer:
        desfazer(m, i18n::frase("mudanca.nova_incompleta", {{"para", m.para.string()}, {"de", m.de.string()}}));
    case Rumo::esperar_nova: throw ErroMudanca(esperando(m.para));
    case Rumo::esperar_antiga: throw ErroMudanca(esperando(m.de));
    case Rumo::recusar:
        recusar_marcador("nem a pasta nova " + nova.string() + " nem a antiga " + m.velha.string() +
                         " têm a pasta dos jogos inteira");
        throw Recusada(
            i18n::frase("mudanca.nem_nova_nem_antiga", {{"para", m.para.string()}, {"velha", m.velha.string()}}));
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
        if (!cobre(m.para, m.velha)) fim.trazidos = trazer_mais_novos(m.velha, m.para);
        if (cobre(m.para, m.velha)) {
            apagada = apagar_velha(m.velha);
        } else {
            // Kept whole, and named to the player.
            log("a pasta " + m.velha.string() + " não foi apagada: nem tudo o que ela tem está em " + m.para.string());
            apagada = false;
            fim.guardada = true;
        }
    } else if (existe(m.velha)) {
        log("a pasta " + m.velha.string() + " não é a pasta antiga desta mudança; nada foi apagado nela");
    }
    etapa("apagado");
    apagar_marcador();
    log("pasta dos jogos em " + m.para.string());
    if (apagada) return fim;
    log("a pasta antiga não pôde ser apagada por inteiro; fica para o jogador apagar: " + m.velha.string());
    fim.sobra = m.velha;
    return fim;
}

// An undone move's record: once the copy's disk is back the copy goes (under the copy's
// name; under the new one only as it was made); a copy the player changed, or a folder
// without the proof, is left alone. While the disk is out the record moves aside.
Relato apagar_copia_desfeita(const Marcador& m) {
    if (!disco_novo(m)) {
        guardar_pendente(m);
        log("mudança desfeita; " + esperando_copia(m).pt);
        return {Relato::Desfecho::pendente, i18n::t("mudanca.desfeita_pendente") + " " + esperando_copia(m).na_lingua,
                {}};
    }
    const fs::path copia = copia_de(m.para);
    Relato r;
    std::error_code ec;
    if (copia_em(m, copia) || (copia_em(m, m.para) && intacta(m, m.para))) {
        apagar_copia(m);
        log("cópia de uma mudança desfeita apagada: " + copia.string());
        r = {Relato::Desfecho::copia_apagada,
             i18n::t("mudanca.copia_apagada", {{"pasta", copia.string()}}),
             {}};
    } else {
        // The copy's folder made before its proof was recorded holds nothing.
        if (paths::e_pasta_real(copia) && fs::is_empty(copia, ec)) fs::remove(copia, ec);
        if (existe(copia) || existe(m.para))
            log("uma mudança desfeita deixou uma cópia que não está mais como foi feita, ou uma pasta que não é "
                "dela; nada foi apagado em " + m.para.parent_path().string());
    }
    apagar_marcador();
    return r;
}

Relato relato_de_fim(const Marcador& m, const Fim& f) {
    Relato r{Relato::Desfecho::concluida, i18n::t("mudanca.concluida", {{"pasta", m.para.string()}}), {}};
    if (f.trazidos > 0)
        r.texto += " " + i18n::t("mudanca.trazidos", {{"n", f.trazidos}, {"sufixo", SUFIXO_ANTERIOR}});
    if (f.sobra) {
        r.guardada = f.sobra;
        r.texto += "\n" + i18n::t(f.guardada ? "mudanca.guardada" : "mudanca.sobra") + "\n" + f.sobra->string();
    }
    return r;
}

// With the lock held, the marker of a move whose owner is gone. A move that waits for a
// folder raises ErroMudanca with the folder it waits for.
Relato retomar_travado(const Marcador& m) {
    if (m.etapa == ETAPA_DESFEITO) return apagar_copia_desfeita(m);
    const std::string desfeita = i18n::t("mudanca.desfeita") + " ";
    try {
        if (m.etapa == ETAPA_COPIA) {
            // The old folder under its name is the library, whatever the new place holds.
            if (antiga_em(m, m.de)) {
                desfazer(m, i18n::frase("mudanca.copia_nao_terminou", {{"para", m.para.string()}, {"de", m.de.string()}}));
            }
            // Not renamed within one disk: the old folder is gone from a disk that is there, or
            // its disk (or the new one) is out. A copy of this move may hold the only copy of
            // what the player deleted, and one disk that is out may hold the library renamed
            // or not: the marker stays for a start with the folder back.
            if (!(disco_novo(m) && antiga_em(m, m.para))) {
                const fs::path copia = copia_de(m.para);
                if (!disco_antigo(m) || !disco_novo(m) || copia_em(m, copia)) throw ErroMudanca(esperando(m.de));
                // Nothing was copied or renamed: the library is where the setting names it,
                // even if that folder cannot be seen now.
                std::error_code ec;
                if (paths::e_pasta_real(copia) && fs::is_empty(copia, ec)) fs::remove(copia, ec);
                apagar_marcador();
                log("mudança interrompida desfeita; nada foi movido (a pasta " + m.de.string() + " não foi encontrada)");
                return {Relato::Desfecho::desfeita,
                        desfeita + i18n::t("mudanca.nada_movido_sem_pasta", {{"pasta", m.de.string()}}),
                        {}};
            }
            // Renamed within one disk before the marker could say so.
        }
        const Fim f = concluir(m);
        log("mudança interrompida concluída");
        return relato_de_fim(m, f);
    } catch (const Pendente& e) {
        log(std::string("mudança interrompida desfeita: ") + e.what());
        return {Relato::Desfecho::pendente, desfeita + e.na_lingua(), {}};
    } catch (const Recusada& e) {
        log(std::string("mudança interrompida não concluída: ") + e.what());
        return {Relato::Desfecho::de_lado, e.na_lingua(), {}};
    } catch (const Encerrada& e) {
        log(std::string("mudança interrompida não concluída: ") + e.what());
        return {Relato::Desfecho::desfeita, desfeita + e.na_lingua(), {}};
    }
}

// What a marker kept aside tells the player: nothing was touched, and which folders it named
// are there to look at.
std::string texto_de_lado(const i18n::Frase& motivo, const std::optional<Marcador>& m) {
    std::string t =
        i18n::t("mudanca.de_lado", {{"motivo", motivo}, {"arquivo", (paths::DATA_DIR / ARQUIVO_RECUSADO).string()}});
    if (!m) return t;
    std::string pastas;
    for (const fs::path& p : {m->de, m->velha, m->para, copia_de(m->para)})
        if (existe(p)) pastas += "\n" + p.string();
    if (!pastas.empty()) t += " " + i18n::t("mudanca.confira_pastas") + pastas;
    return t;
}

// With the lock held: the marker left by a move whose owner is gone is finished or undone,
// or kept aside when it may not be acted on.
Relato tratar_marcador() {
    const Leitura l = ler();
    if (!l.marcador) {
        if (l.defeito.pt.empty()) return {};
        recusar_marcador(l.defeito.pt);
        return {Relato::Desfecho::de_lado, texto_de_lado(l.defeito, std::nullopt), {}};
    }
    if (const auto motivo = motivo_para_recusar(*l.marcador)) {
        recusar_marcador(motivo->pt);
        return {Relato::Desfecho::de_lado, texto_de_lado(*motivo, l.marcador), {}};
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

// A marker left by a move whose owner is gone is finished or undone first; one that waits
// for its folder refuses the new move (with the folder it waits for).
void tratar_marcador_antes() {
    const auto d = tratar_marcador().desfecho;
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
    // The copy's name is free: an empty folder there goes, anything else is not this move's.
    const fs::path copia = copia_de(para);
    if (paths::e_pasta_real(copia) && fs::is_empty(copia, ec)) fs::remove(copia, ec);
    if (existe(copia)) {
        throw ErroMudanca(i18n::frase("mudanca.copia_existe", {{"pasta", copia.string()}}));
    }
    // The proofs: the old folder itself and the disks of both sides.
    m.id_de = identidade_de(de);
    m.disco_de = dispositivo_de(de.parent_path());
    m.disco_para = dispositivo_de(para.parent_path());
    if (!m.id_de || !m.disco_de || !m.disco_para) {
        throw ErroMudanca(i18n::frase("mudanca.nao_lida", {{"de", de.string()}, {"pasta", para.parent_path().string()}}));
    }
    gravar_marcador(m);
    etapa("marcador");
    log("movendo a pasta dos jogos: " + de.string() + " -> " + para.string());
    fs::rename(de, para, ec);
    if (ec && ec != std::errc::cross_device_link) {
        apagar_marcador();
        throw ErroMudanca(
            i18n::frase("mudanca.nao_moveu", {{"pasta", para.string()}, {"causa", paths::causa(ec)}}));
    }
    if (ec) {
        try {
            copiar_verificado(de, copia, m);
        } catch (...) {
            apagar_marcador();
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
            return {Relato::Desfecho::esperando, e.na_lingua(), {}};
        }
        // The copies of undone moves whose disks are back: each record becomes the marker
        // again and its copy goes; one whose disk is still out stays as it is.
        for (const auto& p : pendentes()) {
            if (existe(caminho_marcador())) break;
            const Leitura l = ler(p);
            if (!l.marcador || l.marcador->etapa != ETAPA_DESFEITO) {
                log("registro de cópia ilegível, deixado como está: " + p.string());
                continue;
            }
            if (!disco_novo(*l.marcador)) {
                log("a cópia de uma mudança desfeita espera pelo disco de " + l.marcador->para.parent_path().string());
                continue;
            }
            fs::rename(p, caminho_marcador());
            const Relato c = tratar_marcador();
            if (c.texto.empty()) continue;
            if (r.texto.empty()) r = c;
            else r.texto += "\n" + c.texto;
        }
        return r;
    } catch (const std::exception& e) {
        log(std::string("mudança interrompida não retomada: ") + e.what());
        return {Relato::Desfecho::esperando,
                i18n::t("mudanca.nao_retomada") + " " + para_o_jogador(e),
                {}};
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
