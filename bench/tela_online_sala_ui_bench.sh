#!/bin/sh
# The room's chat: rendering 100 lines (goal under 16 ms) and a topic that leaves the chat
# unchanged (goal: no render at all).
# Usage: bench/tela_online_sala_ui_bench.sh [lines] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tela_online_sala_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-100}" "${2:-30}"
