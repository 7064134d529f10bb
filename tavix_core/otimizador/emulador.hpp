#pragma once
// Reader of EmulationStation's features file `es_features.cfg`: which features (setting
// keys) each emulator accepts, for a system and a core, and which values are legal. Nothing
// about emulators' features is a table of this program; this file is the only source.
//
// The file belongs to EmulationStation and is only read. It is parsed once per process; a
// missing or malformed file counts as absent (every answer empty) until limpar_cache().
// An empty answer means nothing is known to be accepted: callers then leave the emulator's
// settings alone.
//
// Nothing raises. Any thread may call: the parsed file and the cached answers are guarded
// by one lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pugi {
class xml_document;
}

namespace tavix::otimizador::emulador {

namespace fs = std::filesystem;

// Feature key -> legal values, keys in the order they first appear. An empty list is a free
// feature: any non-empty value is legal.
using Recursos = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Escolha {
    std::string nome;  // the choice's name, or its value when it has none
    std::string valor;
    bool operator==(const Escolha&) const = default;
};
struct Descricao {
    std::string rotulo;  // the feature's label ("" when it has none)
    std::vector<Escolha> escolhas;
    bool operator==(const Descricao&) const = default;
};
// Feature key -> (label, choices), in the same order as Recursos.
using Descritos = std::vector<std::pair<std::string, Descricao>>;

// `.emulationstation/es_features.cfg` under the EmulationStation folder.
fs::path arquivo_features();

// Reads es_features.cfg into `doc`: false (and `doc` left empty) when the file is missing,
// larger than MAX_FEATURES, unreadable or not well-formed XML (the same strict check as the
// gamelists: text before the root, a stray "&" or a second root all refuse the file).
inline constexpr std::uintmax_t MAX_FEATURES = 16u << 20;
bool ler_features(pugi::xml_document& doc);

// Features of the emulator itself, then of its `system` element for `sistema`, then of its
// core: `nucleo` when given, else its only core when it has exactly one. Later levels
// replace a key's values.
Recursos recursos(const std::string& emulador, const std::string& sistema = "",
                  const std::string& nucleo = "");
// The same levels with labels and choice names; shared features without a definition are
// left out.
Descritos descrever(const std::string& emulador, const std::string& sistema = "",
                    const std::string& nucleo = "");
// The key is accepted and the value legal (any non-empty value for a free feature).
bool aceita(const std::string& emulador, const std::string& chave, const std::string& valor,
            const std::string& sistema = "", const std::string& nucleo = "");
// The legal value with the largest integer not above `teto` (equal integers: the larger
// text); none when the key is not accepted, is free, or nothing fits.
std::optional<std::string> maior_escala(const std::string& emulador, const std::string& chave,
                                        long long teto, const std::string& sistema = "",
                                        const std::string& nucleo = "");
// Forgets the parsed file and every answer derived from it.
void limpar_cache();

}  // namespace tavix::otimizador::emulador
