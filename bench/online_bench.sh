#!/bin/sh
# The online game search with a two-letter term over 50 systems and 100,000 games.
# Usage: bench/online_bench.sh [games] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir online_bench)
exec "$exe" "${1:-100000}" "${2:-30}"
