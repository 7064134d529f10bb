#!/bin/sh
# Segmented download against single-stream curl, on a
# 256 MiB file from a loopback server (own process) limited per connection. Prints the
# median ratio of alternating pairs with its minimum and maximum.
# Usage: bench/download_paralelo_bench.sh [MiB] [MiB/s per connection] [pairs]
#        (BUILD_DIR overrides the build folder)
set -eu
. "$(dirname "$0")/construir.sh"
exe=$(construir download_paralelo_bench curl)
exec "$exe" "${1:-256}" "${2:-40}" "${3:-5}"
