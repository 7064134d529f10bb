#pragma once
// Values of online play that the core's emulator command line needs.

namespace tavix::online {

// TCP port on which the host player's RetroArch listens for netplay.
inline constexpr int PORTA_RETROARCH = 55435;

}  // namespace tavix::online
