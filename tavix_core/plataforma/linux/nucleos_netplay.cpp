/*
 * Defines one constant set of libretro core names, built once at program start and only read
 * afterwards.
 */
#include "tavix_core/plataforma/linux/nucleos_netplay.hpp"

namespace tavix::plataforma::linux::nucleos_netplay {

// Entries are compared whole and case-sensitively, so each variant needs its own: "snes9x" does
// not cover "snes9x2002", and "mesen-s" keeps its hyphen where others use underscores. A name
// listed twice would be stored once, without any error. As a global built at run time, it must not
// be read from the initialiser of a global in another source file, which may run first.
const std::set<std::string> NUCLEOS = {
    "4do", "81", "blastem", "bsnes", "bsnes2014_accuracy", "bsnes2014_balanced",
    "bsnes2014_cplusplus98", "bsnes2014_performance", "bsnes_hd_beta", "bsnes_mercury_accuracy",
    "bsnes_mercury_balanced", "cap32", "crocods", "desmume", "desmume2015", "duckstation",
    "emux_gb", "emux_nes", "emux_sms", "fbalpha", "fbalpha2012", "fbalpha2012_cps1",
    "fbalpha2012_cps2", "fbalpha2012_cps3", "fbalpha2012_neogeo", "fbneo", "fceumm", "gambatte",
    "gearcoleco", "gearsystem", "genesis_plus_gx", "genesis_plus_gx_wide", "handy", "kronos",
    "mame", "mame2000", "mame2003", "mame2003_midway", "mame2003_plus", "mame2010", "mame2014",
    "mame2015", "mame2016", "mednafen_gba", "mednafen_lynx", "mednafen_ngp", "mednafen_pce",
    "mednafen_pce_fast", "mednafen_pcfx", "mednafen_psx", "mednafen_psx_hw", "mednafen_saturn",
    "mednafen_snes", "mednafen_supafaust", "mednafen_supergrafx", "mednafen_vb",
    "mednafen_wswan", "mesen", "mesen-s", "mgba", "mupen64plus", "mupen64plus_next",
    "mupen64plus_next_gles3", "neocd", "nestopia", "np2kai", "opera", "parallel_n64",
    "pcsx_rearmed", "picodrive", "ppsspp", "px68k", "quasi88", "quicknes", "race", "redream",
    "sameboy", "smsplus", "snes9x", "snes9x2002", "snes9x2005", "snes9x2005_plus", "snes9x2010",
    "stella", "stella2014", "tgbdual", "theodore", "vba_next", "vbam", "wasm4",
};

}  // namespace tavix::plataforma::linux::nucleos_netplay
