#!/bin/sh
# Gamelist read and write against `xmllint --format` on the same 20,000-entry file.
# Usage: bench/gamelist_bench.sh [entries] [rounds]   (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir gamelist_bench xmllint)
exec "$exe" "${1:-20000}" "${2:-7}"
