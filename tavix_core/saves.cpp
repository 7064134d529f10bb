#include "tavix_core/saves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tavix_core/db.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/leitura_json.hpp"
#include "tavix_core/pastas_de_saves.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::saves {

namespace {

using ojson = nlohmann::ordered_json;

// Serialises backups and the writing phase of restores within this process.
std::mutex trava;

// Lock file of the destination, held by the process that writes a backup or a
// restore, so that another process's backup or sweep never takes its temporaries for
// stale ones.
constexpr const char* ARQUIVO_DA_TRAVA = ".tavix-trava";
// Temporaries of a restore, made beside each file it writes (mkstemp's six characters).
constexpr std::string_view PREFIXO_RESTAURAR = ".tavix-restaurar-";
// The archive being written, "<stamp>_<reason>.zip.tmp", and libzip's own temporary
// "<stamp>_<reason>.zip.tmp.XXXXXX" that becomes it.
constexpr std::string_view SUFIXO_TMP = ".zip.tmp";

bool seis_caracteres_de_mkstemp(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool temporario_de_restauracao(std::string_view nome) {
    return nome.starts_with(PREFIXO_RESTAURAR) && seis_caracteres_de_mkstemp(nome.substr(PREFIXO_RESTAURAR.size()));
}

// Without a lock file (a destination that cannot be written), nobody owns it.
class TravaDoDestino {
public:
    // `esperar`: blocks until the lock is free; else one try.
    TravaDoDestino(const fs::path& pasta, bool esperar) : trava_(pasta / ARQUIVO_DA_TRAVA, 0644) {
        if (esperar) {
            trava_.esperar();
        } else {
            trava_.tentar();
        }
    }
    bool dono() const { return trava_.dono(); }

private:
    trava::Trava trava_;
};

void remover_temporario(const fs::path& p, int& removidos) {
    std::error_code ec;
    if (fs::remove(p, ec)) {
        ++removidos;
        paths::log(TAG, "temporário de uma operação interrompida apagado: " + p.string());
    } else if (ec) {
        paths::log(TAG, "temporário não apagado: " + p.string() + ": " + ec.message());
    }
}

// Restore temporaries anywhere below a save folder (regular files only); the number removed.
int remover_temporarios_de_restauracao(const fs::path& pasta) {
    std::vector<fs::path> achados;
    for (const auto& p : paths::varrer(pasta, true)) {
        struct stat st;
        if (temporario_de_restauracao(p.filename().string()) && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            achados.push_back(p);
        }
    }
    int removidos = 0;
    for (const auto& p : achados) remover_temporario(p, removidos);
    return removidos;
}

// The save folders inside emulator folders: one table, which an emulator's update reads too,
// so that it carries each of them over.
using Interna = pastas_de_saves::PastaDeSaves;
const std::vector<Interna>& INTERNAS = pastas_de_saves::DENTRO_DOS_EMULADORES;

// Folders of the save root written by an emulator that serves several consoles.
const std::map<std::string, std::set<std::string>> CONSOLES_DA_PASTA = {
    {"dolphin", {"gamecube", "wii"}},
    {"pcsx2", {"ps2"}},
};

// The reason's word in an archive's name -> the key of its text on the screen.
const std::map<std::string, const char*> MOTIVOS = {
    {"auto", "saves.motivo_auto"},
    {"manual", "saves.motivo_manual"},
    {"antes", "saves.motivo_antes"},
};

// The Linux emulators' own data folder: only manual backups take it.
constexpr const char* UNIDADE_LINUX = "retrobat-linux";

// The stamp of now, `adiante` seconds later.
std::string agora_carimbo(int adiante = 0) {
    const std::time_t t = std::time(nullptr) + adiante;
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buf, n);
}

bool digitos(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int numero(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// Stamp "YYYY-MM-DD_HH-MM-SS" of a version file name, with its optional reason word.
struct Carimbo {
    std::string texto;  // the stamp as written
    std::string quando;
    std::optional<std::string> palavra;
};

std::optional<Carimbo> ler_carimbo(std::string_view base) {
    if (base.size() < 19) return std::nullopt;
    const std::string_view c = base.substr(0, 19);
    if (!digitos(c.substr(0, 4)) || c[4] != '-' || !digitos(c.substr(5, 2)) || c[7] != '-' ||
        !digitos(c.substr(8, 2)) || c[10] != '_' || !digitos(c.substr(11, 2)) || c[13] != '-' ||
        !digitos(c.substr(14, 2)) || c[16] != '-' || !digitos(c.substr(17, 2))) {
        return std::nullopt;
    }
    Carimbo r;
    r.texto = std::string(c);
    if (base.size() > 19) {
        if (base[19] != '_') return std::nullopt;
        const std::string_view w = base.substr(20);
        if (w.empty()) return std::nullopt;
        for (char ch : w) {
            const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                            (ch >= '0' && ch <= '9') || ch == '_';
            if (!ok) return std::nullopt;
        }
        r.palavra = std::string(w);
    }
    using namespace std::chrono;
    const year_month_day ymd{year{numero(c.substr(0, 4))}, month{unsigned(numero(c.substr(5, 2)))},
                             day{unsigned(numero(c.substr(8, 2)))}};
    if (!ymd.ok() || numero(c.substr(11, 2)) > 23 || numero(c.substr(14, 2)) > 59 ||
        numero(c.substr(17, 2)) > 59) {
        return std::nullopt;
    }
    r.quando = std::string(c.substr(0, 10)) + " " + std::string(c.substr(11, 2)) + ":" +
               std::string(c.substr(14, 2)) + ":" + std::string(c.substr(17, 2));
    return r;
}

bool temporario_de_backup(std::string_view nome) {
    const auto i = nome.rfind(SUFIXO_TMP);
    if (i == std::string_view::npos || !ler_carimbo(nome.substr(0, i))) return false;
    const std::string_view resto = nome.substr(i + SUFIXO_TMP.size());
    return resto.empty() || (resto.front() == '.' && seis_caracteres_de_mkstemp(resto.substr(1)));
}

// Archive temporaries in one unit's backup folder; the number removed. Called with the
// destination's lock held.
int remover_temporarios_de_backup(const fs::path& pasta) {
    std::vector<fs::path> achados;
    std::error_code ec;
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        std::error_code e2;
        if (temporario_de_backup(it->path().filename().string()) && it->is_regular_file(e2) && !it->is_symlink(e2)) {
            achados.push_back(it->path());
        }
    }
    int removidos = 0;
    for (const auto& p : achados) remover_temporario(p, removidos);
    return removidos;
}

fs::path pasta_da_unidade(const std::string& uid) { return destino() / detail::nome_da_pasta(uid); }

fs::path arquivo_de_estado() { return destino() / "estado.json"; }

ojson ler_estado() {
    try {
        std::ifstream f(arquivo_de_estado(), std::ios::binary);
        if (!f) return ojson::object();
        std::stringstream s;
        s << f.rdbuf();
        auto j = leitura_json::ler_ordenado(s.str());
        if (!j || !j->is_object()) return ojson::object();
        return std::move(*j);
    } catch (...) {
        return ojson::object();
    }
}

void gravar_estado(const ojson& estado) {
    const fs::path alvo = arquivo_de_estado();
    const fs::path tmp = alvo.parent_path() / "estado.tmp";
    const std::string texto = estado.dump(1, ' ', false, ojson::error_handler_t::replace);
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(texto.data(), static_cast<std::streamsize>(texto.size()));
        f.flush();
        if (!f) throw std::runtime_error("não foi possível escrever " + tmp.string());
    }
    fs::rename(tmp, alvo);
}

// Regular files below a unit (links are not followed), with their details.
struct ArquivoDaUnidade {
    fs::path caminho;
    std::string relativo;
    struct stat st;
};

template <class F>
void cada_arquivo(const fs::path& pasta, F&& f) {
    for (const auto& p : paths::varrer(pasta, true)) {
        const fs::path rel = p.lexically_relative(pasta);
        if (rel.empty() || detail::fora_do_backup(rel)) continue;
        ArquivoDaUnidade a{p, rel.generic_string(), {}};
        if (::lstat(p.c_str(), &a.st) != 0 || !S_ISREG(a.st.st_mode)) continue;
        f(a);
    }
}

// The unit holds a file that `medir` counts.
bool tem_arquivo(const fs::path& pasta) {
    for (const auto& p : paths::varrer(pasta, true)) {
        const fs::path rel = p.lexically_relative(pasta);
        if (rel.empty() || detail::fora_do_backup(rel)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    }
    return false;
}

void medir(Unidade& u) {
    u.arquivos = 0;
    u.tamanho = 0;
    u.modificado = 0;
    cada_arquivo(u.pasta, [&](const ArquivoDaUnidade& a) {
        ++u.arquivos;
        u.tamanho += a.st.st_size;
        const double m = double(a.st.st_mtim.tv_sec) + double(a.st.st_mtim.tv_nsec) / 1e9;
        u.modificado = std::max(u.modificado, m);
    });
}

void relatar(const Progress& progress, const std::string& texto, double fracao) {
    if (progress) progress(texto, fracao);
}

std::string erro_do_zip(zip_t* z) {
    const char* s = z ? zip_strerror(z) : nullptr;
    return s ? s : "erro desconhecido";
}

// Opens an archive with libzip; raises with libzip's text.
zip_t* abrir_zip(const fs::path& arquivo, int flags) {
    int codigo = 0;
    zip_t* z = zip_open(arquivo.c_str(), flags, &codigo);
    if (z) return z;
    zip_error_t e;
    zip_error_init_with_code(&e, codigo);
    std::string msg = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error(msg);
}

struct EstadoDoProgresso {
    const Progress* progress;
    std::string rotulo;
    std::int64_t total;
    std::int64_t ultimo = 0;
};

void progresso_do_zip(zip_t*, double fracao, void* ud) {
    auto* e = static_cast<EstadoDoProgresso*>(ud);
    const std::int64_t n = std::min<std::int64_t>(e->total, std::int64_t(fracao * double(e->total)));
    if (n <= e->ultimo) return;
    if (n / 20 > e->ultimo / 20 || n == e->total) {
        e->ultimo = n;
        relatar(*e->progress,
                "Copiando " + e->rotulo + "… " + std::to_string(n) + " de " + std::to_string(e->total),
                double(n) / double(e->total));
    }
}

// Writes the unit's files into `tmp`; raises on any failure of the archive itself.
void escrever_zip(const Unidade& u, const fs::path& tmp, const Progress& progress) {
    std::vector<ArquivoDaUnidade> lista;
    cada_arquivo(u.pasta, [&](const ArquivoDaUnidade& a) { lista.push_back(a); });
    const std::int64_t total = lista.empty() ? 1 : std::int64_t(lista.size());

    zip_t* z = abrir_zip(tmp, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& a : lista) {
        // A file that cannot be opened now would fail the whole archive when it is written.
        const int fd = ::open(a.caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            paths::log(TAG, u.id + ": pulei " + a.relativo + ": " + std::strerror(errno));
            continue;
        }
        ::close(fd);
        zip_source_t* s = zip_source_file(z, a.caminho.c_str(), 0, -1);
        if (!s) {
            paths::log(TAG, u.id + ": pulei " + a.relativo + ": " + erro_do_zip(z));
            continue;
        }
        const zip_int64_t i = zip_file_add(z, a.relativo.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (i < 0) {
            paths::log(TAG, u.id + ": pulei " + a.relativo + ": " + erro_do_zip(z));
            zip_source_free(s);
            continue;
        }
        zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_DEFLATE, 6);
    }
    EstadoDoProgresso ep{&progress, u.rotulo, total};
    if (progress) zip_register_progress_callback_with_state(z, 0.001, progresso_do_zip, nullptr, &ep);
    if (zip_close(z) < 0) {
        // The system's cause (a read-only or full folder) travels on, for the message.
        const zip_error_t* ze = zip_get_error(z);
        const int sistema = zip_error_system_type(ze) == ZIP_ET_SYS ? zip_error_code_system(ze) : 0;
        std::string msg = erro_do_zip(z);
        zip_discard(z);
        if (sistema != 0) throw fs::filesystem_error(msg, tmp, std::error_code(sistema, std::generic_category()));
        throw std::runtime_error(msg);
    }
    // The archive library does not flush what it writes: the archive reaches the disk before
    // its rename publishes it, so a power cut never leaves a version that is an empty file.
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool gravado = fd >= 0 && ::fsync(fd) == 0;
    const int erro = errno;
    if (fd >= 0) ::close(fd);
    if (!gravado) throw fs::filesystem_error("fsync", tmp, std::error_code(erro, std::generic_category()));
    if (ep.ultimo != total) {
        relatar(progress,
                "Copiando " + u.rotulo + "… " + std::to_string(total) + " de " + std::to_string(total), 1.0);
    }
}

void podar(const std::string& uid) {
    const auto vs = versoes(uid);
    if (vs.empty()) return;
    const std::size_t manter = vs.front().tamanho > MB_GRANDE ? MANTER_GRANDES : MANTER_VERSOES;
    for (std::size_t i = manter; i < vs.size(); ++i) {
        std::error_code ec;
        fs::remove(vs[i].arquivo, ec);
    }
}

// A backup that could not be made; `causa` is the message without the unit's label.
class FalhaDoBackup : public ErroSaves {
public:
    FalhaDoBackup(const std::string& rotulo, i18n::Frase causa_)
        : ErroSaves(i18n::frase("saves.backup_de_falhou", {{"nome", rotulo}, {"causa", causa_}})),
          causa(std::move(causa_)) {}
    i18n::Frase causa;
};

// Renames the finished archive `tmp` to "<stamp>_<motivo>.zip" in `pasta` without ever
// replacing a file there: when the name of `carimbo` is taken (another backup of the unit
// with the same reason in the same second), the next second's stamp is tried, and so on. The
// stamp used. Raises fs::filesystem_error.
std::string guardar_sem_substituir(const fs::path& tmp, const fs::path& pasta, const std::string& motivo,
                                   std::string carimbo) {
    for (int adiante = 1;; ++adiante) {
        const fs::path alvo = pasta / (carimbo + "_" + motivo + ".zip");
        int r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, alvo.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) {
            // A file system without the flag: the destination's lock keeps other backups out
            // between the test and the rename.
            if (paths::existe_sem_seguir(alvo)) {
                errno = EEXIST;
            } else {
                r = ::rename(tmp.c_str(), alvo.c_str());
            }
        }
        if (r == 0) return carimbo;
        if (errno != EEXIST || adiante > 60) {
            throw fs::filesystem_error("rename", tmp, alvo, std::error_code(errno, std::generic_category()));
        }
        carimbo = agora_carimbo(adiante);
    }
}

// One backup with the destination's lock held by the caller (`dono`: the lock is really
// held, not only waited for on a destination that cannot be written). `podar_depois` false
// leaves the pruning to the caller.
std::optional<fs::path> backup_com_trava(const Unidade& u, const std::string& motivo, const Progress& progress,
                                         bool so_se_mudou, bool podar_depois, bool dono) {
    // What an interrupted backup of this unit left is stale now that the lock is ours.
    if (dono) remover_temporarios_de_backup(pasta_da_unidade(u.id));
    ojson estado = ler_estado();
    if (so_se_mudou) {
        const auto it = estado.find(u.id);
        if (it != estado.end() && it->is_object() && it->contains("assinatura") &&
            (*it)["assinatura"] == u.assinatura()) {
            return std::nullopt;
        }
    }
    std::string carimbo = agora_carimbo();
    const fs::path pasta = pasta_da_unidade(u.id);
    const fs::path tmp = pasta / (carimbo + "_" + motivo + ".zip.tmp");
    // Never over an existing version: after an interrupted restore, an earlier "antes" of the
    // same second holds the saves as they were before any was written, and two presses of
    // "Guardar todos" in one second each keep their own archive.
    try {
        fs::create_directories(pasta);
        escrever_zip(u, tmp, progress);
        carimbo = guardar_sem_substituir(tmp, pasta, motivo, carimbo);
        // The new name itself reaches the disk too.
        if (!paths::sincronizar_pasta(pasta))
            paths::log(TAG, pasta.string() + ": pasta não sincronizada: " + std::strerror(errno));
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(tmp, ec);
        const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e);
        throw FalhaDoBackup(u.rotulo, fe ? paths::causa(fe->code()) + (" (" + pasta.string() + ")")
                                         : i18n::Frase{e.what(), para_o_jogador(e)});
    }
    const fs::path alvo = pasta / (carimbo + "_" + motivo + ".zip");
    estado[u.id] = ojson{{"assinatura", u.assinatura()},
                         {"ultimo", carimbo},
                         {"pasta", u.pasta.string()},
                         {"rotulo", u.rotulo}};
    try {
        gravar_estado(estado);
    } catch (const std::exception& e) {
        // The archive is made; without the record the next automatic pass only repeats it.
        paths::log(TAG, "estado.json não gravado: " + std::string(e.what()));
    }
    if (podar_depois) podar(u.id);
    paths::log(TAG, "backup " + motivo + " " + u.id + " → " + alvo.filename().string() + " (" +
                        std::to_string(u.arquivos) + " arquivos)");
    return alvo;
}

// The destination folder, made when missing, with its lock waited for.
std::unique_ptr<TravaDoDestino> travar_destino() {
    std::error_code ec_destino;
    fs::create_directories(destino(), ec_destino);
    return std::make_unique<TravaDoDestino>(destino(), true);
}

// Folder `alvo` is `base` itself or lies inside it (both already resolved).
bool dentro(const fs::path& base, const fs::path& alvo) { return paths::dentro(alvo, base); }

void escrever_entrada(zip_t* z, zip_uint64_t i, const fs::path& alvo) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(alvo, ec))) {
        fs::permissions(alvo, fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
    std::string modelo = (alvo.parent_path() / ".tavix-restaurar-XXXXXX").string();
    const int fd = ::mkostemp(modelo.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string(std::strerror(errno)) + ": " + alvo.string());
    const fs::path tmp(modelo);
    auto falhar = [&](const std::string& msg) {
        ::close(fd);
        std::error_code e2;
        fs::remove(tmp, e2);
        throw std::runtime_error(msg);
    };
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (!f) falhar(erro_do_zip(z));
    std::vector<char> buf(1 << 16);
    while (true) {
        const zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            std::string msg = zip_file_strerror(f);
            zip_fclose(f);
            falhar(msg);
        }
        if (n == 0) break;
        const char* p = buf.data();
        zip_int64_t resta = n;
        while (resta > 0) {
            const ssize_t w = ::write(fd, p, std::size_t(resta));
            if (w < 0) {
                if (errno == EINTR) continue;
                const std::string msg = std::strerror(errno);
                zip_fclose(f);
                falhar(msg + ": " + alvo.string());
            }
            p += w;
            resta -= w;
        }
    }
    zip_fclose(f);
    ::fchmod(fd, 0644);
    if (::close(fd) != 0) {
        std::error_code e2;
        fs::remove(tmp, e2);
        throw std::runtime_error(std::string(std::strerror(errno)) + ": " + alvo.string());
    }
    if (::rename(tmp.c_str(), alvo.c_str()) != 0) {
        const std::string msg = std::strerror(errno);
        std::error_code e2;
        fs::remove(tmp, e2);
        throw std::runtime_error(msg + ": " + alvo.string());
    }
}

// The restore's writing, with the destination's lock held by the caller.
void restaurar_com_trava(const Unidade& u, const Versao& versao, const Progress& progress) {
    fs::create_directories(u.pasta);
    // Files half-written by an interrupted restore go before this one writes its own.
    remover_temporarios_de_restauracao(u.pasta);
    const fs::path base = fs::canonical(u.pasta);
    zip_t* z = abrir_zip(versao.arquivo, ZIP_RDONLY);
    struct Fechar {
        zip_t* z;
        ~Fechar() { zip_discard(z); }
    } fechar{z};
    const zip_int64_t n = zip_get_num_entries(z, 0);
    const zip_int64_t total = n > 0 ? n : 1;
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* c = zip_get_name(z, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        const std::string nome = c ? c : "";
        const bool e_pasta = !nome.empty() && nome.back() == '/';
        std::optional<fs::path> alvo;
        try {
            alvo = paths::juntar_seguro(base, nome);
            // Again after links are resolved: a link inside the unit must not lead out.
            const fs::path real = fs::weakly_canonical(e_pasta ? *alvo : alvo->parent_path());
            if (!dentro(base, real) || (!e_pasta && !dentro(base, fs::weakly_canonical(*alvo).parent_path()))) {
                alvo.reset();
            }
        } catch (const std::exception&) {
            alvo.reset();
        }
        if (!alvo) {
            paths::log(TAG, u.id + ": entrada fora da pasta ignorada: " + nome);
        } else if (e_pasta) {
            fs::create_directories(*alvo);
        } else {
            fs::create_directories(alvo->parent_path());
            escrever_entrada(z, zip_uint64_t(i), *alvo);
        }
        const zip_int64_t feitos = i + 1;
        if (feitos % 20 == 0 || feitos == n) {
            relatar(progress,
                    "Restaurando " + u.rotulo + "… " + std::to_string(feitos) + " de " + std::to_string(total),
                    double(feitos) / double(total));
        }
    }
}

// The folder with links resolved as far as it exists, made absolute.
fs::path resolvido(const fs::path& p) {
    std::error_code ec;
    const fs::path absoluto = fs::absolute(p, ec);
    const fs::path base = ec ? p : absoluto;
    const fs::path r = fs::weakly_canonical(base, ec);
    return ec ? base.lexically_normal() : r;
}

// `alvo` is `base` itself or lies below it (both resolved).
bool contida(const fs::path& base, const fs::path& alvo) {
    const fs::path rel = alvo.lexically_relative(base);
    if (rel.empty()) return false;
    const std::string primeiro = rel.begin()->string();
    return primeiro != "..";
}

}  // namespace

const std::map<std::string, std::string> ROTULOS = {
    {"psx", "PlayStation"},
    {"ps2", "PlayStation 2"},
    {"ps3", "PlayStation 3"},
    {"ps4", "PlayStation 4"},
    {"psp", "PSP"},
    {"psvita", "PS Vita"},
    {"gamecube", "GameCube"},
    {"wii", "Wii"},
    {"wiiu", "Wii U"},
    {"dolphin", "GameCube / Wii"},
    {"switch", "Nintendo Switch"},
    {"3ds", "Nintendo 3DS"},
    {"nds", "Nintendo DS"},
    {"n64", "Nintendo 64"},
    {"n64br", "Nintendo 64 (BR)"},
    {"snes", "Super Nintendo"},
    {"snesbr", "Super Nintendo (BR)"},
    {"nes", "Nintendo (NES)"},
    {"fds", "Famicom Disk System"},
    {"gb", "Game Boy"},
    {"gbc", "Game Boy Color"},
    {"gba", "Game Boy Advance"},
    {"dreamcast", "Dreamcast"},
    {"saturn", "Sega Saturn"},
    {"segacd", "Sega CD"},
    {"megadrive", "Mega Drive"},
    {"megadrivebr", "Mega Drive (BR)"},
    {"mastersystem", "Master System"},
    {"mastersystembr", "Master System (BR)"},
    {"gamegear", "Game Gear"},
    {"sega32x", "Sega 32X"},
    {"naomi", "Naomi"},
    {"naomi2", "Naomi 2"},
    {"atomiswave", "Atomiswave"},
    {"neogeo", "Neo Geo"},
    {"neogeocd", "Neo Geo CD"},
    {"mame", "Arcade (MAME)"},
    {"fbneo", "Arcade (FBNeo)"},
    {"fba", "Arcade (FBA)"},
    {"arcade", "Arcade"},
    {"lightgun", "Light Gun"},
    {"xbox", "Xbox"},
    {"xbox360", "Xbox 360"},
    {"pcengine", "PC Engine"},
    {"pcenginecd", "PC Engine CD"},
    {"supergrafx", "SuperGrafx"},
    {"jaguar", "Atari Jaguar"},
    {"msx1", "MSX"},
    {"msx2", "MSX2"},
    {"3do", "3DO"},
    {"cps1", "Arcade (CPS-1)"},
    {"cps2", "Arcade (CPS-2)"},
    {"cps3", "Arcade (CPS-3)"},
    {"gameandwatch", "Game & Watch"},
    {"gw", "Game & Watch"},
    {"ngp", "Neo Geo Pocket"},
    {"ngpc", "Neo Geo Pocket Color"},
    {"prboom", "Doom (PrBoom)"},
    {"sufami", "Sufami Turbo"},
    {"virtualboy", "Virtual Boy"},
    {"wswan", "WonderSwan"},
    {"wswanc", "WonderSwan Color"},
    {"atari2600", "Atari 2600"},
    {"atari7800", "Atari 7800"},
    {"lynx", "Atari Lynx"},
    {"sg1000", "SG-1000"},
    {"odyssey2", "Odyssey²"},
    {"colecovision", "ColecoVision"},
    {"openbor", "OpenBOR"},
};

std::string Unidade::assinatura() const {
    return std::to_string(arquivos) + ":" + std::to_string(tamanho) + ":" +
           std::to_string(static_cast<std::int64_t>(modificado));
}

namespace detail {

std::string nome_da_pasta(const std::string& uid) {
    // One "_" per character: the continuation bytes of a UTF-8 sequence add none.
    std::string r;
    for (std::size_t i = 0; i < uid.size(); ++i) {
        const char c = uid[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (ok) {
            r += c;
            continue;
        }
        r += '_';
        if (static_cast<unsigned char>(c) >= 0xC0) {
            while (i + 1 < uid.size() && (static_cast<unsigned char>(uid[i + 1]) & 0xC0) == 0x80) ++i;
        }
    }
    return r;
}

std::string texto_do_motivo(const std::string& palavra) {
    const auto it = MOTIVOS.find(palavra);
    return i18n::t(it == MOTIVOS.end() ? "saves.motivo_manual" : it->second);
}

bool fora_do_backup(const fs::path& relativo) {
    const std::string nome = relativo.filename().string();
    // A file half-written by an interrupted restore is no save.
    if (temporario_de_restauracao(nome)) return true;
    // RetroArch's append file, rewritten at every launch and holding the netplay password.
    return relativo.parent_path().filename() == "retroarch" && nome.starts_with("tavix-") &&
           nome.ends_with(".cfg");
}

}  // namespace detail

std::optional<fs::path> raiz_retrobat() {
    const fs::path es = paths::EMULATIONSTATION_DIR;
    std::ifstream f(es / "emulatorLauncher.cfg", std::ios::binary);
    if (f) {
        std::string linha;
        while (std::getline(f, linha)) {
            if (!linha.empty() && linha.back() == '\r') linha.pop_back();
            std::string_view v = linha;
            auto aparar = [](std::string_view s) {
                while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
                while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
                return s;
            };
            v = aparar(v);
            if (!v.starts_with("saves")) continue;
            std::string_view resto = aparar(v.substr(5));
            if (resto.empty() || resto.front() != '=') continue;
            resto = aparar(resto.substr(1));
            if (resto.empty()) continue;
            fs::path p{std::string(resto)};
            if (p.is_relative()) p = es / p;
            std::error_code ec;
            const fs::path r = fs::weakly_canonical(p, ec);
            return ec ? p.lexically_normal() : r;
        }
    }
    const fs::path padrao = paths::ROOT_DIR / "saves";
    if (paths::e_pasta(padrao)) return padrao;
    return std::nullopt;
}

namespace {

// The units that exist, not yet measured (empty ones included).
std::vector<Unidade> listar(const std::optional<std::vector<std::string>>& consoles) {
    std::vector<Unidade> lista;
    if (const auto raiz = raiz_retrobat(); raiz && paths::e_pasta(*raiz)) {
        std::vector<fs::path> pastas;
        std::error_code ec;
        for (fs::directory_iterator it(*raiz, ec), fim; !ec && it != fim; it.increment(ec)) {
            std::error_code e2;
            if (it->is_directory(e2)) pastas.push_back(it->path());
        }
        std::sort(pastas.begin(), pastas.end());
        // Folders whose names differ only in letter case ("PSP" and "psp") are units of their
        // own: one keeps "retrobat-<lower-cased name>" (the lower-cased spelling, else the first
        // in order), each other one adds ":<its name>", so that no two share versions.
        std::map<std::string, std::vector<std::string>> grafias;
        for (const auto& p : pastas) grafias[texto::minusculas(p.filename().string())].push_back(p.filename().string());
        for (const auto& p : pastas) {
            const std::string nome = p.filename().string();
            const std::string chave = texto::minusculas(nome);
            const auto& mesmas = grafias[chave];
            const bool principal = mesmas.size() == 1 || nome == chave ||
                                   (nome == mesmas.front() &&
                                    std::find(mesmas.begin(), mesmas.end(), chave) == mesmas.end());
            Unidade u;
            u.id = "retrobat-" + chave + (principal ? "" : ":" + nome);
            const auto r = ROTULOS.find(chave);
            u.rotulo = r == ROTULOS.end() ? nome : r->second;
            if (mesmas.size() > 1 && r != ROTULOS.end()) u.rotulo += " (" + nome + ")";
            u.pasta = p;
            const auto c = CONSOLES_DA_PASTA.find(chave);
            u.consoles = c == CONSOLES_DA_PASTA.end() ? std::set<std::string>{chave} : c->second;
            lista.push_back(std::move(u));
        }
    }
    for (const auto& in : INTERNAS) {
        // In any letter case: each spelling found is a unit of its own. The table's spelling
        // has the table's id; another one has that id followed by its own path, so that its
        // versions stay its own whatever other spelling appears or goes.
        const auto achadas = pastas_de_saves::no_disco(in, paths::EMULATORS_DIR);
        for (const auto& p : achadas) {
            const std::string rel = p.lexically_relative(paths::EMULATORS_DIR).generic_string();
            Unidade u{in.id, in.rotulo, p, in.consoles};
            if (rel != in.pasta) u.id += ":" + rel;
            if (achadas.size() > 1) u.rotulo += " (" + rel + ")";
            lista.push_back(std::move(u));
        }
    }
    if (consoles) {
        std::set<std::string> filtro;
        for (const auto& c : *consoles) filtro.insert(texto::minusculas(c));
        std::erase_if(lista, [&](const Unidade& u) {
            return std::none_of(u.consoles.begin(), u.consoles.end(),
                                [&](const std::string& c) { return filtro.count(c) > 0; });
        });
    }
    return lista;
}

}  // namespace

std::vector<Unidade> unidades(const std::optional<std::vector<std::string>>& consoles) {
    std::vector<Unidade> lista = listar(consoles);
    for (auto& u : lista) medir(u);
    std::erase_if(lista, [](const Unidade& u) { return u.arquivos == 0; });
    return lista;
}

std::vector<Unidade> unidades_sem_medir(const std::optional<std::vector<std::string>>& consoles) {
    std::vector<Unidade> lista = listar(consoles);
    std::erase_if(lista, [](const Unidade& u) { return !tem_arquivo(u.pasta); });
    return lista;
}

void medir_unidade(Unidade& u) { medir(u); }

fs::path destino() {
    std::string valor;
    try {
        const auto j = db::get_setting("saves_destino", "");
        if (j.is_string()) valor = j.get<std::string>();
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("saves_destino ilegível: ") + e.what());
    }
    if (valor.empty()) return paths::APP_DIR / "backups" / "saves";
    return fs::path(valor);
}

std::vector<fs::path> pastas_proibidas_para_destino() {
    std::vector<fs::path> r;
    if (const auto raiz = raiz_retrobat()) r.push_back(*raiz);
    r.push_back(paths::ROOT_DIR / "saves");
    for (const auto& in : INTERNAS) {
        const fs::path exata = paths::EMULATORS_DIR / in.pasta;
        r.push_back(exata);
        for (auto& p : pastas_de_saves::no_disco(in, paths::EMULATORS_DIR)) {
            if (p != exata) r.push_back(std::move(p));
        }
    }
    return r;
}

bool definir_destino(const std::optional<fs::path>& pasta) {
    if (pasta && !pasta->empty()) {
        const fs::path alvo = resolvido(*pasta);
        for (const auto& proibida : pastas_proibidas_para_destino()) {
            if (contida(resolvido(proibida), alvo)) {
                paths::log(TAG, "destino recusado (dentro de " + proibida.string() + "): " + pasta->string());
                return false;
            }
        }
    }
    db::set_setting("saves_destino", pasta ? pasta->string() : std::string());
    return true;
}

std::vector<Versao> versoes(const std::string& uid) {
    struct Item {
        std::string carimbo, nome;
        Versao v;
    };
    std::vector<Item> itens;
    std::error_code ec;
    for (fs::directory_iterator it(pasta_da_unidade(uid), ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (!nome.ends_with(".zip")) continue;
        const auto c = ler_carimbo(std::string_view(nome).substr(0, nome.size() - 4));
        if (!c) continue;
        std::error_code e2;
        const auto tam = fs::file_size(it->path(), e2);
        if (e2) continue;
        itens.push_back({c->texto, nome,
                         Versao{it->path(), c->quando, std::int64_t(tam),
                                detail::texto_do_motivo(c->palavra.value_or(""))}});
    }
    std::sort(itens.begin(), itens.end(), [](const Item& a, const Item& b) {
        return a.carimbo != b.carimbo ? a.carimbo > b.carimbo : a.nome > b.nome;
    });
    std::vector<Versao> r;
    r.reserve(itens.size());
    for (auto& i : itens) r.push_back(std::move(i.v));
    return r;
}

std::optional<std::string> ultimo_backup(const std::string& uid) {
    const auto vs = versoes(uid);
    if (vs.empty()) return std::nullopt;
    return vs.front().quando;
}

std::optional<fs::path> backup(const Unidade& u, const std::string& motivo, const Progress& progress,
                               bool so_se_mudou) {
    std::lock_guard trancado(trava);
    const auto trava_do_destino = travar_destino();
    return backup_com_trava(u, motivo, progress, so_se_mudou, true, trava_do_destino->dono());
}

void restaurar(const Unidade& u, const Versao& versao, const Progress& progress) {
    // The current state first, so no restore can lose a save. The destination's lock is held
    // from that backup to the end of the restore, and pruning waits until the restore has
    // read the chosen version, which may be the oldest one kept: no backup, of this process
    // or another, prunes that version in between.
    std::lock_guard trancado(trava);
    const auto trava_do_destino = travar_destino();
    // The version was chosen from a list made before the lock was ours: a backup made
    // meanwhile (here or in another process) may have pruned it. Nothing is touched then.
    if (!paths::existe_sem_seguir(versao.arquivo)) {
        paths::log(TAG, "restauração de " + u.id + " recusada: a versão " + versao.arquivo.filename().string() +
                            " não existe mais");
        throw VersaoSubstituida(i18n::frase("saves.versao_substituida", {{"nome", u.rotulo}}));
    }
    bool podar_no_fim = false;
    if (u.arquivos > 0) {
        backup_com_trava(u, "antes", progress, false, false, trava_do_destino->dono());
        podar_no_fim = true;
    }
    try {
        restaurar_com_trava(u, versao, progress);
    } catch (const std::exception& e) {
        if (podar_no_fim) podar(u.id);
        throw ErroSaves(i18n::frase("saves.restauracao_falhou", {{"nome", u.rotulo}, {"erro", e.what()}},
                                    {{"nome", u.rotulo}, {"erro", para_o_jogador(e)}}));
    }
    if (podar_no_fim) podar(u.id);
    paths::log(TAG, "restaurado " + u.id + " ← " + versao.arquivo.filename().string());
}

int backup_de_tudo(const Progress& progress, bool so_se_mudou) {
    const auto lista = unidades();
    const double n = double(std::max<std::size_t>(1, lista.size()));
    int feitos = 0;
    std::vector<i18n::Frase> falhas;
    for (std::size_t i = 0; i < lista.size(); ++i) {
        const Unidade& u = lista[i];
        relatar(progress, i18n::t("saves.copiando", {{"nome", u.rotulo}}), double(i) / n);
        try {
            if (backup(u, "manual", {}, so_se_mudou)) ++feitos;
        } catch (const FalhaDoBackup& e) {
            paths::log(TAG, "backup de " + u.id + " falhou: " + e.what());
            falhas.push_back(u.rotulo + ": " + e.causa);
        } catch (const std::exception& e) {
            paths::log(TAG, "backup de " + u.id + " falhou: " + e.what());
            falhas.push_back(u.rotulo + ": " + i18n::Frase{e.what(), para_o_jogador(e)});
        }
    }
    relatar(progress, i18n::t("saves.pronto"), 1.0);
    if (!falhas.empty()) {
        i18n::Frase lista_falhas;
        for (std::size_t i = 0; i < falhas.size(); ++i) lista_falhas = lista_falhas + (i ? "; " : "") + falhas[i];
        throw ErroSaves(i18n::frase("saves.backup_falhou", {{"n", falhas.size()},
                                                            {"total", lista.size()},
                                                            {"falhas", lista_falhas},
                                                            {"feitos", feitos}}));
    }
    return feitos;
}

int backup_apos_jogo(const std::string& console) {
    try {
        const auto j = db::get_setting("saves_auto", "1");
        if ((j.is_string() && j.get<std::string>() == "0") || (j.is_number() && j == 0) ||
            (j.is_boolean() && !j.get<bool>())) {
            return 0;
        }
    } catch (const std::exception& e) {
        paths::log(TAG, "auto " + console + " falhou: " + e.what());
        return 0;
    }
    int feitos = 0;
    try {
        for (const auto& u : unidades(std::vector<std::string>{console})) {
            if (u.id == UNIDADE_LINUX) continue;
            try {
                if (backup(u, "auto", {}, true)) ++feitos;
            } catch (const std::exception& e) {
                paths::log(TAG, "auto " + u.id + " falhou: " + e.what());
            }
        }
    } catch (const std::exception& e) {
        paths::log(TAG, "auto " + console + " falhou: " + e.what());
    } catch (...) {
        paths::log(TAG, "auto " + console + " falhou");
    }
    return feitos;
}

int limpar_temporarios() {
    int removidos = 0;
    try {
        std::lock_guard trancado(trava);
        const fs::path d = destino();
        if (paths::e_pasta(d)) {
            const TravaDoDestino trava_do_destino(d, false);
            if (!trava_do_destino.dono()) {
                paths::log(TAG, "limpeza de temporários adiada: a trava de " + d.string() +
                                    " não está livre (backup ou restauração em curso)");
                return 0;
            }
            // The state file's temporary of a backup stopped while recording it.
            if (paths::e_arquivo(d / "estado.tmp")) remover_temporario(d / "estado.tmp", removidos);
            std::error_code ec;
            for (fs::directory_iterator it(d, ec), fim; !ec && it != fim; it.increment(ec)) {
                std::error_code e2;
                if (it->is_directory(e2) && !it->is_symlink(e2)) removidos += remover_temporarios_de_backup(it->path());
            }
            for (const auto& u : listar(std::nullopt)) removidos += remover_temporarios_de_restauracao(u.pasta);
        } else {
            // No destination: no backup is written and no version can be restored.
            for (const auto& u : listar(std::nullopt)) removidos += remover_temporarios_de_restauracao(u.pasta);
        }
    } catch (const std::exception& e) {
        paths::log(TAG, std::string("limpeza de temporários interrompida: ") + e.what());
    } catch (...) {
        paths::log(TAG, "limpeza de temporários interrompida");
    }
    return removidos;
}

}  // namespace tavix::saves
