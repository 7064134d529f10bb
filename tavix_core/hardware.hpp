#pragma once
// The machine record: which GPU (and how much video memory of its own), which CPU with how
// many threads, how much RAM, and the resolution games are shown at. Measuring only: a
// field that cannot be measured keeps its neutral default (none or "desconhecido").
//
// Detection reads the platform (sysfs and procfs on Linux) afresh on every call; the
// `hardware` setting is a copy kept for support and is never read back for an answer.
//
// Nothing here raises: detection runs on the way to a launch. Any thread may call; there
// is no shared state.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::hardware {

inline constexpr const char* DESCONHECIDO = "desconhecido";
// PCI vendor id (four lower-case hex digits) -> maker. Other vendors are not gaming GPUs.
extern const std::map<std::string, std::string> FABRICANTES;
// The eleven field names, in record order.
extern const std::vector<std::string> CAMPOS;

struct Hardware {
    std::string gpu_nome = DESCONHECIDO;
    std::string gpu_pci;  // "ven_<vendor>&dev_<device>" on Linux
    std::string fabricante = DESCONHECIDO;
    std::optional<std::int64_t> vram_bytes;  // none: not measured, or none of its own (APU)
    std::string driver;
    std::string cpu_nome = DESCONHECIDO;
    std::int64_t threads = 0;
    std::optional<std::int64_t> ram_bytes;
    std::int64_t largura = 0;
    std::int64_t altura = 0;
    std::int64_t hz = 0;  // always 0 on Linux

    std::int64_t pixels() const { return largura * altura; }
    // Bytes / 2^30 to the nearest tenth (half to even); 0 when none.
    double vram_gb() const;
    double ram_gb() const;
    // "<gpu_nome> · <vram> GB · <w>x<h> @ <hz> Hz", leaving out what is not set.
    std::string resumo() const;
    // The eleven fields by name, none as null (the form of the `hardware` setting).
    nlohmann::ordered_json como_mapa() const;

    bool operator==(const Hardware&) const = default;
};

// An adapter as the platform readers give it: gpu_nome, gpu_pci, fabricante, vram_bytes
// (integer or null), driver.
using Adaptador = std::map<std::string, nlohmann::json>;

// A platform reading: field name -> value, as plataforma::ler_hardware answers it. Callers
// that must not read this machine (the graphics page's tests) hand in another reader, such
// as the Linux reader over small sysfs and procfs trees.
using Leitura = std::function<std::map<std::string, nlohmann::json>()>;

// A fresh detection; rewrites the `hardware` setting when `forcar`, when it is missing or
// not a map, or when its gpu_pci, driver, largura or altura differ. Store errors ignored.
// An empty `leitura` reads this machine.
Hardware atual(bool forcar = false, const Leitura& leitura = {});
// The thread count, then the platform reading merged over it. Never raises.
Hardware detectar();
// The same over another reading (empty: this machine); a reading that raises counts as empty.
Hardware detectar(const Leitura& leitura);
// {"threads": logical processors, 0 when unknown}.
std::map<std::string, nlohmann::json> detectar_cpu();
// The adapter that runs games: the maximum by (maker is not Intel, vram_bytes or 0), the
// earlier one on a tie; none for an empty list.
std::optional<Adaptador> melhor(const std::vector<Adaptador>& adaptadores);

// ---- Windows filters (for a Windows platform reader; nothing on Linux calls them) ----

// A registry value's data: an integer, or raw bytes (REG_BINARY) / text.
using DadoRegistro = std::variant<std::int64_t, std::string>;
// Registry lookup: name -> (data, registry type), none when the value is absent.
using LeitorRegistro =
    std::function<std::optional<std::pair<DadoRegistro, int>>(const std::string& nome)>;

// An integer as it stands; a non-empty byte string of 4 or 8 bytes read little-endian;
// 0 or anything else gives none.
std::optional<std::int64_t> qword(const std::optional<DadoRegistro>& dado);
// An adapter from one display-class registry entry, or none when its MatchingDeviceId is
// not a PCI id of a maker of FABRICANTES.
std::optional<Adaptador> montar_adaptador(const LeitorRegistro& valor);

}  // namespace tavix::hardware
