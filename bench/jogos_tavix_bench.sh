#!/bin/sh
# The own-catalogue list (one page, one search) over a 30,000-game catalogue, against a bare
# SELECT of the same rows.
# Usage: bench/jogos_tavix_bench.sh [games] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir jogos_tavix_bench)
exec "$exe" "${1:-30000}" "${2:-15}"
