#!/bin/sh
# Import of a large plain file: importar (copy mode and move mode) against `cp` of the same
# file. Prints the median times and the ratios.
# Usage: bench/importar_bench.sh [megabytes] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir importar_bench cp)
exec "$exe" "${1:-2048}" "${2:-3}"
