#!/bin/sh
# TAVIX Runner's start-to-emulator overhead for an installed game (no display), against
# starting the same fake emulator directly; median of 20 runs by default (goal: 20 ms or less).
# Usage: bench/runner_bench.sh [runs] [rows] [runner]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir runner_bench)
exec env -u DISPLAY "$exe" "${1:-20}" "${2:-20000}" ${3:+"$3"}
