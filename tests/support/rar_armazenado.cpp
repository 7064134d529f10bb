/*
 * Builds a RAR 2.9 archive as a byte string: the signature, an archive header block, one file
 * block with its raw contents per entry, then an end block. Fields go through the little-endian
 * helpers into a body first, because a block's size and its leading checksum are computed from the
 * bytes that follow them.
 */
#include "tests/support/rar_armazenado.hpp"

namespace tavix::teste {

std::uint32_t crc32(const std::string& dados) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char c : dados) {
        crc ^= c;
        // The mask 0u - (crc & 1u) is all ones when the low bit is 1 and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One RAR 2.9 block: CRC (low 16 bits of the CRC-32 of the rest), type, flags, size, body.
std::string bloco_rar(std::uint8_t tipo, std::uint16_t flags, const std::string& corpo) {
    std::string resto;
    resto += static_cast<char>(tipo);
    le16(resto, flags);
    // The 7 covers checksum (2), type (1), flags (2) and size (2): a 6-byte body gives 13.
    le16(resto, static_cast<std::uint16_t>(7 + corpo.size()));
    resto += corpo;
    std::string bloco;
    le16(bloco, static_cast<std::uint16_t>(crc32(resto) & 0xFFFF));
    return bloco + resto;
}

// A stored (uncompressed) RAR 2.9 file entry; a folder when `dados` is none.
std::string entrada_rar(const std::string& nome, const std::optional<std::string>& dados) {
    const std::string conteudo = dados.value_or("");
    std::string corpo;
    le32(corpo, static_cast<std::uint32_t>(conteudo.size()));  // packed size
    le32(corpo, static_cast<std::uint32_t>(conteudo.size()));  // unpacked size
    corpo += static_cast<char>(2);                              // host: Win32
    le32(corpo, crc32(conteudo));
    le32(corpo, 0x5A8E3100u);                                   // DOS time
    corpo += static_cast<char>(20);                             // version needed
    corpo += static_cast<char>(0x30);                           // method: store
    le16(corpo, static_cast<std::uint16_t>(nome.size()));
    le32(corpo, dados ? 0x20u : 0x10u);                         // attributes
    corpo += nome;
    // 0x8000 says that data follows the header, with the packed size as its length; 0x00E0 marks a
    // folder.
    const std::uint16_t flags = 0x8000 | (dados ? 0 : 0x00E0);
    return bloco_rar(0x74, flags, corpo) + conteudo;
}
std::string rar_armazenado(const std::vector<std::pair<std::string, std::optional<std::string>>>& entradas) {
    // The explicit length keeps the signature's final zero byte.
    std::string rar = std::string("Rar!\x1a\x07\x00", 7);
    rar += bloco_rar(0x73, 0, std::string(6, '\0'));
    for (const auto& [nome, dados] : entradas) rar += entrada_rar(nome, dados);
    rar += bloco_rar(0x7B, 0x4000, "");
    return rar;
}

}  // namespace tavix::teste
