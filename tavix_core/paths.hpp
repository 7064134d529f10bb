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

struct Raizes {
    fs::path root;
    fs::path app;
    bool operator==(const Raizes&) const = default;
};

// Root discovery from a start folder: a pure function of what is on the disk.
Raizes descobrir_raizes(const fs::path& inicio);
// A folder that holds "emulationstation", "tavix/emulationstation" or
// "data/tavix_bootstrap.json".
bool instalacao_valida(const fs::path& pasta);

// Finds the roots (from TAVIX_RAIZ when it names a valid install, else from `exe_dir` or
// the executable's folder) and creates DATA_DIR. Called by core::inicializar().
void inicializar(const fs::path& exe_dir = {});

fs::path roms_dir();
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
bool ocultar(const fs::path& p);
bool mostrar(const fs::path& p);

// Joins `base` and a name that came from outside. Refuses an empty name, NUL, an absolute
// name, any ".." component and anything whose normalised result is not strictly inside
// `base`. The name may hold sub-folders ("a/b.iso").
fs::path juntar_seguro(const fs::path& base, std::string_view nome);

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

// Appends one line "[%Y-%m-%d %H:%M:%S] TAG message" to LOG_FILE; never raises.
void log(std::string_view tag, std::string_view mensagem);

}  // namespace tavix::paths
