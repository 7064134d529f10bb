#!/bin/sh
# downloader::download against `curl -o`, and compute_md5 against `md5sum`, on one file
# (1 GiB by default) served by the loopback test server. Prints the times and the ratios.
# Usage: bench/download_bench.sh [MiB] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
for t in curl md5sum; do
  command -v "$t" >/dev/null 2>&1 || { echo "$t não encontrado" >&2; exit 2; }
done
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target download_bench >/dev/null
exe=$(find "$build" -type f -name download_bench -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "download_bench não foi construído" >&2; exit 2; }
exec "$exe" "${1:-1024}" "${2:-3}"
