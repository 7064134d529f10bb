#!/bin/sh
# The catalogue page at 1180 x 740 with the members' service in another process and 30,000 own
# games: first cards, last cover, next page, scrolling frames and the 3000 ms refresh. Needs an
# X display (xvfb-run provides one).
# Usage: bench/catalogo_ui_bench.sh [own games]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir catalogo_ui_bench)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe" "${1:-30000}"
fi
exec "$exe" "${1:-30000}"
