#!/bin/sh
# Catalogue sync of one console (server gamelist and art pack included) from the loopback
# link proxy in its own process: time per game at 1,000, 5,000, 20,000 and 50,000 games,
# the peak memory of one 20,000- and one 50,000-game sync, an unchanged re-sync (also as a
# share of its first sync) checked to write nothing,
# and 5,000-game syncs against a baseline in alternating pairs. --sem-arte leaves the art
# pack out.
# Usage: bench/sync_bench.sh [pairs] [--sem-arte]   (BUILD_DIR overrides the build folder)
#        bench/sync_bench.sh --memoria N          one N-game sync in the bench's own process,
#                                                 for heaptrack
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir sync_bench)
if [ "${1:-}" = "--memoria" ]; then exec "$exe" "$@"; fi
exec "$exe" "${1:-5}" ${2:+"$2"}
