#!/bin/sh
# The room list refilled for one keystroke with 300 rooms listed. Goal: under 50 ms.
# Usage: bench/tela_online_salas_ui_bench.sh [rooms] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tela_online_salas_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-300}" "${2:-30}"
