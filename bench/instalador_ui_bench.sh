#!/bin/sh
# The install wizard under a flood of output: a stand-in script prints 100,000 lines as fast as
# it can; prints the time to the done page and the event loop's longest stall meanwhile (the
# worst lateness of a 10 ms timer), with the log hidden and shown. Goal: no stall over 50 ms.
# Usage: bench/instalador_ui_bench.sh [lines]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir instalador_ui_bench xvfb-run)
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "${1:-100000}"
