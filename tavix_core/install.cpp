#include "tavix_core/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "tavix_core/downloader.hpp"
#include "tavix_core/extractor.hpp"
#include "tavix_core/i18n.hpp"
#include "tavix_core/instalar_membros.hpp"
#include "tavix_core/mudanca.hpp"
#include "tavix_core/pastas_de_saves.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/emuladores.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/proxy_client.hpp"
#include "tavix_core/sync.hpp"
#include "tavix_core/texto.hpp"
#include "tavix_core/trava.hpp"

namespace tavix::install {

const std::vector<std::string> PRESERVE = {"user",      "User",       "inis",      "config.yml", "GuiConfigs",
                                           "dev_hdd0",  "dev_hdd1",   "dev_usb000", "mlc01",     "settings.xml",
                                           "portable.txt", "memcards", "saves",     "sdcard",     "NVDATA",
                                           "STATES",    "CFG"};
const std::vector<std::string> DO_PACOTE = {"user/keys", "user/nand/system/Contents"};

namespace {

namespace dl = downloader;

void log(const std::string& m) { paths::log(TAG, m); }

bool e_linux(const std::string& nome) { return nome.rfind(PREFIXO_LINUX, 0) == 0; }

bool existe(const fs::path& p) { return paths::existe_sem_seguir(p); }

// The top-level names of the emulator folder `dest` that an update carries over: PRESERVE,
// then, in the emulators folder, the top folder of every save folder the backup units know
// inside that emulator ("memstick" of PPSSPP), each once.
std::vector<std::string> levados(const fs::path& dest) {
    std::vector<std::string> r = PRESERVE;
    if (dest.parent_path() != paths::EMULATORS_DIR) return r;
    for (auto& nome : pastas_de_saves::nomes_de_topo(dest.filename().string())) {
        if (std::find(r.begin(), r.end(), nome) == r.end()) r.push_back(std::move(nome));
    }
    return r;
}

// Carried-over names match in any letter case, by the rule the save backups follow too:
// emulators made for Windows find their folders so ("MEMSTICK" of PPSSPP, "Memcards" of
// PCSX2), as does a card formatted vfat or exFAT.
bool e_levado(const std::vector<std::string>& lista, std::string_view nome) {
    return std::any_of(lista.begin(), lista.end(),
                       [&](const std::string& l) { return pastas_de_saves::mesmo_nome(l, nome); });
}

// The carried-over names of `lista` that the folder `pasta` holds, as they are written there,
// in name order. Raises fs::filesystem_error when the folder cannot be listed (a missing one
// holds none).
std::vector<std::string> levados_em(const fs::path& pasta, const std::vector<std::string>& lista) {
    std::vector<std::string> r;
    if (!paths::e_pasta(pasta)) return r;
    for (const auto& e : fs::directory_iterator(pasta)) {
        std::string nome = e.path().filename().string();
        if (e_levado(lista, nome)) r.push_back(std::move(nome));
    }
    std::sort(r.begin(), r.end());
    return r;
}

// The entries of `pasta` named `nome` in any letter case: the exact name first, then the
// others in name order. None when the folder cannot be listed.
std::vector<std::string> grafias_em(const fs::path& pasta, const std::string& nome) {
    return pastas_de_saves::grafias(pasta, nome);
}

// A mount point's path as /proc's mount table writes it: space, tab, newline and backslash
// as three octal digits after a backslash.
std::string sem_escapes_de_montagem(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            const std::string oct = s.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                r.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
                i += 3;
                continue;
            }
        }
        r.push_back(s[i]);
    }
    return r;
}

// The first mount point at the emulator folder `pasta` or below it (a disk of its own, a bind
// mount of a folder kept elsewhere), none when there is none. An update deletes the emulator
// folder and renames the package into its place: a mount point can be neither deleted nor
// replaced, and deleting the folder's tree would empty a disk mounted anywhere below it.
std::optional<fs::path> montagem_em(const fs::path& pasta) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(pasta, ec))) return std::nullopt;
    const fs::path real = fs::canonical(pasta, ec);
    if (ec) return std::nullopt;
    // The calling thread's own table: a thread may have a mount namespace of its own.
    std::ifstream tabela("/proc/thread-self/mountinfo");
    if (!tabela) tabela.open("/proc/self/mountinfo");
    const std::string base = real.string();
    std::string linha_;
    while (std::getline(tabela, linha_)) {
        // "<id> <parent> <major:minor> <root> <mount point> ..."
        std::istringstream campos(linha_);
        std::string id, pai, dispositivo, raiz, ponto;
        if (!(campos >> id >> pai >> dispositivo >> raiz >> ponto)) continue;
        ponto = sem_escapes_de_montagem(ponto);
        if (ponto == base || (ponto.size() > base.size() && ponto.starts_with(base) && ponto[base.size()] == '/'))
            return fs::path(ponto);
    }
    // Without the table, a disk of its own still shows as another device than its parent.
    struct stat a {}, b {};
    if (::stat(real.c_str(), &a) == 0 && ::stat(real.parent_path().c_str(), &b) == 0 && a.st_dev != b.st_dev)
        return real;
    return std::nullopt;
}

void remover_tudo(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// rename, or across volumes a copy under a temporary sibling renamed in once complete.
void mover(const fs::path& de, const fs::path& para) {
    std::error_code ec;
    fs::rename(de, para, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("mover", de, para, ec);
    const fs::path tmp = para.parent_path() / (para.filename().string() + ".tavix-movendo");
    remover_tudo(tmp);
    try {
        fs::copy(de, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(tmp, para);
    } catch (...) {
        remover_tudo(tmp);
        throw;
    }
    fs::remove_all(de);
}

dl::ProgressCb progresso_do_download(const std::string& nome, const Progress& progress) {
    if (!progress) return {};
    return [nome, progress](std::int64_t feito, std::int64_t total, double) {
        progress(nome, total > 0 ? static_cast<double>(feito) / static_cast<double>(total) * FATIA_DOWNLOAD : 0.0);
    };
}

extractor::OpcoesExtracao opcoes_de_extracao(const std::string& nome, const Progress& progress) {
    extractor::OpcoesExtracao o;
    if (progress) {
        o.progress_cb = [nome, progress](double f, const std::string&) {
            progress(nome, FATIA_DOWNLOAD + f * (1.0 - FATIA_DOWNLOAD));
        };
    }
    return o;
}

std::string primeira_url(const proxy_client::Link& link) {
    if (link.urls.empty() || link.urls.front().empty()) throw proxy_client::ProxyError("sem url");
    return link.urls.front();
}

std::optional<db::Emulador> linha(const std::string& nome) {
    for (auto& e : db::all_emulators()) {
        if (e.name == nome) return e;
    }
    return std::nullopt;
}

std::string normalizado(const std::optional<std::string>& s) {
    return s ? texto::minusculas(texto::aparar(*s)) : std::string();
}

std::string arquivo_do_servidor(const std::string& nome, const std::optional<db::Emulador>& row) {
    if (row && row->file && !row->file->empty()) return *row->file;
    if (e_linux(nome)) return arquivo_linux(nome);
    return nome + ".zip";
}

// The update's journal lives in the stash folder: `MARCA` is written once every carried-over
// name of the emulator folder is in the stash, and removed (last) once all of it is back. A
// stash found at the start of an update therefore tells how far an interrupted one got: with
// the mark, the emulator folder may hold the package's defaults where the user's data was;
// without it, the folder still holds the user's own data for every name not yet stashed.
constexpr const char* MARCA = ".completo";
constexpr const char* DO_PACOTE_NA_GUARDA = ".do_pacote";
constexpr const char* SUFIXO_GUARDA = ".userdata";
// Also in the stash, the journal that tells the player's folders from the package's when
// two spellings of one carried-over name meet ("Memcards" and "memcards"):
//   ".nomes_do_pacote"  written before the mark: the top-level names of the new package that
//                       are carried over, one a line, as the package writes them.
//   ".devolvidos"       one line per name given back, appended before it leaves the stash.
// Once the mark stands, every carried-over name of the old folder is in the stash, so an entry
// of the emulator folder is the package's when the stash is marked and has the package's
// names, the entry bears one of them exactly, it was never given back and nothing in it
// changed after the mark (a game wrote there since). Only such an entry is ever deleted; an
// entry under a name being given back that is not proven so goes aside with the versions that
// lose, and any other spelling is the player's and stays. A stash without the package's names
// proves nothing.
constexpr const char* NOMES_DO_PACOTE = ".nomes_do_pacote";
constexpr const char* DEVOLVIDOS = ".devolvidos";

// The work folder beside an emulator folder, and in it the stash and the update lock of the
// emulator folder named `pasta`.
fs::path trabalho_de(const fs::path& dest) { return dest.parent_path() / ".download"; }
fs::path guarda_de(const fs::path& trabalho, const std::string& pasta) {
    return paths::juntar_seguro(trabalho, pasta + SUFIXO_GUARDA);
}
fs::path trava_de(const fs::path& trabalho, const std::string& pasta) {
    return paths::juntar_seguro(trabalho, pasta + ".trava");
}

// Newest modification time of the regular files at `p` (the file itself, or every file below
// the folder); none when there is none.
std::optional<fs::file_time_type> mais_recente(const fs::path& p) {
    std::optional<fs::file_time_type> r;
    auto ver = [&r](const fs::path& f) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(f, ec)) || ec) return;
        const auto t = fs::last_write_time(f, ec);
        if (!ec && (!r || t > *r)) r = t;
    };
    if (paths::e_pasta_real(p)) {
        for (const auto& f : paths::varrer(p, true)) ver(f);
    } else {
        ver(p);
    }
    return r;
}

// Writes the whole of `texto` to `fd`; false (errno set) when a write fails.
bool escrever_tudo(int fd, const std::string& texto) {
    for (std::size_t feito = 0; feito < texto.size();) {
        const auto n = ::write(fd, texto.data() + feito, texto.size() - feito);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        feito += static_cast<std::size_t>(n);
    }
    return true;
}

// A write the system refused: the system's text in Portuguese (as it always read), its cause
// in the player's language.
i18n::Frase falha_de_gravacao(const char* chave, const fs::path& caminho, int erro) {
    const std::error_code ec(erro, std::generic_category());
    return i18n::frase(chave, {{"caminho", caminho.string()}, {"causa", i18n::Frase{std::strerror(erro), paths::causa(ec).na_lingua}}});
}

// A small file of the stash written whole in place and flushed (the stash's own, as the mark).
void escrever_na_guarda(const fs::path& arquivo, const std::string& texto, bool acrescentar) {
    const int fd = ::open(arquivo.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (acrescentar ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) throw ErroInstalacao(falha_de_gravacao("install.nao_gravou", arquivo, errno));
    bool ok = escrever_tudo(fd, texto);
    ok = ok && ::fsync(fd) == 0;
    const int erro = errno;
    ::close(fd);
    if (!ok) throw ErroInstalacao(falha_de_gravacao("install.nao_gravou", arquivo, erro));
}

// The lines of a file of the stash, read back as outside input: none when it is missing, not a
// plain file or larger than any list the update writes.
std::vector<std::string> linhas_da_guarda(const fs::path& arquivo) {
    std::vector<std::string> r;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(arquivo, ec)) || ec) return r;
    const auto tamanho = fs::file_size(arquivo, ec);
    if (ec || tamanho > (1u << 16)) return r;
    std::ifstream f(arquivo, std::ios::binary);
    for (std::string l; std::getline(f, l);) {
        if (!l.empty()) r.push_back(std::move(l));
    }
    return r;
}

// Writes, before the mark, the top-level names of the package root `pacote` that are carried
// over (of `lista`).
void registrar_nomes_do_pacote(const fs::path& stash, const fs::path& pacote, const std::vector<std::string>& lista) {
    std::string texto;
    for (const auto& nome : levados_em(pacote, lista)) texto += nome + "\n";
    escrever_na_guarda(stash / NOMES_DO_PACOTE, texto, false);
}

// What a stash proves about the entries of its emulator folder (see NOMES_DO_PACOTE).
class Provas {
public:
    explicit Provas(const fs::path& stash) : stash_(stash) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(stash / MARCA, ec)) ||
            !fs::is_regular_file(fs::symlink_status(stash / NOMES_DO_PACOTE, ec)))
            return;
        const auto t = fs::last_write_time(stash / MARCA, ec);
        if (ec) return;
        marca_ = t;
        for (auto& l : linhas_da_guarda(stash / NOMES_DO_PACOTE)) do_pacote_.insert(std::move(l));
        for (auto& l : linhas_da_guarda(stash / DEVOLVIDOS)) devolvidos_.insert(std::move(l));
    }

    // The emulator folder's top-level entry `p` is the package's own copy, as it brought it.
    bool do_pacote(const fs::path& p) const {
        const std::string nome = p.filename().string();
        if (!marca_ || !do_pacote_.count(nome) || devolvidos_.count(nome)) return false;
        const auto t = mais_recente(p);
        return !t || *t <= *marca_;
    }
    // The emulator folder's top-level entry `nome` may be the package's copy: one of the
    // package's names not given back, or any name when the stash proves nothing either way.
    bool talvez_do_pacote(const std::string& nome) const {
        return !marca_ || (do_pacote_.count(nome) && !devolvidos_.count(nome));
    }
    // Records that `nome` is given back, before it leaves the stash. When the record cannot be
    // written (a full disk) and the package also brought that name, the stash stops proving
    // anything (its list of the package's names goes), so that the player's copy is never
    // taken for the package's; raises only when even that fails, and the name then stays in
    // the stash.
    void registrar_devolvido(const std::string& nome) {
        devolvidos_.insert(nome);
        try {
            escrever_na_guarda(stash_ / DEVOLVIDOS, nome + "\n", true);
        } catch (const std::exception& e) {
            if (!do_pacote_.count(nome)) return;
            log(std::string(e.what()) + "; a lista de nomes do pacote em " + stash_.string() + " deixa de valer");
            fs::remove(stash_ / NOMES_DO_PACOTE);
            marca_.reset();
            do_pacote_.clear();
        }
    }

private:
    fs::path stash_;
    std::optional<fs::file_time_type> marca_;
    std::set<std::string> do_pacote_;
    std::set<std::string> devolvidos_;
};

// The versions of user data that lose a decision: kept, never deleted, under
// "<work>/<folder>.anterior-<YYYY-MM-DD_HH-MM-SS>" (a dated folder made on first use).
class Anteriores {
public:
    Anteriores(fs::path trabalho, std::string pasta) : trabalho_(std::move(trabalho)), pasta_(std::move(pasta)) {}

    void guardar(const fs::path& de, const std::string& nome, const std::string& motivo) {
        if (!destino_) {
            const std::string base = pasta_ + ".anterior-" + texto::agora_local("%Y-%m-%d_%H-%M-%S");
            fs::path d = trabalho_ / base;
            for (int i = 2; existe(d); ++i) d = trabalho_ / (base + "-" + std::to_string(i));
            fs::create_directories(d);
            destino_ = d;
        }
        // Two versions of one name kept aside by one run both stay: the later one takes the
        // next free "<name> (<n>)".
        fs::path alvo = *destino_ / nome;
        for (int i = 2; existe(alvo); ++i)
            alvo = (*destino_ / nome).parent_path() / (fs::path(nome).filename().string() + " (" + std::to_string(i) + ")");
        fs::create_directories(alvo.parent_path());
        mover(de, alvo);
        log("dados de " + nome + ": " + motivo + "; a outra versão fica em " + alvo.string());
    }

private:
    fs::path trabalho_;
    std::string pasta_;
    std::optional<fs::path> destino_;
};

// Before a new update: settles every name that both a leftover stash and the emulator folder
// hold, spelled alike (another spelling is another folder of the player's, and both stay). With
// the mark, the stash was complete and the folder's copy came from a package, unless it changed
// after the mark (the emulator was used since): the stash wins over package defaults; a copy
// the stash proves to be the package's is left for the giving back, which deletes it. Without
// the mark, both are the user's and the newer one wins. The loser is kept aside. Any failure
// raises before the emulator folder loses anything.
void acertar_guarda_anterior(const fs::path& dest, const fs::path& stash, Anteriores& anteriores) {
    if (!paths::e_pasta_real(stash)) return;
    std::optional<fs::file_time_type> marca;
    {
        std::error_code ec;
        const auto t = fs::last_write_time(stash / MARCA, ec);
        if (!ec) marca = t;
    }
    const Provas provas(stash);
    for (const auto& nome : levados_em(stash, levados(dest))) {
        const fs::path guardado = stash / nome;
        const fs::path vivo = dest / nome;
        if (!existe(vivo) || provas.do_pacote(vivo)) continue;
        const auto t_vivo = mais_recente(vivo);
        bool vivo_vence;
        if (marca) {
            vivo_vence = t_vivo && *t_vivo > *marca;
        } else {
            const auto t_guardado = mais_recente(guardado);
            vivo_vence = !t_guardado || (t_vivo && *t_vivo >= *t_guardado);
        }
        if (vivo_vence) {
            anteriores.guardar(guardado, nome,
                               "a cópia de uma atualização interrompida é mais antiga que a da pasta do emulador");
        } else {
            anteriores.guardar(
                vivo, nome,
                marca ? "a pasta do emulador tinha o padrão do pacote; volta a cópia guardada"
                      : "a cópia de uma atualização interrompida é mais nova que a da pasta do emulador");
        }
    }
}

// Writes the mark (or renews its time) once the stash is complete. It holds the MD5 of the
// package the update puts in place (empty without one), so that a start that finishes the
// update records the emulator as up to date.
void marcar_guarda_completa(const fs::path& stash, const std::optional<std::string>& md5) {
    const fs::path m = stash / MARCA;
    const int fd = ::open(m.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw ErroInstalacao(falha_de_gravacao("install.nao_marcou", stash, errno));
    const std::string texto = md5.value_or("");
    bool ok = escrever_tudo(fd, texto);
    ok = ok && ::futimens(fd, nullptr) == 0 && ::fsync(fd) == 0;
    const int erro = errno;
    ::close(fd);
    if (!ok) throw ErroInstalacao(falha_de_gravacao("install.nao_marcou", stash, erro));
}

// The MD5 a mark holds, read back as outside input: 32 hexadecimal digits, else none.
std::optional<std::string> md5_da_marca(const fs::path& stash) {
    std::error_code ec;
    const fs::path m = stash / MARCA;
    if (!fs::is_regular_file(fs::symlink_status(m, ec)) || fs::file_size(m, ec) > 64 || ec) return std::nullopt;
    std::ifstream f(m, std::ios::binary);
    std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (texto.size() != 32 || texto.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return texto;
}

// Moves each carried-over name of `dest` into the stash, then marks the stash complete. A
// name the stash still holds here was settled in favour of the stash, so the folder has none;
// should both exist, the stash's copy is kept aside. Any failure raises before the
// destination is deleted.
void guardar_dados_do_usuario(const fs::path& dest, const fs::path& stash, const fs::path& pacote,
                              Anteriores& anteriores, const std::optional<std::string>& md5) {
    if (!paths::e_pasta(dest) && !paths::e_pasta_real(stash)) return;
    // Marked even when empty: the mark is the journal that tells a start to put a waiting
    // package in place of an old folder a kill left half deleted.
    fs::create_directories(stash);
    const std::vector<std::string> lista = levados(dest);
    if (paths::e_pasta(dest)) {
        // What the stash held before under a name the folder also holds, spelled alike; each
        // spelling of a name is moved under its own.
        const std::vector<std::string> antigos = levados_em(stash, lista);
        for (const auto& nome : levados_em(dest, lista)) {
            if (std::find(antigos.begin(), antigos.end(), nome) != antigos.end())
                anteriores.guardar(stash / nome, nome, "a cópia da pasta do emulador é a atual");
            mover(dest / nome, stash / nome);
        }
    }
    // A new stash's giving back starts from nothing given back.
    if (existe(stash / DEVOLVIDOS)) fs::remove(stash / DEVOLVIDOS);
    registrar_nomes_do_pacote(stash, pacote, lista);
    marcar_guarda_completa(stash, md5);
}

// Moves every file extracted in `origem` to the same place under `destino`, except where a
// file of that name is already there: it is the user's and stays (logged).
void mover_sem_substituir(const fs::path& origem, const fs::path& destino, const std::string& rotulo) {
    std::vector<fs::path> arquivos;
    for (const auto& f : paths::varrer(origem, true)) arquivos.push_back(f);
    for (const auto& f : arquivos) {
        const fs::path rel = f.lexically_relative(origem);
        const fs::path alvo = paths::juntar_seguro(destino, rel.generic_string());
        if (existe(alvo)) {
            log(rotulo + ": " + rel.generic_string() + " já existe e fica como está");
            continue;
        }
        fs::create_directories(alvo.parent_path());
        mover(f, alvo);
    }
}

// Sets aside, inside the stash, the package's keys and firmware found in the emulator
// folder under a name the stash holds, before that name is given back (never from a folder
// already given back, which is the player's). Returns the paths set aside, by this call or
// by an earlier one that was stopped.
std::vector<std::string> separar_do_pacote(const fs::path& dest, const fs::path& stash, const Provas& provas) {
    const fs::path do_pacote = stash / DO_PACOTE_NA_GUARDA;
    std::vector<std::string> tomados;
    for (const auto& rel : DO_PACOTE) {
        try {
            const std::string primeiro = rel.substr(0, rel.find('/'));
            const std::string resto = rel.substr(primeiro.size() + 1);
            const fs::path guarda = paths::juntar_seguro(do_pacote, rel);
            if (!grafias_em(stash, primeiro).empty()) {
                for (const auto& topo : grafias_em(dest, primeiro)) {
                    if (!provas.talvez_do_pacote(topo) || !existe(dest / topo / resto)) continue;
                    fs::create_directories(guarda.parent_path());
                    remover_tudo(guarda);
                    mover(dest / topo / resto, guarda);
                    break;
                }
            }
            if (existe(guarda)) tomados.push_back(rel);
        } catch (const std::exception& e) {
            log("dados do pacote " + rel + ": " + e.what());
        }
    }
    return tomados;
}

// Gives the stash back to the emulator folder. In the folder, under each name given back, in
// any spelling, only what the stash proves to be the package's is deleted; the same spelling
// otherwise goes aside with the versions that lose, and another spelling stays (the player's,
// given back before).
void devolver_dados_do_usuario(const fs::path& dest, const fs::path& stash, Anteriores& anteriores) {
    if (!paths::e_pasta(stash)) return;
    // An emulator folder deleted meanwhile (to install it again) gets the data back all the same.
    {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) log("pasta do emulador " + dest.string() + " não criada: " + ec.message());
    }
    const fs::path do_pacote = stash / DO_PACOTE_NA_GUARDA;
    Provas provas(stash);
    const std::vector<std::string> tomados = separar_do_pacote(dest, stash, provas);
    std::vector<std::string> nomes;
    try {
        nomes = levados_em(stash, levados(dest));
    } catch (const std::exception& e) {
        log("dados do usuário ficam em " + stash.string() + ": " + e.what());
    }
    for (const auto& nome : nomes) {
        try {
            for (const auto& grafia : grafias_em(dest, nome)) {
                if (provas.do_pacote(dest / grafia)) {
                    remover_tudo(dest / grafia);
                } else if (grafia == nome) {
                    anteriores.guardar(dest / grafia, grafia,
                                       "estava na pasta do emulador e não se sabe se é do pacote; volta a cópia guardada");
                }
            }
            provas.registrar_devolvido(nome);
            mover(stash / nome, dest / nome);
        } catch (const std::exception& e) {
            log("dados do usuário " + nome + " ficam em " + stash.string() + ": " + e.what());
        }
    }
    for (const auto& rel : tomados) {
        try {
            // Back inside the user's folder, whatever its case.
            const std::string primeiro = rel.substr(0, rel.find('/'));
            const auto grafias = grafias_em(dest, primeiro);
            const fs::path alvo = dest / (grafias.empty() ? primeiro : grafias.front()) / rel.substr(primeiro.size() + 1);
            remover_tudo(alvo);
            fs::create_directories(alvo.parent_path());
            mover(do_pacote / rel, alvo);
        } catch (const std::exception& e) {
            log("dados do pacote " + rel + ": " + e.what());
        }
    }
    // The stash goes once nothing of the user's is left in it (the package's own copies of
    // keys and firmware do not count), the mark last: anything not moved back stays, marked,
    // for the next update.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(stash, ec)) {
        const std::string nome = e.path().filename().string();
        if (nome == MARCA || nome == DO_PACOTE_NA_GUARDA || nome == NOMES_DO_PACOTE || nome == DEVOLVIDOS) continue;
        log("dados do usuário ficam em " + stash.string() + " para a próxima atualização");
        return;
    }
    if (ec) return;
    remover_tudo(do_pacote);
    fs::remove(stash / NOMES_DO_PACOTE, ec);
    fs::remove(stash / DEVOLVIDOS, ec);
    fs::remove(stash / MARCA, ec);
    fs::remove(stash, ec);
}

bool tem_exe(const fs::path& raiz) {
    std::vector<fs::path> nivel{raiz};
    for (int profundidade = 0; profundidade <= 3 && !nivel.empty(); ++profundidade) {
        std::vector<fs::path> proximo;
        for (const auto& pasta : nivel) {
            std::error_code ec;
            fs::directory_iterator it(pasta, ec);
            if (ec) continue;
            for (const auto& e : it) {
                std::error_code ec2;
                if (e.is_directory(ec2) && !e.is_symlink(ec2)) {
                    proximo.push_back(e.path());
                } else if (texto::minusculas(paths::sufixo(e.path().filename().string())) == ".exe") {
                    return true;
                }
            }
        }
        nivel = std::move(proximo);
    }
    return false;
}

// Less free room than this after a failure that carries no error number (a tool's exit
// code, a download's text) means that the disk filled up.
constexpr std::uintmax_t QUASE_NADA = std::uintmax_t{1} << 20;
constexpr auto ESPERA_DA_TRAVA = std::chrono::milliseconds(200);

std::uintmax_t livre_em(const fs::path& p) { return extractor::detail::free_bytes(p); }

// One update of an emulator at a time, in every process: an exclusive lock on
// "<work>/<folder>.trava". A game holds the same lock shared while it runs.
class TravaDaAtualizacao {
public:
    struct SoSeLivre {};

    // Waits for another update's lock; a cancel while waiting raises DownloadCancelled. A game
    // that has the emulator open (now, or once the other update is over) raises EmuladorEmUso
    // at once: an update never waits for a game to end.
    TravaDaAtualizacao(const fs::path& trabalho, const std::string& pasta, const std::string& nome, const Evento* cancel)
        : TravaDaAtualizacao(trabalho, pasta, nome, SoSeLivre{}) {
        if (trava_) return;
        recusar_se_em_jogo();
        log("esperando outra atualização do emulador " + nome + " terminar");
        Evento nunca;
        const Evento& parar = cancel ? *cancel : nunca;
        while (!trava_.tentar()) {
            falhar_se_erro();
            recusar_se_em_jogo();
            if (parar.wait(ESPERA_DA_TRAVA)) throw dl::DownloadCancelled();
        }
    }
    // Takes the lock only when no one holds it (false otherwise).
    TravaDaAtualizacao(const fs::path& trabalho, const std::string& pasta, const std::string& nome, SoSeLivre)
        : arquivo_(trava_de(trabalho, pasta)), nome_(nome), trava_(arquivo_) {
        falhar_se_erro();
        trava_.tentar();
        falhar_se_erro();
    }
    explicit operator bool() const { return static_cast<bool>(trava_); }
    // Not held because a game has the emulator open.
    bool em_jogo() const { return !trava_ && trava::ocupada_como(arquivo_) == trava::Modo::compartilhada; }

private:
    void recusar_se_em_jogo() const {
        if (!em_jogo()) return;
        log("atualização do emulador " + nome_ + " recusada: um jogo está aberto nele");
        const std::string visivel = nome_de_exibicao(nome_);
        throw EmuladorEmUso(i18n::frase("emuladores.em_uso", {{"nome", visivel}}));
    }
    void falhar_se_erro() const {
        if (trava_.erro() == 0) return;
        // The system's text in Portuguese (as it always read), its cause in the player's language.
        const std::error_code ec(trava_.erro(), std::generic_category());
        throw ErroInstalacao(i18n::frase("install.nao_travou",
                                         {{"nome", nome_de_exibicao(nome_)},
                                          {"arquivo", arquivo_.string()},
                                          {"causa", i18n::Frase{std::strerror(trava_.erro()), paths::causa(ec).na_lingua}}}));
    }
    fs::path arquivo_;
    std::string nome_;
    trava::Trava trava_;
};

bool tem_entradas(const fs::path& pasta) {
    std::error_code ec;
    return paths::e_pasta_real(pasta) && !fs::is_empty(pasta, ec) && !ec;
}

// The extracted package takes the emulator folder's place: what is left of the old folder
// goes, then the package, without a single folder that wraps it, moves in. Raises when the
// old folder cannot be removed or the package cannot be moved.
void colocar(const fs::path& extraido, const fs::path& dest) {
    fs::path origem = extraido;
    std::vector<fs::path> entradas;
    for (const auto& e : fs::directory_iterator(extraido)) entradas.push_back(e.path());
    if (entradas.size() == 1 && paths::e_pasta_real(entradas.front())) origem = entradas.front();
    fs::remove_all(dest);
    mover(origem, dest);
    remover_tudo(extraido);
}

fs::path extracao_em_andamento(const fs::path& trabalho, const std::string& pasta) {
    return paths::juntar_seguro(trabalho, "." + pasta + ".extraindo");
}

// What a package waiting whole in `extraido` puts in the emulator folder: its only folder
// when it is wrapped in one, else itself (as `colocar` does).
fs::path raiz_do_pacote(const fs::path& extraido) {
    std::vector<fs::path> entradas;
    for (const auto& e : fs::directory_iterator(extraido)) entradas.push_back(e.path());
    if (entradas.size() == 1 && paths::e_pasta_real(entradas.front())) return entradas.front();
    return extraido;
}

// Before a waiting package takes the place of the folder a stopped update left: every file
// (or link) of that folder that is not the package's goes aside with the versions that lose,
// so that the old folder's removal deletes only the package's own files. A file is the
// package's when the new package holds the same path outside the carried-over names; under
// those names the folder held nothing once the stash was marked, so what is there was
// written since (a game still running), and anything else the package lacks may be the
// player's. Raises when one cannot be moved aside: the folder then stays as it is.
void apartar_o_que_nao_e_do_pacote(const fs::path& dest, const fs::path& pacote, Anteriores& anteriores) {
    if (!paths::e_pasta_real(dest)) return;
    const std::vector<std::string> lista = levados(dest);
    std::vector<fs::path> de_fora;
    for (const auto& f : paths::varrer(dest)) {
        if (paths::e_pasta_real(f)) continue;  // folders are walked; their files count
        const fs::path rel = f.lexically_relative(dest);
        if (rel.empty() || rel.begin()->string().empty()) continue;
        if (!e_levado(lista, rel.begin()->string()) && existe(pacote / rel)) continue;
        de_fora.push_back(rel);
    }
    for (const auto& rel : de_fora) {
        anteriores.guardar(dest / rel, rel.generic_string(),
                           "estava na pasta do emulador e não é do pacote; não é apagado");
    }
}

// Finishes what a stopped update of `nome` left in the work folder; its lock is held. A
// partial extraction goes. A complete stash whose package waits whole in the work folder
// has the package put in place first (the old folder may be half deleted). Then the user's
// data goes back as at the end of an update. Raises when the package cannot take the old
// folder's place: the stash and the package stay for the next try. True when anything was
// left.
bool concluir_interrompida(const std::string& nome, const fs::path& dest, const fs::path& trabalho) {
    const std::string pasta = dest.filename().string();
    const fs::path stash = guarda_de(trabalho, pasta);
    const fs::path extraido = paths::juntar_seguro(trabalho, pasta);
    const fs::path extraindo = extracao_em_andamento(trabalho, pasta);
    bool algo = existe(extraindo) || existe(extraido);
    remover_tudo(extraindo);
    const bool guarda = paths::e_pasta_real(stash);
    const bool marcada = guarda && existe(stash / MARCA);
    bool colocado = false;
    // A marked stash means that its package was put in place, or waits whole to be: either
    // way, once the data is back, the emulator is that package.
    std::optional<std::string> instalado = marcada ? md5_da_marca(stash) : std::nullopt;
    Anteriores anteriores(trabalho, pasta);
    const auto montagem = marcada && tem_entradas(extraido) ? montagem_em(dest) : std::nullopt;
    if (montagem) {
        // Left by an update that could not replace a mounted folder: the package cannot take
        // its place either, and goes; the data goes back, and the emulator stays unrecorded.
        log("atualização interrompida do emulador " + nome + ": a pasta " + montagem->string() +
            " é um ponto de montagem; o pacote novo não é posto no lugar");
        instalado.reset();
    } else if (marcada && tem_entradas(extraido)) {
        apartar_o_que_nao_e_do_pacote(dest, raiz_do_pacote(extraido), anteriores);
        colocar(extraido, dest);
        if (e_linux(nome)) plataforma::linux::emuladores::marcar_executaveis(dest);
        log("atualização interrompida do emulador " + nome + ": o pacote novo foi posto no lugar");
        colocado = true;
    }
    remover_tudo(extraido);
    if (!guarda) return algo;
    // A package just put in place holds only its defaults: the stash wins everywhere.
    // Otherwise the names both hold are settled first; with the mark, the package's keys
    // and firmware are taken out beforehand, so that they stay whichever copy wins.
    if (!colocado) {
        if (marcada) separar_do_pacote(dest, stash, Provas(stash));
        acertar_guarda_anterior(dest, stash, anteriores);
    }
    // Recorded before the data's return removes the mark, as at the end of an update.
    if (instalado) db::set_emulator_installed(nome, instalado);
    devolver_dados_do_usuario(dest, stash, anteriores);
    log("atualização interrompida do emulador " + nome + ": dados do usuário devolvidos a " + dest.string());
    return true;
}

// Downloads the package. When the disk fills on the way (or cannot hold the whole package),
// the partial file goes and SemEspaco tells the sizes.
void baixar_pacote(const std::string& nome, const std::string& url, const fs::path& arquivo,
                   std::optional<std::int64_t> total, const Progress& progress, const Evento* cancel,
                   const fs::path& arvore) {
    try {
        dl::download(url, arquivo, cancel, nullptr, progresso_do_download(nome, progress), true, 0,
                     dl::Conteudo::Programa);
    } catch (const dl::DownloadCancelled&) {
        throw;
    } catch (const std::exception&) {
        const fs::path parte = dl::caminho_parcial(arquivo);
        std::error_code ec;
        std::uintmax_t feito = fs::file_size(parte, ec);
        if (ec) feito = 0;
        const std::uintmax_t livre = livre_em(arquivo.parent_path());
        const bool cabe_o_resto = !total || *total <= 0 || feito + livre >= static_cast<std::uintmax_t>(*total);
        if (livre >= QUASE_NADA && cabe_o_resto) throw;
        remover_tudo(parte);
        remover_tudo(arquivo);
        std::optional<std::uintmax_t> need;
        if (total && *total > 0) need = static_cast<std::uintmax_t>(*total);
        throw SemEspaco(nome, arvore, need, livre_em(arquivo.parent_path()));
    }
}

// Extracts the package beside its place in the work folder and renames it in once whole.
// On any failure the package goes with the partial extraction (a kept package would only
// be downloaded again beside itself); a disk that filled becomes SemEspaco.
void extrair_pacote(const std::string& nome, const fs::path& arquivo, const fs::path& extraido,
                    const Progress& progress, const fs::path& arvore) {
    const fs::path trabalho = extraido.parent_path();
    const fs::path extraindo = extracao_em_andamento(trabalho, extraido.filename().string());
    remover_tudo(extraindo);
    remover_tudo(extraido);
    std::error_code ec;
    std::uintmax_t tamanho = fs::file_size(arquivo, ec);
    if (ec) tamanho = 0;
    try {
        extractor::extract(arquivo, extraindo, opcoes_de_extracao(nome, progress));
        fs::rename(extraindo, extraido);
    } catch (const extractor::NotEnoughSpace& e) {
        remover_tudo(extraindo);
        remover_tudo(arquivo);
        throw SemEspaco(nome, arvore, tamanho + e.need, livre_em(trabalho));
    } catch (...) {
        const bool cheio = livre_em(trabalho) < QUASE_NADA;
        remover_tudo(extraindo);
        remover_tudo(arquivo);
        if (cheio) throw SemEspaco(nome, arvore, std::nullopt, livre_em(trabalho));
        throw;
    }
    remover_tudo(arquivo);
}

// Refuses, before anything is fetched or moved, an emulator folder that is a mount point or
// holds one (see `montagem_em`).
void exigir_sem_montagem(const std::string& nome, const fs::path& dest) {
    const auto m = montagem_em(dest);
    if (!m) return;
    std::error_code ec;
    const std::string qual = *m == fs::canonical(dest, ec)
                                 ? "A pasta do emulador " + nome_de_exibicao(nome) + ", " + m->string() + ","
                                 : "A pasta " + m->string() + ", dentro do emulador " + nome_de_exibicao(nome) + ",";
    throw ErroInstalacao(qual + " é um ponto de montagem (um disco próprio ou uma pasta ligada a outro lugar), e a "
                                "atualização troca a pasta inteira do emulador. Nada foi mexido. Passe o conteúdo "
                                "dela para uma pasta comum, sem montagem, e tente de novo.");
}

// The update itself, with the emulator's lock held.
void instalar_travado(const std::string& nome, const std::string& file,
                      const std::optional<std::string>& expected_md5, const Progress& progress,
                      const Evento* cancel, const fs::path& dest, const fs::path& trabalho) {
    concluir_interrompida(nome, dest, trabalho);
    // User data that an earlier update could not give back stays where it is, and no new
    // package is fetched beside it: a package waiting whole next to that stash's mark would
    // be put in place by the next start over what the emulator folder holds.
    const fs::path stash = guarda_de(trabalho, dest.filename().string());
    if (paths::e_pasta_real(stash)) {
        throw ErroInstalacao(i18n::frase("emuladores.guarda_antes", {{"nome", nome_de_exibicao(nome)},
                                                                    {"pasta", dest.string()},
                                                                    {"guarda", stash.string()}}));
    }
    exigir_sem_montagem(nome, dest);
    const auto link = proxy_client::get_emulator_link(file);
    const auto url = primeira_url(link);
    const fs::path arquivo = paths::juntar_seguro(trabalho, fs::path(file).filename().string());
    const bool com_md5 = expected_md5 && !expected_md5->empty();
    bool conferido = false;
    if (existe(arquivo)) {
        conferido = com_md5 && paths::e_arquivo(arquivo) && dl::verify_md5(arquivo, expected_md5, cancel);
        if (conferido) {
            log("emulador " + nome + ": o pacote já baixado confere e é usado de novo");
            if (progress) progress(nome, FATIA_DOWNLOAD);
        } else {
            remover_tudo(arquivo);
        }
    }
    if (!conferido) {
        std::optional<std::int64_t> total = link.bytes;
        if (!total) {
            if (const auto row = linha(nome); row && row->size > 0) total = row->size;
        }
        baixar_pacote(nome, url, arquivo, total, progress, cancel, dest.parent_path());
        if (com_md5 && !dl::verify_md5(arquivo, expected_md5, cancel)) {
            remover_tudo(arquivo);
            throw HashNaoConfere(i18n::frase("install.hash_nao_confere", {{"nome", nome_de_exibicao(nome)}}));
        }
    }
    const fs::path extraido = paths::juntar_seguro(trabalho, dest.filename().string());
    extrair_pacote(nome, arquivo, extraido, progress, dest.parent_path());

    // Journaled swap: settle what an interrupted update left, stash (then mark), put the
    // package in place, restore (then unmark). A stop after any step leaves the user's data
    // in the emulator folder or in the marked stash, and the next start or update picks it
    // up from there.
    Anteriores anteriores(trabalho, dest.filename().string());
    acertar_guarda_anterior(dest, stash, anteriores);
    guardar_dados_do_usuario(dest, stash, raiz_do_pacote(extraido), anteriores, expected_md5);
    colocar(extraido, dest);
    if (const auto& gancho = detail::depois_de_colocar()) gancho();
    // Recorded while the mark still stands: the data's return removes the mark last, and a
    // stop after that must find the package recorded, or it would be fetched again.
    db::set_emulator_installed(nome, expected_md5);
    devolver_dados_do_usuario(dest, stash, anteriores);
    if (e_linux(nome)) plataforma::linux::emuladores::marcar_executaveis(dest);
    if (paths::e_pasta_real(stash)) {
        // The package is in place; what of the player's could not come back waits in the
        // stash, and the emulator is not to be opened as if nothing were missing.
        throw ErroInstalacao(i18n::frase("emuladores.guarda_depois", {{"nome", nome_de_exibicao(nome)},
                                                                     {"pasta", dest.string()},
                                                                     {"guarda", stash.string()}}));
    }
    log("emulador " + nome + " instalado");
}

// A file-system failure of an update, in the module's own terms.
[[noreturn]] void falha_de_arquivo(const std::string& nome, const fs::filesystem_error& e) {
    throw ErroInstalacao(i18n::frase("emuladores.atualizacao_falhou", {{"nome", nome_de_exibicao(nome)},
                                                                      {"causa", paths::causa(e.code())},
                                                                      {"pasta", e.path1().string()}}));
}

// Why one emulator of "update all" failed, for the list the player reads.
i18n::Frase causa_da_falha(const std::exception& e) {
    if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e))
        return paths::causa(f->code()) + (": " + f->path1().string());
    return {e.what(), para_o_jogador(e)};
}

// Whether the store still says that `e` waits for its update (another process may have
// made it meanwhile).
bool ainda_desatualizado(const db::Emulador& e) {
    const auto row = linha(e.name);
    if (!row) return false;
    const std::string md5 = row->md5.value_or("");
    return !row->installed || (!md5.empty() && md5 != row->installed_md5.value_or(""));
}

}  // namespace

SemEspaco::SemEspaco(const std::string& nome, const fs::path& pasta, std::optional<std::uintmax_t> need,
                     std::uintmax_t free)
    : extractor::NotEnoughSpace(need.value_or(free + 1), free, [&] {
          const i18n::Valores base{{"nome", nome_de_exibicao(nome)},
                                   {"pasta", pasta.string()},
                                   {"livre", i18n::tamanho_frase(static_cast<double>(free))}};
          if (!need || *need <= free) return i18n::frase("emulador.sem_espaco_mais", base);
          i18n::Valores v = base;
          v.emplace("precisa", i18n::tamanho_frase(static_cast<double>(*need)));
          v.emplace("falta", i18n::tamanho_frase(static_cast<double>(*need - free)));
          return i18n::frase("emulador.sem_espaco", v);
      }()) {}

namespace detail {
std::chrono::milliseconds& espera_entre_atualizacoes() {
    static std::chrono::milliseconds espera = THROTTLE;
    return espera;
}

std::function<void()>& depois_de_colocar() {
    static std::function<void()> gancho;
    return gancho;
}
}  // namespace detail

std::string arquivo_linux(const std::string& nome) {
    return nome.substr(std::string(PREFIXO_LINUX).size()) + SUFIXO_LINUX + ".zip";
}

std::string nome_de_exibicao(const std::string& nome) {
    const bool linux_ = e_linux(nome);
    const std::string pasta = linux_ ? nome.substr(std::string(PREFIXO_LINUX).size()) : nome;
    if (pasta.empty()) return nome;
    const auto& registro = plataforma::linux::emuladores::EMULADORES;
    for (const auto& [chave, e] : registro) {
        if (linux_ ? e.pasta == pasta : e.pasta_windows == pasta) return e.nome;
    }
    if (!linux_) {
        const auto e = registro.find(texto::minusculas(pasta));
        if (e != registro.end()) return e->second.nome;
    }
    return pasta;
}

fs::path pasta_destino(const std::string& nome) {
    const bool linux_ = e_linux(nome);
    const fs::path arvore = linux_ ? plataforma::linux::emuladores::pasta_local() : paths::EMULATORS_DIR;
    const std::string pasta = linux_ ? nome.substr(std::string(PREFIXO_LINUX).size()) : nome;
    fs::path r;
    try {
        r = paths::juntar_seguro(arvore, pasta);
    } catch (const std::exception&) {
        throw ErroInstalacao("emulador " + nome + ": nome inválido");
    }
    // A leading dot would reach the work folder (".download") or its stashes, which step 7
    // deletes; no emulator folder is named so.
    if (r.parent_path() != arvore || pasta.find('/') != std::string::npos || pasta.empty() || pasta[0] == '.') {
        throw ErroInstalacao("emulador " + nome + ": nome inválido");
    }
    return r;
}

void install_emulator(const std::string& nome, const std::string& file,
                      const std::optional<std::string>& expected_md5, const Progress& progress, const Evento* cancel) {
    const fs::path dest = pasta_destino(nome);
    const fs::path trabalho = trabalho_de(dest);
    try {
        fs::create_directories(trabalho);
        TravaDaAtualizacao trava(trabalho, dest.filename().string(), nome, cancel);
        instalar_travado(nome, file, expected_md5, progress, cancel, dest, trabalho);
    } catch (const fs::filesystem_error& e) {
        falha_de_arquivo(nome, e);
    }
}

std::optional<fs::path> dados_pendentes(const std::string& nome) {
    try {
        const fs::path dest = pasta_destino(nome);
        const fs::path stash = guarda_de(trabalho_de(dest), dest.filename().string());
        if (paths::e_pasta_real(stash)) return stash;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool atualizacao_em_andamento(const std::string& nome) {
    try {
        const fs::path dest = pasta_destino(nome);
        return trava::ocupada_como(trava_de(trabalho_de(dest), dest.filename().string())) == trava::Modo::exclusiva;
    } catch (const std::exception&) {
        return false;
    }
}

ReservaEmulador::ReservaEmulador(const std::string& nome) : nome_(nome) {
    try {
        const fs::path dest = pasta_destino(nome);
        const fs::path trabalho = trabalho_de(dest);
        std::error_code ec;
        fs::create_directories(trabalho, ec);
        if (ec) {
            erro_ = ec.value();
            return;
        }
        trava_ = std::make_unique<trava::Trava>(trava_de(trabalho, dest.filename().string()));
        if (!trava_->tentar_compartilhada()) {
            erro_ = trava_->erro();
            em_atualizacao_ = erro_ == 0;
            trava_.reset();
        }
    } catch (const std::exception& e) {
        log("emulador " + nome + " não reservado para o jogo: " + e.what());
        erro_ = EINVAL;
        trava_.reset();
    }
}

ReservaEmulador::~ReservaEmulador() = default;
ReservaEmulador::ReservaEmulador(ReservaEmulador&&) noexcept = default;
ReservaEmulador& ReservaEmulador::operator=(ReservaEmulador&&) noexcept = default;

bool ReservaEmulador::reservada() const { return trava_ && trava_->dono(); }

int ReservaEmulador::descritor() const { return reservada() ? trava_->descritor() : -1; }

bool emulator_missing(const std::string& pasta) {
    fs::path dest;
    try {
        dest = pasta_destino(pasta);
    } catch (const ErroInstalacao&) {
        return true;
    }
    if (!paths::e_pasta(dest)) return true;
    if (e_linux(pasta)) return !plataforma::linux::emuladores::tem_binario(dest);
    return !tem_exe(dest);
}

std::int64_t emulator_download_size(const std::string& pasta) {
    const auto row = linha(pasta);
    return row ? std::max<std::int64_t>(row->size, 0) : 0;
}

bool emulator_outdated(const std::string& pasta) {
    if (emulator_missing(pasta)) return false;
    const auto row = linha(pasta);
    if (!row) return false;
    const auto md5 = normalizado(row->md5), instalado = normalizado(row->installed_md5);
    return !md5.empty() && !instalado.empty() && md5 != instalado;
}

bool ensure_emulator(const std::string& pasta, const Progress& progress, const Evento* cancel, bool atualizar) {
    auto precisa = [&] { return emulator_missing(pasta) || (atualizar && emulator_outdated(pasta)); };
    if (!precisa()) return false;
    const fs::path dest = pasta_destino(pasta);
    const fs::path trabalho = trabalho_de(dest);
    try {
        fs::create_directories(trabalho);
        TravaDaAtualizacao trava(trabalho, dest.filename().string(), pasta, cancel);
        // Another process may have made it while this one waited for the lock.
        if (!precisa()) return false;
        auto row = linha(pasta);
        const std::string file = arquivo_do_servidor(pasta, row);
        const std::optional<std::string> md5 = row ? row->md5 : std::nullopt;
        try {
            instalar_travado(pasta, file, md5, progress, cancel, dest, trabalho);
        } catch (const HashNaoConfere&) {
            if (cancel && cancel->is_set()) throw;
            sync::sync_emulators_catalog();
            const auto nova = linha(pasta);
            if (!nova || normalizado(nova->md5) == normalizado(md5)) throw;
            instalar_travado(pasta, arquivo_do_servidor(pasta, nova), nova->md5, progress, cancel, dest, trabalho);
        }
    } catch (const fs::filesystem_error& e) {
        falha_de_arquivo(pasta, e);
    }
    if (cancel && cancel->is_set()) return true;
    if (emulator_missing(pasta))
        throw ErroInstalacao(i18n::frase("install.sem_executavel", {{"nome", nome_de_exibicao(pasta)}}));
    return true;
}

std::vector<db::Emulador> emulators_to_update() {
    std::vector<db::Emulador> r;
    for (auto& e : db::emulators_needing_update()) {
        if (!emulator_missing(e.name)) r.push_back(std::move(e));
    }
    return r;
}

int install_all_emulators(const Progress& progress, const Evento* cancel) {
    const auto lista = emulators_to_update();
    int feitos = 0;
    std::vector<i18n::Frase> falhas;
    for (std::size_t i = 0; i < lista.size(); ++i) {
        if (cancel && cancel->is_set()) break;
        const auto& e = lista[i];
        if (progress) progress(e.name, static_cast<double>(i) / static_cast<double>(lista.size()));
        try {
            const fs::path dest = pasta_destino(e.name);
            const fs::path trabalho = trabalho_de(dest);
            fs::create_directories(trabalho);
            TravaDaAtualizacao trava(trabalho, dest.filename().string(), e.name, cancel);
            if (ainda_desatualizado(e)) {
                instalar_travado(e.name, arquivo_do_servidor(e.name, e), e.md5, {}, cancel, dest, trabalho);
                ++feitos;
            } else {
                log("emulador " + e.name + " já atualizado por outro processo");
            }
        } catch (const dl::DownloadCancelled&) {
            log("atualização de " + e.name + " cancelada");
        } catch (const std::exception& ex) {
            log("atualização de " + e.name + " falhou: " + ex.what());
            if (!(cancel && cancel->is_set()))
                falhas.push_back(nome_de_exibicao(e.name) + " (" + causa_da_falha(ex) + ")");
        }
        if (i + 1 < lista.size() && !(cancel && cancel->is_set())) {
            if (cancel) {
                cancel->wait(detail::espera_entre_atualizacoes());
            } else {
                Evento nunca;
                nunca.wait(detail::espera_entre_atualizacoes());
            }
        }
    }
    if (!falhas.empty()) {
        i18n::Frase lista_falhas;
        for (std::size_t i = 0; i < falhas.size(); ++i) lista_falhas = lista_falhas + (i ? "; " : "") + falhas[i];
        throw ErroInstalacao(i18n::frase("emuladores.nao_atualizou", {{"falhas", lista_falhas},
                                                                     {"feitos", feitos},
                                                                     {"total", lista.size()}}));
    }
    return feitos;
}

int retomar_atualizacoes() {
    int feitos = 0;
    for (const bool linux_ : {false, true}) {
        try {
            const fs::path arvore = linux_ ? plataforma::linux::emuladores::pasta_local() : paths::EMULATORS_DIR;
            const fs::path trabalho = arvore / ".download";
            if (!paths::e_pasta_real(trabalho)) continue;
            // The emulator folders something was left for: "<folder>.userdata",
            // ".<folder>.extraindo" and "<folder>"; the versions kept aside stay as they are.
            std::set<std::string> pastas;
            for (const auto& e : fs::directory_iterator(trabalho)) {
                if (!paths::e_pasta_real(e.path())) continue;
                std::string n = e.path().filename().string();
                const std::string userdata = SUFIXO_GUARDA, extraindo = ".extraindo";
                if (n.find(".anterior-") != std::string::npos) continue;
                if (n.size() > userdata.size() && n.ends_with(userdata)) {
                    n.resize(n.size() - userdata.size());
                } else if (n.starts_with('.') && n.size() > extraindo.size() + 1 && n.ends_with(extraindo)) {
                    n = n.substr(1, n.size() - extraindo.size() - 1);
                }
                if (!n.empty() && !n.starts_with('.')) pastas.insert(n);
            }
            for (const auto& pasta : pastas) {
                const std::string nome = (linux_ ? std::string(PREFIXO_LINUX) : std::string()) + pasta;
                try {
                    const fs::path dest = pasta_destino(nome);
                    TravaDaAtualizacao trava(trabalho, pasta, nome, TravaDaAtualizacao::SoSeLivre{});
                    if (!trava) {
                        log(trava.em_jogo() ? "emulador " + nome + " aberto em um jogo; o que uma atualização deixou "
                                                                   "fica para o próximo início"
                                            : "atualização do emulador " + nome + " em andamento em outro processo");
                        continue;
                    }
                    if (concluir_interrompida(nome, dest, trabalho)) ++feitos;
                } catch (const std::exception& e) {
                    log("atualização interrompida do emulador " + nome + " não concluída: " + e.what());
                }
            }
        } catch (const std::exception& e) {
            log(std::string("atualizações interrompidas de emuladores não conferidas: ") + e.what());
        }
    }
    return feitos;
}

bool roleta_instalada() { return paths::e_arquivo(paths::ES_EXE); }

void install_component(const std::string& file, const Progress& progress, const Evento* cancel) {
    const auto url = proxy_client::get_installer_link(file);
    const fs::path trabalho = paths::APP_DIR / "_tavix_download";
    const fs::path arquivo = paths::juntar_seguro(trabalho, file);
    try {
        fs::create_directories(trabalho);
        dl::download(url, arquivo, cancel, nullptr, progresso_do_download(file, progress), true, 0,
                     dl::Conteudo::Programa);
        if (!(cancel && cancel->is_set())) {
            extractor::extract(arquivo, paths::APP_DIR, opcoes_de_extracao(file, progress));
        }
    } catch (...) {
        remover_tudo(trabalho);
        throw;
    }
    remover_tudo(trabalho);
}

void install_bios(const std::string& file, const std::optional<std::string>& expected_md5, const Evento* cancel) {
    const fs::path alvo = paths::juntar_seguro(paths::BIOS_DIR, file);
    const bool com_md5 = expected_md5 && !expected_md5->empty();
    // A file already at the target is the user's and is never replaced: with the catalogue's
    // MD5 it counts only when it matches; without one it is taken as it is. True when it is
    // there (and recorded installed).
    auto ja_no_lugar = [&] {
        if (!existe(alvo)) return false;
        if (!paths::e_arquivo(alvo)) throw ErroInstalacao("BIOS " + file + ": o caminho já existe e não é um arquivo");
        if (com_md5 && !dl::verify_md5(alvo, expected_md5, cancel)) {
            throw ErroInstalacao("BIOS " + file + ": o arquivo que já existe não confere com o catálogo; fica como está");
        }
        if (!com_md5) log("BIOS " + file + ": já existe e fica como está (o catálogo não tem MD5)");
        db::set_bios_installed(file);
        return true;
    };
    if (ja_no_lugar()) return;
    // One install of a BIOS file or pack at a time, in every process and thread: its lock
    // file beside the target, held until the install ends (the kernel lets it go if this
    // process dies). A second install waits for the first, then finds its work done; the
    // names below are the holder's alone.
    fs::create_directories(alvo.parent_path());
    trava::Trava trava(alvo.parent_path() / trava::nome_de_trava(".tavix-" + alvo.filename().string(), ".trava"));
    if (!trava.tentar()) {
        if (trava.erro() != 0) {
            throw ErroInstalacao("BIOS " + file + ": a trava não pôde ser criada: " + std::strerror(trava.erro()));
        }
        log("BIOS " + file + ": outra instalação em andamento; esperando");
        if (!trava.esperar(cancel)) return;
    }
    struct Soltar {
        trava::Trava& t;
        ~Soltar() {
            if (!t.apagar()) t.soltar();
        }
    } soltar{trava};
    if (ja_no_lugar()) return;  // the install waited for put it there
    const auto url = primeira_url(proxy_client::get_bios_link(file));
    // Beside the target under a temporary name (keeping the extension, which says whether it
    // is an archive): a user's file at the target is never overwritten by a bad download.
    const fs::path tmp = alvo.parent_path() / (".tavix-baixando-" + alvo.filename().string());
    const fs::path preparo = paths::BIOS_DIR / (".tavix-extraindo-" + alvo.filename().string());
    try {
        dl::download(url, tmp, cancel);
        if (com_md5 && !dl::verify_md5(tmp, expected_md5, cancel)) {
            throw ErroInstalacao("BIOS " + file + ": hash não confere");
        }
        if (extractor::is_archive(alvo)) {
            // Extracted aside, then moved in entry by entry: an entry whose name exists in the
            // BIOS folder is skipped. The pack counts as installed only when every entry is
            // in the BIOS folder afterwards.
            remover_tudo(preparo);
            extractor::extract(tmp, preparo);
            remover_tudo(tmp);
            std::vector<std::string> entradas;
            for (const auto& f : paths::varrer(preparo, true)) entradas.push_back(f.lexically_relative(preparo).generic_string());
            mover_sem_substituir(preparo, paths::BIOS_DIR, "BIOS " + file);
            remover_tudo(preparo);
            for (const auto& rel : entradas) {
                if (!paths::e_arquivo(paths::juntar_seguro(paths::BIOS_DIR, rel))) {
                    throw ErroInstalacao("BIOS " + file + ": " + rel + " não ficou na pasta das BIOS");
                }
            }
        } else if (existe(alvo)) {
            throw ErroInstalacao("BIOS " + file + ": um arquivo apareceu no lugar durante o download; fica como está");
        } else {
            fs::rename(tmp, alvo);
        }
    } catch (...) {
        remover_tudo(tmp);
        remover_tudo(dl::caminho_parcial(tmp));
        remover_tudo(preparo);
        throw;
    }
    db::set_bios_installed(file);
    log("BIOS " + file + " instalada");
}

int install_missing_bios(const Evento* cancel) {
    const auto faltam = db::bios_missing();
    for (const auto& b : faltam) {
        if (cancel && cancel->is_set()) break;
        try {
            install_bios(b.file, b.md5, cancel);
        } catch (const std::exception& e) {
            log("BIOS " + b.file + " falhou: " + e.what());
        }
    }
    return static_cast<int>(faltam.size());
}

std::optional<fs::path> change_roms_dir(const fs::path& pedido) {
    // "x/.." is the folder x lies in, before anything is made: x is never created.
    fs::path novo = (pedido.empty() ? pedido : fs::absolute(pedido)).lexically_normal();
    if (!novo.has_filename() && novo.has_relative_path()) novo = novo.parent_path();
    mudanca::exigir_nome_livre(novo);
    const fs::path atual = paths::roms_dir();
    auto mesma = [](const fs::path& a, const fs::path& b) {
        std::error_code ec;
        const bool r = fs::equivalent(a, b, ec);
        return !ec && r;
    };
    // A folder inside the library would receive a copy of the library itself; one holding it
    // would make every folder beside the library look like a console. Both are refused
    // before anything is created or moved.
    if (!mesma(atual, novo)) {
        std::error_code ec1, ec2;
        const fs::path atual_real = fs::weakly_canonical(fs::absolute(atual), ec1).lexically_normal();
        const fs::path novo_real = fs::weakly_canonical(fs::absolute(novo), ec2).lexically_normal();
        if (!ec1 && !ec2 && (paths::dentro(novo_real, atual_real) || paths::dentro(atual_real, novo_real))) {
            throw ErroInstalacao(i18n::frase("install.pasta_aninhada"));
        }
    }
    mudanca::exigir_fora_do_disco_ausente(novo);
    fs::create_directories(novo.parent_path());
    bool ocupado = false;
    if (paths::e_pasta(novo)) {
        std::error_code ec;
        ocupado = !fs::is_empty(novo, ec);
    }
    // The move follows a link at `atual` to the library itself.
    if (!mesma(atual, novo) && !ocupado && existe(atual)) return mudanca::mover(atual, novo);
    mudanca::apontar(novo);
    return std::nullopt;
}

}  // namespace tavix::install
