#!/bin/sh
# A room service that floods the online page: 4,000 notices at 200 a second, then 200 chat
# lines of 64 KiB at 20 a second in the room on screen. Goals for both: no turn of the
# window's event loop over 250 ms, memory grown by at most 256 MiB.
# Usage: bench/online_fluxo_ui_bench.sh [notices] [lines]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir online_fluxo_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-4000}" "${2:-200}"
