/*
 * Builds the machine record from loosely typed name-to-value maps and keeps a stored copy of it. A
 * detection starts from the thread count, lays the platform's values over it, then copies the
 * known names into Hardware one by one, so a missing or mistyped value leaves that field's
 * default. atual adds the store step after the detection and answers with the fresh record even
 * when the store fails. The last functions choose among adapters and turn registry values into an
 * adapter map.
 */
#include "tavix_core/hardware.hpp"

#include <charconv>
#include <cmath>
#include <thread>

#include "tavix_core/db.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::hardware {

const std::map<std::string, std::string> FABRICANTES = {
    {"10de", "NVIDIA"}, {"1002", "AMD"}, {"8086", "Intel"}};

const std::vector<std::string> CAMPOS = {"gpu_nome", "gpu_pci", "fabricante", "vram_bytes",
                                         "driver",   "cpu_nome", "threads",   "ram_bytes",
                                         "largura",  "altura",   "hz"};

namespace {

constexpr double GIB = 1073741824.0;

// 8585740288 bytes are 7.996 GiB: times ten is 79.96, which rounds to 80 and gives 8.0.
double decimos(const std::optional<std::int64_t>& bytes) {
    if (!bytes) return 0;
    return std::nearbyint(static_cast<double>(*bytes) / GIB * 10.0) / 10.0;
}

// One decimal, without a trailing ".0", never through the locale.
std::string numero_curto(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    std::string s(buf, r.ptr);
    // "8.0" becomes "8", while "7.8" stays as it is.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// Accepts any JSON number, cutting a fraction toward zero (59.94 gives 59); strings, booleans and
// null give none.
std::optional<std::int64_t> inteiro(const nlohmann::json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
    return std::nullopt;
}

// Sets one field from a platform value; a value of the wrong kind is dropped.
void preencher(Hardware& hw, const std::string& campo, const nlohmann::json& v) {
    if (v.is_null()) return;
    auto texto = [&](std::string& alvo) {
        if (v.is_string()) alvo = v.get<std::string>();
    };
    auto numero = [&](std::int64_t& alvo) {
        if (const auto n = inteiro(v)) alvo = *n;
    };
    auto opcional = [&](std::optional<std::int64_t>& alvo) {
        if (const auto n = inteiro(v)) alvo = *n;
    };
    if (campo == "gpu_nome") texto(hw.gpu_nome);
    else if (campo == "gpu_pci") texto(hw.gpu_pci);
    else if (campo == "fabricante") texto(hw.fabricante);
    else if (campo == "vram_bytes") opcional(hw.vram_bytes);
    else if (campo == "driver") texto(hw.driver);
    else if (campo == "cpu_nome") texto(hw.cpu_nome);
    else if (campo == "threads") numero(hw.threads);
    else if (campo == "ram_bytes") opcional(hw.ram_bytes);
    else if (campo == "largura") numero(hw.largura);
    else if (campo == "altura") numero(hw.altura);
    else if (campo == "hz") numero(hw.hz);
}

}  // namespace

double Hardware::vram_gb() const { return decimos(vram_bytes); }
double Hardware::ram_gb() const { return decimos(ram_bytes); }

std::string Hardware::resumo() const {
    std::string s = gpu_nome;
    if (vram_bytes) s += " · " + numero_curto(vram_gb()) + " GB";
    // A width of 0 means no resolution was measured, and the refresh rate is then left out with
    // it.
    if (largura) {
        s += " · " + std::to_string(largura) + "x" + std::to_string(altura);
        if (hz) s += " @ " + std::to_string(hz) + " Hz";
    }
    return s;
}

nlohmann::ordered_json Hardware::como_mapa() const {
    nlohmann::ordered_json m;
    m["gpu_nome"] = gpu_nome;
    m["gpu_pci"] = gpu_pci;
    m["fabricante"] = fabricante;
    // The explicit ordered_json gives both branches a common type; nullptr then becomes JSON null.
    m["vram_bytes"] = vram_bytes ? nlohmann::ordered_json(*vram_bytes) : nullptr;
    m["driver"] = driver;
    m["cpu_nome"] = cpu_nome;
    m["threads"] = threads;
    m["ram_bytes"] = ram_bytes ? nlohmann::ordered_json(*ram_bytes) : nullptr;
    m["largura"] = largura;
    m["altura"] = altura;
    m["hz"] = hz;
    return m;
}

std::map<std::string, nlohmann::json> detectar_cpu() {
    return {{"threads", static_cast<std::int64_t>(std::thread::hardware_concurrency())}};
}

Hardware detectar() { return detectar(Leitura{}); }

Hardware detectar(const Leitura& leitura) {
    Hardware hw;
    try {
        std::map<std::string, nlohmann::json> valores = detectar_cpu();
        // The inner try keeps the thread count when the platform reading fails; a reading with its
        // own threads value replaces that count.
        try {
            for (const auto& [k, v] : leitura ? leitura() : plataforma::ler_hardware()) valores[k] = v;
        } catch (...) {
        }
        for (const auto& campo : CAMPOS) {
            const auto it = valores.find(campo);
            if (it != valores.end()) preencher(hw, campo, it->second);
        }
    } catch (...) {
    }
    return hw;
}

Hardware atual(bool forcar, const Leitura& leitura) {
    const Hardware hw = detectar(leitura);
    try {
        const auto novo = hw.como_mapa();
        const nlohmann::json antigo = db::get_setting("hardware");
        bool gravar = forcar || !antigo.is_object();
        if (!gravar) {
            for (const char* k : {"gpu_pci", "driver", "largura", "altura"}) {
                // contains comes first because operator[] on a const JSON object must not be given
                // a missing key. The new value is converted from ordered_json to json so that the
                // two can be compared.
                if (!antigo.contains(k) || antigo[k] != nlohmann::json(novo[k])) gravar = true;
            }
        }
        if (gravar) db::set_setting("hardware", nlohmann::json(novo));
    } catch (...) {
    }
    return hw;
}

std::optional<Adaptador> melhor(const std::vector<Adaptador>& adaptadores) {
    std::optional<Adaptador> escolhido;
    std::pair<bool, std::int64_t> chave_escolhida{};
    for (const auto& a : adaptadores) {
        const auto fab = a.find("fabricante");
        // A missing or non-text maker counts as dedicated. The flag is compared before the memory,
        // so an AMD adapter with unknown memory (true, 0) beats an Intel one with 8 GiB (false,
        // 8589934592).
        const bool dedicado =
            !(fab != a.end() && fab->second.is_string() && fab->second.get<std::string>() == "Intel");
        const auto vr = a.find("vram_bytes");
        const std::int64_t vram = vr != a.end() ? inteiro(vr->second).value_or(0) : 0;
        const std::pair<bool, std::int64_t> chave{dedicado, vram};
        // The first adapter is taken unconditionally: a lone Intel one without memory has the key
        // (false, 0), which is not greater than the initial key. The strict comparison keeps the
        // earlier adapter on a tie.
        if (!escolhido || chave > chave_escolhida) {
            escolhido = a;
            chave_escolhida = chave;
        }
    }
    return escolhido;
}

std::optional<std::int64_t> qword(const std::optional<DadoRegistro>& dado) {
    if (!dado) return std::nullopt;
    std::int64_t n = 0;
    if (const auto* i = std::get_if<std::int64_t>(&*dado)) {
        n = *i;
    } else {
        const auto& b = std::get<std::string>(*dado);
        if (b.size() != 4 && b.size() != 8) return std::nullopt;
        std::uint64_t u = 0;
        // Walks from the last byte to the first: 00 00 00 80 becomes 0x80000000, or 2147483648.
        // The cast to unsigned char stops bytes from 0x80 up from sign-extending over the others.
        for (std::size_t k = b.size(); k-- > 0;) u = (u << 8) | static_cast<unsigned char>(b[k]);
        n = static_cast<std::int64_t>(u);
    }
    if (n == 0) return std::nullopt;
    return n;
}

std::optional<Adaptador> montar_adaptador(const LeitorRegistro& valor) {
    // This lambda does not hide the namespace of the same name: lookup before :: considers only
    // namespaces and types, so texto::minusculas below still works.
    auto texto = [&](const std::string& nome) -> std::optional<std::string> {
        const auto v = valor(nome);
        if (!v) return std::nullopt;
        if (const auto* s = std::get_if<std::string>(&v->first)) return *s;
        return std::nullopt;
    };
    const auto id = texto("MatchingDeviceId");
    if (!id) return std::nullopt;
    const std::string minusculo = texto::minusculas(*id);
    if (minusculo.rfind("pci\\ven_", 0) != 0) return std::nullopt;
    // "PCI\VEN_10DE&DEV_1234&SUBSYS_0" ends as "ven_10de&dev_1234": the bus prefix goes here, the
    // subsystem part further down.
    std::string identidade = minusculo.substr(minusculo.find('\\') + 1);
    // The prefix test above guarantees "ven_", so substr(4, 4) cannot start past the end; an id
    // cut short finds no maker.
    const auto fab = FABRICANTES.find(identidade.substr(4, 4));
    if (identidade.size() < 8 || fab == FABRICANTES.end()) return std::nullopt;
    if (const auto sub = identidade.find("&subsys"); sub != std::string::npos) identidade.resize(sub);

    std::optional<std::int64_t> vram;
    // The order matters, since a four-byte value cannot express 4 GiB or more. An absent,
    // malformed or zero value moves on to the next name.
    for (const char* nome : {"HardwareInformation.qwMemorySize", "HardwareInformation.MemorySize"}) {
        const auto v = valor(nome);
        vram = qword(v ? std::optional<DadoRegistro>(v->first) : std::nullopt);
        if (vram) break;
    }
    Adaptador a;
    const auto desc = texto("DriverDesc");
    a["gpu_nome"] = desc && !desc->empty() ? *desc : std::string(DESCONHECIDO);
    a["gpu_pci"] = identidade;
    a["fabricante"] = fab->second;
    a["vram_bytes"] = vram ? nlohmann::json(*vram) : nlohmann::json(nullptr);
    a["driver"] = texto("DriverVersion").value_or("");
    return a;
}

}  // namespace tavix::hardware
