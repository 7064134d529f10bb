#!/bin/sh
# Loose-file adoption and the installed-games search on a file console of 1,000 against
# 20,000 files, and a second search that adopts nothing.
# Usage: bench/adocao_bench.sh [small] [large] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir adocao_bench)
exec "$exe" "${1:-1000}" "${2:-20000}" "${3:-3}"
