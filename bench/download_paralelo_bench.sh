#!/bin/sh
# Segmented download against single-stream curl and the module's own single stream, on a
# 1 GiB file from a loopback server limited per connection. Prints the times and ratios.
# Usage: bench/download_paralelo_bench.sh [MiB] [MiB/s per connection]
#        (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir download_paralelo_bench curl)
exec "$exe" "${1:-1024}" "${2:-40}"
