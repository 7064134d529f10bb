#pragma once
// A small EmulationStation features file for the emulators page: RetroArch's video driver,
// PCSX2's renderer and its own controller setup, PPSSPP's controller setup, and the
// emulators named in `sem_escolhas`, which offer nothing to choose.
#include <string>
#include <vector>

namespace tavix::teste {

inline std::string features_es(const std::vector<std::string>& sem_escolhas) {
    std::string xml = R"(<?xml version="1.0"?>
<features>
  <emulator name="libretro">
    <feature name="Video Driver" value="video_driver">
      <choice name="OpenGL" value="gl"/><choice name="Vulkan" value="vulkan"/>
    </feature>
  </emulator>
  <emulator name="pcsx2">
    <feature name="VIDEO" value="gfxbackend">
      <choice name="Vulkan" value="vulkan"/><choice name="OpenGL" value="opengl"/>
    </feature>
    <feature name="Controls" value="disableautocontrollers"><choice value="1"/></feature>
  </emulator>
  <emulator name="ppsspp">
    <feature name="Controls" value="disableautocontrollers"><choice value="1"/></feature>
  </emulator>
)";
    for (const std::string& nome : sem_escolhas) xml += "  <emulator name=\"" + nome + "\" />\n";
    return xml + "</features>\n";
}

}  // namespace tavix::teste
