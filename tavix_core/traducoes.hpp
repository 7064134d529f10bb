#pragma once
// Fan translations of Switch games: what was applied, and keeping it in step with the
// game's updates.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tavix_core/erro.hpp"
#include "tavix_core/evento.hpp"

namespace tavix::traducoes {

namespace fs = std::filesystem;

inline constexpr const char* TAG = "TRADUCOES";
// Record of the applied translations, in the data folder.
inline constexpr const char* ARQUIVO_APLICADAS = "traducoes_aplicadas.json";

// A failure whose message is a complete sentence shown as it stands.
class ErroTraducao : public Erro {
public:
    using Erro::Erro;
};

// The user cancelled (an evento::Cancelamento like every cancel of a job).
class TraducaoCancelada : public ErroTraducao, public evento::Cancelamento {
public:
    TraducaoCancelada() : ErroTraducao("Cancelado.") {}
};

// Step progress: text and fraction from 0 to 1.
using ProgressoCb = std::function<void(const std::string& texto, double fracao)>;

// The record file's path (data folder / ARQUIVO_APLICADAS).
fs::path arquivo_aplicadas();

// Two TitleIDs name the same title when equal (in any case), or when their first 13 digits
// are equal and each ends in "000" or "800" (a base game and its update).
bool mesmo_titulo(std::string_view a, std::string_view b);

// After an update of the game `title_id` changed on the disk: re-applies each translation
// recorded for the same title in the package of the new version. Text describing what was
// done; empty when no translation of this title is applied.
std::string ajustar_a_atualizacao(const std::string& title_id, const ProgressoCb& progresso = {},
                                  const evento::Evento* cancel = nullptr);

}  // namespace tavix::traducoes
