#pragma once
// The RetroArch cores that have netplay, as built into the program: the answer on Linux
// when EmulationStation's features file cannot be read. Constant data; any thread.
#include <set>
#include <string>

namespace tavix::plataforma::linux::nucleos_netplay {

// The 90 core names (the "<name>_libretro.so" stems).
extern const std::set<std::string> NUCLEOS;

}  // namespace tavix::plataforma::linux::nucleos_netplay
