#!/bin/sh
# The room list under a long list of rooms: the list arriving and keystrokes in its search,
# with the event loop's longest turn. Goal: no turn over 50 ms for 300 rooms (Release build).
# Usage: bench/tela_online_salas_ui_bench.sh [rooms] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tela_online_salas_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-300}" "${2:-30}"
