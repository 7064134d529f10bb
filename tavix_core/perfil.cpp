/*
 * Places a machine in a performance tier by turning its graphics card into a score and comparing
 * that score with fixed thresholds. faixa runs the whole path: integrated graphics leave early,
 * nota takes the score from the PCI table, then the card's name, then its memory, and
 * desconto_resolucao subtracts the cost of the screen. limitar can then lower the tier, not raise
 * it, when the evidence is thin or the memory, threads or RAM are small. The patterns are built on
 * first use and read-only afterwards.
 */
#include "tavix_core/perfil.hpp"


#include <algorithm>
#include <cmath>
#include <memory>

#include "tavix_core/padrao.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::perfil {

// limitar ranks tiers by their position here, so the order of the entries is part of the logic.
const std::vector<std::string> FAIXAS = {"integrada", "baixo", "medio", "alto", "ultra"};
const std::map<std::string, int> EXCECOES_PCI = {};

namespace {

// Case-insensitive patterns, each compiled once.
using padrao::Padrao;
using padrao::SEM_CASO;

const Padrao& nvidia() {
    static const Padrao p(R"(\b(?:GTX|RTX|GT)\s*(\d{3,4})(?!\d))", SEM_CASO);
    return p;
}
const Padrao& amd() {
    static const Padrao p(R"(\bRX\s*(\d{3,4})(?!\d))", SEM_CASO);
    return p;
}
const Padrao& arc() {
    static const Padrao p(R"(\bArc\b.*?\b([AB])(\d{3})\b)", SEM_CASO);
    return p;
}
// "vega \d" also matches "RX Vega 56", a dedicated card, which is why e_integrada tries
// vega_dedicada first.
const Padrao& integrada() {
    static const Padrao p(
        R"(\b(?:uhd|hd graphics|iris|vega \d|radeon graphics|radeon\(tm\) graphics|\d{3}m\b|graphics media))",
        SEM_CASO);
    return p;
}
const Padrao& vega_dedicada() {
    static const Padrao p(R"(\brx\s*vega\b)", SEM_CASO);
    return p;
}

// Suffixes in the order they are tried; the first found as whole words wins.
const std::vector<std::pair<std::string, int>>& sufixos() {
    // "ti super" has to precede "super" and "ti", or a 4070 Ti Super would get 4 instead of 7.
    static const std::vector<std::pair<std::string, int>> s = {
        {"ti super", 7}, {"xtx", 8}, {"super", 4}, {"ti", 5}, {"xt", 5}, {"gre", 2}};
    return s;
}
// Kept index for index with sufixos(), since bonus_sufixo reads the bonus at the position of the
// pattern that matched.
const std::vector<std::unique_ptr<Padrao>>& padroes_sufixo() {
    static const auto p = [] {
        std::vector<std::unique_ptr<Padrao>> v;
        for (const auto& [s, b] : sufixos()) {
            v.push_back(std::make_unique<Padrao>(("\\b" + s + "\\b").c_str(), SEM_CASO));
        }
        return v;
    }();
    return p;
}

int bonus_sufixo(const std::string& minusculo) {
    for (std::size_t i = 0; i < sufixos().size(); ++i) {
        if (padroes_sufixo()[i]->procurar(minusculo)) return sufixos()[i].second;
    }
    return 0;
}

int ger_nvidia(int g) {
    static const std::map<int, int> t = {{50, 26}, {40, 20}, {30, 12}, {20, 4},
                                         {16, -2}, {10, -10}, {9, -22}};
    const auto it = t.find(g);
    return it == t.end() ? -30 : it->second;
}
int ger_amd(int g) {
    static const std::map<int, int> t = {{9, 24}, {7, 12}, {6, 6}, {5, -2}};
    const auto it = t.find(g);
    return it == t.end() ? -24 : it->second;
}
// For three-digit RX names: an RX 580 has class 80 and generation 5, so 80 - 30 = 50.
int ger_amd_legado(int g) {
    static const std::map<int, int> t = {{5, -30}, {4, -34}};
    const auto it = t.find(g);
    return it == t.end() ? -40 : it->second;
}
int ger_arc(char letra) {
    if (letra == 'B') return 14;
    if (letra == 'A') return 4;
    return 0;
}

// A name that is not in the list gets the position past the end and so ranks above "ultra".
int posicao(const std::string& f) {
    return static_cast<int>(std::find(FAIXAS.begin(), FAIXAS.end(), f) - FAIXAS.begin());
}

}  // namespace

namespace detail {
std::string limitar(const std::string& faixa, const std::string& teto) {
    return posicao(faixa) <= posicao(teto) ? faixa : teto;
}
}  // namespace detail

std::optional<int> nota_por_nome(std::string_view bruto) {
    const std::string nome = texto::aparar(bruto);
    if (nome.empty()) return std::nullopt;
    const int sufixo = bonus_sufixo(texto::minusculas(nome));
    if (const auto m = nvidia().procurar(nome)) {
        const std::string& d = (*m)[1];
        // Four digits give a two-digit generation, three digits a one-digit one. "RTX 4070 Ti
        // Super" is generation 40, class 70: 70 + 20 + 7 = 97. "GTX 970" is generation 9: 70 - 22
        // = 48.
        const int geracao = d.size() == 4 ? std::stoi(d.substr(0, 2)) : d[0] - '0';
        const int classe = std::stoi(d.substr(d.size() - 2));
        return classe + ger_nvidia(geracao) + sufixo;
    }
    if (const auto m = amd().procurar(nome)) {
        const std::string& d = (*m)[1];
        const int geracao = d[0] - '0';
        const int classe = (d[1] - '0') * 10;
        return classe + (d.size() == 4 ? ger_amd(geracao) : ger_amd_legado(geracao)) + sufixo;
    }
    if (const auto m = arc().procurar(nome)) {
        const char letra = (*m)[1][0] == 'b' || (*m)[1][0] == 'B' ? 'B' : 'A';
        return ((*m)[2][0] - '0') * 10 + ger_arc(letra) + sufixo;
    }
    return std::nullopt;
}

std::optional<int> nota_por_vram(const std::optional<std::int64_t>& vram_bytes) {
    if (!vram_bytes || *vram_bytes == 0) return std::nullopt;
    const double gib = static_cast<double>(*vram_bytes) / 1073741824.0;
    // Upper bounds are inclusive: exactly 8 GiB scores 58.
    if (gib <= 2) return 30;
    if (gib <= 4) return 45;
    if (gib <= 8) return 58;
    if (gib <= 12) return 70;
    return 80;
}

bool e_integrada(const hardware::Hardware& hw) {
    if (vega_dedicada().procurar(hw.gpu_nome)) return false;
    if (integrada().procurar(hw.gpu_nome)) return true;
    // Unknown or zero video memory counts as integrated even when the name carries a known model
    // number.
    return !hw.vram_bytes || *hw.vram_bytes == 0;
}

std::optional<int> nota(const hardware::Hardware& hw) {
    if (const auto it = EXCECOES_PCI.find(hw.gpu_pci); it != EXCECOES_PCI.end()) return it->second;
    if (const auto n = nota_por_nome(hw.gpu_nome)) return n;
    return nota_por_vram(hw.vram_bytes);
}

double desconto_resolucao(std::int64_t pixels) {
    if (pixels <= 0) return 0;
    // 3840 x 2160 is four times the base, so it costs 10 * log2(4) = 20 points.
    return 10.0 * std::log2(static_cast<double>(pixels) / PIXELS_BASE);
}

std::optional<std::string> faixa(const hardware::Hardware& hw) {
    if (e_integrada(hw)) return "integrada";
    const auto bruta = nota(hw);
    if (!bruta) return std::nullopt;
    const bool identificada = EXCECOES_PCI.count(hw.gpu_pci) || nota_por_nome(hw.gpu_nome);
    // An RTX 4070 scores 90: "ultra" at 1920 x 1080, but 70 and so "medio" at 3840 x 2160.
    const double efetiva = *bruta - desconto_resolucao(hw.pixels());
    std::string f = efetiva >= 90 ? "ultra" : efetiva >= 72 ? "alto" : efetiva >= 55 ? "medio" : "baixo";
    // A score that rests on memory alone cannot lift the card above "baixo".
    if (!identificada) f = detail::limitar(f, "baixo");
    // The limits are strict: exactly 4 GiB is held to "medio", and exactly 6 GiB is not held back.
    if (hw.vram_bytes && *hw.vram_bytes < 4294967296LL) f = detail::limitar(f, "baixo");
    else if (hw.vram_bytes && *hw.vram_bytes < 6442450944LL) f = detail::limitar(f, "medio");
    // Zero threads or absent RAM means not measured and lowers nothing.
    if ((hw.threads && hw.threads <= 4) || (hw.ram_bytes && *hw.ram_bytes < 8589934592LL))
        f = detail::limitar(f, "medio");
    return f;
}

std::string descrever_faixa(const std::optional<std::string>& f) {
    if (!f) return "Placa de vídeo não identificada. A otimização fica desligada.";
    if (*f == "integrada") return "Vídeo integrado: presets conservadores, priorizando estabilidade.";
    if (*f == "baixo") return "Faixa baixa: o foco é o jogo rodar liso, sem enfeite.";
    if (*f == "medio") return "Faixa média: resolução interna moderada e filtragem leve.";
    if (*f == "alto") return "Faixa alta: dá para subir resolução interna e filtragem.";
    // Reached by "ultra" and by any string not tested above.
    return "Faixa ultra: resolução interna alta e todos os filtros.";
}

std::string descrever(const hardware::Hardware& hw) { return descrever_faixa(faixa(hw)); }

}  // namespace tavix::perfil
