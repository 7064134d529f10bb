#!/bin/sh
# Gamelist read and write against `xmllint --format` on the same 20,000-entry file.
# Usage: bench/gamelist_bench.sh [entries] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
command -v xmllint >/dev/null 2>&1 || { echo "xmllint não encontrado (pacote libxml2-utils)" >&2; exit 2; }
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target gamelist_bench >/dev/null
exe=$(find "$build" -type f -name gamelist_bench -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "gamelist_bench não foi construído" >&2; exit 2; }
exec "$exe" "${1:-20000}" "${2:-7}"
