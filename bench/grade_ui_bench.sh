#!/bin/sh
# A grid of 2,000 game cards with 300 distinct covers scrolled at 1180 x 740: definir, relayout
# on resize, cold and warm frame times. Needs an X display (xvfb-run provides one).
# Usage: bench/grade_ui_bench.sh [cards] [covers]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir grade_ui_bench)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe" "${1:-2000}" "${2:-300}"
fi
exec "$exe" "${1:-2000}" "${2:-300}"
