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
    std::string defeito;  // a file is there that is no marker of ours
};

Leitura ler() {
    Leitura r;
    std::error_code ec;
    const auto st = fs::symlink_status(caminho_marcador(), ec);
    if (!fs::exists(st)) return r;
    if (!fs::is_regular_file(st)) {
        r.defeito = "não é um arquivo comum";
        return r;
    }
    const auto tamanho = fs::file_size(caminho_marcador(), ec);
    if (ec || tamanho > MAIOR_MARCADOR) {
        r.defeito = ec ? ec.message() : "grande demais";
        return r;
    }
    const auto j = leitura_json::ler_arquivo(caminho_marcador());
    if (!j || !j->is_object()) {
        r.defeito = "não é um objeto JSON";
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
        r.defeito = "\"de\", \"para\" ou \"etapa\" inválido";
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
            r.defeito = "\"velha\" não é um nome de lado da pasta antiga";
            return r;
        }
        m.velha = *v;
    }
    if (const auto it = j->find("pid"); it != j->end()) {
        const auto pid = numeros::inteiro(*it, {.nao_negativo = true});
        if (!pid || *pid > std::numeric_limits<pid_t>::max()) {
            r.defeito = "\"pid\" fora do intervalo";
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
            r.defeito = "\"arquivos\" ou \"bytes\" ausente ou fora do intervalo";
            return r;
        }
        m.conteudo = Conteudo{*a, *b};
    }
    // An undone move's copy is known by what it held, and by nothing else.
    if (m.etapa == ETAPA_DESFEITO && !m.conteudo) {
        r.defeito = "\"desfeito\" sem \"arquivos\" e \"bytes\"";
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
std::optional<std::string> motivo_para_recusar(const Marcador& m) {
    const fs::path de = sitio(m.de);
    const fs::path para = sitio(m.para);
    if (dentro_ou_igual(de, para) || dentro_ou_igual(para, de))
        return "uma pasta contém a outra (" + m.de.string() + " -> " + m.para.string() + ")";
    for (const auto& parte : para)
        if (nome_da_mudanca(parte.string())) return "a pasta nova tem um nome que a mudança usa (" + m.para.string() + ")";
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
    if (nomeada(m.de)) return std::nullopt;
    if (m.etapa == ETAPA_COPIADO && nomeada(m.para) && !paths::e_pasta_real(m.de)) return std::nullopt;
    return "a pasta de origem " + m.de.string() + " não é a pasta dos jogos (" + da_loja.front().string() + ")";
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
        // A copy cut short by a disk that filled up meanwhile may only say "Input/output
        // error": the room ran out when what is free now cannot take what was left to copy.
        bool cheio = sem_espaco(e.code());
        try {
            cheio = cheio || livre_em(copia.parent_path()) + bytes_de(copia) < need;
        } catch (const std::exception&) {
        }
        fs::remove_all(copia, ec);
        if (cheio) {
            std::uintmax_t livre = free;
            try {
                livre = livre_em(copia.parent_path());
            } catch (const std::exception&) {
            }
            throw SemEspaco(copia.parent_path(), need, livre);
        }
        if (e.code() == std::errc::read_only_file_system || e.code() == std::errc::permission_denied)
            throw ErroMudanca("A pasta " + copia.parent_path().string() +
                              " não aceita gravação (somente leitura). Nada foi movido.");
        throw ErroMudanca("A cópia da pasta dos jogos falhou (" + paths::causa_do_erro(e.code()) +
                          "): " + e.path1().string());
    } catch (...) {
        fs::remove_all(copia, ec);
        throw;
    }
    fs::remove_all(copia, ec);
    throw ErroMudanca("A pasta dos jogos continuou mudando durante a cópia; nada foi movido. Tente de novo.");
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
    throw ErroMudanca("Há pastas antigas demais de mudanças anteriores ao lado de " + velha.parent_path().string() +
                      ". Apague-as e tente de novo.");
}

// A move that ended without being finished: undone, or its marker kept aside. Nothing of
// the old folder was deleted; the marker is left only for a copy that waits for its disk.
class Encerrada : public ErroMudanca {
public:
    using ErroMudanca::ErroMudanca;
};

bool e_padrao(const fs::path& p) { return sitio(p) == sitio(paths::DEFAULT_ROMS_DIR); }

// The setting `roms_dir` names `p`.
bool ajuste_nomeia(const fs::path& p) {
    const auto valor = db::get_setting("roms_dir", nullptr);
    return valor.is_string() && !valor.get<std::string>().empty() && sitio(valor.get<std::string>()) == sitio(p);
}

// A folder that holds something (one that cannot be listed counts as holding something).
bool cheia(const fs::path& p) {
    std::error_code ec;
    return paths::e_pasta_real(p) && (!fs::is_empty(p, ec) || ec);
}

// `p` is the copy this move made: it holds what the marker recorded when the copy was done,
// and that was something (an empty folder could be anybody's).
bool e_a_copia(const Marcador& m, const fs::path& p) {
    return m.conteudo && m.conteudo->arquivos > 0 && conteudo_de(p) == m.conteudo;
}

// The message of a move that waits for a folder to be back.
std::string esperando(const fs::path& pasta) {
    return "Uma mudança interrompida da pasta dos jogos não pode ser concluída nem desfeita: a pasta " +
           pasta.string() + " não foi encontrada. Se ela fica num disco removível, conecte-o e abra o TAVIX de novo.";
}

// The message of an undone move whose copy waits for its disk to be deleted.
std::string esperando_copia(const Marcador& m) {
    return "A cópia deixada por uma mudança desfeita da pasta dos jogos ainda não foi apagada: a pasta " +
           m.para.parent_path().string() +
           " não foi encontrada. Se ela fica num disco removível, conecte-o e abra o TAVIX de novo.";
}

// Deletes the copy under its own name, the marker back at the copy's stage first, so that a
// stop while it is deleted leaves a move that the next start undoes (never a partial copy
// recorded as whole). A copy that had taken the new folder's name goes back to the copy's
// name before that.
void apagar_copia(Marcador m) {
    const fs::path copia = copia_de(m.para);
    if (!existe(copia) && e_a_copia(m, m.para)) fs::rename(m.para, copia);
    if (!existe(copia)) return;
    m.etapa = ETAPA_COPIA;
    gravar_marcador(m);
    etapa("desfazendo");
    std::error_code ec;
    fs::remove_all(copia, ec);
    if (ec) throw fs::filesystem_error("cópia da mudança", copia, ec);
}

// Gives the library back to the old folder, nothing of it deleted. An old folder that
// stepped aside gets its name back: the setting names it again first (a stop from here on
// leaves a marker that the next start undoes again), then a link the move left at its name
// goes and the folder takes it. The link at the default place leads to it again. Then the
// copy is thrown away (`apagar_copia`). A copy that cannot be found while the folder it lies
// in cannot be found either (its disk is out) is recorded: the marker stays at "desfeito"
// until that disk is back.
[[noreturn]] void desfazer(Marcador m, const std::string& msg) {
    if (!paths::e_pasta_real(m.de)) {
        if (ajuste_nomeia(m.para)) db::set_setting("roms_dir", e_padrao(m.de) ? std::string() : m.de.string());
        if (fs::is_symlink(fs::symlink_status(m.de))) fs::remove(m.de);
        fs::rename(m.velha, m.de);
        log("a pasta dos jogos voltou ao nome " + m.de.string());
    }
    const fs::path padrao = paths::DEFAULT_ROMS_DIR;
    if (!e_padrao(m.de) && fs::is_symlink(fs::symlink_status(padrao)) && destino(padrao) == sitio(m.para))
        ligar_padrao(m.de);
    apagar_copia(m);
    if (m.conteudo && !paths::e_pasta(m.para.parent_path())) {
        m.etapa = ETAPA_DESFEITO;
        gravar_marcador(m);
        log("mudança desfeita: " + msg + " " + esperando_copia(m));
        throw Encerrada(msg + " Nada foi movido.");
    }
    apagar_marcador();
    log("mudança desfeita: " + msg);
    throw Encerrada(msg + " Nada foi movido.");
}

// What a start (or the move itself, once the copy is verified) does with a marker at
// "copiado": the rows of the table in mudanca.hpp, in its order.
enum class Rumo { concluir, desfazer, esperar_nova, esperar_antiga, recusar };

Rumo rumo_de(const Marcador& m, const fs::path& nova) {
    const bool nova_real = paths::e_pasta_real(nova);
    const bool contagem = nova_real && (!m.conteudo || conteudo_de(nova) == m.conteudo);
    if (paths::e_pasta_real(m.de)) return contagem && cobre(nova, m.de) ? Rumo::concluir : Rumo::desfazer;
    if (paths::e_pasta_real(m.velha)) {
        if (contagem && cobre(nova, m.velha)) return Rumo::concluir;
        // Nothing of the old folder is deleted before the setting names the new one.
        if (!ajuste_nomeia(m.para) || (m.conteudo && conteudo_de(m.velha) == m.conteudo)) return Rumo::desfazer;
        if (nova_real && nova == m.para) return Rumo::concluir;
        return nova_real ? Rumo::recusar : Rumo::esperar_nova;
    }
    if (contagem) return Rumo::concluir;
    // The move itself renamed or deleted the old folder: the new folder is the library, with
    // whatever the player added or deleted there since.
    if (nova == m.para && cheia(nova)) return Rumo::concluir;
    return nova_real ? Rumo::esperar_antiga : Rumo::esperar_nova;
}

// From a verified copy on: the old folder steps aside, the copy takes its name, the setting
// and the link name the new folder, then the old folder goes. Each step can be repeated.
// The answer is what is left of the old folder when it would not go to the end.
std::optional<fs::path> concluir(Marcador m) {
    const fs::path copia = copia_de(m.para);
    const bool com_copia = existe(copia);
    const fs::path nova = com_copia ? copia : m.para;
    switch (rumo_de(m, nova)) {
    case Rumo::concluir: break;
    case Rumo::desfazer:
        desfazer(m, "A pasta nova " + m.para.string() + " não tem a pasta dos jogos inteira; ela continua em " +
                        m.de.string() + ".");
    case Rumo::esperar_nova: throw ErroMudanca(esperando(m.para));
    case Rumo::esperar_antiga: throw ErroMudanca(esperando(m.de));
    case Rumo::recusar:
        recusar_marcador("nem a pasta nova " + nova.string() + " nem a antiga " + m.velha.string() +
                         " têm a pasta dos jogos inteira");
        throw Encerrada("A mudança da pasta dos jogos não pôde ser concluída: nem a pasta nova " + m.para.string() +
                        " nem a antiga " + m.velha.string() + " têm tudo o que foi copiado. Nada foi apagado.");
    }
    // The old folder steps aside before the copy takes its name: an old folder that may not
    // be renamed (a mount point, a folder whose parent takes no changes) is found while the
    // copy can still be thrown away with nothing moved.
    if (paths::e_pasta_real(m.de) && !mesma(m.de, m.para)) {
        if (existe(m.velha)) {
            // What an earlier move could not delete, left for the player: this folder steps
            // aside under a free name, recorded before the rename.
            m.velha = nome_livre(velha_de(m.de));
            gravar_marcador(m);
        }
        std::error_code ec;
        fs::rename(m.de, m.velha, ec);
        if (ec) {
            const std::string msg = "A pasta dos jogos " + m.de.string() + " não pode ser renomeada (" +
                                    paths::causa_do_erro(ec) + "), e sem isso ela não sai do lugar.";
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
            const std::string msg = "A cópia da pasta dos jogos não pôde tomar o nome " + m.para.string() + " (" +
                                    paths::causa_do_erro(ec) + ").";
            if (!paths::e_pasta_real(m.de) && paths::e_pasta_real(m.velha)) fs::rename(m.velha, m.de);
            if (!paths::e_pasta_real(m.de)) throw ErroMudanca(msg);
            desfazer(m, msg);
        }
        etapa("renomeado");
    }
    db::set_setting("roms_dir", m.para.string());
    ligar_padrao(m.para);
    etapa("configurado");
    // Only an old folder whose every entry the new folder holds as well is deleted.
    bool apagada = true;
    if (existe(m.velha)) {
        if (cobre(m.para, m.velha)) {
            apagada = apagar_velha(m.velha);
        } else {
            // Kept whole, and named to the player like a folder that would not go.
            log("a pasta " + m.velha.string() + " não foi apagada: nem tudo o que ela tem está em " + m.para.string());
            apagada = false;
        }
    }
    etapa("apagado");
    apagar_marcador();
    log("pasta dos jogos em " + m.para.string());
    if (apagada) return std::nullopt;
    log("a pasta antiga não pôde ser apagada por inteiro; fica para o jogador apagar: " + m.velha.string());
    return m.velha;
}

// An undone move whose copy was on a disk that was out: once the folder it lies in is back,
// the copy is deleted when it still holds what the move copied, and left alone otherwise.
void apagar_copia_desfeita(const Marcador& m) {
    if (!paths::e_pasta(m.para.parent_path())) throw ErroMudanca(esperando_copia(m));
    const fs::path copia = copia_de(m.para);
    if (existe(copia) ? e_a_copia(m, copia) : e_a_copia(m, m.para)) {
        apagar_copia(m);
        log("cópia de uma mudança desfeita apagada: " + copia.string());
    } else if (existe(copia) || existe(m.para)) {
        log("uma mudança desfeita deixou uma cópia que não está mais como foi feita; nada foi apagado em " +
            m.para.parent_path().string());
    }
    apagar_marcador();
}

void retomar_travado(const Marcador& m) {
    if (m.etapa == ETAPA_DESFEITO) {
        apagar_copia_desfeita(m);
        return;
    }
    if (m.etapa == ETAPA_COPIA) {
        // The new place was absent or an empty folder when the move began: holding something
        // now, while the old folder is gone or empty, it got the library by a rename within
        // one disk. An old folder that still holds something is the library, whatever the
        // new place holds.
        if (paths::e_pasta_real(m.de) && (cheia(m.de) || !cheia(m.para))) {
            // A copy on a disk that is out would stay there for ever: the marker waits for it.
            if (!paths::e_pasta(m.para.parent_path())) throw ErroMudanca(esperando_copia(m));
            std::error_code ec;
            fs::remove_all(copia_de(m.para), ec);
            if (ec) throw fs::filesystem_error("cópia parcial", copia_de(m.para), ec);
            apagar_marcador();
            log("mudança interrompida desfeita; a pasta dos jogos continua em " + m.de.string());
            return;
        }
        // The old folder is gone (a disk that was taken out) while only part of it was
        // copied: neither finished nor undone; the partial copy may hold the only copy of
        // what the player deleted. Neither folder at all: one disk that held both is out,
        // with the library renamed on it or not. The marker stays for a start with it back.
        if (existe(copia_de(m.para)) || !existe(m.para)) throw ErroMudanca(esperando(m.de));
        if (!cheia(m.para)) {
            // Nothing was copied or renamed: the library is where the setting names it, even
            // if that folder cannot be seen now.
            apagar_marcador();
            log("mudança interrompida desfeita; nada foi movido (a pasta " + m.de.string() + " não foi encontrada)");
            return;
        }
        // Renamed within one disk before the marker could say so.
    }
    // What an old folder that would not go leaves behind is logged there.
    try {
        concluir(m);
    } catch (const Encerrada& e) {
        log(std::string("mudança interrompida não concluída: ") + e.what());
        return;
    }
    log("mudança interrompida concluída");
}

enum class Desfecho { nenhum, recusado, retomado };

// With the lock held: the marker left by a move whose owner is gone is finished or undone,
// or kept aside when it may not be acted on.
Desfecho tratar_marcador() {
    const Leitura l = ler();
    if (!l.marcador) {
        if (l.defeito.empty()) return Desfecho::nenhum;
        recusar_marcador(l.defeito);
        return Desfecho::recusado;
    }
    if (const auto motivo = motivo_para_recusar(*l.marcador)) {
        recusar_marcador(*motivo);
        return Desfecho::recusado;
    }
    retomar_travado(*l.marcador);
    return Desfecho::retomado;
}

void exigir_sem_downloads() {
    // Any game's claim held (a download, or a game just downloaded and played from TEMP).
    if (const auto job = jobs::reivindicacao_viva()) {
        log("mudança recusada: o job " + *job + " tem dono vivo");
        throw ErroMudanca(MSG_DOWNLOAD_VIVO);
    }
}

}  // namespace

SemEspaco::SemEspaco(const fs::path& destino, std::uintmax_t need, std::uintmax_t free)
    : ErroMudanca("Sem espaço em " + destino.string() + ": a pasta dos jogos ocupa " + legivel(need) +
                  " e lá há " + legivel(free) + " livres. Nada foi movido."),
      need(need),
      free(free) {}

std::optional<Marcador> ler_marcador() {
    const Leitura l = ler();
    if (!l.defeito.empty()) log("registro da mudança ilegível: " + l.defeito);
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
    if (tratar_marcador() == Desfecho::retomado) {
        throw ErroMudanca(
            "Uma mudança interrompida da pasta dos jogos acabou de ser retomada. Confira a pasta e tente de novo.");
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
            throw ErroMudanca("A pasta dos jogos " + de.string() + " é um atalho para " +
                              (ec ? std::string("uma pasta") : alvo.string()) +
                              ", que não foi encontrada. Se ela fica num disco removível, conecte-o e tente de "
                              "novo. Nada foi movido.");
        }
        de = normal(fim);
    }
    if (raiz_de_disco(de)) {
        throw ErroMudanca("A pasta dos jogos " + de.string() +
                          " é a raiz de um disco e não pode sair do lugar. Nada foi movido.");
    }
    if (raiz_de_disco(para)) {
        throw ErroMudanca("A pasta " + para.string() + " é a raiz de um disco e não pode receber a pasta dos jogos. "
                          "Escolha uma pasta dentro dele, como " + (para / "roms").string() + ". Nada foi movido.");
    }
    // The aside name is one nothing holds (a leftover of an earlier move keeps its own).
    Marcador m{de, para, ETAPA_COPIA, existe(velha_de(de)) ? nome_livre(velha_de(de)) : velha_de(de),
               static_cast<std::int64_t>(::getpid()), std::nullopt};
    fs::create_directories(para.parent_path());
    if (fs::is_symlink(fs::symlink_status(para)) && !paths::existe(para)) fs::remove(para);
    gravar_marcador(m);
    etapa("marcador");
    log("movendo a pasta dos jogos: " + de.string() + " -> " + para.string());
    fs::rename(de, para, ec);
    if (ec && ec != std::errc::cross_device_link) {
        apagar_marcador();
        throw ErroMudanca("Não foi possível mover a pasta dos jogos para " + para.string() + ": " +
                          paths::causa_do_erro(ec) + ".");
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
    // What the new place holds, for whoever finishes the move to check it against.
    m.conteudo = conteudo_de(ec ? copia_de(para) : para);
    gravar_marcador(m);
    etapa("copiado");
    return concluir(m);
}

}  // namespace

void exigir_nome_livre(const fs::path& para) {
    for (const fs::path& p : {normal(para), sitio(para), destino(para)}) {
        for (const auto& parte : p) {
            if (!nome_da_mudanca(parte.string())) continue;
            throw ErroMudanca("A pasta " + para.string() + " tem um nome que o TAVIX usa ao mudar a pasta dos jogos (" +
                              parte.string() + "). Escolha outra pasta. Nada foi movido.");
        }
    }
}

void apontar(const fs::path& para) {
    detail::Trava trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        exigir_nome_livre(para);
        tratar_marcador_antes();
        db::set_setting("roms_dir", para.string());
        ligar_padrao(para);
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca("A mudança da pasta dos jogos falhou (" + paths::causa_do_erro(e.code()) +
                          "): " + e.path1().string());
    }
}

std::optional<fs::path> mover(const fs::path& de, const fs::path& para) {
    detail::Trava trava;
    if (!trava) throw MudancaEmAndamento();
    try {
        return mover_travado(normal(de), normal(para));
    } catch (const fs::filesystem_error& e) {
        throw ErroMudanca("A mudança da pasta dos jogos falhou (" + paths::causa_do_erro(e.code()) +
                          "): " + e.path1().string());
    }
}

bool retomar() {
    try {
        // Every start of either program passes here: the lock is only taken when a marker
        // (or one being written when its process died) is there, so that a start never
        // looks like a move to a process that asks meanwhile.
        const std::string prefixo = std::string(ARQUIVO_MARCADOR) + ".";
        auto marcadores = [&prefixo] {
            std::vector<fs::path> r;
            std::error_code ec;
            for (fs::directory_iterator it(paths::DATA_DIR, ec), fim; !ec && it != fim; it.increment(ec)) {
                const std::string nome = it->path().filename().string();
                if (nome == ARQUIVO_MARCADOR || nome.rfind(prefixo, 0) == 0) r.push_back(it->path());
            }
            return r;
        };
        if (marcadores().empty()) return false;
        detail::Trava trava;
        if (!trava) return false;
        std::error_code ec;
        for (const auto& p : marcadores()) {
            if (p.filename() != ARQUIVO_MARCADOR) fs::remove(p, ec);
        }
        // Holding the lock means no move runs anywhere, whatever process the marker names.
        return tratar_marcador() != Desfecho::nenhum;
    } catch (const std::exception& e) {
        log(std::string("mudança interrompida não retomada: ") + e.what());
        return false;
    }
}

namespace detail {

Trava::Trava() : trava_(caminho_trava()) { trava_.tentar(); }

std::function<void(std::string_view)>& gancho_etapa() {
    static std::function<void(std::string_view)> g;
    return g;
}

}  // namespace detail

}  // namespace tavix::mudanca
