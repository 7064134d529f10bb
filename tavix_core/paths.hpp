#pragma once
// Where things are: the install root, the application root, every fixed folder and file,
// the effective ROM folder, child-process environments, long-path helpers, the recursive
// listing and the shared log line.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavix_core/erro.hpp"

namespace tavix::paths {

namespace fs = std::filesystem;

// Environment of a child process: variable name -> value.
using Ambiente = std::map<std::string, std::string>;

inline constexpr const char* BOOTSTRAP_NAME = "tavix_bootstrap.json";

// Roots and fixed locations, computed once by inicializar() and read-only afterwards.
extern fs::path EXE_DIR;
extern fs::path ASSETS_DIR;
extern fs::path ROOT_DIR;
extern fs::path APP_DIR;
extern fs::path DATA_DIR;
extern fs::path DB_FILE;
extern fs::path BOOTSTRAP_FILE;
extern fs::path LOG_FILE;
extern fs::path EMULATIONSTATION_DIR;
extern fs::path ES_EXE;
extern fs::path EMULATOR_LAUNCHER;
extern fs::path EMULATORS_DIR;
extern fs::path BIOS_DIR;
extern fs::path DEFAULT_ROMS_DIR;
extern fs::path UTILITARIOS_DIR;
// True in the packaged build, whose private library folder children must not inherit.
extern bool EMPACOTADO;
extern fs::path PASTA_PRIVADA;

// A name from outside (the network, an archive) that would not stay inside its folder.
class CaminhoInseguro : public Erro {
public:
    using Erro::Erro;
};

// TAVIX_RAIZ names a folder that cannot be used as the install root (it cannot be created,
// it is not a folder, or its "data" folder takes no writes); the message names the folder
// and the cause, says what to check and to open TAVIX again, and names the variable only
// when the player set it (a folder other than the install recorded in
// "<XDG config>/tavix/raiz", which the start script and the menu entry pass on).
class RaizInvalida : public Erro {
public:
    using Erro::Erro;
};

struct Raizes {
    fs::path root;
    fs::path app;
    bool operator==(const Raizes&) const = default;
};

// Root discovery from a start folder: a pure function of what is on the disk. The start
// folder, its parent and its grandparent are looked at.
Raizes descobrir_raizes(const fs::path& inicio);
// A folder that holds "emulationstation", "tavix/emulationstation" or
// "data/tavix_bootstrap.json".
bool instalacao_valida(const fs::path& pasta);
// The roots of the install in `pasta`, from that folder alone (no folder above it is looked
// at): (pasta, pasta) with "emulationstation", (pasta/tavix, pasta) with
// "tavix/emulationstation"; with the bootstrap file, (pasta/tavix, pasta) when "tavix" is a
// folder; any other folder, (pasta, pasta): a new install of its own.
Raizes raizes_da_instalacao(const fs::path& pasta);

// Finds the roots and creates DATA_DIR. Called by core::inicializar(). A non-empty
// TAVIX_RAIZ decides alone: it is the install as it stands (raizes_da_instalacao), so an
// install beside or below another one never lands in that one, and a folder that is not an
// install yet is created as a new one. Its "data" folder is created and must take writes. A
// TAVIX_RAIZ that cannot be so used raises RaizInvalida, naming it and the cause; it never
// falls back to `exe_dir`. Without TAVIX_RAIZ the search starts at `exe_dir` (or the
// executable's folder, or the source tree in a development build), and a data folder that
// cannot be made is left for its first write to report.
void inicializar(const fs::path& exe_dir = {});

// Why a file-system call failed, for a message a player reads: "somente leitura", "sem
// permissão", "disco cheio", ... in Portuguese and in the language of the process (a Frase is
// a placeholder's value with both forms); the system's own text for a cause this list does
// not name. causa_do_erro is the Portuguese form alone, for logs and Portuguese messages.
i18n::Frase causa(const std::error_code& ec);
std::string causa_do_erro(const std::error_code& ec);

fs::path roms_dir();
// While one lives, roms_dir() on this thread answers the folder read when it was made (a
// store read, about as dear as the rest of a game's card): for a caller that asks for the
// folder of every game in one pass, such as a library's reload. Scopes nest; other threads
// are not affected.
class PastaDeRomsFixa {
public:
    PastaDeRomsFixa();
    ~PastaDeRomsFixa();
    PastaDeRomsFixa(const PastaDeRomsFixa&) = delete;
    PastaDeRomsFixa& operator=(const PastaDeRomsFixa&) = delete;

private:
    std::optional<fs::path> anterior_;
};
fs::path system_dir(const std::string& sistema);
// Creates the folder with its parents on every call; raises std::filesystem::filesystem_error.
fs::path temp_dir(const std::string& sistema);

Ambiente clean_env();
// Packaged-build step of clean_env: drops the private folder from PATH and the Qt plugin
// variables.
void limpar_empacotado(Ambiente& env, const fs::path& pasta_privada);

std::optional<fs::path> seven_zip();
std::optional<fs::path> winrar();

std::string caminho_longo(const fs::path& p);
fs::path caminho_curto(const std::string& p);

std::uintmax_t tamanho(const fs::path& p);
// File-system tests that answer false instead of raising.
bool existe(const fs::path& p);
bool e_pasta(const fs::path& p);
bool e_arquivo(const fs::path& p);
// The same tests without following a link at `p` itself: a link to a folder is no folder.
bool existe_sem_seguir(const fs::path& p);
bool e_pasta_real(const fs::path& p);
// The bytes of the regular file `arquivo` when it is one and holds fewer than `limite` bytes;
// none otherwise (missing, a link, a FIFO, a device, a folder, larger). The open follows no
// link at `arquivo` itself and never waits.
std::optional<std::string> ler_pequeno(const fs::path& arquivo, std::size_t limite);
bool ocultar(const fs::path& p);
bool mostrar(const fs::path& p);

// Flushes a folder's entries to the disk (fsync on the folder itself), so that a rename or a
// new name in it survives a power cut. Called after each rename a journal relies on. False,
// with errno set, when the folder cannot be opened or flushed; never raises.
bool sincronizar_pasta(const fs::path& pasta);

// Whether a name that came from outside is one `juntar_seguro` accepts, judged on its text
// alone (no path is built): not empty, no NUL, not absolute, no ".." component, and some
// component that is neither empty nor ".". For lists that judge many names.
bool relativo_seguro(std::string_view nome);

// Joins `base` and a name that came from outside. Refuses an empty name, NUL, an absolute
// name, any ".." component and anything whose normalised result is not strictly inside
// `base`. The name may hold sub-folders ("a/b.iso").
fs::path juntar_seguro(const fs::path& base, std::string_view nome);

// The same join, then checked again after links are resolved (see dentro_real): what the
// name reaches must stay inside the folder `base` really is. Raises CaminhoInseguro.
fs::path juntar_seguro_real(const fs::path& base, std::string_view nome);

// Containment once links are resolved. `alvo` is a path below `base`; it passes when the
// real folder that holds it (its parent with every link resolved; parts not created yet
// count as written) is the real `base` or lies inside it, and `alvo` itself is not a
// symbolic link (a dangling one included). `base` may itself be a link (a console folder on
// an SD card): it is compared as what it resolves to. Raises CaminhoInseguro, naming the
// path, when `alvo` would lead elsewhere; never touches the disk beyond reading.
void conferir_dentro_real(const fs::path& base, const fs::path& alvo);
// The same as a test: false where conferir_dentro_real raises, and on any error.
bool dentro_real(const fs::path& base, const fs::path& alvo);

// Whether `p` is `base` or lies below it: the one test of "is this path inside that one".
// Both are made normal first ("a/./b/" is "a/b") and compared name by name; no link is
// followed and nothing on the disk is read, so a caller that means the folders the names
// lead to resolves both first. An absolute path is never inside a relative one, nor the other
// way round. With `estrito`, `base` itself is not inside.
bool dentro(const fs::path& p, const fs::path& base, bool estrito = false);

// Extension and stem by the rule "a leading dot is not an extension":
// ".bashrc" has none, "Jogo." has "", "a.tar.gz" has ".gz".
std::string sufixo(std::string_view nome);
std::string radical(std::string_view nome);

// Lazy top-down walk: each folder's subfolders (unless so_arquivos) then its files, then
// into each subfolder. Links to folders are yielded, not entered; unreadable folders are
// skipped.
class Varredura {
public:
    Varredura(const fs::path& raiz, bool so_arquivos = false);
    ~Varredura();
    Varredura(Varredura&&) noexcept;
    Varredura& operator=(Varredura&&) noexcept;
    Varredura(const Varredura&) = delete;
    Varredura& operator=(const Varredura&) = delete;

    std::optional<fs::path> proximo();

    class iterator {
    public:
        using value_type = fs::path;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(Varredura* v) : v_(v) { ++*this; }
        const fs::path& operator*() const { return atual_; }
        const fs::path* operator->() const { return &atual_; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(const iterator& o) const { return v_ == o.v_; }

    private:
        Varredura* v_ = nullptr;
        fs::path atual_;
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    struct Estado;
    Estado* e_;
};

Varredura varrer(const fs::path& raiz, bool so_arquivos = false);

// The area tags of the log line. The first group is the shared table of areas; the second
// names the core's own areas that the table does not list.
namespace tag {
inline constexpr std::string_view RUNNER = "RUNNER";
inline constexpr std::string_view BIBLIOTECA = "BIBLIOTECA";
inline constexpr std::string_view CONFERENCIA = "CONFERENCIA";
inline constexpr std::string_view CONTROLE = "CONTROLE";
inline constexpr std::string_view EMUFIX = "EMUFIX";
inline constexpr std::string_view LAUNCH = "LAUNCH";
inline constexpr std::string_view EXTRAS = "EXTRAS";
inline constexpr std::string_view GDROM = "GDROM";
inline constexpr std::string_view CATALOGO = "CATALOGO";
inline constexpr std::string_view ANTIVIRUS = "ANTIVIRUS";
inline constexpr std::string_view ONLINE = "ONLINE";
inline constexpr std::string_view SAVES = "SAVES";
inline constexpr std::string_view TELEMETRIA = "TELEMETRIA";
inline constexpr std::string_view TRADUCAO = "TRADUCAO";

inline constexpr std::string_view SYNC = "SYNC";          // catalogue sync
inline constexpr std::string_view JOBS = "JOBS";          // game jobs and lockfiles
inline constexpr std::string_view GAMELIST = "GAMELIST";  // gamelist reads and writes
inline constexpr std::string_view RESERVA = "RESERVA";    // backup download source
inline constexpr std::string_view TLS = "TLS";            // the shared TLS context
inline constexpr std::string_view EMULADORES = "EMULADORES";  // playable path of a game
inline constexpr std::string_view IMPORTAR = "IMPORTAR";      // import of a game the user has
inline constexpr std::string_view PACOTE = "PACOTE";          // partner package normalisation
}  // namespace tag

// The longest tag and message of one log line, in code points: past it the text is cut and
// ends with "…".
inline constexpr std::size_t LOG_MAX_PONTOS = 2000;
// The size from which the log file is rotated before the next line: LOG_FILE becomes
// LOG_FILE + ".1" (one old file kept, the older one replaced) and a new LOG_FILE begins.
inline constexpr std::uintmax_t LOG_MAX_BYTES = 4u * 1024u * 1024u;

// Appends one line "[%Y-%m-%d %H:%M:%S] TAG message" to LOG_FILE; never raises. A CR or LF
// in the tag or the message becomes a space, so text from outside cannot start a line; the
// line is cut at LOG_MAX_PONTOS and written with one append, so lines of several threads or
// processes never mix. The file is kept near LOG_MAX_BYTES: a line that finds it that large
// first renames it to "tavix.log.1", under a lock on the old file, and only when the name
// still names the file it measured, so two processes never rotate twice for one filling.
// A rotation that fails leaves the line appended to the old file.
void log(std::string_view tag, std::string_view mensagem);

}  // namespace tavix::paths
