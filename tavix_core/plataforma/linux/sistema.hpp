#pragma once
// The Linux side of the platform contract. It reads the system only through /proc, the
// machine-id and os-release files, the file system itself and programs found on PATH;
// whatever the system lacks becomes the contract's neutral value, never an error.
// Operations that read a system file take its location as a trailing argument, so tests
// can hand them another one.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"

namespace tavix::plataforma::linux {

namespace fs = std::filesystem;

namespace detail {

inline const fs::path PROC = "/proc";
inline const std::vector<fs::path> ARQUIVOS_MACHINE_ID = {"/etc/machine-id",
                                                          "/var/lib/dbus/machine-id"};
inline const std::vector<fs::path> OS_RELEASE = {"/etc/os-release", "/usr/lib/os-release"};
inline const std::vector<fs::path> RAIZES_DE_MONTAGEM = {"/run/media", "/media", "/mnt"};
inline const fs::path MONTAGENS = "/proc/mounts";
inline const std::vector<std::string> TOCADORES = {"pw-play", "paplay", "aplay"};
inline constexpr std::string_view TCP_LISTEN = "0A";
inline constexpr const char* SONAME_SDL2 = "libSDL2-2.0.so.0";
inline const std::vector<fs::path> PASTAS_LIB = {
    "/usr/lib", "/usr/lib64", "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
    "/lib64",   "/lib"};
// The kernel keeps 15 bytes of a process's command name.
inline constexpr std::size_t TAMANHO_COMM = 15;

// Names a process may run under for an executable name: its last component (backslashes
// are separators too) and its ".exe" twin.
std::vector<std::string> nomes_alvo(const std::string& nome);
// Ids of the processes (not this one) whose command name or argv0 matches.
std::vector<pid_t> processos_com_nome(const std::string& nome, const fs::path& proc = PROC);
// True when a /proc/net/tcp-style table shows `porta` in the listening state.
bool escutando_em_proc_net(std::string_view tabela, int porta);
// The packaged-build step of ambiente_para_filho, applied unconditionally.
void restaurar_ambiente_empacotado(paths::Ambiente& env);
// The folder where sound files go: $XDG_RUNTIME_DIR when it is a private folder of this
// user, else a 0700 folder of this user in the system temporary folder; none when
// neither can be had safely.
std::optional<fs::path> pasta_privada();
// Bytes decoded as UTF-8, each undecodable byte replaced by U+FFFD.
std::string utf8_com_substituicao(std::string_view bytes);
// Key of a sound: the first 16 hexadecimal digits of the SHA-1 of its bytes.
std::string chave_do_som(std::string_view bytes);
// A copy of this process's environment.
paths::Ambiente ambiente_atual();

}  // namespace detail

std::string nome_executavel(const std::string& base);
void matar_processo(const std::string& nome, const fs::path& proc = detail::PROC);
bool abrir_no_sistema(const std::string& caminho_ou_url);
bool criar_juncao(const fs::path& link, const fs::path& alvo);
bool atributos_normais(const fs::path& p);
bool somente_leitura(const fs::path& p);
std::string caminho_longo(const fs::path& p);
bool disco_do_caminho_responde(const fs::path& p,
                               const std::vector<fs::path>& raizes = detail::RAIZES_DE_MONTAGEM,
                               const fs::path& montagens = detail::MONTAGENS);
fs::path pasta_dados_usuario();
std::optional<std::string> device_id_maquina(
    const std::vector<fs::path>& arquivos = detail::ARQUIVOS_MACHINE_ID);
void tocar_wav(std::string_view bytes_wav);
bool pode_tocar_wav();
bool processo_vivo(std::int64_t pid, const fs::path& proc = detail::PROC);
std::string nome_sistema(const std::vector<fs::path>& arquivos = detail::OS_RELEASE);
ValoresHardware ler_hardware();
paths::Ambiente& ambiente_para_filho(paths::Ambiente& env);
bool porta_tcp_escutando(int porta, const fs::path& pasta_net = detail::PROC / "net");
fs::path biblioteca_sdl2(const fs::path& pasta_propria,
                         const std::vector<fs::path>& pastas_lib = detail::PASTAS_LIB);
// The names found on PATH, as paths, in the order given; names not found are skipped.
std::vector<fs::path> no_path(const std::vector<std::string>& nomes);
std::vector<fs::path> extratores_7z(const fs::path& pasta_ferramentas,
                                    const fs::path& pasta_emulationstation);
std::vector<fs::path> extratores_rar(const fs::path& pasta_ferramentas);

// The contract's Linux implementation.
class ImplementacaoLinux final : public Implementacao {
public:
    std::string nome_executavel(const std::string& base) const override;
    void matar_processo(const std::string& nome) const override;
    bool abrir_no_sistema(const std::string& caminho_ou_url) const override;
    bool criar_juncao(const fs::path& link, const fs::path& alvo) const override;
    bool atributos_normais(const fs::path& p) const override;
    bool somente_leitura(const fs::path& p) const override;
    std::string caminho_longo(const fs::path& p) const override;
    bool disco_do_caminho_responde(const fs::path& p) const override;
    fs::path pasta_dados_usuario() const override;
    std::optional<std::string> device_id_maquina() const override;
    void tocar_wav(std::string_view bytes_wav) const override;
    bool pode_tocar_wav() const override;
    bool processo_vivo(std::int64_t pid) const override;
    std::string nome_sistema() const override;
    ValoresHardware ler_hardware() const override;
    paths::Ambiente& ambiente_para_filho(paths::Ambiente& env) const override;
    bool porta_tcp_escutando(int porta) const override;
    fs::path biblioteca_sdl2(const fs::path& pasta_propria) const override;
    std::vector<fs::path> extratores_7z(const fs::path& pasta_ferramentas,
                                        const fs::path& pasta_emulationstation) const override;
    std::vector<fs::path> extratores_rar(const fs::path& pasta_ferramentas) const override;
};

}  // namespace tavix::plataforma::linux
