#!/bin/sh
# Every page of the real launcher window sitting idle with no controller: the process's CPU
# use per page over the wait (goal: at most 2 % of one core each).
# Usage: bench/paginas_ociosas_ui_bench.sh [seconds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir paginas_ociosas_ui_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$exe" "${1:-5}"
