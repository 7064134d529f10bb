#!/bin/sh
# Cover painting of a grid of 200 covers, cold and warm, against whole decode and scale.
# Usage: bench/capas_ui_bench.sh [covers]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir capas_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-200}"
