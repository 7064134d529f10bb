#include "tests/support/rom_nes.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tavix::teste {

std::string rom_vermelha() {
    std::string r = {'N', 'E', 'S', '\x1a', 1, 1, 0x02, 0};
    r.resize(16, '\0');
    std::string prg(16384, '\0');
    const std::vector<unsigned char> codigo = {
        0x78, 0xD8, 0xA2, 0xFF, 0x9A,              // sei; cld; ldx #$ff; txs
        0x2C, 0x02, 0x20, 0x10, 0xFB,              // wait for vblank
        0x2C, 0x02, 0x20, 0x10, 0xFB,              // and once more
        0xA9, 0x3F, 0x8D, 0x06, 0x20,              // PPU address $3f00
        0xA9, 0x00, 0x8D, 0x06, 0x20,
        0xA9, 0x16, 0x8D, 0x07, 0x20,              // backdrop = $16
        0xA9, 0x00, 0x8D, 0x06, 0x20, 0x8D, 0x06, 0x20,
        0x8D, 0x05, 0x20, 0x8D, 0x05, 0x20,        // scroll 0,0
        0xA9, 0x1E, 0x8D, 0x01, 0x20,              // rendering on
        0x4C, 0x31, 0xC0,                          // $c031: jmp $c031
        0x40,                                      // $c034: rti
    };
    std::copy(codigo.begin(), codigo.end(), prg.begin());
    const unsigned char vetores[] = {0x34, 0xC0, 0x00, 0xC0, 0x34, 0xC0};
    std::copy(std::begin(vetores), std::end(vetores), prg.begin() + 0x3FFA);
    return r + prg + std::string(8192, '\0');
}

}  // namespace tavix::teste
