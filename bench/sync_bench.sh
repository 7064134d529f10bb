#!/bin/sh
# Catalogue sync of one console (server gamelist and art pack included) from the loopback
# link proxy: 1,000 against 20,000 games, an unchanged re-sync of the 20,000, and the
# 20,000-game sync against a baseline that only creates the same fake ROMs and writes the
# same gamelist. Add --sem-arte to leave the art pack out.
# Usage: bench/sync_bench.sh [small] [large] [rounds] [--sem-arte]   (BUILD_DIR overrides the build folder)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAVIX_BUILD_BENCH=ON -DTAVIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target sync_bench >/dev/null
exe=$(find "$build" -type f -name sync_bench -perm -u+x | head -n 1)
[ -n "$exe" ] || { echo "sync_bench não foi construído" >&2; exit 2; }
exec "$exe" "${1:-1000}" "${2:-20000}" "${3:-3}" ${4:+"$4"}
