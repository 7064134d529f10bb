#pragma once
// Small PCM WAV files built in memory, for the tests of the notice sounds.
#include <cstdint>
#include <string>
#include <vector>

namespace tavix::teste {

inline std::string le16(int v) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

inline std::string le32(std::uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return s;
}

// A PCM WAV at 8000 Hz with these samples (bits 16) or bytes (bits 8).
inline std::string wav(const std::vector<int>& amostras, int bits = 16, int canais = 1) {
    std::string dados;
    for (int a : amostras) dados += bits == 16 ? le16(a) : std::string(1, static_cast<char>(a));
    const int largura = bits / 8;
    return "RIFF" + le32(static_cast<std::uint32_t>(36 + dados.size())) + "WAVEfmt " + le32(16) + le16(1) +
           le16(canais) + le32(8000) + le32(static_cast<std::uint32_t>(8000 * largura * canais)) +
           le16(largura * canais) + le16(bits) + "data" + le32(static_cast<std::uint32_t>(dados.size())) + dados;
}

}  // namespace tavix::teste
