#!/bin/sh
# One page of 42 members' cards with remote 1000 x 1500 JPEG covers at 1180 x 740: first paint
# and last cover, cold and warm disk cache; 500 cards scrolled; the pixmap cache's memory.
# Needs an X display (xvfb-run provides one).
# Usage: bench/catalogo_cartoes_ui_bench.sh   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir catalogo_cartoes_ui_bench)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe"
fi
exec "$exe"
