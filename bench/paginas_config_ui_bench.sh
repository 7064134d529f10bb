#!/bin/sh
# Emulators, saves and graphics pages: construction and entry times (goal: entries under 100 ms).
# Usage: bench/paginas_config_ui_bench.sh [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir paginas_config_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-7}"
