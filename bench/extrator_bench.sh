#!/bin/sh
# Extraction overhead: extractor::extract against `7zz x` on the same archives (.7z through
# 7-Zip, .zip through the built-in reader). Prints the median times and the ratio.
# Usage: bench/extrator_bench.sh [megabytes] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir extrator_bench 7zz)
exec "$exe" "${1:-256}" "${2:-5}"
