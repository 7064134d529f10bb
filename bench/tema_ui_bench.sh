#!/bin/sh
# Start-up cost of the launcher's theme: `aplicar(app)` over fresh processes, and a window of
# 300 styled widgets with and without the stylesheet.
# Usage: bench/tema_ui_bench.sh [processes]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir tema_ui_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "${1:-20}"
