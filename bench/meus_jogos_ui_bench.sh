#!/bin/sh
# "Meus jogos" with 2,000 installed games and 20,000 art pictures at 1180 x 740: reload,
# a keystroke's refill, a change of sort, warm scrolling frames; then the home page's rebuild.
# Needs an X display (xvfb-run provides one). BUILD_DIR overrides the build folder.
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir meus_jogos_ui_bench)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe"
fi
exec "$exe"
