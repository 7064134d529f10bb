#pragma once
// The room the online benchmarks open: Contra on the NES, waiting, with the given players and
// an empty chat (the benchmarks fill it).
#include <nlohmann/json.hpp>

namespace tavix::bench {

inline nlohmann::ordered_json sala_de_bench(const nlohmann::ordered_json& dono, nlohmann::ordered_json jogadores) {
    return {{"id", 7},
            {"codigo", "ABC123"},
            {"jogo", {{"sistema", "nes"}, {"arquivo", "Contra (USA).nes"}, {"nome", "Contra"}}},
            {"core", "fceumm"},
            {"publica", true},
            {"vagas", 2},
            {"estado", "aguardando"},
            {"dono", dono},
            {"lista_jogadores", std::move(jogadores)},
            {"lista_espectadores", nlohmann::ordered_json::array()},
            {"chat", nlohmann::ordered_json::array()}};
}

}  // namespace tavix::bench
