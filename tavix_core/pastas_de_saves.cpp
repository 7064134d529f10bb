/*
 * Answers two questions from one table of save folders: which top-level names in an emulator
 * folder lead to saves, and which folders on disk match a table row regardless of ASCII letter
 * case. The first needs only the table's text. The second walks the disk one path step at a time,
 * listing folders and comparing names with the same equality test as the first. Nothing here
 * writes to disk, and a folder that cannot be listed shortens the result instead of raising an
 * error.
 */
#include "tavix_core/pastas_de_saves.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "tavix_core/paths.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::pastas_de_saves {

// Paths use '/' and start with the emulator folder; nomes_de_topo skips a row that has no slash.
// Several rows may share an emulator, as the two citra rows do.
const std::vector<PastaDeSaves> DENTRO_DOS_EMULADORES = {
    {"rpcs3", "rpcs3/dev_hdd0/home", "PlayStation 3 (RPCS3)", {"ps3"}},
    {"shadps4", "shadps4/user/savedata", "PlayStation 4 (shadPS4)", {"ps4"}},
    {"vita3k", "vita3k/ux0/user", "PS Vita (Vita3K)", {"psvita"}},
    {"ppsspp", "ppsspp/memstick/PSP/SAVEDATA", "PSP (PPSSPP)", {"psp"}},
    {"pcsx2-memcards", "pcsx2/memcards", "PlayStation 2 (cartões na pasta do PCSX2)", {"ps2"}},
    {"duckstation-memcards", "duckstation/memcards", "PlayStation (cartões do DuckStation)", {"psx"}},
    {"ryujinx", "ryujinx/portable/bis/user/save", "Switch (Ryujinx)", {"switch"}},
    {"ryujinx-antigo", "ryujinx/bis/user/save", "Switch (Ryujinx, pasta antiga)", {"switch"}},
    {"yuzu", "yuzu/user/nand/user/save", "Switch (yuzu)", {"switch"}},
    {"sudachi", "sudachi/user/nand/user/save", "Switch (Sudachi)", {"switch"}},
    {"citron", "citron/user/nand/user/save", "Switch (Citron)", {"switch"}},
    {"eden", "eden/user/nand/user/save", "Switch (Eden)", {"switch"}},
    {"cemu", "cemu/mlc01/usr/save", "Wii U (Cemu)", {"wiiu"}},
    {"citra-sdmc", "citra/user/sdmc", "3DS (Citra, cartão SD)", {"3ds"}},
    {"citra-nand", "citra/user/nand", "3DS (Citra, NAND)", {"3ds"}},
    {"azahar-sdmc", "azahar/user/sdmc", "3DS (Azahar, cartão SD)", {"3ds"}},
    {"lime3ds-sdmc", "lime3ds/user/sdmc", "3DS (Lime3DS, cartão SD)", {"3ds"}},
    {"xenia", "xenia/content", "Xbox 360 (Xenia)", {"xbox360"}},
    {"xenia-canary", "xenia-canary/content", "Xbox 360 (Xenia Canary)", {"xbox360"}},
    {"dolphin-gc", "dolphin-emu/User/GC", "GameCube (pasta do Dolphin)", {"gamecube"}},
    {"dolphin-wii", "dolphin-emu/User/Wii/title", "Wii (pasta do Dolphin)", {"wii"}},
    {"flycast", "flycast/data", "Dreamcast (Flycast)", {"naomi", "dreamcast", "atomiswave"}},
    {"mupen64", "mupen64/Save", "Nintendo 64 (Mupen64)", {"n64"}},
    {"project64", "project64/Save", "Nintendo 64 (Project64)", {"n64"}},
};

std::vector<std::string> nomes_de_topo(const std::string& emulador) {
    std::vector<std::string> r;
    for (const auto& p : DENTRO_DOS_EMULADORES) {
        const std::string_view caminho = p.pasta;
        const auto barra = caminho.find('/');
        if (barra == std::string_view::npos || !mesmo_nome(caminho.substr(0, barra), emulador)) continue;
        const std::string_view resto = caminho.substr(barra + 1);
        // For "ppsspp/memstick/PSP/SAVEDATA" the first slash is at 6, so resto is
        // "memstick/PSP/SAVEDATA" and topo "memstick". With no further slash, as in
        // "xenia/content", find gives npos and the whole rest is taken.
        std::string topo(resto.substr(0, resto.find('/')));
        // Both citra rows give "user", which is added once.
        if (!topo.empty() && std::find(r.begin(), r.end(), topo) == r.end()) r.push_back(std::move(topo));
    }
    return r;
}

bool mesmo_nome(std::string_view a, std::string_view b) { return texto::iguais_ascii(a, b); }

std::vector<std::string> grafias(const std::filesystem::path& pasta, std::string_view nome) {
    std::vector<std::string> r;
    std::error_code ec;
    // A failed open or increment sets ec and ends the loop; names read before the failure are
    // kept.
    for (std::filesystem::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (mesmo_nome(n, nome)) r.push_back(std::move(n));
    }
    std::sort(r.begin(), r.end());
    const auto exato = std::find(r.begin(), r.end(), nome);
    // Moves only the exact name and leaves the others sorted: MEMSTICK, Memstick, memstick becomes
    // memstick, MEMSTICK, Memstick when nome is "memstick".
    if (exato != r.end()) std::rotate(r.begin(), exato, exato + 1);
    return r;
}

std::vector<std::filesystem::path> no_disco(const PastaDeSaves& p, const std::filesystem::path& emuladores) {
    // Step by step, each spelling of a step opening the next; the exact path stays first
    // because each step lists its exact spelling first.
    std::vector<std::filesystem::path> achadas{emuladores};
    for (const auto& passo : std::filesystem::path(p.pasta)) {
        std::vector<std::filesystem::path> proximas;
        for (const auto& pasta : achadas) {
            for (const auto& g : grafias(pasta, passo.string())) {
                // A plain file with a matching name is dropped here, so later steps only list
                // folders.
                if (paths::e_pasta(pasta / g)) proximas.push_back(pasta / g);
            }
        }
        achadas = std::move(proximas);
        if (achadas.empty()) break;
    }
    const std::filesystem::path exata = emuladores / p.pasta;
    // The front is the exact path only if that spelling exists at every step; otherwise there is
    // no first place to protect and the whole list is sorted.
    if (!achadas.empty() && achadas.front() == exata) {
        std::sort(achadas.begin() + 1, achadas.end());
    } else {
        std::sort(achadas.begin(), achadas.end());
    }
    return achadas;
}

}  // namespace tavix::pastas_de_saves
