#pragma once
// The catalogue the online benchmarks search: `jogos` games spread over 50 systems, the
// online ones first, each named by three syllables and its number.
#include <string>
#include <vector>

#include "tavix_core/db.hpp"

namespace tavix::bench {

// The name of game `i` of system `sistema`, without its extension.
inline std::string nome_online(const std::string& sistema, int i) {
    static const char* const silabas[] = {"ka", "ro", "mi", "su", "te", "no", "ba", "li", "zo", "pe", "da", "fu"};
    std::string nome;
    for (int k = 0, v = i * 7 + static_cast<int>(sistema.size()); k < 3; ++k, v /= 12) nome += silabas[v % 12];
    return nome + " " + std::to_string(i);
}

// Fills the store; answers how many games each system got.
inline int encher_catalogo_online(int jogos) {
    const std::vector<std::string> base = {"nes", "snes", "megadrive", "mastersystem", "gamegear", "sega32x",
                                           "arcade", "neogeo", "fbneo", "cps1", "cps2", "mame", "pcengine",
                                           "atari2600", "psx", "n64", "gba", "ps2", "switch", "gc"};
    std::vector<std::string> sistemas;
    for (int i = 0; sistemas.size() < 50; ++i)
        sistemas.push_back(i < static_cast<int>(base.size()) ? base[static_cast<std::size_t>(i)]
                                                             : "outro" + std::to_string(i));
    const int por_sistema = jogos / 50;
    for (const auto& s : sistemas) {
        std::vector<db::EntradaJogo> e;
        for (int i = 0; i < por_sistema; ++i) {
            const std::string nome = nome_online(s, i);
            e.push_back({nome + ".zip", nome, 1000, false, std::nullopt});
        }
        db::replace_games(s, e);
    }
    return por_sistema;
}

}  // namespace tavix::bench
