#!/bin/sh
# One filter pass of the create-room dialog (two-letter term, catalogue search, list rebuilt)
# on a store of 100,000 games. Goal: under 50 ms.
# Usage: bench/tela_online_ui_bench.sh [games] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tela_online_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-100000}" "${2:-30}"
