/*
 * Turns the DRM tree into environment variables in a chain of calls. aplicar first asks ligado,
 * then looks for a choice already made in the environment, and only then calls variaveis, which
 * calls dedicada, which picks from the cards listar read. An empty result at any stage means that
 * nothing is added. Nothing is kept between calls.
 */
#include "tavix_core/plataforma/linux/gpu.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include "tavix_core/db.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::plataforma::linux::gpu {

const std::map<std::string, std::string> FABRICANTES = {
    {"10de", "NVIDIA"}, {"1002", "AMD"}, {"8086", "Intel"}};
const paths::Ambiente VARS_NVIDIA = {{"__NV_PRIME_RENDER_OFFLOAD", "1"},
                                     {"__GLX_VENDOR_LIBRARY_NAME", "nvidia"},
                                     {"__VK_LAYER_NV_optimus", "NVIDIA_only"}};
const paths::Ambiente VARS_MESA = {{"DRI_PRIME", "1"}};
// Holds every name VARS_NVIDIA and VARS_MESA can set, plus MESA_VK_DEVICE_SELECT, which is only
// looked for. A variable added to either set belongs here too, or aplicar would not notice that it
// is already present.
const std::vector<std::string> TODAS = {"__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME",
                                        "__VK_LAYER_NV_optimus", "DRI_PRIME",
                                        "MESA_VK_DEVICE_SELECT"};

namespace {

// The trimming matters: sysfs values end in a newline, and the comparison with "1" and the
// whole-text number parse in listar would fail on it.
std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return texto::aparar_ascii(texto::utf8_substituindo(s.str()));
}

// "card0" passes; "card" alone is too short, and a connector such as "card0-HDMI-A-1" fails at its
// hyphen.
bool e_card(const std::string& nome) {
    return nome.size() > 4 && nome.starts_with("card") &&
           std::all_of(nome.begin() + 4, nome.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// NVIDIA's own driver publishes no memory size: it counts as the strongest.
std::uint64_t forca(const Placa& p) {
    return p.fabricante == "NVIDIA" ? std::numeric_limits<std::uint64_t>::max() : p.vram;
}

}  // namespace

std::vector<Placa> listar(const fs::path& drm) {
    std::vector<std::string> nomes;
    std::error_code ec;
    for (fs::directory_iterator it(drm, ec), fim; !ec && it != fim; it.increment(ec)) {
        const std::string nome = it->path().filename().string();
        if (e_card(nome)) nomes.push_back(nome);
    }
    // Directory order is unspecified, so sorting keeps the result stable. The order is textual:
    // card10 comes before card2.
    std::sort(nomes.begin(), nomes.end());

    std::vector<Placa> placas;
    for (const auto& nome : nomes) {
        const fs::path dispositivo = drm / nome / "device";
        std::string vendor = texto::minusculas(ler(dispositivo / "vendor"));
        if (vendor.starts_with("0x")) vendor.erase(0, 2);
        const auto fab = FABRICANTES.find(vendor);
        if (fab == FABRICANTES.end()) continue;
        Placa p;
        p.card = nome;
        p.fabricante = fab->second;
        std::error_code ec_link;
        // canonical needs the link's target to exist; when it does not, the link's own text still
        // ends in the driver's name.
        fs::path driver = fs::canonical(dispositivo / "driver", ec_link);
        if (ec_link) driver = fs::read_symlink(dispositivo / "driver", ec_link);
        if (!ec_link) {
            driver = driver.lexically_normal();
            // A path ending in a slash has an empty file name: "drivers/amdgpu/" becomes
            // "drivers/amdgpu", which yields "amdgpu".
            if (!driver.has_filename()) driver = driver.parent_path();
            p.driver = driver.filename().string();
        }
        p.boot_vga = ler(dispositivo / "boot_vga") == "1";
        const std::string vram = ler(dispositivo / "mem_info_vram_total");
        std::uint64_t v = 0;
        const auto [fim, erro] = std::from_chars(vram.data(), vram.data() + vram.size(), v);
        // Only a text that is a number from end to end counts; otherwise vram keeps its 0.
        if (erro == std::errc() && fim == vram.data() + vram.size()) p.vram = v;
        placas.push_back(std::move(p));
    }
    return placas;
}

std::optional<Placa> dedicada(const fs::path& drm) {
    const auto placas = listar(drm);
    if (placas.size() < 2) return std::nullopt;
    // Exactly one boot card is required: with none or several, the card that lights the screen is
    // unknown.
    if (std::count_if(placas.begin(), placas.end(), [](const Placa& p) { return p.boot_vga; }) != 1)
        return std::nullopt;
    const Placa& tela = *std::find_if(placas.begin(), placas.end(),
                                      [](const Placa& p) { return p.boot_vga; });
    std::optional<Placa> melhor;
    for (const auto& p : placas) {
        // Strictly stronger only: a card with no published memory (0) does not beat a screen card
        // that also has 0, and nothing beats an NVIDIA screen card, already at the maximum.
        if (p.boot_vga || forca(p) <= forca(tela)) continue;
        if (!melhor || forca(p) > forca(*melhor)) melhor = p;
    }
    return melhor;
}

paths::Ambiente variaveis(const fs::path& drm) {
    const auto placa = dedicada(drm);
    if (!placa) return {};
    // An NVIDIA card on another driver, such as nouveau, takes the Mesa variable.
    if (placa->fabricante == "NVIDIA" && placa->driver == "nvidia") return VARS_NVIDIA;
    return VARS_MESA;
}

bool ligado() {
    try {
        const auto v = db::get_setting(CHAVE_LIGADO, "auto");
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number()) return v.get<double>() != 0;
        if (!v.is_string()) return true;
        const std::string t = texto::minusculas(texto::aparar(v.get<std::string>()));
        return !(t == "nao" || t == "não" || t == "0" || t == "false" || t == "off");
    } catch (...) {
        return true;
    }
}

paths::Ambiente aplicar(paths::Ambiente& env, const fs::path& drm) {
    if (!ligado()) return {};
    for (const auto& nome : TODAS) {
        // Presence alone counts, whatever the value, and one name is enough to add none.
        if (env.count(nome)) return {};
    }
    auto vars = variaveis(drm);
    for (const auto& [k, v] : vars) env.emplace(k, v);
    return vars;
}

}  // namespace tavix::plataforma::linux::gpu
