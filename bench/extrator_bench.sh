#!/bin/sh
# Extraction overhead: extractor::extract against `7zz x` on the same archives (.7z through
# 7-Zip, .zip through the built-in reader). Prints the median times and the ratio.
# Usage: bench/extrator_bench.sh [megabytes] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
command -v 7zz >/dev/null 2>&1 || { echo "7zz não encontrado (pacote 7zip)" >&2; exit 2; }
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target extrator_bench >/dev/null
exe=$(find "$build" -type f -name extrator_bench -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "extrator_bench não foi construído" >&2; exit 2; }
exec "$exe" "${1:-256}" "${2:-5}"
