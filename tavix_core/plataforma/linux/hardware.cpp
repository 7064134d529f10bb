/*
 * Builds the hardware map by joining independent readings: ler asks for the GPU, the CPU name, the
 * screen and the RAM in turn, and leaves out the keys of whatever was not found. For the GPU,
 * detectar_gpu lists the card entries, detail::adaptador describes each one, and
 * tavix::hardware::melhor chooses among them. Names and driver versions come from several sources
 * tried in order, so a missing source only moves the answer to the next one.
 */
#include "tavix_core/plataforma/linux/hardware.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/linux/processo.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::plataforma::linux::hardware {

// Keys must be lower case without "0x", the form adaptador builds with sem_0x.
const std::map<std::string, std::string> APUS_CONHECIDAS = {
    {"1002:163f", "AMD Custom GPU 0405 Radeon Graphics (Steam Deck)"},
    {"1002:1435", "AMD Custom GPU 0932 Radeon Graphics (Steam Deck OLED)"},
};

namespace {

// A sysfs or procfs file as trimmed UTF-8 text; "" when unreadable.
std::string ler_texto(const fs::path& p) {
    try {
        std::ifstream f(p, std::ios::binary);
        if (!f) return {};
        std::ostringstream s;
        s << f.rdbuf();
        return texto::aparar(texto::utf8_substituindo(s.str()));
    } catch (...) {
        return {};
    }
}

std::string ascii_minusculo(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool so_digitos(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be the number: "12 kB", an empty text and a value beyond 64 bits all give
// none. A leading minus is accepted, so callers that need a plain count test so_digitos first.
std::optional<std::int64_t> inteiro(std::string_view s) {
    std::int64_t n = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return n;
}

// The file's lines without their CR/LF ends.
std::vector<std::string> linhas(const std::string& t) {
    // An empty text gives no lines at all, which is why callers test empty() before front().
    std::vector<std::string> out;
    std::istringstream s(t);
    for (std::string l; std::getline(s, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(std::move(l));
    }
    return out;
}

// Entries of `pasta` whose names pass `aceita`, sorted by path. Throws on a listing error.
std::vector<fs::path> entradas(const fs::path& pasta, bool (*aceita)(const std::string&)) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(pasta)) {
        if (aceita(e.path().filename().string())) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool e_card(const std::string& nome) {
    // The prefix test runs first and guarantees four characters, so substr(4) cannot throw.
    return nome.rfind("card", 0) == 0 && so_digitos(std::string_view(nome).substr(4));
}

// For "card1-eDP-1" the hyphen is at 5, so the digits checked are the single "1". "card1-" is
// refused for having nothing after the hyphen, and "card-x" for having no number.
bool e_conector(const std::string& nome) {
    if (nome.rfind("card", 0) != 0) return false;
    const auto hifen = nome.find('-');
    return hifen != std::string::npos && hifen + 1 < nome.size() &&
           so_digitos(std::string_view(nome).substr(4, hifen - 4));
}

// When the tree has no osrelease, the running kernel answers instead, even if `proc` is not the
// real /proc.
std::string versao_kernel(const fs::path& proc) {
    std::string v = ler_texto(proc / "sys" / "kernel" / "osrelease");
    if (v.empty()) {
        struct utsname u {};
        if (::uname(&u) == 0) v = u.release;
    }
    return v;
}

// Lowering comes first so that "0X10DE" loses its prefix as well and becomes "10de".
std::string sem_0x(std::string s) {
    s = ascii_minusculo(std::move(s));
    if (s.rfind("0x", 0) == 0) s.erase(0, 2);
    return s;
}

}  // namespace

namespace detail {

std::optional<RespostaNvidia> interpretar_nvidia_smi(const std::string& saida) {
    const auto ls = linhas(saida);
    if (ls.empty()) return std::nullopt;
    std::vector<std::string> campos;
    std::string_view resto = ls.front();
    // Cuts at most three fields. substr with npos takes all that is left, so the last field needs
    // no comma after it; text after a third comma is ignored.
    while (campos.size() < 3) {
        const auto virgula = resto.find(',');
        campos.push_back(texto::aparar(resto.substr(0, virgula)));
        if (virgula == std::string_view::npos) break;
        resto.remove_prefix(virgula + 1);
    }
    if (campos.size() < 3) return std::nullopt;
    // The MiB figure may carry decimals, which are dropped.
    std::string_view mib = campos[1];
    if (const auto ponto = mib.find('.'); ponto != std::string_view::npos) {
        // "8192.5" and "8192." both give 8192, while "8192.x" is refused. ".5" leaves an empty
        // whole part, which the next test refuses.
        if (!so_digitos(mib.substr(ponto + 1)) && mib.size() > ponto + 1) return std::nullopt;
        mib = mib.substr(0, ponto);
    }
    // Also turns away signs, which inteiro would accept, and words printed in place of a figure.
    if (!so_digitos(mib)) return std::nullopt;
    const auto n = inteiro(mib);
    if (!n) return std::nullopt;
    // MiB to bytes: 8192 becomes 8192 * 1048576 = 8589934592.
    return RespostaNvidia{campos[0], *n * 1048576, campos[2]};
}

std::optional<RespostaNvidia> consultar_nvidia_smi() {
    try {
        const auto programa = procurar_no_path("nvidia-smi");
        if (!programa) return std::nullopt;
        OpcoesProcesso op;
        // The full path contains a slash, so executar starts this very file without searching PATH
        // again.
        op.argv = {programa->string()};
        op.argv.insert(op.argv.end(), CONSULTA_NVIDIA_SMI.begin(), CONSULTA_NVIDIA_SMI.end());
        // Past the time limit the process group gets SIGTERM, then SIGKILL after at most 500 ms
        // more.
        const auto r = executar(op, std::chrono::duration_cast<std::chrono::milliseconds>(LIMITE_NVIDIA_SMI),
                                std::chrono::milliseconds(500));
        if (r.esgotado) return std::nullopt;
        return interpretar_nvidia_smi(texto::utf8_substituindo(r.saida));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Adaptador> adaptador(const fs::path& card, const Raizes& raizes) {
    const fs::path dev = card / "device";
    const std::string ven = sem_0x(ler_texto(dev / "vendor"));
    const std::string id = sem_0x(ler_texto(dev / "device"));
    const auto fab = tavix::hardware::FABRICANTES.find(ven);
    // Leaving here, before the other reads, also means nvidia-smi is never run for a card of an
    // unlisted vendor.
    if (fab == tavix::hardware::FABRICANTES.end() || id.empty()) return std::nullopt;

    std::string nome_driver;
    for (const auto& l : linhas(ler_texto(dev / "uevent"))) {
        if (l.rfind("DRIVER=", 0) == 0) {
            nome_driver = texto::aparar(std::string_view(l).substr(7));
            break;
        }
    }
    std::string versao;
    if (!nome_driver.empty()) {
        try {
            // Many drivers publish no version file. The empty text, like a name that juntar_seguro
            // throws on, leads to the kernel's release below.
            versao = ler_texto(paths::juntar_seguro(raizes.modulos, nome_driver) / "version");
        } catch (...) {
        }
    }
    if (versao.empty()) versao = versao_kernel(raizes.proc);
    // Without a driver name the joined text starts with a space, which the trimming removes.
    std::string driver = texto::aparar(nome_driver + " " + versao);

    const std::string chave = ven + ":" + id;
    std::string nome;
    std::optional<std::int64_t> vram;
    // A known APU takes its name from the table and skips the memory figure, so vram_bytes stays
    // null for it unless the NVIDIA branch fills it.
    if (const auto apu = APUS_CONHECIDAS.find(chave); apu != APUS_CONHECIDAS.end()) {
        nome = apu->second;
    } else if (const auto n = inteiro(ler_texto(dev / "mem_info_vram_total")); n && *n > 0) {
        vram = *n;
    }

    // nvidia-smi only fills a name or memory size still missing, but its driver version replaces
    // the one found above.
    if (fab->second == "NVIDIA") {
        if (const auto smi = consultar_nvidia_smi()) {
            if (nome.empty()) nome = smi->nome;
            if (!vram && smi->vram_bytes > 0) vram = smi->vram_bytes;
            if (!smi->versao_driver.empty())
                driver = (nome_driver.empty() ? std::string("nvidia") : nome_driver) + " " +
                         smi->versao_driver;
        }
    }

    if (nome.empty()) {
        const std::string banco = nome_pci_ids(ven, id, raizes.pci_ids);
        if (!banco.empty()) {
            const auto abre = banco.find('[');
            // The marketing name sits in brackets: "GA104 [GeForce RTX 3070]" becomes "NVIDIA
            // GeForce RTX 3070". Without a complete pair of brackets the whole entry follows the
            // maker's name.
            const auto fecha = abre == std::string::npos ? abre : banco.find(']', abre + 1);
            nome = fab->second + " " +
                   (fecha == std::string::npos ? banco : banco.substr(abre + 1, fecha - abre - 1));
        }
    }

    Adaptador a;
    a["gpu_nome"] = nome.empty() ? fab->second + " GPU [" + chave + "]" : nome;
    a["gpu_pci"] = "ven_" + ven + "&dev_" + id;
    a["fabricante"] = fab->second;
    // Null says the size is unknown, which a 0 would not.
    a["vram_bytes"] = vram ? nlohmann::json(*vram) : nlohmann::json(nullptr);
    a["driver"] = driver;
    return a;
}

}  // namespace detail

std::string nome_pci_ids(const std::string& ven, const std::string& dev,
                         const std::vector<fs::path>& arquivos) {
    const std::string v = ascii_minusculo(ven);
    const std::string d = ascii_minusculo(dev);
    for (const auto& arquivo : arquivos) {
        std::ifstream f(arquivo, std::ios::binary);
        if (!f) continue;
        bool no_bloco = false;
        // In this format a vendor starts at column 0, its devices follow after one tab, and
        // subsystems after two.
        for (std::string l; std::getline(f, l);) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            if (l.empty() || l[0] == '#') continue;
            if (l[0] != '\t') {
                // The next vendor line ends the wanted block, so this file has no such device and
                // the next file is tried.
                if (no_bloco) break;
                no_bloco = ascii_minusculo(l.substr(0, 4)) == v;
                continue;
            }
            if (!no_bloco || (l.size() > 1 && l[1] == '\t')) continue;
            // For "\t163f  Name" the id is characters 1 to 4 and the name is what follows,
            // trimmed.
            if (l.size() >= 5 && ascii_minusculo(l.substr(1, 4)) == d)
                return texto::aparar(texto::utf8_substituindo(std::string_view(l).substr(5)));
        }
    }
    return "";
}

Adaptador detectar_gpu(const Raizes& raizes) {
    std::vector<fs::path> cards;
    try {
        cards = entradas(raizes.drm, e_card);
    } catch (...) {
        return {};
    }
    std::vector<Adaptador> adaptadores;
    for (const auto& card : cards) {
        // Guarded card by card, so one that throws does not lose the others.
        try {
            if (auto a = detail::adaptador(card, raizes)) adaptadores.push_back(std::move(*a));
        } catch (...) {
        }
    }
    return tavix::hardware::melhor(adaptadores).value_or(Adaptador{});
}

std::optional<std::string> detectar_cpu_nome(const fs::path& proc) {
    for (const auto& l : linhas(ler_texto(proc / "cpuinfo"))) {
        if (ascii_minusculo(l.substr(0, 10)) != "model name") continue;
        const auto dois_pontos = l.find(':');
        // A line without a colon gives an empty name, unlike the none returned when no such line
        // exists.
        if (dois_pontos == std::string::npos) return std::string();
        return texto::aparar(std::string_view(l).substr(dois_pontos + 1));
    }
    return std::nullopt;
}

std::optional<std::int64_t> detectar_ram(const fs::path& proc) {
    for (const auto& l : linhas(ler_texto(proc / "meminfo"))) {
        if (l.rfind("MemTotal:", 0) != 0) continue;
        std::istringstream campos(l);
        std::string rotulo, kb;
        campos >> rotulo >> kb;
        const auto n = inteiro(kb);
        if (!n) return std::nullopt;
        // The figure is in KiB: 16000000 gives 16384000000 bytes.
        return *n * 1024;
    }
    return std::nullopt;
}

ValoresHardware detectar_monitor(const fs::path& drm) {
    std::vector<fs::path> conectores;
    try {
        conectores = entradas(drm, e_conector);
    } catch (...) {
        return {};
    }
    std::optional<std::pair<std::int64_t, std::int64_t>> externo, interno;
    for (const auto& c : conectores) {
        // Compared whole, since "disconnected" also contains the word.
        if (ler_texto(c / "status") != "connected") continue;
        const auto ls = linhas(ler_texto(c / "modes"));
        if (ls.empty()) continue;
        const std::string& modo = ls.front();
        const auto x = modo.find('x');
        if (x == std::string::npos) continue;
        // Reading stops at the first non-digit, so "1920x1080i" gives a height of 1080.
        std::size_t fim = x + 1;
        while (fim < modo.size() && modo[fim] >= '0' && modo[fim] <= '9') ++fim;
        if (!so_digitos(modo.substr(0, x)) || fim == x + 1) continue;
        const auto lw = inteiro(modo.substr(0, x));
        const auto lh = inteiro(modo.substr(x + 1, fim - x - 1));
        if (!lw || !lh) continue;
        const std::int64_t w = *lw, h = *lh;
        const std::string nome = c.filename().string();
        // The hyphens on both sides match the connector type itself, as in "card1-eDP-1".
        const bool e_interno = nome.find("-eDP-") != std::string::npos ||
                               nome.find("-LVDS-") != std::string::npos ||
                               nome.find("-DSI-") != std::string::npos;
        if (e_interno) {
            // A portrait panel (the Deck reports 800x1280) is used turned.
            if (!interno) interno = h > w ? std::pair{h, w} : std::pair{w, h};
        } else if (!externo) {
            externo = std::pair{w, h};
        }
    }
    // An external screen wins over the built-in panel; within each kind, the first usable
    // connector in path order is kept.
    const auto escolhido = externo ? externo : interno;
    if (!escolhido) return {};
    return {{"largura", escolhido->first}, {"altura", escolhido->second}};
}

ValoresHardware ler(const Raizes& raizes) {
    ValoresHardware v;
    for (auto& [k, val] : detectar_gpu(raizes)) v[k] = val;
    if (const auto cpu = detectar_cpu_nome(raizes.proc)) v["cpu_nome"] = *cpu;
    for (auto& [k, val] : detectar_monitor(raizes.drm)) v[k] = val;
    if (const auto ram = detectar_ram(raizes.proc); ram && *ram != 0) v["ram_bytes"] = *ram;
    return v;
}

}  // namespace tavix::plataforma::linux::hardware
