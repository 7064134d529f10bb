#!/bin/sh
# The online page's panels made one per idle turn after the main window's first paint, in
# fresh processes: each turn's wall and GUI-thread CPU time, and the watchdog.
# Goal: every turn under 30 ms of GUI-thread work; no stall over 50 ms.
# Usage: bench/tela_online_paineis_ui_bench.sh [runs]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tela_online_paineis_ui_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe" "${1:-7}"
