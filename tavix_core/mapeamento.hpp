#pragma once
// Teaching the system a controller SDL does not know (or knows wrongly): the mapping
// wizard asks for one input after another (PASSOS), a Captura finds which raw button, hat
// or axis was moved, and `salvar` turns the finished map into lines of the user's SDL
// mapping list, the rebuilt merged list, the running SDL's mappings and the controller's
// block in EmulationStation's input file.
//
// Raises: `Captura::calibrar` and `Captura::ler` let errors of the raw SDL reading through
// (the wizard counts them as missed readings); `salvar` and `apagar` raise ErroMapeamento
// with a message for the user. Everything runs on the launcher's GUI thread; SDL is reached
// through the controller layer's lock. Only the wizard writes the user file.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavix_core/controles.hpp"
#include "tavix_core/erro.hpp"

namespace tavix::mapeamento {

class ErroMapeamento : public Erro {
public:
    explicit ErroMapeamento(const std::string& mensagem) : Erro(mensagem) {}
    explicit ErroMapeamento(const i18n::Frase& frase) : Erro(frase) {}
};

// One step of the wizard: the mapping field it fills, what it accepts ("botao", "direcao",
// "gatilho" accept any input; "eixo" only an axis), the prompt shown after "Aperte".
struct Passo {
    std::string alvo;
    std::string tipo;
    std::string prompt;
    bool obrigatorio = false;
};
extern const std::vector<Passo> PASSOS;

// Least movement of an axis away from its rest value that counts as a press.
inline constexpr double LIMIAR = 0.6;
// Largest distance from rest at which an axis still counts as released.
inline constexpr double LIMIAR_SOLTO = 0.3;

// One captured input: a button ("b"), a hat direction ("h", valor = mask 1, 2, 4 or 8) or
// an axis ("a", sinal "+" or "-").
struct Entrada {
    std::string tipo;
    int indice = 0;
    std::string sinal;
    int valor = 0;
    bool operator==(const Entrada&) const = default;
    // "botão 3", "direcional 0.1" or "eixo 2-", in the player's language.
    std::string descrever() const;
};

// Captured inputs by target, in the order they were captured; one entry per target.
using Mapa = std::vector<std::pair<std::string, Entrada>>;

// The press detector of one device.
class Captura {
public:
    explicit Captura(std::int32_t instancia) : instancia_(instancia) {}
    std::int32_t instancia() const { return instancia_; }
    // Takes the axis rest values now; false when the device could not be read.
    bool calibrar();
    // The input newly pressed for a step of this kind, or none. After an input is given,
    // nothing more is until the device is back at rest.
    std::optional<Entrada> ler(const std::string& tipo_do_passo);

private:
    bool em_repouso(const controles::Cru& cru) const;

    std::int32_t instancia_;
    std::optional<std::vector<double>> repouso_;
    bool esperando_soltar_ = false;
};

// Required targets the map lacks, in step order.
std::vector<std::string> faltando(const Mapa& mapa);
// The mapping token of an input for a target ("b0", "h0.1", "a2~", "-a5", "+a3"...).
std::string token(const std::string& alvo, const Entrada& e);
// The GUIDs a mapping line is written for: without the name CRC, then also without the
// device version; one when both are equal, none when the GUID is not 32 characters long.
std::vector<std::string> guids_da_linha(const std::string& guid);
// The mapping lines of the controller, one per GUID form.
std::vector<std::string> linhas(const controles::Controle& c, const Mapa& mapa);
// Saves the map: user file, merged file, the running SDL, the controller's record
// (`mapeamento` becomes the first line) and its EmulationStation block. Returns the first
// line. The user file stays written even when a later step fails.
std::string salvar(controles::Controle& c, const Mapa& mapa);
// Removes the controller's lines from the user file and rebuilds the merged file; false
// when there were none. The running SDL keeps the mapping until its next start.
bool apagar(const controles::Controle& c);

}  // namespace tavix::mapeamento
