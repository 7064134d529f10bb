#pragma once
// Small real RAR 2.9 archives with stored (uncompressed) entries, made at test time: no RAR
// encoder exists in Debian. 7-Zip and unrar read them.
//
//   teste::escrever_arquivo(p, teste::rar_armazenado({{"X", std::nullopt}, {"X\\x.chd", "CHD"}}));
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavix::teste {

std::uint32_t crc32(const std::string& dados);
void le16(std::string& s, std::uint16_t v);
void le32(std::string& s, std::uint32_t v);

// One RAR 2.9 block: CRC (low 16 bits of the CRC-32 of the rest), type, flags, size, body.
std::string bloco_rar(std::uint8_t tipo, std::uint16_t flags, const std::string& corpo);
// A stored file entry; a folder when `dados` is none. Names use "\" between folders.
std::string entrada_rar(const std::string& nome, const std::optional<std::string>& dados);
// A whole archive holding the entries in order.
std::string rar_armazenado(const std::vector<std::pair<std::string, std::optional<std::string>>>& entradas);

}  // namespace tavix::teste
