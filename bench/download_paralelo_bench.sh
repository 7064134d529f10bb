#!/bin/sh
# Segmented download against single-stream curl and the module's own single stream, on a
# 1 GiB file from a loopback server limited per connection. Prints the times and ratios.
# Usage: bench/download_paralelo_bench.sh [MiB] [MiB/s per connection]
#        (BUILD_DIR overrides the build folder)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
command -v curl >/dev/null 2>&1 || { echo "curl não encontrado (pacote curl)" >&2; exit 2; }
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target download_paralelo_bench >/dev/null
exe=$(find "$build" -type f -name download_paralelo_bench -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "download_paralelo_bench não foi construído" >&2; exit 2; }
exec "$exe" "${1:-1024}" "${2:-40}"
