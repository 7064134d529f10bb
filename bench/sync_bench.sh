#!/bin/sh
# Catalogue sync of one console (server gamelist and art pack included) from the loopback
# link proxy: 1,000 against 20,000 games, an unchanged re-sync of the 20,000, and the
# 20,000-game sync against a baseline that only creates the same fake ROMs and writes the
# same gamelist. Add --sem-arte to leave the art pack out.
# Usage: bench/sync_bench.sh [pairs] [--sem-arte]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir sync_bench)
exec "$exe" "${1:-5}" ${2:+"$2"}
