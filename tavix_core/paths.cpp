/*
 * Finds the install on disk, fills the process-wide folder variables from it, and provides the
 * path, environment, listing and log helpers around them. inicializar has to run first: before it
 * the variables are empty paths and log drops its lines. The roots come from TAVIX_RAIZ when that
 * is set, otherwise from a search starting at the executable's folder. Joining a name to a base
 * goes from text rules to resolved links and throws on refusal, while the small existence tests
 * turn errors into false.
 */
#include "tavix_core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "tavix_core/controles.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

extern char** environ;

namespace tavix::paths {

// Plain globals with no lock, written by inicializar; finish that call before starting threads
// that read them.
fs::path EXE_DIR;
fs::path ASSETS_DIR;
fs::path ROOT_DIR;
fs::path APP_DIR;
fs::path DATA_DIR;
fs::path DB_FILE;
fs::path BOOTSTRAP_FILE;
fs::path LOG_FILE;
fs::path EMULATIONSTATION_DIR;
fs::path ES_EXE;
fs::path EMULATOR_LAUNCHER;
fs::path EMULATORS_DIR;
fs::path BIOS_DIR;
fs::path DEFAULT_ROMS_DIR;
fs::path UTILITARIOS_DIR;
bool EMPACOTADO = false;
fs::path PASTA_PRIVADA;

namespace {

// If the link cannot be read, the current folder stands in, and if that fails too the result is an
// empty path.
fs::path pasta_do_executavel() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec);
    return exe.parent_path();
}

}  // namespace

bool instalacao_valida(const fs::path& pasta) {
    return e_pasta(pasta / "emulationstation") || e_pasta(pasta / "tavix" / "emulationstation") ||
           existe(pasta / "data" / BOOTSTRAP_NAME);
}

namespace {

// The two tests of the root search on one candidate: EmulationStation's folder in it or in
// its "tavix" folder (first pass), then the bootstrap file (second pass).
std::optional<Raizes> com_emulationstation(const fs::path& c) {
    // The pair is root first, then app. The direct layout wins when both are present.
    if (e_pasta(c / "emulationstation")) return Raizes{c, c};
    // In the nested layout the emulators, bios and roms sit under "tavix", while the data folder
    // stays beside it in c.
    if (e_pasta(c / "tavix" / "emulationstation")) return Raizes{c / "tavix", c};
    return std::nullopt;
}

std::optional<Raizes> com_bootstrap(const fs::path& c) {
    if (!existe(c / "data" / BOOTSTRAP_NAME)) return std::nullopt;
    return Raizes{e_pasta(c / "tavix") ? c / "tavix" : c, c};
}

}  // namespace

// Tries the start folder, its parent and its grandparent: /opt/app/bin gives /opt/app/bin,
// /opt/app and /opt. The passes are separate, so EmulationStation found in the grandparent beats a
// bootstrap file in the start folder itself.
Raizes descobrir_raizes(const fs::path& inicio) {
    const fs::path s = inicio.lexically_normal();
    auto pai = [](const fs::path& p) {
        // A path ending in a slash has no filename, and one parent_path would only remove the
        // slash: "/a/b/" must first become "/a/b" to give "/a".
        fs::path q = p.has_filename() ? p : p.parent_path();
        return q.parent_path();
    };
    const std::vector<fs::path> candidatos = {s, pai(s), pai(pai(s))};
    for (const auto& c : candidatos) {
        if (auto r = com_emulationstation(c)) return *r;
    }
    for (const auto& c : candidatos) {
        if (auto r = com_bootstrap(c)) return *r;
    }
    // With no match anywhere, the parent of the start folder becomes the app folder, not the start
    // folder itself.
    const fs::path p = pai(s);
    if (e_pasta(p / "tavix")) return {p / "tavix", p};
    return {p, p};
}

// Applies the same two tests in the same order, but to this folder alone, without climbing. A
// folder that passes neither becomes both root and app.
Raizes raizes_da_instalacao(const fs::path& pasta) {
    if (auto r = com_emulationstation(pasta)) return *r;
    if (auto r = com_bootstrap(pasta)) return *r;
    return {pasta, pasta};
}

i18n::Frase causa(const std::error_code& ec) {
    // errno numbers only have these meanings in the generic and system categories; another
    // category may use the same number for something else.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        switch (ec.value()) {
            case EROFS:
                return i18n::frase("causa.somente_leitura");
            case EACCES:
            case EPERM:
                return i18n::frase("causa.sem_permissao");
            case ENOSPC:
            case EDQUOT:
                return i18n::frase("causa.disco_cheio");
            case ENOTDIR:
                return i18n::frase("causa.nao_e_pasta");
            case EEXIST:
                return i18n::frase("causa.nome_existe");
            case ENOENT:
                return i18n::frase("causa.nao_existe");
            case EIO:
                return i18n::frase("causa.erro_de_disco");
            case ENAMETOOLONG:
                return i18n::frase("causa.nome_longo");
            case EBUSY:
                return i18n::frase("causa.em_uso");
            default:
                break;
        }
    }
    // A code without a phrase of its own shows the system's message, the same text in both fields.
    const std::string sistema = ec.message();
    return {sistema, sistema};
}

std::string causa_do_erro(const std::error_code& ec) { return causa(ec).pt; }

namespace {

// The folder the install record names ("<XDG config>/tavix/raiz", first line, blanks
// trimmed), as the start script reads it; none when there is no record.
std::optional<fs::path> instalacao_registrada() {
    fs::path conf;
    // An empty XDG_CONFIG_HOME counts as unset, and so does an empty HOME.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        conf = fs::path(x);
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        conf = fs::path(h) / ".config";
    } else {
        return std::nullopt;
    }
    // Not blocking: a FIFO or a device at the name is no record.
    const int fd = ::open((conf / "tavix" / "raiz").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    char buf[4096];
    // Stays -1 when the opened object is not a regular file, so that case leaves through the same
    // test as a read error or an empty file.
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do n = ::read(fd, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view linha(buf, static_cast<std::size_t>(n));
    // Without a newline, find returns npos and everything read is the line.
    linha = linha.substr(0, linha.find('\n'));
    const auto branco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (!linha.empty() && branco(linha.front())) linha.remove_prefix(1);
    while (!linha.empty() && branco(linha.back())) linha.remove_suffix(1);
    if (linha.empty()) return std::nullopt;
    return fs::path(std::string(linha));
}

// Whether the install folder `raiz` (absolute, normalised) came from the program itself: the
// start script, the menu entry and the install wizard all set TAVIX_RAIZ to the install the
// wizard recorded. Any other value is one the player set.
bool raiz_do_registro(const fs::path& raiz) {
    const auto registrada = instalacao_registrada();
    if (!registrada || !registrada->is_absolute()) return false;
    // Normalised like the path it is compared with, so a record of "/opt/tavix/" equals
    // "/opt/tavix".
    fs::path r = registrada->lexically_normal();
    if (r.has_parent_path() && !r.has_filename()) r = r.parent_path();
    if (r == raiz) return true;
    std::error_code ec;
    // Different spellings may still reach one folder through a link. If the comparison fails, the
    // folder counts as the player's own.
    return fs::equivalent(r, raiz, ec) && !ec;
}

// The roots a set TAVIX_RAIZ gives. A valid install is taken as it stands; any other folder
// becomes a new install of its own (created when missing), so the programs never write beside
// or above the folder they were given. Its data folder must take writes: a store that cannot
// be opened would otherwise fail later without naming the folder.
//
// A refusal names the folder and the cause, says what to check and to open the program again;
// it names the variable only when the player set it (not the install the program recorded).
Raizes raizes_de_tavix_raiz(const std::string& valor) {
    std::error_code ec;
    fs::path raiz = fs::absolute(fs::path(valor), ec);
    // When no absolute path can be formed there is nothing to compare with the record, so the
    // value is treated as the player's and the message shows it as given.
    const bool sem_caminho = static_cast<bool>(ec);
    if (!sem_caminho) {
        raiz = raiz.lexically_normal();
        // Drops a trailing slash: "/srv/jogos/" becomes "/srv/jogos", while "/" stays "/".
        if (raiz.has_parent_path() && !raiz.has_filename()) raiz = raiz.parent_path();
    }
    const bool do_jogador = sem_caminho || !raiz_do_registro(raiz);
    // Always throws; the Raizes return type only lets callers write "return recusar(...)".
    auto recusar = [&](const i18n::Frase& causa_) -> Raizes {
        const std::string pasta = sem_caminho ? valor : raiz.string();
        throw RaizInvalida(i18n::frase(do_jogador ? "paths.raiz_recusada_variavel" : "paths.raiz_recusada",
                                       {{"pasta", pasta}, {"causa", causa_}}));
    };
    if (sem_caminho) return recusar(causa(ec));
    const Raizes r = raizes_da_instalacao(raiz);
    const fs::path dados = r.app / "data";
    // Also creates the install folder itself when it is missing, since data lies below it.
    fs::create_directories(dados, ec);
    if (ec) return recusar(i18n::frase("paths.nao_criou", {{"caminho", dados.string()}, {"causa", causa(ec)}}));
    if (!e_pasta(dados)) return recusar(i18n::frase("paths.nao_e_pasta", {{"caminho", dados.string()}}));
    // The effective ids decide, as they do when the store's files are made there.
    if (::faccessat(AT_FDCWD, dados.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        // errno is copied before anything else runs, because building the phrases could overwrite
        // it.
        const std::error_code erro(errno, std::generic_category());
        return recusar(i18n::frase("paths.nao_grava_em", {{"caminho", dados.string()}, {"causa", causa(erro)}}));
    }
    return r;
}

}  // namespace

// EXE_DIR is set before the roots because the search starts there. If TAVIX_RAIZ is refused,
// RaizInvalida leaves this function before ROOT_DIR and the variables after it are assigned, so
// they keep their earlier values.
void inicializar(const fs::path& exe_dir) {
#ifdef TAVIX_PACKAGED
    EMPACOTADO = true;
    EXE_DIR = exe_dir.empty() ? pasta_do_executavel() : exe_dir;
    ASSETS_DIR = EXE_DIR / "assets";
    PASTA_PRIVADA = EXE_DIR / "lib";
#else
    EMPACOTADO = false;
    EXE_DIR = exe_dir.empty() ? fs::path(TAVIX_SOURCE_DIR) : exe_dir;
    ASSETS_DIR = fs::path(TAVIX_SOURCE_DIR) / "assets";
    (void)pasta_do_executavel;
#endif
    Raizes r;
    // An empty TAVIX_RAIZ counts as unset and leads to the search.
    if (const char* raiz = std::getenv("TAVIX_RAIZ"); raiz && *raiz) {
        r = raizes_de_tavix_raiz(raiz);
    } else {
        r = descobrir_raizes(EXE_DIR);
    }
    ROOT_DIR = r.root;
    APP_DIR = r.app;
    DATA_DIR = APP_DIR / "data";
    DB_FILE = DATA_DIR / "tavix.db";
    BOOTSTRAP_FILE = DATA_DIR / BOOTSTRAP_NAME;
    LOG_FILE = DATA_DIR / "tavix.log";
    EMULATIONSTATION_DIR = ROOT_DIR / "emulationstation";
    ES_EXE = EMULATIONSTATION_DIR / "emulationstation";
    EMULATOR_LAUNCHER = EMULATIONSTATION_DIR / "emulatorLauncher.exe";
    EMULATORS_DIR = ROOT_DIR / "emulators";
    BIOS_DIR = ROOT_DIR / "bios";
    DEFAULT_ROMS_DIR = ROOT_DIR / "roms";
    UTILITARIOS_DIR = APP_DIR / "utilitarios";
    std::error_code ec;
    // A failure here is ignored. With TAVIX_RAIZ the folder was already created and tested; after
    // a search, trouble shows up later, when something in the folder is opened.
    fs::create_directories(DATA_DIR, ec);
}

namespace {
// One pin per thread: other threads go on reading the setting while this one keeps its folder.
thread_local std::optional<fs::path> g_roms_fixa;
}  // namespace

// The old pin is saved before roms_dir runs. In a nested instance roms_dir returns the outer pin,
// so the folder does not change midway. Destroy instances in reverse order on the thread that made
// them, or the wrong pin is restored.
PastaDeRomsFixa::PastaDeRomsFixa() : anterior_(g_roms_fixa) { g_roms_fixa = roms_dir(); }
PastaDeRomsFixa::~PastaDeRomsFixa() { g_roms_fixa = std::move(anterior_); }

// The pin comes first, then the setting, then the default. A setting that names a folder not
// present now, such as one on an unmounted disk, gives the default without being changed; a
// database error does the same.
fs::path roms_dir() {
    if (g_roms_fixa) return *g_roms_fixa;
    try {
        const auto valor = db::get_setting("roms_dir", nullptr);
        if (valor.is_string()) {
            const std::string pasta = valor.get<std::string>();
            if (!pasta.empty() && e_pasta(pasta)) return fs::path(pasta);
        }
    } catch (...) {
    }
    return DEFAULT_ROMS_DIR;
}

fs::path system_dir(const std::string& sistema) { return roms_dir() / sistema; }

fs::path temp_dir(const std::string& sistema) {
    fs::path t = roms_dir() / sistema / "TEMP";
    // The throwing overload: unlike the quiet helpers below, failure to create the folder reaches
    // the caller as an exception.
    fs::create_directories(t);
    return t;
}

// Edits env in place, removing PATH entries whose text equals the private folder: with /app/lib
// private, "/app/lib:/usr/bin" becomes "/usr/bin". The other entries keep their order.
void limpar_empacotado(Ambiente& env, const fs::path& pasta_privada) {
    const std::string privada = pasta_privada.string();
    std::string resultado;
    const std::string path_atual = env.count("PATH") ? env["PATH"] : std::string();
    std::size_t inicio = 0;
    // Testing resultado for emptiness would not do: in ":/usr/bin" the first kept entry is empty,
    // and its colon must survive because an empty entry means the current folder.
    bool primeiro = true;
    // The "<=" lets a trailing colon produce its final empty entry: "/usr/bin:" comes out
    // unchanged.
    while (inicio <= path_atual.size()) {
        std::size_t fim = path_atual.find(':', inicio);
        if (fim == std::string::npos) fim = path_atual.size();
        const std::string entrada = path_atual.substr(inicio, fim - inicio);
        if (entrada != privada && !(entrada.empty() && path_atual.empty())) {
            if (!primeiro) resultado += ':';
            resultado += entrada;
            primeiro = false;
        }
        inicio = fim + 1;
    }
    env["PATH"] = resultado;
    // A Qt program started with these variables would look for its plugins and modules in the
    // folders they name.
    for (const char* v : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML2_IMPORT_PATH",
                          "QML_IMPORT_PATH"}) {
        env.erase(v);
    }
}

// Builds a copy for child processes; this process's own environment is not touched. The private
// entries go first, then the controls and finally the platform add their changes, so the platform
// step sees the result of the others.
Ambiente clean_env() {
    Ambiente env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto igual = kv.find('=');
        // Skips entries without '=' or with an empty name, which cannot be stored as a name and
        // value.
        if (igual == std::string_view::npos || igual == 0) continue;
        env.emplace(std::string(kv.substr(0, igual)), std::string(kv.substr(igual + 1)));
    }
    if (EMPACOTADO) limpar_empacotado(env, PASTA_PRIVADA);
    // A failure in the controls must not keep the child from getting an environment, so it is
    // swallowed.
    try {
        controles::aplicar_ambiente(env);
    } catch (...) {
    }
    plataforma::ambiente_para_filho(env);
    return env;
}

namespace {

// The order of the candidates is the order of preference; the first one present wins.
std::optional<fs::path> primeiro_existente(const std::vector<fs::path>& candidatos) {
    for (const auto& c : candidatos) {
        if (existe(c)) return c;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> seven_zip() {
    return primeiro_existente(plataforma::extratores_7z(UTILITARIOS_DIR, EMULATIONSTATION_DIR));
}

std::optional<fs::path> winrar() {
    return primeiro_existente(plataforma::extratores_rar(UTILITARIOS_DIR));
}

std::string caminho_longo(const fs::path& p) { return plataforma::caminho_longo(p); }

// Removes the Windows long-path prefix: "\\?\C:\jogos" becomes "C:\jogos", and "\\?\UNC\srv\jogos"
// becomes "\\srv\jogos". The prefix is 4 characters and "UNC\" another 4, hence the cut at 8.
// Other text passes unchanged.
fs::path caminho_curto(const std::string& p) {
    static const std::string prefixo = "\\\\?\\";
    if (p.rfind(prefixo, 0) != 0) return fs::path(p);
    if (p.compare(4, 4, "UNC\\") == 0) return fs::path("\\\\" + p.substr(8));
    return fs::path(p.substr(4));
}

// Follows links, so a link whose target is gone counts as missing; existe_sem_seguir counts it as
// present.
bool existe(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool e_pasta(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool e_arquivo(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// 0 stands for an empty file and for a failure alike; callers that must tell them apart need
// another test.
std::uintmax_t tamanho(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(caminho_longo(p), ec);
    return ec ? 0 : n;
}

bool existe_sem_seguir(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A link to a folder gives false here, but true in e_pasta.
bool e_pasta_real(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(p, ec));
}

// The bound is exclusive: with limite 10, a file of 9 bytes is read and one of 10 is refused. A
// link as the last step is refused, opening a FIFO does not block, and the checks are made on the
// open descriptor, so they concern the very file that is read.
std::optional<std::string> ler_pequeno(const fs::path& arquivo, std::size_t limite) {
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> r;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
        static_cast<std::uintmax_t>(st.st_size) < limite) {
        // One byte more than the largest accepted file, so a full buffer shows that the file grew.
        std::string b(limite, '\0');
        std::size_t lidos = 0;
        for (;;) {
            const ssize_t n = ::read(fd, b.data() + lidos, limite - lidos);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            lidos += static_cast<std::size_t>(n);
            if (n == 0 || lidos == limite) {
                // Grown past the bound since fstat: not read.
                if (lidos < limite) {
                    b.resize(lidos);
                    r = std::move(b);
                }
                break;
            }
        }
    }
    ::close(fd);
    return r;
}

bool ocultar(const fs::path& p) { return plataforma::ocultar(p); }

// Flushes the folder's own entries, which is what makes a finished rename or creation in it last
// through a power loss. Syncing a file does not cover its name.
bool sincronizar_pasta(const fs::path& pasta) {
    const int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    // close may change errno, so the fsync error is put back for the caller to read.
    const int erro = errno;
    ::close(fd);
    if (!ok) errno = erro;
    return ok;
}

bool mostrar(const fs::path& p) { return plataforma::mostrar(p); }

// Judges the text only, without the disk. A ".." step is refused even where it would cancel out,
// as in "a/../b", and at least one real step must remain: "a/./b" passes, "./" does not.
bool relativo_seguro(std::string_view nome) {
    if (nome.empty() || nome.front() == '/' || nome.find('\0') != std::string_view::npos) return false;
    bool resta = false;
    for (std::size_t i = 0; i <= nome.size();) {
        std::size_t fim = nome.find('/', i);
        if (fim == std::string_view::npos) fim = nome.size();
        const std::string_view parte = nome.substr(i, fim - i);
        if (parte == "..") return false;
        if (!parte.empty() && parte != ".") resta = true;
        i = fim + 1;
    }
    return resta;
}

// Joins by text alone, so the result need not exist and links are not examined; juntar_seguro_real
// adds that check. Throws CaminhoInseguro on refusal.
fs::path juntar_seguro(const fs::path& base, std::string_view nome) {
    auto recusar = [&]() -> fs::path {
        throw CaminhoInseguro(i18n::frase("paths.nome_invalido", {{"nome", nome}}));
    };
    if (!relativo_seguro(nome)) return recusar();
    const fs::path rel(nome);
    if (rel.is_absolute() || rel.has_root_path()) return recusar();
    const fs::path b = base.lexically_normal();
    fs::path junto = (b / rel).lexically_normal();
    if (!dentro(junto, b, true)) return recusar();
    // A name such as "saves/" keeps its slash through normalisation; removing it gives the result
    // a filename.
    if (!junto.has_filename()) junto = junto.parent_path();
    return junto;
}

fs::path juntar_seguro_real(const fs::path& base, std::string_view nome) {
    fs::path alvo = juntar_seguro(base, nome);
    conferir_dentro_real(base, alvo);
    return alvo;
}

// Compares whole steps, so "/a/bc" is not inside "/a/b" although the text begins alike. An
// absolute and a relative path never match. With estrito, the base itself does not count as
// inside.
bool dentro(const fs::path& p, const fs::path& base, bool estrito) {
    const fs::path a = p.lexically_normal();
    const fs::path b = base.lexically_normal();
    if (a.is_absolute() != b.is_absolute()) return false;
    auto ia = a.begin();
    for (const auto& parte : b) {
        if (parte.empty()) continue;  // a trailing separator
        if (ia == a.end() || *ia != parte) return false;
        ++ia;
    }
    // Only a non-empty leftover step means deeper: "/a/b/" against "/a/b" leaves just the empty
    // step of the slash.
    for (; ia != a.end(); ++ia)
        if (!ia->empty()) return true;
    return !estrito;
}

// Resolves links before comparing, and throws CaminhoInseguro on refusal. The target may be
// missing, since weakly_canonical accepts steps that do not exist. The answer holds for the moment
// of the call.
void conferir_dentro_real(const fs::path& base, const fs::path& alvo) {
    auto recusar = [&](const char* chave) { throw CaminhoInseguro(i18n::frase(chave, {{"caminho", alvo.string()}})); };
    std::error_code ec;
    const fs::path base_real = fs::weakly_canonical(fs::absolute(base, ec), ec);
    if (ec) recusar("paths.pasta_inacessivel");
    const fs::path absoluto = fs::absolute(alvo, ec);
    if (ec || !absoluto.has_parent_path()) recusar("paths.caminho_invalido");
    // Only the parent is resolved: resolving the whole target would follow a link in its last step
    // and hide it from the test below.
    const fs::path pai_real = fs::weakly_canonical(absoluto.parent_path(), ec);
    if (ec) recusar("paths.pasta_inacessivel");
    // Not strict, because a target directly in the base has the base as its parent: /d/a.txt in
    // /d.
    if (!dentro(pai_real, base_real)) {
        recusar("paths.caminho_fora_da_pasta");
    }
    // A missing target passes here, so a file about to be created is accepted.
    const auto st = fs::symlink_status(absoluto, ec);
    if (!ec && fs::is_symlink(st)) recusar("paths.caminho_por_link");
}

bool dentro_real(const fs::path& base, const fs::path& alvo) {
    try {
        conferir_dentro_real(base, alvo);
        return true;
    } catch (...) {
        return false;
    }
}

// Gives the last extension with its dot: "a/jogo.tar.gz" gives ".gz". A name whose only dot comes
// first or last, such as ".perfil" or "jogo.", has none.
std::string sufixo(std::string_view nome) {
    const auto barra = nome.find_last_of('/');
    if (barra != std::string_view::npos) nome = nome.substr(barra + 1);
    const auto i = nome.rfind('.');
    if (i == std::string_view::npos || i == 0 || i + 1 >= nome.size()) return {};
    return std::string(nome.substr(i));
}

// Uses the same conditions as sufixo, so the two results joined give back the last step of the
// name. Change them together.
std::string radical(std::string_view nome) {
    const auto barra = nome.find_last_of('/');
    if (barra != std::string_view::npos) nome = nome.substr(barra + 1);
    const auto i = nome.rfind('.');
    if (i == std::string_view::npos || i == 0 || i + 1 >= nome.size()) return std::string(nome);
    return std::string(nome.substr(0, i));
}

// ---- recursive listing ----

struct Varredura::Estado {
    bool so_arquivos = false;
    std::deque<fs::path> pastas;     // folders still to read
    std::deque<fs::path> pendentes;  // entries of the current folder, ready to yield
};

Varredura::Varredura(const fs::path& raiz, bool so_arquivos) : e_(new Estado) {
    e_->so_arquivos = so_arquivos;
    e_->pastas.push_back(caminho_curto(caminho_longo(raiz)));
}

Varredura::~Varredura() { delete e_; }

// The source is left with a null state, which proximo treats as an exhausted listing.
Varredura::Varredura(Varredura&& o) noexcept : e_(o.e_) { o.e_ = nullptr; }

Varredura& Varredura::operator=(Varredura&& o) noexcept {
    if (this != &o) {
        delete e_;
        e_ = o.e_;
        o.e_ = nullptr;
    }
    return *this;
}

// Reads one folder whenever the queue runs dry, so a folder's own entries come before the contents
// of its subfolders. With folder a holding x beside file f, it yields a and f in that order, then
// a/x. Files and folders keep the order readdir gives, which is not sorted.
std::optional<fs::path> Varredura::proximo() {
    if (!e_) return std::nullopt;
    while (e_->pendentes.empty()) {
        if (e_->pastas.empty()) return std::nullopt;
        const fs::path pasta = e_->pastas.front();
        e_->pastas.pop_front();
        DIR* d = ::opendir(pasta.c_str());
        // A folder that cannot be opened is skipped and the listing goes on.
        if (!d) continue;
        std::vector<fs::path> subpastas, arquivos, entrar;
        while (dirent* ent = ::readdir(d)) {
            const std::string nome = ent->d_name;
            if (nome == "." || nome == "..") continue;
            const fs::path caminho = pasta / nome;
            struct stat lst {};
            if (::lstat(caminho.c_str(), &lst) != 0) continue;
            if (S_ISDIR(lst.st_mode)) {
                subpastas.push_back(caminho);
                entrar.push_back(caminho);
            } else if (S_ISLNK(lst.st_mode)) {
                struct stat st {};
                if (::stat(caminho.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    // Not entering links keeps a link to a parent folder from making the listing
                    // endless. A broken link goes with the files.
                    subpastas.push_back(caminho);  // listed, never entered
                } else {
                    arquivos.push_back(caminho);
                }
            } else {
                arquivos.push_back(caminho);
            }
        }
        ::closedir(d);
        // Only the yield is filtered; entrar still queues the subfolders, so their files are
        // found.
        if (!e_->so_arquivos) {
            for (auto& s : subpastas) e_->pendentes.push_back(s);
        }
        for (auto& a : arquivos) e_->pendentes.push_back(a);
        // Descend in listing order, ahead of folders queued from higher levels.
        e_->pastas.insert(e_->pastas.begin(), entrar.begin(), entrar.end());
    }
    fs::path p = std::move(e_->pendentes.front());
    e_->pendentes.pop_front();
    return p;
}

// A null v_ marks the end, and further increments do nothing. The iterator draws from the
// Varredura it points to, so that object must outlive it, and two iterators over one object share
// a single stream.
Varredura::iterator& Varredura::iterator::operator++() {
    if (!v_) return *this;
    if (auto p = v_->proximo()) {
        atual_ = std::move(*p);
    } else {
        v_ = nullptr;
    }
    return *this;
}

Varredura varrer(const fs::path& raiz, bool so_arquivos) { return Varredura(raiz, so_arquivos); }

// ---- log line ----

namespace {

// The tag and the message as one line of at most LOG_MAX_PONTOS code points. The bytes are
// cut first (four per code point and one more character's worth): a message of megabytes
// costs no more than a short one, and what is left still holds more than the cap whenever
// the message did.
std::string corpo_do_log(std::string_view tag, std::string_view mensagem) {
    constexpr std::size_t max_bytes = 4 * (LOG_MAX_PONTOS + 1);
    std::string corpo(tag.substr(0, max_bytes));
    corpo += ' ';
    // The min prevents an unsigned wrap: a tag that fills max_bytes makes corpo one byte longer
    // with its space, and the message then gets 0 bytes.
    corpo += mensagem.substr(0, max_bytes - std::min(corpo.size(), max_bytes));
    const bool grande = tag.size() + 1 + mensagem.size() > corpo.size();
    // A name from outside can neither forge a line of its own nor carry terminal escapes or
    // bytes that are not UTF-8 into the file.
    std::string linha = texto::linha_unica(corpo);
    std::string cortada = texto::primeiros(linha, LOG_MAX_PONTOS);
    // The first test catches the cut in bytes, the second the cut in code points. The ellipsis is
    // added beyond the cap.
    if (grande || cortada.size() < linha.size()) cortada += "…";
    return cortada;
}

// Renames a log file that reached LOG_MAX_BYTES to "<name>.1". `fd` is open on the file that
// was measured; the lock on it keeps a second process from renaming the new file that the
// first one's rename let begin. Failures are ignored: the line then goes to the old file.
void rodar_log(int fd) {
    // Waits while another process holds the lock. By then that process may have renamed the file,
    // so device, inode and size are compared again: if the name now belongs to a new file, nothing
    // is renamed.
    const bool travado = ::flock(fd, LOCK_EX) == 0;
    struct stat aberto {};
    struct stat nome {};
    if (::fstat(fd, &aberto) == 0 && ::stat(LOG_FILE.c_str(), &nome) == 0 && aberto.st_dev == nome.st_dev &&
        aberto.st_ino == nome.st_ino && S_ISREG(nome.st_mode) &&
        static_cast<std::uintmax_t>(nome.st_size) >= LOG_MAX_BYTES) {
        // rename replaces an earlier ".1", so one old file is kept at most.
        fs::path antigo = LOG_FILE;
        antigo += ".1";
        (void)::rename(LOG_FILE.c_str(), antigo.c_str());
    }
    if (travado) (void)::flock(fd, LOCK_UN);
}

// Creates the file if it is missing; the umask narrows the mode. Close-on-exec keeps programs
// started later from inheriting the descriptor. A negative result means failure.
int abrir_log() {
    int fd;
    do {
        fd = ::open(LOG_FILE.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

// Does not let an exception out: a line that cannot be written is lost and the caller continues.
void log(std::string_view tag, std::string_view mensagem) {
    try {
        if (LOG_FILE.empty()) return;
        const std::string quando = texto::agora_local("%Y-%m-%d %H:%M:%S");
        std::string linha;
        linha.reserve(LOG_MAX_PONTOS + 64);
        linha += '[';
        linha += quando;
        linha += "] ";
        linha += corpo_do_log(tag, mensagem);
        linha += '\n';
        int fd = abrir_log();
        if (fd < 0) return;
        struct stat st {};
        // Size is tested before the write, so the file can exceed the limit by the line that
        // crosses it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) >= LOG_MAX_BYTES) {
            rodar_log(fd);
            // The line goes to the file that now bears the name (the new one, or the old one
            // when the rotation failed).
            if (const int novo = abrir_log(); novo >= 0) {
                ::close(fd);
                fd = novo;
            }
        }
        // One write: O_APPEND places it whole at the end, whoever else appends.
        const char* p = linha.data();
        std::size_t falta = linha.size();
        // A short write continues with the remaining bytes; on another error the rest of the line
        // is dropped.
        while (falta > 0) {
            const ssize_t n = ::write(fd, p, falta);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            falta -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    } catch (...) {
    }
}

}  // namespace tavix::paths
