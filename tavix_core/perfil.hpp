#pragma once
// The machine's performance tier from its measured hardware: `integrada`, `baixo`,
// `medio`, `alto`, `ultra`, or none when the GPU cannot be identified (and then nothing is
// optimised). The commercial GPU name is the main evidence; video memory alone is the last
// resort. The rule throughout: never guess upwards.
//
// Pure functions: no input or output, nothing raised, callable from any thread.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavix_core/hardware.hpp"

namespace tavix::perfil {

// The tiers in ascending order.
extern const std::vector<std::string> FAIXAS;
inline constexpr double PIXELS_BASE = 2073600;  // 1920 x 1080
// gpu_pci -> fixed score, for names that mislead; consulted before the name.
extern const std::map<std::string, int> EXCECOES_PCI;

std::optional<std::string> faixa(const hardware::Hardware& hw);
// One line describing the tier (none included).
std::string descrever(const hardware::Hardware& hw);
std::string descrever_faixa(const std::optional<std::string>& faixa);

std::optional<int> nota_por_nome(std::string_view nome);
std::optional<int> nota_por_vram(const std::optional<std::int64_t>& vram_bytes);
bool e_integrada(const hardware::Hardware& hw);
std::optional<int> nota(const hardware::Hardware& hw);
// Ten points per doubling of the pixel count over 1920 x 1080 (negative below it).
double desconto_resolucao(std::int64_t pixels);

namespace detail {
// The lower of two tiers.
std::string limitar(const std::string& faixa, const std::string& teto);
}  // namespace detail

}  // namespace tavix::perfil
