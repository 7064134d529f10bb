/*
 * Forwards the platform contract's free functions to one implementation object and turns whatever
 * that object throws into a fallback value. Start-up stores the chosen object in an atomic
 * pointer, and each call reads it again; while it is still null, the call makes the same choice
 * for itself. Fallbacks mirror what the base class answers, so a caller cannot tell a failed
 * operation from one the system lacks.
 */
#include "tavix_core/plataforma/plataforma.hpp"

#include <atomic>

#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/plataforma/linux/sistema.hpp"

namespace tavix::plataforma {

namespace {

// Null until inicializar runs. It points at a function-local static, so nobody owns or deletes it,
// and being atomic it can be read by other threads while it is stored.
std::atomic<const Implementacao*> escolhida{nullptr};

const Implementacao& escolher() {
    // The Windows side is not part of this build: there every operation answers its
    // neutral value. Every other system gets the Linux side.
    static const Implementacao neutra;
    // Built once, on the first call, even if several threads arrive together; later calls return
    // the same object.
    static const linux::ImplementacaoLinux do_linux;
    if constexpr (E_WINDOWS) {
        return neutra;
    } else {
        return do_linux;
    }
}

// Runs an operation; anything it raises becomes the neutral value.
template <typename F, typename T>
T ou_neutro(F&& operacao, T neutro) {
    // T comes from the fallback, not from the operation, so the result is converted to the
    // fallback's type. The fallback is built before this try begins, so an exception while
    // building it would reach the caller.
    try {
        return operacao();
    } catch (...) {
        return neutro;
    }
}

}  // namespace

void inicializar() {
    if constexpr (!E_WINDOWS) linux::ignorar_sigpipe();
    escolhida.store(&escolher());
}

const Implementacao& implementacao() {
    const Implementacao* i = escolhida.load();
    // The early choice is not stored; escolher returns the same static each time, so calls before
    // and after inicializar reach one object.
    return i ? *i : escolher();
}

std::string nome_executavel(const std::string& base) {
    return ou_neutro([&] { return implementacao().nome_executavel(base); }, base);
}

void matar_processo(const std::string& nome) {
    // Written out because ou_neutro needs a value to return and this operation has none.
    try {
        implementacao().matar_processo(nome);
    } catch (...) {
    }
}

OpcoesFilho opcoes_filho_minimizado() {
    return ou_neutro([] { return implementacao().opcoes_filho_minimizado(); }, OpcoesFilho{});
}

OpcoesFilho opcoes_filho_sem_janela() {
    return ou_neutro([] { return implementacao().opcoes_filho_sem_janela(); }, OpcoesFilho{});
}

bool abrir_no_sistema(const std::string& caminho_ou_url) {
    return ou_neutro([&] { return implementacao().abrir_no_sistema(caminho_ou_url); }, false);
}

bool criar_juncao(const fs::path& link, const fs::path& alvo) {
    return ou_neutro([&] { return implementacao().criar_juncao(link, alvo); }, false);
}

// The Linux class does not override this or the next two operations, so there the base class
// answers false.
bool ocultar(const fs::path& p) {
    return ou_neutro([&] { return implementacao().ocultar(p); }, false);
}

bool mostrar(const fs::path& p) {
    return ou_neutro([&] { return implementacao().mostrar(p); }, false);
}

bool esta_oculto(const fs::path& p) {
    return ou_neutro([&] { return implementacao().esta_oculto(p); }, false);
}

bool atributos_normais(const fs::path& p) {
    return ou_neutro([&] { return implementacao().atributos_normais(p); }, false);
}

bool somente_leitura(const fs::path& p) {
    return ou_neutro([&] { return implementacao().somente_leitura(p); }, false);
}

std::string caminho_longo(const fs::path& p) {
    // The fallback is converted only on failure; ou_neutro would build the string before every
    // call.
    try {
        return implementacao().caminho_longo(p);
    } catch (...) {
        return p.string();
    }
}

bool disco_do_caminho_responde(const fs::path& p) {
    return ou_neutro([&] { return implementacao().disco_do_caminho_responde(p); }, true);
}

fs::path pasta_dados_usuario() {
    return ou_neutro([] { return implementacao().pasta_dados_usuario(); }, fs::path());
}

std::optional<std::string> device_id_maquina() {
    // The full optional type is spelled out because a bare nullopt would make T nullopt_t.
    return ou_neutro([] { return implementacao().device_id_maquina(); },
                     std::optional<std::string>());
}

std::optional<double> segundos_ocioso() {
    return ou_neutro([] { return implementacao().segundos_ocioso(); }, std::optional<double>());
}

void tocar_wav(std::string_view bytes_wav) {
    try {
        implementacao().tocar_wav(bytes_wav);
    } catch (...) {
    }
}

bool pode_tocar_wav() {
    return ou_neutro([] { return implementacao().pode_tocar_wav(); }, false);
}

bool processo_vivo(std::int64_t pid) {
    // An exception counts as doubt, hence true here where the other yes-or-no process and port
    // queries fall back to false.
    return ou_neutro([&] { return implementacao().processo_vivo(pid); }, true);
}

std::string nome_sistema() {
    return ou_neutro([] { return implementacao().nome_sistema(); }, std::string());
}

ValoresHardware ler_hardware() {
    return ou_neutro([] { return implementacao().ler_hardware(); }, ValoresHardware{});
}

std::map<std::string, std::string> variaveis_da_maquina(const std::vector<std::string>& nomes) {
    return ou_neutro([&] { return implementacao().variaveis_da_maquina(nomes); },
                     std::map<std::string, std::string>{});
}

paths::Ambiente& ambiente_para_filho(paths::Ambiente& env) {
    // Returns the caller's own map; ou_neutro would deduce a plain value type and return a copy.
    // Changes made before an exception remain in env.
    try {
        return implementacao().ambiente_para_filho(env);
    } catch (...) {
        return env;
    }
}

bool porta_tcp_escutando(int porta) {
    return ou_neutro([&] { return implementacao().porta_tcp_escutando(porta); }, false);
}

fs::path biblioteca_sdl2(const fs::path& pasta_propria) {
    return ou_neutro([&] { return implementacao().biblioteca_sdl2(pasta_propria); }, fs::path());
}

std::optional<std::string> dispositivo_pai(const std::string& id_instancia) {
    return ou_neutro([&] { return implementacao().dispositivo_pai(id_instancia); },
                     std::optional<std::string>());
}

std::vector<fs::path> extratores_7z(const fs::path& pasta_ferramentas,
                                    const fs::path& pasta_emulationstation) {
    // An exception yields an empty list, never a partial one.
    return ou_neutro(
        [&] { return implementacao().extratores_7z(pasta_ferramentas, pasta_emulationstation); },
        std::vector<fs::path>{});
}

std::vector<fs::path> extratores_rar(const fs::path& pasta_ferramentas) {
    return ou_neutro([&] { return implementacao().extratores_rar(pasta_ferramentas); },
                     std::vector<fs::path>{});
}

}  // namespace tavix::plataforma
