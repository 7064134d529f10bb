#pragma once
// The platform contract: the one place where the rest of the core asks the operating
// system anything (processes, machine identity, desktop opener, sound, listening ports,
// mount state, library and tool locations, child environments) and asks which system it
// runs on. Each operation forwards to the implementation chosen at initialisation.
//
// No operation raises. When the underlying call fails, or the system has no such thing,
// the operation answers its neutral value: none, false, an empty map or list, nothing;
// processo_vivo answers true when in doubt, so a live job is never taken for dead.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavix_core/paths.hpp"

namespace tavix::plataforma {

namespace fs = std::filesystem;

// "windows", "linux" or "outro", fixed at build time.
#if defined(_WIN32)
inline constexpr const char* SISTEMA = "windows";
#elif defined(__linux__)
inline constexpr const char* SISTEMA = "linux";
#else
inline constexpr const char* SISTEMA = "outro";
#endif
inline constexpr bool E_WINDOWS = std::string_view(SISTEMA) == "windows";
inline constexpr bool E_LINUX = std::string_view(SISTEMA) == "linux";

// Extra child-start options (Windows creation flags and the like), by name.
using OpcoesFilho = std::map<std::string, std::int64_t>;
// Raw hardware values under the field names of the hardware record (gpu_nome, gpu_pci,
// fabricante, vram_bytes, driver, cpu_nome, ram_bytes, largura, altura, hz); values not
// read are left out.
using ValoresHardware = std::map<std::string, nlohmann::json>;

// One implementation of the contract. This base answers every operation with its neutral
// value; it is what a system without an implementation in this build gets (Windows).
class Implementacao {
public:
    virtual ~Implementacao() = default;

    virtual std::string nome_executavel(const std::string& base) const { return base; }
    virtual void matar_processo(const std::string&) const {}
    virtual OpcoesFilho opcoes_filho_minimizado() const { return {}; }
    virtual OpcoesFilho opcoes_filho_sem_janela() const { return {}; }
    virtual bool abrir_no_sistema(const std::string&) const { return false; }
    virtual bool criar_juncao(const fs::path&, const fs::path&) const { return false; }
    virtual bool ocultar(const fs::path&) const { return false; }
    virtual bool mostrar(const fs::path&) const { return false; }
    virtual bool esta_oculto(const fs::path&) const { return false; }
    virtual bool atributos_normais(const fs::path&) const { return false; }
    virtual bool somente_leitura(const fs::path&) const { return false; }
    virtual std::string caminho_longo(const fs::path& p) const { return p.string(); }
    virtual bool disco_do_caminho_responde(const fs::path&) const { return true; }
    virtual fs::path pasta_dados_usuario() const { return {}; }
    virtual std::optional<std::string> device_id_maquina() const { return std::nullopt; }
    virtual std::optional<double> segundos_ocioso() const { return std::nullopt; }
    virtual void tocar_wav(std::string_view) const {}
    virtual bool pode_tocar_wav() const { return false; }
    virtual bool processo_vivo(std::int64_t) const { return true; }
    virtual std::string nome_sistema() const { return {}; }
    virtual ValoresHardware ler_hardware() const { return {}; }
    virtual std::map<std::string, std::string> variaveis_da_maquina(
        const std::vector<std::string>&) const {
        return {};
    }
    virtual paths::Ambiente& ambiente_para_filho(paths::Ambiente& env) const { return env; }
    virtual bool porta_tcp_escutando(int) const { return false; }
    virtual fs::path biblioteca_sdl2(const fs::path&) const { return {}; }
    virtual std::optional<std::string> dispositivo_pai(const std::string&) const {
        return std::nullopt;
    }
    virtual std::vector<fs::path> extratores_7z(const fs::path&, const fs::path&) const {
        return {};
    }
    virtual std::vector<fs::path> extratores_rar(const fs::path&) const { return {}; }
};

// Picks the implementation (the neutral one on Windows, whose side is not in this build;
// the Linux one on every other system) and ignores SIGPIPE for the whole process. Step 2
// of the core's start-up. Operations used before it pick the implementation themselves.
void inicializar();

// The implementation in use.
const Implementacao& implementacao();

// ---- the operations ----

// Executable file name for a base name (unchanged on Linux).
std::string nome_executavel(const std::string& base);
// Kills every process running under that executable name or its ".exe" twin.
void matar_processo(const std::string& nome);
OpcoesFilho opcoes_filho_minimizado();
OpcoesFilho opcoes_filho_sem_janela();
// Opens a path or URL with the desktop's opener, without waiting; true when started.
bool abrir_no_sistema(const std::string& caminho_ou_url);
// A link at `link` leading to the folder `alvo`; true when made.
bool criar_juncao(const fs::path& link, const fs::path& alvo);
bool ocultar(const fs::path& p);
bool mostrar(const fs::path& p);
bool esta_oculto(const fs::path& p);
// Makes the file writable by its owner; true when something changed.
bool atributos_normais(const fs::path& p);
bool somente_leitura(const fs::path& p);
// The form of a path to hand to file-system calls (absolute on Linux). Never store it.
std::string caminho_longo(const fs::path& p);
// False only when the medium that holds the path is disconnected now.
bool disco_do_caminho_responde(const fs::path& p);
fs::path pasta_dados_usuario();
// Stable machine id in lower case, or none.
std::optional<std::string> device_id_maquina();
std::optional<double> segundos_ocioso();
// Plays a whole WAV file's bytes without blocking; a new sound cuts the previous one.
void tocar_wav(std::string_view bytes_wav);
bool pode_tocar_wav();
// True when the process exists and is not a zombie; true in doubt; never disturbs it.
// Ids of 0 or below (or beyond the system's range) are no process: false.
bool processo_vivo(std::int64_t pid);
// Short system label for telemetry ("SteamOS 3.6").
std::string nome_sistema();
ValoresHardware ler_hardware();
std::map<std::string, std::string> variaveis_da_maquina(const std::vector<std::string>& nomes);
// Adjusts a child's environment in place (packaged build: library path restored, Qt
// plugin variables removed) and returns it.
paths::Ambiente& ambiente_para_filho(paths::Ambiente& env);
// True when a process of this machine listens on the TCP port (IPv4 or IPv6); never
// connects to it.
bool porta_tcp_escutando(int porta);
// The SDL2 library to load: the copy in `pasta_propria` when there is one.
fs::path biblioteca_sdl2(const fs::path& pasta_propria);
std::optional<std::string> dispositivo_pai(const std::string& id_instancia);
// Candidate tool paths in order of preference (not all need exist).
std::vector<fs::path> extratores_7z(const fs::path& pasta_ferramentas,
                                    const fs::path& pasta_emulationstation);
std::vector<fs::path> extratores_rar(const fs::path& pasta_ferramentas);

}  // namespace tavix::plataforma
