#pragma once
// A tiny NES ROM made at test time, for the tests that run the real RetroArch with its
// nestopia core.
#include <string>

namespace tavix::teste {

// An iNES ROM (mapper 0, battery-backed RAM) whose code waits for the picture processor,
// writes palette colour 0x16 (red) to the backdrop and turns rendering on; with all-zero
// tiles the whole picture is the backdrop.
std::string rom_vermelha();

}  // namespace tavix::teste
