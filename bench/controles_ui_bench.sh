#!/bin/sh
# The controllers page, the connect overlay and the painted controller on the GUI thread, with
# four virtual controllers. Usage: bench/controles_ui_bench.sh [calls] [entries]
# (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir controles_ui_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "${1:-2000}" "${2:-50}"
