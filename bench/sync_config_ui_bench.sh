#!/bin/sh
# Sync page first visit and settings page construction on 60 consoles and 200,000 games (goal: under 150 ms each).
# Usage: bench/sync_config_ui_bench.sh [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir sync_config_ui_bench)
QT_QPA_PLATFORM=offscreen exec "$exe" "${1:-7}"
